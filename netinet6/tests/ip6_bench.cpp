// Instruction cost of the IPv6 data paths, profiled by tools/bench-kernel.sh
// on an Ethernet interface of the bench's own (bench6u unit 0,
// 2001:db8:1::2/64) with the peer 2001:db8:1::1 a REACHABLE neighbour.
// Receive: one UDP datagram of 64 data bytes for a socket bound to its
// port, checksum checked in software (no offload flags on the packet),
// from the IPv6 soft interrupt (bench_ip6intr, over ip6intr) to the
// datagram's wake-up of the socket (bench_ip6intr:sorwakeup).  Send: a
// 3000-byte UDP datagram as the transport hands it down (checksum
// deferred, a route cache kept across sends), through ip6_output
// (bench_ip6_output) as three fragments for the 1500-byte link, up to the
// interface start routine's sight of the third
// (bench_ip6_output:bench_ip6_third_fragment).

#include <machine/cpu.h>

#include "kern/tests/ktest_cpu.h"
#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "net/if_loop.h"
#include "net/pktqueue.h"
#include "net/route.h"
#include "net/tests/socket_setup.h"
#include "netinet/in.h"
#include "netinet/udp.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/tests/bench_ether6.h"
#include "sys/ktest.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/uidinfo.h"

extern "C" {

int bench_ip6_third_fragments;

__attribute__((noinline)) void bench_ip6_third_fragment(void) { bench_ip6_third_fragments++; }

// Leaves the frames queued for the case to check; the third of a
// datagram is the end of the send path.
__attribute__((noinline)) void bench_ip6_start(struct ifnet* ifp) {
    if (ifp->if_snd.ifq_len == 3) bench_ip6_third_fragment();
}

__attribute__((noinline)) void bench_ip6intr(void) { ip6intr(nullptr); }

__attribute__((noinline)) int bench_ip6_output(struct mbuf* m, struct route_cache* ro) {
    return ip6_output(m, nullptr, ro, 0, nullptr, nullptr, nullptr);
}
}

namespace {

constexpr int kRounds = 64;
constexpr int kRecvData = 64;
constexpr int kSendLen = 3000;  // UDP header and data
constexpr int kFragData = 1448;  // (1500 - 40 - 8) rounded down to 8
constexpr uint16_t kPort = 5000, kPeerPort = 4000;
const uint8_t kOwn[6] = {0x02, 0, 0, 0, 0, 0x08};
const uint8_t kPeer[6] = {0x02, 0, 0, 0, 0, 0x01};
constexpr struct sockaddr_in6 kPeerAddr = bench_ether6::sin6_of(1, 1);
constexpr struct sockaddr_in6 kOwnAddr = bench_ether6::sin6_of(1, 2);

struct ethercom ec;
struct ifnet* const ifp = &ec.ec_if;
struct rtentry* peer_rt;

bool stack_up() {
    static bool up;
    if (up) return true;
    socket_test_setup();
    if (uihashtbl == nullptr) uid_init();
    if (lo0ifp == nullptr) loopattach(1);
    if (!bench_ether6::up(ifp, "bench6u", bench_ip6_start, kOwn, kOwnAddr, kPeer, kPeerAddr, &peer_rt)) return false;
    up = true;
    return true;
}

uint32_t sum16(const uint8_t* p, int n, uint32_t s = 0) {
    for (int i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
    return s;
}
uint32_t fold(uint32_t s) {
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return s;
}
// The pseudo-header's sum for a UDP datagram of len bytes between from
// and to.
uint32_t pseudo_sum(const struct in6_addr& from, const struct in6_addr& to, int len) {
    uint32_t s = sum16(from.s6_addr, 16, sum16(to.s6_addr, 16));
    return s + static_cast<uint32_t>(len >> 16) + static_cast<uint32_t>(len & 0xffff) + IPPROTO_UDP;
}

void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void ip6_header(uint8_t* p, const struct in6_addr& from, const struct in6_addr& to, int plen) {
    memset(p, 0, sizeof(struct ip6_hdr));
    p[0] = IPV6_VERSION;
    put16(p + 4, static_cast<uint32_t>(plen));
    p[6] = IPPROTO_UDP;
    p[7] = 64;
    memcpy(p + 8, from.s6_addr, 16);
    memcpy(p + 24, to.s6_addr, 16);
}

// A 64-byte datagram from the peer's port to ours as Ethernet input
// leaves it, its checksum set, no offload flags.
struct mbuf* udp_in() {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_data += max_linkhdr;
    const int ulen = 8 + kRecvData;
    auto* p = mtod(m, uint8_t*);
    ip6_header(p, kPeerAddr.sin6_addr, kOwnAddr.sin6_addr, ulen);
    uint8_t* u = p + sizeof(struct ip6_hdr);
    put16(u, kPeerPort);
    put16(u + 2, kPort);
    put16(u + 4, ulen);
    put16(u + 6, 0);
    for (int i = 0; i < kRecvData; i++) u[8 + i] = static_cast<uint8_t>(i);
    uint32_t s = ~fold(sum16(u, ulen, pseudo_sum(kPeerAddr.sin6_addr, kOwnAddr.sin6_addr, ulen))) & 0xffff;
    put16(u + 6, s == 0 ? 0xffff : s);
    m->m_len = m->m_pkthdr.pktlen = static_cast<int>(sizeof(struct ip6_hdr)) + ulen;
    m->m_pkthdr.rcvif = ifp;
    return m;
}

// The 3000-byte datagram to the peer as the transport hands it to
// ip6_output: headers in a packet-header buffer, data in clusters, the
// pseudo-header's sum in the checksum field and the checksum deferred.
struct mbuf* udp_out(uint8_t fill) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_data += max_linkhdr;
    auto* p = mtod(m, uint8_t*);
    ip6_header(p, kOwnAddr.sin6_addr, kPeerAddr.sin6_addr, kSendLen);
    uint8_t* u = p + sizeof(struct ip6_hdr);
    put16(u, kPort);
    put16(u + 2, kPeerPort);
    put16(u + 4, kSendLen);
    put16(u + 6, fold(pseudo_sum(kOwnAddr.sin6_addr, kPeerAddr.sin6_addr, kSendLen)));
    m->m_len = static_cast<int>(sizeof(struct ip6_hdr)) + 8;
    struct mbuf** tail = &m->m_next;
    for (int left = kSendLen - 8; left > 0;) {
        struct mbuf* c = m_getcl(MBUF_WAIT, MT_DATA, 0);
        c->m_len = left < MCLBYTES ? left : MCLBYTES;
        memset(mtod(c, void*), fill, static_cast<size_t>(c->m_len));
        left -= c->m_len;
        *tail = c;
        tail = &c->m_next;
    }
    m->m_pkthdr.pktlen = static_cast<int>(sizeof(struct ip6_hdr)) + kSendLen;
    m->m_pkthdr.csum_flags = M_CSUM_UDPv6;
    m->m_pkthdr.csum_data = 6;
    return m;
}

struct socket* udp6_socket() {
    struct socket* so = nullptr;
    if (socreate(AF_INET6, &so, SOCK_DGRAM, 0, curlwp, nullptr) != 0) return nullptr;
    struct mbuf* nam = m_get(MBUF_WAIT, MT_SONAME);
    struct sockaddr_in6 any = {};
    any.sin6_len = sizeof any;
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(kPort);
    memcpy(mtod(nam, void*), &any, sizeof any);
    nam->m_len = sizeof any;
    const int error = sobind(so, nam, curlwp);
    m_freem(nam);
    if (error != 0) {
        (void)soclose(so);
        return nullptr;
    }
    return so;
}

// The frames on the interface's queue are one datagram's three fragments
// in order, the UDP checksum over their data right.
bool fragments_right() {
    if (ifp->if_snd.ifq_len != 3) return false;
    static uint8_t data[kSendLen];
    uint32_t id = 0;
    bool ok = true;
    for (int i = 0; i < 3; i++) {
        struct mbuf* f = if_dequeue(&ifp->if_snd);
        if (f == nullptr) return false;
        const int flen = i < 2 ? kFragData : kSendLen - 2 * kFragData;
        uint8_t h[14 + 40 + 8];
        if (f->m_pkthdr.pktlen != static_cast<int>(sizeof h) + flen) {
            ok = false;
        } else {
            m_copydata(f, 0, sizeof h, h);
            uint32_t fid;
            memcpy(&fid, h + 58, 4);
            if (i == 0) id = fid;
            const uint32_t offlg = static_cast<uint32_t>(h[56] << 8 | h[57]);
            ok = ok && h[14 + 6] == IPPROTO_FRAGMENT && h[54] == IPPROTO_UDP && fid == id &&
                 offlg == static_cast<uint32_t>(i * kFragData | (i < 2 ? 1 : 0)) &&
                 (h[18] << 8 | h[19]) == 8 + flen;
            m_copydata(f, sizeof h, flen, data + i * kFragData);
        }
        m_freem(f);
    }
    return ok && fold(sum16(data, kSendLen, pseudo_sum(kOwnAddr.sin6_addr, kPeerAddr.sin6_addr, kSendLen))) == 0xffff;
}

}  // namespace

