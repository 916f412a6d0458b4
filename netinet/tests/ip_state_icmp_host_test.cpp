// ICMP and ICMPv6 errors against state entries: errors described by the
// filter's own parser from bytes, entries of the flows they quote hashed
// into the test context's table, and what each entry lets through.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netinet/in.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_state.h"
#include "netinet/ip_state_tcp.h"
#include "netinet/tests/inet_host_setup.h"
#include "netinet/tests/ip_state_tcp_world.h"
#include "sys/endian.h"
#include "sys/mbuf.h"
#include "sys/rwlock.h"

using namespace sttcp_test;

namespace {

uint32_t v4(const char* s) {
    // The text must be a full dotted quad. The four bytes are copied in the order written, so the
    // result is already in network order and can be copied straight into headers and state
    // entries.
    unsigned a, b, c, d;
    sscanf(s, "%u.%u.%u.%u", &a, &b, &c, &d);
    const uint8_t x[4] = {uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)};
    uint32_t r;
    memcpy(&r, x, 4);
    return r;
}

uint16_t csum(const uint8_t* p, size_t n, uint32_t s = 0) {
    // Bytes at even offsets are the high half of a big-endian word, so an odd last byte counts as
    // if a zero followed it. `s` lets a caller start from a sum of its own, as ip6() does with the
    // pseudo-header.
    for (size_t i = 0; i < n; i++) s += (i & 1) ? p[i] : static_cast<uint32_t>(p[i]) << 8;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    // Complemented after folding: a sum of 0x1fffe becomes 0xffff and is returned as 0.
    return static_cast<uint16_t>(~s);
}

Bytes ip4(uint32_t src, uint32_t dst, uint8_t proto, const Bytes& body, const Bytes& opts = {}) {
    // The header length is stored in 4-byte words, so `opts` has to be a multiple of 4 bytes: four
    // option bytes give a length of 24 and a first byte of 0x46.
    const size_t hl = 20 + opts.size();
    Bytes b(hl + body.size());
    b[0] = static_cast<uint8_t>(0x40 | (hl / 4));
    be16enc(&b[2], static_cast<uint16_t>(b.size()));
    b[8] = 64;
    b[9] = proto;
    memcpy(&b[12], &src, 4);
    memcpy(&b[16], &dst, 4);
    if (!opts.empty()) memcpy(&b[20], opts.data(), opts.size());
    // Summed over the header alone, after the other fields and options are in place and while
    // bytes 10 and 11 are still zero.
    be16enc(&b[10], csum(b.data(), hl));
    memcpy(&b[hl], body.data(), body.size());
    return b;
}

Bytes udp4(uint32_t src, uint32_t dst, uint16_t sp, uint16_t dp, size_t payload) {
    Bytes u(8 + payload, 0x5a);
    be16enc(&u[0], sp);
    be16enc(&u[2], dp);
    be16enc(&u[4], static_cast<uint16_t>(u.size()));
    // A zero checksum means "not computed" for UDP over IPv4, so the datagram is valid without
    // one.
    be16enc(&u[6], 0);
    return ip4(src, dst, IPPROTO_UDP, u);
}

Bytes icmp_body(uint8_t type, uint8_t code, uint32_t word, const Bytes& data) {
    Bytes m(8 + data.size());
    m[0] = type;
    m[1] = code;
    // `word` fills bytes 4 to 7, which in an echo are identifier and sequence: 0x12340007 is
    // identifier 0x1234, sequence 7. Errors pass 0.
    be32enc(&m[4], word);
    if (!data.empty()) memcpy(&m[8], data.data(), data.size());
    be16enc(&m[2], csum(m.data(), m.size()));
    return m;
}

// An error of type/code from src to dst quoting the first `quote` bytes
// of `inner`.
Bytes icmp_error4(uint32_t src, uint32_t dst, uint8_t type, uint8_t code, const Bytes& inner, size_t quote,
                  const Bytes& opts = {}) {
    // A quote longer than `inner` is clamped to it. A shorter one cuts the bytes but leaves the
    // quoted header as it was, so its length field still gives the full size of the datagram.
    Bytes q(inner.begin(), inner.begin() + static_cast<long>(std::min(quote, inner.size())));
    return ip4(src, dst, IPPROTO_ICMP, icmp_body(type, code, 0, q), opts);
}

