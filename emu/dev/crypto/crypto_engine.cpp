/*
 * Runs block ciphers, RC4, digests, HMAC and modular exponentiation on caller-owned buffers
 * through OpenSSL. Arc4 holds its key state between calls, and block_crypt carries a CBC chain
 * forward through the caller's iv; the other functions keep nothing. Output buffers for digests
 * must hold digest_size bytes. Operations that can reject their input return false, while the
 * digest and HMAC functions report nothing.
 */
#include "dev/crypto/crypto_engine.h"

// The block and stream primitives through the classic interfaces: they need
// no provider (single DES and RC4 live in the legacy one) and keep their
// state in plain structures.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/bn.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/rc4.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace emu::crypto {

size_t block_size(Cipher c) { return c == Cipher::Aes ? 16 : 8; }

// Works in place and leaves the last ciphertext block in iv, so a long CBC message can be split
// over several calls. In ECB mode iv is not used. A wrong key length returns false before data or
// iv is touched.
bool block_crypt(Cipher c, const uint8_t* key, size_t keylen, uint8_t* iv, uint8_t* data, size_t len, bool encrypt,
                 bool cbc) {
    const size_t bs = block_size(c);
    // A trailing partial block is left unprocessed without an error: 20 bytes with AES become 16,
    // and the last 4 stay as they were.
    len -= len % bs;
    if (c == Cipher::Aes) {
        if (keylen != 16 && keylen != 24 && keylen != 32) return false;
        AES_KEY k;
        if ((encrypt ? AES_set_encrypt_key(key, int(keylen * 8), &k) : AES_set_decrypt_key(key, int(keylen * 8), &k)) != 0)
            return false;
        if (cbc) {
            if (len) AES_cbc_encrypt(data, data, len, &k, iv, encrypt ? AES_ENCRYPT : AES_DECRYPT);
        } else {
            for (size_t o = 0; o < len; o += 16) AES_ecb_encrypt(data + o, data + o, &k, encrypt ? AES_ENCRYPT : AES_DECRYPT);
        }
        OPENSSL_cleanse(&k, sizeof k);
        return true;
    }
    if (keylen != (c == Cipher::Des ? 8u : 24u)) return false;
    DES_key_schedule ks[3];
    for (unsigned i = 0; i < (c == Cipher::Des ? 1u : 3u); ++i) {
        DES_cblock b;
        std::memcpy(b, key + 8 * i, 8);
        // The unchecked variant ignores parity bits and accepts weak keys, so any key of the right
        // length works.
        DES_set_key_unchecked(&b, &ks[i]);
    }
    const int enc = encrypt ? DES_ENCRYPT : DES_DECRYPT;
    for (size_t o = 0; o < len; o += 8) {
        // One block at a time keeps CBC and ECB on one path.
        uint8_t* blk = data + o;
        DES_cblock in, out;
        std::memcpy(in, blk, 8);
        if (cbc && encrypt)
            for (unsigned i = 0; i < 8; ++i) in[i] ^= iv[i];
        if (c == Cipher::Des)
            DES_ecb_encrypt(&in, &out, &ks[0], enc);
        else
            DES_ecb3_encrypt(&in, &out, &ks[0], &ks[1], &ks[2], enc);
        // When decrypting, blk still holds the ciphertext that chains into the next block. It must
        // be saved to iv before the plaintext overwrites it; when encrypting, the copy comes after
        // the write instead.
        if (cbc && !encrypt) {
            for (unsigned i = 0; i < 8; ++i) out[i] ^= iv[i];
            std::memcpy(iv, blk, 8);
        }
        std::memcpy(blk, out, 8);
        if (cbc && encrypt) std::memcpy(iv, blk, 8);
    }
    OPENSSL_cleanse(ks, sizeof ks);
    return true;
}

