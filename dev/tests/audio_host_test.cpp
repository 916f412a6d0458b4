// The audio device core over the recording test driver: attach and its
// line, ring geometry, port discovery, open and close of each minor, the
// device lock, detach, power and volume events.  The settings operation,
// the gain arithmetic and the data paths are doubles here that record
// what the core asked of them.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dev/audiovar.h"
#include "dev/tests/audio_test_rig.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/poll.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

extern struct cfdriver audio_cd;
extern const struct cdevsw audio_cdevsw;
void audioattach(device_t parent, device_t self, void* aux);
int audioactivate(device_t self, int act);

namespace {

// What the doubles of the settings and data-path modules saw.
struct doubles {
    // Records are stored by value and in call order, so back() is the latest request and a test
    // that cares about one call clears the vector first.
    std::vector<struct audio_settings> setinfo;  // every settings record applied
    int setinfo_error = 0;
    int drains = 0, startp = 0, startr = 0;
    // Reported by au_get_gain() and overwritten by au_set_gain(), so successive volume events see
    // the result of the previous one unless the test sets it again.
    unsigned gain = 100;
    uint8_t balance = AUDIO_MID_BALANCE;
    std::vector<std::pair<int, int>> set_gain;  // (gain, balance)
    int mixer_closes = 0;
} dbl;

}  // namespace

// ---- Doubles of the settings module.
int audiosetinfo(struct audio_softc* sc, struct audio_settings* ai) {
    // Recorded before the error check, so a call that is made to fail still shows up in the list.
    dbl.setinfo.push_back(*ai);
    if (dbl.setinfo_error != 0) return dbl.setinfo_error;
    // A mode of AUDIO_UNSPEC32 leaves sc->mode as it was. Otherwise the mode is stored, with play
    // winning on half-duplex hardware: a request for play, play-all and record comes out as play
    // and play-all. The full-duplex test relies on this reduction.
    if (ai->mode != AUDIO_UNSPEC32) {
        unsigned mode = ai->mode;
        if (!(sc->hw_if->get_props(sc->hw_hdl) & AUDIO_PROP_FULLDUPLEX) && (mode & AUMODE_PLAY))
            mode &= ~unsigned(AUMODE_RECORD);
        sc->mode = uint8_t(mode);
    }
    // The rings take over the softc's current parameters even when no mode was given, so
    // block-size code that reads the ring's own copy works on the same format.
    sc->play_ring.s.param = sc->play_params;
    sc->rec_ring.s.param = sc->rec_params;
    return 0;
}
int audio_ioctl(struct audio_softc*, unsigned long, void*, int, struct lwp*) { return EINVAL; }
int mixer_ioctl(struct audio_softc*, unsigned long, void*, int, struct lwp*) { return EINVAL; }
// A unit whose attach failed has a null hw_if; answering ENXIO for it is what the ring failure
// test sees on the mixer minor.
int mixer_open(dev_t, struct audio_softc* sc, int, int, struct lwp*) { return sc->hw_if != nullptr ? 0 : ENXIO; }
int mixer_close(struct audio_softc*, int, int, struct lwp*) {
    dbl.mixer_closes++;
    return 0;
}
void au_get_gain(struct audio_softc*, struct au_port_group*, unsigned* gain, uint8_t* balance) {
    *gain = dbl.gain;
    *balance = dbl.balance;
}
// Only the gain is fed back into `dbl`; the balance is just recorded, so a test can tell whether
// the core passed on the balance it had read.
int au_set_gain(struct audio_softc*, struct au_port_group*, int gain, int balance) {
    dbl.set_gain.push_back({gain, balance});
    dbl.gain = unsigned(gain);
    return 0;
}
// ---- Doubles of the data paths and the conversion module.
int audio_write(struct audio_softc*, struct uio*, int) { return 0; }
int audio_read(struct audio_softc*, struct uio*, int) { return 0; }
// Sets the running flag along with the count, since the core decides from that flag whether there
// is something to halt or restart. The driver's log stays untouched.
int audiostartp(struct audio_softc* sc) {
    dbl.startp++;
    sc->play_running = 1;
    return 0;
}
int audiostartr(struct audio_softc* sc) {
    dbl.startr++;
    sc->rec_running = 1;
    return 0;
}
int audio_drain(struct audio_softc*) {
    dbl.drains++;
    return 0;
}
void audio_softintr_rd(void*) {}
void audio_softintr_wr(void*) {}
// Returns just the requested read and write bits, so a POLLIN result shows that the call got
// through to here, while a refused one gives POLLERR or 0.
int audio_poll(struct audio_softc*, int events, struct lwp*) { return events & (POLLIN | POLLOUT); }
int audio_kqfilter(struct audio_softc*, struct knote*) { return 0; }
// An arbitrary value that differs from the -1 of a refused mapping, so a test can tell that the
// call reached this function.
intptr_t audio_mmap(struct audio_softc*, int64_t, int) { return 7; }
// Frees the storage with the size kept in the stream, which must be the allocated size, then
// clears the whole record. The null start makes a second call harmless.
void audio_stream_dtor(struct audio_stream* s) {
    if (s->start != nullptr) kmem_free(s->start, s->bufsize);
    *s = {};
}

