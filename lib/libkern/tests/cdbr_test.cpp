// The constant database reader, on images written by the small builder of
// cdb_builder.h: lookups of every key, the table widths, and every kind of
// malformed image, which must be refused at open or at record access and
// never read outside the image.  Host and in-kernel; the sanitizers of the
// host build catch any stray read.

#include "lib/libkern/cdbr.h"
#include "lib/libkern/tests/cdb_builder.h"
#include "sys/ktest.h"

namespace {

constexpr size_t kImageCap = 8192;
alignas(4) uint8_t image[kImageCap + 4];
alignas(4) uint8_t copy_buf[kImageCap + 4];
cdbtest::Builder builder;

// Records "key-N" -> "key-N=value-N" (the record holds its key, as a
// caller's layout would).
struct Keys {
    char key[cdbtest::kMaxRecords][12];
    char rec[cdbtest::kMaxRecords][96];
    cdbtest::Record r[cdbtest::kMaxRecords];

    static unsigned put_num(char* p, unsigned v) {
        char d[10];
        unsigned n = 0;
        do d[n++] = static_cast<char>('0' + v % 10); while ((v /= 10) != 0);
        for (unsigned i = 0; i < n; ++i) p[i] = d[n - 1 - i];
        return n;
    }
    // pad: extra bytes in each record.
    void make(unsigned n, unsigned pad = 0) {
        for (unsigned i = 0; i < n; ++i) {
            unsigned kl = 0, rl = 0;
            for (const char* c = "key-"; *c != '\0'; ++c) key[i][kl++] = *c;
            kl += put_num(key[i] + kl, i);
            for (unsigned j = 0; j < kl; ++j) rec[i][rl++] = key[i][j];
            rec[i][rl++] = '=';
            rl += put_num(rec[i] + rl, i * 7);
            for (unsigned j = 0; j < pad && rl < sizeof rec[i]; ++j) rec[i][rl++] = '.';
            r[i] = cdbtest::Record{key[i], kl, rec[i], rl};
        }
    }
} keys;

// The record found for key i holds key i.
bool finds(const struct cdbr* db, unsigned i) {
    const void* data;
    size_t len;
    if (cdbr_find(db, keys.r[i].key, keys.r[i].keylen, &data, &len) != 0) return false;
    if (len != keys.r[i].datalen) return false;
    const uint8_t* d = static_cast<const uint8_t*>(data);
    const uint8_t* want = static_cast<const uint8_t*>(keys.r[i].data);
    for (size_t j = 0; j < len; ++j)
        if (d[j] != want[j]) return false;
    return true;
}

inline uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
inline void set_le32(uint8_t* p, uint32_t v) { cdbtest::put_le(p, v, 4); }

struct Unmapped {
    int calls;
    void* base;
    size_t size;
} unmapped;
void record_unmap(void* cookie, void* base, size_t size) {
    Unmapped* u = static_cast<Unmapped*>(cookie);
    ++u->calls;
    u->base = base;
    u->size = size;
}

}  // namespace

KTEST(cdbr, finds_every_key) {
    // Record counts with different remainder constants, one of them a
    // power of two.
    static const unsigned kCounts[] = {1, 2, 3, 16, 37, 64};
    for (unsigned n : kCounts) {
        keys.make(n);
        const uint32_t slots = n * 2 + 3;
        size_t size = builder.build(image, kImageCap, keys.r, n, slots, 1);
        KT_ASSERT_NE(size, 0u);
        struct cdbr* db = cdbr_open_mem(image, size, 0, nullptr, nullptr);
        KT_ASSERT_NE(db, nullptr);
        KT_EXPECT_EQ(cdbr_entries(db), n);
        unsigned missing = 0;
        for (unsigned i = 0; i < n; ++i) missing += !finds(db, i);
        KT_EXPECT_EQ(missing, 0u);
        // Records by index, in the order written.
        const void* data;
        size_t len;
        KT_EXPECT_EQ(cdbr_get(db, n - 1, &data, &len), 0);
        KT_EXPECT_EQ(len, keys.r[n - 1].datalen);
        KT_EXPECT_EQ(cdbr_get(db, n, &data, &len), -1);
        KT_EXPECT_EQ(cdbr_get(db, 0xffffffffu, &data, &len), -1);
        // An absent key still names one record, inside the data area.
        static const char kAbsent[] = "no-such-key";
        if (cdbr_find(db, kAbsent, sizeof kAbsent - 1, &data, &len) == 0) {
            KT_EXPECT_GE(static_cast<const uint8_t*>(data), image);
            KT_EXPECT_LE(static_cast<const uint8_t*>(data) + len, image + size);
        }
        cdbr_close(db);
    }
}

