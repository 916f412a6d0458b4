// The transform tables: each algorithm's sizes, and the software driver's
// routines for it.  Key schedules are the driver's own zeroed allocations,
// never waiting, and are cleared before they go back.

#include "opencrypto/cryptosoft.h"

#include "crypto/aes_xcbc_mac.h"
#include "crypto/blowfish.h"
#include "crypto/camellia.h"
#include "crypto/cast128.h"
#include "crypto/des.h"
#include "crypto/gmac.h"
#include "crypto/md5.h"
#include "crypto/rijndael.h"
#include "crypto/rmd160.h"
#include "crypto/sha1.h"
#include "crypto/sha2.h"
#include "crypto/skipjack.h"
#include "lib/libkern/libkern.h"
#include "opencrypto/deflate.h"
#include "sys/cprng.h"
#include "sys/errno.h"
#include "sys/kmem.h"

extern "C" {

// ---- Sizes.

const struct enc_xform enc_xform_null = {CRYPTO_NULL_CBC, "NULL", 4, 0, 0, 256};
// Initializers are positional: type, name, block size, IV size, shortest key, longest key. Equal
// key bounds pin the length, so DES takes exactly 8 bytes and 3DES exactly 24, while Blowfish
// takes 5 through 56.
const struct enc_xform enc_xform_des = {CRYPTO_DES_CBC, "DES", 8, 8, 8, 8};
const struct enc_xform enc_xform_3des = {CRYPTO_3DES_CBC, "3DES", 8, 8, 24, 24};
const struct enc_xform enc_xform_blf = {CRYPTO_BLF_CBC, "Blowfish", 8, 8, 5, 56};
const struct enc_xform enc_xform_cast5 = {CRYPTO_CAST_CBC, "CAST-128", 8, 8, 5, 16};
const struct enc_xform enc_xform_skipjack = {CRYPTO_SKIPJACK_CBC, "Skipjack", 8, 8, 10, 10};
const struct enc_xform enc_xform_rijndael128 = {CRYPTO_RIJNDAEL128_CBC, "Rijndael-128/AES", 16, 16, 16, 32};
// A stream cipher, hence a block of 1 and no IV. This entry carries sizes only: no swcr_enc_xform
// below points at it.
const struct enc_xform enc_xform_arc4 = {CRYPTO_ARC4, "ARC4", 1, 0, 1, 32};
const struct enc_xform enc_xform_camellia = {CRYPTO_CAMELLIA_CBC, "Camellia", 16, 16, 8, 32};
// Key lengths count the AES key plus the 4-byte nonce that travels at its end: 16 + 4 = 20 bytes
// for AES-128, up to 32 + 4 = 36 for AES-256. The IV size of 8 covers just the per-message part of
// the 16-byte counter block.
const struct enc_xform enc_xform_aes_ctr = {CRYPTO_AES_CTR, "AES-CTR", 16, 8, 16 + 4, 32 + 4};
// The block size of 4 is not the size the cipher routine works in: aes_ctr_crypt, which serves
// this entry, still transforms 16 bytes a call.
const struct enc_xform enc_xform_aes_gcm = {CRYPTO_AES_GCM_16, "AES-GCM", 4, 8, 16 + 4, 32 + 4};
const struct enc_xform enc_xform_aes_gmac = {CRYPTO_AES_GMAC, "AES-GMAC", 4, 8, 16 + 4, 32 + 4};

// The hash size is 0 but 12 bytes are delivered, and null_final writes exactly those 12. Change
// the two together.
const struct auth_hash auth_hash_null = {CRYPTO_NULL_HMAC, "NULL-HMAC", 0, 0, 12, 64};
const struct auth_hash auth_hash_hmac_md5 = {CRYPTO_MD5_HMAC, "HMAC-MD5", 16, 16, 16, 64};
const struct auth_hash auth_hash_hmac_sha1 = {CRYPTO_SHA1_HMAC, "HMAC-SHA1", 20, 20, 20, 64};
const struct auth_hash auth_hash_hmac_ripemd_160 = {CRYPTO_RIPEMD160_HMAC, "HMAC-RIPEMD-160", 20, 20, 20, 64};
// The -96 variants differ from the full ones in type, name and authsize: the digest is still
// computed whole (16 bytes for MD5) and 12 bytes, 96 bits, are delivered. A buffer handed to Final
// must therefore hold hashsize bytes, not authsize.
const struct auth_hash auth_hash_hmac_md5_96 = {CRYPTO_MD5_HMAC_96, "HMAC-MD5-96", 16, 16, 12, 64};
const struct auth_hash auth_hash_hmac_sha1_96 = {CRYPTO_SHA1_HMAC_96, "HMAC-SHA1-96", 20, 20, 12, 64};
const struct auth_hash auth_hash_hmac_ripemd_160_96 = {CRYPTO_RIPEMD160_HMAC_96, "HMAC-RIPEMD-160", 20, 20, 12,
                                                       64};
// A block size of 0 marks hashes that need no HMAC pad block.
const struct auth_hash auth_hash_key_md5 = {CRYPTO_MD5_KPDK, "Keyed MD5", 0, 16, 16, 0};
const struct auth_hash auth_hash_key_sha1 = {CRYPTO_SHA1_KPDK, "Keyed SHA1", 0, 20, 20, 0};
const struct auth_hash auth_hash_md5 = {CRYPTO_MD5, "MD5", 0, 16, 16, 0};
const struct auth_hash auth_hash_sha1 = {CRYPTO_SHA1, "SHA1", 0, 20, 20, 0};
// The SHA-2 MACs deliver half the digest: 16 of 32 bytes, 24 of 48, 32 of 64. SHA-384 and SHA-512
// work in 128-byte blocks, which is what sets HMAC_MAX_BLOCK_LEN.
const struct auth_hash auth_hash_hmac_sha2_256 = {CRYPTO_SHA2_256_HMAC, "HMAC-SHA2", 32, 32, 16, 64};
const struct auth_hash auth_hash_hmac_sha2_384 = {CRYPTO_SHA2_384_HMAC, "HMAC-SHA2-384", 48, 48, 24, 128};
const struct auth_hash auth_hash_hmac_sha2_512 = {CRYPTO_SHA2_512_HMAC, "HMAC-SHA2-512", 64, 64, 32, 128};
const struct auth_hash auth_hash_aes_xcbc_mac_96 = {CRYPTO_AES_XCBC_MAC_96, "AES-XCBC-MAC-96", 16, 16, 12, 0};
// As with AES-CTR, the key size includes a 4-byte nonce: 16 + 4 = 20, 24 + 4 = 28, 32 + 4 = 36.
// The tag is 16 bytes whatever the key length.
const struct auth_hash auth_hash_gmac_aes_128 = {CRYPTO_AES_128_GMAC, "GMAC-AES-128", 16 + 4, 16, 16, 16};
const struct auth_hash auth_hash_gmac_aes_192 = {CRYPTO_AES_192_GMAC, "GMAC-AES-192", 24 + 4, 16, 16, 16};
const struct auth_hash auth_hash_gmac_aes_256 = {CRYPTO_AES_256_GMAC, "GMAC-AES-256", 32 + 4, 16, 16, 16};

const struct comp_algo comp_algo_deflate = {CRYPTO_DEFLATE_COMP, "Deflate", 90};
const struct comp_algo comp_algo_deflate_nogrow = {CRYPTO_DEFLATE_COMP_NOGROW, "Deflate", 90};
const struct comp_algo comp_algo_gzip = {CRYPTO_GZIP_COMP, "GZIP", 90};

// PAD128 expands to 8 x 16 = 128 initializers, matching HMAC_MAX_BLOCK_LEN. If that constant grew
// without these macros, the extra bytes would silently become zero instead of the pad value.
#define PAD16(v) v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v
#define PAD128(v) PAD16(v), PAD16(v), PAD16(v), PAD16(v), PAD16(v), PAD16(v), PAD16(v), PAD16(v)
// One array serves both HMAC block sizes, since every byte is the same: a 64-byte hash can use the
// first half and a 128-byte hash the whole.
const uint8_t hmac_ipad_buffer[HMAC_MAX_BLOCK_LEN] = {PAD128(HMAC_IPAD_VAL)};
const uint8_t hmac_opad_buffer[HMAC_MAX_BLOCK_LEN] = {PAD128(HMAC_OPAD_VAL)};
#undef PAD128
#undef PAD16

}  // extern "C"

