// A recording text screen for the emulation tests: cells with their glyph
// and attribute, the cursor, the answers sent back and the bells rung,
// behind a complete set of text operations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dev/wscons/wsemulvar.h"

struct GridCell {
    uint32_t glyph = ' ';
    long attr = 0;
};

class Grid {
public:
    // Attributes are fg | bg << 4 | flags << 8; allocattr refuses (EINVAL)
    // flags the capabilities lack, and colours without WSSCREEN_WSCOLORS.
    static long make_attr(int fg, int bg, int flags) { return fg | bg << 4 | flags << 8; }
    static int attr_fg(long a) { return a & 0xf; }
    static int attr_bg(long a) { return (a >> 4) & 0xf; }
    static int attr_flags(long a) { return (a >> 8) & 0xff; }

    Grid(int rows, int cols, int caps);

    const struct wsscreen_type* type() const { return &type_; }
    void* cookie() { return this; }

    GridCell& at(int r, int c);
    // Row r as text (glyphs taken as code points, UTF-8).
    std::string row_text(int r) const;
    std::string all_text() const;

    int rows, cols, caps;
    std::vector<GridCell> cells;
    bool cursor_on = false;
    int cursor_row = -1, cursor_col = -1;
    std::string answers;
    int bells = 0;
    long fill_attr = 0;
    // Every operation that reaches a cell outside the screen is counted
    // here and ignored.
    int out_of_range = 0;
    // mapchar maps code points to themselves; those listed in `missing`
    // get the placeholder glyph 0x3f with quality 0.
    std::vector<int> missing;
    int mapchar_calls = 0;
    // Makes allocattr fail for everything (the driver offers no attributes).
    bool allocattr_fails = false;

private:
    struct wsscreen_type type_;
};

// The emulations answer and ring through these; tests look at the Grid
// that the callback cookie names.
extern std::string* g_log_text;  // the message buffer, when a test wants it

std::string utf8(uint32_t cp);
