// SHA-256 for the programs that print what they wrote, so that the host
// can check the image with its own tools after the board halts.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Computes SHA-256 piece by piece: sha256_update gathers input of any length in the caller's
// struct and runs sha256_block on each full 64 bytes, and sha256_hex pads, hashes the rest and
// writes the digest as text. The struct holds all the running state, so sha256_init must come
// before the first update. The padding goes through that same struct, so another digest needs a
// new sha256_init.
struct sha256 {
    uint32_t h[8];
    // Bytes taken so far, padding included; n % 64 is also the next free place in b.
    uint64_t n;
    uint8_t b[64];
};

// r must be 1 to 31, as r = 0 would shift left by the full 32 bits, which C leaves undefined.
static inline uint32_t sha256_ror(uint32_t x, int r) { return x >> r | x << (32 - r); }

static inline void sha256_block(struct sha256* c, const uint8_t* p) {
    static const uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    uint32_t w[64], v[8];
    // Loading big-endian words byte by byte works at any alignment of p and in either byte order.
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 | p[4 * i + 3];
    for (int i = 16; i < 64; i++) {
        const uint32_t s0 = sha256_ror(w[i - 15], 7) ^ sha256_ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = sha256_ror(w[i - 2], 17) ^ sha256_ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    for (int i = 0; i < 8; i++) v[i] = c->h[i];
    for (int i = 0; i < 64; i++) {
        const uint32_t s1 = sha256_ror(v[4], 6) ^ sha256_ror(v[4], 11) ^ sha256_ror(v[4], 25);
        const uint32_t t1 = v[7] + s1 + ((v[4] & v[5]) ^ (~v[4] & v[6])) + k[i] + w[i];
        const uint32_t s0 = sha256_ror(v[0], 2) ^ sha256_ror(v[0], 13) ^ sha256_ror(v[0], 22);
        const uint32_t t2 = s0 + ((v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]));
        // Moving from the top down copies each old value before it is overwritten. v[4] then holds
        // the old v[3], to which t1 is added.
        for (int j = 7; j > 0; j--) v[j] = v[j - 1];
        v[4] += t1;
        v[0] = t1 + t2;
    }
    for (int i = 0; i < 8; i++) c->h[i] += v[i];
}

static inline void sha256_init(struct sha256* c) {
    static const uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    for (int i = 0; i < 8; i++) c->h[i] = iv[i];
    c->n = 0;
}

static inline void sha256_update(struct sha256* c, const void* data, size_t len) {
    const uint8_t* p = (const uint8_t*)data;
    for (size_t i = 0; i < len; i++) {
        c->b[c->n % 64] = p[i];
        if (++c->n % 64 == 0) sha256_block(c, c->b);
    }
}

// The digest as 64 hex digits and a NUL into out.
static inline void sha256_hex(struct sha256* c, char* out) {
    // Taken before the padding, which advances c->n too.
    const uint64_t bits = c->n * 8;
    const uint8_t one = 0x80, zero = 0;
    // With 3 bytes of input, 52 zeros follow this byte to reach 56; with 56 bytes, 63 zeros run on
    // into a further block.
    sha256_update(c, &one, 1);
    while (c->n % 64 != 56) sha256_update(c, &zero, 1);
    // The length goes in high byte first, and its eighth byte fills the block, so sha256_update
    // hashes it and h is final.
    for (int i = 7; i >= 0; i--) {
        const uint8_t b = (uint8_t)(bits >> 8 * i);
        sha256_update(c, &b, 1);
    }
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 32; i++) {
        // For i = 5 this is h[1] >> 16, the second byte from the top.
        const uint8_t b = (uint8_t)(c->h[i / 4] >> (24 - 8 * (i % 4)));
        out[2 * i] = hex[b >> 4];
        out[2 * i + 1] = hex[b & 15];
    }
    // So out needs room for 65 bytes.
    out[64] = 0;
}
