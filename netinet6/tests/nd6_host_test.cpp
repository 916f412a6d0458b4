// Neighbour discovery on the host: the real routing table with an IPv6
// table of the test's own, one Ethernet interface whose output routine
// records what it is handed, recording doubles of IPv6 output, zones,
// source selection and ICMPv6 errors, and the callout wheel ticked by the
// host clock while time_second and time_uptime follow it, so the state
// machine runs in virtual seconds.

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "kern/tests/kauth_test_support.h"
#include "kern/tests/msgbuf_capture.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/pktqueue.h"
#include "net/route.h"
#include "net/tests/log_rate_reset.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6_ifattach.h"
#include "netinet6/in6_src.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_pktopts.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/nd6_rtr.h"
#include "netinet6/scope6_var.h"
#include "sys/callout.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

namespace {

using bytes = std::vector<uint8_t>;

// The addresses differ in their last byte, so a failed comparison shows at once whose address was
// used. The 0x02 in the first byte marks them as locally administered.
const uint8_t kMyMac[6] = {0x02, 0, 0, 0, 0, 0x01};
const uint8_t kPeerMac[6] = {0x02, 0, 0, 0, 0, 0x22};
const uint8_t kOtherMac[6] = {0x02, 0, 0, 0, 0, 0x33};
const uint8_t kProxyMac[6] = {0x02, 0, 0, 0, 0, 0x44};

// Builds an address as :: does in text: head fills groups from the left, tail ends at the last
// group, and the groups between stay 0. With a tail of one group, i starts at 7, so a6({0x2001,
// 0xdb8}, {1}) is 2001:db8::1. Both lists together may hold at most eight groups.
struct in6_addr a6(std::initializer_list<uint16_t> head, std::initializer_list<uint16_t> tail = {}) {
    struct in6_addr a = {};
    int i = 0;
    for (uint16_t g : head) a.s6_addr[2 * i] = static_cast<uint8_t>(g >> 8), a.s6_addr[2 * i + 1] = g & 0xff, i++;
    i = 8 - static_cast<int>(tail.size());
    for (uint16_t g : tail) a.s6_addr[2 * i] = static_cast<uint8_t>(g >> 8), a.s6_addr[2 * i + 1] = g & 0xff, i++;
    return a;
}
const struct in6_addr kMe = a6({0x2001, 0xdb8}, {1});
const struct in6_addr kAny = a6({0x2001, 0xdb8}, {0x77});  // our anycast address
const struct in6_addr kPeer = a6({0x2001, 0xdb8}, {2});
// No test lets this neighbour answer, so an entry for it stays unresolved.
const struct in6_addr kSilent = a6({0x2001, 0xdb8}, {9});
const struct in6_addr kProxied = a6({0x2001, 0xdb8}, {0x99});
// fe80::ff:fe00:1, the EUI-64 identifier of kMyMac, zone 1 embedded.
const struct in6_addr kMyLL = a6({0xfe80, 1}, {0xff, 0xfe00, 1});

struct sockaddr_in6 sin6(const struct in6_addr& a) {
    struct sockaddr_in6 s = {};
    s.sin6_len = sizeof s;
    s.sin6_family = AF_INET6;
    s.sin6_addr = a;
    return s;
}
// The result points into the argument, so the argument must be a named variable that outlives the
// use. A temporary would be gone when the statement ends.
const struct sockaddr* sa(const struct sockaddr_in6& s) { return reinterpret_cast<const struct sockaddr*>(&s); }

// Tells which addresses carry a zone in their second group: link-local unicast, and multicast
// whose scope, the low half of the second byte, is at most 2. So ff02::1 has one and 2001:db8::1
// has none.
bool is_zoned(const struct in6_addr* a) {
    return IN6_IS_ADDR_LINKLOCAL(a) || (IN6_IS_ADDR_MULTICAST(a) && (a->s6_addr[1] & 0x0f) <= 2);
}

// ---- What left through IPv6 output and through the interface.

struct Sent6 {
    // One packet given to IPv6 output, taken apart so that tests can compare fields. The addresses
    // are kept as the caller left them, with an embedded zone where there is one.
    struct in6_addr src, dst;
    int hlim;
    bool mcast;
    int flags;
    bool has_mopts;
    // The loop setting of the multicast options, or -1 when the packet came without any, which
    // keeps "none given" apart from "loop off", 0.
    int mloop;
    bytes icmp;  // the ICMPv6 message
};
// Grows until it is cleared, so a count taken from it covers everything sent since the last clear.
std::vector<Sent6> out6;

struct Framed {
    struct in6_addr dst;
    bytes data;
    // No reference is held on the route, so it may be followed only while its entry still exists.
    struct rtentry* rt;
};
std::vector<Framed> framed;

// Stands for the driver and owns the packet it is given. The bytes are copied out before the mbuf
// is freed, so tests can look at them afterwards and the mbuf count still balances.
int test_output(struct ifnet*, struct mbuf* m, const struct sockaddr* dst, struct rtentry* rt) {
    Framed f{reinterpret_cast<const struct sockaddr_in6*>(dst)->sin6_addr, bytes(static_cast<size_t>(m->m_pkthdr.pktlen)),
             rt};
    m_copydata(m, 0, m->m_pkthdr.pktlen, f.data.data());
    framed.push_back(f);
    m_freem(m);
    return 0;
}

// An error that was to be sent back to a packet's source. The source and the first payload byte
// identify the packet which caused it.
struct Err6 {
    int type, code;
    struct in6_addr src;
    uint8_t tag;
};
std::vector<Err6> errors6;
uint64_t icmp6stat[ICMP6_NSTATS];

// The one default router there can be. It counts only while present is set, which SetUp clears
// before each test.
struct Router {
    struct nd_defrouter dr;
    bool present;
} router;

// The interface and its addresses, made once and shared by the tests in turn. A test that changes
// an address, a type or an MTU here has to put it back unless SetUp does.
struct World {
    struct ifnet ifp = {};
    struct in6_ifdata ext = {};
    bytes sdl = bytes(20, 0);
    struct ifaddr* dl = nullptr;
    struct in6_ifaddr* ia = nullptr;     // 2001:db8::1/64
    struct in6_ifaddr* ll = nullptr;     // fe80::ff:fe00:1/64
    struct in6_ifaddr* any = nullptr;    // 2001:db8::77, anycast
    // The addresses point at this one counter through ifa_seqno, so it has to live as long as they
    // do.
    uint32_t seq = 1;
};

// Appends to the interface's tail queue. tqh_last points at the link that ends the list, so the
// new element is stored there first and its own next link becomes the new end. That link must
// already be null, which the zero-filled allocations see to.
void link_ifa(struct ifnet* ifp, struct ifaddr* ifa) {
    *ifp->if_addrlist.tqh_last = ifa;
    ifa->ifa_list.tqe_prev = ifp->if_addrlist.tqh_last;
    ifp->if_addrlist.tqh_last = &ifa->ifa_list.tqe_next;
}

// Makes an address with a /64 mask and links it to the interface. It is configured by hand, so no
// route comes with it; add_cloning adds the prefix route for each test.
struct in6_ifaddr* make_ia(World* w, const struct in6_addr& a, uint32_t flags6) {
    auto* ia = static_cast<struct in6_ifaddr*>(kern_malloc(sizeof(struct in6_ifaddr), M_ZEROFILL));
    ia->addr = sin6(a);
    ia->prefixmask = sin6(a6({0xffff, 0xffff, 0xffff, 0xffff}));
    ia->ifa.ifa_addr = reinterpret_cast<struct sockaddr*>(&ia->addr);
    ia->ifa.ifa_netmask = reinterpret_cast<struct sockaddr*>(&ia->prefixmask);
    ia->ifa.ifa_ifp = &w->ifp;
    ia->ifa.ifa_refcnt = 1;
    ia->ifa.ifa_seqno = &w->seq;
    // The hook through which the routing table tells neighbour discovery of routes added and
    // removed with this address. Without it no neighbour entry would be made for a host route.
    ia->ifa.ifa_rtrequest = nd6_rtrequest;
    ia->flags6 = flags6;
    // Infinite lifetimes keep the periodic timer from ageing the address in tests that are not
    // about ageing.
    ia->lifetime.valid_time = ia->lifetime.pref_time = IN6_LIFETIME_INFINITE;
    link_ifa(&w->ifp, &ia->ifa);
    return ia;
}

// Builds the interface on the first call and returns the same one afterwards. It is never freed,
// as the interface list and the routes keep pointers into it.
World* world() {
    static World* w;
    if (w != nullptr) return w;
    w = new World;
    strcpy(w->ifp.if_xname, "tst0");
    w->ifp.if_index = 1;
    w->ifp.if_type = IFT_ETHER;
    w->ifp.if_flags = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;
    w->ifp.if_addrlen = 6;
    w->ifp.if_mtu = 1500;
    w->ifp.if_output = test_output;
    // An empty tail queue must point at its own head before the first link_ifa, which writes
    // through this pointer.
    w->ifp.if_addrlist.tqh_last = &w->ifp.if_addrlist.tqh_first;
    auto* sdl = reinterpret_cast<struct sockaddr_dl*>(w->sdl.data());
    (void)sockaddr_dl_init(sdl, 20, 1, IFT_ETHER, "tst0", 4, kMyMac, 6);
    w->ifp.if_sadl = sdl;
    w->dl = static_cast<struct ifaddr*>(kern_malloc(sizeof(struct ifaddr), M_ZEROFILL));
    w->dl->ifa_addr = reinterpret_cast<struct sockaddr*>(sdl);
    w->dl->ifa_ifp = &w->ifp;
    w->dl->ifa_refcnt = 1;
    // The link-layer address goes in first, so it heads the list. It is a plain ifaddr and not an
    // in6_ifaddr, which is why the walks over this list check the family before they read IPv6
    // fields.
    link_ifa(&w->ifp, w->dl);
    w->ifp.if_dl = w->dl;
    w->ia = make_ia(w, kMe, 0);
    w->ll = make_ia(w, kMyLL, 0);
    w->any = make_ia(w, kAny, IN6_IFF_ANYCAST);
    w->ifp.if_afdata[AF_INET6] = &w->ext;
    // A list that nothing has set up yet is all zeros. Its tail pointer needs the head's address
    // before the store below can go through it.
    if (ifnet_list.tqh_last == nullptr) ifnet_list.tqh_last = &ifnet_list.tqh_first;
    *ifnet_list.tqh_last = &w->ifp;
    w->ifp.if_list.tqe_prev = ifnet_list.tqh_last;
    ifnet_list.tqh_last = &w->ifp.if_list.tqe_next;
    return w;
}

struct domain test_inet6 = {};

}  // namespace

