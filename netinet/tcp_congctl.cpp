// TCP congestion control: the registry of algorithms by name and the
// window arithmetic of Reno, NewReno (RFC 6582) with RFC 3465 byte
// counting, and CUBIC (RFC 8312 shape, integer arithmetic).

#include "netinet/tcp_congctl.h"

#include "lib/libkern/libkern.h"
#include "netinet/in.h"
#include "netinet/tcp.h"
#include "netinet/tcp_sack.h"
#include "netinet/tcp_seq.h"
#include "netinet/tcp_timer.h"
#include "netinet/tcp_var.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/time.h"

extern "C" {

struct congctl_head tcp_congctlhd = {nullptr, &tcp_congctlhd.tqh_first};
struct congctl_entry* tcp_congctl_global;
char tcp_congctl_global_name[TCPCC_MAXLEN];
char tcp_congctl_avail[TCPCC_AVAIL_LEN];
kmutex_t tcp_congctl_mtx;

int tcprexmtthresh = 3;
int tcp_do_abc = 1;
int tcp_abc_aggressive = 1;

}  // extern "C"

namespace {

using congctl_queue = itailq<&congctl_entry::ce_link>;

congctl_queue registry() { return congctl_queue(tcp_congctlhd); }

// Names are kept to 10 characters, so they are compared that far: a
// longer name is the entry it was stored as.
bool name_is(const congctl_entry* ce, const char* name) {
    return strncmp(ce->ce_name, name, TCPCC_MAXLEN - 1) == 0 &&
           (strlen(name) >= TCPCC_MAXLEN - 1 || ce->ce_name[strlen(name)] == '\0');
}

congctl_entry* entry_byname(const char* name) {
    for (congctl_entry* ce : registry())
        if (name_is(ce, name)) return ce;
    return nullptr;
}

// Input hands the header over with its fields already in host order.
inline uint32_t ack_of(const struct tcphdr* th) { return th->th_ack; }

inline uint32_t maxwin(const struct tcpcb* tp) { return uint32_t{TCP_MAXWIN} << tp->snd_wind_shift; }

inline void rexmt_stop(struct tcpcb* tp) { tcp_timer_disarm(tp, TCPT_REXMT); }

// Milliseconds of uptime, wrapping at 32 bits.
uint32_t cubic_now() {
    struct timeval tv;
    getmicrouptime(&tv);
    return static_cast<uint32_t>(tv.tv_sec) * 1000u + static_cast<uint32_t>(tv.tv_usec) / 1000u;
}

}  // namespace

