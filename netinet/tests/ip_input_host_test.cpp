// IPv4 input and forwarding on the host, and the Internet switch they
// deliver through: datagrams are queued on ip_pktq and taken by its soft
// interrupt, over four interfaces of the test's own with real interface
// addresses and routes.  What input hands on -- to the protocols, to
// output and to ICMP -- lands in recording doubles of those neighbours,
// defined here in their place.

#include <stdint.h>
#include <string.h>

#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"

#include <machine/cpu.h>

#include "kern/tests/kauth_test_support.h"
#include "net/if.h"
#include "net/pfil.h"
#include "net/pktqueue.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "netinet/icmp_var.h"
#include "netinet/igmp_var.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_var.h"
#include "netinet/portalgo.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/percpu.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"

namespace {

// Flattens a packet into plain bytes so that tests can compare content however it was split across
// mbufs. The length comes from m_pkthdr.pktlen, so the mbuf must carry a packet header and the
// chain must hold at least that many bytes.
std::vector<uint8_t> bytes_of(struct mbuf* m) {
    std::vector<uint8_t> b(static_cast<size_t>(m->m_pkthdr.pktlen));
    m_copydata(m, 0, m->m_pkthdr.pktlen, b.data());
    return b;
}

// What the neighbours were handed.
struct Delivered {
    int proto, off;
    std::vector<uint8_t> bytes;
    // Kept apart from the bytes because flattening hides the packet's shape. It is true when the
    // packet arrived in more than one mbuf.
    bool chained;
};
struct Sent {
    int flags;
    std::vector<uint8_t> bytes;
};
struct Icmp {
    int type, code;
    // The address in network order, as icmp_error was given it, so it is compared with an s_addr
    // and not with a host-order value.
    uint32_t dest;
    int mtu;
    std::vector<uint8_t> quote;
};
// These recorders are globals that outlive a test. SetUp empties the three vectors and TearDown
// empties groups, but drains runs on from test to test, so a test must compare it with a value it
// read earlier.
std::vector<Delivered> delivered;
std::vector<Sent> sent;
std::vector<Icmp> icmps;
int output_error;
int drains;
std::set<std::pair<uint32_t, struct ifnet*>> groups;

// The protocols read the header in place: on the board it must be word
// aligned, whatever the card's buffer offset was.
void deliver(struct mbuf* m, int off, int proto) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(mtod(m, char*)) & 3, 0u) << "header alignment";
    EXPECT_GE(m->m_len, off) << "header contiguous";
    // The copy is taken before m_freem because the double owns the packet, as the real protocol
    // would. Keeping a pointer into it would leave the tests reading freed storage.
    delivered.push_back({proto, off, bytes_of(m), m->m_next != nullptr});
    m_freem(m);
}

in_ifaddrhashhead addr_hash[IN_IFADDR_HASH_SIZE];

// The Internet checksum over big-endian 16-bit words, with an odd last byte taken as the high half
// of a word. Carries are folded back in before the complement: the two bytes 45 00 give 0x4500 and
// so 0xbaff. Over a header whose checksum field is zero it yields the value to store; over one
// with a correct checksum it yields 0.
uint16_t sum16(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

}  // namespace

extern "C" {

// ---- Addresses: the tables IPv4 input walks, filled by the fixture.
struct in_ifaddrhead_t in_ifaddrhead;
struct in_ifaddrhashhead* in_ifaddrhashtbl = addr_hash;
void in_init(void) {}
// Decides from the address alone, without looking at routes or interfaces. The class macros need
// host order, hence the ntohl.
int in_canforward(struct in_addr a) {
    const uint32_t h = ntohl(a.s_addr);
    return !(IN_MULTICAST(h) || IN_EXPERIMENTAL(h) || IN_LOOPBACK(h) || (h >> 24) == 0);
}
// Membership is per interface: the pair of group address, in network order, and interface must
// have been put in groups by the test. The last argument is ignored.
bool in_multi_group(struct in_addr a, struct ifnet* ifp, int) { return groups.count({a.s_addr, ifp}) != 0; }

// ---- Output, reassembly, identifiers, checksums.
int ip_output(struct mbuf* m, struct mbuf* opt, struct route_cache*, int flags, struct ip_moptions*,
              struct socket*) {
    sent.push_back({flags, bytes_of(m)});
    m_freem(m);
    m_freem(opt);
    if (output_error == EMSGSIZE) ip_statinc(IP_STAT_CANTFRAG);  // as output counts a DF datagram too big
    return output_error;
}
void ip_reass_init(void) {}
// What reassembly makes of a fragment: 0 refuses it, 1 keeps it, 2 hands
// back a whole datagram (the fragment itself, marked whole).
int reass_mode;
// Not reset between tests, so a test must take its starting value first.
int reass_calls;
// The three outcomes differ in who owns the packet afterwards. A refusal returns an error with *mp
// untouched, leaving the caller to free it. A kept fragment returns 0 with *mp null, so the caller
// must look at the pointer as well as the result. A completed datagram returns 0 with the packet
// still there.
int ip_reass_packet(struct mbuf** mp, struct ip* ip) {
    reass_calls++;
    // The header pointer must be the start of the packet passed beside it. A stale pointer, left
    // from before the header was moved to a word boundary, would be answered with EFAULT and
    // nothing would be delivered.
    if (ip != mtod(*mp, struct ip*)) return EFAULT;
    switch (reass_mode) {
    case 0:
        return EINVAL;
    case 1:
        m_freem(*mp);
        *mp = nullptr;
        return 0;
    default:
        // Clearing the offset and More Fragments bits makes the fragment pass for a complete
        // datagram in whatever follows.
        ip->ip_off = 0;
        return 0;
    }
}
void ip_reass_slowtimo(void) {}
void ip_reass_drain(void) { drains++; }
struct ipid_state* ip_id_init(void) { return nullptr; }
// Copies the first len bytes out of the chain and sums them, so a header split over mbufs gives
// the same answer as a contiguous one. Zero means the checksum holds.
int in_cksum(struct mbuf* m, int len) {
    std::vector<uint8_t> b(static_cast<size_t>(len));
    m_copydata(m, 0, len, b.data());
    return sum16(b.data(), b.size());
}

// ---- The protocols.
void icmp_error(struct mbuf* n, int type, int code, uint32_t dest, int mtu) {
    icmps.push_back({type, code, dest, mtu, bytes_of(n)});
    m_freem(n);
}
// A fixed time whose bytes are 1, 2, 3, 4 in memory, so the timestamp tests can spell out the
// expected option byte for byte.
uint32_t iptime(void) { return htonl(0x01020304); }
void icmp_init(void) {}
// ICMP, IGMP, UDP and raw input share one recorder. A Delivered entry therefore shows the protocol
// number but not which of these functions was called; the row is checked through ip_protox
// instead.
void icmp_input(struct mbuf* m, int off, int proto) { deliver(m, off, proto); }
void igmp_init(void) {}
void igmp_input(struct mbuf* m, int off, int proto) { deliver(m, off, proto); }
void igmp_fasttimo(void) {}
void igmp_slowtimo(void) {}
int udp_do_loopback_cksum;
void udp_init(void) {}
void udp_input(struct mbuf* m, int off, int proto) { deliver(m, off, proto); }
void* udp_ctlinput(int, const struct sockaddr*, void*) { return nullptr; }
int udp_ctloutput(int, struct socket*, struct sockopt*) { return ENOPROTOOPT; }
extern const struct proto_usrreqs udp_usrreqs = {};
void rip_init(void) {}
void rip_input(struct mbuf* m, int off, int proto) { deliver(m, off, proto); }
int rip_output(struct mbuf* m, struct inpcb*) {
    m_freem(m);
    return EOPNOTSUPP;
}
void* rip_ctlinput(int, const struct sockaddr*, void*) { return nullptr; }
int rip_ctloutput(int, struct socket*, struct sockopt*) { return ENOPROTOOPT; }
extern const struct proto_usrreqs rip_usrreqs = {};
int sysctl_net_inet_ip_ports(SYSCTLFN_ARGS) { return EOPNOTSUPP; }
int portalgo_sysctl_setup(struct sysctllog**, const struct sysctlnode*, int) { return 0; }

}  // extern "C"

