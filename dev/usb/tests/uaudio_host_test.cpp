// The USB audio driver's descriptor walk and mixer on the fake controller:
// a device model with an audio-control graph and one streaming setting,
// whose class requests answer from a table of stored values; the mixer is
// driven through the entries the driver handed to the audio stand-in.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "dev/audio_double.h"
#include "dev/mulaw.h"
#include "dev/usb/tests/usb_test_tree.h"
#include "dev/usb/uaudioreg.h"
#include "dev/usb/uaudiovar.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "tests/host/host_kernel.h"

extern struct cfdriver uaudio_cd;

namespace {

using bytes = std::vector<uint8_t>;

// Terminals and units of the audio-control interface.
bytes input_terminal(int id, int type, int nch) {
    return {12, 0x24, UDESCSUB_AC_INPUT, uint8_t(id), uint8_t(type), uint8_t(type >> 8), 0, uint8_t(nch),
            uint8_t(nch == 2 ? 3 : 0), 0, 0, 0};
}
bytes output_terminal(int id, int type, int src) {
    return {9, 0x24, UDESCSUB_AC_OUTPUT, uint8_t(id), uint8_t(type), uint8_t(type >> 8), 0, uint8_t(src), 0};
}
// One control bitmap byte per channel, master first.
bytes feature_unit(int id, int src, const bytes& maps) {
    bytes d = {uint8_t(7 + maps.size()), 0x24, UDESCSUB_AC_FEATURE, uint8_t(id), uint8_t(src), 1};
    d.insert(d.end(), maps.begin(), maps.end());
    d.push_back(0);
    return d;
}
bytes selector_unit(int id, const bytes& srcs) {
    bytes d = {uint8_t(6 + srcs.size()), 0x24, UDESCSUB_AC_SELECTOR, uint8_t(id), uint8_t(srcs.size())};
    d.insert(d.end(), srcs.begin(), srcs.end());
    d.push_back(0);
    return d;
}

// One OUT setting of 16-bit stereo PCM at 44100 and 48000 Hz.
bytes play_interface() {
    return {9,    0x04, 1, 0, 0, 1, 2, 0, 0,                                  // alt 0: no endpoint
            9,    0x04, 1, 1, 1, 1, 2, 0, 0,                                  // alt 1
            7,    0x24, 1, 1, 1, 1, 0,                                        // general: PCM
            14,   0x24, 2, 1, 2, 2, 16, 2, 0x44, 0xac, 0x00, 0x80, 0xbb, 0x00,  // type I
            9,    0x05, 0x01, 0x09, 196, 0, 1, 0, 0,                          // isochronous OUT, adaptive
            7,    0x25, 1, 1, 0, 0, 0};
}

// One streaming setting of interface 1 with its isochronous endpoint.
struct setting_spec {
    int alt = 1, ep = 0x01, attrs = 0x09, bits = 16, tag = UA_FMT_PCM, type = FORMAT_TYPE_I;
    std::vector<uint32_t> rates = {44100};
};
bytes as_setting(const setting_spec& s) {
    bytes d = {9, 0x04, 1, uint8_t(s.alt), 1, 1, 2, 0, 0, 7, 0x24, 1, 1, 1, uint8_t(s.tag), 0,
               uint8_t(8 + 3 * s.rates.size()), 0x24, 2, uint8_t(s.type), 2, 2, uint8_t(s.bits),
               uint8_t(s.rates.size())};
    for (uint32_t r : s.rates) d.insert(d.end(), {uint8_t(r), uint8_t(r >> 8), uint8_t(r >> 16)});
    d.insert(d.end(), {9, 0x05, uint8_t(s.ep), uint8_t(s.attrs), 196, 0, 1, 0, 0, 7, 0x25, 1, 1, 0, 0, 0});
    return d;
}
// Alternate setting 0 without endpoints, then these.
bytes streaming_of(const std::vector<setting_spec>& settings) {
    bytes d = {9, 0x04, 1, 0, 0, 1, 2, 0, 0};
    for (const setting_spec& s : settings) {
        const bytes b = as_setting(s);
        d.insert(d.end(), b.begin(), b.end());
    }
    return d;
}

bytes audio_config(const std::vector<bytes>& units, int rev = 0x0100, const bytes& streaming = play_interface()) {
    bytes ac;
    for (const bytes& u : units) ac.insert(ac.end(), u.begin(), u.end());
    const size_t total = 9 + ac.size();
    bytes c = {9, 0x02, 0, 0, 2, 1, 0, 0x80, 50, 9, 0x04, 0, 0, 0, 1, 1, 0, 0,
               9, 0x24, 1, uint8_t(rev), uint8_t(rev >> 8), uint8_t(total), uint8_t(total >> 8), 1, 1};
    c.insert(c.end(), ac.begin(), ac.end());
    c.insert(c.end(), streaming.begin(), streaming.end());
    if (streaming.empty()) c[4] = 1;  // the audio-control interface alone
    c[2] = uint8_t(c.size());
    c[3] = uint8_t(c.size() >> 8);
    return c;
}

// The usual play chain: USB streaming -> feature unit 2 -> speaker.
std::vector<bytes> play_chain(const bytes& maps) {
    return {input_terminal(1, UAT_STREAM, 2), feature_unit(2, 1, maps), output_terminal(3, UATO_SPEAKER, 2)};
}

class uaudio_dev : public usbtest::usb_tree {
protected:
    // Stored values by (request, wValue, wIndex): GET answers them (a
    // missing one stalls), SET_CUR stores into GET_CUR's.
    std::map<std::tuple<int, int, int>, int> values;

