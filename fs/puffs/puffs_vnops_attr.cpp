// puffs vnode operations for attributes, open and close: access, getattr
// with its attribute cache, setattr and the common dosetattr that carries
// the node's cached times and size to the server, flushvncache, open with
// the server's direct-I/O answer, close without a reply, pathconf, seek
// and print.
//
// getattr, setattr and the size-changing data operations are serialised
// by the node's size lock; dosetattr and flushvncache leave taking it to
// their callers.

#include <machine/param.h>

#include "fs/puffs/puffs_sys.h"
#include "fs/puffs/puffs_vnops_local.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_pager.h"
#include "vfs/miscfs/fifofs/fifo.h"
#include "vfs/miscfs/genfs/genfs.h"

namespace {

using namespace puffs_vn;


inline bool writes_data(enum vtype t) { return t == VREG || t == VDIR || t == VLNK; }

// The server's access answer when it has none of its own: the ordinary
// permission rules on the attributes it reports, with privilege decided
// by the vnode scope as for any file.
int access_by_mode(struct vnode* vp, int mode, kauth_cred_t cred) {
    struct vattr va;
    const int error = VOP_GETATTR(vp, &va, cred);
    if (error != 0) return error;
    kauth_action_t action = kauth_mode_to_action(static_cast<uint32_t>(mode));
    if (vp->v_type == VDIR || (va.va_mode & 0111)) action |= KAUTH_VNODE_IS_EXEC;
    return kauth_authorize_vnode(cred, action, vp, nullptr,
                                 genfs_can_access(vp->v_type, va.va_mode, va.va_uid, va.va_gid,
                                                  static_cast<mode_t>(mode), cred));
}

}  // namespace

// ---- access

extern "C" int puffs_vnop_access(void* v) {
    auto* ap = static_cast<struct vop_access_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct puffs_mountinfo* pmp = pmp_of(vp);
    if ((ap->a_mode & VWRITE) && writes_data(vp->v_type)) {
        if (rdonly(vp) || !EXISTSOP(pmp, WRITE)) return EROFS;
    }
    if (!EXISTSOP(pmp, ACCESS)) return access_by_mode(vp, ap->a_mode, ap->a_cred);

    msgbuf<struct puffs_vnmsg_access> m;
    puffs_credcvt(&m->pvnr_cred, ap->a_cred);
    m->pvnr_mode = ap->a_mode;
    return call(vp, m, PUFFS_VN_ACCESS, "puffs_vnop_access");
}

// ---- getattr and setattr

extern "C" int puffs_vnop_getattr(void* v) {
    auto* ap = static_cast<struct vop_getattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct puffs_mountinfo* pmp = pmp_of(vp);
    struct puffs_pnode* pn = VPTOPP(vp);
    const bool ttl = PUFFS_USE_FS_TTL(pmp) != 0;

    mutex_enter(&pn->pn_mtx);
    puffs_referencenode(pn);
    mutex_exit(&pn->pn_mtx);
    mutex_enter(&pn->pn_sizemtx);
    int error = 0;
    if (ttl && pn->pn_va_cache != nullptr && !tick_passed(pn->pn_va_timeout)) {
        update_va(vp, ap->a_vap, pn->pn_va_cache, nullptr, nullptr, 0);
    } else {
        msgbuf<struct puffs_vnmsg_getattr> m;
        puffs_credcvt(&m->pvnr_cred, ap->a_cred);
        vattr_null(&m->pvnr_va);
        error = call(vp, m, PUFFS_VN_GETATTR, "puffs_vnop_getattr");
        if (error == 0) update_va(vp, ap->a_vap, &m->pvnr_va, ttl ? &m->pvnr_va_ttl : nullptr, nullptr, SETATTR_CHSIZE);
    }
    mutex_exit(&pn->pn_sizemtx);
    puffs_releasenode(pn);
    return error;
}

extern "C" int puffs_vnop_setattr(void* v) {
    auto* ap = static_cast<struct vop_setattr_args*>(v);
    struct puffs_pnode* pn = VPTOPP(ap->a_vp);
    mutex_enter(&pn->pn_sizemtx);
    const int error = dosetattr(ap->a_vp, ap->a_vap, ap->a_cred, SETATTR_CHSIZE);
    mutex_exit(&pn->pn_sizemtx);
    return error;
}

