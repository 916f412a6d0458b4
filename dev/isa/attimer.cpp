// The i8254 interval timer as the speaker's tone source.  Counter 2 runs
// in square-wave mode; the speaker port gates it onto the speaker.

#include "dev/isa/attimervar.h"

#include "sys/errno.h"
#include "sys/pmf.h"
#include "sys/systm.h"

int attimer_divisor(int pitch) { return (pitch / 2 + TIMER_FREQ) / pitch; }

void attimer_attach(struct attimer_softc* sc) {
    sc->sc_flags = ATT_ATTACHED;
    if (!pmf_device_register(sc->sc_dev, nullptr, nullptr))
        aprint_error_dev(sc->sc_dev, "couldn't establish power handler\n");
}

int attimer_detach(device_t self, int) {
    auto* sc = static_cast<struct attimer_softc*>(device_private(self));
    if (sc->sc_flags & ATT_CONFIGURED) return EBUSY;
    if (!(sc->sc_flags & ATT_ATTACHED)) return 0;
    pmf_device_deregister(self);
    sc->sc_flags = 0;
    bus_space_unmap(sc->sc_iot, sc->sc_ioh, sc->sc_size);
    return 0;
}

device_t attimer_attach_speaker(void) {
    for (int i = 0; i < attimer_cd.cd_ndevs; i++) {
        auto* sc = static_cast<struct attimer_softc*>(device_lookup_private(&attimer_cd, i));
        if (sc == nullptr) continue;
        if ((sc->sc_flags & (ATT_ATTACHED | ATT_CONFIGURED)) == ATT_ATTACHED) {
            sc->sc_flags |= ATT_CONFIGURED;
            return sc->sc_dev;
        }
    }
    return nullptr;
}

void attimer_detach_speaker(device_t dev) {
    auto* sc = static_cast<struct attimer_softc*>(device_private(dev));
    sc->sc_flags &= ~ATT_CONFIGURED;
}

// Caller holds tty_lock (the bell's lock), so the three writes of one
// pitch are not interleaved with another's.
void attimer_set_pitch(device_t dev, int pitch) {
    auto* sc = static_cast<struct attimer_softc*>(device_private(dev));
    if (pitch <= 0) return;  // no divisor; the port's gate silences the speaker
    const int div = attimer_divisor(pitch);
    bus_space_write_1(sc->sc_iot, sc->sc_ioh, TIMER_MODE, TIMER_SEL2 | TIMER_16BIT | TIMER_SQWAVE);
    bus_space_write_1(sc->sc_iot, sc->sc_ioh, TIMER_CNTR2, static_cast<uint8_t>(div & 0xff));
    bus_space_write_1(sc->sc_iot, sc->sc_ioh, TIMER_CNTR2, static_cast<uint8_t>((div >> 8) & 0xff));
}
