// The packet description over packets scapy wrote (netinet/tests/
// ipf_pcap_gen.py): what each header walk concludes, the same over chains
// cut anywhere, and truncated packets that must not be read past their
// data.  Hardware checksum flags against the software check.
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/if.h"
#include "netinet/ip.h"
#include "netinet/ip_fil.h"
#include "netinet/tests/inet_host_setup.h"
#include "sys/mbuf.h"

using inet_test::Bytes;

namespace {

// The one packet of a raw-IP pcap.
Bytes pcap_packet(const std::string& name) {
    const std::string path = std::string(IPF_PCAP_DIR) + "/" + name + ".pcap";
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return {};
    uint8_t gh[24];
    uint8_t rh[16];
    Bytes b;
    if (fread(gh, 1, 24, f) == 24 && gh[20] == 101 && fread(rh, 1, 16, f) == 16) {
        uint32_t len;
        memcpy(&len, rh + 8, 4);
        b.resize(len);
        if (fread(b.data(), 1, len, f) != len) b.clear();
    }
    fclose(f);
    return b;
}

struct Described {
    int rc = 0;
    ipf_pktinfo pi{};
    ipf_statistics st{};
    bool inside = true;  // the layer-4 pointer within the first buffer's data
    u_int chainlen = 0;  // the chain's length once described
};

class Describe : public inet_test::MbufCount {
protected:
    alignas(8) static inline ipf_main_soft softc;
    void SetUp() override {
        MbufCount::SetUp();
        ASSERT_NE(ipf_main_soft_create(&softc), nullptr);
    }
    void TearDown() override {
        ipf_main_soft_destroy(&softc);
        MbufCount::TearDown();
    }

