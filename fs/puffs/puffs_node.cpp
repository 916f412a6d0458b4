// puffs nodes: the kernel's half of a server's file, found by the server's
// cookie through the vnode cache, with the times, sizes and attributes it
// caches for the server, the time limits of its names and attributes, and
// the end of its life (inactive, reclaim).

#include <machine/timespec.h>

#include "fs/puffs/puffs_sys.h"
#include "lib/libkern/libkern.h"
#include "sys/clock_intr.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pool.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_extern.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/specfs/specdev.h"

extern "C" {

// Turns server cookies into vnodes and keeps what the kernel knows about each node until it is
// recycled. The vnode cache loads a node untyped (VNON), and puffs_getvnode1 then gives it type,
// operations and size from the server's description. After that, update_va and puffs_updatenode
// record attributes, times and time limits in the puffs_pnode, which hangs on v_data. Inactive
// decides from pn_stat and the limits whether the node is recycled, if need be by an order to the
// sop thread. Reclaim undoes the links, and the memory goes with the last pn_refcount.
struct pool puffs_pnpool;
struct pool puffs_vapool;

}  // extern "C"

namespace {

// The server's way of saying that it did not set a size.
constexpr uint64_t VSIZENOTSET = ~uint64_t{0};
// Time limits are clamped to this many ticks before any arithmetic, so
// that a due tick is always less than half the tick counter's range ahead
// and the signed comparisons below never see a limit as a past tick.
constexpr int64_t TTL_TICKS_MAX = 0x3fffffff;

int now() { return hardclock_ticks; }

// Whether tick `due` has passed (signed difference, wrap-safe).
bool passed(int due) { return static_cast<int>(static_cast<unsigned>(now()) - static_cast<unsigned>(due)) > 0; }

// Wrap-safe like passed(): with a = 5 and b = -16 the unsigned difference is 21, so 5 counts as
// later although the counter wrapped between them.
int later(int a, int b) { return static_cast<int>(static_cast<unsigned>(a) - static_cast<unsigned>(b)) > 0 ? a : b; }

// Adds as unsigned so that running past INT_MAX wraps as the tick counter does: 0x7ffffff0 plus
// 0x20 becomes the negative tick 0x80000010.
int plus(int base, int64_t ticks) { return static_cast<int>(static_cast<unsigned>(base) + static_cast<unsigned>(ticks)); }

// A server's time limit in ticks: negative parts count as 0, the seconds
// are bounded before they are multiplied.
int64_t ttl_ticks(const struct timespec* ts) {
    const int64_t hzl = hz > 0 ? hz : 1;
    int64_t sec = static_cast<int64_t>(ts->tv_sec);
    int64_t nsec = static_cast<int64_t>(ts->tv_nsec);
    if (sec < 0) sec = 0;
    if (nsec < 0) nsec = 0;
    if (nsec > 999999999) nsec = 999999999;
    // With hz = 100 the bound is 10737418 seconds; anything above it returns the clamp before the
    // multiplication below could overflow.
    if (sec > TTL_TICKS_MAX / hzl) return TTL_TICKS_MAX;
    // The fraction is cut off, not rounded up: at hz = 100, 1.5 seconds give 150 ticks and 5 ms
    // give 0.
    const int64_t t = sec * hzl + nsec * hzl / 1000000000;
    // Still needed after the bound on seconds: at hz = 100, 10737418 s make 1073741800 ticks, and
    // a nearly full second of nanoseconds adds 99, which exceeds 1073741823.
    return t < TTL_TICKS_MAX ? t : TTL_TICKS_MAX;
}

// A zero limit counts as not given, just like a null pointer, so update_va then leaves the earlier
// timeout in place.
bool ttl_given(const struct timespec* ts) { return ts != nullptr && (ts->tv_sec != 0 || ts->tv_nsec != 0); }

void to_vattr_time(struct vattr_timespec* out, const struct timespec& ts) {
    out->tv_sec = static_cast<int64_t>(ts.tv_sec);
    out->tv_nsec = static_cast<int32_t>(ts.tv_nsec);
}

void puffs_gop_size(struct vnode*, off_t size, off_t* eobp, int) { *eobp = size; }

// Only the accessed and modified flags are translated; with neither set, uflags stays 0 and
// puffs_updatenode returns without reading the clock.
void puffs_gop_markupdate(struct vnode* vp, int flags) {
    int uflags = 0;
    if (flags & GOP_UPDATE_ACCESSED) uflags |= PUFFS_UPDATEATIME;
    if (flags & GOP_UPDATE_MODIFIED) uflags |= PUFFS_UPDATEMTIME;
    puffs_updatenode(VPTOPP(vp), uflags, 0);
}

}  // namespace

