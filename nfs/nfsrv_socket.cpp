// The server's side of its sockets: the record of a served socket, the
// upcall that notices data, reception of datagrams and streams, cutting
// the record-marked stream into RPC records, the hand-off of a socket with
// work to an idle thread, reply sending in queue order, and tear-down.
//
// Receiving and parsing run in the server threads, never in the upcall,
// and only in the one thread that holds a record's busy flag; so the raw
// stream, the fragments and the record queue need no mutex of their own.
#include "nfs/nfsrv_socket.h"

#include "lib/libkern/libkern.h"
#include "netinet/in.h"
#include "nfs/nfs_request.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"

kmutex_t nfsd_lock;
struct nfs_socket_head nfssvc_sockhead;
struct nfs_socket_head nfssvc_sockpending;
struct nfsrv_socket* nfs_udpsock;
struct nfsrv_socket* nfs_udp6sock;
struct nfsd_idle_head_t nfsd_idle_head;
int nfsd_head_flag;

namespace {

using sockq = itailq<&nfsrv_socket::ns_all>;
using pendq = itailq<&nfsrv_socket::ns_pending>;
using idleq = islist<&nfsd_thread::nfsd_idle>;
using sendq = isimpleq<&nfsrv_request::nd_sendq>;
using timerq = ilist<&nfsrv_request::nd_tq>;
using uidlru = itailq<&nfs_nickname_map::nu_lru>;

// A receive of at most len bytes as an mbuf chain: no buffer, kernel space.
struct chain_uio {
    struct uio uio{};
    explicit chain_uio(size_t len) {
        uio.uio_resid = len;
        uio.uio_rw = UIO_READ;
        uio.uio_vmspace = proc0.p_vmspace;
    }
};

// The valid flag only ever goes from set to clear, and a record whose
// reference count is zero has nobody left to clear it: where nfsd_lock is
// held the flag is read without ns_lock, which would order two mutexes.
bool valid_unlocked(const struct nfsrv_socket* slp) NO_THREAD_SAFETY_ANALYSIS {
    return (__atomic_load_n(&slp->ns_flag, __ATOMIC_RELAXED) & NS_VALID) != 0;
}

bool is_stream(const struct nfsrv_socket* slp) { return slp->ns_so->so_type == SOCK_STREAM; }

struct mbuf* chain_last(struct mbuf* m) {
    if (m == nullptr) return nullptr;
    while (m->m_next != nullptr) m = m->m_next;
    return m;
}

// Empty mbufs the record mark left in front, dropped so that the parse
// starts at a byte.
struct mbuf* skip_empty(struct mbuf* m) {
    while (m != nullptr && m->m_len == 0 && m->m_next != nullptr) m = m_free(m);
    return m;
}

int chain_bytes(const struct mbuf* m) {
    int n = 0;
    for (; m != nullptr; m = m->m_next) n += m->m_len;
    return n;
}

void append_record(struct nfsrv_socket* slp, struct mbuf* rec) {
    slp->ns_reccc += chain_bytes(rec);
    rec->m_nextpkt = nullptr;
    if (slp->ns_rec == nullptr)
        slp->ns_rec = rec;
    else
        slp->ns_recend->m_nextpkt = rec;
    slp->ns_recend = rec;
}

void append_chain(struct mbuf** head, struct mbuf* m) {
    if (*head == nullptr)
        *head = m;
    else
        chain_last(*head)->m_next = m;
}

}  // namespace

// ---- Records.

struct nfsrv_socket* nfsrv_sockalloc(void) NO_THREAD_SAFETY_ANALYSIS {
    auto* slp = static_cast<struct nfsrv_socket*>(kmem_zalloc(sizeof(struct nfsrv_socket), KM_SLEEPOK));
    mutex_init(&slp->ns_lock, MUTEX_DEFAULT, SPL_SOFTNET);
    mutex_init(&slp->ns_alock, MUTEX_DEFAULT, SPL_SOFTNET);
    mutex_init(&slp->ns_uidlock, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&slp->ns_cv, "nfsdsock");
    uidlru(slp->ns_uidlruhead).init();
    sendq(slp->ns_sendq).init();
    mutex_guard g(&nfsd_lock);
    sockq(nfssvc_sockhead).insert_tail(slp);
    return slp;
}

