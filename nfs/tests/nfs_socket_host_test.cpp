// The client transport over the scripted server: retransmission times and
// back-off, soft termination, the dead-server messages, the congestion
// window, the send routine's error rules, signals, reconnection and
// record marks on streams.

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <machine/cpu.h>

#include "host_threads.h"
#include "kern/tests/msgbuf_capture.h"
#include "nfs/nfs.h"
#include "nfs/nfs_request.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "nfs/tests/nfs_host_env.h"
#include "sys/callout.h"
#include "sys/clock_intr.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/systm.h"
#include "sys/socket.h"
#include "sys/socketvar.h"

namespace {

using nfs_host::Attr;
using nfs_host::BareMount;
using nfs_host::BareOptions;
using nfs_host::Call;
using nfs_host::fh_args;
using nfs_host::Reply;
using nfs_host::Server;
using nfs_host::Xdr;

// What the kernel logs from now on (the capture buffer is emptied first).
struct Log {
    struct Cleared {
        Cleared() { memset(ktest_log::own_msgbuf::buf, 0, sizeof ktest_log::own_msgbuf::buf); }
    } cleared;
    ktest_log::own_msgbuf buf;
    int count(const char* text) const { return buf.count(text); }
};

std::vector<int> gaps(const std::vector<int>& t) {
    std::vector<int> g;
    for (size_t i = 1; i < t.size(); i++) g.push_back(t[i] - t[i - 1]);
    return g;
}

struct NfsTransport : ::testing::Test, nfs_host::Caller {};

// With one timer tick per 10 ms (T = 100) and a fresh mount's estimate of
// 3 s, the first GETATTR times out after 300 ticks; each consecutive
// time-out doubles it.  A soft mount with 3 retries sends four times and
// fails with EINTR (the soft-termination error).
TEST_F(NfsTransport, SoftMountSendsFourTimesAtTheBackedOffSpacing) {
    ASSERT_EQ(nfs_ticks, 1);
    Server srv;
    srv.drop_next(100);
    BareOptions o;
    o.flags = NFSMNT_SOFT;
    o.retrans = 3;
    BareMount m(srv, o);
    ASSERT_EQ(m.error, 0);
    const nfs_host::Result r = getattr(m, srv);
    EXPECT_EQ(r.error, EINTR);
    EXPECT_EQ(srv.count(1), 4);
    EXPECT_EQ(gaps(srv.ticks(1)), (std::vector<int>{301, 601, 1201}));
    EXPECT_EQ(nfsstats.rpctimeouts, 1u);
    EXPECT_EQ(m.nmp->nm_sent, 0);
    EXPECT_EQ(m.nmp->nm_timeouts, 4);
}

// Over a stream the timer does not resend, but gives the call up the same
// way; the caller sees it at its next receive time-out.
TEST_F(NfsTransport, SoftStreamMountTimesOutWithoutResending) {
    Server srv;
    srv.drop_next(100);
    BareOptions o;
    o.sotype = SOCK_STREAM;
    o.flags = NFSMNT_SOFT | NFSMNT_DUMBTIMR;
    o.retrans = 3;
    o.timeo_ticks = 10;
    BareMount m(srv, o);
    EXPECT_EQ(getattr(m, srv).error, EINTR);
    EXPECT_EQ(srv.count(1), 1);
    EXPECT_EQ(srv.connects, 1);
    EXPECT_EQ(hardclock_ticks, 500) << "one 5 s receive time-out";
    EXPECT_EQ(m.nmp->nm_sent, 0);
}

// The first retransmission's wait after k consecutive time-outs: the
// estimate times 2^k, never above 60 s (6000 ticks).
TEST_F(NfsTransport, BackOffMultipliesTheTimeOutUpToSixtySeconds) {
    struct Row {
        int timeo;
        int timeouts;
        int gap;
    };
    const Row rows[] = {
        {100, 0, 101}, {100, 5, 3201}, {10, 8, 2561}, {20, 8, 5121}, {100, 8, 6001}, {30, 7, 3841},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "timeo " << row.timeo << " after " << row.timeouts << " time-outs");
        Server srv;
        srv.drop_next(100);
        BareOptions o;
        o.flags = NFSMNT_SOFT | NFSMNT_DUMBTIMR;
        o.retrans = 1;
        o.timeo_ticks = row.timeo;
        BareMount m(srv, o);
        m.nmp->nm_timeouts = row.timeouts;
        const int start = hardclock_ticks;
        EXPECT_EQ(getattr(m, srv).error, EINTR);
        const std::vector<int> t = srv.ticks(1);
        ASSERT_EQ(t.size(), 2u);
        EXPECT_EQ(t[0], start);
        EXPECT_EQ(t[1] - t[0], row.gap);
        EXPECT_LE(m.nmp->nm_timeouts, 8);
    }
}

