// The text driver over the emulator's VGA model: the probe against the
// model's faults, the firmware font read out of slot 0, and what screens,
// scrolling and switching leave on the model's screen.

#include <gtest/gtest.h>

#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "dev/ic/tests/vga_model_bus.h"
#include "dev/ic/tests/vga_word_ops.h"
#include "dev/ic/vgavar.h"
#include "dev/wscons/wsdisplayvar.h"
#include "sys/kmem.h"

namespace {

vga_model* model_of(void* t) { return static_cast<vga_model*>(t); }

// The handle is the bus address itself, so handle plus offset is the full address that the
// accessors below pass on, and a subregion is plain addition.
int m_map(void*, bus_addr_t a, bus_size_t, int, bus_space_handle_t* hp) {
    *hp = a;
    return 0;
}
void m_unmap(void*, bus_space_handle_t, bus_size_t) {}
int m_subregion(void*, bus_space_handle_t h, bus_size_t o, bus_size_t, bus_space_handle_t* nhp) {
    *nhp = h + o;
    return 0;
}
uint8_t io_r1(void* t, bus_space_handle_t h, bus_size_t o) {
    return vga_model_in(model_of(t), static_cast<uint16_t>(h + o));
}
void io_w1(void* t, bus_space_handle_t h, bus_size_t o, uint8_t v) {
    vga_model_out(model_of(t), static_cast<uint16_t>(h + o), v);
}
// A refused cycle marks the test as failed but does not stop it, so the driver runs on with
// whatever v holds, 0 if the model left it alone.
uint32_t mem_rd(void* t, bus_addr_t a, unsigned size) {
    uint32_t v = 0;
    EXPECT_TRUE(vga_model_read(model_of(t), static_cast<uint32_t>(a), size, v)) << std::hex << a;
    return v;
}
void mem_wr(void* t, bus_addr_t a, unsigned size, uint32_t v) {
    EXPECT_TRUE(vga_model_write(model_of(t), static_cast<uint32_t>(a), size, v)) << std::hex << a;
}
uint8_t mem_r1(void* t, bus_space_handle_t h, bus_size_t o) { return static_cast<uint8_t>(mem_rd(t, h + o, 1)); }
void mem_w1(void* t, bus_space_handle_t h, bus_size_t o, uint8_t v) { mem_wr(t, h + o, 1, v); }
uint16_t mem_r2(void* t, bus_space_handle_t h, bus_size_t o) { return static_cast<uint16_t>(mem_rd(t, h + o, 2)); }
void mem_w2(void* t, bus_space_handle_t h, bus_size_t o, uint16_t v) { mem_wr(t, h + o, 2, v); }

// A test calls make for the model and its bus tags, then init for the driver state, then alloc for
// each screen. The probe test needs only make.
class VgaModelTest : public ::testing::Test {
protected:
    vga_model* m = nullptr;
    struct bus_space iot = {}, memt = {};
    struct vga_config* vc = nullptr;
    std::vector<struct vgascreen*> screens;

    void make(const char* device) {
        std::string err;
        m = vga_model_create(device, err);
        ASSERT_NE(m, nullptr) << err;
        // Both tags carry the same model as cookie; which PCI window an access reaches depends on
        // the methods installed below. The I/O tag gets byte accesses only, the memory tag bytes
        // and words.
        iot.bs_cookie = memt.bs_cookie = m;
        iot.bs_map = memt.bs_map = m_map;
        iot.bs_unmap = memt.bs_unmap = m_unmap;
        iot.bs_subregion = memt.bs_subregion = m_subregion;
        iot.bs_r_1 = io_r1;
        iot.bs_w_1 = io_w1;
        memt.bs_r_1 = mem_r1;
        memt.bs_w_1 = mem_w1;
        vga_set_word_ops<mem_r2, mem_w2>(memt);
    }
    void init() {
        vc = static_cast<struct vga_config*>(kmem_zalloc(sizeof *vc, KM_SLEEPOK));
        vga_init(vc, &iot, &memt);
        // Set after vga_init, so this count stands whatever the call left there.
        vc->vc_nfonts = VGA_FONT_SLOTS;
    }
    struct vgascreen* alloc() {
        void* cookie;
        int x, y;
        long attr;
        EXPECT_EQ(vga_alloc_screen(vc, &vga_25lscreen, &cookie, &x, &y, &attr), 0);
        // Remembered so that TearDown can free it.
        screens.push_back(static_cast<struct vgascreen*>(cookie));
        return screens.back();
    }
    void TearDown() override {
        if (vc != nullptr) {
            // The callout lives inside vc, so it is halted before the screens and vc are freed.
            // The model goes last, because the tags still refer to it until then.
            callout_halt(&vc->switch_callout, nullptr);
            for (struct vgascreen* s : screens) vga_free_screen(vc, s);
            kmem_free(vc, sizeof *vc);
        }
        vga_model_destroy(m);
    }
    // Trailing blanks are cut, so a blank row compares equal to an empty string and expected texts
    // need no padding.
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        std::istringstream in(vga_model_text(m));
        for (std::string l; std::getline(in, l);) {
            while (!l.empty() && l.back() == ' ') l.pop_back();
            out.push_back(l);
        }
        return out;
    }
    // Returns the first snapshot line that begins with key, key included, or an empty string if
    // there is none.
    std::string snapshot_line(const char* key) {
        std::istringstream in(vga_model_snapshot(m));
        for (std::string l; std::getline(in, l);)
            if (l.rfind(key, 0) == 0) return l;
        return "";
    }
    // Each character is mapped to the screen's own glyph number first, as vga_putchar takes glyphs
    // and not character codes.
    void text(struct vgascreen* s, int row, const char* str) {
        for (int c = 0; str[c] != '\0'; c++) {
            unsigned g;
            (void)vga_mapchar(s, static_cast<unsigned char>(str[c]), &g);
            vga_putchar(s, row, c, g, 0x07);
        }
    }
};

