// The ESS AudioDrive: DSP and register access, the chip's identification
// by its answers and writable registers, interrupt and DMA routing, Audio
// 1 (one channel, play or record) and Audio 2 (play on the 1888 class),
// each interrupt-driven or polled from the DMA residual, and the mixer.

#include "dev/isa/essvar.h"

#include "dev/auconv.h"
#include "dev/isa/essreg.h"
#include "dev/isa/isadmavar.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "sys/time.h"

// Reaches the chip by two paths: extended registers behind a polled DSP port, and mixer registers
// behind a select and data pair. essattach resets and identifies the chip, and the model found,
// which also indexes this table, decides the channels, the mixer devices and the entry table the
// audio layer gets. A trigger sets the format and starts a looping DMA; an interrupt or a timer
// callout then runs the stored completion under sc_intr_lock until a halt clears the active flag.
// Gains are cached in the record, so muting does not lose a level.
const char* const essmodel[ESS_NMODELS] = {"unsupported", "688", "1688", "1788", "1868", "1869",
                                            "1878",        "1879", "888", "1887", "1888"};

// Each row serves both directions at 4000 to 44100 Hz. The channel mask is 3 in the stereo rows
// and 4 in the mono ones.
#define ESS_FMT(enc, bits, ch, mask) \
    {nullptr, AUMODE_PLAY | AUMODE_RECORD, enc, bits, bits, ch, mask, 0, {4000, 44100}}
// auconv_set_converter chooses from this list, so encodings missing here, such as big-endian
// samples, need a converting filter.
const struct audio_format ess_formats[ESS_NFORMATS] = {
    ESS_FMT(AUDIO_ENCODING_SLINEAR_LE, 16, 2, 3), ESS_FMT(AUDIO_ENCODING_SLINEAR_LE, 16, 1, 4),
    ESS_FMT(AUDIO_ENCODING_ULINEAR_LE, 16, 2, 3), ESS_FMT(AUDIO_ENCODING_ULINEAR_LE, 16, 1, 4),
    ESS_FMT(AUDIO_ENCODING_ULINEAR_LE, 8, 2, 3),  ESS_FMT(AUDIO_ENCODING_ULINEAR_LE, 8, 1, 4),
    ESS_FMT(AUDIO_ENCODING_SLINEAR_LE, 8, 2, 3),  ESS_FMT(AUDIO_ENCODING_SLINEAR_LE, 8, 1, 4),
};
#undef ESS_FMT

// Both directions run on Audio 1, so one halt routine fills the output and the input slot. The
// initialiser is positional: each null holds the place of an entry not provided, and moving a line
// would hook up the wrong routine.
const struct audio_hw_if ess_1788_hw_if = {
    ess_open,
    ess_close,
    ess_drain,
    ess_query_encoding,
    ess_set_params,
    ess_round_blocksize,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    ess_audio1_halt,
    ess_audio1_halt,
    ess_speaker_ctl,
    ess_getdev,
    nullptr,
    ess_set_port,
    ess_get_port,
    ess_query_devinfo,
    ess_malloc,
    ess_free,
    ess_round_buffersize,
    ess_mappage,
    ess_1788_get_props,
    ess_audio1_trigger_output,
    ess_audio1_trigger_input,
    nullptr,
    ess_get_locks,
};

// Playback has the halt and trigger of Audio 2 while recording stays on Audio 1, which is what
// lets ess_1888_get_props offer full duplex.
const struct audio_hw_if ess_1888_hw_if = {
    ess_open,
    ess_close,
    ess_drain,
    ess_query_encoding,
    ess_set_params,
    ess_round_blocksize,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    ess_audio2_halt,
    ess_audio1_halt,
    ess_speaker_ctl,
    ess_getdev,
    nullptr,
    ess_set_port,
    ess_get_port,
    ess_query_devinfo,
    ess_malloc,
    ess_free,
    ess_round_buffersize,
    ess_mappage,
    ess_1888_get_props,
    ess_audio2_trigger_output,
    ess_audio1_trigger_input,
    nullptr,
    ess_get_locks,
};

