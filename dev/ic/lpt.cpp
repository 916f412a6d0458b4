// The parallel printer port: bytes go to the printer one strobe at a time,
// either from the port's interrupt (kept moving by a quarter-second callout
// when an interrupt is lost or the port has none) or from a polling loop
// that learns how long to busy-wait before it sleeps.  Write-only.

#include "dev/ic/lptreg.h"
#include "dev/ic/lptvar.h"

#include <machine/cpu.h>  // delay
#include <machine/intr.h>

#include "sys/errno.h"
#include "sys/event.h"
#include "sys/intr.h"
#include "sys/malloc.h"
#include "sys/poll.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/uio.h"

// Opens, writes and closes a printer port through the character device table at the end. lptwrite
// copies the caller's data into sc_inbuf a chunk at a time and pushes it out either by polling or
// by interrupts, as the minor number's flags chose at open. Both ways send through send_byte and
// share sc_cp and sc_count, and every sleep uses the softc as its channel, which is what the soft
// interrupt wakes. Attach must come before open, and detach makes later opens fail.
int lptdebug = 0;

namespace {

// Waits of the open and the polled transfer, in clock ticks.
int quarter_second() { return hz / 4 > 0 ? hz / 4 : 1; }
int wait_limit() { return hz * 16; }

uint8_t read_status(const struct lpt_softc* sc) { return bus_space_read_1(sc->sc_iot, sc->sc_ioh, LPT_STATUS); }
void write_control(const struct lpt_softc* sc, uint8_t v) { bus_space_write_1(sc->sc_iot, sc->sc_ioh, LPT_CONTROL, v); }

// Normalised without logging: 0 when ready.
int status_not_ready(const struct lpt_softc* sc) { return (read_status(sc) ^ LPS_INVERT) & LPS_MASK; }
int status_not_ready_logged(struct lpt_softc* sc) { return lptnotready(read_status(sc), sc); }

struct lpt_softc* lpt_lookup(dev_t dev) {
    return static_cast<struct lpt_softc*>(device_lookup_private(&lpt_cd, LPTUNIT(devsw_minor(dev))));
}

// The caller must have checked that the printer is ready and sc_count is above zero, as neither is
// tested here. The data byte is on the port before the strobe rises and stays there until after it
// falls.
void send_byte(struct lpt_softc* sc) {
    bus_space_write_1(sc->sc_iot, sc->sc_ioh, LPT_DATA, *sc->sc_cp++);
    delay(1);
    write_control(sc, sc->sc_control | LPC_STROBE);
    delay(1);
    sc->sc_count--;
    write_control(sc, sc->sc_control);
    delay(1);
}

void lptsoftintr(void* arg) { wakeup(arg); }

// Rearms itself on every run, so one call from lptopen keeps it going until close halts it.
void lptwakeup(void* arg) {
    auto* sc = static_cast<struct lpt_softc*>(arg);
    const int s = splvm();
    (void)lptintr(sc);
    splx(s);
    callout_reset(&sc->sc_wakeup_ch, quarter_second(), lptwakeup, sc);
}

// A sleep's result that ends the wait: a time-out or a plain wakeup only
// means "look again", so that no caller is told of a success it did not have.
bool wait_failed(int error) { return error != 0 && error != EWOULDBLOCK; }

// Returns 0 once every byte is sent, or the error of an interrupted sleep with sc_count holding
// what is left.
int push_polled(struct lpt_softc* sc) {
    while (sc->sc_count > 0) {
        int spin = 0;
        while (status_not_ready(sc) != 0) {
            if (++spin < sc->sc_spinmax) continue;
            // Spinning was not enough, so the next byte may spin one round longer before it
            // sleeps.
            sc->sc_spinmax++;
            int tic = 0;
            while (status_not_ready_logged(sc) != 0) {
                // Sleeps grow 1, 3, 7, 15 ticks and so on up to sixteen seconds: with hz at 100,
                // 1023 is followed by 1600, and it stays there.
                tic = (tic << 1) + 1;
                if (tic > wait_limit()) tic = wait_limit();
                const int error = tsleep(sc, PCATCH, "lptpsh", tic);
                if (wait_failed(error)) return error;
            }
            break;
        }
        send_byte(sc);
        // Shrinks the limit when the printer answered in well under half of it. With a limit of
        // 100, 41 spins give 98 and lower it to 99; 42 spins give 100 and leave it alone.
        if (2 * spin + 16 < sc->sc_spinmax) sc->sc_spinmax--;
    }
    return 0;
}

int push_interrupt(struct lpt_softc* sc) {
    while (sc->sc_count > 0) {
        // While LPT_OBUSY is set, an interrupt for the previous byte is still expected and will
        // send the next one; otherwise the first byte has to be started by hand.
        if ((sc->sc_state & LPT_OBUSY) == 0) {
            const int s = splvm();
            (void)lptintr(sc);
            splx(s);
        }
        // No time-out is needed: the callout runs lptintr every quarter second, and that schedules
        // the wakeup again whenever sc_count is zero, so a wakeup that came before this sleep is
        // repeated.
        const int error = tsleep(sc, PCATCH, "lptwrite2", 0);
        if (error != 0) return error;
    }
    return 0;
}

int lptpushbytes(struct lpt_softc* sc) {
    return (sc->sc_flags & LPT_NOINTR) != 0 ? push_polled(sc) : push_interrupt(sc);
}

}  // namespace

