// Playback on the board: the SoundBlaster attached by autoconfiguration on
// the emulator's card, driven through its audio entries as the audio layer
// drives them, with the data cache on (the runs use --cache strict).  The
// SB16 plays 16-bit stereo over its 16-bit channel in auto-initialising
// form; the older models 8-bit mono (the SB 1.x one block per command).
// Block 0 is written again after the first interrupt; the host side holds
// the card's out= file to the blocks in play order (dev/isa/tests/
// sb_play_check.py).  Runs only with "sb_play" on the boot command line.

#include <machine/intr.h>

#include "arch/arm/tests/dcache_on.h"
#include "dev/isa/tests/card_board_support.h"
#include "dev/isa/sbdspvar.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "sys/device.h"
#include "sys/ktest.h"
#include "sys/mutex.h"
#include "sys/systm.h"

namespace {

using card_board::completions;
using card_board::kBlock;
using card_board::kRing;
using disk_board::boot_word;

constexpr int kTicks = 600;

uint8_t pattern(int b, int i) { return static_cast<uint8_t>(i * 5 + b * 83 + (i >> 8)); }

struct sb_state* card() { return static_cast<struct sb_state*>(card_board::find_card("sb0")); }

bool wait_for(int n) { return card_board::wait_for(n, kTicks, "sbplay"); }

}  // namespace

KTEST_AT(sb_play, ring_plays_through_the_dsp, KTEST_POINT_ROOT) {
    if (!boot_word("sb_play")) return;
    ktest_clock::running_clock clock;
    dcache_on dc;
    struct sb_state* sc = card();
    KT_ASSERT_TRUE(sc != nullptr);
    const struct audio_hw_if* hw = &sb_hw_if;
    struct kmutex *intr = nullptr, *thread = nullptr;
    hw->get_locks(sc, &intr, &thread);
    KT_ASSERT_TRUE(intr != nullptr && thread != nullptr);
    const bool sb16 = sc->sc_model >= SB_16;

    mutex_enter(thread);
    mutex_spin_enter(intr);
    KT_ASSERT_EQ(hw->open(sc, 2), 0);
    mutex_spin_exit(intr);
    struct audio_format_params p = sb16 ? audio_format_params{22050, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 2}
                                        : audio_format_params{11025, AUDIO_ENCODING_ULINEAR_LE, 8, 8, 1};
    KT_ASSERT_EQ(hw->set_params(sc, AUMODE_PLAY, AUMODE_PLAY, &p, &p, nullptr, nullptr), 0);
    KT_EXPECT_EQ(p.sample_rate, sb16 ? 22050u : 11111u);
    card_board::play_ring(hw, sc, intr, thread, &p, pattern, kTicks, "sbplay");
    printf("sb_play: %d blocks\n", completions);
}

// Recording on the SB16: 16-bit stereo over the 16-bit channel into a
// two-block ring, fed by the card's in= file, whose bytes the host made
// from the same pattern (dev/isa/tests/sb_play_check.py --record).  Runs
// only with "sb_rec" on the boot command line.
KTEST_AT(sb_play, ring_records_through_the_dsp, KTEST_POINT_ROOT) {
    if (!boot_word("sb_rec")) return;
    ktest_clock::running_clock clock;
    dcache_on dc;
    struct sb_state* sc = card();
    KT_ASSERT_TRUE(sc != nullptr);
    const struct audio_hw_if* hw = &sb_hw_if;
    struct kmutex *intr = nullptr, *thread = nullptr;
    hw->get_locks(sc, &intr, &thread);

    mutex_enter(thread);
    mutex_spin_enter(intr);
    KT_ASSERT_EQ(hw->open(sc, 1), 0);
    mutex_spin_exit(intr);
    struct audio_format_params p = {22050, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 2};
    KT_ASSERT_EQ(hw->set_params(sc, AUMODE_RECORD, AUMODE_RECORD, &p, &p, nullptr, nullptr), 0);
    const size_t size = hw->round_buffersize(sc, AUMODE_RECORD, kRing);
    auto* ring = static_cast<uint8_t*>(hw->alloc_buffer(sc, AUMODE_RECORD, size));
    KT_ASSERT_TRUE(ring != nullptr);
    memset(ring, 0, size);

    completions = 0;
    mutex_spin_enter(intr);
    KT_ASSERT_EQ(hw->trigger_input(sc, ring, ring + size, kBlock, card_board::block_done, nullptr, &p), 0);
    mutex_spin_exit(intr);
    mutex_exit(thread);
    KT_EXPECT_TRUE(wait_for(2));

    mutex_enter(thread);
    mutex_spin_enter(intr);
    KT_EXPECT_EQ(hw->halt_input(sc), 0);
    hw->close(sc);
    mutex_spin_exit(intr);
    mutex_exit(thread);
    int wrong = 0;
    for (int i = 0; i < kRing; i++)
        if (ring[i] != pattern(i / kBlock, i % kBlock)) wrong++;
    KT_EXPECT_EQ(wrong, 0);
    hw->free_buffer(sc, ring, size);
    printf("sb_rec: %d blocks, %d bytes differ\n", completions, wrong);
}
