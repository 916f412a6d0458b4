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

static inline int splhigh(void) { return _splraise(SPL_HIGH); }
static inline int splsched(void) { return _splraise(SPL_SCHED); }
static inline int splvm(void) { return _splraise(SPL_VM); }
// The network interrupt level: drivers, interface queues and tables.
static inline int splnet(void) { return _splraise(SPL_VM); }
// Terminal priority: terminals, their lock and keyboard interrupts share
// the VM level on this machine.
static inline int spltty(void) { return _splraise(SPL_VM); }
static inline int splsoftserial(void) { return _splraise(SPL_SOFTSERIAL); }
static inline int splsoftnet(void) { return _splraise(SPL_SOFTNET); }
static inline int splsoftbio(void) { return _splraise(SPL_SOFTBIO); }
static inline int splsoftclock(void) { return _splraise(SPL_SOFTCLOCK); }
static inline int spl0(void) { return _spllower(SPL_NONE); }

#ifdef __cplusplus
// The level Raise gives, held for a scope and put back on the way out.
template <int (*Raise)(void)>
struct spl_scope {
    int s;
    spl_scope() : s(Raise()) {}
    ~spl_scope() { splx(s); }
    spl_scope(const spl_scope&) = delete;
    spl_scope& operator=(const spl_scope&) = delete;
};
#endif
