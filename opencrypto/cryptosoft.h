// The software crypto driver "swcrypto" (opencrypto/cryptosoft.cpp) and
// the transform tables (opencrypto/cryptosoft_xform.cpp): each
// algorithm's sizes, which the crypto device also checks keys and lengths
// against, paired with the routines that do the work.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "opencrypto/cryptodev.h"
#include "sys/module.h"

// A cipher.
struct enc_xform {
    int type;  // algorithm number
    const char* name;
    uint16_t blocksize;
    uint16_t ivsize;
    uint16_t minkey;  // bytes
    uint16_t maxkey;
};

// A hash or MAC.
struct auth_hash {
    int type;
    const char* name;
    uint16_t keysize;
    uint16_t hashsize;
    uint16_t authsize;  // bytes delivered to the caller
    uint16_t blocksize;
};

// A compressor.
struct comp_algo {
    int type;
    const char* name;
    uint32_t minlen;  // smallest useful input
};

#define HMAC_IPAD_VAL 0x36
#define HMAC_OPAD_VAL 0x5c
#define HMAC_BLOCK_LEN 64
#define HMAC_MAX_BLOCK_LEN 128
#define AES_CTR_NONCE_SIZE 4
#define AES_CTR_IV_SIZE 8

extern "C" {
extern const struct enc_xform enc_xform_null, enc_xform_des, enc_xform_3des, enc_xform_blf, enc_xform_cast5,
    enc_xform_skipjack, enc_xform_rijndael128, enc_xform_arc4, enc_xform_camellia, enc_xform_aes_ctr,
    enc_xform_aes_gcm, enc_xform_aes_gmac;
extern const struct auth_hash auth_hash_null, auth_hash_hmac_md5, auth_hash_hmac_sha1, auth_hash_hmac_ripemd_160,
    auth_hash_hmac_md5_96, auth_hash_hmac_sha1_96, auth_hash_hmac_ripemd_160_96, auth_hash_key_md5,
    auth_hash_key_sha1, auth_hash_md5, auth_hash_sha1, auth_hash_hmac_sha2_256, auth_hash_hmac_sha2_384,
    auth_hash_hmac_sha2_512, auth_hash_aes_xcbc_mac_96, auth_hash_gmac_aes_128, auth_hash_gmac_aes_192,
    auth_hash_gmac_aes_256;
extern const struct comp_algo comp_algo_deflate, comp_algo_deflate_nogrow, comp_algo_gzip;
extern const uint8_t hmac_ipad_buffer[HMAC_MAX_BLOCK_LEN];
extern const uint8_t hmac_opad_buffer[HMAC_MAX_BLOCK_LEN];
}

// The driver's side of a cipher.  setkey builds the key schedule (its own
// zeroed allocation, never waiting); zerokey clears and releases it and
// nulls the pointer; reinit, for counter modes, takes a new IV (or makes
// the next one when given none) and reports it through ivout.
struct swcr_enc_xform {
    const struct enc_xform* txform;
    void (*encrypt)(void* sched, uint8_t* blk);
    void (*decrypt)(void* sched, uint8_t* blk);
    int (*setkey)(void** sched, const uint8_t* key, int len);
    void (*zerokey)(void** sched);
    void (*reinit)(void* sched, const uint8_t* iv, uint8_t* ivout);
};

// The driver's side of a hash or MAC; ctxsize is its context's size.
struct swcr_auth_hash {
    const struct auth_hash* auth_hash;
    size_t ctxsize;
    void (*Init)(void* ctx);
    void (*Setkey)(void* ctx, const uint8_t* key, uint16_t len);
    void (*Reinit)(void* ctx, const uint8_t* iv, uint16_t len);
    int (*Update)(void* ctx, const uint8_t* data, uint16_t len);
    void (*Final)(uint8_t* result, void* ctx);
};

// The driver's side of a compressor: both give the output length (0 on
// failure) and a kern_malloc buffer.
struct swcr_comp_algo {
    const struct comp_algo* comp_algo;
    uint32_t (*compress)(uint8_t* data, uint32_t len, uint8_t** out);
    uint32_t (*decompress)(uint8_t* data, uint32_t len, uint8_t** out, uint32_t size_hint);
};

extern "C" {
extern const struct swcr_enc_xform swcr_enc_xform_null, swcr_enc_xform_des, swcr_enc_xform_3des,
    swcr_enc_xform_blf, swcr_enc_xform_cast5, swcr_enc_xform_skipjack, swcr_enc_xform_rijndael128,
    swcr_enc_xform_camellia, swcr_enc_xform_aes_ctr, swcr_enc_xform_aes_gcm, swcr_enc_xform_aes_gmac;
extern const struct swcr_auth_hash swcr_auth_hash_null, swcr_auth_hash_hmac_md5, swcr_auth_hash_hmac_sha1,
    swcr_auth_hash_hmac_ripemd_160, swcr_auth_hash_hmac_md5_96, swcr_auth_hash_hmac_sha1_96,
    swcr_auth_hash_hmac_ripemd_160_96, swcr_auth_hash_key_md5, swcr_auth_hash_key_sha1, swcr_auth_hash_md5,
    swcr_auth_hash_sha1, swcr_auth_hash_hmac_sha2_256, swcr_auth_hash_hmac_sha2_384,
    swcr_auth_hash_hmac_sha2_512, swcr_auth_hash_aes_xcbc_mac, swcr_auth_hash_gmac_aes_128,
    swcr_auth_hash_gmac_aes_192, swcr_auth_hash_gmac_aes_256;
extern const struct swcr_comp_algo swcr_comp_algo_deflate, swcr_comp_algo_deflate_nogrow, swcr_comp_algo_gzip;
}

// One element per algorithm of a session.
struct swcr_entry {
    int sw_alg;
    // Ciphers.
    void* sw_kschedule;
    const struct swcr_enc_xform* sw_exf;
    // Hashes and MACs: the inner context; the outer context (HMACs) or
    // the key copy (keyed hashes) and its length.
    void* sw_ictx;
    void* sw_octx;
    uint32_t sw_klen;
    const struct swcr_auth_hash* sw_axf;
    // Compressors.
    const struct swcr_comp_algo* sw_cxf;
    struct swcr_entry* sw_next;
};

extern "C" {
// Session chains by session number (slot 0 unused); 32 slots at first,
// doubled when full.
extern struct swcr_entry** swcr_sessions;
extern uint32_t swcr_sesnum;
extern int32_t swcr_id;

void swcr_init(void);
int swcr_newsession(void* arg, uint32_t* sid, struct cryptoinit* cri);
int swcr_freesession(void* arg, uint64_t sid);
int swcr_process(void* arg, struct cryptop* crp, int hint);
void swcryptoattach(int count);
int swcrypto_modcmd(modcmd_t cmd, void* arg);
}
