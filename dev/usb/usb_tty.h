// What the USB terminals (ucom, ucycom) share around their line
// discipline: an entry point counts itself in the port's reference count
// for the length of the call, so a detach waits for it.
#pragma once

#include "sys/tty.h"

// Calls call(tty) on the port `lookup` finds for dev, or answers `gone`
// when there is none, it is going, or it has no terminal yet.
template <class Softc, Softc* (*Lookup)(dev_t), void (*Unref)(Softc*), class Call>
int usb_tty_call(dev_t dev, int gone, Call call) {
    Softc* sc = Lookup(dev);
    if (sc == nullptr || sc->sc_dying || sc->sc_tty == nullptr) return gone;
    ++sc->sc_refcnt;
    const int r = call(sc->sc_tty);
    Unref(sc);
    return r;
}
