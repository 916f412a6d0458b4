// The IPv6 address and its socket address.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct in6_addr {
    union {
        uint8_t s6_addr[16];
        uint16_t s6_addr16[8];
        uint32_t s6_addr32[4];
    };
};
static_assert(sizeof(struct in6_addr) == 16);

struct sockaddr_in6 {
    uint8_t sin6_len;  // 28
    uint8_t sin6_family;  // AF_INET6
    uint16_t sin6_port;  // network order
    uint32_t sin6_flowinfo;
    struct in6_addr sin6_addr;
    uint32_t sin6_scope_id;
};
static_assert(sizeof(struct sockaddr_in6) == 28);

constexpr bool IN6_IS_ADDR_UNSPECIFIED(const struct in6_addr* a) {
    return (a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | a->s6_addr32[3]) == 0;
}
// ::ffff:a.b.c.d
constexpr bool IN6_IS_ADDR_V4MAPPED(const struct in6_addr* a) {
    return a->s6_addr32[0] == 0 && a->s6_addr32[1] == 0 && a->s6_addr[8] == 0 && a->s6_addr[9] == 0 &&
           a->s6_addr[10] == 0xff && a->s6_addr[11] == 0xff;
}
constexpr bool IN6_IS_ADDR_LINKLOCAL(const struct in6_addr* a) {
    return a->s6_addr[0] == 0xfe && (a->s6_addr[1] & 0xc0) == 0x80;
}
constexpr bool IN6_IS_ADDR_MULTICAST(const struct in6_addr* a) { return a->s6_addr[0] == 0xff; }
// Multicast of link-local scope (2).
constexpr bool IN6_IS_ADDR_MC_LINKLOCAL(const struct in6_addr* a) {
    return a->s6_addr[0] == 0xff && (a->s6_addr[1] & 0x0f) == 0x02;
}
constexpr bool IN6_IS_ADDR_LOOPBACK(const struct in6_addr* a) {
    return a->s6_addr32[0] == 0 && a->s6_addr32[1] == 0 && a->s6_addr32[2] == 0 && a->s6_addr[12] == 0 &&
           a->s6_addr[13] == 0 && a->s6_addr[14] == 0 && a->s6_addr[15] == 1;
}

extern "C" {
extern const struct sockaddr_in6 sa6_any;  // length 28, family 24, all else 0
// true when IPv6 is configured.
extern bool in6_present;
}
