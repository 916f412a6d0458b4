// Rule matching: the scan of one rule list for a described packet, the
// tests of each rule type, port and flag comparisons, match arrays, NAT
// tags, group jumps and decapsulation.
//
// Scans run with the instance's rules_lock held for reading; a rule's
// counters are updated under its fr_lock.  Nothing here sleeps.

#include "lib/libkern/libkern.h"
#include "net/bpf.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_log.h"
#include "netinet/ip_state.h"
#include "netinet6/ip6.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t IPPROTO_ICMP_ = 1;
constexpr uint8_t IPPROTO_IPIP_ = 4;
constexpr uint8_t IPPROTO_TCP_ = 6;
constexpr uint8_t IPPROTO_UDP_ = 17;
constexpr uint8_t IPPROTO_IPV6_ = 41;
constexpr uint8_t IPPROTO_GRE_ = 47;
constexpr uint8_t IPPROTO_ICMPV6_ = 58;

// The description's bytes 16-19 and 56-59 as the match record holds them:
// one word each, bytes in memory order.  Built once per scan.
inline uint32_t bytes_word(uint32_t b0, uint32_t b1, uint32_t b2, uint32_t b3) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return b0 << 24 | b1 << 16 | b2 << 8 | b3;
#else
    return b0 | b1 << 8 | b2 << 16 | b3 << 24;
#endif
}

// The same packing for two 16-bit halves: 1 and 2 give 0x00020001 on a little-endian machine and
// 0x00010002 on a big-endian one.
inline uint32_t halves_word(uint32_t h0, uint32_t h1) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return h0 << 16 | h1;
#else
    return h0 | h1 << 16;
#endif
}

// What every type-1 rule of one scan compares with.
struct scan_key {
    uint32_t vtpw;
    uint32_t secauth;
    bool v6;
    bool portcmp;
};

// Compares in host order with one or two bounds. FR_INRANGE leaves both bounds out while
// FR_INCRANGE takes them in: with lo 10 and hi 20, port 10 fails the first and passes the second.
// FR_OUTRANGE is the exact opposite of FR_INCRANGE.
inline bool port_ok(const ipf_portcmp& pc, uint32_t port) {
    switch (pc.op) {
    case FR_NONE:
        return true;
    case FR_EQUAL:
        return port == pc.lo;
    case FR_NEQUAL:
        return port != pc.lo;
    case FR_LESST:
        return port < pc.lo;
    case FR_GREATERT:
        return port > pc.lo;
    case FR_LESSTE:
        return port <= pc.lo;
    case FR_GREATERTE:
        return port >= pc.lo;
    case FR_OUTRANGE:
        return port < pc.lo || port > pc.hi;
    case FR_INRANGE:
        return port > pc.lo && port < pc.hi;
    case FR_INCRANGE:
        return port >= pc.lo && port <= pc.hi;
    default:
        return false;  // an operator this kernel does not know matches nothing
    }
}

// Both ports must pass, then the TCP flags. pi_data[0] is the source port and pi_data[1] the
// destination. The caller must know that the ports are really present; match_ipf uses portcmp for
// that.
inline bool tcpudp_ok(const ipf_pktinfo* fin, const ipf_tcpudp* tu) {
    if (!port_ok(tu->tu_dst, fin->pi_data[1]) || !port_ok(tu->tu_src, fin->pi_data[0]))
        return false;
    if (fin->pi_p == IPPROTO_TCP_) {
        // A short TCP header gives no flags to rely on, so it can match on ports alone and fails a
        // rule that asks about flags.
        if (fin->pi_flx & PI_SHORT)
            return tu->tu_fmask == 0 && tu->tu_flags == 0;
        // The rule's flags are compared after masking. With mask 0x12 (SYN and ACK) and flags
        // 0x02, a plain SYN matches, while SYN with ACK gives 0x12 and does not. A mask of zero
        // skips the test.
        if (tu->tu_fmask != 0 && (fin->pi_tcpf & tu->tu_fmask) != tu->tu_flags)
            return false;
    }
    return true;
}

// A lookup source or destination: 0 found, 1 not, -1 error.
__attribute__((noinline)) int lookup_differs(const ipf_pktinfo* fin, const ipf_matchmask& mask, const ipf_addr& pkt) {
    if (mask.lookup.table == nullptr || mask.lookup.func == nullptr)
        return -1;
    // The callback takes a pointer to non-const, so it is given a copy and the packet's
    // description stays as it was.
    ipf_addr a = pkt;
    int r = mask.lookup.func(fin->pi_main_soft, mask.lookup.table, fin->pi_v & 0xf, &a, fin->pi_plen);
    if (r < 0)
        return -1;
    return r == 0 ? 0 : 1;
}