void nfsrv_sockinstall(struct nfsrv_socket* slp, struct file* fp, struct socket* so, struct mbuf* nam) {
    {
        mutex_guard g(&fp->f_mutex);
        fp->f_refs++;
    }
    slp->ns_so = so;
    slp->ns_nam = nam;
    slp->ns_fp = fp;
    slp->ns_sflag = 0;
    slp->ns_cc = 0;
    slp->ns_reclen = 0;
    slp->ns_recsize = 0;
    {
        mutex_guard g(&slp->ns_lock);
        slp->ns_flag = NS_VALID;
    }
    {
        mutex_guard g(&slp->ns_alock);
        slp->ns_aflag = NS_A_NEEDRECV;
    }
    {
        mutex_guard g(&nfsd_lock);
        slp->ns_gflag = 0;
    }
    solock(so);
    so->so_upcallarg = slp;
    so->so_upcall = nfsrv_soupcall;
    so->so_rcv.sb_flags |= SB_UPCALL;
    sounlock(so);
    mutex_guard g(&nfsd_lock);
    nfsrv_wakenfsd(slp);
}

void nfsrv_slpderef(struct nfsrv_socket* slp) {
    {
        mutex_guard g(&nfsd_lock);
        if (--slp->ns_sref > 0 || valid_unlocked(slp)) return;
        sockq(nfssvc_sockhead).remove(slp);
    }
    if (slp->ns_fp != nullptr) (void)closef(slp->ns_fp);
    m_freem(slp->ns_nam);
    cv_destroy(&slp->ns_cv);
    mutex_destroy(&slp->ns_uidlock);
    mutex_destroy(&slp->ns_alock);
    mutex_destroy(&slp->ns_lock);
    kmem_free(slp, sizeof(*slp));
}

// ---- The busy flag and the asynchronous flags.

int nfsdsock_lock(struct nfsrv_socket* slp, bool waitok) {
    mutex_guard g(&slp->ns_lock);
    while ((slp->ns_flag & (NS_BUSY | NS_VALID)) == (NS_BUSY | NS_VALID)) {
        if (!waitok) return EWOULDBLOCK;
        cv_wait(&slp->ns_cv, &slp->ns_lock);
    }
    if ((slp->ns_flag & NS_VALID) == 0) return EINVAL;
    slp->ns_flag |= NS_BUSY;
    return 0;
}

void nfsdsock_unlock(struct nfsrv_socket* slp) {
    mutex_guard g(&slp->ns_lock);
    if ((slp->ns_flag & NS_BUSY) == 0) panic("nfsdsock_unlock: not busy");
    slp->ns_flag &= ~NS_BUSY;
    cv_broadcast(&slp->ns_cv);
}

int nfsdsock_drain(struct nfsrv_socket* slp) {
    mutex_guard g(&slp->ns_lock);
    if ((slp->ns_flag & NS_VALID) == 0) return EINVAL;
    slp->ns_flag &= ~NS_VALID;
    while (slp->ns_flag & NS_BUSY) cv_wait(&slp->ns_cv, &slp->ns_lock);
    return 0;
}

bool nfsdsock_valid(struct nfsrv_socket* slp) {
    mutex_guard g(&slp->ns_lock);
    return (slp->ns_flag & NS_VALID) != 0;
}

void nfsdsock_setbits(struct nfsrv_socket* slp, int bits) {
    mutex_guard g(&slp->ns_alock);
    slp->ns_aflag |= bits;
}

void nfsdsock_clearbits(struct nfsrv_socket* slp, int bits) {
    mutex_guard g(&slp->ns_alock);
    slp->ns_aflag &= ~bits;
}

// A hint only: the flags are set again by whoever makes them true.
bool nfsdsock_testbits(struct nfsrv_socket* slp, int bits) NO_THREAD_SAFETY_ANALYSIS {
    return (__atomic_load_n(&slp->ns_aflag, __ATOMIC_RELAXED) & bits) != 0;
}

// ---- Waking threads.

void nfsrv_wakenfsd(struct nfsrv_socket* slp) {
    if (!valid_unlocked(slp) || (slp->ns_gflag & NS_G_PENDING)) return;
    if (struct nfsd_thread* nfsd = idleq(nfsd_idle_head).remove_head(); nfsd != nullptr) {
        if (nfsd->nfsd_slp != nullptr) panic("nfsd wakeup");
        slp->ns_sref++;
        nfsd->nfsd_slp = slp;
        cv_signal(&nfsd->nfsd_cv);
        return;
    }
    pendq(nfssvc_sockpending).insert_tail(slp);
    slp->ns_gflag |= NS_G_PENDING;
    nfsd_head_flag |= NFSD_CHECKSLP;
}

// Runs in the network receive path with the socket locked: it only notes
// the work and finds a thread for it.
void nfsrv_soupcall(struct socket* so, void* arg, int events, int waitflag) {
    auto* slp = static_cast<struct nfsrv_socket*>(arg);
    nfsdsock_setbits(slp, NS_A_NEEDRECV);
    mutex_guard g(&nfsd_lock);
    nfsrv_wakenfsd(slp);
}

