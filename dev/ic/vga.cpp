// The VGA text display: screen types, the adapter's set-up and probe,
// screens with backing stores, switching, scrolling through the display
// start, the font cache over the eight character-generator slots, and the
// adapter as the console before autoconfiguration.

#include "dev/ic/vgavar.h"

#include "dev/wscons/wsdisplay_ioctl.h"
#include "dev/wscons/wsconsio.h"
#include "dev/wscons/wsdisplayvar.h"
#include "dev/wsfont/wsfont.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/systm.h"

namespace {

using screen_list = ilist<&vgascreen::next>;
using font_list = itailq<&egavga_font::next>;

constexpr int kColorCaps = WSSCREEN_WSCOLORS | WSSCREEN_HILIT | WSSCREEN_BLINK;
constexpr int kMonoCaps = WSSCREEN_REVERSE | WSSCREEN_HILIT | WSSCREEN_BLINK | WSSCREEN_UNDERLINE;
// No WSSCREEN_HILIT here: on two-font types the intensity bit of the attribute picks the second
// font. vga_selectfont uses the missing bit to recognise such a type, so adding it would switch
// the second font off.
constexpr int kBfCaps = WSSCREEN_WSCOLORS | WSSCREEN_BLINK;

// The font-select bit of a cell's attribute on two-font types, as part of
// a glyph number.
constexpr unsigned kSecondFontGlyph = 0x800;

// ANSI and PC colour numbers have bits 0 and 2 swapped: red is 1 in ANSI and 4 on the PC, blue the
// reverse. The background table holds the same codes shifted into the high nibble, so the two can
// be ORed into one attribute.
const uint8_t fgansitopc[8] = {0x00, 0x04, 0x02, 0x06, 0x01, 0x05, 0x03, 0x07};
const uint8_t bgansitopc[8] = {0x00, 0x40, 0x20, 0x60, 0x10, 0x50, 0x30, 0x70};

// ISO 8859-2 from 0xA0.
const uint16_t iso2_unichars[96] = {
    0x00a0, 0x0104, 0x02d8, 0x0141, 0x00a4, 0x013d, 0x015a, 0x00a7,
    0x00a8, 0x0160, 0x015e, 0x0164, 0x0179, 0x00ad, 0x017d, 0x017b,
    0x00b0, 0x0105, 0x02db, 0x0142, 0x00b4, 0x013e, 0x015b, 0x02c7,
    0x00b8, 0x0161, 0x015f, 0x0165, 0x017a, 0x02dd, 0x017e, 0x017c,
    0x0154, 0x00c1, 0x00c2, 0x0102, 0x00c4, 0x0139, 0x0106, 0x00c7,
    0x010c, 0x00c9, 0x0118, 0x00cb, 0x011a, 0x00cd, 0x00ce, 0x010e,
    0x0110, 0x0143, 0x0147, 0x00d3, 0x00d4, 0x0150, 0x00d6, 0x00d7,
    0x0158, 0x016e, 0x00da, 0x0170, 0x00dc, 0x00dd, 0x0162, 0x00df,
    0x0155, 0x00e1, 0x00e2, 0x0103, 0x00e4, 0x013a, 0x0107, 0x00e7,
    0x010d, 0x00e9, 0x0119, 0x00eb, 0x011b, 0x00ed, 0x00ee, 0x010f,
    0x0111, 0x0144, 0x0148, 0x00f3, 0x00f4, 0x0151, 0x00f6, 0x00f7,
    0x0159, 0x016f, 0x00fa, 0x0171, 0x00fc, 0x00fd, 0x0163, 0x02d9,
};

// KOI8-R from 0xC0.
const uint16_t koi8_unichars[64] = {
    0x044e, 0x0430, 0x0431, 0x0446, 0x0434, 0x0435, 0x0444, 0x0433,
    0x0445, 0x0438, 0x0439, 0x043a, 0x043b, 0x043c, 0x043d, 0x043e,
    0x043f, 0x044f, 0x0440, 0x0441, 0x0442, 0x0443, 0x0436, 0x0432,
    0x044c, 0x044b, 0x0437, 0x0448, 0x044d, 0x0449, 0x0447, 0x044a,
    0x042e, 0x0410, 0x0411, 0x0426, 0x0414, 0x0415, 0x0424, 0x0413,
    0x0425, 0x0418, 0x0419, 0x041a, 0x041b, 0x041c, 0x041d, 0x041e,
    0x041f, 0x042f, 0x0420, 0x0421, 0x0422, 0x0423, 0x0416, 0x0412,
    0x042c, 0x042b, 0x0417, 0x0428, 0x042d, 0x0429, 0x0427, 0x042a,
};

// An encoding that maps itself below `direct` and holds the code points
// of glyphs `first` onwards in `table`; anything else takes `fallback`.
template <unsigned N>
int mapchar_table(int uni, unsigned direct, const uint16_t (&table)[N], unsigned first, unsigned fallback,
                  unsigned int* index) {
    // The cast turns a negative code point into a very large number, so it cannot pass for a
    // directly mapped one.
    if (static_cast<unsigned>(uni) < direct) {
        *index = static_cast<unsigned>(uni);
        return WSDISPLAY_MAPCHAR_EXACT;
    }
    // A match at position i becomes glyph first + i. In KOI8-R, 0x0430 sits at position 1 and
    // first is 192, so it becomes glyph 193.
    for (unsigned i = 0; i < N; i++)
        if (table[i] == uni) {
            *index = first + i;
            return WSDISPLAY_MAPCHAR_EXACT;
        }
    *index = fallback;
    // Zero tells the caller that the index is only a substitute glyph; vga_mapchar uses this to
    // prefer another font that has the real character.
    return 0;
}

inline struct vgascreen* vgascreen_of(void* id) { return static_cast<struct vgascreen*>(id); }

// This counts cells, not bytes: a cell is a character byte plus an attribute byte, so callers
// double it for sizes and memory offsets.
inline int type_cells(const struct wsscreen_type* type) { return type->ncols * type->nrows; }

// Takes a byte offset into text memory, while the start registers count two-byte cells; hence
// shifts of 9 and 1 instead of 8 and 0. Offset 4000 is cell 2000 (0x7d0) and is written as 0x07
// and 0xd0.
void vga_write_start(struct vga_config* vc, int dispoffset) {
    vga_6845_write(&vc->hdl, MC6845_STARTADRH, static_cast<uint8_t>(dispoffset >> 9));
    vga_6845_write(&vc->hdl, MC6845_STARTADRL, static_cast<uint8_t>(dispoffset >> 1));
}

// Writes back the colours vga_init saved. They are saved on colour adapters only, so callers check
// vh_mono first.
void vga_restore_palette(struct vga_config* vc) {
    struct vga_handle* vh = &vc->hdl;
    vga_raw_write(vh, VGA_DAC_MASK, 0xff);
    vga_raw_write(vh, VGA_DAC_WRITE, 0x00);
    // The write index is set once, to 0; the DAC steps through its entries by itself as the
    // components arrive, so the bytes must go out in the order vga_init read them.
    for (uint8_t c : vc->palette) vga_raw_write(vh, VGA_DAC_DATA, c);
    (void)bus_space_read_1(vh->vh_iot, vh->vh_ioh_6845, VGA_INPUT_STATUS1);
    // The status read just before resets the attribute controller's flip-flop, so this write is
    // taken as an index and not as data. Setting VGA_ATC_PAS gives the palette back to the
    // display; without it the screen stays blank.
    vga_raw_write(vh, VGA_ATC_INDEX, VGA_ATC_PAS);
}

// Switches the picture on or off by changing the sequencer's blanking bit and the CRTC's mode bit
// together. Both are read, modified and written back so that their other bits survive.
void vga_set_video(struct vga_handle* vh, bool on) {
    // Holds the sequencer in synchronous reset while the mode changes; the write of 0x03 at the
    // end lets it run again and must not be skipped on any path.
    vga_ts_write(vh, VGA_TS_RESET, 0x01);
    uint8_t mode = vga_ts_read(vh, VGA_TS_MODE);
    uint8_t crtc = vga_6845_read(vh, MC6845_MODE);
    if (on) {
        mode = static_cast<uint8_t>(mode & ~VGA_TS_MODE_BLANK);
        crtc = static_cast<uint8_t>(crtc | MC6845_MODE_HRESET);
    } else {
        mode = static_cast<uint8_t>(mode | VGA_TS_MODE_BLANK);
        crtc = static_cast<uint8_t>(crtc & ~MC6845_MODE_HRESET);
    }
    vga_ts_write(vh, VGA_TS_MODE, mode);
    vga_6845_write(vh, MC6845_MODE, crtc);
    vga_ts_write(vh, VGA_TS_RESET, 0x03);
}

// One font's glyph for a code point and the quality of the match.
int vga_mapchar_font(const struct egavga_font* f, int uni, unsigned int* index) {
    // Negative code points, and encodings without a case here, skip to the end and get a space
    // (0x20) with quality 0.
    if (uni >= 0) switch (f->wsfont->encoding) {
    case WSDISPLAY_FONTENC_ISO:
        // Latin-1 glyph numbers equal their code points, so no table is needed below 256.
        if (uni < 256) {
            *index = static_cast<unsigned>(uni);
            return WSDISPLAY_MAPCHAR_EXACT;
        }
        break;
    case WSDISPLAY_FONTENC_IBM: return pcdisplay_mapchar(nullptr, uni, index);
    case WSDISPLAY_FONTENC_ISO2: return mapchar_table(uni, 160, iso2_unichars, 160, 0xa4, index);
    case WSDISPLAY_FONTENC_KOI8_R: return mapchar_table(uni, 128, koi8_unichars, 192, 0x94, index);
    default: break;
    }
    *index = 0x20;
    return 0;
}

}  // namespace

