// The debugger's console: output layout (lazy white space, tabs, wrapping),
// paging with its keys, number formatting, and the line editor with its
// history ring, checked on what a terminal would show.

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "ddb/db_lex.h"
#include "ddb/db_output.h"
#include "ddb/tests/db_console_fixture.h"
#include "sys/systm.h"

namespace {

using ddbtest::DdbConsole;
using ddbtest::run_recovering;

using Output = DdbConsole;
using LineEditor = DdbConsole;

TEST_F(Output, WhiteSpaceIsSentOnlyBeforeVisibleText) {
    const struct {
        const char* printed;
        const char* sent;
    } cases[] = {
        {"a   \t  \n", "a\n"},
        {"a\tb", "a       b"},
        {"ab\t\tc", "ab              c"},
        {"1234567\tx", "1234567 x"},
        {"12345678\tx", "12345678        x"},
        {"\t \t|", "                |"},
        {"a\x01\x1b\x7f" "b", "ab"},  // other control characters are dropped
        {"a\007b", "a\007b"},
    };
    for (const auto& c : cases) {
        ddbtest::out.clear();
        db_output_position = db_last_non_space = 0;
        db_printf("%s", c.printed);
        EXPECT_EQ(ddbtest::out, c.sent) << c.printed;
        EXPECT_EQ(ddbtest::out.find('\t'), std::string::npos);
    }
    // The column counts the pending space; forcing it sends it.
    ddbtest::out.clear();
    db_printf("\nab  \t");
    EXPECT_EQ(db_print_position(), 8);
    EXPECT_EQ(ddbtest::out, "\nab");
    db_force_whitespace();
    EXPECT_EQ(ddbtest::out, "\nab      ");
    EXPECT_EQ(db_last_non_space, 8);
}

TEST_F(Output, TabWidthFollowsTheSetting) {
    db_tab_stop_width = 4;
    db_printf("a\tb\n");
    db_tab_stop_width = 0;  // nonsense, but settable: one column
    db_printf("a\tb\n");
    EXPECT_EQ(ddbtest::out, "a   b\na b\n");
}

TEST_F(Output, LongLinesWrapFromWidth20) {
    const std::string x25(25, 'x');
    db_max_width = 20;
    db_printf("%s\n", x25.c_str());
    EXPECT_EQ(ddbtest::out, std::string(20, 'x') + "\n" + std::string(5, 'x') + "\n");
    EXPECT_EQ(db_output_line, 2);

    ddbtest::out.clear();
    db_max_width = 19;
    db_printf("%s\n", x25.c_str());
    EXPECT_EQ(ddbtest::out, x25 + "\n");

    // Pending spaces past the width are not sent at the wrap.
    ddbtest::out.clear();
    db_max_width = 20;
    db_printf("%s  ", std::string(20, 'y').c_str());
    EXPECT_EQ(ddbtest::out, std::string(20, 'y') + "\n");
    EXPECT_EQ(db_print_position(), 2);
}

TEST_F(Output, EndLineAtTheWidth) {
    db_max_width = 10;  // no wrapping below 20, so the column can reach it
    db_printf("123456789");
    db_end_line();
    EXPECT_EQ(ddbtest::out, "123456789");
    db_printf("0");
    db_end_line();
    EXPECT_EQ(ddbtest::out, "1234567890\n");
    EXPECT_EQ(db_print_position(), 0);
}

// What each page shows: lines printed, then the pause and its erasure.
std::string lines(int from, int to) {
    std::string s;
    for (int i = from; i <= to; i++) s += "L" + std::to_string(i) + "\n";
    return s;
}
const std::string more = "--db_more--" + std::string(11, '\b') + std::string(11, ' ') + std::string(11, '\b');

void print_lines(int n) {
    for (int i = 1; i <= n; i++) db_printf("L%d\n", i);
}

TEST_F(Output, PagingAfter23Lines) {
    ddbtest::keys = " ";
    print_lines(30);
    EXPECT_EQ(ddbtest::out, lines(1, 23) + more + lines(24, 30));
}

TEST_F(Output, AnotherKeyLetsOneMoreLineThrough) {
    ddbtest::keys = "x\r ";
    print_lines(30);
    EXPECT_EQ(ddbtest::out, lines(1, 23) + more + lines(24, 24) + more + lines(25, 25) + more + lines(26, 30));
}

TEST_F(Output, QuitOrContinueEndsTheCommand) {
    for (char key : {'q', 'c'}) {
        ddbtest::out.clear();
        ddbtest::keys.assign(1, key);
        ddbtest::key_pos = 0;
        db_output_line = 0;
        EXPECT_FALSE(run_recovering([] { print_lines(30); })) << key;
        EXPECT_EQ(ddbtest::out, lines(1, 23) + more) << key;
        EXPECT_EQ(db_output_line, 0);
    }
}

TEST_F(Output, PagingOffForTwoLinesOrFewer) {
    for (int max : {0, 1, 2, -5}) {
        db_max_line = max;
        db_output_line = 0;
        print_lines(60);
    }
    EXPECT_EQ(ddbtest::out.find("--db_more--"), std::string::npos);
    db_max_line = 3;
    db_output_line = 0;
    ddbtest::out.clear();
    ddbtest::keys = "  ";
    print_lines(5);
    EXPECT_EQ(ddbtest::out, lines(1, 2) + more + lines(3, 4) + more + lines(5, 5));
}

TEST_F(Output, FormatHexAndRadix) {
    const struct {
        int radix;
        int64_t v;
        bool alt;
        const char* hex;
        const char* radixed;
    } cases[] = {
        {16, 255, false, "ff", "ff"},
        {16, 255, true, "0xff", "0xff"},
        {16, -1, false, "-1", "-1"},
        {16, -255, true, "-0xff", "-0xff"},
        {10, -1, false, "-1", "-1"},
        {10, 1234, false, "4d2", "1234"},
        {8, 8, false, "8", "10"},
        {8, 8, true, "0x8", "010"},
        {8, -8, false, "-8", "-10"},
        {16, INT64_MIN, false, "-8000000000000000", "-8000000000000000"},
        {10, INT64_MIN, false, "-8000000000000000", "-9223372036854775808"},
        {10, 0x123456789ll, false, "123456789", "4886718345"},
    };
    for (const auto& c : cases) {
        db_radix = c.radix;
        char buf[32];
        EXPECT_STREQ(db_format_hex(buf, sizeof buf, c.v, c.alt), c.hex) << c.v;
        EXPECT_STREQ(db_format_radix(buf, sizeof buf, c.v, c.alt), c.radixed) << c.v;
    }
    // Cut to the buffer, always terminated.
    char small[4] = {'#', '#', '#', '#'};
    EXPECT_STREQ(db_format_hex(small, 3, 0x12345, false), "12");
    EXPECT_STREQ(db_format_hex(small, 3, -0x12345, false), "-1");
    EXPECT_STREQ(db_format_hex(small, 1, -1, false), "");
    EXPECT_EQ(small[3], '#');
    db_format_hex(small, 0, -1, false);
    EXPECT_EQ(small[0], '\0');
}

// A terminal's view of the echo: printable characters overwrite at the
// cursor, a backspace moves it left, a newline starts a line.  Returns the
// lines, trailing blanks removed.
std::vector<std::string> screen(const std::string& sent) {
    std::vector<std::string> rows(1);
    size_t col = 0;
    for (char c : sent) {
        if (c == '\n') {
            rows.emplace_back();
            col = 0;
        } else if (c == '\b') {
            if (col > 0) col--;
        } else if (c >= ' ' && c <= '~') {
            std::string& r = rows.back();
            if (r.size() <= col) r.resize(col + 1, ' ');
            r[col++] = c;
        }
    }
    for (std::string& r : rows) r.erase(r.find_last_not_of(' ') + 1);
    return rows;
}

// Types keys into a 120-byte line and returns what was accepted.
std::string type_line(const std::string& k) {
    ddbtest::keys = k;
    ddbtest::key_pos = 0;
    ddbtest::out.clear();
    db_output_line = 0;  // as the command loop does before each prompt
    int n = db_readline(db_line, DB_LINE_SIZE);
    EXPECT_EQ(db_line[n], '\0');
    return std::string(db_line, static_cast<size_t>(n));
}

// Each editing key: the line accepted, and the terminal showing exactly
// that line (after the prompt) when return is pressed.
TEST_F(LineEditor, EditingKeys) {
    const struct {
        const char* keys;
        const char* line;
    } cases[] = {
        {"abc\n", "abc"},
        {"abc\r", "abc"},
        {"abc\x01X\n", "Xabc"},
        {"abc\x01\x06Y\n", "aYbc"},
        {"abc\x02\x02\x04\n", "ac"},
        {"abc\x04\n", "abc"},
        {"abc\x01\x06\x0b\n", "a"},
        {"abc\x0b\n", "abc"},
        {"abc\x02\x02\x15" "d\n", "d"},
        {"abc\x7f\n", "ab"},
        {"abc\x02\x08\n", "ac"},
        {"ab\b\b\b\bz\n", "z"},
        {"ab\x01\x05" "c\n", "abc"},
        {"abc\x14\n", "acb"},
        {"abc\x02\x14\n", "acb"},
        {"abc\x02\x14Z\n", "acbZ"},  // the cursor ends at the end
        {"abc\x01\x14\n", "abc"},
        {"a\x14\n", "a"},
        {"abc\x02\x12" "d\n", "abdc"},
        {"a\x07\x1b\x80" "b\n", "ab"},
        {"\n", ""},
    };
    for (const auto& c : cases) {
        std::string k = c.keys;
        std::string got = type_line(k);
        std::string want = std::string(c.line) + k.back();
        EXPECT_EQ(got, want) << k;
        std::vector<std::string> rows = screen(ddbtest::out);
        ASSERT_GE(rows.size(), 2u) << k;
        // Ctrl-R shows the line again on a row of its own.
        std::string shown = k.find('\x12') == std::string::npos ? std::string("db> ") + c.line : c.line;
        shown.erase(shown.find_last_not_of(' ') + 1);
        EXPECT_EQ(rows[rows.size() - 2], shown) << k;
        EXPECT_EQ(db_print_position(), 0);
    }
}

TEST_F(LineEditor, TransposeEchoBytes) {
    type_line("abc\x14\n");
    EXPECT_EQ(ddbtest::out, "db> abc\b\bcb\n");
    type_line("abc\x02\x14\n");
    EXPECT_EQ(ddbtest::out, "db> abc\b\bcb\n");
    type_line("abc\x01\x06\x14\n");
    EXPECT_EQ(ddbtest::out, "db> abc\b\b\ba\bba\n");
}

TEST_F(LineEditor, FullLineRingsTheBell) {
    const std::string text(118, 'k');
    std::string got = type_line(text + "z\n");
    EXPECT_EQ(got, text + "\n");
    EXPECT_EQ(ddbtest::out, "db> " + text + "\007\n");
    // Inserting in the middle of a full line rings too and changes nothing.
    got = type_line(text + "\x01y\n");
    EXPECT_EQ(got, text + "\n");
}

TEST_F(LineEditor, RecalledLineIsStoredOnce) {
    type_line("first\n");
    type_line("second\n");
    EXPECT_EQ(type_line("\x10\n"), "second\n");
    EXPECT_EQ(type_line("\x10\n"), "second\n");
    // Stored once, so one line further back is the first.
    EXPECT_EQ(type_line("\x10\x10\n"), "first\n");
    // An older line recalled is stored again as the newest ...
    EXPECT_EQ(type_line("\x10\n"), "first\n");
    EXPECT_EQ(type_line("\x10\x10\n"), "second\n");
    // ... and so is an edited recall.
    EXPECT_EQ(type_line("\x10X\n"), "secondX\n");
    EXPECT_EQ(type_line("\x10\n"), "secondX\n");
    EXPECT_EQ(type_line("\x10\x10\n"), "second\n");
    EXPECT_EQ(type_line("\x10\x10\x10\x0e\n"), "secondX\n");
    // Next past the newest leaves the line empty; with nothing browsed it
    // does nothing.
    EXPECT_EQ(type_line("\x10\x0e\n"), "\n");
    EXPECT_EQ(type_line("typed\x0e\n"), "typed\n");
    // The screen shows the recalled line.
    EXPECT_EQ(type_line("\x10\x10\n"), "secondX\n");
    EXPECT_EQ(screen(ddbtest::out)[0], "db> secondX");
}

// Lines wrap round the ring and push the oldest out; a line that could
// not be recalled after storing is not stored at all.
TEST_F(LineEditor, HistoryRingWrapsAndKeepsWhatFits) {
    const std::string a(45, 'a'), b(45, 'b'), c(45, 'c'), d(45, 'd');
    for (const std::string& s : {a, b, c, d}) type_line(s + "\n");
    EXPECT_EQ(type_line("\x10\n"), d + "\n");
    EXPECT_EQ(type_line("\x10\x10\n"), c + "\n");
    // Further back only what is left of older lines; never more than a line.
    for (int n = 3; n < 8; n++) {
        std::string got = type_line(std::string(static_cast<size_t>(n), '\x10') + "\n");
        EXPECT_LE(got.size(), 100u) << n;
    }

    type_line("keep\n");
    const std::string too_long(99, 'L');
    type_line(too_long + "\n");
    EXPECT_EQ(type_line("\x10\n"), "keep\n");
    const std::string longest(98, 'M');
    type_line(longest + "\n");
    EXPECT_EQ(type_line("\x10\n"), longest + "\n");
    EXPECT_EQ(type_line("\x10\x0e\x10\n"), longest + "\n");
}

TEST_F(LineEditor, TinyBuffers) {
    char buf[2];
    EXPECT_EQ(db_readline(buf, 1), 0);
    ddbtest::keys = "ab\n";
    EXPECT_EQ(db_readline(buf, 2), 1);
    EXPECT_EQ(buf[0], '\n');
    EXPECT_EQ(buf[1], '\0');
}

}  // namespace