// The same error carried behind a 12-byte AH header: the packet is longer
// than the error it ends with.
Bytes behind_ah(uint32_t src, uint32_t dst, const Bytes& inner, size_t quote) {
    Bytes q(inner.begin(), inner.begin() + static_cast<long>(std::min(quote, inner.size())));
    Bytes ah(12, 0);
    ah[0] = IPPROTO_ICMP;
    // AH gives its length in 4-byte words less two, so 1 stands for (1 + 2) * 4 = 12 bytes, the
    // size of `ah` before the error is appended.
    ah[1] = 1;
    const Bytes icmp = icmp_body(3, 3, 0, q);
    ah.insert(ah.end(), icmp.begin(), icmp.end());
    return ip4(src, dst, IPPROTO_AH, ah);
}

struct in6a {
    uint8_t b[16];
};
// Builds an address under 2001:db8::/32 with `net` in the third group and `tail` right-aligned in
// the last bytes: v6({0, 9}, 1) is 2001:db8:1::9.
in6a v6(std::initializer_list<uint8_t> tail, uint8_t net = 0) {
    in6a a{};
    a.b[0] = 0x20;
    a.b[1] = 0x01;
    a.b[2] = 0x0d;
    a.b[3] = 0xb8;
    a.b[5] = net;
    size_t i = 16 - tail.size();
    for (uint8_t x : tail) a.b[i++] = x;
    return a;
}

// `body` is taken by value because an ICMPv6 checksum is written into it here; the caller's copy
// keeps its own bytes. An ICMPv6 body needs at least its first 4 bytes.
Bytes ip6(const in6a& src, const in6a& dst, uint8_t nxt, Bytes body) {
    Bytes b(40 + body.size());
    b[0] = 0x60;
    be16enc(&b[4], static_cast<uint16_t>(body.size()));
    b[6] = nxt;
    b[7] = 64;
    memcpy(&b[8], src.b, 16);
    memcpy(&b[24], dst.b, 16);
    if (nxt == IPPROTO_ICMPV6) {
        uint32_t s = 0;
        // ICMPv6 checksums cover a pseudo-header: both addresses (bytes 8 to 39 of the header),
        // the payload length and the next-header number. The checksum field must be zero before
        // the body is added.
        for (int i = 8; i < 40; i += 2) s += static_cast<uint32_t>(b[i]) << 8 | b[i + 1];
        s += static_cast<uint32_t>(body.size()) + IPPROTO_ICMPV6;
        body[2] = body[3] = 0;
        be16enc(&body[2], csum(body.data(), body.size(), s));
    }
    memcpy(&b[40], body.data(), body.size());
    return b;
}

Bytes tcp_hdr(uint16_t sp, uint16_t dp, uint32_t seq, uint8_t flags) {
    Bytes t(20);
    be16enc(&t[0], sp);
    be16enc(&t[2], dp);
    be32enc(&t[4], seq);
    // The high nibble is the header length in 4-byte words: 5 means 20 bytes, no options. The
    // checksum is left at zero.
    t[12] = 5 << 4;
    t[13] = flags;
    be16enc(&t[14], 8192);
    return t;
}

uint16_t ne16(uint16_t host) { return htons(host); }

// Each check is a pair of steps: describe() builds a packet and fills `fin`, then match() looks up
// whatever `fin` holds. The fixture owns the current packet and each entry made through entry().
class state_icmp : public StateWorld {
protected:
    struct mbuf* m = nullptr;
    ipf_pktinfo fin{};

    void TearDown() override {
        // The packet and the entries are released before the base class takes down its own state.
        if (m != nullptr) m_freem(m);
        for (ipf_state_entry* is : made) free_entry(is);
        StateWorld::TearDown();
    }
    std::vector<ipf_state_entry*> made;

    // Describes `pkt` arriving (out = 0) or leaving as the check would.
    ipf_pktinfo& describe(const Bytes& pkt, int out = 0) {
        // A test may describe many packets in turn. The previous one is freed here, so pointers
        // taken from an earlier `fin` do not outlive this call.
        if (m != nullptr) m_freem(m);
        m = inet_test::chain(pkt);
        fin = {};
        fin.pi_main_soft = &softc;
        fin.pi_m = m;
        fin.pi_mp = &m;
        fin.pi_out = out;
        // An IPv6 header is always 40 bytes; an IPv4 one is read from its low nibble, so 0x46
        // gives 24.
        const int hlen = (pkt[0] >> 4) == 6 ? 40 : (pkt[0] & 0xf) * 4;
        EXPECT_EQ(ipf_makefrip(hlen, mtod(m, struct ip*), &fin), 0);
        return fin;
    }
    // Looks the error up; a hit must hold the state lock, which is let go.
    ipf_state_entry* match(int v = 4) {
        ipf_state_entry* is = v == 4 ? ipf_checkicmpmatchingstate(&fin) : ipf_checkicmp6matchingstate(&fin);
        if (is != nullptr) {
            EXPECT_TRUE(rw_read_held(&softc.state_table_lock));
            rw_exit(&softc.state_table_lock);
        }
        // Checked on a miss as well: a lookup that finds nothing must have let go of the lock
        // itself.
        EXPECT_FALSE(rw_lock_held(&softc.state_table_lock));
        return is;
    }

