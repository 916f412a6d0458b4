// The IPv6 address, its socket address, the address-class and scope
// tests and the well-known addresses.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

struct sockaddr;

struct in6_addr {
    union {
        uint8_t s6_addr[16];
        uint16_t s6_addr16[8];
        uint32_t s6_addr32[4];
    };
};
static_assert(sizeof(struct in6_addr) == 16);

#define INET6_ADDRSTRLEN 46

// Compared (routing keys, the generic ordering) on family and address
// only: port, flow information and scope id take no part.
struct sockaddr_in6 {
    uint8_t sin6_len;  // 28
    uint8_t sin6_family;  // AF_INET6
    uint16_t sin6_port;  // network order
    uint32_t sin6_flowinfo;
    struct in6_addr sin6_addr;
    uint32_t sin6_scope_id;  // 0 inside the kernel: the zone rides in the address
};
static_assert(sizeof(struct sockaddr_in6) == 28);
static_assert(offsetof(struct sockaddr_in6, sin6_addr) == 8);
static_assert(offsetof(struct sockaddr_in6, sin6_scope_id) == 24);

// Address scopes (the multicast scope nibble; unicast classes mapped onto it).
#define IPV6_ADDR_SCOPE_NODELOCAL 0x01
#define IPV6_ADDR_SCOPE_INTFACELOCAL 0x01
#define IPV6_ADDR_SCOPE_LINKLOCAL 0x02
#define IPV6_ADDR_SCOPE_SITELOCAL 0x05
#define IPV6_ADDR_SCOPE_ORGLOCAL 0x08
#define IPV6_ADDR_SCOPE_GLOBAL 0x0e

constexpr bool IN6_ARE_ADDR_EQUAL(const struct in6_addr* a, const struct in6_addr* b) {
    return a->s6_addr32[0] == b->s6_addr32[0] && a->s6_addr32[1] == b->s6_addr32[1] &&
           a->s6_addr32[2] == b->s6_addr32[2] && a->s6_addr32[3] == b->s6_addr32[3];
}
constexpr bool IN6_IS_ADDR_UNSPECIFIED(const struct in6_addr* a) {
    return (a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | a->s6_addr32[3]) == 0;
}
constexpr bool IN6_IS_ADDR_LOOPBACK(const struct in6_addr* a) {
    return a->s6_addr32[0] == 0 && a->s6_addr32[1] == 0 && a->s6_addr32[2] == 0 && a->s6_addr[12] == 0 &&
           a->s6_addr[13] == 0 && a->s6_addr[14] == 0 && a->s6_addr[15] == 1;
}
// ::a.b.c.d, neither :: nor ::1.
constexpr bool IN6_IS_ADDR_V4COMPAT(const struct in6_addr* a) {
    return a->s6_addr32[0] == 0 && a->s6_addr32[1] == 0 && a->s6_addr32[2] == 0 &&
           !(a->s6_addr[12] == 0 && a->s6_addr[13] == 0 && a->s6_addr[14] == 0 && a->s6_addr[15] <= 1);
}
// ::ffff:a.b.c.d
constexpr bool IN6_IS_ADDR_V4MAPPED(const struct in6_addr* a) {
    return a->s6_addr32[0] == 0 && a->s6_addr32[1] == 0 && a->s6_addr[8] == 0 && a->s6_addr[9] == 0 &&
           a->s6_addr[10] == 0xff && a->s6_addr[11] == 0xff;
}
// fe80::/10
constexpr bool IN6_IS_ADDR_LINKLOCAL(const struct in6_addr* a) {
    return a->s6_addr[0] == 0xfe && (a->s6_addr[1] & 0xc0) == 0x80;
}
// fec0::/10
constexpr bool IN6_IS_ADDR_SITELOCAL(const struct in6_addr* a) {
    return a->s6_addr[0] == 0xfe && (a->s6_addr[1] & 0xc0) == 0xc0;
}
constexpr bool IN6_IS_ADDR_MULTICAST(const struct in6_addr* a) { return a->s6_addr[0] == 0xff; }
constexpr int IPV6_ADDR_MC_SCOPE(const struct in6_addr* a) { return a->s6_addr[1] & 0x0f; }
constexpr bool IN6_IS_ADDR_MC_NODELOCAL(const struct in6_addr* a) {
    return IN6_IS_ADDR_MULTICAST(a) && IPV6_ADDR_MC_SCOPE(a) == IPV6_ADDR_SCOPE_NODELOCAL;
}
constexpr bool IN6_IS_ADDR_MC_INTFACELOCAL(const struct in6_addr* a) {
    return IN6_IS_ADDR_MULTICAST(a) && IPV6_ADDR_MC_SCOPE(a) == IPV6_ADDR_SCOPE_INTFACELOCAL;
}
// Multicast of link-local scope (2).
constexpr bool IN6_IS_ADDR_MC_LINKLOCAL(const struct in6_addr* a) {
    return IN6_IS_ADDR_MULTICAST(a) && IPV6_ADDR_MC_SCOPE(a) == IPV6_ADDR_SCOPE_LINKLOCAL;
}
constexpr bool IN6_IS_ADDR_MC_SITELOCAL(const struct in6_addr* a) {
    return IN6_IS_ADDR_MULTICAST(a) && IPV6_ADDR_MC_SCOPE(a) == IPV6_ADDR_SCOPE_SITELOCAL;
}
constexpr bool IN6_IS_ADDR_MC_ORGLOCAL(const struct in6_addr* a) {
    return IN6_IS_ADDR_MULTICAST(a) && IPV6_ADDR_MC_SCOPE(a) == IPV6_ADDR_SCOPE_ORGLOCAL;
}
constexpr bool IN6_IS_ADDR_MC_GLOBAL(const struct in6_addr* a) {
    return IN6_IS_ADDR_MULTICAST(a) && IPV6_ADDR_MC_SCOPE(a) == IPV6_ADDR_SCOPE_GLOBAL;
}
// Link-local unicast or link-local multicast.
constexpr bool IN6_IS_SCOPE_LINKLOCAL(const struct in6_addr* a) {
    return IN6_IS_ADDR_LINKLOCAL(a) || IN6_IS_ADDR_MC_LINKLOCAL(a);
}
// The addresses that carry their zone in bytes 2-3 inside the kernel:
// link-local unicast, interface- and link-local multicast.
constexpr bool IN6_IS_SCOPE_EMBEDDABLE(const struct in6_addr* a) {
    return IN6_IS_SCOPE_LINKLOCAL(a) || IN6_IS_ADDR_MC_INTFACELOCAL(a);
}

