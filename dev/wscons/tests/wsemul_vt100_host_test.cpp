// The vt100 emulation over a recording screen.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dev/wscons/tests/wsemul_grid.h"
#include "dev/wscons/tests/wsemul_host_env.h"
#include "dev/wscons/wsemul_vt100var.h"

namespace {

// Attach reads the capabilities through the screen type, so they decide how a rendition is drawn.
// With every bit set, the attribute in a cell has the same flags as the one asked for; tests of
// the fitting pass a smaller mask.
constexpr int kAllCaps = WSSCREEN_WSCOLORS | WSSCREEN_REVERSE | WSSCREEN_HILIT | WSSCREEN_BLINK | WSSCREEN_UNDERLINE;

// Owns a screen and the emulator attached to it. The destructor body detaches while g still
// exists, which matters because the emulator was given g's cookie. Tests read edp directly to
// check state that never reaches the grid.
class Term {
public:
    explicit Term(int rows = 25, int cols = 80, int caps = kAllCaps) : g(rows, cols, caps) {
        edp = static_cast<wsemul_vt100_emuldata*>(
            wsemul_vt100_attach(0, g.type(), g.cookie(), 0, 0, &g, Grid::make_attr(7, 0, 0)));
    }
    ~Term() {
        unsigned int r, c;
        // A test that detaches by itself must set edp to null, or the record would be detached
        // twice here.
        if (edp != nullptr) wsemul_vt100_detach(edp, &r, &c);
    }
    // The length is passed explicitly, so no terminator is needed and a string may be cut
    // anywhere, even inside an escape sequence. A nonzero kernel marks the bytes as a kernel
    // message, which is drawn in kernattr and does not take part in the user's sequence.
    void put(const std::string& s, int kernel = 0) {
        wsemul_vt100_output(edp, reinterpret_cast<const unsigned char*>(s.data()), s.size(), kernel);
    }
    uint32_t glyph(int r, int c) { return g.at(r, c).glyph; }
    long attr(int r, int c) { return g.at(r, c).attr; }

    Grid g;
    wsemul_vt100_emuldata* edp;
};

// TearDown looks only at the fixture's own t. A test that builds t2, or a local t that hides this
// one, has to check out_of_range on that object itself.
class vt100 : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(t.g.out_of_range, 0) << "an operation reached outside the screen"; }
    Term t;
};

}  // namespace

TEST_F(vt100, AttachColourScreenDrawsKernelMessagesGreen) {
    Term t;
    EXPECT_EQ(t.edp->defattr, Grid::make_attr(7, 0, WSATTR_WSCOLORS));
    EXPECT_EQ(t.edp->kernattr, Grid::make_attr(2, 0, WSATTR_WSCOLORS));
    EXPECT_EQ(t.edp->flags, 0x060);
    // These two pick which of the four chartab_G sets the lower and the upper half of the byte
    // range use: G0 for plain bytes, G2 for bytes with the high bit. A null entry, as in G0, means
    // that bytes are drawn as they are.
    EXPECT_EQ(t.edp->chartab0, 0);
    EXPECT_EQ(t.edp->chartab1, 2);
    EXPECT_EQ(t.edp->chartab_G[0], nullptr);
    EXPECT_EQ(t.edp->chartab_G[1], t.edp->nrctab);
    EXPECT_EQ(t.edp->chartab_G[2], t.edp->isolatin1tab);
    EXPECT_EQ(t.edp->chartab_G[3], t.edp->isolatin1tab);
    // Both kinds of output share one cursor, so the user's character lands in column 1, right
    // after the kernel's. Only the attribute differs.
    t.put("k", 1);
    t.put("u");
    EXPECT_EQ(t.attr(0, 0), t.edp->kernattr);
    EXPECT_EQ(t.attr(0, 1), t.edp->defattr);
    // Reset's tab stops are every eighth column.
    for (int i = 0; i < 80; ++i) EXPECT_EQ(t.edp->tabs[i] != 0, i != 0 && i % 8 == 0) << i;
}

TEST_F(vt100, AttachWhereTheDriverRefusesAttributesKeepsItsDefault) {
    Grid g(25, 80, kAllCaps);
    // This has to be set before the attach, since the attach is what allocates both attributes.
    // When that fails, the last attach argument, 0x77, serves for user and kernel output alike,
    // while the logical defaults below stay at foreground 7 with no flags.
    g.allocattr_fails = true;
    auto* edp = static_cast<wsemul_vt100_emuldata*>(wsemul_vt100_attach(0, g.type(), g.cookie(), 0, 0, &g, 0x77));
    EXPECT_EQ(edp->defattr, 0x77);
    EXPECT_EQ(edp->kernattr, 0x77);
    EXPECT_EQ(edp->msgattrs_default_fg, 7);
    EXPECT_EQ(edp->msgattrs_default_attrs, 0);
    unsigned int r, c;
    wsemul_vt100_detach(edp, &r, &c);
}

TEST_F(vt100, DetachReturnsTheCursorAndFreesEverything) {
    // The fixture's t already holds its memory at this point, so the difference measured at the
    // end belongs to the inner Term alone. The inner block makes sure that Term is gone before the
    // comparison.
    const long before = g_kmem_outstanding;
    {
        Term t;
        t.put("\033[4;9H");
        unsigned int r, c;
        wsemul_vt100_detach(t.edp, &r, &c);
        // Keeps the destructor from detaching again. The row and column returned are zero-based:
        // the sequence 4;9 comes back as 3 and 8.
        t.edp = nullptr;
        EXPECT_EQ(r, 3u);
        EXPECT_EQ(c, 8u);
    }
    EXPECT_EQ(g_kmem_outstanding, before);
}

