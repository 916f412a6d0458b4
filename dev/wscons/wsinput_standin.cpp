// Stand-ins for the keyboard layer.

#include "dev/wscons/wsinput_standin.h"

#include "dev/wscons/wskbdvar.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/systm.h"

// stand-in: input
__attribute__((weak)) struct wsevsrc* wskbd_set_console_display(device_t, struct wsmux_softc*) { return nullptr; }

// stand-in: input
__attribute__((weak)) int wskbd_pickfree(void) { return -1; }

// ---- Calls between the keyboard, mouse and port layers while they are
// built apart: each goes when its layer's own definition lands.

// stand-in: input.  No keyboard layer: key events are dropped.
__attribute__((weak)) void wskbd_input(device_t, unsigned int, int) {}
// stand-in: input
__attribute__((weak)) void wskbd_rawinput(device_t, const unsigned char*, int) {}
// stand-in: input.  No console keyboard to make.
__attribute__((weak)) void wskbd_cnattach(const struct wskbd_consops*, void*, const struct wskbd_mapdata*) {}
// stand-in: input
__attribute__((weak)) void wskbd_cndetach(void) {}
// stand-in: input
__attribute__((weak)) int wskbddevprint(void*, const char* pnp) {
    if (pnp != nullptr) printf("wskbd at %s", pnp);
    return 0;  // UNCONF
}
// stand-in: input
__attribute__((weak)) int wskbd_add_mux(int, struct wsmux_softc*) { return ENXIO; }
