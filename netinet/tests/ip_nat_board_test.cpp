// NAT translation on the board with the whole of NAT: the NAT context of
// a filter instance, map and rdr rules filed by the NAT table code,
// sessions made by session creation, and packets through ipf_nat_checkout
// and ipf_nat_checkin, every checksum of every result recomputed from
// scratch (an ICMP error's quoted IP and UDP checksums too).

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

// The longest packet built here is the ICMP error, 20 + 8 + 40 = 68 bytes. No builder checks a
// length against this bound, so a larger payload needs a larger value.
constexpr size_t kMax = 160;

// A packet exactly as on the wire, in network byte order. run() copies translated bytes back into
// the same buffer, so a test inspects the object it sent.
struct pkt {
    alignas(4) uint8_t b[kMax];
    size_t len = 0;
};

// Carries pile up in the upper half of the 32 bits until fold() brings them down. An odd last byte
// counts as the high half of a word: 01 02 03 gives 0x0102 + 0x0300 = 0x0402. A sum may therefore
// be continued through s only after a piece of even length.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t s = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
    return s;
}
uint16_t fold(uint32_t s) {
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    // One pass is not enough, since adding the carry can carry again: 0x1ffff becomes 0x10000 and
    // then 1.
    return static_cast<uint16_t>(s);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
// The bytes are laid down in packet order, so the result can be compared with packet bytes by
// memcmp and stored in address fields without a byte swap.
uint32_t addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t v[4] = {a, b, c, d};
    uint32_t r;
    memcpy(&r, v, 4);
    return r;
}

// Pseudo-header sum of the IPv4 packet at p for its layer-4 length.
uint32_t pseudo(const uint8_t* p, size_t l4len) { return sum16(p + 12, 8) + p[9] + static_cast<uint32_t>(l4len); }

// Every checksum of an IPv4 packet right (a UDP checksum of 0 accepted);
// for an ICMP error also the quoted IP header and, when the quote holds
// the whole datagram, the quoted UDP or TCP checksum.
bool sums_ok(const uint8_t* p, size_t len) {
    const size_t hl = (p[0] & 0xf) * 4u;
    // Summing a region together with its stored checksum gives 0xffff when that checksum is right,
    // so nothing has to be blanked out first.
    if (fold(sum16(p, hl)) != 0xffff) return false;
    const uint8_t* l4 = p + hl;
    const size_t l4len = len - hl;
    switch (p[9]) {
    case IPPROTO_TCP:
        return fold(sum16(l4, l4len, pseudo(p, l4len))) == 0xffff;
    case IPPROTO_UDP:
        return get16(l4 + 6) == 0 || fold(sum16(l4, l4len, pseudo(p, l4len))) == 0xffff;
    case IPPROTO_ICMP: {
        if (fold(sum16(l4, l4len)) != 0xffff) return false;
        // Destination unreachable (3) and time exceeded (11) quote the packet they complain about
        // after 8 bytes of ICMP header; for other types there is nothing further to verify.
        if (l4[0] != 3 && l4[0] != 11) return true;
        const uint8_t* q = l4 + 8;
        const size_t qhl = (q[0] & 0xf) * 4u, qlen = get16(q + 2);
        if (fold(sum16(q, qhl)) != 0xffff) return false;
        // A quote cut short cannot be summed. Because a quoted ICMP packet also stops here, the
        // recursion below goes one level deep at most.
        if (8 + qlen > l4len || q[9] == IPPROTO_ICMP) return true;
        return sums_ok(q, qlen);
    }
    default:
        return true;
    }
}

// Must run after the last change to the packet. It assumes a 20-byte IP header and sets the total
// length from k.len before summing that header.
void fix_sums(pkt& k) {
    uint8_t* p = k.b;
    put16(p + 2, static_cast<uint32_t>(k.len));
    put16(p + 10, 0);
    put16(p + 10, ~fold(sum16(p, 20)) & 0xffff);
    uint8_t* l4 = p + 20;
    const size_t l4len = k.len - 20;
    const size_t at = p[9] == IPPROTO_TCP ? 16 : p[9] == IPPROTO_UDP ? 6 : 2;
    // The field has to be zero while it is summed, or the old value would end up in the new
    // checksum.
    put16(l4 + at, 0);
    const uint32_t s = p[9] == IPPROTO_ICMP ? sum16(l4, l4len) : sum16(l4, l4len, pseudo(p, l4len));
    put16(l4 + at, ~fold(s) & 0xffff);
}