extern "C" {

const struct genfsops puffs_genfsops = {
    .gop_size = puffs_gop_size,
    .gop_alloc = nullptr,
    .gop_write = genfs_gop_write,
    .gop_markupdate = puffs_gop_markupdate,
};

// Fills in a new vnode for a cookie the vnode cache does not hold yet. The key handed back points
// at pn_cookie inside the node, so the node must not be freed before vcache_remove has run in
// puffs_putvnode.
int puffs_vfsop_loadvnode(struct mount* mp, struct vnode* vp, const void* key, size_t key_len,
                          const void** new_key) {
    struct puffs_mountinfo* pmp = MPTOPUFFSMP(mp);
    KASSERT(key_len == sizeof(puffs_cookie_t));
    auto* pn = static_cast<struct puffs_pnode*>(pool_get(&puffs_pnpool, PR_SLEEPOK));
    // Later code relies on the zeroes: a null pn_va_cache, pn_parent or clear pn_stat bit means
    // that nothing has been stored yet.
    memset(pn, 0, sizeof *pn);
    memcpy(&pn->pn_cookie, key, sizeof pn->pn_cookie);
    pn->pn_vp = vp;
    mutex_init(&pn->pn_mtx, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&pn->pn_sizemtx, MUTEX_DEFAULT, SPL_NONE);
    {
        mutex_guard g(&pn->pn_mtx);
        // This first reference belongs to the vnode; puffs_putvnode gives it up.
        pn->pn_refcount = 1;
    }
    selinit(&pn->pn_sel);
    vp->v_tag = VT_PUFFS;
    vp->v_type = VNON;
    vp->v_op = puffs_vnodeop_p;
    if (pn->pn_cookie == pmp->pmp_root_cookie) vp->v_vflag |= VV_ROOT;
    // Must come before genfs_node_init, which reaches its genfs_node through v_data; pn_gnode is
    // the first member, so both have the same address.
    vp->v_data = pn;
    genfs_node_init(vp, &puffs_genfsops);
    uvm_vnp_setsize(vp, 0);
    *new_key = &pn->pn_cookie;
    return 0;
}

}  // extern "C"

namespace {

// A vnode for the cookie whose node is alive (not being reclaimed).
int get_live(struct mount* mp, puffs_cookie_t ck, struct vnode** vpp) {
    // The cache can hand out a vnode whose v_data puffs_putvnode has just cleared. Such a vnode is
    // released and the lookup repeated, until a live node or an error comes back.
    for (;;) {
        struct vnode* vp = nullptr;
        const int error = vcache_get(mp, &ck, sizeof ck, &vp);
        if (error != 0) return error;
        mutex_enter(vp->v_interlock);
        const bool live = vp->v_data != nullptr;
        mutex_exit(vp->v_interlock);
        if (live) {
            *vpp = vp;
            return 0;
        }
        vrele(vp);
    }
}

// The first description of a node: its type, vector and size.
void type_node(struct vnode* vp, int type, uint64_t vsize, uint64_t rdev) {
    // Devices and fifos trade the operations vector set at load for their own. Only a regular file
    // gets a UVM size here; the other types keep the 0 from loading.
    switch (type) {
    case VBLK:
    case VCHR:
        vp->v_op = puffs_specop_p;
        spec_node_init(vp, static_cast<dev_t>(rdev));
        break;
    case VFIFO:
        vp->v_op = puffs_fifoop_p;
        break;
    case VREG:
        uvm_vnp_setsize(vp, static_cast<int64_t>(vsize));
        break;
    default:
        break;
    }
    VPTOPP(vp)->pn_serversize = vsize;
}

}  // namespace

