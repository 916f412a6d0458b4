// Playback on the board: the WSS card attached by autoconfiguration on
// the emulator's card, driven through its audio entries as the audio
// layer drives them, with the data cache on (the runs use --cache
// strict).  The ring is written again while the DMA engine loops over
// it; the host side checks that the card's out= file holds both what was
// there at the start and what was written later (dev/isa/tests/
// wss_play_check.py).  Runs only with "wss_play" on the boot command line.

#include <machine/intr.h>

#include "arch/arm/tests/dcache_on.h"
#include "dev/isa/tests/card_board_support.h"
#include "dev/isa/wssvar.h"
#include "kern/tests/running_clock.h"
#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/ktest.h"
#include "sys/mutex.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"

extern "C" const char user_wss_play_elf[];
extern "C" const char user_wss_play_elf_end[];

namespace {

using card_board::completions;
using disk_board::boot_word;

constexpr int kTicks = 300;

// The pattern the host checks: block `b`'s byte i.
uint8_t pattern(int b, int i) { return static_cast<uint8_t>(i * 7 + b * 61 + (i >> 8)); }

struct wss_state* card() { return static_cast<struct wss_state*>(card_board::find_card("wss0")); }

}  // namespace

// 22050 Hz 16-bit stereo from a two-block ring: block 0, block 1, then
// block 0 again with what was written into it after the first interrupt.
KTEST_AT(wss_play, ring_plays_through_the_codec, KTEST_POINT_ROOT) {
    if (!boot_word("wss_play")) return;
    ktest_clock::running_clock clock;
    dcache_on dc;
    struct wss_state* sc = card();
    KT_ASSERT_TRUE(sc != nullptr);
    void* hdl = &sc->sc_ad1848;
    const struct audio_hw_if* hw = &wss_hw_if;
    struct kmutex *intr = nullptr, *thread = nullptr;
    hw->get_locks(hdl, &intr, &thread);
    KT_ASSERT_TRUE(intr != nullptr && thread != nullptr);

    mutex_enter(thread);
    mutex_spin_enter(intr);
    KT_ASSERT_EQ(hw->open(hdl, 2), 0);
    mutex_spin_exit(intr);
    struct audio_format_params p = {22050, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 2};
    KT_ASSERT_EQ(hw->set_params(hdl, AUMODE_PLAY, AUMODE_PLAY, &p, &p, nullptr, nullptr), 0);
    KT_EXPECT_EQ(p.sample_rate, 22050u);
    KT_ASSERT_EQ(hw->commit_settings(hdl), 0);
    card_board::play_ring(hw, hdl, intr, thread, &p, pattern, kTicks, "wssplay");
    printf("wss_play: %d blocks\n", completions);
}

// A user program writes to the audio device above the card (audio minor
// of unit 0, made here in a scratch directory) and closes it; the launcher
// runs the clock itself.
KTEST_AT(wss_user, bytes_written_to_the_audio_device_play, KTEST_POINT_ROOT) {
    if (!boot_word("wss_user")) return;
    KT_ASSERT_TRUE(card() != nullptr);
    struct vnode* const saved = user_scratch_enter("/wss");
    KT_ASSERT_TRUE(saved != nullptr);
    register_t rv[2];
    KT_ASSERT_EQ(do_sys_mknod(curlwp, "/wss/audio", 0x2000 | 0666, devsw_dev(36, 0x80), rv, UIO_SYSSPACE), 0);
    const char* const argv[] = {"wss_play", nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result res;
    KT_EXPECT_EQ(user_launch_as(user_wss_play_elf, (size_t)(user_wss_play_elf_end - user_wss_play_elf), argv, envp,
                                0, &res),
                 0);
    KT_EXPECT_TRUE(res.reported);
    KT_EXPECT_EQ(res.failures, 0);
    KT_EXPECT_EQ(do_sys_unlink("/wss/audio", UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
}
