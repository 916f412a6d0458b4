// The state table over a whole filter instance: packets are real IPv4 and
// IPv6 datagrams in mbufs, described by the filter's own parser, and made
// into entries, looked up and checked as the per-packet check does.
// Destination lists are the tests' recorders (--wrap).

#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <vector>

#include "net/if.h"
#include "net/tests/net_host_setup.h"
#include "netinet/ip.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_state.h"
#include "netinet/ip_sync.h"
#include "netinet/tcp.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

// Allocation hook of the state code: it is given a size and answers true to make that allocation
// fail. SetUp points it at budget_fails and TearDown puts it back to null once the instance is
// gone.
extern bool (*ipf_state_alloc_fails)(size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

// The value is put together in host order and then swapped, so that copying its four bytes into a
// header gives a, b, c, d in that order. A(10, 0, 0, 1) is 0x0a000001 before htonl.
constexpr uint32_t A(unsigned a, unsigned b, unsigned c, unsigned d) { return htonl((a << 24) | (b << 16) | (c << 8) | d); }

// ---- recorders of the destination-list calls
int selects = 0;
// Holds copies, so a test can still read the nodes after the entries that carried them are freed.
std::vector<ipf_dest> released;
}  // namespace

// The linker's --wrap sends calls of a symbol to the same name with __wrap_ in front, and for a
// C++ function that symbol is the mangled one. The label therefore spells out the parameter types:
// if the real signature changes, this string has to change too. The function stays outside the
// unnamed namespace because it needs external linkage to be found.
int wrap_select_node(ipf_pktinfo*, void*, uint32_t*, ipf_dest* d)
    __asm__("__wrap__Z23ipf_dstlist_select_nodeP11ipf_pktinfoPvPjP8ipf_dest");
int wrap_select_node(ipf_pktinfo*, void*, uint32_t*, ipf_dest* d) {
    selects++;
    memset(d, 0, sizeof(*d));
    d->fd_name = -1;
    // The running number makes the choices tell apart: the first node gets 0x51000001, the second
    // 0x51000002, and a test can match them with what is given back later.
    d->fd_word = 0x51000000u + static_cast<uint32_t>(selects);  // marks the node chosen
    return 0;
}
void wrap_node_release(ipf_main_soft*, void*, const ipf_dest* d)
    __asm__("__wrap__Z24ipf_dstlist_node_releaseP13ipf_main_softPvPK8ipf_dest");
void wrap_node_release(ipf_main_soft*, void*, const ipf_dest* d) { released.push_back(*d); }