// 0 when the packet's address matches the rule's, 1 when it differs, -1
// when the lookup failed.
inline int addr_differs(const ipf_pktinfo* fin, const scan_key& k, int32_t atype, const ipf_matchval& val,
                        const ipf_matchmask& mask, const ipf_addr& pkt) {
    if (__builtin_expect(atype == FRI_LOOKUP, 0))
        return lookup_differs(fin, mask, pkt);
    if ((pkt.i6[0] & mask.a.i6[0]) != val.a.i6[0])
        return 1;
    if (k.v6)
        for (int i = 1; i < 4; i++)
            if ((pkt.i6[i] & mask.a.i6[i]) != val.a.i6[i])
                return 1;
    return 0;
}

// All tests must pass, and the cheap word compares come first. Version, TOS, TTL, protocol,
// options, security and packet flags follow one pattern: mask the packet's word, then compare it
// with the rule's stored value.
inline bool match_ipf(const ipf_pktinfo* fin, const scan_key& k, const ipf_rule* fr) {
    const auto* m = static_cast<const ipf_match*>(fr->fr_data);
    if (m == nullptr)
        return false;
    if ((k.vtpw & m->frm_vtpw) != m->fri_vtpw)
        return false;
    if ((fin->pi_optmsk & m->frm_optmsk) != m->fri_optmsk)
        return false;
    const ipf_tcpudp& tu = m->fri_tuc;
    // The port test has no side effects: without lookups (whose finds
    // count hits) it may go first, and it is what most rules differ in.
    const bool plain = m->fri_satype != FRI_LOOKUP && m->fri_datype != FRI_LOOKUP;
    if (plain && k.portcmp && !tcpudp_ok(fin, &tu))
        return false;
    int i = addr_differs(fin, k, m->fri_satype, m->fri_src, m->frm_src, fin->pi_src);
    // The xor turns the answer round for a negated address: differs (1) with FR_NOTSRCIP gives 0,
    // which passes. A lookup error is negative and fails the rule whether or not it is negated, so
    // a broken table does not make a "not" rule match.
    if (i < 0 || (i ^ ((fr->fr_flags & FR_NOTSRCIP) ? 1 : 0)) != 0)
        return false;
    i = addr_differs(fin, k, m->fri_datype, m->fri_dst, m->frm_dst, fin->pi_dst);
    if (i < 0 || (i ^ ((fr->fr_flags & FR_NOTDSTIP) ? 1 : 0)) != 0)
        return false;
    if ((k.secauth & m->frm_secauth) != m->fri_secauth)
        return false;
    if ((fin->pi_flx & m->frm_flags) != m->fri_flags)
        return false;
    // The packet is TCP or UDP with readable ports here, so the ICMP test below does not apply. A
    // rule without lookups passed its port test above; one with lookups has it now.
    if (k.portcmp)
        return plain || tcpudp_ok(fin, &tu);
    // There are no ports to compare, as with a later fragment or another protocol, so a rule that
    // asks about ports or flags cannot match.
    if (tu.tu_src.op != FR_NONE || tu.tu_dst.op != FR_NONE || tu.tu_fmask != 0 || tu.tu_flags != 0)
        return false;
    // The upper 16 bits hold the wanted value and the lower 16 the mask. 0x0800ff00 asks that
    // pi_data[0] & 0xff00 equal 0x0800, and the low byte is ignored. Zero means no ICMP test.
    if (m->fri_icmp != 0) {
        if (fin->pi_p != IPPROTO_ICMP_ && fin->pi_p != IPPROTO_ICMPV6_)
            return false;
        // Type and code take two bytes, and a later fragment does not carry them.
        if ((fin->pi_flx & PI_FRAGBODY) || fin->pi_dlen < 2)
            return false;
        if ((fin->pi_data[0] & (m->fri_icmp & 0xffff)) != (m->fri_icmp >> 16))
            return false;
    }
    return true;
}

