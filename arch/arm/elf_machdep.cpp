// The machine's say on an ELF program: which ABI it was built for, and the
// per-process and per-thread machine state an ELF program starts with.

#include <machine/frame.h>

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/exec_elf.h"
#include "sys/lwp.h"
#include "sys/proc.h"

extern "C" int arm_sorvik_elf32_probe(struct lwp* l, struct exec_package* epp, void* ehp, char* itp,
                                      vaddr_t* pos) {
    const auto* eh = static_cast<const Elf32_Ehdr*>(ehp);
    const bool eabi = EF_ARM_EABI_VERSION(eh->e_flags) >= 4;
    // Only the native emulation exists: old-ABI programs would need the
    // 32-bit compatibility emulation, which this kernel does not have.
    if (epp->execsw != nullptr && epp->execsw->emul != &emul_sorvik) return ENOEXEC;
    if (!eabi) return ENOEXEC;
    if (epp->machine_arch[0] != '\0') {
        struct proc* p = l->l_proc;
        static_assert(sizeof p->p_md.md_march == sizeof epp->machine_arch);
        memcpy(p->p_md.md_march, epp->machine_arch, sizeof p->p_md.md_march);
        p->p_md.md_march[sizeof p->p_md.md_march - 1] = '\0';
    }
    // ELF programs run with alignment faults on.
    l->l_md.md_flags &= ~MDLWP_NOALIGNFLT;
    return 0;
}
