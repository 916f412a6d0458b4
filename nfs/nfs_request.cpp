// nfs_request: one NFS call from building its header to handing back the
// reply, with the receive loop any waiting thread may run for all of them,
// and the send lock of connection-oriented mounts.

#include <machine/cpu.h>

#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "nfs/nfs.h"
#include "nfs/nfs_request.h"
#include "nfs/nfsm_subs.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "nfs/nfsproto.h"
#include "nfs/rpcv2.h"
#include "nfs/xdr_subs.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/clock_intr.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace {

using reqq = itailq<&nfs_rpc_request::r_chain>;

const char* server_name(const struct nfs_mount_state* nmp) { return nmp->nm_mountp->mnt_stat.f_mntfromname; }

// Statuses that are the system error of the same number.
constexpr uint32_t kPassThrough[] = {1,  2,  5,  6,  13, 17, 18, 19, 20, 21, 22,
                                     27, 28, 30, 31, 60, 63, 66, 69, 70, 71};

// ---- Matching a reply.

// The trace record of a matched request; softnet_lock held.
void rtt_trace(const struct nfs_rpc_request* rep) {
    const struct nfs_mount_state* nmp = rep->r_nmp;
    const int cls = nfs_proct[rep->r_procnum];
    // The trace is a ring: pos wraps at NFSRTTLOGSIZ, so the newest record overwrites the oldest.
    // A request that was not timed is entered with 1000000 in place of a round-trip time.
    struct nfsrtt_rec* rt = &nfsrtt.r[nfsrtt.pos];
    rt->proc = rep->r_procnum;
    rt->rtt = (rep->r_flags & NFSR_TIMING) ? rep->r_rtt : 1000000;
    rt->rto = nfs_class_timeo(nmp, cls);
    rt->sent = nmp->nm_sent;
    rt->cwnd = nmp->nm_cwnd;
    // Class 0 has no estimator, so the arrays start with class 1 at index 0 and class 0 is
    // recorded as zero.
    rt->srtt = cls > 0 ? nmp->nm_srtt[cls - 1] : 0;
    rt->sdrtt = cls > 0 ? nmp->nm_sdrtt[cls - 1] : 0;
    rt->fsid = static_cast<uint32_t>(nmp->nm_mountp->mnt_stat.f_fsidx[0]);
    getmicrotime(&rt->tstamp);
    nfsrtt.pos = (nfsrtt.pos + 1) % NFSRTTLOGSIZ;
}

// What a matched reply tells the window and the estimator; softnet_lock
// held.  Only a request counted as sent leaves the outstanding count.
void account_reply(struct nfs_rpc_request* rep) {
    struct nfs_mount_state* nmp = rep->r_nmp;
    if (nfsrtton) rtt_trace(rep);
    if (rep->r_flags & NFSR_SENT) {
        // The window grows only when it was full. The step is about NFS_CWNDSCALE squared over the
        // window, with half the window added to round. At a window of 4 * NFS_CWNDSCALE each such
        // reply adds about a quarter of NFS_CWNDSCALE, so a whole window of replies opens it by
        // about one request.
        if (nmp->nm_cwnd <= nmp->nm_sent) {
            nmp->nm_cwnd += (NFS_CWNDSCALE * NFS_CWNDSCALE + (nmp->nm_cwnd >> 1)) / nmp->nm_cwnd;
            if (nmp->nm_cwnd > NFS_MAXCWND) nmp->nm_cwnd = NFS_MAXCWND;
        }
        // The flag goes together with the count: dequeue tests the same flag, so a request is
        // never subtracted twice.
        rep->r_flags &= ~NFSR_SENT;
        nmp->nm_sent -= NFS_CWNDSCALE;
    }
    const int cls = nfs_proct[rep->r_procnum];
    if ((rep->r_flags & NFSR_TIMING) && cls > 0) {
        int* srtt = &nmp->nm_srtt[cls - 1];
        int* sdrtt = &nmp->nm_sdrtt[cls - 1];
        // The smoothed time is kept times 8 and the deviation times 4, so the shifts give gains of
        // 1/8 and 1/4. With srtt 80 (10 ticks), sdrtt 16 (4 ticks) and r_rtt 13, t is 14 - 10 = 4;
        // srtt becomes 84 (10.5 ticks) and sdrtt gains 4 - 4 = 0.
        const int t = rep->r_rtt + 1 - (*srtt >> 3);
        *srtt += t;
        *sdrtt += (t < 0 ? -t : t) - (*sdrtt >> 2);
    }
    nmp->nm_timeouts = 0;
}

