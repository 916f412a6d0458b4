// Offsets and sizes that assembly code needs, taken from the C++
// definitions so that they are never written twice.  Each ASSYM becomes an
// absolute symbol ASSYM_<name> in this object; genassym.py turns them into
// assym.h.

#include <stddef.h>

#include <machine/cpu.h>

#define ASSYM(name, value)                                                 \
    asm volatile(".globl ASSYM_" #name "\n\t.set ASSYM_" #name ", %c0" ::"i"(value))

void genassym(void);

void genassym(void) {
    ASSYM(CI_ARM_CPUID, offsetof(struct cpu_info, ci_arm_cpuid));
}
