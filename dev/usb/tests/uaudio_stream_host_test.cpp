// USB audio streaming: frame sizes with the fraction carried between
// transfers, the 60 ms block rule, the ring copies and the one device that
// takes no sampling-frequency request.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "dev/usb/uaudio_stream.h"

namespace {

struct FrameCase {
    uint32_t rate, channels, precision;
    bool nofrac;
    uint32_t transfers;
    uint32_t want_first_total;     // the first transfer's bytes
    uint32_t want_long_frames;     // frames one sample longer, over all transfers
    uint64_t want_total;           // bytes over all transfers
};

// Over 100 transfers (one virtual second) the bytes played are the rate's
// exactly unless the device takes no fraction.
TEST(UaudioStream, stream_frame_sizes) {
    const FrameCase cases[] = {
        {44100, 2, 16, false, 100, 1764, 100, 44100ull * 4},
        {48000, 2, 16, false, 100, 1920, 0, 48000ull * 4},
        {44100, 2, 16, true, 100, 1760, 0, 44000ull * 4},
        {22050, 1, 8, false, 100, 220, 50, 22050},
        {11025, 2, 16, false, 100, 440, 25, 11025ull * 4},
        {8000, 1, 8, false, 100, 80, 0, 8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << "/" << c.precision << "/" << c.channels << (c.nofrac ? " nofrac" : ""));
        const uint32_t ss = c.channels * c.precision / 8, bpf = (c.rate / 1000) * ss, frac = c.rate % 1000;
        unsigned residue = 0;
        uint32_t long_frames = 0;
        uint64_t total = 0;
        for (uint32_t t = 0; t < c.transfers; t++) {
            uint16_t sizes[UAUDIO_NFRAMES];
            const uint32_t n = uaudio_frame_sizes(bpf, frac, ss, &residue, c.nofrac, sizes);
            if (t == 0) {
                EXPECT_EQ(n, c.want_first_total);
            }
            EXPECT_EQ(n, std::accumulate(sizes, sizes + UAUDIO_NFRAMES, 0u));
            for (uint16_t s : sizes) {
                EXPECT_TRUE(s == bpf || (!c.nofrac && s == bpf + ss)) << s;
                long_frames += s != bpf;
            }
            EXPECT_LT(residue, 1000u);
            total += n;
        }
        EXPECT_EQ(long_frames, c.want_long_frames);
        EXPECT_EQ(total, c.want_total);
    }
}

// 44100 Hz, 16-bit stereo: 176 bytes a frame, and exactly one 180-byte
// frame in each 10-frame transfer, wherever the residue stands.
TEST(UaudioStream, stream_one_long_frame_per_transfer) {
    for (uint32_t start = 0; start < 1000; start += 100) {
        unsigned residue = start;
        uint16_t sizes[UAUDIO_NFRAMES];
        EXPECT_EQ(uaudio_frame_sizes(176, 100, 4, &residue, false, sizes), 1764u);
        EXPECT_EQ(std::count(sizes, sizes + UAUDIO_NFRAMES, 180), 1);
        EXPECT_EQ(std::count(sizes, sizes + UAUDIO_NFRAMES, 176), 9);
        EXPECT_EQ(residue, start);
    }
}

struct BlockCase {
    bool play;
    uint32_t channels, precision, rate, rec_bpf, requested, want;
};

TEST(UaudioStream, stream_block_size) {
    const BlockCase cases[] = {
        {true, 2, 16, 44100, 0, 1, 10584},          // raised to one 60 ms span
        {true, 2, 16, 44100, 0, 10584, 10584},
        {true, 2, 16, 44100, 0, 30000, 21168},      // rounded down to whole spans
        {true, 2, 16, 48000, 0, 0, 11520},
        {false, 2, 16, 44100, 196, 1, 11760},       // a 196-byte record endpoint
        {false, 2, 16, 44100, 196, 40000, 35280},
        {false, 2, 16, 48000, 196, 11761, 11760},
        {false, 2, 16, 44100, 0, 1, 10584},         // record frame size not known yet
        {true, 0, 16, 44100, 0, 0, 1},              // never below one byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.play ? "play " : "record ") << c.rate << " bpf " << c.rec_bpf << " req "
                                        << c.requested);
        const uint32_t span = uaudio_span_bytes(c.channels, c.precision, c.rate, c.rec_bpf, c.play);
        EXPECT_EQ(uaudio_round_span(c.requested, span), c.want);
    }
}

// A ring whose size is not a multiple of the transfer: the copy out wraps
// inside one transfer and goes on from the ring's start.
TEST(UaudioStream, stream_ring_wrap) {
    std::vector<uint8_t> ring(4000);
    for (size_t i = 0; i < ring.size(); i++) ring[i] = static_cast<uint8_t>(i * 7 + 1);
    uint8_t* start = ring.data();
    uint8_t* end = start + ring.size();
    uint8_t* cur = start;
    std::vector<uint8_t> got;
    for (int t = 0; t < 5; t++) {  // 5 × 1764 = 8820: two wraps
        uint8_t buf[1764];
        uaudio_ring_read(start, end, &cur, buf, sizeof buf);
        got.insert(got.end(), buf, buf + sizeof buf);
    }
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], ring[i % ring.size()]) << i;
    EXPECT_EQ(cur - start, static_cast<long>(8820 % 4000));

    std::vector<uint8_t> in(4000, 0);
    start = in.data(), end = start + in.size(), cur = start + 3000;
    std::vector<uint8_t> src(1764);
    for (size_t i = 0; i < src.size(); i++) src[i] = static_cast<uint8_t>(i + 3);
    uaudio_ring_write(start, end, &cur, src.data(), static_cast<uint32_t>(src.size()));
    for (size_t i = 0; i < src.size(); i++) ASSERT_EQ(in[(3000 + i) % 4000], src[i]) << i;
    EXPECT_EQ(cur - start, 764);
    EXPECT_EQ(in[764], 0);
}

TEST(UaudioStream, stream_rate_request_needs_both_ids) {
    const struct {
        uint16_t vendor, product;
        bool skip;
    } cases[] = {
        {0x0582, 0x0016, true},
        {0x0582, 0x0001, false},  // another device of that vendor
        {0x1234, 0x0016, false},  // another vendor's product 0x0016
        {0x0d8c, 0x000c, false},
    };
    for (const auto& c : cases) EXPECT_EQ(uaudio_skip_rate_request(c.vendor, c.product), c.skip) << std::hex << c.vendor << ":" << c.product;
    uint8_t b[3];
    uaudio_rate_bytes(44100, b);
    EXPECT_EQ(b[0], 0x44);
    EXPECT_EQ(b[1], 0xac);
    EXPECT_EQ(b[2], 0x00);
}

}  // namespace