// Filling the last column does not move to the next line at once. The cursor stays on column 79
// with VTFL_LASTCHAR set, and the wrap happens only when another printable character arrives, so a
// line of exactly 80 characters leaves no blank line behind.
TEST_F(vt100, PendingWrapAfterAFullLine) {
    t.put(std::string(80, 'a'));
    EXPECT_EQ(t.edp->crow, 0u);
    EXPECT_EQ(t.edp->ccol, 79u);
    EXPECT_TRUE(t.edp->flags & VTFL_LASTCHAR);
    EXPECT_EQ(t.g.cursor_row, 0);
    EXPECT_EQ(t.g.cursor_col, 79);
    t.put("b");
    EXPECT_EQ(t.glyph(1, 0), 'b');
    EXPECT_EQ(t.glyph(0, 79), 'a');
    EXPECT_EQ(t.edp->ccol, 1u);
}

TEST_F(vt100, PendingWrapIsCancelledOrKept) {
    // Each row shows whether the sequence ends the pending wrap. For the line feed: 80 characters
    // leave the cursor at row 0, column 79, the feed moves it to row 1, and X then wraps first and
    // lands at row 2, column 0. Had the wrap been dropped, X would be at row 1, column 79.
    struct Case {
        const char* after;  // sent after 80 characters, then "X"
        int row, col;       // where X lands
    } cases[] = {
        {"", 1, 0},
        {"\r", 0, 0},
        {"\b", 0, 78},
        {"\033[D", 0, 78},
        {"\033[1;1H", 0, 0},
        {"\033E", 1, 0},       // column 0 and a new line: no second wrap
        {"\033[?7l", 0, 79},   // without auto-wrap the last column is overwritten
        // Every cursor move ends it, where the move leaves the cursor.
        {"\033[A", 0, 79},
        {"\033[B", 1, 79},
        {"\033[C", 0, 79},
        {"\033[5C", 0, 79},
        {"\t", 0, 79},
        {"\0338", 0, 79},      // nothing saved: no move, but no wrap either
        {"\0337\0338", 0, 79},  // restored into the last column, without the wrap
        // Line feed and index move the line, not the cursor: the wrap
        // still comes.
        {"\n", 2, 0},
        {"\033D", 2, 0},
    };
    for (const Case& c : cases) {
        Term t2;
        t2.put(std::string(80, 'a') + c.after + "X");
        EXPECT_EQ(t2.glyph(c.row, c.col), 'X') << "after " << testing::PrintToString(std::string(c.after));
        EXPECT_EQ(t2.g.out_of_range, 0);
    }
}

// The user's CSI is cut after its first argument digit. The kernel text must neither be taken as
// arguments nor reset the parser: KERN fills columns 2 to 5 in its own attribute, then ";5H"
// completes the sequence and z is drawn at row 1, column 4.
TEST_F(vt100, KernelMessageInsideAUserSequence) {
    t.put("ab\033[2");
    t.put("KERN", 1);
    t.put(";5Hz");
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(t.glyph(0, 2 + i), static_cast<uint32_t>("KERN"[i]));
        EXPECT_EQ(t.attr(0, 2 + i), t.edp->kernattr);
    }
    // The user's CSI 2;5H went on undisturbed.
    EXPECT_EQ(t.glyph(1, 4), 'z');
    EXPECT_EQ(t.attr(1, 4), t.edp->defattr);
}

TEST_F(vt100, EscapeInKernelOutputGoesOnlyToTheLog) {
    std::string log;
    // The hook points at a local string, so it has to be cleared again before the test returns.
    g_log_text = &log;
    t.put("\033[2J", 1);
    g_log_text = nullptr;
    EXPECT_EQ(log, "wsemul_vt100_output_c0c1: ESC in kernel output ignored\n");
    // With the ESC dropped, the rest of the sequence is ordinary text. State 0 means that no
    // sequence is left open for the next write.
    EXPECT_EQ(t.g.row_text(0).substr(0, 3), "[2J");
    EXPECT_EQ(t.edp->state, 0u);
}

TEST_F(vt100, StringsEndOnlyAtEscBackslash) {
    // The ESC followed by x is inside the string and does not end it, so "x still" is swallowed
    // with the title. Only Z, after ESC backslash, is drawn.
    t.put("\033]0;title\033x still\033\\Z");
    EXPECT_EQ(t.glyph(0, 0), 'Z');
    EXPECT_EQ(t.edp->ccol, 1u);
    EXPECT_EQ(t.edp->state, 0u);
}

TEST_F(vt100, C1BytesAreIgnoredAndControlsRunInsideSequences) {
    // The literal is split because a hex escape takes every hex digit that follows it; written
    // together, the 2 would become part of the escape.
    t.put("\x9b" "2J" "x");  // 8-bit CSI ignored: "2Jx" printed
    EXPECT_EQ(t.g.row_text(0).substr(0, 3), "2Jx");
    t.put("\r\033[\n3;4H");  // LF inside a CSI, which then completes
    EXPECT_EQ(t.edp->crow, 2u);
    EXPECT_EQ(t.edp->ccol, 3u);
}