// A hard mount keeps retrying; past the dead threshold the log says once
// that the server is not responding, and once it answers, that it is
// alive again.
TEST_F(NfsTransport, HardMountReportsNotRespondingOnceThenAliveAgain) {
    Log log;
    Server srv;
    srv.drop_next(6);
    BareOptions o;
    o.flags = NFSMNT_DUMBTIMR;
    o.timeo_ticks = 10;
    o.deadthresh = 2;
    BareMount m(srv, o);
    const nfs_host::Result r = getattr(m, srv);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(srv.count(1), 7);
    EXPECT_EQ(r.rexmit, 6);
    EXPECT_EQ(log.count("nfs server srv:/export: not responding\n"), 1);
    EXPECT_EQ(log.count("nfs server srv:/export: is alive again\n"), 1);
    EXPECT_EQ(m.nmp->nm_timeouts, 0) << "a reply resets the consecutive time-outs";
}

// The window grows by about one request per window's worth of replies
// while it is full, to at most 32 requests.
TEST_F(NfsTransport, ReplyToAFullWindowGrowsItUpToTheCeiling) {
    struct Row {
        int cwnd;
        int after;
    };
    const Row rows[] = {{256, 512}, {4096, 4112}, {8180, 8188}, {8190, 8192}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cwnd);
        Server srv;
        BareMount m(srv);
        // Others' requests fill the window up to this one.
        m.nmp->nm_cwnd = row.cwnd;
        m.nmp->nm_sent = row.cwnd - NFS_CWNDSCALE;
        EXPECT_EQ(getattr(m, srv).error, 0);
        EXPECT_EQ(m.nmp->nm_cwnd, row.after);
        EXPECT_EQ(m.nmp->nm_sent, row.cwnd - NFS_CWNDSCALE);
    }
    // Not full: no growth.
    Server srv;
    BareMount m(srv);
    EXPECT_EQ(getattr(m, srv).error, 0);
    EXPECT_EQ(m.nmp->nm_cwnd, NFS_INITCWND);
}

// A retransmission halves the window, never below one request (the
// trace record shows the window the reply found).
TEST_F(NfsTransport, RetransmissionHalvesTheWindow) {
    for (int cwnd : {4096, 256}) {
        SCOPED_TRACE(cwnd);
        Server srv;
        srv.drop_next(1);
        BareOptions o;
        o.flags = NFSMNT_DUMBTIMR;
        o.timeo_ticks = 10;
        BareMount m(srv, o);
        m.nmp->nm_cwnd = cwnd;
        nfsrtton = 1;
        nfsrtt.pos = 0;
        const uint32_t retries = nfsstats.rpcretries;
        EXPECT_EQ(getattr(m, srv).error, 0);
        EXPECT_EQ(nfsrtt.pos, 1);
        EXPECT_EQ(nfsrtt.r[0].cwnd, cwnd > 256 ? cwnd / 2 : 256);
        EXPECT_EQ(nfsrtt.r[0].rtt, 1000000) << "a retransmitted call is no round-trip sample";
        EXPECT_EQ(nfsstats.rpcretries, retries + 1);
        EXPECT_EQ(m.nmp->nm_sent, 0);
    }
}

