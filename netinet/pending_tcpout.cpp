// Weak placeholders for what output and congestion control call of the
// other TCP files until they land; each does the least.

#include "netinet/tcp_sack.h"
#include "netinet/tcp_seq.h"
#include "netinet/tcp_timer.h"
#include "netinet/tcp_var.h"
#include "sys/ilist.h"

extern "C" {

// Statistics (the connection blocks' file).
__attribute__((weak)) struct percpu* tcpstat_percpu;
__attribute__((weak)) void tcp_statinc(unsigned int) {}
__attribute__((weak)) void tcp_statadd(unsigned int, uint64_t) {}
// Shrinks the congestion window to one segment and forgets the bytes acknowledged so far, so
// growth starts over. A pcb without a connection block is passed over.
__attribute__((weak)) void tcp_quench(struct inpcb* inp, int) {
    if (struct tcpcb* tp = intotcpcb(inp)) {
        tp->cwnd = tp->seg_size;
        tp->bytes_acked = 0;
    }
}
__attribute__((weak)) void tcp6_quench(struct in6pcb* in6p, int) {
    if (struct tcpcb* tp = in6totcpcb(in6p)) {
        tp->cwnd = tp->seg_size;
        tp->bytes_acked = 0;
    }
}
// Being const, the array needs the extern to be visible to the linker at all.
extern __attribute__((weak)) const int tcp_init_win_max[11] = {1460, 1460, 2920, 2920, 4380, 7300,
                                                         8760, 10220, 11680, 13140, 14600};

// Segment sizes.
__attribute__((weak)) unsigned int tcp_optlen(const struct tcpcb* tp) {
    return tcp_ts_in_use(tp) ? TCP_TS_OPTLEN : 0;
}
__attribute__((weak)) u_long tcp_mss_to_advertise(const struct ifnet*, int) { return 536; }

// SACK scoreboard and blocks.
__attribute__((weak)) struct sack_hole* tcp_sack_output(struct tcpcb* tp, int* sack_bytes_rexmt) {
    // With SACK off the function leaves before the byte count is written, so the caller's own
    // value stands.
    if ((tp->flags & TCPF_SACK_ON) == 0) return nullptr;
    *sack_bytes_rexmt = 0;
    // Walks the holes in list order, adding up bytes already resent, and stops at the first one
    // with something left to send. With snd_una 100, a hole 100-200 resent to 200 and a hole
    // 300-400 resent to 350 give 100 + 50 = 150 and return the second hole.
    for (struct sack_hole* h : itailq<&sack_hole::sh_link>(tp->sack_holes)) {
        // SEQ_GEQ compares modulo 2^32, so the test holds across sequence wrap. A hole resent to
        // its end adds to the count but is not returned; one whose resend point lies before
        // snd_una is neither counted nor returned.
        if (SEQ_GEQ(h->sh_rxmit, h->sh_end)) {
            *sack_bytes_rexmt += static_cast<int>(h->sh_rxmit - h->sh_start);
        } else if (SEQ_GEQ(h->sh_rxmit, tp->snd_una)) {
            *sack_bytes_rexmt += static_cast<int>(h->sh_rxmit - h->sh_start);
            return h;
        }
    }
    return nullptr;
}
__attribute__((weak)) void tcp_sack_adjust(struct tcpcb*) {}
__attribute__((weak)) int tcp_sack_numblks(const struct tcpcb* tp) {
    if ((tp->flags & TCPF_SACK_ON) == 0) return 0;
    // A pending duplicate report takes a block of its own beside the queued segments.
    const int n = tp->reass_queue_len + ((tp->sack_rcv_flags & TCPSACK_DSACK_PENDING) ? 1 : 0);
    // At most three blocks are reported: two queued segments and a pending duplicate give 3, and
    // so do five queued segments.
    return n < 3 ? n : 3;
}

// Timers and the clock.
__attribute__((weak)) uint32_t tcp_now;
__attribute__((weak)) int tcp_delack_ticks;
// The multiplier doubles up to 64 at index 6 and then stays there, so later retries wait no longer
// than that step.
extern __attribute__((weak)) const int tcp_backoff[TCP_NBACKOFF] = {1, 2, 4, 8, 16, 32, 64, 64, 64, 64, 64, 64, 64};
__attribute__((weak)) void tcp_delack(void*) {}

// Tunables.
__attribute__((weak)) int tcp_mssdflt = 536;
__attribute__((weak)) int tcp_init_win = 4;
__attribute__((weak)) int tcp_init_win_local = 4;
__attribute__((weak)) int tcp_do_sack = 1;
__attribute__((weak)) int tcp_do_ecn;
__attribute__((weak)) int tcp_ecn_maxretries = 1;
__attribute__((weak)) int tcp_do_autosndbuf = 1;
__attribute__((weak)) int tcp_autosndbuf_inc = 8192;
__attribute__((weak)) int tcp_autosndbuf_max = 262144;

}  // extern "C"
