// The filter tests' instance, rule builders, packets and module recorders.

#include "netinet/tests/ip_fil_test_world.h"

#include <stdlib.h>

#include "netinet/in.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_state.h"
#include "netinet6/ip6.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"
#include "sys/socket.h"

namespace filter_test {

namespace {
// One shared record of canned answers and call counts. The wrapped functions at the end of the
// file read their results from it and add to its counters, so what one test sets stays in force
// for the next until reset_world runs.
World the_world;
// Allocated by the first call of instance() and then reused, so every caller gets the same object.
ipf_main_soft* the_softc;
}  // namespace

World& world() { return the_world; }
// Assigning a fresh World restores the defaults from the header. Rules, groups and tables it
// pointed to are dropped, not freed, and the filter instance is untouched.
void reset_world() { the_world = World(); }

ipf_main_soft* instance() {
    if (the_softc == nullptr) {
        // The locks are set up once, with the allocation. Later calls only put the fields below
        // back to their starting values. Rule lists are not among them, so a test that leaves
        // rules behind passes them on unless it calls clear_rules.
        the_softc = static_cast<ipf_main_soft*>(calloc(1, sizeof(ipf_main_soft)));
        mutex_init(&the_softc->ipid_lock, MUTEX_DEFAULT, SPL_SOFTNET);
        rw_init(&the_softc->rules_lock);
    }
    ipf_main_soft* s = the_softc;
    for (auto& st : s->stats)
        memset(&st, 0, sizeof(st));
    s->running = 1;
    s->default_pass = IPF_DEFAULT_PASS;
    s->min_ttl = 4;
    s->flags = 0;
    s->active = 0;
    s->update_ipid = 0;
    s->chksrc = 0;
    s->last_error = 0;
    return s;
}

uint32_t addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    uint8_t x[4] = {a, b, c, d};
    uint32_t w;
    memcpy(&w, x, 4);
    return w;
}

ipf_rule* make_rule(const RuleSpec& spec) {
    // Names go into one buffer, each ended by a NUL, and the rule refers to them by offset, with
    // -1 for no name. Group "10" with head "20" gives offsets 0 and 3 and six bytes of names,
    // which fr_size adds to the base size.
    std::string names;
    int32_t goff = -1, hoff = -1;
    if (!spec.group.empty()) {
        goff = static_cast<int32_t>(names.size());
        names += spec.group + '\0';
    }
    if (!spec.head.empty()) {
        hoff = static_cast<int32_t>(names.size());
        names += spec.head + '\0';
    }
    ipf_rule* fr = ipf_rule_alloc(static_cast<int32_t>(names.size()));
    if (fr == nullptr)
        abort();
    memcpy(fr->fr_names, names.data(), names.size());
    mutex_init(&fr->fr_lock, MUTEX_DEFAULT, SPL_SOFTNET);
    fr->fr_ref = 1;
    fr->fr_flags = spec.flags | FR_COPIED;
    fr->fr_type = spec.type;
    fr->fr_arg = spec.arg;
    fr->fr_group = goff;
    fr->fr_grhead = hoff;
    fr->fr_icode = spec.icode;
    fr->fr_pps = spec.pps;
    fr->fr_family = AF_INET;
    fr->fr_size = static_cast<int32_t>(IPF_RULE_WIRE_BASE + names.size());
    // The builtin bit is masked off so that a builtin rule of this type gets a match record too.
    // For other types fr_data is not set here.
    if ((spec.type & ~FR_T_BUILTIN) == FR_T_IPF) {
        auto* m = static_cast<ipf_match*>(kern_malloc(sizeof(ipf_match), M_NONBLOCK | M_ZEROFILL));
        if (spec.proto != 0) {
            // The protocol is the fourth byte of the word and the only one with a mask, so the
            // other three are not compared. Protocol 17 gives value 00 00 00 11 and mask 00 00 00
            // ff. With protocol 0 both words keep their zero fill and match anything.
            uint8_t v[4] = {0, 0, 0, spec.proto}, mk[4] = {0, 0, 0, 0xff};
            memcpy(&m->fri_vtpw, v, 4);
            memcpy(&m->frm_vtpw, mk, 4);
        }
        // Only the first word of each address is filled, as the rule is marked AF_INET. The spec
        // holds network order already, so nothing is swapped.
        m->fri_src.a.i6[0] = spec.src;
        m->frm_src.a.i6[0] = spec.srcmask;
        m->fri_dst.a.i6[0] = spec.dst;
        m->frm_dst.a.i6[0] = spec.dstmask;
        m->fri_tuc.tu_src = spec.sport;
        m->fri_tuc.tu_dst = spec.dport;
        m->fri_tuc.tu_fmask = spec.tcpfmask;
        m->fri_tuc.tu_flags = spec.tcpf;
        m->fri_icmp = spec.icmp;
        fr->fr_data = m;
        fr->fr_dsize = sizeof(ipf_match);
    }
    return fr;
}

