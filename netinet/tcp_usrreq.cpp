// The socket side of TCP: the user requests of both families' stream
// rows, the user's part of closing (RFC 793's CLOSE), and the TCP-level
// socket options with the connection-information record.

#include <stddef.h>
#include <stdint.h>

#include "lib/libkern/libkern.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/udp6_var.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "netinet/tcp.h"
#include "netinet/tcp_fsm.h"
#include "netinet/tcp_info.h"
#include "netinet/tcp_timer.h"
#include "netinet/tcp_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/spl.h"
#include "sys/systm.h"

// The IPv6 address layer's part of an interface removal.

namespace {

// A linger time of 0 given before attach means "linger as long as usual";
// set later it asks for a reset on close.
constexpr u_short kLingerTime = 120;

// The most option bytes a data segment carries; a smaller segment size
// would leave nothing for data.
constexpr int kMaxOptLen = 40;

// Divides by 32 with no remainder (500000 / 32 = 15625), so slow_to_us loses nothing to rounding.
constexpr uint32_t kSlowTickUs = 500000;

// Read through the protocol's domain rather than the pcb, so it also works before attach has made
// one.
int family_of(const struct socket* so) { return so->so_proto->pr_domain->dom_family; }

// What tcp_getpcb found for a socket. After success exactly one of inp and in6p is set, and the
// requests test inp to choose the family. tp can still be null, so a request that needs the block
// checks it separately.
struct tcp_pcbs {
    struct inpcb* inp = nullptr;
    struct in6pcb* in6p = nullptr;
    struct tcpcb* tp = nullptr;
};

// The pcb kind follows the socket's family; without a pcb the request is
// refused.
int tcp_getpcb(struct socket* so, tcp_pcbs* p) {
    // The casts below rely on both pcb kinds starting with struct pcb_header, which also lets
    // proto_pcb be read without knowing the family.
    struct pcb_header* ph = sotopcb(so);
    switch (family_of(so)) {
        case AF_INET:
            if (ph == nullptr) return EINVAL;
            p->inp = reinterpret_cast<struct inpcb*>(ph);
            break;
        case AF_INET6:
            if (ph == nullptr) return EINVAL;
            p->in6p = reinterpret_cast<struct in6pcb*>(ph);
            break;
        default:
            return EAFNOSUPPORT;
    }
    // Success does not promise a block: proto_pcb may be null while the pcb exists.
    p->tp = static_cast<struct tcpcb*>(ph->proto_pcb);
    return 0;
}

// A block points at one pcb kind and leaves the other pointer null. With neither set there is no
// socket, and callers must cope with null.
struct socket* tp_socket(const struct tcpcb* tp) {
    if (tp->inpcb != nullptr) return tp->inpcb->head.socket;
    if (tp->in6pcb != nullptr) return tp->in6pcb->head.socket;
    return nullptr;
}

// Saturates instead of wrapping. Two ticks are 64 units, and 64 * 15625 gives 1000000 us; the
// 32-bit result is full after about 8589 ticks, some 71 minutes. The 64-bit argument keeps the
// product exact for a full 32-bit tick count times 32.
uint32_t slow_to_us(uint64_t ticks_x32) {
    // ticks_x32: slow ticks in units of 1/32.
    const uint64_t us = ticks_x32 * (kSlowTickUs / 32);
    return us > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(us);
}

// Puts new keepalive settings into effect on a live connection: recomputes max_idle and restarts
// the timers, which would otherwise run out at the old values. With 8 probes 150 ticks apart,
// max_idle is 1200 slow ticks, or 10 minutes.
void change_keepalive(struct socket* so, struct tcpcb* tp) {
    tp->max_idle = tp->keep_cnt * tp->keep_intvl;
    tcp_timer_disarm(tp, TCPT_KEEP);
    tcp_timer_disarm(tp, TCPT_2MSL);
    // During the handshake the keep timer is the limit on establishment, so it takes keep_init.
    // Afterwards, a keepalive socket that its user has not closed (states up to CLOSE-WAIT) waits
    // one probe interval, and any other waits the full idle time.
    if (tp->state == TCPS_SYN_RECEIVED || tp->state == TCPS_SYN_SENT)
        tcp_timer_arm(tp, TCPT_KEEP, tp->keep_init);
    else if ((so->so_options & SO_KEEPALIVE) != 0 && tp->state <= TCPS_CLOSE_WAIT)
        tcp_timer_arm(tp, TCPT_KEEP, tp->keep_intvl);
    else
        tcp_timer_arm(tp, TCPT_KEEP, tp->keep_idle);
    // In FIN-WAIT-2 the 2MSL timer limits how long the peer's FIN is awaited. It was stopped
    // above, so it has to be started again with the new limit.
    if (tp->state == TCPS_FIN_WAIT_2 && tp->max_idle > 0) tcp_timer_arm(tp, TCPT_2MSL, tp->max_idle);
}

// ---- The user requests.

// sosetlock takes the socket's lock only when its creator has not.
int tcp_attach_wrapper(struct socket* so, int) NO_THREAD_SAFETY_ANALYSIS {
    sosetlock(so);
    // The level is held by the object's scope, so each return below gives it back.
    splsoftnet_scope spl;
    const int family = family_of(so);
    if (family != AF_INET && family != AF_INET6) return EAFNOSUPPORT;
    // Both buffers are reserved when either has no limit yet; sizes already present on both are
    // kept.
    if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0) {
        const int error = soreserve(so, static_cast<u_long>(tcp_sendspace), static_cast<u_long>(tcp_recvspace));
        if (error != 0) return error;
    }
    so->so_snd.sb_flags |= SB_AUTOSIZE;
    so->so_rcv.sb_flags |= SB_AUTOSIZE;
    int error = family == AF_INET ? in_pcballoc(so, &tcbtable) : in6_pcballoc(so, &tcbtable);
    if (error != 0) return error;
    // Needs the pcb made just above, since the block is tied to so_pcb. Failure here must
    // therefore undo the pcb as well.
    struct tcpcb* tp = tcp_newtcpcb(family, so->so_pcb);
    if (tp == nullptr) {
        // Release the pcb but keep the socket, which the caller frees.
        const short nofd = so->so_state & SS_NOFDREF;
        // SS_NOFDREF marks a socket no descriptor refers to, and detaching the pcb of such a
        // socket would free it. Clearing the bit for the length of the detach keeps so valid for
        // the caller.
        so->so_state &= ~SS_NOFDREF;
        if (family == AF_INET)
            in_pcbdetach(sotoinpcb(so));
        else
            in6_pcbdetach(sotoin6pcb(so));
        // Puts the bit back only if it was set on entry, as nofd is 0 otherwise.
        so->so_state |= nofd;
        return ENOBUFS;
    }
    tp->state = TCPS_CLOSED;
    // Left at 0, the linger time would make tcp_disconnect1 reset the connection instead of
    // closing it in order.
    if ((so->so_options & SO_LINGER) != 0 && so->so_linger == 0) so->so_linger = kLingerTime;
    return 0;
}