    // The entry starts zeroed, with no rule attached, and is not yet in the table: the caller
    // fills in ports or identifier and then calls hash_in(). Addresses are copied as raw
    // network-order bytes, 4 or 16 by version.
    ipf_state_entry* entry(int v, uint8_t p, const void* src, const void* dst) {
        auto* is = new ipf_state_entry{};
        ipf_mutex_init(&is->is_lock);
        is->is_v = static_cast<uint8_t>(v);
        is->is_p = p;
        is->is_family = v == 4 ? AF_INET : AF_INET6;
        memcpy(&is->is_src, src, v == 4 ? 4 : 16);
        memcpy(&is->is_dst, dst, v == 4 ? 4 : 16);
        is->is_pass = FR_PASS | FR_KEEPSTATE;
        is->is_ref = 1;
        made.push_back(is);
        return is;
    }
    // A UDP or TCP flow of side 0 (src:sp) to side 1, its first packet
    // counted outbound, hashed as the table hashes it.
    ipf_state_entry* flow4(uint8_t p, uint32_t src, uint32_t dst, uint16_t sp, uint16_t dp) {
        ipf_state_entry* is = entry(4, p, &src, &dst);
        is->is_ps.is_ts.ts_sport = ne16(sp);
        is->is_ps.is_ts.ts_dport = ne16(dp);
        is->is_pkts[1] = 1;  // 2 x reply + out
        // A plain sum, with addresses and ports in network order, does not depend on which end is
        // the source. A quoted reply therefore hashes to the same value as the flow's own
        // datagrams.
        hash_in(is, p + src + dst + ne16(sp) + ne16(dp));
        return is;
    }
};

// The flow has sent one packet out. Errors coming back are reply and inbound, so they count in
// slot 2 * 1 + 0 = 2. Against one packet, errors pass with 0 and 1 already counted and fail with
// 2; once two packets are counted, the same 2 passes.
TEST_F(state_icmp, ThirdErrorPerDatagramIsTooMany) {
    const uint32_t in = v4("10.0.0.1"), out = v4("192.0.2.9");
    ipf_state_entry* is = flow4(IPPROTO_UDP, in, out, 1000, 53);
    const Bytes dgram = udp4(in, out, 1000, 53, 12);
    const Bytes err = icmp_error4(out, in, 3, 3, dgram, dgram.size());
    for (int i = 0; i < 2; i++) {
        describe(err);
        EXPECT_EQ(match(), is) << "error " << i;
        EXPECT_EQ(fin.pi_rev, 1);
    }
    describe(err);
    EXPECT_EQ(match(), nullptr);
    EXPECT_EQ(softs->ipf_state_stats.iss_icmp_hits, 2u);
    EXPECT_EQ(softs->ipf_state_stats.iss_icmp_toomany, 1u);
    EXPECT_EQ(is->is_icmppkts[2], 2u);
    // A second datagram makes room for one more.
    is->is_pkts[1] = 2;
    describe(err);
    EXPECT_EQ(match(), is);
    // Errors the other way are counted against the other direction.
    is->is_pkts[2] = 0;
    // The quoted datagram runs from out to in, so the error about it leaves in the flow's forward
    // direction: slot 2 * 0 + 1 = 1, with `pi_rev` 0. It passes although the opposite slot shows
    // no packets.
    const Bytes back = udp4(out, in, 53, 1000, 12);
    describe(icmp_error4(in, out, 3, 3, back, back.size()), 1);
    EXPECT_EQ(match(), is);
    EXPECT_EQ(fin.pi_rev, 0);
    EXPECT_EQ(is->is_icmppkts[1], 1u);
}

