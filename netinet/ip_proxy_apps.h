// The application proxies for remote shell, NetBIOS datagrams, IRC DCC,
// RealAudio, PPTP, IKE, DNS queries and the RPC binder: their private
// records and operations (rows of the framework's proxy table).
//
// Kernel records, native pointers; the sizes the board sees are asserted.
// Every operation runs on the packet path under the NAT table lock held for
// reading unless its comment says otherwise, and never sleeps.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netinet/ip_fil.h"
#include "netinet/ip_fil_rule.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"

struct ipf_nat_rule;
struct ipf_nat_session;
struct ipf_proxy_session;
struct ipf_proxy_ctl_request;
struct ipf_state_entry;

// ---- remote shell ("rcmd", TCP)
struct rcmd_info {
    uint32_t rcmd_port;     // port the client announced, 0 until seen
    uint32_t rcmd_portseq;  // sequence number (as in the packet) of its segment
    ipf_nat_rule* rcmd_rule;  // reverse rule of the connection back, owned
};

void ipf_p_rcmd_main_load(void);
void ipf_p_rcmd_main_unload(void);
int ipf_p_rcmd_new(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
void ipf_p_rcmd_del(ipf_main_soft* softc, ipf_proxy_session* aps);
int ipf_p_rcmd_in(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
int ipf_p_rcmd_out(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
int ipf_p_rcmd_portmsg(ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
// Decimal digits from the start of s, 16-bit wrapping; 0 without a digit.
uint16_t ipf_rcmd_atoi(const char* s);

// ---- NetBIOS datagram service ("netbios", UDP)
void ipf_p_netbios_main_load(void);
void ipf_p_netbios_main_unload(void);
int ipf_p_netbios_out(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);

// ---- IRC DCC ("irc", TCP, IPv4)
struct irc_info {
    uint32_t irc_len;  // DCC message through its CR LF
    char* irc_snick;   // into the examined text; none without a prefix
    char* irc_dnick;
    char* irc_type;
    char* irc_arg;
    char* irc_addr;      // first digit of the address number
    uint32_t irc_ipnum;  // host order
    uint16_t irc_port;
};

void ipf_p_irc_main_load(void);
void ipf_p_irc_main_unload(void);
int ipf_p_irc_new(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
int ipf_p_irc_out(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
int ipf_p_irc_send(ipf_pktinfo* fin, ipf_nat_session* nat);
// 1 when the len characters at buf are a DCC offer (ira filled), else 0.
int ipf_p_irc_complete(irc_info* ira, char* buf, size_t len);

// ---- RealAudio ("raudio", TCP, IPv4)
inline constexpr int RA_ID_END = 0, RA_ID_UDP = 1, RA_ID_ROBUST = 7;
inline constexpr int RAP_M_UDP = 0x1, RAP_M_ROBUST = 0x2, RAP_M_TCP = 0x4;
struct raudio_info {
    int rap_seenpna;
    int rap_seenver;
    int rap_version;
    int rap_eos;
    int rap_gotid;
    int rap_gotlen;
    int rap_mode;
    int rap_sdone;
    uint16_t rap_plport;
    uint16_t rap_prport;
    uint16_t rap_srport;
    char rap_svr[19];
    uint32_t rap_sbf;  // bit n: rap_svr[n] known; 0x7ffff all
    uint32_t rap_sseq;
};

void ipf_p_raudio_main_load(void);
void ipf_p_raudio_main_unload(void);
int ipf_p_raudio_new(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
int ipf_p_raudio_in(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
int ipf_p_raudio_out(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);

// ---- PPTP ("pptp", TCP, IPv4)
inline constexpr uint32_t PPTP_MAGIC = 0x1a2b3c4d;
inline constexpr int PPTP_MAXLEN = 512;
struct pptp_side_rec {
    uint32_t pptps_nexthdr;  // sequence number of the next message header
    uint32_t pptps_next;     // next expected sequence number
    int pptps_state;         // type of this side's last state-changing message
    int pptps_gothdr;
    int pptps_len;
    int pptps_bytes;
    uint8_t* pptps_wptr;
    uint8_t pptps_buffer[PPTP_MAXLEN];
};
struct pptp_info {
    ipf_nat_session* pptp_nat;  // GRE session (cleared by NAT when it dies)
    ipf_state_entry* pptp_state;
    uint16_t pptp_call[2];  // network order: [0] peer's call id, [1] call id
    pptp_side_rec pptp_side[2];
    ipf_nat_rule* pptp_rule;  // GRE rule, owned
};

void ipf_p_pptp_main_load(void);
void ipf_p_pptp_main_unload(void);
int ipf_p_pptp_new(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
void ipf_p_pptp_del(ipf_main_soft* softc, ipf_proxy_session* aps);
int ipf_p_pptp_inout(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);

// ---- IKE ("ipsec", UDP, IPv4)
struct ipsec_pxy {
    ipf_rule ipsec_fr;
    int ipsec_proxy_init;
    int ipsec_proxy_ttl;
    ipf_timeoutqueue* ipsec_state_tq;
    ipf_timeoutqueue* ipsec_nat_tq;
    uint8_t ipsec_buffer[1500];
};
struct ipsec_info {
    uint8_t ipsc_icookie[8];
    uint8_t ipsc_rcookie[8];
    int ipsc_rckset;
    ipf_nat_session* ipsc_nat;      // ESP session (cleared by NAT)
    ipf_state_entry* ipsc_state;    // ESP state (cleared by the state table)
    ipf_nat_rule* ipsc_rule;        // ESP rule, owned
};

void* ipf_p_ipsec_soft_create(ipf_main_soft* softc);
void ipf_p_ipsec_soft_destroy(ipf_main_soft* softc, void* arg);
int ipf_p_ipsec_soft_init(ipf_main_soft* softc, void* arg);
void ipf_p_ipsec_soft_fini(ipf_main_soft* softc, void* arg);
int ipf_p_ipsec_new(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
void ipf_p_ipsec_del(ipf_main_soft* softc, ipf_proxy_session* aps);
int ipf_p_ipsec_inout(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
int ipf_p_ipsec_match(ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);

// ---- DNS query filter ("dns", UDP, IPv4)
// Last errors of its control commands.
inline constexpr int IPF_DNS_ERR_NOTFOUND = 80006, IPF_DNS_ERR_EXISTS = 80007, IPF_DNS_ERR_NOMEM = 80008,
                     IPF_DNS_ERR_CMD = 80009;
inline constexpr uint32_t IPF_DNS_ADD = 0, IPF_DNS_REMOVE = 1;
struct dns_filter {
    dns_filter* idns_next;
    char* idns_name;  // not NUL-terminated
    int idns_namelen;
    int idns_pass;  // 0 pass; else the exit code for a matching query
};
// dns_rwlock guards dns_list; the counters change under it held for reading
// (they are statistics, a lost increment is harmless).
struct dns_pxy {
    dns_filter* dns_list;
    krwlock_t dns_rwlock;
    unsigned long dns_compress;
    unsigned long dns_toolong;
    unsigned long dns_nospace;
};
struct dns_info {
    kmutex_t dnsi_lock;  // the name buffer
    uint16_t dnsi_id;    // host order
    char dnsi_buffer[512];
};

void* ipf_p_dns_soft_create(ipf_main_soft* softc);
void ipf_p_dns_soft_destroy(ipf_main_soft* softc, void* arg);
int ipf_p_dns_new(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
void ipf_p_dns_del(ipf_main_soft* softc, ipf_proxy_session* aps);
int ipf_p_dns_inout(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
int ipf_p_dns_match(ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
// Called with the request data already in kernel memory; not on the packet path.
int ipf_p_dns_ctl(ipf_main_soft* softc, void* arg, ipf_proxy_ctl_request* ctl);
// Decodes the name at start (len bytes of data) into buf (size bytes):
// the name bytes before its terminating zero, or 0 when refused.
int ipf_p_dns_get_name(dns_pxy* softd, const uint8_t* start, int len, char* buf, int size);
// 1 when pattern (plen bytes) matches name (nlen bytes).
int ipf_p_dns_match_names(const dns_filter* idns, const char* query, int qlen);
int ipf_p_dns_allow_query(dns_pxy* softd, dns_info* di);

// ---- RPC binder ("rpcbu", UDP, IPv4)
inline constexpr int RPCB_MAXREQS = 32;
inline constexpr int RPCB_REQMIN = 40, RPCB_REQMAX = 888, RPCB_REPMIN = 20, RPCB_REPMAX = 604;
inline constexpr int RPCB_RES_PMAP = 0, RPCB_RES_STRING = 1, RPCB_RES_LIST = 2;
struct rpcb_xact {
    rpcb_xact* rx_next;
    rpcb_xact** rx_pnext;
    uint32_t rx_xid;  // host order
    int rx_type;
    int rx_ref;
    int rx_proto;
};
struct rpcb_session {
    kmutex_t rs_rxlock;  // the list and the references of its transactions
    rpcb_xact* rs_rxlist;
};

void ipf_p_rpcb_main_load(void);
void ipf_p_rpcb_main_unload(void);
int ipf_p_rpcb_new(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
void ipf_p_rpcb_del(ipf_main_soft* softc, ipf_proxy_session* aps);
int ipf_p_rpcb_in(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
int ipf_p_rpcb_out(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
// Outstanding transactions over all sessions.
int ipf_p_rpcb_outstanding(void);

#if defined(__arm__)
static_assert(sizeof(rcmd_info) == 12);
static_assert(sizeof(irc_info) == 32);
static_assert(sizeof(raudio_info) == 68);
static_assert(offsetof(raudio_info, rap_svr) == 38 && offsetof(raudio_info, rap_sbf) == 60);
static_assert(sizeof(pptp_info) == 1096);
static_assert(sizeof(ipsec_info) == 32);
// dns_info and rpcb_session hold a lock, whose size is the kernel's own
// (4 bytes here): they are not the 536 and 24 bytes of a 20-byte lock.
static_assert(sizeof(rpcb_xact) == 24);
#endif
