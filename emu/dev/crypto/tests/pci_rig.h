// A board with one PCI device made from its --device text, as the device
// tests drive it: its configuration space and memory window, RAM, its
// interrupt line, and time run event by event.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "board/cats.h"
#include "board/registry.h"

namespace emu {

template <typename Model>
class PciRig {
public:
    using Bytes = std::vector<uint8_t>;

    PciRig(const std::string& spec_text, unsigned slot) : board(clock, config()), slot_(slot) {
        const DeviceRegistry models = DeviceRegistry::builtin();
        DeviceSpec spec;
        std::string err;
        EXPECT_TRUE(parse_device_spec(spec_text, spec, err)) << err;
        EXPECT_TRUE(models.create(board, spec, host, err)) << err;
        board.firmware_configure();
        chip = board.find_device<Model>();
    }
    static BoardConfig config() {
        BoardConfig c;
        c.ram_bytes = 16u << 20;
        return c;
    }
    uint32_t cfg(unsigned reg) {
        uint32_t v = 0;
        EXPECT_TRUE(board.read(Dc21285::kConfig0Base + (slot_ << 11) + reg, 4, v, Access::Read));
        return v;
    }
    void set_cfg(unsigned reg, uint32_t v) { EXPECT_TRUE(board.write(Dc21285::kConfig0Base + (slot_ << 11) + reg, 4, v)); }
    // Where memory window win (BAR win) puts register off.
    uint32_t reg_addr(unsigned win, uint32_t off) { return Dc21285::kMemBase + (cfg(0x10 + 4 * win) & ~0xfu) + off; }
    // Events fire at their own times, as the run loop's short slices give.
    void run_us(uint64_t us) { clock.run_for_us(us); }
    bool irq() { return (board.bridge().irq_raw() >> PciBus::line_source(cfg(0x3c) & 0xff)) & 1; }
    uint32_t get32(uint32_t off) {
        uint32_t v;
        std::memcpy(&v, board.ram() + off, 4);
        return v;
    }
    void put32(uint32_t off, uint32_t v) { std::memcpy(board.ram() + off, &v, 4); }
    Bytes mem(uint32_t off, size_t n) { return Bytes(board.ram() + off, board.ram() + off + n); }
    void put(uint32_t off, const Bytes& b) { std::memcpy(board.ram() + off, b.data(), b.size()); }

    Clock clock;
    CatsBoard board;
    HostBacking host;
    Model* chip = nullptr;

private:
    unsigned slot_;
};

}  // namespace emu
