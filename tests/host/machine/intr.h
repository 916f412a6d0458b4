// Host stand-in: interrupt priority levels.  There are no interrupts; the
// level is the variable ci_cpl of the one CPU, so code that raises and
// restores it can be checked for doing so in pairs.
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

// Raises the level to ipl, never lowering it, and returns the previous one
// (raising is a single store).
static inline int _splraise(int ipl) {
    int old = curcpu()->ci_cpl;
    if (ipl > old) curcpu()->ci_cpl = ipl;
    return old;
}
// Sets the level and returns the previous one.
static inline int _spllower(int ipl) {
    int old = curcpu()->ci_cpl;
    curcpu()->ci_cpl = ipl;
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

// Never in interrupt context on the host.
static inline bool cpu_intr_p(void) { return false; }
