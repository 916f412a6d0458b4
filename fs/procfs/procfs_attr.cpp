// procfs attributes and link texts: what stat and readlink show of every
// kind, and the paths of a process's directories and executable.

#include "fs/procfs/procfs.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/rwlock.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_map.h"

namespace {

// Answers stat and readlink for procfs nodes from live kernel state. procfs_getattr sets defaults,
// then lets proc_attr (kinds from PFSproc up) or system_attr adjust them by kind. procfs_readlink
// copies out a fixed text or builds one with procfs_dir or fd_link_text in a temporary buffer.
// Built texts end exactly at offset LINKBUF and start where the returned pointer says, so their
// length is bf + LINKBUF - bp. Work on a process runs between procfs_proc_lock and
// procfs_proc_unlock.
constexpr size_t LINKBUF = 1024;
// Allocation and kmem_free must both use this size. Texts end at LINKBUF, so the four extra bytes
// never count towards a length.
constexpr size_t LINKALLOC = LINKBUF + 4;
constexpr int GETCWD_LIMIT = 512;

// snprintf returns the length without the NUL, so pid 1234 gives 4, the count procfs_readlink
// copies for PFScurproc. The longest value, -2147483648, takes 11 characters and fits.
int decimal_len(int32_t v) {
    char b[16];
    return snprintf(b, sizeof b, "%ld", static_cast<long>(v));
}

bool is_procfs(const struct vnode* vp) { return vp->v_tag == VT_PROCFS; }

struct vattr_timespec to_vts(const struct timespec& ts) {
    return {static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

// The text of a descriptor entry that is a link: a directory's path,
// the names of the objects without one.
int fd_link_text(struct lwp* l, struct file* fp, char* bf, char** bpp) NO_THREAD_SAFETY_ANALYSIS {
    switch (fp->f_type) {
    case FTYPE_VNODE: {
        auto* vp = static_cast<struct vnode*>(fp->f_data);
        // Only directories get a path. On this return *bpp is untouched, so the caller must check
        // the error before using it.
        if (vp->v_type != VDIR) return EINVAL;
        if (is_procfs(vp)) {
            *bpp = bf + LINKBUF - 1;
            **bpp = '/';
            return 0;
        }
        struct cwdinfo* cwdi = l->l_proc->p_cwdi;
        *bpp = bf + LINKBUF;
        rw_enter(&cwdi->dirs_lock, RW_READER);
        const int error = getcwd_common(vp, nullptr, bpp, bf, GETCWD_LIMIT, 0, l);
        rw_exit(&cwdi->dirs_lock);
        return error;
    }
    case FTYPE_KQUEUE:
        *bpp = bf + LINKBUF - strlen("[kqueue]");
        // No NUL is written: the 8 bytes fill offsets 1016 to 1023, and the caller derives the
        // length from the pointer.
        memcpy(*bpp, "[kqueue]", strlen("[kqueue]"));
        return 0;
    case FTYPE_DEVICE:
        *bpp = bf + LINKBUF - strlen("[misc]");
        memcpy(*bpp, "[misc]", strlen("[misc]"));
        return 0;
    case FTYPE_SEM:
        *bpp = bf + LINKBUF - strlen("[ksem]");
        memcpy(*bpp, "[ksem]", strlen("[ksem]"));
        return 0;
    default:
        return EINVAL;
    }
}

// Ownership and size of a node of process p (p's reference lock held).
int proc_attr(struct lwp* l, struct vnode* vp, struct proc* p, struct vattr* vap) {
    struct procfs_node* pfs = VTOPFS(vp);
    kauth_cred_t cred = p->p_cred;
    vap->va_nlink = 1;
    vap->va_uid = kauth_cred_geteuid(cred);
    vap->va_gid = kauth_cred_getegid(cred);
    switch (pfs->pfs_type) {
    case PFSproc:
    case PFSfd:
        // Descriptor -1 stands for the directory and falls through to the directory values below.
        // Any other number describes one open file, with the owner taken from f_cred instead of
        // the process.
        if (pfs->pfs_type == PFSfd && pfs->pfs_fd != -1) {
            struct file* fp = fd_getfile2(p, static_cast<unsigned>(pfs->pfs_fd));
            if (fp == nullptr) return EBADF;
            vap->va_uid = kauth_cred_geteuid(fp->f_cred);
            vap->va_gid = kauth_cred_getegid(fp->f_cred);
            if (fp->f_type == FTYPE_VNODE)
                vap->va_size = static_cast<uint64_t>(static_cast<struct vnode*>(fp->f_data)->v_size);
            else vap->va_size = 0;
            (void)closef(fp);
            break;
        }
        [[fallthrough]];
    case PFStask:
        // Entry 0 is the link that procfs_readlink answers with "..", hence size 2. The task
        // directory itself takes the directory values below.
        if (pfs->pfs_type == PFStask && pfs->pfs_fd == 0) {
            vap->va_uid = vap->va_gid = 0;
            vap->va_size = 2;
            break;
        }
        vap->va_nlink = 2;
        vap->va_size = 512;
        break;
    case PFSfile:
        // Lookup returns the executable's own vnode for this kind, so there are no attributes to
        // make up here.
        return EOPNOTSUPP;
    case PFSexe:
    case PFScwd:
    case PFSchroot: {
        vap->va_uid = vap->va_gid = 0;
        char* bf = static_cast<char*>(kmem_alloc(LINKALLOC, KM_SLEEPOK));
        char* bp = nullptr;
        // The same call builds the text for procfs_readlink, so the size is that of the link:
        // "/usr" gives 4, and the "/" fallback gives 1.
        procfs_dir(pfs->pfs_type, l, p, &bp, bf, LINKBUF);
        vap->va_size = static_cast<uint64_t>(bf + LINKBUF - bp);
        kmem_free(bf, LINKALLOC);
        break;
    }
    case PFSmem:
    case PFSregs:
    case PFSfpregs:
        // Takes owner read and write away once the process is set-id: mode 0600 becomes 0. This
        // relies on procfs_getattr having stored the node's mode beforehand.
        if (p->p_flag & PK_SUGID) vap->va_mode &= ~0600u;
        if (pfs->pfs_type == PFSregs) vap->va_size = PROCFS_REGS_SIZE;
        else if (pfs->pfs_type == PFSfpregs) vap->va_size = PROCFS_FPREGS_SIZE;
        else if (p->p_vmspace != nullptr) {
            const struct vmspace* vm = p->p_vmspace;
            // Page counts are widened before adding, so the sum and product are 64-bit: 10 + 20 +
            // 2 pages give 131072 bytes. Without a vmspace the size stays at the caller's 0.
            vap->va_size = (static_cast<uint64_t>(vm->vm_tsize) + static_cast<uint64_t>(vm->vm_dsize) +
                            static_cast<uint64_t>(vm->vm_ssize)) * 4096;
        }
        break;
    case PFSmap:
    case PFSmaps:
        vap->va_mode = 0400;
        vap->va_size = 0;
        vap->va_blocksize = 16384;
        break;
    case PFSemul:
        vap->va_size = p->p_emul != nullptr ? strlen(p->p_emul->e_name) : 0;
        break;
    case PFSmeminfo:
    case PFScpuinfo:
    case PFSuptime:
    case PFSmounts:
    case PFSdevices:
    case PFScpustat:
    case PFSloadavg:
    case PFSversion:
        vap->va_uid = vap->va_gid = 0;
        vap->va_size = 0;
        break;
    case PFSctl:
    case PFSstat:
    case PFSstatus:
    case PFSnote:
    case PFSnotepg:
    case PFScmdline:
    case PFSstatm:
        vap->va_size = 0;
        break;
    default:
        // Kinds below PFSproc go to system_attr, so arriving here means a kind without a case.
        panic("procfs_getattr");
    }
    return 0;
}

// Attributes of the nodes without a process: the root and the links to
// the caller.
void system_attr(struct procfs_node* pfs, struct vattr* vap) {
    vap->va_nlink = 1;
    vap->va_uid = vap->va_gid = 0;
    switch (pfs->pfs_type) {
    case PFSroot:
        vap->va_size = vap->va_bytes = 512;
        break;
    case PFScurproc:
    case PFSself:
        vap->va_size = static_cast<uint64_t>(decimal_len(curlwp->l_proc->p_pid));
        break;
    default:
        vap->va_size = 0;
        break;
    }
}

}  // namespace

extern "C" {

// getcwd_common writes the path backwards from bf + len, moving *bpp down to its first byte. A
// missing vnode, a procfs vnode or a failed walk all end as the single byte "/" at bf + len - 1,
// so callers always get a non-empty text and no error.
void procfs_dir(enum pfstype t, struct lwp* caller, struct proc* p, char** bpp, char* bf, size_t len)
    NO_THREAD_SAFETY_ANALYSIS {
    struct cwdinfo* cwdi = caller->l_proc->p_cwdi;
    *bpp = bf + len;
    rw_enter(&cwdi->dirs_lock, RW_READER);
    struct vnode* vp = nullptr;
    if (t == PFScwd) vp = p->p_cwdi->cwd_dir;
    else if (t == PFSchroot) vp = p->p_cwdi->root_dir;
    else if (t == PFSexe) vp = p->p_textvp;
    bool ok = false;
    if (vp != nullptr && !is_procfs(vp)) ok = getcwd_common(vp, nullptr, bpp, bf, GETCWD_LIMIT, 0, caller) == 0;
    rw_exit(&cwdi->dirs_lock);
    if (!ok) {
        *bpp = bf + len - 1;
        **bpp = '/';
    }
}

int procfs_getattr(void* v) NO_THREAD_SAFETY_ANALYSIS {
    auto* ap = static_cast<struct vop_getattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct vattr* vap = ap->a_vap;
    struct procfs_node* pfs = VTOPFS(vp);
    struct proc* p = nullptr;
    // Lower kinds have no process to lock; p stays null for them and selects system_attr below.
    if (pfs->pfs_type >= PFSproc) {
        const int error = procfs_proc_lock(pfs->pfs_pid, &p, ENOENT);
        if (error != 0) return error;
        if (kauth_authorize_process(ap->a_cred, KAUTH_PROCESS_CANSEE, p,
                                    reinterpret_cast<void*>(static_cast<intptr_t>(KAUTH_REQ_PROCESS_CANSEE_ENTRY)),
                                    nullptr, nullptr) != 0) {
            procfs_proc_unlock(p);
            // A process the caller may not see gives the same error as one that does not exist, so
            // the answer does not reveal it.
            return ENOENT;
        }
    }

    // These defaults must come before the per-kind functions, which overwrite only what differs
    // and also modify va_mode in place.
    vattr_null(vap);
    vap->va_type = vp->v_type;
    vap->va_mode = pfs->pfs_mode;
    vap->va_fileid = pfs->pfs_fileno;
    vap->va_flags = 0;
    vap->va_blocksize = 4096;
    vap->va_bytes = 0;
    vap->va_size = 0;
    struct timespec now;
    getnanotime(&now);
    vap->va_atime = vap->va_mtime = vap->va_ctime = to_vts(now);
    vap->va_birthtime = vap->va_atime;
    vap->va_fsid = static_cast<uint64_t>(vp->v_mount->mnt_stat.f_fsidx[0]);
    int error = 0;
    if (p != nullptr) {
        // With statistics present, the birth time is the process's start, microseconds scaled to
        // nanoseconds: 250000 becomes 250000000. Otherwise it stays the current time, like the
        // other three stamps.
        if (p->p_stats != nullptr)
            vap->va_birthtime = {static_cast<int64_t>(p->p_stats->p_start.tv_sec),
                                 static_cast<int32_t>(p->p_stats->p_start.tv_usec * 1000)};
        error = proc_attr(curlwp, vp, p, vap);
        procfs_proc_unlock(p);
    } else {
        system_attr(pfs, vap);
    }
    return error;
}

int procfs_readlink(void* v) NO_THREAD_SAFETY_ANALYSIS {
    auto* ap = static_cast<struct vop_readlink_args*>(v);
    struct procfs_node* pfs = VTOPFS(ap->a_vp);
    struct lwp* l = curlwp;
    char small[16];
    // The fixed texts are answered first, as they need neither a process lock nor a buffer.
    if (pfs->pfs_fileno == PROCFS_FILENO(0, PFScurproc, -1)) {
        const int len = snprintf(small, sizeof small, "%ld", static_cast<long>(l->l_proc->p_pid));
        return uiomove(small, static_cast<size_t>(len), ap->a_uio);
    }
    if (pfs->pfs_fileno == PROCFS_FILENO(0, PFSself, -1)) return uiomove(const_cast<char*>("curproc"), 7, ap->a_uio);
    if (pfs->pfs_type == PFStask && pfs->pfs_fd == 0) return uiomove(const_cast<char*>(".."), 2, ap->a_uio);
    const bool fdlink = pfs->pfs_type == PFSfd && pfs->pfs_fd != -1;
    // Kinds that are not links are refused before anything is locked or allocated.
    if (!fdlink && pfs->pfs_type != PFSexe && pfs->pfs_type != PFScwd && pfs->pfs_type != PFSchroot) return EINVAL;

    struct proc* p;
    // A vanished process gives ESRCH here, while procfs_getattr reports ENOENT.
    int error = procfs_proc_lock(pfs->pfs_pid, &p, ESRCH);
    if (error != 0) return error;
    char* bf = static_cast<char*>(kmem_alloc(LINKALLOC, KM_SLEEPOK));
    char* bp = nullptr;
    if (fdlink) {
        struct file* fp = fd_getfile2(p, static_cast<unsigned>(pfs->pfs_fd));
        if (fp == nullptr) {
            error = EBADF;
        } else {
            error = fd_link_text(l, fp, bf, &bp);
            (void)closef(fp);
        }
    } else {
        procfs_dir(pfs->pfs_type, l, p, &bp, bf, LINKBUF);
    }
    // bp is valid only when error is 0. The text is already in bf, so the file could be released
    // earlier, but bf itself must outlive this copy.
    if (error == 0) error = uiomove(bp, static_cast<size_t>(bf + LINKBUF - bp), ap->a_uio);
    kmem_free(bf, LINKALLOC);
    procfs_proc_unlock(p);
    return error;
}

}  // extern "C"