// ---- Screen types.

const struct wsscreen_type vga_25lscreen = {"80x25", 80, 25, &vga_emulops, 8, 16, kColorCaps, nullptr};
// Rows times font height give the scan lines used: 25 x 16, 40 x 10 and 50 x 8 all make 400, while
// the 24-row types use 384. A new type needs a font of exactly its height, because egavga_getfont
// looks fonts up by it.
const struct wsscreen_type vga_25lscreen_mono = {"80x25", 80, 25, &vga_emulops, 8, 16, kMonoCaps, nullptr};
const struct wsscreen_type vga_25lscreen_bf = {"80x25bf", 80, 25, &vga_emulops, 8, 16, kBfCaps, nullptr};
const struct wsscreen_type vga_24lscreen = {"80x24", 80, 24, &vga_emulops, 8, 16, kColorCaps, nullptr};
const struct wsscreen_type vga_24lscreen_mono = {"80x24", 80, 24, &vga_emulops, 8, 16, kMonoCaps, nullptr};
const struct wsscreen_type vga_24lscreen_bf = {"80x24bf", 80, 24, &vga_emulops, 8, 16, kBfCaps, nullptr};
const struct wsscreen_type vga_40lscreen = {"80x40", 80, 40, &vga_emulops, 8, 10, kColorCaps, nullptr};
const struct wsscreen_type vga_40lscreen_mono = {"80x40", 80, 40, &vga_emulops, 8, 10, kMonoCaps, nullptr};
const struct wsscreen_type vga_40lscreen_bf = {"80x40bf", 80, 40, &vga_emulops, 8, 10, kBfCaps, nullptr};
const struct wsscreen_type vga_50lscreen = {"80x50", 80, 50, &vga_emulops, 8, 8, kColorCaps, nullptr};
const struct wsscreen_type vga_50lscreen_mono = {"80x50", 80, 50, &vga_emulops, 8, 8, kMonoCaps, nullptr};
const struct wsscreen_type vga_50lscreen_bf = {"80x50bf", 80, 50, &vga_emulops, 8, 8, kBfCaps, nullptr};

namespace {

const struct wsscreen_type* const vga_screens[] = {
    &vga_25lscreen, &vga_25lscreen_bf, &vga_40lscreen, &vga_40lscreen_bf,
    &vga_50lscreen, &vga_50lscreen_bf, &vga_24lscreen, &vga_24lscreen_bf,
};
// There are no two-font types for monochrome adapters: all of these have WSSCREEN_HILIT, so
// vga_selectfont ignores a second font name for them.
const struct wsscreen_type* const vga_screens_mono[] = {
    &vga_25lscreen_mono,
    &vga_40lscreen_mono,
    &vga_50lscreen_mono,
    &vga_24lscreen_mono,
};

}  // namespace

const struct wsscreen_list vga_screenlist = {sizeof vga_screens / sizeof vga_screens[0], vga_screens};
const struct wsscreen_list vga_screenlist_mono = {sizeof vga_screens_mono / sizeof vga_screens_mono[0],
                                                  vga_screens_mono};

// The entries are matched by position, so their order must follow the structure. Rows are copied
// by a local routine because scrolling can move the display start; column copies and erasing use
// the shared pcdisplay code.
const struct wsdisplay_emulops vga_emulops = {
    pcdisplay_cursor, vga_mapchar,        vga_putchar,    pcdisplay_copycols, pcdisplay_erasecols,
    vga_copyrows,     pcdisplay_eraserows, vga_allocattr, nullptr,
};

