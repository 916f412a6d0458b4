// Packet queues (net/pktqueue.h).  Producers on any CPU and the consumer
// (the soft interrupt on the queue's CPU) share nothing but the lock-free
// queue; the lock only orders barriers and size changes.

#include "net/pktqueue.h"

#include <machine/atomic.h>
#include <machine/cpu.h>

#include "sys/cpu.h"
#include "sys/errno.h"
#include "sys/intr.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/pcq.h"
#include "sys/percpu.h"
#include "sys/systm.h"

namespace {

// Moves packets from producers to a soft interrupt handler through one bounded queue per CPU.
// pktq_enqueue picks a queue by hash, puts the packet there and schedules the handler on that CPU,
// where pktq_dequeue takes it out again. pktq_barrier sends a marker through the same queues and
// sleeps until the consumers have counted it. Resizing swaps in new queues under the lock, runs a
// barrier, then carries the leftovers over.
constexpr size_t kCacheLine = 32;

// One instance per CPU, updated without atomics; a single CPU's numbers mean little, since a
// packet may be counted in on one CPU and out on another.
struct pktq_counters {
    uint64_t count[3];  // enqueued, dequeued, dropped
};
enum { PQCNT_ENQUEUE, PQCNT_DEQUEUE, PQCNT_DROP };

// The barrier's marker, never a packet.
void* const kBarrier = reinterpret_cast<void*>(~uintptr_t{0});

}  // namespace

struct pktqueue {
    // The barrier state keeps a cache line to itself.
    kmutex_t pq_lock;
    // Markers consumers have taken for the running barrier; zero again before pq_lock is released.
    volatile u_int pq_barrier;
    // A full line of padding keeps the fields read for each packet off the line that barriers
    // write.
    char pq_pad[kCacheLine];
    u_int pq_maxlen;
    percpu_t* pq_counters;
    void* pq_sih;
    pcq_t* volatile pq_queue[];  // one per CPU; swapped by size changes
};

namespace {

// Allocation size with the trailing array, rounded up to whole cache lines: 100 bytes become (100
// + 31) & ~31 = 128. Creation and destruction both use it, so the sizes agree.
size_t pktq_size() {
    const size_t n = offsetof(struct pktqueue, pq_queue) + ncpu * sizeof(pcq_t*);
    return (n + kCacheLine - 1) & ~(kCacheLine - 1);
}

// A queue of n slots holds n - 1 packets; the largest allowed holds 65534.
pcq_t* make_queue(size_t maxlen) { return pcq_create(maxlen < 0xffff ? maxlen + 1 : 0xffff, KM_SLEEPOK); }

void count(pktqueue_t* pq, int which) {
    auto* c = static_cast<pktq_counters*>(percpu_getref(pq->pq_counters));
    c->count[which]++;
    percpu_putref(pq->pq_counters);
}

void collect(void* p, void* arg, struct cpu_info*) {
    auto* c = static_cast<const pktq_counters*>(p);
    auto* sum = static_cast<pktq_counters*>(arg);
    for (int i = 0; i < 3; i++) sum->count[i] += c->count[i];
}

pktq_counters collect_counts(pktqueue_t* pq) {
    pktq_counters sum = {};
    percpu_foreach(pq->pq_counters, collect, &sum);
    return sum;
}

// Call with preemption disabled: after a migration the comparison with curcpu() would no longer
// hold.
void schedule_on(pktqueue_t* pq, struct cpu_info* ci) {
    if (ci == curcpu())
        softint_schedule(pq->pq_sih);
    else
        softint_schedule_cpu(pq->pq_sih, ci);
}

}  // namespace

