// The AD1848 driver over the emulator's codec model: naming by registers
// for every chip of the family, rates, formats and their conversion
// stages, the commit with calibration, the mixer, and playback through
// the i8237 into the model's WAV end, read back by sox.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "dev/audio/wss.h"
#include "dev/ic/ad1848reg.h"
#include "dev/isa/ad1848_isavar.h"
#include "dev/isa/wssvar.h"

namespace {

// The board the driver talks to: a clock, an i8237 over a host buffer and
// one codec; each port access takes a microsecond of its time.
struct Bench {
    emu::Clock clock;
    emu::I8237Pair dma;
    std::vector<uint8_t> mem = std::vector<uint8_t>(0x20000);
    std::unique_ptr<emu::IsaDmaChannel> play, rec;
    std::unique_ptr<emu::Ad1848> codec;
    bool irq = false;
    struct isa_chipset ic = {};
    struct wss_state wss = {};

    static Bench* current;

    explicit Bench(emu::Ad1848::Chip chip, emu::Ad1848::Options o = {}) {
        o.chip = chip;
        codec = std::make_unique<emu::Ad1848>(clock, o, [this](bool l) { irq = l; });
        std::string err;
        EXPECT_TRUE(codec->open_host(err)) << err;
        dma.set_memory(
            [](void* ctx, uint32_t addr, uint8_t* data, unsigned len, bool to_memory) {
                auto* b = static_cast<Bench*>(ctx);
                for (unsigned i = 0; i < len; i++) {
                    uint8_t& m = b->mem[(addr + i) % b->mem.size()];
                    if (to_memory)
                        m = data[i];
                    else
                        data[i] = m;
                }
            },
            this);
        // Channel 4 cascades the first controller, as the board sets it up.
        dma.io_write(0xd6, 1, emu::I8237Pair::kModeCascade);
        dma.io_write(0xd4, 1, 0);
        play = std::make_unique<emu::IsaDmaChannel>(dma, 1);
        rec = std::make_unique<emu::IsaDmaChannel>(dma, 0);
        codec->set_dma(play.get(), rec.get());
        struct ad1848_state* sc = &wss.sc_ad1848.sc_ad1848;
        sc->sc_readreg = [](struct ad1848_state*, int port) -> int {
            current->clock.run_for_us(1);
            return current->codec->read(static_cast<unsigned>(port));
        };
        sc->sc_writereg = [](struct ad1848_state*, int port, int v) {
            current->clock.run_for_us(1);
            current->codec->write(static_cast<unsigned>(port), static_cast<uint8_t>(v));
        };
        sc->chip_name = "none";
        wss.sc_ad1848.sc_ic = &ic;
        wss.sc_ad1848.sc_playdrq = 1;
        wss.sc_ad1848.sc_recdrq = 1;
        ad1848_init_locks(sc, SPL_VM);
        current = this;
    }
    ~Bench() {
        ad1848_destroy_locks(&wss.sc_ad1848.sc_ad1848);
        current = nullptr;
    }
    struct ad1848_state* sc() { return &wss.sc_ad1848.sc_ad1848; }
    struct ad1848_isa_state* isc() { return &wss.sc_ad1848; }
    // Probe and attach, as the card's attachment does.
    void attach() {
        ASSERT_EQ(ad1848_isa_probe(isc()), 1);
        if (sc()->mode >= 2) sc()->mode = 2;
        ad1848_attach(sc());
    }
};
Bench* Bench::current = nullptr;

}  // namespace

// delay() lets the codec's time pass.
extern "C" void __wrap_delay(unsigned us) {
    if (Bench::current) Bench::current->clock.run_for_us(us);
}

