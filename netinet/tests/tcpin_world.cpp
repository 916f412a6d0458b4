// The world of TCP input's host tests and fuzzer (netinet/tests/tcpin_world.h).

#include "netinet/tests/tcpin_world.h"

#include <stdlib.h>
#include <string.h>

#include <machine/cpu.h>

#include "kern/tests/kauth_test_support.h"
#include "lib/libkern/hash.h"
#include "net/if.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/tcp_congctl.h"
#include "netinet/tcp_fsm.h"
#include "netinet/tcp_input_private.h"
#include "netinet/tcp_timer.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/time.h"

namespace tcpin_world {

// Builds a host-side world around TCP input, where doubles of the neighbouring TCP routines log
// their calls in r and stats, and a small socket domain keeps its pcbs in tcbtable. setup_once
// must run first; link_addr then registers kHost as a local address, and make produces a socket
// with a tcpcb placed straight into the wanted state. Segments fed to TCP input reach the doubles,
// whose answers a test picks through syn_add_result, syn_get_result and fast_rexmt_result. reset
// clears the records and restores those answers, but leaves sockets and the linked address alone;
// release and unlink_addr take those down.
rec r;
uint64_t stats[TCP_NSTATS];

int syn_add_result = 1;
struct socket* syn_get_result = nullptr;
// Handed back by cc_fast_retransmit, so a test decides what the caller sees after asking for a
// fast retransmit.
int fast_rexmt_result = 0;

namespace {

int cc_fast_retransmit(struct tcpcb*, const struct tcphdr*) {
    r.fast_rexmt++;
    return fast_rexmt_result;
}
void cc_slow_retransmit(struct tcpcb*) {}
void cc_fast_retransmit_newack(struct tcpcb*, const struct tcphdr*) { r.fast_rexmt_newack++; }
void cc_newack(struct tcpcb*, const struct tcphdr*) { r.newacks++; }
void cc_cong_exp(struct tcpcb*) { r.cong_exps++; }

}  // namespace

const struct congctl_ops test_cc = {cc_fast_retransmit, cc_slow_retransmit, cc_fast_retransmit_newack, cc_newack,
                                    cc_cong_exp};

// Joins the data of the whole m_next chain by each mbuf's own m_len, without consulting a packet
// header. A null chain gives an empty string, and the chain stays with the caller.
std::string bytes_of(struct mbuf* m) {
    std::string s;
    for (; m != nullptr; m = m->m_next) s.append(m->m_data, static_cast<size_t>(m->m_len));
    return s;
}

namespace {

// The stream protocol (family 31), pcbs in tcbtable.

constexpr int kFamily = 31;
int t_attach(struct socket* so, int) {
    sosetlock(so);
    const int error = soreserve(so, 16384, 16384);
    if (error != 0) return error;
    return in_pcballoc(so, &tcbtable);
}
// Cuts the pcb's pointer to the tcpcb before the pcb goes, and does not free the tcpcb, which
// release still needs. A socket without a pcb is left as it is.
void t_detach(struct socket* so) {
    auto* inp = sotoinpcb(so);
    if (inp != nullptr) {
        inp->head.proto_pcb = nullptr;
        in_pcbdetach(inp);
    }
}
int t_none_m(struct socket*, struct mbuf*) { return EOPNOTSUPP; }
int t_none_ml(struct socket*, struct mbuf*, struct lwp*) { return EOPNOTSUPP; }
int t_none_ss(struct socket*, struct socket*) { return EOPNOTSUPP; }
int t_none_l(struct socket*, struct lwp*) { return 0; }
int t_disconnect(struct socket* so) {
    soisdisconnected(so);
    return 0;
}
int t_zero(struct socket*) { return 0; }
int t_ioctl(struct socket*, u_long, void*, struct ifnet*) { return EOPNOTSUPP; }
int t_stat(struct socket*, struct stat*) { return 0; }
int t_rcvd(struct socket*, int, struct lwp*) { return 0; }
int t_recvoob(struct socket*, struct mbuf*, int) { return EOPNOTSUPP; }
// Refuses the data but still consumes both chains, so the caller must not free them after the
// error.
int t_send(struct socket*, struct mbuf* m, struct mbuf*, struct mbuf* control, struct lwp*) {
    m_freem(m);
    m_freem(control);
    return EOPNOTSUPP;
}
int t_sendoob(struct socket*, struct mbuf* m, struct mbuf* control) {
    m_freem(m);
    m_freem(control);
    return EOPNOTSUPP;
}
int t_purgeif(struct socket*, struct ifnet*) { return 0; }
int t_usrreq(struct socket*, int, struct mbuf*, struct mbuf*, struct mbuf*, struct lwp*) { return EOPNOTSUPP; }
int t_abort(struct socket* so) {
    soisdisconnected(so);
    t_detach(so);
    return 0;
}
// The initializers are positional and must follow the member order of proto_usrreqs. Several
// handlers share a signature, such as t_disconnect, t_zero and t_abort, so swapping them would
// still compile.
const struct proto_usrreqs t_usrreqs = {
    t_attach, t_detach,     t_none_m,  t_none_ml, t_none_ss, t_none_ml, t_none_l,  t_disconnect, t_zero,   t_abort,
    t_ioctl,  t_stat,       t_none_m,  t_none_m,  t_rcvd,    t_recvoob, t_send,    t_sendoob,    t_purgeif, t_usrreq,
};
// Declared ahead because the switch entry points at the domain and the domain points back at the
// switch.
extern struct domain tcpintestdomain;
// The domain's end pointer is written as tcpintestsw + 1, so a second entry here stays unseen
// until that is raised too.
const struct protosw tcpintestsw[] = {
    {SOCK_STREAM, &tcpintestdomain, 6, PR_CONNREQUIRED | PR_LISTEN, nullptr, nullptr, nullptr, nullptr, &t_usrreqs,
     nullptr, nullptr, nullptr, nullptr},
};
// GCC 12 warns on members a designated initializer leaves out; they start zeroed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct domain tcpintestdomain = {.dom_family = kFamily,
                                 .dom_name = "tcpintest",
                                 .dom_protosw = tcpintestsw,
                                 .dom_protoswNPROTOSW = tcpintestsw + 1};
#pragma GCC diagnostic pop


void no_timer(void*) {}

// The one address link_addr can register. Call unlink_addr before linking again, since link_addr
// zeroes this object and would wipe its list links while neighbours still point at it.
struct in_ifaddr ia;
bool ia_linked;

}  // namespace

}  // namespace tcpin_world

