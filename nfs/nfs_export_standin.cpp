// Stand-ins of the export lists and the server's handles and names, which
// the server procedures call: see nfs/nfs_export.h.  Nothing is exported,
// so no handle maps and no name is looked up.

#include "lib/libkern/libkern.h"
#include "nfs/nfs.h"
#include "nfs/nfs_export.h"
#include "sys/errno.h"

// stand-in: NFS server file handles (no file system is exported to anyone)
__attribute__((weak)) struct nfs_public nfs_pub;
__attribute__((weak)) krwlock_t netexport_lock;

extern "C" {

__attribute__((weak)) int nfsrv_fhtovp(struct nfsrv_fh*, int, struct vnode** vpp, kauth_cred_t, struct nfsrv_socket*,
                                       struct mbuf*, int*, int, int) {
    *vpp = nullptr;
    return EACCES;
}

__attribute__((weak)) int nfsrv_composefh(struct vnode*, struct nfsrv_fh*, bool) { return EOPNOTSUPP; }

__attribute__((weak)) int nfs_namei(struct namei_request*, struct nfsrv_fh*, uint32_t, struct nfsrv_socket*,
                                    struct mbuf*, struct mbuf**, char**, struct vnode** retdirp, struct lwp*, int,
                                    int) {
    *retdirp = nullptr;
    return EACCES;
}

__attribute__((weak)) bool nfs_ispublicfh(const struct nfsrv_fh* fhp) {
    static const uint8_t zeros[NFSX_V2FH] = {};
    return fhp->nsfh_size == 0 ||
           (fhp->nsfh_size == NFSX_V2FH && libkern::memcmp(fhp->nsfh_data, zeros, NFSX_V2FH) == 0);
}

__attribute__((weak)) int nfsrv_comparefh(const struct nfsrv_fh* a, const struct nfsrv_fh* b) {
    if (a->nsfh_size != b->nsfh_size) return static_cast<int>(a->nsfh_size - b->nsfh_size);
    return libkern::memcmp(a->nsfh_data, b->nsfh_data, a->nsfh_size);
}

}  // extern "C"
