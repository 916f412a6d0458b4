// snprintb, snprintb_m, humanize_number and format_bytes: host and
// in-kernel.  Expected texts follow the rules of the formats by hand; the
// multi-line results are compared byte by byte, NULs included.

#include "lib/libkern/format.h"
#include "sys/ktest.h"

namespace {

size_t length(const char* s) {
    size_t n = 0;
    while (s[n] != '\0') ++n;
    return n;
}

struct Case {
    const char* fmt;
    uint64_t val;
    const char* want;
};

}  // namespace

KTEST(format, snprintb_texts) {
    static const Case kCases[] = {
        // Old format: bit numbers from 1, names up to the next byte <= 32.
        {"\20\1A\2B\3C", 0, "0x0"},  // zero: the number alone
        {"\20\1A\2B\3C", 7, "0x7<A,B,C>"},
        {"\20\1A\2B\3C", 5, "0x5<A,C>"},
        {"\20\1A\2B\3C", 8, "0x8"},  // no named bit set: no brackets
        {"\20\40TOP\1LOW", 0x80000001u, "0x80000001<TOP,LOW>"},
        {"\10\1A\3C", 5, "05<A,C>"},
        {"\12\1A", 1, "1<A>"},
        {"\12\1A", ~uint64_t{0}, "-1<A>"},  // base 10 prints signed
        {"\20\1DTR\2RTS\5CTS", 0x13, "0x13<DTR,RTS,CTS>"},
        // New format.
        {"\177\20b\0LSB\0b\77MSB\0", (uint64_t{1} << 63) | 1, "0x8000000000000001<LSB,MSB>"},
        {"\177\20b\1X\0", 1, "0x1"},  // nothing matches: the number alone
        {"\177\20f\0\4LOW\0f\4\4HIGH\0", 0x3a, "0x3a<LOW=0xa,HIGH=0x3>"},
        {"\177\20f\0\4MODE\0=\1fast\0=\2slow\0", 2, "0x2<MODE=0x2=slow>"},
        {"\177\20F\0\2:\0zero\0:\1one\0:\2two\0", 2, "0x2<two>"},
        {"\177\20b\7HI\0F\0\2:\1one\0", 0x81, "0x81<HI,one>"},
        {"\177\20f\0\20F\0=\1one\0", 0x101, "0x101<F=0x101>"},  // a field above 255 never matches
        {"\177\20x\5skipped\0b\0A\0", 1, "0x1<A>"},           // unknown directives are skipped
        // Before any field, "=" and ":" compare the low 32 bits of the value.
        {"\177\20b\0A\0:\5five\0", (uint64_t{1} << 32) | 5, "0x100000005<Afive>"},
        {"\177\10b\3B3\0", 8, "010<B3>"},
        {"\177\12b\0A\0", 1, "1<A>"},
    };
    char buf[64];
    for (const Case& c : kCases) {
        int n = snprintb(buf, sizeof buf, c.fmt, c.val);
        KT_EXPECT_STREQ(buf, c.want);
        KT_EXPECT_EQ(n, static_cast<int>(length(c.want)));
    }
}

KTEST(format, snprintb_bad_base_and_truncation) {
    char buf[16];
    KT_EXPECT_EQ(snprintb(buf, sizeof buf, "\11\1A", 1), -1);
    KT_EXPECT_EQ(snprintb(buf, sizeof buf, "\177\2b\0A\0", 1), -1);
    KT_EXPECT_EQ(snprintb(buf, sizeof buf, "\0", 1), -1);
    // A short buffer keeps what fits, NUL-terminated, and still reports
    // the whole length.
    KT_EXPECT_EQ(snprintb(buf, 6, "\20\1A\2B\3C", 7), 10);
    KT_EXPECT_STREQ(buf, "0x7<A");
    KT_EXPECT_EQ(snprintb(buf, 2, "\20\1A\2B\3C", 7), 10);
    KT_EXPECT_STREQ(buf, "0");
    buf[0] = 'x';
    KT_EXPECT_EQ(snprintb(buf, 0, "\20\1A\2B\3C", 7), 10);
    KT_EXPECT_EQ(buf[0], 'x');
}

