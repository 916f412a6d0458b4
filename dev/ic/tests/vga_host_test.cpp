// The VGA text driver and its PC display helpers over a fake adapter: the
// register sequences, the probe, set-up, screens and their switching,
// scrolling through the display start, attributes, the character maps and
// the font slots.

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "dev/ic/tests/vga_fake_bus.h"
#include "dev/wscons/wsdisplay_ioctl.h"
#include "dev/ic/vgavar.h"
#include "dev/wscons/wsconsio.h"
#include "dev/wscons/wsdisplayvar.h"
#include "dev/wsfont/wsfont.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"

namespace {

using acc = vga_fake::access;

// Builds the log entry expected for one port write, so that a register sequence can be compared as
// a whole, order included.
acc W(unsigned port, uint8_t v) { return {true, port, v}; }

// A configuration set up on the fake, torn down with its screens.
class VgaTest : public ::testing::Test {
protected:
    vga_fake hw;
    struct vga_config* vc = nullptr;
    std::vector<struct vgascreen*> screens;

    // A slot is 256 glyphs of 32 bytes, so the pattern repeats every 8192 bytes. Byte 0x41 * 32 +
    // 3, for example, holds 0x41 ^ 3 = 0x42 in every slot.
    void SetUp() override {
        // Every slot holds glyph g's line j as g ^ j: the built-in font in
        // slot 0, and something to see overwritten in the others.
        for (size_t k = 0; k < hw.plane2.size(); k++) hw.plane2[k] = static_cast<uint8_t>(((k / 32) & 0xff) ^ (k % 32));
    }
    void TearDown() override {
        // Tests that drive the register functions with a handle of their own never call init and
        // have nothing to release.
        if (vc == nullptr) return;
        // The callout goes first so that no delayed switch can run on a screen being freed. The
        // configuration goes last because freeing a screen still needs it.
        callout_halt(&vc->switch_callout, nullptr);
        for (struct vgascreen* s : screens) vga_free_screen(vc, s);
        kmem_free(vc, sizeof *vc);
    }
    // Register or cell contents that the driver is meant to find have to be placed in hw before
    // this call. The quirks are stored before vga_init runs, and the number of font slots is set
    // after it, so that this value stands whatever vga_init left there.
    void init(int quirks = 0) {
        vc = static_cast<struct vga_config*>(kmem_zalloc(sizeof *vc, KM_SLEEPOK));
        vc->vc_quirks = quirks;
        vga_init(vc, &hw.iot, &hw.memt);
        vc->vc_nfonts = (quirks & VGA_QUIRK_ONEFONT) != 0 ? 1 : VGA_FONT_SLOTS;
    }
    // Registers the screen for TearDown and drops the cursor position and attribute; a test that
    // wants those calls vga_alloc_screen itself.
    struct vgascreen* alloc(const struct wsscreen_type* type = &vga_25lscreen) {
        void* cookie;
        int x, y;
        long attr;
        EXPECT_EQ(vga_alloc_screen(vc, type, &cookie, &x, &y, &attr), 0);
        auto* s = static_cast<struct vgascreen*>(cookie);
        screens.push_back(s);
        return s;
    }
    // Takes the screen off the list before freeing it, otherwise TearDown would free it a second
    // time. The loop has to stop after the erase, which invalidates the iterator.
    void free_screen(struct vgascreen* s) {
        for (auto it = screens.begin(); it != screens.end(); ++it)
            if (*it == s) {
                screens.erase(it);
                break;
            }
        vga_free_screen(vc, s);
    }
};

// ---- Unicode to code page 437.

TEST(PcdisplayMapchar, EdgeCases) {
    const struct {
        int uni;
        unsigned glyph;
        int quality;
    } cases[] = {
        {0x41, 0x41, 5},     {0x7f, 0x7f, 5},      {0x85, 0x01, 5},     {0xe9, 0x82, 5},     {0xa6, 0x7c, 5},
        {0xad, 0xc4, 5},     {0xb4, 0x27, 5},      {0xa7, 0x15, 5},     {0xb6, 0x14, 5},     {0xa4, 0x04, 0},
        {0x263a, 0x01, 5},   {0x2302, 0x7f, 5},    {0x2561, 0xb5, 5},   {0x2562, 0xb6, 5},   {0x03b2, 0xe1, 5},
        {0x2212, 0x2d, 5},   {0x2215, 0x2f, 5},    {0x25c6, 0x04, 5},   {0x221f, 0xc0, 3},   {0x20ac, 0x45, 2},
        {0x2606, 0x2a, 1},   {0x00c0, 0x41, 1},    {0x4e00, 0x04, 0},   {0xffff, 0x04, 0},   {0x10000, 0x04, 0},
        {0x10041, 0x04, 0},  {-1, 0x04, 0},        {-0x7fffffff - 1, 0x04, 0},
    };
    for (const auto& c : cases) {
        // The odd starting value shows that a glyph is stored even when the quality is 0.
        unsigned g = 0xdead;
        EXPECT_EQ(pcdisplay_mapchar(nullptr, c.uni, &g), c.quality) << std::hex << c.uni;
        EXPECT_EQ(g, c.glyph) << std::hex << c.uni;
    }
}

// Every code point python's code page 437 codec gives the upper half is
// drawn with exactly that glyph.
TEST(PcdisplayMapchar, AgreesWithPythonCodec) {
    // The \n reaches python as a real line break, which is needed because a for statement cannot
    // follow an import on the same line.
    FILE* p = popen(PYTHON3 " -c \"import sys\nfor b in range(0x80,0x100): print(b, ord(bytes([b]).decode('cp437')))\"",
                    "r");
    ASSERT_NE(p, nullptr);
    int n = 0, b, u;
    // The loop also ends quietly when python is absent or prints something unexpected. The exit
    // status and the count of 128 below turn that into a failure.
    while (fscanf(p, "%d %d", &b, &u) == 2) {
        unsigned g;
        EXPECT_EQ(pcdisplay_mapchar(nullptr, u, &g), 5) << std::hex << u;
        EXPECT_EQ(g, static_cast<unsigned>(b)) << std::hex << u;
        n++;
    }
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(n, 128);
}

// ---- Register sequences.

TEST_F(VgaTest, CharacterGeneratorSequences) {
    // A handle filled in by hand is enough here, since the register functions are tested without
    // any driver set-up.
    struct vga_handle vh = {};
    vh.vh_iot = &hw.iot;
    vh.vh_memt = &hw.memt;
    vh.vh_ioh_vga = 0x3c0;
    vh.vh_ioh_6845 = 0x3d0;
    size_t mark = hw.log.size();
    fontram(&vh);
    // Writes come in index and data pairs. The sequencer is held in reset (register 0 = 1) while
    // plane 2 is enabled for writing and the addressing made linear, then released with 3. After
    // that the graphics controller reads plane 2 and moves the window to 0xA0000. These are the
    // values plane2_selected looks for.
    const std::vector<acc> font = {W(0x3c4, 0), W(0x3c5, 1), W(0x3c4, 2), W(0x3c5, 4), W(0x3c4, 4), W(0x3c5, 7),
                                   W(0x3c4, 0), W(0x3c5, 3), W(0x3ce, 4), W(0x3cf, 2), W(0x3ce, 5), W(0x3cf, 0),
                                   W(0x3ce, 6), W(0x3cf, 4)};
    EXPECT_EQ(hw.writes_since(mark), font);
    mark = hw.log.size();
    textram(&vh);
    // The same order undoes the selection. The last value, 0x0e, puts the window back at 0xB8000.
    const std::vector<acc> text = {W(0x3c4, 0), W(0x3c5, 1), W(0x3c4, 2), W(0x3c5, 3),    W(0x3c4, 4),
                                   W(0x3c5, 3), W(0x3c4, 0), W(0x3c5, 3), W(0x3ce, 4),    W(0x3cf, 0),
                                   W(0x3ce, 5), W(0x3cf, 0x10), W(0x3ce, 6), W(0x3cf, 0x0e)};
    EXPECT_EQ(hw.writes_since(mark), text);
    vh.vh_mono = 1;
    mark = hw.log.size();
    textram(&vh);
    // On a mono adapter just the last value differs: 0x0a places the window at 0xB0000.
    EXPECT_EQ(hw.writes_since(mark).back(), W(0x3cf, 0x0a));
}

TEST_F(VgaTest, AttributeWriteSequence) {
    struct vga_handle vh = {};
    vh.vh_iot = &hw.iot;
    vh.vh_ioh_vga = 0x3c0;
    vh.vh_ioh_6845 = 0x3d0;
    hw.atc_flip = true;  // left mid-pair by someone else
    const size_t mark = hw.log.size();
    vga_attr_write(&vh, 0x12, 0x07);
    // Index and data share port 0x3C0, so the status read has to come first; without it 0x12 would
    // be taken as data for the previous index. The second read and the 0x20 turn the display back
    // on, because writing an index without that bit blanks it.
    const std::vector<acc> want = {{false, 0x3da, 0}, W(0x3c0, 0x12), W(0x3c0, 0x07), {false, 0x3da, 0},
                                   W(0x3c0, 0x20)};
    // The whole log is compared rather than just the writes, since the two status reads are part
    // of the sequence.
    EXPECT_EQ(std::vector<acc>(hw.log.begin() + static_cast<long>(mark), hw.log.end()), want);
    EXPECT_EQ(hw.atc[0x12], 0x07);
}

TEST_F(VgaTest, FontSetAndScreenType) {
    init();
    // The low bit of the first slot goes to 0x10 and its upper two bits to bits 0-1; the second
    // slot uses 0x20 and bits 2-3. For slots 2 and 5 that is 0x01 from the first, and 0x20 | 0x08
    // from the second.
    const struct {
        int a, b;
        uint8_t reg;
    } sets[] = {{0, 0, 0x00}, {1, 0, 0x10}, {0, 1, 0x20}, {7, 7, 0x3f}, {2, 5, 0x01 | 0x28}, {6, 3, 0x03 | 0x24}};
    for (const auto& s : sets) {
        vga_setfontset(&vc->hdl, s.a, s.b);
        EXPECT_EQ(hw.ts[3], s.reg) << s.a << "," << s.b;
    }
    // The values follow from the font height: maxrow is height - 1, the cursor takes the last two
    // lines, and vde is the low byte of rows * height - 1, so 24 rows of 16 give 383. The bf types
    // enable three colour planes, which keeps attribute bit 3 out of the colour and free to select
    // a font.
    const struct {
        const struct wsscreen_type* type;
        uint8_t maxrow, vde, curstart, curend, planes;
    } types[] = {
        {&vga_25lscreen, 15, 399 & 0xff, 14, 15, 0x0f},   {&vga_25lscreen_bf, 15, 399 & 0xff, 14, 15, 0x07},
        {&vga_40lscreen, 9, 399 & 0xff, 8, 9, 0x0f},      {&vga_50lscreen_bf, 7, 399 & 0xff, 6, 7, 0x07},
        {&vga_24lscreen, 15, 383 & 0xff, 14, 15, 0x0f},   {&vga_50lscreen_mono, 7, 399 & 0xff, 6, 7, 0x0f},
    };
    for (const auto& t : types) {
        vga_setscreentype(&vc->hdl, t.type);
        EXPECT_EQ(hw.crtc[0x09], t.maxrow) << t.type->name;
        EXPECT_EQ(hw.crtc[0x12], t.vde) << t.type->name;
        EXPECT_EQ(hw.crtc[0x0a], t.curstart) << t.type->name;
        EXPECT_EQ(hw.crtc[0x0b], t.curend) << t.type->name;
        EXPECT_EQ(hw.atc[0x12], t.planes) << t.type->name;
    }
}

TEST_F(VgaTest, LoadAndReadOutChars) {
    init();
    // Glyphs of 10 lines are packed 10 bytes apart here but lie 32 bytes apart in plane 2, so the
    // test covers both strides.
    uint8_t glyphs[3 * 10];
    for (unsigned i = 0; i < sizeof glyphs; i++) glyphs[i] = static_cast<uint8_t>(0xa0 + i);
    vga_loadchars(&vc->hdl, 5, 0x41, 3, 10, glyphs);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 32; j++) {
            const uint8_t want = j < 10 ? glyphs[i * 10 + j] : static_cast<uint8_t>((0x41 + i) ^ j);
            EXPECT_EQ(hw.plane2[5 * 8192 + (0x41 + i) * 32 + j], want) << i << "," << j;
        }
    // Nothing else in the slot, and the text planes back afterwards.
    EXPECT_EQ(hw.plane2[5 * 8192 + 0x40 * 32], 0x40);
    EXPECT_EQ(hw.plane2[5 * 8192 + 0x44 * 32], 0x44);
    EXPECT_FALSE(hw.plane2_selected());
    EXPECT_EQ(hw.gdc[6], 0x0e);
    uint8_t back[3 * 10];
    // Reading back has to drop the 22 unused lines of each glyph to give the packed form again.
    vga_readoutchars(&vc->hdl, 5, 0x41, 3, 10, back);
    EXPECT_EQ(memcmp(back, glyphs, sizeof back), 0);
    EXPECT_FALSE(hw.plane2_selected());
}

