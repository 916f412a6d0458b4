// The ESS AudioDrive driver over the emulator's chip model: naming of all
// ten chips by their answers, the card's resource checks, time constants
// and filters, Audio 1 and Audio 2 transfers through the i8237 with their
// interrupts or polled from the DMA residual, and the mixer registers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "dev/audio/ess.h"
#include "dev/chipset/i8237.h"
#include "dev/ic/tests/nic_host_setup.h"
#include "dev/isa/essreg.h"
#include "dev/isa/essvar.h"
#include "dev/isa/isadmavar.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/spl.h"
#include "tests/host/host_autoconf.h"
#include "tests/host/host_isa.h"
#include "tests/host/host_kernel.h"

namespace {

using Chip = emu::EssChip::Chip;

// The board the driver talks to: a clock, an i8237 over a host buffer and
// one chip; each port access takes a microsecond of its time.
struct Bench {
    emu::Clock clock;
    emu::I8237Pair dma;
    // Bus address 0 is mem[0]; the DMA callback wraps addresses at this size, 0x20000 bytes.
    std::vector<uint8_t> mem = std::vector<uint8_t>(0x20000);
    // ch1 wraps DMA channel 1 and ch2 wraps channel 0: the numbers follow the audio channels'
    // default drq values, not the DMA channels.
    std::unique_ptr<emu::IsaDmaChannel> ch1, ch2;
    std::unique_ptr<emu::EssChip> chip;
    // Levels of the two interrupt lines, written by the chip's callbacks and read by run().
    // Nothing calls a handler when they change.
    bool irq1 = false, irq2 = false;
    struct bus_space tag {};
    struct ess_state sc {};
    std::vector<int> busy_drqs;
    std::function<uint8_t(unsigned)> bus;  // when set, answers every read instead of the chip

    // The bus hooks are captureless lambdas and the __wrap_ functions get no bench argument, so
    // they find the bench here. Two benches must not be alive at once: the later one would take
    // over the hooks, and either destructor would clear the pointer.
    static Bench* current;

