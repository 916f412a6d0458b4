/*
 * Keeps a text screen in memory so that tests can read back what an emulation drew. The emulation
 * gets the operations through the table in the Grid's screen type and passes the Grid itself back
 * as their cookie. Operations that change cells check their whole range first, and a bad one is
 * counted in out_of_range and changes nothing, so a test can run on and look at the count at the
 * end. The text helpers turn the stored glyphs into UTF-8 for comparing whole rows.
 */
#include "dev/wscons/tests/wsemul_grid.h"

#include <algorithm>
#include <cerrno>

namespace {

Grid* G(void* c) {
    return static_cast<Grid*>(c);
}

bool in_row(Grid* g, int r) {
    return r >= 0 && r < g->rows;
}

void g_cursor(void* c, int on, int row, int col) {
    Grid* g = G(c);
    // Unlike the drawing operations, a bad position is still recorded after being counted, and it
    // counts even when the cursor is being turned off.
    if (!in_row(g, row) || col < 0 || col >= g->cols) g->out_of_range++;
    g->cursor_on = on != 0;
    g->cursor_row = row;
    g->cursor_col = col;
}

int g_mapchar(void* c, int uni, unsigned int* glyph) {
    Grid* g = G(c);
    g->mapchar_calls++;
    if (std::find(g->missing.begin(), g->missing.end(), uni) != g->missing.end() || uni < 0) {
        *glyph = '?';
        return 0;
    }
    *glyph = static_cast<unsigned int>(uni);
    return 5;
}

void g_putchar(void* c, int row, int col, unsigned int glyph, long attr) {
    Grid* g = G(c);
    if (!in_row(g, row) || col < 0 || col >= g->cols) {
        g->out_of_range++;
        return;
    }
    g->at(row, col) = {glyph, attr};
}

void g_copycols(void* c, int row, int src, int dst, int n) {
    Grid* g = G(c);
    if (!in_row(g, row) || n < 0 || src < 0 || dst < 0 || src + n > g->cols || dst + n > g->cols) {
        g->out_of_range++;
        return;
    }
    // The copy through tmp keeps overlapping runs intact: moving 3 cells of "abcd" from 0 to 1
    // gives "aabc", where a forward copy in place would give "aaaa".
    std::vector<GridCell> tmp(g->cells.begin() + row * g->cols + src, g->cells.begin() + row * g->cols + src + n);
    std::copy(tmp.begin(), tmp.end(), g->cells.begin() + row * g->cols + dst);
}

void g_erasecols(void* c, int row, int start, int n, long attr) {
    Grid* g = G(c);
    if (!in_row(g, row) || n < 0 || start < 0 || start + n > g->cols) {
        g->out_of_range++;
        return;
    }
    for (int i = 0; i < n; ++i) g->at(row, start + i) = {' ', attr};
}

void g_copyrows(void* c, int src, int dst, int n) {
    Grid* g = G(c);
    if (n < 0 || src < 0 || dst < 0 || src + n > g->rows || dst + n > g->rows) {
        g->out_of_range++;
        return;
    }
    std::vector<GridCell> tmp(g->cells.begin() + src * g->cols, g->cells.begin() + (src + n) * g->cols);
    std::copy(tmp.begin(), tmp.end(), g->cells.begin() + dst * g->cols);
}

void g_eraserows(void* c, int start, int n, long attr) {
    Grid* g = G(c);
    if (n < 0 || start < 0 || start + n > g->rows) {
        g->out_of_range++;
        return;
    }
    for (int r = start; r < start + n; ++r)
        for (int i = 0; i < g->cols; ++i) g->at(r, i) = {' ', attr};
}

int g_allocattr(void* c, int fg, int bg, int flags, long* attr) {
    Grid* g = G(c);
    if (g->allocattr_fails) return EINVAL;
    // Attribute flags and screen capabilities are separate sets of bits, so each flag is first
    // turned into the capability it needs. On a screen with just WSSCREEN_HILIT, asking for hilit
    // and blink leaves WSSCREEN_BLINK over, and the call fails with *attr untouched.
    const int need = ((flags & WSATTR_REVERSE) ? WSSCREEN_REVERSE : 0) | ((flags & WSATTR_HILIT) ? WSSCREEN_HILIT : 0) |
                     ((flags & WSATTR_BLINK) ? WSSCREEN_BLINK : 0) |
                     ((flags & WSATTR_UNDERLINE) ? WSSCREEN_UNDERLINE : 0) |
                     ((flags & WSATTR_WSCOLORS) ? WSSCREEN_WSCOLORS : 0);
    if ((need & ~g->caps) != 0) return EINVAL;
    if (fg < 0 || fg > 7 || bg < 0 || bg > 7) return EINVAL;
    *attr = Grid::make_attr(fg, bg, flags);
    return 0;
}

const struct wsdisplay_emulops kGridOps = {
    g_cursor, g_mapchar, g_putchar, g_copycols, g_erasecols, g_copyrows, g_eraserows, g_allocattr, nullptr,
};

}  // namespace

Grid::Grid(int r, int c, int cp) : rows(r), cols(c), caps(cp), cells(static_cast<size_t>(r) * c) {
    type_ = {};
    type_.name = "grid";
    type_.ncols = c;
    type_.nrows = r;
    type_.textops = &kGridOps;
    type_.fontwidth = 8;
    type_.fontheight = 16;
    type_.capabilities = cp;
}

// Does no range check of its own; the operations above check before they call it.
GridCell& Grid::at(int r, int c) {
    return cells[static_cast<size_t>(r) * cols + c];
}

// Encodes up to three bytes, so 0xe9 becomes c3 a9 and 0x20ac becomes e2 82 ac; from 0x10000 on
// the result is a single '?'. A row's text can thus be longer in bytes than its columns.
std::string utf8(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xc0 | cp >> 6);
        s += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xe0 | cp >> 12);
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        s += '?';
    }
    return s;
}

std::string Grid::row_text(int r) const {
    std::string s;
    for (int c = 0; c < cols; ++c) s += utf8(cells[static_cast<size_t>(r) * cols + c].glyph);
    return s;
}

std::string Grid::all_text() const {
    std::string s;
    for (int r = 0; r < rows; ++r) s += row_text(r) + "\n";
    return s;
}