// With a window of one request the second call waits until the first
// one's reply: the timer sends it at its next tick.
TEST_F(NfsTransport, FullWindowLeavesTheFirstSendToTheTimer) {
    Server srv;
    srv.on(3, 1, [&](Call& c, Reply& r) {
        r.fattr3(srv.root_attr);
        if (srv.count(1) == 0) r.delay = 50;
    });
    BareMount m(srv);
    m.nmp->nm_cwnd = NFS_CWNDSCALE;
    struct Job {
        NfsTransport* t;
        BareMount* m;
        Server* srv;
        int error = -1;
    } a{this, &m, &srv}, b{this, &m, &srv};
    auto run = [](void* p) {
        auto* j = static_cast<Job*>(p);
        j->error = j->t->getattr(*j->m, *j->srv).error;
    };
    struct lwp* la = host::thread_start("nfs a", run, &a, PRI_KERNEL);
    struct lwp* lb = host::thread_start("nfs b", run, &b, PRI_KERNEL);
    nfs_host::join({la, lb});
    EXPECT_EQ(a.error, 0);
    EXPECT_EQ(b.error, 0);
    const std::vector<int> t = srv.ticks(1);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[1], 51) << "sent at the first tick after the first reply came in";
    EXPECT_EQ(m.nmp->nm_sent, 0);
}

// nfs_send's results: what is returned, what is marked for resending and
// what is logged.
TEST_F(NfsTransport, SendErrorsAreReturnedMarkedOrLogged) {
    struct Row {
        int sotype;
        int error;  // from the protocol
        int want;
        bool resend;
        bool logged;
    };
    const Row rows[] = {
        {SOCK_DGRAM, ENOBUFS, 0, true, false},   {SOCK_STREAM, ENOBUFS, 0, true, true},
        {SOCK_STREAM, EPIPE, EPIPE, true, false}, {SOCK_DGRAM, EMSGSIZE, EMSGSIZE, false, true},
        {SOCK_DGRAM, EHOSTUNREACH, 0, true, true}, {SOCK_DGRAM, EWOULDBLOCK, EWOULDBLOCK, true, true},
        {SOCK_DGRAM, EINTR, EINTR, true, true},   {SOCK_DGRAM, 0, 0, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "sotype " << row.sotype << " error " << row.error);
        Log log;
        Server srv;
        srv.drop_next(1);
        BareOptions o;
        o.sotype = row.sotype;
        BareMount m(srv, o);
        ASSERT_EQ(m.error, 0);
        srv.fail_sends(row.error, 1);
        struct nfs_rpc_request rep = {};
        rep.r_nmp = m.nmp;
        rep.r_lwp = curlwp;
        rep.r_flags = NFSR_MUSTRESEND;
        struct mbuf* msg = nfs_host::bytes_chain(std::vector<uint8_t>(row.sotype == SOCK_STREAM ? 0 : 40, 0));
        if (row.sotype == SOCK_STREAM) {
            const std::vector<uint8_t> rec = {0x80, 0, 0, 40};
            msg = nfs_host::bytes_chain(rec);
            m_cat(msg, nfs_host::bytes_chain(std::vector<uint8_t>(40, 0)));
            msg->m_pkthdr.pktlen = 44;
        }
        EXPECT_EQ(nfs_send(nullptr, m.nmp->nm_nam, msg, &rep, curlwp), row.want);
        EXPECT_EQ((rep.r_flags & NFSR_MUSTRESEND) != 0, row.resend);
        EXPECT_EQ(log.count("nfs send error"), row.logged ? 1 : 0);
        EXPECT_EQ(srv.calls.size(), row.error == 0 ? 1u : 0u);
    }
}

