// Instruction cost of address resolution on output, profiled by
// tools/bench-kernel.sh from nd6_output's entry to ether_output's
// (nd6_output:ether_output): a packet for 2001:db8::1, a REACHABLE
// neighbour on an Ethernet interface of the bench's own (bench6 unit 0)
// whose start routine frees what it is handed.

#include <machine/cpu.h>

#include "kern/tests/ktest_cpu.h"
#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/route.h"
#include "net/tests/socket_setup.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/nd6.h"
#include "netinet6/nd6_rtr.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/spl.h"
#include "sys/systm.h"

extern "C" {

// Two kernel benchmarks share one statically allocated Ethernet interface, which stack_up() builds
// together with a source address and a resolved peer route. The first sends header-only packets
// through nd6_output and counts them again in the interface's start routine. The second fills the
// IPv6 routing table through table_up(), then repeatedly adds a host route, flushes its router and
// looks the destination up. stack_up() has to succeed first, because link_local() reads the
// interface's index and each added route names its address.
int bench_nd6_frames_out;

// Empties the send queue on each call, so frames do not pile up between rounds, and counts a frame
// before freeing it.
__attribute__((noinline)) void bench_nd6_start(struct ifnet* ifp) {
    while (struct mbuf* m = if_dequeue(&ifp->if_snd)) {
        bench_nd6_frames_out++;
        m_freem(m);
    }
}
}

namespace {

constexpr int kRounds = 64;
const uint8_t kOwn[6] = {0x02, 0, 0, 0, 0, 0x06};
const uint8_t kPeer[6] = {0x02, 0, 0, 0, 0, 0x01};

struct ethercom ec;
struct ifnet* const ifp = &ec.ec_if;
struct in6_ifdata ext;
struct in6_ifaddr own;
// Keeps the reference rtrequest1 returned, so the route stays valid for every nd6_output call;
// add_route() gives its reference back instead.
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

// ENETRESET from ether_ioctl means the multicast filter changed and the hardware needs
// reprogramming; with no hardware behind this interface, that counts as success.
int bench_ioctl(struct ifnet* i, u_long cmd, void* data) {
    const int error = ether_ioctl(i, cmd, data);
    return error == ENETRESET ? 0 : error;
}

// bench6 with its neighbour-discovery data and the peer's entry, made as
// a user's static neighbour (REACHABLE, no timer), once per boot.
bool stack_up() {
    static bool up;
    if (up) return true;
    socket_test_setup();
    if (rt_gettable(AF_INET) == nullptr) rt_init();
    // The offset is in bits: sin6_addr starts 8 bytes into sockaddr_in6, so keys are compared from
    // bit 64.
    if (rt_gettable(AF_INET6) == nullptr && rt_inithead(reinterpret_cast<void**>(&rt_tables[AF_INET6]), 64) == 0)
        return false;
    if_initname(ifp, "bench6", 0);
    ifp->if_start = bench_nd6_start;
    ifp->if_ioctl = bench_ioctl;
    if_attach(ifp);
    ether_ifattach(ifp, kOwn);
    ifp->if_flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    if (ifp->if_afdata[AF_INET6] == nullptr) {
        ext.nd_info = nd6_ifattach(ifp);
        ifp->if_afdata[AF_INET6] = &ext;
    }
    own.addr = sin6_of(2);
    own.ifa.ifa_addr = reinterpret_cast<struct sockaddr*>(&own.addr);
    own.ifa.ifa_ifp = ifp;
    // The static address holds one reference of its own, so routes releasing theirs do not bring
    // the count to zero.
    own.ifa.ifa_refcnt = 1;
    // Adding the route calls this hook, which creates the neighbour entry that is checked through
    // rt_llinfo below.
    own.ifa.ifa_rtrequest = nd6_rtrequest;
    union {
        struct sockaddr_dl sdl;
        uint8_t b[20];
    } gw = {};
    if (sockaddr_dl_init(&gw.sdl, sizeof gw, ifp->if_index, IFT_ETHER, nullptr, 0, kPeer, 6) == nullptr) return false;
    // Replaces the length set by sockaddr_dl_init with that of the whole union, whose bytes past
    // the MAC address are zero.
    gw.sdl.sdl_len = sizeof gw;
    struct rt_addrinfo info = {};
    info.rti_info[RTAX_DST] = reinterpret_cast<const struct sockaddr*>(&kPeerAddr);
    info.rti_info[RTAX_GATEWAY] = sdltosa(&gw.sdl);
    info.rti_flags = RTF_HOST | RTF_STATIC;
    info.rti_ifa = &own.ifa;
    if (rtrequest1(RTM_ADD, &info, &peer_rt) != 0 || peer_rt == nullptr) return false;
    const auto* ln = static_cast<const struct llinfo_nd6*>(peer_rt->rt_llinfo);
    // Any other state could hold packets or start solicitations, and the rounds would then measure
    // a different path.
    if (ln == nullptr || ln->ln_state != ND_STATE_REACHABLE) return false;
    up = true;
    return true;
}

struct mbuf* packet() {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    // Leaves headroom for the link-layer header, so it can be prepended without another mbuf.
    m->m_data += max_linkhdr;
    struct ip6_hdr ip6 = {};
    *reinterpret_cast<uint8_t*>(&ip6) = 0x60;
    // Nothing follows the 40-byte header: the payload length is zero and next header 59 is IPv6's
    // "no next header".
    ip6.ip6_plen = 0;
    ip6.ip6_nxt = 59;
    ip6.ip6_hlim = 64;
    ip6.ip6_src = sin6_of(2).sin6_addr;
    ip6.ip6_dst = kPeerAddr.sin6_addr;
    memcpy(mtod(m, void*), &ip6, sizeof ip6);
    m->m_len = m->m_pkthdr.pktlen = sizeof ip6;
    return m;
}

}  // namespace

