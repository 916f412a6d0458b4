// AppleTalk socket addresses (family 16) as they cross the system-call
// boundary, and the constants of DDP addressing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/socket.h"

// Protocols of the family.
#define ATPROTO_DDP 0
#define ATPROTO_AARP 254

// The largest datagram a socket sends: the data bytes of one DDP packet.
#define DDP_MAXSZ 587

// A router discards a datagram that has already crossed this many.
#define DDP_MAXHOPS 15

#define ATADDR_ANYNET 0
#define ATADDR_ANYNODE 0
#define ATADDR_ANYPORT 0
#define ATADDR_BCAST 255  // node: every node of the network

// Socket numbers: 1-127 are privileged, 128-254 for anyone, 255 invalid.
#define ATPORT_FIRST 1
#define ATPORT_RESERVED 128
#define ATPORT_LAST 255

// Network numbers 0xff00-0xfffe are the start-up range.
#define ATADDR_STARTUP_FIRST 0xff00
#define ATADDR_STARTUP_LAST 0xfffe

// Bytes 4-7 (network, node, pad) are the address proper: addresses are
// compared on them and the routing key starts there.  The range part
// (phase, first and last network) is used by configuration requests and
// interface addresses.  Networks are in network order.
struct sockaddr_at {
    uint8_t at_length;  // 16
    uint8_t at_family;  // AF_APPLETALK
    uint8_t at_port;
    uint8_t at_pad0;
    uint16_t at_net;
    uint8_t at_node;
    uint8_t at_pad1;
    uint8_t at_phase;  // 1 or 2
    uint8_t at_pad2;
    uint16_t at_first_net;
    uint16_t at_last_net;
    uint8_t at_pad3[2];
};
static_assert(sizeof(struct sockaddr_at) == 16 && offsetof(struct sockaddr_at, at_net) == 4 &&
                  offsetof(struct sockaddr_at, at_node) == 6 && offsetof(struct sockaddr_at, at_phase) == 8 &&
                  offsetof(struct sockaddr_at, at_first_net) == 10 && offsetof(struct sockaddr_at, at_last_net) == 12,
              "sockaddr_at layout");

// Network and host order of the 16-bit fields.
constexpr uint16_t at_ntohs(uint16_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return static_cast<uint16_t>(v << 8 | v >> 8);
#else
    return v;
#endif
}
constexpr uint16_t at_htons(uint16_t v) { return at_ntohs(v); }

#define satosat(sa) (reinterpret_cast<struct sockaddr_at*>(sa))
#define satocsat(sa) (reinterpret_cast<const struct sockaddr_at*>(sa))
#define sattosa(sat) (reinterpret_cast<struct sockaddr*>(sat))
#define sattocsa(sat) (reinterpret_cast<const struct sockaddr*>(sat))
