// The cipher, hash and big-number work of the emulated crypto accelerators,
// done by the host's libcrypto so that the models never share code with the
// kernel they are checking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emu::crypto {

enum class Cipher : uint8_t { Des, Des3, Aes };

// Block size of `c` (8 or 16).
size_t block_size(Cipher c);

// Encrypts or decrypts the whole blocks of data[0, len) in place, CBC when
// `cbc` (iv updated to the chaining value that follows), else ECB.  A tail
// shorter than a block is left as it is.  Key lengths: DES 8, 3DES 24, AES
// 16, 24 or 32; false for any other.
bool block_crypt(Cipher c, const uint8_t* key, size_t keylen, uint8_t* iv, uint8_t* data, size_t len, bool encrypt,
                 bool cbc);

// A stream cipher whose state lives on between calls.
class Arc4 {
public:
    Arc4();
    ~Arc4();
    Arc4(const Arc4&) = delete;
    Arc4& operator=(const Arc4&) = delete;
    void set_key(const uint8_t* key, size_t len);
    void crypt(uint8_t* data, size_t len);

private:
    void* state_;
};

enum class Hash : uint8_t { Md5, Sha1 };
constexpr size_t kMaxDigest = 20;
size_t digest_size(Hash h);

// Plain digest or HMAC of data[0, len) into out (digest_size bytes).
void digest(Hash h, const uint8_t* data, size_t len, uint8_t* out);
void hmac(Hash h, const uint8_t* key, size_t keylen, const uint8_t* data, size_t len, uint8_t* out);
// HMAC from precomputed states: the hash's native state words after one
// 64-byte block of key ^ ipad (inner) and of key ^ opad (outer).
void hmac_from_states(Hash h, const uint32_t* inner, const uint32_t* outer, const uint8_t* data, size_t len,
                      uint8_t* out);

// base ^ exp mod mod, numbers little-endian of any length; the result
// little-endian in `out_len` bytes.  False when the modulus is zero or the
// result does not fit.
bool mod_exp_le(const uint8_t* base, size_t base_len, const uint8_t* exp, size_t exp_len, const uint8_t* mod,
                size_t mod_len, uint8_t* out, size_t out_len);

}  // namespace emu::crypto
