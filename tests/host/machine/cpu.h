// Host stand-in: one CPU, whose record tests may inspect and set.
#pragma once

#include <machine/types.h>

struct lwp;

struct cpu_info {
    u_long ci_cpuid;
    uint32_t ci_arm_cpuid;
    int ci_cpl;                // interrupt priority level (machine/intr.h)
    struct lwp* ci_curlwp;     // the running thread; tests set it
};

extern struct cpu_info cpu_info_store;

static inline struct cpu_info* curcpu(void) { return &cpu_info_store; }
#define curlwp (curcpu()->ci_curlwp)

extern "C" {
// Throws host::machine_reset: a test can see that the kernel reset.
[[noreturn]] void cpu_reset(void);
}
