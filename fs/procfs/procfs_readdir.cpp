// procfs directory listings.  Offsets count 32-byte entries, not bytes;
// entry i has offset i and cookie i + 1, so a listing resumes at any
// index.  Entries that do not exist for this process or mount (a check
// that fails, a closed descriptor) use up their index all the same.

#include "fs/procfs/procfs.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace {

constexpr size_t UIO_MX = 32;

// The leading part of struct dirent that a 32-byte record holds: names of
// at most 18 characters and their NUL.
struct pfs_dirent {
    uint64_t d_fileno;
    uint16_t d_reclen;
    uint16_t d_namlen;
    uint8_t d_type;
    char d_name[19];
};
static_assert(sizeof(struct pfs_dirent) == UIO_MX);
static_assert(offsetof(struct pfs_dirent, d_reclen) == offsetof(struct dirent, d_reclen));
static_assert(offsetof(struct pfs_dirent, d_namlen) == offsetof(struct dirent, d_namlen));
static_assert(offsetof(struct pfs_dirent, d_type) == offsetof(struct dirent, d_type));
static_assert(offsetof(struct pfs_dirent, d_name) == offsetof(struct dirent, d_name));

// One listing call: where entries go, and the cookies of those emitted.
struct listing {
    struct uio* uio;
    int64_t* cookies;  // null when the caller asked for none
    int ncap;          // slots in cookies
    int ncookies;      // entries emitted
};

bool room(const struct listing* ls) { return ls->uio->uio_resid >= UIO_MX; }

// Emits the entry at index i; the caller has checked the room.
int emit(struct listing* ls, uint64_t fileno, uint8_t type, const char* name, size_t namlen, off_t i) {
    struct pfs_dirent d = {};
    d.d_fileno = fileno;
    d.d_reclen = UIO_MX;
    d.d_namlen = static_cast<uint16_t>(namlen);
    d.d_type = type;
    memcpy(d.d_name, name, namlen);
    const int error = uiomove(&d, UIO_MX, ls->uio);
    if (error != 0) return error;
    if (ls->cookies != nullptr && ls->ncookies < ls->ncap) ls->cookies[ls->ncookies] = i + 1;
    ls->ncookies++;
    return 0;
}

int emit_number(struct listing* ls, uint64_t fileno, uint8_t type, long long n, off_t i) {
    char name[24];
    const int len = snprintf(name, sizeof name, "%lld", n);
    return emit(ls, fileno, type, name, static_cast<size_t>(len), i);
}

bool cansee(kauth_cred_t cred, struct proc* p, int req) {
    return kauth_authorize_process(cred, KAUTH_PROCESS_CANSEE, p,
                                   reinterpret_cast<void*>(static_cast<intptr_t>(req)), nullptr, nullptr) == 0;
}

// The process walk of the root listing.  Processes the caller may not see
// are neither counted nor emitted, so an offset stands for the same
// visible process in the call that skips to it and in the one that
// emitted it.
struct root_walk {
    struct listing* ls;
    kauth_cred_t cred;
    off_t offset;  // the index this call starts at
    off_t pos;     // index of the next visible process
    int error;
};

int procfs_root_readdir_callback(struct proc* p, void* arg) NO_THREAD_SAFETY_ANALYSIS {
    auto* w = static_cast<struct root_walk*>(arg);
    if (!room(w->ls)) return -1;
    if (!cansee(w->cred, p, KAUTH_REQ_PROCESS_CANSEE_ENTRY)) return 0;
    if (w->pos < w->offset) {
        w->pos++;
        return 0;
    }
    const int32_t pid = p->p_pid;
    const off_t i = w->pos;
    mutex_exit(proc_lock);
    w->error = emit_number(w->ls, PROCFS_FILENO(pid, PFSproc, -1), DT_DIR, pid, i);
    mutex_enter(proc_lock);
    if (w->error != 0) return -1;
    w->pos++;
    return 0;
}

