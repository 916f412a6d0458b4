// CTR_DRBG over AES-128 as SP 800-90A sections 10.2.1 and 10.3.2 give it:
// blocks, counters and length fields big-endian.

#include "crypto/nist_ctr_drbg.h"

#include "crypto/endian_internal.h"
#include "lib/libkern/libkern.h"

using namespace crypto_internal;

namespace {

constexpr int kOut = NIST_BLOCK_OUTLEN_BYTES;
constexpr int kSeed = NIST_SEEDLEN_BYTES;

// The derivation function's fixed key 00 01 ... 0F, and its schedule's
// output for the counter blocks IV0 and IV1 (i || 0^96): the first block
// of each BCC chain never changes, so it is computed once.
uint8_t df_chain[2][kOut];
bool df_ready;

struct aes_key {
    uint32_t rk[AES_SCHEDULE_WORDS];
    int nr;
};

void aes_key_set(aes_key* k, const uint8_t key[NIST_KEYLEN_BYTES]) { k->nr = rijndaelKeySetupEnc(k->rk, key, 128); }

void increment_v(uint8_t v[kOut]) {
    for (int i = kOut - 1; i >= 0; --i)
        if (++v[i] != 0) break;
}

// Update (10.2.1.2): two blocks of keystream XOR the provided data become
// the new key and V.
void ctr_update(NIST_CTR_DRBG* d, const uint8_t provided[kSeed]) {
    uint8_t temp[kSeed];
    for (int b = 0; b < kSeed; b += kOut) {
        increment_v(d->V);
        rijndaelEncrypt(d->ctx.ek, d->ctx.Nr, d->V, temp + b);
    }
    for (int i = 0; i < kSeed; ++i) temp[i] ^= provided ? provided[i] : 0;
    d->ctx.Nr = rijndaelKeySetupEnc(d->ctx.ek, temp, 128);
    memcpy(d->V, temp + NIST_KEYLEN_BYTES, kOut);
    explicit_memset(temp, 0, sizeof temp);
}

// Block_Cipher_df (10.3.2) to 32 bytes over the concatenation of up to
// three inputs.  S = L || N || inputs || 0x80, zero-padded to whole
// blocks, streamed through both BCC chains at once.
void derive(uint8_t out[kSeed], const void* const* parts, const int* lens, int count) {
    uint32_t total = 0;
    for (int i = 0; i < count; ++i) total += static_cast<uint32_t>(lens[i]);
    aes_key fixed;
    uint8_t fixed_key[NIST_KEYLEN_BYTES];
    for (int i = 0; i < NIST_KEYLEN_BYTES; ++i) fixed_key[i] = static_cast<uint8_t>(i);
    aes_key_set(&fixed, fixed_key);

    uint8_t chain[2][kOut];
    memcpy(chain, df_chain, sizeof chain);
    uint8_t block[kOut];
    int fill = 0;
    auto feed = [&](uint8_t byte) {
        block[fill++] = byte;
        if (fill == kOut) {
            for (auto& c : chain) {
                for (int i = 0; i < kOut; ++i) c[i] ^= block[i];
                rijndaelEncrypt(fixed.rk, fixed.nr, c, c);
            }
            fill = 0;
        }
    };
    uint8_t head[8];
    be32enc(head, total);
    be32enc(head + 4, kSeed);
    for (uint8_t b : head) feed(b);
    for (int i = 0; i < count; ++i) {
        const uint8_t* p = static_cast<const uint8_t*>(parts[i]);
        for (int j = 0; j < lens[i]; ++j) feed(p[j]);
    }
    feed(0x80);
    while (fill != 0) feed(0);

    // K is the first chain's result, X the second's; then X = AES(K, X)
    // twice gives the 32 bytes.
    aes_key k;
    aes_key_set(&k, chain[0]);
    rijndaelEncrypt(k.rk, k.nr, chain[1], out);
    rijndaelEncrypt(k.rk, k.nr, out, out + kOut);
    explicit_memset(&k, 0, sizeof k);
    explicit_memset(&fixed, 0, sizeof fixed);
    explicit_memset(chain, 0, sizeof chain);
    explicit_memset(block, 0, sizeof block);
}

}  // namespace