const struct wsdisplay_accessops vga_accessops = {
    vga_ioctl, vga_mmap, vga_alloc_screen, vga_free_screen, vga_show_screen, vga_load_font, nullptr, nullptr,
};

// ---- The built-in font: the adapter's own slot 0, read out at attach.
// Its glyphs live in writable kernel memory: the font registry's order
// conversions work in place on the fonts they are handed.

namespace {

// The glyph pointer stays null until the first vga_common_attach reads the glyphs out of slot 0.
// Until then the font can be used only because it already sits in that slot: vga_usefont panics if
// it has to load a font without glyphs.
struct wsdisplay_font _vga_builtinfont = {
    "builtin", 0, 256, WSDISPLAY_FONTENC_IBM, 8, 16, 1, WSDISPLAY_FONTORDER_L2R, WSDISPLAY_FONTORDER_L2R, nullptr,
};
constexpr size_t kBuiltinFontBytes = 256 * 16;

}  // namespace

// A cookie of -1 means that no registry lock is held. egavga_unreffont then leaves the font in
// place even when its use count falls to zero, which it must, since this object is not from kmem.
struct egavga_font vga_builtinfont = {&_vga_builtinfont, -1, 0, 0, {nullptr, nullptr}};
// When nonzero, vga_init takes an 8x16 font from the font registry and loads it into slot 0
// instead of relying on the glyphs the adapter already has there.
int vga_no_builtinfont = 0;

// ---- Console state.

struct vga_config vga_console_vc;
struct vgascreen vga_console_screen;
int vgaconsole;
// A type of -1 acts as a wildcard in vga_is_console: any adapter type on the console's I/O tag
// then matches.
int vga_console_type;
// Set once an adapter has taken over the console state, so that a second one on the same tag gets
// a configuration of its own.
int vga_console_attached;

// ---- Set-up.

void vga_init(struct vga_config* vc, bus_space_tag_t iot, bus_space_tag_t memt) {
    // Maps the adapter and fills in a fresh configuration that mirrors what the hardware is
    // assumed to show already: 80x25 text with the font in slot 0. Any mapping failure panics, so
    // callers that are unsure of the hardware run vga_common_probe first.
    struct vga_handle* vh = &vc->hdl;
    vh->vh_iot = iot;
    vh->vh_memt = memt;
    if (bus_space_map(iot, VGA_PORT_BASE, VGA_NPORTS, 0, &vh->vh_ioh_vga) != 0)
        panic("vga_init: couldn't map vga io");
    // The CRTC ports and the text window sit at different addresses on monochrome and colour
    // set-ups, so this must be known before either is mapped.
    vh->vh_mono = (vga_raw_read(vh, VGA_MISC_DATAR) & VGA_MISC_COLOR) == 0;
    if (bus_space_map(iot, vh->vh_mono ? MC6845_MONO_BASE : MC6845_COLOR_BASE, MC6845_NPORTS, 0, &vh->vh_ioh_6845) !=
        0)
        panic("vga_init: couldn't map 6845 io");
    if (bus_space_map(memt, VGA_MEM_BASE, VGA_MEM_SIZE, 0, &vh->vh_allmemh) != 0)
        panic("vga_init: couldn't map memory");
    // The text window is a part of the full memory mapping. Text drawing uses vh_memh, with
    // offsets from the start of this window.
    if (bus_space_subregion(memt, vh->vh_allmemh, vh->vh_mono ? VGA_TEXT_MONO_OFF : VGA_TEXT_COLOR_OFF,
                            VGA_TEXT_SIZE, &vh->vh_memh) != 0)
        panic("vga_init: mem subrange failed");

    vc->nscreens = 0;
    screen_list(vc->screens.lh_first).init();
    vc->active = nullptr;
    // vga_init_screen and vga_doswitch reprogram the CRTC only if a screen's type differs from
    // this pointer, so it has to name the mode the adapter is really in.
    vc->currenttype = vh->vh_mono ? &vga_25lscreen_mono : &vga_25lscreen;
    vc->wantedscreen = nullptr;
    vc->switchcb = nullptr;
    callout_init(&vc->switch_callout, 0);

    wsfont_init();
    if (vga_no_builtinfont) {
        struct wsdisplay_font* wf;
        // A null name asks for no particular font: any registered bitmap font of 8x16 will do.
        const int cookie =
            wsfont_find(nullptr, 8, 16, 0, WSDISPLAY_FONTORDER_L2R, 0, WSFONT_FIND_BITMAP);
        if (cookie == -1 || wsfont_lock(cookie, &wf) != 0) panic("vga_init: can't load console font");
        vga_loadchars(vh, 0, wf->firstchar, wf->numchars, static_cast<int>(wf->fontheight),
                      static_cast<const uint8_t*>(wf->data));
        vga_builtinfont.wsfont = wf;
        vga_builtinfont.cookie = cookie;
    }
    // The slot number and the vc_fonts entry describe the same fact from both sides and have to
    // change together; vga_usefont and egavga_unreffont keep to this too.
    vga_builtinfont.slot = 0;
    vc->vc_fonts[0] = &vga_builtinfont;
    for (int i = 1; i < VGA_FONT_SLOTS; i++) vc->vc_fonts[i] = nullptr;
    font_list fl(vc->vc_fontlist);
    fl.init();
    font_list::init_entry(&vga_builtinfont);
    fl.insert_head(&vga_builtinfont);
    // vga_setfont writes the font-select register only when these values change, so they must
    // start out matching the hardware.
    vc->currentfontset1 = vc->currentfontset2 = 0;

    if (!vh->vh_mono) {
        vga_attr_write(vh, VGA_ATC_OVERSCAN, 0x00);
        vga_raw_write(vh, VGA_DAC_MASK, 0xff);
        vga_raw_write(vh, VGA_DAC_READ, 0x00);
        // Reading steps through the DAC by itself, as writing does in vga_restore_palette, which
        // sends these bytes back after a screen switch or on return to text mode.
        for (uint8_t& c : vc->palette) c = vga_raw_read(vh, VGA_DAC_DATA);
    }
}

