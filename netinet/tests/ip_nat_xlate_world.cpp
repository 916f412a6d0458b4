// The translation tests' filter instance, packets and checksum recompute.
#include "netinet/tests/ip_nat_xlate_world.h"

#include <stdlib.h>
#include <string.h>

#include "netinet/ip.h"

namespace natx_test {

namespace {

// Builds a small NAT filter instance in memory, fills it with rules and sessions, and makes IPv4
// packets whose checksums are computed from scratch. world_up must run first, because the rule
// builders and world_finalise reach the tables through the shared g_world pointer; world_down then
// frees what those calls recorded in it. Packets start in ip_header, get a transport part appended
// and are checksummed last; describe turns the raw bytes into an ipf_pktinfo. ip_header_ok and
// check_sums recompute the sums over a packet from its bytes alone, without using the session's
// stored deltas.
uint32_t H(uint32_t k, uint32_t l, uint32_t m) { return ipf_nat_hashfn(k, l, m); }

uint32_t fold(uint32_t x) {
    x = (x & 0xffff) + (x >> 16);
    return (x & 0xffff) + (x >> 16);
}
// Adds the two halves once and does not fold the carry back, so the result can exceed 16 bits:
// 0xffffffff gives 0x1fffe.
uint32_t lsum(uint32_t x) { return (x & 0xffff) + (x >> 16); }

// Sums big-endian 16-bit words onto the seed s. An odd last byte counts as the high half of a word
// padded with zero, as the Internet checksum requires.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t s = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
    return s;
}
// The seed lets a pseudo-header sum be carried in. Words 0xfffe and 0x0003 sum to 0x10001, fold to
// 0x0002 and give 0xfffd. Summing again with 0xfffd stored in the data folds to 0xffff and returns
// 0, which is the test the checking functions use.
uint16_t cksum(const uint8_t* p, size_t n, uint32_t s = 0) {
    s = sum16(p, n, s);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(~s);
}
void put16(Bytes& b, size_t off, uint16_t v) {
    b[off] = static_cast<uint8_t>(v >> 8);
    b[off + 1] = static_cast<uint8_t>(v);
}
// Copies the value as it lies in memory, so it must already be in network order, unlike put16,
// which takes a host-order value.
void put32(Bytes& b, size_t off, uint32_t netv) { memcpy(&b[off], &netv, 4); }

// Returns a 20-byte header without options and with its checksum still zero. The total must
// already count the transport bytes that the caller appends afterwards.
Bytes ip_header(const char* src, const char* dst, uint8_t p, size_t total) {
    Bytes b(20, 0);
    // Version 4 and a header length of five 32-bit words, which is 20 bytes.
    b[0] = 0x45;
    put16(b, 2, static_cast<uint16_t>(total));
    put16(b, 4, 0x1234);
    b[8] = 64;
    b[9] = p;
    put32(b, 12, addr(src));
    put32(b, 16, addr(dst));
    return b;
}

// Sum over the pseudo-header of the packet at b (IPv4 header at 0).
uint32_t pseudo(const Bytes& b, size_t hl, size_t l4len) {
    // Source and destination addresses are adjacent at offsets 12 to 19, so one run of eight bytes
    // covers both.
    uint32_t s = sum16(&b[12], 8);
    return s + b[9] + static_cast<uint32_t>(l4len);
}

}  // namespace

uint16_t get16(const Bytes& b, size_t off) { return static_cast<uint16_t>(b[off] << 8 | b[off + 1]); }
// Returns the four bytes unconverted, so the result compares directly with addr() but needs ntohl
// before any arithmetic.
uint32_t get32(const Bytes& b, size_t off) {
    uint32_t v;
    memcpy(&v, &b[off], 4);
    return v;
}
// Expects only digits and dots. Each dot moves on to the next octet, and octets not given stay
// zero, so "10.1" yields 10.1.0.0.
uint32_t addr(const char* dotted) {
    uint8_t b[4] = {};
    int i = 0;
    for (const char* p = dotted; *p != 0 && i < 4; p++) {
        if (*p == '.') {
            i++;
            continue;
        }
        b[i] = static_cast<uint8_t>(b[i] * 10 + (*p - '0'));
    }
    // Copying the octets in written order makes the result network order on any host.
    uint32_t v;
    memcpy(&v, b, 4);
    return v;
}