// ---- Doubles of the services the other IPv6 code gives (none of its
// sources is in this program).
pktqueue_t* ip6_pktq = nullptr;  // no IPv6 input queue: nothing arrives
extern "C" {
// Reports to routing sockets are dropped: the tests look at the tables themselves.
void rt_missmsg(int, const struct rt_addrinfo*, int, int) {}
void rt_newaddrmsg(int, struct ifaddr*, int, struct rtentry*) {}
void rt_ifmsg(struct ifnet*) {}
void rt_ifannouncemsg(struct ifnet*, int) {}

// Embeds the interface index as the zone in bytes 2 and 3 of a link-local or link-scope address.
// On tst0, with index 1, fe80::7 becomes fe80:1::7. Other addresses are left alone and report zone
// 0.
int in6_setscope(struct in6_addr* a, const struct ifnet* ifp, uint32_t* zoneid) {
    uint32_t z = 0;
    if (is_zoned(a)) {
        z = ifp->if_index;
        a->s6_addr[2] = static_cast<uint8_t>(z >> 8), a->s6_addr[3] = static_cast<uint8_t>(z);
    }
    if (zoneid != nullptr) *zoneid = z;
    return 0;
}
// Undoes the embedding and returns 1 only if there was a zone to remove, so an address that never
// had one gives 0.
int in6_clearscope(struct in6_addr* a) {
    if (!is_zoned(a)) return 0;
    const int had = a->s6_addr[2] | a->s6_addr[3];
    a->s6_addr[2] = a->s6_addr[3] = 0;
    return had != 0;
}
// Moves the embedded zone into sin6_scope_id: fe80:1::7 becomes fe80::7 with scope id 1. An
// address without a zone keeps its scope id.
int sa6_recoverscope(struct sockaddr_in6* s) {
    if (is_zoned(&s->sin6_addr)) {
        s->sin6_scope_id = static_cast<uint32_t>(s->sin6_addr.s6_addr[2] << 8 | s->sin6_addr.s6_addr[3]);
        s->sin6_addr.s6_addr[2] = s->sin6_addr.s6_addr[3] = 0;
    }
    return 0;
}
// All 16 bytes must agree, so a link-local address is found only with its zone embedded. The cast
// to in6_ifaddr holds because the ifaddr is its first member.
struct in6_ifaddr* in6ifa_ifpwithaddr(const struct ifnet* ifp, const struct in6_addr* a) {
    for (struct ifaddr* ifa = ifp->if_addrlist.tqh_first; ifa != nullptr; ifa = ifa->ifa_list.tqe_next)
        if (ifa->ifa_addr->sa_family == AF_INET6 &&
            memcmp(&reinterpret_cast<struct in6_ifaddr*>(ifa)->addr.sin6_addr, a, 16) == 0)
            return reinterpret_cast<struct in6_ifaddr*>(ifa);
    return nullptr;
}
// Returns the first link-local address with none of the flags in ignore set; a caller that passes
// the tentative flag, for instance, skips an address still under detection.
struct in6_ifaddr* in6ifa_ifpforlinklocal(const struct ifnet* ifp, uint32_t ignore) {
    for (struct ifaddr* ifa = ifp->if_addrlist.tqh_first; ifa != nullptr; ifa = ifa->ifa_list.tqe_next) {
        auto* ia = reinterpret_cast<struct in6_ifaddr*>(ifa);
        if (ifa->ifa_addr->sa_family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&ia->addr.sin6_addr) &&
            (ia->flags6 & ignore) == 0)
            return ia;
    }
    return nullptr;
}
// Link-local for zoned destinations, else the global address.
struct in6_addr* in6_selectsrc(struct sockaddr_in6* dst, struct ip6_pktopts*, struct ip6_moptions*,
                               struct route_cache*, struct in6_addr*, struct ifnet**, int* errorp) {
    // The result points at the address stored in the world, not at a copy, so the caller neither
    // frees nor changes it.
    World* w = world();
    *errorp = 0;
    return is_zoned(&dst->sin6_addr) ? &w->ll->addr.sin6_addr : &w->ia->addr.sin6_addr;
}
// Records the packet and consumes it, as the real output would. Byte 40 is where the message
// starts, right behind a plain IPv6 header, so packets with extension headers would not be split
// correctly here.
int ip6_output(struct mbuf* m, struct ip6_pktopts*, struct route_cache*, int flags, struct ip6_moptions* im6o,
               struct socket*, struct ifnet**) {
    bytes b(static_cast<size_t>(m->m_pkthdr.pktlen));
    m_copydata(m, 0, m->m_pkthdr.pktlen, b.data());
    const auto* ip6 = reinterpret_cast<const struct ip6_hdr*>(b.data());
    Sent6 s{ip6->ip6_src, ip6->ip6_dst, ip6->ip6_hlim, (m->m_flags & M_MCAST) != 0, flags, im6o != nullptr,
            im6o != nullptr ? im6o->im6o_multicast_loop : -1, bytes(b.begin() + 40, b.end())};
    out6.push_back(s);
    m_freem(m);
    return 0;
}
// Takes over the packet. The source and tag are read before it is freed, and the tag only if a
// byte follows the 40-byte header; otherwise it stays 0.
void icmp6_error2(struct mbuf* m, int type, int code, int, struct ifnet*) {
    struct ip6_hdr ip6;
    m_copydata(m, 0, sizeof ip6, &ip6);
    uint8_t tag = 0;
    if (m->m_pkthdr.pktlen > 40) m_copydata(m, 40, 1, &tag);
    errors6.push_back({type, code, ip6.ip6_src, tag});
    m_freem(m);
}
void icmp6_statinc(u_int i) {
    // An index past the array is ignored instead of written out of bounds.
    if (i < ICMP6_NSTATS) icmp6stat[i]++;
}
void icmp6_ifstat_inc(struct ifnet*, u_int) {}
// Eight buffers are used in turn, so up to eight results can stand in one message; the ninth call
// overwrites the first. Groups are written in full, without ::, for example 2001:0db8:0001:0000
// and so on.
char* ip6_sprintf(const struct in6_addr* a) {
    static char b[8][48];
    static int n;
    char* p = b[n++ & 7];
    // Each group takes five characters, four digits and a colon, so group i starts at 5 * i. After
    // the last group %c writes a 0, which ends the string at 39 characters.
    for (int i = 0; i < 8; i++) sprintf(p + 5 * i, "%04x%c", a->s6_addr[2 * i] << 8 | a->s6_addr[2 * i + 1], i < 7 ? ':' : 0);
    return p;
}
// The modified EUI-64 identifier of the interface's address.
int in6_get_hw_ifid(struct ifnet* ifp, struct in6_addr* in6) {
    const uint8_t* mac = reinterpret_cast<const uint8_t*>(CLLADDR(ifp->if_sadl));
    // ff and fe go between the two halves of the address and the 0x02 bit is flipped. For
    // 02:00:00:00:00:01 this gives 00 00 00 ff fe 00 00 01, the identifier in kMyLL; the test of a
    // hardware-derived duplicate depends on the two being equal.
    const uint8_t id[8] = {static_cast<uint8_t>(mac[0] ^ 0x02), mac[1], mac[2], 0xff, 0xfe, mac[3], mac[4], mac[5]};
    memcpy(&in6->s6_addr[8], id, 8);
    return 0;
}
std::vector<struct ifaddr*> purged;
// Notes the removal but does not free the address, since it belongs to the shared world and later
// tests use it again.
void in6_purgeaddr(struct ifaddr* ifa) {
    purged.push_back(ifa);
    in6_ifaddr = nullptr;  // the tests' list holds only that one
}
// Finds the one router by its exact address. It is gone as soon as uptime reaches expire: with
// expire 1025 it is found at 1024 and no longer at 1025.
struct nd_defrouter* defrouter_lookup(const struct in6_addr* a, struct ifnet*) {
    if (!router.present || memcmp(a, &router.dr.router_addr, 16) != 0) return nullptr;
    // nd6_timer would have removed an expired router.
    if (router.dr.expire <= static_cast<uint32_t>(time_uptime)) return nullptr;
    return &router.dr;
}
}