namespace {

int alloc_budget = -1;  // allocations left before the failing one; -1 none fails
// A budget of 2 lets two allocations through and fails the third. The count then stays at 0, so
// later ones fail as well until the test sets the budget back to -1.
bool budget_fails(size_t) {
    if (alloc_budget < 0) return false;
    if (alloc_budget == 0) return true;
    alloc_budget--;
    return false;
}

// Writes in network byte order whatever the host's order is. The caller makes sure that at + 1 is
// inside the vector, as nothing here grows it.
void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
void put32(Bytes& b, size_t at, uint32_t v) {
    put16(b, at, static_cast<uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<uint16_t>(v));
}

// The Internet checksum: the one's complement of the sum of big-endian 16-bit words, with carries
// folded back in. The result is in host order and goes into the packet through put16.
uint16_t csum(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero: a lone 0x12 adds
    // 0x1200.
    if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

// The layer-4 checksum at `at` of `l4` over the pseudo-header of
// `src`/`dst` (4 or 16 bytes each).
void l4sum(Bytes& l4, uint8_t proto, const uint8_t* src, const uint8_t* dst, size_t alen) {
    // Offset of the checksum field in the layer-4 header: 16 for TCP, 6 for UDP and 2 for ICMPv6.
    // Other protocols leave at the next test before the offset is used.
    size_t at = proto == 6 ? 16 : proto == 17 ? 6 : 2;
    if (proto != 6 && proto != 17 && proto != 58) return;
    if (proto == 58 && alen != 16) return;
    // The field must be zero while it is summed. ICMPv6 messages arrive here with a checksum that
    // icmp() already filled in without a pseudo-header, and leaving it would spoil the sum.
    l4[at] = l4[at + 1] = 0;
    Bytes ph(src, src + alen);
    ph.insert(ph.end(), dst, dst + alen);
    if (alen == 4) {
        ph.push_back(0);
        ph.push_back(proto);
        ph.push_back(static_cast<uint8_t>(l4.size() >> 8));
        ph.push_back(static_cast<uint8_t>(l4.size()));
    } else {
        // The IPv6 pseudo-header differs from the IPv4 one: the length is 32 bits wide and the
        // protocol number follows three zero bytes, where IPv4 has a zero, the protocol and a
        // 16-bit length.
        const uint32_t n = static_cast<uint32_t>(l4.size());
        for (int i = 3; i >= 0; i--) ph.push_back(static_cast<uint8_t>(n >> (8 * i)));
        ph.insert(ph.end(), {0, 0, 0, proto});
    }
    ph.insert(ph.end(), l4.begin(), l4.end());
    uint16_t c = csum(ph.data(), ph.size());
    // In UDP a checksum field of zero means that none was computed, so a computed zero is sent as
    // 0xffff, its other form in one's complement.
    if (proto == 17 && c == 0) c = 0xffff;
    put16(l4, at, c);
}

// Addresses are in network order as stored (A(...)).
Bytes ip4(uint8_t proto, uint32_t src, uint32_t dst, const Bytes& l4in) {
    // A copy, because the checksum is written into it and the caller's segment is const. ICMP is
    // passed over below: its IPv4 checksum has no pseudo-header and icmp() has filled it in.
    Bytes l4 = l4in;
    if (proto == 6 || proto == 17)
        l4sum(l4, proto, reinterpret_cast<const uint8_t*>(&src), reinterpret_cast<const uint8_t*>(&dst), 4);
    Bytes b(20, 0);
    // Version 4 with a header of five 32-bit words, which is the 20 bytes reserved above and means
    // no options.
    b[0] = 0x45;
    put16(b, 2, static_cast<uint16_t>(20 + l4.size()));
    put16(b, 4, 0x1234);
    b[8] = 64;
    b[9] = proto;
    memcpy(&b[12], &src, 4);
    memcpy(&b[16], &dst, 4);
    // Comes after the other header fields are set, since the sum covers them; bytes 10 and 11 are
    // still zero at this point, as the sum requires.
    put16(b, 10, csum(b.data(), 20));
    b.insert(b.end(), l4.begin(), l4.end());
    return b;
}

// The addresses are pointers to 16 bytes each. IPv6 has no header checksum, and its length field
// counts the payload alone, where the IPv4 length includes the header. For ICMPv6 the checksum
// left by icmp() is replaced by one over the pseudo-header.
Bytes ip6(uint8_t nxt, const uint8_t* src, const uint8_t* dst, const Bytes& l4in) {
    Bytes l4 = l4in;
    l4sum(l4, nxt, src, dst, 16);
    Bytes b(40, 0);
    b[0] = 0x60;
    put16(b, 4, static_cast<uint16_t>(l4.size()));
    b[6] = nxt;
    b[7] = 64;
    memcpy(&b[8], src, 16);
    memcpy(&b[24], dst, 16);
    b.insert(b.end(), l4.begin(), l4.end());
    return b;
}

// The checksum stays zero here because it depends on the addresses; ip4 and ip6 fill it in. The
// data offset of 5 words says that the header has no options, so the bytes after the first 20 are
// payload.
Bytes tcp(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t win = 8192,
          size_t payload = 0) {
    Bytes b(20 + payload, 0);
    put16(b, 0, sport);
    put16(b, 2, dport);
    put32(b, 4, seq);
    put32(b, 8, ack);
    b[12] = 5 << 4;
    b[13] = flags;
    put16(b, 14, win);
    return b;
}

// The length field covers the 8-byte header too: the default payload of 4 gives 12.
Bytes udp(uint16_t sport, uint16_t dport, size_t payload = 4) {
    Bytes b(8 + payload, 0);
    put16(b, 0, sport);
    put16(b, 2, dport);
    put16(b, 4, static_cast<uint16_t>(8 + payload));
    return b;
}

// An 8-byte query header followed by 12 zero bytes. The checksum is taken last over the whole
// message and is final for IPv4; ip6 computes it anew.
Bytes icmp(uint8_t type, uint16_t id, uint16_t seq = 1) {
    Bytes b(20, 0);
    b[0] = type;
    put16(b, 4, id);
    put16(b, 6, seq);
    put16(b, 2, csum(b.data(), b.size()));
    return b;
}

ifnet if_in;   // the inside interface
ifnet if_out;  // the outside interface

// One described packet: the mbuf lives as long as the description.
struct Pkt {
    mbuf* m = nullptr;
    ipf_pktinfo pi{};
    Pkt() = default;
    // A copy would free the same mbuf twice, and its pi_mp would still point into the first
    // object.
    Pkt(const Pkt&) = delete;
    ~Pkt() {
        if (m != nullptr) m_freem(m);
    }
};

// Fills p with an mbuf holding b and has the filter's parser describe it. An ASSERT that fails in
// here ends just this function, not the test that called it. Fields a test wants to set in p.pi,
// such as pi_fr, have to be set afterwards because the description is zeroed here.
void describe(Pkt& p, ipf_main_soft* softc, const Bytes& b, ifnet* ifp, int out, int mflags = 0) {
    p.m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    ASSERT_NE(p.m, nullptr);
    // A header mbuf has room for MHLEN bytes itself; a longer packet needs a cluster, and that has
    // to be attached before the copy.
    if (b.size() > MHLEN) m_clget(p.m, MBUF_NOWAIT);
    memcpy(p.m->m_data, b.data(), b.size());
    p.m->m_len = static_cast<int>(b.size());
    p.m->m_pkthdr.pktlen = static_cast<int>(b.size());
    p.m->m_flags |= mflags;
    ipf_pktinfo* fin = &p.pi;
    memset(fin, 0, sizeof(*fin));
    fin->pi_main_soft = softc;
    fin->pi_ifp = ifp;
    fin->pi_out = out;
    fin->pi_m = p.m;
    // Points at the owner's own slot, so if a callee replaces the chain through it, the destructor
    // frees the chain that is current.
    fin->pi_mp = &p.m;
    auto* ip = mtod(p.m, struct ip*);
    const int v = b[0] >> 4;
    // IPv4 gives its header length in 32-bit words in the low half of the first byte: 0x45 gives 5
    // * 4 = 20. The IPv6 header is 40 bytes.
    const int hlen = v == 6 ? 40 : (b[0] & 0xf) * 4;
    fin->pi_ip = ip;
    fin->pi_hlen = static_cast<uint16_t>(hlen);
    fin->pi_v = static_cast<uint8_t>(v);
    fin->pi_dp = reinterpret_cast<char*>(ip) + hlen;
    fin->pi_family = v == 6 ? AF_INET6 : AF_INET;
    // The broadcast and multicast marks come from the mbuf flags, as they would from a driver, and
    // are set before the parser runs. They are what later makes an entry with an open destination
    // address.
    if (mflags & M_BCAST) fin->pi_flx |= PI_BROADCAST | PI_MBCAST;
    if (mflags & M_MCAST) fin->pi_flx |= PI_MULTICAST | PI_MBCAST;
    ASSERT_EQ(ipf_makefrip(hlen, ip, fin), 0);
}

// A TCP flow between an inside client and an outside server, with
// sequence numbers that any window tracking accepts.
struct Flow {
    uint32_t cli = A(198, 51, 100, 10);
    uint32_t srv = A(203, 0, 113, 7);
    uint16_t cport = 40000;
    uint16_t sport = 80;
    uint32_t cseq = 1000;
    uint32_t sseq = 50000;
};

// Gives every test an instance of its own. softs belongs to softc and goes with it, while fr is a
// rule on which the fixture holds one reference.
struct State : ::testing::Test {
    ipf_main_soft* softc = nullptr;
    ipf_state_soft* softs = nullptr;
    ipf_rule* fr = nullptr;

    void SetUp() override {
        net_host_setup();
        net_host_random();
        strcpy(if_in.if_xname, "in0");
        strcpy(if_out.if_xname, "out0");
        alloc_budget = -1;
        // The hook is in place before anything is loaded, with the budget at -1 so that the set-up
        // itself does not fail; a test lowers the budget around the one call it wants to see fail.
        ipf_state_alloc_fails = budget_fails;
        selects = 0;
        released.clear();
        ASSERT_EQ(ipf_load_all(), 0);
        softc = ipf_create_all(nullptr);
        ASSERT_NE(softc, nullptr);
        ASSERT_EQ(ipf_init_all(softc), 0);
        softc->running = 1;
        softs = ipf_state_softc(softc);
        fr = rule(FR_PASS | FR_KEEPSTATE);
    }
    void TearDown() override {
        // A test that stopped at an ASSERT may have left the budget at 0, so it is lifted before
        // the teardown runs.
        alloc_budget = -1;
        if (softc != nullptr) {
            ipf_fini_all(softc);
            ipf_destroy_all(softc);
        }
        // The fixture's reference goes last: entries hold references to the rule as well, and
        // those are given up while the instance is taken down.
        if (fr != nullptr) (void)ipf_derefrule(nullptr, &fr);
        ipf_state_alloc_fails = nullptr;
    }

    // The single reference belongs to the caller. A test that makes its own rule flushes the
    // entries first and then drops this reference, so that no entry is left pointing at the rule.
    ipf_rule* rule(uint32_t flags) {
        ipf_rule* r = ipf_rule_alloc(0);
        ipf_mutex_init(&r->fr_lock);
        r->fr_ref = 1;
        r->fr_flags = flags;
        return r;
    }

    // Returns what ipf_state_add says. The tests below pin these results: 0 made, 1 table full, 2
    // rule limit reached, 3 duplicate, 4 bucket full, 5 no memory; -1 refused outright, -2 an
    // ICMPv6 and -3 an ICMP message that is no query, -4 a TCP reset. The packet is freed on
    // return, and the entry outlives it.
    int add(const Bytes& b, ifnet* ifp, int out, ipf_rule* r, int flags = 0, int mflags = 0,
            ipf_state_entry** save = nullptr) {
        Pkt p;
        describe(p, softc, b, ifp, out, mflags);
        p.pi.pi_fr = r;
        return ipf_state_add(softc, &p.pi, save, flags);
    }

    // The per-packet check of one packet: true on a state hit.
    bool check(const Bytes& b, ifnet* ifp, int out, uint32_t* passp = nullptr, int* rev = nullptr, int mflags = 0) {
        Pkt p;
        describe(p, softc, b, ifp, out, mflags);
        // A value no rule here has, so a check that does not write the flags cannot pass for one
        // that wrote them.
        uint32_t pass = 0xdead;
        (void)ipf_state_check(&p.pi, &pass);
        if (passp != nullptr) *passp = pass;
        if (rev != nullptr) *rev = p.pi.pi_rev;
        // The hit is read from the flag on the packet and not from the returned rule, so the
        // answer is about the state match itself.
        return (p.pi.pi_flx & PI_STATE) != 0;
    }

    // A reference to the live counters: a test reads the current numbers at each call and needs no
    // fresh export.
    const ipf_state_statistics& st() const { return softs->ipf_state_stats; }

    // A snapshot of the pointers in list order, newest first, which FlushKinds relies on when it
    // takes the head. The pointers are good until an entry is freed. Callers use at(0), which
    // throws on an empty table where an index would read past the end.
    std::vector<ipf_state_entry*> entries() const {
        std::vector<ipf_state_entry*> v;
        for (ipf_state_entry* is = softs->ipf_state_list; is != nullptr; is = is->is_next) v.push_back(is);
        return v;
    }

    // The table's own bookkeeping agrees with its chains.
    void expect_consistent() {
        // used counts buckets that hold something and total counts entries. Two entries in one
        // bucket and one in another give used 2 and total 3, to be compared with iss_inuse and
        // iss_active.
        uint32_t used = 0, total = 0;
        for (uint32_t b = 0; b < softs->ipf_state_size; b++) {
            uint32_t n = 0;
            for (ipf_state_entry* is = softs->ipf_state_table[b]; is != nullptr; is = is->is_hnext) {
                // An entry whose stored bucket number differs from the chain it hangs on would be
                // unlinked from the wrong count later.
                EXPECT_EQ(is->is_hv, b);
                n++;
            }
            EXPECT_EQ(n, softs->ipf_state_bucketlen[b]) << "bucket " << b;
            used += n != 0;
            total += n;
        }
        EXPECT_EQ(used, st().iss_inuse);
        EXPECT_EQ(total, st().iss_active);
        // The seeds are resized together with the buckets, so the two sizes must agree after every
        // resize.
        EXPECT_EQ(softs->ipf_state_seed_size, softs->ipf_state_size);
    }

    void open_tcp(const Flow& f) {
        // The three-way handshake: the SYN makes the entry and the next two packets have to match
        // it. A SYN takes up one sequence number, so with the defaults the server acknowledges
        // 1001 and the client 50001. Afterwards the entry has counted two packets out and one in.
        ASSERT_EQ(add(ip4(6, f.cli, f.srv, tcp(f.cport, f.sport, f.cseq, 0, TH_SYN)), &if_out, 1, fr), 0);
        ASSERT_TRUE(check(ip4(6, f.srv, f.cli, tcp(f.sport, f.cport, f.sseq, f.cseq + 1, TH_SYN | TH_ACK)), &if_out, 0));
        ASSERT_TRUE(check(ip4(6, f.cli, f.srv, tcp(f.cport, f.sport, f.cseq + 1, f.sseq + 1, TH_ACK)), &if_out, 1));
    }

    // Goes through the tuning request by name, so the handler behind the tuneable runs as well.
    // Writing the field directly, as some tests do with ipf_state_maxbucket, would skip it. The
    // name has to fit into tr_name.
    void set_tuneable(const char* name, uint32_t v) {
        ipf_tunerec rec{};
        strcpy(rec.tr_name, name);
        rec.tr_value = v;
        ASSERT_EQ(ipf_ipftune(softc, IPF_TUNE_SET, &rec), 0) << name;
    }
};

// ---- creation results

TEST_F(State, CreationResultsByPacket) {
    const uint32_t in = A(198, 51, 100, 10), out = A(203, 0, 113, 7);
    const struct {
        const char* what;
        Bytes pkt;
        int want;
    } rows[] = {
        {"TCP SYN", ip4(6, in, out, tcp(1025, 80, 1, 0, TH_SYN)), 0},
        {"TCP RST", ip4(6, in, out, tcp(1026, 80, 1, 0, TH_RST)), -4},
        {"TCP RST+ACK", ip4(6, in, out, tcp(1027, 80, 1, 5, TH_RST | TH_ACK)), -4},
        {"mid-flight ACK", ip4(6, in, out, tcp(1028, 80, 1, 5, TH_ACK)), 0},
        {"UDP", ip4(17, in, out, udp(5000, 53)), 0},
        {"echo request", ip4(1, in, out, icmp(8, 77)), 0},
        {"echo reply", ip4(1, in, out, icmp(0, 78)), -3},
        {"timestamp request", ip4(1, in, out, icmp(13, 79)), 0},
        {"GRE", ip4(47, in, out, Bytes(8, 0)), 0},
    };
    // Each row has its own port, identifier or protocol, so no row can be refused as a duplicate
    // of an earlier one.
    for (const auto& r : rows) EXPECT_EQ(add(r.pkt, &if_out, 1, fr), r.want) << r.what;
    // Six of the nine rows make an entry: the SYN, the bare ACK, UDP, the echo and timestamp
    // requests, and GRE. Two of them are TCP.
    EXPECT_EQ(st().iss_active, 6u);
    EXPECT_EQ(st().iss_tcp_rstadd, 2u);
    EXPECT_EQ(st().iss_icmp_notquery, 1u);
    EXPECT_EQ(st().iss_active_proto[6], 2u);
    expect_consistent();
}

TEST_F(State, Icmp6OnlyQueriesMakeEntries) {
    uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    uint8_t b[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const struct {
        uint8_t type;
        int want;
    } rows[] = {{128, 0}, {129, -2}, {133, 0}, {135, 0}, {136, -2}};
    // Counts up with the rows, so the echo request gets identifier 1, which the lookups below
    // depend on.
    uint16_t id = 1;
    for (const auto& r : rows) {
        Bytes ic = icmp(r.type, id++);
        EXPECT_EQ(add(ip6(58, a, b, ic), &if_out, 1, fr), r.want) << int(r.type);
    }
    // The echo reply of the request finds it, the request's identifier decides.
    EXPECT_TRUE(check(ip6(58, b, a, icmp(129, 1)), &if_out, 0));
    EXPECT_FALSE(check(ip6(58, b, a, icmp(129, 9)), &if_out, 0));
}

TEST_F(State, AnIcmp6QueryToAGroupIsAnsweredFromAUnicastAddress) {
    uint8_t me[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    uint8_t routers[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    uint8_t router[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
    ASSERT_EQ(add(ip6(58, me, routers, icmp(133, 0)), &if_out, 1, fr), 0);  // router solicitation
    // Stays valid through the test: the entry is changed and moved to another bucket, but not
    // replaced.
    ipf_state_entry* is = entries().at(0);
    EXPECT_TRUE(is->is_flags & SI_W_DADDR);
    EXPECT_EQ(st().iss_wild, 1u);
    // The advertisement comes from the router's own address.
    EXPECT_FALSE(check(ip6(58, router, me, icmp(136, 0)), &if_out, 0)) << "not the answer to this query";
    EXPECT_TRUE(check(ip6(58, router, me, icmp(134, 0)), &if_out, 0));
    // The first answer fills in the open address. From then on the entry stands for one router
    // alone and no longer counts as a wildcard.
    EXPECT_EQ(memcmp(is->is_dst.bytes, router, 16), 0);
    EXPECT_FALSE(is->is_flags & SI_W_DADDR);
    EXPECT_EQ(st().iss_wild, 0u);
    // Moved to the bucket of its full hash: found with no wildcard left.
    EXPECT_TRUE(check(ip6(58, router, me, icmp(134, 0)), &if_out, 0));
    expect_consistent();
}

TEST_F(State, RefusalsBeforeAnyEntry) {
    const Bytes syn = ip4(6, A(10, 0, 0, 1), A(10, 0, 0, 2), tcp(1, 2, 3, 0, TH_SYN));
    {
        Pkt p;
        describe(p, softc, syn, &if_out, 1);
        p.pi.pi_fr = fr;
        // Locked after the packet is described, so the refusal can come from the lock alone. It is
        // reported as EAGAIN, which tells a temporary condition from a bad packet.
        ipf_state_setlock(softs, 1);
        EXPECT_EQ(ipf_state_add(softc, &p.pi, nullptr, 0), -1);
        EXPECT_EQ(p.pi.pi_error, EAGAIN);
        EXPECT_EQ(st().iss_add_locked, 1u);
        ipf_state_setlock(softs, 0);
    }
    // Four marks that each rule out an entry: a packet cut short, a malformed one, a fragment
    // without its header, and one that already matched a state. The SYN itself is good, so the
    // mark alone decides.
    for (uint32_t flag : {PI_SHORT, PI_BAD, PI_FRAGBODY, PI_STATE}) {
        Pkt p;
        describe(p, softc, syn, &if_out, 1);
        p.pi.pi_fr = fr;
        p.pi.pi_flx |= flag;
        EXPECT_EQ(ipf_state_add(softc, &p.pi, nullptr, 0), -1) << flag;
    }
    {
        // Out of window: refused unless it is a SYN.
        Pkt p;
        describe(p, softc, ip4(6, A(10, 0, 0, 1), A(10, 0, 0, 2), tcp(1, 2, 3, 9, TH_ACK)), &if_out, 1);
        p.pi.pi_fr = fr;
        p.pi.pi_flx |= PI_OOW;
        EXPECT_EQ(ipf_state_add(softc, &p.pi, nullptr, 0), -1);
        EXPECT_EQ(st().iss_add_oow, 1u);
    }
    // One for each of the four marks. The locked table and the segment out of window have counters
    // of their own and do not add to this one.
    EXPECT_EQ(st().iss_add_bad, 4u);
    EXPECT_EQ(st().iss_active, 0u);
}

TEST_F(State, TableFullAtTheLimitAndTheRuleLimitFirst) {
    // Default limit 4013: the 4014th entry is refused with 1.
    for (uint32_t i = 0; i < 4013; i++)
        ASSERT_EQ(add(ip4(17, A(10, 1, i >> 8, i & 0xff), A(10, 2, 0, 1), udp(5000, 53)), &if_out, 1, fr), 0) << i;
    EXPECT_EQ(add(ip4(17, A(10, 3, 0, 1), A(10, 2, 0, 1), udp(5000, 53)), &if_out, 1, fr), 1);
    EXPECT_EQ(st().iss_max, 1u);
    EXPECT_EQ(softs->ipf_state_doflush, 1);  // past 99% of state_max
    // A rule with its own limit is held to that one instead.
    ipf_rule* own = rule(FR_PASS | FR_KEEPSTATE);
    // The first entry under this rule is accepted although the table already holds 4013, and the
    // second is refused with 2, not 1. That shows which limit was looked at.
    own->fr_statemax = 1;
    EXPECT_EQ(add(ip4(17, A(10, 3, 0, 2), A(10, 2, 0, 1), udp(5000, 53)), &if_out, 1, own), 0);
    EXPECT_EQ(add(ip4(17, A(10, 3, 0, 3), A(10, 2, 0, 1), udp(5000, 53)), &if_out, 1, own), 2);
    EXPECT_EQ(st().iss_max_ref, 1u);
    EXPECT_EQ(own->fr_statecnt, 1);
    expect_consistent();
    // Entries give back their count and their reference on the rule as they go, leaving the test's
    // own reference to be dropped last.
    ipf_state_flush(softc, 0, 0);
    EXPECT_EQ(own->fr_statecnt, 0);
    EXPECT_EQ(own->fr_ref, 1);
    (void)ipf_derefrule(softc, &own);
}

TEST_F(State, ASecondSynIsADuplicateWhicheverWayItGoes) {
    const Flow f;
    const Bytes syn = ip4(6, f.cli, f.srv, tcp(f.cport, f.sport, f.cseq, 0, TH_SYN));
    const Bytes back = ip4(6, f.srv, f.cli, tcp(f.sport, f.cport, f.sseq, 0, TH_SYN));
    ASSERT_EQ(add(syn, &if_out, 1, fr), 0);
    EXPECT_EQ(add(syn, &if_out, 1, fr), 3);
    // The server's SYN has addresses and ports exchanged and still belongs to the same connection.
    // A second entry for it would leave the two directions tracked apart.
    EXPECT_EQ(add(back, &if_out, 0, fr), 3);
    // Another port is another flow.
    EXPECT_EQ(add(ip4(6, f.cli, f.srv, tcp(f.cport + 1, f.sport, f.cseq, 0, TH_SYN)), &if_out, 1, fr), 0);
    EXPECT_EQ(st().iss_add_dup, 2u);
    EXPECT_EQ(st().iss_active, 2u);
}

TEST_F(State, BucketFullAndNoMemory) {
    // Set directly, so that one entry already fills a bucket. The value put back later, 26, is
    // twice the 13 bits that the default size 5737 needs.
    softs->ipf_state_maxbucket = 1;
    const uint32_t c = A(10, 0, 0, 1), s = A(10, 0, 0, 2);
    ASSERT_EQ(add(ip4(17, c, s, udp(1, 2)), &if_out, 1, fr), 0);
    // The same flow hash with the addresses exchanged: same bucket, not a duplicate (ports differ).
    EXPECT_EQ(add(ip4(17, s, c, udp(1, 2)), &if_out, 1, fr), 4);
    EXPECT_EQ(st().iss_bucket_full, 1u);
    softs->ipf_state_maxbucket = 26;
    alloc_budget = 0;
    EXPECT_EQ(add(ip4(17, s, c, udp(1, 2)), &if_out, 1, fr), 5);
    EXPECT_EQ(st().iss_nomem, 1u);
    alloc_budget = -1;
    // Neither refusal left anything behind: one entry is in the table and the rule counts one, as
    // before the two attempts.
    EXPECT_EQ(st().iss_active, 1u);
    EXPECT_EQ(fr->fr_statecnt, 1);
}

// ---- lookup, matching and the per-packet check

TEST_F(State, RepliesMatchAndStrangersDoNot) {
    const Flow f;
    open_tcp(f);
    EXPECT_EQ(st().iss_active, 1u);
    uint32_t pass = 0;
    int rev = -1;
    EXPECT_TRUE(check(ip4(6, f.srv, f.cli, tcp(f.sport, f.cport, f.sseq + 1, f.cseq + 1, TH_ACK)), &if_out, 0, &pass, &rev));
    EXPECT_EQ(pass, FR_PASS | FR_KEEPSTATE);
    EXPECT_EQ(rev, 1);
    // Each row takes the reply that has just matched and changes one thing about it, so a hit
    // would show which comparison is missing.
    const struct {
        const char* what;
        Bytes pkt;
        ifnet* ifp;
        int out;
    } misses[] = {
        {"other source port", ip4(6, f.srv, f.cli, tcp(81, f.cport, f.sseq + 1, f.cseq + 1, TH_ACK)), &if_out, 0},
        {"other client", ip4(6, f.srv, A(198, 51, 100, 11), tcp(f.sport, f.cport, f.sseq + 1, f.cseq + 1, TH_ACK)), &if_out, 0},
        {"other interface", ip4(6, f.srv, f.cli, tcp(f.sport, f.cport, f.sseq + 1, f.cseq + 1, TH_ACK)), &if_in, 0},
        {"UDP with the same ports", ip4(17, f.srv, f.cli, udp(f.sport, f.cport)), &if_out, 0},
    };
    for (const auto& m : misses) EXPECT_FALSE(check(m.pkt, m.ifp, m.out)) << m.what;
    // The packet on the other interface fits in addresses and ports, so it is counted separately
    // as a mismatch of the interface, besides being a miss.
    EXPECT_GE(st().iss_lookup_badifp, 1u);
    EXPECT_EQ(st().iss_check_miss, 4u);
    const ipf_state_entry* is = entries().at(0);
    // Counters by 2 x reply + out: two out forward, two in reply.
    EXPECT_EQ(is->is_pkts[1], 2u);
    EXPECT_EQ(is->is_pkts[2], 2u);
    EXPECT_EQ(is->is_pkts[0] + is->is_pkts[3], 0u);
}

TEST_F(State, EchoReplyMatchesItsRequestOnly) {
    const uint32_t c = A(198, 51, 100, 10), s = A(203, 0, 113, 7);
    // For echo messages the identifier does the work that ports do elsewhere. The entry expects
    // type 0 with identifier 0x4242 coming back, and the three checks below change the identifier
    // and then the type.
    ASSERT_EQ(add(ip4(1, c, s, icmp(8, 0x4242)), &if_out, 1, fr), 0);
    int rev = -1;
    EXPECT_TRUE(check(ip4(1, s, c, icmp(0, 0x4242)), &if_out, 0, nullptr, &rev));
    EXPECT_EQ(rev, 1);
    EXPECT_FALSE(check(ip4(1, s, c, icmp(0, 0x4243)), &if_out, 0));
    EXPECT_FALSE(check(ip4(1, s, c, icmp(8, 0x4242)), &if_out, 0)) << "a request back is not the reply";
    // The reply moved the entry to the ICMP reply queue.
    EXPECT_EQ(entries().at(0)->is_sti.qe_queue, &softs->ipf_state_icmpacktq);
}

TEST_F(State, ABroadcastQueryIsAnsweredByItsUnicastReply) {
    const uint32_t asker = A(198, 51, 100, 9), bcast = A(198, 51, 100, 255), me = A(198, 51, 100, 1);
    // M_BCAST is what opens the destination address: a broadcast address cannot be the source of
    // an answer. The query comes in through if_in, so its replies are looked up going out.
    ASSERT_EQ(add(ip4(17, asker, bcast, udp(5000, 137)), &if_in, 0, fr, 0, M_BCAST), 0);
    ipf_state_entry* is = entries().at(0);
    EXPECT_TRUE(is->is_flags & SI_W_DADDR);
    EXPECT_EQ(st().iss_wild, 1u);
    // A stranger's reply does not fill it.
    EXPECT_FALSE(check(ip4(17, me, A(198, 51, 100, 8), udp(137, 5000)), &if_in, 1));
    int rev = -1;
    EXPECT_TRUE(check(ip4(17, me, asker, udp(137, 5000)), &if_in, 1, nullptr, &rev));
    EXPECT_EQ(rev, 1);
    // The first reply that fits settles the address. The entry then has to move to the bucket of
    // its full hash, or the next lookup would not find it there.
    EXPECT_EQ(is->is_dst.in4.s_addr, me);
    EXPECT_FALSE(is->is_flags & SI_W_DADDR);
    EXPECT_EQ(st().iss_wild, 0u);
    // Found from now on without a wildcard search, from its own bucket.
    EXPECT_TRUE(check(ip4(17, me, asker, udp(137, 5000)), &if_in, 1));
    // The asker's later unicast datagrams carry another fingerprint than
    // the broadcast that made the entry.
    EXPECT_FALSE(check(ip4(17, asker, me, udp(5000, 137)), &if_in, 0));
    EXPECT_EQ(st().iss_miss_mask, 1u);
    expect_consistent();
}

TEST_F(State, ClonesOnePerPortEachLivingOnItsOwn) {
    // An entry whose destination port is open, copied for each port seen.
    const uint32_t c = A(198, 51, 100, 10), s = A(203, 0, 113, 7);
    // SI_W_DPORT leaves the server port open and SI_CLONE makes the entry a template: a match
    // makes a copy with the port filled in, and the template itself stays open.
    ASSERT_EQ(add(ip4(17, c, s, udp(1000, 0)), &if_out, 1, fr, SI_W_DPORT | SI_CLONE), 0);
    EXPECT_EQ(st().iss_wild, 1u);
    for (uint16_t port : {6000, 6001, 6002, 6001, 6000})
        EXPECT_TRUE(check(ip4(17, s, c, udp(port, 1000)), &if_out, 0)) << port;
    // Five packets but three clones: the second packets for 6001 and 6000 find the clone made
    // earlier. With the template that makes four entries.
    EXPECT_EQ(st().iss_cloned, 3u);
    EXPECT_EQ(st().iss_active, 4u);
    EXPECT_EQ(st().iss_wild, 1u) << "the template stays, the clones are not counted";
    std::set<uint32_t> ports;
    for (ipf_state_entry* is : entries())
        if (is->is_flags & SI_CLONED) {
            EXPECT_FALSE(is->is_flags & (SI_CLONE | SI_WILDP));
            // The port is stored in network order and seen from the client's side, so the source
            // port of the reply is the entry's destination port.
            ports.insert(ntohs(static_cast<uint16_t>(is->is_ps.is_ts.ts_dport)));
        }
    EXPECT_EQ(ports, (std::set<uint32_t>{6000, 6001, 6002}));
    // Each clone is its own entry: flushing them leaves the template.
    ipf_state_flush(softc, 0, 0);
    EXPECT_EQ(st().iss_active, 0u);
    EXPECT_EQ(st().iss_wild, 0u);
    EXPECT_EQ(fr->fr_ref, 1);
}

TEST_F(State, AFailedCloneIsAMissAndCounted) {
    const uint32_t c = A(198, 51, 100, 10), s = A(203, 0, 113, 7);
    ASSERT_EQ(add(ip4(17, c, s, udp(1000, 0)), &if_out, 1, fr, SI_W_DPORT | SI_CLONE), 0);
    alloc_budget = 0;
    // The packet must not pass on the strength of the template when its clone cannot be made. The
    // template is not harmed: the same packet gets its clone once memory is back.
    EXPECT_FALSE(check(ip4(17, s, c, udp(6000, 1000)), &if_out, 0));
    alloc_budget = -1;
    EXPECT_EQ(st().iss_clone_nomem, 1u);
    EXPECT_TRUE(check(ip4(17, s, c, udp(6000, 1000)), &if_out, 0));
    EXPECT_EQ(st().iss_cloned, 1u);
}

// A TCP entry open to any server port: each server port gets its clone,
// but only for a segment the window check lets through.  A refused one
// must leave no clone behind to hold the port.
TEST_F(State, ARefusedSegmentLeavesNoClone) {
    const uint32_t c = A(198, 51, 100, 10), s = A(203, 0, 113, 7);
    // The client has sent a SYN at 5000, so 5001 is the one acknowledgement that fits. The first
    // answer below acknowledges 75000, further off than the 65535 bytes a window without scaling
    // can cover.
    const uint32_t cseq = 5000, sseq = 90000;
    ASSERT_EQ(add(ip4(6, c, s, tcp(1000, 0, cseq, 0, TH_SYN)), &if_out, 1, fr, SI_W_DPORT | SI_CLONE), 0);
    ASSERT_EQ(st().iss_active, 1u);
    // Its server answers with an acknowledgement of what was never sent.
    EXPECT_FALSE(check(ip4(6, s, c, tcp(6000, 1000, sseq, cseq + 70000, TH_SYN | TH_ACK)), &if_out, 0));
    EXPECT_GE(st().iss_tcp_oow, 1u);
    // Still the template alone. A clone that stayed would be found first by the next segment from
    // port 6000 and would carry the refused sequence numbers.
    EXPECT_EQ(st().iss_active, 1u);
    EXPECT_EQ(entries().size(), 1u);
    expect_consistent();
    EXPECT_EQ(st().iss_wild, 1u);
    // The right answer from that port still gets its clone, and only one.
    EXPECT_TRUE(check(ip4(6, s, c, tcp(6000, 1000, sseq, cseq + 1, TH_SYN | TH_ACK)), &if_out, 0));
    EXPECT_EQ(st().iss_active, 2u);
    // The client's own segment finds the clone by its full ports, not the template, so the number
    // of entries stays at two.
    EXPECT_TRUE(check(ip4(6, c, s, tcp(1000, 6000, cseq + 1, sseq + 1, TH_ACK)), &if_out, 1));
    EXPECT_EQ(st().iss_active, 2u);
    int clones = 0;
    for (ipf_state_entry* is : entries())
        if (is->is_flags & SI_CLONED) {
            clones++;
            EXPECT_EQ(ntohs(static_cast<uint16_t>(is->is_ps.is_ts.ts_dport)), 6000u);
        }
    EXPECT_EQ(clones, 1);
    expect_consistent();
    ipf_state_flush(softc, 0, 0);
    EXPECT_EQ(st().iss_active, 0u);
    EXPECT_EQ(fr->fr_ref, 1);
}

TEST_F(State, LogFirstIsStrippedAndTheRuleComesBack) {
    ipf_rule* r = rule(FR_PASS | FR_KEEPSTATE | FR_LOG | FR_LOGFIRST);
    const uint32_t c = A(10, 0, 0, 1), s = A(10, 0, 0, 2);
    // The rule logs the first packet of a flow, and this one made the entry. Later packets must
    // not be logged as a first one again, so the flags handed back below come without FR_LOG and
    // FR_LOGFIRST.
    ASSERT_EQ(add(ip4(17, c, s, udp(1, 2)), &if_out, 1, r), 0);
    Pkt p;
    describe(p, softc, ip4(17, s, c, udp(2, 1)), &if_out, 0);
    uint32_t pass = 0;
    EXPECT_EQ(ipf_state_check(&p.pi, &pass), r);
    EXPECT_EQ(pass, FR_PASS | FR_KEEPSTATE);
    EXPECT_EQ(p.pi.pi_fr, r);
    // Index 1 is the destination for the reply direction; a reply must not be sent where the rule
    // sends forward packets.
    EXPECT_EQ(p.pi.pi_tif, &entries().at(0)->is_tifs[1]);
    ipf_state_flush(softc, 0, 0);
    (void)ipf_derefrule(softc, &r);
}

TEST_F(State, NatTaggedRulesWantTheTagInbound) {
    ipf_rule* r = rule(FR_PASS | FR_KEEPSTATE);
    r->fr_nattag[0] = 0x61626364;
    const uint32_t c = A(10, 0, 0, 1), s = A(10, 0, 0, 2);
    ASSERT_EQ(add(ip4(17, c, s, udp(1, 2)), &if_out, 1, r), 0);
    // A tag is four words and is compared as a value: good is a separate array from the one in the
    // rule and still matches.
    uint32_t good[4] = {0x61626364, 0, 0, 0}, bad[4] = {0x7a7a7a7a, 0, 0, 0};
    const struct {
        uint32_t* tag;
        bool hit;
    } rows[] = {{nullptr, false}, {bad, false}, {good, true}};
    for (const auto& row : rows) {
        Pkt p;
        describe(p, softc, ip4(17, s, c, udp(2, 1)), &if_out, 0);
        p.pi.pi_nattag = row.tag;
        uint32_t pass = 0;
        (void)ipf_state_check(&p.pi, &pass);
        EXPECT_EQ((p.pi.pi_flx & PI_STATE) != 0, row.hit);
    }
    // A missing tag and a wrong one are told apart in the counters, one each. The matching tag
    // adds to neither.
    EXPECT_EQ(st().iss_check_notag, 1u);
    EXPECT_EQ(st().iss_check_nattag, 1u);
    ipf_state_flush(softc, 0, 0);
    (void)ipf_derefrule(softc, &r);
}

// ---- removal, references and orphans

TEST_F(State, AnEntryStillHeldLivesOnAsAnOrphan) {
    ipf_state_entry* held = nullptr;
    const uint32_t c = A(10, 0, 0, 1), s = A(10, 0, 0, 2);
    ASSERT_EQ(add(ip4(17, c, s, udp(1, 2)), &if_out, 1, fr, 0, 0, &held), 0);
    ASSERT_NE(held, nullptr);
    // One reference is the table's and one belongs to the slot passed as save. The token below
    // makes it three, and the removal takes two of them, so the token is left with the last one.
    EXPECT_EQ(held->is_ref, 2);
    // Another holder (an iteration token, say) keeps it past its removal.
    ipf_state_entry* token = held;
    token->is_ref++;
    // Removal changes the chains and the list, so the table lock is held for writing around it.
    rw_enter(&softc->state_table_lock, RW_WRITER);
    EXPECT_EQ(ipf_state_del(softc, held, ISL_REMOVE), 1);
    rw_exit(&softc->state_table_lock);
    EXPECT_EQ(held, nullptr) << "the owner slot is cleared";
    EXPECT_EQ(st().iss_orphan, 1u);
    EXPECT_FALSE(check(ip4(17, s, c, udp(2, 1)), &if_out, 0));
    // Deleting it again (a flush walking the list) takes nothing more.
    EXPECT_EQ(ipf_state_flush(softc, 0, 0), 0);
    EXPECT_EQ(token->is_ref, 1);
    // Drops the last reference, and this is where the orphan is freed and taken off the count. The
    // token must not be used after it.
    ipf_state_deref(softc, &token);
    EXPECT_EQ(st().iss_orphan, 0u);
    EXPECT_EQ(st().iss_active, 0u);
    EXPECT_EQ(softs->ipf_state_list, nullptr);
    EXPECT_EQ(fr->fr_ref, 1);
}

TEST_F(State, ADestinationListNodeIsGivenBackWhenItsEntryGoes) {
    ipf_rule* r = rule(FR_PASS | FR_KEEPSTATE);
    // What matters is its address: the calls that would look inside are the recorders above, and
    // they ignore it.
    static int list;  // stands for the list object
    r->fr_tifs[0].fd_type = FRD_DSTLIST;
    r->fr_tifs[0].fd_ptr = &list;
    const uint32_t c = A(10, 0, 0, 1), s = A(10, 0, 0, 2);
    ASSERT_EQ(add(ip4(17, c, s, udp(1, 2)), &if_out, 1, r), 0);
    ASSERT_EQ(add(ip4(17, c, s, udp(3, 4)), &if_out, 1, r), 0);
    // One selection for each entry and not one for the rule, so two flows under the same rule can
    // go to different nodes.
    EXPECT_EQ(selects, 2);
    EXPECT_TRUE(released.empty());
    EXPECT_EQ(ipf_state_flush(softc, 0, 0), 2);
    ASSERT_EQ(released.size(), 2u);
    std::set<uint32_t> words{released[0].fd_word, released[1].fd_word};
    // Compared as a set, because the order in which a flush takes the entries does not matter
    // here; each node must come back once.
    EXPECT_EQ(words, (std::set<uint32_t>{0x51000001u, 0x51000002u}));
    // Cleared before the rule goes, because it points at an int and not at a list object that
    // could be released.
    r->fr_tifs[0].fd_ptr = nullptr;
    (void)ipf_derefrule(softc, &r);
}

// ---- expiry and flushes

TEST_F(State, EntriesExpireOnTheirQueues) {
    const uint32_t c = A(10, 0, 0, 1), s = A(10, 0, 0, 2);
    // The test moves the clock by hand. The steps are counted from this value, at which all three
    // entries are made.
    const u_int t0 = softc->ticks;
    ASSERT_EQ(add(ip4(17, c, s, udp(1, 2)), &if_out, 1, fr), 0);   // UDP: udp_timeout
    ASSERT_EQ(add(ip4(1, c, s, icmp(8, 5)), &if_out, 1, fr), 0);    // ICMP: icmp_timeout
    ASSERT_EQ(add(ip4(47, c, s, Bytes(8, 0)), &if_out, 1, fr), 0);  // other: ip_timeout
    // Each timeout is tried one tick early and then on time: an entry lives until its full timeout
    // has passed. The second step takes two entries at once, which holds as long as the two
    // timeouts are equal, as asserted below.
    const struct {
        u_int ticks;
        uint32_t left;
    } steps[] = {
        {softc->icmp_timeout - 1, 3},
        {softc->icmp_timeout, 1},  // ICMP and other protocols both 120
        {softc->udp_timeout - 1, 1},
        {softc->udp_timeout, 0},
    };
    ASSERT_EQ(softc->icmp_timeout, softc->ip_timeout);
    for (const auto& s2 : steps) {
        softc->ticks = t0 + s2.ticks;
        ipf_state_expire(softc);
        EXPECT_EQ(st().iss_active, s2.left) << s2.ticks;
    }
    EXPECT_EQ(st().iss_expire, 3u);
}

TEST_F(State, FlushKinds) {
    const uint32_t c = A(10, 0, 0, 1), s = A(10, 0, 0, 2);
    uint8_t a6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    uint8_t b6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    // TCP entries placed in the states named, a UDP entry and an IPv6 one.
    auto fill = [&]() {
        const int states[] = {IPF_TCPS_ESTABLISHED, IPF_TCPS_CLOSE_WAIT, IPF_TCPS_TIME_WAIT};
        uint16_t port = 100;
        for (int sidx : states) {
            ASSERT_EQ(add(ip4(6, c, s, tcp(port++, 80, 1, 0, TH_SYN)), &if_out, 1, fr), 0);
            // A new entry goes to the head of the list, so this is the one just added.
            ipf_state_entry* is = softs->ipf_state_list;
            is->is_sti.qe_state[0] = is->is_sti.qe_state[1] = static_cast<u_int>(sidx);
            // Writing the states alone would leave the entry on the queue of a fresh SYN. A flush
            // by state works on the queues, so the entry has to be moved to the one that belongs
            // to its new state.
            ipf_state_setqueue(softc, is, 0);
        }
        ASSERT_EQ(add(ip4(17, c, s, udp(1, 2)), &if_out, 1, fr), 0);
        ASSERT_EQ(add(ip6(17, a6, b6, udp(1, 2)), &if_out, 1, fr), 0);
    };
    // With which at 0 the second number is the IP version: 6 takes the one IPv6 entry, 4 the other
    // four. A which of 1 takes the connections that are closing, here CLOSE_WAIT and TIME_WAIT. A
    // TCP state number takes the entries of that state where such a flush exists.
    const struct {
        int which, proto;
        int removed;
    } rows[] = {
        {0, 0, 5}, {0, 6, 1}, {0, 4, 4}, {1, 0, 2}, {IPF_TCPS_TIME_WAIT, 0, 1}, {IPF_TCPS_ESTABLISHED, 0, 0},
        {3, 0, 0},  {12, 0, 0}, {29, 0, 0},
    };
    for (const auto& r : rows) {
        fill();
        rw_enter(&softc->state_table_lock, RW_WRITER);
        EXPECT_EQ(ipf_state_flush(softc, r.which, r.proto), r.removed) << r.which << "/" << r.proto;
        // Takes what the row left, which checks the count a second time and gives the next row an
        // empty table.
        EXPECT_EQ(ipf_state_flush(softc, 0, 0), 5 - r.removed);
        rw_exit(&softc->state_table_lock);
        EXPECT_EQ(st().iss_active, 0u);
    }
    EXPECT_EQ(st().iss_flush_closing, 1u);
    EXPECT_EQ(st().iss_flush_queue, 1u);  // 4 is no queue flush
}

TEST_F(State, FlushByIdleTimeTakesOnlyTheIdle) {
    const uint32_t c = A(10, 0, 0, 1), s = A(10, 0, 0, 2);
    softc->ticks = 1000;
    ASSERT_EQ(add(ip4(17, c, s, udp(1, 2)), &if_out, 1, fr), 0);
    softc->ticks = 1030;
    ASSERT_EQ(add(ip4(17, c, s, udp(3, 4)), &if_out, 1, fr), 0);
    softc->ticks = 1061;  // the first idle 61 ticks, the second 31
    // The argument is in seconds and the clock makes two ticks a second, so 30 means 60 ticks: 61
    // idle ticks are past it, 31 are not.
    EXPECT_EQ(ipf_state_flush(softc, 30, 0), 1);
    EXPECT_EQ(st().iss_active, 1u);
    EXPECT_TRUE(check(ip4(17, s, c, udp(4, 3)), &if_out, 0));
    EXPECT_EQ(st().iss_flush_idle, 1u);
}

TEST_F(State, TheLowWaterFlushAimsAtTheEntryLimit) {
    // 100 entries against a limit of 100: past the high mark; the flush
    // brings the table to the low mark of that same limit, oldest first.
    set_tuneable("state_max", 100);
    const uint32_t c = A(10, 0, 0, 1), s = A(10, 0, 0, 2);
    for (uint16_t i = 0; i < 100; i++) {
        // One tick apart, so the entries have a definite order of age; entry i is made at tick 200
        // + i.
        softc->ticks = 200 + i;
        ASSERT_EQ(add(ip4(6, c, s, tcp(static_cast<uint16_t>(1000 + i), 80, 1, 0, TH_SYN)), &if_out, 1, fr), 0);
    }
    EXPECT_EQ(add(ip4(6, c, s, tcp(999, 80, 1, 0, TH_SYN)), &if_out, 1, fr), 1);
    EXPECT_EQ(softs->ipf_state_doflush, 1);
    softc->ticks = 400;
    // The refused entry just asked for a flush; the work is done here, on the next expiry run. It
    // removes 10 of the 100 entries and clears the request.
    ipf_state_expire(softc);
    EXPECT_EQ(softs->ipf_state_doflush, 0);
    EXPECT_EQ(st().iss_active, 90u);
    EXPECT_EQ(st().iss_flush_lowwater, 1u);
    // The youngest survived.
    EXPECT_TRUE(check(ip4(6, s, c, tcp(80, 1099, 7, 2, TH_SYN | TH_ACK)), &if_out, 0));
    expect_consistent();
}

// ---- resizing

TEST_F(State, ResizingKeepsEveryLiveEntryFindable) {
    const uint32_t c = A(198, 51, 100, 10), s = A(203, 0, 113, 7);
    std::vector<Bytes> replies;
    // Two flows a round, 80 entries in all, and for each the reply that should find it. UDP flows
    // differ in the port, ICMP ones in the identifier.
    for (uint16_t i = 0; i < 40; i++) {
        ASSERT_EQ(add(ip4(17, c, s, udp(static_cast<uint16_t>(2000 + i), 53)), &if_out, 1, fr), 0);
        replies.push_back(ip4(17, s, c, udp(53, static_cast<uint16_t>(2000 + i))));
        ASSERT_EQ(add(ip4(1, c, s, icmp(8, static_cast<uint16_t>(300 + i))), &if_out, 1, fr), 0);
        replies.push_back(ip4(1, s, c, icmp(0, static_cast<uint16_t>(300 + i))));
    }
    // With one bucket all 80 entries share a chain although the bucket limit is then 2: the limit
    // is twice the number of bits in the size (7 gives 6, 10007 gives 28). Entries already in the
    // table must survive a resize whatever that limit says. The last size is the default one
    // again.
    for (uint32_t size : {7u, 1u, 10007u, 5737u}) {
        set_tuneable("state_size", size);
        EXPECT_EQ(softs->ipf_state_size, size);
        EXPECT_EQ(softs->ipf_state_maxbucket, static_cast<uint32_t>(2 * (32 - __builtin_clz(size))));
        expect_consistent();
        for (const Bytes& r : replies) EXPECT_TRUE(check(r, &if_out, 0)) << "size " << size;
    }
    // New entries land where lookups look.
    ASSERT_EQ(add(ip4(17, c, s, udp(9000, 53)), &if_out, 1, fr), 0);
    EXPECT_TRUE(check(ip4(17, s, c, udp(53, 9000)), &if_out, 0));
}

TEST_F(State, AFailedResizeKeepsTheOldTable) {
    const uint32_t c = A(10, 0, 0, 1), s = A(10, 0, 0, 2);
    ASSERT_EQ(add(ip4(17, c, s, udp(1, 2)), &if_out, 1, fr), 0);
    ipf_tuneable* row = ipf_tune_findbyname(softc, "state_size");
    ASSERT_NE(row, nullptr);
    // A resize makes three allocations, and each budget fails a different one. The first has an
    // error number of its own, the other two share one. The old table must stay in use until all
    // three have succeeded.
    for (int budget : {0, 1, 2}) {
        alloc_budget = budget;
        EXPECT_EQ(row->tu_func(softc, row, 211), ENOMEM) << budget;
        alloc_budget = -1;
        EXPECT_EQ(softc->last_error, budget == 0 ? 100035 : 100036);
        EXPECT_EQ(softs->ipf_state_size, 5737u);
        EXPECT_TRUE(check(ip4(17, s, c, udp(2, 1)), &if_out, 0));
    }
    expect_consistent();
}

// ---- life cycle

TEST_F(State, InitReportsTheStepWhoseAllocationFailed) {
    for (int budget : {0, 1, 2}) {
        // A second state part beside the fixture's, so a failed start does not touch the table the
        // teardown will take down.
        auto* s2 = static_cast<ipf_state_soft*>(ipf_state_soft_create(softc));
        ASSERT_NE(s2, nullptr);
        alloc_budget = budget;
        // The result names the step: with a budget of 1 the first allocation succeeds, the second
        // fails and the result is -2. The fini call that follows has to cope with whatever part
        // was set up.
        EXPECT_EQ(ipf_state_soft_init(softc, s2), -1 - budget);
        alloc_budget = -1;
        EXPECT_EQ(ipf_state_soft_fini(softc, s2), 0);
        ipf_state_soft_destroy(softc, s2);
    }
    EXPECT_EQ(softs->ipf_state_maxbucket, 26u);
}

TEST_F(State, TimeoutTuneablesReachTheirQueues) {
    ipf_tuneable* row = ipf_tune_findbyname(softc, "udp_timeout");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(ipf_state_settimeout(softc, row, 60), 0);
    // The tuneable is in seconds and the queue in ticks, two to the second, so 60 becomes 120.
    EXPECT_EQ(softs->ipf_state_udptq.tq_ttl, 120u);
    // A copy, so the real row keeps its name. The queue is chosen by the tuneable's name, and an
    // unknown one must be reported and not ignored.
    ipf_tuneable fake = *row;
    fake.tu_name = "no_such_timeout";
    EXPECT_EQ(ipf_state_settimeout(softc, &fake, 61), ESRCH);
    EXPECT_EQ(softc->last_error, 100034);
}

// ---- statistics out

TEST_F(State, StatisticsShowNoKernelAddressToAnUnprivilegedCaller) {
    const uint32_t c = A(10, 0, 0, 1), s = A(10, 0, 0, 2);
    ASSERT_EQ(add(ip4(17, c, s, udp(1, 2)), &if_out, 1, fr), 0);
    ipf_state_statistics out;
    // The pattern shows fields the export leaves out: an address field that was merely skipped
    // would read 0xaaaaaaaa and not zero.
    memset(&out, 0xaa, sizeof(out));
    ipf_state_stats_export(softc, nullptr, &out);
    EXPECT_EQ(out.iss_list, 0u);
    EXPECT_EQ(out.iss_table, 0u);
    EXPECT_EQ(out.iss_tcptab, 0u);
    EXPECT_EQ(out.iss_bucketlen, 0u);
    EXPECT_EQ(out.iss_active, 1u);
    EXPECT_EQ(out.iss_state_max, 4013u);
    EXPECT_EQ(out.iss_state_size, 5737u);
    EXPECT_EQ(out.iss_ticks, softc->ticks);
    EXPECT_EQ(out.iss_proto[17], 1u);
}

// ---- the entry on the wire and from a synchronisation record

TEST_F(State, TheWireFormCarriesNoKernelAddress) {
    const Flow f;
    open_tcp(f);
    ipf_state_entry* is = entries().at(0);
    ipf_state_entry_wire w;
    // Filled with a pattern, so the zeros checked below must have been written by the conversion
    // and were not there by chance.
    memset(&w, 0xaa, sizeof(w));
    ipf_state_to_wire(is, &w, nullptr);
    const auto* b = reinterpret_cast<const uint8_t*>(&w);
    for (size_t i = 0; i < 80; i++) EXPECT_EQ(b[i], 0) << "byte " << i;
    // Single pointer words further inside the record, checked by fixed offset. This also holds the
    // layout in place: a field inserted before them would move other data to these offsets.
    for (size_t off : {176u, 180u, 184u, 188u, 404u, 440u, 476u}) {
        uint32_t word;
        memcpy(&word, b + off, 4);
        EXPECT_EQ(word, 0u) << "offset " << off;
    }
    EXPECT_EQ(w.is_ref, is->is_ref);
    EXPECT_EQ(memcmp(w.is_src, &f.cli, 4), 0);
    EXPECT_EQ(w.is_p, 6);
    EXPECT_EQ(w.is_pkts[1], is->is_pkts[1]);
    EXPECT_EQ(memcmp(w.is_ps, &is->is_ps, 56), 0);
    EXPECT_STREQ(w.is_ifname[2], "out0");
    // Back in: links, references and pointers are the kernel's own again.
    ipf_state_entry back;
    memset(&back, 0x55, sizeof(back));
    ipf_state_from_wire(&w, &back);
    EXPECT_EQ(back.is_next, nullptr);
    EXPECT_EQ(back.is_rule, nullptr);
    EXPECT_EQ(back.is_sti.qe_queue, nullptr);
    // The count goes out with the record but is not taken back in: references count holders inside
    // this kernel, and the new copy has none yet.
    EXPECT_EQ(back.is_ref, 0);
    EXPECT_EQ(back.is_ifp[2], nullptr);
    EXPECT_STREQ(back.is_ifname[2], "out0");
    EXPECT_EQ(memcmp(&back.is_ps, &is->is_ps, 56), 0);
}

TEST_F(State, ARecordFromAPeerIsClearedAndResolvedByName) {
    const uint32_t c = A(10, 0, 0, 1), s = A(10, 0, 0, 2);
    ASSERT_EQ(add(ip4(17, c, s, udp(1, 2)), &if_out, 1, fr), 0);
    uint8_t rec[624];
    ASSERT_EQ(ipf_state_sync_export(entries().at(0), rec), 0);
    ipf_state_flush(softc, 0, 0);
    // What a hostile peer may put in: pointers, references, unterminated
    // names, destination name offsets beyond the rule's names.
    ipf_state_entry_wire w;
    // Starts from a record the exporter really made, so that the fields not spoiled below are good
    // and a failure points to one of those that are.
    memcpy(&w, rec, sizeof(w));
    w.is_next = w.is_rule = w.is_sync = w.is_me = 0xdeadbeef;
    w.is_ifp[0] = 0xdeadbeef;
    w.is_sti.qe_queue = w.is_sti.qe_next = 0xdeadbeef;
    w.is_ref = 99;
    w.is_dif.fd_ptr = 0xdeadbeef;
    w.is_dif.fd_name = 100000;
    w.is_tifs[0].fd_ptr = 0xdeadbeef;
    w.is_tifs[0].fd_type = FRD_DSTLIST;
    // Beyond the known TCP states. The state is used to pick a queue, so a number out of range has
    // to come back as IPF_TCPS_CLOSED.
    w.is_sti.qe_state[0] = 1000;
    memset(w.is_group, 'g', sizeof(w.is_group));
    memset(w.is_ifname[3], 'x', sizeof(w.is_ifname[3]));
    // The new entry takes over this reference and this count. When the flush at the end removes
    // the entry it gives both back, which leaves the rule with the fixture's reference and a count
    // of 0.
    fr->fr_ref++;
    fr->fr_statecnt++;  // what the synchronisation writer takes for the entry
    ipf_state_entry* is = ipf_state_sync_make(softc, reinterpret_cast<const uint8_t*>(&w), fr);
    ASSERT_NE(is, nullptr);
    EXPECT_EQ(is->is_ref, 1);
    EXPECT_EQ(is->is_next, nullptr);
    EXPECT_EQ(is->is_sync, nullptr);
    EXPECT_EQ(is->is_me, nullptr);
    // The pointer from the record is dropped; interfaces are found again by name when the entry is
    // inserted, and the lookup on if_out below shows that this worked.
    EXPECT_EQ(is->is_ifp[0], nullptr);
    EXPECT_EQ(is->is_sti.qe_queue, nullptr);
    EXPECT_EQ(is->is_sti.qe_state[0], static_cast<u_int>(IPF_TCPS_CLOSED));
    EXPECT_EQ(is->is_dif.fd_ptr, nullptr);
    EXPECT_EQ(is->is_dif.fd_name, -1);
    EXPECT_EQ(is->is_tifs[0].fd_ptr, nullptr);
    EXPECT_EQ(is->is_group[FR_GROUPLEN - 1], '\0');
    EXPECT_EQ(is->is_ifname[3][LIFNAMSIZ - 1], '\0');
    EXPECT_EQ(is->is_rule, fr);
    rw_enter(&softc->state_table_lock, RW_WRITER);
    // The insertion must not count the entry on the rule a second time, as the caller has already
    // done so.
    ASSERT_EQ(ipf_state_insert(softc, is, 0), 0);
    rw_exit(&softc->state_table_lock);
    EXPECT_EQ(fr->fr_statecnt, 1) << "the writer's count is the entry's";
    EXPECT_TRUE(check(ip4(17, s, c, udp(2, 1)), &if_out, 0));
    ipf_state_flush(softc, 0, 0);
    EXPECT_EQ(fr->fr_statecnt, 0);
    EXPECT_EQ(fr->fr_ref, 1);
}

}  // namespace
