// Memory and string routines: host tests and in-kernel tests from one
// source.  The word loops of the block routines are where the faults hide
// (alignment set-up, tails, overlap direction, the shift-merge of
// misaligned sources), so the block tests sweep lengths across the
// thresholds and every source/destination alignment, against byte-loop
// references written here, and check that nothing outside the destination
// changes.  A failing sweep reports the first failing case as
// 0xLLLLSD: length L, source offset S, destination offset D (hex).

#include "lib/libkern/libkern.h"
#include "sys/ktest.h"

namespace {

constexpr unsigned kNone = 0xffffffffu;
constexpr unsigned char kGuard = 0xa5;
// Lengths around the word threshold (16), the 8-word block (32), the
// 16-word pass (64) with an 8-word and a word tail, and beyond.
constexpr size_t kLengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 13, 15, 16, 17, 19, 31, 32,
                               33, 35, 47, 63, 64, 65, 95, 96, 100, 127, 128, 129, 257};

constexpr unsigned case_id(size_t len, unsigned src_off, unsigned dst_off) {
    return static_cast<unsigned>(len) << 8 | src_off << 4 | dst_off;
}

// Distinct nonzero bytes with no period of 2 or 4, none equal to the guard.
unsigned char pattern(size_t i) {
    unsigned char b = static_cast<unsigned char>(i * 7 + 1 + (i >> 8));
    return b == kGuard ? 0x5a : b;
}

void fill(unsigned char* p, size_t n, unsigned char v) {
    for (size_t i = 0; i < n; ++i) p[i] = v;
}

bool bytes_equal(const unsigned char* a, const unsigned char* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

bool all_bytes(const unsigned char* p, size_t n, unsigned char v) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != v) return false;
    return true;
}

int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// Word-aligned buffers with room for guards on both sides.
constexpr size_t kGuardBytes = 8;
constexpr size_t kBufSize = 257 + 4 + 2 * kGuardBytes;
alignas(8) unsigned char src_buf[kBufSize];
alignas(8) unsigned char dst_buf[kBufSize];
alignas(8) unsigned char ref_buf[kBufSize];

}  // namespace

KTEST(string, memcpy_sizes_alignments) {
    unsigned first_bad = kNone, bad = 0;
    for (size_t len : kLengths) {
        for (unsigned so = 0; so < 4; ++so) {
            for (unsigned dof = 0; dof < 4; ++dof) {
                for (size_t i = 0; i < kBufSize; ++i) src_buf[i] = pattern(i);
                fill(dst_buf, kBufSize, kGuard);
                unsigned char* d = dst_buf + kGuardBytes + dof;
                const unsigned char* s = src_buf + kGuardBytes + so;
                void* r = libkern::memcpy(d, s, len);
                bool ok = r == d && bytes_equal(d, s, len) &&
                          all_bytes(dst_buf, kGuardBytes + dof, kGuard) &&
                          all_bytes(d + len, kBufSize - (kGuardBytes + dof + len), kGuard);
                if (!ok) {
                    if (first_bad == kNone) first_bad = case_id(len, so, dof);
                    ++bad;
                }
            }
        }
    }
    KT_EXPECT_EQ(first_bad, kNone);
    KT_EXPECT_EQ(bad, 0u);
}

KTEST(string, memmove_overlaps) {
    // Source and destination inside one buffer, the destination below and
    // above the source by small and word-multiple distances.
    static const int kDeltas[] = {-33, -32, -17, -5, -4, -3, -1, 1, 2, 3, 4, 5, 8, 17, 31, 32, 33};
    static const size_t kMoveLengths[] = {0, 1, 3, 4, 15, 16, 17, 31, 32, 33, 64, 65, 100};
    unsigned first_bad = kNone, bad = 0;
    for (size_t len : kMoveLengths) {
        for (int delta : kDeltas) {
            for (unsigned so = 0; so < 4; ++so) {
                const size_t s = 40 + so;
                const size_t d = static_cast<size_t>(static_cast<long>(s) + delta);
                for (size_t i = 0; i < kBufSize; ++i) dst_buf[i] = ref_buf[i] = pattern(i);
                // Reference: through a separate buffer, so overlap cannot matter.
                for (size_t i = 0; i < len; ++i) src_buf[i] = ref_buf[s + i];
                for (size_t i = 0; i < len; ++i) ref_buf[d + i] = src_buf[i];
                void* r = libkern::memmove(dst_buf + d, dst_buf + s, len);
                if (r != dst_buf + d || !bytes_equal(dst_buf, ref_buf, kBufSize)) {
                    if (first_bad == kNone)
                        first_bad = case_id(len, so, static_cast<unsigned>(delta) & 0xf);
                    ++bad;
                }
            }
        }
    }
    KT_EXPECT_EQ(first_bad, kNone);
    KT_EXPECT_EQ(bad, 0u);
}

