// The machine's say on an ELF program: which ABI it was built for, and the
// per-process and per-thread machine state an ELF program starts with.

#include <machine/frame.h>

#include "compat/common/compat_util.h"
#include "compat/sorvik32/sorvik32.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/exec_elf.h"
#include "sys/lwp.h"
#include "sys/proc.h"

extern "C" int arm_sorvik_elf32_probe(struct lwp* l, struct exec_package* epp, void* ehp, char* itp,
                                      vaddr_t* pos) {
    const auto* eh = static_cast<const Elf32_Ehdr*>(ehp);
    // Embedded-ABI programs carry their ABI version in the flags' top byte.
    const bool eabi = (eh->e_flags & EF_ARM_EABIMASK) >= 0x04000000u;
    const bool old_convention = epp->execsw != nullptr && epp->execsw->emul == &emul_sorvik32;
    if (eabi == old_convention) return ENOEXEC;
    // An interpreter built for the old convention, when one is installed.
    if (old_convention) (void)compat_elf_check_interp(epp, itp, "oabi");
    if (epp->machine_arch[0] != '\0') {
        struct proc* p = l->l_proc;
        static_assert(sizeof p->p_md.md_march == sizeof epp->machine_arch);
        memcpy(p->p_md.md_march, epp->machine_arch, sizeof p->p_md.md_march);
        p->p_md.md_march[sizeof p->p_md.md_march - 1] = '\0';
    }
    // ELF programs run with alignment faults on.
    l->l_md.md_flags &= ~MDLWP_NOALIGNFLT;
    (void)pos;
    return 0;
}