int readdir_root(struct vnode* vp, struct listing* ls, kauth_cred_t cred, off_t* ip) {
    static const struct {
        const char* name;
        uint32_t fileno;
        uint8_t type;
    } fixed[] = {
        {".", PROCFS_FILENO(0, PFSroot, -1), DT_DIR},
        {"..", PROCFS_FILENO(0, PFSroot, -1), DT_DIR},
        {"curproc", PROCFS_FILENO(0, PFScurproc, -1), DT_LNK},
        {"self", PROCFS_FILENO(0, PFSself, -1), DT_LNK},
    };
    constexpr off_t nfixed = sizeof fixed / sizeof fixed[0];
    off_t i = *ip;
    int error = 0;
    for (; i < nfixed && room(ls) && error == 0; i++)
        error = emit(ls, fixed[i].fileno, fixed[i].type, fixed[i].name, strlen(fixed[i].name), i);
    if (error != 0 || !room(ls)) {
        *ip = i;
        return error;
    }

    struct root_walk w = {ls, cred, i, nfixed, 0};
    (void)proclist_foreach_call(&allproc_head, procfs_root_readdir_callback, &w);
    if (w.error != 0) return w.error;
    i = w.pos > i ? w.pos : i;

    // The Linux files follow the processes, one index per table row.
    struct mount* mp = vp->v_mount;
    for (off_t j = i - w.pos; j < nproc_root_targets && room(ls) && error == 0; j++, i++) {
        const struct procfs_target* pt = &proc_root_targets[j];
        if (pt->pt_valid != nullptr && !pt->pt_valid(nullptr, mp)) continue;
        error = emit(ls, pt->pt_pfstype + 32u, pt->pt_type, pt->pt_name, pt->pt_namlen, i);
    }
    *ip = i;
    return error;
}

int readdir_proc(struct vnode* vp, struct listing* ls, off_t* ip) NO_THREAD_SAFETY_ANALYSIS {
    struct procfs_node* pfs = VTOPFS(vp);
    off_t i = *ip;
    if (i >= nproc_targets) return 0;
    struct proc* p;
    if (procfs_proc_lock(pfs->pfs_pid, &p, ESRCH) != 0) return 0;
    mutex_enter(p->p_lock);
    struct lwp* l = procfs_first_lwp(p);
    if (l != nullptr) lwp_addref(l);
    mutex_exit(p->p_lock);
    int error = 0;
    for (; i < nproc_targets && room(ls) && error == 0; i++) {
        const struct procfs_target* pt = &proc_targets[i];
        if (pt->pt_valid != nullptr && !pt->pt_valid(l, vp->v_mount)) continue;
        const int32_t pid = pt->pt_pfstype <= PFSself ? 0 : pfs->pfs_pid;
        error = emit(ls, PROCFS_FILENO(pid, pt->pt_pfstype, -1), pt->pt_type, pt->pt_name, pt->pt_namlen, i);
    }
    if (l != nullptr) lwp_delref(l);
    procfs_proc_unlock(p);
    *ip = i;
    return error;
}

// "." and ".." of the descriptor and task directories.
int emit_dots(struct listing* ls, int32_t pid, off_t* ip) {
    int error = 0;
    for (; *ip < 2 && room(ls) && error == 0; (*ip)++) {
        const struct procfs_target* pt = &proc_targets[*ip];
        const int32_t tpid = pt->pt_pfstype <= PFSself ? 0 : pid;
        error = emit(ls, PROCFS_FILENO(tpid, pt->pt_pfstype, -1), pt->pt_type, pt->pt_name, pt->pt_namlen, *ip);
    }
    return error;
}

int readdir_fd(struct vnode* vp, struct listing* ls, kauth_cred_t cred, off_t* ip) {
    struct procfs_node* pfs = VTOPFS(vp);
    struct proc* p;
    int error = procfs_proc_lock(pfs->pfs_pid, &p, ESRCH);
    if (error != 0) return error;
    if (!cansee(cred, p, KAUTH_REQ_PROCESS_CANSEE_OPENFILES)) {
        procfs_proc_unlock(p);
        return ESRCH;
    }
    const uint64_t soft = p->p_limit->pl_rlimit[RLIMIT_NOFILE].rlim_cur;
    const off_t lim = static_cast<off_t>(soft < static_cast<uint64_t>(maxfiles) ? soft : maxfiles);
    const off_t nslots = static_cast<off_t>(p->p_fd->fd_slots->sa_count);
    off_t i = *ip;
    if (i < lim) {
        error = emit_dots(ls, pfs->pfs_pid, &i);
        for (; error == 0 && i - 2 < nslots && i < lim && room(ls); i++) {
            const int32_t fd = static_cast<int32_t>(i - 2);
            struct file* fp = fd_getfile2(p, static_cast<unsigned>(fd));
            if (fp == nullptr) continue;
            (void)closef(fp);
            error = emit_number(ls, PROCFS_FILENO(pfs->pfs_pid, PFSfd, fd), DT_FIFO, fd, i);
        }
    }
    procfs_proc_unlock(p);
    *ip = i;
    return error;
}

