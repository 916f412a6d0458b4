// USB audio streams over the emulator's OHCI controller and its audio
// function (`audio,out=,in=`): what the driver plays reaches the WAV file
// byte for byte from a ring that wraps inside a transfer, the
// sampling-frequency request goes out (but to the one device that refuses
// it), a halt leaves the streaming setting so that the next start is a new
// take, and a record endpoint's packet size sets the blocks.

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dev/audio_double.h"
#include "dev/usb/tests/hid_harness.h"
#include "dev/usb/uaudiovar.h"
#include "sys/mutex.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// A 44-byte-header WAV file as the emulator writes it: rate and samples.
bool wav(const std::string& path, uint32_t* rate, bytes* data) {
    const bytes f = slurp(path);
    if (f.size() < 44 || le32(&f[40]) != f.size() - 44) return false;
    *rate = le32(&f[24]);
    data->assign(f.begin() + 44, f.end());
    return true;
}

bytes wav_file(uint32_t rate, uint16_t channels, const bytes& pcm) {
    bytes h = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0};
    auto put = [&](uint32_t v, int n) {
        for (int i = 0; i < n; i++) h.push_back(uint8_t(v >> 8 * i));
    };
    put(channels, 2);
    put(rate, 4);
    put(rate * channels * 2, 4);
    put(channels * 2u, 2);
    put(16, 2);
    h.insert(h.end(), {'d', 'a', 't', 'a'});
    put(static_cast<uint32_t>(pcm.size()), 4);
    h.insert(h.end(), pcm.begin(), pcm.end());
    const uint32_t riff = static_cast<uint32_t>(h.size() - 8);
    for (int i = 0; i < 4; i++) h[4 + i] = uint8_t(riff >> 8 * i);
    return h;
}

int blocks_seen;
void count_block(void*) { blocks_seen++; }

// The HID drivers' fixture brings what attaching a driver needs and
// scratch files removed at the end.
class uaudio_stream : public hidtest::hid_harness {
protected:
    void SetUp() override {
        hid_harness::SetUp();
        blocks_seen = 0;
        base = ::testing::TempDir() + "uaudio_stream_" + std::to_string(getpid()) + "_";
    }
    // A scratch file's name, removed at the end.
    std::string path(const std::string& name) {
        files.push_back(base + name);
        return base + name;
    }
    // The audio function on root port 1 with these keys, attached; its record.
    struct uaudio_softc* plug(const std::string& keys) {
        usbd_status st;
        EXPECT_TRUE(start("ohci", {"audio,at=1," + keys}, &st));
        EXPECT_EQ(st, USBD_NORMAL_COMPLETION);
        EXPECT_TRUE(attach_root());
        text = console();
        e = audio_double_find("uaudio0");
        return e ? static_cast<struct uaudio_softc*>(e->hdl) : nullptr;
    }
    int set(int mode, uint32_t rate, uint32_t precision = 16, uint32_t channels = 2) {
        audio_format_params p = {rate, AUDIO_ENCODING_SLINEAR_LE, precision, precision, channels};
        audio_format_params r = p;
        stream_filter_list_t pf{}, rf{};
        params = p;
        return e->hw->set_params(e->hdl, mode, mode, &p, &r, &pf, &rf);
    }
    int trigger(bool play, uint8_t* start, uint8_t* end, int blk) {
        struct uaudio_softc* sc = static_cast<struct uaudio_softc*>(e->hdl);
        mutex_enter(&sc->sc_intr_lock);
        const int err = play ? e->hw->trigger_output(e->hdl, start, end, blk, count_block, nullptr, &params)
                             : e->hw->trigger_input(e->hdl, start, end, blk, count_block, nullptr, &params);
        mutex_exit(&sc->sc_intr_lock);
        return err;
    }
    int halt(bool play) {
        struct uaudio_softc* sc = static_cast<struct uaudio_softc*>(e->hdl);
        mutex_enter(&sc->sc_intr_lock);
        const int err = play ? e->hw->halt_output(e->hdl) : e->hw->halt_input(e->hdl);
        mutex_exit(&sc->sc_intr_lock);
        return err;
    }
    std::string base, text;
    struct audio_double_entry* e = nullptr;
    audio_format_params params{};
};

// A ring of 7000 bytes (not a multiple of the 1764-byte transfer) holding
// a counting pattern of 16-bit stereo sample frames.
bytes pattern_ring() {
    bytes r(7000);
    for (size_t i = 0; i < r.size(); i++) r[i] = static_cast<uint8_t>(i * 13 + i / 251);
    return r;
}