// The ISA DMA layer's start programs the emulator's controller over the
// bench's memory (the ring is a host pointer into it).
extern "C" int __wrap__isa_dmastart(struct isadma_state*, int chan, void* addr, bus_size_t nbytes, struct proc*,
                                    int flags, int) {
    Bench* b = Bench::current;
    const uint32_t at = static_cast<uint32_t>(static_cast<uint8_t*>(addr) - b->mem.data());
    const uint16_t ctl = chan < 4 ? 0x00 : 0xc0;
    const unsigned c = chan & 3;
    b->dma.io_write(ctl + 0x0c, 1, 0);  // flip-flop
    b->dma.io_write(ctl + 2 * c, 1, at & 0xff);
    b->dma.io_write(ctl + 2 * c, 1, (at >> 8) & 0xff);
    b->dma.io_write(ctl + 2 * c + 1, 1, (nbytes - 1) & 0xff);
    b->dma.io_write(ctl + 2 * c + 1, 1, ((nbytes - 1) >> 8) & 0xff);
    const uint8_t page_port[4] = {0x87, 0x83, 0x81, 0x82};
    b->dma.io_write(page_port[c], 1, (at >> 16) & 0xff);
    const uint8_t dir = (flags & ISADMA_MODE_READ) ? emu::I8237Pair::kModeWrite : emu::I8237Pair::kModeRead;
    const uint8_t auto_init = (flags & ISADMA_MODE_LOOP) ? emu::I8237Pair::kModeAutoInit : 0;
    b->dma.io_write(ctl + 0x0b, 1, c | dir | auto_init | emu::I8237Pair::kModeSingle);
    b->dma.io_write(ctl + 0x0a, 1, c);  // unmask
    return 0;
}
extern "C" void __wrap__isa_dmaabort(struct isadma_state*, int chan) {
    Bench::current->dma.io_write(0x0a, 1, 0x04 | (chan & 3));
}

namespace {

struct NameCase {
    emu::Ad1848::Chip chip;
    const char* name;
    int mode;
    bool ad1845;
};

// Every chip of the family is named by its registers alone: the identity
// bits of 12, whether 12 takes the mode bit, 18's aliasing, the version
// register 25, register 17 and the CS4236 extended version.
TEST(Ad1848, naming_by_registers) {
    using C = emu::Ad1848::Chip;
    const NameCase cases[] = {
        {C::kAd1848J, "AD1848J", 1, false}, {C::kAd1848K, "AD1848K", 1, false}, {C::kCs4248, "CS4248", 1, false},
        {C::kCs4231, "CS4231", 2, false},   {C::kCs4231A, "CS4231A", 2, false}, {C::kCs4232, "CS4232", 2, false},
        {C::kCs4232C, "CS4232C", 2, false}, {C::kCs4236B, "CS4236B", 3, false}, {C::kCs4237B, "CS4237B", 3, false},
        {C::kAd1845, "AD1845", 2, true},
    };
    for (const NameCase& c : cases) {
        Bench b(c.chip);
        ASSERT_EQ(ad1848_isa_probe(b.isc()), 1) << c.name;
        EXPECT_STREQ(b.sc()->chip_name, c.name);
        EXPECT_EQ(b.sc()->mode, c.mode) << c.name;
        EXPECT_EQ(b.sc()->is_ad1845 != 0, c.ad1845) << c.name;
        // Probing leaves register 18 as it found it on the mode-3 parts.
        if (c.mode == 3) {
            EXPECT_EQ(b.codec->reg(18), 0x88) << c.name;
        }
    }
}

// Ports with nothing behind them, or with registers that do not keep what
// is written, are no codec.
TEST(Ad1848, probe_finds_no_codec) {
    const struct {
        const char* what;
        int (*rd)(struct ad1848_state*, int);
    } cases[] = {
        {"floating bus", [](struct ad1848_state*, int) { return 0xff; }},
        {"registers read zero", [](struct ad1848_state*, int) { return 0; }},
    };
    for (const auto& c : cases) {
        struct ad1848_isa_state isc = {};
        isc.sc_ad1848.sc_readreg = c.rd;
        isc.sc_ad1848.sc_writereg = [](struct ad1848_state*, int, int) {};
        EXPECT_EQ(ad1848_isa_probe(&isc), 0) << c.what;
    }
}

// The nearest table rate, the upper one on a tie, clamped at the ends; and
// the clock bits the driver picks run the model at that very rate.
TEST(Ad1848, rates) {
    Bench b(emu::Ad1848::Chip::kCs4231A);
    const struct {
        unsigned asked, got;
    } cases[] = {{8000, 8000}, {7000, 6620}, {7310, 8000}, {50000, 48000}, {4000, 5510},
                 {0, 5510},    {5510, 5510}, {44100, 44100}, {46000, 44100}, {47000, 48000}, {0xffffffffu, 48000}};
    for (const auto& c : cases) {
        unsigned r = c.asked;
        ASSERT_EQ(ad1848_set_speed(b.sc(), &r), 0);
        EXPECT_EQ(r, c.got) << c.asked;
        EXPECT_EQ(emu::Ad1848::rate_of(b.sc()->speed_bits), c.got) << c.asked;
    }
    unsigned r = 8000;
    (void)ad1848_set_speed(b.sc(), &r);
    EXPECT_EQ(b.sc()->speed_bits, 0);
    for (const struct ad1848_speed& s : speed_table) EXPECT_EQ(emu::Ad1848::rate_of(s.bits), s.speed);
}

}  // namespace

