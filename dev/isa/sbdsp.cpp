// The SoundBlaster DSP: its command protocol, the choice of a transfer mode
// from the fixed tables, per-block DMA in single-cycle or auto-initialising
// form, and the three mixer register sets.

#include "dev/isa/sbdspvar.h"

#include "dev/auconv.h"
#include "dev/isa/isadmavar.h"
#include "dev/isa/sbreg.h"
#include "dev/mulaw.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/pmf.h"
#include "sys/systm.h"
#include "sys/time.h"

// Drives a SoundBlaster DSP for the audio layer. sbmatch resets the chip, finds its model and
// checks the DMA and IRQ settings; sbdsp_attach sets up the mixer and DMA maps. After sbdsp_open
// claims the channels, sbdsp_set_params stores a mode row, rate and channel in sc_o or sc_i, which
// a trigger needs to start looping DMA and the first block. From then on sbdsp_intr runs the
// stored block handler, which calls the audio layer back. Mixer access is a two-step address and
// data sequence, shared with the interrupt handler under sc_intr_lock.
unsigned long sbdsp_wtimeouts;
// Both counters are global to all cards and go up once for each call that gave up, not once for
// each poll.
unsigned long sbdsp_rtimeouts;

// Indexed by sc_model, so the order must follow the SB_ model numbers. sb_getdev checks the range
// before it looks up a name.
const char* const sbdsp_model_names[SB_NMODELS] = {"SB_1",    "SB_2.0", "SB_2.x",    "SB_Pro",
                                                   "Jazz_16", "SB_16",  "SB_AWE_32", "SB_AWE_64"};

// One mode row: who it is for, its rate limits, the start, halt and continue commands, and in the
// last column a channel setup command that sbdsp_trigger sends first on a Pro or Jazz, with 0 for
// none.
#define M(model, ch, bits, lo, hi, cmd, halt, cont, chan) \
    {model, ch, bits, lo, hi, cmd, halt, cont, chan}
// sbdsp_choose takes the first row that fits, and both rate limits are inclusive, so order
// matters: 22727 Hz mono on an SB_2x fits two rows and gets the high-speed one listed first. The
// row with model 0xffff ends the table and must stay last.
const struct sbmode sbpmodes[] = {
    M(SB_1, 1, 8, 4000, 22727, SB_DSP_WDMA, SB_DSP_HALT, SB_DSP_CONT, 0),
    M(SB_20, 1, 8, 4000, 22727, SB_DSP_WDMA_LOOP, SB_DSP_HALT, SB_DSP_CONT, 0),
    M(SB_2x, 1, 8, 22727, 45454, SB_DSP_HS_OUTPUT, SB_DSP_HALT, SB_DSP_CONT, 0),
    M(SB_2x, 1, 8, 4000, 22727, SB_DSP_WDMA_LOOP, SB_DSP_HALT, SB_DSP_CONT, 0),
    M(SB_PRO, 1, 8, 22727, 45454, SB_DSP_HS_OUTPUT, SB_DSP_HALT, SB_DSP_CONT, 0),
    M(SB_PRO, 1, 8, 4000, 22727, SB_DSP_WDMA_LOOP, SB_DSP_HALT, SB_DSP_CONT, 0),
    M(SB_PRO, 2, 8, 11025, 22727, SB_DSP_HS_OUTPUT, SB_DSP_HALT, SB_DSP_CONT, 0),
    M(SB_JAZZ, 1, 8, 22727, 45454, SB_DSP_HS_OUTPUT, SB_DSP_HALT, SB_DSP_CONT, SB_DSP_RECORD_MONO),
    M(SB_JAZZ, 1, 8, 4000, 22727, SB_DSP_WDMA_LOOP, SB_DSP_HALT, SB_DSP_CONT, SB_DSP_RECORD_MONO),
    M(SB_JAZZ, 2, 8, 11025, 22727, SB_DSP_HS_OUTPUT, SB_DSP_HALT, SB_DSP_CONT, SB_DSP_RECORD_STEREO),
    M(SB_JAZZ, 1, 16, 22727, 45454, SB_DSP_HS_OUTPUT, SB_DSP_HALT, SB_DSP_CONT, SB_DSP16_RECORD_MONO16),
    M(SB_JAZZ, 1, 16, 4000, 22727, SB_DSP_WDMA_LOOP, SB_DSP_HALT, SB_DSP_CONT, SB_DSP16_RECORD_MONO16),
    M(SB_JAZZ, 2, 16, 11025, 22727, SB_DSP_HS_OUTPUT, SB_DSP_HALT, SB_DSP_CONT, SB_DSP16_RECORD_STEREO16),
    M(SB_16, 1, 8, 5000, 49000, SB_DSP16_WDMA_8, SB_DSP_HALT, SB_DSP_CONT, 0),
    M(SB_16, 2, 8, 5000, 49000, SB_DSP16_WDMA_8, SB_DSP_HALT, SB_DSP_CONT, 0),
    M(SB_16, 1, 16, 5000, 49000, SB_DSP16_WDMA_16, SB_DSP16_HALT, SB_DSP16_CONT, 0),
    M(SB_16, 2, 16, 5000, 49000, SB_DSP16_WDMA_16, SB_DSP16_HALT, SB_DSP16_CONT, 0),
    M(0xffff, 0, 0, 0, 0, 0, 0, 0, 0),
};
// Recording has its own limits. An SB_2x plays 22050 Hz mono through its loop row, but its record
// rows stop at 14925 Hz, so the same rate is refused for input. Pro rows carry a mono or stereo
// command here, where their play rows have 0.
const struct sbmode sbrmodes[] = {
    M(SB_1, 1, 8, 4000, 12987, SB_DSP_RDMA, SB_DSP_HALT, SB_DSP_CONT, 0),
    M(SB_20, 1, 8, 4000, 12987, SB_DSP_RDMA_LOOP, SB_DSP_HALT, SB_DSP_CONT, 0),
    M(SB_2x, 1, 8, 12987, 14925, SB_DSP_HS_INPUT, SB_DSP_HALT, SB_DSP_CONT, 0),
    M(SB_2x, 1, 8, 4000, 12987, SB_DSP_RDMA_LOOP, SB_DSP_HALT, SB_DSP_CONT, 0),
    M(SB_PRO, 1, 8, 22727, 45454, SB_DSP_HS_INPUT, SB_DSP_HALT, SB_DSP_CONT, SB_DSP_RECORD_MONO),
    M(SB_PRO, 1, 8, 4000, 22727, SB_DSP_RDMA_LOOP, SB_DSP_HALT, SB_DSP_CONT, SB_DSP_RECORD_MONO),
    M(SB_PRO, 2, 8, 11025, 22727, SB_DSP_HS_INPUT, SB_DSP_HALT, SB_DSP_CONT, SB_DSP_RECORD_STEREO),
    M(SB_JAZZ, 1, 8, 22727, 45454, SB_DSP_HS_INPUT, SB_DSP_HALT, SB_DSP_CONT, SB_DSP_RECORD_MONO),
    M(SB_JAZZ, 1, 8, 4000, 22727, SB_DSP_RDMA_LOOP, SB_DSP_HALT, SB_DSP_CONT, SB_DSP_RECORD_MONO),
    M(SB_JAZZ, 2, 8, 11025, 22727, SB_DSP_HS_INPUT, SB_DSP_HALT, SB_DSP_CONT, SB_DSP_RECORD_STEREO),
    M(SB_JAZZ, 1, 16, 22727, 45454, SB_DSP_HS_INPUT, SB_DSP_HALT, SB_DSP_CONT, SB_DSP16_RECORD_MONO16),
    M(SB_JAZZ, 1, 16, 4000, 22727, SB_DSP_RDMA_LOOP, SB_DSP_HALT, SB_DSP_CONT, SB_DSP16_RECORD_MONO16),
    M(SB_JAZZ, 2, 16, 11025, 22727, SB_DSP_HS_INPUT, SB_DSP_HALT, SB_DSP_CONT, SB_DSP16_RECORD_STEREO16),
    M(SB_16, 1, 8, 5000, 49000, SB_DSP16_RDMA_8, SB_DSP_HALT, SB_DSP_CONT, 0),
    M(SB_16, 2, 8, 5000, 49000, SB_DSP16_RDMA_8, SB_DSP_HALT, SB_DSP_CONT, 0),
    M(SB_16, 1, 16, 5000, 49000, SB_DSP16_RDMA_16, SB_DSP16_HALT, SB_DSP16_CONT, 0),
    M(SB_16, 2, 16, 5000, 49000, SB_DSP16_RDMA_16, SB_DSP16_HALT, SB_DSP16_CONT, 0),
    M(0xffff, 0, 0, 0, 0, 0, 0, 0, 0),
};
#undef M

// The entries are positional, so their order must follow the fields of audio_hw_if; nullptr marks
// an entry this driver does not provide.
const struct audio_hw_if sb_hw_if = {
    sbdsp_open,
    sbdsp_close,
    nullptr,
    sbdsp_query_encoding,
    sbdsp_set_params,
    sbdsp_round_blocksize,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    sbdsp_halt_output,
    sbdsp_halt_input,
    sbdsp_speaker_ctl,
    sb_getdev,
    nullptr,
    sbdsp_mixer_set_port,
    sbdsp_mixer_get_port,
    sbdsp_mixer_query_devinfo,
    sb_malloc,
    sb_free,
    sb_round_buffersize,
    sb_mappage,
    sbdsp_get_props,
    sbdsp_trigger_output,
    sbdsp_trigger_input,
    nullptr,
    sbdsp_get_locks,
};

