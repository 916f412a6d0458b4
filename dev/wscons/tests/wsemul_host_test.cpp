// The emulation registry and the dumb emulation over a recording screen.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "dev/wscons/tests/wsemul_grid.h"
#include "dev/wscons/tests/wsemul_host_env.h"
#include "dev/wscons/wsemulvar.h"

namespace {

// Gives each test a dumb emulation on a blank screen of 4 rows and 10 columns. The Grid is passed
// twice, as the cookie for drawing and as the one for answers and bells. The destructor's range
// check covers this Grid alone, so a test that makes its own has to check that one itself.
class wsemul : public ::testing::Test {
protected:
    wsemul() : g(4, 10, 0) {
        edp = wsemul_dumb_attach(0, g.type(), g.cookie(), 0, 0, &g, 0x5a);
    }
    ~wsemul() override {
        unsigned int r, c;
        wsemul_dumb_detach(edp, &r, &c);
        EXPECT_EQ(g.out_of_range, 0);
    }
    void put(const std::string& s) {
        wsemul_dumb_output(edp, reinterpret_cast<const unsigned char*>(s.data()), s.size(), 0);
    }
    Grid g;
    void* edp;
};

}  // namespace

TEST_F(wsemul, PickByName) {
    EXPECT_EQ(wsemul_pick(nullptr), &wsemul_vt100_ops);
    EXPECT_EQ(wsemul_pick("vt100"), &wsemul_vt100_ops);
    EXPECT_EQ(wsemul_pick("dumb"), &wsemul_dumb_ops);
    // A name must match in full: neither a shorter nor a longer one finds vt100.
    EXPECT_EQ(wsemul_pick("vt10"), nullptr);
    EXPECT_EQ(wsemul_pick("vt1000"), nullptr);
    EXPECT_EQ(wsemul_pick(""), nullptr);
    EXPECT_STREQ(wsemul_conf[0]->name, "vt100");
    EXPECT_STREQ(wsemul_conf[1]->name, "dumb");
    EXPECT_EQ(wsemul_conf[2], nullptr);
    // The unused slots are empty.
    EXPECT_EQ(wsemul_vt100_ops.spare1, nullptr);
    EXPECT_EQ(wsemul_dumb_ops.spare2, nullptr);
}

TEST_F(wsemul, RuntimeEmulationsCountTheirUsers) {
    static const struct wsemul_ops mine = {"mine", nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr};
    // A run-time emulation may shadow a built-in name; it is searched first.
    static const struct wsemul_ops shadow = {"dumb", nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, nullptr};
    // Taken after the fixture has attached, so the difference at the end comes from this test's
    // adds and removes alone.
    const long before = g_kmem_outstanding;
    EXPECT_EQ(wsemul_remove(&mine), ENOENT);
    EXPECT_EQ(wsemul_add(&mine), 0);
    EXPECT_EQ(wsemul_add(&shadow), 0);
    // A successful pick also counts a user, so the remove below is refused with EBUSY until a drop
    // balances it. The same holds for shadow, picked under the name dumb.
    EXPECT_EQ(wsemul_pick("mine"), &mine);
    EXPECT_EQ(wsemul_pick("dumb"), &shadow);
    EXPECT_EQ(wsemul_remove(&mine), EBUSY);
    wsemul_drop(&mine);
    wsemul_drop(&wsemul_vt100_ops);  // built in: no effect
    EXPECT_EQ(wsemul_remove(&mine), 0);
    EXPECT_EQ(wsemul_pick("mine"), nullptr);
    EXPECT_EQ(wsemul_remove(&shadow), EBUSY);
    wsemul_drop(&shadow);
    EXPECT_EQ(wsemul_remove(&shadow), 0);
    EXPECT_EQ(wsemul_pick("dumb"), &wsemul_dumb_ops);
    EXPECT_EQ(wsemuls, nullptr);
    EXPECT_EQ(g_kmem_outstanding, before);
}


TEST_F(wsemul, DumbDrawsEveryOtherByteAsItsGlyph) {
    put("a\033[2Jb\xe9");
    EXPECT_EQ(g.at(0, 0).glyph, 'a');
    // The dumb emulation knows no escape sequences, so ESC takes a cell of its own in column 1.
    // The seven bytes fill columns 0 to 6 and leave the cursor on 7.
    EXPECT_EQ(g.at(0, 1).glyph, 0x1bu);
    EXPECT_EQ(g.at(0, 2).glyph, '[');
    EXPECT_EQ(g.at(0, 6).glyph, 0xe9u);
    EXPECT_EQ(g.at(0, 6).attr, 0x5a);
    EXPECT_TRUE(g.cursor_on);
    EXPECT_EQ(g.cursor_col, 7);
}