int nfsrv_timer(void) {
    struct timeval tv;
    microtime(&tv);
    const int64_t now = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
    int queued = 0;
    mutex_guard g(&nfsd_lock);
    for (struct nfsrv_socket* slp : sockq(nfssvc_sockhead)) {
        if (!nfsrv_writes_queued(slp)) continue;
        queued = 1;
        if (nfsrv_writes_due(slp, now) && valid_unlocked(slp)) nfsrv_wakenfsd(slp);
    }
    return queued;
}

// ---- Request descriptors.

struct nfsrv_request* nfsdreq_alloc(void) {
    auto* nd = static_cast<struct nfsrv_request*>(pool_cache_get(nfsrv_descript_pool, PR_SLEEPOK));
    libkern::memset(nd, 0, sizeof(*nd));
    return nd;
}

void nfsdreq_free(struct nfsrv_request* nd) {
    if (nd->nd_cr != nullptr) kauth_cred_free(nd->nd_cr);
    pool_cache_put(nfsrv_descript_pool, nd);
}

// ---- Reception.

namespace {

// Cuts one fragment of ns_reclen bytes off the raw data once that much has
// come: 1 when it has, 0 when more must come, EWOULDBLOCK when the split
// found no memory.
int take_fragment(struct nfsrv_socket* slp, int waitflag, struct mbuf** fragp) {
    *fragp = nullptr;
    if (slp->ns_cc < slp->ns_reclen) return 0;
    if (slp->ns_reclen == 0) return 1;
    if (slp->ns_cc == slp->ns_reclen) {
        *fragp = slp->ns_raw;
        slp->ns_raw = slp->ns_rawend = nullptr;
        slp->ns_cc = 0;
        return 1;
    }
    struct mbuf* rest = m_split(slp->ns_raw, slp->ns_reclen, waitflag);
    if (rest == nullptr) return EWOULDBLOCK;
    *fragp = slp->ns_raw;
    slp->ns_raw = rest;
    slp->ns_rawend = chain_last(rest);
    slp->ns_cc -= slp->ns_reclen;
    return 1;
}

// Reads a record mark off the raw data: 0, or 1 when the fragment, or the
// record it belongs to, would pass the largest record.  The whole record
// is bounded, not only each fragment: a client could otherwise chain
// fragments without end.
int take_mark(struct nfsrv_socket* slp) {
    uint32_t mark;
    m_copydata(slp->ns_raw, 0, NFSX_UNSIGNED, &mark);
    m_adj(slp->ns_raw, NFSX_UNSIGNED);
    slp->ns_cc -= NFSX_UNSIGNED;
    mark = ntohl(mark);
    const uint32_t len = mark & 0x7fffffffu;
    if (len > NFS_SRVMAXRECORD || static_cast<uint32_t>(slp->ns_recsize) + len > NFS_SRVMAXRECORD) return 1;
    slp->ns_reclen = static_cast<int>(len);
    slp->ns_sflag |= NS_S_INFRAG;
    if (mark & 0x80000000u)
        slp->ns_sflag |= NS_S_LASTFRAG;
    else
        slp->ns_sflag &= ~NS_S_LASTFRAG;
    return 0;
}

void finish_record(struct nfsrv_socket* slp) {
    struct mbuf* rec = skip_empty(slp->ns_frag);
    slp->ns_frag = nullptr;
    if (rec != nullptr) {
        if (rec->m_flags & M_PKTHDR) rec->m_pkthdr.pktlen = slp->ns_recsize;
        append_record(slp, rec);
    }
    slp->ns_recsize = 0;
}

}  // namespace

int nfsrv_getstream(struct nfsrv_socket* slp, int waitflag) {
    for (;;) {
        if ((slp->ns_sflag & NS_S_INFRAG) == 0) {
            if (slp->ns_cc < NFSX_UNSIGNED) return 0;
            if (take_mark(slp) != 0) return 1;
        }
        struct mbuf* frag;
        const int r = take_fragment(slp, waitflag, &frag);
        if (r != 1) return r;
        slp->ns_sflag &= ~NS_S_INFRAG;
        slp->ns_recsize += slp->ns_reclen;
        if (frag != nullptr) append_chain(&slp->ns_frag, frag);
        if (slp->ns_sflag & NS_S_LASTFRAG) finish_record(slp);
    }
}

