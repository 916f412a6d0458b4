// The AD1848 codec family on the ISA bus: probing and naming the chip by
// its registers, DMA through the i8237 channels (auto-initialising, one
// block an interrupt) and the interrupt handler.

#include "dev/isa/ad1848_isavar.h"

#include <machine/intr.h>

#include "dev/ic/ad1848reg.h"
#include "dev/isa/isadmavar.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

// Drives one codec through a read and a write routine kept in the shared codec record, while ISA
// DMA moves the samples. Probe fills in the mode that later calls branch on, attach creates the
// DMA maps, and open must reserve the channels before a trigger programs them. A trigger starts
// the looping DMA, stores the completion, loads the block count and then enables its direction in
// the codec. The interrupt handler runs a stored completion only while a run flag is set, and the
// halts clear those flags.
constexpr int kPolls = 100000;

struct isadma_state* dma(struct ad1848_isa_state* isc) { return &isc->sc_ic->ic_dmastate; }

// Equal channel numbers mean one shared channel, whose map and reservation must be made once and
// not twice. Play 1 with record 0 is two channels; play 1 with record -1 or 1 is not.
bool two_channels(const struct ad1848_isa_state* isc) {
    return isc->sc_recdrq != -1 && isc->sc_recdrq != isc->sc_playdrq;
}

// With play 1 and record -1, both directions get channel 1.
int drq_for(const struct ad1848_isa_state* isc, int direction) {
    return direction == AUMODE_RECORD && isc->sc_recdrq != -1 ? isc->sc_recdrq : isc->sc_playdrq;
}

// The chip name that register 12's identity bits give.
const char* name_by_id(int id) {
    // Bits 4 to 6 are masked out, so 0xca is looked up as 0x8a. The name for 0x8a stands until
    // identify_mode2 finds a more exact one.
    switch (id & 0x8f) {
        case 0x09: return "AD1848J";
        case 0x0a: return "AD1848K";
        case 0x81: return "CS4248revB";
        case 0x89: return "CS4248";
        case 0x8a: return "broken";
        default: return "unknown";
    }
}

// Register 12 has been switched to mode 2 and the chip has its own
// register 18: tells the successors apart by the version register.
void identify_mode2(struct ad1848_state* sc) {
    // Drops bits 3 and 4, so 0x9b and 0x83 take the same case.
    const int version = ad1848_read(sc, CS_VERSION_ID) & 0xe7;
    switch (version) {
        case 0x03:
        case 0x83: {
            sc->chip_name = "CS4236";
            ad1848_write(sc, SP_MISC_INFO, MODE3);
            // Saved because the test value overwrites it; it is put back whether or not the chip
            // turns out to have mode 3.
            const int saved = ad1848_read(sc, CS_LEFT_LINE_CONTROL);
            ad1848_write(sc, CS_LEFT_LINE_CONTROL, 0xe0);
            if (ad1848_read(sc, CS_LEFT_LINE_CONTROL) == 0xe0) {
                sc->mode = 3;
                switch (ad1848_xread(sc, CS_X_CHIP_VERSION) & 0x1f) {
                    case 0: sc->chip_name = "CS4236BrevB"; break;
                    case 8: sc->chip_name = "CS4237B"; break;
                    case 11: sc->chip_name = "CS4236B"; break;
                    default: sc->chip_name = "CS4236B compatible"; break;
                }
            }
            ad1848_write(sc, CS_LEFT_LINE_CONTROL, saved);
            break;
        }
        case 0x80:
            // Version 0x80 is common to two chips, and a nonzero high nibble in this register
            // picks the AD1845.
            if (ad1848_read(sc, CS_ALT_FEATURE2) & 0xf0) {
                sc->chip_name = "AD1845";
                sc->is_ad1845 = 1;
            } else {
                sc->chip_name = "CS4231";
            }
            break;
        case 0x82: sc->chip_name = "CS4232"; break;
        case 0xa0: sc->chip_name = "CS4231A"; break;
        case 0xa2: sc->chip_name = "CS4232C"; break;
        default: break;
    }
}

