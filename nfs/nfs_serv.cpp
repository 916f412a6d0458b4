// The NFS server's procedure table, the frame its handlers share (the
// handle argument, the mapping to a vnode, the reply header), the settable
// attributes of both versions, and the handlers of the procedures that
// only read or set attributes: NULL, GETATTR, SETATTR, ACCESS, FSSTAT,
// FSINFO, PATHCONF and READLINK.
//
// A handler owns the request chain from entry: it frees it once its
// arguments are decoded, answers through nfs_rephead and returns 0; an
// argument list that ends early is dropped unanswered (the error is
// returned).  The one vnode a handler holds, locked, is released before
// the reply is built.
#include "nfs/nfs_serv.h"

#include "lib/libkern/libkern.h"
#include "nfs/nfs.h"
#include "nfs/nfs_export.h"
#include "nfs/nfsm_subs.h"
#include "nfs/nfsrv_socket.h"
#include "nfs/xdr_subs.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

// By generic procedure; the count is checked so that no slot is left
// empty.
const nfsrv_proc_t nfsrv3_procs[] = {
    nfsrv_null,    nfsrv_getattr, nfsrv_setattr, nfsrv_lookup,      nfsrv3_access, nfsrv_readlink,
    nfsrv_read,    nfsrv_write,   nfsrv_create,  nfsrv_mkdir,       nfsrv_symlink, nfsrv_mknod,
    nfsrv_remove,  nfsrv_rmdir,   nfsrv_rename,  nfsrv_link,        nfsrv_readdir, nfsrv_readdirplus,
    nfsrv_statfs,  nfsrv_fsinfo,  nfsrv_pathconf, nfsrv_commit,     nfsrv_noop,
};
static_assert(sizeof nfsrv3_procs / sizeof nfsrv3_procs[0] == NFS_NPROCS, "a handler per generic procedure");

namespace {

// The names VOP_PATHCONF answers for PATHCONF.
constexpr int kPcLinkMax = 1;
constexpr int kPcNameMax = 4;
constexpr int kPcChownRestricted = 7;
constexpr int kPcNoTrunc = 8;

constexpr uint32_t kAllOnes = 0xffffffffu;

}  // namespace

// ---- The frame.

int nfsrv_maxdata(const struct nfsrv_socket* slp) {
    return slp->ns_so->so_type == SOCK_DGRAM ? NFS_MAXDGRAMDATA : NFS_SRVMAXDATA;
}

void nfsrv_frame_begin(struct nfsrv_frame* f, struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l,
                       struct mbuf** mrq) {
    f->nd = nd;
    f->slp = slp;
    f->l = l;
    f->mrq = mrq;
    f->pc = {nd->nd_md, nd->nd_dpos};
    f->bc = {nullptr, nullptr};
    f->v3 = (nd->nd_flag & ND_NFSV3) != 0;
}

int nfsrv_frame_fh(struct nfsrv_frame* f, struct nfsrv_fh* fhp) {
    uint32_t size = NFSX_V2FH;
    uint32_t* tl;
    if (f->v3) {
        int error = nfsm_dissect(&f->pc, NFSX_UNSIGNED, &tl);
        if (error) return error;
        size = fxdr_unsigned(*tl);
        if (size != 0 && (size < FHANDLE_SIZE_MIN || size > NFSX_V3FHMAX)) return NFSRV_BADFH;
    }
    fhp->nsfh_size = size;
    if (size == 0) return 0;
    // A length that is not a multiple of four is taken as given; its
    // padding is skipped with it.
    int error = nfsm_dissect(&f->pc, static_cast<int>(nfsm_rndup(size)), &tl);
    if (error) return error;
    libkern::memcpy(fhp->nsfh_data, tl, size);
    return 0;
}

int nfsrv_frame_vp(struct nfsrv_frame* f, struct nfsrv_fh* fhp, struct vnode** vpp, int* rdonlyp) {
    struct nfsrv_request* nd = f->nd;
    return nfsrv_fhtovp(fhp, 1, vpp, nd->nd_cr, f->slp, nd->nd_nam, rdonlyp, nd->nd_flag & ND_KERBAUTH, 0);
}

