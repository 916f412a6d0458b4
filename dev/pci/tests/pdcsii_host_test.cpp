// The Promise, SATALink and Intel 31244 drivers' pure rules (timing words,
// cache-line units) and their interrupt handlers over a fake register
// window, with the task-file core of pciide_host_doubles.h beneath.  The
// probe and delay entry points these drivers reach besides are doubled
// here.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dev/ata/satavar.h"
#include "dev/pci/pciide_pdc202xx_reg.h"
#include "dev/pci/pciide_pdcsata_reg.h"
#include "dev/pci/pciidevar.h"
#include "dev/pci/tests/pciide_host_doubles.h"
#include "sys/cons.h"
#include "sys/early_cons.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"

namespace {

using pciide_test::dbl;

// ---- Timing words of the old Promise chips.

struct TimingCase {
    const char* what;
    uint8_t type;
    uint16_t flags;
    uint8_t pio, dma, udma;
    // Position on the channel. The otherwise equal first two rows differ only here: drive 0 gets
    // 0x004564f1 and drive 1 gets 0x000564f1, the 0x400000 bit being drive 0's alone.
    int drive;
    uint32_t word;
};

// The rows' MB value sits at bit 13 and MC at bit 16. Ultra-DMA 5 thus turns the no-DMA word
// 0x004564f1 (MB 3, MC 5) into 0x004124f1 (1 << 13 and 1 << 16), with the PIO bits untouched. That
// row also carries the multiword flag and mode 2, so it shows that Ultra-DMA wins when a drive has
// both.
TEST(PromiseTimings, WordsFollowTheModeTables) {
    const TimingCase cases[] = {
        // 0x00056401 | 0xc0 | 0x10 | 0x20 | 0x400000.
        {"ATA drive 0, PIO 4, no DMA", DRVT_ATA, 0, 4, 0, 0, 0, 0x004564f1},
        {"drive 1 has no IORDY sampling", DRVT_ATA, 0, 4, 0, 0, 1, 0x000564f1},
        {"ATAPI: no prefetch; PIO 2: no IORDY", DRVT_ATAPI, 0, 2, 0, 0, 0, 0x000568c3},
        {"Ultra-DMA 5 (MB 1, MC 1)", DRVT_ATA, DRVF_UDMA | DRVF_DMA, 4, 2, 5, 0, 0x004124f1},
        {"Ultra-DMA 0 (MB 3, MC 3)", DRVT_ATA, DRVF_UDMA, 4, 0, 0, 0, 0x004364f1},
        {"Ultra-DMA 3 (MB 2, MC 2)", DRVT_ATA, DRVF_UDMA, 4, 0, 3, 0, 0x004244f1},
        {"multiword DMA 0 at PIO 0 (MB 3, MC 5)", DRVT_ATA, DRVF_DMA, 0, 0, 0, 0, 0x000573d9},
        {"multiword DMA 1 (MB 3, MC 4)", DRVT_ATA, DRVF_DMA, 4, 1, 0, 0, 0x004464f1},
        {"Ultra-DMA beyond the table runs as 5", DRVT_ATA, DRVF_UDMA, 4, 0, 6, 0, 0x004124f1},
    };
    for (const TimingCase& c : cases) {
        struct ata_drive d = {};
        d.drive_type = c.type;
        d.drive_flags = c.flags;
        d.pio_mode = c.pio;
        d.dma_mode = c.dma;
        d.udma_mode = c.udma;
        EXPECT_EQ(pdc202xx_drive_timing(&d, c.drive), c.word) << c.what;
    }
}

// ---- SATALink cache-line units.

TEST(SatalinkCacheLine, UnitsAndTheRewrittenSize) {
    // One unit is 32 bytes, or 8 words. The size is rounded up to units, then held between 1 and
    // 7. For 0x39, 228 bytes round up to 8 units, which is over the limit, so 7 units come back
    // and the size becomes 7 * 32 / 4 = 0x38 words. Sizes within the limit are handed back
    // unchanged, even 0.
    struct Case {
        uint8_t cls;  // 32-bit words
        uint8_t units, newcls;
    } const cases[] = {
        {0x10, 2, 0x10},  // 64 bytes
        {0x40, 7, 0x38},  // 256 bytes: cut to 224
        {0x39, 7, 0x38},  // 228 bytes: just above
        {0x38, 7, 0x38},  // 224 bytes: kept
        {0x00, 1, 0x00},
        {0x04, 1, 0x04},  // 16 bytes: below one unit
        {0x08, 1, 0x08},  // 32 bytes
        {0x0c, 2, 0x0c},  // 48 bytes: rounded up
        {0xff, 7, 0x38},
    };
    for (const Case& c : cases) {
        // No row expects 0xaa, so a call that left the output unwritten would fail on that row
        // too.
        uint8_t newcls = 0xaa;
        EXPECT_EQ(sii_cacheline_units(c.cls, &newcls), c.units) << "cls " << int(c.cls);
        EXPECT_EQ(newcls, c.newcls) << "cls " << int(c.cls);
    }
}

// ---- A fake memory window: handles are addresses; words not written read
// as 0 unless given.

struct access {
    // 'r' for a read, 'w' for a write.
    char op;
    uint32_t addr;
    // Cut to the width of the access, so a byte read logs one byte and not the whole word around
    // it.
    uint32_t value;
};

// Contents are keyed by word-aligned address, whatever the access width. The log keeps driver
// accesses in the order they happened, which is what the tests on write order compare.
struct fake_mem {
    std::map<uint32_t, uint32_t> words;
    std::vector<access> log;
};
// The bus-space callbacks ignore their cookie and reach the current test's memory through this
// pointer. It is set only between SetUp and TearDown, so no access through the tag may happen
// outside a running test.
fake_mem* mem;

// Shifts the addressed byte down to bit 0 but leaves the higher bytes in place, so callers that
// want less than a word must mask. With 0xff00 stored at 0x10, address 0x11 gives 0xff. An absent
// word is looked up without being created.
uint32_t mem_get(uint32_t a) {
    auto it = mem->words.find(a & ~3u);
    const uint32_t w = it == mem->words.end() ? 0 : it->second;
    return w >> (8 * (a & 3));
}
// Replaces only the addressed bytes and keeps the rest of the word: a one-byte put at offset 1 has
// shift 8 and mask 0xff00. Width 4 has its own mask because shifting a 32-bit value by 32 is
// undefined. Nothing is logged, so tests can seed registers with it unnoticed.
void mem_put(uint32_t a, uint32_t v, int width) {
    uint32_t& w = mem->words[a & ~3u];
    const int sh = 8 * (a & 3);
    const uint32_t mask = width == 4 ? 0xffffffffu : ((1u << (8 * width)) - 1) << sh;
    w = (w & ~mask) | ((v << sh) & mask);
}
// Since a handle is an address, a subregion is just the sum; the requested size is not checked.
int mem_subregion(void*, bus_space_handle_t h, bus_size_t o, bus_size_t, bus_space_handle_t* nhp) {
    *nhp = h + o;
    return 0;
}
// W is the access width in bytes and T the type the bus-space slot returns. The value is masked
// before logging because mem_get leaves neighbouring bytes above it.
template <int W, typename T>
T mem_read(void*, bus_space_handle_t h, bus_size_t o) {
    const uint32_t v = mem_get(h + o) & (W == 4 ? 0xffffffffu : (1u << (8 * W)) - 1);
    mem->log.push_back({'r', static_cast<uint32_t>(h + o), v});
    return static_cast<T>(v);
}
template <int W, typename T>
void mem_write(void*, bus_space_handle_t h, bus_size_t o, T v) {
    mem->log.push_back({'w', static_cast<uint32_t>(h + o), static_cast<uint32_t>(v)});
    mem_put(h + o, v, W);
}
// Only subregion and the single 1, 2 and 4 byte accesses are filled in; the other operations stay
// null. Code under test that starts using another kind of access needs its slot added here.
struct bus_space make_tag() {
    struct bus_space t = {};
    t.bs_subregion = mem_subregion;
    t.bs_r_1 = mem_read<1, uint8_t>;
    t.bs_r_2 = mem_read<2, uint16_t>;
    t.bs_r_4 = mem_read<4, uint32_t>;
    t.bs_w_1 = mem_write<1, uint8_t>;
    t.bs_w_2 = mem_write<2, uint16_t>;
    t.bs_w_4 = mem_write<4, uint32_t>;
    return t;
}
struct bus_space mem_tag = make_tag();

using pciide_test::capture_cons;

constexpr uint32_t kWindow = 0x100000;  // the SATA window
constexpr uint32_t kBm = 0x200000;      // the parallel chips' bus-master block

class DriverTest : public ::testing::Test {
protected:
    // The machine state and the doubles are reset first, then the console is switched to the
    // capturing one and drained, so that a test sees only output from its own calls. The softc
    // starts zeroed, which the tests rely on for fields they don't set, such as the bus-master
    // block size.
    void SetUp() override {
        host::reset_machine_state();
        pciide_test::reset_doubles();
        mem = &mem_;
        saved_cn_tab_ = cn_tab;
        cn_tab = &capture_cons;
        (void)host::console_take();
        sc_ = std::make_unique<struct pciide_softc>();
        *sc_ = {};
        dev_ = {};
        // The driver's messages begin with this name, and the tests match it literally, as in
        // "pdc0:1: bogus intr".
        strcpy(dev_.dv_xname, "pdc0");
        dev_.dv_private = sc_.get();
        sc_->sc_wdcdev.ata.dev = &dev_;
    }
    // The console pointer is global, so it is put back for whatever runs after this test.
    void TearDown() override {
        cn_tab = saved_cn_tab_;
        mem = nullptr;
    }

