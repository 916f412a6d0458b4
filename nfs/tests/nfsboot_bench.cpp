// Instruction cost of the BOOTP/DHCP reply filter on a full-size answer,
// measured on the board by tools/bench-kernel.sh: the 548-byte offer of a
// DHCP server with the options a diskless client asks for, passed to
// bootpcheck as the socket would hand it over (one cluster).

#include "lib/libkern/libkern.h"
#include "net/tests/mbuf_setup.h"
#include "netinet/in.h"
#include "nfs/bootp.h"
#include "nfs/nfsdiskless.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/mbuf.h"

namespace {

constexpr int kRounds = 200;
const uint8_t kHaddr[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};

uint8_t* option(uint8_t* p, uint8_t tag, const void* data, uint8_t len) {
    *p++ = tag;
    *p++ = len;
    memcpy(p, data, len);
    return p + len;
}

void make_offer(struct bootp* bp, uint32_t xid) {
    memset(bp, 0, sizeof *bp);
    bp->bp_op = 2;
    bp->bp_htype = 1;
    bp->bp_hlen = 6;
    bp->bp_xid = xid;
    bp->bp_yiaddr.s_addr = htonl(0xc6336432);
    bp->bp_siaddr.s_addr = htonl(0xc6336401);
    memcpy(bp->bp_chaddr, kHaddr, sizeof kHaddr);
    memcpy(bp->bp_sname, "srv", 3);
    const uint8_t cookie[4] = {99, 130, 83, 99};
    memcpy(bp->bp_vend, cookie, 4);
    uint8_t* p = bp->bp_vend + 4;
    const uint8_t type = 2;
    const uint32_t mask = htonl(0xffffff00), router = htonl(0xc63364fe), server = htonl(0xc6336401);
    const uint32_t lease = htonl(300);
    const uint8_t mtu[2] = {0x05, 0xdc};
    p = option(p, 53, &type, 1);
    p = option(p, 54, &server, 4);
    p = option(p, 51, &lease, 4);
    p = option(p, 1, &mask, 4);
    p = option(p, 3, &router, 4);
    p = option(p, 26, mtu, 2);
    p = option(p, 12, "diskless", 8);
    p = option(p, 15, "example.org", 11);
    p = option(p, 17, "/export/root/cats", 17);
    *p = 255;
}

}  // namespace

extern "C" __attribute__((noinline)) int bench_bootpcheck_548(struct mbuf** mp, struct bootpcontext* bpc) {
    return bootpcheck(mp, bpc);
}

KTEST_AT(bench, nfs_bootpcheck548, KTEST_POINT_ROOT) {
    mbuf_test_setup();  // the test points come before the start-up makes the mbuf pools
    static struct bootp offer, reply;
    const uint32_t xid = 0xffffff01u;
    make_offer(&offer, xid);
    for (int i = 0; i < kRounds; i++) {
        struct mbuf* m = m_getcl(MBUF_WAIT, MT_DATA, M_PKTHDR);
        KT_ASSERT_TRUE(m != nullptr);
        memcpy(mtod(m, void*), &offer, sizeof offer);
        m->m_len = m->m_pkthdr.pktlen = sizeof offer;
        struct bootpcontext bpc = {};
        bpc.xid = xid;
        bpc.haddr = kHaddr;
        bpc.halen = sizeof kHaddr;
        bpc.replybuf = &reply;
        bpc.expected_dhcpmsgtype = 2;
        KT_ASSERT_EQ(bench_bootpcheck_548(&m, &bpc), 0);
        KT_ASSERT_TRUE(bpc.dhcp_ok);
        KT_ASSERT_EQ(bpc.replylen, 548);
        m_freem(m);
    }
}