// Everything is calloc'd, so hash buckets, rule chains, mask sets and counters start out empty.
// The table sizes set here must match the allocations below, since the world functions reduce rule
// hashes by the same kWorldRulesSize.
void world_up(World* w) {
    w->softc = static_cast<ipf_main_soft*>(calloc(1, sizeof(ipf_main_soft)));
    w->softn = static_cast<ipf_nat_soft*>(calloc(1, sizeof(ipf_nat_soft)));
    ipf_main_soft* softc = w->softc;
    ipf_nat_soft* softn = w->softn;
    rw_init(&softc->nat_table_lock);
    mutex_init(&softn->ipf_nat_new, MUTEX_DEFAULT, IPF_MUTEX_IPL);
    softc->nat_soft = softn;
    softn->ipf_nat_table_sz = kWorldTableSize;
    softn->ipf_nat_maprules_sz = kWorldRulesSize;
    softn->ipf_nat_rdrrules_sz = kWorldRulesSize;
    for (int i = 0; i < 2; i++) {
        softn->ipf_nat_table[i] = static_cast<ipf_nat_session**>(calloc(kWorldTableSize, sizeof(void*)));
        softn->ipf_nat_stat.ns_side[i].ns_bucketlen = static_cast<uint32_t*>(calloc(kWorldTableSize, 4));
    }
    softn->ipf_nat_map_rules = static_cast<ipf_nat_rule**>(calloc(kWorldRulesSize, sizeof(void*)));
    softn->ipf_nat_rdr_rules = static_cast<ipf_nat_rule**>(calloc(kWorldRulesSize, sizeof(void*)));
    // There is one current world at a time; a second world_up redirects all later rule and session
    // calls to the new one.
    g_world = w;
}

// Frees sessions, rules and hostmaps through the world's own lists and not through the hash
// tables, so a session that was unlinked earlier is still released exactly once.
void world_down(World* w) {
    ipf_nat_soft* softn = w->softn;
    for (auto* n : w->owned) {
        // The lock lives inside the session, so it has to be destroyed before the memory goes.
        mutex_destroy(&n->nat_lock);
        free(n);
    }
    for (auto* r : w->rules) free(r);
    for (auto* h : w->hostmaps) free(h);
    for (int i = 0; i < 2; i++) {
        free(softn->ipf_nat_table[i]);
        free(softn->ipf_nat_stat.ns_side[i].ns_bucketlen);
    }
    free(softn->ipf_nat_map_rules);
    free(softn->ipf_nat_rdr_rules);
    mutex_destroy(&softn->ipf_nat_new);
    rw_destroy(&w->softc->nat_table_lock);
    free(softn);
    free(w->softc);
    *w = World{};
    g_world = nullptr;
}

namespace {

// Keeps the set free of duplicates and sorted from the longest mask to the shortest. Adding
// 0xffff0000 to {0xffffff00, 0xff000000} shifts 0xff000000 up one place and stores the new mask at
// index 1. Masks are compared in host order, because network-order values would not sort by length
// on a little-endian machine.
void add_mask(ipf_inet_maskset& set, uint32_t mask_host) {
    for (int i = 0; i < set.ms_nmasks; i++)
        if (set.ms_masks[i] == mask_host) return;
    int i = set.ms_nmasks++;
    while (i > 0 && set.ms_masks[i - 1] < mask_host) {
        set.ms_masks[i] = set.ms_masks[i - 1];
        --i;
    }
    set.ms_masks[i] = mask_host;
}

}  // namespace

// The world owns the returned rule and world_down frees it, so callers must not. The rule is not
// yet in a lookup table; the map and redirect builders do that.
ipf_nat_rule* world_rule(uint32_t kind) {
    auto* np = static_cast<ipf_nat_rule*>(calloc(1, sizeof(ipf_nat_rule)));
    np->in_redir = kind;
    np->in_v[0] = np->in_v[1] = 4;
    np->in_osrc.na_atype = np->in_odst.na_atype = FRI_NORMAL;
    // Index 0 could be taken for a real entry in zeroed memory, so the name offsets are set to -1
    // explicitly.
    np->in_ifnames[0] = np->in_ifnames[1] = np->in_plabel = -1;
    g_world->rules.push_back(np);
    g_world->softn->ipf_nat_list = np;
    return np;
}