TEST_F(NfsTransport, SendWithoutSocketOrAfterSoftTerminationSendsNothing) {
    Server srv;
    BareMount m(srv);
    struct nfs_rpc_request rep = {};
    rep.r_nmp = m.nmp;
    rep.r_flags = NFSR_SOFTTERM;
    EXPECT_EQ(nfs_send(nullptr, m.nmp->nm_nam, nfs_host::bytes_chain(std::vector<uint8_t>(40, 0)), &rep, curlwp), EINTR);
    rep.r_flags = 0;
    struct socket* so = m.nmp->nm_so;
    m.nmp->nm_so = nullptr;
    EXPECT_EQ(nfs_send(nullptr, m.nmp->nm_nam, nfs_host::bytes_chain(std::vector<uint8_t>(40, 0)), &rep, curlwp), 0);
    EXPECT_NE(rep.r_flags & NFSR_MUSTRESEND, 0);
    m.nmp->nm_so = so;
    EXPECT_TRUE(srv.calls.empty());

    // The server's own replies (no request): ENOBUFS on a datagram socket
    // is silent, anything else logged as the server's.
    Log log;
    srv.fail_sends(ENOBUFS, 1);
    EXPECT_EQ(nfs_send(so, m.nmp->nm_nam, nfs_host::bytes_chain(std::vector<uint8_t>(40, 0)), nullptr, curlwp), 0);
    srv.fail_sends(EHOSTUNREACH, 1);
    EXPECT_EQ(nfs_send(so, m.nmp->nm_nam, nfs_host::bytes_chain(std::vector<uint8_t>(40, 0)), nullptr, curlwp), 0);
    EXPECT_EQ(log.count("nfsd send error 55\n"), 0);
    EXPECT_EQ(log.count("nfsd send error 65\n"), 1);
    // A flood of failing replies within a second logs no more lines.
    for (int i = 0; i < 50; i++) {
        srv.fail_sends(EHOSTUNREACH, 1);
        EXPECT_EQ(nfs_send(so, m.nmp->nm_nam, nfs_host::bytes_chain(std::vector<uint8_t>(40, 0)), nullptr, curlwp), 0);
    }
    EXPECT_EQ(log.count("nfsd send error 65\n"), 1);
}

// A datagram send that finds no buffer space is tried again by the timer,
// silently.
TEST_F(NfsTransport, NoBufferSpaceOnUdpIsRetriedWithoutALogLine) {
    Log log;
    Server srv;
    BareOptions o;
    o.flags = NFSMNT_DUMBTIMR;
    o.timeo_ticks = 10;
    BareMount m(srv, o);
    srv.fail_sends(ENOBUFS, 1);
    const nfs_host::Result r = getattr(m, srv);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(srv.count(1), 1);
    EXPECT_EQ(log.count("send error"), 0);
    EXPECT_EQ(m.nmp->nm_sent, 0);
}

// The socket's buffers by type and transfer sizes, never interruptible;
// a receive time-out of 5 s always, a send time-out only on soft or
// interruptible mounts.
TEST_F(NfsTransport, ConnectSizesTheBuffersAndTimeOuts) {
    struct Row {
        int sotype;
        int flags;
        int wsize, rsize, rdsize;
        u_long snd, rcv;
        int sndtimeo;
    };
    const Row rows[] = {
        {SOCK_DGRAM, 0, 8192, 8192, 4096, (8192 + 404) * 3, (8192 + 404) * 2, 0},
        {SOCK_DGRAM, NFSMNT_SOFT, 2048, 1024, 16384, (2048 + 404) * 3, (16384 + 404) * 2, 500},
        {SOCK_SEQPACKET, NFSMNT_INT, 4096, 4096, 8192, (4096 + 404) * 3, (8192 + 404) * 3, 500},
        {SOCK_STREAM, 0, 32768, 16384, 65536, (32768 + 408) * 3, (16384 + 408) * 3, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "sotype " << row.sotype << " flags " << row.flags);
        Server srv;
        BareOptions o;
        o.sotype = row.sotype;
        o.flags = row.flags;
        BareMount m(srv, o);
        nfs_disconnect(m.nmp);
        m.nmp->nm_wsize = row.wsize;
        m.nmp->nm_rsize = row.rsize;
        m.nmp->nm_readdirsize = row.rdsize;
        ASSERT_EQ(nfs_connect(m.nmp, nullptr, curlwp), 0);
        struct socket* so = m.nmp->nm_so;
        ASSERT_NE(so, nullptr);
        solock(so);
        EXPECT_EQ(so->so_snd.sb_hiwat, row.snd);
        EXPECT_EQ(so->so_rcv.sb_hiwat, row.rcv);
        EXPECT_NE(so->so_snd.sb_flags & SB_NOINTR, 0);
        EXPECT_NE(so->so_rcv.sb_flags & SB_NOINTR, 0);
        EXPECT_EQ(so->so_rcv.sb_timeo, 5 * hz);
        EXPECT_EQ(so->so_snd.sb_timeo, row.sndtimeo);
        EXPECT_EQ((so->so_options & SO_KEEPALIVE) != 0, row.sotype == SOCK_STREAM);
        sounlock(so);
        EXPECT_EQ(m.nmp->nm_cwnd, NFS_INITCWND);
        EXPECT_EQ(m.nmp->nm_srtt[3], 3 * 100 * 8);
    }
}