namespace {

int rcv_stream(struct nfsrv_socket* slp) {
    struct socket* so = slp->ns_so;
    chain_uio u(1000000000);
    struct mbuf* mp = nullptr;
    int flags = MSG_DONTWAIT;
    int setflags = 0;
    const int error = (*so->so_receive)(so, nullptr, &u.uio, &mp, nullptr, &flags);
    if (error == 0 && mp != nullptr) {
        slp->ns_cc += chain_bytes(mp);
        append_chain(&slp->ns_raw, mp);
        slp->ns_rawend = chain_last(mp);
        // Splitting works from the head's packet length: keep it whole.
        if (slp->ns_raw->m_flags & M_PKTHDR) slp->ns_raw->m_pkthdr.pktlen = slp->ns_cc;
        // The peer's end, already in when this read took the last bytes,
        // raises no further upcall: the connection would be held for ever.
        solock(so);
        const bool ended = (so->so_state & SS_CANTRCVMORE) && so->so_rcv.sb_cc == 0;
        sounlock(so);
        if (ended) setflags |= NS_A_DISCONNECT;
    } else if (error == EWOULDBLOCK) {
        setflags |= NS_A_NEEDRECV;
    } else {
        m_freem(mp);
        setflags |= NS_A_DISCONNECT;
    }
    const int r = nfsrv_getstream(slp, MBUF_WAIT);
    if (r == 1)
        setflags |= NS_A_DISCONNECT | NS_A_ABORT;
    else if (r != 0)
        setflags |= NS_A_NEEDRECV;
    return setflags;
}

// Each datagram becomes a record: the sender's address mbuf, then the data.
int rcv_dgram(struct nfsrv_socket* slp) {
    struct socket* so = slp->ns_so;
    for (;;) {
        chain_uio u(1000000000);
        struct mbuf* nam = nullptr;
        struct mbuf* mp = nullptr;
        int flags = MSG_DONTWAIT;
        const int error = (*so->so_receive)(so, &nam, &u.uio, &mp, nullptr, &flags);
        if (mp != nullptr) {
            if (nam != nullptr) {
                nam->m_next = mp;
                mp = nam;
            }
            append_record(slp, mp);
        } else {
            m_freem(nam);
        }
        if (error != 0) {
            if (error != EWOULDBLOCK && (so->so_proto->pr_flags & PR_CONNREQUIRED)) return NS_A_DISCONNECT;
            return 0;
        }
        if (mp == nullptr) return 0;
        if (slp->ns_reccc >= NFS_SRVQUEUEMAX) return NS_A_NEEDRECV;
    }
}

}  // namespace

void nfsrv_rcv(struct nfsrv_socket* slp) {
    if (nfsdsock_lock(slp, false) != 0) {
        nfsdsock_setbits(slp, NS_A_NEEDRECV);
        return;
    }
    if (slp->ns_cc + slp->ns_reccc >= NFS_SRVQUEUEMAX) {
        // Left in the socket until the threads have taken some records:
        // the flag stays, so the next pass before a take receives again.
        nfsdsock_unlock(slp);
        nfsdsock_setbits(slp, NS_A_NEEDRECV);
        return;
    }
    nfsdsock_clearbits(slp, NS_A_NEEDRECV);
    const int setflags = is_stream(slp) ? rcv_stream(slp) : rcv_dgram(slp);
    nfsdsock_unlock(slp);
    if (setflags != 0) nfsdsock_setbits(slp, setflags);
}

int nfsrv_dorec(struct nfsrv_socket* slp, struct nfsd_thread* nfsd, struct nfsrv_request** ndp, bool* more) {
    *ndp = nullptr;
    *more = false;
    if (nfsdsock_lock(slp, true) != 0) return ENOBUFS;
    struct mbuf* m = slp->ns_rec;
    if (m == nullptr) {
        nfsdsock_unlock(slp);
        return ENOBUFS;
    }
    slp->ns_rec = m->m_nextpkt;
    if (slp->ns_rec == nullptr) slp->ns_recend = nullptr;
    slp->ns_reccc -= chain_bytes(m);
    m->m_nextpkt = nullptr;
    *more = slp->ns_rec != nullptr;
    nfsdsock_unlock(slp);
    struct mbuf* nam = nullptr;
    if (m->m_type == MT_SONAME) {
        nam = m;
        m = nam->m_next;
        nam->m_next = nullptr;
    }
    if (m == nullptr) {
        m_freem(nam);
        return EBADRPC;
    }
    struct nfsrv_request* nd = nfsdreq_alloc();
    nd->nd_mrep = nd->nd_md = m;
    nd->nd_dpos = mtod(m, char*);
    nd->nd_nam2 = nam;
    if (const int error = nfs_getreq(nd, nfsd, 1); error != 0) {
        m_freem(nam);
        nfsdreq_free(nd);
        return error;
    }
    *ndp = nd;
    nfsd->nfsd_nd = nd;
    return 0;
}

