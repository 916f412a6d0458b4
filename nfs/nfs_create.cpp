// The calls that make a new name in a directory: CREATE (exclusive, then
// guarded, then unchecked when the server cannot do better), MKNOD, MKDIR
// and SYMLINK.  Each hands the new vnode back referenced and unlocked,
// taking its handle and attributes from the reply when the server sends
// them and looking the name up otherwise.

#include "nfs/nfs_callsubs.h"
#include "nfs/nfs_vnops.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "nfs/xdr_subs.h"
#include "lib/libkern/libkern.h"
#include "sys/cprng.h"
#include "sys/lwp.h"
#include "sys/namei.h"
#include "sys/time.h"
#include "sys/vnode_if.h"

namespace {

// One creating call in progress.
struct make_op {
    struct vnode* dvp;
    struct componentname* cnp;
    struct vnode* newvp;  // locked and referenced once obtained
    int wccflag;          // the directory's weak-cache-consistency result
};

// The start of a creating call: the directory's handle and the new name.
// ENAMETOOLONG before anything is built.
int begin(struct make_op* op, int procid, int extra, struct nfsm_build* bc, struct mbuf** mreqp) {
    const uint32_t len = static_cast<uint32_t>(op->cnp->namelen);
    if (len > NFS_MAXNAMLEN) return ENAMETOOLONG;
    const bool v3 = nfs_isv3(op->dvp);
    *mreqp = nfsm_reqhead(VTONFS(op->dvp), procid, NFSX_FH(v3) + NFSX_UNSIGNED + nfsm_rndup(len) + extra, bc);
    nfsm_fhtom(bc, op->dvp, v3);
    const int error = nfsm_strtom(bc, op->cnp->name, len, NFS_MAXNAMLEN);
    if (error != 0) m_freem(*mreqp);
    return error;
}

// The new object of a successful reply: its optional handle (the node is
// fetched locked) and attributes.
int take_object(struct make_op* op, struct nfsm_parse* pc, bool v3) {
    uint32_t* tl = nullptr;
    bool gotfh = true;
    if (v3) {
        int error = nfsm_dissect(pc, NFSX_UNSIGNED, &tl);
        if (error != 0) return error;
        gotfh = *tl != nfs_false;
    }
    if (gotfh) {
        uint8_t* fhp = nullptr;
        int fhsize = 0;
        int error = nfsm_getfh(pc, v3, &fhp, &fhsize);
        if (error != 0) return error;
        struct nfs_node* np = nullptr;
        error = nfs_nget1(op->dvp->v_mount, fhp, fhsize, &np, 0);
        if (error != 0) return error;
        op->newvp = NFSTOV(np);
    }
    if (!v3) return nfsm_loadattrcache(&op->newvp, &pc->md, &pc->dpos, nullptr, 0);
    int error = nfsm_dissect(pc, NFSX_UNSIGNED, &tl);
    if (error != 0 || *tl == nfs_false) return error;
    if (gotfh) return nfsm_loadattrcache(&op->newvp, &pc->md, &pc->dpos, nullptr, 0);
    return nfsm_adv(pc, NFSX_V3FATTR);
}

// Sends a creating call and reads what every member's reply holds: the
// object (when the call succeeded and withobj is set) and, on version 3,
// the directory's weak-cache-consistency data.
int make_call(struct make_op* op, struct mbuf* mreq, int procid, bool withobj, int* rexmitp) {
    const bool v3 = nfs_isv3(op->dvp);
    struct nfsm_call c;
    int error = nfsm_request(VTONFS(op->dvp), mreq, procid, curlwp, op->cnp->cred, &c);
    if (rexmitp != nullptr) *rexmitp = c.rexmit;
    if (c.mrep == nullptr) return error;
    int perr = 0;
    if (error == 0 && withobj) perr = take_object(op, &c.pc, v3);
    if (perr == 0 && v3) perr = nfsm_wcc_data(&op->dvp, &c.pc, &op->wccflag, 0, error == 0);
    m_freem(c.mrep);
    return perr != 0 ? perr : error;
}

// The object of a call that succeeded without a handle.
int look_it_up(struct make_op* op) {
    struct nfs_node* np = nullptr;
    const int error =
        nfs_lookitup(op->dvp, op->cnp->name, static_cast<int>(op->cnp->namelen), op->cnp->cred, curlwp, &np);
    if (error == 0) op->newvp = NFSTOV(np);
    return error;
}

// A vnode from nfs_lookitup or nfs_nget1: locked, except the directory itself.
void drop(struct make_op* op) {
    if (op->newvp == nullptr) return;
    if (op->newvp == op->dvp) vrele(op->newvp);
    else vput(op->newvp);
    op->newvp = nullptr;
}

// The end every member shares: the directory's caches, and the new vnode
// stored unlocked on success or let go on failure.
int finish(struct make_op* op, int error, struct vnode** vpp) {
    struct nfs_node* dnp = VTONFS(op->dvp);
    dnp->n_flag |= NN_MODIFIED;
    if (!op->wccflag) dnp->n_attrstamp = 0;
    if (error != 0) {
        drop(op);
        return error;
    }
    *vpp = op->newvp;
    if (op->newvp != op->dvp) (void)VOP_UNLOCK(op->newvp);
    return 0;
}

void purge_name(struct vnode* dvp, const struct componentname* cnp) {
    cache_purge1(dvp, cnp->name, cnp->namelen, 0);
}

// ---- CREATE

int create_attempt(struct make_op* op, int fmode, const struct vattr* vap) {
    const bool v3 = nfs_isv3(op->dvp);
    struct nfsm_build bc;
    struct mbuf* mreq = nullptr;
    int error = begin(op, NFSPROC_CREATE, NFSX_UNSIGNED + NFSX_SATTR(v3), &bc, &mreq);
    if (error != 0) return error;
    if (v3) {
        *nfsm_build(&bc, NFSX_UNSIGNED) = txdr_unsigned(static_cast<uint32_t>(fmode));
        if (fmode == NFSV3CREATE_EXCLUSIVE) {
            uint32_t* tl = nfsm_build(&bc, NFSX_V3CREATEVERF);
            tl[0] = cprng_fast32();
            tl[1] = cprng_fast32();
        } else {
            nfsm_v3attrbuild(&bc, vap, false);
        }
    } else {
        nfsm_v2sattr_create(&bc, vap, VREG, 0);
    }
    return make_call(op, mreq, NFSPROC_CREATE, true, nullptr);
}

// An exclusive create carries a verifier where the times would be: they
// are set afterwards, to now when the caller gave none.
int set_exclusive_times(struct vnode* vp, struct vattr* vap, kauth_cred_t cred) {
    struct timespec now;
    getnanotime(&now);
    if (vap->va_atime.tv_sec == VNOVAL) {
        vap->va_atime.tv_sec = now.tv_sec;
        vap->va_atime.tv_nsec = static_cast<int32_t>(now.tv_nsec);
    }
    if (vap->va_mtime.tv_sec == VNOVAL) {
        vap->va_mtime.tv_sec = now.tv_sec;
        vap->va_mtime.tv_nsec = static_cast<int32_t>(now.tv_nsec);
    }
    return nfs_setattrrpc(vp, vap, cred, curlwp);
}

// ---- MKNOD

int mknod_args(struct make_op* op, const struct vattr* vap, uint32_t rdev, struct nfsm_build* bc,
               struct mbuf** mreqp) {
    const bool v3 = nfs_isv3(op->dvp);
    int error = begin(op, NFSPROC_MKNOD, 3 * NFSX_UNSIGNED + NFSX_SATTR(v3), bc, mreqp);
    if (error != 0) return error;
    if (!v3) {
        nfsm_v2sattr_create(bc, vap, vap->va_type, rdev);
        return 0;
    }
    *nfsm_build(bc, NFSX_UNSIGNED) = txdr_unsigned(vtonfsv3_type(vap->va_type));
    nfsm_v3attrbuild(bc, vap, false);
    if (vap->va_type == VCHR || vap->va_type == VBLK) {
        uint32_t* tl = nfsm_build(bc, 2 * NFSX_UNSIGNED);
        tl[0] = txdr_unsigned((rdev >> 8) & 0xfff);
        tl[1] = txdr_unsigned((rdev & 0xff) | ((rdev & 0xfff00000u) >> 12));
    }
    return 0;
}

}  // namespace