KTEST(string, memmove_disjoint_alignments) {
    // Without overlap memmove must still handle every alignment pair.
    unsigned first_bad = kNone;
    for (size_t len : kLengths) {
        for (unsigned so = 0; so < 4; ++so) {
            for (unsigned dof = 0; dof < 4; ++dof) {
                for (size_t i = 0; i < kBufSize; ++i) src_buf[i] = pattern(i);
                fill(dst_buf, kBufSize, kGuard);
                unsigned char* d = dst_buf + kGuardBytes + dof;
                const unsigned char* s = src_buf + kGuardBytes + so;
                libkern::memmove(d, s, len);
                if ((!bytes_equal(d, s, len) || !all_bytes(d + len, kGuardBytes, kGuard) ||
                     !all_bytes(dst_buf, kGuardBytes + dof, kGuard)) &&
                    first_bad == kNone)
                    first_bad = case_id(len, so, dof);
            }
        }
    }
    KT_EXPECT_EQ(first_bad, kNone);
}

KTEST(string, memset_sizes_values) {
    // Only the low byte of the value counts; 0x1a5 and -1 check that.
    static const int kValues[] = {0, 0xff, 0x80, 0x01, 0x1a5, -1};
    unsigned first_bad = kNone;
    for (int value : kValues) {
        const unsigned char b = static_cast<unsigned char>(value);
        for (size_t len : kLengths) {
            for (unsigned off = 0; off < 4; ++off) {
                // The background must differ from every value written.
                fill(dst_buf, kBufSize, 0x3c);
                unsigned char* d = dst_buf + kGuardBytes + off;
                void* r = libkern::memset(d, value, len);
                if ((r != d || !all_bytes(d, len, b) || !all_bytes(dst_buf, kGuardBytes + off, 0x3c) ||
                     !all_bytes(d + len, kGuardBytes, 0x3c)) &&
                    first_bad == kNone)
                    first_bad = case_id(len, b & 0xf, off);
            }
        }
    }
    KT_EXPECT_EQ(first_bad, kNone);
}

KTEST(string, memcmp_sign) {
    struct Case {
        const char* a;
        const char* b;
        size_t len;
        int sign;
    };
    // Bytes compare unsigned: 0x80 is above 0x7f.
    static const Case kCases[] = {
        {"", "", 0, 0},
        {"abc", "abd", 0, 0},
        {"abc", "abd", 2, 0},
        {"abc", "abd", 3, -1},
        {"abd", "abc", 3, 1},
        {"\x80", "\x7f", 1, 1},
        {"\x7f", "\x80", 1, -1},
        {"\xff", "\x01", 1, 1},
        {"abc\0x", "abc\0y", 5, -1},  // NUL is just a byte
    };
    for (const Case& c : kCases) KT_EXPECT_EQ(sign(libkern::memcmp(c.a, c.b, c.len)), c.sign);

    // Long buffers take the word path: one differing byte at every position
    // of a word and of the tail, in both directions, at each alignment.
    unsigned first_bad = kNone;
    for (unsigned off = 0; off < 4; ++off) {
        for (size_t pos = 0; pos < 40; ++pos) {
            for (size_t i = 0; i < kBufSize; ++i) src_buf[i] = dst_buf[i] = pattern(i);
            unsigned char* a = src_buf + off;
            unsigned char* b = dst_buf + off;
            a[pos] = 0x90;
            b[pos] = 0x10;
            bool ok = sign(libkern::memcmp(a, b, 40)) == 1 && sign(libkern::memcmp(b, a, 40)) == -1 &&
                      libkern::memcmp(a, b, pos) == 0;
            // High bytes above the differing one must not decide it.
            a[pos] = 0x10;
            b[pos] = 0x11;
            if (pos + 1 < 40) {
                a[pos + 1] = 0xff;
                b[pos + 1] = 0x00;
            }
            ok = ok && sign(libkern::memcmp(a, b, 40)) == -1;
            if (!ok && first_bad == kNone) first_bad = case_id(pos, off, 0);
        }
    }
    KT_EXPECT_EQ(first_bad, kNone);
}

