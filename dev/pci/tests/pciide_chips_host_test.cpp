// The CMD/Silicon Image, HighPoint, Acard, SiS and 82C105 chip drivers
// over a fake configuration space and I/O space, the real bus DMA code on
// fake memory, and the recording task-file doubles of
// pciide_host_doubles.h.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "dev/isa/isavar.h"
#include "dev/pci/pciide_acard_reg.h"
#include "dev/pci/pciide_cmd_reg.h"
#include "dev/pci/pciide_hpt_reg.h"
#include "dev/pci/pciide_sis_reg.h"
#include "dev/pci/pciide_sl82c105_reg.h"
#include "dev/pci/pciidereg.h"
#include "dev/pci/pciidevar.h"
#include "dev/pci/tests/pciide_host_doubles.h"
#include "dev/pci/tests/pciide_host_fixture.h"
#include "kern/tests/ktest_thread.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/cons.h"
#include <machine/intr.h>
#include "sys/early_cons.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/proplib.h"
#include "sys/systm.h"
#include "tests/host/host_autoconf.h"
#include "tests/host/host_bus_md.h"
#include "tests/host/host_kernel.h"

namespace {

using pciide_test::dbl;

// Fixture for tests that run a driver's whole attach or match path and then look at the softc, the
// configuration bytes, the console text and the channels handed to the doubles. It adds nothing to
// PciideFixture; tests of the mode-setting functions use ChipTimingTest below, which builds on it.
class ChipTest : public PciideFixture {};

// What a drive reports before a setup function runs. The initialisers go by position, so {true,
// DRVF_DMA, 4, 2, 0} is a present drive with PIO 4 and multiword DMA 2. The driver may lower the
// modes and drop flags in the channel's own drive record, which is why the tables list the
// expected modes separately.
struct drive_setup {
    bool present;
    uint16_t flags;
    uint8_t pio, dma, udma;
};

// channel_with turns this into DRVT_NONE with zero flags and modes. Result columns that belong to
// an absent drive are placeholders in most tables, because the checking loops skip such drives.
constexpr drive_setup kAbsent = {false, 0, 0, 0, 0};

// Runs a chip's mode-setting function without its attach. A test calls function() to choose the
// chip, channel_with() to prepare the controller and drives, plants the cable, clock or old timing
// bits, calls the setup function, and then compares registers, drive records and bus-master
// writes. Whatever attach would have stored and the setup function needs has to be filled in by
// the test itself.
class ChipTimingTest : public ChipTest {
protected:
    // Channel `chan` of a controller with `nchannels`, its drives as given.
    struct ata_channel* channel_with(int nchannels, int chan, const drive_setup (&d)[2]) {
        ready_controller(nchannels);
        struct ata_channel* chp = &sc_->pciide_channels[chan].ata_channel;
        // Both drive records are written in full, absent drives included, so modes that a setup
        // function lowered in an earlier table row cannot carry over into the next one.
        for (int i = 0; i < 2; i++) {
            chp->drives[i].drive_type = d[i].present ? DRVT_ATA : DRVT_NONE;
            chp->drives[i].drive_flags = d[i].flags;
            chp->drives[i].pio_mode = d[i].pio;
            chp->drives[i].dma_mode = d[i].dma;
            chp->drives[i].udma_mode = d[i].udma;
        }
        // Cleared last, so that the log compared later holds nothing but the accesses made by the
        // code under test. A test that touches the I/O space after this call must clear it again.
        io_.log.clear();
        return chp;
    }
    // The fake keeps its registers as 32-bit words, so a byte offset is divided by 4: offset 0x48
    // is word 18. The low two bits of the offset are lost, and an unaligned offset yields the
    // whole word that contains it.
    uint32_t cfg_word(int reg) { return fn_regs().cfg[reg / 4]; }
    // Stores straight into the fake's array and replaces all four bytes. Use set_cfg_byte where
    // the neighbouring bytes have to stay.
    void set_cfg_word(int reg, uint32_t v) { fn_regs().cfg[reg / 4] = v; }
    // The bus-master status writes of channel `chan` (-1: none expected).
    std::vector<io_access> status_write(int chan, int status) {
        std::vector<io_access> want;
        // The tests compare this list with the complete write log, so an extra write, a wrong
        // width or a write to the other channel fails as well. The expected value names the drives
        // that use DMA: 0x20 for drive 0, 0x40 for drive 1, 0x60 for both. With -1 the list stays
        // empty and the setup function must not have written at all.
        if (status >= 0) want.push_back({'w', kBmBase + IDEDMA_SCH_OFFSET * chan + IDEDMA_CTL, 1, (uint32_t)status});
        return want;
    }
    void teardown_tables() {
        // Walks through every channel and drive slot, whether or not the case used it, so a test
        // need not track which drives were given a DMA table. It runs at the end of a case, before
        // the next one prepares the same softc again.
        for (int c = 0; c < PCIIDE_MAX_CHANNELS; c++)
            for (int d = 0; d < PCIIDE_MAX_DRIVES; d++) pciide_dma_table_teardown(sc_, c, d);
    }
};

// ---- CMD 064x.

constexpr uint32_t cmd_id(uint32_t product) { return PCI_ID_CODE(0x1095, product); }

// Checks the 064x setup function on four things at once: the timing byte of a drive, the Ultra-DMA
// byte shared by the channel, the modes and flags left in the drive records, and the bus-master
// status. The cable bit depends on the channel: 0x01 in CMD_BICSR means 80 wires on channel 0 and
// 0x02 means it on channel 1.
TEST_F(ChipTimingTest, Cmd064xTimingBytesAndUltraDmaByte) {
    struct Case {
        const char* what;
        uint32_t product;
        uint8_t udma_cap;
        uint8_t bicsr;  // 80-wire bits
        int chan;
        drive_setup d[2];
        uint8_t tim[2];    // data timing bytes of the channel's drives
        uint8_t udmatim;   // the channel's Ultra-DMA byte afterwards
        // Holds one mode per drive; the flag that survives the call decides whether it is compared
        // with udma_mode or dma_mode.
        uint8_t mode[2];   // dma_mode or udma_mode (by flag) afterwards
        uint16_t flags[2];
        int status;
    };
    // In the Ultra-DMA byte, bit 0 or 1 enables drive 0 or 1, and the cycle fields start at bits 4
    // and 6. Mode 5 on 40 wires becomes mode 2 and 0x01 | 0x04 | 0x10 = 0x15; drive 1 at mode 4
    // gives 0x02 | 0x40 = 0x42. The PIO-only row keeps the planted 0x02, since a drive without DMA
    // does not touch its enable bit, while the last row loses it to multiword DMA.
    const Case cases[] = {
        {"PIO 4 with DMA 2 keeps DMA 2", 0x0643, 0, 0, 0, {{true, DRVF_DMA, 4, 2, 0}, kAbsent}, {0x3f, 0}, 0x00,
         {2, 0}, {DRVF_DMA, 0}, 0x20},
        {"PIO 3 lowers DMA 2 to 1", 0x0643, 0, 0, 0, {{true, DRVF_DMA, 3, 2, 0}, kAbsent}, {0x32, 0}, 0x00, {1, 0},
         {DRVF_DMA, 0}, 0x20},
        {"PIO only", 0x0643, 0, 0, 1, {{true, 0, 2, 0, 0}, {true, 0, 0, 0, 0}}, {0x44, 0xa9}, 0x02, {0, 0}, {0, 0},
         -1},
        {"Ultra-DMA 5 on 40 wires runs at 2 with the 33 MHz clock", 0x0649, 5, 0, 0,
         {{true, DRVF_DMA | DRVF_UDMA, 4, 2, 5}, kAbsent}, {0x3f, 0}, 0x01 | 0x04 | (0x01 << 4), {2, 0},
         {DRVF_UDMA, 0}, 0x20},
        {"Ultra-DMA 5 on 80 wires", 0x0649, 5, 0x01, 0, {{true, DRVF_UDMA, 4, 2, 5}, kAbsent}, {0x3f, 0}, 0x01,
         {5, 0}, {DRVF_UDMA, 0}, 0x20},
        {"second drive of channel 1 at Ultra-DMA 4", 0x0648, 4, 0x02, 1, {kAbsent, {true, DRVF_UDMA, 4, 2, 4}},
         {0, 0x3f}, 0x02 | (0x01 << 6), {0, 4}, {0, DRVF_UDMA}, 0x40},
        {"multiword drive beside Ultra-DMA loses its enable bit", 0x0649, 5, 0x01, 0,
         {{true, DRVF_UDMA, 4, 2, 5}, {true, DRVF_DMA, 4, 2, 0}}, {0x3f, 0x3f}, 0x01, {5, 2}, {DRVF_UDMA, DRVF_DMA},
         0x60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        function(0, cmd_id(c.product), kClassIde(0x8a));
        struct ata_channel* chp = channel_with(2, c.chan, c.d);
        // No attach has run, so the identifier and the capabilities are set by hand. A udma_cap of
        // 0 in the table also leaves ACAP_UDMA off, which is how the 0x0643 rows describe a chip
        // without Ultra-DMA.
        sc_->sc_pci_id = cmd_id(c.product);
        sc_->sc_wdcdev.ata.cap = ACAP_DMA | (c.udma_cap ? ACAP_UDMA : 0);
        sc_->sc_wdcdev.ata.udma_cap = c.udma_cap;
        set_cfg_byte(CMD_BICSR, c.bicsr);
        // The second drive's enable bit starts set: multiword DMA clears it.
        set_cfg_byte(CMD_UDMATIM(c.chan), c.d[1].present ? 0x02 : 0x00);
        cmd0643_9_setup_channel(chp);
        for (int d = 0; d < 2; d++) {
            if (!c.d[d].present) continue;
            EXPECT_EQ(cfg_byte(CMD_DATA_TIM(c.chan, d)), c.tim[d]) << d;
            EXPECT_EQ(chp->drives[d].drive_flags, c.flags[d]) << d;
            EXPECT_EQ((chp->drives[d].drive_flags & DRVF_UDMA) ? chp->drives[d].udma_mode : chp->drives[d].dma_mode,
                      c.mode[d])
                << d;
        }
        EXPECT_EQ(cfg_byte(CMD_UDMATIM(c.chan)), c.udmatim);
        EXPECT_EQ(writes_only(io_.log), status_write(c.chan, c.status));
        teardown_tables();
    }
}

// Runs the real attach for a range of products and revisions. For product 0x0646 the revision
// decides: 3 and 4 get no Ultra-DMA and have both Ultra-DMA bytes zeroed, while 5 gets modes up to
// 2 and keeps the bytes. The 0x0643 has no Ultra-DMA either, but its bytes stay as they were and
// it uses the generic pciide_irqack.
TEST_F(ChipTest, Cmd064xCapabilitiesByProductAndRevision) {
    struct Case {
        uint32_t product;
        int rev;
        bool udma;
        uint8_t udma_cap;
        void (*irqack)(struct ata_channel*);
        bool udma_bytes_zeroed;
    };
    const Case cases[] = {
        {0x0643, 0, false, 0, pciide_irqack, false},    {0x0646, 3, false, 0, cmd646_9_irqack, true},
        {0x0646, 4, false, 0, cmd646_9_irqack, true},   {0x0646, 5, true, 2, cmd646_9_irqack, false},
        {0x0648, 1, true, 4, cmd646_9_irqack, false},   {0x0649, 2, true, 5, cmd646_9_irqack, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.product << " rev " << c.rev);
        // Attach fills in the softc, so it is wiped between passes to keep one product's
        // capabilities out of the next. The wipe also clears the device pointer, which therefore
        // has to be restored before attach runs.
        memset(storage_.get(), 0, sizeof(struct pciide_softc));
        sc_->sc_wdcdev.ata.dev = &dev_;
        pciide_test::reset_doubles();
        function(0, cmd_id(c.product), kClassIde(0x8f, c.rev));
        // This bit enables the second channel. Without it attach would skip that channel, and the
        // count of two attached channels below would fail.
        set_cfg_byte(CMD_CTRL, CMD_CTRL_2PORT);
        // 0x15 is a marker: it reads back as 0 where attach zeroes the Ultra-DMA bytes and
        // unchanged where it leaves them.
        set_cfg_byte(CMD_UDMATIM(0), 0x15);
        set_cfg_byte(CMD_UDMATIM(1), 0x15);
        cmdide_attach(nullptr, &dev_, &pa_);
        const struct ata_controller* atac = &sc_->sc_wdcdev.ata;
        EXPECT_EQ((atac->cap & ACAP_UDMA) != 0, c.udma);
        EXPECT_NE(atac->cap & ACAP_DMA, 0u);
        if (c.udma) {
            EXPECT_EQ(atac->udma_cap, c.udma_cap);
        }
        EXPECT_EQ(sc_->sc_wdcdev.irqack, c.irqack);
        EXPECT_EQ(cfg_byte(CMD_UDMATIM(0)), c.udma_bytes_zeroed ? 0 : 0x15);
        EXPECT_EQ(cfg_byte(CMD_UDMATIM(1)), c.udma_bytes_zeroed ? 0 : 0x15);
        EXPECT_EQ(cfg_byte(CMD_DMA_MODE), CMD_DMA_MULTIPLE);
        EXPECT_EQ(atac->set_modes, cmd0643_9_setup_channel);
        EXPECT_EQ(dbl().attached.size(), 2u);
        // Has to come before the next pass wipes the softc, because the channel pointers live in
        // it.
        release_channels();
    }
}

// Looks at queue ownership from attach to detach. On the 0x0640, 0x0643 and 0x0648 both channels
// point to one queue, so commands on the two go through a common queue and detach has a single
// object to free; on the 0x0649 each channel has its own.
TEST_F(ChipTest, CmdSecondChannelSharesTheQueueExceptOnThe0649AndDetachFreesItOnce) {
    struct Case {
        uint32_t product;
        bool shared;
    };
    for (const Case& c : {Case{0x0640, true}, Case{0x0643, true}, Case{0x0648, true}, Case{0x0649, false}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.product);
        memset(storage_.get(), 0, sizeof(struct pciide_softc));
        sc_->sc_wdcdev.ata.dev = &dev_;
        pciide_test::reset_doubles();
        // The fixture's list of interrupt handlers lives longer than a pass. Clearing it lets the
        // check for exactly one handler below count this attach alone; the two native channels
        // share that one handler.
        cfg_.established.clear();
        function(0, cmd_id(c.product), kClassIde(0x8f));
        set_cfg_byte(CMD_CTRL, CMD_CTRL_2PORT);
        (void)console();
        cmdide_attach(nullptr, &dev_, &pa_);
        const std::string out = console();
        EXPECT_NE(out.find("pciide0: secondary channel configured to native-PCI mode\n"), std::string::npos) << out;
        struct ata_queue* q0 = sc_->pciide_channels[0].ata_channel.queue;
        struct ata_queue* q1 = sc_->pciide_channels[1].ata_channel.queue;
        // Both pointers must be non-null before they are compared, since two null queues would be
        // equal and pass as shared.
        ASSERT_NE(q0, nullptr);
        ASSERT_NE(q1, nullptr);
        EXPECT_EQ(q0 == q1, c.shared);
        ASSERT_EQ(cfg_.established.size(), 1u);
        EXPECT_EQ(cfg_.established[0], cmd_pci_intr);
        // The sanitizer catches a second free of the shared queue.
        EXPECT_EQ(cmdide_detach(&dev_, 0), 0);
        // Both pointers must be null even when they named the same queue, so detach has to clear
        // the second channel's pointer as well as the first's, without freeing it again.
        EXPECT_EQ(sc_->pciide_channels[0].ata_channel.queue, nullptr);
        EXPECT_EQ(sc_->pciide_channels[1].ata_channel.queue, nullptr);
    }
}

// Two attaches of the same function that differ in two bytes. With CMD_CONF_DSA1 set and CMD_CTRL
// zero, the primary channel is native and the secondary is flagged CHF_DISABLED and not attached.
// With CMD_CTRL_2PORT set and CMD_CONF left alone, the secondary is attached in compatibility
// mode.
TEST_F(ChipTest, CmdDisabledSecondChannelAndTheInterfaceOfRaidFunctions) {
    // A RAID-class function: the interface comes from byte 0x50.
    const uint32_t raid = (PCI_CLASS_MASS_STORAGE << 24) | (PCI_SUBCLASS_MASS_STORAGE_RAID << 16);
    function(0, cmd_id(0x0649), raid);
    set_cfg_byte(CMD_CONF, CMD_CONF_DSA1);
    set_cfg_byte(CMD_CTRL, 0);
    (void)console();
    cmdide_attach(nullptr, &dev_, &pa_);
    const std::string out = console();
    EXPECT_NE(out.find("pciide0: primary channel configured to native-PCI mode\n"), std::string::npos) << out;
    EXPECT_NE(out.find("pciide0: secondary channel ignored (disabled)\n"), std::string::npos) << out;
    EXPECT_NE(sc_->pciide_channels[1].ata_channel.flags & CHF_DISABLED, 0);
    EXPECT_EQ(dbl().attached.size(), 1u);
    // Without bit 0x40 both channels are compatibility channels.
    release_channels();
    memset(storage_.get(), 0, sizeof(struct pciide_softc));
    sc_->sc_wdcdev.ata.dev = &dev_;
    pciide_test::reset_doubles();
    // This pass relies on function() leaving the CMD_CONF_DSA1 bit clear, as CMD_CONF is not
    // written again before attach.
    function(0, cmd_id(0x0649), raid);
    set_cfg_byte(CMD_CTRL, CMD_CTRL_2PORT);
    cmdide_attach(nullptr, &dev_, &pa_);
    EXPECT_NE(console().find("pciide0: secondary channel configured to compatibility mode\n"), std::string::npos);
    EXPECT_EQ(sc_->pciide_channels[1].compat, 1);
}

// Checks how the shared handler finds its work. The primary channel's pending bit is in CMD_CONF
// and the secondary's in CMD_ARTTIM23; a channel is served when its bit is set. If the channel's
// own handler then answers 0, the interrupt is reported as bogus and the pending byte is written
// back. The return value is 1 as soon as one channel accepted its interrupt.
TEST_F(ChipTimingTest, CmdInterruptServesPendingNativeChannelsAndAcknowledgesBogusOnes) {
    struct Case {
        const char* what;
        uint8_t conf, arttim;  // pending bits
        int answer[2];
        std::vector<int> served;
        int rv;
        bool ack0, ack1;  // pending byte written back
    };
    // In the fourth row both channels are served in the order 0, 1. Channel 0 accepts, so the
    // result is 1, and channel 1 answers 0, so its pending byte alone is written back. In the last
    // row the sole pending channel refuses, which gives a result of 0 and a write to CMD_CONF.
    const Case cases[] = {
        {"nothing pending", 0, 0, {1, 1}, {}, 0, false, false},
        {"primary", CMD_CONF_DRV0_INTR, 0, {1, 1}, {0}, 1, false, false},
        {"secondary", 0, CMD_ARTTIM23_IRQ, {1, 1}, {1}, 1, false, false},
        {"both, the secondary bogus", CMD_CONF_DRV0_INTR, CMD_ARTTIM23_IRQ, {1, 0}, {0, 1}, 1, false, true},
        {"primary bogus", CMD_CONF_DRV0_INTR, 0, {0, 1}, {0}, 0, true, false},
    };
    const drive_setup none[2] = {kAbsent, kAbsent};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pciide_test::reset_doubles();
        function(0, cmd_id(0x0649), kClassIde(0x8f));
        channel_with(2, 0, none);
        sc_->sc_wdcdev.irqack = cmd646_9_irqack;
        set_cfg_byte(CMD_CONF, c.conf);
        set_cfg_byte(CMD_ARTTIM23, c.arttim);
        dbl().intr = [&](struct ata_channel* chp) { return c.answer[chp->channel]; };
        // Cleared after the pending bits are planted, so that only writes made by the handler can
        // count as an acknowledgement.
        cfg_.writes.clear();
        io_.log.clear();
        (void)console();
        EXPECT_EQ(cmd_pci_intr(sc_), c.rv);
        std::vector<int> served;
        for (struct ata_channel* chp : dbl().interrupted) served.push_back(chp->channel);
        EXPECT_EQ(served, c.served);
        bool ack0 = false, ack1 = false;
        // The fake records configuration writes by the offset of the whole 32-bit word, so the
        // byte registers are rounded down to a multiple of 4 before the comparison.
        for (auto& [tag, reg, v] : cfg_.writes) {
            if (reg == (CMD_CONF & ~3)) ack0 = true;
            if (reg == (CMD_ARTTIM23 & ~3)) ack1 = true;
        }
        EXPECT_EQ(ack0, c.ack0);
        EXPECT_EQ(ack1, c.ack1);
        if (c.ack0 || c.ack1) {
            EXPECT_NE(console().find("bogus intr"), std::string::npos);
        }
    }
}

// ---- Silicon Image 0680.

TEST_F(ChipTimingTest, Cmd680ModeFieldsAndTimingWords) {
    struct Case {
        const char* what;
        uint8_t clock;   // byte 0x8A before (the fake's bits never change)
        uint8_t cable;   // byte 0xA0 of channel 0
        drive_setup d[2];
        uint8_t mode;    // mode byte afterwards (old fields of absent drives kept)
        uint8_t udma_mode;
        uint8_t udma_byte;
    };
    // The mode byte starts as 0x30, drive 1's old field. Ultra-DMA puts 3 into drive 0's field,
    // and the absent drive's bits stay, giving 0x33. The timing byte starts as 0xff, and the
    // expected 0xc0 shows that its top two bits are kept while the lower six take the table value:
    // 0x01 for mode 5 gives 0xc1, and 0x05 for mode 2 gives 0xc5.
    const Case cases[] = {
        {"Ultra-DMA 6 without the fast clock drops to 5", 0x01, 0x01,
         {{true, DRVF_UDMA | DRVF_DMA, 4, 2, 6}, kAbsent}, 0x33, 5, 0xc0 | 0x01},
        {"Ultra-DMA 6 on the fast clock", 0x11, 0x01, {{true, DRVF_UDMA, 4, 2, 6}, kAbsent}, 0x33, 6,
         0xc0 | 0x01},
        {"fast clock: Ultra-DMA 4 from the second table", 0x21, 0x01, {{true, DRVF_UDMA, 4, 2, 4}, kAbsent},
         0x33, 4, 0xc0 | 0x03},
        {"40 wires hold Ultra-DMA at 2", 0x01, 0x00, {{true, DRVF_UDMA, 4, 2, 5}, kAbsent}, 0x33, 2,
         0xc0 | 0x05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        function(0, cmd_id(0x0680), kClassIde(0x8a));
        struct ata_channel* chp = channel_with(2, 0, c.d);
        set_cfg_byte(CMD680_CLOCK, c.clock);
        set_cfg_byte(CMD680_CABLE(0), c.cable);
        set_cfg_byte(CMD680_MODE(0), 0x30);  // drive 1's old field
        set_cfg_byte(CMD680_UDMA_TIM(0, 0), 0xff);
        cmd680_setup_channel(chp);
        EXPECT_EQ(cfg_byte(CMD680_MODE(0)), c.mode);
        EXPECT_EQ(chp->drives[0].udma_mode, c.udma_mode);
        // The multiword flag must be gone once Ultra-DMA is chosen; the first row starts with both
        // flags set to show this.
        EXPECT_EQ(chp->drives[0].drive_flags, DRVF_UDMA);
        EXPECT_EQ(cfg_byte(CMD680_UDMA_TIM(0, 0)), c.udma_byte);
        EXPECT_EQ(writes_only(io_.log), status_write(0, 0x20));
        teardown_tables();
    }

    // Multiword DMA and PIO words, low byte first, on channel 1.
    function(0, cmd_id(0x0680), kClassIde(0x8a));
    // Drive 0 uses multiword DMA 1 and drive 1 uses PIO 3. Their mode fields are 2 and 1, so the
    // mode byte becomes 0x02 | 0x10 = 0x12. The DMA word 0x10c2 and the PIO word 0x10c3 are read
    // back as two bytes each, and the status write names drive 0 alone because drive 1 does no
    // DMA.
    const drive_setup d[2] = {{true, DRVF_DMA, 4, 1, 0}, {true, 0, 3, 0, 0}};
    struct ata_channel* chp = channel_with(2, 1, d);
    cmd680_setup_channel(chp);
    EXPECT_EQ(cfg_byte(CMD680_MODE(1)), 0x12);
    EXPECT_EQ(cfg_byte(CMD680_DMA_TIM(1, 0)), 0xc2);
    EXPECT_EQ(cfg_byte(CMD680_DMA_TIM(1, 0) + 1), 0x10);
    EXPECT_EQ(cfg_byte(CMD680_PIO_TIM(1, 1)), 0xc3);
    EXPECT_EQ(cfg_byte(CMD680_PIO_TIM(1, 1) + 1), 0x10);
    EXPECT_EQ(writes_only(io_.log), status_write(1, 0x20));
}

TEST_F(ChipTest, Cmd680AttachWritesTheInitialTimingsOfBothChannels) {
    function(0, cmd_id(0x0680), kClassIde(0x8a));
    // The mode byte and CMD680_0x84 start non-zero, so that the zeros expected after attach prove
    // a write.
    set_cfg_byte(CMD680_MODE(0), 0x33);
    set_cfg_byte(CMD680_0x84, 0xff);
    (void)console();
    cmdide_attach(nullptr, &dev_, &pa_);
    const std::string out = console();
    EXPECT_NE(out.find("pciide0: primary channel configured to compatibility mode\n"), std::string::npos) << out;
    EXPECT_EQ(cfg_byte(CMD680_MODE(0)), 0);
    EXPECT_EQ(cfg_byte(CMD680_0x84), 0);
    EXPECT_EQ(cfg_byte(CMD680_CLOCK) & CMD680_CLOCK_SET, CMD680_CLOCK_SET);
    // Seven 16-bit timing words, low byte first: 0x328a three times, 0x4392 twice and 0x4009
    // twice. They fill 0xa2 to 0xaf for channel 0 and 0xb2 to 0xbf for channel 1; the loop starts
    // at 0xa2 and so leaves out the cable byte at 0xa0.
    const uint8_t init[] = {0x8a, 0x32, 0x8a, 0x32, 0x8a, 0x32, 0x92, 0x43, 0x92, 0x43, 0x09, 0x40, 0x09, 0x40};
    for (int chan = 0; chan < 2; chan++)
        for (int i = 0; i < 14; i++) {
            EXPECT_EQ(cfg_byte(0xa2 + 16 * chan + i), init[i]) << chan << " " << i;
        }
    EXPECT_EQ(sc_->sc_wdcdev.ata.udma_cap, 6);
    EXPECT_NE(sc_->pciide_channels[0].ata_channel.queue, sc_->pciide_channels[1].ata_channel.queue);
    EXPECT_EQ(dbl().attached.size(), 2u);
}

// ---- HighPoint.

constexpr uint32_t hpt_id(uint32_t product) { return PCI_ID_CODE(0x1103, product); }

// Product 0x0004 covers several chips that are told apart by revision, whereas the rows for the
// other products use assorted revisions because the product alone identifies them. The two caps
// matter to the timing code: a mode above them would index past the end of a chip's timing table.
TEST(HptIdentification, DescriptionChannelsAndModesNeverBeyondTheTables) {
    struct Case {
        uint32_t product;
        int rev;
        const char* text;  // nullptr: unknown
        int nchannels;
        uint8_t udma_cap, pio_cap;
    };
    const Case cases[] = {
        {0x0004, 1, "HPT366 IDE Controller\n", 1, 4, 3}, {0x0004, 2, "HPT368 IDE Controller\n", 1, 4, 3},
        {0x0004, 3, "HPT370 IDE Controller\n", 2, 5, 4}, {0x0004, 4, "HPT370A IDE Controller\n", 2, 5, 4},
        {0x0004, 5, "HPT372 IDE Controller\n", 2, 6, 4},
        // An unknown revision announces 5 but is timed by the HPT366 tables.
        {0x0004, 6, nullptr, 2, 4, 3},                   {0x0005, 0, "HPT372A IDE Controller\n", 2, 6, 4},
        {0x0006, 1, "HPT302 IDE Controller\n", 2, 6, 4}, {0x0007, 9, "HPT371 IDE Controller\n", 2, 6, 4},
        {0x0008, 7, "HPT374 IDE Controller\n", 2, 6, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.product << " rev " << c.rev);
        const char* text = nullptr;
        int nchannels = 0;
        uint8_t udma_cap = 0;
        // The result is false for an unknown revision, and the text is then not compared. The
        // channel count and the caps still are, because attach has to go on with usable values for
        // such a chip.
        EXPECT_EQ(hpt_identify(c.product, c.rev, &text, &nchannels, &udma_cap), c.text != nullptr);
        if (c.text) {
            EXPECT_STREQ(text, c.text);
        }
        EXPECT_EQ(nchannels, c.nchannels);
        EXPECT_EQ(udma_cap, c.udma_cap);
        EXPECT_EQ(hpt_pio_cap(c.product, c.rev), c.pio_cap);
    }
}

// The timing word depends on the chip, the mode and the cable. Bit 0x02 of HPT_CSEL marks 40 wires
// for channel 0: there it lowers mode 5 to 2 and selects 0x16494e31, while on channel 1 the same
// bit is ignored and mode 5 keeps 0x1a85f442. Modes beyond a chip's table are lowered in the drive
// record too, as with PIO 4 becoming 3 on product 0x0004 revision 1.
TEST_F(ChipTimingTest, HptTimingWordsByChipAndCable) {
    struct Case {
        const char* what;
        uint32_t product;
        int rev;
        uint8_t csel;
        int chan;
        drive_setup d;
        uint32_t word;
        uint8_t udma_mode, dma_mode, pio_mode;
        int status;
    };
    const Case cases[] = {
        {"HPT370 Ultra-DMA 5 on 40 wires", 0x0004, 3, 0x02, 0, {true, DRVF_UDMA | DRVF_DMA, 4, 2, 5}, 0x16494e31, 2,
         2, 4, 0x20},
        {"HPT370 Ultra-DMA 5 on 80 wires", 0x0004, 3, 0x00, 0, {true, DRVF_UDMA, 4, 2, 5}, 0x1a85f442, 5, 2, 4,
         0x20},
        {"the other channel's 40-wire bit", 0x0004, 4, 0x02, 1, {true, DRVF_UDMA, 4, 2, 5}, 0x1a85f442, 5, 2, 4,
         0x20},
        {"HPT372 multiword DMA follows PIO 3", 0x0004, 5, 0, 0, {true, DRVF_DMA, 3, 2, 0}, 0x2c829c66, 0, 1, 3, 0x20},
        {"HPT374 Ultra-DMA 6", 0x0008, 1, 0, 1, {true, DRVF_UDMA, 4, 2, 6}, 0x12808242, 6, 2, 4, 0x20},
        {"HPT372A PIO 4", 0x0005, 1, 0, 0, {true, 0, 4, 0, 0}, 0x0c829c62, 0, 0, 4, -1},
        {"HPT366 PIO 4 runs at the table's PIO 3", 0x0004, 1, 0, 0, {true, 0, 4, 0, 0}, 0x00c8a731, 0, 0, 3, -1},
        {"unknown revision: Ultra-DMA 5 held at 4", 0x0004, 7, 0, 0, {true, DRVF_UDMA, 3, 2, 5}, 0x10c9a731, 4, 2, 3,
         0x20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        function(0, hpt_id(c.product), kClassIde(0x80, c.rev));
        const drive_setup d[2] = {c.d, kAbsent};
        struct ata_channel* chp = channel_with(2, c.chan, d);
        sc_->sc_pci_id = hpt_id(c.product);
        set_cfg_byte(HPT_CSEL, c.csel);
        // A marker in the absent drive's register, to show that the setup function writes timings
        // for present drives alone.
        set_cfg_word(HPT_IDETIM(c.chan, 1), 0x5a5a5a5a);
        hpt_setup_channel(chp);
        EXPECT_EQ(cfg_word(HPT_IDETIM(c.chan, 0)), c.word) << std::hex << cfg_word(HPT_IDETIM(c.chan, 0));
        EXPECT_EQ(cfg_word(HPT_IDETIM(c.chan, 1)), 0x5a5a5a5au) << "absent drive left alone";
        const struct ata_drive& drv = chp->drives[0];
        if (drv.drive_flags & DRVF_UDMA) {
            EXPECT_EQ(drv.udma_mode, c.udma_mode);
        }
        // dma_mode counts only while DRVF_DMA is still set; otherwise the expected value is
        // compared with itself. In the Ultra-DMA rows the column therefore has no effect once the
        // flag has been dropped.
        EXPECT_EQ(drv.drive_flags & DRVF_DMA ? drv.dma_mode : c.dma_mode, c.dma_mode);
        EXPECT_EQ(drv.pio_mode, c.pio_mode);
        EXPECT_EQ(writes_only(io_.log), status_write(c.chan, c.status));
        teardown_tables();
    }
}

// These functions carry one channel each, so the function number has to say which legacy channel
// it is: function 0 takes ports 0x1f0 and 0x3f6 with IRQ 14, and function 1 takes 0x170 and 0x376
// with IRQ 15. A function number of 2 has no such ports, and attach stops with a message and no
// channel.
TEST_F(ChipTest, HptOneChannelFunctionsTakeTheirCompatibilityPortsFromTheFunctionNumber) {
    struct Case {
        int function;
        unsigned cmd, ctl;
        int irq;
        bool attached;
    };
    for (const Case& c : {Case{0, 0x1f0, 0x3f6, 14, true}, Case{1, 0x170, 0x376, 15, true}, Case{2, 0, 0, 0, false}}) {
        SCOPED_TRACE(c.function);
        memset(storage_.get(), 0, sizeof(struct pciide_softc));
        sc_->sc_wdcdev.ata.dev = &dev_;
        pciide_test::reset_doubles();
        host::isa_calls = {};
        io_.maps.clear();
        function(c.function, hpt_id(0x0004), kClassIde(0x80, 1));
        set_cfg_byte(HPT_CSEL, HPT_CSEL_IRQDIS);
        set_cfg_byte(HPT_SC2, 0x5a);
        (void)console();
        hptide_attach(nullptr, &dev_, &pa_);
        const std::string out = console();
        EXPECT_NE(out.find("pciide0: Triones/Highpoint HPT366 IDE Controller\n"), std::string::npos) << out;
        EXPECT_EQ(sc_->sc_wdcdev.ata.nchannels, 1);
        // Nothing was attached for the refused function, so there is no port map to compare and no
        // channel to release.
        if (!c.attached) {
            EXPECT_NE(out.find("pciide0: unexpected PCI function 2\n"), std::string::npos) << out;
            EXPECT_TRUE(dbl().attached.empty());
            continue;
        }
        // The whole map list is compared, in order: 16 bytes of bus-master registers, then 8
        // command ports, then 1 control port. An extra mapping or a different order fails.
        EXPECT_EQ(io_.maps, (std::vector<std::pair<unsigned, unsigned>>{{kBmBase, 16}, {c.cmd, 8}, {c.ctl, 1}}));
        EXPECT_EQ(host::isa_calls.irq, c.irq);
        EXPECT_EQ(dbl().attached.size(), 1u);
        // The HPT366 keeps the BIOS's interrupt and clock settings.
        EXPECT_EQ(cfg_byte(HPT_CSEL), HPT_CSEL_IRQDIS);
        EXPECT_EQ(cfg_byte(HPT_SC2), 0x5a);
        release_channels();
    }
}

// Two-channel chips have an enable bit for each channel in HPT370_CTRL1, and a channel without it
// is neither mapped nor attached. Attach also clears HPT_CSEL_IRQDIS while keeping the other
// planted bits, so HPT_CSEL goes to 0x03, and it replaces the 0xff in HPT_SC2 with just two bits.
TEST_F(ChipTest, HptTwoChannelChipsSkipDisabledChannelsAndUnmaskInterrupts) {
    function(0, hpt_id(0x0005), kClassIde(0x80, 1));
    set_cfg_byte(HPT370_CTRL1(0), HPT370_CTRL1_EN);
    set_cfg_byte(HPT370_CTRL1(1), 0);
    set_cfg_byte(HPT_CSEL, HPT_CSEL_IRQDIS | 0x03);
    set_cfg_byte(HPT_SC2, 0xff);
    (void)console();
    hptide_attach(nullptr, &dev_, &pa_);
    std::string out = console();
    EXPECT_NE(out.find("pciide0: secondary channel ignored (disabled)\n"), std::string::npos) << out;
    EXPECT_EQ(io_.maps, (std::vector<std::pair<unsigned, unsigned>>{{kBmBase, 16}, {0x1f0, 8}, {0x3f6, 1}}));
    EXPECT_EQ(cfg_byte(HPT_CSEL), 0x03);
    EXPECT_EQ(cfg_byte(HPT_SC2), HPT_SC2_MAEN | HPT_SC2_OSC_EN);
    release_channels();

    // Both enabled: the compatibility secondary channel on IRQ 15.
    memset(storage_.get(), 0, sizeof(struct pciide_softc));
    sc_->sc_wdcdev.ata.dev = &dev_;
    pciide_test::reset_doubles();
    function(0, hpt_id(0x0004), kClassIde(0x80, 3));
    set_cfg_byte(HPT370_CTRL1(0), HPT370_CTRL1_EN);
    set_cfg_byte(HPT370_CTRL1(1), HPT370_CTRL1_EN);
    hptide_attach(nullptr, &dev_, &pa_);
    out = console();
    EXPECT_NE(out.find("pciide0: secondary channel interrupting at irq 15\n"), std::string::npos) << out;
    // The primary channel asks for IRQ 14, so a recorded 15 must come from the secondary channel,
    // which attaches after it.
    EXPECT_EQ(host::isa_calls.irq, 15);
    EXPECT_EQ(dbl().attached.size(), 2u);
}

// With DMA in use the handler goes by the bus-master status: 0x04 alone means an interrupt to
// serve, while 0x05 means the engine is still running and the channel is passed over. Without DMA
// the status block may not be mapped, so the handler must leave it alone and serve the channels
// that have CHF_IRQ_WAIT set.
TEST_F(ChipTimingTest, HptInterruptReadsTheBusMasterStatusOnlyWhenItIsMapped) {
    struct Case {
        const char* what;
        bool dma;
        uint8_t status[2];
        uint16_t wait_flags[2];
        int answer[2];
        std::vector<int> served;
        int rv;
        bool bm_access;
    };
    // In the last row both status bytes hold 0x04, yet channel 1 is not served because it is not
    // waiting. This shows that the planted status was not consulted.
    const Case cases[] = {
        {"interrupt with the engine stopped", true, {0x04, 0x00}, {0, 0}, {1, 1}, {0}, 1, true},
        {"engine still running", true, {0x05, 0x04}, {0, 0}, {1, 1}, {1}, 1, true},
        {"bogus: status written back", true, {0x04, 0x00}, {0, 0}, {0, 1}, {0}, 0, true},
        {"no bus-master block: waiting channels served", false, {0x04, 0x04}, {CHF_IRQ_WAIT, 0}, {1, 1}, {0}, 1,
         false},
    };
    const drive_setup none[2] = {kAbsent, kAbsent};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pciide_test::reset_doubles();
        function(0, hpt_id(0x0004), kClassIde(0x85, 3));
        channel_with(2, 0, none);
        sc_->sc_dma_ok = c.dma;
        for (int chan = 0; chan < 2; chan++) {
            io_.ports[kBmBase + IDEDMA_SCH_OFFSET * chan + IDEDMA_CTL] = c.status[chan];
            sc_->pciide_channels[chan].ata_channel.flags = c.wait_flags[chan];
        }
        dbl().intr = [&](struct ata_channel* chp) { return c.answer[chp->channel]; };
        io_.log.clear();
        EXPECT_EQ(hpt_pci_intr(sc_), c.rv);
        std::vector<int> served;
        for (struct ata_channel* chp : dbl().interrupted) served.push_back(chp->channel);
        EXPECT_EQ(served, c.served);
        EXPECT_EQ(!io_.log.empty(), c.bm_access);
        // A refused interrupt must be cleared by writing the status just read back to its own
        // channel, 0x04 to channel 0 here. Reads are filtered out of the log, and that write must
        // be the only one.
        if (c.rv == 0 && c.dma) {
            EXPECT_EQ(writes_only(io_.log), status_write(0, c.status[0]));
        }
    }
}

// ---- Acard.

constexpr uint32_t acard_id(uint32_t product) { return PCI_ID_CODE(0x1191, product); }

// Covers two register layouts. Product 0x0005 has a timing register per channel with 16 bits per
// drive; the others keep both channels in one register, with channel 0 in the low half and 8 bits
// per drive. The setup function therefore has to merge its bits into the shared registers without
// disturbing the other channel.
TEST_F(ChipTimingTest, AcardTimingsInBothLayouts) {
    struct Case {
        const char* what;
        uint32_t product;
        uint32_t ctrl;  // register 0x48 before
        int chan;
        drive_setup d[2];
        uint32_t idetime, udma, ctrl_after;
        uint8_t udma_mode[2];
        int status;
    };
    // An Ultra-DMA field holds the mode plus one, and 0 when the drive does not use it. For the
    // shared layout it is four bits wide: modes 4 and 3 give 0x45 beside the kept 0x2200. For
    // product 0x0005 it is two bits wide: mode 2 on channel 1 drive 1 is 3 << 6 = 0xc0, beside the
    // kept 0x0f. Bit 0x100 in the control register marks 40 wires on channel 0 and holds mode 4 at
    // 2.
    const Case cases[] = {
        {"ATP860 PIO 4 on channel 1 drive 0", 0x0006, 0, 1, {{true, 0, 4, 0, 0}, kAbsent}, 0x0031a5a5, 0x00000022,
         0x00040000, {0, 0}, -1},
        {"ATP860 Ultra-DMA 4 both drives on 80 wires", 0x0007, 0, 0,
         {{true, DRVF_UDMA, 4, 2, 4}, {true, DRVF_UDMA | DRVF_DMA, 4, 2, 3}}, 0xa5a53131, 0x00002245, 0, {4, 3},
         0x60},
        {"ATP860 40 wires hold both drives at 2", 0x0006, 0x100, 0,
         {{true, DRVF_UDMA, 4, 2, 4}, {true, DRVF_DMA, 4, 1, 0}}, 0xa5a53331, 0x00002203, 0x100, {2, 0}, 0x60},
        {"ATP850 Ultra-DMA 2 on channel 1 drive 1", 0x0005, 0, 1, {kAbsent, {true, DRVF_UDMA, 4, 2, 2}}, 0x03010000,
         0x000000cf, 0, {0, 2}, 0x40},
        {"ATP850 multiword DMA 1 on channel 0", 0x0005, 0, 0, {{true, DRVF_DMA, 4, 1, 0}, kAbsent}, 0x00000303,
         0x000000f0, 0, {0, 0}, 0x20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        function(0, acard_id(c.product), kClassIde(0x8a));
        struct ata_channel* chp = channel_with(2, c.chan, c.d);
        sc_->sc_pci_id = acard_id(c.product);
        sc_->sc_wdcdev.ata.cap = ACAP_DMA | ACAP_UDMA;
        // Bits of the other channel must survive.
        const bool atp850 = c.product == 0x0005;
        set_cfg_word(atp850 ? ATP850_UDMA : ATP860_UDMA, atp850 ? (c.chan ? 0x0fu : 0xf0u) : (c.chan ? 0x22u : 0x2200u));
        // In the shared layout the other channel's half starts as 0xa5a5 and must come back
        // unchanged. Product 0x0005 has no other half to protect.
        if (!atp850) set_cfg_word(ATP860_IDETIME, c.chan ? 0x0000a5a5 : 0xa5a50000);
        set_cfg_word(ATP8x0_CTRL, c.ctrl);
        acard_setup_channel(chp);
        EXPECT_EQ(cfg_word(atp850 ? ATP850_IDETIME(c.chan) : ATP860_IDETIME), c.idetime)
            << std::hex << cfg_word(atp850 ? ATP850_IDETIME(c.chan) : ATP860_IDETIME);
        EXPECT_EQ(cfg_word(atp850 ? ATP850_UDMA : ATP860_UDMA), c.udma)
            << std::hex << cfg_word(atp850 ? ATP850_UDMA : ATP860_UDMA);
        EXPECT_EQ(cfg_word(ATP8x0_CTRL), c.ctrl_after) << std::hex << cfg_word(ATP8x0_CTRL);
        for (int d = 0; d < 2; d++) {
            if (!c.d[d].present) continue;
            if (c.d[d].flags & DRVF_UDMA) {
                EXPECT_EQ(chp->drives[d].drive_flags, DRVF_UDMA) << d;
                EXPECT_EQ(chp->drives[d].udma_mode, c.udma_mode[d]) << d;
            }
        }
        EXPECT_EQ(writes_only(io_.log), status_write(c.chan, c.status));
        teardown_tables();
    }
}

// ---- SiS.

TEST(SisHostBridges, LastRowAtOrBelowTheRevisionWins) {
    // A product may have several rows with rising first revisions, and the last one not above the
    // bridge's own revision applies. For 0x0630, revision 0x2f yields "630" and 0x30 and above
    // "630S", with a different type and Ultra-DMA cap. New rows must keep that order.
    struct Case {
        uint16_t product;
        uint8_t rev;
        const char* name;  // nullptr: no row
        uint8_t udma_cap, type;
    };
    const Case cases[] = {
        {0x0630, 0x30, "630S", 5, SIS_TYPE_100NEW}, {0x0630, 0x2f, "630", 4, SIS_TYPE_66},
        {0x0630, 0xff, "630S", 5, SIS_TYPE_100NEW}, {0x0530, 0x00, "530", 4, SIS_TYPE_66},
        {0x0646, 0x00, "645DX", 6, SIS_TYPE_SOUTH}, {0x0730, 0x10, "730", 5, SIS_TYPE_100OLD},
        {0x0746, 0x00, "746", 6, SIS_TYPE_100NEW},  {0x0760, 0x00, "760", 6, SIS_TYPE_133NEW},
        {0x0965, 0x00, "965", 6, SIS_TYPE_133NEW},  {0x0740, 0x00, "740", 5, SIS_TYPE_SOUTH},
        {0x0008, 0x00, nullptr, 0, 0},              {0x0966, 0x00, nullptr, 0, 0},
    };
    // Pins the size of the table, so adding or removing a row means changing this number too.
    EXPECT_EQ(sis_hostbr_type_count, 35u);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.product << " rev " << int(c.rev));
        const struct sis_hostbr_type* row = sis_hostbr_lookup(c.product, c.rev);
        if (c.name == nullptr) {
            EXPECT_EQ(row, nullptr);
            continue;
        }
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->name, c.name);
        EXPECT_EQ(row->udma_cap, c.udma_cap);
        EXPECT_EQ(row->type, c.type);
    }
}