void append(ipf_rule** list, ipf_rule* fr) {
    // The links are fields of the rule itself, so a rule can be on only one list at a time. The
    // walk to the last entry keeps rules in the order they were appended; an empty list has no
    // last entry and takes the head insertion.
    ilist<&ipf_rule::fr_next, &ipf_rule::fr_pnext> l(*list);
    ipf_rule* last = nullptr;
    for (ipf_rule* r : l)
        last = r;
    if (last == nullptr)
        l.insert_head(fr);
    else
        l.insert_after(last, fr);
}

ipf_group* head_group(ipf_main_soft* softc, ipf_rule* head, const std::string& name) {
    // The group takes its flags from the head rule, so those must be final before this call.
    ipf_group* g = ipf_group_add(softc, name.c_str(), head, head->fr_flags, IPL_LOGIPF, 0);
    head->fr_grphead = g;
    return g;
}

void add_to_group(ipf_group* g, ipf_rule* fr) {
    // Each rule added holds a pointer to the group, and the count goes up by one for it.
    g->fg_ref++;
    fr->fr_grp = g;
    append(&g->fg_start, fr);
}

void clear_rules(ipf_main_soft* softc) {
    (void)ipf_flush(softc, IPL_LOGIPF, FR_INQUE | FR_OUTQUE);
}

// ---- packets

uint16_t cksum(const uint8_t* p, size_t n) {
    // Sums big-endian 16-bit words, so the result is a number whose high byte goes on the wire
    // first. Summing a header that already holds its right checksum gives 0. An empty buffer gives
    // 0xffff.
    uint32_t sum = 0;
    // Writing the bound as i + 1 < n keeps n = 0 from wrapping around, and leaves an odd last byte
    // to the next step, which counts it as the high half of a zero-padded word.
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1)
        sum += static_cast<uint32_t>(p[n - 1] << 8);
    // One fold can carry again, hence the loop: 0x1ffff becomes 0x10000 and then 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

Bytes ipv4(uint8_t proto, uint32_t src, uint32_t dst, const Bytes& l4, uint16_t id, uint16_t off, uint8_t ttl) {
    Bytes b(20);
    // The total length field has 16 bits, so header and payload together must stay within 65535. A
    // length of 328 is stored as 01 48.
    size_t len = 20 + l4.size();
    b[0] = 0x45;
    b[2] = static_cast<uint8_t>(len >> 8);
    b[3] = static_cast<uint8_t>(len);
    b[4] = static_cast<uint8_t>(id >> 8);
    b[5] = static_cast<uint8_t>(id);
    // The caller passes the raw field, flags and offset together, with the offset in units of 8
    // bytes. 0x20b9 means more fragments follow and this one starts at 185 * 8 = 1480.
    b[6] = static_cast<uint8_t>(off >> 8);
    b[7] = static_cast<uint8_t>(off);
    b[8] = ttl;
    b[9] = proto;
    memcpy(&b[12], &src, 4);
    memcpy(&b[16], &dst, 4);
    // The sum must come after the other header fields are set and while bytes 10 and 11 are still
    // zero, or the stored checksum would be wrong.
    uint16_t s = cksum(b.data(), 20);
    b[10] = static_cast<uint8_t>(s >> 8);
    b[11] = static_cast<uint8_t>(s);
    b.insert(b.end(), l4.begin(), l4.end());
    return b;
}