// A datagram mount that lost its socket fails the call instead of waiting
// for ever.
TEST_F(NfsTransport, DatagramMountWithoutASocketFailsTheCall) {
    Server srv;
    BareMount m(srv);
    struct socket* so = m.nmp->nm_so;
    m.nmp->nm_so = nullptr;
    EXPECT_EQ(getattr(m, srv).error, EACCES);
    m.nmp->nm_so = so;
    EXPECT_TRUE(srv.calls.empty());
}

TEST_F(NfsTransport, UnconnectedMountOverAStreamIsRefused) {
    Server srv;
    BareOptions o;
    o.sotype = SOCK_STREAM;
    o.flags = NFSMNT_NOCONN;
    BareMount m(srv, o);
    EXPECT_EQ(m.error, ENOTCONN);
    EXPECT_EQ(m.nmp->nm_so, nullptr);
    EXPECT_EQ(srv.connects, 0);
}

// nfs_sigintr: soft termination always; signals only on interruptible
// mounts, from the thread or its process, and not while blocked.
TEST_F(NfsTransport, SignalInterruptsOnlyInterruptibleMounts) {
    struct Row {
        bool intr;
        bool softterm;
        int lwp_sig;
        int proc_sig;
        int blocked;
        bool with_thread;
        int want;
    };
    const Row rows[] = {
        {false, true, 0, 0, 0, true, EINTR},       {true, false, SIGINT, 0, 0, true, EINTR},
        {true, false, 0, SIGTERM, 0, true, EINTR}, {true, false, SIGHUP, 0, 0, true, EINTR},
        {true, false, SIGQUIT, 0, 0, true, EINTR}, {true, false, SIGKILL, 0, 0, true, EINTR},
        {true, false, SIGUSR1, 0, 0, true, 0},     {true, false, SIGINT, 0, SIGINT, true, 0},
        {false, false, SIGKILL, 0, 0, true, 0},    {true, false, SIGINT, 0, 0, false, 0},
    };
    Server srv;
    BareMount m(srv);
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "intr " << row.intr << " sig " << row.lwp_sig << "/" << row.proc_sig);
        m.nmp->nm_flag = (m.nmp->nm_flag & ~NFSMNT_INT) | (row.intr ? NFSMNT_INT : 0);
        struct lwp* l = curlwp;
        sigset_t s;
        sigemptyset_k(&s);
        if (row.lwp_sig) sigaddset_k(&s, row.lwp_sig);
        memcpy(l->l_sigpend.sp_set, &s, sizeof s);
        sigemptyset_k(&s);
        if (row.proc_sig) sigaddset_k(&s, row.proc_sig);
        memcpy(l->l_proc->p_sigpend.sp_set, &s, sizeof s);
        sigemptyset_k(&s);
        if (row.blocked) sigaddset_k(&s, row.blocked);
        memcpy(l->l_sigmask, &s, sizeof s);
        struct nfs_rpc_request rep = {};
        rep.r_flags = row.softterm ? NFSR_SOFTTERM : 0;
        EXPECT_EQ(nfs_sigintr(m.nmp, &rep, row.with_thread ? l : nullptr), row.want);
    }
    memset(curlwp->l_sigpend.sp_set, 0, sizeof curlwp->l_sigpend.sp_set);
    memset(curlwp->l_proc->p_sigpend.sp_set, 0, sizeof curlwp->l_proc->p_sigpend.sp_set);
    memset(curlwp->l_sigmask, 0, sizeof curlwp->l_sigmask);
}