namespace {

// The polls are 10 microseconds apart, so a DSP that does not respond holds the caller for at
// least 30 ms per byte.
constexpr int kDspPolls = 3000;

// Relies on the model numbers being ordered, so models numbered above SB_16 count as SB16 too.
inline bool is_sb16(const struct sb_state* sc) { return sc->sc_model >= SB_16; }
inline bool is_pro_or_jazz(const struct sb_state* sc) { return sc->sc_model == SB_PRO || sc->sc_model == SB_JAZZ; }
// The DMA state belongs to the ISA chipset and is not private to this card, hence the channel
// claims in sbdsp_open.
inline struct isadma_state* dmastate(struct sb_state* sc) { return &sc->sc_ic->ic_dmastate; }

uint8_t rd(struct sb_state* sc, bus_size_t o) { return bus_space_read_1(sc->sc_iot, sc->sc_ioh, o); }
void wr(struct sb_state* sc, bus_size_t o, uint8_t v) { bus_space_write_1(sc->sc_iot, sc->sc_ioh, o, v); }

// Sleeps an eighth of a second with whichever of the card's locks the
// caller holds released.
void sbdsp_pause(struct sb_state* sc) {
    // kpause releases the lock it is given while asleep and takes it again afterwards, so callers
    // must expect state under that lock to have changed. The floor of one tick keeps the timeout
    // above zero when hz is below 8.
    kmutex_t* held = nullptr;
    if (mutex_owned(&sc->sc_intr_lock))
        held = &sc->sc_intr_lock;
    else if (mutex_owned(&sc->sc_lock))
        held = &sc->sc_lock;
    (void)kpause("sbpause", false, hz / 8 > 0 ? hz / 8 : 1, held);
}

// ---- Version and probes.

void sbversion(struct sb_state* sc) {
    // Starting from SB_UNK means that a timeout or an unknown major version leaves the model
    // unknown, which makes sbmatch refuse the card.
    sc->sc_model = SB_UNK;
    sc->sc_version = 0;
    if (sbdsp_wdsp(sc, SB_DSP_VERSION) < 0) return;
    const int major = sbdsp_rdsp(sc);
    const int minor = sbdsp_rdsp(sc);
    if (major < 0 || minor < 0) return;
    // Major in the high byte, minor in the low: version 4.13 is stored as 0x040d.
    sc->sc_version = major << 8 | minor;
    switch (major) {
    case 1:
        sc->sc_mixer_model = SBM_NONE;
        sc->sc_model = SB_1;
        break;
    case 2:
        // The CD mixer is there when two of its registers keep what was
        // written.
        sbdsp_mix_write(sc, SBP_1335_MASTER_VOL, 0x04);
        sbdsp_mix_write(sc, SBP_1335_MIDI_VOL, 0x06);
        // Only bits 1 to 3 are compared. Two different values are used, so a port that reads the
        // same for both registers fails: 0xff masks to 0x0e, which matches neither.
        if ((sbdsp_mix_read(sc, SBP_1335_MASTER_VOL) & 0x0e) == 0x04 &&
            (sbdsp_mix_read(sc, SBP_1335_MIDI_VOL) & 0x0e) == 0x06)
            sc->sc_mixer_model = SBM_CT1335;
        else
            sc->sc_mixer_model = SBM_NONE;
        // Version 2.0 is an SB_20 and any other 2.x an SB_2x, which opens the high-speed rows of
        // the mode tables.
        sc->sc_model = minor != 0 ? SB_2x : SB_20;
        break;
    case 3:
        sc->sc_mixer_model = SBM_CT1345;
        sc->sc_model = SB_PRO;
        break;
    case 4:
        sc->sc_mixer_model = SBM_CT1745;
        sc->sc_model = SB_16;
        break;
    default:
        break;
    }
}

// The card's own code for a DMA channel. A channel without a code gives -1, and the probe then
// writes nothing to the configuration port.
int jazz16_drq_code(int drq) {
    switch (drq) {
    case 1: return 1;
    case 3: return 2;
    case 5: return 3;
    case 7: return 4;
    default: return -1;
    }
}

int jazz16_irq_code(int irq) {
    switch (irq) {
    case 2:
    // IRQ 2 and 9 are the same line on an AT bus, so they share a code.
    case 9: return 2;
    case 3: return 3;
    case 5: return 1;
    case 7: return 4;
    case 10: return 5;
    case 15: return 6;
    default: return -1;
    }
}

// 1 when the card turned out to be a Jazz16 (then set up as one).
int sbdsp_jazz16_probe(struct sb_state* sc) {
    // Run first so that a card that does not answer as a Jazz16 keeps its ordinary model and
    // mixer.
    sbversion(sc);
    bus_space_handle_t ioh;
    if (bus_space_map(sc->sc_iot, JAZZ16_CONFIG_PORT, 1, 0, &ioh) != 0) return 0;
    const int drq = jazz16_drq_code(sc->sc_drq8);
    const int irq = jazz16_irq_code(sc->sc_irq);
    int ok = 0;
    if (drq >= 0 && irq >= 0) {
        bus_space_write_1(sc->sc_iot, ioh, 0, JAZZ16_WAKEUP);
        delay(10000);
        bus_space_write_1(sc->sc_iot, ioh, 0, JAZZ16_SETBASE);
        // Only bits 4 to 6 of the base address are sent: 0x220 gives 0x20 and 0x240 gives 0x40.
        // The reset that follows goes to the DSP at that base.
        bus_space_write_1(sc->sc_iot, ioh, 0, static_cast<uint8_t>(sc->sc_iobase & 0x70));
        if (sbdsp_reset(sc) == 0 && sbdsp_wdsp(sc, JAZZ16_READ_VER) == 0 &&
            sbdsp_rdsp(sc) == JAZZ16_VER_JAZZ) {
            // Both widths use one channel here, so its code fills both halves of the setup byte:
            // channel 1 gives 0x11 and channel 3, with code 2, gives 0x22.
            sc->sc_drq16 = sc->sc_drq8;
            if (sbdsp_wdsp(sc, JAZZ16_SET_DMAINTR) == 0 &&
                sbdsp_wdsp(sc, drq | jazz16_drq_code(sc->sc_drq16) << 4) == 0 && sbdsp_wdsp(sc, irq) == 0) {
                sc->sc_model = SB_JAZZ;
                sc->sc_mixer_model = SBM_CT1345;
                ok = 1;
            }
        }
    }
    // The mapping either passes to the softc on success or is released here, so each path settles
    // it once.
    if (ok) {
        sc->sc_jazz16_ioh = ioh;
        sc->sc_jazz16_mapped = 1;
    } else {
        bus_space_unmap(sc->sc_iot, ioh, 1);
    }
    return ok;
}

// The setup register has one bit per channel, at the position of the channel number. Channels
// without a bit, such as 2 and 4, give 0.
int sb16_drq_code(int drq) {
    switch (drq) {
    case 0: return 0x01;
    case 1: return 0x02;
    case 3: return 0x08;
    case 5: return 0x20;
    case 6: return 0x40;
    case 7: return 0x80;
    default: return 0;
    }
}

// These are bits for the SB16 setup register, not the Jazz16 codes: IRQ 5 is 0x02 here and 1
// there. An interrupt without a bit gives 0.
int sb16_irq_code(int irq) {
    switch (irq) {
    case 2:
    case 9: return 0x01;
    case 5: return 0x02;
    case 7: return 0x04;
    case 10: return 0x08;
    default: return 0;
    }
}

// ---- Mixer.

void sbdsp_set_mixer_gain(struct sb_state* sc, int port) {
    // Writes the stored gain of one device to the chip. A device the mixer model lacks returns
    // without a write, which lets sbdsp_attach call this for every device number.
    const int l = sc->gain[port][SB_LEFT];
    const int r = sc->gain[port][SB_RIGHT];
    int src = -1, gain = 0;
    switch (sc->sc_mixer_model) {
    case SBM_NONE:
        return;
    case SBM_CT1335:
        // This mixer is mono, so just the left gain counts. A gain of 128 is written as 8, or as 4
        // for the voice register, which takes one bit less.
        gain = l >> 4;
        switch (port) {
        case SB_MASTER_VOL: src = SBP_1335_MASTER_VOL; break;
        case SB_MIDI_VOL: src = SBP_1335_MIDI_VOL; break;
        case SB_CD_VOL: src = SBP_1335_CD_VOL; break;
        case SB_VOICE_VOL:
            src = SBP_1335_VOICE_VOL;
            gain = l >> 5;
            break;
        default: return;
        }
        sbdsp_mix_write(sc, src, gain);
        return;
    case SBM_CT1345:
        // Both sides share one register, left in the high four bits: left 0xc0 and right 0x80 give
        // 0xc8. The microphone is mono and is written as a three-bit value instead.
        gain = (l & 0xf0) | r >> 4;
        switch (port) {
        case SB_MASTER_VOL: src = SBP_MASTER_VOL; break;
        case SB_MIDI_VOL: src = SBP_FM_VOL; break;
        case SB_CD_VOL: src = SBP_CD_VOL; break;
        case SB_VOICE_VOL: src = SBP_VOICE_VOL; break;
        case SB_LINE_IN_VOL: src = SBP_LINE_VOL; break;
        case SB_MIC_VOL:
            src = SBP_MIC_VOL;
            gain = l >> 5;
            break;
        default: return;
        }
        sbdsp_mix_write(sc, src, gain);
        return;
    default:
        switch (port) {
        case SB_MASTER_VOL: src = SB16P_MASTER_L; break;
        case SB_MIDI_VOL: src = SB16P_FM_L; break;
        case SB_CD_VOL: src = SB16P_CD_L; break;
        case SB_VOICE_VOL: src = SB16P_VOICE_L; break;
        case SB_MIC_VOL: src = SB16P_MIC_L; break;
        case SB_LINE_IN_VOL: src = SB16P_LINE_L; break;
        case SB_TREBLE: src = SB16P_TREBLE_L; break;
        case SB_BASS: src = SB16P_BASS_L; break;
        case SB_INPUT_GAIN: src = SB16P_INPUT_GAIN_L; break;
        case SB_OUTPUT_GAIN: src = SB16P_OUTPUT_GAIN_L; break;
        case SB_PCSPEAKER:
            sbdsp_mix_write(sc, SB16P_PCSPEAKER, l);
            return;
        default: return;
        }
        sbdsp_mix_write(sc, src, l);
        // The right register follows directly after the left one, so the table above names just
        // the left.
        sbdsp_mix_write(sc, src + 1, r);
        return;
    }
}

// Register 0x0c bits 3 and 5 for the stored filter: treble on selects the
// high filter, bass on the low one, off disables it.
uint8_t ifilter_bits(int in_filter) {
    switch (in_filter) {
    case SBP_IFILTER_HIGH: return 0x08;
    case SBP_IFILTER_LOW: return 0x00;
    default: return SBP_FILTER_OFF;
    }
}

int sbdsp_set_in_ports(struct sb_state* sc, int mask) {
    switch (sc->sc_mixer_model) {
    case SBM_NONE:
        return EINVAL;
    case SBM_CT1335:
        // The microphone is the one source accepted, so there is no register to write.
        if (mask != 1 << SB_MIC_VOL) return EINVAL;
        break;
    case SBM_CT1345: {
        int bits;
        if (mask == 1 << SB_MIC_VOL)
            bits = SBP_MIC;
        else if (mask == 1 << SB_LINE_IN_VOL)
            bits = SBP_LINE;
        else if (mask == 1 << SB_CD_VOL)
            bits = SBP_CD;
        else
            return EINVAL;
        // The source and the input filter share this register and the whole of it is written, so
        // the filter bits are rebuilt from in_filter; leaving them out would change the filter
        // with every change of source.
        sbdsp_mix_write(sc, SBP_RECORD_SOURCE, bits | ifilter_bits(sc->in_filter));
        break;
    }
    default: {
        constexpr int allowed = 1 << SB_MIDI_VOL | 1 << SB_CD_VOL | 1 << SB_MIC_VOL | 1 << SB_LINE_IN_VOL;
        // Several sources may be on at once here, and an empty mask is accepted too, which turns
        // all of them off.
        if (mask & ~allowed) return EINVAL;
        int l = 0, r = 0;
        if (mask & 1 << SB_MIDI_VOL) l |= SB16P_SW_FM_L, r |= SB16P_SW_FM_R;
        if (mask & 1 << SB_LINE_IN_VOL) l |= SB16P_SW_LINE_L, r |= SB16P_SW_LINE_R;
        if (mask & 1 << SB_CD_VOL) l |= SB16P_SW_CD_L, r |= SB16P_SW_CD_R;
        if (mask & 1 << SB_MIC_VOL) l |= SB16P_SW_MIC, r |= SB16P_SW_MIC;
        // Exchanges the finished left and right switch sets, for a card flagged as having its
        // sides swapped.
        if (sc->sc_flags & SB_FLAG_LR_SWAPPED) {
            const int t = l;
            l = r;
            r = t;
        }
        sbdsp_mix_write(sc, SB16P_ISWITCH_L, l);
        sbdsp_mix_write(sc, SB16P_ISWITCH_R, r);
        break;
    }
    }
    // Reached only after the source was accepted, so a refused mask leaves the old selection for
    // sbdsp_mixer_get_port to report.
    sc->in_port = mask;
    return 0;
}

// Input switch bits of the four inputs with mute/swap devices: cd, mic,
// line, fmsynth.
struct inbits {
    uint8_t l, r;
};
// The order must match that of the mute and swap device numbers, which index this table as offsets
// from SB_CD_IN_MUTE and SB_CD_SWAP.
constexpr inbits kInputBits[4] = {
    {SB16P_SW_CD_L, SB16P_SW_CD_R},
    {SB16P_SW_MIC, SB16P_SW_MIC},
    {SB16P_SW_LINE_L, SB16P_SW_LINE_R},
    {SB16P_SW_FM_L, SB16P_SW_FM_R},
};
// Indexed by the offset from SB_CD_OUT_MUTE, so the order must follow those device numbers.
constexpr uint8_t kOutMuteBits[3] = {SB16P_SW_CD, SB16P_SW_MIC, SB16P_SW_LINE};

void sbdsp_write_input_switch(struct sb_state* sc, int input) {
    const inbits b = kInputBits[input];
    // Both bits of the input are cleared on both sides first, so that a change of swap leaves no
    // old route behind; the switches of the other inputs are kept.
    int l = sbdsp_mix_read(sc, SB16P_ISWITCH_L) & ~(b.l | b.r);
    int r = sbdsp_mix_read(sc, SB16P_ISWITCH_R) & ~(b.l | b.r);
    if (!sc->gain[SB_CD_IN_MUTE + input][SB_LEFT]) {
        // Swapped, the left side takes the input's right signal and the right side its left. The
        // microphone has the same bit in both places, so swapping it changes nothing.
        const bool swapped = sc->gain[SB_CD_SWAP + input][SB_LEFT] != 0;
        l |= swapped ? b.r : b.l;
        r |= swapped ? b.l : b.r;
    }
    sbdsp_mix_write(sc, SB16P_ISWITCH_L, l);
    sbdsp_mix_write(sc, SB16P_ISWITCH_R, r);
}

// Mono or stereo, for each mixer type.
bool is_stereo_dev(const struct sb_state* sc, int dev) {
    if (sc->sc_mixer_model == SBM_CT1335) return false;
    if (dev == SB_MIC_VOL || dev == SB_PCSPEAKER) return false;
    return true;
}

// Tells which devices carry a level on this mixer. The comparisons rely on the mixer models being
// numbered in ascending order; switches, enumerations and classes fall to the default.
bool has_value_dev(const struct sb_state* sc, int dev) {
    switch (dev) {
    case SB_MASTER_VOL:
    case SB_MIDI_VOL:
    case SB_CD_VOL:
    case SB_VOICE_VOL: return true;
    case SB_MIC_VOL:
    case SB_LINE_IN_VOL: return sc->sc_mixer_model >= SBM_CT1345;
    case SB_TREBLE:
    case SB_BASS: return sc->sc_mixer_model >= SBM_CT1XX5;
    case SB_PCSPEAKER:
    case SB_INPUT_GAIN:
    case SB_OUTPUT_GAIN: return sc->sc_mixer_model >= SBM_CT1XX5;
    default: return false;
    }
}

// A user gain rounded to what the register keeps.
uint8_t sb_round_gain(const struct sb_state* sc, int dev, int v) {
    int add, mask;
    // The addend is half of the lowest bit kept, so the value rounds to the nearest step. On an
    // SB16 mixer a level of 100 becomes 104. On the older ones it becomes 96, since 116 is cut to
    // a multiple of 32.
    if (sc->sc_mixer_model >= SBM_CT1XX5) {
        if (dev >= SB_PCSPEAKER && dev <= SB_OUTPUT_GAIN)
            add = 32, mask = 0xc0;
        else
            add = 4, mask = 0xf8;
    } else if (dev == SB_MIC_VOL) {
        add = 32, mask = 0xc0;
    } else {
        add = 16, mask = 0xe0;
    }
    v += add;
    // Without this cap a loud level would wrap to silence: 250 plus 16 is 266, which masked with
    // 0xe0 is 0. Capped at 255 it becomes 224.
    if (v > 0xff) v = 0xff;
    return static_cast<uint8_t>(v & mask);
}

// ---- Blocks.

void sbdsp_block(struct sb_state* sc, struct sbdsp_chan* ch) {
    // Reports the finished block before anything else. On the first call, from sbdsp_trigger, the
    // channel is idle and no block has ended, so the callback is skipped.
    if (ch->run != SB_IDLE && ch->intr != nullptr) ch->intr(ch->arg);
    const struct sbmode* m = ch->modep;
    if (sc->sc_model == SB_1) {
        // Single-cycle: every block is a command of its own.
        if (sbdsp_wdsp(sc, m->cmd) < 0 || sbdsp_wdsp(sc, ch->bcnt & 0xff) < 0 ||
            sbdsp_wdsp(sc, ch->bcnt >> 8 & 0xff) < 0)
            return;
        ch->run = SB_SINGLE;
        return;
    }
    // In auto-initialising mode the DSP repeats the block by itself, so later interrupts need
    // nothing beyond the callback.
    if (ch->run == SB_RUNNING) return;
    // The order of the bytes is fixed by the DSP. An SB16 takes the command, the mode and then the
    // count, low byte first; older chips are given the block size first and the start command
    // last. A count of 0x0fff goes out as 0xff, 0x0f.
    if (is_sb16(sc)) {
        if (sbdsp_wdsp(sc, m->cmd) < 0 || sbdsp_wdsp(sc, ch->bmode) < 0 ||
            sbdsp_wdsp(sc, ch->bcnt & 0xff) < 0 || sbdsp_wdsp(sc, ch->bcnt >> 8 & 0xff) < 0)
            return;
    } else {
        if (sbdsp_wdsp(sc, SB_DSP_BLOCKSIZE) < 0 || sbdsp_wdsp(sc, ch->bcnt & 0xff) < 0 ||
            sbdsp_wdsp(sc, ch->bcnt >> 8 & 0xff) < 0 || sbdsp_wdsp(sc, m->cmd) < 0)
            return;
    }
    // Set only when each byte was accepted. sbdsp_trigger reads a channel that is still idle as a
    // failed start.
    ch->run = SB_RUNNING;
}

void sbdsp_block_output(struct sb_state* sc) { sbdsp_block(sc, &sc->sc_o); }
void sbdsp_block_input(struct sb_state* sc) { sbdsp_block(sc, &sc->sc_i); }

// Stops a transfer, and does nothing on an idle channel, so it may be called twice. The DMA
// channel is aborted even when the DSP does not take the halt command, so memory is no longer
// touched.
int sbdsp_halt(struct sb_state* sc, struct sbdsp_chan* ch, const char* msg) {
    if (ch->run != SB_IDLE) {
        if (sbdsp_wdsp(sc, ch->modep->halt) < 0) kern::printf("%s", msg);
        _isa_dmaabort(dmastate(sc), ch->dmachan);
        ch->run = SB_IDLE;
    }
    return 0;
}

// Starts a stream in the mode that sbdsp_set_params stored in the channel; without one the row is
// null and the call is refused. param supplies just the channel count here. The DSP is told the
// format and rate first, then DMA is armed, and the block command comes last.
int sbdsp_trigger(struct sb_state* sc, struct sbdsp_chan* ch, bool play, void* start, void* end, int blksize,
                  void (*intr)(void*), void* arg, const struct audio_format_params* param) {
    const struct sbmode* m = ch->modep;
    if (m == nullptr || blksize <= 0) return EINVAL;
    const bool stereo = param->channels == 2;
    ch->intr = intr;
    ch->arg = arg;
    // Below the SB16 every interrupt comes as an 8-bit one, whatever the
    // transfer's width.
    void (*handler)(struct sb_state*) = play ? sbdsp_block_output : sbdsp_block_input;
    // The SB16 reports 8-bit and 16-bit transfers separately, so each width has a handler slot of
    // its own. Two streams can therefore run together when their widths differ, which
    // sbdsp_set_params arranges.
    if (is_sb16(sc) && m->precision == 16)
        sc->sc_intr16 = handler;
    else
        sc->sc_intr8 = handler;

    int bc = blksize;
    // The count is in units of the transfer. On an SB16, 4096 bytes of 16-bit data are 2048 words,
    // so bcnt becomes 2047. A Jazz on a channel up to 3 moves bytes, so the same block gives 4095.
    if (m->precision == 16 && (is_sb16(sc) || ch->dmachan > 3)) bc /= 2;
    // The count less one has to fit in two bytes, so the largest block is 0x10000 units, stored as
    // 0xffff.
    if (bc < 1 || bc > 0x10000) return EINVAL;
    ch->bcnt = bc - 1;

    if (is_pro_or_jazz(sc)) {
        if (play) {
            // Read first, so that the other bits of the register survive the change of the stereo
            // bit.
            const int v = sbdsp_mix_read(sc, SBP_STEREO);
            sbdsp_mix_write(sc, SBP_STEREO, stereo ? v | SBP_PLAY_STEREO : v & ~SBP_PLAY_STEREO);
            if (m->cmdchan != 0 && sbdsp_wdsp(sc, m->cmdchan) < 0) return EIO;
        } else {
            if (m->cmdchan != 0 && sbdsp_wdsp(sc, m->cmdchan) < 0) return EIO;
            // Keeps the chosen source and replaces the filter bits: stereo recording turns the
            // filter off, mono uses the stored setting.
            const int v = sbdsp_mix_read(sc, SBP_RECORD_SOURCE) & ~SBP_IFILTER_MASK;
            sbdsp_mix_write(sc, SBP_RECORD_SOURCE, v | (stereo ? SBP_FILTER_OFF : ifilter_bits(sc->in_filter)));
        }
    }
    if (is_sb16(sc)) {
        // The rate goes out high byte first, unlike the block count: 44100 is 0xac44 and is sent
        // as 0xac, 0x44.
        if (sbdsp_wdsp(sc, play ? SB_DSP16_OUTPUTRATE : SB_DSP16_INPUTRATE) < 0 ||
            sbdsp_wdsp(sc, ch->rate >> 8 & 0xff) < 0 || sbdsp_wdsp(sc, ch->rate & 0xff) < 0)
            return EIO;
    } else {
        // Older chips take a time constant instead of a rate; sbdsp_choose worked it out.
        if (sbdsp_wdsp(sc, SB_DSP_TIMECONST) < 0 || sbdsp_wdsp(sc, ch->tc) < 0) return EIO;
    }
    const bus_size_t len = static_cast<uint8_t*>(end) - static_cast<uint8_t*>(start);
    // DMA loops over the whole buffer while the DSP counts single blocks: a 16384-byte buffer with
    // 4096-byte blocks gives four interrupts per pass. It is armed before the DSP starts, so that
    // the first request for data is answered.
    const int err = _isa_dmastart(dmastate(sc), ch->dmachan, start, len, nullptr,
                                  ISADMA_MODE_LOOP | (play ? 0 : ISADMA_MODE_READ), BUS_DMA_NOWAIT);
    if (err != 0) return err;
    // Forces a real start in sbdsp_block, with no callback and no early return.
    ch->run = SB_IDLE;
    sbdsp_block(sc, ch);
    // Still idle means the DSP refused a byte of the start sequence, so the armed DMA is taken
    // back.
    if (ch->run == SB_IDLE) {
        _isa_dmaabort(dmastate(sc), ch->dmachan);
        return EIO;
    }
    return 0;
}

bool sbdsp_resume(device_t dv, const pmf_qual_t*) {
    auto* sc = static_cast<struct sb_state*>(device_private(dv));
    // The thread lock comes first: it may sleep, which is not allowed once the spin lock is held.
    mutex_enter(&sc->sc_lock);
    mutex_spin_enter(&sc->sc_intr_lock);
    sbdsp_mix_write(sc, SBP_MIX_RESET, 0);
    mutex_spin_exit(&sc->sc_intr_lock);
    mutex_exit(&sc->sc_lock);
    return true;
}

// One side of the parameters: the mode row and the filters that bring
// `p` to it.  `use_drq16_play` forces the 16-bit mono/stereo play row.
int sbdsp_choose(struct sb_state* sc, bool play, struct audio_format_params* p, stream_filter_list_t* fil,
                 struct sbdsp_chan* ch, bool force16) {
    // The mode tables end at SB_16, so higher models use its rows.
    const int model = sc->sc_model < SB_16 ? sc->sc_model : SB_16;
    // hw describes what the DSP will be given. It starts as the request and differs from it once a
    // conversion is needed.
    struct audio_format_params hw = *p;
    stream_filter_factory_t factory = nullptr;
    int precision = static_cast<int>(p->precision);
    bool sign = false;
    unsigned enc = p->encoding;
    if (enc == AUDIO_ENCODING_SLINEAR) enc = AUDIO_ENCODING_SLINEAR_LE;
    if (enc == AUDIO_ENCODING_ULINEAR) enc = AUDIO_ENCODING_ULINEAR_LE;
    // Byte order means nothing for single bytes, so 8-bit big-endian is folded into little-endian
    // and gets no swap filter.
    if (precision == 8 && enc == AUDIO_ENCODING_SLINEAR_BE) enc = AUDIO_ENCODING_SLINEAR_LE;
    if (precision == 8 && enc == AUDIO_ENCODING_ULINEAR_BE) enc = AUDIO_ENCODING_ULINEAR_LE;
    if (p->channels < 1 || p->channels > 2) return EINVAL;