bool match_bpf(const ipf_pktinfo* fin, const ipf_rule* fr) {
    if (fin->pi_m == nullptr || fr->fr_data == nullptr || fr->fr_family != fin->pi_family)
        return false;
    uint32_t len = static_cast<uint32_t>(fin->pi_hlen) + fin->pi_dlen;
    const auto* prog = static_cast<const bpf_instruction*>(fr->fr_data);
    const mbuf* m = fin->pi_m;
    const auto* ip = reinterpret_cast<const uint8_t*>(fin->pi_ip);
    // Flat when the first buffer holds the whole packet from its IP header;
    // otherwise the interpreter walks the chain.
    if (ip != nullptr && ip >= reinterpret_cast<const uint8_t*>(m->m_data) &&
        ip + len <= reinterpret_cast<const uint8_t*>(m->m_data) + m->m_len)
        return bpf_filter(prog, ip, len, len) != 0;
    // A buffer length of 0 tells bpf_filter that the pointer is an mbuf and not flat bytes. The
    // packet length is still passed, for programs that load it.
    return bpf_filter(prog, reinterpret_cast<const uint8_t*>(m), len, 0) != 0;
}

// Words one value of a match-array command occupies.
uint32_t expr_words(uint32_t cmd) {
    switch (cmd) {
    case IPF_EXP_IP_ADDR:
    case IPF_EXP_IP_SRCADDR:
    case IPF_EXP_IP_DSTADDR:
    case IPF_EXP_TCP_FLAGS:
        return 2;  // (value, mask)
    case IPF_EXP_IP6_ADDR:
    case IPF_EXP_IP6_SRCADDR:
    case IPF_EXP_IP6_DSTADDR:
        return 8;  // (address, mask) of four words each
    default:
        return 1;
    }
}

// Tests the address against n pairs, each a value of `words` words followed by a mask of the same
// size. With words 4, the value is at 0 to 3, the mask at 4 to 7, and the next pair starts at 8.
// One matching pair is enough, and an empty list matches nothing.
bool addr_in(const ipf_addr& a, const uint32_t* vals, uint32_t n, int words) {
    for (uint32_t i = 0; i < n; i++, vals += 2 * words) {
        bool ok = true;
        for (int w = 0; w < words && ok; w++)
            ok = (a.i6[w] & vals[words + w]) == vals[w];
        if (ok)
            return true;
    }
    return false;
}

bool expr_entry(const ipf_pktinfo* fin, uint32_t cmd, const uint32_t* vals, uint32_t n) {
    // The upper half of a command is the protocol it needs, with 0 for no such condition. This
    // keeps a TCP command from reading the ports or flags of a packet of another protocol.
    if ((cmd >> 16) != 0 && fin->pi_p != (cmd >> 16))
        return false;
    int v = fin->pi_v & 0xf;
    switch (cmd) {
    case IPF_EXP_IP_PR:
        for (uint32_t i = 0; i < n; i++)
            if (fin->pi_p == vals[i])
                return true;
        return false;
    case IPF_EXP_IP_ADDR:
        return v == 4 && (addr_in(fin->pi_src, vals, n, 1) || addr_in(fin->pi_dst, vals, n, 1));
    case IPF_EXP_IP_SRCADDR:
        return v == 4 && addr_in(fin->pi_src, vals, n, 1);
    case IPF_EXP_IP_DSTADDR:
        return v == 4 && addr_in(fin->pi_dst, vals, n, 1);
    case IPF_EXP_IP6_ADDR:
        return v == 6 && (addr_in(fin->pi_src, vals, n, 4) || addr_in(fin->pi_dst, vals, n, 4));
    case IPF_EXP_IP6_SRCADDR:
        return v == 6 && addr_in(fin->pi_src, vals, n, 4);
    case IPF_EXP_IP6_DSTADDR:
        return v == 6 && addr_in(fin->pi_dst, vals, n, 4);
    case IPF_EXP_TCP_FLAGS:
        for (uint32_t i = 0; i < n; i++)
            if ((fin->pi_tcpf & vals[2 * i + 1]) == vals[2 * i])
                return true;
        return false;
    case IPF_EXP_TCP_PORT:
    case IPF_EXP_UDP_PORT:
        for (uint32_t i = 0; i < n; i++)
            if (fin->pi_data[0] == vals[i] || fin->pi_data[1] == vals[i])
                return true;
        return false;
    case IPF_EXP_TCP_SPORT:
    case IPF_EXP_UDP_SPORT:
        for (uint32_t i = 0; i < n; i++)
            if (fin->pi_data[0] == vals[i])
                return true;
        return false;
    case IPF_EXP_TCP_DPORT:
    case IPF_EXP_UDP_DPORT:
        for (uint32_t i = 0; i < n; i++)
            if (fin->pi_data[1] == vals[i])
                return true;
        return false;
    default:
        return false;
    }
}

