// Stand-ins for the input layers: multiplexers exist but never have
// members, there is no keyboard or mouse layer and no PC keyboard driver.

#include "dev/wscons/wsinput_standin.h"

#include "dev/pckbport/pckbdvar.h"
#include "dev/wscons/wsdisplay_ioctl.h"
#include "dev/wscons/wskbdvar.h"
#include "dev/wscons/wsmousevar.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/systm.h"

namespace {

constexpr int kMaxMux = 128;
struct wsmux_softc* standin_muxes[kMaxMux];

int standin_open(struct wsevsrc*, struct wseventvar*) { return 0; }
int standin_close(struct wsevsrc*) { return 0; }

// Without members nothing can be added, removed or fed; the list is empty.
int standin_ioctl(device_t, unsigned long cmd, void* data, int, struct lwp*) {
    switch (cmd) {
    case WSMUXIO_LIST_DEVICES: *static_cast<int32_t*>(data) = 0; return 0;
    case WSMUXIO_ADD_DEVICE:
    case WSMUXIO_REMOVE_DEVICE:
    case WSMUXIO_INJECTEVENT: return ENXIO;
    default: return EPASSTHROUGH;
    }
}

// No keyboard to pass a request to.
int standin_dispioctl(device_t, unsigned long, void*, int, struct lwp*) { return EPASSTHROUGH; }

const struct wsevsrc_ops standin_srcops = {
    WSMUX_MUX, standin_open, standin_close, standin_ioctl, standin_dispioctl, nullptr,
};

}  // namespace

// stand-in: input
__attribute__((weak)) struct wsmux_softc* wsmux_create(const char* name, int unit) {
    auto* sc = static_cast<struct wsmux_softc*>(kmem_zalloc(sizeof(struct wsmux_softc), KM_NONBLOCK));
    if (sc == nullptr) return nullptr;
    auto* dv = static_cast<struct device*>(kmem_zalloc(sizeof(struct device), KM_NONBLOCK));
    if (dv == nullptr) {
        kmem_free(sc, sizeof *sc);
        return nullptr;
    }
    snprintf(dv->dv_xname, sizeof dv->dv_xname, "%s%d", name, unit);
    dv->dv_unit = unit;
    dv->dv_private = sc;
    sc->sc_base.me_dv = dv;
    sc->sc_base.me_ops = &standin_srcops;
    sc->sc_cld.tqh_first = nullptr;
    sc->sc_cld.tqh_last = &sc->sc_cld.tqh_first;
    return sc;
}

// stand-in: input
__attribute__((weak)) struct wsmux_softc* wsmux_getmux(int unit) {
    unit %= kMaxMux;
    if (unit < 0) unit += kMaxMux;
    if (standin_muxes[unit] == nullptr) {
        standin_muxes[unit] = wsmux_create("wsmux", unit);
        if (standin_muxes[unit] == nullptr) printf("wsmux: attach out of memory\n");
    }
    return standin_muxes[unit];
}

// stand-in: input.  No source can join yet.
__attribute__((weak)) int wsmux_attach_sc(struct wsmux_softc*, struct wsevsrc*) { return ENXIO; }

// stand-in: input.  No members to connect.
__attribute__((weak)) int wsmux_set_display(struct wsmux_softc* mux, device_t displaydv) {
    mux->sc_base.me_dispdv = displaydv;
    return 0;
}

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

// stand-in: input.  No mouse layer: reports are dropped.
__attribute__((weak)) void wsmouse_input(device_t, unsigned int, int, int, int, int, unsigned int) {}
// stand-in: input
__attribute__((weak)) int wsmousedevprint(void*, const char* pnp) {
    if (pnp != nullptr) printf("wsmouse at %s", pnp);
    return 0;
}
// stand-in: input
__attribute__((weak)) int wsmouse_add_mux(int, struct wsmux_softc*) { return ENXIO; }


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
