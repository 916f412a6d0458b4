// The SHA-2 family as FIPS 180-4 sections 6.2 and 6.4 give it, with the
// message schedule kept as a rolling window of sixteen words in the
// context's buffer.

#include "crypto/sha2.h"

#include <stddef.h>

#include "crypto/endian_internal.h"
#include "lib/libkern/libkern.h"

using namespace crypto_internal;

namespace {

#include "crypto/sha2_constants.inc"

// An aligned word stored big-endian.
inline uint32_t load_be32(const uint32_t* p) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Stored bytes 00 00 00 01 read as 0x01000000 on a little-endian host, and the swap makes them
    // 1. The plain dereference is why callers must supply aligned memory.
    return __builtin_bswap32(*p);
#else
    return *p;
#endif
}
inline uint64_t load_be64(const uint64_t* p) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap64(*p);
#else
    return *p;
#endif
}

// A set bit in x selects y, since z ^ y ^ z is y; a clear bit leaves z.
inline uint32_t Ch32(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// Each result bit is the value that at least two of the three inputs share.
inline uint32_t Maj32(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); }
// The capital Sigmas use three rotations and serve the rounds; the lower-case sigmas end in a
// plain shift and serve the schedule. The names differ only in case and have the same signatures,
// so a mix-up would compile and give wrong digests.
inline uint32_t Sigma0_256(uint32_t x) { return rotr32(x, 2) ^ rotr32(x, 13) ^ rotr32(x, 22); }
inline uint32_t Sigma1_256(uint32_t x) { return rotr32(x, 6) ^ rotr32(x, 11) ^ rotr32(x, 25); }
inline uint32_t sigma0_256(uint32_t x) { return rotr32(x, 7) ^ rotr32(x, 18) ^ (x >> 3); }
inline uint32_t sigma1_256(uint32_t x) { return rotr32(x, 17) ^ rotr32(x, 19) ^ (x >> 10); }

inline uint64_t Ch64(uint64_t x, uint64_t y, uint64_t z) { return z ^ (x & (y ^ z)); }
inline uint64_t Maj64(uint64_t x, uint64_t y, uint64_t z) { return (x & y) | (z & (x | y)); }
inline uint64_t Sigma0_512(uint64_t x) { return rotr64(x, 28) ^ rotr64(x, 34) ^ rotr64(x, 39); }
inline uint64_t Sigma1_512(uint64_t x) { return rotr64(x, 14) ^ rotr64(x, 18) ^ rotr64(x, 41); }
inline uint64_t sigma0_512(uint64_t x) { return rotr64(x, 1) ^ rotr64(x, 8) ^ (x >> 7); }
inline uint64_t sigma1_512(uint64_t x) { return rotr64(x, 19) ^ rotr64(x, 61) ^ (x >> 6); }

// One round; the caller rotates the roles of a..h by naming them in turn,
// so no value is moved between registers.
#define SHA2_ROUND(Ch, Maj, S0, S1, K, a, b, c, d, e, f, g, h, j, w)   \
    do {                                                               \
        auto t1_ = h + S1(e) + Ch(e, f, g) + K[j] + (w);               \
        d += t1_;                                                      \
        h = t1_ + S0(a) + Maj(a, b, c);                                \
    } while (0)

// The round expands w exactly once, which matters because the schedule expression passed there
// updates the window: a second expansion would add its terms twice.
#define SHA256_R(a, b, c, d, e, f, g, h, j, w) \
    SHA2_ROUND(Ch32, Maj32, Sigma0_256, Sigma1_256, K256, a, b, c, d, e, f, g, h, j, w)
#define SHA512_R(a, b, c, d, e, f, g, h, j, w) \
    SHA2_ROUND(Ch64, Maj64, Sigma0_512, Sigma1_512, K512, a, b, c, d, e, f, g, h, j, w)

// The schedule word of round j >= 16, stored back into the window.
#define SCHED(W, s0, s1, j) \
    (W[(j) & 15] += s1(W[((j) - 2) & 15]) + W[((j) - 7) & 15] + s0(W[((j) - 15) & 15]))

