// The audio device's settings, mixer arithmetic, requests and data paths
// over a driver that offers a format table, converts through the real
// filters, keeps its mixer in a register file and plays or records one
// block each time the test raises its interrupt.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dev/auconv.h"
#include "dev/audiovar.h"
#include "dev/tests/audio_paths_hw.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/kmem.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/spl.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"

// Each test in the fixture builds a fresh device tree, shapes the simulated hardware, then calls
// attach() and drives the driver's entry points directly with kernel pointers. The hardware object
// is the shared state: tests set its formats, properties and filters before attaching, and
// afterwards read its mixer registers and the bytes it played. No time passes by itself; a block
// moves only when play_block() or rec_block() raises the interrupt, so transfers default to
// non-blocking and the one request that sleeps runs on a thread of its own. Tests also look into
// the softc where the result of a request alone would not show which path was taken.
extern struct cfdriver audio_cd;
extern const struct cdevsw audio_cdevsw;

namespace {

// All-ones bytes make every field read as "leave this alone", so a test assigns only the fields it
// wants changed and passes the rest through set() untouched.
struct audio_settings unspecified() {
    struct audio_settings ai;
    memset(&ai, 0xff, sizeof(ai));
    return ai;
}

class audio_paths : public ::testing::Test {
protected:
    phw hw;
    device_t parent = nullptr;
    device_t child = nullptr;
    int master = -1, monitor = -1;

