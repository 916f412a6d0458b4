// The address resolution packet (RFC 826) as it travels after the link
// header, and its hardware-type and operation numbers.  The variable part
// (addresses of ar_hln and ar_pln bytes) follows the fixed eight bytes; the
// inline accessors find each field, IEEE 1394 packets (RFC 2734) carrying
// no target hardware address.
#pragma once

#include <stddef.h>
#include <stdint.h>

// All fields in network order.
struct arphdr {
    uint16_t ar_hrd;  // hardware type
    uint16_t ar_pro;  // protocol type
    uint8_t ar_hln;   // hardware address length
    uint8_t ar_pln;   // protocol address length
    uint16_t ar_op;   // operation
};
static_assert(sizeof(struct arphdr) == 8 && offsetof(struct arphdr, ar_hln) == 4 &&
                  offsetof(struct arphdr, ar_op) == 6,
              "arphdr layout");

#define ARPHRD_ETHER 1
#define ARPHRD_IEEE802 6
#define ARPHRD_ARCNET 7
#define ARPHRD_FRELAY 15
#define ARPHRD_STRIP 23
#define ARPHRD_IEEE1394 24

#define ARPOP_REQUEST 1
#define ARPOP_REPLY 2
#define ARPOP_REVREQUEST 3
#define ARPOP_REVREPLY 4
#define ARPOP_INVREQUEST 8
#define ARPOP_INVREPLY 9

// The variable fields, by offset from the fixed header.  `ar_tha` is only
// meaningful when the hardware type is not ARPHRD_IEEE1394.
static inline uint8_t* ar_sha(struct arphdr* ap) { return reinterpret_cast<uint8_t*>(ap + 1); }
static inline uint8_t* ar_spa(struct arphdr* ap) { return ar_sha(ap) + ap->ar_hln; }
static inline uint8_t* ar_tha(struct arphdr* ap) { return ar_spa(ap) + ap->ar_pln; }
static inline uint8_t* ar_tpa(struct arphdr* ap, bool ieee1394) {
    return ieee1394 ? ar_tha(ap) : ar_tha(ap) + ap->ar_hln;
}

// 8 + 2*hln + 2*pln, or 8 + hln + 2*pln without a target hardware address.
static inline size_t arphdr_len2(uint8_t hln, uint8_t pln, bool ieee1394) {
    return sizeof(struct arphdr) + (ieee1394 ? hln : 2u * hln) + 2u * pln;
}
