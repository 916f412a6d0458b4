// Interrupt priority levels of the ARM kernel, held in ci_cpl.
//
// STAND-IN: the levels are plain stores to ci_cpl; nothing is masked or
// re-enabled in the host bridge and no soft interrupt is run, because no
// interrupt is taken yet.  The host bridge's interrupt code replaces
// _splraise, _spllower and splx here, with the same names and results.
#pragma once

#include <machine/cpu.h>

#define SPL_NONE 0
#define SPL_SOFTCLOCK 1
#define SPL_SOFTBIO 2
#define SPL_SOFTNET 3
#define SPL_SOFTSERIAL 4
#define SPL_VM 5
#define SPL_SCHED 6
#define SPL_HIGH 7
#define NIPL 8

// Raises the level to ipl (never lowers it) and returns the previous one.
static inline int _splraise(int ipl) {
    struct cpu_info* ci = curcpu();
    int old = ci->ci_cpl;
    if (ipl > old) ci->ci_cpl = ipl;
    return old;
}
// Sets the level to ipl and returns the previous one.
static inline int _spllower(int ipl) {
    struct cpu_info* ci = curcpu();
    int old = ci->ci_cpl;
    ci->ci_cpl = ipl;
    return old;
}
static inline void splx(int ipl) { curcpu()->ci_cpl = ipl; }

static inline int splhigh(void) { return _splraise(SPL_HIGH); }
static inline int splsched(void) { return _splraise(SPL_SCHED); }
static inline int splvm(void) { return _splraise(SPL_VM); }
static inline int splsoftserial(void) { return _splraise(SPL_SOFTSERIAL); }
static inline int splsoftnet(void) { return _splraise(SPL_SOFTNET); }
static inline int splsoftbio(void) { return _splraise(SPL_SOFTBIO); }
static inline int splsoftclock(void) { return _splraise(SPL_SOFTCLOCK); }
static inline int spl0(void) { return _spllower(SPL_NONE); }

static inline bool cpu_intr_p(void) { return curcpu()->ci_intr_depth != 0; }
