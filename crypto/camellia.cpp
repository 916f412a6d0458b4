// Camellia (RFC 3713): an 18- or 24-round Feistel network on 64-bit halves
// with an FL / FL^-1 layer every six rounds.
//
// The S-box is derived at compile time by the cipher's published
// construction, s1(x) = h(g(f(x ^ 0xc5))) ^ 0x6e: f and h are fixed linear
// maps on the bits (a1 the most significant), and g is inversion in
// GF(2^8) = GF(2)[b] / (b^8 + b^6 + b^5 + b^3 + 1) with the bits read as
// coordinates over the basis {1, a, a^2, a^3} x {1, b}, where a = b^238
// generates the subfield GF(2^4) (a^4 + a + 1 = 0).  s2, s3 and s4 are
// rotations of s1's output or input.  The key-schedule constants come
// from tools/gen-crypto-tables.py.

#include "crypto/camellia.h"

#include "crypto/endian_internal.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/systm.h"

using namespace crypto_internal;

namespace {

#include "crypto/camellia_sigma.inc"

// Shift-and-add multiplication in GF(2^8). Each doubling that reaches bit 8 is reduced by 0x169,
// the field polynomial, which clears that bit: gf_mul(0x80, 2) doubles 0x80 to 0x100, reduces it
// to 0x69 and returns that.
constexpr uint8_t gf_mul(uint8_t x, uint8_t y) {
    unsigned a = x, r = 0;
    for (unsigned b = y; b != 0; b >>= 1) {
        if (b & 1) r ^= a;
        a <<= 1;
        if (a & 0x100) a ^= 0x169;
    }
    return static_cast<uint8_t>(r);
}

// Plain repeated multiplication; n of zero or less gives 1.
constexpr uint8_t gf_pow(uint8_t x, int n) {
    uint8_t r = 1;
    while (n-- > 0) r = gf_mul(r, x);
    return r;
}

constexpr uint8_t kBeta = 0x02;
// 238 is 14 * 17 and nonzero elements satisfy x^255 = 1, so kAlpha^15 = b^(255 * 14) = 1, which
// places it in the 16-element subfield.
constexpr uint8_t kAlpha = gf_pow(kBeta, 238);
static_assert(kAlpha == 0x6c, "a = b^6 + b^5 + b^3 + b^2");
static_assert((gf_pow(kAlpha, 4) ^ kAlpha ^ 1) == 0, "a lies in GF(2^4)");

// Bit i of a byte in the cipher's numbering: a1 is the most significant.
constexpr unsigned bit(uint8_t x, int i) { return (x >> (8 - i)) & 1u; }

// Entry 0 is a filler so that indices match the cipher's 1-based bit numbers; b[1] ends up as the
// top bit and b[8] as the lowest.
constexpr uint8_t from_bits(const unsigned (&b)[9]) {
    unsigned v = 0;
    for (int i = 1; i <= 8; ++i) v = (v << 1) | b[i];
    return static_cast<uint8_t>(v);
}

// Each output bit is an XOR of input bits. For 0x01 just a[8] is set, which reaches output bits 3,
// 4 and 7, giving 0x32.
constexpr uint8_t f_map(uint8_t x) {
    unsigned a[9] = {};
    for (int i = 1; i <= 8; ++i) a[i] = bit(x, i);
    const unsigned b[9] = {0,           a[6] ^ a[2], a[7] ^ a[1], a[8] ^ a[5] ^ a[3], a[8] ^ a[3],
                           a[7] ^ a[4], a[5] ^ a[2], a[8] ^ a[1], a[6] ^ a[4]};
    return from_bits(b);
}

// Same scheme as f_map with other taps: 0x01 sets output bits 4 and 6, giving 0x14.
constexpr uint8_t h_map(uint8_t x) {
    unsigned a[9] = {};
    for (int i = 1; i <= 8; ++i) a[i] = bit(x, i);
    const unsigned b[9] = {0,           a[5] ^ a[6] ^ a[2], a[6] ^ a[2], a[7] ^ a[4], a[8] ^ a[2],
                           a[7] ^ a[3], a[8] ^ a[1],        a[5] ^ a[1], a[6] ^ a[3]};
    return from_bits(b);
}

struct Sboxes {
    uint8_t s1[256], s2[256], s3[256], s4[256];
};

// Tabulates the change of basis in both directions, then the field inverses, and composes them
// with f_map and h_map into s1, from which the other three boxes follow.
constexpr Sboxes make_sboxes() {
    // The field element of each bit pattern: a8 weighs 1, a7 a, a6 a^2,
    // a5 a^3, a4 b, a3 ab, a2 a^2 b, a1 a^3 b.
    uint8_t basis[8] = {};
    basis[0] = 1;
    for (int i = 1; i < 4; ++i) basis[i] = gf_mul(basis[i - 1], kAlpha);
    for (int i = 0; i < 4; ++i) basis[4 + i] = gf_mul(basis[i], kBeta);
    uint8_t to_field[256] = {}, to_bits[256] = {};
    for (int v = 0; v < 256; ++v) {
        // Bit i of v selects basis[i]; v = 0x11 selects 1 and b, so e = 0x03.
        uint8_t e = 0;
        for (int i = 0; i < 8; ++i)
            if (v & (1 << i)) e ^= basis[i];
        to_field[v] = e;
        // The basis elements are independent, so the 256 values of e are distinct and every slot
        // of to_bits gets filled.
        to_bits[e] = static_cast<uint8_t>(v);
    }
    // Zero has no inverse; its entry stays 0, which keeps the inversion step a bijection.
    uint8_t inverse[256] = {};
    for (int x = 1; x < 256; ++x)
        for (int y = 1; y < 256; ++y)
            if (gf_mul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) {
                inverse[x] = static_cast<uint8_t>(y);
                break;
            }
    Sboxes s{};
    for (int x = 0; x < 256; ++x) {
        // Read from the inside out. For x = 0: 0xc5 goes through f_map to 0x75, is field element
        // 0xed, has inverse 0xe0, is bit pattern 0xe4, and h_map gives 0x1e; XOR with 0x6e makes
        // s1[0] = 0x70.
        const uint8_t g = to_bits[inverse[to_field[f_map(static_cast<uint8_t>(x ^ 0xc5))]]];
        s.s1[x] = static_cast<uint8_t>(h_map(g) ^ 0x6e);
    }
    // A separate loop because s4 reads s1 at a rotated index that can lie ahead of x: s4[0x40] is
    // s1[0x80]. From s1[0] = 0x70 come s2[0] = 0xe0 and s3[0] = 0x38.
    for (int x = 0; x < 256; ++x) {
        const uint8_t v = s.s1[x];
        s.s2[x] = static_cast<uint8_t>((v << 1) | (v >> 7));
        s.s3[x] = static_cast<uint8_t>((v << 7) | (v >> 1));
        s.s4[x] = s.s1[static_cast<uint8_t>((x << 1) | (x >> 7))];
    }
    return s;
}

constexpr Sboxes S = make_sboxes();

// The byte maps above are what make the table: s1 must be a permutation.
constexpr bool is_permutation(const uint8_t (&t)[256]) {
    bool seen[256] = {};
    for (uint8_t v : t) {
        if (seen[v]) return false;
        seen[v] = true;
    }
    return true;
}
// Checking s1 covers the other boxes too, since rotating the output or the input of a permutation
// leaves it a permutation.
static_assert(is_permutation(S.s1));

// The round function: XOR in the subkey, substitute the eight bytes, t1 being the most
// significant, then mix them linearly. The box order s1 s2 s3 s4 s2 s3 s4 s1 is part of the
// cipher.
uint64_t camellia_f(uint64_t in, uint64_t k) {
    const uint64_t x = in ^ k;
    const unsigned t1 = S.s1[x >> 56], t2 = S.s2[(x >> 48) & 0xff], t3 = S.s3[(x >> 40) & 0xff],
                   t4 = S.s4[(x >> 32) & 0xff], t5 = S.s2[(x >> 24) & 0xff], t6 = S.s3[(x >> 16) & 0xff],
                   t7 = S.s4[(x >> 8) & 0xff], t8 = S.s1[x & 0xff];
    // The mixing layer: y1 to y4 each combine six of the substituted bytes, y5 to y8 five.
    const unsigned y1 = t1 ^ t3 ^ t4 ^ t6 ^ t7 ^ t8, y2 = t1 ^ t2 ^ t4 ^ t5 ^ t7 ^ t8,
                   y3 = t1 ^ t2 ^ t3 ^ t5 ^ t6 ^ t8, y4 = t2 ^ t3 ^ t4 ^ t5 ^ t6 ^ t7, y5 = t1 ^ t2 ^ t6 ^ t7 ^ t8,
                   y6 = t2 ^ t3 ^ t5 ^ t7 ^ t8, y7 = t3 ^ t4 ^ t5 ^ t6 ^ t8, y8 = t1 ^ t4 ^ t5 ^ t6 ^ t7;
    return (uint64_t{y1} << 56) | (uint64_t{y2} << 48) | (uint64_t{y3} << 40) | (uint64_t{y4} << 32) |
           (uint64_t{y5} << 24) | (uint64_t{y6} << 16) | (uint64_t{y7} << 8) | y8;
}

uint64_t camellia_fl(uint64_t in, uint64_t k) {
    uint32_t x1 = static_cast<uint32_t>(in >> 32), x2 = static_cast<uint32_t>(in);
    const uint32_t k1 = static_cast<uint32_t>(k >> 32), k2 = static_cast<uint32_t>(k);
    // The order matters: x1 is changed with the new x2. With in and k both 0x0000000100000000, x2
    // becomes 2 and x1 becomes 3.
    x2 ^= rotl32(x1 & k1, 1);
    x1 ^= x2 | k2;
    return (uint64_t{x1} << 32) | x2;
}

uint64_t camellia_flinv(uint64_t in, uint64_t k) {
    uint32_t y1 = static_cast<uint32_t>(in >> 32), y2 = static_cast<uint32_t>(in);
    const uint32_t k1 = static_cast<uint32_t>(k >> 32), k2 = static_cast<uint32_t>(k);
    // Undoes camellia_fl with the same k by taking its two steps in reverse: halves 3 and 2 with
    // k1 = 1, k2 = 0 go back to 1 and 0.
    y1 ^= y2 | k2;
    y2 ^= rotl32(y1 & k1, 1);
    return (uint64_t{y1} << 32) | y2;
}

struct u128 {
    uint64_t hi, lo;
};

// n must be below 128. Swapping the halves rotates by 64, so 77 becomes a swap and a rotation by
// 13.
u128 rotl128(u128 x, unsigned n) {
    if (n >= 64) {
        x = {x.lo, x.hi};
        n -= 64;
    }
    // Without this return, n of 0 or 64 would shift a 64-bit value by 64, which is undefined.
    if (n == 0) return x;
    return {(x.hi << n) | (x.lo >> (64 - n)), (x.lo << n) | (x.hi >> (64 - n))};
}

u128 load128(const uint8_t* p) { return {be64dec(p), be64dec(p + 8)}; }

// KA from KL and KR, and KB (used only by the longer keys) from KA and KR.
void derive_ka_kb(u128 kl, u128 kr, u128* ka, u128* kb) {
    // Four Feistel rounds starting from KL ^ KR, with KL mixed in again halfway. For 128-bit keys
    // KR is zero, so the start is KL itself.
    uint64_t d1 = kl.hi ^ kr.hi, d2 = kl.lo ^ kr.lo;
    d2 ^= camellia_f(d1, camellia_sigma[0]);
    d1 ^= camellia_f(d2, camellia_sigma[1]);
    d1 ^= kl.hi;
    d2 ^= kl.lo;
    d2 ^= camellia_f(d1, camellia_sigma[2]);
    d1 ^= camellia_f(d2, camellia_sigma[3]);
    *ka = {d1, d2};
    // Two more rounds from KA ^ KR give KB. This also runs for 128-bit keys, whose pick list never
    // selects KB.
    d1 = ka->hi ^ kr.hi;
    d2 = ka->lo ^ kr.lo;
    d2 ^= camellia_f(d1, camellia_sigma[4]);
    d1 ^= camellia_f(d2, camellia_sigma[5]);
    *kb = {d1, d2};
}

// One 64-bit subkey: a half of one of KL, KR, KA, KB rotated left.
enum Src : uint8_t { KL, KR, KA, KB };
struct Pick {
    Src src;
    uint8_t rot;
    bool low;
};

// Entry i becomes subkey i in encryption order. Entries 12 and 13 are not two halves of one value:
// they take the high half of KA rotated by 45 and the low half of KL rotated by 60.
constexpr Pick kPick128[26] = {
    {KL, 0, false},  {KL, 0, true},  {KA, 0, false},   {KA, 0, true},   {KL, 15, false}, {KL, 15, true},
    {KA, 15, false}, {KA, 15, true}, {KA, 30, false},  {KA, 30, true},  {KL, 45, false}, {KL, 45, true},
    {KA, 45, false}, {KL, 60, true}, {KA, 60, false},  {KA, 60, true},  {KL, 77, false}, {KL, 77, true},
    {KL, 94, false}, {KL, 94, true}, {KA, 94, false},  {KA, 94, true},  {KL, 111, false}, {KL, 111, true},
    {KA, 111, false}, {KA, 111, true},
};

constexpr Pick kPick256[34] = {
    {KL, 0, false},   {KL, 0, true},   {KB, 0, false},   {KB, 0, true},   {KR, 15, false},  {KR, 15, true},
    {KA, 15, false},  {KA, 15, true},  {KR, 30, false},  {KR, 30, true},  {KB, 30, false},  {KB, 30, true},
    {KL, 45, false},  {KL, 45, true},  {KA, 45, false},  {KA, 45, true},  {KL, 60, false},  {KL, 60, true},
    {KR, 60, false},  {KR, 60, true},  {KB, 60, false},  {KB, 60, true},  {KL, 77, false},  {KL, 77, true},
    {KA, 77, false},  {KA, 77, true},  {KR, 94, false},  {KR, 94, true},  {KA, 94, false},  {KA, 94, true},
    {KL, 111, false}, {KL, 111, true}, {KB, 111, false}, {KB, 111, true},
};

// N comes from the pick list, so 2 * N words are written: 52 for kPick128, 68 for kPick256. For
// 128-bit keys the rest of a 68-word table stays untouched.
template <size_t N>
void fill_subkeys(const Pick (&picks)[N], const u128 (&k)[4], uint32_t* subkey) {
    for (size_t i = 0; i < N; ++i) {
        // The enum value indexes k directly, so the array must hold KL, KR, KA, KB in that order.
        const u128 r = rotl128(k[picks[i].src], picks[i].rot);
        const uint64_t v = picks[i].low ? r.lo : r.hi;
        subkey[2 * i] = static_cast<uint32_t>(v >> 32);
        subkey[2 * i + 1] = static_cast<uint32_t>(v);
    }
}

void setup_from(u128 kl, u128 kr, bool longkey, uint32_t* subkey) {
    u128 k[4] = {kl, kr, {}, {}};
    derive_ka_kb(kl, kr, &k[KA], &k[KB]);
    if (longkey)
        fill_subkeys(kPick256, k, subkey);
    else
        fill_subkeys(kPick128, k, subkey);
    // These values determine every subkey, so the stack copy is wiped with a call meant to survive
    // dead-store removal.
    explicit_memset(k, 0, sizeof k);
}

// i counts 64-bit subkeys, not table words: subkey 2, the first round key, is words 4 and 5.
uint64_t sk(const uint32_t* subkey, int i) { return (uint64_t{subkey[2 * i]} << 32) | subkey[2 * i + 1]; }

// groups: 3 (18 rounds) or 4 (24 rounds) groups of six rounds.
void encrypt_rounds(const uint32_t* subkey, int groups, uint32_t* io) {
    uint64_t d1 = (uint64_t{io[0]} << 32) | io[1], d2 = (uint64_t{io[2]} << 32) | io[3];
    d1 ^= sk(subkey, 0);
    d2 ^= sk(subkey, 1);
    // p is the next subkey to use. With three groups it passes 2 to 7, 8 and 9 for the FL layer,
    // 10 to 15, 16 and 17, then 18 to 23, and stops at 24 for the final whitening.
    int p = 2;
    for (int g = 0; g < groups; ++g) {
        if (g != 0) {
            d1 = camellia_fl(d1, sk(subkey, p));
            d2 = camellia_flinv(d2, sk(subkey, p + 1));
            p += 2;
        }
        // Each pass is two rounds. The halves trade roles instead of being swapped, so six rounds
        // leave them in place.
        for (int r = 0; r < 3; ++r, p += 2) {
            d2 ^= camellia_f(d1, sk(subkey, p));
            d1 ^= camellia_f(d2, sk(subkey, p + 1));
        }
    }
    // The output takes d2 first, the swap that lets decryption run the same network forwards.
    d2 ^= sk(subkey, p);
    d1 ^= sk(subkey, p + 1);
    io[0] = static_cast<uint32_t>(d2 >> 32);
    io[1] = static_cast<uint32_t>(d2);
    io[2] = static_cast<uint32_t>(d1 >> 32);
    io[3] = static_cast<uint32_t>(d1);
}

// The same network with the subkeys taken from the end.
void decrypt_rounds(const uint32_t* subkey, int groups, uint32_t* io) {
    // 25 for three groups, 33 for four; a wrong group count would begin at the wrong subkey.
    const int last = 8 * groups + 1;  // index of kw4
    uint64_t d1 = (uint64_t{io[0]} << 32) | io[1], d2 = (uint64_t{io[2]} << 32) | io[3];
    // The input's first half was whitened last with subkey last - 1, so the same subkey removes it
    // here.
    d1 ^= sk(subkey, last - 1);
    d2 ^= sk(subkey, last);
    int p = last - 2;
    for (int g = 0; g < groups; ++g) {
        if (g != 0) {
            // Here d1 holds what encryption called d2, which went through the inverse layer with
            // this subkey; camellia_fl cancels that, and camellia_flinv cancels the other half.
            d1 = camellia_fl(d1, sk(subkey, p));
            d2 = camellia_flinv(d2, sk(subkey, p - 1));
            p -= 2;
        }
        for (int r = 0; r < 3; ++r, p -= 2) {
            d2 ^= camellia_f(d1, sk(subkey, p));
            d1 ^= camellia_f(d2, sk(subkey, p - 1));
        }
    }
    // p has reached 1 by now, but the two initial whitening keys are applied in ascending order,
    // so they are indexed directly.
    d2 ^= sk(subkey, 0);
    d1 ^= sk(subkey, 1);
    io[0] = static_cast<uint32_t>(d2 >> 32);
    io[1] = static_cast<uint32_t>(d2);
    io[2] = static_cast<uint32_t>(d1 >> 32);
    io[3] = static_cast<uint32_t>(d1);
}

using BlockFn = void (*)(const uint32_t*, uint32_t*);

void block(BlockFn fn, const uint8_t* in, const uint32_t* table, uint8_t* out) {
    // All 16 input bytes are read before any output is written, which is what allows in and out to
    // be the same buffer.
    uint32_t io[4] = {be32dec(in), be32dec(in + 4), be32dec(in + 8), be32dec(in + 12)};
    fn(table, io);
    for (int i = 0; i < 4; ++i) be32enc(out + 4 * i, io[i]);
}

}  // namespace