// Recording doubles of the conversion stages: which one was appended.
struct stream_filter* change_sign8(struct audio_softc*, const struct audio_format_params*,
                                   const struct audio_format_params*) {
    return nullptr;
}
struct stream_filter* change_sign16(struct audio_softc*, const struct audio_format_params*,
                                    const struct audio_format_params*) {
    return nullptr;
}
struct stream_filter* swap_bytes(struct audio_softc*, const struct audio_format_params*,
                                 const struct audio_format_params*) {
    return nullptr;
}
struct stream_filter* swap_bytes_change_sign16(struct audio_softc*, const struct audio_format_params*,
                                               const struct audio_format_params*) {
    return nullptr;
}

namespace {

void list_append(stream_filter_list_t* l, stream_filter_factory_t f, const struct audio_format_params* p) {
    if (l->req_size >= AUDIO_MAX_FILTERS) return;
    l->filters[l->req_size].factory = f;
    l->filters[l->req_size].param = *p;
    l->req_size++;
}

struct ParamCase {
    emu::Ad1848::Chip chip;
    unsigned encoding, precision, channels, rate;
    int error;
    stream_filter_factory_t stage;  // null: none
    unsigned hw_encoding;           // the stage's hardware side
    uint8_t reg8;                   // after the commit
};

// Each user format lands on a hardware format, through the stage the
// table names; the commit writes clock and format (and in mode 2 the
// capture format) and finishes with calibration done and MCE clear.
TEST(Ad1848, params_and_commit) {
    using C = emu::Ad1848::Chip;
    const ParamCase cases[] = {
        {C::kCs4231A, AUDIO_ENCODING_SLINEAR_LE, 16, 2, 44100, 0, nullptr, 0, 0x50 | 11},
        {C::kCs4231A, AUDIO_ENCODING_ULAW, 8, 1, 8000, 0, nullptr, 0, 0x20},
        {C::kCs4231A, AUDIO_ENCODING_ALAW, 8, 1, 8000, 0, nullptr, 0, 0x60},
        {C::kCs4231A, AUDIO_ENCODING_ADPCM, 4, 1, 8000, 0, nullptr, 0, 0xa0},
        {C::kCs4231A, AUDIO_ENCODING_SLINEAR_LE, 8, 1, 22050, 0, change_sign8, AUDIO_ENCODING_ULINEAR_LE, 0x07},
        {C::kCs4231A, AUDIO_ENCODING_ULINEAR_LE, 8, 2, 11025, 0, nullptr, 0, 0x10 | 3},
        {C::kCs4231A, AUDIO_ENCODING_ULINEAR_LE, 16, 1, 16000, 0, change_sign16, AUDIO_ENCODING_SLINEAR_LE, 0x42},
        {C::kCs4231A, AUDIO_ENCODING_SLINEAR_BE, 16, 1, 48000, 0, nullptr, 0, 0xcc},
        {C::kCs4231A, AUDIO_ENCODING_ULINEAR_BE, 16, 1, 48000, 0, change_sign16, AUDIO_ENCODING_SLINEAR_BE, 0xcc},
        {C::kAd1848K, AUDIO_ENCODING_SLINEAR_BE, 16, 1, 8000, 0, swap_bytes, AUDIO_ENCODING_SLINEAR_LE, 0x40},
        {C::kAd1845, AUDIO_ENCODING_ULINEAR_BE, 16, 2, 8000, 0, swap_bytes_change_sign16, AUDIO_ENCODING_SLINEAR_LE,
         0x50},
        {C::kCs4231A, AUDIO_ENCODING_SLINEAR_LE, 24, 2, 8000, EINVAL, nullptr, 0, 0},
        {C::kCs4231A, AUDIO_ENCODING_SLINEAR_BE, 8, 1, 8000, EINVAL, nullptr, 0, 0},
        {C::kCs4231A, AUDIO_ENCODING_SLINEAR_LE, 16, 3, 8000, EINVAL, nullptr, 0, 0},
        {C::kCs4231A, AUDIO_ENCODING_AC3, 16, 2, 8000, EINVAL, nullptr, 0, 0},
    };
    for (const ParamCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "encoding " << c.encoding << "/" << c.precision << "x" << c.channels);
        Bench b(c.chip);
        b.attach();
        stream_filter_list_t pfil = {}, rfil = {};
        pfil.append = rfil.append = list_append;
        struct audio_format_params p = {c.rate, c.encoding, c.precision, c.precision, c.channels};
        struct audio_format_params r = p;
        ASSERT_EQ(ad1848_set_params(b.sc(), AUMODE_PLAY | AUMODE_RECORD, AUMODE_PLAY, &p, &r, &pfil, &rfil), c.error);
        if (c.error) continue;
        EXPECT_EQ(pfil.req_size, c.stage ? 1 : 0);
        EXPECT_EQ(rfil.req_size, c.stage ? 1 : 0);
        if (c.stage) {
            EXPECT_EQ(pfil.filters[0].factory, c.stage);
            EXPECT_EQ(pfil.filters[0].param.encoding, c.hw_encoding);
            EXPECT_EQ(rfil.filters[0].factory, c.stage);
        }
        testing::internal::CaptureStdout();
        ASSERT_EQ(ad1848_commit_settings(b.sc()), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(b.codec->reg(8), c.reg8);
        if (b.codec->mode() >= 2) {
            EXPECT_EQ(b.codec->reg(28), c.reg8);
        }
        EXPECT_EQ(b.codec->read(AD1848_IADDR) & SP_MODE_CHANGE_ENABLE, 0);
        EXPECT_EQ(b.codec->read(AD1848_IDATA) & AUTO_CAL_IN_PROG, 0);
        EXPECT_EQ(b.sc()->MCE_bit, 0);
        // The commit's own mute is lifted; output not running keeps the DAC
        // muted until playback starts.
        EXPECT_EQ(b.sc()->wave_mute_status & WAVE_MUTE1, 0);
    }
}

// A calibration that never ends holds the commit for a bounded time only;
// the mode change is still left.
TEST(Ad1848, commit_bounded_when_calibration_never_ends) {
    emu::Ad1848::Options o;
    o.calib_us = 50'000'000;
    Bench b(emu::Ad1848::Chip::kCs4231A, o);
    b.attach();
    struct audio_format_params p = {8000, AUDIO_ENCODING_ULAW, 8, 8, 1};
    ASSERT_EQ(ad1848_set_params(b.sc(), AUMODE_PLAY, AUMODE_PLAY, &p, &p, nullptr, nullptr), 0);
    const uint64_t t0 = b.clock.now();
    ASSERT_EQ(ad1848_commit_settings(b.sc()), 0);
    EXPECT_LT(b.clock.now() - t0, emu::Clock::us_to_cycles(1'000'000));
    EXPECT_EQ(b.sc()->MCE_bit, 0);
    EXPECT_EQ(b.codec->read(AD1848_IADDR) & SP_MODE_CHANGE_ENABLE, 0);
    EXPECT_EQ(b.codec->reg(8), 0x20);
    // A commit with nothing changed touches nothing.
    const uint64_t t1 = b.clock.now();
    ASSERT_EQ(ad1848_commit_settings(b.sc()), 0);
    EXPECT_EQ(b.clock.now(), t1);
}

// The encodings offered, by index: what is emulated depends on the mode
// and the AD1845; ADPCM only on the mode-2 parts that have it.
TEST(Ad1848, encodings) {
    const struct {
        emu::Ad1848::Chip chip;
        int index;
        int error;
        const char* name;
        int encoding, precision, flags;
    } cases[] = {
        {emu::Ad1848::Chip::kCs4231A, 0, 0, "mulaw", AUDIO_ENCODING_ULAW, 8, 0},
        {emu::Ad1848::Chip::kCs4231A, 2, 0, "slinear_le", AUDIO_ENCODING_SLINEAR_LE, 16, 0},
        {emu::Ad1848::Chip::kCs4231A, 4, 0, "slinear_be", AUDIO_ENCODING_SLINEAR_BE, 16, 0},
        {emu::Ad1848::Chip::kAd1848K, 4, 0, "slinear_be", AUDIO_ENCODING_SLINEAR_BE, 16, AUDIO_ENCODINGFLAG_EMULATED},
        {emu::Ad1848::Chip::kAd1845, 4, 0, "slinear_be", AUDIO_ENCODING_SLINEAR_BE, 16, AUDIO_ENCODINGFLAG_EMULATED},
        {emu::Ad1848::Chip::kCs4231A, 5, 0, "slinear", AUDIO_ENCODING_SLINEAR, 8, AUDIO_ENCODINGFLAG_EMULATED},
        {emu::Ad1848::Chip::kCs4231A, 7, 0, "ulinear_be", AUDIO_ENCODING_ULINEAR_BE, 16, AUDIO_ENCODINGFLAG_EMULATED},
        {emu::Ad1848::Chip::kCs4231A, 8, 0, "adpcm", AUDIO_ENCODING_ADPCM, 4, 0},
        {emu::Ad1848::Chip::kAd1848K, 8, EINVAL, "", 0, 0, 0},
        {emu::Ad1848::Chip::kAd1845, 8, EINVAL, "", 0, 0, 0},
        {emu::Ad1848::Chip::kCs4231A, 9, EINVAL, "", 0, 0, 0},
        {emu::Ad1848::Chip::kCs4231A, -1, EINVAL, "", 0, 0, 0},
    };
    for (const auto& c : cases) {
        Bench b(c.chip);
        ASSERT_EQ(ad1848_isa_probe(b.isc()), 1);
        struct audio_encoding_desc e = {};
        e.index = c.index;
        ASSERT_EQ(ad1848_query_encoding(b.sc(), &e), c.error) << c.index;
        if (c.error) continue;
        EXPECT_STREQ(e.name, c.name);
        EXPECT_EQ(e.encoding, c.encoding) << c.name;
        EXPECT_EQ(e.precision, c.precision) << c.name;
        EXPECT_EQ(e.flags, c.flags) << c.name;
    }
}

// The DAC is forced mute while a commit runs, or while output is stopped
// unless recording with the monitor on keeps it open; otherwise the
// user's mute holds.
TEST(Ad1848, dac_mute_reasons) {
    const struct {
        uint8_t reasons;
        bool user_mute;
        bool muted;
    } cases[] = {
        {0, false, false},
        {0, true, true},
        {WAVE_MUTE1, false, true},
        {WAVE_MUTE1 | WAVE_UNMUTE1, false, true},
        {WAVE_MUTE2, false, true},
        {WAVE_MUTE2 | WAVE_UNMUTE1, false, false},
        {WAVE_MUTE2 | WAVE_UNMUTE1, true, true},
        {WAVE_UNMUTE1, false, false},
    };
    Bench b(emu::Ad1848::Chip::kCs4231A);
    b.attach();
    for (const auto& c : cases) {
        b.sc()->mute[AD1848_DAC_CHANNEL] = c.user_mute ? MUTE_ALL : 0;
        ad1848_mute_wave_output(b.sc(), WAVE_MUTE0, 0);  // all reasons off
        for (int r : {WAVE_MUTE1, WAVE_UNMUTE1, WAVE_MUTE2})
            if (c.reasons & r) ad1848_mute_wave_output(b.sc(), r, 1);
        EXPECT_EQ((b.codec->reg(6) & 0x80) != 0, c.muted) << int(c.reasons) << " " << c.user_mute;
        EXPECT_EQ((b.codec->reg(7) & 0x80) != 0, c.muted) << int(c.reasons) << " " << c.user_mute;
    }
    // Reason 0 clears the others and sets "output not running".
    ad1848_mute_wave_output(b.sc(), WAVE_MUTE1, 1);
    ad1848_mute_wave_output(b.sc(), WAVE_MUTE0, 1);
    EXPECT_EQ(b.sc()->wave_mute_status, WAVE_MUTE2);
}

// Gains become attenuation in the channel's bits, keeping the others;
// mutes and the record source land in their bits; wrong requests fail.
TEST(Ad1848, mixer) {
    Bench b(emu::Ad1848::Chip::kCs4231A);
    b.attach();
    auto set = [&](int dev, int type, std::vector<uint8_t> levels, int ord = 0) {
        struct mixer_control mc = {};
        mc.dev = dev;
        mc.type = type;
        if (type == AUDIO_MIXER_VALUE) {
            mc.un.value.num_channels = static_cast<int32_t>(levels.size());
            for (size_t i = 0; i < levels.size(); i++) mc.un.value.level[i] = levels[i];
        } else {
            mc.un.ord = ord;
        }
        return wss_mixer_set_port(b.sc(), &mc);
    };
    EXPECT_EQ(set(WSS_DAC_LVL, AUDIO_MIXER_VALUE, {255, 0}), 0);
    EXPECT_EQ(b.codec->reg(6) & 0x3f, 0);
    EXPECT_EQ(b.codec->reg(7) & 0x3f, 0x3f);
    EXPECT_EQ(set(WSS_MIC_IN_LVL, AUDIO_MIXER_VALUE, {128}), 0);
    EXPECT_EQ(b.codec->reg(4) & 0x1f, 0x0f);
    EXPECT_EQ(b.codec->reg(5) & 0x1f, 0x0f);
    // Mute survives a gain change and goes with unmute.
    EXPECT_EQ(set(WSS_MIC_IN_MUTE, AUDIO_MIXER_ENUM, {}, 1), 0);
    EXPECT_EQ(set(WSS_MIC_IN_LVL, AUDIO_MIXER_VALUE, {0}), 0);
    EXPECT_EQ(b.codec->reg(4), 0x80 | 0x1f);
    EXPECT_EQ(set(WSS_MIC_IN_MUTE, AUDIO_MIXER_ENUM, {}, 0), 0);
    EXPECT_EQ(b.codec->reg(4) & 0x80, 0);
    EXPECT_EQ(set(WSS_RECORD_SOURCE, AUDIO_MIXER_ENUM, {}, 1), 0);
    EXPECT_EQ(b.codec->reg(0) & 0xc0, 0x00);
    EXPECT_EQ(set(WSS_RECORD_SOURCE, AUDIO_MIXER_ENUM, {}, 2), 0);
    EXPECT_EQ(b.codec->reg(1) & 0xc0, 0x40);
    EXPECT_EQ(set(WSS_REC_LVL, AUDIO_MIXER_VALUE, {0xf0, 0x10}), 0);
    EXPECT_EQ(b.codec->reg(0) & 0x0f, 0x0f);
    EXPECT_EQ(b.codec->reg(1) & 0x0f, 0x01);

    EXPECT_EQ(set(WSS_MON_LVL, AUDIO_MIXER_VALUE, {1, 2}), EINVAL);  // mono channel
    EXPECT_EQ(set(WSS_DAC_LVL, AUDIO_MIXER_VALUE, {1, 2, 3}), EINVAL);
    EXPECT_EQ(set(WSS_DAC_LVL, AUDIO_MIXER_ENUM, {}, 1), EINVAL);
    EXPECT_EQ(set(WSS_RECORD_SOURCE, AUDIO_MIXER_ENUM, {}, 7), EINVAL);
    EXPECT_EQ(set(42, AUDIO_MIXER_VALUE, {1}), ENXIO);

    struct mixer_control mc = {};
    mc.dev = WSS_DAC_LVL;
    mc.type = AUDIO_MIXER_VALUE;
    mc.un.value.num_channels = 2;
    ASSERT_EQ(wss_mixer_get_port(b.sc(), &mc), 0);
    EXPECT_EQ(mc.un.value.level[0], 255);
    EXPECT_EQ(mc.un.value.level[1], 0);
}

// A mode-1 codec has no AUX1 record input.
TEST(Ad1848, mode1_record_source) {
    Bench b(emu::Ad1848::Chip::kAd1848K);
    b.attach();
    EXPECT_EQ(ad1848_set_rec_port(b.sc(), AUX1_IN_PORT), EINVAL);
    EXPECT_EQ(ad1848_set_rec_port(b.sc(), DAC_IN_PORT), 0);
    EXPECT_EQ(b.codec->reg(0) & 0xc0, 0xc0);
}

TEST(Ad1848, devinfo_table) {
    const struct {
        int index;
        const char* name;
        int type, cls, prev, next;
    } rows[] = {
        {0, "mic", AUDIO_MIXER_VALUE, 10, -1, 5},    {1, "cd", AUDIO_MIXER_VALUE, 10, -1, 6},
        {2, "dac", AUDIO_MIXER_VALUE, 10, -1, 7},    {3, "record", AUDIO_MIXER_VALUE, 11, -1, 9},
        {4, "monitor", AUDIO_MIXER_VALUE, 12, -1, 8}, {5, "mute", AUDIO_MIXER_ENUM, 10, 0, -1},
        {8, "mute", AUDIO_MIXER_ENUM, 12, 4, -1},    {9, "source", AUDIO_MIXER_ENUM, 11, 3, -1},
        {10, "inputs", AUDIO_MIXER_CLASS, 10, -1, -1}, {12, "monitor", AUDIO_MIXER_CLASS, 12, -1, -1},
    };
    for (const auto& r : rows) {
        struct mixer_device_info di;
        std::memset(&di, 0xa5, sizeof di);
        di.index = r.index;
        ASSERT_EQ(wss_query_devinfo(nullptr, &di), 0);
        EXPECT_STREQ(di.label.name, r.name);
        EXPECT_EQ(di.type, r.type) << r.index;
        EXPECT_EQ(di.mixer_class, r.cls) << r.index;
        EXPECT_EQ(di.prev, r.prev) << r.index;
        EXPECT_EQ(di.next, r.next) << r.index;
    }
    struct mixer_device_info di = {};
    di.index = 4;
    (void)wss_query_devinfo(nullptr, &di);
    EXPECT_EQ(di.un.v.num_channels, 1);
    di.index = 9;
    (void)wss_query_devinfo(nullptr, &di);
    ASSERT_EQ(di.un.e.num_mem, 3);
    EXPECT_STREQ(di.un.e.member[2].label.name, "dac");
    for (int bad : {-1, 13, 1000}) {
        di.index = bad;
        EXPECT_EQ(wss_query_devinfo(nullptr, &di), ENXIO);
    }
}

std::string run(const std::string& cmd) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

struct Completions {
    int play = 0, rec = 0;
};

// Playback through the ring: 4096-byte blocks of 16-bit stereo are 1023
// in the base counter, each block ends in one interrupt and callback, and
// what the DMA engine fetched is in out= as sox reads it.
TEST(Ad1848, playback_reaches_the_wav_end) {
    if (run("command -v soxi").empty()) FAIL() << "soxi (Debian sox) is needed";
    const std::string out = std::string(::testing::TempDir()) + "/wss_play_" + std::to_string(::getpid()) + ".wav";
    emu::Ad1848::Options o;
    o.out_path = out;
    uint64_t fetched = 0;
    {
        Bench b(emu::Ad1848::Chip::kCs4231A, o);
        b.attach();
        b.isc()->sc_recdrq = 0;  // two channels
        struct audio_format_params p = {22050, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 2};
        ASSERT_EQ(ad1848_set_params(b.sc(), AUMODE_PLAY, AUMODE_PLAY, &p, &p, nullptr, nullptr), 0);
        ASSERT_EQ(ad1848_commit_settings(b.sc()), 0);
        b.sc()->open_mode = AUMODE_PLAY;
        ad1848_mute_wave_output(b.sc(), WAVE_MUTE0, 1);
        ad1848_write(b.sc(), SP_PIN_CONTROL, ad1848_read(b.sc(), SP_PIN_CONTROL) | INTERRUPT_ENABLE);
        EXPECT_EQ(b.codec->reg(6) & 0x80, 0x80);  // muted while not running

        uint8_t* ring = b.mem.data() + 0x4000;
        for (int i = 0; i < 8192; i++) ring[i] = static_cast<uint8_t>(i * 3);
        Completions done;
        ASSERT_EQ(ad1848_isa_trigger_output(
                      b.isc(), ring, ring + 8192, 4096, [](void* a) { static_cast<Completions*>(a)->play++; }, &done, &p),
                  0);
        EXPECT_EQ(b.codec->reg(14), 0x03);
        EXPECT_EQ(b.codec->reg(15), 0xff);
        EXPECT_EQ(b.codec->reg(6) & 0x80, 0);
        // Run three blocks (1024 frames each at 22050 Hz), taking each
        // interrupt as the handler would.
        for (int step = 0; step < 3 * 1024 + 10; step++) {
            b.clock.run_for_us(46);
            if (b.irq) {
                mutex_spin_enter(&b.sc()->sc_intr_lock);
                EXPECT_EQ(ad1848_isa_intr(b.isc()), 1);
                mutex_spin_exit(&b.sc()->sc_intr_lock);
            }
        }
        EXPECT_EQ(done.play, 3);
        EXPECT_EQ(ad1848_isa_halt_output(b.isc()), 0);
        EXPECT_EQ(b.codec->reg(9) & PLAYBACK_ENABLE, 0);
        EXPECT_EQ(b.codec->reg(6) & 0x80, 0x80);
        ASSERT_GE(b.codec->played_bytes(), 3u * 4096);
        fetched = b.codec->played_bytes();
        b.codec->flush();
        // The first bytes of the file are the ring's.
        FILE* f = std::fopen(out.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        uint8_t head[44 + 16];
        ASSERT_EQ(std::fread(head, 1, sizeof head, f), sizeof head);
        std::fclose(f);
        EXPECT_EQ(std::memcmp(head + 44, ring, 16), 0);
    }
    EXPECT_EQ(run("soxi -r " + out), "22050");
    EXPECT_EQ(run("soxi -c " + out), "2");
    EXPECT_EQ(run("soxi -b " + out), "16");
    EXPECT_EQ(run("soxi -e " + out), "Signed Integer PCM");
    // Every frame fetched, and nothing else, is in the file.
    EXPECT_EQ(std::stoull(run("soxi -s " + out)), fetched / 4);
    std::remove(out.c_str());
}

// Two channels in mode 2: the alternate status tells playback from
// capture; a capture-only run on one channel still completes its blocks.
TEST(Ad1848, interrupt_sources) {
    const struct {
        const char* what;
        int recdrq;
        bool play, rec;
        int want_play, want_rec;
    } cases[] = {
        {"two channels, both", 0, true, true, 2, 2},
        {"two channels, capture", 0, false, true, 0, 2},
        {"one channel, capture", 1, false, true, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b(emu::Ad1848::Chip::kCs4231A);
        b.attach();
        b.isc()->sc_recdrq = c.recdrq;
        if (c.recdrq == 1) b.codec->set_dma(b.play.get(), nullptr);
        struct audio_format_params p = {8000, AUDIO_ENCODING_ULINEAR_LE, 8, 8, 1};
        ASSERT_EQ(ad1848_set_params(b.sc(), AUMODE_PLAY, AUMODE_PLAY, &p, &p, nullptr, nullptr), 0);
        ASSERT_EQ(ad1848_commit_settings(b.sc()), 0);
        ad1848_write(b.sc(), SP_PIN_CONTROL, ad1848_read(b.sc(), SP_PIN_CONTROL) | INTERRUPT_ENABLE);
        Completions done;
        uint8_t* pring = b.mem.data() + 0x1000;
        uint8_t* rring = b.mem.data() + 0x8000;
        if (c.play) {
            ASSERT_EQ(ad1848_isa_trigger_output(b.isc(), pring, pring + 512, 256,
                                                [](void* a) { static_cast<Completions*>(a)->play++; }, &done, &p),
                      0);
        }
        if (c.rec) {
            ASSERT_EQ(ad1848_isa_trigger_input(b.isc(), rring, rring + 512, 256,
                                               [](void* a) { static_cast<Completions*>(a)->rec++; }, &done, &p),
                      0);
        }
        for (int step = 0; step < 2 * 256 + 5; step++) {
            b.clock.run_for_us(125);
            if (b.irq) {
                mutex_spin_enter(&b.sc()->sc_intr_lock);
                (void)ad1848_isa_intr(b.isc());
                mutex_spin_exit(&b.sc()->sc_intr_lock);
            }
        }
        EXPECT_EQ(done.play, c.want_play);
        EXPECT_EQ(done.rec, c.want_rec);
        // Captured silence of the unsigned format went to memory.
        if (c.rec) {
            EXPECT_EQ(rring[0], 0x80);
        }
    }
}

// Not our interrupt: the status bit is clear, nothing runs.
TEST(Ad1848, foreign_interrupt) {
    Bench b(emu::Ad1848::Chip::kCs4231A);
    b.attach();
    EXPECT_EQ(ad1848_isa_intr(b.isc()), 0);
    EXPECT_EQ(b.isc()->sc_interrupts, 1u);
}

}  // namespace