KTEST(bench, ip6_udp6_input) {
    {
        ktest_cpu::fixture f;
        KT_ASSERT_TRUE(stack_up());
    }
    struct socket* so = udp6_socket();
    KT_ASSERT_TRUE(so != nullptr);
    int got = 0;
    // Round 0 is not profiled: it takes the pools' first pages.
    for (int i = 0; i <= kRounds; i++) {
        // Above the soft interrupt, so that the queue is taken here.
        const int s = splsoftnet();
        const bool queued = pktq_enqueue(ip6_pktq, udp_in(), 0);
        if (queued && i == 0) ip6intr(nullptr);
        if (queued && i != 0) bench_ip6intr();
        splx(s);
        solock(so);
        // The sender's address and the data.
        if (so->so_rcv.sb_cc == sizeof(struct sockaddr_in6) + kRecvData && i != 0) got++;
        sbflush(&so->so_rcv);
        sounlock(so);
    }
    KT_EXPECT_EQ(got, kRounds);
    (void)soclose(so);
}

KTEST(bench, ip6_output_fragments) {
    {
        ktest_cpu::fixture f;
        KT_ASSERT_TRUE(stack_up());
    }
    KT_ASSERT_EQ(static_cast<int>(ifp->if_mtu), 1500);
    // As a connected socket's: filled by round 0, which is not profiled.
    static struct route_cache ro;
    bench_ip6_third_fragments = 0;
    int sent = 0, right = 0;
    for (int i = 0; i <= kRounds; i++) {
        struct mbuf* m = udp_out(static_cast<uint8_t>(i));
        const int s = splsoftnet();
        const int error = i == 0 ? ip6_output(m, nullptr, &ro, 0, nullptr, nullptr, nullptr) : bench_ip6_output(m, &ro);
        splx(s);
        sent += error == 0;
        right += fragments_right();
        while (struct mbuf* left = if_dequeue(&ifp->if_snd)) m_freem(left);
    }
    rtcache_free(&ro);
    KT_EXPECT_EQ(sent, kRounds + 1);
    KT_EXPECT_EQ(right, kRounds + 1);
    KT_EXPECT_EQ(bench_ip6_third_fragments, kRounds + 1);
}
