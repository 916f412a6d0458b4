// The process file system's shared machinery: the target tables and
// their checks, nodes through the vnode cache, locking a node's process,
// the listener on the process scope and the exec-time revocation.

#include "fs/procfs/procfs.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/rwlock.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace {

constexpr struct procfs_target target(uint8_t type, const char* name, enum pfstype kind,
                                      bool (*valid)(struct lwp*, struct mount*)) {
    return {type, static_cast<uint8_t>(__builtin_strlen(name)), name, kind, valid};
}

kauth_listener_t procfs_listener;

bool lwp_is_user(struct lwp* l) { return l != nullptr && (l->l_flag & LW_SYSTEM) == 0; }

}  // namespace

extern "C" {

bool procfs_validfile(struct lwp* l, struct mount*) {
    return l != nullptr && l->l_proc != nullptr && l->l_proc->p_textvp != nullptr;
}

bool procfs_validfile_linux(struct lwp* l, struct mount* mp) {
    if (!procfs_use_linux_compat(mp)) return false;
    return l == nullptr || l->l_proc == nullptr || l->l_proc->p_textvp != nullptr;
}

bool procfs_validregs(struct lwp* l, struct mount*) { return lwp_is_user(l); }
bool procfs_validfpregs(struct lwp* l, struct mount*) { return lwp_is_user(l); }
bool procfs_validmap(struct lwp* l, struct mount*) { return lwp_is_user(l); }

// Listing order is table order.  "emul" is listed as a link although its
// node is a regular file.
const struct procfs_target proc_targets[] = {
    target(DT_DIR, ".", PFSproc, nullptr),
    target(DT_DIR, "..", PFSroot, nullptr),
    target(DT_DIR, "fd", PFSfd, nullptr),
    target(DT_REG, "file", PFSfile, procfs_validfile),
    target(DT_REG, "mem", PFSmem, nullptr),
    target(DT_REG, "regs", PFSregs, procfs_validregs),
    target(DT_REG, "fpregs", PFSfpregs, procfs_validfpregs),
    target(DT_REG, "ctl", PFSctl, nullptr),
    target(DT_REG, "stat", PFSstat, procfs_validfile_linux),
    target(DT_REG, "status", PFSstatus, nullptr),
    target(DT_REG, "note", PFSnote, nullptr),
    target(DT_REG, "notepg", PFSnotepg, nullptr),
    target(DT_REG, "map", PFSmap, procfs_validmap),
    target(DT_REG, "maps", PFSmaps, procfs_validmap),
    target(DT_REG, "cmdline", PFScmdline, nullptr),
    target(DT_LNK, "exe", PFSexe, procfs_validfile),
    target(DT_LNK, "cwd", PFScwd, nullptr),
    target(DT_LNK, "root", PFSchroot, nullptr),
    target(DT_LNK, "emul", PFSemul, nullptr),
    target(DT_REG, "statm", PFSstatm, procfs_validfile_linux),
    target(DT_DIR, "task", PFStask, procfs_validfile_linux),
};
const int nproc_targets = sizeof proc_targets / sizeof proc_targets[0];
static_assert(sizeof proc_targets / sizeof proc_targets[0] == 21);

const struct procfs_target proc_root_targets[] = {
    target(DT_REG, "meminfo", PFSmeminfo, procfs_validfile_linux),
    target(DT_REG, "cpuinfo", PFScpuinfo, procfs_validfile_linux),
    target(DT_REG, "uptime", PFSuptime, procfs_validfile_linux),
    target(DT_REG, "mounts", PFSmounts, procfs_validfile_linux),
    target(DT_REG, "devices", PFSdevices, procfs_validfile_linux),
    target(DT_REG, "stat", PFScpustat, procfs_validfile_linux),
    target(DT_REG, "loadavg", PFSloadavg, procfs_validfile_linux),
    target(DT_REG, "version", PFSversion, procfs_validfile_linux),
};
const int nproc_root_targets = sizeof proc_root_targets / sizeof proc_root_targets[0];
static_assert(sizeof proc_root_targets / sizeof proc_root_targets[0] == 8);

int procfs_allocvp(struct mount* mp, struct vnode** vpp, int32_t pid, enum pfstype type, int32_t fd) {
    const struct procfs_key key = {type, pid, fd};
    return vcache_get(mp, &key, sizeof key, vpp);
}

int procfs_proc_lock(int pid, struct proc** pp, int notfound) NO_THREAD_SAFETY_ANALYSIS {
    mutex_enter(proc_lock);
    struct proc* p = pid == 0 ? &proc0 : proc_find(pid);
    int error = 0;
    if (p == nullptr) error = notfound;
    else if (!rw_tryenter(&p->p_reflock, RW_READER)) error = EBUSY;
    mutex_exit(proc_lock);
    *pp = error == 0 ? p : nullptr;
    return error;
}

void procfs_proc_unlock(struct proc* p) NO_THREAD_SAFETY_ANALYSIS { rw_exit(&p->p_reflock); }

struct lwp* procfs_first_lwp(struct proc* p) {
    for (struct lwp* l = p->p_lwps; l != nullptr; l = l->l_sibling.le_next)
        if (l->l_stat != LSZOMB) return l;
    return nullptr;
}

// ctl attach is left to the security models; the files that expose or
// change the address space and registers only to the process's own real
// user while it is not set-id.
int procfs_listener_cb(kauth_cred_t cred, kauth_action_t action, void*, void* arg0, void* arg1, void* arg2, void*) {
    if (action != KAUTH_PROCESS_PROCFS) return KAUTH_RESULT_DEFER;
    if (reinterpret_cast<intptr_t>(arg2) == KAUTH_REQ_PROCESS_PROCFS_CTL) return KAUTH_RESULT_DEFER;
    auto* p = static_cast<struct proc*>(arg0);
    auto* pfs = static_cast<struct procfs_node*>(arg1);
    switch (pfs->pfs_type) {
    case PFSmem:
    case PFSregs:
    case PFSfpregs:
        if (kauth_cred_getuid(cred) == kauth_cred_getuid(p->p_cred) && (p->p_flag & PK_SUGID) == 0)
            return KAUTH_RESULT_ALLOW;
        return KAUTH_RESULT_DEFER;
    default:
        return KAUTH_RESULT_ALLOW;
    }
}

void procfs_listener_attach(void) { procfs_listener = kauth_listen_scope(KAUTH_SCOPE_PROCESS, procfs_listener_cb, nullptr); }

void procfs_listener_detach(void) {
    if (procfs_listener != nullptr) kauth_unlisten_scope(procfs_listener);
    procfs_listener = nullptr;
}

}  // extern "C"

namespace {

// Called with the vnode's interlock held; a vnode being loaded or
// reclaimed has no node yet (or any more).
bool procfs_revoke_selector(void* arg, struct vnode* vp) {
    const struct procfs_node* pfs = VTOPFS(vp);
    return pfs != nullptr && pfs->pfs_pid == *static_cast<const int32_t*>(arg);
}

}  // namespace

extern "C" {

void procfs_revoke_vnodes(struct proc* p, void* arg) {
    if ((p->p_flag & PK_SUGID) == 0) return;
    auto* mp = static_cast<struct mount*>(arg);
    int32_t pid = p->p_pid;
    struct vnode_iterator* marker = nullptr;
    vfs_vnode_iterator_init(mp, &marker);
    struct vnode* vp;
    while ((vp = vfs_vnode_iterator_next(marker, procfs_revoke_selector, &pid)) != nullptr) {
        (void)VOP_REVOKE(vp, PROCFS_REVOKEALL);
        vrele(vp);
    }
    vfs_vnode_iterator_destroy(marker);
}

}  // extern "C"