namespace {

constexpr uint32_t kNoVal32 = static_cast<uint32_t>(VNOVAL);
constexpr uint64_t kNoVal64 = static_cast<uint64_t>(static_cast<int64_t>(VNOVAL));

bool sets_ro_forbidden(const struct vattr* vap, enum vtype type) {
    return vap->va_uid != kNoVal32 || vap->va_gid != kNoVal32 || vap->va_mode != kNoVal32 ||
           vap->va_atime.tv_sec != VNOVAL || vap->va_mtime.tv_sec != VNOVAL ||
           (type == VREG && vap->va_size != kNoVal64);
}

void cached_time(struct vattr_timespec* out, const struct timespec& t) {
    if (out->tv_sec != VNOVAL) return;
    out->tv_sec = t.tv_sec;
    out->tv_nsec = static_cast<int32_t>(t.tv_nsec);
}

// The node's cached times and size travel in the request where it sets
// none of its own; from then on the server has them.
void take_cached(struct puffs_pnode* pn, struct vattr* req) {
    if (pn->pn_stat & PN_MC_ATIME) cached_time(&req->va_atime, pn->pn_mc_atime);
    if (pn->pn_stat & PN_MC_CTIME) cached_time(&req->va_ctime, pn->pn_mc_ctime);
    if (pn->pn_stat & PN_MC_MTIME) cached_time(&req->va_mtime, pn->pn_mc_mtime);
    if ((pn->pn_stat & PN_MC_SIZE) && req->va_size == kNoVal64) req->va_size = pn->pn_mc_size;
    pn->pn_stat &= ~(PN_MC_ATIME | PN_MC_CTIME | PN_MC_MTIME | PN_MC_SIZE);
}

// The size a setattr set: page tail, vnode and server size follow it.
void apply_size(struct vnode* vp, uint64_t newsize, int64_t oldsize, int flags) {
    struct puffs_pnode* pn = VPTOPP(vp);
    if (flags & SETATTR_CHSIZE) {
        if (PUFFS_USE_PAGECACHE(pmp_of(vp)) && static_cast<int64_t>(newsize) < oldsize)
            zerofill_lastpage(vp, static_cast<int64_t>(newsize));
        pn->pn_serversize = newsize;
        uvm_vnp_setsize(vp, static_cast<int64_t>(newsize));
    } else {
        pn->pn_serversize = newsize;
    }
}

}  // namespace

// flags: SETATTR_CHSIZE the vnode's size may change; SETATTR_ASYNC do not
// wait (the result is then 0).  Called with the size lock held.
extern "C" int dosetattr(struct vnode* vp, struct vattr* vap, kauth_cred_t cred, int flags) {
    struct puffs_mountinfo* pmp = pmp_of(vp);
    struct puffs_pnode* pn = VPTOPP(vp);
    const int64_t oldsize = vp->v_size;
    if (rdonly(vp) && sets_ro_forbidden(vap, vp->v_type)) return EROFS;

    msgbuf<struct puffs_vnmsg_setattr> m;
    puffs_credcvt(&m->pvnr_cred, cred);
    m->pvnr_va = *vap;
    if (PUFFS_USE_METAFLUSH(pmp)) take_cached(pn, &m->pvnr_va);
    // Stale from now on: expired at once, whatever the tick counter reads.
    if (PUFFS_USE_FS_TTL(pmp)) pn->pn_va_timeout = static_cast<int>(static_cast<unsigned>(ticks_now()) - 1);
    const uint64_t newsize = m->pvnr_va.va_size;

    int error = 0;
    if (flags & SETATTR_ASYNC) {
        puffs_msg_setinfo(m.park, PUFFSOP_VN, PUFFS_VN_SETATTR, pn->pn_cookie);
        puffs_msg_setfaf(m.park);
        puffs_msg_enqueue(pmp, m.park);
    } else {
        error = call(vp, m, PUFFS_VN_SETATTR, "dosetattr");
        // Merged without its time limit: the next getattr asks the server,
        // whatever limit the setattr answer carried.
        if (error == 0 && PUFFS_USE_FS_TTL(pmp)) update_va(vp, nullptr, &m->pvnr_va, nullptr, nullptr, 0);
        if (error != 0) return error;
    }
    if (newsize != kNoVal64) apply_size(vp, newsize, oldsize, flags);
    return 0;
}

