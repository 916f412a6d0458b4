// procfs vnode operations: the vector, lookup, open and close, the
// attributes, link texts and the life cycle of a node.  Listings are in
// procfs_readdir.cpp.

#include "fs/procfs/procfs.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/rwlock.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_map.h"
#include "vfs/miscfs/genfs/genfs.h"

extern "C" {
int (**procfs_vnodeop_p)(void*);
}

namespace {

inline uint32_t op_of(const struct componentname* cnp) { return cnp->op & NL_OP_MASK; }
inline bool is_last(const struct componentname* cnp) { return (cnp->flags & NL_LAST) != 0; }

// The error for a name that is not there: a last component that would be
// made, removed or renamed is refused; anything else is missing.
inline int missing(const struct componentname* cnp) {
    return is_last(cnp) && op_of(cnp) != NL_OP_LOOKUP ? EROFS : ENOENT;
}

// Decimal pid or descriptor: every byte a digit, else -1.  An empty name
// reads as 0.  Bounded so that a long run of digits cannot wrap.
int32_t atoi_name(const char* b, size_t len) {
    int64_t v = 0;
    for (size_t i = 0; i < len; i++) {
        if (b[i] < '0' || b[i] > '9') return -1;
        v = v * 10 + (b[i] - '0');
        if (v > INT32_MAX) return -1;
    }
    return static_cast<int32_t>(v);
}

bool name_is(const struct componentname* cnp, const char* name) {
    const size_t len = strlen(name);
    return cnp->namelen == len && memcmp(cnp->name, name, len) == 0;
}

int lookup_root(struct vnode* dvp, struct vnode** vpp, struct componentname* cnp) {
    struct mount* mp = dvp->v_mount;
    if (cnp->flags & NL_DOTDOT) return EIO;
    for (int i = 0; i < nproc_root_targets; i++) {
        const struct procfs_target* pt = &proc_root_targets[i];
        if (cnp->namelen == pt->pt_namlen && memcmp(pt->pt_name, cnp->name, pt->pt_namlen) == 0 &&
            (pt->pt_valid == nullptr || pt->pt_valid(nullptr, mp)))
            return procfs_allocvp(mp, vpp, 0, pt->pt_pfstype, -1);
    }
    struct proc* p;
    if (name_is(cnp, "curproc") || name_is(cnp, "self")) {
        const enum pfstype t = cnp->namelen == 4 ? PFSself : PFScurproc;
        if (procfs_proc_lock(curlwp->l_proc->p_pid, &p, ESRCH) != 0) return missing(cnp);
        const int error = procfs_allocvp(mp, vpp, 0, t, -1);
        procfs_proc_unlock(p);
        return error;
    }
    const int32_t pid = atoi_name(cnp->name, cnp->namelen);
    if (procfs_proc_lock(pid, &p, ESRCH) != 0) return missing(cnp);
    // A process the listing hides for this caller is not found by name
    // either: its files would show what the listing keeps back.
    int error = kauth_authorize_process(cnp->cred, KAUTH_PROCESS_CANSEE, p,
                                        reinterpret_cast<void*>(static_cast<intptr_t>(KAUTH_REQ_PROCESS_CANSEE_ENTRY)),
                                        nullptr, nullptr);
    error = error != 0 ? missing(cnp) : procfs_allocvp(mp, vpp, pid, PFSproc, -1);
    procfs_proc_unlock(p);
    return error;
}

const struct procfs_target* find_target(struct proc* p, struct mount* mp, const struct componentname* cnp,
                                        int* error) NO_THREAD_SAFETY_ANALYSIS {
    mutex_enter(p->p_lock);
    struct lwp* l = procfs_first_lwp(p);
    if (l != nullptr) lwp_addref(l);
    mutex_exit(p->p_lock);
    if (l == nullptr) {
        *error = ESRCH;
        return nullptr;
    }
    const struct procfs_target* found = nullptr;
    for (int i = 0; i < nproc_targets && found == nullptr; i++) {
        const struct procfs_target* pt = &proc_targets[i];
        if (cnp->namelen == pt->pt_namlen && memcmp(pt->pt_name, cnp->name, pt->pt_namlen) == 0 &&
            (pt->pt_valid == nullptr || pt->pt_valid(l, mp)))
            found = pt;
    }
    lwp_delref(l);
    *error = found == nullptr ? missing(cnp) : 0;
    return found;
}

int lookup_proc(struct vnode* dvp, struct vnode** vpp, struct componentname* cnp) {
    struct mount* mp = dvp->v_mount;
    struct procfs_node* pfs = VTOPFS(dvp);
    if (cnp->flags & NL_DOTDOT) return procfs_allocvp(mp, vpp, 0, PFSroot, -1);
    struct proc* p;
    if (procfs_proc_lock(pfs->pfs_pid, &p, ESRCH) != 0) return missing(cnp);
    int error;
    const struct procfs_target* pt = find_target(p, mp, cnp, &error);
    if (pt != nullptr && pt->pt_pfstype == PFSfile) {
        // The executable itself, not a node of ours.
        *vpp = p->p_textvp;
        vref(*vpp);
    } else if (pt != nullptr) {
        error = procfs_allocvp(mp, vpp, pfs->pfs_pid, pt->pt_pfstype, -1);
    }
    procfs_proc_unlock(p);
    return error;
}

int lookup_fd(struct vnode* dvp, struct vnode** vpp, struct componentname* cnp) {
    struct mount* mp = dvp->v_mount;
    struct procfs_node* pfs = VTOPFS(dvp);
    struct proc* p;
    int error = procfs_proc_lock(pfs->pfs_pid, &p, ENOENT);
    if (error != 0) return error;
    if (cnp->flags & NL_DOTDOT) {
        error = procfs_allocvp(mp, vpp, pfs->pfs_pid, PFSproc, -1);
    } else {
        const int32_t fd = atoi_name(cnp->name, cnp->namelen);
        struct file* fp = fd < 0 ? nullptr : fd_getfile2(p, static_cast<unsigned>(fd));
        if (fp == nullptr) {
            error = ENOENT;
        } else {
            auto* fvp = static_cast<struct vnode*>(fp->f_data);
            if (fp->f_type == FTYPE_VNODE && fvp->v_type != VDIR) {
                vref(fvp);
                *vpp = fvp;
            } else {
                error = procfs_allocvp(mp, vpp, pfs->pfs_pid, PFSfd, fd);
            }
            (void)closef(fp);
        }
    }
    procfs_proc_unlock(p);
    return error;
}

int lookup_task(struct vnode* dvp, struct vnode** vpp, struct componentname* cnp) {
    struct mount* mp = dvp->v_mount;
    struct procfs_node* pfs = VTOPFS(dvp);
    struct proc* p;
    int error = procfs_proc_lock(pfs->pfs_pid, &p, ENOENT);
    if (error != 0) return error;
    if (cnp->flags & NL_DOTDOT) error = procfs_allocvp(mp, vpp, pfs->pfs_pid, PFSproc, -1);
    else if (cnp->namelen > 0 && atoi_name(cnp->name, cnp->namelen) == pfs->pfs_pid)
        error = procfs_allocvp(mp, vpp, pfs->pfs_pid, PFStask, 0);
    else error = ENOENT;
    procfs_proc_unlock(p);
    return error;
}

}  // namespace

