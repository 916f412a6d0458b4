// AES with the 32-bit table form of FIPS 197's round: each table entry is
// an S-box output already multiplied by a MixColumns column.  The tables
// are derived at compile time from the field arithmetic of FIPS 197
// section 4 and 5.1.1, so they are the standard's S-box and no other.

#include "crypto/rijndael.h"

#include "crypto/endian_internal.h"
#include "lib/libkern/libkern.h"

using namespace crypto_internal;

namespace {

// Runs AES on single 16-byte blocks with tables worked out at compile time. xtime and gmul supply
// the field arithmetic for make_tables, whose constant result T is read by key setup and both
// block routines. A key is first expanded to big-endian words in rk, and that schedule and its
// round count then go to the block routine of the same direction. The context functions at the end
// wrap this pairing: rijndael_set_key must succeed before the other two are called. There is no
// mutable shared state.
constexpr uint8_t xtime(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0)); }

// Shift-and-add multiplication: a doubles on each pass and is XORed into p where b has a set bit.
// For gmul(0x57, 3), p becomes 0x57, a becomes 0xae, and p ends as 0x57 ^ 0xae = 0xf9.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t p = 0;
    while (b != 0) {
        if (b & 1) p ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return p;
}

struct Tables {
    uint8_t sbox[256];
    uint8_t inv_sbox[256];
    uint32_t Te[4][256];
    uint32_t Td[4][256];
};

constexpr Tables make_tables() {
    Tables t{};
    for (int x = 0; x < 256; ++x) {
        // The multiplicative inverse (0 for 0), then the affine map.
        uint8_t inv = 0;
        // Zero has no inverse, so x = 0 skips the search and keeps inv at 0. Every other x has
        // exactly one, so the first hit ends it.
        for (int y = 1; y < 256 && x != 0; ++y)
            if (gmul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) {
                inv = static_cast<uint8_t>(y);
                break;
            }
        uint8_t s = inv;
        // XORs in inv rotated left by 1 to 4 bits; the cast drops what the shift pushes past bit
        // 7. For x = 0x53, inv is 0xca, the XOR of all five terms is 0x8e, and adding 0x63 gives
        // 0xed.
        for (int i = 1; i < 5; ++i) s ^= static_cast<uint8_t>((inv << i) | (inv >> (8 - i)));
        s ^= 0x63;
        t.sbox[x] = s;
        t.inv_sbox[s] = static_cast<uint8_t>(x);
    }
    // A second loop is needed because inv_sbox is filled in order of s, not x, and is complete
    // only when the first loop has ended.
    for (int x = 0; x < 256; ++x) {
        uint8_t s = t.sbox[x];
        // Packs the column 2, 1, 1, 3 times s with row 0 in the high byte. For x = 0, s is 0x63
        // and e is 0xc66363a5.
        uint32_t e = (uint32_t{gmul(s, 2)} << 24) | (uint32_t{s} << 16) | (uint32_t{s} << 8) | gmul(s, 3);
        uint8_t is = t.inv_sbox[x];
        uint32_t d = (uint32_t{gmul(is, 14)} << 24) | (uint32_t{gmul(is, 9)} << 16) |
                     (uint32_t{gmul(is, 13)} << 8) | gmul(is, 11);
        // Table k serves the byte of row k, whose column is the same one rotated down by k bytes:
        // Te[1][0] is 0xa5c66363.
        for (int k = 0; k < 4; ++k) {
            t.Te[k][x] = rotr32(e, 8 * k);
            t.Td[k][x] = rotr32(d, 8 * k);
        }
    }
    return t;
}

constexpr Tables T = make_tables();
// Stops the build if the derived tables miss these known S-box values.
static_assert(T.sbox[0x00] == 0x63 && T.sbox[0x53] == 0xed && T.inv_sbox[0x63] == 0x00);

constexpr const uint32_t* Te0 = T.Te[0];
constexpr const uint32_t* Te1 = T.Te[1];
constexpr const uint32_t* Te2 = T.Te[2];
constexpr const uint32_t* Te3 = T.Te[3];
constexpr const uint32_t* Td0 = T.Td[0];
constexpr const uint32_t* Td1 = T.Td[1];
constexpr const uint32_t* Td2 = T.Td[2];
constexpr const uint32_t* Td3 = T.Td[3];
constexpr const uint8_t* Sb = T.sbox;
constexpr const uint8_t* Si = T.inv_sbox;