void nfsrv_frame_reply(struct nfsrv_frame* f, int siz, int status) {
    struct nfsrv_request* nd = f->nd;
    nd->nd_repstat = status;
    (void)nfs_rephead(siz, nd, f->slp, status, 0, nullptr, f->mrq, &f->bc.mb, &f->bc.bpos);
    m_freem(nd->nd_mrep);
    nd->nd_mrep = nullptr;
    nd->nd_md = nullptr;
    nd->nd_dpos = nullptr;
}

// A refusal at the RPC level (an authentication error from the export
// check, garbage arguments) is a message of its own: no NFS status and
// no procedure body may follow it.
bool nfsrv_frame_hasbody(const struct nfsrv_frame* f) {
    int status = f->nd->nd_repstat;
    return !(status & NFSRV_AUTHERR) && status != EBADRPC;
}

int nfsrv_frame_fail(struct nfsrv_frame* f, int error) {
    if (error == NFSRV_BADFH) {
        nfsrv_frame_reply(f, 0, EBADRPC);
        return 0;
    }
    struct nfsrv_request* nd = f->nd;
    m_freem(nd->nd_mrep);
    nd->nd_mrep = nullptr;
    nd->nd_md = nullptr;
    nd->nd_dpos = nullptr;
    return error;
}

// ---- Settable attributes.

namespace {

// A sattr3 time: 1 is the server's clock (and "now" for the file system),
// 2 a client time, anything else no change.  *howp is the discriminant.
int sattr3_time(struct nfsm_parse* pc, struct vattr_timespec* t, struct vattr* vap, uint32_t* howp) {
    uint32_t* tl;
    int error = nfsm_dissect(pc, NFSX_UNSIGNED, &tl);
    if (error) return error;
    *howp = fxdr_unsigned(*tl);
    switch (*howp) {
    case NFSV3SATTRTIME_TOSERVER: {
        struct timespec now;
        getnanotime(&now);
        t->tv_sec = now.tv_sec;
        t->tv_nsec = static_cast<int32_t>(now.tv_nsec);
        vap->va_vaflags |= VA_UTIMES_NULL;
        return 0;
    }
    case NFSV3SATTRTIME_TOCLIENT:
        error = nfsm_dissect(pc, 2 * NFSX_UNSIGNED, &tl);
        if (error) return error;
        fxdr_nfsv3time(tl, t);
        return 0;
    default: return 0;
    }
}

// A boolean; when TRUE, *tlp is the n words behind it.
int sattr3_opt(struct nfsm_parse* pc, int n, uint32_t** tlp) {
    uint32_t* tl;
    int error = nfsm_dissect(pc, NFSX_UNSIGNED, &tl);
    if (error) return error;
    *tlp = nullptr;
    if (*tl == nfs_false) return 0;
    return nfsm_dissect(pc, n * NFSX_UNSIGNED, tlp);
}

}  // namespace

int nfsm_srvsattr(struct nfsm_parse* pc, struct vattr* vap) {
    uint32_t* tl;
    int error = sattr3_opt(pc, 1, &tl);
    if (error) return error;
    if (tl != nullptr) vap->va_mode = fxdr_unsigned(*tl) & 07777;
    if ((error = sattr3_opt(pc, 1, &tl)) != 0) return error;
    if (tl != nullptr) vap->va_uid = fxdr_unsigned(*tl);
    if ((error = sattr3_opt(pc, 1, &tl)) != 0) return error;
    if (tl != nullptr) vap->va_gid = fxdr_unsigned(*tl);
    if ((error = sattr3_opt(pc, 2, &tl)) != 0) return error;
    if (tl != nullptr) vap->va_size = fxdr_hyper(tl);
    uint32_t how;
    if ((error = sattr3_time(pc, &vap->va_atime, vap, &how)) != 0) return error;
    if ((error = sattr3_time(pc, &vap->va_mtime, vap, &how)) != 0) return error;
    // A client's modification time is not "now", whatever the access
    // time asked for.
    if (how == NFSV3SATTRTIME_TOCLIENT) vap->va_vaflags &= ~VA_UTIMES_NULL;
    return 0;
}