extern "C" {

void camellia_setup128(const uint8_t* key, uint32_t* subkey) { setup_from(load128(key), {0, 0}, false, subkey); }

void camellia_setup192(const uint8_t* key, uint32_t* subkey) {
    uint8_t k[32];
    for (int i = 0; i < 24; ++i) k[i] = key[i];
    // Bytes 24 to 31 are the complements of key bytes 16 to 23, so a key byte 0x0f at 16 puts 0xf0
    // at 24.
    for (int i = 24; i < 32; ++i) k[i] = static_cast<uint8_t>(~key[i - 8]);
    camellia_setup256(k, subkey);
    explicit_memset(k, 0, sizeof k);
}

void camellia_setup256(const uint8_t* key, uint32_t* subkey) {
    setup_from(load128(key), load128(key + 16), true, subkey);
}

void camellia_encrypt128(const uint32_t* subkey, uint32_t* io) { encrypt_rounds(subkey, 3, io); }
void camellia_decrypt128(const uint32_t* subkey, uint32_t* io) { decrypt_rounds(subkey, 3, io); }
void camellia_encrypt256(const uint32_t* subkey, uint32_t* io) { encrypt_rounds(subkey, 4, io); }
void camellia_decrypt256(const uint32_t* subkey, uint32_t* io) { decrypt_rounds(subkey, 4, io); }

void Camellia_Ekeygen(int keyBitLength, const uint8_t* rawKey, KEY_TABLE_TYPE keyTable) {
    switch (keyBitLength) {
    case 128: camellia_setup128(rawKey, keyTable); break;
    case 192: camellia_setup192(rawKey, keyTable); break;
    case 256: camellia_setup256(rawKey, keyTable); break;
    default: break;
    }
}

// A length the table was not built for would run the network on whatever
// the table holds: a caller's broken invariant, not an input to answer.
void Camellia_EncryptBlock(int keyBitLength, const uint8_t* plaintext, const KEY_TABLE_TYPE keyTable,
                           uint8_t* ciphertext) {
    // 192-bit keys share the 24-round path because their table was filled by the 256-bit setup.
    if (keyBitLength == 128)
        block(camellia_encrypt128, plaintext, keyTable, ciphertext);
    else if (keyBitLength == 192 || keyBitLength == 256)
        block(camellia_encrypt256, plaintext, keyTable, ciphertext);
    else
        panic("Camellia_EncryptBlock: key length %d", keyBitLength);
}

void Camellia_DecryptBlock(int keyBitLength, const uint8_t* ciphertext, const KEY_TABLE_TYPE keyTable,
                           uint8_t* plaintext) {
    if (keyBitLength == 128)
        block(camellia_decrypt128, ciphertext, keyTable, plaintext);
    else if (keyBitLength == 192 || keyBitLength == 256)
        block(camellia_decrypt256, ciphertext, keyTable, plaintext);
    else
        panic("Camellia_DecryptBlock: key length %d", keyBitLength);
}

int camellia_set_key(struct camellia_ctx* ctx, const uint8_t* key, int bits) {
    if (bits != 128 && bits != 192 && bits != 256) {
        // Zero matches no accepted length, so a later block call panics instead of running on
        // keytable, which this path leaves as it was.
        ctx->bitlen = 0;
        return -1;
    }
    Camellia_Ekeygen(bits, key, ctx->keytable);
    ctx->bitlen = bits;
    return 0;
}

void camellia_encrypt(const struct camellia_ctx* ctx, const uint8_t* in, uint8_t* out) {
    Camellia_EncryptBlock(ctx->bitlen, in, ctx->keytable, out);
}

void camellia_decrypt(const struct camellia_ctx* ctx, const uint8_t* in, uint8_t* out) {
    Camellia_DecryptBlock(ctx->bitlen, in, ctx->keytable, out);
}

// The S-boxes are compile-time constants and keys live in caller contexts, so there is nothing to
// set up or release.
int camellia_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT:
    case MODULE_CMD_FINI: return 0;
    default: return ENOTTY;
    }
}

}  // extern "C"

extern const modinfo_t modinfo_camellia = {MODULE_API_VERSION, MODULE_CLASS_MISC, camellia_modcmd, "camellia",
                                           nullptr};
