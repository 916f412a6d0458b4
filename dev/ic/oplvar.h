// The Yamaha OPL2/OPL3 FM synthesizer: one record per chip, attached below
// a sound card that shares its I/O handle and interrupt lock.
#pragma once

#include <stdint.h>

#include "dev/audio_if.h"
#include "dev/midisyn.h"
#include "sys/bus.h"
#include "sys/device.h"

constexpr int OPL2 = 2;
constexpr int OPL3 = 3;
constexpr int OPL2_NVOICE = 9;
constexpr int OPL3_NVOICE = 18;
constexpr int OPL_MAXVOICE = 18;

// Bank offsets from the chip's port: register 0x00-0xff of either bank.
constexpr int OPL_L = 0;
constexpr int OPL_R = 2;

// Instrument record: byte 0 marks the operator count, then two 11-byte
// register images of an operator pair.
constexpr int OPL_INSTR_SIZE = 23;
struct opl_operators {
    uint8_t opl3;
    uint8_t ops[22];
};
static_assert(sizeof(struct opl_operators) == OPL_INSTR_SIZE, "instrument record");

// Offsets into ops[] of one operator pair (modulator, carrier).
constexpr int OO_CHARS = 0;     // 0x20: tremolo/vibrato/sustain/KSR/multiplier
constexpr int OO_KSL_LEV = 2;   // 0x40: key-scale level, total level
constexpr int OO_ATT_DEC = 4;   // 0x60
constexpr int OO_SUS_REL = 6;   // 0x80
constexpr int OO_WAV_SEL = 8;   // 0xE0
constexpr int OO_FB_CONN = 10;  // 0xC0: feedback, connection
constexpr int OO_4OP_OFFS = 11;

struct opl_voice {
    int voiceno;    // channel register number 0-8
    int iooffs;     // bank offset
    int op[2];      // modulator, carrier operator offsets
    const struct opl_operators* patch;
    uint8_t rB0;    // last key-on/block/F-number high value
};

struct opl_softc {
    device_t sc_dev;
    bus_space_tag_t iot;
    bus_space_handle_t ioh;
    struct kmutex* lock;
    int offs;
    int model;
    struct midisyn syn;
    uint16_t programs[MIDI_MAX_CHANS];
    device_t mididev;
    struct opl_voice voices[OPL_MAXVOICE];
    uint8_t pan[MIDI_MAX_CHANS];
    uint8_t panl;
    uint8_t panr;
    // Called with 1 at open and 0 at close; the cards set the first to
    // their speaker control.
    void (*spkrctl)(void*, int);
    void* spkrarg;
    void (*hook2)(void*, int);
    void* hook2arg;
};

// Registers.
constexpr int OPL_STATUS = 0;          // read at the chip's port
constexpr int OPL_TEST = 0x01;
constexpr int OPL_ENABLE_WAVE_SELECT = 0x20;
constexpr int OPL_TIMER1 = 0x02;
constexpr int OPL_TIMER2 = 0x03;
constexpr int OPL_TIMER_CONTROL = 0x04;
constexpr int OPL_TIMER1_START = 0x01;
constexpr int OPL_TIMER2_START = 0x02;
constexpr int OPL_TIMER1_MASK = 0x40;
constexpr int OPL_TIMER2_MASK = 0x20;
constexpr int OPL_IRQ_RESET = 0x80;
constexpr int OPL_STATUS_IRQ = 0x80;
constexpr int OPL_STATUS_FT1 = 0x40;
constexpr int OPL_STATUS_FT2 = 0x20;
constexpr int OPL_STATUS_MASK = 0xe0;
constexpr int OPL_CONNECTION_SELECT = 0x04;  // second bank
constexpr int OPL_MODE = 0x05;               // second bank
constexpr int OPL3_ENABLE = 0x01;
constexpr int OPL_AM_VIB = 0x20;
constexpr int OPL_KSL_LEVEL = 0x40;
constexpr int OPL_ATTACK_DECAY = 0x60;
constexpr int OPL_SUSTAIN_RELEASE = 0x80;
constexpr int OPL_FNUM_LOW = 0xa0;
constexpr int OPL_KEYON_BLOCK = 0xb0;
constexpr int OPL_KEYON_BIT = 0x20;
constexpr int OPL_PERCUSSION = 0xbd;
constexpr int OPL_FEEDBACK_CONNECTION = 0xc0;
constexpr int OPL_STEREO_BITS = 0x30;
constexpr int OPL_WAVE_SELECT = 0xe0;

constexpr uint8_t OPL_VOICE_TO_LEFT = 0x10;
constexpr uint8_t OPL_VOICE_TO_RIGHT = 0x20;


extern const struct opl_operators opl2_instrs[256];
extern const struct opl_operators opl3_instrs[256];
extern const struct midisyn_methods opl3_midi;

// Detects the chip at sc->offs; 0 when absent, else the model (OPL2, OPL3)
// also stored in sc->model.  Caller holds sc->lock.
int opl_find(struct opl_softc* sc);
void opl_reset(struct opl_softc* sc);
void opl_command(struct opl_softc* sc, int offs, int addr, int data);
// Completes the attach once the card has filled iot/ioh/lock/hooks and the
// name prefix: detection, reset, name, voices and the MIDI child.
void opl_attach(struct opl_softc* sc);
int opl_detach(struct opl_softc* sc, int flags);
// block << 10 | F-number for a pitch.
uint32_t opl_get_block_fnum(midipitch_t pitch);