namespace {

constexpr uint8_t kEth0[4] = {192, 0, 2, 1};
constexpr uint8_t kEth1[4] = {198, 51, 100, 1};
constexpr uint8_t kEth2[4] = {203, 0, 113, 1};
constexpr uint8_t kPeer[4] = {192, 0, 2, 10};       // on eth0's subnet
constexpr uint8_t kFar[4] = {198, 51, 100, 20};     // beyond eth1
constexpr uint8_t kGwNet[4] = {203, 0, 113, 200};   // through 192.0.2.254, back out of eth0
constexpr uint8_t kGateway[4] = {192, 0, 2, 254};

// Copies the bytes as they are written, so the result is in network order whatever the host's own
// byte order.
struct in_addr A(const uint8_t (&b)[4]) {
    struct in_addr a;
    memcpy(&a, b, 4);
    return a;
}
struct in_addr A(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t x[4] = {a, b, c, d};
    struct in_addr r;
    memcpy(&r, x, 4);
    return r;
}

struct sockaddr_in sin_of(struct in_addr a) {
    struct sockaddr_in s;
    sockaddr_in_init(&s, &a, 0);
    return s;
}

int null_output(struct ifnet*, struct mbuf* m, const struct sockaddr*, struct rtentry*) {
    m_freem(m);
    return 0;
}

// The address record points at sockaddrs inside itself, and the kernel lists point at both
// members. An Iface must therefore stay where it is once add_iface has run, which is why the four
// below are globals.
struct Iface {
    struct ifnet ifp = {};
    struct in_ifaddr ia = {};
};
Iface eth0, eth1, eth2, lo0;

// Builds an interface with one address by hand and links it everywhere a lookup may come from: the
// interface's own address list, the list of all IPv4 addresses, the address hash and the interface
// list. A new address that missed one of these would be found by some paths and not by others.
void add_iface(Iface& f, const char* name, u_short index, short flags, uint64_t mtu, struct in_addr addr,
               int plen) {
    strcpy(f.ifp.if_xname, name);
    f.ifp.if_index = index;
    f.ifp.if_flags = flags;
    f.ifp.if_mtu = mtu;
    f.ifp.if_output = null_output;
    // An empty tail queue has tqh_last pointing at its own head. Zero initialisation leaves it
    // null, so this must come before ifa_insert.
    f.ifp.if_addrlist.tqh_last = &f.ifp.if_addrlist.tqh_first;
    // A prefix of 0 is handled apart because shifting a 32-bit value by 32 is undefined. For /24
    // the shift is by 8 and gives 0xffffff00.
    const uint32_t mask = htonl(plen == 0 ? 0 : ~0u << (32 - plen));
    struct in_ifaddr* ia = &f.ia;
    ia->addr = sin_of(addr);
    ia->sockmask = sin_of(A(0, 0, 0, 0));
    ia->sockmask.sin_addr.s_addr = mask;
    ia->subnetmask.s_addr = mask;
    ia->netmask.s_addr = mask;
    ia->subnet.s_addr = addr.s_addr & mask;
    ia->net = ia->subnet;
    ia->netbroadcast.s_addr = ia->net.s_addr | ~mask;
    ia->dstaddr = sin_of(ia->netbroadcast);
    ia->ifa.ifa_addr = sintosa(&ia->addr);
    ia->ifa.ifa_netmask = sintosa(&ia->sockmask);
    ia->ifa.ifa_dstaddr = sintosa(&ia->dstaddr);
    // A reference that stands for the test itself. The record is part of a global, so its count
    // must not drop to zero and have it freed.
    ia->ifa.ifa_refcnt = 1;
    ifa_insert(&f.ifp, &ia->ifa);
    itailq<&in_ifaddr::list_link>(in_ifaddrhead).insert_tail(ia);
    // The bucket is chosen by the address, so the address must be final by now; changing it later
    // would leave the entry in the wrong bucket.
    ilist<&in_ifaddr::hash_link>(*in_ifaddr_bucket(addr)).insert_head(ia);
    itailq<&ifnet::if_list>(ifnet_list).insert_tail(&f.ifp);
}

// Adds a network route out of f. Without a gateway the interface's own address stands in that
// place and RTF_GATEWAY stays clear, which makes the destination directly attached. plen must be 1
// to 32, as the mask here has no special case for 0.
void add_route(struct in_addr dst, int plen, Iface& f, const struct in_addr* gw) {
    struct sockaddr_in d = sin_of(dst), m = sin_of(A(0, 0, 0, 0)), g = sin_of(gw ? *gw : f.ia.addr.sin_addr);
    m.sin_addr.s_addr = htonl(~0u << (32 - plen));
    struct rt_addrinfo info = {};
    info.rti_info[RTAX_DST] = sintosa(&d);
    info.rti_info[RTAX_GATEWAY] = sintosa(&g);
    info.rti_info[RTAX_NETMASK] = sintosa(&m);
    info.rti_flags = gw != nullptr ? RTF_GATEWAY : 0;
    info.rti_ifa = &f.ia.ifa;
    struct rtentry* rt = nullptr;
    ASSERT_EQ(rtrequest1(RTM_ADD, &info, &rt), 0);
    // Gives back the reference that rtrequest1 returned with the entry, leaving the route to the
    // table.
    rt->rt_refcnt--;
}

// Every test starts on a fresh machine (soft interrupts, per-CPU areas):
// the queue is made again for each; the rest is made once.
void world_up() {
    net_host_setup();
    host::softints_enable(true);
    static bool once;
    if (once) {
        ip_pktq = pktq_create(256, ipintr, nullptr);
        return;
    }
    once = true;
    sysctl_init();
    kauth_test::models_up();
    // Created only if there is none yet, and ahead of domain_attach, so that the lock exists
    // before any protocol is set up.
    if (softnet_lock == nullptr) softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    // Both list heads need a valid tail before add_iface appends to them. The interface list is
    // set up only if its tail is still null, because resetting a list already in use would lose
    // its entries.
    in_ifaddrhead.tqh_last = &in_ifaddrhead.tqh_first;
    if (ifnet_list.tqh_last == nullptr) ifnet_list.tqh_last = &ifnet_list.tqh_first;
    domain_attach(&inetdomain);
    rt_init();
    add_iface(eth0, "tst0", 1, IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST, 1500, A(kEth0), 24);
    // The small MTU is what the Don't Fragment test expects to see reported as the next hop's: 576
    // against 1500 on the receiving side.
    add_iface(eth1, "tst1", 2, IFF_UP | IFF_BROADCAST | IFF_RUNNING, 576, A(kEth1), 24);
    add_iface(eth2, "tst2", 3, IFF_UP | IFF_BROADCAST | IFF_RUNNING, 1500, A(kEth2), 24);
    add_iface(lo0, "lo0", 4, IFF_UP | IFF_LOOPBACK | IFF_RUNNING, 33176, A(127, 0, 0, 1), 8);
    add_route(A(192, 0, 2, 0), 24, eth0, nullptr);
    add_route(A(198, 51, 100, 0), 24, eth1, nullptr);
    add_route(A(203, 0, 113, 0), 25, eth2, nullptr);
    const struct in_addr gw = A(kGateway);
    add_route(A(203, 0, 113, 128), 25, eth0, &gw);
}

// Reads one counter from the current CPU's area alone. The reference pins that area, so each
// percpu_getref needs its percpu_putref before returning.
uint64_t stat(int i) {
    auto* c = static_cast<uint64_t*>(percpu_getref(ipstat_percpu));
    const uint64_t v = c[i];
    percpu_putref(ipstat_percpu);
    return v;
}

// Takes a copy of all the IP counters when constructed, so it must be declared before the input it
// is to measure. since then gives the growth alone, because the counters themselves run on through
// all the tests.
struct Counters {
    uint64_t v[IP_NSTATS];
    Counters() {
        for (int i = 0; i < IP_NSTATS; i++) v[i] = stat(i);
    }
    uint64_t since(int i) const { return stat(i) - v[i]; }
};

// A datagram as it stands on the wire.
struct Dgram {
    struct in_addr src = A(kPeer), dst = A(kEth0);
    uint8_t proto = IPPROTO_UDP, ttl = 64, version = 4;
    uint16_t off = 0;  // host order
    std::vector<uint8_t> opts;
    int payload = 12;
    int hl = -1;      // header length field; -1: from the options
    int len = -1;     // total length field; -1: the bytes built
    bool good_sum = true;
};

// Lays out header, options and payload. The options must come in multiples of four bytes: the
// header length field counts words, and hlen / 4 would drop a remainder.
std::vector<uint8_t> build(const Dgram& d) {
    const int hlen = 20 + static_cast<int>(d.opts.size());
    std::vector<uint8_t> b(static_cast<size_t>(hlen + d.payload), 0);
    // Version in the high half, header words in the low half: version 4 without options gives
    // 0x45, and four bytes of options give 0x46.
    b[0] = static_cast<uint8_t>(d.version << 4 | (d.hl >= 0 ? d.hl : hlen / 4));
    const int len = d.len >= 0 ? d.len : static_cast<int>(b.size());
    b[2] = static_cast<uint8_t>(len >> 8), b[3] = static_cast<uint8_t>(len);
    b[4] = 0x12, b[5] = 0x34;
    b[6] = static_cast<uint8_t>(d.off >> 8), b[7] = static_cast<uint8_t>(d.off);
    b[8] = d.ttl, b[9] = d.proto;
    memcpy(&b[12], &d.src, 4);
    memcpy(&b[16], &d.dst, 4);
    if (!d.opts.empty()) memcpy(&b[20], d.opts.data(), d.opts.size());
    // Each payload byte holds the low 8 bits of its own offset, so data that was shifted or cut at
    // the wrong place does not compare equal.
    for (int i = hlen; i < static_cast<int>(b.size()); i++) b[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    // Computed while bytes 10 and 11 are still zero, and over the header really built, even where
    // hl claims another length.
    const uint16_t s = sum16(b.data(), static_cast<size_t>(hlen));
    b[10] = static_cast<uint8_t>(s >> 8), b[11] = static_cast<uint8_t>(s);
    // Flipping one bit moves the sum by one, so the header is certain to fail verification.
    if (!d.good_sum) b[11] ^= 1;
    return b;
}

// The bytes in a packet received on ifp: in one mbuf or a cluster whose
// data starts at align mod 4 (a NIC's buffer puts the IP header at 2 mod
// 4), or split into two mbufs after split bytes.
struct mbuf* packet(const std::vector<uint8_t>& b, struct ifnet* ifp, int align = 0, bool cluster = false,
                    int split = 0) {
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    // The 3 spare bytes leave room for the loop below, which may step the data pointer forward by
    // up to three to reach the wanted alignment. A split packet takes no cluster on account of its
    // size, so each part must fit a plain mbuf.
    if (cluster || (split == 0 && b.size() + 3 > MHLEN)) m_clget(m, MBUF_NOWAIT);
    while ((reinterpret_cast<uintptr_t>(m->m_data) & 3) != static_cast<uintptr_t>(align)) m->m_data++;
    const int first = split != 0 ? split : static_cast<int>(b.size());
    memcpy(m->m_data, b.data(), static_cast<size_t>(first));
    m->m_len = first;
    if (split != 0) {
        struct mbuf* n = m_get(MBUF_NOWAIT, MT_DATA);
        memcpy(n->m_data, b.data() + first, b.size() - static_cast<size_t>(first));
        n->m_len = static_cast<int>(b.size()) - first;
        m->m_next = n;
    }
    // The packet length covers both parts of a split, while each m_len covers its own. Input takes
    // the receiving interface from rcvif, so this is what places a datagram on eth0 or another.
    m->m_pkthdr.pktlen = static_cast<int>(b.size());
    m->m_pkthdr.rcvif = ifp;
    return m;
}

// Gives each test a fresh packet queue, empty recorders and the tunables as it found them. It also
// checks that the test left as many mbufs outstanding as there were at the start, which catches
// both a leak and a double hand-over.
struct IpInput : ::testing::Test {
    int saved[8];
    unsigned mbufs = 0;
    void SetUp() override {
        world_up();
        saved[0] = ipforwarding, saved[1] = ip_checkinterface, saved[2] = ipsendredirects,
        saved[3] = ip_allowsrcrt, saved[4] = ip_forwsrcrt, saved[5] = ip_do_loopback_cksum;
        delivered.clear(), sent.clear(), icmps.clear();
        output_error = 0;
        reass_mode = 0;
        // The baseline for the leak check in TearDown, taken before the test builds its first
        // packet.
        mbufs = pool_cache_outstanding(mb_cache);
    }
    void TearDown() override {
        ipforwarding = saved[0], ip_checkinterface = saved[1], ipsendredirects = saved[2],
        ip_allowsrcrt = saved[3], ip_forwsrcrt = saved[4], ip_do_loopback_cksum = saved[5];
        // Put back here and not in the test that clears it, because TearDown also runs after a
        // failed assertion has cut the test short.
        eth2.ifp.if_flags |= IFF_UP;
        groups.clear();
        // Checked before the queue is destroyed, so a packet still sitting in it counts as
        // outstanding.
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs) << "every packet freed or handed on";
        pktq_destroy(ip_pktq);
        ip_pktq = nullptr;
    }
    // Queues the packet and runs the soft interrupt at once, so what input did with it can be
    // checked as soon as this returns. It is static so that options_after, which is not a fixture
    // member, can use it.
    static void input(struct mbuf* m) {
        ASSERT_TRUE(pktq_enqueue(ip_pktq, m, 0));
        host::softints_run();
    }
    static void input(const Dgram& d, struct ifnet* ifp = &eth0.ifp, int align = 0) {
        input(packet(build(d), ifp, align));
    }
};

// ---- The switch and the domain.

TEST_F(IpInput, ProtocolsWithoutARowOfTheirOwnGoToRawInput) {
    const struct {
        uint8_t proto;
        int row;
    } cases[] = {{50, INETSW_RAW}, {103, INETSW_RAW}, {0, INETSW_RAW},      {255, INETSW_RAW},
                 {17, INETSW_UDP}, {6, INETSW_TCP},   {1, INETSW_ICMP},     {4, INETSW_IPV4},
                 {41, INETSW_IPV6}, {2, INETSW_IGMP}};
    for (const auto& c : cases) EXPECT_EQ(ip_protox[c.proto], c.row) << int(c.proto);
    int others = 0;
    // Six protocols in the table above have a row of their own (UDP, TCP, ICMP, IPv4, IPv6 and
    // IGMP), so every other number must map to raw.
    for (int p = 0; p < IPPROTO_MAX; p++) others += ip_protox[p] == INETSW_RAW;
    EXPECT_EQ(others, IPPROTO_MAX - 6);

    // Delivered as (packet, header length, protocol); the encapsulation
    // rows hand theirs to raw input as no tunnel takes them.
    for (uint8_t p : {50, 103, 0, 4}) {
        delivered.clear();
        Dgram d;
        d.proto = p;
        // Four bytes of options make the header 24 bytes long, which tells a real header length
        // from a fixed 20.
        d.opts = {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_EOL};
        input(d);
        ASSERT_EQ(delivered.size(), 1u) << int(p);
        EXPECT_EQ(delivered[0].proto, p);
        EXPECT_EQ(delivered[0].off, 24);
    }
}

TEST_F(IpInput, AddressAccessorsCoverWhatTheLengthHolds) {
    const struct {
        uint8_t len;
        // The address starts 4 bytes into the sockaddr and is 4 bytes long, so the covered part is
        // the length less 4, held between 0 and 4: a length of 6 covers 2 bytes and a length of 20
        // still covers 4.
        socklen_t covered;
    } cases[] = {{0, 0}, {3, 0}, {4, 0}, {6, 2}, {8, 4}, {16, 4}, {20, 4}};
    for (const auto& c : cases) {
        struct sockaddr_in s = sin_of(A(kEth0));
        s.sin_length = c.len;
        // Starting at 99 shows up an accessor that forgets to write its result, notably where 0 is
        // expected.
        socklen_t n = 99, k = 99;
        EXPECT_EQ(sockaddr_in_addr(sintosa(&s), &n), &s.sin_addr);
        EXPECT_EQ(sockaddr_in_const_addr(sintocsa(&s), &k), &s.sin_addr);
        EXPECT_EQ(n, c.covered) << int(c.len);
        EXPECT_EQ(k, c.covered) << int(c.len);
    }
    struct sockaddr_in a = sin_of(A(kEth0)), b = sin_of(A(kEth0)), c = sin_of(A(kEth1));
    a.sin_port = htons(7), b.sin_port = htons(9);
    EXPECT_EQ(sockaddr_cmp(sintosa(&a), sintosa(&b)), 0) << "ports are outside the window";
    EXPECT_NE(sockaddr_cmp(sintosa(&a), sintosa(&c)), 0);
    EXPECT_EQ(sockaddr_any_by_family(AF_INET), sintocsa(&in_any));
}

// ---- Input checks.

TEST_F(IpInput, RejectionsAreCountedAndTheRestDelivered) {
    struct Case {
        const char* what;
        Dgram d;
        Iface* on;
        int stat;     // -1: delivered
        int dlen;     // delivered length
    };
    Dgram base;
    // Applies one change to a copy of the base datagram, so no case inherits another's fault.
    auto with = [&](auto f) {
        Dgram d = base;
        f(d);
        return d;
    };
    const int full = 20 + base.payload;
    std::vector<Case> cases = {
        {"plain", base, &eth0, -1, full},
        {"loopback destination off loopback", with([](Dgram& d) { d.dst = A(127, 0, 0, 1); }), &eth0,
         IP_STAT_BADADDR, 0},
        {"loopback source off loopback", with([](Dgram& d) { d.src = A(127, 0, 0, 9); }), &eth0, IP_STAT_BADADDR,
         0},
        {"loopback destination on loopback",
         with([](Dgram& d) {
             d.dst = A(127, 0, 0, 1);
             d.src = A(127, 0, 0, 1);
         }),
         &lo0, -1, full},
        {"multicast source", with([](Dgram& d) { d.src = A(233, 252, 0, 1); }), &eth0, IP_STAT_BADADDR, 0},
        {"one byte short", with([&](Dgram& d) { d.len = full + 1; }), &eth0, IP_STAT_TOOSHORT, 0},
        {"four bytes extra", with([&](Dgram& d) { d.len = full - 4; }), &eth0, -1, full - 4},
        {"version 6", with([](Dgram& d) { d.version = 6; }), &eth0, IP_STAT_BADVERS, 0},
        {"header length 16", with([](Dgram& d) { d.hl = 4; }), &eth0, IP_STAT_BADHLEN, 0},
        {"header longer than the packet", with([](Dgram& d) {
             // The header claims 15 words, 60 bytes, while the packet holds 20 + 4 = 24.
             d.hl = 15;
             d.payload = 4;
         }),
         &eth0, IP_STAT_BADHLEN, 0},
        {"total length below the header", with([](Dgram& d) { d.len = 16; }), &eth0, IP_STAT_BADLEN, 0},
        {"bad checksum", with([](Dgram& d) { d.good_sum = false; }), &eth0, IP_STAT_BADSUM, 0},
        {"no group joined", with([](Dgram& d) { d.dst = A(233, 252, 0, 7); }), &eth0, IP_STAT_CANTFORWARD, 0},
        {"not ours, not forwarding", with([](Dgram& d) { d.dst = A(kFar); }), &eth0, IP_STAT_CANTFORWARD, 0},
        {"limited broadcast", with([](Dgram& d) { d.dst = A(255, 255, 255, 255); }), &eth0, -1, full},
        {"subnet broadcast", with([](Dgram& d) { d.dst = A(192, 0, 2, 255); }), &eth0, -1, full},
        {"another interface's address", with([](Dgram& d) { d.dst = A(kEth2); }), &eth0, -1, full},
    };
    // Each case runs with the header word aligned and again at 2 mod 4. In the second run input
    // has to move the header, since deliver insists on alignment, and the verdict must not change.
    for (int align : {0, 2})
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", header at " << align << " mod 4");
            delivered.clear();
            Counters before;
            input(c.d, &c.on->ifp, align);
            // The total counts a datagram on arrival, so it grows for rejected ones as well.
            EXPECT_EQ(before.since(IP_STAT_TOTAL), 1u);
            if (c.stat < 0) {
                ASSERT_EQ(delivered.size(), 1u);
                EXPECT_EQ(delivered[0].bytes.size(), static_cast<size_t>(c.dlen));
                EXPECT_EQ(before.since(IP_STAT_DELIVERED), 1u);
            } else {
                EXPECT_TRUE(delivered.empty());
                EXPECT_EQ(before.since(c.stat), 1u);
                EXPECT_EQ(before.since(IP_STAT_DELIVERED), 0u);
            }
        }
}