namespace {

using audiotest::test_hw;

class audio_core : public audiotest::audio_unit {
protected:
    // `dbl` is a global that outlives each test object, so it is replaced by a fresh record here;
    // otherwise counts and injected errors would leak into the next test.
    void reset() override { dbl = doubles{}; }
};
using audiotest::minor_of;

// ---- Attach.

TEST_F(audio_core, attach_line_names_the_properties_and_rings_follow_them) {
    struct row {
        int props;
        const char* line;
        bool play, record;
    };
    const row rows[] = {
        {AUDIO_PROP_FULLDUPLEX | AUDIO_PROP_MMAP | AUDIO_PROP_INDEPENDENT | AUDIO_PROP_PLAYBACK | AUDIO_PROP_CAPTURE,
         ": full duplex, playback, capture, mmap, independent\n", true, true},
        // Neither capability bit: the device plays and records.
        {0, ": half duplex, playback, capture\n", true, true},
        {AUDIO_PROP_PLAYBACK | AUDIO_PROP_MMAP, ": half duplex, playback, mmap\n", true, false},
        {AUDIO_PROP_CAPTURE, ": half duplex, capture\n", false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        // The properties must be in place before attach(), which prints them and allocates rings
        // by them.
        hw.props = r.props;
        attach();
        ASSERT_NE(child, nullptr);
        // The expected text is built from the unit's actual name, so the check does not depend on
        // the unit number this round was given.
        EXPECT_NE(attach_text.find(std::string(device_xname(child)) + " at taud0" + r.line), std::string::npos)
            << attach_text;
        EXPECT_EQ(sc()->play_ring.s.start != nullptr, r.play);
        EXPECT_EQ(sc()->rec_ring.s.start != nullptr, r.record);
        if (r.play) {
            EXPECT_EQ(sc()->play_ring.s.bufsize, size_t(AU_RING_SIZE));
        }
        EXPECT_EQ(sc()->hw_if, &table);
        EXPECT_EQ(audio_get_device(sc()), parent);
        EXPECT_EQ(sc()->last_gain, 128);
        // The defaults were applied with mode 0.
        ASSERT_FALSE(dbl.setinfo.empty());
        const struct audio_settings& d = dbl.setinfo.back();
        EXPECT_EQ(d.mode, 0u);
        EXPECT_EQ(d.play.sample_rate, 8000u);
        EXPECT_EQ(d.record.encoding, unsigned(AUDIO_ENCODING_ULAW));
        // Gain is left unspecified in the defaults, so applying them does not ask for a volume
        // change.
        EXPECT_EQ(d.play.gain, AUDIO_UNSPEC32);
        EXPECT_EQ(config_detach(child, CFDETACH_FORCE), 0);
        // The pointer is dropped along with the detached unit, so neither the next round nor the
        // teardown can use it.
        child = nullptr;
    }
    // Every ring was given back through the driver.
    EXPECT_EQ(hw.count("free_buffer"), hw.count("alloc_buffer"));
}

// audioattach() is called directly on a hand-made device with a zeroed softc, because it is
// expected to panic halfway. Two cases are run: a method table without get_locks, and no table at
// all. No detach follows, so the test frees the softc itself.
TEST_F(audio_core, attach_without_get_locks_stops_the_system) {
    table = audiotest::test_hw_if_without({"get_locks"});
    struct device self = {};
    auto* softc = static_cast<struct audio_softc*>(calloc(1, sizeof(struct audio_softc)));
    self.dv_private = softc;
    struct audio_attach_info arg = {AUDIODEV_TYPE_AUDIO, &table, &hw};
    HOST_EXPECT_PANIC(audioattach(parent, &self, &arg), "audioattach");
    EXPECT_NE(host::console_take().find(": missing method\n"), std::string::npos);
    arg.hwif = nullptr;
    HOST_EXPECT_PANIC(audioattach(parent, &self, &arg), "audioattach");
    free(softc);
}

// A failed ring allocation does not remove the device. It leaves hw_if null, and the audio, sound
// and mixer minors answer ENXIO by that, while the control minor still opens because it needs no
// hardware.
TEST_F(audio_core, ring_allocation_failure_leaves_the_unit_unusable) {
    hw.alloc_fails = true;
    attach();
    ASSERT_NE(child, nullptr);
    EXPECT_NE(attach_text.find("audio: could not allocate play buffer\n"), std::string::npos);
    EXPECT_EQ(sc()->hw_if, nullptr);
    EXPECT_EQ(open(AUDIO_DEVICE, FWRITE), ENXIO);
    EXPECT_EQ(open(SOUND_DEVICE, FREAD), ENXIO);
    EXPECT_EQ(open(MIXER_DEVICE, FREAD), ENXIO);
    EXPECT_EQ(open(AUDIOCTL_DEVICE, FREAD), 0);
}

TEST_F(audio_core, failing_defaults_leave_the_unit_unusable) {
    // Set before attach(), so the failure comes after both rings were allocated: two allocations
    // must be matched by two frees.
    dbl.setinfo_error = EINVAL;
    attach();
    EXPECT_NE(attach_text.find("audioattach: audio_set_defaults() failed\n"), std::string::npos);
    EXPECT_EQ(sc()->hw_if, nullptr);
    EXPECT_EQ(open(AUDIO_DEVICE, FWRITE), ENXIO);
    // The rings went back to the driver that gave them.
    EXPECT_EQ(hw.count("alloc_buffer"), 2);
    EXPECT_EQ(hw.count("free_buffer"), 2);
}

// The print routine puts out the attach type and the parent's name and returns UNCONF. The probe
// accepts only the audio type, so MIDI, OPL and MPU attachments are left to other drivers.
TEST_F(audio_core, print_and_probe_by_attach_type) {
    const std::pair<int, const char*> types[] = {
        {AUDIODEV_TYPE_AUDIO, "audio at p0"}, {AUDIODEV_TYPE_MIDI, "midi at p0"},
        {AUDIODEV_TYPE_OPL, "opl at p0"},     {AUDIODEV_TYPE_MPU, "mpu at p0"}};
    for (auto [type, text] : types) {
        struct audio_attach_info arg = {type, &table, &hw};
        (void)host::console_take();
        EXPECT_EQ(audioprint(&arg, "p0"), UNCONF);
        EXPECT_EQ(host::console_take(), text);
        EXPECT_EQ(audioprobe(parent, nullptr, &arg), type == AUDIODEV_TYPE_AUDIO ? 1 : 0);
    }
    // 9 is not one of the attach types, and the print routine panics on it instead of printing a
    // made-up name.
    struct audio_attach_info bad = {9, &table, &hw};
    HOST_EXPECT_PANIC(audioprint(&bad, "p0"), "audioprint: unknown type 9");
}

// ---- Rings.

TEST_F(audio_core, block_size_from_parameters_and_ring_limits) {
    // Without the driver's rounding method, the sizes below come from the core's arithmetic alone.
    table = audiotest::test_hw_if_without({"round_blocksize"});
    attach();
    struct audio_ringbuffer* r = &sc()->play_ring;
    r->s.param = audio_default;
    audio_calc_blksize(sc(), AUMODE_PLAY);
    // The block is a twentieth of a second: 8000 one-byte samples a second give 8000 / 20 = 400
    // bytes. The stereo 16-bit case below has 44100 * 2 * 2 = 176400 bytes a second, hence 8820.
    EXPECT_EQ(r->blksize, 400);
    r->s.param = {44100, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 2};
    audio_calc_blksize(sc(), AUMODE_PLAY);
    EXPECT_EQ(r->blksize, 8820);
    // An explicit block size is kept.
    sc()->blkset = true;
    r->s.param = audio_default;
    audio_calc_blksize(sc(), AUMODE_PLAY);
    EXPECT_EQ(r->blksize, 8820);

    // Requested size -> size on the 65536-byte ring.
    const std::pair<int, int> sizes[] = {{400, 400}, {5, 32}, {-8, 32}, {40000, 21840}, {1000, 992}, {33, 32}};
    for (auto [want, got] : sizes) {
        SCOPED_TRACE(want);
        r->blksize = want;
        // The position, fill level and counters are made non-zero first, so that the checks below
        // prove a reset and not just the zeroes left by attach.
        r->s.inp = r->s.start + 7;
        r->s.used = 9;
        r->stamp = r->drops = 3;
        r->pause = true;
        audio_init_ringbuffer(sc(), r, AUMODE_PLAY);
        EXPECT_EQ(r->blksize, got);
        EXPECT_EQ(r->nblks, AU_RING_SIZE / got);
        // The end is moved to a whole number of blocks. With 400-byte blocks there are 163 of
        // them, 65200 bytes, and the last 336 bytes of the allocation stay unused.
        EXPECT_EQ(r->s.end - r->s.start, ptrdiff_t(got) * (AU_RING_SIZE / got));
        EXPECT_EQ(r->s.inp, r->s.start);
        EXPECT_EQ(r->s.outp, r->s.start);
        EXPECT_EQ(r->s.used, 0);
        EXPECT_EQ(r->stamp, 0u);
        EXPECT_EQ(r->drops, 0u);
        EXPECT_TRUE(r->pause);  // kept
    }
}

TEST_F(audio_core, driver_rounds_block_and_buffer_sizes) {
    // Block sizes are now rounded down by the driver to multiples of 256, so 400 becomes 256 and
    // the 65536-byte ring holds 256 blocks.
    hw.round_block_to = 256;
    attach();
    struct audio_ringbuffer* r = &sc()->rec_ring;
    r->blksize = 400;
    audio_init_ringbuffer(sc(), r, AUMODE_RECORD);
    EXPECT_EQ(r->blksize, 256);
    EXPECT_EQ(r->nblks, 256);
    // A driver rounding down to nothing is a driver bug.
    hw.round_block_to = 100000;
    HOST_EXPECT_PANIC(audio_init_ringbuffer(sc(), r, AUMODE_RECORD), "audio_init_ringbuffer: blksize");

    // Ring sizes: below the minimum, unaligned, and the driver's own.
    struct audio_ringbuffer ring = {};
    EXPECT_EQ(audio_alloc_ring(sc(), &ring, AUMODE_PLAY, 100), 0);
    EXPECT_EQ(ring.s.bufsize, size_t(AUMINBUF));
    audio_free_ring(sc(), &ring);
    EXPECT_EQ(ring.s.start, nullptr);
    EXPECT_EQ(audio_alloc_ring(sc(), &ring, AUMODE_PLAY, 1000), 0);
    EXPECT_EQ(ring.s.bufsize, 992u);
    audio_free_ring(sc(), &ring);
    // The driver has the last word on the ring size: 65536 is asked for and 4096 is what gets
    // stored.
    hw.buffer_size = 4096;
    EXPECT_EQ(audio_alloc_ring(sc(), &ring, AUMODE_PLAY, 65536), 0);
    EXPECT_EQ(ring.s.bufsize, 4096u);
    audio_free_ring(sc(), &ring);
    hw.alloc_fails = true;
    ring.s.bufsize = 77;
    EXPECT_EQ(audio_alloc_ring(sc(), &ring, AUMODE_PLAY, 65536), ENOMEM);
    EXPECT_EQ(ring.s.bufsize, 77u);  // stored only on success
}

// The high mark is the whole blocks that fit into the user-side stream, the low mark three
// quarters of it. For the 400-byte ring that is 65200 and 48900. The record ring's low mark stays
// 0.
TEST_F(audio_core, water_marks_follow_the_user_stream) {
    table = audiotest::test_hw_if_without({"round_blocksize"});
    attach();
    struct audio_ringbuffer* r = &sc()->play_ring;
    r->blksize = 400;
    audio_init_ringbuffer(sc(), r, AUMODE_PLAY);
    sc()->play_ustream = &r->s;
    audio_calcwater(sc());
    EXPECT_EQ(r->hiwat, 65200);
    EXPECT_EQ(r->lowat, 65200 * 3 / 4);
    EXPECT_EQ(sc()->rec_ring.lowat, 0);
    // A converted stream: the marks follow it, not the ring.
    struct audio_stream conv = {};
    uint8_t bytes[1000];
    // Only start and end are filled in, so the marks must come from the distance between them and
    // not from bufsize. The 1000 bytes are not cut to the ring's 400-byte blocks: high 1000, low
    // 750.
    conv.start = bytes;
    conv.end = bytes + sizeof bytes;
    sc()->play_ustream = &conv;
    audio_calcwater(sc());
    EXPECT_EQ(r->hiwat, 1000);
    EXPECT_EQ(r->lowat, 750);
    // `conv` and its bytes live on this function's stack, so the softc must point back to its own
    // ring before they go away.
    sc()->play_ustream = &r->s;
}

TEST_F(audio_core, initbufs_calls_the_driver_only_for_open_directions) {
    attach();
    EXPECT_EQ(audio_initbufs(sc()), 0);
    EXPECT_EQ(hw.count("init_output") + hw.count("init_input"), 0);
    // The flags are set by hand, without an open of the driver, just to make both directions count
    // as open.
    sc()->open_flags = AUOPEN_READ | AUOPEN_WRITE;
    sc()->sil_len = 5;
    EXPECT_EQ(audio_initbufs(sc()), 0);
    EXPECT_EQ(hw.count("init_output"), 1);
    EXPECT_EQ(hw.count("init_input"), 1);
    // Starting the buffers afresh also drops a leftover silence length, here the 5 set above.
    EXPECT_EQ(sc()->sil_len, 0);
    // Cleared again because detach treats set flags as an open unit and would halt and close a
    // driver that was never opened.
    sc()->open_flags = 0;
}

// Each direction is handled by its own running flag: a running one is halted and its pause
// forgotten, an idle one keeps its pause and causes no driver call. Comparing the whole call list
// shows that nothing else reached the driver.
TEST_F(audio_core, clear_stops_what_runs_and_forgets_pauses) {
    attach();
    sc()->play_running = 1;
    sc()->play_ring.pause = true;
    sc()->rec_ring.pause = true;  // not running: left alone
    hw.clear_calls();
    audio_clear_intr_unlocked(sc());
    EXPECT_EQ(hw.calls, std::vector<std::string>{"halt_output"});
    EXPECT_EQ(sc()->play_running, 0);
    EXPECT_FALSE(sc()->play_ring.pause);
    EXPECT_TRUE(sc()->rec_ring.pause);
    sc()->rec_running = 1;
    hw.clear_calls();
    audio_clear_intr_unlocked(sc());
    EXPECT_EQ(hw.calls, std::vector<std::string>{"halt_input"});
    EXPECT_FALSE(sc()->rec_ring.pause);
}

TEST_F(audio_core, speaker_follows_the_direction_started) {
    attach();
    sc()->play_ring.stamp = 1234;
    audio_init_play(sc());
    // Starting playback copies the ring's stamp to wstamp, so later use of wstamp counts from the
    // point where this playback began.
    EXPECT_EQ(sc()->wstamp, 1234u);
    struct row {
        int full_duplex, mode;
        const char* call;  // nothing when empty
    };
    const row rows[] = {
        {0, AUMODE_RECORD, "speaker_off"},
        {1, AUMODE_RECORD, "speaker_off"},
        {0, AUMODE_PLAY | AUMODE_RECORD, "speaker_off"},
        {1, AUMODE_PLAY | AUMODE_RECORD, ""},  // playing in full duplex: the speaker stays on
    };
    for (const row& r : rows) {
        sc()->full_duplex = r.full_duplex;
        sc()->mode = uint8_t(r.mode);
        hw.clear_calls();
        // Starting to record turns the speaker off unless the unit is playing in full duplex. Half
        // duplex with both mode bits set still turns it off, as the two cannot run together.
        audio_init_record(sc());
        EXPECT_EQ(hw.count("speaker_off"), *r.call ? 1 : 0) << r.full_duplex << " " << r.mode;
    }
    EXPECT_EQ(hw.count("speaker_on"), 0);
    // The softc still holds the last row, full duplex with the play bit set, and with that mode
    // starting playback turns the speaker on.
    hw.clear_calls();
    audio_init_play(sc());
    EXPECT_EQ(hw.calls, std::vector<std::string>{"speaker_on"});
    sc()->full_duplex = 0;
    sc()->mode = 0;
}

// ---- Port discovery.

TEST_F(audio_core, ports_found_by_class_and_name) {
    const int inputs = hw.add_class("inputs");
    const int outputs = hw.add_class("outputs");
    const int record = hw.add_class("record");
    const int monitor = hw.add_class("monitor");
    const int mic = hw.add_value("mic", inputs, 1);
    const int line = hw.add_value("line", inputs, 2);
    hw.add_value("master", inputs, 2);  // loses to the record-class master
    const int dac = hw.add_value("dac", inputs, 2);
    const int omaster = hw.add_value("master", outputs, 2);
    // Members are listed as speaker, line, headphones, but the core follows its own port table, so
    // the result is speaker, headphones, line. The mask values 1, 2 and 4 happen to equal the port
    // bits here; the source below has values that differ.
    const int select = hw.add_set("select", outputs, {{"speaker", 1}, {"line", 4}, {"headphones", 2}});
    const int rvol = hw.add_value("volume", record, 2);
    const int source = hw.add_enum("source", record, {{"mic", 0}, {"cd", 3}, {"line", 1}, {"mixerout", 5}});
    const int mon = hw.add_value("monitor", monitor, 1);
    attach();
    const struct au_port_group& in = sc()->in_ports;
    EXPECT_EQ(in.master_dev, rvol);
    EXPECT_EQ(in.select_dev, source);
    EXPECT_TRUE(in.is_enum);
    // "mixerout" is not a selectable port: its value is kept apart, and the four-member source
    // gives three ports.
    EXPECT_EQ(in.mixerout, 5);
    ASSERT_EQ(in.nports, 3);
    // In the order of the port table: mic, line, cd.
    EXPECT_EQ(in.port_bits[0], 1u);
    EXPECT_EQ(in.select_vals[0], 0u);
    EXPECT_EQ(in.gain_devs[0], -1);  // "mic" lives in the inputs class, the source in record
    EXPECT_EQ(in.port_bits[1], 2u);
    EXPECT_EQ(in.select_vals[1], 1u);
    EXPECT_EQ(in.port_bits[2], 4u);
    EXPECT_EQ(in.select_vals[2], 3u);
    EXPECT_EQ(in.allports, 7u);
    EXPECT_FALSE(in.dual);
    const struct au_port_group& out = sc()->out_ports;
    EXPECT_EQ(out.master_dev, omaster);  // the outputs master replaces the dac
    EXPECT_EQ(out.select_dev, select);
    EXPECT_FALSE(out.is_enum);
    ASSERT_EQ(out.nports, 3);
    EXPECT_EQ(out.port_bits[0], 1u);  // speaker
    EXPECT_EQ(out.select_vals[0], 1u);
    EXPECT_EQ(out.port_bits[1], 2u);  // headphones
    EXPECT_EQ(out.select_vals[1], 2u);
    EXPECT_EQ(out.port_bits[2], 4u);  // line
    EXPECT_EQ(out.select_vals[2], 4u);
    EXPECT_EQ(sc()->monitor_port, mon);
    // Classes take a slot in the saved state too, so a control's index can be used directly as its
    // position in the array.
    EXPECT_EQ(sc()->mixer_state_count, int(hw.devs.size()));
    (void)mic;
    (void)line;
    (void)dac;
}

// Here the source sits in the same class as the mic and cd levels, so each port is paired with the
// level of its own name. Having such levels per port is what sets `dual`. With no outputs class
// the output group falls back to the dac as master and has no select, shown as -1.
TEST_F(audio_core, input_source_with_its_own_levels_is_dual) {
    const int inputs = hw.add_class("inputs");
    const int mic = hw.add_value("mic", inputs, 1);
    const int cd = hw.add_value("cd", inputs, 2);
    const int dac = hw.add_value("dac", inputs, 2);
    hw.add_enum("source", inputs, {{"mic", 1}, {"cd", 2}, {"mixerout", 9}});
    attach();
    const struct au_port_group& in = sc()->in_ports;
    ASSERT_EQ(in.nports, 2);
    EXPECT_EQ(in.gain_devs[0], mic);
    EXPECT_EQ(in.gain_devs[1], cd);
    EXPECT_EQ(in.mixerout, 9);
    EXPECT_TRUE(in.dual);
    EXPECT_EQ(sc()->out_ports.master_dev, dac);
    EXPECT_EQ(sc()->out_ports.select_dev, -1);
}

// The later record source starts the port list over and does not add to it: three ports become
// one. That one is line, port bit 2, which the driver selects by the value 7.
TEST_F(audio_core, a_record_source_replaces_the_inputs_source) {
    const int inputs = hw.add_class("inputs");
    const int record = hw.add_class("record");
    hw.add_enum("source", inputs, {{"mic", 0}, {"line", 1}, {"cd", 2}});
    const int rsource = hw.add_enum("source", record, {{"line", 7}});
    hw.add_enum("source", inputs, {{"cd", 9}});  // after the record source: ignored
    attach();
    const struct au_port_group& in = sc()->in_ports;
    EXPECT_EQ(in.select_dev, rsource);
    ASSERT_EQ(in.nports, 1);
    EXPECT_EQ(in.port_bits[0], 2u);
    EXPECT_EQ(in.select_vals[0], 7u);
    EXPECT_EQ(in.allports, 2u);
}

TEST_F(audio_core, a_group_holds_at_most_four_ports) {
    const int record = hw.add_class("record");
    // Six members matching port names, and a member count past the array.
    hw.add_enum("source", record, {{"mic", 0}, {"mic", 1}, {"line", 2}, {"line", 3}, {"cd", 4}, {"cd", 5}});
    // The walk over members must stop at the size of the member array and not trust this count.
    hw.devs.back().un.e.num_mem = 1000;
    const int outputs = hw.add_class("outputs");
    hw.add_set("select", outputs, {{"line", 1}, {"line", 2}, {"line", 4}, {"line", 8}, {"speaker", 16}});
    attach();
    const struct au_port_group& in = sc()->in_ports;
    ASSERT_EQ(in.nports, 4);
    // mic twice and line twice fill the four places with values 0 to 3. Repeats of a name share a
    // bit, so allports is 1 | 2 = 3.
    EXPECT_EQ(in.select_vals[3], 3u);
    EXPECT_EQ(in.allports, 3u);  // mic and line; cd did not fit
    const struct au_port_group& out = sc()->out_ports;
    ASSERT_EQ(out.nports, 4);
    // The speaker is stored first although it is the last member, because the port table starts
    // with it: value 16 in place 0, then line with 1, 2 and 4. The bits are 1 | 4 = 5.
    EXPECT_EQ(out.allports, 5u);  // the speaker and three of the four "line" members
    EXPECT_EQ(out.select_vals[0], 16u);
    EXPECT_EQ(out.select_vals[3], 4u);
    // A negative member count gives no ports.
    EXPECT_EQ(config_detach(child, CFDETACH_FORCE), 0);
    // Index 1 is the source, right after the "record" class at 0. It is still found as the select
    // device, only without ports.
    hw.devs[1].un.e.num_mem = -3;
    attach();
    EXPECT_EQ(sc()->in_ports.nports, 0);
    EXPECT_EQ(sc()->in_ports.select_dev, 1);
}

TEST_F(audio_core, enumeration_advances_whatever_index_the_driver_writes) {
    const int outputs = hw.add_class("outputs");
    const int master = hw.add_value("master", outputs, 2);
    const int inputs = hw.add_class("inputs");
    const int cd = hw.add_value("cd", inputs, 2);
    hw.add_enum("source", inputs, {{"cd", 1}, {"mixerout", 2}});
    // Written back as 0 (would restart every walk) and as an index past the
    // state array.
    for (int written : {0, 5000}) {
        SCOPED_TRACE(written);
        // Must be set before attach(), whose own walks over the controls are the first to meet the
        // overwritten index. The controls are numbered 0 to 4 in the order added, hence select_dev
        // 4 and a count of 5.
        hw.devinfo_writes_index = written;
        attach();
        EXPECT_EQ(sc()->out_ports.master_dev, master);
        EXPECT_EQ(sc()->in_ports.select_dev, 4);
        EXPECT_EQ(sc()->in_ports.gain_devs[0], cd);
        EXPECT_EQ(sc()->mixer_state_count, 5);
        EXPECT_TRUE(audio_suspend(child, nullptr));
        // The saved record carries the control's own index, not the one the driver wrote, or
        // resume would write the state to the wrong control.
        EXPECT_EQ(sc()->mixer_state[master].dev, master);
        EXPECT_TRUE(audio_resume(child, nullptr));
        EXPECT_EQ(config_detach(child, CFDETACH_FORCE), 0);
        child = nullptr;
    }
}

// ---- Open and close.

TEST_F(audio_core, minors_open_by_class) {
    attach();
    struct row {
        int cls, flags, error;
        int driver_opens;
    };
    // The rows run in order on one unit and nothing is closed between them. driver_opens is
    // therefore a running total, and the EBUSY rows depend on the opens above them: the audio and
    // sound minors share the one play and one record direction.
    const row rows[] = {
        {AUDIOCTL_DEVICE, FREAD | FWRITE, 0, 0},
        {MIXER_DEVICE, FREAD, 0, 0},
        {0x20, FREAD, ENXIO, 0},
        {0x40, FWRITE, ENXIO, 0},
        {AUDIO_DEVICE, FWRITE, 0, 1},
        {SOUND_DEVICE, FWRITE, EBUSY, 1},
        {AUDIO_DEVICE, FREAD, 0, 2},
        {SOUND_DEVICE, FREAD, EBUSY, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.cls);
        SCOPED_TRACE(r.flags);
        EXPECT_EQ(open(r.cls, r.flags), r.error);
        EXPECT_EQ(hw.count("open"), r.driver_opens);
    }
    EXPECT_EQ(sc()->open_flags, AUOPEN_READ | AUOPEN_WRITE);
    EXPECT_EQ(sc()->dvlock, 0);
    // read and write on the mixer and control minors.
    EXPECT_EQ(audioread(minor_of(MIXER_DEVICE), nullptr, 0), ENODEV);
    EXPECT_EQ(audiowrite(minor_of(AUDIOCTL_DEVICE), nullptr, 0), ENODEV);
    EXPECT_EQ(audioread(minor_of(0x30), nullptr, 0), ENXIO);
    EXPECT_EQ(audiopoll(minor_of(MIXER_DEVICE), POLLIN, nullptr), 0);
    EXPECT_EQ(audiopoll(minor_of(0x30), POLLIN, nullptr), POLLERR);
    EXPECT_EQ(audiopoll(minor_of(SOUND_DEVICE), POLLIN, nullptr), POLLIN);
    EXPECT_EQ(audiokqfilter(minor_of(MIXER_DEVICE), nullptr), EPERM);
    EXPECT_EQ(audiommap(minor_of(MIXER_DEVICE), 0, 0), -1);
    EXPECT_EQ(audiommap(minor_of(AUDIO_DEVICE), 0, 0), 7);
    EXPECT_EQ(audioopen(minor_of(AUDIO_DEVICE, 5), FREAD, 0, nullptr), ENXIO);  // no such unit
    EXPECT_EQ(audiopoll(minor_of(AUDIO_DEVICE, 5), POLLIN, nullptr), POLLERR);
    EXPECT_EQ(audiokqfilter(minor_of(AUDIO_DEVICE, 5), nullptr), ENXIO);
    EXPECT_EQ(audiommap(minor_of(AUDIO_DEVICE, 5), 0, 0), -1);
    EXPECT_EQ(close(MIXER_DEVICE, FREAD), 0);
    EXPECT_EQ(dbl.mixer_closes, 1);
    // One close with both flags gives back both directions, though they were opened by separate
    // calls.
    EXPECT_EQ(close(AUDIO_DEVICE, FREAD | FWRITE), 0);
    EXPECT_EQ(sc()->open_flags, 0);
}

TEST_F(audio_core, audio_minor_resets_and_sound_minor_keeps_the_parameters) {
    attach();
    // Attach has already recorded its defaults; clearing them leaves just the record made by the
    // open.
    dbl.setinfo.clear();
    ASSERT_EQ(open(AUDIO_DEVICE, FWRITE), 0);
    EXPECT_EQ(hw.open_flags, FWRITE);
    ASSERT_EQ(dbl.setinfo.size(), 1u);
    const struct audio_settings& d = dbl.setinfo[0];
    EXPECT_EQ(d.mode, unsigned(AUMODE_PLAY | AUMODE_PLAY_ALL));
    EXPECT_EQ(d.play.sample_rate, 8000u);
    EXPECT_EQ(d.play.encoding, unsigned(AUDIO_ENCODING_ULAW));
    EXPECT_EQ(d.play.precision, 8u);
    EXPECT_EQ(d.play.channels, 1u);
    EXPECT_EQ(d.record.sample_rate, 8000u);
    EXPECT_EQ(d.play.pause, 0);
    EXPECT_EQ(d.blocksize, AUDIO_UNSPEC32);
    EXPECT_EQ(sc()->mode, AUMODE_PLAY | AUMODE_PLAY_ALL);
    EXPECT_EQ(close(AUDIO_DEVICE, FWRITE), 0);

    // Values unlike the defaults, so that a sound open which reset the parameters would show.
    sc()->play_params = {44100, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 2};
    dbl.setinfo.clear();
    ASSERT_EQ(open(SOUND_DEVICE, FREAD), 0);
    ASSERT_EQ(dbl.setinfo.size(), 1u);
    struct audio_settings unspec;
    // Filling every byte marks each field as unspecified and also fixes any padding, which matters
    // because the records are compared with memcmp. Only the mode is then set, the one thing a
    // sound open asks to change.
    memset(&unspec, 0xff, sizeof unspec);
    unspec.mode = AUMODE_RECORD;
    EXPECT_EQ(memcmp(&dbl.setinfo[0], &unspec, sizeof unspec), 0);
    EXPECT_EQ(sc()->play_params.sample_rate, 44100u);
    EXPECT_EQ(close(SOUND_DEVICE, FREAD), 0);
}

// full_duplex needs the property bit and both open directions together. Playing brings the
// play-all bit with it, and closing must return both full_duplex and mode to 0.
TEST_F(audio_core, full_duplex_only_when_both_directions_and_the_hardware_allow) {
    struct row {
        int props, flags, full_duplex, mode;
    };
    const row rows[] = {
        {AUDIO_PROP_FULLDUPLEX, FREAD | FWRITE, 1, AUMODE_PLAY | AUMODE_PLAY_ALL | AUMODE_RECORD},
        {AUDIO_PROP_FULLDUPLEX, FWRITE, 0, AUMODE_PLAY | AUMODE_PLAY_ALL},
        {AUDIO_PROP_FULLDUPLEX, FREAD, 0, AUMODE_RECORD},
        {0, FREAD | FWRITE, 0, AUMODE_PLAY | AUMODE_PLAY_ALL},  // half duplex: play wins
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.flags);
        hw.props = r.props;
        attach();
        ASSERT_EQ(open(AUDIO_DEVICE, r.flags), 0);
        EXPECT_EQ(sc()->full_duplex, r.full_duplex);
        EXPECT_EQ(sc()->mode, r.mode);
        EXPECT_EQ(close(AUDIO_DEVICE, r.flags), 0);
        EXPECT_EQ(sc()->full_duplex, 0);
        EXPECT_EQ(sc()->mode, 0);
        EXPECT_EQ(config_detach(child, CFDETACH_FORCE), 0);
        child = nullptr;
    }
}

TEST_F(audio_core, failed_open_undoes_itself) {
    attach();
    // The driver's own open fails, so there is nothing to close: the count of driver closes must
    // stay 0.
    hw.open_error = EIO;
    EXPECT_EQ(open(AUDIO_DEVICE, FWRITE), EIO);
    EXPECT_EQ(sc()->open_flags, 0);
    EXPECT_EQ(hw.count("close"), 0);
    hw.open_error = 0;
    // Injected only after attach(), which applies its defaults through the same function. The
    // driver is already open when the settings fail, so this time the core has to close it again.
    dbl.setinfo_error = EINVAL;
    EXPECT_EQ(open(AUDIO_DEVICE, FREAD | FWRITE), EINVAL);
    EXPECT_EQ(hw.count("close"), 1);  // the driver is closed again
    EXPECT_EQ(sc()->open_flags, 0);
    EXPECT_EQ(sc()->mode, 0);
    EXPECT_EQ(sc()->full_duplex, 0);
    dbl.setinfo_error = 0;
    EXPECT_EQ(open(AUDIO_DEVICE, FREAD | FWRITE), 0);  // nothing left busy
    EXPECT_EQ(close(AUDIO_DEVICE, FREAD | FWRITE), 0);
}

TEST_F(audio_core, close_drains_and_halts_what_runs) {
    struct row {
        bool paused, same_halt, full_duplex_hw;
        int drains, driver_drains, halt_inputs;
    };
    const row rows[] = {
        {false, false, true, 1, 1, 1},
        {true, false, true, 0, 0, 1},   // a paused stream is not drained
        {false, true, true, 1, 1, 0},   // one halt routine in full duplex: halted once
        {false, true, false, 1, 1, 0},  // half duplex: recording never ran
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.paused << r.same_halt << r.full_duplex_hw);
        // The table is rebuilt for every row, as the row before may have taken a method out of it.
        table = r.same_halt ? audiotest::test_hw_if_without({"halt_input"}) : audiotest::test_hw_if;
        hw.props = r.full_duplex_hw ? AUDIO_PROP_FULLDUPLEX : 0;
        attach();
        ASSERT_EQ(open(AUDIO_DEVICE, FREAD | FWRITE), 0);
        // The running flags are set by hand, as no data is written or read. On half-duplex
        // hardware the record flag stays 0, matching a unit where play won.
        sc()->play_running = 1;
        sc()->rec_running = r.full_duplex_hw ? 1 : 0;
        sc()->play_ring.pause = r.paused;
        hw.clear_calls();
        dbl.drains = 0;
        EXPECT_EQ(close(AUDIO_DEVICE, FREAD | FWRITE), 0);
        EXPECT_EQ(dbl.drains, r.drains);
        EXPECT_EQ(hw.count("drain"), r.driver_drains);
        EXPECT_EQ(hw.count("halt_output"), 1);
        EXPECT_EQ(hw.count("halt_input"), r.same_halt ? 0 : r.halt_inputs);
        // The driver's close has to come after the drain and halt calls, so it must be the last
        // entry in the log.
        EXPECT_EQ(hw.calls.back(), "close");
        EXPECT_EQ(sc()->play_running, 0);
        EXPECT_EQ(sc()->rec_running, 0);
        EXPECT_EQ(sc()->play_ring.lowat, sc()->play_ring.blksize);
        EXPECT_EQ(config_detach(child, CFDETACH_FORCE), 0);
        child = nullptr;
    }
}

