// The Internet family's program interface: addresses, socket addresses,
// protocol numbers, the IP-level socket options and their values, and
// the byte-order conversions.
//
// Address constants and the class macros work on host-order values;
// convert with ntohl first.  Kernel code includes this header and not
// the host's network headers: the two define the same records.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/socket.h"

typedef uint32_t in_addr_t;
typedef uint16_t in_port_t;

// Byte order: the board and the host test machines are little-endian.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr uint16_t htons(uint16_t x) { return x; }
constexpr uint32_t htonl(uint32_t x) { return x; }
#else
constexpr uint16_t htons(uint16_t x) { return __builtin_bswap16(x); }
constexpr uint32_t htonl(uint32_t x) { return __builtin_bswap32(x); }
#endif
constexpr uint16_t ntohs(uint16_t x) { return htons(x); }
constexpr uint32_t ntohl(uint32_t x) { return htonl(x); }

// One IPv4 address, network order.
struct in_addr {
    in_addr_t s_addr;
};
static_assert(sizeof(struct in_addr) == 4);

// Protocol numbers.
#define IPPROTO_IP 0
#define IPPROTO_HOPOPTS 0
#define IPPROTO_ICMP 1
#define IPPROTO_IGMP 2
#define IPPROTO_GGP 3
#define IPPROTO_IPV4 4
#define IPPROTO_IPIP 4
#define IPPROTO_TCP 6
#define IPPROTO_EGP 8
#define IPPROTO_PUP 12
#define IPPROTO_UDP 17
#define IPPROTO_IDP 22
#define IPPROTO_TP 29
#define IPPROTO_DCCP 33
#define IPPROTO_IPV6 41
#define IPPROTO_ROUTING 43
#define IPPROTO_FRAGMENT 44
#define IPPROTO_RSVP 46
#define IPPROTO_GRE 47
#define IPPROTO_ESP 50
#define IPPROTO_AH 51
#define IPPROTO_MOBILE 55
#define IPPROTO_ICMPV6 58
#define IPPROTO_IPV6_ICMP 58
#define IPPROTO_NONE 59
#define IPPROTO_DSTOPTS 60
#define IPPROTO_EON 80
#define IPPROTO_ETHERIP 97
#define IPPROTO_ENCAP 98
#define IPPROTO_PIM 103
#define IPPROTO_IPCOMP 108
#define IPPROTO_VRRP 112
#define IPPROTO_CARP 112
#define IPPROTO_L2TP 115
#define IPPROTO_SCTP 132
#define IPPROTO_PFSYNC 240
#define IPPROTO_RAW 255
#define IPPROTO_MAX 256
// Returned by IPv6 header handlers that consumed the packet.
#define IPPROTO_DONE 257

// Port ranges: ports below IPPORT_RESERVED need privilege.
#define IPPORT_RESERVED 1024
#define IPPORT_ANONMIN 49152
#define IPPORT_ANONMAX 65535
#define IPPORT_RESERVEDMIN 600
#define IPPORT_RESERVEDMAX (IPPORT_RESERVED - 1)

// Address classes (host order).
#define IN_CLASSA(i) (((uint32_t)(i) & 0x80000000u) == 0)
#define IN_CLASSA_NET 0xff000000u
#define IN_CLASSA_NSHIFT 24
#define IN_CLASSA_HOST 0x00ffffffu
#define IN_CLASSA_MAX 128

#define IN_CLASSB(i) (((uint32_t)(i) & 0xc0000000u) == 0x80000000u)
#define IN_CLASSB_NET 0xffff0000u
#define IN_CLASSB_NSHIFT 16
#define IN_CLASSB_HOST 0x0000ffffu
#define IN_CLASSB_MAX 65536

#define IN_CLASSC(i) (((uint32_t)(i) & 0xe0000000u) == 0xc0000000u)
#define IN_CLASSC_NET 0xffffff00u
#define IN_CLASSC_NSHIFT 8
#define IN_CLASSC_HOST 0x000000ffu

#define IN_CLASSD(i) (((uint32_t)(i) & 0xf0000000u) == 0xe0000000u)
#define IN_CLASSD_NET 0xf0000000u
#define IN_CLASSD_NSHIFT 28
#define IN_CLASSD_HOST 0x0fffffffu
#define IN_MULTICAST(i) IN_CLASSD(i)

#define IN_EXPERIMENTAL(i) (((uint32_t)(i) & 0xf0000000u) == 0xf0000000u)
#define IN_BADCLASS(i) IN_EXPERIMENTAL(i)

// 169.254.0.0/16, 224.0.0.0/24 (never forwarded), 127.0.0.0/8.
#define IN_LINKLOCAL(i) (((uint32_t)(i) & 0xffff0000u) == 0xa9fe0000u)
#define IN_LOCAL_GROUP(i) (((uint32_t)(i) & 0xffffff00u) == 0xe0000000u)
#define IN_LOOPBACKNET 127
#define IN_LOOPBACK(i) (((uint32_t)(i) >> IN_CLASSA_NSHIFT) == IN_LOOPBACKNET)

// Well-known addresses (host order).
#define INADDR_ANY 0x00000000u
#define INADDR_LOOPBACK 0x7f000001u
#define INADDR_BROADCAST 0xffffffffu
#define INADDR_NONE 0xffffffffu
#define INADDR_UNSPEC_GROUP 0xe0000000u     // 224.0.0.0
#define INADDR_ALLHOSTS_GROUP 0xe0000001u   // 224.0.0.1
#define INADDR_ALLRTRS_GROUP 0xe0000002u    // 224.0.0.2
#define INADDR_CARP_GROUP 0xe0000012u       // 224.0.0.18
#define INADDR_MAX_LOCAL_GROUP 0xe00000ffu  // 224.0.0.255

