// Lock word layouts and the paths of mutexes, reader/writer locks and the
// big kernel lock that run without another thread: initialisation, nested
// spin mutexes, try operations, upgrade and downgrade, hold counts.

#include <stdarg.h>
#include <stdint.h>

#include <machine/cpu.h>
#include <machine/intr.h>

#include "kern/tests/ktest_thread.h"
#include "sys/ktest.h"
#include "sys/lock.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/rwlock.h"
#include "sys/systm.h"
#include "sys/turnstile.h"

namespace {

using lock_fixture = ktest_fresh_thread;

}  // namespace

// MUTEX_ADAPTIVE stays adaptive even at SPL_HIGH, while MUTEX_DEFAULT and MUTEX_DRIVER let the
// level decide: SPL_SOFTSERIAL still gives an adaptive mutex, and SPL_VM or SPL_SCHED a spin
// mutex.
KTEST(mutex, init_kind_by_type_and_level) {
    static const struct {
        int type, ipl;
        bool spin;
    } cases[] = {
        {0, SPL_VM, true},
        {MUTEX_SPIN, SPL_HIGH, true},
        {MUTEX_ADAPTIVE, SPL_HIGH, false},
        {MUTEX_DEFAULT, SPL_NONE, false},
        {MUTEX_DEFAULT, SPL_SOFTSERIAL, false},
        {MUTEX_DEFAULT, SPL_VM, true},
        {MUTEX_DRIVER, SPL_SOFTSERIAL, false},
        {MUTEX_DRIVER, SPL_SCHED, true},
    };
    for (const auto& c : cases) {
        kmutex_t m;
        m.u.mtxa_owner = ~0UL;  // every byte is cleared first
        mutex_init(&m, c.type, c.ipl);
        KT_EXPECT_EQ(mutex_spin_p(&m), c.spin);
        // A spin mutex has bit 0 set and its level stored from bit 8 up, so a level of 6 would
        // read 0x601. A free adaptive mutex is all zero, because its word holds the owner.
        unsigned long want = c.spin ? (1UL | (unsigned long)c.ipl << 8) : 0UL;
        KT_EXPECT_EQ(m.u.mtxa_owner, want);
    }
    kmutex_t m;
    mutex_init(&m, MUTEX_DEFAULT, SPL_NONE);
    mutex_destroy(&m);
    // Destroying leaves a nonzero marker, so the word no longer reads as a free adaptive mutex.
    KT_EXPECT_EQ(m.u.mtxa_owner, 0xfffffff0UL);
}

KTEST(mutex, nested_spin_restores_outermost_level_last) {
    // From each starting level: enter at SPL_VM, then SPL_SCHED; the level
    // never drops while either is held and returns to the start only at
    // the last exit.
    for (int start = SPL_NONE; start <= SPL_VM; start++) {
        lock_fixture f;
        struct cpu_info* ci = curcpu();
        ci->ci_cpl = start;
        // The count is compared with its starting value because it runs downwards: each spin mutex
        // held takes one off, so two held give count0 - 2.
        int count0 = ci->ci_mtx_count;
        kmutex_t vm, sched;
        mutex_init(&vm, MUTEX_DEFAULT, SPL_VM);
        mutex_init(&sched, MUTEX_DEFAULT, SPL_SCHED);

        mutex_enter(&vm);
        KT_EXPECT_EQ(ci->ci_cpl, SPL_VM);
        mutex_enter(&sched);
        KT_EXPECT_EQ(ci->ci_cpl, SPL_SCHED);
        KT_EXPECT_EQ(ci->ci_mtx_count, count0 - 2);
        mutex_exit(&sched);
        // Leaving the inner mutex does not go back to SPL_VM. The level to restore belongs to the
        // outermost enter, and it is applied only when the count is back at count0.
        KT_EXPECT_EQ(ci->ci_cpl, SPL_SCHED);  // still inside vm's section
        mutex_exit(&vm);
        KT_EXPECT_EQ(ci->ci_cpl, start);
        KT_EXPECT_EQ(ci->ci_mtx_count, count0);
    }
}

