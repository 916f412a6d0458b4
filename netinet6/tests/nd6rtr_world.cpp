/*
 * Gives router-discovery tests a small IPv6 host to run against, with records they can inspect
 * afterwards. Helpers turn address text into binary and back, and that text forms the keys of the
 * route and neighbour maps. The __wrap_ functions answer kernel calls from a single shared world
 * object, which the helpers read and write too. The fixture sets clocks and limits before a test,
 * builds interfaces on request, then takes everything down in an order that keeps linked records
 * alive until their lists are empty.
 */
#include "netinet6/tests/nd6rtr_world.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "kern/tests/kauth_test_support.h"
#include "net/if_dl.h"
#include "net/tests/net_host_setup.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6_ifattach.h"
#include "netinet6/ip6_var.h"
#include "netinet6/scope6_var.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/time.h"

namespace nd6rtr_test {

// Text forms of RFC 4291 2.2 (no embedded IPv4) and RFC 5952.
struct in6_addr addr6(const char* s) {
    // Groups before the "::" collect in head and those after it in tail, so the length of the gap
    // need not be known while parsing. For "fe80::1:2" head holds fe80 and tail holds 1 and 2.
    struct in6_addr a = {};
    uint16_t head[8] = {}, tail[8] = {};
    int nh = 0, nt = 0;
    bool gap = false;
    const char* p = s;
    // A leading "::" is consumed here because each pass of the loop expects to start on a hex
    // digit.
    if (p[0] == ':' && p[1] == ':') {
        gap = true;
        p += 2;
    }
    while (*p != '\0') {
        unsigned v = 0;
        int digits = 0;
        while (isxdigit(static_cast<unsigned char>(*p))) {
            // Setting bit 0x20 folds upper case to lower, so 'A' and 'a' both give 10.
            v = v * 16 + static_cast<unsigned>(isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (*p | 0x20) - 'a' + 10);
            p++;
            digits++;
        }
        EXPECT_TRUE(digits > 0 && digits <= 4) << s;
        (gap ? tail[nt++] : head[nh++]) = static_cast<uint16_t>(v);
        if (*p == ':' && p[1] == ':') {
            EXPECT_FALSE(gap) << s;
            gap = true;
            p += 2;
        } else if (*p == ':') {
            p++;
        }
        if (nh + nt > 8) break;
    }
    // A "::" has to stand for at least one group, so at most seven may be written beside it;
    // without one, exactly eight are needed.
    EXPECT_TRUE(gap ? nh + nt < 8 : nh == 8) << s;
    for (int i = 0; i < nh; i++) a.s6_addr16[i] = htons(head[i]);
    // The tail is aligned to the end: two groups land at indexes 6 and 7, and the gap keeps the
    // zeros from the initialiser.
    for (int i = 0; i < nt; i++) a.s6_addr16[8 - nt + i] = htons(tail[i]);
    return a;
}

// Finds the longest run of two or more zero groups, then prints it as "::" and the rest in
// lower-case hex without leading zeros. Map keys are built from this text, so equal addresses must
// always print alike. For 2001:db8:0:0:1:0:0:1 the runs at 2 and 5 tie and the first wins, giving
// 2001:db8::1:0:0:1.
std::string str6(const struct in6_addr& a) {
    uint16_t g[8];
    for (int i = 0; i < 8; i++) g[i] = ntohs(a.s6_addr16[i]);
    int best = -1, bestlen = 0;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            i++;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0) j++;
        // The strict comparison keeps the earlier of two equal runs; a single zero group is
        // printed as 0.
        if (j - i > bestlen && j - i >= 2) {
            best = i;
            bestlen = j - i;
        }
        i = j;
    }
    std::string out;
    char b[8];
    for (int i = 0; i < 8; i++) {
        if (i == best) {
            out += "::";
            // Moves to the last group of the run; the loop's own increment then steps past it.
            i += bestlen - 1;
            continue;
        }
        // After "::" the text already ends in a colon, so no separator is added.
        if (!out.empty() && out.back() != ':') out += ":";
        snprintf(b, sizeof(b), "%x", g[i]);
        out += b;
    }
    return out;
}

// Built on first use and shared by the helpers and the doubles. TearDown assigns a fresh value to
// it, so references into its containers must not outlive a test.
world& w() {
    static world the;
    return the;
}