// The region is kept as a zero-based first row and a row count, so 5;20 becomes start 4 and 16
// rows, the last being row 19. Cursor up and down stop at the region's edge when they start inside
// it: from row 9, 20 up ends at 4 and 20 down at 19. From row 21, below the region, the limit is
// the screen's last row, 24.
TEST_F(vt100, ScrollingRegionEdges) {
    struct Case {
        const char* seq;
        unsigned int start, nrows, crow;
    } cases[] = {
        {"\033[5;20r\033[A", 4, 16, 0},        // above the region: row 0 stays
        {"\033[5;5r", 0, 25, 0},               // too small: ignored
        {"\033[5;6r", 4, 2, 0},
        {"\033[2r", 1, 24, 0},                 // bottom defaults to nrows
        {"\033[0;0r", 0, 25, 0},
        {"\033[30;99r", 0, 25, 0},             // top limited to nrows: too small
        {"\033[?6h\033[5;20r", 4, 16, 4},      // origin mode: to the region's top
        {"\033[5;20r\033[10H\033[20A", 4, 16, 4},
        {"\033[5;20r\033[10H\033[20B", 4, 16, 19},
        {"\033[5;20r\033[22H\033[9B", 4, 16, 24},   // below the region: to the last row
    };
    for (const Case& c : cases) {
        Term t2;
        t2.put(c.seq);
        EXPECT_EQ(t2.edp->scrreg_startrow, c.start) << testing::PrintToString(std::string(c.seq));
        EXPECT_EQ(t2.edp->scrreg_nrows, c.nrows) << testing::PrintToString(std::string(c.seq));
        EXPECT_EQ(t2.edp->crow, c.crow) << testing::PrintToString(std::string(c.seq));
    }
}

TEST_F(vt100, LineFeedScrollsOnlyTheRegion) {
    // The region covers rows 1 to 23, and "last" is written on its bottom row. The line feed there
    // moves "last" up to row 22 and blanks row 23, while row 0 and row 24 lie outside and keep
    // their text.
    t.put("top\033[25;1Hbottom\033[2;24r\033[24;1Hlast\n");
    EXPECT_EQ(t.g.row_text(0).substr(0, 3), "top");
    EXPECT_EQ(t.g.row_text(24).substr(0, 6), "bottom");
    EXPECT_EQ(t.g.row_text(22).substr(0, 4), "last");
    EXPECT_EQ(t.g.row_text(23).substr(0, 4), "    ");
    // Reverse index at the region's top scrolls it down.
    t.put("\033[2;1Hsecond\033M");
    // "second" was written on row 1, the region's top, and the reverse index pushed it down to row
    // 2. The cursor itself does not move.
    EXPECT_EQ(t.g.row_text(2).substr(0, 6), "second");
    EXPECT_EQ(t.edp->crow, 1u);
}

TEST_F(vt100, SelectGraphicRendition) {
    const int C = WSATTR_WSCOLORS;
    // Two results are checked: the attribute allocated for the cell and the logical flags kept in
    // attrflags. Arguments take effect from left to right, so 31;42;0;33 loses both colours at the
    // 0 and ends as 3 on 0. The codes 38, 99 and 48 change nothing.
    struct Case {
        const char* seq;
        long drawn;  // attribute of the next character
        int attrflags;
    } cases[] = {
        {"\033[1m", Grid::make_attr(7, 0, C | WSATTR_HILIT), C | WSATTR_HILIT},
        {"\033[0;1m", Grid::make_attr(7, 0, C | WSATTR_HILIT), C | WSATTR_HILIT},
        {"\033[1;0m", Grid::make_attr(7, 0, C), C},
        {"\033[1;4;5;7m", Grid::make_attr(7, 0, C | 0x0f), C | 0x0f},
        {"\033[1;4;22;24m", Grid::make_attr(7, 0, C), C},
        {"\033[31;42m", Grid::make_attr(1, 2, C), C},
        {"\033[31;42;0;33m", Grid::make_attr(3, 0, C), C},
        {"\033[38;99;48m", Grid::make_attr(7, 0, C), C},
        {"\033[m", Grid::make_attr(7, 0, C), C},
    };
    for (const Case& c : cases) {
        Term t2;
        // A rendition draws nothing by itself; the x is there to carry it into cell (0, 0).
        t2.put(std::string(c.seq) + "x");
        EXPECT_EQ(t2.attr(0, 0), c.drawn) << testing::PrintToString(std::string(c.seq));
        EXPECT_EQ(t2.edp->attrflags, c.attrflags) << testing::PrintToString(std::string(c.seq));
    }
}

TEST_F(vt100, RenditionIsFittedToTheScreen) {
    const int C = WSATTR_WSCOLORS;
    // On a colour screen that has only colours, each rendition is replaced by colours or dropped.
    // Reverse swaps the pair, so 34;7 turns 4 on 0 into 0 on 4; highlight becomes foreground 1,
    // underline becomes background 3, and blink disappears.
    struct Case {
        int caps;
        const char* seq;
        long drawn;
    } cases[] = {
        // Colour without reverse: the colours swap instead, never EINVAL.
        {WSSCREEN_WSCOLORS, "\033[7m", Grid::make_attr(0, 7, C)},
        {WSSCREEN_WSCOLORS, "\033[1m", Grid::make_attr(1, 0, C)},
        {WSSCREEN_WSCOLORS, "\033[4m", Grid::make_attr(7, 3, C)},
        {WSSCREEN_WSCOLORS, "\033[5m", Grid::make_attr(7, 0, C)},
        {WSSCREEN_WSCOLORS, "\033[34;7m", Grid::make_attr(0, 4, C)},
        // Monochrome: colours and missing renditions are dropped.
        {WSSCREEN_REVERSE, "\033[7;1;31m", Grid::make_attr(1, 0, WSATTR_REVERSE)},
        {0, "\033[7;4m", Grid::make_attr(0, 0, 0)},
    };
    for (const Case& c : cases) {
        Term t(25, 80, c.caps);
        t.put(std::string(c.seq) + "x");
        EXPECT_EQ(t.attr(0, 0), c.drawn) << c.caps << " " << testing::PrintToString(std::string(c.seq));
        // The logical rendition is kept as asked.
        EXPECT_EQ(t.g.out_of_range, 0);
    }
    // The fitting affects only what is drawn. The cell would be 0 on 7 without a reverse bit, as
    // in the first case, yet attrflags must still hold WSATTR_REVERSE.
    Term t(25, 80, WSSCREEN_WSCOLORS);
    t.put("\033[7m");
    EXPECT_EQ(t.edp->attrflags, C | WSATTR_REVERSE);
}