void nfsm_srvsattr_v2(const uint32_t* sp, struct vattr* vap) {
    uint32_t mode = fxdr_unsigned(sp[0]);
    if ((mode & 0xffff) != 0xffff) vap->va_mode = mode & 07777;
    if (sp[1] != kAllOnes) vap->va_uid = fxdr_unsigned(sp[1]);
    if (sp[2] != kAllOnes) vap->va_gid = fxdr_unsigned(sp[2]);
    if (sp[3] != kAllOnes) vap->va_size = fxdr_unsigned(sp[3]);
    if (sp[4] != kAllOnes) {
        vap->va_atime.tv_sec = fxdr_unsigned(sp[4]);
        vap->va_atime.tv_nsec = 0;
    }
    if (sp[6] != kAllOnes) {
        vap->va_mtime.tv_sec = fxdr_unsigned(sp[6]);
        uint32_t usec = fxdr_unsigned(sp[7]);
        vap->va_mtime.tv_nsec = usec == kAllOnes ? 0 : static_cast<int32_t>(usec * 1000u);
    }
}

// ---- The access check.

// The owner may pass where the permission bits refuse (clients that
// created a file read-only still write it through their open descriptor).
int nfsrv_access(struct vnode* vp, int flags, kauth_cred_t cred, int rdonly, struct lwp*, int override) {
    if (flags & VWRITE) {
        bool ro = rdonly || (vp->v_mount->mnt_flag & MNT_RDONLY);
        if (ro && (vp->v_type == VREG || vp->v_type == VDIR || vp->v_type == VLNK)) return EROFS;
        if (vn_writechk(vp) != 0) return ETXTBSY;
    }
    struct vattr va;
    int error = VOP_GETATTR(vp, &va, cred);
    if (error) return error;
    error = VOP_ACCESS(vp, flags, cred);
    if (override && error == EACCES && kauth_cred_geteuid(cred) == va.va_uid) error = 0;
    return error;
}

// ---- The procedures.

int nfsrv_null(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq) {
    struct nfsrv_frame f;
    nfsrv_frame_begin(&f, nd, slp, l, mrq);
    nfsrv_frame_reply(&f, 0, NFSRV_RETVOID);
    return 0;
}

// The dispatcher leaves an RPC-level refusal in the request; a number
// without a procedure (version 2 ROOT, WRITECACHE) is one by itself.
int nfsrv_noop(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq) {
    struct nfsrv_frame f;
    nfsrv_frame_begin(&f, nd, slp, l, mrq);
    nfsrv_frame_reply(&f, 0, nd->nd_repstat != 0 ? nd->nd_repstat : NFSERR_PROCUNAVAIL);
    return 0;
}

int nfsrv_getattr(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq) {
    struct nfsrv_frame f;
    nfsrv_frame_begin(&f, nd, slp, l, mrq);
    struct nfsrv_fh fh;
    int error = nfsrv_frame_fh(&f, &fh);
    if (error) return nfsrv_frame_fail(&f, error);
    struct vnode* vp;
    int rdonly;
    error = nfsrv_frame_vp(&f, &fh, &vp, &rdonly);
    if (error) {
        nfsrv_frame_reply(&f, 0, error);
        return 0;
    }
    struct vattr va;
    error = VOP_GETATTR(vp, &va, nd->nd_cr);
    vput(vp);
    nfsrv_frame_reply(&f, NFSX_FATTR(f.v3), error);
    if (error) return 0;
    nfsm_srvfattr(nd, &va, nfsm_build(&f.bc, NFSX_FATTR(f.v3)));
    return 0;
}

