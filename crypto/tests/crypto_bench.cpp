// Instruction costs of SHA256_Transform and of AES-128 over 64 bytes (four
// rijndael_encrypt calls), each beside a reference in the standards' plain
// 32-bit C form, built with the same flags: SHA-256 as FIPS 180-4 section
// 6.2.2 writes it (a 64-word schedule, then 64 rounds shifting a..h), and
// AES with four 256-word tables, one round per loop pass.  Profiled by
// name by tools/bench-kernel.sh; each case checks the reference agrees, so
// a broken routine fails rather than looking cheap.

#include "crypto/rijndael.h"
#include "crypto/sha2.h"
#include "lib/libkern/libkern.h"
#include "sys/ktest.h"

namespace {

// Both routines of a pair run this many times, so their profiled costs can be compared directly.
constexpr int kRounds = 200;

// n must be 1 to 31: at 0 the left shift would be by 32, which is undefined for a 32-bit value.
// The calls here use 2 to 25.
constexpr uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Multiplies by 2 in the AES field. The cast drops the bit shifted out, and 0x1b folds it back in:
// 0x80 becomes 0x1b, while 0x03 simply becomes 0x06.
constexpr uint8_t xt(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0)); }

// The T tables join S-box and column mixing for the middle rounds; the plain S-box serves the last
// round, which has no mixing.
struct RefAes {
    uint8_t s[256];
    uint32_t T0[256], T1[256], T2[256], T3[256];
};

// The S-box by the field inverse and affine map, then the four tables.
constexpr RefAes make_ref_aes() {
    RefAes r{};
    uint8_t p = 1, q = 1;
    do {  // p runs over the field by powers of 3, q over the inverses
        p = static_cast<uint8_t>(p ^ xt(p));
        // These four lines divide q by 3 while p is multiplied by 3, so p times q stays 1. On the
        // first pass p becomes 3 and q goes 0x03, 0x0f, 0xff and, after the 0x09, 0xf6.
        q ^= static_cast<uint8_t>(q << 1);
        q ^= static_cast<uint8_t>(q << 2);
        q ^= static_cast<uint8_t>(q << 4);
        if (q & 0x80) q ^= 0x09;
        uint8_t x = static_cast<uint8_t>(q ^ ((q << 1) | (q >> 7)) ^ ((q << 2) | (q >> 6)) ^ ((q << 3) | (q >> 5)) ^
                                         ((q << 4) | (q >> 4)));
        r.s[p] = static_cast<uint8_t>(x ^ 0x63);
    } while (p != 1);
    // Zero has no inverse and the loop never reaches it, so its entry is set by hand.
    r.s[0] = 0x63;
    for (int i = 0; i < 256; ++i) {
        uint8_t v = r.s[i], v2 = xt(v), v3 = static_cast<uint8_t>(v2 ^ v);
        // One column of the mix, holding 2v, v, v and 3v from the top byte down. For i = 0, v is
        // 0x63 and the word is 0xc66363a5; T1 to T3 are the same word rotated for the other rows.
        r.T0[i] = (uint32_t{v2} << 24) | (uint32_t{v} << 16) | (uint32_t{v} << 8) | v3;
        r.T1[i] = rotr(r.T0[i], 8);
        r.T2[i] = rotr(r.T0[i], 16);
        r.T3[i] = rotr(r.T0[i], 24);
    }
    return r;
}
// Built at compile time, so building the tables adds nothing to the measured cost.
constexpr RefAes kRef = make_ref_aes();
static_assert(kRef.s[0x53] == 0xed);

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Encrypts one block and reads 4 * (Nr + 1) round-key words, 44 when Nr is 10. The input is fully
// loaded before any output is written, so both may be the same buffer.
void ref_aes_block(const uint32_t* rk, int Nr, const uint8_t* in, uint8_t* out) {
    uint32_t s0 = be32(in) ^ rk[0], s1 = be32(in + 4) ^ rk[1], s2 = be32(in + 8) ^ rk[2], s3 = be32(in + 12) ^ rk[3];
    for (int r = 1; r < Nr; ++r) {
        rk += 4;
        // Each new word takes one byte from each of the four old ones, which is the row shift.
        // Hence the temporaries: assigning s0 at once would spoil the other three.
        uint32_t t0 = kRef.T0[s0 >> 24] ^ kRef.T1[(s1 >> 16) & 255] ^ kRef.T2[(s2 >> 8) & 255] ^ kRef.T3[s3 & 255] ^ rk[0];
        uint32_t t1 = kRef.T0[s1 >> 24] ^ kRef.T1[(s2 >> 16) & 255] ^ kRef.T2[(s3 >> 8) & 255] ^ kRef.T3[s0 & 255] ^ rk[1];
        uint32_t t2 = kRef.T0[s2 >> 24] ^ kRef.T1[(s3 >> 16) & 255] ^ kRef.T2[(s0 >> 8) & 255] ^ kRef.T3[s1 & 255] ^ rk[2];
        uint32_t t3 = kRef.T0[s3 >> 24] ^ kRef.T1[(s0 >> 16) & 255] ^ kRef.T2[(s1 >> 8) & 255] ^ kRef.T3[s2 & 255] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    const uint8_t* S = kRef.s;
    put32(out, (uint32_t{S[s0 >> 24]} << 24 | uint32_t{S[(s1 >> 16) & 255]} << 16 | uint32_t{S[(s2 >> 8) & 255]} << 8 |
                S[s3 & 255]) ^ rk[0]);
    put32(out + 4, (uint32_t{S[s1 >> 24]} << 24 | uint32_t{S[(s2 >> 16) & 255]} << 16 |
                    uint32_t{S[(s3 >> 8) & 255]} << 8 | S[s0 & 255]) ^ rk[1]);
    put32(out + 8, (uint32_t{S[s2 >> 24]} << 24 | uint32_t{S[(s3 >> 16) & 255]} << 16 |
                    uint32_t{S[(s0 >> 8) & 255]} << 8 | S[s1 & 255]) ^ rk[2]);
    put32(out + 12, (uint32_t{S[s3 >> 24]} << 24 | uint32_t{S[(s0 >> 16) & 255]} << 16 |
                     uint32_t{S[(s1 >> 8) & 255]} << 8 | S[s2 & 255]) ^ rk[3]);
}

// Aligned because the SHA-256 case reads these bytes as 32-bit words through a cast pointer.
alignas(8) uint8_t g_block[64];
uint8_t g_out[64], g_ref_out[64];
SHA256_CTX g_ctx;
uint32_t g_ref_state[8];
rijndael_ctx g_aes;

}  // namespace

