// VGA register sequences: the character generator behind the text planes,
// the font-slot selection, the CRTC geometry of a screen type, and the
// standard 80x25 text mode.

#include "dev/ic/vgavar.h"

#include "dev/wscons/wsdisplayvar.h"
#include "sys/spl.h"
#include "sys/systm.h"

const uint8_t cmaptaba[8] = {0x00, 0x10, 0x01, 0x11, 0x02, 0x12, 0x03, 0x13};
const uint8_t cmaptabb[8] = {0x00, 0x20, 0x04, 0x24, 0x08, 0x28, 0x0c, 0x2c};

const uint8_t vga_ts[5] = {0x03, 0x00, 0x03, 0x00, 0x02};
const uint8_t vga_crtc[25] = {0x5f, 0x4f, 0x50, 0x82, 0x55, 0x81, 0xbf, 0x1f, 0x00, 0x4f, 0x0d, 0x0e, 0x00,
                              0x00, 0x00, 0x00, 0x9c, 0x8e, 0x8f, 0x28, 0x00, 0x96, 0xb9, 0xa3, 0xff};
const uint8_t vga_gdc[9] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x0e, 0x00, 0xff};
const uint8_t vga_atc[21] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07, 0x38, 0x39, 0x3a,
                             0x3b, 0x3c, 0x3d, 0x3e, 0x3f, 0x0c, 0x00, 0x0f, 0x08, 0x00};
const uint8_t vga_dacpal[48] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x2a, 0x00, 0x2a, 0x00, 0x00, 0x2a, 0x2a, 0x2a, 0x00, 0x00, 0x2a,
    0x00, 0x2a, 0x2a, 0x15, 0x00, 0x2a, 0x2a, 0x2a, 0x15, 0x15, 0x15, 0x15, 0x15, 0x3f, 0x15, 0x3f,
    0x15, 0x15, 0x3f, 0x3f, 0x3f, 0x15, 0x15, 0x3f, 0x15, 0x3f, 0x3f, 0x3f, 0x15, 0x3f, 0x3f, 0x3f,
};

namespace {

// Reading input status 1 first puts the attribute controller's flip-flop
// on the index, wherever the last access left it.
void atc_index(const struct vga_handle* vh, uint8_t index) {
    (void)bus_space_read_1(vh->vh_iot, vh->vh_ioh_6845, VGA_INPUT_STATUS1);
    vga_raw_write(vh, VGA_ATC_INDEX, index);
}

// Which planes the CPU reaches and how: the sequencer's write mask and
// memory mode under a synchronous reset, then the graphics controller's
// read map, mode and memory map.
void memory_map(struct vga_handle* vh, uint8_t wmask, uint8_t memmode, uint8_t rmap, uint8_t mode, uint8_t misc) {
    vga_ts_write(vh, VGA_TS_RESET, 0x01);
    vga_ts_write(vh, VGA_TS_WMASK, wmask);
    vga_ts_write(vh, VGA_TS_MEMMODE, memmode);
    vga_ts_write(vh, VGA_TS_RESET, 0x03);
    vga_gdc_write(vh, VGA_GDC_RMAP, rmap);
    vga_gdc_write(vh, VGA_GDC_MODE, mode);
    vga_gdc_write(vh, VGA_GDC_MISC, misc);
}

}  // namespace

void vga_attr_write(const struct vga_handle* vh, int reg, uint8_t v) {
    atc_index(vh, static_cast<uint8_t>(reg));
    vga_raw_write(vh, VGA_ATC_INDEX, v);
    atc_index(vh, VGA_ATC_PAS);
}

uint8_t vga_attr_read(const struct vga_handle* vh, int reg) {
    atc_index(vh, static_cast<uint8_t>(reg));
    const uint8_t v = vga_raw_read(vh, VGA_ATC_DATAR);
    atc_index(vh, VGA_ATC_PAS);
    return v;
}

// Plane 2 alone at 0xA0000, sequential addressing: the character generator.
void fontram(struct vga_handle* vh) { memory_map(vh, 0x04, 0x07, 0x02, 0x00, 0x04); }

// Back to planes 0 and 1 interleaved at the text window.
void textram(struct vga_handle* vh) { memory_map(vh, 0x03, 0x03, 0x00, 0x10, vh->vh_mono ? 0x0a : 0x0e); }

namespace {

// The glyph range a slot can hold: a request past glyph 255 or taller
// than a glyph cell would write into the next slot or outside the window.
bool vga_chars_fit(int fontset, int first, int num, int lpc) {
    return fontset >= 0 && fontset < VGA_FONT_SLOTS && first >= 0 && num >= 0 && first <= VGA_FONT_GLYPHS &&
           num <= VGA_FONT_GLYPHS - first && lpc >= 0 && lpc <= VGA_FONT_GLYPH_SIZE;
}

// Visits rows 0..lpc-1 of glyphs first..first+num-1 of a slot with each
// row's offset in plane 2 and its index in the caller's packed glyphs.  No
// text output may reach video memory while the planes are redirected.
template <class F>
void each_glyph_row(struct vga_handle* vh, int fontset, int first, int num, int lpc, F visit) {
    const int s = splhigh();
    fontram(vh);
    const bus_size_t base = static_cast<bus_size_t>(fontset) * VGA_FONT_SLOT_SIZE +
                            static_cast<bus_size_t>(first) * VGA_FONT_GLYPH_SIZE;
    for (int i = 0; i < num; i++)
        for (int j = 0; j < lpc; j++) visit(base + static_cast<bus_size_t>(i) * VGA_FONT_GLYPH_SIZE + j, i * lpc + j);
    textram(vh);
    splx(s);
}

}  // namespace

