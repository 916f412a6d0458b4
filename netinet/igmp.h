// IGMP versions 1 and 2 (RFC 1112, RFC 2236): the message layout and types.
#pragma once

#include <stdint.h>

#include "netinet/in.h"

// An IGMP message, after the IP header; fields in network order.
struct igmp {
    uint8_t igmp_type;
    uint8_t igmp_code;      // maximum response time, tenths of a second
    uint16_t igmp_cksum;    // Internet checksum of the 8 bytes
    struct in_addr igmp_group;
};

#define IGMP_MINLEN 8

#define IGMP_HOST_MEMBERSHIP_QUERY 0x11
#define IGMP_v1_HOST_MEMBERSHIP_REPORT 0x12
#define IGMP_DVMRP 0x13
#define IGMP_v2_HOST_MEMBERSHIP_REPORT 0x16
#define IGMP_HOST_LEAVE_MESSAGE 0x17
#define IGMP_MTRACE_REPLY 0x1e
#define IGMP_MTRACE_QUERY 0x1f

// Maximum delay of a version-1 report, and the time unit of igmp_code.
#define IGMP_MAX_HOST_REPORT_DELAY 10   // seconds
#define IGMP_TIMER_SCALE 10             // igmp_code units per second

static_assert(sizeof(struct igmp) == 8);
