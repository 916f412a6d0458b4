// stand-in: CAST-128, Skipjack and compression
//
// Weak definitions of the primitives the software driver's CAST-128,
// Skipjack and compression transforms call, until their own code is in
// the image.  The block routines never hand back the input: they write
// zeroes, so data "enciphered" here is lost rather than left in the clear;
// the compressors fail, which fails the request with EINVAL.

#include "lib/libkern/libkern.h"
#include "opencrypto/deflate.h"
#include "opencrypto/xform_standin.h"

extern "C" {

// stand-in: CAST-128, Skipjack and compression
__attribute__((weak)) void cast128_setkey(struct cast128_key* key, const uint8_t*, int keybytes) {
    libkern::memset(key, 0, sizeof *key);
    key->rounds = keybytes <= 10 ? 12 : 16;
}
__attribute__((weak)) void cast128_encrypt(const struct cast128_key*, const uint8_t*, uint8_t* outblock) {
    libkern::memset(outblock, 0, 8);
}
__attribute__((weak)) void cast128_decrypt(const struct cast128_key*, const uint8_t*, uint8_t* outblock) {
    libkern::memset(outblock, 0, 8);
}

// stand-in: CAST-128, Skipjack and compression
__attribute__((weak)) void subkey_table_gen(const uint8_t*, uint8_t** key_tables) {
    for (int k = 0; k < 10; k++) libkern::memset(key_tables[k], 0, 256);
}
__attribute__((weak)) void skipjack_forwards(const uint8_t*, uint8_t* cipher, uint8_t**) {
    libkern::memset(cipher, 0, 8);
}
__attribute__((weak)) void skipjack_backwards(const uint8_t*, uint8_t* plain, uint8_t**) {
    libkern::memset(plain, 0, 8);
}

}  // extern "C"

// stand-in: CAST-128, Skipjack and compression
__attribute__((weak)) uint32_t deflate_global(uint8_t*, uint32_t, int, uint8_t** out, uint32_t) {
    *out = nullptr;
    return 0;
}
__attribute__((weak)) uint32_t gzip_global(uint8_t*, uint32_t, int, uint8_t** out, uint32_t) {
    *out = nullptr;
    return 0;
}
