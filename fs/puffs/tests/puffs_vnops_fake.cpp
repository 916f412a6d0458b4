// The stand-in layers under the puffs vnode operations
// (fs/puffs/tests/puffs_vnops_fake.h).

// Before the puffs headers: they define NOCRED only when it is missing.
#include "vfs/vfs_internal.h"
#include "fs/puffs/tests/puffs_vnops_fake.h"

#include <stdlib.h>
#include <string.h>

#include "lib/libkern/libkern.h"
#include "sys/clock_intr.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/namei.h"
#include "sys/time.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_pager.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/specfs/specdev.h"

namespace puffs_fake {

// Takes the place of the message, node and data layers, so that the puffs vnode operations run
// with no server process. A request is built in a zeroed park, logged in srv by puffs_msg_enqueue
// and answered on the spot by the test's srv.answer, which turns the request buffer into the
// reply; puffs_msg_wait then just reads the result. Nodes are vnodes from the vnode cache, set up
// by loadvnode and puffs_getvnode1 and torn down by puffs_vnop_reclaim. A test calls up() first,
// which empties srv and builds a mount, and down() last.
server srv;

// The pointers lead into the log itself, so they must not be used after up() has replaced srv.
std::vector<const sent*> server::of(int type) const {
    std::vector<const sent*> out;
    for (const sent& s : log)
        if (s.cls == PUFFSOP_VN && s.type == type) out.push_back(&s);
    return out;
}

namespace {

void logmsg(const struct puffs_msghdr* h, size_t len, bool faf) {
    // len is the shortened length if puffs_msg_setdelta was used. The class is masked because
    // puffs_msg_enqueue may have added CLASS_NOREPLY, which would spoil the comparison in of().
    const auto* p = reinterpret_cast<const uint8_t*>(h);
    srv.log.push_back({h->pmh_class & PUFFSOP_OPCMASK, h->pmh_type, h->pmh_cookie, faf, {p, p + len}});
}

// The vnode cache calls this for a key it doesn't hold yet. The type stays VNON, which is how
// puffs_getvnode1 tells a fresh vnode from one that was already set up.
int loadvnode(struct mount*, struct vnode* vp, const void* key, size_t, const void** new_key) {
    auto* pn = static_cast<struct puffs_pnode*>(kmem_zalloc(sizeof(struct puffs_pnode), KM_SLEEPOK));
    mutex_init(&pn->pn_mtx, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&pn->pn_sizemtx, MUTEX_DEFAULT, SPL_NONE);
    // The node keeps its own copy of the cookie and *new_key points at it, so the cache's key
    // lives as long as the node does.
    memcpy(&pn->pn_cookie, key, sizeof pn->pn_cookie);
    pn->pn_vp = vp;
    pn->pn_refcount = 1;
    vp->v_tag = static_cast<enum vtagtype>(VT_PUFFS);
    vp->v_type = VNON;
    vp->v_op = puffs_vnodeop_p;
    vp->v_data = pn;
    if (pn->pn_cookie == kRootCookie) vp->v_vflag |= VV_ROOT;
    uvm_vnp_setsize(vp, 0);
    *new_key = &pn->pn_cookie;
    return 0;
}

struct vfsops make_ops() {
    struct vfsops v{};
    v.vfs_name = "puffs";
    v.vfs_loadvnode = loadvnode;
    v.vfs_opv_descs = puffs_vnodeopv_descs;
    return v;
}
struct vfsops fake_ops = make_ops();

}  // namespace

mount_env up(uint32_t flags, std::initializer_list<int> ops) {
    // Attaches the operations on the first call. Later the lookup succeeds and takes a reference,
    // which is given back at once.
    if (vfs_getopsbyname("puffs") == nullptr) (void)vfs_attach(&fake_ops);
    else vfs_delref(&fake_ops);
    srv = {};
    mount_env env;
    env.mp = vfs_mountalloc(&fake_ops, nullptr);
    vfs_unbusy(env.mp, false, nullptr);
    env.pmp = static_cast<struct puffs_mountinfo*>(kmem_zalloc(sizeof(struct puffs_mountinfo), KM_SLEEPOK));
    mutex_init(&env.pmp->pmp_lock, MUTEX_DEFAULT, SPL_NONE);
    env.pmp->pmp_args.pa_flags = flags;
    for (int op : ops) env.pmp->pmp_args.pa_vnopmask[op] = 1;
    env.pmp->pmp_msg_maxsize = PUFFS_MSG_MAXSIZE;
    env.pmp->pmp_root_cookie = kRootCookie;
    env.pmp->pmp_mp = env.mp;
    // Has to be set before node() runs, because puffs_getvnode1 reaches pmp through the mount.
    env.mp->mnt_data = env.pmp;
    env.root = node(env.mp, kRootCookie, VDIR);
    return env;
}

void down(mount_env& env) {
    // The order matters: first the root's reference, then the forced flush that reclaims the
    // remaining nodes, then the mount. pmp is freed last, as mnt_data points at it until then.
    if (env.root != nullptr) vrele(env.root);
    env.root = nullptr;
    (void)vflush(env.mp, nullptr, FORCECLOSE);
    vfs_destroy(env.mp);
    kmem_free(env.pmp, sizeof *env.pmp);
    env = {};
}

// The node comes with a reference that the caller must drop, as down() does for the root. A
// failure of any kind gives null.
struct vnode* node(struct mount* mp, puffs_cookie_t ck, enum vtype type, uint64_t size) {
    struct vnode* vp = nullptr;
    if (puffs_getvnode(mp, ck, type, size, 0, &vp) != 0) return nullptr;
    return vp;
}

}  // namespace puffs_fake