extern "C" {

// On success the caller owns a reference to *vpp. A description the server got wrong is reported
// to it and gives EPROTO; a node that is already typed gives EEXIST unless may_exist is set. For
// such a node type, vsize and rdev are ignored.
int puffs_getvnode1(struct mount* mp, puffs_cookie_t ck, int type, uint64_t vsize, uint64_t rdev, bool may_exist,
                    struct vnode** vpp) {
    struct puffs_mountinfo* pmp = MPTOPUFFSMP(mp);
    // Besides values out of range this refuses VNON, which would leave the vnode looking as if
    // nobody had described it.
    if (type < VREG || type > VFIFO) {
        puffs_senderr(pmp, ERRKIND_MAKENODE, EINVAL, "bad node type", ck);
        return EPROTO;
    }
    if (vsize == VSIZENOTSET) {
        puffs_senderr(pmp, ERRKIND_MAKENODE, EINVAL, "VSIZENOTSET is not a valid size", ck);
        return EPROTO;
    }
    struct vnode* vp = nullptr;
    const int error = get_live(mp, ck, &vp);
    if (error != 0) return error;
    // The first caller to see the vnode untyped describes it.
    mutex_enter(vp->v_interlock);
    // Test and set happen under one hold of the interlock, so of two callers with the same new
    // cookie just one finds VNON and goes on to type_node.
    const bool existed = vp->v_type != VNON;
    if (!existed) vp->v_type = static_cast<enum vtype>(type);
    mutex_exit(vp->v_interlock);
    if (existed && !may_exist) {
        vrele(vp);
        return EEXIST;
    }
    if (!existed) type_node(vp, type, vsize, rdev);
    *vpp = vp;
    return 0;
}

int puffs_getvnode(struct mount* mp, puffs_cookie_t ck, int type, uint64_t vsize, uint64_t rdev,
                   struct vnode** vpp) {
    return puffs_getvnode1(mp, ck, type, vsize, rdev, true, vpp);
}

int puffs_cookie2vnode(struct puffs_mountinfo* pmp, puffs_cookie_t ck, struct vnode** vpp) {
    struct vnode* vp = nullptr;
    // The mount record holds the root's type, size and device, so the root can be described here
    // even if it is not loaded. Other cookies must have been described earlier.
    if (ck == pmp->pmp_root_cookie) {
        const int error = puffs_getvnode(pmp->pmp_mp, ck, pmp->pmp_root_vtype, pmp->pmp_root_vsize,
                                         pmp->pmp_root_rdev, &vp);
        if (error != 0) return error;
        mutex_guard g(&pmp->pmp_lock);
        // pmp_root takes no reference of its own; the one from the lookup goes to the caller.
        // Reclaim clears the pointer under the same lock.
        if (pmp->pmp_root == nullptr) pmp->pmp_root = vp;
        *vpp = vp;
        return 0;
    }
    // An unknown cookie does not fail here: the cache loads a fresh VNON node for it, which is why
    // the type has to be tested afterwards.
    const int error = vcache_get(pmp->pmp_mp, &ck, sizeof ck, &vp);
    if (error != 0) return error;
    mutex_enter(vp->v_interlock);
    const bool untyped = vp->v_type == VNON;
    mutex_exit(vp->v_interlock);
    if (untyped) {
        // Never described by the server: inactive recycles it at once.
        vrele(vp);
        // Not an errno value, so callers can tell an unknown cookie from a failure; sop_flush
        // turns it into ENOENT.
        return -1;
    }
    *vpp = vp;
    return 0;
}

int puffs_newnode(struct mount* mp, struct vnode* dvp, struct vnode** vpp, puffs_cookie_t ck,
                  struct componentname* cnp, int type, uint64_t rdev) {
    struct puffs_mountinfo* pmp = MPTOPUFFSMP(mp);
    if (ck == 0) return EOPNOTSUPP;
    if (ck == pmp->pmp_root_cookie) {
        puffs_senderr(pmp, ERRKIND_MAKENODE, EEXIST, "cookie exists", ck);
        return EPROTO;
    }
    struct vnode* vp = nullptr;
    int error = puffs_getvnode1(mp, ck, type, 0, rdev, false, &vp);
    // A reused cookie is the server's mistake, so the caller gets EPROTO and not an EEXIST that
    // would seem to speak of the file name.
    if (error == EEXIST) {
        puffs_senderr(pmp, ERRKIND_MAKENODE, EEXIST, "cookie exists", ck);
        return EPROTO;
    }
    if (error != 0) return error;
    if (PUFFS_USE_NAMECACHE(pmp)) cache_enter(dvp, vp, cnp->name, cnp->namelen, cnp->flags);
    // The new entry changes the directory, so its ctime and mtime are noted in the kernel's cached
    // values.
    puffs_updatenode(VPTOPP(dvp), PUFFS_UPDATECTIME | PUFFS_UPDATEMTIME, 0);
    *vpp = vp;
    return 0;
}

// The caller holds pn_mtx, whereas puffs_releasenode takes it itself.
void puffs_referencenode(struct puffs_pnode* pn) { pn->pn_refcount++; }

void puffs_releasenode(struct puffs_pnode* pn) {
    mutex_enter(&pn->pn_mtx);
    if (--pn->pn_refcount > 0) {
        mutex_exit(&pn->pn_mtx);
        return;
    }
    // The mutex has to be released before it is destroyed; with the count at 0 nobody else may
    // still use the node.
    mutex_exit(&pn->pn_mtx);
    mutex_destroy(&pn->pn_mtx);
    mutex_destroy(&pn->pn_sizemtx);
    seldestroy(&pn->pn_sel);
    if (pn->pn_va_cache != nullptr) pool_put(&puffs_vapool, pn->pn_va_cache);
    pool_put(&puffs_pnpool, pn);
}

// Parts vnode and node, in this order: the cache entry goes while its key still exists, genfs is
// torn down while v_data still leads to it, and v_data is cleared under the interlock that
// get_live takes. The node itself survives if someone else holds a reference.
void puffs_putvnode(struct vnode* vp) {
    struct puffs_pnode* pn = VPTOPP(vp);
    vcache_remove(vp->v_mount, &pn->pn_cookie, sizeof pn->pn_cookie);
    genfs_node_destroy(vp);
    mutex_enter(vp->v_interlock);
    vp->v_data = nullptr;
    mutex_exit(vp->v_interlock);
    puffs_releasenode(pn);
}

// Each PN_MC_ bit marks its stored value as valid for overlay_cached. The clock is read once, so
// all times set by one call are equal.
void puffs_updatenode(struct puffs_pnode* pn, int flags, uint64_t size) {
    if (flags == 0) return;
    struct timespec ts;
    nanotime(&ts);
    if (flags & PUFFS_UPDATEATIME) {
        pn->pn_mc_atime = ts;
        pn->pn_stat |= PN_MC_ATIME;
    }
    if (flags & PUFFS_UPDATECTIME) {
        pn->pn_mc_ctime = ts;
        pn->pn_stat |= PN_MC_CTIME;
    }
    if (flags & PUFFS_UPDATEMTIME) {
        pn->pn_mc_mtime = ts;
        pn->pn_stat |= PN_MC_MTIME;
    }
    if (flags & PUFFS_UPDATESIZE) {
        pn->pn_mc_size = size;
        pn->pn_stat |= PN_MC_SIZE;
    }
}

}  // extern "C"

