// Yamaha OPL2/OPL3 FM synthesizer below the synthesizer layer.  Two-operator
// voices only: 9 on OPL2, 18 on OPL3 (both register banks).  Register access
// runs under the parent card's lock, which the layer holds for every voice
// operation.

#include "dev/ic/oplvar.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/systm.h"

#include <machine/cpu.h>

namespace {

// Channel register numbers and operator offsets of the two-operator voices.
constexpr struct opl_voice voicetab[OPL_MAXVOICE] = {
    {0, OPL_L, {0x00, 0x03}, nullptr, 0}, {1, OPL_L, {0x01, 0x04}, nullptr, 0},
    {2, OPL_L, {0x02, 0x05}, nullptr, 0}, {3, OPL_L, {0x08, 0x0b}, nullptr, 0},
    {4, OPL_L, {0x09, 0x0c}, nullptr, 0}, {5, OPL_L, {0x0a, 0x0d}, nullptr, 0},
    {6, OPL_L, {0x10, 0x13}, nullptr, 0}, {7, OPL_L, {0x11, 0x14}, nullptr, 0},
    {8, OPL_L, {0x12, 0x15}, nullptr, 0},

    {0, OPL_R, {0x00, 0x03}, nullptr, 0}, {1, OPL_R, {0x01, 0x04}, nullptr, 0},
    {2, OPL_R, {0x02, 0x05}, nullptr, 0}, {3, OPL_R, {0x08, 0x0b}, nullptr, 0},
    {4, OPL_R, {0x09, 0x0c}, nullptr, 0}, {5, OPL_R, {0x0a, 0x0d}, nullptr, 0},
    {6, OPL_R, {0x10, 0x13}, nullptr, 0}, {7, OPL_R, {0x11, 0x14}, nullptr, 0},
    {8, OPL_R, {0x12, 0x15}, nullptr, 0},
};

// These two index both opl_voice::op and the modulator/carrier pairs inside a patch's ops[], so
// loops that run from OPL_MOD to OPL_CAR rely on the values 0 and 1.
constexpr int OPL_MOD = 0;
constexpr int OPL_CAR = 1;

// Voice setting: which parts of a voice to program.
constexpr int SET_INSTR = 1;
constexpr int SET_PITCH = 2;
constexpr int SET_LEVEL = 4;

// At this pitch opl_get_block_fnum still works out block 7; from 0x1cc000 on it would reach block
// 8, which the three-bit block field cannot hold.
constexpr midipitch_t OPL_PITCH_HIGH = 0x1c8000;  // above: two octaves down, multipliers x4

struct opl_softc* opl_of(struct midisyn* ms) { return static_cast<struct opl_softc*>(ms->data); }

// An OPL2 needs a longer pause after a data write than after an address write. Any other model
// value gets the short delay, so sc->model must be set before the first register access.
void opl_wait(const struct opl_softc* sc, bool addr) {
    if (sc->model == OPL2) delay(addr ? 10 : 30);
    else delay(6);
}

uint8_t opl_status(struct opl_softc* sc) { return bus_space_read_1(sc->iot, sc->ioh, sc->offs + OPL_STATUS); }

// The five registers are listed in the order of the pairs in ops[], so r * 2 + op picks the right
// byte. For voice 3, r = 1 and the carrier give register 0x40 + 0x0b = 0x4b, loaded from ops[3].
// The voice's patch must already be set.
void opl_load_patch(struct opl_softc* sc, int v) {
    const struct opl_voice* vp = &sc->voices[v];
    const uint8_t* ops = vp->patch->ops;
    static constexpr int regs[5] = {OPL_AM_VIB, OPL_KSL_LEVEL, OPL_ATTACK_DECAY, OPL_SUSTAIN_RELEASE, OPL_WAVE_SELECT};
    for (int r = 0; r < 5; r++)
        for (int op = OPL_MOD; op <= OPL_CAR; op++)
            opl_command(sc, vp->iooffs, regs[r] + vp->op[op], ops[r * 2 + op]);
}

// The low six bits are an attenuation, so a positive step makes the operator quieter. Clamping
// keeps the sum out of the key-scale bits, which pass through unchanged: image 0x8a with step 8
// gives 10 + 8 = 18, hence 0x92.
int opl_total_level(uint8_t image, int step) {
    int tl = (image & 0x3f) + step;
    if (tl < 0) tl = 0;
    if (tl > 63) tl = 63;
    return tl | (image & 0xc0);
}

void oplsyn_setv(struct midisyn* ms, uint32_t voice, midipitch_t pitch, int16_cB level, int what) {
    struct opl_softc* sc = opl_of(ms);
    if (voice >= static_cast<uint32_t>(ms->nvoice)) return;
    struct opl_voice* v = &sc->voices[voice];
    if ((what & SET_INSTR) != 0) {
        // Both operators go to full attenuation and the key goes off before the patch changes, so
        // the old note is not heard through half-loaded registers. The key comes on again only at
        // the end of the pitch part.
        opl_command(sc, v->iooffs, OPL_KSL_LEVEL + v->op[OPL_MOD], 0xff);
        opl_command(sc, v->iooffs, OPL_KSL_LEVEL + v->op[OPL_CAR], 0xff);
        opl_command(sc, v->iooffs, OPL_KEYON_BLOCK + v->voiceno, 0);
        const uint32_t chan = MS_GETCHAN(&ms->voices[voice]) & 0xf;
        // The mask keeps any stored program number within the first 128 entries of the table.
        v->patch = &opl2_instrs[sc->programs[chan] & 0x7f];
        opl_load_patch(sc, static_cast<int>(voice));
        uint8_t fbc = v->patch->ops[OO_FB_CONN];
        // On an OPL3 the output-side bits share this register with feedback and connection, so the
        // channel's pan replaces whatever the patch holds there.
        if (sc->model == OPL3) fbc = static_cast<uint8_t>((fbc & ~OPL_STEREO_BITS) | sc->pan[chan]);
        opl_command(sc, v->iooffs, OPL_FEEDBACK_CONNECTION + v->voiceno, fbc);
    }
    // A voice has no patch until its first attack, so an earlier repitch or relevel ends here.
    if (v->patch == nullptr) return;
    const uint8_t* ops = v->patch->ops;
    if ((what & SET_LEVEL) != 0) {
        // Levels are in centibels and one attenuation step is 0.75 dB, with the sign reversed: -60
        // cB becomes 8 steps.
        const int step = static_cast<int>(level) * -4 / 30;
        opl_command(sc, v->iooffs, OPL_KSL_LEVEL + v->op[OPL_CAR], opl_total_level(ops[OO_KSL_LEV + OPL_CAR], step));
        // With the connection bit set, both operators are heard and both must follow the level.
        // Otherwise the modulator only shapes the timbre, and scaling it would change the sound
        // instead of the loudness.
        const int mod = (ops[OO_FB_CONN] & 1) != 0 ? opl_total_level(ops[OO_KSL_LEV + OPL_MOD], step)
                                                   : ops[OO_KSL_LEV + OPL_MOD];
        opl_command(sc, v->iooffs, OPL_KSL_LEVEL + v->op[OPL_MOD], mod);
    }
    if ((what & SET_PITCH) != 0) {
        int mult[2] = {ops[OO_CHARS + OPL_MOD] & 0x0f, ops[OO_CHARS + OPL_CAR] & 0x0f};
        if (pitch > OPL_PITCH_HIGH) {
            pitch -= 2 * MIDIPITCH_OCTAVE;
            // Multiplier 0 means one half, so four times it is 2. The result must fit a four-bit
            // field: 3 becomes 12 and passes, while 4 becomes 16 and is refused below, before any
            // pitch register is written.
            for (int& m : mult) m = m == 0 ? 2 : m * 4;
            if (mult[0] > 14 || mult[1] > 14) {
                kern::printf("%s: frequency out of range %u (mult %d)\n", "oplsyn_setv",
                             static_cast<unsigned>(pitch), mult[0] > 14 ? mult[0] : mult[1]);
                return;
            }
        }
        const uint32_t bf = opl_get_block_fnum(pitch);
        // The multiplier shares its register with the tremolo, vibrato, sustain and key-scale-rate
        // flags, which are taken from the patch again on each write.
        for (int op = OPL_MOD; op <= OPL_CAR; op++)
            opl_command(sc, v->iooffs, OPL_AM_VIB + v->op[op], mult[op] | (ops[OO_CHARS + op] & 0xf0));
        opl_command(sc, v->iooffs, OPL_FNUM_LOW + v->voiceno, bf & 0xff);
        // Block goes to bits 2-4 and the top two F-number bits to bits 0-1. For bf 0x1243, block 4
        // and F-number 0x243, the low register gets 0x43 and this one 0x32. The value is kept
        // because oplsyn_releasev needs it.
        v->rB0 = static_cast<uint8_t>(OPL_KEYON_BIT | (bf >> 10) << 2 | ((bf >> 8) & 0x3));
        opl_command(sc, v->iooffs, OPL_KEYON_BLOCK + v->voiceno, v->rB0);
    }
}

void oplsyn_attackv(struct midisyn* ms, uint32_t voice, midipitch_t pitch, int16_cB level) {
    oplsyn_setv(ms, voice, pitch, level, SET_INSTR | SET_PITCH | SET_LEVEL);
}

void oplsyn_repitchv(struct midisyn* ms, uint32_t voice, midipitch_t pitch) { oplsyn_setv(ms, voice, pitch, 0, SET_PITCH); }

void oplsyn_relevelv(struct midisyn* ms, uint32_t voice, int16_cB level) { oplsyn_setv(ms, voice, 0, level, SET_LEVEL); }

// Rewriting the last value without the key-on bit, 0x32 becoming 0x12, keeps block and F-number,
// so the note fades at its own pitch.
void oplsyn_releasev(struct midisyn* ms, uint32_t voice, uint32_t) {
    struct opl_softc* sc = opl_of(ms);
    if (voice >= static_cast<uint32_t>(ms->nvoice)) return;
    struct opl_voice* v = &sc->voices[voice];
    opl_command(sc, v->iooffs, OPL_KEYON_BLOCK + v->voiceno, v->rB0 & ~OPL_KEYON_BIT);
}

// The number is only stored here. Sounding voices keep their patch, and the next attack on the
// channel picks up the new one.
void oplsyn_programchange(struct midisyn* ms, uint32_t chan, uint32_t prog) {
    if (chan < MIDI_MAX_CHANS) opl_of(ms)->programs[chan] = static_cast<uint16_t>(prog);
}

// The 14-bit controller value is cut to 0-127: below 44 is left, 44 to 84 both sides, the rest
// right. The default 0x2000 gives 64, the centre. The caller must have checked chan, and the
// setting reaches the chip at the channel's next attack.
void oplsyn_panhandler(struct midisyn* ms, uint32_t chan) {
    struct opl_softc* sc = opl_of(ms);
    const uint32_t p = midictl_read(&ms->ctl, chan, 10, 0x2000) >> 7;
    if (p < 44) sc->pan[chan] = sc->panl;
    else if (p < 85) sc->pan[chan] = static_cast<uint8_t>(sc->panl | sc->panr);
    else sc->pan[chan] = sc->panr;
}

int oplsyn_ctlnotice(struct midisyn* ms, uint32_t evt, uint32_t chan, uint32_t key) {
    if (chan >= MIDI_MAX_CHANS) return 0;
    if ((evt == MIDICTL_CTLR && key == 10) || evt == MIDICTL_RESET) {
        oplsyn_panhandler(ms, chan);
        return 1;
    }
    return 0;
}

// The speaker goes on only after the reset, so clearing the registers is not heard; oplsyn_close
// undoes the two hooks in the opposite order.
int oplsyn_open(struct midisyn* ms, int) {
    struct opl_softc* sc = opl_of(ms);
    if (sc->hook2 != nullptr) sc->hook2(sc->hook2arg, 1);
    opl_reset(sc);
    if (sc->spkrctl != nullptr) sc->spkrctl(sc->spkrarg, 1);
    return 0;
}

void oplsyn_close(struct midisyn* ms) {
    struct opl_softc* sc = opl_of(ms);
    if (sc->spkrctl != nullptr) sc->spkrctl(sc->spkrarg, 0);
    if (sc->hook2 != nullptr) sc->hook2(sc->hook2arg, 0);
}

}  // namespace

