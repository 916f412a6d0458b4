// CAST-128 (RFC 2144) on caller-supplied memory.  Blocks are two
// big-endian words; keys are 5 to 16 bytes.
#pragma once

#include <stdint.h>

#include "sys/module.h"

#define CAST128_BLOCK_LEN 8
#define CAST128_MIN_KEY_LEN 5
#define CAST128_MAX_KEY_LEN 16

// xkey[0..15] are the masking subkeys Km1..Km16, xkey[16..31] the
// rotation subkeys Kr1..Kr16 (five bits each).
struct cast128_key {
    uint32_t xkey[32];
    int rounds;  // 12 for keys of 10 bytes or less, 16 otherwise
};

extern "C" {
// A key shorter than 16 bytes is zero-padded to 16; one longer counts its
// first 16 bytes.
void cast128_setkey(struct cast128_key* key, const uint8_t* rawkey, int keybytes);
// in may equal out.
void cast128_encrypt(const struct cast128_key* key, const uint8_t* in, uint8_t* out);
void cast128_decrypt(const struct cast128_key* key, const uint8_t* in, uint8_t* out);

// The built-in module "cast128": initialise and finalise succeed, other
// commands are ENOTTY.
int cast128_modcmd(modcmd_t cmd, void* arg);
}

extern const modinfo_t modinfo_cast128;
