// TCP tracking and ICMP errors through the whole state table of a filter
// instance: entries made by ipf_state_add from real packet descriptions,
// later packets through ipf_state_check, connections opened, carried and
// closed, segments far outside the window refused, errors quoting the
// flows admitted as far as the flows' packets allow.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kern/tests/kauth_test_support.h"
#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_state.h"
#include "netinet/tcp.h"
#include "netinet/tests/inet_host_setup.h"
#include "sys/endian.h"
#include "sys/mbuf.h"
#include "sys/rwlock.h"
#include "tests/host/host_threads.h"

namespace {

using Bytes = std::vector<uint8_t>;

// kRouter is never an end of a flow here; it only sends ICMP errors, so a match on such an error
// has to come from the packet it quotes.
const uint8_t kIn[4] = {10, 0, 0, 1}, kOut[4] = {192, 0, 2, 9}, kRouter[4] = {198, 51, 100, 1};

// Internet checksum over big-endian 16-bit words; an odd last byte counts as the high half of a
// zero-padded word. The caller may pass a pseudo-header sum in s. Run over data that already holds
// a correct checksum, it returns 0, which is how tcp_ok below verifies a segment.
uint16_t csum(const uint8_t* p, size_t n, uint32_t s = 0) {
    for (size_t i = 0; i < n; i++) s += (i & 1) ? p[i] : static_cast<uint32_t>(p[i]) << 8;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

// body is taken by value because the transport checksum is written into it before it is copied
// behind the header. Its checksum field must be zero on entry, or the old bytes would be summed
// too.
Bytes ip4(const uint8_t* src, const uint8_t* dst, uint8_t proto, Bytes body) {
    Bytes b(20 + body.size());
    b[0] = 0x45;
    be16enc(&b[2], static_cast<uint16_t>(b.size()));
    b[8] = 64;
    b[9] = proto;
    memcpy(&b[12], src, 4);
    memcpy(&b[16], dst, 4);
    be16enc(&b[10], csum(b.data(), 20));
    // The pseudo-header sum covers both addresses (bytes 12 to 19), the protocol and the TCP
    // length. ICMP over IPv4 uses no pseudo-header, so its sum below starts from 0. UDP is left as
    // built.
    uint32_t ps = 0;
    for (int i = 12; i < 20; i += 2) ps += static_cast<uint32_t>(b[i]) << 8 | b[i + 1];
    ps += proto + static_cast<uint32_t>(body.size());
    if (proto == IPPROTO_TCP) be16enc(&body[16], csum(body.data(), body.size(), ps));
    if (proto == IPPROTO_ICMP) be16enc(&body[2], csum(body.data(), body.size()));
    memcpy(&b[20], body.data(), body.size());
    return b;
}

// dir 0: from the inside host 10.0.0.1:1025 to 192.0.2.9:80.
Bytes tcp(int dir, uint8_t flags, uint32_t seq, uint32_t ack, size_t payload = 0, uint16_t win = 16384) {
    // The filler also lands in the header bytes, so every header field has to be set below,
    // including the checksum and urgent pointer that are cleared.
    Bytes t(20 + payload, 0x61);
    be16enc(&t[0], dir == 0 ? 1025 : 80);
    be16enc(&t[2], dir == 0 ? 80 : 1025);
    be32enc(&t[4], seq);
    be32enc(&t[8], ack);
    // Five 32-bit words: a header without options, so no window scale is ever offered and win
    // counts plain bytes.
    t[12] = 5 << 4;
    t[13] = flags;
    be16enc(&t[14], win);
    be16enc(&t[16], 0);
    be16enc(&t[18], 0);
    return ip4(dir == 0 ? kIn : kOut, dir == 0 ? kOut : kIn, IPPROTO_TCP, t);
}

Bytes udp(int dir, size_t payload) {
    Bytes u(8 + payload, 0x33);
    be16enc(&u[0], dir == 0 ? 1000 : 53);
    be16enc(&u[2], dir == 0 ? 53 : 1000);
    be16enc(&u[4], static_cast<uint16_t>(u.size()));
    // A zero UDP checksum means "none computed" in IPv4, so ip4 need not fill it in.
    be16enc(&u[6], 0);
    return ip4(dir == 0 ? kIn : kOut, dir == 0 ? kOut : kIn, IPPROTO_UDP, u);
}

// Quotes at most the first quote bytes of a packet, starting at its IP header. With 28 that is the
// 20-byte header plus 8 transport bytes, just enough for the ports and, in TCP, the sequence
// number. The error goes to kIn, so it fits only flows whose quoted packets kIn sent.
Bytes unreach(const uint8_t* from, const Bytes& quoted, size_t quote, uint8_t code = 3) {
    Bytes m(8 + std::min(quote, quoted.size()));
    m[0] = 3;
    m[1] = code;
    memcpy(&m[8], quoted.data(), m.size() - 8);
    return ip4(from, kIn, IPPROTO_ICMP, m);
}

const uint8_t kIn6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kOut6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
const uint8_t kRouter6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfe};

Bytes ip6(const uint8_t* src, const uint8_t* dst, uint8_t nxt, Bytes body) {
    Bytes b(40 + body.size());
    b[0] = 0x60;
    be16enc(&b[4], static_cast<uint16_t>(body.size()));
    b[6] = nxt;
    b[7] = 64;
    memcpy(&b[8], src, 16);
    memcpy(&b[24], dst, 16);
    uint32_t ps = nxt + static_cast<uint32_t>(body.size());
    for (int i = 8; i < 40; i += 2) ps += static_cast<uint32_t>(b[i]) << 8 | b[i + 1];
    // The checksum sits at offset 6 in UDP and 2 in ICMPv6. Unlike ip4, this clears the field
    // itself, which udp6 relies on since its filler is still there, and ICMPv6 is summed with the
    // pseudo-header as well.
    const size_t at = nxt == IPPROTO_UDP ? 6 : 2;
    body[at] = body[at + 1] = 0;
    be16enc(&body[at], csum(body.data(), body.size(), ps));
    memcpy(&b[40], body.data(), body.size());
    return b;
}

Bytes udp6(size_t payload) {
    Bytes u(8 + payload, 0x44);
    be16enc(&u[0], 1000);
    be16enc(&u[2], 53);
    be16enc(&u[4], static_cast<uint16_t>(u.size()));
    return ip6(kIn6, kOut6, IPPROTO_UDP, u);
}

// Each test gets a fresh filter instance. Packets go through describe, then a state call, then
// done; add and check wrap that sequence, while a test that wants to look at the rewritten packet
// makes the three steps itself.
class state_tcp_table : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        host::threads_reset();
        inet_test::setup();
        kauth_test::models_down();
        secmodel_suser_init();
        secmodel_suser_start();
    }
    void SetUp() override {
        net_host_setup();
        net_host_random();  // the state table seeds its buckets
        softc = ipf_create_all(nullptr);
        ASSERT_NE(softc, nullptr);
        ASSERT_EQ(ipf_init_all(softc), 0);
        softc->running = 1;
        // Tests move this clock by hand, so timeouts can be checked without waiting.
        softc->ticks = 1000;
        softs = ipf_state_softc(softc);
        strlcpy(inside.if_xname, "tlp0", sizeof(inside.if_xname));
        strlcpy(outside.if_xname, "tlp1", sizeof(outside.if_xname));
    }
    void TearDown() override {
        // Catches a path through the state code that returned with the table lock still held.
        EXPECT_FALSE(rw_lock_held(&softc->state_table_lock));
        EXPECT_EQ(ipf_fini_all(softc), 0);
        ipf_destroy_all(softc);
    }

    ipf_main_soft* softc = nullptr;
    ipf_state_soft* softs = nullptr;
    struct ifnet inside {}, outside {};
    struct mbuf* m = nullptr;
    // Describes the packet in m. pi_mp points at the member m, so m has to outlive the state call
    // and done frees whatever chain it names by then.
    ipf_pktinfo fin{};

    // Describes the packet leaving (out 1) or arriving (out 0) on the
    // outside interface.
    void describe(const Bytes& pkt, int out) {
        m = inet_test::chain(pkt);
        // Wipes everything left from the previous packet, so a test that needs another interface
        // or a rule must set it after describe.
        fin = {};
        fin.pi_main_soft = softc;
        fin.pi_ifp = &outside;
        fin.pi_m = m;
        fin.pi_mp = &m;
        fin.pi_out = out;
        // The header length follows the version nibble: 40 for IPv6, 20 for IPv4 without options.
        // A failed assertion returns from describe only, not from the test that called it.
        ASSERT_EQ(ipf_makefrip((pkt[0] >> 4) == 6 ? 40 : 20, mtod(m, struct ip*), &fin), 0);
    }
    void done() {
        if (m != nullptr) m_freem(m);
        m = nullptr;
    }
    int add(const Bytes& pkt, int out) {
        describe(pkt, out);
        const int rv = ipf_state_add(softc, &fin, nullptr, 0);
        done();
        return rv;
    }
    // Whether the packet is a hit of the table.
    bool check(const Bytes& pkt, int out, uint32_t* flx = nullptr) {
        describe(pkt, out);
        uint32_t pass = 0;
        (void)ipf_state_check(&fin, &pass);
        // The verdict is read from the PI_STATE flag, not from the return value or pass.
        const bool hit = (fin.pi_flx & PI_STATE) != 0;
        if (flx != nullptr) *flx = fin.pi_flx;
        done();
        return hit;
    }
    // The head of the state list, null when it is empty. It names a particular entry only while
    // the test has added just one.
    ipf_state_entry* only_entry() { return softs->ipf_state_list; }
};

