// The BOOTP/DHCP message and the exchange's context that bootpcheck
// reads (nfs/nfs_bootdhcp.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netinet/in.h"

// The BOOTP message, sent at its full size.  The transaction id is only
// compared, so it stays in host order.
struct bootp {
    uint8_t bp_op;
    uint8_t bp_htype;
    uint8_t bp_hlen;
    uint8_t bp_hops;
    uint32_t bp_xid;
    uint16_t bp_secs;
    uint16_t bp_flags;
    struct in_addr bp_ciaddr;
    struct in_addr bp_yiaddr;
    struct in_addr bp_siaddr;
    struct in_addr bp_giaddr;
    uint8_t bp_chaddr[16];
    char bp_sname[64];
    char bp_file[128];
    uint8_t bp_vend[312];
};
static_assert(sizeof(struct bootp) == 548, "BOOTP message is 548 bytes");
static_assert(offsetof(struct bootp, bp_chaddr) == 28, "BOOTP hardware address");
static_assert(offsetof(struct bootp, bp_vend) == 236, "BOOTP vendor area");

// What the reply filter needs (our hardware address, the transaction, the
// DHCP message type expected) and leaves (the reply copied whole, whether
// it was DHCP, the server identifier).
struct bootpcontext {
    uint32_t xid;
    const uint8_t* haddr;
    uint8_t halen;
    struct bootp* replybuf;
    int replylen;
    uint8_t expected_dhcpmsgtype;
    bool dhcp_ok;
    struct in_addr dhcp_serverip;
};

