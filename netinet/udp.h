// The UDP datagram header (RFC 768).
#pragma once

#include <stdint.h>

// All fields in network byte order.  The length covers header and data;
// a checksum of 0 means the sender computed none.
struct udphdr {
    uint16_t uh_sport;
    uint16_t uh_dport;
    uint16_t uh_ulen;
    uint16_t uh_sum;
};
static_assert(sizeof(struct udphdr) == 8);

// Socket-option level 17 (IPPROTO_UDP): the encapsulation option, set only.
#define UDP_ENCAP 100
// Its values: 0 none, 1 ESP in UDP (RFC 3948), 2 ESP in UDP behind the
// non-IKE marker.
#define UDP_ENCAP_ESP_IN_UDP 1
#define UDP_ENCAP_ESP_IN_UDP_NON_IKE 2