    void SetUp() override {
        host::reset_machine_state();
        host::softints_enable(true);
        prop_test_init();
        config_init();
        ASSERT_EQ(config_cfdriver_attach(&taud_cd), 0);
        ASSERT_EQ(config_cfattach_attach("ptaud", &taud_ca), 0);
        ASSERT_EQ(config_cfdata_attach(audio_rows, 0), 0);
        // The configuration row is not rebuilt for each test, so its state is put back to "not
        // found" before the parent is attached from it again.
        taud_row.cf_fstate = CFSTATE_NOTFOUND;
        parent = config_attach_pseudo(&taud_row);
        ASSERT_NE(parent, nullptr);
        // 16-bit signed little-endian only, both directions, any rate.
        hw.add_format(AUMODE_PLAY | AUMODE_RECORD, AUDIO_ENCODING_SLINEAR_LE, 16, 1, 4000, 48000);
        // Mono and stereo are both offered, so a 16-bit little-endian stream of either width needs
        // no conversion; another encoding brings in a filter.
        hw.add_format(AUMODE_PLAY | AUMODE_RECORD, AUDIO_ENCODING_SLINEAR_LE, 16, 2, 4000, 48000);
        const int outputs = hw.add_dev("outputs", AUDIO_MIXER_CLASS, -1);
        // The returned index is kept because tests use it both to address the control in requests
        // and to look into hw.regs directly.
        master = hw.add_value("master", outputs, 2);
        const int mon = hw.add_dev("monitor", AUDIO_MIXER_CLASS, -1);
        monitor = hw.add_value("monitor", mon, 1);
        hw.mono_only.insert(monitor);
    }
    // Undoes SetUp in reverse, the child before its parent. A test that detaches the child itself
    // must set child to nullptr, or it would be detached twice.
    void TearDown() override {
        if (child != nullptr) {
            EXPECT_EQ(config_detach(child, CFDETACH_FORCE), 0);
        }
        EXPECT_EQ(config_detach(parent, CFDETACH_FORCE), 0);
        EXPECT_EQ(config_cfdata_detach(audio_rows), 0);
        EXPECT_EQ(config_cfattach_detach("ptaud", &taud_ca), 0);
        EXPECT_EQ(config_cfdriver_detach(&taud_cd), 0);
    }
    // Kept out of SetUp so that a test can first change hw.props, add mixer controls or install a
    // filter. Whatever the driver printed is shown if the attach did not complete, and otherwise
    // discarded.
    void attach() {
        child = audio_attach_mi(&paths_hw_if, &hw, parent);
        ASSERT_NE(child, nullptr);
        ASSERT_NE(sc()->hw_if, nullptr) << host::console_take();
        (void)host::console_take();
    }
    // Valid only after attach(), and only until the child is detached: a test that attaches again
    // gets another softc, so pointers into the old one must not be kept.
    struct audio_softc* sc() { return static_cast<struct audio_softc*>(device_private(child)); }
    // The minor number is the device class ORed with the unit, so the same unit is reached as an
    // audio, control or mixer node by changing cls alone.
    dev_t dev(int cls) {
        return devsw_dev(uint32_t(cdevsw_lookup_major(&audio_cdevsw)), uint32_t(cls | device_unit(child)));
    }
    int open(int flags, int cls = AUDIO_DEVICE) { return audioopen(dev(cls), flags, 0, nullptr); }
    // Defaults to the control node, so settings can be read and changed without a prior open();
    // mixer requests have to name MIXER_DEVICE.
    int ioctl(unsigned long cmd, void* arg, int cls = AUDIOCTL_DEVICE) {
        return audioioctl(dev(cls), cmd, arg, 0, nullptr);
    }
    int set(struct audio_settings ai) { return ioctl(AUDIO_REQ_SET_SETTINGS, &ai); }
    struct audio_settings get() {
        struct audio_settings ai;
        EXPECT_EQ(ioctl(AUDIO_REQ_GET_SETTINGS, &ai), 0);
        return ai;
    }
    // Moves one buffer through read or write. With IO_NDELAY a transfer that would sleep returns
    // EWOULDBLOCK instead, which matters because the thread that would sleep is also the one that
    // raises the interrupts. The count in `moved` comes from the residue, so it is set on failure
    // too and shows partial transfers.
    int xfer(bool write, void* buf, size_t n, size_t* moved = nullptr, int ioflag = IO_NDELAY) {
        struct iovec iov = {buf, n};
        struct uio uio = {};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_resid = n;
        uio.uio_rw = write ? UIO_WRITE : UIO_READ;
        uio_setup_sysspace(&uio);
        const int error = write ? audiowrite(dev(AUDIO_DEVICE), &uio, ioflag) : audioread(dev(AUDIO_DEVICE), &uio, ioflag);
        if (moved != nullptr) *moved = n - uio.uio_resid;
        return error;
    }
    // 16-bit mono play of `encoding` at 8000 Hz in 64-byte blocks, the
    // mode left as the open made it unless `mode` is given.
    void open_play(unsigned encoding, uint32_t mode = ~0u) {
        ASSERT_EQ(open(FWRITE), 0);
        struct audio_settings ai = unspecified();
        ai.play.encoding = encoding;
        ai.play.precision = 16;
        // 64 bytes are 32 mono frames of 16 bits, 4 ms at 8000 Hz; small blocks let a test follow
        // single blocks by hand.
        ai.blocksize = 64;
        // The default ~0u equals the unspecified value, so omitting the argument really leaves the
        // mode as it was.
        ai.mode = mode;
        ASSERT_EQ(set(ai), 0);
    }
    // Little-endian: the hardware's own format, so no filter sits between.
    void plain_play(unsigned mode) {
        ASSERT_NO_FATAL_FAILURE(open_play(AUDIO_ENCODING_SLINEAR_LE, mode));
        // A matching format gives an empty chain, so writes land straight in the ring; a test that
        // sets hw.extra_play gets exactly that one filter in between.
        ASSERT_EQ(sc()->play_nfilters, hw.extra_play != nullptr ? 1 : 0);
        ASSERT_EQ(sc()->play_ring.blksize, 64);
    }
    // The same for recording, the mode left as the open made it.
    void plain_record() {
        ASSERT_EQ(open(FREAD), 0);
        struct audio_settings ai = unspecified();
        ai.record.encoding = AUDIO_ENCODING_SLINEAR_LE;
        ai.record.precision = 16;
        ai.blocksize = 64;
        ASSERT_EQ(set(ai), 0);
    }
};

// Consecutive byte values, so a lost, repeated or swapped byte shows up in a comparison. Values
// wrap after 255: 256 bytes from 0x40 run to 0xff and go on from 0.
std::vector<uint8_t> pattern(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(first + i);
    return v;
}

// ---- Parameters.

TEST(audio_check_params, normalises_and_rejects) {
    struct row {
        // `prec` is the stored width and `valid` the significant bits in it, which may be fewer
        // (20 in 24) but not more. `enc_after` is compared only for rows that succeed.
        unsigned enc, prec, valid, ch;
        int error;
        unsigned enc_after;
    };
    const row rows[] = {
        {AUDIO_ENCODING_ULINEAR, 16, 16, 2, 0, AUDIO_ENCODING_ULINEAR_LE},
        {AUDIO_ENCODING_SLINEAR, 16, 16, 2, 0, AUDIO_ENCODING_SLINEAR_LE},
        {AUDIO_ENCODING_SLINEAR_BE, 8, 8, 1, 0, AUDIO_ENCODING_SLINEAR_LE},
        {AUDIO_ENCODING_ULINEAR_BE, 8, 8, 1, 0, AUDIO_ENCODING_ULINEAR_LE},
        {AUDIO_ENCODING_ULINEAR_BE, 16, 16, 1, 0, AUDIO_ENCODING_ULINEAR_BE},
        {AUDIO_ENCODING_LEGACY_LINEAR, 8, 8, 1, 0, AUDIO_ENCODING_ULINEAR_LE},
        {AUDIO_ENCODING_LEGACY_LINEAR, 16, 16, 1, 0, AUDIO_ENCODING_SLINEAR_LE},
        {AUDIO_ENCODING_LEGACY_U8, 8, 8, 1, 0, AUDIO_ENCODING_ULINEAR_LE},
        {AUDIO_ENCODING_LEGACY_U8, 16, 16, 1, EINVAL, 0},
        {AUDIO_ENCODING_SLINEAR_LE, 12, 12, 1, EINVAL, 0},
        {AUDIO_ENCODING_SLINEAR_LE, 16, 24, 1, EINVAL, 0},  // more valid bits than stored
        {AUDIO_ENCODING_SLINEAR_LE, 24, 20, 12, 0, AUDIO_ENCODING_SLINEAR_LE},
        {AUDIO_ENCODING_SLINEAR_LE, 16, 16, 0, EINVAL, 0},
        {AUDIO_ENCODING_SLINEAR_LE, 16, 16, 13, EINVAL, 0},
        {AUDIO_ENCODING_ULAW, 16, 16, 1, EINVAL, 0},
        {AUDIO_ENCODING_ALAW, 8, 8, 1, 0, AUDIO_ENCODING_ALAW},
        {AUDIO_ENCODING_ADPCM, 4, 4, 1, 0, AUDIO_ENCODING_ADPCM},
        {AUDIO_ENCODING_ADPCM, 16, 16, 1, EINVAL, 0},
        {AUDIO_ENCODING_AC3, 3, 3, 1, 0, AUDIO_ENCODING_AC3},
        {AUDIO_ENCODING_NONE, 8, 8, 1, EINVAL, 0},
        {19, 8, 8, 1, EINVAL, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "encoding " << r.enc << " precision " << r.prec << " channels " << r.ch);
        struct audio_format_params p = {8000, r.enc, r.prec, r.valid, r.ch};
        EXPECT_EQ(audio_check_params(&p), r.error);
        if (r.error == 0) {
            EXPECT_EQ(p.encoding, r.enc_after);
        }
    }
    // The table runs every row at 8000 Hz, so the zero rate is tried separately, with an otherwise
    // valid mu-law format.
    struct audio_format_params zero_rate = {0, AUDIO_ENCODING_ULAW, 8, 8, 1};
    EXPECT_EQ(audio_check_params(&zero_rate), EINVAL);
}

// Settings are checked as a whole before any of them is applied: a bad format in either direction
// must also stop the valid play gain in the same request.
TEST_F(audio_paths, invalid_settings_change_nothing) {
    attach();
    const struct audio_settings before = get();
    struct row {
        const char* what;
        unsigned rate, enc, prec, ch;
    };
    const row rows[] = {
        {"precision 12", AUDIO_UNSPEC32, AUDIO_ENCODING_SLINEAR_LE, 12, AUDIO_UNSPEC32},
        {"13 channels", AUDIO_UNSPEC32, AUDIO_UNSPEC32, AUDIO_UNSPEC32, 13},
        {"no channels", AUDIO_UNSPEC32, AUDIO_UNSPEC32, AUDIO_UNSPEC32, 0},
        {"mu-law at 16", AUDIO_UNSPEC32, AUDIO_ENCODING_ULAW, 16, AUDIO_UNSPEC32},
        {"rate 0", 0, AUDIO_UNSPEC32, AUDIO_UNSPEC32, AUDIO_UNSPEC32},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each bad format is tried in both directions, since a check of the play half alone would
        // let a bad record half through after play had already been changed.
        for (bool play : {true, false}) {
            struct audio_settings ai = unspecified();
            struct audio_dir_info* d = play ? &ai.play : &ai.record;
            d->sample_rate = r.rate;
            d->encoding = r.enc;
            d->precision = r.prec;
            d->channels = r.ch;
            ai.play.gain = 10;  // a later step that must not run either
            // Cleared for each attempt, so that a single mixer write made by the rejected request
            // is enough to fail the check below.
            hw.writes.clear();
            EXPECT_EQ(set(ai), EINVAL);
            EXPECT_TRUE(hw.writes.empty());
            const struct audio_settings after = get();
            EXPECT_EQ(memcmp(&after, &before, sizeof(after)), 0);
        }
    }
}

// What is read back is the normalised name, not the one that was asked for: plain unsigned at 16
// bits returns as little-endian, and signed big-endian at 8 bits as signed little-endian.
TEST_F(audio_paths, settings_store_normalised_encodings) {
    attach();
    struct audio_settings ai = unspecified();
    ai.play.encoding = AUDIO_ENCODING_ULINEAR;
    ai.play.precision = 16;
    ai.record.encoding = AUDIO_ENCODING_SLINEAR_BE;
    ai.record.precision = 8;
    ASSERT_EQ(set(ai), 0);
    const struct audio_settings got = get();
    EXPECT_EQ(got.play.encoding, unsigned(AUDIO_ENCODING_ULINEAR_LE));
    EXPECT_EQ(got.record.encoding, unsigned(AUDIO_ENCODING_SLINEAR_LE));
    EXPECT_EQ(got.record.precision, 8u);
}

// ---- Chains.

TEST_F(audio_paths, big_endian_play_on_little_endian_hardware_swaps_bytes) {
    attach();
    ASSERT_NO_FATAL_FAILURE(open_play(AUDIO_ENCODING_SLINEAR_BE));
    ASSERT_EQ(sc()->play_nfilters, 1);
    EXPECT_EQ(sc()->play_filters[0]->base.fetch_to, swap_bytes_fetch_to);
    EXPECT_EQ(sc()->play_ring.s.param.encoding, unsigned(AUDIO_ENCODING_SLINEAR_LE));
    // Writes enter the chain at play_ustream. With a filter present that is the first intermediate
    // stream; without one it would be the ring itself.
    EXPECT_EQ(sc()->play_ustream, &sc()->play_streams[0]);
    EXPECT_EQ(sc()->play_streams[0].param.encoding, unsigned(AUDIO_ENCODING_SLINEAR_BE));

    std::vector<uint8_t> data = pattern(128, 1);
    ASSERT_EQ(xfer(true, data.data(), data.size()), 0);
    EXPECT_EQ(get().play.samples, 128u);  // through the filter
    ASSERT_TRUE(hw.play_block());
    ASSERT_TRUE(hw.play_block());
    ASSERT_EQ(hw.played.size(), 128u);
    for (size_t i = 0; i < 128; i += 2) {
        EXPECT_EQ(hw.played[i], data[i + 1]) << i;
        EXPECT_EQ(hw.played[i + 1], data[i]) << i;
    }
}

TEST_F(audio_paths, mu_law_defaults_play_through_a_decoder) {
    attach();
    ASSERT_EQ(open(FWRITE), 0);
    // The defaults (8000 Hz mu-law mono) on 16-bit hardware: one decoder.
    ASSERT_EQ(sc()->play_nfilters, 1);
    // Mu-law is one byte a sample while the ring holds two, so the block size below follows the
    // ring: 8000 frames x 2 bytes / 20 = 800.
    EXPECT_EQ(sc()->play_ring.s.param.precision, 16u);
    EXPECT_EQ(sc()->play_ring.blksize, 800);  // 50 ms of the hardware format
}

// A new chain has to be complete before the old one is given up, so a factory failure leaves the
// filter, its stream and the reported encoding as they were.
TEST_F(audio_paths, failed_chain_construction_keeps_the_old_chain) {
    attach();
    ASSERT_EQ(open(FWRITE), 0);
    struct stream_filter* const old = sc()->play_filters[0];
    ASSERT_EQ(sc()->play_nfilters, 1);
    hw.bad_factory = true;
    struct audio_settings ai = unspecified();
    ai.play.encoding = AUDIO_ENCODING_SLINEAR_BE;
    ai.play.precision = 16;
    EXPECT_EQ(set(ai), EINVAL);
    EXPECT_EQ(sc()->play_nfilters, 1);
    // The count alone could not tell, since a replacement chain would also have one filter; the
    // pointer shows that the old one is still in place.
    EXPECT_EQ(sc()->play_filters[0], old);
    EXPECT_EQ(get().play.encoding, unsigned(AUDIO_ENCODING_ULAW));
}

TEST_F(audio_paths, failing_filter_fails_the_write_and_plays_nothing) {
    attach();
    hw.failing_filter = true;
    ASSERT_NO_FATAL_FAILURE(open_play(AUDIO_ENCODING_SLINEAR_LE));
    ASSERT_EQ(sc()->play_nfilters, 1);
    // Four whole blocks, more than enough to start playback had any of it reached the ring; the
    // filter's EIO has to come back from the write itself.
    std::vector<uint8_t> data = pattern(256, 1);
    EXPECT_EQ(xfer(true, data.data(), data.size()), EIO);
    EXPECT_EQ(sc()->play_ring.s.used, 0);
    EXPECT_FALSE(hw.play.running);
}

// ---- Gain, balance, monitor.

TEST_F(audio_paths, gain_and_balance_reach_the_master_and_read_back) {
    struct row {
        unsigned gain, balance;
        bool mono;
        int left, right;  // the register file after the write
        unsigned gain_back, balance_back;
    };
    const row rows[] = {
        {200, 0, false, 200, 0, 200, 0},
        {200, 32, false, 200, 200, 200, 32},
        {200, 64, false, 0, 200, 200, 64},
        {100, 48, false, 50, 100, 100, 48},
        {300, 100, false, 0, 255, 255, 64},  // clamped to the byte and balance ranges
        {200, 0, true, 100, 100, 100, 32},   // one channel: the average
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.gain << "/" << r.balance << (r.mono ? " mono" : ""));
        // The channel count of the master is settled before the attach, so each row runs on a
        // device of its own. In the one-channel row 200 and 0 average to 100, and balance can only
        // read back as the centre, 32.
        if (r.mono) hw.mono_only.insert(master);
        hw.regs[master].un.value.num_channels = r.mono ? 1 : 2;
        attach();
        struct audio_settings ai = unspecified();
        ai.play.gain = r.gain;
        ai.play.balance = uint8_t(r.balance);
        ASSERT_EQ(set(ai), 0);
        const struct mixer_control& m = hw.regs[master];
        EXPECT_EQ(m.un.value.level[0], r.left);
        if (!r.mono) {
            EXPECT_EQ(m.un.value.level[1], r.right);
        }
        const struct audio_settings got = get();
        EXPECT_EQ(got.play.gain, r.gain_back);
        EXPECT_EQ(got.play.balance, r.balance_back);
        EXPECT_EQ(config_detach(child, CFDETACH_FORCE), 0);
        child = nullptr;
        // This empties the whole set, including the monitor entry made in SetUp; a row that
        // checked the monitor would have to put it back.
        hw.mono_only.clear();
    }
}

