// A unit's medium held in memory, for the tests of the target core, the
// bus and the adapter models: filled byte by byte by a pattern with no
// short period (or left zero), growable, optionally read-only.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "dev/scsi/target.h"

namespace emu::scsi {

class MemMedium : public Medium {
public:
    using Fill = uint8_t (*)(size_t offset);
    static uint8_t pattern(size_t i) { return static_cast<uint8_t>(i * 7 + i / 512); }

    explicit MemMedium(size_t n = 0, Fill fill = pattern) : data(n) {
        if (fill != nullptr)
            for (size_t i = 0; i < n; ++i) data[i] = fill(i);
    }
    uint64_t size() const override { return data.size(); }
    bool read(uint64_t off, void* buf, size_t n) override {
        if (off > data.size() || n > data.size() - off) return false;
        memcpy(buf, data.data() + off, n);
        return true;
    }
    bool write(uint64_t off, const void* buf, size_t n) override {
        if (off > data.size() || n > data.size() - off) return false;
        memcpy(data.data() + off, buf, n);
        return true;
    }
    bool resize(uint64_t n) override {
        data.resize(n);
        return true;
    }
    bool writable() const override { return !read_only; }

    std::vector<uint8_t> data;
    bool read_only = false;
};

}  // namespace emu::scsi
