// Reader/writer locks: the contended paths, hand-over on release,
// downgrade and upgrade, and lock objects.
//
// Whenever waiters are involved the word is changed with the turnstile
// chain lock held, so a releasing holder and a blocking contender cannot
// miss each other.

#include "sys/rwlock.h"

#include <machine/atomic.h>
#include <machine/cpu.h>

#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/syncobj.h"
#include "sys/systm.h"
#include "sys/turnstile.h"

namespace {

// Implements sleeping reader/writer locks whose whole state is one word, rw_owner: the writer's
// thread address with RW_WRITE_LOCKED, or a reader count in steps of RW_READ_INCR, plus flag bits
// for waiters. Entering tries a compare-and-swap and, if the lock is taken, sets the waiter bits
// and sleeps on a turnstile. The last holder to leave finds those bits and writes the next state
// itself before waking threads, so woken readers own the lock already, while woken writers may
// have to compete. Lock objects wrap such a lock with a reference count.
struct krwobj {
    krwlock_t ro_lock;
    volatile uint32_t ro_magic;
    volatile uint32_t ro_refcnt;
};

constexpr uint32_t RW_OBJ_MAGIC = 0x85d3c85d;

// "rwlock": the objects, cache-line aligned against false sharing.
pool_cache_t rw_obj_cache;

// Runs when the cache constructs an object, not at each allocation, so the lock and the count are
// set in rw_obj_alloc instead.
int rw_obj_ctor(void*, void* obj, int) {
    static_cast<krwobj*>(obj)->ro_magic = RW_OBJ_MAGIC;
    return 0;
}

// Returns the value found, which equals o only on success; the retry loops use a differing result
// as their next guess.
inline unsigned long cas(krwlock_t* rw, unsigned long o, unsigned long n) {
    return atomic_cas_ulong(&rw->rw_owner, o, n);
}

// The word as the current thread's write hold writes it; thread addresses must leave the flag bits
// clear.
inline unsigned long self_write() {
    return reinterpret_cast<unsigned long>(curlwp) | RW_WRITE_LOCKED;
}

void rw_dump(const volatile void* cookie) {
    auto* rw = static_cast<const volatile krwlock_t*>(cookie);
    unsigned long w = rw->rw_owner;
    printf_nolog("owner/count  : %#018lx flags    : %#018x\n", w & RW_THREAD,
                 static_cast<unsigned>(w & RW_FLAGMASK));
}

// A preemption requested while it was held off is carried out here, when the last hold is dropped.
inline void preempt_enable(struct lwp* l) {
    if (--l->l_nopreempt == 0 && l->l_dopreempt != 0) kpreempt(0);
}

}  // namespace

const struct lockops rwlock_lockops = {"Reader / writer lock", 0, rw_dump};

struct syncobj rw_syncobj = {
    SOBJ_SLEEPQ_SORTED, turnstile_unsleep, turnstile_changepri, sleepq_lendpri, rw_owner,
};

void rw_init(krwlock_t* rw) { rw->rw_owner = 0; }

void rw_destroy(krwlock_t* rw) {}