TEST_F(audio_paths, monitor_gain_is_a_one_channel_value) {
    attach();
    struct audio_settings ai = unspecified();
    // Unlike the play gain, which is clamped (300 becomes 255), this value is cut to its low byte:
    // 0x1a7 becomes 0xa7, not 0xff.
    ai.monitor_gain = 0x1a7;  // the low byte is the level
    ASSERT_EQ(set(ai), 0);
    EXPECT_EQ(hw.regs[monitor].un.value.num_channels, 1);
    EXPECT_EQ(hw.regs[monitor].un.value.level[0], 0xa7);
    EXPECT_EQ(get().monitor_gain, 0xa7u);
}

TEST_F(audio_paths, mixer_write_commits_and_read_returns_the_register) {
    attach();
    struct mixer_control mc = {};
    mc.dev = master;
    mc.type = AUDIO_MIXER_VALUE;
    mc.un.value.num_channels = 2;
    mc.un.value.level[0] = 9;
    mc.un.value.level[1] = 11;
    ASSERT_EQ(ioctl(MIXER_REQ_WRITE, &mc, MIXER_DEVICE), 0);
    struct mixer_control back = {};
    back.dev = master;
    back.type = AUDIO_MIXER_VALUE;
    back.un.value.num_channels = 2;
    ASSERT_EQ(ioctl(MIXER_REQ_READ, &back, MIXER_DEVICE), 0);
    EXPECT_EQ(back.un.value.level[1], 11);
    struct mixer_device_info mi = {};
    // One past the last control. ENXIO here is what ends a caller's walk over indices 0, 1, 2 and
    // so on.
    mi.index = int(hw.devs.size());
    EXPECT_EQ(ioctl(MIXER_REQ_DEVINFO, &mi, MIXER_DEVICE), ENXIO);
    int dummy = 0;
    EXPECT_EQ(ioctl(AUDIO_REQ_FLUSH, &dummy, MIXER_DEVICE), EINVAL);  // not a mixer request
}