// The level of a spin mutex is a minimum: entering raises to it but never lowers. Dropping from
// SPL_HIGH to SPL_VM here would let in interrupts that the caller had blocked.
KTEST(mutex, spin_enter_below_current_level_keeps_it) {
    lock_fixture f;
    struct cpu_info* ci = curcpu();
    ci->ci_cpl = SPL_HIGH;
    kmutex_t vm;
    mutex_init(&vm, MUTEX_SPIN, SPL_VM);
    mutex_enter(&vm);
    KT_EXPECT_EQ(ci->ci_cpl, SPL_HIGH);
    mutex_exit(&vm);
    KT_EXPECT_EQ(ci->ci_cpl, SPL_HIGH);
}

KTEST(mutex, adaptive_owner_try_and_owned) {
    lock_fixture f;
    kmutex_t m;
    mutex_init(&m, MUTEX_DEFAULT, SPL_NONE);
    KT_EXPECT_FALSE(mutex_owned(&m));
    mutex_enter(&m);
    KT_EXPECT_EQ(mutex_owner(&m), f.lwp());
    KT_EXPECT_TRUE(mutex_owned(&m));
    KT_EXPECT_EQ(f.lwp()->l_nopreempt, 0);
    // Held by the caller itself: no error report, just 0.
    KT_EXPECT_EQ(mutex_tryenter(&m), 0);
    mutex_exit(&m);
    KT_EXPECT_EQ(m.u.mtxa_owner, 0UL);
    KT_EXPECT_EQ(mutex_tryenter(&m), 1);
    KT_EXPECT_TRUE(mutex_owned(&m));
    mutex_exit(&m);

    KT_EXPECT_FALSE(mutex_owned(nullptr));
    kmutex_t s;
    mutex_init(&s, MUTEX_SPIN, SPL_HIGH);
    // This mutex was never entered, so for spin mutexes a true result does not prove that the
    // caller holds the lock.
    KT_EXPECT_TRUE(mutex_owned(&s));  // any spin mutex
    // Held by another thread.
    struct lwp other{};
    // Storing another thread's address imitates a holder that will never release the mutex. Only
    // calls that return at once may follow, since mutex_enter would wait for ever.
    m.u.mtxa_owner = (unsigned long)&other;
    KT_EXPECT_FALSE(mutex_owned(&m));
    KT_EXPECT_EQ(mutex_tryenter(&m), 0);
    KT_EXPECT_EQ(mutex_owner(&m), &other);
}

// Allocation gives the first reference and the two holds add two more, so of the three frees only
// the third returns true.
KTEST(mutex, obj_free_true_only_for_last_reference) {
    lock_fixture f;
    kmutex_t* m = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    mutex_obj_hold(m);
    mutex_obj_hold(m);
    KT_EXPECT_FALSE(mutex_obj_free(m));
    KT_EXPECT_FALSE(mutex_obj_free(m));
    KT_EXPECT_TRUE(mutex_obj_free(m));
}

namespace {

// What pool_whatis says of an address.
char whatis_text[256];
size_t whatis_len;

// Appends to whatis_text, so output that arrives in several calls ends up as one string.
void whatis_pr(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(whatis_text + whatis_len, sizeof whatis_text - whatis_len, fmt, ap);
    va_end(ap);
    if (n > 0) whatis_len += static_cast<size_t>(n);
    // vsnprintf returns the length it wanted, not the length it wrote. At 250 with 20 more
    // characters the sum is 270, and the unsigned size left would wrap on the next call. Clamping
    // to 255 leaves one byte, enough for the terminator.
    if (whatis_len >= sizeof whatis_text) whatis_len = sizeof whatis_text - 1;
}

// The result is the shared buffer, valid until the next call. Callers may also read whatis_text
// directly afterwards.
const char* whatis(const void* p) {
    whatis_len = 0;
    whatis_text[0] = '\0';
    pool_whatis(reinterpret_cast<uintptr_t>(p), whatis_pr);
    return whatis_text;
}

bool contains(const char* s, const char* w) {
    for (; *s != '\0'; s++) {
        // The comparison cannot run past the end of s, because its terminator differs from any
        // character of w still to be matched.
        size_t i = 0;
        while (w[i] != '\0' && s[i] == w[i]) i++;
        if (w[i] == '\0') return true;
    }
    return false;
}

struct lock_object_kind {
    const char* pool;  // what pool_whatis names
    void* (*alloc)();
    void (*free)(void*);
    uint32_t magic;  // the constructor's word after the lock word, or 0
    size_t align;
};

}  // namespace

