// Emulated instructions of the vt100 emulation's output, profiled by
// tools/bench-kernel.sh on wsemul_vt100_output: a screenful of text
// written to a cleared screen (bench.vt100_text; target at most 150 per
// byte) and line feeds on the last row (bench.vt100_lf, on bench_vt100_lf; at
// most 1,500 each).  The screen is a cheap text buffer of the bench's own whose
// rows are a ring, so that a scroll of the whole screen moves its origin
// as a display's start address would, and the emulation's own work is
// what is measured.
#include "dev/wscons/wsemul_vt100var.h"
#include "lib/libkern/libkern.h"
#include "sys/ktest.h"

namespace {

constexpr int kRows = 25, kCols = 80;

struct BenchScreen {
    uint16_t cells[kRows * kCols];
    int top;  // the ring's first row
    int cursor;
    long scrolls;
};
BenchScreen bench_screen;

inline uint16_t* bench_row(BenchScreen* s, int r) {
    int i = s->top + r;
    if (i >= kRows) i -= kRows;
    return &s->cells[i * kCols];
}

void b_cursor(void* c, int on, int row, int col) {
    static_cast<BenchScreen*>(c)->cursor = on ? row * kCols + col : -1;
}
int b_mapchar(void*, int uni, unsigned int* glyph) {
    *glyph = uni < 0x100 ? uni : '?';
    return uni < 0x100 ? 5 : 0;
}
void b_putchar(void* c, int row, int col, unsigned int glyph, long attr) {
    bench_row(static_cast<BenchScreen*>(c), row)[col] = static_cast<uint16_t>(glyph | attr << 8);
}
void b_copycols(void* c, int row, int src, int dst, int n) {
    uint16_t* p = bench_row(static_cast<BenchScreen*>(c), row);
    libkern::memmove(p + dst, p + src, n * sizeof(uint16_t));
}
void b_erasecols(void* c, int row, int start, int n, long attr) {
    uint16_t* p = bench_row(static_cast<BenchScreen*>(c), row) + start;
    const uint16_t v = static_cast<uint16_t>(' ' | attr << 8);
    for (int i = 0; i < n; ++i) p[i] = v;
}
void b_copyrows(void* c, int src, int dst, int n) {
    auto* s = static_cast<BenchScreen*>(c);
    if (src == 1 && dst == 0 && n == kRows - 1) {
        // The whole screen up by one: the old first row becomes the last.
        s->top = s->top + 1 == kRows ? 0 : s->top + 1;
        s->scrolls++;
        return;
    }
    if (dst < src) {
        for (int i = 0; i < n; ++i) libkern::memcpy(bench_row(s, dst + i), bench_row(s, src + i), kCols * 2);
    } else {
        for (int i = n - 1; i >= 0; --i) libkern::memcpy(bench_row(s, dst + i), bench_row(s, src + i), kCols * 2);
    }
}
void b_eraserows(void* c, int start, int n, long attr) {
    for (int r = start; r < start + n; ++r) b_erasecols(c, r, 0, kCols, attr);
}
int b_allocattr(void*, int fg, int bg, int flags, long* attr) {
    *attr = fg | bg << 4 | ((flags & 0x02) ? 0x08 : 0);
    return 0;
}

const struct wsdisplay_emulops bench_ops = {
    b_cursor, b_mapchar, b_putchar, b_copycols, b_erasecols, b_copyrows, b_eraserows, b_allocattr, nullptr,
};

const struct wsscreen_type bench_type = {"80x25", kCols, kRows, &bench_ops, 8, 16, WSSCREEN_WSCOLORS | WSSCREEN_HILIT, nullptr};

void* bench_attach() {
    libkern::memset(&bench_screen, 0, sizeof(bench_screen));
    return wsemul_vt100_attach(0, &bench_type, &bench_screen, 0, 0, nullptr, 0x07);
}

void bench_detach(void* e) {
    unsigned int r, c;
    wsemul_vt100_detach(e, &r, &c);
}

}  // namespace

// One line feed on the last row: profiled apart from the set-up's output.
extern "C" __attribute__((noinline)) void bench_vt100_lf(void* e) {
    static const unsigned char lf = '\n';
    wsemul_vt100_output(e, &lf, 1, 0);
}

KTEST(bench, vt100_text) {
    static unsigned char text[24 * kCols];
    for (unsigned int i = 0; i < sizeof(text); ++i) text[i] = static_cast<unsigned char>(' ' + i % 95);
    void* e = bench_attach();
    for (int k = 0; k < 10; ++k) {
        wsemul_vt100_resetop(e, WSEMUL_CLEARSCREEN);
        wsemul_vt100_output(e, text, sizeof(text), 0);
    }
    // The last byte landed at the end of row 23, and nothing scrolled.
    KT_EXPECT_EQ(bench_row(&bench_screen, 23)[kCols - 1] & 0xff, static_cast<int>(' ' + (sizeof(text) - 1) % 95));
    KT_EXPECT_EQ(bench_screen.scrolls, 0);
    bench_detach(e);
}

KTEST(bench, vt100_lf) {
    void* e = bench_attach();
    static const unsigned char home_last[] = "\033[25;1Hx";
    wsemul_vt100_output(e, home_last, sizeof(home_last) - 1, 0);
    for (int k = 0; k < 1000; ++k) bench_vt100_lf(e);
    KT_EXPECT_EQ(bench_screen.scrolls, 1000);
    bench_detach(e);
}
