// The SoundBlaster DSP driver on the host over a fake card that answers
// the DSP protocol and keeps mixer registers: model detection, the card
// set-up checks, mode and time-constant choice, mixer writes and the
// interrupt's demultiplexing.
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/host_autoconf.h"
#include "tests/host/host_isa.h"
#include "tests/host/host_kernel.h"

#include "dev/auconv.h"
#include "dev/ic/tests/nic_host_setup.h"
#include "dev/isa/isadmavar.h"
#include "dev/isa/isapnpvar.h"
#include "dev/isa/sbdspvar.h"
#include "dev/isa/sbreg.h"
#include "dev/mulaw.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/pmf.h"
#include "sys/spl.h"

// The ISA DMA layer as the driver sees it: starts and aborts recorded.
struct DmaCall {
    // The trigger cases compare this with the channel that the chosen row runs on: 5 for 16-bit
    // rows on an SB16, 1 for the 8-bit rows.
    int chan;
    bus_size_t nbytes;
    int flags;
};
// Lives at file scope and so outlasts a fixture. A test that checks its contents clears it just
// before the trigger.
std::vector<DmaCall> dma_starts;
std::vector<int> dma_aborts;
// The name fits the linker's --wrap option, which sends calls to _isa_dmastart here, and C linkage
// keeps it unmangled so that the linker finds it. The buffer address is dropped, so a test may
// pass a ring that is never touched. Returning 0 reports that the transfer started.
extern "C" int __wrap__isa_dmastart(struct isadma_state*, int chan, void*, bus_size_t nbytes, struct proc*, int flags,
                                    int) {
    dma_starts.push_back({chan, nbytes, flags});
    return 0;
}
// The halt checks compare this list with the channel that was started, which shows that the
// transfer stopped is the one the trigger began.
extern "C" void __wrap__isa_dmaabort(struct isadma_state*, int chan) { dma_aborts.push_back(chan); }

namespace {

// The defaults describe an SB16 with DSP 4.05 that answers the reset. Tests change the fields
// before sbmatch, since the probe is what reads them. Assigning FakeSb{} in place clears the
// registers, logs and counters and keeps the object at the address that the card pointer holds.
struct FakeSb {
    bool present = true;
    int major = 4, minor = 5;
    bool ct1335 = true;      // major 2: the CD mixer keeps its registers
    bool jazz = false;       // answers 0xfa with 0x12
    uint8_t bad81_xor = 0;   // register 0x81 reads back with these bits flipped
    // Remembers that a 1 went to the reset port. The magic byte is queued only by a 1 followed by
    // a 0, so a lone 0 has no effect.
    bool reset_high = false;
    // A queue with the next byte at the front. The status port reports ready as long as something
    // is left in it.
    std::vector<uint8_t> out;  // bytes the DSP has for the host
    std::vector<uint8_t> dsp;  // every byte written to the DSP
    // Holds no entry for a register that was not written, so count() can tell an untouched
    // register from one set to 0. Indexing with [] in a test adds an entry of 0.
    std::map<int, uint8_t> mix;
    std::vector<std::pair<int, uint8_t>> mixw;  // mixer writes in order
    // The register chosen by the last write to the address port. It stays chosen over several data
    // accesses, as on the real two-port mixer.
    int mixidx = 0;
    // reads_e counts reads of the 8-bit status port and reads_f those of the 16-bit acknowledge
    // port. Polling for DSP data also raises reads_e, so the interrupt tests zero it after the
    // match and right before sbdsp_intr.
    int reads_e = 0, reads_f = 0;
    std::vector<uint8_t> port201;
};
// The way for f_r1 and f_w1 to find the card, because they ignore their cookie argument. SetUp has
// to set it before the first port access.
FakeSb* card;

uint8_t f_r1(void*, bus_space_handle_t h, bus_size_t o) {
    // The handle is tested before the offset, since an offset from the configuration port must not
    // be decoded as a DSP register. The comparison works because f_map hands out the address
    // itself as the handle.
    if (h == JAZZ16_CONFIG_PORT) return 0xff;
    switch (o) {
    // Zero has the busy bit clear, so a driver that waits for the DSP to accept a byte goes on at
    // once.
    case SBP_DSP_WRITE: return 0;
    case SBP_DSP_RSTAT:
        // Counted before the queue is looked at: reading this port acknowledges an 8-bit interrupt
        // whether or not data is waiting.
        card->reads_e++;
        return card->out.empty() ? 0 : SB_DSP_READY;
    // The read itself is the acknowledge, so the count matters here and not the value.
    case SBP_DSP_IRQACK16: card->reads_f++; return 0xff;
    case SBP_DSP_READ: {
        // Taking front() of an empty vector would be undefined, so a read with nothing queued
        // gives 0xff instead.
        if (card->out.empty()) return 0xff;
        const uint8_t v = card->out.front();
        card->out.erase(card->out.begin());
        return v;
    }
    case SBP_MIXER_DATA: {
        // Writes are still stored by f_w1, but reads give 0xff, so a value written and read back
        // does not agree. The 2.0 row without the CD mixer expects SBM_NONE for that reason.
        if (card->major == 2 && !card->ct1335) return 0xff;
        // Looked up with find, because [] would insert the register and spoil the check that a PnP
        // card's DMA register was left alone.
        auto it = card->mix.find(card->mixidx);
        uint8_t v = it == card->mix.end() ? 0 : it->second;
        // The flip is applied on the way out and the stored value stays as written. With 0x22
        // stored and a flip of 0x02 the driver reads 0x20, while fake.mix still shows 0x22.
        if (card->mixidx == SB16P_DMA_SETUP) v ^= card->bad81_xor;
        return v;
    }
    default: return 0xff;
    }
}

void f_w1(void*, bus_space_handle_t h, bus_size_t o, uint8_t v) {
    if (h == JAZZ16_CONFIG_PORT) {
        card->port201.push_back(v);
        return;
    }
    switch (o) {
    case SBP_DSP_RESET:
        // The reset is a pulse: the 1 only arms it, and the 0 after it makes the DSP answer.
        if (v & 1) {
            card->reset_high = true;
        } else if (card->reset_high) {
            card->reset_high = false;
            // Bytes left from an earlier command are dropped, so the magic byte is the first thing
            // the host reads after a reset. With present false the queue stays empty and the
            // status port does not become ready.
            card->out.clear();
            if (card->present) card->out.push_back(SB_MAGIC);
        }
        break;
    case SBP_DSP_WRITE:
        card->dsp.push_back(v);
        // The major number is queued before the minor because the host reads them in that order.
        // For 4 and 5 sc_version becomes 0x0405.
        if (v == SB_DSP_VERSION) {
            card->out.push_back(static_cast<uint8_t>(card->major));
            card->out.push_back(static_cast<uint8_t>(card->minor));
        } else if (v == JAZZ16_READ_VER && card->jazz) {
            card->out.push_back(JAZZ16_VER_JAZZ);
        }
        break;
    case SBP_MIXER_ADDR: card->mixidx = v; break;
    case SBP_MIXER_DATA:
        // The map keeps the last value of a register and the log keeps the order of writes. The
        // attach test needs the log to show that the reset came first.
        card->mix[card->mixidx] = v;
        card->mixw.push_back({card->mixidx, v});
        break;
    default: break;
    }
}

// Using the address as the handle is what lets the port functions recognise JAZZ16_CONFIG_PORT.
int f_map(void*, bus_addr_t a, bus_size_t, int, bus_space_handle_t* hp) {
    *hp = a;
    return 0;
}
void f_unmap(void*, bus_space_handle_t, bus_size_t) {}

// Serves as the list's append callback. It notes the factory and a copy of the parameters and
// builds no filter, so the tests see what the driver asked for. The list must begin with req_size
// 0, as list() leaves it.
void record_append(stream_filter_list_t* l, stream_filter_factory_t f, const struct audio_format_params* p) {
    l->filters[l->req_size].factory = f;
    l->filters[l->req_size].param = *p;
    l->req_size++;
}

// GoogleTest builds a new object for each test, so the card and the driver state start clean. What
// SetUp changes outside the object is the card pointer and the console, and TearDown puts the
// console back.
class SbRig : public ::testing::Test {
protected:
    FakeSb fake;
    struct bus_space tag {};
    struct sb_state sc {};
    struct consdev* saved = nullptr;