// On an interruptible mount a signal arriving while the caller waits makes
// the timer give the request up at its next tick; the caller's wait ends
// with EINTR without another send.
TEST_F(NfsTransport, SignalDuringTheWaitEndsTheCallWithEintr) {
    Server srv;
    srv.drop_next(100);
    BareOptions o;
    o.flags = NFSMNT_INT | NFSMNT_DUMBTIMR;
    o.timeo_ticks = 3000;
    BareMount m(srv, o);
    struct Job {
        NfsTransport* t;
        BareMount* m;
        Server* srv;
        int error = -1;
        int done = -1;
    } job{this, &m, &srv};
    struct lwp* caller = host::thread_start(
        "nfs caller",
        [](void* p) {
            auto* j = static_cast<Job*>(p);
            j->error = j->t->getattr(*j->m, *j->srv).error;
            j->done = hardclock_ticks;
        },
        &job, PRI_KERNEL);
    struct Kick {
        struct lwp* l;
    } kick{caller};
    struct lwp* signaller = host::thread_start(
        "signaller",
        [](void* p) {
            (void)kpause("sig", false, 20, nullptr);
            sigset_t s;
            sigemptyset_k(&s);
            sigaddset_k(&s, SIGINT);
            memcpy(static_cast<Kick*>(p)->l->l_sigpend.sp_set, &s, sizeof s);
        },
        &kick, PRI_KERNEL);
    nfs_host::join({caller, signaller});
    EXPECT_EQ(job.error, EINTR);
    EXPECT_EQ(srv.count(1), 1);
    EXPECT_LE(job.done, 20 + 500 + 1) << "at most one receive time-out after the signal";
}

// The timer runs while requests are queued or the server's hook has work,
// and stops otherwise; the hook is never called once removed.
namespace server_hook {
int calls;
int pending;
int hook() {
    calls++;
    return pending > 0 ? pending-- : 0;
}
}  // namespace server_hook

TEST_F(NfsTransport, TimerStopsWhenNothingIsOutstanding) {
    Server srv;
    BareMount m(srv);
    const uint64_t starts = nfs_timer_start_ev.ev_count, stops = nfs_timer_stop_ev.ev_count;
    EXPECT_EQ(getattr(m, srv).error, 0);
    nfs_host::Env::run_ticks(5);
    EXPECT_FALSE(callout_pending(&nfs_timer_ch));
    EXPECT_EQ(nfs_timer_start_ev.ev_count, starts + 1);
    EXPECT_EQ(nfs_timer_stop_ev.ev_count, stops + 1);

    server_hook::calls = 0;
    server_hook::pending = 3;
    nfs_timer_srvinit(server_hook::hook);
    nfs_timer_start();
    nfs_timer_start();  // already pending: not counted
    EXPECT_EQ(nfs_timer_start_ev.ev_count, starts + 2);
    nfs_host::Env::run_ticks(10);
    EXPECT_EQ(server_hook::calls, 4) << "three ticks with work, one without";
    EXPECT_FALSE(callout_pending(&nfs_timer_ch));
    server_hook::pending = 100;
    nfs_timer_start();
    nfs_host::Env::run_ticks(2);
    nfs_timer_srvfini();
    const int seen = server_hook::calls;
    nfs_host::Env::run_ticks(10);
    EXPECT_EQ(server_hook::calls, seen);
    EXPECT_FALSE(callout_pending(&nfs_timer_ch));
}

// ---- Streams.