TEST_F(state_icmp, ErrorsThatNeverMatch) {
    const uint32_t in = v4("10.0.0.1"), out = v4("192.0.2.9"), router = v4("198.51.100.1");
    // This flow is in the table so that the rows quoting `dgram` have an entry they could match;
    // each then fails for the one thing its name tells.
    ipf_state_entry* udp = flow4(IPPROTO_UDP, in, out, 1000, 53);
    ipf_state_entry* tcp = flow4(IPPROTO_TCP, in, out, 1025, 80);
    // The entry can still be found by its ports, so the refusal shows up as banned and not as a
    // miss.
    tcp->is_pass |= FR_NOICMPERR;
    (void)udp;
    const Bytes dgram = udp4(in, out, 1000, 53, 12);
    Bytes seg = ip4(in, out, IPPROTO_TCP, tcp_hdr(1025, 80, 1, TH_SYN));
    const Bytes gre = ip4(in, out, 47, Bytes(16, 0));
    const Bytes inner_err = icmp_error4(out, in, 3, 3, dgram, dgram.size());
    // A quoted header claiming version 6 with 40 bytes of header.
    Bytes not4 = dgram;
    // `dgram` is 20 + 8 + 12 = 40 bytes, so the claimed header length fits exactly in the quote
    // and the row does not depend on a short quote.
    not4[0] = 0x6a;
    using Counter = uint32_t ipf_state_statistics::*;
    // A pointer to member lets each row name the counter that must move, so a packet refused for a
    // different reason fails the test.
    struct Row {
        const char* name;
        Bytes pkt;
        Counter counter;
    };
    // Quotes need 20 + 8 = 28 bytes, hence the rows with 20 and 27. The AH row is 20 + 12 + 8 + 22
    // = 62 bytes, more than the 56 of a plain error with a full 28-byte quote, so a test on the
    // whole packet's length would let its 22-byte quote through.
    const Row rows[] = {
        {"outer header with options", icmp_error4(router, in, 11, 0, dgram, dgram.size(), {1, 1, 1, 0}),
         &ipf_state_statistics::iss_icmp_bad},
        {"not an error", ip4(out, in, IPPROTO_ICMP, icmp_body(0, 0, 0x12340001, Bytes(40, 0))),
         &ipf_state_statistics::iss_icmp_bad},
        {"an error quoting an error", icmp_error4(router, in, 3, 1, inner_err, inner_err.size()),
         &ipf_state_statistics::iss_icmp_icmperr},
        {"quote of the header alone", icmp_error4(router, in, 3, 3, dgram, 20), &ipf_state_statistics::iss_icmp_short},
        {"quote a byte short of the ports", icmp_error4(router, in, 3, 3, dgram, 27),
         &ipf_state_statistics::iss_icmp_short},
        {"behind an AH header, a quote ending inside the ports", behind_ah(router, in, dgram, 22),
         &ipf_state_statistics::iss_icmp_short},
        {"a protocol the table does not track", icmp_error4(router, in, 3, 2, gre, gre.size()),
         &ipf_state_statistics::iss_icmp_miss},
        {"another port", icmp_error4(router, in, 3, 3, udp4(in, out, 1001, 53, 4), 28),
         &ipf_state_statistics::iss_icmp_miss},
        {"a quoted header of another version", icmp_error4(router, in, 3, 3, not4, not4.size()),
         &ipf_state_statistics::iss_icmp_bad},
        {"a flow whose rule passes no errors", icmp_error4(router, in, 3, 1, seg, 28),
         &ipf_state_statistics::iss_icmp_banned},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Cleared for every row, so that the expected count is exactly 1 whatever earlier rows
        // added.
        softs->ipf_state_stats = {};
        describe(r.pkt);
        EXPECT_EQ(match(), nullptr);
        EXPECT_EQ(softs->ipf_state_stats.*r.counter, 1u);
        EXPECT_EQ(softs->ipf_state_stats.iss_icmp_hits, 0u);
    }
}

TEST_F(state_icmp, QuotesOfEveryLengthAreReadWithinThePacket) {
    const uint32_t in = v4("10.0.0.1"), out = v4("192.0.2.9");
    ipf_state_entry* is = flow4(IPPROTO_TCP, in, out, 1025, 80);
    // Quotes of 28 to 40 bytes give 13 matches. A high packet count keeps the limit on errors per
    // datagram from refusing the later ones.
    is->is_pkts[1] = 1000;
    const Bytes seg = ip4(in, out, IPPROTO_TCP, tcp_hdr(1025, 80, 77, TH_SYN));
    for (size_t q = 0; q <= seg.size(); q++) {
        SCOPED_TRACE("quote " + std::to_string(q));
        describe(icmp_error4(out, in, 3, 3, seg, q));
        // The ports are in the first 8 bytes after the quoted header.
        EXPECT_EQ(match() == is, q >= 28);
    }
}