// The lock's own implementation is not analysed: it is what the enter and
// exit annotations (sys/rwlock.h) describe.
void rw_vector_enter(krwlock_t* rw, const krw_t op) NO_THREAD_SAFETY_ANALYSIS {
    struct lwp* l = curlwp;
    unsigned long incr, need_wait, set_wait;
    int queue;
    if (op == RW_READER) {
        incr = RW_READ_INCR;
        // Readers also yield to a writer that is merely waiting, so a steady stream of them cannot
        // keep it out.
        need_wait = RW_WRITE_LOCKED | RW_WRITE_WANTED;
        set_wait = RW_HAS_WAITERS;
        queue = TS_READER_Q;
    } else {
        // Added to the word rather than stored; that works because need_wait makes sure the thread
        // bits are zero first.
        incr = reinterpret_cast<unsigned long>(l) | RW_WRITE_LOCKED;
        need_wait = RW_WRITE_LOCKED | RW_THREAD;
        set_wait = RW_HAS_WAITERS | RW_WRITE_WANTED;
        queue = TS_WRITER_Q;
    }

    // Both the panic return and the normal end must undo this through preempt_enable.
    l->l_nopreempt++;
    unsigned long owner = rw->rw_owner;
    for (;;) {
        if ((owner & need_wait) == 0) {
            // Only a writer can get here with RW_WRITE_WANTED set. The winner of a race started by
            // rw_vector_exit clears it, and losers set it again before they sleep.
            unsigned long next = cas(rw, owner, (owner + incr) & ~RW_WRITE_WANTED);
            if (next == owner) {
                membar_enter();
                break;
            }
            owner = next;
            continue;
        }
        // After a panic the holder may never run again, so the caller goes on without the lock;
        // rw_vector_exit returns early to match.
        if (panicstr != nullptr) {
            preempt_enable(l);
            return;
        }
        if ((owner & RW_THREAD) == reinterpret_cast<unsigned long>(l))
            lockdebug_abort(rw, &rwlock_lockops, "rw_vector_enter", "locking against myself");

        turnstile_t* ts = turnstile_lookup(rw);
        // The holder may have left before the chain lock was obtained, so the word is tested
        // again.
        owner = rw->rw_owner;
        if ((owner & need_wait) == 0) {
            turnstile_exit(rw);
            continue;
        }
        // Once this succeeds, the last holder must take the chain lock to leave, and it gets that
        // only after this thread is on the queue.
        unsigned long next = cas(rw, owner, owner | set_wait);
        if (next != owner) {
            turnstile_exit(rw);
            owner = next;
            continue;
        }
        turnstile_block(ts, queue, rw, &rw_syncobj);

        // A woken reader was handed the lock; a woken writer was only if
        // it is the owner now (otherwise all writers were woken to race).
        if (op == RW_READER) break;
        owner = rw->rw_owner;
        if ((owner & RW_THREAD) == reinterpret_cast<unsigned long>(l)) break;
    }
    preempt_enable(l);
}

void rw_vector_exit(krwlock_t* rw) NO_THREAD_SAFETY_ANALYSIS {
    if (panicstr != nullptr) return;

    unsigned long owner = rw->rw_owner;
    // A write hold is subtracted as the current thread's own, so only the owner may release it.
    unsigned long decr = (owner & RW_WRITE_LOCKED) ? self_write() : RW_READ_INCR;
    membar_exit();

    for (;;) {
        unsigned long n = owner - decr;
        // True when no holder would remain but threads wait. With two readers and a waiter, the
        // first to leave still has RW_READ_INCR in n and just swaps; the second stops here.
        if ((n & ~(RW_WRITE_WANTED | RW_WRITE_LOCKED | RW_NODEBUG)) == RW_HAS_WAITERS) break;
        unsigned long next = cas(rw, owner, n);
        if (next == owner) return;
        owner = next;
        decr = (owner & RW_WRITE_LOCKED) ? self_write() : RW_READ_INCR;
    }

    // The last holder leaves and threads wait: hand the lock over.
    turnstile_t* ts = turnstile_lookup(rw);
    // This thread's hold is still in the word and keeps others out, and the chain lock keeps the
    // queues still, so a plain swap is enough below.
    u_int rcnt = ts != nullptr ? TS_WAITERS(ts, TS_READER_Q) : 0;
    u_int wcnt = ts != nullptr ? TS_WAITERS(ts, TS_WRITER_Q) : 0;
    if (ts == nullptr) {
        // The waiters bit without a turnstile cannot happen; leave the
        // lock free rather than stuck.
        (void)atomic_swap_ulong(&rw->rw_owner, 0);
        turnstile_exit(rw);
        return;
    }

    if (rcnt != 0 && ((owner & RW_WRITE_LOCKED) != 0 || wcnt == 0)) {
        // A writer leaves: every waiting reader gets the lock.
        unsigned long n = rcnt * RW_READ_INCR;
        // With three readers and one writer waiting, the word becomes three read holds plus both
        // bits: later readers queue, and the last of the three hands over to the writer.
        if (wcnt != 0) n |= RW_HAS_WAITERS | RW_WRITE_WANTED;
        (void)atomic_swap_ulong(&rw->rw_owner, n);
        // Woken readers return without looking at the word, so their holds had to be counted
        // before this.
        turnstile_wakeup(ts, TS_READER_Q, rcnt, nullptr);
    } else if (rcnt != 0) {
        // A reader leaves with readers waiting (behind a waiting writer):
        // the first writer gets the lock.
        struct lwp* l = TS_FIRST(ts, TS_WRITER_Q);
        // Readers are still queued in this branch, hence RW_HAS_WAITERS without a test;
        // RW_WRITE_WANTED is added only if a second writer remains.
        unsigned long n = reinterpret_cast<unsigned long>(l) | RW_WRITE_LOCKED | RW_HAS_WAITERS;
        if (wcnt > 1) n |= RW_WRITE_WANTED;
        (void)atomic_swap_ulong(&rw->rw_owner, n);
        turnstile_wakeup(ts, TS_WRITER_Q, 1, l);
    } else {
        // Only writers wait: they compete again.
        (void)atomic_swap_ulong(&rw->rw_owner, RW_WRITE_WANTED);
        // The word now holds just RW_WRITE_WANTED, which keeps new readers out until one of the
        // woken writers wins.
        turnstile_wakeup(ts, TS_WRITER_Q, wcnt, nullptr);
    }
}

