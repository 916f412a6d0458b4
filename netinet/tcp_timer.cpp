// TCP's clock and the per-connection timers: retransmission with backoff
// (and the held-back path-MTU report it confirms), window probes,
// keepalive and connection establishment, TIME-WAIT and FIN-WAIT-2
// idleness, and the delayed ACK.

#include "netinet/tcp_timer.h"

#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netinet/icmp_var.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/ip.h"
#include "netinet/ip_icmp.h"
#include "netinet/tcp.h"
#include "netinet/tcp_congctl.h"
#include "netinet/tcp_fsm.h"
#include "netinet/tcp_seq.h"
#include "netinet/tcp_var.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/time.h"

extern "C" {

uint32_t tcp_now;
callout_t tcp_slowtimo_ch;

int tcp_keepinit;
int tcp_keepidle;
int tcp_keepintvl;
int tcp_keepcnt;
int tcp_maxpersistidle;
int tcp_delack_ticks;

const int tcp_backoff[TCP_NBACKOFF] = {1, 2, 4, 8, 16, 32, 64, 64, 64, 64, 64, 64, 64};
const int tcp_totbackoff = 511;

void (*const tcp_timer_funcs[TCPT_NTIMERS])(void*) = {
    tcp_timer_rexmt,
    tcp_timer_persist,
    tcp_timer_keep,
    tcp_timer_2msl,
};

}  // extern "C"

namespace {

static_assert(TCP_NTIMERS == TCPT_NTIMERS);

// A handler that raced with tcp_close, or whose callout was re-armed or
// stopped after it fired, has nothing to do.
bool timer_stale(const struct tcpcb* tp, callout_t* c) {
    return (tp->flags & TCPF_DEAD) != 0 || !callout_expired(c);
}

// SRTT + 4 RTTVAR in slow ticks, at least rtt_min.
uint32_t rto_base(const struct tcpcb* tp) {
    const auto rto = static_cast<uint32_t>(((tp->srtt >> 3) + tp->rttvar) >> 2);
    return rto < tp->rtt_min ? tp->rtt_min : rto;
}

struct socket* socket_of(const struct tcpcb* tp) {
    if (tp->inpcb != nullptr) return tp->inpcb->head.socket;
    if (tp->in6pcb != nullptr) return tp->in6pcb->head.socket;
    return nullptr;
}

uint32_t idle_time(const struct tcpcb* tp) { return tcp_now - tp->last_rcv_time; }

// The stored fragmentation-needed report is acted on only now that a
// retransmission timed out, and only while it still quotes data in flight.
bool pmtu_report_due(const struct tcpcb* tp) {
    return (tp->flags & TCPF_PMTU_PENDING) != 0 && tp->inpcb != nullptr &&
           SEQ_LEQ(tp->snd_una, tp->pmtu_icmp_seq) && SEQ_LT(tp->pmtu_icmp_seq, tp->snd_una + tp->our_mss);
}

void pmtu_report_apply(struct tcpcb* tp) {
    tp->flags &= ~TCPF_PMTU_PENDING;
    struct icmp icp = {};
    icp.icmp_type = ICMP_UNREACH;
    icp.icmp_code = ICMP_UNREACH_NEEDFRAG;
    icp.icmp_nextmtu = static_cast<uint16_t>(tp->pmtu_icmp_mtu);  // kept as received
    icp.icmp_ip.ip_len = tp->pmtu_icmp_iplen;
    icp.icmp_ip.ip_hl = tp->pmtu_icmp_iphl & 0xf;
    icp.icmp_ip.ip_v = IPVERSION;
    const struct in_addr faddr = inpcb_faddr(tp->inpcb);
    icmpsrc.sin_addr = faddr;
    icmp_mtudisc(&icp, faddr);
    in_pcbnotifyall(&tcbtable, faddr, EMSGSIZE, tcp_mtudisc);
}

}  // namespace

