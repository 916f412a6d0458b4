// The client's attribute cache: loading the attribute records of replies
// into the node, answering from the cache while it is fresh, the
// deferred page-cache truncation, and the check of a server's weak cache
// consistency data.

#include "nfs/nfs.h"
#include "nfs/nfsm_subs.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "nfs/nfs_vnops.h"
#include "nfs/xdr_subs.h"

#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_pager.h"
#include "vfs/miscfs/genfs/genfs_node.h"
#include "vfs/miscfs/specfs/specdev.h"

namespace {

// Block sizes reported for devices, whatever the server says.
constexpr int32_t kBlkDevBlockSize = 2048;
constexpr int32_t kChrDevBlockSize = 65536;
// Flush and free every page of the file, waiting for the writes.
constexpr int kFlushAll = PGO_CLEANIT | PGO_SYNCIO | PGO_FREE | PGO_ALLPAGES;

// The vnode type of a mode's format bits (version 2 servers report the
// type there when the type word is unhelpful).
constexpr enum vtype kModeTypes[16] = {VNON, VFIFO, VCHR, VNON, VDIR, VNON, VBLK, VNON,
                                       VREG, VNON, VLNK, VNON, VSOCK, VNON, VNON, VBAD};

inline uint32_t w(const uint32_t* fp, int i) { return fxdr_unsigned(fp[i]); }

// A version 2 time: seconds and microseconds, all ones meaning none.
inline void v2time(const uint32_t* tl, struct vattr_timespec* t) {
    t->tv_sec = fxdr_unsigned(tl[0]);
    const uint32_t usec = fxdr_unsigned(tl[1]);
    t->tv_nsec = usec == 0xffffffffu ? 0 : static_cast<int32_t>(usec * 1000u);
}

inline void v3time(const uint32_t* tl, struct vattr_timespec* t) {
    t->tv_sec = fxdr_unsigned(tl[0]);
    t->tv_nsec = static_cast<int32_t>(fxdr_unsigned(tl[1]));
}

// What one record says, decoded for either version.
struct wire_attrs {
    enum vtype type;
    uint32_t mode;
    uint64_t rdev;
    uint64_t size;
    uint64_t bytes;
    uint64_t fileid;
    int32_t blocksize;  // version 2's word; 0 on version 3
    uint32_t gen;
    bool has_gen;
    struct vattr_timespec atime, mtime, ctime;
};

void decode_v3(const uint32_t* fp, struct wire_attrs* a) {
    a->type = nfsv3tov_type(w(fp, 0));
    a->mode = w(fp, 1);
    a->size = fxdr_hyper(fp + 5);
    a->bytes = fxdr_hyper(fp + 7);
    a->rdev = devsw_dev(w(fp, 9), w(fp, 10));
    a->fileid = fxdr_hyper(fp + 13);
    a->blocksize = 0;
    a->has_gen = false;
    a->gen = 0;
    v3time(fp + 15, &a->atime);
    v3time(fp + 17, &a->mtime);
    v3time(fp + 19, &a->ctime);
}

void decode_v2(const uint32_t* fp, struct wire_attrs* a) {
    a->mode = w(fp, 1);
    a->type = nfsv2tov_type(w(fp, 0));
    if (a->type == VNON || a->type == VREG) a->type = kModeTypes[(a->mode & S_IFMT) >> 12];
    a->rdev = w(fp, 7);
    // Version 2 has no FIFO type: servers send a character device whose
    // device number is all ones.
    if (a->type == VCHR && a->rdev == 0xffffffffu) {
        a->type = VFIFO;
        a->rdev = static_cast<uint64_t>(VNOVAL);
    }
    a->size = w(fp, 5);
    a->blocksize = static_cast<int32_t>(w(fp, 6));
    a->bytes = uint64_t{w(fp, 8)} * 512u;
    a->fileid = w(fp, 10);
    v2time(fp + 11, &a->atime);
    v2time(fp + 13, &a->mtime);
    a->ctime.tv_sec = w(fp, 15);
    a->ctime.tv_nsec = 0;
    a->gen = w(fp, 16);
    a->has_gen = true;
}

// A node that has just learned its type gets the vector and the state of
// that type.  The vnode is held locked or new.
void set_type(struct vnode* vp, struct nfs_node* np, const struct wire_attrs& a) {
    vp->v_type = a.type;
    switch (a.type) {
    case VFIFO:
        vp->v_op = fifo_nfsv2nodeop_p;
        break;
    case VCHR:
    case VBLK:
        vp->v_op = spec_nfsv2nodeop_p;
        spec_node_init(vp, static_cast<dev_t>(a.rdev));
        break;
    case VREG:
        mutex_init(&np->n_commitlock, MUTEX_DEFAULT, SPL_NONE);
        break;
    default:
        break;
    }
    np->n_mtime.tv_sec = a.mtime.tv_sec;
    np->n_mtime.tv_nsec = a.mtime.tv_nsec;
}

inline bool same_time(const struct vattr_timespec& x, const struct vattr_timespec& y) {
    return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
}

// Whether the owner, group, permission bits or change time moved since the
// access cache was filled: its answers no longer hold.
bool access_changed(const struct vattr* old, const struct wire_attrs& a, uint32_t uid, uint32_t gid) {
    return old->va_uid != uid || old->va_gid != gid || old->va_mode != (a.mode & 07777) ||
           !same_time(old->va_ctime, a.ctime);
}

int32_t block_size(enum vtype type, const struct wire_attrs& a, const struct mount* mp, bool v3) {
    switch (type) {
    case VDIR:
        return 512;
    case VBLK:
        return kBlkDevBlockSize;
    case VCHR:
        return kChrDevBlockSize;
    default:
        return v3 ? static_cast<int32_t>(mp->mnt_stat.f_iosize) : a.blocksize;
    }
}

// The pages of the file follow a new size: written, freed and resized,
// with the genfs lock excluding page-ins.
void flush_to_size(struct vnode* vp, uint64_t size) NO_THREAD_SAFETY_ANALYSIS {
    genfs_node_wrlock(vp);
    mutex_enter(vp->v_interlock);
    (void)VOP_PUTPAGES(vp, 0, 0, kFlushAll);  // releases the interlock
    uvm_vnp_setsize(vp, static_cast<int64_t>(size));
    genfs_node_unlock(vp);
}

// The client's view of a size the server reports.  A node with local
// changes the server has not seen keeps its larger size.
void load_size(struct vnode* vp, struct nfs_node* np, struct vattr* vap, int flags) {
    if (vap->va_size == np->n_size) return;
    if ((np->n_flag & NN_MODIFIED) && vap->va_size < np->n_size) {
        vap->va_size = np->n_size;
        return;
    }
    np->n_size = vap->va_size;
    if (vap->va_type != VREG) return;
    if (flags & NAC_NOTRUNC) np->n_flag |= NN_TRUNC_DELAYED;
    else flush_to_size(vp, np->n_size);
}

// The cached attributes as the caller sees them: special files report the
// times set locally.
void copy_out(const struct nfs_node* np, struct vattr* vaper) {
    memcpy(vaper, np->n_vattr, sizeof *vaper);
    if (!(np->n_flag & NN_CHANGED)) return;
    if (np->n_flag & NN_ACCESSED) {
        vaper->va_atime.tv_sec = np->n_atim.tv_sec;
        vaper->va_atime.tv_nsec = static_cast<int32_t>(np->n_atim.tv_nsec);
    }
    if (np->n_flag & NN_UPDATED) {
        vaper->va_mtime.tv_sec = np->n_mtim.tv_sec;
        vaper->va_mtime.tv_nsec = static_cast<int32_t>(np->n_mtim.tv_nsec);
    }
}

void fill_vattr(struct vattr* vap, const struct wire_attrs& a, const uint32_t* fp, const struct mount* mp, bool v3) {
    vap->va_type = a.type;
    vap->va_mode = a.mode & 07777;
    vap->va_nlink = static_cast<uint16_t>(w(fp, 2));
    vap->va_uid = w(fp, 3);
    vap->va_gid = w(fp, 4);
    vap->va_rdev = a.rdev;
    vap->va_fsid = mp->mnt_stat.f_fsidx[0];
    vap->va_blocksize = block_size(a.type, a, mp, v3);
    vap->va_size = a.size;
    vap->va_bytes = a.bytes;
    vap->va_fileid = a.fileid;
    vap->va_atime = a.atime;
    vap->va_mtime = a.mtime;
    vap->va_ctime = a.ctime;
    vap->va_flags = 0;
    vap->va_filerev = 0;
    vap->va_birthtime.tv_sec = VNOVAL;
    vap->va_birthtime.tv_nsec = VNOVAL;
    vap->va_vaflags = 0;
    if (a.has_gen) vap->va_gen = a.gen;
}

inline int timespec_cmp(const struct vattr_timespec& x, const struct timespec& y) {
    if (x.tv_sec != y.tv_sec) return x.tv_sec < y.tv_sec ? -1 : 1;
    if (x.tv_nsec != y.tv_nsec) return x.tv_nsec < y.tv_nsec ? -1 : 1;
    return 0;
}

// Whether the mount ignores wcc data now.  Read without the lock: a stale
// answer only costs the wcc data of one call.
inline bool wcc_disabled(const struct nfs_mount_state* nmp) NO_THREAD_SAFETY_ANALYSIS {
    return (nmp->nm_iflag & NFSMNT_WCCKLUDGE) && time_second - nmp->nm_wcckludgetime < NFS_WCCKLUDGE_TIMEOUT;
}

}  // namespace

