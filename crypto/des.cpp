// DES from the tables of FIPS 46-3.  The rounds use per-S-box tables that
// fold the S-box and the permutation P together (built at compile time
// from the standard's own tables); the expansion E is a rotation of R.

#include "crypto/des.h"

#include "crypto/endian_internal.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/systm.h"

using namespace crypto_internal;

namespace {

// Implements DES and triple DES on tables that are expanded at compile time, so nothing has to be
// initialised at run time. A key goes through build_schedule once, giving sixteen round keys,
// which the block routines then read. Bytes become two little-endian words, pass through the
// initial permutation, the rounds in des_encrypt2 and the inverse permutation, and are stored
// again. Triple DES runs the rounds three times between a single pair of permutations. The CBC
// entry points share one template that takes the block routine as a callable and carries the
// chaining value in ivec.
constexpr uint8_t S[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2, 11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6,  13},
    {15, 1,  8,  14, 6,  11, 3, 4,  9,  7,  2,  13, 12, 0,  5, 10, 3,  13, 4, 7, 15, 2,
     8,  14, 12, 0,  1,  10, 6, 9,  11, 5,  0,  14, 7,  11, 10, 4, 13, 1,  5, 8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4,  2,  11, 6,  7, 12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4, 2,  8, 13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6,  4,  9, 8,  15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3, 11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7, 2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4, 3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6, 8,  5,  3,  15, 13, 0, 14, 9, 14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9, 8,  6,  4,  2,  1,  11, 10, 13, 7, 8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7, 1,  14, 2,  13, 6,  15, 0,  9, 10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3, 4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9, 14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5, 15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9,  7,  5, 10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2, 15, 8,  6,  1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8, 1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7, 1,  15, 13, 8, 10, 3,
     7,  4,  12, 5, 6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2, 0,  6,  10, 13,
     15, 3,  5,  8, 2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5, 6,  11},
};