TEST_F(state_tcp_table, ConnectionOpenedCarriedAndClosedAcrossTheWrap) {
    // The 100-byte segment starts at a + 1 = 0xfffffff1 and ends at a + 101 = 0x55, past the
    // 32-bit wrap. The 1000-byte answer runs from 0x7ffffff1 to 0x800003d9, across the point where
    // a signed reading changes sign.
    const uint32_t a = 0xfffffff0u, b = 0x7ffffff0u;
    ASSERT_EQ(add(tcp(0, TH_SYN, a, 0), 1), 0);
    ipf_state_entry* is = only_entry();
    ASSERT_NE(is, nullptr);
    EXPECT_EQ(is->is_sti.qe_state[0], static_cast<u_int>(IPF_TCPS_SYN_SENT));
    // One segment and the states expected after it: s0 for the side that sent the SYN, s1 for the
    // answering side.
    struct Step {
        int dir;
        uint8_t flags;
        uint32_t seq, ack;
        size_t payload;
        int s0, s1;
    };
    // The order matters, as each row starts from the states the row before left. SYN and FIN take
    // one sequence number each, hence a + 1 after the SYN and a + 102 after the FIN at a + 101.
    // The answering side stays in SYN_RECEIVED until it sends its own data.
    const Step steps[] = {
        {1, TH_SYN | TH_ACK, b, a + 1, 0, IPF_TCPS_SYN_SENT, IPF_TCPS_SYN_RECEIVED},
        {0, TH_ACK, a + 1, b + 1, 0, IPF_TCPS_ESTABLISHED, IPF_TCPS_SYN_RECEIVED},
        {0, TH_ACK | TH_PUSH, a + 1, b + 1, 100, IPF_TCPS_ESTABLISHED, IPF_TCPS_SYN_RECEIVED},
        {1, TH_ACK | TH_PUSH, b + 1, a + 101, 1000, IPF_TCPS_ESTABLISHED, IPF_TCPS_ESTABLISHED},
        {0, TH_ACK | TH_FIN, a + 101, b + 1001, 0, IPF_TCPS_FIN_WAIT_1, IPF_TCPS_ESTABLISHED},
        {1, TH_ACK, b + 1001, a + 102, 0, IPF_TCPS_FIN_WAIT_1, IPF_TCPS_CLOSE_WAIT},
        {1, TH_ACK | TH_FIN, b + 1001, a + 102, 0, IPF_TCPS_FIN_WAIT_1, IPF_TCPS_LAST_ACK},
        {0, TH_ACK, a + 102, b + 1002, 0, IPF_TCPS_LAST_ACK, IPF_TCPS_LAST_ACK},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE("flags " + std::to_string(s.flags) + " dir " + std::to_string(s.dir));
        EXPECT_TRUE(check(tcp(s.dir, s.flags, s.seq, s.ack, s.payload), s.dir == 0 ? 1 : 0));
        EXPECT_EQ(static_cast<int>(is->is_sti.qe_state[0]), s.s0);
        EXPECT_EQ(static_cast<int>(is->is_sti.qe_state[1]), s.s1);
    }
    EXPECT_EQ(is->is_sti.qe_queue, &softs->ipf_state_tcptq[IPF_TCPS_LAST_ACK]);
    // Last ACK lives 60 ticks, then the entry expires.
    softc->ticks += 61;
    // Expiry is run directly; the entry leaves the table here, so is must not be used afterwards.
    ipf_state_expire(softc);
    EXPECT_EQ(softs->ipf_state_stats.iss_active, 0u);
}