// One entry's extent, or 0 when it does not fit the `left` words.
uint32_t expr_span(const uint32_t* e, uint32_t left) {
    if (left < 4)
        return 0;
    // Both sums are made in 64 bits because the count and length come from the array. A count of
    // 0x20000000 with 8 words each would wrap to 0 in 32 bits and pass as an entry without values.
    uint64_t span = static_cast<uint64_t>(e[3]) + 3;
    uint64_t need = 4 + static_cast<uint64_t>(e[2]) * expr_words(e[0]);
    if (span < 4 || span > left || need > span || e[1] > 1)
        return 0;
    return static_cast<uint32_t>(span);
}

// Entries are joined by "and", the values within one entry by "or". The rule matches when the walk
// reaches the end marker with no entry failed; running out of words without a marker is no match.
bool match_array(const ipf_pktinfo* fin, const ipf_rule* fr) {
    const auto* a = static_cast<const uint32_t*>(fr->fr_data);
    if (a == nullptr || fr->fr_family != fin->pi_family)
        return false;
    uint32_t words = a[0];
    if (static_cast<int64_t>(words) * 4 > fr->fr_dsize)
        return false;
    uint32_t at = 1;
    while (at < words) {
        const uint32_t* e = a + at;
        // Tested before expr_span, which wants four words and would refuse a marker standing alone
        // at the end.
        if (e[0] == IPF_EXP_END)
            return true;
        uint32_t span = expr_span(e, words - at);
        if (span == 0)
            return false;
        bool r = expr_entry(fin, e[0], e + 4, e[2]);
        // An entry fails when its result equals its negation word: not found with negation 0, or
        // found with negation 1.
        if (r == (e[1] != 0))
            return false;
        at += span;
    }
    return false;
}

bool has_tag(const uint32_t* tag) { return (tag[0] | tag[1] | tag[2] | tag[3]) != 0; }

// Declared ahead because the calls form a ring: apply_rule calls decaps, decaps calls
// ipf_scanlist, and ipf_scanlist calls apply_rule.
uint32_t decaps(ipf_pktinfo* fin, uint32_t pass, ipf_rule* first, bool* failed);

}  // namespace

int ipf_tcpudpchk(const ipf_pktinfo* fin, const ipf_tcpudp* tu) { return tcpudp_ok(fin, tu) ? 1 : 0; }

// Returns 1 for equal tags. A tag whose first word is 0 counts as empty and equals a missing tag
// or another empty one, without a look at the remaining words. Otherwise all four words must
// agree.
int ipf_matchtag(const uint32_t* tag1, const uint32_t* tag2) {
    if (tag1 == tag2)
        return 1;
    if (tag1 == nullptr)
        return tag2 == nullptr || tag2[0] == 0;
    if (tag1[0] == 0 && (tag2 == nullptr || tag2[0] == 0))
        return 1;
    if (tag2 == nullptr)
        return 0;
    for (int i = 0; i < 4; i++)
        if (tag1[i] != tag2[i])
            return 0;
    return 1;
}

// Returns 0 when the array's own word count agrees with its size, its last word is the end marker,
// and the entries between fill the space exactly.
int ipf_matcharray_verify(const uint32_t* array, int bytes) {
    if (array == nullptr || bytes <= 0 || (bytes & 3) != 0)
        return -1;
    uint32_t words = static_cast<uint32_t>(bytes) / 4;
    if (words < IPF_EXP_MINWORDS || words > IPF_EXP_MAXWORDS || array[0] != words ||
        array[words - 1] != IPF_EXP_END)
        return -1;
    uint32_t at = 1;
    while (at < words - 1) {
        const uint32_t* e = array + at;
        if (e[0] == IPF_EXP_END)
            return -1;  // the end marker is the last word only
        // The marker is kept out of the space offered, so an entry cannot claim the last word as
        // one of its values.
        uint32_t span = expr_span(e, words - 1 - at);
        if (span == 0)
            return -1;
        at += span;
    }
    return at == words - 1 ? 0 : -1;
}

