// Host tests of the entropy sources, sinks and both generators: the edge
// cases of their behaviour as tables, on a fresh subsystem per test.

#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/sha1.h"
#include "host_kernel.h"
#include "host_kthread.h"
#include "host_threads.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/sysctl_test_support.h"
#include "kern/tests/time_test_support.h"
#include "crypto/chacha_core.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/percpu.h"
#include "sys/cprng.h"
#include "sys/rnd.h"
#include "sys/rndpool.h"
#include "sys/rndsink.h"
#include "sys/rngtest.h"
#include "sys/sysctl.h"

using time_test::log_capture;

namespace {

// The state is reset both before and after a test: a test may end with a source still attached or
// a sink count changed, and SetUp must start from the same empty subsystem either way.
class rnd : public ::testing::Test {
protected:
    void SetUp() override {
        rnd_reset_for_test();
        rnd_init();
    }
    void TearDown() override { rnd_reset_for_test(); }

    static uint32_t entropy() { return rndpool_get_entropy_count(&rnd_pool); }
    // Sets the pool's credited bits without touching its words, so a test can pick exactly what
    // the sinks and generators find. The counter belongs to the pool, hence its lock.
    static void set_entropy(uint32_t bits) {
        mutex_spin_enter(&rndpool_mtx);
        rnd_pool.stats.curentropy = bits;
        mutex_spin_exit(&rndpool_mtx);
    }
};

// At file scope because rnd_sources links to it while it is attached. One object serves all the
// tests, so within a test it must be detached before attach() overwrites it.
krndsource_t src;

struct request_log {
    int calls;
    size_t bytes;
} requests;

// Takes the place of a driver's refill: it notes the size asked for and adds no data, so a request
// never moves the entropy count under a test.
void record_request(size_t bytes, void*) {
    requests.calls++;
    requests.bytes = bytes;
}

// Starts from a zeroed source and an empty request log. The callback is put in before the attach,
// so that a request made while attaching would already find it.
void attach(const char* name, uint32_t type, uint32_t flags) {
    src = krndsource_t{};
    requests = {};
    src.get = record_request;
    rnd_attach_source(&src, name, type, flags);
}

}  // namespace

TEST_F(rnd, attach_stores_the_flags_its_type_adds) {
    // A source attached with flags 0 gets 0x7000. The network type adds 0x0300 and the RNG and VM
    // types 0x0400, as in 0x2800 to 0x2c00; the terminal type and the unknown type 9 add nothing.
    // A test_cnt of 0 means the statistical tests are to run, which holds for the RNG type alone;
    // -1 means they are not.
    struct {
        uint32_t type, flags, stored;
        int32_t test_cnt;
    } const cases[] = {
        {0, 0, 0x7000, -1},           {RND_TYPE_NET, 0x7000, 0x7300, -1}, {RND_TYPE_RNG, 0x2800, 0x2c00, 0},
        {RND_TYPE_VM, 0xb000, 0xb400, -1}, {RND_TYPE_TTY, 0x7000, 0x7000, -1}, {9, 0x1234, 0x1234, -1},
    };
    for (const auto& c : cases) {
        attach("a-source-name-longer-than-16", c.type, c.flags);
        EXPECT_EQ(src.flags, c.stored) << "type " << c.type;
        EXPECT_EQ(src.test_cnt, c.test_cnt) << "type " << c.type;
        // The name is cut to 15 characters and a terminating zero.
        EXPECT_STREQ(src.name, "a-source-name-l");
        // A new source goes to the head of the list.
        EXPECT_EQ(rnd_sources, &src);
        rnd_detach_source(&src);
    }
}