// Has no way to report an error, so a missing pcb or block just ends it. The block may outlive
// this call while the closing handshake runs, or be gone on return, so p.tp is not used
// afterwards.
void tcp_detach_wrapper(struct socket* so) {
    tcp_pcbs p;
    if (tcp_getpcb(so, &p) != 0 || p.tp == nullptr) return;
    splsoftnet_scope spl;
    (void)tcp_disconnect1(p.tp);
}

// Accept, like the peer-address request, reports the foreign end.
int tcp_peeraddr_wrapper(struct socket* so, struct mbuf* nam);
int tcp_accept_wrapper(struct socket* so, struct mbuf* nam) { return tcp_peeraddr_wrapper(so, nam); }

// Active open: bind if needed, fix the foreign address, build the header template, then enter
// SYN-SENT and let tcp_output send the SYN. Steps that can fail without sending come first, so
// state, timer and sequence numbers are touched only once they succeed. The window shift grows
// until it covers sb_max: for 262144, 65535 << 2 is 262140, still short, so the shift becomes 3.
int tcp_connect_wrapper(struct socket* so, struct mbuf* nam, struct lwp* l) {
    tcp_pcbs p;
    int error = tcp_getpcb(so, &p);
    if (error != 0) return error;
    struct tcpcb* tp = p.tp;
    if (tp == nullptr) return EINVAL;
    splsoftnet_scope spl;
    if (p.inp != nullptr) {
        // Port 0 means not yet bound; binding with no address lets the pcb layer pick a port.
        if (p.inp->local_port == 0) {
            error = in_pcbbind(p.inp, nullptr, l);
            if (error != 0) return error;
        }
        error = in_pcbconnect(p.inp, nam, l);
    } else {
        if (p.in6p->local_port == 0) {
            error = in6_pcbbind(p.in6p, nullptr, l);
            if (error != 0) return error;
        }
        error = in6_pcbconnect(p.in6p, nam, l);
        // An IPv6 socket connecting to a mapped address (::ffff:a.b.c.d) speaks IPv4 on the wire.
        // The family is settled before the template is built below.
        if (error == 0) tp->family = IN6_IS_ADDR_V4MAPPED(&in6pcb_faddr(p.in6p)) ? AF_INET : AF_INET6;
    }
    if (error != 0) return error;

    // Comes after the pcb connect, because the headers carry both ends' addresses and ports. On
    // failure the foreign association is taken back.
    tp->hdr_template = tcp_template(tp);
    if (tp->hdr_template == nullptr) {
        if (p.inp != nullptr)
            in_pcbdisconnect(p.inp);
        else
            in6_pcbdisconnect(p.in6p);
        return ENOBUFS;
    }

    // The smallest shift with which the largest buffer fits the window.
    while (tp->req_rcv_shift < TCP_MAX_WINSHIFT &&
           (static_cast<u_long>(TCP_MAXWIN) << tp->req_rcv_shift) < sb_max)
        tp->req_rcv_shift++;

    soisconnecting(so);
    tcp_statinc(TCP_STAT_CONNATTEMPT);
    tp->state = TCPS_SYN_SENT;
    // Limits the handshake: if it is not finished within keep_init slow ticks, the keep timer
    // fires.
    tcp_timer_arm(tp, TCPT_KEEP, tp->keep_init);
    tp->iss = tcp_new_iss(tp, 0);
    // All send marks start at the initial sequence number: nothing sent, nothing outstanding,
    // nothing urgent.
    tp->snd_una = tp->snd_nxt = tp->snd_max = tp->snd_up = tp->iss;
    // Sequence numbers compare modulo 2^32, so a recovery mark left at an unrelated value could
    // seem to lie ahead of snd_una.
    tp->recover = tp->rexmt_high = tp->snd_fack = tp->iss;
    // An error from output is returned with the block already in SYN-SENT and its keep timer
    // running.
    return tcp_output(tp);
}