    // Describes `b` held in a chain cut as given, the way the check does it:
    // the IP header made contiguous first.  `slack` fills the unused room of
    // every buffer, so that a read past the data would change the answer.
    Described run(const Bytes& b, const std::vector<int>& cut = {}, uint8_t slack = 0, struct ifnet* ifp = nullptr,
                  uint32_t csum_flags = 0, uint32_t csum_data = 0) {
        Described d;
        memset(&softc.stats, 0, sizeof softc.stats);
        struct mbuf* m = inet_test::chain(b, cut);
        for (struct mbuf* n = m; n != nullptr; n = n->m_next) {
            const int room = M_TRAILINGSPACE(n);
            if (room > 0) memset(n->m_data + n->m_len, slack, static_cast<size_t>(room));
        }
        m->m_pkthdr.csum_flags = csum_flags;
        m->m_pkthdr.csum_data = csum_data;
        const int hlen = (b[0] >> 4) == 6 ? 40 : (b[0] & 0xf) * 4;
        if (m->m_len < hlen) m = m_pullup(m, hlen);
        if (m == nullptr) {
            d.rc = -2;
            return d;
        }
        d.pi.pi_main_soft = &softc;
        d.pi.pi_ifp = ifp;
        d.pi.pi_m = m;
        d.pi.pi_mp = &m;
        d.pi.pi_error = 51;
        d.rc = ipf_makefrip(hlen, mtod(m, struct ip*), &d.pi);
        d.st = softc.stats[0];
        EXPECT_EQ(d.pi.pi_m, m);
        if (m != nullptr) {
            const uint8_t* dp = static_cast<uint8_t*>(d.pi.pi_dp);
            d.inside = dp >= mtod(m, uint8_t*) && dp <= mtod(m, uint8_t*) + m->m_len;
            u_int n = 0;
            for (const struct mbuf* x = m; x != nullptr; x = x->m_next) n += static_cast<u_int>(x->m_len);
            EXPECT_EQ(static_cast<u_int>(m->m_pkthdr.pktlen), n);
            d.chainlen = n;
        }
        m_freem(m);
        return d;
    }
};

// What a description shows, for comparing two of them.
std::string summary(const Described& d) {
    const ipf_pktinfo& p = d.pi;
    char buf[512];
    snprintf(buf, sizeof buf,
             "rc %d flx %#x p %u v %u opt %#x sec %#x auth %#x data %#x/%#x tcpf %#x lvl %u dlen %u plen %u off %u "
             "id %#x cksum %d crc %#x",
             d.rc, p.pi_flx & ~PI_COALESCE, p.pi_p, p.pi_v, p.pi_optmsk, p.pi_secmsk, p.pi_auth, p.pi_data[0],
             p.pi_data[1], p.pi_tcpf, p.pi_cipso_level, p.pi_dlen, p.pi_plen, p.pi_off, p.pi_id, p.pi_cksum,
             p.pi_crc);
    std::string s = buf;
    const auto* w = reinterpret_cast<const uint32_t*>(&d.st);
    for (int i = 0; i < 36; i++)
        if (w[i] != 0) s += " w" + std::to_string(i) + "=" + std::to_string(w[i]);
    return s;
}

uint32_t word(const Described& d, int i) { return reinterpret_cast<const uint32_t*>(&d.st)[i]; }

struct Case {
    const char* name;
    uint32_t set;    // condition flags that must be set
    uint32_t clear;  // and must not be
    int word;        // a statistics word that counts it once (-1 none)
    int cksum;       // checksum verdict
};

const Case kCases[] = {
    {"tcp_syn_push", PI_TCPUDP | PI_BAD, 0, 5, 0},
    {"tcp_syn_rst", PI_TCPUDP | PI_BAD, 0, 5, 0},
    {"tcp_rst", PI_TCPUDP, PI_BAD | PI_SHORT, -1, 1},
    {"tcp_syn", PI_TCPUDP, PI_BAD | PI_SHORT, -1, 1},
    {"tcp_badsum", PI_TCPUDP | PI_BAD, PI_SHORT, -1, -1},
    {"tcp_synack_push", PI_TCPUDP | PI_BAD, 0, 5, 0},
    {"tcp_urg0", PI_TCPUDP | PI_BAD, 0, 5, 0},
    {"tcp_fin_noack", PI_TCPUDP | PI_BAD, 0, 5, 0},
    {"tcp_ackpsh", PI_TCPUDP, PI_BAD | PI_SHORT, -1, 1},
    {"frag_8184", PI_FRAG | PI_FRAGBODY | PI_BAD, 0, -1, 0},
    {"frag_mid", PI_FRAG | PI_FRAGBODY, PI_BAD, -1, 0},
    {"cipso_len5", PI_OPTIONS | PI_BAD, 0, 26, 1},
    {"cipso_good", PI_OPTIONS, PI_BAD, -1, 1},
    {"cipso_badtag", PI_OPTIONS | PI_BAD, 0, 27, 1},
    {"rfc1108", PI_OPTIONS, PI_BAD, -1, 1},
    {"rr3", PI_OPTIONS, PI_BAD, -1, 1},
    {"rr7", PI_OPTIONS, PI_BAD, -1, 1},
    {"udp_cksum0", PI_TCPUDP, PI_BAD | PI_SHORT, -1, 1},
    {"udp_good", PI_TCPUDP, PI_BAD | PI_SHORT, -1, 1},
    {"udp_bad", PI_TCPUDP | PI_BAD, PI_SHORT, -1, -1},
    {"icmp_echo", PI_ICMPQUERY, PI_BAD | PI_SHORT | PI_ICMPERR, -1, 1},
    {"icmp_needfrag_other", PI_ICMPERR | PI_BAD, 0, -1, 0},
    {"icmp_needfrag_ours", PI_ICMPERR, PI_BAD | PI_SHORT, -1, 1},
    {"icmp_needfrag_mtu", PI_ICMPERR | PI_BAD, 0, -1, 0},
    {"ah_tcp", PI_AH | PI_TCPUDP, PI_BAD | PI_SHORT, -1, 0},
    {"gre_key", 0, PI_BAD | PI_SHORT, -1, 0},
    {"v6_jumbo", PI_SHORT | PI_IPV6EXT, PI_BAD, 13, 0},
    {"v6_hbh_ah", PI_AH | PI_IPV6EXT | PI_ICMPQUERY, PI_BAD | PI_SHORT, -1, 1},
    {"v6_frag_short", PI_FRAG | PI_IPV6EXT | PI_BAD | PI_SHORT, PI_FRAGBODY, 10, 0},
    {"v6_tcp_syn", PI_TCPUDP, PI_BAD | PI_SHORT, -1, 1},
    {"v6_rh0", PI_IPV6EXT | PI_BAD, 0, 21, 0},  // bad already: nothing to check
    {"v6_icmp_err_other", PI_ICMPERR | PI_BAD, 0, -1, 0},
};

TEST_F(Describe, EachCaptureGetsTheFlagsAndCountsItShould) {
    for (const Case& c : kCases) {
        const Bytes b = pcap_packet(c.name);
        ASSERT_FALSE(b.empty()) << c.name << ": pcap missing";
        const Described d = run(b);
        SCOPED_TRACE(std::string(c.name) + ": " + summary(d));
        EXPECT_EQ(d.rc, 0);
        EXPECT_EQ(d.pi.pi_flx & c.set, c.set);
        EXPECT_EQ(d.pi.pi_flx & c.clear, 0u);
        if (c.word >= 0) {
            EXPECT_EQ(word(d, c.word), 1u);
        }
        EXPECT_EQ(d.pi.pi_cksum, c.cksum);
        EXPECT_EQ(d.pi.pi_rule, -1);
        EXPECT_EQ(static_cast<uint8_t>(d.pi.pi_group[0]), 255);
    }
}

TEST_F(Describe, FieldsOfTheCaptures) {
    std::map<std::string, Described> d;
    for (const Case& c : kCases) d[c.name] = run(pcap_packet(c.name));

    const ipf_pktinfo& rst = d["tcp_rst"].pi;
    EXPECT_EQ(rst.pi_tcpf, 0x04);
    EXPECT_EQ(rst.pi_data[0], 1234u);
    EXPECT_EQ(rst.pi_data[1], 80u);
    EXPECT_EQ(rst.pi_p, 6);
    EXPECT_EQ(rst.pi_family, 2);
    EXPECT_EQ(rst.pi_hlen, 20);
    EXPECT_EQ(rst.pi_plen, 40u);
    EXPECT_EQ(rst.pi_dlen, 20u);
    EXPECT_EQ(d["tcp_syn_push"].pi.pi_tcpf, 0x0a);

    // 8184 x 8 + 1400 runs past the largest datagram.
    EXPECT_EQ(d["frag_8184"].pi.pi_off, 65472);
    EXPECT_EQ(d["frag_8184"].pi.pi_dlen, 1400u);
    EXPECT_EQ(d["frag_mid"].pi.pi_off, 800);

    // Record route of 3 bytes gives no bit, of 7 bytes 0x2.
    EXPECT_EQ(d["rr3"].pi.pi_optmsk, 0u);
    EXPECT_EQ(d["rr7"].pi.pi_optmsk, 0x2u);
    // RFC 1108: level 0x5a is bit 0x4; authority 03 07 keeps both bytes.
    EXPECT_EQ(d["rfc1108"].pi.pi_secmsk, 0x4);
    EXPECT_EQ(d["rfc1108"].pi.pi_auth, 0x0307);
    EXPECT_EQ(d["rfc1108"].pi.pi_optmsk, 0x100u);
    // CIPSO domain 01 02 03 04 as stored: high half, low half; tag level 5.
    uint32_t dom;
    const uint8_t db[4] = {1, 2, 3, 4};
    memcpy(&dom, db, 4);
    EXPECT_EQ(d["cipso_good"].pi.pi_secmsk, static_cast<uint16_t>(dom >> 16));
    uint16_t auth = static_cast<uint16_t>(dom & 0xffff);
    if ((auth & 0x100) == 0) auth &= 0xff00;  // the second byte only when the first says so
    EXPECT_EQ(d["cipso_good"].pi.pi_auth, auth);
    EXPECT_EQ(d["cipso_good"].pi.pi_cipso_level, 5);
    EXPECT_EQ(d["cipso_good"].pi.pi_optmsk, 0x800u);
    EXPECT_EQ(d["cipso_badtag"].pi.pi_secmsk, 0);
    EXPECT_EQ(d["cipso_badtag"].pi.pi_auth, 0);

    // ICMP: type and code, identifier, as stored.
    const Bytes echo = pcap_packet("icmp_echo");
    uint16_t tc, id;
    memcpy(&tc, &echo[20], 2);
    memcpy(&id, &echo[24], 2);
    EXPECT_EQ(d["icmp_echo"].pi.pi_data[0], tc);
    EXPECT_EQ(d["icmp_echo"].pi.pi_data[1], id);

    // The authentication header is walked, its protocol recorded.
    EXPECT_EQ(d["ah_tcp"].pi.pi_p, 51);
    EXPECT_EQ(d["ah_tcp"].pi.pi_data[1], 80u);
    EXPECT_EQ(d["ah_tcp"].pi.pi_dlen, 20u);
    // GRE with a key: the call identifier (bytes 6-7) as stored.
    const Bytes gre = pcap_packet("gre_key");
    uint16_t call;
    memcpy(&call, &gre[26], 2);
    EXPECT_EQ(d["gre_key"].pi.pi_data[0], call);

    // IPv6: a jumbogram has no payload length, so nothing to walk.
    EXPECT_EQ(d["v6_jumbo"].pi.pi_plen, 40u);
    EXPECT_EQ(d["v6_jumbo"].pi.pi_dlen, 0u);
    EXPECT_EQ(d["v6_jumbo"].pi.pi_family, 24);
    // Hop-by-hop and authentication headers: bits 0x1 and 0x20, not bad.
    EXPECT_EQ(d["v6_hbh_ah"].pi.pi_optmsk, 0x21u);
    EXPECT_EQ(d["v6_hbh_ah"].pi.pi_p, 58);
    EXPECT_EQ(d["v6_frag_short"].pi.pi_id, htonl(0x11223344));
    EXPECT_EQ(word(d["v6_frag_short"], 9), 1u);
    EXPECT_EQ(d["v6_tcp_syn"].pi.pi_p, 6);
    EXPECT_EQ(d["v6_tcp_syn"].pi.pi_data[0], 1234u);
}

TEST_F(Describe, ChainsCutAnywhereDescribeTheSame) {
    for (const Case& c : kCases) {
        const Bytes b = pcap_packet(c.name);
        const std::string whole = summary(run(b));
        const int n = static_cast<int>(b.size());
        for (int at = 1; at < n; at++) {
            EXPECT_EQ(summary(run(b, {at})), whole) << c.name << " cut at " << at;
        }
        EXPECT_EQ(summary(run(b, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                  1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1})),
                  whole)
            << c.name << " in one-byte pieces";
        EXPECT_EQ(summary(run(b, {20, 3, 5, 7, 11, 13})), whole) << c.name;
    }
}