TEST_F(IpInput, ExcessIsTrimmedFromAChainToo) {
    Dgram d;
    d.payload = 40;
    d.len = 20 + 36;
    const std::vector<uint8_t> b = build(d);
    // The packet is 60 bytes, split 30 and 30, and claims 56. The surplus 4 bytes have to come off
    // the end of the second mbuf, leaving 26 there, with the first one keeping its share.
    input(packet(b, &eth0.ifp, 2, false, 30));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_TRUE(delivered[0].chained);
    EXPECT_EQ(delivered[0].bytes, std::vector<uint8_t>(b.begin(), b.begin() + 56));
}

TEST_F(IpInput, ShortHeadersAreTooSmall) {
    Counters before;
    std::vector<uint8_t> b = build(Dgram{});
    // Leaves 12 of the header's 20 bytes and a packet length that agrees, so the size check has to
    // refuse it before any header field is relied on.
    b.resize(12);
    input(packet(b, &eth0.ifp, 2));
    input(packet(b, &eth0.ifp, 0));
    EXPECT_EQ(before.since(IP_STAT_TOOSMALL), 2u);
    EXPECT_TRUE(delivered.empty());
}

TEST_F(IpInput, HardwareChecksumVerdictsAreTakenWhenTheInterfaceOffersThem) {
    Dgram d;
    // The checksum in the header is wrong throughout this test, so a delivery proves that the
    // software check was skipped.
    d.good_sum = false;
    const struct {
        int rx;
        uint32_t flags;
        bool deliver;
    } cases[] = {
        {M_CSUM_IPv4, M_CSUM_IPv4, true},                     // verified by the card
        {M_CSUM_IPv4, M_CSUM_IPv4 | M_CSUM_IPv4_BAD, false},  // found bad by the card
        {0, M_CSUM_IPv4, false},                              // the card claims what it cannot do
    };
    for (const auto& c : cases) {
        delivered.clear();
        eth0.ifp.if_csum_flags_rx = c.rx;
        Counters before;
        // The header sits at 2 mod 4 in a cluster, so the card's verdict has to count for a packet
        // whose header must also be moved.
        struct mbuf* m = packet(build(d), &eth0.ifp, 2, true);
        m->m_pkthdr.csum_flags = c.flags;
        input(m);
        EXPECT_EQ(delivered.size(), c.deliver ? 1u : 0u) << c.flags;
        EXPECT_EQ(before.since(IP_STAT_BADSUM), c.deliver ? 0u : 1u);
    }
    // TearDown does not restore this field, so it is cleared here; otherwise later tests would run
    // with the card's checksum support still announced.
    eth0.ifp.if_csum_flags_rx = 0;

    // Loopback skips the software check unless asked.
    delivered.clear();
    d.src = d.dst = A(127, 0, 0, 1);
    input(d, &lo0.ifp);
    EXPECT_EQ(delivered.size(), 1u);
    ip_do_loopback_cksum = 1;
    input(d, &lo0.ifp);
    // Still one: the second datagram met the software check and its bad checksum was found.
    EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(IpInput, StrongEndSystemTakesOnlyTheReceivingInterfacesAddresses) {
    Dgram d;
    d.dst = A(kEth2);
    // With the check off, as in the table of rejections, a datagram for eth2's address arriving on
    // eth0 is delivered. This setting is the one thing that changes the outcome.
    ip_checkinterface = 1;
    Counters before;
    input(d);
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(before.since(IP_STAT_CANTFORWARD), 1u);
    input(d, &eth2.ifp);
    EXPECT_EQ(delivered.size(), 1u);
    // While forwarding the check is off.
    ipforwarding = 1;
    input(d);
    EXPECT_EQ(delivered.size(), 2u);
}

TEST_F(IpInput, AnAddressOnADownInterfaceIsUnreachableWhenForwarding) {
    eth2.ifp.if_flags &= ~IFF_UP;
    Dgram d;
    d.dst = A(kEth2);
    Counters before;
    input(d);
    EXPECT_TRUE(delivered.empty());
    EXPECT_TRUE(icmps.empty()) << "not forwarding: dropped";
    ipforwarding = 1;
    input(d);
    ASSERT_EQ(icmps.size(), 1u);
    EXPECT_EQ(icmps[0].type, ICMP_UNREACH);
    EXPECT_EQ(icmps[0].code, ICMP_UNREACH_HOST);
    // Both datagrams count as not forwardable; what forwarding adds is the ICMP error to the
    // sender.
    EXPECT_EQ(before.since(IP_STAT_CANTFORWARD), 2u);
    EXPECT_TRUE(sent.empty());
}

TEST_F(IpInput, JoinedGroupsAreDelivered) {
    groups.insert({A(233, 252, 0, 7).s_addr, &eth0.ifp});
    Dgram d;
    d.dst = A(233, 252, 0, 7);
    input(d);
    EXPECT_EQ(delivered.size(), 1u);
    input(d, &eth1.ifp);
    EXPECT_EQ(delivered.size(), 1u) << "joined on eth0 only";
}

TEST_F(IpInput, AFilterMayTakeOrDropThePacket) {
    // Static because the hook is registered as a plain function pointer, and a lambda converts to
    // one only if it captures nothing.
    static int verdict;
    static int calls;
    auto hook = [](void*, struct mbuf** mp, struct ifnet*, int) -> int {
        calls++;
        // A hook that consumes the packet frees it and nulls the caller's pointer. Returning 0
        // with a null pointer means taken, an error means dropped, and in either case input must
        // not touch the packet again.
        if (verdict == 1) {
            m_freem(*mp);
            *mp = nullptr;
            return 0;
        }
        if (verdict == 2) {
            m_freem(*mp);
            *mp = nullptr;
            return EACCES;
        }
        return 0;
    };
    ASSERT_EQ(pfil_add_hook(hook, nullptr, PFIL_IN, inet_pfil_hook), 0);
    for (int v : {0, 1, 2}) {
        verdict = v;
        delivered.clear();
        input(Dgram{});
        EXPECT_EQ(delivered.size(), v == 0 ? 1u : 0u) << v;
    }
    EXPECT_EQ(calls, 3);
    // The hook would otherwise stay in place and run on the datagrams of later tests.
    EXPECT_EQ(pfil_remove_hook(hook, nullptr, PFIL_IN, inet_pfil_hook), 0);
}

TEST_F(IpInput, FragmentsGoThroughReassembly) {
    Dgram d;
    d.off = IP_MF;
    // A fragment with more to follow carries a multiple of 8 bytes, since offsets are counted in
    // units of 8.
    d.payload = 16;
    d.opts = {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_EOL};
    const int calls = reass_calls;
    for (int mode : {0, 1, 2}) {
        delivered.clear();
        reass_mode = mode;
        input(d, &eth0.ifp, 2);
        EXPECT_EQ(delivered.size(), mode == 2 ? 1u : 0u) << mode;
    }
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].off, 24);
    d.off = 3;  // a later fragment without More Fragments
    input(d);
    // Three calls from the loop and one for the fragment at offset 3, which is 24 bytes into its
    // datagram. Reassembly is thus triggered by a nonzero offset as well as by More Fragments.
    EXPECT_EQ(reass_calls, calls + 4);
    d.off = IP_DF;
    input(d);
    EXPECT_EQ(reass_calls, calls + 4) << "Don't Fragment alone is a whole datagram";
    EXPECT_EQ(delivered.size(), 3u);
}