// Joining two sockets directly is not offered for TCP; a missing pcb or a wrong family is still
// reported first.
int tcp_connect2_wrapper(struct socket* so, struct socket*) {
    tcp_pcbs p;
    const int error = tcp_getpcb(so, &p);
    return error != 0 ? error : EOPNOTSUPP;
}

int tcp_bind_wrapper(struct socket* so, struct mbuf* nam, struct lwp* l) {
    tcp_pcbs p;
    int error = tcp_getpcb(so, &p);
    if (error != 0) return error;
    splsoftnet_scope spl;
    if (p.inp != nullptr) return in_pcbbind(p.inp, nam, l);
    error = in6_pcbbind(p.in6p, nam, l);
    // A mapped local address fixes IPv4 as the wire family. tcp_connect_wrapper decides again from
    // the foreign address.
    if (error == 0 && p.tp != nullptr) p.tp->family = IN6_IS_ADDR_V4MAPPED(&in6pcb_laddr(p.in6p)) ? AF_INET : AF_INET6;
    return error;
}

int tcp_listen_wrapper(struct socket* so, struct lwp* l) {
    tcp_pcbs p;
    int error = tcp_getpcb(so, &p);
    if (error != 0) return error;
    if (p.tp == nullptr) return EINVAL;
    splsoftnet_scope spl;
    // Only one of inp and in6p is set, so at most one of these binds runs. The state changes to
    // LISTEN only after it succeeded.
    if (p.inp != nullptr && p.inp->local_port == 0) error = in_pcbbind(p.inp, nullptr, l);
    if (p.in6p != nullptr && p.in6p->local_port == 0) error = in6_pcbbind(p.in6p, nullptr, l);
    if (error != 0) return error;
    p.tp->state = TCPS_LISTEN;
    return 0;
}

