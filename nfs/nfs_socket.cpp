// The client transport under nfs_request: the mount's socket and its
// connection, the send routine the server shares, the receive lock, the
// signal test, and the retransmit timer that serves every mount.
//
// Locking: nfs_reqq, every request's r_flags, r_rtt and r_rexmit, and the
// mount's congestion and round-trip fields (nm_sent, nm_cwnd, nm_timeouts,
// nm_srtt, nm_sdrtt) change under softnet_lock, which is also the lock of
// every socket of the Internet protocols, so the timer can hand a request
// straight to the protocol's send routine.  nm_lock guards the receive and
// send lock flags and nm_waiters.

#include <machine/cpu.h>

#include "lib/libkern/libkern.h"
#include "netinet/in.h"
#include "netinet/tcp.h"
#include "netinet6/in6.h"
#include "netinet6/ip6_pktopts.h"
#include "nfs/nfs.h"
#include "nfs/nfs_request.h"
#include "nfs/nfsmount.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/evcnt.h"
#include "sys/ilist.h"
#include "sys/clock_intr.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/signal.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/time.h"

struct nfs_reqq_head nfs_reqq = {nullptr, &nfs_reqq.tqh_first};
callout_t nfs_timer_ch;
kmutex_t nfs_timer_lock;
int (*nfs_timer_srvvec)(void);
const int nfs_backoff[8] = {2, 4, 8, 16, 32, 64, 128, 256};
struct evcnt nfs_timer_ev, nfs_timer_start_ev, nfs_timer_stop_ev;

namespace {

using reqq = itailq<&nfs_rpc_request::r_chain>;

// Room for the RPC and transport headers in front of each message.
constexpr int kDgramHeaderRoom = 404;
constexpr int kStreamHeaderRoom = 408;

// Requests a signal may abandon on an interruptible mount.
constexpr int kInterruptSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGKILL, SIGTERM};

int timer_ticks_per_second() { return hz / (nfs_ticks > 0 ? nfs_ticks : 1); }

// The "low" port range, then a wildcard bind, as the kernel's first
// thread: a server that demands a reserved port sees one.
int bind_reserved(struct socket* so, int family) {
    const int low = family == AF_INET ? IP_PORTRANGE_LOW : IPV6_PORTRANGE_LOW;
    const int level = family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6;
    const int name = family == AF_INET ? IP_PORTRANGE : IPV6_PORTRANGE;
    int error = so_setsockopt(&lwp0, so, level, name, &low, sizeof low);
    if (error != 0) return error;
    struct mbuf* m = m_get(MBUF_WAIT, MT_SONAME);
    if (family == AF_INET) {
        auto* sin = mtod(m, struct sockaddr_in*);
        memset(sin, 0, sizeof *sin);
        sin->sin_length = sizeof *sin;
        sin->sin_family = AF_INET;
        m->m_len = sizeof *sin;
    } else {
        auto* sin6 = mtod(m, struct sockaddr_in6*);
        memset(sin6, 0, sizeof *sin6);
        sin6->sin6_len = sizeof *sin6;
        sin6->sin6_family = AF_INET6;
        m->m_len = sizeof *sin6;
    }
    error = sobind(so, m, &lwp0);
    m_freem(m);
    return error;
}

// Connects and waits in 2-second naps; a signal on the request's thread
// abandons the wait.
int connect_wait(struct nfs_mount_state* nmp, struct socket* so, struct nfs_rpc_request* rep, struct lwp* l) {
    solock(so);
    int error = soconnect(so, nmp->nm_nam, l);
    if (error != 0) {
        sounlock(so);
        return error;
    }
    while ((so->so_state & SS_ISCONNECTING) && so->so_error == 0) {
        (void)sowait(so, false, 2 * hz);
        if (rep != nullptr && nfs_sigintr(nmp, rep, rep->r_lwp) != 0) {
            so->so_state &= ~SS_ISCONNECTING;
            sounlock(so);
            return EINTR;
        }
    }
    if (so->so_error != 0) {
        error = so->so_error;
        so->so_error = 0;
    }
    sounlock(so);
    return error;
}