// Copies a match array in from user space and checks it. On success the caller owns the allocation
// and must release it with kern_free; on failure *arrayptr is left untouched. EINVAL has three
// causes here, which last_error tells apart.
int ipf_matcharray_load(ipf_main_soft* softc, void* data, void*, uint32_t** arrayptr) {
    const auto* obj = static_cast<const ipf_obj*>(data);
    if (obj->ipfo_type != IPFOBJ_MATCHARRAY) {
        softc->last_error = 117;
        return EINVAL;
    }
    uint32_t size = obj->ipfo_size;
    // The size comes from the request, so it is bounded before it reaches the allocator.
    if ((size & 3) != 0 || size / 4 < 1 || size / 4 > IPF_EXP_MAXWORDS) {
        softc->last_error = 118;
        return EINVAL;
    }
    auto* array = static_cast<uint32_t*>(kern_malloc(size, M_NONBLOCK));
    if (array == nullptr) {
        softc->last_error = 119;
        return ENOMEM;
    }
    if (copyin(ipf_uaddr(obj->ipfo_ptr), array, size) != 0) {
        kern_free(array);
        softc->last_error = 120;
        return EFAULT;
    }
    // The check runs on the kernel's copy, so user space can no longer change the words that were
    // checked.
    if (ipf_matcharray_verify(array, static_cast<int>(size)) != 0) {
        kern_free(array);
        softc->last_error = 121;
        return EINVAL;
    }
    *arrayptr = array;
    return 0;
}

namespace {

// Rules of the types other than 1: the rule to use, or none.
__attribute__((noinline)) ipf_rule* match_other(ipf_pktinfo* fin, ipf_rule* fr, uint32_t* passp) {
    switch (fr->fr_type & ~FR_T_BUILTIN) {
    case FR_T_BPFOPC:
        return match_bpf(fin, fr) ? fr : nullptr;
    case FR_T_IPFEXPR:
        return match_array(fin, fr) ? fr : nullptr;
    case FR_T_CALLFUNC:
        if (fr->fr_type & FR_T_BUILTIN) {
            if (fr->fr_func == nullptr || fr->fr_func == IPF_FUNC_NONE || fr->fr_func == IPF_FUNC_BAD)
                return nullptr;
            fin->pi_fr = fr;  // the function finds its rule (and private data) here
            return fr->fr_func(fin, passp);
        }
        return fr;
    default:
        return fr;
    }
}

// go_on does not mean that the rule failed to match: a matching rule without quick leaves its
// verdict standing, and a later match can replace it.
enum class next_rule { go_on, stop };

// A rule that matched: tags, the function called first, logging,
// counters, skips, the verdict, the group it heads and quick.  Kept out
// of the scan's loop so that the rules that do not match stay cheap.
__attribute__((noinline)) next_rule apply_rule(ipf_pktinfo* fin, ipf_rule* cur, int rulen, uint32_t* passp,
                                                uint32_t* skipp) {
    ipf_main_soft* softc = fin->pi_main_soft;
    uint32_t pass = *passp;
    // The NAT tag is one more condition, for inbound packets. A mismatch returns before this
    // function touches the counters or the verdict.
    if (fin->pi_out == 0 && has_tag(cur->fr_nattag) &&
        !ipf_matchtag(cur->fr_nattag, static_cast<const uint32_t*>(fin->pi_nattag)))
        return next_rule::go_on;
    if (cur->fr_flags & FR_CALLNOW) {
        mutex_enter(&cur->fr_lock);
        // The calling rule's hit is counted before the call, so it stands even when the function
        // returns no rule. The rule that comes back gets its own hit and bytes further down.
        cur->fr_hits++;
        mutex_exit(&cur->fr_lock);
        ipfunc_t fn = cur->fr_func;
        if (fn == nullptr || fn == IPF_FUNC_NONE || fn == IPF_FUNC_BAD)
            return next_rule::go_on;
        fin->pi_fr = cur;
        cur = fn(fin, passp);
        pass = *passp;
        if (cur == nullptr)
            return next_rule::go_on;
    }
    // The verdict before this rule has its say, kept so that it can be put back if state cannot be
    // added.
    const uint32_t passo = pass;
    uint32_t passt = cur->fr_flags;
    fin->pi_fr = cur;
    if ((passt & FR_LOGMASK) == FR_LOG) {
        if (ipf_log_pkt(fin, passt) == -1 && (passt & FR_LOGORBLOCK)) {
            // The packet could not be logged and the rule demands it, so the command is replaced
            // by a quick block.
            passt = (passt & ~FR_CMDMASK) | FR_BLOCK | FR_QUICK;
            fin->pi_reason = FRB_LOGFAIL;
        }
    }
    // The lock covers the counters alone and is released before the group's rules are scanned.
    mutex_enter(&cur->fr_lock);
    cur->fr_bytes += fin->pi_plen;
    cur->fr_hits++;
    mutex_exit(&cur->fr_lock);
    fin->pi_rule = rulen;
    if ((passt & FR_CMDMASK) == FR_SKIP) {
        *skipp = cur->fr_arg;
        *passp = pass;
        return next_rule::go_on;
    }
    // A rule that just logs or decapsulates has no verdict of its own, so the earlier one is
    // carried on.
    if ((passt & FR_LOGMASK) != FR_DECAPSULATE && (passt & FR_LOGMASK) != FR_LOG)
        pass = passt;
    if (passt & FR_RETMASK)
        fin->pi_icode = cur->fr_icode;
    const char* gname = ipf_rule_name(cur, cur->fr_group);
    memset(fin->pi_group, 0, sizeof(fin->pi_group));
    if (gname != nullptr)
        strlcpy(fin->pi_group, gname, sizeof(fin->pi_group));
    if (ipf_group* fg = cur->fr_grphead; fg != nullptr) {
        ipf_rule* first = fg->fg_start;
        // ipf_scanlist takes its starting rule from pi_fr. An empty group leaves it null, which is
        // handled below as a group without a match.
        fin->pi_fr = first;
        bool failed = false;
        uint32_t passg = (passt & FR_CMDMASK) == FR_DECAPSULATE ? decaps(fin, pass, first, &failed)
                                                                : ipf_scanlist(fin, pass);
        if (failed) {
            // The block came from the decapsulation itself, so it is charged to the group's head.
            fin->pi_fr = cur;
        } else if (fin->pi_fr == nullptr) {
            // Nothing in the group applied, so the head's rule number, group name and verdict are
            // put back.
            fin->pi_rule = rulen;
            memset(fin->pi_group, 0, sizeof(fin->pi_group));
            if (gname != nullptr)
                strlcpy(fin->pi_group, gname, sizeof(fin->pi_group));
            fin->pi_fr = cur;
            passg = pass;
        }
        pass = passg;
    }
    *passp = pass;
    // This looks at the verdict after the group, so a quick rule inside a group ends the outer
    // scan too.
    if (!(pass & FR_QUICK))
        return next_rule::go_on;
    if ((pass & FR_KEEPSTATE) && (pass & FR_CMDMASK) != FR_AUTH && !(fin->pi_flx & PI_STATE)) {
        ipf_statistics* st = &softc->stats[fin->pi_out ? 1 : 0];
        // State is added before the scan stops. If that fails, the old verdict is restored and the
        // scan goes on with the next rule, so this rule's pass does not stand without its state.
        if (ipf_state_add(softc, fin, nullptr, 0) != 0) {
            st->st_state_fail++;
            *passp = passo;
            return next_rule::go_on;
        }
        st->st_state_new++;
    }
    return next_rule::stop;
}

}  // namespace

