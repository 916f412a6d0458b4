// The vt100 emulation on the board, over a recording screen of the
// test's own that counts every operation reaching outside it: the paths
// whose arithmetic depends on the machine's 32-bit words and unsigned
// characters.
#include "dev/wscons/wsemul_vt100var.h"
#include "lib/libkern/libkern.h"
#include "sys/ktest.h"

namespace {

// Room for the largest screen used here, 50 rows of 132. cell_ok compares with rows and cols, not
// with this, so an Emul with more cells needs a larger value.
constexpr int kMaxCells = 132 * 50;

struct TestScreen {
    int rows, cols;
    uint32_t glyph[kMaxCells];
    long attr[kMaxCells];
    int outside;
};
// The one screen behind each Emul, whose constructor clears it, so two Emuls must not live at
// once.
TestScreen ts;

// Checks the n cells from col on and counts a bad run once, whatever its length. With 80 columns,
// col 79 and n 2 end at 81 and are counted, while col 80 with n 0 passes as an empty run.
bool cell_ok(TestScreen* s, int row, int col, int n = 1) {
    if (row < 0 || row >= s->rows || col < 0 || n < 0 || col + n > s->cols) {
        s->outside++;
        return false;
    }
    return true;
}

void t_cursor(void* c, int, int row, int col) {
    cell_ok(static_cast<TestScreen*>(c), row, col);
}
int t_mapchar(void*, int uni, unsigned int* glyph) {
    *glyph = static_cast<unsigned int>(uni);
    return 5;
}
void t_putchar(void* c, int row, int col, unsigned int glyph, long attr) {
    auto* s = static_cast<TestScreen*>(c);
    if (!cell_ok(s, row, col)) return;
    s->glyph[row * s->cols + col] = glyph;
    s->attr[row * s->cols + col] = attr;
}
void t_copycols(void* c, int row, int src, int dst, int n) {
    auto* s = static_cast<TestScreen*>(c);
    // The test stops at a bad source, so one call adds at most one to outside. The two runs may
    // overlap, hence memmove.
    if (!cell_ok(s, row, src, n) || !cell_ok(s, row, dst, n)) return;
    libkern::memmove(&s->glyph[row * s->cols + dst], &s->glyph[row * s->cols + src], n * sizeof(uint32_t));
    libkern::memmove(&s->attr[row * s->cols + dst], &s->attr[row * s->cols + src], n * sizeof(long));
}
void t_erasecols(void* c, int row, int start, int n, long attr) {
    auto* s = static_cast<TestScreen*>(c);
    if (!cell_ok(s, row, start, n)) return;
    for (int i = 0; i < n; ++i) {
        s->glyph[row * s->cols + start + i] = ' ';
        s->attr[row * s->cols + start + i] = attr;
    }
}
void t_copyrows(void* c, int src, int dst, int n) {
    auto* s = static_cast<TestScreen*>(c);
    if (n < 0 || src < 0 || dst < 0 || src + n > s->rows || dst + n > s->rows) {
        s->outside++;
        return;
    }
    libkern::memmove(&s->glyph[dst * s->cols], &s->glyph[src * s->cols], n * s->cols * sizeof(uint32_t));
    libkern::memmove(&s->attr[dst * s->cols], &s->attr[src * s->cols], n * s->cols * sizeof(long));
}
void t_eraserows(void* c, int start, int n, long attr) {
    auto* s = static_cast<TestScreen*>(c);
    if (n < 0 || start < 0 || start + n > s->rows) {
        s->outside++;
        return;
    }
    for (int r = start; r < start + n; ++r) t_erasecols(c, r, 0, s->cols, attr);
}
int t_allocattr(void*, int fg, int bg, int flags, long* attr) {
    *attr = fg | bg << 4 | flags << 8;
    return 0;
}

const struct wsdisplay_emulops test_ops = {
    t_cursor, t_mapchar, t_putchar, t_copycols, t_erasecols, t_copyrows, t_eraserows, t_allocattr, nullptr,
};

struct Emul {
    Emul(int rows, int cols) {
        // This also returns outside to 0, and has to come before rows and cols are set.
        libkern::memset(&ts, 0, sizeof(ts));
        ts.rows = rows;
        ts.cols = cols;
        type = {"test", cols, rows, &test_ops, 8, 16, 0x1f, nullptr};
        edp = static_cast<wsemul_vt100_emuldata*>(wsemul_vt100_attach(0, &type, &ts, 0, 0, nullptr, 0));
    }
    ~Emul() {
        unsigned int r, c;
        wsemul_vt100_detach(edp, &r, &c);
    }
    void put(const char* s) { wsemul_vt100_output(edp, reinterpret_cast<const unsigned char*>(s), libkern::strlen(s), 0); }
    void put(const unsigned char* s, unsigned int n) { wsemul_vt100_output(edp, s, n, 0); }
    uint32_t at(int r, int c) const { return ts.glyph[r * ts.cols + c]; }
    struct wsscreen_type type;
    wsemul_vt100_emuldata* edp;
};

}  // namespace

