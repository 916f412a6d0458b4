// TCP's kernel interface: the connection block every TCP socket owns, its
// flag bits, the statistics indices, the option summary of one segment,
// every tunable, and the entry points of input, output, reassembly, SACK,
// congestion control, options, timers, user requests, sysctl, vestiges,
// segment sizes and initial sequence numbers.
//
// Everything runs under softnet_lock unless a comment says otherwise.
// Timeouts count slow ticks of 500 ms (tcp_now); sequence numbers compare
// modulo 2^32 (netinet/tcp_seq.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "netinet/in.h"
#include "netinet/in_pcb.h"  // struct pcb_header, struct inpcb_table
#include "netinet/tcp.h"
#include "netinet/tcp_congctl.h"
#include "netinet/tcp_fsm.h"
#include "netinet/tcp_seq.h"
#include "netinet/tcp_syncache.h"
#include "netinet/tcp_timer.h"
#include "netinet/tcp_vtw.h"
#include "sys/callout.h"
#include "sys/sysctl.h"

struct congctl_entry;
struct congctl_ops;
struct fatp_pool;
struct ifnet;
struct in6_addr;
struct in6pcb;
struct inpcb;
struct inpcb_table;
struct ip6_ctlinput_args;
struct lwp;
struct mbuf;
struct percpu;
struct pool;
struct sack_hole;
struct sockaddr;
struct socket;
struct sockopt;
struct syn_cache_bucket;
struct syn_cache_entry;
struct tcp_reass_entry;
struct timeval;
struct vtw;
struct vtw_class;
struct vtw_match;
struct vtw_port_iter;
typedef struct vtw vtw_t;  // a vestige entry (netinet/tcp_vtw.h)

// flags of struct tcpcb.
#define TCPF_ACK_NOW 0x1              // send an ACK at once
#define TCPF_DELAYED_ACK 0x2          // an ACK is owed and being delayed
#define TCPF_NO_DELAY 0x4             // TCP_NODELAY
#define TCPF_NO_OPTIONS 0x8           // send no options
#define TCPF_WSCALE_REQUESTED 0x20
#define TCPF_WSCALE_RECEIVED 0x40
#define TCPF_TS_REQUESTED 0x80
#define TCPF_TS_RECEIVED 0x100
#define TCPF_SACK_PERMITTED 0x200     // the peer sent SACK-permitted
#define TCPF_SYN_RETRANSMITTED 0x400  // the retransmit timer fired in SYN-SENT
#define TCPF_SACK_ON 0x800
#define TCPF_REASS_BUSY 0x1000        // the reassembly queue is being worked on
#define TCPF_DEAD 0x2000              // closed: late timers do nothing
#define TCPF_PMTU_PENDING 0x4000      // a fragmentation-needed report is stored
#define TCPF_ECN_ON 0x10000
#define TCPF_ECN_SEND_CWR 0x20000
#define TCPF_ECN_SEND_ECE 0x40000

// Timestamps are in use when (flags & TCPF_TS_MASK) == TCPF_TS_IN_USE.
#define TCPF_TS_MASK (TCPF_TS_REQUESTED | TCPF_TS_RECEIVED | TCPF_NO_OPTIONS)
#define TCPF_TS_IN_USE (TCPF_TS_REQUESTED | TCPF_TS_RECEIVED)
// Bytes the timestamp option adds to every header.
#define TCP_TS_OPTLEN 12

// oob_flags.
#define TCPOOB_HAVEDATA 0x1  // an urgent byte is held in oob_byte
#define TCPOOB_HADDATA 0x2   // and has been read

// sack_rcv_flags.
#define TCPSACK_DSACK_PENDING 0x1  // dsack_block is to be reported
#define TCPSACK_NEWLY_SACKED 0x2   // the segment in hand told of data newly held

// Largest scaled window: 65535 << 14.
#define TCP_MAXWIN_SCALED 1073725440u

// Bucket count of tcbtable's bind and connect hashes (tcbhashsize).
#define TCBHASHSIZE 128

// The four timers of a block (netinet/tcp_timer.h names the indices).
#define TCP_NTIMERS 4