TEST_F(Describe, TruncatedPacketsAreNeverReadPastTheirData) {
    // The header says more than the chain holds: whatever the walk
    // concludes, it must not depend on bytes beyond the data.
    for (const Case& c : kCases) {
        const Bytes b = pcap_packet(c.name);
        const int hlen = (b[0] >> 4) == 6 ? 40 : (b[0] & 0xf) * 4;
        for (size_t len = static_cast<size_t>(hlen); len < b.size(); len++) {
            const Bytes t(b.begin(), b.begin() + static_cast<long>(len));
            for (const std::vector<int>& cut : {std::vector<int>{}, std::vector<int>{hlen, 1, 2}}) {
                const Described z = run(t, cut, 0x00);
                EXPECT_EQ(summary(run(t, cut, 0xff)), summary(z)) << c.name << " truncated to " << len;
                EXPECT_TRUE(z.inside) << c.name << " truncated to " << len;
            }
        }
    }
}

TEST_F(Describe, FramePaddingIsCutToThePacketsOwnLength) {
    // A short packet in a frame filled to the link's minimum: the pad is no
    // part of the packet for anything that reads it after the description.
    for (const char* name : {"tcp_syn", "udp_good", "icmp_echo", "v6_tcp_syn", "v6_hbh_ah"}) {
        const Bytes b = pcap_packet(name);
        ASSERT_FALSE(b.empty()) << name;
        const std::string whole = summary(run(b));
        for (size_t pad : {1u, 6u, 26u}) {
            Bytes padded = b;
            padded.insert(padded.end(), pad, 0xee);
            for (const std::vector<int>& cut : {std::vector<int>{}, std::vector<int>{static_cast<int>(b.size()) - 1},
                                                std::vector<int>{static_cast<int>(b.size())}}) {
                const Described d = run(padded, cut);
                EXPECT_EQ(summary(d), whole) << name << " with " << pad << " bytes of pad";
                EXPECT_EQ(d.pi.pi_plen, b.size()) << name;
                EXPECT_EQ(d.chainlen, b.size()) << name << " with " << pad << " bytes of pad";
            }
        }
    }
}