namespace {

// The address is not masked to the length: 2001:db8::1/64 and 2001:db8::/64 are different keys.
std::string key_of(const struct in6_addr& a, int len) { return str6(a) + "/" + std::to_string(len); }

// Counts the set bits without checking that they are contiguous, so eight bytes of ff give 64. A
// null mask means a host route, 128.
int mask_len(const struct sockaddr* m) {
    if (m == nullptr) return 128;
    const auto* s = reinterpret_cast<const struct sockaddr_in6*>(m);
    int n = 0;
    for (int i = 0; i < 16; i++) n += __builtin_popcount(s->sin6_addr.s6_addr[i]);
    return n;
}

// The interface index keeps the same link-local address on two links apart; a null interface
// counts as index 0.
std::string neighbour_key(const struct ifnet* ifp, const struct in6_addr& a) {
    return std::to_string(ifp != nullptr ? ifp->if_index : 0) + " " + str6(a);
}

}  // namespace

void set_neighbour(struct ifnet* ifp, const char* a, int state) {
    const std::string k = neighbour_key(ifp, addr6(a));
    if (state < ND_STATE_INCOMPLETE) {
        w().neighbours.erase(k);
        return;
    }
    auto& r = w().neighbours[k];
    // Indexing the map leaves a null pointer for a new key. A known neighbour keeps its record and
    // changes state in place, so entries handed out by earlier lookups stay valid.
    if (!r) {
        r = std::make_unique<route>();
        r->rt.rt_llinfo = calloc(1, sizeof(struct llinfo_nd6));
    }
    static_cast<struct llinfo_nd6*>(r->rt.rt_llinfo)->ln_state = static_cast<int16_t>(state);
}

std::string default_gateway() {
    // This literal is what key_of yields for the all-zero address with length 0.
    auto it = w().routes.find("::/0");
    if (it == w().routes.end()) return "";
    return str6(reinterpret_cast<const struct sockaddr_in6*>(&it->second->gate)->sin6_addr);
}

bool has_route(const char* dst, int len) { return w().routes.count(key_of(addr6(dst), len)) != 0; }

// The pointer is borrowed: unlike the rtalloc1 double, this takes no reference.
struct rtentry* find_route(const char* dst, int len) {
    auto it = w().routes.find(key_of(addr6(dst), len));
    return it == w().routes.end() ? nullptr : &it->second->rt;
}

// Goes through rtrequest, so the route is also noted against its gateway. Adding the same
// destination and length twice returns EEXIST and fails the expectation. With RTF_HOST in flags
// the key uses length 128 whatever len says.
void add_route(const char* dst, int len, const char* gateway, int flags) {
    struct sockaddr_in6 d = {}, g = {}, m = {};
    d.sin6_len = g.sin6_len = m.sin6_len = sizeof(d);
    d.sin6_family = g.sin6_family = m.sin6_family = AF_INET6;
    d.sin6_addr = addr6(dst);
    g.sin6_addr = addr6(gateway);
    in6_prefixlen2mask(&m.sin6_addr, len);
    EXPECT_EQ(rtrequest(RTM_ADD, reinterpret_cast<struct sockaddr*>(&d), reinterpret_cast<struct sockaddr*>(&g),
                        reinterpret_cast<struct sockaddr*>(&m), flags, nullptr),
              0);
}

struct in6_ifaddr* add_address(struct ifnet* ifp, const char* a, int plen, uint32_t flags6, uint32_t vltime,
                               uint32_t pltime) {
    struct in6_alias_request r = {};
    // The request starts zeroed and the copy stops one byte short, so the name is always
    // terminated.
    strncpy(r.name, ifp->if_xname, sizeof(r.name) - 1);
    r.addr.sin6_len = sizeof(r.addr);
    r.addr.sin6_family = AF_INET6;
    r.addr.sin6_addr = addr6(a);
    r.prefixmask.sin6_len = sizeof(r.prefixmask);
    r.prefixmask.sin6_family = AF_INET6;
    in6_prefixlen2mask(&r.prefixmask.sin6_addr, plen);
    r.flags = flags6;
    r.lifetime.valid_time = vltime;
    r.lifetime.pref_time = pltime;
    EXPECT_EQ(in6_update_ifa(ifp, &r, nullptr, 0), 0);
    return find_address(ifp, a);
}

struct in6_ifaddr* find_address(struct ifnet* ifp, const char* a) {
    const struct in6_addr x = addr6(a);
    return in6ifa_ifpwithaddr(ifp, &x);
}