struct tcpcb {
    int family;  // AF_INET or AF_INET6: the family on the wire
    struct {
        struct tcp_reass_entry* tqh_first;
        struct tcp_reass_entry** tqh_last;
    } reass_queue;  // out-of-order segments in sequence order
    int reass_queue_len;
    callout_t timers[TCP_NTIMERS];  // rexmt, persist, keep, 2msl
    int16_t state;                  // TCPS_*
    int16_t rexmt_shift;            // consecutive retransmit timeouts, 0..12
    uint32_t rexmt_cur;             // retransmit timeout
    int16_t dup_acks;
    int16_t partial_acks;  // -1 outside fast recovery
    uint16_t peer_mss;
    uint16_t our_mss;
    uint16_t seg_size;
    uint8_t force_send;  // send even into a closed window
    uint32_t flags;      // TCPF_*
    struct mbuf* hdr_template;
    struct inpcb* inpcb;    // NULL for an IPv6 socket
    struct in6pcb* in6pcb;  // NULL for an IPv4 socket
    callout_t delack_callout;

    tcp_seq snd_una;
    tcp_seq snd_nxt;
    tcp_seq snd_up;
    tcp_seq snd_wl1;
    tcp_seq snd_wl2;
    tcp_seq iss;
    uint32_t snd_wnd;
    tcp_seq recover;     // snd_max when fast retransmit began
    tcp_seq rexmt_high;  // snd_max at the last retransmit timeout

    uint32_t rcv_wnd;
    tcp_seq rcv_nxt;
    tcp_seq rcv_up;
    tcp_seq irs;
    tcp_seq rcv_adv_edge;  // right edge last advertised

    tcp_seq snd_max;
    uint32_t cwnd;
    uint32_t ssthresh;
    uint32_t rcvbuf_auto_count;
    uint32_t rcvbuf_auto_ts;
    uint32_t last_rcv_time;  // tcp_now of the last segment
    uint32_t rtt_start;      // tcp_now when timing began; 0: none
    tcp_seq rtt_seq;
    int32_t srtt;    // 1/32 slow tick; 0: no estimate
    int32_t rttvar;  // 1/16 slow tick
    uint32_t rtt_min;
    uint32_t max_peer_wnd;

    uint8_t oob_flags;  // TCPOOB_*
    uint8_t oob_byte;
    int16_t soft_error;  // noted from ICMP, reported on timeout
    uint8_t snd_wind_shift;
    uint8_t rcv_wind_shift;
    uint8_t req_rcv_shift;
    uint8_t req_snd_shift;
    uint32_t ts_recent;
    uint32_t ts_recent_time;
    uint32_t ts_base;  // subtracted from tcp_now for our timestamps
    tcp_seq last_ack_sent;
    uint32_t bytes_acked;

    uint8_t sack_rcv_flags;  // TCPSACK_*
    struct {
        tcp_seq start;
        tcp_seq end;
    } dsack_block;
    struct {
        struct tcp_reass_entry* tqh_first;
        struct tcp_reass_entry** tqh_last;
    } time_queue;  // the reassembly entries, most recent first
    struct {
        struct sack_hole* tqh_first;
        struct sack_hole** tqh_last;
    } sack_holes;  // in sequence order
    int numholes;
    tcp_seq rcv_lastsack;
    tcp_seq recovery_new_data;
    tcp_seq snd_fack;

    uint32_t cubic_w_max;
    uint32_t cubic_w_last_max;
    uint32_t cubic_cong_time;

    struct {
        struct syn_cache_entry* lh_first;
    } syn_cache_list;  // entries made through this listener

    struct mbuf* t_lastm;  // send-buffer hint of output
    int sndhint_mbuf_off;
    int sndhint_data_off;
    int sndhint_len;

    int mtudisc;
    uint32_t pmtu_mss_acked;  // lower bound of the path MTU
    uint32_t pmtu_mtu_sent;   // upper bound
    tcp_seq pmtu_icmp_seq;    // the stored report (TCPF_PMTU_PENDING), host order
    uint32_t pmtu_icmp_mtu;   // its next-hop MTU field as received (network order)
    uint16_t pmtu_icmp_iplen; // its quoted total length as received (network order)
    uint16_t pmtu_icmp_iphl;  // its quoted header length, 32-bit words
    uint8_t ecn_retries;

