// DES and triple DES, host and in-kernel: the standard's worked example,
// triple DES with three equal keys as DES, CBC with a zero-padded tail and
// the IV left as the last ciphertext block, parity, weak keys and
// checking, and the description string.

#include "crypto/des.h"
#include "crypto/tests/hexutil.h"
#include "lib/libkern/libkern.h"
#include "sys/ktest.h"

namespace {

des_key_schedule g_ks1, g_ks2, g_ks3;

void cblock(const char* hex, des_cblock* out) { unhex(hex, *out, 8); }

}  // namespace

KTEST(des, worked_example_and_inverse) {
    des_cblock key, pt, ct, want;
    cblock("133457799bbcdff1", &key);
    cblock("0123456789abcdef", &pt);
    cblock("85e813540f0ab405", &want);
    KT_ASSERT_EQ(des_set_key(&key, g_ks1), 0);
    des_ecb_encrypt(&pt, &ct, g_ks1, DES_ENCRYPT);
    KT_EXPECT_MEMEQ(ct, want, 8);
    des_ecb_encrypt(&ct, &ct, g_ks1, DES_DECRYPT);  // in place
    KT_EXPECT_MEMEQ(ct, pt, 8);

    // The same through the word interface: little-endian words of the block.
    DES_LONG d[2] = {0x67452301, 0xefcdab89};
    des_encrypt1(d, g_ks1, DES_ENCRYPT);
    KT_EXPECT_EQ(d[0], 0x5413e885u);
    KT_EXPECT_EQ(d[1], 0x05b40a0fu);

    // Three equal keys give single DES.
    des_set_key(&key, g_ks2);
    des_set_key(&key, g_ks3);
    des_ecb3_encrypt(&pt, &ct, g_ks1, g_ks2, g_ks3, DES_ENCRYPT);
    KT_EXPECT_MEMEQ(ct, want, 8);
    des_ecb3_encrypt(&ct, &ct, g_ks1, g_ks2, g_ks3, DES_DECRYPT);
    KT_EXPECT_MEMEQ(ct, pt, 8);
}

// 26 bytes: three blocks and a tail padded with zeros, 32 bytes out; the
// IV ends as the last ciphertext block.  Triple DES with equal keys agrees.
KTEST(des, cbc_zero_pads_the_tail_and_chains_the_iv) {
    static const char want_hex[] = "7f81654121dbd4cfa8e9884f76722acd09e7e3e93a78323e8cc2c6cb0432d201";
    uint8_t want[32], out[32], back[32];
    unhex(want_hex, want, 32);
    const uint8_t* msg = reinterpret_cast<const uint8_t*>("Now is the time for all ab");
    des_cblock key, iv, iv0;
    cblock("0123456789abcdef", &key);
    cblock("fedcba9876543210", &iv0);
    des_set_key(&key, g_ks1);
    libkern::memcpy(iv, iv0, 8);
    libkern::memset(out, 0xee, sizeof out);
    des_ncbc_encrypt(msg, out, 26, g_ks1, &iv, DES_ENCRYPT);
    KT_EXPECT_MEMEQ(out, want, 32);
    KT_EXPECT_MEMEQ(iv, want + 24, 8);

    libkern::memcpy(iv, iv0, 8);
    des_ncbc_encrypt(want, back, 32, g_ks1, &iv, DES_DECRYPT);
    KT_EXPECT_MEMEQ(back, msg, 26);
    for (int i = 26; i < 32; ++i) KT_EXPECT_EQ(back[i], 0u);
    KT_EXPECT_MEMEQ(iv, want + 24, 8);

    des_set_key(&key, g_ks2);
    des_set_key(&key, g_ks3);
    libkern::memcpy(iv, iv0, 8);
    des_ede3_cbc_encrypt(msg, out, 26, g_ks1, g_ks2, g_ks3, &iv, DES_ENCRYPT);
    KT_EXPECT_MEMEQ(out, want, 32);
    KT_EXPECT_MEMEQ(iv, want + 24, 8);
    libkern::memcpy(iv, iv0, 8);
    des_ede3_cbc_encrypt(out, out, 32, g_ks1, g_ks2, g_ks3, &iv, DES_DECRYPT);
    KT_EXPECT_MEMEQ(out, msg, 26);
}

