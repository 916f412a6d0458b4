// Blowfish, Camellia, CAST-128, Skipjack, RC4, AES-XCBC-MAC and AES-GMAC,
// host and in-kernel: examples from their publications (Blowfish's table,
// RFC 3713, RFC 2144, NIST's Skipjack and KEA publication, RFC 6229, RFC
// 3566, a CAVP GCM record with empty plaintext), in place, split feeding,
// and the edges: long Blowfish keys, Camellia's refused key lengths,
// CAST-128's round count at 10 and 11 key bytes, XCBC's empty message
// through K3 and refused key lengths, GMAC's zero-padded partial block.

#include "crypto/aes_xcbc_mac.h"
#include "crypto/arc4.h"
#include "crypto/blowfish.h"
#include "crypto/camellia.h"
#include "crypto/cast128.h"
#include "crypto/des.h"
#include "crypto/gmac.h"
#include "crypto/rijndael_api.h"
#include "crypto/skipjack.h"
#include "crypto/tests/hexutil.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/ktest.h"

namespace {

BF_KEY g_bf, g_bf2;
camellia_ctx g_cam;
cast128_key g_cast, g_cast2;
uint8_t g_sj_tables[SKIPJACK_TABLES][SKIPJACK_TABLE_LEN];
uint8_t* g_sj[SKIPJACK_TABLES];

uint8_t** skipjack_tables(const uint8_t* key) {
    for (int i = 0; i < SKIPJACK_TABLES; ++i) g_sj[i] = g_sj_tables[i];
    subkey_table_gen(key, g_sj);
    return g_sj;
}
arc4_ctx g_rc4;
aes_xcbc_ctx g_xcbc;
AES_GMAC_CTX g_gmac;

}  // namespace