KTEST(vt100, pending_wrap_after_a_full_line) {
    Emul e(25, 80);
    for (int i = 0; i < 80; ++i) e.put("a");
    // The 80th character fills column 79 and leaves the cursor there with the wrap pending; the b
    // wraps first and lands at row 1, column 0.
    KT_EXPECT_EQ(e.edp->ccol, 79u);
    KT_EXPECT_EQ(e.edp->flags & VTFL_LASTCHAR, VTFL_LASTCHAR);
    e.put("b");
    KT_EXPECT_EQ(e.at(1, 0), static_cast<uint32_t>('b'));
    KT_EXPECT_EQ(ts.outside, 0);
}

KTEST(vt100, huge_parameters_are_clamped) {
    Emul e(25, 80);
    // 4294967295 is the largest 32-bit unsigned value, and 4294967296 would wrap to 0 in such a
    // word. The cursor must still end on the last row and column, 24 and 79 counted from 0.
    e.put("\033[4294967295C\033[4294967296;4294967295HX\033[4294967295@\033[4294967295P\033[4294967295L");
    KT_EXPECT_EQ(e.edp->crow, 24u);
    KT_EXPECT_EQ(e.edp->ccol, 79u);
    e.put("\033[1;4294967295r\033[4294967295;4294967295r\033[4294967295X\033[4294967295M");
    KT_EXPECT_EQ(ts.outside, 0);
}

KTEST(vt100, gr_bytes_and_latin1_keys) {
    Emul e(25, 80);
    const unsigned char s[] = {0xe9, 0xfc};
    e.put(s, 2);
    KT_EXPECT_EQ(e.at(0, 0), 0xe9u);
    KT_EXPECT_EQ(e.at(0, 1), 0xfcu);
    const char* out = nullptr;
    KT_ASSERT_EQ(wsemul_vt100_translate(e.edp, 0xe9, &out), 1);
    KT_EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xe9);
}

KTEST(vt100, double_width_on_a_wide_screen_stays_inside) {
    Emul e(50, 132);
    // An octal escape takes at most three digits, so \0337 is ESC 7, which saves the cursor, and
    // \0338 is ESC 8, which restores it, here across rows of different width.
    e.put("\033[50;1Hend\033#6\033[99C\033[1;1H\0337\033[50;1H\0338\033#8\033[25;1H\033#3\033[2J");
    KT_EXPECT_EQ(ts.outside, 0);
    KT_EXPECT_EQ(e.edp->dw, 0);
}

KTEST(vt100, random_streams_stay_on_screen) {
    static const char alphabet[] =
        "\033[;?>$&!0123456789ABCDHJKLMPXcfghlmnr#3568()*+-./%<E=7\x0e\x0f\t\b\r\n\x9b\xe9 PKt\\]x";
    static unsigned char in[1500];
    for (unsigned seed = 1; seed <= 20; ++seed) {
        unsigned s = seed;
        // Seed 1 gives 8 rows of 16 columns and seed 20 gives 7 of 130. A fresh Emul per seed
        // starts outside at 0 again.
        Emul e(7 + seed % 20, 10 + seed * 6);
        for (unsigned int i = 0; i < sizeof(in); ++i) {
            // Unsigned arithmetic wraps, so a seed always repeats its stream. The pick uses the
            // upper bits because the low bits of such a generator have short periods.
            s = s * 1103515245 + 12345;
            in[i] = static_cast<unsigned char>(alphabet[(s >> 16) % (sizeof(alphabet) - 1)]);
        }
        e.put(in, sizeof(in));
        KT_EXPECT_EQ(ts.outside, 0);
        KT_EXPECT_LT(e.edp->crow, e.edp->nrows);
        // On a double-width row dw is 1 and a column covers two cells: with 130 columns, ccol 64
        // becomes cell 128 and passes, while 65 becomes 130 and fails.
        KT_EXPECT_LT(e.edp->ccol << e.edp->dw, e.edp->ncols);
    }
}
