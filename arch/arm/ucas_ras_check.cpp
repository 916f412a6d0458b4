// The restart of the user-space compare-and-swap after a fault.

#include <machine/frame.h>

#include "sys/systm.h"

extern "C" const char ucas_32_ras_start[];
extern "C" const char ucas_32_ras_end[];

// A fault inside ucas_32's load-compare-store may have slept in the VM
// system, and another thread may have changed the word meanwhile: resume
// at the load so the comparison is made again.  A fault at the load itself
// simply retries it.
void ucas_ras_check(struct trapframe* tf) {
    const uintptr_t pc = (uintptr_t)tf->tf_pc;
    if (pc > (uintptr_t)ucas_32_ras_start && pc < (uintptr_t)ucas_32_ras_end)
        tf->tf_pc = (register_t)(uintptr_t)ucas_32_ras_start;
}