TEST_F(state_tcp_table, SegmentsFarOutsideTheWindowAreDroppedAndCounted) {
    ASSERT_EQ(add(tcp(0, TH_SYN, 1000, 0), 1), 0);
    ASSERT_TRUE(check(tcp(1, TH_SYN | TH_ACK, 50000, 1001), 0));
    ASSERT_TRUE(check(tcp(0, TH_ACK, 1001, 50001), 1));
    uint32_t flx = 0;
    // The inside host advertised 16384 bytes from 50001, so data starting 3000000 further on
    // cannot belong to the window.
    EXPECT_FALSE(check(tcp(1, TH_ACK | TH_PUSH, 50001 + 3000000, 1001, 10), 0, &flx));
    EXPECT_NE(flx & PI_OOW, 0u);
    // This time the sequence number fits, but the acknowledgement covers 500000 bytes the inside
    // host never sent.
    EXPECT_FALSE(check(tcp(1, TH_ACK, 50001, 1001 + 500000), 0));
    EXPECT_EQ(softs->ipf_state_stats.iss_tcp_oow, 2u);
    EXPECT_EQ(softs->ipf_state_stats.iss_oow, 2u);
    // The connection itself goes on.
    EXPECT_TRUE(check(tcp(1, TH_ACK | TH_PUSH, 50001, 1001, 10), 0));
}