void start_dma(struct ad1848_isa_state* isc, int drq, void* start, void* end, int mode) {
    const bus_size_t len = static_cast<bus_size_t>(static_cast<char*>(end) - static_cast<char*>(start));
    (void)_isa_dmastart(dma(isc), drq, start, len, nullptr, mode | ISADMA_MODE_LOOP | ISADMA_MODE_DEMAND,
                        BUS_DMA_NOWAIT);
}

// Converts bytes into the units the codec counts: 4096 bytes of 16-bit stereo are 4096 * 8 / 32 =
// 1024 frames. A format with no precision or no channels gives 0, which the triggers turn into
// EINVAL.
int block_count(int blksize, const struct audio_format_params* p) {
    if (p->encoding == AUDIO_ENCODING_ADPCM) return blksize / 4;
    const int bits = static_cast<int>(p->precision * p->channels);
    return bits ? blksize * 8 / bits : 0;
}

}  // namespace

int ad1848_isa_read(struct ad1848_state* sc, int port) { return bus_space_read_1(sc->sc_iot, sc->sc_ioh, port); }

void ad1848_isa_write(struct ad1848_state* sc, int port, int value) {
    bus_space_write_1(sc->sc_iot, sc->sc_ioh, port, static_cast<uint8_t>(value));
}

int ad1848_isa_probe(struct ad1848_isa_state* isc) {
    struct ad1848_state* sc = &isc->sc_ad1848;
    // Routines that the caller has set already are kept, so a front end can supply its own
    // register access.
    if (sc->sc_readreg == nullptr) sc->sc_readreg = ad1848_isa_read;
    if (sc->sc_writereg == nullptr) sc->sc_writereg = ad1848_isa_write;
    sc->MCE_bit = SP_MODE_CHANGE_ENABLE;
    sc->mode = 1;
    sc->is_ad1845 = 0;

    if (ad1848_rd(sc, AD1848_IADDR) & SP_IN_INIT) return 0;

    // Two gain registers hold what is written.
    const uint8_t pairs[2][2] = {{0x8a, 0x45}, {0x65, 0xaa}};
    // Both registers are written before either is read, so a bus that merely returns the last
    // value fails: register 0 would give 0x45 instead of 0x8a.
    for (const auto& p : pairs) {
        ad1848_write(sc, 0, p[0]);
        ad1848_write(sc, 1, p[1]);
        if (ad1848_read(sc, 0) != p[0] || ad1848_read(sc, 1) != p[1]) return 0;
    }

    // The identity bits of register 12 are read-only.
    const int id = ad1848_read(sc, SP_MISC_INFO);
    // Inverts the low nibble and keeps the high one: 0x8a goes out as 0x85. A codec still answers
    // with 0xa in the low nibble, where plain memory would answer 5.
    ad1848_write(sc, SP_MISC_INFO, (~id & 0x0f) | (id & 0xf0));
    for (int i = 0; i < kPolls && (ad1848_rd(sc, AD1848_IADDR) & SP_IN_INIT); i++) {
    }
    if ((ad1848_read(sc, SP_MISC_INFO) & 0x0f) != (id & 0x0f)) return 0;
    sc->chip_name = name_by_id(id);
    ad1848_write(sc, SP_MISC_INFO, 0);

    // In mode 1, registers 16-31 are 0-15 again.
    for (int i = 0; i < 16; i++) {
        // This register carries status that can change between the two reads, so a mismatch would
        // prove nothing.
        if (i == SP_TEST_AND_INIT) continue;
        if (ad1848_read(sc, i) != ad1848_read(sc, i + 16)) return 0;
    }

    ad1848_write(sc, SP_MISC_INFO, MODE2);
    // Unless both top bits read back as set, the chip stays at mode 1 and the probe still
    // succeeds.
    if ((ad1848_read(sc, SP_MISC_INFO) & 0xc0) == 0xc0) {
        // Checks whether the line register is separate from the aux 1 register it mirrors in mode
        // 1. If 0x45 shows through, the chip is left at mode 1; if only the later 0xaa does, the
        // probe fails.
        ad1848_write(sc, CS_LEFT_LINE_CONTROL, 0x88);
        ad1848_write(sc, SP_LEFT_AUX1_CONTROL, 0x45);
        if (ad1848_read(sc, CS_LEFT_LINE_CONTROL) != 0x45) {
            ad1848_write(sc, SP_LEFT_AUX1_CONTROL, 0xaa);
            if (ad1848_read(sc, CS_LEFT_LINE_CONTROL) == 0xaa) return 0;
            sc->mode = 2;
            if ((id & 0x8f) == 0x8a) identify_mode2(sc);
        }
    }

    ad1848_wait(sc);
    // Selects the test register once, so the loop can poll calibration straight from the data
    // port. A calibration that outlasts kPolls reads does not fail the probe.
    ad1848_wr(sc, AD1848_IADDR, SP_TEST_AND_INIT | sc->MCE_bit);
    for (int i = 0; i < kPolls && (ad1848_rd(sc, AD1848_IDATA) & AUTO_CAL_IN_PROG); i++) {
    }
    return 1;
}