Bytes udp(uint16_t sport, uint16_t dport, size_t payload) {
    // The whole buffer gets the fill byte first; the header bytes are then written over it,
    // leaving the pattern in the payload.
    Bytes b(8 + payload, 0x5a);
    size_t len = b.size();
    b[0] = static_cast<uint8_t>(sport >> 8);
    b[1] = static_cast<uint8_t>(sport);
    b[2] = static_cast<uint8_t>(dport >> 8);
    b[3] = static_cast<uint8_t>(dport);
    b[4] = static_cast<uint8_t>(len >> 8);
    b[5] = static_cast<uint8_t>(len);
    // Over IPv4 a zero UDP checksum means that none was computed.
    b[6] = b[7] = 0;
    return b;
}

Bytes tcp(uint16_t sport, uint16_t dport, uint8_t flags) {
    Bytes b(20, 0);
    b[0] = static_cast<uint8_t>(sport >> 8);
    b[1] = static_cast<uint8_t>(sport);
    b[2] = static_cast<uint8_t>(dport >> 8);
    b[3] = static_cast<uint8_t>(dport);
    // The high four bits give the header length in 32-bit words: 5 * 4 = 20 bytes, so no options.
    // Sequence numbers, window and checksum stay zero.
    b[12] = 0x50;
    b[13] = flags;
    return b;
}

Bytes icmp(uint8_t type, uint8_t code) {
    Bytes b(8, 0);
    b[0] = type;
    b[1] = code;
    return b;
}

Bytes gre(uint8_t b0, uint16_t proto, size_t extra_words) {
    // Four fixed bytes, then zeroed words for the optional fields. Nothing ties their number to
    // the flag bits in b0, so the caller must make them agree, or can have the header claim fields
    // it lacks.
    Bytes b(4 + 4 * extra_words, 0);
    b[0] = b0;
    b[2] = static_cast<uint8_t>(proto >> 8);
    b[3] = static_cast<uint8_t>(proto);
    return b;
}

struct mbuf* packet(const Bytes& b) {
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr)
        abort();
    // A longer packet moves to a cluster so that it stays in one piece: parse reads it as
    // contiguous bytes and w_coalesce refuses a chain. It has to fit in a single cluster.
    if (b.size() > MHLEN)
        m_clget(m, MBUF_NOWAIT);
    memcpy(m->m_data, b.data(), b.size());
    m->m_len = static_cast<int>(b.size());
    m->m_pkthdr.pktlen = static_cast<int>(b.size());
    return m;
}

// ---- the description: what the packet parser fills, for IPv4 and the
// fixed IPv6 header, over a contiguous packet.

