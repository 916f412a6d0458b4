// The client's I/O threads ("nfsio"): each idles until nfs_asyncio gives
// it a mount, then drains that mount's queue of asynchronous buffers
// (read-ahead and delayed writes) with nfs_doio.
//
// Locks, outermost first: nfs_iodlist_lock (both lists, nfs_numasync's
// changes, nfs_niothreads), a thread's nid_lock (its mount and exit flag),
// then the mount's nm_lock (its queue).  nfs_doio runs with none held.

#include "nfs/nfs_bio.h"
#include "nfs/nfsmount.h"
#include "lib/libkern/kassert.h"
#include "sys/buf.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/time.h"

kmutex_t nfs_iodlist_lock;
int nfs_numasync;
int nfs_niothreads = -1;
int nfs_defect;

namespace {

using idle_list = basic_ilist<link_of<&nfs_iod_thread::nid_idle>>;
using all_list = basic_ilist<link_of<&nfs_iod_thread::nid_all>>;
using bufq = basic_itailq<link_of<&buf::b_freelist>>;

struct nfs_iod_thread* iodlist_all GUARDED_BY(nfs_iodlist_lock);
struct nfs_iod_thread* iodlist_idle GUARDED_BY(nfs_iodlist_lock);
// Records not yet freed: the lock must outlive every thread that uses it.
int iod_records GUARDED_BY(nfs_iodlist_lock);

bool room_for_more(const struct nfs_mount_state* nmp) REQUIRES(nmp->nm_lock) {
    return nmp->nm_bufqlen < 2 * nmp->nm_bufqiods;
}

// Drains the mount's queue; the thread is no longer one of its servers
// when this returns.  A busy buffer is on no free list, so the queue uses
// the free-list link under nm_lock instead of the cache's lock.
void serve_mount(struct nfs_mount_state* nmp) NO_THREAD_SAFETY_ANALYSIS {
    mutex_enter(&nmp->nm_lock);
    bufq q(nmp->nm_bufq);
    while (struct buf* bp = q.remove_head()) {
        nmp->nm_bufqlen--;
        if (nmp->nm_bufqwant > 0 && room_for_more(nmp)) cv_broadcast(&nmp->nm_aiocv);
        mutex_exit(&nmp->nm_lock);
        (void)nfs_doio(bp);
        mutex_enter(&nmp->nm_lock);
        if (nfs_defect && nmp->nm_bufqiods > 1) break;
    }
    nmp->nm_bufqiods--;
    mutex_exit(&nmp->nm_lock);
}

// Frees the record of a thread asked to leave while idle; false when it
// was given a mount meanwhile (it serves that first).
bool leave(struct nfs_iod_thread* myiod) {
    mutex_enter(&nfs_iodlist_lock);
    mutex_enter(&myiod->nid_lock);
    if (myiod->nid_mount != nullptr) {
        mutex_exit(&myiod->nid_lock);
        mutex_exit(&nfs_iodlist_lock);
        return false;
    }
    if (idle_list::linked(myiod)) idle_list(iodlist_idle).remove(myiod);
    mutex_exit(&myiod->nid_lock);
    cv_destroy(&myiod->nid_cv);
    mutex_destroy(&myiod->nid_lock);
    kmem_free(myiod, sizeof *myiod);
    iod_records--;
    mutex_exit(&nfs_iodlist_lock);
    return true;
}

// Asks one thread to leave; false when none has linked itself yet.
bool dismiss_one() REQUIRES(nfs_iodlist_lock) {
    all_list all(iodlist_all);
    struct nfs_iod_thread* iod = all.first();
    if (iod == nullptr) return false;
    all.remove(iod);
    mutex_enter(&iod->nid_lock);
    iod->nid_exiting = true;
    cv_signal(&iod->nid_cv);
    mutex_exit(&iod->nid_lock);
    nfs_numasync--;
    return true;
}

}  // namespace

