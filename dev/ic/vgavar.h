// The VGA text display: an adapter's configuration, its screens and the
// fonts in its eight character-generator slots.
//
// Locking: text operations, screen allocation and font changes come
// serialised from the display layer (under tty_lock or from its thread
// context); the switch callout runs them from soft-interrupt context, with
// the display layer making no other call on the adapter meanwhile.
// Character-generator access raises to splhigh.
#pragma once

#include <stdint.h>

#include "dev/ic/pcdisplayvar.h"
#include "dev/ic/vgareg.h"
#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/device.h"

struct lwp;
struct wsdisplay_font;
struct wsscreen_type;
struct wsscreen_list;

struct vga_handle {
    struct pcdisplay_handle vh_ph;
    bus_space_handle_t vh_ioh_vga;  // 0x3C0, 16 ports
    bus_space_handle_t vh_allmemh;  // 0xA0000, 128 KB
    int vh_mono;
};
#define vh_iot vh_ph.ph_iot
#define vh_memt vh_ph.ph_memt
#define vh_ioh_6845 vh_ph.ph_ioh_6845
#define vh_memh vh_ph.ph_memh

// A font as the adapter holds it.
struct egavga_font {
    struct wsdisplay_font* wsfont;
    int cookie;  // -1: the built-in font
    int slot;    // 0-7, or -1 when not loaded
    int usecount;
    struct {
        struct egavga_font* tqe_next;
        struct egavga_font** tqe_prev;
    } next;
};

struct vga_config;

struct vgascreen {
    struct pcdisplayscreen pcs;  // first: the text operations' cookie
    struct {
        struct vgascreen* le_next;
        struct vgascreen** le_prev;
    } next;
    struct vga_config* cfg;
    struct egavga_font* fontset1;
    struct egavga_font* fontset2;  // only on types without highlight
    int mindispoffset;
    int maxdispoffset;
};

// The bus attachment's ioctl and mmap.
struct vga_funcs {
    int (*vf_ioctl)(void* v, u_long cmd, void* data, int flag, struct lwp* l);
    intptr_t (*vf_mmap)(void* v, int64_t offset, int prot);
};

#define VGA_QUIRK_ONEFONT 0x01
#define VGA_QUIRK_NOFASTSCROLL 0x02

struct vga_softc;

struct vga_config {
    struct vga_handle hdl;
    struct vga_softc* softc;

    int nscreens;
    struct {
        struct vgascreen* lh_first;
    } screens;
    struct vgascreen* active;  // the visible screen, or null
    const struct wsscreen_type* currenttype;  // what the CRTC is programmed for

    struct vgascreen* wantedscreen;  // a pending switch
    void (*switchcb)(void* arg, int error, int waitok);
    void* switchcbarg;
    callout_t switch_callout;

    int vc_quirks;  // VGA_QUIRK_*
    int vc_type;    // display type user programs see
    const struct vga_funcs* vc_funcs;

    uint8_t palette[256 * 3];  // the DAC at set-up (colour adapters)

    int currentfontset1, currentfontset2;
    int vc_nfonts;
    struct egavga_font* vc_fonts[VGA_FONT_SLOTS];
    struct {
        struct egavga_font* tqh_first;
        struct egavga_font** tqh_last;
    } vc_fontlist;  // least recently used first
};

// The part of a bus attachment's instance the common code sees.
struct vga_softc {
    device_t sc_dev;
    struct vga_config* sc_vc;
};

// ---- Screen types and lists.
extern const struct wsscreen_type vga_25lscreen, vga_25lscreen_mono, vga_25lscreen_bf;
extern const struct wsscreen_type vga_24lscreen, vga_24lscreen_mono, vga_24lscreen_bf;
extern const struct wsscreen_type vga_40lscreen, vga_40lscreen_mono, vga_40lscreen_bf;
extern const struct wsscreen_type vga_50lscreen, vga_50lscreen_mono, vga_50lscreen_bf;
extern const struct wsscreen_list vga_screenlist, vga_screenlist_mono;
extern const struct wsdisplay_emulops vga_emulops;
extern const struct wsdisplay_accessops vga_accessops;

// ---- Console state.
extern struct vga_config vga_console_vc;
extern struct vgascreen vga_console_screen;
extern int vgaconsole;
extern int vga_console_type;
extern int vga_console_attached;
extern int vga_no_builtinfont;
extern struct egavga_font vga_builtinfont;

// ---- The common driver.
int vga_cnattach(bus_space_tag_t iot, bus_space_tag_t memt, int type, int check);
int vga_cndetach(void);
int vga_is_console(bus_space_tag_t iot, int type);
int vga_common_probe(bus_space_tag_t iot, bus_space_tag_t memt);
void vga_common_attach(struct vga_softc* sc, bus_space_tag_t iot, bus_space_tag_t memt, int type, int quirks,
                       const struct vga_funcs* vf);