namespace {

// Moves virtual time one second per round, both clocks first and then hz ticks of the callout
// wheel. A timer that fires therefore reads the new time, and timers that start others during the
// wait run in the right order.
void advance(int secs) {
    for (int i = 0; i < secs; i++) {
        time_uptime = time_uptime + 1;
        time_second = time_second + 1;
        host::clock_advance(hz);
    }
}

// Looks a route up without creating one. The 0 keeps rtalloc1 from cloning a host route, so a
// check does not make the entry it is looking for. The reference is dropped at once: the pointer
// is borrowed and good only until the route is deleted.
struct rtentry* lookup(const struct in6_addr& a) {
    const struct sockaddr_in6 k = sin6(a);
    struct rtentry* rt = rtalloc1(sa(k), 0);
    if (rt != nullptr) rt->rt_refcnt--;
    return rt;
}
// The neighbour entry for an address, or null. The lookup may end at the /64 route that covers the
// address, so a route that is not a host route counts as no entry.
struct llinfo_nd6* entry(const struct in6_addr& a) {
    struct rtentry* rt = lookup(a);
    if (rt == nullptr || (rt->rt_flags & RTF_HOST) == 0) return nullptr;
    return static_cast<struct llinfo_nd6*>(rt->rt_llinfo);
}
// The link-layer address in the host route's gateway, or no bytes while it is unresolved. The
// route must exist, as the pointer is used unchecked.
bytes lladdr(const struct in6_addr& a) {
    struct rtentry* rt = lookup(a);
    const auto* sdl = reinterpret_cast<const struct sockaddr_dl*>(rt->rt_gateway);
    const auto* p = reinterpret_cast<const uint8_t*>(CLLADDR(sdl));
    return bytes(p, p + sdl->sdl_alen);
}
bytes mac(const uint8_t* m) { return bytes(m, m + 6); }

// An IPv6 packet from src to dst whose first payload byte is tag.
struct mbuf* packet(const struct in6_addr& src, const struct in6_addr& dst, uint8_t tag, const bytes& payload = {},
                    uint8_t nxt = 59, uint8_t hlim = 64) {
    struct ip6_hdr ip6 = {};
    *reinterpret_cast<uint8_t*>(&ip6) = 0x60;
    // Without a payload the body is eight copies of tag. A test can then recognise the packet by
    // its first payload byte or by its last.
    bytes body = payload.empty() ? bytes(8, tag) : payload;
    ip6.ip6_plen = htons(static_cast<uint16_t>(body.size()));
    ip6.ip6_nxt = nxt;
    ip6.ip6_hlim = hlim;
    ip6.ip6_src = src;
    ip6.ip6_dst = dst;
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    // The lengths start at 0 because m_append adds to them with each piece.
    m->m_len = m->m_pkthdr.pktlen = 0;
    (void)m_append(m, sizeof ip6, &ip6);
    (void)m_append(m, static_cast<int>(body.size()), body.data());
    // Marks the packet as received on tst0, which the input routines need to know the interface.
    // Output does not depend on it.
    m->m_pkthdr.rcvif = &world()->ifp;
    return m;
}

// Sends from kMe with the destination itself as next hop and no route, so nd6_output has to find
// or create the entry itself.
int send_to(const struct in6_addr& dst, uint8_t tag) {
    const struct sockaddr_in6 d = sin6(dst);
    return nd6_output(&world()->ifp, &world()->ifp, packet(kMe, dst, tag), &d, nullptr);
}

// An option is its type, its length in units of eight bytes, and its contents. Two bytes and a
// six-byte address make exactly one unit.
bytes lla_opt(int type, const uint8_t* m) {
    bytes o = {static_cast<uint8_t>(type), 1};
    o.insert(o.end(), m, m + 6);
    return o;
}
// Type, code, checksum and four reserved bytes, then the target at byte 8, then options from byte
// 24. The checksum stays 0, since the message is handed to the neighbour-discovery input directly.
bytes ns_msg(const struct in6_addr& target, const bytes& opts = {}) {
    bytes b = {ND_NEIGHBOR_SOLICIT, 0, 0, 0, 0, 0, 0, 0};
    b.insert(b.end(), target.s6_addr, target.s6_addr + 16);
    b.insert(b.end(), opts.begin(), opts.end());
    return b;
}
// Laid out like a solicitation, except that byte 4 holds the router, solicited and override flags.
bytes na_msg(const struct in6_addr& target, uint8_t flags, const bytes& opts = {}) {
    bytes b = {ND_NEIGHBOR_ADVERT, 0, 0, 0, flags, 0, 0, 0};
    b.insert(b.end(), target.s6_addr, target.s6_addr + 16);
    b.insert(b.end(), opts.begin(), opts.end());
    return b;
}
// The group ff02::1:ff00:0 with the last three bytes of the address: 2001:db8::1 gives
// ff02::1:ff00:1. No zone is embedded; zoned adds it where a comparison needs one.
struct in6_addr solicited(const struct in6_addr& a) {
    struct in6_addr g = {};
    g.s6_addr[0] = 0xff, g.s6_addr[1] = 0x02, g.s6_addr[11] = 0x01, g.s6_addr[12] = 0xff;
    g.s6_addr[13] = a.s6_addr[13], g.s6_addr[14] = a.s6_addr[14], g.s6_addr[15] = a.s6_addr[15];
    return g;
}
const struct in6_addr kAllNodes = a6({0xff02, 1}, {1});
// With tst0's zone embedded, as it is inside the kernel.
struct in6_addr zoned(struct in6_addr a) {
    a.s6_addr[2] = 0, a.s6_addr[3] = 1;
    return a;
}

// Hands the message in as a received packet. The 40 is its offset behind the IPv6 header and 58
// the ICMPv6 protocol number. The hop limit is 255 unless a test wants it refused, and the input
// routine frees the packet.
void ns_in(const struct in6_addr& src, const struct in6_addr& dst, const bytes& msg, uint8_t hlim = 255) {
    nd6_ns_input(packet(src, dst, 0, msg, 58, hlim), 40, static_cast<int>(msg.size()));
}
void na_in(const struct in6_addr& src, const struct in6_addr& dst, const bytes& msg, uint8_t hlim = 255) {
    nd6_na_input(packet(src, dst, 0, msg, 58, hlim), 40, static_cast<int>(msg.size()));
}

// Copies the messages of one type out of out6 in the order they were sent. The list itself is not
// emptied, so a second call later gives the running total.
std::vector<Sent6> sent_of(int type) {
    std::vector<Sent6> r;
    for (const Sent6& s : out6)
        if (!s.icmp.empty() && s.icmp[0] == type) r.push_back(s);
    return r;
}
// The target is at byte 8 in solicitations and advertisements alike. The message must have its
// full 24 bytes.
struct in6_addr target_of(const Sent6& s) {
    struct in6_addr t;
    memcpy(&t, &s.icmp[8], 16);
    return t;
}
bool eq(const struct in6_addr& a, const struct in6_addr& b) { return memcmp(&a, &b, 16) == 0; }
// Follows m_nextpkt, which links packets, and not the chain of mbufs within one.
int held_count(const struct llinfo_nd6* ln) {
    int n = 0;
    for (struct mbuf* m = ln->ln_held; m != nullptr; m = m->m_nextpkt) n++;
    return n;
}
uint8_t held_tag(const struct mbuf* m) {
    uint8_t t;
    m_copydata(const_cast<struct mbuf*>(m), 40, 1, &t);
    return t;
}

// Each walk stops at the first route, because the callback returns 1, and that route is then
// deleted outside the walk, so the tree is not changed under it. The loop ends when a walk finds
// nothing. A deletion that fails ends the function rather than looping forever on the same route.
void delete_all() {
    struct rtentry* rt;
    while (rt_walktree(AF_INET6, [](struct rtentry* r, void* v) { return *static_cast<struct rtentry**>(v) = r, 1; },
                       &rt) != 0)
        ASSERT_EQ(rtdeletemsg(rt), 0);
}

// Each test starts at uptime 1000 with the /64 route alone in the table, and ends by deleting
// every route. The interface, its addresses and the routing tables stay from one test to the next.
struct Nd6 : ::testing::Test {
    World* w = nullptr;
    unsigned mbufs0 = 0;
    // Brings up what can be set up once per process. The domain must be filled in and attached
    // before rt_init.
    static void once_up() {
        static bool once;
        if (once) return;
        once = true;
        sysctl_init();
        kauth_test::models_up();
        if (softnet_lock == nullptr) softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        test_inet6.dom_family = AF_INET6;
        test_inet6.dom_name = "inet6";
        test_inet6.dom_rtattach = rt_inithead;
        // The offset in bits of the address within sockaddr_in6: length, family, port and flow
        // information take 8 bytes in front of it, which is 64 bits.
        test_inet6.dom_rtoffset = 64;
        test_inet6.dom_maxrtkey = sizeof(struct sockaddr_in6);
        domain_attach(&test_inet6);
        rt_init();
    }
    void SetUp() override {
        net_host_setup();
        net_host_random();
        once_up();
        w = world();
        // Attached on the first test and kept. The flags and the reachable time are therefore set
        // again below for each test, so that one which turned IPv6 off does not affect the next.
        if (w->ext.nd_info == nullptr) w->ext.nd_info = nd6_ifattach(&w->ifp);
        w->ext.nd_info->flags = NDF_PERFORM_NUD | NDF_ACCEPT_RTADV;
        w->ext.nd_info->reachable_time = 30;
        w->ia->flags6 = 0;
        w->ll->flags6 = 0;
        // Taken before the test makes any packet; TearDown compares against it to find an mbuf
        // that was lost.
        mbufs0 = pool_cache_outstanding(mb_cache);
        log_rate_reset();
        time_uptime = 1000;
        time_second = 1000;
        // Comes after the world, the routing table and the clock are ready, as the route refers to
        // the first address and to the interface's link-layer address.
        add_cloning();
        out6.clear();
        framed.clear();
        errors6.clear();
        memset(icmp6stat, 0, sizeof icmp6stat);
        router.present = false;
        (void)host::console_take();
    }
    void TearDown() override {
        // Has to come first: deleting a route also removes its neighbour entry and the packets
        // held there, and the checks below count both.
        delete_all();
        EXPECT_EQ(nd6_inuse, 0) << "every entry went with its route";
        EXPECT_EQ(nd6_llinfo_first(), nullptr);
        // The tunables are globals that tests change freely, so they go back to their usual values
        // here, whatever the test did and wherever it stopped.
        nd6_maxqueuelen = 1, nd6_gctimer = 86400, nd6_maxnudhint = 0, nd6_maxndopt = 10, ip6_dad_count = 1;
        out6.clear();
        framed.clear();
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs0) << "every mbuf came back";
    }
    // 2001:db8::/64 on-link through tst0, as a prefix route leaves it.
    void add_cloning() {
        const struct sockaddr_in6 dst = sin6(a6({0x2001, 0xdb8}));
        const struct sockaddr_in6 mask = sin6(a6({0xffff, 0xffff, 0xffff, 0xffff}));
        struct rt_addrinfo info = {};
        info.rti_info[RTAX_DST] = sa(dst);
        // The gateway is the interface's own link-layer address, which marks the prefix as
        // directly reachable. With RTF_CLONING, a lookup of an address in it can create a host
        // route, and that host route carries the neighbour entry.
        info.rti_info[RTAX_GATEWAY] = reinterpret_cast<const struct sockaddr*>(w->sdl.data());
        info.rti_info[RTAX_NETMASK] = sa(mask);
        info.rti_flags = RTF_CLONING;
        info.rti_ifa = &w->ia->ifa;
        ASSERT_EQ(rtrequest1(RTM_ADD, &info, nullptr), 0);
    }
    // A host route for a with a link-level gateway at m and extra flags.
    void add_static(const struct in6_addr& a, const uint8_t* m, int extra) {
        const struct sockaddr_in6 dst = sin6(a);
        bytes gw(20, 0);
        ASSERT_NE(sockaddr_dl_init(reinterpret_cast<struct sockaddr_dl*>(gw.data()), 20, 1, IFT_ETHER, nullptr, 0, m, 6),
                  nullptr);
        struct rt_addrinfo info = {};
        info.rti_info[RTAX_DST] = sa(dst);
        info.rti_info[RTAX_GATEWAY] = reinterpret_cast<const struct sockaddr*>(gw.data());
        info.rti_flags = RTF_HOST | RTF_STATIC | extra;
        info.rti_ifa = &w->ia->ifa;
        struct rtentry* rt = nullptr;
        ASSERT_EQ(rtrequest1(RTM_ADD, &info, &rt), 0);
        // rtrequest1 returned the route with a reference for the caller. It is given back, or the
        // route could not be freed when it is deleted.
        rt->rt_refcnt--;
    }
    // A STALE entry for a at m, as a solicitation from it leaves it.
    void learn(const struct in6_addr& a, const uint8_t* m) {
        // Goes through nd6_cache_lladdr as the input code does, with a solicitation as the reason.
        // Such news proves nothing about the way back, so the entry starts as STALE rather than
        // REACHABLE.
        ASSERT_NE(nd6_cache_lladdr(&w->ifp, const_cast<struct in6_addr*>(&a), reinterpret_cast<char*>(const_cast<uint8_t*>(m)),
                                   6, ND_NEIGHBOR_SOLICIT, 0),
                  nullptr);
        ASSERT_EQ(entry(a)->ln_state, ND_STATE_STALE);
    }
};

