// AES, host and in-kernel: FIPS 197's appendix C examples for every key
// size through both interfaces and in place, key lengths refused, and the
// classic interface's modes, padding, IV rules and error returns.

#include "crypto/rijndael.h"
#include "crypto/rijndael_api.h"
#include "crypto/tests/hexutil.h"
#include "lib/libkern/libkern.h"
#include "sys/ktest.h"

namespace {

struct Fips197 {
    int bits;
    const char* cipher;
};

const Fips197 kAppendixC[] = {
    {128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {256, "8ea2b7ca516745bfeafc49904b496089"},
};

const uint8_t kPlain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

void counting_key(uint8_t* key, int bytes) {
    for (int i = 0; i < bytes; ++i) key[i] = static_cast<uint8_t>(i);
}

rijndael_ctx g_ctx;
keyInstance g_ke, g_kd;
cipherInstance g_ci;

}  // namespace

KTEST(rijndael, fips197_appendix_c_every_key_size) {
    for (const Fips197& v : kAppendixC) {
        uint8_t key[32], want[16], out[16];
        counting_key(key, v.bits / 8);
        unhex(v.cipher, want, 16);
        KT_ASSERT_EQ(rijndael_set_key(&g_ctx, key, v.bits), 0);
        KT_EXPECT_EQ(g_ctx.Nr, v.bits / 32 + 6);
        rijndael_encrypt(&g_ctx, kPlain, out);
        KT_EXPECT_MEMEQ(out, want, 16);
        rijndael_decrypt(&g_ctx, out, out);  // in place
        KT_EXPECT_MEMEQ(out, kPlain, 16);

        uint32_t rk[AES_SCHEDULE_WORDS];
        KT_EXPECT_EQ(rijndaelKeySetupEnc(rk, key, v.bits), v.bits / 32 + 6);
        libkern::memcpy(out, kPlain, 16);
        rijndaelEncrypt(rk, g_ctx.Nr, out, out);
        KT_EXPECT_MEMEQ(out, want, 16);
        KT_EXPECT_EQ(rijndaelKeySetupDec(rk, key, v.bits), v.bits / 32 + 6);
        rijndaelDecrypt(rk, g_ctx.Nr, out, out);
        KT_EXPECT_MEMEQ(out, kPlain, 16);
    }
}

KTEST(rijndael, other_key_lengths_are_refused) {
    static const int bad[] = {0, 64, 127, 129, 160, 224, 512};
    uint8_t key[64] = {};
    uint32_t rk[AES_SCHEDULE_WORDS];
    for (int bits : bad) {
        KT_EXPECT_EQ(rijndaelKeySetupEnc(rk, key, bits), 0);
        KT_EXPECT_EQ(rijndaelKeySetupDec(rk, key, bits), 0);
        KT_EXPECT_EQ(rijndael_set_key(&g_ctx, key, bits), -1);
        KT_EXPECT_EQ(rijndael_makeKey(&g_ke, DIR_ENCRYPT, bits, key), BAD_KEY_MAT);
    }
    KT_EXPECT_EQ(rijndael_makeKey(nullptr, DIR_ENCRYPT, 128, key), BAD_KEY_INSTANCE);
    KT_EXPECT_EQ(rijndael_makeKey(&g_ke, 2, 128, key), BAD_KEY_DIR);
    KT_EXPECT_EQ(rijndael_cipherInit(&g_ci, 0, nullptr), BAD_CIPHER_MODE);
    KT_EXPECT_EQ(rijndael_cipherInit(&g_ci, 4, nullptr), BAD_CIPHER_MODE);
}

// 32 bytes pad to 48 (a whole block of sixteen 16s), and come back as 32,
// in ECB and in CBC; every shorter tail pads to the next block.
KTEST(rijndael, padding_round_trips) {
    uint8_t key[16], msg[48], ct[64], pt[64];
    counting_key(key, 16);
    for (int i = 0; i < 48; ++i) msg[i] = static_cast<uint8_t>(0x30 + i);
    KT_ASSERT_EQ(rijndael_makeKey(&g_ke, DIR_ENCRYPT, 128, key), 1);
    KT_ASSERT_EQ(rijndael_makeKey(&g_kd, DIR_DECRYPT, 128, key), 1);
    static const uint8_t modes[] = {MODE_ECB, MODE_CBC};
    for (uint8_t mode : modes) {
        KT_ASSERT_EQ(rijndael_cipherInit(&g_ci, mode, nullptr), 1);
        KT_EXPECT_EQ(rijndael_padEncrypt(&g_ci, &g_ke, msg, 32, ct), 48);
        // The last block decrypts to sixteen bytes of 16.
        uint8_t last[16];
        rijndaelDecrypt(g_kd.rk, g_kd.Nr, ct + 32, last);
        if (mode == MODE_CBC) xor16(last, last, ct + 16);
        for (uint8_t b : last) KT_EXPECT_EQ(b, 16u);
        KT_EXPECT_EQ(rijndael_padDecrypt(&g_ci, &g_kd, ct, 48, pt), 32);
        KT_EXPECT_MEMEQ(pt, msg, 32);
        for (int len = 1; len <= 47; ++len) {
            rijndael_cipherInit(&g_ci, mode, nullptr);
            int n = rijndael_padEncrypt(&g_ci, &g_ke, msg, len, ct);
            KT_EXPECT_EQ(n, (len / 16 + 1) * 16);
            KT_EXPECT_EQ(rijndael_padDecrypt(&g_ci, &g_kd, ct, n, pt), len);
            KT_EXPECT_MEMEQ(pt, msg, static_cast<size_t>(len));
        }
        // Bad padding and ragged input are refused.
        rijndael_cipherInit(&g_ci, mode, nullptr);
        KT_EXPECT_EQ(rijndael_padDecrypt(&g_ci, &g_kd, ct, 15, pt), BAD_DATA);
        uint8_t bad[16];
        libkern::memset(bad, 0, 16);
        rijndaelEncrypt(g_ke.rk, g_ke.Nr, bad, bad);  // decrypts to a pad byte of 0
        if (mode == MODE_ECB) {
            KT_EXPECT_EQ(rijndael_padDecrypt(&g_ci, &g_kd, bad, 16, pt), BAD_DATA);
        }
        KT_EXPECT_EQ(rijndael_padEncrypt(&g_ci, &g_ke, msg, 0, ct), 0);
        KT_EXPECT_EQ(rijndael_padEncrypt(&g_ci, &g_kd, msg, 16, ct), BAD_CIPHER_STATE);
        KT_EXPECT_EQ(rijndael_padDecrypt(&g_ci, &g_ke, ct, 16, pt), BAD_CIPHER_STATE);
    }
    rijndael_cipherInit(&g_ci, MODE_CFB1, nullptr);
    KT_EXPECT_EQ(rijndael_padEncrypt(&g_ci, &g_ke, msg, 16, ct), BAD_CIPHER_STATE);
}

// CBC encryption leaves the IV alone, CBC decryption leaves the last
// ciphertext block in it, CFB-1 shifts it; CFB-1 decrypts with either key.
KTEST(rijndael, block_modes_and_their_iv) {
    uint8_t key[16], iv[16], msg[48], ct[48], pt[48];
    counting_key(key, 16);
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(0xf0 ^ i);
    for (int i = 0; i < 48; ++i) msg[i] = static_cast<uint8_t>(i * 5);
    rijndael_makeKey(&g_ke, DIR_ENCRYPT, 128, key);
    rijndael_makeKey(&g_kd, DIR_DECRYPT, 128, key);

    rijndael_cipherInit(&g_ci, MODE_CBC, iv);
    KT_EXPECT_EQ(rijndael_blockEncrypt(&g_ci, &g_ke, msg, 384, ct), 384);
    KT_EXPECT_MEMEQ(g_ci.IV, iv, 16);
    uint8_t first[16];
    xor16(first, msg, iv);
    rijndaelEncrypt(g_ke.rk, g_ke.Nr, first, first);
    KT_EXPECT_MEMEQ(ct, first, 16);
    KT_EXPECT_EQ(rijndael_blockDecrypt(&g_ci, &g_kd, ct, 384, pt), 384);
    KT_EXPECT_MEMEQ(pt, msg, 48);
    KT_EXPECT_MEMEQ(g_ci.IV, ct + 32, 16);
    KT_EXPECT_EQ(rijndael_blockEncrypt(&g_ci, &g_kd, msg, 128, ct), BAD_CIPHER_STATE);
    KT_EXPECT_EQ(rijndael_blockDecrypt(&g_ci, &g_ke, ct, 128, pt), BAD_CIPHER_STATE);
    KT_EXPECT_EQ(rijndael_blockEncrypt(&g_ci, &g_ke, nullptr, 128, ct), 0);
    KT_EXPECT_EQ(rijndael_blockEncrypt(&g_ci, &g_ke, msg, 100, ct), 0);  // no whole block

    rijndael_cipherInit(&g_ci, MODE_CFB1, iv);
    KT_EXPECT_EQ(rijndael_blockEncrypt(&g_ci, &g_ke, msg, 256, ct), 256);
    // After 256 bits the IV holds the last 128 ciphertext bits.
    KT_EXPECT_MEMEQ(g_ci.IV, ct + 16, 16);
    rijndael_cipherInit(&g_ci, MODE_CFB1, iv);
    KT_EXPECT_EQ(rijndael_blockDecrypt(&g_ci, &g_kd, ct, 256, pt), 256);
    KT_EXPECT_MEMEQ(pt, msg, 32);
    rijndael_cipherInit(&g_ci, MODE_CFB1, iv);
    KT_EXPECT_EQ(rijndael_blockDecrypt(&g_ci, &g_ke, ct, 256, pt), 256);
    KT_EXPECT_MEMEQ(pt, msg, 32);
    // Its first bit is the plaintext's first bit masked by E(IV)'s top bit.
    uint8_t e[16];
    rijndaelEncrypt(g_ke.ek, g_ke.Nr, iv, e);
    KT_EXPECT_EQ((ct[0] ^ msg[0] ^ e[0]) & 0x80, 0);

    rijndael_cipherInit(&g_ci, MODE_ECB, nullptr);
    KT_EXPECT_EQ(rijndael_blockEncrypt(&g_ci, &g_ke, msg, 384, ct), 384);
    rijndaelEncrypt(g_ke.rk, g_ke.Nr, msg + 32, first);
    KT_EXPECT_MEMEQ(ct + 32, first, 16);
    KT_EXPECT_EQ(rijndael_blockDecrypt(&g_ci, &g_kd, ct, 384, ct), 384);  // in place
    KT_EXPECT_MEMEQ(ct, msg, 48);

    uint8_t x[16];
    xor16(x, msg, msg + 16);
    for (int i = 0; i < 16; ++i) KT_EXPECT_EQ(x[i], static_cast<uint8_t>(msg[i] ^ msg[i + 16]));
}