KTEST(cdbr, one_record_and_empty) {
    // With one record every remainder is 0: any key names it.
    keys.make(1);
    size_t size = builder.build(image, kImageCap, keys.r, 1, 5, 7);
    struct cdbr* db = cdbr_open_mem(image, size, 0, nullptr, nullptr);
    KT_ASSERT_NE(db, nullptr);
    const void* data;
    size_t len;
    KT_EXPECT_EQ(cdbr_find(db, "anything", 8, &data, &len), 0);
    KT_EXPECT_EQ(len, keys.r[0].datalen);
    cdbr_close(db);

    size = builder.build(image, kImageCap, keys.r, 0, 0, 0);
    KT_EXPECT_EQ(size, 41u);  // the header and one offset
    db = cdbr_open_mem(image, size, 0, nullptr, nullptr);
    KT_ASSERT_NE(db, nullptr);
    KT_EXPECT_EQ(cdbr_entries(db), 0u);
    KT_EXPECT_EQ(cdbr_find(db, "key-0", 5, &data, &len), -1);
    KT_EXPECT_EQ(cdbr_get(db, 0, &data, &len), -1);
    cdbr_close(db);

    // Slots but no records: nothing to name, and no remainder by zero.
    set_le32(image + 32, 4);
    uint8_t big[48 + 4] = {};
    for (size_t i = 0; i < size; ++i) big[i] = image[i];
    db = cdbr_open_mem(big, sizeof big, 0, nullptr, nullptr);
    KT_ASSERT_NE(db, nullptr);
    KT_EXPECT_EQ(cdbr_find(db, "key-0", 5, &data, &len), -1);
    cdbr_close(db);
}

KTEST(cdbr, table_widths) {
    struct Case {
        unsigned n;
        uint32_t slots;
        uint32_t data_size;  // 0: as the records come
        unsigned iw, ow;
    };
    static const Case kCases[] = {
        {10, 100, 0, 1, 1},    // 100 index slots: 1-byte index entries
        {10, 300, 0, 2, 1},    // 300 slots: 2 bytes
        {10, 255, 255, 1, 1},  // the largest counts of 1-byte entries
        {10, 256, 256, 2, 2},  // and the smallest of 2-byte ones
        {10, 100, 300, 1, 2},  // data size 300: 2-byte offsets
    };
    for (const Case& c : kCases) {
        keys.make(c.n, c.data_size != 0 ? c.data_size / c.n - 10 : 0);
        if (c.data_size != 0) {
            // Stretch the last record to reach the data size exactly.
            size_t others = 0;
            for (unsigned i = 0; i + 1 < c.n; ++i) others += keys.r[i].datalen;
            const size_t last = c.data_size - others;
            KT_ASSERT_LE(last, sizeof keys.rec[0]);
            for (size_t j = keys.r[c.n - 1].datalen; j < last; ++j) keys.rec[c.n - 1][j] = '.';
            keys.r[c.n - 1].datalen = last;
        }
        size_t size = builder.build(image, kImageCap, keys.r, c.n, c.slots, 1);
        KT_ASSERT_NE(size, 0u);
        const uint32_t data_size = le32(image + 24);
        if (c.data_size != 0) {
            KT_EXPECT_EQ(data_size, c.data_size);
        }
        struct cdbr* db = cdbr_open_mem(image, size, 0, nullptr, nullptr);
        KT_ASSERT_NE(db, nullptr);
        // Record 0 starts the data area, which lies where the widths put it.
        size_t data_pos = 40 + c.slots * c.iw;
        data_pos = (data_pos + c.ow - 1) / c.ow * c.ow + (c.n + 1) * c.ow;
        const void* data;
        size_t len;
        KT_ASSERT_EQ(cdbr_get(db, 0, &data, &len), 0);
        KT_EXPECT_EQ(static_cast<const uint8_t*>(data), image + data_pos);
        KT_EXPECT_EQ(data_pos + data_size, size);
        unsigned missing = 0;
        for (unsigned i = 0; i < c.n; ++i) missing += !finds(db, i);
        KT_EXPECT_EQ(missing, 0u);
        cdbr_close(db);
    }
}

KTEST(cdbr, refuses_malformed_images) {
    keys.make(8);
    const size_t size = builder.build(image, kImageCap, keys.r, 8, 20, 3);
    KT_ASSERT_NE(size, 0u);
    // Every truncation, down to below the header.
    unsigned accepted = 0;
    for (size_t n = 0; n < size; ++n) {
        struct cdbr* db = cdbr_open_mem(image, n, 0, nullptr, nullptr);
        if (db != nullptr) {
            ++accepted;
            cdbr_close(db);
        }
    }
    KT_EXPECT_EQ(accepted, 0u);
    // Each magic byte.
    for (unsigned i = 0; i < 8; ++i) {
        image[i] ^= 0x01;
        KT_EXPECT_EQ(cdbr_open_mem(image, size, 0, nullptr, nullptr), nullptr);
        image[i] ^= 0x01;
    }
    // Header counts that put a table outside the image, including ones
    // whose positions would wrap 32-bit arithmetic.
    struct Field {
        unsigned offset;
        uint32_t value;
    };
    static const Field kFields[] = {
        {24, 0}, {24, 0xffffffffu}, {24, 0xfffffff0u}, {28, 9}, {28, 0xffffffffu}, {28, 0x40000000u},
        {32, 21}, {32, 0xffffffffu}, {32, 0x40000000u},
    };
    for (const Field& f : kFields) {
        const uint32_t old = le32(image + f.offset);
        set_le32(image + f.offset, f.value);
        struct cdbr* db = cdbr_open_mem(image, size, 0, nullptr, nullptr);
        // A smaller data size still fits; reading it is then bounded by it.
        if (f.offset == 24 && f.value == 0) {
            KT_ASSERT_NE(db, nullptr);
            const void* data;
            size_t len;
            KT_EXPECT_EQ(cdbr_get(db, 1, &data, &len), -1);
            cdbr_close(db);
        } else {
            KT_EXPECT_EQ(db, nullptr);
        }
        set_le32(image + f.offset, old);
    }
    struct cdbr* db = cdbr_open_mem(image, size, 0, nullptr, nullptr);
    KT_EXPECT_NE(db, nullptr);
    cdbr_close(db);
}