extern "C" {

int nist_ctr_initialize(void) {
    aes_key fixed;
    uint8_t fixed_key[NIST_KEYLEN_BYTES];
    for (int i = 0; i < NIST_KEYLEN_BYTES; ++i) fixed_key[i] = static_cast<uint8_t>(i);
    aes_key_set(&fixed, fixed_key);
    for (uint32_t i = 0; i < 2; ++i) {
        uint8_t iv[kOut] = {};
        be32enc(iv, i);
        rijndaelEncrypt(fixed.rk, fixed.nr, iv, df_chain[i]);
    }
    explicit_memset(&fixed, 0, sizeof fixed);
    df_ready = true;
    return 0;
}

int nist_ctr_drbg_instantiate(NIST_CTR_DRBG* drbg, const void* entropy, int entropy_len, const void* nonce,
                              int nonce_len, const void* pers, int pers_len) {
    if (!df_ready) nist_ctr_initialize();
    const void* parts[3] = {entropy, nonce, pers};
    const int lens[3] = {entropy_len, nonce_len, pers_len};
    uint8_t seed[kSeed];
    derive(seed, parts, lens, 3);
    uint8_t zero_key[NIST_KEYLEN_BYTES] = {};
    drbg->ctx.Nr = rijndaelKeySetupEnc(drbg->ctx.ek, zero_key, 128);
    memset(drbg->V, 0, sizeof drbg->V);
    ctr_update(drbg, seed);
    drbg->reseed_counter = 1;
    explicit_memset(seed, 0, sizeof seed);
    return 0;
}

int nist_ctr_drbg_reseed(NIST_CTR_DRBG* drbg, const void* entropy, int entropy_len, const void* input,
                         int input_len) {
    const void* parts[2] = {entropy, input};
    const int lens[2] = {entropy_len, input_len};
    uint8_t seed[kSeed];
    derive(seed, parts, lens, 2);
    ctr_update(drbg, seed);
    drbg->reseed_counter = 1;
    explicit_memset(seed, 0, sizeof seed);
    return 0;
}

int nist_ctr_drbg_generate(NIST_CTR_DRBG* drbg, void* output, int output_len, const void* input, int input_len) {
    if (output_len <= 0 || drbg->reseed_counter > NIST_CTR_DRBG_RESEED_INTERVAL) return 1;
    uint8_t add[kSeed];
    bool have_add = input != nullptr && input_len > 0;
    if (have_add) {
        const void* parts[1] = {input};
        const int lens[1] = {input_len};
        derive(add, parts, lens, 1);
        ctr_update(drbg, add);
    }
    uint8_t* out = static_cast<uint8_t*>(output);
    uint8_t block[kOut];
    for (int left = output_len; left > 0;) {
        increment_v(drbg->V);
        int n = left < kOut ? left : kOut;
        if (n == kOut) {
            rijndaelEncrypt(drbg->ctx.ek, drbg->ctx.Nr, drbg->V, out);
        } else {
            rijndaelEncrypt(drbg->ctx.ek, drbg->ctx.Nr, drbg->V, block);
            memcpy(out, block, static_cast<size_t>(n));
        }
        out += n;
        left -= n;
    }
    ctr_update(drbg, have_add ? add : nullptr);
    drbg->reseed_counter++;
    explicit_memset(block, 0, sizeof block);
    explicit_memset(add, 0, sizeof add);
    return 0;
}

int nist_ctr_drbg_destroy(NIST_CTR_DRBG* drbg) {
    explicit_memset(drbg, 0, sizeof *drbg);
    drbg->reseed_counter = 0xFFFFFFFFu;
    return 1;
}

}  // extern "C"