extern "C" {

pktqueue_t* pktq_create(size_t maxlen, void (*intrh)(void*), void* arg) {
    if (maxlen == 0 || maxlen > PKTQ_MAXLEN_LIMIT) return nullptr;
    percpu_t* pc = percpu_alloc(sizeof(pktq_counters));
    if (pc == nullptr) return nullptr;
    void* sih = softint_establish(SOFTINT_NET | SOFTINT_MPSAFE, intrh, arg);
    if (sih == nullptr) {
        percpu_free(pc, sizeof(pktq_counters));
        return nullptr;
    }
    // The steps that can fail come first. This allocation sleeps rather than fails, so nothing
    // after it needs unwinding, and its zeroing starts pq_barrier at 0.
    auto* pq = static_cast<pktqueue_t*>(kmem_zalloc(pktq_size(), KM_SLEEPOK));
    for (u_int i = 0; i < ncpu; i++) pq->pq_queue[i] = make_queue(maxlen);
    mutex_init(&pq->pq_lock, MUTEX_DEFAULT, SPL_NONE);
    pq->pq_maxlen = static_cast<u_int>(maxlen);
    pq->pq_counters = pc;
    pq->pq_sih = sih;
    return pq;
}

// Takes no lock and waits for nobody, so producers and the handler must have stopped using pq
// before the call.
void pktq_destroy(pktqueue_t* pq) {
    for (u_int i = 0; i < ncpu; i++) {
        // Whatever is still queued is ours to free.
        void* m;
        while ((m = pcq_get(pq->pq_queue[i])) != nullptr)
            if (m != kBarrier) m_freem(static_cast<struct mbuf*>(m));
        pcq_destroy(pq->pq_queue[i]);
    }
    percpu_free(pq->pq_counters, sizeof(pktq_counters));
    softint_disestablish(pq->pq_sih);
    mutex_destroy(&pq->pq_lock);
    kmem_free(pq, pktq_size());
}

// A constant hash sends packets that use it to CPU 0's queue.
u_int pktq_rps_hash(const struct mbuf*) { return 0; }

bool pktq_enqueue(pktqueue_t* pq, struct mbuf* m, u_int hash) {
    // No division on the common single-CPU board (the CPU has no divider).
    const u_int cpu = ncpu > 1 ? hash % ncpu : 0;
    // Preemption stays off from the load of the queue pointer until the soft interrupt is
    // scheduled. With 4 CPUs, hash 10 selects queue 10 % 4 = 2.
    kpreempt_disable();
    pcq_t* q = pq->pq_queue[cpu];
    membar_consumer();
    if (!pcq_put(q, m)) {
        count(pq, PQCNT_DROP);
        kpreempt_enable();
        return false;
    }
    schedule_on(pq, cpu_lookup(cpu));
    count(pq, PQCNT_ENQUEUE);
    kpreempt_enable();
    return true;
}

// Takes only from the calling CPU's queue. NULL means either an empty queue or a marker just
// counted, so the handler stops at a barrier too.
struct mbuf* pktq_dequeue(pktqueue_t* pq) {
    const u_int cpu = curcpu()->ci_index;
    pcq_t* q = pq->pq_queue[cpu];
    membar_consumer();
    void* m = pcq_get(q);
    if (m == kBarrier) {
        atomic_inc_uint(&pq->pq_barrier);
        return nullptr;
    }
    if (m != nullptr) count(pq, PQCNT_DEQUEUE);
    return static_cast<struct mbuf*>(m);
}

// May sleep, so it is not for interrupt context. Holding pq_lock keeps the queue pointers fixed
// and lets one barrier at a time use pq_barrier.
void pktq_barrier(pktqueue_t* pq) {
    mutex_enter(&pq->pq_lock);
    u_int pending = 0;
    for (u_int i = 0; i < ncpu; i++) {
        pcq_t* q = pq->pq_queue[i];
        if (pcq_peek(q) == nullptr) continue;
        while (!pcq_put(q, kBarrier)) kpause("pktqsync", false, 1, nullptr);
        // The marker bypasses pktq_enqueue, so the handler must be scheduled here to come and take
        // it.
        kpreempt_disable();
        schedule_on(pq, cpu_lookup(i));
        kpreempt_enable();
        pending++;
    }
    while (pq->pq_barrier != pending) kpause("pktqsync", false, 1, nullptr);
    pq->pq_barrier = 0;
    mutex_exit(&pq->pq_lock);
}

void pktq_flush(pktqueue_t* pq) {
    for (u_int i = 0; i < ncpu; i++) {
        void* m;
        while ((m = pcq_get(pq->pq_queue[i])) != nullptr) {
            if (m == kBarrier) continue;
            // Flushed packets count as dequeued, not dropped: after 10 in and 7 out, flushing 3
            // brings PKTQ_NITEMS to 0.
            count(pq, PQCNT_DEQUEUE);
            m_freem(static_cast<struct mbuf*>(m));
        }
    }
}

int pktq_set_maxlen(pktqueue_t* pq, size_t maxlen) {
    if (maxlen == 0 || maxlen > PKTQ_MAXLEN_LIMIT) return EINVAL;
    if (pq->pq_maxlen == maxlen) return 0;
    pcq_t** old = static_cast<pcq_t**>(kmem_alloc(ncpu * sizeof(pcq_t*), KM_SLEEPOK));
    pcq_t** fresh = static_cast<pcq_t**>(kmem_alloc(ncpu * sizeof(pcq_t*), KM_SLEEPOK));
    // Everything that may sleep for memory is allocated before the lock is taken.
    for (u_int i = 0; i < ncpu; i++) fresh[i] = make_queue(maxlen);
    mutex_enter(&pq->pq_lock);
    for (u_int i = 0; i < ncpu; i++) {
        old[i] = pq->pq_queue[i];
        // The new queue's contents must be visible before its pointer; this pairs with
        // membar_consumer() in pktq_enqueue and pktq_dequeue.
        membar_producer();
        pq->pq_queue[i] = fresh[i];
    }
    pq->pq_maxlen = static_cast<u_int>(maxlen);
    // Released first because pktq_barrier takes the same lock.
    mutex_exit(&pq->pq_lock);
    // Afterwards no soft interrupt still takes from the old queues.
    pktq_barrier(pq);
    // Moved packets were counted when first enqueued, so no counter changes here.
    for (u_int i = 0; i < ncpu; i++) {
        void* m;
        while ((m = pcq_get(old[i])) != nullptr) {
            if (m == kBarrier) continue;
            while (!pcq_put(pq->pq_queue[i], m)) kpause("pktqrenq", false, 1, nullptr);
        }
        pcq_destroy(old[i]);
    }
    kmem_free(old, ncpu * sizeof(pcq_t*));
    kmem_free(fresh, ncpu * sizeof(pcq_t*));
    return 0;
}

uint64_t pktq_get_count(pktqueue_t* pq, pktq_count_t c) {
    switch (c) {
        case PKTQ_MAXLEN:
            return pq->pq_maxlen;
        case PKTQ_NITEMS: {
            const pktq_counters sum = collect_counts(pq);
            // Only the sums over all CPUs can be subtracted, as the two counts may come from
            // different CPUs.
            return sum.count[PQCNT_ENQUEUE] - sum.count[PQCNT_DEQUEUE];
        }
        case PKTQ_DROPS:
            return collect_counts(pq).count[PQCNT_DROP];
        default:
            return 0;
    }
}

int sysctl_pktq_maxlen(SYSCTLFN_ARGS, pktqueue_t* pq) {
    // A copy of the node points at a local value, so a new length takes effect only through
    // pktq_set_maxlen and its range check.
    struct sysctlnode node = *rnode;
    int value = static_cast<int>(pktq_get_count(pq, PKTQ_MAXLEN));
    node.sysctl_data = &value;
    const int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error != 0 || newp == nullptr) return error;
    // Tested before the cast, which would turn -1 into a huge size_t.
    if (value < 0) return EINVAL;
    return pktq_set_maxlen(pq, static_cast<size_t>(value));
}

// Anything written lands in the local value and is discarded, so the counters cannot be set from
// here.
int sysctl_pktq_count(SYSCTLFN_ARGS, pktqueue_t* pq, u_int count_id) {
    struct sysctlnode node = *rnode;
    int value = static_cast<int>(pktq_get_count(pq, static_cast<pktq_count_t>(count_id)));
    node.sysctl_data = &value;
    return sysctl_lookup(SYSCTLFN_CALL(&node));
}

}  // extern "C"