// ---- Options.

// Walks option bytes appended to a datagram for eth0 and returns what the
// protocol received (or nothing).
std::vector<uint8_t> options_after(const Dgram& d) {
    delivered.clear();
    IpInput::input(d);
    if (delivered.size() != 1) return {};
    return std::vector<uint8_t>(delivered[0].bytes.begin() + 20,
                                delivered[0].bytes.begin() + 20 + static_cast<long>(d.opts.size()));
}

TEST_F(IpInput, TimestampsAreRecordedWhileThereIsRoom) {
    Dgram d;
    // Timestamps only, room for exactly one.
    d.opts = {IPOPT_TS, 8, 5, IPOPT_TS_TSONLY, 0, 0, 0, 0};
    // The pointer byte counts from 1, so 5 names the first byte after the 4-byte option header.
    // One stamp fills bytes 5 to 8 and moves the pointer to 9, past the length of 8.
    EXPECT_EQ(options_after(d), (std::vector<uint8_t>{IPOPT_TS, 8, 9, 0, 1, 2, 3, 4}));
    // Full: the overflow count grows.
    d.opts = {IPOPT_TS, 8, 9, 0x20 | IPOPT_TS_TSONLY, 1, 2, 3, 4};
    // The count lives in the high four bits of the flag byte: 0x20 becomes 0x30, that is 2 becomes
    // 3. Pointer and recorded stamp are left as they were.
    EXPECT_EQ(options_after(d), (std::vector<uint8_t>{IPOPT_TS, 8, 9, 0x30, 1, 2, 3, 4}));
    // Address and timestamp: the receiving interface's address for our
    // destination.
    d.opts = {IPOPT_TS, 12, 5, IPOPT_TS_TSANDADDR, 0, 0, 0, 0, 0, 0, 0, 0};
    // Each entry is now 8 bytes, an address and a stamp, so the pointer goes from 5 to 13.
    EXPECT_EQ(options_after(d), (std::vector<uint8_t>{IPOPT_TS, 12, 13, 1, 192, 0, 2, 1, 1, 2, 3, 4}));
    // Prespecified: ours is stamped, another's is passed over.
    d.opts = {IPOPT_TS, 12, 5, IPOPT_TS_PRESPEC, 203, 0, 113, 1, 0, 0, 0, 0};
    // The address listed is eth2's although the datagram came in on eth0: any address of this host
    // matches.
    EXPECT_EQ(options_after(d), (std::vector<uint8_t>{IPOPT_TS, 12, 13, 3, 203, 0, 113, 1, 1, 2, 3, 4}));
    d.opts = {IPOPT_TS, 12, 5, IPOPT_TS_PRESPEC, 198, 51, 100, 99, 0, 0, 0, 0};
    EXPECT_EQ(options_after(d), d.opts);
}

