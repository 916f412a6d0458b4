// The export check of the handler tests: handles are mapped on the test's
// tmpfs mount, with the read-only flag and the error the test chose.  Weak,
// so that a program with the real export code takes that instead.

#include "nfs/tests/nfsd_serv_test_env.h"

#include "nfs/nfs_export.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/vnode.h"

extern "C" __attribute__((weak)) int nfsrv_fhtovp(struct nfsrv_fh* fhp, int lockflag, struct vnode** vpp,
                                                  kauth_cred_t, struct nfsrv_socket*, struct mbuf*, int* rdonlyp,
                                                  int, int) {
    *vpp = nullptr;
    if (nfsd_test::fake.error != 0) return nfsd_test::fake.error;
    if (fhp->nsfh_size < FHANDLE_SIZE_MIN) return ESTALE;
    auto* fh = reinterpret_cast<fhandle_t*>(fhp->nsfh_data);
    int error = VFS_FHTOVP(nfsd_test::fake.mp, &fh->fh_fid, vpp);
    if (error != 0) return error;
    if (!lockflag) (void)VOP_UNLOCK(*vpp);
    *rdonlyp = nfsd_test::fake.rdonly;
    return 0;
}

// The rest of the handle and name code the other procedures of the table
// reach: no name is looked up here.
extern "C" __attribute__((weak)) int nfs_namei(struct namei_request*, struct nfsrv_fh*, uint32_t,
                                               struct nfsrv_socket*, struct mbuf*, struct mbuf**, char**,
                                               struct vnode** retdirp, struct lwp*, int, int) {
    *retdirp = nullptr;
    return ESTALE;
}
extern "C" __attribute__((weak)) int nfsrv_composefh(struct vnode*, struct nfsrv_fh*, bool) { return EOPNOTSUPP; }
extern "C" __attribute__((weak)) bool nfs_ispublicfh(const struct nfsrv_fh* fhp) { return fhp->nsfh_size == 0; }
extern "C" __attribute__((weak)) int nfsrv_comparefh(const struct nfsrv_fh* a, const struct nfsrv_fh* b) {
    if (a->nsfh_size != b->nsfh_size) return 1;
    return memcmp(a->nsfh_data, b->nsfh_data, a->nsfh_size);
}
__attribute__((weak)) struct nfs_public nfs_pub;
__attribute__((weak)) krwlock_t netexport_lock;