// ---- Resolution timelines.

// Three packets to an unresolved neighbour: one multicast solicitation to
// its solicited-node group, and the queue keeps the newest as many as the
// limit allows; a limit of 0 or below still keeps the newest one.
TEST_F(Nd6, HeldPacketsKeepTheNewestWithOneSolicitation) {
    struct Row {
        int maxqueuelen;
        std::vector<uint8_t> kept;
    };
    // With a limit of 2, packet 3 pushes out packet 1 and leaves {2, 3}. Limits of 0, -1 and -7
    // act like 1, so a badly set limit cannot lose the packet that was just sent.
    const Row rows[] = {{1, {3}}, {2, {2, 3}}, {0, {3}}, {-1, {3}}, {-7, {3}}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.maxqueuelen);
        nd6_maxqueuelen = r.maxqueuelen;
        out6.clear();
        for (uint8_t tag = 1; tag <= 3; tag++) EXPECT_EQ(send_to(kSilent, tag), 0);
        EXPECT_TRUE(framed.empty()) << "nothing leaves before resolution";
        const auto ns = sent_of(ND_NEIGHBOR_SOLICIT);
        ASSERT_EQ(ns.size(), 1u);
        EXPECT_TRUE(eq(ns[0].dst, zoned(solicited(kSilent))));
        EXPECT_TRUE(ns[0].mcast);
        EXPECT_EQ(ns[0].hlim, 255);
        EXPECT_TRUE(eq(target_of(ns[0]), kSilent));
        EXPECT_TRUE(eq(ns[0].src, kMe)) << "the held packet's source";
        // 24 bytes of solicitation and 8 of option.
        ASSERT_EQ(ns[0].icmp.size(), 32u) << "with the source link-layer option";
        EXPECT_EQ(bytes(ns[0].icmp.begin() + 24, ns[0].icmp.end()), lla_opt(ND_OPT_SOURCE_LINKADDR, kMyMac));
        struct llinfo_nd6* ln = entry(kSilent);
        ASSERT_NE(ln, nullptr);
        EXPECT_EQ(ln->ln_state, ND_STATE_INCOMPLETE);
        // The queue is read from its head, so the comparison checks the order as well as the
        // choice of packets.
        std::vector<uint8_t> kept;
        for (struct mbuf* m = ln->ln_held; m != nullptr; m = m->m_nextpkt) kept.push_back(held_tag(m));
        EXPECT_EQ(kept, r.kept);
        (void)nd6_free(lookup(kSilent), 0);
    }
}

// A datagram's fragments as one train: they go the first one's way, to a
// known neighbour all at once in order, to an unresolved one each into
// the hold queue (one solicitation), to a disabled interface nowhere.
TEST_F(Nd6, TrainsGoTheWayOfTheirFirstPacket) {
    auto send_train = [](const struct in6_addr& dst) {
        struct mbuf* head = nullptr;
        // Built from the last packet backwards, each one put in front, so that the train starts
        // with tag 1.
        for (uint8_t tag = 3; tag >= 1; tag--) {
            struct mbuf* m = packet(kMe, dst, tag);
            m->m_nextpkt = head;
            head = m;
        }
        const struct sockaddr_in6 d = sin6(dst);
        return nd6_output_train(&world()->ifp, &world()->ifp, head, &d, nullptr);
    };
    learn(kPeer, kPeerMac);
    EXPECT_EQ(send_train(kPeer), 0);
    ASSERT_EQ(framed.size(), 3u);
    // The last byte of a packet equals its tag, so tags 1, 2 and 3 in turn show that the order was
    // kept.
    for (uint8_t i = 0; i < 3; i++) EXPECT_EQ(framed[i].data.back(), i + 1);
    EXPECT_EQ(entry(kPeer)->ln_state, ND_STATE_DELAY);

    framed.clear();
    // Room for two of the three: the oldest is dropped, as it would be for packets sent one at a
    // time.
    nd6_maxqueuelen = 2;
    EXPECT_EQ(send_train(kSilent), 0);
    EXPECT_TRUE(framed.empty());
    EXPECT_EQ(sent_of(ND_NEIGHBOR_SOLICIT).size(), 1u);
    std::vector<uint8_t> kept;
    for (struct mbuf* m = entry(kSilent)->ln_held; m != nullptr; m = m->m_nextpkt) kept.push_back(held_tag(m));
    EXPECT_EQ(kept, (std::vector<uint8_t>{2, 3}));
    (void)nd6_free(lookup(kSilent), 0);

    // The neighbour is known, so the flag alone is what refuses the train. The three packets must
    // still be freed, which the mbuf count in TearDown checks.
    w->ext.nd_info->flags |= NDF_IPV6_DISABLED;
    EXPECT_EQ(send_train(kPeer), ENETDOWN);
    EXPECT_TRUE(framed.empty());
    w->ext.nd_info->flags &= ~NDF_IPV6_DISABLED;
}

// Unanswered: a solicitation a second, three in all, then the entry goes
// and the held packet comes back to its source as address unreachable.
TEST_F(Nd6, IncompleteGivesUpAfterThreeSolicitations) {
    ASSERT_EQ(send_to(kSilent, 7), 0);
    // The first solicitation leaves with the send itself and the others after one and two seconds.
    // The third wait gives up: the entry has gone and no fourth is sent.
    for (int s = 1; s <= 3; s++) {
        EXPECT_EQ(sent_of(ND_NEIGHBOR_SOLICIT).size(), static_cast<size_t>(s)) << "second " << s;
        ASSERT_NE(entry(kSilent), nullptr);
        EXPECT_TRUE(errors6.empty());
        advance(1);
    }
    EXPECT_EQ(sent_of(ND_NEIGHBOR_SOLICIT).size(), 3u);
    EXPECT_EQ(entry(kSilent), nullptr);
    EXPECT_EQ(nd6_inuse, 0);
    ASSERT_EQ(errors6.size(), 1u);
    EXPECT_EQ(errors6[0].type, ICMP6_DST_UNREACH);
    EXPECT_EQ(errors6[0].code, ICMP6_DST_UNREACH_ADDR);
    EXPECT_TRUE(eq(errors6[0].src, kMe));
    // Tag 7 shows that the error was made from the packet that was held, not from a solicitation.
    EXPECT_EQ(errors6[0].tag, 7);
}

// STALE, then used: DELAY, sent at once; PROBE after 5 s with unicast
// solicitations a second apart; gone after the third.
TEST_F(Nd6, StaleUsedGoesThroughDelayAndProbeToRemoval) {
    learn(kPeer, kPeerMac);
    ASSERT_EQ(send_to(kPeer, 1), 0);
    ASSERT_EQ(framed.size(), 1u) << "a known address sends at once";
    EXPECT_TRUE(eq(framed[0].dst, kPeer));
    EXPECT_EQ(entry(kPeer)->ln_state, ND_STATE_DELAY);
    // Four of the five seconds of DELAY. Nothing may be sent in them, since traffic could still
    // confirm the neighbour.
    advance(4);
    EXPECT_EQ(entry(kPeer)->ln_state, ND_STATE_DELAY);
    EXPECT_TRUE(sent_of(ND_NEIGHBOR_SOLICIT).empty());
    advance(1);
    EXPECT_EQ(entry(kPeer)->ln_state, ND_STATE_PROBE);
    // The first probe left when the state changed, so one is already there in the first round. The
    // third wait finds no answer and removes the entry.
    for (int n = 1; n <= 3; n++) {
        const auto ns = sent_of(ND_NEIGHBOR_SOLICIT);
        ASSERT_EQ(ns.size(), static_cast<size_t>(n));
        EXPECT_TRUE(eq(ns.back().dst, kPeer)) << "unicast to the neighbour";
        EXPECT_FALSE(ns.back().mcast);
        ASSERT_NE(entry(kPeer), nullptr);
        advance(1);
    }
    EXPECT_EQ(entry(kPeer), nullptr);
    // The packet had been sent when it was handed over, so none is held that could be returned
    // with an error.
    EXPECT_TRUE(errors6.empty()) << "no error for a lost neighbour";
}

// A STALE entry of a router with a lifetime outlives nd6_gctimer until the
// router expires; a plain neighbour's goes at nd6_gctimer.
TEST_F(Nd6, RouterStaleEntryOutlivesTheGcTimer) {
    for (bool is_router : {false, true}) {
        SCOPED_TRACE(is_router);
        nd6_gctimer = 10;
        router.present = is_router;
        router.dr.router_addr = kPeer;
        // The router lives for 25 s from here. The waits below are 10, 14 and 1 s, so the entry is
        // looked at when the timer alone would end it, one second before the router expires, and
        // at that moment.
        router.dr.expire = static_cast<uint32_t>(time_uptime) + 25;
        router.dr.ifp = &w->ifp;
        learn(kPeer, kPeerMac);
        advance(10);
        if (!is_router) {
            EXPECT_EQ(entry(kPeer), nullptr);
            continue;
        }
        ASSERT_NE(entry(kPeer), nullptr);
        EXPECT_EQ(entry(kPeer)->ln_state, ND_STATE_STALE);
        advance(14);
        EXPECT_NE(entry(kPeer), nullptr) << "the router still lives";
        advance(1);
        EXPECT_EQ(entry(kPeer), nullptr) << "gone with the router";
    }
}