    if (is_sb16(sc)) {
        switch (enc) {
        case AUDIO_ENCODING_ULAW:
        case AUDIO_ENCODING_ALAW:
            if (precision != 8) return EINVAL;
            // Companded play data is expanded to 16 bits, while recording is done in 8-bit
            // unsigned and then compressed. The two directions therefore use different widths, and
            // with them different DMA channels where the card has two.
            if (play) {
                factory = enc == AUDIO_ENCODING_ULAW ? mulaw_to_linear16 : alaw_to_linear16;
                hw.encoding = AUDIO_ENCODING_SLINEAR_LE;
                hw.precision = hw.validbits = 16;
                precision = 16;
                sign = true;
            } else {
                factory = enc == AUDIO_ENCODING_ULAW ? linear8_to_mulaw : linear8_to_alaw;
                hw.encoding = AUDIO_ENCODING_ULINEAR_LE;
            }
            break;
        case AUDIO_ENCODING_SLINEAR_BE:
            if (precision != 16) return EINVAL;
            factory = swap_bytes;
            hw.encoding = AUDIO_ENCODING_SLINEAR_LE;
            sign = true;
            break;
        case AUDIO_ENCODING_ULINEAR_BE:
            if (precision != 16) return EINVAL;
            factory = swap_bytes;
            hw.encoding = AUDIO_ENCODING_ULINEAR_LE;
            break;
        case AUDIO_ENCODING_SLINEAR_LE: sign = true; break;
        case AUDIO_ENCODING_ULINEAR_LE: break;
        default: return EINVAL;
        }
    } else {
        // Below the SB16 the DSP is fed 8-bit data unsigned and 16-bit data signed, so the other
        // forms need a filter. 16-bit requests are not refused here for each model: only SB_JAZZ
        // has 16-bit rows in this range, so the others fail in the row search.
        switch (enc) {
        case AUDIO_ENCODING_ULAW:
        case AUDIO_ENCODING_ALAW:
            if (precision != 8) return EINVAL;
            if (play)
                factory = enc == AUDIO_ENCODING_ULAW ? mulaw_to_linear8 : alaw_to_linear8;
            else
                factory = enc == AUDIO_ENCODING_ULAW ? linear8_to_mulaw : linear8_to_alaw;
            hw.encoding = AUDIO_ENCODING_ULINEAR_LE;
            break;
        case AUDIO_ENCODING_SLINEAR_LE:
            if (precision == 8) {
                factory = change_sign8;
                hw.encoding = AUDIO_ENCODING_ULINEAR_LE;
            }
            break;
        case AUDIO_ENCODING_SLINEAR_BE:
            factory = swap_bytes;
            hw.encoding = AUDIO_ENCODING_SLINEAR_LE;
            break;
        case AUDIO_ENCODING_ULINEAR_LE:
            if (precision == 16) {
                factory = change_sign16;
                hw.encoding = AUDIO_ENCODING_SLINEAR_LE;
            }
            break;
        case AUDIO_ENCODING_ULINEAR_BE:
            factory = swap_bytes_change_sign16;
            hw.encoding = AUDIO_ENCODING_SLINEAR_LE;
            break;
        default: return EINVAL;
        }
    }
    if (force16) {
        // Play moved to the 16-bit channel: 8-bit data is widened.
        if (precision == 8) {
            // The filter already chosen was set up for 8-bit output, so the widening is not
            // stacked on it and the request is refused. Data that is already 16 bits wide passes
            // through unchanged.
            if (factory != nullptr) return EINVAL;
            factory = linear8_to_linear16;
            hw.encoding = AUDIO_ENCODING_SLINEAR_LE;
            hw.precision = hw.validbits = 16;
            precision = 16;
            sign = true;
        }
    }
    const struct sbmode* m = play ? sbpmodes : sbrmodes;
    // The loop has no work of its own: it stops at the first row that fits, or at the end marker.
    for (; m->model != 0xffff; m++)
        if (m->model == model && m->channels == p->channels && m->precision == precision &&
            p->sample_rate >= m->lowrate && p->sample_rate <= m->highrate)
            break;
    // Nothing in ch or *p has been changed up to here, so an unsupported format leaves the earlier
    // setting in place.
    if (m->model == 0xffff) return EINVAL;