// pi_fr is both input and output: it holds the first rule on entry, and apply_rule stores the
// matching rule in it. `pass` is the verdict so far and comes back unchanged if nothing alters it.
// A null list or too deep a nesting returns at once.
uint32_t ipf_scanlist(ipf_pktinfo* fin, uint32_t pass) {
    ipf_rule* fr = fin->pi_fr;
    if (fin->pi_depth >= IPF_MAXDEPTH || fr == nullptr)
        return pass;
    fin->pi_depth++;
    // Cleared so that the caller can tell from a null that no rule was applied.
    fin->pi_fr = nullptr;
    scan_key key;
    key.vtpw = bytes_word(fin->pi_v, fin->pi_tos, fin->pi_ttl, fin->pi_p);
    key.secauth = halves_word(fin->pi_secmsk, fin->pi_auth);
    key.v6 = (fin->pi_v & 0xf) == 6;
    // More than 3 bytes of data are needed because the two ports take four.
    key.portcmp = (fin->pi_flx & PI_TCPUDP) && !(fin->pi_flx & PI_FRAGBODY) && fin->pi_dlen > 3;
    const ifnet* ifp = fin->pi_ifp;
    uint32_t skip = 0;
    for (int rulen = 0; fr != nullptr; fr = fr->fr_next, rulen++) {
        // Comes before the interface test, so rules of other interfaces use up the skip count as
        // well. rulen goes on counting them, which keeps it a position in the list.
        if (skip != 0) {
            skip--;
            continue;
        }
        if (fr->fr_ifas[0] != nullptr && fr->fr_ifas[0] != ifp)
            continue;
        // The rule to apply may differ from the one in the list, so it has its own variable; the
        // walk goes on from fr.
        ipf_rule* cur = fr;
        if ((fr->fr_type & ~FR_T_BUILTIN) == FR_T_IPF) {
            if (!match_ipf(fin, key, fr))
                continue;
        } else if ((cur = match_other(fin, fr, &pass)) == nullptr) {
            continue;
        }
        if (apply_rule(fin, cur, rulen, &pass, &skip) == next_rule::stop)
            break;
    }
    fin->pi_depth--;
    return pass;
}