int readdir_task(struct vnode* vp, struct listing* ls, off_t* ip) {
    struct procfs_node* pfs = VTOPFS(vp);
    struct proc* p;
    int error = procfs_proc_lock(pfs->pfs_pid, &p, ESRCH);
    if (error != 0) return error;
    off_t i = *ip;
    error = emit_dots(ls, pfs->pfs_pid, &i);
    if (error == 0 && i == 2 && room(ls)) {
        error = emit_number(ls, PROCFS_FILENO(pfs->pfs_pid, PFStask, 0), DT_LNK, pfs->pfs_pid, i);
        i++;
    }
    procfs_proc_unlock(p);
    *ip = i;
    return error;
}

// Cookie slots each kind may need for n entries from offset i.
int cookie_cap(struct procfs_node* pfs, off_t i, int n) {
    off_t most = n;
    switch (pfs->pfs_type) {
    case PFSproc:
        most = nproc_targets - i;
        break;
    case PFSfd: {
        struct proc* p;
        if (procfs_proc_lock(pfs->pfs_pid, &p, ESRCH) != 0) return 0;
        most = static_cast<off_t>(p->p_fd->fd_slots->sa_count) + 2 - i;
        procfs_proc_unlock(p);
        break;
    }
    case PFStask:
        most = 5 - i;
        break;
    default:
        break;
    }
    if (most > n) most = n;
    return most > 0 ? static_cast<int>(most) : 0;
}

}  // namespace

extern "C" {

int procfs_readdir(void* v) {
    auto* ap = static_cast<struct vop_readdir_args*>(v);
    struct uio* uio = ap->a_uio;
    struct vnode* vp = ap->a_vp;
    struct procfs_node* pfs = VTOPFS(vp);
    if (ap->a_ncookies != nullptr) *ap->a_ncookies = 0;
    if (ap->a_cookies != nullptr) *ap->a_cookies = nullptr;
    if (uio->uio_resid < UIO_MX || uio->uio_offset < 0) return EINVAL;
    switch (pfs->pfs_type) {
    case PFSroot:
    case PFSproc:
    case PFSfd:
    case PFStask:
        break;
    default:
        return ENOTDIR;
    }
    off_t i = uio->uio_offset;
    const int n = static_cast<int>(uio->uio_resid / UIO_MX);
    struct listing ls = {uio, nullptr, 0, 0};
    if (ap->a_cookies != nullptr && ap->a_ncookies != nullptr) {
        ls.ncap = cookie_cap(pfs, i, n);
        if (ls.ncap > 0) ls.cookies = static_cast<int64_t*>(kmem_alloc(ls.ncap * sizeof(int64_t), KM_SLEEPOK));
    }

    int error;
    switch (pfs->pfs_type) {
    case PFSroot:
        error = readdir_root(vp, &ls, ap->a_cred, &i);
        break;
    case PFSproc:
        error = readdir_proc(vp, &ls, &i);
        break;
    case PFSfd:
        error = readdir_fd(vp, &ls, ap->a_cred, &i);
        break;
    default:
        error = readdir_task(vp, &ls, &i);
        break;
    }
    uio->uio_offset = i;

    // The caller frees exactly the count it is given.
    const int kept = ls.ncookies < ls.ncap ? ls.ncookies : ls.ncap;
    if (ls.cookies != nullptr && error == 0 && kept > 0) {
        auto* out = static_cast<int64_t*>(kmem_alloc(kept * sizeof(int64_t), KM_SLEEPOK));
        memcpy(out, ls.cookies, kept * sizeof(int64_t));
        *ap->a_cookies = out;
        *ap->a_ncookies = kept;
    }
    if (ls.cookies != nullptr) kmem_free(ls.cookies, ls.ncap * sizeof(int64_t));
    if (ap->a_eofflag != nullptr) *ap->a_eofflag = 0;
    return error;
}

}  // extern "C"
