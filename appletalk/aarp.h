// The AppleTalk Address Resolution Protocol: the resolution table, the
// packet and its two encapsulations, node probing (appletalk/aarp.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "appletalk/at.h"

struct at_ifaddr;
struct ifnet;
struct mbuf;

// The 28-byte packet; multi-byte fields in network order.  An AppleTalk
// address is a zero byte, the network and the node.
struct ether_aarp {
    uint16_t aarp_hrd;  // 1, Ethernet
    uint16_t aarp_pro;  // 0x809b
    uint8_t aarp_hln;   // 6
    uint8_t aarp_pln;   // 4
    uint16_t aarp_op;   // AARPOP_*
    uint8_t aarp_sha[6];
    uint8_t aarp_spa[4];
    uint8_t aarp_tha[6];
    uint8_t aarp_tpa[4];
};
static_assert(sizeof(struct ether_aarp) == 28 && offsetof(struct ether_aarp, aarp_spa) == 14 &&
                  offsetof(struct ether_aarp, aarp_tpa) == 24,
              "AARP packet layout");

#define AARPHRD_ETHER 1
#define AARPOP_REQUEST 1
#define AARPOP_RESPONSE 2
#define AARPOP_PROBE 3

// The 8-byte IEEE 802.2 LLC/SNAP header of phase 2 frames.
struct llc_snap {
    uint8_t llc_dsap;  // 0xaa
    uint8_t llc_ssap;  // 0xaa
    uint8_t llc_control;  // 0x03, unnumbered information
    uint8_t org_code[3];
    uint8_t ether_type[2];
};
static_assert(sizeof(struct llc_snap) == 8, "SNAP header layout");
#define LLC_SNAP_LSAP 0xaa
#define LLC_UI 0x03

// One resolution-table entry.
struct aarp_entry {
    uint16_t network;  // network order
    uint8_t node;
    uint8_t pad;
    uint8_t hw_address[6];  // valid with AARP_COMPLETE
    uint8_t age;  // timer runs since made or last used for output
    uint8_t flags;  // AARP_*; 0 is free
    struct mbuf* held;  // one packet waiting for the address
    // time_uptime of the last request sent for the entry: requests for
    // one address go out at most once a second.
    uint32_t asked;
};

#define AARP_USED 0x1
#define AARP_COMPLETE 0x2
#define AARP_PERMANENT 0x4

#define AARPTAB_BSIZ 9   // entries per bucket
#define AARPTAB_NB 19    // buckets
#define AARPTAB_SIZE (AARPTAB_BSIZ * AARPTAB_NB)

#define AARPT_AGE 20  // minutes a complete entry lives unused
#define AARPT_KILLI 3  // minutes an incomplete entry lives

extern "C" {

extern struct aarp_entry aarptab[AARPTAB_SIZE];
extern const uint8_t atmulticastaddr[6];  // 09:00:07:ff:ff:ff
extern const uint8_t at_org_code[3];      // 08 00 07, DDP in SNAP
extern const uint8_t aarp_org_code[3];    // 00 00 00, AARP in SNAP

// 1 with desten filled when m may be sent now; 0 when it was held or freed.
int aarpresolve(struct ifnet* ifp, struct mbuf* m, const struct sockaddr_at* destsat, uint8_t* desten);
// A received AARP packet, link headers removed; always consumed.
void aarpinput(struct ifnet* ifp, struct mbuf* m);
void aarpwhohas(struct ifnet* ifp, const struct sockaddr_at* sat);
// One probe cycle of the interface's probing address (a callout).
void aarpprobe(void* arg);
struct aarp_entry* aarptnew(const struct sockaddr_at* sat);
void aarptimer(void* ignored);
void aarp_clean(void);

// The bucket of an address (network in network order), 0..18.
u_int aarp_hash(uint16_t net, uint8_t node);

}  // extern "C"