    void SetUp() override {
        // Tests later assign to fake in place, so this pointer remains good for the whole test.
        card = &fake;
        tag.bs_r_1 = f_r1;
        tag.bs_w_1 = f_w1;
        tag.bs_map = f_map;
        tag.bs_unmap = f_unmap;
        saved = cn_tab;
        // Driver messages now go to a buffer that console_take returns and empties. The call after
        // this throws away what an earlier test left there.
        cn_tab = &host::capture_cons;
        (void)host::console_take();
        // Leaves the softc ready, so a test that is happy with the defaults can call sbmatch
        // directly.
        fresh();
    }
    void TearDown() override { cn_tab = saved; }
    // Gives the driver a blank softc with a set of resources that an SB16 accepts. It must run
    // before another sbmatch, or the model, gains and parameters of the last card would carry
    // over. The fake card is not touched.
    void fresh() {
        sc = {};
        // The locks are set up after the assignment above, which wipes them along with everything
        // else.
        mutex_init(&sc.sc_lock, MUTEX_DEFAULT, SPL_NONE);
        mutex_init(&sc.sc_intr_lock, MUTEX_DEFAULT, SPL_VM);
        sc.sc_iot = &tag;
        // The handle equals the base address, in keeping with f_map.
        sc.sc_ioh = 0x220;
        sc.sc_iobase = 0x220;
        sc.sc_ic = &host_isa_chipset;
        sc.sc_irq = 5;
        sc.sc_drq8 = 1;
        sc.sc_drq16 = 5;
    }
    // A Jazz16 answering as DSP 3.01 on channel 3 and IRQ 10, which its
    // tables both hold; not yet matched.
    void jazz16_card() {
        fake.major = 3;
        fake.minor = 1;
        fake.jazz = true;
        fresh();
        // These come after fresh(), which puts back channel 1 and IRQ 5.
        sc.sc_drq8 = 3;
        sc.sc_irq = 10;
    }
    // A card of the given DSP version matched and its mixer set up.
    void matched(int major, int minor) {
        // Starts from a default card so that registers and logs of the last table row are gone.
        // The ASSERT below returns from this helper alone: the calling test goes on, with the
        // failure recorded and the driver's messages printed.
        fake = FakeSb{};
        fake.major = major;
        fake.minor = minor;
        fresh();
        ASSERT_EQ(sbmatch(&sc, "sb0"), 1) << host::console_take();
    }
    // A zeroed list with the recording callback in place. Each set_params call wants a new one,
    // since req_size would otherwise go on counting from the last call.
    stream_filter_list_t list() {
        stream_filter_list_t l{};
        l.append = record_append;
        return l;
    }
};

TEST_F(SbRig, model_and_mixer_follow_the_dsp_version) {
    struct Case {
        int major, minor;
        // Matters only for major 2, as f_r1 looks at it for no other version. The two 2.0 rows
        // differ in nothing else and show that the mixer is found by probing, not from the
        // version.
        bool ct1335;
        int model, mixer;
    };
    const Case cases[] = {
        {1, 5, false, SB_1, SBM_NONE},    {2, 0, true, SB_20, SBM_CT1335}, {2, 0, false, SB_20, SBM_NONE},
        {2, 1, true, SB_2x, SBM_CT1335},  {3, 2, false, SB_PRO, SBM_CT1345}, {4, 5, false, SB_16, SBM_CT1745},
        {5, 0, false, SB_UNK, SBM_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor);
        fake = FakeSb{};
        fake.major = c.major;
        fake.minor = c.minor;
        fake.ct1335 = c.ct1335;
        fresh();
        // The 5.0 row has no known model, so it must be refused even though the card answers the
        // reset.
        EXPECT_EQ(sbmatch(&sc, "sb0"), c.model != SB_UNK ? 1 : 0);
        EXPECT_EQ(sc.sc_model, c.model);
        EXPECT_EQ(sc.sc_mixer_model, c.mixer);
        if (c.model != SB_UNK) {
            // The shift binds tighter than the or: 2.1 gives 0x0201. An unmatched card is left
            // out, as its version is of no use.
            EXPECT_EQ(sc.sc_version, c.major << 8 | c.minor);
        }
    }
}

TEST_F(SbRig, a_card_that_does_not_answer_the_reset_is_not_matched) {
    // The reset pulse then queues nothing, and the probe must give up instead of waiting for the
    // magic byte.
    fake.present = false;
    EXPECT_EQ(sbmatch(&sc, "sb0"), 0);
    EXPECT_EQ(sc.sc_model, SB_UNK);
}

TEST_F(SbRig, sb16_dma_and_interrupt_set_up_is_read_back) {
    ASSERT_EQ(sbmatch(&sc, "sb0"), 1);
    // drq 5 (0x20) | drq 1 (0x02); irq 5 is 0x02.
    EXPECT_EQ(fake.mix[SB16P_DMA_SETUP], 0x22);
    EXPECT_EQ(fake.mix[SB16P_IRQ_SETUP], 0x02);

    fake = FakeSb{};
    // This flips the bit of channel 1. The driver writes 0x22, reads 0x20, and must both refuse
    // the card and print the two values in hex.
    fake.bad81_xor = 0x02;
    fresh();
    EXPECT_EQ(sbmatch(&sc, "sb0"), 0);
    EXPECT_NE(host::console_take().find("sb0: setting drq mask 22 failed, got 20\n"), std::string::npos);

    // Bits outside the mask do not count.
    fake = FakeSb{};
    // Here 0x22 reads back as 0x36. The two extra bits lie outside the ones compared, so the match
    // succeeds.
    fake.bad81_xor = 0x14;
    fresh();
    EXPECT_EQ(sbmatch(&sc, "sb0"), 1);

    // A card the PnP code configured keeps its registers.
    fake = FakeSb{};
    // The faulty readback stays on deliberately: if the driver set and checked the register here,
    // the match would fail as it did above.
    fake.bad81_xor = 0x02;
    fresh();
    sc.sc_isapnp = 1;
    EXPECT_EQ(sbmatch(&sc, "sb0"), 1);
    // A count of 0 shows that the register was not written at all, which comparing its value with
    // 0 could not.
    EXPECT_EQ(fake.mix.count(SB16P_DMA_SETUP), 0u);
}

TEST_F(SbRig, channels_and_interrupts_are_checked_per_model) {
    struct Case {
        int major;
        int irq, drq8, drq16;
        int ok;
        // The 16-bit channel expected after the match, compared only in rows that succeed. Where
        // there is no usable 16-bit channel the driver falls back to the 8-bit one, so {4, 5, 1,
        // -1} ends with 1.
        int want16;
        const char* msg;
    };
    const Case cases[] = {
        {4, 5, 1, 5, 1, 5, nullptr},
        {4, 5, 1, 3, 1, 1, nullptr},  // a 16-bit channel below 4 is ignored
        {4, 5, 1, -1, 1, 1, nullptr},
        {4, 7, 0, 7, 1, 7, nullptr},
        {4, 15, 1, 5, 0, 5, "sb0: Cannot handle irq 15\n"},
        {4, 3, 1, 5, 0, 5, "sb0: configured irq 3 invalid\n"},
        {3, 5, 3, 6, 1, 3, nullptr},  // up to the Jazz16 both are the 8-bit channel
        {3, 5, 2, -1, 0, -1, "sb0: configured DMA chan 2 invalid\n"},
        {2, 3, 1, -1, 1, 1, nullptr},
        {2, 3, 3, -1, 0, -1, "sb0: configured DMA chan 3 invalid\n"},
        {2, 10, 1, -1, 0, 1, "sb0: configured irq 10 invalid\n"},
        {1, 9, 1, -1, 1, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << " irq " << c.irq << " drq " << c.drq8 << "/" << c.drq16);
        fake = FakeSb{};
        fake.major = c.major;
        fresh();
        sc.sc_irq = c.irq;
        sc.sc_drq8 = c.drq8;
        sc.sc_drq16 = c.drq16;
        (void)host::console_take();
        // The buffer was emptied just before, so a message found below comes from this row.
        EXPECT_EQ(sbmatch(&sc, "sb0"), c.ok);
        const std::string out = host::console_take();
        if (c.ok) {
            EXPECT_EQ(sc.sc_drq16, c.want16);
        }
        if (c.msg != nullptr) {
            // Searches instead of comparing the whole text, so other lines that the driver prints
            // do not matter.
            EXPECT_NE(out.find(c.msg), std::string::npos) << out;
        }
    }
}

TEST_F(SbRig, jazz16_probe_programs_the_card_when_asked) {
    jazz16_card();
    // Without the flag the card is an SB Pro.
    ASSERT_EQ(sbmatch(&sc, "sb0"), 1);
    // The card would answer 0xfa, but the driver has to be told to ask. This first match shows
    // that the flag decides and not the card.
    EXPECT_EQ(sc.sc_model, SB_PRO);

    // The command list is compared in full below, so the bytes of the first match have to go.
    fake.dsp.clear();
    fresh();
    // fresh() has reset the channel and the IRQ, and they are needed again: the expected code 0x22
    // holds channel 3 for both halves and 0x05 stands for IRQ 10.
    sc.sc_drq8 = 3;
    sc.sc_irq = 10;
    sc.sc_flags = SB_FLAG_JAZZ16;
    ASSERT_EQ(sbmatch(&sc, "sb0"), 1);
    EXPECT_EQ(sc.sc_model, SB_JAZZ);
    EXPECT_EQ(sc.sc_mixer_model, SBM_CT1345);
    EXPECT_EQ(fake.port201, (std::vector<uint8_t>{JAZZ16_WAKEUP, JAZZ16_SETBASE, 0x20}));
    // Version, then 0xfa, then the DMA codes (3 -> 2, both) and irq 10 -> 5.
    const std::vector<uint8_t> want = {SB_DSP_VERSION, JAZZ16_READ_VER, JAZZ16_SET_DMAINTR, 0x22, 0x05};
    EXPECT_EQ(fake.dsp, want);

    // A Jazz16 channel table miss leaves the card as it was.
    fake = FakeSb{};
    fake.major = 3;
    fake.jazz = true;
    fresh();
    // Channel 0 has no entry in the Jazz16 table. The card stays an SB Pro, and the empty port201
    // shows that the lookup fails before anything is sent to the configuration port.
    sc.sc_drq8 = 0;
    sc.sc_flags = SB_FLAG_JAZZ16;
    ASSERT_EQ(sbmatch(&sc, "sb0"), 1);
    EXPECT_EQ(sc.sc_model, SB_PRO);
    EXPECT_TRUE(fake.port201.empty());
}

TEST_F(SbRig, play_rows_time_constants_and_written_back_rates) {
    struct Case {
        int major, minor;
        unsigned enc, prec, ch, rate;
        int err;
        uint8_t cmd;
        int tc;
        // The rate the driver stores back in p, which is what the hardware will really play at.
        unsigned back;
    };
    // Below the SB16 the time constant is 256 minus the whole microseconds per sample. For 44100
    // that is 1000000 / 44100 = 22, so 234, and the true rate is 1000000 / 22 = 45454. Stereo
    // shares the time between two channels: 22050 gives 22 again, but 1000000 / 22 / 2 = 22727
    // comes back.
    const Case cases[] = {
        {3, 2, AUDIO_ENCODING_ULINEAR_LE, 8, 1, 44100, 0, SB_DSP_HS_OUTPUT, 234, 45454},
        {3, 2, AUDIO_ENCODING_ULINEAR_LE, 8, 1, 8000, 0, SB_DSP_WDMA_LOOP, 131, 8000},
        {3, 2, AUDIO_ENCODING_ULINEAR_LE, 8, 2, 22050, 0, SB_DSP_HS_OUTPUT, 234, 22727},
        {3, 2, AUDIO_ENCODING_ULINEAR_LE, 8, 2, 8000, EINVAL, 0, 0, 0},
        {3, 2, AUDIO_ENCODING_SLINEAR_LE, 16, 1, 8000, EINVAL, 0, 0, 0},
        {1, 5, AUDIO_ENCODING_ULINEAR_LE, 8, 1, 11025, 0, SB_DSP_WDMA, 166, 11111},
        {1, 5, AUDIO_ENCODING_ULINEAR_LE, 8, 1, 44100, EINVAL, 0, 0, 0},
        {2, 1, AUDIO_ENCODING_ULINEAR_LE, 8, 1, 44100, 0, SB_DSP_HS_OUTPUT, 234, 45454},
        {4, 5, AUDIO_ENCODING_SLINEAR_LE, 16, 2, 44100, 0, SB_DSP16_WDMA_16, 0, 44100},
        {4, 5, AUDIO_ENCODING_ULINEAR_LE, 8, 1, 48000, 0, SB_DSP16_WDMA_8, 0, 48000},
        {4, 5, AUDIO_ENCODING_ULINEAR_LE, 8, 1, 4000, EINVAL, 0, 0, 0},
        {4, 5, AUDIO_ENCODING_SLINEAR_LE, 16, 3, 44100, EINVAL, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << " " << c.prec << "/" << c.ch << " " << c.rate);
        matched(c.major, c.minor);
        struct audio_format_params p = {c.rate, c.enc, c.prec, c.prec, c.ch};
        struct audio_format_params r = p;
        stream_filter_list_t pl = list(), rl = list();
        EXPECT_EQ(sbdsp_set_params(&sc, AUMODE_PLAY, AUMODE_PLAY, &p, &r, &pl, &rl), c.err);
        // After a refusal there is no chosen row to look at, and modep must not be followed.
        if (c.err != 0) continue;
        EXPECT_EQ(sc.sc_o.modep->cmd, c.cmd);
        // The SB16 is given the rate itself, so its rows leave tc at 0 and it is not compared.
        if (c.major < 4) {
            EXPECT_EQ(sc.sc_o.tc, c.tc);
        }
        EXPECT_EQ(p.sample_rate, c.back);
        // These formats are ones the hardware takes as they are, so no filter may be added.
        EXPECT_EQ(pl.req_size, 0);
    }
}

TEST_F(SbRig, conversions_bring_the_data_to_a_hardware_row) {
    struct Case {
        int major;
        int mode;
        unsigned enc, prec;
        // Null means that the hardware plays the format directly. Signed 8-bit is such a case on
        // the SB16, with bmode 0x10, while the older model needs change_sign8.
        stream_filter_factory_t factory;
        unsigned hw_enc, hw_prec;
        uint8_t bmode;
        int dmachan;
    };
    const Case cases[] = {
        {4, AUMODE_PLAY, AUDIO_ENCODING_ULAW, 8, mulaw_to_linear16, AUDIO_ENCODING_SLINEAR_LE, 16, 0x10, 5},
        {4, AUMODE_PLAY, AUDIO_ENCODING_ALAW, 8, alaw_to_linear16, AUDIO_ENCODING_SLINEAR_LE, 16, 0x10, 5},
        {4, AUMODE_RECORD, AUDIO_ENCODING_ULAW, 8, linear8_to_mulaw, AUDIO_ENCODING_ULINEAR_LE, 8, 0x00, 1},
        {4, AUMODE_PLAY, AUDIO_ENCODING_SLINEAR_BE, 16, swap_bytes, AUDIO_ENCODING_SLINEAR_LE, 16, 0x10, 5},
        {4, AUMODE_PLAY, AUDIO_ENCODING_SLINEAR, 8, nullptr, 0, 0, 0x10, 1},
        {3, AUMODE_PLAY, AUDIO_ENCODING_ULAW, 8, mulaw_to_linear8, AUDIO_ENCODING_ULINEAR_LE, 8, 0, 1},
        {3, AUMODE_RECORD, AUDIO_ENCODING_ALAW, 8, linear8_to_alaw, AUDIO_ENCODING_ULINEAR_LE, 8, 0, 1},
        {3, AUMODE_PLAY, AUDIO_ENCODING_SLINEAR_LE, 8, change_sign8, AUDIO_ENCODING_ULINEAR_LE, 8, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << " mode " << c.mode << " enc " << c.enc);
        matched(c.major, 2);
        struct audio_format_params p = {8000, c.enc, c.prec, c.prec, 1};
        stream_filter_list_t pl = list(), rl = list();
        // The mode names one direction, so the same parameters can stand for both. Only the list
        // and channel of that direction are examined below.
        ASSERT_EQ(sbdsp_set_params(&sc, c.mode, c.mode, &p, &p, &pl, &rl), 0);
        const stream_filter_list_t& l = c.mode == AUMODE_PLAY ? pl : rl;
        const struct sbdsp_chan& ch = c.mode == AUMODE_PLAY ? sc.sc_o : sc.sc_i;
        if (c.factory == nullptr) {
            EXPECT_EQ(l.req_size, 0);
        } else {
            ASSERT_EQ(l.req_size, 1);
            EXPECT_EQ(l.filters[0].factory, c.factory);
            EXPECT_EQ(l.filters[0].param.encoding, c.hw_enc);
            EXPECT_EQ(l.filters[0].param.precision, c.hw_prec);
        }
        // The mode byte belongs to the SB16's commands, so the older model's rows carry a 0 that
        // is not compared.
        if (c.major == 4) {
            EXPECT_EQ(ch.bmode, c.bmode);
        }
        EXPECT_EQ(ch.dmachan, c.dmachan);
    }
}

TEST_F(SbRig, full_duplex_on_one_channel_moves_play_to_the_16_bit_one) {
    matched(4, 5);
    // Set by hand, to ask for both directions at once. Both formats are 8-bit and would need
    // channel 1, so the driver has to find another home for one of them.
    sc.sc_fullduplex = 1;
    struct audio_format_params p = {22050, AUDIO_ENCODING_ULINEAR_LE, 8, 8, 1};
    struct audio_format_params r = p;
    stream_filter_list_t pl = list(), rl = list();
    ASSERT_EQ(sbdsp_set_params(&sc, AUMODE_PLAY | AUMODE_RECORD, AUMODE_PLAY | AUMODE_RECORD, &p, &r, &pl, &rl), 0);
    EXPECT_EQ(sc.sc_i.dmachan, 1);
    EXPECT_EQ(sc.sc_o.dmachan, 5);
    // Channel 5 carries 16-bit samples, so moving playback there also changes its row and calls
    // for the widening filter checked below.
    EXPECT_EQ(sc.sc_o.modep->precision, 16);
    ASSERT_EQ(pl.req_size, 1);
    EXPECT_EQ(pl.filters[0].factory, linear8_to_linear16);

    // Both on the 16-bit channel cannot be undone.
    struct audio_format_params p16 = {22050, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 1};
    struct audio_format_params r16 = p16;
    // New lists, because the first call left a filter counted in pl.
    pl = list();
    rl = list();
    EXPECT_EQ(sbdsp_set_params(&sc, AUMODE_PLAY | AUMODE_RECORD, AUMODE_PLAY | AUMODE_RECORD, &p16, &r16, &pl, &rl),
              EINVAL);
}

TEST_F(SbRig, encodings_by_model) {
    struct Case {
        int major, index;
        int err;
        const char* name;
        int prec, flags;
    };
    // The index walks the model's own list. Major 3 ends after index 3 and major 4 after index 7;
    // the next index gives EINVAL, which is how a caller learns that the list is over. A negative
    // index is refused in the same way.
    const Case cases[] = {
        {3, 0, 0, "ulinear", 8, 0},
        {3, 1, 0, "mulaw", 8, AUDIO_ENCODINGFLAG_EMULATED},
        {3, 3, 0, "slinear", 8, AUDIO_ENCODINGFLAG_EMULATED},
        {3, 4, EINVAL, nullptr, 0, 0},
        {4, 3, 0, "slinear", 8, 0},
        {4, 4, 0, "slinear_le", 16, 0},
        {4, 5, 0, "ulinear_le", 16, 0},
        {4, 7, 0, "ulinear_be", 16, AUDIO_ENCODINGFLAG_EMULATED},
        {4, 8, EINVAL, nullptr, 0, 0},
        {4, -1, EINVAL, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << " #" << c.index);
        matched(c.major, 2);
        struct audio_encoding_desc e {};
        e.index = c.index;
        EXPECT_EQ(sbdsp_query_encoding(&sc, &e), c.err);
        if (c.err != 0) continue;
        EXPECT_STREQ(e.name, c.name);
        EXPECT_EQ(e.precision, c.prec);
        EXPECT_EQ(e.flags, c.flags);
    }
}

TEST_F(SbRig, attach_resets_the_mixer_and_names_the_card) {
    matched(4, 5);
    device_t dev = new_device("sb0", 1);
    sc.sc_dev = dev;
    // No DMA channels here: the maps are the ISA layer's (its own tests).
    sc.sc_drq8 = sc.sc_drq16 = -1;
    // Emptied so that the first entry below is the first write made by the attach and not one from
    // the match.
    fake.mixw.clear();
    (void)host::console_take();
    sbdsp_attach(&sc);
    // The device leaves the power-management list before its memory is freed, so that no entry
    // points to freed memory. dv_private goes before dev, since it is reached through it.
    pmf_device_deregister(dev);
    free(dev->dv_private);
    free(dev);
    EXPECT_NE(host::console_take().find(": dsp v4.05\n"), std::string::npos);
    ASSERT_FALSE(fake.mixw.empty());
    // The reset has to come first: done later, it would undo the volumes set after it.
    EXPECT_EQ(fake.mixw[0], (std::pair<int, uint8_t>{SBP_MIX_RESET, 0}));
    EXPECT_EQ(fake.mix[SB16P_MASTER_L], 128);
    // The right channel's register follows the left one, so +1 checks the other side.
    EXPECT_EQ(fake.mix[SB16P_MASTER_L + 1], 128);
    EXPECT_EQ(fake.mix[SB16P_MIC_L], 0);
    EXPECT_EQ(fake.mix[SB16P_LINE_L], 0);
    // in_port is a mask with one bit per mixer device, not a device number.
    EXPECT_EQ(sc.in_port, 1 << SB_MIC_VOL);
    EXPECT_EQ(sbdsp_get_props(&sc), AUDIO_PROP_MMAP | AUDIO_PROP_INDEPENDENT);

    struct audio_device_name n {};
    ASSERT_EQ(sb_getdev(&sc, &n), 0);
    EXPECT_STREQ(n.name, "SoundBlaster");
    EXPECT_STREQ(n.version, "4.05");
    EXPECT_STREQ(n.config, "SB_16");
}

TEST_F(SbRig, gains_are_rounded_to_the_register_and_written) {
    struct Case {
        int major;
        int dev, nch;
        uint8_t l, r;
        // A gain is rounded to the nearest step the register can hold. On the SB16 master 100
        // becomes 0x68, a multiple of 8, and 255 stops at 0xf8. On the SB Pro the steps are 0x20
        // wide, so 100 and 250 become 0x60 and 0xe0, packed into one register as 0x6e with left in
        // the high half.
        uint8_t gl, gr;  // kept gains
        // The output gain row names the right-hand register, so it checks that the second level,
        // 100, reached its own place.
        int reg;
        uint8_t regval;
    };
    const Case cases[] = {
        {3, SB_MASTER_VOL, 2, 100, 250, 0x60, 0xe0, SBP_MASTER_VOL, 0x6e},
        {3, SB_MIC_VOL, 1, 100, 0, 0x80, 0x80, SBP_MIC_VOL, 0x04},
        {3, SB_VOICE_VOL, 1, 255, 0, 0xe0, 0xe0, SBP_VOICE_VOL, 0xee},
        {4, SB_MASTER_VOL, 2, 100, 255, 0x68, 0xf8, SB16P_MASTER_L, 0x68},
        {4, SB_PCSPEAKER, 1, 100, 0, 0x80, 0x80, SB16P_PCSPEAKER, 0x80},
        {4, SB_OUTPUT_GAIN, 2, 255, 100, 0xc0, 0x80, SB16P_OUTPUT_GAIN_L + 1, 0x80},
        {2, SB_CD_VOL, 1, 200, 0, 0xc0, 0xc0, SBP_1335_CD_VOL, 0x0c},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << " dev " << c.dev);
        matched(c.major, 1);
        struct mixer_control mc {};
        mc.dev = c.dev;
        mc.type = AUDIO_MIXER_VALUE;
        mc.un.value.num_channels = c.nch;
        mc.un.value.level[0] = c.l;
        mc.un.value.level[1] = c.r;
        ASSERT_EQ(sbdsp_mixer_set_port(&sc, &mc), 0);
        EXPECT_EQ(sc.gain[c.dev][SB_LEFT], c.gl);
        // With one channel in the request the left level goes to both sides. Those rows pass 0 as
        // r, and the gain expected here shows that it is ignored.
        EXPECT_EQ(sc.gain[c.dev][SB_RIGHT], c.gr);
        EXPECT_EQ(fake.mix[c.reg], c.regval);
        struct mixer_control back {};
        back.dev = c.dev;
        back.type = AUDIO_MIXER_VALUE;
        back.un.value.num_channels = c.nch;
        ASSERT_EQ(sbdsp_mixer_get_port(&sc, &back), 0);
        // Reading back gives the rounded gain and not the level requested, so a user program sees
        // what is really set.
        EXPECT_EQ(back.un.value.level[0], c.gl);
    }
}

