// Text-cell operations of PC-style displays: a screen draws into video
// memory while it is visible and into its backing store otherwise.

#include "dev/ic/pcdisplayvar.h"

#include "dev/wscons/wsdisplay_ioctl.h"
#include "dev/wscons/wsdisplayvar.h"
#include "lib/libkern/libkern.h"

namespace {

inline struct pcdisplayscreen* screen_of(void* id) { return static_cast<struct pcdisplayscreen*>(id); }

inline int cells(const struct pcdisplayscreen* scr) { return scr->type->ncols * scr->type->nrows; }

// The CRTC's cursor location register value that puts it off screen.
constexpr int kCursorOff = 0x3fff;

// A cell range lies inside the screen.  The display layer clips what it
// passes; this keeps a stray request from writing past the screen.
inline bool range_ok(const struct pcdisplayscreen* scr, int off, int n) {
    // Comparing n with the cells left after off avoids an overflow in off + n. On an 80x25 screen
    // offset 1990 allows 10 cells and refuses 11; an empty range at the very end passes.
    return off >= 0 && n >= 0 && n <= cells(scr) - off;
}

// Callers must have checked off. It counts cells, so it is doubled for video memory, where
// dispoffset is in bytes, but indexes mem directly. An inactive screen without a backing store
// drops the write.
void write_cell(struct pcdisplayscreen* scr, int off, uint16_t cell) {
    struct pcdisplay_handle* ph = scr->hdl;
    if (scr->active)
        bus_space_write_2(ph->ph_memt, ph->ph_memh, static_cast<bus_size_t>(scr->dispoffset + off * 2), cell);
    else if (scr->mem != nullptr)
        scr->mem[off] = cell;
}

uint16_t read_cell(const struct pcdisplayscreen* scr, int off) {
    const struct pcdisplay_handle* ph = scr->hdl;
    if (scr->active)
        return bus_space_read_2(ph->ph_memt, ph->ph_memh, static_cast<bus_size_t>(scr->dispoffset + off * 2));
    return scr->mem != nullptr ? scr->mem[off] : 0;
}

// Both ranges are checked before anything moves, so a bad request copies nothing. Source and
// destination overlap when text scrolls, and both branches copy correctly then.
void copy_cells(struct pcdisplayscreen* scr, int src, int dst, int n) {
    if (!range_ok(scr, src, n) || !range_ok(scr, dst, n)) return;
    struct pcdisplay_handle* ph = scr->hdl;
    if (scr->active)
        bus_space_copy_region_2(ph->ph_memt, ph->ph_memh, static_cast<bus_size_t>(scr->dispoffset + src * 2),
                                ph->ph_memh, static_cast<bus_size_t>(scr->dispoffset + dst * 2),
                                static_cast<bus_size_t>(n));
    else if (scr->mem != nullptr)
        libkern::memmove(&scr->mem[dst], &scr->mem[src], static_cast<size_t>(n) * 2);
}

void fill_cells(struct pcdisplayscreen* scr, int off, int n, long fillattr) {
    if (!range_ok(scr, off, n)) return;
    // A blank is a space with the attribute in the high byte: attribute 0x07 gives 0x0720.
    const uint16_t cell = static_cast<uint16_t>(0x20 | (fillattr & 0xff) << 8);
    struct pcdisplay_handle* ph = scr->hdl;
    if (scr->active)
        bus_space_set_region_2(ph->ph_memt, ph->ph_memh, static_cast<bus_size_t>(scr->dispoffset + off * 2), cell,
                               static_cast<bus_size_t>(n));
    else if (scr->mem != nullptr)
        for (int i = 0; i < n; i++) scr->mem[off + i] = cell;
}

// The cell offset of a request record, or -1 outside the screen.
int wschar_offset(const struct pcdisplayscreen* scr, const struct wsdisplay_char* c) {
    const uint32_t off = static_cast<uint32_t>(c->row) * static_cast<uint32_t>(scr->type->ncols) +
                         static_cast<uint32_t>(c->col);
    // Negative rows or columns wrap to large values, which fail too.
    if (off >= static_cast<uint32_t>(cells(scr))) return -1;
    return static_cast<int>(off);
}

}  // namespace

// With existing set, the cursor becomes an underline on the font's last two scan lines, 14 and 15
// for a 16-line font. Otherwise the shape is left as it is.
void pcdisplay_cursor_init(struct pcdisplayscreen* scr, int existing) {
    if (existing) {
        const int fh = scr->type->fontheight;
        pcdisplay_6845_write(scr->hdl, 0x0a, static_cast<uint8_t>(fh - 2));
        pcdisplay_6845_write(scr->hdl, 0x0b, static_cast<uint8_t>(fh - 1));
    }
    scr->cursoron = 1;
}