TEST_F(IpInput, BadOptionsAreParameterProblemsAtTheFaultyByte) {
    const struct {
        const char* what;
        std::vector<uint8_t> opts;
        // The code is the offset of the faulty byte from the start of the IP header. With a
        // 20-byte fixed header, 21 is the first option's length, 22 its pointer and 23 its flag
        // byte. After three NOPs the option starts at 23, so its length is at 24. In the first
        // case the pointer 9 of 12 leaves 4 bytes where an address and a stamp need 8.
        int type, code;
    } cases[] = {
        // Address and timestamp with room for a timestamp only.
        {"ts flag 1 without room", {IPOPT_TS, 12, 9, IPOPT_TS_TSANDADDR, 0, 0, 0, 0, 0, 0, 0, 0}, 12, 22},
        {"ts prespec without room", {IPOPT_TS, 12, 9, IPOPT_TS_PRESPEC, 0, 0, 0, 0, 0, 0, 0, 0}, 12, 22},
        {"ts overflow wraps", {IPOPT_TS, 8, 9, 0xf0, 0, 0, 0, 0}, 12, 22},
        {"ts unknown flag", {IPOPT_TS, 8, 5, 2, 0, 0, 0, 0}, 12, 23},
        {"ts pointer 4", {IPOPT_TS, 8, 4, 0, 0, 0, 0, 0}, 12, 22},
        {"ts too short", {IPOPT_TS, 3, 5, 0}, 12, 21},
        {"length beyond the options", {IPOPT_RR, 9, 4, 0}, 12, 21},
        {"length 1", {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, 0x44 + 1, 1, 0, 0, 0}, 12, 24},
        {"type without length", {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, 0x55}, 12, 24},
        {"rr pointer 3", {IPOPT_RR, 7, 3, 0, 0, 0, 0, IPOPT_EOL}, 12, 22},
        {"rr length 2", {IPOPT_RR, 2, IPOPT_NOP, IPOPT_EOL}, 12, 21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // options_after clears the deliveries but not the errors, so these must be emptied for
        // each case.
        icmps.clear();
        Counters before;
        Dgram d;
        d.opts = c.opts;
        EXPECT_TRUE(options_after(d).empty());
        ASSERT_EQ(icmps.size(), 1u);
        EXPECT_EQ(icmps[0].type, c.type);
        EXPECT_EQ(icmps[0].code, c.code);
        // The error is about the datagram as it came.
        ASSERT_GE(icmps[0].quote.size(), 20 + c.opts.size());
        // Compares the quoted options with those sent. Any change input had made to them before it
        // found the fault would show up here.
        EXPECT_EQ(std::vector<uint8_t>(icmps[0].quote.begin() + 20,
                                       icmps[0].quote.begin() + 20 + static_cast<long>(c.opts.size())),
                  c.opts);
        EXPECT_EQ(before.since(IP_STAT_BADOPTIONS), 1u);
    }
}

TEST_F(IpInput, RecordRouteTakesTheAddressOfTheDestinationsInterface) {
    Dgram d;
    d.opts = {IPOPT_RR, 11, 8, 198, 51, 100, 7, 0, 0, 0, 0, IPOPT_EOL};
    // Pointer 8 names the second slot. The address goes into bytes 8 to 11 and the pointer moves
    // to 12, beyond the length of 11, which marks the record as full.
    EXPECT_EQ(options_after(d), (std::vector<uint8_t>{IPOPT_RR, 11, 12, 198, 51, 100, 7, 192, 0, 2, 1, IPOPT_EOL}));
    d.opts = {IPOPT_RR, 7, 8, 198, 51, 100, 7, IPOPT_EOL};  // full: left alone
    EXPECT_EQ(options_after(d), d.opts);

    // Passing through, the address of the way out.
    ipforwarding = 1;
    d.dst = A(kFar);
    d.opts = {IPOPT_RR, 7, 4, 0, 0, 0, 0, IPOPT_EOL};
    input(d);
    ASSERT_EQ(sent.size(), 1u);
    // The recorded address is eth1's, the interface towards the destination, and not that of eth0
    // where the datagram came in.
    EXPECT_EQ(std::vector<uint8_t>(sent[0].bytes.begin() + 20, sent[0].bytes.begin() + 28),
              (std::vector<uint8_t>{IPOPT_RR, 7, 8, 198, 51, 100, 1, IPOPT_EOL}));
    // With no route there is nothing to record: host unreachable.
    d.dst = A(10, 1, 2, 3);
    input(d);
    ASSERT_EQ(icmps.size(), 1u);
    EXPECT_EQ(icmps[0].type, ICMP_UNREACH);
    // The same destination without options is answered with ICMP_UNREACH_NET by forwarding. Here
    // the record route option needs the route first, so the failure is reported from there with
    // the host code.
    EXPECT_EQ(icmps[0].code, ICMP_UNREACH_HOST);
}

TEST_F(IpInput, StrictRouteToAnOffLinkHopFails) {
    ipforwarding = 1;
    Dgram d;
    d.opts = {IPOPT_NOP, IPOPT_SSRR, 7, 4, 10, 1, 2, 3};
    Counters before;
    input(d);
    ASSERT_EQ(icmps.size(), 1u);
    EXPECT_EQ(icmps[0].type, ICMP_UNREACH);
    EXPECT_EQ(icmps[0].code, ICMP_UNREACH_SRCFAIL);
    EXPECT_EQ(before.since(IP_STAT_BADOPTIONS), 1u);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(delivered.empty());

    // Strict to a datagram not for us is a failure too; loose passes it on.
    icmps.clear();
    d.dst = A(kFar);
    input(d);
    ASSERT_EQ(icmps.size(), 1u);
    EXPECT_EQ(icmps[0].code, ICMP_UNREACH_SRCFAIL);
}

TEST_F(IpInput, SourceRoutesAreFollowedOnlyByAForwardingHost) {
    Dgram d;
    // Pointer 4 names the first and only hop, 198.51.100.20. Following the route means making that
    // the destination and passing the datagram on, so it counts as forwarding even though it was
    // addressed to this host.
    d.opts = {IPOPT_NOP, IPOPT_LSRR, 7, 4, 198, 51, 100, 20};
    Counters before;
    input(d);
    EXPECT_TRUE(sent.empty()) << "a host does not relay";
    EXPECT_TRUE(icmps.empty());
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(before.since(IP_STAT_CANTFORWARD), 1u);

    ipforwarding = 1;
    input(d);
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<uint8_t>& out = sent[0].bytes;
    // Bytes 16 to 19 are the destination field, now rewritten to the listed hop.
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 16, out.begin() + 20), (std::vector<uint8_t>{198, 51, 100, 20}));
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 20, out.begin() + 28),
              (std::vector<uint8_t>{IPOPT_NOP, IPOPT_LSRR, 7, 8, 198, 51, 100, 1}))
        << "the hop's slot records the outgoing interface";
    EXPECT_EQ(out[8], 63);
    // Masked, because this test asks only that the forwarding flag be among those set.
    EXPECT_EQ(sent[0].flags & IP_FORWARDING, IP_FORWARDING);

    // Refused by the forwarding of source routes, or outright.
    ip_forwsrcrt = 0;
    input(d);
    ASSERT_EQ(icmps.size(), 1u);
    EXPECT_EQ(icmps[0].code, ICMP_UNREACH_SRCFAIL);
    ip_allowsrcrt = 0;
    input(d);
    ASSERT_EQ(icmps.size(), 2u);
    EXPECT_EQ(icmps[1].code, ICMP_UNREACH_NET_PROHIB);
    // Still the one datagram from before: neither refusal let anything out.
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(IpInput, ACompletedRouteIsOfferedReversed) {
    Dgram d;
    d.src = A(198, 51, 100, 50);
    // The pointer 12 is past the length of 11, so each hop has been visited and the datagram is
    // for this host. Such a route is not followed further but kept for a reply.
    d.opts = {IPOPT_NOP, IPOPT_LSRR, 11, 12, 203, 0, 113, 9, 198, 51, 100, 9};
    input(d);
    ASSERT_EQ(delivered.size(), 1u);
    // Hands over an mbuf that the caller must free; the leak check in TearDown would catch it
    // otherwise.
    struct mbuf* m = ip_srcroute();
    ASSERT_NE(m, nullptr);
    std::vector<uint8_t> b(static_cast<size_t>(m->m_len));
    memcpy(b.data(), mtod(m, uint8_t*), b.size());
    m_free(m);
    EXPECT_EQ(b, (std::vector<uint8_t>{198, 51, 100, 9, IPOPT_NOP, IPOPT_LSRR, 11, 4, 203, 0, 113, 9, 198, 51, 100,
                                       50}));
    // The next datagram without a route clears it.
    input(Dgram{});
    // The saved route is state shared between datagrams. If it survived, a reply to this sender
    // could be sent along another sender's route.
    EXPECT_EQ(ip_srcroute(), nullptr);
}