TEST_F(VgaTest, InitRegsProgramsStandardTextMode) {
    init();
    hw.crtc[0x11] = 0x80;  // protected
    vga_initregs(&vc->hdl);
    // Registers 0 and 1 are left out of the loop and checked at the end, against the values that
    // mean out of reset and screen on.
    for (int i = 2; i < 5; i++) EXPECT_EQ(hw.ts[i], vga_ts[i]) << i;
    for (int i = 0; i < 25; i++) EXPECT_EQ(hw.crtc[i], vga_crtc[i]) << i;
    for (int i = 0; i < 9; i++) EXPECT_EQ(hw.gdc[i], vga_gdc[i]) << i;
    for (int i = 0; i < 21; i++) EXPECT_EQ(hw.atc[i], vga_atc[i]) << i;
    // Text colour i reaches the DAC through the attribute palette, so its components are expected
    // at entry vga_atc[i] and not at entry i.
    for (int i = 0; i < 16; i++)
        for (int k = 0; k < 3; k++) EXPECT_EQ(hw.dac[vga_atc[i] * 3 + k], vga_dacpal[i * 3 + k]) << i;
    EXPECT_EQ(hw.misc, 0x67);
    EXPECT_EQ(hw.ts[1], 0x00);  // screen back on
    EXPECT_EQ(hw.ts[0], 0x03);
}

