// The IPv6 input tests' world: interfaces, addresses, routes, builders and
// the recorders linked in place of input's neighbours.

#include "netinet6/tests/ip6in_world.h"

#include <string.h>

#include <algorithm>

#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"

#include <machine/cpu.h>

#include "kern/tests/kauth_test_support.h"
#include "net/if.h"
#include "net/if_loop.h"
#include "net/pktqueue.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "netinet6/in6_proto.h"
#include "sys/callout.h"
#include "sys/domain.h"
#include "sys/ilist.h"
#include "sys/socketvar.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/percpu.h"
#include "sys/sysctl.h"

namespace ip6w {

// Builds the small IPv6 node that the input tests run against and keeps what input hands on.
// World::SetUp brings the node up once, the builders make raw bytes that mbuf_of turns into an
// mbuf chain, and World::input queues the chain and runs the soft interrupt. The recording wraps
// at the end copy the packet into errors, upper or forwarded and free it, so a test reads plain
// vectors afterwards. Other wraps answer from state a test may set first: groups, mforward_result
// and the nd member of an Iface. TearDown compares the buffer counts with those SetUp took.
Iface eth0, eth1, lo0;
std::vector<Error> errors;
std::vector<Upper> upper;
std::vector<Forwarded> forwarded;
// Looked up by the exact 16 address bytes, so a link-scoped group must be entered with the same
// embedded zone that the lookup will carry.
std::set<std::pair<std::string, struct ifnet*>> groups;
int mforward_result;

// Words before the "::" collect in head and words after it in tail, and tail is then placed
// against the end of the address. The text must be well formed with at most eight groups, since
// nothing here checks it.
struct in6_addr addr(const char* text) {
    uint16_t head[8] = {}, tail[8] = {};
    int nh = 0, nt = 0;
    bool gap = false;
    const char* p = text;
    if (p[0] == ':' && p[1] == ':') {
        gap = true;
        p += 2;
    }
    while (*p != '\0') {
        uint16_t w = 0;
        while (*p != '\0' && *p != ':') {
            const char c = *p++;
            // OR with 0x20 folds upper case to lower, so 'F' and 'f' both give 15. The group "db8"
            // grows as 0xd, 0xdb, 0xdb8.
            w = static_cast<uint16_t>(w << 4 | (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10));
        }
        (gap ? tail[nt++] : head[nh++]) = w;
        // One colon only separates groups; a second one right behind it opens the gap.
        // "2001:db8::1" leaves head = {2001, db8} and tail = {1}.
        if (*p == ':') {
            p++;
            if (*p == ':') {
                gap = true;
                p++;
            }
        }
    }
    struct in6_addr a{};
    for (int i = 0; i < nh; i++) a.s6_addr16[i] = htons(head[i]);
    // For "ff05::1:3" nt is 2, so the tail lands in words 6 and 7, and words 1 to 5 keep the zeros
    // of the initializer.
    for (int i = 0; i < nt; i++) a.s6_addr16[8 - nt + i] = htons(tail[i]);
    return a;
}

// These constants are filled by calling addr at start-up, so a static initializer in another
// source file cannot count on them being set.
const struct in6_addr kLocal = addr("2001:db8::1");
const struct in6_addr kTentative = addr("2001:db8::2");
const struct in6_addr kAnycast = addr("2001:db8::3");
// Has no zone, as on the wire. add_addr embeds zone 1 in its own copy only, so the address held by
// eth0 differs from this one in word 1.
const struct in6_addr kLinkLocal = addr("fe80::1");
const struct in6_addr kPeer = addr("2001:db8::99");
// Lies in the 2001:db8:1:: network that world_up routes through eth1, unlike kPeer, which no route
// added here covers.
const struct in6_addr kRemote = addr("2001:db8:1::9");
const struct in6_addr kGroup = addr("ff05::1:3");

namespace {

// ia points into this object for both its address and its netmask, so an Addr must stay where it
// is once add_addr has run.
struct Addr {
    struct in6_ifaddr ia = {};
    struct sockaddr_in6 mask = {};
};
Addr a_local, a_tentative, a_anycast, a_linklocal, a_loopback;

// Frees the packet as a real driver would in the end, so one that gets as far as an interface does
// not upset the counts in TearDown.
int null_output(struct ifnet*, struct mbuf* m, const struct sockaddr*, struct rtentry*) {
    m_freem(m);
    return 0;
}

void add_iface(Iface& f, const char* name, u_short index, short flags, u_char type) {
    strcpy(f.ifp.if_xname, name);
    f.ifp.if_index = index;
    f.ifp.if_flags = flags;
    f.ifp.if_type = type;
    f.ifp.if_mtu = 1500;
    f.ifp.if_output = null_output;
    // An empty tail queue needs its last pointer aimed at its own head, or the first insertion
    // would write through null.
    f.ifp.if_addrlist.tqh_last = &f.ifp.if_addrlist.tqh_first;
    // The interface data points back into f, so an Iface must not be copied or moved after this.
    f.data.stats = f.stats;
    f.data.nd_info = &f.nd;
    f.ifp.if_afdata[AF_INET6] = &f.data;
    itailq<&ifnet::if_list>(ifnet_list).insert_tail(&f.ifp);
    // Zones name interfaces by index: the index table finds them.
    static struct ifnet* byindex[8];
    // The eight-slot table is installed only when there is none yet; an existing one is kept and
    // must have room for index. The world uses indexes 1 to 3.
    if (ifindex2ifnet == nullptr) {
        ifindex2ifnet = byindex;
        if_indexlim = 8;
    }
    ifindex2ifnet[index] = &f.ifp;
}

// An address of f, zone embedded, with its host route through lo0.
void add_addr(Addr& a, Iface& f, struct in6_addr in6, uint32_t flags6) {
    // in6 is a copy, so the caller's constant stays without a zone. On eth0, index 1, fe80::1
    // becomes fe80:1::1.
    if (IN6_IS_SCOPE_EMBEDDABLE(&in6)) in6.s6_addr16[1] = htons(f.ifp.if_index);
    a.ia.addr = sin6_of(in6);
    a.mask = sin6_of(in6mask128);
    a.ia.prefixmask = a.mask;
    a.ia.flags6 = flags6;
    a.ia.ifa.ifa_addr = reinterpret_cast<struct sockaddr*>(&a.ia.addr);
    a.ia.ifa.ifa_netmask = reinterpret_cast<struct sockaddr*>(&a.mask);
    // The first reference, which the fixture never gives up because the storage is static.
    a.ia.ifa.ifa_refcnt = 1;
    ifa_insert(&f.ifp, &a.ia.ifa);
    struct rt_addrinfo info = {};
    info.rti_info[RTAX_DST] = a.ia.ifa.ifa_addr;
    info.rti_info[RTAX_GATEWAY] = a.ia.ifa.ifa_addr;
    // A host route needs no netmask entry, so only destination and gateway are given, and both are
    // the address itself.
    info.rti_flags = RTF_HOST | RTF_UP;
    info.rti_ifa = &a.ia.ifa;
    info.rti_ifp = &lo0.ifp;
    struct rtentry* rt = nullptr;
    ASSERT_EQ(rtrequest1(RTM_ADD, &info, &rt), 0);
    // Set on the entry itself as well, so the route leads to lo0 although the address belongs to
    // f.
    rt->rt_ifp = &lo0.ifp;
    // rtrequest1 returned the entry with a reference for the caller. Dropping it leaves the
    // table's own hold.
    rt->rt_refcnt--;
}

void add_net_route(const struct in6_addr& dst, const struct in6_addr& mask, Iface& f) {
    struct sockaddr_in6 d = sin6_of(dst), m = sin6_of(mask), g = sin6_of(dst);
    struct rt_addrinfo info = {};
    info.rti_info[RTAX_DST] = reinterpret_cast<struct sockaddr*>(&d);
    info.rti_info[RTAX_GATEWAY] = reinterpret_cast<struct sockaddr*>(&g);
    info.rti_info[RTAX_NETMASK] = reinterpret_cast<struct sockaddr*>(&m);
    info.rti_flags = RTF_UP;
    // The route borrows the address of a_local whichever interface it leads through, because eth1
    // has none. a_local must therefore be added first.
    info.rti_ifa = &a_local.ia.ifa;
    info.rti_ifp = &f.ifp;
    struct rtentry* rt = nullptr;
    ASSERT_EQ(rtrequest1(RTM_ADD, &info, &rt), 0);
    rt->rt_refcnt--;
}

// Common end of the four upper-protocol recorders. It takes the packet over, and clearing *mp
// keeps the caller from touching the freed chain. The checks are EXPECTs, so a misaligned packet
// is still recorded and freed.
void record(const char* who, struct mbuf** mp, int* offp, int proto) {
    struct mbuf* m = *mp;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(mtod(m, char*)) & 3, 0u) << "header alignment";
    EXPECT_GE(m->m_len, static_cast<int>(sizeof(struct ip6_hdr))) << "fixed header contiguous";
    Upper u = {who, proto, *offp, bytes_of(m), m->m_flags, false, {}};
    // The tag belongs to the packet, so its address is copied out before m_freem.
    if (const struct ip6_aux_record* r = ip6_getdstifaddr(m)) {
        u.tagged = true;
        u.tag_addr = r->addr;
    }
    upper.push_back(u);
    m_freem(m);
    *mp = nullptr;
}

// The length is given because address bytes contain zeros, which would otherwise end the string
// early.
std::string key_of(const struct in6_addr* a) { return std::string(reinterpret_cast<const char*>(a->s6_addr), 16); }

}  // namespace