// Leaves the total length, the checksums and the payload zero. The caller fills in the payload and
// then calls fix_sums().
pkt ip_packet(uint8_t proto, uint32_t src, uint32_t dst, size_t l4len) {
    pkt k;
    memset(k.b, 0, sizeof k.b);
    k.len = 20 + l4len;
    k.b[0] = 0x45;
    k.b[8] = 64;
    k.b[9] = proto;
    memcpy(k.b + 12, &src, 4);
    memcpy(k.b + 16, &dst, 4);
    return k;
}

pkt tcp(uint32_t src, uint32_t dst, uint16_t sp, uint16_t dp, uint8_t flags, bool mss) {
    pkt k = ip_packet(IPPROTO_TCP, src, dst, mss ? 24 : 20);
    uint8_t* t = k.b + 20;
    put16(t, sp);
    put16(t + 2, dp);
    // The data offset counts 32-bit words in the upper four bits: 5 for the plain 20 bytes, 6 with
    // the four-byte option.
    t[12] = static_cast<uint8_t>((mss ? 6 : 5) << 4);
    t[13] = flags;
    put16(t + 14, 8192);
    if (mss) {
        // Option kind 2 and length 4, then the value 1460 at offset 22 of the TCP header, which is
        // where the test looks for the clamped one.
        t[20] = 2;
        t[21] = 4;
        put16(t + 22, 1460);
    }
    fix_sums(k);
    return k;
}

pkt udp(uint32_t src, uint32_t dst, uint16_t sp, uint16_t dp) {
    pkt k = ip_packet(IPPROTO_UDP, src, dst, 8 + 12);
    uint8_t* u = k.b + 20;
    put16(u, sp);
    put16(u + 2, dp);
    put16(u + 4, 20);
    for (int i = 0; i < 12; i++) u[8 + i] = static_cast<uint8_t>(i * 5 + 1);
    fix_sums(k);
    return k;
}

// The smallest instance NAT can run in: a zeroed ipf_main_soft with its table lock and NAT
// context. Call up() first, then rule() and run(), and down() only after up() succeeded, since
// down() passes softn on.
struct board_nat {
    ipf_main_soft softc;
    ipf_nat_soft* softn = nullptr;