// Ports are bit masks in the settings whatever the mixer uses underneath: an enumeration holds one
// ordinal, a set holds a mask. The controls are added before attach(), so they are there when the
// driver looks at its mixer.
TEST_F(audio_paths, ports_of_an_enumeration_and_of_a_set) {
    // Record: an enumeration over mic and line, each with its own level.
    const int rec = hw.add_dev("record", AUDIO_MIXER_CLASS, -1);
    const int source = hw.add_choice("source", rec, true, {{"mic", 0}, {"line", 1}});
    const int mic = hw.add_value("mic", rec, 2);
    const int line = hw.add_value("line", rec, 2);
    // Play: a set over speaker and headphones, no levels of their own.
    const int outputs = hw.devs[size_t(master)].mixer_class;
    // The set joins the master's own class, whose index is taken from the master's entry because
    // SetUp kept it in a local variable.
    const int select = hw.add_choice("select", outputs, false, {{"speaker", 1}, {"headphones", 2}});
    attach();
    // Two ports on each side give 1 | 2 = 3: microphone and line for recording, speaker and
    // headphones for playing.
    EXPECT_EQ(get().record.avail_ports, 3u);
    EXPECT_EQ(get().play.avail_ports, 3u);

    struct row {
        bool play;
        uint32_t port;
        int error;
        uint32_t port_back;
    };
    // The rows run in order on one device, and a rejected request must leave the port of the row
    // before it. That is why the rows with EINVAL expect 2 or 3 back instead of what they asked
    // for.
    const row rows[] = {
        {false, 2, 0, 2},       // line
        {false, 3, EINVAL, 2},  // one port only on an enumeration
        {false, 4, EINVAL, 2},  // cd: not on this mixer
        {false, 1, 0, 1},
        {true, 3, 0, 3},        // both outputs
        {true, 4, EINVAL, 3},
        {true, 0, 0, 0},        // a set may be emptied
        {true, 2, 0, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << (r.play ? "play " : "record ") << r.port);
        struct audio_settings ai = unspecified();
        (r.play ? ai.play : ai.record).port = r.port;
        EXPECT_EQ(set(ai), r.error);
        const struct audio_settings got = get();
        EXPECT_EQ((r.play ? got.play : got.record).port, r.port_back);
    }
    // The registers hold the last accepted rows: record port 1 is the microphone, ordinal 0 of the
    // enumeration, and play port 2 is the headphones, mask 2 of the set.
    EXPECT_EQ(hw.regs[source].un.ord, 0);
    EXPECT_EQ(hw.regs[select].un.mask, 2);

    // The record gain lands on the selected port's level; the play gain, with
    // no per-port level, on the master.
    struct audio_settings ai = unspecified();
    ai.record.gain = 90;
    ai.play.gain = 70;
    ASSERT_EQ(set(ai), 0);
    // Only the microphone, the selected source, takes the 90; the line level stays 0, and the gain
    // read back comes from the same selected control.
    EXPECT_EQ(hw.regs[mic].un.value.level[0], 90);
    EXPECT_EQ(hw.regs[line].un.value.level[0], 0);
    EXPECT_EQ(hw.regs[master].un.value.level[1], 70);
    EXPECT_EQ(get().record.gain, 90u);
}

// ---- Block size and water marks.

TEST_F(audio_paths, block_size_requests) {
    attach();
    struct row {
        uint32_t blocksize;
        int expect;
    };
    // 0xfffffff0 would be -16 as a signed 32-bit number, so the limit has to be applied before the
    // value is narrowed to an int. The last row also shows that 0 drops an earlier explicit size
    // rather than keeping it.
    const row rows[] = {
        {40000, 21840},  // a third of the ring, in 16-byte steps
        {5, 32},
        {1000, 992},
        {0xfffffff0u, 21840},  // far too big is still one third
        {0, 800},              // back to 50 ms of the hardware format
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.blocksize);
        struct audio_settings ai = unspecified();
        ai.blocksize = r.blocksize;
        ASSERT_EQ(set(ai), 0);
        EXPECT_EQ(get().blocksize, uint32_t(r.expect));
        // The size is applied to both rings, so the record side is checked against the same
        // number.
        EXPECT_EQ(sc()->rec_ring.blksize, r.expect);
    }
}

// Settings give the marks in blocks, and here 65536 / 1024 = 64 of them. High water is limited to
// 2..64 first and low water then pushed under it: 10/200 becomes 10/63 and finally 10/9. Keeping
// low below high leaves room between stopping a writer and waking it.
TEST_F(audio_paths, water_marks_in_blocks) {
    attach();
    struct audio_settings ai = unspecified();
    ai.blocksize = 1024;
    ASSERT_EQ(set(ai), 0);
    const uint32_t nblks = uint32_t(sc()->play_ring.nblks);
    ASSERT_EQ(nblks, 64u);
    struct row {
        uint32_t hi, lo, hi_back, lo_back;
    };
    // Marks carry over from row to row. The last row leaves high water unspecified and so still
    // sees the 64 set by the row before it, while a low water of 0 is accepted as a real value.
    const row rows[] = {
        {1, AUDIO_UNSPEC32, 2, 1},          // at least two blocks; low water follows below it
        {10, 4, 10, 4},
        {10, 200, 10, 9},                   // low at most count - 1, then below high water
        {1000, 1000, nblks, nblks - 1},
        {AUDIO_UNSPEC32, 0, nblks, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.hi << "/" << r.lo);
        ai = unspecified();
        ai.hiwat = r.hi;
        ai.lowat = r.lo;
        ASSERT_EQ(set(ai), 0);
        const struct audio_settings got = get();
        EXPECT_EQ(got.hiwat, r.hi_back);
        EXPECT_EQ(got.lowat, r.lo_back);
    }
}

