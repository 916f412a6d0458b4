// Cypress 82C693 IDE functions: the PIO timing register of each function
// and the DMA timing indexes of the south bridge (ports 0x22/0x23).
#pragma once

#include <stdint.h>

// 32 bits: drive 0 in bits 0-15, drive 1 in bits 16-31.  Within a drive:
// recovery 0-3, pulse 4-7, recovery 8-11, pulse 12-15 (read and write
// strobes, both given the same pair).
#define CY_CMD_CTRL 0x4c
#define CY_CMD_CTRL_IOW_REC_OFF(d) (0 + (16 * (d)))
#define CY_CMD_CTRL_IOW_PULSE_OFF(d) (4 + (16 * (d)))
#define CY_CMD_CTRL_IOR_REC_OFF(d) (8 + (16 * (d)))
#define CY_CMD_CTRL_IOR_PULSE_OFF(d) (12 + (16 * (d)))

// South-bridge index of the multiword DMA mode (0-2) of compatibility
// channel 0 or 1; one timing per channel, shared by both drives.
#define CY_DMA_IDX_PRIMARY 0x30
#define CY_DMA_IDX_SECONDARY 0x31
#define CY_DMA_IDX(chan) ((chan) == 0 ? CY_DMA_IDX_PRIMARY : CY_DMA_IDX_SECONDARY)

// PIO timings by PIO mode 0-4.
inline constexpr uint8_t cy_pio_pulse[] = {9, 4, 3, 2, 2};
inline constexpr uint8_t cy_pio_rec[] = {9, 7, 4, 2, 0};
