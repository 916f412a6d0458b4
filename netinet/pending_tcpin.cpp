// Temporary weak definitions of what TCP input calls in the other TCP
// parts until they land; each does the least.

#include <stdint.h>

#include "net/inet6_standin.h"
#include "netinet/in_pcb.h"
#include "netinet/tcp_input_private.h"
#include "netinet/tcp_var.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

extern "C" {

// Lets TCP input link and run with its neighbours stubbed out, each stub keeping just the part of
// the contract its caller depends on. Packets handed over for good are freed, ACK requests are
// cleared as if a segment had gone out, and the reassembly busy flag is released. The two
// reassembly routines form a pair: tcp_reass_lock_try takes the flag and tcp_reass drops it.
// Lookups and SYN cache calls answer that nothing was found or taken.
__attribute__((weak)) struct inpcb_table tcbtable;
__attribute__((weak)) void tcp_statinc(unsigned int) {}
__attribute__((weak)) void tcp_statadd(unsigned int, uint64_t) {}
// The reply takes ownership of its third argument, so the mbuf has to be freed here or it would
// leak. The result 0 reads as a sent segment.
__attribute__((weak)) int tcp_respond(struct tcpcb*, struct mbuf*, struct mbuf* m, struct tcphdr*, tcp_seq, tcp_seq,
                                      int) {
    m_freem(m);
    return 0;
}
// Null tells the caller to stop using its connection pointer; the block itself is not touched.
__attribute__((weak)) struct tcpcb* tcp_close(struct tcpcb*) { return nullptr; }
__attribute__((weak)) struct tcpcb* tcp_drop(struct tcpcb*, int) { return nullptr; }
// Slots 1, 2 and 5 to 10 hold the slot number times 1460, for example 5 gives 7300; slots 0, 3 and
// 4 hold 1460, 2920 and 4380. The extern gives the const array the external linkage a weak symbol
// needs.
extern __attribute__((weak)) const int tcp_init_win_max[11] = {1460, 1460, 2920, 2920, 4380, 7300,
                                                        8760, 10220, 11680, 13140, 14600};
__attribute__((weak)) void tcp_mss_from_peer(struct tcpcb*, int) {}
// Only the state moves; no timer or buffer is set up along with it.
__attribute__((weak)) void tcp_established(struct tcpcb* tp) { tp->state = TCPS_ESTABLISHED; }
__attribute__((weak)) void tcp_rmx_rtt(struct tcpcb*) {}
__attribute__((weak)) int tcp_output(struct tcpcb* tp) {
    // Both requests for an ACK count as served, otherwise they would stay set after each call.
    tp->flags &= ~(TCPF_ACK_NOW | TCPF_DELAYED_ACK);
    return 0;
}
__attribute__((weak)) int tcp_reass_lock_try(struct tcpcb* tp) {
    // Test and set are two plain steps, so callers must already be serialised on this connection.
    // A result of 0 means another holder is at work and the flag is not ours to clear.
    if (tp->flags & TCPF_REASS_BUSY) return 0;
    tp->flags |= TCPF_REASS_BUSY;
    return 1;
}
__attribute__((weak)) int tcp_reass(struct tcpcb* tp, struct tcphdr*, struct mbuf* m, int*) {
    // The segment belongs to this routine now, and its data is dropped instead of queued.
    m_freem(m);
    // Ends the hold taken by tcp_reass_lock_try; if it stayed set, every later try would return 0.
    tp->flags &= ~TCPF_REASS_BUSY;
    return 0;
}
__attribute__((weak)) void tcp_del_sackholes(struct tcpcb*, const struct tcphdr*) {}
__attribute__((weak)) void tcp_new_dsack(struct tcpcb*, tcp_seq, uint32_t) {}
// Neither the option bytes nor the tcp_opt_info are touched, so the caller goes on with the values
// it filled in beforehand.
__attribute__((weak)) int tcp_dooptions(struct tcpcb*, const u_char*, int, struct tcphdr*, struct tcp_opt_info*) {
    return 0;
}
__attribute__((weak)) void tcp_xmit_timer(struct tcpcb*, uint32_t) {}
__attribute__((weak)) void tcp_canceltimers(struct tcpcb*) {}
__attribute__((weak)) void tcp_delack(void*) {}
// The result 0 says the SYN was not taken, and the mbuf is left alone, so it stays with the
// caller.
__attribute__((weak)) int syn_cache_add(struct sockaddr*, struct sockaddr*, struct tcphdr*, unsigned int,
                                        struct socket*, struct mbuf*, u_char*, int, struct tcp_opt_info*) {
    return 0;
}
__attribute__((weak)) struct socket* syn_cache_get(struct sockaddr*, struct sockaddr*, struct tcphdr*, unsigned int,
                                                   unsigned int, struct socket*, struct mbuf*) {
    return nullptr;
}
__attribute__((weak)) void syn_cache_reset(struct sockaddr*, struct sockaddr*, struct tcphdr*) {}
__attribute__((weak)) int vtw_add(int, struct tcpcb*) { return 0; }
__attribute__((weak)) struct vtw_class* vtw_del(struct vtw_class* ctl, vtw_t*) { return ctl; }
// Clearing valid marks the match as used up, so a later test of it finds no vestige.
__attribute__((weak)) void vtw_restart(struct vtw_match* vp) { vp->valid = 0; }

__attribute__((weak)) uint32_t tcp_now;
__attribute__((weak)) int tcp_delack_ticks;
__attribute__((weak)) int tcprexmtthresh = 3;
__attribute__((weak)) int tcp_log_refused;
__attribute__((weak)) int tcp_rst_ppslim = 100;
__attribute__((weak)) int tcp_init_win = 4;
__attribute__((weak)) int tcp_init_win_local = 4;
__attribute__((weak)) int tcp_do_autorcvbuf = 1;
__attribute__((weak)) int tcp_autorcvbuf_inc = 16384;
__attribute__((weak)) int tcp_autorcvbuf_max = 262144;
__attribute__((weak)) int tcp_ack_on_push;
__attribute__((weak)) int tcp_do_ecn;
__attribute__((weak)) int tcp4_vtw_enable;
__attribute__((weak)) int tcp6_vtw_enable;

// No IPv6 address records exist before IPv6.
__attribute__((weak)) int in6ifa_deprecated(const struct in6_ifaddr*) { return 0; }

}  // extern "C"
