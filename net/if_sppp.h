// The parameter records and commands of synchronous PPP interfaces, as user
// programs pass them to ioctl on a socket (net/if_sppp_ioctl.cpp).  Plain C
// with fixed-width fields so that C user programs include it unchanged.
//
// Every record starts with the interface name, by which the socket layer
// finds the interface.  The sizes are those of the 32-bit board: the
// command words encode them.  The authentication record carries four user
// pointers, so on a host with wider pointers only that record grows.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define SPPP_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define SPPP_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define SPPP_IFNAMSIZ 16

// Protocol codes of the authentication record.  On set, 0 leaves the
// current protocol and any value other than 0 or 1 means CHAP.
#define SPPP_AUTHPROTO_NONE 0
#define SPPP_AUTHPROTO_PAP 1
#define SPPP_AUTHPROTO_CHAP 2

// Credential flags (only the low 16 bits are kept).
#define SPPP_AUTHFLAG_NO_OUTGOING 0x1    // outgoing calls need not authenticate the peer
#define SPPP_AUTHFLAG_NO_RECHALLENGE 0x2  // no periodic CHAP re-challenge

// Longest credential string accepted, terminating NUL included: the wire
// carries at most 255 bytes of a name or secret.
#define SPPP_AUTHSTR_MAX 256

// Name-server query flags.
#define SPPP_DNS_PRIMARY 0x1
#define SPPP_DNS_SECONDARY 0x2

#ifdef __cplusplus
extern "C" {
#endif

// Authentication settings.  Lengths include the NUL.  On read the secrets
// are never returned: their lengths and pointers stay as passed.
struct sppp_auth_settings {
    char ifname[SPPP_IFNAMSIZ];
    uint32_t peer_proto;
    uint32_t local_proto;
    uint32_t local_name_len;
    uint32_t local_secret_len;
    uint32_t peer_name_len;
    uint32_t peer_secret_len;
    uint32_t local_flags;
    uint32_t peer_flags;
    char* local_name;
    char* local_secret;
    char* peer_name;
    char* peer_secret;
};

struct sppp_lcp_settings {
    char ifname[SPPP_IFNAMSIZ];
    int32_t restart_timeout;  // clock ticks
};

struct sppp_status {
    char ifname[SPPP_IFNAMSIZ];
    int32_t phase;  // 0 dead, 1 establish, 2 terminate, 3 authenticate, 4 network
};

struct sppp_net_status {
    char ifname[SPPP_IFNAMSIZ];
    int32_t phase;
    int32_t ncp_up;  // 1 while IPCP or IPv6CP has started
};

struct sppp_idle_settings {
    char ifname[SPPP_IFNAMSIZ];
    int64_t idle_seconds;  // 0: no idle disconnect
};

struct sppp_idle_settings32 {
    char ifname[SPPP_IFNAMSIZ];
    uint32_t idle_seconds;
};

struct sppp_authfail_settings {
    char ifname[SPPP_IFNAMSIZ];
    int32_t max_failures;  // 0: unlimited
};

struct sppp_authfail_status {
    char ifname[SPPP_IFNAMSIZ];
    int32_t failures;
    int32_t max_failures;
};

struct sppp_dns_settings {
    char ifname[SPPP_IFNAMSIZ];
    int32_t query_flags;  // SPPP_DNS_*
};

struct sppp_dns_addrs {
    char ifname[SPPP_IFNAMSIZ];
    uint32_t addr[2];  // primary, secondary; host byte order
};

struct sppp_keepalive_settings {
    char ifname[SPPP_IFNAMSIZ];
    uint32_t max_alive;  // unanswered probes before the link is dead
    uint32_t pad;
    int64_t noreceive_seconds;  // silence before probing starts
};

struct sppp_keepalive_settings32 {
    char ifname[SPPP_IFNAMSIZ];
    uint32_t max_alive;
    uint32_t noreceive_seconds;
};

#ifdef __cplusplus
}  // extern "C"
#endif

// The commands: group 'i', direction and record size encoded as for every
// ioctl.  Spelled as numbers because on the host the authentication record
// is wider than the size the command carries.
#define SPPP_GET_AUTH 0xc0406978UL
#define SPPP_SET_AUTH 0x80406979UL
#define SPPP_GET_LCP 0xc014697aUL
#define SPPP_SET_LCP 0x8014697bUL
#define SPPP_GET_STATUS 0xc014697cUL
#define SPPP_GET_IDLE32 0xc014697dUL
#define SPPP_GET_IDLE 0xc018697dUL
#define SPPP_SET_IDLE32 0x8014697eUL
#define SPPP_SET_IDLE 0x8018697eUL
#define SPPP_GET_AUTHFAIL 0xc018697fUL
#define SPPP_SET_AUTHFAIL 0x80146980UL
#define SPPP_SET_DNS 0x80146981UL
#define SPPP_GET_DNS 0xc0146982UL
#define SPPP_GET_DNS_ADDRS 0xc0186983UL
#define SPPP_SET_KEEPALIVE32 0x80186984UL
#define SPPP_SET_KEEPALIVE 0x80206984UL
#define SPPP_GET_KEEPALIVE32 0xc0186985UL
#define SPPP_GET_KEEPALIVE 0xc0206985UL
#define SPPP_GET_NET_STATUS 0xc0186986UL

#define SPPP_CMD_LEN(cmd) (((cmd) >> 16) & 0x1fffu)

