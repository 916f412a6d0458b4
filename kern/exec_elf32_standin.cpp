// Stand-ins for the exec services the ELF loader calls before their owners
// exist (declared in sys/exec.h).  Each is weak, so the real one replaces
// it; each does the least its contract allows, so that the loader can be
// linked and run against files without the exec path.

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/kmem.h"
#include "sys/systm.h"
#include "sys/vnode.h"

extern "C" {

// stand-in: exec (memory commands)
__attribute__((weak)) void new_vmcmd(struct vmcmd_set* evsp, int (*proc)(struct lwp*, struct vmcmd*), vsize_t len,
                                     vaddr_t addr, struct vnode* vp, u_long offset, u_int prot, int flags) {
    if (evsp->cmd_used == evsp->cmd_capacity) {
        const uint32_t cap = evsp->cmd_capacity == 0 ? 9 : evsp->cmd_capacity * 2;
        auto* n = static_cast<struct vmcmd*>(kmem_alloc(cap * sizeof(struct vmcmd), KM_SLEEPOK));
        if (evsp->cmd_used != 0) memcpy(n, evsp->cmds, evsp->cmd_used * sizeof(struct vmcmd));
        if (evsp->cmd_capacity != 0) kmem_free(evsp->cmds, evsp->cmd_capacity * sizeof(struct vmcmd));
        evsp->cmds = n;
        evsp->cmd_capacity = cap;
    }
    struct vmcmd* c = &evsp->cmds[evsp->cmd_used++];
    c->cmd_proc = proc;
    c->cmd_len = static_cast<uint32_t>(len);
    c->cmd_addr = static_cast<uint32_t>(addr);
    c->cmd_vp = vp;
    if (vp != nullptr) vref(vp);
    c->cmd_offset = static_cast<uint32_t>(offset);
    c->cmd_prot = prot;
    c->cmd_flags = static_cast<uint32_t>(flags);
}
__attribute__((weak)) void kill_vmcmds(struct vmcmd_set* evsp) {
    if (evsp->cmd_capacity == 0) return;
    for (uint32_t i = 0; i < evsp->cmd_used; i++)
        if (evsp->cmds[i].cmd_vp != nullptr) vrele(evsp->cmds[i].cmd_vp);
    kmem_free(evsp->cmds, evsp->cmd_capacity * sizeof(struct vmcmd));
    evsp->cmds = nullptr;
    evsp->cmd_capacity = evsp->cmd_used = 0;
}
__attribute__((weak)) int vmcmd_map_pagedvn(struct lwp*, struct vmcmd*) { return ENOSYS; }
__attribute__((weak)) int vmcmd_map_readvn(struct lwp*, struct vmcmd*) { return ENOSYS; }
__attribute__((weak)) int vmcmd_map_zero(struct lwp*, struct vmcmd*) { return ENOSYS; }
__attribute__((weak)) int exec_read_from(struct lwp* l, struct vnode* vp, u_long off, void* buf, size_t size) {
    size_t resid = 0;
    int error = vn_rdwr(UIO_READ, vp, buf, static_cast<int>(size), static_cast<off_t>(off), UIO_SYSSPACE, 0,
                        l->l_cred, &resid, nullptr);
    if (error != 0) return error;
    return resid != 0 ? ENOEXEC : 0;
}
__attribute__((weak)) int exec_setup_stack(struct lwp*, struct exec_package*) { return 0; }

// stand-in: exec (program execution)
__attribute__((weak)) int copyargs(struct lwp*, struct exec_package*, struct proc_strings* arginfo, char** stackp,
                                   void*) {
    // argc, then the empty argument and environment vectors.
    const uint32_t words[3] = {0, 0, 0};
    arginfo->argv_addr = reinterpret_cast<vaddr_t>(*stackp) + 4;
    arginfo->envv_addr = reinterpret_cast<vaddr_t>(*stackp) + 8;
    int error = copyout(words, *stackp, sizeof words);
    if (error == 0) *stackp += sizeof words;
    return error;
}
__attribute__((weak)) void exec_free_emul_arg(struct exec_package* pack) {
    if (pack->emul_arg_free != nullptr && pack->emul_arg != nullptr) pack->emul_arg_free(pack->emul_arg);
    pack->emul_arg = nullptr;
    pack->emul_arg_free = nullptr;
}
__attribute__((weak)) int exec_add(struct execsw*, int) { return 0; }
__attribute__((weak)) int exec_remove(struct execsw*, int) { return 0; }
__attribute__((weak)) int emul_find_interp(struct lwp*, struct exec_package*, const char*) { return ENOENT; }

// stand-in: core dumps
__attribute__((weak)) int coredump_elf32(struct lwp*, struct core_output*) { return ENOSYS; }

}  // extern "C"