// An advertisement answers the held packets: solicited gives REACHABLE;
// unsolicited STALE, which the released packet moves on to DELAY; without
// the target option the entry stays INCOMPLETE.
TEST_F(Nd6, AdvertisementResolvesIncompleteEntry) {
    struct Row {
        uint8_t flags;
        bool with_opt;
        int state;
        bool released;
    };
    const Row rows[] = {
        {ND_NA_FLAG_SOLICITED | ND_NA_FLAG_OVERRIDE, true, ND_STATE_REACHABLE, true},
        {ND_NA_FLAG_SOLICITED, true, ND_STATE_REACHABLE, true},
        {0, true, ND_STATE_DELAY, true},
        {ND_NA_FLAG_SOLICITED, false, ND_STATE_INCOMPLETE, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.flags);
        framed.clear();
        // Makes the INCOMPLETE entry with one held packet, which the advertisement then releases
        // or leaves.
        ASSERT_EQ(send_to(kPeer, 5), 0);
        na_in(kPeer, kMe, na_msg(kPeer, r.flags, r.with_opt ? lla_opt(ND_OPT_TARGET_LINKADDR, kPeerMac) : bytes{}));
        ASSERT_NE(entry(kPeer), nullptr);
        EXPECT_EQ(entry(kPeer)->ln_state, r.state);
        ASSERT_EQ(framed.size(), r.released ? 1u : 0u);
        if (r.released) {
            EXPECT_EQ(lladdr(kPeer), mac(kPeerMac));
            uint8_t edst[6];
            // nd6_storelladdr wants a packet because it frees it on failure. On success the packet
            // remains the caller's, so this throw-away one is freed below.
            struct mbuf* m = packet(kMe, kPeer, 0);
            const struct sockaddr_in6 d = sin6(kPeer);
            ASSERT_TRUE(nd6_storelladdr(&w->ifp, framed[0].rt, m, sa(d), edst, sizeof edst));
            m_freem(m);
            EXPECT_EQ(bytes(edst, edst + 6), mac(kPeerMac)) << "framed to the advertised address";
        }
        (void)nd6_free(lookup(kPeer), 0);
    }
    EXPECT_EQ(icmp6stat[ICMP6_STAT_BADNA], 0u);
}

// Advertisements for a known neighbour at a new address: without override
// a REACHABLE entry only turns STALE and keeps its address; with override
// the address changes.
TEST_F(Nd6, AdvertisementOfANewAddressNeedsOverride) {
    struct Row {
        uint8_t flags;
        int state;
        const uint8_t* addr;
    };
    // The solicited flag does not help without override: the second row also ends STALE with the
    // old address. Only the last row both takes the new address and confirms it.
    const Row rows[] = {
        {0, ND_STATE_STALE, kPeerMac},
        {ND_NA_FLAG_SOLICITED, ND_STATE_STALE, kPeerMac},
        {ND_NA_FLAG_OVERRIDE, ND_STATE_STALE, kOtherMac},
        {ND_NA_FLAG_OVERRIDE | ND_NA_FLAG_SOLICITED, ND_STATE_REACHABLE, kOtherMac},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.flags);
        learn(kPeer, kPeerMac);
        // learn leaves the entry STALE. A forced hint makes it REACHABLE without an advertisement,
        // so the one below is the only one the entry sees.
        nd6_nud_hint(lookup(kPeer), nullptr, 1);
        ASSERT_EQ(entry(kPeer)->ln_state, ND_STATE_REACHABLE);
        na_in(kPeer, kMe, na_msg(kPeer, r.flags, lla_opt(ND_OPT_TARGET_LINKADDR, kOtherMac)));
        EXPECT_EQ(entry(kPeer)->ln_state, r.state);
        EXPECT_EQ(lladdr(kPeer), mac(r.addr));
        (void)nd6_free(lookup(kPeer), 0);
    }
}

// A solicitation from a known neighbour carrying another link-layer
// address replaces it and makes the entry STALE (the standard accepts such
// unsolicited updates); the same address changes nothing.
TEST_F(Nd6, SolicitationFromAKnownNeighbourUpdatesItsAddress) {
    struct Row {
        const uint8_t* sll;
        int state;
    };
    // The first row repeats the known address and so must leave REACHABLE untouched; the second
    // brings another and loses the confirmation that belonged to the old one.
    const Row rows[] = {{kPeerMac, ND_STATE_REACHABLE}, {kOtherMac, ND_STATE_STALE}};
    for (const Row& r : rows) {
        learn(kPeer, kPeerMac);
        nd6_nud_hint(lookup(kPeer), nullptr, 1);
        ns_in(kPeer, solicited(kMe), ns_msg(kMe, lla_opt(ND_OPT_SOURCE_LINKADDR, r.sll)));
        EXPECT_EQ(entry(kPeer)->ln_state, r.state);
        EXPECT_EQ(lladdr(kPeer), mac(r.sll));
        (void)nd6_free(lookup(kPeer), 0);
    }
}

// At the cache-size limit a new entry sends the older ones that are not
// permanent to removal at the next tick; it stays, as do permanent ones.
TEST_F(Nd6, CacheSizeLimitPurgesOlderEntries) {
    // The static entry, a and b make three, and kPeer is the fourth that reaches the limit.
    // TearDown does not restore this value, so the test does it at its end.
    ip6_neighborgcthresh = 4;
    const struct in6_addr a = a6({0x2001, 0xdb8}, {0xa}), b = a6({0x2001, 0xdb8}, {0xb});
    add_static(a6({0x2001, 0xdb8}, {0x5}), kOtherMac, 0);
    learn(a, kPeerMac);
    ASSERT_EQ(send_to(b, 1), 0);  // INCOMPLETE
    EXPECT_EQ(nd6_inuse, 3);
    learn(kPeer, kPeerMac);
    EXPECT_EQ(nd6_inuse, 4) << "nothing is freed at once";
    // The two marked entries look different: the STALE one keeps its state, while the INCOMPLETE
    // one turns to PURGE. Both have gone after the next tick.
    EXPECT_EQ(entry(a)->ln_state, ND_STATE_STALE);
    EXPECT_EQ(entry(b)->ln_state, ND_STATE_PURGE);
    // A single tick, not a second: the removal is due at once, but is left to the timer rather
    // than done while the new entry is being made.
    host::clock_advance(1);
    EXPECT_EQ(entry(a), nullptr);
    EXPECT_EQ(entry(b), nullptr);
    EXPECT_NE(entry(kPeer), nullptr);
    EXPECT_NE(entry(a6({0x2001, 0xdb8}, {0x5})), nullptr) << "permanent";
    EXPECT_EQ(nd6_inuse, 2);
    ip6_neighborgcthresh = 2048;
}

// Off-link destinations go through their route's gateway, which callers
// pass as the next hop: an on-link gateway is resolved (and its route
// cached in the gateway route), one that is off-link or ours is
// unreachable.
TEST_F(Nd6, GatewayRoutesResolveTheirGateway) {
    // fe80::/64 on tst0, as the link-local address's prefix route leaves it.
    const struct sockaddr_in6 lnet = sin6(a6({0xfe80, 1}));
    const struct sockaddr_in6 lmask = sin6(a6({0xffff, 0xffff, 0xffff, 0xffff}));
    struct rt_addrinfo li = {};
    li.rti_info[RTAX_DST] = sa(lnet);
    li.rti_info[RTAX_GATEWAY] = reinterpret_cast<const struct sockaddr*>(w->sdl.data());
    li.rti_info[RTAX_NETMASK] = sa(lmask);
    li.rti_flags = RTF_CLONING;
    li.rti_ifa = &w->ll->ifa;
    ASSERT_EQ(rtrequest1(RTM_ADD, &li, nullptr), 0);
    struct Row {
        struct in6_addr gateway;
        int error;
    };
    // Written with zone 1 embedded, as the kernel's tables hold it. The messages below carry the
    // same address without the zone, as it is on the wire.
    const struct in6_addr router_ll = a6({0xfe80, 1}, {7});
    // 2001:db8:9::1 lies outside the on-link /64, so it would itself need a gateway. kMe would
    // send the packet back to this host. Neither can be resolved as a neighbour.
    const Row rows[] = {{router_ll, 0}, {a6({0x2001, 0xdb8, 9}, {1}), EHOSTUNREACH}, {kMe, EHOSTUNREACH}};
    const struct sockaddr_in6 far = sin6(a6({0x2001, 0xdb8, 5}, {1}));
    const struct sockaddr_in6 fmask = sin6(a6({0xffff, 0xffff, 0xffff}));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.error);
        const struct sockaddr_in6 gw = sin6(r.gateway);
        struct rt_addrinfo info = {};
        info.rti_info[RTAX_DST] = sa(far);
        info.rti_info[RTAX_GATEWAY] = sa(gw);
        info.rti_info[RTAX_NETMASK] = sa(fmask);
        info.rti_flags = RTF_GATEWAY | RTF_STATIC;
        info.rti_ifa = &w->ia->ifa;
        struct rtentry* rt = nullptr;
        ASSERT_EQ(rtrequest1(RTM_ADD, &info, &rt), 0);
        out6.clear();
        // The packet goes to far, but the next hop is the gateway and the route is the one just
        // added. The entry checked afterwards is therefore the gateway's.
        EXPECT_EQ(nd6_output(&w->ifp, &w->ifp, packet(kMe, far.sin6_addr, 3), &gw, rt), r.error);
        EXPECT_TRUE(framed.empty());
        if (r.error == 0) {
            struct llinfo_nd6* ln = entry(router_ll);
            ASSERT_NE(ln, nullptr);
            EXPECT_EQ(ln->ln_state, ND_STATE_INCOMPLETE);
            ASSERT_EQ(held_count(ln), 1);
            EXPECT_EQ(held_tag(ln->ln_held), 3);
            ASSERT_NE(rt->rt_gwroute, nullptr);
            EXPECT_EQ(rt->rt_gwroute, lookup(router_ll)) << "the gateway's route is cached";
            const auto ns = sent_of(ND_NEIGHBOR_SOLICIT);
            ASSERT_EQ(ns.size(), 1u);
            EXPECT_TRUE(eq(target_of(ns[0]), a6({0xfe80}, {7})));
            // Resolved: the next packet leaves framed to the router.
            na_in(router_ll, kMyLL, na_msg(a6({0xfe80}, {7}), ND_NA_FLAG_SOLICITED | ND_NA_FLAG_ROUTER,
                                          lla_opt(ND_OPT_TARGET_LINKADDR, kOtherMac)));
            ASSERT_EQ(framed.size(), 1u) << "the held packet";
            // The second packet finds the gateway resolved and leaves at once, with the gateway's
            // route and not the route to far.
            EXPECT_EQ(nd6_output(&w->ifp, &w->ifp, packet(kMe, far.sin6_addr, 4), &gw, rt), 0);
            ASSERT_EQ(framed.size(), 2u);
            EXPECT_EQ(framed[1].rt, lookup(router_ll));
            EXPECT_EQ(entry(router_ll)->ln_is_router, 1);
        }
        // Gives back the reference from rtrequest1 before the route is deleted. The deletion is
        // needed because the next row adds a route to the same destination.
        rt->rt_refcnt--;
        ASSERT_EQ(rtrequest(RTM_DELETE, sa(far), nullptr, sa(fmask), 0, nullptr), 0);
        framed.clear();
    }
}

