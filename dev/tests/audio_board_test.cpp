// The audio device on the board above the USB audio driver: the emulator's
// audio function on root port 1 behind the OHCI, strict caches.  The unit
// is reached through its character-device row (major 36) as a program's
// open and close would.  Runs only with the word "audio" on the boot
// command line.

#include "arch/arm/tests/dcache_on.h"
#include "dev/ata/tests/disk_board_support.h"
#include "dev/audiovar.h"
#include "dev/usb/uaudiovar.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/systm.h"

namespace {

using disk_board::boot_word;

bool configured;

device_t audio_once() {
    if (!configured) {
        configured = true;
        prop_test_init();
        disk_board::start_disk_stack();
        for (int i = 0; i < 3000 && config_pending > 0; i++) kpause("usbwait", false, 1, nullptr);
    }
    return device_find_by_xname("audio0");
}

struct rig {
    running_clock clock;
    dcache_on dc;
    device_t dev = audio_once();
    struct audio_softc* sc = static_cast<struct audio_softc*>(device_private(dev));
    const struct cdevsw* sw = cdevsw_lookup(devsw_dev(36, 0));

    dev_t minor(int cls) const { return devsw_dev(36, uint32_t(cls | device_unit(dev))); }
    int open(int cls, int flags) { return sw->d_open(minor(cls), flags, 0, curlwp); }
    int close(int cls, int flags) { return sw->d_close(minor(cls), flags, 0, curlwp); }
    int port(bool set, struct mixer_control* mc) {
        mutex_enter(sc->thread_lock);
        const int r = set ? sc->hw_if->set_port(sc->hw_hdl, mc) : sc->hw_if->get_port(sc->hw_hdl, mc);
        mutex_exit(sc->thread_lock);
        return r;
    }
};

}  // namespace

// The unit sits on uaudio0 with both rings and the mixer's six devices
// counted for suspend; the driver's mixer has no master or select by name.
KTEST_AT(audio, core_attached_above_the_usb_driver, KTEST_POINT_ROOT) {
    if (!boot_word("audio")) return;
    rig r;
    KT_ASSERT_TRUE(r.dev != nullptr);
    KT_EXPECT_STREQ(device_xname(device_parent(r.dev)), "uaudio0");
    KT_ASSERT_TRUE(r.sc->hw_if == &uaudio_hw_if);
    KT_EXPECT_TRUE(audio_get_device(r.sc) == device_parent(r.dev));
    KT_EXPECT_TRUE(r.sw == &audio_cdevsw);
    KT_EXPECT_EQ(int(r.sc->play_ring.s.bufsize), AU_RING_SIZE);
    KT_EXPECT_EQ(int(r.sc->rec_ring.s.bufsize), AU_RING_SIZE);
    KT_EXPECT_EQ(r.sc->mixer_state_count, 6);
    KT_EXPECT_EQ(r.sc->out_ports.select_dev, -1);
    KT_EXPECT_EQ(r.sc->in_ports.nports, 0);
    KT_EXPECT_EQ(r.sc->dvlock, 0);
}

// Each minor through the device row: the audio minor once per direction,
// the driver's refusal of recording returned as it is, the mixer and
// control minors without data.
KTEST_AT(audio, core_minors_open_and_close, KTEST_POINT_ROOT) {
    if (!boot_word("audio")) return;
    rig r;
    KT_ASSERT_TRUE(r.dev != nullptr);
    KT_ASSERT_EQ(r.open(AUDIO_DEVICE, FWRITE), 0);
    KT_EXPECT_EQ(r.sc->open_flags, AUOPEN_WRITE);
    KT_EXPECT_EQ(r.open(SOUND_DEVICE, FWRITE), EBUSY);
    KT_EXPECT_EQ(r.open(AUDIO_DEVICE, FREAD), EACCES);  // the driver plays only
    KT_EXPECT_EQ(r.sc->open_flags, AUOPEN_WRITE);
    KT_EXPECT_EQ(r.open(MIXER_DEVICE, FREAD | FWRITE), 0);
    KT_EXPECT_EQ(r.sw->d_read(r.minor(MIXER_DEVICE), nullptr, 0), ENODEV);
    KT_EXPECT_EQ(r.close(MIXER_DEVICE, FREAD | FWRITE), 0);
    KT_EXPECT_EQ(r.open(AUDIOCTL_DEVICE, FREAD), 0);
    KT_EXPECT_EQ(r.sw->d_write(r.minor(AUDIOCTL_DEVICE), nullptr, 0), ENODEV);
    KT_EXPECT_EQ(r.close(AUDIOCTL_DEVICE, FREAD), 0);
    KT_EXPECT_EQ(r.open(0x20, FREAD), ENXIO);
    KT_EXPECT_EQ(r.close(AUDIO_DEVICE, FWRITE), 0);
    KT_EXPECT_EQ(r.sc->open_flags, 0);
    KT_EXPECT_EQ(r.sc->mode, 0);
    KT_ASSERT_EQ(r.open(SOUND_DEVICE, FWRITE), 0);  // free again
    KT_EXPECT_EQ(r.close(SOUND_DEVICE, FWRITE), 0);
    KT_EXPECT_EQ(r.sc->dvlock, 0);
}

// Suspend captures the device's volume; resume writes it back after the
// device lost it.
KTEST_AT(audio, core_resume_restores_the_mixer, KTEST_POINT_ROOT) {
    if (!boot_word("audio")) return;
    rig r;
    KT_ASSERT_TRUE(r.dev != nullptr);
    struct mixer_control vol = {};
    vol.dev = 5;  // "speaker", one channel
    vol.type = AUDIO_MIXER_VALUE;
    vol.un.value.num_channels = 1;
    vol.un.value.level[0] = 128;
    KT_ASSERT_EQ(r.port(true, &vol), 0);
    KT_ASSERT_EQ(r.port(false, &vol), 0);
    const int saved = vol.un.value.level[0];
    KT_EXPECT_TRUE(audio_suspend(r.dev, nullptr));
    KT_EXPECT_EQ(r.sc->mixer_state[5].un.value.level[0], saved);
    vol.un.value.level[0] = 0;
    KT_ASSERT_EQ(r.port(true, &vol), 0);
    KT_EXPECT_TRUE(audio_resume(r.dev, nullptr));
    vol.un.value.level[0] = 0x5a;
    KT_ASSERT_EQ(r.port(false, &vol), 0);
    const int got = vol.un.value.level[0];
    KT_EXPECT_TRUE(got >= saved && got <= saved + 4);  // within the device's one step
}
