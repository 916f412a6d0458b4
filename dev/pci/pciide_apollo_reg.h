// VIA "Apollo" IDE register block, shared by the AMD and NVIDIA functions
// that copied it: five 32-bit configuration words from a base that differs
// by vendor, and the timing tables the driver programs into them.
#pragma once

#include <stdint.h>

// Where the block starts.
#define APO_VIA_REGBASE 0x40
#define APO_AMD_REGBASE 0x40
#define APO_NVIDIA_REGBASE 0x50
#define APO_VIA_VT6421_REGBASE 0xa0

// Offsets from the base.
#define APO_IDECONF(sc) ((sc)->sc_apo_regbase + 0x00)
#define APO_CTLMISC(sc) ((sc)->sc_apo_regbase + 0x04)
#define APO_DATATIM(sc) ((sc)->sc_apo_regbase + 0x08)
#define APO_MISCTIM(sc) ((sc)->sc_apo_regbase + 0x0c)
#define APO_UDMA(sc) ((sc)->sc_apo_regbase + 0x10)

// IDE configuration: channel 0's enable is bit 1, channel 1's bit 0.
#define APO_IDECONF_EN(chan) (0x00000001u << (1 - (chan)))

// Data timing and Ultra-DMA words: one byte per drive, channel 0 in the
// upper half and drive 0 in the upper byte of its channel's half.
#define APO_DRIVE_SHIFT(chan, drv) (16 * (1 - (chan)) + 8 * (1 - (drv)))
#define APO_CHAN_MASK(chan) (0xffffu << (16 * (1 - (chan))))
#define APO_DATATIM_PULSE(chan, drv, x) (((uint32_t)(x) & 0xf) << (APO_DRIVE_SHIFT(chan, drv) + 4))
#define APO_DATATIM_RECOV(chan, drv, x) (((uint32_t)(x) & 0xf) << APO_DRIVE_SHIFT(chan, drv))
#define APO_UDMA_EN(chan, drv) (0xc0u << APO_DRIVE_SHIFT(chan, drv))
#define APO_UDMA_TIME(chan, drv, x) (((uint32_t)(x) & 0xf) << APO_DRIVE_SHIFT(chan, drv))
// ATA66-class VIA chips: the channel's 66 MHz clock, in drive 1's byte.
#define APO_UDMA_CLK66(chan) (0x08u << APO_DRIVE_SHIFT(chan, 1))

// SATA functions: each channel's SStatus, SError and SControl (32 bits
// each) at these offsets from channel << shift in base address register
// 0x24.
#define VIA_SATA_REG_BAR 0x24
#define VIA_SATA_SSTATUS 0
#define VIA_SATA_SERROR 4
#define VIA_SATA_SCONTROL 8
#define VIA_SATA_SHIFT_VT8237 7
#define VIA_SATA_SHIFT_NVIDIA 6
#define VIA_SATA_SHIFT_VT6421 6

// VT6421: command blocks at base address registers 0x10 + 4 * channel,
// the control register at byte 10 of each, the bus-master block at 0x20.
#define VT6421_CMD_BAR(chan) (0x10 + 4 * (chan))
#define VT6421_CTL_OFFSET 10
#define VT6421_DMA_BAR 0x20
#define VT6421_NCHANNELS 3

// Timings by PIO mode 0-4: pulse (high nibble) and recovery (low nibble).
inline constexpr uint8_t apollo_pio_set[] = {10, 10, 10, 2, 2};
inline constexpr uint8_t apollo_pio_rec[] = {8, 8, 8, 2, 0};
// Ultra-DMA cycle values by mode, for each clock class of chip.
inline constexpr uint8_t via_udma133_tim[] = {7, 7, 6, 4, 2, 1, 0};
inline constexpr uint8_t via_udma100_tim[] = {7, 7, 4, 2, 1, 0};
inline constexpr uint8_t via_udma66_tim[] = {3, 3, 2, 1, 0};
inline constexpr uint8_t via_udma33_tim[] = {3, 2, 0};
inline constexpr uint8_t amd7x6_udma_tim[] = {2, 1, 0, 4, 5, 6, 7};
