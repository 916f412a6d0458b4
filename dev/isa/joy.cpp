// The game-port joystick device.  An axis is measured by starting the
// port's one-shots and timing, against the microsecond clock, how long
// its bit stays set.

#include "dev/isa/joyvar.h"

#include <machine/cpu.h>  // delay

#include "dev/isa/joyio.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/mount.h"
#include "sys/poll.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vattr.h"

namespace {

// Serves two sticks per unit through one character device; the open, read, ioctl and close
// routines each look the unit up afresh from the minor number. Both sticks share one port and one
// sc_lock, because a write to the port starts the one-shots of all four axes at once. A stick's
// timeout is both its measuring limit and its open mark. The bus front end must set the port
// handle and sc_lock before it calls joyattach.
constexpr int kJoyMajor = 56;

// The low minor bit selects the stick: minor 5 is unit 2, stick 1.
unsigned joy_unit(dev_t dev) { return devsw_minor(dev) >> 1; }
unsigned joy_stick(dev_t dev) { return devsw_minor(dev) & 1; }

// The unit's record, or NULL when it is not there (never attached or
// detached since the file was opened).
struct joy_softc* joy_lookup(dev_t dev) {
    return static_cast<struct joy_softc*>(device_lookup_private(&joy_cd, static_cast<int>(joy_unit(dev))));
}

}  // namespace

void joyattach(struct joy_softc* sc) {
    if (sc->sc_lock == nullptr) panic("joyattach: no lock");
    sc->timeout[0] = 0;
    sc->timeout[1] = 0;
    mutex_enter(sc->sc_lock);
    bus_space_write_1(sc->sc_iot, sc->sc_ioh, 0, 0xff);
    delay(10000);  // longer than any axis of a stick that is there
    const uint8_t state = bus_space_read_1(sc->sc_iot, sc->sc_ioh, 0);
    mutex_exit(sc->sc_lock);
    // An axis bit stays set while its one-shot runs, so four bits still set after the wait mean
    // that no axis is wired to a stick.
    aprint_normal_dev(sc->sc_dev, "joystick %sconnected\n", (state & 0x0f) == 0x0f ? "not " : "");
}

int joydetach(struct joy_softc* sc, int) {
    const int mn = static_cast<int>(device_unit(sc->sc_dev)) << 1;
    // The range covers both sticks of the unit: unit 2 gives minors 4 and 5.
    vdevgone(kJoyMajor, mn, mn + 1, VCHR);
    return 0;
}

int joyopen(dev_t dev, int, int, struct lwp*) {
    struct joy_softc* sc = joy_lookup(dev);
    if (sc == nullptr) return ENXIO;
    const unsigned i = joy_stick(dev);
    mutex_guard g(sc->sc_lock);
    // A nonzero timeout means the stick is already open. joyioctl refuses values below
    // JOY_MINTIMEOUT, so an open stick cannot come to look closed.
    if (sc->timeout[i] != 0) return EBUSY;
    sc->x_off[i] = 0;
    sc->y_off[i] = 0;
    sc->timeout[i] = JOY_DFLTTIMEOUT;
    return 0;
}

int joyclose(dev_t dev, int, int, struct lwp*) {
    struct joy_softc* sc = joy_lookup(dev);
    if (sc == nullptr) return ENXIO;
    mutex_guard g(sc->sc_lock);
    sc->timeout[joy_stick(dev)] = 0;
    return 0;
}

int joyread(dev_t dev, struct uio* uio, int) {
    struct joy_softc* sc = joy_lookup(dev);
    if (sc == nullptr) return ENXIO;
    const unsigned i = joy_stick(dev);
    int x = 0, y = 0;
    uint8_t state = 0;

    // Held for the whole measurement, so that a read of the other stick cannot restart the
    // one-shots midway.
    mutex_enter(sc->sc_lock);
    const int64_t timeout = sc->timeout[i];
    struct timeval start, now;
    bus_space_write_1(sc->sc_iot, sc->sc_ioh, 0, 0xff);
    microtime(&start);
    for (;;) {
        microtime(&now);
        const int64_t secs = int64_t(now.tv_sec) - start.tv_sec;
        const int64_t elapsed = secs * 1000000 + (now.tv_usec - start.tv_usec);
        if (secs >= 1 || elapsed > timeout) break;
        state = bus_space_read_1(sc->sc_iot, sc->sc_ioh, 0);
        // Stick 1 has its axes in bits 2 and 3 and its buttons in bits 6 and 7; the shift moves
        // them to stick 0's positions.
        if (i == 1) state = static_cast<uint8_t>(state >> 2);
        // Zero stands for not settled yet, so a bit found clear at elapsed 0 is recorded on a
        // later pass with a nonzero time.
        if (x == 0 && !(state & 0x01)) x = static_cast<int>(elapsed);
        if (y == 0 && !(state & 0x02)) y = static_cast<int>(elapsed);
        if (x != 0 && y != 0) break;
    }
    const int xo = sc->x_off[i], yo = sc->y_off[i];
    // Released before uiomove, which may sleep on a user page.
    mutex_exit(sc->sc_lock);

    struct joy_reading c {};
    // Offsets are the user's; the sum wraps as the record's 32 bits do.
    c.x = x != 0 ? static_cast<int32_t>(uint32_t(x) + uint32_t(xo)) : JOY_NOSETTLE;
    c.y = y != 0 ? static_cast<int32_t>(uint32_t(y) + uint32_t(yo)) : JOY_NOSETTLE;
    // A button's bit reads 0 while it is pressed.
    c.b1 = !(state & 0x10);
    c.b2 = !(state & 0x20);
    // A short buffer gets just the leading bytes of the record.
    const size_t n = uio->uio_resid < sizeof c ? uio->uio_resid : sizeof c;
    return uiomove(&c, n, uio);
}

int joyioctl(dev_t dev, unsigned long cmd, void* data, int, struct lwp*) {
    struct joy_softc* sc = joy_lookup(dev);
    if (sc == nullptr) return ENXIO;
    const unsigned i = joy_stick(dev);
    auto* v = static_cast<int*>(data);
    mutex_guard g(sc->sc_lock);
    switch (cmd) {
        case JOY_SETTIMEOUT:
            if (*v < JOY_MINTIMEOUT || *v > JOY_MAXTIMEOUT) return EINVAL;
            sc->timeout[i] = *v;
            return 0;
        case JOY_GETTIMEOUT: *v = sc->timeout[i]; return 0;
        case JOY_SET_X_OFFSET: sc->x_off[i] = *v; return 0;
        case JOY_SET_Y_OFFSET: sc->y_off[i] = *v; return 0;
        case JOY_GET_X_OFFSET: *v = sc->x_off[i]; return 0;
        case JOY_GET_Y_OFFSET: *v = sc->y_off[i]; return 0;
        default: return ENXIO;
    }
}

const struct cdevsw joy_cdevsw = {
    .d_open = joyopen,
    .d_close = joyclose,
    .d_read = joyread,
    .d_write = enodev,
    .d_ioctl = joyioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = seltrue,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = seltrue_kqfilter,
    .d_discard = enodev,
    .d_flag = DEVSW_OTHER | DEVSW_MPSAFE,
};
