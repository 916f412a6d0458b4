// The AD1848 codec family, independent of the bus: register access,
// parameters and sample rates, the mode-change commit with its
// calibration, DAC muting and the mixer.

#include "dev/ic/ad1848var.h"

#include <machine/intr.h>

#include "dev/ic/ad1848reg.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/systm.h"

// Drives the codec through an index port and a data port, keeping the wanted state in ad1848_state
// beside the chip's registers. ad1848_set_params picks the format, clock bits and software
// converters but only records them; ad1848_commit_settings later writes them under the interrupt
// lock, with the output muted through calibration. Mixer requests are looked up in a caller's
// device map and end in the gain, mute and source setters, which use this table for registers and
// masks. Getters answer from the saved state. The user's DAC mute and the driver's own mute
// reasons are kept apart and combined on each write.
const struct mixer_channel_info mixer_channel_info[AD1848_NUM_CHANNELS] = {
    {SP_LEFT_AUX2_CONTROL, SP_RIGHT_AUX2_CONTROL, 0x1f, 0xe0},
    {SP_LEFT_AUX1_CONTROL, SP_RIGHT_AUX1_CONTROL, 0x1f, 0xe0},
    {SP_LEFT_OUTPUT_CONTROL, SP_RIGHT_OUTPUT_CONTROL, 0x3f, 0xc0},
    {CS_LEFT_LINE_CONTROL, CS_RIGHT_LINE_CONTROL, 0x1f, 0xe0},
    {CS_MONO_IO_CONTROL, 0, 0x0f, 0xf0},
    {CS_MONO_IO_CONTROL, 0, 0, 0},
    {SP_DIGITAL_MIX, 0, 0x3f, 0x03},
};