TEST_F(uaudio_stream, stream_play_reaches_the_wav_with_the_ring_wrapping_inside_transfers) {
    const std::string out = path("play.wav");
    struct uaudio_softc* sc = plug("rates=44100/48000,out=" + out);
    ASSERT_NE(sc, nullptr) << text;
    ASSERT_EQ(set(AUMODE_PLAY, 44100), 0);
    EXPECT_EQ(sc->sc_playchan.bytes_per_frame, 176u);
    EXPECT_EQ(sc->sc_playchan.fraction, 100u);
    EXPECT_EQ(e->hw->round_blocksize(e->hdl, 1, AUMODE_PLAY, &params), 10584);
    bytes ring = pattern_ring();
    ASSERT_EQ(trigger(true, ring.data(), ring.data() + ring.size(), 1764), 0);
    run_ms(300);
    ASSERT_EQ(halt(true), 0);
    EXPECT_EQ(sc->sc_playchan.pipe, nullptr);
    uint32_t rate = 0;
    bytes got;
    ASSERT_TRUE(wav(out, &rate, &got));
    EXPECT_EQ(rate, 44100u);
    // Every completed transfer was reported as a block of 1764 bytes.
    EXPECT_GE(got.size(), size_t(blocks_seen) * 1764);
    EXPECT_GT(blocks_seen, 20);
    ASSERT_GT(got.size(), 3 * ring.size());
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], ring[i % ring.size()]) << "byte " << i;
}

// Parameters no setting takes, even through a rate or channel converter,
// and a device going away.
TEST_F(uaudio_stream, stream_set_params_refusals) {
    struct uaudio_softc* sc = plug("rates=44100/48000");
    ASSERT_NE(sc, nullptr) << text;
    const struct {
        uint32_t rate, precision, channels;
        int want;
    } cases[] = {
        {44100, 16, 2, 0},      {48000, 16, 2, 0},      {22050, 16, 2, 0} /* converted */,
        {44100, 24, 2, EINVAL}, {44100, 32, 2, EINVAL}, {44100, 16, 1, 0} /* converted */,
    };
    for (const auto& c : cases)
        EXPECT_EQ(set(AUMODE_PLAY, c.rate, c.precision, c.channels), c.want) << c.rate << "/" << c.precision << "/"
                                                                              << c.channels;
    // Recording without a recording setting: nothing to choose, no error.
    EXPECT_EQ(set(AUMODE_RECORD, 44100), 0);
    sc->sc_dying = true;
    EXPECT_EQ(set(AUMODE_PLAY, 44100), EIO);
    bytes ring(1764 * 7);
    EXPECT_EQ(trigger(true, ring.data(), ring.data() + ring.size(), 1764), EIO);
    sc->sc_dying = false;
}

// The sampling-frequency request is left out only for vendor 0x0582 with
// product 0x0016; the function then plays its first rate (44100).
struct ids_case {
    const char* ids;
    uint32_t want_rate;
};

class uaudio_stream_ids : public uaudio_stream, public ::testing::WithParamInterface<ids_case> {};

TEST_P(uaudio_stream_ids, stream_rate_request_skipped_only_for_both_ids) {
    const ids_case c = GetParam();
    const std::string out = path("ids.wav");
    ASSERT_NE(plug(std::string(c.ids) + ",rates=44100/48000,out=" + out), nullptr) << text;
    ASSERT_EQ(set(AUMODE_PLAY, 48000), 0);
    bytes ring(1920 * 7, 0x11);
    ASSERT_EQ(trigger(true, ring.data(), ring.data() + ring.size(), 1920), 0);
    run_ms(50);
    EXPECT_EQ(halt(true), 0);
    uint32_t rate = 0;
    bytes got;
    ASSERT_TRUE(wav(out, &rate, &got));
    EXPECT_EQ(rate, c.want_rate);
}

std::string ids_name(const ::testing::TestParamInfo<ids_case>& i) {
    static const char* const names[] = {"both", "vendor_only", "product_only"};
    return names[i.index];
}

INSTANTIATE_TEST_SUITE_P(ids, uaudio_stream_ids,
                         ::testing::Values(ids_case{"vid=0x0582,pid=0x0016", 44100},
                                           ids_case{"vid=0x0582,pid=0x0001", 48000},
                                           ids_case{"vid=0x1209,pid=0x0016", 48000}),
                         ids_name);

