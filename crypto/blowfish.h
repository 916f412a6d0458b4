// Blowfish on caller-supplied memory.  Blocks are two big-endian words.
#pragma once

#include <stdint.h>

#include "sys/module.h"

#define BF_ROUNDS 16
#define BF_BLOCK 8
#define BF_MAXKEYLEN 72
#define BF_ENCRYPT 1
#define BF_DECRYPT 0

struct BF_KEY {
    uint32_t P[BF_ROUNDS + 2];
    uint32_t S[4 * 256];
};

extern "C" {
// len bytes of key, 1 to 72; a longer key counts its first 72 bytes.
void BF_set_key(BF_KEY* key, int len, const uint8_t* data);
void BF_encrypt(uint32_t data[2], const BF_KEY* key);
void BF_decrypt(uint32_t data[2], const BF_KEY* key);
// enc: nonzero encrypts.  Input and output may be the same buffer.
void BF_ecb_encrypt(const uint8_t* in, uint8_t* out, const BF_KEY* key, int enc);
// A final partial block is padded with zero bytes; ivec ends as the last
// ciphertext block.
void BF_cbc_encrypt(const uint8_t* in, uint8_t* out, long length, const BF_KEY* key, uint8_t* ivec, int enc);

// The built-in module "blowfish": initialise and finalise succeed, other
// commands are ENOTTY.
int blowfish_modcmd(modcmd_t cmd, void* arg);
}

extern const modinfo_t modinfo_blowfish;
