// The recorders behind tcp_host_record.h.

#include "netinet/tests/tcp_host_record.h"

#include "netinet6/icmp6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/ip6_output.h"
#include "netinet/icmp_var.h"
#include "netinet/in_pcb.h"
#include "netinet/ip_icmp.h"
#include "netinet/tcp_timer.h"
#include "sys/mbuf.h"

namespace tcp_host {
// The one object the wrappers below write to. Nothing here empties it, so counts and lists grow
// until a test assigns a fresh record.
record rec;
}  // namespace tcp_host

using tcp_host::rec;

namespace {
// What tcp_close leaves: a block whose late timers do nothing.
void gone(struct tcpcb* tp) {
    // The block is marked and its timers stopped, but its memory stays, so a test can still read
    // it after a drop or close.
    tp->flags |= TCPF_DEAD;
    tcp_canceltimers(tp);
}
}  // namespace

extern "C" {

int __wrap_tcp_output(struct tcpcb* tp) {
    rec.trace.push_back("output");
    rec.outputs++;
    // Both values are copied at the call, since the caller may change them afterwards; entry i of
    // each list belongs to output call i.
    rec.force_at_output.push_back(tp->force_send);
    rec.flags_at_output.push_back(tp->flags);
    return 0;
}
void __wrap_tcp_setpersist(struct tcpcb*) { rec.trace.push_back("setpersist"); }
struct tcpcb* __wrap_tcp_drop(struct tcpcb* tp, int error) {
    rec.drops.push_back(error);
    gone(tp);
    // The null result tells the caller that the connection is gone, as after a real drop.
    return nullptr;
}
struct tcpcb* __wrap_tcp_close(struct tcpcb* tp) {
    rec.closes++;
    gone(tp);
    return nullptr;
}
int __wrap_tcp_respond(struct tcpcb* tp, struct mbuf*, struct mbuf* m, struct tcphdr*, tcp_seq ack, tcp_seq seq,
                       int flags) {
    // Whether a packet came along must be noted before the next line frees it.
    rec.probes.push_back({tp, ack, seq, flags, tcp_now - tp->last_rcv_time, m != nullptr});
    m_freem(m);
    return 0;
}
void __wrap_tcp_free_sackholes(struct tcpcb*) { rec.sack_frees++; }
void __wrap_tcp_sack_option(struct tcpcb*, const struct tcphdr*, const u_char*, int optlen) {
    rec.sack_options.push_back(optlen);
}
void __wrap_tcp_statinc(unsigned int stat) {
    // A number outside the array is ignored rather than written past its end.
    if (stat < TCP_NSTATS) rec.stats[stat]++;
}
void __wrap_in_losing(struct inpcb* inp) {
    rec.losing++;
    rec.losing_pcb = inp;
}
void __wrap_in6_losing(struct in6pcb* in6p) {
    rec.losing++;
    rec.losing_pcb = in6p;
}
void __wrap_icmp_mtudisc(struct icmp* icp, struct in_addr faddr) {
    // The source address comes from the global icmpsrc, so it is saved here before a later call
    // can overwrite it.
    rec.mtudisc.push_back({icp->icmp_nextmtu, icp->icmp_ip.ip_len, icp->icmp_ip.ip_hl, faddr, icmpsrc.sin_addr});
}
void __wrap_in_pcbnotifyall(struct inpcb_table* table, struct in_addr faddr, int error,
                            void (*notify)(struct inpcb*, int)) {
    rec.notified.push_back({table, faddr, error, notify});
}

}  // extern "C"
