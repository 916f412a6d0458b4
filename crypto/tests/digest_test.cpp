// The digests, host and in-kernel: the standards' own examples (RFC 1320,
// RFC 1321, FIPS 180-4's "abc" and two-block messages, RIPEMD-160's
// published list), splits of a message at every byte and data alignment,
// the padding lengths around block ends, and the null-result and clearing
// rules callers rely on.

#include "crypto/tests/digest_desc.h"
#include "crypto/tests/hexutil.h"
#include "lib/libkern/libkern.h"
#include "sys/ktest.h"

namespace {

struct Example {
    const char* digest;
    const char* msg;
    const char* want;
};

const char kDigits[] = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const char k448[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const char k896[] =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

const Example kExamples[] = {
    {"md4", "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {"md4", "a", "bde52cb31de33e46245e05fbdbd6fb24"},
    {"md4", "abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {"md4", "message digest", "d9130a8164549fe818874806e1c7014b"},
    {"md4", "abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
    {"md4", kAlnum, "043f8582f241db351ce627e153e7f0e4"},
    {"md4", kDigits, "e33b4ddc9c38f2199c3e7b164fcc0536"},
    {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"md5", "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"md5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"md5", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"md5", kAlnum, "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"md5", kDigits, "57edf4a22be3c955ac49da2e2107b67a"},
    {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"sha1", k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"rmd160", "", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
    {"rmd160", "abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
    {"rmd160", "message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
    {"rmd160", k448, "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
    {"rmd160", kDigits, "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
    {"sha224", "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {"sha224", k448, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"sha256", k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"sha384", "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {"sha384", k896,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {"sha512", "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"sha512", k896,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
};

AnyDigestCtx g_ctx;
alignas(8) uint8_t g_buf[400];

void digest_of(const DigestDesc& d, const void* msg, size_t len, uint8_t* out) {
    d.init(&g_ctx);
    d.update(&g_ctx, msg, static_cast<uint32_t>(len));
    d.final(out, &g_ctx);
}

bool all_zero(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != 0) return false;
    return true;
}

}  // namespace

KTEST(digest, standard_examples) {
    for (const Example& e : kExamples) {
        const DigestDesc* d = digest_by_name(e.digest);
        KT_ASSERT_TRUE(d != nullptr);
        uint8_t want[64], got[64];
        KT_ASSERT_EQ(unhex(e.want, want, sizeof want), d->digest_len);
        digest_of(*d, e.msg, libkern::strlen(e.msg), got);
        KT_EXPECT_MEMEQ(got, want, d->digest_len);
    }
}

// Every split of a 300-byte message, at every alignment of the data (the
// SHA-2 transforms read aligned blocks in place and copy the others), gives
// the one-call digest; so does a run of one-byte updates.
KTEST(digest, splits_at_every_offset_and_alignment) {
    static uint8_t msg[300];
    for (size_t i = 0; i < sizeof msg; ++i) msg[i] = static_cast<uint8_t>(i * 7 + 3);
    for (const DigestDesc& d : kDigests) {
        uint8_t want[64], got[64];
        digest_of(d, msg, sizeof msg, want);
        for (size_t shift = 0; shift < 8; ++shift) {
            libkern::memcpy(g_buf + shift, msg, sizeof msg);
            const uint8_t* p = g_buf + shift;
            unsigned bad = 0;
            for (size_t cut = 0; cut <= sizeof msg; ++cut) {
                d.init(&g_ctx);
                d.update(&g_ctx, p, static_cast<uint32_t>(cut));
                d.update(&g_ctx, p + cut, static_cast<uint32_t>(sizeof msg - cut));
                d.final(got, &g_ctx);
                if (libkern::memcmp(got, want, d.digest_len) != 0) ++bad;
            }
            KT_EXPECT_EQ(bad, 0u);
        }
        d.init(&g_ctx);
        for (size_t i = 0; i < sizeof msg; ++i) d.update(&g_ctx, msg + i, 1);
        d.final(got, &g_ctx);
        KT_EXPECT_MEMEQ(got, want, d.digest_len);
    }
}

// The lengths around the point where the bit count no longer fits in the
// last block: each prefix digest differs from its neighbours' and is
// reproduced through the buffered path (a first byte alone, then the rest).
KTEST(digest, padding_lengths_around_the_block_end) {
    static const size_t lens64[] = {55, 56, 63, 64, 119};
    static const size_t lens128[] = {111, 112, 127, 128};
    static uint8_t msg[130];
    for (size_t i = 0; i < sizeof msg; ++i) msg[i] = static_cast<uint8_t>(0xa5 ^ i);
    for (const DigestDesc& d : kDigests) {
        const size_t* lens = d.block_len == 64 ? lens64 : lens128;
        size_t n = d.block_len == 64 ? 5 : 4;
        uint8_t prev[64] = {}, got[64], again[64];
        for (size_t k = 0; k < n; ++k) {
            digest_of(d, msg, lens[k], got);
            d.init(&g_ctx);
            d.update(&g_ctx, msg, 1);
            d.update(&g_ctx, msg + 1, static_cast<uint32_t>(lens[k] - 1));
            d.final(again, &g_ctx);
            KT_EXPECT_MEMEQ(got, again, d.digest_len);
            KT_EXPECT_NE(libkern::memcmp(got, prev, d.digest_len), 0);
            libkern::memcpy(prev, got, d.digest_len);
        }
    }
}

// SHA1Final keeps the final state (the keyed transform copies and continues
// it); the others clear the context, and with a NULL result write nothing.
KTEST(digest, final_clearing_and_null_results) {
    SHA1_CTX s1;
    SHA1Init(&s1);
    SHA1Update(&s1, "abc", 3);
    SHA1Final(nullptr, &s1);
    static const uint32_t abc_sha1[5] = {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d};
    for (int i = 0; i < 5; ++i) KT_EXPECT_EQ(s1.state[i], abc_sha1[i]);
    KT_EXPECT_EQ(s1.count[0], 512u);  // the padding went through Update

    SHA256_CTX s256;
    KT_EXPECT_EQ(SHA256_Init(&s256), 1);
    KT_EXPECT_EQ(SHA256_Update(&s256, "abc", 3), 1);
    KT_EXPECT_EQ(SHA256_Final(nullptr, &s256), 1);
    KT_EXPECT_TRUE(all_zero(&s256, sizeof s256));
    KT_EXPECT_EQ(SHA256_Init(nullptr), 1);
    KT_EXPECT_EQ(SHA512_Init(nullptr), 1);

    for (const DigestDesc& d : kDigests) {
        if (d.digest_len == 20 && d.block_len == 64 && d.name[0] == 's') continue;  // SHA-1 above
        uint8_t out[64];
        libkern::memset(out, 0x5a, sizeof out);
        d.init(&g_ctx);
        d.update(&g_ctx, "abc", 3);
        if (d.name[0] == 'm' && d.name[2] == '4') {
            d.final(out, &g_ctx);  // MD4 always writes
        } else {
            d.final(nullptr, &g_ctx);
            for (size_t i = 0; i < sizeof out; ++i) KT_EXPECT_EQ(out[i], 0x5au);
        }
        KT_EXPECT_TRUE(all_zero(&g_ctx, d.ctx_size));
    }
}

// A zero-length SHA-2 update changes nothing; SHA-224 and SHA-384 have
// their own initial values, not truncations of SHA-256 and SHA-512.
KTEST(digest, sha2_short_forms_and_empty_updates) {
    uint8_t a[64], b[64];
    digest_of(*digest_by_name("sha224"), "abc", 3, a);
    digest_of(*digest_by_name("sha256"), "abc", 3, b);
    KT_EXPECT_NE(libkern::memcmp(a, b, 28), 0);
    digest_of(*digest_by_name("sha384"), "abc", 3, a);
    digest_of(*digest_by_name("sha512"), "abc", 3, b);
    KT_EXPECT_NE(libkern::memcmp(a, b, 48), 0);

    SHA256_CTX c, before;
    SHA256_Init(&c);
    SHA256_Update(&c, "ab", 2);
    before = c;
    KT_EXPECT_EQ(SHA256_Update(&c, nullptr, 0), 1);
    KT_EXPECT_MEMEQ(&c, &before, sizeof c);
}

// The block transforms as callers use them directly: SHA-256 and SHA-512
// from aligned big-endian words, SHA-1 and RIPEMD-160 from bytes.
KTEST(digest, block_transforms_match_update) {
    alignas(8) static uint8_t block[128];
    for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<uint8_t>(i ^ 0x3c);
    SHA256_CTX a, b;
    SHA256_Init(&a);
    SHA256_Init(&b);
    SHA256_Transform(&a, reinterpret_cast<const uint32_t*>(block));
    SHA256_Update(&b, block, 64);
    KT_EXPECT_MEMEQ(a.state, b.state, sizeof a.state);
    SHA224_Init(&a);
    SHA224_Transform(&a, reinterpret_cast<const uint32_t*>(block));
    SHA224_Init(&b);
    SHA224_Update(&b, block, 64);
    KT_EXPECT_MEMEQ(a.state, b.state, sizeof a.state);

    SHA512_CTX c, e;
    SHA512_Init(&c);
    SHA512_Init(&e);
    SHA512_Transform(&c, reinterpret_cast<const uint64_t*>(block));
    SHA512_Update(&e, block, 128);
    KT_EXPECT_MEMEQ(c.state, e.state, sizeof c.state);

    SHA1_CTX s;
    SHA1Init(&s);
    uint32_t st[5];
    libkern::memcpy(st, s.state, sizeof st);
    SHA1Transform(st, block + 1);
    SHA1Update(&s, block + 1, 64);
    KT_EXPECT_MEMEQ(st, s.state, sizeof st);

    RMD160_CTX r;
    RMD160Init(&r);
    libkern::memcpy(st, r.state, sizeof st);
    RMD160Transform(st, block + 3);
    RMD160Update(&r, block + 3, 64);
    KT_EXPECT_MEMEQ(st, r.state, sizeof st);
}
