// The ARM CPU: its per-CPU record and the machine-level entry points that
// machine-independent code calls.
#pragma once

#include <machine/types.h>

// The machine part of the per-CPU record, in the order of its full
// definition; fields are added here as the code that uses them arrives.
struct cpu_info {
    u_long ci_cpuid;       // CPU number: 0, the only one
    uint32_t ci_arm_cpuid; // identification register, stored by `start`
};

extern struct cpu_info cpu_info_store;

static inline struct cpu_info* curcpu(void) { return &cpu_info_store; }

extern "C" {
// Resets the machine through the boot ROM (cpu_reset.S).  Usable at any
// time from any privileged mode: it relies on no page table but its own.
[[noreturn]] void cpu_reset(void);
}