// Returns nonzero if a VGA answers. It maps the same ranges as vga_init but gives up quietly on
// failure, and it unmaps them all before returning, so that vga_init can map them afterwards.
int vga_common_probe(bus_space_tag_t iot, bus_space_tag_t memt) {
    bus_space_handle_t ioh_vga, ioh_6845, memh, texth;
    int found = 0;
    if (bus_space_map(iot, VGA_PORT_BASE, VGA_NPORTS, 0, &ioh_vga) != 0) return 0;
    const bool mono = (bus_space_read_1(iot, ioh_vga, VGA_MISC_DATAR) & VGA_MISC_COLOR) == 0;
    if (bus_space_map(iot, mono ? MC6845_MONO_BASE : MC6845_COLOR_BASE, MC6845_NPORTS, 0, &ioh_6845) != 0)
        goto out_vga;
    if (bus_space_map(memt, VGA_MEM_BASE, VGA_MEM_SIZE, 0, &memh) != 0) goto out_6845;
    if (bus_space_subregion(memt, memh, mono ? VGA_TEXT_MONO_OFF : VGA_TEXT_COLOR_OFF, VGA_TEXT_SIZE, &texth) == 0) {
        // Memory that keeps a pattern, then an attribute register that
        // keeps its value inverted: both together are a VGA.
        const uint16_t oldcell = bus_space_read_2(memt, texth, 0);
        bus_space_write_2(memt, texth, 0, 0xa55a);
        const uint16_t cell = bus_space_read_2(memt, texth, 0);
        // The cell is put back before the result is looked at, so the text on display survives
        // whether or not the probe succeeds.
        bus_space_write_2(memt, texth, 0, oldcell);
        if (cell == 0xa55a) {
            (void)bus_space_read_1(iot, ioh_6845, VGA_INPUT_STATUS1);
            // VGA_ATC_PAS goes along with the index so that the display stays on during the test.
            bus_space_write_1(iot, ioh_vga, VGA_ATC_INDEX, VGA_ATC_COLOR_SELECT | VGA_ATC_PAS);
            const uint8_t old = bus_space_read_1(iot, ioh_vga, VGA_ATC_DATAR);
            // Only the low four bits are flipped: an old value of 0x00 is tested with 0x0f, and
            // 0x05 with 0x0a.
            const uint8_t inverted = old ^ 0x0f;
            // Attribute data is written through the index port. The index write before it left the
            // flip-flop expecting data, so this value lands in the selected register.
            bus_space_write_1(iot, ioh_vga, VGA_ATC_INDEX, inverted);
            (void)bus_space_read_1(iot, ioh_6845, VGA_INPUT_STATUS1);
            // The flip-flop has just been reset, so the register is selected anew before it is
            // read back. This write also leaves the port expecting data, which is what the
            // restoring write below depends on.
            bus_space_write_1(iot, ioh_vga, VGA_ATC_INDEX, VGA_ATC_COLOR_SELECT | VGA_ATC_PAS);
            const uint8_t back = bus_space_read_1(iot, ioh_vga, VGA_ATC_DATAR);
            found = back == inverted;
            bus_space_write_1(iot, ioh_vga, VGA_ATC_INDEX, old);
        }
    }
    // From here control falls through the labels, releasing the mappings in the reverse order of
    // their creation; a failed step jumps to the label that frees just what was mapped before it.
    bus_space_unmap(memt, memh, VGA_MEM_SIZE);
out_6845:
    bus_space_unmap(iot, ioh_6845, MC6845_NPORTS);
out_vga:
    bus_space_unmap(iot, ioh_vga, VGA_NPORTS);
    return found;
}

// With `existing` set, the screen takes over what the adapter is showing, including its display
// start and cursor; otherwise it starts hidden with the cursor at the top left. The new screen has
// no backing store yet; vga_alloc_screen adds one where needed.
void vga_init_screen(struct vga_config* vc, struct vgascreen* scr, const struct wsscreen_type* type, int existing,
                     long* attrp) {
    scr->cfg = vc;
    scr->pcs.hdl = &vc->hdl.vh_ph;
    scr->pcs.type = type;
    scr->pcs.active = existing;
    scr->mindispoffset = 0;
    // The last display start, in bytes, at which a full screen still fits below the limit; an
    // 80x25 screen needs 4000 bytes. With the no-fast-scroll quirk it is 0, so any scroll in
    // vga_copyrows takes the copying path.
    scr->maxdispoffset = (vc->vc_quirks & VGA_QUIRK_NOFASTSCROLL) != 0 ? 0 : VGA_DISPOFFSET_LIMIT - type_cells(type) * 2;

    int cpos = 0;
    if (existing) {
        vc->active = scr;
        struct vga_handle* vh = &vc->hdl;
        const int loc = vga_6845_read(vh, MC6845_CURSORH) << 8 | vga_6845_read(vh, MC6845_CURSORL);
        // This undoes the shifts of vga_write_start and turns the cell count in the registers back
        // into bytes.
        int start = vga_6845_read(vh, MC6845_STARTADRH) << 9 | vga_6845_read(vh, MC6845_STARTADRL) << 1;
        if (start < scr->mindispoffset || start > scr->maxdispoffset) start = scr->mindispoffset;
        scr->pcs.dispoffset = start;
        // The cursor register counts from the start of text memory.
        cpos = loc - start / 2;
        // The cursor may have been left outside the visible screen; it then goes to the top left,
        // which keeps the row and column below in range.
        if (cpos < 0 || cpos >= type_cells(type)) cpos = 0;
        if (type != vc->currenttype) {
            vga_setscreentype(vh, type);
            vc->currenttype = type;
        }
    } else {
        scr->pcs.dispoffset = scr->mindispoffset;
    }
    scr->pcs.visibleoffset = scr->pcs.dispoffset;
    // For example, a start register of 80 and a cursor register of 165 give cell 85 of the screen,
    // which is row 1, column 5 at 80 columns.
    scr->pcs.cursorrow = cpos / type->ncols;
    scr->pcs.cursorcol = cpos % type->ncols;
    pcdisplay_cursor_init(&scr->pcs, existing);
    (void)vga_allocattr(scr, 0, 0, 0, attrp);
    scr->pcs.mem = nullptr;
    // Must be cleared before vga_selectfont, which drops a reference on any font it finds here.
    scr->fontset1 = scr->fontset2 = nullptr;

    // The console cannot go on without a font, but another screen can: with fontset1 null,
    // vga_mapchar answers with a space for every character.
    if (vga_selectfont(vc, scr, nullptr, nullptr) != 0) {
        if (scr == &vga_console_screen) panic("vga_init_screen: no font");
        printf("vga_init_screen: no font\n");
    }
    if (existing) vga_setfont(vc, scr);

    screen_list::init_entry(scr);
    screen_list(vc->screens.lh_first).insert_head(scr);
    vc->nscreens++;
}

// True only for the adapter that vga_cnattach set up early, and only until vga_common_attach has
// claimed it.
int vga_is_console(bus_space_tag_t iot, int type) {
    return vgaconsole && !vga_console_attached && iot == vga_console_vc.hdl.vh_iot &&
           (vga_console_type == -1 || type == vga_console_type);
}