    usbfake::device_model* model(const bytes& config, uint16_t vid = 0x1209, uint16_t pid = 0x0003,
                                 uint16_t rel = 0x0100) {
        auto m = std::make_unique<usbfake::device_model>();
        m->ddesc = usbfake::device_desc(vid, pid, rel, 0, 1);
        m->configs = {config};
        m->strings.clear();
        m->answer = [this](const usb_device_request_t& r, std::vector<uint8_t>* in, usbd_status* st) {
            const int v = UGETW(r.wValue), ix = UGETW(r.wIndex), len = UGETW(r.wLength);
            if (r.bmRequestType == UT_READ_CLASS_INTERFACE) {
                auto it = values.find({r.bRequest, v, ix});
                if (it == values.end()) {
                    *st = USBD_STALLED;
                    return;
                }
                for (int i = 0; i < len; i++) in->push_back(uint8_t(it->second >> (8 * i)));
            }
        };
        return keep(std::move(m));
    }
    struct uaudio_softc* softc() { return static_cast<struct uaudio_softc*>(device_lookup_private(&uaudio_cd, 0)); }
    // Ranges of a control: min, max, res, cur.
    void range(int wValue, int wIndex, int min, int max, int res, int cur) {
        values[{UAUDIO_GET_MIN, wValue, wIndex}] = min;
        values[{UAUDIO_GET_MAX, wValue, wIndex}] = max;
        values[{UAUDIO_GET_RES, wValue, wIndex}] = res;
        values[{UAUDIO_GET_CUR, wValue, wIndex}] = cur;
    }
    const struct mixerctl* ctl_named(const char* name) {
        struct uaudio_softc* sc = softc();
        for (int i = 0; sc != nullptr && i < sc->sc_nctls; i++)
            if (strcmp(sc->sc_ctls[i].ctlname, name) == 0) return &sc->sc_ctls[i];
        return nullptr;
    }
    int dev_of(const struct mixerctl* mc) { return UAC_NCLASSES + int(mc - softc()->sc_ctls); }
    // The mixer entries as the audio layer calls them: thread lock held.
    int port(bool set, mixer_control* cp) {
        struct audio_double_entry* e = audio_double_find("uaudio0");
        if (e == nullptr) return -1;
        kmutex_t *intr, *thread;
        e->hw->get_locks(e->hdl, &intr, &thread);
        mutex_enter(thread);
        const int r = set ? e->hw->set_port(e->hdl, cp) : e->hw->get_port(e->hdl, cp);
        mutex_exit(thread);
        return r;
    }
    // A fresh bus and tree for the next case of a table.
    void restart() {
        usb_tree::TearDown();
        dummy = {};
        hc.models.clear();
        values.clear();
        usb_tree::SetUp();
    }
    std::vector<usbfake::control_write> class_writes(const usbfake::device_model* m) {
        std::vector<usbfake::control_write> w;
        for (const auto& c : m->control_out)
            if (c.type == UT_WRITE_CLASS_INTERFACE) w.push_back(c);
        return w;
    }
};

TEST_F(uaudio_dev, AttachesAndHandsItsEntriesToTheAudioLayer) {
    range(0x0200, 0x0200, 0x8000, 0x0000, 0x0100, 0xf000);
    ASSERT_NE(enumerate(model(audio_config(play_chain({0x03, 0x00, 0x00})))), nullptr);
    const std::string text = host::console_take();
    EXPECT_NE(text.find("uaudio0: audio rev 1.00\n"), std::string::npos) << text;
    struct audio_double_entry* e = audio_double_find("uaudio0");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->hw, &uaudio_hw_if);
    struct uaudio_softc* sc = softc();
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(e->hdl, sc);
    EXPECT_EQ(sc->sc_mode, AUMODE_PLAY);
    ASSERT_EQ(sc->sc_nformats, 1);
    EXPECT_EQ(sc->sc_formats[0].frequency_type, 2u);
    EXPECT_EQ(sc->sc_formats[0].frequency[1], 48000u);
    EXPECT_EQ(sc->sc_formats[0].precision, 16u);
    EXPECT_EQ(sc->sc_alts[0].ifaceh != nullptr, true);
    audio_encoding_desc enc = {};
    EXPECT_EQ(e->hw->query_encoding(e->hdl, &enc), 0);
    EXPECT_EQ(enc.encoding, AUDIO_ENCODING_SLINEAR_LE);
    EXPECT_EQ(enc.precision, 16);
    EXPECT_EQ(enc.flags, 0);
    // The other linear orders and the companded codes are offered as
    // conversions: six in all.
    enc.index = 1;
    EXPECT_EQ(e->hw->query_encoding(e->hdl, &enc), 0);
    EXPECT_EQ(enc.encoding, AUDIO_ENCODING_SLINEAR_BE);
    EXPECT_EQ(enc.flags, AUDIO_ENCODINGFLAG_EMULATED);
    enc.index = 6;
    EXPECT_EQ(e->hw->query_encoding(e->hdl, &enc), EINVAL);
    EXPECT_EQ(e->hw->open(e->hdl, FWRITE), 0);
    EXPECT_EQ(e->hw->open(e->hdl, FREAD), EACCES);  // no recording setting
    struct audio_device_name adev;
    EXPECT_EQ(e->hw->getdev(e->hdl, &adev), 0);
    EXPECT_STREQ(adev.name, "USB audio");
    EXPECT_EQ(std::string(adev.config).rfind("usb:", 0), 0u);
}