// ---- Forwarding.

TEST_F(IpInput, ForwardingSendsOrExplains) {
    ipforwarding = 1;
    Counters before;
    Dgram d;
    d.dst = A(kFar);
    input(d, &eth0.ifp, 2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes[8], 63) << "TTL";
    // Compared whole, so any flag besides IP_FORWARDING would fail the test.
    EXPECT_EQ(sent[0].flags, IP_FORWARDING);
    EXPECT_EQ(before.since(IP_STAT_FORWARD), 1u);
    EXPECT_TRUE(icmps.empty());

    // TTL 1: time exceeded, quoting the TTL as received.
    d.ttl = 1;
    input(d);
    ASSERT_EQ(icmps.size(), 1u);
    EXPECT_EQ(icmps[0].type, ICMP_TIMXCEED);
    EXPECT_EQ(icmps[0].code, ICMP_TIMXCEED_INTRANS);
    // A quoted TTL of 1 shows that the check comes before the TTL is decremented.
    EXPECT_EQ(icmps[0].quote[8], 1);
    EXPECT_EQ(sent.size(), 1u);

    // No route.
    d.ttl = 64;
    d.dst = A(10, 1, 2, 3);
    input(d);
    ASSERT_EQ(icmps.size(), 2u);
    EXPECT_EQ(icmps[1].type, ICMP_UNREACH);
    EXPECT_EQ(icmps[1].code, ICMP_UNREACH_NET);

    // Link-level broadcasts are not forwarded.
    d.dst = A(kFar);
    struct mbuf* m = packet(build(d), &eth0.ifp);
    // The IP destination is an ordinary routable host. Only the link-level flag says that the
    // frame was broadcast, and forwarding must refuse it without sending an ICMP error.
    m->m_flags |= M_BCAST;
    Counters mid;
    input(m);
    EXPECT_EQ(mid.since(IP_STAT_CANTFORWARD), 1u);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(icmps.size(), 2u);
}

