// Stand-in of the server's handle mapping: see nfs/nfs_export.h.

#include "nfs/nfs_export.h"
#include "sys/errno.h"

extern "C" {

// stand-in: NFS server file handles (no file system is exported to anyone)
__attribute__((weak)) int nfsrv_fhtovp(struct nfsrv_fh*, int, struct vnode** vpp, kauth_cred_t, struct nfsrv_socket*,
                                       struct mbuf*, int*, int, int) {
    *vpp = nullptr;
    return EACCES;
}

}  // extern "C"