KTEST(bench, nd6_output_reachable) {
    {
        // The fixture lives only for this inner block, so it is destroyed before the measured
        // rounds begin.
        ktest_cpu::fixture f;
        KT_ASSERT_TRUE(stack_up());
    }
    bench_nd6_frames_out = 0;
    int ok = 0;
    for (int i = 0; i < kRounds; i++) {
        const int s = splsoftnet();
        ok += nd6_output(ifp, ifp, packet(), &kPeerAddr, peer_rt) == 0;
        splx(s);
    }
    KT_EXPECT_EQ(ok, kRounds);
    // A zero return does not prove transmission, since a packet held for resolution also returns
    // zero; the frame count does.
    KT_EXPECT_EQ(bench_nd6_frames_out, kRounds);
}

// The cost of a router's end under a redirect flood, profiled by
// tools/bench-kernel.sh on rt6_flush: 4096 static prefix routes through
// fe80::1 on bench6, and each round a redirect's host route through a
// router of its own whose end (a neighbour entry evicted) removes it.  The
// flush must take the router's own routes, not walk the table.
namespace {

constexpr int kTableRoutes = 4096;
constexpr int kFlushRounds = 32;

struct sockaddr_in6 link_local(uint16_t last) {
    struct sockaddr_in6 s = {};
    s.sin6_len = sizeof s;
    s.sin6_family = AF_INET6;
    s.sin6_addr.s6_addr[0] = 0xfe, s.sin6_addr.s6_addr[1] = 0x80;
    s.sin6_addr.s6_addr[3] = static_cast<uint8_t>(ifp->if_index);  // the embedded zone
    s.sin6_addr.s6_addr[14] = static_cast<uint8_t>(last >> 8), s.sin6_addr.s6_addr[15] = static_cast<uint8_t>(last);
    return s;
}

// Builds 2001:db8:net::host, both numbers in network byte order: far(9, 5) is 2001:db8:9::5 and
// far(0x1000, 0) is 2001:db8:1000::.
struct sockaddr_in6 far(uint16_t net, uint16_t host) {
    struct sockaddr_in6 s = sin6_of(0);
    s.sin6_addr.s6_addr[4] = static_cast<uint8_t>(net >> 8), s.sin6_addr.s6_addr[5] = static_cast<uint8_t>(net);
    s.sin6_addr.s6_addr[14] = static_cast<uint8_t>(host >> 8), s.sin6_addr.s6_addr[15] = static_cast<uint8_t>(host);
    return s;
}

// A null mask goes with RTF_HOST; prefix routes pass one. The result is rtrequest1's error, zero
// on success.
int add_route(const struct sockaddr_in6& dst, const struct sockaddr_in6& gw, const struct sockaddr_in6* mask,
              int flags) {
    struct rt_addrinfo info = {};
    info.rti_info[RTAX_DST] = reinterpret_cast<const struct sockaddr*>(&dst);
    info.rti_info[RTAX_GATEWAY] = reinterpret_cast<const struct sockaddr*>(&gw);
    info.rti_info[RTAX_NETMASK] = reinterpret_cast<const struct sockaddr*>(mask);
    info.rti_flags = flags;
    info.rti_ifa = &own.ifa;
    struct rtentry* rt = nullptr;
    const int error = rtrequest1(RTM_ADD, &info, &rt);
    // Drops the reference returned to the caller, leaving the route to the table so that a later
    // flush can free it.
    if (rt != nullptr) rt->rt_refcnt--;
    return error;
}

// The route that carries packets for dst: a host route (through which
// gateway) or not.
bool host_route_via(const struct sockaddr_in6& dst, const struct sockaddr_in6& gw) {
    struct rtentry* rt = rtalloc1(reinterpret_cast<const struct sockaddr*>(&dst), 0);
    if (rt == nullptr) return false;
    // All 16 address bytes are compared, including the embedded zone, so gw must come from
    // link_local(). The result is taken before rtfree because the route may not outlive it.
    const bool via = (rt->rt_flags & RTF_HOST) != 0 && rt->rt_gateway->sa_family == AF_INET6 &&
                     memcmp(&reinterpret_cast<const struct sockaddr_in6*>(rt->rt_gateway)->sin6_addr, &gw.sin6_addr,
                            16) == 0;
    rtfree(rt);
    return via;
}

bool table_up() {
    static bool up;
    if (up) return true;
    struct sockaddr_in6 mask = {};
    mask.sin6_len = sizeof mask;
    mask.sin6_family = AF_INET6;
    // Eight bytes of ones make a /64. The prefixes run from 2001:db8:1000:: to 2001:db8:1fff::, so
    // none covers the 2001:db8:9:: destinations used by the flush rounds.
    memset(&mask.sin6_addr, 0xff, 8);
    const struct sockaddr_in6 router = link_local(1);
    for (int i = 0; i < kTableRoutes; i++)
        if (add_route(far(static_cast<uint16_t>(0x1000 + i), 0), router, &mask, RTF_GATEWAY | RTF_STATIC) != 0)
            return false;
    up = true;
    return true;
}

}  // namespace

