// The early console's formatter, through its buffer form (the console form
// shares the same code).  Host and in-kernel.

#include "sys/early_cons.h"
#include "sys/ktest.h"

namespace {

struct Case {
    const char* fmt;
    unsigned arg;
    const char* want;
};

// Compares a formatted text with its expected value: length as snprintf
// reports it, and contents.
void expect_format(const char* fmt, unsigned arg, const char* want) {
    char buf[64];
    int n = early_snprintf(buf, sizeof buf, fmt, arg);
    int len = 0;
    while (want[len] != '\0') ++len;
    KT_EXPECT_EQ(n, len);
    KT_EXPECT_STREQ(buf, want);
}

}  // namespace

KTEST(early_printf, conversions) {
    static const Case kCases[] = {
        {"%u", 0, "0"},
        {"%u", 4294967295u, "4294967295"},
        {"%d", 0xffffffffu, "-1"},
        {"%d", 0x80000000u, "-2147483648"},  // the one without a positive twin
        {"%d", 123, "123"},
        {"%x", 0xdeadbeefu, "deadbeef"},
        {"%#x", 0x43415453u, "0x43415453"},
        {"%#x", 0, "0"},  // as printf: no prefix on zero
        {"%08x", 0x1fu, "0000001f"},
        {"%4u", 7, "   7"},
        {"%c", 'A', "A"},
        {"<%u>", 5, "<5>"},
        {"100%%", 0, "100%"},
        {"%q", 1, "%q"},  // unknown: shown as written
    };
    for (const Case& c : kCases) expect_format(c.fmt, c.arg, c.want);
}

KTEST(early_printf, strings_and_truncation) {
    char buf[8];
    KT_EXPECT_EQ(early_snprintf(buf, sizeof buf, "%s-%s", "ab", "cd"), 5);
    KT_EXPECT_STREQ(buf, "ab-cd");
    // Too long: the full length is still returned, the text cut and ended.
    KT_EXPECT_EQ(early_snprintf(buf, sizeof buf, "bootfile: %s", "sorvik"), 16);
    KT_EXPECT_STREQ(buf, "bootfil");
    const char* volatile none = nullptr;  // hidden from the format checker
    KT_EXPECT_EQ(early_snprintf(buf, sizeof buf, "%s", none), 6);
    KT_EXPECT_STREQ(buf, "(null)");
    // Size 1 holds only the terminator; size 0 writes nothing.
    buf[0] = 'x';
    KT_EXPECT_EQ(early_snprintf(buf, 1, "abc"), 3);
    KT_EXPECT_EQ(buf[0], '\0');
    buf[0] = 'x';
    KT_EXPECT_EQ(early_snprintf(buf, 0, "abc"), 3);
    KT_EXPECT_EQ(buf[0], 'x');
    // A lone % at the end is printed, not read past.
    const char* trailing = "ab%";
    KT_EXPECT_EQ(early_snprintf(buf, sizeof buf, trailing), 3);
    KT_EXPECT_STREQ(buf, "ab%");
}