TEST_F(SbRig, mixer_requests_outside_the_type_are_refused) {
    matched(2, 1);
    struct mixer_control mc {};
    mc.type = AUDIO_MIXER_VALUE;
    mc.un.value.num_channels = 1;
    mc.dev = SB_LINE_IN_VOL;  // no line on the CD mixer
    EXPECT_EQ(sbdsp_mixer_set_port(&sc, &mc), EINVAL);
    mc.dev = SB_MASTER_VOL;
    mc.un.value.num_channels = 2;  // mono register
    EXPECT_EQ(sbdsp_mixer_set_port(&sc, &mc), EINVAL);
    // Indexes past the end and below zero must be refused before they are used to reach the gain
    // table.
    mc.dev = 99;
    EXPECT_EQ(sbdsp_mixer_set_port(&sc, &mc), EINVAL);
    mc.dev = -1;
    EXPECT_EQ(sbdsp_mixer_get_port(&sc, &mc), EINVAL);
    struct mixer_device_info di {};
    di.index = SB_MIC_VOL;
    EXPECT_EQ(sbdsp_mixer_query_devinfo(&sc, &di), ENXIO);
    di.index = SB_MASTER_VOL;
    ASSERT_EQ(sbdsp_mixer_query_devinfo(&sc, &di), 0);
    EXPECT_STREQ(di.label.name, "master");

    // A 1.x card has no mixer, so even the master volume, accepted above for major 2, is unknown
    // here.
    matched(1, 0);
    mc.dev = SB_MASTER_VOL;
    EXPECT_EQ(sbdsp_mixer_set_port(&sc, &mc), EINVAL);
    EXPECT_EQ(sbdsp_mixer_query_devinfo(&sc, &di), ENXIO);

    sc.sc_open = SB_OPEN_MIDI;
    // The same request gave EINVAL a moment ago. EBUSY now shows that the open state is checked
    // before the mixer type.
    EXPECT_EQ(sbdsp_mixer_set_port(&sc, &mc), EBUSY);
}