// The cache test finds the word after the lock with sizeof(kmutex_t) for both lock kinds, which
// works only while the sizes agree.
static_assert(sizeof(krwlock_t) == sizeof(kmutex_t));

// Mutex objects, reader/writer lock objects and turnstiles come from their
// own pool caches, built by their constructors, and go back to them.
KTEST(mutex, lock_objects_and_turnstiles_come_from_their_caches) {
    lock_fixture f;
    static const lock_object_kind kinds[] = {
        {"in POOL 'mutex' (",
         [] { return static_cast<void*>(mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE)); },
         [](void* o) { (void)mutex_obj_free(static_cast<kmutex_t*>(o)); }, 0x5aa3c85d, COHERENCY_UNIT},
        {"in POOL 'rwlock' (", [] { return static_cast<void*>(rw_obj_alloc()); },
         [](void* o) { (void)rw_obj_free(static_cast<krwlock_t*>(o)); }, 0x85d3c85d, COHERENCY_UNIT},
        {"in POOL 'tstilepl' (", [] { return static_cast<void*>(turnstile_alloc()); },
         [](void* o) { turnstile_free(static_cast<turnstile_t*>(o)); }, 0, 1},
    };
    for (const auto& k : kinds) {
        void* o = k.alloc();
        KT_ASSERT_TRUE(o != nullptr);
        KT_EXPECT_TRUE(contains(whatis(o), k.pool));
        KT_EXPECT_TRUE(contains(whatis_text, "(allocated)"));
        KT_EXPECT_EQ(reinterpret_cast<uintptr_t>(o) % k.align, 0u);
        if (k.magic != 0) {
            auto* word = reinterpret_cast<const uint32_t*>(static_cast<const char*>(o) + sizeof(kmutex_t));
            KT_EXPECT_EQ(*word, k.magic);
        } else {
            // A zero magic marks the turnstile row, so this cast holds only while no other kind
            // leaves magic at 0.
            auto* ts = static_cast<turnstile_t*>(o);
            KT_EXPECT_TRUE(ts->ts_obj == nullptr);
            KT_EXPECT_EQ(TS_ALL_WAITERS(ts), 0u);
        }
        k.free(o);
        // Back in the cache, not in kmem or lost.
        KT_EXPECT_TRUE(contains(whatis(o), "(cached"));
    }
}

// Each reader adds 16, leaving the low four bits for flags: 32 becomes 48 on a further read entry.
// A writer stores its thread address with RW_WRITE_LOCKED. RW_WRITE_WANTED turns new readers away
// even when the lock is only read-held.
KTEST(rwlock, try_operations_table) {
    lock_fixture f;
    struct lwp other{};
    const unsigned long me_w = (unsigned long)f.lwp() | RW_WRITE_LOCKED;
    const unsigned long other_w = (unsigned long)&other | RW_WRITE_LOCKED;
    static const int R = RW_READER, W = RW_WRITER;
    const struct {
        unsigned long word;
        int op;
        int taken;
        unsigned long after;
    } cases[] = {
        {0, R, 1, 16},
        {0, W, 1, me_w},
        {32, R, 1, 48},
        {32, W, 0, 32},
        {16 | RW_WRITE_WANTED | RW_HAS_WAITERS, R, 0, 16 | RW_WRITE_WANTED | RW_HAS_WAITERS},
        {other_w, R, 0, other_w},
        {other_w, W, 0, other_w},
        // A free lock with only write wanted: a writer takes it, and the
        // try path leaves the bit set; readers stay out.
        {RW_WRITE_WANTED, W, 1, me_w | RW_WRITE_WANTED},
        {RW_WRITE_WANTED, R, 0, RW_WRITE_WANTED},
    };
    for (const auto& c : cases) {
        krwlock_t rw;
        // Setting the word directly gives states one thread could not reach by itself, such as
        // RW_HAS_WAITERS with nobody queued.
        rw.rw_owner = c.word;
        KT_EXPECT_EQ(rw_tryenter(&rw, c.op), c.taken);
        KT_EXPECT_EQ(rw.rw_owner, c.after);
    }
}

