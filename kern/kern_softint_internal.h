// The soft-interrupt records, private to kern/kern_softint.cpp and its
// tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/evcnt.h"
#include "sys/intr.h"

struct lwp;
struct cpu_info;

struct softint;

struct softhand {
    struct softhand* sh_next;  // on its level's pending queue
    void (*sh_func)(void*);
    void* sh_arg;
    struct softint* sh_isr;    // this CPU's record of its level
    u_int sh_flags;
    u_int sh_ipi;              // inter-processor message id, or 0
};

struct softint {
    struct softhand* si_first;  // pending handlers, in queue order
    struct softhand** si_last;
    struct lwp* si_lwp;
    struct cpu_info* si_cpu;
    uintptr_t si_machdep;       // the platform's trigger value
    struct evcnt si_evcnt;
    struct evcnt si_evcnt_block;
    int si_active;
    char si_name[8];
    char si_name_block[14];
};

struct softcpu {
    struct cpu_info* sc_cpu;
    struct softint sc_int[SOFTINT_COUNT];
    struct softhand sc_hand[1];  // softint_max of them, to the end of the area
};

#ifdef __arm__
static_assert(sizeof(struct softint) == 120, "four level records leave 320 handler slots");
static_assert((8192 - offsetof(struct softcpu, sc_hand)) / sizeof(struct softhand) - 1 == 320,
              "softint_max on the target");
#endif