// Never sleeps: gives 0 as soon as the lock is unavailable, and retries only when the word changed
// under it. Flag bits already set are carried along.
int rw_vector_tryenter(krwlock_t* rw, const krw_t op) NO_THREAD_SAFETY_ANALYSIS {
    unsigned long incr, need_wait;
    if (op == RW_READER) {
        incr = RW_READ_INCR;
        need_wait = RW_WRITE_LOCKED | RW_WRITE_WANTED;
    } else {
        incr = self_write();
        need_wait = RW_WRITE_LOCKED | RW_THREAD;
    }
    unsigned long owner = rw->rw_owner;
    for (;;) {
        if ((owner & need_wait) != 0) return 0;
        unsigned long next = cas(rw, owner, owner + incr);
        if (next == owner) {
            membar_enter();
            return 1;
        }
        owner = next;
    }
}

// The caller must hold the lock for writing and ends up as one reader, with no moment at which
// another writer could get in.
void rw_downgrade(krwlock_t* rw) {
    // Makes the stores done under the write hold visible before readers are let in.
    membar_producer();
    unsigned long owner = rw->rw_owner;
    for (;;) {
        if ((owner & RW_HAS_WAITERS) == 0) {
            unsigned long next = cas(rw, owner, RW_READ_INCR);
            if (next == owner) return;
            owner = next;
            continue;
        }
        turnstile_t* ts = turnstile_lookup(rw);
        u_int rcnt = ts != nullptr ? TS_WAITERS(ts, TS_READER_Q) : 0;
        u_int wcnt = ts != nullptr ? TS_WAITERS(ts, TS_WRITER_Q) : 0;
        // No reader to wake, and writers must wait for the caller anyway; keeping both bits sends
        // the last reader's exit to the hand-over.
        if (rcnt == 0) {
            unsigned long next = cas(rw, owner, RW_READ_INCR | RW_WRITE_WANTED | RW_HAS_WAITERS);
            turnstile_exit(rw);
            if (next == owner) return;
            owner = next;
            continue;
        }
        // One extra for the caller: two waiting readers give three holds.
        unsigned long n = (rcnt + 1) * RW_READ_INCR;
        if (wcnt != 0) n |= RW_HAS_WAITERS | RW_WRITE_WANTED;
        unsigned long next = cas(rw, owner, n);
        if (next != owner) {
            turnstile_exit(rw);
            owner = next;
            continue;
        }
        turnstile_wakeup(ts, TS_READER_Q, rcnt, nullptr);
        return;
    }
}