namespace {

// SETATTR's arguments: the attributes to set and the change time the
// client expects (version 3).
struct setattr_args {
    struct vattr va;
    bool guarded;
    struct vattr_timespec guard;
};

int setattr_decode(struct nfsrv_frame* f, struct setattr_args* a) {
    vattr_null(&a->va);
    a->guarded = false;
    uint32_t* tl;
    if (!f->v3) {
        int error = nfsm_dissect(&f->pc, NFSX_V2SATTR, &tl);
        if (error) return error;
        nfsm_srvsattr_v2(tl, &a->va);
        return 0;
    }
    int error = nfsm_srvsattr(&f->pc, &a->va);
    if (error) return error;
    if ((error = sattr3_opt(&f->pc, 2, &tl)) != 0) return error;
    if (tl != nullptr) {
        a->guarded = true;
        fxdr_nfsv3time(tl, &a->guard);
    }
    return 0;
}

// A read-only export refuses every change: the write check alone would
// let a size carry a FIFO's or a device's new mode or owner through.
int setattr_permit(struct vnode* vp, const struct vattr* va, kauth_cred_t cred, int rdonly, struct lwp* l) {
    bool sized = va->va_size != static_cast<uint64_t>(VNOVAL);
    if (sized && vp->v_type == VDIR) return EISDIR;
    if (rdonly || (vp->v_mount->mnt_flag & MNT_RDONLY)) return EROFS;
    return sized ? nfsrv_access(vp, VWRITE, cred, rdonly, l, 0) : 0;
}

}  // namespace

int nfsrv_setattr(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq) {
    struct nfsrv_frame f;
    nfsrv_frame_begin(&f, nd, slp, l, mrq);
    struct nfsrv_fh fh;
    struct setattr_args a;
    int error = nfsrv_frame_fh(&f, &fh);
    if (error == 0) error = setattr_decode(&f, &a);
    if (error) return nfsrv_frame_fail(&f, error);
    struct vnode* vp;
    int rdonly;
    struct vattr preat;
    int preat_ret = 1, postat_ret = 1;
    error = nfsrv_frame_vp(&f, &fh, &vp, &rdonly);
    if (error) {
        nfsrv_frame_reply(&f, NFSX_WCCDATA(f.v3), error);
        if (f.v3 && nfsrv_frame_hasbody(&f))
            nfsm_srvwcc(nd, preat_ret, &preat, postat_ret, &a.va, &f.bc.mb, &f.bc.bpos);
        return 0;
    }
    if (f.v3) {
        error = preat_ret = VOP_GETATTR(vp, &preat, nd->nd_cr);
        if (error == 0 && a.guarded &&
            (a.guard.tv_sec != preat.va_ctime.tv_sec || a.guard.tv_nsec != preat.va_ctime.tv_nsec))
            error = NFSERR_NOT_SYNC;
    }
    if (error == 0) error = setattr_permit(vp, &a.va, nd->nd_cr, rdonly, l);
    if (error == 0) {
        error = VOP_SETATTR(vp, &a.va, nd->nd_cr);
        postat_ret = VOP_GETATTR(vp, &a.va, nd->nd_cr);
        if (error == 0) error = postat_ret;
    }
    vput(vp);
    nfsrv_frame_reply(&f, NFSX_WCCORFATTR(f.v3), error);
    if (f.v3)
        nfsm_srvwcc(nd, preat_ret, &preat, postat_ret, &a.va, &f.bc.mb, &f.bc.bpos);
    else if (error == 0)
        nfsm_srvfattr(nd, &a.va, nfsm_build(&f.bc, NFSX_V2FATTR));
    return 0;
}

namespace {

// The ACCESS bits granted of those asked for: each group only when asked
// and its check passes; bits that do not apply to the type never.
uint32_t access_granted(struct vnode* vp, uint32_t want, kauth_cred_t cred, int rdonly, struct lwp* l) {
    uint32_t granted = 0;
    if ((want & NFSV3ACCESS_READ) && nfsrv_access(vp, VREAD, cred, rdonly, l, 0) == 0)
        granted |= NFSV3ACCESS_READ;
    bool dir = vp->v_type == VDIR;
    uint32_t writes = NFSV3ACCESS_MODIFY | NFSV3ACCESS_EXTEND | (dir ? NFSV3ACCESS_DELETE : 0);
    uint32_t exec = dir ? NFSV3ACCESS_LOOKUP : NFSV3ACCESS_EXECUTE;
    if ((want & writes) && nfsrv_access(vp, VWRITE, cred, rdonly, l, 0) == 0) granted |= want & writes;
    if ((want & exec) && nfsrv_access(vp, VEXEC, cred, rdonly, l, 0) == 0) granted |= exec;
    return granted;
}

}  // namespace

