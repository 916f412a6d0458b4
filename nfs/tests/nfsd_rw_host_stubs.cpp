// Until the export lists, the handle code and the server set-up are
// merged, these weak stand-ins let the data-path tests link;
// the real definitions replace them as soon as they are in the build.
// The stand-ins keep only what the tests rely on: every handle of the
// local file systems maps.

#include "nfs/nfs.h"
#include "nfs/nfs_export.h"
#include "nfs/nfs_serv.h"
#include "nfs/nfsrv_socket.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/vnode.h"



__attribute__((weak)) kmutex_t nfsd_lock;

extern "C" {

__attribute__((weak)) void nfsrv_init(int terminating) {
    if (!terminating) mutex_init(&nfsd_lock, MUTEX_DEFAULT, SPL_NET);
}

__attribute__((weak)) int mountd_set_exports_list(const struct mountd_exports_list*, struct lwp*, struct mount*) { return 0; }

__attribute__((weak)) int nfsrv_comparefh(const struct nfsrv_fh* a, const struct nfsrv_fh* b) {
    if (a->nsfh_size != b->nsfh_size) return 1;
    return libkern::memcmp(a->nsfh_data, b->nsfh_data, a->nsfh_size);
}

__attribute__((weak)) int nfsrv_composefh(struct vnode* vp, struct nfsrv_fh* fhp, bool v3) {
    size_t size = NFSX_V3FHMAX;
    libkern::memset(fhp, 0, sizeof *fhp);
    const int error = vfs_composefh(vp, reinterpret_cast<fhandle_t*>(fhp->nsfh_data), &size);
    if (error != 0) return error;
    fhp->nsfh_size = v3 ? static_cast<uint32_t>(size) : NFSX_V2FH;
    return 0;
}

__attribute__((weak)) int nfsrv_fhtovp(struct nfsrv_fh* fhp, int lockflag, struct vnode** vpp, kauth_cred_t, struct nfsrv_socket*,
                      struct mbuf*, int* rdonlyp, int, int) {
    *vpp = nullptr;
    *rdonlyp = 0;
    if (fhp->nsfh_size == 0) return ESTALE;
    struct vnode* vp = nullptr;
    const int error = vfs_fhtovp(reinterpret_cast<fhandle_t*>(fhp->nsfh_data), &vp);
    if (error != 0) return ESTALE;
    if (!lockflag) (void)VOP_UNLOCK(vp);
    *vpp = vp;
    return 0;
}


}
