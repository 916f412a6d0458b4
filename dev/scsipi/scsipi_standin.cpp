// The parts of the SCSI/ATAPI midlayer's bus and driver layers that the
// ATAPI host adapters call before those layers exist: the ATAPI bus
// attaches at an adapter's "atapi" attribute, starts its channel and
// probes each target through the adapter's hook; a probed periph joins its
// channel and gets a placeholder device (no driver attaches); identification
// strings are made printable; user commands have no pass-through to finish
// them.  Weak, so the real layers replace them.

#include "dev/ata/atavar.h"
#include "dev/scsipi/atapiconf.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/systm.h"

namespace {

constexpr int kSlots = 8;

struct periph_slot {
    struct scsipi_periph* periph;
    struct device dev;  // what the probe reports as the periph's driver
};
periph_slot slots[kSlots];

bool printable(char c) { return c >= 0x20 && c < 0x7f; }

int atapibus_match(device_t, struct cfdata*, void*) { return 1; }

void atapibus_attach(device_t parent, device_t self, void* aux) {
    auto* sc = static_cast<struct atapibus_softc*>(device_private(self));
    auto* chan = static_cast<struct scsipi_channel*>(aux);
    sc->sc_dev = self;
    sc->sc_channel = chan;
    chan->chan_name = device_xname(self);
    chan->chan_nluns = 1;
    aprint_normal(": %d targets\n", chan->chan_ntargets);
    chan->chan_init_cb = nullptr;
    chan->chan_init_cb_arg = nullptr;
    (void)scsipi_channel_init(chan);
    // The adapter record of an ATAPI controller carries the probe hook
    // right after the midlayer's part.
    auto* adapt = reinterpret_cast<struct atapi_adapter*>(chan->chan_adapter);
    if (scsipi_adapter_addref(chan->chan_adapter) != 0) return;
    for (int t = 0; t < chan->chan_ntargets; t++)
        if (adapt->atapi_probe_device != nullptr) adapt->atapi_probe_device(sc, t);
    scsipi_adapter_delref(chan->chan_adapter);
}

int atapibus_detach(device_t self, int) {
    auto* sc = static_cast<struct atapibus_softc*>(device_private(self));
    scsipi_channel_shutdown(sc->sc_channel);
    for (periph_slot& s : slots)
        if (s.periph != nullptr && s.periph->periph_channel == sc->sc_channel) {
            scsipi_remove_periph(sc->sc_channel, s.periph);
            callout_destroy(&s.periph->periph_callout);
            kmem_free(s.periph, sizeof *s.periph);
            s.periph = nullptr;
        }
    return 0;
}

}  // namespace

// stand-in: SCSI storage
extern struct cfattach atapibus_ca __attribute__((weak));
struct cfattach atapibus_ca = {
    "atapibus",   {},         sizeof(struct atapibus_softc), DEVF_PRIV_ALLOC, atapibus_match, atapibus_attach,
    atapibus_detach, nullptr, nullptr,                        nullptr,
};

extern "C" {
// stand-in: SCSI storage
__attribute__((weak)) void scsipi_user_done(struct scsipi_xfer* xs) {
    if (xs->xs_control & XC_ASYNC) {
        const int s = splbio();
        scsipi_put_xs(xs);
        splx(s);
    }
}

// stand-in: SCSI storage
__attribute__((weak)) void scsipi_strvis(char* dst, int dlen, const char* src, int slen) {
    if (dlen <= 0) return;
    while (slen > 0 && (*src == ' ' || *src == '\0')) {
        src++;
        slen--;
    }
    while (slen > 0 && (src[slen - 1] == ' ' || src[slen - 1] == '\0')) slen--;
    int n = 0;
    bool blank = false;
    for (int i = 0; i < slen && n < dlen - 1; i++) {
        const char c = src[i];
        if (c == ' ') {
            blank = true;
            continue;
        }
        if (blank && n < dlen - 2) dst[n++] = ' ';
        blank = false;
        dst[n++] = printable(c) ? c : '?';
    }
    dst[n] = '\0';
}

// stand-in: SCSI storage
__attribute__((weak)) device_t atapi_probe_device(struct atapibus_softc* sc, int target,
                                                  struct scsipi_periph* periph, struct scsipibus_attach_args* sa) {
    (void)sa;
    for (int i = 0; i < kSlots; i++) {
        periph_slot& s = slots[i];
        if (s.periph != nullptr) continue;
        s.periph = periph;
        s.dev = {};
        snprintf(s.dev.dv_xname, sizeof s.dev.dv_xname, "atapi%d.%d", sc->sc_channel->chan_channel, target);
        scsipi_insert_periph(sc->sc_channel, periph);
        return &s.dev;
    }
    callout_destroy(&periph->periph_callout);
    kmem_free(periph, sizeof *periph);
    return nullptr;
}
}