int nfsrv3_access(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq) {
    struct nfsrv_frame f;
    nfsrv_frame_begin(&f, nd, slp, l, mrq);
    struct nfsrv_fh fh;
    uint32_t* tl;
    int error = nfsrv_frame_fh(&f, &fh);
    if (error == 0) error = nfsm_dissect(&f.pc, NFSX_UNSIGNED, &tl);
    if (error) return nfsrv_frame_fail(&f, error);
    uint32_t want = fxdr_unsigned(*tl);
    struct vnode* vp;
    int rdonly;
    struct vattr va;
    error = nfsrv_frame_vp(&f, &fh, &vp, &rdonly);
    if (error) {
        nfsrv_frame_reply(&f, NFSX_UNSIGNED, error);
        if (nfsrv_frame_hasbody(&f)) nfsm_srvpostopattr(nd, 1, &va, &f.bc.mb, &f.bc.bpos);
        return 0;
    }
    uint32_t granted = access_granted(vp, want, nd->nd_cr, rdonly, l);
    int getret = VOP_GETATTR(vp, &va, nd->nd_cr);
    vput(vp);
    nfsrv_frame_reply(&f, NFSX_POSTOPATTR(1) + NFSX_UNSIGNED, 0);
    nfsm_srvpostopattr(nd, getret, &va, &f.bc.mb, &f.bc.bpos);
    *nfsm_build(&f.bc, NFSX_UNSIGNED) = txdr_unsigned(granted);
    return 0;
}

namespace {

void statfs_v2(struct nfsm_build* bc, const struct statvfs* sf) {
    uint32_t* tl = nfsm_build(bc, NFSX_V2STATFS);
    tl[0] = txdr_unsigned(NFS_MAXDGRAMDATA);
    tl[1] = txdr_unsigned(sf->f_frsize);
    tl[2] = txdr_unsigned(static_cast<uint32_t>(sf->f_blocks));
    tl[3] = txdr_unsigned(static_cast<uint32_t>(sf->f_bfree));
    tl[4] = txdr_unsigned(static_cast<uint32_t>(sf->f_bavail));
}

void statfs_v3(struct nfsm_build* bc, const struct statvfs* sf) {
    uint32_t* tl = nfsm_build(bc, NFSX_V3FSSTAT);
    uint64_t frsize = sf->f_frsize;
    txdr_hyper(frsize * sf->f_blocks, tl);
    txdr_hyper(frsize * sf->f_bfree, tl + 2);
    txdr_hyper(frsize * sf->f_bavail, tl + 4);
    txdr_hyper(sf->f_files, tl + 6);
    // Nothing is reserved for the superuser's files.
    txdr_hyper(sf->f_ffree, tl + 8);
    txdr_hyper(sf->f_ffree, tl + 10);
    tl[12] = 0;
}

// The failure of a procedure that answers version 3 only with
// post-operation attributes: none are offered.
int reply_noattr(struct nfsrv_frame* f, int error) {
    nfsrv_frame_reply(f, NFSX_UNSIGNED, error);
    if (f->v3 && nfsrv_frame_hasbody(f)) {
        struct vattr unused;
        nfsm_srvpostopattr(f->nd, 1, &unused, &f->bc.mb, &f->bc.bpos);
    }
    return 0;
}

// Begins a procedure whose only argument is a handle and finds its vnode
// (locked).  Returns -1 to go on; otherwise the handler's result, the call
// dropped or answered without attributes.
int frame_handle_vp(struct nfsrv_frame* f, struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l,
                    struct mbuf** mrq, struct vnode** vpp) {
    nfsrv_frame_begin(f, nd, slp, l, mrq);
    struct nfsrv_fh fh;
    int error = nfsrv_frame_fh(f, &fh);
    if (error) return nfsrv_frame_fail(f, error);
    int rdonly;
    error = nfsrv_frame_vp(f, &fh, vpp, &rdonly);
    if (error) return reply_noattr(f, error);
    return -1;
}

}  // namespace