// ---- Probe.

TEST(VgaProbe, FindsAVgaAndRestoresWhatItTouched) {
    vga_fake hw;
    // Values unlike the fake's defaults, so that a probe which overwrote them and put back a
    // default would be noticed.
    hw.set_cell(0, 0x1741);
    hw.atc[0x14] = 0x05;
    EXPECT_EQ(vga_common_probe(&hw.iot, &hw.memt), 1);
    EXPECT_EQ(hw.cell(0), 0x1741);
    EXPECT_EQ(hw.atc[0x14], 0x05);
    EXPECT_EQ(hw.live_maps, 0);
}

TEST(VgaProbe, Failures) {
    // Each row breaks one thing on an adapter that is otherwise good; a fail address of 0 means
    // that no map request fails. The mono row is needed because the CRTC ports at 0x3B0 are asked
    // for on a mono adapter.
    const struct {
        const char* what;
        bus_addr_t fail;
        bool mono, mem_sticks, atc_sticks;
    } cases[] = {
        {"adapter ports", 0x3c0, false, true, true},
        {"colour CRTC ports", 0x3d0, false, true, true},
        {"mono CRTC ports", 0x3b0, true, true, true},
        {"memory window", 0xa0000, false, true, true},
        {"memory that forgets", 0, false, false, true},
        {"attribute register that forgets", 0, false, true, false},
    };
    for (const auto& c : cases) {
        vga_fake hw;
        hw.mono = c.mono;
        // Bit 0 of this register tells a driver where the CRTC is, while the fake decodes by its
        // mono field, so the two are set together.
        hw.misc = c.mono ? 0x66 : 0x67;
        if (c.fail != 0) hw.fail_map.insert(c.fail);
        hw.mem_sticks = c.mem_sticks;
        hw.atc_sticks = c.atc_sticks;
        EXPECT_EQ(vga_common_probe(&hw.iot, &hw.memt), 0) << c.what;
        // Whatever had been mapped before the failing step must have been unmapped again.
        EXPECT_EQ(hw.live_maps, 0) << c.what;
    }
}

// ---- Set-up.

TEST_F(VgaTest, InitReadsPaletteAndClearsOverscan) {
    // Set before init, so that a zero afterwards can come only from the driver.
    hw.atc[0x11] = 0x3f;
    init();
    EXPECT_EQ(hw.atc[0x11], 0x00);
    EXPECT_EQ(hw.dac_mask, 0xff);
    EXPECT_EQ(memcmp(vc->palette, hw.dac, sizeof vc->palette), 0);
    int dac_reads = 0;
    for (const acc& a : hw.log)
        if (!a.write && a.port == 0x3c9) dac_reads++;
    // 256 colours of three components, read exactly once. The read position advances with each
    // access, so an extra read would shift what follows.
    EXPECT_EQ(dac_reads, 768);
    EXPECT_FALSE(vc->hdl.vh_mono);
    EXPECT_EQ(vc->hdl.vh_ioh_6845, 0x3d0u);
    // Handles are addresses on the fake, so this is the start of the colour text window.
    EXPECT_EQ(vc->hdl.vh_memh, 0xb8000u);
    EXPECT_EQ(vc->currenttype, &vga_25lscreen);
    EXPECT_EQ(vc->vc_fonts[0], &vga_builtinfont);
}

TEST_F(VgaTest, MonochromeAdapter) {
    hw.mono = true;
    hw.misc = 0x66;
    init();
    EXPECT_TRUE(vc->hdl.vh_mono);
    EXPECT_EQ(vc->hdl.vh_ioh_6845, 0x3b0u);
    EXPECT_EQ(vc->hdl.vh_memh, 0xb0000u);
    EXPECT_EQ(vc->currenttype, &vga_25lscreen_mono);
    // The log covers the whole of init, so this excludes palette reads as well as writes.
    for (const acc& a : hw.log) EXPECT_NE(a.port, 0x3c9u) << "no palette on a mono adapter";
}

// ---- Screens.