TEST_F(SbRig, record_sources_and_input_switches) {
    matched(4, 5);
    struct mixer_control mc {};
    mc.dev = SB_RECORD_SOURCE;
    mc.type = AUDIO_MIXER_SET;
    // Each source is the bit of its device index. The driver turns the mask into the left switches
    // for the left register and the right switches for the right one.
    mc.un.mask = 1 << SB_CD_VOL | 1 << SB_MIDI_VOL;
    ASSERT_EQ(sbdsp_mixer_set_port(&sc, &mc), 0);
    EXPECT_EQ(fake.mix[SB16P_ISWITCH_L], SB16P_SW_CD_L | SB16P_SW_FM_L);
    EXPECT_EQ(fake.mix[SB16P_ISWITCH_R], SB16P_SW_CD_R | SB16P_SW_FM_R);
    // Playback voice is a mixer device but not something that can be recorded from.
    mc.un.mask = 1 << SB_VOICE_VOL;
    EXPECT_EQ(sbdsp_mixer_set_port(&sc, &mc), EINVAL);

    // Swapping the cd input crosses its bits; muting clears them.
    mc = {};
    mc.dev = SB_CD_SWAP;
    mc.type = AUDIO_MIXER_ENUM;
    mc.un.ord = 1;
    ASSERT_EQ(sbdsp_mixer_set_port(&sc, &mc), 0);
    EXPECT_EQ(fake.mix[SB16P_ISWITCH_L], SB16P_SW_CD_R | SB16P_SW_FM_L);
    EXPECT_EQ(fake.mix[SB16P_ISWITCH_R], SB16P_SW_CD_L | SB16P_SW_FM_R);
    // Only the device changes: mc still holds ord 1, so this turns the mute on while the swap
    // stays on. The MIDI bits must survive, as they belong to another input.
    mc.dev = SB_CD_IN_MUTE;
    ASSERT_EQ(sbdsp_mixer_set_port(&sc, &mc), 0);
    EXPECT_EQ(fake.mix[SB16P_ISWITCH_L], SB16P_SW_FM_L);
    EXPECT_EQ(fake.mix[SB16P_ISWITCH_R], SB16P_SW_FM_R);

    // Output mute of the line.
    fake.mix[SB16P_OSWITCH] = 0x1f;
    // From the preset 0x1f the line's two bits, 0x18, are cleared, which leaves 0x07. The other
    // outputs keep their state.
    mc.dev = SB_LINE_OUT_MUTE;
    ASSERT_EQ(sbdsp_mixer_set_port(&sc, &mc), 0);
    EXPECT_EQ(fake.mix[SB16P_OSWITCH], 0x07);

    // The SB Pro takes one source and keeps the filter bits beside it.
    matched(3, 2);
    mc = {};
    // The filter is set before the source, so that the write of the source can be seen to keep it.
    // The 0x08 in the result comes from this step.
    mc.dev = SB_TREBLE;
    mc.type = AUDIO_MIXER_ENUM;
    mc.un.ord = 1;
    ASSERT_EQ(sbdsp_mixer_set_port(&sc, &mc), 0);
    mc.dev = SB_RECORD_SOURCE;
    mc.un.ord = SB_LINE_IN_VOL;
    ASSERT_EQ(sbdsp_mixer_set_port(&sc, &mc), 0);
    EXPECT_EQ(fake.mix[SBP_RECORD_SOURCE], SBP_LINE | 0x08);
    mc.un.ord = SB_MIDI_VOL;
    EXPECT_EQ(sbdsp_mixer_set_port(&sc, &mc), EINVAL);
    // A value far outside the device range, which must be rejected as an ordinary wrong source is.
    mc.un.ord = 200;
    EXPECT_EQ(sbdsp_mixer_set_port(&sc, &mc), EINVAL);
}

