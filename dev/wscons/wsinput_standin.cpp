// Stand-ins for the keyboard layer and the keyboard port layer.

#include "dev/wscons/wsinput_standin.h"

#include "dev/pckbport/pckbdvar.h"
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

// stand-in: input.  No port layer: slot devices never attach, so these
// only keep the slot drivers linked.
__attribute__((weak)) void pckbport_set_inputhandler(pckbport_tag_t, pckbport_slot_t, pckbport_inputfcn, void*,
                                                     const char*) {}
// stand-in: input
__attribute__((weak)) int pckbport_enqueue_cmd(pckbport_tag_t, pckbport_slot_t, const unsigned char*, int, int, int,
                                               unsigned char*) {
    return ENXIO;
}
// stand-in: input
__attribute__((weak)) int pckbport_poll_cmd(pckbport_tag_t, pckbport_slot_t, const unsigned char*, int, int,
                                            unsigned char*, int) {
    return ENXIO;
}
// stand-in: input
__attribute__((weak)) int pckbport_poll_data(pckbport_tag_t, pckbport_slot_t) { return -1; }
// stand-in: input
__attribute__((weak)) void pckbport_flush(pckbport_tag_t, pckbport_slot_t) {}
// stand-in: input
__attribute__((weak)) void pckbport_set_poll(pckbport_tag_t, pckbport_slot_t, int) {}
// stand-in: input
__attribute__((weak)) void pckbport_slot_enable(pckbport_tag_t, pckbport_slot_t, int) {}
// stand-in: input
__attribute__((weak)) int pckbport_xt_translation(pckbport_tag_t, pckbport_slot_t, int) { return -1; }