// Brings the node's cached times and size, then its dirty pages in
// [offlo, offhi) (offhi 0: to the end), to the server.  The setattr goes
// under the file-system credential (PUFFS_FSCRED).
extern "C" int flushvncache(struct vnode* vp, int64_t offlo, int64_t offhi, bool wait) {
    struct puffs_pnode* pn = VPTOPP(vp);
    constexpr int kCached = PN_MC_ATIME | PN_MC_CTIME | PN_MC_MTIME | PN_MC_SIZE;
    if ((pn->pn_stat & kCached) && (pn->pn_stat & PN_RECYCLE) == 0) {
        struct vattr va;
        vattr_null(&va);
        const int error = dosetattr(vp, &va, PUFFS_FSCRED, SETATTR_CHSIZE | (wait ? 0 : SETATTR_ASYNC));
        if (error != 0) return error;
    }
    const int64_t lo = offlo & ~static_cast<int64_t>(PAGE_MASK);
    const int64_t hi = offhi == 0 ? 0 : (offhi + PAGE_MASK) & ~static_cast<int64_t>(PAGE_MASK);
    mutex_enter(vp->v_interlock);
    return VOP_PUTPAGES(vp, static_cast<uint64_t>(lo), static_cast<uint64_t>(hi),
                        PGO_CLEANIT | (wait ? PGO_SYNCIO : 0));
}

// ---- open and close

extern "C" int puffs_vnop_open(void* v) {
    auto* ap = static_cast<struct vop_open_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct puffs_mountinfo* pmp = pmp_of(vp);
    struct puffs_pnode* pn = VPTOPP(vp);
    const int mode = ap->a_mode;
    if (vp->v_type == VREG && (mode & FWRITE) && !EXISTSOP(pmp, WRITE)) return EROFS;
    if (!EXISTSOP(pmp, OPEN)) return 0;

    msgbuf<struct puffs_vnmsg_open> m;
    puffs_credcvt(&m->pvnr_cred, ap->a_cred);
    m->pvnr_mode = mode;
    const int error = call(vp, m, PUFFS_VN_OPEN, "puffs_vnop_open");
    // Taken even from an answer whose result was refused: the server has
    // stopped serving this node through the page cache either way.
    if (m->pvnr_oflags & PUFFS_OPEN_IO_DIRECT) {
        mutex_enter(&pn->pn_sizemtx);
        (void)flushvncache(vp, 0, 0, true);
        mutex_exit(&pn->pn_sizemtx);
        if (mode & FREAD) pn->pn_stat |= PN_DIRECTREAD;
        if (mode & FWRITE) pn->pn_stat |= PN_DIRECTWRITE;
    }
    return error;
}

extern "C" int puffs_vnop_close(void* v) {
    auto* ap = static_cast<struct vop_close_args*>(v);
    struct vnode* vp = ap->a_vp;
    msgbuf<struct puffs_vnmsg_close> m;
    puffs_credcvt(&m->pvnr_cred, ap->a_cred);
    m->pvnr_fflag = ap->a_fflag;
    puffs_msg_setinfo(m.park, PUFFSOP_VN, PUFFS_VN_CLOSE, VPTOPNC(vp));
    puffs_msg_setfaf(m.park);
    puffs_msg_enqueue(pmp_of(vp), m.park);
    return 0;
}

// ---- pathconf, seek, print

extern "C" int puffs_vnop_pathconf(void* v) {
    auto* ap = static_cast<struct vop_pathconf_args*>(v);
    msgbuf<struct puffs_vnmsg_pathconf> m;
    m->pvnr_name = ap->a_name;
    const int error = call(ap->a_vp, m, PUFFS_VN_PATHCONF, "puffs_vnop_pathconf");
    if (error == 0) *ap->a_retval = m->pvnr_retval;
    return error;
}

extern "C" int puffs_vnop_seek(void* v) {
    auto* ap = static_cast<struct vop_seek_args*>(v);
    msgbuf<struct puffs_vnmsg_seek> m;
    puffs_credcvt(&m->pvnr_cred, ap->a_cred);
    m->pvnr_oldoff = ap->a_oldoff;
    m->pvnr_newoff = ap->a_newoff;
    return call(ap->a_vp, m, PUFFS_VN_SEEK, "puffs_vnop_seek");
}

extern "C" int puffs_vnop_print(void* v) {
    auto* ap = static_cast<struct vop_print_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct puffs_mountinfo* pmp = pmp_of(vp);
    struct puffs_pnode* pn = VPTOPP(vp);
    printf("tag VT_PUFFS, vnode %p, puffs node: %p,\n\tuserspace cookie: %p", static_cast<void*>(vp),
           static_cast<void*>(pn), reinterpret_cast<void*>(static_cast<uintptr_t>(pn->pn_cookie)));
    if (vp->v_type == VFIFO) (void)fifo_print(v);
    printf("\n");
    if (EXISTSOP(pmp, PRINT)) {
        msgbuf<struct puffs_vnmsg_print> m;
        puffs_msg_setinfo(m.park, PUFFSOP_VN, PUFFS_VN_PRINT, pn->pn_cookie);
        puffs_msg_enqueue(pmp, m.park);
        (void)puffs_msg_wait2(pmp, m.park, pn, nullptr);
    }
    return 0;
}