TEST_F(IpInput, DontFragmentTooBigReportsTheNextHopMtu) {
    ipforwarding = 1;
    Dgram d;
    d.dst = A(kFar);
    d.off = IP_DF;
    // 1020 bytes in all, more than eth1's MTU of 576. The double does not measure, though; the
    // error is set by hand on the next line.
    d.payload = 1000;
    output_error = EMSGSIZE;
    Counters before;
    // In a cluster, a copy made for the error may share storage with the packet being sent.
    // Lowering the TTL for output must not alter that copy, which the quoted TTL of 64 below
    // confirms.
    input(packet(build(d), &eth0.ifp, 2, true));
    ASSERT_EQ(icmps.size(), 1u);
    EXPECT_EQ(icmps[0].type, ICMP_UNREACH);
    EXPECT_EQ(icmps[0].code, ICMP_UNREACH_NEEDFRAG);
    EXPECT_EQ(icmps[0].mtu, 576);
    // The quote is cut to 68 bytes, here the 20-byte header and 48 of payload, however long the
    // datagram was.
    ASSERT_EQ(icmps[0].quote.size(), 68u);
    EXPECT_EQ(icmps[0].quote[8], 64) << "the header as received, though output had the cluster's";
    EXPECT_EQ(before.since(IP_STAT_CANTFRAG), 2u) << "by output and by forwarding";
    EXPECT_EQ(before.since(IP_STAT_CANTFORWARD), 1u);
    EXPECT_EQ(before.since(IP_STAT_FORWARD), 0u);

    // No buffers: nothing to say; other errors: host unreachable.
    output_error = ENOBUFS;
    input(d);
    // The count from the case before is unchanged: running out of buffers is not reported to the
    // sender.
    EXPECT_EQ(icmps.size(), 1u);
    output_error = EHOSTUNREACH;
    input(d);
    ASSERT_EQ(icmps.size(), 2u);
    EXPECT_EQ(icmps[1].code, ICMP_UNREACH_HOST);
}

TEST_F(IpInput, RedirectsTellASenderOnTheSameSubnetOfTheBetterHop) {
    ipforwarding = 1;
    Dgram d;
    d.dst = A(kGwNet);
    Counters before;
    input(d);
    // The redirect is advice and comes in addition: the datagram itself is still passed on.
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(icmps.size(), 1u);
    EXPECT_EQ(icmps[0].type, ICMP_REDIRECT);
    EXPECT_EQ(icmps[0].code, ICMP_REDIRECT_HOST);
    EXPECT_EQ(icmps[0].dest, A(kGateway).s_addr);
    EXPECT_EQ(icmps[0].quote[8], 64);
    EXPECT_EQ(before.since(IP_STAT_REDIRECTSENT), 1u);

    // Not from another subnet, not when turned off, not for a source route.
    d.src = A(198, 51, 100, 77);
    input(d, &eth0.ifp);
    ipsendredirects = 0;
    d.src = A(kPeer);
    input(d);
    ipsendredirects = 1;
    // Called directly because the second argument, set here, is how input tells forwarding that
    // the datagram was source routed. Redirects were turned on again first, so that argument is
    // the sole reason for sending none.
    ip_forward(packet(build(d), &eth0.ifp), 1);
    EXPECT_EQ(sent.size(), 4u);
    EXPECT_EQ(icmps.size(), 1u);
    EXPECT_EQ(before.since(IP_STAT_REDIRECTSENT), 1u);
}

// ---- Control messages.

struct Cmsg {
    int level, type;
    std::vector<uint8_t> data;
};

// Reads one record from each mbuf of the chain, which is how ip_savecontrol lays them out. The
// data size is what cmsg_len holds beyond an empty record's length, so padding is left out.
std::vector<Cmsg> cmsgs_of(struct mbuf* m) {
    std::vector<Cmsg> out;
    for (; m != nullptr; m = m->m_next) {
        auto* cm = mtod(m, struct cmsghdr*);
        const uint8_t* d = CMSG_DATA(cm);
        out.push_back({cm->cmsg_level, cm->cmsg_type,
                       std::vector<uint8_t>(d, d + (cm->cmsg_len - CMSG_LEN(0)))});
    }
    return out;
}