// Buffer reservations by socket type; the stream options first (they
// take the socket lock themselves).
int reserve_buffers(struct nfs_mount_state* nmp, struct socket* so) {
    u_long snd = 0, rcv = 0;
    const int rdmax = nmp->nm_rsize > nmp->nm_readdirsize ? nmp->nm_rsize : nmp->nm_readdirsize;
    switch (nmp->nm_sotype) {
    case SOCK_DGRAM:
        snd = static_cast<u_long>(nmp->nm_wsize + kDgramHeaderRoom) * 3;
        rcv = static_cast<u_long>(rdmax + kDgramHeaderRoom) * 2;
        break;
    case SOCK_SEQPACKET:
        snd = static_cast<u_long>(nmp->nm_wsize + kDgramHeaderRoom) * 3;
        rcv = static_cast<u_long>(rdmax + kDgramHeaderRoom) * 3;
        break;
    case SOCK_STREAM: {
        const int on = 1;
        if (nmp->nm_soflags & PR_CONNREQUIRED) (void)so_setsockopt(nullptr, so, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        if (so->so_proto->pr_protocol == IPPROTO_TCP)
            (void)so_setsockopt(nullptr, so, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        snd = static_cast<u_long>(nmp->nm_wsize + kStreamHeaderRoom) * 3;
        rcv = static_cast<u_long>(nmp->nm_rsize + kStreamHeaderRoom) * 3;
        break;
    }
    default:
        panic("nfscon sotype");
    }
    solock(so);
    int error = soreserve(so, snd, rcv);
    if (error == 0) {
        so->so_rcv.sb_flags |= SB_NOINTR;
        so->so_snd.sb_flags |= SB_NOINTR;
        // A dead server shows as a receive time-out; soft and
        // interruptible mounts also give up a blocked send.
        so->so_rcv.sb_timeo = 5 * hz;
        so->so_snd.sb_timeo = (nmp->nm_flag & (NFSMNT_SOFT | NFSMNT_INT)) ? 5 * hz : 0;
    }
    sounlock(so);
    return error;
}

void reset_estimators(struct nfs_mount_state* nmp) {
    mutex_enter(softnet_lock);
    for (int i = 0; i < NFS_NTIMERCLASSES; i++) {
        nmp->nm_srtt[i] = 3 * timer_ticks_per_second() * 8;
        nmp->nm_sdrtt[i] = 0;
    }
    nmp->nm_cwnd = NFS_INITCWND;
    nmp->nm_sent = 0;
    nmp->nm_timeouts = 0;
    mutex_exit(softnet_lock);
}

}  // namespace

extern "C" {

int nfs_connect(struct nfs_mount_state* nmp, struct nfs_rpc_request* rep, struct lwp* l) {
    nmp->nm_so = nullptr;
    const struct sockaddr* saddr = mtod(nmp->nm_nam, const struct sockaddr*);
    struct socket* so = nullptr;
    int error = socreate(saddr->sa_family, &so, nmp->nm_sotype, nmp->nm_soproto, l, nullptr);
    if (error != 0) return error;
    nmp->nm_so = so;
    nmp->nm_soflags = so->so_proto->pr_flags;
    if ((nmp->nm_flag & NFSMNT_RESVPORT) && (saddr->sa_family == AF_INET || saddr->sa_family == AF_INET6))
        error = bind_reserved(so, saddr->sa_family);
    if (error == 0) {
        if (!(nmp->nm_flag & NFSMNT_NOCONN))
            error = connect_wait(nmp, so, rep, l);
        else if (nmp->nm_soflags & PR_CONNREQUIRED)
            error = ENOTCONN;
    }
    if (error == 0) error = reserve_buffers(nmp, so);
    if (error != 0) {
        nfs_disconnect(nmp);
        return error;
    }
    reset_estimators(nmp);
    return 0;
}

int nfs_reconnect(struct nfs_rpc_request* rep) {
    struct nfs_mount_state* nmp = rep->r_nmp;
    nfs_disconnect(nmp);
    int error;
    while ((error = nfs_connect(nmp, rep, rep->r_lwp)) != 0) {
        if (error == EINTR || error == ERESTART) return EINTR;
        (void)kpause("nfscn2", false, hz, nullptr);
    }
    // Everything in flight on this mount is resent on the new connection.
    // nfs_connect zeroed the outstanding count, so none of them is
    // counted in it any more.
    mutex_enter(softnet_lock);
    for (struct nfs_rpc_request* rp : reqq(nfs_reqq)) {
        if (rp->r_nmp != nmp) continue;
        if (!(rp->r_flags & NFSR_MUSTRESEND)) rp->r_flags |= NFSR_MUSTRESEND | NFSR_REXMITTED;
        rp->r_flags &= ~NFSR_SENT;
        rp->r_rexmit = 0;
    }
    mutex_exit(softnet_lock);
    return 0;
}

void nfs_disconnect(struct nfs_mount_state* nmp) {
    struct socket* so = nmp->nm_so;
    if (so == nullptr) return;
    nmp->nm_so = nullptr;
    solock(so);
    (void)soshutdown(so, SHUT_RDWR);
    sounlock(so);
    if (nmp->nm_iflag & NFSMNT_DISMINPROG) {
        // Unmounting: every thread still in the transport leaves first.
        mutex_enter(&nmp->nm_lock);
        cv_broadcast(&nmp->nm_rcvcv);
        cv_broadcast(&nmp->nm_sndcv);
        while (nmp->nm_waiters > 0) cv_wait(&nmp->nm_disconcv, &nmp->nm_lock);
        mutex_exit(&nmp->nm_lock);
    }
    (void)soclose(so);
}

void nfs_safedisconnect(struct nfs_mount_state* nmp) {
    struct nfs_rpc_request dummy = {};
    dummy.r_nmp = nmp;
    const int error = nfs_rcvlock(nmp, &dummy);
    nfs_disconnect(nmp);
    if (error == 0) nfs_rcvunlock(nmp);
}

int nfs_send(struct socket* so, struct mbuf* nam, struct mbuf* top, struct nfs_rpc_request* rep, struct lwp* l) {
    if (l == nullptr && (rep == nullptr || rep->r_lwp == nullptr)) l = curlwp;
    int soflags;
    if (rep != nullptr) {
        mutex_enter(softnet_lock);
        if (rep->r_flags & NFSR_SOFTTERM) {
            mutex_exit(softnet_lock);
            m_freem(top);
            return EINTR;
        }
        so = rep->r_nmp->nm_so;
        if (so == nullptr) {
            rep->r_flags |= NFSR_MUSTRESEND;
            mutex_exit(softnet_lock);
            m_freem(top);
            return 0;
        }
        rep->r_flags &= ~NFSR_MUSTRESEND;
        mutex_exit(softnet_lock);
        soflags = rep->r_nmp->nm_soflags;
    } else {
        soflags = so->so_proto->pr_flags;
    }
    struct mbuf* sendnam = (soflags & PR_CONNREQUIRED) || (so->so_state & SS_ISCONNECTED) ? nullptr : nam;
    const int flags = so->so_type == SOCK_SEQPACKET ? MSG_EOR : 0;
    int error = (*so->so_send)(so, sendnam, nullptr, top, nullptr, flags, l);
    if (error == 0) return 0;
    const bool dgram_nobufs = error == ENOBUFS && so->so_type == SOCK_DGRAM;
    if (rep != nullptr) {
        mutex_enter(softnet_lock);
        if (dgram_nobufs) {
            rep->r_flags |= NFSR_MUSTRESEND;
            mutex_exit(softnet_lock);
            return 0;
        }
        if (error != EPIPE)
            log(LOG_INFO, "nfs send error %d for %s\n", error,
                rep->r_nmp->nm_mountp->mnt_stat.f_mntfromname);
        if (rep->r_flags & NFSR_SOFTTERM)
            error = EINTR;
        else if (error != EMSGSIZE)
            rep->r_flags |= NFSR_MUSTRESEND;
        mutex_exit(softnet_lock);
    } else if (!dgram_nobufs) {
        // Clients choose where the server's replies go (a datagram's
        // source): a line a second at most, however many fail.
        static struct timeval last_logged;
        if (log_ratecheck(&last_logged)) log(LOG_INFO, "nfsd send error %d\n", error);
    }
    // Anything else is left to the retransmission.
    if (error != EINTR && error != ERESTART && error != EWOULDBLOCK && error != EPIPE && error != EMSGSIZE)
        error = 0;
    return error;
}

int nfs_rcvlock(struct nfs_mount_state* nmp, struct nfs_rpc_request* rep) {
    bool catch_p = (nmp->nm_flag & NFSMNT_INT) != 0;
    const bool intr = catch_p;
    int error;
    mutex_enter(&nmp->nm_lock);
    for (;;) {
        if (nmp->nm_iflag & NFSMNT_DISMINPROG) {
            cv_signal(&nmp->nm_disconcv);
            error = EIO;
            break;
        }
        if (rep->r_mrep != nullptr) {
            // Another receiver matched our reply: pass the lock's wake-up on.
            cv_signal(&nmp->nm_rcvcv);
            error = EALREADY;
            break;
        }
        if (nfs_sigintr(nmp, rep, rep->r_lwp) != 0) {
            cv_signal(&nmp->nm_rcvcv);
            error = EINTR;
            break;
        }
        if (!(nmp->nm_iflag & NFSMNT_RCVLOCK)) {
            nmp->nm_iflag |= NFSMNT_RCVLOCK;
            error = 0;
            break;
        }
        if (catch_p) {
            (void)cv_wait_sig(&nmp->nm_rcvcv, &nmp->nm_lock);
            catch_p = false;
        } else if (intr) {
            (void)cv_timedwait(&nmp->nm_rcvcv, &nmp->nm_lock, 2 * hz);
        } else {
            cv_wait(&nmp->nm_rcvcv, &nmp->nm_lock);
        }
    }
    mutex_exit(&nmp->nm_lock);
    return error;
}

void nfs_rcvunlock(struct nfs_mount_state* nmp) {
    mutex_enter(&nmp->nm_lock);
    if (!(nmp->nm_iflag & NFSMNT_RCVLOCK)) panic("nfs rcvunlock");
    nmp->nm_iflag &= ~NFSMNT_RCVLOCK;
    cv_signal(&nmp->nm_rcvcv);
    mutex_exit(&nmp->nm_lock);
}

int nfs_sigintr(struct nfs_mount_state* nmp, struct nfs_rpc_request* rep, struct lwp* l) {
    if (rep != nullptr && (rep->r_flags & NFSR_SOFTTERM)) return EINTR;
    if (!(nmp->nm_flag & NFSMNT_INT) || l == nullptr) return 0;
    // Pending for the thread or its process, and not blocked.
    sigset_t pending;
    for (int i = 0; i < 4; i++) {
        pending.__bits[i] = l->l_sigpend.sp_set[i] & ~l->l_sigmask[i];
        if (l->l_proc != nullptr) pending.__bits[i] |= l->l_proc->p_sigpend.sp_set[i] & ~l->l_sigmask[i];
    }
    for (int sig : kInterruptSignals)
        if (sigismember_k(&pending, sig)) return EINTR;
    return 0;
}

int nfs_msg(struct lwp* l, const char* server, const char* msg) {
    // The kernel log, never the caller's terminal; the log shows on the
    // console while no one reads it.
    (void)l;
    log(LOG_INFO, "nfs server %s: %s\n", server, msg);
    return 0;
}

}  // extern "C"

// ---- The timer.

namespace {

int max_timeo() { return NFS_MAXTIMEOSECS * timer_ticks_per_second(); }

// Whether the request's time is up (counting the tick).
bool timed_out(struct nfs_rpc_request* rep) {
    struct nfs_mount_state* nmp = rep->r_nmp;
    if (rep->r_rtt < 0) return true;  // never sent: send at this tick
    rep->r_rtt++;
    long timeo = nfs_class_timeo(nmp, nfs_proct[rep->r_procnum]);
    if (nmp->nm_timeouts > 0) timeo *= nfs_backoff[nmp->nm_timeouts - 1];
    if (timeo > max_timeo()) timeo = max_timeo();
    if (rep->r_rtt <= timeo) return false;
    if (nmp->nm_timeouts < 8) nmp->nm_timeouts++;
    return true;
}

// A datagram resend (or first send once the window opens); softnet_lock,
// the socket's lock, is held.
void timer_send(struct nfs_rpc_request* rep) {
    struct nfs_mount_state* nmp = rep->r_nmp;
    struct socket* so = nmp->nm_so;
    rep->r_rtt = -1;
    if (sbspace(&so->so_snd) < rep->r_mreq->m_pkthdr.pktlen) return;
    if (!(nmp->nm_flag & NFSMNT_DUMBTIMR) && !(rep->r_flags & NFSR_SENT) && nmp->nm_sent >= nmp->nm_cwnd) return;
    struct mbuf* m = m_copym(rep->r_mreq, 0, M_COPYALL, MBUF_NOWAIT);
    if (m == nullptr) return;
    struct mbuf* nam = (so->so_state & SS_ISCONNECTED) ? nullptr : nmp->nm_nam;
    const int error = so->so_proto->pr_usrreqs->pr_send(so, m, nam, nullptr, nullptr);
    if (error != 0) {
        if (error != EINTR && error != ERESTART && error != EWOULDBLOCK && !(nmp->nm_soflags & PR_CONNREQUIRED))
            so->so_error = 0;
        return;  // still -1: sent at the next tick
    }
    if (rep->r_flags & NFSR_SENT) {
        rep->r_flags &= ~NFSR_TIMING;
        if (++rep->r_rexmit > NFS_MAXREXMIT) rep->r_rexmit = NFS_MAXREXMIT;
        nmp->nm_cwnd >>= 1;
        if (nmp->nm_cwnd < NFS_CWNDSCALE) nmp->nm_cwnd = NFS_CWNDSCALE;
        nfsstats.rpcretries++;
    } else {
        rep->r_flags |= NFSR_SENT;
        nmp->nm_sent += NFS_CWNDSCALE;
    }
    rep->r_rtt = 0;
}

void timer_request(struct nfs_rpc_request* rep) {
    struct nfs_mount_state* nmp = rep->r_nmp;
    if (rep->r_mrep != nullptr || (rep->r_flags & NFSR_SOFTTERM)) return;
    if (nfs_sigintr(nmp, rep, rep->r_lwp) != 0) {
        rep->r_flags |= NFSR_SOFTTERM;
        return;
    }
    if (!timed_out(rep)) return;
    if (!(rep->r_flags & NFSR_TPRINTFMSG) && rep->r_rexmit > nmp->nm_deadthresh) {
        (void)nfs_msg(rep->r_lwp, nmp->nm_mountp->mnt_stat.f_mntfromname, "not responding");
        rep->r_flags |= NFSR_TPRINTFMSG;
    }
    if (rep->r_rexmit >= rep->r_retry) {
        nfsstats.rpctimeouts++;
        rep->r_flags |= NFSR_SOFTTERM;
        return;
    }
    if (nmp->nm_sotype != SOCK_DGRAM) {
        // Streams are retried by the reply path's reconnect.
        if (++rep->r_rexmit > NFS_MAXREXMIT) rep->r_rexmit = NFS_MAXREXMIT;
        return;
    }
    if (nmp->nm_so != nullptr) timer_send(rep);
}

}  // namespace

extern "C" {

int nfs_class_timeo(const struct nfs_mount_state* nmp, int cls) {
    if ((nmp->nm_flag & NFSMNT_DUMBTIMR) || cls == 0) return nmp->nm_timeo;
    const int srtt = nmp->nm_srtt[cls - 1];
    const int sdrtt = nmp->nm_sdrtt[cls - 1];
    if (cls <= 2) return ((srtt + 3) / 4 + sdrtt + 1) / 2;
    return (srtt + 7) / 8 + sdrtt + 1;
}

void nfs_timer(void*) {
    nfs_timer_ev.ev_count++;
    bool more = false;
    mutex_enter(softnet_lock);
    for (struct nfs_rpc_request* rep : reqq(nfs_reqq)) {
        more = true;
        timer_request(rep);
    }
    mutex_exit(softnet_lock);
    mutex_enter(&nfs_timer_lock);
    if (nfs_timer_srvvec != nullptr && (*nfs_timer_srvvec)() != 0) more = true;
    mutex_exit(&nfs_timer_lock);
    if (more)
        callout_schedule(&nfs_timer_ch, nfs_ticks);
    else
        nfs_timer_stop_ev.ev_count++;
}

void nfs_timer_start(void) {
    if (callout_pending(&nfs_timer_ch)) return;
    nfs_timer_start_ev.ev_count++;
    callout_schedule(&nfs_timer_ch, nfs_ticks);
}

void nfs_timer_init(void) {
    reqq(nfs_reqq).init();
    mutex_init(&nfs_timer_lock, MUTEX_DEFAULT, SPL_NONE);
    callout_init(&nfs_timer_ch, CALLOUT_MPSAFE);
    callout_setfunc(&nfs_timer_ch, nfs_timer, nullptr);
    evcnt_attach_dynamic(&nfs_timer_ev, EVCNT_KIND_MISC, nullptr, "nfs", "timer");
    evcnt_attach_dynamic(&nfs_timer_start_ev, EVCNT_KIND_MISC, nullptr, "nfs", "timer start");
    evcnt_attach_dynamic(&nfs_timer_stop_ev, EVCNT_KIND_MISC, nullptr, "nfs", "timer stop");
}

void nfs_timer_fini(void) {
    (void)callout_halt(&nfs_timer_ch, nullptr);
    callout_destroy(&nfs_timer_ch);
    mutex_destroy(&nfs_timer_lock);
    evcnt_detach(&nfs_timer_ev);
    evcnt_detach(&nfs_timer_start_ev);
    evcnt_detach(&nfs_timer_stop_ev);
}

void nfs_timer_srvinit(int (*func)(void)) {
    mutex_enter(&nfs_timer_lock);
    nfs_timer_srvvec = func;
    mutex_exit(&nfs_timer_lock);
}

void nfs_timer_srvfini(void) {
    mutex_enter(&nfs_timer_lock);
    nfs_timer_srvvec = nullptr;
    mutex_exit(&nfs_timer_lock);
}

}  // extern "C"
