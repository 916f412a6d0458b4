// Synchronous PPP and Cisco HDLC over any lower driver that carries whole
// frames: the engine's per-interface record, which the lower driver embeds
// at the start of its own zero-filled record, the table of control
// protocols, and the calls the protocol files share.
//
// Everything runs on one CPU at network priority: input from the lower
// driver's soft interrupt, output from the protocol layers, the timers and
// the ioctls raise the level around their work; nothing here takes a lock
// of its own except the interface send queue's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "net/if.h"
#include "sys/callout.h"

struct mbuf;
struct rtentry;
struct sockaddr;

// Protocol indexes: slots of the per-protocol arrays and bit numbers of
// lcp.protos.
#define IDX_LCP 0
#define IDX_IPCP 1
#define IDX_IPV6CP 2
#define IDX_PAP 3
#define IDX_CHAP 4
#define IDX_COUNT 5

// PPP protocol numbers.
#define PPP_IP 0x0021
#define PPP_IPV6 0x0057
#define PPP_IPCP 0x8021
#define PPP_IPV6CP 0x8057
#define PPP_LCP 0xc021
#define PPP_PAP 0xc023
#define PPP_CHAP 0xc223

// Frame header bytes.
#define PPP_ALLSTATIONS 0xff
#define PPP_UI 0x03
#define CISCO_MULTICAST 0x8f
#define CISCO_UNICAST 0x0f
// Cisco HDLC carries Ethertypes.
#define CISCO_KEEPALIVE 0x8035
#define CISCO_ETHERTYPE_IP 0x0800
#define CISCO_ETHERTYPE_IPV6 0x86dd

#define PPP_HEADER_LEN 4  // address, control, protocol
#define PPP_PROTO_LEN 2   // the whole header in no-framing mode

// sppp.pp_flags.
#define PP_KEEPALIVE 0x01
#define PP_CISCO 0x02
#define PP_CALLIN 0x08     // the link came up while waiting passively or to dial
#define PP_NEEDAUTH 0x10   // the peer asked this side to authenticate
#define PP_NOFRAMING 0x20  // the lower layer frames; a frame is protocol + payload

#ifndef IFT_PPP
#define IFT_PPP 0x17
#endif

// Interface link flags as the engine reads them.
#define IFF_PASSIVE IFF_LINK0  // wait for the peer to call
#define IFF_AUTO IFF_LINK1     // open the link when there is output

// Link phases (sppp.pp_phase).
#define SPPP_PHASE_DEAD 0
#define SPPP_PHASE_ESTABLISH 1
#define SPPP_PHASE_TERMINATE 2
#define SPPP_PHASE_AUTHENTICATE 3
#define SPPP_PHASE_NETWORK 4

// Automaton states (sppp.state[]).
#define STATE_INITIAL 0
#define STATE_STARTING 1
#define STATE_CLOSED 2
#define STATE_STOPPED 3
#define STATE_CLOSING 4
#define STATE_STOPPING 5
#define STATE_REQ_SENT 6
#define STATE_ACK_RCVD 7
#define STATE_ACK_SENT 8
#define STATE_OPENED 9

// Control packet codes (LCP, IPCP, IPv6CP).
#define CONF_REQ 1
#define CONF_ACK 2
#define CONF_NAK 3
#define CONF_REJ 4
#define TERM_REQ 5
#define TERM_ACK 6
#define CODE_REJ 7
#define PROTO_REJ 8
#define ECHO_REQ 9
#define ECHO_REPLY 10
#define DISC_REQ 11

// LCP options (numbers) and the bits of lcp.opts that request them.
#define LCP_OPT_MRU 1
#define LCP_OPT_ASYNC_MAP 2
#define LCP_OPT_AUTH_PROTO 3
#define LCP_OPT_QUAL_PROTO 4
#define LCP_OPT_MAGIC 5
#define LCP_OPT_RESERVED 6
#define LCP_OPT_PROTO_COMP 7
#define LCP_OPT_ADDR_COMP 8

#define PP_MTU 1500           // default MTU and MRU
#define PP_MIN_MRU 128        // smallest MRU this side accepts from a Nak
#define PP_MAX_MRU 1500
#define LCP_LOOPBACK_MAX 15   // consecutive own magics in negotiation before a restart
#define CHAP_MD5 5