void vga_common_attach(struct vga_softc* sc, bus_space_tag_t iot, bus_space_tag_t memt, int type, int quirks,
                       const struct vga_funcs* vf) {
    const int console = vga_is_console(iot, type);
    struct vga_config* vc;
    if (console) {
        // The console's configuration is already mapped and in use, so it is adopted as it stands;
        // running vga_init again would discard its screen list.
        vc = &vga_console_vc;
        vga_console_attached = 1;
        // The console screen was set up before the quirks were known.
        if ((quirks & VGA_QUIRK_NOFASTSCROLL) != 0) vga_console_screen.maxdispoffset = 0;
    } else {
        vc = static_cast<struct vga_config*>(kmem_zalloc(sizeof *vc, KM_SLEEPOK));
        vga_init(vc, iot, memt);
    }
    // vga_usefont looks for free slots below this count only, so an adapter with the one-font
    // quirk keeps every font in slot 0.
    vc->vc_nfonts = (quirks & VGA_QUIRK_ONEFONT) != 0 ? 1 : VGA_FONT_SLOTS;

    // One copy of the built-in glyphs serves every adapter: the first
    // attach reads them out.
    if (!vga_no_builtinfont && _vga_builtinfont.data == nullptr && vga_builtinfont.slot == 0) {
        auto* data = static_cast<uint8_t*>(kmem_alloc(kBuiltinFontBytes, KM_SLEEPOK));
        // Reads 256 glyphs of 16 rows from slot 0. The pointer is published only after the copy is
        // complete, and a non-null pointer stops later attaches from reading again.
        vga_readoutchars(&vc->hdl, 0, 0, 256, 16, data);
        _vga_builtinfont.data = data;
    }

    vc->vc_type = type;
    vc->vc_funcs = vf;
    // Has to be set before the display device is attached below, because vga_init_screen reads the
    // quirks when that device allocates screens.
    vc->vc_quirks = quirks;
    vc->softc = sc;
    sc->sc_vc = vc;

    struct wsemuldisplaydev_attach_args aa;
    aa.console = console;
    aa.scrdata = vc->hdl.vh_mono ? &vga_screenlist_mono : &vga_screenlist;
    aa.accessops = &vga_accessops;
    // This pointer comes back as the first argument of the access operations, which cast it to
    // struct vga_config without a check.
    aa.accesscookie = vc;
    config_found_ia(sc->sc_dev, "wsemuldisplaydev", &aa, wsemuldisplaydevprint);
}

// Makes the adapter the console before devices are configured. It returns ENXIO if a probe was
// requested and finds nothing; without `check`, missing hardware ends in a panic in vga_init.
int vga_cnattach(bus_space_tag_t iot, bus_space_tag_t memt, int type, int check) {
    if (check && !vga_common_probe(iot, memt)) return ENXIO;
    vga_init(&vga_console_vc, iot, memt);
    // The quirks become known only at attach, so all slots are allowed for now; vga_common_attach
    // sets the count again.
    vga_console_vc.vc_nfonts = VGA_FONT_SLOTS;
    long defattr;
    vga_init_screen(&vga_console_vc, &vga_console_screen, vga_console_vc.currenttype, 1, &defattr);
    // Handing over the cursor position lets console output continue behind the text already on the
    // screen.
    wsdisplay_cnattach(vga_console_screen.pcs.type, &vga_console_screen, vga_console_screen.pcs.cursorcol,
                       vga_console_screen.pcs.cursorrow, defattr);
    vgaconsole = 1;
    vga_console_type = type;
    return 0;
}

// Returns 1 if a console was given up and 0 if there was none, in which case nothing is unmapped.
int vga_cndetach(void) {
    if (!vgaconsole) return 0;
    wsdisplay_cndetach();
    struct vga_handle* vh = &vga_console_vc.hdl;
    bus_space_unmap(vh->vh_iot, vh->vh_ioh_vga, VGA_NPORTS);
    bus_space_unmap(vh->vh_iot, vh->vh_ioh_6845, MC6845_NPORTS);
    vgaconsole = 0;
    vga_console_attached = 0;
    return 1;
}

void vga_resume(struct vga_softc*) {}

// ---- Text operations.

int vga_mapchar(void* id, int uni, unsigned int* index) {
    struct vgascreen* scr = vgascreen_of(id);
    if (scr->fontset1 == nullptr) {
        *index = 0x20;
        return 0;
    }
    unsigned int idx1;
    const int res1 = vga_mapchar_font(scr->fontset1, uni, &idx1);
    if (scr->fontset2 != nullptr) {
        unsigned int idx2;
        const int res2 = vga_mapchar_font(scr->fontset2, uni, &idx2);
        // The second font must be strictly better, so a tie goes to the first. With two fonts,
        // glyph 0x41 of the second becomes 0x841: the extra bit lands in bit 3 of the attribute
        // byte, which selects the font.
        if (res2 > res1) {
            *index = idx2 | kSecondFontGlyph;
            return res2;
        }
    }
    *index = idx1;
    return res1;
}

void vga_putchar(void* id, int row, int col, unsigned int c, long attr) { pcdisplay_putchar(id, row, col, c, attr); }

void vga_copyrows(void* id, int srcrow, int dstrow, int nrows) {
    struct vgascreen* scr = vgascreen_of(id);
    const struct wsscreen_type* type = scr->pcs.type;
    const int ncols = type->ncols;
    // Out-of-range requests are dropped silently. Subtracting nrows from the height, instead of
    // adding it to the row, keeps the test from overflowing. On 25 rows, moving 24 rows from row 1
    // just passes.
    if (srcrow < 0 || dstrow < 0 || nrows < 0 || srcrow > type->nrows - nrows || dstrow > type->nrows - nrows)
        return;
    const int srcoff = srcrow * ncols;
    const int dstoff = dstrow * ncols;
    // A hidden screen changes only its backing store. The ranges can overlap, hence memmove;
    // without a store there is nothing to update.
    if (!scr->pcs.active) {
        if (scr->pcs.mem != nullptr)
            libkern::memmove(&scr->pcs.mem[dstoff], &scr->pcs.mem[srcoff], static_cast<size_t>(nrows * ncols) * 2);
        return;
    }
    struct vga_config* vc = scr->cfg;
    bus_space_tag_t memt = vc->hdl.vh_memt;
    bus_space_handle_t memh = vc->hdl.vh_memh;
    if (dstrow == 0 && srcrow + nrows == type->nrows) {
        // The rest of the screen moves to the top: move the display start
        // instead, and back to the beginning once it would run out.
        int off = scr->pcs.dispoffset + srcoff * 2;
        // Scrolling an 80-column screen by one row adds 160 bytes to the start. Once that passes
        // the limit, the rows being kept are copied to the beginning and the display start returns
        // there.
        if (off > scr->maxdispoffset) {
            bus_space_copy_region_2(memt, memh, static_cast<bus_size_t>(off), memh,
                                    static_cast<bus_size_t>(scr->mindispoffset),
                                    static_cast<bus_size_t>(nrows * ncols));
            off = scr->mindispoffset;
        }
        // Later drawing is relative to this offset, so it changes together with the hardware
        // start. The rows uncovered at the bottom are not cleared here and show whatever that
        // memory held.
        scr->pcs.dispoffset = off;
        vga_write_start(vc, off);
        // The cursor register counts from the start of text memory.
        if (scr->pcs.cursoron) pcdisplay_cursor(scr, 1, scr->pcs.cursorrow, scr->pcs.cursorcol);
    } else {
        bus_space_copy_region_2(memt, memh, static_cast<bus_size_t>(scr->pcs.dispoffset + srcoff * 2), memh,
                                static_cast<bus_size_t>(scr->pcs.dispoffset + dstoff * 2),
                                static_cast<bus_size_t>(nrows * ncols));
    }
}

