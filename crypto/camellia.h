// Camellia (RFC 3713) on caller-supplied memory.  Blocks and keys are byte
// strings read as big-endian words; keys are 128, 192 or 256 bits.
#pragma once

#include <stdint.h>

#include "sys/module.h"

#define CAMELLIA_BLOCK_SIZE 16
#define CAMELLIA_TABLE_WORD_LEN 68

// The subkeys as pairs of words (high half first), in the order encryption
// uses them: kw1 kw2, k1..k6, ke1 ke2, k7..k12, ke3 ke4, k13..k18, then for
// 128-bit keys kw3 kw4 (52 words), for longer ones ke5 ke6, k19..k24,
// kw3 kw4 (68 words).
typedef uint32_t KEY_TABLE_TYPE[CAMELLIA_TABLE_WORD_LEN];

struct camellia_ctx {
    int bitlen;  // 128, 192 or 256; 0 after a refused key
    KEY_TABLE_TYPE keytable;
};

extern "C" {
// 0, or -1 for a length other than 128, 192 or 256 bits (the context is
// then left unkeyed, and a block operation on it panics).
int camellia_set_key(struct camellia_ctx* ctx, const uint8_t* key, int bits);
void camellia_encrypt(const struct camellia_ctx* ctx, const uint8_t* in, uint8_t* out);
void camellia_decrypt(const struct camellia_ctx* ctx, const uint8_t* in, uint8_t* out);

// Lower level.  Camellia_Ekeygen with another length leaves the table as
// it was; the block operations panic on one.  in may equal out.
void Camellia_Ekeygen(int keyBitLength, const uint8_t* rawKey, KEY_TABLE_TYPE keyTable);
void Camellia_EncryptBlock(int keyBitLength, const uint8_t* plaintext, const KEY_TABLE_TYPE keyTable,
                           uint8_t* ciphertext);
void Camellia_DecryptBlock(int keyBitLength, const uint8_t* ciphertext, const KEY_TABLE_TYPE keyTable,
                           uint8_t* plaintext);
// 192-bit keys are set up as 256-bit ones whose last 64 bits are the
// complement of the 64 before them.
void camellia_setup128(const uint8_t* key, uint32_t* subkey);
void camellia_setup192(const uint8_t* key, uint32_t* subkey);
void camellia_setup256(const uint8_t* key, uint32_t* subkey);
// io: the block as four big-endian words, transformed in place; 18 rounds
// for 128-bit keys, 24 for longer ones.
void camellia_encrypt128(const uint32_t* subkey, uint32_t* io);
void camellia_decrypt128(const uint32_t* subkey, uint32_t* io);
void camellia_encrypt256(const uint32_t* subkey, uint32_t* io);
void camellia_decrypt256(const uint32_t* subkey, uint32_t* io);

// The built-in module "camellia": initialise and finalise succeed, other
// commands are ENOTTY.
int camellia_modcmd(modcmd_t cmd, void* arg);
}

extern const modinfo_t modinfo_camellia;