TEST_F(rnd, intake_drops_short_data_and_ignores_a_sources_without_collect_flags) {
    attach("t", 0, RND_FLAG_COLLECT_VALUE);
    uint8_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
    // Data is taken in whole 32-bit words: three bytes make none, and of seven the last three are
    // dropped. Bytes 1, 2, 3, 4 read as 0x04030201 on a little-endian machine.
    rnd_add_data(&src, seven, 3, 0);
    EXPECT_EQ(src.state->cursor, 0u);
    rnd_add_data(&src, seven, 7, 0);
    EXPECT_EQ(src.state->cursor, 1u);
    EXPECT_EQ(src.state->values[0], 0x04030201u);
    // "printf" collects nothing: the pool's cursor does not move.
    uint32_t cursor = rnd_pool.cursor;
    // Ten samples are well past the two that make a slow source hand its buffer on, so an unmoved
    // cursor means nothing was collected, not that it is still waiting.
    for (uint32_t i = 0; i < 10; ++i) rnd_add_data(&rnd_printf_source, &i, 4, 1);
    EXPECT_EQ(rnd_pool.cursor, cursor);
    EXPECT_EQ(rnd_printf_source.state->cursor, 0u);
}

TEST_F(rnd, slow_sources_queue_every_second_sample_and_fast_ones_every_64th) {
    // Collecting values without times makes each sample one word in the pool, so the cursor moves
    // by the number of samples.
    attach("slow", 0, RND_FLAG_COLLECT_VALUE);
    uint32_t cursor = rnd_pool.cursor;
    _rnd_add_uint32(&src, 1);
    EXPECT_EQ(rnd_pool.cursor, cursor);
    _rnd_add_uint32(&src, 2);
    // Processed at once (no soft interrupt yet): two values mixed.
    EXPECT_EQ(rnd_pool.cursor, cursor + 2);
    rnd_detach_source(&src);

    attach("fast", RND_TYPE_VM, RND_FLAG_COLLECT_VALUE);
    cursor = rnd_pool.cursor;
    for (uint32_t i = 0; i < 63; ++i) _rnd_add_uint32(&src, i);
    EXPECT_EQ(rnd_pool.cursor, cursor);
    _rnd_add_uint32(&src, 63);
    // The pool is a ring of RND_POOLWORDS words, so 64 more words may carry the cursor past its
    // end and back to the start.
    EXPECT_EQ(rnd_pool.cursor, (cursor + 64) % RND_POOLWORDS);
}

// A buffer goes back to the cache wiped: the next source to take it finds
// nothing of the last one's samples, whatever their number.
TEST_F(rnd, a_returned_buffer_holds_nothing_of_its_samples) {
    // Two samples complete a slow source's buffer and 64 a fast one's, so in both rounds the
    // buffer is full and has been processed before it is reused.
    for (uint32_t count : {2u, 64u}) {
        attach("first", count == 2 ? 0 : RND_TYPE_VM, RND_FLAG_COLLECT_VALUE | RND_FLAG_COLLECT_TIME);
        rnd_sample_t* const used = src.state;
        for (uint32_t i = 0; i < count; ++i) _rnd_add_uint32(&src, 0xa5a50000u + i);
        rnd_detach_source(&src);
        attach("second", 0, RND_FLAG_COLLECT_VALUE);
        rnd_sample_t* const s = src.state;
        // Without the same buffer back, the checks for zero below would say nothing about the
        // wiping, so the test stops here.
        ASSERT_EQ(s, used) << count;  // the cache hands the same buffer out again
        EXPECT_EQ(s->cursor, 0u);
        EXPECT_EQ(s->entropy, 0u);
        // Goes through all the entries, not just the count written, and both arrays, since the
        // first source collected times as well as values.
        for (uint32_t i = 0; i < RND_SAMPLE_COUNT; ++i) {
            EXPECT_EQ(s->ts[i], 0u) << count << " entry " << i;
            EXPECT_EQ(s->values[i], 0u) << count << " entry " << i;
        }
        rnd_detach_source(&src);
    }
}

