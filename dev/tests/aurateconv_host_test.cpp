// The rate and channel converter over real rings: interpolation up,
// decimation down, channel mapping, the sample widths and byte orders, and
// continuity across pulls.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dev/auconv.h"
#include "dev/tests/auconv_rig.h"

namespace {

using auconv_test::ring;
using bytes = std::vector<uint8_t>;
using samples = std::vector<int32_t>;

constexpr unsigned SLE = AUDIO_ENCODING_SLINEAR_LE, SBE = AUDIO_ENCODING_SLINEAR_BE;

audio_format_params fmt(unsigned rate, unsigned enc, unsigned prec, unsigned ch) { return {rate, enc, prec, prec, ch}; }

bytes pack(const samples& v, unsigned enc, unsigned prec) {
    bytes out;
    const int n = int(prec / 8);
    for (int32_t s : v)
        for (int i = 0; i < n; i++) {
            const int shift = enc == SBE ? 8 * (n - 1 - i) : 8 * i;
            out.push_back(uint8_t(uint32_t(s) >> shift));
        }
    return out;
}

samples unpack(const bytes& b, unsigned enc, unsigned prec) {
    samples out;
    const int n = int(prec / 8);
    for (size_t k = 0; k + size_t(n) <= b.size(); k += size_t(n)) {
        uint32_t v = 0;
        for (int i = 0; i < n; i++) {
            const int shift = enc == SBE ? 8 * (n - 1 - i) : 8 * i;
            v |= uint32_t(b[k + size_t(i)]) << shift;
        }
        const int unused = 32 - 8 * n;
        out.push_back(int32_t(v << unused) >> unused);
    }
    return out;
}

// Converts `in` in one pull into a roomy destination.
samples convert(const audio_format_params& from, const audio_format_params& to, const samples& in) {
    ring src(4096, from);
    ring dst(8192, to);
    src.put(pack(in, from.encoding, from.precision));
    return unpack(auconv_test::pull(aurateconv, src, dst, 8192), to.encoding, to.precision);
}

samples twice_each(const samples& v) {
    samples out;
    for (int32_t s : v) out.insert(out.end(), {s, s});
    return out;
}

// 8000 Hz mono to 48000 Hz stereo: six frames per input sample, the same
// on both channels, ramping from zero before the first sample.
TEST(aurateconv, UpsamplesByInterpolation) {
    const samples ramp = {164,  332,  500,  664,  832,  1000, 1164, 1332, 1500,
                          1664, 1832, 2000, 2164, 2332, 2500, 2664, 2832};
    EXPECT_EQ(convert(fmt(8000, SLE, 16, 1), fmt(48000, SLE, 16, 2), {1000, 2000, 3000}), twice_each(ramp));
    // A factor of four with a sign change; the same in big-endian order.
    for (unsigned enc : {SLE, SBE})
        EXPECT_EQ(convert(fmt(11025, enc, 16, 1), fmt(44100, enc, 16, 1), {1000, -1000}),
                  (samples{250, 500, 750, 1000, 500, 0, -500}))
            << enc;
    // Full-scale 32-bit samples need 64-bit products.
    EXPECT_EQ(convert(fmt(8000, SLE, 32, 1), fmt(16000, SLE, 32, 1), {0x7fffffff, INT32_MIN, 0x40000000}),
              (samples{0x3fffffff, 0x7fffffff, -1, INT32_MIN, -0x20000000}));
}

TEST(aurateconv, DownsamplesByDroppingFrames) {
    samples in, want;
    for (int i = 0; i < 36; i++) in.push_back(i * 100 - 1800);
    for (int i = 5; i < 36; i += 6) want.push_back(in[size_t(i)]);
    EXPECT_EQ(convert(fmt(48000, SLE, 16, 1), fmt(8000, SLE, 16, 1), in), want);
    // Stereo frames stay whole.
    samples st_in, st_want;
    for (int i = 0; i < 12; i++) st_in.insert(st_in.end(), {i, -i});
    for (int i = 1; i < 12; i += 2) st_want.insert(st_want.end(), {i, -i});
    EXPECT_EQ(convert(fmt(44100, SBE, 24, 2), fmt(22050, SBE, 24, 2), st_in), st_want);
}

TEST(aurateconv, MapsChannels) {
    const struct {
        unsigned enc, prec, from, to;
        samples in, want;
    } cases[] = {
        {SLE, 16, 2, 1, {-3, 0, -1, -2, 32767, 32767, -32768, -32768}, {-1, -1, 32767, -32768}},
        {SLE, 16, 3, 2, {1, 2, 3, 4, 5, 6}, {1, 2, 4, 5}},
        {SLE, 16, 1, 4, {7, -8}, {7, 7, 0, 0, -8, -8, 0, 0}},
        {SLE, 16, 2, 3, {1, 2, 3, 4}, {1, 2, 0, 3, 4, 0}},
        {SLE, 16, 1, 2, {5}, {5, 5}},
        {SLE, 16, 12, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {1}},
        // 24-bit samples are sign-extended before they are averaged.
        {SBE, 24, 2, 1, {-8388608, -1, 8388607, 8388607}, {-4194304, 8388607}},
        {SLE, 24, 1, 1, {-2, 0x123456}, {-2, 0x123456}},
        {SLE, 32, 2, 1, {0x7fffffff, 0x7fffffff, INT32_MIN, INT32_MIN}, {0x7fffffff, INT32_MIN}},
        {SBE, 32, 1, 2, {-5}, {-5, -5}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(convert(fmt(8000, c.enc, c.prec, c.from), fmt(8000, c.enc, c.prec, c.to), c.in), c.want)
            << c.prec << " bits " << c.from << " -> " << c.to;
}

// Pulling in small odd amounts through rings that are not a whole number
// of frames gives exactly what one large pull gives: the phase and the
// last samples carry over, and no frame is split or lost at a ring's end.
TEST(aurateconv, PiecewisePullsMatchOnePull) {
    const struct {
        audio_format_params from, to;
    } cases[] = {
        {fmt(8000, SLE, 16, 1), fmt(48000, SLE, 16, 2)},
        {fmt(22050, SBE, 24, 2), fmt(48000, SBE, 24, 1)},
        {fmt(48000, SLE, 32, 2), fmt(44100, SLE, 32, 2)},
        {fmt(44100, SLE, 16, 2), fmt(44100, SLE, 16, 3)},
    };
    for (const auto& c : cases) {
        samples in;
        for (int i = 0; i < 60 * int(c.from.channels); i++) in.push_back((i * 7919) % 20000 - 10000);
        const samples whole = convert(c.from, c.to, in);
        const int dframe = int(c.to.channels * c.to.precision / 8);

        ring src(301, c.from, 250);  // not a whole number of frames
        ring dst(dframe * 5 + 1, c.to, 3);
        struct stream_filter* f = aurateconv(nullptr, &c.from, &c.to);
        ASSERT_NE(f, nullptr);
        f->set_fetcher(f, &auconv_test::idle_fetcher);
        f->set_inputbuffer(f, &src.s);
        const bytes packed = pack(in, c.from.encoding, c.from.precision);
        size_t fed = 0;
        bytes out;
        for (int step = 0; step < 2000; step++) {
            // Feed whole frames while they fit, then pull a few frames' worth.
            const size_t sframe = c.from.channels * c.from.precision / 8;
            while (fed < packed.size() && audio_stream_get_space(&src.s) >= int(sframe)) {
                src.put(bytes(packed.begin() + long(fed), packed.begin() + long(fed + sframe)));
                fed += sframe;
            }
            const int used_before = src.s.used;
            ASSERT_EQ(f->base.fetch_to(nullptr, &f->base, &dst.s, dframe * (1 + step % 3)), 0);
            ASSERT_LE(dst.s.used, int(dst.s.end - dst.s.start));
            const bytes part = dst.take();
            out.insert(out.end(), part.begin(), part.end());
            if (part.empty() && src.s.used == used_before && fed == packed.size()) break;  // drained
        }
        f->dtor(f);
        const samples got = unpack(out, c.to.encoding, c.to.precision);
        size_t first = 0;
        while (first < got.size() && first < whole.size() && got[first] == whole[first]) first++;
        EXPECT_EQ(got, whole) << c.from.sample_rate << " -> " << c.to.sample_rate << ": " << got.size() << " vs "
                              << whole.size() << " samples, first difference at " << first;
    }
}

TEST(aurateconv, RefusesWhatItCannotConvert) {
    auconv_test::console_capture console;
    // Other sample formats are reported and nothing moves.
    ring src(16, fmt(8000, SLE, 8, 1));
    ring dst(16, fmt(16000, SLE, 8, 1));
    src.put({1, 2, 3});
    EXPECT_EQ(auconv_test::pull(aurateconv, src, dst, 16), bytes{});
    EXPECT_EQ(src.s.used, 3);
    EXPECT_EQ(host::console_take(), "aurateconv_fetch_to: internal error: unsupported encoding: enc=6 prec=8\n");

    // Rates of 0 and channel counts beyond the state it keeps make no filter.
    const audio_format_params ok = fmt(8000, SLE, 16, 2);
    const audio_format_params bad[] = {fmt(0, SLE, 16, 2), fmt(8000, SLE, 16, 0), fmt(8000, SLE, 16, 13)};
    struct stream_filter* f = aurateconv(nullptr, &ok, &ok);
    ASSERT_NE(f, nullptr);
    f->dtor(f);
    for (const auto& b : bad) {
        EXPECT_EQ(aurateconv(nullptr, &b, &ok), nullptr) << b.sample_rate << "/" << b.channels;
        EXPECT_EQ(aurateconv(nullptr, &ok, &b), nullptr) << b.sample_rate << "/" << b.channels;
    }
    aurateconv_dtor(nullptr);
}

}  // namespace
