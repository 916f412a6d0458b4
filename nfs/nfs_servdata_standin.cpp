// Stand-ins of what the server's data and directory procedures use from
// the handle code and the service threads: see nfs/nfs_export.h and
// nfs/nfsrv_socket.h.

#include "lib/libkern/libkern.h"
#include "nfs/nfs.h"
#include "nfs/nfs_export.h"
#include "nfs/nfsrv_socket.h"
#include "sys/errno.h"

extern "C" {

// stand-in: NFS server file handles (no vnode has a handle to give)
__attribute__((weak)) int nfsrv_composefh(struct vnode*, struct nfsrv_fh*, bool) { return EOPNOTSUPP; }

// stand-in: NFS server file handles (size and bytes, as handles compare)
__attribute__((weak)) int nfsrv_comparefh(const struct nfsrv_fh* a, const struct nfsrv_fh* b) {
    if (a->nsfh_size != b->nsfh_size) return 1;
    return libkern::memcmp(a->nsfh_data, b->nsfh_data, a->nsfh_size);
}

}  // extern "C"

// stand-in: NFS service call and server threads (no thread gathers writes)
__attribute__((weak)) kmutex_t nfsd_lock;