// The value estimator over sequences: a bit only when the first, second
// and third differences are all non-zero.  0x80000000 is a difference
// whose absolute value does not fit a signed 32-bit number.
TEST_F(rnd, value_estimator_counts_a_bit_only_with_three_nonzero_differences) {
    // The estimator starts with its last value and differences at zero. For 1, 3, 7, 15 the
    // triples of first, second and third difference are (1,1,1), (2,1,0), (4,2,1) and (8,4,2), so
    // three samples earn a bit. For 7, 7, 7, 9 the first gives (7,7,7), the two repeats have a
    // first difference of 0, and 9 gives (2,2,2), so two do.
    struct {
        std::vector<uint32_t> values;
        int64_t bits;
    } const cases[] = {
        {{5, 5}, 1},  // the first from the zero state counts
        {{1, 2, 3}, 1},
        {{7, 7, 7, 9}, 2},
        {{1, 3, 7, 15}, 3},  // 3 has a zero third difference
        {{0x80000000u}, 1},
        {{0x80000000u, 0}, 1},  // first difference 0x80000000 again: second 0
        {{0xffffffffu, 0, 0x7fffffffu}, 2},
    };
    for (const auto& c : cases) {
        attach("v", 0, RND_FLAG_COLLECT_VALUE | RND_FLAG_ESTIMATE_VALUE);
        for (uint32_t v : c.values) _rnd_add_uint32(&src, v);
        // Estimation happens as a sample is taken: sequences of odd length leave a sample in a
        // half-full buffer, and it is counted all the same. insamples counts the samples that
        // earned nothing too.
        EXPECT_EQ(src.value_delta.outbits, c.bits) << "sequence of " << c.values.size() << " from " << c.values[0];
        EXPECT_EQ(src.value_delta.insamples, static_cast<int64_t>(c.values.size()));
        rnd_detach_source(&src);
    }
}

TEST_F(rnd, estimated_bits_are_credited_once_when_mixed) {
    attach("v", 0, RND_FLAG_COLLECT_VALUE | RND_FLAG_ESTIMATE_VALUE);
    uint32_t before = entropy();
    // The sequence worth three bits in the table above. Four samples make two full buffers, so the
    // credit arrives in two parts; counting a bit both at intake and at mixing would show as more
    // than 3.
    const uint32_t vals[] = {1, 3, 7, 15};
    for (uint32_t v : vals) _rnd_add_uint32(&src, v);
    EXPECT_EQ(src.total, 3u);
    EXPECT_EQ(entropy(), before + 3);
}

TEST_F(rnd, a_low_pool_asks_sources_with_a_request_callback) {
    attach("cb", 0, RND_FLAG_COLLECT_VALUE | RND_FLAG_HASCB);
    // Nothing estimates entropy for this source, so the count read here is still the one in force
    // when the request is made.
    uint32_t e = entropy();
    _rnd_add_uint32(&src, 1);
    _rnd_add_uint32(&src, 2);
    EXPECT_GE(requests.calls, 1);
    // The request is for the bits missing from a pool of 4096, rounded up to bytes: with 90 bits
    // held, 4006 are missing and (4006 + 7) / 8 gives 501.
    EXPECT_EQ(requests.bytes, (4096 - e + 7) / 8);
}

TEST_F(rnd, a_repeating_hardware_generator_is_detached_on_its_first_buffer) {
    log_capture log;
    attach("hwrng", RND_TYPE_RNG, RND_FLAG_COLLECT_VALUE | RND_FLAG_HASCB);
    uint32_t vals[64];
    // The second half repeats the first. Multiplying by an odd number keeps the 32 values of a
    // half distinct, so the only repetition is the one between the halves, and 64 words fill
    // exactly one fast buffer.
    for (uint32_t i = 0; i < 32; ++i) vals[i] = vals[i + 32] = i * 2654435761u;
    uint32_t cursor = rnd_pool.cursor;
    rnd_add_data(&src, vals, sizeof vals, 0);
    // A null back link means the source is off the list; the head is again the one that was there
    // before the attach.
    EXPECT_EQ(src.list.le_prev, nullptr);
    EXPECT_EQ(rnd_sources, &rnd_autoconf_source);
    EXPECT_EQ(rnd_pool.cursor, cursor);  // discarded unmixed
    EXPECT_NE(std::string(log.text()).find("rnd: source \"hwrng\" failed continuous-output test.\n"),
              std::string::npos);
    // The owner may go on feeding: nothing reaches the pool; its own
    // detach later is safe.
    rnd_add_data(&src, vals, sizeof vals, 0);
    rnd_add_uint32(&src, 7);
    EXPECT_EQ(rnd_pool.cursor, cursor);
    rnd_detach_source(&src);
    // Detaching a source that is already detached must leave the list as it is.
    rnd_detach_source(&src);
    EXPECT_EQ(rnd_sources, &rnd_autoconf_source);
    EXPECT_EQ(src.state, nullptr);
}

