// The PC speaker port: port B's two low bits gate the interval timer's
// counter 2 onto the speaker.  The bell programs the pitch, opens the gate
// and closes it after the duration, from a callout or by busy-waiting.

#include "dev/isa/pcppivar.h"

#include <machine/cpu.h>  // delay

#include "dev/isa/attimervar.h"
#include "dev/pckbport/pckbdvar.h"
#include "lib/libkern/kassert.h"
#include "sys/clock_intr.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/pmf.h"
#include "sys/systm.h"
#include "sys/tty.h"

namespace {

// The only speaker sysbeep drives; set once by the attach.
pcppi_tag_t sysbeep_cookie;
// Tells whether sysbeep_cookie is usable. The attach sets it after the cookie, and the match reads
// it to refuse a second sysbeep.
bool sysbeep_attached;

uint8_t ppi_read(struct pcppi_softc* sc) { return bus_space_read_1(sc->sc_iot, sc->sc_ppi_ioh, 0); }
void ppi_write(struct pcppi_softc* sc, uint8_t v) { bus_space_write_1(sc->sc_iot, sc->sc_ppi_ioh, 0, v); }

// Whether bit 0 of the port latches what is written to it, and the first
// value goes back.  A floating bus reads the same whatever was written.
bool ppi_toggles(bus_space_tag_t iot, bus_space_handle_t ioh) {
    // With a real port at 0x30 the reads give 0x30, 0x31, 0x30 and the test passes. A bus that
    // floats at 0xff gives 0xff three times, so v1 and v2 agree in bit 0 and it fails.
    const uint8_t v1 = bus_space_read_1(iot, ioh, 0);
    bus_space_write_1(iot, ioh, 0, v1 ^ PIT_ENABLETMR2);
    const uint8_t v2 = bus_space_read_1(iot, ioh, 0);
    bus_space_write_1(iot, ioh, 0, v1);
    const uint8_t v3 = bus_space_read_1(iot, ioh, 0);
    return ((v1 ^ v3) & PIT_ENABLETMR2) == 0 && ((v1 ^ v2) & PIT_ENABLETMR2) != 0;
}

}  // namespace

int pcppi_match(device_t, struct cfdata*, void* aux) {
    auto* ia = static_cast<struct isa_attach_info*>(aux);
    // PnP devices are refused, and each resource given must be either a wildcard or, for the port,
    // IO_PPI itself.
    if (ia->iai_pnpname != nullptr) return 0;
    if (ia->iai_nio < 1) return 0;
    if (ia->iai_io[0].ir_addr != ISACF_PORT_DEFAULT && ia->iai_io[0].ir_addr != IO_PPI) return 0;
    if (ia->iai_niomem > 0 && ia->iai_iomem[0].ir_addr != -1) return 0;
    if (ia->iai_nirq > 0 && ia->iai_irq[0].ir_irq != ISACF_IRQ_DEFAULT) return 0;
    if (ia->iai_ndrq > 0 && ia->iai_drq[0].ir_drq != ISACF_DRQ_DEFAULT) return 0;

    bus_space_handle_t ppi_ioh;
    if (bus_space_map(ia->iai_iot, IO_PPI, IO_PPISIZE, 0, &ppi_ioh) != 0) return 0;
    const bool there = ppi_toggles(ia->iai_iot, ppi_ioh);
    // The probe's mapping is dropped here because the attach makes its own.
    bus_space_unmap(ia->iai_iot, ppi_ioh, IO_PPISIZE);
    if (!there) return 0;

    ia->iai_nio = 1;
    ia->iai_io[0].ir_addr = IO_PPI;
    ia->iai_io[0].ir_size = IO_PPISIZE;
    ia->iai_niomem = 0;
    ia->iai_nirq = 0;
    ia->iai_ndrq = 0;
    return 1;
}

void pcppi_isa_attach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct pcppi_softc*>(device_private(self));
    auto* ia = static_cast<struct isa_attach_info*>(aux);
    sc->sc_dv = self;
    sc->sc_iot = ia->iai_iot;
    sc->sc_size = IO_PPISIZE;
    if (bus_space_map(sc->sc_iot, IO_PPI, sc->sc_size, 0, &sc->sc_ppi_ioh) != 0) panic("pcppi_attach: couldn't map");
    aprint_normal("\n");
    pcppi_attach(sc);
}