void vga_resume(struct vga_softc* sc);

void vga_init(struct vga_config* vc, bus_space_tag_t iot, bus_space_tag_t memt);
void vga_init_screen(struct vga_config* vc, struct vgascreen* scr, const struct wsscreen_type* type, int existing,
                     long* attrp);
void vga_doswitch(void* arg);

// Text operations.
int vga_mapchar(void* id, int uni, unsigned int* index);
void vga_putchar(void* id, int row, int col, unsigned int c, long attr);
void vga_copyrows(void* id, int srcrow, int dstrow, int nrows);
int vga_allocattr(void* id, int fg, int bg, int flags, long* attrp);

// Display operations.
int vga_ioctl(void* v, void* vs, u_long cmd, void* data, int flag, struct lwp* l);
intptr_t vga_mmap(void* v, void* vs, int64_t offset, int prot);
int vga_alloc_screen(void* v, const struct wsscreen_type* type, void** cookiep, int* curxp, int* curyp,
                     long* defattrp);
void vga_free_screen(void* v, void* cookie);
int vga_show_screen(void* v, void* cookie, int waitok, void (*cb)(void*, int, int), void* cbarg);
int vga_load_font(void* v, void* cookie, struct wsdisplay_font* data);

// Fonts.
int vga_selectfont(struct vga_config* vc, struct vgascreen* scr, const char* name1, const char* name2);
void vga_setfont(struct vga_config* vc, struct vgascreen* scr);
void vga_usefont(struct vga_config* vc, struct egavga_font* f);
struct egavga_font* egavga_getfont(struct vga_config* vc, struct vgascreen* scr, const char* name, int primary);
void egavga_unreffont(struct vga_config* vc, struct egavga_font* f);

// ---- Register helpers.
static inline uint8_t vga_raw_read(const struct vga_handle* vh, int reg) {
    return bus_space_read_1(vh->vh_iot, vh->vh_ioh_vga, reg);
}
static inline void vga_raw_write(const struct vga_handle* vh, int reg, uint8_t v) {
    bus_space_write_1(vh->vh_iot, vh->vh_ioh_vga, reg, v);
}
static inline uint8_t vga_ts_read(const struct vga_handle* vh, int reg) {
    vga_raw_write(vh, VGA_TS_INDEX, static_cast<uint8_t>(reg));
    return vga_raw_read(vh, VGA_TS_DATA);
}
static inline void vga_ts_write(const struct vga_handle* vh, int reg, uint8_t v) {
    vga_raw_write(vh, VGA_TS_INDEX, static_cast<uint8_t>(reg));
    vga_raw_write(vh, VGA_TS_DATA, v);
}
static inline uint8_t vga_gdc_read(const struct vga_handle* vh, int reg) {
    vga_raw_write(vh, VGA_GDC_INDEX, static_cast<uint8_t>(reg));
    return vga_raw_read(vh, VGA_GDC_DATA);
}
static inline void vga_gdc_write(const struct vga_handle* vh, int reg, uint8_t v) {
    vga_raw_write(vh, VGA_GDC_INDEX, static_cast<uint8_t>(reg));
    vga_raw_write(vh, VGA_GDC_DATA, v);
}
static inline uint8_t vga_6845_read(const struct vga_handle* vh, int reg) {
    return pcdisplay_6845_read(&vh->vh_ph, reg);
}
static inline void vga_6845_write(const struct vga_handle* vh, int reg, uint8_t v) {
    pcdisplay_6845_write(&vh->vh_ph, reg, v);
}
// The attribute controller: flip-flop reset, index, value, reset, and the
// palette source back on so the display keeps running.
void vga_attr_write(const struct vga_handle* vh, int reg, uint8_t v);
uint8_t vga_attr_read(const struct vga_handle* vh, int reg);

void fontram(struct vga_handle* vh);
void textram(struct vga_handle* vh);
void vga_loadchars(struct vga_handle* vh, int fontset, int first, int num, int lpc, const uint8_t* data);
void vga_readoutchars(struct vga_handle* vh, int fontset, int first, int num, int lpc, uint8_t* data);
void vga_setfontset(struct vga_handle* vh, int fontset1, int fontset2);
void vga_setscreentype(struct vga_handle* vh, const struct wsscreen_type* type);
void vga_initregs(struct vga_handle* vh);
int vga_reset(struct vga_handle* vh, void (*loadfont)(struct vga_handle*));

extern const uint8_t cmaptaba[8], cmaptabb[8];
extern const uint8_t vga_ts[5], vga_crtc[25], vga_gdc[9], vga_atc[21], vga_dacpal[48];
