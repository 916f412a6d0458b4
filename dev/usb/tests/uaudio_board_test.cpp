// The USB audio driver on the board: the emulator's audio device on root
// port 1 behind the OHCI, attached by autoconfiguration under strict
// caches, its mixer driven through the entries it handed the audio
// stand-in, as the audio layer will.  Runs only with the word "uaudio" on
// the boot command line.

#include "arch/arm/tests/dcache_on.h"
#include "dev/audio_double.h"
#include "dev/ata/tests/disk_board_support.h"
#include "dev/usb/uaudiovar.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/ktest.h"
#include "sys/mutex.h"
#include "sys/systm.h"

namespace {

using disk_board::boot_word;

bool configured;

// The entries of uaudio0, once the bus has explored.
struct audio_double_entry* uaudio_once() {
    if (!configured) {
        configured = true;
        prop_test_init();
        disk_board::start_disk_stack();
        for (int i = 0; i < 3000 && config_pending > 0; i++) kpause("usbwait", false, 1, nullptr);
    }
    return audio_double_find("uaudio0");
}

struct rig {
    running_clock clock;
    dcache_on dc;
    struct audio_double_entry* e = uaudio_once();
    kmutex_t* thread = nullptr;
    rig() {
        kmutex_t* intr;
        if (e != nullptr) e->hw->get_locks(e->hdl, &intr, &thread);
    }
    int port(bool set, mixer_control* cp) {
        mutex_enter(thread);
        const int r = set ? e->hw->set_port(e->hdl, cp) : e->hw->get_port(e->hdl, cp);
        mutex_exit(thread);
        return r;
    }
    int devinfo(mixer_device_info* mi) {
        mutex_enter(thread);
        const int r = e->hw->query_devinfo(e->hdl, mi);
        mutex_exit(thread);
        return r;
    }
};

}  // namespace

// The device's graph (streaming -> feature unit 2 with master mute and
// volume -> speaker) gives the four classes and two controls, named after
// the speaker; the device description and formats are the device's.
KTEST_AT(uaudio, entries_describe_the_devices_graph, KTEST_POINT_ROOT) {
    if (!boot_word("uaudio")) return;
    rig r;
    KT_ASSERT_TRUE(r.e != nullptr);
    KT_EXPECT_TRUE(r.e->hw == &uaudio_hw_if);
    static const struct {
        const char* name;
        int type, cls;
    } want[] = {
        {"outputs", AUDIO_MIXER_CLASS, UAC_OUTPUT}, {"inputs", AUDIO_MIXER_CLASS, UAC_INPUT},
        {"equalization", AUDIO_MIXER_CLASS, UAC_EQUAL}, {"record", AUDIO_MIXER_CLASS, UAC_RECORD},
        {"speaker.mute", AUDIO_MIXER_ENUM, UAC_OUTPUT}, {"speaker", AUDIO_MIXER_VALUE, UAC_OUTPUT},
    };
    for (int i = 0; i < 6; i++) {
        mixer_device_info mi = {};
        mi.index = i;
        KT_ASSERT_EQ(r.devinfo(&mi), 0);
        KT_EXPECT_STREQ(mi.label.name, want[i].name);
        KT_EXPECT_EQ(mi.type, want[i].type);
        KT_EXPECT_EQ(mi.mixer_class, want[i].cls);
    }
    mixer_device_info mi = {};
    mi.index = 5;
    KT_ASSERT_EQ(r.devinfo(&mi), 0);
    KT_EXPECT_STREQ(mi.un.v.units.name, "volume");
    KT_EXPECT_EQ(mi.un.v.num_channels, 1);
    KT_EXPECT_EQ(mi.un.v.delta, 4);  // 1 dB of -64..0 dB
    mi.index = 6;
    KT_EXPECT_EQ(r.devinfo(&mi), ENXIO);

    struct audio_device_name adev;
    KT_ASSERT_EQ(r.e->hw->getdev(r.e->hdl, &adev), 0);
    KT_EXPECT_STREQ(adev.name, "USB audio");
    KT_EXPECT_EQ(r.e->hw->get_props(r.e->hdl), AUDIO_PROP_FULLDUPLEX | AUDIO_PROP_INDEPENDENT);
    KT_EXPECT_EQ(r.e->hw->open(r.e->hdl, FWRITE), 0);
    KT_EXPECT_EQ(r.e->hw->open(r.e->hdl, FREAD), EACCES);
    audio_encoding_desc enc = {};
    KT_ASSERT_EQ(r.e->hw->query_encoding(r.e->hdl, &enc), 0);
    KT_EXPECT_STREQ(enc.name, "slinear_le");
    KT_EXPECT_EQ(enc.precision, 16);
}

// Mute and volume through the mixer entries: each SET reaches the device
// and the next GET reads it back.
KTEST_AT(uaudio, mixer_entries_set_and_read_the_device, KTEST_POINT_ROOT) {
    if (!boot_word("uaudio")) return;
    rig r;
    KT_ASSERT_TRUE(r.e != nullptr);
    mixer_control cp = {};
    cp.dev = 5;
    cp.type = AUDIO_MIXER_VALUE;
    cp.un.value.num_channels = 1;
    KT_ASSERT_EQ(r.port(false, &cp), 0);
    KT_EXPECT_EQ(cp.un.value.level[0], 191);  // the device's -16 dB of -64..0
    static const int levels[] = {0, 64, 255};
    for (int level : levels) {
        cp.un.value.level[0] = uint8_t(level);
        KT_ASSERT_EQ(r.port(true, &cp), 0);
        cp.un.value.level[0] = 0x5a;
        KT_ASSERT_EQ(r.port(false, &cp), 0);
        const int got = cp.un.value.level[0];
        KT_EXPECT_TRUE(got >= level && got <= level + 4);  // within one step
    }
    cp.un.value.num_channels = 2;
    KT_EXPECT_EQ(r.port(true, &cp), EINVAL);
    mixer_control mute = {};
    mute.dev = 4;
    mute.type = AUDIO_MIXER_ENUM;
    static const int ons[] = {1, 0};
    for (int on : ons) {
        mute.un.ord = on;
        KT_ASSERT_EQ(r.port(true, &mute), 0);
        mute.un.ord = -1;
        KT_ASSERT_EQ(r.port(false, &mute), 0);
        KT_EXPECT_EQ(mute.un.ord, on);
    }
    mute.type = AUDIO_MIXER_VALUE;
    KT_EXPECT_EQ(r.port(true, &mute), EINVAL);
    mute.dev = 2;  // a class entry is no control
    KT_EXPECT_EQ(r.port(false, &mute), ENXIO);
}

// A device whose units form one chain 240 deep: the graph's trace stops
// at its depth limit instead of running off the kernel stack, and every
// unit still gets its controls.  Runs with the word "deep_units" and the
// device from such a descriptor file.
KTEST_AT(uaudio, a_unit_chain_deeper_than_the_trace_attaches, KTEST_POINT_ROOT) {
    if (!boot_word("deep_units")) return;
    rig r;
    KT_ASSERT_TRUE(r.e != nullptr);
    const auto* sc = static_cast<const struct uaudio_softc*>(r.e->hdl);
    KT_EXPECT_EQ(sc->sc_nctls, 240);
    KT_EXPECT_EQ(sc->sc_audio_rev, 0x0100);
}