ipf_nat_rule* world_map_rule(const char* src, const char* mask, const char* nsrc, uint16_t sport, uint32_t flags) {
    ipf_nat_soft* softn = g_world->softn;
    ipf_nat_rule* np = world_rule(NAT_MAP);
    np->in_flags = flags;
    np->in_osrc.na_addr.i6[0] = addr(src) & addr(mask);
    np->in_osrc.na_mask.i6[0] = addr(mask);
    np->in_nsrc.na_addr.i6[0] = addr(nsrc);
    np->in_nsrc.na_mask.i6[0] = 0xffffffff;
    np->in_spnext = sport;
    const uint32_t b = ipf_nat_hashfn(np->in_osrc.na_addr.i6[0], 0, 0xffffffff) % kWorldRulesSize;
    // Walks to the terminating null link and appends there, so rules sharing a bucket keep the
    // order in which they were added.
    ipf_nat_rule** pp = &softn->ipf_nat_map_rules[b];
    while (*pp != nullptr) pp = &(*pp)->in_mnext;
    *pp = np;
    // Remembers the address of the link that points at this rule, which allows removal without
    // walking the chain again.
    np->in_pmnext = pp;
    add_mask(softn->ipf_nat_map_mask, ntohl(addr(mask)));
    return np;
}

ipf_nat_rule* world_rdr_rule(const char* dst, uint16_t lo, uint16_t hi, const char* ndst, uint16_t nlo, uint16_t nhi,
                             uint32_t flags) {
    ipf_nat_soft* softn = g_world->softn;
    ipf_nat_rule* np = world_rule(NAT_REDIRECT);
    np->in_flags = flags;
    // IPN_UDP in the flags selects UDP, and anything else gives a TCP rule.
    np->in_pr[0] = np->in_pr[1] = (flags & IPN_UDP) ? IPPROTO_UDP : IPPROTO_TCP;
    np->in_odst.na_addr.i6[0] = addr(dst);
    np->in_odst.na_mask.i6[0] = 0xffffffff;
    np->in_odport = lo;
    np->in_dtop = hi;
    np->in_ndst.na_addr.i6[0] = addr(ndst);
    np->in_ndst.na_mask.i6[0] = 0xffffffff;
    np->in_ndst.na_atype = FRI_NORMAL;
    np->in_dpmin = nlo;
    np->in_dpmax = nhi;
    np->in_dpnext = nlo;
    // Redirects are hashed by their original destination, whereas map rules are hashed by original
    // source. The mask is always a full 32 bits, so the address needs no masking first.
    const uint32_t b = ipf_nat_hashfn(np->in_odst.na_addr.i6[0], 0, 0xffffffff) % kWorldRulesSize;
    ipf_nat_rule** pp = &softn->ipf_nat_rdr_rules[b];
    while (*pp != nullptr) pp = &(*pp)->in_rnext;
    *pp = np;
    np->in_prnext = pp;
    add_mask(softn->ipf_nat_rdr_mask, 0xffffffff);
    return np;
}

// Computes both hash values independently of the table code. The source address and port are
// hashed first, the destination port is added to that result, and the sum is hashed with the
// destination address.
void world_hashvalues(const ipf_nat_session* nat, uint32_t hv[2]) {
    uint32_t sp0 = 0, dp0 = 0, sp1 = 0, dp1 = 0;
    // Wildcard sessions hash with all ports zero, since their ports are not fixed yet.
    if (!(nat->nat_flags & SI_WILDP)) {
        if (nat->nat_flags & IPN_TCPUDP) {
            sp0 = nat->nat_osport;
            dp0 = nat->nat_odport;
            sp1 = nat->nat_nsport;
            dp1 = nat->nat_ndport;
        } else if (nat->nat_flags & IPN_ICMPQUERY) {
            // An ICMP query has no ports, so its identifier takes the destination port's place and
            // the source port stays zero.
            dp0 = nat->nat_oicmpid;
            dp1 = nat->nat_nicmpid;
        }
    }
    const uint32_t h0 = H(nat->nat_odst.i6[0], H(nat->nat_osrc.i6[0], sp0, 0xffffffff) + dp0, 0xffffffff);
    const uint32_t h1 = H(nat->nat_ndst.i6[0], H(nat->nat_nsrc.i6[0], sp1, 0xffffffff) + dp1, 0xffffffff);
    // With an odd nat_dir, slot 0 holds the hash of the original addresses and slot 1 that of the
    // translated ones; an even nat_dir swaps them.
    if (nat->nat_dir & 1) {
        hv[0] = h0;
        hv[1] = h1;
    } else {
        hv[0] = h1;
        hv[1] = h0;
    }
}