// ---- Device lock.

TEST_F(audio_core, device_lock_counts_holders) {
    attach();
    struct audio_softc* s;
    ASSERT_EQ(audio_enter(minor_of(AUDIO_DEVICE), AUDIO_LOCK_SHARED, &s), 0);
    EXPECT_EQ(s, sc());
    EXPECT_EQ(s->dvlock, 1);
    // Drops just the mutex and keeps the share, as the next audio_enter() takes the mutex itself.
    // It is taken again further down, before the audio_exit() that returns this first share.
    mutex_exit(s->thread_lock);
    ASSERT_EQ(audio_enter(minor_of(SOUND_DEVICE), AUDIO_LOCK_SHARED, &s), 0);
    EXPECT_EQ(s->dvlock, 2);
    audio_exit(s);
    mutex_enter(s->thread_lock);
    audio_exit(s);
    EXPECT_EQ(s->dvlock, 0);
    ASSERT_EQ(audio_enter(minor_of(AUDIO_DEVICE), AUDIO_LOCK_EXCLUSIVE, &s), 0);
    EXPECT_EQ(s->dvlock, -1);
    audio_exit(s);
    EXPECT_EQ(s->dvlock, 0);
    EXPECT_EQ(audio_enter(minor_of(AUDIO_DEVICE, 3), AUDIO_LOCK_SHARED, &s), ENXIO);
    HOST_EXPECT_PANIC(audio_enter(minor_of(AUDIO_DEVICE), 7, &s), "audio_enter");
    // The panic on the unknown mode 7 comes with the mutex already taken, so it has to be released
    // here.
    mutex_exit(sc()->thread_lock);
}