// With its fast flag cleared a generator queues buffers of two entries:
// the tests must see only those, not the zeros behind them.
TEST_F(rnd, hardware_generator_tests_use_only_filled_entries) {
    log_capture log;
    attach("hwrng", RND_TYPE_RNG, RND_FLAG_COLLECT_VALUE | RND_FLAG_HASCB);
    // Cleared after the attach, because attaching adds the flags of the type.
    src.flags &= ~RND_FLAG_FAST;
    uint32_t x = 0x12345678;
    // A shift-and-xor generator started from a non-zero word never yields zero, so a zero seen by
    // the tests could come only from an unfilled entry. The loop ends when the tests are done with
    // the source; the limit of 700 keeps it finite if they never are.
    for (int i = 0; i < 700 && src.test_cnt != -1; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        _rnd_add_uint32(&src, x);
    }
    EXPECT_EQ(src.test_cnt, -1);
    // Still linked: the source finished its tests by passing them, as a failing one is detached.
    EXPECT_NE(src.list.le_prev, nullptr) << log.text();
}

TEST_F(rnd, boot_seeds_are_checked_and_capped) {
    // Static because rnd_seed keeps a pointer to a seed handed in before rnd_init.
    static rndsave_t seed;
    auto make = [](uint32_t claim) {
        seed.entropy = claim;
        for (int i = 0; i < 512; ++i) seed.data[i] = static_cast<uint8_t>(i * 7);
        SHA1_CTX c;
        SHA1Init(&c);
        // The digest covers the 4 bytes of the claim and the 512 of data, so a changed claim needs
        // a new digest.
        SHA1Update(&c, &seed, 516);
        SHA1Final(seed.digest, &c);
    };
    log_capture log;
    make(100);
    // One byte short of the whole structure: 4 + 512 + 20 is 536.
    rnd_seed(&seed, 535);
    EXPECT_STREQ(log.text(), "rnd: bad seed length 535\n");
    log.clear();
    seed.digest[3] ^= 1;
    rnd_seed(&seed, sizeof seed);
    EXPECT_STREQ(log.text(), "rnd: bad seed checksum\n");
    // Neither refused seed was kept for later.
    EXPECT_EQ(boot_rsp, nullptr);

    struct {
        uint32_t claim, credit;
    } const cases[] = {{100, 100}, {5000, 2048}};
    for (const auto& c : cases) {
        // Made afresh for each case, since taking a seed wipes its data. The claim of 5000 is
        // credited as 2048.
        make(c.claim);
        uint32_t before = entropy();
        rnd_seed(&seed, sizeof seed);
        EXPECT_EQ(entropy(), before + c.credit);
        for (uint8_t b : seed.data) ASSERT_EQ(b, 0u);
    }
    // Registered before the start-up, mixed there.
    rnd_reset_for_test();
    make(5000);
    rnd_seed(&seed, sizeof seed);
    // With the pool not yet started the seed is only remembered; rnd_init below mixes, credits and
    // wipes it.
    EXPECT_EQ(boot_rsp, &seed);
    rnd_init();
    EXPECT_EQ(entropy(), 2048u + 3);  // and the three attach bits
    EXPECT_EQ(rnd_initial_entropy, 1);
    EXPECT_EQ(seed.entropy, 0u);
}