extern "C" {

// FIPS 180-4 section 6.2.2 on one block of aligned big-endian words.
__attribute__((noinline)) void bench_ref_sha256_transform(uint32_t H[8], const uint32_t* M) {
    uint32_t W[64];
    // The swap assumes a little-endian machine. The block built below starts 01 0e 1b 28, so W[0]
    // becomes 0x010e1b28.
    for (int t = 0; t < 16; ++t) W[t] = __builtin_bswap32(M[t]);
    for (int t = 16; t < 64; ++t) {
        uint32_t s0 = rotr(W[t - 15], 7) ^ rotr(W[t - 15], 18) ^ (W[t - 15] >> 3);
        uint32_t s1 = rotr(W[t - 2], 17) ^ rotr(W[t - 2], 19) ^ (W[t - 2] >> 10);
        W[t] = s1 + W[t - 7] + s0 + W[t - 16];
    }
    uint32_t a = H[0], b = H[1], c = H[2], d = H[3], e = H[4], f = H[5], g = H[6], h = H[7];
    for (int t = 0; t < 64; ++t) {
        uint32_t T1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[t] + W[t];
        uint32_t T2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The shift runs from h back to a so that each value is copied before it is replaced; e
        // needs the old d, and is therefore set before d changes.
        h = g;
        g = f;
        f = e;
        e = d + T1;
        d = c;
        c = b;
        b = a;
        a = T1 + T2;
    }
    // The round result is added to the incoming state, not stored over it, so repeated calls chain
    // as for successive blocks.
    H[0] += a;
    H[1] += b;
    H[2] += c;
    H[3] += d;
    H[4] += e;
    H[5] += f;
    H[6] += g;
    H[7] += h;
}

// With C linkage and no inlining, this stays a separate function under a plain name the profiler
// can find.
__attribute__((noinline)) void bench_aes128_encrypt_64(const rijndael_ctx* ctx, const uint8_t* in, uint8_t* out) {
    for (int i = 0; i < 64; i += 16) rijndael_encrypt(ctx, in + i, out + i);
}

__attribute__((noinline)) void bench_ref_aes128_encrypt_64(const rijndael_ctx* ctx, const uint8_t* in, uint8_t* out) {
    // Uses the round keys that rijndael_set_key already expanded, so the comparison covers the
    // block rounds and not the key expansion.
    for (int i = 0; i < 64; i += 16) ref_aes_block(ctx->ek, ctx->Nr, in + i, out + i);
}

}  // extern "C"

KTEST(bench, crypto_sha256_transform) {
    for (int i = 0; i < 64; ++i) g_block[i] = static_cast<uint8_t>(i * 13 + 1);
    SHA256_Init(&g_ctx);
    // Copied before the loop so that both sides start from the same initial state.
    libkern::memcpy(g_ref_state, g_ctx.state, sizeof g_ref_state);
    for (int i = 0; i < kRounds; ++i) {
        // The block stays the same but each side carries its own state forward, so a difference in
        // any round reaches the comparison at the end.
        SHA256_Transform(&g_ctx, reinterpret_cast<const uint32_t*>(g_block));
        bench_ref_sha256_transform(g_ref_state, reinterpret_cast<const uint32_t*>(g_block));
    }
    KT_EXPECT_MEMEQ(g_ctx.state, g_ref_state, sizeof g_ref_state);
}

KTEST(bench, crypto_aes128_encrypt_64) {
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
    KT_ASSERT_EQ(rijndael_set_key(&g_aes, key, 128), 0);
    for (int i = 0; i < 64; ++i) g_block[i] = static_cast<uint8_t>(i * 7);
    // The inputs do not change, so every pass rewrites the same output, and the check after the
    // loop sees the four blocks of the last pass.
    for (int i = 0; i < kRounds; ++i) {
        bench_aes128_encrypt_64(&g_aes, g_block, g_out);
        bench_ref_aes128_encrypt_64(&g_aes, g_block, g_ref_out);
    }
    KT_EXPECT_MEMEQ(g_out, g_ref_out, sizeof g_out);
}
