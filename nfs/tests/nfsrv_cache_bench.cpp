// Instruction cost of the server's request cache on a retransmission,
// measured on the board by tools/bench-kernel.sh: the cache holds 64
// finished requests of one client, and a resent READ among them is found
// in its chain and handed back to be run again (the entry goes back to
// done between rounds, outside the measured function).

#include <machine/cpu.h>

#include "net/tests/mbuf_setup.h"
#include "nfs/nfs.h"
#include "nfs/nfsrvcache.h"
#include "nfs/tests/nfsd_bench_setup.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/mbuf.h"

namespace {

constexpr int kRounds = 200;

}  // namespace

extern "C" __attribute__((noinline)) int bench_nfsrv_getcache_hit(struct nfsrv_request* nd, struct mbuf** mrep) {
    return nfsrv_getcache(nd, nullptr, mrep);
}

KTEST_AT(bench, nfsrv_getcache_hit, KTEST_POINT_ROOT) {
    mbuf_test_setup();
    const bool mine = nfsrvhashtbl == nullptr;
    if (mine) nfsrv_initcache();
    struct nfsrv_request nd = {};
    nd.nd_flag = ND_NFSV3;
    nd.nd_procnum = NFSPROC_READ;
    nd.nd_nam = nfsd_bench::client_address();
    struct mbuf* rep = nullptr;
    for (uint32_t xid = 0x1000; xid < 0x1000 + NFSRVCACHESIZ; xid++) {
        nd.nd_retxid = xid;
        KT_ASSERT_EQ(nfsrv_getcache(&nd, nullptr, &rep), RC_DOIT);
        nfsrv_updatecache(&nd, 1, nullptr);
    }
    nd.nd_retxid = 0x1000 + NFSRVCACHESIZ / 2;
    for (int i = 0; i < kRounds; i++) {
        KT_ASSERT_EQ(bench_nfsrv_getcache_hit(&nd, &rep), RC_DOIT);
        nfsrv_updatecache(&nd, 1, nullptr);
    }
    KT_EXPECT_TRUE(rep == nullptr);
    if (mine) nfsrv_finicache();
    m_freem(nd.nd_nam);
}
