// Emulated instructions of the vt100 emulation onto the VGA driver's own
// screen, on an adapter (`--device vga`), profiled by
// tools/bench-vga-lf.sh: bench_vga_text, a screenful of printable bytes
// (1,920) onto a cleared screen (at most 150 a byte); bench_vga_lf, a line
// feed on the last row with the display start moving (at most 1,500
// each); bench_vga_lf_copy, the same with the quirk of adapters that
// cannot move it, where every scroll copies the text (at least five times
// dearer).
#include "dev/ic/vgavar.h"
#include "dev/wscons/wsdisplayvar.h"
#include "dev/wscons/wsemulvar.h"
#include "machine/bus_funcs.h"
#include "sys/ktest.h"

namespace {

constexpr int kRows = 25, kCols = 80;

// The adapter as the driver's common code sets it up, on the host bridge's
// PCI spaces: test images attach no devices.
struct vga_config bench_vc;
bool bench_vc_ready;

struct vga_config* bench_vga() {
    if (!bench_vc_ready) {
        if (!vga_common_probe(&footbridge_pci_io_bs_tag, &footbridge_pci_mem_bs_tag)) return nullptr;
        vga_init(&bench_vc, &footbridge_pci_io_bs_tag, &footbridge_pci_mem_bs_tag);
        bench_vc.vc_nfonts = VGA_FONT_SLOTS;
        bench_vc_ready = true;
    }
    return &bench_vc;
}

uint16_t cell(struct vgascreen* scr, int row, int col) {
    struct vga_handle* vh = &scr->cfg->hdl;
    return bus_space_read_2(vh->vh_memt, vh->vh_memh,
                            static_cast<bus_size_t>(scr->pcs.dispoffset + (row * kCols + col) * 2));
}

// A screen of the adapter with the vt100 emulation on it; false when the
// adapter or the screen cannot be had.
bool open_screen(bool copying, struct vgascreen** scrp, void** ep) {
    struct vga_config* vc = bench_vga();
    if (vc == nullptr || vc->nscreens != 0) return false;
    // The quirk's screens never move the display start.
    vc->vc_quirks = copying ? VGA_QUIRK_NOFASTSCROLL : 0;
    void* cookie = nullptr;
    int col = 0, row = 0;
    long attr = 0;
    if (vga_alloc_screen(vc, &vga_25lscreen, &cookie, &col, &row, &attr) != 0) return false;
    *scrp = static_cast<struct vgascreen*>(cookie);
    if ((*scrp)->pcs.active == 0) return false;
    *ep = wsemul_vt100_attach(0, &vga_25lscreen, cookie, col, row, nullptr, attr);
    return *ep != nullptr;
}

// Detaches the emulation and frees the screen; the cursor's row.
unsigned int close_screen(struct vgascreen* scr, void* e) {
    unsigned int r = 0, c = 0;
    wsemul_vt100_detach(e, &r, &c);
    vga_free_screen(bench_vga(), scr);
    KT_EXPECT_EQ(bench_vga()->nscreens, 0);
    return r;
}

// Runs 1,000 line feeds on the last row through lf, after checking on the
// adapter's memory that a marked row moves up one row a line feed.
void run_lfs(bool copying, void (*lf)(void*)) {
    struct vgascreen* scr = nullptr;
    void* e = nullptr;
    KT_ASSERT_TRUE(open_screen(copying, &scr, &e));
    static const unsigned char mark[] = "\033[2J\033[25;1Hmark";
    wsemul_vt100_output(e, mark, sizeof(mark) - 1, 0);
    for (int k = 1; k <= 3; ++k) {
        lf(e);
        KT_EXPECT_EQ(cell(scr, kRows - 1 - k, 0) & 0xff, 'm');
        KT_EXPECT_EQ(cell(scr, kRows - 1 - k, 3) & 0xff, 'k');
        KT_EXPECT_EQ(cell(scr, kRows - 1, 0) & 0xff, ' ');
    }
    if (copying) {
        KT_EXPECT_EQ(scr->pcs.dispoffset, 0);
    } else {
        KT_EXPECT_EQ(scr->pcs.dispoffset, 3 * kCols * 2);
    }
    for (int k = 0; k < 1000; ++k) lf(e);
    KT_EXPECT_EQ(cell(scr, 0, 0) & 0xff, ' ');
    KT_EXPECT_EQ(close_screen(scr, e), static_cast<unsigned int>(kRows - 1));
}

}  // namespace

// The profiled calls, apart from the set-up's output.
extern "C" __attribute__((noinline)) void bench_vga_text(void* e, const unsigned char* p, unsigned int n) {
    wsemul_vt100_output(e, p, n, 0);
}

extern "C" __attribute__((noinline)) void bench_vga_lf(void* e) {
    static const unsigned char lf = '\n';
    wsemul_vt100_output(e, &lf, 1, 0);
}

extern "C" __attribute__((noinline)) void bench_vga_lf_copy(void* e) {
    static const unsigned char lf = '\n';
    wsemul_vt100_output(e, &lf, 1, 0);
}

KTEST_AT(bench, vga_lf, KTEST_POINT_ROOT) { run_lfs(false, bench_vga_lf); }

KTEST_AT(bench, vga_lf_copy, KTEST_POINT_ROOT) { run_lfs(true, bench_vga_lf_copy); }

// Sixteen screenfuls of printable bytes, each onto a screen cleared and
// homed first; every cell of the 24 rows must hold its byte afterwards.
KTEST_AT(bench, vga_text, KTEST_POINT_ROOT) {
    struct vgascreen* scr = nullptr;
    void* e = nullptr;
    KT_ASSERT_TRUE(open_screen(false, &scr, &e));
    constexpr int kBytes = (kRows - 1) * kCols;
    static unsigned char text[kBytes];
    static const unsigned char clear[] = "\033[H\033[2J";
    for (int round = 0; round < 16; ++round) {
        for (int i = 0; i < kBytes; ++i) text[i] = static_cast<unsigned char>(0x20 + (i + round) % 95);
        wsemul_vt100_output(e, clear, sizeof(clear) - 1, 0);
        bench_vga_text(e, text, kBytes);
        int wrong = 0;
        for (int i = 0; i < kBytes; ++i) wrong += (cell(scr, i / kCols, i % kCols) & 0xff) != text[i];
        KT_EXPECT_EQ(wrong, 0);
        KT_EXPECT_EQ(cell(scr, kRows - 1, 0) & 0xff, ' ');
    }
    (void)close_screen(scr, e);
}