TEST_F(Describe, ShortTcpAndUdpAreShortNotLost) {
    // A datagram whose own lengths say there is not enough for the header.
    Bytes tcp = pcap_packet("tcp_syn");
    tcp.resize(30);
    inet_test::put16(tcp, 2, 30);
    const Described d = run(tcp);
    EXPECT_EQ(d.rc, 0);
    EXPECT_NE(d.pi.pi_flx & PI_SHORT, 0u);
    EXPECT_EQ(d.pi.pi_data[0], 1234u);  // the ports were there
    EXPECT_EQ(word(d, 3), 1u);

    Bytes udp = pcap_packet("udp_good");
    udp.resize(23);
    inet_test::put16(udp, 2, 23);
    const Described u = run(udp);
    EXPECT_EQ(u.rc, 0);
    EXPECT_NE(u.pi.pi_flx & PI_SHORT, 0u);
    EXPECT_EQ(u.pi.pi_cksum, 0);
}

TEST_F(Describe, HardwareChecksumFlagsDecideWhenTheInterfaceOffersThem) {
    const Bytes good = pcap_packet("udp_good");
    const Bytes bad = pcap_packet("udp_bad");
    struct ifnet rx {};
    rx.if_csum_flags_rx = M_CSUM_UDPv4 | M_CSUM_TCPv4;
    struct ifnet none {};
    struct Row {
        const Bytes* b;
        struct ifnet* ifp;
        uint32_t flags, data;
        int verdict;
        bool isbad;
    } rows[] = {
        {&bad, &rx, M_CSUM_UDPv4, 0, 1, false},                     // hardware says good
        {&good, &rx, M_CSUM_UDPv4 | M_CSUM_TCP_UDP_BAD, 0, -1, true}, // hardware says bad
        {&bad, &rx, M_CSUM_UDPv4 | M_CSUM_DATA, 0xffff, 1, false},  // sum checks out
        {&good, &rx, M_CSUM_UDPv4 | M_CSUM_DATA, 0x1234, -1, true},
        {&bad, &none, M_CSUM_UDPv4, 0, -1, true},                   // interface cannot: software
        {&good, &rx, M_CSUM_TCPv4, 0, 1, false},                    // not this protocol's bit: software
    };
    for (const Row& r : rows) {
        const Described d = run(*r.b, {}, 0, r.ifp, r.flags, r.data);
        EXPECT_EQ(d.pi.pi_cksum, r.verdict) << summary(d);
        EXPECT_EQ((d.pi.pi_flx & PI_BAD) != 0, r.isbad) << summary(d);
    }
    // Packets the filter built itself are not checked at all.
    Described d;
    memset(&softc.stats, 0, sizeof softc.stats);
    struct mbuf* m = inet_test::chain(bad);
    d.pi.pi_main_soft = &softc;
    d.pi.pi_m = m;
    d.pi.pi_mp = &m;
    d.pi.pi_flx = PI_NOCKSUM;
    ASSERT_EQ(ipf_makefrip(20, mtod(m, struct ip*), &d.pi), 0);
    EXPECT_EQ(d.pi.pi_cksum, 0);
    EXPECT_EQ(d.pi.pi_flx & PI_BAD, 0u);
    m_freem(m);
}