int lptnotready(uint8_t status, struct lpt_softc* sc) {
    const uint8_t norm = (status ^ LPS_INVERT) & LPS_MASK;
    // Keeps just the conditions absent at the previous logged read, so a printer that stays out of
    // paper is reported once, and again only after the condition has cleared and returned.
    const uint8_t raised = norm & static_cast<uint8_t>(~sc->sc_laststatus);
    sc->sc_laststatus = norm;
    if ((sc->sc_state & LPT_OPEN) != 0) {
        const char* name = device_xname(sc->sc_dev);
        if ((raised & LPS_SELECT) != 0)
            log(LOG_NOTICE, "%s: offline\n", name);
        else if ((raised & LPS_NOPAPER) != 0)
            log(LOG_NOTICE, "%s: out of paper\n", name);
        else if ((raised & LPS_NERR) != 0)
            log(LOG_NOTICE, "%s: output error\n", name);
    }
    return norm;
}

int lptintr(void* arg) {
    auto* sc = static_cast<struct lpt_softc*>(arg);
    // The quiet read comes first; the logging one runs only if that finds the printer not ready,
    // and its second look may still let the byte go.
    if (status_not_ready(sc) != 0 && status_not_ready_logged(sc) != 0) return 0;
    if (sc->sc_count > 0) {
        send_byte(sc);
        sc->sc_state |= LPT_OBUSY;
    } else {
        // Reached when an interrupt finds nothing left to send. The flag outlives the last byte of
        // a chunk, so a following chunk can be continued by that byte's interrupt.
        sc->sc_state &= static_cast<uint8_t>(~LPT_OBUSY);
    }
    if (sc->sc_count == 0 && sc->sc_sih != nullptr) softint_schedule(sc->sc_sih);
    return 1;
}

int lptopen(dev_t dev, int, int, struct lwp*) {
    const uint8_t flags = static_cast<uint8_t>(LPTFLAGS(devsw_minor(dev)));
    struct lpt_softc* sc = lpt_lookup(dev);
    if (sc == nullptr || !sc->sc_dev_ok) return ENXIO;
    if (lptdebug) kern::printf("%s: open: flags=0x%x\n", device_xname(sc->sc_dev), flags);
    // Any non-zero state refuses a second open, including LPT_INIT while the first opener still
    // sleeps below.
    if (sc->sc_state != 0) return EBUSY;

    sc->sc_state = LPT_INIT;
    sc->sc_flags = flags;
    if ((flags & LPT_NOPRIME) == 0) {
        write_control(sc, LPC_SELECT);
        delay(100);
    }
    write_control(sc, LPC_SELECT | LPC_NINIT);

    // Counts sleeps, not elapsed time: with hz at 100 each adds 25 towards 1600, so EBUSY comes
    // after 64 of them, sooner if wakeups cut them short.
    for (int waited = 0; status_not_ready_logged(sc) != 0; waited += quarter_second()) {
        if (waited >= wait_limit()) {
            sc->sc_state = 0;
            return EBUSY;
        }
        const int error = tsleep(sc, PCATCH, "lptopen", quarter_second());
        if (wait_failed(error)) {
            sc->sc_state = 0;
            return error;
        }
    }

    uint8_t control = LPC_SELECT | LPC_NINIT;
    if ((flags & LPT_NOINTR) == 0) control |= LPC_IENABLE;
    if ((flags & LPT_AUTOLF) != 0) control |= LPC_AUTOLF;
    sc->sc_control = control;
    write_control(sc, control);

    sc->sc_inbuf = static_cast<uint8_t*>(kern_malloc(LPT_BSIZE, 0));
    // Must be zero before lptwakeup runs, since lptintr would otherwise send from sc_cp, which is
    // not set until the first write.
    sc->sc_count = 0;
    sc->sc_state = LPT_OPEN;
    if ((flags & LPT_NOINTR) == 0) lptwakeup(sc);
    if (lptdebug) kern::printf("%s: opened\n", device_xname(sc->sc_dev));
    return 0;
}