int tcp_disconnect_wrapper(struct socket* so) {
    tcp_pcbs p;
    const int error = tcp_getpcb(so, &p);
    if (error != 0) return error;
    if (p.tp == nullptr) return EINVAL;
    splsoftnet_scope spl;
    (void)tcp_disconnect1(p.tp);
    return 0;
}

// Closes the sending half only; data can still be received. Marking the socket first stops further
// writes from queueing behind the FIN.
int tcp_shutdown_wrapper(struct socket* so) {
    tcp_pcbs p;
    const int error = tcp_getpcb(so, &p);
    if (error != 0) return error;
    if (p.tp == nullptr) return EINVAL;
    splsoftnet_scope spl;
    socantsendmore(so);
    // Null means the block was closed outright, as in SYN-SENT, and there is nothing left to send
    // from.
    struct tcpcb* tp = tcp_usrclosed(p.tp);
    return tp != nullptr ? tcp_output(tp) : 0;
}

// Gives the connection up at once, with ECONNABORTED as the error; p.tp must not be used after
// tcp_drop.
int tcp_abort_wrapper(struct socket* so) {
    tcp_pcbs p;
    const int error = tcp_getpcb(so, &p);
    if (error != 0) return error;
    if (p.tp == nullptr) return EINVAL;
    splsoftnet_scope spl;
    (void)tcp_drop(p.tp, ECONNABORTED);
    return 0;
}

// The pcb lookup serves only as a check, as the request itself goes to the address layer of the
// socket's family.
int tcp_ioctl_wrapper(struct socket* so, u_long cmd, void* data, struct ifnet* ifp) {
    tcp_pcbs p;
    const int error = tcp_getpcb(so, &p);
    if (error != 0) return error;
    switch (family_of(so)) {
        case AF_INET:
            return in_control(so, cmd, data, ifp);
        case AF_INET6:
            return in6_control(so, cmd, data, ifp);
        default:
            return EAFNOSUPPORT;
    }
}

// Only checks that the socket has a pcb; the stat record is left as the caller passed it.
int tcp_stat_wrapper(struct socket* so, struct stat*) {
    tcp_pcbs p;
    return tcp_getpcb(so, &p);
}

int tcp_peeraddr_wrapper(struct socket* so, struct mbuf* nam) {
    tcp_pcbs p;
    const int error = tcp_getpcb(so, &p);
    if (error != 0) return error;
    splsoftnet_scope spl;
    if (p.inp != nullptr)
        in_setpeeraddr(p.inp, nam);
    else
        in6_setpeeraddr(p.in6p, nam);
    return 0;
}

int tcp_sockaddr_wrapper(struct socket* so, struct mbuf* nam) {
    tcp_pcbs p;
    const int error = tcp_getpcb(so, &p);
    if (error != 0) return error;
    splsoftnet_scope spl;
    if (p.inp != nullptr)
        in_setsockaddr(p.inp, nam);
    else
        in6_setsockaddr(p.in6p, nam);
    return 0;
}

// Called after the user has taken data from the receive buffer: the freed space may merit a window
// update, which tcp_output decides. Its error is not passed on.
int tcp_rcvd_wrapper(struct socket* so, int, struct lwp*) {
    tcp_pcbs p;
    const int error = tcp_getpcb(so, &p);
    if (error != 0) return error;
    splsoftnet_scope spl;
    // A listener has no header template and must not reach output.
    if (p.tp != nullptr && (so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING)) != 0) (void)tcp_output(p.tp);
    return 0;
}

