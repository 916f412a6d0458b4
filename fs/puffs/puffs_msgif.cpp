// The puffs message layer: requests queued for the server, read through
// its putter channel, matched to the server's responses by id, and failed
// when the server goes away.
//
// A message record carries one reference for its creator, one for the
// queue it is on and one for each routine working on it; the last release
// frees it.  The mount lock guards both queues and the record's queue
// membership, the record's own lock its flags and count (mount lock
// first).  Completion routines never run under the record's lock.

#include "fs/puffs/puffs_sys.h"
#include "fs/puffs/puffs_msgif_seam.h"

#include <machine/atomic.h>

#include "lib/libkern/libkern.h"
#include "sys/mount.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/namei.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/spl.h"
#include "sys/systm.h"

namespace {

pool_cache_t parkpc;

using parkq = itailq<&puffs_msgpark::park_entries>;

// The signals that may end a wait for the server, and that stop a request
// from being sent at all.
constexpr int puffs_fatalsigs[] = {SIGHUP, SIGINT, SIGQUIT, SIGKILL, SIGTERM};

int makepark(void*, void* obj, int) {
    auto* const park = static_cast<struct puffs_msgpark*>(obj);
    mutex_init(&park->park_mtx, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&park->park_cv, "puffsrpl");
    return 0;
}

void nukepark(void*, void* obj) {
    auto* const park = static_cast<struct puffs_msgpark*>(obj);
    cv_destroy(&park->park_cv);
    mutex_destroy(&park->park_mtx);
}

// Drops n references with the record's lock held, which it releases; the
// last one frees the record and both buffers.
void park_release(struct puffs_msgpark* park, int n) RELEASE(park->park_mtx) {
    park->park_refcount -= n;
    const int left = park->park_refcount;
    mutex_exit(&park->park_mtx);
    if (left > 0) return;
    if (left < 0) panic("puffs_msgpark_release: refcount %d", left);
    kmem_free(park->park_preq, park->park_maxlen);
    if (park->park_creq != nullptr) kmem_free(park->park_creq, park->park_creqlen);
    pool_cache_put(parkpc, park);
}

void park_reference(struct puffs_msgpark* park) REQUIRES(park->park_mtx) { park->park_refcount++; }

// The record has left its queues with a result in its header: its
// completion routine runs (with resp, without the record's lock) or its
// waiter wakes; then refs references go.
void park_complete(struct puffs_mountinfo* pmp, struct puffs_msgpark* park, struct puffs_msghdr* resp, int refs)
    RELEASE(park->park_mtx) {
    if (park->park_flags & PARK_CALLBACK) {
        const parkdone_fn fn = park->park_done;
        void* const arg = park->park_donearg;
        mutex_exit(&park->park_mtx);
        fn(pmp, resp, arg);
        mutex_enter(&park->park_mtx);
    }
    cv_signal(&park->park_cv);
    park->park_flags |= PARK_DONE;
    park_release(park, refs);
}

bool fatal_signal_pending(struct lwp* l) {
    for (int sig : puffs_fatalsigs)
        if (sigispending(l, sig) != 0) return true;
    return false;
}

bool is_inact_or_reclaim(const struct puffs_msghdr* preq) {
    return (preq->pmh_class & PUFFSOP_OPCMASK) == PUFFSOP_VN &&
           (preq->pmh_type == PUFFS_VN_INACTIVE || preq->pmh_type == PUFFS_VN_RECLAIM);
}

// Swaps in the old layout for a server that speaks it; the native buffer
// is kept for the response.
void park_convert(struct puffs_msgpark* park) {
    struct puffs_msghdr* creq;
    int32_t delta;
    // The conversion sizes the old buffer by the native one.
    park->park_preq->pmh_buflen = static_cast<uint32_t>(park->park_maxlen);
    if (puffs_compat_outgoing(park->park_preq, &creq, &delta) == 0) return;
    park->park_creq = park->park_preq;
    park->park_creqlen = park->park_maxlen;
    park->park_preq = creq;
    park->park_maxlen = static_cast<size_t>(static_cast<int32_t>(park->park_maxlen) + delta);
    park->park_copylen = static_cast<size_t>(static_cast<int32_t>(park->park_copylen) + delta);
}

// A termination signal already pending: the request is failed before it
// is sent, except node life requests, which go without a reply instead.
// False when the request is not to be queued.
bool enqueue_signals(struct puffs_msgpark* park, int flags, struct puffs_msghdr* preq) {
    if ((flags & (PARK_REPLY_WANTED | PARK_CALLBACK)) != PARK_REPLY_WANTED) return true;
    if (!fatal_signal_pending(curlwp)) return true;
    mutex_guard g(&park->park_mtx);
    if (is_inact_or_reclaim(preq)) {
        preq->pmh_class |= CLASS_NOREPLY;
        park->park_flags &= ~PARK_REPLY_WANTED;
        return true;
    }
    park->park_flags |= PARK_LOCALFAIL;
    preq->pmh_rv = EINTR;
    return false;
}

// Blocks every signal but the five that may interrupt a wait.
void wait_sigmask(struct lwp* l, sigset_t* oss) {
    sigset_t ss;
    sigfillset_k(&ss);
    for (int sig : puffs_fatalsigs) sigdelset_k(&ss, sig);
    struct proc* const p = l->l_proc;
    mutex_enter(p->p_lock);
    (void)sigprocmask1(l, SIG_BLOCK, &ss, oss);
    mutex_exit(p->p_lock);
}

void wait_sigrestore(struct lwp* l, const sigset_t* oss) {
    struct proc* const p = l->l_proc;
    mutex_enter(p->p_lock);
    (void)sigprocmask1(l, SIG_SETMASK, oss, nullptr);
    mutex_exit(p->p_lock);
}

// The waiter gave up: a request the server has not read yet is taken
// back; one it has read stays on the reply-wait queue, marked abandoned,
// until its response (dropped) or the server's death.
void park_abandon(struct puffs_mountinfo* pmp, struct puffs_msgpark* park) {
    mutex_guard g(&pmp->pmp_lock);
    mutex_enter(&park->park_mtx);
    if (park->park_flags & PARK_ON_SENDQ) {
        parkq(pmp->pmp_msg_touser).remove(park);
        pmp->pmp_msg_touser_count--;
        park->park_flags &= ~PARK_ON_SENDQ;
        park_release(park, 1);
        return;
    }
    mutex_exit(&park->park_mtx);
}

// Sleeps for the response; 0 or the header's result, EINTR when a
// termination signal ended the wait first.
int park_sleep(struct puffs_mountinfo* pmp, struct puffs_msgpark* park) {
    mutex_enter(&park->park_mtx);
    int error = 0;
    if (park->park_flags & (PARK_DONE | PARK_LOCALFAIL)) {
        error = park->park_preq->pmh_rv;
    } else if ((park->park_flags & PARK_CALLBACK) || !(park->park_flags & PARK_REPLY_WANTED)) {
        error = 0;
    } else {
        while (!(park->park_flags & PARK_DONE) && error == 0) error = cv_wait_sig(&park->park_cv, &park->park_mtx);
        if (error == 0) {
            error = park->park_preq->pmh_rv;
        } else {
            park->park_flags |= PARK_ABANDONED;
            if (park->park_flags & PARK_DONE) {
                error = park->park_preq->pmh_rv;
            } else {
                mutex_exit(&park->park_mtx);
                park_abandon(pmp, park);
                return EINTR;
            }
        }
    }
    mutex_exit(&park->park_mtx);
    return error;
}

void set_hints(struct puffs_pnode* pn, uint32_t hints, uint32_t inact, uint32_t noref) {
    if (pn == nullptr || (hints & (inact | noref)) == 0) return;
    mutex_guard g(&pn->pn_mtx);
    if (hints & inact) pn->pn_stat |= PN_NEEDINACT;
    if (hints & noref) pn->pn_stat |= PN_UNREFERENCED;
}

// Takes every record off one queue at the server's death, failing those
// still wanted with ENXIO.
void userdead_queue(struct puffs_mountinfo* pmp, puffs_tailhead<struct puffs_msgpark>& head, int onflag,
                    bool sendq) REQUIRES(pmp->pmp_lock) {
    parkq q(head);
    while (struct puffs_msgpark* park = q.first()) {
        mutex_enter(&park->park_mtx);
        park_reference(park);
        q.remove(park);
        if (sendq) pmp->pmp_msg_touser_count--;
        park->park_flags &= ~onflag;
        const bool wanted = (park->park_flags & PARK_ABANDONED) == 0 &&
                            (park->park_flags & (PARK_REPLY_WANTED | PARK_CALLBACK)) != 0;
        if (!wanted) {
            park_release(park, 2);
            continue;
        }
        park->park_preq->pmh_rv = ENXIO;
        // Completion routines run with the mount lock held here: with
        // ENXIO they complete their buffers and send nothing.
        park_complete(pmp, park, park->park_preq, 2);
    }
}

// The frame the server is in the middle of: its waiter is not left until
// the server (perhaps never) finishes reading it; the reader keeps its
// reference, and releaseout then only drops it.
void userdead_reading(struct puffs_mountinfo* pmp) REQUIRES(pmp->pmp_lock) {
    struct puffs_msgpark* const park = pmp->pmp_msg_reading;
    if (park == nullptr) return;
    mutex_enter(&park->park_mtx);
    const bool wanted = (park->park_flags & PARK_ABANDONED) == 0 &&
                        (park->park_flags & (PARK_REPLY_WANTED | PARK_CALLBACK)) != 0;
    if (!wanted) {
        mutex_exit(&park->park_mtx);
        return;
    }
    park->park_preq->pmh_rv = ENXIO;
    park_complete(pmp, park, park->park_preq, 0);
}

// A response of the server's: matched by id on the reply-wait queue.
void dispatch_response(struct puffs_mountinfo* pmp, struct puffs_msghdr* resp, size_t len) {
    mutex_enter(&pmp->pmp_lock);
    struct puffs_msgpark* park = nullptr;
    parkq q(pmp->pmp_msg_replywait);
    for (struct puffs_msgpark* it : q)
        if (it->park_preq->pmh_id == resp->pmh_id) {
            park = it;
            break;
        }
    if (park == nullptr) {
        mutex_exit(&pmp->pmp_lock);
        return;
    }
    mutex_enter(&park->park_mtx);
    park_reference(park);
    q.remove(park);
    park->park_flags &= ~PARK_ON_REPLYQ;
    mutex_exit(&pmp->pmp_lock);
    if (len > park->park_maxlen) {
        park->park_preq->pmh_rv = EPROTO;
        park_complete(pmp, park, park->park_preq, 2);
        return;
    }
    if (park->park_flags & PARK_ABANDONED) {
        park->park_flags |= PARK_DONE;
        park_release(park, 2);
        return;
    }
    if (park->park_creq != nullptr) {
        // The raw frame into the old-layout buffer, converted from there
        // into the native one, which is the message again.
        auto* const native = static_cast<struct puffs_msghdr*>(park->park_creq);
        memcpy(park->park_preq, resp, len);
        puffs_compat_incoming(park->park_preq, native);
        park->park_creq = park->park_preq;
        park->park_preq = native;
        const size_t oldlen = park->park_maxlen;
        park->park_maxlen = park->park_creqlen;
        park->park_creqlen = oldlen;
    } else {
        memcpy(park->park_preq, resp, len);
    }
    park_complete(pmp, park, resp, 2);
}

void credcvt_user(struct puffs_credrec* pcr, kauth_cred_t cred) {
    pcr->pkcr_type = CRED_USER;
    kauth_cred_to_uucred(&pcr->pkcr_uuc, cred);
}

}  // namespace