// Stores mrep in the first waiting request with its xid, of any mount.
// Returns that request, or null when none waits for it.
struct nfs_rpc_request* match_reply(uint32_t xid, struct mbuf* mrep, struct mbuf* md, char* dpos) {
    mutex_enter(softnet_lock);
    struct nfs_rpc_request* found = nullptr;
    for (struct nfs_rpc_request* rp : reqq(nfs_reqq)) {
        // A request that already holds a reply is passed over, so a second reply to a
        // retransmitted call matches nothing and wait_reply drops it as unexpected.
        if (rp->r_mrep != nullptr || rp->r_xid != xid) continue;
        found = rp;
        rp->r_md = md;
        rp->r_dpos = dpos;
        account_reply(rp);
        // Stored last, after the cursor and the accounting, because a non-null r_mrep is what
        // tells the waiting thread that its reply is in.
        rp->r_mrep = mrep;
        break;
    }
    mutex_exit(softnet_lock);
    return found;
}

// ---- Receiving one message.

struct kernel_uio {
    struct uio uio;
    struct iovec iov;
    // With a null buf there is no segment to copy into: uio_resid is then only a limit, and the
    // data comes back as an mbuf chain. The uio points at the iovec in this same object, so a copy
    // would still refer to the original's segment.
    kernel_uio(void* buf, size_t len) : uio{}, iov{buf, len} {
        uio.uio_iov = &iov;
        uio.uio_iovcnt = buf != nullptr ? 1 : 0;
        uio.uio_resid = len;
        uio.uio_rw = UIO_READ;
        uio.uio_vmspace = proc0.p_vmspace;
    }
};

// EINTR once the request is given up, EALREADY once a receiver of another
// mount stored its reply; 0 to keep waiting.
int waiting_verdict(const struct nfs_rpc_request* rep) {
    // Giving up is tested first, so a request that was both terminated and answered ends with
    // EINTR.
    if (rep->r_flags & NFSR_SOFTTERM) return EINTR;
    if (rep->r_mrep != nullptr) return EALREADY;
    return 0;
}

int receive_dgram(struct nfs_rpc_request* rep, struct mbuf** mp) {
    struct nfs_mount_state* nmp = rep->r_nmp;
    struct socket* so = nmp->nm_so;
    if (so == nullptr) return EACCES;
    const bool want_from = !(so->so_state & SS_ISCONNECTED);
    int error;
    for (;;) {
        // Built anew on each pass, so a repeated receive starts with the full limit. EWOULDBLOCK
        // is the socket's receive timeout, and it is what gives this loop its chance to look at
        // the request again.
        kernel_uio k(nullptr, 1000000);
        struct mbuf* from = nullptr;
        int flags = 0;
        error = (*so->so_receive)(so, want_from ? &from : nullptr, &k.uio, mp, nullptr, &flags);
        m_freem(from);
        if (error != EWOULDBLOCK) break;
        if (const int v = waiting_verdict(rep); v != 0) return v;
    }
    // A receive that succeeds without data is reported as a broken connection, so callers never
    // see success with a null *mp.
    if (error == 0 && *mp == nullptr) error = EPIPE;
    return error;
}