TEST_F(VgaTest, FirstScreenKeepsFirmwareContentsAndCursor) {
    for (int i = 0; i < 2000; i++) hw.set_cell(i, static_cast<uint16_t>(0x0700 | (i & 0x7f)));
    // The cursor is a cell number split over two registers: 5 * 80 + 7 = 407 = 0x197, so 0x01 and
    // 0x97.
    hw.crtc[0x0e] = (5 * 80 + 7) >> 8;
    hw.crtc[0x0f] = (5 * 80 + 7) & 0xff;
    init();
    void* cookie;
    int x, y;
    long attr;
    ASSERT_EQ(vga_alloc_screen(vc, &vga_25lscreen, &cookie, &x, &y, &attr), 0);
    auto* s1 = static_cast<struct vgascreen*>(cookie);
    screens.push_back(s1);
    EXPECT_EQ(x, 7);
    EXPECT_EQ(y, 5);
    EXPECT_EQ(attr, 0x07);
    EXPECT_TRUE(s1->pcs.active);
    EXPECT_EQ(vc->active, s1);
    // While it is the only screen its contents live in display memory, so it needs no store of its
    // own.
    EXPECT_EQ(s1->pcs.mem, nullptr);
    EXPECT_EQ(hw.cell(123), 0x0700 | 123);
    EXPECT_EQ(hw.crtc[0x0a], 14);  // the cursor shape of an 8x16 font
    EXPECT_EQ(hw.crtc[0x0b], 15);

    struct vgascreen* s2 = alloc();
    EXPECT_NE(s1->pcs.mem, nullptr) << "the second allocation gives the first a backing store";
    ASSERT_NE(s2->pcs.mem, nullptr);
    EXPECT_FALSE(s2->pcs.active);
    // 0x0720 is a space in the default attribute 0x07. The first and the last cell are checked to
    // show that the whole store was blanked.
    EXPECT_EQ(s2->pcs.mem[0], 0x0720);
    EXPECT_EQ(s2->pcs.mem[1999], 0x0720);
    EXPECT_EQ(hw.cell(123), 0x0700 | 123) << "a new screen leaves the display alone";
}

TEST_F(VgaTest, CursorOfInactiveScreenShowsAfterSwitch) {
    init();
    struct vgascreen* s1 = alloc();
    struct vgascreen* s2 = alloc();
    pcdisplay_cursor(s2, 1, 3, 4);
    EXPECT_NE(hw.crtc[0x0f], 3 * 80 + 4) << "recorded, not shown";
    // The screen is not visible, so the character must go to its backing store and cell 0 of the
    // display must not change.
    pcdisplay_putchar(s2, 0, 0, 'Z', 0x1e);
    EXPECT_NE(hw.cell(0) & 0xff, 'Z');
    pcdisplay_putchar(s1, 0, 0, 'A', 0x07);
    // Without a callback the switch is done before the call returns. It saves the display for s1,
    // copies the store of s2 in and moves the hardware cursor, all of which is checked below.
    EXPECT_EQ(vga_show_screen(vc, s2, 1, nullptr, nullptr), 0);
    EXPECT_EQ(hw.crtc[0x0e] << 8 | hw.crtc[0x0f], 3 * 80 + 4);
    EXPECT_EQ(hw.cell(0), 0x1e00 | 'Z');
    EXPECT_EQ(s1->pcs.mem[0], 0x0700 | 'A') << "the old screen saved into its backing store";
    EXPECT_FALSE(s1->pcs.active);
    EXPECT_TRUE(s2->pcs.active);
}

// Collects the result of each completed switch. The number of entries matters as much as their
// values, since a callback must run once per request.
struct cb_log {
    std::vector<int> errors;
    static void cb(void* arg, int error, int) { static_cast<cb_log*>(arg)->errors.push_back(error); }
};

TEST_F(VgaTest, SwitchWithCallbackCompletesLater) {
    init();
    struct vgascreen* s1 = alloc();
    struct vgascreen* s2 = alloc();
    cb_log log;
    // Nothing has to be switched, so the result is direct and the callback stays silent, as the
    // empty log shows two lines further down.
    EXPECT_EQ(vga_show_screen(vc, s1, 1, cb_log::cb, &log), 0) << "already visible";
    // With a callback the switch is put off: EAGAIN announces it, and s1 stays active until the
    // callout has run.
    EXPECT_EQ(vga_show_screen(vc, s2, 1, cb_log::cb, &log), EAGAIN);
    EXPECT_TRUE(log.errors.empty());
    EXPECT_EQ(vc->active, s1);
    // Stopped first, so that the switch run by hand is not followed by a second one from the
    // timer.
    callout_stop(&vc->switch_callout);
    vga_doswitch(vc);  // what the callout runs
    EXPECT_EQ(log.errors, std::vector<int>{0});
    EXPECT_EQ(vc->active, s2);
    EXPECT_EQ(vc->wantedscreen, nullptr);
}

TEST_F(VgaTest, PendingSwitchToFreedScreenDisappears) {
    init();
    alloc();
    struct vgascreen* s2 = alloc();
    cb_log log;
    EXPECT_EQ(vga_show_screen(vc, s2, 1, cb_log::cb, &log), EAGAIN);
    // The request is still waiting when its screen goes away, so the delayed half must report EIO
    // and not touch the freed memory.
    free_screen(s2);
    callout_stop(&vc->switch_callout);
    vga_doswitch(vc);
    EXPECT_EQ(log.errors, std::vector<int>{EIO});
    // A second run finds nothing and calls nobody.
    vga_doswitch(vc);
    EXPECT_EQ(log.errors.size(), 1u);
}

TEST_F(VgaTest, FreeingTheActiveScreenClearsIt) {
    init();
    struct vgascreen* s1 = alloc();
    struct vgascreen* s2 = alloc();
    // The first screen allocated is the visible one, so this frees the active screen.
    free_screen(s1);
    EXPECT_EQ(vc->active, nullptr);
    // There is no old screen to save this time, and the switch has to cope with that.
    EXPECT_EQ(vga_show_screen(vc, s2, 1, nullptr, nullptr), 0);
    EXPECT_EQ(vc->active, s2);
    EXPECT_EQ(vc->nscreens, 1);
}

// ---- Scrolling.

TEST_F(VgaTest, ScrollingMovesTheDisplayStartThenWrapsToZero) {
    init();
    struct vgascreen* s = alloc();
    // The 16 KB text window less one screen of 80 * 25 cells of two bytes leaves 12384 as the
    // highest start. Rows are 160 bytes, so 77 scrolls reach 12320 and the 78th would pass the
    // limit and wraps to 0. The bound of 100 steps is therefore enough.
    const int max = 0x4000 - 4000;
    EXPECT_EQ(s->maxdispoffset, max);
    int expect = 0;
    bool wrapped = false;
    for (int step = 0; step < 100 && !wrapped; step++) {
        // Row 24 carries a marker that must end up on row 23.
        pcdisplay_putchar(s, 24, 0, static_cast<unsigned>('a' + step % 26), 0x07);
        // Moving rows 1 to 24 up by one is a scroll of the whole screen, which can be done by
        // moving the display start.
        vga_copyrows(s, 1, 0, 24);
        expect += 160;
        if (expect > max) {
            expect = 0;
            wrapped = true;
        }
        ASSERT_EQ(s->pcs.dispoffset, expect) << step;
        // The CRTC counts in cells, hence one more shift on each half: after one scroll the
        // registers hold 80, which is 160 bytes.
        EXPECT_EQ(hw.crtc[0x0c] << 9 | hw.crtc[0x0d] << 1, expect) << step;
        // Cells count from the start of the window, so the new display start has to be added. On
        // the wrapping step this shows that the rows really were copied to the bottom of the
        // window.
        EXPECT_EQ(hw.cell(expect / 2 + 23 * 80), 0x0700 | ('a' + step % 26)) << step;
    }
    EXPECT_TRUE(wrapped);
}