    bool up() {
        memset(&softc, 0, sizeof softc);
        // The lock exists before the NAT context is created, and down() destroys it only after the
        // context is gone.
        rw_init(&softc.nat_table_lock);
        softc.nat_soft = ipf_nat_soft_create(&softc);
        if (softc.nat_soft == nullptr || ipf_nat_soft_init(&softc, softc.nat_soft) != 0) return false;
        softn = static_cast<ipf_nat_soft*>(softc.nat_soft);
        return true;
    }
    void down() {
        ipf_nat_soft_fini(&softc, softn);
        ipf_nat_soft_destroy(&softc, softn);
        rw_destroy(&softc.nat_table_lock);
    }
    // Puts a bare IPv4 rule on the instance's list without going through the ioctl. The caller
    // still has to set addresses and ports and then file it with ipf_nat_addmap() or
    // ipf_nat_addrdr().
    ipf_nat_rule* rule(uint32_t kind, uint32_t flags) {
        ipf_nat_rule* np = ipf_nat_rule_alloc(0, true);
        if (np == nullptr) return nullptr;
        np->in_redir = kind;
        np->in_v[0] = np->in_v[1] = 4;
        np->in_flags = flags;
        np->in_osrc.na_atype = np->in_nsrc.na_atype = np->in_odst.na_atype = np->in_ndst.na_atype = FRI_NORMAL;
        // Names are offsets into the rule's name area, where 0 is a valid offset, so -1 stands for
        // no name.
        np->in_ifnames[0] = np->in_ifnames[1] = np->in_plabel = -1;
        ipf_nat_rulelist(softn->ipf_nat_list, softn->ipf_nat_list_tail).insert_tail(np);
        np->in_use = 1;
        return np;
    }
    // Through checkout (out) or checkin; the packet's bytes are updated.
    int run(pkt& k, int out) {
        struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
        if (m == nullptr) return -2;
        memcpy(mtod(m, void*), k.b, k.len);
        m->m_len = m->m_pkthdr.pktlen = static_cast<int>(k.len);
        // With no offload flags set, the checksum bytes in the packet itself have to be right
        // after translation.
        m->m_pkthdr.csum_flags = 0;
        ipf_pktinfo fin;
        memset(&fin, 0, sizeof fin);
        fin.pi_main_soft = &softc;
        fin.pi_out = out;
        fin.pi_m = m;
        fin.pi_mp = &m;
        fin.pi_rule = -1;
        auto* ip = mtod(m, struct ip*);
        fin.pi_v = 4;
        fin.pi_p = ip->ip_p;
        fin.pi_hlen = 20;
        fin.pi_plen = static_cast<uint32_t>(k.len);
        fin.pi_dlen = static_cast<uint32_t>(k.len - 20);
        fin.pi_src.in4 = ip->ip_src;
        fin.pi_dst.in4 = ip->ip_dst;
        fin.pi_ip = ip;
        fin.pi_dp = reinterpret_cast<uint8_t*>(ip) + 20;
        fin.pi_flx = PI_COALESCE;
        const uint8_t* l4 = k.b + 20;
        if (fin.pi_p == IPPROTO_TCP || fin.pi_p == IPPROTO_UDP) {
            fin.pi_flx |= PI_TCPUDP;
            // Ports are handed over in host order, while the ICMP words below are copied raw and
            // stay in packet order.
            fin.pi_data[0] = get16(l4);
            fin.pi_data[1] = get16(l4 + 2);
            if (fin.pi_p == IPPROTO_TCP) fin.pi_tcpf = l4[13];
        } else if (fin.pi_p == IPPROTO_ICMP) {
            uint16_t w0, w1;
            memcpy(&w0, l4, 2);
            memcpy(&w1, l4 + 4, 2);
            fin.pi_data[0] = w0;
            fin.pi_data[1] = w1;
            // Echo reply (0) and echo request (8) count as queries; the remaining types are passed
            // as errors, which sends the test's port unreachable down the quoted-packet path.
            fin.pi_flx |= (l4[0] == 0 || l4[0] == 8) ? PI_ICMPQUERY : PI_ICMPERR;
        }
        uint32_t pass = 0;
        const int rv = out ? ipf_nat_checkout(&fin, &pass) : ipf_nat_checkin(&fin, &pass);
        // The packet is read and freed through fin.pi_m, not the local m, so a buffer replaced
        // during translation would still be the one examined and released.
        memcpy(k.b, mtod(fin.pi_m, void*), k.len);
        m_freem(fin.pi_m);
        return rv;
    }
};

}  // namespace

