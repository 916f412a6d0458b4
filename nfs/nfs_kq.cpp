// Event notes on NFS vnodes.  A server sends no change notices, so one
// kernel thread, "nfskqpoll", refetches the attributes of each watched
// vnode once its cached attributes have expired and posts write, extend,
// attribute and link events for what changed.  The thread runs only while
// something is watched.

#include "nfs/nfsnode.h"
#include "vfs/miscfs/genfs/genfs.h"

#include "lib/libkern/libkern.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "sys/vnode.h"

#ifndef NOTE_DELETE
#define NOTE_DELETE 0x0001
#define NOTE_WRITE 0x0002
#define NOTE_EXTEND 0x0004
#define NOTE_ATTRIB 0x0008
#define NOTE_LINK 0x0010
#endif

namespace {

// One watched vnode (64 bytes on the board).  Its fields other than vp
// are under nfskq_lock; the vnode lives while notes hang on it.
struct kevq {
    struct kevq* next;
    struct vnode* vp;
    uint32_t usecount;  // attached notes
    uint32_t flags;     // KEVQ_BUSY
    struct timespec omtime;
    struct timespec octime;
    uint32_t onlink;
    kcondvar_t cv;  // "nfskqdet": a detacher waits for the poll to end
};
#if defined(__arm__)
static_assert(sizeof(struct kevq) == 64, "watch record is 64 bytes");
#endif

constexpr uint32_t KEVQ_BUSY = 0x1;  // being polled: the lock is let go

kmutex_t nfskq_lock;
kcondvar_t nfskq_cv;  // "nfskqpw": the poller's sleep and the finaliser's wait
struct kevq* kevlist GUARDED_BY(nfskq_lock);
struct lwp* nfskq_thread GUARDED_BY(nfskq_lock);
bool nfskq_thread_exit GUARDED_BY(nfskq_lock);

using watch_list = islist<&kevq::next>;
using note_list = islist<&knote::kn_selnext>;

struct vnode* hook_vnode(struct knote* kn) { return static_cast<struct vnode*>(kn->kn_hook); }

struct kevq* find_watch(struct vnode* vp) REQUIRES(nfskq_lock) {
    for (struct kevq* ke : watch_list(kevlist))
        if (ke->vp == vp) return ke;
    return nullptr;
}

inline void set_time(struct timespec* t, const struct vattr_timespec& v) {
    t->tv_sec = v.tv_sec;
    t->tv_nsec = v.tv_nsec;
}
inline bool same_time(const struct timespec& t, const struct vattr_timespec& v) {
    return t.tv_sec == v.tv_sec && t.tv_nsec == v.tv_nsec;
}

// The vnode's attributes under a shared lock that survives a revoke.
int fetch_attrs(struct vnode* vp, struct vattr* va) {
    (void)vn_lock(vp, LK_SHARED | LK_RETRY);
    const int error = VOP_GETATTR(vp, va, curlwp->l_cred);
    (void)VOP_UNLOCK(vp);
    return error;
}

void post(struct vnode* vp, long hint) {
    mutex_enter(vp->v_interlock);
    if (vp->v_klist.slh_first != nullptr) knote(&vp->v_klist, hint);
    mutex_exit(vp->v_interlock);
}

// Polls one watched vnode, held busy so that nobody frees the record; the
// record's times and count are the poller's alone meanwhile.  The vnode
// is looked at only under its lock: a revoked one has lost its node.
void poll_one(struct kevq* ke) NO_THREAD_SAFETY_ANALYSIS {
    struct vnode* vp = ke->vp;
    (void)vn_lock(vp, LK_SHARED | LK_RETRY);
    struct vattr va;
    if (vp->v_data == nullptr || nfs_getattrcache(vp, &va) != ENOENT) {
        (void)VOP_UNLOCK(vp);
        return;
    }
    const uint64_t osize = VTONFS(vp)->n_size;
    const int error = VOP_GETATTR(vp, &va, curlwp->l_cred);
    (void)VOP_UNLOCK(vp);
    if (error != 0) return;
    if (va.va_size != osize) {
        post(vp, NOTE_WRITE);
        if (va.va_size > osize) post(vp, NOTE_EXTEND);
        set_time(&ke->omtime, va.va_mtime);
    } else if (!same_time(ke->omtime, va.va_mtime)) {
        post(vp, NOTE_WRITE);
        set_time(&ke->omtime, va.va_mtime);
    }
    if (!same_time(ke->octime, va.va_ctime)) {
        post(vp, NOTE_ATTRIB);
        set_time(&ke->octime, va.va_ctime);
    }
    if (va.va_nlink != ke->onlink) {
        post(vp, NOTE_LINK);
        ke->onlink = va.va_nlink;
    }
}

// One pass over the watched vnodes; those whose cached attributes are
// still fresh cost no call.  A busy record stays on the list, so its next
// link is good once the lock is back.
void poll_round() REQUIRES(nfskq_lock) {
    for (struct kevq* ke = kevlist; ke != nullptr; ke = ke->next) {
        ke->flags |= KEVQ_BUSY;
        mutex_exit(&nfskq_lock);
        poll_one(ke);
        mutex_enter(&nfskq_lock);
        ke->flags &= ~KEVQ_BUSY;
        cv_broadcast(&ke->cv);
    }
}

void nfs_kqpoll(void*) {
    mutex_enter(&nfskq_lock);
    while (!nfskq_thread_exit) {
        poll_round();
        if (kevlist == nullptr) {
            // Nothing watched: the next attach starts another thread.  A
            // finaliser may be waiting already.
            nfskq_thread = nullptr;
            cv_broadcast(&nfskq_cv);
            mutex_exit(&nfskq_lock);
            kthread_exit(0);
        }
        (void)cv_timedwait(&nfskq_cv, &nfskq_lock, hz * 5 / 2);
    }
    nfskq_thread = nullptr;
    cv_broadcast(&nfskq_cv);
    mutex_exit(&nfskq_lock);
    kthread_exit(0);
}

void filt_nfsdetach(struct knote* kn) {
    struct vnode* vp = hook_vnode(kn);
    mutex_enter(vp->v_interlock);
    (void)note_list(vp->v_klist).remove_if([kn](struct knote* x) { return x == kn; });
    mutex_exit(vp->v_interlock);

    mutex_enter(&nfskq_lock);
    struct kevq* ke = find_watch(vp);
    if (ke == nullptr) panic("filt_nfsdetach: vnode %p not watched", static_cast<void*>(vp));
    while (ke->flags & KEVQ_BUSY) cv_wait(&ke->cv, &nfskq_lock);
    if (ke->usecount > 1) {
        ke->usecount--;
    } else {
        watch_list(kevlist).remove(ke);
        cv_destroy(&ke->cv);
        kmem_free(ke, sizeof *ke);
    }
    mutex_exit(&nfskq_lock);
}

const struct filterops nfsread_filtops = {1, nullptr, filt_nfsdetach, filt_genfsread};
const struct filterops nfsvnode_filtops = {1, nullptr, filt_nfsdetach, filt_genfsvnode};

// Counts one more note on vp's record, or links the fresh record ke; false
// when ke was not needed.
bool watch(struct vnode* vp, struct kevq* ke) REQUIRES(nfskq_lock) {
    struct kevq* old = find_watch(vp);
    if (old != nullptr) {
        old->usecount++;
        return false;
    }
    watch_list(kevlist).insert_head(ke);
    return true;
}

}  // namespace