// The master channel's volume is one mono control named after the
// terminal it feeds; per-channel mute bits give one entry per channel,
// 0xFFFF where a channel has none, and the on/off entry drives the first
// channel that has the control.
TEST_F(uaudio_dev, MasterVolumeAndMuteWithHoles) {
    range(0x0200, 0x0200, 0x8000, 0x0000, 0x0100, 0xf000);
    usbfake::device_model* m = model(audio_config(play_chain({0x02, 0x00, 0x01})));
    ASSERT_NE(enumerate(m), nullptr);
    const struct mixerctl* vol = ctl_named("speaker");
    ASSERT_NE(vol, nullptr) << host::console_take();
    EXPECT_EQ(vol->nchan, 1);
    EXPECT_EQ(vol->wValue[0], 0x0200);
    EXPECT_EQ(vol->wIndex, 0x0200);
    EXPECT_EQ(vol->type, MIX_SIGNED_16);
    EXPECT_EQ(vol->class_, UAC_OUTPUT);
    const struct mixerctl* mute = ctl_named("speaker.mute");
    ASSERT_NE(mute, nullptr);
    EXPECT_EQ(mute->nchan, 2);
    EXPECT_EQ(mute->wValue[0], 0xffff);
    EXPECT_EQ(mute->wValue[1], 0x0102);
    EXPECT_EQ(softc()->sc_nctls, 2);

    m->control_out.clear();
    mixer_control cp = {};
    cp.dev = dev_of(mute);
    cp.type = AUDIO_MIXER_ENUM;
    cp.un.ord = 1;
    ASSERT_EQ(port(true, &cp), 0);
    const auto w = class_writes(m);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].request, UAUDIO_SET_CUR);
    EXPECT_EQ(w[0].value, 0x0102);  // the right channel's mute, not the missing left one
    EXPECT_EQ(w[0].data, bytes{1});
}