TEST_F(SbRig, mixer_devices_by_mixer_type) {
    struct Case {
        int major;
        int index;
        int err;
        const char* name;
        int type, cls;
    };
    // The same index can mean different controls: the SB16's treble is a value in the equalization
    // class, while the SB Pro's bass is a two-way choice in the input class. SB_NDEVS is the first
    // index past the end, and a class entry reports itself as its own class.
    const Case cases[] = {
        {4, SB_MASTER_VOL, 0, "master", AUDIO_MIXER_VALUE, SB_OUTPUT_CLASS},
        {4, SB_RECORD_SOURCE, 0, "source", AUDIO_MIXER_SET, SB_RECORD_CLASS},
        {4, SB_TREBLE, 0, "treble", AUDIO_MIXER_VALUE, SB_EQUALIZATION_CLASS},
        {4, SB_AGC, 0, "agc", AUDIO_MIXER_ENUM, SB_INPUT_CLASS},
        {4, SB_MIDI_SWAP, 0, "swap", AUDIO_MIXER_ENUM, SB_INPUT_CLASS},
        {4, SB_LINE_OUT_MUTE, 0, "mute", AUDIO_MIXER_ENUM, SB_OUTPUT_CLASS},
        {4, SB_EQUALIZATION_CLASS, 0, "equalization", AUDIO_MIXER_CLASS, SB_EQUALIZATION_CLASS},
        {4, SB_NDEVS, ENXIO, nullptr, 0, 0},
        {4, -1, ENXIO, nullptr, 0, 0},
        {3, SB_RECORD_SOURCE, 0, "source", AUDIO_MIXER_ENUM, SB_RECORD_CLASS},
        {3, SB_BASS, 0, "bass", AUDIO_MIXER_ENUM, SB_INPUT_CLASS},
        {3, SB_PCSPEAKER, ENXIO, nullptr, 0, 0},
        {1, SB_MASTER_VOL, ENXIO, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << " #" << c.index);
        matched(c.major, 2);
        struct mixer_device_info di {};
        di.index = c.index;
        EXPECT_EQ(sbdsp_mixer_query_devinfo(&sc, &di), c.err);
        if (c.err != 0) continue;
        EXPECT_STREQ(di.label.name, c.name);
        EXPECT_EQ(di.type, c.type);
        EXPECT_EQ(di.mixer_class, c.cls);
    }
}

