// Instruction cost of translating one TCP segment of an existing NAT
// session on the way out: a map rule, one session made by the first
// segment, then the same segment (bytes restored and described again
// before each run) through ipf_nat_checkout, which tools/bench-kernel.sh
// profiles by name.

#include "lib/libkern/libkern.h"
#include "net/tests/mbuf_setup.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_nat.h"
#include "netinet/tcp.h"
#include "sys/ktest.h"
#include "sys/mbuf.h"

namespace {

constexpr int kRuns = 256;

// 10.0.0.1:1000 -> 192.0.2.9:80, ACK with 32 bytes of data; checksums
// right (the IPv4 and TCP sums are filled in once by the case).
struct segment {
    // 20 bytes of IPv4 header, 20 of TCP header and 32 of data. The alignment suits the 32-bit
    // fields of both headers.
    alignas(4) uint8_t bytes[72];
};

// Internet checksum over big-endian 16-bit words, starting from s so that a pseudo-header sum can
// be carried in. n must be even, as 20 and 52 are here. Carries are folded back until none is
// left: 0x1fffe becomes 0xfffe + 1 = 0xffff, whose complement is 0.
uint16_t sum16(const uint8_t* p, size_t n, uint32_t s) {
    for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

void build(segment& g) {
    uint8_t* b = g.bytes;
    memset(b, 0, sizeof g.bytes);
    // Version 4 and a header of 5 words, which is 20 bytes.
    b[0] = 0x45;
    // Low byte of the total length. 72 fits in it, so the high byte stays 0 from the memset.
    b[3] = sizeof g.bytes;
    b[8] = 64;
    b[9] = IPPROTO_TCP;
    const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {192, 0, 2, 9};
    memcpy(b + 12, src, 4);
    memcpy(b + 16, dst, 4);
    uint8_t* t = b + 20;
    // 1000 is 0x03e8, stored as 03 e8. Port 80 needs only its low byte, in t[3].
    t[0] = 1000 >> 8;
    t[1] = 1000 & 0xff;
    t[3] = 80;
    t[12] = 5 << 4;
    t[13] = TH_ACK;
    t[14] = 0x20;
    for (int i = 0; i < 32; i++) t[20 + i] = static_cast<uint8_t>(i);
    // Summed while b[10] and b[11] are still zero, as the checksum requires; the TCP sum below
    // likewise relies on t[16] and t[17] being zero.
    const uint16_t ipsum = sum16(b, 20, 0);
    b[10] = static_cast<uint8_t>(ipsum >> 8);
    b[11] = static_cast<uint8_t>(ipsum);
    // The TCP pseudo-header: both addresses from bytes 12 to 19, the protocol, and the TCP length
    // of 52, which is 20 of header plus 32 of data.
    uint32_t ph = 0;
    for (int i = 12; i < 20; i += 2) ph += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
    ph += IPPROTO_TCP + 52;
    const uint16_t tsum = sum16(t, 52, ph);
    t[16] = static_cast<uint8_t>(tsum >> 8);
    t[17] = static_cast<uint8_t>(tsum);
}

// What the packet parser leaves for this segment.
void describe(ipf_pktinfo* fin, ipf_main_soft* softc, struct mbuf* m) {
    // The addresses are read from the mbuf and pi_ip and pi_dp point into it, so the segment's
    // bytes must already be in place. The ports are given in host order, and pi_dlen is pi_plen
    // less the 20-byte IP header.
    memset(fin, 0, sizeof *fin);
    auto* ip = mtod(m, struct ip*);
    fin->pi_main_soft = softc;
    fin->pi_out = 1;
    fin->pi_v = 4;
    fin->pi_p = IPPROTO_TCP;
    fin->pi_hlen = 20;
    fin->pi_plen = 72;
    fin->pi_dlen = 52;
    fin->pi_src.in4 = ip->ip_src;
    fin->pi_dst.in4 = ip->ip_dst;
    fin->pi_data[0] = 1000;
    fin->pi_data[1] = 80;
    fin->pi_tcpf = TH_ACK;
    fin->pi_flx = PI_TCPUDP | PI_COALESCE;
    fin->pi_ip = ip;
    fin->pi_dp = reinterpret_cast<uint8_t*>(ip) + 20;
    fin->pi_m = m;
    fin->pi_rule = -1;
}

}  // namespace

KTEST(bench, nat_checkout_session) {
    mbuf_test_setup();
    static ipf_main_soft softc;
    memset(&softc, 0, sizeof softc);
    rw_init(&softc.nat_table_lock);
    softc.nat_soft = ipf_nat_soft_create(&softc);
    KT_ASSERT_TRUE(softc.nat_soft != nullptr);
    KT_ASSERT_EQ(ipf_nat_soft_init(&softc, softc.nat_soft), 0);
    auto* softn = static_cast<ipf_nat_soft*>(softc.nat_soft);

    // map 10.0.0.0/24 -> 203.0.113.5/32
    ipf_nat_rule* np = ipf_nat_rule_alloc(0, true);
    KT_ASSERT_TRUE(np != nullptr);
    np->in_redir = NAT_MAP;
    np->in_v[0] = np->in_v[1] = 4;
    np->in_flags = IPN_TCPUDP;
    np->in_osrc.na_atype = np->in_nsrc.na_atype = np->in_odst.na_atype = np->in_ndst.na_atype = FRI_NORMAL;
    const uint8_t onet[4] = {10, 0, 0, 0}, omask[4] = {255, 255, 255, 0}, nsrc[4] = {203, 0, 113, 5};
    memcpy(&np->in_osrc.na_addr.i6[0], onet, 4);
    memcpy(&np->in_osrc.na_mask.i6[0], omask, 4);
    memcpy(&np->in_nsrc.na_addr.i6[0], nsrc, 4);
    np->in_nsrc.na_mask.i6[0] = 0xffffffffu;
    np->in_nsrc.na_nextaddr.i6[0] = ntohl(np->in_nsrc.na_addr.i6[0]);
    np->in_ifnames[0] = np->in_ifnames[1] = np->in_plabel = -1;
    ipf_nat_rulelist(softn->ipf_nat_list, softn->ipf_nat_list_tail).insert_tail(np);
    np->in_use = 1;
    ipf_nat_addmap(softn, np);

    segment tmpl;
    build(tmpl);
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    KT_ASSERT_TRUE(m != nullptr);
    // The whole segment sits in one mbuf, so its own length and the packet length are equal.
    m->m_len = m->m_pkthdr.pktlen = sizeof tmpl.bytes;
    m->m_pkthdr.csum_flags = 0;
    ipf_pktinfo fin;
    uint32_t pass = 0;
    // The first pass runs outside the loop, so the session already exists for all kRuns measured
    // calls.
    memcpy(mtod(m, void*), tmpl.bytes, sizeof tmpl.bytes);
    describe(&fin, &softc, m);
    KT_ASSERT_EQ(ipf_nat_checkout(&fin, &pass), 1);  // makes the session
    int translated = 0;
    for (int i = 0; i < kRuns; i++) {
        memcpy(mtod(m, void*), tmpl.bytes, sizeof tmpl.bytes);
        describe(&fin, &softc, m);
        // Only a return of exactly 1 counts as translated, so a single failed run makes the total
        // fall short of kRuns.
        translated += ipf_nat_checkout(&fin, &pass) == 1;
    }
    KT_EXPECT_EQ(translated, kRuns);
    // Offset 12 is the IPv4 source address, which must now be the rule's 203.0.113.5.
    KT_EXPECT_EQ(memcmp(mtod(m, uint8_t*) + 12, nsrc, 4), 0);
    m_freem(m);

    ipf_nat_soft_fini(&softc, softn);
    ipf_nat_soft_destroy(&softc, softn);
    rw_destroy(&softc.nat_table_lock);
}
