// Private to the NAT translation paths (ip_nat_out.cpp, ip_nat_in.cpp,
// ip_nat_icmp.cpp): small helpers they share.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netinet/ip_fil.h"
#include "netinet/ip_nat.h"
#include "netinet/ip_nat_cksum.h"
#include "sys/mbuf.h"

namespace ipf_nat_xlate {

// Lookup flag bits (the low bits are the session class bits).
constexpr uint32_t LK_TCP = 0x1, LK_UDP = 0x2, LK_TCPUDP = 0x3, LK_ICMPERR = 0x4, LK_ICMPQUERY = 0x8,
                   LK_SEARCH = 0x10, LK_WILDSRC = 0x100, LK_WILDDST = 0x200, LK_WILD = 0x300;

// Rule flags of which a packet's class must carry one when a rule has any.
constexpr uint32_t IPN_RULEFLAGS = IPN_TCPUDP | IPN_ICMPERR | IPN_DELETE;

// Packet flags of lookups made for the filter's own purposes: no wildcard
// search, and find a wildcard session without filling it in.
constexpr uint32_t PI_NOWILDCARD = 0x40000000u;
constexpr uint32_t PI_IGNORE = 0x80000000u;

inline struct in_addr in4(uint32_t a) {
    struct in_addr r;
    r.s_addr = a;
    return r;
}

inline ipf_nat_soft* nat_context(const ipf_pktinfo* fin) {
    return static_cast<ipf_nat_soft*>(fin->pi_main_soft->nat_soft);
}

inline bool ipf_nat_has_tag(const ipf_nat_rule* np) {
    return (np->in_tag.ipt_num[0] | np->in_tag.ipt_num[1] | np->in_tag.ipt_num[2] | np->in_tag.ipt_num[3]) != 0;
}

// Bytes of the packet that lie contiguously from the IP header on: what
// may be read through the header pointers without a pull-up.
inline size_t contiguous(const ipf_pktinfo* fin) {
    const struct mbuf* m = fin->pi_m;
    if (m == nullptr || fin->pi_ip == nullptr) return 0;
    const char* ip = reinterpret_cast<const char*>(fin->pi_ip);
    const char* end = m->m_data + m->m_len;
    return ip < end ? static_cast<size_t>(end - ip) : 0;
}

// Bytes of the packet from the layer-4 header on, bounded by what is
// contiguous.
inline size_t l4_room(const ipf_pktinfo* fin) {
    const size_t c = contiguous(fin);
    const size_t hl = fin->pi_hlen;
    if (c <= hl) return 0;
    size_t room = c - hl;
    const size_t plen = fin->pi_plen > hl ? fin->pi_plen - hl : 0;
    return room < plen ? room : plen;
}

// The checksum state of an outgoing packet's layer-4 checksum: partial
// when the stack left the checksum for the interface to complete.
uint32_t ckstate(const ipf_pktinfo* fin);

// A translated packet counted on its session, side 0 inbound, 1 outbound.
void count_packet(ipf_pktinfo* fin, ipf_nat_session* nat, int side);

// A check's result rv (-1 bad, 0 untouched, 1 translated) counted on the
// side's statistics; a bad packet is blocked with reason when the caller
// passed a verdict.  Returns rv.
int count_result(ipf_nat_side_stats& st, ipf_pktinfo* fin, uint32_t* passp, int rv, int reason);

// Rewrites a 32-bit IPv4 address field of a header (network order) and
// adjusts the header checksum field that covers it.
void set_addr(void* field, uint32_t addr, uint16_t* ipsum);

}  // namespace ipf_nat_xlate

// Ports or identifier of a packet that is neither short nor a fragment
// body, then its layer-4 checksum and MSS.  to_translated: the packet
// goes from the session's untranslated side to its translated side;
// outpath: called by ipf_nat_out (port test and offload states of the
// outbound path).
void ipf_nat_rewrite_l4(ipf_pktinfo* fin, ipf_nat_session* nat, uint32_t nflags, bool to_translated, bool outpath);
// Puts a copy of the rule's prebuilt IPv4+UDP header in front of the
// packet; the description then carries the outer addresses and lengths
// and *nflags loses its protocol bits.  0, or -1 (counted on side sidx)
// when no copy could be made.
int ipf_nat_divert_encap(ipf_pktinfo* fin, ipf_nat_session* nat, uint32_t* nflags, int sidx);
// Describes the packet inside a divert encapsulation (dir: the session's
// direction).  The bytes to strip, 0 for an ICMP error (nothing removed),
// -1 on failure.
int ipf_nat_decap(ipf_pktinfo* fin, ipf_nat_session* nat, int dir);
// Takes `skip` bytes of encapsulation off the front of the first buffer.
void ipf_nat_decap_strip(ipf_pktinfo* fin, int skip);
