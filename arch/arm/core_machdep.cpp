// The machine's parts of core files: the native core's header fields and
// CPU segment, and the EABI version an ELF core carries.

#include <machine/reg.h>

#include "sys/core.h"
#include "sys/exec.h"
#include "sys/exec_elf.h"
#include "sys/lwp.h"
#include "sys/proc.h"

extern "C" {

int cpu_coredump(struct lwp* l, struct core_output* io, struct core* chdr) {
    if (io == nullptr) {
        CORE_SETMAGIC(chdr->c_midmag, CORE_MAGIC, MID_SORVIK_ARM, 0);
        chdr->c_hdrsize = sizeof(struct core);
        chdr->c_seghdrsize = sizeof(struct coreseg);
        chdr->c_cpusize = sizeof(struct core_cpustate);
        chdr->c_nseg++;
        return 0;
    }

    struct coreseg cseg = {};
    CORE_SETMAGIC(cseg.c_midmag, CORESEGMAGIC, MID_SORVIK_ARM, CORE_CPU);
    cseg.c_addr = 0;
    cseg.c_size = sizeof(struct core_cpustate);

    // The floating-point part stays zero: there is no unit to read, and
    // the record in the file is wider than the tracer's.
    struct core_cpustate cpustate = {};
    (void)process_read_regs(l, &cpustate.regs);

    int error = coredump_write(io, UIO_SYSSPACE, &cseg, sizeof(cseg));
    if (error != 0) return error;
    return coredump_write(io, UIO_SYSSPACE, &cpustate, sizeof(cpustate));
}

void arm_sorvik_elf32_coredump_setup(struct lwp* l, struct Elf32_Ehdr* eh) {
    if (l->l_proc->p_emul == &emul_sorvik) eh->e_flags |= EF_ARM_EABI_VER5;
}
}