// Builders for tables of well-known addresses.
constexpr struct in6_addr in6_addr_of(uint16_t a0, uint16_t a1, uint16_t a2, uint16_t a3, uint16_t a4,
                                      uint16_t a5, uint16_t a6, uint16_t a7) {
    struct in6_addr r{};
    const uint16_t w[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
    for (int i = 0; i < 8; i++) {
        r.s6_addr[2 * i] = static_cast<uint8_t>(w[i] >> 8);
        r.s6_addr[2 * i + 1] = static_cast<uint8_t>(w[i]);
    }
    return r;
}

extern "C" {
// The well-known addresses.
extern const struct in6_addr in6addr_any;                   // ::
extern const struct in6_addr in6addr_loopback;              // ::1
extern const struct in6_addr in6addr_nodelocal_allnodes;    // ff01::1
extern const struct in6_addr in6addr_linklocal_allnodes;    // ff02::1
extern const struct in6_addr in6addr_linklocal_allrouters;  // ff02::2
// Prefix masks of 0, 32, 64, 96 and 128 bits.
extern const struct in6_addr in6mask0;
extern const struct in6_addr in6mask32;
extern const struct in6_addr in6mask64;
extern const struct in6_addr in6mask96;
extern const struct in6_addr in6mask128;
// The domain's any-address: length 28, family 24, all else 0.
extern const struct sockaddr_in6 in6_any;
extern const struct sockaddr_in6 sa6_any;  // the same value, the transports' name
// true once IPv6 is configured (the domain's init ran).
extern bool in6_present;

// The domain's sockaddr externalize hook: copies src into dst (dstlen
// bytes) with an embedded zone turned back into sin6_scope_id.  EINVAL
// when it does not fit, the error of the zone when that cannot be turned
// back.
int sockaddr_in6_externalize(struct sockaddr* dst, uint32_t dstlen, const struct sockaddr* src);
}
