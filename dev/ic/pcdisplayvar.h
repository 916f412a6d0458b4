// PC-style text displays: the register and memory handles of an adapter,
// the per-screen state every such display keeps, and the text-cell
// operations over them.  Callers serialise: the display layer runs text
// operations under tty_lock.
#pragma once

#include <stdint.h>

#include "sys/bus.h"

struct wsscreen_type;
struct wsdisplay_char;

struct pcdisplay_handle {
    bus_space_tag_t ph_iot;
    bus_space_tag_t ph_memt;
    bus_space_handle_t ph_ioh_6845;  // the CRTC's 16 ports
    bus_space_handle_t ph_memh;      // the text window
};

// The first part of a driver's screen record: the text-cell operations
// take a pointer to it as their cookie.
struct pcdisplayscreen {
    struct pcdisplay_handle* hdl;
    const struct wsscreen_type* type;
    int active;     // the screen is in video memory
    uint16_t* mem;  // ncols x nrows cells while inactive, or null
    int cursoron;
    int cursorcol;
    int cursorrow;
    int dispoffset;  // byte offset of the first cell in text memory
    int visibleoffset;
};

static inline uint8_t pcdisplay_6845_read(const struct pcdisplay_handle* ph, int reg) {
    bus_space_write_1(ph->ph_iot, ph->ph_ioh_6845, 4, static_cast<uint8_t>(reg));
    return bus_space_read_1(ph->ph_iot, ph->ph_ioh_6845, 5);
}
static inline void pcdisplay_6845_write(const struct pcdisplay_handle* ph, int reg, uint8_t v) {
    bus_space_write_1(ph->ph_iot, ph->ph_ioh_6845, 4, static_cast<uint8_t>(reg));
    bus_space_write_1(ph->ph_iot, ph->ph_ioh_6845, 5, v);
}

void pcdisplay_cursor_init(struct pcdisplayscreen* scr, int existing);
void pcdisplay_cursor(void* id, int on, int row, int col);
int pcdisplay_mapchar(void* id, int uni, unsigned int* index);
void pcdisplay_putchar(void* id, int row, int col, unsigned int c, long attr);
void pcdisplay_copycols(void* id, int row, int srccol, int dstcol, int ncols);
void pcdisplay_erasecols(void* id, int row, int startcol, int ncols, long fillattr);
void pcdisplay_copyrows(void* id, int srcrow, int dstrow, int nrows);
void pcdisplay_eraserows(void* id, int startrow, int nrows, long fillattr);
// 0, or -1 when the cell lies outside the screen.
int pcdisplay_getwschar(struct pcdisplayscreen* scr, struct wsdisplay_char* wschar);
int pcdisplay_putwschar(struct pcdisplayscreen* scr, struct wsdisplay_char* wschar);
