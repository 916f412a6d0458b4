// Entropy on the board: a source fed from a real interrupt (timer 4 at
// SPL_VM, reloaded with varying periods so that the arrival times differ),
// credited as a replay of the delta rule over the timestamps its buffer
// holds; and the generators' behaviour while the pool has not yet been
// filled: the strong one answers at once, the fast one rekeys on every use
// until the pool first fills, then stops; and the kern.urandom and
// kern.arandom nodes read through a user program's copies; and a sink
// destroyed by one thread while another runs its callback.

#include "arch/cats/tests/intr_fixture.h"

#include "arch/arm/tests/user_window.h"

#include "kern/kern_rnd_internal.h"
#include "lib/libkern/libkern.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/ktest_cpu.h"
#include "sys/cprng.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/percpu.h"
#include "sys/rnd.h"
#include "sys/rndpool.h"
#include "sys/rndsink.h"
#include "sys/kthread.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/timetc.h"

using namespace intr_test;

extern u_int dc21285_fclk;

namespace {

constexpr int kTimer = 4;
constexpr uint32_t kBase = DC21285_TIMER_BASE(kTimer);

krndsource_t timer_source;
volatile int samples_left;
uint32_t lcg = 12345;

// Next period: 2000 to 9999 counts of the bridge clock (40-200 us).
uint32_t next_period() {
    lcg = lcg * 1103515245u + 12345u;
    return 2000 + (lcg >> 8) % 8000;
}

// The values fed, designed for the value estimator: runs of equal steps
// (a zero second difference), steps growing by one (a zero third
// difference), repeats (a zero first difference) and jumps,
// so that every way of earning or missing the bit occurs.
uint32_t value_of(int k) {
    static const int32_t kSteps[12] = {7, 7, 7, 0, 1000, -3, -3, 250, 1, 2, 3, 4};
    uint32_t v = 0;
    for (int i = 0; i <= k; i++) v += static_cast<uint32_t>(kSteps[i % 12] * (1 + i / 12));
    return v;
}

int fed;

int timer4_handler(void*) {
    csr(kBase + TIMER_CLEAR) = 0;
    rnd_add_uint32(&timer_source, value_of(fed++));
    samples_left = samples_left - 1;
    if (samples_left > 0) timer_fire_in(kTimer, next_period());
    return 1;
}

// The delta rule on one estimator, replayed: 1 bit when the first, second
// and third differences are all non-zero (the time estimator reads a
// smaller value as a wrap of the counter).
struct replay {
    uint32_t x;
    int32_t dx = 0, d2x = 0;
    int bits = 0;
    explicit replay(uint32_t x0) : x(x0) {}
    static int32_t abs32(int32_t v) { return v < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(v)) : v; }
    void feed(uint32_t v, bool is_time) {
        const uint32_t d = is_time && v < x ? v - x - 1 : x - v;
        const int32_t delta = abs32(static_cast<int32_t>(d));
        const int32_t delta2 = abs32(dx - delta);
        const int32_t delta3 = abs32(d2x - delta2);
        x = v;
        dx = delta;
        d2x = delta2;
        if (delta != 0 && delta2 != 0 && delta3 != 0) ++bits;
    }
};

// What main does before any driver attaches: the entropy subsystem, and
// for the timer test the clock reader on the bridge's counter, taken out
// again afterwards (other suites expect the dummy counter alone).
void bring_up_entropy() {
    if (timecounter == nullptr) inittimecounter();
    if (!rnd_ready) rnd_init();
}

struct bridge_counter {
    bool mine = timehands->th_counter != &fb_tc;
    bridge_counter() {
        calibrate_delay();
        if (mine) {
            fb_tc.tc_frequency = dc21285_fclk;
            tc_init(&fb_tc);
        }
    }
    ~bridge_counter() {
        if (mine) (void)tc_detach(&fb_tc);
    }
};

