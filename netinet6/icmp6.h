// ICMPv6.
#pragma once

#include <stdint.h>

#include "netinet6/ip6.h"

struct mbuf;
struct sockaddr;

// What ICMPv6 hands the transports' control input with an error report.
struct ip6_ctlinput_args {
    struct mbuf* packet;             // the ICMPv6 packet, ICMPv6's own
    void* icmp6;                     // its ICMPv6 header
    struct ip6_hdr* ip6;             // the quoted header
    int offset;                      // of the header after the quoted chain
    const struct sockaddr_in6* source;  // quoted source, flow label in sin6_flowinfo
    const struct sockaddr* destination;  // unset
    const struct in6_addr* final_destination;
    void* argument;                  // packet too big: the uint32_t MTU
    uint8_t next_header;
};

extern "C" {
// Owns m.
void icmp6_error(struct mbuf* m, int type, int code, int param);
void icmp6_mtudisc_update(struct ip6_ctlinput_args* ip6cp, int validated);
}
