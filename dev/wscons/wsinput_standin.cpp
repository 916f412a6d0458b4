// Stand-ins for the keyboard and multiplexer layers: multiplexers exist
// but never have members, and there is no keyboard.

#include "dev/wscons/wsinput_standin.h"

#include "dev/wscons/wsdisplay_ioctl.h"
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