TEST_F(Describe, PullupsKeepPointersOnTheMovedHeaders) {
    // An IPv6 fragment header beyond the first buffer: after the walk the
    // recorded pointers are within the (new) first buffer and point at the
    // right bytes.
    const Bytes b = pcap_packet("v6_frag_short");
    struct mbuf* m = inet_test::chain(b, {40, 2, 2});
    ipf_pktinfo pi{};
    pi.pi_main_soft = &softc;
    pi.pi_m = m;
    pi.pi_mp = &m;
    ASSERT_EQ(ipf_makefrip(40, mtod(m, struct ip*), &pi), 0);
    EXPECT_EQ(pi.pi_m, m);
    ASSERT_NE(pi.pi_fraghdr, nullptr);
    const uint8_t* fh = reinterpret_cast<const uint8_t*>(pi.pi_fraghdr);
    EXPECT_EQ(fh, mtod(m, uint8_t*) + 40);
    EXPECT_EQ(fh[0], 6);
    EXPECT_EQ(static_cast<uint8_t*>(pi.pi_dp), mtod(m, uint8_t*) + 48);
    EXPECT_GE(m->m_len, 48);
    m_freem(m);

    // A long pull-up (beyond a plain one's 200 bytes) into a chain of small buffers.
    Bytes big = pcap_packet("udp_good");
    big.resize(600);
    inet_test::put16(big, 2, 600);
    inet_test::put16(big, 24, 580);
    inet_test::put16(big, 26, 0);  // no checksum
    struct mbuf* c = inet_test::chain(big, {20, 100, 100, 100, 100, 100, 80});
    ipf_pktinfo p2{};
    p2.pi_main_soft = &softc;
    p2.pi_m = c;
    p2.pi_mp = &c;
    ASSERT_EQ(ipf_makefrip(20, mtod(c, struct ip*), &p2), 0);
    ASSERT_EQ(ipf_coalesce(&p2), 1);
    EXPECT_EQ(p2.pi_m, c);
    EXPECT_EQ(c->m_len, 600);
    EXPECT_EQ(static_cast<int>(mbufchainlen(c)), 600);
    EXPECT_NE(p2.pi_flx & PI_COALESCE, 0u);
    EXPECT_EQ(memcmp(mtod(c, uint8_t*), big.data(), 600), 0);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(p2.pi_ip), mtod(c, uint8_t*));
    m_freem(c);
}

