// The DDP headers on the wire (network order) and the phase 1 link header.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Long header: phase 2 and, after the link header, phase 1.  The first 16
// bits hold two zero bits, the hop count (4 bits) and the length (10 bits,
// header included).  The checksum covers offset 4 to the end; 0 is none.
struct ddpehdr {
    uint16_t deh_bytes;
    uint16_t deh_sum;
    uint16_t deh_dnet;
    uint16_t deh_snet;
    uint8_t deh_dnode;
    uint8_t deh_snode;
    uint8_t deh_dport;
    uint8_t deh_sport;
};
static_assert(sizeof(struct ddpehdr) == 12, "long DDP header layout");

// Short header: phase 1 within one cable; the nodes come from the link
// header.
struct ddpshdr {
    uint16_t dsh_bytes;  // bits 9-0: the length
    uint8_t dsh_dport;
    uint8_t dsh_sport;
};
static_assert(sizeof(struct ddpshdr) == 4, "short DDP header layout");

// In host order.
#define DDP_LENMASK 0x03ff
#define DDP_HOPSHIFT 10
#define DDP_HOPMASK 0x0f
#define DDP_HOPS(bytes) (((bytes) >> DDP_HOPSHIFT) & DDP_HOPMASK)
#define DDP_LEN(bytes) ((bytes) & DDP_LENMASK)

// The phase 1 link header in front of a DDP header in a frame of type
// 0x809b: type 2 is followed by a long header, any other by a short one.
struct elaphdr {
    uint8_t el_dnode;
    uint8_t el_snode;
    uint8_t el_type;
};
static_assert(sizeof(struct elaphdr) == 3, "phase 1 link header layout");
#define ELAP_DDPSHORT 0x01
#define ELAP_DDPEXTEND 0x02