void pcppi_attach(struct pcppi_softc* sc) {
    device_t self = sc->sc_dv;
    // The callout, the condition variable and the bell state must be ready before
    // pckbd_hookup_bell, since the keyboard may ring from then on.
    callout_init(&sc->sc_bell_ch, CALLOUT_MPSAFE);
    callout_setfunc(&sc->sc_bell_ch, pcppi_bell_callout, sc);
    cv_init(&sc->sc_slp, "bell");
    sc->sc_bellactive = 0;
    sc->sc_bellpitch = 0;
    sc->sc_timeout = 0;
    sc->sc_timer = nullptr;
    pckbd_hookup_bell(pcppi_pckbd_bell, sc);
    // Deferred until the parent's other devices have attached, so the timer may attach after this
    // port. Until then sc_timer is null and a bell opens the gate without setting a pitch.
    config_defer(self, pcppi_attach_speaker);
    if (!pmf_device_register(self, nullptr, nullptr)) aprint_error_dev(self, "couldn't establish power handler\n");

    struct pcppi_attach_args pa = {sc};
    (void)config_search_ia(pcppisearch, self, "pcppi", &pa);
}

int pcppisearch(device_t parent, struct cfdata* cf, const int* locs, void* aux) {
    // Returning 0 after an attach keeps the search going, so more than one child can attach.
    if (config_match(parent, cf, aux)) (void)config_attach_loc(parent, cf, locs, aux, nullptr);
    return 0;
}

// Nothing to forget: the softc holds no pointers to its children.
void pcppi_childdet(device_t, device_t) {}

void pcppi_attach_speaker(device_t self) {
    auto* sc = static_cast<struct pcppi_softc*>(device_private(self));
    sc->sc_timer = attimer_attach_speaker();
    if (sc->sc_timer != nullptr)
        aprint_normal_dev(self, "attached to %s\n", device_xname(sc->sc_timer));
    else
        aprint_normal_dev(self, "could not find any available timer\n");
}

int pcppi_detach(device_t self, int flags) {
    auto* sc = static_cast<struct pcppi_softc*>(device_private(self));
    // Children first: a child that refuses leaves the port whole, timer
    // and all, for the children still using it.
    const int rc = config_detach_children(self, flags);
    if (rc != 0) return rc;
    if (sc->sc_timer != nullptr) {
        attimer_detach_speaker(sc->sc_timer);
        sc->sc_timer = nullptr;
    }
    pmf_device_deregister(self);
    // The hook goes first, so the keyboard cannot start a new bell while the rest is taken down.
    pckbd_unhook_bell(pcppi_pckbd_bell, sc);
    {
        // The guard ends with this block. The callout takes tty_lock itself, so waiting for it in
        // callout_halt with the lock held could deadlock.
        spin_guard g(&tty_lock);
        pcppi_bell_stop(sc);
    }
    (void)callout_halt(&sc->sc_bell_ch, nullptr);
    callout_destroy(&sc->sc_bell_ch);
    cv_destroy(&sc->sc_slp);
    bus_space_unmap(sc->sc_iot, sc->sc_ppi_ioh, sc->sc_size);
    return 0;
}

void pcppi_bell(pcppi_tag_t self, int pitch, int period, int flags) {
    mutex_spin_enter(&tty_lock);
    pcppi_bell_locked(self, pitch, period, flags);
    mutex_spin_exit(&tty_lock);
}

