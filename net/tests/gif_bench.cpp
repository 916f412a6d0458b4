// Instruction cost of one IPv4-in-IPv4 packet from gif_output to
// ip_output: a 64-byte IPv4 datagram queued by the output hook, then the
// tunnel's soft-interrupt handler taking it off the queue, building the
// outer header and finding the cached route.  tools/bench-kernel.sh
// profiles bench_gif_output and ip_output and reports the difference.

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_gif.h"
#include "net/route.h"
#include "net/tests/socket_setup.h"
#include "netinet/in.h"
#include "netinet/in_var.h"
#include "kern/tests/ktest_cpu.h"
#include "sys/ktest.h"
#include "sys/mbuf.h"
#include "sys/sockio.h"
#include "sys/spl.h"

namespace {

constexpr int kRounds = 64;

struct ifnet wire;
int sent;

int wire_output(struct ifnet*, struct mbuf* m, const struct sockaddr*, struct rtentry*) {
    sent++;
    m_freem(m);
    return 0;
}
int wire_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    if (cmd == SIOCINITIFADDR || cmd == SIOCADDMULTI || cmd == SIOCDELMULTI) return 0;
    return ifioctl_common(ifp, cmd, data);
}

struct sockaddr_in sin_of(uint32_t a) {
    struct sockaddr_in s = {};
    s.sin_length = sizeof s;
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(a);
    return s;
}

// gbench0 at 192.0.2.2/24, and gif9 from there to 192.0.2.1.
struct ifnet* tunnel_up() {
    static struct ifnet* gif;
    if (gif != nullptr) return gif;
    socket_test_setup();
    if (rt_gettable(AF_INET) == nullptr) rt_init();
    if_initname(&wire, "gbench", 0);
    wire.if_output = wire_output;
    wire.if_ioctl = wire_ioctl;
    wire.if_type = IFT_OTHER;
    wire.if_mtu = 1500;
    if_attach(&wire);
    wire.if_flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST;
    struct in_alias_request r = {};
    libkern::strlcpy(r.name, wire.if_xname, sizeof r.name);
    r.addr = sin_of(0xc0000202u);
    r.mask = sin_of(0xffffff00u);
    r.dstaddr = sin_of(0xc00002ffu);
    if (in_control(nullptr, SIOCAIFADDR, &r, &wire) != 0) return nullptr;
    if (gif_clone_create(&gif_cloner, 9) != 0) return nullptr;
    struct ifnet* g = ifunit("gif9");
    if (g == nullptr) return nullptr;
    struct in_alias_request t = {};
    t.addr = sin_of(0xc0000202u);
    t.dstaddr = sin_of(0xc0000201u);
    if (gif_ioctl(g, SIOCSIFPHYADDR, &t) != 0) return nullptr;
    g->if_flags |= IFF_UP;
    gif = g;
    return gif;
}

struct mbuf* datagram() {
    uint8_t b[64] = {0x45, 0, 0, 64, 0, 1, 0, 0, 64, 17};
    b[12] = 198, b[13] = 51, b[14] = 100, b[15] = 7;
    b[16] = 198, b[17] = 51, b[18] = 100, b[19] = 8;
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_data += 32;  // leading space, as the IPv4 output path leaves it
    libkern::memcpy(mtod(m, void*), b, sizeof b);
    m->m_len = m->m_pkthdr.pktlen = sizeof b;
    return m;
}

void encapsulate(struct ifnet* g, struct mbuf* m) {
    const struct sockaddr_in inner = sin_of(0xc6336408u);
    (void)gif_output(g, m, reinterpret_cast<const struct sockaddr*>(&inner), nullptr);
    gifintr(g->if_softc);
}

}  // namespace

__attribute__((noinline)) void bench_gif_output(struct ifnet* g, struct mbuf* m) { encapsulate(g, m); }

KTEST(bench, gif_ipip_output) {
    struct ifnet* g;
    {
        ktest_cpu::fixture f;
        g = tunnel_up();
    }
    KT_ASSERT_TRUE(g != nullptr);
    sent = 0;
    // Round 0 is not profiled: it fills the route cache and the pools.
    for (int i = 0; i <= kRounds; i++) {
        struct mbuf* m = datagram();
        // Above the soft interrupts, so that the handler runs here alone.
        const int s = splsoftnet();
        if (i == 0)
            encapsulate(g, m);
        else
            bench_gif_output(g, m);
        splx(s);
    }
    KT_EXPECT_EQ(sent, kRounds + 1);
}