TEST_F(state_tcp_table, ErrorsQuotingAFlowPassAsItsPacketsAllow) {
    const Bytes dgram = udp(0, 20);
    ASSERT_EQ(add(dgram, 1), 0);
    // The error quotes what left: two pass for one datagram, not a third.
    EXPECT_TRUE(check(unreach(kOut, dgram, dgram.size()), 0));
    // The router is no party to the flow and quotes only 28 bytes, yet the error matches through
    // the quoted addresses and ports.
    EXPECT_TRUE(check(unreach(kRouter, dgram, 28, 1), 0));
    EXPECT_FALSE(check(unreach(kOut, dgram, dgram.size()), 0));
    EXPECT_EQ(softs->ipf_state_stats.iss_icmp_toomany, 1u);
    // A second datagram, a third error.
    ASSERT_TRUE(check(dgram, 1));
    EXPECT_TRUE(check(unreach(kOut, dgram, dgram.size()), 0));

    // TCP: the error about a segment of the connection passes; one about
    // another port does not.
    ASSERT_EQ(add(tcp(0, TH_SYN, 7000, 0), 1), 0);
    const Bytes seg = tcp(0, TH_SYN, 7000, 0);
    EXPECT_TRUE(check(unreach(kRouter, seg, 28, 1), 0));
    Bytes other = seg;
    // Byte 22 is the destination port of the quoted segment, after 20 bytes of IP header and 2 of
    // source port. Only the flow lookup can fail here: the ICMP checksum is computed afterwards,
    // and the quoted TCP checksum lies beyond the 28 bytes.
    be16enc(&other[22], 81);
    EXPECT_FALSE(check(unreach(kRouter, other, 28, 1), 0));
}

}  // namespace