namespace {

// Needs pi_m set beforehand, and flags already cleared, because it only ORs bits into pi_flx.
// describe meets both by zeroing the description first.
int parse(int hlen, struct ip* ipv, ipf_pktinfo* fin) {
    auto* p = reinterpret_cast<uint8_t*>(ipv);
    fin->pi_hlen = static_cast<uint16_t>(hlen);
    fin->pi_ip = ipv;
    fin->pi_dp = p + hlen;
    fin->pi_depth = 0;
    fin->pi_rule = -1;
    fin->pi_group[0] = static_cast<char>(255);
    fin->pi_group[1] = 0;
    int v = p[0] >> 4;
    fin->pi_v = static_cast<uint8_t>(v);
    const uint8_t* l4 = p + hlen;
    // Bytes from the IP header to the end of this mbuf, which allows for a header that starts
    // beyond m_data. An IPv4 packet that states 60 bytes with 48 present is cut to 48, leaving 28
    // after a 20-byte header.
    uint32_t avail = static_cast<uint32_t>(fin->pi_m->m_len) - static_cast<uint32_t>(p - reinterpret_cast<uint8_t*>(fin->pi_m->m_data));
    if (v == 4) {
        fin->pi_family = AF_INET;
        fin->pi_tos = p[1];
        fin->pi_plen = static_cast<uint32_t>(p[2] << 8 | p[3]);
        if (fin->pi_plen > avail)
            fin->pi_plen = avail;
        // The values are unsigned, so a packet no longer than its header must give 0 here and not
        // wrap to a huge length.
        fin->pi_dlen = fin->pi_plen > static_cast<uint32_t>(hlen) ? fin->pi_plen - static_cast<uint32_t>(hlen) : 0;
        // The first byte goes in the low half: header bytes 12 34 give 0x3412, the value a
        // little-endian load of the field would give. The offset below is converted to a plain
        // number instead.
        fin->pi_id = static_cast<uint32_t>(p[4] | p[5] << 8);
        uint16_t off = static_cast<uint16_t>(p[6] << 8 | p[7]);
        fin->pi_ttl = p[8];
        fin->pi_p = p[9];
        memcpy(&fin->pi_src.i6[0], p + 12, 4);
        memcpy(&fin->pi_dst.i6[0], p + 16, 4);
        // 0x3fff covers the more-fragments bit and the offset but leaves out don't-fragment. A
        // first fragment, 0x2000, gets PI_FRAG alone; 0x20b9 gets PI_FRAGBODY as well and offset
        // 1480. The largest offset, 0x1fff * 8 = 65528, still fits 16 bits.
        if (off & 0x3fff)
            fin->pi_flx |= PI_FRAG;
        if (off & 0x1fff) {
            fin->pi_flx |= PI_FRAGBODY;
            fin->pi_off = static_cast<uint16_t>((off & 0x1fff) * 8);
        }
    } else {
        fin->pi_family = AF_INET6;
        fin->pi_dlen = static_cast<uint32_t>(p[4] << 8 | p[5]);
        fin->pi_plen = 40 + fin->pi_dlen;
        // The next-header value is taken as the protocol directly; extension headers are not
        // walked.
        fin->pi_p = p[6];
        fin->pi_ttl = p[7];
        memcpy(fin->pi_src.i6, p + 8, 16);
        memcpy(fin->pi_dst.i6, p + 24, 16);
    }
    // A later fragment has payload where the ports would be, so the transport fields are left as
    // they were.
    if (fin->pi_flx & PI_FRAGBODY)
        return 0;
    switch (fin->pi_p) {
    case 6:
    case 17:
        fin->pi_flx |= PI_TCPUDP;
        if (fin->pi_dlen < (fin->pi_p == 6 ? 20u : 8u))
            fin->pi_flx |= PI_SHORT;
        // Each field is read only if the packet reaches it: four bytes for the ports, fourteen for
        // the TCP flags at byte 13. A 14-byte TCP piece is therefore marked short but still gives
        // ports and flags.
        if (fin->pi_dlen >= 4) {
            fin->pi_data[0] = static_cast<uint32_t>(l4[0] << 8 | l4[1]);
            fin->pi_data[1] = static_cast<uint32_t>(l4[2] << 8 | l4[3]);
        }
        if (fin->pi_p == 6 && fin->pi_dlen >= 14)
            fin->pi_tcpf = l4[13];
        break;
    case 1:
        if (fin->pi_dlen >= 2) {
            uint16_t tc;
            // Type and code are copied as they lie in memory, unlike the ports, which are
            // converted to host order.
            memcpy(&tc, l4, 2);
            fin->pi_data[0] = tc;
        }
        if (fin->pi_dlen < 8)
            fin->pi_flx |= PI_SHORT;
        break;
    default:
        break;
    }
    return 0;
}

}  // namespace

void describe(ipf_main_soft* softc, ipf_pktinfo* fin, struct mbuf* m, int out) {
    memset(fin, 0, sizeof(*fin));
    fin->pi_main_soft = softc;
    fin->pi_out = out;
    fin->pi_m = m;
    // pi_mp must point at something that outlives this call, hence the static. There is one slot
    // for all descriptions, so a second call also changes what an earlier description's pi_mp
    // leads to.
    static struct mbuf* slot;
    slot = m;
    fin->pi_mp = &slot;
    fin->pi_error = ENETUNREACH;
    auto* ip = mtod(m, struct ip*);
    // IPv6 has a fixed 40-byte header; for IPv4 the low four bits count 32-bit words, so 0x45
    // gives 5 * 4 = 20.
    parse((mtod(m, uint8_t*)[0] >> 4) == 6 ? 40 : (mtod(m, uint8_t*)[0] & 0xf) * 4, ip, fin);
}

}  // namespace filter_test