int nfs_mknodrpc(struct vnode* dvp, struct vnode** vpp, struct componentname* cnp, struct vattr* vap) {
    *vpp = nullptr;
    uint32_t rdev;
    switch (vap->va_type) {
    case VCHR:
    case VBLK:
        rdev = static_cast<uint32_t>(vap->va_rdev);
        break;
    case VFIFO:
    case VSOCK:
        rdev = 0xffffffffu;
        break;
    default:
        (void)VOP_ABORTOP(dvp, cnp);
        return EOPNOTSUPP;
    }
    struct make_op op = {dvp, cnp, nullptr, NFSV3_WCCRATTR};
    struct nfsm_build bc;
    struct mbuf* mreq = nullptr;
    int error = mknod_args(&op, vap, rdev, &bc, &mreq);
    if (error == 0) error = make_call(&op, mreq, NFSPROC_MKNOD, true, nullptr);
    if (error == 0 && op.newvp == nullptr) error = look_it_up(&op);
    if (error == 0) nfs_cache_enter(dvp, op.newvp, cnp);
    return finish(&op, error, vpp);
}

int nfs_mknod(void* v) {
    auto* ap = static_cast<struct vop_mknod_args*>(v);
    const int error = nfs_mknodrpc(ap->a_dvp, ap->a_vpp, ap->a_cnp, ap->a_vap);
    nfs_vnote(ap->a_dvp, NFS_NOTE_WRITE);
    if (error == 0 || error == EEXIST) purge_name(ap->a_dvp, ap->a_cnp);
    return error;
}

