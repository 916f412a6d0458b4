// The unknown-device driver: any SCSI or ATAPI periph no other driver
// wants gets a character device (major 28, minor = unit) through which a
// user program sends its own commands with the pass-through requests.  The
// driver sends nothing itself.

#include "dev/scsipi/scsipiconf.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/mount.h"
#include "sys/poll.h"
#include "sys/systm.h"
#include "sys/vnode.h"

// Ties a periph to a softc at attach, then maps each open, close and ioctl on the node back to
// that softc through the minor number. One opener at a time is allowed: ukopen sets PF_OPEN in the
// periph and ukclose clears it, with an adapter reference held between the two. Commands travel
// from ukioctl straight to scsipi_do_ioctl.
struct uk_softc {
    device_t sc_dev;
    struct scsipi_periph* sc_periph;
};

extern "C" {
extern struct cfdriver uk_cd;
extern const struct cdevsw uk_cdevsw;
}

namespace {

// Null when no unit has this minor; open, close and ioctl each turn that into ENXIO.
inline struct uk_softc* uk_lookup(dev_t dev) {
    return static_cast<struct uk_softc*>(device_lookup_private(&uk_cd, static_cast<int>(devsw_minor(dev))));
}

// The lowest score: any driver that knows the device wins.
int ukmatch(device_t, struct cfdata*, void*) { return 1; }

void ukattach(device_t, device_t self, void* aux) {
    auto* uk = static_cast<struct uk_softc*>(device_private(self));
    auto* sa = static_cast<struct scsipibus_attach_args*>(aux);
    uk->sc_dev = self;
    uk->sc_periph = sa->sa_periph;
    uk->sc_periph->periph_dev = self;
    aprint_normal("\n");
}

}  // namespace

extern "C" {

int ukdetach(device_t self, int);
int ukopen(dev_t dev, int flags, int fmt, struct lwp* l);
int ukclose(dev_t dev, int flags, int fmt, struct lwp* l);
int ukioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);

int ukdetach(device_t self, int) {
    const int cmaj = cdevsw_lookup_major(&uk_cdevsw);
    const int unit = device_unit(self);
    // The minor is the unit, so the range is this one node. Open vnodes are revoked here, while
    // the softc that ukclose looks up still exists.
    vdevgone(cmaj, unit, unit, VCHR);
    return 0;
}

int ukopen(dev_t dev, int, int, struct lwp*) {
    struct uk_softc* uk = uk_lookup(dev);
    if (uk == nullptr) return ENXIO;
    struct scsipi_periph* periph = uk->sc_periph;
    if (periph->periph_flags & PF_OPEN) {
        device_printf(uk->sc_dev, "already open\n");
        return EBUSY;
    }
    // The reference comes before PF_OPEN, so a failure here leaves the periph unopened and needs
    // no undoing.
    const int error = scsipi_adapter_addref(periph->periph_channel->chan_adapter);
    if (error != 0) return error;
    periph->periph_flags |= PF_OPEN;
    return 0;
}

int ukclose(dev_t dev, int, int, struct lwp*) {
    struct uk_softc* uk = uk_lookup(dev);
    if (uk == nullptr) return ENXIO;
    struct scsipi_periph* periph = uk->sc_periph;
    // Outstanding commands finish before the adapter reference they depend on is dropped.
    scsipi_wait_drain(periph);
    scsipi_adapter_delref(periph->periph_channel->chan_adapter);
    periph->periph_flags &= ~PF_OPEN;
    return 0;
}

int ukioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l) {
    struct uk_softc* uk = uk_lookup(dev);
    if (uk == nullptr) return ENXIO;
    return scsipi_do_ioctl(uk->sc_periph, dev, cmd, data, flag, l);
}

struct cfattach uk_ca = {
    "uk", {nullptr, nullptr}, sizeof(struct uk_softc), DEVF_PRIV_ALLOC | DEVF_DETACH_SHUTDOWN, ukmatch, ukattach,
    ukdetach, nullptr, nullptr, nullptr,
};

// Plain read and write are refused with enodev; data moves only through the ioctl requests.
const struct cdevsw uk_cdevsw = {
    ukopen, ukclose, enodev, enodev, ukioctl, voidop, nullptr, seltrue, enodev, seltrue_kqfilter, enodev,
    DEVSW_OTHER,
};

}  // extern "C"