// Resends what a failed send or a reconnect left marked; the send lock is
// held.  A resend that fails again reconnects.
int stream_resend(struct nfs_rpc_request* rep, struct lwp* l) {
    struct nfs_mount_state* nmp = rep->r_nmp;
    for (;;) {
        // The loop returns 0 only after finding a socket and the request unmarked. A send or a
        // reconnect that worked therefore goes round once more, and a mark set by the reconnect is
        // handled before anyone waits for a reply.
        if (const int v = waiting_verdict(rep); v != 0) return v;
        struct socket* so = nmp->nm_so;
        int error = 0;
        if (so == nullptr) {
            error = nfs_reconnect(rep);
        } else {
            mutex_enter(softnet_lock);
            const bool resend = (rep->r_flags & NFSR_MUSTRESEND) != 0;
            if (resend) {
                nfsstats.rpcretries++;
                // Once a call has gone out twice, its reply could answer either transmission, so
                // it is no longer timed and cannot distort the estimator.
                rep->r_rtt = 0;
                rep->r_flags &= ~NFSR_TIMING;
            }
            mutex_exit(softnet_lock);
            if (!resend) return 0;
            // A copy is sent; r_mreq stays whole for further retransmissions.
            struct mbuf* m = m_copym(rep->r_mreq, 0, M_COPYALL, MBUF_WAIT);
            error = nfs_send(so, nmp->nm_nam, m, rep, l);
            if (error == EINTR || error == ERESTART) return error;
            // A send the transport took back (marked for resending) is a
            // failure too: the connection is made afresh.
            if (error != 0 || (rep->r_flags & NFSR_MUSTRESEND)) error = nfs_reconnect(rep);
        }
        if (error != 0) return error;
    }
}

// Reads exactly len bytes (into buf, or as a chain into *mp).
int stream_read(struct nfs_rpc_request* rep, struct socket* so, void* buf, size_t len, struct mbuf** mp,
                size_t* got, bool mark) {
    // The uio lives outside the loop so that uio_resid keeps counting down over repeated receives,
    // which makes len minus the rest the total read.
    kernel_uio k(buf, len);
    int error;
    for (;;) {
        int flags = MSG_WAITALL;
        error = (*so->so_receive)(so, nullptr, &k.uio, mp, nullptr, &flags);
        // A signal may end the wait for a record mark, which is where a thread sits idle between
        // replies. Inside a fragment EINTR and ERESTART are retried instead, since leaving there
        // would make the next reader take reply data for a record mark.
        if (error != EWOULDBLOCK && (mark || (error != EINTR && error != ERESTART))) break;
        if (error == EWOULDBLOCK) {
            if (const int v = waiting_verdict(rep); v != 0) return v;
            // Waiting for a mark also has a retry limit. EPIPE makes receive_stream reconnect, so
            // a silent connection is replaced, not waited on forever.
            if (mark && rep->r_rexmit >= rep->r_nmp->nm_retry) {
                nfsstats.rpctimeouts++;
                error = EPIPE;
                break;
            }
        }
    }
    *got = len - k.uio.uio_resid;
    return error;
}

// One record: its fragments put together (at most NFS_MAXPACKET bytes).
int stream_record(struct nfs_rpc_request* rep, struct socket* so, struct mbuf** mp) {
    struct nfs_mount_state* nmp = rep->r_nmp;
    size_t total = 0;
    for (;;) {
        uint32_t mark = 0;
        size_t got = 0;
        int error = stream_read(rep, so, &mark, 4, nullptr, &got, true);
        // Nothing read at all is the peer closing between records and is not logged; one to three
        // bytes is a record cut short. Both end as EPIPE.
        if (error == 0 && got < 4) {
            if (got > 0) log(LOG_INFO, "short receive (%lu/%lu) from nfs server %s\n", static_cast<u_long>(got), 4ul, server_name(nmp));
            error = EPIPE;
        }
        if (error != 0) return error;
        // The top bit of the mark says last fragment and the other 31 bits give the length:
        // 0x80000064 is a final fragment of 100 bytes.
        mark = ntohl(mark);
        const size_t len = mark & RPC_FRAGLEN;
        // Compared by subtraction so that a huge length cannot wrap the sum. total never passes
        // NFS_MAXPACKET, so the difference cannot wrap either.
        if (len > NFS_MAXPACKET - total) {
            log(LOG_ERR, "%s (%d) from nfs server %s\n", "impossible packet length", static_cast<int>(len + total),
                server_name(nmp));
            return EFBIG;
        }
        struct mbuf* frag = nullptr;
        error = stream_read(rep, so, nullptr, len, &frag, &got, false);
        if (error == 0 && got < len) {
            if (got > 0) log(LOG_INFO, "short receive (%lu/%d) from nfs server %s\n", static_cast<u_long>(got), static_cast<int>(len), server_name(nmp));
            error = EPIPE;
        }
        if (error != 0) {
            // Only the fragment in hand is freed here. Earlier ones stay in *mp, which
            // receive_stream frees before it reconnects.
            m_freem(frag);
            return error;
        }
        total += len;
        if (*mp == nullptr)
            *mp = frag;
        else if (frag != nullptr)
            m_cat(*mp, frag);
        // Empty fragments leave no chain, so a record made up of nothing else counts as a broken
        // connection.
        if (mark & RPC_LASTFRAG) return *mp != nullptr ? 0 : EPIPE;
    }
}