// ---- Data paths.

TEST_F(audio_paths, zero_length_write_counts_end_of_file) {
    attach();
    ASSERT_EQ(open(FWRITE), 0);
    uint8_t b = 0;
    ASSERT_EQ(xfer(true, &b, 0), 0);
    ASSERT_EQ(xfer(true, &b, 0), 0);
    EXPECT_EQ(get().play.eof, 2u);
}

// When data runs out the driver queues silence and counts it as dropped. In real-time mode later
// writes then lose as many bytes, which keeps the sound on its original schedule; with
// AUMODE_PLAY_ALL nothing is thrown away and the sound is merely late.
TEST_F(audio_paths, underrun_plays_silence_and_later_writes_lose_as_much) {
    for (bool play_all : {false, true}) {
        SCOPED_TRACE(play_all ? "play all" : "real time");
        // The hardware object outlives the device of the first round, so its recording of played
        // bytes is emptied before the second.
        hw.played.clear();
        attach();
        plain_play(play_all ? AUMODE_PLAY | AUMODE_PLAY_ALL : AUMODE_PLAY);
        std::vector<uint8_t> first = pattern(128, 1);
        ASSERT_EQ(xfer(true, first.data(), first.size()), 0);
        ASSERT_TRUE(hw.play.running);
        for (int i = 0; i < 3; i++) ASSERT_TRUE(hw.play_block());
        // Two blocks of data, then one of silence; two blocks were missing.
        EXPECT_EQ(std::vector<uint8_t>(hw.played.begin(), hw.played.begin() + 128), first);
        EXPECT_EQ(std::vector<uint8_t>(hw.played.begin() + 128, hw.played.end()), std::vector<uint8_t>(64, 0));
        int drops = 0;
        ASSERT_EQ(ioctl(AUDIO_REQ_PLAY_DROPS, &drops), 0);
        // The driver stays one block ahead of the hardware. The interrupts after blocks two and
        // three each found no data and queued 64 bytes of silence, which makes 128, although only
        // one such block has been heard so far.
        EXPECT_EQ(drops, 128);
        EXPECT_EQ(get().play.error, 1);

        std::vector<uint8_t> second = pattern(256, 0x40);
        size_t moved = 0;
        ASSERT_EQ(xfer(true, second.data(), second.size(), &moved), 0);
        // The write reports full success even when its first bytes are discarded, so the caller
        // sees no short count.
        EXPECT_EQ(moved, second.size());
        ASSERT_TRUE(hw.play_block());  // the silence the underrun queued
        ASSERT_TRUE(hw.play_block());
        const std::vector<uint8_t> heard(hw.played.end() - 64, hw.played.end());
        // In real time the first 128 of the 256 bytes pay for the silence, so the next block heard
        // starts with 0x40 + 128 = 0xc0; with play-all it starts with 0x40.
        const size_t lost = play_all ? 0 : 128;
        EXPECT_EQ(heard, std::vector<uint8_t>(second.begin() + long(lost), second.begin() + long(lost) + 64));
        EXPECT_EQ(config_detach(child, CFDETACH_FORCE), 0);
        child = nullptr;
    }
}

// Unsigned formats are silent at mid-scale, not at zero, so 16 bits little-endian repeats 00 80
// and 24 bits ends in 80. An area of 5 bytes holds two such samples, and the odd byte left over is
// filled with 80. Signed formats are plain zeros.
TEST_F(audio_paths, silence_patterns) {
    struct row {
        unsigned enc, prec;
        int n;
        std::vector<uint8_t> bytes;
    };
    const row rows[] = {
        {AUDIO_ENCODING_ULAW, 8, 3, {0x7f, 0x7f, 0x7f}},
        {AUDIO_ENCODING_ALAW, 8, 2, {0x55, 0x55}},
        {AUDIO_ENCODING_ULINEAR_LE, 8, 2, {0x80, 0x80}},
        {AUDIO_ENCODING_ULINEAR_LE, 16, 5, {0x00, 0x80, 0x00, 0x80, 0x80}},
        {AUDIO_ENCODING_ULINEAR_BE, 16, 4, {0x80, 0x00, 0x80, 0x00}},
        {AUDIO_ENCODING_ULINEAR_LE, 24, 3, {0x00, 0x00, 0x80}},
        {AUDIO_ENCODING_SLINEAR_LE, 16, 4, {0, 0, 0, 0}},
        {AUDIO_ENCODING_SLINEAR_BE, 16, 2, {0, 0}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.enc << "/" << r.prec);
        struct audio_format_params p = {8000, r.enc, r.prec, r.prec, 1};
        // One byte more than the fill is told about, preset to 0xee, to catch a fill that writes
        // past its length.
        std::vector<uint8_t> buf(size_t(r.n) + 1, 0xee);
        audio_fill_silence(&p, buf.data(), r.n);
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.end() - 1), r.bytes);
        EXPECT_EQ(buf.back(), 0xee);  // nothing past the area
    }
}

// Shared with the draining thread through a pointer and kept on the test's stack, so the thread
// has to finish before the test returns. `result` stays -1 until the request comes back, which is
// how a test sees that it is still asleep.
struct drain_job {
    dev_t dev;
    int result = -1;
};

// Drain sleeps until the hardware has caught up, and the test has to raise the interrupts
// meanwhile, so the request runs on a second thread.
void drain_thread(void* arg) {
    auto* job = static_cast<drain_job*>(arg);
    job->result = audioioctl(job->dev, AUDIO_REQ_DRAIN, nullptr, 0, nullptr);
}

// Ten bytes are not enough to start playback, so drain itself has to pad them to 64 and start the
// hardware; otherwise it would wait for an interrupt that cannot come.
TEST_F(audio_paths, drain_pads_a_short_block_starts_and_waits_for_the_first_silence) {
    attach();
    plain_play(AUMODE_PLAY | AUMODE_PLAY_ALL);
    std::vector<uint8_t> data = pattern(10, 1);
    ASSERT_EQ(xfer(true, data.data(), data.size()), 0);
    EXPECT_FALSE(hw.play.running);  // less than a block

    drain_job job{dev(AUDIOCTL_DEVICE)};
    host::thread_start("drain", drain_thread, &job, 50);
    host::run_ready();
    ASSERT_TRUE(hw.play.running);
    EXPECT_EQ(job.result, -1);  // waiting
    ASSERT_TRUE(hw.play_block());  // the padded block leaves; the next is silence
    // Soft interrupts queued by the block's interrupt run first, so that a sleeper they wake is
    // ready when the threads get their turn.
    host::softints_run();
    host::run_all();
    EXPECT_EQ(job.result, 0);
    EXPECT_EQ(hw.drains, 1);
    std::vector<uint8_t> want = data;
    want.resize(64, 0);
    EXPECT_EQ(std::vector<uint8_t>(hw.played.begin(), hw.played.begin() + 64), want);
}

