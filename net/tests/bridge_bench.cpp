// Instruction cost of one known-unicast frame through the bridge: a
// 64-byte frame received on one member for a host learned behind the
// other, with 1,000 addresses in the table, from the member's input hook
// (bridge_input) through the forwarding queue's handler (bridge_forward)
// to the other member's start hook.  tools/bench-kernel.sh profiles
// bench_bridge_unicast.

#include "kern/tests/ktest_cpu.h"
#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_bridgevar.h"
#include "net/if_ether.h"
#include "net/tests/socket_setup.h"
#include "sys/ktest.h"
#include "sys/mbuf.h"
#include "sys/spl.h"

namespace {

constexpr int kRounds = 64;
constexpr int kLearned = 1000;
const uint8_t kOwn[2][6] = {{0x02, 0, 0, 0, 0xbe, 0x01}, {0x02, 0, 0, 0, 0xbe, 0x02}};
const uint8_t kSrc[6] = {0x02, 0, 0, 0x11, 0, 0x01};

struct ethercom ec[2];
int started;

// The start hook leaves the frame queued for the bench to take.
void counts_start(struct ifnet*) { started++; }

void host_addr(int i, uint8_t out[6]) {
    const uint8_t a[6] = {0x02, 0x00, 0x22, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0x07};
    libkern::memcpy(out, a, 6);
}

// bridge0 running over two members of the bench's own, with kLearned
// hosts behind the second.
struct bridge_state* bridge_up() {
    static struct bridge_state* sc;
    if (sc != nullptr) return sc;
    socket_test_setup();
    if (bridge_rtnode_pool.pr_size == 0) bridgeattach(1);
    for (int i = 0; i < 2; i++) {
        struct ifnet* ifp = &ec[i].ec_if;
        if_initname(ifp, "bbench", i);
        ifp->if_start = counts_start;
        if_attach(ifp);
        ether_ifattach(ifp, kOwn[i]);
        ifp->if_flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    }
    if (if_clone_create("bridge0") != 0) return nullptr;
    struct ifnet* bifp = ifunit("bridge0");
    auto* s = static_cast<struct bridge_state*>(bifp->if_softc);
    const int spl = splnet();
    int error = 0;
    for (int i = 0; i < 2 && error == 0; i++) {
        struct bridge_member_req req {};
        libkern::strlcpy(req.ifbr_ifsname, ec[i].ec_if.if_xname, sizeof req.ifbr_ifsname);
        error = bridge_ioctl_add(s, &req);
    }
    s->sc_brtmax = 2 * kLearned;
    for (int i = 0; i < kLearned && error == 0; i++) {
        uint8_t a[6];
        host_addr(i, a);
        error = bridge_rtupdate(s, a, &ec[1].ec_if, 0, 0);
    }
    if (error == 0) error = bridge_init(bifp);
    splx(spl);
    if (error != 0 || s->sc_brtcnt != kLearned) return nullptr;
    sc = s;
    return sc;
}

struct mbuf* unicast_frame(int host) {
    uint8_t b[64] = {};
    host_addr(host, b);
    libkern::memcpy(b + 6, kSrc, 6);
    b[12] = 0x08, b[13] = 0x00;
    b[14] = 0x45;
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    libkern::memcpy(mtod(m, void*), b, sizeof b);
    m->m_len = m->m_pkthdr.pktlen = sizeof b;
    m->m_pkthdr.rcvif = &ec[0].ec_if;
    return m;
}

}  // namespace

__attribute__((noinline)) void bench_bridge_unicast(struct bridge_state* sc, struct mbuf* m) {
    bridge_input(&ec[0].ec_if, m);
    bridge_forward(sc);
}

KTEST(bench, bridge_known_unicast) {
    struct bridge_state* sc;
    {
        ktest_cpu::fixture f;
        sc = bridge_up();
    }
    KT_ASSERT_TRUE(sc != nullptr);
    started = 0;
    int relayed = 0;
    for (int i = 0; i < kRounds; i++) {
        struct mbuf* m = unicast_frame((i * 37) % kLearned);
        // Above the network soft interrupts: the forwarding queue is
        // emptied here, by the handler called directly.
        const int s = splsoftnet();
        bench_bridge_unicast(sc, m);
        splx(s);
        while (struct mbuf* got = if_dequeue(&ec[1].ec_if.if_snd)) {
            relayed++;
            m_freem(got);
        }
        while (struct mbuf* got = if_dequeue(&ec[0].ec_if.if_snd)) m_freem(got);
    }
    KT_EXPECT_EQ(relayed, kRounds);
    KT_EXPECT_EQ(started, kRounds);
}
