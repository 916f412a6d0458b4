// What the board programs for the host's peers (tests/net) share: their
// command words, number and IPv4 address texts, the interface's address
// request and the sysctl commands.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ipc_user.h"

#define AF_INET 2
#define SIOCAIFADDR 0x8040691aUL

struct sockaddr_in {
    uint8_t sin_len;
    uint8_t sin_family;
    uint16_t sin_port;
    uint32_t sin_addr;
    char sin_zero[8];
};
_Static_assert(sizeof(struct sockaddr_in) == 16, "sockaddr_in is 16 bytes");

struct in_aliasreq {
    char ifra_name[16];
    struct sockaddr_in ifra_addr;
    struct sockaddr_in ifra_broadaddr;
    struct sockaddr_in ifra_mask;
};
_Static_assert(sizeof(struct in_aliasreq) == 64, "alias request is 64 bytes");

static inline int same(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

static inline const char* find(const char* s, char c) {
    for (; *s; s++)
        if (*s == c) return s;
    return 0;
}

static inline unsigned num(const char* s) {
    unsigned v = 0;
    for (; *s >= '0' && *s <= '9'; s++) v = v * 10 + (unsigned)(*s - '0');
    return v;
}

static inline void msleep(int ms) { (void)poll(0, 0, ms); }

static inline uint16_t be16(unsigned v) { return (uint16_t)(((v & 0xff) << 8) | ((v >> 8) & 0xff)); }

// The commands as words: each argument split at commas (the launcher
// passes only a few arguments), then those of "n" datagrams.
extern char* words[];
extern int nwords;
void add_words(const char* p);

// a.b.c.d as the wire holds it; 0 when the text is not one.
int parse_addr(const char* s, uint32_t* out);
void addr_text(uint32_t a, char* out, size_t size);
struct sockaddr_in sin_of(uint32_t addr, unsigned port);

// Adds addr with a prefix of len bits (and the broadcast address *bcast,
// when not null) to ifname: 0 or the error.
int inet_addr_add(const char* ifname, uint32_t addr, unsigned len, const uint32_t* bcast);
// One echo request of `size` data bytes (at most 8192) with sequence
// number seq from raw ICMP socket s to addr, and its reply waited for up to
// 5 s: "ok" (the request's data came back), "bad" or "timeout"; the
// reply's data length in *got.
const char* icmp_echo_once(int s, uint32_t addr, unsigned size, int seq, int* got);
// Adds ADDR/LEN (and BCAST, when not null) to ifname: "inaddr ADDR ok";
// the address in *addr.
void do_addr_on(const char* ifname, const char* text, const char* bcast, uint32_t* addr);

// The rest of the commands from one datagram on port (the boot line holds
// only a few): prints "lfready cmds" and adds the datagram's words.
void do_more(unsigned port);

// A node's number path from its dotted name; the number of levels, 0 when
// a name is missing.
int sysctl_mib(const char* name, int* mib);
// "insysctl NAME OLD NEW ERRNO"
void do_sysctl(const char* name, const char* value);
// "instat TAG NAME I=V..." for the non-zero 64-bit counters.
void do_stat(const char* tag, const char* name);