// Successive doublings in the field, held in the high byte; 0x80 doubles to 0x1b by the reduction
// in xtime. A 128-bit key uses all ten, the longer keys fewer.
constexpr uint32_t rcon[10] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                               0x20000000, 0x40000000, 0x80000000, 0x1b000000, 0x36000000};

inline uint32_t sub_word(uint32_t w) {
    return (uint32_t{Sb[w >> 24]} << 24) | (uint32_t{Sb[(w >> 16) & 0xff]} << 16) |
           (uint32_t{Sb[(w >> 8) & 0xff]} << 8) | Sb[w & 0xff];
}

// The 0 for any other length is what the setup functions test to refuse a key.
int nr_of(int bits) {
    switch (bits) {
    case 128: return 10;
    case 192: return 12;
    case 256: return 14;
    default: return 0;
    }
}

}  // namespace

extern "C" {

int rijndaelKeySetupEnc(uint32_t rk[AES_SCHEDULE_WORDS], const uint8_t* key, int bits) {
    int Nr = nr_of(bits);
    // Refused before rk is touched.
    if (Nr == 0) return 0;
    int Nk = bits / 32;
    for (int i = 0; i < Nk; ++i) rk[i] = be32dec(key + 4 * i);
    // Fills 44, 52 or 60 words for the three key lengths; 60 is exactly AES_SCHEDULE_WORDS. Words
    // past the end for a shorter key are left as they were.
    for (int i = Nk; i < 4 * (Nr + 1); ++i) {
        uint32_t t = rk[i - 1];
        // The first word of each group of Nk is rotated, substituted and given a round constant.
        // Only 256-bit keys also substitute halfway through a group: with Nk = 8, word 8 takes
        // rcon[0] and word 12 takes sub_word alone.
        if (i % Nk == 0)
            t = sub_word(rotl32(t, 8)) ^ rcon[i / Nk - 1];
        else if (Nk > 6 && i % Nk == 4)
            t = sub_word(t);
        rk[i] = rk[i - Nk] ^ t;
    }
    return Nr;
}

int rijndaelKeySetupDec(uint32_t rk[AES_SCHEDULE_WORDS], const uint8_t* key, int bits) {
    int Nr = rijndaelKeySetupEnc(rk, key, bits);
    if (Nr == 0) return 0;
    // Round keys in reverse order; the inner ones through InvMixColumns.
    for (int i = 0, j = 4 * Nr; i < j; i += 4, j -= 4)
        for (int k = 0; k < 4; ++k) {
            // Swaps whole groups of four and keeps the word order inside each. Nr is even, so the
            // middle group stays in place.
            uint32_t t = rk[i + k];
            rk[i + k] = rk[j + k];
            rk[j + k] = t;
        }
    // The first and last round keys are left out because the steps that use them in
    // rijndaelDecrypt have no InvMixColumns.
    for (int i = 4; i < 4 * Nr; ++i) {
        uint32_t w = rk[i];
        // The Td tables apply the inverse S-box before multiplying, so looking up Sb first cancels
        // it and leaves InvMixColumns alone.
        rk[i] = Td0[Sb[w >> 24]] ^ Td1[Sb[(w >> 16) & 0xff]] ^ Td2[Sb[(w >> 8) & 0xff]] ^ Td3[Sb[w & 0xff]];
    }
    return Nr;
}

// Nr must be the nonzero value key setup returned, since the loop counts Nr / 2 down to exactly 0.
void rijndaelEncrypt(const uint32_t* rk, int Nr, const uint8_t in[16], uint8_t out[16]) {
    uint32_t s0 = be32dec(in) ^ rk[0];
    uint32_t s1 = be32dec(in + 4) ^ rk[1];
    uint32_t s2 = be32dec(in + 8) ^ rk[2];
    uint32_t s3 = be32dec(in + 12) ^ rk[3];
    uint32_t t0, t1, t2, t3;
    // Two rounds a pass, so the state never moves between t and s.
    for (int r = Nr >> 1;;) {
        // ShiftRows is done by the choice of words: each lower byte comes from one column further
        // on.
        t0 = Te0[s0 >> 24] ^ Te1[(s1 >> 16) & 0xff] ^ Te2[(s2 >> 8) & 0xff] ^ Te3[s3 & 0xff] ^ rk[4];
        t1 = Te0[s1 >> 24] ^ Te1[(s2 >> 16) & 0xff] ^ Te2[(s3 >> 8) & 0xff] ^ Te3[s0 & 0xff] ^ rk[5];
        t2 = Te0[s2 >> 24] ^ Te1[(s3 >> 16) & 0xff] ^ Te2[(s0 >> 8) & 0xff] ^ Te3[s1 & 0xff] ^ rk[6];
        t3 = Te0[s3 >> 24] ^ Te1[(s0 >> 16) & 0xff] ^ Te2[(s1 >> 8) & 0xff] ^ Te3[s2 & 0xff] ^ rk[7];
        // Advancing before the exit test leaves rk[0] to rk[3] as the final round key. With Nr =
        // 10 there are five passes, the last cut in half, so nine table rounds run before the
        // final one.
        rk += 8;
        if (--r == 0) break;
        s0 = Te0[t0 >> 24] ^ Te1[(t1 >> 16) & 0xff] ^ Te2[(t2 >> 8) & 0xff] ^ Te3[t3 & 0xff] ^ rk[0];
        s1 = Te0[t1 >> 24] ^ Te1[(t2 >> 16) & 0xff] ^ Te2[(t3 >> 8) & 0xff] ^ Te3[t0 & 0xff] ^ rk[1];
        s2 = Te0[t2 >> 24] ^ Te1[(t3 >> 16) & 0xff] ^ Te2[(t0 >> 8) & 0xff] ^ Te3[t1 & 0xff] ^ rk[2];
        s3 = Te0[t3 >> 24] ^ Te1[(t0 >> 16) & 0xff] ^ Te2[(t1 >> 8) & 0xff] ^ Te3[t2 & 0xff] ^ rk[3];
    }
    // The last round: SubBytes and ShiftRows without MixColumns.
    s0 = (uint32_t{Sb[t0 >> 24]} << 24) ^ (uint32_t{Sb[(t1 >> 16) & 0xff]} << 16) ^
         (uint32_t{Sb[(t2 >> 8) & 0xff]} << 8) ^ Sb[t3 & 0xff] ^ rk[0];
    s1 = (uint32_t{Sb[t1 >> 24]} << 24) ^ (uint32_t{Sb[(t2 >> 16) & 0xff]} << 16) ^
         (uint32_t{Sb[(t3 >> 8) & 0xff]} << 8) ^ Sb[t0 & 0xff] ^ rk[1];
    s2 = (uint32_t{Sb[t2 >> 24]} << 24) ^ (uint32_t{Sb[(t3 >> 16) & 0xff]} << 16) ^
         (uint32_t{Sb[(t0 >> 8) & 0xff]} << 8) ^ Sb[t1 & 0xff] ^ rk[2];
    s3 = (uint32_t{Sb[t3 >> 24]} << 24) ^ (uint32_t{Sb[(t0 >> 16) & 0xff]} << 16) ^
         (uint32_t{Sb[(t1 >> 8) & 0xff]} << 8) ^ Sb[t2 & 0xff] ^ rk[3];
    // The input was read in full at the top, so out may be the same buffer.
    be32enc(out, s0);
    be32enc(out + 4, s1);
    be32enc(out + 8, s2);
    be32enc(out + 12, s3);
}

// Has the same loop shape as rijndaelEncrypt, but rk must come from rijndaelKeySetupDec; the
// encryption schedule would give wrong output.
void rijndaelDecrypt(const uint32_t* rk, int Nr, const uint8_t in[16], uint8_t out[16]) {
    uint32_t s0 = be32dec(in) ^ rk[0];
    uint32_t s1 = be32dec(in + 4) ^ rk[1];
    uint32_t s2 = be32dec(in + 8) ^ rk[2];
    uint32_t s3 = be32dec(in + 12) ^ rk[3];
    uint32_t t0, t1, t2, t3;
    for (int r = Nr >> 1;;) {
        // InvShiftRows takes its lower bytes from the columns in the opposite order to encryption:
        // s3, s2, s1.
        t0 = Td0[s0 >> 24] ^ Td1[(s3 >> 16) & 0xff] ^ Td2[(s2 >> 8) & 0xff] ^ Td3[s1 & 0xff] ^ rk[4];
        t1 = Td0[s1 >> 24] ^ Td1[(s0 >> 16) & 0xff] ^ Td2[(s3 >> 8) & 0xff] ^ Td3[s2 & 0xff] ^ rk[5];
        t2 = Td0[s2 >> 24] ^ Td1[(s1 >> 16) & 0xff] ^ Td2[(s0 >> 8) & 0xff] ^ Td3[s3 & 0xff] ^ rk[6];
        t3 = Td0[s3 >> 24] ^ Td1[(s2 >> 16) & 0xff] ^ Td2[(s1 >> 8) & 0xff] ^ Td3[s0 & 0xff] ^ rk[7];
        rk += 8;
        if (--r == 0) break;
        s0 = Td0[t0 >> 24] ^ Td1[(t3 >> 16) & 0xff] ^ Td2[(t2 >> 8) & 0xff] ^ Td3[t1 & 0xff] ^ rk[0];
        s1 = Td0[t1 >> 24] ^ Td1[(t0 >> 16) & 0xff] ^ Td2[(t3 >> 8) & 0xff] ^ Td3[t2 & 0xff] ^ rk[1];
        s2 = Td0[t2 >> 24] ^ Td1[(t1 >> 16) & 0xff] ^ Td2[(t0 >> 8) & 0xff] ^ Td3[t3 & 0xff] ^ rk[2];
        s3 = Td0[t3 >> 24] ^ Td1[(t2 >> 16) & 0xff] ^ Td2[(t1 >> 8) & 0xff] ^ Td3[t0 & 0xff] ^ rk[3];
    }
    s0 = (uint32_t{Si[t0 >> 24]} << 24) ^ (uint32_t{Si[(t3 >> 16) & 0xff]} << 16) ^
         (uint32_t{Si[(t2 >> 8) & 0xff]} << 8) ^ Si[t1 & 0xff] ^ rk[0];
    s1 = (uint32_t{Si[t1 >> 24]} << 24) ^ (uint32_t{Si[(t0 >> 16) & 0xff]} << 16) ^
         (uint32_t{Si[(t3 >> 8) & 0xff]} << 8) ^ Si[t2 & 0xff] ^ rk[1];
    s2 = (uint32_t{Si[t2 >> 24]} << 24) ^ (uint32_t{Si[(t1 >> 16) & 0xff]} << 16) ^
         (uint32_t{Si[(t0 >> 8) & 0xff]} << 8) ^ Si[t3 & 0xff] ^ rk[2];
    s3 = (uint32_t{Si[t3 >> 24]} << 24) ^ (uint32_t{Si[(t2 >> 16) & 0xff]} << 16) ^
         (uint32_t{Si[(t1 >> 8) & 0xff]} << 8) ^ Si[t0 & 0xff] ^ rk[3];
    be32enc(out, s0);
    be32enc(out + 4, s1);
    be32enc(out + 8, s2);
    be32enc(out + 12, s3);
}

// The length is checked first so that a refused key changes nothing. One Nr serves both schedules,
// as it depends only on the key length.
int rijndael_set_key(rijndael_ctx* ctx, const uint8_t* key, int bits) {
    if (nr_of(bits) == 0) return -1;
    ctx->Nr = rijndaelKeySetupEnc(ctx->ek, key, bits);
    rijndaelKeySetupDec(ctx->dk, key, bits);
    return 0;
}

void rijndael_encrypt(const rijndael_ctx* ctx, const uint8_t in[16], uint8_t out[16]) {
    rijndaelEncrypt(ctx->ek, ctx->Nr, in, out);
}

// Reads dk, so it needs a context filled by rijndael_set_key; one with only ek set up, as the
// CTR_DRBG keeps, will not do.
void rijndael_decrypt(const rijndael_ctx* ctx, const uint8_t in[16], uint8_t out[16]) {
    rijndaelDecrypt(ctx->dk, ctx->Nr, in, out);
}

}  // extern "C"