extern "C" {

int nfs_kqfilter(void* v) {
    auto* ap = static_cast<struct vop_kqfilter_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct knote* kn = ap->a_kn;
    const struct filterops* fops;
    switch (kn->kn_kevent.filter) {
    case EVFILT_READ:
        fops = &nfsread_filtops;
        break;
    case EVFILT_VNODE:
        fops = &nfsvnode_filtops;
        break;
    default:
        return EINVAL;
    }
    struct vattr va;
    int error = fetch_attrs(vp, &va);
    if (error != 0) return error;

    auto* ke = static_cast<struct kevq*>(kmem_zalloc(sizeof(struct kevq), KM_SLEEPOK));
    ke->vp = vp;
    ke->usecount = 1;
    set_time(&ke->omtime, va.va_mtime);
    set_time(&ke->octime, va.va_ctime);
    ke->onlink = va.va_nlink;
    cv_init(&ke->cv, "nfskqdet");

    mutex_enter(&nfskq_lock);
    if (nfskq_thread == nullptr) {
        error = kthread_create(PRI_NONE, 0, nullptr, nfs_kqpoll, nullptr, &nfskq_thread, "nfskqpoll");
        if (error != 0) {
            nfskq_thread = nullptr;
            mutex_exit(&nfskq_lock);
            cv_destroy(&ke->cv);
            kmem_free(ke, sizeof *ke);
            return error;
        }
    }
    if (!watch(vp, ke)) {
        cv_destroy(&ke->cv);
        kmem_free(ke, sizeof *ke);
    }
    mutex_exit(&nfskq_lock);

    kn->kn_fop = fops;
    kn->kn_hook = vp;
    mutex_enter(vp->v_interlock);
    note_list(vp->v_klist).insert_head(kn);
    mutex_exit(vp->v_interlock);

    mutex_enter(&nfskq_lock);
    cv_broadcast(&nfskq_cv);
    mutex_exit(&nfskq_lock);
    return 0;
}

void nfs_kqinit(void) {
    mutex_init(&nfskq_lock, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&nfskq_cv, "nfskqpw");
    mutex_enter(&nfskq_lock);
    kevlist = nullptr;
    nfskq_thread = nullptr;
    nfskq_thread_exit = false;
    mutex_exit(&nfskq_lock);
}

void nfs_kqfini(void) {
    mutex_enter(&nfskq_lock);
    if (nfskq_thread != nullptr) {
        nfskq_thread_exit = true;
        cv_broadcast(&nfskq_cv);
        while (nfskq_thread != nullptr) cv_wait(&nfskq_cv, &nfskq_lock);
    }
    mutex_exit(&nfskq_lock);
    cv_destroy(&nfskq_cv);
    mutex_destroy(&nfskq_lock);
}

}  // extern "C"