// Call it after addresses, ports, protocol, flags and direction are set, because the deltas and
// hashes are derived from them once. The session must be heap memory that free() accepts, as the
// world takes ownership.
void world_finalise(ipf_nat_session* nat) {
    ipf_nat_soft* softn = g_world->softn;
    auto host = [](uint32_t a) { return ntohl(a); };
    if (nat->nat_pr[0] == IPPROTO_ICMP) {
        // The ICMP checksum has no pseudo-header, so only the identifier change counts and the
        // addresses are left out.
        nat->nat_sumd = ipf_nat_cksum_delta(ntohs(nat->nat_oicmpid), ntohs(nat->nat_nicmpid));
    } else {
        const uint32_t s1 = lsum(host(nat->nat_osrc.i6[0])) + ntohs(nat->nat_osport);
        const uint32_t s2 = lsum(host(nat->nat_nsrc.i6[0])) + ntohs(nat->nat_nsport);
        const uint32_t d1 = lsum(host(nat->nat_odst.i6[0])) + ntohs(nat->nat_odport);
        const uint32_t d2 = lsum(host(nat->nat_ndst.i6[0])) + ntohs(nat->nat_ndport);
        nat->nat_sumd = ipf_nat_cksum_delta(s1, s2) + ipf_nat_cksum_delta(d1, d2);
    }
    uint32_t ps = (nat->nat_dir & 1) ? lsum(host(nat->nat_nsrc.i6[0])) + lsum(host(nat->nat_ndst.i6[0]))
                                     : lsum(host(nat->nat_osrc.i6[0])) + lsum(host(nat->nat_odst.i6[0]));
    ps += static_cast<uint32_t>(nat->nat_pr[1]);
    nat->nat_pseudo = (ps & 0xffff) + (ps >> 16);
    // The IP header checksum covers addresses but no ports, so this delta is kept apart from
    // nat_sumd.
    nat->nat_ipsumd = ipf_nat_cksum_delta(host(nat->nat_osrc.i6[0]), host(nat->nat_nsrc.i6[0])) +
                      ipf_nat_cksum_delta(host(nat->nat_odst.i6[0]), host(nat->nat_ndst.i6[0]));
    mutex_init(&nat->nat_lock, MUTEX_DEFAULT, IPF_MUTEX_IPL);
    nat->nat_ref = 1;
    // The hash values are stored in the session before it is linked into the table.
    world_hashvalues(nat, nat->nat_hv);
    ipf_nat_hashtab_link(softn, nat);
    nat->nat_next = softn->ipf_nat_instances;
    softn->ipf_nat_instances = nat;
    softn->ipf_nat_stat.ns_active++;
    if (nat->nat_flags & SI_WILDP) softn->ipf_nat_stat.ns_wilds++;
    g_world->owned.push_back(nat);
}

void world_unlink(ipf_nat_session* nat) {
    // A null back pointer means the session is not in the table, and the call then does nothing.
    // The session stays in the owned list either way.
    if (nat->nat_phnext[0] != nullptr) ipf_nat_hashtab_unlink(g_world->softn, nat);
}