    unsigned rate = p->sample_rate;
    int tc = 0;
    uint8_t bmode = 0;
    if (is_sb16(sc)) {
        if (sign) bmode |= SB_DSP16_SIGNED;
        if (p->channels == 2) bmode |= SB_DSP16_STEREO;
    } else {
        // The time constant counts whole microseconds per byte sample, so the rate gets rounded.
        // Mono 11025 Hz gives a period of 90, tc 166 and a real rate of 11111; stereo 22050 gives
        // 22, tc 234 and 22727. The row limits keep the divisor above zero and, with 4000 as the
        // lowest rate, tc at 6 or more.
        const unsigned period = 1000000 / (p->channels * p->sample_rate);
        tc = 256 - static_cast<int>(period);
        rate = 1000000 / period / p->channels;
    }
    ch->modep = m;
    ch->rate = rate;
    ch->tc = tc;
    ch->bmode = bmode;
    // The width picks the channel. sbmatch makes both numbers equal on cards that have just one.
    ch->dmachan = m->precision == 16 ? sc->sc_drq16 : sc->sc_drq8;
    // The caller gets the rate the chip really runs at, and the filter is given the same one.
    p->sample_rate = rate;
    if (factory != nullptr) {
        hw.sample_rate = rate;
        fil->append(fil, factory, &hw);
    }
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
    fill_name(&dip->un.v.units, "volume");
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

void devinfo_class(struct mixer_device_info* dip, const char* name, int cls) {
    dip->type = AUDIO_MIXER_CLASS;
    dip->mixer_class = cls;
    fill_name(&dip->label, name);
}

}  // namespace

// ---- DSP access.

int sbdsp_wdsp(struct sb_state* sc, int v) {
    // Sends one byte once the DSP is free. Callers join the bytes of a command with ||, so the
    // first timeout ends the sequence.
    for (int i = 0; i < kDspPolls; i++) {
        if ((rd(sc, SBP_DSP_WRITE) & SB_DSP_BUSY) == 0) {
            wr(sc, SBP_DSP_WRITE, static_cast<uint8_t>(v));
            delay(10);
            return 0;
        }
        delay(10);
    }
    ++sbdsp_wtimeouts;
    return -1;
}

int sbdsp_rdsp(struct sb_state* sc) {
    // A byte read is between 0 and 255, so -1 can only mean that the DSP stayed silent.
    for (int i = 0; i < kDspPolls; i++) {
        if (rd(sc, SBP_DSP_RSTAT) & SB_DSP_READY) {
            const int c = rd(sc, SBP_DSP_READ);
            delay(10);
            return c;
        }
        delay(10);
    }
    ++sbdsp_rtimeouts;
    return -1;
}

// Pulses the reset line and waits for the DSP's ready byte; a timeout counts as failure, since -1
// is not SB_MAGIC. Both channels are marked idle, so a later sbdsp_halt finds nothing to stop.
int sbdsp_reset(struct sb_state* sc) {
    sc->sc_o.run = sc->sc_i.run = SB_IDLE;
    wr(sc, SBP_DSP_RESET, 1);
    delay(10);
    wr(sc, SBP_DSP_RESET, 0);
    delay(30);
    return sbdsp_rdsp(sc) == SB_MAGIC ? 0 : -1;
}

// The register number is latched first and the data port then refers to it. Another mixer access
// between the two writes would redirect the value, and on an SB16 sbdsp_intr makes such accesses,
// so callers that can race with it hold sc_intr_lock.
void sbdsp_mix_write(struct sb_state* sc, int reg, int val) {
    wr(sc, SBP_MIXER_ADDR, static_cast<uint8_t>(reg));
    delay(20);
    wr(sc, SBP_MIXER_DATA, static_cast<uint8_t>(val));
    delay(30);
}

// Selects the register in the same way as sbdsp_mix_write and has the same need for the two steps
// to stay together.
int sbdsp_mix_read(struct sb_state* sc, int reg) {
    wr(sc, SBP_MIXER_ADDR, static_cast<uint8_t>(reg));
    delay(20);
    const int v = rd(sc, SBP_MIXER_DATA);
    delay(30);
    return v;
}

// ---- Probe and attach.

int sbmatch(struct sb_state* sc, const char* name) {
    sc->sc_model = SB_UNK;
    sc->sc_mixer_model = SBM_NONE;
    // The reset comes first because nothing else can be asked of a DSP that does not answer it.
    if (sbdsp_reset(sc) != 0) return 0;
    // The Jazz16 probe is made only when the configuration flag asks for it. It runs sbversion
    // itself, so the model is set either way.
    if (sc->sc_flags & SB_FLAG_JAZZ16)
        (void)sbdsp_jazz16_probe(sc);
    else
        sbversion(sc);
    if (sc->sc_model == SB_UNK) return 0;

    // Models from the Pro upward may use channel 0, 1 or 3, and earlier ones just channel 1. A
    // value of -1, for no channel, fails both tests.
    if (sc->sc_model >= SB_PRO ? sc->sc_drq8 != 0 && sc->sc_drq8 != 1 && sc->sc_drq8 != 3 : sc->sc_drq8 != 1) {
        kern::printf("%s: configured DMA chan %d invalid\n", name, sc->sc_drq8);
        return 0;
    }
    // A channel below 4 is no 16-bit channel, so it is dropped here, and further down the 8-bit
    // channel stands in for it.
    if (sc->sc_drq16 >= 0 && sc->sc_drq16 < 4) sc->sc_drq16 = -1;
    if (sc->sc_model <= SB_JAZZ) {
        sc->sc_drq16 = sc->sc_drq8;
    } else {
        if (sc->sc_drq16 == -1) sc->sc_drq16 = sc->sc_drq8;
        switch (sc->sc_drq16) {
        case 0:
        case 1:
        case 3:
        case 5:
        case 6:
        case 7: break;
        default:
            kern::printf("%s: configured DMA chan %d invalid\n", name, sc->sc_drq16);
            return 0;
        }
    }
    bool irq_ok;
    // The two groups allow different lines: IRQ 3 passes just up to SB_2x, 10 and 15 just above
    // it.
    if (sc->sc_model <= SB_2x)
        irq_ok = sc->sc_irq == 3 || sc->sc_irq == 5 || sc->sc_irq == 7 || sc->sc_irq == 9;
    else
        irq_ok = sc->sc_irq == 5 || sc->sc_irq == 7 || sc->sc_irq == 9 || sc->sc_irq == 10 || sc->sc_irq == 15;
    if (!irq_ok) {
        kern::printf("%s: configured irq %d invalid\n", name, sc->sc_irq);
        return 0;
    }
    // For other SB16 cards the driver writes the chosen lines into the card's setup registers; a
    // card already set up by PnP skips this.
    if (is_sb16(sc) && !sc->sc_isapnp) {
        // IRQ 15 passes the list above but has no bit in the SB16 setup register, so it is refused
        // here.
        if (sc->sc_irq > 10) {
            kern::printf("%s: Cannot handle irq %d\n", name, sc->sc_irq);
            return 0;
        }
        if (sc->sc_drq16 > 7) {
            kern::printf("%s: Cannot handle drq16 %d\n", name, sc->sc_drq16);
            return 0;
        }
        if (sc->sc_drq8 > 7) {
            kern::printf("%s: Cannot handle drq8 %d\n", name, sc->sc_drq8);
            return 0;
        }
        // One bit for each channel in use: 16-bit channel 5 and 8-bit channel 1 give 0x20 | 0x02 =
        // 0x22. When both numbers are the same, one bit remains.
        const int w = sb16_drq_code(sc->sc_drq16) | sb16_drq_code(sc->sc_drq8);
        sbdsp_mix_write(sc, SB16P_DMA_SETUP, w);
        // Reading the register back shows whether the card accepted the choice. Going on after a
        // mismatch would leave the driver waiting on a channel the card does not use.
        const int x = sbdsp_mix_read(sc, SB16P_DMA_SETUP) & SB16P_DMA_MASK;
        if (x != w) {
            kern::printf("%s: setting drq mask %02x failed, got %02x\n", name, w, x);
            return 0;
        }
        // The interrupt is written and checked in the same way; IRQ 10 gives 0x08.
        const int wi = sb16_irq_code(sc->sc_irq);
        sbdsp_mix_write(sc, SB16P_IRQ_SETUP, wi);
        const int xi = sbdsp_mix_read(sc, SB16P_IRQ_SETUP) & SB16P_IRQ_MASK;
        if (xi != wi) {
            kern::printf("%s: setting irq mask %02x failed, got %02x\n", name, wi, xi);
            return 0;
        }
    }
    return 1;
}

void sbdsp_attach(struct sb_state* sc) {
    if (sc->sc_open != SB_OPEN_MIDI) sc->in_port = 1 << SB_MIC_VOL;
    if (sc->sc_mixer_model != SBM_NONE) {
        sbdsp_mix_write(sc, SBP_MIX_RESET, 0);
        for (int i = 0; i < SB_NDEVS; i++) {
            // The microphone, the line input and the switches start at 0 and the rest at the
            // middle, 128. On a CT1345 mixer that middle level is written as 0x88.
            const uint8_t v = (i == SB_MIC_VOL || i == SB_LINE_IN_VOL || i >= SB_CD_IN_MUTE) ? 0 : 128;
            sc->gain[i][SB_LEFT] = sc->gain[i][SB_RIGHT] = v;
            sbdsp_set_mixer_gain(sc, i);
        }
        sc->in_filter = 0;
    }
    aprint_normal(": dsp v%d.%02d%s\n", SBVER_MAJOR(sc->sc_version), SBVER_MINOR(sc->sc_version),
                  sc->sc_model == SB_JAZZ ? ": <Jazz16>" : "");
    // Two directions at once need an SB16 with two different channels. One that fell back to a
    // single channel in sbmatch is half duplex.
    sc->sc_fullduplex = is_sb16(sc) && sc->sc_drq8 != -1 && sc->sc_drq16 != -1 && sc->sc_drq8 != sc->sc_drq16;

    struct isadma_state* ids = dmastate(sc);
    if (sc->sc_drq8 != -1) {
        sc->sc_drq8_maxsize = _isa_dmamaxsize(ids, sc->sc_drq8);
        if (_isa_dmamap_create(ids, sc->sc_drq8, sc->sc_drq8_maxsize, BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW) != 0) {
            aprint_error_dev(sc->sc_dev, "can't create map for drq %d\n", sc->sc_drq8);
            return;
        }
    }
    // A shared channel already has its map from the step above and must not get a second one; only
    // its size is copied.
    if (sc->sc_drq16 != -1 && sc->sc_drq16 != sc->sc_drq8) {
        sc->sc_drq16_maxsize = _isa_dmamaxsize(ids, sc->sc_drq16);
        if (_isa_dmamap_create(ids, sc->sc_drq16, sc->sc_drq16_maxsize, BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW) != 0) {
            aprint_error_dev(sc->sc_dev, "can't create map for drq %d\n", sc->sc_drq16);
            return;
        }
    } else {
        sc->sc_drq16_maxsize = sc->sc_drq8_maxsize;
    }
    if (!pmf_device_register(sc->sc_dev, nullptr, sbdsp_resume))
        aprint_error_dev(sc->sc_dev, "couldn't establish power handler\n");
}

int sbdsp_intr(void* arg) {
    auto* sc = static_cast<struct sb_state*>(arg);
    mutex_spin_enter(&sc->sc_intr_lock);
    int irq;
    if (is_sb16(sc)) {
        // The SB16 tells which of its parts interrupted. When none did, 0 is returned so that
        // another handler on the line can have it.
        irq = sbdsp_mix_read(sc, SB16P_IRQ_STATUS);
        if ((irq & (SB16P_IRQ_STATUS_8 | SB16P_IRQ_STATUS_16 | SB16P_IRQ_STATUS_MPU)) == 0) {
            mutex_spin_exit(&sc->sc_intr_lock);
            return 0;
        }
        sc->sc_interrupts++;
    } else {
        sc->sc_interrupts++;
        delay(10);
        // Older cards have no status register to ask, so the interrupt is taken as an 8-bit one,
        // which is the slot where sbdsp_trigger put their handler.
        irq = SB16P_IRQ_STATUS_8;
    }
    // The read of the status port acknowledges the interrupt before the handler runs; it happens
    // even without a handler, or the line would stay raised. The 16-bit case uses its own port,
    // and one call can serve both.
    if (irq & SB16P_IRQ_STATUS_8) {
        (void)rd(sc, SBP_DSP_RSTAT);
        if (sc->sc_intr8 != nullptr) sc->sc_intr8(sc);
    }
    if (irq & SB16P_IRQ_STATUS_16) {
        (void)rd(sc, SBP_DSP_IRQACK16);
        if (sc->sc_intr16 != nullptr) sc->sc_intr16(sc);
    }
    mutex_spin_exit(&sc->sc_intr_lock);
    return 1;
}

// ---- Audio entries.

int sbdsp_open(void* addr, int) {
    auto* sc = static_cast<struct sb_state*>(addr);
    // One opener at a time: the channels, handlers and modes in the softc exist once per card.
    if (sc->sc_open != SB_OPEN_NONE) return EBUSY;
    struct isadma_state* ids = dmastate(sc);
    if (sc->sc_drq8 != -1 && _isa_drq_alloc(ids, sc->sc_drq8) != 0) return EBUSY;
    // When both widths share a channel it is claimed once, and the releases below and in
    // sbdsp_close follow the same test.
    const bool two = sc->sc_drq16 != -1 && sc->sc_drq16 != sc->sc_drq8;
    if (two && _isa_drq_alloc(ids, sc->sc_drq16) != 0) {
        if (sc->sc_drq8 != -1) (void)_isa_drq_free(ids, sc->sc_drq8);
        return EBUSY;
    }
    // A DSP that fails its reset gives back each channel claimed above, so that a later open can
    // try again.
    if (sbdsp_reset(sc) != 0) {
        if (sc->sc_drq8 != -1) (void)_isa_drq_free(ids, sc->sc_drq8);
        if (two) (void)_isa_drq_free(ids, sc->sc_drq16);
        return EIO;
    }
    sc->sc_open = SB_OPEN_AUDIO;
    // Handlers come with the next trigger; until then sbdsp_intr acknowledges interrupts and calls
    // nothing.
    sc->sc_intr8 = sc->sc_intr16 = nullptr;
    if (is_pro_or_jazz(sc)) (void)sbdsp_wdsp(sc, SB_DSP_RECORD_MONO);
    return 0;
}

void sbdsp_close(void* addr) {
    auto* sc = static_cast<struct sb_state*>(addr);
    (void)sbdsp_wdsp(sc, SB_DSP_SPKR_OFF);
    sc->spkr_state = 0;
    sbdsp_pause(sc);
    sc->sc_intr8 = sc->sc_intr16 = nullptr;
    struct isadma_state* ids = dmastate(sc);
    if (sc->sc_drq8 != -1) (void)_isa_drq_free(ids, sc->sc_drq8);
    // Tested exactly as in sbdsp_open, so a shared channel is not freed twice.
    if (sc->sc_drq16 != -1 && sc->sc_drq16 != sc->sc_drq8) (void)_isa_drq_free(ids, sc->sc_drq16);
    sc->sc_open = SB_OPEN_NONE;
}

int sbdsp_query_encoding(void* addr, struct audio_encoding_desc* fp) {
    auto* sc = static_cast<struct sb_state*>(addr);
    // The SB16 handles both signs itself; older chips need a sign filter from sbdsp_choose, which
    // is reported as emulation.
    const int emul = is_sb16(sc) ? 0 : AUDIO_ENCODINGFLAG_EMULATED;
    struct row {
        const char* name;
        int encoding, precision, flags;
    };
    const row rows[] = {
        {"ulinear", AUDIO_ENCODING_ULINEAR, 8, 0},
        {"mulaw", AUDIO_ENCODING_ULAW, 8, AUDIO_ENCODINGFLAG_EMULATED},
        {"alaw", AUDIO_ENCODING_ALAW, 8, AUDIO_ENCODINGFLAG_EMULATED},
        {"slinear", AUDIO_ENCODING_SLINEAR, 8, emul},
        {"slinear_le", AUDIO_ENCODING_SLINEAR_LE, 16, 0},
        {"ulinear_le", AUDIO_ENCODING_ULINEAR_LE, 16, emul},
        {"slinear_be", AUDIO_ENCODING_SLINEAR_BE, 16, AUDIO_ENCODINGFLAG_EMULATED},
        {"ulinear_be", AUDIO_ENCODING_ULINEAR_BE, 16, AUDIO_ENCODINGFLAG_EMULATED},
    };
    // The first four rows are the 8-bit ones, so cutting the count hides the 16-bit formats from
    // models below SB_JAZZ. A new row has to keep that split.
    const int n = sc->sc_model < SB_JAZZ ? 4 : 8;
    if (fp->index < 0 || fp->index >= n) return EINVAL;
    const row& r = rows[fp->index];
    strlcpy(fp->name, r.name, sizeof fp->name);
    fp->encoding = r.encoding;
    fp->precision = r.precision;
    fp->flags = r.flags;
    return 0;
}

int sbdsp_set_params(void* addr, int setmode, int usemode, struct audio_format_params* play,
                     struct audio_format_params* rec, stream_filter_list_t* pfil, stream_filter_list_t* rfil) {
    auto* sc = static_cast<struct sb_state*>(addr);
    if (sc->sc_open == SB_OPEN_MIDI) return EBUSY;
    // usemode says which directions are in use, setmode which are being set now. Sharing has to be
    // judged by the first, since the other direction may have been set by an earlier call.
    const bool both = (usemode & (AUMODE_PLAY | AUMODE_RECORD)) == (AUMODE_PLAY | AUMODE_RECORD);
    if (!is_sb16(sc) && sc->sc_fullduplex && both) {
        // One clock serves both directions: the side being set wins.
        if ((setmode & (AUMODE_PLAY | AUMODE_RECORD)) == (AUMODE_PLAY | AUMODE_RECORD)) {
            if (play->sample_rate != rec->sample_rate) return EINVAL;
        } else if (setmode & AUMODE_PLAY) {
            rec->sample_rate = play->sample_rate;
            setmode |= AUMODE_RECORD;
        } else if (setmode & AUMODE_RECORD) {
            play->sample_rate = rec->sample_rate;
            setmode |= AUMODE_PLAY;
        }
    }
    // Each side replaces its mode in the softc only if its request can be met, and also returns
    // the real rate to the caller.
    if ((setmode & AUMODE_PLAY) && play != nullptr) {
        const int err = sbdsp_choose(sc, true, play, pfil, &sc->sc_o, false);
        if (err != 0) return err;
    }
    if ((setmode & AUMODE_RECORD) && rec != nullptr) {
        const int err = sbdsp_choose(sc, false, rec, rfil, &sc->sc_i, false);
        if (err != 0) return err;
    }
    // Both directions have landed on one DMA channel, which cannot serve two streams. With
    // channels 1 and 5 and 8-bit data both ways, play is widened to 16 bits and goes to 5 while
    // recording stays on 1.
    if (sc->sc_fullduplex && both && sc->sc_o.modep != nullptr && sc->sc_i.modep != nullptr &&
        sc->sc_o.dmachan == sc->sc_i.dmachan) {
        // Widening helps only when the clash is on the 8-bit channel. Two 16-bit streams cannot be
        // parted this way, nor can play be moved without its parameters.
        if (sc->sc_o.dmachan != sc->sc_drq8 || play == nullptr) return EINVAL;
        // Play goes over to the 16-bit channel; the filters chosen for it
        // above are replaced.
        pfil->req_size = 0;
        const int err = sbdsp_choose(sc, true, play, pfil, &sc->sc_o, true);
        if (err != 0) return err;
        if (sc->sc_o.dmachan == sc->sc_i.dmachan) return EINVAL;
    }
    return 0;
}

// Rounds down to a multiple of 4 bytes, one 16-bit stereo frame: 1023 becomes 1020. A size below 4
// becomes 0, which sbdsp_trigger refuses.
int sbdsp_round_blocksize(void*, int blk, int, const struct audio_format_params*) { return blk & ~3; }

int sbdsp_halt_output(void* addr) {
    auto* sc = static_cast<struct sb_state*>(addr);
    return sbdsp_halt(sc, &sc->sc_o, "sbdsp_halt_output: failed to halt\n");
}

int sbdsp_halt_input(void* addr) {
    auto* sc = static_cast<struct sb_state*>(addr);
    return sbdsp_halt(sc, &sc->sc_i, "sbdsp_halt_input: failed to halt\n");
}

int sbdsp_speaker_ctl(void* addr, int newstate) {
    auto* sc = static_cast<struct sb_state*>(addr);
    if (sc->sc_open == SB_OPEN_MIDI) return EBUSY;
    // The DSP is told only about a real change, so repeated calls cost neither a command nor the
    // pause. The pause can sleep and drops the caller's lock meanwhile.
    if (newstate != 0 && sc->spkr_state == 0) {
        (void)sbdsp_wdsp(sc, SB_DSP_SPKR_ON);
        sbdsp_pause(sc);
    } else if (newstate == 0 && sc->spkr_state != 0) {
        (void)sbdsp_wdsp(sc, SB_DSP_SPKR_OFF);
        sbdsp_pause(sc);
    }
    sc->spkr_state = newstate != 0;
    return 0;
}

int sb_getdev(void* addr, struct audio_device_name* retp) {
    auto* sc = static_cast<struct sb_state*>(addr);
    strlcpy(retp->name, sc->sc_model == SB_JAZZ ? "MV Jazz16" : "SoundBlaster", sizeof retp->name);
    kern::snprintf(retp->version, sizeof retp->version, "%d.%02d", SBVER_MAJOR(sc->sc_version),
                   SBVER_MINOR(sc->sc_version));
    // The range test keeps a model without a name from reading past the table.
    strlcpy(retp->config, sc->sc_model >= 0 && sc->sc_model < SB_NMODELS ? sbdsp_model_names[sc->sc_model] : "??",
            sizeof retp->config);
    return 0;
}

int sbdsp_mixer_set_port(void* addr, struct mixer_control* cp) {
    auto* sc = static_cast<struct sb_state*>(addr);
    if (sc->sc_open == SB_OPEN_MIDI) return EBUSY;
    if (sc->sc_mixer_model == SBM_NONE) return EINVAL;
    if (cp->dev < 0 || cp->dev >= SB_NDEVS) return EINVAL;
    const bool sb16 = sc->sc_mixer_model >= SBM_CT1XX5;
    // Held over the whole change: many cases read a register, alter some bits and write it back,
    // and the interrupt handler uses the same address port.
    mutex_spin_enter(&sc->sc_intr_lock);
    int err = 0;
    const int dev = cp->dev;
    if (dev == SB_RECORD_SOURCE) {
        if (sb16) {
            if (cp->type != AUDIO_MIXER_SET)
                err = EINVAL;
            else
                err = sbdsp_set_in_ports(sc, cp->un.mask);
        } else if (cp->type != AUDIO_MIXER_ENUM || cp->un.ord < 0 || cp->un.ord >= 31) {
            err = EINVAL;
        } else {
            // ord is a device number, as sbdsp_mixer_query_devinfo hands it out, and becomes a
            // one-bit mask. The limit of 31 keeps the shift inside a positive int.
            err = sbdsp_set_in_ports(sc, 1 << cp->un.ord);
        }
    } else if ((dev == SB_TREBLE || dev == SB_BASS) && sc->sc_mixer_model == SBM_CT1345) {
        if (cp->type != AUDIO_MIXER_ENUM) {
            err = EINVAL;
        } else {
            // There is one filter setting for two switches. Turning one on replaces the other, and
            // turning one off has an effect only if it is the one in force.
            if (cp->un.ord)
                sc->in_filter = dev == SB_TREBLE ? SBP_IFILTER_HIGH : SBP_IFILTER_LOW;
            else if (sc->in_filter == (dev == SB_TREBLE ? SBP_IFILTER_HIGH : SBP_IFILTER_LOW))
                sc->in_filter = 0;
            const int v = sbdsp_mix_read(sc, SBP_RECORD_SOURCE) & ~SBP_IFILTER_MASK;
            sbdsp_mix_write(sc, SBP_RECORD_SOURCE, v | ifilter_bits(sc->in_filter));
        }
    } else if (dev == SB_AGC) {
        if (!sb16 || cp->type != AUDIO_MIXER_ENUM)
            err = EINVAL;
        else
            sbdsp_mix_write(sc, SB16P_AGC, cp->un.ord & 1);
        // Kept in the left gain because sbdsp_mixer_get_port answers from memory and does not read
        // the chip.
        if (err == 0) sc->gain[dev][SB_LEFT] = cp->un.ord & 1;
    } else if (dev >= SB_CD_IN_MUTE && dev <= SB_MIDI_SWAP) {
        if (!sb16 || cp->type != AUDIO_MIXER_ENUM) {
            err = EINVAL;
        } else {
            sc->gain[dev][SB_LEFT] = cp->un.ord != 0;
            // Mute and swap numbers are both reduced to an input from 0 to 3; the switch registers
            // are then rebuilt from both stored settings.
            sbdsp_write_input_switch(sc, dev >= SB_CD_SWAP ? dev - SB_CD_SWAP : dev - SB_CD_IN_MUTE);
        }
    } else if (dev >= SB_CD_OUT_MUTE && dev <= SB_LINE_OUT_MUTE) {
        if (!sb16 || cp->type != AUDIO_MIXER_ENUM) {
            err = EINVAL;
        } else {
            sc->gain[dev][SB_LEFT] = cp->un.ord != 0;
            const uint8_t bits = kOutMuteBits[dev - SB_CD_OUT_MUTE];
            const int v = sbdsp_mix_read(sc, SB16P_OSWITCH);
            // A set bit lets the source through, so muting clears it.
            sbdsp_mix_write(sc, SB16P_OSWITCH, cp->un.ord ? v & ~bits : v | bits);
        }
    } else if (has_value_dev(sc, dev)) {
        const int n = cp->un.value.num_channels;
        // A mono device accepts one level, a stereo device one or two.
        if (cp->type != AUDIO_MIXER_VALUE || n < 1 || n > (is_stereo_dev(sc, dev) ? 2 : 1)) {
            err = EINVAL;
        } else {
            // The rounded level is what gets stored, so a later read returns the value in effect
            // and not the one asked for. A single level is used for both sides.
            const uint8_t l = sb_round_gain(sc, dev, cp->un.value.level[0]);
            const uint8_t r = n == 2 ? sb_round_gain(sc, dev, cp->un.value.level[1]) : l;
            sc->gain[dev][SB_LEFT] = l;
            sc->gain[dev][SB_RIGHT] = r;
            sbdsp_set_mixer_gain(sc, dev);
        }
    } else {
        err = EINVAL;
    }
    mutex_spin_exit(&sc->sc_intr_lock);
    return err;
}

int sbdsp_mixer_get_port(void* addr, struct mixer_control* cp) {
    auto* sc = static_cast<struct sb_state*>(addr);
    if (sc->sc_open == SB_OPEN_MIDI) return EBUSY;
    if (sc->sc_mixer_model == SBM_NONE) return EINVAL;
    if (cp->dev < 0 || cp->dev >= SB_NDEVS) return EINVAL;
    const bool sb16 = sc->sc_mixer_model >= SBM_CT1XX5;
    const int dev = cp->dev;
    int err = 0;
    mutex_spin_enter(&sc->sc_intr_lock);
    if (dev == SB_RECORD_SOURCE) {
        if (sb16) {
            cp->un.mask = sc->in_port;
        } else {
            // The reverse of the shift used when setting: the position of the one set bit is the
            // device number.
            int ord = 0;
            while (ord < 31 && !(sc->in_port & 1 << ord)) ord++;
            cp->un.ord = ord;
        }
    } else if ((dev == SB_TREBLE || dev == SB_BASS) && sc->sc_mixer_model == SBM_CT1345) {
        cp->un.ord = sc->in_filter == (dev == SB_TREBLE ? SBP_IFILTER_HIGH : SBP_IFILTER_LOW);
    } else if (sb16 && dev >= SB_AGC && dev != SB_EQUALIZATION_CLASS) {
        // The switches are kept in the left gain slot; the equalization class lies in the same
        // range of numbers but has no value to read.
        cp->un.ord = sc->gain[dev][SB_LEFT];
    } else if (has_value_dev(sc, dev)) {
        const int n = cp->un.value.num_channels;
        // The caller says how many levels it wants. Asking for one on a stereo device returns the
        // left side.
        if (n == 1) {
            cp->un.value.level[0] = sc->gain[dev][SB_LEFT];
        } else if (n == 2 && is_stereo_dev(sc, dev)) {
            cp->un.value.level[0] = sc->gain[dev][SB_LEFT];
            cp->un.value.level[1] = sc->gain[dev][SB_RIGHT];
        } else {
            err = EINVAL;
        }
    } else {
        err = EINVAL;
    }
    mutex_spin_exit(&sc->sc_intr_lock);
    return err;
}

int sbdsp_mixer_query_devinfo(void* addr, struct mixer_device_info* dip) {
    auto* sc = static_cast<struct sb_state*>(addr);
    const int mix = sc->sc_mixer_model;
    if (mix == SBM_NONE) return ENXIO;
    const int idx = dip->index;
    const bool sb16 = mix >= SBM_CT1XX5;
    // Both links start out empty; the mute and swap entries below set prev to the device they
    // belong to.
    dip->next = dip->prev = AUDIO_MIXER_LAST;
    // The switches go from what each mixer has to what the richest one adds, with an exit between
    // them, so a device is reported only where the hardware has it.
    switch (idx) {
    case SB_MASTER_VOL: devinfo_value(dip, "master", SB_OUTPUT_CLASS, mix == SBM_CT1335 ? 1 : 2); return 0;
    case SB_MIDI_VOL: devinfo_value(dip, "fmsynth", SB_INPUT_CLASS, mix == SBM_CT1335 ? 1 : 2); return 0;
    case SB_CD_VOL: devinfo_value(dip, "cd", SB_INPUT_CLASS, mix == SBM_CT1335 ? 1 : 2); return 0;
    case SB_VOICE_VOL: devinfo_value(dip, "dac", SB_INPUT_CLASS, mix == SBM_CT1335 ? 1 : 2); return 0;
    case SB_OUTPUT_CLASS: devinfo_class(dip, "outputs", SB_OUTPUT_CLASS); return 0;
    case SB_RECORD_CLASS: devinfo_class(dip, "record", SB_RECORD_CLASS); return 0;
    case SB_INPUT_CLASS: devinfo_class(dip, "inputs", SB_INPUT_CLASS); return 0;
    default: break;
    }
    if (mix == SBM_CT1335) return ENXIO;
    switch (idx) {
    case SB_MIC_VOL: devinfo_value(dip, "mic", SB_INPUT_CLASS, 1); return 0;
    case SB_LINE_IN_VOL: devinfo_value(dip, "line", SB_INPUT_CLASS, 2); return 0;
    case SB_RECORD_SOURCE:
        dip->mixer_class = SB_RECORD_CLASS;
        fill_name(&dip->label, "source");
        // The older mixers record from one source at a time, so the choice is an enumeration; an
        // SB16 can mix several and offers a set of masks. Both are built from device numbers,
        // which is what sbdsp_set_in_ports expects back.
        if (!sb16) {
            dip->type = AUDIO_MIXER_ENUM;
            dip->un.e.num_mem = 3;
            fill_name(&dip->un.e.member[0].label, "mic");
            dip->un.e.member[0].ord = SB_MIC_VOL;
            fill_name(&dip->un.e.member[1].label, "cd");
            dip->un.e.member[1].ord = SB_CD_VOL;
            fill_name(&dip->un.e.member[2].label, "line");
            dip->un.e.member[2].ord = SB_LINE_IN_VOL;
        } else {
            dip->type = AUDIO_MIXER_SET;
            dip->un.s.num_mem = 4;
            fill_name(&dip->un.s.member[0].label, "mic");
            dip->un.s.member[0].mask = 1 << SB_MIC_VOL;
            fill_name(&dip->un.s.member[1].label, "cd");
            dip->un.s.member[1].mask = 1 << SB_CD_VOL;
            fill_name(&dip->un.s.member[2].label, "line");
            dip->un.s.member[2].mask = 1 << SB_LINE_IN_VOL;
            fill_name(&dip->un.s.member[3].label, "fmsynth");
            dip->un.s.member[3].mask = 1 << SB_MIDI_VOL;
        }
        return 0;
    case SB_TREBLE:
    case SB_BASS: {
        const char* name = idx == SB_TREBLE ? "treble" : "bass";
        // The same two devices are stereo tone levels on a CT1745 but switches for the input
        // filter on a CT1345.
        if (mix == SBM_CT1745)
            devinfo_value(dip, name, SB_EQUALIZATION_CLASS, 2);
        else
            devinfo_onoff(dip, name, SB_INPUT_CLASS);
        return 0;
    }
    default: break;
    }
    if (!sb16) return ENXIO;
    switch (idx) {
    case SB_PCSPEAKER: devinfo_value(dip, "pc_speaker", SB_INPUT_CLASS, 1); return 0;
    case SB_INPUT_GAIN: devinfo_value(dip, "input", SB_INPUT_CLASS, 2); return 0;
    case SB_OUTPUT_GAIN: devinfo_value(dip, "output", SB_OUTPUT_CLASS, 2); return 0;
    case SB_AGC: devinfo_onoff(dip, "agc", SB_INPUT_CLASS); return 0;
    case SB_EQUALIZATION_CLASS: devinfo_class(dip, "equalization", SB_EQUALIZATION_CLASS); return 0;
    default: break;
    }
    if (idx >= SB_CD_IN_MUTE && idx <= SB_MIDI_SWAP) {
        devinfo_onoff(dip, idx <= SB_MIDI_IN_MUTE ? "mute" : "swap", SB_INPUT_CLASS);
        static const int parents[4] = {SB_CD_VOL, SB_MIC_VOL, SB_LINE_IN_VOL, SB_MIDI_VOL};
        // Mutes and swaps are two runs of four in the same input order, so the remainder finds the
        // parent: offset 1 and offset 5 both lead to the microphone.
        dip->prev = parents[(idx - SB_CD_IN_MUTE) % 4];
        return 0;
    }
    if (idx >= SB_CD_OUT_MUTE && idx <= SB_LINE_OUT_MUTE) {
        devinfo_onoff(dip, "mute", SB_OUTPUT_CLASS);
        static const int parents[3] = {SB_CD_VOL, SB_MIC_VOL, SB_LINE_IN_VOL};
        dip->prev = parents[idx - SB_CD_OUT_MUTE];
        return 0;
    }
    return ENXIO;
}

void* sb_malloc(void* addr, int, size_t size) {
    auto* sc = static_cast<struct sb_state*>(addr);
    // Memory good for the 8-bit channel meets the 16-bit one's stricter
    // alignment and looser boundary as well.
    return _isa_malloc(dmastate(sc), sc->sc_drq8, size, M_NONBLOCK);
}

void sb_free(void*, void* ptr, size_t) { _isa_free(ptr, 0); }

size_t sb_round_buffersize(void* addr, int, size_t size) {
    auto* sc = static_cast<struct sb_state*>(addr);
    bus_size_t maxsize = sc->sc_drq8_maxsize;
    // The buffer may be used with either channel, so the smaller limit decides; a 16-bit limit of
    // 0 counts as not set.
    if (sc->sc_drq16_maxsize != 0 && sc->sc_drq16_maxsize < maxsize) maxsize = sc->sc_drq16_maxsize;
    return size > maxsize ? maxsize : size;
}

intptr_t sb_mappage(void*, void* mem, int64_t off, int prot) {
    // A negative offset lies before the buffer, so it is refused before the conversion to off_t.
    if (off < 0) return -1;
    return static_cast<intptr_t>(_isa_mappage(mem, static_cast<off_t>(off), prot));
}

int sbdsp_get_props(void* addr) {
    auto* sc = static_cast<struct sb_state*>(addr);
    // Full duplex is announced only when sbdsp_attach found two separate channels to run it on.
    return AUDIO_PROP_MMAP | AUDIO_PROP_INDEPENDENT | (sc->sc_fullduplex ? AUDIO_PROP_FULLDUPLEX : 0);
}

int sbdsp_trigger_output(void* addr, void* start, void* end, int blksize, void (*intr)(void*), void* arg,
                         const struct audio_format_params* param) {
    auto* sc = static_cast<struct sb_state*>(addr);
    return sbdsp_trigger(sc, &sc->sc_o, true, start, end, blksize, intr, arg, param);
}

int sbdsp_trigger_input(void* addr, void* start, void* end, int blksize, void (*intr)(void*), void* arg,
                        const struct audio_format_params* param) {
    auto* sc = static_cast<struct sb_state*>(addr);
    return sbdsp_trigger(sc, &sc->sc_i, false, start, end, blksize, intr, arg, param);
}

// The first lock is the one sbdsp_intr holds while it runs a block handler, so the audio layer's
// callback is entered with it already held and must not take it again.
void sbdsp_get_locks(void* addr, struct kmutex** intr, struct kmutex** thread) {
    auto* sc = static_cast<struct sb_state*>(addr);
    *intr = &sc->sc_intr_lock;
    *thread = &sc->sc_lock;
}