namespace {

// Polls are 10 microseconds apart, so a silent DSP holds its caller for about 5000 * 10 us = 50 ms
// before -1 comes back.
constexpr int kDspPolls = 5000;

inline struct isadma_state* dmastate(struct ess_state* sc) { return &sc->sc_ic->ic_dmastate; }
uint8_t rd(struct ess_state* sc, bus_size_t o) { return bus_space_read_1(sc->sc_iot, sc->sc_ioh, o); }
void wr(struct ess_state* sc, bus_size_t o, uint8_t v) { bus_space_write_1(sc->sc_iot, sc->sc_ioh, o, v); }

inline bool es1888_class(const struct ess_state* sc) { return ESS_IS_ES1888_CLASS(sc->sc_model); }
inline bool spatial(const struct ess_state* sc) { return ESS_HAS_SPATIAL(sc->sc_model); }

// A failed read gives -1, and the write is then skipped: a mask ORed into -1 would set every bit
// of the register.
void set_x_bits(struct ess_state* sc, uint8_t reg, uint8_t mask) {
    const int v = ess_read_x_reg(sc, reg);
    if (v >= 0) (void)ess_write_x_reg(sc, reg, static_cast<uint8_t>(v | mask));
}
void clear_x_bits(struct ess_state* sc, uint8_t reg, uint8_t mask) {
    const int v = ess_read_x_reg(sc, reg);
    if (v >= 0) (void)ess_write_x_reg(sc, reg, static_cast<uint8_t>(v & ~mask));
}
void set_mix_bits(struct ess_state* sc, uint8_t reg, uint8_t mask) {
    ess_write_mix_reg(sc, reg, static_cast<uint8_t>(ess_read_mix_reg(sc, reg) | mask));
}
void clear_mix_bits(struct ess_state* sc, uint8_t reg, uint8_t mask) {
    ess_write_mix_reg(sc, reg, static_cast<uint8_t>(ess_read_mix_reg(sc, reg) & ~mask));
}

bool is_signed(unsigned enc) {
    return enc == AUDIO_ENCODING_SLINEAR_LE || enc == AUDIO_ENCODING_SLINEAR_BE || enc == AUDIO_ENCODING_SLINEAR;
}

// Mixer devices with a register of their own, and their kind.
bool is_value_dev(const struct ess_state* sc, int dev) {
    switch (dev) {
    case ESS_DAC_PLAY_VOL: case ESS_MIC_PLAY_VOL: case ESS_LINE_PLAY_VOL: case ESS_SYNTH_PLAY_VOL:
    case ESS_CD_PLAY_VOL: case ESS_AUXB_PLAY_VOL: case ESS_MASTER_VOL: case ESS_RECORD_VOL:
        return true;
    default:
        // Record levels have registers on the 1888 class only. For other numbers ess_set_port
        // relies on false here to go on to its special cases.
        return es1888_class(sc) && dev >= ESS_DAC_REC_VOL && dev <= ESS_AUXB_REC_VOL;
    }
}

// Packs two gains into one byte, left in the high nibble and right in the low: 0xb0 and 0x80 give
// 0xb8. The low nibble of each gain is lost.
inline uint8_t stereo_val(const uint8_t g[2]) { return static_cast<uint8_t>((g[ESS_LEFT] & 0xf0) | g[ESS_RIGHT] >> 4); }

// Writes one device's gain, or 0 when `on` is false.
void ess_set_gain(struct ess_state* sc, int port, bool on) {
    const uint8_t* g = sc->gain[port];
    int reg = -1;
    bool xreg = false;
    uint8_t v = on ? stereo_val(g) : 0;
    switch (port) {
    // The 1888 class plays through Audio 2, whose level has a register of its own.
    case ESS_DAC_PLAY_VOL: reg = es1888_class(sc) ? ESS_MREG_DAC_PLAY : ESS_MREG_DAC_VOL; break;
    case ESS_MIC_PLAY_VOL: reg = ESS_MREG_MIC_VOL; break;
    case ESS_LINE_PLAY_VOL: reg = ESS_MREG_LINE_VOL; break;
    case ESS_SYNTH_PLAY_VOL: reg = ESS_MREG_FM_VOL; break;
    case ESS_CD_PLAY_VOL: reg = ESS_MREG_CD_VOL; break;
    case ESS_AUXB_PLAY_VOL: reg = ESS_MREG_AUXB_VOL; break;
    case ESS_MASTER_VOL: reg = ESS_MREG_MASTER_VOL; break;
    case ESS_PCSPEAKER_VOL:
        reg = ESS_MREG_PCSPEAKER_VOL;
        // Only the left gain counts. The largest that ess_set_port stores is 255 / 32 * 16 = 112,
        // which is written as 7.
        v = on ? static_cast<uint8_t>(g[ESS_LEFT] >> 4) : 0;
        break;
    case ESS_RECORD_VOL:
        // The one gain that lives behind the DSP, so it takes the extended write path below.
        reg = ESS_XCMD_VOLIN_CTRL;
        xreg = true;
        break;
    default:
        if (spatial(sc) && port == ESS_SPATIALIZER) {
            reg = ESS_MREG_SPATIAL_LEVEL;
            // Drops the two low bits, which ess_set_port has cleared already: 0xfc is written as
            // 0x3f.
            v = on ? static_cast<uint8_t>(g[ESS_LEFT] >> 2) : 0;
        } else if (es1888_class(sc)) {
            // Indexed by the distance from ESS_DAC_REC_VOL, so the order must follow the device
            // numbers up to ESS_AUXB_REC_VOL.
            static const uint8_t rec_regs[] = {ESS_MREG_DAC_RECORD, ESS_MREG_MIC_RECORD, ESS_MREG_LINE_RECORD,
                                               ESS_MREG_FM_RECORD,  ESS_MREG_CD_RECORD,  ESS_MREG_AUXB_RECORD};
            if (port >= ESS_DAC_REC_VOL && port <= ESS_AUXB_REC_VOL) reg = rec_regs[port - ESS_DAC_REC_VOL];
        }
        break;
    }
    // Classes and switches have no gain register and are passed over. essattach depends on this
    // when it walks all the device numbers.
    if (reg < 0) return;
    if (xreg)
        (void)ess_write_x_reg(sc, static_cast<uint8_t>(reg), v);
    else
        ess_write_mix_reg(sc, static_cast<uint8_t>(reg), v);
}

// The record set's members, in the order of the device list.
constexpr int kRecordSet[] = {ESS_DAC_REC_VOL, ESS_MIC_REC_VOL, ESS_LINE_REC_VOL,
                              ESS_SYNTH_REC_VOL, ESS_CD_REC_VOL, ESS_AUXB_REC_VOL};
// Device numbers serve as bit positions. ess_set_port refuses a mask with a bit outside these six.
constexpr int kRecordSetMask = 1 << ESS_DAC_REC_VOL | 1 << ESS_MIC_REC_VOL | 1 << ESS_LINE_REC_VOL |
                               1 << ESS_SYNTH_REC_VOL | 1 << ESS_CD_REC_VOL | 1 << ESS_AUXB_REC_VOL;

// A source gets its cached gain when selected and 0 when not, so its level returns with the next
// selection. in_mask is kept because a level set later must reach the register only for a selected
// source.
void ess_set_in_ports(struct ess_state* sc, int mask) {
    for (int dev : kRecordSet) ess_set_gain(sc, dev, (mask & (1 << dev)) != 0);
    sc->in_mask = mask;
}

void ess_config_irq(struct ess_state* sc) {
    const int irq1 = sc->sc_audio1.irq, irq2 = sc->sc_audio2.irq;
    if (sc->sc_model == ESS_1887) {
        if (irq1 != -1 && irq1 == irq2) {
            // One interrupt for both; the routing code per line 5..15.
            static const uint8_t codes[] = {5, 1, 7, 1, 3, 9, 1, 1, 1, 1, 11};
            const uint8_t v = irq1 >= 5 && irq1 <= 15 ? codes[irq1 - 5] : 1;
            ess_write_mix_reg(sc, ESS_MREG_INTR_ST, v);
        } else {
            ess_write_mix_reg(sc, ESS_MREG_INTR_ST, 0);
        }
    }
    uint8_t v;
    if (sc->sc_audio1.polled) {
        // A polled channel needs no interrupt line, so the whole register is cleared.
        v = 0;
    } else {
        switch (irq1) {
        case 5: v = 0x54; break;
        case 7: v = 0x58; break;
        case 10: v = 0x5c; break;
        default: v = 0x50; break;
        }
    }
    (void)ess_write_x_reg(sc, ESS_XCMD_IRQ_CTRL, v);
    if (es1888_class(sc)) {
        // The line itself is not chosen here; only the enable bit follows the polled flag.
        if (sc->sc_audio2.polled)
            clear_mix_bits(sc, ESS_MREG_AUDIO2_CTRL2, ESS_AUDIO2_CTRL2_IRQ2_ENABLE);
        else
            set_mix_bits(sc, ESS_MREG_AUDIO2_CTRL2, ESS_AUDIO2_CTRL2_IRQ2_ENABLE);
    }
}

void ess_config_drq(struct ess_state* sc) {
    // Indexed by channel. essmatch admits 0, 1 and 3, so the entry for 2 only fills the gap.
    static const uint8_t drq1_codes[] = {0x54, 0x58, 0x50, 0x5c};
    const int d1 = sc->sc_audio1.drq;
    (void)ess_write_x_reg(sc, ESS_XCMD_DRQ_CTRL, d1 >= 0 && d1 <= 3 ? drq1_codes[d1] : 0x50);
    if (es1888_class(sc)) {
        // Starts at channel 1: channel 3 gives drq2_codes[2] = 6 and channel 5 gives drq2_codes[4]
        // = 7. Channel 0 lies outside the table and gets 4.
        static const uint8_t drq2_codes[] = {5, 4, 6, 4, 7};
        const int d2 = sc->sc_audio2.drq;
        ess_write_mix_reg(sc, ESS_MREG_AUDIO2_DRQ, d2 >= 1 && d2 <= 5 ? drq2_codes[d2 - 1] : 4);
        set_mix_bits(sc, ESS_MREG_AUDIO2_CTRL2, ESS_AUDIO2_CTRL2_DMA_ENABLE);
    }
}

// Both steps read the resource numbers and the polled flags, so essattach calls this after it has
// set them.
void ess_setup(struct ess_state* sc) {
    ess_config_irq(sc);
    ess_config_drq(sc);
}

// Time constant and filter clock for one rate, on both channels that move data.
void ess_set_rate(struct ess_state* sc, unsigned rate) {
    const uint8_t tc = static_cast<uint8_t>(ess_srtotc(sc, rate));
    const uint8_t fc = static_cast<uint8_t>(ess_srtofc(rate));
    (void)ess_write_x_reg(sc, ESS_XCMD_SAMPLE_RATE, tc);
    (void)ess_write_x_reg(sc, ESS_XCMD_FILTER_CLOCK, fc);
    // Audio 2 has clock registers of its own. They get the same values, in keeping with the single
    // rate that ess_set_params enforces.
    if (es1888_class(sc)) {
        ess_write_mix_reg(sc, ESS_MREG_SAMPLE_RATE, tc);
        ess_write_mix_reg(sc, ESS_MREG_FILTER_CLOCK, fc);
    }
}

// Arms a channel's polling from the start of its ring.
void poll_start(struct ess_audio_channel* ch, callout_t* co, void (*fn)(void*), void* arg, void* start, void* end,
                int blksize) {
    ch->buffersize = static_cast<bus_size_t>(static_cast<uint8_t*>(end) - static_cast<uint8_t*>(start));
    // The residual counts down from the full size, so the first poll measures its progress from
    // here.
    ch->dmacount = ch->buffersize;
    ch->dmaresid = 0;
    ch->blksize = blksize;
    // About 30 polls a second: 3 ticks when hz is 100. The floor of 1 covers an hz below 30.
    int ticks = hz / 30;
    callout_reset(co, ticks > 0 ? ticks : 1, fn, arg);
}

void poll_channel(struct ess_state* sc, struct ess_audio_channel* ch, callout_t* co, void (*fn)(void*)) {
    // Held through the completions, as in the interrupt handlers, so a completion runs under the
    // same lock whichever way it is called.
    mutex_spin_enter(&sc->sc_intr_lock);
    // A halt may have come between the callout firing and the lock being taken; the poll then ends
    // without rearming.
    if (ch->active && ch->blksize > 0 && ch->buffersize > 0) {
        bus_size_t left = _isa_dmacount(dmastate(sc), ch->drq);
        if (left == 0 || left > ch->buffersize) left = ch->buffersize;  // at the ring's end
        // A residual larger than the last one means the ring wrapped. With a ring of 8000, a last
        // residual of 1000 and a new one of 7500, 1000 + 8000 - 7500 = 1500 bytes have moved.
        // Progress is known only within one ring, so the ring must last longer than a poll period.
        bus_size_t moved = ch->dmacount >= left ? ch->dmacount - left : ch->dmacount + ch->buffersize - left;
        ch->dmacount = left;
        ch->dmaresid += moved;
        // Runs one completion for each finished block and carries the rest over: 1500 bytes in
        // blocks of 1000 give one call and leave 500. The flag is tested on each turn because a
        // completion may halt the channel.
        while (ch->active && ch->dmaresid >= static_cast<bus_size_t>(ch->blksize)) {
            ch->dmaresid -= static_cast<bus_size_t>(ch->blksize);
            if (ch->intr != nullptr) ch->intr(ch->arg);
        }
        if (ch->active) {
            int ticks = hz / 30;
            callout_reset(co, ticks > 0 ? ticks : 1, fn, sc);
        }
    }
    mutex_spin_exit(&sc->sc_intr_lock);
}

void ess_halt_channel(struct ess_state* sc, struct ess_audio_channel* ch, callout_t* co) {
    // callout_stop does not wait for a poll already under way, so clearing active is what keeps
    // such a poll from running completions or rearming.
    _isa_dmaabort(dmastate(sc), ch->drq);
    if (ch->polled) (void)callout_stop(co);
    ch->active = 0;
}

int ess_audio1_trigger(struct ess_state* sc, bool play, void* start, void* end, int blksize, void (*intr)(void*),
                       void* arg, const struct audio_format_params* param) {
    struct ess_audio_channel* ch = &sc->sc_audio1;
    // Both directions of the smaller models come through here, so a halt has to lie between a
    // playback and a recording.
    if (ch->active)
        panic(play ? "ess_audio1_trigger_output: already running" : "ess_audio1_trigger_input: already running");
    // A 16-bit count can express at most 0x10000 bytes, which it holds as 0.
    if (blksize <= 0 || blksize > 0x10000 || end <= start) return EINVAL;
    ch->intr = intr;
    ch->arg = arg;
    const bool stereo = param->channels == 2;
    int v = ess_read_x_reg(sc, ESS_XCMD_AUDIO_CTRL);
    // The DSP did not answer. DMA has not been started yet, so there is nothing to undo.
    if (v < 0) return EIO;
    (void)ess_write_x_reg(sc, ESS_XCMD_AUDIO_CTRL,
                          static_cast<uint8_t>((v & 0xfc) | (stereo ? ESS_AUDIO_CTRL_STEREO : ESS_AUDIO_CTRL_MONO)));
    v = ess_read_x_reg(sc, ESS_XCMD_AUDIO1_CTRL1);
    if (v < 0) return EIO;
    // The old format must go first, or an 8-bit mono stream after a 16-bit stereo one would keep
    // the size and stereo bits.
    v &= ~(ESS_AUDIO1_CTRL1_FIFO_SIZE | ESS_AUDIO1_CTRL1_FIFO_STEREO | ESS_AUDIO1_CTRL1_FIFO_SIGNED);
    if (param->precision == 16) v |= ESS_AUDIO1_CTRL1_FIFO_SIZE;
    if (stereo) v |= ESS_AUDIO1_CTRL1_FIFO_STEREO;
    if (is_signed(param->encoding)) v |= ESS_AUDIO1_CTRL1_FIFO_SIGNED;
    (void)ess_write_x_reg(sc, ESS_XCMD_AUDIO1_CTRL1, static_cast<uint8_t>(v | ESS_AUDIO1_CTRL1_FIFO_CONNECT));

    const bus_size_t len = static_cast<bus_size_t>(static_cast<uint8_t*>(end) - static_cast<uint8_t*>(start));
    const int err = _isa_dmastart(dmastate(sc), ch->drq, start, len, nullptr,
                                  ISADMA_MODE_LOOP | (play ? 0 : ISADMA_MODE_READ), BUS_DMA_NOWAIT);
    if (err != 0) return err;
    // Set only after the DMA start succeeded, so a halt after a failed trigger does not touch the
    // channel.
    ch->active = 1;
    if (ch->polled) poll_start(ch, &sc->sc_poll1_ch, ess_audio1_poll, sc, start, end, blksize);

    // The counter runs up to overflow, so it is given the negated size: 4096 becomes 0xf000, sent
    // as 0x00 and then 0xf0.
    const unsigned count = static_cast<unsigned>(-blksize) & 0xffff;
    (void)ess_write_x_reg(sc, ESS_XCMD_XFER_COUNTLO, static_cast<uint8_t>(count));
    (void)ess_write_x_reg(sc, ESS_XCMD_XFER_COUNTHI, static_cast<uint8_t>(count >> 8));
    set_x_bits(sc, ESS_XCMD_DEMAND_CTRL, ESS_DEMAND_CTRL_DEMAND_4);
    (void)ess_wdsp(sc, play ? ESS_ACMD_ENABLE_SPKR : ESS_ACMD_DISABLE_SPKR);
    // This register sets the transfer going, so it is written last. Recording sets all four low
    // bits; playback clears bits 1 and 3, so the 0x0f a recording left becomes 0x05. A failed read
    // counts as 0 here.
    v = ess_read_x_reg(sc, ESS_XCMD_AUDIO1_CTRL2);
    if (v < 0) v = 0;
    (void)ess_write_x_reg(sc, ESS_XCMD_AUDIO1_CTRL2, static_cast<uint8_t>(play ? (v & 0xf5) | 0x05 : v | 0x0f));
    return 0;
}

void fill_name(struct audio_mixer_name* n, const char* s) {
    strlcpy(n->name, s, sizeof n->name);
    n->msg_id = 0;
}
void devinfo_value(struct mixer_device_info* dip, const char* name, int cls, int nch) {
    dip->type = AUDIO_MIXER_VALUE;
    dip->mixer_class = cls;
    fill_name(&dip->label, name);
    dip->un.v.num_channels = nch;
    // Only the one-channel "spatial" control of the output class is measured in "level"; the PC
    // speaker, also one channel, is in "volume".
    fill_name(&dip->un.v.units, nch == 1 && cls == ESS_OUTPUT_CLASS && strcmp(name, "spatial") == 0 ? "level"
                                                                                                     : "volume");
}
void devinfo_onoff(struct mixer_device_info* dip, const char* name, int cls) {
    dip->type = AUDIO_MIXER_ENUM;
    dip->mixer_class = cls;
    fill_name(&dip->label, name);
    dip->un.e.num_mem = 2;
    fill_name(&dip->un.e.member[0].label, "off");
    dip->un.e.member[0].ord = 0;
    fill_name(&dip->un.e.member[1].label, "on");
    dip->un.e.member[1].ord = 1;
}
void devinfo_class(struct mixer_device_info* dip, const char* name) {
    dip->type = AUDIO_MIXER_CLASS;
    // A class names itself as its class, which is the number its members carry in their own
    // mixer_class.
    dip->mixer_class = dip->index;
    fill_name(&dip->label, name);
}

// The enumeration of record sources of the models without a record mixer.
struct source_row {
    const char* name;
    int ord;
};
// The ordinals are the very values written to the source register, so ess_set_port can write a
// matching one unchanged.
constexpr source_row kSources[] = {
    {"mic", ESS_SOURCE_MIC}, {"line", ESS_SOURCE_LINE}, {"cd", ESS_SOURCE_CD}, {"mixerout", ESS_SOURCE_MIXER}};

}  // namespace

