// Application proxies: the frame every proxy shares (the table of built-in
// proxies, per-instance clones, proxy sessions hanging off NAT sessions, the
// packet road with its sequence adjustment, the control request) and the
// operations of the ten built-in proxies.
//
// Kernel records are native; the control request and the saved proxy
// session cross to user space as fixed-width wire records with 32-bit
// pointer slots.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netinet/ip_fil.h"

struct ipf_main_soft;
struct ipf_pktinfo;
struct ipf_nat_rule;
struct ipf_nat_session;
struct ipf_tuneable;
struct ipf_proxy;
struct ipf_proxy_session;
struct ipf_proxy_ctl_request;

// ---------------------------------------------------------------------------
// Constants

inline constexpr unsigned APR_LABELLEN = 16;

// apr_flags
inline constexpr int APR_DELETE = 0x1;

// Bits of "proxy_debug".
inline constexpr int IPF_PROXY_DBG_REG = 0x01;
inline constexpr int IPF_PROXY_DBG_CTL = 0x02;
inline constexpr int IPF_PROXY_DBG_TRACE = 0x04;
inline constexpr int IPF_PROXY_DBG_ERR = 0x08;
inline constexpr int IPF_PROXY_DBG_SEQ = 0x10;

// Result word of a packet operation: exit code in the high half, signed
// payload length change in the low half.
inline constexpr int APR_EXIT_DROP = 1;
inline constexpr int APR_EXIT_DETACH = 2;
constexpr int APR_ERR(int e) { return static_cast<int>(static_cast<uint32_t>(e) << 16); }
constexpr int APR_EXIT(int r) { return static_cast<int>((static_cast<uint32_t>(r) >> 16) & 0xffff); }
constexpr int APR_INC(int r) { return static_cast<int16_t>(static_cast<uint32_t>(r) & 0xffff); }
// The error result a proxy returns for a packet it cannot make sense of
// (all bits set); the frame lets such a packet pass untouched.
inline constexpr int APR_ERROR_RESULT = -1;

// Packet flags of probe packets and of lookups made for the filter's own
// purposes: the NAT paths' ignore and no-wildcard bits.
inline constexpr uint32_t IPF_PROXY_PI_IGNORE = 0x80000000u;
inline constexpr uint32_t IPF_PROXY_PI_NOWILD = 0x40000000u;
// Packet flags a probe keeps from the packet it was copied from.
inline constexpr uint32_t IPF_PROXY_PROBE_FLX = PI_LOWTTL | PI_FRAG | PI_TCPUDP | PI_OPTIONS;

// Control command of the NAT device (read-write, 'r', 64, 52 bytes).
inline constexpr uint32_t IPFC_PROXY_CTL = 0xc0347240u;

// Last-error numbers of the control path.
inline constexpr int IPF_PROXY_ERR_NOTFOUND = 80001;  // ESRCH
inline constexpr int IPF_PROXY_ERR_NOCTL = 80002;     // ENXIO
inline constexpr int IPF_PROXY_ERR_NOMEM = 80003;     // ENOMEM
inline constexpr int IPF_PROXY_ERR_BADCMD = 80004;    // EINVAL
// A write-open descriptor and the firewall authorization are required.
inline constexpr int IPF_PROXY_ERR_PERM = 80005;      // EPERM

// ---------------------------------------------------------------------------
// Records

