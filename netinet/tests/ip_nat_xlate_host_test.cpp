// NAT translation of packets in both directions: map and rdr sessions,
// the rdr port shift and split targets, the MSS clamp, wildcard sessions
// and ICMP errors, with every checksum of every result recomputed from
// scratch (and, for ICMP errors, the quoted checksums recomputed again by
// scapy over the packets written out).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_kernel.h"
#include "netinet/ip.h"
#include "netinet/ip_nat_cksum.h"
#include "netinet/ip_nat_rec.h"
#include "netinet/tcp.h"
#include "netinet/tests/inet_host_setup.h"
#include "netinet/tests/ip_nat_xlate_world.h"
#include "sys/mbuf.h"

using namespace natx_test;

namespace {

// Gives every test a fresh World. The world comes up after the base fixture and goes down before
// it, so its whole life lies within the base's.
class NatX : public inet_test::MbufCount {
protected:
    World w;
    // Shortcuts into the world, valid only between SetUp and TearDown.
    ipf_main_soft* softc = nullptr;
    ipf_nat_soft* softn = nullptr;

    void SetUp() override {
        MbufCount::SetUp();
        world_up(&w);
        softc = w.softc;
        softn = w.softn;
    }
    void TearDown() override {
        world_down(&w);
        MbufCount::TearDown();
    }
    ipf_nat_rule* new_rule(uint32_t kind) { return world_rule(kind); }
    ipf_nat_rule* map_rule(const char* src, const char* mask, const char* nsrc, uint16_t sport, uint32_t flags = 0) {
        return world_map_rule(src, mask, nsrc, sport, flags);
    }
    ipf_nat_rule* rdr_rule(const char* dst, uint16_t lo, uint16_t hi, const char* ndst, uint16_t nlo, uint16_t nhi,
                           uint32_t flags = IPN_TCP) {
        return world_rdr_rule(dst, lo, hi, ndst, nlo, nhi, flags);
    }

    // What one call gave back. pkt has as many bytes as the input had, and fin is a copy taken
    // after the call: its pi_m and pi_mp point at an mbuf already freed and a local already gone,
    // so only its plain fields may be read.
    struct Result {
        int rv;
        uint32_t pass;
        Bytes pkt;
        ipf_pktinfo fin;
    };
    // Runs one packet through checkout (out) or checkin; `len` bytes of
    // it lie in the buffer, `tail` bytes of canary after them.
    Result run(const Bytes& pkt, int out, size_t wire_len = 0, uint32_t csum_flags = 0) {
        // With wire_len given, the mbuf claims fewer bytes than were copied in. The rest then lies
        // just past the packet's end, and since pkt.size() bytes are copied back, a write there
        // shows up as a difference.
        const size_t len = wire_len ? wire_len : pkt.size();
        struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
        EXPECT_NE(m, nullptr);
        EXPECT_LE(pkt.size(), static_cast<size_t>(MHLEN));
        // The fill comes before the copy, so whatever the packet does not cover holds a known
        // pattern instead of leftovers.
        memset(m->m_data, 0xa5, MHLEN);
        memcpy(m->m_data, pkt.data(), pkt.size());
        m->m_len = static_cast<int>(len);
        m->m_pkthdr.pktlen = static_cast<int>(len);
        m->m_pkthdr.csum_flags = csum_flags;
        Result r{};
        ipf_pktinfo& fin = r.fin;
        fin.pi_main_soft = softc;
        fin.pi_out = out;
        fin.pi_m = m;
        // Translation may put a new mbuf at the head; it reports that through this pointer to the
        // local `m`.
        fin.pi_mp = &m;
        fin.pi_flx = PI_COALESCE;
        // The low four bits of the first byte count 32-bit words: 0x45 gives 20 bytes, 0x46 gives
        // 24.
        describe(&fin, reinterpret_cast<uint8_t*>(m->m_data), (m->m_data[0] & 0xf) * 4);
        // An IP length field can claim more than the buffer holds; the packet is then described by
        // what is really there.
        if (fin.pi_plen > len) fin.pi_plen = static_cast<uint32_t>(len);
        r.pass = 0;
        r.rv = out ? ipf_nat_checkout(&fin, &r.pass) : ipf_nat_checkin(&fin, &r.pass);
        // Head and data pointer are read again because encapsulation can change them. When a
        // header has been taken off, the last bytes copied lie beyond the packet's new end, so
        // such a test compares only the front part.
        m = fin.pi_m;
        r.pkt.assign(reinterpret_cast<uint8_t*>(m->m_data), reinterpret_cast<uint8_t*>(m->m_data) + pkt.size());
        m_freem(m);
        return r;
    }
    // Index 0 counts inbound packets and 1 outbound ones, as in ipf_nat_side.
    ipf_nat_side_stats& side(int i) { return softn->ipf_nat_stat.ns_side[i]; }
};

// Takes the address as it lies in the packet, in network order, and prints its bytes in memory
// order, so no swap is needed on any host.
std::string dotted(uint32_t a) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&a);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

// ---- checksum primitives

TEST(NatCksum, AdjustmentsMatchRecomputedSumsAndHonourStates) {
    // A UDP datagram whose source address and port change: the adjusted
    // checksum equals the recomputed one, in both senses.
    Bytes p = udp_packet("10.0.0.1", "192.0.2.9", 1000, 53);
    Bytes q = p;
    memcpy(&q[12], "\xcb\x00\x71\x05", 4);  // 203.0.113.5
    q[20] = 0x13;
    q[21] = 0x88;  // port 5000
    fix_checksums(q);
    // The delta covers only the 16-bit words that change. The old ones add up to 0x0de9 and the
    // new ones to 0x14f8d, which folds to 0x4f8e, so the delta is 0x41a5. The order of the words
    // within each sum makes no difference.
    const uint32_t d = ipf_nat_cksum_delta(0x0a00 + 0x0001 + 1000, 0xcb00 + 0x7105 + 5000);
    uint16_t f;
    memcpy(&f, &p[26], 2);
    ipf_fix_outcksum(IPF_CKSTATE_SOFT, &f, d, 0);
    EXPECT_EQ(get16(q, 26), ntohs(f));
    // The same delta applied in the inbound sense undoes the outbound step, so the field returns
    // to the checksum of the untouched datagram.
    ipf_fix_incksum(IPF_CKSTATE_SOFT, &f, d, 0);
    EXPECT_EQ(get16(p, 26), ntohs(f));

    memcpy(&f, &p[26], 2);
    // Here the field's old value is replaced, not adjusted: 0x1abcd folds to 0xabcd + 1 = 0xabce.
    // The delta is passed non-zero because a zero one returns early, as the last case shows.
    ipf_fix_outcksum(IPF_CKSTATE_PARTIAL, &f, d, 0x1abcd);
    EXPECT_EQ(ntohs(f), 0xabce) << "partial: the folded pseudo-header sum";
    ipf_fix_outcksum(IPF_CKSTATE_HARDWARE, &f, d, 0x1abcd);
    EXPECT_EQ(f, 0) << "hardware: left to the interface";
    // The step before left 0 in the field, which is also what the hardware state writes. A
    // non-zero value is needed to tell "left alone" from "written as 0".
    f = 0x1234;
    ipf_fix_outcksum(IPF_CKSTATE_HARDWARE, &f, 0, 0);
    EXPECT_EQ(f, 0x1234) << "nothing is done for a zero delta";
}