// Entries in this and the following permutation tables are 1-based source bits counted from the
// top; the index is the destination.
constexpr uint8_t P[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                           2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr uint8_t IP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                            62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                            57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                            61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// Bits 8, 16, ... 64 do not appear: they are the parity bits and never reach the schedule. The
// first 28 entries fill C, the rest D.
constexpr uint8_t PC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                             35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                             46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// The first 24 entries pick from C (1..28) and the last 24 from D (29..56), so subkeys 0 to 3
// depend on C alone and 4 to 7 on D alone.
constexpr uint8_t PC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                             26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                             51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, so C and D are back at their starting values after the last round.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Catches a mistyped S-box entry at compile time. Sixteen single bits can OR to 0xffff only if
// each value 0..15 occurs once in the row; two entries swapped within a row would still pass.
constexpr bool sboxes_are_permutations() {
    for (const auto& s : S)
        for (int row = 0; row < 4; ++row) {
            unsigned seen = 0;
            for (int c = 0; c < 16; ++c) seen |= 1u << s[row * 16 + c];
            if (seen != 0xffff) return false;
        }
    return true;
}
static_assert(sboxes_are_permutations());

// SP[i][x]: P applied to S-box i's output for the 6-bit input x (bits
// b1..b6, row b1 b6, column b2..b5), placed in its nibble.
struct SpTables {
    uint32_t t[8][64];
};
constexpr SpTables make_sp() {
    SpTables sp{};
    for (int i = 0; i < 8; ++i)
        for (int x = 0; x < 64; ++x) {
            // For x = 27 (binary 011011) the outer bits 0 and 1 give row 1 and the middle bits
            // 1101 give column 13, so box 0 yields S[0][29] = 5.
            int row = ((x >> 4) & 2) | (x & 1);
            int col = (x >> 1) & 15;
            // Box 0 lands in the top nibble and box 7 in the lowest; the 5 from box 0 becomes
            // 0x50000000, which is bits 2 and 4 from the top.
            uint32_t s = static_cast<uint32_t>(S[i][row * 16 + col]) << (28 - 4 * i);
            uint32_t p = 0;
            // P holds 2 at index 16 and 4 at index 30, so 0x50000000 turns into 0x00008002, the
            // value of SP.t[0][27].
            for (int k = 0; k < 32; ++k)  // output bit k+1 is input bit P[k]
                if (s & (0x80000000u >> (P[k] - 1))) p |= 0x80000000u >> k;
            sp.t[i][x] = p;
        }
    return sp;
}
constexpr SpTables SP = make_sp();

// A permutation of a 64-bit block, bits numbered 1..64 from the top.
uint64_t permute64(uint64_t in, const uint8_t* table, bool inverse) {
    uint64_t out = 0;
    for (int k = 0; k < 64; ++k) {
        // Swapping source and destination undoes the same table, so no separate final permutation
        // is stored. IP[0] is 58: forward moves bit 58 to bit 1, inverse moves bit 1 to bit 58.
        int from = inverse ? k : table[k] - 1;
        int to = inverse ? table[k] - 1 : k;
        if (in & (uint64_t{1} << (63 - from))) out |= uint64_t{1} << (63 - to);
    }
    return out;
}

// The standard block from the two little-endian words, and back.
uint64_t block_of(const DES_LONG data[2]) {
    // Storing little-endian recovers the original byte string, and the big-endian load then puts
    // its first byte on top. Bytes 01 02 03 04 arrive as 0x04030201 and leave as 0x01020304 in the
    // upper half.
    uint8_t b[8];
    le32enc(b, data[0]);
    le32enc(b + 4, data[1]);
    return be64dec(b);
}
void words_of(uint64_t block, DES_LONG data[2]) {
    uint8_t b[8];
    be64enc(b, block);
    data[0] = le32dec(b);
    data[1] = le32dec(b + 4);
}

// The DES round function in eight lookups. P sends each box's four output bits to positions no
// other box uses, so OR joins the results without collisions.
uint32_t f(uint32_t r, const des_ks_struct& k) {
    uint32_t out = 0;
    // For i = 0 the rotation is 27, which brings down bits 32 and 1..5; for i = 7 it is -1 & 31 =
    // 31, giving bits 28..32 and 1.
    for (int i = 0; i < 8; ++i) {
        // E's i-th six bits: R's bits 4i .. 4i+5 (from the top, wrapping).
        uint32_t chunk = rotr32(r, (27 - 4 * i) & 31) & 0x3f;
        // Subkey i is the low six bits of byte i & 3 in word i >> 2, the layout build_schedule
        // writes. Changing one side means changing the other.
        uint32_t sub = (k.deslong[i >> 2] >> (8 * (i & 3))) & 0x3f;
        out |= SP.t[i][chunk ^ sub];
    }
    return out;
}

// Expands a key without looking at its parity or weakness; callers that care check first.
void build_schedule(const_des_cblock* key, des_key_schedule ks) {
    uint64_t k = be64dec(*key);
    uint64_t cd = 0;  // 56 bits: C in the top 28, D below
    for (int i = 0; i < 56; ++i)
        if (k & (uint64_t{1} << (64 - PC1[i]))) cd |= uint64_t{1} << (55 - i);
    uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0fffffff;
    uint32_t d = static_cast<uint32_t>(cd) & 0x0fffffff;
    for (int r = 0; r < 16; ++r) {
        // The rotations accumulate: each round starts from the C and D the previous one left, so
        // the rounds must be built in order.
        for (int s = 0; s < kShifts[r]; ++s) {
            // The mask drops the bit shifted out of the 28-bit half, which c >> 27 brings back at
            // the bottom: 0x08000000 becomes 1.
            c = ((c << 1) | (c >> 27)) & 0x0fffffff;
            d = ((d << 1) | (d >> 27)) & 0x0fffffff;
        }
        uint64_t both = (uint64_t{c} << 28) | d;
        // The bits below are ORed in, so whatever the caller's memory held has to go first.
        ks[r].deslong[0] = ks[r].deslong[1] = 0;
        for (int i = 0; i < 48; ++i)
            if (both & (uint64_t{1} << (56 - PC2[i]))) {
                // For i = 47, chunk is 7 and bit is 0, so the last selected bit goes to bit 24 of
                // deslong[1].
                int chunk = i / 6, bit = 5 - i % 6;
                ks[r].deslong[chunk >> 2] |= uint32_t{1} << (8 * (chunk & 3) + bit);
            }
    }
    // These locals hold key bits and are about to go out of scope; an ordinary memset here could
    // be optimised away.
    libkern::explicit_memset(&k, 0, sizeof k);
    libkern::explicit_memset(&cd, 0, sizeof cd);
}

// Every byte listed has odd parity. The first four rows are the weak keys; the others come in
// pairs, where encrypting under one key undoes encrypting under its partner.
constexpr uint8_t kWeakKeys[16][8] = {
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe},
    {0x1f, 0x1f, 0x1f, 0x1f, 0x0e, 0x0e, 0x0e, 0x0e}, {0xe0, 0xe0, 0xe0, 0xe0, 0xf1, 0xf1, 0xf1, 0xf1},
    {0x01, 0xfe, 0x01, 0xfe, 0x01, 0xfe, 0x01, 0xfe}, {0xfe, 0x01, 0xfe, 0x01, 0xfe, 0x01, 0xfe, 0x01},
    {0x1f, 0xe0, 0x1f, 0xe0, 0x0e, 0xf1, 0x0e, 0xf1}, {0xe0, 0x1f, 0xe0, 0x1f, 0xf1, 0x0e, 0xf1, 0x0e},
    {0x01, 0xe0, 0x01, 0xe0, 0x01, 0xf1, 0x01, 0xf1}, {0xe0, 0x01, 0xe0, 0x01, 0xf1, 0x01, 0xf1, 0x01},
    {0x1f, 0xfe, 0x1f, 0xfe, 0x0e, 0xfe, 0x0e, 0xfe}, {0xfe, 0x1f, 0xfe, 0x1f, 0xfe, 0x0e, 0xfe, 0x0e},
    {0x01, 0x1f, 0x01, 0x1f, 0x01, 0x0e, 0x01, 0x0e}, {0x1f, 0x01, 0x1f, 0x01, 0x0e, 0x01, 0x0e, 0x01},
    {0xe0, 0xfe, 0xe0, 0xfe, 0xf1, 0xfe, 0xf1, 0xfe}, {0xfe, 0xe0, 0xfe, 0xe0, 0xfe, 0xf1, 0xfe, 0xf1},
};