void ad1848_isa_attach(struct ad1848_isa_state* isc) {
    struct ad1848_state* sc = &isc->sc_ad1848;
    isc->sc_playrun = isc->sc_recrun = 0;
    if (isc->sc_playdrq != -1) {
        isc->sc_play_maxsize = _isa_dmamaxsize(dma(isc), isc->sc_playdrq);
        if (_isa_dmamap_create(dma(isc), isc->sc_playdrq, isc->sc_play_maxsize, BUS_DMA_NOWAIT) != 0) {
            aprint_error_dev(sc->sc_dev, "can't create map for drq %d\n", isc->sc_playdrq);
            return;
        }
    }
    if (two_channels(isc)) {
        isc->sc_rec_maxsize = _isa_dmamaxsize(dma(isc), isc->sc_recdrq);
        if (_isa_dmamap_create(dma(isc), isc->sc_recdrq, isc->sc_rec_maxsize, BUS_DMA_NOWAIT) != 0) {
            aprint_error_dev(sc->sc_dev, "can't create map for drq %d\n", isc->sc_recdrq);
            // Undoes the play map, so a failure on the record side leaves no map behind.
            if (isc->sc_playdrq != -1) _isa_dmamap_destroy(dma(isc), isc->sc_playdrq);
            return;
        }
    } else {
        isc->sc_rec_maxsize = isc->sc_play_maxsize;
    }
    ad1848_attach(sc);
}

int ad1848_isa_open(void* hdl, int flags) {
    auto* isc = static_cast<struct ad1848_isa_state*>(hdl);
    struct ad1848_state* sc = &isc->sc_ad1848;
    // The play channel is reserved even for an open that only records.
    if (isc->sc_playdrq == -1 || _isa_drq_alloc(dma(isc), isc->sc_playdrq) != 0) return EBUSY;
    if (two_channels(isc) && _isa_drq_alloc(dma(isc), isc->sc_recdrq) != 0) {
        (void)_isa_drq_free(dma(isc), isc->sc_playdrq);
        return EBUSY;
    }
    // Power comes on before the first register access here, and in close it goes off after the
    // last one.
    if (isc->sc_power != nullptr) isc->sc_power(isc, 1);
    // Open flags: 1 read (record), 2 write (play).
    sc->open_mode = (flags & 2 ? AUMODE_PLAY : 0) | (flags & 1 ? AUMODE_RECORD : 0);
    ad1848_mute_wave_output(sc, WAVE_MUTE0, 1);
    ad1848_write(sc, SP_PIN_CONTROL, ad1848_read(sc, SP_PIN_CONTROL) | INTERRUPT_ENABLE);
    if ((sc->open_mode & AUMODE_RECORD) && !sc->mute[AD1848_MONITOR_CHANNEL])
        ad1848_mute_wave_output(sc, WAVE_UNMUTE1, 1);
    return 0;
}

