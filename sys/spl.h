// Interrupt priority levels and the named raise operations, the same on
// every machine.  A machine's <machine/intr.h> defines the primitives
// _splraise (raise, never lower; returns the previous level), _spllower
// (set; returns the previous level) and splx, then includes this header.
#pragma once

#define SPL_NONE 0
#define SPL_SOFTCLOCK 1
#define SPL_SOFTBIO 2
#define SPL_SOFTNET 3
#define SPL_SOFTSERIAL 4
#define SPL_VM 5
#define SPL_SCHED 6
#define SPL_HIGH 7
#define NIPL 8
// The levels of the device classes: on this machine the network, block
// I/O and terminal interrupts all come in at the VM level.
#define SPL_NET SPL_VM
#define SPL_BIO SPL_VM
#define SPL_TTY SPL_VM

static inline int splhigh(void) { return _splraise(SPL_HIGH); }
static inline int splsched(void) { return _splraise(SPL_SCHED); }
static inline int splvm(void) { return _splraise(SPL_VM); }
// The network interrupt level: drivers, interface queues and tables.
static inline int splnet(void) { return _splraise(SPL_NET); }
// The block-I/O level: disk drivers, their queues and completions.
static inline int splbio(void) { return _splraise(SPL_BIO); }
// Terminal priority: terminals, their lock and keyboard interrupts share
// the VM level on this machine.
static inline int spltty(void) { return _splraise(SPL_TTY); }
static inline int splsoftserial(void) { return _splraise(SPL_SOFTSERIAL); }
static inline int splsoftnet(void) { return _splraise(SPL_SOFTNET); }
static inline int splsoftbio(void) { return _splraise(SPL_SOFTBIO); }
static inline int splsoftclock(void) { return _splraise(SPL_SOFTCLOCK); }
static inline int spl0(void) { return _spllower(SPL_NONE); }

#ifdef __cplusplus
#include "lib/libkern/kassert.h"

// The level Raise gives, held for a scope and put back on the way out.
template <int (*Raise)(void)>
struct spl_scope {
    int s;
    spl_scope() : s(Raise()) {}
    ~spl_scope() { splx(s); }
    spl_scope(const spl_scope&) = delete;
    spl_scope& operator=(const spl_scope&) = delete;
};
using splhigh_scope = spl_scope<splhigh>;
using splsched_scope = spl_scope<splsched>;
using splvm_scope = spl_scope<splvm>;
using splnet_scope = spl_scope<splnet>;
using splbio_scope = spl_scope<splbio>;
using spltty_scope = spl_scope<spltty>;
using splsoftnet_scope = spl_scope<splsoftnet>;

// Whether the current level blocks everything up to ipl.  Compared
// unsigned: the boot level, all ones, blocks everything.
static inline bool spl_at_least(int ipl) {
    return static_cast<unsigned>(curcpu()->ci_cpl) >= static_cast<unsigned>(ipl);
}
#endif

// A routine that must run with the level raised to at least ipl (SPL_BIO,
// SPL_NET, ...) says so with spl_assert_at_least(ipl).  Checked in the
// checked builds (the host tests and the in-kernel test image, which are
// built with KERNEL_ALLOC_CHECK); nothing in the shipped and bench images.
// A failure reads as KASSERT's, with the level as written.
#if defined(KERNEL_ALLOC_CHECK)
#define spl_assert_at_least(ipl)                                                              \
    (__predict_true(spl_at_least(ipl))                                                        \
         ? (void)0                                                                            \
         : kern_assert("kernel %sassertion \"%s\" failed: file \"%s\", line %d ", "", \
                       "spl_at_least(" #ipl ")", __FILE__, __LINE__))
#else
#define spl_assert_at_least(ipl) ((void)0)
#endif