// ---- Register access.

int ess_wdsp(struct ess_state* sc, uint8_t v) {
    // A byte goes out only when the busy bit is clear, so -1 means that it was not written.
    for (int i = 0; i < kDspPolls; i++) {
        if ((rd(sc, ESS_DSP_WRITE) & ESS_DSP_BUSY) == 0) {
            wr(sc, ESS_DSP_WRITE, v);
            return 0;
        }
        delay(10);
    }
    return -1;
}

int ess_rdsp(struct ess_state* sc) {
    for (int i = 0; i < kDspPolls; i++) {
        // Readiness for reading shows in the status of the write port, not in the data port.
        if (rd(sc, ESS_DSP_WRITE) & ESS_DSP_READ_READY) return rd(sc, ESS_DSP_READ);
        delay(10);
    }
    return -1;
}

int ess_write_x_reg(struct ess_state* sc, uint8_t reg, uint8_t val) {
    // The register number and its value are two DSP bytes in a row, so no other DSP write may come
    // between them.
    if (ess_wdsp(sc, reg) < 0 || ess_wdsp(sc, val) < 0) return -1;
    return 0;
}

int ess_read_x_reg(struct ess_state* sc, uint8_t reg) {
    // The answer is 0 to 255 and a failure is -1, so a caller must test the sign before narrowing
    // the result to a byte.
    if (ess_wdsp(sc, ESS_ACMD_READ_XREG) < 0 || ess_wdsp(sc, reg) < 0) return -1;
    return ess_rdsp(sc);
}

void ess_write_mix_reg(struct ess_state* sc, uint8_t reg, uint8_t val) {
    // The selection holds for whatever data access comes next. ess_audio2_intr selects registers
    // too, so an interrupt between these two writes would send the value to the wrong register.
    wr(sc, ESS_MIX_REG_SELECT, reg);
    wr(sc, ESS_MIX_REG_DATA, val);
}

uint8_t ess_read_mix_reg(struct ess_state* sc, uint8_t reg) {
    wr(sc, ESS_MIX_REG_SELECT, reg);
    return rd(sc, ESS_MIX_REG_DATA);
}