// A halt closes the pipe, then selects the setting without endpoints: the
// function sees the stream end, and the next start is a take of its own.
TEST_F(uaudio_stream, stream_halt_leaves_the_setting_and_restarts) {
    const std::string out = path("takes.wav");
    struct uaudio_softc* sc = plug("rates=48000,out=" + out);
    ASSERT_NE(sc, nullptr) << text;
    const std::string second = out.substr(0, out.size() - 4) + "-2.wav";
    files.push_back(second);
    ASSERT_EQ(set(AUMODE_PLAY, 48000), 0);
    bytes ring(1920 * 7, 0x22);
    ASSERT_EQ(trigger(true, ring.data(), ring.data() + ring.size(), 1920), 0);
    run_ms(100);
    // Parameters cannot change under a running channel.
    EXPECT_EQ(set(AUMODE_PLAY, 48000), EBUSY);
    ASSERT_EQ(halt(true), 0);
    EXPECT_EQ(sc->sc_playchan.pipe, nullptr);
    EXPECT_EQ(sc->sc_playchan.chanbufs[0].xfer, nullptr);
    // The function itself is back on the setting without endpoints.
    uint8_t alt = 0xff;
    ASSERT_EQ(usbd_get_interface(sc->sc_alts[0].ifaceh, &alt), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(alt, 0);
    EXPECT_EQ(sc->sc_alts[0].sc_busy, 0);
    EXPECT_EQ(halt(true), 0);  // a second halt finds nothing to close
    ASSERT_EQ(set(AUMODE_PLAY, 48000), 0);
    std::fill(ring.begin(), ring.end(), 0x33);
    ASSERT_EQ(trigger(true, ring.data(), ring.data() + ring.size(), 1920), 0);
    run_ms(100);
    ASSERT_EQ(halt(true), 0);
    uint32_t rate = 0;
    bytes one, two;
    ASSERT_TRUE(wav(out, &rate, &one));
    ASSERT_TRUE(wav(second, &rate, &two)) << "the second start was no new take";
    EXPECT_EQ(one.size() % 192, 0u);
    EXPECT_EQ(std::count(one.begin(), one.end(), 0x22), static_cast<long>(one.size()));
    EXPECT_EQ(std::count(two.begin(), two.end(), 0x33), static_cast<long>(two.size()));
    EXPECT_GT(two.size(), 0u);
}

// A record endpoint of 196 bytes: each frame asks for 196 bytes, blocks
// are multiples of 11760 bytes, and the ring gets the file's samples in
// order (the function sends 176 or 180 bytes a frame).
TEST_F(uaudio_stream, stream_record_with_maxpacket_196) {
    bytes pcm(44100 * 4);
    for (size_t i = 0; i < pcm.size(); i++) pcm[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    const bytes w = wav_file(44100, 2, pcm);
    const std::string in = file("rec.wav", std::string(w.begin(), w.end()));
    struct uaudio_softc* sc = plug("rates=44100,in-maxpacket=196,in=" + in);
    ASSERT_NE(sc, nullptr) << text;
    ASSERT_EQ(set(AUMODE_RECORD, 44100), 0);
    EXPECT_EQ(sc->sc_recchan.bytes_per_frame, 196u);
    EXPECT_EQ(sc->sc_recchan.fraction, 0u);
    const struct {
        int requested, want;
    } blocks[] = {{1, 11760}, {11760, 11760}, {30000, 23520}};
    for (const auto& b : blocks) EXPECT_EQ(e->hw->round_blocksize(e->hdl, b.requested, AUMODE_RECORD, &params), b.want);
    // A ring of 7000 bytes wraps inside transfers; the last 7000 bytes
    // received are in it, ending at the current position.
    bytes ring(7000, 0);
    ASSERT_EQ(trigger(false, ring.data(), ring.data() + ring.size(), 1764), 0);
    run_ms(150);
    ASSERT_EQ(halt(false), 0);
    EXPECT_GE(blocks_seen, 10);
    const size_t total = size_t(blocks_seen) * 1764 + size_t(sc->sc_recchan.transferred);
    ASSERT_GT(total, 2 * ring.size());
    ASSERT_LT(total, pcm.size());
    EXPECT_EQ(size_t(sc->sc_recchan.cur - sc->sc_recchan.start), total % ring.size());
    for (size_t k = 1; k <= ring.size(); k++)
        ASSERT_EQ(ring[(total - k) % ring.size()], pcm[total - k]) << "byte " << total - k;
}

}  // namespace