TEST(NatCksum, MssOptionWalkStaysInsideTheHeader) {
    struct Case {
        const char* what;
        Bytes opts;
        uint32_t clamp;
        int mss_at;  // offset of the MSS value in the options, -1 none
        uint16_t want;
    };
    // Option lists are multiples of four long, as the header length field requires. In the window
    // case the MSS value starts at offset 5, an odd one, so it straddles two checksum words. An
    // option of length 0 would never move the walk on, and one of length 12 leads out of an 8-byte
    // list. In the last row the MSS option begins inside the header but its value would lie in the
    // filler.
    const std::vector<Case> cases = {
        {"plain 1460 lowered", {2, 4, 0x05, 0xb4}, 1400, 2, 1400},
        {"1300 kept", {2, 4, 0x05, 0x14}, 1400, 2, 1300},
        {"after pads", {1, 1, 1, 1, 2, 4, 0x05, 0xb4, 0, 0, 0, 0}, 1400, 6, 1400},
        {"after a window option", {3, 3, 7, 2, 4, 0x05, 0xb4, 0}, 1400, 5, 1400},
        {"end of options first", {0, 0, 0, 0, 2, 4, 0x05, 0xb4}, 1400, 6, 1460},
        {"zero length ends the walk", {8, 0, 2, 4, 0x05, 0xb4, 0, 0}, 1400, 4, 1460},
        {"length past the header", {8, 12, 2, 4, 0x05, 0xb4, 0, 0}, 1400, 4, 1460},
        {"MSS cut by the header end", {1, 1, 2, 4}, 1400, -1, 0},
    };
    for (const auto& c : cases) {
        Bytes th(20 + c.opts.size() + 4, 0xee);  // bytes past the header would read as MSS 0xeeee
        // The header length goes in the upper four bits, in 32-bit words: 4 bytes of options make
        // 24 bytes, 6 words, 0x60.
        th[12] = static_cast<uint8_t>(((20 + c.opts.size()) / 4) << 4);
        memcpy(&th[20], c.opts.data(), c.opts.size());
        const uint32_t d = ipf_nat_detail::mss_clamp(th.data(), 20 + c.opts.size(), c.clamp);
        if (c.mss_at >= 0) {
            EXPECT_EQ(get16(th, 20 + c.mss_at + 0u), c.want) << c.what;
            // The returned delta has to agree with what was done: non-zero exactly when the value
            // was lowered, since the caller has nothing else to correct the TCP checksum with.
            EXPECT_EQ(d != 0, c.want != get16(Bytes(c.opts.begin(), c.opts.end()), c.mss_at)) << c.what;
        } else {
            EXPECT_EQ(d, 0u) << c.what;
        }
        EXPECT_EQ(th[20 + c.opts.size()], 0xee) << c.what << ": wrote past the header";
    }
}

// ---- map sessions both ways

TEST_F(NatX, MapSessionTranslatesEveryProtocolBothWays) {
    map_rule("10.0.0.0", "255.255.255.0", "203.0.113.5", 5000);
    struct Row {
        const char* what;
        Bytes out;      // leaving from inside
        Bytes reply;    // the answer arriving from outside
        // Counted from the start of the IP header: 20 is the first transport field, and 24 is the
        // identifier, 4 bytes into the ICMP header.
        size_t port_off;  // where the translated source port / id sits (0: none)
    };
    const std::vector<Row> rows = {
        {"TCP", tcp_packet("10.0.0.1", "192.0.2.9", 1000, 80, TH_SYN), tcp_packet("192.0.2.9", "203.0.113.5", 80, 5000, TH_SYN | TH_ACK), 20},
        {"UDP", udp_packet("10.0.0.2", "192.0.2.9", 1001, 53), udp_packet("192.0.2.9", "203.0.113.5", 53, 5000), 20},
        {"UDP, no checksum", udp_packet("10.0.0.3", "192.0.2.9", 1002, 53, 8, true),
         udp_packet("192.0.2.9", "203.0.113.5", 53, 5000, 8, true), 20},
        {"ICMP echo", icmp_echo("10.0.0.4", "192.0.2.9", 8, 0x1234, 1), icmp_echo("192.0.2.9", "203.0.113.5", 0, 5000, 1), 24},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Result o = run(row.out, 1);
        ASSERT_EQ(o.rv, 1);
        // Offset 12 is the source address and 16 the destination. Going out only the source may
        // change, and coming back only the destination.
        EXPECT_EQ(dotted(get32(o.pkt, 12)), "203.0.113.5");
        EXPECT_EQ(get32(o.pkt, 16), get32(row.out, 16));
        EXPECT_EQ(get16(o.pkt, row.port_off), 5000);
        EXPECT_EQ(check_sums(o.pkt), "");
        // In IPv4 a UDP checksum of zero says that the sender made none. Adding a delta to it
        // would turn it into a wrong checksum that the receiver checks.
        if (row.out[9] == IPPROTO_UDP && get16(row.out, 26) == 0) {
            EXPECT_EQ(get16(o.pkt, 26), 0) << "zero stays zero";
        }
        EXPECT_TRUE(o.fin.pi_flx & PI_NATED);

        Result i = run(row.reply, 0);
        ASSERT_EQ(i.rv, 1);
        EXPECT_EQ(get32(i.pkt, 16), get32(row.out, 12)) << "destination back to the inside host";
        EXPECT_EQ(get32(i.pkt, 12), get32(row.reply, 12));
        // In a reply the translated port is the destination port, at 22. An echo reply carries its
        // identifier where the request did, at 24.
        const size_t back_off = row.out[9] == IPPROTO_ICMP ? 24 : 22;
        EXPECT_EQ(get16(i.pkt, back_off), get16(row.out, row.port_off));
        EXPECT_EQ(check_sums(i.pkt), "");
    }
    EXPECT_EQ(w.adds, 4);
    EXPECT_EQ(side(1).ns_translated, 4u);
    EXPECT_EQ(side(0).ns_translated, 4u);
    // A second packet of a flow finds its session: no new one.
    Result again = run(rows[0].out, 1);
    EXPECT_EQ(again.rv, 1);
    EXPECT_EQ(w.adds, 4);
    // Four packets out, four replies in and the repeated first packet make nine; the two
    // translation counts above were read before the repeat.
    EXPECT_EQ(w.updates, 9);
}

TEST_F(NatX, NoTranslationLockAndFailures) {
    ipf_nat_rule* no = map_rule("10.0.0.7", "255.255.255.255", "0.0.0.0", 0, IPN_NO);
    map_rule("10.0.0.0", "255.255.255.0", "203.0.113.5", 5000);
    const Bytes p7 = tcp_packet("10.0.0.7", "192.0.2.9", 1000, 80, TH_SYN);
    Result r = run(p7, 1);
    EXPECT_EQ(r.rv, 0);
    EXPECT_EQ(r.pkt, p7);
    EXPECT_EQ(no->in_hits, 1u) << "the longer mask is tried first and ends the search";
    EXPECT_EQ(w.adds, 0);

    // A failed creation blocks the packet with the NAT reason.
    w.fail_add = true;
    const Bytes p8 = tcp_packet("10.0.0.8", "192.0.2.9", 1000, 80, TH_SYN);
    r = run(p8, 1);
    EXPECT_EQ(r.rv, -1);
    // run() sets pass to 0 before the call, so the block verdict can only come from the
    // translation code.
    EXPECT_EQ(r.pass, FR_BLOCK);
    EXPECT_EQ(r.fin.pi_reason, FRB_NATV4);
    EXPECT_TRUE(r.fin.pi_flx & PI_BADNAT);
    EXPECT_EQ(r.pkt, p8);
    w.fail_add = false;

    // With the lock flag set nothing is translated, sessions or not.
    ASSERT_EQ(run(p8, 1).rv, 1);
    // The packet sent just before left a session behind, so a result of 0 now shows that the lock
    // stops the session lookup too, not only the search for rules.
    softn->ipf_nat_lock = 1;
    r = run(p8, 1);
    EXPECT_EQ(r.rv, 0);
    EXPECT_EQ(r.pkt, p8);
}

