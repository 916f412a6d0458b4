// The IPv6 header.
#pragma once

#include <stdint.h>

#include "netinet6/in6.h"

#define IPV6_VERSION 0x60
#define IPV6_VERSION_MASK 0xf0
#define IPV6_FLOWLABEL_MASK 0x000fffffu  // of the first word, host order
#define IPV6_FLOWINFO_MASK 0x0fffffffu   // traffic class and flow label, host order

struct ip6_hdr {
    uint32_t ip6_flow;  // version, traffic class, flow label; network order
    uint16_t ip6_plen;  // payload length
    uint8_t ip6_nxt;    // next header
    uint8_t ip6_hlim;   // hop limit
    struct in6_addr ip6_src;
    struct in6_addr ip6_dst;
};
static_assert(sizeof(struct ip6_hdr) == 40);

// The first byte: version in the high nibble.
static inline uint8_t ip6_vfc(const struct ip6_hdr* ip6) { return *reinterpret_cast<const uint8_t*>(ip6); }