TEST_F(VgaModelTest, ProbeAgainstTheModelsFaults) {
    const struct {
        const char* device;
        int want;
    } cases[] = {{"vga", 1}, {"vga,mono", 1}, {"vga,probe=mem", 0}, {"vga,probe=atc", 0}};
    for (const auto& c : cases) {
        make(c.device);
        EXPECT_EQ(vga_common_probe(&iot, &memt), c.want) << c.device;
        // The next round's make overwrites m, so each model is freed here; the null keeps TearDown
        // from freeing the last one again.
        vga_model_destroy(m);
        m = nullptr;
    }
}

TEST_F(VgaModelTest, FirmwareFontReadsOutOfSlotZero) {
    make("vga");
    init();
    static uint8_t font[256 * 16];
    vga_readoutchars(&vc->hdl, 0, 0, 256, 16, font);
    for (unsigned ch = 0; ch < 256; ch++)
        for (unsigned j = 0; j < 16; j++)
            ASSERT_EQ(font[ch * 16 + j], vga_model_glyph_line(m, 0, ch, j)) << ch << "," << j;
    EXPECT_EQ(snapshot_line("screen"), "screen on") << "the text planes are back";
}

TEST_F(VgaModelTest, TextScrollingAndSwitchingOnTheScreen) {
    make("vga,banner=FIRMWARE");
    init();
    struct vgascreen* s1 = alloc();
    EXPECT_EQ(rows()[0], "FIRMWARE") << "the first screen keeps what the firmware left";
    // The banner has eight letters, so the cursor taken over from the firmware stands just past
    // them, in column 8.
    EXPECT_EQ(s1->pcs.cursorcol, 8);
    // Scroll the whole screen by one row 100 times, writing each line at the
    // bottom: the display start runs up and comes back to 0.
    bool wrapped = false;
    for (int i = 0; i < 100; i++) {
        // Rows 1 to 24 move up to 0 to 23. The bottom row is then erased before the new text goes
        // in, so no tail of an older line survives.
        vga_copyrows(s1, 1, 0, 24);
        pcdisplay_eraserows(s1, 24, 1, 0x07);
        char line[16];
        snprintf(line, sizeof line, "line %d", i);
        text(s1, 24, line);
        if (s1->pcs.dispoffset == 0) wrapped = true;
        // dispoffset counts bytes and the model's start counts character cells of two bytes, so an
        // offset of 160 must show as start 80. Checking on each pass catches a start register that
        // lags behind the driver's offset.
        ASSERT_EQ(snapshot_line("start"), "start " + std::to_string(s1->pcs.dispoffset / 2)) << i;
    }
    EXPECT_TRUE(wrapped);
    std::vector<std::string> r = rows();
    ASSERT_EQ(r.size(), 25u);
    for (int k = 0; k < 25; k++) EXPECT_EQ(r[static_cast<size_t>(k)], "line " + std::to_string(75 + k)) << k;

    struct vgascreen* s2 = alloc();
    text(s2, 0, "second screen");
    // s2 is not on display yet, so this position must be kept and appear only after the switch, as
    // the cursor check below expects.
    pcdisplay_cursor(s2, 1, 3, 4);
    EXPECT_EQ(rows()[0], "line 75") << "drawn into the backing store only";
    EXPECT_EQ(vga_show_screen(vc, s2, 1, nullptr, nullptr), 0);
    EXPECT_EQ(rows()[0], "second screen");
    EXPECT_EQ(rows()[1], "");
    EXPECT_EQ(snapshot_line("start"), "start 0");
    EXPECT_EQ(snapshot_line("cursor"), "cursor 3,4");
    // Switching back must bring up all 25 rows of s1, though s2 was on display in between.
    EXPECT_EQ(vga_show_screen(vc, s1, 1, nullptr, nullptr), 0);
    r = rows();
    for (int k = 0; k < 25; k++) EXPECT_EQ(r[static_cast<size_t>(k)], "line " + std::to_string(75 + k)) << k;
}

}  // namespace