void vga_loadchars(struct vga_handle* vh, int fontset, int first, int num, int lpc, const uint8_t* data) {
    if (!vga_chars_fit(fontset, first, num, lpc)) panic("vga_loadchars: slot %d glyphs %d+%d", fontset, first, num);
    each_glyph_row(vh, fontset, first, num, lpc,
                   [&](bus_size_t o, int k) { bus_space_write_1(vh->vh_memt, vh->vh_allmemh, o, data[k]); });
}

void vga_readoutchars(struct vga_handle* vh, int fontset, int first, int num, int lpc, uint8_t* data) {
    if (!vga_chars_fit(fontset, first, num, lpc))
        panic("vga_readoutchars: slot %d glyphs %d+%d", fontset, first, num);
    each_glyph_row(vh, fontset, first, num, lpc,
                   [&](bus_size_t o, int k) { data[k] = bus_space_read_1(vh->vh_memt, vh->vh_allmemh, o); });
}

void vga_setfontset(struct vga_handle* vh, int fontset1, int fontset2) {
    if (fontset1 < 0 || fontset1 >= VGA_FONT_SLOTS || fontset2 < 0 || fontset2 >= VGA_FONT_SLOTS)
        panic("vga_setfontset: slots %d %d", fontset1, fontset2);
    vga_ts_write(vh, VGA_TS_FONTSEL, static_cast<uint8_t>(cmaptaba[fontset1] | cmaptabb[fontset2]));
}

void vga_setscreentype(struct vga_handle* vh, const struct wsscreen_type* type) {
    const int fh = type->fontheight;
    vga_6845_write(vh, MC6845_MAXROW, static_cast<uint8_t>(fh - 1));
    // The overflow bits of the vertical display end stay as the firmware's
    // 400-line mode left them.
    vga_6845_write(vh, MC6845_VDE, static_cast<uint8_t>(fh * type->nrows - 1));
    vga_6845_write(vh, MC6845_CURSTART, static_cast<uint8_t>(fh - 2));
    vga_6845_write(vh, MC6845_CUREND, static_cast<uint8_t>(fh - 1));
    // Without highlight, attribute bit 3 selects the second font.
    vga_attr_write(vh, VGA_ATC_PLANE_ENABLE, (type->capabilities & WSSCREEN_HILIT) != 0 ? 0x0f : 0x07);
}

void vga_initregs(struct vga_handle* vh) {
    vga_ts_write(vh, VGA_TS_MODE, VGA_TS_MODE_BLANK);
    vga_ts_write(vh, VGA_TS_RESET, 0x01);
    for (int i = 2; i < 5; i++) vga_ts_write(vh, i, vga_ts[i]);
    vga_ts_write(vh, VGA_TS_RESET, 0x03);

    vga_6845_write(vh, MC6845_VRETEND,
                   static_cast<uint8_t>(vga_6845_read(vh, MC6845_VRETEND) & ~MC6845_VRETEND_PROTECT));
    for (int i = 0; i < 25; i++) vga_6845_write(vh, i, vga_crtc[i]);
    for (int i = 0; i < 9; i++) vga_gdc_write(vh, i, vga_gdc[i]);
    for (int i = 0; i < 21; i++) vga_attr_write(vh, i, vga_atc[i]);

    if (!vh->vh_mono)
        for (int i = 0; i < 16; i++) {
            vga_raw_write(vh, VGA_DAC_WRITE, vga_atc[i]);
            vga_raw_write(vh, VGA_DAC_DATA, vga_dacpal[i * 3 + 0]);
            vga_raw_write(vh, VGA_DAC_DATA, vga_dacpal[i * 3 + 1]);
            vga_raw_write(vh, VGA_DAC_DATA, vga_dacpal[i * 3 + 2]);
        }
    vga_raw_write(vh, VGA_MISC_DATAW, vh->vh_mono ? 0x66 : 0x67);
    vga_ts_write(vh, VGA_TS_MODE, 0x00);
}

int vga_reset(struct vga_handle* vh, void (*loadfont)(struct vga_handle*)) {
    int error = bus_space_map(vh->vh_iot, VGA_PORT_BASE, VGA_NPORTS, 0, &vh->vh_ioh_vga);
    if (error != 0) return error;
    vh->vh_mono = (vga_raw_read(vh, VGA_MISC_DATAR) & VGA_MISC_COLOR) == 0;
    error = bus_space_map(vh->vh_iot, vh->vh_mono ? MC6845_MONO_BASE : MC6845_COLOR_BASE, MC6845_NPORTS, 0,
                          &vh->vh_ioh_6845);
    if (error != 0) goto out_vga;
    error = bus_space_map(vh->vh_memt, VGA_MEM_BASE, VGA_MEM_SIZE, 0, &vh->vh_allmemh);
    if (error != 0) goto out_6845;
    error = bus_space_subregion(vh->vh_memt, vh->vh_allmemh, vh->vh_mono ? VGA_TEXT_MONO_OFF : VGA_TEXT_COLOR_OFF,
                                VGA_TEXT_SIZE, &vh->vh_memh);
    if (error != 0) goto out_mem;

    if ((vga_gdc_read(vh, VGA_GDC_MISC) & VGA_GDC_MISC_GRAPHICS) != 0) {
        vga_initregs(vh);
        if (loadfont != nullptr) loadfont(vh);
        delay(10000);
        bus_space_set_region_2(vh->vh_memt, vh->vh_memh, 0, 0x0720, 2000);
    }

out_mem:
    bus_space_unmap(vh->vh_memt, vh->vh_allmemh, VGA_MEM_SIZE);
out_6845:
    bus_space_unmap(vh->vh_iot, vh->vh_ioh_6845, MC6845_NPORTS);
out_vga:
    bus_space_unmap(vh->vh_iot, vh->vh_ioh_vga, VGA_NPORTS);
    return error;
}