int receive_seqpacket(struct nfs_rpc_request* rep, struct socket* so, struct mbuf** mp) {
    int error;
    int flags;
    for (;;) {
        kernel_uio k(nullptr, 100000000);
        struct mbuf* control = nullptr;
        flags = 0;
        error = (*so->so_receive)(so, nullptr, &k.uio, mp, &control, &flags);
        m_freem(control);
        if (error == EWOULDBLOCK) {
            if (const int v = waiting_verdict(rep); v != 0) return v;
            continue;
        }
        // A receive that brought only control data is repeated. The control pointer is merely
        // compared here, its chain having been freed above.
        if (error != 0 || *mp != nullptr || control == nullptr) break;
    }
    if (error == 0 && *mp != nullptr && !(flags & MSG_EOR)) printf("Egad!!\n");
    if (error == 0 && *mp == nullptr) error = EPIPE;
    return error;
}

// A connection-oriented receive: resend what must be, then one record;
// a broken connection is made again and the whole thing retried.
int receive_stream(struct nfs_rpc_request* rep, struct mbuf** mp, struct lwp* l) {
    struct nfs_mount_state* nmp = rep->r_nmp;
    int error = nfs_sndlock(nmp, rep);
    if (error != 0) return error;
    for (;;) {
        error = stream_resend(rep, l);
        if (error != 0) break;
        // The send lock covers resending and reconnecting but not the receive, which may sleep for
        // long while other threads need to send. Every break out of this loop holds the lock and
        // every return inside it does not.
        nfs_sndunlock(nmp);
        struct socket* so = nmp->nm_so;
        if (so == nullptr)
            error = EPIPE;
        else if (nmp->nm_sotype == SOCK_STREAM)
            error = stream_record(rep, so, mp);
        else
            error = receive_seqpacket(rep, so, mp);
        if (error == 0 || error == EINTR || error == ERESTART || error == EALREADY) return error;
        // stream_record appends to whatever *mp holds, so a partial record from the old connection
        // must be gone before the next try.
        m_freem(*mp);
        *mp = nullptr;
        if (error != EPIPE) log(LOG_INFO, "receive error %d from nfs server %s\n", error, server_name(nmp));
        error = nfs_sndlock(nmp, rep);
        if (error != 0) return error;
        error = nfs_reconnect(rep);
        if (error != 0) break;
    }
    nfs_sndunlock(nmp);
    return error;
}

int receive(struct nfs_rpc_request* rep, struct mbuf** mp, struct lwp* l) {
    *mp = nullptr;
    if (rep->r_nmp->nm_sotype == SOCK_DGRAM) return receive_dgram(rep, mp);
    return receive_stream(rep, mp, l);
}

// Another mount's waiter may sleep on its own receive lock.
void wake_owner(struct nfs_rpc_request* rp, struct nfs_mount_state* nmp) {
    if (rp->r_nmp == nmp) return;
    mutex_enter(&rp->r_nmp->nm_lock);
    cv_broadcast(&rp->r_nmp->nm_rcvcv);
    mutex_exit(&rp->r_nmp->nm_lock);
}