namespace {

// The bytes of encapsulation in front of the inner header, 0 refused.
//
// GRE (RFC 2784, with the key and sequence fields of RFC 2890): the first
// byte carries C 0x80, R 0x40, K 0x20, S 0x10 and s 0x08 (the refused bits
// 0x2/0x10 and the counted 0x1/0x4/0x8 of a numbering from the top bit).
// Routing (variable length) and strict source routes are refused, and so
// is any version but 0; the base header is 4 bytes, and the checksum, key
// and sequence fields 4 each.
uint32_t encap_len(const ipf_pktinfo* fin, const uint8_t* ip, uint32_t avail, const ipf_rule* first) {
    uint32_t hlen = fin->pi_hlen;
    switch (fin->pi_p) {
    case IPPROTO_IPIP_:
        return hlen;
    // The UDP header adds 8 bytes, so a 20-byte IP header gives 28. The group's first rule may
    // name the expected inner protocol in fr_icode, where 0 and 41 are accepted.
    case IPPROTO_UDP_:
        // The inner packet follows the UDP header.
        if (first != nullptr && first->fr_icode != 0 && first->fr_icode != IPPROTO_IPV6_)
            return 0;
        return hlen + 8;
    case IPPROTO_GRE_: {
        if (avail < hlen + 4)
            return 0;
        // Example: a first byte of 0xb0 has checksum, key and sequence, so after a 20-byte IP
        // header the inner one starts at 20 + 4 + 12 = 36. The caller checks that this lies within
        // the packet.
        uint8_t b0 = ip[hlen];
        uint8_t b1 = ip[hlen + 1];
        if ((b0 & 0x40) || (b0 & 0x08) || (b1 & 0x07) != 0)
            return 0;
        uint32_t len = hlen + 4;
        if (b0 & 0x80)
            len += 4;
        if (b0 & 0x20)
            len += 4;
        if (b0 & 0x10)
            len += 4;
        return len;
    }
    default:
        return 0;
    }
}

// The inner header's length when it is a whole IPv4 or IPv6 header inside
// `avail` bytes, else 0.
uint32_t inner_ok(const uint8_t* inner, uint32_t avail) {
    if (avail < 1)
        return 0;
    int v = inner[0] >> 4;
    if (v == 4) {
        if (avail < sizeof(struct ip))
            return 0;
        // The length field counts 4-byte words: 0x45 gives 5 * 4 = 20. The header must fit the
        // total length, and that must fit the bytes at hand.
        uint32_t ihl = static_cast<uint32_t>(inner[0] & 0xf) * 4;
        uint32_t tot = (static_cast<uint32_t>(inner[2]) << 8) | inner[3];
        if (ihl < sizeof(struct ip) || ihl > avail || tot < ihl || tot > avail)
            return 0;
        // Summing a header together with its own checksum gives 0 when it is intact.
        if (ipf_cksum(reinterpret_cast<const u_short*>(inner), static_cast<int>(ihl)) != 0)
            return 0;
        return ihl;
    }
    if (v == 6) {
        if (avail < sizeof(struct ip6_hdr))
            return 0;
        uint32_t plen = (static_cast<uint32_t>(inner[4]) << 8) | inner[5];
        if (sizeof(struct ip6_hdr) + plen > avail)
            return 0;
        return sizeof(struct ip6_hdr);
    }
    return 0;
}

uint32_t decaps_fail(ipf_pktinfo* fin) {
    // A block that ends the scan: the all-ones verdict would also carry
    // the reply, fast-route, keep-state and log bits.
    fin->pi_reason = FRB_DECAPFRIP;
    return FR_BLOCK | FR_QUICK;
}

// Strips the encapsulation, scans the group for the inner packet through a second description, and
// copies the results back. *failed stays true until the inner scan has run, which tells apply_rule
// that a returned block is not a group rule's verdict.
uint32_t decaps(ipf_pktinfo* fin, uint32_t pass, ipf_rule* first, bool* failed) {
    *failed = true;
    // The checks below read the headers through one pointer, so the packet must lie in one buffer.
    if (ipf_coalesce(fin) != 1 || fin->pi_m == nullptr)
        return decaps_fail(fin);
    mbuf* m = fin->pi_m;
    auto* ip = reinterpret_cast<uint8_t*>(fin->pi_ip);
    auto* data = reinterpret_cast<uint8_t*>(m->m_data);
    if (ip < data || ip > data + m->m_len)
        return decaps_fail(fin);
    uint32_t avail = static_cast<uint32_t>(data + m->m_len - ip);
    // The buffer may hold more than the packet, such as link padding, and those bytes must not
    // count as inner data.
    if (avail > fin->pi_plen)
        avail = fin->pi_plen;
    uint32_t elen = encap_len(fin, ip, avail, first);
    if (elen == 0 || elen >= avail)
        return decaps_fail(fin);
    uint8_t* inner = ip + elen;
    uint32_t ihl = inner_ok(inner, avail - elen);
    if (ihl == 0)
        return decaps_fail(fin);

    // Start and lengths move together, so the mbuf describes the inner packet during the scan. The
    // same amount is added back at the end.
    m->m_data += elen;
    m->m_len -= static_cast<int>(elen);
    if (m->m_flags & M_PKTHDR)
        m->m_pkthdr.pktlen -= static_cast<int>(elen);

    ipf_pktinfo fin2;
    // Zeroed first, so that nothing about the outer header leaks into the inner match; what still
    // holds is then copied field by field.
    memset(&fin2, 0, sizeof(fin2));
    fin2.pi_main_soft = fin->pi_main_soft;
    fin2.pi_ifp = fin->pi_ifp;
    fin2.pi_out = fin->pi_out;
    fin2.pi_m = m;
    fin2.pi_mp = fin->pi_mp;
    fin2.pi_ip = reinterpret_cast<struct ip*>(inner);
    fin2.pi_hlen = static_cast<uint16_t>(ihl);
    fin2.pi_v = static_cast<uint8_t>(inner[0] >> 4);
    fin2.pi_family = fin2.pi_v == 6 ? AF_INET6 : AF_INET;
    fin2.pi_dp = inner + ihl;
    fin2.pi_ipoff = fin->pi_ipoff;
    fin2.pi_error = fin->pi_error;
    // How the packet was delivered is still true of the inner one. Flags about the outer header,
    // such as those for fragments or short headers, are dropped.
    fin2.pi_flx = fin->pi_flx & (PI_MULTICAST | PI_BROADCAST | PI_MBCAST | PI_COALESCE);
    if (ipf_makefrip(static_cast<int>(ihl), fin2.pi_ip, &fin2) == -1) {
        fin->pi_m = fin2.pi_m;
        return decaps_fail(fin);
    }
    // The nesting limit holds across decapsulations too.
    fin2.pi_depth = fin->pi_depth;
    fin2.pi_fr = first;
    uint32_t passt = ipf_scanlist(&fin2, pass);
    *failed = false;

    // apply_rule goes on with the outer description, so the inner scan's rule, group, reason and
    // flags are moved there. A null pi_fr again means that the group did not match.
    fin->pi_flx = fin2.pi_flx;
    fin->pi_rev = fin2.pi_rev;
    fin->pi_icode = fin2.pi_icode;
    fin->pi_rule = fin2.pi_rule;
    memcpy(fin->pi_group, fin2.pi_group, sizeof(fin->pi_group));
    fin->pi_fr = fin2.pi_fr;
    fin->pi_error = fin2.pi_error;
    fin->pi_reason = fin2.pi_reason;
    fin->pi_m = fin2.pi_m;
    fin->pi_mp = fin2.pi_mp;
    // If the scan left another mbuf in place, the adjustment made to the old one does not apply to
    // it, and m itself may be gone.
    if (fin->pi_m == m) {
        m->m_data -= elen;
        m->m_len += static_cast<int>(elen);
        if (m->m_flags & M_PKTHDR)
            m->m_pkthdr.pktlen += static_cast<int>(elen);
    }
    return passt;
}

}  // namespace
