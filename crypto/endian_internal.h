// Byte-order loads, stores and rotations for the digests and ciphers.
#pragma once

#include <stdint.h>

#include "sys/endian.h"

namespace crypto_internal {

// The digests and ciphers name the shared loads and stores unqualified.
using ::be32dec;
using ::be32enc;
using ::be64dec;
using ::be64enc;
using ::le32dec;
using ::le32enc;
using ::le64enc;

inline constexpr uint32_t rotl32(uint32_t x, unsigned n) { return (x << n) | (x >> ((32 - n) & 31)); }
inline constexpr uint32_t rotr32(uint32_t x, unsigned n) { return (x >> n) | (x << ((32 - n) & 31)); }
inline constexpr uint64_t rotr64(uint64_t x, unsigned n) { return (x >> n) | (x << ((64 - n) & 63)); }

}  // namespace crypto_internal