TEST_F(SbRig, speaker_commands_follow_the_state) {
    matched(3, 2);
    fake.dsp.clear();
    // The pauses cannot sleep here; as during autoconfiguration they return.
    const int was_cold = cold;
    cold = 1;
    EXPECT_EQ(sbdsp_speaker_ctl(&sc, 1), 0);
    // The driver remembers that the speaker is on, so this second request sends nothing and the
    // list below holds one SB_DSP_SPKR_ON.
    EXPECT_EQ(sbdsp_speaker_ctl(&sc, 1), 0);
    EXPECT_EQ(sbdsp_speaker_ctl(&sc, 0), 0);
    // cold is a global of the kernel and other tests depend on it, so it is put back before the
    // checks.
    cold = was_cold;
    EXPECT_EQ(fake.dsp, (std::vector<uint8_t>{SB_DSP_SPKR_ON, SB_DSP_SPKR_OFF}));
    sc.sc_open = SB_OPEN_MIDI;
    EXPECT_EQ(sbdsp_speaker_ctl(&sc, 1), EBUSY);
    struct audio_format_params p = {8000, AUDIO_ENCODING_ULINEAR_LE, 8, 8, 1};
    stream_filter_list_t pl = list(), rl = list();
    // A MIDI open holds the DSP, so audio parameters are refused as well, even though the format
    // itself is fine.
    EXPECT_EQ(sbdsp_set_params(&sc, AUMODE_PLAY, AUMODE_PLAY, &p, &p, &pl, &rl), EBUSY);
}

