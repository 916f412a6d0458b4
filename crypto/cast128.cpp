// CAST-128 (RFC 2144): a 12- or 16-round Feistel network whose round
// function mixes the four bytes of a keyed rotation through S1 to S4; the
// key schedule draws 32 subkeys from S5 to S8.

#include "crypto/cast128.h"

#include "crypto/endian_internal.h"
#include "sys/errno.h"

using namespace crypto_internal;

namespace {

#include "crypto/cast128_sboxes.inc"

inline unsigned byte0(uint32_t x) { return x >> 24; }
inline unsigned byte1(uint32_t x) { return (x >> 16) & 0xff; }
inline unsigned byte2(uint32_t x) { return (x >> 8) & 0xff; }
inline unsigned byte3(uint32_t x) { return x & 0xff; }

// The three round functions; rounds 1, 4, 7, ... use f1, 2, 5, 8, ... f2,
// 3, 6, 9, ... f3.
inline uint32_t f1(uint32_t d, uint32_t km, uint32_t kr) {
    const uint32_t i = rotl32(km + d, kr);
    return ((kS1[byte0(i)] ^ kS2[byte1(i)]) - kS3[byte2(i)]) + kS4[byte3(i)];
}
inline uint32_t f2(uint32_t d, uint32_t km, uint32_t kr) {
    const uint32_t i = rotl32(km ^ d, kr);
    return ((kS1[byte0(i)] - kS2[byte1(i)]) + kS3[byte2(i)]) ^ kS4[byte3(i)];
}
inline uint32_t f3(uint32_t d, uint32_t km, uint32_t kr) {
    const uint32_t i = rotl32(km - d, kr);
    return ((kS1[byte0(i)] + kS2[byte1(i)]) ^ kS3[byte2(i)]) - kS4[byte3(i)];
}

inline uint32_t round_f(int r, uint32_t d, const cast128_key* key) {
    const uint32_t km = key->xkey[r], kr = key->xkey[16 + r];
    switch (r % 3) {
    case 0: return f1(d, km, kr);
    case 1: return f2(d, km, kr);
    default: return f3(d, km, kr);
    }
}

// The key bytes x0..xF and the intermediate z0..zF, held as four words
// each; b(w, n) is byte n of the sixteen.
struct sched_state {
    uint32_t x[4];
    uint32_t z[4];
};

inline unsigned b(const uint32_t* w, unsigned n) { return (w[n >> 2] >> (24 - 8 * (n & 3))) & 0xff; }

void x_to_z(sched_state& s) {
    const uint32_t* x = s.x;
    uint32_t* z = s.z;
    z[0] = x[0] ^ kS5[b(x, 0xd)] ^ kS6[b(x, 0xf)] ^ kS7[b(x, 0xc)] ^ kS8[b(x, 0xe)] ^ kS7[b(x, 0x8)];
    z[1] = x[2] ^ kS5[b(z, 0x0)] ^ kS6[b(z, 0x2)] ^ kS7[b(z, 0x1)] ^ kS8[b(z, 0x3)] ^ kS8[b(x, 0xa)];
    z[2] = x[3] ^ kS5[b(z, 0x7)] ^ kS6[b(z, 0x6)] ^ kS7[b(z, 0x5)] ^ kS8[b(z, 0x4)] ^ kS5[b(x, 0x9)];
    z[3] = x[1] ^ kS5[b(z, 0xa)] ^ kS6[b(z, 0x9)] ^ kS7[b(z, 0xb)] ^ kS8[b(z, 0x8)] ^ kS6[b(x, 0xb)];
}

void z_to_x(sched_state& s) {
    uint32_t* x = s.x;
    const uint32_t* z = s.z;
    x[0] = z[2] ^ kS5[b(z, 0x5)] ^ kS6[b(z, 0x7)] ^ kS7[b(z, 0x4)] ^ kS8[b(z, 0x6)] ^ kS7[b(z, 0x0)];
    x[1] = z[0] ^ kS5[b(x, 0x0)] ^ kS6[b(x, 0x2)] ^ kS7[b(x, 0x1)] ^ kS8[b(x, 0x3)] ^ kS8[b(z, 0x2)];
    x[2] = z[1] ^ kS5[b(x, 0x7)] ^ kS6[b(x, 0x6)] ^ kS7[b(x, 0x5)] ^ kS8[b(x, 0x4)] ^ kS5[b(z, 0x1)];
    x[3] = z[3] ^ kS5[b(x, 0xa)] ^ kS6[b(x, 0x9)] ^ kS7[b(x, 0xb)] ^ kS8[b(x, 0x8)] ^ kS6[b(z, 0x3)];
}

// Four subkeys from the bytes w: each is S5[a] ^ S6[b] ^ S7[c] ^ S8[d] ^
// S(5+j)[e], the indices as the RFC lists them for that quarter.
struct subkey_rule {
    uint8_t a, b, c, d, e;
};

void four_keys(const uint32_t* w, const subkey_rule (&rule)[4], uint32_t* k) {
    static constexpr const uint32_t* extra[4] = {kS5, kS6, kS7, kS8};
    for (int j = 0; j < 4; j++) {
        const subkey_rule& r = rule[j];
        k[j] = kS5[b(w, r.a)] ^ kS6[b(w, r.b)] ^ kS7[b(w, r.c)] ^ kS8[b(w, r.d)] ^ extra[j][b(w, r.e)];
    }
}

// K1..K4 from z, K5..K8 from x, K9..K12 from z, K13..K16 from x.
constexpr subkey_rule kRule1[4] = {{0x8, 0x9, 0x7, 0x6, 0x2}, {0xa, 0xb, 0x5, 0x4, 0x6},
                                   {0xc, 0xd, 0x3, 0x2, 0x9}, {0xe, 0xf, 0x1, 0x0, 0xc}};
constexpr subkey_rule kRule2[4] = {{0x3, 0x2, 0xc, 0xd, 0x8}, {0x1, 0x0, 0xe, 0xf, 0xd},
                                   {0x7, 0x6, 0x8, 0x9, 0x3}, {0x5, 0x4, 0xa, 0xb, 0x7}};
constexpr subkey_rule kRule3[4] = {{0x3, 0x2, 0xc, 0xd, 0x9}, {0x1, 0x0, 0xe, 0xf, 0xc},
                                   {0x7, 0x6, 0x8, 0x9, 0x2}, {0x5, 0x4, 0xa, 0xb, 0x6}};
constexpr subkey_rule kRule4[4] = {{0x8, 0x9, 0x7, 0x6, 0x3}, {0xa, 0xb, 0x5, 0x4, 0x7},
                                   {0xc, 0xd, 0x3, 0x2, 0x8}, {0xe, 0xf, 0x1, 0x0, 0xd}};

// Sixteen subkeys, continuing the schedule from s.
void sixteen_keys(sched_state& s, uint32_t* k) {
    x_to_z(s);
    four_keys(s.z, kRule1, k);
    z_to_x(s);
    four_keys(s.x, kRule2, k + 4);
    x_to_z(s);
    four_keys(s.z, kRule3, k + 8);
    z_to_x(s);
    four_keys(s.x, kRule4, k + 12);
}

}  // namespace