TEST_F(vt100, Answers) {
    // Cursor reports are one-based, and in origin mode they count from the region's top. With the
    // region starting at row 4, 3;7H puts the cursor on screen row 6; the report says 3;7 while
    // origin mode is on and 7;7 once it is turned off, so turning it off must not move the cursor
    // here.
    struct Case {
        const char* seq;
        const char* answer;
    } cases[] = {
        {"\033[c", "\033[?62;6c"},
        {"\033[0c", "\033[?62;6c"},
        {"\033[1c", ""},
        {"\033[>c", "\033[>24;20;0c"},
        {"\033[5n", "\033[0n"},
        {"\033[?15n", "\033[?13n"},
        {"\033[?25n", "\033[?21n"},
        {"\033[?26n", "\033[?27;1n"},
        {"\033[7n", ""},
        {"\033[3;7H\033[6n", "\033[3;7R"},
        {"\033[5;20r\033[?6h\033[3;7H\033[6n", "\033[3;7R"},
        {"\033[5;20r\033[3;7H\033[6n", "\033[3;7R"},
        {"\033[5;20r\033[?6h\033[3;7H\033[?6l\033[6n", "\033[7;7R"},
        {"\033[&u", "\033P0!u%5\033\\"},
        {"\033[2$p\033[?7$p", ""},
        {"\033[2$w", "\033P2$u9/17/25/33/41/49/57/65/73\033\\"},
        {"\033[1$w", ""},
    };
    for (const Case& c : cases) {
        Term t2;
        t2.put(c.seq);
        EXPECT_EQ(t2.g.answers, c.answer) << testing::PrintToString(std::string(c.seq));
    }
}

TEST_F(vt100, TabStopRestoreAndReport) {
    // A restore replaces all stops instead of adding to them. Column numbers are one-based; 0 and
    // 500 are outside the 80 columns and are dropped, and 80/x3/ still yields both numbers,
    // reported in column order. The 20-digit number is larger than 64 bits can hold and must not
    // wrap round into a valid column.
    struct Case {
        const char* restore;
        const char* report;
    } cases[] = {
        {"1/9/17", "\033P2$u1/9/17\033\\"},
        {"0/500", "\033P2$u\033\\"},
        {"80/x3/", "\033P2$u3/80\033\\"},
        {"", "\033P2$u\033\\"},
        {"99999999999999999999/2", "\033P2$u2\033\\"},
    };
    for (const Case& c : cases) {
        Term t2;
        t2.put(std::string("\033P2$t") + c.restore + "\033\\\033[2$w");
        EXPECT_EQ(t2.g.answers, c.report) << c.restore;
    }
    // Stops at columns 0, 8 and 16 only: HT from 0 goes to 8, then 16, then
    // the last column.
    Term t2;
    // The first tab goes from column 0 to 8. After A the cursor is at 9 and goes to 16, and after
    // B no stop is left, so C lands in the last column.
    t2.put("\033P2$t1/9/17\033\\\tA\tB\tC");
    EXPECT_EQ(t2.glyph(0, 8), 'A');
    EXPECT_EQ(t2.glyph(0, 16), 'B');
    EXPECT_EQ(t2.glyph(0, 79), 'C');
}

TEST_F(vt100, TabReportOfAWideScreenIsComplete) {
    Term t(10, 300);
    std::string expect = "\033P2$u";
    for (int i = 0; i < 300; ++i) {
        // Sets a stop in the current column and steps right, so all 300 columns get one. The
        // report then needs 792 digits and 299 slashes, far more than that of an 80-column screen.
        t.put("\033H\033[C");
        expect += (i ? "/" : "") + std::to_string(i + 1);
    }
    expect += "\033\\";
    t.put("\033[2$w");
    EXPECT_EQ(t.g.answers, expect);
}

TEST_F(vt100, RestoreStringLongerThanTheBufferIsCut) {
    Term t;
    std::string s = "\033P2$t";
    // The first 85 groups of three bytes fill 255, so byte 256 is the 4 of the next "40". The cut
    // string therefore sets column 4 as well as 40, and the final 7 is never seen.
    for (int i = 0; i < 100; ++i) s += "40/";  // 300 bytes: the 256 kept end inside a "40"
    s += "7\033\\\033[2$w";
    t.put(s);
    EXPECT_EQ(t.g.answers, "\033P2$u4/40\033\\");
}

TEST_F(vt100, AbandonedRestoreIsNotAppliedByALaterString) {
    // The restore string is left through the second ESC, without its ESC backslash. The terminator
    // of the later OSC string must not apply the old restore, neither with the 5 nor with 1/2/3,
    // so the report still lists the stops set by reset.
    t.put("\033P2$t5\033\033x\033]1/2/3\033\\\033[2$w");
    EXPECT_EQ(t.g.answers, "\033P2$u9/17/25/33/41/49/57/65/73\033\\");
}

TEST_F(vt100, TabsAndTabClear) {
    t.put("\tA\033[3g\033[1;1H\tB");
    EXPECT_EQ(t.glyph(0, 8), 'A');
    EXPECT_EQ(t.glyph(0, 79), 'B');
    // A stop is set in column 4 and reached from column 0 by C. After it is cleared at the same
    // column, the next tab finds no stop and D goes to the last column.
    t.put("\033[2;5H\033H\033[2;1H\tC\033[2;5H\033[g\033[2;1H\tD");
    EXPECT_EQ(t.glyph(1, 4), 'C');
    EXPECT_EQ(t.glyph(1, 79), 'D');
}

