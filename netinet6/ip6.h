// The IPv6 wire headers: the fixed header, the extension headers and
// their options.  Multi-byte fields are in network order.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netinet6/in6.h"

#define IPV6_VERSION 0x60
#define IPV6_VERSION_MASK 0xf0
#define IPV6_FLOWLABEL_MASK 0x000fffffu  // of the first word, host order
#define IPV6_FLOWINFO_MASK 0x0fffffffu   // traffic class and flow label, host order

#define IPV6_MAXHLIM 255
#define IPV6_DEFHLIM 64
#define IPV6_FRAGTTL 120  // reassembly lifetime, slow-timer ticks
#define IPV6_HLIMDEC 1
#define IPV6_MMTU 1280       // the minimum link MTU
#define IPV6_MAXPACKET 65535  // largest payload without a jumbo option
#define IPV6_MAXOPTHDR 2048   // largest options header passed to sockets

struct ip6_hdr {
    uint32_t ip6_flow;  // version, traffic class, flow label; network order
    uint16_t ip6_plen;  // payload length
    uint8_t ip6_nxt;    // next header
    uint8_t ip6_hlim;   // hop limit
    struct in6_addr ip6_src;
    struct in6_addr ip6_dst;
};
static_assert(sizeof(struct ip6_hdr) == 40);
static_assert(offsetof(struct ip6_hdr, ip6_plen) == 4);
static_assert(offsetof(struct ip6_hdr, ip6_src) == 8);

// The first byte: version in the high nibble.
static inline uint8_t ip6_vfc(const struct ip6_hdr* ip6) { return *reinterpret_cast<const uint8_t*>(ip6); }

// The common head of every extension header but the fragment header.
struct ip6_ext {
    uint8_t ip6e_nxt;
    uint8_t ip6e_len;  // 8-byte units past the first 8 (AH: 4-byte units past the first 8)
};
static_assert(sizeof(struct ip6_ext) == 2);

// Hop-by-hop options.
struct ip6_hbh {
    uint8_t ip6h_nxt;
    uint8_t ip6h_len;
};
static_assert(sizeof(struct ip6_hbh) == 2);

// Destination options.
struct ip6_dest {
    uint8_t ip6d_nxt;
    uint8_t ip6d_len;
};
static_assert(sizeof(struct ip6_dest) == 2);

// An option: type, data length, data (Pad1 is the type byte alone).
struct ip6_opt {
    uint8_t ip6o_type;
    uint8_t ip6o_len;
};
static_assert(sizeof(struct ip6_opt) == 2);

#define IP6OPT_PAD1 0x00
#define IP6OPT_PADN 0x01
#define IP6OPT_TUNNEL_LIMIT 0x04
#define IP6OPT_RTALERT 0x05
#define IP6OPT_JUMBO 0xc2
#define IP6OPT_NSAP_ADDR 0xc3
#define IP6OPT_MINLEN 2
#define IP6OPT_RTALERT_LEN 4  // type, length, 16-bit value
#define IP6OPT_JUMBO_LEN 6    // type, length, 32-bit length

// The action of an unrecognised option: its two top bits.
#define IP6OPT_TYPE(o) ((o) & 0xc0)
#define IP6OPT_TYPE_SKIP 0x00
#define IP6OPT_TYPE_DISCARD 0x40
#define IP6OPT_TYPE_FORCEICMP 0x80
#define IP6OPT_TYPE_ICMP 0xc0
#define IP6OPT_MUTABLE 0x20  // the data may change en route

// Router-alert values (host order).
#define IP6OPT_RTALERT_MLD 0
#define IP6OPT_RTALERT_RSVP 1
#define IP6OPT_RTALERT_ACTNET 2

struct ip6_opt_jumbo {
    uint8_t ip6oj_type;
    uint8_t ip6oj_len;  // 4
    uint8_t ip6oj_jumbo_len[4];  // network order, unaligned
};
static_assert(sizeof(struct ip6_opt_jumbo) == IP6OPT_JUMBO_LEN);

struct ip6_opt_router {
    uint8_t ip6or_type;
    uint8_t ip6or_len;  // 2
    uint8_t ip6or_value[2];  // network order, unaligned
};
static_assert(sizeof(struct ip6_opt_router) == IP6OPT_RTALERT_LEN);

// The routing header.
struct ip6_rthdr {
    uint8_t ip6r_nxt;
    uint8_t ip6r_len;
    uint8_t ip6r_type;
    uint8_t ip6r_segleft;
};
static_assert(sizeof(struct ip6_rthdr) == 4);

#define IPV6_RTHDR_TYPE_0 0

// Type 0: the addresses to visit follow.
struct ip6_rthdr0 {
    uint8_t ip6r0_nxt;
    uint8_t ip6r0_len;  // twice the number of addresses
    uint8_t ip6r0_type;
    uint8_t ip6r0_segleft;
    uint32_t ip6r0_reserved;
};
static_assert(sizeof(struct ip6_rthdr0) == 8);

// The fragment header, always 8 bytes.
struct ip6_frag {
    uint8_t ip6f_nxt;
    uint8_t ip6f_reserved;
    uint16_t ip6f_offlg;  // offset, reserved, more-fragments; network order
    uint32_t ip6f_ident;
};
static_assert(sizeof(struct ip6_frag) == 8);

// Masks of ntohs(ip6f_offlg).
#define IP6F_OFF_MASK 0xfff8u       // the offset in bytes (a multiple of 8)
#define IP6F_RESERVED_MASK 0x0006u
#define IP6F_MORE_FRAG 0x0001u