extern "C" {

void nfssvc_iod(void*) {
    auto* myiod = static_cast<struct nfs_iod_thread*>(kmem_zalloc(sizeof(struct nfs_iod_thread), KM_SLEEPOK));
    mutex_init(&myiod->nid_lock, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&myiod->nid_cv, "nfsiod");
    mutex_enter(&nfs_iodlist_lock);
    all_list(iodlist_all).insert_head(myiod);
    iod_records++;
    mutex_exit(&nfs_iodlist_lock);

    for (;;) {
        mutex_enter(&nfs_iodlist_lock);
        idle_list(iodlist_idle).insert_head(myiod);
        mutex_exit(&nfs_iodlist_lock);

        mutex_enter(&myiod->nid_lock);
        while (myiod->nid_mount == nullptr && !myiod->nid_exiting) cv_wait(&myiod->nid_cv, &myiod->nid_lock);
        const bool asked_to_leave = myiod->nid_mount == nullptr;
        mutex_exit(&myiod->nid_lock);
        if (asked_to_leave && leave(myiod)) kthread_exit(0);

        mutex_enter(&myiod->nid_lock);
        struct nfs_mount_state* nmp = myiod->nid_mount;
        myiod->nid_mount = nullptr;
        mutex_exit(&myiod->nid_lock);
        KASSERT(nmp != nullptr);
        serve_mount(nmp);
    }
}

bool nfs_iod_assign(struct nfs_mount_state* nmp) {
    mutex_enter(&nfs_iodlist_lock);
    idle_list idle(iodlist_idle);
    struct nfs_iod_thread* iod = idle.first();
    if (iod == nullptr) {
        mutex_exit(&nfs_iodlist_lock);
        return false;
    }
    idle.remove(iod);
    mutex_enter(&iod->nid_lock);
    KASSERT(iod->nid_mount == nullptr);
    iod->nid_mount = nmp;
    cv_signal(&iod->nid_cv);
    mutex_enter(&nmp->nm_lock);
    nmp->nm_bufqiods++;
    if (nmp->nm_bufqwant > 0 && room_for_more(nmp)) cv_broadcast(&nmp->nm_aiocv);
    mutex_exit(&nmp->nm_lock);
    mutex_exit(&iod->nid_lock);
    mutex_exit(&nfs_iodlist_lock);
    return true;
}

// No thread exists yet: the first mount or the setting makes them.
void nfs_iodinit(void) {
    mutex_init(&nfs_iodlist_lock, MUTEX_DEFAULT, SPL_NONE);
    mutex_enter(&nfs_iodlist_lock);
    all_list(iodlist_all).init();
    idle_list(iodlist_idle).init();
    iod_records = 0;
    nfs_numasync = 0;
    nfs_niothreads = -1;
    mutex_exit(&nfs_iodlist_lock);
}

void nfs_iodfini(void) {
    (void)nfs_set_niothreads(0);
    // Every thread was asked to leave; each still takes the lock on its
    // way out, and busy ones leave only when their mount's queue is done.
    mutex_enter(&nfs_iodlist_lock);
    while (iod_records > 0) (void)kpause("nfsiorm", false, 1, &nfs_iodlist_lock);
    mutex_exit(&nfs_iodlist_lock);
    mutex_destroy(&nfs_iodlist_lock);
}

int nfs_set_niothreads(int newval) {
    unsigned want = static_cast<unsigned>(newval);
    if (want > NFS_MAXIOTHREADS) want = NFS_MAXIOTHREADS;
    int error = 0;
    mutex_enter(&nfs_iodlist_lock);
    nfs_niothreads = static_cast<int>(want);
    while (nfs_numasync != nfs_niothreads && error == 0) {
        while (nfs_numasync < nfs_niothreads) {
            mutex_exit(&nfs_iodlist_lock);
            error = kthread_create(PRI_NONE, KTHREAD_MPSAFE, nullptr, nfssvc_iod, nullptr, nullptr, "nfsio");
            mutex_enter(&nfs_iodlist_lock);
            if (error != 0) {
                nfs_niothreads = nfs_numasync;
                break;
            }
            nfs_numasync++;
        }
        while (nfs_numasync > nfs_niothreads) {
            // A thread just made may not have linked itself yet.
            if (!dismiss_one()) (void)kpause("nfsiorm", false, hz, &nfs_iodlist_lock);
        }
    }
    mutex_exit(&nfs_iodlist_lock);
    return error;
}

}  // extern "C"