// The IPv4 socket address (16 bytes; crosses the system-call boundary).
struct sockaddr_in {
    uint8_t sin_length;  // 16
    sa_family_t sin_family;  // AF_INET
    in_port_t sin_port;  // network order
    struct in_addr sin_addr;
    int8_t sin_pad[8];  // zero
};
static_assert(sizeof(struct sockaddr_in) == 16);
static_assert(offsetof(struct sockaddr_in, sin_port) == 2);
static_assert(offsetof(struct sockaddr_in, sin_addr) == 4);
static_assert(offsetof(struct sockaddr_in, sin_pad) == 8);

// Room for "255.255.255.255" and its NUL.
#define INET_ADDRSTRLEN 16

// IP-level socket options (level IPPROTO_IP).
#define IP_OPTIONS 1            // IP options buffer
#define IP_HDRINCL 2            // raw: the header comes with the data
#define IP_TOS 3                // int: type of service
#define IP_TTL 4                // int: time to live
#define IP_RECVOPTS 5           // bool: receive all IP options
#define IP_RECVRETOPTS 6        // bool: receive the reverse-route options
#define IP_RECVDSTADDR 7        // bool: receive the destination address
#define IP_RETOPTS 8            // the reverse-route options (get only)
#define IP_MULTICAST_IF 9       // in_addr: outgoing multicast interface
#define IP_MULTICAST_TTL 10     // u_char or int: multicast TTL
#define IP_MULTICAST_LOOP 11    // u_char or int: loop back local members
#define IP_ADD_MEMBERSHIP 12    // ip_mreq: join a group
#define IP_DROP_MEMBERSHIP 13   // ip_mreq: leave a group
#define IP_PORTALGO 18          // int: ephemeral port algorithm
#define IP_PORTRANGE 19         // int: IP_PORTRANGE_*
#define IP_RECVIF 20            // bool: receive the interface
#define IP_ERRORMTU 21          // int: MTU of the last EMSGSIZE (get only)
#define IP_IPSEC_POLICY 22      // not served
#define IP_RECVTTL 23           // bool: receive the TTL
#define IP_MINTTL 24            // int 1..255: lowest TTL accepted
#define IP_PKTINFO 25           // bool: packet information, destination
#define IP_RECVPKTINFO 26       // bool: packet information, source

// Values of IP_PORTRANGE.
#define IP_PORTRANGE_DEFAULT 0
#define IP_PORTRANGE_HIGH 1
#define IP_PORTRANGE_LOW 2

// Multicast defaults and limit.
#define IP_DEFAULT_MULTICAST_TTL 1
#define IP_DEFAULT_MULTICAST_LOOP 1
#define IP_MAX_MEMBERSHIPS 20

// IP_ADD_MEMBERSHIP and IP_DROP_MEMBERSHIP.
struct ip_mreq {
    struct in_addr imr_multiaddr;  // the group
    struct in_addr imr_interface;  // local address of the interface, or 0
};
static_assert(sizeof(struct ip_mreq) == 8);

// The control messages of IP_PKTINFO and IP_RECVPKTINFO.
struct in_pktinfo {
    struct in_addr ipi_addr;
    unsigned int ipi_ifindex;
};
static_assert(sizeof(struct in_pktinfo) == 8);

// net.inet.ip node numbers (sysctl names under CTL_NET, PF_INET, IPPROTO_IP).
#define IPCTL_FORWARDING 1
#define IPCTL_SENDREDIRECTS 2
#define IPCTL_DEFTTL 3
#define IPCTL_FORWSRCRT 5
#define IPCTL_DIRECTEDBCAST 6
#define IPCTL_ALLOWSRCRT 7
#define IPCTL_SUBNETSARELOCAL 8
#define IPCTL_MTUDISC 9
#define IPCTL_ANONPORTMIN 10
#define IPCTL_ANONPORTMAX 11
#define IPCTL_MTUDISCTIMEOUT 12
#define IPCTL_HOSTZEROBROADCAST 14
#define IPCTL_GIF_TTL 15
#define IPCTL_LOWPORTMIN 16
#define IPCTL_LOWPORTMAX 17
#define IPCTL_MAXFRAGPACKETS 18
#define IPCTL_GRE_TTL 19
#define IPCTL_CHECKINTERFACE 20
#define IPCTL_RANDOMID 22
#define IPCTL_LOOPBACKCKSUM 23
#define IPCTL_STATS 24

extern "C" {

// The domain's any-address constant: 0.0.0.0 port 0.
extern const struct sockaddr_in in_any;

}  // extern "C"

// A filled IPv4 socket address.
inline void sockaddr_in_init(struct sockaddr_in* sin, const struct in_addr* addr, in_port_t port) {
    *sin = {};
    sin->sin_length = sizeof(struct sockaddr_in);
    sin->sin_family = AF_INET;
    sin->sin_port = port;
    sin->sin_addr = *addr;
}

inline const struct sockaddr_in* satocsin(const struct sockaddr* sa) {
    return reinterpret_cast<const struct sockaddr_in*>(sa);
}
inline struct sockaddr_in* satosin(struct sockaddr* sa) { return reinterpret_cast<struct sockaddr_in*>(sa); }
inline struct sockaddr* sintosa(struct sockaddr_in* sin) { return reinterpret_cast<struct sockaddr*>(sin); }
inline const struct sockaddr* sintocsa(const struct sockaddr_in* sin) {
    return reinterpret_cast<const struct sockaddr*>(sin);
}