// An address counts when it has all the bits of flags6 set, so 0 counts every IPv6 address on the
// interface.
int count_addresses(struct ifnet* ifp, uint32_t flags6) {
    int n = 0;
    for (struct ifaddr* ifa = IFADDR_FIRST(ifp); ifa != nullptr; ifa = IFADDR_NEXT(ifa))
        if (ifa->ifa_addr->sa_family == AF_INET6 && (ifatoia6(ifa)->flags6 & flags6) == flags6) n++;
    return n;
}

void World::SetUpTestSuite() {
    net_host_setup();
    // The steps below this guard run once per process, even when several suites use the fixture.
    static bool once;
    if (once) return;
    once = true;
    sysctl_init();
    kauth_test::models_up();
    // Reachable times are drawn from the fast generator.
    net_host_random();
    if (softnet_lock == nullptr) softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    domain_attach(&linkdomain);
    rt_init();
    ifinit1();
}

void World::SetUp() {
    net_host_setup();
    // Taken before the test allocates anything; TearDown expects the same number of outstanding
    // mbufs.
    mb0 = pool_cache_outstanding(mb_cache);
    time_uptime = 1000;
    time_second = 1700000000;
    ip6_forwarding = 0;
    ip6_accept_rtadv = 0;
    ip6_use_tempaddr = 0;
    ip6_maxifprefixes = 16;
    ip6_maxifdefrouters = 16;
    ip6_rtadv_maxroutes = 100;
    ip6_desync_factor = 0;
    icmp6_nodeinfo = 1;
}

// Routers and their routes are flushed first, then addresses are purged, which drops their hold on
// prefixes, and then the remaining prefixes go. Only after that are the router list and route
// count checked and the interfaces freed.
void World::TearDown() {
    struct in6_if_request r = {};
    (void)nd6_ioctl(SIOCSRTRFLUSH_IN6, &r, nullptr);
    for (test_if* t : made)
        for (struct ifaddr* ifa = IFADDR_FIRST(&t->ifp); ifa != nullptr;) {
            // Purging unlinks the address, so its successor is read beforehand.
            struct ifaddr* next = IFADDR_NEXT(ifa);
            if (ifa->ifa_addr->sa_family == AF_INET6) in6_purgeaddr(ifa);
            ifa = next;
        }
    while (nd_prefix.lh_first != nullptr) prelist_remove(nd_prefix.lh_first);
    EXPECT_EQ(nd_defrouter.tqh_first, nullptr);
    EXPECT_EQ(nd6_numroutes, 0) << "every route counted out";
    (void)nd6_setdefaultiface(0);
    for (test_if* t : made) {
        // The pointer leads into the test_if about to be deleted, so it is cleared before the
        // interface is detached.
        t->ifp.if_afdata[AF_INET6] = nullptr;
        if_detach(&t->ifp);
        delete t;
    }
    made.clear();
    // The route record does not own this calloc'd block, so it is freed before the reset below
    // drops the last pointer to it.
    for (auto& [k, rt] : w().neighbours) free(rt->rt.rt_llinfo);
    // This destroys the address records as well, so it must follow the purge that took them off
    // the interface and global lists.
    w() = world{};
    // A failed count check above does not stop the teardown; zeroing the counter keeps the
    // miscount out of the next test.
    nd6_numroutes = 0;
    EXPECT_EQ(pool_cache_outstanding(mb_cache), mb0) << "mbufs not returned";
}

// The interface belongs to the fixture: made records it and TearDown detaches and deletes it, so
// tests must not free it.
test_if* World::attach(const char* name, int unit, uint32_t ndflags) {
    auto* t = new test_if{};
    if_initname(&t->ifp, name, unit);
    // Output takes ownership of the packet; freeing it here keeps the mbuf count at teardown
    // balanced.
    t->ifp.if_output = [](struct ifnet*, struct mbuf* m, const struct sockaddr*, struct rtentry*) {
        m_freem(m);
        return 0;
    };
    t->ifp.if_type = IFT_ETHER;
    t->ifp.if_mtu = 1500;
    if_attach(&t->ifp);
    // The last byte follows the unit, so unit 0 gets 02:00:00:00:00:01. Interfaces with different
    // names but the same unit share a link-layer address.
    const uint8_t lla[6] = {0x02, 0, 0, 0, 0, static_cast<uint8_t>(unit + 1)};
    if_set_sadl(&t->ifp, lla, 6, true);
    t->ifp.if_flags |= IFF_UP;
    t->ndi.flags = ndflags;
    t->ndi.base_reachable_time = 30000;
    t->ndi.retrans_timer = 1000;
    t->ndi.cur_hop_limit = 64;
    t->ndi.initialized = 1;
    t->ext.nd_info = &t->ndi;
    t->ifp.if_afdata[AF_INET6] = &t->ext;
    made.push_back(t);
    return t;
}

}  // namespace nd6rtr_test