extern "C" {

const struct putter_backend_ops puffs_putter = {
    .pop_getout = puffs_msgif_getout,
    .pop_releaseout = puffs_msgif_releaseout,
    .pop_waitcount = puffs_msgif_waitcount,
    .pop_dispatch = puffs_msgif_dispatch,
    .pop_close = puffs_msgif_close,
};

void puffs_msgif_init(void) {
    parkpc = pool_cache_init(sizeof(struct puffs_msgpark), 0, 0, 0, "puffprkl", nullptr, SPL_NONE, makepark,
                             nukepark, nullptr);
}

#ifdef KERNEL_TEST_HOOKS
unsigned puffs_msgif_parks_outstanding(void) {
    pool_cache_invalidate(parkpc);
    return parkpc->pc_pool.pr_nout;
}
#endif

void puffs_msgif_destroy(void) {
    pool_cache_destroy(parkpc);
    parkpc = nullptr;
}

int puffs_msgmem_alloc(size_t len, struct puffs_msgpark** ppark, void** mem, int cansleep) {
    auto* const park =
        static_cast<struct puffs_msgpark*>(pool_cache_get(parkpc, cansleep ? PR_SLEEPOK : PR_NONBLOCK));
    if (park == nullptr) return ENOMEM;
    void* const m = kmem_zalloc(len, cansleep ? KM_SLEEPOK : KM_NONBLOCK);
    if (m == nullptr) {
        pool_cache_put(parkpc, park);
        return ENOMEM;
    }
    park->park_preq = static_cast<struct puffs_msghdr*>(m);
    park->park_copylen = park->park_maxlen = len;
    park->park_creq = nullptr;
    park->park_creqlen = 0;
    park->park_done = nullptr;
    park->park_donearg = nullptr;
    {
        mutex_guard g(&park->park_mtx);
        park->park_flags = PARK_REPLY_WANTED;
        park->park_refcount = 1;
    }
    parkq::new_entry(park);
    *ppark = park;
    *mem = m;
    return 0;
}

void puffs_msgmem_release(struct puffs_msgpark* park) {
    if (park == nullptr) return;
    mutex_enter(&park->park_mtx);
    park_release(park, 1);
}

void puffs_msg_setinfo(struct puffs_msgpark* park, int opclass, int type, puffs_cookie_t ck) {
    park->park_preq->pmh_class = static_cast<uint16_t>(opclass & PUFFSOP_OPCMASK);
    park->park_preq->pmh_type = static_cast<uint16_t>(type);
    park->park_preq->pmh_cookie = ck;
}

void puffs_msg_setfaf(struct puffs_msgpark* park) {
    mutex_guard g(&park->park_mtx);
    park->park_flags &= ~PARK_REPLY_WANTED;
}

void puffs_msg_setdelta(struct puffs_msgpark* park, size_t delta) { park->park_copylen = park->park_maxlen - delta; }

void puffs_msg_setcall(struct puffs_msgpark* park, parkdone_fn fn, void* arg) {
    park->park_done = fn;
    park->park_donearg = arg;
    mutex_guard g(&park->park_mtx);
    park->park_flags |= PARK_CALLBACK;
}

void puffs_msg_enqueue(struct puffs_mountinfo* pmp, struct puffs_msgpark* park) {
    struct lwp* const l = curlwp;
    int flags;
    {
        mutex_guard g(&park->park_mtx);
        park->park_flags &= ~(PARK_DONE | PARK_LOCALFAIL);
        flags = park->park_flags;
    }
    // Only the kernel's own requests have an old layout: an answer to a
    // server request carries the server's class and type, not a layout.
    if (pmp->pmp_docompat && !(park->park_preq->pmh_class & CLASS_RESPONSE)) park_convert(park);
    struct puffs_msghdr* const preq = park->park_preq;
    preq->pmh_buflen = static_cast<uint32_t>(park->park_maxlen);
    if (flags & PARK_REPLY_WANTED) {
        mutex_guard g(&pmp->pmp_lock);
        preq->pmh_id = pmp->pmp_nextmsgid++;
    } else {
        preq->pmh_class |= CLASS_NOREPLY;
    }
    preq->pmh_pid = l->l_proc->p_pid;
    preq->pmh_lid = l->l_lid;
    if (!enqueue_signals(park, flags, preq)) return;

    mutex_enter(&pmp->pmp_lock);
    mutex_enter(&park->park_mtx);
    if (pmp->pmp_status != PUFFS_RUNNING) {
        park->park_flags |= PARK_LOCALFAIL;
        preq->pmh_rv = ENXIO;
        mutex_exit(&park->park_mtx);
        mutex_exit(&pmp->pmp_lock);
        return;
    }
    parkq(pmp->pmp_msg_touser).insert_tail(park);
    pmp->pmp_msg_touser_count++;
    park->park_flags |= PARK_ON_SENDQ;
    park_reference(park);
    mutex_exit(&park->park_mtx);
    cv_broadcast(&pmp->pmp_msg_waiter_cv);
    // Under the lock: the channel may go with its file once it is let go.
    if (pmp->pmp_pi != nullptr) putter_notify(pmp->pmp_pi);
    mutex_exit(&pmp->pmp_lock);
}

int puffs_msg_wait(struct puffs_mountinfo* pmp, struct puffs_msgpark* park) {
    struct lwp* const l = curlwp;
    sigset_t oss;
    wait_sigmask(l, &oss);
    {
        mutex_guard g(&pmp->pmp_lock);
        puffs_mp_reference(pmp);
    }
    const int error = park_sleep(pmp, park);
    {
        mutex_guard g(&pmp->pmp_lock);
        puffs_mp_release(pmp);
    }
    wait_sigrestore(l, &oss);
    return error;
}

int puffs_msg_wait2(struct puffs_mountinfo* pmp, struct puffs_msgpark* park, struct puffs_pnode* pn1,
                    struct puffs_pnode* pn2) {
    const int error = puffs_msg_wait(pmp, park);
    const uint32_t hints = park->park_preq->pmh_hints;
    set_hints(pn1, hints, HINT_INACTIVE_1, HINT_NOREF_1);
    set_hints(pn2, hints, HINT_INACTIVE_2, HINT_NOREF_2);
    return error;
}

void puffs_msg_sendresp(struct puffs_mountinfo* pmp, const struct puffs_msghdr* origpreq, int rv) {
    struct puffs_msgpark* park;
    void* mem;
    (void)puffs_msgmem_alloc(sizeof(struct puffs_msghdr), &park, &mem, 1);
    puffs_msg_setfaf(park);
    auto* const preq = static_cast<struct puffs_msghdr*>(mem);
    memcpy(preq, origpreq, sizeof *preq);
    preq->pmh_rv = rv;
    preq->pmh_class |= CLASS_RESPONSE;
    puffs_msg_enqueue(pmp, park);
    puffs_msgmem_release(park);
}

void puffs_senderr(struct puffs_mountinfo* pmp, int type, int error, const char* str, puffs_cookie_t ck) {
    struct puffs_msgpark* park;
    void* mem;
    (void)puffs_msgmem_alloc(sizeof(struct puffs_errmsg), &park, &mem, 1);
    puffs_msg_setfaf(park);
    puffs_msg_setinfo(park, PUFFSOP_ERROR, type, ck);
    auto* const pem = static_cast<struct puffs_errmsg*>(mem);
    pem->pem_error = error;
    strlcpy(pem->pem_str, str, sizeof pem->pem_str);
    puffs_msg_enqueue(pmp, park);
    puffs_msgmem_release(park);
}

void puffs_mp_reference(struct puffs_mountinfo* pmp) { pmp->pmp_refcount++; }

void puffs_mp_release(struct puffs_mountinfo* pmp) {
    if (pmp->pmp_refcount == 0) panic("puffs_mp_release: no references");
    if (--pmp->pmp_refcount == 0) cv_broadcast(&pmp->pmp_refcount_cv);
}

void puffs_userdead(struct puffs_mountinfo* pmp) {
    pmp->pmp_status = PUFFS_DYING;
    userdead_queue(pmp, pmp->pmp_msg_touser, PARK_ON_SENDQ, true);
    userdead_queue(pmp, pmp->pmp_msg_replywait, PARK_ON_REPLYQ, false);
    userdead_reading(pmp);
    cv_broadcast(&pmp->pmp_msg_waiter_cv);
}

int puffs_msgif_getout(void* ctx, size_t, int nonblock, uint8_t** data, size_t* dlen, void** parkptr) {
    auto* const pmp = static_cast<struct puffs_mountinfo*>(ctx);
    mutex_guard g(&pmp->pmp_lock);
    puffs_mp_reference(pmp);
    int error = 0;
    for (;;) {
        if (pmp->pmp_status != PUFFS_RUNNING) {
            error = ENXIO;
            break;
        }
        parkq q(pmp->pmp_msg_touser);
        struct puffs_msgpark* const park = q.first();
        if (park == nullptr) {
            if (nonblock) {
                error = EWOULDBLOCK;
                break;
            }
            error = cv_wait_sig(&pmp->pmp_msg_waiter_cv, &pmp->pmp_lock);
            if (error != 0) break;
            continue;
        }
        mutex_enter(&park->park_mtx);
        q.remove(park);
        pmp->pmp_msg_touser_count--;
        park->park_flags &= ~PARK_ON_SENDQ;
        if (park->park_flags & PARK_ABANDONED) {
            park_release(park, 1);
            continue;
        }
        // The queue's reference is the reader's now.
        pmp->pmp_msg_reading = park;
        park->park_preq->pmh_framelen = park->park_copylen;
        *data = reinterpret_cast<uint8_t*>(park->park_preq);
        *dlen = park->park_copylen;
        *parkptr = park;
        mutex_exit(&park->park_mtx);
        break;
    }
    puffs_mp_release(pmp);
    return error;
}

void puffs_msgif_releaseout(void* ctx, void* parkptr, int status) {
    auto* const pmp = static_cast<struct puffs_mountinfo*>(ctx);
    auto* const park = static_cast<struct puffs_msgpark*>(parkptr);
    mutex_enter(&pmp->pmp_lock);
    mutex_enter(&park->park_mtx);
    // A frame finished after the server's death has no queue to wait on:
    // nothing would ever answer it.
    if (status == 0 && pmp->pmp_status != PUFFS_RUNNING) status = ENXIO;
    if (pmp->pmp_msg_reading == park) pmp->pmp_msg_reading = nullptr;
    if (!(park->park_flags & PARK_REPLY_WANTED) || (park->park_flags & PARK_DONE)) {
        // Fire and forget: it reached the server.  Done already: the
        // server died while reading it.
        park_release(park, 1);
    } else if (status == 0) {
        parkq(pmp->pmp_msg_replywait).insert_tail(park);
        park->park_flags |= PARK_ON_REPLYQ;
        mutex_exit(&park->park_mtx);
    } else {
        // The server never got it.  An asynchronous request completes
        // with the error too: its buffer would otherwise wait forever.
        park->park_preq->pmh_rv = status;
        mutex_exit(&pmp->pmp_lock);
        park_complete(pmp, park, park->park_preq, 1);
        return;
    }
    mutex_exit(&pmp->pmp_lock);
}

size_t puffs_msgif_waitcount(void* ctx) {
    auto* const pmp = static_cast<struct puffs_mountinfo*>(ctx);
    mutex_guard g(&pmp->pmp_lock);
    return static_cast<size_t>(pmp->pmp_msg_touser_count);
}

int puffs_msgif_dispatch(void* ctx, struct putter_framehdr* pth) {
    auto* const pmp = static_cast<struct puffs_mountinfo*>(ctx);
    auto* const preq = reinterpret_cast<struct puffs_msghdr*>(pth);
    const size_t len = static_cast<size_t>(pth->pth_framelen);
    if (len < sizeof(struct puffs_msghdr)) {
        struct puffs_msghdr echo = {};
        memcpy(&echo, preq, len);
        puffs_msg_sendresp(pmp, &echo, EINVAL);
        return 0;
    }
    switch (preq->pmh_class & PUFFSOP_OPCMASK) {
    case PUFFSOP_VFS:
    case PUFFSOP_VN:
        dispatch_response(pmp, preq, len);
        break;
    case PUFFSOP_FLUSH:
    case PUFFSOP_UNMOUNT:
        puffs_msg_sopreq(pmp, preq, len);
        break;
    default:
        puffs_msg_sendresp(pmp, preq, EOPNOTSUPP);
        break;
    }
    return 0;
}

// The server closed its channel: everything waiting fails, and the mount
// goes by force unless an unmount is already talking to the server.
int puffs_msgif_close(void* ctx) {
    auto* const pmp = static_cast<struct puffs_mountinfo*>(ctx);
    mutex_enter(&pmp->pmp_lock);
    puffs_mp_reference(pmp);
    puffs_userdead(pmp);
    if (pmp->pmp_unmounting) {
        cv_wait(&pmp->pmp_unmounting_cv, &pmp->pmp_lock);
        puffs_mp_release(pmp);
        mutex_exit(&pmp->pmp_lock);
        return PUTTER_CLOSE_RESTART;
    }
    struct mount* const mp = pmp->pmp_mp;
    atomic_inc_uint(reinterpret_cast<volatile unsigned*>(&mp->mnt_refcnt));
    // The channel goes with its file (the device detaches it after this
    // call): neither this unmount nor one the mount may still need later
    // (when this one cannot happen) is to touch it.
    pmp->pmp_pi = nullptr;
    puffs_mp_release(pmp);
    mutex_exit(&pmp->pmp_lock);
    puffs_force_unmount(mp);
    return 0;
}

void puffs_credcvt(struct puffs_credrec* pcr, kauth_cred_t cred) {
    memset(pcr, 0, sizeof *pcr);
    if (cred == NOCRED || cred == KAUTH_CRED_NONE) {
        pcr->pkcr_type = CRED_INTERNAL;
        pcr->pkcr_internal = CRED_NONE;
    } else if (cred == PUFFS_FSCRED) {
        pcr->pkcr_type = CRED_INTERNAL;
        pcr->pkcr_internal = CRED_FILESYSTEM;
    } else {
        credcvt_user(pcr, cred);
    }
}

void puffs_makecn(struct puffs_namerec* pkcn, struct puffs_credrec* pkcr, const struct componentname* cn,
                  int usefullpath) {
    pkcn->pkcn_nameiop = cn->op;
    pkcn->pkcn_flags = cn->flags;
    const size_t n = cn->namelen < sizeof pkcn->pkcn_name - 1 ? cn->namelen : sizeof pkcn->pkcn_name - 1;
    if (usefullpath) {
        // The rest of the path runs to its NUL.
        strlcpy(pkcn->pkcn_name, cn->name, sizeof pkcn->pkcn_name);
    } else {
        memcpy(pkcn->pkcn_name, cn->name, n);
        pkcn->pkcn_name[n] = '\0';
    }
    pkcn->pkcn_namelen = static_cast<uint32_t>(cn->namelen);
    pkcn->pkcn_consume = 0;
    puffs_credcvt(pkcr, cn->cred);
}

}  // extern "C"
