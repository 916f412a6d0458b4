// ICMPv6 replies keep the route of the last one: over two test Ethernet
// interfaces (etest8 at 2001:db8:a::1/64, etest9 at 2001:db8:b::1/64),
// echo requests from an off-link peer reach etest8, and the replies
// follow the peer's route wherever the table points it now.

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_loop.h"
#include "net/pktqueue.h"
#include "net/route.h"
#include "net/tests/if_etest.h"
#include "net/tests/socket_setup.h"
#include "netinet/in.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/tests/bench_ether6.h"
#include "sys/ktest.h"
#include "sys/mbuf.h"
#include "sys/spl.h"
#include "sys/systm.h"

namespace {

using bench_ether6::add_ready_address;
using bench_ether6::sin6_of;

constexpr struct sockaddr_in6 kPeer = sin6_of(0xc, 9);
constexpr struct sockaddr_in6 kRouter = sin6_of(0xa, 9);
const uint8_t kVia[2][6] = {{0x02, 0, 0, 0, 0xa, 9}, {0x02, 0, 0, 0, 0xb, 9}};

struct ifnet* ifs[2];
struct in6_ifaddr* own[2];

// A host route to dst through the link address lla on ifs[i].
int route_lla(int req, const struct sockaddr_in6& dst, int i, const uint8_t* lla) {
    union {
        struct sockaddr_dl sdl;
        uint8_t b[20];
    } gw = {};
    if (sockaddr_dl_init(&gw.sdl, sizeof gw, ifs[i]->if_index, IFT_ETHER, nullptr, 0, lla, 6) == nullptr)
        return EINVAL;
    gw.sdl.sdl_len = sizeof gw;
    struct rt_addrinfo info = {};
    info.rti_info[RTAX_DST] = reinterpret_cast<const struct sockaddr*>(&dst);
    info.rti_info[RTAX_GATEWAY] = sdltosa(&gw.sdl);
    info.rti_flags = RTF_HOST | RTF_STATIC;
    info.rti_ifa = &own[i]->ifa;
    const int s = splsoftnet();
    const int error = rtrequest1(req, &info, nullptr);
    splx(s);
    return error;
}

// The peer's network, 2001:db8:c::/64, through the router kRouter on
// etest8.
int route_net(int req) {
    struct sockaddr_in6 net = sin6_of(0xc, 0), mask = {};
    mask.sin6_len = sizeof mask;
    mask.sin6_family = AF_INET6;
    in6_prefixlen2mask(&mask.sin6_addr, 64);
    struct rt_addrinfo info = {};
    info.rti_info[RTAX_DST] = reinterpret_cast<const struct sockaddr*>(&net);
    info.rti_info[RTAX_GATEWAY] = reinterpret_cast<const struct sockaddr*>(&kRouter);
    info.rti_info[RTAX_NETMASK] = reinterpret_cast<const struct sockaddr*>(&mask);
    info.rti_flags = RTF_GATEWAY | RTF_STATIC;
    const int s = splsoftnet();
    const int error = rtrequest1(req, &info, nullptr);
    splx(s);
    return error;
}

bool up() {
    if (ifs[1] != nullptr) return true;
    socket_test_setup();
    // Own addresses are recognised by their routes through lo0.
    if (lo0ifp == nullptr) loopattach(1);
    if_etest_attach();
    const char* const names[2] = {"etest8", "etest9"};
    for (int i = 0; i < 2; i++) {
        if (ifunit(names[i]) == nullptr && if_clone_create(names[i]) != 0) return false;
        struct ifnet* ifp = ifunit(names[i]);
        if (ifp == nullptr || if_flags_set(ifp, static_cast<short>(ifp->if_flags | IFF_UP)) != 0) return false;
        if ((own[i] = add_ready_address(ifp, sin6_of(static_cast<uint8_t>(0xa + i), 1))) == nullptr) return false;
        ifs[i] = ifp;
    }
    return route_lla(RTM_ADD, kRouter, 0, kVia[0]) == 0;
}

// An echo request from the peer to etest8's address, as Ethernet input
// leaves it, taken by IPv6 input here.
void echo_request(uint16_t seq) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_data += max_linkhdr;
    const int len = static_cast<int>(sizeof(struct ip6_hdr)) + ICMP6_MINLEN + 8;
    auto* ip6 = mtod(m, struct ip6_hdr*);
    memset(ip6, 0, static_cast<size_t>(len));
    *reinterpret_cast<uint8_t*>(ip6) = IPV6_VERSION;
    ip6->ip6_plen = htons(ICMP6_MINLEN + 8);
    ip6->ip6_nxt = IPPROTO_ICMPV6;
    ip6->ip6_hlim = 64;
    ip6->ip6_src = kPeer.sin6_addr;
    ip6->ip6_dst = own[0]->addr.sin6_addr;
    auto* icmp6 = reinterpret_cast<struct icmp6_hdr*>(ip6 + 1);
    icmp6->icmp6_type = ICMP6_ECHO_REQUEST;
    icmp6->icmp6_id = htons(0x5656);
    icmp6->icmp6_seq = htons(seq);
    m->m_len = m->m_pkthdr.pktlen = len;
    m->m_pkthdr.rcvif = ifs[0];
    icmp6->icmp6_cksum = static_cast<uint16_t>(in6_cksum(m, IPPROTO_ICMPV6, sizeof(struct ip6_hdr), ICMP6_MINLEN + 8));
    const int s = splsoftnet();
    if (pktq_enqueue(ip6_pktq, m, 0))
        ip6intr(nullptr);
    else
        m_freem(m);
    splx(s);
}

