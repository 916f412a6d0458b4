// The speaker music device: the player of its music language, apart from
// the device so it runs over any tone and rest routines.
#pragma once

#include <stddef.h>

#include "dev/isa/pcppivar.h"
#include "sys/conf.h"

constexpr int SPKR_BUFSIZE = 512;
constexpr int SPKR_NPITCH = 84;
// Where octave tracking starts at every write: octave 4's C.
constexpr int SPKR_TRACK_START = 48;

extern const int notetab[7];
extern const int pitchtab[SPKR_NPITCH];

struct spkr_player {
    int hz;       // clock ticks per second
    int whole;    // ticks of a whole note
    int value;    // default length, 1/value of a whole note
    int fill;     // eighths of a note that sound
    int octave;   // 0..6
    bool octtrack;
    bool octprefix;
    int lastpitch;  // for octave tracking; 48 at each write
    // Sounds `freq` Hz for `ticks` (non-positive: silence) and returns
    // when it has sounded.
    void (*tone)(void* arg, int freq, int ticks);
    // Stays silent for `ticks` (positive).
    void (*rest)(void* arg, int ticks);
    void* arg;
};

extern struct cfattach spkr_ca;
extern struct cfdriver spkr_cd;

extern "C" {
extern const struct cdevsw spkr_cdevsw;
// The state of a fresh open: tempo 120, quarter notes, normal fill,
// octave 4, no tracking.
void spkr_player_reset(struct spkr_player* p, int hz);
// Plays `len` bytes of the music language.
void playstring(struct spkr_player* p, const char* cp, size_t len);
// `pitch` 0..83 or -1 (anything else rests too), `value` as 1/value of a
// whole note, `sustain` dots.
void playtone(struct spkr_player* p, int pitch, int value, int sustain);

int spkrprobe(device_t parent, struct cfdata* cf, void* aux);
void spkrattach(device_t parent, device_t self, void* aux);
int spkrdetach(device_t self, int flags);
int spkropen(dev_t dev, int flags, int mode, struct lwp* l);
int spkrclose(dev_t dev, int flags, int mode, struct lwp* l);
int spkrwrite(dev_t dev, struct uio* uio, int flags);
int spkrioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);
}