using puffs_fake::srv;

extern "C" {

int puffs_sopreq_expire_timeout = 1000;

// ---- message layer

int puffs_msgmem_alloc(size_t len, struct puffs_msgpark** park, void** mem, int) NO_THREAD_SAFETY_ANALYSIS {
    // Both blocks are zeroed, so a hint that no answer fills in reads as 0.
    auto* p = static_cast<struct puffs_msgpark*>(calloc(1, sizeof(struct puffs_msgpark)));
    p->park_preq = static_cast<struct puffs_msghdr*>(calloc(1, len));
    p->park_copylen = p->park_maxlen = len;
    p->park_flags = PARK_REPLY_WANTED;
    p->park_refcount = 1;
    *park = p;
    *mem = p->park_preq;
    return 0;
}

// Accepts null. One call frees the park and the message without looking at park_refcount, so the
// mem pointer handed out earlier is dead too.
void puffs_msgmem_release(struct puffs_msgpark* park) {
    if (park == nullptr) return;
    free(park->park_preq);
    free(park);
}

void puffs_msg_setinfo(struct puffs_msgpark* park, int opclass, int type, puffs_cookie_t ck) {
    park->park_preq->pmh_class = static_cast<uint16_t>(opclass & PUFFSOP_OPCMASK);
    park->park_preq->pmh_type = static_cast<uint16_t>(type);
    park->park_preq->pmh_cookie = ck;
}

void puffs_msg_setfaf(struct puffs_msgpark* park) NO_THREAD_SAFETY_ANALYSIS { park->park_flags &= ~PARK_REPLY_WANTED; }

// With a maximum of 300 and a delta of 200, 100 bytes are logged. A delta above park_maxlen would
// wrap the unsigned subtraction.
void puffs_msg_setdelta(struct puffs_msgpark* park, size_t delta) { park->park_copylen = park->park_maxlen - delta; }

// The callback is just stored; puffs_msg_enqueue doesn't run it, even after srv.answer has filled
// in a reply.
void puffs_msg_setcall(struct puffs_msgpark* park, parkdone_fn fn, void* arg) NO_THREAD_SAFETY_ANALYSIS {
    park->park_done = fn;
    park->park_donearg = arg;
    park->park_flags |= PARK_CALLBACK;
}

void puffs_msg_enqueue(struct puffs_mountinfo*, struct puffs_msgpark* park) NO_THREAD_SAFETY_ANALYSIS {
    const bool faf = (park->park_flags & PARK_REPLY_WANTED) == 0;
    struct puffs_msghdr* h = park->park_preq;
    h->pmh_buflen = static_cast<uint32_t>(park->park_maxlen);
    if (faf) h->pmh_class |= CLASS_NOREPLY;
    // Logged before the answer runs, because the answer overwrites the request in the same buffer.
    puffs_fake::logmsg(h, park->park_copylen, faf);
    // The answer gets the whole buffer to write to, even if fewer bytes were logged.
    if (!faf && srv.answer) srv.answer(h, park->park_maxlen);
}

int puffs_msg_wait(struct puffs_mountinfo*, struct puffs_msgpark* park) NO_THREAD_SAFETY_ANALYSIS {
    // Nothing here blocks, as srv.answer has already run inside puffs_msg_enqueue. A message
    // without reply counts as a success.
    if ((park->park_flags & PARK_REPLY_WANTED) == 0) return 0;
    return park->park_preq->pmh_rv;
}

int puffs_msg_wait2(struct puffs_mountinfo* pmp, struct puffs_msgpark* park, struct puffs_pnode* pn1,
                    struct puffs_pnode* pn2) {
    const int rv = puffs_msg_wait(pmp, park);
    // The hints are read whatever the result was, so an error reply can mark nodes too. Names
    // ending in 1 belong to pn1, in 2 to pn2, and a null node is skipped.
    const uint32_t hints = park->park_preq->pmh_hints;
    if (pn1 != nullptr && (hints & HINT_INACTIVE_1)) pn1->pn_stat |= PN_NEEDINACT;
    if (pn2 != nullptr && (hints & HINT_INACTIVE_2)) pn2->pn_stat |= PN_NEEDINACT;
    if (pn1 != nullptr && (hints & HINT_NOREF_1)) pn1->pn_stat |= PN_UNREFERENCED;
    if (pn2 != nullptr && (hints & HINT_NOREF_2)) pn2->pn_stat |= PN_UNREFERENCED;
    return rv;
}

void puffs_senderr(struct puffs_mountinfo*, int type, int error, const char* str, puffs_cookie_t ck) {
    srv.errors.push_back({type, error, str, ck});
}

void puffs_credcvt(struct puffs_credrec* pcr, kauth_cred_t cred) {
    memset(pcr, 0, sizeof *pcr);
    // Null and KAUTH_CRED_NONE give CRED_NONE, KAUTH_CRED_INTERNAL gives CRED_FILESYSTEM. They are
    // sorted out first because kauth_cred_geteuid below needs a real credential.
    if (cred == KAUTH_CRED_NONE || cred == KAUTH_CRED_INTERNAL || cred == nullptr) {
        pcr->pkcr_type = CRED_INTERNAL;
        pcr->pkcr_internal = cred == KAUTH_CRED_INTERNAL ? CRED_FILESYSTEM : CRED_NONE;
        return;
    }
    pcr->pkcr_type = CRED_USER;
    pcr->pkcr_uuc.cr_uid = kauth_cred_geteuid(cred);
}

void puffs_makecn(struct puffs_namerec* pkcn, struct puffs_credrec* pkcr, const struct componentname* cn, int) {
    pkcn->pkcn_nameiop = cn->op;
    pkcn->pkcn_flags = cn->flags;
    // Leaves a byte for the terminator: a name of PUFFS_NAMELEN characters is stored without its
    // last one.
    const size_t n = cn->namelen < PUFFS_NAMELEN - 1 ? cn->namelen : PUFFS_NAMELEN - 1;
    memcpy(pkcn->pkcn_name, cn->name, n);
    pkcn->pkcn_name[n] = '\0';
    pkcn->pkcn_namelen = static_cast<uint32_t>(cn->namelen);
    puffs_credcvt(pkcr, cn->cred);
}

// ---- nodes

int puffs_getvnode1(struct mount* mp, puffs_cookie_t ck, int type, uint64_t vsize, uint64_t rdev, bool may_exist,
                    struct vnode** vpp) {
    struct puffs_mountinfo* pmp = MPTOPUFFSMP(mp);
    *vpp = nullptr;
    // Both end values are refused as well. A bad type or size came from the server, so it is
    // reported and the caller gets EPROTO.
    if (type <= VNON || type >= VBAD) {
        puffs_senderr(pmp, ERRKIND_MAKENODE, EINVAL, "bad node type", ck);
        return EPROTO;
    }
    if (vsize == static_cast<uint64_t>(-1)) {
        puffs_senderr(pmp, ERRKIND_MAKENODE, EINVAL, "VSIZENOTSET is not a valid size", ck);
        return EPROTO;
    }
    static puffs_cookie_t keys[256];
    puffs_cookie_t* k = &keys[ck % 256];
    *k = ck;
    struct vnode* vp = nullptr;
    const int error = vcache_get(mp, k, sizeof *k, &vp);
    if (error != 0) return error;
    // The node was set up earlier. If that isn't allowed, the reference from vcache_get must be
    // dropped; otherwise it is returned as it is, and the type, size and device given are ignored.
    if (vp->v_type != VNON) {
        if (!may_exist) {
            vrele(vp);
            return EEXIST;
        }
    } else {
        vp->v_type = static_cast<enum vtype>(type);
        if (type == VREG) uvm_vnp_setsize(vp, static_cast<int64_t>(vsize));
        if (type == VBLK || type == VCHR) {
            vp->v_op = puffs_specop_p;
            spec_node_init(vp, static_cast<dev_t>(rdev));
        }
        VPTOPP(vp)->pn_serversize = vsize;
    }
    *vpp = vp;
    return 0;
}

int puffs_getvnode(struct mount* mp, puffs_cookie_t ck, int type, uint64_t vsize, uint64_t rdev, struct vnode** vpp) {
    return puffs_getvnode1(mp, ck, type, vsize, rdev, true, vpp);
}

int puffs_newnode(struct mount* mp, struct vnode* dvp, struct vnode** vpp, puffs_cookie_t ck,
                  struct componentname* cnp, int type, uint64_t rdev) {
    struct puffs_mountinfo* pmp = MPTOPUFFSMP(mp);
    if (ck == 0) return EOPNOTSUPP;
    // A new node needs a new cookie, so may_exist is false. The root's cookie and one already
    // known both end as EEXIST, which is reported and turned into EPROTO.
    int error = ck == pmp->pmp_root_cookie ? EEXIST : puffs_getvnode1(mp, ck, type, 0, rdev, false, vpp);
    if (error == EEXIST) {
        puffs_senderr(pmp, ERRKIND_MAKENODE, EEXIST, "cookie exists", ck);
        return EPROTO;
    }
    if (error != 0) return error;
    if (PUFFS_USE_NAMECACHE(pmp)) cache_enter(dvp, *vpp, cnp->name, cnp->namelen, cnp->flags);
    // The new entry changes the directory, so it is the parent's times that are noted.
    puffs_updatenode(VPTOPP(dvp), PUFFS_UPDATECTIME | PUFFS_UPDATEMTIME, 0);
    return 0;
}

void puffs_referencenode(struct puffs_pnode* pn) { pn->pn_refcount++; }

// Counts down and no more: even at 0 the memory stays until puffs_vnop_reclaim frees it.
void puffs_releasenode(struct puffs_pnode* pn) {
    mutex_enter(&pn->pn_mtx);
    pn->pn_refcount--;
    mutex_exit(&pn->pn_mtx);
}

void puffs_updatenode(struct puffs_pnode* pn, int flags, uint64_t size) {
    if (flags == 0) return;
    struct timespec now;
    nanotime(&now);
    if (flags & PUFFS_UPDATEATIME) pn->pn_mc_atime = now, pn->pn_stat |= PN_MC_ATIME;
    if (flags & PUFFS_UPDATECTIME) pn->pn_mc_ctime = now, pn->pn_stat |= PN_MC_CTIME;
    if (flags & PUFFS_UPDATEMTIME) pn->pn_mc_mtime = now, pn->pn_stat |= PN_MC_MTIME;
    if (flags & PUFFS_UPDATESIZE) pn->pn_mc_size = size, pn->pn_stat |= PN_MC_SIZE;
}

static int ttl_ticks(const struct timespec* t) {
    // Parts of a tick are dropped. With hz at 100, 1.5 seconds give 100 + 50 = 150 ticks and 9 ms
    // give 0.
    return static_cast<int>(t->tv_sec) * hz + static_cast<int>(t->tv_nsec / (1000000000 / hz));
}

void update_va(struct vnode* vp, struct vattr* vap, const struct vattr* rvap, const struct timespec* va_ttl,
               const struct timespec* cn_ttl, int flags) {
    struct puffs_pnode* pn = VPTOPP(vp);
    struct puffs_mountinfo* pmp = MPTOPUFFSMP(vp->v_mount);
    if (cn_ttl != nullptr && (cn_ttl->tv_sec != 0 || cn_ttl->tv_nsec != 0)) {
        pn->pn_cn_timeout = hardclock_ticks + ttl_ticks(cn_ttl);
        // The grace time is moved forward here but never back, so a shorter lifetime can't cut an
        // earlier one.
        if (pn->pn_cn_timeout - pn->pn_cn_grace > 0) pn->pn_cn_grace = pn->pn_cn_timeout;
    }
    if (vap != nullptr) {
        *vap = *rvap;
        // A size noted by puffs_updatenode wins over the server's in what the caller gets, if the
        // mount uses metadata flushing.
        if (PUFFS_USE_METAFLUSH(pmp) && (pn->pn_stat & PN_MC_SIZE)) vap->va_size = pn->pn_mc_size;
    }
    // The vnode follows the server's size if the caller asks for it and no local size takes
    // precedence. VNOVAL means there is no size to apply.
    if ((!PUFFS_USE_METAFLUSH(pmp) || (pn->pn_stat & PN_MC_SIZE) == 0) && (flags & SETATTR_CHSIZE) &&
        rvap->va_size != static_cast<uint64_t>(VNOVAL)) {
        uvm_vnp_setsize(vp, static_cast<int64_t>(rvap->va_size));
        pn->pn_serversize = rvap->va_size;
    }
    if (va_ttl != nullptr && (va_ttl->tv_sec != 0 || va_ttl->tv_nsec != 0)) {
        // Allocated at first use and kept until puffs_vnop_reclaim. It holds the server's
        // attributes, without the local size that vap may have received.
        if (pn->pn_va_cache == nullptr)
            pn->pn_va_cache = static_cast<struct vattr*>(kmem_zalloc(sizeof(struct vattr), KM_SLEEPOK));
        *pn->pn_va_cache = *rvap;
        pn->pn_va_timeout = hardclock_ticks + ttl_ticks(va_ttl);
    }
}

void update_parent(struct vnode* vp, struct vnode* dvp) {
    struct puffs_pnode* pn = VPTOPP(vp);
    // A node holds a reference on one parent at a time. The caller must have its own on dvp, which
    // also keeps it alive here if old and new parent are the same.
    if (pn->pn_parent != nullptr) vrele(pn->pn_parent);
    vref(dvp);
    pn->pn_parent = dvp;
}

void callreclaim(struct puffs_mountinfo* pmp, puffs_cookie_t ck, int nlookup) {
    struct puffs_msgpark* park = nullptr;
    void* mem = nullptr;
    (void)puffs_msgmem_alloc(sizeof(struct puffs_vnmsg_reclaim), &park, &mem, 1);
    static_cast<struct puffs_vnmsg_reclaim*>(mem)->pvnr_nlookup = nlookup;
    puffs_msg_setinfo(park, PUFFSOP_VN, PUFFS_VN_RECLAIM, ck);
    puffs_msg_setfaf(park);
    puffs_msg_enqueue(pmp, park);
    puffs_msgmem_release(park);
}

// Entered with the node locked and has to unlock it. With a_recycle false the unused vnode may
// stay in the cache.
int puffs_vnop_inactive(void* v) {
    auto* ap = static_cast<struct vop_inactive_args*>(v);
    *ap->a_recycle = false;
    return VOP_UNLOCK(ap->a_vp);
}

int puffs_vnop_reclaim(void* v) {
    struct vnode* vp = static_cast<struct vop_reclaim_args*>(v)->a_vp;
    struct puffs_pnode* pn = VPTOPP(vp);
    cache_purge(vp);
    if (pn->pn_parent != nullptr) vrele(pn->pn_parent);
    // The key is the cookie inside pn, so the removal has to come before pn is freed.
    vcache_remove(vp->v_mount, &pn->pn_cookie, sizeof pn->pn_cookie);
    if (pn->pn_va_cache != nullptr) kmem_free(pn->pn_va_cache, sizeof(struct vattr));
    mutex_destroy(&pn->pn_mtx);
    mutex_destroy(&pn->pn_sizemtx);
    kmem_free(pn, sizeof *pn);
    vp->v_data = nullptr;
    return 0;
}

// ---- data layer: nothing of it is under test here

int (**puffs_specop_p)(void*);
int (**puffs_fifoop_p)(void*);
// Device and fifo vectors share this table. Locking goes to genfs, and an operation that isn't
// listed ends in vn_default_error.
static const struct vnodeopv_entry_desc fake_dev_entries[] = {
    {&vop_default_desc, vn_default_error}, {&vop_lock_desc, genfs_lock},         {&vop_unlock_desc, genfs_unlock},
    {&vop_islocked_desc, genfs_islocked},  {&vop_inactive_desc, puffs_vnop_inactive},
    {&vop_reclaim_desc, puffs_vnop_reclaim}, {&vop_access_desc, puffs_vnop_checkop},
    {&vop_getattr_desc, puffs_vnop_checkop}, {nullptr, nullptr},
};
const struct vnodeopv_desc puffs_specop_opv_desc = {&puffs_specop_p, fake_dev_entries};
const struct vnodeopv_desc puffs_fifoop_opv_desc = {&puffs_fifoop_p, fake_dev_entries};

static int unsupported(void*) { return EOPNOTSUPP; }
int puffs_vnop_read(void* v) { return unsupported(v); }
int puffs_vnop_write(void* v) { return unsupported(v); }
int puffs_vnop_strategy(void* v) { return unsupported(v); }
// Stands for the page-in's read requests.
int puffs_vnop_getpages(void* v) NO_THREAD_SAFETY_ANALYSIS {
    // Logs a bare header, so a test can count the reads and see their cookie. srv.answer isn't
    // asked and no page is filled.
    auto* ap = static_cast<struct vop_getpages_args*>(v);
    struct puffs_msghdr h{};
    h.pmh_class = PUFFSOP_VN;
    h.pmh_type = PUFFS_VN_READ;
    h.pmh_cookie = VPTOPNC(ap->a_vp);
    puffs_fake::logmsg(&h, sizeof h, false);
    // With PGO_LOCKED the caller keeps the interlock; otherwise it is entered held and given up
    // here.
    if ((ap->a_flags & PGO_LOCKED) == 0) mutex_exit(ap->a_vp->v_interlock);
    return 0;
}
int puffs_vnop_fsync(void* v) { return unsupported(v); }
int puffs_vnop_mmap(void* v) { return unsupported(v); }
int puffs_vnop_poll(void* v) { return unsupported(v); }
int puffs_vnop_advlock(void* v) { return unsupported(v); }
int puffs_vnop_fallocate(void* v) { return unsupported(v); }
int puffs_vnop_fdiscard(void* v) { return unsupported(v); }
int puffs_vnop_bmap(void* v) { return unsupported(v); }
int puffs_vnop_getextattr(void* v) { return unsupported(v); }
int puffs_vnop_setextattr(void* v) { return unsupported(v); }
int puffs_vnop_listextattr(void* v) { return unsupported(v); }
int puffs_vnop_deleteextattr(void* v) { return unsupported(v); }
void zerofill_lastpage(struct vnode*, int64_t) { srv.zerofills++; }

}  // extern "C"
