// The ChaCha block function: double rounds of a column round and a
// diagonal round, then the starting state added back.

#include "crypto/chacha_core.h"

#include "crypto/endian_internal.h"

using crypto_internal::rotl32;

// Lays constant, key and input words out as a 16-word state, mixes a copy with quarter rounds and
// adds the original back. crypto_core is the fixed 8-round entry to chacha_core_rounds. Nothing is
// kept between calls, so advancing the block counter is the caller's job.
extern "C" const uint32_t crypto_core_constant32[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

namespace {

inline void quarter(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
    a += b; d = rotl32(d ^ a, 16);
    c += d; b = rotl32(b ^ c, 12);
    a += b; d = rotl32(d ^ a, 8);
    c += d; b = rotl32(b ^ c, 7);
}

}  // namespace

void chacha_core_rounds(uint32_t out[16], const uint32_t in[4], const uint32_t key[8], const uint32_t constant[4],
                        int rounds) {
    uint32_t s[16];
    for (int i = 0; i < 4; ++i) s[i] = constant[i];
    for (int i = 0; i < 8; ++i) s[4 + i] = key[i];
    for (int i = 0; i < 4; ++i) s[12 + i] = in[i];
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = s[i];
    // One pass is two rounds, so rounds = 8 makes 4 passes.
    for (int r = 0; r < rounds; r += 2) {
        quarter(x[0], x[4], x[8], x[12]);
        quarter(x[1], x[5], x[9], x[13]);
        quarter(x[2], x[6], x[10], x[14]);
        quarter(x[3], x[7], x[11], x[15]);
        quarter(x[0], x[5], x[10], x[15]);
        quarter(x[1], x[6], x[11], x[12]);
        quarter(x[2], x[7], x[8], x[13]);
        quarter(x[3], x[4], x[9], x[14]);
    }
    // Without this addition the rounds could be run backwards from the output to the key.
    for (int i = 0; i < 16; ++i) out[i] = x[i] + s[i];
}

extern "C" void crypto_core(uint32_t out[16], const uint32_t in[4], const uint32_t key[8],
                            const uint32_t constant[4]) {
    chacha_core_rounds(out, in, key, constant, 8);
}
