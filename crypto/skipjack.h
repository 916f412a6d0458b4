// Skipjack, the 1998 NIST publication with KEA, on
// caller-supplied memory: 80-bit keys, 8-byte blocks, 32 rounds.
#pragma once

#include <stdint.h>

#include "sys/module.h"

#define SKIPJACK_BLOCK_LEN 8
#define SKIPJACK_KEY_LEN 10
#define SKIPJACK_TABLES 10
#define SKIPJACK_TABLE_LEN 256

extern "C" {
// key_tables: ten pointers to 256-byte tables, which the caller places
// (the software driver hangs them after the pointers in one allocation).
// Table k becomes x -> F(x ^ key[k]).
void subkey_table_gen(const uint8_t* key, uint8_t** key_tables);
// in may equal out.
void skipjack_forwards(const uint8_t* plain, uint8_t* cipher, uint8_t** key_tables);
void skipjack_backwards(const uint8_t* cipher, uint8_t* plain, uint8_t** key_tables);

// The built-in module "skipjack": initialise and finalise succeed, other
// commands are ENOTTY.
int skipjack_modcmd(modcmd_t cmd, void* arg);
}

extern const modinfo_t modinfo_skipjack;
