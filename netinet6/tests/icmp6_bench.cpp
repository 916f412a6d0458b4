// Instruction cost of an echo request from IPv6 input to its reply's
// hand-off to the interface, profiled by tools/bench-kernel.sh from
// ip6intr's entry to the interface start routine's
// (ip6intr:bench_icmp6_start): a 56-byte echo request from 2001:db8::1, a
// REACHABLE neighbour on an Ethernet interface of the bench's own (bench6e
// unit 0), to its address 2001:db8::2; the start routine frees what it is
// handed.

#include <machine/cpu.h>

#include "kern/tests/ktest_cpu.h"
#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_loop.h"
#include "net/pktqueue.h"
#include "net/route.h"
#include "net/tests/socket_setup.h"
#include "netinet/in.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "sys/kauth.h"
#include "sys/ktest.h"
#include "sys/mbuf.h"
#include "sys/spl.h"
#include "sys/systm.h"

extern "C" {

int bench_icmp6_replies;

__attribute__((noinline)) void bench_icmp6_start(struct ifnet* ifp) {
    while (struct mbuf* m = if_dequeue(&ifp->if_snd)) {
        uint8_t type = 0;
        if (m->m_pkthdr.pktlen > 14 + 40) m_copydata(m, 14 + 40, 1, &type);
        if (type == ICMP6_ECHO_REPLY) bench_icmp6_replies++;
        m_freem(m);
    }
}
}

namespace {

constexpr int kRounds = 64;
constexpr int kData = 56;
const uint8_t kOwn[6] = {0x02, 0, 0, 0, 0, 0x07};
const uint8_t kPeer[6] = {0x02, 0, 0, 0, 0, 0x01};

struct ethercom ec;
struct ifnet* const ifp = &ec.ec_if;
struct rtentry* peer_rt;

constexpr struct sockaddr_in6 sin6_of(uint8_t last) {
    struct sockaddr_in6 s = {};
    s.sin6_len = sizeof s;
    s.sin6_family = AF_INET6;
    s.sin6_addr.s6_addr[0] = 0x20, s.sin6_addr.s6_addr[1] = 0x01;
    s.sin6_addr.s6_addr[2] = 0x0d, s.sin6_addr.s6_addr[3] = 0xb8;
    s.sin6_addr.s6_addr[15] = last;
    return s;
}
constexpr struct sockaddr_in6 kPeerAddr = sin6_of(1);
constexpr struct sockaddr_in6 kOwnAddr = sin6_of(2);

int bench_ioctl(struct ifnet* i, u_long cmd, void* data) {
    const int error = ether_ioctl(i, cmd, data);
    return error == ENETRESET ? 0 : error;
}

// bench6e with 2001:db8::2/64 (no detection) and the peer as a user's
// static neighbour (REACHABLE, no timer), once per boot.
bool stack_up() {
    static bool up;
    if (up) return true;
    socket_test_setup();
    if (lo0ifp == nullptr) loopattach(1);
    if_initname(ifp, "bench6e", 0);
    ifp->if_start = bench_icmp6_start;
    ifp->if_ioctl = bench_ioctl;
    if_attach(ifp);
    ether_ifattach(ifp, kOwn);
    ifp->if_flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    if (ifp->if_afdata[AF_INET6] == nullptr) return false;

    struct in6_alias_request r = {};
    strlcpy(r.name, ifp->if_xname, sizeof r.name);
    r.addr = kOwnAddr;
    r.prefixmask.sin6_len = sizeof r.prefixmask;
    r.prefixmask.sin6_family = AF_INET6;
    in6_prefixlen2mask(&r.prefixmask.sin6_addr, 64);
    r.flags = IN6_IFF_NODAD;
    r.lifetime.valid_time = r.lifetime.pref_time = IN6_LIFETIME_INFINITE;
    {
        const int s = splsoftnet();
        // Straight to the address layer: users may not ask for no detection.
        const int error = in6_update_ifa(ifp, &r, nullptr, 0);
        splx(s);
        if (error != 0) return false;
    }
    struct in6_ifaddr* ia = in6ifa_ifpwithaddr(ifp, &kOwnAddr.sin6_addr);
    if (ia == nullptr) return false;
    // As detection leaves it once it has run.
    ia->flags6 &= ~IN6_IFF_TENTATIVE;
    if ((ia->flags6 & IN6_IFF_NOTREADY) != 0) return false;

    union {
        struct sockaddr_dl sdl;
        uint8_t b[20];
    } gw = {};
    if (sockaddr_dl_init(&gw.sdl, sizeof gw, ifp->if_index, IFT_ETHER, nullptr, 0, kPeer, 6) == nullptr) return false;
    gw.sdl.sdl_len = sizeof gw;
    struct rt_addrinfo info = {};
    info.rti_info[RTAX_DST] = reinterpret_cast<const struct sockaddr*>(&kPeerAddr);
    info.rti_info[RTAX_GATEWAY] = sdltosa(&gw.sdl);
    info.rti_flags = RTF_HOST | RTF_STATIC;
    info.rti_ifa = &ia->ifa;
    if (rtrequest1(RTM_ADD, &info, &peer_rt) != 0 || peer_rt == nullptr) return false;
    const auto* ln = static_cast<const struct llinfo_nd6*>(peer_rt->rt_llinfo);
    if (ln == nullptr || ln->ln_state != ND_STATE_REACHABLE) return false;
    up = true;
    return true;
}

// The request as Ethernet input leaves it: IPv6 header first.
struct mbuf* request(uint16_t seq) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_data += max_linkhdr;
    const int len = static_cast<int>(sizeof(struct ip6_hdr)) + ICMP6_MINLEN + kData;
    auto* ip6 = mtod(m, struct ip6_hdr*);
    memset(ip6, 0, static_cast<size_t>(len));
    *reinterpret_cast<uint8_t*>(ip6) = IPV6_VERSION;
    ip6->ip6_plen = htons(ICMP6_MINLEN + kData);
    ip6->ip6_nxt = IPPROTO_ICMPV6;
    ip6->ip6_hlim = 64;
    ip6->ip6_src = kPeerAddr.sin6_addr;
    ip6->ip6_dst = kOwnAddr.sin6_addr;
    auto* icmp6 = reinterpret_cast<struct icmp6_hdr*>(ip6 + 1);
    icmp6->icmp6_type = ICMP6_ECHO_REQUEST;
    icmp6->icmp6_id = htons(0x1234);
    icmp6->icmp6_seq = htons(seq);
    for (int i = 0; i < kData; i++) reinterpret_cast<uint8_t*>(icmp6 + 1)[i] = static_cast<uint8_t>(i);
    m->m_len = m->m_pkthdr.pktlen = len;
    m->m_pkthdr.rcvif = ifp;
    icmp6->icmp6_cksum = static_cast<uint16_t>(in6_cksum(m, IPPROTO_ICMPV6, sizeof(struct ip6_hdr), ICMP6_MINLEN + kData));
    return m;
}

}  // namespace

KTEST(bench, icmp6_echo) {
    {
        ktest_cpu::fixture f;
        KT_ASSERT_TRUE(stack_up());
    }
    bench_icmp6_replies = 0;
    for (int i = 0; i < kRounds; i++) {
        const int s = splsoftnet();
        KT_ASSERT_TRUE(pktq_enqueue(ip6_pktq, request(static_cast<uint16_t>(i)), 0));
        ip6intr(nullptr);
        splx(s);
    }
    KT_EXPECT_EQ(bench_icmp6_replies, kRounds);
}