// The silence padding a short last block is not the device running dry:
// the block's samples are still to play when it is written.
TEST_F(audio_paths, drain_waits_for_a_padded_last_block_to_play) {
    attach();
    plain_play(AUMODE_PLAY | AUMODE_PLAY_ALL);
    std::vector<uint8_t> data = pattern(64 + 10, 1);
    ASSERT_EQ(xfer(true, data.data(), data.size()), 0);
    ASSERT_TRUE(hw.play.running);

    drain_job job{dev(AUDIOCTL_DEVICE)};
    host::thread_start("drain", drain_thread, &job, 50);
    host::run_ready();
    EXPECT_EQ(job.result, -1);
    ASSERT_TRUE(hw.play_block());  // the full block leaves; the short one is padded
    host::softints_run();
    host::run_ready();
    EXPECT_EQ(job.result, -1);  // its ten bytes have not played yet
    ASSERT_TRUE(hw.play_block());
    host::softints_run();
    host::run_all();
    EXPECT_EQ(job.result, 0);
    std::vector<uint8_t> want = data;
    want.resize(128, 0);
    ASSERT_GE(hw.played.size(), 128u);
    EXPECT_EQ(std::vector<uint8_t>(hw.played.begin(), hw.played.begin() + 128), want);
}

TEST_F(audio_paths, record_reads_what_the_hardware_delivered) {
    attach();
    ASSERT_NO_FATAL_FAILURE(plain_record());
    uint8_t buf[100];
    size_t moved = 0;
    // There is nothing to read yet, but the attempt is what starts the recording hardware; without
    // it rec_block() would have nothing running to finish.
    EXPECT_EQ(xfer(false, buf, sizeof(buf), &moved), EWOULDBLOCK);
    ASSERT_TRUE(hw.rec.running);
    ASSERT_TRUE(hw.rec_block(0x33));
    ASSERT_TRUE(hw.rec_block(0x34));
    int ready = 0;
    ASSERT_EQ(ioctl(FIONREAD, &ready), 0);
    EXPECT_EQ(ready, 128);
    struct audio_position pos = {};
    ASSERT_EQ(ioctl(AUDIO_REQ_REC_POSITION, &pos), 0);
    // `bytes` is the running total and `offset` the place in the ring where the next block goes,
    // while `blocks` is reset by the query itself. The second query therefore finds 0 with no
    // block in between.
    EXPECT_EQ(pos.bytes, 128u);
    EXPECT_EQ(pos.blocks, 2u);
    EXPECT_EQ(pos.offset, 128u);
    ASSERT_EQ(ioctl(AUDIO_REQ_REC_POSITION, &pos), 0);
    EXPECT_EQ(pos.blocks, 0u);  // counted since the previous query
    moved = 0;
    (void)xfer(false, buf, sizeof(buf), &moved);
    // The read crosses a block boundary: 64 bytes of 0x33 and then 36 of 0x34, with 28 left in the
    // ring.
    EXPECT_EQ(moved, 100u);
    EXPECT_EQ(buf[0], 0x33);
    EXPECT_EQ(buf[63], 0x33);
    EXPECT_EQ(buf[64], 0x34);
    EXPECT_EQ(buf[99], 0x34);
}

// Without the full-duplex property an open for both directions ends up playing. Reads then hand
// out silence in step with the blocks played, so a program that reads to keep time still works.
TEST_F(audio_paths, half_duplex_read_returns_silence_at_the_pace_of_playback) {
    hw.props = AUDIO_PROP_PLAYBACK | AUDIO_PROP_CAPTURE;
    attach();
    ASSERT_EQ(open(FREAD | FWRITE), 0);
    EXPECT_EQ(sc()->mode & (AUMODE_PLAY | AUMODE_RECORD), AUMODE_PLAY);
    struct audio_settings ai = unspecified();
    ai.play.encoding = AUDIO_ENCODING_SLINEAR_LE;
    ai.play.precision = 16;
    ai.blocksize = 64;
    ASSERT_EQ(set(ai), 0);
    uint8_t buf[100];
    size_t moved = 0;
    EXPECT_EQ(xfer(false, buf, sizeof(buf), &moved), EWOULDBLOCK);
    std::vector<uint8_t> data = pattern(128, 1);
    ASSERT_EQ(xfer(true, data.data(), data.size()), 0);
    ASSERT_TRUE(hw.play_block());
    // Preset to a value that is not silence, so the checks below can tell the 64 bytes that were
    // delivered from the 36 that were not touched.
    memset(buf, 0xee, sizeof(buf));
    (void)xfer(false, buf, sizeof(buf), &moved);
    EXPECT_EQ(moved, 64u);  // one block was played
    // Without independent parameters the record side took the play format.
    EXPECT_EQ(get().record.encoding, unsigned(AUDIO_ENCODING_SLINEAR_LE));
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[63], 0);
    EXPECT_EQ(buf[64], 0xee);
    EXPECT_EQ(xfer(false, buf, 1, &moved), EWOULDBLOCK);  // nothing more until the next block
}

// A copying filter during whose pull the hardware finishes a block, as an
// interrupt would while a write copies with the locks released.
phw* interrupting_hw;
// Pulls from the stage before it into its own source stream, then moves as much as fits into
// `dst`. The interrupt comes between the two, when the new bytes have left the writer but are not
// yet in the ring.
int interrupting_copy_fetch(struct audio_softc* sc, struct stream_fetcher* self, struct audio_stream* dst, int max) {
    // The fetcher is the `base` member of stream_filter, and this cast depends on it being the
    // first one.
    auto* f = reinterpret_cast<struct stream_filter*>(self);
    const int error = f->prev->fetch_to(sc, f->prev, f->src, max);
    if (error != 0) return error;
    if (interrupting_hw != nullptr) {
        (void)interrupting_hw->play_block();
        interrupting_hw = nullptr;
    }
    struct audio_stream* src = f->src;
    // Stops at whichever comes first, an empty source or a full destination; what is left stays in
    // the source for the next pull. audio_stream_add wraps the pointers at the end of the buffer,
    // and both counts must move with them.
    while (src->used > 0 && audio_stream_get_space(dst) > 0) {
        *dst->inp = *src->outp;
        dst->inp = audio_stream_add(dst, dst->inp, 1);
        src->outp = audio_stream_add(src, src->outp, 1);
        src->used--;
        dst->used++;
    }
    return 0;
}
struct stream_filter* interrupting_copy(struct audio_softc*, const struct audio_format_params*,
                                        const struct audio_format_params*) {
    // The copy keeps no state of its own between calls, so the factory without a context is enough
    // and both formats can be ignored.
    return auconv_nocontext_filter_factory(interrupting_copy_fetch);
}