// A host route to one of our own addresses gets a permanent entry with our
// link-layer address.
TEST_F(Nd6, OwnAddressEntryIsPermanentWithOurAddress) {
    const struct sockaddr_in6 me = sin6(kMe);
    // The 1 lets the lookup clone a host route from the /64, which is what creates the entry.
    struct rtentry* rt = rtalloc1(sa(me), 1);
    ASSERT_NE(rt, nullptr);
    rt->rt_refcnt--;
    struct llinfo_nd6* ln = entry(kMe);
    ASSERT_NE(ln, nullptr);
    EXPECT_EQ(ln->ln_state, ND_STATE_REACHABLE);
    EXPECT_TRUE(ND6_LLINFO_PERMANENT(ln));
    EXPECT_EQ(lladdr(kMe), mac(kMyMac));
    // Two seconds with no change: a permanent entry has no expiry that could make it STALE.
    advance(2);
    EXPECT_EQ(entry(kMe)->ln_state, ND_STATE_REACHABLE) << "no timer runs";
}

// A new link-layer address is announced for each address to ff02::1,
// overriding unless the address is anycast.
TEST_F(Nd6, LinkAddressChangeIsAdvertised) {
    struct Row {
        struct in6_ifaddr* ia;
        uint8_t flags;
    };
    // An anycast address may have several holders, so its advertisement must not override what a
    // neighbour has already stored; the plain address does override.
    const Row rows[] = {{w->ia, ND_NA_FLAG_OVERRIDE}, {w->any, 0}};
    struct rtentry* rt = lookup(a6({0x2001, 0xdb8}));
    ASSERT_NE(rt, nullptr);
    for (const Row& r : rows) {
        out6.clear();
        struct rt_addrinfo info = {};
        info.rti_ifa = &r.ia->ifa;
        // Called directly, as the routing code does when the link-layer address changes. The
        // address announced comes from info; the route is the /64 that both addresses lie in.
        nd6_rtrequest(RTM_LLINFO_UPD, rt, &info);
        const auto na = sent_of(ND_NEIGHBOR_ADVERT);
        ASSERT_EQ(na.size(), 1u);
        EXPECT_TRUE(eq(na[0].dst, zoned(kAllNodes)));
        EXPECT_TRUE(na[0].mcast);
        EXPECT_EQ(na[0].icmp[4], r.flags) << "never solicited";
        EXPECT_TRUE(eq(target_of(na[0]), r.ia->addr.sin6_addr));
        ASSERT_EQ(na[0].icmp.size(), 32u);
        EXPECT_EQ(bytes(na[0].icmp.begin() + 24, na[0].icmp.end()), lla_opt(ND_OPT_TARGET_LINKADDR, kMyMac));
    }
}

// With nd6_maxnudhint 0 unforced hints never refresh an entry.
TEST_F(Nd6, OnlyForcedHintsRefreshWithoutAHintBudget) {
    learn(kPeer, kPeerMac);
    nd6_nud_hint(lookup(kPeer), nullptr, 0);
    EXPECT_EQ(entry(kPeer)->ln_state, ND_STATE_STALE);
    // Without a route the entry is found by its address. The 1 forces the refresh in spite of the
    // budget of 0.
    nd6_nud_hint(nullptr, const_cast<struct in6_addr*>(&kPeer), 1);
    EXPECT_EQ(entry(kPeer)->ln_state, ND_STATE_REACHABLE);
    // The 30 is the reachable time that SetUp stored for the interface.
    EXPECT_EQ(entry(kPeer)->ln_expire, static_cast<uint32_t>(time_second) + 30);
}

TEST_F(Nd6, DisabledInterfaceRefusesOutput) {
    // The entry is made while the interface still works, so the refusal cannot come from a missing
    // neighbour.
    learn(kPeer, kPeerMac);
    w->ext.nd_info->flags |= NDF_IPV6_DISABLED;
    EXPECT_EQ(send_to(kPeer, 1), ENETDOWN);
    EXPECT_TRUE(framed.empty());
}

// ---- Link-layer destinations.

TEST_F(Nd6, StoreLladdrMapsMulticastAndCopiesUnicastGateways) {
    uint8_t edst[6] = {};
    struct mbuf* m = packet(kMe, a6({0xff02}, {1, 0xff12, 0x3456}), 0);
    // packet does not set this flag, and it is what selects the multicast mapping, which needs no
    // route.
    m->m_flags |= M_MCAST;
    const struct sockaddr_in6 g = sin6(a6({0xff02}, {1, 0xff12, 0x3456}));
    ASSERT_TRUE(nd6_storelladdr(&w->ifp, nullptr, m, sa(g), edst, sizeof edst));
    m_freem(m);
    // 33:33 followed by the last four bytes of the group, ff12:3456.
    EXPECT_EQ(bytes(edst, edst + 6), (bytes{0x33, 0x33, 0xff, 0x12, 0x34, 0x56}));

    // Unicast: no route, a gateway without an address: freed, false.
    const struct sockaddr_in6 d = sin6(kSilent);
    // On failure the function has already freed the packet, so none is kept here to free; the
    // calls that succeed leave theirs to the test.
    EXPECT_FALSE(nd6_storelladdr(&w->ifp, nullptr, packet(kMe, kSilent, 0), sa(d), edst, sizeof edst));
    // Leaves a host route whose gateway has no address yet, which is the case the next call
    // checks.
    ASSERT_EQ(send_to(kSilent, 1), 0);
    EXPECT_FALSE(nd6_storelladdr(&w->ifp, lookup(kSilent), packet(kMe, kSilent, 0), sa(d), edst, sizeof edst));
    // Too small for a six-byte address. The call must fail instead of writing a part of it or
    // running over the end.
    uint8_t small[4];
    learn(kPeer, kPeerMac);
    const struct sockaddr_in6 p = sin6(kPeer);
    EXPECT_FALSE(nd6_storelladdr(&w->ifp, lookup(kPeer), packet(kMe, kPeer, 0), sa(p), small, sizeof small));
    m = packet(kMe, kPeer, 0);
    ASSERT_TRUE(nd6_storelladdr(&w->ifp, lookup(kPeer), m, sa(p), edst, sizeof edst));
    m_freem(m);
    EXPECT_EQ(bytes(edst, edst + 6), mac(kPeerMac));
}

// ---- Options.