KTEST(nat_board, map_and_rdr_with_every_checksum_recomputed) {
    mbuf_test_setup();
    const uint32_t kInside = addr(10, 0, 0, 1), kRemote = addr(192, 0, 2, 9), kPublic = addr(203, 0, 113, 5),
                   kServer = addr(10, 0, 0, 2);
    static board_nat n;
    KT_ASSERT_TRUE(n.up());

    // map 10.0.0.0/24 -> 203.0.113.5/32, MSS clamped to 1400
    ipf_nat_rule* map = n.rule(NAT_MAP, IPN_TCPUDP);
    KT_ASSERT_TRUE(map != nullptr);
    map->in_osrc.na_addr.i6[0] = addr(10, 0, 0, 0);
    map->in_osrc.na_mask.i6[0] = addr(255, 255, 255, 0);
    map->in_nsrc.na_addr.i6[0] = kPublic;
    map->in_nsrc.na_mask.i6[0] = 0xffffffffu;
    // na_addr holds the address in network order, but the next address to hand out is kept in host
    // order.
    map->in_nsrc.na_nextaddr.i6[0] = ntohl(kPublic);
    map->in_mssclamp = 1400;
    ipf_nat_addmap(n.softn, map);
    // rdr 203.0.113.5 port 8000-8010 -> 10.0.0.2 port 80
    ipf_nat_rule* rdr = n.rule(NAT_REDIRECT, IPN_TCP);
    KT_ASSERT_TRUE(rdr != nullptr);
    rdr->in_pr[0] = rdr->in_pr[1] = IPPROTO_TCP;
    rdr->in_odst.na_addr.i6[0] = kPublic;
    rdr->in_odst.na_mask.i6[0] = 0xffffffffu;
    rdr->in_odport = 8000;
    rdr->in_dtop = 8010;
    rdr->in_ndst.na_addr.i6[0] = kServer;
    rdr->in_ndst.na_mask.i6[0] = 0xffffffffu;
    rdr->in_dpmin = rdr->in_dpmax = rdr->in_dpnext = 80;
    ipf_nat_addrdr(n.softn, rdr);

    // A SYN out: translated source, clamped MSS, right checksums.
    pkt syn = tcp(kInside, kRemote, 1000, 80, TH_SYN, true);
    KT_EXPECT_EQ(n.run(syn, 1), 1);
    KT_EXPECT_EQ(memcmp(syn.b + 12, &kPublic, 4), 0);
    KT_EXPECT_EQ(get16(syn.b + 20 + 22), 1400);
    KT_EXPECT_TRUE(sums_ok(syn.b, syn.len));
    // The map rule sets no port range, so the test reads the port that was chosen and aims the
    // reply at it.
    const uint16_t tport = get16(syn.b + 20);

    // The answer comes back to the inside host's address and port.
    pkt synack = tcp(kRemote, kPublic, 80, tport, TH_SYN | TH_ACK, false);
    KT_EXPECT_EQ(n.run(synack, 0), 1);
    KT_EXPECT_EQ(memcmp(synack.b + 16, &kInside, 4), 0);
    KT_EXPECT_EQ(get16(synack.b + 22), 1000);
    KT_EXPECT_TRUE(sums_ok(synack.b, synack.len));

    // UDP out, and a port unreachable about it from the remote host.
    pkt dgram = udp(kInside, kRemote, 1001, 53);
    KT_EXPECT_EQ(n.run(dgram, 1), 1);
    KT_EXPECT_TRUE(sums_ok(dgram.b, dgram.len));
    // The remote host quotes the datagram as it received it, so the quote holds the already
    // translated bytes; the ICMP part is 8 + 40 = 48 bytes.
    pkt err = ip_packet(IPPROTO_ICMP, kRemote, kPublic, 8 + dgram.len);
    err.b[20] = 3;
    err.b[21] = 3;
    memcpy(err.b + 28, dgram.b, dgram.len);
    fix_sums(err);
    KT_EXPECT_EQ(n.run(err, 0), 1);
    KT_EXPECT_EQ(memcmp(err.b + 16, &kInside, 4), 0);
    KT_EXPECT_EQ(memcmp(err.b + 28 + 12, &kInside, 4), 0);
    // Offset 48 is 20 of outer IP, 8 of ICMP and 20 of quoted IP, so this is the quoted source
    // port, back to what the inside host sent.
    KT_EXPECT_EQ(get16(err.b + 48), 1001);
    KT_EXPECT_TRUE(sums_ok(err.b, err.len));

    // rdr: port 8005 of the range lands on port 85 of the server.
    pkt in = tcp(kRemote, kPublic, 40000, 8005, TH_SYN, false);
    KT_EXPECT_EQ(n.run(in, 0), 1);
    KT_EXPECT_EQ(memcmp(in.b + 16, &kServer, 4), 0);
    // The offset within the range is kept: 8005 - 8000 = 5, and 80 + 5 = 85.
    KT_EXPECT_EQ(get16(in.b + 22), 85);
    KT_EXPECT_TRUE(sums_ok(in.b, in.len));
    pkt back = tcp(kServer, kRemote, 85, 40000, TH_SYN | TH_ACK, false);
    KT_EXPECT_EQ(n.run(back, 1), 1);
    // The server's reply must leave from the public address and port 8005, or the client could not
    // match it to its connection.
    KT_EXPECT_EQ(memcmp(back.b + 12, &kPublic, 4), 0);
    KT_EXPECT_EQ(get16(back.b + 20), 8005);
    KT_EXPECT_TRUE(sums_ok(back.b, back.len));

    // Both rules and the sessions made above are still loaded, so the teardown runs on tables that
    // are not empty.
    n.down();
}