TEST_F(vt100, WithoutTablesTabsGoToMultiplesOfEightAndSetsAreAscii) {
    // Must be set before the Term is built, since the tables are allocated during the attach. It
    // is a global, so it is put back once the Term is gone, or later tests would run without
    // tables too.
    g_kmem_fail_nonblock = 1;
    {
        Term t;
        EXPECT_EQ(t.edp->tabs, nullptr);
        EXPECT_EQ(t.edp->dblwid, nullptr);
        // Every feature that needs a table is used once without it. The tab from column 75 would
        // go to 80 and is held at 79. Y leaves a wrap pending, so the q and the bracket that
        // follow appear at the start of row 1. The final tab clear has no table to change and must
        // do nothing.
        t.put("ab\tX\033[1;76H\tY\033#6\033P2$t1\033\\\033[2$w\033(0q\033-K\016[\033H\033[g");
        EXPECT_EQ(t.glyph(0, 8), 'X');
        EXPECT_EQ(t.glyph(0, 79), 'Y');
        EXPECT_EQ(t.g.answers, "\033P2$u\033\\");
        // The designations name missing tables: the bytes themselves are drawn.
        EXPECT_EQ(t.g.row_text(1).substr(0, 2), "q[");
        EXPECT_EQ(t.g.out_of_range, 0);
    }
    g_kmem_fail_nonblock = 0;
}

// A designation only fills one of G0 to G3; a shift decides which of them is used. That is why
// German in G1 has no effect until the \016. Bytes with the high bit go through the other half:
// with G1 selected there, 0xf1 is looked up as 0x71, the q that gives the line glyph 0x2500.
TEST_F(vt100, CharacterSets) {
    struct Case {
        const char* seq;
        uint32_t glyph;
    } cases[] = {
        {"\033-K\016[", 0x00c4},     // German in G1, shifted in
        {"\033-K[", '['},            // G0 is still ASCII
        {"\033)A\033-R\016@", 0x00e0},
        {"\033-%6\016[", 0x00c3},    // Portuguese
        {"\016#", 0x00a3},           // British after reset
        {"\033(0q", 0x2500},
        {"\033(0_", 0x00a0},
        {"\033(>Q", 0x03a8},
        {"\033(<i", 0x00e9},
        {"\033(%5i", 0x00e9},
        {"\033(0\033(Bq", 'q'},
        {"\xe9", 0x00e9},            // GR is G2, Latin-1
        {"\033)0\033~\xf1", 0x2500}, // GR = G1
        {"\033*0\033nq", 0x2500},    // GL = G2
        {"\033+>\033OQ", 0x03a8},   // single shift of G3
        {"\033+>\033OQQ", 'Q'},      // the shift lasts one character
    };
    for (const Case& c : cases) {
        Term t2;
        t2.put(c.seq);
        // The cursor is one past the last character drawn, so the check works whether a case
        // prints one character or two.
        const int col = static_cast<int>(t2.edp->ccol) - 1;
        EXPECT_EQ(t2.glyph(0, col), c.glyph) << testing::PrintToString(std::string(c.seq));
    }
}

TEST_F(vt100, CharactersTheFontLacksGetItsPlaceholder) {
    Grid g(25, 80, kAllCaps);
    // The tables are filled from the font during the attach, so the missing glyph has to be named
    // first. The grid answers with a question mark for it.
    g.missing = {0x2500};
    auto* edp = static_cast<wsemul_vt100_emuldata*>(wsemul_vt100_attach(0, g.type(), g.cookie(), 0, 0, &g, 0));
    const unsigned char s[] = "\033(0q";
    wsemul_vt100_output(edp, s, 4, 0);
    EXPECT_EQ(g.at(0, 0).glyph, static_cast<uint32_t>('?'));
    // A font change refills the tables.
    g.missing.clear();
    wsemul_vt100_resetop(edp, WSEMUL_SYNCFONT);
    // Sends only the q again. It still comes out as line drawing, so WSEMUL_SYNCFONT must refill
    // the tables without undoing the designation of G0.
    wsemul_vt100_output(edp, s + 3, 1, 0);
    EXPECT_EQ(g.at(0, 1).glyph, 0x2500u);
    unsigned int r, c;
    wsemul_vt100_detach(edp, &r, &c);
}

// On a double-width row ccol counts characters, and the screen column is ccol shifted left by dw.
// Character i moves to column 2i with a blank after it, while ccol stays at 10, so K is drawn in
// column 20. The largest ccol is 39, which is where 80G and 99C both stop.
TEST_F(vt100, DoubleWidthLines) {
    t.put("ABCDEFGHIJ\033#6");
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(t.glyph(0, 2 * i), static_cast<uint32_t>('A' + i));
        EXPECT_EQ(t.glyph(0, 2 * i + 1), static_cast<uint32_t>(' '));
    }
    EXPECT_EQ(t.edp->dw, 1);
    EXPECT_EQ(t.edp->ccol, 10u);
    t.put("K\033[80G");
    EXPECT_EQ(t.glyph(0, 20), 'K');
    t.put("\033[99CZ");
    EXPECT_EQ(t.glyph(0, 78), 'Z');  // logical column 39
    t.put("\033#5");
    EXPECT_EQ(t.g.row_text(0).substr(0, 12), "ABCDEFGHIJK ");
    EXPECT_EQ(t.glyph(0, 39), 'Z');
    EXPECT_EQ(t.edp->dw, 0);
}

TEST_F(vt100, DoubleWidthSecondHalfIsLost) {
    std::string line;
    for (int i = 0; i < 80; ++i) line += static_cast<char>('0' + i % 40 + (i >= 40 ? 0 : 0));
    // Only 40 characters of double width fit on 80 columns, so the row keeps characters 0 to 39 of
    // the original line.
    t.put(line + "\033[1;1H\033#3");
    for (int i = 0; i < 40; ++i) EXPECT_EQ(t.glyph(0, 2 * i), static_cast<uint32_t>(line[i]));
}

