// MT19937 (declared in mtprng.h).
//
// The state is regenerated one element per output, in place: element i is
// replaced as soon as it has been read, from element i + 1 (still of the
// current generation, or for i = 623 element 0, already of the next) and
// element i + 397 (mod 624: of the current generation for i < 227, of the
// next after that).  That is the same recurrence as regenerating all 624
// at once, so the output is the reference sequence, at an even cost per
// call.

#include "lib/libkern/mtprng.h"

static_assert(sizeof(mtprng_state) == 626 * 4, "the state is 626 words");

namespace {

constexpr unsigned kN = MTPRNG_N;
constexpr unsigned kM = 397;
constexpr uint32_t kMatrix = 0x9908b0df;
constexpr uint32_t kUpper = 0x80000000;
constexpr uint32_t kLower = 0x7fffffff;

inline uint32_t twist(uint32_t cur, uint32_t next, uint32_t far) {
    const uint32_t y = (cur & kUpper) | (next & kLower);
    return far ^ (y >> 1) ^ ((y & 1) ? kMatrix : 0);
}

inline void regenerate(uint32_t* e, unsigned i) {
    e[i] = twist(e[i], e[(i + 1) % kN], e[(i + kM) % kN]);
}

void regenerate_all(uint32_t* e) {
    for (unsigned i = 0; i < kN; ++i) regenerate(e, i);
}

void init_genrand(uint32_t* e, uint32_t seed) {
    e[0] = seed;
    for (unsigned i = 1; i < kN; ++i) e[i] = 1812433253u * (e[i - 1] ^ (e[i - 1] >> 30)) + i;
}

}  // namespace

extern "C" {

void mtprng_init32(struct mtprng_state* mt, uint32_t seed) {
    init_genrand(mt->mt_elem, seed);
    regenerate_all(mt->mt_elem);
}

void mtprng_initarray(struct mtprng_state* mt, const uint32_t* key, size_t keylen) {
    uint32_t* e = mt->mt_elem;
    init_genrand(e, 19650218u);
    unsigned i = 1;
    size_t j = 0;
    for (size_t k = kN > keylen ? kN : keylen; k > 0; --k) {
        e[i] = (e[i] ^ ((e[i - 1] ^ (e[i - 1] >> 30)) * 1664525u)) + (keylen ? key[j] : 0) +
               static_cast<uint32_t>(j);
        if (++i >= kN) {
            e[0] = e[kN - 1];
            i = 1;
        }
        if (++j >= keylen) j = 0;
    }
    for (unsigned k = kN - 1; k > 0; --k) {
        e[i] = (e[i] ^ ((e[i - 1] ^ (e[i - 1] >> 30)) * 1566083941u)) - i;
        if (++i >= kN) {
            e[0] = e[kN - 1];
            i = 1;
        }
    }
    e[0] = 0x80000000u;
    regenerate_all(e);
}

uint32_t mtprng_rawrandom(struct mtprng_state* mt) {
    // A corrupt index must not index outside the state.
    unsigned i = mt->mt_idx % kN;
    uint32_t y = mt->mt_elem[i];
    regenerate(mt->mt_elem, i);
    mt->mt_idx = (i + 1) % kN;
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
}

uint32_t mtprng_random(struct mtprng_state* mt) {
    mt->mt_count = (mt->mt_count + 13) % 32;
    const unsigned r = mt->mt_count;
    const uint32_t x = mtprng_rawrandom(mt);
    const uint32_t rotated = r == 0 ? x : (x << r) | (x >> (32 - r));
    return rotated + mtprng_rawrandom(mt);
}

}  // extern "C"
