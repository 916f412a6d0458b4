// Promise Ultra parallel-ATA chips (PCI vendor 0x105A): the state word and
// per-drive timing words in configuration space, and the chip registers
// that share the bus-master block with the DMA engine.
#pragma once

#include <stdint.h>

// ---- Configuration space (old chips: Ultra33, Ultra66, Ultra100).
#define PDC2xx_STATE 0x50
#define PDC2xx_STATE_IDERAID 0x0001  // RAID mode, turned off at attach
#define PDC2xx_STATE_NATIVE 0x0080
#define PDC2xx_STATE_EN(chan) (0x0002 << (chan))          // Ultra33
#define PDC262_STATE_EN(chan) (0x1000 << (chan))          // Ultra66, Ultra100
#define PDC262_STATE_80P(chan) (0x0400 << (chan))         // set: no 80-wire cable
// What the new chips are taken to hold: native, both channels on.
#define PDC268_STATE_ASSUMED 0x3080u

// Drive timing word.
#define PDC2xx_TIM(chan, drive) (0x60 + 8 * (chan) + 4 * (drive))
#define PDC2xx_TIM_PA(x) ((uint32_t)((x) & 0xf))
#define PDC2xx_TIM_PB(x) ((uint32_t)((x) & 0x1f) << 8)
#define PDC2xx_TIM_MB(x) ((uint32_t)((x) & 0x7) << 13)
#define PDC2xx_TIM_MC(x) ((uint32_t)((x) & 0xf) << 16)
#define PDC2xx_TIM_PRE 0x00000010u     // prefetch (ATA drives)
#define PDC2xx_TIM_IORDY 0x00000020u
#define PDC2xx_TIM_ERRDY 0x00000040u
#define PDC2xx_TIM_SYNC 0x00000080u
#define PDC2xx_TIM_IORDYp 0x00400000u  // IORDY sampling, drive 0 only
// MB 3, MC 5: the fields of a drive that runs no DMA.
#define PDC2xx_TIM_PIO_ONLY 0x00056000u
// Fail-safe timings written at attach.
#define PDC2xx_TIM_SAFE_D0 0x00457309u
#define PDC2xx_TIM_SAFE_D1 0x00057309u

// ---- Bus-master block, old chips.
#define PDC2xx_SCR 0x1c  // system control, 32 bits
#define PDC2xx_SCR_INT(chan) (0x400u << (4 * (chan)))
#define PDC2xx_SCR_U33 0x01130001u
#define PDC262_SCR_U66 0x01130020u
#define PDC265_SCR_U100 0x01130003u
#define PDC2xx_PM 0x1a  // primary mode, 8 bits
#define PDC2xx_SM 0x1b  // secondary mode, 8 bits
#define PDC2xx_MODE_BM_COMPAT 0x01
#define PDC262_U66 0x11  // Ultra-66 control, 8 bits
#define PDC262_U66_EN(chan) (0x02 << (2 * (chan)))
// ATAPI and 48-bit control, 32 bits.
#define PDC262_ATAPI(chan) (0x20 + 4 * (chan))
#define PDC262_ATAPI_UDMA 0x00004000u
#define PDC262_ATAPI_LBA48_READ 0x05000000u
#define PDC262_ATAPI_LBA48_WRITE 0x06000000u

// ---- Bus-master block, new chips (Ultra100TX2, Ultra133).
#define PDC268_INDEX(chan) (8 * (chan) + 1)  // gets PDC268_INDEX_MODES at each mode setting
#define PDC268_INDEX_MODES 0x0b
#define PDC268_DATA(chan) (8 * (chan) + 3)
#define PDC268_DATA_CABLE40 0x04

// Timing fields by mode.
inline constexpr uint8_t pdc2xx_pa[] = {9, 5, 3, 2, 1};            // PIO 0-4
inline constexpr uint8_t pdc2xx_pb[] = {19, 12, 8, 6, 4};          // PIO 0-4
inline constexpr uint8_t pdc2xx_dma_mb[] = {3, 3, 3};              // DMA 0-2
inline constexpr uint8_t pdc2xx_dma_mc[] = {5, 4, 3};              // DMA 0-2
inline constexpr uint8_t pdc2xx_udma_mb[] = {3, 2, 1, 2, 1, 1};    // Ultra-DMA 0-5
inline constexpr uint8_t pdc2xx_udma_mc[] = {3, 2, 1, 2, 1, 1};    // Ultra-DMA 0-5
