// Instruction cost of one frame through an aggregation: a 64-byte IPv4
// datagram on agr0's send queue, then its start routine: the port choice by
// the frame hash over two distributing ports, the header carried to the
// port and the port's Ethernet output.  tools/bench-kernel.sh profiles
// bench_agr_start.

#include "kern/tests/ktest_cpu.h"
#include "lib/libkern/libkern.h"
#include "net/ieee8023ad.h"
#include "net/if.h"
#include "net/if_agrvar.h"
#include "net/if_ether.h"
#include "net/if_dl.h"
#include "net/if_media.h"
#include "net/tests/socket_setup.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/mbuf.h"
#include "sys/spl.h"
#include "sys/systm.h"

namespace {

constexpr int kRounds = 64;
const uint8_t kPort[2][6] = {{0x02, 0, 0, 0, 0, 0x31}, {0x02, 0, 0, 0, 0, 0x32}};
const uint8_t kDst[6] = {0x02, 0, 0, 0, 0, 0xdd};

struct ethercom ports[2];
int sent_on[2];

void frees_start(struct ifnet* ifp) {
    while (struct mbuf* m = if_dequeue(&ifp->if_snd)) {
        sent_on[ifp == &ports[1].ec_if]++;
        m_freem(m);
    }
}

// The bench ports report 100 Mb/s full duplex with a link.
int port_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    if (cmd == SIOCGIFMEDIA) {
        auto* ifmr = static_cast<struct ifmediareq*>(data);
        ifmr->ifm_active = IFM_ETHER | 6 | 0x00100000;
        ifmr->ifm_status = IFM_AVALID | IFM_ACTIVE;
        return 0;
    }
    const int rc = ether_ioctl(ifp, cmd, data);
    return rc == ENETRESET ? 0 : rc;  // a new multicast range: nothing to program
}

// agr0 over the two ports, both distributing after the partner defaulted.
struct ifnet* aggregation_up() {
    static struct ifnet* agr;
    if (agr != nullptr) return agr;
    socket_test_setup();
    int unit = 0;
    if (if_clone_lookup("agr0", &unit) == nullptr) agrattach(1);
    if (if_clone_create("agr0") != 0) return nullptr;
    struct ifnet* ifp = ifunit("agr0");
    for (int i = 0; i < 2; i++) {
        struct ifnet* e = &ports[i].ec_if;
        if_initname(e, "abench", i);
        e->if_start = frees_start;
        if_attach(e);
        ether_ifattach(e, kPort[i]);
        e->if_ioctl = port_ioctl;
        if (agr_setport(ifp, AGRCMD_ADDPORT, e) != 0) return nullptr;
        e->if_flags |= IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    }
    ifp->if_flags |= IFF_UP | IFF_RUNNING;
    // Ten seconds of the aggregation's timer at once (defaulted after 3 s,
    // attached after the 2-s wait, distributing), and the transit over.
    struct agr_state* sc = ifp_to_agr(ifp);
    for (int s = 0; s < 10; s++) agrtimer_tick(sc);
    lacp_transit_expire(sc);
    agr = ifp;
    return agr;
}

struct mbuf* datagram(struct ifnet* ifp, int n) {
    uint8_t b[64] = {};
    libkern::memcpy(b, kDst, 6);
    libkern::memcpy(b + 6, CLLADDR(ifp->if_sadl), 6);
    b[12] = 0x08;
    b[14] = 0x45, b[17] = 50, b[22] = 64, b[23] = 17;
    b[26] = 10, b[29] = 1, b[30] = 10, b[33] = static_cast<uint8_t>(n);
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    libkern::memcpy(mtod(m, void*), b, sizeof b);
    m->m_len = m->m_pkthdr.pktlen = sizeof b;
    return m;
}

}  // namespace

__attribute__((noinline)) void bench_agr_start(struct ifnet* ifp) { agr_start(ifp); }

KTEST(bench, agr_frame) {
    struct ifnet* ifp;
    {
        ktest_cpu::fixture f;
        ifp = aggregation_up();
    }
    KT_ASSERT_TRUE(ifp != nullptr);
    const uint64_t before = ifp->if_opackets;
    for (int i = 0; i < kRounds; i++) {
        const int s = splnet();
        if_enqueue_tail(&ifp->if_snd, datagram(ifp, i));
        bench_agr_start(ifp);
        splx(s);
    }
    KT_EXPECT_EQ(ifp->if_opackets - before, static_cast<uint64_t>(kRounds));
    // The datagrams' addresses spread them over both ports.
    KT_EXPECT_TRUE(sent_on[0] > 0 && sent_on[1] > 0);
}