// A selector's name: "sel%d-" and the sources while they fit, at most 15
// characters, the last one cut.
TEST_F(uaudio_dev, SelectorNameStopsAtFifteenCharacters) {
    std::vector<bytes> units = {input_terminal(1, UAT_STREAM, 2), input_terminal(4, 0x0201, 2),
                                selector_unit(10, {1, 4, 1, 4, 1, 4, 1, 4}), output_terminal(3, UATO_SPEAKER, 10)};
    ASSERT_NE(enumerate(model(audio_config(units))), nullptr);
    struct uaudio_softc* sc = softc();
    ASSERT_NE(sc, nullptr);
    ASSERT_EQ(sc->sc_nctls, 1);
    EXPECT_STREQ(sc->sc_ctls[0].ctlname, "sel10-i1i4i1i4i");
    EXPECT_EQ(sc->sc_ctls[0].minval, 1);
    EXPECT_EQ(sc->sc_ctls[0].maxval, 8);
    mixer_device_info mi = {};
    mi.index = dev_of(&sc->sc_ctls[0]);
    ASSERT_EQ(uaudio_query_devinfo(sc, &mi), 0);
    EXPECT_EQ(mi.type, AUDIO_MIXER_ENUM);
    EXPECT_EQ(mi.un.e.num_mem, 8);
    EXPECT_STREQ(mi.un.e.member[7].label.name, "8");
}

// Units that feed each other: the trace meets a unit again with the same
// output type and returns, and the controls of the loop are still built.
TEST_F(uaudio_dev, GraphLoopTerminates) {
    range(0x0200, 0x0200, 0x8000, 0x0000, 0x0100, 0);
    range(0x0200, 0x0500, 0x8000, 0x0000, 0x0100, 0);
    std::vector<bytes> units = {feature_unit(2, 5, {0x02}), feature_unit(5, 2, {0x02}),
                                output_terminal(3, UATO_SPEAKER, 2)};
    ASSERT_NE(enumerate(model(audio_config(units))), nullptr);
    EXPECT_NE(host::console_take().find("audio rev 1.00"), std::string::npos);
    EXPECT_EQ(softc()->sc_nctls, 2);
}

// A feature unit with a control size of 0 has no bitmaps: it is skipped
// and the rest of the graph still gives its controls.
TEST_F(uaudio_dev, ControlSizeZeroSkipped) {
    range(0x0200, 0x0200, 0x8000, 0x0000, 0x0100, 0);
    const bytes zero = {7, 0x24, UDESCSUB_AC_FEATURE, 5, 2, 0, 0};
    std::vector<bytes> units = play_chain({0x02});
    units.push_back(zero);
    ASSERT_NE(enumerate(model(audio_config(units))), nullptr);
    const std::string text = host::console_take();
    EXPECT_NE(text.find("uaudio0: audio rev 1.00\n"), std::string::npos) << text;
    EXPECT_NE(text.find("uaudio0: feature unit 5: no control bitmaps\n"), std::string::npos) << text;
    EXPECT_EQ(softc()->sc_nctls, 1);
}

// The header's revision must be 1.00 unless the device's quirk row says
// its revision is not to be checked (0x04d2:0x0070 release 0x0103).
TEST_F(uaudio_dev, AudioRevisionCheckedUnlessQuirked) {
    const struct {
        int rev;
        uint16_t vid, pid, rel;
        const char* want;
    } cases[] = {
        {0x0100, 0x1209, 0x0003, 0x0100, "uaudio0: audio rev 1.00\n"},
        {0x0200, 0x1209, 0x0003, 0x0100, "uaudio0: audio descriptors make no sense, error=4\n"},
        {0x0200, 0x04d2, 0x0070, 0x0103, "uaudio0: audio rev 2.00\n"},
    };
    for (const auto& c : cases) {
        ASSERT_NE(enumerate(model(audio_config(play_chain({0x00}), c.rev), c.vid, c.pid, c.rel)), nullptr);
        const std::string text = host::console_take();
        EXPECT_NE(text.find(c.want), std::string::npos) << text;
        restart();
    }
}

