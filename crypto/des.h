// DES and triple DES (FIPS 46-3) on caller-supplied memory.  Blocks are
// loaded as two little-endian 32-bit words; the initial and final
// permutations work on that form, which yields the standard's result for
// the byte string.
#pragma once

#include <stdint.h>

#include "sys/module.h"

typedef uint32_t DES_LONG;
typedef uint8_t des_cblock[8];
typedef const uint8_t const_des_cblock[8];
// One round key: the eight 6-bit subkeys, four to a word.
struct des_ks_struct {
    DES_LONG deslong[2];
};
typedef des_ks_struct des_key_schedule[16];

#define DES_ENCRYPT 1
#define DES_DECRYPT 0

extern "C" {
// Checking of keys by des_set_key: 0 (the default) builds any key.
extern int des_check_key;

// 0, or with checking -1 for a parity error and -2 for a weak key (no
// schedule is built then).  des_key_sched is the same routine.
int des_set_key(const_des_cblock* key, des_key_schedule schedule);
int des_key_sched(const_des_cblock* key, des_key_schedule schedule);
int des_set_key_checked(const_des_cblock* key, des_key_schedule schedule);
void des_set_key_unchecked(const_des_cblock* key, des_key_schedule schedule);

void des_set_odd_parity(des_cblock* key);
void des_fixup_key_parity(des_cblock* key);
// 1 if every byte has odd parity, else 0.
int des_check_key_parity(const_des_cblock* key);
// 1 for the standard's 4 weak and 12 semi-weak keys (bytes as listed, with
// their parity), else 0.
int des_is_weak_key(const_des_cblock* key);

// enc: nonzero encrypts.  Input and output may be the same buffer.
void des_ecb_encrypt(const_des_cblock* input, des_cblock* output, des_key_schedule ks, int enc);
// A final partial block is padded with zero bytes; ivec ends as the last
// ciphertext block.
void des_ncbc_encrypt(const uint8_t* input, uint8_t* output, long length, des_key_schedule ks, des_cblock* ivec,
                      int enc);
// The block as two words: with the initial and final permutations
// (des_encrypt1) or without (des_encrypt2, the rounds alone on words that
// have been through the initial permutation).
void des_encrypt1(DES_LONG data[2], des_key_schedule ks, int enc);
void des_encrypt2(DES_LONG data[2], des_key_schedule ks, int enc);

// Triple DES, encrypt-decrypt-encrypt: E1 D2 E3, and D3 E2 D1 back.
void des_encrypt3(DES_LONG data[2], des_key_schedule ks1, des_key_schedule ks2, des_key_schedule ks3);
void des_decrypt3(DES_LONG data[2], des_key_schedule ks1, des_key_schedule ks2, des_key_schedule ks3);
void des_ecb3_encrypt(const_des_cblock* input, des_cblock* output, des_key_schedule ks1, des_key_schedule ks2,
                      des_key_schedule ks3, int enc);
void des_ede3_cbc_encrypt(const uint8_t* input, uint8_t* output, long length, des_key_schedule ks1,
                          des_key_schedule ks2, des_key_schedule ks3, des_cblock* ivec, int enc);

// "des(idx,cisc,4,long)": a description of this implementation.
const char* des_options(void);

// The built-in module "des": initialise and finalise succeed, other
// commands are ENOTTY.
int des_modcmd(modcmd_t cmd, void* arg);
}

extern const modinfo_t modinfo_des;
