// Write gathering: version 2 writes, each of which must reach the disk
// before it is answered, wait nfsrvw_procrastinate microseconds on their
// socket so that contiguous writes to one file can go down as a single
// synchronous write whose result answers them all.
//
// Only writes of one client address, one file (the whole handle) and one
// credential are merged, and every write passes its own export and
// permission check before it is queued: a merged write is done under the
// first one's check, which must then stand for each of them.
//
// nfsd_lock guards every socket's timer queue, write-delay chains and the
// coalesced lists; it is never held across vnode operations or mbuf
// allocation (merging frees mbufs under it).  A request taken off the
// queues to be written belongs to that thread until its reply is queued.

#include "lib/libkern/libkern.h"
#include "nfs/nfs.h"
#include "nfs/nfs_export.h"
#include "nfs/nfs_request.h"
#include "nfs/nfs_serv.h"
#include "nfs/nfs_servrw.h"
#include "nfs/nfsm_subs.h"
#include "nfs/nfsrv_socket.h"
#include "nfs/xdr_subs.h"
#include "sys/ilist.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"

using namespace nfsrv_data;

int nfsrvw_procrastinate = 10000;

namespace {
bool same_client(const struct nfsrv_request* a, const struct nfsrv_request* b);
bool same_cred(kauth_cred_t a, kauth_cred_t b);
}  // namespace

bool nfsrv_data::write_mergeable(const struct nfsrv_request* earlier, const struct nfsrv_request* later) {
    return nfsrv_comparefh(&earlier->nd_fh, &later->nd_fh) == 0 && same_client(earlier, later) &&
           same_cred(earlier->nd_cr, later->nd_cr);
}