// A packet whose filter rule carries a NAT tag is translated only by map
// rules with that tag; without a tag any rule will do.
TEST_F(NatX, NatTagOfTheFilterRuleSelectsTheMapRule) {
    // Both rules cover the same network and differ only in tag and new address, so the translated
    // source tells which one was taken.
    ipf_nat_rule* b = map_rule("10.0.0.0", "255.255.255.0", "203.0.113.6", 6000);
    memcpy(b->in_tag.ipt_tag, "b", 2);
    ipf_nat_rule* a = map_rule("10.0.0.0", "255.255.255.0", "203.0.113.5", 5000);
    memcpy(a->in_tag.ipt_tag, "a", 2);
    auto* fr = static_cast<ipf_rule*>(calloc(1, sizeof(ipf_rule)));
    // Through checkout with the packet's filter rule carrying `tag`;
    // the translated source.
    auto translate = [&](const char* src, const char* tag) {
        // The filter rule is shared by both calls and tags are compared over their full width, so
        // the old tag is wiped first. An empty `tag` then leaves all zeros, which counts as
        // untagged.
        memset(fr->fr_nattag, 0, sizeof(fr->fr_nattag));
        memcpy(fr->fr_nattag, tag, strlen(tag));
        const Bytes p = tcp_packet(src, "192.0.2.9", 1000, 80, TH_SYN);
        struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
        memcpy(m->m_data, p.data(), p.size());
        m->m_len = m->m_pkthdr.pktlen = static_cast<int>(p.size());
        m->m_pkthdr.csum_flags = 0;
        ipf_pktinfo fin{};
        fin.pi_main_soft = softc;
        fin.pi_out = 1;
        fin.pi_m = m;
        fin.pi_mp = &m;
        describe(&fin, reinterpret_cast<uint8_t*>(m->m_data), 20);
        // The filter rule is the reason run() is not used here: it has no way to attach one to the
        // packet.
        fin.pi_fr = fr;
        uint32_t pass = 0;
        EXPECT_EQ(ipf_nat_checkout(&fin, &pass), 1);
        const std::string got = dotted(get32(Bytes(m->m_data, m->m_data + p.size()), 12));
        m_freem(m);
        return got;
    };
    // The two calls use different clients, so the second cannot be answered by the session the
    // first one made.
    EXPECT_EQ(translate("10.0.0.1", "a"), "203.0.113.5") << "the rule tagged a";
    EXPECT_EQ(translate("10.0.0.2", ""), "203.0.113.6") << "untagged: the first rule of the bucket";
    free(fr);
}

// A filter rule that sends the packet out of another interface makes the
// map rules of that interface apply, for the call only.
TEST_F(NatX, FilterRuleOutputInterfaceSelectsTheMapRule) {
    // Only the addresses of these two are used, to tell one interface from the other.
    static struct ifnet if_a, if_b;
    map_rule("10.0.0.0", "255.255.255.0", "203.0.113.6", 6000)->in_ifps[1] = &if_a;
    map_rule("10.0.0.0", "255.255.255.0", "203.0.113.7", 7000)->in_ifps[1] = &if_b;
    auto* fr = static_cast<ipf_rule*>(calloc(1, sizeof(ipf_rule)));
    fr->fr_tifs[0].fd_ptr = &if_b;

    const Bytes p = tcp_packet("10.0.0.1", "192.0.2.9", 1000, 80, TH_SYN);
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    memcpy(m->m_data, p.data(), p.size());
    m->m_len = m->m_pkthdr.pktlen = static_cast<int>(p.size());
    m->m_pkthdr.csum_flags = 0;
    ipf_pktinfo fin{};
    fin.pi_main_soft = softc;
    fin.pi_out = 1;
    fin.pi_m = m;
    fin.pi_mp = &m;
    fin.pi_ifp = &if_a;
    describe(&fin, reinterpret_cast<uint8_t*>(m->m_data), 20);
    fin.pi_fr = fr;
    uint32_t pass = 0;
    EXPECT_EQ(ipf_nat_checkout(&fin, &pass), 1);
    EXPECT_EQ(dotted(get32(Bytes(m->m_data, m->m_data + p.size()), 12)), "203.0.113.7");
    EXPECT_EQ(fin.pi_ifp, &if_a) << "the packet's interface is given back";
    m_freem(m);
    free(fr);
}

// ---- rdr

TEST_F(NatX, RdrPortRangeShiftsOntoTheTargetPort) {
    // The target port is the start of a shifted range: port p goes to 80 + (p - 8000), so 8005
    // arrives at 85 and 8010 at 90.
    rdr_rule("198.51.100.10", 8000, 8010, "10.0.0.2", 80, 80);
    struct Row {
        uint16_t port;
        int rv;
        uint16_t want;
    };
    // One port inside the range, both ends, and the nearest port outside each end, which has to
    // pass untouched with result 0.
    for (const Row& row : std::vector<Row>{{8005, 1, 85}, {8000, 1, 80}, {8010, 1, 90}, {7999, 0, 7999}, {8011, 0, 8011}}) {
        SCOPED_TRACE(row.port);
        const Bytes in = tcp_packet("192.0.2.9", "198.51.100.10", 40000, row.port, TH_SYN);
        Result r = run(in, 0);
        ASSERT_EQ(r.rv, row.rv);
        EXPECT_EQ(get16(r.pkt, 22), row.want);
        if (row.rv != 1) continue;
        EXPECT_EQ(dotted(get32(r.pkt, 16)), "10.0.0.2");
        EXPECT_EQ(check_sums(r.pkt), "");
        // The server's answer leaves as the address and port the client used.
        const Bytes reply = tcp_packet("10.0.0.2", "192.0.2.9", row.want, 40000, TH_SYN | TH_ACK);
        // No map rule exists in this test, so only the session made by the inbound packet can
        // translate the answer.
        Result o = run(reply, 1);
        ASSERT_EQ(o.rv, 1);
        EXPECT_EQ(dotted(get32(o.pkt, 12)), "198.51.100.10");
        EXPECT_EQ(get16(o.pkt, 20), row.port);
        EXPECT_EQ(check_sums(o.pkt), "");
    }
}

