// OPTi 82C621 family: PCI bytes and the chip registers hidden behind the
// task-file ports (reached with the access sequence of opti_setup_channel).
#pragma once

#include <stdint.h>

// PCI configuration bytes.
#define OPTI_REG_INIT_CONTROL 0x40
#define OPTI_INIT_CONTROL_CH2_DISABLE 0x08
#define OPTI_REG_ENH_MODE 0x43
#define OPTI_ENH_MODE_SHIFT(chan, drv) (2 * ((drv) + 2 * (chan)))
#define OPTI_ENH_MODE_MASK(chan, drv) (0x3u << OPTI_ENH_MODE_SHIFT(chan, drv))

// Chip registers, by task-file register number.
#define OPTI_REG_READ_CYCLE_TIMING 0
#define OPTI_REG_WRITE_CYCLE_TIMING 1
#define OPTI_REG_CONTROL 3
#define OPTI_REG_STRAP 5
#define OPTI_REG_MISC 6

#define OPTI_RECOVERY_TIME_SHIFT 0
#define OPTI_PULSE_WIDTH_SHIFT 4
#define OPTI_CONTROL_DISABLE 0x11
#define OPTI_CONTROL_ENABLE 0x95
#define OPTI_STRAP_PCI_SPEED_MASK 0x01
#define OPTI_MISC_INDEX_MASK 0x01  // which drive's timings the cycle registers hold
#define OPTI_MISC_ADDR_SETUP_SHIFT 4
#define OPTI_MISC_ADDR_SETUP_MASK 0x30
#define OPTI_MISC_KEEP_MASK 0xf8   // bits the hook keeps

// The unlock sequence's sector-count writes.
#define OPTI_UNLOCK_OPEN 0x03
#define OPTI_UNLOCK_CLOSE 0x83

// Timing modes 0-4 are PIO 0-4, 5-7 multiword DMA 0-2.
#define OPTI_NMODES 8
#define OPTI_MODE_DMA_BASE 5

// [bus-speed index][mode]
inline constexpr uint8_t opti_tim_as[2][OPTI_NMODES] = {{2, 1, 1, 1, 0, 0, 0, 0}, {1, 1, 0, 0, 0, 0, 0, 0}};
inline constexpr uint8_t opti_tim_cp[2][OPTI_NMODES] = {{5, 4, 3, 2, 2, 7, 2, 2}, {4, 3, 2, 2, 1, 5, 2, 1}};
inline constexpr uint8_t opti_tim_rt[2][OPTI_NMODES] = {{9, 4, 0, 0, 0, 6, 0, 0}, {6, 2, 0, 0, 0, 4, 0, 0}};
// [mode]
inline constexpr uint8_t opti_tim_em[OPTI_NMODES] = {0, 0, 0, 1, 2, 0, 1, 2};