KTEST(des, parity_weak_keys_and_checking) {
    struct Case {
        const char* key;
        int parity_ok;
        int weak;
    };
    static const Case cases[] = {
        {"0101010101010101", 1, 1}, {"fefefefefefefefe", 1, 1}, {"1f1f1f1f0e0e0e0e", 1, 1},
        {"e0e0e0e0f1f1f1f1", 1, 1}, {"01fe01fe01fe01fe", 1, 1}, {"fe01fe01fe01fe01", 1, 1},
        {"1fe01fe00ef10ef1", 1, 1}, {"e01fe01ff10ef10e", 1, 1}, {"01e001e001f101f1", 1, 1},
        {"e001e001f101f101", 1, 1}, {"1ffe1ffe0efe0efe", 1, 1}, {"fe1ffe1ffe0efe0e", 1, 1},
        {"011f011f010e010e", 1, 1}, {"1f011f010e010e01", 1, 1}, {"e0fee0fef1fef1fe", 1, 1},
        {"fee0fee0fef1fef1", 1, 1}, {"133457799bbcdff1", 1, 0}, {"0000000000000000", 0, 0},
        {"0101010101010100", 0, 0}, {"123457799bbcdff1", 0, 0},
    };
    for (const Case& c : cases) {
        des_cblock k;
        cblock(c.key, &k);
        KT_EXPECT_EQ(des_check_key_parity(&k), c.parity_ok);
        KT_EXPECT_EQ(des_is_weak_key(&k), c.weak);
        KT_EXPECT_EQ(des_set_key_checked(&k, g_ks1), c.parity_ok ? (c.weak ? -2 : 0) : -1);
        KT_EXPECT_EQ(des_set_key(&k, g_ks1), 0);  // checking is off by default
        des_check_key = 1;
        KT_EXPECT_EQ(des_set_key(&k, g_ks1), c.parity_ok ? (c.weak ? -2 : 0) : -1);
        KT_EXPECT_EQ(des_key_sched(&k, g_ks1), c.parity_ok ? (c.weak ? -2 : 0) : -1);
        des_check_key = 0;
        des_cblock fixed;
        libkern::memcpy(fixed, k, 8);
        des_set_odd_parity(&fixed);
        KT_EXPECT_EQ(des_check_key_parity(&fixed), 1);
        for (int i = 0; i < 8; ++i) KT_EXPECT_EQ(fixed[i] & 0xfe, k[i] & 0xfe);
        des_fixup_key_parity(&k);
        KT_EXPECT_MEMEQ(k, fixed, 8);
    }
    KT_EXPECT_EQ(des_check_key, 0);
    // The parity bit is not part of the key: a key and its parity-fixed
    // form encrypt alike.
    des_cblock a, b, pt, ca, cb;
    cblock("123457799bbcdff1", &a);
    cblock("133457799bbcdff1", &b);
    cblock("0123456789abcdef", &pt);
    des_set_key_unchecked(&a, g_ks1);
    des_set_key_unchecked(&b, g_ks2);
    des_ecb_encrypt(&pt, &ca, g_ks1, DES_ENCRYPT);
    des_ecb_encrypt(&pt, &cb, g_ks2, DES_ENCRYPT);
    KT_EXPECT_MEMEQ(ca, cb, 8);
}

KTEST(des, options_text) {
    const char* s = des_options();
    KT_EXPECT_STREQ(s, "des(idx,cisc,4,long)");
    KT_EXPECT_EQ(des_options(), s);
}
