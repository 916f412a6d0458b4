// Instruction cost of the server's version 3 GETATTR, measured on the
// board by tools/bench-kernel.sh: a call admitted as the dispatcher would
// (outside the measured function) and answered by nfsrv_getattr for a
// file of the test images' tmpfs root, exported to every client, from the
// handle's decoding through the export check to the finished reply.

#include <machine/cpu.h>

#include "fs/tmpfs/tests/tmpfs_test_nodes.h"
#include "lib/libkern/libkern.h"
#include "net/tests/mbuf_setup.h"
#include "netinet/in.h"
#include "nfs/nfs.h"
#include "nfs/nfs_export.h"
#include "nfs/nfs_serv.h"
#include "nfs/nfsm_subs.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsrv_socket.h"
#include "nfs/rpcv2.h"
#include "nfs/xdr_subs.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/vnode.h"

namespace {

constexpr int kRounds = 200;

struct socket bench_so;
struct nfsrv_socket bench_slp;

// A version 3 GETATTR of the handle by cr, admitted by nfs_getreq.
int getattr_call(struct nfsrv_request* nd, const uint8_t* fh, int fhlen, kauth_cred_t cr, struct mbuf* nam) {
    struct mbuf* body = m_get(MBUF_WAIT, MT_DATA);
    body->m_len = 0;
    struct nfsm_build bc = {body, mtod(body, char*)};
    nfsm_fhbytes(&bc, fh, fhlen, 1);
    struct mbuf* last;
    uint32_t xid;
    int ngroups = static_cast<int>(kauth_cred_ngroups(cr));
    if (ngroups > RPCAUTH_UNIXGIDS) ngroups = RPCAUTH_UNIXGIDS;
    struct mbuf* m = nfsm_rpchead(cr, NFSMNT_NFSV3, NFSPROC_GETATTR, RPCX_UNIXCRED(ngroups), body,
                                  NFSX_UNSIGNED + fhlen, &last, &xid);
    libkern::memset(nd, 0, sizeof *nd);
    nd->nd_mrep = m;
    nd->nd_md = m;
    nd->nd_dpos = mtod(m, char*);
    nd->nd_nam = nam;
    static struct nfsd_thread nfsd;
    return nfs_getreq(nd, &nfsd, 1);
}

// A client at 198.51.100.2, port 1000.
struct mbuf* client_address() {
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

// The NFS status word of a reply: after xid, direction, acceptance, the
// null verifier and the accept status.
uint32_t reply_status(struct mbuf* m) {
    uint32_t w[7] = {};
    m_copydata(m, 0, sizeof w, w);
    return w[5] == 0 ? ntohl(w[6]) : ~0u;
}

int chain_len(const struct mbuf* m) {
    int n = 0;
    for (; m != nullptr; m = m->m_next) n += m->m_len;
    return n;
}

}  // namespace

extern "C" __attribute__((noinline)) int bench_nfsrv_getattr(struct nfsrv_request* nd, struct mbuf** mrq) {
    return nfsrv_getattr(nd, &bench_slp, curlwp, mrq);
}

KTEST_AT(bench, nfsrv_getattr_v3, KTEST_POINT_ROOT) {
    mbuf_test_setup();  // the test points come before the start-up makes the mbuf pools
    struct vnode* vp = tmpfs_test::make(rootvnode, "nfsdbench", VREG);
    KT_ASSERT_NE(vp, nullptr);
    alignas(4) uint8_t fh[NFSX_V3FHMAX] = {};
    size_t fhlen = sizeof fh;
    KT_ASSERT_EQ(vfs_composefh(vp, reinterpret_cast<fhandle_t*>(fh), &fhlen), 0);
    vrele(vp);
    // The test points come before the server module would set the lists up.
    netexport_init();
    struct export_request ep = {};
    ep.ex_flags = MNT_EXPORTED;
    struct mount* mp = rootvnode->v_mount;
    KT_ASSERT_EQ(netexport_set(mp, &ep), 0);
    bench_so.so_type = SOCK_DGRAM;
    bench_slp.ns_so = &bench_so;
    struct mbuf* nam = client_address();
    kauth_cred_t cr = kauth_cred_get();
    int bad = 0;
    for (int i = 0; i < kRounds; i++) {
        struct nfsrv_request nd;
        KT_ASSERT_EQ(getattr_call(&nd, fh, static_cast<int>(fhlen), cr, nam), 0);
        struct mbuf* mrq = nullptr;
        netexport_rdlock();  // as the server threads hold it around a handler
        const int error = bench_nfsrv_getattr(&nd, &mrq);
        netexport_rdunlock();
        KT_ASSERT_EQ(error, 0);
        // Every call measured must be the answered one, not a refusal.
        if (reply_status(mrq) != 0 || chain_len(mrq) != 28 + NFSX_V3FATTR) bad++;
        m_freem(mrq);
        kauth_cred_free(nd.nd_cr);
    }
    KT_EXPECT_EQ(bad, 0);
    m_freem(nam);
    netexport_unmount(mp);
}