namespace {

// The node's newer cached values over the server's.
void overlay_cached(const struct puffs_pnode* pn, struct vattr* vap) {
    if (pn->pn_stat & PN_MC_ATIME) to_vattr_time(&vap->va_atime, pn->pn_mc_atime);
    if (pn->pn_stat & PN_MC_CTIME) to_vattr_time(&vap->va_ctime, pn->pn_mc_ctime);
    if (pn->pn_stat & PN_MC_MTIME) to_vattr_time(&vap->va_mtime, pn->pn_mc_mtime);
    if (pn->pn_stat & PN_MC_SIZE) vap->va_size = pn->pn_mc_size;
}

bool is_device(const struct vnode* vp) { return vp->v_type == VBLK || vp->v_type == VCHR; }

}  // namespace

extern "C" {

// Spreads one set of server attributes over the caller's copy (vap may be null), the vnode's size
// and the node's attribute cache. Device nodes keep the kernel's size and a fixed block size
// instead of the server's.
void update_va(struct vnode* vp, struct vattr* vap, const struct vattr* rvap, const struct timespec* va_ttl,
               const struct timespec* cn_ttl, int flags) {
    struct puffs_pnode* pn = VPTOPP(vp);
    struct puffs_mountinfo* pmp = VPTOPUFFSMP(vp);
    if (ttl_given(cn_ttl)) {
        pn->pn_cn_timeout = plus(now(), ttl_ticks(cn_ttl));
        // The timeout follows the newest limit, the grace keeps the latest one: limits of 10 s and
        // then 1 s at the same tick leave the timeout at 1 s and the grace at 10 s.
        pn->pn_cn_grace = later(pn->pn_cn_grace, pn->pn_cn_timeout);
    }
    struct vattr va = *rvap;
    if (is_device(vp)) {
        va.va_size = static_cast<uint64_t>(vp->v_size);
        va.va_blocksize = vp->v_type == VBLK ? 2048 : 65536;
    }
    if (vap != nullptr) {
        *vap = va;
        vap->va_fsid = vp->v_mount->mnt_stat.f_fsidx[0];
        // Overlaid on the caller's copy only; the attribute cache below stores va, without the
        // kernel's newer values.
        if (PUFFS_USE_METAFLUSH(pmp)) overlay_cached(pn, vap);
    }
    // While metadata flushing is on, a size noted by PUFFS_UPDATESIZE is newer than the server's
    // answer and must not be overwritten by it.
    const bool server_size_wins = !PUFFS_USE_METAFLUSH(pmp) || (pn->pn_stat & PN_MC_SIZE) == 0;
    if (server_size_wins && (flags & SETATTR_CHSIZE) && va.va_size != static_cast<uint64_t>(VNOVAL) &&
        !is_device(vp)) {
        uvm_vnp_setsize(vp, static_cast<int64_t>(va.va_size));
        pn->pn_serversize = va.va_size;
    }
    if (ttl_given(va_ttl)) {
        if (pn->pn_va_cache == nullptr)
            pn->pn_va_cache = static_cast<struct vattr*>(pool_get(&puffs_vapool, PR_SLEEPOK));
        *pn->pn_va_cache = va;
        pn->pn_va_timeout = plus(now(), ttl_ticks(va_ttl));
    }
}

// The node keeps a reference to its parent until reclaim. The caller must hold its own on dvp,
// because if dvp is already the parent, vrele runs before vref.
void update_parent(struct vnode* vp, struct vnode* dvp) {
    struct puffs_pnode* pn = VPTOPP(vp);
    if (pn->pn_parent != nullptr) vrele(pn->pn_parent);
    vref(dvp);
    pn->pn_parent = dvp;
}

}  // extern "C"