using namespace tcpin_world;

// ---- Doubles of the other TCP parts and of the TCP row's slots.
extern "C" {

struct inpcb_table tcbtable;
void tcp_statinc(unsigned int i) {
    if (i < TCP_NSTATS) stats[i]++;
}
void tcp_statadd(unsigned int i, uint64_t n) {
    if (i < TCP_NSTATS) stats[i] += n;
}
// Records the reply instead of sending it. Just the second mbuf argument is freed; the first is
// unnamed and untouched.
int tcp_respond(struct tcpcb* tp, struct mbuf*, struct mbuf* m, struct tcphdr*, tcp_seq ack, tcp_seq seq,
                int flags) {
    r.replies.push_back({tp, ack, seq, flags});
    m_freem(m);
    return 0;
}
// Marks the tcpcb dead and detaches it from its pcb, but keeps the memory, so a test can still
// inspect it until release deletes it. The null return tells the caller that its tcpcb is gone.
struct tcpcb* tcp_close(struct tcpcb* tp) {
    r.closed.push_back(tp);
    tp->flags |= TCPF_DEAD;
    if (tp->inpcb != nullptr) {
        tp->inpcb->head.proto_pcb = nullptr;
        in_pcbstate(tp->inpcb, INP_ATTACHED);
    }
    return nullptr;
}
// One drop leaves an entry in both r.dropped and r.closed, because it ends in tcp_close. A plain
// close shows up in r.closed alone.
struct tcpcb* tcp_drop(struct tcpcb* tp, int error) {
    r.dropped.push_back(error);
    if (tp->inpcb != nullptr && tp->inpcb->head.socket != nullptr) tp->inpcb->head.socket->so_error = static_cast<u_short>(error);
    return tcp_close(tp);
}
int tcp_output(struct tcpcb* tp) {
    r.outputs.push_back(tp);
    // The flags are saved before the ACK bits are cleared, so a test can tell whether an ACK was
    // being asked for at the time of the call.
    r.output_flags.push_back(tp->flags);
    tp->flags &= ~(TCPF_ACK_NOW | TCPF_DELAYED_ACK);
    return 0;
}
extern const int tcp_init_win_max[11] = {1460, 1460, 2920, 2920, 4380, 7300, 8760, 10220, 11680, 13140, 14600};
// An offer of 0 means no value was given, and peer_mss keeps what it had, 1460 after make.
void tcp_mss_from_peer(struct tcpcb* tp, int offer) {
    if (offer != 0) tp->peer_mss = static_cast<uint16_t>(offer);
}
void tcp_established(struct tcpcb* tp) {
    r.established++;
    tp->state = TCPS_ESTABLISHED;
}
void tcp_rmx_rtt(struct tcpcb*) {}
// Returns 1 when it takes the busy flag and 0 when the flag is already set. tcp_reass clears it,
// so a successful try has to be followed by that call before another can succeed.
int tcp_reass_lock_try(struct tcpcb* tp) {
    if (tp->flags & TCPF_REASS_BUSY) return 0;
    tp->flags |= TCPF_REASS_BUSY;
    return 1;
}
// In-order data goes to the socket; the rest is only recorded.
int tcp_reass(struct tcpcb* tp, struct tcphdr* th, struct mbuf* m, int* tlen) {
    // The bytes are copied before the chain is freed below. A missing header is logged with
    // sequence 0 and a missing length as -1.
    r.reass.push_back({th != nullptr, th != nullptr ? th->th_seq : 0, tlen != nullptr ? *tlen : -1, bytes_of(m)});
    tp->flags &= ~TCPF_REASS_BUSY;
    int fin = 0;
    // With rcv_nxt at 1000, a segment at 1000 of length 100 moves it to 1100 and returns the FIN
    // bit if set; one at 1100 would change nothing and return 0. The FIN itself adds nothing to
    // rcv_nxt here. A caller passing an in-order header must also pass tlen.
    if (th != nullptr && th->th_seq == tp->rcv_nxt) {
        tp->rcv_nxt += static_cast<uint32_t>(*tlen);
        fin = th->th_flags & TH_FIN;
    }
    m_freem(m);
    return fin;
}
void tcp_del_sackholes(struct tcpcb*, const struct tcphdr*) {}
void tcp_new_dsack(struct tcpcb*, tcp_seq seq, uint32_t len) { r.dsacks.push_back({seq, len}); }
// Counts the call and leaves the option info as the caller set it, so no option is ever parsed.
int tcp_dooptions(struct tcpcb*, const u_char*, int, struct tcphdr*, struct tcp_opt_info*) {
    r.dooptions++;
    return 0;
}
void tcp_xmit_timer(struct tcpcb*, uint32_t rtt) { r.rtts.push_back(rtt); }
void tcp_canceltimers(struct tcpcb* tp) {
    for (callout_t& c : tp->timers) (void)callout_stop(&c);
}
void tcp_delack(void*) {}
int syn_cache_add(struct sockaddr*, struct sockaddr*, struct tcphdr*, unsigned int tlen, struct socket*, struct mbuf* m,
                  u_char*, int, struct tcp_opt_info*) {
    r.syn_adds++;
    r.syn_add_tlen = tlen;
    // Nonzero says the segment was taken, so the mbuf is freed here; with 0 it still belongs to
    // the caller.
    if (syn_add_result != 0) m_freem(m);
    return syn_add_result;
}
struct socket* syn_cache_get(struct sockaddr*, struct sockaddr*, struct tcphdr*, unsigned int, unsigned int,
                             struct socket*, struct mbuf* m) {
    r.syn_gets++;
    // SYN_CACHE_CONSUMED is a marker, not a real socket. For null or a real socket the mbuf stays
    // with the caller.
    if (syn_get_result == SYN_CACHE_CONSUMED) m_freem(m);
    return syn_get_result;
}
void syn_cache_reset(struct sockaddr*, struct sockaddr*, struct tcphdr*) { r.syn_resets++; }
int vtw_add(int, struct tcpcb*) {
    r.vtw_adds++;
    return 0;
}
struct vtw_class* vtw_del(struct vtw_class* ctl, vtw_t*) {
    r.vtw_dels++;
    return ctl;
}
void vtw_restart(struct vtw_match* vp) {
    r.vtw_restarts++;
    vp->valid = 0;
}

// Of the settings from here to tcp6_vtw_enable, reset restores tcp_now, tcp_log_refused,
// tcp_rst_ppslim, tcp_ack_on_push and tcp4_vtw_enable. A test that changes another one must put it
// back itself.
uint32_t tcp_now;
int tcp_delack_ticks = 20;
int tcprexmtthresh = 3;
int tcp_log_refused;
int tcp_rst_ppslim = 100;
int tcp_init_win = 4;
int tcp_init_win_local = 4;
int tcp_do_autorcvbuf = 1;
int tcp_autorcvbuf_inc = 16384;
int tcp_autorcvbuf_max = 262144;
int tcp_ack_on_push;
int tcp_do_ecn;
int tcp4_vtw_enable;
int tcp6_vtw_enable;

// The TCP row of the Internet switch.
void tcp_init(void) {}
void tcp_fasttimo(void) {}
void tcp_drainstub(void) {}
void* tcp_ctlinput(int, const struct sockaddr*, void*) { return nullptr; }
int tcp_ctloutput(int, struct socket*, struct sockopt*) { return ENOPROTOOPT; }
const struct proto_usrreqs tcp_usrreqs = t_usrreqs;

}  // extern "C"

