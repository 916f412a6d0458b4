// Entropy sources and the sample queue: intake with the delta estimators,
// processing into the pool (with the hardware generators' health tests),
// requests for more, the wake-up of the sinks, the boot seed and the
// subsystem's start-up.
//
// Locks: rnd_mtx (spin, SPL_VM) guards rnd_samples; rndpool_mtx (spin,
// SPL_VM) guards rnd_pool, rnd_sources and the request callbacks.  The two
// are never held together.  A source's estimators and current buffer are
// its feeder's alone (one context per source), so intake takes no lock
// until a buffer completes.

#include "sys/rnd.h"

#include "crypto/sha1.h"
#include "kern/kern_rnd_internal.h"
#include "lib/libkern/libkern.h"
#include "sys/ilist.h"
#include "sys/intr.h"
#include "sys/kmem.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/rndpool.h"
#include "sys/rndsink.h"
#include "sys/rngtest.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {
int rnd_initial_entropy;
int rnd_ready;
}

kmutex_t rnd_mtx;
kmutex_t rndpool_mtx;
rndpool_t rnd_pool;
krndsource_t* rnd_sources;      // newest first; rndpool_mtx
rnd_sample_t* rnd_samples;      // newest batch first; rnd_mtx
void* rnd_process;
void* rnd_wakeup;
krndsource_t rnd_source_anonymous;
krndsource_t rnd_printf_source;
krndsource_t rnd_autoconf_source;
// Never attached: detach points a source's queued buffers here, so that
// processing frees them unmixed.
krndsource_t rnd_source_no_collect = {{nullptr, nullptr}, "NoCollect", {}, {}, 0, 0, 0x300, nullptr, -1,
                                      nullptr, nullptr, nullptr, nullptr};
rndsave_t* boot_rsp;
static krndsource_t* last_source;  // processing's; rndpool_mtx
static unsigned timed_in;
static pool_cache_t rnd_mempc;
static volatile int rnd_printing;

namespace {

using source_list = ilist<&krndsource_t::list>;

constexpr uint32_t kWakeBits = 80;

uint32_t abs32(uint32_t d) { return static_cast<int32_t>(d) < 0 ? 0u - d : d; }

// One delta estimator step: 1 bit when the first, second and third
// differences are all non-zero.  Unsigned arithmetic throughout: a
// difference of 0x80000000 stays that, without signed overflow.
// Inline: every sample runs it twice.
__attribute__((always_inline)) inline uint32_t delta_estimate(rnd_delta_t* d, uint32_t v, bool is_time) {
    uint32_t last = static_cast<uint32_t>(d->x);
    uint32_t delta;
    if (is_time && v < last)
        delta = v - last - 1;  // the counter wrapped
    else
        delta = last - v;
    delta = abs32(delta);
    uint32_t delta2 = abs32(static_cast<uint32_t>(d->dx) - delta);
    uint32_t delta3 = abs32(static_cast<uint32_t>(d->d2x) - delta2);
    d->insamples++;
    d->x = v;
    d->dx = delta;
    d->d2x = delta2;
    if (delta == 0 || delta2 == 0 || delta3 == 0) return 0;
    d->outbits++;
    return 1;
}

// Buffers come from the pool zeroed, so that wiping one clears only what
// it was given.
int sample_construct(void*, void* obj, int) {
    memset(obj, 0, sizeof(rnd_sample_t));
    return 0;
}

void sample_init(rnd_sample_t* s, krndsource_t* rs) {
    s->next = nullptr;
    s->source = rs;
    s->cursor = 0;
    s->entropy = 0;
}

void schedule_processing() {
    if (rnd_process != nullptr) {
        kpreempt_disable();
        softint_schedule(rnd_process);
        kpreempt_enable();
    } else {
        rnd_process_events();
    }
}

// The fast-source rule: a source producing much for the time since boot
// fills whole buffers before they are queued.  The whole seconds of the
// coarse uptime are time_uptime: the windup stores it with the snapshot
// getmicrouptime reads, and reading it costs no snapshot copy on every
// sample of a slow source.
void maybe_mark_fast(krndsource_t* rs) {
    int64_t s = time_uptime;
    if ((s >= 1 && rs->total > 10 * s) || (s >= 11 && rs->total > s) || (s >= 101 && rs->total > s / 10))
        rs->flags |= RND_FLAG_FAST;
}

}  // namespace