extern "C" {

// ---- Registry.

int tcp_congctl_register(const char* name, const struct congctl_ops* ops) {
    if (entry_byname(name) != nullptr) return EEXIST;
    auto* ce = static_cast<congctl_entry*>(kmem_zalloc(sizeof(congctl_entry), KM_SLEEPOK));
    strlcpy(ce->ce_name, name, sizeof ce->ce_name);
    ce->ce_ops = ops;
    congctl_queue q = registry();
    q.insert_tail(ce);
    tcp_congctl_fillnames();
    if (q.first() == ce && q.last() == ce) tcp_congctl_select(nullptr, name);
    return 0;
}

int tcp_congctl_unregister(const char* name) {
    congctl_queue q = registry();
    congctl_entry* found = nullptr;
    int n = 0;
    for (congctl_entry* ce : q) {
        n++;
        if (found == nullptr && name_is(ce, name)) found = ce;
    }
    if (found == nullptr) return ENOENT;
    if (n > 1 && found != tcp_congctl_global && found->ce_refcnt == 0) {
        q.remove(found);
        kmem_free(found, sizeof *found);
        tcp_congctl_fillnames();
        return 0;
    }
    return EBUSY;
}

int tcp_congctl_select(struct tcpcb* tp, const char* name) {
    congctl_entry* newce = nullptr;
    congctl_entry* oldce = nullptr;
    const bool need_old = tp != nullptr && tp->congctl != nullptr;
    for (congctl_entry* ce : registry()) {
        if (newce == nullptr && name_is(ce, name)) newce = ce;
        if (need_old && oldce == nullptr && ce->ce_ops == tp->congctl) oldce = ce;
        if (newce != nullptr && (!need_old || oldce != nullptr)) break;
    }
    if (newce == nullptr || (need_old && oldce == nullptr)) return EINVAL;
    if (tp == nullptr) {
        tcp_congctl_global = newce;
        strlcpy(tcp_congctl_global_name, newce->ce_name, sizeof tcp_congctl_global_name);
        return 0;
    }
    mutex_enter(&tcp_congctl_mtx);
    if (oldce != nullptr) oldce->ce_refcnt--;
    tp->congctl = newce->ce_ops;
    newce->ce_refcnt++;
    mutex_exit(&tcp_congctl_mtx);
    return 0;
}

void tcp_congctl_release(struct tcpcb* tp) {
    for (congctl_entry* ce : registry())
        if (ce->ce_ops == tp->congctl) {
            ce->ce_refcnt--;
            return;
        }
}

const char* tcp_congctl_bystruct(const struct congctl_ops* ops) {
    for (congctl_entry* ce : registry())
        if (ce->ce_ops == ops) return ce->ce_name;
    return nullptr;
}

void tcp_congctl_fillnames(void) {
    tcp_congctl_avail[0] = '\0';
    constexpr size_t bound = sizeof tcp_congctl_avail - 1;
    for (congctl_entry* ce : registry()) {
        strlcat(tcp_congctl_avail, ce->ce_name, bound + 1);
        if (ce != registry().last()) strlcat(tcp_congctl_avail, " ", bound + 1);
    }
}

void tcp_congctl_init(void) {
    mutex_init(&tcp_congctl_mtx, MUTEX_DEFAULT, SPL_NONE);
    tcp_congctl_register("reno", &tcp_reno_ctl);
    tcp_congctl_register("newreno", &tcp_newreno_ctl);
    tcp_congctl_register("cubic", &tcp_cubic_ctl);
    tcp_congctl_select(nullptr, "newreno");
}

// ---- Common steps.

void tcp_common_congestion_exp(struct tcpcb* tp, int num, int den) {
    uint32_t win = tp->snd_wnd < tp->cwnd ? tp->snd_wnd : tp->cwnd;
    win = win * static_cast<uint32_t>(num) / static_cast<uint32_t>(den) / tp->seg_size;
    if (win < 2) win = 2;
    tp->cwnd = tp->ssthresh = win * tp->seg_size;
    tp->recover = tp->snd_max;
    if (tp->flags & TCPF_ECN_ON) tp->flags |= TCPF_ECN_SEND_CWR;
}

int tcp_reno_do_fast_retransmit(struct tcpcb* tp, const struct tcphdr* th) {
    tp->partial_acks = 0;
    const uint32_t onxt = tp->snd_nxt;
    rexmt_stop(tp);
    tp->rtt_start = 0;
    if ((tp->flags & TCPF_SACK_ON) == 0) {
        tp->snd_nxt = ack_of(th);
        tp->cwnd = tp->seg_size;
        (void)tcp_output(tp);
        tp->cwnd = tp->ssthresh + static_cast<uint32_t>(tp->dup_acks) * tp->seg_size;
        if (SEQ_GT(onxt, tp->snd_nxt)) tp->snd_nxt = onxt;
    } else {
        tp->dup_acks = static_cast<int16_t>(tcprexmtthresh);
        tp->recovery_new_data = tp->snd_nxt;
        tp->cwnd = tp->seg_size;
        (void)tcp_output(tp);
    }
    return 0;
}

// ---- Reno.

void tcp_reno_congestion_exp(struct tcpcb* tp) { tcp_common_congestion_exp(tp, 1, 2); }

void tcp_reno_slow_retransmit(struct tcpcb* tp) {
    uint32_t win = (tp->snd_wnd < tp->cwnd ? tp->snd_wnd : tp->cwnd) / 2 / tp->seg_size;
    if (win < 2) win = 2;
    tp->ssthresh = win * tp->seg_size;
    tp->cwnd = tp->seg_size;
    tp->partial_acks = -1;
    tp->dup_acks = 0;
    tp->bytes_acked = 0;
    if (tp->flags & TCPF_ECN_ON) tp->flags |= TCPF_ECN_SEND_CWR;
}

int tcp_reno_fast_retransmit(struct tcpcb* tp, const struct tcphdr* th) {
    tcp_common_congestion_exp(tp, 1, 2);
    return tcp_reno_do_fast_retransmit(tp, th);
}

void tcp_reno_fast_retransmit_newack(struct tcpcb* tp, const struct tcphdr* th) {
    if (tp->partial_acks < 0) {
        tp->dup_acks = 0;
        return;
    }
    if (tp->cwnd > tp->ssthresh) tp->cwnd = tp->ssthresh;
    tp->partial_acks = -1;
    tp->dup_acks = 0;
    tp->bytes_acked = 0;
    if ((tp->flags & TCPF_SACK_ON) && SEQ_GT(ack_of(th), tp->snd_fack)) tp->snd_fack = ack_of(th);
}

void tcp_reno_newack(struct tcpcb* tp, const struct tcphdr* th) {
    const uint32_t acked = ack_of(th) - tp->snd_una;
    const uint32_t seg = tp->seg_size;
    uint32_t incr;
    if (tcp_do_abc == 0) {
        incr = tp->cwnd < tp->ssthresh ? seg : seg * seg / tp->cwnd;
    } else if (tp->cwnd < tp->ssthresh) {
        // RFC 3465: L = 2 SMSS only while nothing is being retransmitted.
        const uint32_t limit = (tcp_abc_aggressive && tp->snd_nxt == tp->snd_max) ? 2 * seg : seg;
        incr = acked < limit ? acked : limit;
    } else {
        tp->bytes_acked += acked;
        incr = 0;
        if (tp->bytes_acked >= tp->cwnd) {
            tp->bytes_acked -= tp->cwnd;
            incr = seg;
        }
    }
    const uint32_t top = maxwin(tp);
    // Summed in 64 bits: a window near 2^32 must not wrap below the bound.
    const uint64_t sum = uint64_t{tp->cwnd} + incr;
    tp->cwnd = sum < top ? static_cast<uint32_t>(sum) : top;
}

// ---- NewReno (RFC 6582).

int tcp_newreno_fast_retransmit(struct tcpcb* tp, const struct tcphdr* th) {
    if (SEQ_LT(ack_of(th), tp->rexmt_high)) {
        // Duplicates of data sent before the last timeout: no new episode.
        tp->dup_acks = 0;
        return 1;
    }
    return tcp_reno_fast_retransmit(tp, th);
}

void tcp_newreno_fast_retransmit_newack(struct tcpcb* tp, const struct tcphdr* th) {
    if (tp->partial_acks < 0) {
        tp->dup_acks = 0;
        return;
    }
    const uint32_t ack = ack_of(th);
    if (SEQ_LT(ack, tp->recover)) {
        tp->partial_acks++;
        const uint32_t ocwnd = tp->cwnd;
        const uint32_t acked = ack - tp->snd_una;
        rexmt_stop(tp);
        tp->rtt_start = 0;
        if ((tp->flags & TCPF_SACK_ON) == 0) {
            const uint32_t onxt = tp->snd_nxt;
            tp->snd_nxt = ack;
            tp->cwnd = tp->seg_size + acked;
            (void)tcp_output(tp);
            tp->cwnd = ocwnd;
            if (SEQ_GT(onxt, tp->snd_nxt)) tp->snd_nxt = onxt;
            // Deflate by what was acknowledged, add back one segment; an
            // acknowledgement of more than the window leaves that segment,
            // not a window wrapped near 2^32.
            tp->cwnd = (ocwnd > acked ? ocwnd - acked : 0) + tp->seg_size;
        } else {
            const uint32_t nseg = acked / tp->seg_size < 3 ? 1 : 2;
            int sack_bytes_rxmt = 0;
            (void)tcp_sack_output(tp, &sack_bytes_rxmt);
            // A hole at the acknowledgement is the scoreboard's to resend,
            // once: snd_nxt stays where new data goes on (moved back, it
            // would send a hole already resent once more).  With no hole
            // the peer holds nothing past the acknowledgement, and sending
            // goes on from there.  Output lets cwnd - (snd_nxt -
            // recovery_new_data) - retransmitted bytes go: nseg segments,
            // counted from here.
            const struct sack_hole* first = tp->sack_holes.tqh_first;
            if (first == nullptr || SEQ_GT(first->sh_start, ack)) tp->snd_nxt = ack;
            tp->recovery_new_data = tp->snd_nxt;
            tp->cwnd = static_cast<uint32_t>(sack_bytes_rxmt) + nseg * tp->seg_size;
            tp->flags |= TCPF_ACK_NOW;
            (void)tcp_output(tp);
        }
        return;
    }
    const uint32_t outstanding = tp->snd_max - ack;
    tp->cwnd = outstanding < tp->ssthresh ? outstanding + tp->seg_size : tp->ssthresh;
    tp->partial_acks = -1;
    tp->dup_acks = 0;
    tp->bytes_acked = 0;
    if ((tp->flags & TCPF_SACK_ON) && SEQ_GT(ack, tp->snd_fack)) tp->snd_fack = ack;
}

void tcp_newreno_newack(struct tcpcb* tp, const struct tcphdr* th) {
    if (tp->partial_acks < 0) tcp_reno_newack(tp, th);
}

// ---- CUBIC.

void tcp_cubic_congestion_exp(struct tcpcb* tp) {
    tp->cubic_cong_time = cubic_now();
    uint32_t w;
    if (tp->cubic_w_max < tp->cubic_w_last_max)  // fast convergence
        w = tp->cubic_w_max / 2 + tp->cubic_w_max * 4 / 10;
    else
        w = tp->cwnd;
    tp->cubic_w_last_max = tp->cubic_w_max;
    tp->cubic_w_max = w > tp->seg_size ? w : tp->seg_size;
    tcp_common_congestion_exp(tp, 4, 5);
}

void tcp_cubic_slow_retransmit(struct tcpcb* tp) {
    tcp_cubic_congestion_exp(tp);
    tp->cwnd = tp->seg_size;
    tp->partial_acks = -1;
    tp->dup_acks = 0;
    tp->bytes_acked = 0;
    if (tp->flags & TCPF_ECN_ON) tp->flags |= TCPF_ECN_SEND_CWR;
}

int tcp_cubic_fast_retransmit(struct tcpcb* tp, const struct tcphdr* th) {
    if (SEQ_LT(ack_of(th), tp->rexmt_high)) {
        tp->dup_acks = 0;
        return 1;
    }
    tcp_cubic_congestion_exp(tp);
    return tcp_reno_do_fast_retransmit(tp, th);
}

void tcp_cubic_newack(struct tcpcb* tp, const struct tcphdr* th) {
    if (tp->partial_acks >= 0) return;  // in recovery the window holds
    if (tp->cwnd <= tp->ssthresh) {
        tcp_reno_newack(tp, th);
        return;
    }
    const uint32_t rtt = static_cast<uint32_t>(tp->srtt) * 16;
    if (rtt == 0) {
        tcp_reno_newack(tp, th);
        return;
    }
    const uint32_t elapsed = cubic_now() - tp->cubic_cong_time;
    const uint32_t w_tcp = tp->cubic_w_max * 4 / 5 + elapsed / rtt / 3;
    uint32_t next;
    if (w_tcp >= tp->cwnd) {
        next = w_tcp;  // the TCP-friendly region
    } else {
        const uint32_t k = tcp_cubic_cbrt(uint64_t{tp->cubic_w_max / 5} * 10 / 4);
        // Signed and wide: before the inflection t is negative and the curve
        // lies below W_max; an unsigned difference there would add about
        // 2^32 / cwnd and open the window to its maximum in one ACK.
        int64_t t = int64_t{elapsed} + rtt - k;
        constexpr int64_t tlim = int64_t{1} << 20;  // 4 t^3 stays well inside 64 bits
        if (t > tlim) t = tlim;
        if (t < -tlim) t = -tlim;
        const int64_t w = 4 * t * t * t / 10 + tp->cubic_w_max;
        const int64_t cwnd = tp->cwnd;
        // Below the curve's point the window holds: no increase, no burst.
        const int64_t grown = w > cwnd ? cwnd + (w - cwnd) / cwnd : cwnd;
        next = grown > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(grown);
    }
    if (next < tp->seg_size) next = tp->seg_size;
    const uint32_t top = maxwin(tp);
    tp->cwnd = next < top ? next : top;
}

// ---- The records.

const struct congctl_ops tcp_reno_ctl = {
    tcp_reno_fast_retransmit, tcp_reno_slow_retransmit, tcp_reno_fast_retransmit_newack,
    tcp_reno_newack,          tcp_reno_congestion_exp,
};

const struct congctl_ops tcp_newreno_ctl = {
    tcp_newreno_fast_retransmit, tcp_reno_slow_retransmit, tcp_newreno_fast_retransmit_newack,
    tcp_newreno_newack,          tcp_reno_congestion_exp,
};

const struct congctl_ops tcp_cubic_ctl = {
    tcp_cubic_fast_retransmit, tcp_cubic_slow_retransmit, tcp_newreno_fast_retransmit_newack,
    tcp_cubic_newack,          tcp_cubic_congestion_exp,
};

}  // extern "C"

// Floor of the cube root.  Newton's steps from x / 3 land within one of the
// root, truncation leaving them one short on exact cubes; the last loops
// settle on the floor.
uint32_t tcp_cubic_cbrt(uint64_t x) {
    if (x == 0) return 0;
    if (x <= 3) return 1;
    uint64_t y = x / 3;
    if (x / 3 < (uint64_t{1} << 21)) {
        for (int i = 0; i < 30; i++) y = (2 * y * y * y + x) / (3 * y * y);
    } else {
        for (int i = 0; i < 40; i++) y = x / (3 * y * y) + 2 * y / 3;
    }
    while (y > 0 && y * y * y > x) y--;
    while ((y + 1) * (y + 1) * (y + 1) <= x) y++;
    return static_cast<uint32_t>(y);
}
