// The IPv4 header (RFC 791), its option codes, the timestamp option and
// the type-of-service values.  Multi-byte fields are in network order
// unless a routine's comment says otherwise.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netinet/in.h"
#include "netinet/in_systm.h"

#define IPVERSION 4

// Read in place only when 4-byte aligned (ipintr makes it so).
struct ip {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    uint8_t ip_v : 4, ip_hl : 4;
#else
    uint8_t ip_hl : 4,  // header length in 32-bit words
        ip_v : 4;       // version
#endif
    uint8_t ip_tos;     // type of service
    uint16_t ip_len;    // total length
    uint16_t ip_id;     // identification
    uint16_t ip_off;    // flags and fragment offset in 8-byte units
    uint8_t ip_ttl;     // time to live
    uint8_t ip_p;       // protocol
    uint16_t ip_sum;    // header checksum
    struct in_addr ip_src, ip_dst;
};
static_assert(sizeof(struct ip) == 20);
static_assert(offsetof(struct ip, ip_src) == 12);

// Bits of ip_off (host order).
#define IP_RF 0x8000       // reserved
#define IP_DF 0x4000       // don't fragment
#define IP_MF 0x2000       // more fragments
#define IP_OFFMASK 0x1fff  // fragment offset

#define IP_MAXPACKET 65535
#define IP_MINFRAGSIZE 69  // the fragments of a datagram of this length or more
#define IP_MAXHDRLEN 60    // header length field 15

// Type of service and precedence.
#define IPTOS_LOWDELAY 0x10
#define IPTOS_THROUGHPUT 0x08
#define IPTOS_RELIABILITY 0x04
#define IPTOS_MINCOST 0x02
#define IPTOS_PREC_NETCONTROL 0xe0
#define IPTOS_PREC_INTERNETCONTROL 0xc0
#define IPTOS_PREC_CRITIC_ECP 0xa0
#define IPTOS_PREC_FLASHOVERRIDE 0x80
#define IPTOS_PREC_FLASH 0x60
#define IPTOS_PREC_IMMEDIATE 0x40
#define IPTOS_PREC_PRIORITY 0x20
#define IPTOS_PREC_ROUTINE 0x00
// Explicit congestion notification (low two bits).
#define IPTOS_ECN_MASK 0x03
#define IPTOS_ECN_NOTECT 0x00
#define IPTOS_ECN_ECT1 0x01
#define IPTOS_ECN_ECT0 0x02
#define IPTOS_ECN_CE 0x03

// Options: type byte; bit 0x80 means copied into every fragment.
#define IPOPT_COPIED(o) ((o) & 0x80)
#define IPOPT_CLASS(o) ((o) & 0x60)
#define IPOPT_NUMBER(o) ((o) & 0x1f)
#define IPOPT_CONTROL 0x00
#define IPOPT_RESERVED1 0x20
#define IPOPT_DEBMEAS 0x40
#define IPOPT_RESERVED2 0x60

#define IPOPT_EOL 0        // end of option list
#define IPOPT_NOP 1        // no operation
#define IPOPT_RR 7         // record route
#define IPOPT_TS 68        // timestamp
#define IPOPT_SECURITY 130
#define IPOPT_LSRR 131     // loose source route
#define IPOPT_SATID 136
#define IPOPT_SSRR 137     // strict source route
#define IPOPT_RA 148       // router alert

// Offsets within an option.
#define IPOPT_OPTVAL 0  // type
#define IPOPT_OLEN 1    // length
#define IPOPT_OFFSET 2  // pointer (1-based, from the type byte)
#define IPOPT_MINOFF 4  // the smallest pointer

// The timestamp option.
struct ip_timestamp {
    uint8_t ipt_code;  // IPOPT_TS
    uint8_t ipt_len;
    uint8_t ipt_ptr;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    uint8_t ipt_oflw : 4, ipt_flg : 4;
#else
    uint8_t ipt_flg : 4,  // IPOPT_TS_* flag
        ipt_oflw : 4;     // overflow count
#endif
    union {
        n_time ipt_time[1];
        struct ipt_ta {
            struct in_addr ipt_addr;
            n_time ipt_time;
        } ipt_ta[1];
    } ipt_timestamp;
};
static_assert(offsetof(struct ip_timestamp, ipt_timestamp) == 4);

// Timestamp flags.
#define IPOPT_TS_TSONLY 0     // timestamps only
#define IPOPT_TS_TSANDADDR 1  // address of the recording interface and timestamp
#define IPOPT_TS_PRESPEC 3    // timestamps at the prespecified addresses

// Security option levels.
#define IPOPT_SECUR_UNCLASS 0x0000
#define IPOPT_SECUR_CONFID 0xf135
#define IPOPT_SECUR_EFTO 0x789a
#define IPOPT_SECUR_MMMM 0xbc4d
#define IPOPT_SECUR_RESTR 0xaf13
#define IPOPT_SECUR_SECRET 0xd788
#define IPOPT_SECUR_TOPSECRET 0x6bc5

// Limits.
#define MAXTTL 255
#define IPDEFTTL 64
#define IPFRAGTTL 60  // fragment queue life, slow-timer ticks
#define IPTTLDEC 1    // subtracted when forwarding
#define IP_MSS 576    // the default maximum segment size