// Hands out the single urgent byte kept outside the data stream. The caller supplies m with room
// for it.
int tcp_recvoob_wrapper(struct socket* so, struct mbuf* m, int flags) {
    tcp_pcbs p;
    const int error = tcp_getpcb(so, &p);
    if (error != 0) return error;
    struct tcpcb* tp = p.tp;
    if (tp == nullptr) return EINVAL;
    splsoftnet_scope spl;
    // EINVAL covers three cases: urgent data is left in the stream, no urgent mark exists, or the
    // byte was already read. A mark of 0 counts as existing only when SS_RCVATMARK says the reader
    // stands on it.
    if ((so->so_options & SO_OOBINLINE) != 0 || (so->so_oobmark == 0 && (so->so_state & SS_RCVATMARK) == 0) ||
        (tp->oob_flags & TCPOOB_HADDATA) != 0)
        return EINVAL;
    // The mark is known but its byte has not arrived yet, so a later try can succeed.
    if ((tp->oob_flags & TCPOOB_HAVEDATA) == 0) return EWOULDBLOCK;
    m->m_len = 1;
    *mtod(m, char*) = static_cast<char>(tp->oob_byte);
    // The checks above leave HAVEDATA set and HADDATA clear, so the flip turns 0x1 into 0x2:
    // consumed, and a second read gets EINVAL. A peek leaves the byte available.
    if ((flags & MSG_PEEK) == 0) tp->oob_flags ^= (TCPOOB_HAVEDATA | TCPOOB_HADDATA);
    return 0;
}

// The send entries own both chains on every path.
int tcp_send_wrapper(struct socket* so, struct mbuf* m, struct mbuf*, struct mbuf* control, struct lwp*) {
    tcp_pcbs p;
    int error = tcp_getpcb(so, &p);
    if (error == 0 && p.tp == nullptr) error = EINVAL;
    // TCP takes no control data; an empty control mbuf is tolerated and freed.
    if (error == 0 && control != nullptr && control->m_len != 0) error = EINVAL;
    m_freem(control);
    if (error != 0) {
        m_freem(m);
        return error;
    }
    splsoftnet_scope spl;
    // From here the send buffer owns m. An error from tcp_output does not take the data back out,
    // so the bytes stay queued.
    sbappendstream(&so->so_snd, m);
    return tcp_output(p.tp);
}

// Queues the data like an ordinary send, then moves the urgent pointer to the end of the buffer:
// with snd_una 1000 and 50 bytes held, snd_up becomes 1050. Earlier unsent data thus goes out
// ahead of the urgent bytes.
int tcp_sendoob_wrapper(struct socket* so, struct mbuf* m, struct mbuf* control) REQUIRES(*so->so_lock) {
    tcp_pcbs p;
    int error = tcp_getpcb(so, &p);
    if (error == 0 && p.tp == nullptr) error = EINVAL;
    m_freem(control);
    if (error != 0) {
        m_freem(m);
        return error;
    }
    struct tcpcb* tp = p.tp;
    splsoftnet_scope spl;
    // Urgent data may overrun the buffer's limit by up to 512 bytes, so a full buffer does not
    // block it. The test looks at the space before m is added.
    if (sbspace(&so->so_snd) < -512) {
        m_freem(m);
        return ENOBUFS;
    }
    sbappendstream(&so->so_snd, m);
    // The urgent pointer points past the last byte queued.
    tp->snd_up = tp->snd_una + static_cast<uint32_t>(so->so_snd.sb_cc);
    // Lets this one output call send even into a closed window; it is cleared right after so that
    // later sends obey the window again.
    tp->force_send = 1;
    error = tcp_output(tp);
    tp->force_send = 0;
    return error;
}

// Uses the socket only for its family; the work covers every pcb in tcbtable. softnet_lock is held
// across all three steps, and the address removal stays between the two pcb passes.
int tcp_purgeif_wrapper(struct socket* so, struct ifnet* ifp) {
    const int family = family_of(so);
    if (family != AF_INET && family != AF_INET6) return EAFNOSUPPORT;
    splsoftnet_scope spl;
    mutex_enter(softnet_lock);
    if (family == AF_INET) {
        in_pcbpurgeif0(&tcbtable, ifp);
        in_purgeif(ifp);
        in_pcbpurgeif(&tcbtable, ifp);
    } else {
        in6_pcbpurgeif0(&tcbtable, ifp);
        in6_purgeif(ifp);
        in6_pcbpurgeif(&tcbtable, ifp);
    }
    mutex_exit(softnet_lock);
    return 0;
}