void ess_read_multi_mix_reg(struct ess_state* sc, uint8_t reg, uint8_t* datap, int count) {
    // One selection serves all the reads, because the identification register hands out its next
    // byte on each one.
    wr(sc, ESS_MIX_REG_SELECT, reg);
    for (int i = 0; i < count; i++) datap[i] = rd(sc, ESS_MIX_REG_DATA);
}

int ess_reset(struct ess_state* sc) {
    // The reset ends whatever the chip was doing, so the channels count as idle and a following
    // trigger does not panic.
    sc->sc_audio1.active = 0;
    sc->sc_audio2.active = 0;
    wr(sc, ESS_DSP_RESET, 3);
    delay(10000);
    wr(sc, ESS_DSP_RESET, 0);
    // A DSP that is present answers the reset with the magic byte, and a timeout fails the same
    // test. Only then are the extended commands enabled, which the extended registers need.
    if (ess_rdsp(sc) != ESS_MAGIC) return 1;
    (void)ess_wdsp(sc, ESS_ACMD_ENABLE_EXT);
    return 0;
}

int ess_identify(struct ess_state* sc) {
    sc->sc_model = ESS_UNSUPPORTED;
    sc->sc_version = 0;
    if (ess_wdsp(sc, ESS_ACMD_LEGACY_ID) < 0) return 1;
    // The two reads happen in the order written, so b0 is the first byte. A timeout there gives
    // -1, which the message shows as 0xff.
    const int b0 = ess_rdsp(sc), b1 = ess_rdsp(sc);
    if (b0 != 0x68) {
        kern::printf("ess: First ID byte wrong (0x%02x)\n", b0 & 0xff);
        return 1;
    }
    // A second byte such as 0x83 lacks bit 3 and means the 688, whose sc_version stays 0. A byte
    // such as 0x8b goes on to the register tests.
    if (b1 < 0 || (b1 & 0xf0) != 0x80 || (b1 & 0x08) == 0) {
        sc->sc_model = ESS_688;
        return 0;
    }
    sc->sc_version = static_cast<uint16_t>(0x6800 | b1);

    // Bit 2 of the volume control register sticks on the ES1688.
    uint8_t r = ess_read_mix_reg(sc, ESS_MREG_VOLUME_CTRL);
    // This test and the ones after it change a register, read it back and restore it before
    // judging, so identification leaves the mixer as it was. r ^ t has the bit set only when the
    // change held.
    ess_write_mix_reg(sc, ESS_MREG_VOLUME_CTRL, r ^ ESS_MREG_VOLUME_TOGGLE2);
    uint8_t t = ess_read_mix_reg(sc, ESS_MREG_VOLUME_CTRL);
    ess_write_mix_reg(sc, ESS_MREG_VOLUME_CTRL, r);
    if (((r ^ t) & ESS_MREG_VOLUME_TOGGLE2) == 0) {
        // Only version 0x688b is expected to lose the bit; in any other version that counts as a
        // hardware error.
        if (sc->sc_version == 0x688b) {
            sc->sc_model = ESS_1688;
            return 0;
        }
        kern::printf("ess: Hardware error (unable to toggle bit 2 of mixer register 0x64)\n");
        return 1;
    }

    uint8_t ident[4];
    r = ess_read_mix_reg(sc, ESS_MREG_SAMPLE_RATE);
    // The 1887 and 1888 groups have an Audio 2 rate register here that keeps the inverted value.
    // When it is not kept, the chip belongs to the 1788 group.
    ess_write_mix_reg(sc, ESS_MREG_SAMPLE_RATE, static_cast<uint8_t>(~r));
    t = ess_read_mix_reg(sc, ESS_MREG_SAMPLE_RATE);
    ess_write_mix_reg(sc, ESS_MREG_SAMPLE_RATE, r);
    if (t != static_cast<uint8_t>(~r)) {
        sc->sc_model = ESS_1788;
        ess_read_multi_mix_reg(sc, ESS_MREG_CHIPID, ident, 4);
        // The bytes spell the model: 0x18 0x68 is the 1868. With other bytes the 1788 set above
        // stands.
        if (ident[0] == 0x18) {
            if (ident[1] == 0x68) sc->sc_model = ESS_1868;
            else if (ident[1] == 0x78) sc->sc_model = ESS_1878;
        }
        return 0;
    }

    r = ess_read_mix_reg(sc, ESS_MREG_VOLUME_CTRL);
    ess_write_mix_reg(sc, ESS_MREG_VOLUME_CTRL, r ^ ESS_MREG_VOLUME_TOGGLE5);
    t = ess_read_mix_reg(sc, ESS_MREG_VOLUME_CTRL);
    ess_write_mix_reg(sc, ESS_MREG_VOLUME_CTRL, r);
    // A bit that holds marks the 1887 group, and the identification bytes again pick out the newer
    // members. The 888 and the 1888 do not hold it and go on to the last test.
    if ((r ^ t) & ESS_MREG_VOLUME_TOGGLE5) {
        sc->sc_model = ESS_1887;
        ess_read_multi_mix_reg(sc, ESS_MREG_CHIPID, ident, 4);
        if (ident[0] == 0x18) {
            if (ident[1] == 0x69) sc->sc_model = ESS_1869;
            else if (ident[1] == 0x79) sc->sc_model = ESS_1879;
        }
        return 0;
    }

    // The ES888 keeps both hardware volume registers as written.
    const uint8_t left = ess_read_mix_reg(sc, ESS_MREG_VOLUME_LEFT);
    const uint8_t right = ess_read_mix_reg(sc, ESS_MREG_VOLUME_RIGHT);
    // Left gets the old right value and right gets its inverse, so the two differ during the test
    // and a pair that echoes one common value cannot pass.
    ess_write_mix_reg(sc, ESS_MREG_VOLUME_LEFT, right);
    ess_write_mix_reg(sc, ESS_MREG_VOLUME_RIGHT, static_cast<uint8_t>(~right));
    const bool kept = ess_read_mix_reg(sc, ESS_MREG_VOLUME_LEFT) == right &&
                      ess_read_mix_reg(sc, ESS_MREG_VOLUME_RIGHT) == static_cast<uint8_t>(~right);
    ess_write_mix_reg(sc, ESS_MREG_VOLUME_LEFT, left);
    ess_write_mix_reg(sc, ESS_MREG_VOLUME_RIGHT, right);
    sc->sc_model = kept ? ESS_888 : ESS_1888;
    return 0;
}

int ess_srtotc(const struct ess_state* sc, unsigned rate) {
    // A rate of 0 would divide by zero below.
    if (rate == 0) rate = 1;
    const int r = static_cast<int>(rate);
    // These models have two base clocks, one for multiples of 8000 and one for the rest: 48000
    // gives 256 - 16 = 240, and 44100 gives 128 - 18 = 110.
    if (spatial(sc)) return rate % 8000 == 0 ? 256 - 768000 / r : 128 - 793800 / r;
    // The clock changes above 22050: that rate gives 128 - 18 = 110, while 44100 gives 256 - 18 =
    // 238. The division truncates, so the resulting rate is the nearest the formula offers and
    // need not be exact.
    return rate <= 22050 ? 128 - 397700 / r : 256 - 795500 / r;
}

// For 44100 Hz this is 256 - 4 = 252, and for 8000 Hz it is 256 - 25 = 231.
int ess_srtofc(unsigned rate) { return 256 - 200279 / static_cast<int>(rate == 0 ? 1 : rate); }

// ---- Probe and attach.

int essmatch(struct ess_state* sc) {
    // Ignoring bit 4 lets 0x230 and 0x250 pass along with 0x220 and 0x240.
    const int base = sc->sc_iobase & ~0x10;
    if (base != 0x220 && base != 0x240) {
        kern::printf("ess: configured iobase 0x%x invalid\n", sc->sc_iobase);
        return 0;
    }
    // The model must be known first, since the checks on Audio 2 and on shared lines depend on it.
    if (ess_reset(sc) != 0 || ess_identify(sc) != 0 || sc->sc_model == ESS_UNSUPPORTED) return 0;
    struct isadma_state* ids = dmastate(sc);
    const int d1 = sc->sc_audio1.drq;
    if (d1 != 0 && d1 != 1 && d1 != 3) {
        kern::printf("ess: record drq %d invalid\n", d1);
        return 0;
    }
    // Match only asks whether the channel is free; essattach reserves it.
    if (!_isa_drq_isfree(ids, d1)) return 0;
    if (es1888_class(sc)) {
        const int d2 = sc->sc_audio2.drq;
        if (d2 != 0 && d2 != 1 && d2 != 3 && d2 != 5) {
            kern::printf("ess: play drq %d invalid\n", d2);
            return 0;
        }
        // The two channels can run at the same time, so each needs a DMA channel of its own.
        if (d2 == d1) {
            kern::printf("ess: play and record drq both %d\n", d1);
            return 0;
        }
        if (!_isa_drq_isfree(ids, d2)) return 0;
    }
    const int i1 = sc->sc_audio1.irq, i2 = sc->sc_audio2.irq;
    const bool shared15 = sc->sc_model == ESS_1887 && i1 == 15 && i2 == 15;
    if (i1 != -1 && i1 != 5 && i1 != 7 && i1 != 9 && i1 != 10 && !shared15) {
        kern::printf("ess: record irq %d invalid\n", i1);
        return 0;
    }
    if (es1888_class(sc)) {
        // The ES1887 can route both channels to one line, 15 included.
        const bool shared = sc->sc_model == ESS_1887 && i2 != -1 && i2 == i1;
        if (!shared && i2 != -1 && i2 != 15) {
            kern::printf("ess: play irq %d invalid\n", i2);
            return 0;
        }
        if (!shared && i2 != -1 && i2 == i1) {
            kern::printf("ess: play and record irq both %d\n", i1);
            return 0;
        }
    }
    return 1;
}