// A reader asleep for data: takes its share of the device lock, sleeps
// on "audiord" through audio_waitio and notes what it found on waking.
struct sleeper {
    dev_t dev;
    int mode;
    // Neither success nor an error number, so a reader that never got past its wait is told apart
    // from one that woke normally.
    int error = -1;
    int dvlock_after = 0;
    bool dying_after = false;
};
void sleep_for_data(void* arg) {
    auto* s = static_cast<sleeper*>(arg);
    struct audio_softc* sc;
    if (audio_enter(s->dev, s->mode, &sc) != 0) return;
    host::trace.push_back("asleep");
    s->error = audio_waitio(sc, &sc->cv_rd);
    host::trace.push_back("awake");
    // Noted before audio_exit(), while the reader holds the lock again; afterwards its share is
    // gone and the softc may go away with a detach.
    s->dvlock_after = sc->dvlock;
    s->dying_after = sc->dying;
    audio_exit(sc);
}

TEST_F(audio_core, a_sleeper_lends_its_share_to_a_request) {
    attach();
    for (int mode : {AUDIO_LOCK_SHARED, AUDIO_LOCK_EXCLUSIVE}) {
        SCOPED_TRACE(mode);
        host::trace.clear();
        sleeper s{minor_of(AUDIO_DEVICE), mode};
        host::thread_start("reader", sleep_for_data, &s, 50);
        // Runs the reader until it sleeps. The reader's record is on this stack, so the thread has
        // to finish before the loop body ends, which run_all() below sees to.
        host::run_ready();
        ASSERT_EQ(host::trace, std::vector<std::string>{"asleep"});
        EXPECT_EQ(sc()->dvlock, 0);  // given back while asleep
        // A request gets the whole device meanwhile.
        struct audio_softc* x;
        ASSERT_EQ(audio_enter(minor_of(AUDIO_DEVICE), AUDIO_LOCK_EXCLUSIVE, &x), 0);
        host::trace.push_back("request");
        // The wakeup is sent while the request still holds the device. The reader can take its
        // share back only after audio_exit(), which is why "awake" comes after "request" in the
        // trace.
        cv_broadcast(&x->cv_rd);
        audio_exit(x);
        host::run_all();
        EXPECT_EQ(host::trace, (std::vector<std::string>{"asleep", "request", "awake"}));
        EXPECT_EQ(s.error, 0);
        EXPECT_EQ(s.dvlock_after, mode == AUDIO_LOCK_SHARED ? 1 : -1);  // taken back as it was held
        EXPECT_EQ(sc()->dvlock, 0);
    }
}