// The handlers receive just the softc and cannot reach the fixture, so the counts are kept here
// and zeroed before each interrupt.
int handled8, handled16;
void count8(struct sb_state*) { handled8++; }
void count16(struct sb_state*) { handled16++; }

TEST_F(SbRig, sb16_interrupt_status_picks_the_acknowledge_and_handler) {
    struct Case {
        int major;
        uint8_t status;
        int claimed, e, f, h8, h16;
    };
    // Bit 0 of the status stands for the 8-bit side and bit 1 for the 16-bit side; 0x03 serves
    // both in one call. 0xf8 has neither, so the interrupt is not claimed and no port is read.
    const Case cases[] = {
        {4, 0x00, 0, 0, 0, 0, 0}, {4, 0x01, 1, 1, 0, 1, 0}, {4, 0x02, 1, 0, 1, 0, 1},
        {4, 0x03, 1, 1, 1, 1, 1}, {4, 0xf8, 0, 0, 0, 0, 0},
        // Below the SB16 every interrupt is an 8-bit one.
        {3, 0x00, 1, 1, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << " status " << int(c.status));
        matched(c.major, 2);
        // Set after matched(), which clears the softc and would take the handlers with it.
        sc.sc_intr8 = count8;
        sc.sc_intr16 = count16;
        handled8 = handled16 = 0;
        fake.mix[SB16P_IRQ_STATUS] = c.status;
        fake.reads_e = fake.reads_f = 0;
        EXPECT_EQ(sbdsp_intr(&sc), c.claimed);
        EXPECT_EQ(fake.reads_e, c.e);
        EXPECT_EQ(fake.reads_f, c.f);
        EXPECT_EQ(handled8, c.h8);
        EXPECT_EQ(handled16, c.h16);
    }
    // No handler installed: still acknowledged.
    matched(4, 5);
    fake.mix[SB16P_IRQ_STATUS] = 0x01;
    fake.reads_e = 0;
    // With both handlers null the interrupt must still be claimed and acknowledged, or the card
    // would keep its line raised.
    EXPECT_EQ(sbdsp_intr(&sc), 1);
    EXPECT_EQ(fake.reads_e, 1);
}

int blocks_done;
void count_block(void*) { blocks_done++; }