// Receives until rep's reply is in: any message received is matched to
// whichever request waits for it.
int wait_reply(struct nfs_rpc_request* rep, struct lwp* l) {
    struct nfs_mount_state* nmp = rep->r_nmp;
    for (;;) {
        int error = nfs_rcvlock(nmp, rep);
        // While this thread waited for the receive lock, another one received its reply. The lock
        // is not held then, so there is nothing to release.
        if (error == EALREADY) return 0;
        if (error != 0) return error;
        mutex_enter(&nmp->nm_lock);
        // nm_waiters counts the threads inside receive for this mount; each one leaving signals
        // nm_disconcv so that a sleeper there can look at the count again.
        nmp->nm_waiters++;
        mutex_exit(&nmp->nm_lock);
        struct mbuf* mrep = nullptr;
        error = receive(rep, &mrep, l);
        mutex_enter(&nmp->nm_lock);
        nmp->nm_waiters--;
        cv_signal(&nmp->nm_disconcv);
        mutex_exit(&nmp->nm_lock);
        if (error != 0) {
            nfs_rcvunlock(nmp);
            if (error == EALREADY) return 0;
            // Past this test only a datagram mount remains, with an error that need not end the
            // call, such as a refused port while the server restarts. The timer's retransmissions
            // go on, so the receive is tried again.
            if ((nmp->nm_iflag & NFSMNT_DISMINPROG) || error == EINTR || error == ERESTART || error == EWOULDBLOCK ||
                (nmp->nm_soflags & PR_CONNREQUIRED))
                return error;
            // A datagram mount without a socket never gets one back: waiting
            // on would spin.
            struct socket* so = nmp->nm_so;
            if (so == nullptr) return error;
            solock(so);
            // The error kept in the socket is cleared so that the next receive does not report it
            // again.
            so->so_error = 0;
            sounlock(so);
            continue;
        }
        struct nfsm_parse pc = {mrep, mtod(mrep, char*)};
        uint32_t* tl = nullptr;
        // The first two words are the xid and the message direction. Anything too short for them,
        // or not a reply, is counted and dropped, and waiting goes on.
        if (nfsm_dissect(&pc, 2 * NFSX_UNSIGNED, &tl) != 0 || tl[1] != rpc_reply) {
            nfsstats.rpcinvalid++;
            m_freem(mrep);
            nfs_rcvunlock(nmp);
            continue;
        }
        // The match is made before the receive lock is released, so the thread that gets the lock
        // next can find its reply already stored. The xid is compared as the raw word from the
        // wire, without byte swapping.
        struct nfs_rpc_request* rp = match_reply(tl[0], mrep, pc.md, pc.dpos);
        nfs_rcvunlock(nmp);
        if (rp == nullptr) {
            nfsstats.rpcunexpected++;
            m_freem(mrep);
            continue;
        }
        if (rp == rep) return 0;
        wake_owner(rp, nmp);
    }
}

// ---- Building, sending, finishing.

struct mbuf* build_call(struct nfs_mount_state* nmp, struct mbuf* mrest, int procnum, kauth_cred_t cred,
                        uint32_t* xidp) {
    int len = 0;
    for (struct mbuf* m = mrest; m != nullptr; m = m->m_next) len += m->m_len;
    const u_int ngroups = kauth_cred_ngroups(cred);
    // The credential's groups are cut to the number the mount allows, and the authenticator's size
    // is computed from the reduced count.
    const int ng = static_cast<int>(ngroups < static_cast<u_int>(nmp->nm_numgrps) ? ngroups : nmp->nm_numgrps);
    struct mbuf* mlast = nullptr;
    struct mbuf* m = nfsm_rpchead(cred, nmp->nm_flag, procnum, RPCX_UNIXCRED(ng), mrest, len, &mlast, xidp);
    // On a byte stream the call goes out as one final fragment. The packet length now includes the
    // mark itself, which is subtracted: a call of 120 bytes gets the mark 0x80000078.
    if (nmp->nm_sotype == SOCK_STREAM) {
        m = m_prepend_len(m, NFSX_UNSIGNED, MBUF_WAIT);
        *mtod(m, uint32_t*) = htonl(RPC_LASTFRAG | static_cast<uint32_t>(m->m_pkthdr.pktlen - NFSX_UNSIGNED));
    }
    return m;
}

