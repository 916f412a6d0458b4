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
#include "nfs/tests/nfsd_bench_setup.h"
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

// The NFS status word of a reply: after xid, direction, acceptance, the
// null verifier and the accept status.
uint32_t reply_status(struct mbuf* m) {
    uint32_t w[7] = {};
    m_copydata(m, 0, sizeof w, w);
    return w[5] == 0 ? ntohl(w[6]) : ~0u;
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
    size_t fhlen;
    KT_ASSERT_EQ(nfsd_bench::serve_file(vp, fh, &fhlen), 0);
    struct mount* mp = rootvnode->v_mount;
    bench_so.so_type = SOCK_DGRAM;
    bench_slp.ns_so = &bench_so;
    struct mbuf* nam = nfsd_bench::client_address();
    kauth_cred_t cr = kauth_cred_get();
    int bad = 0;
    for (int i = 0; i < kRounds; i++) {
        struct nfsrv_request nd;
        KT_ASSERT_EQ(nfsd_bench::admit_call(&nd, NFSPROC_GETATTR, fh, static_cast<int>(fhlen), nullptr, 0, cr, nam), 0);
        struct mbuf* mrq = nullptr;
        netexport_rdlock();  // as the server threads hold it around a handler
        const int error = bench_nfsrv_getattr(&nd, &mrq);
        netexport_rdunlock();
        KT_ASSERT_EQ(error, 0);
        // Every call measured must be the answered one, not a refusal.
        if (reply_status(mrq) != 0 || nfsd_bench::chain_len(mrq) != 28 + NFSX_V3FATTR) bad++;
        m_freem(mrq);
        kauth_cred_free(nd.nd_cr);
    }
    KT_EXPECT_EQ(bad, 0);
    m_freem(nam);
    netexport_unmount(mp);
}
