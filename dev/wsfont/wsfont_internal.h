// Private parts of the font registry shared by its sources and its tests.
#pragma once

#include "dev/wsfont/wsfont.h"
#include "sys/test_hooks.h"

// The built-in font: its glyphs are in writable storage, since locking it
// in another bit or byte order converts them in place.
extern struct wsdisplay_font bold8x16;
extern unsigned char bold8x16_data[254 * 16];

// Unicode mapping tables, one per encoding that has them.
struct wsfont_level2 {
    int base;   // first low byte
    int count;
    const void* data;
    int width;  // bytes per entry: 1 or 4
};
struct wsfont_level1 {
    const struct wsfont_level2* const* pages;  // one per high byte, null: none
    int base;                                   // first high byte
    int count;
};
extern const struct wsfont_level1 wsfont_encodings[4];

#ifdef KERNEL_TEST_HOOKS
// Tests only: the registry back to its state before wsfont_init, the
// built-in font restored to its own orders and the font device closed.
void wsfont_reset_for_test(void);
#endif