namespace {

// Waits for the server's answer but drops the result; if no message can be allocated, the notice
// is simply skipped.
void callinactive(struct puffs_mountinfo* pmp, struct puffs_pnode* pn) {
    struct puffs_msgpark* park = nullptr;
    void* mem = nullptr;
    if (puffs_msgmem_alloc(sizeof(struct puffs_vnmsg_inactive), &park, &mem, 1) != 0) return;
    puffs_msg_setinfo(park, PUFFSOP_VN, PUFFS_VN_INACTIVE, pn->pn_cookie);
    puffs_msg_enqueue(pmp, park);
    (void)puffs_msg_wait2(pmp, park, pn, nullptr);
    puffs_msgmem_release(park);
}

// PUFFS_MNT_ALLOPS overrides both other tests. Otherwise the server must implement the operation,
// and under PUFFS_MNT_INACT_ONDEMAND the node must also carry PN_NEEDINACT.
bool wants_inactive(const struct puffs_mountinfo* pmp, const struct puffs_pnode* pn) {
    if (pmp->pmp_args.pa_flags & PUFFS_MNT_ALLOPS) return true;
    if (pmp->pmp_args.pa_vnopmask[PUFFS_VN_INACTIVE] == 0) return false;
    return (pmp->pmp_args.pa_flags & PUFFS_MNT_INACT_ONDEMAND) == 0 || (pn->pn_stat & PN_NEEDINACT) != 0;
}

// An idle node with time limits: recycled once both have passed, else
// one expiry order brings inactive back when they will have.
void expire_or_queue(struct puffs_mountinfo* pmp, struct puffs_pnode* pn) {
    if (passed(pn->pn_cn_timeout) && passed(pn->pn_cn_grace)) {
        // With an order still queued the node is kept; sop_expire later clears PN_EXPIRING and
        // releases the vnode, which brings inactive back here.
        if ((pn->pn_stat & PN_EXPIRING) == 0) pn->pn_stat |= PN_RECYCLE;
        return;
    }
    if (pn->pn_stat & PN_EXPIRING) return;
    auto* psopr = static_cast<struct puffs_sopreq*>(kmem_zalloc(sizeof(struct puffs_sopreq), KM_SLEEPOK));
    psopr->psopr_sopreq = SOP_EXPIRE;
    // The order carries the cookie and not a pointer, so it holds no reference and the node may go
    // away before it is due.
    psopr->psopr_u.cookie = pn->pn_cookie;
    psopr->psopr_at = later(pn->pn_cn_timeout, pn->pn_cn_grace);
    // On failure the queue has already freed psopr. The flag is set only for a queued order, since
    // only carrying that out clears it.
    if (puffs_sopreq_queue(pmp, psopr) == 0) pn->pn_stat |= PN_EXPIRING;
}

}  // namespace