TEST_F(Nd6, OptionAreasThatDoNotEndOnAnOptionAreInvalid) {
    struct Row {
        const char* what;
        bytes area;
        int result;
        bool src;
    };
    bytes two = lla_opt(1, kPeerMac);
    two.insert(two.end(), {1, 1, 9, 9, 9, 9, 9, 9});  // a repeat: the first kept
    bytes many;
    // Twelve unknown options against a limit of 10. Parsing stops and the excess is counted, but
    // the result is still 0: too many options are not an error in themselves.
    for (int i = 0; i < 12; i++) many.insert(many.end(), {200, 1, 0, 0, 0, 0, 0, 0});
    // A length of 0 could never advance, so it has to be refused. A length of 2 claims 16 bytes
    // where 8 are left, and a single trailing byte cannot hold an option's type and length.
    const Row rows[] = {
        {"empty", {}, 0, false},
        {"one source option", lla_opt(1, kPeerMac), 0, true},
        {"length 0", {1, 0, 0, 0, 0, 0, 0, 0}, -1, false},
        {"ends mid-option", {1, 2, 0, 0, 0, 0, 0, 0}, -1, false},
        {"trailing bytes", {1, 1, 2, 2, 2, 2, 2, 2, 5}, -1, false},
        {"a lone type byte", {1}, -1, false},
        {"repeat", two, 0, true},
        {"unknown types", many, 0, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        memset(icmp6stat, 0, sizeof icmp6stat);
        // Own storage of exactly the area's size: a read past it is caught.
        auto* area = static_cast<uint8_t*>(malloc(r.area.size() + 1));
        if (!r.area.empty()) memcpy(area, r.area.data(), r.area.size());
        struct nd_opts o;
        nd6_option_init(area, static_cast<int>(r.area.size()), &o);
        EXPECT_EQ(nd6_options(&o), r.result);
        EXPECT_EQ(icmp6stat[ICMP6_STAT_ND_BADOPT], r.result < 0 ? 1u : 0u);
        EXPECT_EQ(o.nd_opts_src_lladdr != nullptr, r.src);
        // The address follows the two-byte option header. nd_opts_src_lladdr points at that
        // header, so adding 1 skips it.
        if (r.src) { EXPECT_EQ(memcmp(o.nd_opts_src_lladdr + 1, kPeerMac, 6), 0); }
        EXPECT_EQ(icmp6stat[ICMP6_STAT_ND_TOOMANYOPT], r.area == many ? 1u : 0u);
        free(area);
    }
}

// A solicitation with a broken option list is dropped and counted once,
// as a bad option and not as a bad solicitation.
TEST_F(Nd6, SolicitationWithBrokenOptionsIsDroppedAndCountedOnce) {
    for (const bytes& opts : {bytes{1, 0, 0, 0, 0, 0, 0, 0}, bytes{1, 2, 0, 0, 0, 0, 0, 0}}) {
        memset(icmp6stat, 0, sizeof icmp6stat);
        ns_in(kPeer, solicited(kMe), ns_msg(kMe, opts));
        EXPECT_TRUE(sent_of(ND_NEIGHBOR_ADVERT).empty());
        EXPECT_EQ(icmp6stat[ICMP6_STAT_ND_BADOPT], 1u);
        EXPECT_EQ(icmp6stat[ICMP6_STAT_BADNS], 0u);
        // The sender is not learnt from a message whose options could not be read to the end.
        EXPECT_EQ(entry(kPeer), nullptr);
    }
}

// ---- Solicitations answered.

TEST_F(Nd6, SolicitationsAreAnsweredByTheRules) {
    // The address belongs to another host, for which this one answers. The answer must give the
    // link-layer address of this route, not that of the interface.
    add_static(kProxied, kProxyMac, 0x20000);
    struct Row {
        const char* what;
        struct in6_addr src, dst, target;
        bool with_sll;
        struct in6_addr answer_to;
        uint8_t flags;
        const uint8_t* tll;  // the target option's address, or none
    };
    const struct in6_addr unspec = {};
    // Without a source address there is nobody to answer directly, so the answer goes to all nodes
    // without the solicited flag. Override is left out for anycast and proxied addresses, where
    // another holder may be the better one. A unicast probe comes from a sender that knows the
    // address already, so its answer needs no option.
    const Row rows[] = {
        {"resolution", kPeer, solicited(kMe), kMe, true, kPeer, ND_NA_FLAG_SOLICITED | ND_NA_FLAG_OVERRIDE, kMyMac},
        {"unicast probe", kPeer, kMe, kMe, true, kPeer, ND_NA_FLAG_SOLICITED, nullptr},
        {"detection probe", unspec, solicited(kMe), kMe, false, kAllNodes, ND_NA_FLAG_OVERRIDE, kMyMac},
        {"anycast", kPeer, solicited(kAny), kAny, true, kPeer, ND_NA_FLAG_SOLICITED, kMyMac},
        {"anycast probe", unspec, solicited(kAny), kAny, false, kAllNodes, 0, kMyMac},
        {"proxy", kPeer, solicited(kProxied), kProxied, true, kPeer, ND_NA_FLAG_SOLICITED, kProxyMac},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        out6.clear();
        ns_in(r.src, r.dst, ns_msg(r.target, r.with_sll ? lla_opt(ND_OPT_SOURCE_LINKADDR, kPeerMac) : bytes{}));
        const auto na = sent_of(ND_NEIGHBOR_ADVERT);
        ASSERT_EQ(na.size(), 1u);
        // Output sees zoned addresses with the zone embedded, so the expected group gets it too; a
        // global address is compared as it is.
        EXPECT_TRUE(eq(na[0].dst, is_zoned(&r.answer_to) ? zoned(r.answer_to) : r.answer_to));
        EXPECT_EQ(na[0].hlim, 255);
        EXPECT_EQ(na[0].icmp[4], r.flags);
        EXPECT_TRUE(eq(target_of(na[0]), r.target));
        if (r.tll != nullptr) {
            ASSERT_EQ(na[0].icmp.size(), 32u);
            EXPECT_EQ(bytes(na[0].icmp.begin() + 24, na[0].icmp.end()), lla_opt(ND_OPT_TARGET_LINKADDR, r.tll));
        } else {
            EXPECT_EQ(na[0].icmp.size(), 24u);
        }
        if (r.with_sll) {
            ASSERT_NE(entry(kPeer), nullptr) << "the solicitor is learnt";
            EXPECT_EQ(lladdr(kPeer), mac(kPeerMac));
            (void)nd6_free(lookup(kPeer), 0);
        }
    }
    EXPECT_EQ(icmp6stat[ICMP6_STAT_BADNS], 0u);
}

TEST_F(Nd6, SolicitationsThatGetNoAnswer) {
    struct Row {
        const char* what;
        struct in6_addr src, dst, target;
        uint8_t hlim;
        bool bad;
        bytes opts;
    };
    const struct in6_addr unspec = {};
    // A length of 2 makes 16 bytes, while an Ethernet address needs 8. The list itself is well
    // formed, so the message is refused for the size of its address and counted as a bad
    // solicitation.
    bytes long_sll = {ND_OPT_SOURCE_LINKADDR, 2, 2, 0, 0, 0, 0, 0x22, 0, 0, 0, 0, 0, 0, 0, 0};
    // Messages that break the rules are counted as bad. One for another host's address and one's
    // own message coming back are normal on a link, so they are dropped without being counted.
    const Row rows[] = {
        {"hop limit 254", kPeer, solicited(kMe), kMe, 254, true, {}},
        {"probe not to a solicited-node group", unspec, kAllNodes, kMe, 255, true, {}},
        {"multicast target", kPeer, solicited(kMe), kAllNodes, 255, true, {}},
        {"not ours", kPeer, solicited(kSilent), kSilent, 255, false, {}},
        {"our own looped solicitation", kMe, solicited(kMe), kMe, 255, false, {}},
        {"from off-link", a6({0x2001, 0xdb8, 5}, {2}), solicited(kMe), kMe, 255, true, {}},
        {"probe with a source option", unspec, solicited(kMe), kMe, 255, true, lla_opt(1, kPeerMac)},
        {"source option of 16 bytes", kPeer, solicited(kMe), kMe, 255, true, long_sll},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        out6.clear();
        memset(icmp6stat, 0, sizeof icmp6stat);
        ns_in(r.src, r.dst, ns_msg(r.target, r.opts), r.hlim);
        EXPECT_TRUE(out6.empty());
        EXPECT_EQ(icmp6stat[ICMP6_STAT_BADNS], r.bad ? 1u : 0u);
        // A probe that was refused must not count as proof that somebody else uses our address.
        EXPECT_EQ(w->ia->flags6 & IN6_IFF_DUPLICATED, 0u);
        EXPECT_EQ(entry(kPeer), nullptr) << "nothing learnt";
    }
}

// Advertisements that change nothing: bad ones counted, the others only
// dropped; a known entry keeps its state and address.
TEST_F(Nd6, AdvertisementsThatAreRefused) {
    struct Row {
        const char* what;
        struct in6_addr dst, target;
        uint8_t flags, hlim;
        bytes opts;
        bool bad;
    };
    bytes long_tll = {ND_OPT_TARGET_LINKADDR, 2, 2, 0, 0, 0, 0, 0x33, 0, 0, 0, 0, 0, 0, 0, 0};
    // Each of these would replace kPeerMac or change the state if it were accepted. The broken
    // option list is expected to leave the bad-advertisement count at 0, as broken options have a
    // counter of their own.
    const Row rows[] = {
        {"hop limit 64", kMe, kPeer, ND_NA_FLAG_SOLICITED | ND_NA_FLAG_OVERRIDE, 64, lla_opt(2, kOtherMac), true},
        {"multicast target", kMe, kAllNodes, ND_NA_FLAG_OVERRIDE, 255, lla_opt(2, kOtherMac), true},
        {"solicited to a group", kAllNodes, kPeer, ND_NA_FLAG_SOLICITED | ND_NA_FLAG_OVERRIDE, 255,
         lla_opt(2, kOtherMac), true},
        {"target option of 16 bytes", kMe, kPeer, ND_NA_FLAG_OVERRIDE, 255, long_tll, true},
        {"broken option list", kMe, kPeer, ND_NA_FLAG_OVERRIDE, 255, {2, 0, 0, 0, 0, 0, 0, 0}, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Learnt anew for each row, so the entry is STALE with kPeerMac before the advertisement
        // comes, and any change is due to that one.
        learn(kPeer, kPeerMac);
        memset(icmp6stat, 0, sizeof icmp6stat);
        na_in(kPeer, r.dst, na_msg(r.target, r.flags, r.opts), r.hlim);
        EXPECT_EQ(icmp6stat[ICMP6_STAT_BADNA], r.bad ? 1u : 0u);
        EXPECT_EQ(entry(kPeer)->ln_state, ND_STATE_STALE);
        EXPECT_EQ(lladdr(kPeer), mac(kPeerMac));
        (void)nd6_free(lookup(kPeer), 0);
    }
}

// ---- Duplicate address detection.

// One probe from ::, to the solicited-node group, without a source
// option, not looped back; usable a retransmission time later.
TEST_F(Nd6, DetectionSendsOneProbeThenClearsTentative) {
    w->ia->flags6 = IN6_IFF_TENTATIVE;
    // With a delay of 0 the probe leaves within the call, so it can be looked at before any time
    // passes.
    nd6_dad_start(w->ia, 0);
    const auto ns = sent_of(ND_NEIGHBOR_SOLICIT);
    ASSERT_EQ(ns.size(), 1u);
    EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&ns[0].src));
    EXPECT_TRUE(eq(ns[0].dst, zoned(solicited(kMe))));
    // Just the message without options: a sender that has no address yet must not offer one to be
    // learnt.
    EXPECT_EQ(ns[0].icmp.size(), 24u);
    EXPECT_EQ(ns[0].flags & IPV6_UNSPECSRC, IPV6_UNSPECSRC);
    EXPECT_EQ(ns[0].mloop, 0);
    // One retransmission time, 1 s, without an answer. The address becomes usable and no second
    // probe is sent, as ip6_dad_count is 1.
    advance(1);
    EXPECT_EQ(w->ia->flags6, 0u);
    EXPECT_EQ(sent_of(ND_NEIGHBOR_SOLICIT).size(), 1u);
}

TEST_F(Nd6, DetectionDeclaresDuplicates) {
    struct Row {
        const char* what;
        int delay;          // ticks before our probe
        bool advert;        // an advertisement, else another's probe
        int after_secs;     // when the duplicate shows
    };
    // A probe heard before ours has left must be another host's, so it decides at once. One heard
    // after ours is counted and judged when the timer runs a second later. An advertisement means
    // that the address is in use, so it decides at once as well.
    const Row rows[] = {
        {"probe before ours", hz / 2, false, 0},
        {"probe after ours", 0, false, 1},
        {"advertisement", 0, true, 0},
    };
    const struct in6_addr unspec = {};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        w->ia->flags6 = IN6_IFF_TENTATIVE;
        nd6_dad_start(w->ia, r.delay);
        if (r.advert)
            na_in(kPeer, kAllNodes, na_msg(kMe, ND_NA_FLAG_OVERRIDE, lla_opt(ND_OPT_TARGET_LINKADDR, kPeerMac)));
        else
            ns_in(unspec, solicited(kMe), ns_msg(kMe));
        if (r.after_secs > 0) {
            EXPECT_EQ(w->ia->flags6, static_cast<uint32_t>(IN6_IFF_TENTATIVE)) << "only counted so far";
            advance(r.after_secs);
        }
        EXPECT_EQ(w->ia->flags6, static_cast<uint32_t>(IN6_IFF_DUPLICATED));
        EXPECT_TRUE(sent_of(ND_NEIGHBOR_ADVERT).empty()) << "a tentative address is never defended";
        // By now any delayed probe or timer would have run; the address must stay a duplicate and
        // not be cleared as if detection had passed.
        advance(2);  // nothing left running
        EXPECT_EQ(w->ia->flags6, static_cast<uint32_t>(IN6_IFF_DUPLICATED));
    }
}