// Folds the byte onto its lowest bit, each step halving the bits that matter. 0x07 goes to 7, then
// 6, then 5, whose low bit is 1: odd.
bool odd_parity(uint8_t b) {
    b ^= static_cast<uint8_t>(b >> 4);
    b ^= static_cast<uint8_t>(b >> 2);
    b ^= static_cast<uint8_t>(b >> 1);
    return (b & 1) != 0;
}

// CBC over a block routine on words; shared by single and triple DES.
template <typename Block>
void cbc(const uint8_t* in, uint8_t* out, long length, des_cblock* ivec, int enc, Block block) {
    DES_LONG iv[2] = {le32dec(*ivec), le32dec(*ivec + 4)};
    // length is signed and may step below zero: 13 runs passes at 13 and 5, then stops at -3. Zero
    // or a negative length processes nothing and leaves ivec as it was.
    for (; length > 0; length -= 8, in += 8, out += 8) {
        uint8_t buf[8] = {};
        libkern::memcpy(buf, in, length < 8 ? static_cast<size_t>(length) : 8);
        DES_LONG d[2] = {le32dec(buf), le32dec(buf + 4)};
        if (enc) {
            d[0] ^= iv[0];
            d[1] ^= iv[1];
            block(d, true);
            iv[0] = d[0];
            iv[1] = d[1];
            // A whole block is stored even when the input ended early, so encrypting 13 bytes
            // writes 16 and the output buffer needs that room.
            le32enc(out, d[0]);
            le32enc(out + 4, d[1]);
        } else {
            // block works in place and output may overwrite input, so the ciphertext is saved here
            // to chain into the next block.
            DES_LONG c[2] = {d[0], d[1]};
            block(d, false);
            d[0] ^= iv[0];
            d[1] ^= iv[1];
            iv[0] = c[0];
            iv[1] = c[1];
            le32enc(buf, d[0]);
            le32enc(buf + 4, d[1]);
            libkern::memcpy(out, buf, length < 8 ? static_cast<size_t>(length) : 8);
        }
    }
    // Handing the chaining value back lets a long message be split over several calls, provided
    // each call but the last gets a multiple of 8 bytes.
    le32enc(*ivec, iv[0]);
    le32enc(*ivec + 4, iv[1]);
}

}  // namespace

