// Symphony Labs 82C105 (and the Winbond W83C553F's copy of it)
// configuration registers and command-pulse counts.
#pragma once

#include <stdint.h>

#define SYMPH_IDECSR 0x40
#define IDECR_P0EN 0x01  // channel 0 enabled
#define IDECR_P1EN 0x10  // channel 1 enabled
#define SYMPH_P0D0CR 0x44
#define SYMPH_P1D0CR 0x4c
#define SYMPH_DRVCR(chan, drive) (((chan) == 0 ? SYMPH_P0D0CR : SYMPH_P1D0CR) + 4 * (drive))
#define PxDx_CMD_ON_SHIFT 8
#define PxDx_CMD_ON_MASK 0x1f
#define PxDx_CMD_OFF_MASK 0xff
#define PxDx_TIMING_MASK 0x1fffu  // the bits the timing hook rewrites

struct symph_cycle {
    uint8_t cmd_on, cmd_off;
};
static const struct symph_cycle symph_pio_times[] = {{5, 13}, {4, 7}, {3, 4}, {2, 2}, {2, 0}, {1, 0}};
static const struct symph_cycle symph_mw_dma_times[] = {{7, 7}, {2, 1}, {2, 0}, {1, 0}};