KTEST(cdbr, bad_offsets_refused_at_access) {
    keys.make(4);
    const size_t size = builder.build(image, kImageCap, keys.r, 4, 10, 3);
    // 10 slots of 1 byte, then 5 offsets of 1 byte at 50.
    const size_t offs = 50;
    struct cdbr* db = cdbr_open_mem(image, size, 0, nullptr, nullptr);
    KT_ASSERT_NE(db, nullptr);
    const void* data;
    size_t len;
    KT_ASSERT_EQ(cdbr_get(db, 1, &data, &len), 0);
    KT_EXPECT_EQ(static_cast<const uint8_t*>(data), image + offs + 5 + image[offs + 1]);
    // Record 1 ending before it starts.
    const uint8_t start = image[offs + 1], end = image[offs + 2];
    image[offs + 2] = static_cast<uint8_t>(start - 1);
    KT_EXPECT_EQ(cdbr_get(db, 1, &data, &len), -1);
    // Record 3 ending beyond the data area.
    image[offs + 2] = end;
    const uint8_t last = image[offs + 4];
    image[offs + 4] = static_cast<uint8_t>(le32(image + 24) + 1);
    KT_EXPECT_EQ(cdbr_get(db, 3, &data, &len), -1);
    image[offs + 4] = last;
    KT_EXPECT_EQ(cdbr_get(db, 3, &data, &len), 0);
    cdbr_close(db);
}

KTEST(cdbr, unaligned_image_and_unmap) {
    // The same database at every alignment gives the same records.
    keys.make(30, 10);
    const size_t size = builder.build(image, kImageCap, keys.r, 30, 400, 11);
    KT_ASSERT_NE(size, 0u);
    for (unsigned shift = 1; shift < 4; ++shift) {
        for (size_t i = 0; i < size; ++i) copy_buf[shift + i] = image[i];
        unmapped = Unmapped{0, nullptr, 0};
        struct cdbr* db = cdbr_open_mem(copy_buf + shift, size, 0, record_unmap, &unmapped);
        KT_ASSERT_NE(db, nullptr);
        unsigned missing = 0;
        for (unsigned i = 0; i < 30; ++i) missing += !finds(db, i);
        KT_EXPECT_EQ(missing, 0u);
        cdbr_close(db);
        KT_EXPECT_EQ(unmapped.calls, 1);
        KT_EXPECT_EQ(unmapped.base, static_cast<void*>(copy_buf + shift));
        KT_EXPECT_EQ(unmapped.size, size);
    }
}

KTEST(cdbr, fast_remainder_exact) {
    static const uint32_t kDivisors[] = {1, 2, 3, 5, 7, 10, 100, 255, 256, 257, 1000, 65535, 65536, 65537,
                                         1000003, 0x7fffffff, 0x80000000u, 0x80000001u, 0xfffffffeu, 0xffffffffu};
    uint32_t bad_d = 0, bad_v = 0;
    uint32_t x = 1;
    for (uint32_t d : kDivisors) {
        const libkern::fast_divisor f = libkern::fast_divide32_prepare(d);
        const uint32_t edges[] = {0, 1, d - 1, d, d + 1, 2 * d - 1, 2 * d, 0x7fffffff, 0x80000000u, 0xfffffffeu,
                                  0xffffffffu, 0xffffffffu - d, 0xffffffffu / d * d};
        for (uint32_t v : edges)
            if (libkern::fast_remainder32(v, d, f) != v % d) bad_d = d, bad_v = v;
        for (unsigned i = 0; i < 2000; ++i) {
            x = x * 1664525u + 1013904223u;
            const uint32_t v = x ^ (x >> 7) << (i & 15);
            if (libkern::fast_remainder32(v, d, f) != v % d) bad_d = d, bad_v = v;
        }
    }
    KT_EXPECT_EQ(bad_d, 0u);
    KT_EXPECT_EQ(bad_v, 0u);
}
