// The NFS service call (155) and the server threads it runs: adding
// sockets, loading export lists, the thread loop from a received record
// through the request cache and the procedure handlers to the reply, the
// Kerberos nickname mappings, the server's start and restart, the
// response-time log, and the module "nfsserver" that installs it all.
//
// The daemon knows a thread record only by nfsd_cookie, a serial looked
// up in nfsd_head under nfsd_lock: nothing it passes is ever taken for a
// kernel address, and no address goes back to it.

#include "nfs/nfsrv_socket.h"

#include "kern/kern_module_standin.h"
#include "lib/libkern/libkern.h"
#include "netinet/in.h"
#include "netinet/tcp.h"
#include "netinet6/in6.h"
#include "nfs/nfs_export.h"
#include "nfs/nfs_request.h"
#include "nfs/nfs_serv.h"
#include "nfs/nfsrvcache.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/hook.h"
#include "sys/filedesc.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sched.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syscallargs_socket.h"
#include "sys/syscallvar.h"
#include "sys/systm.h"
#include "sys/time.h"

// nfsd_idle_head and nfsd_head_flag live with the sockets' code, which
// hands sockets to idle threads.
struct nfsd_head_t nfsd_head;
int nfssvc_sockhead_flag;
kcondvar_t nfsd_initcv;
int nuidhash_max = 64;
struct nfsdrt nfsdrt;