// plen is written as given and compared with nothing, which lets a test state a false length. 300
// is stored as 0x01, 0x2c.
Bytes ip6_header(const struct in6_addr& src, const struct in6_addr& dst, int nxt, int plen, int hlim) {
    Bytes b(40, 0);
    b[0] = 0x60;
    b[1] = 0x0a;  // traffic class and flow label bits
    b[4] = static_cast<uint8_t>(plen >> 8), b[5] = static_cast<uint8_t>(plen);
    b[6] = static_cast<uint8_t>(nxt), b[7] = static_cast<uint8_t>(hlim);
    memcpy(&b[8], src.s6_addr, 16);
    memcpy(&b[24], dst.s6_addr, 16);
    return b;
}

Bytes opts_hdr(int nxt, const Bytes& opts) {
    EXPECT_EQ((opts.size() + 2) % 8, 0u) << "options header of whole 8-byte units";
    // The length byte counts 8-byte units after the first one: 6 bytes of options give 0, and 14
    // give 1.
    Bytes b = {static_cast<uint8_t>(nxt), static_cast<uint8_t>((opts.size() + 2) / 8 - 1)};
    b.insert(b.end(), opts.begin(), opts.end());
    return b;
}

Bytes frag_hdr(int nxt, int off, bool more, uint32_t ident) {
    // off is in bytes. A multiple of 8 already sits where the 13-bit offset field belongs, leaving
    // the low bits for the flag: 1448 with more set gives 0x05a9.
    const uint16_t offlg = static_cast<uint16_t>((off & 0xfff8) | (more ? 1 : 0));
    return {static_cast<uint8_t>(nxt), 0, static_cast<uint8_t>(offlg >> 8), static_cast<uint8_t>(offlg),
            static_cast<uint8_t>(ident >> 24), static_cast<uint8_t>(ident >> 16), static_cast<uint8_t>(ident >> 8),
            static_cast<uint8_t>(ident)};
}

