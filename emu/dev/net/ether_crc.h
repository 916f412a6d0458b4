// The Ethernet CRC-32 as the NIC models need it: the hash filters index
// the raw register, the wire carries its inversion as the FCS.
#pragma once

#include <cstddef>
#include <cstdint>

namespace emu {

// Reflected register (polynomial 0xedb88320), not inverted at the end.
inline uint32_t ether_crc32_le(const uint8_t* p, size_t n) {
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return c;
}

// Each byte least significant bit first into the most-significant-bit-first
// register (polynomial 0x04c11db7), not inverted at the end.
inline uint32_t ether_crc32_be(const uint8_t* p, size_t n) {
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = p[i];
        for (int k = 0; k < 8; ++k, b >>= 1) {
            const bool bit = ((c >> 31) ^ b) & 1;
            c <<= 1;
            if (bit) c ^= 0x04c11db7u;
        }
    }
    return c;
}

// The FCS as it follows the frame on the wire.
inline uint32_t ether_fcs(const uint8_t* p, size_t n) { return ~ether_crc32_le(p, n); }

}  // namespace emu