int vga_allocattr(void* id, int fg, int bg, int flags, long* attrp) {
    struct vgascreen* scr = vgascreen_of(id);
    // Both colours index eight-entry tables. On this and the other EINVAL returns the caller's
    // attribute is left untouched.
    if (fg < 0 || fg > 7 || bg < 0 || bg > 7) return EINVAL;
    long attr;
    if (scr->cfg->hdl.vh_mono) {
        // Monochrome adapters refuse colours, and colour adapters refuse underline and reverse, in
        // line with the capabilities of their screen types.
        if ((flags & WSATTR_WSCOLORS) != 0) return EINVAL;
        attr = (flags & WSATTR_REVERSE) != 0 ? 0x70 : 0x07;
        if ((flags & WSATTR_UNDERLINE) != 0) attr |= 0x01;
        if ((flags & WSATTR_HILIT) != 0) attr |= 0x08;
    } else {
        if ((flags & (WSATTR_UNDERLINE | WSATTR_REVERSE)) != 0) return EINVAL;
        // Red (1) on blue (4) gives 0x10 | 0x04 = 0x14, and highlighting makes it 0x1c. Without
        // WSATTR_WSCOLORS the colour arguments are ignored and the attribute is 0x07.
        attr = (flags & WSATTR_WSCOLORS) != 0 ? (bgansitopc[bg] | fgansitopc[fg]) : 0x07;
        if ((flags & WSATTR_HILIT) != 0) attr += 8;
    }
    if ((flags & WSATTR_BLINK) != 0) attr |= 0x80;
    *attrp = attr;
    return 0;
}

// ---- Display operations.

int vga_alloc_screen(void* v, const struct wsscreen_type* type, void** cookiep, int* curxp, int* curyp,
                     long* defattrp) {
    auto* vc = static_cast<struct vga_config*>(v);
    if (vc->nscreens == 1) {
        // The only screen so far draws straight to video memory; it needs a
        // backing store before anything can be switched in front of it.
        struct vgascreen* first = vc->screens.lh_first;
        if (first->pcs.mem == nullptr)
            first->pcs.mem = static_cast<uint16_t*>(
                kmem_alloc(static_cast<size_t>(type_cells(first->pcs.type)) * 2, KM_SLEEPOK));
    }
    auto* scr = static_cast<struct vgascreen*>(kmem_zalloc(sizeof(struct vgascreen), KM_SLEEPOK));
    // The first screen of an adapter without a console takes over the display as it is; later ones
    // start hidden.
    vga_init_screen(vc, scr, type, vc->nscreens == 0, defattrp);
    // The count already includes the new screen. The first one draws straight to video memory and
    // gets its store only when a second is allocated, by the block above.
    if (vc->nscreens > 1) {
        const int n = type_cells(type);
        scr->pcs.mem = static_cast<uint16_t*>(kmem_alloc(static_cast<size_t>(n) * 2, KM_SLEEPOK));
        // A cell holds the character in its low byte and the attribute in its high byte: a space
        // with attribute 0x07 is 0x0720.
        const uint16_t blank = static_cast<uint16_t>(0x20 | (*defattrp & 0xff) << 8);
        for (int i = 0; i < n; i++) scr->pcs.mem[i] = blank;
    }
    *cookiep = scr;
    *curxp = scr->pcs.cursorcol;
    *curyp = scr->pcs.cursorrow;
    return 0;
}

void vga_free_screen(void* v, void* cookie) {
    auto* vc = static_cast<struct vga_config*>(v);
    struct vgascreen* vs = vgascreen_of(cookie);
    // The console screen is a static object and must never reach kmem_free.
    if (vs == &vga_console_screen) panic("vga_free_screen: console");
    screen_list(vc->screens.lh_first).remove(vs);
    vc->nscreens--;
    // The references are dropped after the screen is unlinked; the last one also gives up the
    // font's slot and registry lock.
    if (vs->fontset1 != nullptr) egavga_unreffont(vc, vs->fontset1);
    if (vs->fontset2 != nullptr) egavga_unreffont(vc, vs->fontset2);
    // A switch still pending to this screen finds it gone.
    if (vc->wantedscreen == vs) vc->wantedscreen = nullptr;
    // With no active screen, vga_doswitch skips saving the old contents, so the freed screen is
    // not touched again.
    if (vc->active == vs) vc->active = nullptr;
    if (vs->pcs.mem != nullptr) kmem_free(vs->pcs.mem, static_cast<size_t>(type_cells(vs->pcs.type)) * 2);
    kmem_free(vs, sizeof *vs);
}

int vga_show_screen(void* v, void* cookie, int, void (*cb)(void*, int, int), void* cbarg) {
    struct vgascreen* scr = vgascreen_of(cookie);
    struct vga_config* vc = scr->cfg;
    (void)v;
    // Here the callback is not called; the return value of 0 alone says that the screen is
    // showing.
    if (scr == vc->active) return 0;
    vc->wantedscreen = scr;
    vc->switchcb = cb;
    vc->switchcbarg = cbarg;
    // With a callback the switch runs from a callout, and EAGAIN tells the caller to wait for that
    // callback. Without one the switch is done before this function returns. Either way
    // vga_doswitch takes its request from the fields set above.
    if (cb != nullptr) {
        callout_reset(&vc->switch_callout, 0, vga_doswitch, vc);
        return EAGAIN;
    }
    vga_doswitch(vc);
    return 0;
}