extern "C" {

int procfs_lookup(void* v) {
    auto* ap = static_cast<struct vop_lookup_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode** vpp = ap->a_vpp;
    struct componentname* cnp = ap->a_cnp;
    *vpp = nullptr;
    if (is_last(cnp) && (op_of(cnp) == NL_OP_DELETE || op_of(cnp) == NL_OP_RENAME)) return EROFS;
    if (dvp->v_type != VDIR) return ENOTDIR;
    // The descriptor directory's 0500 means what it says.  The other
    // directories are searchable by everyone (0555), and the check would
    // cost a process lock and two authorizations on every lookup.
    int error = 0;
    if ((VTOPFS(dvp)->pfs_mode & 0111) != 0111) error = VOP_ACCESS(dvp, VEXEC, cnp->cred);
    if (error != 0) return error;
    if (cnp->namelen == 1 && cnp->name[0] == '.') {
        vref(dvp);
        *vpp = dvp;
        return 0;
    }
    switch (VTOPFS(dvp)->pfs_type) {
    case PFSroot:
        error = lookup_root(dvp, vpp, cnp);
        break;
    case PFSproc:
        error = lookup_proc(dvp, vpp, cnp);
        break;
    case PFSfd:
        error = lookup_fd(dvp, vpp, cnp);
        break;
    case PFStask:
        error = lookup_task(dvp, vpp, cnp);
        break;
    default:
        return ENOTDIR;
    }
    if (error != 0) *vpp = nullptr;
    return error;
}

int procfs_open(void* v) NO_THREAD_SAFETY_ANALYSIS {
    auto* ap = static_cast<struct vop_open_args*>(v);
    struct procfs_node* pfs = VTOPFS(ap->a_vp);
    struct lwp* l = curlwp;
    const int mode = ap->a_mode;
    struct proc* p;
    int error = procfs_proc_lock(pfs->pfs_pid, &p, ENOENT);
    if (error != 0) return error;
    const intptr_t req = (mode & (FREAD | FWRITE)) == (FREAD | FWRITE) ? KAUTH_REQ_PROCESS_PROCFS_RW
                         : (mode & FWRITE)                           ? KAUTH_REQ_PROCESS_PROCFS_WRITE
                                                                     : KAUTH_REQ_PROCESS_PROCFS_READ;
    mutex_enter(p->p_lock);
    error = kauth_authorize_process(l->l_cred, KAUTH_PROCESS_PROCFS, p, pfs, reinterpret_cast<void*>(req), nullptr);
    mutex_exit(p->p_lock);
    if (error == 0) {
        switch (pfs->pfs_type) {
        case PFSmem:
            if (((pfs->pfs_flags & PFS_OPEN_WRITE) && (mode & O_EXCL)) ||
                ((pfs->pfs_flags & PFS_OPEN_EXCL) && (mode & FWRITE)))
                error = EBUSY;
            else if (!proc_isunder(p, l)) error = EPERM;
            else if (mode & FWRITE) pfs->pfs_flags = static_cast<uint32_t>(mode & (PFS_OPEN_WRITE | PFS_OPEN_EXCL));
            break;
        case PFSregs:
        case PFSfpregs:
            if (!proc_isunder(p, l)) error = EPERM;
            break;
        default:
            break;
        }
    }
    procfs_proc_unlock(p);
    return error;
}

// Any writer's close gives the node back: were only an exclusive writer's
// close to clear the bits, one plain writer would leave the write bit set
// for the node's life and every later exclusive open would be EBUSY.
int procfs_close(void* v) {
    auto* ap = static_cast<struct vop_close_args*>(v);
    struct procfs_node* pfs = VTOPFS(ap->a_vp);
    if (pfs->pfs_type == PFSmem && (ap->a_fflag & FWRITE))
        pfs->pfs_flags &= ~static_cast<uint32_t>(PFS_OPEN_WRITE | PFS_OPEN_EXCL);
    return 0;
}

// Owner, group, mode and file flags are the process's and cannot be
// changed here; a truncation or a time change is accepted and ignored, so
// truncating opens of the control files work.
int procfs_setattr(void* v) {
    const struct vattr* vap = static_cast<struct vop_setattr_args*>(v)->a_vap;
    if (vap->va_uid != static_cast<uint32_t>(VNOVAL) || vap->va_gid != static_cast<uint32_t>(VNOVAL) ||
        vap->va_mode != static_cast<uint32_t>(VNOVAL) || vap->va_flags != static_cast<uint32_t>(VNOVAL))
        return EOPNOTSUPP;
    return 0;
}

int procfs_link(void* v) {
    auto* ap = static_cast<struct vop_link_args*>(v);
    VOP_ABORTOP(ap->a_dvp, ap->a_cnp);
    vput(ap->a_dvp);
    return EROFS;
}

int procfs_symlink(void* v) {
    auto* ap = static_cast<struct vop_symlink_args*>(v);
    VOP_ABORTOP(ap->a_dvp, ap->a_cnp);
    return EROFS;
}

int procfs_inactive(void* v) {
    auto* ap = static_cast<struct vop_inactive_args*>(v);
    struct vnode* vp = ap->a_vp;
    const struct procfs_node* pfs = VTOPFS(vp);
    mutex_enter(proc_lock);
    *ap->a_recycle = proc_find(pfs->pfs_pid) == nullptr;
    mutex_exit(proc_lock);
    (void)VOP_UNLOCK(vp);
    return 0;
}

int procfs_reclaim(void* v) {
    struct vnode* vp = static_cast<struct vop_reclaim_args*>(v)->a_vp;
    struct procfs_node* pfs = VTOPFS(vp);
    mutex_enter(vp->v_interlock);
    vp->v_data = nullptr;
    mutex_exit(vp->v_interlock);
    vcache_remove(vp->v_mount, &pfs->pfs_key, sizeof pfs->pfs_key);
    kmem_free(pfs, sizeof *pfs);
    return 0;
}

int procfs_print(void* v) {
    const struct procfs_node* pfs = VTOPFS(static_cast<struct vop_print_args*>(v)->a_vp);
    printf("tag VT_PROCFS, type %d, pid %d, mode %x, flags %lx\n", static_cast<int>(pfs->pfs_type), static_cast<int>(pfs->pfs_pid),
           static_cast<unsigned>(pfs->pfs_mode), static_cast<unsigned long>(pfs->pfs_flags));
    return 0;
}

}  // extern "C"

