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