// The match needs vendor 0x1039, product 0x0008 and a revision of at least 0x10. The rows change
// one of these at a time, and the same product number under another vendor must not match.
TEST(SisHostBridges, SouthBridgeFromRevision0x10) {
    struct Case {
        uint32_t id;
        int rev;
        bool south;
    };
    for (const Case& c : {Case{PCI_ID_CODE(0x1039, 0x0008), 0x10, true}, Case{PCI_ID_CODE(0x1039, 0x0008), 0x0f, false},
                          Case{PCI_ID_CODE(0x1039, 0x0018), 0x10, false}, Case{PCI_ID_CODE(0x10b9, 0x0008), 0x10, false}}) {
        struct pci_attach_info pa = {};
        pa.pai_id = c.id;
        pa.pai_class = 0x06010000u | (uint32_t)c.rev;
        EXPECT_EQ(sis_south_match(&pa) != 0, c.south) << std::hex << c.id << " " << c.rev;
    }
}

// The 0x0008 bridge shows its real identifier only while bit 0x40 of its
// register 0x40 is set; only a 96x or 0x0018 identifier is taken, and for
// anything else the register is put back.
TEST_F(ChipTest, SisBridge0008TakesOnlyA96xIdentifierAndOtherwiseRestoresTheSwitch) {
    struct Case {
        uint32_t id;
        uint32_t shown;    // identifier behind the switch (0: none)
        const char* name;  // row matched (nullptr: none)
        uint32_t reg40;    // register 0x40 afterwards, from 0x12345600
    };
    constexpr uint32_t k0008 = PCI_ID_CODE(0x1039, 0x0008);
    // Taking an identifier and finding a row are separate steps. 0x0960, 0x096f and 0x0018 are
    // taken, so the switch stays on and the register reads 0x12345640, but no row exists and the
    // match fails. 0x0970 and 0x095f lie just outside the accepted range, so the register goes
    // back to 0x12345600.
    const Case cases[] = {
        {k0008, 0, nullptr, 0x12345600},
        {k0008, PCI_ID_CODE(0x1039, 0x0964), "964", 0x12345640},
        {k0008, PCI_ID_CODE(0x1039, 0x0960), nullptr, 0x12345640},
        {k0008, PCI_ID_CODE(0x1039, 0x096f), nullptr, 0x12345640},
        {k0008, PCI_ID_CODE(0x1039, 0x0018), nullptr, 0x12345640},
        // A host-bridge product behind the switch is not believed.
        {k0008, PCI_ID_CODE(0x1039, 0x0645), nullptr, 0x12345600},
        {k0008, PCI_ID_CODE(0x1039, 0x0970), nullptr, 0x12345600},
        {k0008, PCI_ID_CODE(0x1039, 0x095f), nullptr, 0x12345600},
        // Other bridges are taken as they are, without touching the switch.
        {PCI_ID_CODE(0x1039, 0x0630), PCI_ID_CODE(0x1039, 0x0964), "630S", 0x12345600},
        {PCI_ID_CODE(0x10b9, 0x0008), PCI_ID_CODE(0x1039, 0x0964), nullptr, 0x12345600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id << " showing " << c.shown);
        // The class word carries revision 0x30, which is why the untouched 0x0630 bridge in the
        // table is expected to match the "630S" row.
        fake_fn& f = function(0, c.id, 0x06000000u | 0x30);
        f.cfg[0x40 / 4] = 0x12345600;
        f.switched_id = c.shown;
        // The match leaves its row in a global that attach reads later. It is reset here so that a
        // row from the previous case cannot pass for a result of this one.
        sis_hostbr_type_match = nullptr;
        EXPECT_EQ(sis_hostbr_match(&pa_) != 0, c.name != nullptr);
        if (c.name != nullptr) {
            ASSERT_NE(sis_hostbr_type_match, nullptr);
            EXPECT_STREQ(sis_hostbr_type_match->name, c.name);
        } else {
            EXPECT_EQ(sis_hostbr_type_match, nullptr);
        }
        EXPECT_EQ(f.cfg[0x40 / 4], c.reg40) << std::hex << f.cfg[0x40 / 4];
    }
}

