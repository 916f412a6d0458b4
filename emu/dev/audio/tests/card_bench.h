// What the sound card model tests stand a card on: the buses with the
// Plug-and-Play host and the i8237s over a power-of-two window of host
// memory, the card's logical device configured and activated, and
// auto-initialising DMA runs on an 8- or 16-bit channel.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <unistd.h>

#include "dev/tests/model_buses.h"
#include "dev/tests/pnp_host.h"

namespace emu {

// A scratch file name of the test run: `prefix` then `name`.
inline std::string card_tmp(const char* prefix, const char* name) {
    return std::string(::testing::TempDir()) + "/" + prefix + std::to_string(::getpid()) + "_" + name;
}

struct CardBench {
    ModelBuses<NoDma> b;
    PnpHost host{b.io};
    std::vector<uint8_t> ram;

    // `ram_size` is a power of two; addresses wrap within it.
    explicit CardBench(size_t ram_size) : ram(ram_size) {
        EXPECT_TRUE(b.pnp.attach(b.io));
        EXPECT_TRUE(b.isa_dma.attach(b.io));
        b.isa_dma.set_memory(
            [](void* ctx, uint32_t a, uint8_t* d, unsigned n, bool to_mem) {
                auto& ram = static_cast<CardBench*>(ctx)->ram;
                const size_t mask = ram.size() - 1;
                for (unsigned i = 0; i < n; i++) {
                    if (to_mem)
                        ram[(a + i) & mask] = d[i];
                    else
                        d[i] = ram[(a + i) & mask];
                }
            },
            this);
    }

    // Logical device 0 at port regions `bases`, IRQ `irq`, DMA `dma` and
    // `dma2` (-1: none), activated; channel 4 cascades the first controller.
    void configure(std::initializer_list<uint16_t> bases, unsigned irq, unsigned dma, int dma2) {
        (void)host.isolate(0x20b);
        host.reg(0x07, 0);
        int i = 0;
        for (uint16_t base : bases) {
            host.reg(static_cast<uint8_t>(0x60 + 2 * i), static_cast<uint8_t>(base >> 8));
            host.reg(static_cast<uint8_t>(0x61 + 2 * i), static_cast<uint8_t>(base));
            i++;
        }
        host.reg(0x70, static_cast<uint8_t>(irq));
        host.reg(0x74, static_cast<uint8_t>(dma));
        host.reg(0x75, static_cast<uint8_t>(dma2 >= 0 ? dma2 : 4));
        host.reg(0x30, 1);
        b.io.write(0xd6, 1, 0xc0);
        b.io.write(0xd4, 1, 0);
    }

    // An auto-initialising run of `len` bytes at `addr` on channel `ch`
    // (memory to device unless `to_mem`).
    void dma(unsigned ch, uint32_t addr, uint32_t len, bool to_mem) {
        const bool wide = ch >= 4;
        const unsigned c = ch & 3;
        const uint16_t a = static_cast<uint16_t>(wide ? addr >> 1 : addr);
        const uint16_t n = static_cast<uint16_t>((wide ? len / 2 : len) - 1);
        const uint16_t base = wide ? 0xc0 : 0x00;
        const unsigned step = wide ? 2 : 1;
        b.io.write(static_cast<uint16_t>(base + 12 * step), 1, 0);
        b.io.write(static_cast<uint16_t>(base + 2 * c * step), 1, a & 0xff);
        b.io.write(static_cast<uint16_t>(base + 2 * c * step), 1, a >> 8);
        b.io.write(static_cast<uint16_t>(base + (2 * c + 1) * step), 1, n & 0xff);
        b.io.write(static_cast<uint16_t>(base + (2 * c + 1) * step), 1, n >> 8);
        b.io.write(static_cast<uint16_t>(base + 11 * step), 1,
                   static_cast<uint8_t>(c | (to_mem ? 0x04 : 0x08) | 0x10 | 0x40));
        b.io.write(static_cast<uint16_t>(base + 10 * step), 1, static_cast<uint8_t>(c));
    }
};

}  // namespace emu
