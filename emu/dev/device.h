// Small pieces shared by the device models: interrupt wires and the ISA /
// PCI I/O port space.
#pragma once

#include <cstdint>
#include <vector>

namespace emu {

// One interrupt output.  The owner drives it with set(); whoever it is wired
// to gets a callback on every change of level.
class IrqLine {
public:
    using Fn = void (*)(void* ctx, bool level);
    void connect(Fn fn, void* ctx) {
        fn_ = fn;
        ctx_ = ctx;
        if (fn_) fn_(ctx_, level_);
    }
    void set(bool level) {
        if (level == level_) return;
        level_ = level;
        if (fn_) fn_(ctx_, level_);
    }
    bool level() const { return level_; }

private:
    Fn fn_ = nullptr;
    void* ctx_ = nullptr;
    bool level_ = false;
};

// A device that answers I/O port accesses.
class IoDevice {
public:
    virtual ~IoDevice() = default;
    // `port` is the absolute port number; size is 1, 2 or 4.
    virtual uint32_t io_read(uint16_t port, unsigned size) = 0;
    virtual void io_write(uint16_t port, unsigned size, uint32_t value) = 0;
};

// The 64 KiB port space behind the PCI I/O window.  Ports no device claims
// float: reads give all ones, writes are dropped.
class IoSpace {
public:
    void claim(uint16_t first, uint16_t count, IoDevice* dev) {
        ranges_.push_back({first, static_cast<uint32_t>(first) + count, dev});
    }
    IoDevice* find(uint16_t port) const {
        for (const Range& r : ranges_)
            if (port >= r.first && port < r.end) return r.dev;
        return nullptr;
    }
    uint32_t read(uint16_t port, unsigned size) const {
        IoDevice* d = find(port);
        if (!d) return size == 4 ? 0xffffffffu : (1u << (8 * size)) - 1;
        return d->io_read(port, size);
    }
    void write(uint16_t port, unsigned size, uint32_t value) const {
        if (IoDevice* d = find(port)) d->io_write(port, size, value);
    }

private:
    struct Range {
        uint16_t first;
        uint32_t end;
        IoDevice* dev;
    };
    std::vector<Range> ranges_;
};

}  // namespace emu