// ---- Sending.

// One sender at a time per socket, so that the replies of a stream leave
// whole and in the order they were handed in.
int nfsdsock_sendreply(struct nfsrv_socket* slp, struct nfsrv_request* nd) {
    m_freem(nd->nd_mrep);
    nd->nd_mrep = nullptr;
    {
        mutex_guard g(&slp->ns_lock);
        if (slp->ns_flag & NS_SENDING) {
            sendq(slp->ns_sendq).insert_tail(nd);
            return 0;
        }
        slp->ns_flag |= NS_SENDING;
    }
    int error = 0;
    while (nd != nullptr) {
        struct mbuf* m = nd->nd_mreq;
        nd->nd_mreq = nullptr;
        error = nfs_send(slp->ns_so, nd->nd_nam2, m, nullptr, curlwp);
        m_freem(nd->nd_nam2);
        nfsdreq_free(nd);
        mutex_guard g(&slp->ns_lock);
        nd = sendq(slp->ns_sendq).remove_head();
        if (nd == nullptr) slp->ns_flag &= ~NS_SENDING;
    }
    return error;
}

// ---- Tear-down.

namespace {

void free_request(struct nfsrv_request* nd) {
    m_freem(nd->nd_mrep);
    m_freem(nd->nd_mreq);
    m_freem(nd->nd_nam2);
    nfsdreq_free(nd);
}

// The gathered writes, each with the writes merged into it (linked through
// the same timer-queue field once off the queue).
void free_gathered(struct nfsrv_request*& first) {
    timerq q(first);
    while (struct nfsrv_request* nd = q.remove_head()) {
        timerq merged(nd->nd_coalesce);
        while (struct nfsrv_request* m = merged.remove_head()) free_request(m);
        free_request(nd);
    }
}

void free_nicknames(struct nfsrv_socket* slp) {
    mutex_guard g(&slp->ns_uidlock);
    uidlru lru(slp->ns_uidlruhead);
    while (struct nfs_nickname_map* nu = lru.remove_head()) {
        if (nu->nu_flag & NU_NAM) m_freem(nu->nu_nam);
        if (nu->nu_cr != nullptr) kauth_cred_free(nu->nu_cr);
        kmem_free(nu, sizeof(*nu));
    }
    for (auto& h : slp->ns_uidhashtbl) ilist<&nfs_nickname_map::nu_hash>(h.le_first).init();
    slp->ns_numuids = 0;
}

}  // namespace

void nfsrv_zapsock(struct nfsrv_socket* slp) {
    if (nfsdsock_drain(slp) != 0) return;
    struct nfsrv_request* gathered = nullptr;
    {
        mutex_guard g(&nfsd_lock);
        if (slp->ns_gflag & NS_G_PENDING) {
            pendq(nfssvc_sockpending).remove(slp);
            slp->ns_gflag &= ~NS_G_PENDING;
        }
        // Moved off whole: the requests are freed without the lock.
        timerq q(slp->ns_tq);
        timerq mine(gathered);
        while (struct nfsrv_request* nd = q.remove_head()) mine.insert_head(nd);
        for (auto& h : slp->ns_wdelayhashtbl) ilist<&nfsrv_request::nd_hash>(h).init();
    }
    struct socket* so = slp->ns_so;
    solock(so);
    so->so_upcall = nullptr;
    so->so_upcallarg = nullptr;
    so->so_rcv.sb_flags &= ~SB_UPCALL;
    // A client still sending what the server refused sees a closed window
    // once the receive side is shut, and would hold the connection open
    // for ever: its close resets it instead.
    if (nfsdsock_testbits(slp, NS_A_ABORT) && so->so_type == SOCK_STREAM) {
        so->so_options |= SO_LINGER;
        so->so_linger = 0;
    }
    (void)soshutdown(so, SHUT_RDWR);
    sounlock(so);
    m_freem(slp->ns_raw);
    m_freem(slp->ns_frag);
    m_freem_packets(slp->ns_rec);
    slp->ns_raw = slp->ns_rawend = slp->ns_frag = slp->ns_rec = slp->ns_recend = nullptr;
    slp->ns_cc = slp->ns_reclen = slp->ns_recsize = slp->ns_reccc = 0;
    slp->ns_sflag = 0;
    free_nicknames(slp);
    free_gathered(gathered);
}