// Expects locals named a to h in the calling function. Round 0 leaves the new a in h and the new e
// in d, so round 1 names h first and d fifth. After eight rounds the names are back in their first
// places, which lets the groups follow one another without a shuffle.
#define EIGHT_ROUNDS(R, wexpr, j)                    \
    do {                                             \
        R(a, b, c, d, e, f, g, h, (j) + 0, wexpr((j) + 0)); \
        R(h, a, b, c, d, e, f, g, (j) + 1, wexpr((j) + 1)); \
        R(g, h, a, b, c, d, e, f, (j) + 2, wexpr((j) + 2)); \
        R(f, g, h, a, b, c, d, e, (j) + 3, wexpr((j) + 3)); \
        R(e, f, g, h, a, b, c, d, (j) + 4, wexpr((j) + 4)); \
        R(d, e, f, g, h, a, b, c, (j) + 5, wexpr((j) + 5)); \
        R(c, d, e, f, g, h, a, b, (j) + 6, wexpr((j) + 6)); \
        R(b, c, d, e, f, g, h, a, (j) + 7, wexpr((j) + 7)); \
    } while (0)

// Works on local copies of the state and adds them in at the end. It does not touch bitcount, so
// the callers keep the length themselves.
void sha256_block(SHA256_CTX* ctx, const uint32_t* data) {
    uint32_t* W = reinterpret_cast<uint32_t*>(ctx->buffer);
    uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
    uint32_t e = ctx->state[4], f = ctx->state[5], g = ctx->state[6], h = ctx->state[7];
// Slot j is written only after word j has been read, so when data is the context's own buffer the
// words are converted in place and none is lost.
#define W256_LOAD(j) (W[j] = load_be32(data + (j)))
// Slot j & 15 still holds word j - 16, so the += supplies that term of the recurrence. For j = 16,
// slot 0 gains sigma1 of slot 14, slot 9, and sigma0 of slot 1.
#define W256_NEXT(j) SCHED(W, sigma0_256, sigma1_256, j)
    EIGHT_ROUNDS(SHA256_R, W256_LOAD, 0);
    EIGHT_ROUNDS(SHA256_R, W256_LOAD, 8);
    // Three passes, at j = 16, 32 and 48, bring the total to 64 rounds. Rounds must run in order,
    // since each overwrites the oldest word in the window.
    for (int j = 16; j < 64; j += 16) {
        EIGHT_ROUNDS(SHA256_R, W256_NEXT, j);
        EIGHT_ROUNDS(SHA256_R, W256_NEXT, j + 8);
    }
    // The working values are added to the old state, not stored over it; without this step the
    // block function could be run backwards.
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
    ctx->state[4] += e;
    ctx->state[5] += f;
    ctx->state[6] += g;
    ctx->state[7] += h;
}

// The same scheme as sha256_block on 64-bit words: sixteen of them fill the 128-byte buffer.
void sha512_block(SHA512_CTX* ctx, const uint64_t* data) {
    uint64_t* W = reinterpret_cast<uint64_t*>(ctx->buffer);
    uint64_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
    uint64_t e = ctx->state[4], f = ctx->state[5], g = ctx->state[6], h = ctx->state[7];
#define W512_LOAD(j) (W[j] = load_be64(data + (j)))
#define W512_NEXT(j) SCHED(W, sigma0_512, sigma1_512, j)
    EIGHT_ROUNDS(SHA512_R, W512_LOAD, 0);
    EIGHT_ROUNDS(SHA512_R, W512_LOAD, 8);
    // Four passes, from j = 16 to j = 64, make 80 rounds with the first sixteen.
    for (int j = 16; j < 80; j += 16) {
        EIGHT_ROUNDS(SHA512_R, W512_NEXT, j);
        EIGHT_ROUNDS(SHA512_R, W512_NEXT, j + 8);
    }
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
    ctx->state[4] += e;
    ctx->state[5] += f;
    ctx->state[6] += g;
    ctx->state[7] += h;
}

void sha256_pad(SHA256_CTX* ctx) {
    unsigned have = static_cast<unsigned>(ctx->bitcount >> 3) & 63;
    // There is room for the marker, because Update transforms a block as soon as it fills and so
    // leaves at most 63 bytes pending.
    ctx->buffer[have++] = 0x80;
    // The length needs the last eight bytes. A 55-byte tail gives have = 56 and fits in one block;
    // a 56-byte tail gives 57 and needs another.
    if (have > 56) {
        libkern::memset(ctx->buffer + have, 0, 64 - have);
        sha256_block(ctx, reinterpret_cast<const uint32_t*>(ctx->buffer));
        // The transform has left schedule words in the buffer, so the zero fill below must start
        // again from byte 0.
        have = 0;
    }
    libkern::memset(ctx->buffer + have, 0, 56 - have);
    // The padding was written directly to the buffer and not through Update, so bitcount still
    // holds the message length alone.
    be64enc(ctx->buffer + 56, ctx->bitcount);
    sha256_block(ctx, reinterpret_cast<const uint32_t*>(ctx->buffer));
}