void vga_doswitch(void* arg) {
    auto* vc = static_cast<struct vga_config*>(arg);
    struct vgascreen* scr = vc->wantedscreen;
    void (*cb)(void*, int, int) = vc->switchcb;
    void* cbarg = vc->switchcbarg;
    // Cleared before anything can return, so that one request produces one completion.
    vc->switchcb = nullptr;
    if (scr == nullptr) {
        printf("vga_doswitch: disappeared\n");
        if (cb != nullptr) cb(cbarg, EIO, 0);
        return;
    }
    struct vgascreen* oldscr = vc->active;
    if (oldscr == scr) {
        // Already visible: the caller still gets its one completion.
        vc->wantedscreen = nullptr;
        if (cb != nullptr) cb(cbarg, 0, 0);
        return;
    }
    struct vga_handle* vh = &vc->hdl;
    const struct wsscreen_type* type = scr->pcs.type;
    if (oldscr != nullptr) {
        // From here drawing on the old screen goes to its backing store. The copy that follows
        // brings that store up to date with what was visible.
        oldscr->pcs.active = 0;
        if (oldscr->pcs.mem != nullptr)
            bus_space_read_region_2(vh->vh_memt, vh->vh_memh, static_cast<bus_size_t>(oldscr->pcs.dispoffset),
                                    oldscr->pcs.mem, static_cast<bus_size_t>(type_cells(oldscr->pcs.type)));
    }
    if (vc->currenttype != type) {
        vga_setscreentype(vh, type);
        vc->currenttype = type;
    }
    vga_setfont(vc, scr);
    if (!vh->vh_mono) vga_restore_palette(vc);

    // The incoming screen always starts at the beginning of text memory, whatever its offset was
    // when it was last shown; its store is copied there below.
    scr->pcs.dispoffset = scr->mindispoffset;
    // The register write is skipped when the old screen already started at the same place. With no
    // old screen the register's contents are not known, so it is written.
    if (oldscr == nullptr || scr->pcs.dispoffset != oldscr->pcs.dispoffset) vga_write_start(vc, scr->pcs.dispoffset);
    if (scr->pcs.mem != nullptr)
        bus_space_write_region_2(vh->vh_memt, vh->vh_memh, static_cast<bus_size_t>(scr->pcs.dispoffset), scr->pcs.mem,
                                 static_cast<bus_size_t>(type_cells(type)));
    // Set only after the store has been copied out, because drawing on an active screen bypasses
    // the store.
    scr->pcs.active = 1;
    vc->active = scr;
    pcdisplay_cursor(&scr->pcs, scr->pcs.cursoron, scr->pcs.cursorrow, scr->pcs.cursorcol);
    // Cleared before the callback runs, so that a new switch requested from inside the callback is
    // not wiped out afterwards.
    vc->wantedscreen = nullptr;
    if (cb != nullptr) cb(cbarg, 0, 0);
}

int vga_load_font(void* v, void* cookie, struct wsdisplay_font* data) {
    auto* vc = static_cast<struct vga_config*>(v);
    struct vgascreen* scr = vgascreen_of(cookie);
    if (scr == nullptr) return 0;
    // "primary,second": the two fonts of a two-font type.
    char buf[2 * WSFONT_NAME_SIZE];
    const char* name1 = nullptr;
    const char* name2 = nullptr;
    if (data != nullptr && data->name != nullptr) {
        // Works on a copy because splitting at the comma writes a terminator into the string.
        // "a,b" yields "a" and "b"; with no comma the second name stays null, and overlong input
        // is cut to fit the buffer.
        strlcpy(buf, data->name, sizeof buf);
        name1 = buf;
        for (char* p = buf; *p != '\0'; p++)
            if (*p == ',') {
                *p = '\0';
                name2 = p + 1;
                break;
            }
    }
    const int res = vga_selectfont(vc, scr, name1, name2);
    // A hidden screen only records its fonts; vga_doswitch loads them when the screen is next
    // shown.
    if (res == 0 && scr->pcs.active) vga_setfont(vc, scr);
    return res;
}

int vga_ioctl(void* v, void* vs, u_long cmd, void* data, int flag, struct lwp* l) {
    auto* vc = static_cast<struct vga_config*>(v);
    struct vgascreen* scr = vgascreen_of(vs);
    struct vga_handle* vh = &vc->hdl;
    switch (cmd) {
    case WSDISPLAYIO_GTYPE: *static_cast<int*>(data) = vc->vc_type; return 0;
    case WSDISPLAYIO_GVIDEO:
        *static_cast<int*>(data) = (vga_ts_read(vh, VGA_TS_MODE) & VGA_TS_MODE_BLANK) == 0 ? WSDISPLAYIO_VIDEO_ON
                                                                                         : WSDISPLAYIO_VIDEO_OFF;
        return 0;
    case WSDISPLAYIO_SVIDEO: vga_set_video(vh, *static_cast<int*>(data) == WSDISPLAYIO_VIDEO_ON); return 0;
    case WSDISPLAYIO_SMODE:
        // Whoever used the display in another mode may have changed the DAC, so the return to text
        // mode puts the saved colours back.
        if (*static_cast<int*>(data) == WSDISPLAYIO_MODE_EMUL && !vh->vh_mono) vga_restore_palette(vc);
        return 0;
    // A cell outside the screen is the caller's mistake, not a restart.
    case WSDISPLAYIO_GETWSCHAR:
        if (scr == nullptr) return EINVAL;
        return pcdisplay_getwschar(&scr->pcs, static_cast<struct wsdisplay_char*>(data)) == 0 ? 0 : EINVAL;
    case WSDISPLAYIO_PUTWSCHAR:
        if (scr == nullptr) return EINVAL;
        return pcdisplay_putwschar(&scr->pcs, static_cast<struct wsdisplay_char*>(data)) == 0 ? 0 : EINVAL;
    // These are turned down here without being offered to the front end's hook; only commands not
    // listed in this switch reach it.
    case WSDISPLAYIO_GINFO:
    case WSDISPLAYIO_GETCMAP:
    case WSDISPLAYIO_PUTCMAP:
    case WSDISPLAYIO_GCURPOS:
    case WSDISPLAYIO_SCURPOS:
    case WSDISPLAYIO_GCURMAX:
    case WSDISPLAYIO_GCURSOR:
    case WSDISPLAYIO_SCURSOR: return EPASSTHROUGH;
    default: break;
    }
    if (vc->vc_funcs != nullptr && vc->vc_funcs->vf_ioctl != nullptr)
        return vc->vc_funcs->vf_ioctl(vc->softc, cmd, data, flag, l);
    return EPASSTHROUGH;
}

intptr_t vga_mmap(void* v, void*, int64_t offset, int prot) {
    auto* vc = static_cast<struct vga_config*>(v);
    if (vc->vc_funcs != nullptr && vc->vc_funcs->vf_mmap != nullptr)
        return vc->vc_funcs->vf_mmap(vc->softc, offset, prot);
    return -1;
}

// ---- Fonts.