// GET_MIN/MAX/RES give the range and the step on the 0..255 scale; reads
// and writes convert through it.  The scale's top stays the device's
// maximum: an 8-bit tone control's 255 must not wrap to its minimum.
TEST_F(uaudio_dev, RangesScaleToTheMixerLevels) {
    const struct {
        const char* what;
        int map;  // master bitmap
        const char* name;
        int wValue, min, max, res, cur;
        unsigned delta;
        int level_read, level_set;
        bytes written;
    } cases[] = {
        {"volume -128..0 dB", 0x02, "speaker", 0x0200, 0x8000, 0x0000, 0x0100, 0xc000, 2, 127, 255, {0x00, 0x00}},
        {"volume bottom", 0x02, "speaker", 0x0200, 0x8000, 0x0000, 0x0100, 0x8000, 2, 0, 0, {0x80, 0x80}},
        {"bass -128..127", 0x04, "speaker.bass", 0x0300, 0x80, 0x7f, 1, 0x00, 1, 128, 255, {0x7f}},
        {"bass bottom", 0x04, "speaker.bass", 0x0300, 0x80, 0x7f, 1, 0x80, 1, 0, 0, {0x80}},
        {"treble no resolution", 0x10, "speaker.treble", 0x0500, 0xf0, 0x0f, 0, 0x00, 0, 128, 128, {0x00}},
    };
    for (const auto& c : cases) {
        range(c.wValue, 0x0200, c.min, c.max, c.res, c.cur);
        usbfake::device_model* m = model(audio_config(play_chain({uint8_t(c.map)})));
        ASSERT_NE(enumerate(m), nullptr) << c.what;
        const struct mixerctl* mc = ctl_named(c.name);
        ASSERT_NE(mc, nullptr) << c.what << host::console_take();
        EXPECT_EQ(mc->delta, c.delta) << c.what;
        mixer_control cp = {};
        cp.dev = dev_of(mc);
        cp.type = AUDIO_MIXER_VALUE;
        cp.un.value.num_channels = 1;
        ASSERT_EQ(port(false, &cp), 0) << c.what;
        EXPECT_EQ(cp.un.value.level[0], c.level_read) << c.what;
        m->control_out.clear();
        cp.un.value.level[0] = uint8_t(c.level_set);
        ASSERT_EQ(port(true, &cp), 0) << c.what;
        const auto w = class_writes(m);
        ASSERT_EQ(w.size(), 1u) << c.what;
        EXPECT_EQ(w[0].data, c.written) << c.what;
        cp.un.value.num_channels = 2;  // neither one level nor the control's one channel
        EXPECT_EQ(port(true, &cp), EINVAL) << c.what;
        restart();
    }
}

// A stereo control read with one level gives the integer average.
TEST_F(uaudio_dev, StereoReadAsOneLevelAverages) {
    range(0x0201, 0x0200, 0, 255, 1, 10);
    range(0x0202, 0x0200, 0, 255, 1, 13);
    ASSERT_NE(enumerate(model(audio_config(play_chain({0x00, 0x02, 0x02})))), nullptr);
    const struct mixerctl* vol = ctl_named("speaker");
    ASSERT_NE(vol, nullptr);
    ASSERT_EQ(vol->nchan, 2);
    mixer_control cp = {};
    cp.dev = dev_of(vol);
    cp.type = AUDIO_MIXER_VALUE;
    cp.un.value.num_channels = 1;
    ASSERT_EQ(port(false, &cp), 0);
    // 10 and 13 of 0..255 (maximum 256 exclusive) scale to 10 and 13.
    EXPECT_EQ(cp.un.value.level[0], (10 + 13) / 2);
    cp.un.value.num_channels = 2;
    ASSERT_EQ(port(false, &cp), 0);
    EXPECT_EQ(cp.un.value.level[0], 10);
    EXPECT_EQ(cp.un.value.level[1], 13);
}