namespace {

TEST_F(state_tcp_table, Icmpv6ErrorsQuotingAFlowPassAsItsPacketsAllow) {
    const Bytes dgram = udp6(16);
    ASSERT_EQ(add(dgram, 1), 0);
    Bytes err(8 + dgram.size());
    err[0] = 1;  // destination unreachable
    err[1] = 4;  // port unreachable
    memcpy(&err[8], dgram.data(), dgram.size());
    const Bytes e = ip6(kRouter6, kIn6, IPPROTO_ICMPV6, err);
    EXPECT_TRUE(check(e, 0));
    EXPECT_TRUE(check(e, 0));
    // The same limit as for IPv4: one datagram sent allows two errors, and the third is counted as
    // one too many.
    EXPECT_FALSE(check(e, 0));
    EXPECT_EQ(softs->ipf_state_stats.iss_icmp_toomany, 1u);
    EXPECT_EQ(softs->ipf_state_stats.iss_icmp6_icmperr, 2u);
}

// A keep-state rule with new initial sequence numbers: the SYN that makes
// the entry already carries the new ISN, the answers are acknowledged in
// the host's own numbers, and every checksum stays right.
TEST_F(state_tcp_table, NewIsnRuleRewritesTheConnectionFromItsSyn) {
    ipf_rule* fr = ipf_rule_alloc(0);
    ASSERT_NE(fr, nullptr);
    ipf_mutex_init(&fr->fr_lock);
    // The reference held by the test itself, given up through ipf_derefrule at the end.
    fr->fr_ref = 1;
    fr->fr_type = FR_T_IPF;
    fr->fr_flags = FR_PASS | FR_KEEPSTATE | FR_NEWISN;
    const uint32_t a = 0xfffffff8u, b = 424242;

    auto tcp_ok = [](const struct mbuf* mm) {
        const Bytes p = inet_test::flat(mm);
        uint32_t s = 0;
        for (int i = 12; i < 20; i += 2) s += static_cast<uint32_t>(p[i]) << 8 | p[i + 1];
        s += IPPROTO_TCP + static_cast<uint32_t>(p.size() - 20);
        return csum(p.data() + 20, p.size() - 20, s) == 0;
    };
    describe(tcp(0, TH_SYN, a, 0), 1);
    // Set after describe, which clears fin. add is not used because it would free the packet
    // before its new sequence number could be read.
    fin.pi_fr = fr;
    ASSERT_EQ(ipf_state_add(softc, &fin, nullptr, 0), 0);
    ipf_state_entry* is = only_entry();
    ASSERT_NE(is, nullptr);
    EXPECT_NE(is->is_flags & IS_ISNSYN, 0u);
    // The entry keeps the distance between the host's numbers and the new ones; the addition is
    // modulo 2^32, so a near the wrap is fine.
    const uint32_t na = a + static_cast<uint32_t>(is->is_isninc[0]);
    // Offset 24 is the sequence number, 20 bytes of IP header plus 4; offset 28, used below, is
    // the acknowledgement.
    EXPECT_EQ(be32dec(mtod(m, uint8_t*) + 24), na) << "the SYN leaves with the new ISN";
    EXPECT_TRUE(tcp_ok(m));
    done();

    // The answer acknowledges the new ISN; the host sees its own.
    describe(tcp(1, TH_SYN | TH_ACK, b, na + 1), 0);
    uint32_t pass = 0;
    (void)ipf_state_check(&fin, &pass);
    EXPECT_NE(fin.pi_flx & PI_STATE, 0u);
    EXPECT_EQ(be32dec(mtod(m, uint8_t*) + 28), a + 1);
    EXPECT_TRUE(tcp_ok(m));
    done();
    // On its way in to the host the answer gets a new ISN of its own; the
    // host's acknowledgement of it comes back to the outside in the
    // answering host's numbers.
    describe(tcp(1, TH_SYN | TH_ACK, b, a + 1), 1);
    fin.pi_ifp = &inside;
    (void)ipf_state_check(&fin, &pass);
    EXPECT_NE(fin.pi_flx & PI_STATE, 0u);
    EXPECT_NE(is->is_flags & IS_ISNACK, 0u);
    const uint32_t nb = b + static_cast<uint32_t>(is->is_isninc[1]);
    EXPECT_EQ(be32dec(mtod(m, uint8_t*) + 24), nb);
    EXPECT_TRUE(tcp_ok(m));
    done();
    describe(tcp(0, TH_ACK, a + 1, nb + 1), 0);
    fin.pi_ifp = &inside;
    (void)ipf_state_check(&fin, &pass);
    EXPECT_NE(fin.pi_flx & PI_STATE, 0u);
    EXPECT_EQ(be32dec(mtod(m, uint8_t*) + 28), b + 1);
    EXPECT_TRUE(tcp_ok(m));
    done();
    // Data out, past the wrap of the host's numbers.
    describe(tcp(0, TH_ACK | TH_PUSH, a + 1, b + 1, 40), 1);
    (void)ipf_state_check(&fin, &pass);
    EXPECT_NE(fin.pi_flx & PI_STATE, 0u);
    // The 40 bytes run from 0xfffffff9 to 0x21 in the host's numbers; the sequence number is still
    // shifted by the same distance as the SYN was.
    EXPECT_EQ(be32dec(mtod(m, uint8_t*) + 24), na + 1);
    EXPECT_TRUE(tcp_ok(m));
    done();
    ipf_derefrule(softc, &fr);
}

}  // namespace