void pcdisplay_cursor(void* id, int on, int row, int col) {
    struct pcdisplayscreen* scr = screen_of(id);
    // The state is recorded for a hidden screen too, though only a visible one may touch the CRTC,
    // which has a single cursor.
    scr->cursoron = on;
    scr->cursorrow = row;
    scr->cursorcol = col;
    if (!scr->active) return;
    // The CRTC counts cells from the start of text memory, so the byte offset is halved. With
    // dispoffset 4000 and 80 columns, row 2, column 10 is 160 + 10 + 2000 = 2170, or 0x087a,
    // written as 0x08 and then 0x7a.
    const int pos = on ? row * scr->type->ncols + col + scr->dispoffset / 2 : kCursorOff;
    pcdisplay_6845_write(scr->hdl, 0x0e, static_cast<uint8_t>(pos >> 8));
    pcdisplay_6845_write(scr->hdl, 0x0f, static_cast<uint8_t>(pos));
}

void pcdisplay_putchar(void* id, int row, int col, unsigned int c, long attr) {
    struct pcdisplayscreen* scr = screen_of(id);
    // The column needs its own test, because one past the edge would still give a valid offset, in
    // the next row. A row that is too large is caught by the offset test.
    if (row < 0 || col < 0 || col >= scr->type->ncols) return;
    const int off = row * scr->type->ncols + col;
    if (off >= cells(scr)) return;
    // The character must fit in eight bits, or it would run into the attribute.
    write_cell(scr, off, static_cast<uint16_t>(c | static_cast<unsigned>(attr) << 8));
    scr->visibleoffset = scr->dispoffset;
}

void pcdisplay_copycols(void* id, int row, int srccol, int dstcol, int ncols) {
    struct pcdisplayscreen* scr = screen_of(id);
    const int w = scr->type->ncols;
    // These tests keep both spans inside one row, which copy_cells cannot see. An ncols wider than
    // the row makes w - ncols negative and is refused as well; rows past the bottom are left to
    // copy_cells.
    if (row < 0 || srccol < 0 || dstcol < 0 || ncols < 0 || srccol > w - ncols || dstcol > w - ncols) return;
    copy_cells(scr, row * w + srccol, row * w + dstcol, ncols);
}

void pcdisplay_erasecols(void* id, int row, int startcol, int ncols, long fillattr) {
    struct pcdisplayscreen* scr = screen_of(id);
    const int w = scr->type->ncols;
    if (row < 0 || startcol < 0 || ncols < 0 || startcol > w - ncols) return;
    fill_cells(scr, row * w + startcol, ncols, fillattr);
}

// Rows are contiguous, so one cell copy moves them all. Scrolling an 80x25 screen up a line copies
// 24 * 80 = 1920 cells from offset 80 to 0. A count running past the bottom is refused whole, not
// shortened.
void pcdisplay_copyrows(void* id, int srcrow, int dstrow, int nrows) {
    struct pcdisplayscreen* scr = screen_of(id);
    const int w = scr->type->ncols;
    if (srcrow < 0 || dstrow < 0 || nrows < 0) return;
    copy_cells(scr, srcrow * w, dstrow * w, nrows * w);
}

void pcdisplay_eraserows(void* id, int startrow, int nrows, long fillattr) {
    struct pcdisplayscreen* scr = screen_of(id);
    const int w = scr->type->ncols;
    if (startrow < 0 || nrows < 0) return;
    fill_cells(scr, startrow * w, nrows * w, fillattr);
}

int pcdisplay_getwschar(struct pcdisplayscreen* scr, struct wsdisplay_char* c) {
    const int off = wschar_offset(scr, c);
    if (off < 0) return -1;
    const uint16_t cell = read_cell(scr, off);
    c->letter = cell & 0xff;
    // The attribute holds three foreground bits, bright, three background bits and blink, from low
    // to high. Cell 0x9e41 reads as letter 0x41, foreground 6, background 1, bright and blinking.
    c->foreground = (cell >> 8) & 7;
    c->background = (cell >> 12) & 7;
    c->flags = static_cast<uint8_t>(((cell & 0x0800) != 0 ? WSDISPLAY_CHAR_BRIGHT : 0) |
                                    ((cell & 0x8000) != 0 ? WSDISPLAY_CHAR_BLINK : 0));
    return 0;
}

int pcdisplay_putwschar(struct pcdisplayscreen* scr, struct wsdisplay_char* c) {
    const int off = wschar_offset(scr, c);
    if (off < 0) return -1;
    // This is the inverse of pcdisplay_getwschar: foreground 6 with bright gives 14, background 1
    // with blink gives 9, and together they make attribute 0x9e. Masking the colours to three bits
    // keeps them from setting either flag.
    const unsigned fg = (c->foreground & 7u) | ((c->flags & WSDISPLAY_CHAR_BRIGHT) != 0 ? 8u : 0u);
    const unsigned bg = (c->background & 7u) | ((c->flags & WSDISPLAY_CHAR_BLINK) != 0 ? 8u : 0u);
    write_cell(scr, off, static_cast<uint16_t>(c->letter | (fg | bg << 4) << 8));
    scr->visibleoffset = scr->dispoffset;
    return 0;
}