#if __SIZEOF_POINTER__ == 4
SPPP_STATIC_ASSERT(sizeof(struct sppp_auth_settings) == 64, "authentication record is 64 bytes");
SPPP_STATIC_ASSERT(offsetof(struct sppp_auth_settings, local_name) == 48, "authentication record");
SPPP_STATIC_ASSERT(SPPP_CMD_LEN(SPPP_GET_AUTH) == sizeof(struct sppp_auth_settings), "read authentication");
SPPP_STATIC_ASSERT(SPPP_CMD_LEN(SPPP_SET_AUTH) == sizeof(struct sppp_auth_settings), "set authentication");
#endif
SPPP_STATIC_ASSERT(offsetof(struct sppp_auth_settings, peer_proto) == 16, "authentication record");
SPPP_STATIC_ASSERT(offsetof(struct sppp_auth_settings, local_flags) == 40, "authentication record");
SPPP_STATIC_ASSERT(sizeof(struct sppp_lcp_settings) == 20, "LCP record is 20 bytes");
SPPP_STATIC_ASSERT(sizeof(struct sppp_status) == 20, "status record is 20 bytes");
SPPP_STATIC_ASSERT(sizeof(struct sppp_net_status) == 24, "network status record is 24 bytes");
SPPP_STATIC_ASSERT(sizeof(struct sppp_idle_settings) == 24, "idle record is 24 bytes");
SPPP_STATIC_ASSERT(offsetof(struct sppp_idle_settings, idle_seconds) == 16, "idle record");
SPPP_STATIC_ASSERT(sizeof(struct sppp_idle_settings32) == 20, "old idle record is 20 bytes");
SPPP_STATIC_ASSERT(sizeof(struct sppp_authfail_settings) == 20, "failure settings record is 20 bytes");
SPPP_STATIC_ASSERT(sizeof(struct sppp_authfail_status) == 24, "failure status record is 24 bytes");
SPPP_STATIC_ASSERT(sizeof(struct sppp_dns_settings) == 20, "name-server settings record is 20 bytes");
SPPP_STATIC_ASSERT(sizeof(struct sppp_dns_addrs) == 24, "name-server address record is 24 bytes");
SPPP_STATIC_ASSERT(sizeof(struct sppp_keepalive_settings) == 32, "keepalive record is 32 bytes");
SPPP_STATIC_ASSERT(offsetof(struct sppp_keepalive_settings, noreceive_seconds) == 24, "keepalive record");
SPPP_STATIC_ASSERT(sizeof(struct sppp_keepalive_settings32) == 24, "old keepalive record is 24 bytes");

SPPP_STATIC_ASSERT(SPPP_CMD_LEN(SPPP_GET_LCP) == sizeof(struct sppp_lcp_settings), "read LCP");
SPPP_STATIC_ASSERT(SPPP_CMD_LEN(SPPP_SET_LCP) == sizeof(struct sppp_lcp_settings), "set LCP");
SPPP_STATIC_ASSERT(SPPP_CMD_LEN(SPPP_GET_STATUS) == sizeof(struct sppp_status), "read status");
SPPP_STATIC_ASSERT(SPPP_CMD_LEN(SPPP_GET_IDLE32) == sizeof(struct sppp_idle_settings32), "read old idle");
SPPP_STATIC_ASSERT(SPPP_CMD_LEN(SPPP_GET_IDLE) == sizeof(struct sppp_idle_settings), "read idle");
SPPP_STATIC_ASSERT(SPPP_CMD_LEN(SPPP_SET_IDLE32) == sizeof(struct sppp_idle_settings32), "set old idle");
SPPP_STATIC_ASSERT(SPPP_CMD_LEN(SPPP_SET_IDLE) == sizeof(struct sppp_idle_settings), "set idle");
SPPP_STATIC_ASSERT(SPPP_CMD_LEN(SPPP_GET_AUTHFAIL) == sizeof(struct sppp_authfail_status), "read failures");
SPPP_STATIC_ASSERT(SPPP_CMD_LEN(SPPP_SET_AUTHFAIL) == sizeof(struct sppp_authfail_settings), "set failures");
SPPP_STATIC_ASSERT(SPPP_CMD_LEN(SPPP_SET_DNS) == sizeof(struct sppp_dns_settings), "set name-server query");
SPPP_STATIC_ASSERT(SPPP_CMD_LEN(SPPP_GET_DNS) == sizeof(struct sppp_dns_settings), "read name-server query");
SPPP_STATIC_ASSERT(SPPP_CMD_LEN(SPPP_GET_DNS_ADDRS) == sizeof(struct sppp_dns_addrs), "read name servers");
SPPP_STATIC_ASSERT(SPPP_CMD_LEN(SPPP_SET_KEEPALIVE32) == sizeof(struct sppp_keepalive_settings32), "set old keepalive");
SPPP_STATIC_ASSERT(SPPP_CMD_LEN(SPPP_SET_KEEPALIVE) == sizeof(struct sppp_keepalive_settings), "set keepalive");
SPPP_STATIC_ASSERT(SPPP_CMD_LEN(SPPP_GET_KEEPALIVE32) == sizeof(struct sppp_keepalive_settings32), "read old keepalive");
SPPP_STATIC_ASSERT(SPPP_CMD_LEN(SPPP_GET_KEEPALIVE) == sizeof(struct sppp_keepalive_settings), "read keepalive");
SPPP_STATIC_ASSERT(SPPP_CMD_LEN(SPPP_GET_NET_STATUS) == sizeof(struct sppp_net_status), "read network status");
