// The OPL FM chip of a SoundBlaster card, at offset 0 of the card's ports
// and under the card's interrupt lock.

#include "dev/audio_if.h"
#include "dev/ic/oplvar.h"
#include "dev/isa/sbdspvar.h"
#include "lib/libkern/libkern.h"
#include "sys/mutex.h"

namespace {

// Attaches an OPL synthesizer as a child of a SoundBlaster card. Match tests for the chip through
// a temporary softc that borrows the card's handles, attach copies the same handles into the
// device's softc before opl_attach uses it, and detach forwards to opl_detach. Nothing is mapped
// here, so nothing needs unmapping.
void opl_sb_speaker(void* card, int on) { (void)sbdsp_speaker_ctl(card, on); }

int opl_sb_match(device_t parent, struct cfdata*, void* aux) {
    const auto* aa = static_cast<const struct audio_attach_info*>(aux);
    if (aa->type != AUDIODEV_TYPE_OPL) return 0;
    auto* ssc = static_cast<struct sb_state*>(device_private(parent));
    struct opl_softc probe {};
    probe.iot = ssc->sc_iot;
    probe.ioh = ssc->sc_ioh;
    probe.offs = 0;
    mutex_enter(&ssc->sc_intr_lock);
    const int found = opl_find(&probe);
    mutex_exit(&ssc->sc_intr_lock);
    return found != 0;
}

void opl_sb_attach(device_t parent, device_t self, void*) {
    auto* ssc = static_cast<struct sb_state*>(device_private(parent));
    auto* sc = static_cast<struct opl_softc*>(device_private(self));
    sc->sc_dev = self;
    sc->iot = ssc->sc_iot;
    sc->ioh = ssc->sc_ioh;
    sc->lock = &ssc->sc_intr_lock;
    sc->offs = 0;
    // The hook drops the result of sbdsp_speaker_ctl, so its EBUSY while the card is open for MIDI
    // goes unreported.
    sc->spkrctl = opl_sb_speaker;
    sc->spkrarg = ssc;
    strlcpy(sc->syn.name, "SB ", sizeof sc->syn.name);
    opl_attach(sc);
}

int opl_sb_detach(device_t self, int flags) {
    return opl_detach(static_cast<struct opl_softc*>(device_private(self)), flags);
}

}  // namespace

struct cfattach opl_sb_ca = {
    "opl_sb", {}, sizeof(struct opl_softc), DEVF_PRIV_ALLOC, opl_sb_match, opl_sb_attach, opl_sb_detach, nullptr,
    nullptr, nullptr,
};