// Streaming settings the driver cannot use are passed over with their
// reason; the usable one remains.
TEST_F(uaudio_dev, UnusableStreamingSettingsIgnored) {
    const struct {
        setting_spec s;
        const char* why;
    } bad[] = {
        {{1, 0x82, 0x09, 16, 1}, "ignored input endpoint of type adaptive"},
        {{2, 0x01, 0x05, 16, 1}, "ignored output endpoint of type async"},
        {{3, 0x01, 0x09, 20, 1}, "ignored setting with precision 20"},
        {{4, 0x01, 0x09, 16, 3}, "ignored setting with format 3"},
        {{5, 0x01, 0x09, 16, 1, 2}, "ignored setting with type 1 format"},
    };
    std::vector<setting_spec> settings;
    for (const auto& b : bad) settings.push_back(b.s);
    settings.push_back({6, 0x01, 0x09, 16, 1});
    const bytes streaming = streaming_of(settings);
    ASSERT_NE(enumerate(model(audio_config(play_chain({0x00}), 0x0100, streaming))), nullptr);
    const std::string text = host::console_take();
    for (const auto& b : bad) EXPECT_NE(text.find(b.why), std::string::npos) << b.why << "\n" << text;
    struct uaudio_softc* sc = softc();
    ASSERT_NE(sc, nullptr);
    ASSERT_EQ(sc->sc_nalts, 1) << text;
    EXPECT_EQ(sc->sc_alts[0].alt, 6);
    EXPECT_EQ(sc->sc_nullalt, 0);
}

}  // namespace

namespace {

bytes mixer_unit(int id, const bytes& srcs, int ochs, uint8_t bitmap) {
    bytes d = {uint8_t(10 + srcs.size() + 1), 0x24, UDESCSUB_AC_MIXER, uint8_t(id), uint8_t(srcs.size())};
    d.insert(d.end(), srcs.begin(), srcs.end());
    d.insert(d.end(), {uint8_t(ochs), 0, 0, 0, bitmap, 0});
    return d;
}
// A processing or extension unit with one source and one control byte.
bytes proc_unit(int subtype, int id, int ptype, int src, uint8_t ctls) {
    return {14, 0x24, uint8_t(subtype), uint8_t(id), uint8_t(ptype), 0, 1, uint8_t(src), 2, 3, 0, 0, 1, ctls};
}

// The controls each unit kind gives, by name and selector; extension
// units give none on a device whose quirk row says so (the row of
// 0x04fa:0x4201 release 0x00a2 also lets its revision 2.00 through).
TEST_F(uaudio_dev, ControlsPerUnitKind) {
    const struct {
        const char* what;
        std::vector<bytes> units;
        uint16_t vid, pid, rel;
        int rev;
        std::vector<std::pair<std::string, int>> want;  // name, first selector
    } cases[] = {
        {"mixer: one mono control per pin",
         {input_terminal(1, UAT_STREAM, 1), input_terminal(4, 0x0201, 1), mixer_unit(9, {1, 4}, 1, 0xc0),
          output_terminal(3, UATO_SPEAKER, 9)},
         0x1209, 0x0003, 0x0100, 0x0100, {{"mix9-i1", 0x0101}, {"mix9-i4", 0x0201}}},
        {"mixer: a pin driving two outputs gets none",
         {input_terminal(1, UAT_STREAM, 1), input_terminal(4, 0x0201, 1), mixer_unit(9, {1, 4}, 2, 0xe0),
          output_terminal(3, UATO_SPEAKER, 9)},
         0x1209, 0x0003, 0x0100, 0x0100, {{"mix9-i4", 0x0201}}},
        {"up/down mix processing: enable and mode",
         {input_terminal(1, UAT_STREAM, 2), proc_unit(UDESCSUB_AC_PROCESSING, 8, 1, 1, 0x03),
          output_terminal(3, UATO_SPEAKER, 8)},
         0x1209, 0x0003, 0x0100, 0x0100, {{"pro8.1-enable", 0x0100}, {"pro8-mode", 0x0200}}},
        {"extension unit",
         {input_terminal(1, UAT_STREAM, 2), proc_unit(UDESCSUB_AC_EXTENSION, 7, 0x55, 1, 0x01),
          output_terminal(3, UATO_SPEAKER, 7)},
         0x1209, 0x0003, 0x0100, 0x0100, {{"ext7-enable", 0x0100}}},
        {"extension unit on the quirked device",
         {input_terminal(1, UAT_STREAM, 2), proc_unit(UDESCSUB_AC_EXTENSION, 7, 0x55, 1, 0x01),
          output_terminal(3, UATO_SPEAKER, 7)},
         0x04fa, 0x4201, 0x00a2, 0x0200, {}},
    };
    for (const auto& c : cases) {
        ASSERT_NE(enumerate(model(audio_config(c.units, c.rev), c.vid, c.pid, c.rel)), nullptr) << c.what;
        const std::string text = host::console_take();
        EXPECT_NE(text.find("uaudio0: audio rev"), std::string::npos) << c.what << "\n" << text;
        struct uaudio_softc* sc = softc();
        ASSERT_NE(sc, nullptr) << c.what;
        std::vector<std::pair<std::string, int>> got;
        for (int i = 0; i < sc->sc_nctls; i++) got.push_back({sc->sc_ctls[i].ctlname, sc->sc_ctls[i].wValue[0]});
        EXPECT_EQ(got, c.want) << c.what;
        restart();
    }
}

}  // namespace