TEST_F(VgaTest, NoFastScrollQuirkAlwaysCopies) {
    init(VGA_QUIRK_NOFASTSCROLL);
    struct vgascreen* s = alloc();
    // With no room to move, the display start stays at 0 and the row must be copied in memory.
    EXPECT_EQ(s->maxdispoffset, 0);
    pcdisplay_putchar(s, 24, 5, 'q', 0x07);
    vga_copyrows(s, 1, 0, 24);
    EXPECT_EQ(s->pcs.dispoffset, 0);
    EXPECT_EQ(hw.cell(23 * 80 + 5), 0x0700 | 'q');
}

TEST_F(VgaTest, RowOperationsStayInsideTheScreen) {
    init();
    struct vgascreen* s = alloc();
    hw.set_cell(2000, 0x5555);  // the first cell past the screen
    const struct {
        // In turn: a target past the last row, a negative source, a source past the last row, a
        // negative count, and a count so large that adding the source to it would overflow an int.
        int src, dst, n;
    } bad[] = {{0, 1, 25}, {-1, 0, 2}, {24, 0, 2}, {0, 0, -1}, {1, 0, 0x7fffffff}};
    for (const auto& b : bad) vga_copyrows(s, b.src, b.dst, b.n);
    // This call and the next three each start on the screen or just below it and would reach cell
    // 2000 if they were not clipped or refused.
    pcdisplay_eraserows(s, 24, 2, 0x07);
    pcdisplay_erasecols(s, 24, 79, 2, 0x07);
    pcdisplay_copycols(s, 24, 0, 79, 2);
    pcdisplay_putchar(s, 25, 0, 'x', 0x07);
    pcdisplay_putchar(s, 0, 80, 'x', 0x07);
    EXPECT_EQ(hw.cell(2000), 0x5555);
}

// ---- Attributes.

TEST_F(VgaTest, AllocAttrColour) {
    init();
    struct vgascreen* s = alloc();
    // The attribute is background << 4 | foreground in PC colour order, so red on blue is 0x14.
    // Highlight adds 0x08 and blink 0x80: green on cyan is 0x32, blinking 0xb2. Without
    // WSATTR_WSCOLORS the colours are ignored and 0x07 is the base.
    const struct {
        int fg, bg, flags, error;
        long attr;
    } cases[] = {
        {0, 0, 0, 0, 0x07},
        {WSCOL_RED, WSCOL_BLUE, WSATTR_WSCOLORS, 0, 0x14},
        {WSCOL_WHITE, WSCOL_BLACK, WSATTR_WSCOLORS | WSATTR_HILIT, 0, 0x0f},
        {WSCOL_GREEN, WSCOL_CYAN, WSATTR_WSCOLORS | WSATTR_BLINK, 0, 0xb2},
        {0, 0, WSATTR_HILIT, 0, 0x0f},
        {0, 0, WSATTR_REVERSE, EINVAL, 0},
        {0, 0, WSATTR_UNDERLINE, EINVAL, 0},
        {8, 0, WSATTR_WSCOLORS, EINVAL, 0},
        {0, 8, WSATTR_WSCOLORS, EINVAL, 0},
        {-1, 0, WSATTR_WSCOLORS, EINVAL, 0},
    };
    for (const auto& c : cases) {
        long attr = -1;
        EXPECT_EQ(vga_allocattr(s, c.fg, c.bg, c.flags, &attr), c.error) << c.fg << "/" << c.bg << "/" << c.flags;
        // The attribute is compared on success only, as nothing is promised about it after an
        // error.
        if (c.error == 0) {
            EXPECT_EQ(attr, c.attr) << c.fg << "/" << c.bg << "/" << c.flags;
        }
    }
}

TEST_F(VgaTest, AllocAttrMono) {
    hw.mono = true;
    hw.misc = 0x66;
    init();
    struct vgascreen* s = alloc(&vga_25lscreen_mono);
    // Reverse video gives 0x70 and underline shows as the low bit on top of it. Underline alone is
    // accepted but stays 0x07. Asking for colours is refused.
    const struct {
        int flags, error;
        long attr;
    } cases[] = {
        {0, 0, 0x07},
        {WSATTR_REVERSE, 0, 0x70},
        {WSATTR_REVERSE | WSATTR_UNDERLINE, 0, 0x71},
        {WSATTR_UNDERLINE, 0, 0x07},
        {WSATTR_HILIT, 0, 0x0f},
        {WSATTR_BLINK | WSATTR_REVERSE, 0, 0xf0},
        {WSATTR_WSCOLORS, EINVAL, 0},
    };
    for (const auto& c : cases) {
        long attr = -1;
        EXPECT_EQ(vga_allocattr(s, 0, 0, c.flags, &attr), c.error) << c.flags;
        if (c.error == 0) {
            EXPECT_EQ(attr, c.attr) << c.flags;
        }
    }
}

// ---- Character cells for user programs.