    // n channels entered as the chip mapping leaves them.
    void channels(int n) {
        struct ata_controller* atac = &sc_->sc_wdcdev.ata;
        atac->channels = sc_->wdc_chanarray;
        atac->nchannels = n;
        // Each array entry points into the softc's own channel structure, so nothing here is
        // allocated or freed. The number and the back pointer are what lead from a bare channel to
        // its registers and controller.
        for (int c = 0; c < n; c++) {
            struct pciide_channel* cp = &sc_->pciide_channels[c];
            sc_->wdc_chanarray[c] = &cp->ata_channel;
            cp->ata_channel.channel = c;
            cp->ata_channel.atac = atac;
        }
    }
    // Enters n channels and lays their registers out in one window. The command and table handles
    // are absolute addresses in the same fake memory, so a write through a handle and one through
    // window plus offset land on the same word.
    void sata_window(int n) {
        channels(n);
        sc_->sc_ba5_st = &mem_tag;
        sc_->sc_ba5_sh = kWindow;
        sc_->sc_ba5_ss = 0x1000;
        sc_->sc_dma_iot = &mem_tag;
        for (int c = 0; c < n; c++) {
            sc_->pciide_channels[c].dma_iohs[IDEDMA_CMD] = kWindow + PDC203xx_CHAN_BASE(c) + PDC203xx_DMA_CMD;
            sc_->pciide_channels[c].dma_iohs[IDEDMA_TBL] = kWindow + PDC203xx_CHAN_BASE(c) + PDC203xx_DMA_TBL;
        }
    }
    std::vector<access> writes() const {
        std::vector<access> w;
        for (const access& a : mem_.log)
            if (a.op == 'w') w.push_back(a);
        return w;
    }