    // The chip type comes from c, whatever o.chip held.
    explicit Bench(Chip c, emu::EssChip::Options o = {}) {
        o.chip = c;
        chip = std::make_unique<emu::EssChip>(clock, o, [this](bool l) { irq1 = l; }, [this](bool l) { irq2 = l; });
        std::string err;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(chip->open_host(err)) << err;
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
        // On a PC the second controller's channel 0 is the cascade input for channels 0-3. It has
        // to be in cascade mode and unmasked before requests on the first controller's channels
        // can be served.
        dma.io_write(0xd6, 1, emu::I8237Pair::kModeCascade);
        dma.io_write(0xd4, 1, 0);
        ch1 = std::make_unique<emu::IsaDmaChannel>(dma, 1);
        ch2 = std::make_unique<emu::IsaDmaChannel>(dma, 0);
        // The first argument serves Audio 1 and the second Audio 2, so this wiring has to agree
        // with the drq values set below. A test that changes those and then moves data has to
        // rewire the chip too.
        chip->set_dma(ch1.get(), ch2.get(), false);
        tag.bs_r_1 = [](void*, bus_space_handle_t, bus_size_t o) -> uint8_t {
            current->clock.run_for_us(1);
            // Only reads are diverted to bus; writes still reach the chip model.
            if (current->bus) return current->bus(static_cast<unsigned>(o));
            return current->chip->read(static_cast<unsigned>(o));
        };
        tag.bs_w_1 = [](void*, bus_space_handle_t, bus_size_t o, uint8_t v) {
            current->clock.run_for_us(1);
            current->chip->write(static_cast<unsigned>(o), v);
        };
        mutex_init(&sc.sc_lock, MUTEX_DEFAULT, SPL_NONE);
        mutex_init(&sc.sc_intr_lock, MUTEX_DEFAULT, SPL_VM);
        sc.sc_iot = &tag;
        sc.sc_ioh = 0x220;
        sc.sc_iobase = 0x220;
        sc.sc_ic = &host_isa_chipset;
        sc.sc_audio1 = {};
        sc.sc_audio2 = {};
        // Default resources, which a test may change before attach(): Audio 1 on irq 5 and drq 1,
        // Audio 2 on drq 0 with no interrupt (-1).
        sc.sc_audio1.irq = 5;
        sc.sc_audio1.ist = IST_EDGE;
        sc.sc_audio1.drq = 1;
        sc.sc_audio2.irq = -1;
        sc.sc_audio2.drq = 0;
        current = this;
    }
    ~Bench() {
        // sc starts zeroed, so sc_dev stays null in tests that stop at essmatch or ess_identify,
        // and there is nothing to free.
        if (sc.sc_dev) {
            free(sc.sc_dev->dv_private);
            free(sc.sc_dev);
        }
        current = nullptr;
    }
    void attach() {
        // The match has to succeed before the attach. Its console text goes into the failure
        // message, since that is where the driver gives its reason for refusing.
        ASSERT_EQ(essmatch(&sc), 1) << host::console_take();
        sc.sc_dev = new_device("ess0", 1);
        host::isa_accept = true;
        essattach(&sc);
    }
    // Runs `us` microseconds in steps, taking interrupts as the handlers would.
    void run(unsigned us) {
        // The lines are sampled after every 20 us step, so an interrupt is taken up to about 20 us
        // late. The handlers' own port accesses also move the clock, so a run can last a little
        // longer than `us`, which is rounded up to whole steps.
        for (unsigned t = 0; t < us; t += 20) {
            clock.run_for_us(20);
            if (irq1) (void)ess_audio1_intr(&sc);
            if (irq2) (void)ess_audio2_intr(&sc);
        }
    }
};
Bench* Bench::current = nullptr;

// What the driver handed to the audio and FM attach calls, recorded by the replacements of those
// functions below. fm_type stays -1 when no child device was announced.
struct Attached {
    const struct audio_hw_if* hw = nullptr;
    int fm_type = -1;
};
Attached attached;

// Returns the command's standard output without trailing newlines and blanks. The exit status is
// dropped, so a failed command shows up as an empty or unexpected string.
std::string run_cmd(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace

// The linker's --wrap option sends calls of delay() here. Driver waits advance the simulated clock
// and cost no real time; without a bench the call does nothing.
extern "C" void __wrap_delay(unsigned us) {
    if (Bench::current) Bench::current->clock.run_for_us(us);
}

// The ISA DMA layer over the emulator's controller: the ring is a host
// pointer into the bench's memory.
extern "C" int __wrap__isa_dmastart(struct isadma_state*, int chan, void* addr, bus_size_t nbytes, struct proc*,
                                    int flags, int) {
    Bench* b = Bench::current;
    // The offset into mem serves as the bus address, so addr must point into the bench's memory: a
    // ring at mem.data() + 0x4000 is programmed as 0x4000.
    const uint32_t at = static_cast<uint32_t>(static_cast<uint8_t*>(addr) - b->mem.data());
    const unsigned c = chan & 3;
    // Resets the controller's byte flip-flop, so that the next writes to the 8-bit address and
    // count ports are taken as low byte, then high byte.
    b->dma.io_write(0x0c, 1, 0);
    b->dma.io_write(2 * c, 1, at & 0xff);
    b->dma.io_write(2 * c, 1, (at >> 8) & 0xff);
    // The i8237 counts down through zero and is loaded with the length less one: 8192 bytes become
    // 0x1fff, written as 0xff and then 0x1f.
    b->dma.io_write(2 * c + 1, 1, (nbytes - 1) & 0xff);
    b->dma.io_write(2 * c + 1, 1, ((nbytes - 1) >> 8) & 0xff);
    // The PC's page registers for channels 0 to 3, whose port numbers do not follow channel order.
    // They supply address bits 16 and up, which the controller's 16-bit address register lacks.
    const uint8_t page_port[4] = {0x87, 0x83, 0x81, 0x82};
    b->dma.io_write(page_port[c], 1, (at >> 16) & 0xff);
    // The two sides name directions differently: reading from the device means that the controller
    // writes memory.
    const uint8_t dir = (flags & ISADMA_MODE_READ) ? emu::I8237Pair::kModeWrite : emu::I8237Pair::kModeRead;
    const uint8_t auto_init = (flags & ISADMA_MODE_LOOP) ? emu::I8237Pair::kModeAutoInit : 0;
    b->dma.io_write(0x0b, 1, c | dir | auto_init | emu::I8237Pair::kModeSingle);
    // Clears the channel's mask bit. This comes last, because the channel may transfer as soon as
    // it is unmasked and needs its address, count and mode by then.
    b->dma.io_write(0x0a, 1, c);
    return 0;
}
extern "C" void __wrap__isa_dmaabort(struct isadma_state*, int chan) {
    Bench::current->dma.io_write(0x0a, 1, 0x04 | (chan & 3));
}
extern "C" bus_size_t __wrap__isa_dmacount(struct isadma_state*, int chan) {
    // The register holds the bytes left less one, so one is added back: 1799 means 1800 left. The
    // mask turns 0xffff, the value after the last byte, into 0 rather than 65536.
    return (Bench::current->dma.current_count(static_cast<unsigned>(chan)) + 1u) & 0xffff;
}
extern "C" int __wrap__isa_drq_isfree(struct isadma_state*, int chan) {
    // A channel is free unless the test listed it in busy_drqs, which is how a case takes the play
    // channel away from the probe.
    for (int d : Bench::current->busy_drqs)
        if (d == chan) return 0;
    return 1;
}
extern "C" int __wrap__isa_drq_alloc(struct isadma_state*, int) { return 0; }
// Channels 0-3 move bytes and reach 64 KB in one transfer; the higher ones move 16-bit words and
// reach 128 KB.
extern "C" bus_size_t __wrap__isa_dmamaxsize(struct isadma_state*, int chan) { return chan < 4 ? 65536 : 131072; }
extern "C" int __wrap__isa_dmamap_create(struct isadma_state*, int, bus_size_t, int) { return 0; }
device_t audio_attach_mi(const struct audio_hw_if* hw, void*, device_t) {
    attached.hw = hw;
    return nullptr;
}
// The wrap option works on linker symbols, so the part after __wrap_ has to be the mangled C++
// name of config_found_ia with exactly these parameter types.
extern "C" device_t __wrap__Z15config_found_iaP6devicePKcPvPFiS3_S2_E(device_t, const char*, void* aux, cfprint_t) {
    attached.fm_type = static_cast<struct audio_attach_info*>(aux)->type;
    return nullptr;
}

namespace {

// Sends the console into a buffer for the length of a test, so that driver messages can be
// compared, and puts the old console back afterwards.
class EssHost : public ::testing::Test {
protected:
    struct consdev* saved = nullptr;
    void SetUp() override {
        saved = cn_tab;
        cn_tab = &host::capture_cons;
        (void)host::console_take();
        // Cleared so that a table recorded by an earlier test cannot satisfy this one's checks.
        attached = {};
    }
    void TearDown() override { cn_tab = saved; }
};

// Every chip is named by the DSP's answer and what its mixer keeps; the
// version and ID bytes reach the attach line and getdev.
TEST_F(EssHost, identification_by_answers_and_registers) {
    struct Case {
        Chip chip;
        int model;
        const char* line;
    };
    const Case cases[] = {
        {Chip::k688, ESS_688, "ESS Technology ES688 [version 0x0000]\n"},
        {Chip::k1688, ESS_1688, "ESS Technology ES1688 [version 0x688b]\n"},
        {Chip::k1788, ESS_1788, "ESS Technology ES1788 [version 0x6889]\n"},
        {Chip::k1868, ESS_1868, "ESS Technology ES1868 [version 0x6889]\n"},
        {Chip::k1869, ESS_1869, "ESS Technology ES1869 [version 0x6889]\n"},
        {Chip::k1878, ESS_1878, "ESS Technology ES1878 [version 0x6889]\n"},
        {Chip::k1879, ESS_1879, "ESS Technology ES1879 [version 0x6889]\n"},
        {Chip::k888, ESS_888, "ESS Technology ES888 [version 0x6889]\n"},
        {Chip::k1887, ESS_1887, "ESS Technology ES1887 [version 0x6889]\n"},
        {Chip::k1888, ESS_1888, "ESS Technology ES1888 [version 0x6889]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(essmodel[c.model]);
        Bench b(c.chip);
        b.sc.sc_audio2.drq = 3;
        (void)host::console_take();
        b.attach();
        EXPECT_EQ(b.sc.sc_model, c.model);
        EXPECT_EQ(host::console_take().find(c.line) != std::string::npos, true);
        // The chips for which ESS_USE_AUDIO1 holds play through Audio 1 and get the 1788 table;
        // the others play through Audio 2 and get the 1888 table.
        EXPECT_EQ(attached.hw, ESS_USE_AUDIO1(c.model) ? &ess_1788_hw_if : &ess_1888_hw_if);
        EXPECT_EQ(attached.fm_type, AUDIODEV_TYPE_OPL);
        struct audio_device_name d {};
        ASSERT_EQ(ess_getdev(&b.sc, &d), 0);
        EXPECT_EQ(std::string(d.name), std::string("ES") + essmodel[c.model]);
        // The probing leaves the registers it tried as they were.
        EXPECT_EQ(b.chip->mixer(0x64), 0);
    }
}

TEST_F(EssHost, identification_failures) {
    // A second byte without the AudioDrive marks: an ES688.
    {
        emu::EssChip::Options o;
        o.version = 0x87;
        Bench b(Chip::k1869, o);
        // ess_identify is called directly here, without essmatch, so the DSP reset is done by hand
        // first.
        ASSERT_EQ(ess_reset(&b.sc), 0);
        ASSERT_EQ(ess_identify(&b.sc), 0);
        EXPECT_EQ(b.sc.sc_model, ESS_688);
    }
    // Bit 2 of 0x64 stuck on anything but version 0x688b.
    {
        emu::EssChip::Options o;
        o.version = 0x8c;
        Bench b(Chip::k1688, o);
        ASSERT_EQ(ess_reset(&b.sc), 0);
        // ess_identify returns 0 when it has settled on a model and 1 on failure; essmatch below
        // turns that failure into 0, meaning no match.
        EXPECT_EQ(ess_identify(&b.sc), 1);
        EXPECT_NE(host::console_take().find("ess: Hardware error (unable to toggle bit 2 of mixer register 0x64)\n"),
                  std::string::npos);
        EXPECT_EQ(essmatch(&b.sc), 0);
    }
}

TEST_F(EssHost, match_checks_ports_channels_and_interrupts) {
    struct Case {
        Chip chip;
        int base, drq1, drq2, irq1, irq2;
        bool busy2;
        // Three meanings: null expects a match, an empty string expects a refusal without looking
        // at the text, and other strings must equal the whole console output.
        const char* msg;  // nullptr: matched
    };
    // The accepted interrupts depend on the chip. Irq 9 for both channels and irq 15 for both pass
    // on the ES1887, while the ES1888 refuses 5 for both because of the play side and 15 for both
    // because of the record side.
    const Case cases[] = {
        {Chip::k1869, 0x220, 1, -1, 5, -1, false, nullptr},
        {Chip::k1869, 0x230, 3, -1, -1, -1, false, nullptr},
        {Chip::k1869, 0x260, 1, -1, 5, -1, false, "ess: configured iobase 0x260 invalid\n"},
        {Chip::k1869, 0x240, 2, -1, 5, -1, false, "ess: record drq 2 invalid\n"},
        {Chip::k1869, 0x220, 1, -1, 11, -1, false, "ess: record irq 11 invalid\n"},
        {Chip::k1888, 0x220, 1, 5, 5, 15, false, nullptr},
        {Chip::k1888, 0x220, 1, 6, 5, -1, false, "ess: play drq 6 invalid\n"},
        {Chip::k1888, 0x220, 1, 1, 5, -1, false, "ess: play and record drq both 1\n"},
        {Chip::k1888, 0x220, 1, 0, 5, 7, false, "ess: play irq 7 invalid\n"},
        {Chip::k1888, 0x220, 1, 0, 5, 5, false, "ess: play irq 5 invalid\n"},
        {Chip::k1887, 0x220, 1, 0, 9, 9, false, nullptr},
        {Chip::k1887, 0x220, 1, 0, 15, 15, false, nullptr},  // one line for both, 15 included
        {Chip::k1888, 0x220, 1, 0, 15, 15, false, "ess: record irq 15 invalid\n"},
        {Chip::k888, 0x220, 1, 0, 5, -1, true, ""},  // play channel taken
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.base << " " << c.drq1 << "/" << c.drq2 << " " << c.irq1 << "/" << c.irq2);
        Bench b(c.chip);
        // Only the configured base changes. The bench's bus hooks ignore the handle, so the chip
        // answers at every base and a refusal comes from the driver's own check.
        b.sc.sc_iobase = c.base;
        b.sc.sc_audio1.drq = c.drq1;
        b.sc.sc_audio2.drq = c.drq2;
        b.sc.sc_audio1.irq = c.irq1;
        b.sc.sc_audio2.irq = c.irq2;
        if (c.busy2) b.busy_drqs.push_back(c.drq2);
        (void)host::console_take();
        EXPECT_EQ(essmatch(&b.sc), c.msg == nullptr ? 1 : 0);
        if (c.msg != nullptr && *c.msg) {
            EXPECT_EQ(host::console_take(), c.msg);
        }
    }
}

TEST_F(EssHost, time_constants_and_filters) {
    struct Case {
        Chip chip;
        int model;
        unsigned rate;
        int tc, fc;
    };
    const Case cases[] = {
        {Chip::k1888, ESS_1888, 22050, 110, 247}, {Chip::k1888, ESS_1888, 44100, 238, 252},
        {Chip::k1869, ESS_1869, 16000, 208, 244}, {Chip::k1869, ESS_1869, 11025, 56, 238},
        {Chip::k1788, ESS_1788, 8000, 79, 231},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << essmodel[c.model] << " " << c.rate);
        Bench b(c.chip);
        b.attach();
        // The time constant depends on the model as well as the rate, so it takes the softc; the
        // filter value follows from the rate alone.
        EXPECT_EQ(ess_srtotc(&b.sc, c.rate), c.tc);
        EXPECT_EQ(ess_srtofc(c.rate), c.fc);
        struct audio_format_params p = {c.rate, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 2};
        struct audio_format_params r = p;
        stream_filter_list_t pf{}, rf{};
        ASSERT_EQ(ess_set_params(&b.sc, AUMODE_PLAY, AUMODE_PLAY, &p, &r, &pf, &rf), 0);
        EXPECT_EQ(b.chip->xreg(ESS_XCMD_SAMPLE_RATE), c.tc);
        EXPECT_EQ(b.chip->xreg(ESS_XCMD_FILTER_CLOCK), c.fc);
        // This class has a second pair of rate and filter registers in the mixer, and even a
        // play-only setup has to load both pairs with the same values.
        if (ESS_IS_ES1888_CLASS(c.model)) {
            EXPECT_EQ(b.chip->mixer(ESS_MREG_SAMPLE_RATE), c.tc);
            EXPECT_EQ(b.chip->mixer(ESS_MREG_FILTER_CLOCK), c.fc);
        }
        // The chip runs within the time constant's step (2%) of the rate asked for.
        const unsigned got = emu::EssChip::rate_of(c.chip, static_cast<uint8_t>(c.tc));
        // A fiftieth of the rate is the 2% tolerance: 441 Hz either way at 22050, 160 Hz at 8000.
        EXPECT_NEAR(static_cast<double>(got), static_cast<double>(c.rate), c.rate / 50.0);
    }
}

TEST_F(EssHost, full_duplex_rates_follow_the_side_being_set) {
    Bench b(Chip::k1888);
    b.attach();
    struct audio_format_params p = {22050, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 2};
    struct audio_format_params r = {11025, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 2};
    stream_filter_list_t pf{}, rf{};
    const int both = AUMODE_PLAY | AUMODE_RECORD;
    // Only the record side is being set while both are in use, so the play side's 22050 is
    // overwritten with the record rate of 11025.
    ASSERT_EQ(ess_set_params(&b.sc, AUMODE_RECORD, both, &p, &r, &pf, &rf), 0);
    EXPECT_EQ(p.sample_rate, 11025u);
    r.sample_rate = 44100;
    // Now both sides are set at once, with p at 11025 from the call above and r at 44100. Neither
    // can give way, so the call is refused.
    EXPECT_EQ(ess_set_params(&b.sc, both, both, &p, &r, &pf, &rf), EINVAL);
    // A format the chip lacks is reached by conversion.
    struct audio_format_params u = {8000, AUDIO_ENCODING_ULAW, 8, 8, 1};
    stream_filter_list_t uf{};
    ASSERT_EQ(ess_set_params(&b.sc, AUMODE_PLAY, AUMODE_PLAY, &u, &r, &uf, &rf), 0);
    // A fresh list is used, so a nonzero req_size shows that this call requested at least one
    // conversion filter for mu-law.
    EXPECT_GE(uf.req_size, 1);
}

// Audio 1 plays a 4096-byte block per interrupt into the WAV end.
TEST_F(EssHost, audio1_play_with_interrupts_reaches_the_wav_end) {
    // A missing soxi fails the test instead of skipping it, so the WAV checks cannot drop out
    // unnoticed.
    if (run_cmd("command -v soxi").empty()) FAIL() << "soxi (Debian sox) is needed";
    // The process ID keeps test processes running at the same time from writing one another's
    // file.
    const std::string out = std::string(::testing::TempDir()) + "/ess_play_" + std::to_string(::getpid()) + ".wav";
    emu::EssChip::Options o;
    o.out_path = out;
    uint64_t fetched = 0;
    {
        // The bench lives in an inner block so that the chip is destroyed before soxi reads the
        // file; fetched is declared outside to outlive it.
        Bench b(Chip::k1869, o);
        b.attach();
        struct audio_format_params p = {22050, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 2};
        stream_filter_list_t pf{}, rf{};
        ASSERT_EQ(ess_set_params(&b.sc, AUMODE_PLAY, AUMODE_PLAY, &p, &p, &pf, &rf), 0);
        uint8_t* ring = b.mem.data() + 0x4000;
        for (int i = 0; i < 8192; i++) ring[i] = static_cast<uint8_t>(i * 7);
        int done = 0;
        ASSERT_EQ(ess_audio1_trigger_output(&b.sc, ring, ring + 8192, 4096, [](void* a) { ++*static_cast<int*>(a); },
                                            &done, &p),
                  0);
        // The transfer counter is loaded with the two's complement of the block size: 0x10000 -
        // 4096 = 0xf000, low byte 0x00 and high byte 0xf0.
        EXPECT_EQ(b.chip->xreg(ESS_XCMD_XFER_COUNTLO), 0x00);
        EXPECT_EQ(b.chip->xreg(ESS_XCMD_XFER_COUNTHI), 0xf0);
        EXPECT_EQ(b.chip->xreg(ESS_XCMD_AUDIO_CTRL) & 3, ESS_AUDIO_CTRL_STEREO);
        EXPECT_EQ(b.chip->xreg(ESS_XCMD_AUDIO1_CTRL1), 0x80 | 0x20 | 0x08 | 0x04);
        EXPECT_EQ(b.chip->xreg(ESS_XCMD_AUDIO1_CTRL2) & 0x0f, 0x05);
        // This value and the next come from the bench's irq 5 and drq 1. With drq 0, the Audio 2
        // test below expects 0x54 in the DRQ register.
        EXPECT_EQ(b.chip->xreg(ESS_XCMD_IRQ_CTRL), 0x54);
        EXPECT_EQ(b.chip->xreg(ESS_XCMD_DRQ_CTRL), 0x58);
        // Three blocks of 1024 frames at about 22050 Hz.
        b.run(3u * 1024 * 1000000 / 22050 + 500);
        // A block is 4096 / 4 = 1024 frames, about 46.4 ms. The run lasts 139319 + 500 us, enough
        // for three blocks and far short of a fourth. The ring holds two blocks, so the third one
        // also shows the DMA starting over.
        EXPECT_EQ(done, 3);
        EXPECT_EQ(b.sc.sc_audio1.nintr, 3u);
        ASSERT_EQ(ess_audio1_halt(&b.sc), 0);
        EXPECT_EQ(b.chip->xreg(ESS_XCMD_AUDIO1_CTRL2) & 1, 0);
        // Sampled after the halt. The 2 ms run that follows would fetch more bytes if the channel
        // were still going.
        fetched = b.chip->played_bytes();
        b.run(2000);
        EXPECT_EQ(b.chip->played_bytes(), fetched);  // halted
        // The chip is still alive and holds the file open, so its output has to be flushed before
        // the file is read here.
        b.chip->flush();
        FILE* f = std::fopen(out.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        // A 44-byte WAV header and the first 16 data bytes, which must be the start of the ring:
        // no leading silence and no swapped bytes.
        uint8_t head[44 + 16];
        ASSERT_EQ(std::fread(head, 1, sizeof head, f), sizeof head);
        std::fclose(f);
        EXPECT_EQ(std::memcmp(head + 44, ring, 16), 0);
    }
    EXPECT_EQ(run_cmd("soxi -c " + out), "2");
    EXPECT_EQ(run_cmd("soxi -b " + out), "16");
    EXPECT_EQ(run_cmd("soxi -e " + out), "Signed Integer PCM");
    // soxi -s counts samples per channel. A 16-bit stereo frame takes 4 bytes, so the count must
    // be a quarter of the bytes fetched.
    EXPECT_EQ(std::stoull(run_cmd("soxi -s " + out)), fetched / 4);
    std::remove(out.c_str());
}

// Without an interrupt, the residual count tells how many blocks went by;
// what is left over waits for the next look.
TEST_F(EssHost, audio1_polled_counts_blocks_from_the_residual) {
    Bench b(Chip::k1788);
    // Set before attach(), which is where the driver chooses between interrupts and polling.
    b.sc.sc_audio1.irq = -1;
    b.attach();
    EXPECT_NE(host::console_take().find("ess0: audio1 polled\n"), std::string::npos);
    EXPECT_EQ(b.chip->xreg(ESS_XCMD_IRQ_CTRL), 0);
    struct audio_format_params p = {8000, AUDIO_ENCODING_ULINEAR_LE, 8, 8, 1};
    stream_filter_list_t pf{}, rf{};
    ASSERT_EQ(ess_set_params(&b.sc, AUMODE_RECORD, AUMODE_RECORD, &p, &p, &pf, &rf), 0);
    uint8_t* ring = b.mem.data() + 0x8000;
    int done = 0;
    ASSERT_EQ(ess_audio1_trigger_input(&b.sc, ring, ring + 3000, 1000, [](void* a) { ++*static_cast<int*>(a); }, &done,
                                       &p),
              0);
    EXPECT_EQ(b.chip->xreg(ESS_XCMD_AUDIO1_CTRL2) & 0x0f, 0x0f);
    // The time constant only approximates 8000 Hz, so the waits are worked out from the rate the
    // chip really runs at. In 8-bit mono a sample is one byte, so a 1000-byte block is 1000
    // samples.
    const unsigned rate = emu::EssChip::rate_of(Chip::k1788, b.chip->xreg(ESS_XCMD_SAMPLE_RATE));
    // 2.5 blocks, a look, then past the ring's end (wrap) to 4.2 blocks.
    b.clock.run_for_us(2500ull * 1000000 / rate);
    ess_audio1_poll(&b.sc);
    // 2500 bytes have passed and the residual of the 3000-byte ring is 500. That makes two whole
    // blocks, with 500 bytes carried over.
    EXPECT_EQ(done, 2);
    b.clock.run_for_us(1700ull * 1000000 / rate);
    ess_audio1_poll(&b.sc);
    // 4200 bytes in all put the ring position at 1200, behind the last look at 2500. The advance
    // is 1200 + 3000 - 2500 = 1700; with the 500 carried over that is 2200, two more blocks and
    // 200 left.
    EXPECT_EQ(done, 4);
    EXPECT_FALSE(b.irq1);
    ASSERT_EQ(ess_audio1_halt(&b.sc), 0);
    b.clock.run_for_us(2000ull * 1000000 / rate);
    ess_audio1_poll(&b.sc);
    // After the halt neither the elapsed time nor another poll may add a completion.
    EXPECT_EQ(done, 4);
}

// Audio 2 of the 1888 class: counts and control in the mixer, its own
// interrupt status, acknowledged by writing it back.
TEST_F(EssHost, audio2_play_on_the_1888) {
    Bench b(Chip::k1888);
    b.sc.sc_audio2.irq = 15;
    b.sc.sc_audio1.drq = 0;
    b.sc.sc_audio2.drq = 1;
    // The drq values were swapped above, so the wiring is swapped too: Audio 1 gets ch2, which is
    // DMA channel 0, and Audio 2 gets ch1, DMA channel 1.
    b.chip->set_dma(b.ch2.get(), b.ch1.get(), false);
    b.attach();
    EXPECT_NE(host::console_take().find("ess0: audio2 interrupting at irq 15\n"), std::string::npos);
    EXPECT_EQ(b.chip->mixer(ESS_MREG_AUDIO2_CTRL2) & 0x78, 0x40 | 0x20 | 0x08);
    EXPECT_EQ(b.chip->mixer(ESS_MREG_AUDIO2_DRQ), 5);
    EXPECT_EQ(b.chip->xreg(ESS_XCMD_DRQ_CTRL), 0x54);
    struct audio_format_params p = {44100, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 2};
    stream_filter_list_t pf{}, rf{};
    ASSERT_EQ(ess_set_params(&b.sc, AUMODE_PLAY, AUMODE_PLAY, &p, &p, &pf, &rf), 0);
    uint8_t* ring = b.mem.data() + 0x4000;
    int done = 0;
    ASSERT_EQ(ess_audio2_trigger_output(&b.sc, ring, ring + 4096, 2048, [](void* a) { ++*static_cast<int*>(a); },
                                        &done, &p),
              0);
    EXPECT_EQ(b.chip->mixer(ESS_MREG_XFER_COUNTLO), 0x00);
    // Same form as Audio 1's count, but in the mixer: 0x10000 - 2048 = 0xf800.
    EXPECT_EQ(b.chip->mixer(ESS_MREG_XFER_COUNTHI), 0xf8);
    EXPECT_EQ(b.chip->mixer(ESS_MREG_AUDIO2_CTRL1), 0xd3);
    EXPECT_EQ(b.chip->mixer(ESS_MREG_AUDIO2_CTRL2) & 7, 7);
    b.run(4u * 512 * 1000000 / 44100 + 300);
    // A block is 2048 / 4 = 512 frames, about 11.6 ms. Four of them take 46439 us and the run adds
    // 300, so a fifth cannot finish. The 4096-byte ring is played twice.
    EXPECT_EQ(done, 4);
    // The line is low again because the handler acknowledged the last interrupt; a line left high
    // would make run() call the handler at every step.
    EXPECT_FALSE(b.irq2);
    // Status clear: not ours.
    EXPECT_EQ(ess_audio2_intr(&b.sc), 0);
    ASSERT_EQ(ess_audio2_halt(&b.sc), 0);
    EXPECT_EQ(b.chip->mixer(ESS_MREG_AUDIO2_CTRL1) & 3, 0);
}

}  // namespace

namespace {
// The number of levels becomes the channel count, so a test chooses mono, stereo or an invalid
// count by the length of the list. Returns what ess_set_port returns.
int set_value(struct ess_state* sc, int dev, std::vector<uint8_t> levels) {
    struct mixer_control c {};
    c.dev = dev;
    c.type = AUDIO_MIXER_VALUE;
    c.un.value.num_channels = static_cast<int32_t>(levels.size());
    for (size_t i = 0; i < levels.size(); i++) c.un.value.level[i] = levels[i];
    return ess_set_port(sc, &c);
}
// v is stored through un.ord for both types. The members of un share storage, so for
// AUDIO_MIXER_SET the same value is read as the mask.
int set_choice(struct ess_state* sc, int dev, int type, int v) {
    struct mixer_control c {};
    c.dev = dev;
    c.type = type;
    c.un.ord = v;
    return ess_set_port(sc, &c);
}
}  // namespace

TEST_F(EssHost, mixer_gains_reach_their_registers) {
    Bench b(Chip::k1869);
    b.attach();
    EXPECT_EQ(b.chip->mixer(ESS_MREG_MASTER_VOL), 0x77);
    EXPECT_EQ(b.chip->mixer(ESS_MREG_MIC_VOL), 0x00);
    EXPECT_EQ(b.chip->mixer(ESS_MREG_DAC_VOL), 0x00);  // speaker off
    ASSERT_EQ(set_value(&b.sc, ESS_MASTER_VOL, {0xf5, 0x3a}), 0);
    // Four bits are kept per side, left in the high nibble: 0xf5 gives 0xf and 0x3a gives 0x3, so
    // 0xf3. Reading the port back therefore returns 0xf0 and 0x30, not the levels that were set.
    EXPECT_EQ(b.chip->mixer(ESS_MREG_MASTER_VOL), 0xf3);
    struct mixer_control g {};
    g.dev = ESS_MASTER_VOL;
    // The caller states how many channels it wants before the get; here both sides are read.
    g.un.value.num_channels = 2;
    ASSERT_EQ(ess_get_port(&b.sc, &g), 0);
    EXPECT_EQ(g.un.value.level[0], 0xf0);
    EXPECT_EQ(g.un.value.level[1], 0x30);
    ASSERT_EQ(set_value(&b.sc, ESS_PCSPEAKER_VOL, {100}), 0);
    // The PC speaker has three bits of level, the top ones of the byte: 100 >> 5 = 3. It is mono,
    // so the two-channel request below is refused.
    EXPECT_EQ(b.chip->mixer(ESS_MREG_PCSPEAKER_VOL), 3);
    EXPECT_EQ(set_value(&b.sc, ESS_PCSPEAKER_VOL, {100, 100}), EINVAL);
    EXPECT_EQ(set_value(&b.sc, ESS_LINE_PLAY_VOL, {1, 2, 3}), EINVAL);
    // The DAC's level shows while the speaker is on.
    ASSERT_EQ(set_value(&b.sc, ESS_DAC_PLAY_VOL, {0xa0}), 0);
    // With the speaker off the level is remembered and the register stays 0. Turning the speaker
    // on writes it, the single level going to both sides as 0xaa, and ess_close mutes it again.
    EXPECT_EQ(b.chip->mixer(ESS_MREG_DAC_VOL), 0x00);
    ASSERT_EQ(ess_speaker_ctl(&b.sc, 1), 0);
    EXPECT_EQ(b.chip->mixer(ESS_MREG_DAC_VOL), 0xaa);
    ess_close(&b.sc);
    EXPECT_EQ(b.chip->mixer(ESS_MREG_DAC_VOL), 0x00);
    // Spatializer: level and enable.
    ASSERT_EQ(set_value(&b.sc, ESS_SPATIALIZER, {0x87}), 0);
    // The low two bits are dropped: 0x87 becomes 0x84, and shifted down by two that is 0x21.
    EXPECT_EQ(b.chip->mixer(ESS_MREG_SPATIAL_LEVEL), 0x84 >> 2);
    ASSERT_EQ(set_choice(&b.sc, ESS_SPATIALIZER_ENABLE, AUDIO_MIXER_ENUM, 1), 0);
    EXPECT_EQ(b.chip->mixer(ESS_MREG_SPATIAL_CTRL) & ESS_SPATIAL_CTRL_ENABLE, ESS_SPATIAL_CTRL_ENABLE);
    // Monitor mute lives in the chip and is read back from it.
    ASSERT_EQ(set_choice(&b.sc, ESS_RECORD_MONITOR, AUDIO_MIXER_ENUM, 1), 0);
    EXPECT_EQ(b.chip->xreg(ESS_XCMD_AUDIO_CTRL) & ESS_AUDIO_CTRL_MONITOR, ESS_AUDIO_CTRL_MONITOR);
    struct mixer_control m {};
    m.dev = ESS_RECORD_MONITOR;
    ASSERT_EQ(ess_get_port(&b.sc, &m), 0);
    EXPECT_EQ(m.un.ord, 1);
    // Record source: an enumeration of four.
    ASSERT_EQ(set_choice(&b.sc, ESS_RECORD_SOURCE, AUDIO_MIXER_ENUM, ESS_SOURCE_LINE), 0);
    EXPECT_EQ(b.chip->mixer(ESS_MREG_ADC_SOURCE), ESS_SOURCE_LINE);
    // A value outside the four listed sources is refused. So is the set form in the next call,
    // because this chip records from one source at a time.
    EXPECT_EQ(set_choice(&b.sc, ESS_RECORD_SOURCE, AUDIO_MIXER_ENUM, 3), EINVAL);
    EXPECT_EQ(set_choice(&b.sc, ESS_RECORD_SOURCE, AUDIO_MIXER_SET, 1 << 16), EINVAL);
    // The device number is checked at both ends, one past the last and below zero.
    EXPECT_EQ(set_value(&b.sc, ESS_MAX_NDEVS, {0}), EINVAL);
    EXPECT_EQ(set_value(&b.sc, -1, {0}), EINVAL);
}

TEST_F(EssHost, record_set_of_the_1888_writes_the_selected_levels) {
    Bench b(Chip::k1888);
    b.attach();
    EXPECT_EQ(b.chip->mixer(ESS_MREG_MIC_RECORD), 0x77);  // mic selected at attach
    EXPECT_EQ(b.chip->mixer(ESS_MREG_ADC_SOURCE), 7);
    ASSERT_EQ(set_value(&b.sc, ESS_CD_REC_VOL, {0x50, 0x50}), 0);
    // The level is stored but not written while CD is not a selected source; selecting it below
    // brings out 0x55 and sets the microphone's record level to 0.
    EXPECT_EQ(b.chip->mixer(ESS_MREG_CD_RECORD), 0x00);  // not selected
    ASSERT_EQ(set_choice(&b.sc, ESS_RECORD_SOURCE, AUDIO_MIXER_SET, 1 << ESS_CD_REC_VOL), 0);
    EXPECT_EQ(b.chip->mixer(ESS_MREG_CD_RECORD), 0x55);
    EXPECT_EQ(b.chip->mixer(ESS_MREG_MIC_RECORD), 0x00);
    EXPECT_EQ(set_choice(&b.sc, ESS_RECORD_SOURCE, AUDIO_MIXER_SET, 1 << 3), EINVAL);
    struct mixer_control m {};
    m.dev = ESS_RECORD_SOURCE;
    ASSERT_EQ(ess_get_port(&b.sc, &m), 0);
    // Still CD alone: the refused mask just above did not disturb the selection.
    EXPECT_EQ(m.un.mask, 1 << ESS_CD_REC_VOL);
    ASSERT_EQ(set_choice(&b.sc, ESS_MIC_PREAMP, AUDIO_MIXER_ENUM, 1), 0);
    EXPECT_EQ(b.chip->xreg(ESS_XCMD_PREAMP_CTRL) & ESS_PREAMP_CTRL_ENABLE, ESS_PREAMP_CTRL_ENABLE);
    ASSERT_EQ(set_value(&b.sc, ESS_DAC_PLAY_VOL, {0xc0}), 0);
    ASSERT_EQ(ess_speaker_ctl(&b.sc, 1), 0);
    // On this chip the speaker switch brings the DAC level out in ESS_MREG_DAC_PLAY, where the
    // ES1869 test looks at ESS_MREG_DAC_VOL.
    EXPECT_EQ(b.chip->mixer(ESS_MREG_DAC_PLAY), 0xcc);
}

TEST_F(EssHost, device_tables_per_model) {
    struct Case {
        Chip chip;
        int index;
        int err;
        const char* label;
        int type;
        int next, prev;
    };
    // The same index can mean different controls: 15 is absent on the ES1788, the spatializer on
    // the ES1869 and a DAC level on the ES1888. Linked controls must point at each other, as 15
    // and 16 do on the ES1869 through next and prev.
    const Case cases[] = {
        {Chip::k1788, ESS_RECORD_SOURCE, 0, "source", AUDIO_MIXER_ENUM, AUDIO_MIXER_LAST, AUDIO_MIXER_LAST},
        {Chip::k1788, 15, ENXIO, nullptr, 0, 0, 0},
        {Chip::k1869, 15, 0, "spatial", AUDIO_MIXER_VALUE, 16, AUDIO_MIXER_LAST},
        {Chip::k1869, 16, 0, "enable", AUDIO_MIXER_ENUM, AUDIO_MIXER_LAST, 15},
        {Chip::k1869, 17, ENXIO, nullptr, 0, 0, 0},
        {Chip::k1888, ESS_MIC_PLAY_VOL, 0, "mic", AUDIO_MIXER_VALUE, ESS_MIC_PREAMP, AUDIO_MIXER_LAST},
        {Chip::k1888, ESS_RECORD_SOURCE, 0, "source", AUDIO_MIXER_SET, AUDIO_MIXER_LAST, AUDIO_MIXER_LAST},
        {Chip::k1888, 15, 0, "dac", AUDIO_MIXER_VALUE, AUDIO_MIXER_LAST, AUDIO_MIXER_LAST},
        {Chip::k1888, 21, 0, "preamp", AUDIO_MIXER_ENUM, AUDIO_MIXER_LAST, ESS_MIC_PLAY_VOL},
        {Chip::k1888, 22, ENXIO, nullptr, 0, 0, 0},
        {Chip::k1888, -1, ENXIO, nullptr, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        Bench b(c.chip);
        b.sc.sc_audio2.drq = 3;
        b.attach();
        struct mixer_device_info d {};
        d.index = c.index;
        ASSERT_EQ(ess_query_devinfo(&b.sc, &d), c.err);
        // A refused index has no label or links to compare.
        if (c.err) continue;
        EXPECT_STREQ(d.label.name, c.label);
        EXPECT_EQ(d.type, c.type);
        EXPECT_EQ(d.next, c.next);
        EXPECT_EQ(d.prev, c.prev);
    }
    struct audio_encoding_desc e {};
    e.index = 8;
    Bench b(Chip::k1869);
    // Index 8 lies past the end of the encoding list. The query works on a bench that was never
    // attached.
    EXPECT_EQ(ess_query_encoding(&b.sc, &e), EINVAL);
    e.index = 6;
    ASSERT_EQ(ess_query_encoding(&b.sc, &e), 0);
    EXPECT_STREQ(e.name, "slinear_be");
    // Big-endian samples are offered, but flagged as reached by conversion in software.
    EXPECT_EQ(e.flags, AUDIO_ENCODINGFLAG_EMULATED);
}

// Drain sleeps with whichever of the card's locks the caller holds given
// up, and hands them back.
TEST_F(EssHost, drain_gives_back_the_locks_it_was_called_with) {
    Bench b(Chip::k1869);
    b.attach();
    // Run with the interrupt lock alone and then with both. The thread lock is taken first and
    // released last, the same order the audio layer's callers use.
    for (bool thread : {false, true}) {
        SCOPED_TRACE(thread);
        if (thread) mutex_enter(&b.sc.sc_lock);
        mutex_enter(&b.sc.sc_intr_lock);
        EXPECT_EQ(ess_drain(&b.sc), 0);
        EXPECT_TRUE(mutex_owned(&b.sc.sc_intr_lock));
        // The lock must come back held if it was held, and must not be acquired if it was not.
        EXPECT_EQ(mutex_owned(&b.sc.sc_lock), thread);
        mutex_exit(&b.sc.sc_intr_lock);
        if (thread) mutex_exit(&b.sc.sc_lock);
    }
}

// The ES1887 routes both channels to one line through mixer 0x7F and still
// has Audio 1's line and Audio 2's enable programmed.
TEST_F(EssHost, es1887_shared_interrupt_routing) {
    Bench b(Chip::k1887);
    b.sc.sc_audio1.irq = 9;
    b.sc.sc_audio2.irq = 9;
    b.attach();
    EXPECT_EQ(b.chip->mixer(ESS_MREG_INTR_ST), 3);
    EXPECT_EQ(b.chip->xreg(ESS_XCMD_IRQ_CTRL), 0x50);
    EXPECT_EQ(b.chip->mixer(ESS_MREG_AUDIO2_CTRL2) & ESS_AUDIO2_CTRL2_IRQ2_ENABLE, ESS_AUDIO2_CTRL2_IRQ2_ENABLE);
    // An oversized Audio 2 block is refused before anything starts.
    uint8_t* ring = b.mem.data() + 0x4000;
    struct audio_format_params p = {22050, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 2};
    // 0x10008 bytes do not fit a 16-bit transfer count, where they would be cut to 8. The ring
    // itself is large enough, so the block size is what gets refused, and the null callback is not
    // reached.
    EXPECT_EQ(ess_audio2_trigger_output(&b.sc, ring, ring + 0x18000, 0x10008, nullptr, nullptr, &p), EINVAL);
    EXPECT_EQ(b.sc.sc_audio2.active, 0);
}

// Whatever the ports answer, the probe ends within its bounded waits and
// refuses or names a chip; it never hangs or faults.
TEST_F(EssHost, probe_survives_any_answers) {
    // A fixed seed makes the random answers the same on every run, so a failure can be repeated.
    uint32_t seed = 12345;
    // The seed is captured by reference, so copies of this function share it and successive rounds
    // continue the sequence instead of replaying it.
    auto rnd = [&seed](unsigned) {
        seed = seed * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of such a generator repeat after short
        // periods.
        return static_cast<uint8_t>(seed >> 16);
    };
    struct Case {
        const char* what;
        std::function<uint8_t(unsigned)> bus;
    };
    const Case cases[] = {
        {"no card", [](unsigned) -> uint8_t { return 0xff; }},
        {"silent", [](unsigned) -> uint8_t { return 0x00; }},
        {"data never ready", [](unsigned o) -> uint8_t { return o == ESS_DSP_WRITE ? 0x00 : 0xaa; }},
        {"random", rnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The stored callable's type picks out the random case, which gets 50 rounds; the constant
        // answers would give the same result each time and run once.
        for (int round = 0; round < (c.bus.target_type() == typeid(rnd) ? 50 : 1); round++) {
            Bench b(Chip::k1869);
            b.bus = c.bus;
            const uint64_t t0 = b.clock.now();
            const int ok = essmatch(&b.sc);
            // Reset, ID and the register probes: a few thousand bounded polls at most.
            EXPECT_LT(b.clock.now() - t0, emu::Clock::us_to_cycles(2000000));
            if (ok) {
                // An accepted card must carry a model strictly between the two bounds, so that it
                // can index tables such as essmodel.
                EXPECT_GT(b.sc.sc_model, ESS_UNSUPPORTED);
                EXPECT_LT(b.sc.sc_model, ESS_NMODELS);
            }
        }
    }
}