int lptwrite(dev_t dev, struct uio* uio, int) {
    struct lpt_softc* sc = lpt_lookup(dev);
    if (sc == nullptr || (sc->sc_state & LPT_OPEN) == 0) return ENXIO;
    size_t n;
    while ((n = uio->uio_resid < LPT_BSIZE ? uio->uio_resid : LPT_BSIZE) != 0) {
        int error = uiomove(sc->sc_inbuf, n, uio);
        if (error != 0) return error;
        // Set before sc_count, because a non-zero count lets lptintr start reading through this
        // pointer.
        sc->sc_cp = sc->sc_inbuf;
        sc->sc_count = n;
        if (lptdebug) kern::printf("%s: write %lu\n", device_xname(sc->sc_dev), static_cast<unsigned long>(n));
        error = lptpushbytes(sc);
        if (error != 0) {
            const int s = splvm();
            // Hands the unsent bytes back to the caller's count: if 40 of a 100-byte chunk went
            // out, 60 are added.
            uio->uio_resid += sc->sc_count;
            sc->sc_count = 0;
            splx(s);
            return error;
        }
    }
    return 0;
}

int lptclose(dev_t dev, int, int, struct lwp*) {
    struct lpt_softc* sc = lpt_lookup(dev);
    if (sc == nullptr) return 0;
    if (sc->sc_count != 0) (void)lptpushbytes(sc);
    // Only interrupt-driven opens start the callout. It has to stop before sc_inbuf is freed, as
    // it can send from that buffer.
    if ((sc->sc_flags & LPT_NOINTR) == 0) callout_halt(&sc->sc_wakeup_ch, nullptr);
    write_control(sc, LPC_NINIT);
    sc->sc_state = 0;
    write_control(sc, LPC_NINIT);
    const int s = splvm();
    sc->sc_count = 0;
    splx(s);
    kern_free(sc->sc_inbuf);
    sc->sc_inbuf = nullptr;
    if (lptdebug) kern::printf("%s: closed\n", device_xname(sc->sc_dev));
    return 0;
}

int lptioctl(dev_t, unsigned long, void*, int, struct lwp*) { return ENODEV; }

void lpt_attach_subr(struct lpt_softc* sc) {
    sc->sc_state = 0;
    sc->sc_control = LPC_NINIT;
    write_control(sc, LPC_NINIT);
    callout_init(&sc->sc_wakeup_ch, 0);
    sc->sc_sih = softint_establish(SOFTINT_SERIAL, lptsoftintr, sc);
    // Set last, since lptopen refuses the unit until then.
    sc->sc_dev_ok = 1;
}

int lpt_detach_subr(device_t self, int) {
    auto* sc = static_cast<struct lpt_softc*>(device_private(self));
    sc->sc_dev_ok = 0;
    if (sc->sc_sih != nullptr) softint_disestablish(sc->sc_sih);
    sc->sc_sih = nullptr;
    // The callout rearms itself, so it is halted before being destroyed.
    callout_halt(&sc->sc_wakeup_ch, nullptr);
    callout_destroy(&sc->sc_wakeup_ch);
    return 0;
}

const struct cdevsw lpt_cdevsw = {
    .d_open = lptopen,
    .d_close = lptclose,
    .d_read = enodev,
    .d_write = lptwrite,
    .d_ioctl = lptioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = seltrue,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = seltrue_kqfilter,
    .d_discard = enodev,
    .d_flag = DEVSW_OTHER,
};
