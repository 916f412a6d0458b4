// Instruction cost of one PPPoE session frame from the soft interrupt to
// IPv4's packet queue: a 64-byte frame of the session (IPv4 inside) on
// ppoeinq as Ethernet input leaves it, then the soft interrupt's handler:
// session lookup, header checks, the engine's input and the queueing for
// IPv4.  tools/bench-kernel.sh profiles bench_pppoe_softintr.

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "net/if_pppoe.h"
#include "net/pktqueue.h"
#include "net/tests/socket_setup.h"
#include "netinet/ip_var.h"
#include "kern/tests/ktest_cpu.h"
#include "sys/ktest.h"
#include "sys/mbuf.h"
#include "sys/spl.h"

namespace {

constexpr int kRounds = 64;
constexpr uint16_t kSession = 0x1234;
const uint8_t kOwn[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const uint8_t kAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0xac};

struct ethercom ec;

void frees_start(struct ifnet* ifp) {
    while (struct mbuf* m = if_dequeue(&ifp->if_snd)) m_freem(m);
}

// pppoe0 on the bench's Ethernet interface in the state a session with
// IPCP opened leaves it.
struct pppoe_softc* session_up() {
    static struct pppoe_softc* sc;
    if (sc != nullptr) return sc;
    socket_test_setup();
    struct ifnet* eth = &ec.ec_if;
    if_initname(eth, "pbench", 0);
    eth->if_start = frees_start;
    if_attach(eth);
    ether_ifattach(eth, kOwn);
    eth->if_flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    if (pppoe_softintr == nullptr) pppoeattach(1);
    if (if_clone_create("pppoe0") != 0) return nullptr;
    struct ifnet* ifp = ifunit("pppoe0");
    auto* s = static_cast<struct pppoe_softc*>(ifp->if_softc);
    struct pppoe_disc_params parms {};
    libkern::strlcpy(parms.eth_ifname, "pbench0", sizeof parms.eth_ifname);
    if (pppoe_ioctl(ifp, PPPOE_SETDISC, &parms) != 0) return nullptr;
    const int spl = splnet();
    s->sc_state = PPPOE_STATE_SESSION;
    s->sc_session = kSession;
    libkern::memcpy(s->sc_dest, kAC, sizeof kAC);
    ifp->if_flags |= IFF_UP | IFF_RUNNING;
    s->sc_sppp.pp_phase = SPPP_PHASE_NETWORK;
    s->sc_sppp.state[IDX_IPCP] = STATE_OPENED;
    splx(spl);
    sc = s;
    return sc;
}

struct mbuf* session_frame() {
    uint8_t b[64] = {};
    libkern::memcpy(b, kOwn, 6);
    libkern::memcpy(b + 6, kAC, 6);
    b[12] = 0x88, b[13] = 0x64;
    b[14] = PPPOE_VERTYPE, b[15] = 0;
    b[16] = kSession >> 8, b[17] = kSession & 0xff;
    b[18] = 0, b[19] = 44;     // PPP protocol and a 42-byte datagram
    b[20] = 0x00, b[21] = 0x21;  // IPv4
    b[22] = 0x45, b[25] = 42, b[30] = 64, b[31] = 17;
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    libkern::memcpy(mtod(m, void*), b, sizeof b);
    m->m_len = m->m_pkthdr.pktlen = sizeof b;
    m->m_pkthdr.rcvif = &ec.ec_if;
    return m;
}

}  // namespace

__attribute__((noinline)) void bench_pppoe_softintr(void) { pppoe_softintr_handler(nullptr); }

KTEST(bench, pppoe_session_frame) {
    struct pppoe_softc* sc;
    {
        ktest_cpu::fixture f;
        sc = session_up();
    }
    KT_ASSERT_TRUE(sc != nullptr);
    KT_ASSERT_TRUE(ip_pktq != nullptr);
    int delivered = 0;
    for (int i = 0; i < kRounds; i++) {
        struct mbuf* m = session_frame();
        // Above the network soft interrupts, so that IPv4's queue is taken here.
        const int s = splsoftnet();
        {
            const int q = splnet();
            if_enqueue_tail(&ppoeinq, m);
            splx(q);
        }
        bench_pppoe_softintr();
        while (struct mbuf* got = pktq_dequeue(ip_pktq)) {
            delivered++;
            m_freem(got);
        }
        splx(s);
    }
    KT_EXPECT_EQ(delivered, kRounds);
}
