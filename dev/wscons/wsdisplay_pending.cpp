// pending: wsswitch
// The virtual-terminal requests and the suspend hook, until their code is
// merged: no request is theirs, and no process holds a screen on suspend.

#include "dev/wscons/wsdisplayvar.h"
#include "sys/errno.h"

__attribute__((weak)) int wsdisplay_usl_ioctl1(device_t, u_long, void*, int, struct lwp*) { return EPASSTHROUGH; }

__attribute__((weak)) int wsdisplay_usl_ioctl2(struct wsdisplay_softc*, struct wsscreen*, u_long, void*, int,
                                               struct lwp*) {
    return EPASSTHROUGH;
}

__attribute__((weak)) bool wsdisplay_suspend(device_t, const struct pmf_qual*) { return true; }