// A server that closes the connection makes the client connect again and
// resend everything in flight on the mount; the outstanding count ends at
// zero.
TEST_F(NfsTransport, ReconnectResendsAndKeepsTheOutstandingCount) {
    Server srv;
    int n = 0;
    srv.on(3, 1, [&](Call&, Reply& r) {
        // The first call's reply is slow; the second call finds the server
        // closing the connection with both in flight.
        if (++n == 2) {
            r.hangup = true;
            return;
        }
        r.fattr3(srv.root_attr);
        r.delay = n == 1 ? 50 : 5;
    });
    BareOptions o;
    o.sotype = SOCK_STREAM;
    BareMount m(srv, o);
    ASSERT_EQ(m.error, 0);
    struct Job {
        NfsTransport* t;
        BareMount* m;
        Server* srv;
        nfs_host::Result r;
    } a{this, &m, &srv, {}}, b{this, &m, &srv, {}};
    auto run = [](void* p) {
        auto* j = static_cast<Job*>(p);
        j->r = j->t->getattr(*j->m, *j->srv);
    };
    struct lwp* la = host::thread_start("nfs a", run, &a, PRI_KERNEL);
    struct lwp* lb = host::thread_start("nfs b", run, &b, PRI_KERNEL);
    nfs_host::join({la, lb});
    EXPECT_EQ(a.r.error, 0);
    EXPECT_EQ(b.r.error, 0);
    EXPECT_EQ(srv.connects, 2);
    EXPECT_EQ(m.nmp->nm_sent, 0);
    // Every call reached the server again on the new connection with its
    // own xid, and the retransmitted flag tells the callers.
    std::vector<uint32_t> xids;
    for (const Call& c : srv.calls) xids.push_back(c.xid);
    ASSERT_EQ(xids.size(), 4u);
    EXPECT_EQ(std::set<uint32_t>(xids.begin(), xids.end()).size(), 2u) << "resent with their xids";
    EXPECT_EQ(a.r.rexmit + b.r.rexmit, 2) << "both were resent after the reconnect";
    EXPECT_EQ(a.r.rest.u32(), 2u) << "the attributes of the root";
}

// A record mark announcing more than the largest packet is a broken
// stream: logged, reconnected, the call resent.  A reply in two fragments
// is put together.
TEST_F(NfsTransport, StreamRecordMarks) {
    Log log;
    Server srv;
    srv.on(3, 1, [&](Call&, Reply& r) {
        r.fattr3(srv.root_attr);
        if (srv.count(1) == 0) {
            r.mark_set = true;
            r.mark = 0x80000000u | 65941;
        } else {
            r.two_fragments = true;
        }
    });
    BareOptions o;
    o.sotype = SOCK_STREAM;
    BareMount m(srv, o);
    const nfs_host::Result r = getattr(m, srv);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(srv.connects, 2);
    EXPECT_EQ(srv.count(1), 2);
    EXPECT_EQ(log.count("impossible packet length (65941) from nfs server srv:/export\n"), 1);
    Xdr rest = r.rest;
    EXPECT_EQ(rest.u32(), 2u);
    EXPECT_EQ(rest.u32(), 0755u);
    EXPECT_EQ(rest.left(), 84u - 8);
}

// A record whose second half comes after a receive time-out is put
// together from both halves.
TEST_F(NfsTransport, RecordSplitAcrossAReceiveTimeOutIsKeptWhole) {
    Server srv;
    srv.on(3, 1, [&](Call&, Reply& r) {
        r.fattr3(srv.root_attr);
        r.split = 40;
        r.split_delay = 700;
    });
    BareOptions o;
    o.sotype = SOCK_STREAM;
    o.flags = NFSMNT_SOFT | NFSMNT_DUMBTIMR;
    o.timeo_ticks = 1000;
    o.retrans = 2;
    BareMount m(srv, o);
    Log log;
    nfs_host::Result r = getattr(m, srv);
    EXPECT_EQ(log.count("short receive"), 0);
    EXPECT_EQ(srv.connects, 1);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(srv.count(1), 1);
    EXPECT_EQ(r.rest.u32(), 2u);
    EXPECT_EQ(r.rest.left(), 80u);
    EXPECT_EQ(hardclock_ticks, 700);
}

}  // namespace