namespace {

// ---- Key schedules.

template <class T>
int alloc_sched(void** sched, size_t size = sizeof(T)) {
    *sched = kmem_zalloc(size, KM_NONBLOCK);
    // KM_NONBLOCK lets the allocation fail, so callers must pass ENOMEM on; *sched is then null,
    // which free_sched accepts.
    return *sched == nullptr ? ENOMEM : 0;
}

// The size must be the one given to alloc_sched, because kmem_free is told the size rather than
// looking it up. A null schedule is skipped and the pointer is nulled at the end, so a second
// zerokey, or one after a failed allocation, does nothing.
void free_sched(void** sched, size_t size) {
    if (*sched != nullptr) {
        // explicit_memset, unlike plain memset, may not be dropped by the optimizer as a dead
        // store just before the free.
        libkern::explicit_memset(*sched, 0, size);
        kmem_free(*sched, size);
    }
    *sched = nullptr;
}

// Both bounds are inclusive. The 16-bit limits promote to int, so a negative len compares as
// negative and is refused.
bool key_len_ok(const struct enc_xform& x, int len) { return len >= x.minkey && len <= x.maxkey; }

// A cipher whose block routine reads and writes separate buffers, run in place.
template <class Ctx, auto Block>
void block_as(void* s, uint8_t* blk) {
    // The same pointer goes in as source and destination, so Block must finish reading its input
    // before it overwrites it.
    Block(static_cast<Ctx*>(s), blk, blk);
}

// DES and triple DES.
struct des3_sched {
    // ks[i] is built from key bytes 8i to 8i + 7.
    des_key_schedule ks[3];
};

// One raw 8-byte block with no chaining: the table entry is a CBC algorithm, but the XOR with the
// IV or previous block is left to the caller. The same holds for the other block ciphers here.
void des1_encrypt(void* s, uint8_t* blk) {
    des_ecb_encrypt(reinterpret_cast<const_des_cblock*>(blk), reinterpret_cast<des_cblock*>(blk),
                    *static_cast<des_key_schedule*>(s), DES_ENCRYPT);
}
void des1_decrypt(void* s, uint8_t* blk) {
    des_ecb_encrypt(reinterpret_cast<const_des_cblock*>(blk), reinterpret_cast<des_cblock*>(blk),
                    *static_cast<des_key_schedule*>(s), DES_DECRYPT);
}
// The length is checked before anything is allocated, so EINVAL leaves *sched untouched and there
// is nothing to release.
int des1_setkey(void** sched, const uint8_t* key, int len) {
    if (!key_len_ok(enc_xform_des, len)) return EINVAL;
    if (int e = alloc_sched<des_key_schedule>(sched)) return e;
    (void)des_set_key(reinterpret_cast<const_des_cblock*>(key), *static_cast<des_key_schedule*>(*sched));
    return 0;
}
void des1_zerokey(void** sched) { free_sched(sched, sizeof(des_key_schedule)); }

void des3_encrypt(void* s, uint8_t* blk) {
    auto* k = static_cast<des3_sched*>(s);
    des_ecb3_encrypt(reinterpret_cast<const_des_cblock*>(blk), reinterpret_cast<des_cblock*>(blk), k->ks[0],
                     k->ks[1], k->ks[2], DES_ENCRYPT);
}
// The schedules are passed in the same order as for encryption; the DES_DECRYPT flag makes the
// library run them in reverse.
void des3_decrypt(void* s, uint8_t* blk) {
    auto* k = static_cast<des3_sched*>(s);
    des_ecb3_encrypt(reinterpret_cast<const_des_cblock*>(blk), reinterpret_cast<des_cblock*>(blk), k->ks[0],
                     k->ks[1], k->ks[2], DES_DECRYPT);
}
int des3_setkey(void** sched, const uint8_t* key, int len) {
    if (!key_len_ok(enc_xform_3des, len)) return EINVAL;
    if (int e = alloc_sched<des3_sched>(sched)) return e;
    auto* k = static_cast<des3_sched*>(*sched);
    // The 24-byte key is cut into three 8-byte DES keys at offsets 0, 8 and 16, which relies on
    // the exact length check above.
    for (int i = 0; i < 3; i++) (void)des_set_key(reinterpret_cast<const_des_cblock*>(key + 8 * i), k->ks[i]);
    return 0;
}
void des3_zerokey(void** sched) { free_sched(sched, sizeof(des3_sched)); }

// Blowfish.
void blf_encrypt(void* s, uint8_t* blk) { BF_ecb_encrypt(blk, blk, static_cast<BF_KEY*>(s), BF_ENCRYPT); }
void blf_decrypt(void* s, uint8_t* blk) { BF_ecb_encrypt(blk, blk, static_cast<BF_KEY*>(s), BF_DECRYPT); }
int blf_setkey(void** sched, const uint8_t* key, int len) {
    if (!key_len_ok(enc_xform_blf, len)) return EINVAL;
    if (int e = alloc_sched<BF_KEY>(sched)) return e;
    // BF_set_key takes the length before the key, the opposite of the other key setup calls here.
    BF_set_key(static_cast<BF_KEY*>(*sched), len, key);
    return 0;
}
void blf_zerokey(void** sched) { free_sched(sched, sizeof(BF_KEY)); }

// CAST-128.
constexpr auto cast5_encrypt = block_as<cast128_key, cast128_encrypt>;
constexpr auto cast5_decrypt = block_as<cast128_key, cast128_decrypt>;
int cast5_setkey(void** sched, const uint8_t* key, int len) {
    if (!key_len_ok(enc_xform_cast5, len)) return EINVAL;
    if (int e = alloc_sched<cast128_key>(sched)) return e;
    cast128_setkey(static_cast<cast128_key*>(*sched), key, len);
    return 0;
}
void cast5_zerokey(void** sched) { free_sched(sched, sizeof(cast128_key)); }

// Skipjack: ten table pointers, the tables after them.
constexpr size_t kSkipjackSched = 10 * sizeof(uint8_t*) + 10 * 256;
// The schedule pointer is itself the array of ten table pointers that the cipher expects, so no
// wrapper struct is needed.
void skipjack_encrypt(void* s, uint8_t* blk) { skipjack_forwards(blk, blk, static_cast<uint8_t**>(s)); }
void skipjack_decrypt(void* s, uint8_t* blk) { skipjack_backwards(blk, blk, static_cast<uint8_t**>(s)); }
// Pointers and tables share one allocation, so a single free_sched clears the key-dependent tables
// too. The pointers refer into the same block, so a schedule copied bytewise elsewhere would still
// use the original's tables.
int skipjack_setkey(void** sched, const uint8_t* key, int len) {
    if (!key_len_ok(enc_xform_skipjack, len)) return EINVAL;
    if (int e = alloc_sched<uint8_t>(sched, kSkipjackSched)) return e;
    auto** tables = static_cast<uint8_t**>(*sched);
    // The tables start right after the pointers. With 8-byte pointers that is offset 80, so
    // tables[3] is at 80 + 768 = 848 and the whole block is 80 + 2560 = 2640 bytes.
    auto* area = reinterpret_cast<uint8_t*>(tables + 10);
    for (int k = 0; k < 10; k++) tables[k] = area + 256 * k;
    // This writes through the pointers, so they must be filled in first.
    subkey_table_gen(key, tables);
    return 0;
}
void skipjack_zerokey(void** sched) { free_sched(sched, kSkipjackSched); }

// AES and Camellia: key lengths 16, 24 or 32 bytes.
template <class Ctx, auto SetKey>
int aes_like_setkey(void** sched, const uint8_t* key, int len) {
    // An exact test rather than key_len_ok, because a range of 16 to 32 would let through lengths
    // such as 17. SetKey is given bits, so 24 bytes become 192.
    if (len != 16 && len != 24 && len != 32) return EINVAL;
    if (int e = alloc_sched<Ctx>(sched)) return e;
    (void)SetKey(static_cast<Ctx*>(*sched), key, len * 8);
    return 0;
}
constexpr auto rijndael128_encrypt = block_as<rijndael_ctx, rijndael_encrypt>;
constexpr auto rijndael128_decrypt = block_as<rijndael_ctx, rijndael_decrypt>;
constexpr auto rijndael128_setkey = aes_like_setkey<rijndael_ctx, rijndael_set_key>;
void rijndael128_zerokey(void** sched) { free_sched(sched, sizeof(rijndael_ctx)); }
constexpr auto cml_encrypt = block_as<camellia_ctx, camellia_encrypt>;
constexpr auto cml_decrypt = block_as<camellia_ctx, camellia_decrypt>;
constexpr auto cml_setkey = aes_like_setkey<camellia_ctx, camellia_set_key>;
void cml_zerokey(void** sched) { free_sched(sched, sizeof(camellia_ctx)); }

// AES in counter mode: the counter block is nonce (4), IV (8), counter (4).
struct aes_ctr_ctx {
    // Only the encryption schedule is kept: counter mode runs AES forwards for both directions.
    uint32_t ac_ek[AES_SCHEDULE_WORDS];
    uint8_t ac_block[16];
    // Round count from key setup; it must accompany ac_ek on each block call.
    int ac_nr;
    // Source of IVs when the caller gives none. It starts at a random value in setkey and is
    // stepped by ctr_reinit.
    uint64_t ac_ivgen;
};

// Encrypts the counter block and XORs the result into the data, so the same routine serves as both
// encrypt and decrypt. It always touches 16 bytes of blk, so a shorter tail must be placed in a
// 16-byte buffer by the caller. Reinit must run before the first block of each message, since the
// counter otherwise carries on from the last one.
void aes_ctr_crypt(void* s, uint8_t* blk) {
    auto* ctx = static_cast<aes_ctr_ctx*>(s);
    // Big-endian increment before use, confined to bytes 12 to 15. A counter of 00 00 00 ff
    // becomes 00 00 01 00: byte 15 wraps to 0 and carries, byte 14 becomes 1 and stops the loop.
    // ff ff ff ff wraps to zero without reaching the IV or nonce.
    for (int i = 15; i >= 12; i--)
        if (++ctx->ac_block[i] != 0) break;
    uint8_t keystream[16];
    rijndaelEncrypt(ctx->ac_ek, ctx->ac_nr, ctx->ac_block, keystream);
    for (int i = 0; i < 16; i++) blk[i] ^= keystream[i];
    // The keystream would reveal the plaintext to whoever also has the ciphertext, so it is wiped
    // from the stack.
    libkern::explicit_memset(keystream, 0, sizeof keystream);
}
int aes_ctr_setkey(void** sched, const uint8_t* key, int len) {
    // Without this test the subtraction below would go negative, and the nonce would be read from
    // before the key.
    if (len < AES_CTR_NONCE_SIZE) return EINVAL;
    if (int e = alloc_sched<aes_ctr_ctx>(sched)) return e;
    auto* ctx = static_cast<aes_ctr_ctx*>(*sched);
    // Only the bytes ahead of the nonce are the AES key: a len of 20 gives 16 x 8 = 128 bits.
    // Other lengths are judged by the key setup itself, where a round count of 0 means refusal; a
    // len of 21 would ask for 136 bits.
    ctx->ac_nr = rijndaelKeySetupEnc(ctx->ac_ek, key, (len - AES_CTR_NONCE_SIZE) * 8);
    if (ctx->ac_nr == 0) {
        // The schedule already exists at this point, so it has to be released, and *sched nulled,
        // before failing.
        free_sched(sched, sizeof(aes_ctr_ctx));
        return EINVAL;
    }
    // The nonce is the last 4 bytes of the key material and fills bytes 0 to 3 of the counter
    // block. It stays there for the life of the schedule; reinit rewrites only bytes 4 to 15.
    libkern::memcpy(ctx->ac_block, key + len - AES_CTR_NONCE_SIZE, AES_CTR_NONCE_SIZE);
    (void)cprng_fast(&ctx->ac_ivgen, sizeof ctx->ac_ivgen);
    return 0;
}
void aes_ctr_zerokey(void** sched) { free_sched(sched, sizeof(aes_ctr_ctx)); }
// Shared by CTR and GCM, which differ only in the starting counter. The caller's iv must hold 8
// bytes, and so must ivout when it is given.
void ctr_reinit(void* s, const uint8_t* iv, uint8_t* ivout, uint8_t last) {
    auto* ctx = static_cast<aes_ctr_ctx*>(s);
    if (iv == nullptr) {
        // Stepping before use gives successive messages under one key different IVs, repeating
        // only after 2^64 of them. Counter mode depends on that: a repeated IV would repeat the
        // keystream. The bytes are taken in host order, which does no harm because the IV only has
        // to be unique and is reported through ivout.
        ctx->ac_ivgen++;
        iv = reinterpret_cast<const uint8_t*>(&ctx->ac_ivgen);
    }
    if (ivout != nullptr) libkern::memcpy(ivout, iv, AES_CTR_IV_SIZE);
    libkern::memcpy(ctx->ac_block + AES_CTR_NONCE_SIZE, iv, AES_CTR_IV_SIZE);
    ctx->ac_block[12] = ctx->ac_block[13] = ctx->ac_block[14] = 0;
    ctx->ac_block[15] = last;
}
// aes_ctr_crypt increments first, so starting at 0 makes the first data block use counter 1.
void aes_ctr_reinit(void* s, const uint8_t* iv, uint8_t* ivout) { ctr_reinit(s, iv, ivout, 0); }
// Starting at 1 makes the first data block use counter 2. GCM reserves counter 1 for masking the
// authentication tag.
void aes_gcm_reinit(void* s, const uint8_t* iv, uint8_t* ivout) { ctr_reinit(s, iv, ivout, 1); }

// AES-GMAC as a cipher: only the IV generator.
int aes_gmac_setkey(void** sched, const uint8_t*, int) {
    if (int e = alloc_sched<uint64_t>(sched)) return e;
    (void)cprng_fast(*sched, sizeof(uint64_t));
    return 0;
}
void aes_gmac_zerokey(void** sched) { free_sched(sched, sizeof(uint64_t)); }
// A supplied IV is only echoed to ivout, not stored. A generated one exists only in the counter
// and in ivout, so the caller needs ivout to learn which IV to give the MAC.
void aes_gmac_reinit(void* s, const uint8_t* iv, uint8_t* ivout) {
    if (iv == nullptr) {
        ++*static_cast<uint64_t*>(s);
        iv = static_cast<const uint8_t*>(s);
    }
    if (ivout != nullptr) libkern::memcpy(ivout, iv, AES_CTR_IV_SIZE);
}

// The NULL cipher.
void null_encrypt(void*, uint8_t*) {}
void null_decrypt(void*, uint8_t*) {}
// Success with a null schedule: callers must go by the return value and not take a null pointer
// for failure.
int null_setkey(void** sched, const uint8_t*, int) {
    *sched = nullptr;
    return 0;
}
void null_zerokey(void** sched) { *sched = nullptr; }

// ---- Hashes: the digests fitted to the slots.

// The update adapters return 0 whatever the hash's update returns.
template <class Ctx, auto Init>
void init_as(void* c) {
    (void)Init(static_cast<Ctx*>(c));
}
// The 16-bit length caps one call at 65535 bytes; longer data has to be fed in pieces.
template <class Ctx, auto Update>
int update_as(void* c, const uint8_t* d, uint16_t n) {
    (void)Update(static_cast<Ctx*>(c), d, n);
    return 0;
}
template <class Ctx, auto Final>
void final_as(uint8_t* r, void* c) {
    (void)Final(r, static_cast<Ctx*>(c));
}

constexpr auto MD5Init_v = init_as<MD5_CTX, MD5Init>;
constexpr auto MD5Update_int = update_as<MD5_CTX, MD5Update>;
constexpr auto MD5Final_v = final_as<MD5_CTX, MD5Final>;
constexpr auto SHA1Init_int = init_as<SHA1_CTX, SHA1Init>;
constexpr auto SHA1Update_int = update_as<SHA1_CTX, SHA1Update>;
constexpr auto SHA1Final_int = final_as<SHA1_CTX, SHA1Final>;
constexpr auto SHA256_Init_v = init_as<SHA256_CTX, SHA256_Init>;
constexpr auto SHA256Update_int = update_as<SHA256_CTX, SHA256_Update>;
constexpr auto SHA256_Final_v = final_as<SHA256_CTX, SHA256_Final>;
// SHA-384 is SHA-512 with other starting values and a shorter output, so it runs on SHA512_CTX.
// The init and final must still be the SHA-384 pair.
constexpr auto SHA384_Init_v = init_as<SHA512_CTX, SHA384_Init>;
constexpr auto SHA384Update_int = update_as<SHA512_CTX, SHA384_Update>;
constexpr auto SHA384_Final_v = final_as<SHA512_CTX, SHA384_Final>;
constexpr auto SHA512_Init_v = init_as<SHA512_CTX, SHA512_Init>;
constexpr auto SHA512Update_int = update_as<SHA512_CTX, SHA512_Update>;
constexpr auto SHA512_Final_v = final_as<SHA512_CTX, SHA512_Final>;
constexpr auto RMD160Init_v = init_as<RMD160_CTX, RMD160Init>;
constexpr auto RMD160Update_int = update_as<RMD160_CTX, RMD160Update>;
constexpr auto RMD160Final_v = final_as<RMD160_CTX, RMD160Final>;

void null_init(void*) {}
int null_update(void*, const uint8_t*, uint16_t) { return 0; }
void null_final(uint8_t* r, void*) {
    // The 12 must match authsize in auth_hash_null. A null result pointer is accepted.
    if (r != nullptr) libkern::memset(r, 0, 12);
}

void xcbc_setkey(void* c, const uint8_t* key, uint16_t len) {
    (void)aes_xcbc_mac_init(static_cast<aes_xcbc_ctx*>(c), key, len);
}
// The routine's own status is returned here, unlike update_as, so callers can see a failure.
int xcbc_update(void* c, const uint8_t* d, uint16_t n) {
    return aes_xcbc_mac_loop(static_cast<aes_xcbc_ctx*>(c), d, n);
}
void xcbc_final(uint8_t* r, void* c) { aes_xcbc_mac_result(r, static_cast<aes_xcbc_ctx*>(c)); }

void gmac_init(void* c) { AES_GMAC_Init(static_cast<AES_GMAC_CTX*>(c)); }
void gmac_setkey(void* c, const uint8_t* k, uint16_t n) { AES_GMAC_Setkey(static_cast<AES_GMAC_CTX*>(c), k, n); }
// Sets the IV for a message; it belongs after gmac_setkey and before the first gmac_update.
void gmac_reinit(void* c, const uint8_t* iv, uint16_t n) { AES_GMAC_Reinit(static_cast<AES_GMAC_CTX*>(c), iv, n); }
int gmac_update(void* c, const uint8_t* d, uint16_t n) { return AES_GMAC_Update(static_cast<AES_GMAC_CTX*>(c), d, n); }
void gmac_final(uint8_t* r, void* c) { AES_GMAC_Final(r, static_cast<AES_GMAC_CTX*>(c)); }

// ---- Compression.

uint32_t deflate_compress(uint8_t* data, uint32_t size, uint8_t** out) {
    // The third argument picks the direction, 0 to compress and 1 to decompress. The last is the
    // output size hint, which is meaningful only when decompressing, so 0 is passed here.
    return deflate_global(data, size, 0, out, 0);
}
uint32_t deflate_decompress(uint8_t* data, uint32_t size, uint8_t** out, uint32_t hint) {
    return deflate_global(data, size, 1, out, hint);
}
uint32_t gzip_compress(uint8_t* data, uint32_t size, uint8_t** out) { return gzip_global(data, size, 0, out, 0); }
uint32_t gzip_decompress(uint8_t* data, uint32_t size, uint8_t** out, uint32_t hint) {
    return gzip_global(data, size, 1, out, hint);
}

}  // namespace

