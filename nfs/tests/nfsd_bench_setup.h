// What the server's bench cases share: the client they serve, a version 3
// call admitted by nfs_getreq as the dispatcher would admit it, and the
// tmpfs root of the test images exported to every client.
#pragma once

#include <stdint.h>

#include "lib/libkern/libkern.h"
#include "netinet/in.h"
#include "nfs/nfs.h"
#include "nfs/nfs_export.h"
#include "nfs/nfsm_subs.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsrv_socket.h"
#include "nfs/rpcv2.h"
#include "nfs/xdr_subs.h"
#include "sys/kauth.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/socket.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/vnode.h"

namespace nfsd_bench {

// A client at 198.51.100.2, port 1000.
inline struct mbuf* client_address() {
    struct mbuf* nam = m_get(MBUF_WAIT, MT_SONAME);
    auto* sin = mtod(nam, struct sockaddr_in*);
    libkern::memset(sin, 0, sizeof *sin);
    sin->sin_length = sizeof *sin;
    sin->sin_family = AF_INET;
    sin->sin_port = htons(1000);
    sin->sin_addr.s_addr = htonl(0xc6336402u);
    nam->m_len = sizeof *sin;
    return nam;
}

inline int chain_len(const struct mbuf* m) {
    int n = 0;
    for (; m != nullptr; m = m->m_next) n += m->m_len;
    return n;
}

// A version 3 call of proc by cr from nam: the handle, then nwords words
// already in network order.
inline int admit_call(struct nfsrv_request* nd, int proc, const uint8_t* fh, int fhlen, const uint32_t* words,
                      int nwords, kauth_cred_t cr, struct mbuf* nam) {
    struct mbuf* body = m_get(MBUF_WAIT, MT_DATA);
    body->m_len = 0;
    struct nfsm_build bc = {body, mtod(body, char*)};
    nfsm_fhbytes(&bc, fh, fhlen, 1);
    if (nwords > 0) libkern::memcpy(nfsm_build(&bc, nwords * NFSX_UNSIGNED), words, nwords * NFSX_UNSIGNED);
    struct mbuf* last;
    uint32_t xid;
    int ngroups = static_cast<int>(kauth_cred_ngroups(cr));
    if (ngroups > RPCAUTH_UNIXGIDS) ngroups = RPCAUTH_UNIXGIDS;
    struct mbuf* m = nfsm_rpchead(cr, NFSMNT_NFSV3, proc, RPCX_UNIXCRED(ngroups), body,
                                  NFSX_UNSIGNED + fhlen + nwords * NFSX_UNSIGNED, &last, &xid);
    libkern::memset(nd, 0, sizeof *nd);
    nd->nd_mrep = m;
    nd->nd_md = m;
    nd->nd_dpos = mtod(m, char*);
    nd->nd_nam = nam;
    static struct nfsd_thread nfsd;
    return nfs_getreq(nd, &nfsd, 1);
}

// The root exported to every client, as the module's start and the mount
// daemon would leave it (the test points come before either), and the
// handle of vp, a file of it, which goes.
inline int serve_file(struct vnode* vp, uint8_t (&fh)[NFSX_V3FHMAX], size_t* fhlen) {
    *fhlen = sizeof fh;
    const int error = vfs_composefh(vp, reinterpret_cast<fhandle_t*>(fh), fhlen);
    vrele(vp);
    if (error != 0) return error;
    netexport_init();
    struct export_request ex = {};
    ex.ex_flags = MNT_EXPORTED;
    return netexport_set(rootvnode->v_mount, &ex);
}

}  // namespace nfsd_bench
