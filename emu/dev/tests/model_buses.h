// What the emulator's device-model tests stand a model on: a board's worth
// of buses without the board, a DMA port nothing answers, and a blank disk.
#pragma once

#include <cstring>
#include <vector>

#include "dev/context.h"

namespace emu {

class NoDma : public DmaPort {
public:
    bool dma_read(uint32_t, void*, size_t) override { return false; }
    bool dma_write(uint32_t, const void*, size_t) override { return false; }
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
};

}  // namespace emu