cprng_fast_cpu* fast_state() {
    auto* f = static_cast<cprng_fast_cpu*>(percpu_getref(cprng_fast_percpu));
    percpu_putref(cprng_fast_percpu);
    return f;
}

}  // namespace

KTEST(rnd_board, timer_source_is_credited_by_the_delta_rule) {
    fixture f;
    bring_up_entropy();
    bridge_counter counter;
    KT_ASSERT_TRUE(timehands->th_counter == &fb_tc);
    rnd_attach_source(&timer_source, "timer4", RND_TYPE_UNKNOWN,
                      RND_FLAG_DEFAULT | RND_FLAG_ESTIMATE_VALUE | RND_FLAG_FAST);
    KT_ASSERT_TRUE(timer_source.state != nullptr);
    const uint32_t attached_at = static_cast<uint32_t>(timer_source.time_delta.x);
    KT_EXPECT_NE(attached_at, 0u);

    // 63 interrupts: one short of a full buffer, so it stays on the source.
    void* ih = f.claim(timer_irq(kTimer), SPL_VM, "tmr4 rnd", timer4_handler, nullptr);
    KT_ASSERT_TRUE(ih != nullptr);
    auto run = [&](int n) {
        samples_left = n;
        curcpu()->ci_cpl = SPL_NONE;
        timer_fire_in(kTimer, next_period());
        irqs_on();
        for (int i = 0; i < 100000 && samples_left > 0; i++) delay(10);
        irqs_off();
    };
    fed = 0;
    run(RND_SAMPLE_COUNT - 1);
    KT_ASSERT_EQ(samples_left, 0);

    const rnd_sample_t* buf = timer_source.state;
    KT_ASSERT_TRUE(buf != nullptr);
    KT_ASSERT_EQ(buf->cursor, static_cast<uint32_t>(RND_SAMPLE_COUNT - 1));
    replay time(attached_at), value(0);
    for (uint32_t i = 0; i < buf->cursor; i++) {
        KT_EXPECT_EQ(buf->values[i], value_of(static_cast<int>(i)));
        time.feed(buf->ts[i], true);
        value.feed(buf->values[i], false);
    }
    printf("# %u samples: %d time bits, %d value bits\n", static_cast<u_int>(buf->cursor), time.bits, value.bits);
    KT_EXPECT_GT(value.bits, 0);
    KT_EXPECT_LT(value.bits, static_cast<int>(buf->cursor));
    KT_EXPECT_EQ(buf->entropy, static_cast<uint32_t>(time.bits + value.bits));
    KT_EXPECT_EQ(timer_source.time_delta.outbits, time.bits);
    KT_EXPECT_EQ(timer_source.value_delta.outbits, value.bits);
    KT_EXPECT_EQ(timer_source.time_delta.insamples, RND_SAMPLE_COUNT - 1);

    // The 64th completes the buffer; without the soft interrupt yet it is
    // mixed at once and its whole estimate credited to the pool.
    mutex_spin_enter(&rndpool_mtx);
    const uint32_t before = rndpool_get_entropy_count(&rnd_pool);
    mutex_spin_exit(&rndpool_mtx);
    run(1);
    KT_ASSERT_EQ(samples_left, 0);
    mutex_spin_enter(&rndpool_mtx);
    const uint32_t after = rndpool_get_entropy_count(&rnd_pool);
    mutex_spin_exit(&rndpool_mtx);
    KT_EXPECT_TRUE(timer_source.state == nullptr || timer_source.state->cursor == 0);
    const uint32_t credited =
        static_cast<uint32_t>(timer_source.time_delta.outbits + timer_source.value_delta.outbits);
    KT_EXPECT_EQ(after, before + credited > 4096 ? 4096u : before + credited);
    f.release(ih);
    rnd_detach_source(&timer_source);
}

