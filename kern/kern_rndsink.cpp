// Entropy sinks.  A sink's state and the queue change only under
// rndsinks_lock; callbacks run with no entropy lock held.

#include "sys/rndsink.h"

#include "kern/kern_rnd_internal.h"
#include "lib/libkern/libkern.h"
#include "sys/condvar.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/spl.h"
#include "sys/systm.h"

// Delivers pool entropy to a callback once enough of it has been counted. A sink whose request
// falls short joins the queue, and rndsinks_distribute later takes sinks from the head, extracts
// their bytes and runs each callback with the lock dropped. The state tells where a sink stands:
// idle, queued, in its callback, in its callback with another request pending, or destroyed.
// rndsinks_init has to run before the lock or the queue is used, and where both locks are held
// rndsinks_lock is taken before rndpool_mtx.
enum rndsink_state : uint32_t {
    RNDSINK_IDLE = 0,
    RNDSINK_QUEUED = 1,
    RNDSINK_IN_FLIGHT = 2,
    RNDSINK_REQUEUED = 3,
    RNDSINK_DEAD = 4,
};

struct rndsink {
    volatile uint32_t rsink_state;
    struct {
        struct rndsink* tqe_next;
        struct rndsink** tqe_prev;
    } rsink_entry;
    kcondvar_t rsink_cv;
    uint32_t rsink_bytes;
    rndsink_callback_t rsink_callback;
    void* rsink_arg;
};

kmutex_t rndsinks_lock;
static struct {
    struct rndsink* tqh_first;
    struct rndsink** tqh_last;
} rndsinks;

namespace {

using sink_queue = itailq<&rndsink::rsink_entry>;

void q_append(struct rndsink* s) { sink_queue(rndsinks).insert_tail(s); }

void q_remove(struct rndsink* s) { sink_queue(rndsinks).remove(s); }

// rnd_getmore walks the source list, which rndpool_mtx guards, so the lock is held across the
// walk.
void getmore_locked_pool(size_t bytes) {
    mutex_spin_enter(&rndpool_mtx);
    rnd_getmore(bytes);
    mutex_spin_exit(&rndpool_mtx);
}

// rndsinks_lock held.
void rndsinks_enqueue(struct rndsink* s) {
    getmore_locked_pool(s->rsink_bytes > 8 ? s->rsink_bytes : 8);
    switch (s->rsink_state) {
    case RNDSINK_IDLE:
        q_append(s);
        s->rsink_state = RNDSINK_QUEUED;
        break;
    case RNDSINK_QUEUED:
    case RNDSINK_REQUEUED:
        break;
    // The sink is off the queue while its callback runs, so the new request is only noted here;
    // rndsinks_distribute appends it when the callback returns.
    case RNDSINK_IN_FLIGHT:
        s->rsink_state = RNDSINK_REQUEUED;
        break;
    case RNDSINK_DEAD:
        panic("requesting entropy from dead rndsink: %p", s);
    default:
        panic("rndsink %p in unknown state: %d", s, static_cast<int>(s->rsink_state));
    }
}

}  // namespace