uint32_t rnd_timestamp(void) {
    if (!rnd_ready) return 0;
    // nanouptime's reading, converted here; the low 32 bits of the sum
    // need only the low 32 bits of its terms.
    struct bintime bt;
    binuptime(&bt);
    struct timespec ts;
    bintime2timespec(&bt, &ts);
    return static_cast<uint32_t>(ts.tv_sec) * 1000000000u + static_cast<uint32_t>(ts.tv_nsec);
}

void rnd_add_data_ts(krndsource_t* rs, const void* data, uint32_t len, uint32_t entropy, uint32_t ts) {
    if ((rs->flags & RND_FLAG_NO_COLLECT) || !(rs->flags & (RND_FLAG_COLLECT_TIME | RND_FLAG_COLLECT_VALUE)))
        return;
    uint32_t words = len / 4;
    uint32_t threshold;
    if ((rs->flags & RND_FLAG_FAST) || words > 63) {
        threshold = RND_SAMPLE_COUNT;
    } else {
        threshold = 2;
        if (!(rs->flags & RND_FLAG_HASCB) && !cold && rnd_initial_entropy) maybe_mark_fast(rs);
    }
    if (words == 0) return;

    const uint8_t* p = static_cast<const uint8_t*>(data);
    rnd_sample_t* done_head = nullptr;
    rnd_sample_t** done_tail = &done_head;
    rnd_sample_t* last = nullptr;
    for (uint32_t i = 0; i < words; ++i, p += 4) {
        if (rs->state == nullptr) {
            rnd_sample_t* s = static_cast<rnd_sample_t*>(pool_cache_get(rnd_mempc, PR_NONBLOCK));
            if (s == nullptr) {
                while (done_head != nullptr) {
                    rnd_sample_t* n = done_head->next;
                    rnd_sample_free(done_head);
                    done_head = n;
                }
                return;
            }
            sample_init(s, rs);
            rs->state = s;
        }
        rnd_sample_t* s = rs->state;
        const uint32_t w = rnd_word_at(p);
        s->ts[s->cursor] = ts;
        s->values[s->cursor] = w;
        s->cursor++;
        last = s;
        if (s->cursor >= threshold) {
            rs->state = nullptr;
            *done_tail = s;
            done_tail = &s->next;
        }
    }
    last->entropy += entropy;
    if (done_head == nullptr) return;

    mutex_spin_enter(&rnd_mtx);
    *done_tail = rnd_samples;
    rnd_samples = done_head;
    mutex_spin_exit(&rnd_mtx);
    schedule_processing();
}