// ---- the modules around the check (linked with --wrap)

using filter_test::the_world;

// The linker's --wrap sends undefined references to a symbol to __wrap_ plus that symbol, and this
// label gives a function that name. The string must be the exact mangled name, so it has to change
// with the real function's signature. The label goes on a declaration, which is why each function
// is declared before it is defined.
#define WRAP(name) __asm__("__wrap_" name)

int w_makefrip(int hlen, struct ip* ip, ipf_pktinfo* fin) WRAP("_Z12ipf_makefripiP2ipP11ipf_pktinfo");
int w_makefrip(int hlen, struct ip* ip, ipf_pktinfo* fin) { return filter_test::parse(hlen, ip, fin); }

int w_coalesce(ipf_pktinfo* fin) WRAP("_Z12ipf_coalesceP11ipf_pktinfo");
int w_coalesce(ipf_pktinfo* fin) {
    if (fin->pi_m == nullptr)
        return 0;
    // A chain is reported as a failure and left alone, not joined. A single mbuf is contiguous
    // already and needs only the flag.
    if (fin->pi_m->m_next != nullptr)
        return -1;
    fin->pi_flx |= PI_COALESCE;
    return 1;
}

u_short w_cksum(const u_short* buf, int len) WRAP("_Z9ipf_cksumPKti");
u_short w_cksum(const u_short* buf, int len) {
    return filter_test::cksum(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(len));
}

int w_log_pkt(ipf_pktinfo*, uint32_t) WRAP("_Z11ipf_log_pktP11ipf_pktinfoj");
int w_log_pkt(ipf_pktinfo*, uint32_t) {
    the_world.log_calls++;
    return the_world.log_result;
}

int w_state_add(ipf_main_soft*, ipf_pktinfo* fin, ipf_state_entry**, int)
    WRAP("_Z13ipf_state_addP13ipf_main_softP11ipf_pktinfoPP15ipf_state_entryi");
int w_state_add(ipf_main_soft*, ipf_pktinfo* fin, ipf_state_entry**, int) {
    the_world.state_add_calls++;
    // The flag is set only for result 0. The default result is -1, so a test must ask for success.
    if (the_world.state_add_result == 0)
        fin->pi_flx |= PI_STATE;
    return the_world.state_add_result;
}

ipf_rule* w_state_check(ipf_pktinfo* fin, uint32_t* passp) WRAP("_Z15ipf_state_checkP11ipf_pktinfoPj");
ipf_rule* w_state_check(ipf_pktinfo* fin, uint32_t* passp) {
    // These flags are added even when no rule is returned, so a test can mark a packet without
    // giving it a state match. The verdict is written only together with a rule.
    fin->pi_flx |= the_world.state_flx;
    if (the_world.state_rule == nullptr)
        return nullptr;
    *passp = the_world.state_pass;
    fin->pi_flx |= PI_STATE;
    return the_world.state_rule;
}

void w_state_sync(ipf_main_soft*, void*) WRAP("_Z14ipf_state_syncP13ipf_main_softPv");
void w_state_sync(ipf_main_soft*, void*) {}
void w_lookup_sync(ipf_main_soft*, void*) WRAP("_Z15ipf_lookup_syncP13ipf_main_softPv");
void w_lookup_sync(ipf_main_soft*, void*) {}
void w_nat_sync(ipf_main_soft*, ifnet*) WRAP("_Z12ipf_nat_syncP13ipf_main_softP5ifnet");
void w_nat_sync(ipf_main_soft*, ifnet*) {}