namespace {

constexpr int kAuthTooWeak = NFSRV_AUTHERR | 5;

// Threads with a record, counted under nfsd_lock; the serial of the last
// record made.
int nfsd_count GUARDED_BY(nfsd_lock);
uint32_t nfsd_serial GUARDED_BY(nfsd_lock);

// Orders the check of a reserved UDP record against its installation.
kmutex_t nfsd_addsock_lock;
// The obsolete client I/O daemons sleep on it until a signal.
kcondvar_t nfsd_biod_cv;
kmutex_t nfsd_biod_lock;

using thread_q = basic_itailq<link_of<&nfsd_thread::nfsd_chain>>;
using idle_q = basic_islist<&nfsd_thread::nfsd_idle>;
using sock_q = basic_itailq<link_of<&nfsrv_socket::ns_all>>;
using pending_q = basic_itailq<link_of<&nfsrv_socket::ns_pending>>;
using uid_lru_q = basic_itailq<link_of<&nfs_nickname_map::nu_lru>>;
using uid_hash_l = basic_ilist<link_of<&nfs_nickname_map::nu_hash>>;

int64_t now_us() {
    struct timeval tv;
    getmicrotime(&tv);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

bool is_stream(const struct nfsrv_socket* slp) { return slp->ns_so->so_type == SOCK_STREAM; }

void wait_while_initialising() {
    mutex_enter(&nfsd_lock);
    while (nfssvc_sockhead_flag & SLP_INIT) cv_wait(&nfsd_initcv, &nfsd_lock);
    mutex_exit(&nfsd_lock);
}

}  // namespace

// ---- Adding a socket.

namespace {

// The reserved record of a UDP socket's family, or null for any other
// socket (which gets a record of its own).
struct nfsrv_socket* reserved_record(struct socket* so) {
    if (so->so_type != SOCK_DGRAM || so->so_proto->pr_protocol != IPPROTO_UDP) return nullptr;
    switch (so->so_proto->pr_domain->dom_family) {
    case AF_INET: return nfs_udpsock;
    case AF_INET6: return nfs_udp6sock;
    default: return nullptr;
    }
}

int prepare_socket(struct socket* so) {
    const bool stream = so->so_type == SOCK_STREAM;
    const u_long siz = stream ? NFS_SRVSTREAMBUF : NFS_SRVMAXRECORD;
    solock(so);
    int error = soreserve(so, siz, siz);
    sounlock(so);
    if (error != 0) return error;
    if (stream) {
        const int on = 1;
        (void)so_setsockopt(nullptr, so, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        if (so->so_proto->pr_protocol == IPPROTO_TCP)
            (void)so_setsockopt(nullptr, so, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    // The server threads' own signals end them: the buffers must not
    // shield them, nor time their waits out.
    solock(so);
    so->so_rcv.sb_flags &= ~SB_NOINTR;
    so->so_rcv.sb_timeo = 0;
    so->so_snd.sb_flags &= ~SB_NOINTR;
    so->so_snd.sb_timeo = 0;
    sounlock(so);
    return 0;
}

}  // namespace

int nfssvc_addsock(struct file* fp, struct mbuf* nam) {
    auto* so = static_cast<struct socket*>(fp->f_data);
    mutex_guard g(&nfsd_addsock_lock);
    struct nfsrv_socket* slp = reserved_record(so);
    if (slp != nullptr && nfsdsock_valid(slp)) {
        m_freem(nam);
        return EPERM;
    }
    const int error = prepare_socket(so);
    if (error != 0) {
        m_freem(nam);
        return error;
    }
    if (slp == nullptr) slp = nfsrv_sockalloc();
    nfsrv_sockinstall(slp, fp, so, nam);
    return 0;
}

// ---- The call.

namespace {

int svc_addsock(const void* argp) {
    struct nfsd_args nfsdarg;
    int error = copyin(argp, &nfsdarg, sizeof nfsdarg);
    if (error != 0) return error;
    const unsigned fd = static_cast<unsigned>(nfsdarg.sock);
    struct file* fp = fd_getfile(fd);
    if (fp == nullptr) return EBADF;
    if (fp->f_type != FTYPE_SOCKET) {
        fd_putfile(fd);
        return ENOTSOCK;
    }
    struct mbuf* nam = nullptr;
    if (nfsdarg.name != nullptr && nfsdarg.namelen != 0) {
        error = nfsdarg.namelen < 0 ? EINVAL
                                    : sockargs(&nam, nfsdarg.name, static_cast<size_t>(nfsdarg.namelen), MT_SONAME);
        if (error != 0) {
            fd_putfile(fd);
            return error;
        }
    }
    error = nfssvc_addsock(fp, nam);
    fd_putfile(fd);
    return error;
}

// At most one entry is copied: a longer list goes to the export code
// without its entries, to be refused there, so a huge count can neither
// overflow the copy's size nor cost a large allocation.
int svc_exports(struct lwp* l, const void* argp) {
    struct mountd_exports_list mel;
    int error = copyin(argp, &mel, sizeof mel);
    if (error != 0) return error;
    struct export_request* ex = nullptr;
    if (mel.mel_nexports == 1) {
        ex = static_cast<struct export_request*>(kmem_alloc(sizeof *ex, KM_SLEEPOK));
        error = copyin(mel.mel_exports, ex, sizeof *ex);
    }
    mel.mel_exports = ex;
    if (error == 0) error = mountd_set_exports_list(&mel, l, nullptr);
    if (ex != nullptr) kmem_free(ex, sizeof *ex);
    return error;
}

int svc_biod() {
    mutex_enter(&nfsd_biod_lock);
    int error;
    do {
        error = cv_wait_sig(&nfsd_biod_cv, &nfsd_biod_lock);
    } while (error == 0);
    mutex_exit(&nfsd_biod_lock);
    return error;
}

struct nfsd_thread* claim_record(uint32_t cookie, struct proc* p);
int nfsd_loop(struct nfsd_thread* nfsd, struct nfsd_srvargs* nsd, void* argp, struct lwp* l);
int auth_result(struct nfsd_thread* nfsd, const struct nfsd_srvargs* nsd);
void release_record(struct nfsd_thread* nfsd);

int svc_thread(struct lwp* l, int flag, void* argp) {
    struct nfsd_srvargs nsd;
    int error = copyin(argp, &nsd, sizeof nsd);
    if (error != 0) return error;
    struct nfsd_thread* nfsd = nullptr;
    if (nsd.nsd_nfsd != 0) {
        nfsd = claim_record(nsd.nsd_nfsd, l->l_proc);
        if (nfsd == nullptr) return EINVAL;
        if (flag & NFSSVC_AUTHIN) error = auth_result(nfsd, &nsd);
        if (error != 0) {
            release_record(nfsd);
            return error;
        }
        if (flag & NFSSVC_AUTHINFAIL) nfsd->nfsd_flag |= NFSD_AUTHFAIL;
    }
    return nfsd_loop(nfsd, &nsd, argp, l);
}

}  // namespace

int sys_nfssvc(struct lwp* l, const struct sys_nfssvc_args* uap, register_t*) {
    int error = kauth_authorize_network(kauth_cred_get(), KAUTH_NETWORK_NFS, KAUTH_REQ_NETWORK_NFS_SVC, nullptr,
                                        nullptr, nullptr);
    if (error != 0) return error;
    wait_while_initialising();
    const int flag = SCARG(uap, flag);
    void* argp = SCARG(uap, argp);
    if (flag & NFSSVC_BIOD)
        error = svc_biod();
    else if (flag & NFSSVC_MNTD)
        error = ENOSYS;
    else if (flag & NFSSVC_ADDSOCK)
        error = svc_addsock(argp);
    else if (flag & NFSSVC_SETEXPORTSLIST)
        error = svc_exports(l, argp);
    else
        error = svc_thread(l, flag, argp);
    return error == EINTR || error == ERESTART ? 0 : error;
}

int nfssvc_nfsd(struct nfsd_srvargs* nsd, void* argp, struct lwp* l) {
    struct nfsd_thread* nfsd = nullptr;
    if (nsd->nsd_nfsd != 0) {
        nfsd = claim_record(nsd->nsd_nfsd, l->l_proc);
        if (nfsd == nullptr) return EINVAL;
    }
    return nfsd_loop(nfsd, nsd, argp, l);
}

// ---- Thread records.

namespace {

// The record the daemon's word names, when it is one of the calling
// process's records and no call runs on it; marked as running.
struct nfsd_thread* claim_record(uint32_t cookie, struct proc* p) {
    mutex_guard g(&nfsd_lock);
    for (struct nfsd_thread* nfsd : thread_q(nfsd_head)) {
        if (nfsd->nfsd_cookie != cookie) continue;
        if (nfsd->nfsd_procp != p || (nfsd->nfsd_flag & NFSD_ACTIVE)) return nullptr;
        nfsd->nfsd_flag |= NFSD_ACTIVE;
        return nfsd;
    }
    return nullptr;
}

void release_record(struct nfsd_thread* nfsd) {
    mutex_guard g(&nfsd_lock);
    nfsd->nfsd_flag &= ~NFSD_ACTIVE;
}

struct nfsd_thread* new_record(struct proc* p) {
    auto* nfsd = static_cast<struct nfsd_thread*>(kmem_zalloc(sizeof(struct nfsd_thread), KM_SLEEPOK));
    cv_init(&nfsd->nfsd_cv, "nfsd");
    nfsd->nfsd_procp = p;
    nfsd->nfsd_flag = NFSD_ACTIVE;
    mutex_guard g(&nfsd_lock);
    while (nfssvc_sockhead_flag & SLP_INIT) cv_wait(&nfsd_initcv, &nfsd_lock);
    do {
        nfsd->nfsd_cookie = ++nfsd_serial;
    } while (nfsd->nfsd_cookie == 0);
    thread_q(nfsd_head).insert_tail(nfsd);
    nfsd_count++;
    return nfsd;
}

void free_request(struct nfsrv_request* nd) {
    m_freem(nd->nd_mrep);
    m_freem(nd->nd_nam2);
    nfsdreq_free(nd);
}

// The thread is done: its record goes, and the last one restarts the
// server, closing every socket.
// Frees a record the caller has claimed; true when it was the last.
bool free_record(struct nfsd_thread* nfsd) {
    if (nfsd->nfsd_nd != nullptr) free_request(nfsd->nfsd_nd);
    nfsd->nfsd_nd = nullptr;
    struct nfsrv_socket* slp = nfsd->nfsd_slp;
    nfsd->nfsd_slp = nullptr;
    if (slp != nullptr) nfsrv_slpderef(slp);
    mutex_enter(&nfsd_lock);
    thread_q(nfsd_head).remove(nfsd);
    const bool last = --nfsd_count == 0;
    if (last) nfssvc_sockhead_flag |= SLP_INIT;
    mutex_exit(&nfsd_lock);
    cv_destroy(&nfsd->nfsd_cv);
    kmem_free(nfsd, sizeof *nfsd);
    return last;
}

void end_thread(struct nfsd_thread* nfsd, struct nfsd_srvargs* nsd) {
    const bool last = free_record(nfsd);
    nsd->nsd_nfsd = 0;
    if (last) nfsrv_init(1);
}

// Claims a record of p (of any process with p null) on which no call
// runs: one left by an 81 whose answer will never come.
struct nfsd_thread* claim_parked(struct proc* p) {
    mutex_guard g(&nfsd_lock);
    for (struct nfsd_thread* nfsd : thread_q(nfsd_head)) {
        if ((p != nullptr && nfsd->nfsd_procp != p) || (nfsd->nfsd_flag & NFSD_ACTIVE)) continue;
        nfsd->nfsd_flag |= NFSD_ACTIVE;
        return nfsd;
    }
    return nullptr;
}

// A daemon that exits between an 81 and its answer leaves records that no
// call will resume, each holding a socket and a request: they go with it,
// and the last thread's going restarts the server as usual.
void nfsd_proc_exit(struct proc* p, void*) {
    while (struct nfsd_thread* nfsd = claim_parked(p)) {
        if (free_record(nfsd)) nfsrv_init(1);
    }
}

void* nfsd_exithook;

}  // namespace

// ---- Kerberos nickname mappings.

namespace {

struct mbuf* sender_of(const struct nfsrv_request* nd) { return nd->nd_nam2 != nullptr ? nd->nd_nam2 : nd->nd_nam; }

bool mapping_matches(const struct nfs_nickname_map* nu, uid_t uid, struct mbuf* nam) {
    if (kauth_cred_geteuid(nu->nu_cr) != uid) return false;
    if (nam == nullptr) return true;
    const struct sockaddr* sa = mtod(nam, const struct sockaddr*);
    if (nu->nu_flag & NU_INETADDR)
        return sa->sa_family == AF_INET &&
               reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr.s_addr == nu->nu_inaddr;
    if (!(nu->nu_flag & NU_NAM) || sa->sa_family != AF_INET6) return false;
    const struct sockaddr* kept = mtod(nu->nu_nam, const struct sockaddr*);
    return kept->sa_family == AF_INET6 &&
           libkern::memcmp(&reinterpret_cast<const struct sockaddr_in6*>(kept)->sin6_addr,
                           &reinterpret_cast<const struct sockaddr_in6*>(sa)->sin6_addr, sizeof(struct in6_addr)) == 0;
}

void give_cred(struct nfsrv_request* nd, kauth_cred_t cr) {
    kauth_cred_hold(cr);
    if (nd->nd_cr != nullptr) kauth_cred_free(nd->nd_cr);
    nd->nd_cr = cr;
}

void free_mapping(struct nfs_nickname_map* nu) {
    if (nu->nu_flag & NU_NAM) m_freem(nu->nu_nam);
    if (nu->nu_cr != nullptr) kauth_cred_free(nu->nu_cr);
    kmem_free(nu, sizeof *nu);
}

// A mapping filled from the daemon's answer for the request's sender;
// null (EAFNOSUPPORT) for a sender of another family.
struct nfs_nickname_map* make_mapping(const struct nfsd_srvargs* nsd, struct mbuf* nam) {
    const struct sockaddr* sa = nam != nullptr ? mtod(nam, const struct sockaddr*) : nullptr;
    if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) return nullptr;
    auto* nu = static_cast<struct nfs_nickname_map*>(kmem_zalloc(sizeof(struct nfs_nickname_map), KM_SLEEPOK));
    if (sa->sa_family == AF_INET) {
        nu->nu_flag = NU_INETADDR;
        nu->nu_inaddr = reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr.s_addr;
    } else {
        nu->nu_nam = m_copym(nam, 0, M_COPYALL, MBUF_WAIT);
        if (nu->nu_nam == nullptr) {
            kmem_free(nu, sizeof *nu);
            return nullptr;
        }
        nu->nu_flag = NU_NAM;
    }
    nu->nu_cr = kauth_cred_alloc();
    kauth_uucred_to_cred(nu->nu_cr, &nsd->nsd_cr);
    nu->nu_timestamp.tv_sec = static_cast<time_t>(nsd->nsd_timestamp.sec);
    nu->nu_timestamp.tv_usec = nsd->nsd_timestamp.usec;
    nu->nu_expire = static_cast<int64_t>(time_second) + nsd->nsd_ttl;
    nu->nu_key[0] = nsd->nsd_key[0];
    nu->nu_key[1] = nsd->nsd_key[1];
    return nu;
}

// Links nu into the socket's table, retiring the oldest mapping at the
// limit; the retired one is handed back to be freed outside the lock.
struct nfs_nickname_map* link_mapping(struct nfsrv_socket* slp, struct nfs_nickname_map* nu, uid_t uid)
    REQUIRES(slp->ns_uidlock) {
    uid_lru_q lru(slp->ns_uidlruhead);
    struct nfs_nickname_map* old = nullptr;
    if (slp->ns_numuids < nuidhash_max) {
        slp->ns_numuids++;
    } else {
        old = lru.first();
        lru.remove(old);
        uid_hash_l::remove(old);
    }
    lru.insert_tail(nu);
    uid_hash_l(slp->ns_uidhashtbl[uid % NFS_UIDHASHSIZ].le_first).insert_head(nu);
    return old;
}

// The daemon checked a full-name ticket: the request runs as the user it
// named, and the socket remembers the user for later requests.
int auth_result(struct nfsd_thread* nfsd, const struct nfsd_srvargs* nsd) {
    struct nfsrv_socket* slp = nfsd->nfsd_slp;
    struct nfsrv_request* nd = nfsd->nfsd_nd;
    if (slp == nullptr || nd == nullptr || !nfsdsock_valid(slp)) return 0;
    const uid_t uid = nsd->nsd_cr.cr_uid;
    struct mbuf* nam = sender_of(nd);
    mutex_enter(&slp->ns_uidlock);
    for (struct nfs_nickname_map* nu : uid_hash_l(slp->ns_uidhashtbl[uid % NFS_UIDHASHSIZ].le_first)) {
        if (!mapping_matches(nu, uid, nd->nd_nam2)) continue;
        give_cred(nd, nu->nu_cr);
        mutex_exit(&slp->ns_uidlock);
        nd->nd_flag |= ND_KERBFULL;
        return 0;
    }
    mutex_exit(&slp->ns_uidlock);
    struct nfs_nickname_map* nu = make_mapping(nsd, nam);
    if (nu == nullptr) return EAFNOSUPPORT;
    give_cred(nd, nu->nu_cr);
    nd->nd_flag |= ND_KERBFULL;
    struct nfs_nickname_map* old = nullptr;
    mutex_enter(&slp->ns_uidlock);
    // Taken under the mappings' lock, so that a socket torn down meanwhile
    // (its mappings freed under this lock) gets none after its end.
    const bool valid = nfsdsock_valid(slp);
    if (valid) old = link_mapping(slp, nu, uid);
    mutex_exit(&slp->ns_uidlock);
    if (!valid) free_mapping(nu);
    if (old != nullptr) free_mapping(old);
    return 0;
}

}  // namespace

// ---- The thread loop.

namespace {

// Waits, idle, until the thread has a socket to serve; 0 or the signal
// that ended the wait (a socket handed over meanwhile goes to another
// thread).
int wait_for_socket(struct nfsd_thread* nfsd) {
    mutex_enter(&nfsd_lock);
    bool idle = false;
    int error = 0;
    while (nfsd->nfsd_slp == nullptr && !(nfsd_head_flag & NFSD_CHECKSLP)) {
        if (!idle) idle_q(nfsd_idle_head).insert_head(nfsd);
        idle = true;
        error = cv_wait_sig(&nfsd->nfsd_cv, &nfsd_lock);
        // nfsrv_wakenfsd takes the thread off the idle list as it gives it
        // a socket.
        if (nfsd->nfsd_slp != nullptr) idle = false;
        if (error != 0) break;
    }
    if (idle) idle_q(nfsd_idle_head).remove(nfsd);
    struct nfsrv_socket* slp = nfsd->nfsd_slp;
    if (error != 0 && slp != nullptr) {
        nfsd->nfsd_slp = nullptr;
        nfsrv_wakenfsd(slp);
        mutex_exit(&nfsd_lock);
        nfsrv_slpderef(slp);
        return error;
    }
    if (error == 0 && slp == nullptr) {
        pending_q pending(nfssvc_sockpending);
        slp = pending.first();
        if (slp != nullptr) {
            pending.remove(slp);
            slp->ns_gflag &= ~NS_G_PENDING;
            slp->ns_sref++;
            nfsd->nfsd_slp = slp;
        } else {
            nfsd_head_flag &= ~NFSD_CHECKSLP;
        }
    }
    mutex_exit(&nfsd_lock);
    return error;
}

bool writes_due(struct nfsrv_socket* slp) {
    const int64_t now = now_us();
    mutex_guard g(&nfsd_lock);
    return nfsrv_writes_due(slp, now);
}

void drop_socket(struct nfsd_thread* nfsd) {
    struct nfsrv_socket* slp = nfsd->nfsd_slp;
    nfsd->nfsd_slp = nullptr;
    nfsrv_slpderef(slp);
}

// What the loop does next with the socket it holds: serve a request, run
// due gathered writes, look again (a record failed to parse), or let the
// socket go (nothing to do).
enum class next { request, gather, again, none };

// Receives what the socket has and takes its next request; due gathered
// writes go first, so that a busy socket does not hold them back.
next take_work(struct nfsd_thread* nfsd, struct nfsrv_request** ndp) {
    struct nfsrv_socket* slp = nfsd->nfsd_slp;
    *ndp = nullptr;
    if (!nfsdsock_valid(slp)) return next::none;
    if (writes_due(slp)) return next::gather;
    if (nfsdsock_testbits(slp, NS_A_NEEDRECV)) nfsrv_rcv(slp);
    if (nfsdsock_testbits(slp, NS_A_DISCONNECT)) nfsrv_zapsock(slp);
    bool more = false;
    const int error = nfsrv_dorec(slp, nfsd, ndp, &more);
    if (error == ENOBUFS) return writes_due(slp) ? next::gather : next::none;
    if (error != 0) return next::again;
    if (more) {
        mutex_guard g(&nfsd_lock);
        nfsrv_wakenfsd(slp);
    }
    return next::request;
}

void log_rt(struct nfsrv_socket* slp, struct nfsrv_request* nd, int cacherep) {
    if (nfsrtton) nfsd_rt(slp->ns_so->so_type, nd, cacherep);
}

size_t clamp_len(int len, size_t room) {
    const size_t n = len > 0 ? static_cast<size_t>(len) : 0;
    return n < room ? n : room;
}

// Hands the daemon what it needs to check a full-name ticket: true when
// every copy succeeded and the call is to return for it.
bool ask_daemon(struct nfsd_thread* nfsd, struct nfsrv_request* nd, struct nfsd_srvargs* nsd, void* argp) {
    const struct sockaddr* sa = nd->nd_nam2 != nullptr ? mtod(nd->nd_nam2, const struct sockaddr*) : nullptr;
    nsd->nsd_haddr =
        sa != nullptr && sa->sa_family == AF_INET ? reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr.s_addr
                                                  : 0;
    nsd->nsd_nfsd = nfsd->nfsd_cookie;
    nsd->nsd_authlen = nfsd->nfsd_authlen;
    nsd->nsd_verflen = nfsd->nfsd_verflen;
    const size_t authlen = clamp_len(nfsd->nfsd_authlen, NFSD_AUTHBUF);
    const size_t verflen = clamp_len(nfsd->nfsd_verflen, sizeof nfsd->nfsd_verfstr);
    return copyout(nfsd->nfsd_authstr, nsd->nsd_authstr, authlen) == 0 &&
           copyout(nfsd->nfsd_verfstr, nsd->nsd_verfstr, verflen) == 0 && copyout(nsd, argp, sizeof *nsd) == 0;
}

// Runs a request (or, with *ndp null, gathered writes) under the export
// list's read lock.  0 with *mrq the reply of *ndp; 0 with *mrq null when
// nothing is to be sent; or the handler's error.
int execute(struct nfsrv_request** ndp, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq) {
    struct nfsrv_request* nd = *ndp;
    *mrq = nullptr;
    netexport_rdlock();
    int error;
    if (nd == nullptr || (nfsrvw_procrastinate > 0 && !(nd->nd_flag & ND_NFSV3) && nd->nd_procnum == NFSPROC_WRITE)) {
        error = nfsrv_writegather(ndp, slp, l, mrq);
    } else {
        KASSERT(nd->nd_procnum >= 0 && nd->nd_procnum < NFS_NPROCS);
        error = nfsrv3_procs[nd->nd_procnum](nd, slp, l, mrq);
    }
    netexport_rdunlock();
    // The handler (or write gathering) freed the request chain.
    if (*ndp != nullptr) (*ndp)->nd_mrep = nullptr;
    return error;
}

// Sends mreq as nd's reply and disposes of nd; false when the thread
// must end (its send was interrupted).
bool send_reply(struct nfsd_thread* nfsd, struct nfsrv_request* nd, struct mbuf* mreq, int cacherep) {
    struct nfsrv_socket* slp = nfsd->nfsd_slp;
    int siz = 0;
    for (struct mbuf* m = mreq; m != nullptr; m = m->m_next) siz += m->m_len;
    if (siz <= 0 || siz > NFS_SRVMAXRECORD) {
        kern::printf("mbuf siz=%d\n", siz);
        panic("Bad nfs svc reply");
    }
    mreq->m_pkthdr.pktlen = siz;
    mreq->m_pkthdr.rcvif = nullptr;
    if (is_stream(slp)) {
        mreq = m_prepend(mreq, NFSX_UNSIGNED, MBUF_WAIT);
        if (mreq != nullptr) *mtod(mreq, uint32_t*) = htonl(0x80000000u | static_cast<uint32_t>(siz));
    }
    log_rt(slp, nd, cacherep);
    if (mreq == nullptr) {
        free_request(nd);
        return true;
    }
    nd->nd_mreq = mreq;
    const int error = nfsdsock_sendreply(slp, nd);
    if (error == EPIPE) nfsrv_zapsock(slp);
    return error != EINTR && error != ERESTART;
}

// One request (or gathered writes) from its cache check to its reply.
// False when the thread must end.
bool serve(struct nfsd_thread* nfsd, struct nfsrv_request* nd, int cacherep, struct mbuf* mreq, struct lwp* l) {
    struct nfsrv_socket* slp = nfsd->nfsd_slp;
    if (cacherep == RC_DROPIT) {
        log_rt(slp, nd, cacherep);
        free_request(nd);
        return true;
    }
    if (cacherep == RC_DOIT) {
        const int error = execute(&nd, slp, l, &mreq);
        if (error != 0) {
            nfsstats.srv_errs++;
            if (nd != nullptr) {
                nfsrv_updatecache(nd, 0, nullptr);
                free_request(nd);
            }
            m_freem(mreq);
            return true;
        }
        // Write gathering keeps the request until its reply is due.
        if (mreq == nullptr) {
            if (nd != nullptr) free_request(nd);
            return true;
        }
        nfsstats.srvrpccnt[nd->nd_procnum]++;
        nfsrv_updatecache(nd, 1, mreq);
    }
    return send_reply(nfsd, nd, mreq, cacherep);
}

// The current request after its receipt, or after the daemon's answer on
// a ticket: 81 when the daemon must check one first, -1 to go on.
int admit(struct nfsd_thread* nfsd, struct nfsd_srvargs* nsd, void* argp, struct lwp* l) {
    struct nfsrv_request* nd = nfsd->nfsd_nd;
    struct nfsrv_socket* slp = nfsd->nfsd_slp;
    if (nfsd->nfsd_flag & NFSD_NEEDAUTH) {
        nfsd->nfsd_flag &= ~NFSD_NEEDAUTH;
        if (ask_daemon(nfsd, nd, nsd, argp)) return NFSSVC_NEEDAUTH;
        nfsd->nfsd_nd = nullptr;
        log_rt(slp, nd, RC_DROPIT);
        free_request(nd);
        return -1;
    }
    struct mbuf* mreq = nullptr;
    int cacherep = RC_DOIT;
    if (nfsd->nfsd_flag & NFSD_AUTHFAIL) {
        // Refused without a cache entry: one made under the request's own
        // procedure would never be finished, and would drop every resend.
        nfsd->nfsd_flag &= ~NFSD_AUTHFAIL;
        nd->nd_procnum = NFSPROC_NOOP;
        nd->nd_repstat = kAuthTooWeak;
    } else {
        cacherep = nfsrv_getcache(nd, slp, &mreq);
    }
    nfsd->nfsd_nd = nullptr;
    return serve(nfsd, nd, cacherep, mreq, l) ? -1 : 0;
}

int nfsd_loop(struct nfsd_thread* nfsd, struct nfsd_srvargs* nsd, void* argp, struct lwp* l) {
    if (nfsd == nullptr) nfsd = new_record(l->l_proc);
    int error = 0;
    for (;;) {
        if (curcpu()->ci_schedstate.spc_flags & SPCF_SHOULDYIELD) preempt();
        if (nfsd->nfsd_slp == nullptr) {
            error = wait_for_socket(nfsd);
            if (error != 0) break;
            if (nfsd->nfsd_slp == nullptr) continue;
        }
        if (nfsd->nfsd_nd == nullptr) {
            struct nfsrv_request* nd;
            const next n = take_work(nfsd, &nd);
            if (n == next::none) drop_socket(nfsd);
            if (n == next::none || n == next::again) continue;
            if (n == next::gather) {
                if (!serve(nfsd, nullptr, RC_DOIT, nullptr, l)) break;
                continue;
            }
            nd->nd_starttime = now_us();
            nd->nd_nam = nd->nd_nam2 != nullptr ? nd->nd_nam2 : nfsd->nfsd_slp->ns_nam;
            nfsd->nfsd_nd = nd;
        }
        const int r = admit(nfsd, nsd, argp, l);
        if (r == NFSSVC_NEEDAUTH) {
            release_record(nfsd);
            return r;
        }
        if (r == 0) break;
    }
    end_thread(nfsd, nsd);
    return error;
}

}  // namespace

// ---- The response-time log.

void nfsd_rt(int sotype, struct nfsrv_request* nd, int cacherep) {
    const int64_t now = now_us();
    mutex_guard g(&nfsd_lock);
    struct drt_rec* rt = &nfsdrt.drt[nfsdrt.pos];
    rt->flag = cacherep == RC_DOIT ? 0 : cacherep == RC_REPLY ? DRT_CACHEREPLY : DRT_CACHEDROP;
    if (sotype == SOCK_STREAM) rt->flag |= DRT_TCP;
    if (nd->nd_flag & ND_NFSV3) rt->flag |= DRT_NFSV3;
    rt->proc = nd->nd_procnum;
    const struct sockaddr* sa = nd->nd_nam != nullptr ? mtod(nd->nd_nam, const struct sockaddr*) : nullptr;
    rt->ipadr = sa != nullptr && sa->sa_family == AF_INET
                    ? reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr.s_addr
                    : 0;
    rt->resptime = static_cast<int>(now - nd->nd_starttime);
    getmicrotime(&rt->tstamp);
    nfsdrt.pos = (nfsdrt.pos + 1) % NFSRTTLOGSIZ;
}

// ---- Start, restart and end of the server.

namespace {

// Stops serving every socket: each record is held while it is torn down,
// and the next one is held before the lock is dropped, so that the walk
// never stands on a freed record.
void close_all_sockets() {
    mutex_enter(&nfsd_lock);
    sock_q all(nfssvc_sockhead);
    struct nfsrv_socket* slp = all.first();
    if (slp != nullptr) slp->ns_sref++;
    while (slp != nullptr) {
        mutex_exit(&nfsd_lock);
        nfsrv_zapsock(slp);
        mutex_enter(&nfsd_lock);
        struct nfsrv_socket* next = sock_q::next(slp);
        if (next != nullptr) next->ns_sref++;
        mutex_exit(&nfsd_lock);
        nfsrv_slpderef(slp);
        mutex_enter(&nfsd_lock);
        slp = next;
    }
    mutex_exit(&nfsd_lock);
}

void fresh_lists_and_records() {
    mutex_enter(&nfsd_lock);
    sock_q(nfssvc_sockhead).init();
    pending_q(nfssvc_sockpending).init();
    thread_q(nfsd_head).init();
    idle_q(nfsd_idle_head).init();
    nfsd_head_flag &= ~NFSD_CHECKSLP;
    mutex_exit(&nfsd_lock);
    nfs_udpsock = nfsrv_sockalloc();
    nfs_udp6sock = nfsrv_sockalloc();
}

}  // namespace

void nfsrv_init(int terminating) {
    if (!terminating) {
        mutex_init(&nfsd_lock, MUTEX_DRIVER, SPL_SOFTNET);
        cv_init(&nfsd_initcv, "nfsdinit");
        mutex_init(&nfsd_addsock_lock, MUTEX_DEFAULT, SPL_NONE);
        mutex_init(&nfsd_biod_lock, MUTEX_DEFAULT, SPL_NONE);
        cv_init(&nfsd_biod_cv, "nfsbiod");
        mutex_enter(&nfsd_lock);
        if (nfssvc_sockhead_flag & SLP_INIT) panic("nfsd init");
        nfssvc_sockhead_flag |= SLP_INIT;
        mutex_exit(&nfsd_lock);
        rw_enter(&netexport_lock, RW_WRITER);
        (void)setpublicfs(nullptr, nullptr, nullptr);
        rw_exit(&netexport_lock);
        fresh_lists_and_records();
    } else {
        // A socket being added meanwhile (its caller passed the wait for
        // the start before the last thread ended) is either in place
        // before the sockets are closed or finds the new records.
        mutex_guard g(&nfsd_addsock_lock);
        close_all_sockets();
        nfsrv_cleancache();
        fresh_lists_and_records();
    }
    mutex_enter(&nfsd_lock);
    nfssvc_sockhead_flag &= ~SLP_INIT;
    cv_broadcast(&nfsd_initcv);
    mutex_exit(&nfsd_lock);
}

// Unlike a restart, the end leaves no reserved records behind, nor the
// records of daemons that never answered an 81 (no call can resume them
// once the call is gone).
void nfsrv_fini(void) {
    while (struct nfsd_thread* nfsd = claim_parked(nullptr)) (void)free_record(nfsd);
    close_all_sockets();
    nfsrv_cleancache();
    nfs_udpsock = nullptr;
    nfs_udp6sock = nullptr;
    cv_destroy(&nfsd_biod_cv);
    mutex_destroy(&nfsd_biod_lock);
    mutex_destroy(&nfsd_addsock_lock);
    cv_destroy(&nfsd_initcv);
    mutex_destroy(&nfsd_lock);
}

// ---- The module.

namespace {

int nfssvc_entry(struct lwp* l, const void* v, register_t* rv) {
    return sys_nfssvc(l, static_cast<const struct sys_nfssvc_args*>(v), rv);
}

const struct syscall_package nfsserver_syscalls[] = {
    {155, 0, nfssvc_entry},
    {0, 0, nullptr},
};

}  // namespace

int nfsserver_modcmd(modcmd_t cmd, void*) {
    int error;
    switch (cmd) {
    case MODULE_CMD_INIT:
        error = syscall_establish(nullptr, nfsserver_syscalls);
        if (error != 0) return error;
        nfs_init();
        netexport_init();
        nfsrv_initcache();
        nfsrv_init(0);
        (void)vfs_hooks_attach(&nfs_export_hooks);
        nfs_timer_srvinit(nfsrv_timer);
        nfsd_exithook = exithook_establish(nfsd_proc_exit, nullptr);
        return 0;
    case MODULE_CMD_FINI:
        error = syscall_disestablish(nullptr, nfsserver_syscalls);
        if (error != 0) return error;
        exithook_disestablish(nfsd_exithook);
        nfsd_exithook = nullptr;
        (void)vfs_hooks_detach(&nfs_export_hooks);
        netexport_fini();
        nfs_timer_srvfini();
        nfsrv_fini();
        nfsrv_finicache();
        nfs_fini();
        return 0;
    case MODULE_CMD_AUTOUNLOAD:
        return netexport_hasexports() ? EBUSY : ENOTTY;
    default:
        return ENOTTY;
    }
}

extern const modinfo_t modinfo_nfsserver = {MODULE_API_VERSION, MODULE_CLASS_MISC, nfsserver_modcmd, "nfsserver",
                                            "nfs"};