Bytes rthdr(int nxt, int segleft, int type) {
    Bytes b(24, 0);  // two 8-byte units of addresses' worth after the first 8
    b[0] = static_cast<uint8_t>(nxt);
    // Two units past the first eight bytes match the 24 allocated. That is room for one address,
    // left all zero.
    b[1] = 2;
    b[2] = static_cast<uint8_t>(type);
    b[3] = static_cast<uint8_t>(segleft);
    return b;
}

// len includes the 8-byte header and must be at least 8. The checksum bytes stay zero.
Bytes udp(int len) {
    Bytes b(static_cast<size_t>(len), 0);
    b[0] = 0x12, b[1] = 0x34, b[2] = 0x00, b[3] = 0x35;
    b[4] = static_cast<uint8_t>(len >> 8), b[5] = static_cast<uint8_t>(len);
    // The value follows from the position (56 at byte 8, 63 at byte 9), so bytes put back in the
    // wrong place show up in a comparison.
    for (int i = 8; i < len; i++) b[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

Bytes packet(const struct in6_addr& src, const struct in6_addr& dst, int nxt, const Bytes& chain, int plen,
             int trailing) {
    // A plen of 0 counts as given; only a negative one means the size of the chain. Trailing bytes
    // are never added to the default, so they lie beyond the stated payload.
    Bytes b = ip6_header(src, dst, nxt, plen >= 0 ? plen : static_cast<int>(chain.size()));
    b.insert(b.end(), chain.begin(), chain.end());
    b.insert(b.end(), static_cast<size_t>(trailing), 0xee);
    return b;
}

// The caller owns the returned chain. align must be 0 to 3, or the alignment loop never ends, and
// split must not exceed the packet's size.
struct mbuf* mbuf_of(const Bytes& b, struct ifnet* ifp, int align, int split, bool cluster) {
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    // What does not fit a cluster goes on in plain buffers.
    const int first = std::min(split != 0 ? split : static_cast<int>(b.size()), MCLBYTES - 3);
    // The 3 spare bytes are for the alignment step, which can move the data start by up to three.
    if (cluster || first + 3 > MHLEN) m_clget(m, MBUF_NOWAIT);
    while ((reinterpret_cast<uintptr_t>(m->m_data) & 3) != static_cast<uintptr_t>(align)) m->m_data++;
    memcpy(m->m_data, b.data(), static_cast<size_t>(first));
    m->m_len = first;
    struct mbuf* last = m;
    // Copies what the first buffer did not take, at most MLEN bytes a buffer. A 100-byte packet
    // split at 40 has its other 60 bytes here; an unsplit one that fits skips the loop.
    for (size_t done = static_cast<size_t>(first); done < b.size();) {
        struct mbuf* n = m_get(MBUF_NOWAIT, MT_DATA);
        const size_t chunk = std::min(b.size() - done, static_cast<size_t>(MLEN));
        memcpy(n->m_data, b.data() + done, chunk);
        n->m_len = static_cast<int>(chunk);
        last->m_next = n;
        last = n;
        done += chunk;
    }
    m->m_pkthdr.pktlen = static_cast<int>(b.size());
    m->m_pkthdr.rcvif = ifp;
    return m;
}

// Leaves the chain as it is. pktlen must agree with the data really in the chain, since it sizes
// both the vector and the copy.
Bytes bytes_of(struct mbuf* m) {
    Bytes b(static_cast<size_t>(m->m_pkthdr.pktlen));
    m_copydata(m, 0, m->m_pkthdr.pktlen, b.data());
    return b;
}

// Reads the counters of the current CPU only, not a sum over CPUs. The value is copied out before
// the reference is given back.
uint64_t stat(int i) {
    auto* c = static_cast<uint64_t*>(percpu_getref(ip6stat_percpu));
    const uint64_t v = c[i];
    percpu_putref(ip6stat_percpu);
    return v;
}

Counters::Counters() {
    // The counters are not reset between tests, so a test compares against this snapshot through
    // since().
    for (int i = 0; i < IP6_NSTATS; i++) v[i] = stat(i);
}

void world_up() {
    net_host_setup();
    host::softints_enable(true);
    static bool once;
    // The node outlives each test but the queue does not: TearDown destroys it, so a later call
    // only has to make a new one.
    if (once) {
        ip6_pktq = pktq_create(256, ip6intr, nullptr);
        return;
    }
    once = true;
    // The fuzzers come here without the host tests' environment.
    if (curcpu()->ci_data.cpu_callout == nullptr) callout_startup();
    sysctl_init();
    net_host_random();
    kauth_test::models_up();
    // Another fixture in the same program may have made the lock already.
    if (softnet_lock == nullptr) softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    if (ifnet_list.tqh_last == nullptr) ifnet_list.tqh_last = &ifnet_list.tqh_first;
    domain_attach(&inet6domain);
    rt_init();
    // All three interfaces come before any address, because the host route of every address leads
    // through lo0.
    add_iface(eth0, "tst0", 1, IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST, IFT_ETHER);
    add_iface(eth1, "tst1", 2, IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST, IFT_ETHER);
    add_iface(lo0, "lo0", 3, IFF_UP | IFF_LOOPBACK | IFF_RUNNING | IFF_MULTICAST, IFT_LOOP);
    lo0ifp = &lo0.ifp;
    add_addr(a_local, eth0, kLocal, 0);
    add_addr(a_tentative, eth0, kTentative, IN6_IFF_TENTATIVE);
    add_addr(a_anycast, eth0, kAnycast, IN6_IFF_ANYCAST);
    add_addr(a_linklocal, eth0, kLinkLocal, 0);
    add_addr(a_loopback, lo0, in6addr_loopback, 0);
    add_net_route(addr("2001:db8:1::"), addr("ffff:ffff:ffff:ffff::"), eth1);
}

void World::SetUp() {
    world_up();
    saved_forwarding = ip6_forwarding, saved_nest = ip6_hdrnestlimit;
    saved_maxfrag = ip6_maxfrags, saved_maxfragpackets = ip6_maxfragpackets;
    errors.clear(), upper.clear(), forwarded.clear(), groups.clear();
    mforward_result = 0;
    eth0.nd.flags = eth1.nd.flags = lo0.nd.flags = 0;
    // Counted after world_up, so that buffers taken while bringing the node up are not charged to
    // the test.
    mbufs = pool_cache_outstanding(mb_cache);
    clusters = pool_cache_outstanding(mcl_cache);
}

void World::TearDown() {
    mutex_enter(softnet_lock);
    // Fragments still waiting for reassembly hold buffers and would fail the counts below. The
    // drain runs under softnet_lock.
    frag6_drain();
    mutex_exit(softnet_lock);
    errors.clear(), upper.clear(), forwarded.clear();
    ip6_forwarding = saved_forwarding, ip6_hdrnestlimit = saved_nest;
    ip6_maxfrags = saved_maxfrag, ip6_maxfragpackets = saved_maxfragpackets;
    // Compared before the queue is destroyed, so a packet still waiting in it is noticed.
    EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs) << "every packet freed or handed on";
    EXPECT_EQ(pool_cache_outstanding(mcl_cache), clusters) << "every cluster freed";
    pktq_destroy(ip6_pktq);
    ip6_pktq = nullptr;
}

void World::input(struct mbuf* m) {
    // On success the queue owns m. The soft interrupt runs before this returns, so the recorders
    // are already filled when the caller looks.
    ASSERT_TRUE(pktq_enqueue(ip6_pktq, m, 0));
    host::softints_run();
}

}  // namespace ip6w

