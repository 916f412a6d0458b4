// What inet_peer's IPv6 command files share (tests/user/inet6_peer.c and
// the files of further commands).
#pragma once

#include <stddef.h>
#include <stdint.h>

#define AF_INET6 24

struct sockaddr_in6 {
    uint8_t sin6_len;
    uint8_t sin6_family;
    uint16_t sin6_port;
    uint32_t sin6_flowinfo;
    uint8_t sin6_addr[16];
    uint32_t sin6_scope_id;
};
_Static_assert(sizeof(struct sockaddr_in6) == 28, "sockaddr_in6 is 28 bytes");

#define SIOCAIFADDR_IN6 0x8080696bUL
struct in6_alias_request {
    char name[16];
    struct sockaddr_in6 addr, dstaddr, prefixmask;
    uint32_t flags;
    int64_t expire, preferred;
    uint32_t valid_time, pref_time;
};
_Static_assert(sizeof(struct in6_alias_request) == 128, "IPv6 alias request is 128 bytes");

// Adds a with a prefix of len bits to ifname, for ever: 0 or the error.
int inet6_addr_add(const char* ifname, const uint8_t* a, unsigned len);

// Text to 16 bytes, with one "::" and an optional "/LEN"; 0 when it is not
// an IPv6 address.
int parse6(const char* s, uint8_t* out);
// RFC 5952's text.
void text6(const uint8_t* a, char* out, size_t size);
unsigned if_index_of(const char* name);
// A link-local or link-scoped group address takes ifname's zone.
struct sockaddr_in6 sin6_of(const uint8_t* a, unsigned port, const char* ifname);

struct rt_msghdr6 {
    uint16_t msglen;
    uint8_t version, type;
    uint16_t index, pad0;
    int32_t flags, addrs, pid, seq, err;
    uint32_t use, inits, pad1;
    uint64_t metrics[10];
};
_Static_assert(sizeof(struct rt_msghdr6) == 120, "route header");

// The table's route for dst through the routing socket: 0 with the reply
// in buf (a struct rt_msghdr6 and its addresses) and its gateway at *gw
// (null when it has none), -1 when no reply came, else the error.
int route_get6(const struct sockaddr_in6* dst, unsigned char* buf, size_t size, const unsigned char** gw);
// A reply's gateway as text: an IPv6 address without its zone, a link
// address, or "-".
void gateway_text6(const unsigned char* gw, char* out, size_t size);