// After 96 bytes the second block is half full when the interrupt wants it. The interrupted write
// has to add its 16 bytes and then pad, so that block is 32 old bytes, 16 new ones and 16 of
// silence.
TEST_F(audio_paths, block_cut_short_by_an_interrupt_is_padded_with_silence) {
    attach();
    hw.extra_play = interrupting_copy;
    plain_play(AUMODE_PLAY | AUMODE_PLAY_ALL);
    ASSERT_EQ(sc()->play_nfilters, 1);
    // Marks the whole ring, so a byte nobody filled is played as 0xee. It has to happen before the
    // first write, whose data goes into the same memory.
    memset(sc()->play_ring.s.start, 0xee, sc()->play_ring.s.bufsize);
    std::vector<uint8_t> first = pattern(96, 1);
    ASSERT_EQ(xfer(true, first.data(), first.size()), 0);
    ASSERT_TRUE(hw.play.running);
    // Half a block is left when the block ends during the next copy.
    interrupting_hw = &hw;
    std::vector<uint8_t> second = pattern(16, 0x80);
    ASSERT_EQ(xfer(true, second.data(), second.size()), 0);
    // Confirms that the interrupt really came during the write; without it the test would pass
    // through the ordinary path.
    EXPECT_EQ(interrupting_hw, nullptr);
    // The interrupt leaves a note that the block is incomplete, and the writer must have dealt
    // with it by the time it returns.
    EXPECT_FALSE(sc()->play_ring.needfill);
    ASSERT_TRUE(hw.play_block());
    ASSERT_EQ(hw.played.size(), 128u);
    std::vector<uint8_t> want(first.begin() + 64, first.end());
    want.insert(want.end(), second.begin(), second.end());
    want.resize(64, 0);  // the rest of the block: silence, not stale bytes
    EXPECT_EQ(std::vector<uint8_t>(hw.played.begin() + 64, hw.played.end()), want);
}

TEST_F(audio_paths, writer_past_a_full_stream_does_not_spin) {
    // Three-channel frames through a copying filter: the user stream is
    // trimmed to whole frames, below a high water of the whole ring.
    hw.add_format(AUMODE_PLAY, AUDIO_ENCODING_SLINEAR_LE, 16, 3, 4000, 48000);
    // With interrupting_hw null this only copies; it is here to put a separate user stream in
    // front of the ring.
    hw.extra_play = interrupting_copy;
    attach();
    ASSERT_EQ(open(FWRITE), 0);
    struct audio_settings ai = unspecified();
    ai.play.encoding = AUDIO_ENCODING_SLINEAR_LE;
    ai.play.precision = 16;
    ai.play.channels = 3;
    ai.blocksize = 64;
    ai.hiwat = 100000;
    ai.mode = AUMODE_PLAY | AUMODE_PLAY_ALL;
    ASSERT_EQ(set(ai), 0);
    ASSERT_GE(sc()->play_nfilters, 1);
    const struct audio_stream* us = sc()->play_ustream;
    ASSERT_LT(us->end - us->start, sc()->play_ring.hiwat);
    // Three rings' worth, more than the user stream and the ring can hold together, so the write
    // must run out of room and return.
    std::vector<uint8_t> data(3 * 65536, 0);
    size_t moved = 0;
    EXPECT_EQ(xfer(true, data.data(), data.size(), &moved), EWOULDBLOCK);
    // More than the user stream alone can hold went in, so data was passed on to the ring during
    // the write instead of just filling the first buffer.
    EXPECT_GT(moved, size_t(us->end - us->start));
    EXPECT_LT(moved, data.size());
    EXPECT_TRUE(hw.play.running);
}

// The ring keeps one block free for the hardware to write into, so of N + 2 blocks delivered only
// N - 1 remain and three are dropped. The newest sound is kept, and a reader continues with block
// 3.
TEST_F(audio_paths, record_overrun_drops_the_oldest_block) {
    attach();
    ASSERT_NO_FATAL_FAILURE(plain_record());
    uint8_t buf[64];
    EXPECT_EQ(xfer(false, buf, sizeof(buf)), EWOULDBLOCK);
    const int blocks = sc()->rec_ring.nblks;
    // Each block is filled with its own number. With more than 256 blocks the numbers repeat, so
    // the drop count is checked as well as the first byte read.
    for (int i = 0; i < blocks + 2; i++) ASSERT_TRUE(hw.rec_block(uint8_t(i)));
    int drops = 0;
    ASSERT_EQ(ioctl(AUDIO_REQ_REC_DROPS, &drops), 0);
    EXPECT_EQ(drops, 3 * 64);
    EXPECT_EQ(sc()->rec_ring.s.used, (blocks - 1) * 64);
    size_t moved = 0;
    ASSERT_EQ(xfer(false, buf, sizeof(buf), &moved), 0);
    EXPECT_EQ(moved, 64u);
    EXPECT_EQ(buf[0], 3);  // blocks 0-2 are gone
    EXPECT_EQ(get().record.error, 1);
}

TEST_F(audio_paths, one_process_at_a_time_asks_for_sigio) {
    attach();
    // As a process of its own (0 is "nobody registered").
    struct proc* const p = curlwp->l_proc;
    // The process is shared with whatever runs next, so its number is restored at the end of the
    // test.
    const pid_t_k saved = p->p_pid;
    p->p_pid = 4242;
    int on = 1, off = 0;
    EXPECT_EQ(ioctl(FIOASYNC, &on), 0);
    // Even the process that is already registered is refused a second time; it has to switch off
    // first. The mixer behaves differently: asking twice is accepted and leaves a single entry.
    EXPECT_EQ(ioctl(FIOASYNC, &on), EBUSY);
    EXPECT_EQ(ioctl(FIOASYNC, &off), 0);
    EXPECT_EQ(ioctl(FIOASYNC, &on), 0);
    EXPECT_EQ(ioctl(FIOASYNC, &off), 0);
    // The mixer's list keeps one entry a process.
    EXPECT_EQ(ioctl(FIOASYNC, &on, MIXER_DEVICE), 0);
    EXPECT_EQ(ioctl(FIOASYNC, &on, MIXER_DEVICE), 0);
    ASSERT_NE(sc()->mixer_async, nullptr);
    EXPECT_EQ(sc()->mixer_async->next, nullptr);
    EXPECT_EQ(ioctl(FIOASYNC, &off, MIXER_DEVICE), 0);
    EXPECT_EQ(sc()->mixer_async, nullptr);
    p->p_pid = saved;
}

// The opposite case of a half-duplex read while playing: the write consumes its 100 bytes and
// reports success, but neither the stream nor the hardware sees them.
TEST_F(audio_paths, half_duplex_write_while_recording_is_swallowed) {
    hw.props = AUDIO_PROP_PLAYBACK | AUDIO_PROP_CAPTURE;
    attach();
    ASSERT_EQ(open(FREAD | FWRITE), 0);
    struct audio_settings ai = unspecified();
    ai.mode = AUMODE_RECORD;
    ASSERT_EQ(set(ai), 0);
    std::vector<uint8_t> data = pattern(100, 1);
    size_t moved = 0;
    EXPECT_EQ(xfer(true, data.data(), data.size(), &moved), 0);
    EXPECT_EQ(moved, data.size());
    EXPECT_EQ(sc()->play_ustream->used, 0);
    EXPECT_FALSE(hw.play.running);
    // And the descriptor counts as writable.
    EXPECT_EQ(audiopoll(dev(AUDIO_DEVICE), POLLOUT, curlwp), POLLOUT);
}