// What starting a ring sends the DSP, and the DMA it starts: the rate or
// time constant, then the block command of the model's form.
TEST_F(SbRig, trigger_sends_the_rate_and_the_block_command) {
    struct Case {
        int major;
        unsigned enc, prec, ch, rate;
        // One block in bytes. The ring is two blocks long: the DMA runs over the whole ring while
        // the DSP counts a single block.
        int blk;
        std::vector<uint8_t> dsp;
        int chan;
    };
    // The rate goes high byte first and the count low byte first. 22050 is 0x5622; 4096 bytes are
    // 2048 samples, sent as 2047, or 0x07ff. For 8-bit data a sample is a byte, so 1000 is sent as
    // 999, or 0x03e7.
    const Case cases[] = {
        // SB16 signed 16-bit stereo: 0xb6, mode 0x30, 2048 samples - 1.
        {4, AUDIO_ENCODING_SLINEAR_LE, 16, 2, 22050, 4096, {0x41, 0x56, 0x22, 0xb6, 0x30, 0xff, 0x07}, 5},
        {4, AUDIO_ENCODING_ULINEAR_LE, 8, 1, 8000, 1000, {0x41, 0x1f, 0x40, 0xc6, 0x00, 0xe7, 0x03}, 1},
        // Older auto-initialising models: the block size first.
        {3, AUDIO_ENCODING_ULINEAR_LE, 8, 1, 8000, 1000, {0x40, 131, 0x48, 0xe7, 0x03, 0x1c}, 1},
        // The SB 1.x: one single-cycle command per block.
        {1, AUDIO_ENCODING_ULINEAR_LE, 8, 1, 11025, 100, {0x40, 166, 0x14, 99, 0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.major);
        matched(c.major, 5);
        struct audio_format_params p = {c.rate, c.enc, c.prec, c.prec, c.ch};
        stream_filter_list_t pl = list(), rl = list();
        ASSERT_EQ(sbdsp_set_params(&sc, AUMODE_PLAY, AUMODE_PLAY, &p, &p, &pl, &rl), 0);
        // Not filled, because the DMA layer is replaced and nobody reads it. It is as large as the
        // biggest row needs, 2 * 4096.
        uint8_t ring[8192];
        // Cleared after set_params, so that the list compared below holds what the trigger alone
        // sent.
        fake.dsp.clear();
        dma_starts.clear();
        blocks_done = 0;
        ASSERT_EQ(sbdsp_trigger_output(&sc, ring, ring + 2 * c.blk, c.blk, count_block, nullptr, &p), 0);
        EXPECT_EQ(fake.dsp, c.dsp);
        ASSERT_EQ(dma_starts.size(), 1u);
        EXPECT_EQ(dma_starts[0].chan, c.chan);
        EXPECT_EQ(dma_starts[0].nbytes, static_cast<bus_size_t>(2 * c.blk));
        EXPECT_EQ(dma_starts[0].flags, ISADMA_MODE_LOOP);

        // A block's interrupt completes it; only the single-cycle model
        // programs the next one.
        fake.dsp.clear();
        // The status bit must agree with the width of the row on an SB16. The older models do not
        // consult it, so setting it there does no harm.
        fake.mix[SB16P_IRQ_STATUS] = c.prec == 16 ? SB16P_IRQ_STATUS_16 : SB16P_IRQ_STATUS_8;
        EXPECT_EQ(sbdsp_intr(&sc), 1);
        EXPECT_EQ(blocks_done, 1);
        // The DSP of a 1.x card stops after each block, so the interrupt sends the same command
        // again. The looping DMA goes on by itself and needs no new start.
        if (c.major == 1) {
            EXPECT_EQ(fake.dsp, (std::vector<uint8_t>{0x14, 99, 0}));
        } else {
            EXPECT_TRUE(fake.dsp.empty());
        }

        fake.dsp.clear();
        dma_aborts.clear();
        EXPECT_EQ(sbdsp_halt_output(&sc), 0);
        // 16-bit transfers have a pause command of their own, so the halt has to follow the row
        // that is running.
        EXPECT_EQ(fake.dsp, (std::vector<uint8_t>{c.prec == 16 ? uint8_t(0xd5) : uint8_t(0xd0)}));
        EXPECT_EQ(dma_aborts, (std::vector<int>{c.chan}));
        // Halting again sends nothing.
        fake.dsp.clear();
        // The first halt ended the run, so there is nothing left to pause.
        EXPECT_EQ(sbdsp_halt_output(&sc), 0);
        EXPECT_TRUE(fake.dsp.empty());
    }
}

TEST_F(SbRig, trigger_refuses_blocks_the_counter_cannot_hold) {
    matched(3, 2);
    struct audio_format_params p = {8000, AUDIO_ENCODING_ULINEAR_LE, 8, 8, 1};
    stream_filter_list_t pl = list(), rl = list();
    ASSERT_EQ(sbdsp_set_params(&sc, AUMODE_PLAY, AUMODE_PLAY, &p, &p, &pl, &rl), 0);
    // Static, because 128 KB is a lot to place on the stack.
    static uint8_t ring[0x20002];
    dma_starts.clear();
    // The counter has 16 bits and holds the length minus 1. 0x10001 would need 0x10000, one more
    // than fits, and a length of 0 would wrap to the largest count.
    EXPECT_EQ(sbdsp_trigger_output(&sc, ring, ring + sizeof ring, 0x10001, count_block, nullptr, &p), EINVAL);
    EXPECT_EQ(sbdsp_trigger_output(&sc, ring, ring + 8, 0, count_block, nullptr, &p), EINVAL);
    // The length is checked before the DMA is started, so a refused call leaves nothing running.
    EXPECT_TRUE(dma_starts.empty());
    // Without parameters there is no row to start.
    matched(3, 2);
    // matched() has wiped the parameters set earlier, so a good length alone must not be enough.
    EXPECT_EQ(sbdsp_trigger_output(&sc, ring, ring + 8, 4, count_block, nullptr, &p), EINVAL);
}

// The Jazz16's 16-bit rows run on its 8-bit interrupt: the block handler
// must be reached from there.
TEST_F(SbRig, jazz16_sixteen_bit_blocks_complete_on_the_8_bit_interrupt) {
    jazz16_card();
    // The flag goes in after jazz16_card(), which clears the softc.
    sc.sc_flags = SB_FLAG_JAZZ16;
    ASSERT_EQ(sbmatch(&sc, "sb0"), 1);
    ASSERT_EQ(sc.sc_model, SB_JAZZ);
    struct audio_format_params p = {22050, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 1};
    stream_filter_list_t pl = list(), rl = list();
    ASSERT_EQ(sbdsp_set_params(&sc, AUMODE_PLAY, AUMODE_PLAY, &p, &p, &pl, &rl), 0);
    EXPECT_EQ(sc.sc_o.modep->cmdchan, SB_DSP16_RECORD_MONO16);
    uint8_t ring[512];
    fake.dsp.clear();
    blocks_done = 0;
    ASSERT_EQ(sbdsp_trigger_output(&sc, ring, ring + sizeof ring, 256, count_block, nullptr, &p), 0);
    // Channel command, time constant, then 256 bytes on the 8-bit channel.
    EXPECT_EQ(fake.dsp, (std::vector<uint8_t>{0xa4, 0x40, 211, 0x48, 0xff, 0x00, 0x1c}));
    // No status bit is set first: below the SB16 an interrupt is taken as an 8-bit one, and
    // blocks_done shows that it still reaches the block handler.
    EXPECT_EQ(sbdsp_intr(&sc), 1);
    EXPECT_EQ(blocks_done, 1);
}

TEST_F(SbRig, pnp_match_takes_the_listed_ids) {
    struct Case {
        const char* logical;
        const char* compat;
        bool match;
    };
    // Either name can make the match. XYZ0001 is unknown and passes only through the compatible id
    // PNPB003.
    const Case cases[] = {{"CTL0031", "", true},  {"ADS7150", "", true}, {"@@@1001", "", true},
                          {"OPT9250", "", true},  {"XYZ0001", "PNPB003", true},
                          {"CTL0032", "", false}, {"XYZ0001", "PNPB004", false}};
    for (const Case& c : cases) {
        struct isapnp_attach_info ipa {};
        strcpy(ipa.ipi_devlogic, c.logical);
        strcpy(ipa.ipi_devcompat, c.compat);
        // Compared with 0 because a match function may answer with some other positive number than
        // 1.
        EXPECT_EQ(sb_isapnp_match(nullptr, nullptr, &ipa) != 0, c.match) << c.logical << " " << c.compat;
    }
}

}  // namespace