namespace {

int64_t now_usec() {
    struct timeval tv;
    getmicrotime(&tv);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// ---- The lists (nfsd_lock held).  Merged requests hang off their
// group's first request through the timer link, being off the timer queue.

using tq_list = ilist<&nfsrv_request::nd_tq>;
using hash_list = ilist<&nfsrv_request::nd_hash>;

uint32_t fh_hash(const struct nfsrv_fh* fh) {
    uint32_t h = 5381;
    for (uint32_t i = 0; i < fh->nsfh_size && i < NFSX_V3FHMAX; i++) h = h * 257 + fh->nsfh_data[i];
    return (h * 257) % NFSRVW_HASHSIZ;
}

// One client: the whole address, port included (another port may be
// another user of that host).
bool same_client(const struct nfsrv_request* a, const struct nfsrv_request* b) {
    if (a->nd_nam == nullptr || b->nd_nam == nullptr) return a->nd_nam == b->nd_nam;
    const auto* sa = mtod(a->nd_nam, const struct sockaddr*);
    const auto* sb = mtod(b->nd_nam, const struct sockaddr*);
    if (sa->sa_len != sb->sa_len || a->nd_nam->m_len < sa->sa_len || b->nd_nam->m_len < sb->sa_len) return false;
    return libkern::memcmp(sa, sb, sa->sa_len) == 0;
}

bool same_cred(kauth_cred_t a, kauth_cred_t b) {
    if (kauth_cred_geteuid(a) != kauth_cred_geteuid(b) || kauth_cred_getegid(a) != kauth_cred_getegid(b))
        return false;
    const u_int n = kauth_cred_ngroups(a);
    if (n != kauth_cred_ngroups(b)) return false;
    for (u_int i = 0; i < n; i++)
        if (kauth_cred_group(a, i) != kauth_cred_group(b, i)) return false;
    return true;
}


// ---- Queueing a new request.

// Decodes the call into nd (handle, range, mode, data): 0, or EIO when
// it cannot be decoded or its length is bad.
int gather_decode(struct nfsrv_request* nd) {
    const bool v3 = (nd->nd_flag & ND_NFSV3) != 0;
    struct nfsm_parse pc = {nd->nd_md, nd->nd_dpos};
    bool bad = false;
    struct write_args a;
    if (decode_fh(&pc, v3, &nd->nd_fh, &bad) != 0 || bad || decode_write(&pc, v3, &a) != 0) return EIO;
    nd->nd_stable = a.stable;
    nd->nd_off = static_cast<int64_t>(a.off);
    nd->nd_eoff = nd->nd_off + a.len;
    nd->nd_len = static_cast<int>(a.len);
    uint64_t have = 0;
    (void)trim_data(nd->nd_mrep, &pc, a.len, &have);
    if (have < a.len || a.len > kMaxWrite) return EIO;
    return 0;
}

// The checks the write will face, made for this request alone before it
// may join another's group.
int gather_check(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l) {
    struct vnode* vp = nullptr;
    int rdonly = 0;
    int error = request_vnode(nd, slp, &nd->nd_fh, &vp, &rdonly);
    if (error != 0) return error;
    error = write_check(vp, (nd->nd_flag & ND_NFSV3) != 0, nd->nd_cr, rdonly, l);
    vput(vp);
    return error;
}

void gather_fail(struct nfsrv_request* nd, struct nfsrv_socket* slp, int error) {
    m_freem(nd->nd_mrep);
    nd->nd_mrep = nullptr;
    write_reply(nd, slp, error, 1, nullptr, 1, nullptr, 0, 0, &nd->nd_mreq);
    nd->nd_time = 0;
}

void timer_insert(struct nfsrv_socket* slp, struct nfsrv_request* nd) REQUIRES(nfsd_lock) {
    struct nfsrv_request* p = nullptr;
    for (struct nfsrv_request* w = tq_list(slp->ns_tq).first(); w != nullptr && w->nd_time < nd->nd_time;
         w = tq_list::next(w))
        p = w;
    if (p == nullptr)
        tq_list(slp->ns_tq).insert_head(nd);
    else
        tq_list::insert_after(p, nd);
}

void hash_place(struct nfsrv_socket* slp, struct nfsrv_request* nd) REQUIRES(nfsd_lock) {
    hash_list chain(slp->ns_wdelayhashtbl[fh_hash(&nd->nd_fh)]);
    struct nfsrv_request* p = nullptr;
    struct nfsrv_request* w = chain.first();
    for (; w != nullptr && nfsrv_comparefh(&w->nd_fh, &nd->nd_fh) != 0; w = hash_list::next(w)) p = w;
    for (; w != nullptr && nfsrv_comparefh(&w->nd_fh, &nd->nd_fh) == 0 && w->nd_off < nd->nd_off;
         w = hash_list::next(w))
        p = w;
    if (p == nullptr) {
        chain.insert_head(nd);
        return;
    }
    hash_list::insert_after(p, nd);
    for (struct nfsrv_request* r = nd; r != nullptr && p->nd_eoff >= r->nd_off &&
                                       nfsrv_comparefh(&p->nd_fh, &r->nd_fh) == 0;) {
        struct nfsrv_request* next = hash_list::next(r);
        if (write_mergeable(p, r)) nfsrvw_coalesce(p, r);
        r = next;
    }
}

void gather_queue(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l) {
    nd->nd_mreq = nullptr;
    tq_list(nd->nd_coalesce).init();
    tq_list::init_entry(nd);
    hash_list::init_entry(nd);
    nd->nd_stable = NFSV3WRITE_FILESYNC;
    nd->nd_time = now_usec() + nfsrvw_procrastinate;
    int error = gather_decode(nd);
    if (error == 0) error = gather_check(nd, slp, l);
    if (error != 0) gather_fail(nd, slp, error);
    mutex_spin_enter(&nfsd_lock);
    timer_insert(slp, nd);
    if (nd->nd_mrep != nullptr) hash_place(slp, nd);
    mutex_spin_exit(&nfsd_lock);
}

// ---- Writing a due request and answering its group.

struct write_result {
    int error = 0;
    int bfor_ret = 1;
    int aft_ret = 1;
    struct vattr bfor;
    struct vattr aft;
};

void gather_write(struct nfsrv_request* s, struct nfsrv_socket* slp, struct lwp* l, struct write_result* wr) {
    const bool v3 = (s->nd_flag & ND_NFSV3) != 0;
    struct mbuf* mrep = s->nd_mrep;
    s->nd_mrep = nullptr;
    struct vnode* vp = nullptr;
    int rdonly = 0;
    wr->error = request_vnode(s, slp, &s->nd_fh, &vp, &rdonly);
    if (wr->error == 0) {
        if (v3) wr->bfor_ret = VOP_GETATTR(vp, &wr->bfor, s->nd_cr);
        wr->error = write_check(vp, v3, s->nd_cr, rdonly, l);
    }
    if (wr->error == 0 && s->nd_eoff != s->nd_off) {
        int n = 0;
        for (struct mbuf* m = mrep; m != nullptr; m = m->m_next)
            if (m->m_len > 0) n++;
        uint64_t total = 0;
        struct iovec* iov = data_iov(mrep, n, &total);
        KASSERT(total == static_cast<uint64_t>(s->nd_eoff - s->nd_off));
        struct uio uio = {};
        uio.uio_iov = iov;
        uio.uio_iovcnt = n;
        uio.uio_offset = s->nd_off;
        uio.uio_resid = static_cast<size_t>(total);
        uio.uio_rw = UIO_WRITE;
        uio_setup_sysspace(&uio);
        wr->error = VOP_WRITE(vp, &uio, write_ioflag(s->nd_stable), s->nd_cr);
        nfsstats.srvvop_writes++;
        free_iov(iov, n);
    }
    m_freem(mrep);
    if (vp != nullptr) {
        wr->aft_ret = VOP_GETATTR(vp, &wr->aft, s->nd_cr);
        vput(vp);
        if (wr->error == 0) wr->error = wr->aft_ret;
    }
}

void gather_reply(struct nfsrv_request* nd, struct nfsrv_socket* slp, const struct write_result& wr, int stable) {
    if (nd->nd_mrep != nullptr) panic("nfsrv_write: nd_mrep not free");
    write_reply(nd, slp, wr.error, wr.bfor_ret, &wr.bfor, wr.aft_ret, &wr.aft, static_cast<uint32_t>(nd->nd_len),
                stable, &nd->nd_mreq);
}

// The first due request that still waits to be written, taken off the
// queues; null with nfsd_lock still held when there is none.
struct nfsrv_request* gather_due(struct nfsrv_socket* slp) ACQUIRE(nfsd_lock) {
    const int64_t now = now_usec();
    mutex_spin_enter(&nfsd_lock);
    for (struct nfsrv_request* w = tq_list(slp->ns_tq).first(); w != nullptr && w->nd_time <= now;
         w = tq_list::next(w)) {
        if (w->nd_mreq != nullptr) continue;
        tq_list::remove(w);
        if (hash_list::linked(w)) hash_list::remove(w);
        return w;
    }
    return nullptr;
}

void gather_run(struct nfsrv_socket* slp, struct lwp* l) ACQUIRE(nfsd_lock) NO_THREAD_SAFETY_ANALYSIS {
    for (;;) {
        struct nfsrv_request* s = gather_due(slp);
        if (s == nullptr) return;
        mutex_spin_exit(&nfsd_lock);
        struct write_result wr;
        gather_write(s, slp, l, &wr);
        gather_reply(s, slp, wr, s->nd_stable);
        for (struct nfsrv_request* m : tq_list(s->nd_coalesce)) gather_reply(m, slp, wr, s->nd_stable);
        mutex_spin_enter(&nfsd_lock);
        while (struct nfsrv_request* m = tq_list(s->nd_coalesce).remove_head()) {
            m->nd_time = 0;
            tq_list(slp->ns_tq).insert_head(m);
        }
        s->nd_time = 0;
        tq_list(slp->ns_tq).insert_head(s);
        mutex_spin_exit(&nfsd_lock);
    }
}

}  // namespace

extern "C" void nfsrvw_coalesce(struct nfsrv_request* owner, struct nfsrv_request* nfsd) {
    hash_list::remove(nfsd);
    tq_list::remove(nfsd);
    if (nfsd->nd_eoff > owner->nd_eoff) {
        const int64_t overlap = owner->nd_eoff - nfsd->nd_off;
        if (overlap < 0) panic("nfsrv_coalesce: bad off");
        if (overlap > 0) m_adj(nfsd->nd_mrep, static_cast<int>(overlap));
        struct mbuf* mp = owner->nd_mrep;
        while (mp->m_next != nullptr) mp = mp->m_next;
        mp->m_next = nfsd->nd_mrep;
        owner->nd_eoff = nfsd->nd_eoff;
    } else {
        m_freem(nfsd->nd_mrep);
    }
    nfsd->nd_mrep = nullptr;
    if (nfsd->nd_stable == NFSV3WRITE_FILESYNC)
        owner->nd_stable = NFSV3WRITE_FILESYNC;
    else if (nfsd->nd_stable == NFSV3WRITE_DATASYNC && owner->nd_stable == NFSV3WRITE_UNSTABLE)
        owner->nd_stable = NFSV3WRITE_DATASYNC;
    tq_list group(owner->nd_coalesce);
    group.insert_head(nfsd);
    while (struct nfsrv_request* m = tq_list(nfsd->nd_coalesce).remove_head()) group.insert_head(m);
}

extern "C" int nfsrv_writegather(struct nfsrv_request** ndp, struct nfsrv_socket* slp, struct lwp* l,
                                 struct mbuf** mrq) NO_THREAD_SAFETY_ANALYSIS {
    *mrq = nullptr;
    if (*ndp != nullptr) {
        struct nfsrv_request* nd = *ndp;
        *ndp = nullptr;
        gather_queue(nd, slp, l);
    }
    gather_run(slp, l);
    mutex_spin_exit(&nfsd_lock);
    nfs_timer_start();
    mutex_spin_enter(&nfsd_lock);
    for (struct nfsrv_request* w : tq_list(slp->ns_tq)) {
        if (w->nd_mreq == nullptr) continue;
        tq_list::remove(w);
        *ndp = w;
        *mrq = w->nd_mreq;
        w->nd_mreq = nullptr;  // the reply is the caller's through *mrq alone
        break;
    }
    mutex_spin_exit(&nfsd_lock);
    return 0;
}
