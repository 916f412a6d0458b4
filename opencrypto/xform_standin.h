// The CAST-128 and Skipjack primitives the software driver's transform
// table calls, until their own headers (crypto/cast128.h, crypto/skipjack.h)
// take this one's place.
#pragma once

#include <stdint.h>

// 16 masking and 16 rotation subkeys, and the round count (12 or 16).
struct cast128_key {
    uint32_t xkey[32];
    int rounds;
};

extern "C" {
void cast128_setkey(struct cast128_key* key, const uint8_t* rawkey, int keybytes);
void cast128_encrypt(const struct cast128_key* key, const uint8_t* inblock, uint8_t* outblock);
void cast128_decrypt(const struct cast128_key* key, const uint8_t* inblock, uint8_t* outblock);

// Ten pointers to 256-byte tables; the tables follow the pointers in the
// caller's allocation.
void subkey_table_gen(const uint8_t* key, uint8_t** key_tables);
void skipjack_forwards(const uint8_t* plain, uint8_t* cipher, uint8_t** key_tables);
void skipjack_backwards(const uint8_t* cipher, uint8_t* plain, uint8_t** key_tables);
}
