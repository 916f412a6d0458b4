// pending: input
// The keyboard layer's requests that the virtual-terminal compatibility
// forwards to the keyboards through the display, until the keyboard layer
// publishes them (same codes and record).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifndef WSKBDIO_COMPLEXBELL
// A bell with the fields that which selects; the rest take the
// keyboard's defaults.
struct wskbd_bell_data {
    uint32_t which;   // WSKBD_BELL_DO*
    uint32_t pitch;   // Hz
    uint32_t period;  // ms
    uint32_t volume;  // percent
};
static_assert(sizeof(struct wskbd_bell_data) == 16, "bell record is 16 bytes");
static_assert(offsetof(struct wskbd_bell_data, period) == 8, "bell record");

#define WSKBD_BELL_DOPITCH 0x1
#define WSKBD_BELL_DOPERIOD 0x2
#define WSKBD_BELL_DOVOLUME 0x4

#define WSKBDIO_COMPLEXBELL 0x80105702UL
#endif

#ifndef WSKBDIO_SETLEDS
#define WSKBDIO_SETLEDS 0x8004570BUL  // int: WSKBD_LED_* bits
#define WSKBDIO_GETLEDS 0x4004570CUL
#define WSKBD_LED_CAPS 0x1
#define WSKBD_LED_NUM 0x2
#define WSKBD_LED_SCROLL 0x4
#endif

