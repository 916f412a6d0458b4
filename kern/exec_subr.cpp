// What every executable loader builds a new image with: the memory
// commands (run by execve_runproc once the old address space is gone),
// the native user stack, the header reader, and the two descriptor
// routines run at exec time.

#include <machine/param.h>
#include <machine/pmap.h>

#include "sys/ktrace.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/evcnt.h"
#include "sys/exec.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_object.h"

namespace {

constexpr uint32_t kFirstCapacity = 9;

constexpr uint64_t round_page(uint64_t a) { return (a + PAGE_MASK) & ~uint64_t{PAGE_MASK}; }
constexpr vaddr_t trunc_page(vaddr_t a) { return a & ~static_cast<vaddr_t>(PAGE_MASK); }

struct evcnt vmcmd_calls = EVCNT_INITIALIZER(EVCNT_KIND_MISC, nullptr, "vmcmd", "calls");
struct evcnt vmcmd_extends = EVCNT_INITIALIZER(EVCNT_KIND_MISC, nullptr, "vmcmd", "extends");
struct evcnt vmcmd_kills = EVCNT_INITIALIZER(EVCNT_KIND_MISC, nullptr, "vmcmd", "kills");

struct vm_map* proc_map(struct lwp* l) { return &l->l_proc->p_vmspace->vm_map; }

// Moves a command's address down to its page, growing the length by as
// much; the file offset moves with it when the command reads the file.
// EINVAL when the file offset cannot move that far (a crafted image).
int align_down(struct vmcmd* cmd, bool with_offset) {
    const uint32_t diff = cmd->cmd_addr & PAGE_MASK;
    if (diff == 0) return 0;
    if (with_offset && cmd->cmd_offset < diff) return EINVAL;
    if (cmd->cmd_len > UINT32_MAX - diff) return EINVAL;
    cmd->cmd_addr -= diff;
    cmd->cmd_len += diff;
    if (with_offset) cmd->cmd_offset -= diff;
    return 0;
}

// Anonymous zero-fill memory at exactly [addr, addr + round_page(len)).
int map_anon(struct lwp* l, vaddr_t addr, vsize_t len, vm_prot_t prot, uint32_t flags) {
    const uint64_t size = round_page(len);
    if (size > UINT32_MAX) return ENOMEM;
    vaddr_t va = addr;
    return uvm_map(proc_map(l), &va, static_cast<vsize_t>(size), nullptr, UVM_UNKNOWN_OFFSET, 0,
                   UVM_MAPFLAG(prot, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL, flags));
}

}  // namespace

EVCNT_ATTACH_STATIC(vmcmd_calls);
EVCNT_ATTACH_STATIC(vmcmd_extends);
EVCNT_ATTACH_STATIC(vmcmd_kills);