// Indexed by register number. ad1848_attach writes the first sixteen entries on each chip, and the
// upper sixteen only from mode 2 up and only where nonzero, so a zero there leaves the register as
// it is.
const int ad1848_init_values[32] = {
    0x28, 0x28, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x00, 0x0c, 0x02, 0x00, 0x40, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x08, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// Rate to register 8 clock bits, ascending; 5510 twice so that the
// nearest-rate search below always has a lower neighbour.
const struct ad1848_speed speed_table[15] = {
    {5510, 1},   {5510, 1},   {6620, 15},  {8000, 0},   {9600, 14},  {11025, 3},  {16000, 2}, {18900, 5},
    {22050, 7},  {27420, 4},  {32000, 6},  {33075, 13}, {37800, 9},  {44100, 11}, {48000, 12},
};

namespace {

// Bounds the waits so that a chip that does not answer cannot hang the kernel. At 10 microseconds
// a poll this is about one second.
constexpr int kPolls = 100000;

// The index port with the current MCE bit.
void select(struct ad1848_state* sc, int reg) { ad1848_wr(sc, AD1848_IADDR, (reg & SP_IADDR_MASK) | sc->MCE_bit); }

// Polls the index port at `us` microseconds a poll while `busy` holds;
// true if it stopped holding.
template <typename F>
bool wait_index(struct ad1848_state* sc, int polls, unsigned us, F busy) {
    for (int i = 0; i < polls; i++) {
        if (!busy(ad1848_rd(sc, AD1848_IADDR))) return true;
        if (us) delay(us);
    }
    // One more look after the last delay, so a chip that became ready during it is not reported as
    // timed out.
    return !busy(ad1848_rd(sc, AD1848_IADDR));
}

// The user's mute is read from sc->mute and not altered by a forced mute, so lifting the forced
// one brings back what the user chose for each side. Only the mute bit changes; the attenuation in
// the same register is kept.
void write_dac_mute(struct ad1848_state* sc, bool forced) {
    const uint8_t user = sc->mute[AD1848_DAC_CHANNEL];
    const int regs[2] = {SP_LEFT_OUTPUT_CONTROL, SP_RIGHT_OUTPUT_CONTROL};
    const uint8_t bits[2] = {MUTE_LEFT, MUTE_RIGHT};
    for (int i = 0; i < 2; i++) {
        const int v = ad1848_read(sc, regs[i]) & ~OUTPUT_MUTE;
        ad1848_write(sc, regs[i], v | (forced || (user & bits[i]) ? OUTPUT_MUTE : 0));
    }
}

// WAVE_MUTE1 mutes whatever else is set. WAVE_MUTE2 mutes only while WAVE_UNMUTE1 is clear, so
// MUTE2 with UNMUTE1 leaves the DAC audible, but adding MUTE1 silences it again.
bool dac_forced_mute(const struct ad1848_state* sc) {
    const uint8_t m = sc->wave_mute_status;
    return (m & WAVE_MUTE1) || ((m & WAVE_MUTE2) && !(m & WAVE_UNMUTE1));
}

}  // namespace

// Index and data are two port accesses, so nothing else may use the index port between them.
// select also carries the current mode-change bit, which keeps a register access during a commit
// from ending the mode change.
int ad1848_read(struct ad1848_state* sc, int reg) {
    select(sc, reg);
    return ad1848_rd(sc, AD1848_IDATA);
}

void ad1848_write(struct ad1848_state* sc, int reg, int value) {
    select(sc, reg);
    ad1848_wr(sc, AD1848_IDATA, value & 0xff);
}

// Extended registers take two levels of addressing: the first data write names the extended
// register, and the next data access then reaches its contents.
int ad1848_xread(struct ad1848_state* sc, int xreg) {
    select(sc, CS_XREG);
    ad1848_wr(sc, AD1848_IDATA, (xreg | CS_XREG_ENABLE) & 0xff);
    return ad1848_rd(sc, AD1848_IDATA);
}

void ad1848_xwrite(struct ad1848_state* sc, int xreg, int value) {
    select(sc, CS_XREG);
    ad1848_wr(sc, AD1848_IDATA, (xreg | CS_XREG_ENABLE) & 0xff);
    ad1848_wr(sc, AD1848_IDATA, value & 0xff);
}

// The result is dropped, so after the last poll the caller carries on even if the chip is still
// busy.
void ad1848_wait(struct ad1848_state* sc) {
    (void)wait_index(sc, kPolls, 0, [](int v) { return (v & SP_IN_INIT) != 0; });
}

// ad1848_commit_settings takes the second lock with mutex_spin_enter, so ipl must be a level that
// makes it a spin mutex.
void ad1848_init_locks(struct ad1848_state* sc, int ipl) {
    mutex_init(&sc->sc_lock, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&sc->sc_intr_lock, MUTEX_DEFAULT, ipl);
}

void ad1848_destroy_locks(struct ad1848_state* sc) {
    mutex_destroy(&sc->sc_lock);
    mutex_destroy(&sc->sc_intr_lock);
}

void ad1848_get_locks(void* hdl, struct kmutex** intr, struct kmutex** thread) {
    auto* sc = static_cast<struct ad1848_state*>(hdl);
    *intr = &sc->sc_intr_lock;
    *thread = &sc->sc_lock;
}

// Transfers are disabled before the interrupt status is cleared, so that a running transfer does
// not raise a new one afterwards.
void ad1848_reset(struct ad1848_state* sc) {
    ad1848_write(sc, SP_INTERFACE_CONFIG, ad1848_read(sc, SP_INTERFACE_CONFIG) & ~(PLAYBACK_ENABLE | CAPTURE_ENABLE));
    if (sc->mode >= 2) ad1848_write(sc, CS_IRQ_STATUS, 0);
    ad1848_wr(sc, AD1848_STATUS, 0);
}

// mode, is_ad1845 and chip_name must already be set, and the ports mapped, as they steer the steps
// below.
void ad1848_attach(struct ad1848_state* sc) {
    for (int i = 0; i < 16; i++) {
        ad1848_write(sc, i, ad1848_init_values[i]);
        ad1848_wait(sc);
    }
    if (sc->mode >= 2) {
        ad1848_write(sc, SP_INTERFACE_CONFIG, 0);
        for (int i = 16; i < 32; i++)
            if (ad1848_init_values[i] != 0) ad1848_write(sc, i, ad1848_init_values[i]);
    }
    ad1848_reset(sc);

    // 0xdc is 220 of 255: the record gain becomes 220 >> 4 = 13, the DAC gets 35 * 64 / 256 = 8
    // steps of attenuation and the AUX inputs 35 * 32 / 256 = 4.
    struct ad1848_volume v = {0xdc, 0xdc};
    (void)ad1848_set_rec_gain(sc, &v);
    (void)ad1848_set_channel_gain(sc, AD1848_DAC_CHANNEL, &v);
    struct ad1848_volume zero = {0, 0};
    (void)ad1848_set_channel_gain(sc, AD1848_MONITOR_CHANNEL, &zero);
    ad1848_mute_channel(sc, AD1848_MONITOR_CHANNEL, MUTE_ALL);
    (void)ad1848_set_channel_gain(sc, AD1848_AUX1_CHANNEL, &v);
    // On these chips the line and mono registers are left alone and AUX2 starts at its lowest
    // level.
    if (sc->mode == 1 || sc->is_ad1845) {
        (void)ad1848_set_channel_gain(sc, AD1848_AUX2_CHANNEL, &zero);
    } else {
        (void)ad1848_set_channel_gain(sc, AD1848_AUX2_CHANNEL, &v);
        (void)ad1848_set_channel_gain(sc, AD1848_LINE_CHANNEL, &v);
        (void)ad1848_set_channel_gain(sc, AD1848_MONO_CHANNEL, &zero);
        ad1848_mute_channel(sc, AD1848_MONO_CHANNEL, MUTE_MONO);
    }
    (void)ad1848_set_rec_port(sc, MIC_IN_PORT);
    aprint_normal(": %s", sc->chip_name);
}

// Rounds to the nearest rate in the table and writes it back to the caller. Only speed_bits is
// stored; the chip sees it at the next commit, which ad1848_set_params requests.
int ad1848_set_speed(struct ad1848_state* sc, unsigned* rate) {
    constexpr int n = sizeof speed_table / sizeof speed_table[0];
    int sel = 0;
    if (*rate <= speed_table[0].speed) {
        sel = 0;
    } else if (*rate >= speed_table[n - 1].speed) {
        sel = n - 1;
    } else {
        // The two tests above put the rate strictly inside the table, so the search stops before
        // the end. For 10000 it stops at 11025: 400 above 9600 against 1025 below 11025, so 9600
        // wins. 7310 is 690 from both 6620 and 8000 and becomes 8000.
        int i = 1;
        while (speed_table[i].speed < *rate) i++;
        // speed_table[i - 1] < rate <= speed_table[i]; a tie goes up.
        const unsigned below = *rate - speed_table[i - 1].speed;
        const unsigned above = speed_table[i].speed - *rate;
        sel = above <= below ? i : i - 1;
    }
    sc->speed_bits = speed_table[sel].bits;
    *rate = speed_table[sel].speed;
    return 0;
}

int ad1848_query_encoding(void* hdl, struct audio_encoding_desc* fp) {
    auto* sc = static_cast<struct ad1848_state*>(hdl);
    const struct {
        const char* name;
        int encoding, precision;
        bool emulated;
    } rows[] = {
        {"mulaw", AUDIO_ENCODING_ULAW, 8, false},
        {"alaw", AUDIO_ENCODING_ALAW, 8, false},
        {"slinear_le", AUDIO_ENCODING_SLINEAR_LE, 16, false},
        {"ulinear", AUDIO_ENCODING_ULINEAR, 8, false},
        {"slinear_be", AUDIO_ENCODING_SLINEAR_BE, 16, sc->mode == 1 || sc->is_ad1845},
        {"slinear", AUDIO_ENCODING_SLINEAR, 8, true},
        {"ulinear_le", AUDIO_ENCODING_ULINEAR_LE, 16, true},
        {"ulinear_be", AUDIO_ENCODING_ULINEAR_BE, 16, true},
        {"adpcm", AUDIO_ENCODING_ADPCM, 4, false},
    };
    // The ADPCM row is offered only with the larger count, so it must stay last. Callers can step
    // the index up from 0 until EINVAL.
    const int n = sc->mode >= 2 && !sc->is_ad1845 ? 9 : 8;
    if (fp->index < 0 || fp->index >= n) return EINVAL;
    strlcpy(fp->name, rows[fp->index].name, sizeof fp->name);
    fp->encoding = rows[fp->index].encoding;
    fp->precision = rows[fp->index].precision;
    fp->flags = rows[fp->index].emulated ? AUDIO_ENCODINGFLAG_EMULATED : 0;
    return 0;
}

// The play parameters decide for both directions; the record ones only receive the rounded rate.
// Nothing reaches the chip here.
int ad1848_set_params(void* hdl, int setmode, int, struct audio_format_params* p, struct audio_format_params* r,
                      stream_filter_list_t* pfil, stream_filter_list_t* rfil) {
    auto* sc = static_cast<struct ad1848_state*>(hdl);
    if (p == nullptr) return EINVAL;
    const bool native_be = sc->mode >= 2 && !sc->is_ad1845;
    stream_filter_factory_t conv = nullptr;
    // Describes the data as the chip will see it. It starts equal to the request, and a case that
    // needs a converter changes the encoding.
    struct audio_format_params hw = *p;
    int bits;
    switch (p->encoding) {
        case AUDIO_ENCODING_ULAW:
            bits = FMT_ULAW;
            break;
        case AUDIO_ENCODING_ALAW:
            bits = FMT_ALAW;
            break;
        case AUDIO_ENCODING_ADPCM:
            bits = FMT_ADPCM;
            break;
        case AUDIO_ENCODING_SLINEAR:  // host order is little-endian here
        case AUDIO_ENCODING_SLINEAR_LE:
            // The chip's 8-bit linear format is unsigned and its 16-bit one signed, so signed
            // 8-bit samples need their sign changed while 16-bit ones pass straight through.
            if (p->precision == 8) {
                bits = FMT_ULINEAR8;
                conv = change_sign8;
                hw.encoding = AUDIO_ENCODING_ULINEAR_LE;
            } else if (p->precision == 16) {
                bits = FMT_TWOS_COMP;
            } else {
                return EINVAL;
            }
            break;
        case AUDIO_ENCODING_SLINEAR_BE:
            if (p->precision != 16) return EINVAL;
            if (native_be) {
                bits = FMT_TWOS_COMP_BE;
            } else {
                bits = FMT_TWOS_COMP;
                conv = swap_bytes;
                hw.encoding = AUDIO_ENCODING_SLINEAR_LE;
            }
            break;
        case AUDIO_ENCODING_ULINEAR:
        case AUDIO_ENCODING_ULINEAR_LE:
            if (p->precision == 8) {
                bits = FMT_ULINEAR8;
            } else if (p->precision == 16) {
                bits = FMT_TWOS_COMP;
                conv = change_sign16;
                hw.encoding = AUDIO_ENCODING_SLINEAR_LE;
            } else {
                return EINVAL;
            }
            break;
        case AUDIO_ENCODING_ULINEAR_BE:
            if (p->precision != 16) return EINVAL;
            // With native big-endian only the sign has to change; otherwise the bytes are swapped
            // as well to reach little-endian signed data.
            if (native_be) {
                bits = FMT_TWOS_COMP_BE;
                conv = change_sign16;
                hw.encoding = AUDIO_ENCODING_SLINEAR_BE;
            } else {
                bits = FMT_TWOS_COMP;
                conv = swap_bytes_change_sign16;
                hw.encoding = AUDIO_ENCODING_SLINEAR_LE;
            }
            break;
        default:
            return EINVAL;
    }
    // The last check comes before the first store, so a refused request leaves the previous
    // settings in place.
    if (p->channels != 1 && p->channels != 2) return EINVAL;
    (void)ad1848_set_speed(sc, &p->sample_rate);
    // hw was copied before the rate was rounded, so it needs the new value: a request for 44000
    // reaches the converters as 44100.
    hw.sample_rate = p->sample_rate;
    if (r != nullptr) r->sample_rate = p->sample_rate;

    if (conv != nullptr) {
        // Added only for a direction being set that has a list; encodings the chip takes directly
        // add no filter.
        if ((setmode & AUMODE_PLAY) && pfil != nullptr) pfil->append(pfil, conv, &hw);
        if ((setmode & AUMODE_RECORD) && rfil != nullptr) rfil->append(rfil, conv, &hw);
    }
    sc->format_bits = static_cast<uint8_t>(bits);
    sc->channels = static_cast<uint8_t>(p->channels);
    sc->precision = static_cast<uint8_t>(p->precision);
    // Tells ad1848_commit_settings that the chip no longer matches the saved format.
    sc->need_commit = 1;
    return 0;
}

// Rounds down to a multiple of 4, the size of one 16-bit stereo frame: 1027 becomes 1024.
int ad1848_round_blocksize(void*, int blk, int, const struct audio_format_params*) { return blk & ~3; }

int ad1848_commit_settings(void* hdl) {
    auto* sc = static_cast<struct ad1848_state*>(hdl);
    if (!sc->need_commit) return 0;
    mutex_spin_enter(&sc->sc_intr_lock);
    // Muted before the mode change so that noise from the switch and the calibration is not heard.
    ad1848_mute_wave_output(sc, WAVE_MUTE1, 1);

    // Kept in the softc because select adds it to each index write; without it the next
    // ad1848_write would leave mode change too early.
    sc->MCE_bit = SP_MODE_CHANGE_ENABLE;
    ad1848_wr(sc, AD1848_IADDR, sc->MCE_bit);
    (void)wait_index(sc, 1000, 10, [](int v) { return (v & SP_IN_INIT) != 0; });

    // Clock bits, shifted format bits and the stereo flag share one register, so rate and format
    // are changed together.
    const int fmt = sc->speed_bits | (sc->format_bits << FMT_SHIFT) | (sc->channels == 2 ? FMT_STEREO : 0);
    ad1848_write(sc, SP_CLOCK_DATA_FORMAT, fmt);
    if (sc->mode >= 2) {
        // The data port's first reads after a format write are stale.
        (void)ad1848_rd(sc, AD1848_IDATA);
        (void)ad1848_rd(sc, AD1848_IDATA);
        (void)wait_index(sc, kPolls, 0, [](int v) { return v == SP_IN_INIT; });
        // From mode 2 up recording has a format register of its own, and it gets the same value as
        // playback.
        ad1848_write(sc, CS_REC_FORMAT, fmt);
        (void)ad1848_rd(sc, AD1848_IDATA);
        (void)ad1848_rd(sc, AD1848_IDATA);
    }
    // A timeout is only reported; the steps below still run, so the mode-change bit and the mute
    // are released.
    if (!wait_index(sc, kPolls, 10, [](int v) { return v == SP_IN_INIT; }))
        printf("ad1848_commit: Auto calibration timed out\n");

    // Cleared in the softc as well as the port, so later register accesses leave it off. Leaving
    // mode change is what starts the calibration.
    sc->MCE_bit = 0;
    ad1848_wr(sc, AD1848_IADDR, 0);
    (void)wait_index(sc, 10000, 10, [](int v) { return v == SP_IN_INIT; });

    // Selects the register holding the calibration flag and waits until the index reads back. The
    // index then stays put, so the loops below read the data port alone.
    ad1848_wr(sc, AD1848_IADDR, SP_TEST_AND_INIT);
    (void)wait_index(sc, kPolls, 10, [](int v) { return (v & 0xaf) != SP_TEST_AND_INIT; });
    // The flag may not have risen yet. Mode 1 chips get up to 10000 * 10 microseconds, 100 ms, for
    // it to appear, the others a fixed 100 microseconds. Without this the next loop could see a
    // clear flag and end before calibration began.
    if (!(ad1848_rd(sc, AD1848_IDATA) & AUTO_CAL_IN_PROG)) {
        if (sc->mode == 1) {
            for (int i = 0; i < 10000 && !(ad1848_rd(sc, AD1848_IDATA) & AUTO_CAL_IN_PROG); i++) delay(10);
        } else {
            delay(100);
        }
    }
    for (int i = 0; i < 10000 && (ad1848_rd(sc, AD1848_IDATA) & AUTO_CAL_IN_PROG); i++) delay(10);

    // Withdraws only this reason; a user mute or an active WAVE_MUTE2 still holds.
    ad1848_mute_wave_output(sc, WAVE_MUTE1, 0);
    sc->need_commit = 0;
    mutex_spin_exit(&sc->sc_intr_lock);
    return 0;
}

// Reasons are bits that add up, and the DAC is recomputed from all of them. WAVE_MUTE0 first
// forgets every earlier reason and then acts as WAVE_MUTE2: with on set, just MUTE2 remains, and
// without it, none.
void ad1848_mute_wave_output(struct ad1848_state* sc, int reason, int on) {
    if (reason == WAVE_MUTE0) {
        sc->wave_mute_status = 0;
        reason = WAVE_MUTE2;
    }
    if (on)
        sc->wave_mute_status |= static_cast<uint8_t>(reason);
    else
        sc->wave_mute_status &= static_cast<uint8_t>(~reason);
    write_dac_mute(sc, dac_forced_mute(sc));
}

void ad1848_mute_channel(struct ad1848_state* sc, int device, int mute) {
    const struct mixer_channel_info& ch = mixer_channel_info[device];
    // While recording, muting the monitor withdraws WAVE_UNMUTE1 first, so an active WAVE_MUTE2
    // takes hold before the monitor goes off. Unmuting, at the end, works in the opposite order.
    if (device == AD1848_MONITOR_CHANNEL && mute && (sc->open_mode & AUMODE_RECORD))
        ad1848_mute_wave_output(sc, WAVE_UNMUTE1, 0);
    // Stored before the switch because write_dac_mute reads the DAC's entry. device indexes the
    // arrays unchecked, so callers must pass a valid channel.
    sc->mute[device] = static_cast<uint8_t>(mute);
    switch (device) {
        case AD1848_DAC_CHANNEL:
            write_dac_mute(sc, dac_forced_mute(sc));
            break;
        case AD1848_OUT_CHANNEL: {
            const int v = ad1848_read(sc, CS_MONO_IO_CONTROL) & ~MONO_OUTPUT_MUTE;
            ad1848_write(sc, CS_MONO_IO_CONTROL, v | (mute ? MONO_OUTPUT_MUTE : 0));
            break;
        }
        case AD1848_MONITOR_CHANNEL: {
            const int v = ad1848_read(sc, SP_DIGITAL_MIX) & ~DIGITAL_MIX1_ENABLE;
            // This bit enables the path instead of muting it, so its sense is reversed compared
            // with the other channels.
            ad1848_write(sc, SP_DIGITAL_MIX, v | (mute ? 0 : DIGITAL_MIX1_ENABLE));
            break;
        }
        default: {
            int v = ad1848_read(sc, ch.left_reg) & ~OUTPUT_MUTE;
            ad1848_write(sc, ch.left_reg, v | (mute & MUTE_LEFT ? OUTPUT_MUTE : 0));
            // A right register of 0 marks a mono channel, which is controlled by MUTE_LEFT alone.
            if (ch.right_reg != 0) {
                v = ad1848_read(sc, ch.right_reg) & ~OUTPUT_MUTE;
                ad1848_write(sc, ch.right_reg, v | (mute & MUTE_RIGHT ? OUTPUT_MUTE : 0));
            }
            break;
        }
    }
    if (device == AD1848_MONITOR_CHANNEL && !mute && (sc->open_mode & AUMODE_RECORD))
        ad1848_mute_wave_output(sc, WAVE_UNMUTE1, 1);
}

int ad1848_set_channel_gain(struct ad1848_state* sc, int device, const struct ad1848_volume* gp) {
    if (device < 0 || device >= AD1848_NUM_CHANNELS) return EINVAL;
    const struct mixer_channel_info& ch = mixer_channel_info[device];
    // The monitor's attenuation sits above the two low bits that its keep mask preserves.
    const int shift = device == AD1848_MONITOR_CHANNEL ? 2 : 0;
    // Gain is turned into attenuation, so 255 gives 0 and 0 gives the mask's full value. With mask
    // 0x1f a gain of 220 gives 35 * 32 / 256 = 4, and 0 gives 255 * 32 / 256 = 31.
    auto atten = [&](uint8_t g) { return (((255 - g) * (ch.atten_mask + 1)) / 256) << shift; };
    int v = (ad1848_read(sc, ch.left_reg) & ch.keep_mask) | atten(gp->left);
    ad1848_write(sc, ch.left_reg, v);
    if (ch.right_reg != 0) {
        v = (ad1848_read(sc, ch.right_reg) & ch.keep_mask) | atten(gp->right);
        ad1848_write(sc, ch.right_reg, v);
    }
    // The level as asked for is saved, so a reader gets 220 back and not the coarser step the
    // register holds.
    sc->gains[device] = *gp;
    return 0;
}

int ad1848_get_device_gain(struct ad1848_state* sc, int device, struct ad1848_volume* gp) {
    if (device < 0 || device >= AD1848_NUM_CHANNELS) return EINVAL;
    *gp = sc->gains[device];
    return 0;
}

int ad1848_set_rec_gain(struct ad1848_state* sc, const struct ad1848_volume* gp) {
    const uint8_t regs[2] = {SP_LEFT_INPUT_CONTROL, SP_RIGHT_INPUT_CONTROL};
    const uint8_t g[2] = {gp->left, gp->right};
    for (int i = 0; i < 2; i++) {
        // The top four bits of the level are the gain, so 220 and 208 both give 13. The source
        // selection in the same register is kept.
        const int v = (ad1848_read(sc, regs[i]) & ~INPUT_GAIN_MASK) | (g[i] >> 4);
        ad1848_write(sc, regs[i], v);
    }
    sc->rec_gain = *gp;
    return 0;
}

int ad1848_get_rec_gain(struct ad1848_state* sc, struct ad1848_volume* gp) {
    *gp = sc->rec_gain;
    return 0;
}

int ad1848_set_mic_gain(struct ad1848_state* sc, const struct ad1848_volume* gp) {
    // The boost is a single switch: levels from 128 up turn it on, and ad1848_mixer_get_port
    // reports it as 255 or 0.
    sc->mic_gain_on = gp->left > 127;
    const int v = ad1848_read(sc, SP_LEFT_INPUT_CONTROL) & ~INPUT_MIC_GAIN_ENABLE;
    ad1848_write(sc, SP_LEFT_INPUT_CONTROL, v | (sc->mic_gain_on ? INPUT_MIC_GAIN_ENABLE : 0));
    return 0;
}

int ad1848_set_rec_port(struct ad1848_state* sc, int port) {
    int bits;
    switch (port) {
        case MIC_IN_PORT: bits = MIC_INPUT; break;
        case LINE_IN_PORT: bits = LINE_INPUT; break;
        case AUX1_IN_PORT:
            if (sc->mode == 1) return EINVAL;
            bits = AUX1_INPUT;
            break;
        case DAC_IN_PORT: bits = MIXED_DAC_INPUT; break;
        default: return EINVAL;
    }
    // Relies on the left and right input registers being adjacent; both sides get the same source.
    // An unknown port has returned before this, leaving rec_port and the chip unchanged.
    for (int reg = SP_LEFT_INPUT_CONTROL; reg <= SP_RIGHT_INPUT_CONTROL; reg++)
        ad1848_write(sc, reg, (ad1848_read(sc, reg) & ~INPUT_SOURCE_MASK) | bits);
    sc->rec_port = port;
    return 0;
}

int ad1848_get_rec_port(struct ad1848_state* sc) { return sc->rec_port; }

namespace {

const struct ad1848_devmap* find_port(const struct ad1848_devmap* map, int cnt, int id) {
    // When an id appears twice in the map, the first entry wins.
    for (int i = 0; i < cnt; i++)
        if (map[i].id == id) return &map[i];
    return nullptr;
}

// One or two channel levels as a volume; false when the channel count
// does not fit the device.
bool to_volume(const struct mixer_control* cp, bool stereo, struct ad1848_volume* v) {
    // A single level is applied to both sides, also on a stereo device.
    if (cp->un.value.num_channels == 1) {
        v->left = v->right = cp->un.value.level[0];
        return true;
    }
    if (cp->un.value.num_channels == 2 && stereo) {
        v->left = cp->un.value.level[0];
        v->right = cp->un.value.level[1];
        return true;
    }
    return false;
}

// The caller states in num_channels how many levels it wants. Asking a stereo control for one
// returns the left side only, and any other count that does not fit fails.
bool from_volume(struct mixer_control* cp, bool stereo, const struct ad1848_volume& v) {
    if (cp->un.value.num_channels == 1) {
        cp->un.value.level[0] = v.left;
        return true;
    }
    if (cp->un.value.num_channels == 2 && stereo) {
        cp->un.value.level[0] = v.left;
        cp->un.value.level[1] = v.right;
        return true;
    }
    return false;
}

}  // namespace

// An id missing from the map gives ENXIO, while a wrong value type or channel count gives EINVAL
// before a register is touched.
int ad1848_mixer_set_port(struct ad1848_state* sc, const struct ad1848_devmap* map, int cnt, struct mixer_control* cp) {
    const struct ad1848_devmap* e = find_port(map, cnt, cp->dev);
    if (e == nullptr) return ENXIO;
    struct ad1848_volume vol;
    switch (e->kind) {
        case AD1848_KIND_LVL:
            if (cp->type != AUDIO_MIXER_VALUE) return EINVAL;
            if (!to_volume(cp, mixer_channel_info[e->dev].right_reg != 0, &vol)) return EINVAL;
            return ad1848_set_channel_gain(sc, e->dev, &vol);
        case AD1848_KIND_RECORDGAIN:
            if (cp->type != AUDIO_MIXER_VALUE || !to_volume(cp, true, &vol)) return EINVAL;
            return ad1848_set_rec_gain(sc, &vol);
        case AD1848_KIND_MICGAIN:
            if (cp->type != AUDIO_MIXER_VALUE || !to_volume(cp, false, &vol)) return EINVAL;
            return ad1848_set_mic_gain(sc, &vol);
        case AD1848_KIND_MUTE:
            if (cp->type != AUDIO_MIXER_ENUM) return EINVAL;
            ad1848_mute_channel(sc, e->dev, cp->un.ord ? MUTE_ALL : 0);
            return 0;
        case AD1848_KIND_RECORDSOURCE:
            if (cp->type != AUDIO_MIXER_ENUM) return EINVAL;
            // The ordinal is passed on unchecked because ad1848_set_rec_port refuses ports it does
            // not know.
            return ad1848_set_rec_port(sc, cp->un.ord);
    }
    printf("Invalid kind\n");
    return EINVAL;
}

// Reads no registers, so it returns levels as they were set, before rounding to the chip's steps.
int ad1848_mixer_get_port(struct ad1848_state* sc, const struct ad1848_devmap* map, int cnt, struct mixer_control* cp) {
    const struct ad1848_devmap* e = find_port(map, cnt, cp->dev);
    if (e == nullptr) return ENXIO;
    switch (e->kind) {
        case AD1848_KIND_LVL:
            if (cp->type != AUDIO_MIXER_VALUE) return EINVAL;
            return from_volume(cp, mixer_channel_info[e->dev].right_reg != 0, sc->gains[e->dev]) ? 0 : EINVAL;
        case AD1848_KIND_RECORDGAIN:
            if (cp->type != AUDIO_MIXER_VALUE) return EINVAL;
            return from_volume(cp, true, sc->rec_gain) ? 0 : EINVAL;
        case AD1848_KIND_MICGAIN:
            if (cp->type != AUDIO_MIXER_VALUE) return EINVAL;
            return from_volume(cp, false, {uint8_t(sc->mic_gain_on ? 255 : 0), 0}) ? 0 : EINVAL;
        case AD1848_KIND_MUTE:
            if (cp->type != AUDIO_MIXER_ENUM) return EINVAL;
            // Any muted side counts, so a channel muted on the left alone also reads as 1.
            cp->un.ord = sc->mute[e->dev] ? 1 : 0;
            return 0;
        case AD1848_KIND_RECORDSOURCE:
            if (cp->type != AUDIO_MIXER_ENUM) return EINVAL;
            cp->un.ord = sc->rec_port;
            return 0;
    }
    printf("Invalid kind\n");
    return EINVAL;
}
