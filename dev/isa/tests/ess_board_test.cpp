// Playback on the board: the ESS AudioDrive attached by autoconfiguration
// on the emulator's card, driven through its audio entries as the audio
// layer drives them, with the data cache on (the runs use --cache strict):
// 16-bit stereo in auto-initialising DMA, on Audio 1 or, on the 1888
// class, Audio 2; interrupt-driven or polled as the card was set up.
// Block 0 is written again after the first completion; the host side holds
// the card's out= file to the blocks in play order (dev/isa/tests/
// ess_play_check.py).  Runs only with "ess_play" on the boot command line.

#include "arch/arm/tests/dcache_on.h"
#include "dev/ata/tests/disk_board_support.h"
#include "dev/isa/essvar.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "sys/device.h"
#include "sys/ktest.h"
#include "sys/mutex.h"
#include "sys/systm.h"

namespace {

using disk_board::boot_word;

constexpr int kBlock = 4096;
constexpr int kRing = 2 * kBlock;

volatile int completions;
void block_done(void*) { completions = completions + 1; }

uint8_t pattern(int b, int i) { return static_cast<uint8_t>(i * 7 + b * 61 + (i >> 8)); }

struct ess_state* card() {
    device_t d = device_find_by_xname("ess0");
    if (d == nullptr) {
        disk_board::start_disk_stack();
        d = device_find_by_xname("ess0");
    }
    return d != nullptr ? static_cast<struct ess_state*>(device_private(d)) : nullptr;
}

bool wait_for(int n) {
    for (int t = 0; t < 600 && completions < n; t++) kpause("essplay", false, 1, nullptr);
    return completions >= n;
}

}  // namespace

KTEST_AT(ess_play, ring_plays_through_the_chip, KTEST_POINT_ROOT) {
    if (!boot_word("ess_play")) return;
    ktest_clock::running_clock clock;
    dcache_on dc;
    struct ess_state* sc = card();
    KT_ASSERT_TRUE(sc != nullptr);
    const struct audio_hw_if* hw = ESS_USE_AUDIO1(sc->sc_model) ? &ess_1788_hw_if : &ess_1888_hw_if;
    struct kmutex *intr = nullptr, *thread = nullptr;
    hw->get_locks(sc, &intr, &thread);
    KT_ASSERT_TRUE(intr != nullptr && thread != nullptr);

    mutex_enter(thread);
    mutex_spin_enter(intr);
    KT_ASSERT_EQ(hw->open(sc, 2), 0);
    mutex_spin_exit(intr);
    struct audio_format_params p = {22050, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 2};
    stream_filter_list_t pf{}, rf{};
    KT_ASSERT_EQ(hw->set_params(sc, AUMODE_PLAY, AUMODE_PLAY, &p, &p, &pf, &rf), 0);
    KT_EXPECT_EQ(pf.req_size, 0);
    const size_t size = hw->round_buffersize(sc, AUMODE_PLAY, kRing);
    KT_ASSERT_EQ(size, static_cast<size_t>(kRing));
    auto* ring = static_cast<uint8_t*>(hw->alloc_buffer(sc, AUMODE_PLAY, size));
    KT_ASSERT_TRUE(ring != nullptr);
    for (int b = 0; b < 2; b++)
        for (int i = 0; i < kBlock; i++) ring[b * kBlock + i] = pattern(b, i);

    completions = 0;
    mutex_spin_enter(intr);
    KT_EXPECT_EQ(hw->speaker_ctl(sc, 1), 0);
    KT_ASSERT_EQ(hw->trigger_output(sc, ring, ring + size, hw->round_blocksize(sc, kBlock, AUMODE_PLAY, &p),
                                    block_done, nullptr, &p),
                 0);
    mutex_spin_exit(intr);
    mutex_exit(thread);

    KT_EXPECT_TRUE(wait_for(1));
    for (int i = 0; i < kBlock; i++) ring[i] = pattern(2, i);
    KT_EXPECT_TRUE(wait_for(3));

    mutex_enter(thread);
    mutex_spin_enter(intr);
    KT_EXPECT_EQ(hw->halt_output(sc), 0);
    hw->close(sc);
    mutex_spin_exit(intr);
    hw->free_buffer(sc, ring, size);
    mutex_exit(thread);
    printf("ess_play: %d blocks\n", completions);
}