// ---- Readiness.

TEST_F(audio_paths, poll_and_kqueue_readiness) {
    attach();
    ASSERT_EQ(open(FREAD | FWRITE), 0);
    struct audio_settings ai = unspecified();
    ai.play.encoding = ai.record.encoding = AUDIO_ENCODING_SLINEAR_LE;
    ai.play.precision = ai.record.precision = 16;
    ai.blocksize = 64;
    ai.mode = AUMODE_PLAY | AUMODE_RECORD;
    ASSERT_EQ(set(ai), 0);
    const dev_t d = dev(AUDIO_DEVICE);
    // Nothing is recorded yet and the play stream is empty, so only the write half of the question
    // is answered.
    EXPECT_EQ(audiopoll(d, POLLIN | POLLOUT, curlwp), POLLOUT);

    // The notes live on the stack and are linked into the softc's lists, so both must be detached
    // before the test ends.
    struct knote rk = {}, wk = {};
    rk.kn_kevent.filter = EVFILT_READ;
    wk.kn_kevent.filter = EVFILT_WRITE;
    ASSERT_EQ(audiokqfilter(d, &rk), 0);
    ASSERT_EQ(audiokqfilter(d, &wk), 0);
    EXPECT_EQ(rk.kn_fop->f_event(&rk, 0), 0);
    EXPECT_EQ(wk.kn_fop->f_event(&wk, 0), 1);
    // For a write note the data is the free space, here the whole capacity of the empty user
    // stream.
    EXPECT_EQ(wk.kn_kevent.data, sc()->play_ustream->end - sc()->play_ustream->start);
    struct knote bad = {};
    bad.kn_kevent.filter = 7;
    EXPECT_EQ(audiokqfilter(d, &bad), EINVAL);

    uint8_t buf[2];
    EXPECT_EQ(xfer(false, buf, 1), EWOULDBLOCK);  // starts recording
    ASSERT_TRUE(hw.rec_block(1));  // (its soft interrupt is left pending: these notes have no queue)
    EXPECT_EQ(audiopoll(d, POLLIN | POLLRDNORM, curlwp), POLLIN | POLLRDNORM);
    EXPECT_EQ(rk.kn_fop->f_event(&rk, 0), 1);
    EXPECT_EQ(rk.kn_kevent.data, 64);

    // A full play stream is above low water: not writable.
    std::vector<uint8_t> fill(size_t(sc()->play_ring.lowat) + 64, 0);
    ASSERT_EQ(xfer(true, fill.data(), fill.size()), 0);
    EXPECT_EQ(audiopoll(d, POLLOUT, curlwp), 0);
    rk.kn_fop->f_detach(&rk);
    wk.kn_fop->f_detach(&wk);
    EXPECT_EQ(sc()->rsel.sel_klist.slh_first, nullptr);
    EXPECT_EQ(sc()->wsel.sel_klist.slh_first, nullptr);
}

// ---- Memory map.

TEST_F(audio_paths, mmap_offsets_and_the_first_mapping) {
    attach();
    plain_play(AUMODE_PLAY | AUMODE_PLAY_ALL);
    const int64_t size = int64_t(sc()->play_ring.s.bufsize);
    const dev_t d = dev(AUDIO_DEVICE);
    struct row {
        int64_t off;
        intptr_t cookie;
    };
    // Both ends are tried: size - 1 is the last valid byte and size the first invalid one. 2^40
    // has all its low 32 bits clear, so an offset cut to 32 bits would pass as 0.
    const row rows[] = {{0, 0}, {4096, 4096}, {size - 1, intptr_t(size - 1)}, {size, -1}, {-1, -1},
                        {int64_t(1) << 40, -1}};
    for (const row& r : rows) EXPECT_EQ(audiommap(d, r.off, 1), r.cookie) << r.off;
    EXPECT_TRUE(sc()->play_ring.mmapped);
    EXPECT_EQ(sc()->play_ustream, &sc()->play_ring.s);
    EXPECT_TRUE(hw.play.running);
    // The second mapping keeps what user space wrote.
    sc()->play_ring.s.start[5] = 0x5a;
    EXPECT_EQ(audiommap(d, 0, 1), 0);
    EXPECT_EQ(sc()->play_ring.s.start[5], 0x5a);
    uint8_t b = 1;
    EXPECT_EQ(xfer(true, &b, 1), EINVAL);

    // The play position follows the hardware, one block ahead.
    ASSERT_TRUE(hw.play_block());
    struct audio_position pos = {};
    ASSERT_EQ(ioctl(AUDIO_REQ_PLAY_POSITION, &pos), 0);
    EXPECT_EQ(pos.bytes, 64u);
    EXPECT_EQ(pos.blocks, 1u);
    // 64 bytes have been played and the block after them already belongs to the hardware, so the
    // next place worth writing is 64 + 64 = 128.
    EXPECT_EQ(pos.offset, 128u);
}

// The property is left out before the attach, and the refusal must come without side effects: the
// ring is not marked as mapped.
TEST_F(audio_paths, mmap_refused_without_the_property) {
    hw.props = AUDIO_PROP_FULLDUPLEX | AUDIO_PROP_PLAYBACK | AUDIO_PROP_CAPTURE;
    attach();
    ASSERT_EQ(open(FWRITE), 0);
    EXPECT_EQ(audiommap(dev(AUDIO_DEVICE), 0, 1), -1);
    EXPECT_FALSE(sc()->play_ring.mmapped);
}

// ---- Requests.

TEST_F(audio_paths, duplex_request_follows_the_property) {
    hw.props = AUDIO_PROP_PLAYBACK | AUDIO_PROP_CAPTURE;
    attach();
    int v = 1;
    // Asking for full duplex fails on hardware without it, while asking for half duplex, which it
    // already has, succeeds.
    EXPECT_EQ(ioctl(AUDIO_REQ_SET_DUPLEX, &v), ENOTTY);
    v = 0;
    EXPECT_EQ(ioctl(AUDIO_REQ_SET_DUPLEX, &v), 0);
    int props = 0;
    ASSERT_EQ(ioctl(AUDIO_REQ_PROPS, &props), 0);
    EXPECT_EQ(props, AUDIO_PROP_PLAYBACK | AUDIO_PROP_CAPTURE);
    struct audio_device_name name;
    ASSERT_EQ(ioctl(AUDIO_REQ_DEVICE_NAME, &name), 0);
    EXPECT_STREQ(name.name, "pathsaudio");
    EXPECT_EQ(ioctl(0x20004199, nullptr), EINVAL);  // unknown, and the driver has no dev_ioctl
}

}  // namespace