// Requests arrive through their own entries in the table below, so a call here is a kernel bug.
int tcp_usrreq_wrapper(struct socket*, int, struct mbuf*, struct mbuf*, struct mbuf*, struct lwp*) {
    panic("tcp_usrreq");
}

}  // namespace

extern "C" {

// C++ wants designated initializers in declaration order, so a new entry must go where struct
// proto_usrreqs declares it.
const struct proto_usrreqs tcp_usrreqs = {
    .pr_attach = tcp_attach_wrapper,
    .pr_detach = tcp_detach_wrapper,
    .pr_accept = tcp_accept_wrapper,
    .pr_connect = tcp_connect_wrapper,
    .pr_connect2 = tcp_connect2_wrapper,
    .pr_bind = tcp_bind_wrapper,
    .pr_listen = tcp_listen_wrapper,
    .pr_disconnect = tcp_disconnect_wrapper,
    .pr_shutdown = tcp_shutdown_wrapper,
    .pr_abort = tcp_abort_wrapper,
    .pr_ioctl = tcp_ioctl_wrapper,
    .pr_stat = tcp_stat_wrapper,
    .pr_peeraddr = tcp_peeraddr_wrapper,
    .pr_sockaddr = tcp_sockaddr_wrapper,
    .pr_rcvd = tcp_rcvd_wrapper,
    .pr_recvoob = tcp_recvoob_wrapper,
    .pr_send = tcp_send_wrapper,
    .pr_sendoob = tcp_sendoob_wrapper,
    .pr_purgeif = tcp_purgeif_wrapper,
    .pr_usrreq = tcp_usrreq_wrapper,
};

// Ends a connection in one of three ways: an unsynchronized one is closed at once, a linger time
// of 0 drops it, and otherwise the FIN exchange starts. Callers must go on with the returned
// pointer, since tp may have been freed.
struct tcpcb* tcp_disconnect1(struct tcpcb* tp) {
    struct socket* so = tp_socket(tp);
    if (tp->state < TCPS_ESTABLISHED) return tcp_close(tp);
    if (so != nullptr && (so->so_options & SO_LINGER) != 0 && so->so_linger == 0) return tcp_drop(tp, 0);
    if (so != nullptr) {
        soisdisconnecting(so);
        // Nobody will read what has already arrived, so it is discarded; the send buffer is left
        // alone, for its data still has to go out before the FIN.
        sbflush(&so->so_rcv);
    }
    tp = tcp_usrclosed(tp);
    if (tp != nullptr) (void)tcp_output(tp);
    return tp;
}

// Moves the state machine for a user close but sends nothing: a caller that gets a block back runs
// tcp_output, which sends the FIN the new state calls for.
struct tcpcb* tcp_usrclosed(struct tcpcb* tp) {
    switch (tp->state) {
        case TCPS_CLOSED:
        case TCPS_LISTEN:
        case TCPS_SYN_SENT:
            tp->state = TCPS_CLOSED;
            (void)tcp_close(tp);
            return nullptr;
        case TCPS_SYN_RECEIVED:
        case TCPS_ESTABLISHED:
            tp->state = TCPS_FIN_WAIT_1;
            break;
        case TCPS_CLOSE_WAIT:
            tp->state = TCPS_LAST_ACK;
            break;
        // The user's side was closed before, so a repeated close leaves the state as it is.
        default:
            break;
    }
    // States are compared by number: FIN-WAIT-1, CLOSING and LAST-ACK sort below FIN-WAIT-2 and
    // still wait for our FIN to be acknowledged.
    if (tp->state < TCPS_FIN_WAIT_2) return tp;
    // Both FINs are through.
    struct socket* so = tp_socket(tp);
    if (so != nullptr) soisdisconnected(so);
    // Our FIN has been acknowledged and the peer's is still awaited.
    if (tp->state == TCPS_FIN_WAIT_2) {
        // A peer that never sends its FIN must not keep the block forever.
        if (tp->max_idle > 0) tcp_timer_arm(tp, TCPT_2MSL, tp->max_idle);
    } else if (tp->state == TCPS_TIME_WAIT) {
        // Chosen by the kind of pcb, not by tp->family, so an IPv6 socket talking to a mapped
        // address counts as IPv6. When vtw_add succeeds, a vestige stands in for the block during
        // TIME-WAIT and tp must not be touched again.
        const bool v4 = tp->inpcb != nullptr;
        if (((v4 ? tcp4_vtw_enable : tcp6_vtw_enable) & 0x1) != 0 && vtw_add(v4 ? AF_INET : AF_INET6, tp) != 0)
            return nullptr;
    }
    return tp;
}

void tcp_fill_info(const struct tcpcb* tp, struct tcp_info* ti) {
    // The record is copied out whole, so padding and fields not set below must not carry old stack
    // contents.
    memset(ti, 0, sizeof *ti);
    ti->ti_state = static_cast<uint8_t>(tp->state);
    ti->ti_retransmits = static_cast<uint8_t>(tp->rexmit_packets);
    constexpr uint32_t ts = TCPF_TS_REQUESTED | TCPF_TS_RECEIVED;
    constexpr uint32_t ws = TCPF_WSCALE_REQUESTED | TCPF_WSCALE_RECEIVED;
    // An option counts as in use only when both sides asked for it, hence the test for both bits
    // rather than either.
    if ((tp->flags & ts) == ts) ti->ti_options |= TCPI_OPT_TIMESTAMPS;
    if ((tp->flags & TCPF_SACK_PERMITTED) != 0) ti->ti_options |= TCPI_OPT_SACK;
    if ((tp->flags & ws) == ws) {
        ti->ti_options |= TCPI_OPT_WSCALE;
        // Two shifts share a byte, send in the low half and receive in the high: 7 and 3 give
        // 0x37. The greatest shift, 14, fits in four bits.
        ti->ti_wscale = static_cast<uint8_t>((tp->snd_wind_shift & 0xf) | (tp->rcv_wind_shift & 0xf) << 4);
    }
    if ((tp->flags & TCPF_ECN_ON) != 0) ti->ti_options |= TCPI_OPT_ECN;

    // The block keeps slow ticks (srtt in 1/32, rttvar in 1/16 of one);
    // the record gives microseconds, at full precision.
    ti->ti_rto = slow_to_us(static_cast<uint64_t>(tp->rexmt_cur) * 32);
    // The unsigned difference stays right when the clock wraps: from 0xffffffff to 1 is 2 ticks,
    // or 1000000 us.
    ti->ti_last_rcv = slow_to_us(static_cast<uint64_t>(tcp_now - tp->last_rcv_time) * 32);
    // srtt is already in 1/32 ticks, so 32 gives 500000 us. rttvar is in 1/16, so it is doubled
    // first: 16 also gives 500000.
    ti->ti_rtt = slow_to_us(tp->srtt > 0 ? static_cast<uint64_t>(tp->srtt) : 0);
    ti->ti_rttvar = slow_to_us(tp->rttvar > 0 ? static_cast<uint64_t>(tp->rttvar) * 2 : 0);

    ti->ti_snd_mss = tp->seg_size;
    ti->ti_rcv_mss = tp->seg_size;
    ti->ti_rexmits = static_cast<uint32_t>(tp->rexmit_packets);
    ti->ti_snd_ssthresh = tp->ssthresh;
    // Given in whole segments, rounded down: 14600 bytes at 1460 is 10. The test avoids dividing
    // by a segment size of 0. ti_snd_ssthresh and ti_rcv_space stay in bytes.
    ti->ti_snd_cwnd = tp->seg_size != 0 ? tp->cwnd / tp->seg_size : 0;
    ti->ti_rcv_space = tp->rcv_wnd;
    ti->ti_snd_wnd = tp->seg_size != 0 ? tp->snd_wnd / tp->seg_size : 0;
    ti->ti_snd_nxt = tp->snd_nxt;
    ti->ti_rcv_nxt = tp->rcv_nxt;
    ti->ti_snd_rexmitpack = static_cast<uint32_t>(tp->rexmit_packets);
    ti->ti_rcv_ooopack = static_cast<uint32_t>(tp->ooo_packets);
    ti->ti_snd_zerowin = static_cast<uint32_t>(tp->zero_win_sent);
}

int tcp_ctloutput(int op, struct socket* so, struct sockopt* sopt) {
    const int family = family_of(so);
    if (family != AF_INET && family != AF_INET6) panic("%s: af %d", "tcp_ctloutput", family);
    splsoftnet_scope spl;
    struct pcb_header* ph = sotopcb(so);
    // The socket can outlive its pcb, for instance after a reset, and the caller learns that
    // through ECONNRESET.
    if (ph == nullptr) return ECONNRESET;
    // Options of other levels belong to the IP layer and are passed on before the block is looked
    // at, as they do not need one.
    if (sopt->sopt_level != IPPROTO_TCP)
        return family == AF_INET ? ip_ctloutput(op, so, sopt) : ip6_ctloutput(op, so, sopt);
    auto* tp = static_cast<struct tcpcb*>(ph->proto_pcb);
    if (tp == nullptr) return ECONNRESET;

    // Stays 0 when op is neither PRCO_SETOPT nor PRCO_GETOPT.
    int error = 0;
    if (op == PRCO_SETOPT) {
        switch (sopt->sopt_name) {
            case TCP_NODELAY: {
                int v;
                error = sockopt_getint(sopt, &v);
                if (error != 0) break;
                if (v != 0)
                    tp->flags |= TCPF_NO_DELAY;
                else
                    tp->flags &= ~TCPF_NO_DELAY;
                break;
            }
            // With peer_mss at 1460, a value of 536 is taken while 40 and 1461 get EINVAL. As each
            // success lowers the limit, a later call cannot raise it again.
            case TCP_MAXSEG: {
                int v;
                error = sockopt_getint(sopt, &v);
                if (error != 0) break;
                // Only lowered, and never to a size the options fill.
                if (v > kMaxOptLen && v <= static_cast<int>(tp->peer_mss))
                    tp->peer_mss = static_cast<uint16_t>(v);
                else
                    error = EINVAL;
                break;
            }
            case TCP_KEEPIDLE:
            case TCP_KEEPINTVL:
            case TCP_KEEPCNT:
            case TCP_KEEPINIT: {
                uint32_t v;
                error = sockopt_get(sopt, &v, sizeof v);
                if (error != 0) break;
                // A zero would make a timer fire at once or leave no probes, so it is refused
                // before any field changes.
                if (v == 0) {
                    error = EINVAL;
                    break;
                }
                switch (sopt->sopt_name) {
                    case TCP_KEEPIDLE:
                        tp->keep_idle = v;
                        break;
                    case TCP_KEEPINTVL:
                        tp->keep_intvl = v;
                        break;
                    case TCP_KEEPCNT:
                        tp->keep_cnt = v;
                        break;
                    // Only TCP_KEEPINIT is left here, because the outer labels admit just these
                    // four names.
                    default:
                        tp->keep_init = v;
                        break;
                }
                // Timers already running hold the old values, so they are restarted now.
                change_keepalive(so, tp);
                break;
            }
            default:
                error = ENOPROTOOPT;
                break;
        }
    } else if (op == PRCO_GETOPT) {
        switch (sopt->sopt_name) {
            case TCP_NODELAY:
                // Yields the flag bit itself, 4 when set, so readers should test for nonzero
                // rather than for 1.
                error = sockopt_setint(sopt, static_cast<int>(tp->flags & TCPF_NO_DELAY));
                break;
            case TCP_MAXSEG:
                error = sockopt_setint(sopt, tp->peer_mss);
                break;
            case TCP_INFO: {
                struct tcp_info ti;
                tcp_fill_info(tp, &ti);
                error = sockopt_set(sopt, &ti, sizeof ti);
                break;
            }
            default:
                error = ENOPROTOOPT;
                break;
        }
    }
    return error;
}

}  // extern "C"