// Control-packet room: a packet-header mbuf holds the header, the 4-byte
// control header and the data.
#define SPPP_CP_BUF 200
#define SPPP_CP_DATA_FRAMED (SPPP_CP_BUF - PPP_HEADER_LEN - 4)   // 192
#define SPPP_CP_DATA_UNFRAMED (SPPP_CP_BUF - PPP_PROTO_LEN - 4)  // 194

#define SPPP_FASTQ_MAXLEN 32
#define SPPP_CPQ_MAXLEN 20
#define SPPP_KEEPALIVE_INTERVAL 10  // seconds
#define SPPP_AUTH_NAME_MAX 255     // a credential string on the wire (one length byte)
#define AUTHCHALEN 16

// sauth.flags.
#define AUTHFLAG_NOCALLOUT 0x1  // do not insist on authentication for outgoing calls
#define AUTHFLAG_NORECHALLENGE 0x2

// IPCP and IPv6CP parameters (fields 29 and 30); flags and option bits are
// the network protocols' own (net/if_sppp_ipcp.cpp).
struct sipcp {
    uint32_t opts;      // options to request, bit n = option n
    uint32_t flags;
    uint32_t saveaddr;  // network order: the peer address before IPCP set one
    uint32_t req_hisaddr;
    uint32_t req_myaddr;
};

// LCP parameters (field 28); timeout and maxima serve all five protocols.
struct slcp {
    uint32_t opts;      // options to request, bit n = option n
    uint32_t magic;
    uint32_t mru;       // local
    uint32_t their_mru;
    uint32_t protos;    // started protocols, bit i = index i
    uint8_t echoid;     // identifier of the last echo request
    int timeout;        // clock ticks
    int max_terminate;
    int max_configure;
    int max_failure;
};

// Credentials (fields 31 and 32).  name and secret are kern_malloc'd,
// NUL-terminated; the lengths exclude the NUL.
struct sauth {
    uint16_t proto;  // 0, PPP_PAP or PPP_CHAP
    uint16_t flags;
    char* name;
    char* secret;
    uint8_t name_len;
    uint8_t secret_len;
    uint8_t challenge[AUTHCHALEN];  // the last CHAP challenge this side sent
};

struct sppp {
    struct ifnet pp_if;      // first: an interface pointer is a record pointer
    struct ifq pp_fastq;     // interactive IPv4, limit 32
    struct ifq pp_cpq;       // control packets, limit 20
    struct sppp* pp_next;    // spppq
    uint32_t pp_flags;       // PP_*
    uint32_t pp_framebytes;  // the lower layer's bytes per frame
    uint32_t pp_alivecnt;    // keepalives sent since the last sign of life
    uint32_t pp_loopcnt;     // consecutive loopback detections
    uint32_t pp_maxalive;
    uint32_t pp_seq[IDX_COUNT];   // request identifiers; [0] the local Cisco sequence
    uint32_t pp_rseq[IDX_COUNT];  // [0] the peer's Cisco sequence
    uint64_t pp_saved_mtu;        // MTU before IPCP lowered it, 0 when none
    int64_t pp_last_receive;      // time_uptime of the last received frame
    int64_t pp_max_noreceive;     // seconds without input before keepalives start
    int64_t pp_last_activity;     // time_uptime of the last IPv4/IPv6 payload
    int64_t pp_idle_timeout;      // seconds, 0 = never
    int pp_auth_failures;
    int pp_max_auth_fail;         // 0 = unlimited
    int pp_phase;                 // SPPP_PHASE_*
    int query_dns;                // bit 0 primary, bit 1 secondary
    uint32_t dns_addrs[2];        // host order
    int state[IDX_COUNT];         // STATE_*
    uint8_t confid[IDX_COUNT];    // identifier of the last request sent
    int rst_counter[IDX_COUNT];
    int fail_counter[IDX_COUNT];  // only LCP's is used
    callout_t ch[IDX_COUNT];      // restart timers
    callout_t pap_my_to_ch;       // retransmission of this side's PAP request
    struct slcp lcp;
    struct sipcp ipcp;
    struct sipcp ipv6cp;
    struct sauth myauth;   // used when the peer authenticates this side
    struct sauth hisauth;  // used when this side authenticates the peer
    // up/down: installed by sppp_attach, called by the lower driver on
    // carrier changes.  tls/tlf: the lower driver's link start and finish.
    void (*pp_up)(struct sppp* sp);
    void (*pp_down)(struct sppp* sp);
    void (*pp_tls)(struct sppp* sp);
    void (*pp_tlf)(struct sppp* sp);
    void (*pp_con)(struct sppp* sp);             // optional: IPCP or IPv6CP Opened
    void (*pp_chg)(struct sppp* sp, int phase);  // optional: LCP up
};
static_assert(offsetof(struct sppp, pp_if) == 0, "the interface comes first");