// Queues the request and sends its first transmission unless the window
// is full (the timer sends it then).
int queue_and_send(struct nfs_rpc_request* rep, struct lwp* l) {
    struct nfs_mount_state* nmp = rep->r_nmp;
    rep->r_retry = (nmp->nm_flag & NFSMNT_SOFT) ? nmp->nm_retry : NFS_HARDRETRY;
    rep->r_rexmit = 0;
    rep->r_rtt = 0;
    // Assigning the whole word also drops what an earlier round left behind when nfs_request sends
    // the same request again after a try-later pause.
    rep->r_flags = nfs_proct[rep->r_procnum] != 0 ? NFSR_TIMING : 0;
    rep->r_mrep = nullptr;
    nfsstats.rpcrequests++;
    mutex_enter(softnet_lock);
    // Queued before it is sent, since a reply can arrive before nfs_send returns and match_reply
    // searches only this queue.
    reqq(nfs_reqq).insert_tail(rep);
    nfs_timer_start();
    // Only datagram mounts without NFSMNT_DUMBTIMR are held back by the window. Returning 0
    // without having sent anything lets the caller go on to wait for the reply as usual.
    if (nmp->nm_so == nullptr ||
        (nmp->nm_sotype == SOCK_DGRAM && !(nmp->nm_flag & NFSMNT_DUMBTIMR) && nmp->nm_sent >= nmp->nm_cwnd)) {
        rep->r_rtt = -1;
        mutex_exit(softnet_lock);
        return 0;
    }
    mutex_exit(softnet_lock);
    const bool connected = (nmp->nm_soflags & PR_CONNREQUIRED) != 0;
    int error = connected ? nfs_sndlock(nmp, rep) : 0;
    if (error == 0) {
        struct mbuf* m = m_copym(rep->r_mreq, 0, M_COPYALL, MBUF_WAIT);
        error = nfs_send(nmp->nm_so, nmp->nm_nam, m, rep, l);
        if (connected) nfs_sndunlock(nmp);
    }
    mutex_enter(softnet_lock);
    // softnet_lock was dropped during the send, so the request may already have been counted
    // elsewhere; testing NFSR_SENT keeps it counted once. If the reply has already been matched,
    // the count added here is taken back by dequeue.
    if (error == 0 && !(rep->r_flags & (NFSR_MUSTRESEND | NFSR_SENT))) {
        nmp->nm_sent += NFS_CWNDSCALE;
        rep->r_flags |= NFSR_SENT;
    }
    mutex_exit(softnet_lock);
    return error;
}

// Once off the queue, no receiver can store a reply in the request, so r_mrep is settled and the
// request may be freed. A call that ends without a reply gives its share of the window back here.
void dequeue(struct nfs_rpc_request* rep) {
    mutex_enter(softnet_lock);
    reqq(nfs_reqq).remove(rep);
    if (rep->r_flags & NFSR_SENT) {
        rep->r_flags &= ~NFSR_SENT;
        rep->r_nmp->nm_sent -= NFS_CWNDSCALE;
    }
    mutex_exit(softnet_lock);
}

// The RPC reply header: 0 with the cursor at the NFS status, else the
// error (the reply stays for the caller to free).
int check_rpc_reply(struct nfsm_parse* pc) {
    uint32_t* tl = nullptr;
    // wait_reply left the cursor after the direction word, so these are the reply status, the
    // verifier's flavor and its length. In a denied reply the second word is the reason for the
    // rejection, which the next line relies on.
    if (int error = nfsm_dissect(pc, 3 * NFSX_UNSIGNED, &tl); error != 0) return error;
    if (tl[0] != rpc_msgaccepted) return tl[1] == rpc_mismatch ? EOPNOTSUPP : EACCES;
    const uint32_t verflen = fxdr_unsigned(tl[2]);
    // The bound comes before the rounding and the cast to int, so neither can overflow. The
    // verifier is padded to four bytes on the wire: a length of 5 skips 8.
    if (verflen > RPCAUTH_MAXSIZ) return EBADRPC;
    if (verflen > 0)
        if (int error = nfsm_adv(pc, static_cast<int>((verflen + 3) & ~3u)); error != 0) return error;
    if (int error = nfsm_dissect(pc, NFSX_UNSIGNED, &tl); error != 0) return error;
    return tl[0] == 0 ? 0 : EPROTONOSUPPORT;
}