    const struct congctl_ops* congctl;

    uint32_t keep_init;
    uint32_t keep_idle;
    uint32_t keep_intvl;
    uint32_t keep_cnt;
    uint32_t max_idle;  // keep_cnt * keep_intvl; also the FIN-WAIT-2 limit
    uint32_t msl;       // TIME-WAIT lasts 2 * msl

    int ooo_packets;
    int rexmit_packets;
    int zero_win_sent;
};
// The order the fields are laid down in.
static_assert(offsetof(struct tcpcb, state) == offsetof(struct tcpcb, timers) + sizeof(callout_t) * TCP_NTIMERS);
static_assert(offsetof(struct tcpcb, snd_una) ==
              offsetof(struct tcpcb, delack_callout) + sizeof(callout_t));

static inline bool tcp_ts_in_use(const struct tcpcb* tp) {
    return (tp->flags & TCPF_TS_MASK) == TCPF_TS_IN_USE;
}

// Statistic indices of tcpstat_percpu (76 unsigned 64-bit counters).
#define TCP_STAT_CONNATTEMPT 0       // active opens
#define TCP_STAT_ACCEPTS 1           // SYN-cache completions
#define TCP_STAT_CONNECTS 2          // established by input
#define TCP_STAT_DROPS 3             // dropped after SYN received
#define TCP_STAT_CONNDROPS 4         // embryonic connections dropped
#define TCP_STAT_CLOSED 5            // every tcp_close
#define TCP_STAT_SEGSTIMED 6
#define TCP_STAT_RTTUPDATED 7
#define TCP_STAT_DELACK 8            // delayed ACKs sent
#define TCP_STAT_TIMEOUTDROP 9       // dropped by retransmit timeout
#define TCP_STAT_REXMTTIMEO 10
#define TCP_STAT_PERSISTTIMEO 11
#define TCP_STAT_KEEPTIMEO 12
#define TCP_STAT_KEEPPROBE 13
#define TCP_STAT_KEEPDROPS 14        // by keepalive or establishment timeout
#define TCP_STAT_PERSISTDROPS 15
#define TCP_STAT_CONNSDRAINED 16     // reassembly queue drained
#define TCP_STAT_PMTUBLACKHOLE 17
#define TCP_STAT_SNDTOTAL 18
#define TCP_STAT_SNDPACK 19          // data packets
#define TCP_STAT_SNDBYTE 20
#define TCP_STAT_SNDREXMITPACK 21
#define TCP_STAT_SNDREXMITBYTE 22
#define TCP_STAT_SNDACKS 23          // ACK only
#define TCP_STAT_SNDPROBE 24         // window probes
#define TCP_STAT_SNDURG 25           // urgent only
#define TCP_STAT_SNDWINUP 26         // window update only
#define TCP_STAT_SNDCTRL 27          // SYN, FIN, RST
#define TCP_STAT_RCVTOTAL 28
#define TCP_STAT_RCVPACK 29          // in sequence
#define TCP_STAT_RCVBYTE 30
#define TCP_STAT_RCVBADSUM 31
#define TCP_STAT_RCVBADOFF 32
#define TCP_STAT_RCVMEMDROP 33       // no reassembly entry
#define TCP_STAT_RCVSHORT 34
#define TCP_STAT_RCVDUPPACK 35
#define TCP_STAT_RCVDUPBYTE 36
#define TCP_STAT_RCVPARTDUPPACK 37
#define TCP_STAT_RCVPARTDUPBYTE 38
#define TCP_STAT_RCVOOPACK 39        // out of order
#define TCP_STAT_RCVOOBYTE 40
#define TCP_STAT_RCVPACKAFTERWIN 41
#define TCP_STAT_RCVBYTEAFTERWIN 42
#define TCP_STAT_RCVAFTERCLOSE 43
#define TCP_STAT_RCVWINPROBE 44
#define TCP_STAT_RCVDUPACK 45
#define TCP_STAT_RCVACKTOOMUCH 46    // ACKs for unsent data
#define TCP_STAT_RCVACKPACK 47
#define TCP_STAT_RCVACKBYTE 48
#define TCP_STAT_RCVWINUPD 49
#define TCP_STAT_PAWSDROP 50
#define TCP_STAT_PREDACK 51          // header prediction, pure ACK
#define TCP_STAT_PREDDAT 52          // header prediction, in-sequence data
#define TCP_STAT_PCBHASHMISS 53
#define TCP_STAT_NOPORT 54
#define TCP_STAT_BADSYN 55           // rejected at a listener
#define TCP_STAT_UNUSED56 56         // never counted
#define TCP_STAT_SC_ADDED 57
#define TCP_STAT_SC_COMPLETED 58
#define TCP_STAT_SC_TIMED_OUT 59
#define TCP_STAT_SC_OVERFLOWED 60    // cache full
#define TCP_STAT_SC_RESET 61
#define TCP_STAT_SC_UNREACH 62
#define TCP_STAT_SC_BUCKETOVERFLOW 63
#define TCP_STAT_SC_ABORTED 64       // no memory
#define TCP_STAT_SC_DUPESYN 65
#define TCP_STAT_SC_DROPPED 66       // no route or memory
#define TCP_STAT_UNUSED67 67         // never counted
#define TCP_STAT_SC_RETRANSMITTED 68
#define TCP_STAT_SC_DELAYED_FREE 69
#define TCP_STAT_SELFQUENCH 70       // output failed with ENOBUFS
#define TCP_STAT_UNUSED71 71         // never counted
#define TCP_STAT_UNUSED72 72         // never counted
#define TCP_STAT_ECN_SHS 73          // ECN handshakes
#define TCP_STAT_ECN_CE 74           // received with CE
#define TCP_STAT_ECN_ECT 75          // ECT(0) sent or received
#define TCP_NSTATS 76

