// Work queues.  See sys/workqueue.h.
//
// One block holds the queue record, on a cache line of its own, and one
// worker record per worker behind it, each on its own line.  A worker
// takes its whole queue at once and runs the items in arrival order, so an
// item queued while a batch runs waits for the next batch.

#include "sys/workqueue.h"

#include <machine/cpu.h>

#include "lib/libkern/libkern.h"
#include "sys/condvar.h"
#include "sys/cpu.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/systm.h"

namespace {

constexpr size_t WQ_NAME_LEN = 16;

// Pending items, linked through their first word.
struct workqhead {
    struct work* sqh_first;
    struct work** sqh_last;
};

// q_mutex guards the other fields.
struct workqueue_queue {
    kmutex_t q_mutex;
    kcondvar_t q_cv;
    workqhead q_queue;
    struct lwp* q_worker;  // NULL once it exited
    void* q_waiter;        // the exit item, once destroy queued it
};

constexpr size_t roundup_cu(size_t n) { return (n + COHERENCY_UNIT - 1) & ~(size_t)(COHERENCY_UNIT - 1); }

}  // namespace

struct workqueue {
    void (*wq_func)(struct work*, void*);
    void* wq_arg;
    int wq_flags;
    char wq_name[WQ_NAME_LEN];
    pri_t wq_prio;
    void* wq_ptr;  // the allocated block
};

namespace {

constexpr size_t WQ_SIZE = roundup_cu(sizeof(struct workqueue));
constexpr size_t WQ_QUEUE_SIZE = roundup_cu(sizeof(workqueue_queue));

inline u_int wq_nworkers(int flags) { return (flags & WQ_PERCPU) ? ncpu : 1; }

inline size_t wq_alloc_size(int flags) {
    return WQ_SIZE + COHERENCY_UNIT + wq_nworkers(flags) * WQ_QUEUE_SIZE;
}

inline workqueue_queue* wq_queue(struct workqueue* wq, u_int i) {
    return reinterpret_cast<workqueue_queue*>(reinterpret_cast<char*>(wq) + WQ_SIZE + i * WQ_QUEUE_SIZE);
}

inline workqueue_queue* wq_queue_of(struct workqueue* wq, struct cpu_info* ci) {
    return wq_queue(wq, (wq->wq_flags & WQ_PERCPU) ? ci->ci_index : 0);
}

inline struct work*& wk_next(struct work* wk) { return *reinterpret_cast<struct work**>(&wk->wk_dummy); }

void workqueue_exit(struct work* wk, void* arg);

void workqueue_worker(void* arg) {
    struct workqueue* wq = static_cast<struct workqueue*>(arg);
    workqueue_queue* q = wq_queue_of(wq, curcpu());
    for (;;) {
        mutex_enter(&q->q_mutex);
        while (q->q_queue.sqh_first == nullptr) cv_wait(&q->q_cv, &q->q_mutex);
        struct work* wk = q->q_queue.sqh_first;
        ihead_init(q->q_queue);
        mutex_exit(&q->q_mutex);
        // The function may reuse or free the item: read the link first.
        while (wk != nullptr) {
            struct work* next = wk_next(wk);
            if (wk == q->q_waiter)
                workqueue_exit(wk, wq->wq_arg);
            else
                wq->wq_func(wk, wq->wq_arg);
            wk = next;
        }
    }
}

// The exit item destroy queues behind every earlier one.
struct wq_exitargs {
    struct work wqe_wk;
    workqueue_queue* wqe_q;
};

void workqueue_exit(struct work* wk, void*) {
    workqueue_queue* q = reinterpret_cast<wq_exitargs*>(wk)->wqe_q;
    mutex_enter(&q->q_mutex);
    q->q_worker = nullptr;
    cv_signal(&q->q_cv);
    mutex_exit(&q->q_mutex);
    kthread_exit(0);
}

void workqueue_finiqueue(struct workqueue* wq, workqueue_queue* q) {
    wq_exitargs wqe;
    wqe.wqe_q = q;
    mutex_enter(&q->q_mutex);
    q->q_waiter = &wqe.wqe_wk;
    wk_next(&wqe.wqe_wk) = nullptr;
    *q->q_queue.sqh_last = &wqe.wqe_wk;
    q->q_queue.sqh_last = &wk_next(&wqe.wqe_wk);
    cv_signal(&q->q_cv);
    while (q->q_worker != nullptr) cv_wait(&q->q_cv, &q->q_mutex);
    mutex_exit(&q->q_mutex);
}

// Frees the queue after stopping the workers that exist.  The exit item
// is recognised by the worker rather than by replacing the queue's
// function, so that items queued before it still reach that function.
void workqueue_teardown(struct workqueue* wq, u_int nworkers) {
    for (u_int i = 0; i < nworkers; i++) {
        workqueue_queue* q = wq_queue(wq, i);
        if (q->q_worker == nullptr) continue;
        workqueue_finiqueue(wq, q);
        mutex_destroy(&q->q_mutex);
        cv_destroy(&q->q_cv);
    }
    kmem_free(wq->wq_ptr, wq_alloc_size(wq->wq_flags));
}

}  // namespace