TEST_F(VgaTest, GetAndPutCells) {
    init();
    struct vgascreen* s = alloc();
    struct wsdisplay_char c = {};
    c.row = 2;
    c.col = 3;
    c.letter = 'K';
    c.foreground = 4;
    c.background = 1;
    // The flags join the colours in the high byte: 0x80 for blink, 1 << 4 for the background, 0x08
    // for bright and 4 for the foreground make 0x9c.
    c.flags = WSDISPLAY_CHAR_BRIGHT | WSDISPLAY_CHAR_BLINK;
    ASSERT_EQ(vga_ioctl(vc, s, WSDISPLAYIO_PUTWSCHAR, &c, 0, nullptr), 0);
    EXPECT_EQ(hw.cell(2 * 80 + 3), 0x9c00 | 'K');
    // A fresh structure, so that the values compared below must have come from the display.
    struct wsdisplay_char g = {};
    g.row = 2;
    g.col = 3;
    ASSERT_EQ(vga_ioctl(vc, s, WSDISPLAYIO_GETWSCHAR, &g, 0, nullptr), 0);
    EXPECT_EQ(g.letter, 'K');
    EXPECT_EQ(g.foreground, 4);
    EXPECT_EQ(g.background, 1);
    EXPECT_EQ(g.flags, WSDISPLAY_CHAR_BRIGHT | WSDISPLAY_CHAR_BLINK);

    hw.set_cell(2000, 0x5555);
    // The first three positions all work out to cell 2000, where the marker is; the last one would
    // overflow if row * 80 + col were computed before the check.
    const struct {
        int row, col;
    } outside[] = {{25, 0}, {24, 80}, {0, 2000}, {-1, 0}, {0x7fffffff, 0x7fffffff}};
    for (const auto& o : outside) {
        struct wsdisplay_char p = c;
        p.row = o.row;
        p.col = o.col;
        // The helper reports -1, which the ioctl has to turn into EINVAL.
        EXPECT_EQ(pcdisplay_putwschar(&s->pcs, &p), -1) << o.row << "," << o.col;
        EXPECT_EQ(vga_ioctl(vc, s, WSDISPLAYIO_PUTWSCHAR, &p, 0, nullptr), EINVAL);
        EXPECT_EQ(vga_ioctl(vc, s, WSDISPLAYIO_GETWSCHAR, &p, 0, nullptr), EINVAL);
    }
    EXPECT_EQ(hw.cell(2000), 0x5555);
}

TEST_F(VgaTest, IoctlTable) {
    init();
    struct vgascreen* s = alloc();
    // The test stores the type itself, and the ioctl is expected to hand it back unchanged.
    vc->vc_type = 8;
    int v = -1;
    EXPECT_EQ(vga_ioctl(vc, s, WSDISPLAYIO_GTYPE, &v, 0, nullptr), 0);
    EXPECT_EQ(v, 8);
    v = WSDISPLAYIO_VIDEO_OFF;
    EXPECT_EQ(vga_ioctl(vc, s, WSDISPLAYIO_SVIDEO, &v, 0, nullptr), 0);
    // Turning video off sets the screen-off bit in the sequencer and clears the bit that lets the
    // CRTC produce sync. Turning it on has to reverse both.
    EXPECT_EQ(hw.ts[1] & 0x20, 0x20);
    EXPECT_EQ(hw.crtc[0x17] & 0x80, 0);
    EXPECT_EQ(hw.ts[0], 0x03) << "out of the sequencer reset";
    EXPECT_EQ(vga_ioctl(vc, s, WSDISPLAYIO_GVIDEO, &v, 0, nullptr), 0);
    EXPECT_EQ(v, WSDISPLAYIO_VIDEO_OFF);
    v = WSDISPLAYIO_VIDEO_ON;
    EXPECT_EQ(vga_ioctl(vc, s, WSDISPLAYIO_SVIDEO, &v, 0, nullptr), 0);
    EXPECT_EQ(hw.ts[1] & 0x20, 0);
    EXPECT_EQ(hw.crtc[0x17] & 0x80, 0x80);
    EXPECT_EQ(vga_ioctl(vc, s, WSDISPLAYIO_GVIDEO, &v, 0, nullptr), 0);
    EXPECT_EQ(v, WSDISPLAYIO_VIDEO_ON);

    // Mode 0 puts the saved palette back.
    memset(hw.dac, 0, sizeof hw.dac);
    v = WSDISPLAYIO_MODE_EMUL;
    EXPECT_EQ(vga_ioctl(vc, s, WSDISPLAYIO_SMODE, &v, 0, nullptr), 0);
    EXPECT_EQ(memcmp(hw.dac, vc->palette, sizeof hw.dac), 0);

    // The driver does not handle these itself and must say so with EPASSTHROUGH rather than with
    // an error such as EINVAL.
    const unsigned long passed[] = {WSDISPLAYIO_GINFO,  WSDISPLAYIO_GETCMAP, WSDISPLAYIO_PUTCMAP,
                                    WSDISPLAYIO_GCURPOS, WSDISPLAYIO_SCURPOS, WSDISPLAYIO_GCURMAX,
                                    WSDISPLAYIO_GCURSOR, WSDISPLAYIO_SCURSOR, 0x40045799UL};
    char buf[64] = {};
    for (unsigned long cmd : passed) EXPECT_EQ(vga_ioctl(vc, s, cmd, buf, 0, nullptr), EPASSTHROUGH) << std::hex << cmd;
    EXPECT_EQ(vga_mmap(vc, s, 0xb8000, 1), -1) << "no bus attachment: nothing to map";
}

// ---- Character mapping through the screen's fonts.

struct wsdisplay_font test_font(const char* name, int encoding, int height, uint8_t* data) {
    // The fonts have all 256 glyphs and one byte per line, so line j of glyph g is at g * height +
    // j. The data is referenced and not copied, so the caller has to keep the array alive.
    struct wsdisplay_font f = {};
    f.name = name;
    f.firstchar = 0;
    f.numchars = 256;
    f.encoding = encoding;
    f.fontwidth = 8;
    f.fontheight = static_cast<unsigned>(height);
    f.stride = 1;
    f.bitorder = WSDISPLAY_FONTORDER_L2R;
    f.byteorder = WSDISPLAY_FONTORDER_L2R;
    f.data = data;
    return f;
}

