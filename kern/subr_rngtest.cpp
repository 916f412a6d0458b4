// FIPS 140-2 section 4.9.1's power-up tests over one 20000-bit sample.

#include "sys/rngtest.h"

#include "lib/libkern/libkern.h"
#include "sys/systm.h"

namespace {

// Judges a random sample by counting its one bits, its 4-bit values and its runs of equal bits,
// and holding each count against fixed intervals. rngtest clears the counters, then walks the
// sample once per test and hands each finished run to end_run. A failure prints a message and adds
// to rt_nerrs without stopping the later tests, so one bad sample can score several errors; a
// result of 0 is a pass.
constexpr int kBits = RNGTEST_BYTES * 8;

constexpr uint8_t popcount8(unsigned v) {
    uint8_t n = 0;
    for (; v != 0; v >>= 1) n += v & 1;
    return n;
}

constexpr auto make_ones() {
    struct table {
        uint8_t t[256];
    } r{};
    for (unsigned i = 0; i < 256; ++i) r.t[i] = popcount8(i);
    return r;
}
constexpr auto byte_ones = make_ones();

// FIPS 140-2's intervals, bounds included, for run lengths 1..5 and 6+.
constexpr int run_min[7] = {0, 2315, 1114, 527, 240, 103, 103};
constexpr int run_max[7] = {0, 2685, 1386, 723, 384, 209, 209};

void end_run(rngtest_t* rc, int len, int bit) {
    if (len > 25) {
        kern::printf("Kernel RNG \"%s\" long run test FAILURE: Run of %d %ds found\n", rc->rt_name, len, bit);
        rc->rt_nerrs++;
    }
    // Runs of six or more share slot 6, so a run of 9 counts there.
    rc->rt_runs[bit][len < 6 ? len : 6]++;
}

}  // namespace

extern "C" int rngtest(rngtest_t* rc) {
    memset(rc->rt_poker, 0, sizeof rc->rt_poker);
    memset(rc->rt_runs, 0, sizeof rc->rt_runs);
    rc->rt_nerrs = 0;
    rc->rt_name[sizeof rc->rt_name - 1] = '\0';

    int ones = 0;
    for (uint8_t b : rc->rt_b) ones += byte_ones.t[b];
    // Both bounds are excluded: 9726 to 10274 ones pass.
    if (!(ones > 9725 && ones < 10275)) {
        kern::printf("Kernel RNG \"%s\" monobit test FAILURE: %d ones\n", rc->rt_name, ones);
        rc->rt_nerrs++;
    }

    // X * 100000 in 64 bits: the sum of squares reaches 5000^2 * 1600000,
    // well past 32 bits.
    for (uint8_t b : rc->rt_b) {
        rc->rt_poker[b & 0xf]++;
        rc->rt_poker[b >> 4]++;
    }
    int64_t sum = 0;
    for (int f : rc->rt_poker) sum += int64_t{f} * f;
    // Eight values seen 312 times and eight seen 313 times give sum 1562504 and x 1280 (printed
    // 0.01280), which fails as too even.
    int64_t x = 1600000 * sum / 5000 - 500000000;
    if (!(x > 216000 && x < 4617000)) {
        kern::printf("Kernel RNG \"%s\" poker test FAILURE: parameter X = %lld.%05lld\n", rc->rt_name,
               static_cast<long long>(x / 100000), static_cast<long long>((x < 0 ? -x : x) % 100000));
        rc->rt_nerrs++;
    }

    // No bit equals -1, so the first bit opens a run without closing one.
    int bit = -1, len = 0;
    for (int i = 0; i < kBits; ++i) {
        int b = (rc->rt_b[i / 8] >> (7 - i % 8)) & 1;
        if (b == bit) {
            len++;
            continue;
        }
        if (bit >= 0) end_run(rc, len, bit);
        bit = b;
        len = 1;
    }
    // The loop closes a run only when the bit changes, so the last is still open here.
    end_run(rc, len, bit);

    for (int l = 1; l <= 6; ++l) {
        for (int b = 0; b < 2; ++b) {
            int n = rc->rt_runs[b][l];
            if (n < run_min[l]) {
                kern::printf("Kernel RNG \"%s\" runs test FAILURE: too few runs of %d %ds (%d < %d)\n", rc->rt_name, l, b,
                       n, run_min[l]);
                rc->rt_nerrs++;
            } else if (n > run_max[l]) {
                kern::printf("Kernel RNG \"%s\" runs test FAILURE: too many runs of %d %ds (%d > %d)\n", rc->rt_name, l,
                       b, n, run_max[l]);
                rc->rt_nerrs++;
            }
        }
    }

    // The sample is gone after the test, pass or fail.
    explicit_memset(rc->rt_b, 0, sizeof rc->rt_b);
    return rc->rt_nerrs;
}
