// The G.711 tables against sox as an independent codec, and the eight
// filters over real rings.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dev/mulaw.h"
#include "dev/tests/auconv_rig.h"

namespace {

using auconv_test::params;
using auconv_test::pull;
using auconv_test::ring;
using bytes = std::vector<uint8_t>;

constexpr unsigned SLE = AUDIO_ENCODING_SLINEAR_LE, SBE = AUDIO_ENCODING_SLINEAR_BE;
constexpr unsigned ULE = AUDIO_ENCODING_ULINEAR_LE, UBE = AUDIO_ENCODING_ULINEAR_BE;
constexpr unsigned MU = AUDIO_ENCODING_ULAW, AL = AUDIO_ENCODING_ALAW;

// Runs sox on `in` with the given input and output format options; the
// raw output.  A missing or failing sox fails the test.
bytes sox(const bytes& in, const std::string& from, const std::string& to) {
    char in_path[] = "/tmp/mulaw-in-XXXXXX";
    char out_path[] = "/tmp/mulaw-out-XXXXXX";
    // mkstemp fills in the XXXXXX of each path in place, so both must be writable arrays. Both
    // files exist from here on and are removed by the unlinks at the end.
    const int a = mkstemp(in_path), b = mkstemp(out_path);
    EXPECT_GE(a, 0);
    EXPECT_GE(b, 0);
    EXPECT_EQ(write(a, in.data(), in.size()), ssize_t(in.size()));
    close(a);
    close(b);
    // Raw data has no header, so the rate, channel count and format are spelled out for both ends.
    // -D turns off dither, which would otherwise add noise to a conversion to fewer bits and make
    // the comparison inexact.
    const std::string cmd = "sox -V1 -D -t raw " + from + " -r 8000 -c 1 " + in_path + " -t raw " + to + " " +
                            out_path;
    const int rc = system(cmd.c_str());
    EXPECT_EQ(rc, 0) << cmd;
    std::ifstream f(out_path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. An output that cannot be opened reads as empty, which the callers' size checks
    // then report.
    bytes out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    unlink(in_path);
    unlink(out_path);
    return out;
}

TEST(g711_tables, DecodeAsSoxDoes) {
    bytes codes;
    for (int c = 0; c < 256; c++) codes.push_back(uint8_t(c));
    const struct {
        const char* sox_name;
        const uint8_t (&table)[256][2];
    } laws[] = {{"mu-law", mulawtolin16}, {"a-law", alawtolin16}};
    for (const auto& law : laws) {
        const bytes pcm = sox(codes, std::string("-e ") + law.sox_name + " -b 8", "-e signed -b 16 -L");
        // This has to be an ASSERT: the loop below indexes pcm up to byte 511.
        ASSERT_EQ(pcm.size(), 512u) << law.sox_name;
        for (int c = 0; c < 256; c++) {
            // sox gives signed little-endian samples, while the tables hold offset binary with the
            // high byte first. The cast restores the sign and 0x8000 moves zero to the middle:
            // bytes f8 ff make 0xfff8, which is -8, and so 0x7ff8.
            const int want = int16_t(pcm[2 * c] | pcm[2 * c + 1] << 8) + 0x8000;
            const int got = law.table[c][0] << 8 | law.table[c][1];
            EXPECT_EQ(got, want) << law.sox_name << " code " << c;
        }
    }
}

TEST(g711_tables, EncodeAsSoxDoes) {
    bytes pcm;
    for (int x = 0; x < 256; x++) {
        // The encoding tables are indexed by the top byte of an offset-binary sample, so each
        // index becomes a signed sample with a zero low byte: 0 gives -32768, 128 gives 0 and 255
        // gives 32512.
        const int16_t s = int16_t((x - 128) * 256);
        pcm.push_back(uint8_t(s));
        pcm.push_back(uint8_t(uint16_t(s) >> 8));
    }
    const struct {
        const char* sox_name;
        const uint8_t (&table)[256];
    } laws[] = {{"mu-law", lintomulaw}, {"a-law", lintoalaw}};
    for (const auto& law : laws) {
        const bytes codes = sox(pcm, "-e signed -b 16 -L", std::string("-e ") + law.sox_name + " -b 8");
        ASSERT_EQ(codes.size(), 256u) << law.sox_name;
        for (int x = 0; x < 256; x++) EXPECT_EQ(law.table[x], codes[x]) << law.sox_name << " x " << x;
    }
}

TEST(g711_filters, ExpandToEveryLinearLayout) {
    // The source is 8-bit mono in each row, so only its encoding is listed. An empty want means
    // that the filter must deliver nothing, as for the ADPCM destination.
    const struct {
        stream_filter_factory_t factory;
        unsigned senc, denc, dprec;
        bytes in, want;
    } cases[] = {
        // mu-law 0xff is silence; 0x00 the most negative value (644 offset binary).
        {mulaw_to_linear16, MU, SLE, 16, {0xff, 0x00}, {0x00, 0x00, 0x84, 0x82}},
        {mulaw_to_linear16, MU, ULE, 16, {0xff, 0x00}, {0x00, 0x80, 0x84, 0x02}},
        {mulaw_to_linear16, MU, SBE, 16, {0xff, 0x80}, {0x00, 0x00, 0x7d, 0x7c}},
        {mulaw_to_linear16, MU, UBE, 16, {0xff, 0x80}, {0x80, 0x00, 0xfd, 0x7c}},
        {mulaw_to_linear16, MU, AUDIO_ENCODING_ADPCM, 16, {0xff}, {}},
        {mulaw_to_linear8, MU, ULE, 8, {0xff, 0x00, 0x80}, {0x80, 0x02, 0xfd}},
        {mulaw_to_linear8, MU, SLE, 8, {0xff, 0x00, 0x80}, {0x00, 0x82, 0x7d}},
        // A-law 0x55 and 0xd5 are the smallest magnitudes, -8 and +8.
        {alaw_to_linear16, AL, SLE, 16, {0x55, 0xd5}, {0xf8, 0xff, 0x08, 0x00}},
        {alaw_to_linear16, AL, UBE, 16, {0x55, 0xd5}, {0x7f, 0xf8, 0x80, 0x08}},
        {alaw_to_linear8, AL, ULE, 8, {0x55, 0xd5}, {0x7f, 0x80}},
        {alaw_to_linear8, AL, SBE, 8, {0x55, 0xd5}, {0xff, 0x00}},
    };
    for (const auto& c : cases) {
        // Each row gets its own pair of rings, so no bytes or positions carry over from the row
        // before.
        ring src(16, params(8000, c.senc, 8, 1));
        ring dst(16, params(8000, c.denc, c.dprec, 1));
        src.put(c.in);
        EXPECT_EQ(pull(c.factory, src, dst, 16), c.want) << c.denc << "/" << c.dprec;
    }
}

TEST(g711_filters, CompressFromEveryLinearLayout) {
    // Where want names a table entry, the row checks which index the filter picks; the entries
    // themselves are compared with sox above. A signed top byte has its sign bit flipped to form
    // the index, so 0x80 picks entry 0 and 0x7f entry 0xff, while an unsigned top byte is the
    // index itself.
    const struct {
        stream_filter_factory_t factory;
        unsigned senc, sprec, denc;
        bytes in, want;
    } cases[] = {
        // Zero records as mu-law 0xff and A-law 0xd5; only the top byte counts.
        {linear16_to_mulaw, SLE, 16, MU, {0x00, 0x00, 0xff, 0x00, 0x00, 0x80}, {0xff, 0xff, lintomulaw[0]}},
        {linear16_to_alaw, SLE, 16, AL, {0x00, 0x00, 0xff, 0x00}, {0xd5, 0xd5}},
        {linear16_to_mulaw, SBE, 16, MU, {0x7f, 0xff, 0x00, 0x12}, {lintomulaw[0xff], 0xff}},
        {linear16_to_mulaw, ULE, 16, MU, {0x00, 0x80, 0x00, 0x00}, {0xff, lintomulaw[0]}},
        {linear16_to_alaw, UBE, 16, AL, {0x80, 0x00, 0xff, 0x00}, {0xd5, lintoalaw[0xff]}},
        {linear16_to_alaw, AUDIO_ENCODING_ADPCM, 16, AL, {0x80, 0x00}, {}},
        {linear8_to_mulaw, ULE, 8, MU, {0x80, 0x00}, {0xff, lintomulaw[0]}},
        {linear8_to_mulaw, SLE, 8, MU, {0x00, 0x80}, {0xff, lintomulaw[0]}},
        {linear8_to_alaw, SBE, 8, AL, {0x00, 0x7f}, {0xd5, lintoalaw[0xff]}},
        {linear8_to_alaw, UBE, 8, AL, {0x80}, {0xd5}},
    };
    for (const auto& c : cases) {
        // The source precision varies here and the destination is always 8 bits, the reverse of
        // the expanding test.
        ring src(16, params(8000, c.senc, c.sprec, 1));
        ring dst(16, params(8000, c.denc, 8, 1));
        src.put(c.in);
        EXPECT_EQ(pull(c.factory, src, dst, 16), c.want) << c.senc << "/" << c.sprec;
    }
}

}  // namespace
