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
#include "netinet6/tests/bench_ether6.h"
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

constexpr struct sockaddr_in6 kPeerAddr = bench_ether6::sin6_of(0, 1);
constexpr struct sockaddr_in6 kOwnAddr = bench_ether6::sin6_of(0, 2);

// bench6e with 2001:db8::2/64 and the peer, once per boot.
bool stack_up() {
    static bool up;
    if (up) return true;
    socket_test_setup();
    if (lo0ifp == nullptr) loopattach(1);
    if (!bench_ether6::up(ifp, "bench6e", bench_icmp6_start, kOwn, kOwnAddr, kPeer, kPeerAddr, &peer_rt)) return false;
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
