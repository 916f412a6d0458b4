// Byte-order loads and stores for the digests and ciphers: byte by byte,
// so they work at any alignment and on either host byte order.
#pragma once

#include <stdint.h>

namespace crypto_internal {

inline uint32_t be32dec(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint32_t le32dec(const uint8_t* p) {
    return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}
inline uint64_t be64dec(const uint8_t* p) { return (uint64_t{be32dec(p)} << 32) | be32dec(p + 4); }
inline void be32enc(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline void le32enc(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline void be64enc(uint8_t* p, uint64_t v) {
    be32enc(p, static_cast<uint32_t>(v >> 32));
    be32enc(p + 4, static_cast<uint32_t>(v));
}
inline void le64enc(uint8_t* p, uint64_t v) {
    le32enc(p, static_cast<uint32_t>(v));
    le32enc(p + 4, static_cast<uint32_t>(v >> 32));
}
inline constexpr uint32_t rotl32(uint32_t x, unsigned n) { return (x << n) | (x >> ((32 - n) & 31)); }
inline constexpr uint32_t rotr32(uint32_t x, unsigned n) { return (x >> n) | (x << ((32 - n) & 31)); }
inline constexpr uint64_t rotr64(uint64_t x, unsigned n) { return (x >> n) | (x << ((64 - n) & 63)); }

}  // namespace crypto_internal