extern "C" {

// Unlocks the vnode on both ways out and answers through a_recycle.
int puffs_vnop_inactive(void* v) {
    auto* ap = static_cast<struct vop_inactive_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct puffs_pnode* pn = VPTOPP(vp);
    struct puffs_mountinfo* pmp = VPTOPUFFSMP(vp);
    if (vp->v_type == VNON) {
        // The server never described it: nothing to keep.
        *ap->a_recycle = true;
        (void)VOP_UNLOCK(vp);
        return 0;
    }
    mutex_enter(&pn->pn_sizemtx);
    if (wants_inactive(pmp, pn)) {
        (void)flushvncache(vp, 0, 0, false);
        callinactive(pmp, pn);
    }
    pn->pn_stat &= ~PN_NEEDINACT;
    // Comes before the time limit test, so a node already marked for recycling queues no expiry
    // order.
    if (pn->pn_stat & PN_UNREFERENCED) pn->pn_stat |= PN_RECYCLE;
    if (PUFFS_USE_FS_TTL(pmp) && (vp->v_vflag & VV_ROOT) == 0 && (pn->pn_stat & PN_RECYCLE) == 0)
        expire_or_queue(pmp, pn);
    pn->pn_stat &= ~(PN_DIRECTREAD | PN_DIRECTWRITE);
    *ap->a_recycle = (pn->pn_stat & PN_RECYCLE) != 0;
    mutex_exit(&pn->pn_sizemtx);
    (void)VOP_UNLOCK(vp);
    return 0;
}

// A one-way message: puffs_msg_setfaf asks for no reply, so the park is released right after
// queueing. It passes on the node's lookup count.
void callreclaim(struct puffs_mountinfo* pmp, puffs_cookie_t ck, int nlookup) {
    if (!EXISTSOP(pmp, RECLAIM)) return;
    struct puffs_msgpark* park = nullptr;
    void* mem = nullptr;
    if (puffs_msgmem_alloc(sizeof(struct puffs_vnmsg_reclaim), &park, &mem, 1) != 0) return;
    static_cast<struct puffs_vnmsg_reclaim*>(mem)->pvnr_nlookup = nlookup;
    puffs_msg_setfaf(park);
    puffs_msg_setinfo(park, PUFFSOP_VN, PUFFS_VN_RECLAIM, ck);
    puffs_msg_enqueue(pmp, park);
    puffs_msgmem_release(park);
}

int puffs_vnop_reclaim(void* v) {
    auto* ap = static_cast<struct vop_reclaim_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct puffs_pnode* pn = VPTOPP(vp);
    struct puffs_mountinfo* pmp = VPTOPUFFSMP(vp);
    const bool root = (vp->v_vflag & VV_ROOT) != 0;
    {
        mutex_guard g(&pmp->pmp_lock);
        if (root && pmp->pmp_root == vp) pmp->pmp_root = nullptr;
        if (PUFFS_USE_NAMECACHE(pmp)) cache_purge1(vp, nullptr, 0, PURGE_PARENTS | PURGE_CHILDREN);
    }
    // A node the server never described is not the server's to forget.
    if (!root && vp->v_type != VNON) callreclaim(pmp, pn->pn_cookie, pn->pn_nlookup);
    if (PUFFS_USE_DOTDOTCACHE(pmp) && pn->pn_parent != nullptr) {
        vrele(pn->pn_parent);
        pn->pn_parent = nullptr;
    }
    // Must come last, as it may free pn, which the steps above still read.
    puffs_putvnode(vp);
    return 0;
}

}  // extern "C"