void essattach(struct ess_state* sc) {
    struct ess_audio_channel* a1 = &sc->sc_audio1;
    struct ess_audio_channel* a2 = &sc->sc_audio2;
    // Reset and identification run again, so attach does not depend on a model that essmatch may
    // have stored.
    if (ess_reset(sc) != 0 || ess_identify(sc) != 0) {
        aprint_error(": setup failed\n");
        return;
    }
    aprint_normal("ESS Technology ES%s [version 0x%04x]\n", essmodel[sc->sc_model], sc->sc_version);
    // Both callouts are set up even when the channels use interrupts. They are marked MPSAFE
    // because poll_channel takes sc_intr_lock itself.
    callout_init(&sc->sc_poll1_ch, CALLOUT_MPSAFE);
    callout_init(&sc->sc_poll2_ch, CALLOUT_MPSAFE);
    struct isadma_state* ids = dmastate(sc);

    a1->polled = a1->irq == -1;
    if (a1->polled) {
        aprint_normal_dev(sc->sc_dev, "audio1 polled\n");
    } else {
        // The handler can run from here on. The reset left active at 0, so until a trigger it
        // would acknowledge an interrupt and call nothing.
        a1->ih = isa_intr_establish(sc->sc_ic, a1->irq, a1->ist, SPL_VM, ess_audio1_intr, sc);
        if (a1->ih == nullptr) {
            aprint_error_dev(sc->sc_dev, "can't establish interrupt %d\n", a1->irq);
            return;
        }
        aprint_normal_dev(sc->sc_dev, "audio1 interrupting at irq %d\n", a1->irq);
    }
    if (_isa_drq_alloc(ids, a1->drq) != 0) {
        aprint_error_dev(sc->sc_dev, "can't reserve drq %d\n", a1->drq);
        return;
    }
    a1->maxsize = _isa_dmamaxsize(ids, a1->drq);
    // The map's resources are allocated now, so the starts, which may not wait, need not look for
    // memory later.
    if (_isa_dmamap_create(ids, a1->drq, a1->maxsize, BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW) != 0) {
        aprint_error_dev(sc->sc_dev, "can't create map for drq %d\n", a1->drq);
        return;
    }
    if (es1888_class(sc)) {
        a2->polled = a2->irq == -1;
        if (a2->polled) {
            aprint_normal_dev(sc->sc_dev, "audio2 polled\n");
        } else {
            a2->ih = isa_intr_establish(sc->sc_ic, a2->irq, a2->ist, SPL_VM, ess_audio2_intr, sc);
            if (a2->ih == nullptr) {
                aprint_error_dev(sc->sc_dev, "can't establish interrupt %d\n", a2->irq);
                return;
            }
            aprint_normal_dev(sc->sc_dev, "audio2 interrupting at irq %d\n", a2->irq);
        }
        if (_isa_drq_alloc(ids, a2->drq) != 0) {
            aprint_error_dev(sc->sc_dev, "can't reserve drq %d\n", a2->drq);
            return;
        }
        a2->maxsize = _isa_dmamaxsize(ids, a2->drq);
        if (_isa_dmamap_create(ids, a2->drq, a2->maxsize, BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW) != 0) {
            aprint_error_dev(sc->sc_dev, "can't create map for drq %d\n", a2->drq);
            return;
        }
    }

    // Mixer reset.
    ess_write_mix_reg(sc, ESS_MREG_RESET, 0);
    if (es1888_class(sc)) ess_write_mix_reg(sc, ESS_MREG_DAC_VOL, 0);
    (void)ess_wdsp(sc, ESS_ACMD_DISABLE_SPKR);
    if (!es1888_class(sc)) {
        ess_write_mix_reg(sc, ESS_MREG_ADC_SOURCE, ESS_SOURCE_MIC);
        sc->in_port = ESS_SOURCE_MIC;
        // ndevs bounds the device numbers that the port calls accept and the gain loop below, so
        // it has to be set before both.
        sc->ndevs = ESS_1788_NDEVS;
        if (spatial(sc)) {
            sc->ndevs = ESS_1869_NDEVS;
            set_mix_bits(sc, ESS_MREG_MODE, 0x22);
            set_mix_bits(sc, ESS_MREG_SPATIAL_CTRL, ESS_SPATIAL_CTRL_RESET);
            clear_mix_bits(sc, ESS_MREG_SPATIAL_CTRL, 0x0a);
        }
    } else {
        ess_write_mix_reg(sc, ESS_MREG_ADC_SOURCE, 7);
        // Agrees with the gain loop, where the microphone is the only record source that does not
        // start at 0.
        sc->in_mask = 1 << ESS_MIC_REC_VOL;
        sc->ndevs = ESS_MAX_NDEVS;
        clear_mix_bits(sc, ESS_MREG_AUDIO2_CTRL2, ESS_AUDIO2_CTRL2_MIC_RECORD);
        set_mix_bits(sc, ESS_MREG_AUDIO2_CTRL2, ESS_AUDIO2_CTRL2_IRQ_LATCH);
    }
    for (int i = 0; i < sc->ndevs; i++) {
        bool zero;
        switch (i) {
        case ESS_MIC_PLAY_VOL: case ESS_LINE_PLAY_VOL: case ESS_CD_PLAY_VOL: case ESS_AUXB_PLAY_VOL:
        case ESS_DAC_REC_VOL: case ESS_LINE_REC_VOL: case ESS_SYNTH_REC_VOL: case ESS_CD_REC_VOL:
        case ESS_AUXB_REC_VOL:
            zero = true;
            break;
        case 16: zero = spatial(sc); break;
        default: zero = false; break;
        }
        sc->gain[i][ESS_LEFT] = sc->gain[i][ESS_RIGHT] = zero ? 0 : ESS_DEFAULT_GAIN;
        ess_set_gain(sc, i, true);
    }
    // Comes after the mixer reset because part of the routing is held in mixer registers.
    ess_setup(sc);
    // The speaker starts off.
    ess_set_gain(sc, ESS_DAC_PLAY_VOL, false);
    // Only the register was zeroed. The cached DAC gain keeps its default, and ess_speaker_ctl
    // brings it back.
    sc->spkr_state = 0;

    strlcpy(sc->sc_audev.name, "ES", sizeof sc->sc_audev.name);
    strlcat(sc->sc_audev.name, essmodel[sc->sc_model], sizeof sc->sc_audev.name);
    kern::snprintf(sc->sc_audev.version, sizeof sc->sc_audev.version, "0x%04x", sc->sc_version);

    (void)audio_attach_mi(ESS_USE_AUDIO1(sc->sc_model) ? &ess_1788_hw_if : &ess_1888_hw_if, sc, sc->sc_dev);
    // Offers the chip's FM synthesizer to a child driver. The argument lives on this stack frame,
    // so it is valid only during the call.
    struct audio_attach_info arg = {AUDIODEV_TYPE_OPL, nullptr, sc};
    (void)config_found_ia(sc->sc_dev, "ess", &arg, audioprint);
}

// ---- Interrupts and polling.

int ess_audio1_intr(void* arg) {
    auto* sc = static_cast<struct ess_state*>(arg);
    mutex_spin_enter(&sc->sc_intr_lock);
    // Without this channel's bit the interrupt is someone else's, and 0 says so on a shared line.
    // The read of the clear port below acknowledges it before the completion runs, so a block that
    // ends meanwhile can raise a new one.
    if ((rd(sc, ESS_DSP_WRITE) & ESS_AUDIO1_IRQ) == 0) {
        mutex_spin_exit(&sc->sc_intr_lock);
        return 0;
    }
    (void)rd(sc, ESS_CLEAR_INTR);
    sc->sc_audio1.nintr++;
    // The active test drops an interrupt left over from a channel that has been halted.
    if (sc->sc_audio1.active && sc->sc_audio1.intr != nullptr) sc->sc_audio1.intr(sc->sc_audio1.arg);
    mutex_spin_exit(&sc->sc_intr_lock);
    return 1;
}