// Detach has to mark the unit as dying, wake the reader and let it leave before the softc is
// freed, or the reader would touch freed memory on waking. Only the sleeper's own notes are
// checked afterwards, since sc() is no longer valid.
TEST_F(audio_core, detach_wakes_a_sleeper_and_waits_for_it) {
    attach();
    sleeper s{minor_of(AUDIO_DEVICE), AUDIO_LOCK_SHARED};
    host::trace.clear();
    host::thread_start("reader", sleep_for_data, &s, 50);
    host::run_ready();
    ASSERT_EQ(host::trace, std::vector<std::string>{"asleep"});
    EXPECT_EQ(config_detach(child, CFDETACH_FORCE), 0);
    child = nullptr;
    // The reader ran (and left) before the record went away.
    EXPECT_EQ(host::trace, (std::vector<std::string>{"asleep", "awake"}));
    EXPECT_TRUE(s.dying_after);
    host::run_all();
}

// ---- Dying and detach.

TEST_F(audio_core, deactivated_unit_refuses_calls) {
    attach();
    EXPECT_EQ(audioactivate(child, 1), EOPNOTSUPP);
    EXPECT_FALSE(sc()->dying);
    EXPECT_EQ(audioactivate(child, DEVICE_DEACTIVATE), 0);
    EXPECT_EQ(open(AUDIO_DEVICE, FREAD), EIO);
    EXPECT_EQ(audioioctl(minor_of(AUDIO_DEVICE), 0, nullptr, 0, nullptr), EIO);
    EXPECT_EQ(audiopoll(minor_of(AUDIO_DEVICE), POLLIN, nullptr), POLLERR);
    EXPECT_EQ(audiokqfilter(minor_of(AUDIO_DEVICE), nullptr), EIO);
    EXPECT_EQ(audiommap(minor_of(AUDIO_DEVICE), 0, 0), -1);
}

