// MurmurHash2 and the lookup2 vector hash (declared in hash.h).
//
// Both read the key as little-endian words.  An aligned key is read a word
// at a time; an unaligned one is assembled byte by byte, since the
// processor faults on unaligned words.

#include "lib/libkern/hash.h"
#include "sys/endian.h"

// Hashes a key of any length to one 32-bit value or three, keeping no state between calls. The two
// extern "C" functions test the key's address once and pick a template instance, so the block
// loops carry no alignment test. Each hash takes whole blocks, folds in the leftover bytes and
// ends with a final mix. Both instances must see equal words, hence the assertion here.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "aligned word reads assume little-endian");

namespace {

// The attribute exempts these loads from strict aliasing, since the key may really be an object of
// another type.
typedef uint32_t __attribute__((__may_alias__)) word_t;

template <bool Aligned>
inline uint32_t le32(const uint8_t* p) {
    if constexpr (Aligned)
        return *reinterpret_cast<const word_t*>(p);
    else
        return le32dec(p);
}

inline bool aligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 3) == 0; }

template <bool Aligned>
uint32_t murmur2(const uint8_t* p, size_t len, uint32_t seed) {
    constexpr uint32_t m = 0x5bd1e995;
    constexpr unsigned r = 24;
    // Mixing in the length separates keys that differ only in trailing zero bytes.
    uint32_t h = seed ^ static_cast<uint32_t>(len);
    for (; len >= 4; p += 4, len -= 4) {
        uint32_t k = le32<Aligned>(p);
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
    }
    // Falls from the highest leftover byte to the lowest, so 01 02 03 is xored in as 0x030201 and
    // multiplied once; with nothing left, h is unchanged.
    switch (len) {
    case 3:
        h ^= static_cast<uint32_t>(p[2]) << 16;
        [[fallthrough]];
    case 2:
        h ^= static_cast<uint32_t>(p[1]) << 8;
        [[fallthrough]];
    case 1:
        h ^= p[0];
        h *= m;
    }
    // Multiplication carries changes only upward; these shifts bring high bits down, so that a
    // bucket mask on the low bits sees them too.
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

// Each step uses values the previous one just changed, so the order is part of the result;
// subtractions wrap modulo 2^32.
inline void mix(uint32_t& a, uint32_t& b, uint32_t& c) {
    a -= b; a -= c; a ^= c >> 13;
    b -= c; b -= a; b ^= a << 8;
    c -= a; c -= b; c ^= b >> 13;
    a -= b; a -= c; a ^= c >> 12;
    b -= c; b -= a; b ^= a << 16;
    c -= a; c -= b; c ^= b >> 5;
    a -= b; a -= c; a ^= c >> 3;
    b -= c; b -= a; b ^= a << 10;
    c -= a; c -= b; c ^= b >> 15;
}

template <bool Aligned>
void lookup2(const uint8_t* p, size_t len, uint32_t seed, uint32_t hashes[3]) {
    uint32_t a = 0x9e3779b9, b = 0x9e3779b9, c = seed;
    const size_t total = len;
    for (; len >= 12; p += 12, len -= 12) {
        a += le32<Aligned>(p);
        b += le32<Aligned>(p + 4);
        c += le32<Aligned>(p + 8);
        mix(a, b, c);
    }
    // len is only the remainder by now: a 25-byte key leaves 1, but 25 is added.
    c += static_cast<uint32_t>(total);
    // The low byte of c holds the length, so the last bytes go above it.
    switch (len) {
    case 11: c += static_cast<uint32_t>(p[10]) << 24; [[fallthrough]];
    case 10: c += static_cast<uint32_t>(p[9]) << 16; [[fallthrough]];
    case 9: c += static_cast<uint32_t>(p[8]) << 8; [[fallthrough]];
    case 8: b += static_cast<uint32_t>(p[7]) << 24; [[fallthrough]];
    case 7: b += static_cast<uint32_t>(p[6]) << 16; [[fallthrough]];
    case 6: b += static_cast<uint32_t>(p[5]) << 8; [[fallthrough]];
    case 5: b += p[4]; [[fallthrough]];
    case 4: a += static_cast<uint32_t>(p[3]) << 24; [[fallthrough]];
    case 3: a += static_cast<uint32_t>(p[2]) << 16; [[fallthrough]];
    case 2: a += static_cast<uint32_t>(p[1]) << 8; [[fallthrough]];
    case 1: a += p[0];
    }
    mix(a, b, c);
    hashes[0] = a;
    hashes[1] = b;
    hashes[2] = c;
}

}  // namespace

extern "C" {

uint32_t murmurhash2(const void* key, size_t len, uint32_t seed) {
    const uint8_t* p = static_cast<const uint8_t*>(key);
    return aligned(p) ? murmur2<true>(p, len, seed) : murmur2<false>(p, len, seed);
}

void mi_vector_hash(const void* key, size_t len, uint32_t seed, uint32_t hashes[3]) {
    const uint8_t* p = static_cast<const uint8_t*>(key);
    if (aligned(p))
        lookup2<true>(p, len, seed, hashes);
    else
        lookup2<false>(p, len, seed, hashes);
}

}  // extern "C"