// A duplicated link-local address built from the hardware address turns
// IPv6 off on the interface; one with another identifier does not.
TEST_F(Nd6, HardwareDerivedLinkLocalDuplicateDisablesIPv6) {
    struct Row {
        struct in6_addr addr;
        bool disabled;
    };
    const Row rows[] = {{kMyLL, true}, {a6({0xfe80, 1}, {0x1234, 0x5678, 0x9abc, 0xdef0}), false}};
    for (const Row& r : rows) {
        w->ext.nd_info->flags &= ~NDF_IPV6_DISABLED;
        // The shared address is changed in place, which also decides whether its identifier
        // matches the hardware address. It is set back to kMyLL after the loop.
        w->ll->addr.sin6_addr = r.addr;
        w->ll->flags6 = IN6_IFF_TENTATIVE;
        nd6_dad_start(w->ll, 0);
        const struct in6_addr unspec = {};
        // The packet is built as the input code sees it: the group carries zone 1, while the
        // target inside the message is as on the wire, without a zone.
        struct in6_addr g = solicited(r.addr);
        g.s6_addr[3] = 1;
        struct in6_addr t = r.addr;
        t.s6_addr[3] = 0;
        advance(0);
        ns_in(unspec, g, ns_msg(t));
        // The other probe came after ours, so it was only counted. This second lets the timer
        // judge it.
        advance(1);
        EXPECT_EQ(w->ll->flags6, static_cast<uint32_t>(IN6_IFF_DUPLICATED));
        // Two hosts with the same hardware address would clash on every address made from it, so
        // the whole interface is stopped. A clash of a chosen identifier concerns that one
        // address.
        EXPECT_EQ((w->ext.nd_info->flags & NDF_IPV6_DISABLED) != 0, r.disabled);
    }
    w->ll->addr.sin6_addr = kMyLL;
    w->ext.nd_info->flags &= ~NDF_IPV6_DISABLED;
}

TEST_F(Nd6, NoDetectionWithDadCountZero) {
    ip6_dad_count = 0;
    w->ia->flags6 = IN6_IFF_TENTATIVE;
    nd6_dad_start(w->ia, 0);
    // The tentative flag is cleared within the call, since there is no answer to wait for.
    EXPECT_EQ(w->ia->flags6, 0u);
    EXPECT_TRUE(out6.empty());
}

struct cleared_msgbuf {
    cleared_msgbuf() { memset(ktest_log::own_msgbuf::buf, 0, sizeof ktest_log::own_msgbuf::buf); }
};
// Bases are constructed from left to right, so the buffer is zeroed before own_msgbuf takes it
// over, and lines logged by an earlier test are not counted.
struct log_capture : cleared_msgbuf, ktest_log::own_msgbuf {};

// With IPv6 off nothing is probed: an address added then waits, tentative,
// instead of passing a detection whose probes never left.
TEST_F(Nd6, NoDetectionWhileIPv6IsOff) {
    // A count of 0 would normally clear the tentative flag at once. Trying it as well shows that
    // the check for a disabled interface comes before that shortcut.
    for (const int count : {1, 0}) {
        SCOPED_TRACE(count);
        ip6_dad_count = count;
        w->ext.nd_info->flags |= NDF_IPV6_DISABLED;
        w->ia->flags6 = IN6_IFF_TENTATIVE;
        nd6_dad_start(w->ia, 0);
        advance(3);
        EXPECT_EQ(w->ia->flags6, static_cast<uint32_t>(IN6_IFF_TENTATIVE));
        EXPECT_TRUE(out6.empty());
        w->ext.nd_info->flags &= ~NDF_IPV6_DISABLED;
    }
}

// Anyone on the link can send advertisements for our address at any rate:
// a line a second at most, not one each (this world's clock stands still,
// so a line an earlier test logged may leave none).
TEST_F(Nd6, AdvertisementsForOurAddressAreLoggedOnceASecond) {
    log_capture mb;
    // The clock does not move during the loop, so all fifty fall within the same second.
    for (int i = 0; i < 50; i++) na_in(kPeer, kMe, na_msg(kMe, ND_NA_FLAG_OVERRIDE, {}));
    EXPECT_LE(mb.count("nd6_na_input: duplicate IP6 address"), 1);
}

// Without neighbour detection an off-link destination is refused; a user
// can send there at any rate, the console hears of it once a second.
TEST_F(Nd6, RefusedOffLinkSendsAreLoggedOnceASecond) {
    w->ext.nd_info->flags &= ~NDF_PERFORM_NUD;
    log_capture mb;
    // 2001:db8:1::9 lies outside the on-link /64, so no entry can be made for it. Each send still
    // reports EIO: the limit is on the log line, not on the error.
    for (int i = 0; i < 40; i++) EXPECT_EQ(send_to(a6({0x2001, 0xdb8, 1, 0, 0, 0, 0, 9}), 1), EIO);
    EXPECT_EQ(mb.count("nd6_output: can't allocate llinfo for "), 1);
    // The next hop and the interface by name: no kernel addresses.
    const struct in6_addr hop = a6({0x2001, 0xdb8, 1, 0, 0, 0, 0, 9});
    const std::string line = std::string("nd6_output: can't allocate llinfo for ") + ip6_sprintf(&hop) + " on tst0\n";
    // The full line, with the address as ip6_sprintf writes it, so a change of the wording or of
    // the interface's name shows here.
    EXPECT_EQ(mb.count(line.c_str()), 1);
    EXPECT_EQ(mb.count("ln="), 0);
}

// ---- Link MTUs and address lifetimes.

// The largest MTU follows the interface's, capped by the link type; going
// below IPv6's 1280 is reported once; the effective MTU prefers a smaller
// advertised one.
TEST_F(Nd6, LinkMtuFollowsTheInterfaceAndItsType) {
    struct Row {
        int type;
        uint64_t ifmtu;
        uint32_t link_mtu;
        uint32_t max_mtu, effective;
        bool warned;
    };
    // Examples: an advertised 1400 below 1500 is used, an advertised 9000 is ignored, and an
    // interface MTU of 9000 is cut to 4352 for a type with that limit. An interface MTU of 1279 is
    // accepted but reported.
    const Row rows[] = {
        {IFT_ETHER, 1500, 0, 1500, 1500, false},   {IFT_ETHER, 1500, 1400, 1500, 1400, false},
        {IFT_ETHER, 1500, 9000, 1500, 1500, false}, {15, 9000, 0, 4352, 4352, false},
        {35, 65000, 0, 60480, 60480, false},        {IFT_ETHER, 1279, 0, 1279, 1279, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.ifmtu);
        struct nd6_ifdata* ndi = w->ext.nd_info;
        // Each row starts from an allowed maximum, so the row with 1279 really goes from above
        // 1280 to below it.
        ndi->max_mtu = 1500;
        ndi->link_mtu = r.link_mtu;
        w->ifp.if_type = static_cast<uint8_t>(r.type);
        w->ifp.if_mtu = r.ifmtu;
        log_capture mb;
        nd6_setmtu(&w->ifp);
        EXPECT_EQ(ndi->max_mtu, r.max_mtu);
        EXPECT_EQ(nd6_linkmtu(&w->ifp), r.effective);
        EXPECT_EQ(mb.count("nd6_setmtu0: new link MTU on tst0 (1279) is too small for IPv6 which needs 1280"),
                  r.warned ? 1 : 0);
        // The maximum is already 1279 now, so nothing is crossed and no second line may appear.
        nd6_setmtu(&w->ifp);
        EXPECT_EQ(mb.count("is too small"), r.warned ? 1 : 0) << "only on the way down";
    }
    // The interface is shared, so its type and MTU go back, and nd6_setmtu works the maximum out
    // again from them.
    w->ifp.if_type = IFT_ETHER;
    w->ifp.if_mtu = 1500;
    w->ext.nd_info->link_mtu = 0;
    nd6_setmtu(&w->ifp);
}

// The periodic timer deprecates an address past its preferred lifetime,
// undeprecates it when the lifetime grows again, and removes it past its
// valid lifetime; ages are taken from the last update.
TEST_F(Nd6, TimerAgesAddressLifetimes) {
    struct Row {
        uint32_t valid, pref;
        uint32_t flags_before, flags_after;
        bool removed;
    };
    const uint32_t inf = IN6_LIFETIME_INFINITE;
    callout_init(&nd6_timer_ch, CALLOUT_MPSAFE);  // as start-up leaves it
    // The last update is 100 s ago, so a lifetime of 99 has run out and one of 101 has not. In the
    // fifth row the valid lifetime is over as well, so the address is removed instead of being
    // marked.
    const Row rows[] = {
        {inf, inf, 0, 0, false},
        {inf, 99, 0, IN6_IFF_DEPRECATED, false},
        {inf, 101, IN6_IFF_DEPRECATED, 0, false},
        {200, 99, 0, IN6_IFF_DEPRECATED, false},
        {99, 50, 0, 0, true},
        {101, 50, 0, IN6_IFF_DEPRECATED, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.valid);
        purged.clear();
        struct in6_ifaddr* ia = w->ia;
        ia->updatetime = time_second - 100;
        ia->lifetime.valid_time = r.valid;
        ia->lifetime.pref_time = r.pref;
        ia->flags6 = r.flags_before;
        ia->next = nullptr;
        // The timer walks this global list, so the address is put there alone; its next link is
        // cleared above so that the walk ends after it.
        in6_ifaddr = ia;
        nd6_timer(nullptr);
        // The timer starts itself again on each run. It is stopped so that it does not fire in a
        // later row or test.
        callout_stop(&nd6_timer_ch);
        EXPECT_EQ(purged.size(), r.removed ? 1u : 0u);
        if (!r.removed) { EXPECT_EQ(ia->flags6, r.flags_after); }
        // The list is emptied even if the address was not purged, so no later timer run finds it.
        in6_ifaddr = nullptr;
    }
    w->ia->lifetime.valid_time = w->ia->lifetime.pref_time = IN6_LIFETIME_INFINITE;
    w->ia->flags6 = 0;
}

// Detaching the default interface leaves none.
TEST_F(Nd6, PurgeClearsTheDefaultInterfaceAndItsEntries) {
    nd6_defifindex = 1;
    nd6_defifp = &w->ifp;
    learn(kPeer, kPeerMac);
    // Must forget both the index and the entries on the interface; a default left behind would
    // name an interface that has gone.
    nd6_purge(&w->ifp, nullptr);
    EXPECT_EQ(nd6_defifindex, 0);
    EXPECT_EQ(entry(kPeer), nullptr);
}

}  // namespace