TEST_F(vt100, DoubleWidthMarksScrollWithTheirRows) {
    // The line feed on the last row scrolls the whole screen, and dblwid has to move with the
    // text: the mark goes from row 1 to row 0. If it stayed behind, the spread text would be
    // treated as single width.
    t.put("\033[2;1H\033#6dbl\033[25;1H\n");
    EXPECT_TRUE(t.edp->dblwid[0]);
    EXPECT_FALSE(t.edp->dblwid[1]);
    EXPECT_EQ(t.glyph(0, 0), 'd');
    EXPECT_EQ(t.glyph(0, 2), 'b');
    t.put("\033[1;1HX");
    // dw mirrors the mark of the row the cursor is on and is taken up again when the cursor moves
    // there.
    EXPECT_EQ(t.edp->dw, 1);
    t.put("\033[J");
    EXPECT_EQ(t.edp->dblwid[0], 1);  // the cursor's row keeps its mark
    t.put("\033[2J");
    EXPECT_EQ(t.edp->dblwid[0], 0);
    EXPECT_EQ(t.edp->dw, 0);
}

TEST_F(vt100, RestoringTheCursorFromADoubleWidthRowStaysOnScreen) {
    // Column 70 is saved on a single-width row and restored from a double-width one. dw must
    // follow the restored row: with dw still 1, the column would be 70 * 2 = 140, outside the
    // screen. The second half goes the other way, where saved column 19 is drawn at 38.
    t.put("\033[1;71H\0337\033[2;1H\033#6\033[2;30H\0338X");
    EXPECT_EQ(t.glyph(0, 70), 'X');
    EXPECT_EQ(t.edp->dw, 0);
    t.put("\033[2;20H\0337\033[1;1H\0338Y");
    EXPECT_EQ(t.glyph(1, 38), 'Y');
}

TEST_F(vt100, SaveAndRestoreCursorState) {
    // Colour, character set and position are all changed between save and restore, so the q shows
    // that each one came back: the line glyph in colour 1 at row 4, column 5.
    t.put("\033[31m\033(0\033[5;6H\0337\033[m\033(B\033[1;1H\0338q");
    EXPECT_EQ(t.glyph(4, 5), 0x2500u);
    EXPECT_EQ(Grid::attr_fg(t.attr(4, 5)), 1);
    Term t2;
    t2.put("\033[3;3H\0338Z");  // nothing saved: no restore
    EXPECT_EQ(t2.glyph(2, 2), 'Z');
}

TEST_F(vt100, AlignmentPattern) {
    t.put("\033[5;5H\033#8");
    for (int r = 0; r < 25; ++r) EXPECT_EQ(t.g.row_text(r), std::string(80, 'E'));
    EXPECT_EQ(t.edp->crow, 0u);
    EXPECT_EQ(t.edp->ccol, 0u);
}

TEST_F(vt100, EditingSequences) {
    // Erasing up to the cursor includes the cursor's own cell, so 1K blanks three cells from
    // column 2. Counts larger than the rest of the line are cut, as 99P shows. The last two cases
    // show that insert mode shifts the rest of the line and that 4l returns to overwriting.
    struct Case {
        const char* seq;  // after "abcdefgh" on row 0 and "row1" on row 1, cursor at (0,2)
        const char* row0;
        const char* row1;
    } cases[] = {
        {"\033[2@", "ab  cdefgh", "row1      "},
        {"\033[@", "ab cdefgh ", "row1      "},
        {"\033[3P", "abfgh     ", "row1      "},
        {"\033[99P", "ab        ", "row1      "},
        {"\033[3X", "ab   fgh  ", "row1      "},
        {"\033[K", "ab        ", "row1      "},
        {"\033[1K", "   defgh  ", "row1      "},
        {"\033[2K", "          ", "row1      "},
        {"\033[?1K", "   defgh  ", "row1      "},
        {"\033[J", "ab        ", "          "},
        {"\033[1J", "   defgh  ", "row1      "},
        {"\033[L", "          ", "abcdefgh  "},
        {"\033[M", "row1      ", "          "},
        {"\033[4h!", "ab!cdefgh ", "row1      "},
        {"\033[4h\033[4l!", "ab!defgh  ", "row1      "},
    };
    for (const Case& c : cases) {
        Term t2;
        t2.put(std::string("abcdefgh\r\nrow1\033[1;3H") + c.seq);
        EXPECT_EQ(t2.g.row_text(0).substr(0, 10), c.row0) << testing::PrintToString(std::string(c.seq));
        EXPECT_EQ(t2.g.row_text(1).substr(0, 10), c.row1) << testing::PrintToString(std::string(c.seq));
        EXPECT_EQ(t2.g.out_of_range, 0);
    }
}

TEST_F(vt100, CharacterEditingOnAFullLineKeepsEveryCell) {
    std::string line;
    // Gives 80 different printable characters, so a cell that was shifted wrongly or lost cannot
    // go unnoticed.
    for (int i = 0; i < 80; ++i) line += static_cast<char>('!' + i);
    // The counts are limited to the cells from the cursor to the end of the row: 9 inserted at
    // column 77 become 3, and 3 deleted at column 78 become 2. The move in each sequence also ends
    // the wrap left by the full line.
    struct Case {
        const char* seq;
        std::string row;
    } cases[] = {
        {"\033[1;1H\033[3@", "   " + line.substr(0, 77)},
        {"\033[1;78H\033[9@", line.substr(0, 77) + "   "},
        {"\033[1;1H\033[3P", line.substr(3) + "   "},
        {"\033[1;79H\033[3P", line.substr(0, 78) + "  "},
        {"\033[1;80H\033[X", line.substr(0, 79) + " "},
    };
    for (const Case& c : cases) {
        Term t2;
        t2.put(line + c.seq);
        EXPECT_EQ(t2.g.row_text(0), c.row) << testing::PrintToString(std::string(c.seq));
    }
}