extern "C" {

// Slots are positional: encrypt, decrypt, setkey, zerokey, reinit. Encrypt and decrypt have the
// same type, so swapping them would still compile. A null reinit means the cipher keeps no IV in
// its schedule, and callers must test the slot before calling it.
const struct swcr_enc_xform swcr_enc_xform_des = {&enc_xform_des, des1_encrypt, des1_decrypt,
                                                  des1_setkey, des1_zerokey, nullptr};
const struct swcr_enc_xform swcr_enc_xform_3des = {&enc_xform_3des, des3_encrypt, des3_decrypt,
                                                   des3_setkey, des3_zerokey, nullptr};
const struct swcr_enc_xform swcr_enc_xform_blf = {&enc_xform_blf, blf_encrypt, blf_decrypt,
                                                  blf_setkey, blf_zerokey, nullptr};
const struct swcr_enc_xform swcr_enc_xform_cast5 = {&enc_xform_cast5, cast5_encrypt, cast5_decrypt,
                                                    cast5_setkey, cast5_zerokey, nullptr};
const struct swcr_enc_xform swcr_enc_xform_skipjack = {&enc_xform_skipjack, skipjack_encrypt, skipjack_decrypt,
                                                       skipjack_setkey, skipjack_zerokey, nullptr};
const struct swcr_enc_xform swcr_enc_xform_rijndael128 = {&enc_xform_rijndael128, rijndael128_encrypt,
                                                          rijndael128_decrypt, rijndael128_setkey,
                                                          rijndael128_zerokey, nullptr};
const struct swcr_enc_xform swcr_enc_xform_camellia = {&enc_xform_camellia, cml_encrypt, cml_decrypt,
                                                       cml_setkey, cml_zerokey, nullptr};
const struct swcr_enc_xform swcr_enc_xform_aes_ctr = {&enc_xform_aes_ctr, aes_ctr_crypt, aes_ctr_crypt,
                                                      aes_ctr_setkey, aes_ctr_zerokey, aes_ctr_reinit};
// Same key setup and block routine as AES-CTR; only the reinit, and so the first counter value,
// differs. The tag is not produced here but by a GMAC hash entry.
const struct swcr_enc_xform swcr_enc_xform_aes_gcm = {&enc_xform_aes_gcm, aes_ctr_crypt, aes_ctr_crypt,
                                                      aes_ctr_setkey, aes_ctr_zerokey, aes_gcm_reinit};
// No block routines at all: code that walks data through encrypt or decrypt must leave this entry
// out.
const struct swcr_enc_xform swcr_enc_xform_aes_gmac = {&enc_xform_aes_gmac, nullptr, nullptr,
                                                       aes_gmac_setkey, aes_gmac_zerokey, aes_gmac_reinit};
const struct swcr_enc_xform swcr_enc_xform_null = {&enc_xform_null, null_encrypt, null_decrypt,
                                                   null_setkey, null_zerokey, nullptr};

// Each macro fills the fields after the size table pointer, in the order of swcr_auth_hash:
// ctxsize, Init, Setkey, Reinit, Update, Final. The two nulls are Setkey and Reinit; for these
// hashes keying is done by feeding key data through Update.
#define MD5_SLOTS sizeof(MD5_CTX), MD5Init_v, nullptr, nullptr, MD5Update_int, MD5Final_v
#define SHA1_SLOTS sizeof(SHA1_CTX), SHA1Init_int, nullptr, nullptr, SHA1Update_int, SHA1Final_int
#define RMD_SLOTS sizeof(RMD160_CTX), RMD160Init_v, nullptr, nullptr, RMD160Update_int, RMD160Final_v
#define GMAC_SLOTS sizeof(AES_GMAC_CTX), gmac_init, gmac_setkey, gmac_reinit, gmac_update, gmac_final
// The four MD5 entries run identical routines. What separates HMAC, truncated HMAC, keyed and
// plain use is the size table and what the driver feeds in.
const struct swcr_auth_hash swcr_auth_hash_hmac_md5 = {&auth_hash_hmac_md5, MD5_SLOTS};
const struct swcr_auth_hash swcr_auth_hash_hmac_md5_96 = {&auth_hash_hmac_md5_96, MD5_SLOTS};
const struct swcr_auth_hash swcr_auth_hash_key_md5 = {&auth_hash_key_md5, MD5_SLOTS};
const struct swcr_auth_hash swcr_auth_hash_md5 = {&auth_hash_md5, MD5_SLOTS};
const struct swcr_auth_hash swcr_auth_hash_hmac_sha1 = {&auth_hash_hmac_sha1, SHA1_SLOTS};
const struct swcr_auth_hash swcr_auth_hash_hmac_sha1_96 = {&auth_hash_hmac_sha1_96, SHA1_SLOTS};
const struct swcr_auth_hash swcr_auth_hash_key_sha1 = {&auth_hash_key_sha1, SHA1_SLOTS};
const struct swcr_auth_hash swcr_auth_hash_sha1 = {&auth_hash_sha1, SHA1_SLOTS};
const struct swcr_auth_hash swcr_auth_hash_hmac_sha2_256 = {
    &auth_hash_hmac_sha2_256, sizeof(SHA256_CTX), SHA256_Init_v, nullptr, nullptr, SHA256Update_int,
    SHA256_Final_v};
const struct swcr_auth_hash swcr_auth_hash_hmac_sha2_384 = {
    &auth_hash_hmac_sha2_384, sizeof(SHA512_CTX), SHA384_Init_v, nullptr, nullptr, SHA384Update_int,
    SHA384_Final_v};
const struct swcr_auth_hash swcr_auth_hash_hmac_sha2_512 = {
    &auth_hash_hmac_sha2_512, sizeof(SHA512_CTX), SHA512_Init_v, nullptr, nullptr, SHA512Update_int,
    SHA512_Final_v};
const struct swcr_auth_hash swcr_auth_hash_hmac_ripemd_160 = {&auth_hash_hmac_ripemd_160, RMD_SLOTS};
const struct swcr_auth_hash swcr_auth_hash_hmac_ripemd_160_96 = {&auth_hash_hmac_ripemd_160_96, RMD_SLOTS};
// There is no state to keep; sizeof(int) just gives the context a nonzero size.
const struct swcr_auth_hash swcr_auth_hash_null = {&auth_hash_null, sizeof(int), null_init, nullptr, nullptr,
                                                   null_update, null_final};
// Init does nothing because Setkey builds the context, so Setkey must come before the first
// Update.
const struct swcr_auth_hash swcr_auth_hash_aes_xcbc_mac = {&auth_hash_aes_xcbc_mac_96, sizeof(aes_xcbc_ctx),
                                                           null_init, xcbc_setkey, nullptr, xcbc_update,
                                                           xcbc_final};
const struct swcr_auth_hash swcr_auth_hash_gmac_aes_128 = {&auth_hash_gmac_aes_128, GMAC_SLOTS};
const struct swcr_auth_hash swcr_auth_hash_gmac_aes_192 = {&auth_hash_gmac_aes_192, GMAC_SLOTS};
const struct swcr_auth_hash swcr_auth_hash_gmac_aes_256 = {&auth_hash_gmac_aes_256, GMAC_SLOTS};
#undef MD5_SLOTS
#undef SHA1_SLOTS
#undef RMD_SLOTS
#undef GMAC_SLOTS

const struct swcr_comp_algo swcr_comp_algo_deflate = {&comp_algo_deflate, deflate_compress, deflate_decompress};
// The same routines as plain Deflate, which cannot tell the two apart, so any rule about output
// that grows has to be applied by the caller from the algorithm number.
const struct swcr_comp_algo swcr_comp_algo_deflate_nogrow = {&comp_algo_deflate_nogrow, deflate_compress,
                                                             deflate_decompress};
const struct swcr_comp_algo swcr_comp_algo_gzip = {&comp_algo_deflate, gzip_compress, gzip_decompress};

}  // extern "C"