TEST_F(state_icmp, IcmpHeadGroupDecidesFirst) {
    const uint32_t in = v4("10.0.0.1"), out = v4("192.0.2.9");
    ipf_state_entry* is = flow4(IPPROTO_UDP, in, out, 1000, 53);
    ipf_rule rule{}, first{};
    ipf_group grp{};
    grp.fg_start = &first;
    rule.fr_icmpgrp = &grp;
    is->is_rule = &rule;
    const Bytes dgram = udp4(in, out, 1000, 53, 12);
    const Bytes err = icmp_error4(out, in, 3, 3, dgram, dgram.size());

    // The scripted verdict stands in for the rule group's answer. The group is reached through the
    // entry's rule, and `g_scan_start` shows that the scan began at the group's first rule.
    g_scan_verdict = FR_BLOCK | FR_QUICK;
    describe(err);
    // Saved to check that a blocked error leaves the packet's rule as it was. The error is also
    // not counted against the entry.
    ipf_rule* before = fin.pi_fr;
    EXPECT_EQ(match(), nullptr);
    EXPECT_EQ(g_scan_start, &first);
    EXPECT_EQ(fin.pi_fr, before);
    EXPECT_EQ(fin.pi_rule, -1);
    EXPECT_EQ(softs->ipf_state_stats.iss_icmp_headblock, 1u);
    EXPECT_EQ(is->is_icmppkts[2], 0u);

    g_scan_verdict = FR_PASS;
    describe(err);
    EXPECT_EQ(match(), is);
    EXPECT_EQ(softs->ipf_state_stats.iss_icmp_hits, 1u);
}

TEST_F(state_icmp, QuotedEchoMatchesItsQueryOnly) {
    const uint32_t in = v4("10.0.0.1"), out = v4("192.0.2.9"), router = v4("198.51.100.1");
    ipf_state_entry* is = entry(4, IPPROTO_ICMP, &in, &out);
    is->is_ps.is_ics.ici_type = 8;
    is->is_ps.is_ics.ici_id = ne16(0x1234);
    is->is_pkts[1] = 1;
    // An echo entry is hashed on its identifier where a TCP or UDP flow uses ports. The sequence
    // number takes no part, so the quoted sequence 7 does not matter.
    hash_in(is, IPPROTO_ICMP + in + out + ne16(0x1234));
    const Bytes echo = ip4(in, out, IPPROTO_ICMP, icmp_body(8, 0, 0x12340007, Bytes(16, 1)));
    // 28 bytes are the quoted IP header and the 8-byte echo header, enough to reach the type and
    // identifier.
    describe(icmp_error4(router, in, 11, 0, echo, 28));
    EXPECT_EQ(match(), is);
    const Bytes other = ip4(in, out, IPPROTO_ICMP, icmp_body(8, 0, 0x43210007, Bytes(16, 1)));
    describe(icmp_error4(router, in, 11, 0, other, 28));
    EXPECT_EQ(match(), nullptr);
    // An entry that passes no errors is not even a candidate.
    is->is_pass |= FR_NOICMPERR;
    describe(icmp_error4(router, in, 11, 0, echo, 28));
    EXPECT_EQ(match(), nullptr);
    // Unlike the TCP flow with the same flag, which is counted as banned, this entry is skipped
    // during the search, so the counter stays at zero.
    EXPECT_EQ(softs->ipf_state_stats.iss_icmp_banned, 0u);
}