TEST_F(vt100, InsertAndDeleteLinesOnlyInsideTheRegion) {
    // The region is rows 1 and 2. An insert with the cursor on row 0 is ignored; one of 5 lines on
    // row 1 is cut to the 2 rows of the region and leaves r3 alone. The region itself must be the
    // same afterwards.
    t.put("r0\r\nr1\r\nr2\r\nr3\033[2;3r\033[1;1H\033[L");
    EXPECT_EQ(t.g.row_text(0).substr(0, 2), "r0");  // outside: nothing
    t.put("\033[2;1H\033[5L");
    EXPECT_EQ(t.g.row_text(1).substr(0, 2), "  ");
    EXPECT_EQ(t.g.row_text(2).substr(0, 2), "  ");
    EXPECT_EQ(t.g.row_text(3).substr(0, 2), "r3");
    EXPECT_EQ(t.edp->scrreg_startrow, 1u);
    EXPECT_EQ(t.edp->scrreg_nrows, 2u);
}

TEST_F(vt100, CursorMovementIsClamped) {
    // Zero counts as one. 4294967295 is the largest 32-bit value and must not overflow into a move
    // to the left. Of twelve arguments the first two still give row 0, column 1. In origin mode
    // the limit is the region's last row, here row 9.
    struct Case {
        const char* seq;
        unsigned int row, col;
    } cases[] = {
        {"\033[99;99H", 24, 79}, {"\033[0;0H", 0, 0},   {"\033[5;5H\033[99A", 0, 4},
        {"\033[5;5H\033[99D", 4, 0}, {"\033[99C", 0, 79}, {"\033[99B", 24, 0},
        {"\033[4294967295C", 0, 79}, {"\033[65536;1H", 24, 0},
        {"\033[1;2;3;4;5;6;7;8;9;10;11;12H", 0, 1},
        {"\033[?6h\033[3;10r\033[99;1H", 9, 0},
    };
    for (const Case& c : cases) {
        Term t2;
        t2.put(c.seq);
        EXPECT_EQ(t2.edp->crow, c.row) << testing::PrintToString(std::string(c.seq));
        EXPECT_EQ(t2.edp->ccol, c.col) << testing::PrintToString(std::string(c.seq));
    }
}

TEST_F(vt100, ModesAndCursorVisibility) {
    t.put("\033[?25l");
    EXPECT_FALSE(t.g.cursor_on);
    // Drawing moves the cursor but must not show it again while it is hidden.
    t.put("ab");
    EXPECT_FALSE(t.g.cursor_on);
    t.put("\033[?25h");
    EXPECT_TRUE(t.g.cursor_on);
    EXPECT_EQ(t.g.cursor_col, 2);
    t.put("\033[?1h\033=\033[?42h");
    EXPECT_EQ(t.edp->flags & (VTFL_APPLCURSOR | VTFL_APPLKEYPAD | VTFL_NATCHARSET),
              VTFL_APPLCURSOR | VTFL_APPLKEYPAD | VTFL_NATCHARSET);
    // One sequence may name several modes: 1 and 42 are both cleared by it. Modes 2 to 5 must
    // leave the flags as they are, which the exact comparison below proves.
    t.put("\033[?1;42l\033>\033[?2;3;4;5h");
    EXPECT_EQ(t.edp->flags, VTFL_DECAWM | VTFL_CURSORON);
}

TEST_F(vt100, FullResetClearsModesAndScreen) {
    t.put("text\033[?6h\033[4h\033[5;10r\033[1m\033(0\016\033c");
    EXPECT_EQ(t.edp->flags, VTFL_DECAWM | VTFL_CURSORON);
    EXPECT_EQ(t.edp->scrreg_nrows, 25u);
    EXPECT_EQ(t.edp->chartab0, 0);
    EXPECT_EQ(t.g.row_text(0), std::string(80, ' '));
    // Before the reset, G0 was line drawing, G1 was shifted in and the text was highlighted. A
    // plain q in defattr shows that all of it is gone.
    t.put("q");
    EXPECT_EQ(t.glyph(0, 0), 'q');
    EXPECT_EQ(t.attr(0, 0), t.edp->defattr);
}

TEST_F(vt100, ResetOperations) {
    t.put("hello\033[4h");
    wsemul_vt100_resetop(t.edp, WSEMUL_CLEARSCREEN);
    EXPECT_EQ(t.g.row_text(0), std::string(80, ' '));
    EXPECT_EQ(t.g.cursor_row, 0);
    EXPECT_EQ(t.g.cursor_col, 0);
    EXPECT_TRUE(t.edp->flags & VTFL_INSERTMODE);  // modes stay
    wsemul_vt100_resetop(t.edp, WSEMUL_RESET);
    EXPECT_FALSE(t.edp->flags & VTFL_INSERTMODE);
    // An operation number that is neither of the two used above only has to return.
    wsemul_vt100_resetop(t.edp, 7);
}

TEST_F(vt100, BellAndSequencesSplitAcrossWrites) {
    t.put("\a");
    EXPECT_EQ(t.g.bells, 1);
    // Each byte arrives in a call of its own, so the parser state and the arguments collected so
    // far have to live in the record between calls.
    for (char c : std::string("\033[3;4H")) t.put(std::string(1, c));
    EXPECT_EQ(t.edp->crow, 2u);
    EXPECT_EQ(t.edp->ccol, 3u);
}

