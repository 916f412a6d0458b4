// The entropy pool's accounting and mixing schedule, the FIPS source tests
// at their bounds, and the fast generator's ChaCha8 block.

#include <stdint.h>

#include "crypto/chacha_core.h"
#include "crypto/nist_ctr_drbg.h"
#include "kern/tests/time_test_support.h"
#include "lib/libkern/libkern.h"
#include "sys/ktest.h"
#include "sys/rndpool.h"
#include "sys/rngtest.h"

namespace {

// Shared by the pool tests through fresh_pool(), which wipes it, so a pointer kept from an earlier
// call refers to the same, now reset, pool.
rndpool_t test_pool;

rndpool_t* fresh_pool() {
    // Cleared first so that nothing an earlier test left in the words or the counters reaches the
    // next one, whatever the init call itself sets.
    memset(&test_pool, 0, sizeof test_pool);
    rndpool_init(&test_pool);
    return &test_pool;
}

}  // namespace

KTEST(rndpool, init_gives_the_fixed_statistics_and_rotation_1) {
    rndpool_t* rp = fresh_pool();
    uint32_t st[8];
    rndpool_get_stats(rp, st, sizeof st);
    const uint32_t want[8] = {128, 10, 4096, 0, 0, 0, 0, 0};
    KT_EXPECT_MEMEQ(st, want, sizeof want);
    KT_EXPECT_EQ(rp->rotate, 1u);
    KT_EXPECT_EQ(rp->cursor, 0u);
}

// 5 bytes are two words: the first four native, the fifth alone.
KTEST(rndpool, a_tail_byte_is_a_word_of_its_own) {
    rndpool_t* rp = fresh_pool();
    const uint8_t data[5] = {0x11, 0x22, 0x33, 0x44, 0xab};
    rndpool_add_data(rp, data, 5, 0);
    KT_EXPECT_EQ(rp->cursor, 2u);
    uint32_t w0;
    // Loaded by memcpy, so the expected word has the host's own byte order and the check holds on
    // either endianness.
    memcpy(&w0, data, 4);
    // Empty pool, rotation 1: P[0] = rotl(w0, 1), P[1] = rotl(0xab, 1).
    KT_EXPECT_EQ(rp->pool[0], (w0 << 1) | (w0 >> 31));
    // A plain shift is enough here: 0xab has no high bits to wrap round, so the rotated word is
    // 0x156.
    KT_EXPECT_EQ(rp->pool[1], 0xabu << 1);
    // Empty input must not consume a word: the cursor stays at 2.
    rndpool_add_data(rp, data, 0, 0);
    KT_EXPECT_EQ(rp->cursor, 2u);
}

// The cursor returns to 0 after 128 words, and the values fit a step of 7 for each full turn: 1 +
// 7 = 8 after one, 1 + 4 * 7 = 29 after four.
KTEST(rndpool, rotation_is_8_after_128_words_and_29_after_512) {
    rndpool_t* rp = fresh_pool();
    uint32_t words[128] = {};
    rndpool_add_data(rp, words, sizeof words, 0);
    KT_EXPECT_EQ(rp->cursor, 0u);
    KT_EXPECT_EQ(rp->rotate, 8u);
    for (int i = 0; i < 3; ++i) rndpool_add_data(rp, words, sizeof words, 0);
    KT_EXPECT_EQ(rp->rotate, 29u);
}

// The added count takes the whole credit, and what does not fit goes to discarded: 5000 - 4096 =
// 904. Setting the count upwards is booked as adding the difference, so 100 and then 5000 gives
// 100 + 4900 = 5000 added.
KTEST(rndpool, credits_are_capped_at_4096_with_the_excess_discarded) {
    rndpool_t* rp = fresh_pool();
    rndpool_add_data(rp, "x", 1, 5000);
    KT_EXPECT_EQ(rp->stats.curentropy, 4096u);
    KT_EXPECT_EQ(rp->stats.added, 5000u);
    KT_EXPECT_EQ(rp->stats.discarded, 904u);
    rp = fresh_pool();
    rndpool_set_entropy_count(rp, 100);
    rndpool_set_entropy_count(rp, 5000);
    KT_EXPECT_EQ(rp->stats.curentropy, 4096u);
    KT_EXPECT_EQ(rp->stats.added, 5000u);
    KT_EXPECT_EQ(rp->stats.discarded, 904u);
}