constexpr uint32_t kSisId = PCI_ID_CODE(0x1039, 0x5513);

// The setup function writes one 32-bit word per channel, with drive 0 in the low 16 bits and drive
// 1 in the high 16. The meaning of the bits depends on sis_type, which attach normally works out
// from the host bridge and which is set by hand here.
TEST_F(ChipTimingTest, SisTimingWordByType) {
    struct Case {
        const char* what;
        uint8_t type;
        uint8_t cable;  // byte 0x48
        int chan;
        drive_setup d[2];
        uint32_t word;
        uint8_t pio[2], dma[2], udma[2];
        int status;
    };
    // Multiword DMA and PIO are matched to each other: DMA 1 pulls PIO 4 down to 3, and DMA 0
    // drops PIO 2 to 0, giving the same 0x0c0b as a plain PIO 0 drive. For type 4, drive 1 at
    // Ultra-DMA 6 puts 0x8131 into the high half, hence 0x81310000.
    const Case cases[] = {
        {"type 3, Ultra-DMA 5 on drive 0: bits 8-15 hold 0x81 only", SIS_TYPE_100NEW, 0, 0,
         {{true, DRVF_UDMA | DRVF_DMA, 4, 2, 5}, kAbsent}, 0x00008131, {4, 0}, {2, 0}, {5, 0}, 0x20},
        {"type 4, drive 1 Ultra-DMA 6", SIS_TYPE_133OLD, 0, 1, {kAbsent, {true, DRVF_UDMA, 4, 2, 6}},
         0x81310000, {0, 4}, {0, 2}, {0, 6}, 0x40},
        {"type 1, 40 wires hold Ultra-DMA at 2", SIS_TYPE_66, 0x10, 0, {{true, DRVF_UDMA, 4, 2, 4}, kAbsent},
         0x0000b301, {4, 0}, {2, 0}, {2, 0}, 0x20},
        {"type 2, multiword DMA 1 pulls PIO to 3", SIS_TYPE_100OLD, 0, 0, {{true, DRVF_DMA, 4, 1, 0}, kAbsent},
         0x00000303, {3, 0}, {1, 0}, {0, 0}, 0x20},
        {"type 0, PIO on both drives", SIS_TYPE_NOUDMA, 0, 1, {{true, 0, 0, 0, 0}, {true, 0, 2, 0, 0}}, 0x04040c0b,
         {0, 2}, {0, 0}, {0, 0}, -1},
        {"type 0, multiword DMA 0 drops PIO to 0", SIS_TYPE_NOUDMA, 0, 0, {{true, DRVF_DMA, 2, 0, 0}, kAbsent},
         0x00000c0b, {0, 0}, {0, 0}, {0, 0}, 0x20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        function(0, kSisId, kClassIde(0x8a, 0xd0));
        struct ata_channel* chp = channel_with(2, c.chan, c.d);
        sc_->sis_type = c.type;
        set_cfg_byte(SIS_REG_CBL, c.cable);
        // Starting from all ones proves that the whole word is rebuilt: the half of an absent
        // drive must come out as zero and not keep its old bits.
        set_cfg_word(SIS_TIM(c.chan), 0xffffffff);
        sis_setup_channel(chp);
        EXPECT_EQ(cfg_word(SIS_TIM(c.chan)), c.word) << std::hex << cfg_word(SIS_TIM(c.chan));
        for (int d = 0; d < 2; d++) {
            if (!c.d[d].present) continue;
            EXPECT_EQ(chp->drives[d].pio_mode, c.pio[d]) << d;
            if (chp->drives[d].drive_flags & DRVF_DMA) {
                EXPECT_EQ(chp->drives[d].dma_mode, c.dma[d]) << d;
            }
            if (chp->drives[d].drive_flags & DRVF_UDMA) {
                EXPECT_EQ(chp->drives[d].udma_mode, c.udma[d]) << d;
                EXPECT_EQ(chp->drives[d].drive_flags & DRVF_DMA, 0) << d;
            }
        }
        EXPECT_EQ(writes_only(io_.log), status_write(c.chan, c.status));
        teardown_tables();
    }
}

// Here a drive has a 32-bit word of its own, and SIS_REG_57 selects whether the words start at
// 0x40 or 0x70. The word joins the PIO or DMA part with the Ultra-DMA bits: 0x05093008 | 0x224 =
// 0x0509322c for PIO 4 with Ultra-DMA 5.
TEST_F(ChipTimingTest, Sis96xDrivesGetOnlyTheirOwnWords) {
    struct Case {
        const char* what;
        uint8_t reg57;
        uint8_t cable51;
        int chan;
        drive_setup d[2];
        uint32_t word[2];
        int base;
        int status;
    };
    const Case cases[] = {
        {"Ultra-DMA 5 and PIO 2", 0, 0, 0, {{true, DRVF_UDMA, 4, 2, 5}, {true, 0, 2, 0, 0}},
         {0x05093008 | 0x224, 0x04263008}, 0x40, 0x20},
        {"registers at 0x70, 40 wires", SIS_REG_57_BASE70, SIS_REG_CBL133_33, 1,
         {{true, DRVF_DMA, 4, 2, 0}, {true, DRVF_UDMA, 3, 2, 6}}, {0x05093008, 0x0c0a3008 | 0x474}, 0x70, 0x60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        function(0, kSisId, kClassIde(0x8a));
        struct ata_channel* chp = channel_with(2, c.chan, c.d);
        sc_->sis_type = SIS_TYPE_133NEW;
        set_cfg_byte(SIS_REG_57, c.reg57);
        set_cfg_byte(SIS_REG_CBL133(c.chan), c.cable51);
        // The other channel's and the other base's words stay as they were.
        const int other_base = c.base == 0x40 ? 0x70 : 0x40;
        for (int d = 0; d < 2; d++) {
            // Two different markers, so a failure tells a write to the wrong channel (0x11111111
            // lost) from a write at the wrong base (0x22222222 lost).
            set_cfg_word(SIS_TIM133(c.base, 1 - c.chan, d), 0x11111111);
            set_cfg_word(SIS_TIM133(other_base, c.chan, d), 0x22222222);
        }
        sis96x_setup_channel(chp);
        for (int d = 0; d < 2; d++) {
            EXPECT_EQ(cfg_word(SIS_TIM133(c.base, c.chan, d)), c.word[d])
                << d << std::hex << " " << cfg_word(SIS_TIM133(c.base, c.chan, d));
            EXPECT_EQ(cfg_word(SIS_TIM133(c.base, 1 - c.chan, d)), 0x11111111u);
            EXPECT_EQ(cfg_word(SIS_TIM133(other_base, c.chan, d)), 0x22222222u);
        }
        EXPECT_EQ(writes_only(io_.log), status_write(c.chan, c.status));
        teardown_tables();
    }
}

// When no known host bridge is found, the type comes from the revision of the IDE function itself:
// 0xd0 gives SIS_TYPE_66 with Ultra-DMA capped at 2, and 0xc0 gives no Ultra-DMA. The cap is lower
// than the 4 that the bridge table lists for the same type.
TEST_F(ChipTest, SisWithoutAHostBridgeIsA5597ByRevision) {
    struct Case {
        int rev;
        uint8_t type, udma_cap;
        bool udma;
    };
    for (const Case& c : {Case{0xd0, SIS_TYPE_66, 2, true}, Case{0xc0, SIS_TYPE_NOUDMA, 0, false}}) {
        SCOPED_TRACE(c.rev);
        memset(storage_.get(), 0, sizeof(struct pciide_softc));
        sc_->sc_wdcdev.ata.dev = &dev_;
        pciide_test::reset_doubles();
        function(0, kSisId, kClassIde(0x8a, c.rev));
        set_cfg_byte(SIS_CTRL0, SIS_CTRL0_CHAN0_EN);
        // Bit 0x400 of the command register is planted because attach has to clear it; the check
        // below would otherwise pass without any write.
        fn_regs().cfg[PCI_COMMAND_STATUS_REG / 4] |= 0x400;
        (void)console();
        siside_attach(nullptr, &dev_, &pa_);
        const std::string out = console();
        char line[96];
        snprintf(line, sizeof line, "pciide0: Silicon Integrated Systems 5597/5598 IDE controller (rev. 0x%02x)\n",
                 c.rev);
        EXPECT_NE(out.find(line), std::string::npos) << out;
        EXPECT_NE(out.find("pciide0: secondary channel ignored (disabled)\n"), std::string::npos) << out;
        EXPECT_EQ(sc_->sis_type, c.type);
        EXPECT_EQ(sc_->sc_wdcdev.ata.udma_cap, c.udma_cap);
        EXPECT_EQ((sc_->sc_wdcdev.ata.cap & ACAP_UDMA) != 0, c.udma);
        EXPECT_EQ(sc_->sc_wdcdev.ata.set_modes, sis_setup_channel);
        EXPECT_EQ(cfg_byte(SIS_REG_52) & SIS_REG_52_OLD, SIS_REG_52_OLD);
        EXPECT_EQ(fn_regs().cfg[PCI_COMMAND_STATUS_REG / 4] & 0x400, 0u);
        EXPECT_EQ(dbl().attached.size(), 1u);
        release_channels();
    }
}

// ---- Symphony Labs 82C105 / Winbond W83C553F.

TEST_F(ChipTimingTest, Sl82c105CommandCountsAndTheDmaCoupling) {
    // low holds a pair of counts, the first shifted left by 8 and the second in the low byte: {3,
    // 4} is 0x0304 and {5, 13} is 0x050d. dma tells whether DRVF_DMA survives, and dma_mode is
    // compared only when it does.
    struct Case {
        const char* what;
        drive_setup d;
        uint32_t low;  // the low 13 bits written
        bool dma;
        uint8_t dma_mode;
    };
    // The rows trace how the two modes bind each other. DMA 2 stays with PIO 4 but is lowered to 1
    // with PIO 3. DMA 1 is lost with PIO 2, and DMA 0 is lost with both PIO 3 and PIO 4. When DMA
    // is dropped the counts follow the PIO mode, so PIO 3 gives {2, 2} instead of the {2, 1} used
    // when DMA 1 is kept.
    const Case cases[] = {
        {"PIO 2 with DMA 1 loses DMA and runs at {3, 4}", {true, DRVF_DMA, 2, 1, 0}, 0x0304, false, 1},
        {"PIO 4 keeps DMA 2: {2, 0}", {true, DRVF_DMA, 4, 2, 0}, 0x0200, true, 2},
        {"PIO 3 lowers DMA 2 to 1: {2, 1}", {true, DRVF_DMA, 3, 2, 0}, 0x0201, true, 1},
        {"PIO 3 with DMA 1 keeps it", {true, DRVF_DMA, 3, 1, 0}, 0x0201, true, 1},
        {"PIO 4 with DMA 0 loses DMA and runs at {2, 0}", {true, DRVF_DMA, 4, 0, 0}, 0x0200, false, 0},
        {"PIO 3 with DMA 0 loses DMA and runs at {2, 2}", {true, DRVF_DMA, 3, 0, 0}, 0x0202, false, 0},
        {"PIO 4 alone: {2, 0}", {true, 0, 4, 0, 0}, 0x0200, false, 0},
        {"PIO 0: {5, 13}", {true, 0, 0, 0, 0}, 0x050d, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        function(0, PCI_ID_CODE(0x10ad, 0x0105), kClassIde(0x8a));
        const drive_setup d[2] = {c.d, kAbsent};
        struct ata_channel* chp = channel_with(2, 1, d);
        // The planted upper bits show that the function replaces just the low 13 bits: 0xffffffff
        // becomes 0xffffe000 plus the counts, and the absent drive's 0xabcdffff becomes
        // 0xabcde000.
        set_cfg_word(SYMPH_DRVCR(1, 0), 0xffffffff);
        set_cfg_word(SYMPH_DRVCR(1, 1), 0xabcdffff);
        sl82c105_setup_channel(chp);
        EXPECT_EQ(cfg_word(SYMPH_DRVCR(1, 0)), 0xffffe000u | c.low) << std::hex << cfg_word(SYMPH_DRVCR(1, 0));
        EXPECT_EQ(cfg_word(SYMPH_DRVCR(1, 1)), 0xabcde000u) << "absent drive: counts cleared";
        EXPECT_EQ((chp->drives[0].drive_flags & DRVF_DMA) != 0, c.dma);
        if (c.dma) {
            EXPECT_EQ(chp->drives[0].dma_mode, c.dma_mode);
        }
        // This chip leaves the bus-master status alone.
        EXPECT_TRUE(writes_only(io_.log).empty());
        teardown_tables();
    }
}

// The check picks out vendor 0x1050, product 0x0565, with a revision below 6. The neighbouring
// rows show that revision 6, another product and another vendor are each enough to leave the
// bridge unflagged.
TEST(Sl82c105Bridge, EarlyWinbondRevisionsAreFlagged) {
    struct Case {
        uint32_t id;
        int rev;
        bool bug;
    };
    for (const Case& c : {Case{PCI_ID_CODE(0x1050, 0x0565), 5, true}, Case{PCI_ID_CODE(0x1050, 0x0565), 6, false},
                          Case{PCI_ID_CODE(0x1050, 0x0105), 1, false}, Case{PCI_ID_CODE(0x10ad, 0x0565), 1, false}}) {
        struct pci_attach_info pa = {};
        pa.pai_id = c.id;
        pa.pai_class = 0x06010000u | (uint32_t)c.rev;
        EXPECT_EQ(sl82c105_bugchk(&pa) != 0, c.bug) << std::hex << c.id << " " << c.rev;
    }
}

// Vendor and product must match as a pair: product 0x0565 under vendor 0x1050 and product 0x0106
// under 0x10ad are refused, and attach is then not tried. For the accepted ones only the secondary
// channel's enable bit is set, so the primary is reported as ignored and one channel attaches.
TEST_F(ChipTest, SlideMatchesBothVendorsAndSkipsDisabledChannels) {
    struct Case {
        uint32_t id;
        int match;
        const char* name;
    };
    for (const Case& c : {Case{PCI_ID_CODE(0x10ad, 0x0105), 2, "Symphony Labs 82C105 IDE controller"},
                          Case{PCI_ID_CODE(0x1050, 0x0105), 2, "Winbond W83C553F IDE controller"},
                          Case{PCI_ID_CODE(0x1050, 0x0565), 0, nullptr}, Case{PCI_ID_CODE(0x10ad, 0x0106), 0, nullptr}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id);
        memset(storage_.get(), 0, sizeof(struct pciide_softc));
        sc_->sc_wdcdev.ata.dev = &dev_;
        pciide_test::reset_doubles();
        function(0, c.id, kClassIde(0x8a));
        EXPECT_EQ(slide_match(nullptr, &cf_, &pa_), c.match);
        if (!c.match) continue;
        set_cfg_byte(SYMPH_IDECSR, IDECR_P1EN);
        (void)console();
        slide_attach(nullptr, &dev_, &pa_);
        const std::string out = console();
        EXPECT_NE(out.find(c.name), std::string::npos) << out;
        EXPECT_NE(out.find("pciide0: primary channel ignored (disabled)\n"), std::string::npos) << out;
        EXPECT_EQ(sc_->sc_dma_ok, 1);
        EXPECT_EQ(sc_->sc_wdcdev.ata.dma_cap, 2);
        EXPECT_EQ(dbl().attached.size(), 1u);
        release_channels();
    }
}

// A detach that answers EBUSY must leave the controller usable. The refusal has to come before the
// queue is freed or a pointer cleared, because both channels are still attached and keep using the
// shared queue.
TEST_F(ChipTest, CmdDetachRefusedWhileACompatibilityChannelExistsKeepsTheSharedQueue) {
    function(0, cmd_id(0x0643), kClassIde(0x8a));
    set_cfg_byte(CMD_CTRL, CMD_CTRL_2PORT);
    cmdide_attach(nullptr, &dev_, &pa_);
    struct ata_queue* q = sc_->pciide_channels[0].ata_channel.queue;
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(cmdide_detach(&dev_, 0), EBUSY);
    EXPECT_EQ(sc_->pciide_channels[0].ata_channel.queue, q);
    EXPECT_EQ(sc_->pciide_channels[1].ata_channel.queue, q);
}

// Attach derives the Ultra-DMA cap from the product and clears bit 0x10000 of register 0x48 on
// products 0x0006 to 0x0009, so 0x00010300 becomes 0x00000300. Product 0x0005 keeps the bit, and
// the 0x300 bits stay in both cases.
TEST_F(ChipTest, AcardUltraDmaCapByProductAndTheInterruptBit) {
    struct Case {
        uint32_t product;
        uint8_t udma_cap;
        uint32_t ctrl_after;  // register 0x48 from 0x00010300
    };
    const Case cases[] = {
        {0x0005, 2, 0x00010300}, {0x0006, 4, 0x00000300}, {0x0007, 4, 0x00000300},
        {0x0008, 6, 0x00000300}, {0x0009, 6, 0x00000300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.product);
        memset(storage_.get(), 0, sizeof(struct pciide_softc));
        sc_->sc_wdcdev.ata.dev = &dev_;
        pciide_test::reset_doubles();
        function(0, acard_id(c.product), kClassIde(0x8f));
        fn_regs().cfg[0x48 / 4] = 0x00010300;
        acardide_attach(nullptr, &dev_, &pa_);
        EXPECT_EQ(sc_->sc_wdcdev.ata.udma_cap, c.udma_cap);
        EXPECT_EQ(sc_->sc_wdcdev.ata.set_modes, acard_setup_channel);
        EXPECT_EQ(fn_regs().cfg[0x48 / 4], c.ctrl_after);
        EXPECT_EQ(dbl().attached.size(), 2u);
        release_channels();
    }
}

TEST_F(ChipTest, SisSataWithoutAnInterfaceIsNativeOnBothChannels) {
    // A RAID-class function reporting interface 0.
    function(0, PCI_ID_CODE(0x1039, 0x0180), (PCI_CLASS_MASS_STORAGE << 24) | (PCI_SUBCLASS_MASS_STORAGE_RAID << 16) | 3);
    (void)console();
    // The interface byte is zero, which would normally read as compatibility mode. For this
    // product attach must treat both channels as native instead: one shared PCI handler is
    // established, and sata_setup_channel is used in place of the timing functions above.
    siside_attach(nullptr, &dev_, &pa_);
    const std::string out = console();
    EXPECT_NE(out.find("pciide0: Silicon Integrated Systems 180/96X SATA controller (rev. 0x03)\n"), std::string::npos)
        << out;
    ASSERT_EQ(cfg_.established.size(), 1u);
    EXPECT_EQ(cfg_.established[0], pciide_pci_intr);
    EXPECT_EQ(sc_->pciide_channels[0].compat, 0);
    EXPECT_EQ(sc_->pciide_channels[1].compat, 0);
    EXPECT_EQ(sc_->sc_wdcdev.ata.set_modes, sata_setup_channel);
    EXPECT_EQ(sc_->sc_wdcdev.ata.udma_cap, 6);
    EXPECT_NE(sc_->sc_wdcdev.ata.cap & ACAP_UDMA, 0u);
}

}  // namespace