extern "C" {

void rnd_sample_free(rnd_sample_t* sample) {
    // A buffer is zero past its entry count (constructed zero, and every
    // entry it was given wiped here): the header and the entries written
    // are all there is to wipe, not the 64 of each array.
    const uint32_t n = sample->cursor < RND_SAMPLE_COUNT ? sample->cursor : RND_SAMPLE_COUNT;
    volatile uint32_t* ts = sample->ts;
    volatile uint32_t* values = sample->values;
    for (uint32_t i = 0; i < n; ++i) {
        ts[i] = 0;
        values[i] = 0;
    }
    explicit_memset(sample, 0, offsetof(rnd_sample_t, ts));
    pool_cache_put(rnd_mempc, sample);
}

void rnd_attach_source(krndsource_t* rs, const char* name, uint32_t type, uint32_t flags) {
    uint32_t ts = rnd_timestamp();
    strlcpy(rs->name, name, sizeof rs->name);
    memset(&rs->time_delta, 0, sizeof rs->time_delta);
    memset(&rs->value_delta, 0, sizeof rs->value_delta);
    rs->time_delta.x = ts;
    rs->total = 0;
    rs->test = nullptr;
    rs->test_cnt = -1;
    if (flags == 0) flags = RND_FLAG_DEFAULT;
    switch (type) {
    case RND_TYPE_NET:
        flags |= RND_FLAG_NO_COLLECT | RND_FLAG_NO_ESTIMATE;
        break;
    case RND_TYPE_RNG:
        flags |= RND_FLAG_FAST;
        rs->test = static_cast<rngtest_t*>(kmem_alloc(sizeof(rngtest_t), KM_NONBLOCK));
        if (rs->test != nullptr) rs->test_cnt = 0;
        break;
    case RND_TYPE_VM:
        flags |= RND_FLAG_FAST;
        break;
    default:
        break;
    }
    rs->type = type;
    rs->flags = flags;
    rnd_sample_t* s = static_cast<rnd_sample_t*>(pool_cache_get(rnd_mempc, PR_SLEEPOK));
    sample_init(s, rs);
    rs->state = s;

    mutex_spin_enter(&rndpool_mtx);
    source_list(rnd_sources).insert_head(rs);
    rndpool_add_data(&rnd_pool, &ts, sizeof ts, 1);
    mutex_spin_exit(&rndpool_mtx);
}

void rnd_detach_source(krndsource_t* rs) { rnd_detach_source_ctx(rs, false); }

void _rnd_add_uint32(krndsource_t* rs, uint32_t val) {
    if (rs->flags & RND_FLAG_NO_COLLECT) return;
    uint32_t ts = rnd_timestamp();
    uint32_t tbit = delta_estimate(&rs->time_delta, ts, true);
    uint32_t vbit = delta_estimate(&rs->value_delta, val, false);
    uint32_t entropy = 0;
    if (!(rs->flags & RND_FLAG_NO_ESTIMATE)) {
        if (rs->flags & RND_FLAG_ESTIMATE_TIME) entropy += tbit;
        if (rs->flags & RND_FLAG_ESTIMATE_VALUE) entropy += vbit;
    }
    rnd_add_data_ts(rs, &val, sizeof val, entropy, ts);
}

void _rnd_add_uint64(krndsource_t* rs, uint64_t val) {
    if (rs->flags & RND_FLAG_NO_COLLECT) return;
    uint32_t ts = rnd_timestamp();
    uint32_t tbit = delta_estimate(&rs->time_delta, ts, true);
    uint32_t vbit = delta_estimate(&rs->value_delta, static_cast<uint32_t>(val), false);
    uint32_t entropy = 0;
    if (!(rs->flags & RND_FLAG_NO_ESTIMATE)) {
        if (rs->flags & RND_FLAG_ESTIMATE_TIME) entropy += tbit;
        if (rs->flags & RND_FLAG_ESTIMATE_VALUE) entropy += vbit;
    }
    rnd_add_data_ts(rs, &val, sizeof val, entropy, ts);
}

void rnd_add_data(krndsource_t* rs, const void* data, uint32_t len, uint32_t entropy) {
    if (rs == nullptr) {
        // Before rnd_init the lock does not exist yet and nothing runs
        // beside the caller; the words mixed stay (rndpool_init keeps
        // them), the credit does not.
        if (!rnd_ready) {
            int s = splvm();
            rndpool_add_data(&rnd_pool, data, len, entropy);
            splx(s);
            return;
        }
        mutex_spin_enter(&rndpool_mtx);
        rndpool_add_data(&rnd_pool, data, len, entropy);
        mutex_spin_exit(&rndpool_mtx);
        return;
    }
    rnd_add_data_ts(rs, data, len, entropy, rnd_timestamp());
}

void rnd_getmore(size_t bytes) {
    for (krndsource_t* rs : source_list(rnd_sources))
        if ((rs->flags & RND_FLAG_HASCB) && rs->get != nullptr) rs->get(bytes, rs->getarg);
}

void rnd_wakeup_readers(void) {
    mutex_spin_enter(&rndpool_mtx);
    if (rndpool_get_entropy_count(&rnd_pool) < kWakeBits) {
        mutex_spin_exit(&rndpool_mtx);
        return;
    }
    rnd_initial_entropy = 1;
    mutex_spin_exit(&rndpool_mtx);
    rndsinks_distribute();
}

void rnd_seed(void* base, size_t len) {
    if (len != RND_SEED_BYTES) {
        rnd_printf("rnd: bad seed length %d\n", static_cast<int>(len));
        return;
    }
    rndsave_t* rsp = static_cast<rndsave_t*>(base);
    SHA1_CTX s;
    uint8_t digest[SHA1_DIGEST_LENGTH];
    SHA1Init(&s);
    SHA1Update(&s, rsp, offsetof(rndsave_t, digest));
    SHA1Final(digest, &s);
    bool good = memcmp(digest, rsp->digest, sizeof digest) == 0;
    explicit_memset(digest, 0, sizeof digest);
    if (!good) {
        rnd_printf("rnd: bad seed checksum\n");
        return;
    }
    if (!rnd_ready) {
        boot_rsp = rsp;
        return;
    }
    mutex_spin_enter(&rndpool_mtx);
    rndpool_add_data(&rnd_pool, rsp->data, sizeof rsp->data, rsp->entropy < 2048 ? rsp->entropy : 2048);
    explicit_memset(rsp, 0, sizeof *rsp);
    mutex_spin_exit(&rndpool_mtx);
}

void rnd_printf(const char* fmt, ...) {
    if (rnd_printing) return;
    membar_sync();
    rnd_printing = 1;
    membar_sync();
    va_list ap;
    va_start(ap, fmt);
    kern::vprintf(fmt, ap);
    va_end(ap);
    membar_sync();
    rnd_printing = 0;
    membar_sync();
}

uint32_t rnd_extract_data_locked(void* buf, uint32_t len, uint32_t mode) {
    if (timed_in == 0) {
        struct timespec boot = rnd_boottime();
        if (boot.tv_sec != 0) {
            rndpool_add_data(&rnd_pool, &boot, sizeof boot, 0);
            timed_in++;
        }
    }
    if (!rnd_initial_entropy) {
        uint32_t ts = rnd_timestamp();
        rndpool_add_data(&rnd_pool, &ts, sizeof ts, 1);
    }
    uint32_t cur = rndpool_get_entropy_count(&rnd_pool);
    if (cur < (uint64_t{len} + 20) * 8) rnd_getmore((RND_POOLBITS - cur + 7) / 8);
    return rndpool_extract_data(&rnd_pool, buf, len, mode);
}

uint32_t rnd_extract_data(void* buf, uint32_t len, uint32_t mode) {
    mutex_spin_enter(&rndpool_mtx);
    uint32_t n = rnd_extract_data_locked(buf, len, mode);
    mutex_spin_exit(&rndpool_mtx);
    return n;
}

void rnd_intr(void*) { rnd_process_events(); }
void rnd_wake(void*) { rnd_wakeup_readers(); }

void rnd_init(void) {
    if (rnd_ready) return;
    mutex_init(&rnd_mtx, MUTEX_SPIN, SPL_VM);
    rndsinks_init();
    rnd_samples = nullptr;
    rnd_sources = nullptr;
    last_source = nullptr;
    timed_in = 0;
    rndpool_init(&rnd_pool);
    mutex_init(&rndpool_mtx, MUTEX_SPIN, SPL_VM);
    if (rnd_mempc == nullptr) {
        rnd_mempc = pool_cache_init(sizeof(rnd_sample_t), 0, 0, 0, "rndsample", nullptr, SPL_VM, sample_construct,
                                    nullptr, nullptr);
        pool_cache_sethardlimit(rnd_mempc, 4096, nullptr, 0);
    }
    if (boot_rsp != nullptr) {
        mutex_spin_enter(&rndpool_mtx);
        rndpool_add_data(&rnd_pool, boot_rsp->data, sizeof boot_rsp->data,
                         boot_rsp->entropy < 2048 ? boot_rsp->entropy : 2048);
        if (rndpool_get_entropy_count(&rnd_pool) > kWakeBits) rnd_initial_entropy = 1;
        explicit_memset(boot_rsp, 0, sizeof *boot_rsp);
        mutex_spin_exit(&rndpool_mtx);
    }
    rnd_attach_source(&rnd_source_anonymous, "Anonymous", RND_TYPE_UNKNOWN, RND_FLAG_DEFAULT);
    rnd_attach_source(&rnd_printf_source, "printf", RND_TYPE_UNKNOWN, RND_FLAG_NO_ESTIMATE);
    rnd_attach_source(&rnd_autoconf_source, "autoconf", RND_TYPE_UNKNOWN,
                      RND_FLAG_COLLECT_TIME | RND_FLAG_ESTIMATE_TIME);
    rnd_ready = 1;
}

void rnd_init_softint(void) {
    rnd_process = softint_establish(SOFTINT_SERIAL | SOFTINT_MPSAFE, rnd_intr, nullptr);
    rnd_wakeup = softint_establish(SOFTINT_CLOCK | SOFTINT_MPSAFE, rnd_wake, nullptr);
    // Thread context with preemption on: no bracket needed here.
    if (rnd_process != nullptr)
        softint_schedule(rnd_process);
    else
        rnd_process_events();
}

}  // extern "C"

