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

// Bytes of the packet that lie contiguously from the IP header on: what
// may be read through the header pointers without a pull-up.
inline size_t contiguous(const ipf_pktinfo* fin) {
    const struct mbuf* m = fin->fin_m;
    if (m == nullptr || fin->fin_ip == nullptr) return 0;
    const char* ip = reinterpret_cast<const char*>(fin->fin_ip);
    const char* end = m->m_data + m->m_len;
    return ip < end ? static_cast<size_t>(end - ip) : 0;
}

// Bytes of the packet from the layer-4 header on, bounded by what is
// contiguous.
inline size_t l4_room(const ipf_pktinfo* fin) {
    const size_t c = contiguous(fin);
    const size_t hl = fin->fin_hlen;
    if (c <= hl) return 0;
    size_t room = c - hl;
    const size_t plen = fin->fin_plen > hl ? fin->fin_plen - hl : 0;
    return room < plen ? room : plen;
}

// The checksum state of an outgoing packet's layer-4 checksum: partial
// when the stack left the checksum for the interface to complete.
uint32_t ckstate(const ipf_pktinfo* fin);

// Rewrites a 32-bit IPv4 address field of a header (network order) and
// adjusts the header checksum field that covers it.
void set_addr(void* field, uint32_t addr, uint16_t* ipsum);

}  // namespace ipf_nat_xlate