KTEST(string, strlen_strnlen) {
    KT_EXPECT_EQ(libkern::strlen(""), 0u);
    KT_EXPECT_EQ(libkern::strlen("a"), 1u);
    KT_EXPECT_EQ(libkern::strlen("\x80\xff" "abc"), 5u);  // high bytes do not end a string
    for (unsigned off = 0; off < 4; ++off) {
        for (size_t len = 0; len < 70; ++len) {
            fill(dst_buf, kBufSize, 'x');
            dst_buf[off + len] = '\0';
            const char* s = reinterpret_cast<const char*>(dst_buf + off);
            KT_ASSERT_EQ(libkern::strlen(s), len);
            KT_ASSERT_EQ(libkern::strnlen(s, len + 5), len);
            KT_ASSERT_EQ(libkern::strnlen(s, len), len);
            if (len > 0) {
                KT_ASSERT_EQ(libkern::strnlen(s, len - 1), len - 1);
            }
        }
    }
    KT_EXPECT_EQ(libkern::strnlen("abc", 0), 0u);
}

KTEST(string, strcmp_strncmp_order) {
    struct Case {
        const char* a;
        const char* b;
        size_t n;    // for strncmp
        int cmp;     // sign of strcmp
        int ncmp;    // sign of strncmp with n
    };
    static const Case kCases[] = {
        {"", "", 5, 0, 0},
        {"a", "", 5, 1, 1},
        {"", "a", 5, -1, -1},
        {"abc", "abd", 5, -1, -1},
        {"abc", "abd", 2, -1, 0},
        {"abc", "abcd", 5, -1, -1},
        {"abc", "abcd", 3, -1, 0},
        {"abcd", "abc", 9, 1, 1},
        {"\x80", "\x7f", 1, 1, 1},  // unsigned bytes
        {"a\xff", "a\x01", 2, 1, 1},
        {"abc", "xyz", 0, -1, 0},   // n = 0 compares nothing
        {"same", "same", 100, 0, 0},
    };
    for (const Case& c : kCases) {
        KT_EXPECT_EQ(sign(libkern::strcmp(c.a, c.b)), c.cmp);
        KT_EXPECT_EQ(sign(libkern::strncmp(c.a, c.b, c.n)), c.ncmp);
    }
    // strncmp stops at the end of the strings, not only at n.
    static const char a[] = {'a', 'b', '\0', 'x'};
    static const char b[] = {'a', 'b', '\0', 'y'};
    KT_EXPECT_EQ(libkern::strncmp(a, b, 4), 0);
}

KTEST(string, strlcpy_truncation) {
    struct Case {
        const char* src;
        size_t size;
        const char* want;  // dst afterwards; null: untouched
    };
    static const Case kCases[] = {
        {"hello", 10, "hello"},
        {"hello", 6, "hello"},
        {"hello", 5, "hell"},
        {"hello", 2, "h"},
        {"hello", 1, ""},
        {"hello", 0, nullptr},
        {"", 4, ""},
    };
    for (const Case& c : kCases) {
        char dst[16];
        fill(reinterpret_cast<unsigned char*>(dst), sizeof dst, kGuard);
        // Always the full source length, whatever was truncated.
        KT_EXPECT_EQ(libkern::strlcpy(dst, c.src, c.size), libkern::strlen(c.src));
        if (c.want != nullptr) {
            KT_EXPECT_STREQ(dst, c.want);
        }
        // Nothing written at or beyond size.
        KT_EXPECT_TRUE(all_bytes(reinterpret_cast<unsigned char*>(dst) + c.size, sizeof dst - c.size,
                                 kGuard));
    }
}