TEST_F(wsemul, DumbControls) {
    // The expected row and column are where detach reports the cursor. After eight letters the
    // next tab stop would be 16, so the tab ends on the last column, 9. \013 moves up one row and
    // stops at row 0. Eleven letters wrap after the tenth, so the k is drawn at row 1, column 0,
    // and the cursor ends on column 1.
    struct Case {
        const char* in;
        int row, col;
    } cases[] = {
        {"abc\b", 0, 2},   {"\b", 0, 0},       {"\t", 0, 8},        {"abcdefgh\t", 0, 9},
        {"abcdefghi\t", 0, 9},  // the last column: nowhere
        {"\n\n\013", 1, 0}, {"\013", 0, 0},     {"ab\r", 0, 0},      {"abcdefghijk", 1, 1},
        {"\n\n\n\n\n", 3, 0},
    };
    for (const Case& c : cases) {
        Grid g2(4, 10, 0);
        void* e = wsemul_dumb_attach(0, g2.type(), g2.cookie(), 0, 0, &g2, 0);
        wsemul_dumb_output(e, reinterpret_cast<const unsigned char*>(c.in), std::string(c.in).size(), 1);
        unsigned int r, col;
        wsemul_dumb_detach(e, &r, &col);
        EXPECT_EQ(static_cast<int>(r), c.row) << testing::PrintToString(std::string(c.in));
        EXPECT_EQ(static_cast<int>(col), c.col) << testing::PrintToString(std::string(c.in));
        EXPECT_EQ(g2.out_of_range, 0);
    }
}

TEST_F(wsemul, DumbTabOnTheLastColumnErasesNothing) {
    Grid g(2, 10, 0);
    // The start position is given as column, then row, so the cursor begins on the Q's cell at row
    // 0, column 9.
    void* e = wsemul_dumb_attach(0, g.type(), g.cookie(), 9, 0, &g, 0);
    g.at(0, 9).glyph = 'Q';
    wsemul_dumb_output(e, reinterpret_cast<const unsigned char*>("\t"), 1, 0);
    EXPECT_EQ(g.at(0, 9).glyph, 'Q');
    unsigned int r, c;
    wsemul_dumb_detach(e, &r, &c);
    EXPECT_EQ(c, 9u);
}

TEST_F(wsemul, DumbScrollsAtTheBottomAndClears) {
    // The fourth line feed comes on the last row and scrolls once: r0 is lost, r1 becomes the top
    // row and row 3 is blank.
    put("r0\r\nr1\r\nr2\r\nr3\r\n");
    EXPECT_EQ(g.row_text(0).substr(0, 2), "r1");
    EXPECT_EQ(g.row_text(3).substr(0, 2), "  ");
    put("x\f");
    for (int r = 0; r < 4; ++r) EXPECT_EQ(g.row_text(r), std::string(10, ' '));
    put("\a\a");
    EXPECT_EQ(g.bells, 2);
    // The a found at row 0, column 0 below also shows that the form feed took the cursor home.
    put("abc");
    wsemul_dumb_resetop(edp, WSEMUL_RESET);  // ignored
    EXPECT_EQ(g.at(0, 0).glyph, 'a');
    wsemul_dumb_resetop(edp, WSEMUL_CLEARSCREEN);
    EXPECT_EQ(g.row_text(0), std::string(10, ' '));
    EXPECT_EQ(g.cursor_row, 0);
    EXPECT_EQ(g.cursor_col, 0);
    EXPECT_TRUE(g.cursor_on);
}

TEST_F(wsemul, DumbTranslate) {
    struct Case {
        keysym_t ks;
        int len;
        char byte;
    } cases[] = {
        {0x61, 1, 'a'},   {0xe9, 1, '\xe9'}, {0xff, 1, '\xff'}, {0x0300, 0, 0}, {0x036f, 0, 0},
        {0xe123, 0, 0},   {0xf000, 0, 0},    {0xf7ff, 0, 0},    {0x20ac, 0, 0}, {0x011b, 0, 0},
        // Plain keysyms beyond ISO Latin-1 have no byte (once their low byte).
        {0x0370, 0, 0},   {0xf800, 0, 0},    {0x1234, 0, 0},
    };
    for (const Case& c : cases) {
        const char* out = nullptr;
        // Translation needs no attached emulation, hence the null cookie. When no byte is expected
        // just the length is checked, not out. For 0x0370 the low byte alone would be 0x70, a p,
        // which must not come out.
        EXPECT_EQ(wsemul_dumb_translate(nullptr, c.ks, &out), c.len) << std::hex << c.ks;
        if (c.len == 1) {
            EXPECT_EQ(*out, c.byte) << std::hex << c.ks;
        }
    }
}

TEST_F(wsemul, DumbConsoleKeepsItsStaticRecord) {
    Grid g(4, 10, 0);
    void* c = wsemul_dumb_cnattach(g.type(), g.cookie(), 2, 1, 0);
    EXPECT_EQ(c, &wsemul_dumb_console_emuldata);
    wsemul_dumb_output(c, reinterpret_cast<const unsigned char*>("\a"), 1, 1);  // no screen yet
    // Attaching as the console returns the same static record and keeps its position: the 0, 0
    // given here is not taken over, and the x lands at row 1, column 2, as set by cnattach. Of the
    // two bells just the one after this call reaches the Grid.
    EXPECT_EQ(wsemul_dumb_attach(1, g.type(), g.cookie(), 0, 0, &g, 0), c);
    wsemul_dumb_output(c, reinterpret_cast<const unsigned char*>("\ax"), 2, 1);
    EXPECT_EQ(g.bells, 1);
    EXPECT_EQ(g.at(1, 2).glyph, 'x');
    const long before = g_kmem_outstanding;
    unsigned int r, col;
    wsemul_dumb_detach(c, &r, &col);
    // The console record is not from the allocator, so detaching it must leave the count of
    // allocations as it was.
    EXPECT_EQ(g_kmem_outstanding, before);
    EXPECT_EQ(r, 1u);
    EXPECT_EQ(col, 3u);
}