typedef void (*ipf_proxy_load_t)(void);
typedef void* (*ipf_proxy_create_t)(ipf_main_soft* softc);
typedef void (*ipf_proxy_destroy_t)(ipf_main_soft* softc, void* arg);
typedef int (*ipf_proxy_init_t)(ipf_main_soft* softc, void* arg);
typedef void (*ipf_proxy_fini_t)(ipf_main_soft* softc, void* arg);
// new, inpkt and outpkt: (private context, packet, proxy session, NAT session).
typedef int (*ipf_proxy_pkt_t)(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
typedef void (*ipf_proxy_del_t)(ipf_main_soft* softc, ipf_proxy_session* aps);
typedef int (*ipf_proxy_match_t)(ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
typedef int (*ipf_proxy_ctl_t)(ipf_main_soft* softc, void* arg, ipf_proxy_ctl_request* ctl);
typedef void (*ipf_proxy_clear_t)(ipf_proxy* apr);
typedef void (*ipf_proxy_flush_t)(ipf_proxy* apr, int how);

// One proxy: a row of the built-in table, a registered proxy or an
// instance's clone of either.
struct ipf_proxy {
	ipf_proxy* apr_next;
	ipf_proxy* apr_parent;  // template of a clone
	char apr_label[APR_LABELLEN];
	uint8_t apr_protocol;
	int apr_flags;
	int apr_refs;
	int apr_clones;  // on a template
	ipf_proxy_load_t apr_load;
	ipf_proxy_load_t apr_unload;
	ipf_proxy_create_t apr_create;
	ipf_proxy_destroy_t apr_destroy;
	ipf_proxy_init_t apr_init;
	ipf_proxy_fini_t apr_fini;
	ipf_proxy_pkt_t apr_new;
	ipf_proxy_del_t apr_del;
	ipf_proxy_pkt_t apr_inpkt;
	ipf_proxy_pkt_t apr_outpkt;
	ipf_proxy_match_t apr_match;
	ipf_proxy_ctl_t apr_ctl;
	ipf_proxy_clear_t apr_clear;
	ipf_proxy_flush_t apr_flush;
	void* apr_soft;  // clone: what create returned
};

// The proxy context of a filter instance (softc->proxy_soft).
struct ipf_proxy_soft {
	int ips_proxy_debug;
	ipf_proxy_session* ips_sess_list;
	ipf_proxy* ips_proxies;
	ipf_tuneable* ips_proxy_tune;
};

// A proxy's state for one NAT session (nat->nat_aps).  Index 0 of the
// per-direction pairs is inbound, 1 outbound; the adjustment sets are
// chosen by aps_sel.
struct ipf_proxy_session {
	ipf_proxy* aps_proxy;
	uint16_t aps_sport;  // network order
	uint16_t aps_dport;
	int16_t aps_sel[2];
	int16_t aps_seqoff[2];
	uint32_t aps_seqmin[2];
	int16_t aps_ackoff[2];
	uint32_t aps_ackmin[2];
	uint8_t aps_state[2];
	uint64_t aps_bytes;
	uint64_t aps_packets;
	ipf_nat_session* aps_nat;
	void* aps_data;
	int aps_psize;
	ipf_proxy_session* aps_next;
};

// The proxy session as saved with its NAT session (72 bytes).
struct ipf_proxy_session_wire {
	uint32_t aps_proxy;
	uint16_t aps_sport;
	uint16_t aps_dport;
	int16_t aps_sel[2];
	int16_t aps_seqoff[2];
	uint32_t aps_seqmin[2];
	int16_t aps_ackoff[2];
	uint32_t aps_ackmin[2];
	uint8_t aps_state[2];
	uint8_t aps_pad[2];
	uint64_t aps_bytes;
	uint64_t aps_packets;
	uint32_t aps_nat;
	uint32_t aps_data;
	int32_t aps_psize;
	uint32_t aps_next;
};
static_assert(sizeof(ipf_proxy_session_wire) == 72);
static_assert(offsetof(ipf_proxy_session_wire, aps_seqmin) == 16);
static_assert(offsetof(ipf_proxy_session_wire, aps_ackoff) == 24);
static_assert(offsetof(ipf_proxy_session_wire, aps_ackmin) == 28);
static_assert(offsetof(ipf_proxy_session_wire, aps_state) == 36);
static_assert(offsetof(ipf_proxy_session_wire, aps_bytes) == 40);
static_assert(offsetof(ipf_proxy_session_wire, aps_nat) == 56);
static_assert(offsetof(ipf_proxy_session_wire, aps_next) == 68);

// Fills `w` (zeroed first); pointer slots only for a privileged caller.
void ipf_proxy_session_to_wire(const ipf_proxy_session* aps, ipf_proxy_session_wire* w, kauth_cred_t cred);
// Copies the counters and adjustment sets of a saved session into `aps`;
// pointers are never taken from the record.
void ipf_proxy_session_from_wire(const ipf_proxy_session_wire* w, ipf_proxy_session* aps);

// Control request as read from user space (object type 21, 52 bytes).
struct ipf_proxy_ctl_wire {
	char apc_label[APR_LABELLEN];
	char apc_config[APR_LABELLEN];
	uint8_t apc_p;
	uint8_t apc_pad[3];
	int32_t apc_cmd;
	int32_t apc_arg;
	uint32_t apc_data;  // user address of the data
	uint32_t apc_dsize;
};
static_assert(sizeof(ipf_proxy_ctl_wire) == 52);
static_assert(offsetof(ipf_proxy_ctl_wire, apc_p) == 32);
static_assert(offsetof(ipf_proxy_ctl_wire, apc_cmd) == 36);
static_assert(offsetof(ipf_proxy_ctl_wire, apc_arg) == 40);
static_assert(offsetof(ipf_proxy_ctl_wire, apc_data) == 44);
static_assert(offsetof(ipf_proxy_ctl_wire, apc_dsize) == 48);

// The request as a proxy's ctl sees it: the data is a kernel copy the frame
// frees after the call.  A proxy that keeps the buffer sets apc_data to
// null and apc_dsize to 0.
struct ipf_proxy_ctl_request {
	char apc_label[APR_LABELLEN];
	char apc_config[APR_LABELLEN];
	uint8_t apc_p;
	int apc_cmd;
	int apc_arg;
	void* apc_data;
	size_t apc_dsize;
};

// ---------------------------------------------------------------------------
// The frame (ip_proxy.cpp)

// The built-in table: ten rows and an all-zero terminator.
inline constexpr int IPF_PROXY_BUILTIN = 10;
extern ipf_proxy ips_proxies[IPF_PROXY_BUILTIN + 1];
// Proxies registered at run time.
extern ipf_proxy* ap_proxylist;

// ipf_proxy_main_load/unload and ipf_proxy_soft_create/init/fini/destroy are
// declared with the other modules' in netinet/ip_fil.h.
ipf_proxy* ipf_proxy_create_clone(ipf_main_soft* softc, ipf_proxy* orig);
int ipf_proxy_add(void* arg, ipf_proxy* ap);
int ipf_proxy_del(ipf_proxy* ap);

// Takes a reference; none when no proxy of that protocol and label.
ipf_proxy* ipf_proxy_lookup(void* arg, uint32_t pr, const char* name);
void ipf_proxy_deref(ipf_proxy* aproxy);
// 1 the packet may be handed to the rule's proxy, 0 not.
int ipf_proxy_ok(ipf_pktinfo* fin, void* tcp, ipf_nat_rule* np);
int ipf_proxy_new(ipf_pktinfo* fin, ipf_nat_session* nat);
int ipf_proxy_match(ipf_pktinfo* fin, ipf_nat_session* nat);
// -1 drop, 0 no proxy session, 1 handled.
int ipf_proxy_check(ipf_pktinfo* fin, ipf_nat_session* nat);
void ipf_proxy_free(ipf_main_soft* softc, ipf_proxy_session* aps);
int ipf_proxy_ctl(ipf_main_soft* softc, void* arg, ipf_proxy_ctl_request* ctl);
int ipf_proxy_ioctl(ipf_main_soft* softc, void* data, uint32_t cmd, int mode, void* ctx);
void ipf_proxy_flush(void* arg, int how);
// Back-channel rules built from a NAT session (use count 1, caller owns).
ipf_nat_rule* ipf_proxy_rule_fwd(ipf_nat_session* nat);
ipf_nat_rule* ipf_proxy_rule_rev(ipf_nat_session* nat);

// ---------------------------------------------------------------------------
// Helpers the proxies share (ip_proxy.cpp)

// Bytes of TCP/UDP payload of the packet and its offset from the start of
// the packet chain; -1 when the layer-4 header is not in the packet.
int ipf_proxy_payload(const ipf_pktinfo* fin, int* off);
// Replaces `oldlen` bytes at chain offset `off` with `len` bytes of `text`,
// growing or trimming the chain, and moves the packet's lengths (pi_plen,
// pi_dlen, IPv4 total length or IPv6 payload length, UDP length) by the
// difference.  0, or -1 when the chain cannot grow (packet unchanged).
int ipf_proxy_replace(ipf_pktinfo* fin, int off, int oldlen, const char* text, int len);
// A probe describing the first packet of a back connection: a copy of `fin`
// with the ignore flag and only the probe flags kept.
void ipf_proxy_probe(ipf_pktinfo* probe, const ipf_pktinfo* fin);

// ---------------------------------------------------------------------------
// The ten built-in proxies.  Each proxy file defines its operations; the
// declarations are weak so that a table row whose file is not linked has
// empty slots.

#define IPF_PROXY_OP __attribute__((weak))

// ftp (ip_ftp_pxy.cpp)
IPF_PROXY_OP void ipf_p_ftp_main_load(void);
IPF_PROXY_OP void ipf_p_ftp_main_unload(void);
IPF_PROXY_OP void* ipf_p_ftp_soft_create(ipf_main_soft* softc);
IPF_PROXY_OP void ipf_p_ftp_soft_destroy(ipf_main_soft* softc, void* arg);
IPF_PROXY_OP int ipf_p_ftp_new(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
IPF_PROXY_OP void ipf_p_ftp_del(ipf_main_soft* softc, ipf_proxy_session* aps);
IPF_PROXY_OP int ipf_p_ftp_in(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
IPF_PROXY_OP int ipf_p_ftp_out(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);

// tftp (ip_tftp_pxy.cpp)
IPF_PROXY_OP void ipf_p_tftp_main_load(void);
IPF_PROXY_OP void ipf_p_tftp_main_unload(void);
IPF_PROXY_OP void* ipf_p_tftp_soft_create(ipf_main_soft* softc);
IPF_PROXY_OP void ipf_p_tftp_soft_destroy(ipf_main_soft* softc, void* arg);
IPF_PROXY_OP int ipf_p_tftp_new(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
IPF_PROXY_OP void ipf_p_tftp_del(ipf_main_soft* softc, ipf_proxy_session* aps);
IPF_PROXY_OP int ipf_p_tftp_in(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
IPF_PROXY_OP int ipf_p_tftp_out(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);

// The other eight proxies (one file each: ip_irc_pxy.cpp, ip_rcmd_pxy.cpp,
// ip_raudio_pxy.cpp, ip_netbios_pxy.cpp, ip_ipsec_pxy.cpp, ip_dns_pxy.cpp,
// ip_pptp_pxy.cpp, ip_rpcb_pxy.cpp).
// irc
IPF_PROXY_OP void ipf_p_irc_main_load(void);
IPF_PROXY_OP void ipf_p_irc_main_unload(void);
IPF_PROXY_OP int ipf_p_irc_new(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
IPF_PROXY_OP int ipf_p_irc_out(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
// rcmd
IPF_PROXY_OP void ipf_p_rcmd_main_load(void);
IPF_PROXY_OP void ipf_p_rcmd_main_unload(void);
IPF_PROXY_OP int ipf_p_rcmd_new(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
IPF_PROXY_OP void ipf_p_rcmd_del(ipf_main_soft* softc, ipf_proxy_session* aps);
IPF_PROXY_OP int ipf_p_rcmd_in(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
IPF_PROXY_OP int ipf_p_rcmd_out(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
// raudio
IPF_PROXY_OP void ipf_p_raudio_main_load(void);
IPF_PROXY_OP void ipf_p_raudio_main_unload(void);
IPF_PROXY_OP int ipf_p_raudio_new(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
IPF_PROXY_OP int ipf_p_raudio_in(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
IPF_PROXY_OP int ipf_p_raudio_out(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
// netbios
IPF_PROXY_OP void ipf_p_netbios_main_load(void);
IPF_PROXY_OP void ipf_p_netbios_main_unload(void);
IPF_PROXY_OP int ipf_p_netbios_out(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
// ipsec
IPF_PROXY_OP void* ipf_p_ipsec_soft_create(ipf_main_soft* softc);
IPF_PROXY_OP void ipf_p_ipsec_soft_destroy(ipf_main_soft* softc, void* arg);
IPF_PROXY_OP int ipf_p_ipsec_soft_init(ipf_main_soft* softc, void* arg);
IPF_PROXY_OP void ipf_p_ipsec_soft_fini(ipf_main_soft* softc, void* arg);
IPF_PROXY_OP int ipf_p_ipsec_new(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
IPF_PROXY_OP void ipf_p_ipsec_del(ipf_main_soft* softc, ipf_proxy_session* aps);
IPF_PROXY_OP int ipf_p_ipsec_inout(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
IPF_PROXY_OP int ipf_p_ipsec_match(ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
// dns
IPF_PROXY_OP void* ipf_p_dns_soft_create(ipf_main_soft* softc);
IPF_PROXY_OP void ipf_p_dns_soft_destroy(ipf_main_soft* softc, void* arg);
IPF_PROXY_OP int ipf_p_dns_new(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
IPF_PROXY_OP void ipf_p_dns_del(ipf_main_soft* softc, ipf_proxy_session* aps);
IPF_PROXY_OP int ipf_p_dns_inout(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
IPF_PROXY_OP int ipf_p_dns_match(ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
IPF_PROXY_OP int ipf_p_dns_ctl(ipf_main_soft* softc, void* arg, ipf_proxy_ctl_request* ctl);
// pptp
IPF_PROXY_OP void ipf_p_pptp_main_load(void);
IPF_PROXY_OP void ipf_p_pptp_main_unload(void);
IPF_PROXY_OP int ipf_p_pptp_new(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
IPF_PROXY_OP void ipf_p_pptp_del(ipf_main_soft* softc, ipf_proxy_session* aps);
IPF_PROXY_OP int ipf_p_pptp_inout(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
// rpcbu
IPF_PROXY_OP void ipf_p_rpcb_main_load(void);
IPF_PROXY_OP void ipf_p_rpcb_main_unload(void);
IPF_PROXY_OP int ipf_p_rpcb_new(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
IPF_PROXY_OP void ipf_p_rpcb_del(ipf_main_soft* softc, ipf_proxy_session* aps);
IPF_PROXY_OP int ipf_p_rpcb_in(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
IPF_PROXY_OP int ipf_p_rpcb_out(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);

// ---------------------------------------------------------------------------
// Memory and adjustment sets (ip_proxy.cpp)

// "No sleep", zeroed allocations of the frame and the proxies, from the
// malloc arena (kern_malloc / kern_free: private records, control data and
// the frame's own records may be freed by either side); host tests make
// them fail through the hook.
extern bool (*ipf_proxy_alloc_fails)(size_t size);
void* ipf_proxy_zalloc(size_t size);
void ipf_proxy_kfree(void* p, size_t size);
// The offset the frame adds to the sequence number `seq` of a packet in
// direction `out` (1 outbound), and the one it takes from its
// acknowledgement number `ack`, before the proxy's own change.
int ipf_proxy_seqoff(const ipf_proxy_session* aps, int out, uint32_t seq);
int ipf_proxy_ackoff(const ipf_proxy_session* aps, int out, uint32_t ack);