// The 4-byte control header that starts every LCP/IPCP/IPv6CP/PAP/CHAP
// packet; the length is in network order and counts the header.  Packed:
// it is laid over received bytes at whatever address the lower driver
// left them.
struct __attribute__((packed)) lcp_header {
    uint8_t type;
    uint8_t ident;
    uint16_t len;
};
static_assert(sizeof(struct lcp_header) == 4, "control header is 4 bytes");

// struct cp.flags.
#define CP_LCP 0x01
#define CP_AUTH 0x02
#define CP_NCP 0x04
#define CP_QUAL 0x08

// One control protocol's entry of the automaton's table.  RCR answers a
// Configure-Request itself and returns 1 after an Ack, 0 after a Nak or
// Reject (or no answer), -1 when the request is malformed.
struct cp {
    uint16_t proto;
    uint8_t protoidx;
    uint8_t flags;
    const char* name;
    void (*Up)(struct sppp* sp);
    void (*Down)(struct sppp* sp);
    void (*Open)(struct sppp* sp);
    void (*Close)(struct sppp* sp);
    void (*TO)(void* sp);
    int (*RCR)(struct sppp* sp, struct lcp_header* h, int len);
    void (*RCN_rej)(struct sppp* sp, struct lcp_header* h, int len);
    void (*RCN_nak)(struct sppp* sp, struct lcp_header* h, int len);
    void (*tlu)(struct sppp* sp);
    void (*tld)(struct sppp* sp);
    void (*tls)(struct sppp* sp);
    void (*tlf)(struct sppp* sp);
    void (*scr)(struct sppp* sp);
};