namespace {

// Units whose counts promise more than their bLength holds: the fields
// past bLength (here the next descriptor's bytes) are not taken as theirs.
// Without a streaming interface the attach then ends, the controls built.
TEST_F(uaudio_dev, UnitFieldsBeyondTheirLengthAreNotRead) {
    const struct {
        const char* what;
        bytes unit;
        std::vector<std::pair<std::string, int>> want;  // name, maximum
    } cases[] = {
        {"selector of 200 pins in 7 bytes", {7, 0x24, UDESCSUB_AC_SELECTOR, 10, 200, 1, 4}, {{"sel10-i1i4", 2}}},
        {"mixer of 200 pins in 7 bytes", {7, 0x24, UDESCSUB_AC_MIXER, 10, 200, 1, 4}, {}},
        {"processing unit of 200 pins in 8 bytes", {8, 0x24, UDESCSUB_AC_PROCESSING, 10, 1, 0, 200, 1}, {}},
        {"extension unit of 200 pins in 8 bytes", {8, 0x24, UDESCSUB_AC_EXTENSION, 10, 1, 0, 200, 1}, {}},
    };
    for (const auto& c : cases) {
        std::vector<bytes> units = {input_terminal(1, UAT_STREAM, 2), input_terminal(4, 0x0201, 2), c.unit,
                                    output_terminal(3, UATO_SPEAKER, 10), output_terminal(5, UATO_SPEAKER, 10)};
        ASSERT_NE(enumerate(model(audio_config(units, 0x0100, {}))), nullptr) << c.what;
        const std::string text = host::console_take();
        EXPECT_NE(text.find("uaudio0: audio descriptors make no sense, error=4\n"), std::string::npos)
            << c.what << "\n" << text;
        struct uaudio_softc* sc = softc();
        ASSERT_NE(sc, nullptr) << c.what;
        std::vector<std::pair<std::string, int>> got;
        for (int i = 0; i < sc->sc_nctls; i++) got.push_back({sc->sc_ctls[i].ctlname, sc->sc_ctls[i].maxval});
        EXPECT_EQ(got, c.want) << c.what;
        restart();
    }
}

}  // namespace

namespace {

// Two settings of one encoding (here 44100 Hz and 48000 Hz 16-bit PCM)
// make one encoding of two formats; the device detaches cleanly (the set
// is freed with the size it was made with).
TEST_F(uaudio_dev, TwoSettingsOfOneEncodingAttachAndDetach) {
    const bytes streaming = streaming_of({{1, 0x01, 0x09, 16, 1, 1, {44100}}, {2, 0x01, 0x09, 16, 1, 1, {48000}}});
    ASSERT_NE(enumerate(model(audio_config(play_chain({0x00}), 0x0100, streaming))), nullptr);
    struct uaudio_softc* sc = softc();
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->sc_nformats, 2);
    audio_encoding_desc e = {};
    EXPECT_EQ(uaudio_query_encoding(sc, &e), 0);
    e.index = 6;  // one native encoding and five conversions
    EXPECT_EQ(uaudio_query_encoding(sc, &e), EINVAL);
    ASSERT_NE(audio_double_find("uaudio0"), nullptr);
    ASSERT_EQ(usb_disconnect_port(&dummy, parent, CFDETACH_FORCE), 0);
    EXPECT_EQ(audio_double_find("uaudio0"), nullptr);  // the double forgets a detached driver's record
    EXPECT_EQ(audio_double_get(0), nullptr);
}

