// The input layers' calls the display layer makes, served by stand-ins
// until the keyboard and multiplexer layers exist (wsinput_standin.cpp).
#pragma once

#include "dev/wscons/wseventvar.h"
#include "dev/wscons/wsmuxvar.h"
#include "sys/device.h"

// Multiplexer number unit (taken modulo 128), created when missing; null
// when it cannot be made.
struct wsmux_softc* wsmux_getmux(int unit);
// A new multiplexer named name followed by unit, not entered in the table.
struct wsmux_softc* wsmux_create(const char* name, int unit);
int wsmux_attach_sc(struct wsmux_softc* mux, struct wsevsrc* src);
int wsmux_set_display(struct wsmux_softc* mux, device_t displaydv);

// The console keyboard joined to the display's multiplexer, or null.
struct wsevsrc* wskbd_set_console_display(device_t displaydv, struct wsmux_softc* mux);
// The lowest keyboard unit without a display, or -1.
int wskbd_pickfree(void);
