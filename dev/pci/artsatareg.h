// Intel 31244 Serial ATA controller.  With programming interface 0 (DPA
// mode) its four ports live in one memory window, 0x200 bytes each, with
// 16-bit task-file registers for the 48-bit register pairs.
#pragma once

#include <stdint.h>

#define ARTISEA_PCI_SUDCSCR 0x98
#define ARTISEA_SUDCSCR_DMA_WCAE 0x10000000u  // cleared before the ports are set up
#define ARTISEA_PCI_DMACR 0xa0
#define ARTISEA_DMACR_DPA_DMA 0x00000003u     // set with DPA DMA
#define ARTISEA_BAR_DPA 0x10                  // 64-bit memory

#define ARTISEA_DPA_PORT_BASE(n) (0x200 * ((n) + 1))
#define ARTISEA_DPA_PORT_SIZE 0x200
#define ARTISEA_SUPDDCTLR 0x29   // device control, in the port block
#define ARTISEA_SUPDDMA_CMD 0x70  // bus-master command (2 bytes), status (+2), table (+4)
#define ARTISEA_SUPDDMA_STS 0x72
#define ARTISEA_SUPDDMA_TBL 0x74
#define ARTISEA_SUPDSSSR 0x100   // SATA status, error (+4), control (+8)
#define ARTISEA_SUPDSSER 0x104
#define ARTISEA_SUPDSSCR 0x108

#define ARTISEA_SUPERSET 0x340
#define ARTISEA_SUPERSET_SSC_EN 0x00010000u  // spread-spectrum clocking

// Task-file registers in the order of the register handles, with widths.
struct artisea_dpa_reg {
    uint16_t off;
    uint8_t width;
};
inline constexpr struct artisea_dpa_reg artisea_dpa_cmd_map[10] = {
    {0x00, 4},  // data
    {0x04, 1},  // error
    {0x08, 2},  // sector count
    {0x0c, 2},  // sector number
    {0x10, 2},  // cylinder low
    {0x14, 2},  // cylinder high
    {0x18, 1},  // drive/head
    {0x1d, 1},  // command
    {0x1c, 1},  // status
    {0x06, 2},  // features
};