void rnd_detach_source_ctx(krndsource_t* rs, bool in_softint) {
    mutex_spin_enter(&rndpool_mtx);
    // A second detach finds it unlinked and leaves the list alone.
    if (source_list::linked(rs)) {
        source_list::remove(rs);
        source_list::init_entry(rs);
    }
    // Unlinked sources feed nothing, even while the owner still feeds them.
    rs->flags |= RND_FLAG_NO_COLLECT;
    if (last_source == rs) last_source = nullptr;
    mutex_spin_exit(&rndpool_mtx);

    mutex_spin_enter(&rnd_mtx);
    for (rnd_sample_t* s = rnd_samples; s != nullptr; s = s->next)
        if (s->source == rs) s->source = &rnd_source_no_collect;
    mutex_spin_exit(&rnd_mtx);

    // After a failed test the owner may still be feeding its buffer.
    if (in_softint) return;
    if (rs->state != nullptr) {
        rnd_sample_free(rs->state);
        rs->state = nullptr;
    }
    if (rs->test != nullptr) {
        explicit_memset(rs->test, 0, sizeof *rs->test);
        kmem_free(rs->test, sizeof *rs->test);
        rs->test = nullptr;
    }
}

namespace {

// The type-5 tests over one buffer's filled entries: true when the source
// failed and must go.
bool rng_source_fails(krndsource_t* rs, rnd_sample_t* s) {
    uint32_t n = s->cursor;
    // The continuous-output test needs 64 filled entries: comparing
    // stale zeros of a short buffer would be a false alarm.
    if (n >= 64 && memcmp(s->values, s->values + 32, 32 * sizeof(uint32_t)) == 0) {
        rnd_printf("rnd: source \"%s\" failed continuous-output test.\n", rs->name);
        rnd_printf("rnd: detaching source \"%s\".", rs->name);
        return true;
    }
    if (rs->test_cnt == -1 || rs->test == nullptr) return false;
    uint32_t have = n * sizeof(uint32_t);
    uint32_t want = RNGTEST_BYTES - static_cast<uint32_t>(rs->test_cnt);
    uint32_t take = want < 256 ? want : 256;
    if (take > have) take = have;
    memcpy(rs->test->rt_b + rs->test_cnt, s->values, take);
    rs->test_cnt += static_cast<int32_t>(take);
    if (rs->test_cnt < RNGTEST_BYTES) return false;
    memcpy(rs->test->rt_name, rs->name, sizeof rs->name);
    if (rngtest(rs->test) != 0) {
        rnd_printf("rnd: source \"%s\" failed statistical test.", rs->name);
        rnd_printf("rnd: detaching source \"%s\".", rs->name);
        return true;
    }
    rs->test_cnt = -1;
    explicit_memset(rs->test, 0, sizeof *rs->test);
    return false;
}

void free_list(rnd_sample_t* s) {
    while (s != nullptr) {
        rnd_sample_t* n = s->next;
        rnd_sample_free(s);
        s = n;
    }
}

}  // namespace

