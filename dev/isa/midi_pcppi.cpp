// A one-voice synthesizer on the PC speaker: a note rings the speaker
// port's bell at the note's frequency.  The voice operations run under
// tty_lock, which the bell routine expects held; it is the synthesizer's
// lock and so the MIDI device's.

#include "dev/isa/pcppivar.h"
#include "dev/midisyn.h"
#include "dev/midivar.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/tty.h"

void midi_attach(struct midi_device* md);
int mididetach(device_t self, int flags);

namespace {

// The MIDI device record comes first: the MIDI layer finds it as the
// unit's private data.
struct midi_pcppi_softc {
    struct midi_device mididev;
    struct midisyn midisyn;
};

int midi_pcppi_attached;

constexpr int BELL_SECONDS = 30;

pcppi_tag_t bell_of(struct midisyn* ms) { return static_cast<pcppi_tag_t>(ms->data); }

void midi_pcppi_on(struct midisyn* ms, uint32_t, midipitch_t pitch, int16_cB) {
    pcppi_bell_locked(bell_of(ms), static_cast<int>(midisyn_mp2hz18(pitch) >> 18), hz * BELL_SECONDS, 0);
}

void midi_pcppi_repitchv(struct midisyn* ms, uint32_t voice, midipitch_t pitch) { midi_pcppi_on(ms, voice, pitch, 0); }

void midi_pcppi_off(struct midisyn* ms, uint32_t, uint32_t) { pcppi_bell_locked(bell_of(ms), 0, 0, 0); }

void midi_pcppi_close(struct midisyn* ms) { pcppi_bell_locked(bell_of(ms), 0, 0, 0); }

const struct midisyn_methods midi_pcppi_hw = {
    .open = nullptr,
    .close = midi_pcppi_close,
    .ioctl = nullptr,
    .allocv = nullptr,
    .attackv = midi_pcppi_on,
    .attackv_vel = nullptr,
    .releasev = midi_pcppi_off,
    .repitchv = midi_pcppi_repitchv,
    .relevelv = nullptr,
    .pgmchg = nullptr,
    .ctlnotice = nullptr,
};

int midi_pcppi_match(device_t, struct cfdata*, void*) { return midi_pcppi_attached == 0; }

void midi_pcppi_attach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct midi_pcppi_softc*>(device_private(self));
    auto* pa = static_cast<struct pcppi_attach_args*>(aux);
    struct midisyn* ms = &sc->midisyn;
    ms->mets = &midi_pcppi_hw;
    strlcpy(ms->name, "PC speaker", sizeof ms->name);
    ms->nvoice = 1;
    ms->data = pa->pa_cookie;
    ms->lock = &tty_lock;
    if (midisyn_init(ms) != 0) {
        aprint_error(": no memory\n");
        return;
    }
    midi_pcppi_attached++;
    sc->mididev.dev = self;
    sc->mididev.hw_if = &midisyn_hw_if;
    sc->mididev.hw_hdl = ms;
    midi_attach(&sc->mididev);
}

int midi_pcppi_detach(device_t self, int flags) {
    auto* sc = static_cast<struct midi_pcppi_softc*>(device_private(self));
    const int error = mididetach(self, flags);
    if (error != 0) return error;
    midisyn_fini(&sc->midisyn);
    midi_pcppi_attached--;
    return 0;
}

}  // namespace

struct cfattach midi_pcppi_ca = {
    "midi_pcppi", {}, sizeof(struct midi_pcppi_softc), DEVF_PRIV_ALLOC, midi_pcppi_match, midi_pcppi_attach,
    midi_pcppi_detach, nullptr, nullptr, nullptr,
};