KTEST(rnd_board, generators_before_the_pool_first_fills) {
    ktest_cpu::fixture cf;
    bring_up_entropy();
    const int saved = rnd_initial_entropy;
    rnd_initial_entropy = 0;
    if (kern_cprng == nullptr) {
        cprng_init();
        kern_cprng = cprng_strong_create("kernel", SPL_VM, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
    }
    KT_ASSERT_TRUE(kern_cprng != nullptr);
    // The strong generator answers at once.
    uint8_t out[32] = {};
    KT_EXPECT_EQ(cprng_strong(kern_cprng, out, sizeof out, 0), sizeof out);
    uint8_t any = 0;
    for (uint8_t b : out) any |= b;
    KT_EXPECT_NE(any, 0);

    if (cprng_fast_percpu == nullptr) cprng_fast_init();
    cprng_fast_cpu* f = fast_state();
    f->seeded = false;
    // Each use schedules a rekey, which runs when the level comes down at
    // the end of the call: the key differs after every word.
    for (int i = 0; i < 3; i++) {
        uint32_t key[8];
        libkern::memcpy(key, f->key, sizeof key);
        (void)cprng_fast32();
        KT_EXPECT_NE(libkern::memcmp(key, f->key, sizeof key), 0);
    }
    // Once the pool has filled, the next rekey marks the state seeded and
    // words come from the same key.
    rnd_initial_entropy = 1;
    (void)cprng_fast32();
    KT_EXPECT_TRUE(f->seeded);
    uint32_t key[8];
    libkern::memcpy(key, f->key, sizeof key);
    for (int i = 0; i < 20; i++) (void)cprng_fast32();
    KT_EXPECT_EQ(libkern::memcmp(key, f->key, sizeof key), 0);
    rnd_initial_entropy = saved;
}

namespace {

// The user side of a kern.urandom or kern.arandom read, in a page of its
// own that user mode may reach.
struct alignas(4096) random_page {
    int name[2];
    size_t oldlen;
    uint8_t old[300];
    int newv;
};
random_page rpage;

int user_read(int num, void* to, size_t room) {
    rpage.name[0] = 1;
    rpage.name[1] = num;
    rpage.oldlen = room;
    const struct sys___sysctl_args a = {rpage.name, 2, to, &rpage.oldlen, nullptr, 0};
    register_t rv = 0;
    return sys___sysctl(curlwp, &a, &rv);
}

}  // namespace

// The random nodes answer through the caller's user copies: the bytes
// land in user memory, and a result address user mode may not write is
// refused rather than written by the kernel.
KTEST(rnd_board, random_sysctl_nodes_through_user_copies) {
    ktest_cpu::fixture cf;
    kauth_test::actor who;
    who.set(kauth_test::kUser);
    KT_ASSERT_TRUE(curlwp != nullptr && curlwp->l_addr != nullptr);
    bring_up_entropy();
    // Tests run before start-up makes the tree and the generators: make
    // them as it will (it finds the nodes made).
    sysctl_basenode_init();
    if (kern_cprng == nullptr) {
        cprng_init();
        kern_cprng = cprng_strong_create("kernel", SPL_VM, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
    } else {
        cprng_init();
    }
    if (cprng_fast_percpu == nullptr) cprng_fast_init();
    ktest_user::user_window w(&rpage);
    KT_ASSERT_TRUE(w.ok());

    memset(rpage.old, 0x5a, sizeof rpage.old);
    KT_EXPECT_EQ(user_read(81, rpage.old, 256), 0);
    KT_EXPECT_EQ(rpage.oldlen, 256u);
    int same = 0;
    for (int i = 0; i < 256; i++) same += rpage.old[i] == 0x5a;
    KT_EXPECT_LT(same, 9);
    KT_EXPECT_EQ(rpage.old[256], 0x5a);
    KT_EXPECT_EQ(user_read(81, rpage.old, 257), E2BIG);

    KT_EXPECT_EQ(user_read(61, rpage.old, sizeof(int)), 0);
    KT_EXPECT_EQ(rpage.oldlen, sizeof(int));

    // Kernel memory as the result, outside the window's 1 MB section: the
    // kernel could write it, the caller may not.
    uint8_t* kbuf = static_cast<uint8_t*>(kmem_alloc(16, KM_SLEEPOK));
    KT_ASSERT_TRUE((reinterpret_cast<uintptr_t>(kbuf) >> 20) != (reinterpret_cast<uintptr_t>(&rpage) >> 20));
    memset(kbuf, 0x5a, 16);
    KT_EXPECT_EQ(user_read(81, kbuf, 16), EFAULT);
    KT_EXPECT_EQ(user_read(61, kbuf, sizeof(int)), EFAULT);
    same = 0;
    for (int i = 0; i < 16; i++) same += kbuf[i] == 0x5a;
    KT_EXPECT_EQ(same, 16);
    kmem_free(kbuf, 16);

    // Neither node takes a value.
    rpage.newv = 1;
    const struct sys___sysctl_args wr = {rpage.name, 2, nullptr, nullptr, &rpage.newv, sizeof rpage.newv};
    register_t rv = 0;
    who.set(kauth_test::kRoot);
    KT_EXPECT_EQ(sys___sysctl(curlwp, &wr, &rv), EPERM);
}

namespace {

// A sink whose callback, once entered, sleeps until the test lets it end
// (the test's threads outrank the test's own, which runs while they sleep).
struct sink_race {
    struct rndsink* sink;
    kmutex_t lock;
    kcondvar_t cv;
    volatile int calls;
    volatile bool in_callback;
    bool release;  // under lock
    volatile bool destroyed;
    volatile bool distributed;
    size_t bytes;
};
sink_race race;

void race_callback(void* arg, const void*, size_t bytes) {
    auto* r = static_cast<sink_race*>(arg);
    r->calls = r->calls + 1;
    r->bytes = bytes;
    r->in_callback = true;
    mutex_enter(&r->lock);
    while (!r->release) cv_wait(&r->cv, &r->lock);
    mutex_exit(&r->lock);
    r->in_callback = false;
}

void distributing_thread(void*) {
    rndsinks_distribute();
    race.distributed = true;
    kthread_exit(0);
}

void destroying_thread(void*) {
    rndsink_destroy(race.sink);
    race.destroyed = true;
    kthread_exit(0);
}

template <class F>
bool wait_until(F done) {
    for (int i = 0; i < 10000 && !done(); i++) yield();
    return done();
}

}  // namespace

// rndsink_destroy on one thread while the distribution runs the sink's
// callback on another: the destroy waits for the callback to return, and
// the sink is freed only then.
KTEST(rnd_board, rndsink_destroy_waits_for_a_running_callback) {
    ktest_cpu::fixture cf;
    bring_up_entropy();
    race = {};
    mutex_init(&race.lock, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&race.cv, "rsrace");
    race.sink = rndsink_create(16, race_callback, &race);
    // Enough entropy for every queued sink; this one queued last.
    mutex_spin_enter(&rndpool_mtx);
    const uint32_t saved_bits = rndpool_get_entropy_count(&rnd_pool);
    rndpool_set_entropy_count(&rnd_pool, rndpool_get_poolsize() * 32);
    mutex_spin_exit(&rndpool_mtx);
    rndsink_schedule(race.sink);

    struct lwp* dist = nullptr;
    struct lwp* dest = nullptr;
    KT_ASSERT_EQ(kthread_create(PRI_NONE, KTHREAD_MUSTJOIN | KTHREAD_MPSAFE, nullptr, distributing_thread, nullptr,
                                &dist, "rsdist"),
                 0);
    KT_ASSERT_TRUE(wait_until([] { return race.in_callback; }));
    KT_ASSERT_EQ(kthread_create(PRI_NONE, KTHREAD_MUSTJOIN | KTHREAD_MPSAFE, nullptr, destroying_thread, nullptr,
                                &dest, "rsdest"),
                 0);
    // The destroyer has run and waits: the callback still runs.
    for (int i = 0; i < 200; i++) yield();
    KT_EXPECT_FALSE(race.destroyed);
    KT_EXPECT_TRUE(race.in_callback);
    mutex_enter(&race.lock);
    race.release = true;
    cv_broadcast(&race.cv);
    mutex_exit(&race.lock);
    KT_EXPECT_TRUE(wait_until([] { return race.destroyed && race.distributed; }));
    KT_EXPECT_EQ(kthread_join(dist), 0);
    KT_EXPECT_EQ(kthread_join(dest), 0);
    KT_EXPECT_EQ(race.calls, 1);
    KT_EXPECT_EQ(race.bytes, 16u);
    KT_EXPECT_FALSE(race.in_callback);
    cv_destroy(&race.cv);
    mutex_destroy(&race.lock);

    mutex_spin_enter(&rndpool_mtx);
    rndpool_set_entropy_count(&rnd_pool, saved_bits);
    mutex_spin_exit(&rndpool_mtx);
}

namespace {

// The kmem classes, smallest first.
constexpr size_t kClasses[] = {8,   16,  24,  32,  40,  48,  56,  64,  80,  96,   112,  128,  160,
                               192, 224, 256, 320, 384, 448, 512, 768, 1024, 2048, 4096};

// Takes the freed block p back from its class (the class hands out its last
// freed block first); the size of the class below it, whose bytes the
// object surely covered, in *covered, and the class's size in *size.
bool take_back(void* p, size_t* covered, size_t* size) {
    size_t below = 0;
    for (size_t cs : kClasses) {
        void* q = kmem_alloc(cs, KM_SLEEPOK);
        if (q == p) {
            *covered = below;
            *size = cs;
            return true;
        }
        kmem_free(q, cs);
        below = cs;
    }
    return false;
}

// The words of the first n bytes of snapshot that were not zero and are
// still in p: what a release left of the object.
int words_left(const uint32_t* snapshot, const void* p, size_t n) {
    const auto* now = static_cast<const uint32_t*>(p);
    int left = 0;
    for (size_t i = 0; i < n / 4; i++) left += snapshot[i] != 0 && snapshot[i] == now[i];
    return left;
}

// The bytes from p to the end of its page, at most 1024.
size_t readable(const void* p) {
    const size_t to_end = 4096 - (reinterpret_cast<uintptr_t>(p) & 4095);
    return to_end < 1024 ? to_end : 1024;
}

uint32_t snapshot[256];

void ignore_seed(void*, const void*, size_t) {}

}  // namespace

// A strong generator's key and state and a sink are cleared before their
// memory goes back: none of their words is found in the block afterwards.
KTEST(rnd_board, released_generators_and_sinks_leave_nothing) {
    ktest_cpu::fixture cf;
    bring_up_entropy();
    if (kern_cprng == nullptr) cprng_init();

    cprng_strong_t* c = cprng_strong_create("cleared", SPL_NONE, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
    uint8_t out[32];
    KT_EXPECT_EQ(cprng_strong(c, out, sizeof out, 0), sizeof out);
    size_t n = readable(c);
    libkern::memcpy(snapshot, c, n);
    cprng_strong_destroy(c);
    size_t covered = 0, size = 0;
    KT_ASSERT_TRUE(take_back(c, &covered, &size));
    KT_EXPECT_GT(covered, 0u);
    KT_EXPECT_EQ(words_left(snapshot, c, covered < n ? covered : n), 0);
    kmem_free(c, size);

    struct rndsink* s = rndsink_create(16, ignore_seed, &snapshot);
    n = readable(s);
    libkern::memcpy(snapshot, s, n);
    rndsink_destroy(s);
    KT_ASSERT_TRUE(take_back(s, &covered, &size));
    KT_EXPECT_GT(covered, 0u);
    KT_EXPECT_EQ(words_left(snapshot, s, covered < n ? covered : n), 0);
    kmem_free(s, size);
}