// ---- sinks

namespace {

// What the sink callback saw. Every sink in these tests shares it, so calls is the sum over sinks;
// each test clears it first.
struct sink_log {
    int calls;
    uint8_t last[32];
    struct rndsink* self;
    bool request_again;
} sinks;

void sink_cb(void*, const void* buf, size_t bytes) {
    sinks.calls++;
    memcpy(sinks.last, buf, bytes);
    if (sinks.request_again) {
        // Cleared before scheduling, so that the next delivery does not queue the sink yet again
        // and the pass comes to an end. self must be set before request_again is.
        sinks.request_again = false;
        rndsink_schedule(sinks.self);
    }
}

}  // namespace

TEST_F(rnd, a_sink_is_queued_once_and_served_at_208_bits) {
    sinks = {};
    struct rndsink* s = rndsink_create(16, sink_cb, nullptr);
    sinks.self = s;
    set_entropy(0);
    uint8_t buf[16] = {};
    uint8_t zero[16] = {};
    // With too little entropy the request still fills the buffer; false tells the caller that the
    // bytes are not fully backed, and the sink is queued for a later delivery.
    EXPECT_FALSE(rndsink_request(s, buf, sizeof buf));
    EXPECT_NE(memcmp(buf, zero, sizeof buf), 0);
    EXPECT_FALSE(rndsink_request(s, buf, sizeof buf));
    // One bit short of the threshold: the sink stays queued, and its callback is not run.
    set_entropy(207);
    rndsinks_distribute();
    EXPECT_EQ(sinks.calls, 0);
    set_entropy(208);
    rndsinks_distribute();
    EXPECT_EQ(sinks.calls, 1);  // queued once, served once
    rndsinks_distribute();
    EXPECT_EQ(sinks.calls, 1);
    rndsink_destroy(s);
}

TEST_F(rnd, a_schedule_from_its_own_callback_queues_the_sink_again) {
    sinks = {};
    struct rndsink* s = rndsink_create(16, sink_cb, nullptr);
    sinks.self = s;
    set_entropy(0);
    uint8_t buf[16];
    rndsink_request(s, buf, sizeof buf);
    sinks.request_again = true;
    // Enough for two deliveries: served, queued again from inside its
    // callback, and served again in the same pass.
    set_entropy(208 + 128);
    // The pool holds 336 bits. The first delivery takes 16 bytes, 128 bits, and leaves 208, just
    // enough for the second.
    rndsinks_distribute();
    EXPECT_EQ(sinks.calls, 2);
    rndsink_destroy(s);
}

TEST_F(rnd, destroying_a_queued_sink_takes_it_off_the_queue) {
    sinks = {};
    struct rndsink* a = rndsink_create(16, sink_cb, nullptr);
    struct rndsink* b = rndsink_create(16, sink_cb, nullptr);
    set_entropy(0);
    uint8_t buf[16];
    rndsink_request(a, buf, sizeof buf);
    rndsink_request(b, buf, sizeof buf);
    rndsink_destroy(a);
    // Ample for both sinks, so a single call can only mean that the destroyed one had left the
    // queue.
    set_entropy(4096);
    rndsinks_distribute();
    EXPECT_EQ(sinks.calls, 1);
    rndsink_destroy(b);
}

TEST_F(rnd, a_sink_over_32_bytes_panics_at_creation) {
    HOST_EXPECT_PANIC(rndsink_create(33, sink_cb, nullptr), "33 bytes");
}

// ---- the strong generator

