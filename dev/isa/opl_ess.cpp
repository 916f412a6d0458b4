// The OPL FM chip of an ESS AudioDrive, at offset 0 of the card's ports
// and under the card's interrupt lock.

#include "dev/audio_if.h"
#include "dev/ic/oplvar.h"
#include "dev/isa/essvar.h"
#include "lib/libkern/libkern.h"
#include "sys/mutex.h"

namespace {

// Attaches an OPL synthesizer as a child of an ESS card. Match probes through a throwaway softc
// aimed at the card's register handles, attach fills the real softc and hands it to opl_attach,
// and detach passes straight to opl_detach. The child maps no ports of its own, so it depends on
// the parent's handles and lock for as long as it stays attached.
void opl_ess_speaker(void* card, int on) { (void)ess_speaker_ctl(card, on); }

int opl_ess_match(device_t parent, struct cfdata*, void* aux) {
    const auto* aa = static_cast<const struct audio_attach_info*>(aux);
    if (aa->type != AUDIODEV_TYPE_OPL) return 0;
    auto* esc = static_cast<struct ess_state*>(device_private(parent));
    struct opl_softc probe {};
    probe.iot = esc->sc_iot;
    probe.ioh = esc->sc_ioh;
    probe.offs = 0;
    // The probe record carries no lock pointer, so the card's lock is taken here around opl_find.
    mutex_enter(&esc->sc_intr_lock);
    const int found = opl_find(&probe);
    mutex_exit(&esc->sc_intr_lock);
    return found != 0;
}

void opl_ess_attach(device_t parent, device_t self, void*) {
    auto* esc = static_cast<struct ess_state*>(device_private(parent));
    auto* sc = static_cast<struct opl_softc*>(device_private(self));
    sc->sc_dev = self;
    sc->iot = esc->sc_iot;
    sc->ioh = esc->sc_ioh;
    sc->lock = &esc->sc_intr_lock;
    sc->offs = 0;
    sc->spkrctl = opl_ess_speaker;
    sc->spkrarg = esc;
    strlcpy(sc->syn.name, "ESS ", sizeof sc->syn.name);
    opl_attach(sc);
}

int opl_ess_detach(device_t self, int flags) {
    return opl_detach(static_cast<struct opl_softc*>(device_private(self)), flags);
}

}  // namespace

struct cfattach opl_ess_ca = {
    "opl_ess", {}, sizeof(struct opl_softc), DEVF_PRIV_ALLOC, opl_ess_match, opl_ess_attach, opl_ess_detach, nullptr,
    nullptr, nullptr,
};
