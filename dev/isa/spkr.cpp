// The speaker music device: programs write a small music language or
// hand over tone lists, and each tone is played on the speaker port's
// bell, sleeping until it has sounded.

#include "dev/isa/spkrvar.h"

#include "dev/isa/spkrio.h"
#include "lib/libkern/libkern.h"
#include "sys/clock_intr.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/malloc.h"
#include "sys/pmf.h"
#include "sys/poll.h"
#include "sys/systm.h"
#include "sys/uio.h"

// ---- The device: one instance, minor 0, one opener.

namespace {

// Set by attach and cleared by detach; while it is true, probe refuses a second instance.
bool spkr_attached;
// True from a successful open until close. Open turns away a second opener on it, detach is
// refused, and write and ioctl need it set.
bool spkr_inited;
pcppi_tag_t spkr_cookie;
char* spkr_inbuf;
struct spkr_player spkr_state;
// Only the address matters: it is the sleep channel for rests. Nothing here wakes it, so a rest
// ends by its timeout or a signal.
int spkr_rest_chan;

void spkr_tone_fn(void* arg, int freq, int ticks) { pcppi_bell(arg, freq, ticks, PCPPI_BELL_SLEEP); }

// A signal only shortens the rest.
void spkr_rest_fn(void*, int ticks) { (void)tsleep(&spkr_rest_chan, PCATCH, "rest", ticks); }

void play_tone_record(const struct spkr_tone& t) {
    if (t.frequency == 0) {
        // A timeout of 0 makes tsleep wait with no time limit, so a rest without a positive
        // duration is skipped.
        if (t.duration > 0) spkr_rest_fn(spkr_cookie, t.duration);
    } else {
        spkr_tone_fn(spkr_cookie, t.frequency, t.duration);
    }
}

}  // namespace

int spkrprobe(device_t, struct cfdata*, void*) { return !spkr_attached; }

void spkrattach(device_t, device_t self, void* aux) {
    aprint_normal("\n");
    spkr_cookie = static_cast<struct pcppi_attach_args*>(aux)->pa_cookie;
    spkr_attached = true;
    if (!pmf_device_register(self, nullptr, nullptr)) aprint_error_dev(self, "couldn't establish power handler\n");
}

int spkrdetach(device_t self, int) {
    // An open device still uses the bell cookie, which is cleared below, so it must be closed
    // before it can detach.
    if (spkr_inited) return EBUSY;
    pmf_device_deregister(self);
    spkr_attached = false;
    spkr_cookie = nullptr;
    return 0;
}

int spkropen(dev_t dev, int, int, struct lwp*) {
    if (devsw_minor(dev) != 0 || !spkr_attached) return ENXIO;
    if (spkr_inited) return EBUSY;
    // Allocated before any state changes, so a failed allocation leaves the device closed.
    char* buf = static_cast<char*>(kern_malloc(SPKR_BUFSIZE, 0));
    if (buf == nullptr) return ENOMEM;
    spkr_player_reset(&spkr_state, hz);
    spkr_state.tone = spkr_tone_fn;
    spkr_state.rest = spkr_rest_fn;
    spkr_state.arg = spkr_cookie;
    spkr_inbuf = buf;
    spkr_inited = true;
    return 0;
}

int spkrclose(dev_t dev, int, int, struct lwp*) {
    if (devsw_minor(dev) != 0) return ENXIO;
    if (!spkr_inited) return 0;
    pcppi_bell(spkr_cookie, 0, 0, 0);
    kern_free(spkr_inbuf);
    spkr_inbuf = nullptr;
    spkr_inited = false;
    return 0;
}

int spkrwrite(dev_t dev, struct uio* uio, int) {
    if (devsw_minor(dev) != 0) return ENXIO;
    if (!spkr_inited) return ENXIO;
    // At most one buffer is taken per call. A 1300-byte write plays 512 bytes and leaves 788 in
    // uio_resid. Parsing starts afresh at each call, so a command cut at the boundary is not
    // joined up.
    const size_t n = uio->uio_resid < size_t(SPKR_BUFSIZE) ? uio->uio_resid : size_t(SPKR_BUFSIZE);
    const int error = uiomove(spkr_inbuf, n, uio);
    if (error == 0 && n > 0) {
        // Only the tracking pitch restarts here; tempo, octave, length and fill carry over from
        // earlier writes until the next open.
        spkr_state.lastpitch = SPKR_TRACK_START;
        playstring(&spkr_state, spkr_inbuf, n);
    }
    return error;
}

int spkrioctl(dev_t dev, unsigned long cmd, void* data, int, struct lwp*) {
    if (devsw_minor(dev) != 0) return ENXIO;
    if (!spkr_inited) return ENXIO;
    switch (cmd) {
        case SPKRTONE: {
            struct spkr_tone t;
            memcpy(&t, data, sizeof t);
            play_tone_record(t);
            return 0;
        }
        case SPKRTUNE: {
            const char* up;
            // The argument holds a user address, not records, so each record is fetched by copyin
            // just before it plays. A bad address partway returns the error after the earlier
            // tones have sounded.
            memcpy(&up, data, sizeof up);
            for (;; up += sizeof(struct spkr_tone)) {
                struct spkr_tone t;
                const int error = copyin(up, &t, sizeof t);
                if (error != 0) return error;
                // Duration 0 ends the list whatever the frequency, so a zero-length rest cannot
                // appear inside a tune.
                if (t.duration == 0) break;
                play_tone_record(t);
            }
            return 0;
        }
        default:
            return EINVAL;
    }
}

struct cfattach spkr_ca = {
    "spkr", {nullptr, nullptr}, 0, DEVF_PRIV_ALLOC, spkrprobe, spkrattach, spkrdetach, nullptr, nullptr, nullptr,
};

const struct cdevsw spkr_cdevsw = {
    .d_open = spkropen,
    .d_close = spkrclose,
    .d_read = enodev,
    .d_write = spkrwrite,
    .d_ioctl = spkrioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = seltrue,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = seltrue_kqfilter,
    .d_discard = enodev,
    .d_flag = DEVSW_OTHER,
};