int rw_tryupgrade(krwlock_t* rw) {
    unsigned long owner = rw->rw_owner;
    for (;;) {
        // Succeeds only for a single reader, which must be the caller. The flags are kept in the
        // new word so that waiters are not forgotten.
        if ((owner & RW_THREAD) != RW_READ_INCR || (owner & RW_WRITE_LOCKED) != 0) return 0;
        unsigned long next = cas(rw, owner, self_write() | (owner & RW_FLAGMASK));
        if (next == owner) {
            membar_producer();
            return 1;
        }
        owner = next;
    }
}

// Tells whether some thread reads, not whether the caller does, as the word has only a count.
// After a panic the answer is 1, so that assertions hold.
int rw_read_held(krwlock_t* rw) {
    if (rw == nullptr) return 0;
    if (panicstr != nullptr) return 1;
    unsigned long o = rw->rw_owner;
    return (o & RW_WRITE_LOCKED) == 0 && (o & RW_THREAD) != 0;
}

int rw_write_held(krwlock_t* rw) {
    if (rw == nullptr) return 0;
    if (panicstr != nullptr) return 1;
    // Unlike the read test, this one is about the current thread; the waiter bits are masked out
    // since they may change at any moment.
    return (rw->rw_owner & ~(RW_HAS_WAITERS | RW_WRITE_WANTED | RW_NODEBUG)) == self_write();
}

int rw_lock_held(krwlock_t* rw) {
    if (rw == nullptr) return 0;
    if (panicstr != nullptr) return 1;
    return (rw->rw_owner & RW_THREAD) != 0;
}

// Null for a free lock and also for one held by readers, whose identities are not recorded.
struct lwp* rw_owner(const volatile void* obj) {
    auto* rw = static_cast<const volatile krwlock_t*>(obj);
    unsigned long o = rw->rw_owner;
    if ((o & RW_WRITE_LOCKED) == 0) return nullptr;
    return reinterpret_cast<struct lwp*>(o & RW_THREAD);
}

// Once; an object wanted before start-up reaches this step creates the
// cache first.
void rw_obj_init(void) {
    if (rw_obj_cache != nullptr) return;
    rw_obj_cache = pool_cache_init(sizeof(krwobj), COHERENCY_UNIT, 0, 0, "rwlock", nullptr, SPL_NONE, rw_obj_ctor,
                                   nullptr, nullptr);
}

krwlock_t* rw_obj_alloc(void) {
    if (__predict_false(rw_obj_cache == nullptr)) rw_obj_init();
    auto* ro = static_cast<krwobj*>(pool_cache_get(rw_obj_cache, PR_SLEEPOK));
    rw_init(&ro->ro_lock);
    ro->ro_refcnt = 1;
    return &ro->ro_lock;
}

// The cast needs ro_lock to stay the first member of krwobj, and rw to come from rw_obj_alloc.
void rw_obj_hold(krwlock_t* rw) { atomic_inc_32(&reinterpret_cast<krwobj*>(rw)->ro_refcnt); }

// Drops one reference and returns true only if it was the last: from 2 the count goes to 1 and the
// object stays, from 1 it returns to the cache.
bool rw_obj_free(krwlock_t* rw) {
    auto* ro = reinterpret_cast<krwobj*>(rw);
    // This holder's earlier writes must be visible before the count falls, since another thread
    // may then release the object.
    membar_exit();
    if (atomic_dec_32_nv(&ro->ro_refcnt) > 0) return false;
    rw_destroy(&ro->ro_lock);
    pool_cache_put(rw_obj_cache, ro);
    return true;
}