// What option parsing found in one segment (zeroed by the caller).
struct tcp_opt_info {
    int ts_present;
    uint32_t ts_val;  // host order
    uint32_t ts_ecr;  // host order
    uint16_t maxseg;  // host order; 0 when absent
};

extern "C" {

// ---- connection blocks, templates, replies, control input
// (netinet/tcp_subr.cpp) ----
extern struct inpcb_table tcbtable;  // every TCP pcb, both families
extern struct tcpcb tcpcb_template;  // copied into every new block
extern struct pool tcpcb_pool;       // "tcpcbpl"
extern struct percpu* tcpstat_percpu;
extern int tcp_drainwanted;
// Byte limits of the initial window by segment count 0..10.
extern const int tcp_init_win_max[11];

void tcp_init(void);
// Once, for a network header of hlen bytes: panics "tcp_init" when it,
// TCP's 20 and the link header exceed a header mbuf's 200 bytes.
void tcp_init_common(unsigned int hlen);
void tcp_tcpcb_template(void);
// pcb: a struct inpcb for AF_INET, a struct in6pcb for AF_INET6.  NULL
// when the pool is empty or the family is neither.
struct tcpcb* tcp_newtcpcb(int family, void* pcb);
// The block's header template, built or refreshed; the caller stores it
// in hdr_template.
struct mbuf* tcp_template(struct tcpcb* tp);
// A bare segment: a reply built from the received m (whose TCP header is
// th0), or with m NULL a keepalive probe from the template mt.  m is
// always consumed.
int tcp_respond(struct tcpcb* tp, struct mbuf* mt, struct mbuf* m, struct tcphdr* th0, tcp_seq ack,
                tcp_seq seq, int flags);
struct tcpcb* tcp_drop(struct tcpcb* tp, int error);
struct tcpcb* tcp_close(struct tcpcb* tp);
int tcp_freeq(struct tcpcb* tp);
void tcp_drainstub(void);  // any context: only asks for tcp_drain
void tcp_fasttimo(void);
void tcp_drain(void);      // takes softnet_lock itself
void* tcp_ctlinput(int cmd, const struct sockaddr* sa, void* ip);
void* tcp6_ctlinput(int cmd, const struct sockaddr* sa, void* d);
void tcp_notify(struct inpcb* inp, int error);
void tcp6_notify(struct in6pcb* in6p, int error);
void tcp_quench(struct inpcb* inp, int error);
void tcp6_quench(struct in6pcb* in6p, int error);
void tcp_mtudisc(struct inpcb* inp, int error);
void tcp6_mtudisc(struct in6pcb* in6p, int error);
void tcp_mtudisc_callback(struct in_addr faddr);
void tcp6_mtudisc_callback(const struct in6_addr* faddr);
void tcp_statinc(unsigned int stat);
void tcp_statadd(unsigned int stat, uint64_t amount);

// ---- segment sizes, route metrics, initial sequence numbers
// (netinet/tcp_mss.cpp) ----
extern tcp_seq tcp_iss_seq;  // advanced 0x1000000 per use and per slow tick
extern uint8_t tcp_iss_secret[16];
u_long tcp_mss_to_advertise(const struct ifnet* ifp, int af);
void tcp_mss_from_peer(struct tcpcb* tp, int offer);
void tcp_established(struct tcpcb* tp);
void tcp_rmx_rtt(struct tcpcb* tp);
unsigned int tcp_optlen(const struct tcpcb* tp);
unsigned int tcp_hdrsz(const struct tcpcb* tp);
tcp_seq tcp_new_iss(struct tcpcb* tp, tcp_seq addin);
// Addresses are addrsz (4 or 16) raw bytes, ports network order.
tcp_seq tcp_new_iss1(const void* laddr, const void* faddr, uint16_t lport, uint16_t fport, size_t addrsz,
                     tcp_seq addin);

// ---- input (netinet/tcp_input.cpp) ----
extern int tcp_log_refused;
extern int tcp_do_loopback_cksum;
extern int tcp_rst_ppslim;
extern int tcp_ackdrop_ppslim;
extern struct timeval tcp_rst_ppslim_last;
extern int tcp_rst_ppslim_count;
extern struct timeval tcp_ackdrop_ppslim_last;
extern int tcp_ackdrop_ppslim_count;
void tcp_input(struct mbuf* m, int toff, int proto);
int tcp6_input(struct mbuf** mp, int* offp, int proto);
// 0 good, -1 bad (counted).
int tcp_input_checksum(int af, struct mbuf* m, const struct tcphdr* th, int toff, int off, int tlen);
// Sequence, acknowledgement, window and urgent pointer; ports stay.
void tcp_fields_to_host(struct tcphdr* th);
void tcp_fields_to_net(struct tcphdr* th);
void tcp_setup_ack(struct tcpcb* tp, const struct tcphdr* th);
void tcp_pulloutofband(struct socket* so, const struct tcphdr* th, struct mbuf* m, int off);
void nd6_hint(struct tcpcb* tp);

// ---- reassembly (netinet/tcp_reass.cpp) ----
void tcpipqent_init(void);
struct tcp_reass_entry* tcpipqent_alloc(void);
void tcpipqent_free(struct tcp_reass_entry* e);
int tcp_reass_lock_try(struct tcpcb* tp);
// The FIN flag of what reached the socket, else 0; clears TCPF_REASS_BUSY.
int tcp_reass(struct tcpcb* tp, struct tcphdr* th, struct mbuf* m, int* tlen);

// ---- output (netinet/tcp_output.cpp) ----
extern const uint8_t tcp_outflags[TCP_NSTATES];
extern int tcp_cwm;
extern int tcp_cwm_burstsize;
int tcp_output(struct tcpcb* tp);
void tcp_setpersist(struct tcpcb* tp);

// ---- SACK (netinet/tcp_sack.cpp) ----
extern int tcp_sack_tp_maxholes;
extern int tcp_sack_globalmaxholes;
extern int tcp_sack_globalholes;
void tcp_sack_init(void);
void tcp_sack_option(struct tcpcb* tp, const struct tcphdr* th, const u_char* cp, int optlen);
void tcp_del_sackholes(struct tcpcb* tp, const struct tcphdr* th);
void tcp_free_sackholes(struct tcpcb* tp);
struct sack_hole* tcp_sack_output(struct tcpcb* tp, int* sack_bytes_rexmt);
void tcp_sack_adjust(struct tcpcb* tp);
int tcp_sack_numblks(const struct tcpcb* tp);
void tcp_new_dsack(struct tcpcb* tp, tcp_seq seq, uint32_t len);
struct sack_hole* sack_inserthole(struct tcpcb* tp, tcp_seq start, tcp_seq end, struct sack_hole* after);
struct sack_hole* sack_removehole(struct tcpcb* tp, struct sack_hole* hole);
void sack_dump(const struct tcpcb* tp);

// ---- options and RTT (netinet/tcp_options.cpp) ----
// tp may be a temporary block; th's fields are in host order.
int tcp_dooptions(struct tcpcb* tp, const u_char* cp, int cnt, struct tcphdr* th, struct tcp_opt_info* oi);
void tcp_xmit_timer(struct tcpcb* tp, uint32_t rtt);

// ---- user requests and options (netinet/tcp_usrreq.cpp) ----
extern int tcp_sendspace;
extern int tcp_recvspace;
int tcp_ctloutput(int op, struct socket* so, struct sockopt* sopt);
// The block, or NULL when it was closed.
struct tcpcb* tcp_disconnect1(struct tcpcb* tp);
struct tcpcb* tcp_usrclosed(struct tcpcb* tp);

// ---- sysctl (netinet/tcp_sysctl.cpp) ----
extern int tcp_do_rfc1323;
extern int tcp_mssdflt;
extern int tcp_minmss;
extern int tcp_msl;
extern int tcp_init_win;
extern int tcp_init_win_local;
extern int tcp_mss_ifmtu;
extern int tcp_do_sack;
extern int tcp_do_win_scale;
extern int tcp_do_timestamps;
extern int tcp_compat_42;
extern int tcp_ack_on_push;
extern int tcp_do_autorcvbuf;
extern int tcp_autorcvbuf_inc;
extern int tcp_autorcvbuf_max;
extern int tcp_do_autosndbuf;
extern int tcp_autosndbuf_inc;
extern int tcp_autosndbuf_max;
extern int tcp_do_ecn;
extern int tcp_ecn_maxretries;
extern int tcp_rttlocal;
extern int tcp_do_rfc1948;  // netinet/tcp_mss.cpp
void tcp_usrreq_init(void);
void sysctl_net_inet_tcp_setup2(int pf, const char* pfname, const char* tcpname);
int sysctl_update_tcpcb_template(SYSCTLFN_ARGS);
int sysctl_net_inet_tcp_mssdflt(SYSCTLFN_ARGS);
int sysctl_tcp_init_win(SYSCTLFN_ARGS);
int sysctl_tcp_keep(SYSCTLFN_ARGS);
int sysctl_tcp_congctl(SYSCTLFN_ARGS);
int sysctl_net_inet_tcp_stats(SYSCTLFN_ARGS);
int sysctl_net_inet_tcp_ident(SYSCTLFN_ARGS);
int inet4_ident_core(struct in_addr raddr, u_int rport, struct in_addr laddr, u_int lport, void* oldp,
                     size_t* oldlenp, struct lwp* l, int dodrop);

}  // extern "C"

// What syn_cache_get returns when it consumed the packet.
#define SYN_CACHE_CONSUMED (reinterpret_cast<struct socket*>(-1))

// The pcb's block (proto_pcb), or NULL.  Both pcb kinds start with
// struct pcb_header.
static inline struct tcpcb* intotcpcb(const struct inpcb* inp) {
    return static_cast<struct tcpcb*>(reinterpret_cast<const struct pcb_header*>(inp)->proto_pcb);
}
static inline struct tcpcb* in6totcpcb(const struct in6pcb* in6p) {
    return static_cast<struct tcpcb*>(reinterpret_cast<const struct pcb_header*>(in6p)->proto_pcb);
}
static inline struct tcpcb* sototcpcb(const struct socket* so) {
    auto* ph = static_cast<const struct pcb_header*>(so->so_pcb);
    return ph == nullptr ? nullptr : static_cast<struct tcpcb*>(ph->proto_pcb);
}