void rnd_process_events(void) {
    mutex_spin_enter(&rnd_mtx);
    rnd_sample_t* all = rnd_samples;
    rnd_samples = nullptr;
    mutex_spin_exit(&rnd_mtx);

    // The queue holds newest batches first; the work list keeps that order.
    rnd_sample_t* work = nullptr;
    rnd_sample_t** work_tail = &work;
    rnd_sample_t* freel = nullptr;
    while (all != nullptr) {
        rnd_sample_t* s = all;
        all = s->next;
        s->next = nullptr;
        if (s->source->flags & (RND_FLAG_COLLECT_TIME | RND_FLAG_COLLECT_VALUE)) {
            *work_tail = s;
            work_tail = &s->next;
        } else {
            s->next = freel;
            freel = s;
        }
    }

    mutex_spin_enter(&rndpool_mtx);
    uint32_t e = rndpool_get_entropy_count(&rnd_pool);
    bool wake = false;
    krndsource_t* bad = nullptr;
    while (work != nullptr) {
        rnd_sample_t* s = work;
        krndsource_t* rs = s->source;
        uint32_t n = s->cursor;
        if (rs != last_source || (rs->flags & RND_FLAG_FAST)) wake = true;
        last_source = rs;
        if (rs->type == RND_TYPE_RNG && rng_source_fails(rs, s)) {
            bad = rs;
            break;
        }
        if (rs->flags & RND_FLAG_COLLECT_VALUE) rndpool_add_data(&rnd_pool, s->values, n * sizeof(uint32_t), 0);
        if (rs->flags & RND_FLAG_COLLECT_TIME) rndpool_add_data(&rnd_pool, s->ts, n * sizeof(uint32_t), 0);
        // Each estimated bit is counted once, here, as it is credited.
        e += s->entropy;
        rs->total += s->entropy;
        work = s->next;
        s->next = freel;
        freel = s;
    }
    rndpool_set_entropy_count(&rnd_pool, e);
    if (e > kWakeBits)
        wake = true;
    else
        rnd_getmore((RND_POOLBITS - e + 7) / 8);
    mutex_spin_exit(&rndpool_mtx);

    if (bad != nullptr) {
        rnd_detach_source_ctx(bad, true);
        free_list(work);
    }
    free_list(freel);
    if (wake) {
        if (rnd_wakeup != nullptr)
            softint_schedule(rnd_wakeup);
        else
            rnd_wakeup_readers();
    }
}

#ifdef KERNEL_TEST_HOOKS
// Back to the state before rnd_init, for host tests: queued buffers freed,
// sources forgotten (their owners are the tests' statics), pool cleared.
void rnd_reset_for_test(void) {
    if (rnd_ready) {
        rnd_sample_t* s = rnd_samples;
        rnd_samples = nullptr;
        free_list(s);
        for (krndsource_t* rs : source_list(rnd_sources).safe()) {
            source_list::init_entry(rs);
            if (rs->state != nullptr) rnd_sample_free(rs->state);
            rs->state = nullptr;
            if (rs->test != nullptr) kmem_free(rs->test, sizeof *rs->test);
            rs->test = nullptr;
        }
        rndsinks_reset_for_test();
    }
    rnd_sources = nullptr;
    rnd_ready = 0;
    rnd_initial_entropy = 0;
    boot_rsp = nullptr;
    rnd_process = nullptr;
    rnd_wakeup = nullptr;
    last_source = nullptr;
    timed_in = 0;
    memset(&rnd_pool, 0, sizeof rnd_pool);
}
#endif
