// Stand-ins of the NFS server procedures not built yet: see nfs/nfs_serv.h.
// Each answers "procedure unavailable", as a number without a procedure
// does.

#include "nfs/nfs_serv.h"

extern "C" {

// stand-in: NFS server read and write procedures
__attribute__((weak)) int nfsrv_read(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l,
                                     struct mbuf** mrq) {
    return nfsrv_noop(nd, slp, l, mrq);
}
__attribute__((weak)) int nfsrv_write(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l,
                                      struct mbuf** mrq) {
    return nfsrv_noop(nd, slp, l, mrq);
}
__attribute__((weak)) int nfsrv_commit(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l,
                                       struct mbuf** mrq) {
    return nfsrv_noop(nd, slp, l, mrq);
}

// stand-in: NFS server directory procedures
__attribute__((weak)) int nfsrv_readdir(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l,
                                        struct mbuf** mrq) {
    return nfsrv_noop(nd, slp, l, mrq);
}
__attribute__((weak)) int nfsrv_readdirplus(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l,
                                            struct mbuf** mrq) {
    return nfsrv_noop(nd, slp, l, mrq);
}

}  // extern "C"