TEST_F(VgaTest, MapcharPerEncodingAndSecondFont) {
    init();
    struct vgascreen* s = alloc(&vga_25lscreen_bf);
    static uint8_t data[256 * 16];
    struct wsdisplay_font iso = test_font("iso", WSDISPLAY_FONTENC_ISO, 16, data);
    struct wsdisplay_font iso2 = test_font("iso2", WSDISPLAY_FONTENC_ISO2, 16, data);
    struct wsdisplay_font koi = test_font("koi", WSDISPLAY_FONTENC_KOI8_R, 16, data);
    struct wsdisplay_font other = test_font("other", WSDISPLAY_FONTENC_ISO7, 16, data);
    // These are put straight into the screen's font pointers below instead of being selected, so
    // nothing is loaded and slot stays -1. The glyph data does not matter for the mapping.
    struct egavga_font f_iso = {&iso, 0x100, -1, 1, {}}, f_iso2 = {&iso2, 0x200, -1, 1, {}};
    struct egavga_font f_koi = {&koi, 0x300, -1, 1, {}}, f_other = {&other, 0x400, -1, 1, {}};
    // Kept so that the screen gets its own font back before TearDown frees it; the fonts above are
    // gone by then.
    struct egavga_font* saved1 = s->fontset1;
    // Each encoding has its own filler at quality 0: a space for ISO, 0xa4 for ISO2 and 0x94 for
    // KOI8-R. The last row shows that an encoding without a mapping yields a space even for a
    // plain 'A'.
    const struct {
        struct egavga_font* font;
        int uni;
        unsigned glyph;
        int quality;
    } cases[] = {
        {&f_iso, 0xe9, 0xe9, 5},    {&f_iso, 0x100, 0x20, 0},   {&f_iso, -5, 0x20, 0},
        {&f_iso2, 0x9f, 0x9f, 5},   {&f_iso2, 0x0104, 0xa1, 5}, {&f_iso2, 0x02d9, 0xff, 5},
        {&f_iso2, 0x00e9, 0xe9, 5}, {&f_iso2, 0x4e00, 0xa4, 0}, {&f_koi, 0x7e, 0x7e, 5},
        {&f_koi, 0x044e, 0xc0, 5},  {&f_koi, 0x042a, 0xff, 5},  {&f_koi, 0x00e9, 0x94, 0},
        {&f_other, 0x41, 0x20, 0},
    };
    for (const auto& c : cases) {
        s->fontset1 = c.font;
        s->fontset2 = nullptr;
        unsigned g = 0;
        EXPECT_EQ(vga_mapchar(s, c.uni, &g), c.quality) << c.font->wsfont->name << " " << std::hex << c.uni;
        EXPECT_EQ(g, c.glyph) << c.font->wsfont->name << " " << std::hex << c.uni;
    }
    // Code page 437 first, ISO 8859-2 second: a character only the second
    // has comes from it with the font-select bit.
    s->fontset1 = saved1;
    s->fontset2 = &f_iso2;
    unsigned g;
    EXPECT_EQ(vga_mapchar(s, 0x0104, &g), 5);
    // 0x800 is attribute bit 3 as it sits in a 16-bit cell, which picks the second font on the bf
    // types.
    EXPECT_EQ(g, 0x800u | 0xa1);
    EXPECT_EQ(vga_mapchar(s, 0x00e9, &g), 5) << "a tie stays with the first font";
    EXPECT_EQ(g, 0x82u);
    s->fontset2 = nullptr;
    // With no font at all the result is still defined: a space of quality 0.
    s->fontset1 = nullptr;
    EXPECT_EQ(vga_mapchar(s, 'A', &g), 0);
    EXPECT_EQ(g, 0x20u);
    s->fontset1 = saved1;
}