int ess_audio2_intr(void* arg) {
    auto* sc = static_cast<struct ess_state*>(arg);
    mutex_spin_enter(&sc->sc_intr_lock);
    const uint8_t r = ess_read_mix_reg(sc, ESS_MREG_AUDIO2_CTRL2);
    if ((r & ESS_AUDIO2_CTRL2_IRQ_STATUS) == 0) {
        mutex_spin_exit(&sc->sc_intr_lock);
        return 0;
    }
    // The request bit shares its register with the format and enable bits, so the value just read
    // goes back with that bit alone cleared.
    ess_write_mix_reg(sc, ESS_MREG_AUDIO2_CTRL2, r & ~ESS_AUDIO2_CTRL2_IRQ_STATUS);
    sc->sc_audio2.nintr++;
    if (sc->sc_audio2.active && sc->sc_audio2.intr != nullptr) sc->sc_audio2.intr(sc->sc_audio2.arg);
    mutex_spin_exit(&sc->sc_intr_lock);
    return 1;
}

void ess_audio1_poll(void* arg) {
    auto* sc = static_cast<struct ess_state*>(arg);
    poll_channel(sc, &sc->sc_audio1, &sc->sc_poll1_ch, ess_audio1_poll);
}

void ess_audio2_poll(void* arg) {
    auto* sc = static_cast<struct ess_state*>(arg);
    poll_channel(sc, &sc->sc_audio2, &sc->sc_poll2_ch, ess_audio2_poll);
}

// ---- Audio entries.

int ess_open(void*, int) { return 0; }

void ess_close(void* addr) {
    auto* sc = static_cast<struct ess_state*>(addr);
    ess_set_gain(sc, ESS_DAC_PLAY_VOL, false);
    // Must follow the register: were it left at 1, the next ess_speaker_ctl(1) would see no change
    // and leave the output silent.
    sc->spkr_state = 0;
}

// Which locks it releases depends on what the caller holds, which the
// static analysis cannot follow.
int ess_drain(void* addr) NO_THREAD_SAFETY_ANALYSIS {
    auto* sc = static_cast<struct ess_state*>(addr);
    // The layer's requests come with the interrupt lock alone, its close
    // with both: give up what is held for the sleep.
    const bool intr = mutex_owned(&sc->sc_intr_lock);
    const bool thread = mutex_owned(&sc->sc_lock);
    // kpause releases and retakes sc_lock when that is handed to it, but it knows nothing of this
    // lock, which may not be held across a sleep.
    if (intr) mutex_exit(&sc->sc_intr_lock);
    // 50 ms, or 5 ticks when hz is 100. The floor of 1 keeps the timeout from becoming 0, which
    // would mean no timeout.
    int ticks = hz / 20;
    (void)kpause("essdr", false, ticks > 0 ? ticks : 1, thread ? &sc->sc_lock : nullptr);
    // kpause has already retaken sc_lock, so the order is the thread lock first and the interrupt
    // lock second.
    if (intr) mutex_enter(&sc->sc_intr_lock);
    return 0;
}

int ess_query_encoding(void*, struct audio_encoding_desc* fp) {
    struct row {
        const char* name;
        int encoding, precision, flags;
    };
    // The entries flagged as emulated are absent from ess_formats and need a filter; the others go
    // to the chip as they are.
    static const row rows[] = {
        {"ulinear", AUDIO_ENCODING_ULINEAR, 8, 0},
        {"mulaw", AUDIO_ENCODING_ULAW, 8, AUDIO_ENCODINGFLAG_EMULATED},
        {"alaw", AUDIO_ENCODING_ALAW, 8, AUDIO_ENCODINGFLAG_EMULATED},
        {"slinear", AUDIO_ENCODING_SLINEAR, 8, 0},
        {"slinear_le", AUDIO_ENCODING_SLINEAR_LE, 16, 0},
        {"ulinear_le", AUDIO_ENCODING_ULINEAR_LE, 16, 0},
        {"slinear_be", AUDIO_ENCODING_SLINEAR_BE, 16, AUDIO_ENCODINGFLAG_EMULATED},
        {"ulinear_be", AUDIO_ENCODING_ULINEAR_BE, 16, AUDIO_ENCODINGFLAG_EMULATED},
    };
    // A caller counts the index up from 0, and EINVAL past the last row ends its walk.
    if (fp->index < 0 || fp->index >= static_cast<int>(sizeof rows / sizeof rows[0])) return EINVAL;
    const row& r = rows[fp->index];
    strlcpy(fp->name, r.name, sizeof fp->name);
    fp->encoding = r.encoding;
    fp->precision = r.precision;
    fp->flags = r.flags;
    return 0;
}

int ess_set_params(void* addr, int setmode, int usemode, struct audio_format_params* play,
                   struct audio_format_params* rec, stream_filter_list_t* pfil, stream_filter_list_t* rfil) {
    auto* sc = static_cast<struct ess_state*>(addr);
    const int both = AUMODE_PLAY | AUMODE_RECORD;
    // With play at 44100 and record at 8000, setting play alone pulls record to 44100. Setting
    // both at once to different rates is refused.
    if ((usemode & both) == both && play != nullptr && rec != nullptr && play->sample_rate != rec->sample_rate) {
        // One clock serves both directions: the side being set wins.
        if ((setmode & both) == AUMODE_PLAY)
            rec->sample_rate = play->sample_rate;
        else if ((setmode & both) == AUMODE_RECORD)
            play->sample_rate = rec->sample_rate;
        else
            return EINVAL;
    }
    unsigned prate = 0, rrate = 0;
    if ((setmode & AUMODE_PLAY) && play != nullptr) {
        if (auconv_set_converter(ess_formats, ESS_NFORMATS, AUMODE_PLAY, play, true, pfil) < 0) return EINVAL;
        // With a conversion in place the chip must run at the rate of the filter's parameters, not
        // at the rate the caller asked for.
        prate = pfil != nullptr && pfil->req_size > 0 ? pfil->filters[0].param.sample_rate : play->sample_rate;
    }
    if ((setmode & AUMODE_RECORD) && rec != nullptr) {
        if (auconv_set_converter(ess_formats, ESS_NFORMATS, AUMODE_RECORD, rec, true, rfil) < 0) return EINVAL;
        rrate = rfil != nullptr && rfil->req_size > 0 ? rfil->filters[0].param.sample_rate : rec->sample_rate;
    }
    // The play rate decides unless only recording is in use. If the chosen side was not being set
    // its rate is 0 and the record rate is tried; with both 0 the clock is left alone.
    const unsigned rate = (usemode & both) == AUMODE_RECORD ? rrate : prate;
    if (rate != 0) ess_set_rate(sc, rate);
    else if (rrate != 0) ess_set_rate(sc, rrate);
    return 0;
}

// Rounds down to a multiple of 8, so 1001 becomes 1000. A size below 8 becomes 0, which the
// triggers refuse.
int ess_round_blocksize(void*, int blk, int, const struct audio_format_params*) { return blk & ~7; }

int ess_audio1_halt(void* addr) {
    auto* sc = static_cast<struct ess_state*>(addr);
    if (sc->sc_audio1.active) {
        // The chip stops asking for data before the DMA channel is aborted.
        clear_x_bits(sc, ESS_XCMD_AUDIO1_CTRL2, ESS_AUDIO1_CTRL2_FIFO_ENABLE);
        ess_halt_channel(sc, &sc->sc_audio1, &sc->sc_poll1_ch);
    }
    return 0;
}

int ess_audio2_halt(void* addr) {
    auto* sc = static_cast<struct ess_state*>(addr);
    if (sc->sc_audio2.active) {
        clear_mix_bits(sc, ESS_MREG_AUDIO2_CTRL1, ESS_AUDIO2_CTRL1_FIFO_ENABLE | ESS_AUDIO2_CTRL1_DAC_ENABLE);
        ess_halt_channel(sc, &sc->sc_audio2, &sc->sc_poll2_ch);
    }
    return 0;
}

int ess_speaker_ctl(void* addr, int newstate) {
    auto* sc = static_cast<struct ess_state*>(addr);
    // The register is written only on a change of state, and what turns the speaker back on is the
    // cached gain, including a level set while it was off.
    if (newstate != 0 && sc->spkr_state == 0)
        ess_set_gain(sc, ESS_DAC_PLAY_VOL, true);
    else if (newstate == 0 && sc->spkr_state != 0)
        ess_set_gain(sc, ESS_DAC_PLAY_VOL, false);
    sc->spkr_state = newstate != 0;
    return 0;
}

int ess_getdev(void* addr, struct audio_device_name* retp) {
    *retp = static_cast<struct ess_state*>(addr)->sc_audev;
    return 0;
}

