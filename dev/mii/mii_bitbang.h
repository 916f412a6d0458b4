// Clause 22 management frames clocked bit by bit through one register of a
// controller that exposes the MDC/MDIO lines instead of a management engine.
#pragma once

#include <stdint.h>

#include "sys/device.h"

// One constant table per controller type.  The layer writes only values
// made of these masks and replaces the whole register value each time: a
// controller whose register holds other bits keeps them in write_bits.
struct mii_bitbang_table {
    uint32_t (*read_bits)(device_t dev);
    void (*write_bits)(device_t dev, uint32_t val);
    uint32_t data_out;         // drives MDIO
    uint32_t data_in;          // reads MDIO (may equal data_out)
    uint32_t clock;            // MDC
    uint32_t dir_host_to_phy;  // set while the host drives MDIO (0: none)
    uint32_t dir_phy_to_host;  // set while the PHY drives MDIO (0: none)
};
typedef const struct mii_bitbang_table* mii_bitbang_ops_t;

// Slot indexes of the five masks, in table order.
#define MII_BIT_MDO 0
#define MII_BIT_MDI 1
#define MII_BIT_MDC 2
#define MII_BIT_DIR_HOST_PHY 3
#define MII_BIT_DIR_PHY_HOST 4
#define MII_NBITS 5

extern "C" {
// The 16-bit value, or 0 when no PHY drove the line at turnaround.
int mii_bitbang_readreg(device_t dev, const struct mii_bitbang_table* ops, int phy, int reg);
void mii_bitbang_writereg(device_t dev, const struct mii_bitbang_table* ops, int phy, int reg, int val);
// The preamble (32 ones), and n bits of data most significant first.
void mii_bitbang_sync(device_t dev, const struct mii_bitbang_table* ops);
void mii_bitbang_sendbits(device_t dev, const struct mii_bitbang_table* ops, uint32_t data, int nbits);
}
