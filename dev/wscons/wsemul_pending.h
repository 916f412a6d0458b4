// pending: wscore
// The display layer's text operations, screen type and attribute bits as
// the emulations use them, until the display layer's own header is here.
#pragma once

#include <stddef.h>

// Declares what an emulation needs to draw: a wsscreen_type gives the geometry and the operations
// table, and the operations take the driver's own cookie as their first argument.
struct wsdisplay_emulops {
    void (*cursor)(void* c, int on, int row, int col);
    int (*mapchar)(void* c, int unicode, unsigned int* glyph);
    void (*putchar)(void* c, int row, int col, unsigned int glyph, long attr);
    void (*copycols)(void* c, int row, int srccol, int dstcol, int ncols);
    void (*erasecols)(void* c, int row, int startcol, int ncols, long fillattr);
    void (*copyrows)(void* c, int srcrow, int dstrow, int nrows);
    void (*eraserows)(void* c, int startrow, int nrows, long fillattr);
    // Returns nonzero on failure; vt100_init then falls back to an attribute it already has.
    int (*allocattr)(void* c, int fg, int bg, int flags, long* attr);
    // May be null, so callers test it first.
    void (*replaceattr)(void* c, long oldattr, long newattr);
};

struct wsscreen_type {
    const char* name;
    int ncols, nrows;
    const struct wsdisplay_emulops* textops;
    int fontwidth, fontheight;
    int capabilities;
    void* modecookie;
};

#define WSSCREEN_WSCOLORS 0x01
#define WSSCREEN_REVERSE 0x02
#define WSSCREEN_HILIT 0x04
#define WSSCREEN_BLINK 0x08
#define WSSCREEN_UNDERLINE 0x10

#define WSCOL_BLACK 0
#define WSCOL_RED 1
#define WSCOL_GREEN 2
#define WSCOL_BROWN 3
#define WSCOL_BLUE 4
#define WSCOL_MAGENTA 5
#define WSCOL_CYAN 6
#define WSCOL_WHITE 7

// These bits are numbered differently from the WSSCREEN_ capabilities (reverse is 0x01 here, 0x02
// there), so a capability mask cannot be passed to allocattr as flags.
#define WSATTR_REVERSE 0x01
#define WSATTR_HILIT 0x02
#define WSATTR_BLINK 0x04
#define WSATTR_UNDERLINE 0x08
#define WSATTR_WSCOLORS 0x10

void wsdisplay_emulinput(void* v, const unsigned char* data, unsigned int count);
void wsdisplay_emulbell(void* v);