int nfsrv_statfs(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq) {
    struct nfsrv_frame f;
    struct vnode* vp;
    int error = frame_handle_vp(&f, nd, slp, l, mrq, &vp);
    if (error >= 0) return error;
    auto* sf = static_cast<struct statvfs*>(kmem_zalloc(sizeof(struct statvfs), KM_SLEEPOK));
    error = VFS_STATVFS(vp->v_mount, sf);
    struct vattr va;
    int getret = VOP_GETATTR(vp, &va, nd->nd_cr);
    vput(vp);
    nfsrv_frame_reply(&f, NFSX_POSTOPATTR(f.v3) + (f.v3 ? NFSX_V3FSSTAT : NFSX_V2STATFS), error);
    if (f.v3) nfsm_srvpostopattr(nd, getret, &va, &f.bc.mb, &f.bc.bpos);
    if (error == 0) {
        if (f.v3)
            statfs_v3(&f.bc, sf);
        else
            statfs_v2(&f.bc, sf);
    }
    kmem_free(sf, sizeof(struct statvfs));
    return 0;
}

namespace {

// The file size a client may assume: 2^31 fragments, or, when the file
// system gives no statistics, no limit the server knows of.
uint64_t fsinfo_maxfilesize(struct mount* mp) {
    auto* sf = static_cast<struct statvfs*>(kmem_zalloc(sizeof(struct statvfs), KM_SLEEPOK));
    uint64_t max = 0x7fffffffffffffffull;
    if (VFS_STATVFS(mp, sf) == 0 && sf->f_frsize != 0) max = 0x80000000ull * sf->f_frsize - 1;
    kmem_free(sf, sizeof(struct statvfs));
    return max;
}

}  // namespace

int nfsrv_fsinfo(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq) {
    struct nfsrv_frame f;
    struct vnode* vp;
    int error = frame_handle_vp(&f, nd, slp, l, mrq, &vp);
    if (error >= 0) return error;
    uint64_t maxsize = fsinfo_maxfilesize(vp->v_mount);
    struct vattr va;
    int getret = VOP_GETATTR(vp, &va, nd->nd_cr);
    vput(vp);
    nfsrv_frame_reply(&f, NFSX_V3POSTOPATTR + NFSX_V3FSINFO, 0);
    nfsm_srvpostopattr(nd, getret, &va, &f.bc.mb, &f.bc.bpos);
    uint32_t pref = txdr_unsigned(static_cast<uint32_t>(nfsrv_maxdata(slp)));
    uint32_t* tl = nfsm_build(&f.bc, NFSX_V3FSINFO);
    tl[0] = pref;  // rtmax
    tl[1] = pref;  // rtpref
    tl[2] = txdr_unsigned(NFS_FABLKSIZE);
    tl[3] = pref;  // wtmax
    tl[4] = pref;  // wtpref
    tl[5] = txdr_unsigned(NFS_FABLKSIZE);
    tl[6] = pref;  // dtpref
    txdr_hyper(maxsize, tl + 7);
    tl[9] = 0;  // time_delta: one nanosecond
    tl[10] = txdr_unsigned(1);
    tl[11] = txdr_unsigned(NFSV3FSINFO_LINK | NFSV3FSINFO_SYMLINK | NFSV3FSINFO_HOMOGENEOUS | NFSV3FSINFO_CANSETTIME);
    return 0;
}

