// The CRC-32 the NIC model tests predict frames and hash bits with,
// written apart from the models so that a model's CRC is checked against
// it, not against itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace emu {

// The FCS of IEEE 802.3 (reflected, inverted at the end), as zlib gives it.
inline uint32_t zlib_crc32(const uint8_t* p, size_t n) {
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

inline uint32_t bitrev32(uint32_t v) {
    uint32_t r = 0;
    for (int i = 0; i < 32; ++i) r |= ((v >> i) & 1) << (31 - i);
    return r;
}

}  // namespace emu