namespace tcpin_world {

// net_host_setup runs on each call, the rest just the first time. tcbtable has to be initialised
// before make, because t_attach allocates pcbs from it.
void setup_once() {
    net_host_setup();
    static bool once;
    if (once) return;
    once = true;
    sysctl_init();
    net_host_random();
    kauth_test::scopes_up();
    if (suser_modcmd(MODULE_CMD_INIT, nullptr) != 0) abort();
    soinit();
    domain_attach(&tcpintestdomain);
    in_pcbinit(&tcbtable, 8, 8);
}

void link_addr(struct ifnet* ifp) {
    // A null tail pointer means the list head was never initialised. Testing it, and the hash
    // table below, keeps addresses that are already registered.
    if (in_ifaddrhead.tqh_last == nullptr) itailq<&in_ifaddr::list_link>(in_ifaddrhead).init();
    if (in_ifaddrhashtbl == nullptr)
        in_ifaddrhashtbl =
            static_cast<struct in_ifaddrhashhead*>(hashinit(IN_IFADDR_HASH_SIZE, HT_LIST, true, &in_ifaddrhash));
    ia = {};
    ia.ifa.ifa_ifp = ifp;
    struct in_addr a;
    a.s_addr = htonl(kHost);
    sockaddr_in_init(&ia.addr, &a, 0);
    ia.ifa.ifa_addr = reinterpret_cast<struct sockaddr*>(&ia.addr);
    itailq<&in_ifaddr::list_link>(in_ifaddrhead).insert_tail(&ia);
    // The address goes on both the list and its hash bucket, so walks and lookups by address both
    // find it; unlink_addr must undo both.
    ilist<&in_ifaddr::hash_link>(*in_ifaddr_bucket(a)).insert_head(&ia);
    ia_linked = true;
}

void unlink_addr() {
    if (!ia_linked) return;
    ia_linked = false;
    ilist<&in_ifaddr::hash_link>::remove(&ia);
    itailq<&in_ifaddr::list_link>(in_ifaddrhead).remove(&ia);
}

void reset() {
    r = rec{};
    memset(stats, 0, sizeof stats);
    syn_add_result = 1;
    syn_get_result = nullptr;
    fast_rexmt_result = 0;
    tcp_now = 100000;
    tcp_do_loopback_cksum = 0;
    tcp_log_refused = 0;
    tcp_rst_ppslim = 100;
    tcp_ackdrop_ppslim = 100;
    // Clearing the rate limiters' time and count keeps replies from an earlier test from using up
    // this test's allowance of 100.
    tcp_rst_ppslim_last = {};
    tcp_rst_ppslim_count = 0;
    tcp_ackdrop_ppslim_last = {};
    tcp_ackdrop_ppslim_count = 0;
    tcp_ack_on_push = 0;
    tcp4_vtw_enable = 0;
}

// Creates a socket in state st without any handshake; port is in host order. A listener binds to
// the wildcard address, other states to kHost with kPeer as the far end. Setup failures abort, so
// the result needs no check.
conn make(int st, uint16_t port) {
    struct socket* so = nullptr;
    if (socreate(kFamily, &so, SOCK_STREAM, 0, curlwp, nullptr) != 0) abort();
    // Must be set before the bind, so that several sockets can share a port.
    so->so_options |= SO_REUSEADDR | SO_REUSE_PORT;
    struct inpcb* inp = sotoinpcb(so);
    struct in_addr la;
    la.s_addr = st == TCPS_LISTEN ? 0 : htonl(kHost);
    struct sockaddr_in sin;
    sockaddr_in_init(&sin, &la, htons(port));
    struct mbuf* nam = m_get(MBUF_WAIT, MT_SONAME);
    memcpy(mtod(nam, void*), &sin, sizeof sin);
    nam->m_len = sizeof sin;
    solock(so);
    if (in_pcbbind(inp, nam, curlwp) != 0) abort();
    if (st != TCPS_LISTEN) {
        // The far end is filled in before the state change, so the pcb is complete when it becomes
        // connected.
        inpcb_faddr(inp).s_addr = htonl(kPeer);
        inp->foreign_port = htons(kPeerPort);
        in_pcbstate(inp, INP_CONNECTED);
    } else {
        so->so_options |= SO_ACCEPTCONN;
        so->so_qlimit = 5;
    }
    sounlock(so);
    m_freem(nam);

    auto* tp = new tcpcb{};
    for (callout_t& t : tp->timers) {
        callout_init(&t, 0);
        callout_setfunc(&t, no_timer, tp);
    }
    callout_init(&tp->delack_callout, 0);
    tp->family = AF_INET;
    tp->inpcb = inp;
    inp->head.proto_pcb = tp;
    // An empty tail queue has its last pointer aimed at its own first pointer. Left zeroed, the
    // first tail insert would write through null.
    tp->reass_queue.tqh_last = &tp->reass_queue.tqh_first;
    tp->time_queue.tqh_last = &tp->time_queue.tqh_first;
    tp->sack_holes.tqh_last = &tp->sack_holes.tqh_first;
    tp->state = static_cast<int16_t>(st);
    tp->congctl = &test_cc;
    tp->partial_acks = -1;
    tp->peer_mss = tp->our_mss = tp->seg_size = 1460;
    tp->iss = kIss;
    // The SYN uses up kIss, so data starts at kIss + 1. Three equal pointers mean nothing is in
    // flight.
    tp->snd_una = tp->snd_nxt = tp->snd_max = kIss + 1;
    tp->snd_wl1 = kIrs;
    tp->snd_wl2 = kIss + 1;
    tp->snd_wnd = 16384;
    tp->max_peer_wnd = 16384;
    tp->irs = kIrs;
    tp->rcv_nxt = tp->rcv_up = kIrs + 1;
    // Agrees with rcv_wnd: the advertised window covers kIrs + 1 to kIrs + 16384.
    tp->rcv_adv_edge = tp->rcv_nxt + 16384;
    tp->rcv_wnd = 16384;
    tp->cwnd = tp->ssthresh = TCP_MAXWIN_SCALED;
    tp->rexmt_cur = 12;
    tp->msl = 60;
    tp->keep_idle = 14400;
    tp->last_ack_sent = tp->rcv_nxt;
    tp->ts_base = 1;
    return {so, tp};
}

void release(conn c) {
    // soclose treats a socket already marked as having no descriptor as a fatal error, so the mark
    // is cleared first.
    c.so->so_state &= ~SS_NOFDREF;
    (void)soclose(c.so);
    // The timers carry the tcpcb as their argument, so they are stopped and destroyed before it is
    // deleted. It is still valid here even after tcp_close.
    for (callout_t& t : c.tp->timers) {
        (void)callout_stop(&t);
        callout_destroy(&t);
    }
    (void)callout_stop(&c.tp->delack_callout);
    callout_destroy(&c.tp->delack_callout);
    delete c.tp;
}

}  // namespace tcpin_world