TEST_F(state_icmp, Ipv6ErrorsQuotingTcpAndEcho) {
    const in6a inside = v6({0, 1}), outside = v6({0, 9}, 1), router = v6({0, 0xfe}, 2);
    // A TCP flow.
    ipf_state_entry* tcp = entry(6, IPPROTO_TCP, inside.b, outside.b);
    tcp->is_ps.is_ts.ts_sport = ne16(1025);
    tcp->is_ps.is_ts.ts_dport = ne16(80);
    tcp->is_pkts[1] = 1;
    uint32_t hv = IPPROTO_TCP + ne16(1025) + ne16(80);
    // All four 32-bit words of both addresses go into the sum, beside the protocol and ports.
    for (int k = 0; k < 4; k++) hv += tcp->is_src.i6[k] + tcp->is_dst.i6[k];
    hash_in(tcp, hv);
    const Bytes seg = ip6(inside, outside, IPPROTO_TCP, tcp_hdr(1025, 80, 5, TH_SYN));
    Bytes unreach(8 + seg.size());
    unreach[0] = 1;  // destination unreachable
    memcpy(&unreach[8], seg.data(), seg.size());
    describe(ip6(router, inside, IPPROTO_ICMPV6, unreach));
    EXPECT_EQ(match(6), tcp);
    EXPECT_EQ(fin.pi_rev, 1);
    EXPECT_EQ(softs->ipf_state_stats.iss_icmp6_icmperr, 1u);

    // An echo request's entry; the error quotes the request.
    ipf_state_entry* echo = entry(6, IPPROTO_ICMPV6, inside.b, outside.b);
    echo->is_ps.is_ics.ici_type = 128;
    echo->is_ps.is_ics.ici_id = ne16(0x0bad);
    echo->is_pkts[1] = 1;
    // The echo entry shares both addresses with the TCP one; protocol and identifier tell them
    // apart.
    hv = IPPROTO_ICMPV6 + ne16(0x0bad);
    for (int k = 0; k < 4; k++) hv += echo->is_src.i6[k] + echo->is_dst.i6[k];
    hash_in(echo, hv);
    Bytes req(16, 0);
    req[0] = 128;
    be16enc(&req[4], 0x0bad);
    be16enc(&req[6], 3);
    const Bytes ping = ip6(inside, outside, IPPROTO_ICMPV6, req);
    Bytes tx(8 + ping.size());
    tx[0] = 3;  // time exceeded
    memcpy(&tx[8], ping.data(), ping.size());
    describe(ip6(router, inside, IPPROTO_ICMPV6, tx));
    EXPECT_EQ(match(6), echo);
    // Another identifier is another flow.
    be16enc(&req[4], 0x0bae);
    // `ping` holds its own copy of the request, so the packet and its checksum have to be built
    // again after the identifier changes.
    const Bytes ping2 = ip6(inside, outside, IPPROTO_ICMPV6, req);
    memcpy(&tx[8], ping2.data(), ping2.size());
    describe(ip6(router, inside, IPPROTO_ICMPV6, tx));
    EXPECT_EQ(match(6), nullptr);

    // An error quoting an error.
    Bytes inner(8 + 48, 0);
    inner[0] = 1;
    const Bytes e1 = ip6(inside, outside, IPPROTO_ICMPV6, inner);
    Bytes e2(8 + e1.size());
    e2[0] = 1;
    memcpy(&e2[8], e1.data(), e1.size());
    describe(ip6(router, inside, IPPROTO_ICMPV6, e2));
    EXPECT_EQ(match(6), nullptr);
    EXPECT_EQ(softs->ipf_state_stats.iss_icmp6_notinfo, 1u);

    // An IPv4 header quoted in an ICMPv6 error.
    Bytes v4in6(8 + 48, 0);
    v4in6[0] = 1;
    v4in6[8] = 0x45;
    // These are bytes 2 and 3 of the quoted header, the total length in IPv4: it claims 65535
    // bytes where 48 are present.
    v4in6[10] = 0xff;
    v4in6[11] = 0xff;
    // Reset so that the count below belongs to this packet alone.
    softs->ipf_state_stats.iss_icmp_bad = 0;
    describe(ip6(router, inside, IPPROTO_ICMPV6, v4in6));
    EXPECT_EQ(match(6), nullptr);
    EXPECT_EQ(softs->ipf_state_stats.iss_icmp_bad, 1u);

    // Quotes cut anywhere are read within the error.
    tcp->is_pkts[1] = 1000;
    // Lengths 44 to 59 match 16 times, which the raised packet count allows.
    for (size_t q = 0; q < seg.size(); q++) {
        SCOPED_TRACE("quote " + std::to_string(q));
        Bytes cut(8 + q);
        cut[0] = 1;
        if (q != 0) memcpy(&cut[8], seg.data(), q);
        describe(ip6(router, inside, IPPROTO_ICMPV6, cut));
        // 44 is the 40-byte IPv6 header plus the two 2-byte ports. The IPv4 lookup asks for 8
        // bytes after the quoted header, this one for 4.
        EXPECT_EQ(match(6) == tcp, q >= 44);
    }
}

}  // namespace