TEST_F(Describe, APacketThatCannotBeMadeContiguousIsLostAndCounted) {
    // An ICMP error larger than one cluster cannot be made contiguous: the
    // chain is freed, the caller's pointer emptied, and the loss counted.
    Bytes b = pcap_packet("icmp_needfrag_ours");
    b.resize(3000);
    inet_test::put16(b, 2, 3000);
    struct mbuf* m = inet_test::chain(b, {1500});
    ipf_pktinfo pi{};
    pi.pi_main_soft = &softc;
    pi.pi_m = m;
    pi.pi_mp = &m;
    memset(&softc.stats, 0, sizeof softc.stats);
    EXPECT_EQ(ipf_makefrip(20, mtod(m, struct ip*), &pi), -1);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(pi.pi_m, nullptr);
    EXPECT_EQ(pi.pi_reason, 11);
    EXPECT_EQ(softc.stats[0].st_lost, 1u);           // word 7
    EXPECT_EQ(softc.stats[0].st_icmp_coalesce, 1u);  // word 0
    EXPECT_EQ(softc.stats[0].st_coalesce_fail, 1u);  // word 35
    EXPECT_EQ(softc.stats[0].st_pull_fail, 1u);
}

TEST_F(Describe, ChecksumHelpers) {
    // RFC 1071's example words: sum 0xddf2, checksum 0x220d.
    const uint8_t w[8] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    const u_short c = ipf_cksum(reinterpret_cast<const u_short*>(w), 8);
    uint8_t out[2];
    memcpy(out, &c, 2);
    EXPECT_EQ(out[0] << 8 | out[1], 0x220d);
    // An odd final byte is the low byte of its word in memory order.
    const uint8_t odd[3] = {0x12, 0x34, 0x56};
    uint16_t a;
    memcpy(&a, odd, 2);
    EXPECT_EQ(ipf_cksum(reinterpret_cast<const u_short*>(odd), 3), static_cast<u_short>(~(a + 0x56u)) & 0xffff);

    struct mbuf* m = inet_test::chain(pcap_packet("tcp_rst"), {3, 5});
    EXPECT_EQ(mbufchainlen(m), 40u);
    m->m_flags &= ~M_PKTHDR;
    EXPECT_EQ(mbufchainlen(m), 40u);
    m->m_flags |= M_PKTHDR;
    m_freem(m);
}

}  // namespace
