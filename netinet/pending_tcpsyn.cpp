// Weak temporary definitions of the TCP services the SYN cache calls whose
// owners have not landed on this branch; each does the least.

#include "netinet/tcp_timer.h"
#include "netinet/tcp_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

extern "C" {

// Stands in for the TCP services around the SYN cache, so that its paths run to an end without the
// rest of TCP. Replies are freed and reported as failed, the option parser finds nothing, and no
// header template is handed out. The MSS routine is the one that writes to the connection block.
__attribute__((weak)) int tcp_do_rfc1323 = 1;
__attribute__((weak)) int tcp_do_sack = 1;
__attribute__((weak)) int tcp_do_ecn = 0;
__attribute__((weak)) int tcp_init_win = 4;
__attribute__((weak)) int tcp_init_win_local = 4;
__attribute__((weak)) extern const int tcp_init_win_max[11] = {1460,  1460,  2920,  2920,  4380, 7300,
                                                                8760, 10220, 11680, 13140, 14600};
__attribute__((weak)) int tcp_keepinit;
__attribute__((weak)) uint32_t tcp_now;
// The values double up to 64 and then hold, with one entry for each of the TCP_NBACKOFF steps.
__attribute__((weak)) extern const int tcp_backoff[TCP_NBACKOFF] = {1, 2, 4, 8, 16, 32, 64, 64, 64, 64, 64, 64, 64};

__attribute__((weak)) void tcp_statinc(unsigned int) {}

// Returns success with the tcp_opt_info unchanged, as for a segment that carries no options.
__attribute__((weak)) int tcp_dooptions(struct tcpcb*, const u_char*, int, struct tcphdr*, struct tcp_opt_info*) {
    return 0;
}

__attribute__((weak)) tcp_seq tcp_new_iss1(const void*, const void*, uint16_t, uint16_t, size_t, tcp_seq addin) {
    return addin;
}

__attribute__((weak)) u_long tcp_mss_to_advertise(const struct ifnet*, int) { return TCP_MSS; }
__attribute__((weak)) void tcp_mss_from_peer(struct tcpcb* tp, int offer) {
    // An offer of 0 stands for a peer that named no size and gives TCP_MSS; an offer of 1460 is
    // stored as 1460. The field has 16 bits, so larger offers lose their upper bits.
    tp->peer_mss = static_cast<uint16_t>(offer != 0 ? offer : TCP_MSS);
}
__attribute__((weak)) void tcp_rmx_rtt(struct tcpcb*) {}

__attribute__((weak)) struct mbuf* tcp_template(struct tcpcb*) { return nullptr; }
__attribute__((weak)) int tcp_respond(struct tcpcb*, struct mbuf*, struct mbuf* m, struct tcphdr*, tcp_seq, tcp_seq,
                                      int) {
    // The mbuf is consumed even though an error is returned, so the caller must not free it again.
    m_freem(m);
    return ENOBUFS;
}
__attribute__((weak)) struct tcpcb* tcp_drop(struct tcpcb*, int) { return nullptr; }

}  // extern "C"