// The error number of a non-zero NFS status.
int status_error(uint32_t status, bool v3) {
    for (uint32_t s : kPassThrough)
        if (status == s) return static_cast<int>(s);
    if (status == NFSERR_NOTSUPP) return ENOTSUP;
    // nfs_request handles this status itself on version 3, by waiting and trying again; version 2
    // callers get an ordinary I/O error.
    if (status == NFSERR_TRYLATER && !v3) return EIO;
    return EINVAL;
}

// Sleeps out a try-later pause in one-second naps.  0, or EINTR on an
// interruptible mount with a signal.
int trylater_wait(struct nfs_rpc_request* rep, int delay) {
    // Both the nap count and the uptime limit the pause: a delay of 4 takes at most four naps,
    // fewer if the naps run long. The naps do not catch signals, so one is noticed only when the
    // current nap ends.
    const time_t until = time_uptime + delay;
    for (int i = 0; i < delay && time_uptime < until; i++) {
        (void)kpause("nfstrylater", false, hz, nullptr);
        if (nfs_sigintr(rep->r_nmp, rep, rep->r_lwp) != 0) return EINTR;
    }
    return 0;
}

// The request must be off the queue. A reply in r_mrep is not freed, since its ownership is
// settled separately.
void free_request(struct nfs_rpc_request* rep) {
    m_freem(rep->r_mreq);
    kmem_free(rep, sizeof *rep);
}

}  // namespace

