// The Broadcom BCM54xx/57xx gigabit PHY driver: its state, vendor
// registers and the DSP patch lists its reset loads.
#pragma once

#include <stdint.h>

#include "dev/mii/miivar.h"

// Vendor registers.
#define BRGPHY_MII_AUXCTL 0x18   // auxiliary control; shadow select in the low bits
#define BRGPHY_MII_DSP_RW_PORT 0x15
#define BRGPHY_MII_DSP_ADDR_REG 0x17
#define BRGPHY_MII_PHY_EXTCTL 0x10
#define BRGPHY_MII_PHY_EXTSTS 0x11
#define BRGPHY_MII_AUXSTS 0x19   // auxiliary status: the negotiated result
#define BRGPHY_MII_ISR 0x1a
#define BRGPHY_MII_IMR 0x1b      // interrupt mask
#define BRGPHY_MII_TEST1 0x1e
#define BRGPHY_MII_MISC_SHADOW 0x1c
#define BRGPHY_BLOCK_ADDR 0x1f   // block select (5708S, 5709S)

#define BRGPHY_AUXSTS_AN_RES 0x0700
#define BRGPHY_RES_10HD 0x0100
#define BRGPHY_RES_10FD 0x0200
#define BRGPHY_RES_100HD 0x0300
#define BRGPHY_RES_100T4 0x0400
#define BRGPHY_RES_100FD 0x0500
#define BRGPHY_RES_1000HD 0x0600
#define BRGPHY_RES_1000FD 0x0700

// What the parent controller tells the driver ("phyflags").
#define BRGPHY_FLAG_DSP2 0x00000002
#define BRGPHY_FLAG_DSP4 0x00000004
#define BRGPHY_FLAG_DSP8 0x00000008  // "bnx": the PHY can run 2.5 Gb/s
#define BRGPHY_FLAG_ADC_BUG 0x00000010
#define BRGPHY_FLAG_BER_BUG 0x00000020
#define BRGPHY_FLAG_ADJUST_TRIM 0x00000040
#define BRGPHY_FLAG_NO_ETH_WIRE_SPEED 0x00000080
#define BRGPHY_FLAG_JUMBO 0x00010000
#define BRGPHY_SHARED_HWCFG_PHY_CFG 0x00000040  // "shared_hwcfg": port_hwcfg goes to the SerDes

struct brgphy_state {
    struct mii_phy_state sc_mii;
    uint8_t parent_is_bge;
    uint8_t parent_is_bnx;
    uint32_t chipid;
    uint32_t phyflags;
    uint32_t shared_hwcfg;
    uint32_t port_hwcfg;  // the low 16 bits are used
};

// One write of a DSP patch list; a register of 0 ends the list.
struct brgphy_dsp {
    uint32_t reg;
    uint32_t val;  // the low 16 bits are written
};
extern const struct brgphy_dsp brgphy_dsp_5401[];
extern const struct brgphy_dsp brgphy_dsp_5411[];
extern const struct brgphy_dsp brgphy_dsp_54k2[];
extern const struct brgphy_dsp brgphy_dsp_flag4[];
extern const struct brgphy_dsp brgphy_dsp_flag8[];
extern const struct brgphy_dsp brgphy_dsp_ber[];
extern const struct brgphy_dsp brgphy_dsp_flag2[];