TEST_F(NatX, SplitRdrAlternatesBetweenItsTargets) {
    ipf_nat_rule* np = rdr_rule("198.51.100.10", 80, 80, "10.0.0.2", 80, 80, IPN_TCP | IPN_SPLIT);
    np->in_ndst.na_atype = FRI_SPLIT;
    np->in_ndst.na_mask.i6[0] = addr("10.0.0.3");  // the second address
    // The next target is kept in host order, unlike the addresses around it, hence the swap. It
    // starts at the first of the two.
    np->in_ndst.na_nextaddr.i6[0] = ntohl(addr("10.0.0.2"));
    std::vector<std::string> got;
    // Every new client port is a new flow and so a new choice of target; a repeated port would
    // just find its session again.
    for (uint16_t sp = 40000; sp < 40004; sp++) {
        Result r = run(tcp_packet("192.0.2.9", "198.51.100.10", sp, 80, TH_SYN), 0);
        ASSERT_EQ(r.rv, 1);
        EXPECT_EQ(check_sums(r.pkt), "");
        got.push_back(dotted(get32(r.pkt, 16)));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.2", "10.0.0.3", "10.0.0.2", "10.0.0.3"}));
}

TEST_F(NatX, StickySplitRdrKeepsAClientOnItsTarget) {
    ipf_nat_rule* np = rdr_rule("198.51.100.10", 80, 80, "10.0.0.2", 80, 80, IPN_TCP | IPN_SPLIT | IPN_STICKY);
    np->in_ndst.na_atype = FRI_SPLIT;
    np->in_ndst.na_mask.i6[0] = addr("10.0.0.3");
    np->in_ndst.na_nextaddr.i6[0] = ntohl(addr("10.0.0.2"));
    struct Row {
        const char* client;
        uint16_t port;
        const char* want;
    };
    // Plain alternation would send the second row to 10.0.0.3. The last row returns to the first
    // client after the other one has been given its target, so a rule that only remembered its
    // latest choice would fail here.
    for (const Row& row : std::vector<Row>{{"192.0.2.9", 40000, "10.0.0.2"},
                                           {"192.0.2.9", 40001, "10.0.0.2"},
                                           {"192.0.2.10", 40000, "10.0.0.3"},
                                           {"192.0.2.10", 40002, "10.0.0.3"},
                                           {"192.0.2.9", 40002, "10.0.0.2"}}) {
        SCOPED_TRACE(std::string(row.client) + ":" + std::to_string(row.port));
        Result r = run(tcp_packet(row.client, "198.51.100.10", row.port, 80, TH_SYN), 0);
        ASSERT_EQ(r.rv, 1);
        EXPECT_EQ(dotted(get32(r.pkt, 16)), row.want);
        EXPECT_EQ(check_sums(r.pkt), "");
    }
    EXPECT_EQ(w.hostmaps.size(), 2u) << "one host map entry a client";
}

TEST_F(NatX, RdrRefusesAFlowWhoseReplyWouldCollide) {
    rdr_rule("198.51.100.10", 80, 80, "10.0.0.2", 80, 80);
    ASSERT_EQ(run(tcp_packet("192.0.2.9", "198.51.100.10", 40000, 80, TH_SYN), 0).rv, 1);
    // Same client port to the same server port through another public address.
    rdr_rule("198.51.100.11", 80, 80, "10.0.0.2", 80, 80);
    const Bytes in = tcp_packet("192.0.2.9", "198.51.100.11", 40000, 80, TH_SYN);
    Result r = run(in, 0);
    EXPECT_EQ(r.rv, -1);
    EXPECT_EQ(side(0).ns_xlate_exists, 1u);
    EXPECT_EQ(r.pkt, in) << "a refused packet is left as it came";
}

// An outgoing segment whose checksum the interface completes carries the
// pseudo-header sum; after translation it carries the new one.
TEST_F(NatX, DeferredChecksumGetsTheNewPseudoHeaderSum) {
    map_rule("10.0.0.0", "255.255.255.0", "203.0.113.5", 5000);
    // Adds up the two addresses, the protocol and the transport length, which is everything after
    // the 20-byte IP header. The result is folded but not complemented, which is the form the
    // field has while the rest of the sum is still to be made.
    auto pseudo_sum = [](const Bytes& b) {
        uint32_t s = 0;
        for (size_t i = 12; i < 20; i += 2) s += get16(b, i);
        s += b[9] + static_cast<uint32_t>(b.size() - 20);
        while (s >> 16) s = (s & 0xffff) + (s >> 16);
        return static_cast<uint16_t>(s);
    };
    for (const Bytes& orig : {tcp_packet("10.0.0.1", "192.0.2.9", 1000, 80, TH_ACK, {}, 24),
                              udp_packet("10.0.0.1", "192.0.2.9", 1000, 53, 24)}) {
        SCOPED_TRACE(orig[9] == IPPROTO_TCP ? "TCP" : "UDP");
        Bytes p = orig;
        // The checksum lies 16 bytes into a TCP header and 6 into a UDP header, after 20 bytes of
        // IP.
        const size_t at = p[9] == IPPROTO_TCP ? 36 : 26;
        p[at] = static_cast<uint8_t>(pseudo_sum(p) >> 8);
        p[at + 1] = static_cast<uint8_t>(pseudo_sum(p));
        Result r = run(p, 1, 0, p[9] == IPPROTO_TCP ? M_CSUM_TCPv4 : M_CSUM_UDPv4);
        ASSERT_EQ(r.rv, 1);
        // The expected value is computed from the translated packet, so it contains the new source
        // address; the port is no part of the pseudo-header and must not show in the field.
        EXPECT_EQ(get16(r.pkt, at), pseudo_sum(r.pkt));
        // The same flow without the flag gets a complete checksum.
        Result full = run(orig, 1);
        EXPECT_EQ(check_sums(full.pkt), "");
    }
}

// A clamped SYN whose checksum is left to the interface keeps the
// pseudo-header sum in its field, even when the addresses do not change.
TEST_F(NatX, DeferredChecksumIsNotAdjustedForTheClamp) {
    // The rule maps the address to itself and port 0 keeps the port, so the clamp is the only
    // change. That leaves the checksum field exposed to the clamp's delta alone.
    map_rule("10.0.0.1", "255.255.255.255", "10.0.0.1", 0)->in_mssclamp = 1400;
    Bytes p = tcp_packet("10.0.0.1", "192.0.2.9", 1000, 80, TH_SYN, {2, 4, 0x05, 0xb4});
    uint32_t s = 0;
    for (size_t i = 12; i < 20; i += 2) s += get16(p, i);
    s += IPPROTO_TCP + static_cast<uint32_t>(p.size() - 20);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    p[36] = static_cast<uint8_t>(s >> 8);
    p[37] = static_cast<uint8_t>(s);
    Result r = run(p, 1, 0, M_CSUM_TCPv4);
    ASSERT_EQ(r.rv, 1);
    // The MSS value is at 20 bytes of IP, 20 of TCP and 2 of option head, which makes 42.
    EXPECT_EQ(get16(r.pkt, 42), 1400);
    // Clamping changes neither an address nor the length, so the sum worked out before the call is
    // still the right one. The interface adds the clamped option bytes itself.
    EXPECT_EQ(get16(r.pkt, 36), s);
}

// A divert session puts the rule's IPv4+UDP header in front of what it
// sends and takes it off what comes back.
TEST_F(NatX, DivertEncapsulatesOutAndDecapsulatesIn) {
    ipf_nat_rule* np = new_rule(NAT_DIVERTUDP);
    struct mbuf* h = m_gethdr(MBUF_NOWAIT, MT_DATA);
    ASSERT_NE(h, nullptr);
    // No payload, so this is just the 20-byte IP header and the 8-byte UDP header. Lengths,
    // identification and IP checksum must be made anew for each packet sent.
    Bytes hdr = udp_packet("198.51.100.1", "198.51.100.2", 6000, 7000, 0);
    hdr[26] = hdr[27] = 0;  // the prebuilt header carries no UDP checksum
    memcpy(h->m_data, hdr.data(), 28);
    h->m_len = h->m_pkthdr.pktlen = 28;
    np->in_divmp = h;

    // The `o` fields describe the flow inside and the `n` fields the outer header, which are of
    // different protocols here. world_finalise comes last because it needs the finished session.
    auto* nat = static_cast<ipf_nat_session*>(calloc(1, sizeof(ipf_nat_session)));
    nat->nat_flags = IPN_TCP;
    nat->nat_dir = NAT_DIVERTOUT;
    nat->nat_redir = NAT_DIVERTUDP;
    nat->nat_ptr = np;
    nat->nat_pr[0] = IPPROTO_UDP;  // the side the encapsulation comes back on
    nat->nat_pr[1] = IPPROTO_TCP;
    nat->nat_v[0] = nat->nat_v[1] = 4;
    nat->nat_osrc.i6[0] = addr("10.0.0.1");
    nat->nat_odst.i6[0] = addr("192.0.2.9");
    nat->nat_osport = htons(1000);
    nat->nat_odport = htons(80);
    nat->nat_nsrc.i6[0] = addr("198.51.100.1");
    nat->nat_ndst.i6[0] = addr("198.51.100.2");
    nat->nat_nsport = htons(6000);
    nat->nat_ndport = htons(7000);
    world_finalise(nat);

    const Bytes inner = tcp_packet("10.0.0.1", "192.0.2.9", 1000, 80, TH_ACK, {}, 20);
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    memcpy(m->m_data, inner.data(), inner.size());
    m->m_len = m->m_pkthdr.pktlen = static_cast<int>(inner.size());
    m->m_pkthdr.csum_flags = 0;
    ipf_pktinfo fin{};
    fin.pi_main_soft = softc;
    fin.pi_out = 1;
    fin.pi_m = m;
    fin.pi_mp = &m;
    describe(&fin, reinterpret_cast<uint8_t*>(m->m_data), 20);
    uint32_t pass = 0;
    ASSERT_EQ(ipf_nat_checkout(&fin, &pass), 1);
    ASSERT_EQ(m, fin.pi_m) << "the caller's pointer follows the new head";
    ASSERT_EQ(m->m_pkthdr.pktlen, static_cast<int>(inner.size() + 28));
    Bytes out(inner.size() + 28);
    // The new header may sit in an mbuf of its own in front of the packet, so the bytes are
    // gathered with m_copydata rather than read through m_data.
    m_copydata(m, 0, static_cast<int>(out.size()), out.data());
    m_freem(m);
    // The IP length covers the whole packet. The UDP length leaves out the 20 bytes of outer IP
    // header, so it is the inner size plus 8.
    EXPECT_EQ(get16(out, 2), out.size());
    EXPECT_EQ(get16(out, 24), inner.size() + 8) << "UDP length";
    EXPECT_EQ(get16(out, 4), 0x4242) << "a fresh identification";
    EXPECT_TRUE(ip_header_ok(out));
    EXPECT_EQ(Bytes(out.begin() + 28, out.end()), inner) << "the packet inside is untouched";

    // The same encapsulation coming back is taken off.
    Bytes reply = out;
    // The reply is the outgoing header with addresses and ports exchanged. The copies read from
    // `out`, because `reply` is being overwritten as they go.
    memcpy(&reply[12], &out[16], 4);
    memcpy(&reply[16], &out[12], 4);
    memcpy(&reply[20], &out[22], 2);
    memcpy(&reply[22], &out[20], 2);
    Bytes back_inner = tcp_packet("192.0.2.9", "10.0.0.1", 80, 1000, TH_ACK, {}, 20);
    // Written over the old inner packet in place, so it must be no longer than that one; it is
    // built with the same options and payload size.
    std::copy(back_inner.begin(), back_inner.end(), reply.begin() + 28);
    reply[10] = reply[11] = 0;
    // The checksum field was zeroed just before, since it lies inside the 20 bytes being summed.
    const uint16_t s = static_cast<uint16_t>(~[&] {
        uint32_t t = 0;
        for (size_t i = 0; i < 20; i += 2) t += get16(reply, i);
        while (t >> 16) t = (t & 0xffff) + (t >> 16);
        return t;
    }());
    reply[10] = static_cast<uint8_t>(s >> 8);
    reply[11] = static_cast<uint8_t>(s);
    Result r = run(reply, 0);
    ASSERT_EQ(r.rv, 1);
    // run() returns as many bytes as went in, 28 more than the decapsulated packet has, so only
    // the front is compared.
    EXPECT_EQ(Bytes(r.pkt.begin(), r.pkt.begin() + static_cast<long>(back_inner.size())), back_inner);
    EXPECT_EQ(r.fin.pi_plen, back_inner.size());
    EXPECT_EQ(r.fin.pi_p, IPPROTO_TCP) << "described as the packet inside";
    // The prebuilt header is still the rule's after both packets, so the test that allocated it
    // also releases it.
    m_freem(np->in_divmp);
}

// ---- MSS clamp

TEST_F(NatX, SynMssIsClampedWithAValidChecksum) {
    map_rule("10.0.0.0", "255.255.255.0", "203.0.113.5", 5000)->in_mssclamp = 1400;
    struct Row {
        uint16_t mss;
        uint8_t flags;
        uint16_t want;
    };
    // Every row gets a port of its own, so each is a new flow with a new session rather than a
    // repeat of the one before.
    uint16_t sport = 1000;
    // One value above the clamp, one below it, and one above it in a segment without SYN, where
    // the option must be left alone.
    for (const Row& row : std::vector<Row>{{1460, TH_SYN, 1400}, {1300, TH_SYN, 1300}, {1460, TH_ACK, 1460}}) {
        SCOPED_TRACE(row.mss);
        // The MSS option, two pads and a two-byte option of kind 4, eight bytes in all, so the
        // header length stays a whole number of words.
        const Bytes opts = {2, 4, static_cast<uint8_t>(row.mss >> 8), static_cast<uint8_t>(row.mss), 1, 1, 4, 2};
        Result r = run(tcp_packet("10.0.0.1", "192.0.2.9", sport++, 80, row.flags, opts), 1);
        ASSERT_EQ(r.rv, 1);
        EXPECT_EQ(get16(r.pkt, 42), row.want);
        EXPECT_EQ(check_sums(r.pkt), "");
    }
}

// ---- wildcard sessions

TEST_F(NatX, WildcardSessionTakesTheFirstPortAndMoves) {
    // A proxy-made session for a data connection whose source port is not
    // known yet: 10.0.0.1:? -> 192.0.2.9:20 as 203.0.113.5:?.
    auto* nat = static_cast<ipf_nat_session*>(calloc(1, sizeof(ipf_nat_session)));
    // SI_W_SPORT marks the source port as open, and calloc leaves both source ports at 0 until a
    // packet supplies one.
    nat->nat_flags = IPN_TCP | SI_W_SPORT;
    nat->nat_dir = NAT_OUTBOUND;
    nat->nat_redir = NAT_MAP;
    nat->nat_pr[0] = nat->nat_pr[1] = IPPROTO_TCP;
    nat->nat_v[0] = nat->nat_v[1] = 4;
    nat->nat_osrc.i6[0] = addr("10.0.0.1");
    nat->nat_nsrc.i6[0] = addr("203.0.113.5");
    nat->nat_odst.i6[0] = nat->nat_ndst.i6[0] = addr("192.0.2.9");
    nat->nat_odport = nat->nat_ndport = htons(20);
    world_finalise(nat);
    softn->ipf_nat_list = new_rule(NAT_MAP);  // rules exist
    ASSERT_EQ(softn->ipf_nat_stat.ns_wilds, 1u);
    // Kept for comparison: taking a port changes the addresses and ports that are hashed, so the
    // session has to move to another bucket.
    const uint32_t hv0 = nat->nat_hv[0];

    Result r = run(tcp_packet("10.0.0.1", "192.0.2.9", 3333, 20, TH_SYN), 1);
    ASSERT_EQ(r.rv, 1);
    EXPECT_EQ(w.adds, 0) << "found, not created";
    EXPECT_EQ(ntohs(nat->nat_osport), 3333);
    // The session had no new port chosen in advance, so the client's own port is used on the
    // outside as well.
    EXPECT_EQ(ntohs(nat->nat_nsport), 3333);
    EXPECT_EQ(nat->nat_flags & SI_WILDP, 0u);
    EXPECT_EQ(softn->ipf_nat_stat.ns_wilds, 0u);
    EXPECT_NE(nat->nat_hv[0], hv0);
    // A session left in its old bucket would be missed by exact lookups, which go to the bucket of
    // the new hash.
    EXPECT_EQ(softn->ipf_nat_table[0][nat->nat_hv[0] % kWorldTableSize], nat) << "refiled in its new bucket";
    EXPECT_EQ(check_sums(r.pkt), "");

    // Now an exact session: the reply finds it without the wildcard search,
    // and another source port no longer matches it.
    Result back = run(tcp_packet("192.0.2.9", "203.0.113.5", 20, 3333, TH_SYN | TH_ACK), 0);
    EXPECT_EQ(back.rv, 1);
    EXPECT_EQ(dotted(get32(back.pkt, 16)), "10.0.0.1");
    // Result 0 means neither a session nor a usable rule was found. Had the session stayed open to
    // any port, 3334 would have been translated too.
    EXPECT_EQ(run(tcp_packet("10.0.0.1", "192.0.2.9", 3334, 20, TH_SYN), 1).rv, 0);
    EXPECT_GE(side(1).ns_lookup_nowild, 1u);
}

// ---- ICMP errors

struct ErrorCase {
    const char* what;
    Bytes quoted;  // the packet as it left, translated
    size_t quote;  // bytes of it quoted
    Bytes original;  // what the inside host sent
};

// Adds the map rule that the ICMP tests share and collects the translated errors in `written`, so
// that a test can end by handing all of them to the outside checker.
class NatXIcmp : public NatX {
protected:
    std::vector<Bytes> written;
    void SetUp() override {
        // The rule is placed in the world, so the world has to be up first.
        NatX::SetUp();
        map_rule("10.0.0.0", "255.255.255.0", "203.0.113.5", 5000);
    }
    // Checks quoted IP and transport checksums and the ICMP checksum of
    // every packet written, with scapy.
    void scapy_check() {
        // The test's name is part of the file name, so tests do not overwrite each other's
        // packets.
        const std::string path = std::string(::testing::TempDir()) + "natx_icmp_" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".hex";
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        for (const auto& p : written) {
            for (uint8_t b : p) fprintf(f, "%02x", b);
            fprintf(f, "\n");
        }
        // Closed before the checker starts, since buffered lines would otherwise be missing from
        // what it reads.
        fclose(f);
        const std::string cmd = std::string(NATX_PYTHON) + " " + NATX_CHECKER + " " + path;
        // The whole command is printed on failure; the file is left in place, so it can be run
        // again by hand.
        EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    }
};

TEST_F(NatXIcmp, ErrorsQuoteTheInsideFlowWithCorrectChecksums) {
    // Each flow has its own inside host, so an error delivered to the wrong session shows in the
    // destination address.
    const std::vector<std::pair<const char*, Bytes>> flows = {
        {"UDP", udp_packet("10.0.0.1", "192.0.2.9", 1000, 53, 12)},
        {"UDP without checksum", udp_packet("10.0.0.2", "192.0.2.9", 1001, 53, 12, true)},
        {"TCP", tcp_packet("10.0.0.3", "192.0.2.9", 1002, 80, TH_SYN)},
        {"ICMP echo", icmp_echo("10.0.0.4", "192.0.2.9", 8, 0x4321, 7)},
    };
    struct Quote {
        size_t bytes;  // of the transport header quoted
    };
    for (const auto& [what, orig] : flows) {
        SCOPED_TRACE(what);
        Result o = run(orig, 1);
        ASSERT_EQ(o.rv, 1);
        // Eight bytes are the least an ICMP error quotes of the transport header. A UDP checksum,
        // at offset 6, is among them; a TCP checksum, at 16, is not, so there the port must be
        // changed without a checksum to correct. The second length quotes the whole packet.
        for (size_t tail : {size_t(8), orig.size() - 20}) {
            SCOPED_TRACE(tail);
            // The error quotes o.pkt, the packet as it looked after translation, because that is
            // what the remote host received.
            const Bytes err = icmp_error("192.0.2.9", "203.0.113.5", 3, 3, o.pkt, 20 + tail);
            Result r = run(err, 0);
            ASSERT_EQ(r.rv, 1);
            EXPECT_EQ(dotted(get32(r.pkt, 16)), dotted(get32(orig, 12))) << "to the inside host";
            // The quoted packet starts at 28, after 20 bytes of outer IP and 8 of ICMP. Its ports
            // therefore start at 48 and an ICMP identifier is at 52.
            EXPECT_EQ(get32(r.pkt, 28 + 12), get32(orig, 12)) << "quoted source";
            EXPECT_EQ(get32(r.pkt, 28 + 16), get32(orig, 16)) << "quoted destination";
            if (orig[9] != IPPROTO_ICMP) {
                EXPECT_EQ(get16(r.pkt, 48), get16(orig, 20)) << "quoted source port";
            } else {
                EXPECT_EQ(get16(r.pkt, 52), get16(orig, 24)) << "quoted identifier";
            }
            EXPECT_EQ(check_sums(r.pkt), "") << "outer";
            Bytes quoted(r.pkt.begin() + 28, r.pkt.end());
            // The quoted IP header has a checksum of its own, which must follow the address
            // changed inside it.
            EXPECT_TRUE(ip_header_ok(quoted)) << "quoted IP header";
            if (get16(o.pkt, 26) == 0 && orig[9] == IPPROTO_UDP) {
                EXPECT_EQ(get16(r.pkt, 28 + 26), 0);
            }
            written.push_back(r.pkt);
        }
    }
    scapy_check();
}

TEST_F(NatXIcmp, OutgoingErrorAboutAReplyIsTranslatedToo) {
    Result o = run(udp_packet("10.0.0.1", "192.0.2.9", 1000, 53), 1);
    ASSERT_EQ(o.rv, 1);
    Result back = run(udp_packet("192.0.2.9", "203.0.113.5", 53, 5000), 0);
    ASSERT_EQ(back.rv, 1);
    // The inside host refuses the reply it got (192.0.2.9:53 -> 10.0.0.1:1000).
    const Bytes err = icmp_error("10.0.0.1", "192.0.2.9", 3, 3, back.pkt, back.pkt.size());
    Result r = run(err, 1);
    ASSERT_EQ(r.rv, 1);
    // The error's own source is hidden like that of any outgoing packet. The quoted packet was
    // travelling inwards, so there it is the destination that gets the public address and port
    // 5000 back.
    EXPECT_EQ(dotted(get32(r.pkt, 12)), "203.0.113.5");
    EXPECT_EQ(dotted(get32(r.pkt, 28 + 16)), "203.0.113.5") << "quoted destination as the remote knows it";
    EXPECT_EQ(get16(r.pkt, 28 + 22), 5000);
    EXPECT_EQ(check_sums(r.pkt), "");
    written.push_back(r.pkt);
    scapy_check();
}

TEST_F(NatXIcmp, ErrorsAboutRedirectedFlowsBothWays) {
    rdr_rule("203.0.113.5", 8000, 8010, "10.0.0.2", 80, 80);
    Result in = run(udp_packet("192.0.2.9", "203.0.113.5", 40000, 8005), 0);
    // rdr_rule defaults to IPN_TCP, and this packet matches no session either, so it passes
    // unchanged.
    ASSERT_EQ(in.rv, 0) << "a TCP rule: UDP is not redirected";
    Result syn = run(tcp_packet("192.0.2.9", "203.0.113.5", 40000, 8005, TH_SYN), 0);
    ASSERT_EQ(syn.rv, 1);
    // The server refuses what it got (192.0.2.9:40000 -> 10.0.0.2:85): the
    // client must see its own packet to 203.0.113.5:8005 quoted.
    Result out = run(icmp_error("10.0.0.2", "192.0.2.9", 3, 3, syn.pkt, syn.pkt.size()), 1);
    ASSERT_EQ(out.rv, 1);
    EXPECT_EQ(dotted(get32(out.pkt, 12)), "203.0.113.5");
    EXPECT_EQ(dotted(get32(out.pkt, 28 + 16)), "203.0.113.5");
    // The server saw port 85, which is 80 plus the shift of 5; the quote has to undo that and show
    // 8005 again.
    EXPECT_EQ(get16(out.pkt, 28 + 22), 8005);
    EXPECT_EQ(check_sums(out.pkt), "");
    written.push_back(out.pkt);
    // The server's answer leaves as 203.0.113.5:8005; an error about it
    // from the client reaches the server quoting its own address and port.
    Result ack = run(tcp_packet("10.0.0.2", "192.0.2.9", 85, 40000, TH_SYN | TH_ACK), 1);
    ASSERT_EQ(ack.rv, 1);
    // 28 bytes are the quoted IP header and the first 8 of TCP, so the ports are there and the TCP
    // checksum is not.
    Result err = run(icmp_error("192.0.2.9", "203.0.113.5", 3, 1, ack.pkt, 28), 0);
    ASSERT_EQ(err.rv, 1);
    EXPECT_EQ(dotted(get32(err.pkt, 16)), "10.0.0.2");
    EXPECT_EQ(dotted(get32(err.pkt, 28 + 12)), "10.0.0.2");
    EXPECT_EQ(get16(err.pkt, 28 + 20), 85);
    EXPECT_EQ(check_sums(err.pkt), "");
    written.push_back(err.pkt);
    scapy_check();
}

TEST_F(NatXIcmp, MalformedErrorsAreLeftAloneAndNeverReadPast) {
    Result o = run(tcp_packet("10.0.0.3", "192.0.2.9", 1002, 80, TH_SYN), 1);
    ASSERT_EQ(o.rv, 1);
    const Bytes full = icmp_error("192.0.2.9", "203.0.113.5", 3, 3, o.pkt, o.pkt.size());

    // Only 4 bytes of TCP in the buffer, the rest of a matching quote
    // beyond it: not translated, nothing beyond touched.
    Bytes cut = full;
    cut[2] = 0;
    // 52 bytes: outer IP, ICMP and quoted IP headers, then four of TCP. Both ports are present,
    // yet the quote is shorter than the eight bytes needed.
    cut[3] = 28 + 20 + 4;
    fix_checksums(cut);
    // The whole of `cut` is still copied in, so code that ignored the length would find a matching
    // flow past the end and translate it.
    Result r = run(cut, 0, 28 + 20 + 4);
    EXPECT_NE(r.rv, 1);
    EXPECT_EQ(r.pkt, cut);
    EXPECT_EQ(side(0).ns_icmp_short, 1u);

    // A quoted header claiming 60 bytes in a packet that has 20 of it.
    Bytes bighl = full;
    // 0x4f claims 15 words of header, 60 bytes, while a packet of 56 bytes has only 28 left after
    // the ICMP header.
    bighl[28] = 0x4f;
    Result r2 = run(bighl, 0, 28 + 20 + 8);
    EXPECT_NE(r2.rv, 1);
    EXPECT_EQ(r2.pkt, bighl);

    // Options in the outer header: not basic.
    Bytes opt(full.begin(), full.begin() + 20);
    opt[0] = 0x46;
    // Three pads and an end marker fill the one extra word that 0x46 announces.
    opt.insert(opt.end(), {1, 1, 1, 0});
    opt.insert(opt.end(), full.begin() + 20, full.end());
    // Only the low byte needs setting, as the packet stays well under 256 bytes.
    opt[3] = static_cast<uint8_t>(opt.size());
    fix_checksums(opt);
    Result r3 = run(opt, 0);
    EXPECT_NE(r3.rv, 1);
    EXPECT_EQ(r3.pkt, opt);
    EXPECT_EQ(side(0).ns_icmp_basic, 1u);

    // A quote whose source is not the error's destination.
    Bytes other = full;
    memcpy(&other[28 + 12], "\xcb\x00\x71\x06", 4);
    fix_checksums(other);
    Result r4 = run(other, 0);
    EXPECT_NE(r4.rv, 1);
    EXPECT_EQ(side(0).ns_icmp_address, 1u);
}

// ---- the real-address lookup

TEST_F(NatX, LookupRedirClearsFindForwardOnlyWhenTheReverseExists) {
    map_rule("10.0.0.0", "255.255.255.0", "203.0.113.5", 5000);
    ASSERT_EQ(run(tcp_packet("10.0.0.1", "192.0.2.9", 1000, 80, TH_SYN), 1).rv, 1);
    // Builds a lookup for a TCP flow as the inside host sees it. Addresses and ports are stored in
    // network order, and IPN_FINDFORWARD is set so the test can see whether the lookup clears it.
    auto request = [](const char* in, uint16_t inport, const char* out, uint16_t outport) {
        ipf_nat_lookup_record nl{};
        const uint32_t a = addr(in), b = addr(out);
        memcpy(nl.nl_inip, &a, 4);
        memcpy(nl.nl_outip, &b, 4);
        nl.nl_inport = htons(inport);
        nl.nl_outport = htons(outport);
        nl.nl_v = 4;
        nl.nl_flags = static_cast<int32_t>(IPN_TCP | IPN_FINDFORWARD);
        return nl;
    };
    // Held for reading across both lookups: the first returns a pointer into the session table.
    rw_enter(&softc->nat_table_lock, RW_READER);
    ipf_nat_lookup_record nl = request("10.0.0.1", 1000, "192.0.2.9", 80);
    EXPECT_NE(ipf_nat_lookupredir(softc, &nl), nullptr);
    EXPECT_EQ(nl.nl_flags & static_cast<int32_t>(IPN_FINDFORWARD), 0);
    EXPECT_EQ(ntohs(nl.nl_realport), 80);
    uint32_t real;
    memcpy(&real, nl.nl_realip, 4);
    EXPECT_EQ(dotted(real), "192.0.2.9");

    // The same flow with a source port that has no session: the lookup fails and must leave the
    // flag as it was.
    ipf_nat_lookup_record none = request("10.0.0.1", 1001, "192.0.2.9", 80);
    EXPECT_EQ(ipf_nat_lookupredir(softc, &none), nullptr);
    EXPECT_NE(none.nl_flags & static_cast<int32_t>(IPN_FINDFORWARD), 0);
    rw_exit(&softc->nat_table_lock);
}

// ---- random damage

// Packets of every kind, cut short at every length (with their length
// field following the cut, as IPv4 input guarantees) and with random bytes
// changed, in exactly sized buffers: whatever the bytes say, nothing is
// read or written outside the packet (the sanitizer sees every buffer's
// end) and every packet that is translated leaves with right checksums
// when it came with them.
TEST_F(NatX, DamagedPacketsAreNeverReadPast) {
    map_rule("10.0.0.0", "255.255.255.0", "203.0.113.5", 5000)->in_mssclamp = 1400;
    rdr_rule("203.0.113.5", 8000, 8010, "10.0.0.2", 80, 80);
    std::vector<Bytes> seeds = {
        tcp_packet("10.0.0.1", "192.0.2.9", 1000, 80, TH_SYN, {2, 4, 5, 0xb4, 1, 3, 3, 7}),
        udp_packet("10.0.0.2", "192.0.2.9", 1001, 53),
        icmp_echo("10.0.0.3", "192.0.2.9", 8, 77, 1),
        tcp_packet("192.0.2.9", "203.0.113.5", 40000, 8005, TH_SYN),
    };
    // Sessions for the seeds, and errors quoting them as they left.
    std::vector<Bytes> errors;
    // The fourth seed arrives from outside, so only the first three are sent out here.
    for (size_t i = 0; i < 3; i++) {
        Result o = run(seeds[i], 1);
        ASSERT_EQ(o.rv, 1);
        errors.push_back(icmp_error("192.0.2.9", "203.0.113.5", 3, 3, o.pkt, o.pkt.size()));
        // A second kind of error with the shortest quote, so the damage also falls on packets that
        // are minimal to begin with.
        errors.push_back(icmp_error("192.0.2.9", "203.0.113.5", 11, 0, o.pkt, 28));
    }
    seeds.insert(seeds.end(), errors.begin(), errors.end());

    unsigned seed = 20270104;
    // Base 0 lets the variable be given in decimal or in hex.
    if (const char* e = getenv("NATX_SEED")) seed = static_cast<unsigned>(strtoul(e, nullptr, 0));
    printf("seed %u (NATX_SEED replays it)\n", seed);
    // A linear congruential generator that relies on unsigned wrap-around. Its low bits repeat
    // after short periods, so bits 16 to 30 are used.
    auto rnd = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    int translated = 0, checked = 0;
    for (int round = 0; round < 20000; round++) {
        Bytes p = seeds[static_cast<size_t>(round) % seeds.size()];
        // Gives every length from 20, a bare IP header, up to and including the full packet: the
        // remainder runs from 0 to size - 20.
        const size_t len = 20 + rnd() % (p.size() - 19);
        p.resize(len);
        const int flips = static_cast<int>(rnd() % 4);
        for (int f = 0; f < flips; f++) {
            const size_t at = 1 + rnd() % (len - 1);  // any byte but the version and header length
            // The length bytes are written again below, so damage there would be lost. The value
            // is never 0, so a single flip always changes its byte.
            if (at != 2 && at != 3) p[at] ^= static_cast<uint8_t>(1 + rnd() % 255);
        }
        p[0] = 0x45;
        p[2] = static_cast<uint8_t>(len >> 8);
        p[3] = static_cast<uint8_t>(len);
        // Cut packets count as right too when no byte was flipped: their checksums are made anew
        // for the shorter length.
        const bool sums_right = flips == 0;
        if (sums_right) fix_checksums(p);

        // The packet gets a heap buffer of exactly its length, because the mbuf's own storage has
        // room to spare and would hide a read past the end.
        auto* buf = static_cast<uint8_t*>(malloc(len));
        memcpy(buf, p.data(), len);
        struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
        ASSERT_NE(m, nullptr);
        char* const own = m->m_data;
        m->m_data = reinterpret_cast<char*>(buf);
        m->m_len = static_cast<int>(len);
        m->m_pkthdr.pktlen = static_cast<int>(len);
        ipf_pktinfo fin{};
        fin.pi_main_soft = softc;
        fin.pi_out = static_cast<int>(rnd() & 1);
        fin.pi_m = m;
        fin.pi_mp = &m;
        fin.pi_flx = PI_COALESCE;
        describe(&fin, buf, 20);
        uint32_t pass = 0;
        const int rv = fin.pi_out ? ipf_nat_checkout(&fin, &pass) : ipf_nat_checkin(&fin, &pass);
        // No divert rule is set up here, so the head must be the same mbuf; the cleanup below
        // relies on that.
        ASSERT_EQ(fin.pi_m, m) << "round " << round;
        if (rv == 1) translated++;
        // Only whole, undamaged TCP and UDP packets are checked, as a packet cut inside its
        // transport header may have no checksum field to correct.
        if (rv == 1 && sums_right && p[9] != IPPROTO_ICMP && len == seeds[static_cast<size_t>(round) % seeds.size()].size()) {
            checked++;
            EXPECT_EQ(check_sums(Bytes(buf, buf + len)), "") << "round " << round;
        }
        // The mbuf must have its own storage back before it is freed, or it would be released
        // while pointing at the malloc'd buffer, which is freed separately.
        m->m_data = own;
        m_freem(m);
        free(buf);
    }
    EXPECT_GT(translated, 400) << "damaged packets of known flows still find them";
    // Without this the loop could pass without a single checksum having been compared.
    EXPECT_GT(checked, 0);
}

// ---- uncreate

TEST_F(NatX, UncreateRemovesTheSessionJustMade) {
    rdr_rule("198.51.100.10", 80, 80, "10.0.0.2", 8080, 8080);
    Result r = run(tcp_packet("192.0.2.9", "198.51.100.10", 40000, 80, TH_SYN), 0);
    ASSERT_EQ(r.rv, 1);
    // The most recently recorded session, which is the one the packet above created.
    ipf_nat_session* made = w.owned.back();
    // The state table refused the translated packet.
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    memcpy(m->m_data, r.pkt.data(), r.pkt.size());
    m->m_len = static_cast<int>(r.pkt.size());
    ipf_pktinfo fin{};
    fin.pi_main_soft = softc;
    fin.pi_m = m;
    describe(&fin, reinterpret_cast<uint8_t*>(m->m_data), 20);
    ipf_nat_uncreate(&fin);
    m_freem(m);
    ASSERT_EQ(w.deleted.size(), 1u);
    // Comparing the pointer works because the delete double records the session without freeing
    // it.
    EXPECT_EQ(w.deleted[0].nat, made);
    EXPECT_EQ(w.deleted[0].reason, NL_DESTROY);
    EXPECT_EQ(side(0).ns_uncreate[0], 1u);
}

}  // namespace