KTEST(string, strlcat_truncation) {
    struct Case {
        const char* dst;  // initial contents (at most 7 characters)
        size_t size;
        const char* src;
        const char* want;
        size_t ret;
    };
    static const Case kCases[] = {
        {"ab", 10, "cd", "abcd", 4},
        {"ab", 5, "cd", "abcd", 4},
        {"ab", 4, "cd", "abc", 4},
        {"ab", 3, "cd", "ab", 4},
        {"", 3, "cdef", "cd", 4},
        // No NUL within size: nothing appended, size + strlen(src) returned.
        {"abcd", 4, "xy", "abcd", 6},
        {"abcd", 2, "xy", "abcd", 4},
        {"abcd", 0, "xy", "abcd", 2},
    };
    for (const Case& c : kCases) {
        char dst[16];
        fill(reinterpret_cast<unsigned char*>(dst), sizeof dst, kGuard);
        size_t i = 0;
        for (; c.dst[i] != '\0'; ++i) dst[i] = c.dst[i];
        dst[i] = '\0';
        KT_EXPECT_EQ(libkern::strlcat(dst, c.src, c.size), c.ret);
        KT_EXPECT_STREQ(dst, c.want);
        KT_EXPECT_EQ(static_cast<unsigned char>(dst[9]), kGuard);
    }
}

KTEST(string, consttime_memequal) {
    struct Case {
        const char* a;
        const char* b;
        size_t len;
        int want;
    };
    static const Case kCases[] = {
        {"", "", 0, 1},
        {"a", "b", 0, 1},  // length 0: equal
        {"abc", "abc", 3, 1},
        {"xbc", "abc", 3, 0},
        {"abx", "abc", 3, 0},
        {"\x80", "\x00", 1, 0},  // one high bit of difference
        {"\x01", "\x00", 1, 0},  // one low bit
        {"\xff\xff", "\x00\xff", 2, 0},
    };
    for (const Case& c : kCases) KT_EXPECT_EQ(libkern::consttime_memequal(c.a, c.b, c.len), c.want);
}

KTEST(string, explicit_memset) {
    fill(dst_buf, kBufSize, 0x3c);
    KT_EXPECT_TRUE(libkern::explicit_memset(dst_buf + 3, 0x77, 50) == dst_buf + 3);
    KT_EXPECT_TRUE(all_bytes(dst_buf + 3, 50, 0x77));
    KT_EXPECT_TRUE(all_bytes(dst_buf, 3, 0x3c));
    KT_EXPECT_TRUE(all_bytes(dst_buf + 53, 8, 0x3c));
}

// The C names are the kernel's entry points into the routines above (the
// compiler's structure copies call them); on the host they are the host
// library's, so this is checked on the target.
KTEST_TARGET(string, c_entry_points) {
    for (size_t i = 0; i < kBufSize; ++i) dst_buf[i] = ref_buf[i] = pattern(i);
    ::memmove(dst_buf + 5, dst_buf + 1, 40);  // overlapping, upward
    for (size_t i = 0; i < 40; ++i) ref_buf[5 + i] = pattern(1 + i);
    KT_EXPECT_MEMEQ(dst_buf, ref_buf, kBufSize);

    ::memset(dst_buf, 0x42, 33);
    KT_EXPECT_TRUE(all_bytes(dst_buf, 33, 0x42));
    KT_EXPECT_EQ(sign(::memcmp("\x80", "\x7f", 1)), 1);
    KT_EXPECT_EQ(sign(::strcmp("abc", "abd")), -1);
    KT_EXPECT_EQ(::strncmp("abc", "abd", 2), 0);
    KT_EXPECT_EQ(::strlen("sorvik"), 6u);

    char small[4];
    KT_EXPECT_EQ(::strlcpy(small, "truncated", sizeof small), 9u);
    KT_EXPECT_STREQ(small, "tru");
    KT_EXPECT_EQ(::strlcat(small, "x", sizeof small), 4u);

    // A structure assignment the compiler turns into a call to memcpy.
    struct Big {
        unsigned char bytes[96];
    };
    static Big from, to;
    for (size_t i = 0; i < sizeof from.bytes; ++i) from.bytes[i] = pattern(i);
    to = from;
    KT_EXPECT_MEMEQ(to.bytes, from.bytes, sizeof to.bytes);
}