// Fills fin from the header's own length fields, so the buffer must hold as many bytes as the
// header claims. fin keeps pointers into that buffer and is valid only while the buffer stays in
// place.
void describe(ipf_pktinfo* fin, uint8_t* ip, int hlen) {
    const uint16_t total = static_cast<uint16_t>(ip[2] << 8 | ip[3]);
    fin->pi_v = 4;
    fin->pi_hlen = static_cast<uint16_t>(hlen);
    fin->pi_plen = total;
    fin->pi_dlen = total > hlen ? total - hlen : 0;
    fin->pi_p = ip[9];
    fin->pi_tos = ip[1];
    fin->pi_ttl = ip[8];
    memset(&fin->pi_src, 0, sizeof(fin->pi_src));
    memset(&fin->pi_dst, 0, sizeof(fin->pi_dst));
    memcpy(&fin->pi_src.i6[0], ip + 12, 4);
    memcpy(&fin->pi_dst.i6[0], ip + 16, 4);
    fin->pi_ip = reinterpret_cast<struct ip*>(ip);
    fin->pi_dp = ip + hlen;
    fin->pi_data[0] = fin->pi_data[1] = 0;
    // Clears flags left from an earlier packet but keeps PI_COALESCE if the caller had set it.
    fin->pi_flx &= PI_COALESCE;
    if (hlen > 20) fin->pi_flx |= PI_OPTIONS;
    // Keeps the more-fragments bit and the 13-bit offset and drops don't-fragment. 0x4000 becomes
    // 0, so it is no fragment; 0x2005 sets PI_FRAG with offset 5 * 8 = 40, which also sets
    // PI_FRAGBODY.
    const uint16_t off = static_cast<uint16_t>((ip[6] << 8 | ip[7]) & 0x3fff);
    if (off) fin->pi_flx |= PI_FRAG;
    fin->pi_off = static_cast<uint16_t>((off & 0x1fff) * 8);
    if (fin->pi_off) fin->pi_flx |= PI_FRAGBODY;
    const uint8_t* l4 = ip + hlen;
    const uint32_t dl = fin->pi_dlen;
    switch (fin->pi_p) {
    case IPPROTO_TCP:
        fin->pi_flx |= PI_TCPUDP;
        // A later fragment carries no transport header, so its first bytes must not be read as
        // ports. A first fragment has offset zero and is still parsed.
        if (fin->pi_off) break;
        if (dl < 20) {
            fin->pi_flx |= PI_SHORT;
        } else {
            fin->pi_tcpf = l4[13];
        }
        // The ports fill the first four bytes, so they are read even from a header already marked
        // short.
        if (dl >= 4) {
            fin->pi_data[0] = static_cast<uint32_t>(l4[0] << 8 | l4[1]);
            fin->pi_data[1] = static_cast<uint32_t>(l4[2] << 8 | l4[3]);
        }
        break;
    case IPPROTO_UDP:
        fin->pi_flx |= PI_TCPUDP;
        if (fin->pi_off) break;
        if (dl < 8) fin->pi_flx |= PI_SHORT;
        if (dl >= 4) {
            fin->pi_data[0] = static_cast<uint32_t>(l4[0] << 8 | l4[1]);
            fin->pi_data[1] = static_cast<uint32_t>(l4[2] << 8 | l4[3]);
        }
        break;
    case IPPROTO_ICMP: {
        if (fin->pi_off) break;
        if (dl < 8) {
            fin->pi_flx |= PI_SHORT;
            break;
        }
        uint16_t w0, w1;
        // The type/code word and the identifier are copied raw and stay in network order, unlike
        // the TCP and UDP ports above, which are converted to host order.
        memcpy(&w0, l4, 2);
        memcpy(&w1, l4 + 4, 2);
        fin->pi_data[0] = w0;
        fin->pi_data[1] = w1;
        const uint8_t t = l4[0];
        // Echo, timestamp, information and address mask messages, requests and replies alike,
        // carry an identifier.
        if (t == 0 || t == 8 || (t >= 13 && t <= 18)) fin->pi_flx |= PI_ICMPQUERY;
        if (t == 3 || t == 4 || t == 5 || t == 11 || t == 12) {
            fin->pi_flx |= PI_ICMPERR;
            // An error needs its own 8 bytes plus at least a 20-byte quoted IP header, hence 28.
            if (dl < 28) fin->pi_flx |= PI_SHORT;
        }
        break;
    }
    default:
        break;
    }
}

Bytes tcp_packet(const char* src, const char* dst, uint16_t sport, uint16_t dport, uint8_t flags,
                 const Bytes& options, size_t payload) {
    // The length of options must be a multiple of 4, since the header length field counts 32-bit
    // words. Four option bytes give 24, so the byte at offset 12 becomes 0x60.
    const size_t thl = 20 + options.size();
    Bytes b = ip_header(src, dst, IPPROTO_TCP, 20 + thl + payload);
    Bytes t(thl + payload, 0);
    put16(t, 0, sport);
    put16(t, 2, dport);
    put32(t, 4, htonl(1000));
    t[12] = static_cast<uint8_t>((thl / 4) << 4);
    t[13] = flags;
    put16(t, 14, 8192);
    if (!options.empty()) memcpy(&t[20], options.data(), options.size());
    // A varying payload (1, 8, 15 and so on) makes altered or shifted bytes show up in a
    // comparison or checksum.
    for (size_t i = 0; i < payload; i++) t[thl + i] = static_cast<uint8_t>(i * 7 + 1);
    b.insert(b.end(), t.begin(), t.end());
    fix_checksums(b);
    return b;
}