TEST_F(vt100, ConsoleBeforeAttachDrawsBytesAsGlyphs) {
    Grid g(25, 80, kAllCaps);
    // At this stage the console uses a static record, with no tables and nobody to send answers or
    // bells to. Bytes are drawn directly, starting at row 3, column 0.
    void* c = wsemul_vt100_cnattach(g.type(), g.cookie(), 0, 3, 0);
    EXPECT_EQ(c, &wsemul_vt100_console_emuldata);
    const unsigned char s[] = "\xe9\033[c\a";
    wsemul_vt100_output(c, s, sizeof(s) - 1, 0);
    EXPECT_EQ(g.at(3, 0).glyph, 0xe9u);
    EXPECT_EQ(g.answers, "");
    EXPECT_EQ(g.bells, 0);
    const long before = g_kmem_outstanding;
    // Attaching as console continues with the same record and cursor, so the next byte lands in
    // column 1. From here on requests are answered.
    void* c2 = wsemul_vt100_attach(1, g.type(), g.cookie(), 0, 0, &g, 0);
    EXPECT_EQ(c2, c);
    wsemul_vt100_output(c, reinterpret_cast<const unsigned char*>("\xe9\033[c"), 4, 0);
    EXPECT_EQ(g.at(3, 1).glyph, 0xe9u);
    EXPECT_EQ(g.answers, "\033[?62;6c");
    unsigned int r, col;
    wsemul_vt100_detach(c, &r, &col);
    EXPECT_EQ(g_kmem_outstanding, before);  // the static record stays
    EXPECT_EQ(r, 3u);
}

TEST_F(vt100, KeysymTranslation) {
    Term t;
    // Each row gives a keysym, extra flags and the bytes it sends. In application mode the
    // keypad's letter is the keysym's low byte plus 0x40: 0x39 gives 0x79, y, and 0x0d gives 0x4d,
    // M. Keysym 0xf220 is an exception and sends nothing.
    struct Case {
        keysym_t ks;
        int flags;
        const char* sends;
        int len;
    } cases[] = {
        {0x0061, 0, "a", 1},
        {0x00e9, 0, "\xe9", 1},
        // Beyond ISO Latin-1 there is no byte to send: never the low byte.
        {0x20ac, 0, "", 0},
        {0x011b, 0, "", 0},
        {0x0161, 0, "", 0},
        {0x0370, 0, "", 0},
        {0xf800, 0, "", 0},
        // Only the keypad's keysyms carry a character: void is no NUL.
        {0xf500, 0, "", 0},
        {0xf109, 0, "", 0},
        {0xf300, 0, "\033[11~", 5},
        {0xf313, 0, "\033[34~", 5},
        {0xf345, 0, "\033[17~", 5},
        {0xf291, 0, "\033OP", 3},
        {0xf294, 0, "\033OS", 3},
        {0xf20d, 0, "\r", 1},
        {0xf20d, VTFL_APPLKEYPAD, "\033OM", 3},
        {0xf230, 0, "0", 1},
        {0xf239, VTFL_APPLKEYPAD, "\033Oy", 3},
        {0xf22f, VTFL_APPLKEYPAD, "\033Oo", 3},
        {0xf220, VTFL_APPLKEYPAD, "", 0},
        {0xf38a, 0, "\033[28~", 5},
        {0xf38c, 0, "\033[1~", 4},
        {0xf29f, 0, "\033[3~", 4},
        {0xf29f, VTFL_APPLKEYPAD, "\033[3~", 4},
        {0xf381, 0, "\033[7~", 4},
        {0xf29c, 0, "\033[8~", 4},
        {0xf384, 0, "\033[A", 3},
        {0xf384, VTFL_APPLCURSOR, "\033OA", 3},
        {0xf298, VTFL_APPLCURSOR, "\033OC", 3},
        {0xf386, 0, "\033[D", 3},
        {0xf3ff, 0, "", 0},
        {0xe000, VTFL_APPLKEYPAD, "", 0},
    };
    for (const Case& c : cases) {
        // The flags are overwritten for each row, so one case cannot affect the next although they
        // share a Term.
        t.edp->flags = VTFL_DECAWM | VTFL_CURSORON | c.flags;
        const char* out = nullptr;
        const int n = wsemul_vt100_translate(t.edp, c.ks, &out);
        ASSERT_EQ(n, c.len) << std::hex << c.ks;
        if (n > 0) {
            EXPECT_EQ(std::string(out, n), std::string(c.sends, c.len)) << std::hex << c.ks;
        }
    }
}

TEST_F(vt100, BadRestoreTypeIsAnInvariantBreak) {
    Term t;
    // No restore string sets this value here; it is forced so that the handler meets a type it
    // does not know. It is put back to 0 before the record is detached.
    t.edp->dcstype = 5;
    EXPECT_THROW(wsemul_vt100_handle_dcs(t.edp), std::runtime_error);
    t.edp->dcstype = 0;
}

TEST_F(vt100, RandomStreamsStayOnScreen) {
    // Seeded: a failure names its seed.
    const char alphabet[] = "\033[;?>$&!\"0123456789ABCDHJKLMPXcfghlmnr#3568()*+-./%<E=7\x0e\x0f\t\b\r\n\x9b\xe9 PKt\\]x";
    for (unsigned seed = 1; seed <= 200; ++seed) {
        unsigned s = seed;
        // The sizes run from 7 to 26 rows and from 10 to 99 columns, so clamping and regions are
        // tried on small and odd screens too.
        Term t(7 + seed % 20, 10 + seed % 90);
        std::string in;
        for (int i = 0; i < 2000; ++i) {
            s = s * 1103515245 + 12345;
            in += alphabet[(s >> 16) % (sizeof(alphabet) - 1)];
        }
        t.put(in);
        // The same bytes again as kernel output, starting from whatever region, modes and open
        // sequence the user stream left behind.
        t.put(in, 1);
        ASSERT_EQ(t.g.out_of_range, 0) << "seed " << seed;
        ASSERT_LT(t.edp->crow, t.edp->nrows) << "seed " << seed;
        // ccol counts characters, so it has to be shifted by dw to compare it with the real width
        // of the screen.
        ASSERT_LT(t.edp->ccol << t.edp->dw, t.edp->ncols) << "seed " << seed;
    }
}