ipf_rule* w_frag_known(ipf_pktinfo*, uint32_t* passp) WRAP("_Z14ipf_frag_knownP11ipf_pktinfoPj");
ipf_rule* w_frag_known(ipf_pktinfo*, uint32_t* passp) {
    // Without a rule the caller's verdict is left as it was.
    if (the_world.frag_rule != nullptr)
        *passp = the_world.frag_pass;
    return the_world.frag_rule;
}
int w_frag_new(ipf_main_soft*, ipf_pktinfo*, uint32_t) WRAP("_Z12ipf_frag_newP13ipf_main_softP11ipf_pktinfoj");
int w_frag_new(ipf_main_soft*, ipf_pktinfo*, uint32_t) {
    the_world.frag_new_calls++;
    return the_world.frag_new_result;
}
uint32_t w_frag_ipidknown(ipf_pktinfo*) WRAP("_Z18ipf_frag_ipidknownP11ipf_pktinfo");
uint32_t w_frag_ipidknown(ipf_pktinfo*) { return the_world.ipid_known; }
int w_frag_ipidnew(ipf_pktinfo*, uint32_t id) WRAP("_Z16ipf_frag_ipidnewP11ipf_pktinfoj");
int w_frag_ipidnew(ipf_pktinfo*, uint32_t id) {
    the_world.ipid_new.push_back(id);
    // The new value becomes the answer of w_frag_ipidknown from here on, for any packet, since the
    // packet is not looked at.
    the_world.ipid_known = id;
    return 0;
}

ipf_rule* w_auth_check(ipf_pktinfo*, uint32_t*) WRAP("_Z14ipf_auth_checkP11ipf_pktinfoPj");
ipf_rule* w_auth_check(ipf_pktinfo*, uint32_t*) { return the_world.auth_rule; }
int w_auth_new(mbuf* m, ipf_pktinfo*) WRAP("_Z12ipf_auth_newP4mbufP11ipf_pktinfo");
int w_auth_new(mbuf* m, ipf_pktinfo*) {
    the_world.auth_new_calls++;
    // Result 1 means the packet was taken, so it is freed here and the caller must not use it
    // again. With any other result it still belongs to the caller.
    if (the_world.auth_new_result == 1)
        m_freem(m);  // the queue owns it now
    return the_world.auth_new_result;
}
uint32_t w_auth_pre(ipf_main_soft*, ipf_pktinfo*, uint32_t pass)
    WRAP("_Z21ipf_auth_pre_scanlistP13ipf_main_softP11ipf_pktinfoj");
uint32_t w_auth_pre(ipf_main_soft*, ipf_pktinfo*, uint32_t pass) { return pass; }

int w_nat_checkin(ipf_pktinfo*, uint32_t*) WRAP("_Z15ipf_nat_checkinP11ipf_pktinfoPj");
int w_nat_checkin(ipf_pktinfo*, uint32_t*) {
    // The four NAT functions share this counter, and the IPv4 and IPv6 versions share one result
    // for each direction.
    the_world.nat_calls++;
    return the_world.nat_in_result;
}
int w_nat6_checkin(ipf_pktinfo*, uint32_t*) WRAP("_Z16ipf_nat6_checkinP11ipf_pktinfoPj");
int w_nat6_checkin(ipf_pktinfo*, uint32_t*) {
    the_world.nat_calls++;
    return the_world.nat_in_result;
}
int w_nat_checkout(ipf_pktinfo*, uint32_t*) WRAP("_Z16ipf_nat_checkoutP11ipf_pktinfoPj");
int w_nat_checkout(ipf_pktinfo*, uint32_t*) {
    the_world.nat_calls++;
    return the_world.nat_out_result;
}
int w_nat6_checkout(ipf_pktinfo*, uint32_t*) WRAP("_Z17ipf_nat6_checkoutP11ipf_pktinfoPj");
int w_nat6_checkout(ipf_pktinfo*, uint32_t*) {
    the_world.nat_calls++;
    return the_world.nat_out_result;
}
void w_nat_uncreate(ipf_pktinfo*) WRAP("_Z16ipf_nat_uncreateP11ipf_pktinfo");
void w_nat_uncreate(ipf_pktinfo*) { the_world.nat_uncreate_calls++; }

int w_send_reset(ipf_pktinfo*) WRAP("_Z14ipf_send_resetP11ipf_pktinfo");
int w_send_reset(ipf_pktinfo*) {
    the_world.resets++;
    return the_world.reset_result;
}
int w_send_icmp_err(int type, ipf_pktinfo*, int dst) WRAP("_Z17ipf_send_icmp_erriP11ipf_pktinfoi");
int w_send_icmp_err(int type, ipf_pktinfo*, int dst) {
    the_world.icmp_errors++;
    the_world.icmp_type = type;
    the_world.icmp_dst = dst;
    return 0;
}
int w_fastroute(mbuf* m0, mbuf** mpp, ipf_pktinfo*, ipf_dest* fdp)
    WRAP("_Z13ipf_fastrouteP4mbufPS0_P11ipf_pktinfoP8ipf_dest");
