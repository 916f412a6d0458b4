// Acard ATP850U/860/865 configuration registers and timing values.
#pragma once

#include <stdint.h>

// ATP850 layout.
#define ATP850_IDETIME(chan) (0x40 + 4 * (chan))
// One 16-bit half per drive, active count in bits 8-11 and recovery in bits 0-3: drive 1 with 3
// and 1 gives 0x03010000.
#define ATP850_SETTIME(drive, act, rec) ((((uint32_t)(act) & 0xf) << 8 | ((uint32_t)(rec) & 0xf)) << (16 * (drive)))
#define ATP850_UDMA 0x54
// Two bits per drive, so larger values are cut: 4 would be stored as 0.
#define ATP850_UDMA_MODE(chan, drive, mode) (((uint32_t)(mode) & 0x3) << (4 * (chan) + 2 * (drive)))
#define ATP850_UDMA_MASK(chan) (0xfu << (4 * (chan)))
// ATP860 layout.
#define ATP860_IDETIME 0x40
// Both channels share one word, a byte per drive: channel 1, drive 0 with 3 and 1 gives
// 0x00310000.
#define ATP860_SETTIME(chan, drive, act, rec) \
    ((((uint32_t)(act) & 0xf) << 4 | ((uint32_t)(rec) & 0xf)) << (16 * (chan) + 8 * (drive)))
#define ATP860_IDETIME_MASK(chan) (0xffffu << (16 * (chan)))
#define ATP860_UDMA 0x44
// Four bits per drive: channel 1, drive 1 lands in bits 12-15.
#define ATP860_UDMA_MODE(chan, drive, mode) (((uint32_t)(mode) & 0xf) << (8 * (chan) + 4 * (drive)))
#define ATP860_UDMA_MASK(chan) (0xffu << (8 * (chan)))
#define ATP8x0_CTRL 0x48
#define ATP8x0_CTRL_EN(chan) (0x00020000u << (chan))  // a PIO-only drive on the channel
#define ATP860_CTRL_INT 0x00010000u
#define ATP860_CTRL_80P(chan) (0x00000100u << (chan))  // set: 40-wire cable

static const uint8_t acard_act_pio[] = {0, 0, 0, 3, 3};
static const uint8_t acard_rec_pio[] = {0, 10, 8, 3, 1};
static const uint8_t acard_act_dma[] = {0, 3, 3};
static const uint8_t acard_rec_dma[] = {10, 3, 1};
static const uint8_t acard_act_udma[] = {3, 3, 3, 3, 3, 3, 3};
static const uint8_t acard_rec_udma[] = {1, 1, 1, 1, 1, 1, 1};
// Each entry is its index plus one, so no entry is 0.
static const uint8_t acard_udma_conf[] = {1, 2, 3, 4, 5, 6, 7};