// The ISO 8859-2 and KOI8-R fonts draw every code point python's codecs
// give their upper glyphs with exactly that glyph.
TEST_F(VgaTest, MapcharAgreesWithPythonCodecs) {
    init();
    struct vgascreen* s = alloc(&vga_25lscreen_bf);
    static uint8_t data[256 * 16];
    struct wsdisplay_font iso2 = test_font("iso2", WSDISPLAY_FONTENC_ISO2, 16, data);
    struct wsdisplay_font koi = test_font("koi", WSDISPLAY_FONTENC_KOI8_R, 16, data);
    struct egavga_font f_iso2 = {&iso2, 0x200, -1, 1, {}}, f_koi = {&koi, 0x300, -1, 1, {}};
    struct egavga_font* saved1 = s->fontset1;
    // The comparison starts at the first code to be checked, so 96 characters are expected for ISO
    // 8859-2 and 64 for KOI8-R.
    const struct {
        struct egavga_font* font;
        const char* codec;
        int first;
    } cases[] = {{&f_iso2, "iso8859_2", 0xa0}, {&f_koi, "koi8_r", 0xc0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        std::string cmd = std::string(PYTHON3) + " -c \"for b in range(" + std::to_string(c.first) +
                          ",0x100): print(b, ord(bytes([b]).decode('" + c.codec + "')))\"";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        s->fontset1 = c.font;
        s->fontset2 = nullptr;
        int n = 0, b, u;
        while (fscanf(p, "%d %d", &b, &u) == 2) {
            unsigned g = 0;
            // Quality 5 is asked for as well as the glyph, since a filler could match the number
            // by chance.
            EXPECT_EQ(vga_mapchar(s, u, &g), 5) << std::hex << u;
            EXPECT_EQ(g, static_cast<unsigned>(b)) << std::hex << u;
            n++;
        }
        EXPECT_EQ(pclose(p), 0);
        // Catches a python run that stopped early, which would otherwise pass with fewer
        // comparisons.
        EXPECT_EQ(n, 0x100 - c.first);
    }
    s->fontset1 = saved1;
}

// ---- The font slots.

TEST_F(VgaTest, FontSlotsAreReusedLeastRecentlyUsedFirst) {
    init();
    // Lowered after init so that the slots run out after two more fonts.
    vc->vc_nfonts = 3;  // the built-in font in slot 0 and two free
    static uint8_t data[4][256 * 16];
    struct wsdisplay_font wf[4];
    struct egavga_font f[4];
    for (int i = 0; i < 4; i++) {
        // Each font is filled with a single value, 0x10 for the first and 0x20 for the second, so
        // one byte of plane 2 tells which font a slot holds.
        memset(data[i], 0x10 * (i + 1), sizeof data[i]);
        wf[i] = test_font("t", WSDISPLAY_FONTENC_IBM, 16, data[i]);
        f[i] = {&wf[i], 0x100 * (i + 1), -1, 1, {nullptr, nullptr}};
        // The link has to be initialised before the font joins the list. These fonts live on the
        // stack, which is why they are taken off again at the end.
        itailq<&egavga_font::next>::init_entry(&f[i]);
        itailq<&egavga_font::next>(vc->vc_fontlist).insert_tail(&f[i]);
    }
    vga_usefont(vc, &f[0]);
    vga_usefont(vc, &f[1]);
    EXPECT_EQ(f[0].slot, 1);
    EXPECT_EQ(f[1].slot, 2);
    EXPECT_EQ(hw.plane2[1 * 8192 + 'A' * 32], 0x10);
    EXPECT_EQ(hw.plane2[2 * 8192 + 'A' * 32], 0x20);
    // Every slot taken: the built-in font was used least recently.
    vga_usefont(vc, &f[2]);
    EXPECT_EQ(f[2].slot, 0);
    // The font that lost its slot must know it, or it would later be used without being loaded.
    EXPECT_EQ(vga_builtinfont.slot, -1);
    EXPECT_EQ(hw.plane2[0 * 8192 + 'A' * 32], 0x30);
    // Using f[0] again makes f[1] the oldest holder.
    vga_usefont(vc, &f[0]);
    vga_usefont(vc, &f[3]);
    // The built-in font is older still but holds no slot any more, so the search has to pass over
    // it and take slot 2 from f[1].
    EXPECT_EQ(f[3].slot, 2);
    EXPECT_EQ(f[1].slot, -1);
    EXPECT_EQ(f[0].slot, 1);
    EXPECT_EQ(vc->vc_fonts[2], &f[3]);
    // The list runs from least to most recently used.
    std::vector<struct egavga_font*> order;
    for (struct egavga_font* x : itailq<&egavga_font::next>(vc->vc_fontlist)) order.push_back(x);
    // Each use moves a font to the tail. After f[0], f[1] and f[2] the list is built-in, f[3],
    // f[0], f[1], f[2]; using f[0] and then f[3] gives the order here.
    const std::vector<struct egavga_font*> want = {&vga_builtinfont, &f[1], &f[2], &f[0], &f[3]};
    EXPECT_EQ(order, want);
    // The driver must not keep pointers to the local fonts when TearDown runs. The built-in font
    // is a global that lost its slot above, so it gets slot 0 back for the tests that follow.
    for (auto& x : f) itailq<&egavga_font::next>(vc->vc_fontlist).remove(&x);
    for (auto& slot : vc->vc_fonts) slot = nullptr;
    vga_builtinfont.slot = 0;
}

TEST_F(VgaTest, SecondFontOnlyOnTypesWithoutHighlight) {
    init();
    // A second 8x16 font the adapter already knows (never released).
    static uint8_t data[256 * 16];
    static struct wsdisplay_font extra = test_font("Extra", WSDISPLAY_FONTENC_ISO2, 16, data);
    struct egavga_font f_extra = {&extra, -1, -1, 1, {nullptr, nullptr}};
    itailq<&egavga_font::next>::init_entry(&f_extra);
    itailq<&egavga_font::next>(vc->vc_fontlist).insert_tail(&f_extra);
    // Both types use the 8x16 font, so what differs is whether attribute bit 3 is free to select a
    // second one.
    struct vgascreen* plain = alloc(&vga_25lscreen);
    struct vgascreen* bf = alloc(&vga_25lscreen_bf);
    struct wsdisplay_font req = {};
    // The name before the comma is for the first font and the one after it for the second.
    char name[] = "builtin,Extra";
    req.name = name;
    EXPECT_EQ(vga_load_font(vc, plain, &req), 0);
    EXPECT_EQ(plain->fontset1, &vga_builtinfont);
    EXPECT_EQ(plain->fontset2, nullptr) << "80x25 silently uses the first only";
    EXPECT_EQ(vga_load_font(vc, bf, &req), 0);
    EXPECT_EQ(bf->fontset2, &f_extra);
    unsigned g;
    EXPECT_EQ(vga_mapchar(bf, 0x0104, &g), 5);
    EXPECT_EQ(g, 0x800u | 0xa1);
    char missing[] = "builtin,Nowhere";
    req.name = missing;
    // The first name is known and the second is not, and the request has to fail as a whole.
    EXPECT_EQ(vga_load_font(vc, bf, &req), ENXIO);
    EXPECT_EQ(bf->fontset2, &f_extra) << "a failed selection keeps the old fonts";
    EXPECT_EQ(vga_load_font(vc, nullptr, &req), 0) << "no screen: nothing to do";
    // Freed here and not in TearDown, because the screen still points to f_extra, which is local
    // and is about to leave the list.
    free_screen(bf);
    itailq<&egavga_font::next>(vc->vc_fontlist).remove(&f_extra);
}

// A registry font is found, locked once, shared by the screens that ask
// for it, loaded into the first free slot when a visible screen uses it,
// and handed back to the registry with its last use.
TEST_F(VgaTest, RegistryFontsAreSharedAndReleased) {
    init();
    struct vgascreen* s1 = alloc();
    struct vgascreen* s2 = alloc();
    struct wsdisplay_font req = {};
    char name[] = "Boldface";
    req.name = name;
    ASSERT_EQ(vga_load_font(vc, s1, &req), 0);
    struct egavga_font* f = s1->fontset1;
    ASSERT_NE(f, &vga_builtinfont);
    // A cookie other than -1 marks a font that came from the registry and has to be returned to
    // it.
    EXPECT_NE(f->cookie, -1);
    EXPECT_EQ(f->usecount, 1);
    EXPECT_EQ(f->slot, 1) << "the visible screen's font is loaded at once";
    // Both halves name slot 1, so characters look the same whether attribute bit 3 is set or not.
    EXPECT_EQ(hw.ts[3], cmaptaba[1] | cmaptabb[1]);
    // Registry fonts need not start at character 0, so the glyph is found relative to firstchar,
    // with 16 bytes for each.
    const auto* glyphs = static_cast<const uint8_t*>(f->wsfont->data);
    for (int j = 0; j < 16; j++)
        EXPECT_EQ(hw.plane2[8192 + 'A' * 32 + j], glyphs[('A' - f->wsfont->firstchar) * 16 + j]) << j;
    // The second screen is not visible, but it must join the existing entry: same pointer, and a
    // use count of 2.
    ASSERT_EQ(vga_load_font(vc, s2, &req), 0);
    EXPECT_EQ(s2->fontset1, f);
    EXPECT_EQ(f->usecount, 2);
    // Back to the built-in font on both: the registry font leaves its slot.
    char builtin[] = "builtin";
    req.name = builtin;
    // The other screen still uses the registry font, so this drops one use and only the font
    // selection changes.
    ASSERT_EQ(vga_load_font(vc, s1, &req), 0);
    EXPECT_EQ(hw.ts[3], 0x00);
    ASSERT_EQ(vga_load_font(vc, s2, &req), 0);
    // With the last use gone the slot has to be empty, and the list checked next must hold nothing
    // but the built-in font.
    EXPECT_EQ(vc->vc_fonts[1], nullptr);
    for (struct egavga_font* x : itailq<&egavga_font::next>(vc->vc_fontlist)) EXPECT_EQ(x, &vga_builtinfont);
    char nothing[] = "no such font";
    req.name = nothing;
    // An unknown name must leave the current font in place.
    EXPECT_EQ(vga_load_font(vc, s1, &req), ENXIO);
    EXPECT_EQ(s1->fontset1, &vga_builtinfont);
}

}  // namespace