int workqueue_create(struct workqueue** wqp, const char* name, void (*func)(struct work*, void*), void* arg,
                     pri_t prio, int ipl, int flags) {
    const size_t size = wq_alloc_size(flags);
    void* ptr = kmem_zalloc(size, KM_SLEEPOK);
    uintptr_t aligned = (reinterpret_cast<uintptr_t>(ptr) + COHERENCY_UNIT - 1) & ~(uintptr_t)(COHERENCY_UNIT - 1);
    struct workqueue* wq = reinterpret_cast<struct workqueue*>(aligned);
    wq->wq_func = func;
    wq->wq_arg = arg;
    wq->wq_flags = flags;
    libkern::strlcpy(wq->wq_name, name, sizeof wq->wq_name);
    wq->wq_prio = prio;
    wq->wq_ptr = ptr;

    int ktf = (flags & WQ_MPSAFE) ? KTHREAD_MPSAFE : 0;
    if (prio < PRI_KERNEL) ktf |= KTHREAD_TS;
    const u_int n = wq_nworkers(flags);
    for (u_int i = 0; i < n; i++) {
        workqueue_queue* q = wq_queue(wq, i);
        mutex_init(&q->q_mutex, MUTEX_DEFAULT, ipl);
        cv_init(&q->q_cv, wq->wq_name);
        ihead_init(q->q_queue);
        // One CPU: worker i of a per-CPU queue belongs to the boot CPU.
        struct cpu_info* ci = (flags & WQ_PERCPU) ? &cpu_info_store : nullptr;
        int error = (flags & WQ_PERCPU)
                        ? kthread_create(prio, ktf, ci, workqueue_worker, wq, &q->q_worker, "%s/%u", wq->wq_name, i)
                        : kthread_create(prio, ktf, ci, workqueue_worker, wq, &q->q_worker, "%s", wq->wq_name);
        if (error != 0) {
            q->q_worker = nullptr;
            mutex_destroy(&q->q_mutex);
            cv_destroy(&q->q_cv);
            workqueue_teardown(wq, n);
            return error;
        }
    }
    *wqp = wq;
    return 0;
}

void workqueue_enqueue(struct workqueue* wq, struct work* wk, struct cpu_info* ci) {
    workqueue_queue* q = wq_queue_of(wq, ci != nullptr ? ci : curcpu());
    mutex_enter(&q->q_mutex);
    wk_next(wk) = nullptr;
    *q->q_queue.sqh_last = wk;
    q->q_queue.sqh_last = &wk_next(wk);
    cv_signal(&q->q_cv);
    mutex_exit(&q->q_mutex);
}

void workqueue_destroy(struct workqueue* wq) { workqueue_teardown(wq, wq_nworkers(wq->wq_flags)); }