int ess_set_port(void* addr, struct mixer_control* cp) {
    auto* sc = static_cast<struct ess_state*>(addr);
    const int dev = cp->dev;
    // The bound differs by model, so a number valid on the 1888 class can be refused on a smaller
    // chip.
    if (dev < 0 || dev >= sc->ndevs) return EINVAL;

    if (is_value_dev(sc, dev)) {
        if (cp->type != AUDIO_MIXER_VALUE) return EINVAL;
        uint8_t l, r;
        if (cp->un.value.num_channels == 1) {
            // A single level for a stereo control sets both sides.
            l = r = cp->un.value.level[0];
        } else if (cp->un.value.num_channels == 2) {
            l = cp->un.value.level[ESS_LEFT];
            r = cp->un.value.level[ESS_RIGHT];
        } else {
            return EINVAL;
        }
        // Cut to the four bits the register holds, so ess_get_port reports the level in effect:
        // 0xbf is stored as 0xb0.
        sc->gain[dev][ESS_LEFT] = l & 0xf0;
        sc->gain[dev][ESS_RIGHT] = r & 0xf0;
        bool on = true;
        // A record level counts only while its source is selected; the
        // DAC's waits for the speaker.
        if (es1888_class(sc) && dev >= ESS_DAC_REC_VOL && dev <= ESS_AUXB_REC_VOL) on = (sc->in_mask & (1 << dev)) != 0;
        if (dev == ESS_DAC_PLAY_VOL) on = sc->spkr_state != 0;
        ess_set_gain(sc, dev, on);
        return 0;
    }
    if (spatial(sc) && dev == ESS_SPATIALIZER) {
        if (cp->type != AUDIO_MIXER_VALUE || cp->un.value.num_channels != 1) return EINVAL;
        // The register takes six bits, so 0xff is stored as 0xfc.
        sc->gain[dev][ESS_LEFT] = sc->gain[dev][ESS_RIGHT] = cp->un.value.level[0] & 0xfc;
        ess_set_gain(sc, dev, true);
        return 0;
    }
    if (spatial(sc) && dev == ESS_SPATIALIZER_ENABLE) {
        if (cp->type != AUDIO_MIXER_ENUM || (cp->un.ord != 0 && cp->un.ord != 1)) return EINVAL;
        // Cached because ess_get_port answers from here and not from the chip.
        sc->spatializer = cp->un.ord;
        if (cp->un.ord)
            set_mix_bits(sc, ESS_MREG_SPATIAL_CTRL, ESS_SPATIAL_CTRL_ENABLE);
        else
            clear_mix_bits(sc, ESS_MREG_SPATIAL_CTRL, ESS_SPATIAL_CTRL_ENABLE);
        return 0;
    }
    switch (dev) {
    case ESS_PCSPEAKER_VOL:
        if (cp->type != AUDIO_MIXER_VALUE || cp->un.value.num_channels != 1) return EINVAL;
        // Eight steps of 16: level 200 gives 200 / 32 * 16 = 96, which ess_set_gain writes as 6.
        // Reading the control back returns 96, not 200.
        sc->gain[dev][ESS_LEFT] = sc->gain[dev][ESS_RIGHT] = static_cast<uint8_t>(cp->un.value.level[0] / 32 * 16);
        ess_set_gain(sc, dev, true);
        return 0;
    case ESS_RECORD_MONITOR:
        if (cp->type != AUDIO_MIXER_ENUM || (cp->un.ord != 0 && cp->un.ord != 1)) return EINVAL;
        // This switch is not cached; ess_get_port reads it back from the chip.
        if (cp->un.ord)
            set_x_bits(sc, ESS_XCMD_AUDIO_CTRL, ESS_AUDIO_CTRL_MONITOR);
        else
            clear_x_bits(sc, ESS_XCMD_AUDIO_CTRL, ESS_AUDIO_CTRL_MONITOR);
        return 0;
    case ESS_MIC_PREAMP:
        if (!es1888_class(sc) || cp->type != AUDIO_MIXER_ENUM || (cp->un.ord != 0 && cp->un.ord != 1)) return EINVAL;
        if (cp->un.ord)
            set_x_bits(sc, ESS_XCMD_PREAMP_CTRL, ESS_PREAMP_CTRL_ENABLE);
        else
            clear_x_bits(sc, ESS_XCMD_PREAMP_CTRL, ESS_PREAMP_CTRL_ENABLE);
        return 0;
    case ESS_RECORD_SOURCE:
        if (es1888_class(sc)) {
            // An empty mask is valid and silences all six sources.
            if (cp->type != AUDIO_MIXER_SET || (cp->un.mask & ~kRecordSetMask) != 0) return EINVAL;
            ess_set_in_ports(sc, cp->un.mask);
            return 0;
        }
        if (cp->type != AUDIO_MIXER_ENUM) return EINVAL;
        // Only a listed ordinal reaches the register; any other runs out of the loop into EINVAL.
        for (const source_row& s : kSources) {
            if (s.ord != cp->un.ord) continue;
            ess_write_mix_reg(sc, ESS_MREG_ADC_SOURCE, static_cast<uint8_t>(s.ord));
            sc->in_port = s.ord;
            return 0;
        }
        return EINVAL;
    default: return EINVAL;
    }
}

int ess_get_port(void* addr, struct mixer_control* cp) {
    auto* sc = static_cast<struct ess_state*>(addr);
    const int dev = cp->dev;
    if (dev < 0 || dev >= sc->ndevs) return EINVAL;
    if (is_value_dev(sc, dev) || dev == ESS_PCSPEAKER_VOL || (spatial(sc) && dev == ESS_SPATIALIZER)) {
        // The caller chooses the channel count. One channel gets the left gain, even when the
        // right one differs.
        if (cp->un.value.num_channels == 1) {
            cp->un.value.level[0] = sc->gain[dev][ESS_LEFT];
        } else if (cp->un.value.num_channels == 2 && dev != ESS_PCSPEAKER_VOL && !(spatial(sc) && dev == ESS_SPATIALIZER)) {
            cp->un.value.level[ESS_LEFT] = sc->gain[dev][ESS_LEFT];
            cp->un.value.level[ESS_RIGHT] = sc->gain[dev][ESS_RIGHT];
        } else {
            return EINVAL;
        }
        return 0;
    }
    if (spatial(sc) && dev == ESS_SPATIALIZER_ENABLE) {
        cp->un.ord = sc->spatializer;
        return 0;
    }
    switch (dev) {
    case ESS_RECORD_MONITOR: {
        const int v = ess_read_x_reg(sc, ESS_XCMD_AUDIO_CTRL);
        if (v < 0) return EIO;
        cp->un.ord = (v & ESS_AUDIO_CTRL_MONITOR) != 0;
        return 0;
    }
    case ESS_MIC_PREAMP: {
        if (!es1888_class(sc)) return EINVAL;
        const int v = ess_read_x_reg(sc, ESS_XCMD_PREAMP_CTRL);
        if (v < 0) return EIO;
        cp->un.ord = (v & ESS_PREAMP_CTRL_ENABLE) != 0;
        return 0;
    }
    case ESS_RECORD_SOURCE:
        if (es1888_class(sc))
            cp->un.mask = sc->in_mask;
        else
            cp->un.ord = sc->in_port;
        return 0;
    default: return EINVAL;
    }
}