extern "C" {

void rndsinks_init(void) {
    mutex_init(&rndsinks_lock, MUTEX_SPIN, SPL_VM);
    sink_queue(rndsinks).init();
}

void rndsinks_distribute(void) {
    uint8_t buf[RNDSINK_MAX_BYTES];
    memset(buf, 0, sizeof buf);
    mutex_spin_enter(&rndsinks_lock);
    while (struct rndsink* s = sink_queue(rndsinks).first()) {
        uint32_t b = s->rsink_bytes;
        mutex_spin_enter(&rndpool_mtx);
        uint32_t have = rndpool_get_entropy_count(&rnd_pool);
        uint32_t need = (b + RND_ENTROPY_THRESHOLD) * 8;
        // The head sink waits until the pool holds its bytes plus the threshold, and those behind
        // it wait too. The shortfall is rounded up to bytes: need 416 and have 403 ask for (416 +
        // 7 - 403) / 8 = 2.
        if (have < need) {
            rnd_getmore((need + 7 - have) / 8);
            mutex_spin_exit(&rndpool_mtx);
            break;
        }
        rnd_extract_data_locked(buf, b, RND_EXTRACT_GOOD);
        mutex_spin_exit(&rndpool_mtx);
        q_remove(s);
        // Set before the lock is dropped, so that rndsink_destroy waits and the sink outlives its
        // callback.
        s->rsink_state = RNDSINK_IN_FLIGHT;
        mutex_spin_exit(&rndsinks_lock);

        s->rsink_callback(s->rsink_arg, buf, b);
        explicit_memset(buf, 0, b);

        mutex_spin_enter(&rndsinks_lock);
        if (s->rsink_state == RNDSINK_REQUEUED) {
            q_append(s);
            s->rsink_state = RNDSINK_QUEUED;
        } else {
            s->rsink_state = RNDSINK_IDLE;
        }
        // Last use of the sink in this pass: a destroyer woken here can free it as soon as the
        // lock is released.
        cv_broadcast(&s->rsink_cv);
    }
    mutex_spin_exit(&rndsinks_lock);
    explicit_memset(buf, 0, sizeof buf);
}

struct rndsink* rndsink_create(size_t bytes, rndsink_callback_t callback, void* arg) {
    if (bytes > RNDSINK_MAX_BYTES) panic("rndsink_create: %zu bytes is more than %d", bytes, RNDSINK_MAX_BYTES);
    struct rndsink* s = static_cast<struct rndsink*>(kmem_alloc(sizeof *s, KM_SLEEPOK));
    s->rsink_state = RNDSINK_IDLE;
    sink_queue::new_entry(s);
    cv_init(&s->rsink_cv, "rndsink");
    s->rsink_bytes = static_cast<uint32_t>(bytes);
    s->rsink_callback = callback;
    s->rsink_arg = arg;
    return s;
}

void rndsink_destroy(struct rndsink* s) {
    mutex_spin_enter(&rndsinks_lock);
    for (;;) {
        uint32_t st = s->rsink_state;
        if (st == RNDSINK_IDLE) break;
        if (st == RNDSINK_QUEUED) {
            q_remove(s);
            s->rsink_state = RNDSINK_IDLE;
            break;
        }
        if (st == RNDSINK_IN_FLIGHT || st == RNDSINK_REQUEUED) {
            // The wait releases the lock, so the state is read afresh afterwards; a requeued sink
            // may be back on the queue and must then be unlinked.
            cv_wait(&s->rsink_cv, &rndsinks_lock);
            continue;
        }
        if (st == RNDSINK_DEAD) panic("destroying dead rndsink: %p", s);
        panic("rndsink %p in unknown state: %d", s, static_cast<int>(st));
    }
    s->rsink_state = RNDSINK_DEAD;
    mutex_spin_exit(&rndsinks_lock);
    cv_destroy(&s->rsink_cv);
    explicit_memset(s, 0, sizeof *s);
    kmem_free(s, sizeof *s);
}

}  // extern "C"

#ifdef KERNEL_TEST_HOOKS
// The sinks outlive a test's restart of the entropy layer (their cprngs
// do): those still waiting are forgotten with the queue.
void rndsinks_reset_for_test(void) {
    mutex_spin_enter(&rndsinks_lock);
    for (struct rndsink* s : sink_queue(rndsinks).safe()) {
        q_remove(s);
        s->rsink_state = RNDSINK_IDLE;
    }
    mutex_spin_exit(&rndsinks_lock);
}
#endif

extern "C" {

// Returns true only when the whole request was met in RND_EXTRACT_GOOD mode. Otherwise the
// remainder is extracted in RND_EXTRACT_ANY mode and the sink is queued, so that its callback
// brings full-quality bytes later.
bool rndsink_request(struct rndsink* s, void* buf, size_t bytes) {
    mutex_spin_enter(&rndsinks_lock);
    uint32_t want = static_cast<uint32_t>(bytes);
    uint32_t n = rnd_extract_data(buf, want, RND_EXTRACT_GOOD);
    bool full = n == want;
    if (!full) {
        rnd_extract_data(static_cast<uint8_t*>(buf) + n, want - n, RND_EXTRACT_ANY);
        getmore_locked_pool(want - n);
        rndsinks_enqueue(s);
    }
    mutex_spin_exit(&rndsinks_lock);
    return full;
}

void rndsink_schedule(struct rndsink* s) {
    // Unlocked shortcut for a sink with a request already pending; otherwise rndsinks_enqueue
    // looks at the state again under the lock.
    uint32_t st = s->rsink_state;
    if (st == RNDSINK_QUEUED || st == RNDSINK_REQUEUED) return;
    mutex_spin_enter(&rndsinks_lock);
    rndsinks_enqueue(s);
    mutex_spin_exit(&rndsinks_lock);
}

}  // extern "C"