void ad1848_isa_close(void* hdl) {
    auto* isc = static_cast<struct ad1848_isa_state*>(hdl);
    struct ad1848_state* sc = &isc->sc_ad1848;
    ad1848_mute_wave_output(sc, WAVE_UNMUTE1, 0);
    ad1848_write(sc, SP_PIN_CONTROL, ad1848_read(sc, SP_PIN_CONTROL) & ~INTERRUPT_ENABLE);
    sc->open_mode = 0;
    if (isc->sc_power != nullptr) isc->sc_power(isc, 0);
    (void)_isa_drq_free(dma(isc), isc->sc_playdrq);
    if (two_channels(isc)) (void)_isa_drq_free(dma(isc), isc->sc_recdrq);
}

int ad1848_isa_trigger_output(void* hdl, void* start, void* end, int blksize, void (*intr)(void*), void* arg,
                              const struct audio_format_params* param) {
    auto* isc = static_cast<struct ad1848_isa_state*>(hdl);
    struct ad1848_state* sc = &isc->sc_ad1848;
    // The codec counts one more than the value loaded, so 1024 frames are loaded as 1023: 0xff
    // low, 0x03 high. An empty block becomes -1 and is refused before DMA starts.
    const int count = block_count(blksize, param) - 1;
    if (count < 0) return EINVAL;
    start_dma(isc, isc->sc_playdrq, start, end, 0);
    isc->sc_pintr = intr;
    isc->sc_parg = arg;
    ad1848_write(sc, SP_LOWER_BASE_COUNT, count & 0xff);
    ad1848_write(sc, SP_UPPER_BASE_COUNT, (count >> 8) & 0xff);
    ad1848_mute_wave_output(sc, WAVE_MUTE2, 0);
    ad1848_write(sc, SP_INTERFACE_CONFIG, ad1848_read(sc, SP_INTERFACE_CONFIG) | PLAYBACK_ENABLE);
    isc->sc_playrun = 1;
    return 0;
}

int ad1848_isa_trigger_input(void* hdl, void* start, void* end, int blksize, void (*intr)(void*), void* arg,
                             const struct audio_format_params* param) {
    auto* isc = static_cast<struct ad1848_isa_state*>(hdl);
    struct ad1848_state* sc = &isc->sc_ad1848;
    const int count = block_count(blksize, param) - 1;
    if (count < 0) return EINVAL;
    start_dma(isc, drq_for(isc, AUMODE_RECORD), start, end, ISADMA_MODE_READ);
    // ad1848_isa_intr makes the same test; the two must stay alike, or the handler would look for
    // the completion in the other slot.
    if (sc->mode == 2 && two_channels(isc)) {
        isc->sc_rintr = intr;
        isc->sc_rarg = arg;
    } else {
        // One counter and one completion serve both directions.
        isc->sc_pintr = intr;
        isc->sc_parg = arg;
    }
    // Mode 1 has a single pair of count registers for both directions; the later modes count
    // recording in a pair of its own.
    if (sc->mode == 1) {
        ad1848_write(sc, SP_LOWER_BASE_COUNT, count & 0xff);
        ad1848_write(sc, SP_UPPER_BASE_COUNT, (count >> 8) & 0xff);
    } else {
        ad1848_write(sc, CS_LOWER_REC_CNT, count & 0xff);
        ad1848_write(sc, CS_UPPER_REC_CNT, (count >> 8) & 0xff);
    }
    ad1848_write(sc, SP_INTERFACE_CONFIG, ad1848_read(sc, SP_INTERFACE_CONFIG) | CAPTURE_ENABLE);
    isc->sc_recrun = 1;
    return 0;
}

