// Node information queries and replies (ICMPv6 types 139 and 140).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct mbuf;

#define ICMP6_NI_QUERY 139
#define ICMP6_NI_REPLY 140

// Query codes: the subject's kind.
#define ICMP6_NI_SUBJ_IPV6 0
#define ICMP6_NI_SUBJ_FQDN 1
#define ICMP6_NI_SUBJ_IPV4 2
// Reply code.
#define ICMP6_NI_SUCCESS 0

#define NI_QTYPE_NOOP 0
#define NI_QTYPE_SUPTYPES 1
#define NI_QTYPE_FQDN 2
#define NI_QTYPE_NODEADDR 3
#define NI_QTYPE_IPV4ADDR 4

// Flags of node-address queries and replies, host order.
#define NI_NODEADDR_FLAG_TRUNCATE 0x0001
#define NI_NODEADDR_FLAG_ALL 0x0002
#define NI_NODEADDR_FLAG_LINKLOCAL 0x0008
#define NI_NODEADDR_FLAG_SITELOCAL 0x0010
#define NI_NODEADDR_FLAG_GLOBAL 0x0020
#define NI_NODEADDR_FLAG_ANYCAST 0x0040

// Bits of icmp6_nodeinfo.
#define ICMP6_NODEINFO_FQDNOK 0x1
#define ICMP6_NODEINFO_NODEADDROK 0x2
#define ICMP6_NODEINFO_TMPADDROK 0x4  // with FQDNOK: the 12-byte who-are-you form

// The 16-byte header of queries and replies, network order.
struct icmp6_ni_hdr {
    uint8_t type;
    uint8_t code;
    uint16_t cksum;
    uint16_t qtype;
    uint16_t flags;
    uint8_t nonce[8];
};
static_assert(sizeof(struct icmp6_ni_hdr) == 16);

#define NI_REPLY_MAX 2048  // bytes of a reply with its IPv6 header

extern "C" {
extern int icmp6_nodeinfo;  // ICMP6_NODEINFO_* bits, default 1

// A step of ICMPv6 input: answers the query at off in m, if it may.  m
// stays the caller's, unchanged.
void ni6_respond(struct mbuf* m, int off);
// The name in one buffer (never a chain): old form a length byte and the
// bytes, else DNS labels.  An empty buffer for an empty DNS-form name;
// NULL when it cannot be encoded or no buffer is available.
struct mbuf* ni6_nametodns(const char* name, int namelen, int old);
// Nonzero when subject a matches the encoded name b, truncated names included.
int ni6_name_match(const uint8_t* a, int alen, const uint8_t* b, int blen);
}