// Which interface sent the echo reply of seq, and to which link address:
// the index into ifs with its kVia entry, -1 for none, -2 for a reply on
// the right interface to the wrong station.  Other frames (detection,
// group reports) are passed over.
int reply_leaves(uint16_t seq) {
    int where = -1;
    for (int i = 0; i < 2; i++) {
        while (struct mbuf* m = etest_take(ifs[i])) {
            uint8_t f[14 + 40 + 8];
            if (m->m_pkthdr.pktlen >= static_cast<int>(sizeof f)) {
                m_copydata(m, 0, sizeof f, f);
                const bool reply = f[12] == 0x86 && f[13] == 0xdd && f[14 + 6] == IPPROTO_ICMPV6 &&
                                   f[54] == ICMP6_ECHO_REPLY && (f[60] << 8 | f[61]) == seq;
                if (reply) where = memcmp(f, kVia[i], 6) == 0 ? i : -2;
            }
            m_freem(m);
        }
    }
    return where;
}

}  // namespace

KTEST(icmp6_reflect, replies_follow_the_peers_route_as_it_changes) {
    KT_ASSERT_TRUE(up());
    for (struct ifnet* ifp : ifs) etest_keep(ifp, 32);
    enum { kNone, kNetAdd, kNetDel, kHostAdd, kHostDel };
    // Each step's route change, and the interface the reply must leave
    // by: through the router on etest8, or straight to the peer on etest9.
    struct {
        int change, want;
    } const steps[] = {
        {kNetAdd, 0},  // the first reply fills the cache
        {kNone, 0},  // a hit
        // A more specific route: the cached one is still up, only the
        // table's change tells the cache it is stale.
        {kHostAdd, 1},
        {kNone, 1},
        {kHostDel, 0},  // the cached route is gone
        {kNetDel, -1},  // nothing left: no reply
    };
    uint16_t seq = 1;
    for (const auto& st : steps) {
        if (st.change == kNetAdd) KT_ASSERT_EQ(route_net(RTM_ADD), 0);
        if (st.change == kNetDel) KT_ASSERT_EQ(route_net(RTM_DELETE), 0);
        if (st.change == kHostAdd) KT_ASSERT_EQ(route_lla(RTM_ADD, kPeer, 1, kVia[1]), 0);
        if (st.change == kHostDel) KT_ASSERT_EQ(route_lla(RTM_DELETE, kPeer, 1, kVia[1]), 0);
        (void)reply_leaves(0);
        echo_request(seq);
        KT_EXPECT_EQ(reply_leaves(seq), st.want);
        seq++;
    }
    for (struct ifnet* ifp : ifs) etest_keep(ifp, 0);
}