const struct midisyn_methods opl3_midi = {
    .open = oplsyn_open,
    .close = oplsyn_close,
    .ioctl = nullptr,
    .allocv = nullptr,
    .attackv = oplsyn_attackv,
    .attackv_vel = nullptr,
    .releasev = oplsyn_releasev,
    .repitchv = oplsyn_repitchv,
    .relevelv = oplsyn_relevelv,
    .pgmchg = oplsyn_programchange,
    .ctlnotice = oplsyn_ctlnotice,
};

// The register number is latched at the bank's first port and the data follows at the next one, so
// no other access may come between the two writes; the caller's lock ensures that. Bank offset 2
// selects ports 2 and 3.
void opl_command(struct opl_softc* sc, int offs, int addr, int data) {
    const bus_size_t port = static_cast<bus_size_t>(sc->offs + offs);
    bus_space_write_1(sc->iot, sc->ioh, port, static_cast<uint8_t>(addr));
    opl_wait(sc, true);
    bus_space_write_1(sc->iot, sc->ioh, port + 1, static_cast<uint8_t>(data));
    opl_wait(sc, false);
}

// Detection runs timer 1 and watches its flags. The status must first show no flags, then exactly
// IRQ and timer 1 after the timer has run. When 0 is returned sc->model still holds OPL2, so
// callers must test the result.
int opl_find(struct opl_softc* sc) {
    sc->model = OPL2;  // slow timing until the chip is known
    opl_command(sc, OPL_L, OPL_TIMER_CONTROL, OPL_TIMER1_MASK | OPL_TIMER2_MASK);
    opl_command(sc, OPL_L, OPL_TIMER_CONTROL, OPL_IRQ_RESET);
    const uint8_t status1 = opl_status(sc);
    opl_command(sc, OPL_L, OPL_TIMER1, 0xfe);
    opl_command(sc, OPL_L, OPL_TIMER_CONTROL, OPL_TIMER2_MASK | OPL_TIMER1_START);
    // Loaded with 0xfe, the timer overflows after two ticks of 80 microseconds, well within this
    // wait.
    delay(1000);
    const uint8_t status2 = opl_status(sc);
    opl_command(sc, OPL_L, OPL_TIMER_CONTROL, OPL_TIMER1_MASK | OPL_TIMER2_MASK);
    opl_command(sc, OPL_L, OPL_TIMER_CONTROL, OPL_IRQ_RESET);
    if ((status1 & OPL_STATUS_MASK) != 0 || (status2 & OPL_STATUS_MASK) != (OPL_STATUS_IRQ | OPL_STATUS_FT1)) return 0;
    switch (status1) {
    case 0x06:
        sc->model = OPL2;
        break;
    case 0x00:
    case 0x0f:
        sc->model = OPL3;
        break;
    default:
        return 0;
    }
    return sc->model;
}