// Each case asks for 16 bytes, which is 128 bits. With 100 bits in the pool, the ANY mode still
// fills the request: 100 are removed and the missing 28 are counted as generated.
KTEST(rndpool, extraction_debits_and_counts_generated_bits) {
    struct {
        uint32_t have, mode, want_out, left, removed, generated;
    } const cases[] = {
        {100, RND_EXTRACT_ANY, 16, 0, 100, 28},
        {100, RND_EXTRACT_GOOD, 0, 100, 0, 0},
        {200, RND_EXTRACT_GOOD, 16, 72, 128, 0},
        // Good only looks at the whole rest: one bit short gives nothing.
        {127, RND_EXTRACT_GOOD, 0, 127, 0, 0},
        {128, RND_EXTRACT_GOOD, 16, 0, 128, 0},
    };
    for (const auto& c : cases) {
        rndpool_t* rp = fresh_pool();
        rndpool_set_entropy_count(rp, c.have);
        uint8_t out[16];
        KT_EXPECT_EQ(rndpool_extract_data(rp, out, 16, c.mode), c.want_out);
        KT_EXPECT_EQ(rp->stats.curentropy, c.left);
        KT_EXPECT_EQ(rp->stats.removed, c.removed);
        KT_EXPECT_EQ(rp->stats.generated, c.generated);
    }
}

namespace {

using time_test::log_capture;

// The sample and name shared by the helpers below. A run wipes rt_b, so it has to be filled again
// before every run_rngtest().
rngtest_t rc;

bool contains(const char* text, const char* part) {
    size_t n = strlen(part);
    for (; *text != '\0'; ++text)
        if (strncmp(text, part, n) == 0) return true;
    return false;
}

// Clears the log first, so that a later contains() sees the messages of this run only.
int run_rngtest(log_capture& log) {
    strlcpy(rc.rt_name, "test", sizeof rc.rt_name);
    log.clear();
    return rngtest(&rc);
}

// Alternating runs of the given lengths, starting with ones, then single
// bits to the end.
void fill_runs(const int* lens, int n) {
    // put() only ever sets bits, so the zeros of the pattern come from this clearing.
    memset(rc.rt_b, 0, sizeof rc.rt_b);
    int pos = 0, bit = 1;
    // Bits go in from the top of each byte: position 9 is mask 0x40 of byte 1. Positions past the
    // end are counted but not stored.
    auto put = [&](int b) {
        if (pos < RNGTEST_BYTES * 8 && b) rc.rt_b[pos / 8] |= static_cast<uint8_t>(0x80 >> (pos % 8));
        pos++;
    };
    for (int i = 0; i < n; ++i, bit ^= 1)
        for (int k = 0; k < lens[i]; ++k) put(bit);
    // bit already holds the opposite of the last run's value, so the filler cannot lengthen that
    // run: {26} gives 26 ones, then 0, 1, 0 and so on.
    while (pos < RNGTEST_BYTES * 8) {
        put(bit);
        bit ^= 1;
    }
}

}  // namespace

KTEST(rngtest, fixed_blocks_fail_with_the_expected_messages) {
    log_capture log;
    // 0x55 alternates 0 and 1, giving 10000 ones, which passes monobit, and 10000 runs of length 1
    // for each value. The 13 failures are poker plus the twelve run counts, six length classes for
    // each bit value.
    memset(rc.rt_b, 0x55, sizeof rc.rt_b);
    KT_EXPECT_EQ(run_rngtest(log), 13);
    KT_EXPECT_TRUE(contains(log.text(), "Kernel RNG \"test\" runs test FAILURE: too many runs of 1 0s (10000 > 2685)"));
    KT_EXPECT_TRUE(!contains(log.text(), "monobit"));
    KT_EXPECT_TRUE(contains(log.text(), "Kernel RNG \"test\" poker test FAILURE"));
    // One run of 20000 zeros fails everything: monobit, poker, the twelve run counts and the long
    // run make 15.
    memset(rc.rt_b, 0, sizeof rc.rt_b);
    KT_EXPECT_EQ(run_rngtest(log), 15);
    KT_EXPECT_TRUE(contains(log.text(), "Kernel RNG \"test\" monobit test FAILURE: 0 ones\n"));
    KT_EXPECT_TRUE(contains(log.text(), "long run test FAILURE: Run of 20000 0s found\n"));
    // The sample is wiped.
    memset(rc.rt_b, 0x55, sizeof rc.rt_b);
    run_rngtest(log);
    for (uint8_t b : rc.rt_b) KT_ASSERT_EQ(b, 0u);
}

