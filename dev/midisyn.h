// The synthesizer layer: a MIDI hardware driver that turns channel messages
// into voice operations on a simple synthesizer (FM chip, PC speaker).  The
// synthesizer driver embeds a `struct midisyn` and fills its methods.
//
// Units: a pitch is a MIDI note in fixed point with 14 fraction bits
// (note << 14, one semitone = 16384); levels are centibels, 0 full,
// -32768 silence.
#pragma once

#include <stdint.h>

#include "dev/midi_if.h"
#include "dev/midictl.h"

struct kmutex;
struct lwp;

typedef int32_t midipitch_t;
typedef int32_t midivel_t;
typedef int16_t int16_cB;

constexpr midipitch_t MIDIPITCH_OCTAVE = 0x30000;
constexpr midipitch_t MIDIPITCH_SEMITONE = 16384;
constexpr midipitch_t MIDIPITCH_MAX = 0x1ffffe;
constexpr int16_cB MIDISYN_SILENCE = -32768;

struct midisyn;

// The synthesizer driver's entries; every slot may be absent.  Voice
// operations run with the synthesizer's lock held.
struct midisyn_methods {
    int (*open)(struct midisyn*, int flags);
    void (*close)(struct midisyn*);
    int (*ioctl)(struct midisyn*, unsigned long, void*, int, struct lwp*);
    uint32_t (*allocv)(struct midisyn*, uint32_t channel, uint32_t note);
    void (*attackv)(struct midisyn*, uint32_t voice, midipitch_t pitch, int16_cB level);
    void (*attackv_vel)(struct midisyn*, uint32_t voice, midipitch_t pitch, int16_cB level, uint32_t vel);
    void (*releasev)(struct midisyn*, uint32_t voice, uint32_t vel);
    void (*repitchv)(struct midisyn*, uint32_t voice, midipitch_t pitch);
    void (*relevelv)(struct midisyn*, uint32_t voice, int16_cB level);
    void (*pgmchg)(struct midisyn*, uint32_t channel, uint32_t program);
    // Non-zero when the synthesizer handled the notification itself.
    int (*ctlnotice)(struct midisyn*, uint32_t event, uint32_t channel, uint32_t key);
};

struct voice {
    uint32_t chan_note;  // channel << 8 | note
    uint32_t seqno;      // allocation order
    int16_cB velcB;
    bool inuse;
};

#define MS_GETCHAN(v) ((v)->chan_note >> 8)
#define MS_CHANNOTE(c, n) ((c) << 8 | (n))

// Pending bits of a channel: the quantity is being re-derived and its
// update is held back.
constexpr uint16_t PEND_VOL = 0x1;
constexpr uint16_t PEND_EXP = 0x2;
constexpr uint16_t PEND_PBS = 0x4;
constexpr uint16_t PEND_TNF = 0x8;
constexpr uint16_t PEND_TNC = 0x10;
constexpr uint16_t PEND_LEVEL = PEND_VOL | PEND_EXP;
constexpr uint16_t PEND_PITCH = PEND_PBS | PEND_TNF | PEND_TNC;
constexpr uint16_t PEND_ALL = PEND_LEVEL | PEND_PITCH;

struct channelstate {
    int16_cB volume;
    int16_cB expression;
    midipitch_t bendout;
    midipitch_t tuning_fine;
    midipitch_t tuning_coarse;
    int16_t bendraw;  // -8192..8191
    uint16_t pendingreset;
};

constexpr int MIDI_MAX_CHANS = 16;

struct midisyn {
    // The driver's table until midisyn_init; then mets_local, the driver's
    // entries with the layer's allocator and velocity wrapper filled in.
    const struct midisyn_methods* mets;
    struct midisyn_methods mets_local;
    char name[32];
    uint32_t nvoice;
    void* data;
    struct kmutex* lock;
    struct midictl ctl;
    struct voice* voices;
    uint32_t seqno;
    struct channelstate* chnstate;
};

extern const struct midi_hw_if midisyn_hw_if;
extern const struct midi_hw_extension midisyn_hw_if_ext;

// Before attaching: installs the layer's allocator and velocity wrapper
// where the driver has none and sets up the controller-store client.
// Returns ENOMEM when the voice table cannot be had.
int midisyn_init(struct midisyn* ms);
// Releases what midisyn_init allocated.
void midisyn_fini(struct midisyn* ms);

// 14-bit volume to centibels (0 gives -32768, 16383 gives 0).
int16_cB midisyn_vol2cB(uint_fast16_t vol);
// Pitch to frequency in Hz << 18, for pitches 0..0x1fffff.
uint32_t midisyn_mp2hz18(midipitch_t pitch);