KTEST(blowfish, published_examples_and_long_keys) {
    struct Case {
        const char* key;
        const char* pt;
        const char* ct;
    };
    static const Case cases[] = {
        {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
        {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
        {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
    };
    for (const Case& c : cases) {
        uint8_t key[8], pt[8], want[8], out[8];
        unhex(c.key, key, 8);
        unhex(c.pt, pt, 8);
        unhex(c.ct, want, 8);
        BF_set_key(&g_bf, 8, key);
        BF_ecb_encrypt(pt, out, &g_bf, BF_ENCRYPT);
        KT_EXPECT_MEMEQ(out, want, 8);
        BF_ecb_encrypt(out, out, &g_bf, BF_DECRYPT);
        KT_EXPECT_MEMEQ(out, pt, 8);
    }
    // Bytes beyond the 72nd are not part of the key.
    static uint8_t longkey[80];
    for (int i = 0; i < 80; ++i) longkey[i] = static_cast<uint8_t>(i * 3 + 1);
    BF_set_key(&g_bf, 80, longkey);
    BF_set_key(&g_bf2, 72, longkey);
    KT_EXPECT_MEMEQ(&g_bf, &g_bf2, sizeof g_bf);
    BF_set_key(&g_bf2, 71, longkey);
    KT_EXPECT_NE(libkern::memcmp(&g_bf, &g_bf2, sizeof g_bf), 0);
}

// CBC: a 29-byte message is padded with zeros to 32, and the IV ends as the
// last ciphertext block (Blowfish's published CBC example).
KTEST(blowfish, cbc_zero_pads_and_chains_the_iv) {
    uint8_t key[16], iv[8], want[32], out[32], back[32];
    unhex("0123456789abcdeff0e1d2c3b4a59687", key, 16);
    unhex("6b77b4d63006dee605b156e27403979358deb9e7154616d959f1652bd5ff92cc", want, 32);
    const uint8_t* msg = reinterpret_cast<const uint8_t*>("7654321 Now is the time for ");
    BF_set_key(&g_bf, 16, key);
    unhex("fedcba9876543210", iv, 8);
    BF_cbc_encrypt(msg, out, 29, &g_bf, iv, BF_ENCRYPT);
    KT_EXPECT_MEMEQ(out, want, 32);
    KT_EXPECT_MEMEQ(iv, want + 24, 8);
    unhex("fedcba9876543210", iv, 8);
    BF_cbc_encrypt(want, back, 32, &g_bf, iv, BF_DECRYPT);
    KT_EXPECT_MEMEQ(back, msg, 29);
    KT_EXPECT_EQ(back[29], 0u);
    KT_EXPECT_MEMEQ(iv, want + 24, 8);
}

// RFC 3713's examples, each key length in place; the 192-bit key is the
// 256-bit schedule with the complemented half, so it must differ from the
// same bytes zero-extended.
KTEST(camellia, rfc3713_examples_in_place) {
    struct Case {
        int bits;
        const char* key;
        const char* ct;
    };
    static const Case cases[] = {
        {128, "0123456789abcdeffedcba9876543210", "67673138549669730857065648eabe43"},
        {192, "0123456789abcdeffedcba98765432100011223344556677", "b4993401b3e996f84ee5cee7d79b09b9"},
        {256, "0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff",
         "9acc237dff16d76c20ef7c919e3a7509"},
    };
    for (const Case& c : cases) {
        uint8_t key[32] = {}, pt[16], want[16], io[16];
        unhex(c.key, key, 32);
        unhex("0123456789abcdeffedcba9876543210", pt, 16);
        unhex(c.ct, want, 16);
        KT_EXPECT_EQ(camellia_set_key(&g_cam, key, c.bits), 0);
        KT_EXPECT_EQ(g_cam.bitlen, c.bits);
        libkern::memcpy(io, pt, 16);
        camellia_encrypt(&g_cam, io, io);
        KT_EXPECT_MEMEQ(io, want, 16);
        camellia_decrypt(&g_cam, io, io);
        KT_EXPECT_MEMEQ(io, pt, 16);
        if (c.bits == 192) {
            KT_EXPECT_EQ(camellia_set_key(&g_cam, key, 256), 0);  // bytes 24..31 are zero
            camellia_encrypt(&g_cam, pt, io);
            KT_EXPECT_NE(libkern::memcmp(io, want, 16), 0);
        }
    }
}

KTEST(camellia, other_key_lengths_are_refused) {
    static const uint8_t key[40] = {1, 2, 3};
    static const int kRefused[] = {0, 64, 127, 129, 160, 320, -128};
    for (int bits : kRefused) {
        g_cam.bitlen = 128;
        KT_EXPECT_EQ(camellia_set_key(&g_cam, key, bits), -1);
        KT_EXPECT_EQ(g_cam.bitlen, 0);
    }
}

KTEST(cipher_modules, know_only_initialise_and_finalise) {
    const modinfo_t* const modules[] = {&modinfo_blowfish, &modinfo_camellia, &modinfo_cast128, &modinfo_des,
                                        &modinfo_skipjack};
    const char* const names[] = {"blowfish", "camellia", "cast128", "des", "skipjack"};
    struct {
        modcmd_t cmd;
        int want;
    } const cases[] = {{MODULE_CMD_INIT, 0}, {MODULE_CMD_FINI, 0}, {MODULE_CMD_STAT, ENOTTY},
                       {MODULE_CMD_AUTOUNLOAD, ENOTTY}};
    for (int m = 0; m < 5; ++m) {
        KT_EXPECT_EQ(libkern::strcmp(modules[m]->mi_name, names[m]), 0);
        KT_EXPECT_EQ(modules[m]->mi_class, MODULE_CLASS_MISC);
        KT_EXPECT_EQ(modules[m]->mi_required, nullptr);
        for (const auto& c : cases) KT_EXPECT_EQ(modules[m]->mi_modcmd(c.cmd, nullptr), c.want);
    }
}

KTEST(cast128, rfc2144_examples_in_place) {
    // RFC 2144 B.1: one key cut to 128, 80 and 40 bits.
    struct Case {
        int keylen;
        int rounds;
        const char* ct;
    };
    static const Case cases[] = {
        {16, 16, "238b4fe5847e44b2"},
        {10, 12, "eb6a711a2c02271b"},
        {5, 12, "7ac816d16e9b302e"},
    };
    uint8_t key[16], pt[8];
    unhex("0123456712345678234567893456789a", key, 16);
    unhex("0123456789abcdef", pt, 8);
    for (const Case& c : cases) {
        uint8_t want[8], buf[8];
        unhex(c.ct, want, 8);
        cast128_setkey(&g_cast, key, c.keylen);
        KT_EXPECT_EQ(g_cast.rounds, c.rounds);
        libkern::memcpy(buf, pt, 8);
        cast128_encrypt(&g_cast, buf, buf);
        KT_EXPECT_MEMEQ(buf, want, 8);
        cast128_decrypt(&g_cast, buf, buf);
        KT_EXPECT_MEMEQ(buf, pt, 8);
    }
}

KTEST(cast128, short_keys_are_zero_padded_and_ten_bytes_is_the_last_12_round_length) {
    uint8_t key[16] = {0x9c, 0x41, 0x07, 0xe2, 0x5d, 0x33, 0xa8, 0x10, 0xfe, 0x6b, 0x24, 0, 0, 0, 0, 0};
    struct {
        int keylen;
        int rounds;
    } const cases[] = {{5, 12}, {9, 12}, {10, 12}, {11, 16}, {15, 16}};
    for (const auto& c : cases) {
        cast128_setkey(&g_cast, key, c.keylen);
        KT_EXPECT_EQ(g_cast.rounds, c.rounds);
        // The padded 16-byte key gives the same subkeys; only the round
        // count tells the lengths apart.
        uint8_t padded[16] = {};
        libkern::memcpy(padded, key, c.keylen);
        cast128_setkey(&g_cast2, padded, 16);
        KT_EXPECT_MEMEQ(g_cast.xkey, g_cast2.xkey, sizeof g_cast.xkey);
    }
    // 10 and 11 bytes whose 11th is zero share subkeys but not rounds, so
    // not ciphertexts.
    uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[8];
    libkern::memcpy(b, a, 8);
    key[10] = 0;
    cast128_setkey(&g_cast, key, 10);
    cast128_setkey(&g_cast2, key, 11);
    cast128_encrypt(&g_cast, a, a);
    cast128_encrypt(&g_cast2, b, b);
    KT_EXPECT_NE(libkern::memcmp(a, b, 8), 0);
}

KTEST(skipjack, published_example_in_place) {
    uint8_t key[10], pt[8], want[8], buf[8];
    unhex("00998877665544332211", key, 10);
    unhex("33221100ddccbbaa", pt, 8);
    unhex("2587cae27a12d300", want, 8);
    uint8_t** t = skipjack_tables(key);
    libkern::memcpy(buf, pt, 8);
    skipjack_forwards(buf, buf, t);
    KT_EXPECT_MEMEQ(buf, want, 8);
    skipjack_backwards(buf, buf, t);
    KT_EXPECT_MEMEQ(buf, pt, 8);
    // Each table is the F-table permuted by its key byte: F(0 ^ k) sits
    // at index k for every table.
    for (int k = 0; k < SKIPJACK_TABLES; ++k) KT_EXPECT_EQ(t[k][key[k]], t[0][key[0]]);
}

KTEST(arc4, rfc6229_and_split_streams) {
    uint8_t key[5] = {1, 2, 3, 4, 5}, want[16], out[16];
    unhex("b2396305f03dc027ccc3524a0a1118a8", want, 16);
    KT_EXPECT_EQ(arc4_ctxlen(), sizeof(arc4_ctx));
    arc4_setkey(&g_rc4, key, 5);
    arc4_stream(&g_rc4, out, 16);
    KT_EXPECT_MEMEQ(out, want, 16);
    // Offset 16 of the same key stream, reached through encrypt calls of
    // 1 and 15 bytes over zeros, in place.
    unhex("6982944f18fc82d589c403a47a0d0919", want, 16);
    libkern::memset(out, 0, sizeof out);
    arc4_encrypt(&g_rc4, out, out, 1);
    arc4_encrypt(&g_rc4, out + 1, out + 1, 15);
    KT_EXPECT_MEMEQ(out, want, 16);
    // Decryption is the same keystream.
    arc4_setkey(&g_rc4, key, 5);
    uint8_t ct[16];
    unhex("b2396305f03dc027ccc3524a0a1118a8", ct, 16);
    arc4_decrypt(&g_rc4, out, ct, 16);
    for (uint8_t b : out) KT_EXPECT_EQ(b, 0u);
}

// RFC 3566 section 4's cases (key 00..0f, messages 00 01 02 ...), fed
// whole and one byte at a time; the empty message pads 0x80 and uses K3.
KTEST(aes_xcbc_mac, rfc3566_cases) {
    struct Case {
        unsigned len;
        const char* tag;
    };
    static const Case cases[] = {
        {0, "75f0251d528ac01c4573dfd584d79f29"},  {3, "5b376580ae2f19afe7219ceef172756f"},
        {16, "d2a246fa349b68a79998a4394ff7a263"}, {20, "47f51b4564966215b8985c63055ed308"},
        {32, "f54f0ec8d2b9f3d36807734bd5283fd4"}, {34, "becbb3bccdb518a30677d5481fb6b4d8"},
    };
    uint8_t key[16], msg[34];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 34; ++i) msg[i] = static_cast<uint8_t>(i);
    for (const Case& c : cases) {
        uint8_t want[16], out[16];
        unhex(c.tag, want, 16);
        KT_ASSERT_EQ(aes_xcbc_mac_init(&g_xcbc, key, 16), 0);
        KT_EXPECT_EQ(aes_xcbc_mac_loop(&g_xcbc, msg, c.len), 0);
        aes_xcbc_mac_result(out, &g_xcbc);
        KT_EXPECT_MEMEQ(out, want, 16);
        aes_xcbc_mac_init(&g_xcbc, key, 16);
        for (unsigned i = 0; i < c.len; ++i) aes_xcbc_mac_loop(&g_xcbc, msg + i, 1);
        aes_xcbc_mac_result(out, &g_xcbc);
        KT_EXPECT_MEMEQ(out, want, 16);
    }
    // The empty tag is AES(K1, 0x80 00.. XOR K3): K3 = AES(K, 0x03 x 16).
    uint32_t rk[AES_SCHEDULE_WORDS];
    int nr = rijndaelKeySetupEnc(rk, key, 128);
    uint8_t k1[16], k3[16], blk[16], out[16];
    libkern::memset(blk, 1, 16);
    rijndaelEncrypt(rk, nr, blk, k1);
    libkern::memset(blk, 3, 16);
    rijndaelEncrypt(rk, nr, blk, k3);
    libkern::memset(blk, 0, 16);
    blk[0] = 0x80;
    xor16(blk, blk, k3);
    rijndaelKeySetupEnc(rk, k1, 128);
    rijndaelEncrypt(rk, 10, blk, out);
    uint8_t want[16];
    unhex(cases[0].tag, want, 16);
    KT_EXPECT_MEMEQ(out, want, 16);

    static const unsigned bad[] = {0, 8, 15, 17, 20, 33};
    for (unsigned len : bad) KT_EXPECT_EQ(aes_xcbc_mac_init(&g_xcbc, key, len), -1);
}

// A CAVP GCM record with empty plaintext is a GMAC of its AAD: key and the
// first 4 IV bytes as key plus salt, the other 8 as the IV, then the
// lengths block, fed by the caller.
KTEST(aes_gmac, gcm_records_with_empty_plaintext) {
    struct Case {
        const char* key;
        const char* iv;
        const char* aad;
        unsigned aadlen;
        const char* tag;
    };
    static const Case cases[] = {
        {"11754cd72aec309bf52f7687212e8957", "3c819d9a9bed087615030b65", "", 0,
         "250327c674aaf477aef2675748cf6971"},
        {"77be63708971c4e240d1cb79e8d77feb", "e0e00f19fed7ba0136a797f3",
         "7a43ec1d9c0a5a78a0b16533a6213cab", 16, "209fcc8d3675ed938e9c7166709dd946"},
    };
    for (const Case& c : cases) {
        uint8_t key[20], iv[12], aad[16], want[16], out[16];
        unhex(c.key, key, 16);
        unhex(c.iv, iv, 12);
        unhex(c.aad, aad, 16);
        unhex(c.tag, want, 16);
        libkern::memcpy(key + 16, iv, 4);
        uint8_t lengths[16] = {};
        lengths[7] = static_cast<uint8_t>((c.aadlen * 8) & 0xff);
        lengths[6] = static_cast<uint8_t>((c.aadlen * 8) >> 8);
        AES_GMAC_Init(&g_gmac);
        AES_GMAC_Setkey(&g_gmac, key, 20);
        AES_GMAC_Reinit(&g_gmac, iv + 4, 8);
        KT_EXPECT_EQ(AES_GMAC_Update(&g_gmac, aad, static_cast<uint16_t>(c.aadlen)), 0);
        AES_GMAC_Update(&g_gmac, lengths, 16);
        AES_GMAC_Final(out, &g_gmac);
        KT_EXPECT_MEMEQ(out, want, 16);
    }
    // A 5-byte update is the same as the block of those bytes and zeros.
    uint8_t key[20] = {1, 2, 3}, a[16] = {9, 8, 7, 6, 5}, t1[16], t2[16];
    AES_GMAC_Init(&g_gmac);
    AES_GMAC_Setkey(&g_gmac, key, 20);
    AES_GMAC_Update(&g_gmac, a, 5);
    AES_GMAC_Final(t1, &g_gmac);
    AES_GMAC_Init(&g_gmac);
    AES_GMAC_Setkey(&g_gmac, key, 20);
    AES_GMAC_Update(&g_gmac, a, 16);
    AES_GMAC_Final(t2, &g_gmac);
    KT_EXPECT_MEMEQ(t1, t2, 16);
}

// Every block routine reads and writes its bytes at any alignment (on the
// board an unaligned word load would rotate the word, not fault): each
// cipher and MAC over data at offsets 0 to 7 gives the offset-0 result.
KTEST(cipher_alignment, every_routine_at_every_offset) {
    static uint8_t key[32], iv[16], src[8 + 64], dst[8 + 64];
    static uint8_t want[8][64];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0x11 * i + 5);
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(0xa0 + i);
    static rijndael_ctx aes;
    rijndael_set_key(&aes, key, 256);
    BF_set_key(&g_bf, 16, key);
    for (int shift = 0; shift < 8; ++shift) {
        uint8_t* in = src + shift;
        uint8_t* out = dst + ((shift * 3) & 7);
        for (int i = 0; i < 64; ++i) in[i] = static_cast<uint8_t>(i * 29 + 7);
        uint8_t got[8][64] = {};
        rijndael_encrypt(&aes, in, out);
        rijndael_decrypt(&aes, out, out + 16);
        libkern::memcpy(got[0], out, 32);
        uint8_t bfiv[8];
        libkern::memcpy(bfiv, iv, 8);
        BF_cbc_encrypt(in, out, 21, &g_bf, bfiv, BF_ENCRYPT);
        libkern::memcpy(got[1], out, 24);
        arc4_setkey(&g_rc4, key + 1, 7);
        arc4_encrypt(&g_rc4, out, in, 40);
        libkern::memcpy(got[2], out, 40);
        aes_xcbc_mac_init(&g_xcbc, key, 16);
        aes_xcbc_mac_loop(&g_xcbc, in, 37);
        aes_xcbc_mac_result(out, &g_xcbc);
        libkern::memcpy(got[3], out, 16);
        uint8_t gk[20];
        libkern::memcpy(gk, key, 20);
        AES_GMAC_Init(&g_gmac);
        AES_GMAC_Setkey(&g_gmac, gk, 20);
        AES_GMAC_Reinit(&g_gmac, iv, 8);
        AES_GMAC_Update(&g_gmac, in, 45);
        AES_GMAC_Final(out, &g_gmac);
        libkern::memcpy(got[4], out, 16);
        static des_key_schedule ks;
        des_set_key_unchecked(reinterpret_cast<const_des_cblock*>(key), ks);
        des_cblock div;
        libkern::memcpy(div, iv, 8);
        des_ncbc_encrypt(in, out, 19, ks, &div, DES_ENCRYPT);
        libkern::memcpy(got[5], out, 24);
        camellia_set_key(&g_cam, key, 192);
        camellia_encrypt(&g_cam, in, out);
        camellia_decrypt(&g_cam, out, out + 16);
        libkern::memcpy(got[6], out, 32);
        cast128_setkey(&g_cast, key, 13);
        cast128_encrypt(&g_cast, in, out);
        cast128_decrypt(&g_cast, out, out + 8);
        skipjack_forwards(in, out + 16, skipjack_tables(key));
        skipjack_backwards(out + 16, out + 24, g_sj);
        libkern::memcpy(got[7], out, 32);
        if (shift == 0) {
            libkern::memcpy(want, got, sizeof want);
        } else {
            for (int k = 0; k < 8; ++k) KT_EXPECT_MEMEQ(got[k], want[k], 64);
        }
    }
}
