// Silicon Image SATALink 3112/3114: configuration registers and the BA5
// register space (BAR 0x24), with each port's registers in it.
#pragma once

#include <stdint.h>

// ---- Configuration space.
#define SII3112_PCI_CFGCTL 0x40
#define CFGCTL_BA5INDEN 0x00000002u  // indirect BA5 access
#define SII3112_SCS_CMD 0x88         // system configuration and status
#define SCS_CMD_RESETS_3112 0x000000f3u
#define SCS_CMD_RESETS_3114 0x00000ff3u
#define SCS_CMD_BA5_EN 0x00010000u   // two-port chips: BA5 enabled
#define SCS_CMD_M66EN 0x00010000u    // four-port chip: 66 MHz bus
#define SII3112_BA5_IND_ADDR 0xc0
#define SII3112_BA5_IND_DATA 0xc4
#define SII3112_BAR_BA5 0x24

// ---- BA5: per-port registers.
struct sii_ba5_port {
    uint16_t ba5_IDEDMA_CMD;  // the port's 8-byte bus-master block
    uint16_t ba5_IDE_TF0;     // task-file register r at + r
    uint16_t ba5_IDE_TF8;     // device control
    uint16_t ba5_IDE_DTM;     // data transfer mode
    uint16_t ba5_SControl;
    uint16_t ba5_SStatus;
};
inline constexpr struct sii_ba5_port satalink_ba5_regmap[4] = {
    {0x000, 0x080, 0x08a, 0x0b4, 0x100, 0x104},
    {0x008, 0x0c0, 0x0ca, 0x0f4, 0x180, 0x184},
    {0x200, 0x280, 0x28a, 0x2b4, 0x300, 0x304},
    {0x208, 0x2c0, 0x2ca, 0x2f4, 0x380, 0x384},
};
// Cache-line register of port n (low 3 bits: 32-byte units).
inline constexpr uint16_t satalink_ba5_cacheline[4] = {0x040, 0x044, 0x240, 0x244};

#define IDE_DTM_DMA 0x2u
// Port 2's bus-master command carries interrupt steering for all four.
#define IDEDMA_CMD_INT_STEER 0x02
// BA5 reaches past the last port's registers.
#define SII3112_BA5_SIZE_MIN 0x200
#define SII3114_BA5_SIZE_MIN 0x400