Bytes udp_packet(const char* src, const char* dst, uint16_t sport, uint16_t dport, size_t payload, bool zero_sum) {
    Bytes b = ip_header(src, dst, IPPROTO_UDP, 28 + payload);
    Bytes u(8 + payload, 0);
    put16(u, 0, sport);
    put16(u, 2, dport);
    put16(u, 4, static_cast<uint16_t>(8 + payload));
    for (size_t i = 0; i < payload; i++) u[8 + i] = static_cast<uint8_t>(i * 3 + 5);
    b.insert(b.end(), u.begin(), u.end());
    fix_checksums(b);
    // Runs after the checksums are filled in, or the field would be overwritten. Offset 26 is the
    // 20-byte IP header plus 6, and zero there means the sender computed no UDP checksum.
    if (zero_sum) put16(b, 26, 0);
    return b;
}

Bytes icmp_echo(const char* src, const char* dst, uint8_t type, uint16_t id, uint16_t seq) {
    Bytes b = ip_header(src, dst, IPPROTO_ICMP, 20 + 16);
    Bytes c(16, 0);
    c[0] = type;
    put16(c, 4, id);
    put16(c, 6, seq);
    for (size_t i = 8; i < 16; i++) c[i] = static_cast<uint8_t>(i);
    b.insert(b.end(), c.begin(), c.end());
    fix_checksums(b);
    return b;
}

// Quotes the first quote bytes of inner, which must not exceed inner's size. The quoted packet
// keeps its own checksums even when it is cut short; only the outer two are computed here.
Bytes icmp_error(const char* src, const char* dst, uint8_t type, uint8_t code, const Bytes& inner, size_t quote) {
    Bytes b = ip_header(src, dst, IPPROTO_ICMP, 28 + quote);
    Bytes c(8, 0);
    c[0] = type;
    c[1] = code;
    c.insert(c.end(), inner.begin(), inner.begin() + static_cast<long>(quote));
    b.insert(b.end(), c.begin(), c.end());
    put16(b, 10, 0);
    put16(b, 10, cksum(&b[0], 20));
    put16(b, 22, 0);
    put16(b, 22, cksum(&b[20], b.size() - 20));
    return b;
}

// Must run after the last change to the packet. Each field is zeroed before summing, because an
// old value would otherwise be counted in the new checksum.
void fix_checksums(Bytes& b) {
    const size_t hl = (b[0] & 0xf) * 4u;
    put16(b, 10, 0);
    put16(b, 10, cksum(&b[0], hl));
    const size_t l4len = b.size() - hl;
    switch (b[9]) {
    case IPPROTO_TCP:
        put16(b, hl + 16, 0);
        put16(b, hl + 16, cksum(&b[hl], l4len, pseudo(b, hl, l4len)));
        break;
    case IPPROTO_UDP: {
        put16(b, hl + 6, 0);
        uint16_t s = cksum(&b[hl], l4len, pseudo(b, hl, l4len));
        // A computed zero is sent as 0xffff, the same value in one's complement arithmetic,
        // because zero in a UDP header means no checksum.
        put16(b, hl + 6, s == 0 ? 0xffff : s);
        break;
    }
    case IPPROTO_ICMP:
        put16(b, hl + 2, 0);
        put16(b, hl + 2, cksum(&b[hl], l4len));
        break;
    }
}

bool ip_header_ok(const Bytes& b) {
    const size_t hl = (b[0] & 0xf) * 4u;
    // The size test comes first so that a truncated packet is rejected before the sum reads past
    // its end.
    return b.size() >= hl && cksum(&b[0], hl) == 0;
}

// Returns an empty string when the sums hold, otherwise the name of the first one that fails. The
// IP header is tested before the transport part, and other protocols get only the header test.
std::string check_sums(const Bytes& b) {
    const size_t hl = (b[0] & 0xf) * 4u;
    if (cksum(&b[0], hl) != 0) return "IP header checksum";
    const size_t l4len = b.size() - hl;
    switch (b[9]) {
    case IPPROTO_TCP:
        if (cksum(&b[hl], l4len, pseudo(b, hl, l4len)) != 0) return "TCP checksum";
        break;
    case IPPROTO_UDP:
        // A zero field is accepted without summing, which matches packets built with zero_sum.
        if (get16(b, hl + 6) != 0 && cksum(&b[hl], l4len, pseudo(b, hl, l4len)) != 0) return "UDP checksum";
        break;
    case IPPROTO_ICMP:
        if (cksum(&b[hl], l4len) != 0) return "ICMP checksum";
        break;
    }
    (void)fold;
    return "";
}

}  // namespace natx_test
