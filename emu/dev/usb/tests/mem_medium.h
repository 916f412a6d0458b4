// A disk in memory for the storage models' tests: bytes counted up by a
// multiplier (each test its own, so that a mixed-up block shows).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "dev/scsi/target.h"

namespace emu::usb {

class MemMedium final : public scsi::Medium {
public:
    MemMedium(size_t bytes, unsigned mul) : b(bytes) {
        for (size_t i = 0; i < bytes; ++i) b[i] = uint8_t(i * mul + (i >> 9));
    }
    uint64_t size() const override { return b.size(); }
    bool read(uint64_t off, void* buf, size_t n) override {
        std::memcpy(buf, b.data() + off, n);
        return true;
    }
    bool write(uint64_t off, const void* buf, size_t n) override {
        std::memcpy(b.data() + off, buf, n);
        return true;
    }
    std::vector<uint8_t> b;
};

}  // namespace emu::usb