TEST_F(audio_core, detach_with_an_open_descriptor_stops_the_hardware) {
    attach();
    ASSERT_EQ(open(AUDIO_DEVICE, FREAD | FWRITE), 0);
    sc()->play_running = 1;
    sc()->rec_running = 1;
    hw.clear_calls();
    // A forced detach does the work of the close that has not come yet: both directions are
    // halted, the driver is closed once and both rings are freed. A late close from the descriptor
    // then finds no unit and gets ENXIO.
    EXPECT_EQ(config_detach(child, CFDETACH_FORCE), 0);
    child = nullptr;
    EXPECT_EQ(hw.count("halt_output"), 1);
    EXPECT_EQ(hw.count("halt_input"), 1);
    EXPECT_EQ(hw.count("close"), 1);
    EXPECT_EQ(hw.count("free_buffer"), 2);
    EXPECT_EQ(audioopen(minor_of(AUDIO_DEVICE), FREAD, 0, nullptr), ENXIO);
    EXPECT_EQ(audioclose(minor_of(AUDIO_DEVICE), FREAD, 0, nullptr), ENXIO);
}

// ---- Power.

TEST_F(audio_core, suspend_and_resume_replay_settings_and_mixer) {
    const int outputs = hw.add_class("outputs");
    const int master = hw.add_value("master", outputs, 2);
    const int sel = hw.add_enum("select", outputs, {{"speaker", 0}, {"line", 1}});
    attach();
    hw.values[master].un.value.level[0] = 200;
    hw.values[master].un.value.level[1] = 100;
    hw.values[sel].un.ord = 1;
    struct audio_settings last;
    // All fields start as unspecified and just the play rate and mode are given, as if a program
    // had set only those. The memset also fixes any padding for the memcmp after resume.
    memset(&last, 0xff, sizeof last);
    last.play.sample_rate = 22050;
    last.mode = AUMODE_PLAY;
    sc()->last_settings = last;
    sc()->last_settings_valid = true;
    sc()->play_running = 1;
    hw.clear_calls();

    EXPECT_TRUE(audio_suspend(child, nullptr));
    EXPECT_EQ(hw.count("get_port"), 2);  // the class is not read
    EXPECT_EQ(hw.count("halt_output"), 1);
    EXPECT_EQ(hw.count("halt_input"), 0);
    EXPECT_EQ(sc()->play_running, 1);  // still set, for resume
    EXPECT_EQ(sc()->mixer_state[master].un.value.level[0], 200);
    EXPECT_EQ(sc()->mixer_state[master].un.value.num_channels, 2);

    // The hardware forgot its state while powered down.
    hw.values[master].un.value.level[0] = 0;
    hw.values[sel].un.ord = 0;
    dbl.setinfo.clear();
    hw.clear_calls();
    EXPECT_TRUE(audio_resume(child, nullptr));
    ASSERT_EQ(dbl.setinfo.size(), 1u);
    EXPECT_EQ(memcmp(&dbl.setinfo[0], &last, sizeof last), 0);
    EXPECT_EQ(hw.count("set_port"), 2);
    EXPECT_EQ(hw.values[master].un.value.level[0], 200);
    EXPECT_EQ(hw.values[master].un.value.level[1], 100);
    EXPECT_EQ(hw.values[sel].un.ord, 1);
    EXPECT_EQ(hw.calls.back(), "commit_settings");
    EXPECT_EQ(dbl.startp, 1);
    EXPECT_EQ(dbl.startr, 0);

    // Paused playback stays stopped; no valid settings, nothing replayed.
    sc()->play_ring.pause = true;
    sc()->last_settings_valid = false;
    dbl.setinfo.clear();
    EXPECT_TRUE(audio_resume(child, nullptr));
    EXPECT_TRUE(dbl.setinfo.empty());
    // The count is a running total, so it stays at 1 from the first resume.
    EXPECT_EQ(dbl.startp, 1);
    // Set by hand at the start, so it is cleared by hand before the unit is torn down.
    sc()->play_running = 0;
}