extern "C" {

int nfs_loadattrcache(struct vnode** vpp, uint32_t* fp, struct vattr* vaper, int flags) {
    struct vnode* vp = *vpp;
    struct nfs_node* np = VTONFS(vp);
    struct mount* mp = vp->v_mount;
    struct nfs_mount_state* nmp = VFSTONFS(mp);
    const bool v3 = (nmp->nm_flag & NFSMNT_NFSV3) != 0;

    struct wire_attrs a;
    if (v3) decode_v3(fp, &a);
    else decode_v2(fp, &a);

    if (vp->v_type == VNON) set_type(vp, np, a);
    struct vattr* vap = np->n_vattr;
    if (np->n_accstamp != -1 && access_changed(vap, a, w(fp, 3), w(fp, 4))) np->n_accstamp = -1;
    fill_vattr(vap, a, fp, mp, v3);

    if (vap->va_size > nmp->nm_maxfilesize) return EFBIG;
    load_size(vp, np, vap, flags);
    np->n_attrstamp = time_second;
    if (vaper != nullptr) copy_out(np, vaper);
    return 0;
}

int nfsm_loadattrcache(struct vnode** vpp, struct mbuf** mdp, char** dposp, struct vattr* vaper, int flags) {
    const int len = NFSX_FATTR((VFSTONFS((*vpp)->v_mount)->nm_flag & NFSMNT_NFSV3) != 0);
    struct nfsm_parse pc = {*mdp, *dposp};
    uint32_t* fp = nullptr;
    const int error = nfsm_dissect(&pc, len, &fp);
    *mdp = pc.md;
    *dposp = pc.dpos;
    if (error != 0) return error;
    return nfs_loadattrcache(vpp, fp, vaper, flags);
}

int nfs_attrtimeo(struct nfs_mount_state* nmp, struct nfs_node* np) {
    if (nmp->nm_flag & NFSMNT_NOAC) return 0;
    if (np->n_flag & NN_MODIFIED) return NFS_MINATTRTIMO;
    // A modification time in the future is as good as a very old one.
    const int64_t age = time_second - np->n_mtime.tv_sec;
    if (age < 0 || age / 10 >= NFS_MAXATTRTIMO) return NFS_MAXATTRTIMO;
    const int timeo = static_cast<int>(age / 10);
    return timeo < NFS_MINATTRTIMO ? NFS_MINATTRTIMO : timeo;
}

int nfs_getattrcache(struct vnode* vp, struct vattr* vaper) {
    struct nfs_node* np = VTONFS(vp);
    struct nfs_mount_state* nmp = VFSTONFS(vp->v_mount);
    if (np->n_attrstamp == 0 || time_second - np->n_attrstamp >= nfs_attrtimeo(nmp, np)) {
        nfsstats.attrcache_misses++;
        return ENOENT;
    }
    nfsstats.attrcache_hits++;
    struct vattr* vap = np->n_vattr;
    if (vap->va_size != np->n_size) {
        if (vap->va_type == VREG) {
            if ((np->n_flag & NN_MODIFIED) && vap->va_size < np->n_size) vap->va_size = np->n_size;
            else np->n_size = vap->va_size;
            genfs_node_wrlock(vp);
            uvm_vnp_setsize(vp, static_cast<int64_t>(np->n_size));
            genfs_node_unlock(vp);
        } else {
            np->n_size = vap->va_size;
        }
    }
    copy_out(np, vaper);
    return 0;
}

void nfs_delayedtruncate(struct vnode* vp) {
    struct nfs_node* np = VTONFS(vp);
    if (!(np->n_flag & NN_TRUNC_DELAYED)) return;
    np->n_flag &= ~NN_TRUNC_DELAYED;
    flush_to_size(vp, np->n_size);
}

int nfs_check_wccdata(struct nfs_node* np, const struct timespec* ctime, const struct timespec* mtime,
                      bool docheck) {
    if (!docheck) return 0;
    struct vnode* vp = NFSTOV(np);
    struct nfs_mount_state* nmp = VFSTONFS(vp->v_mount);
    const struct vattr* vap = np->n_vattr;
    // Times that did not advance over an operation that changed the file
    // are too coarse to tell our own change from another client's.
    const char* reason = nullptr;
    if (timespec_cmp(vap->va_mtime, *mtime) <= 0) reason = "mtime";
    if (vp->v_type == VDIR && timespec_cmp(vap->va_ctime, *ctime) <= 0) reason = "ctime";

    if (reason != nullptr) {
        mutex_enter(&nmp->nm_lock);
        if (!wcc_disabled(nmp))
            kern::printf("%s: inaccurate wcc data (%s) detected, disabling wcc "
                   "(ctime %u.%09u %u.%09u, mtime %u.%09u %u.%09u)\n",
                   vp->v_mount->mnt_stat.f_mntfromname, reason, static_cast<unsigned>(vap->va_ctime.tv_sec),
                   static_cast<unsigned>(vap->va_ctime.tv_nsec), static_cast<unsigned>(ctime->tv_sec),
                   static_cast<unsigned>(ctime->tv_nsec), static_cast<unsigned>(vap->va_mtime.tv_sec),
                   static_cast<unsigned>(vap->va_mtime.tv_nsec), static_cast<unsigned>(mtime->tv_sec),
                   static_cast<unsigned>(mtime->tv_nsec));
        nmp->nm_iflag |= NFSMNT_WCCKLUDGE;
        nmp->nm_wcckludgetime = time_second;
        mutex_exit(&nmp->nm_lock);
        return EINVAL;
    }
    if (!(nmp->nm_iflag & NFSMNT_WCCKLUDGE)) return 0;
    if (wcc_disabled(nmp)) return EPERM;
    mutex_enter(&nmp->nm_lock);
    if (nmp->nm_iflag & NFSMNT_WCCKLUDGE) {
        nmp->nm_iflag &= ~NFSMNT_WCCKLUDGE;
        kern::printf("%s: re-enabling wcc\n", vp->v_mount->mnt_stat.f_mntfromname);
    }
    mutex_exit(&nmp->nm_lock);
    return 0;
}

}  // extern "C"