using nd6rtr_test::route;
using nd6rtr_test::w;

// ---- Doubles.  Each stands for a service of another part of IPv6 or of
// ---- the routing table; only what these tests observe is kept.
extern "C" {

void* __real_kmem_alloc(size_t size, int flags);
// The linker's --wrap option sends kmem_alloc calls here, and the __real_ name reaches the genuine
// allocator. The size is noted even if the allocation then fails.
void* __wrap_kmem_alloc(size_t size, int flags) {
    w().kmem_sizes.push_back(size);
    return __real_kmem_alloc(size, flags);
}

// The IPv6 table: a map from destination and length.
int __wrap_rtrequest(int req, const struct sockaddr* dst, const struct sockaddr* gateway,
                     const struct sockaddr* netmask, int flags, struct rtentry** ret) {
    // Cleared first, so a caller sees null on every error return.
    if (ret != nullptr) *ret = nullptr;
    if (dst->sa_family != AF_INET6) return EAFNOSUPPORT;
    const auto* d = reinterpret_cast<const struct sockaddr_in6*>(dst);
    const int len = (flags & RTF_HOST) != 0 ? 128 : nd6rtr_test::mask_len(netmask);
    const std::string k = nd6rtr_test::key_of(d->sin6_addr, len);
    auto& routes = w().routes;
    if (req == RTM_ADD) {
        if (routes.count(k) != 0) return EEXIST;
        auto r = std::make_unique<route>();
        r->key = *d;
        if (netmask != nullptr) memcpy(&r->mask, netmask, sizeof(r->mask));
        // The copy is bounded by both the gateway's own length and the 64-byte buffer.
        if (gateway != nullptr) memcpy(r->gate, gateway, std::min<size_t>(gateway->sa_len, sizeof(r->gate)));
        // The entry points into its own heap record, so these pointers survive the record's moves
        // between the table and the deleted list.
        r->rt._rt_key = reinterpret_cast<struct sockaddr*>(&r->key);
        r->rt.rt_gateway = reinterpret_cast<struct sockaddr*>(&r->gate);
        r->rt.rt_nodes[0].rn_mask = reinterpret_cast<const uint8_t*>(&r->mask);
        r->rt.rt_flags = flags | RTF_UP;
        if (ret != nullptr) {
            // The reference belongs to the caller; without ret the count stays 0.
            r->rt.rt_refcnt = 1;
            *ret = &r->rt;
        }
        // What the address hook (nd6_rtrequest) does for a route of an
        // IPv6 interface: the routes through each router are recorded.
        struct rtentry* added = &r->rt;
        // The move empties r, which is why the raw pointer was taken above. The route is in the
        // table before the gateway hook sees it.
        routes[k] = std::move(r);
        nd6_gwroute_note(added);
        return 0;
    }
    if (req == RTM_DELETE) {
        auto it = routes.find(k);
        if (it == routes.end()) return ESRCH;
        // Ownership leaves the map before the erase, which would otherwise destroy the route while
        // the hook and the caller still need it.
        std::unique_ptr<route> r = std::move(it->second);
        routes.erase(it);
        nd6_gwroute_forget(&r->rt);
        // Stays up: the doubles' records are never returned to the pool.
        if (ret != nullptr) *ret = &r->rt;
        w().gone.push_back(std::move(r));
        return 0;
    }
    return EOPNOTSUPP;
}

// A host route's own entry, held (what a lookup of its destination finds).
struct rtentry* __wrap_rtalloc1(const struct sockaddr* dst, int) {
    if (dst->sa_family != AF_INET6) return nullptr;
    const auto* d = reinterpret_cast<const struct sockaddr_in6*>(dst);
    // Only an exact 128-bit entry matches; a covering /64 or the default route yields null.
    auto it = w().routes.find(nd6rtr_test::key_of(d->sin6_addr, 128));
    if (it == w().routes.end()) return nullptr;
    it->second->rt.rt_refcnt++;
    return &it->second->rt;
}

int __wrap_rt_walktree(sa_family_t family, int (*f)(struct rtentry*, void*), void* v) {
    if (family != AF_INET6) return 0;
    // Pointers are gathered first because the callback may delete routes, which would break
    // iteration over the map. Deleted routes move to the gone list, so the pointers stay readable,
    // and a route deleted mid-walk is still visited.
    std::vector<struct rtentry*> all;
    for (auto& [k, r] : w().routes) all.push_back(&r->rt);
    for (struct rtentry* rt : all)
        if (int e = f(rt, v); e != 0) return e;
    return 0;
}

void __wrap_rt_missmsg(int, const struct rt_addrinfo*, int, int) { w().rtmsgs++; }

// The create argument is ignored: only neighbours placed by set_neighbour are found, and no
// reference is taken.
struct rtentry* __wrap_nd6_lookup(const struct in6_addr* a, int, struct ifnet* ifp) {
    auto it = w().neighbours.find(nd6rtr_test::neighbour_key(ifp, *a));
    return it == w().neighbours.end() ? nullptr : &it->second->rt;
}
struct rtentry* __wrap_nd6_lookup1(const struct in6_addr* a, int create, struct ifnet* ifp, int) {
    return __wrap_nd6_lookup(a, create, ifp);
}

struct nd6_ifdata* __wrap_ND_IFINFO(const struct ifnet* ifp) {
    struct in6_ifdata* ext = in6_ifdata_of(ifp);
    return ext != nullptr ? ext->nd_info : nullptr;
}

// A limit counts only when non-zero and below the interface MTU, and link_mtu is tried before
// max_mtu. With an interface MTU of 1500, a link_mtu of 1400 gives 1400, while 9000 is passed
// over. The interface must carry neighbour-discovery data, as attach provides.
uint32_t __wrap_nd6_linkmtu(const struct ifnet* ifp) {
    const struct nd6_ifdata* ndi = __wrap_ND_IFINFO(ifp);
    if (ndi->link_mtu != 0 && ndi->link_mtu < ifp->if_mtu) return ndi->link_mtu;
    if (ndi->max_mtu != 0 && ndi->max_mtu < ifp->if_mtu) return ndi->max_mtu;
    return ifp->if_mtu;
}

// Options: the first of each kind, the last prefix; a zero length or an
// overrun spoils the message.
int __wrap_nd6_options(struct nd_opts* o) {
    auto* p = reinterpret_cast<uint8_t*>(o->nd_opts_search);
    auto* end = reinterpret_cast<uint8_t*>(o->nd_opts_last);
    while (p != nullptr && p < end) {
        auto* h = reinterpret_cast<struct nd_opt_hdr*>(p);
        // The two header bytes must be present before the length is read. Lengths count units of 8
        // bytes, so 3 means 24, and a zero length would never advance the loop.
        if (end - p < 2 || h->nd_opt_len == 0 || (h->nd_opt_len << 3) > end - p) {
            memset(o, 0, sizeof(*o));
            return -1;
        }
        if (h->nd_opt_type <= ND_OPT_MAX && o->nd_opt_array[h->nd_opt_type] == nullptr)
            o->nd_opt_array[h->nd_opt_type] = h;
        // The array keeps the first prefix option and this field ends on the last, marking the
        // range that holds them.
        if (h->nd_opt_type == ND_OPT_PREFIX_INFORMATION)
            o->nd_opts_pi_end = reinterpret_cast<struct nd_opt_prefix_info*>(h);
        p += h->nd_opt_len << 3;
    }
    return 0;
}

// Leaves a line such as "134 fe80::1 lla", without the suffix when no link-layer address came. No
// neighbour entry is created.
struct rtentry* __wrap_nd6_cache_lladdr(struct ifnet*, struct in6_addr* from, char* lladdr, int, int type, int) {
    w().cached.push_back(std::to_string(type) + " " + nd6rtr_test::str6(*from) + (lladdr != nullptr ? " lla" : ""));
    return nullptr;
}

void __wrap_icmp6_statinc(u_int i) { w().icmp6_stats[i]++; }

// Consumes the packet: its bytes are copied out into one flat buffer, then the chain is freed.
void __wrap_icmp6_reflect(struct mbuf* m, size_t) {
    std::vector<uint8_t> b(static_cast<size_t>(m->m_pkthdr.pktlen));
    m_copydata(m, 0, m->m_pkthdr.pktlen, b.data());
    w().replies.push_back(std::move(b));
    m_freem(m);
}

// Addresses: records on the interface's list and the global one, with
// lifetimes as the address layer would set them.
int __wrap_in6_update_ifa(struct ifnet* ifp, struct in6_alias_request* r, struct in6_ifaddr*, int) {
    // Lets a test force a failure, returned before anything is changed.
    if (w().update_error != 0) return w().update_error;
    auto ia = std::make_unique<struct in6_ifaddr>();
    memset(ia.get(), 0, sizeof(*ia));
    ia->addr = r->addr;
    ia->prefixmask = r->prefixmask;
    ia->flags6 = r->flags;
    ia->lifetime = r->lifetime;
    const int64_t now = time_second;
    // Expiry is absolute wall time, with 0 standing for no expiry: 3600 seconds at 1700000000
    // gives 1700003600.
    ia->lifetime.expire = r->lifetime.valid_time == ND6_INFINITE_LIFETIME ? 0 : now + r->lifetime.valid_time;
    ia->lifetime.preferred = r->lifetime.pref_time == ND6_INFINITE_LIFETIME ? 0 : now + r->lifetime.pref_time;
    ia->createtime = ia->updatetime = now;
    ia->ifa.ifa_addr = reinterpret_cast<struct sockaddr*>(&ia->addr);
    ia->ifa.ifa_netmask = reinterpret_cast<struct sockaddr*>(&ia->prefixmask);
    ia->ifa.ifa_ifp = ifp;
    itailq<&ifaddr::ifa_list>(ifp->if_addrlist).insert_tail(&ia->ifa);
    islist<&in6_ifaddr::next> all(in6_ifaddr);
    if (all.empty()) {
        all.insert_head(ia.get());
    } else {
        // Walks to the end so that the global list keeps the order in which addresses were added.
        struct in6_ifaddr* last = all.first();
        while (last->next != nullptr) last = last->next;
        all.insert_after(last, ia.get());
    }
    // The world owns the record while both lists hold plain pointers to it; moving the unique_ptr
    // does not move the record.
    w().addrs.push_back(std::move(ia));
    return 0;
}

void __wrap_in6_purgeaddr(struct ifaddr* ifa) {
    struct in6_ifaddr* ia = ifatoia6(ifa);
    itailq<&ifaddr::ifa_list>(ifa->ifa_ifp->if_addrlist).remove(ifa);
    islist<&in6_ifaddr::next>(in6_ifaddr).remove(ia);
    if (ia->prefix != nullptr) {
        struct nd_prefix* pr = ia->prefix;
        ia->prefix = nullptr;
        // A prefix goes with its last address only if its valid lifetime is already 0; otherwise
        // it stays listed with no references.
        if (--pr->refcnt == 0 && pr->valid_lifetime == 0) prelist_remove(pr);
    }
    // The record stays allocated until teardown, and the changed family shows a late reader that
    // it is no longer an IPv6 address.
    ifa->ifa_addr->sa_family = AF_UNSPEC;
}

struct in6_ifaddr* __wrap_in6ifa_ifpwithaddr(const struct ifnet* ifp, const struct in6_addr* a) {
    for (struct ifaddr* ifa = IFADDR_FIRST(ifp); ifa != nullptr; ifa = IFADDR_NEXT(ifa))
        if (ifa->ifa_addr->sa_family == AF_INET6 && memcmp(&ifatoia6(ifa)->addr.sin6_addr, a, 16) == 0)
            return ifatoia6(ifa);
    return nullptr;
}

// An address with any of the ignore bits set is skipped; the first remaining link-local one is
// returned.
struct in6_ifaddr* __wrap_in6ifa_ifpforlinklocal(const struct ifnet* ifp, uint32_t ignore) {
    for (struct ifaddr* ifa = IFADDR_FIRST(ifp); ifa != nullptr; ifa = IFADDR_NEXT(ifa)) {
        if (ifa->ifa_addr->sa_family != AF_INET6) continue;
        struct in6_ifaddr* ia = ifatoia6(ifa);
        if (IN6_IS_ADDR_LINKLOCAL(&ia->addr.sin6_addr) && (ia->flags6 & ignore) == 0) return ia;
    }
    return nullptr;
}

int __wrap_in6_get_tmpifid(struct ifnet*, uint8_t* out, const uint8_t*, int) {
    if (w().tmpifids.empty()) return -1;
    memcpy(out, w().tmpifids.front().data(), 8);
    // The last identifier is never removed, so it repeats: a queue of two yields the first, then
    // the second from there on. Each entry must hold at least 8 bytes.
    if (w().tmpifids.size() > 1) w().tmpifids.erase(w().tmpifids.begin());
    return 0;
}

}  // extern "C"