int nfs_create(void* v) {
    auto* ap = static_cast<struct vop_create_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct componentname* cnp = ap->a_cnp;
    struct vattr* vap = ap->a_vap;
    if (vap->va_type == VSOCK) return nfs_mknodrpc(dvp, ap->a_vpp, cnp, vap);
    *ap->a_vpp = nullptr;
    int fmode = (vap->va_vaflags & VA_EXCLUSIVE) ? NFSV3CREATE_EXCLUSIVE : NFSV3CREATE_UNCHECKED;
    struct make_op op = {dvp, cnp, nullptr, NFSV3_WCCRATTR};
    int error;
    for (;;) {
        error = create_attempt(&op, fmode, vap);
        // A server that cannot do this mode may still do a weaker one.
        if (error != ENOTSUP || !nfs_isv3(dvp) || fmode == NFSV3CREATE_UNCHECKED) break;
        fmode = fmode == NFSV3CREATE_EXCLUSIVE ? NFSV3CREATE_GUARDED : NFSV3CREATE_UNCHECKED;
    }
    if (error == 0 && op.newvp == nullptr) error = look_it_up(&op);
    if (error == 0 && fmode == NFSV3CREATE_EXCLUSIVE) error = set_exclusive_times(op.newvp, vap, cnp->cred);
    if (error == 0) {
        if (cnp->flags & NL_MAKE_ENTRY) nfs_cache_enter(dvp, op.newvp, cnp);
        else purge_name(dvp, cnp);
    } else if (error == EEXIST) {
        purge_name(dvp, cnp);
    }
    error = finish(&op, error, ap->a_vpp);
    nfs_vnote(dvp, NFS_NOTE_WRITE);
    return error;
}

int nfs_mkdir(void* v) {
    auto* ap = static_cast<struct vop_mkdir_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct componentname* cnp = ap->a_cnp;
    struct vattr* vap = ap->a_vap;
    *ap->a_vpp = nullptr;
    const bool v3 = nfs_isv3(dvp);
    struct make_op op = {dvp, cnp, nullptr, NFSV3_WCCRATTR};
    struct nfsm_build bc;
    struct mbuf* mreq = nullptr;
    int rexmit = 0;
    int error = begin(&op, NFSPROC_MKDIR, NFSX_SATTR(v3), &bc, &mreq);
    if (error == 0) {
        if (v3) nfsm_v3attrbuild(&bc, vap, false);
        else nfsm_v2sattr_create(&bc, vap, VDIR, 0xffffffffu);
        error = make_call(&op, mreq, NFSPROC_MKDIR, true, &rexmit);
    }
    // A lost reply to a MKDIR that did its work comes back EEXIST: what
    // stands under the name now decides.
    if ((error == EEXIST && rexmit) || (error == 0 && op.newvp == nullptr)) {
        drop(&op);
        error = look_it_up(&op);
        if (error != 0 || op.newvp->v_type != VDIR || op.newvp == dvp) {
            drop(&op);
            error = EEXIST;
        }
    }
    if (error == 0) nfs_cache_enter(dvp, op.newvp, cnp);
    error = finish(&op, error, ap->a_vpp);
    if (error == 0) nfs_vnote(dvp, NFS_NOTE_WRITE | NFS_NOTE_LINK);
    return error;
}

int nfs_symlink(void* v) {
    auto* ap = static_cast<struct vop_symlink_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct componentname* cnp = ap->a_cnp;
    struct vattr* vap = ap->a_vap;
    *ap->a_vpp = nullptr;
    const bool v3 = nfs_isv3(dvp);
    struct make_op op = {dvp, cnp, nullptr, NFSV3_WCCRATTR};
    const size_t slen = strlen(ap->a_target);
    int rexmit = 0;
    int error = slen > NFS_MAXPATHLEN ? ENAMETOOLONG : 0;
    struct nfsm_build bc;
    struct mbuf* mreq = nullptr;
    if (error == 0)
        error = begin(&op, NFSPROC_SYMLINK, NFSX_UNSIGNED + nfsm_rndup(static_cast<uint32_t>(slen)) + NFSX_SATTR(v3),
                      &bc, &mreq);
    if (error == 0) {
        if (v3) nfsm_v3attrbuild(&bc, vap, false);
        error = nfsm_strtom(&bc, ap->a_target, static_cast<uint32_t>(slen), NFS_MAXPATHLEN);
        if (error != 0) m_freem(mreq);
    }
    if (error == 0) {
        if (!v3) nfsm_v2sattr_create(&bc, vap, VLNK, 0xffffffffu);
        error = make_call(&op, mreq, NFSPROC_SYMLINK, v3, &rexmit);
        // The first reply lost: the link the server made answers EEXIST.
        if (error == EEXIST && rexmit) error = 0;
    }
    if (error == 0 || error == EEXIST) purge_name(dvp, cnp);
    if (error == 0 && op.newvp == nullptr) error = look_it_up(&op);
    error = finish(&op, error, ap->a_vpp);
    nfs_vnote(dvp, NFS_NOTE_WRITE);
    return error;
}