struct egavga_font* egavga_getfont(struct vga_config* vc, struct vgascreen* scr, const char* name, int primary) {
    const int height = scr->pcs.type->fontheight;
    // A font already cached for this adapter is shared, so screens using the same font also share
    // its slot.
    for (struct egavga_font* f : font_list(vc->vc_fontlist)) {
        if (!wsfont_matches(f->wsfont, name, 8, height, 1, WSFONT_FIND_BITMAP)) continue;
        // A font without mapping tables cannot be the primary one.
        if (primary && f->wsfont->encoding == WSDISPLAY_FONTENC_NOMAP) continue;
        // Each successful return gives the caller one reference, to be dropped with
        // egavga_unreffont.
        f->usecount++;
        return f;
    }
    // One byte per glyph row is what the character generator takes.
    const int cookie = wsfont_find(name, 8, height, 1, WSDISPLAY_FONTORDER_L2R, 0, WSFONT_FIND_BITMAP);
    if (cookie == -1) return nullptr;
    struct wsdisplay_font* wf;
    if (wsfont_lock(cookie, &wf) != 0) return nullptr;
    // This allocation can fail, and the registry lock taken just above must then be released.
    auto* f = static_cast<struct egavga_font*>(kmem_zalloc(sizeof(struct egavga_font), KM_NONBLOCK));
    if (f == nullptr) {
        (void)wsfont_unlock(cookie);
        return nullptr;
    }
    f->wsfont = wf;
    f->cookie = cookie;
    // Selecting a font does not load it: -1 means that it has no slot, and vga_usefont finds one
    // when the font is to be shown.
    f->slot = -1;
    f->usecount = 1;
    font_list::init_entry(f);
    font_list(vc->vc_fontlist).insert_tail(f);
    return f;
}

void egavga_unreffont(struct vga_config* vc, struct egavga_font* f) {
    // A font with cookie -1 stays in the list even at a count of zero; others are torn down with
    // the last reference.
    if (--f->usecount > 0 || f->cookie == -1) return;
    font_list(vc->vc_fontlist).remove(f);
    if (f->slot != -1) {
        // Only the bookkeeping is cleared. The glyphs remain in the adapter until vga_usefont
        // reuses the slot.
        vc->vc_fonts[f->slot] = nullptr;
        f->slot = -1;
    }
    (void)wsfont_unlock(f->cookie);
    kmem_free(f, sizeof *f);
}

int vga_selectfont(struct vga_config* vc, struct vgascreen* scr, const char* name1, const char* name2) {
    // The new fonts are acquired before the old ones are released. Choosing the same font again
    // therefore never drops its count to zero, and a failure leaves the screen with its old fonts.
    struct egavga_font* f1 = egavga_getfont(vc, scr, name1, 1);
    if (f1 == nullptr) return ENXIO;
    struct egavga_font* f2 = nullptr;
    // On types with highlighting the second name is ignored without an error, because there the
    // font-select bit means intensity.
    if ((scr->pcs.type->capabilities & WSSCREEN_HILIT) == 0 && name2 != nullptr) {
        f2 = egavga_getfont(vc, scr, name2, 0);
        if (f2 == nullptr) {
            egavga_unreffont(vc, f1);
            return ENXIO;
        }
    }
    if (scr->fontset1 != nullptr) egavga_unreffont(vc, scr->fontset1);
    if (scr->fontset2 != nullptr) egavga_unreffont(vc, scr->fontset2);
    scr->fontset1 = f1;
    scr->fontset2 = f2;
    return 0;
}

// Makes sure the font occupies a slot and marks it as the most recently used. The list order is
// the usage order, oldest first, and that is what the eviction below relies on.
void vga_usefont(struct vga_config* vc, struct egavga_font* f) {
    font_list fl(vc->vc_fontlist);
    if (f->slot == -1) {
        int slot = -1;
        for (int s = 0; s < vc->vc_nfonts; s++)
            if (vc->vc_fonts[s] == nullptr) {
                slot = s;
                break;
            }
        if (slot == -1) {
            // The least recently used font that holds a slot gives it up.
            for (struct egavga_font* of : fl)
                if (of->slot != -1) {
                    slot = of->slot;
                    // Both sides of the link are cut before the slot is refilled, so the evicted
                    // font is loaded again the next time it is used.
                    vc->vc_fonts[slot] = nullptr;
                    of->slot = -1;
                    break;
                }
            if (slot == -1) panic("vga_usefont");
        }
        const struct wsdisplay_font* wf = f->wsfont;
        if (wf->data == nullptr) panic("vga_usefont: font without glyphs");
        // Only glyphs 0-255 have a place in a slot.
        int first = wf->firstchar;
        int num = wf->numchars;
        const auto* data = static_cast<const uint8_t*>(wf->data);
        const int lpc = static_cast<int>(wf->fontheight);
        // Glyphs below 0 are skipped in the data. With firstchar -2, ten glyphs and 16 rows, 32
        // bytes are passed over and eight glyphs are loaded from 0.
        if (first < 0) {
            data += static_cast<size_t>(-static_cast<int64_t>(first) * lpc);
            num += first;
            first = 0;
        }
        // Cuts off what would run past the slot: a font of 256 glyphs starting at 32 loads only
        // 224. The result is zero or negative if the font starts beyond the slot, and the next
        // test then loads nothing.
        if (num > VGA_FONT_GLYPHS - first) num = VGA_FONT_GLYPHS - first;
        if (num > 0 && first < VGA_FONT_GLYPHS) vga_loadchars(&vc->hdl, slot, first, num, lpc, data);
        f->slot = slot;
        vc->vc_fonts[slot] = f;
    }
    // Moving the font to the tail, even if it was already loaded, keeps it from being the next one
    // evicted.
    fl.remove(f);
    fl.insert_tail(f);
}

void vga_setfont(struct vga_config* vc, struct vgascreen* scr) {
    struct egavga_font* f1 = scr->fontset1;
    struct egavga_font* f2 = scr->fontset2;
    if (f1 != nullptr) vga_usefont(vc, f1);
    // The first font has just gone to the tail of the list, so with two or more slots this call
    // evicts some other font.
    if (f2 != nullptr) vga_usefont(vc, f2);
    // With one slot the second font may have taken the first one's.
    const int slot1 = f1 != nullptr && f1->slot != -1 ? f1->slot : (f2 != nullptr ? f2->slot : 0);
    // Without a second font both selections point to the same slot, so the attribute's intensity
    // bit does not change the glyphs.
    const int slot2 = f2 != nullptr ? f2->slot : slot1;
    // If only a slot's contents changed, the new glyphs are already in place and the select
    // register needs no write.
    if (slot1 != vc->currentfontset1 || slot2 != vc->currentfontset2) {
        vga_setfontset(&vc->hdl, slot1, slot2);
        vc->currentfontset1 = slot1;
        vc->currentfontset2 = slot2;
    }
}
