// The test image's MIDI cable: two ports wired to each other, so that what
// one MIDI device sends the other receives.  No driver of the board
// receives MIDI; this one lets the receive path, Active Sensing and the
// sequencer's input run on the board.  Output is interrupt-paced: a byte
// handed over is delivered to the far end from a soft interrupt, which then
// asks for the next, as a UART's transmit interrupt would.  Both ends share
// one spin lock, the device lock of both MIDI devices, so delivering to the
// far end needs no second lock.

#include "dev/tests/midi_loop.h"

#include "dev/audio_if.h"
#include "dev/midi_if.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/intr.h"
#include "sys/kmem.h"
#include "sys/mutex.h"
#include "sys/systm.h"

extern struct cfdriver mloop_cd;

namespace {

struct mloop_softc {
    device_t dev;
    struct mloop_softc* peer;
    bool open;
    void (*in)(void*, int);
    void (*out)(void*);
    void* arg;
    int pending;  // the byte on its way, or -1
    void* sih;
};

kmutex_t mloop_lock;

int mloop_open(void* h, int, void (*in)(void*, int), void (*out)(void*), void* arg) {
    auto* sc = static_cast<mloop_softc*>(h);
    if (sc->open) return EBUSY;
    sc->open = true;
    sc->in = in;
    sc->out = out;
    sc->arg = arg;
    sc->pending = -1;
    return 0;
}

void mloop_close(void* h) {
    auto* sc = static_cast<mloop_softc*>(h);
    sc->open = false;
    sc->pending = -1;
}

int mloop_output(void* h, int b) {
    auto* sc = static_cast<mloop_softc*>(h);
    if (sc->pending >= 0) return EBUSY;  // one byte at a time, as paced
    sc->pending = b & 0xff;
    softint_schedule(sc->sih);
    return 0;
}

void mloop_getinfo(void*, struct midi_hw_info* mi) {
    mi->name = "MIDI cable";
    mi->props = MIDI_PROP_OUT_INTR | MIDI_PROP_CAN_INPUT;
}

void mloop_get_locks(void*, struct kmutex** intr, struct kmutex** thread) {
    *intr = &mloop_lock;
    *thread = nullptr;
}

const struct midi_hw_if mloop_hw_if = {mloop_open, mloop_close, mloop_output, mloop_getinfo, nullptr,
                                       mloop_get_locks};

void mloop_softint(void* arg) {
    auto* sc = static_cast<mloop_softc*>(arg);
    mutex_spin_enter(&mloop_lock);
    if (sc->pending >= 0) {
        const int b = sc->pending;
        sc->pending = -1;
        mloop_softc* far = sc->peer;
        if (far != nullptr && far->open) far->in(far->arg, b);
        if (sc->open) sc->out(sc->arg);
    }
    mutex_spin_exit(&mloop_lock);
}

int mloop_match(device_t, struct cfdata*, void*) { return 1; }

void mloop_attach(device_t, device_t self, void*) {
    auto* sc = static_cast<mloop_softc*>(device_private(self));
    sc->dev = self;
    sc->pending = -1;
    sc->sih = softint_establish(SOFTINT_SERIAL | SOFTINT_MPSAFE, mloop_softint, sc);
    aprint_normal(": MIDI cable end\n");
}

device_t attach_end(int unit) {
    auto* cf = static_cast<struct cfdata*>(kmem_zalloc(sizeof(struct cfdata), KM_SLEEPOK));
    if (cf == nullptr) return nullptr;
    cf->cf_name = mloop_cd.cd_name;
    cf->cf_atname = "mloop";
    cf->cf_unit = static_cast<int16_t>(unit);
    cf->cf_fstate = CFSTATE_STAR;
    return config_attach_pseudo(cf);
}

}  // namespace

extern "C" {
struct cfattach mloop_ca = {
    "mloop", {}, sizeof(struct mloop_softc), DEVF_PRIV_ALLOC, mloop_match, mloop_attach, nullptr, nullptr, nullptr,
    nullptr,
};
}

void midi_loop_attach(int* unit0, int* unit1) {
    static int units[2] = {-1, -1};
    static bool done;
    if (!done) {
        done = true;
        mutex_init(&mloop_lock, MUTEX_DEFAULT, SPL_VM);
        config_init();  // tests may run before autoconfiguration
        const int error = config_cfattach_attach(mloop_cd.cd_name, &mloop_ca);
        if (error != 0 && error != EEXIST) aprint_error("mloop: cfattach_attach failed\n");
        device_t ends[2] = {attach_end(0), attach_end(1)};
        if (ends[0] != nullptr && ends[1] != nullptr) {
            auto* a = static_cast<mloop_softc*>(device_private(ends[0]));
            auto* b = static_cast<mloop_softc*>(device_private(ends[1]));
            a->peer = b;
            b->peer = a;
            for (int i = 0; i < 2; i++) {
                device_t midi = midi_attach_mi(&mloop_hw_if, device_private(ends[i]), ends[i]);
                if (midi != nullptr) units[i] = device_unit(midi);
            }
        }
    }
    *unit0 = units[0];
    *unit1 = units[1];
}