void sha512_pad(SHA512_CTX* ctx) {
    unsigned have = static_cast<unsigned>(ctx->bitcount[0] >> 3) & 127;
    ctx->buffer[have++] = 0x80;
    // The length field is 16 bytes here, so the limit is 112: a 111-byte tail fits in one block, a
    // 112-byte tail takes two.
    if (have > 112) {
        libkern::memset(ctx->buffer + have, 0, 128 - have);
        sha512_block(ctx, reinterpret_cast<const uint64_t*>(ctx->buffer));
        have = 0;
    }
    libkern::memset(ctx->buffer + have, 0, 112 - have);
    // The context keeps the low word first, but the padded block wants the 128-bit length
    // big-endian, so the high word goes out first.
    be64enc(ctx->buffer + 112, ctx->bitcount[1]);
    be64enc(ctx->buffer + 120, ctx->bitcount[0]);
    sha512_block(ctx, reinterpret_cast<const uint64_t*>(ctx->buffer));
}

}  // namespace

extern "C" {

// The block is not counted in bitcount, and the buffer is overwritten. Calling this between
// Updates would therefore lose any pending bytes and leave the block out of the final length.
int SHA256_Transform(SHA256_CTX* ctx, const uint32_t* data) {
    sha256_block(ctx, data);
    return 1;
}

int SHA512_Transform(SHA512_CTX* ctx, const uint64_t* data) {
    sha512_block(ctx, data);
    return 1;
}

// SHA-224 differs from SHA-256 in its starting state and in the shorter digest; the context,
// Update and padding are shared.
int SHA224_Init(SHA256_CTX* ctx) {
    if (ctx == nullptr) return 1;
    for (int i = 0; i < 8; ++i) ctx->state[i] = H224[i];
    ctx->bitcount = 0;
    libkern::memset(ctx->buffer, 0, sizeof ctx->buffer);
    return 1;
}

int SHA256_Init(SHA256_CTX* ctx) {
    if (ctx == nullptr) return 1;
    for (int i = 0; i < 8; ++i) ctx->state[i] = H256[i];
    ctx->bitcount = 0;
    libkern::memset(ctx->buffer, 0, sizeof ctx->buffer);
    return 1;
}

int SHA384_Init(SHA512_CTX* ctx) {
    if (ctx == nullptr) return 1;
    for (int i = 0; i < 8; ++i) ctx->state[i] = H384[i];
    ctx->bitcount[0] = ctx->bitcount[1] = 0;
    libkern::memset(ctx->buffer, 0, sizeof ctx->buffer);
    return 1;
}

int SHA512_Init(SHA512_CTX* ctx) {
    if (ctx == nullptr) return 1;
    for (int i = 0; i < 8; ++i) ctx->state[i] = H512[i];
    ctx->bitcount[0] = ctx->bitcount[1] = 0;
    libkern::memset(ctx->buffer, 0, sizeof ctx->buffer);
    return 1;
}

// Whole blocks go straight from the caller's data when it is word-aligned;
// otherwise each is copied into the buffer first.
int SHA256_Update(SHA256_CTX* ctx, const void* data, uint32_t len) {
    // Returning here means data is not looked at when len is 0.
    if (len == 0) return 1;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    unsigned have = static_cast<unsigned>(ctx->bitcount >> 3) & 63;
    // The pending count above must be taken before this addition. Widening len first keeps the
    // high bits: 0x20000000 bytes shifted in 32 bits would count as 0.
    ctx->bitcount += uint64_t{len} << 3;
    if (have != 0) {
        unsigned need = 64 - have;
        // When len equals need the block is complete, so it is transformed now and nothing stays
        // pending.
        if (len < need) {
            libkern::memcpy(ctx->buffer + have, in, len);
            return 1;
        }
        libkern::memcpy(ctx->buffer + have, in, need);
        sha256_block(ctx, reinterpret_cast<const uint32_t*>(ctx->buffer));
        in += need;
        len -= need;
    }
    // Measured after the partial block is topped up, since that moves in. Steps of 64 keep the
    // alignment, so one test serves the whole loop.
    bool aligned = (reinterpret_cast<uintptr_t>(in) & 3) == 0;
    for (; len >= 64; in += 64, len -= 64) {
        if (aligned) {
            sha256_block(ctx, reinterpret_cast<const uint32_t*>(in));
        } else {
            libkern::memcpy(ctx->buffer, in, 64);
            sha256_block(ctx, reinterpret_cast<const uint32_t*>(ctx->buffer));
        }
    }
    // The tail is 0 to 63 bytes and starts at offset 0, where the next call expects it. For 70
    // bytes into a fresh context, 64 are hashed and 6 stored; bitcount is 560, and 560 >> 3 & 63
    // gives 6.
    libkern::memcpy(ctx->buffer, in, len);
    return 1;
}

int SHA512_Update(SHA512_CTX* ctx, const void* data, uint32_t len) {
    if (len == 0) return 1;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    unsigned have = static_cast<unsigned>(ctx->bitcount[0] >> 3) & 127;
    uint64_t add = uint64_t{len} << 3;
    ctx->bitcount[0] += add;
    // An unsigned sum smaller than what was added has wrapped, so one is carried into the high
    // word.
    if (ctx->bitcount[0] < add) ctx->bitcount[1]++;
    if (have != 0) {
        unsigned need = 128 - have;
        if (len < need) {
            libkern::memcpy(ctx->buffer + have, in, len);
            return 1;
        }
        libkern::memcpy(ctx->buffer + have, in, need);
        sha512_block(ctx, reinterpret_cast<const uint64_t*>(ctx->buffer));
        in += need;
        len -= need;
    }
    // The 64-bit loads need 8-byte alignment, hence the mask of 7 where SHA256_Update has 3.
    bool aligned = (reinterpret_cast<uintptr_t>(in) & 7) == 0;
    for (; len >= 128; in += 128, len -= 128) {
        if (aligned) {
            sha512_block(ctx, reinterpret_cast<const uint64_t*>(in));
        } else {
            libkern::memcpy(ctx->buffer, in, 128);
            sha512_block(ctx, reinterpret_cast<const uint64_t*>(ctx->buffer));
        }
    }
    libkern::memcpy(ctx->buffer, in, len);
    return 1;
}

int SHA224_Final(uint8_t digest[SHA224_DIGEST_LENGTH], SHA256_CTX* ctx) {
    sha256_pad(ctx);
    if (digest != nullptr)
        for (int i = 0; i < 7; ++i) be32enc(digest + 4 * i, ctx->state[i]);
    // Must come after the digest is written out of state. The cleared context needs an Init before
    // it can hash again.
    libkern::explicit_memset(ctx, 0, sizeof *ctx);
    return 1;
}

int SHA256_Final(uint8_t digest[SHA256_DIGEST_LENGTH], SHA256_CTX* ctx) {
    sha256_pad(ctx);
    if (digest != nullptr)
        for (int i = 0; i < 8; ++i) be32enc(digest + 4 * i, ctx->state[i]);
    libkern::explicit_memset(ctx, 0, sizeof *ctx);
    return 1;
}

int SHA384_Final(uint8_t digest[SHA384_DIGEST_LENGTH], SHA512_CTX* ctx) {
    sha512_pad(ctx);
    // Six of the eight state words make the 48-byte digest; the last two are dropped.
    if (digest != nullptr)
        for (int i = 0; i < 6; ++i) be64enc(digest + 8 * i, ctx->state[i]);
    libkern::explicit_memset(ctx, 0, sizeof *ctx);
    return 1;
}

int SHA512_Final(uint8_t digest[SHA512_DIGEST_LENGTH], SHA512_CTX* ctx) {
    sha512_pad(ctx);
    if (digest != nullptr)
        for (int i = 0; i < 8; ++i) be64enc(digest + 8 * i, ctx->state[i]);
    libkern::explicit_memset(ctx, 0, sizeof *ctx);
    return 1;
}

// The alias attribute needs its target defined in this same source file under exactly that symbol
// name, which the C linkage provides. Both names share one function body.
int SHA224_Transform(SHA256_CTX* ctx, const uint32_t* data) __attribute__((alias("SHA256_Transform")));
int SHA224_Update(SHA256_CTX* ctx, const void* data, uint32_t len) __attribute__((alias("SHA256_Update")));
int SHA384_Transform(SHA512_CTX* ctx, const uint64_t* data) __attribute__((alias("SHA512_Transform")));
int SHA384_Update(SHA512_CTX* ctx, const void* data, uint32_t len) __attribute__((alias("SHA512_Update")));

}  // extern "C"
