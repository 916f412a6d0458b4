// Stand-ins for the export code's handle and name routines, for the host
// tests of the directory procedures: handles are vfs_composefh's, and
// every mount a test registers is exported to every client, read-write
// unless it says otherwise.  Public paths are taken as they come.
#include "nfs/tests/nfsd_ns_fake_exports.h"

#include <string.h>

#include "nfs/nfs.h"
#include "nfs/nfs_export.h"
#include "nfs/nfs_serv.h"
#include "nfs/nfsm_subs.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

struct nfs_public nfs_pub;

namespace nfsd_ns_fake {

struct exported {
    struct mount* mp;
    bool rdonly;
};
exported table[4];

void export_mount(struct mount* mp, bool rdonly) {
    for (auto& e : table)
        if (e.mp == nullptr || e.mp == mp) {
            e = {mp, rdonly};
            return;
        }
}

void unexport_all() {
    for (auto& e : table) e = {};
}

}  // namespace nfsd_ns_fake

namespace {

const nfsd_ns_fake::exported* find_export(const uint32_t* fsid) {
    for (const auto& e : nfsd_ns_fake::table)
        if (e.mp != nullptr && memcmp(e.mp->mnt_stat.f_fsidx, fsid, 8) == 0) return &e;
    return nullptr;
}

}  // namespace

extern "C" {

bool nfs_ispublicfh(const struct nfsrv_fh* fhp) {
    if (fhp->nsfh_size == 0) return true;
    if (fhp->nsfh_size != NFSX_V2FH) return false;
    for (uint32_t i = 0; i < NFSX_V2FH; i++)
        if (fhp->nsfh_data[i] != 0) return false;
    return true;
}

int nfsrv_comparefh(const struct nfsrv_fh* a, const struct nfsrv_fh* b) {
    if (a->nsfh_size != b->nsfh_size) return static_cast<int>(a->nsfh_size - b->nsfh_size);
    return memcmp(a->nsfh_data, b->nsfh_data, a->nsfh_size);
}

int nfsrv_composefh(struct vnode* vp, struct nfsrv_fh* fhp, bool v3) {
    size_t size = NFSX_V3FHMAX;
    memset(fhp, 0, sizeof *fhp);
    int error = vfs_composefh(vp, reinterpret_cast<fhandle_t*>(fhp->nsfh_data), &size);
    if (error == E2BIG || (!v3 && size > NFSX_V2FH) || size % 4 != 0) return EOPNOTSUPP;
    if (error != 0) return error;
    fhp->nsfh_size = v3 ? static_cast<uint32_t>(size) : NFSX_V2FH;
    return 0;
}

int nfsrv_fhtovp(struct nfsrv_fh* fhp, int lockflag, struct vnode** vpp, kauth_cred_t, struct nfsrv_socket*,
                 struct mbuf*, int* rdonlyp, int, int pubflag) {
    *vpp = nullptr;
    const fhandle_t* fh = reinterpret_cast<const fhandle_t*>(fhp->nsfh_data);
    if (nfs_ispublicfh(fhp)) {
        if (!pubflag || !nfs_pub.np_valid) return ESTALE;
        fh = nfs_pub.np_handle;
    }
    const nfsd_ns_fake::exported* e = find_export(fh->fh_fsid);
    if (e == nullptr) return EACCES;
    struct fid* fid = const_cast<struct fid*>(&fh->fh_fid);
    int error = VFS_FHTOVP(e->mp, fid, vpp);
    if (error != 0) {
        *vpp = nullptr;
        return error;
    }
    *rdonlyp = e->rdonly;
    if (!lockflag) (void)VOP_UNLOCK(*vpp);
    return 0;
}

int nfs_namei(struct namei_request* req, struct nfsrv_fh* fhp, uint32_t len, struct nfsrv_socket* slp,
              struct mbuf* nam, struct mbuf** mdp, char** dposp, struct vnode** retdirp, struct lwp*, int kerbflag,
              int pubflag) {
    *retdirp = nullptr;
    if (len >= MAXPATHLEN) return ENAMETOOLONG;
    if (len == 0) return EACCES;
    struct pathbuf* pb = pathbuf_create("");
    struct iovec iov = {pb->buffer, len};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = len;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    int error = nfsm_mbuftouio(mdp, &uio, static_cast<int>(len), dposp);
    if (error != 0) {
        pathbuf_destroy(pb);
        return error;
    }
    pb->buffer[len] = '\0';
    for (uint32_t i = 0; i < len; i++)
        if (pb->buffer[i] == '\0' || (pb->buffer[i] == '/' && !pubflag)) error = EACCES;
    struct vnode* dp = nullptr;
    int rdonly = 0;
    if (error == 0) error = nfsrv_fhtovp(fhp, 0, &dp, req->comp.cred, slp, nam, &rdonly, kerbflag, pubflag);
    if (error == 0 && dp->v_type != VDIR) {
        vrele(dp);
        error = ENOTDIR;
    }
    if (error != 0) {
        pathbuf_destroy(pb);
        return error;
    }
    if (rdonly) req->comp.flags |= NL_READONLY;
    if (!pubflag) req->comp.flags |= NL_NO_CROSSMOUNT;
    *retdirp = dp;
    req->pathbuf = pb;
    error = lookup_for_nfsd(req, dp, !pubflag);
    if (error != 0) {
        pathbuf_destroy(pb);
        req->pathbuf = nullptr;
    }
    return error;
}

}  // extern "C"