Arc4::Arc4() : state_(new RC4_KEY{}) {}
Arc4::~Arc4() {
    // state_ is an untyped pointer, so the size has to be named here and the cast below is needed
    // for a valid delete.
    OPENSSL_cleanse(state_, sizeof(RC4_KEY));
    delete static_cast<RC4_KEY*>(state_);
}
void Arc4::set_key(const uint8_t* key, size_t len) { RC4_set_key(static_cast<RC4_KEY*>(state_), int(len), key); }
// The keystream continues from call to call: 3 bytes and then 5 give the same result as 8 at once.
// Only set_key restarts it.
void Arc4::crypt(uint8_t* data, size_t len) {
    if (len) RC4(static_cast<RC4_KEY*>(state_), len, data, data);
}

size_t digest_size(Hash h) { return h == Hash::Md5 ? 16 : 20; }

void digest(Hash h, const uint8_t* data, size_t len, uint8_t* out) {
    if (h == Hash::Md5)
        MD5(data, len, out);
    else
        SHA1(data, len, out);
}

void hmac(Hash h, const uint8_t* key, size_t keylen, const uint8_t* data, size_t len, uint8_t* out) {
    unsigned n = 0;
    HMAC(h == Hash::Md5 ? EVP_md5() : EVP_sha1(), key, int(keylen), data, len, out, &n);
}

// Finishes an HMAC from saved hash states, taken after the padded inner and outer key blocks, so
// the key itself is not needed. MD5 reads four words from each state and SHA-1 five.
void hmac_from_states(Hash h, const uint32_t* inner, const uint32_t* outer, const uint8_t* data, size_t len,
                      uint8_t* out) {
    uint8_t mid[kMaxDigest];
    if (h == Hash::Md5) {
        MD5_CTX c{};
        auto load = [&c](const uint32_t* s) {
            MD5_Init(&c);
            c.A = s[0], c.B = s[1], c.C = s[2], c.D = s[3];
            // The state has already absorbed one 64-byte block, or 512 bits, and the final padding
            // encodes the total length. With 10 bytes of data it must say 592 bits; without this
            // the digest would differ.
            c.Nl = 512;
        };
        load(inner);
        MD5_Update(&c, data, len);
        MD5_Final(mid, &c);
        load(outer);
        MD5_Update(&c, mid, 16);
        MD5_Final(out, &c);
    } else {
        SHA_CTX c{};
        auto load = [&c](const uint32_t* s) {
            SHA1_Init(&c);
            c.h0 = s[0], c.h1 = s[1], c.h2 = s[2], c.h3 = s[3], c.h4 = s[4];
            c.Nl = 512;
        };
        load(inner);
        SHA1_Update(&c, data, len);
        SHA1_Final(mid, &c);
        load(outer);
        SHA1_Update(&c, mid, 20);
        SHA1_Final(out, &c);
    }
}

// Numbers are unsigned and little-endian, and the result is zero-padded to out_len: 4^13 mod 497 =
// 445 gives bd 01 00 00 for four bytes. A zero modulus or a result longer than out_len returns
// false.
bool mod_exp_le(const uint8_t* base, size_t base_len, const uint8_t* exp, size_t exp_len, const uint8_t* mod,
                size_t mod_len, uint8_t* out, size_t out_len) {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* b = BN_lebin2bn(base, int(base_len), nullptr);
    BIGNUM* e = BN_lebin2bn(exp, int(exp_len), nullptr);
    BIGNUM* m = BN_lebin2bn(mod, int(mod_len), nullptr);
    BIGNUM* r = BN_new();
    bool ok = ctx && b && e && m && r && !BN_is_zero(m) && BN_mod_exp(r, b, e, m, ctx) == 1 &&
              size_t(BN_num_bytes(r)) <= out_len && BN_bn2lebinpad(r, out, int(out_len)) == int(out_len);
    // The free functions accept null, so this one path also serves when an allocation failed. Base
    // and exponent are wiped as they are released.
    BN_free(r);
    BN_free(m);
    BN_clear_free(e);
    BN_clear_free(b);
    BN_CTX_free(ctx);
    return ok;
}

}  // namespace emu::crypto