TEST_F(IpInput, ControlMessagesComeInTheirOrderWithTheirRecords) {
    struct socket so = {};
    struct inpcb inp = {};
    inp.head.socket = &so;
    Dgram d;
    d.ttl = 42;
    struct mbuf* m = packet(build(d), &eth0.ifp);
    struct ip* ip = mtod(m, struct ip*);

    // Each switch here yields a record except PCBF_RECV_OPTS, hence six below: the socket's
    // timestamp and five of IPv4's own.
    inp.flags = PCBF_RECV_DSTADDR | PCBF_RECV_PKTINFO_SRC | PCBF_RECV_PKTINFO_DST | PCBF_RECV_IF | PCBF_RECV_TTL |
                PCBF_RECV_OPTS;
    so.so_options = SO_RECV_TIMESTAMP;
    struct mbuf* control = nullptr;
    // The packet is read but not consumed: it serves a second call further down and is freed at
    // the end of the test.
    ip_savecontrol(&inp, &control, ip, m);
    std::vector<Cmsg> c = cmsgs_of(control);
    m_freem(control);
    ASSERT_EQ(c.size(), 6u);
    EXPECT_EQ(c[0].level, SOL_SOCKET);
    EXPECT_EQ(c[0].type, SCM_TIMESTAMP);
    EXPECT_EQ(c[0].data.size(), 16u);
    EXPECT_EQ(c[1].type, IP_RECVDSTADDR);
    EXPECT_EQ(c[1].data, (std::vector<uint8_t>{192, 0, 2, 1}));
    EXPECT_EQ(c[2].type, IP_RECVPKTINFO);
    // Four bytes of address, then the interface index as a little-endian integer.
    EXPECT_EQ(c[2].data, (std::vector<uint8_t>{192, 0, 2, 10, 1, 0, 0, 0})) << "source and interface 1";
    EXPECT_EQ(c[3].type, IP_PKTINFO);
    EXPECT_EQ(c[3].data, (std::vector<uint8_t>{192, 0, 2, 1, 1, 0, 0, 0}));
    EXPECT_EQ(c[4].type, IP_RECVIF);
    ASSERT_EQ(c[4].data.size(), 20u);
    EXPECT_EQ(c[4].data[1], AF_LINK);
    EXPECT_EQ(c[4].data[2] | c[4].data[3] << 8, 1) << "the receiving interface's index";
    EXPECT_EQ(c[5].type, IP_RECVTTL);
    EXPECT_EQ(c[5].data, (std::vector<uint8_t>{42}));
    for (size_t i = 1; i < c.size(); i++) EXPECT_EQ(c[i].level, IPPROTO_IP);

    // The old timestamp record, and nothing for the switches alone.
    inp.flags = PCBF_RECV_OPTS | PCBF_RECV_RETOPTS;
    so.so_options = SO_OLD_TIMESTAMP;
    control = nullptr;
    ip_savecontrol(&inp, &control, ip, m);
    c = cmsgs_of(control);
    m_freem(control);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].type, 2);
    EXPECT_EQ(c[0].data.size(), 8u);
    m_freem(m);
}

// ---- The net.inet.ip tree.

int ip_node(int num, int* oldv, const int* newv) {
    const int mib[4] = {4, PF_INET, IPPROTO_IP, num};
    size_t len = sizeof(int);
    sysctl_lock(newv != nullptr);
    const int error = sysctl_dispatch(mib, 4, oldv, oldv != nullptr ? &len : nullptr, newv,
                                      newv != nullptr ? sizeof(int) : 0, mib, curlwp, &sysctl_root);
    sysctl_unlock();
    return error;
}

int allow_forwsrcrt(kauth_cred_t, kauth_action_t action, void*, void* arg0, void*, void*, void*) {
    // Deferring on any other action leaves the decision to the remaining listeners, so installing
    // this one opens nothing but the change to source route forwarding.
    return action == KAUTH_NETWORK_FORWSRCRT ? KA_ALLOW : KA_DEFER;
}

TEST_F(IpInput, TunablesKeepTheirDefaultsAndGuardTheirChanges) {
    const struct {
        int num, value;
    } defaults[] = {{IPCTL_FORWARDING, 0}, {IPCTL_SENDREDIRECTS, 1}, {IPCTL_DEFTTL, 64}, {IPCTL_FORWSRCRT, 1},
                    {IPCTL_DIRECTEDBCAST, 0}, {IPCTL_ALLOWSRCRT, 1}, {IPCTL_MTUDISC, 1},
                    {IPCTL_MTUDISCTIMEOUT, 600}, {IPCTL_GIF_TTL, 30}, {IPCTL_GRE_TTL, 30},
                    {IPCTL_CHECKINTERFACE, 0}, {IPCTL_RANDOMID, 0}, {IPCTL_LOOPBACKCKSUM, 0}};
    // These are the live values and not constants, so the test also depends on every earlier one
    // having restored what it changed.
    for (const auto& c : defaults) {
        int v = -1;
        EXPECT_EQ(ip_node(c.num, &v, nullptr), 0) << c.num;
        EXPECT_EQ(v, c.value) << c.num;
    }

    // Acts as user 0 from here to the end of the test. The EPERM below therefore shows that being
    // root is not enough without a listener that allows the action.
    kauth_test::acting_as root(0);
    const int off = 0;
    EXPECT_EQ(ip_node(IPCTL_FORWSRCRT, nullptr, &off), EPERM) << "no model allows it";
    EXPECT_EQ(ip_forwsrcrt, 1);
    kauth_listener_t allow = kauth_listen_scope(KAUTH_SCOPE_NETWORK, allow_forwsrcrt, nullptr);
    EXPECT_EQ(ip_node(IPCTL_FORWSRCRT, nullptr, &off), 0);
    EXPECT_EQ(ip_forwsrcrt, 0);
    kauth_unlisten_scope(allow);

    const int negative = -1, five = 300;
    EXPECT_EQ(ip_node(IPCTL_MTUDISCTIMEOUT, nullptr, &negative), EINVAL);
    EXPECT_EQ(ip_mtudisc_timeout, 600);
    EXPECT_EQ(ip_node(IPCTL_MTUDISCTIMEOUT, nullptr, &five), 0);
    EXPECT_EQ(ip_mtudisc_timeout, 300);
    // The new timeout has to reach the route timer queue as well as the variable, or entries would
    // go on expiring at the old interval.
    EXPECT_EQ(ip_mtudisc_timeout_q->rtq_timeout, 300);
    const int back = 600;
    // Set back through sysctl, since the fixture does not save this tunable and a plain assignment
    // would leave the timer queue at 300.
    EXPECT_EQ(ip_node(IPCTL_MTUDISCTIMEOUT, nullptr, &back), 0);

    // The counters, summed.
    input(Dgram{});
    const int mib[4] = {4, PF_INET, IPPROTO_IP, IPCTL_STATS};
    // One element more than there are counters, so a reply that is too long would show in the
    // returned length.
    uint64_t st[IP_NSTATS + 1] = {};
    size_t len = sizeof(st);
    sysctl_lock(false);
    EXPECT_EQ(sysctl_dispatch(mib, 4, st, &len, nullptr, 0, mib, curlwp, &sysctl_root), 0);
    sysctl_unlock();
    EXPECT_EQ(len, IP_NSTATS * sizeof(uint64_t));
    // The exported value is a sum over CPUs while stat reads the current one. They agree as long
    // as all input ran on this CPU.
    EXPECT_EQ(st[IP_STAT_DELIVERED], stat(IP_STAT_DELIVERED));
    EXPECT_GE(st[IP_STAT_DELIVERED], 1u);
}

// ---- Timers.

TEST_F(IpInput, TheDrainHookDefersToTheFastTimer) {
    const int d0 = drains;
    ip_fasttimo();
    EXPECT_EQ(drains, d0);
    // Asks for a drain without doing it. The next ip_fasttimo carries it out once and clears the
    // request, so the call after that drains nothing.
    ip_drainstub();
    EXPECT_EQ(drains, d0);
    ip_fasttimo();
    EXPECT_EQ(drains, d0 + 1);
    ip_fasttimo();
    EXPECT_EQ(drains, d0 + 1);
}

}  // namespace