using namespace ip6w;

extern "C" {

// ---- The recorders of what input hands on.
void __wrap_icmp6_error(struct mbuf* m, int type, int code, int param) {
    // The bytes are copied first because this function owns the packet and frees it.
    errors.push_back({type, code, param, bytes_of(m)});
    m_freem(m);
}
int __wrap_udp6_input(struct mbuf** mp, int* offp, int proto) {
    record("udp6", mp, offp, proto);
    // Tells input's walk along the header chain that the packet is consumed and there is no next
    // header to handle.
    return IPPROTO_DONE;
}
int __wrap_rip6_input(struct mbuf** mp, int* offp, int proto) {
    record("rip6", mp, offp, proto);
    return IPPROTO_DONE;
}
int __wrap_icmp6_input(struct mbuf** mp, int* offp, int proto) {
    record("icmp6", mp, offp, proto);
    return IPPROTO_DONE;
}
int __wrap_pim6_input(struct mbuf** mp, int* offp, int proto) {
    record("pim6", mp, offp, proto);
    return IPPROTO_DONE;
}
void __wrap_ip6_forward(struct mbuf* m, int srcrt) {
    forwarded.push_back({srcrt, bytes_of(m)});
    m_freem(m);
}
// Unlike the recorders, this neither keeps nor frees the packet, which stays with the caller.
int __wrap_ip6_mforward(struct ip6_hdr*, struct ifnet*, struct mbuf*) { return mforward_result; }

// ---- Groups, addresses, zones and interface data as the fixture has them.
struct in6_multi* __wrap_in6_lookup_multi(const struct in6_addr* a, const struct ifnet* ifp) {
    // A non-null marker rather than a real record: callers may test it against null but must not
    // read through it.
    static struct in6_multi* const joined = reinterpret_cast<struct in6_multi*>(&groups);
    return groups.count({key_of(a), const_cast<struct ifnet*>(ifp)}) != 0 ? joined : nullptr;
}
struct in6_ifaddr* __wrap_in6_ifawithifp(struct ifnet* ifp, const struct in6_addr*) {
    // The wanted address is ignored. eth1 gets null, the case of an interface without a usable
    // address.
    return ifp == &eth0.ifp ? &a_local.ia : ifp == &lo0.ifp ? &a_loopback.ia : nullptr;
}
struct nd6_ifdata* __wrap_ND_IFINFO(const struct ifnet* ifp) {
    // Works only because ifp is the first member of Iface and the interfaces passed in are those
    // of this world.
    const auto* f = reinterpret_cast<const Iface*>(ifp);
    return const_cast<struct nd6_ifdata*>(&f->nd);
}
// Link-scoped addresses take the interface index as their zone; ::1 only
// on a loopback interface.
int __wrap_in6_setscope(struct in6_addr* a, const struct ifnet* ifp, uint32_t* zoneid) {
    if (IN6_IS_ADDR_LOOPBACK(a)) {
        if ((ifp->if_flags & IFF_LOOPBACK) == 0) return EINVAL;
        if (zoneid != nullptr) *zoneid = 0;
        return 0;
    }
    const uint32_t zone = IN6_IS_SCOPE_EMBEDDABLE(a) ? ifp->if_index : 0;
    if (zoneid != nullptr) *zoneid = zone;
    // Overwrites word 1 of scoped addresses only: ff02::1 on tst1 becomes ff02:2::1, while a
    // global address keeps its own word 1.
    if (zone != 0) a->s6_addr16[1] = htons(static_cast<uint16_t>(zone));
    return 0;
}
int __wrap_in6_clearscope(struct in6_addr* a) {
    // The result is 1 only when a zone was really taken out.
    if (!IN6_IS_SCOPE_EMBEDDABLE(a) || a->s6_addr16[1] == 0) return 0;
    a->s6_addr16[1] = 0;
    return 1;
}

}  // extern "C"