TEST_F(rnd, strong_requests_are_capped_and_flags_3_never_waits) {
    log_capture log;
    set_entropy(0);
    // CPRNG_INIT_ANY lets creation pass without a message on the empty pool, and CPRNG_REKEY_ANY
    // lets requests go on being answered there.
    cprng_strong_t* c = cprng_strong_create("test", 0, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
    EXPECT_STREQ(log.text(), "");
    // A megabyte, static to keep it off the stack. One request returns at most 0x80000 bytes, half
    // of this, and the count returned tells the caller so.
    static uint8_t big[0x100000];
    EXPECT_EQ(cprng_strong(c, big, sizeof big, 0), 0x80000u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cprng_strong(c, big, 16, 4), 16u);
    EXPECT_STREQ(log.text(), "");
    cprng_strong_destroy(c);
}

TEST_F(rnd, creation_on_an_empty_pool_says_so_unless_flag_1) {
    struct {
        int flags;
        const char* message;
    } const cases[] = {{0, "cprng test: creating with partial entropy\n"}, {CPRNG_INIT_ANY, ""}};
    for (const auto& c : cases) {
        log_capture log;
        // Emptied in each round, as starting the subsystem credits a few bits.
        set_entropy(0);
        cprng_strong_t* g = cprng_strong_create("test", 0, c.flags);
        EXPECT_STREQ(log.text(), c.message);
        cprng_strong_destroy(g);
    }
}

TEST_F(rnd, a_hard_instance_gives_16_bytes_per_full_seed) {
    set_entropy(4096);
    cprng_strong_t* c = cprng_strong_create("hard", 0, CPRNG_USE_CV | CPRNG_HARD);
    uint8_t buf[512];
    // The request for 512 bytes is cut to the 16 that one seed allows.
    EXPECT_EQ(cprng_strong(c, buf, sizeof buf, 0), 16u);
    // The seed is used up. Flag 4 makes the call return 0 at once; this thread is the one that
    // must run the distribution below, so it cannot wait here.
    EXPECT_EQ(cprng_strong(c, buf, sizeof buf, 4), 0u);
    // Its sink delivers: 16 bytes again.
    rndsinks_distribute();
    EXPECT_EQ(cprng_strong(c, buf, sizeof buf, 4), 16u);
    cprng_strong_destroy(c);
}

// ---- the fast generator

namespace {

// The fast generator on a fresh per-CPU area and kernel instance.
class rnd_fast : public rnd {
protected:
    struct lwp me {};
    struct lwp* saved = nullptr;
    void SetUp() override {
        rnd::SetUp();
        saved = curlwp;
        // Used when the host thread has no current lwp of its own.
        if (saved == nullptr) curcpu()->ci_curlwp = &me;
        // The per-CPU arena and this CPU's area are made once and stay for later tests; each test
        // allocates just its generator in them.
        if (percpu_offset_arena == nullptr) percpu_init();
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        kern_cprng = cprng_strong_create("kernel", 5, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
        // Rekeys stay pending until a test runs them.
        host::softints_enable(true);
        cprng_fast_init();
    }
    void TearDown() override {
        // Both pointers are cleared after the release, so that a test on the plain fixture finds
        // the fast generator not started.
        percpu_free(cprng_fast_percpu, sizeof(cprng_fast_cpu));
        cprng_fast_percpu = nullptr;
        cprng_strong_destroy(kern_cprng);
        kern_cprng = nullptr;
        // Puts back what was there, null included: me goes away with the fixture and must not stay
        // the current lwp.
        curcpu()->ci_curlwp = saved;
        host::softints_reset();
        rnd::TearDown();
    }
};

}  // namespace

TEST_F(rnd_fast, fast_words_come_from_one_block_15_down_to_0) {
    // Rekey into a known key, then compare with the block itself.
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
    auto* st = static_cast<cprng_fast_cpu*>(percpu_getref(cprng_fast_percpu));
    // An emptied buffer makes the next draw compute a new block, with the zero nonce as its input.
    // Marked seeded, the generator does not replace the known key by a rekey.
    memset(st->buffer, 0, sizeof st->buffer);
    memcpy(st->key, key, 32);
    memset(st->nonce, 0, sizeof st->nonce);
    st->seeded = true;
    uint32_t k[8], in[4] = {}, block[16];
    memcpy(k, key, 32);
    percpu_putref(cprng_fast_percpu);
    crypto_core(block, in, k, crypto_core_constant32);
    for (int w = 15; w >= 0; --w) EXPECT_EQ(cprng_fast32(), block[w]) << "word " << w;
    EXPECT_EQ(host::softints_pending(), 0);
    // 6 bytes: one word, and the two low bytes of the next.
    in[0] = 1;
    crypto_core(block, in, k, crypto_core_constant32);
    uint8_t six[6];
    cprng_fast(six, 6);
    EXPECT_EQ(memcmp(six, &block[15], 4), 0);
    EXPECT_EQ(six[4], static_cast<uint8_t>(block[14]));
    EXPECT_EQ(six[5], static_cast<uint8_t>(block[14] >> 8));
}

TEST_F(rnd_fast, an_unseeded_fast_generator_asks_for_a_rekey_per_use) {
    // The rekey on the next line, run while the initial entropy is missing, leaves the generator
    // unseeded whatever start-up did.
    rnd_initial_entropy = 0;
    cprng_fast_intr(nullptr);
    for (int i = 0; i < 5; ++i) {
        cprng_fast32();
        EXPECT_EQ(host::softints_pending(), 1) << "use " << i;
        // Running it also empties the pending count, so the next round shows a new request and not
        // the old one.
        host::softints_run();  // a rekey before the initial entropy: still unseeded
    }
    rnd_initial_entropy = 1;
    cprng_fast32();
    EXPECT_EQ(host::softints_pending(), 1);
    host::softints_run();  // this rekey marks it seeded
    // Twenty words are more than the 16 of a block, so at least one new block is computed without
    // a rekey being asked for.
    for (int i = 0; i < 20; ++i) cprng_fast32();
    EXPECT_EQ(host::softints_pending(), 0);
}

TEST_F(rnd_fast, long_fast_requests_fill_every_byte_at_any_alignment) {
    for (size_t off = 0; off < 4; ++off) {
        // A block is 64 bytes: the lengths are one block, one byte more, two blocks and two bytes,
        // and many blocks.
        for (size_t len : {64u, 65u, 130u, 1000u}) {
            uint8_t buf[1100];
            memset(buf, 0xa5, sizeof buf);
            EXPECT_EQ(cprng_fast(buf + off, len), len);
            int same = 0;
            for (size_t i = 0; i < len; ++i) same += buf[off + i] == 0xa5;
            // A random byte equals the fill pattern once in 256 times, about 4 in 1000 bytes,
            // where the limit is 34. A stretch left unfilled would go over it.
            EXPECT_LT(same, static_cast<int>(len / 32 + 3)) << off << " " << len;
            // The byte just past the request keeps the pattern: nothing is written beyond the
            // length.
            EXPECT_EQ(buf[off + len], 0xa5);
        }
    }
}

// Uses the plain fixture on purpose, whose set-up does not call cprng_fast_init.
TEST_F(rnd, the_fast_generator_before_its_start_up_panics) {
    HOST_EXPECT_PANIC(cprng_fast32(), "cprng_fast: used before cprng_fast_init");
}

// ---- kern.urandom and kern.arandom

namespace {

// The two nodes as cprng_init makes them, over a working fast generator.
class rnd_sysctl : public rnd_fast {
protected:
    void SetUp() override {
        rnd_fast::SetUp();
        // The base nodes come first, since the two new nodes are placed under kern.
        sysctl_basenode_init();
        cprng_init();
    }
    // Reads, or writes when newv is given, the node num under kern, whose number is 1. len holds
    // the buffer's size going in and the data's size coming out.
    static int get(int num, void* buf, size_t* len, const void* newv = nullptr, size_t newlen = 0) {
        int name[2] = {1, num};
        return old_sysctl(name, 2, buf, len, const_cast<void*>(newv), newlen, nullptr);
    }
};

}  // namespace

TEST_F(rnd_sysctl, the_nodes_are_read_only_ints_with_their_numbers) {
    struct {
        const char* name;
        int num;
        const char* desc;
    } const cases[] = {{"urandom", 61, "Random integer value"}, {"arandom", 81, "n bytes of random data"}};
    const int kern[1] = {1};
    for (const auto& c : cases) {
        EXPECT_EQ(sysctl_test::child_number(kern, 1, c.name), c.num) << c.name;
        const struct sysctlnode* node = nullptr;
        int found = 0;
        const int path[2] = {1, c.num};
        sysctl_lock(false);
        ASSERT_EQ(sysctl_locate(nullptr, path, 2, &node, &found), 0) << c.name;
        sysctl_unlock();
        EXPECT_EQ(SYSCTL_TYPE(node->sysctl_flags), unsigned{SYSCTL_T_INT}) << c.name;
        // The mask keeps the write bits as well, so equality with the permanent flag alone shows
        // that none of them is set.
        EXPECT_EQ(SYSCTL_FLAGS(node->sysctl_flags) & (SYSCTL_F_READWRITE | SYSCTL_F_PERMANENT),
                  SYSCTL_F_PERMANENT)
            << c.name;
        EXPECT_STREQ(node->sysctl_desc, c.desc);
        // Writing is refused and feeds nothing in.
        int v = 5;
        size_t len = 0;
        EXPECT_EQ(get(c.num, nullptr, &len, &v, sizeof v), EPERM) << c.name;
    }
}

TEST_F(rnd_sysctl, urandom_answers_a_fresh_int_each_read) {
    int seen[8];
    for (int& v : seen) {
        size_t len = sizeof v;
        ASSERT_EQ(get(61, &v, &len), 0);
        EXPECT_EQ(len, sizeof v);
    }
    // Eight equal draws of 32 bits would be a constant, not a generator.
    int distinct = 0;
    // Counts the draws seen exactly once. A single equal pair takes away two and leaves 6, so the
    // limit of 7 is met only when all eight differ.
    for (int i = 0; i < 8; ++i) distinct += std::count(seen, seen + 8, seen[i]) == 1;
    EXPECT_GE(distinct, 7);
    // A size query gives the int's size.
    size_t len = 0;
    ASSERT_EQ(get(61, nullptr, &len), 0);
    EXPECT_EQ(len, sizeof(int));
}

TEST_F(rnd_sysctl, arandom_fills_the_callers_length_up_to_256) {
    struct {
        // A request over 256 bytes is refused whole, not shortened: at 257 the error is E2BIG and
        // the buffer stays untouched.
        size_t len;
        int error;
    } const cases[] = {{0, 0}, {1, 0}, {3, 0}, {16, 0}, {255, 0}, {256, 0}, {257, E2BIG}, {4096, E2BIG}};
    for (const auto& c : cases) {
        uint8_t buf[4100];
        memset(buf, 0xa5, sizeof buf);
        size_t len = c.len;
        EXPECT_EQ(get(81, buf, &len), c.error) << c.len;
        // After an error no byte may have changed, so the whole buffer counts as lying past the
        // data. Its 4100 bytes leave a few to check even behind the 4096 of the largest case.
        const size_t filled = c.error == 0 ? c.len : 0;
        if (c.error == 0) {
            EXPECT_EQ(len, c.len);
        }
        size_t unchanged = 0;
        for (size_t i = 0; i < filled; ++i) unchanged += buf[i] == 0xa5;
        // Allows for random bytes that happen to equal the pattern: about 1 is expected in 256
        // bytes, and 9 are let through.
        EXPECT_LE(unchanged, filled / 32 + 1) << c.len;
        for (size_t i = filled; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xa5) << c.len << " byte " << i;
    }
    // Two reads of 32 bytes are different bytes.
    uint8_t a[32], b[32];
    size_t la = sizeof a, lb = sizeof b;
    ASSERT_EQ(get(81, a, &la), 0);
    ASSERT_EQ(get(81, b, &lb), 0);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
}
