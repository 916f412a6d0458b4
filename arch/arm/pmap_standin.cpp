// Stand-ins for what the physical map will get from the process code and
// the VM system, until they land and replace this file.  Weak, so each
// real definition replaces its stand-in.
#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/pmap.h>

#include "arch/arm/pmap_internal.h"
#include "arch/arm/pmap_standin.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "uvm/uvm_map.h"

namespace {
struct lwp* given_lwp;
struct pmap* given_pmap;
}  // namespace

// stand-in: processes (the current and an lwp's address space, the
// process limit; board tests may give one lwp a pmap of its own)
__attribute__((weak)) void pmap_standin_give_lwp_pmap(struct lwp* l, struct pmap* pm) {
    given_lwp = l;
    given_pmap = pm;
}

__attribute__((weak)) struct pmap* pmap_md_curpmap(void) { return nullptr; }
// The given pmap is also every LWP's whose process has it as its address
// space's: the given LWP's forked children that share the space.
__attribute__((weak)) struct pmap* pmap_md_lwp_pmap(struct lwp* l) {
    if (l == nullptr || given_pmap == nullptr) return nullptr;
    if (l == given_lwp) return given_pmap;
    const struct vmspace* vm = l->l_proc != nullptr ? l->l_proc->p_vmspace : nullptr;
    return vm != nullptr && vm->vm_map.pmap == given_pmap ? given_pmap : nullptr;
}
__attribute__((weak)) bool pmap_md_lwp_exiting(struct lwp*) { return false; }
__attribute__((weak)) int pmap_md_maxproc(void) { return 15; }