int w_fastroute(mbuf* m0, mbuf** mpp, ipf_pktinfo*, ipf_dest* fdp) {
    the_world.fastroutes++;
    // The pointer is kept, not a copy, so it is good only as long as the destination it points to.
    // The packet is consumed, and clearing the caller's pointer shows that it is gone.
    the_world.fastroute_dest = fdp;
    m_freem(m0);
    *mpp = nullptr;
    return 0;
}
int w_verifysrc(ipf_pktinfo*) WRAP("_Z13ipf_verifysrcP11ipf_pktinfo");
int w_verifysrc(ipf_pktinfo*) { return the_world.verifysrc ? 1 : 0; }
u_short w_nextipid(ipf_main_soft*) WRAP("_Z12ipf_nextipidP13ipf_main_soft");
// Returns the current value and then steps it, 0x1234 and then 0x1235, wrapping to 0 after 0xffff.
u_short w_nextipid(ipf_main_soft*) { return the_world.next_ipid++; }
uint32_t w_kaddr_out(kauth_cred*, const void* p) WRAP("_Z13ipf_kaddr_outP10kauth_credPKv");
uint32_t w_kaddr_out(kauth_cred*, const void* p) {
    // Keeps the low 32 bits of the pointer, or gives 0 when addresses are hidden.
    return the_world.kaddr ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)) : 0;
}
int w_ifpaddr(ipf_main_soft*, int, int, void*, ipf_addr* a, ipf_addr* m)
    WRAP("_Z11ipf_ifpaddrP13ipf_main_softiiPvP8ipf_addrS3_");
int w_ifpaddr(ipf_main_soft*, int, int, void*, ipf_addr* a, ipf_addr* m) {
    a->i6[0] = filter_test::addr(192, 0, 2, 1);
    m->i6[0] = 0xffffffffu;
    return 0;
}
int w_deliverlocal(ipf_main_soft*, int, void*, ipf_addr*) WRAP("_Z16ipf_deliverlocalP13ipf_main_softiPvP8ipf_addr");
int w_deliverlocal(ipf_main_soft*, int, void*, ipf_addr*) { return 0; }

void* w_lookup_res_name(ipf_main_soft*, int, uint32_t, const char*, ipf_lookupfunc_t* fn)
    WRAP("_Z19ipf_lookup_res_nameP13ipf_main_softijPKcPPFiS0_PviS3_jE");
void* w_lookup_res_name(ipf_main_soft*, int, uint32_t, const char*, ipf_lookupfunc_t* fn) {
    // The caller may pass no place for the function. When it does, it gets null, even if a table
    // is returned.
    if (fn != nullptr)
        *fn = nullptr;
    return the_world.lookup_table;
}
void* w_lookup_res_num(ipf_main_soft*, int, uint32_t, uint32_t, ipf_lookupfunc_t* fn)
    WRAP("_Z18ipf_lookup_res_numP13ipf_main_softijjPPFiS0_PviS1_jE");
void* w_lookup_res_num(ipf_main_soft*, int, uint32_t, uint32_t, ipf_lookupfunc_t* fn) {
    if (fn != nullptr)
        *fn = nullptr;
    return the_world.lookup_table;
}
void w_lookup_deref(ipf_main_soft*, int, void*) WRAP("_Z16ipf_lookup_derefP13ipf_main_softiPv");
void w_lookup_deref(ipf_main_soft*, int, void*) { the_world.lookup_derefs++; }
uint32_t w_htable_flags(const void*) WRAP("_Z16ipf_htable_flagsPKv");
uint32_t w_htable_flags(const void*) { return the_world.lookup_flags; }
ipf_group* w_iphmfindgroup(ipf_main_soft*, void*, void*) WRAP("_Z17ipf_iphmfindgroupP13ipf_main_softPvS1_");
ipf_group* w_iphmfindgroup(ipf_main_soft*, void*, void*) { return the_world.grpmap_group; }
