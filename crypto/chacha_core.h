// The ChaCha block function over 32-bit words: 4 constant words, 8 key
// words and 4 input words (block counter low, high, two nonce words).
#pragma once

#include <stdint.h>

extern "C" {
// "expand 32-byte k" read little-endian.
extern const uint32_t crypto_core_constant32[4];

// One ChaCha8 keystream block.
void crypto_core(uint32_t out[16], const uint32_t in[4], const uint32_t key[8], const uint32_t constant[4]);
}

// The same block at any even round count (tests compare 20 rounds with
// a reference ChaCha20).
void chacha_core_rounds(uint32_t out[16], const uint32_t in[4], const uint32_t key[8], const uint32_t constant[4],
                        int rounds);
