// Stand-ins for what the core writers need of the signal code and of the
// machine before those exist: the hook the dumper is installed in, and the
// register reads and core-file parts of the machine.

#include <machine/reg.h>

#include "lib/libkern/libkern.h"
#include "sys/core.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/exec_elf.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/signalvar.h"

namespace {
int coredump_standin_nosys(struct lwp*, const char*) { return ENOSYS; }
}  // namespace

extern "C" {

// stand-in: signal delivery
__attribute__((weak)) int (*coredump_vec)(struct lwp* l, const char* pattern) = coredump_standin_nosys;

// stand-in: machine side of signals and core files
__attribute__((weak)) int process_read_regs(struct lwp*, struct reg* regs) {
    libkern::memset(regs, 0, sizeof *regs);
    return 0;
}

// stand-in: machine side of signals and core files
__attribute__((weak)) int process_read_fpregs(struct lwp*, struct fpreg*, size_t*) { return 0; }

// stand-in: machine side of signals and core files
__attribute__((weak)) int cpu_coredump(struct lwp* l, struct core_output* io, struct core* chdr) {
    if (io == nullptr) {
        CORE_SETMAGIC(chdr->c_midmag, CORE_MAGIC, MID_SORVIK_ARM, 0);
        chdr->c_hdrsize = sizeof(struct core);
        chdr->c_seghdrsize = sizeof(struct coreseg);
        chdr->c_cpusize = sizeof(struct core_cpustate);
        chdr->c_nseg++;
        return 0;
    }
    struct coreseg cs = {};
    CORE_SETMAGIC(cs.c_midmag, CORESEGMAGIC, MID_SORVIK_ARM, CORE_CPU);
    cs.c_size = sizeof(struct core_cpustate);
    struct core_cpustate cpu = {};
    int error = process_read_regs(l, &cpu.regs);
    if (error == 0) error = coredump_write(io, UIO_SYSSPACE, &cs, sizeof cs);
    if (error == 0) error = coredump_write(io, UIO_SYSSPACE, &cpu, sizeof cpu);
    return error;
}

// stand-in: machine side of signals and core files
__attribute__((weak)) void arm_sorvik_elf32_coredump_setup(struct lwp* l, struct Elf32_Ehdr* eh) {
    if (l->l_proc->p_emul == &emul_sorvik) eh->e_flags |= EF_ARM_EABI_VER5;
}

}  // extern "C"
