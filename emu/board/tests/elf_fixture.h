// Small ELF images built in memory for the loader tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace emu::test {

// Turns a description of a 32-bit ELF image into its bytes. build_elf sizes the file for the
// headers, patches fields in with put16 and put32, then appends each segment's data in vector
// order. Nothing is validated, so inconsistent fields reach the output as given.
struct FixtureSegment {
    uint32_t type = 1;  // PT_LOAD
    uint32_t vaddr = 0;
    std::vector<uint8_t> data;
    uint32_t memsz = 0;  // 0: same as data
};

struct FixtureElf {
    uint8_t cls = 1, data = 1, version = 1;
    uint16_t type = 2, machine = 40;
    uint32_t entry = 0xf0000000;
    std::vector<FixtureSegment> segments;
};

// Writes low byte first whatever FixtureElf::data says; the vector must already reach at + 1.
inline void put16(std::vector<uint8_t>& f, size_t at, uint16_t v) {
    f[at] = static_cast<uint8_t>(v);
    f[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Header, program headers, then each segment's bytes.
inline std::vector<uint8_t> build_elf(const FixtureElf& e) {
    const size_t phoff = 52, ph = 32;
    // Segment data starts right after the program headers: with two segments, 52 + 2 * 32 = 116.
    size_t off = phoff + ph * e.segments.size();
    std::vector<uint8_t> f(off, 0);
    std::memcpy(f.data(), "\x7f" "ELF", 4);
    f[4] = e.cls;
    f[5] = e.data;
    f[6] = e.version;
    put16(f, 16, e.type);
    put16(f, 18, e.machine);
    put32(f, 20, 1);
    put32(f, 24, e.entry);
    put32(f, 28, static_cast<uint32_t>(phoff));
    put16(f, 40, 52);
    put16(f, 42, static_cast<uint16_t>(ph));
    put16(f, 44, static_cast<uint16_t>(e.segments.size()));
    for (size_t i = 0; i < e.segments.size(); ++i) {
        const FixtureSegment& s = e.segments[i];
        size_t p = phoff + i * ph;
        put32(f, p + 0, s.type);
        // The file's current size is this segment's offset, so it must be read before the insert
        // below grows the vector.
        put32(f, p + 4, static_cast<uint32_t>(f.size()));
        put32(f, p + 8, s.vaddr);
        put32(f, p + 12, s.vaddr);
        put32(f, p + 16, static_cast<uint32_t>(s.data.size()));
        // Zero means "same as data", so a zero memsz with non-empty data cannot be expressed.
        put32(f, p + 20, s.memsz ? s.memsz : static_cast<uint32_t>(s.data.size()));
        put32(f, p + 24, 7);
        put32(f, p + 28, 4);
        f.insert(f.end(), s.data.begin(), s.data.end());
    }
    return f;
}

// A typical image: 16 bytes of text at the kernel base, then bss.
inline FixtureElf small_kernel() {
    FixtureElf e;
    FixtureSegment s;
    s.vaddr = 0xf0000000;
    s.data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};
    // 0x2000 in memory less 16 bytes in the file leaves 0x1ff0 bytes of bss.
    s.memsz = 0x2000;
    e.segments.push_back(s);
    e.entry = 0xf0000004;
    return e;
}

}  // namespace emu::test
