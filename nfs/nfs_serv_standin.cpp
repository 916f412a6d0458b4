// Stand-ins of the NFS server procedures not built yet: see nfs/nfs_serv.h.
// Each answers "procedure unavailable", as a number without a procedure
// does.

#include "nfs/nfs_serv.h"

extern "C" {

// stand-in: NFS server lookup and namespace procedures
__attribute__((weak)) int nfsrv_lookup(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l,
                                       struct mbuf** mrq) {
    // All four arguments go on unchanged and the result comes back as it is; the handle and name
    // in the request are not decoded here.
    return nfsrv_noop(nd, slp, l, mrq);
}
// Weak, so the strong nfsrv_create of nfs/nfs_servns.cpp replaces it at link time; without the
// attribute, linking both would fail on a duplicate symbol.
__attribute__((weak)) int nfsrv_create(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l,
                                       struct mbuf** mrq) {
    return nfsrv_noop(nd, slp, l, mrq);
}
__attribute__((weak)) int nfsrv_mkdir(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l,
                                      struct mbuf** mrq) {
    return nfsrv_noop(nd, slp, l, mrq);
}
__attribute__((weak)) int nfsrv_symlink(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l,
                                        struct mbuf** mrq) {
    return nfsrv_noop(nd, slp, l, mrq);
}
__attribute__((weak)) int nfsrv_mknod(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l,
                                      struct mbuf** mrq) {
    return nfsrv_noop(nd, slp, l, mrq);
}
__attribute__((weak)) int nfsrv_remove(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l,
                                       struct mbuf** mrq) {
    return nfsrv_noop(nd, slp, l, mrq);
}
// C linkage leaves parameter types out of the symbol, so the linker would not notice a signature
// that differs from the strong one: change both together.
__attribute__((weak)) int nfsrv_rmdir(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l,
                                      struct mbuf** mrq) {
    return nfsrv_noop(nd, slp, l, mrq);
}
// This body takes no vnode, path buffer or rename lock, so it has nothing to release.
__attribute__((weak)) int nfsrv_rename(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l,
                                       struct mbuf** mrq) {
    return nfsrv_noop(nd, slp, l, mrq);
}
__attribute__((weak)) int nfsrv_link(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l,
                                     struct mbuf** mrq) {
    return nfsrv_noop(nd, slp, l, mrq);
}

}  // extern "C"
