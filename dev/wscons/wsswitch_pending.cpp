// pending: wscore
// Weak definitions of the display core's calls that switching and the
// virtual-terminal compatibility make, so that the kernel links before the
// display core does; the core's own definitions take their place.

#include "dev/wscons/wsdisplayvar.h"
#include "sys/errno.h"

__attribute__((weak)) int wsdisplay_cons_pollmode;

__attribute__((weak)) int wsdisplay_stat_inject(device_t, u_int, int) { return 1; }
__attribute__((weak)) int wsdisplay_update_rawkbd(struct wsdisplay_softc*, struct wsscreen*) { return ENXIO; }
__attribute__((weak)) int wsdisplay_internal_ioctl(struct wsdisplay_softc*, struct wsscreen*, u_long, void*, int,
                                                   struct lwp*) {
    return ENXIO;
}
__attribute__((weak)) void wsdisplay_closescreen(struct wsdisplay_softc*, struct wsscreen*) {}
__attribute__((weak)) int wsdisplay_screenstate(struct wsdisplay_softc*, int) { return ENXIO; }
__attribute__((weak)) int wsdisplay_getactivescreen(struct wsdisplay_softc* sc) { return sc->sc_focusidx; }
