// Weak placeholders, doing the least, for the TCP routines and settings
// the timers and the option parser call before their own files exist.

#include "netinet/in_pcb.h"
#include "netinet/tcp.h"
#include "netinet/tcp_var.h"
#include "sys/mbuf.h"

extern "C" {

// Keeps the timers and the option parser running without the output and connection code. Ending a
// connection is the one act with a lasting effect: tcp_drop goes through tcp_close, which flags
// the block.
__attribute__((weak)) struct inpcb_table tcbtable;
__attribute__((weak)) tcp_seq tcp_iss_seq;

__attribute__((weak)) int tcp_compat_42;
__attribute__((weak)) int tcp_do_sack = 1;
__attribute__((weak)) int tcp_rttlocal;
__attribute__((weak)) int tcp_msl_enable = 1;
__attribute__((weak)) int tcp_msl_remote_threshold = 6;
__attribute__((weak)) int tcp_msl_remote = 60;

__attribute__((weak)) void tcp_statinc(unsigned int) {}
__attribute__((weak)) int tcp_output(struct tcpcb*) { return 0; }
__attribute__((weak)) void tcp_setpersist(struct tcpcb*) {}
__attribute__((weak)) void tcp_free_sackholes(struct tcpcb*) {}
__attribute__((weak)) void tcp_sack_option(struct tcpcb*, const struct tcphdr*, const u_char*, int) {}
__attribute__((weak)) void tcp_mtudisc(struct inpcb*, int) {}
__attribute__((weak)) struct tcpcb* tcp_close(struct tcpcb* tp) {
    // The block is marked, not freed, so pointers held elsewhere still reach valid memory and can
    // see the flag. The null result tells the caller to give up its own pointer.
    tp->flags |= TCPF_DEAD;
    return nullptr;
}
// The error number is not recorded anywhere; a drop ends just like a close.
__attribute__((weak)) struct tcpcb* tcp_drop(struct tcpcb* tp, int) { return tcp_close(tp); }
__attribute__((weak)) int tcp_respond(struct tcpcb*, struct mbuf*, struct mbuf* m, struct tcphdr*, tcp_seq, tcp_seq,
                                      int) {
    // Ownership of the reply passes in with the call, so it ends here.
    m_freem(m);
    return 0;
}

}  // extern "C"