KTEST(bench, nd6_redirect_flush) {
    {
        ktest_cpu::fixture f;
        KT_ASSERT_TRUE(stack_up());
        KT_ASSERT_TRUE(table_up());
    }
    const struct sockaddr_in6 kept_via = link_local(2);
    // Host 0xffff stays clear of the rounds' hosts, which run from 0 to 31.
    const struct sockaddr_in6 kept = far(9, 0xffff);
    const int s = splsoftnet();
    KT_ASSERT_EQ(add_route(kept, kept_via, nullptr, RTF_GATEWAY | RTF_HOST | RTF_DYNAMIC), 0);
    int gone = 0;
    for (int i = 0; i < kFlushRounds; i++) {
        // Routers end in 0x100 to 0x11f, distinct from the table's router 1 and the kept route's
        // router 2, so each flush should match a single host route.
        const struct sockaddr_in6 router = link_local(static_cast<uint16_t>(0x100 + i));
        const struct sockaddr_in6 dst = far(9, static_cast<uint16_t>(i));
        // A failed add ends the loop early, which leaves gone below kFlushRounds and fails the
        // check after it.
        if (add_route(dst, router, nullptr, RTF_GATEWAY | RTF_HOST | RTF_DYNAMIC) != 0) break;
        rt6_flush(&router.sin6_addr, ifp);
        gone += !host_route_via(dst, router);
    }
    KT_EXPECT_EQ(gone, kFlushRounds);
    KT_EXPECT_TRUE(host_route_via(kept, kept_via));  // another router's route stays
    // Flushing the second router also removes the kept route, so a later run can add it again.
    rt6_flush(&kept_via.sin6_addr, ifp);
    KT_EXPECT_FALSE(host_route_via(kept, kept_via));
    splx(s);
}
