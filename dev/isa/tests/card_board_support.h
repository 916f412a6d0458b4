// What the sound cards' board tests share: the card found by name (the
// disk stack started first when autoconfiguration has not reached it), a
// two-block ring counted by its interrupts, and that ring played through
// a card's audio entries with block 0 rewritten after the first interrupt.
#pragma once

#include "dev/ata/tests/disk_board_support.h"
#include "dev/audio_if.h"
#include "sys/device.h"
#include "sys/ktest.h"
#include "sys/mutex.h"
#include "sys/systm.h"

namespace card_board {

inline constexpr int kBlock = 4096;
inline constexpr int kRing = 2 * kBlock;

inline volatile int completions;
inline void block_done(void*) { completions = completions + 1; }

inline void* find_card(const char* xname) {
    device_t d = device_find_by_xname(xname);
    if (d == nullptr) {
        disk_board::start_disk_stack();
        d = device_find_by_xname(xname);
    }
    return d != nullptr ? device_private(d) : nullptr;
}

// Up to `ticks` clock ticks for `n` interrupts in all.
inline bool wait_for(int n, int ticks, const char* wmesg) {
    for (int t = 0; t < ticks && completions < n; t++) kpause(wmesg, false, 1, nullptr);
    return completions >= n;
}

// Plays block 0, block 1, then block 0 again holding pattern block 2,
// written after the first interrupt.  Entered with the card open and set
// to `p` and the thread lock held; the card is closed and the lock
// released when all went well.
inline void play_ring(const struct audio_hw_if* hw, void* hdl, struct kmutex* intr, struct kmutex* thread,
                      struct audio_format_params* p, uint8_t (*pattern)(int, int), int ticks, const char* wmesg) {
    const size_t size = hw->round_buffersize(hdl, AUMODE_PLAY, kRing);
    KT_ASSERT_EQ(size, static_cast<size_t>(kRing));
    auto* ring = static_cast<uint8_t*>(hw->alloc_buffer(hdl, AUMODE_PLAY, size));
    KT_ASSERT_TRUE(ring != nullptr);
    for (int b = 0; b < 2; b++)
        for (int i = 0; i < kBlock; i++) ring[b * kBlock + i] = pattern(b, i);

    completions = 0;
    mutex_spin_enter(intr);
    KT_ASSERT_EQ(hw->trigger_output(hdl, ring, ring + size, hw->round_blocksize(hdl, kBlock, AUMODE_PLAY, p),
                                    block_done, nullptr, p),
                 0);
    mutex_spin_exit(intr);
    mutex_exit(thread);

    KT_EXPECT_TRUE(wait_for(1, ticks, wmesg));
    // Block 0 is done; the engine plays block 1 and comes back to block 0.
    for (int i = 0; i < kBlock; i++) ring[i] = pattern(2, i);
    KT_EXPECT_TRUE(wait_for(3, ticks, wmesg));

    mutex_enter(thread);
    mutex_spin_enter(intr);
    KT_EXPECT_EQ(hw->halt_output(hdl), 0);
    hw->close(hdl);
    mutex_spin_exit(intr);
    hw->free_buffer(hdl, ring, size);
    mutex_exit(thread);
}

}  // namespace card_board