void opl_reset(struct opl_softc* sc) {
    for (int i = 0; i < 245; i++) opl_command(sc, OPL_L, (0xb1 + i) & 0xff, 0);
    // This has to follow the clearing loop, which wraps past 0xff and writes 0 to this register
    // too.
    opl_command(sc, OPL_L, OPL_TEST, OPL_ENABLE_WAVE_SELECT);
    opl_command(sc, OPL_L, OPL_PERCUSSION, 0);
    if (sc->model == OPL3) {
        // Until this bit is set an OPL3 behaves as an OPL2, without the second bank's voices. The
        // connection write then keeps all channels in two-operator mode.
        opl_command(sc, OPL_R, OPL_MODE, OPL3_ENABLE);
        opl_command(sc, OPL_R, OPL_CONNECTION_SELECT, 0);
    }
    for (uint8_t& p : sc->pan) p = OPL_VOICE_TO_LEFT | OPL_VOICE_TO_RIGHT;
}

uint32_t opl_get_block_fnum(midipitch_t pitch) {
    // The subtraction is taken as unsigned, so a pitch below 0x4c000 wraps to a huge block and
    // falls back to 0. Each block spans one octave of 0x30000: pitch 0x114000 lies 0xc8000 above
    // the base and gets block 4.
    uint32_t block = static_cast<uint32_t>(pitch - 0x4c000) / 0x30000;
    if (block >= 8) block = 0;
    uint32_t fnum = static_cast<uint32_t>((static_cast<uint64_t>(midisyn_mp2hz18(pitch) >> block) * 9) / 111875);
    // Just below a block boundary the F-number passes ten bits; one block
    // up keeps the frequency instead of spilling into the block field.
    if (fnum > 0x3ff && block < 7) {
        block++;
        fnum = static_cast<uint32_t>((static_cast<uint64_t>(midisyn_mp2hz18(pitch) >> block) * 9) / 111875);
    }
    // Block 7 has no block above it, so the F-number saturates there.
    if (fnum > 0x3ff) fnum = 0x3ff;
    return block << 10 | fnum;
}