extern "C" {

void cast128_setkey(struct cast128_key* key, const uint8_t* rawkey, int keybytes) {
    uint8_t padded[16] = {};
    const int n = keybytes < 0 ? 0 : keybytes > 16 ? 16 : keybytes;
    for (int i = 0; i < n; i++) padded[i] = rawkey[i];
    key->rounds = n <= 10 ? 12 : 16;

    sched_state s;
    for (int i = 0; i < 4; i++) s.x[i] = be32dec(padded + 4 * i);
    sixteen_keys(s, key->xkey);
    uint32_t kr[16];
    sixteen_keys(s, kr);
    for (int i = 0; i < 16; i++) key->xkey[16 + i] = kr[i] & 0x1f;
}

void cast128_encrypt(const struct cast128_key* key, const uint8_t* in, uint8_t* out) {
    uint32_t l = be32dec(in), r = be32dec(in + 4);
    for (int i = 0; i < key->rounds; i++) {
        const uint32_t t = r;
        r = l ^ round_f(i, r, key);
        l = t;
    }
    be32enc(out, r);
    be32enc(out + 4, l);
}

void cast128_decrypt(const struct cast128_key* key, const uint8_t* in, uint8_t* out) {
    uint32_t r = be32dec(in), l = be32dec(in + 4);
    for (int i = key->rounds - 1; i >= 0; i--) {
        const uint32_t t = l;
        l = r ^ round_f(i, l, key);
        r = t;
    }
    be32enc(out, l);
    be32enc(out + 4, r);
}

int cast128_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT:
    case MODULE_CMD_FINI: return 0;
    default: return ENOTTY;
    }
}

}  // extern "C"

extern const modinfo_t modinfo_cast128 = {MODULE_API_VERSION, MODULE_CLASS_MISC, cast128_modcmd, "cast128", nullptr};