extern "C" {

void tcp_timer_init(void) {
    if (tcp_keepinit == 0) tcp_keepinit = TCPTV_KEEP_INIT;
    if (tcp_keepidle == 0) tcp_keepidle = TCPTV_KEEP_IDLE;
    if (tcp_keepintvl == 0) tcp_keepintvl = TCPTV_KEEPINTVL;
    if (tcp_keepcnt == 0) tcp_keepcnt = TCPTV_KEEPCNT;
    if (tcp_maxpersistidle == 0) tcp_maxpersistidle = TCPTV_MAXPERSISTIDLE;
    if (tcp_delack_ticks == 0) tcp_delack_ticks = hz / 5;
}

void tcp_slowtimo(void*) {
    {
        mutex_guard g(softnet_lock);
        tcp_now++;
        tcp_iss_seq += 0x1000000;
    }
    callout_schedule(&tcp_slowtimo_ch, hz / PR_SLOWHZ);
}

void tcp_canceltimers(struct tcpcb* tp) {
    for (int i = 0; i < TCPT_NTIMERS; i++) tcp_timer_disarm(tp, i);
}

void tcp_timer_rexmt(void* arg) {
    auto* tp = static_cast<struct tcpcb*>(arg);
    mutex_guard g(softnet_lock);
    if (timer_stale(tp, &tp->timers[TCPT_REXMT])) return;

    if (pmtu_report_due(tp)) {
        pmtu_report_apply(tp);
        return;
    }

    tcp_free_sackholes(tp);
    tp->rexmt_shift++;
    tp->snd_fack = tp->snd_una;
    if (tp->rexmt_shift > TCP_MAXRXTSHIFT) {
        tp->rexmt_shift = TCP_MAXRXTSHIFT;
        tcp_statinc(TCP_STAT_TIMEOUTDROP);
        (void)tcp_drop(tp, tp->soft_error != 0 ? tp->soft_error : ETIMEDOUT);
        return;
    }

    tcp_statinc(TCP_STAT_REXMTTIMEO);
    // Capping the base first keeps the product in range and changes
    // nothing: every multiplier is at least 1.
    uint32_t rto = rto_base(tp);
    if (rto > TCPTV_REXMTMAX) rto = TCPTV_REXMTMAX;
    tp->rexmt_cur = TCPT_RANGESET(rto * static_cast<uint32_t>(tcp_backoff[tp->rexmt_shift]), tp->rtt_min,
                                  TCPTV_REXMTMAX);
    tcp_timer_arm(tp, TCPT_REXMT, tp->rexmt_cur);

    // Large segments that never get through: stop setting don't-fragment.
    if (tp->mtudisc != 0 && tp->rexmt_shift > 2) {
        tcp_statinc(TCP_STAT_PMTUBLACKHOLE);
        tp->mtudisc = 0;
    }

    if (tp->rexmt_shift > 3) {
        if (tp->inpcb != nullptr)
            in_losing(tp->inpcb);
        else if (tp->in6pcb != nullptr)
            in6_losing(tp->in6pcb);
        // The next measurement starts afresh.
        tp->rttvar += tp->srtt >> 3;
        tp->srtt = 0;
    }

    tp->snd_nxt = tp->snd_una;
    tp->rtt_start = 0;
    tp->rexmt_high = tp->snd_max;
    if (tp->state == TCPS_SYN_SENT) tp->flags |= TCPF_SYN_RETRANSMITTED;

    if (tp->congctl != nullptr && tp->congctl->slow_retransmit != nullptr) tp->congctl->slow_retransmit(tp);
    (void)tcp_output(tp);
}

void tcp_timer_persist(void* arg) {
    auto* tp = static_cast<struct tcpcb*>(arg);
    mutex_guard g(softnet_lock);
    if (timer_stale(tp, &tp->timers[TCPT_PERSIST])) return;

    // A peer that answers every probe but never opens its window is given
    // up after the longest idle time, or the whole backoff series.
    if (tp->rexmt_shift == TCP_MAXRXTSHIFT) {
        const uint32_t idle = idle_time(tp);
        const uint64_t series = static_cast<uint64_t>(rto_base(tp)) * static_cast<uint32_t>(tcp_totbackoff);
        if (idle >= static_cast<uint32_t>(tcp_maxpersistidle) || idle >= series) {
            tcp_statinc(TCP_STAT_PERSISTDROPS);
            (void)tcp_drop(tp, ETIMEDOUT);
            return;
        }
    }

    tcp_statinc(TCP_STAT_PERSISTTIMEO);
    tcp_setpersist(tp);
    tp->force_send = 1;
    (void)tcp_output(tp);
    tp->force_send = 0;
}

void tcp_timer_keep(void* arg) {
    auto* tp = static_cast<struct tcpcb*>(arg);
    mutex_guard g(softnet_lock);
    if (timer_stale(tp, &tp->timers[TCPT_KEEP])) return;

    tcp_statinc(TCP_STAT_KEEPTIMEO);
    if (tp->state < TCPS_ESTABLISHED) goto drop;  // establishment took too long
    {
        struct socket* so = socket_of(tp);
        if (so != nullptr && (so->so_options & SO_KEEPALIVE) != 0 && tp->state <= TCPS_CLOSE_WAIT) {
            if (tp->max_idle != 0 && idle_time(tp) >= tp->max_idle + tp->keep_idle) goto drop;
            // A bare ACK just left of the window makes a live peer answer.
            tcp_statinc(TCP_STAT_KEEPPROBE);
            (void)tcp_respond(tp, tp->hdr_template, nullptr, nullptr, tp->rcv_nxt - (tcp_compat_42 != 0 ? 1 : 0),
                              tp->snd_una - 1, 0);
            tcp_timer_arm(tp, TCPT_KEEP, tp->keep_intvl);
        } else {
            tcp_timer_arm(tp, TCPT_KEEP, tp->keep_idle);
        }
        return;
    }
drop:
    tcp_statinc(TCP_STAT_KEEPDROPS);
    (void)tcp_drop(tp, ETIMEDOUT);
}

void tcp_timer_2msl(void* arg) {
    auto* tp = static_cast<struct tcpcb*>(arg);
    mutex_guard g(softnet_lock);
    if (timer_stale(tp, &tp->timers[TCPT_2MSL])) return;

    tcp_free_sackholes(tp);
    tp->snd_fack = tp->snd_una;
    // FIN-WAIT-2 with a peer still heard from recently: look again later.
    if (tp->state != TCPS_TIME_WAIT && (tp->max_idle == 0 || idle_time(tp) <= tp->max_idle))
        tcp_timer_arm(tp, TCPT_2MSL, tp->keep_intvl);
    else
        (void)tcp_close(tp);
}

void tcp_delack(void* arg) {
    auto* tp = static_cast<struct tcpcb*>(arg);
    mutex_guard g(softnet_lock);
    if ((tp->flags & TCPF_DEAD) != 0 || (tp->flags & TCPF_DELAYED_ACK) == 0 || !callout_expired(&tp->delack_callout))
        return;
    tp->flags |= TCPF_ACK_NOW;
    (void)tcp_output(tp);
}

}  // extern "C"
