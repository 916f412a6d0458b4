// The audio function's streams: WAV files written and read back, each
// play frame's length judged against the rate, gaps, the record side's
// pacing, and one file per take.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "dev/usb/usb_audio_stream.h"

namespace emu::usb {
namespace {

// A file that cannot be opened gives an empty vector, and wav_parse refuses empty input, so a
// missing file shows up as a failed parse at the caller. Binary mode keeps the sample bytes from
// being translated.
std::vector<uint8_t> slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Test processes may share this directory, so the file names must differ between tests; TempDir()
// already ends in a separator.
std::string scratch(const char* name) { return testing::TempDir() + name; }

TEST(UsbAudioStream, WavWrittenIsReadBackAtEveryWrite) {
    const std::string p = scratch("uaudio_stream_w.wav");
    WavWriter w;
    std::string err;
    const WavFormat f{kWavMulaw, 1, 8000, 8};
    ASSERT_TRUE(w.open(p, f, err)) << err;
    const uint8_t a[3] = {1, 2, 3}, b[2] = {4, 5};
    w.append(a, 3);
    // The header is whole between writes: a run stopped here leaves a file.
    WavFormat g;
    std::vector<uint8_t> data;
    // The file is read through a second handle while w is still open, so this holds only if append
    // has pushed out the samples and brought the sizes in the header up to date.
    ASSERT_TRUE(wav_parse(slurp(p), g, data, err)) << err;
    EXPECT_EQ(data, (std::vector<uint8_t>{1, 2, 3}));
    w.append(b, 2);
    w.close();
    // The total is now odd, 3 + 2 = 5 bytes. Any padding a chunk of odd length needs must not turn
    // up in data.
    ASSERT_TRUE(wav_parse(slurp(p), g, data, err)) << err;
    EXPECT_EQ(data, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(g.tag, kWavMulaw);
    EXPECT_EQ(g.channels, 1);
    EXPECT_EQ(g.rate, 8000u);
    EXPECT_EQ(g.bits, 8);
    std::remove(p.c_str());
}

TEST(UsbAudioStream, WavParseBoundsEveryChunk) {
    const WavFormat f{kWavPcm, 2, 44100, 16};
    // wav_header writes only the header, promising 4 data bytes; the payload is added by hand on
    // the next line. That lets the cases below make the promise and the contents disagree.
    auto good = wav_header(f, 4);
    good.insert(good.end(), {1, 2, 3, 4});
    // A LIST chunk before the data (as sox may write) is stepped over.
    std::vector<uint8_t> listed(good.begin(), good.begin() + 36);
    // Offset 36 is where the data chunk begins: 12 RIFF bytes, then a fmt chunk of 8 + 16. The
    // LIST length is 3, and the fourth byte is the pad that aligns chunks to two bytes and is not
    // counted; stepping exactly 3 would misread the next tag.
    listed.insert(listed.end(), {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0});
    listed.insert(listed.end(), good.begin() + 36, good.end());
    const std::vector<uint8_t> cut(good.begin(), good.end() - 2);  // data chunk promises 4, file holds 2
    std::vector<uint8_t> huge_list(good.begin(), good.begin() + 36);
    // This length tests for wrap-around: the chunk's body starts at 44, and 44 + 0xffffffff in 32
    // bits is 43, back inside the file.
    huge_list.insert(huge_list.end(), {'L', 'I', 'S', 'T', 0xff, 0xff, 0xff, 0xff});
    std::vector<uint8_t> bad_fmt = good;
    // Bytes 16 to 19 hold the fmt chunk's little-endian length, here 0x7fffffff in a file of 48
    // bytes.
    bad_fmt[16] = 0xff, bad_fmt[17] = 0xff, bad_fmt[18] = 0xff, bad_fmt[19] = 0x7f;
    const struct {
        const char* name;
        std::vector<uint8_t> file;
        bool ok;
        size_t data;
    } cases[] = {
        {"plain", good, true, 4},         {"list chunk", listed, true, 4}, {"short data", cut, true, 2},
        {"list past end", huge_list, false, 0}, {"fmt past end", bad_fmt, false, 0},
        {"empty", {}, false, 0},          {"riff only", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, false, 0},
    };
    for (const auto& c : cases) {
        WavFormat g;
        std::vector<uint8_t> data;
        std::string err;
        EXPECT_EQ(wav_parse(c.file, g, data, err), c.ok) << c.name << ": " << err;
        if (c.ok) {
            // The size is checked only after a successful parse. For the shortened file it is the
            // 2 bytes present, not the 4 promised.
            EXPECT_EQ(data.size(), c.data) << c.name;
        }
    }
}

// The play side's judgement, frame by frame, 1 ms apart unless a gap.
struct PlayCase {
    const char* name;
    // The rate is in sample frames per second and frame_bytes is the size of one sample frame, so
    // 44100 with 4 bytes means 176.4 bytes per ms.
    uint32_t rate, frame_bytes;
    std::vector<size_t> lens;
    std::vector<uint64_t> at_ms;  // empty: one per ms
    // The totals PlayCheck must report after the last packet: packets of a wrong length, and
    // missing 1 ms frames.
    uint64_t wrong, gaps;
};

TEST(UsbAudioStream, PlayFramesJudgedAgainstTheRate) {
    auto repeat = [](std::vector<size_t> pattern, int n) {
        std::vector<size_t> v;
        for (int i = 0; i < n; ++i) v.insert(v.end(), pattern.begin(), pattern.end());
        return v;
    };
    // 44.1 sample frames fall due per ms, so ten packets carry 9 * 44 + 45 = 441 of them: nine of
    // 176 bytes and one of 180.
    const std::vector<size_t> good441 = {176, 176, 176, 176, 176, 176, 176, 176, 176, 180};
    std::vector<size_t> one_odd = repeat(good441, 3);
    one_odd[12] = 178;  // half a sample frame
    std::vector<size_t> one_long = repeat(good441, 3);
    // Two packets are altered but one error is expected: being one sample frame ahead is
    // tolerated, being two ahead is not. The packets after it must not be charged for the same
    // surplus again.
    one_long[12] = one_long[13] = 180;  // two extra long frames: ahead by two
    // At 48000 exactly 48 sample frames, 192 bytes, fall due per ms, so a single 196 is already
    // wrong. At 44100 a tenth of a sample frame is left over per ms, and steady 176s owe a whole
    // one after ten packets.
    const PlayCase cases[] = {
        {"44100 exact", 44100, 4, repeat(good441, 10), {}, 0, 0},
        {"48000 exact", 48000, 4, repeat({192}, 50), {}, 0, 0},
        {"half a sample", 44100, 4, one_odd, {}, 1, 0},
        {"fraction thrice", 44100, 4, one_long, {}, 1, 0},
        {"no fraction drifts", 44100, 4, repeat({176}, 25), {}, 2, 0},  // behind by one at frame 10 and 20
        {"48000 never long", 48000, 4, {192, 196, 192}, {}, 1, 0},
        {"gap of two frames", 48000, 4, {192, 192, 192}, {0, 1, 4}, 0, 2},
    };
    for (const auto& c : cases) {
        PlayCheck p;
        p.start(c.rate, c.frame_bytes);
        // Times are in microseconds, set 7 past the millisecond. In the gap case the packets come
        // at 7, 1007 and 4007, so the frames due at 2007 and 3007 are the two missing ones.
        for (size_t i = 0; i < c.lens.size(); ++i) p.packet(c.lens[i], (c.at_ms.empty() ? i : c.at_ms[i]) * 1000 + 7);
        EXPECT_EQ(p.wrong_length(), c.wrong) << c.name;
        EXPECT_EQ(p.gaps(), c.gaps) << c.name;
        // Packets of a wrong length count as frames too.
        EXPECT_EQ(p.frames(), c.lens.size()) << c.name;
    }
}

TEST(UsbAudioStream, RecordPacedByRateAndMaxPacket) {
    const struct {
        // A maxpacket of 0 sets no cap. With 190 the packet is cut to 188, the largest multiple of
        // the 4-byte sample frame that fits.
        uint32_t rate, frame_bytes, maxpacket;
        size_t room;
        std::vector<size_t> want;  // the first packets
    } cases[] = {
        {44100, 4, 0, 1023, {176, 176, 176, 176, 176, 176, 176, 176, 176, 180, 176}},
        {48000, 4, 0, 1023, {192, 192}},
        {48000, 4, 190, 1023, {188, 188}},  // capped, whole sample frames
        {44100, 4, 0, 100, {100, 100}},     // the host's room
        {44100, 4, 0, 0, {0}},
    };
    for (const auto& c : cases) {
        RecordSource r;
        // The source is far longer than the packets asked for, under 2000 bytes in the longest
        // row, so its end cannot shorten one.
        r.load(std::vector<uint8_t>(100000, 0x5a));
        r.start(c.rate, c.frame_bytes, c.maxpacket);
        for (size_t i = 0; i < c.want.size(); ++i) {
            uint8_t buf[1023];
            EXPECT_EQ(r.next(buf, c.room), c.want[i]) << c.rate << " packet " << i;
        }
    }
    // After the file's end: short, then zero-length packets.
    RecordSource r;
    // At 192 bytes per ms, 300 bytes give one full packet, then 300 - 192 = 108, then nothing.
    r.load(std::vector<uint8_t>(300, 1));
    r.start(48000, 4, 0);
    uint8_t buf[1023];
    EXPECT_EQ(r.next(buf, sizeof buf), 192u);
    EXPECT_EQ(r.next(buf, sizeof buf), 108u);
    EXPECT_EQ(r.next(buf, sizeof buf), 0u);
    // sent() counts bytes, not packets, and the empty packet adds nothing.
    EXPECT_EQ(r.sent(), 300u);
}

TEST(UsbAudioStream, EachTakeGetsItsFileAtItsRate) {
    const std::string base = scratch("uaudio_stream_take.wav");
    WavAudioStream s;
    std::string err;
    uint64_t now = 0;
    // The clock lambda holds now by reference, so changing now below moves the stream's time, in
    // microseconds.
    ASSERT_TRUE(s.configure({base, "", 0}, [&now] { return now; }, err)) << err;
    const WavFormat setting{kWavPcm, 2, 44100, 16};
    // The first argument is the direction, false for play and true for record; the second starts
    // or ends a take.
    s.select(false, true, setting, false, 196);
    // The new rate must win over the 44100 in setting for this take alone: the first file is
    // expected to say 48000 and the second 44100 again.
    s.set_rate(false, 48000);  // the sampling-frequency request, before the data
    EXPECT_EQ(s.rate(false), 48000u);
    std::vector<uint8_t> frame(192, 0x11);
    // now advances after the packet, so the 20th goes out at 19000 and the loop leaves now at
    // 20000.
    for (int i = 0; i < 20; ++i, now += 1000) s.out_data(frame.data(), frame.size());
    now += 2000;  // two frames without a packet (the next was due at now)
    s.out_data(frame.data(), frame.size());
    EXPECT_EQ(s.play().gaps(), 2u);
    s.select(false, false, setting, false, 196);
    // A second take at 44100 goes to its own file.
    s.select(false, true, setting, false, 196);
    std::vector<uint8_t> f441(176, 0x22);
    // One 176-byte packet is right at 44100 but would be wrong at 48000, so the zero wrong-length
    // total below also shows that the earlier rate was dropped.
    s.out_data(f441.data(), f441.size());
    s.select(false, false, setting, false, 196);
    EXPECT_EQ(s.takes(), 2u);
    EXPECT_EQ(s.play().wrong_length(), 0u);
    EXPECT_NE(s.stats_line().find("2 takes, 22 frames played, 0 wrong-length, 2 gaps"), std::string::npos)
        << s.stats_line();
    WavFormat g;
    std::vector<uint8_t> pcm;
    ASSERT_TRUE(wav_parse(slurp(base), g, pcm, err)) << err;
    EXPECT_EQ(g.rate, 48000u);
    // The 20 packets and the one after the gap make 21; the two missing frames are counted but not
    // filled with silence in the file.
    EXPECT_EQ(pcm.size(), 21u * 192);
    // Takes are numbered from one, and the first uses the configured path unchanged.
    const std::string second = WavAudioStream::take_path(base, 2);
    EXPECT_NE(second, base);
    ASSERT_TRUE(wav_parse(slurp(second), g, pcm, err)) << err;
    EXPECT_EQ(g.rate, 44100u);
    EXPECT_EQ(pcm.size(), 176u);
    std::remove(base.c_str());
    std::remove(second.c_str());
}

// Signed 8-bit PCM on the wire is unsigned in a WAV file, both ways.
TEST(UsbAudioStream, SignedEightBitFlipsToTheFileForm) {
    const std::string out = scratch("uaudio_stream_s8.wav"), in = scratch("uaudio_stream_s8_in.wav");
    const WavFormat f{kWavPcm, 1, 8000, 8};
    {
        // The block ends the writer's life before the stream is given the same file to record
        // from.
        WavWriter w;
        std::string err;
        ASSERT_TRUE(w.open(in, f, err));
        const uint8_t u[8] = {0x80, 0x81, 0x7f, 0x00, 0xff, 0x80, 0x80, 0x80};
        w.append(u, 8);
    }
    WavAudioStream s;
    std::string err;
    ASSERT_TRUE(s.configure({out, in, 0}, [] { return uint64_t(0); }, err)) << err;
    // The fourth argument marks the wire's samples as signed. At 8000 Hz, one byte per sample, 8
    // bytes fall due per ms, so the first packet takes the whole file.
    s.select(true, true, f, true, 8);
    uint8_t buf[16];
    ASSERT_EQ(s.in_data(buf, sizeof buf), 8u);
    // The flip is an exclusive or with 0x80: 0x80 becomes 0x00, 0x81 becomes 0x01 and 0x7f becomes
    // 0xff. These checks matter because a stream that flipped neither way would still pass the
    // round trip below.
    EXPECT_EQ(buf[0], 0x00);
    EXPECT_EQ(buf[1], 0x01);
    EXPECT_EQ(buf[2], 0xff);
    s.select(false, true, f, true, 8);
    s.out_data(buf, 8);
    // The take is ended before its file is read back.
    s.select(false, false, f, true, 8);
    WavFormat g;
    std::vector<uint8_t> pcm;
    ASSERT_TRUE(wav_parse(slurp(out), g, pcm, err)) << err;
    EXPECT_EQ(pcm, (std::vector<uint8_t>{0x80, 0x81, 0x7f, 0x00, 0xff, 0x80, 0x80, 0x80}));
    std::remove(out.c_str());
    std::remove(in.c_str());
}

}  // namespace
}  // namespace emu::usb