namespace {

// Seeded random key strokes, editing keys and history keys among them:
// whatever is typed, the line stays within its buffer and the terminal
// shows exactly the accepted text.
TEST_F(LineEditor, RandomKeysKeepLineAndScreenInStep) {
    uint32_t seed = 0x5eed1234;
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) & 0xffff;
    };
    const char special[] = {1, 2, 4, 5, 6, 8, 11, 14, 16, 18, 20, 21, 127, 7, 27, 0};
    SCOPED_TRACE("seed 0x5eed1234");
    for (int round = 0; round < 2000; round++) {
        std::string k;
        int n = static_cast<int>(next() % 160);
        for (int i = 0; i < n; i++) {
            uint32_t r = next();
            k += r % 4 == 0 ? special[r / 4 % sizeof special] : static_cast<char>(' ' + r / 4 % 95);
        }
        k += '\n';
        std::string got = type_line(k);
        ASSERT_GE(got.size(), 1u) << round;
        ASSERT_LE(got.size(), 119u) << round;
        std::string text = got.substr(0, got.size() - 1);
        std::vector<std::string> rows = screen(ddbtest::out);
        ASSERT_GE(rows.size(), 2u);
        std::string shown = k.find('\x12') == std::string::npos ? "db> " + text : text;
        shown.erase(shown.find_last_not_of(' ') + 1);
        ASSERT_EQ(rows[rows.size() - 2], shown) << "round " << round;
    }
}

}  // namespace