void pcppi_bell_locked(pcppi_tag_t self, int pitch, int period, int flags) {
    auto* sc = static_cast<struct pcppi_softc*>(self);
    KASSERT(mutex_owned(&tty_lock));

    // A new ring replaces the one that is sounding: its pending stop is cancelled so that it does
    // not cut the new bell short, and its sleepers are woken.
    if (sc->sc_bellactive) {
        if (sc->sc_timeout) {
            sc->sc_timeout = 0;
            (void)callout_stop(&sc->sc_bell_ch);
        }
        cv_broadcast(&sc->sc_slp);
    }
    // A non-positive pitch has no divisor and a non-positive period no
    // end: both silence.
    if (pitch <= 0 || period <= 0) {
        pcppi_bell_stop(sc);
        sc->sc_bellpitch = 0;
        return;
    }
    // Ringing again at the same pitch leaves the counter and gate alone and just moves the end of
    // the tone.
    if (!sc->sc_bellactive || sc->sc_bellpitch != pitch) {
        if (sc->sc_timer != nullptr) attimer_set_pitch(sc->sc_timer, pitch);
        ppi_write(sc, ppi_read(sc) | PIT_SPKR);
    }
    sc->sc_bellpitch = pitch;
    sc->sc_bellactive = 1;
    if (flags & PCPPI_BELL_POLL) {
        // With hz at 100, 5 ticks give 50000 microseconds. The product needs 64 bits, as 3000
        // ticks already reach 3000000000. The wait runs with tty_lock held.
        const int64_t us = int64_t(period) * 1000000 / hz;
        delay(us > int64_t(UINT32_MAX) ? UINT32_MAX : static_cast<unsigned>(us));
        pcppi_bell_stop(sc);
        return;
    }
    // Set under the lock before scheduling, as the callout acts only when it finds this flag.
    sc->sc_timeout = 1;
    callout_schedule(&sc->sc_bell_ch, period);
    // The result is dropped: a signal ends the wait early, but the tone goes on until the callout
    // stops it.
    if (flags & PCPPI_BELL_SLEEP) (void)cv_wait_sig(&sc->sc_slp, &tty_lock);
}

// The callers hold tty_lock, which covers the read and write of the port. A value of 0x33 becomes
// 0x30. The old pitch may stay behind, because with sc_bellactive at 0 the next ring programs the
// timer anyway.
void pcppi_bell_stop(struct pcppi_softc* sc) {
    sc->sc_timeout = 0;
    ppi_write(sc, ppi_read(sc) & static_cast<uint8_t>(~PIT_SPKR));
    sc->sc_bellactive = 0;
    cv_broadcast(&sc->sc_slp);
}

void pcppi_bell_callout(void* arg) {
    auto* sc = static_cast<struct pcppi_softc*>(arg);
    spin_guard g(&tty_lock);
    // The bell may have been stopped while this callout waited for the lock; the cleared flag then
    // makes it do nothing.
    if (sc->sc_timeout) pcppi_bell_stop(sc);
}

// The keyboard layer may or may not ring with tty_lock held; the bell
// needs it either way.
void pcppi_pckbd_bell(void* arg, unsigned int pitch, unsigned int period, unsigned int, int poll) {
    // With hz at 100, 250 ms become 25 ticks. Under 10 ms the result is 0 ticks, which
    // pcppi_bell_locked treats as silence. Both values are capped so they stay positive as int.
    const int64_t ticks = int64_t(hz) * period / 1000;
    const int t = ticks > INT32_MAX ? INT32_MAX : static_cast<int>(ticks);
    const int p = pitch > INT32_MAX ? INT32_MAX : static_cast<int>(pitch);
    const int flags = poll ? PCPPI_BELL_POLL : 0;
    if (mutex_owned(&tty_lock)) {
        pcppi_bell_locked(arg, p, t, flags);
    } else {
        spin_guard g(&tty_lock);
        pcppi_bell_locked(arg, p, t, flags);
    }
}

void sysbeep(int pitch, int period) {
    if (!sysbeep_attached) return;
    spin_guard g(&tty_lock);
    // No flags, so the call returns at once and the callout ends the tone.
    pcppi_bell_locked(sysbeep_cookie, pitch, period, 0);
}

int sysbeep_isa_match(device_t, struct cfdata*, void*) { return !sysbeep_attached; }

void sysbeep_isa_attach(device_t, device_t, void* aux) {
    aprint_normal("\n");
    sysbeep_cookie = static_cast<struct pcppi_attach_args*>(aux)->pa_cookie;
    sysbeep_attached = true;
}

struct cfattach pcppi_ca = {
    "pcppi", {nullptr, nullptr}, sizeof(struct pcppi_softc), DEVF_PRIV_ALLOC, pcppi_match, pcppi_isa_attach,
    pcppi_detach, nullptr, nullptr, pcppi_childdet,
};
struct cfattach sysbeep_isa_ca = {
    "sysbeep_isa", {nullptr, nullptr}, 0, DEVF_PRIV_ALLOC, sysbeep_isa_match, sysbeep_isa_attach, nullptr, nullptr, nullptr,
    nullptr,
};
