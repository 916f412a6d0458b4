// MurmurHash2, the lookup2 vector hash and the hash-table bucket arrays:
// host and in-kernel.  MurmurHash2 is checked by the published
// verification value of the algorithm (hash keys 0..255 bytes long of
// bytes 0, 1, 2 ... with seed 256 - length, then hash the 256 results with
// seed 0); lookup2 against values computed when the test was written by
// a separate python3 transcription of the algorithm (no published vectors
// exist for it).

#include "lib/libkern/hash.h"
#include "sys/ktest.h"

namespace {

alignas(4) uint8_t buf[300];

struct Lookup2Case {
    const char* key;
    size_t len;
    uint32_t seed;
    uint32_t want[3];
    uint32_t murmur;
};

const Lookup2Case kVectors[] = {
    {"", 0, 0, {0x9b2ec03d, 0xdb2b69ae, 0xbd49d10d}, 0x00000000},
    {"", 0, 0x9e3779b9, {0x789479fa, 0x9a00010f, 0xad9a0439}, 0xba688ff9},
    {"a", 1, 0, {0x9454baa3, 0xb711c708, 0x29eec818}, 0x92685f5e},
    {"abc", 3, 1, {0x0bf9fb19, 0x1bd92ab0, 0x52188305}, 0x60a4fcc1},
    {"abcdefghijk", 11, 0, {0x376117d0, 0x89f434d4, 0xe52b8e4c}, 0x4a7439a6},    // the longest tail
    {"abcdefghijkl", 12, 0, {0x92253599, 0x7b6ff99e, 0x0b1b3ea5}, 0xccc2c864},   // one block, no tail
    {"abcdefghijklmnopqrstuvwxyz", 26, 0x12345678, {0x4154b437, 0x2b65bfd0, 0x56751c52}, 0xd8002433},
};

}  // namespace

KTEST(hash, murmurhash2_verification_value) {
    static uint8_t key[256];
    static uint8_t hashes[256 * 4];
    for (unsigned i = 0; i < 256; ++i) key[i] = static_cast<uint8_t>(i);
    for (unsigned i = 0; i < 256; ++i) {
        uint32_t h = murmurhash2(key, i, 256 - i);
        for (unsigned b = 0; b < 4; ++b) hashes[i * 4 + b] = static_cast<uint8_t>(h >> (8 * b));
    }
    KT_EXPECT_EQ(murmurhash2(hashes, sizeof hashes, 0), 0x27864c1eu);
    // An empty key is the final mixing of the seed alone: 0 stays 0.
    KT_EXPECT_EQ(murmurhash2(key, 0, 0), 0u);
}

KTEST(hash, vectors_at_every_alignment) {
    for (const Lookup2Case& c : kVectors) {
        for (unsigned shift = 0; shift < 4; ++shift) {
            for (size_t i = 0; i < c.len; ++i) buf[shift + i] = static_cast<uint8_t>(c.key[i]);
            uint32_t h[3] = {1, 2, 3};
            mi_vector_hash(buf + shift, c.len, c.seed, h);
            KT_EXPECT_EQ(h[0], c.want[0]);
            KT_EXPECT_EQ(h[1], c.want[1]);
            KT_EXPECT_EQ(h[2], c.want[2]);
            KT_EXPECT_EQ(murmurhash2(buf + shift, c.len, c.seed), c.murmur);
        }
    }
}

KTEST(hash, alignment_and_every_length) {
    // Lengths across the block sizes (4 and 12) and every tail: the same
    // bytes at offsets 1-3 hash as at offset 0, and each length differs
    // from the one before (a tail byte that is dropped or misplaced would
    // show).
    static uint8_t other[300];
    unsigned bad_len = 0, same = 0;
    uint32_t prev_m = 0, prev_v[3] = {0, 0, 0};
    for (size_t len = 0; len <= 64; ++len) {
        for (size_t i = 0; i < len; ++i) buf[i] = static_cast<uint8_t>(i * 37 + 11);
        const uint32_t m = murmurhash2(buf, len, 99);
        uint32_t v[3];
        mi_vector_hash(buf, len, 99, v);
        for (unsigned shift = 1; shift < 4; ++shift) {
            for (size_t i = 0; i < len; ++i) other[shift + i] = buf[i];
            uint32_t w[3];
            mi_vector_hash(other + shift, len, 99, w);
            if (murmurhash2(other + shift, len, 99) != m || w[0] != v[0] || w[1] != v[1] || w[2] != v[2])
                bad_len = static_cast<unsigned>(len) + 1000;
        }
        if (len > 0 && (m == prev_m || v[0] == prev_v[0] || v[1] == prev_v[1] || v[2] == prev_v[2])) ++same;
        prev_m = m;
        prev_v[0] = v[0], prev_v[1] = v[1], prev_v[2] = v[2];
    }
    KT_EXPECT_EQ(bad_len, 0u);
    KT_EXPECT_EQ(same, 0u);
}

KTEST(hash, hashinit_sizes_and_empty_buckets) {
    struct Case {
        u_int elements;
        u_long mask;
    };
    static const Case kCases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 3}, {1000, 1023}, {1024, 1023}, {1025, 2047}};
    for (const Case& c : kCases) {
        u_long mask = 12345;
        void** t = static_cast<void**>(hashinit(c.elements, HT_LIST, true, &mask));
        KT_ASSERT_NE(t, nullptr);
        KT_EXPECT_EQ(mask, c.mask);
        unsigned nonempty = 0;
        for (u_long i = 0; i <= mask; ++i) nonempty += t[i] != nullptr;
        KT_EXPECT_EQ(nonempty, 0u);
        hashdone(t, HT_LIST, mask);
    }
    u_long mask = 0;
    void** s = static_cast<void**>(hashinit(5, HT_SLIST, false, &mask));
    KT_ASSERT_NE(s, nullptr);
    KT_EXPECT_EQ(mask, 7u);
    hashdone(s, HT_SLIST, mask);

    // A tail queue bucket: first NULL, last-link pointing at its own first.
    struct tq {
        void* first;
        void** last;
    };
    tq* q = static_cast<tq*>(hashinit(16, HT_TAILQ, true, &mask));
    KT_ASSERT_NE(q, nullptr);
    KT_EXPECT_EQ(mask, 15u);
    unsigned bad = 0;
    for (u_long i = 0; i <= mask; ++i) bad += q[i].first != nullptr || q[i].last != &q[i].first;
    KT_EXPECT_EQ(bad, 0u);
    hashdone(q, HT_TAILQ, mask);
}