// ---- Volume events.

TEST_F(audio_core, volume_keys_step_the_output_master) {
    const int outputs = hw.add_class("outputs");
    // The last argument is the control's step, and a key press moves the gain by it: 100 goes to
    // 116 or 84. Results are held within 0 to 255, so 250 + 16 stops at 255 and 10 - 16 at 0.
    hw.add_value("master", outputs, 2, 16);
    attach();
    struct row {
        void (*event)(device_t);
        unsigned before;
        int after;
    };
    // The order of the two toggle rows matters. The first mutes a gain of 90 and the core
    // remembers it; the second starts from 0 and must bring back that 90, which is no longer in
    // `dbl`.
    const row rows[] = {
        {audio_volume_up, 100, 116}, {audio_volume_up, 250, 255},  {audio_volume_down, 100, 84},
        {audio_volume_down, 10, 0},  {audio_volume_toggle, 90, 0}, {audio_volume_toggle, 0, 90},
    };
    for (const row& r : rows) {
        dbl.gain = r.before;
        dbl.balance = 20;
        dbl.set_gain.clear();
        r.event(child);
        ASSERT_EQ(dbl.set_gain.size(), 1u);
        EXPECT_EQ(dbl.set_gain[0].first, r.after);
        EXPECT_EQ(dbl.set_gain[0].second, 20);  // balance kept
    }
}

// The master is the same as in the test above; only the select control is new. With it present,
// none of the three events may set a gain.
TEST_F(audio_core, volume_keys_leave_a_selected_output_alone) {
    const int outputs = hw.add_class("outputs");
    hw.add_value("master", outputs, 2, 16);
    hw.add_enum("select", outputs, {{"speaker", 0}});
    attach();
    for (auto event : {audio_volume_up, audio_volume_down, audio_volume_toggle}) event(child);
    EXPECT_TRUE(dbl.set_gain.empty());
}

}  // namespace
