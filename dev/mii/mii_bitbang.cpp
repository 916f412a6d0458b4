// Clause 22 management frames, most significant bit first, clocked through a
// controller register by its two hooks.  Every write is followed by a
// 1-microsecond wait; a clock pulse is a write with the clock bit and one
// without.

#include <machine/cpu.h>

#include "dev/mii/mii_bitbang.h"

namespace {

constexpr int kPreambleBits = 32;
constexpr uint32_t kStart = 1;  // 01
constexpr uint32_t kOpRead = 2;  // 10
constexpr uint32_t kOpWrite = 1; // 01
constexpr uint32_t kTurnaroundWrite = 2;  // 10

void put(device_t dev, const struct mii_bitbang_table* ops, uint32_t v) {
    ops->write_bits(dev, v);
    delay(1);
}

void pulse(device_t dev, const struct mii_bitbang_table* ops, uint32_t v) {
    put(dev, ops, v | ops->clock);
    put(dev, ops, v);
}

// Start, operation, PHY address and register: the frame up to turnaround.
void send_header(device_t dev, const struct mii_bitbang_table* ops, uint32_t op, int phy, int reg) {
    mii_bitbang_sync(dev, ops);
    mii_bitbang_sendbits(dev, ops, kStart, 2);
    mii_bitbang_sendbits(dev, ops, op, 2);
    mii_bitbang_sendbits(dev, ops, static_cast<uint32_t>(phy), 5);
    mii_bitbang_sendbits(dev, ops, static_cast<uint32_t>(reg), 5);
}

}  // namespace

void mii_bitbang_sync(device_t dev, const struct mii_bitbang_table* ops) {
    const uint32_t v = ops->dir_host_to_phy | ops->data_out;
    put(dev, ops, v);
    for (int i = 0; i < kPreambleBits; i++) pulse(dev, ops, v);
}

void mii_bitbang_sendbits(device_t dev, const struct mii_bitbang_table* ops, uint32_t data, int nbits) {
    uint32_t v = ops->dir_host_to_phy;
    put(dev, ops, v);
    for (int bit = nbits - 1; bit >= 0; bit--) {
        if ((data >> bit) & 1)
            v |= ops->data_out;
        else
            v &= ~ops->data_out;
        put(dev, ops, v);
        pulse(dev, ops, v);
    }
}

int mii_bitbang_readreg(device_t dev, const struct mii_bitbang_table* ops, int phy, int reg) {
    send_header(dev, ops, kOpRead, phy, reg);

    // Turnaround: the host lets go of the line; a PHY pulls it low for the
    // second bit, so a line still high means no PHY at this address.
    put(dev, ops, ops->dir_phy_to_host);
    pulse(dev, ops, ops->dir_phy_to_host);
    const bool absent = (ops->read_bits(dev) & ops->data_in) != 0;
    pulse(dev, ops, ops->dir_phy_to_host);

    int val = 0;
    for (int i = 0; i < 16; i++) {
        val <<= 1;
        if (!absent && (ops->read_bits(dev) & ops->data_in) != 0) val |= 1;
        pulse(dev, ops, ops->dir_phy_to_host);
    }
    put(dev, ops, ops->dir_host_to_phy);
    return absent ? 0 : val & 0xffff;
}

void mii_bitbang_writereg(device_t dev, const struct mii_bitbang_table* ops, int phy, int reg, int val) {
    send_header(dev, ops, kOpWrite, phy, reg);
    mii_bitbang_sendbits(dev, ops, kTurnaroundWrite, 2);
    mii_bitbang_sendbits(dev, ops, static_cast<uint32_t>(val) & 0xffff, 16);
    put(dev, ops, ops->dir_host_to_phy);
}