extern "C" {

int des_check_key = 0;

// Decryption is the same sixteen rounds with the round keys taken from 15 down to 0. The swapped
// halves on return are also what lets one call feed directly into the next in triple DES.
void des_encrypt2(DES_LONG data[2], des_key_schedule ks, int enc) {
    uint32_t l = data[0], r = data[1];
    for (int i = 0; i < 16; ++i) {
        uint32_t t = r;
        r = l ^ f(r, ks[enc ? i : 15 - i]);
        l = t;
    }
    // The halves leave swapped, ready for the final permutation.
    data[0] = r;
    data[1] = l;
}

// The upper half of the permuted block becomes the left word w[0], the lower half the right word
// w[1].
void des_encrypt1(DES_LONG data[2], des_key_schedule ks, int enc) {
    uint64_t b = permute64(block_of(data), IP, false);
    DES_LONG w[2] = {static_cast<DES_LONG>(b >> 32), static_cast<DES_LONG>(b)};
    des_encrypt2(w, ks, enc);
    words_of(permute64((uint64_t{w[0]} << 32) | w[1], IP, true), data);
}

// Between stages a final permutation would be cancelled at once by the next initial one, so both
// are applied just once. If ks1 equals ks2 the first two stages cancel and the result is single
// DES under ks3.
void des_encrypt3(DES_LONG data[2], des_key_schedule ks1, des_key_schedule ks2, des_key_schedule ks3) {
    uint64_t b = permute64(block_of(data), IP, false);
    DES_LONG w[2] = {static_cast<DES_LONG>(b >> 32), static_cast<DES_LONG>(b)};
    des_encrypt2(w, ks1, DES_ENCRYPT);
    des_encrypt2(w, ks2, DES_DECRYPT);
    des_encrypt2(w, ks3, DES_ENCRYPT);
    words_of(permute64((uint64_t{w[0]} << 32) | w[1], IP, true), data);
}

// Undoes des_encrypt3 by taking the stages in reverse order with each direction flipped.
void des_decrypt3(DES_LONG data[2], des_key_schedule ks1, des_key_schedule ks2, des_key_schedule ks3) {
    uint64_t b = permute64(block_of(data), IP, false);
    DES_LONG w[2] = {static_cast<DES_LONG>(b >> 32), static_cast<DES_LONG>(b)};
    des_encrypt2(w, ks3, DES_DECRYPT);
    des_encrypt2(w, ks2, DES_ENCRYPT);
    des_encrypt2(w, ks1, DES_DECRYPT);
    words_of(permute64((uint64_t{w[0]} << 32) | w[1], IP, true), data);
}

void des_ecb_encrypt(const_des_cblock* input, des_cblock* output, des_key_schedule ks, int enc) {
    // Both words are loaded before anything is stored, which is what makes encrypting in place
    // work.
    DES_LONG d[2] = {le32dec(*input), le32dec(*input + 4)};
    des_encrypt1(d, ks, enc);
    le32enc(*output, d[0]);
    le32enc(*output + 4, d[1]);
}

void des_ecb3_encrypt(const_des_cblock* input, des_cblock* output, des_key_schedule ks1, des_key_schedule ks2,
                      des_key_schedule ks3, int enc) {
    DES_LONG d[2] = {le32dec(*input), le32dec(*input + 4)};
    if (enc)
        des_encrypt3(d, ks1, ks2, ks3);
    else
        des_decrypt3(d, ks1, ks2, ks3);
    le32enc(*output, d[0]);
    le32enc(*output + 4, d[1]);
}

void des_ncbc_encrypt(const uint8_t* input, uint8_t* output, long length, des_key_schedule ks, des_cblock* ivec,
                      int enc) {
    // ks is an array parameter and therefore a pointer, so the capture copies the pointer and not
    // the schedule.
    cbc(input, output, length, ivec, enc, [ks](DES_LONG* d, bool e) { des_encrypt1(d, ks, e ? 1 : 0); });
}

void des_ede3_cbc_encrypt(const uint8_t* input, uint8_t* output, long length, des_key_schedule ks1,
                          des_key_schedule ks2, des_key_schedule ks3, des_cblock* ivec, int enc) {
    cbc(input, output, length, ivec, enc, [=](DES_LONG* d, bool e) {
        if (e)
            des_encrypt3(d, ks1, ks2, ks3);
        else
            des_decrypt3(d, ks1, ks2, ks3);
    });
}

// Only the lowest bit of a byte is ever flipped. PC1 skips those bits, so the schedule built from
// the key stays the same.
void des_set_odd_parity(des_cblock* key) {
    for (uint8_t& b : *key)
        if (!odd_parity(b)) b ^= 1;
}

void des_fixup_key_parity(des_cblock* key) { des_set_odd_parity(key); }

int des_check_key_parity(const_des_cblock* key) {
    for (uint8_t b : *key)
        if (!odd_parity(b)) return 0;
    return 1;
}

// Compares all 8 bytes, parity bits included, so a weak key with a parity bit flipped is not
// matched.
int des_is_weak_key(const_des_cblock* key) {
    for (const auto& w : kWeakKeys)
        if (libkern::memcmp(w, *key, 8) == 0) return 1;
    return 0;
}

void des_set_key_unchecked(const_des_cblock* key, des_key_schedule schedule) { build_schedule(key, schedule); }

int des_set_key_checked(const_des_cblock* key, des_key_schedule schedule) {
    // Parity comes first because the weak-key comparison relies on it; a key failing both tests
    // reports -1.
    if (!des_check_key_parity(key)) return -1;
    if (des_is_weak_key(key)) return -2;
    build_schedule(key, schedule);
    return 0;
}

int des_set_key(const_des_cblock* key, des_key_schedule schedule) {
    // The flag is global and read on each call, so setting it affects every later caller. While it
    // is 0 this function cannot fail.
    if (des_check_key) return des_set_key_checked(key, schedule);
    build_schedule(key, schedule);
    return 0;
}

int des_key_sched(const_des_cblock* key, des_key_schedule schedule) { return des_set_key(key, schedule); }

const char* des_options(void) {
    // Built on the first call; later calls return the same text.
    static char buf[32];
    // An empty first character marks the text as not yet built.
    if (buf[0] == '\0') kern::snprintf(buf, sizeof buf, "des(%s,%s,%s,%s)", "idx", "cisc", "4", "long");
    return buf;
}

int des_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT:
    case MODULE_CMD_FINI: return 0;
    default: return ENOTTY;
    }
}

}  // extern "C"

// A const at namespace scope is local to its file unless declared extern.
extern const modinfo_t modinfo_des = {MODULE_API_VERSION, MODULE_CLASS_MISC, des_modcmd, "des", nullptr};
