// An IPv4 TCP segment's headers as the pseudo-header checksum sees them:
// the overlay of the IP header followed by the TCP header.
#pragma once

#include <stddef.h>

#include "netinet/ip_var.h"  // struct ipovly
#include "netinet/tcp.h"

struct tcpiphdr {
    struct ipovly ti_i;
    struct tcphdr ti_t;
};
static_assert(sizeof(struct tcpiphdr) == 40);
static_assert(offsetof(struct tcpiphdr, ti_t) == 20);