extern "C" {

extern struct sppp* spppq;
extern callout_t keepalive_ch;
extern const struct cp lcp, ipcp, ipv6cp, pap, chap;
extern const struct cp* const cps[IDX_COUNT];

// ---- Core (net/if_spppsubr.cpp).
void spppattach(int count);
void sppp_attach(struct ifnet* ifp);
void sppp_detach(struct ifnet* ifp);
void sppp_input(struct ifnet* ifp, struct mbuf* m);
int sppp_output(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry* rt);
struct mbuf* sppp_dequeue(struct ifnet* ifp);
int sppp_isempty(struct ifnet* ifp);
void sppp_flush(struct ifnet* ifp);
// Cut to the control-packet room; silently not sent without an mbuf.
void sppp_cp_send(struct sppp* sp, u_short proto, u_char type, u_char ident, int len, const void* data);
// Pairs (size_t len, const void* data) ending with a len of 0; nothing is
// sent when they do not fit.
void sppp_auth_send(const struct cp* cp, struct sppp* sp, unsigned int type, unsigned int id, ...);
void sppp_get_ip_addrs(struct sppp* sp, uint32_t* src, uint32_t* dst, uint32_t* srcmask);
void sppp_print_bytes(const u_char* p, u_short len);
void sppp_print_string(const char* p, u_short len);
const char* sppp_dotted_quad(uint32_t addr);
const char* sppp_proto_name(u_short proto);
const char* sppp_phase_name(int phase);
// True with the interface debug flag set.
static inline bool sppp_debug(const struct sppp* sp) {
    return (sp->pp_if.if_flags & IFF_DEBUG) != 0;
}

// ---- Automaton (net/if_spppsubr.cpp).
void sppp_up_event(const struct cp* cp, struct sppp* sp);
void sppp_down_event(const struct cp* cp, struct sppp* sp);
void sppp_open_event(const struct cp* cp, struct sppp* sp);
void sppp_close_event(const struct cp* cp, struct sppp* sp);
void sppp_to_event(const struct cp* cp, struct sppp* sp);
// The caller frees m.
void sppp_cp_input(const struct cp* cp, struct sppp* sp, struct mbuf* m);
void sppp_cp_change_state(const struct cp* cp, struct sppp* sp, int newstate);
const char* sppp_cp_type_name(u_char type);
const char* sppp_state_name(int state);
void sppp_null(struct sppp* sp);

// ---- LCP and phases (net/if_sppp_lcp.cpp).
void sppp_lcp_up(struct sppp* sp);
void sppp_lcp_down(struct sppp* sp);
void sppp_lcp_open(struct sppp* sp);
void sppp_lcp_close(struct sppp* sp);
void sppp_lcp_TO(void* sp);
int sppp_lcp_RCR(struct sppp* sp, struct lcp_header* h, int len);
void sppp_lcp_RCN_rej(struct sppp* sp, struct lcp_header* h, int len);
void sppp_lcp_RCN_nak(struct sppp* sp, struct lcp_header* h, int len);
void sppp_lcp_tlu(struct sppp* sp);
void sppp_lcp_tld(struct sppp* sp);
void sppp_lcp_tls(struct sppp* sp);
void sppp_lcp_tlf(struct sppp* sp);
void sppp_lcp_scr(struct sppp* sp);
void sppp_phase_network(struct sppp* sp);
void sppp_lcp_check_and_close(struct sppp* sp);
const char* sppp_lcp_opt_name(u_char opt);

// ---- IPCP and IPv6CP (net/if_sppp_ipcp.cpp).
void sppp_ipcp_up(struct sppp* sp);
void sppp_ipcp_down(struct sppp* sp);
void sppp_ipcp_open(struct sppp* sp);
void sppp_ipcp_close(struct sppp* sp);
void sppp_ipcp_TO(void* sp);
int sppp_ipcp_RCR(struct sppp* sp, struct lcp_header* h, int len);
void sppp_ipcp_RCN_rej(struct sppp* sp, struct lcp_header* h, int len);
void sppp_ipcp_RCN_nak(struct sppp* sp, struct lcp_header* h, int len);
void sppp_ipcp_tlu(struct sppp* sp);
void sppp_ipcp_tld(struct sppp* sp);
void sppp_ipcp_tls(struct sppp* sp);
void sppp_ipcp_tlf(struct sppp* sp);
void sppp_ipcp_scr(struct sppp* sp);
void sppp_ipv6cp_up(struct sppp* sp);
void sppp_ipv6cp_down(struct sppp* sp);
void sppp_ipv6cp_open(struct sppp* sp);
void sppp_ipv6cp_close(struct sppp* sp);
void sppp_ipv6cp_TO(void* sp);
int sppp_ipv6cp_RCR(struct sppp* sp, struct lcp_header* h, int len);
void sppp_ipv6cp_RCN_rej(struct sppp* sp, struct lcp_header* h, int len);
void sppp_ipv6cp_RCN_nak(struct sppp* sp, struct lcp_header* h, int len);
void sppp_ipv6cp_tlu(struct sppp* sp);
void sppp_ipv6cp_tld(struct sppp* sp);
void sppp_ipv6cp_tls(struct sppp* sp);
void sppp_ipv6cp_tlf(struct sppp* sp);
void sppp_ipv6cp_scr(struct sppp* sp);

// ---- PAP and CHAP (net/if_sppp_auth.cpp).  Input takes the packet with
// the PPP header removed; the caller frees it.
void sppp_pap_input(struct sppp* sp, struct mbuf* m);
void sppp_pap_open(struct sppp* sp);
void sppp_pap_close(struct sppp* sp);
void sppp_pap_TO(void* sp);
void sppp_pap_my_TO(void* sp);  // pap_my_to_ch
void sppp_pap_tlu(struct sppp* sp);
void sppp_pap_tld(struct sppp* sp);
void sppp_pap_scr(struct sppp* sp);
void sppp_chap_input(struct sppp* sp, struct mbuf* m);
void sppp_chap_open(struct sppp* sp);
void sppp_chap_close(struct sppp* sp);
void sppp_chap_TO(void* sp);
void sppp_chap_tlu(struct sppp* sp);
void sppp_chap_tld(struct sppp* sp);
void sppp_chap_scr(struct sppp* sp);
const char* sppp_auth_type_name(u_short proto, u_char type);

// ---- Keepalives, idle disconnect, Cisco HDLC (net/if_sppp_keepalive.cpp).
void sppp_keepalive(void* dummy);  // keepalive_ch, every 10 s
void sppp_cisco_input(struct sppp* sp, struct mbuf* m);  // the caller frees m
void sppp_cisco_send(struct sppp* sp, int type, int32_t par1, int32_t par2);

// ---- Ioctls (net/if_sppp_ioctl.cpp).
int sppp_ioctl(struct ifnet* ifp, u_long cmd, void* data);
int sppp_params(struct sppp* sp, u_long cmd, void* data);  // the private get/set

}  // extern "C"