// The converter takes a format as it is, or reaches one through a rate
// converter (rates, channels) or an encoding filter; a format in use
// matches nothing.
TEST(uaudio_conv, SetConverterFindsAFormatOrAConversion) {
    struct audio_format f[2] = {};
    f[0].mode = AUMODE_PLAY;
    f[0].encoding = AUDIO_ENCODING_SLINEAR_LE;
    f[0].validbits = f[0].precision = 16;
    f[0].channels = 2;
    f[0].frequency_type = 2;
    f[0].frequency[0] = 44100;
    f[0].frequency[1] = 48000;
    f[1] = f[0];
    f[1].mode = AUMODE_RECORD | AUFMT_BUSY;
    f[1].frequency_type = 0;  // 8000..96000
    f[1].frequency[0] = 8000;
    f[1].frequency[1] = 96000;
    const struct {
        int mode;
        audio_format_params p;
        int want;
        stream_filter_factory_t first;  // the filter nearest the hardware
        unsigned hw_rate, hw_channels;
    } cases[] = {
        {AUMODE_PLAY, {48000, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 2}, 0, nullptr, 0, 0},
        {AUMODE_PLAY, {22050, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 2}, 0, aurateconv, 44100, 2},
        {AUMODE_PLAY, {44100, AUDIO_ENCODING_ULAW, 8, 8, 2}, 0, mulaw_to_linear16, 44100, 2},
        {AUMODE_PLAY, {44100, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 1}, 0, aurateconv, 44100, 2},
        {AUMODE_RECORD, {22050, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 2}, -1, nullptr, 0, 0},  // busy
        {AUMODE_RECORD, {96001, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 2}, -1, nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        stream_filter_list_t list = {};
        EXPECT_EQ(auconv_set_converter(f, 2, c.mode, &c.p, 1, &list), c.want) << c.p.sample_rate;
        ASSERT_EQ(list.req_size, c.first != nullptr ? 1 : 0) << c.p.sample_rate;
        if (c.first == nullptr) continue;
        EXPECT_EQ(list.filters[0].factory, c.first) << c.p.sample_rate;
        EXPECT_EQ(list.filters[0].param.sample_rate, c.hw_rate);
        EXPECT_EQ(list.filters[0].param.channels, c.hw_channels);
        EXPECT_EQ(list.filters[0].param.encoding, unsigned(AUDIO_ENCODING_SLINEAR_LE));
    }
}

}  // namespace

namespace {

// An adaptive recording endpoint counts as asynchronous on a device whose
// quirk row says so (0x1527:0x0201 release 0x0100), and is refused on
// others.
TEST_F(uaudio_dev, AdaptiveInputTakenOnlyUnderItsQuirk) {
    const struct {
        uint16_t vid, pid, rel;
        const char* want;
    } cases[] = {
        {0x1209, 0x0003, 0x0100, "uaudio0: no usable endpoint found\n"},
        {0x1527, 0x0201, 0x0100, "uaudio0: audio rev 1.00\n"},
    };
    for (const auto& c : cases) {
        const bytes s = streaming_of({{1, 0x82, 0x09}});
        ASSERT_NE(enumerate(model(audio_config(play_chain({0x00}), 0x0100, s), c.vid, c.pid, c.rel)), nullptr);
        const std::string text = host::console_take();
        EXPECT_NE(text.find(c.want), std::string::npos) << text;
        restart();
    }
}

// More than 16 listed rates: a message, and the first 16 are kept.
TEST_F(uaudio_dev, SeventeenRatesKeepSixteen) {
    std::vector<uint32_t> rates;
    for (uint32_t r = 8000; rates.size() < 17; r += 4000) rates.push_back(r);
    const bytes streaming = streaming_of({{1, 0x01, 0x09, 16, 1, 1, rates}});
    ASSERT_NE(enumerate(model(audio_config(play_chain({0x00}), 0x0100, streaming))), nullptr);
    const std::string text = host::console_take();
    EXPECT_NE(text.find("uaudio_identify_as: please increase AUFMT_MAX_FREQUENCIES to 17\n"), std::string::npos)
        << text;
    struct uaudio_softc* sc = softc();
    ASSERT_NE(sc, nullptr);
    ASSERT_EQ(sc->sc_nformats, 1);
    EXPECT_EQ(sc->sc_formats[0].frequency_type, 16u);
    EXPECT_EQ(sc->sc_formats[0].frequency[15], rates[15]);
}

}  // namespace
