// What the emulator's device-model tests stand a model on: a board's worth
// of buses without the board, a DMA port nothing answers, one over host
// memory, and a blank disk.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dev/context.h"

namespace emu {

class NoDma : public DmaPort {
public:
    bool dma_read(uint32_t, void*, size_t) override { return false; }
    bool dma_write(uint32_t, const void*, size_t) override { return false; }
};

// `Size` bytes of host memory from bus address `Base`, as a chip reaches it
// by bus mastering; values little-endian.
template <uint32_t Base, size_t Size>
class RamDmaAt : public DmaPort {
public:
    std::vector<uint8_t> mem = std::vector<uint8_t>(Size);
    bool ok(uint32_t a, size_t n) const { return a >= Base && a - Base + n <= mem.size(); }
    bool dma_read(uint32_t a, void* out, size_t n) override {
        if (!ok(a, n)) return false;
        std::memcpy(out, mem.data() + (a - Base), n);
        return true;
    }
    bool dma_write(uint32_t a, const void* in, size_t n) override {
        if (!ok(a, n)) return false;
        std::memcpy(mem.data() + (a - Base), in, n);
        return true;
    }
    uint8_t& at(uint32_t a) { return mem[a - Base]; }
    uint16_t get16(uint32_t a) const { return static_cast<uint16_t>(mem[a - Base] | mem[a - Base + 1] << 8); }
    uint32_t get32(uint32_t a) const { return get16(a) | uint32_t(get16(a + 2)) << 16; }
    void put16(uint32_t a, uint16_t v) {
        at(a) = static_cast<uint8_t>(v);
        at(a + 1) = static_cast<uint8_t>(v >> 8);
    }
    void put32(uint32_t a, uint32_t v) {
        put16(a, static_cast<uint16_t>(v));
        put16(a + 2, static_cast<uint16_t>(v >> 16));
    }
    void put(uint32_t a, const std::vector<uint8_t>& b) { std::memcpy(&at(a), b.data(), b.size()); }
    std::vector<uint8_t> get(uint32_t a, size_t n) const {
        return std::vector<uint8_t>(mem.begin() + (a - Base), mem.begin() + (a - Base + n));
    }
};

// `sectors` zeroed sectors in memory.
class BlankDisk : public BlockBacking {
public:
    explicit BlankDisk(size_t sectors = 64) : data(sectors * 512) {}
    uint64_t size() const override { return data.size(); }
    bool read(uint64_t off, void* buf, size_t n) override {
        if (off + n > data.size()) return false;
        std::memcpy(buf, data.data() + off, n);
        return true;
    }
    bool write(uint64_t off, const void* buf, size_t n) override {
        if (off + n > data.size()) return false;
        std::memcpy(data.data() + off, buf, n);
        return true;
    }
    std::vector<uint8_t> data;
};

template <class Dma>
struct ModelBuses {
    Clock clock;
    PciBus pci;
    Dma dma;
    IoSpace io;
    IsaMemSpace mem;
    I8259Pair pic{clock};
    I8237Pair isa_dma;
    IsaPnp pnp;
    DeviceContext ctx{clock, pci, dma, io, mem, pic, isa_dma, pnp};

    void wait_us(uint64_t us) {
        clock.advance(Clock::us_to_cycles(us));
        clock.run_due();
    }
    // As wait_us, but stopping at each deadline on the way, so that what
    // an event schedules within the span runs in it too.
    void step_us(uint64_t us) {
        const uint64_t end = clock.now() + Clock::us_to_cycles(us);
        while (clock.now() < end) {
            clock.advance_to(std::min(end, clock.next_deadline()));
            clock.run_due();
        }
    }
};

}  // namespace emu