int ad1848_isa_halt_output(void* hdl) {
    auto* isc = static_cast<struct ad1848_isa_state*>(hdl);
    struct ad1848_state* sc = &isc->sc_ad1848;
    if (!isc->sc_playrun) return 0;
    ad1848_mute_wave_output(sc, WAVE_MUTE2, 1);
    // The codec stops asking for data before its DMA channel is aborted, and the read keeps the
    // capture bit as it was.
    ad1848_write(sc, SP_INTERFACE_CONFIG, ad1848_read(sc, SP_INTERFACE_CONFIG) & ~PLAYBACK_ENABLE);
    _isa_dmaabort(dma(isc), isc->sc_playdrq);
    isc->sc_playrun = 0;
    return 0;
}

int ad1848_isa_halt_input(void* hdl) {
    auto* isc = static_cast<struct ad1848_isa_state*>(hdl);
    struct ad1848_state* sc = &isc->sc_ad1848;
    if (!isc->sc_recrun) return 0;
    ad1848_write(sc, SP_INTERFACE_CONFIG, ad1848_read(sc, SP_INTERFACE_CONFIG) & ~CAPTURE_ENABLE);
    _isa_dmaabort(dma(isc), drq_for(isc, AUMODE_RECORD));
    isc->sc_recrun = 0;
    return 0;
}

int ad1848_isa_intr(void* arg) {
    auto* isc = static_cast<struct ad1848_isa_state*>(arg);
    struct ad1848_state* sc = &isc->sc_ad1848;
    const int status = ad1848_rd(sc, AD1848_STATUS);
    isc->sc_interrupts++;
    if (!(status & INTERRUPT_STATUS)) return 0;
    int retval = 0;
    if (sc->mode == 2 && two_channels(isc)) {
        // Both bits can be set at once, so one interrupt may run two completions.
        const int why = ad1848_read(sc, CS_IRQ_STATUS);
        if ((why & CS_AFS_PI) && isc->sc_playrun && isc->sc_pintr != nullptr) {
            isc->sc_pintr(isc->sc_parg);
            retval = 1;
        }
        if ((why & CS_AFS_CI) && isc->sc_recrun && isc->sc_rintr != nullptr) {
            isc->sc_rintr(isc->sc_rarg);
            retval = 1;
        }
    } else if ((isc->sc_playrun || isc->sc_recrun) && isc->sc_pintr != nullptr) {
        // The one counter ends a block of whichever direction runs.
        isc->sc_pintr(isc->sc_parg);
        retval = 1;
    }
    // Writing the status port acknowledges the interrupt. It is done even when no completion ran,
    // or the request would stay up.
    ad1848_wr(sc, AD1848_STATUS, 0);
    return retval;
}

void* ad1848_isa_malloc(void* hdl, int direction, size_t size) {
    auto* isc = static_cast<struct ad1848_isa_state*>(hdl);
    return _isa_malloc(dma(isc), drq_for(isc, direction), size, M_NONBLOCK);
}

void ad1848_isa_free(void*, void* addr, size_t) { _isa_free(addr, 0); }

size_t ad1848_isa_round_buffersize(void* hdl, int direction, size_t size) {
    auto* isc = static_cast<struct ad1848_isa_state*>(hdl);
    // An oversized request is cut to the channel's map size, not refused.
    const bus_size_t max = direction == AUMODE_RECORD && two_channels(isc) ? isc->sc_rec_maxsize : isc->sc_play_maxsize;
    return size > max ? static_cast<size_t>(max) : size;
}

intptr_t ad1848_isa_mappage(void*, void* mem, int64_t off, int prot) {
    return static_cast<intptr_t>(_isa_mappage(mem, off, prot));
}

int ad1848_isa_get_props(void* hdl) {
    auto* isc = static_cast<struct ad1848_isa_state*>(hdl);
    return AUDIO_PROP_MMAP | (two_channels(isc) ? AUDIO_PROP_FULLDUPLEX : 0);
}