    fake_mem mem_;
    std::unique_ptr<struct pciide_softc> sc_;
    struct device dev_ = {};
    struct consdev* saved_cn_tab_ = nullptr;
};

// All ones is what a PCI read commonly returns when no device answers. Taken as flags it would
// mark every channel, so the handler must give up before the write-back of the status.
TEST_F(DriverTest, SataInterruptStatusOfAllOnesIsNotClaimedAndNothingIsWritten) {
    sata_window(4);
    mem_.words[kWindow + PDC203xx_INTR_STATUS] = 0xffffffffu;
    EXPECT_EQ(pdcsata_pci_intr(sc_.get()), 0);
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(dbl().interrupted.empty());
}

TEST_F(DriverTest, SataInterruptGoesToTheFlaggedChannelsAndResetsOneInError) {
    // Channel n is flagged by bit n + 1, so 0x0a means channels 0 and 2.
    sata_window(4);
    // Channels 0 and 2 flagged (bits 1 and 3), upper bits dropped on the
    // write-back; channel 2's status has an error bit.
    mem_.words[kWindow + PDC203xx_INTR_STATUS] = 0x00ff000au;
    mem_.words[kWindow + PDC203xx_CHAN_BASE(2) + PDC203xx_CHAN_STATUS] = 0x00000100u;
    const uint32_t cmd2 = kWindow + PDC203xx_CHAN_BASE(2) + PDC203xx_DMA_CMD;
    mem_.words[cmd2] = 0x83;
    // The call returns 1 on the strength of channel 0 alone. Channel 2 is missing from the
    // interrupted list because its error leads to an engine reset instead of its handler.
    EXPECT_EQ(pdcsata_pci_intr(sc_.get()), 1);
    ASSERT_EQ(dbl().interrupted.size(), 1u);
    EXPECT_EQ(dbl().interrupted[0], &sc_->pciide_channels[0].ata_channel);
    std::vector<std::pair<uint32_t, uint32_t>> w;
    for (const access& a : writes()) w.push_back({a.addr, a.value});
    // The status is written back before any channel is dealt with. Then bit 0x800 is set in
    // channel 2's command word and cleared again, with the other bits, 0x83, kept.
    const std::vector<std::pair<uint32_t, uint32_t>> want = {
        {kWindow + PDC203xx_INTR_STATUS, 0x000a},
        {cmd2, 0x883},
        {cmd2, 0x083},
    };
    EXPECT_EQ(w, want);
}

TEST_F(DriverTest, SataInterruptNobodyTakesIsBogus) {
    sata_window(2);
    // Bit 2 stands for channel 1, hence the "pdc0:1" in the expected message.
    mem_.words[kWindow + PDC203xx_INTR_STATUS] = 0x4;
    dbl().intr = [](struct ata_channel*) { return 0; };
    EXPECT_EQ(pdcsata_pci_intr(sc_.get()), 0);
    EXPECT_NE(host::console_take().find("pdc0:1: bogus intr (reg 0x4)\n"), std::string::npos);
    // Nothing pending at all: written back, not claimed.
    mem_.words[kWindow + PDC203xx_INTR_STATUS] = 0x10000;
    dbl().interrupted.clear();
    EXPECT_EQ(pdcsata_pci_intr(sc_.get()), 0);
    EXPECT_TRUE(dbl().interrupted.empty());
}

TEST_F(DriverTest, SataAcknowledgeKeepsTheCommandBitsAndNamesTheChannel) {
    sata_window(4);
    const uint32_t cmd3 = kWindow + PDC203xx_CHAN_BASE(3) + PDC203xx_DMA_CMD;
    // Starting from all ones shows exactly which bits the acknowledge drops. In the result
    // 0xffffc064 the low digit is the channel number plus one, 4, while bits 5, 6 and 14 upwards
    // survive.
    mem_.words[cmd3] = 0xffffffffu;
    pdc203xx_irqack(&sc_->pciide_channels[3].ata_channel);
    EXPECT_EQ(mem_.words[cmd3], 0xffffc064u);
    EXPECT_EQ(mem_.words[kWindow + PDC203xx_INTR_ACK(3)], 1u);
}

TEST_F(DriverTest, SataResetPulsesTheChannelEngineBeforeTheTaskFileReset) {
    sata_window(1);
    const uint32_t cmd0 = kWindow + PDC203xx_CHAN_BASE(0) + PDC203xx_DMA_CMD;
    mem_.words[cmd0] = 0x1;
    // The fake memory holds the bit as soon as it is written, so one write of 0x801 is enough
    // before the clearing one. The task-file reset goes to a double that records the call and adds
    // nothing to this write log.
    pdcsata_do_reset(&sc_->pciide_channels[0].ata_channel, 1);
    // Set once (then seen set), cleared, and only then the reset proper.
    std::vector<uint32_t> w;
    for (const access& a : writes()) w.push_back(a.value);
    EXPECT_EQ(w, (std::vector<uint32_t>{0x801, 0x001}));
    ASSERT_EQ(dbl().resets.size(), 1u);
}

// Without the bus-master block the parallel chips' handlers cannot tell
// which channel interrupted: each native channel's handler is asked, and
// no chip register is read.
TEST_F(DriverTest, ParallelInterruptsWithoutTheBusMasterBlockAskEveryNativeChannel) {
    channels(2);
    // A disabled channel is passed over even when every channel would be asked, which is why just
    // one call is expected below.
    sc_->pciide_channels[1].ata_channel.flags |= CHF_DISABLED;
    for (int (*intr)(void*) : {pdc202xx_pci_intr, pdc20265_pci_intr}) {
        dbl().interrupted.clear();
        mem_.log.clear();
        EXPECT_EQ(intr(sc_.get()), 1);
        ASSERT_EQ(dbl().interrupted.size(), 1u);
        EXPECT_EQ(dbl().interrupted[0], &sc_->pciide_channels[0].ata_channel);
        EXPECT_TRUE(mem_.log.empty());
    }
}

TEST_F(DriverTest, ParallelInterruptsFollowTheChipsOwnBits) {
    channels(2);
    sc_->sc_dma_iot = &mem_tag;
    sc_->sc_dma_ioh = kBm;
    // A non-zero block size is what makes the handlers use the chip's registers; the test above
    // leaves it 0.
    sc_->sc_dma_ios = 64;
    // System control word: channel 1's bit only.
    mem_.words[kBm + PDC2xx_SCR] = PDC2xx_SCR_INT(1);
    EXPECT_EQ(pdc202xx_pci_intr(sc_.get()), 1);
    ASSERT_EQ(dbl().interrupted.size(), 1u);
    EXPECT_EQ(dbl().interrupted[0], &sc_->pciide_channels[1].ata_channel);
    // Bus-master status: channel 0's interrupt bit; the handler declines.
    dbl().interrupted.clear();
    // The status is a byte inside the first word of the block, so the bit is shifted into that
    // byte's place. Channel 1's system control bit is still set from the step above, yet only
    // channel 0 is asked: this handler goes by the bus-master status.
    mem_.words[kBm] = uint32_t{IDEDMA_CTL_INTR} << (8 * IDEDMA_CTL);
    dbl().intr = [](struct ata_channel*) { return 0; };
    EXPECT_EQ(pdc20265_pci_intr(sc_.get()), 0);
    ASSERT_EQ(dbl().interrupted.size(), 1u);
    EXPECT_EQ(dbl().interrupted[0], &sc_->pciide_channels[0].ata_channel);
    EXPECT_NE(host::console_take().find("pdc0:0: bogus intr\n"), std::string::npos);
}

// The SATALink probe decides by the link's detection state, and a live
// link's drive kind by the signature left in the cylinder registers.
TEST_F(DriverTest, SatalinkProbeFollowsTheLinkStateAndTheSignature) {
    struct Case {
        const char* what;
        // The lowest hex digit is the detection state: 0 nothing, 1 device without communication,
        // 3 link up, 4 offline. Only 3 yields a drive; 7, in 0x107, falls to the unknown message.
        uint32_t sstatus;
        // The signature left by the reset. Both 0x14 and 0xeb are needed for a packet device;
        // anything else here counts as a disk.
        uint8_t cyl_lo, cyl_hi;
        int ndrives;
        uint8_t type;
        const char* message;  // nullptr: nothing printed
    } const cases[] = {
        {"no device", 0x000, 0, 0, 0, DRVT_NONE, nullptr},
        {"no communication", 0x001, 0, 0, 0, DRVT_NONE,
         "pdc0: port 1: device connected, but communication not established\n"},
        {"disk", 0x113, 0x00, 0x00, 1, DRVT_ATA, "pdc0: port 1: device present, speed: 1.5Gb/s\n"},
        {"packet device", 0x123, 0x14, 0xeb, 1, DRVT_ATAPI, "pdc0: port 1: device present, speed: 1.5Gb/s\n"},
        {"half a packet signature is a disk", 0x113, 0x14, 0x00, 1, DRVT_ATA, "device present"},
        {"PHY offline", 0x004, 0, 0, 0, DRVT_NONE, "pdc0: port 1: PHY offline\n"},
        {"unknown", 0x107, 0, 0, 0, DRVT_NONE, "pdc0: port 1: unknown SStatus: 0x00000107\n"},
    };
    channels(2);
    sc_->sc_ba5_st = &mem_tag;
    sc_->sc_ba5_sh = kWindow;
    sc_->sc_ba5_ss = 0x200;
    // Makes the probe reach the window directly rather than through the indirect access path.
    sc_->sc_ba5_en = 1;
    struct wdc_channel_regs regs[2] = {};
    sc_->sc_wdcdev.regs = regs;
    const uint32_t tf = kWindow + 0x0c0;  // port 1's task file
    regs[1].cmd_iot = &mem_tag;
    // The task-file registers are one byte apart here, so several share a word; that is why the
    // signature bytes are seeded with mem_put, which keeps their neighbours.
    for (int r = 0; r < WDC_NREG; r++) regs[1].cmd_iohs[r] = tf + r;
    struct ata_channel* chp = &sc_->pciide_channels[1].ata_channel;
    for (const Case& c : cases) {
        mem_.words.clear();
        mem_.log.clear();
        mem_.words[kWindow + 0x184] = c.sstatus;
        mem_put(tf + wd_cyl_lo, c.cyl_lo, 1);
        mem_put(tf + wd_cyl_hi, c.cyl_hi, 1);
        (void)host::console_take();
        sii3112_drv_probe(chp);
        const std::string out = host::console_take();
        // The interface is restarted first, power-management transitions off.
        std::vector<std::pair<uint32_t, uint32_t>> sctl;
        for (const access& a : writes())
            if (a.addr == kWindow + 0x180) sctl.push_back({a.addr, a.value});
        // 0x301 starts the interface reset and 0x300 releases it. Both writes are expected for
        // every row, including those where no device is found.
        const std::vector<std::pair<uint32_t, uint32_t>> want = {{kWindow + 0x180, 0x301}, {kWindow + 0x180, 0x300}};
        EXPECT_EQ(sctl, want) << c.what;
        EXPECT_EQ(chp->ndrives, c.ndrives) << c.what;
        if (c.ndrives > 0) {
            EXPECT_EQ(chp->drives[0].drive_type, c.type) << c.what;
            EXPECT_EQ(mem_get(tf + wd_sdh) & 0xff, 0xa0u) << c.what << ": drive 0 selected";
        }
        if (c.message != nullptr) {
            EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
        } else {
            EXPECT_TRUE(out.empty()) << c.what << ": " << out;
        }
        // The probe allocates the drive array and the test owns it afterwards. Pointer and count
        // are cleared so the next row starts without drives; deleting null is harmless for rows
        // that found none.
        delete[] chp->drives;
        chp->drives = nullptr;
        chp->ndrives = 0;
    }
    // The register table is local to this test while the softc lives on until the fixture goes, so
    // the pointer is dropped here.
    sc_->sc_wdcdev.regs = nullptr;
}

// ---- The Ultra66 timing hook over a fake configuration space.

std::map<int, uint32_t>* conf_space;
// A register nobody set reads as 0, and reading it also creates its entry.
pcireg_t conf_read(void*, pcitag_t, int reg) { return (*conf_space)[reg]; }
void conf_write(void*, pcitag_t, int reg, pcireg_t v) { (*conf_space)[reg] = v; }
// Only configuration reads and writes are provided; the other slots are null, so the code under
// test must not need them.
const struct pci_chipset conf_chipset = {
    nullptr, nullptr, nullptr, nullptr, nullptr, conf_read, conf_write, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Cable, Ultra-66 bit and ATAPI control word follow the channel's drives:
// a packet drive may use Ultra-DMA unless its partner runs multiword DMA.
TEST_F(DriverTest, Ultra66ChannelSetsCableLimitUltra66BitAndAtapiWord) {
    struct Drive {
        uint8_t type;
        uint16_t flags;
        uint8_t udma;
    };
    constexpr uint16_t U = DRVF_UDMA | DRVF_DMA, M = DRVF_DMA;
    // Lies outside the 32-bit range, so no real control word can be mistaken for it; this is why
    // the expected value is 64 bits wide.
    constexpr int64_t kUnwritten = -1;
    struct Case {
        const char* what;
        bool cable40;
        Drive d[2];
        int64_t atapi;  // the control word, or kUnwritten
        bool u66;
        // Modes after the set-up, which writes its limits back into the drives. A 40-wire cable
        // lowers 4 to 2, and a disk at 2 pulls its partner down from 4 to 2; in both rows the
        // Ultra-66 bit then stays clear.
        uint8_t udma[2];
    } const cases[] = {
        {"packet Ultra-DMA, disk multiword", false, {{DRVT_ATAPI, U, 4}, {DRVT_ATA, M, 0}}, 0, true, {4, 0}},
        {"disk multiword, packet Ultra-DMA", false, {{DRVT_ATA, M, 0}, {DRVT_ATAPI, U, 4}}, 0, true, {0, 4}},
        {"packet Ultra-DMA alone", false, {{DRVT_ATAPI, U, 4}, {DRVT_NONE, 0, 0}}, 0x4000, true, {4, 0}},
        {"both multiword", false, {{DRVT_ATAPI, M, 0}, {DRVT_ATA, M, 0}}, 0x4000, false, {0, 0}},
        {"disks only: word left alone; Ultra-DMA 2 holds both", false, {{DRVT_ATA, U, 4}, {DRVT_ATA, U, 2}},
         kUnwritten, false, {2, 2}},
        {"40 wires", true, {{DRVT_ATAPI, U, 4}, {DRVT_NONE, 0, 0}}, 0x4000, false, {2, 0}},
    };
    channels(1);
    std::map<int, uint32_t> space;
    conf_space = &space;
    sc_->sc_pc = &conf_chipset;
    sc_->sc_pci_id = (0x4d38u << PCI_PRODUCT_SHIFT) | 0x105a;
    sc_->sc_dma_ok = 1;
    sc_->sc_dma_iot = &mem_tag;
    sc_->sc_dma_ioh = kBm;
    sc_->sc_dma_ios = 64;
    struct pciide_channel* cp = &sc_->pciide_channels[0];
    cp->dma_iohs[IDEDMA_CTL] = kBm + IDEDMA_CTL;
    // Descriptor tables already there: the set-up keeps DMA on.
    struct idedma_table table[1] = {};
    // Both drives may share one table because only its presence matters here.
    for (int d = 0; d < 2; d++) cp->dma_maps[d].dma_table = table;
    struct ata_drive drives[2];
    struct ata_channel* chp = &cp->ata_channel;
    chp->drives = drives;
    chp->ndrives = 2;
    for (const Case& c : cases) {
        space.clear();
        // Despite its name, the 80P bit is set for a 40-wire cable and clear for an 80-wire one.
        space[PDC2xx_STATE] = PDC2xx_STATE_NATIVE | PDC262_STATE_EN(0) | (c.cable40 ? PDC262_STATE_80P(0) : 0);
        mem_.words.clear();
        // A recognisable value that differs from both words the set-up may write, so an untouched
        // register can be told from one written with 0.
        const uint32_t atapi_before = 0xdeadbeef;
        mem_.words[kBm + PDC262_ATAPI(0)] = atapi_before;
        mem_.words[kBm + 0x10] = 0xff00u;  // Ultra-66 byte (0x11): other channel's bits set
        for (int d = 0; d < 2; d++) {
            drives[d] = {};
            drives[d].drive_type = c.d[d].type;
            drives[d].drive_flags = c.d[d].flags;
            drives[d].udma_mode = c.d[d].udma;
            drives[d].dma_mode = 2;
            drives[d].pio_mode = 4;
        }
        pdc202xx_setup_channel(chp);
        const uint32_t atapi = mem_get(kBm + PDC262_ATAPI(0));
        EXPECT_EQ(atapi, c.atapi == kUnwritten ? atapi_before : static_cast<uint32_t>(c.atapi)) << c.what;
        const uint8_t u66 = mem_get(kBm + PDC262_U66) & 0xff;
        EXPECT_EQ((u66 & PDC262_U66_EN(0)) != 0, c.u66) << c.what;
        EXPECT_EQ(u66 & PDC262_U66_EN(1), PDC262_U66_EN(1)) << c.what << ": channel 1's bit kept";
        for (int d = 0; d < 2; d++) {
            if (c.d[d].type == DRVT_NONE) continue;
            EXPECT_EQ(drives[d].udma_mode, c.udma[d]) << c.what << ", drive " << d;
            // The expected word is computed after the set-up and so from the lowered modes. A
            // register programmed before the limits were applied would differ. The words
            // themselves are checked by the timing table test above.
            EXPECT_EQ(space[PDC2xx_TIM(0, d)], pdc202xx_drive_timing(&drives[d], d)) << c.what << ", drive " << d;
        }
    }
    // The drive array and the configuration map are locals, so the pointers to them are dropped
    // before they go out of scope.
    chp->drives = nullptr;
    chp->ndrives = 0;
    conf_space = nullptr;
}

}  // namespace
