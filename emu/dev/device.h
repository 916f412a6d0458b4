// Small pieces shared by the device models: interrupt wires, the ISA port and
// memory spaces, bus-master ports and the reset contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emu {

// One interrupt output.  The owner drives it with set(); whoever it is wired
// to gets a callback on every change of level.  The wiring belongs to the
// board and outlives every reset: a model resets its state, never its lines.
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

// Every model on the board: reset() returns it to its power-on state, as the
// board's reset line does, keeping its connections (interrupt wiring, port
// claims, host backing).
class Device {
public:
    virtual ~Device() = default;
    virtual void reset() = 0;
};

// A device that answers I/O port accesses.
class IoDevice {
public:
    virtual ~IoDevice() = default;
    // `port` is the absolute port number; size is 1, 2 or 4.  The port space
    // only hands a device accesses that lie wholly in its claims.
    virtual uint32_t io_read(uint16_t port, unsigned size) = 0;
    virtual void io_write(uint16_t port, unsigned size, uint32_t value) = 0;
};

// For port devices whose registers are all bytes: a wider access is the
// bytes in turn, lowest port first, as the ISA bus splits it.
class ByteIoDevice : public IoDevice {
public:
    uint32_t io_read(uint16_t port, unsigned size) override {
        uint32_t v = 0;
        for (unsigned i = 0; i < size && i < 4; ++i)
            v |= uint32_t(read8(static_cast<uint16_t>(port + i))) << (8 * i);
        return v;
    }
    void io_write(uint16_t port, unsigned size, uint32_t value) override {
        for (unsigned i = 0; i < size && i < 4; ++i)
            write8(static_cast<uint16_t>(port + i), static_cast<uint8_t>(value >> (8 * i)));
    }

protected:
    virtual uint8_t read8(uint16_t port) = 0;
    virtual void write8(uint16_t port, uint8_t v) = 0;
};

// A device that answers ISA memory cycles (the first 16 MiB of PCI memory
// that no PCI BAR claims, such as a display's frame buffer at 0xa0000).
class IsaMemDevice {
public:
    virtual ~IsaMemDevice() = default;
    // `addr` is the absolute ISA memory address; size is 1, 2 or 4.
    virtual uint32_t mem_read(uint32_t addr, unsigned size) = 0;
    virtual void mem_write(uint32_t addr, unsigned size, uint32_t value) = 0;
};

// Claims on one address space, refused when they overlap an earlier one.
// An access that spans two claims (or a claim and a gap) is split into its
// bytes, each going where it decodes.
template <class Dev>
class ClaimSpace {
public:
    explicit ClaimSpace(uint32_t size) : size_(size) {}

    // False (nothing claimed) when [first, first + count) is empty, leaves
    // the space or overlaps an existing claim.
    [[nodiscard]] bool claim(uint32_t first, uint32_t count, Dev* dev) {
        const uint64_t end = uint64_t(first) + count;
        if (!dev || count == 0 || end > size_) return false;
        for (const Range& r : ranges_)
            if (first < r.end && end > r.first) return false;
        ranges_.push_back({first, end, dev});
        return true;
    }
    // Gives up the claim `dev` holds starting at `first`; false when it holds
    // none there.
    bool release(uint32_t first, Dev* dev) {
        for (auto it = ranges_.begin(); it != ranges_.end(); ++it)
            if (it->first == first && it->dev == dev) {
                ranges_.erase(it);
                return true;
            }
        return false;
    }
    Dev* find(uint32_t addr) const {
        for (const Range& r : ranges_)
            if (addr >= r.first && addr < r.end) return r.dev;
        return nullptr;
    }
    // The device holding all of [addr, addr + size), or nullptr.
    Dev* find_whole(uint32_t addr, unsigned size) const {
        for (const Range& r : ranges_)
            if (addr >= r.first && addr < r.end) return uint64_t(addr) + size <= r.end ? r.dev : nullptr;
        return nullptr;
    }

private:
    struct Range {
        uint32_t first;
        uint64_t end;
        Dev* dev;
    };
    uint32_t size_;
    std::vector<Range> ranges_;
};

// The 64 KiB port space behind the PCI I/O window.  Ports no device claims
// float: reads give all ones, writes are dropped.
class IoSpace : public ClaimSpace<IoDevice> {
public:
    IoSpace() : ClaimSpace(0x10000) {}

    uint32_t read(uint16_t port, unsigned size) const {
        if (IoDevice* d = find_whole(port, size)) return d->io_read(port, size);
        uint32_t v = 0;
        for (unsigned i = 0; i < size; ++i) {
            const uint16_t p = static_cast<uint16_t>(port + i);
            IoDevice* b = find(p);
            v |= (b ? b->io_read(p, 1) & 0xff : 0xff) << (8 * i);
        }
        return v;
    }
    void write(uint16_t port, unsigned size, uint32_t value) const {
        if (IoDevice* d = find_whole(port, size)) return d->io_write(port, size, value);
        for (unsigned i = 0; i < size; ++i) {
            const uint16_t p = static_cast<uint16_t>(port + i);
            if (IoDevice* b = find(p)) b->io_write(p, 1, (value >> (8 * i)) & 0xff);
        }
    }
};

// ISA memory: the 16 MiB the ISA bus decodes.  Unclaimed addresses are not
// answered at all (the host bridge sees a master abort).
class IsaMemSpace : public ClaimSpace<IsaMemDevice> {
public:
    static constexpr uint32_t kSize = 0x1000000;
    IsaMemSpace() : ClaimSpace(kSize) {}

    // False when no byte of the access is claimed; unclaimed bytes of a
    // split access read as all ones.
    bool read(uint32_t addr, unsigned size, uint32_t& v) const {
        if (IsaMemDevice* d = find_whole(addr, size)) {
            v = d->mem_read(addr, size);
            return true;
        }
        bool any = false;
        v = 0;
        for (unsigned i = 0; i < size; ++i) {
            IsaMemDevice* b = find(addr + i);
            any |= b != nullptr;
            v |= (b ? b->mem_read(addr + i, 1) & 0xff : 0xff) << (8 * i);
        }
        return any;
    }
    bool write(uint32_t addr, unsigned size, uint32_t value) const {
        if (IsaMemDevice* d = find_whole(addr, size)) {
            d->mem_write(addr, size, value);
            return true;
        }
        bool any = false;
        for (unsigned i = 0; i < size; ++i)
            if (IsaMemDevice* b = find(addr + i)) {
                any = true;
                b->mem_write(addr + i, 1, (value >> (8 * i)) & 0xff);
            }
        return any;
    }
};

// Bus-master access to memory as a device sees it: addresses are bus
// addresses (PCI, through the host bridge's inbound window).  False when any
// byte cannot be reached; nothing past the failing page is transferred.
class DmaPort {
public:
    virtual ~DmaPort() = default;
    [[nodiscard]] virtual bool dma_read(uint32_t bus_addr, void* out, size_t n) = 0;
    [[nodiscard]] virtual bool dma_write(uint32_t bus_addr, const void* in, size_t n) = 0;
};

}  // namespace emu