// Success replaces the single count of 16 with the caller's address and the write bit, and keeps
// the waiter flags so that queued threads are not forgotten. Failure leaves the word alone, so the
// caller still has its read hold.
KTEST(rwlock, upgrade_only_for_a_sole_reader) {
    lock_fixture f;
    const unsigned long me_w = (unsigned long)f.lwp() | RW_WRITE_LOCKED;
    const struct {
        unsigned long word;
        int ok;
        unsigned long after;
    } cases[] = {
        {16, 1, me_w},
        {32, 0, 32},  // two readers
        {16 | RW_HAS_WAITERS | RW_WRITE_WANTED, 1, me_w | RW_HAS_WAITERS | RW_WRITE_WANTED},
        {48 | RW_HAS_WAITERS, 0, 48 | RW_HAS_WAITERS},
    };
    for (const auto& c : cases) {
        krwlock_t rw;
        rw.rw_owner = c.word;
        KT_EXPECT_EQ(rw_tryupgrade(&rw), c.ok);
        KT_EXPECT_EQ(rw.rw_owner, c.after);
    }
}

KTEST(rwlock, enter_exit_downgrade_and_queries) {
    lock_fixture f;
    krwlock_t rw;
    rw_init(&rw);
    rw_enter(&rw, RW_READER);
    rw_enter(&rw, RW_READER);
    KT_EXPECT_EQ(rw.rw_owner, 32UL);
    KT_EXPECT_TRUE(rw_read_held(&rw));
    KT_EXPECT_FALSE(rw_write_held(&rw));
    // Readers are only counted, not recorded, so a read-held lock has no owner to name.
    KT_EXPECT_EQ(rw_owner(&rw), (struct lwp*)nullptr);
    rw_exit(&rw);
    rw_exit(&rw);
    KT_EXPECT_EQ(rw.rw_owner, 0UL);

    rw_enter(&rw, RW_WRITER);
    KT_EXPECT_TRUE(rw_write_held(&rw));
    KT_EXPECT_FALSE(rw_read_held(&rw));
    KT_EXPECT_TRUE(rw_lock_held(&rw));
    KT_EXPECT_EQ(rw_owner(&rw), f.lwp());
    // The writer becomes one reader, so the word is 16 and one more rw_exit is still due.
    rw_downgrade(&rw);
    KT_EXPECT_EQ(rw.rw_owner, 16UL);
    rw_exit(&rw);
    KT_EXPECT_EQ(rw.rw_owner, 0UL);
    KT_EXPECT_EQ(f.lwp()->l_nopreempt, 0);
    KT_EXPECT_FALSE(rw_lock_held(nullptr));
}

KTEST(kernel_lock, hold_counts) {
    lock_fixture f;
    struct cpu_info* ci = curcpu();
    kernel_lock_init();

    // Starting from -1 shows that the call really stores 0 when there are no holds.
    int n = -1;
    _kernel_unlock(0, &n);  // no holds: nothing changes
    KT_EXPECT_EQ(n, 0);
    KT_EXPECT_FALSE(_kernel_locked_p());

    _kernel_lock(1);
    _kernel_lock(2);
    KT_EXPECT_EQ(f.lwp()->l_blcnt, 3);
    KT_EXPECT_EQ(ci->ci_biglock_count, 3u);
    // Here -1 drops a single hold, 3 to 2, whereas a count of 0 drops them all.
    _kernel_unlock(-1, nullptr);
    KT_EXPECT_EQ(f.lwp()->l_blcnt, 2);
    KT_EXPECT_TRUE(_kernel_locked_p());
    _kernel_lock(1);
    // The holds are 1 + 2 - 1 + 1 = 3. All are released at once and the number is stored in n,
    // which a caller could use to take them again later.
    _kernel_unlock(0, &n);
    KT_EXPECT_EQ(n, 3);
    KT_EXPECT_EQ(f.lwp()->l_blcnt, 0);
    KT_EXPECT_EQ(ci->ci_biglock_count, 0u);
    KT_EXPECT_FALSE(_kernel_locked_p());
    KT_EXPECT_EQ(ci->ci_cpl, SPL_NONE);
}
