// gif on the board: the cloners registered, and an echo
// request arriving inside IPv4-in-IPv4 on an Ethernet interface answered
// back through the tunnel: the outer header read from the frame the
// interface is handed, the inner reply from the kernel's own ICMP.

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "net/if_gif.h"
#include "net/if_stf.h"
#include "net/route.h"
#include "net/tests/socket_setup.h"
#include "netinet/in.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "netinet/tests/bench_ether.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/mbuf.h"
#include "sys/sockio.h"
#include "sys/spl.h"
#include "sys/systm.h"

namespace {

const uint8_t kOwn[6] = {0x02, 0, 0, 0, 0x47, 0x02};
const uint8_t kPeer[6] = {0x02, 0, 0, 0, 0x47, 0x01};
constexpr uint32_t kOwnAddr = 0xc0000202u;   // 192.0.2.2
constexpr uint32_t kPeerAddr = 0xc0000201u;  // 192.0.2.1
constexpr uint32_t kInnerOwn = 0x0a2f0002u;  // 10.47.0.2 on gif
constexpr uint32_t kInnerPeer = 0x0a2f0001u;

struct ethercom ec;
struct ifqueue_kept {
    struct mbuf* m[8];
    int n;
} kept;

void keep_start(struct ifnet* ifp) {
    while (struct mbuf* m = if_dequeue(&ifp->if_snd)) {
        if (kept.n < 8)
            kept.m[kept.n++] = m;
        else
            m_freem(m);
    }
}

void put16(uint8_t* p, unsigned v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void put32(uint8_t* p, uint32_t v) { put16(p, v >> 16), put16(p + 2, v & 0xffff); }
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }
uint16_t fold(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += uint32_t(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}
void ip_header(uint8_t* p, size_t total, uint8_t proto, uint32_t src, uint32_t dst, uint8_t ttl) {
    memset(p, 0, 20);
    p[0] = 0x45;
    put16(p + 2, unsigned(total));
    put16(p + 4, 0x4701);
    p[8] = ttl;
    p[9] = proto;
    put32(p + 12, src);
    put32(p + 16, dst);
    put16(p + 10, fold(p, 20));
}

// Peer to us: Ethernet, outer IPv4 (protocol 4), inner IPv4 carrying an
// ICMP echo request of 16 data bytes to the tunnel's inner address.
struct mbuf* encapsulated_echo() {
    uint8_t f[14 + 20 + 20 + 8 + 16];
    memcpy(f, kOwn, 6);
    memcpy(f + 6, kPeer, 6);
    put16(f + 12, ETHERTYPE_IP);
    uint8_t* icmp = f + 14 + 40;
    memset(icmp, 0, 24);
    icmp[0] = 8;
    put16(icmp + 4, 0x4747);
    put16(icmp + 6, 1);
    for (int i = 0; i < 16; i++) icmp[8 + i] = uint8_t(i);
    put16(icmp + 2, fold(icmp, 24));
    ip_header(f + 14 + 20, 44, 1, kInnerPeer, kInnerOwn, 64);
    ip_header(f + 14, 64, 4, kPeerAddr, kOwnAddr, 30);
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    memcpy(mtod(m, void*), f, sizeof f);
    m->m_len = m->m_pkthdr.pktlen = sizeof f;
    m->m_pkthdr.rcvif = &ec.ec_if;
    return m;
}

struct ifnet* tunnel_up() {
    socket_test_setup();
    if (!bench_ether::up(&ec.ec_if, 7, keep_start, kOwn, kOwnAddr, 0xc00002ffu, kPeer, kPeerAddr)) return nullptr;
    int unit;
    if (if_clone_lookup("gif0", &unit) == nullptr) gifattach(1);
    if (if_clone_create("gif47") != 0) return nullptr;
    struct ifnet* g = ifunit("gif47");
    if (g == nullptr) return nullptr;
    struct in_alias_request t = {};
    t.addr = bench_ether::sin_of(kOwnAddr);
    t.dstaddr = bench_ether::sin_of(kPeerAddr);
    if (gif_ioctl(g, SIOCSIFPHYADDR, &t) != 0) return nullptr;
    struct in_alias_request a = {};
    memcpy(a.name, g->if_xname, sizeof a.name);
    a.addr = bench_ether::sin_of(kInnerOwn);
    a.dstaddr = bench_ether::sin_of(kInnerPeer);
    a.mask = bench_ether::sin_of(0xffffffffu);
    if (in_control(nullptr, SIOCAIFADDR, &a, g) != 0) return nullptr;
    return g;
}

// The tunnel and its outer interface go, with their addresses and routes:
// later tests use the same documentation network.
void tunnel_down() {
    (void)if_clone_destroy("gif47");
    if (ec.ec_if.if_index != 0) {
        ether_ifdetach(&ec.ec_if);
        if_detach(&ec.ec_if);
        memset(&ec, 0, sizeof ec);
    }
    for (int i = 0; i < kept.n; i++) m_freem(kept.m[i]);
    kept.n = 0;
}

}  // namespace

// Once the root is mounted, over the real routing tables and domains; the
// in-kernel tests still run before the pseudo-devices' start-up step.
KTEST_AT(gif, cloners_registered_by_attach, KTEST_POINT_ROOT) {
    int unit = -1;
    if (if_clone_lookup("gif0", &unit) == nullptr) gifattach(1);
    if (if_clone_lookup("stf0", &unit) == nullptr) stfattach(1);
    KT_EXPECT_TRUE(if_clone_lookup("gif0", &unit) != nullptr);
    KT_EXPECT_EQ(unit, 0);
    KT_EXPECT_TRUE(if_clone_lookup("stf0", &unit) != nullptr);
}

KTEST_AT(gif, echo_answered_through_the_tunnel, KTEST_POINT_ROOT) {
    struct ifnet* g = tunnel_up();
    struct down_at_exit {
        ~down_at_exit() { tunnel_down(); }
    } down;
    KT_ASSERT_TRUE(g != nullptr);
    KT_EXPECT_TRUE((g->if_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING));
    for (int i = 0; i < kept.n; i++) m_freem(kept.m[i]);
    kept.n = 0;
    {
        const int s = splnet();
        ether_input(&ec.ec_if, encapsulated_echo());
        splx(s);
    }
    // The soft interrupts' handlers, in the order the packet needs them:
    // the outer datagram, the inner one (the echo answered), the tunnel's
    // output.
    {
        const int s = splsoftnet();
        for (int i = 0; i < 3 && kept.n == 0; i++) {
            ipintr(nullptr);
            gifintr(g->if_softc);
        }
        splx(s);
    }
    KT_ASSERT_EQ(kept.n, 1);
    struct mbuf* m = m_pullup(kept.m[0], 14 + 20 + 20 + 24);
    kept.n = 0;
    KT_ASSERT_TRUE(m != nullptr);
    const uint8_t* f = mtod(m, const uint8_t*);
    KT_EXPECT_EQ(memcmp(f, kPeer, 6), 0);
    KT_EXPECT_EQ(get16(f + 12), ETHERTYPE_IP);
    const uint8_t* o = f + 14;
    KT_EXPECT_EQ(o[0], 0x45);
    KT_EXPECT_EQ(get16(o + 2), 64u);
    KT_EXPECT_EQ(get16(o + 6), 0u);  // DF clear
    KT_EXPECT_EQ(o[8], 30);
    KT_EXPECT_EQ(o[9], 4);
    KT_EXPECT_EQ(fold(o, 20), 0);
    KT_EXPECT_EQ(get32(o + 12), kOwnAddr);
    KT_EXPECT_EQ(get32(o + 16), kPeerAddr);
    const uint8_t* in = o + 20;
    KT_EXPECT_EQ(in[9], 1);
    KT_EXPECT_EQ(get32(in + 12), kInnerOwn);
    KT_EXPECT_EQ(get32(in + 16), kInnerPeer);
    KT_EXPECT_EQ(in[20], 0);  // echo reply
    KT_EXPECT_EQ(get16(in + 24), 0x4747u);
    KT_EXPECT_EQ(g->if_ipackets, 1u);
    KT_EXPECT_EQ(g->if_opackets, 1u);
    m_freem(m);
}