extern "C" {

// ---- The command set.  Built and run by the exec'ing thread only.

void vmcmdset_extend(struct vmcmd_set* evsp) {
    const uint32_t ocap = evsp->cmd_capacity;
    const uint32_t ncap = ocap == 0 ? kFirstCapacity : ocap * 2;
    if (ocap != 0 && ncap / 2 != ocap) panic("vmcmdset_extend: %u commands", static_cast<unsigned>(ocap));
    auto* ncmds = static_cast<struct vmcmd*>(kmem_alloc(ncap * sizeof(struct vmcmd), KM_SLEEPOK));
    if (evsp->cmd_used != 0) libkern::memcpy(ncmds, evsp->cmds, evsp->cmd_used * sizeof(struct vmcmd));
    if (evsp->cmds != nullptr) kmem_free(evsp->cmds, ocap * sizeof(struct vmcmd));
    evsp->cmds = ncmds;
    evsp->cmd_capacity = ncap;
    if (ocap != 0) vmcmd_extends.ev_count++;
}

void new_vmcmd(struct vmcmd_set* evsp, int (*proc)(struct lwp*, struct vmcmd*), vsize_t len, vaddr_t addr,
               struct vnode* vp, u_long offset, u_int prot, int flags) {
    vmcmd_calls.ev_count++;
    if (evsp->cmd_used >= evsp->cmd_capacity) vmcmdset_extend(evsp);
    struct vmcmd* vcp = &evsp->cmds[evsp->cmd_used++];
    vcp->cmd_proc = proc;
    vcp->cmd_len = static_cast<uint32_t>(len);
    vcp->cmd_addr = static_cast<uint32_t>(addr);
    vcp->cmd_vp = vp;
    if (vp != nullptr) vref(vp);
    vcp->cmd_offset = static_cast<uint32_t>(offset);
    vcp->cmd_prot = prot;
    vcp->cmd_flags = static_cast<uint32_t>(flags);
}

void kill_vmcmds(struct vmcmd_set* evsp) {
    vmcmd_kills.ev_count++;
    if (evsp->cmd_capacity == 0) return;
    for (uint32_t i = 0; i < evsp->cmd_used; i++) {
        struct vmcmd* vcp = &evsp->cmds[i];
        if (vcp->cmd_vp != nullptr) vrele(vcp->cmd_vp);
    }
    kmem_free(evsp->cmds, evsp->cmd_capacity * sizeof(struct vmcmd));
    evsp->cmds = nullptr;
    evsp->cmd_capacity = 0;
    evsp->cmd_used = 0;
}

// ---- The command functions: (lwp, command) -> error, on the lwp's
// process's new address space.

// File pages mapped copy-on-write at exactly the command's address.
int vmcmd_map_pagedvn(struct lwp* l, struct vmcmd* cmd) {
    if (cmd->cmd_len == 0) return 0;
    if ((cmd->cmd_offset & PAGE_MASK) != 0 || (cmd->cmd_addr & PAGE_MASK) != 0 || (cmd->cmd_len & PAGE_MASK) != 0)
        return EINVAL;
    struct vnode* vp = cmd->cmd_vp;
    if (int error = VOP_MMAP(vp, cmd->cmd_prot, l->l_cred); error != 0) return error;
    if ((vp->v_vflag & VV_MAPPED) == 0) {
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        vp->v_vflag |= VV_MAPPED;
        (void)VOP_UNLOCK(vp);
    }
    // The mapping's own reference, dropped by the object's detach.
    vref(vp);
    struct uvm_object* uobj = &vp->v_uobj;
    vaddr_t va = cmd->cmd_addr;
    const int error = uvm_map(proc_map(l), &va, cmd->cmd_len, uobj, cmd->cmd_offset, 0,
                              UVM_MAPFLAG(cmd->cmd_prot, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL,
                                          UMF_FIXED | UMF_COPYONW));
    if (error != 0) uobj->pgops->pgo_detach(uobj);
    return error;
}

// Anonymous memory with the file's bytes read into it.
int vmcmd_map_readvn(struct lwp* l, struct vmcmd* cmd) {
    if (cmd->cmd_len == 0) return 0;
    if (int error = align_down(cmd, true); error != 0) return error;
    if (int error = map_anon(l, cmd->cmd_addr, cmd->cmd_len, VM_PROT_ALL, UMF_FIXED | UMF_OVERLAY | UMF_COPYONW);
        error != 0)
        return error;
    return vmcmd_readvn(l, cmd);
}

int vmcmd_readvn(struct lwp* l, struct vmcmd* cmd) {
    if (cmd->cmd_len > INT32_MAX) return EINVAL;
    struct proc* p = l->l_proc;
    int error = vn_rdwr(UIO_READ, cmd->cmd_vp, reinterpret_cast<void*>(static_cast<uintptr_t>(cmd->cmd_addr)),
                        static_cast<int>(cmd->cmd_len), static_cast<off_t>(cmd->cmd_offset), UIO_USERSPACE, IO_UNIT,
                        l->l_cred, nullptr, l);
    if (error != 0) return error;
    // The bytes went through the data cache; instructions among them must
    // not be fetched stale.
    if (cmd->cmd_prot & VM_PROT_EXECUTE) pmap_procwr(p, cmd->cmd_addr, cmd->cmd_len);
    if (cmd->cmd_prot != (VM_PROT_READ | VM_PROT_WRITE | VM_PROT_EXECUTE)) {
        const vaddr_t start = trunc_page(static_cast<vaddr_t>(cmd->cmd_addr));
        const auto end = static_cast<vaddr_t>(round_page(uint64_t{cmd->cmd_addr} + cmd->cmd_len));
        error = uvm_map_protect(proc_map(l), start, end, cmd->cmd_prot, false);
    }
    return error;
}

// Anonymous zero-fill memory; stack commands count into the initial stack.
int vmcmd_map_zero(struct lwp* l, struct vmcmd* cmd) {
    if (cmd->cmd_len == 0) return 0;
    if (int error = align_down(cmd, false); error != 0) return error;
    const int error = map_anon(l, cmd->cmd_addr, cmd->cmd_len, cmd->cmd_prot, UMF_FIXED | UMF_COPYONW);
    if (error != 0) return error;
    if (cmd->cmd_flags & VMCMD_STACK)
        l->l_proc->p_vmspace->vm_issize += static_cast<int32_t>(round_page(cmd->cmd_len) >> PAGE_SHIFT);
    return 0;
}

// ---- The header reader and the native stack.

int exec_read_from(struct lwp* l, struct vnode* vp, u_long off, void* buf, size_t size) {
    if (size > INT32_MAX) return EINVAL;
    size_t resid = 0;
    const int error = vn_rdwr(UIO_READ, vp, buf, static_cast<int>(size), static_cast<off_t>(static_cast<uint32_t>(off)),
                              UIO_SYSSPACE, 0, l->l_cred, &resid, nullptr);
    if (error != 0) return error;
    return resid != 0 ? ENOEXEC : 0;
}

// The stack's accessible part at the top, and below it, down to the
// largest size the stack may have, a reservation nobody can touch that
// the stack may later grow into.
int exec_setup_stack(struct lwp* l, struct exec_package* pack) {
    const bool abi32 = (pack->flags & EXEC_ABI32) != 0;
    const vaddr_t top = abi32 ? EXEC_USRSTACK32 : EXEC_USRSTACK;
    const vsize_t max = abi32 ? EXEC_MAXSSIZ32 : EXEC_MAXSSIZ;
    struct proc* p = l->l_proc;
    const rlim_t soft = p->p_limit->pl_rlimit[RLIMIT_STACK].rlim_cur;
    pack->min_stack_addr = top;
    pack->stack_size = soft < max ? static_cast<vsize_t>(soft) : max;
    p->p_stackbase = top;
    pack->max_stack_addr = top - max;

    const vsize_t noaccess = max - pack->stack_size;
    if (noaccess > 0 && noaccess <= MAXSSIZ)
        new_vmcmd(&pack->vmcmds, vmcmd_map_zero, noaccess, top - pack->stack_size - noaccess, nullptr, 0,
                  VM_PROT_NONE, VMCMD_STACK);
    new_vmcmd(&pack->vmcmds, vmcmd_map_zero, pack->stack_size, top - pack->stack_size, nullptr, 0,
              VM_PROT_READ | VM_PROT_WRITE, VMCMD_STACK);
    return 0;
}

// ---- Descriptors at exec.

// A set-id program starts with descriptors 0-2 open: each closed one gets
// "/dev/null", and the log says who started it that way.
int fd_checkstd(void) {
    struct lwp* l = curlwp;
    struct proc* p = l->l_proc;
    struct filedesc* fdp = p->p_fd;
    if (fdp == nullptr) return 0;
    char closed[8];  // ",0,1,2"
    size_t nclosed = 0;
    for (unsigned i = 0; i <= 2; i++) {
        const struct fdslot_array* sa = fdp->fd_slots;
        if (i < sa->sa_count && sa->sa_slot[i] != nullptr && sa->sa_slot[i]->fdf_file != nullptr) continue;
        closed[nclosed++] = ',';
        closed[nclosed++] = static_cast<char>('0' + i);
        struct file* fp = nullptr;
        int fd = -1;
        if (int error = fd_allocfile(&fp, &fd); error != 0) return error;
        struct pathbuf* pb = pathbuf_create("/dev/null");
        if (pb == nullptr) {
            fd_abort(p, fp, static_cast<unsigned>(fd));
            return ENOMEM;
        }
        struct namei_request nd{};
        nd.pathbuf = pb;
        nd.comp.op = NL_OP_LOOKUP;
        nd.comp.flags = NL_FOLLOW;
        nd.comp.cred = l->l_cred;
        if (int error = vn_open(&nd, FREAD | FWRITE, 0); error != 0) {
            pathbuf_destroy(pb);
            fd_abort(p, fp, static_cast<unsigned>(fd));
            return error;
        }
        struct vnode* vp = nd.result_vp;
        fp->f_flag = FREAD | FWRITE;
        fp->f_type = FTYPE_VNODE;
        fp->f_ops = &vnops;
        fp->f_data = vp;
        (void)VOP_UNLOCK(vp);
        fd_affix(p, fp, static_cast<unsigned>(fd));
        pathbuf_destroy(pb);
    }
    if (nclosed != 0) {
        closed[nclosed] = '\0';
        mutex_enter(proc_lock);
        struct proc* pp = p->p_pptr;
        mutex_enter(pp->p_lock);
        log(LOG_WARNING, "set{u,g}id pid %d (%s) was invoked by uid %d ppid %d (%s) with fd %s closed\n",
            static_cast<int>(p->p_pid), p->p_comm, static_cast<int>(kauth_cred_geteuid(pp->p_cred)),
            static_cast<int>(pp->p_pid), pp->p_comm, closed + 1);
        mutex_exit(pp->p_lock);
        mutex_exit(proc_lock);
    }
    return 0;
}

// One exec-descriptor trace record per descriptor the new program has.
void fd_ktrexecfd(void) {
    struct filedesc* fdp = curlwp->l_proc->p_fd;
    if (fdp == nullptr) return;
    const int last = fdp->fd_maxused;
    for (int fd = 0; fd <= last; fd++) {
        const struct fdslot_array* sa = fdp->fd_slots;
        if (static_cast<uint32_t>(fd) >= sa->sa_count) break;
        const struct fdfile* ff = sa->sa_slot[fd];
        if (ff == nullptr) continue;
        const struct file* fp = ff->fdf_file;
        if (fp == nullptr) continue;
        ktr_execfd(fd, fp->f_type);
    }
}

}  // extern "C"
