// Promise SATA and later Ultra/133 chips: one memory window (BAR 0x1C)
// holds every channel's task file, its DMA command and table pointer, the
// SATA registers and the global interrupt status.
#pragma once

#include <stdint.h>

#define PDC203xx_BAR_IDE 0x1c  // the window, 32-bit memory
#define PDC203xx_BAR_BM 0x20   // bus-master block, 32-bit memory; must map

// Per channel n, offsets from the channel base.
#define PDC203xx_CHAN_BASE(n) (0x200 + 0x80 * (n))
#define PDC203xx_TF(r) (4 * (r))         // task-file register r (0..7)
#define PDC203xx_CTL 0x38                // device control
#define PDC203xx_DMA_TBL 0x44            // descriptor-table pointer
#define PDC203xx_CHAN_STATUS 0x48
#define PDC203xx_CHAN_STATUS_ERR 0x00780700u
#define PDC203xx_DMA_CMD 0x60
#define PDC203xx_DMA_CMD_START 0x80u
#define PDC203xx_DMA_CMD_TODEV 0x40u     // memory to device
#define PDC203xx_DMA_CMD_RESET 0x800u    // channel DMA logic reset
#define PDC203xx_DMA_CMD_ACKMASK 0xffffc060u

// SATA registers of port n (window offsets).
#define PDC203xx_SATA_STATUS(n) (0x400 + 0x100 * (n))
#define PDC203xx_SATA_ERROR(n) (0x404 + 0x100 * (n))
#define PDC203xx_SATA_CONTROL(n) (0x408 + 0x100 * (n))

// Global interrupt status: bit n + 1 for channel n; written back to clear.
#define PDC203xx_INTR_STATUS 0x40
#define PDC203xx_INTR_CHAN(n) (1u << ((n) + 1))
// Channel n's interrupt acknowledge: write 1.
#define PDC203xx_INTR_ACK(n) (4 * ((n) + 1))

// Set-up words written at attach.
#define PDC203xx_SETUP_S1C1 0x6c
#define PDC203xx_SETUP_S1C1_VAL 0x00ff0033u
#define PDC203xx_SETUP_S2C2 0x60
#define PDC203xx_SETUP_S2C2_VAL 0x00ff00ffu
// Ultra/133 products: bits 0 and 1 each add a channel to the first two.
#define PDC203xx_PATA_CHANS 0x48
// The window must reach past the last SATA port's registers.
#define PDC203xx_WINDOW_MIN 0x800