extern "C" {

// Takes over mrest. On 0 the reply and the cursor behind the status go to the caller, who frees
// the chain. A version 3 error status also hands over the reply, as it may carry attributes, and
// marks this with NFSERR_RETERR in the return value. Any other error leaves mrp, mdp and dposp
// untouched.
int nfs_request(struct nfs_node* np, struct mbuf* mrest, int procnum, struct lwp* l, kauth_cred_t cred,
                struct mbuf** mrp, struct mbuf** mdp, char** dposp, int* rexmitp) {
    struct vnode* vp = NFSTOV(np);
    struct nfs_mount_state* nmp = VFSTONFS(vp->v_mount);
    const bool v3 = (nmp->nm_flag & NFSMNT_NFSV3) != 0;
    // The mount call refuses Kerberos: no authenticator but AUTH_UNIX is built.
    KASSERT(!(nmp->nm_flag & NFSMNT_KERB));
    if (rexmitp != nullptr) *rexmitp = 0;
    auto* rep = static_cast<struct nfs_rpc_request*>(kmem_zalloc(sizeof(struct nfs_rpc_request), KM_SLEEPOK));
    rep->r_nmp = nmp;
    rep->r_procnum = procnum;
    rep->r_lwp = l;
    rep->r_mreq = build_call(nmp, mrest, procnum, cred, &rep->r_xid);
    int delay = 1;
    for (;;) {
        int error = queue_and_send(rep, l);
        // With EPIPE or EWOULDBLOCK the send failed but the request is still queued, so it can be
        // sent again while this thread waits. Other send errors end the call.
        if (error == 0 || error == EPIPE || error == EWOULDBLOCK) error = wait_reply(rep, l);
        dequeue(rep);
        // Datagram mounts report the number of retransmissions, the others only whether there was
        // one.
        if (rexmitp != nullptr)
            *rexmitp = nmp->nm_sotype == SOCK_DGRAM ? rep->r_rexmit : (rep->r_flags & NFSR_REXMITTED) ? 1 : 0;
        struct mbuf* mrep = rep->r_mrep;
        if (error != 0) {
            // A reply may have been stored even though the wait failed, for instance when a signal
            // came first; it is freed with the request.
            m_freem(mrep);
            free_request(rep);
            return error;
        }
        if (mrep == nullptr) panic("nfsreply nil");
        if (rep->r_flags & NFSR_TPRINTFMSG) (void)nfs_msg(l, server_name(nmp), "is alive again");
        struct nfsm_parse pc = {rep->r_md, rep->r_dpos};
        error = check_rpc_reply(&pc);
        uint32_t* tl = nullptr;
        // The null procedure returns no status word. tl stays null for it and the status below is
        // taken as 0.
        if (error == 0 && procnum != NFSPROC_NULL) error = nfsm_dissect(&pc, NFSX_UNSIGNED, &tl);
        if (error != 0) {
            m_freem(mrep);
            free_request(rep);
            return error;
        }
        const uint32_t status = tl != nullptr ? fxdr_unsigned(*tl) : 0;
        if (status == NFSERR_TRYLATER && v3) {
            m_freem(mrep);
            rep->r_mrep = nullptr;
            error = trylater_wait(rep, delay);
            if (error != 0) {
                free_request(rep);
                return error;
            }
            // The pause doubles with each try-later answer: 1, 2, 4 seconds and so on up to
            // NFS_TRYLATERMAX.
            delay = delay * 2 > NFS_TRYLATERMAX ? NFS_TRYLATERMAX : delay * 2;
            // The new xid makes this a new call to the server, whose duplicate-request cache could
            // otherwise repeat the old answer. Late replies to the earlier transmission no longer
            // match either.
            nfs_renewxid(rep);
            continue;
        }
        free_request(rep);
        if (status == 0) {
            *mrp = mrep;
            *mdp = pc.md;
            *dposp = pc.dpos;
            return 0;
        }
        error = status_error(status, v3);
        // The server no longer knows the handle, so names cached for this vnode must not lead to
        // it again.
        if (status == NFSERR_STALE) cache_purge(vp);
        if (!v3) {
            m_freem(mrep);
            return error;
        }
        *mrp = mrep;
        *mdp = pc.md;
        *dposp = pc.dpos;
        return static_cast<int>(static_cast<uint32_t>(error) | NFSERR_RETERR);
    }
}

void nfs_renewxid(struct nfs_rpc_request* req) {
    const uint32_t xid = nfs_getxid();
    // The xid is the first word of the call, behind the record mark on a byte stream. It is
    // overwritten in place, so the message length and the mark stay valid. r_xid takes the same
    // raw word, which match_reply compares with the wire.
    const int off = req->r_nmp->nm_sotype == SOCK_STREAM ? NFSX_UNSIGNED : 0;
    m_copyback(req->r_mreq, off, NFSX_UNSIGNED, &xid);
    req->r_xid = xid;
}

// Returns 0 with the lock held, or EINTR without it. rep may be null, in which case there is no
// thread whose signals could be checked.
int nfs_sndlock(struct nfs_mount_state* nmp, struct nfs_rpc_request* rep) {
    struct lwp* l = rep != nullptr ? rep->r_lwp : nullptr;
    bool catch_p = (nmp->nm_flag & NFSMNT_INT) != 0;
    const bool intr = catch_p;
    int error = 0;
    mutex_enter(&nmp->nm_lock);
    while (nmp->nm_iflag & NFSMNT_SNDLOCK) {
        if (nfs_sigintr(nmp, rep, l) != 0) {
            error = EINTR;
            break;
        }
        // Only the first sleep catches signals. If a signal that nfs_sigintr does not accept stays
        // pending, every further catching sleep would return at once and the loop would spin, so
        // later sleeps are timed at two seconds and the check is repeated after each.
        if (catch_p) {
            (void)cv_wait_sig(&nmp->nm_sndcv, &nmp->nm_lock);
            catch_p = false;
        } else if (intr) {
            (void)cv_timedwait(&nmp->nm_sndcv, &nmp->nm_lock, 2 * hz);
        } else {
            cv_wait(&nmp->nm_sndcv, &nmp->nm_lock);
        }
    }
    if (error == 0) nmp->nm_iflag |= NFSMNT_SNDLOCK;
    mutex_exit(&nmp->nm_lock);
    return error;
}

void nfs_sndunlock(struct nfs_mount_state* nmp) {
    mutex_enter(&nmp->nm_lock);
    if (!(nmp->nm_iflag & NFSMNT_SNDLOCK)) panic("nfs sndunlock");
    nmp->nm_iflag &= ~NFSMNT_SNDLOCK;
    // One waiter is enough to wake, as only one can take the lock; it tests the flag again before
    // doing so.
    cv_signal(&nmp->nm_sndcv);
    mutex_exit(&nmp->nm_lock);
}

}  // extern "C"