KTEST(rngtest, a_run_of_26_fails_the_long_run_test_and_25_does_not) {
    log_capture log;
    const int r26[] = {26}, r25[] = {25};
    fill_runs(r26, 1);
    // The count is ignored because the alternating filler fails other tests as well; only the long
    // run message tells the two samples apart.
    run_rngtest(log);
    KT_EXPECT_TRUE(contains(log.text(), "long run test FAILURE: Run of 26 1s found"));
    fill_runs(r25, 1);
    run_rngtest(log);
    KT_EXPECT_TRUE(!contains(log.text(), "long run"));
}

// ChaCha8 for the zero key and zero input, the full published block (the
// fast generator's start-up self-test checks the same 64 bytes).
KTEST(chacha, zero_key_block_at_8_rounds) {
    static const uint8_t want[64] = {
        0x3e, 0x00, 0xef, 0x2f, 0x89, 0x5f, 0x40, 0xd6, 0x7f, 0x5b, 0xb8, 0xe8, 0x1f, 0x09, 0xa5, 0xa1,
        0x2c, 0x84, 0x0e, 0xc3, 0xce, 0x9a, 0x7f, 0x3b, 0x18, 0x1b, 0xe1, 0x88, 0xef, 0x71, 0x1a, 0x1e,
        0x98, 0x4c, 0xe1, 0x72, 0xb9, 0x21, 0x6f, 0x41, 0x9f, 0x44, 0x53, 0x67, 0x45, 0x6d, 0x56, 0x19,
        0x31, 0x4a, 0x42, 0xa3, 0xda, 0x86, 0xb0, 0x01, 0x38, 0x7b, 0xfd, 0xb8, 0x0e, 0x0c, 0xfe, 0x42};
    const uint32_t key[8] = {}, in[4] = {};
    uint32_t out[16];
    crypto_core(out, in, key, crypto_core_constant32);
    uint8_t bytes[64];
    // Words are written out low byte first by shifting, so the comparison does not depend on the
    // host's byte order.
    for (int i = 0; i < 16; ++i)
        for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<uint8_t>(out[i] >> (8 * b));
    KT_EXPECT_MEMEQ(bytes, want, sizeof want);
}

KTEST(nist_ctr_drbg, refuses_length_0_a_spent_counter_and_a_destroyed_state) {
    static NIST_CTR_DRBG d;
    const uint8_t e[16] = {1, 2, 3};
    uint8_t out[16];
    KT_ASSERT_EQ(nist_ctr_drbg_instantiate(&d, e, 16, "abcd", 4, "kernel", 6), 0);
    KT_EXPECT_EQ(d.reseed_counter, 1u);
    KT_EXPECT_EQ(nist_ctr_drbg_generate(&d, out, 0, nullptr, 0), 1);
    KT_EXPECT_EQ(nist_ctr_drbg_generate(&d, out, -1, nullptr, 0), 1);
    KT_EXPECT_EQ(nist_ctr_drbg_generate(&d, out, 16, "tick", 4), 0);
    // Still only one step from 1: the two refused calls above did not advance the counter.
    KT_EXPECT_EQ(d.reseed_counter, 2u);
    // The last value at which generate still answers; that call moves the counter on, and the next
    // one is refused until a reseed puts it back to 1.
    d.reseed_counter = 0x7FFFFFFE;
    KT_EXPECT_EQ(nist_ctr_drbg_generate(&d, out, 16, nullptr, 0), 0);
    KT_EXPECT_EQ(nist_ctr_drbg_generate(&d, out, 16, nullptr, 0), 1);
    KT_EXPECT_EQ(nist_ctr_drbg_reseed(&d, e, 16, "tick", 4), 0);
    KT_EXPECT_EQ(d.reseed_counter, 1u);
    nist_ctr_drbg_destroy(&d);
    // Destroy leaves the counter at its largest value, beyond the point where generate refuses, so
    // a destroyed state gives no output.
    KT_EXPECT_EQ(d.reseed_counter, 0xFFFFFFFFu);
    KT_EXPECT_EQ(nist_ctr_drbg_generate(&d, out, 16, nullptr, 0), 1);
}