namespace {

int procfs_fsync(void*) { return 0; }
int procfs_seek(void*) { return 0; }

const struct vnodeopv_entry_desc procfs_vnodeop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, procfs_lookup},
    {&vop_create_desc, genfs_eopnotsupp},
    {&vop_mknod_desc, genfs_eopnotsupp},
    {&vop_open_desc, procfs_open},
    {&vop_close_desc, procfs_close},
    {&vop_access_desc, procfs_access},
    {&vop_getattr_desc, procfs_getattr},
    {&vop_setattr_desc, procfs_setattr},
    {&vop_read_desc, procfs_rw},
    {&vop_write_desc, procfs_rw},
    {&vop_fallocate_desc, genfs_eopnotsupp},
    {&vop_fdiscard_desc, genfs_eopnotsupp},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_ioctl_desc, genfs_enoioctl},
    {&vop_poll_desc, genfs_poll},
    {&vop_revoke_desc, genfs_revoke},
    {&vop_fsync_desc, procfs_fsync},
    {&vop_seek_desc, procfs_seek},
    {&vop_remove_desc, genfs_eopnotsupp},
    {&vop_link_desc, procfs_link},
    {&vop_rename_desc, genfs_eopnotsupp},
    {&vop_mkdir_desc, genfs_eopnotsupp},
    {&vop_rmdir_desc, genfs_eopnotsupp},
    {&vop_symlink_desc, procfs_symlink},
    {&vop_readdir_desc, procfs_readdir},
    {&vop_readlink_desc, procfs_readlink},
    {&vop_abortop_desc, genfs_abortop},
    {&vop_inactive_desc, procfs_inactive},
    {&vop_reclaim_desc, procfs_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_bmap_desc, genfs_badop},
    {&vop_strategy_desc, genfs_badop},
    {&vop_print_desc, procfs_print},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_pathconf_desc, procfs_pathconf},
    {&vop_advlock_desc, genfs_einval},
    {&vop_putpages_desc, genfs_null_putpages},
    {nullptr, nullptr},
};

}  // namespace

extern "C" {
extern const struct vnodeopv_desc procfs_vnodeop_opv_desc = {&procfs_vnodeop_p, procfs_vnodeop_entries};
}