int nfsrv_pathconf(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq) {
    struct nfsrv_frame f;
    struct vnode* vp;
    int error = frame_handle_vp(&f, nd, slp, l, mrq, &vp);
    if (error >= 0) return error;
    register_t linkmax = 0, namemax = 0, chownres = 0, notrunc = 0;
    error = VOP_PATHCONF(vp, kPcLinkMax, &linkmax);
    if (error == 0) error = VOP_PATHCONF(vp, kPcNameMax, &namemax);
    if (error == 0) error = VOP_PATHCONF(vp, kPcChownRestricted, &chownres);
    if (error == 0) error = VOP_PATHCONF(vp, kPcNoTrunc, &notrunc);
    struct vattr va;
    int getret = VOP_GETATTR(vp, &va, nd->nd_cr);
    vput(vp);
    nfsrv_frame_reply(&f, NFSX_V3POSTOPATTR + NFSX_V3PATHCONF, error);
    nfsm_srvpostopattr(nd, getret, &va, &f.bc.mb, &f.bc.bpos);
    if (error) return 0;
    uint32_t* tl = nfsm_build(&f.bc, NFSX_V3PATHCONF);
    tl[0] = txdr_unsigned(static_cast<uint32_t>(linkmax));
    tl[1] = txdr_unsigned(static_cast<uint32_t>(namemax));
    tl[2] = txdr_unsigned(static_cast<uint32_t>(notrunc));
    tl[3] = txdr_unsigned(static_cast<uint32_t>(chownres));
    tl[4] = nfs_false;  // case insensitive
    tl[5] = nfs_true;   // case preserving
    return 0;
}

namespace {

// Plain mbufs stand in for clusters that cannot be had.
constexpr int kLinkSegs = (NFS_MAXPATHLEN + MLEN - 1) / MLEN;

// Mbufs whose data areas hold exactly NFS_MAXPATHLEN bytes, with a read
// description over them: the link is read straight into the reply.
struct link_buf {
    struct mbuf* chain;
    struct iovec iov[kLinkSegs];
    struct uio uio;
};

void link_buf_init(struct link_buf* b) {
    struct mbuf* tail = nullptr;
    b->chain = nullptr;
    int left = NFS_MAXPATHLEN;
    int i = 0;
    while (left > 0) {
        struct mbuf* m = m_get(MBUF_WAIT, MT_DATA);
        m_clget(m, MBUF_WAIT);
        m->m_len = 0;
        int room = M_TRAILINGSPACE(m);
        m->m_len = left < room ? left : room;
        if (tail == nullptr)
            b->chain = m;
        else
            tail->m_next = m;
        tail = m;
        b->iov[i].iov_base = mtod(m, char*);
        b->iov[i].iov_len = static_cast<size_t>(m->m_len);
        left -= m->m_len;
        i++;
    }
    b->uio.uio_iov = b->iov;
    b->uio.uio_iovcnt = i;
    b->uio.uio_offset = 0;
    b->uio.uio_resid = NFS_MAXPATHLEN;
    b->uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&b->uio);
}

}  // namespace

int nfsrv_readlink(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq) {
    struct nfsrv_frame f;
    nfsrv_frame_begin(&f, nd, slp, l, mrq);
    struct nfsrv_fh fh;
    int error = nfsrv_frame_fh(&f, &fh);
    if (error) return nfsrv_frame_fail(&f, error);
    struct link_buf b;
    link_buf_init(&b);
    struct vnode* vp;
    int rdonly;
    error = nfsrv_frame_vp(&f, &fh, &vp, &rdonly);
    if (error) {
        m_freem(b.chain);
        return reply_noattr(&f, error);
    }
    struct vattr va;
    int getret;
    if (vp->v_type == VLNK) {
        error = VOP_READLINK(vp, &b.uio, nd->nd_cr);
        getret = VOP_GETATTR(vp, &va, nd->nd_cr);
    } else {
        getret = VOP_GETATTR(vp, &va, nd->nd_cr);
        error = f.v3 ? EINVAL : ENXIO;
    }
    vput(vp);
    nfsrv_frame_reply(&f, NFSX_POSTOPATTR(f.v3) + NFSX_UNSIGNED, error);
    if (f.v3) nfsm_srvpostopattr(nd, getret, &va, &f.bc.mb, &f.bc.bpos);
    if (error) {
        m_freem(b.chain);
        return 0;
    }
    uint32_t len = NFS_MAXPATHLEN - static_cast<uint32_t>(b.uio.uio_resid);
    *nfsm_build(&f.bc, NFSX_UNSIGNED) = txdr_unsigned(len);
    uint32_t padded = nfsm_rndup(len);
    if (len != NFS_MAXPATHLEN || padded != len)
        nfs_zeropad(b.chain, NFS_MAXPATHLEN - static_cast<int>(len), static_cast<int>(padded - len));
    f.bc.mb->m_next = b.chain;
    return 0;
}