KTEST(format, snprintb_m_lines) {
    struct LineCase {
        const char* fmt;
        uint64_t val;
        size_t l_max;
        const char* want;  // the lines, each NUL-terminated, then the final NUL
        size_t want_len;   // bytes of want, the last two NULs included
        int result;
    };
#define LINES(s) s, sizeof(s)
    static const LineCase kCases[] = {
        // Breaks at the last "," that fits; each line repeats the number.
        {"\20\1A\2B\3C", 7, 6, LINES("0x7<A>\0" "0x7<B>\0" "0x7<C>\0"), 21},
        {"\20\1A\2B\3C", 7, 8, LINES("0x7<A,B>\0" "0x7<C>\0"), 16},
        {"\20\1A\2B\3C", 7, 40, LINES("0x7<A,B,C>\0"), 11},
        {"\20\1A\2B\3C", 0, 6, LINES("0x0\0"), 4},
        // No separator to go back to: the name is cut where the line ends.
        {"\20\1ABCDEFGHIJ", 1, 8, LINES("0x1<ABC>\0" "0x1<DEF>\0" "0x1<GHI>\0" "0x1<J>\0"), 34},
        // A field value running past the line end puts out "#", which
        // begins the next line when nothing can move there.
        {"\177\20f\0\10F\0", 0xff, 10, LINES("0xff<F=0xff>\0" "0xff<#>\0"), 21},
        {"\177\20b\0A\0f\0\10F\0", 0xff, 10, LINES("0xff<A>\0" "0xff<F=0xff>\0" "0xff<#>\0"), 29},
    };
#undef LINES
    char buf[80];
    for (const LineCase& c : kCases) {
        for (char& b : buf) b = '@';
        int n = snprintb_m(buf, sizeof buf, c.fmt, c.val, c.l_max);
        KT_EXPECT_EQ(n, c.result);
        // want_len counts the literal's own NUL too: the text, its last
        // line's NUL and the extra one.
        KT_EXPECT_MEMEQ(buf, c.want, c.want_len);
    }
    // Truncated: the bytes that fit, then the two NULs, within the buffer.
    for (char& b : buf) b = '@';
    KT_EXPECT_EQ(snprintb_m(buf, 10, "\20\1A\2B\3C", 7, 6), 21);
    KT_EXPECT_MEMEQ(buf, "0x7<A>\0" "0\0\0", 10);
    KT_EXPECT_EQ(buf[10], '@');
}

KTEST(format, humanize_number_digits) {
    struct HCase {
        size_t len;
        uint64_t amount;
        const char* suffix;
        uint64_t divisor;
        int result;
        const char* want;
    };
    static const HCase kCases[] = {
        {5, 9, "B", 1024, 3, "9 B"},        // exactly strlen(suffix) + 4: one digit
        {5, 10, "B", 1000, 4, "0 kB"},      // divisor 1000: the lower-case prefix
        {5, 10, "B", 1024, 4, "0 KB"},
        {9, 1023, "B", 1024, 6, "1023 B"},
        {7, 123456, "B", 1000, 6, "123 kB"},
        {7, 999999999, "B", 1000, 6, "999 MB"},
        {9, 512, "bps", 1000, 7, "512 bps"},
        {6, ~uint64_t{0}, "B", 1024, 5, "15 EB"},  // out of prefixes
        {5, ~uint64_t{0}, "B", 1024, 5, "15 E"},   // and then truncated
        {30, ~uint64_t{0}, "B", 1024, 22, "18446744073709551615 B"},
    };
    char buf[32];
    for (const HCase& c : kCases) {
        KT_EXPECT_EQ(humanize_number(buf, c.len, c.amount, c.suffix, c.divisor), c.result);
        KT_EXPECT_STREQ(buf, c.want);
    }
    buf[0] = 'x';
    KT_EXPECT_EQ(humanize_number(buf, 4, 1, "B", 1024), -1);
    KT_EXPECT_EQ(buf[0], '\0');  // cleared even when refused
    KT_EXPECT_EQ(humanize_number(nullptr, 10, 1, "B", 1024), -1);
    KT_EXPECT_EQ(humanize_number(buf, 10, 1, nullptr, 1024), -1);
    KT_EXPECT_EQ(humanize_number(buf, 10, 12345, "B", 0), -1);
}

KTEST(format, format_bytes_units) {
    struct FCase {
        size_t len;
        uint64_t bytes;
        int result;
        const char* want;
    };
    static const FCase kCases[] = {
        {9, 512, 5, "512"},           // unscaled: the unit is dropped
        {6, 2097152, 4, "2 MB"},
        {9, 2097152, 7, "2048 KB"},
        {9, 0, 3, "0"},
        {9, 64ull << 20, 8, "65536 KB"},  // as many digits as fit
        {7, 64ull << 20, 5, "64 MB"},
        {9, 99999, 7, "99999"},
        {9, 100000, 5, "97 KB"},
    };
    char buf[16];
    for (const FCase& c : kCases) {
        KT_EXPECT_EQ(format_bytes(buf, c.len, c.bytes), c.result);
        KT_EXPECT_STREQ(buf, c.want);
    }
    KT_EXPECT_EQ(format_bytes(buf, 4, 1), -1);
}