void opl_attach(struct opl_softc* sc) {
    sc->offs = 0;
    {
        mutex_enter(sc->lock);
        const int found = opl_find(sc);
        mutex_exit(sc->lock);
        if (found == 0) {
            aprint_normal("\nopl: find failed\n");
            return;
        }
    }
    mutex_enter(sc->lock);
    opl_reset(sc);
    mutex_exit(sc->lock);

    sc->syn.mets = &opl3_midi;
    char model[16];
    kern::snprintf(model, sizeof model, "Yamaha OPL%d", sc->model);
    strlcat(sc->syn.name, model, sizeof sc->syn.name);
    sc->syn.nvoice = sc->model == OPL2 ? OPL2_NVOICE : OPL3_NVOICE;
    sc->syn.data = sc;
    sc->syn.lock = sc->lock;
    if (midisyn_init(&sc->syn) != 0) {
        aprint_normal(": no memory for voices\n");
        return;
    }
    // The voices need their register numbers and null patches before the MIDI child attaches,
    // since every voice operation reads them. An OPL2 uses just the first nine entries.
    libkern::memcpy(sc->voices, voicetab, sizeof voicetab);
    aprint_normal(": model OPL%d", sc->model);
    sc->panl = OPL_VOICE_TO_LEFT;
    sc->panr = OPL_VOICE_TO_RIGHT;
    // Bit 0 of the device's configuration flags exchanges left and right for oplsyn_panhandler.
    if (sc->model == OPL3 && sc->sc_dev != nullptr && (device_cfdata(sc->sc_dev) != nullptr) &&
        (device_cfdata(sc->sc_dev)->cf_flags & 1) != 0) {
        sc->panl = OPL_VOICE_TO_RIGHT;
        sc->panr = OPL_VOICE_TO_LEFT;
        aprint_normal(": LR swapped");
    }
    aprint_normal("\n");
    sc->mididev = midi_attach_mi(&midisyn_hw_if, &sc->syn, sc->sc_dev);
}

int opl_detach(struct opl_softc* sc, int flags) {
    int error = 0;
    if (sc->mididev != nullptr) error = config_detach(sc->mididev, flags);
    // A child that refuses to detach may still use the synthesizer, so its state is released only
    // on success.
    if (error == 0) midisyn_fini(&sc->syn);
    return error;
}