int ess_query_devinfo(void* addr, struct mixer_device_info* dip) {
    auto* sc = static_cast<struct ess_state*>(addr);
    const bool big = es1888_class(sc);
    const int idx = dip->index;
    // A control stays unlinked unless its case below joins it to a companion, as the microphone
    // level is joined to its preamp.
    dip->next = dip->prev = AUDIO_MIXER_LAST;
    switch (idx) {
    case ESS_DAC_PLAY_VOL: devinfo_value(dip, "dac", ESS_INPUT_CLASS, 2); return 0;
    case ESS_MIC_PLAY_VOL:
        devinfo_value(dip, "mic", ESS_INPUT_CLASS, 2);
        if (big) dip->next = ESS_MIC_PREAMP;
        return 0;
    case ESS_LINE_PLAY_VOL: devinfo_value(dip, "line", ESS_INPUT_CLASS, 2); return 0;
    case ESS_SYNTH_PLAY_VOL: devinfo_value(dip, "fmsynth", ESS_INPUT_CLASS, 2); return 0;
    case ESS_CD_PLAY_VOL: devinfo_value(dip, "cd", ESS_INPUT_CLASS, 2); return 0;
    case ESS_AUXB_PLAY_VOL: devinfo_value(dip, "auxb", ESS_INPUT_CLASS, 2); return 0;
    case ESS_INPUT_CLASS: devinfo_class(dip, "inputs"); return 0;
    case ESS_MASTER_VOL: devinfo_value(dip, "master", ESS_OUTPUT_CLASS, 2); return 0;
    case ESS_PCSPEAKER_VOL: devinfo_value(dip, "pc_speaker", ESS_OUTPUT_CLASS, 1); return 0;
    case ESS_OUTPUT_CLASS: devinfo_class(dip, "outputs"); return 0;
    case ESS_RECORD_MONITOR: devinfo_onoff(dip, "mute", ESS_MONITOR_CLASS); return 0;
    case ESS_MONITOR_CLASS: devinfo_class(dip, "monitor"); return 0;
    case ESS_RECORD_VOL: devinfo_value(dip, "record", ESS_RECORD_CLASS, 2); return 0;
    case ESS_RECORD_SOURCE:
        dip->mixer_class = ESS_RECORD_CLASS;
        fill_name(&dip->label, "source");
        if (big) {
            static const char* const names[] = {"dac", "mic", "line", "fmsynth", "cd", "auxb"};
            dip->type = AUDIO_MIXER_SET;
            dip->un.s.num_mem = 6;
            for (int i = 0; i < 6; i++) {
                fill_name(&dip->un.s.member[i].label, names[i]);
                // kRecordSet has the same order as the names and turns each one into the bit that
                // ess_set_port expects.
                dip->un.s.member[i].mask = 1 << kRecordSet[i];
            }
        } else {
            dip->type = AUDIO_MIXER_ENUM;
            dip->un.e.num_mem = 4;
            for (int i = 0; i < 4; i++) {
                fill_name(&dip->un.e.member[i].label, kSources[i].name);
                dip->un.e.member[i].ord = kSources[i].ord;
            }
        }
        return 0;
    case ESS_RECORD_CLASS: devinfo_class(dip, "record"); return 0;
    default: break;
    }
    if (spatial(sc) && idx == ESS_SPATIALIZER) {
        devinfo_value(dip, "spatial", ESS_OUTPUT_CLASS, 1);
        dip->next = ESS_SPATIALIZER_ENABLE;
        return 0;
    }
    if (spatial(sc) && idx == ESS_SPATIALIZER_ENABLE) {
        devinfo_onoff(dip, "enable", ESS_OUTPUT_CLASS);
        dip->prev = ESS_SPATIALIZER;
        return 0;
    }
    if (big) {
        static const char* const rec_names[] = {"dac", "mic", "line", "fmsynth", "cd", "auxb"};
        if (idx >= ESS_DAC_REC_VOL && idx <= ESS_AUXB_REC_VOL) {
            devinfo_value(dip, rec_names[idx - ESS_DAC_REC_VOL], ESS_RECORD_CLASS, 2);
            return 0;
        }
        if (idx == ESS_MIC_PREAMP) {
            devinfo_onoff(dip, "preamp", ESS_INPUT_CLASS);
            dip->prev = ESS_MIC_PLAY_VOL;
            return 0;
        }
    }
    // Also the answer for a device of another model, such as the preamp on a chip outside the 1888
    // class.
    return ENXIO;
}

void* ess_malloc(void* addr, int direction, size_t size) {
    auto* sc = static_cast<struct ess_state*>(addr);
    // The buffer must suit the DMA channel that will move it: Audio 2 for playback where the model
    // uses it, otherwise Audio 1. The choice has to agree with the entry table picked in
    // essattach.
    const int drq = direction == AUMODE_PLAY && !ESS_USE_AUDIO1(sc->sc_model) ? sc->sc_audio2.drq : sc->sc_audio1.drq;
    return _isa_malloc(dmastate(sc), drq, size, M_NONBLOCK);
}

void ess_free(void*, void* ptr, size_t) { _isa_free(ptr, 0); }

size_t ess_round_buffersize(void* addr, int direction, size_t size) {
    auto* sc = static_cast<struct ess_state*>(addr);
    // Makes the same choice as ess_malloc. A larger request is cut to the limit instead of being
    // refused.
    const bus_size_t maxsize =
        direction == AUMODE_PLAY && !ESS_USE_AUDIO1(sc->sc_model) ? sc->sc_audio2.maxsize : sc->sc_audio1.maxsize;
    return size > maxsize ? maxsize : size;
}

intptr_t ess_mappage(void*, void* mem, int64_t off, int prot) {
    if (off < 0) return -1;
    return static_cast<intptr_t>(_isa_mappage(mem, static_cast<off_t>(off), prot));
}

// Full duplex is left out because both directions need Audio 1, where a second trigger while
// active panics.
int ess_1788_get_props(void*) { return AUDIO_PROP_MMAP | AUDIO_PROP_INDEPENDENT; }
int ess_1888_get_props(void*) { return AUDIO_PROP_MMAP | AUDIO_PROP_INDEPENDENT | AUDIO_PROP_FULLDUPLEX; }

int ess_audio1_trigger_output(void* addr, void* start, void* end, int blksize, void (*intr)(void*), void* arg,
                              const struct audio_format_params* param) {
    return ess_audio1_trigger(static_cast<struct ess_state*>(addr), true, start, end, blksize, intr, arg, param);
}

int ess_audio1_trigger_input(void* addr, void* start, void* end, int blksize, void (*intr)(void*), void* arg,
                             const struct audio_format_params* param) {
    return ess_audio1_trigger(static_cast<struct ess_state*>(addr), false, start, end, blksize, intr, arg, param);
}

int ess_audio2_trigger_output(void* addr, void* start, void* end, int blksize, void (*intr)(void*), void* arg,
                              const struct audio_format_params* param) {
    auto* sc = static_cast<struct ess_state*>(addr);
    struct ess_audio_channel* ch = &sc->sc_audio2;
    if (ch->active) panic("ess_audio2_trigger_output: already running");
    // The count registers take 16 bits of DMA units.
    if (blksize <= 0 || (ch->drq >= 4 ? blksize / 2 : blksize) > 0x10000 || end <= start) return EINVAL;
    ch->intr = intr;
    ch->arg = arg;
    uint8_t v = ess_read_mix_reg(sc, ESS_MREG_AUDIO2_CTRL2);
    // Only the format bits are cleared; the interrupt and DMA enables that ess_setup put in this
    // register stay.
    v &= ~(ESS_AUDIO2_CTRL2_FIFO_SIZE | ESS_AUDIO2_CTRL2_CHANNELS | ESS_AUDIO2_CTRL2_FIFO_SIGNED);
    if (param->precision == 16) v |= ESS_AUDIO2_CTRL2_FIFO_SIZE;
    if (param->channels == 2) v |= ESS_AUDIO2_CTRL2_CHANNELS;
    if (is_signed(param->encoding)) v |= ESS_AUDIO2_CTRL2_FIFO_SIGNED;
    ess_write_mix_reg(sc, ESS_MREG_AUDIO2_CTRL2, v);

    const bus_size_t len = static_cast<bus_size_t>(static_cast<uint8_t*>(end) - static_cast<uint8_t*>(start));
    const int err = _isa_dmastart(dmastate(sc), ch->drq, start, len, nullptr, ISADMA_MODE_LOOP, BUS_DMA_NOWAIT);
    if (err != 0) return err;
    // Set only once DMA is running, and before the chip is started, so the first interrupt finds
    // the channel active.
    ch->active = 1;
    if (ch->polled) poll_start(ch, &sc->sc_poll2_ch, ess_audio2_poll, sc, start, end, blksize);

    // Channels above 4 move 16-bit words and count in words: 4096 bytes are 2048 units on channel
    // 5, loaded as 0xf800. On channel 1 the same block is loaded as 0xf000.
    const bool wide = ch->drq >= 4;
    const int units = wide ? blksize / 2 : blksize;
    const unsigned count = static_cast<unsigned>(-units) & 0xffff;
    ess_write_mix_reg(sc, ESS_MREG_XFER_COUNTLO, static_cast<uint8_t>(count));
    ess_write_mix_reg(sc, ESS_MREG_XFER_COUNTHI, static_cast<uint8_t>(count >> 8));
    v = ess_read_mix_reg(sc, ESS_MREG_AUDIO2_CTRL1);
    // The width must match the DMA channel, so the bit is set or cleared explicitly. The write
    // after it starts the channel, which is why the format and the count come first.
    v = wide ? v | ESS_AUDIO2_CTRL1_XFER_SIZE : v & ~ESS_AUDIO2_CTRL1_XFER_SIZE;
    ess_write_mix_reg(sc, ESS_MREG_AUDIO2_CTRL1, v | ESS_AUDIO2_CTRL1_SET);
    return 0;
}

// Gives the audio layer the driver's own locks, so its calls and the completions run from
// interrupts or polls exclude each other.
void ess_get_locks(void* addr, struct kmutex** intr, struct kmutex** thread) {
    auto* sc = static_cast<struct ess_state*>(addr);
    *intr = &sc->sc_intr_lock;
    *thread = &sc->sc_lock;
}
