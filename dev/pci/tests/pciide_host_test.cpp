// The PCI IDE layer and its chip drivers over a fake configuration space,
// a fake I/O space and the real bus DMA code on fake memory; the
// task-file core beneath is the recording doubles of
// pciide_host_doubles.h.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "dev/isa/isavar.h"
#include "dev/pci/pciide_acer_reg.h"
#include "dev/pci/pciide_cy693_reg.h"
#include "dev/pci/pciide_opti_reg.h"
#include "dev/pci/pciidereg.h"
#include "dev/pci/pciidevar.h"
#include "arch/cats/cy82c693.h"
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

// Suite for tests that need the fixture's fake hardware. A test first describes a PCI function
// with function(), then either runs a driver's attach routine or calls ready_controller() and
// invokes single routines on sc_. Results are read back from the port log, the configuration
// registers, the console text and the records kept by dbl(). This state accumulates within a test,
// so loops that attach repeatedly zero storage_ and reset the doubles first, and console() is
// often called with its result dropped to discard earlier output.
class PciideTest : public PciideFixture {};

// Uses element 1 rather than 0, so that a conversion ignoring the channel index would give a wrong
// address. CHAN_TO_PCIIDE has to get from the channel to the controller, which is why the atac
// back pointer is set before it is tried.
TEST(PciideLayout, ChannelRecordStartsWithTheGenericOne) {
    struct pciide_softc sc{};
    struct ata_channel* chp = &sc.pciide_channels[1].ata_channel;
    chp->atac = &sc.sc_wdcdev.ata;
    EXPECT_EQ(CHAN_TO_PCHAN(chp), &sc.pciide_channels[1]);
    EXPECT_EQ(CHAN_TO_PCIIDE(chp), &sc);
}

// ---- Descriptor tables.

struct prd {
    // One descriptor as the bus-master engine reads it. In count, the low 16 bits are the byte
    // count, with 0 meaning 64 KiB, and the top bit marks the last descriptor, so 0x80000200 is a
    // final piece of 512 bytes.
    uint32_t addr, count;
    bool operator==(const prd&) const = default;
};
// Lets a failed comparison print descriptors in hexadecimal. The stream is put back to decimal
// because the caller goes on using it.
std::ostream& operator<<(std::ostream& os, const prd& p) {
    return os << "{0x" << std::hex << p.addr << ", 0x" << p.count << std::dec << "}";
}

// The largest transfer is 64 KiB, which is 16 pages of 4 KiB. A buffer that starts inside a page
// touches one page more, hence 17 descriptors.
TEST_F(PciideTest, TableHoldsSeventeenDescriptorsInOneAlignedBlock) {
    function(1, PCI_ID_CODE(0x1080, 0xc693), kClassIde(0x80));
    ready_controller(1);
    ASSERT_EQ(pciide_dma_table_setup(sc_, 0, 1), 0);
    const struct pciide_dma_maps& m = sc_->pciide_channels[0].dma_maps[1];
    ASSERT_NE(m.dma_table, nullptr);
    // The engine is given a single physical address for the table, so the table has to lie in one
    // segment.
    ASSERT_EQ(m.dmamap_table->dm_nsegs, 1);
    EXPECT_EQ(m.dmamap_table->dm_segs[0].ds_addr % IDEDMA_TBL_ALIGN, 0u);
    EXPECT_EQ(m.dmamap_table->dm_segs[0].ds_len, 17 * sizeof(struct idedma_table));
    EXPECT_EQ(m.dmamap_xfer->map_segcnt, 17);
    EXPECT_EQ(m.dmamap_xfer->map_size, 0x10000u);
    // A descriptor's region must not cross a 64 KiB boundary, so the transfer map itself has to
    // split there.
    EXPECT_EQ(m.dmamap_xfer->map_boundary, 0x10000u);
    // A second set-up keeps what exists.
    struct idedma_table* first = m.dma_table;
    // m refers to the live map record, so the pointer compared below is read again after this
    // second call. A new allocation here would lose the first table and the address the engine
    // uses.
    ASSERT_EQ(pciide_dma_table_setup(sc_, 0, 1), 0);
    EXPECT_EQ(m.dma_table, first);
}

// Loads buffers with chosen physical layouts and compares the descriptors written into the table.
// In the second case the buffer starts at 0x108000: 0x8000 bytes reach the boundary at 0x110000,
// and the other 0x8000 form a second descriptor carrying the end mark.
TEST_F(PciideTest, DescriptorsSplitAtSixtyFourKilobyteBoundaries) {
    struct Case {
        const char* what;
        size_t pages;
        paddr_t pa;
        // Physical distance between consecutive pages of the buffer. kPage makes them contiguous
        // so that they can merge into larger segments; 2 * kPage leaves a gap after each page,
        // which prevents merging.
        size_t stride;
        size_t offset, len;
        // Left empty for the scattered case, whose 17 entries are computed in the loop.
        std::vector<prd> want;
    };
    const Case cases[] = {
        {"64 KiB on a 64 KiB boundary: one descriptor of count 0", 16, 0x100000, kPage, 0, 0x10000,
         {{0x100000, 0x80000000u}}},
        {"64 KiB across a boundary: split there", 16, 0x108000, kPage, 0, 0x10000,
         {{0x108000, 0x8000}, {0x110000, 0x80008000u}}},
        {"one sector", 1, 0x200000, kPage, 0x600, 512, {{0x200600, 0x80000200u}}},
        {"64 KiB from inside a page on scattered pages: 17 descriptors",
         17,
         0x300000,
         2 * kPage,
         0x200,
         0x10000,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first two cases place their buffers at overlapping physical ranges, 0x100000 and
        // 0x108000 with 64 KiB each, so the fake memory is reset before each case.
        host::bus_md_reset();
        function(1, PCI_ID_CODE(0x1080, 0xc693), kClassIde(0x80));
        ready_controller(1);
        ASSERT_EQ(pciide_dma_table_setup(sc_, 0, 0), 0);
        char* buf = buffer(c.pages, c.pa, c.stride);
        ASSERT_EQ(pciide_dma_dmamap_setup(sc_, 0, 0, buf + c.offset, c.len, WDC_DMA_READ), 0);
        const struct pciide_dma_maps& m = sc_->pciide_channels[0].dma_maps[0];
        std::vector<prd> want = c.want;
        // With offset 0x200 the first piece is 0x300200 with 0xe00 bytes, then come 15 whole pages
        // 0x2000 apart, and the last piece takes the remaining 0x200 bytes at 0x320000. Together
        // 0xe00 + 0xf000 + 0x200 gives 0x10000.
        if (want.empty()) {
            want.push_back({(uint32_t)(c.pa + c.offset), (uint32_t)(kPage - c.offset)});
            for (int i = 1; i < 16; i++) want.push_back({(uint32_t)(c.pa + i * c.stride), (uint32_t)kPage});
            want.push_back({(uint32_t)(c.pa + 16 * c.stride), (uint32_t)c.offset | IDEDMA_BYTE_COUNT_EOT});
        }
        std::vector<prd> got;
        // Entries past dm_nsegs do not belong to this transfer, so the segment count of the loaded
        // map limits what is read.
        for (int i = 0; i < m.dmamap_xfer->dm_nsegs; i++) got.push_back({m.dma_table[i].base_addr, m.dma_table[i].byte_count});
        EXPECT_EQ(got, want);
        EXPECT_EQ(m.dma_flags, WDC_DMA_READ);
        // No finish call ran here to unload the transfer map, so it is unloaded by hand before the
        // teardown destroys it.
        bus_dmamap_unload(&dmat_, m.dmamap_xfer);
        pciide_dma_table_teardown(sc_, 0, 0);
    }
}

// Checks the order of register writes for channel 1, whose bus-master registers lie 8 bytes above
// those of channel 0. Init writes status, table address and direction with the start bit clear;
// start then repeats the command value with bit 0 set.
TEST_F(PciideTest, InitLoadsTheEngineWithoutStartingItAndStartRunsIt) {
    function(1, PCI_ID_CODE(0x1080, 0xc693), kClassIde(0x80));
    ready_controller(2);
    // An extra command bit kept for the channel. It has to survive in each command write, so it
    // shows up in both expected values below.
    sc_->pciide_channels[1].idedma_cmd = 0x40;
    ASSERT_EQ(pciide_dma_table_setup(sc_, 1, 0), 0);
    char* buf = buffer(1, 0x400000);
    io_.ports[kBmBase + 8 + IDEDMA_CTL] = IDEDMA_CTL_INTR | IDEDMA_CTL_DRV_DMA(0);
    const unsigned bm = kBmBase + 8;
    // The engine needs the physical address of the table as seen by the bus, not the pointer
    // through which the CPU fills it.
    const uint32_t table = sc_->pciide_channels[1].dma_maps[0].dmamap_table->dm_segs[0].ds_addr;

    struct Case {
        int flags;
        uint8_t cmd;
    };
    // For a read from the drive the engine writes to memory, so IDEDMA_CMD_TOMEM is set. Flags of
    // 0 mean a write to the drive and leave that bit clear.
    for (const Case& c : {Case{WDC_DMA_READ, IDEDMA_CMD_TOMEM | 0x40}, Case{0, 0x40}}) {
        // The interrupt bit 0x04 and the drive 0 DMA bit 0x20 make the 0x24 that init has to write
        // back. The interrupt and error bits are cleared by writing 1 to them, while the drive
        // bits are ordinary storage and must be kept.
        io_.ports[bm + IDEDMA_CTL] = IDEDMA_CTL_INTR | IDEDMA_CTL_DRV_DMA(0);
        io_.log.clear();
        ASSERT_EQ(pciide_dma_init(sc_, 1, 0, buf, 1024, c.flags), 0);
        // Interrupt and error cleared by writing back what was read.
        EXPECT_EQ(writes_only(io_.log), (std::vector<io_access>{{'w', bm + IDEDMA_CTL, 1, 0x24},
                                                                 {'w', bm + IDEDMA_TBL, 4, table},
                                                                 {'w', bm + IDEDMA_CMD, 1, c.cmd}}));
        io_.log.clear();
        pciide_dma_start(sc_, 1, 0);
        EXPECT_EQ(writes_only(io_.log), (std::vector<io_access>{{'w', bm + IDEDMA_CMD, 1, (uint32_t)(c.cmd | 1)}}));
        // Raises the interrupt bit so that finish sees a completed transfer and unloads the map.
        // Otherwise the next round would load a map that is still in use.
        io_.ports[bm + IDEDMA_CTL] = IDEDMA_CTL_INTR;
        EXPECT_EQ(pciide_dma_finish(sc_, 1, 0, DMAEND_END), 0);
    }
    // No transfer of length 0 reaches the engine.
    io_.log.clear();
    // A byte count of 0 in a descriptor means 64 KiB, so an empty transfer cannot be expressed.
    // The whole log is checked, not just the writes: the request has to fail before any register
    // is touched.
    EXPECT_EQ(pciide_dma_init(sc_, 1, 0, buf, 0, 0), EINVAL);
    EXPECT_TRUE(io_.log.empty());
}

// Runs one transfer per row and varies the status register and the force argument given to finish.
// A normal end without the interrupt bit must leave the engine running, whereas both abort forms
// stop it whatever the status says.
TEST_F(PciideTest, FinishReportsByStatusAndForce) {
    struct Case {
        const char* what;
        int force;
        uint8_t status;
        int want;
        // Whether finish clears the start bit and unloads the transfer map; the two must go
        // together, since an engine still running needs its memory mapped.
        bool stops;
        const char* message;  // part of the console text, "" none
    };
    // The status bits used are 0x04 for interrupt, 0x02 for error and 0x01 for active, so
    // interrupt plus error prints as 0x6. Interrupt with active still set means that the device
    // ended before the descriptors were used up. The quiet abort returns 0 and prints nothing even
    // with the error bit set.
    const Case cases[] = {
        {"done", DMAEND_END, IDEDMA_CTL_INTR, 0, true, ""},
        {"not done yet: keeps running", DMAEND_END, 0, DMAST_NOIRQ, false, ""},
        {"error", DMAEND_END, IDEDMA_CTL_INTR | IDEDMA_CTL_ERR, DMAST_ERR, true,
         "pciide0:0:1: bus-master DMA error: status=0x6\n"},
        {"device stopped early", DMAEND_END, IDEDMA_CTL_INTR | IDEDMA_CTL_ACT, DMAST_UNDER, true, ""},
        {"abort without interrupt", DMAEND_ABORT, 0, DMAST_NOIRQ, true,
         "pciide0:0:1: bus-master DMA error: missing interrupt, status=0x0\n"},
        {"quiet abort of an error", DMAEND_ABORT_QUIET, IDEDMA_CTL_ERR | IDEDMA_CTL_ACT, 0, true, ""},
    };
    function(1, PCI_ID_CODE(0x1080, 0xc693), kClassIde(0x80));
    ready_controller(1);
    ASSERT_EQ(pciide_dma_table_setup(sc_, 0, 1), 0);
    char* buf = buffer(1, 0x500000);
    const struct pciide_dma_maps& m = sc_->pciide_channels[0].dma_maps[1];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(pciide_dma_init(sc_, 0, 1, buf, 512, 0), 0);
        pciide_dma_start(sc_, 0, 1);
        // Set after init and start, because init writes the status port itself and would overwrite
        // the value.
        io_.ports[kBmBase + IDEDMA_CTL] = c.status;
        (void)console();
        EXPECT_EQ(pciide_dma_finish(sc_, 0, 1, c.force), c.want);
        const std::string out = console();
        if (*c.message) {
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "");
        }
        EXPECT_EQ((io_.ports[kBmBase + IDEDMA_CMD] & IDEDMA_CMD_START) == 0, c.stops);
        EXPECT_EQ(m.dmamap_xfer->dm_nsegs == 0, c.stops);
        // The transfer left running is completed here, so that its map is unloaded before the next
        // row loads it.
        if (!c.stops) {
            io_.ports[kBmBase + IDEDMA_CTL] = IDEDMA_CTL_INTR;
            EXPECT_EQ(pciide_dma_finish(sc_, 0, 1, DMAEND_END), 0);
        }
    }
}

// ---- The bus-master block.

TEST_F(PciideTest, BusMasterBlockUseByAddressTypeAndConfiguration) {
    // The two descriptions differ in the flag that limits a chip to 16-bit I/O addresses. With it,
    // a block at 0x10000 must be refused; without it, the same address is accepted.
    const struct pciide_product_desc cypress = {0xc693, IDE_16BIT_IOSPACE, "x", default_chip_map};
    const struct pciide_product_desc plain = {0x1234, 0, "x", default_chip_map};
    struct Case {
        const char* what;
        const struct pciide_product_desc* pp;
        uint32_t bar;
        int cf_flags;
        // The expected sc_dma_ok, which tells the rest of the driver whether the bus-master
        // registers can be used.
        int want_ok;
        // The texts begin with a comma because they continue a line whose first part, about DMA
        // support being present, is printed by the caller. An empty string requires that nothing
        // is added to it.
        const char* message;
    };
    // 0xfff0 is the highest base that works for a 16-bit chip: the 16-byte block ends exactly at
    // 0xffff. A memory BAR of the 64-bit type is turned down by its type code.
    const Case cases[] = {
        {"16-bit-only chip at 0x10000", &cypress, 0x10000 | PCI_MAPREG_TYPE_IO, 0, 0,
         ", but unused (registers at unsafe address 0x10000)"},
        {"16-bit-only chip below 0x10000", &cypress, 0xfff0 | PCI_MAPREG_TYPE_IO, 0, 1, ""},
        {"other chip at 0x10000", &plain, 0x10000 | PCI_MAPREG_TYPE_IO, 0, 1, ""},
        {"forced off", &plain, kBmBase | PCI_MAPREG_TYPE_IO, PCIIDE_OPTIONS_NODMA, 0,
         ", but unused (forced off by config file)"},
        {"64-bit memory", &plain, 0x10000000 | PCI_MAPREG_MEM_TYPE_64BIT, 0, 0,
         ", but unsupported register maptype (0x4)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Zeroing removes the handles and hooks of the previous row but also the device pointer,
        // which has to be restored before the mapping code runs.
        memset(storage_.get(), 0, sizeof(struct pciide_softc));
        sc_->sc_wdcdev.ata.dev = &dev_;
        cf_.cf_flags = c.cf_flags;
        function(1, PCI_ID_CODE(0x1080, 0xc693), kClassIde(0x80), c.bar);
        sc_->sc_pp = c.pp;
        (void)console();
        pciide_mapreg_dma(sc_, &pa_);
        EXPECT_EQ(sc_->sc_dma_ok, c.want_ok);
        EXPECT_EQ(console(), c.message);
        if (c.want_ok) {
            // The low two bits of an I/O BAR are type bits, not address bits. The channels'
            // registers follow each other at a distance of 8, so channel 0's table address is at
            // base + 4 and channel 1's status is at base + 10.
            const unsigned base = c.bar & ~3u;
            EXPECT_EQ(sc_->sc_wdcdev.dma_init, pciide_dma_init);
            EXPECT_EQ(sc_->pciide_channels[0].dma_iohs[IDEDMA_TBL], base + 4);
            EXPECT_EQ(sc_->pciide_channels[1].dma_iohs[IDEDMA_CMD], base + 8);
            EXPECT_EQ(sc_->pciide_channels[1].dma_iohs[IDEDMA_CTL], base + 10);
        }
    }
}

// ---- The generic driver.

TEST_F(PciideTest, MatchesIdeFunctionsWithLowPriority) {
    // Autoconfiguration picks the driver with the highest match value. The generic driver returns
    // 1 for IDE-class functions of whatever vendor, and the Cypress driver returns 2 for its own
    // chip so that it wins. Both vendor and product have to fit, and a matching ID with a class
    // other than IDE is refused by both drivers.
    struct Case {
        uint32_t id, class_reg;
        int pciide, cypide;
    };
    const Case cases[] = {
        {PCI_ID_CODE(0x1080, 0xc693), kClassIde(0x80), 1, 2},
        {PCI_ID_CODE(0x1080, 0xc693), 0x01040000, 0, 0},  // RAID class
        {PCI_ID_CODE(0x1080, 0xc691), kClassIde(0), 1, 0},
        {PCI_ID_CODE(0x8086, 0xc693), kClassIde(0), 1, 0},
        {PCI_ID_CODE(0x1080, 0xc693), 0x06010000, 0, 0},
    };
    for (const Case& c : cases) {
        function(1, c.id, c.class_reg);
        EXPECT_EQ(pciide_match(nullptr, &cf_, &pa_), c.pciide) << std::hex << c.id << " " << c.class_reg;
        EXPECT_EQ(cypide_match(nullptr, &cf_, &pa_), c.cypide) << std::hex << c.id << " " << c.class_reg;
    }
}

TEST_F(PciideTest, GenericDriverUsesDmaOnlyWhenConfigured) {
    // Bus-master DMA is present in both rounds, as interface bit 0x80 says. The configuration flag
    // alone decides whether the driver uses it.
    for (int flags : {0, PCIIDE_OPTIONS_DMA}) {
        SCOPED_TRACE(flags);
        memset(storage_.get(), 0, sizeof(struct pciide_softc));
        pciide_test::reset_doubles();
        cf_.cf_flags = flags;
        function(0, PCI_ID_CODE(0x1234, 0x5678), kClassIde(0x80));
        (void)console();
        pciide_attach(nullptr, &dev_, &pa_);
        const std::string out = console();
        if (flags == 0) {
            EXPECT_EQ(sc_->sc_dma_ok, 0);
            EXPECT_NE(out.find("bus-master DMA support present, but unused (no driver support)\n"), std::string::npos)
                << out;
            // Bus mastering must stay disabled in the command register when no DMA will be done.
            EXPECT_EQ(fn_regs().cfg[PCI_COMMAND_STATUS_REG / 4] & PCI_COMMAND_MASTER_ENABLE, 0u);
        } else {
            EXPECT_EQ(sc_->sc_dma_ok, 1);
            EXPECT_NE(out.find("bus-master DMA support present, used without full driver support\n"),
                      std::string::npos)
                << out;
            // The capability is what the layers above see, so it has to agree with sc_dma_ok and
            // with the enable bit in the command register.
            EXPECT_NE(sc_->sc_wdcdev.ata.cap & ACAP_DMA, 0u);
            EXPECT_NE(fn_regs().cfg[PCI_COMMAND_STATUS_REG / 4] & PCI_COMMAND_MASTER_ENABLE, 0u);
            // Both drives of both channels got tables.
            for (int c = 0; c < 2; c++)
                for (int d = 0; d < 2; d++) EXPECT_NE(sc_->pciide_channels[c].dma_maps[d].dma_table, nullptr);
        }
        // Runs before the next round zeroes the controller record, since the pointers to what the
        // channels hold would be lost then.
        release_channels();
    }
}

// Compatibility ports are fixed addresses, so a response alone does not prove that it comes from
// this controller. The driver also probes with I/O decoding switched off: a response that
// continues belongs to other hardware, and the channel has to be left alone.
TEST_F(PciideTest, GenericCompatibilityChannelsAreProbedWithAndWithoutIoDecoding) {
    struct Case {
        const char* what;
        bool answers_enabled, answers_disabled;
        const char* reason;  // nullptr: attached
    };
    const Case cases[] = {
        {"no drives", false, false, "not responding; disabled or no drives?"},
        {"another device owns the ports", true, true, "other hardware responding at addresses"},
        {"ours", true, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        memset(storage_.get(), 0, sizeof(struct pciide_softc));
        pciide_test::reset_doubles();
        io_ = {};
        cf_.cf_flags = 0;
        function(0, PCI_ID_CODE(0x1234, 0x5678), kClassIde(0x00));
        // Reads the command register at the moment of the call, so the answer follows the driver's
        // switching of I/O decoding during attach.
        dbl().probe = [&](struct ata_channel*) {
            const bool io_on = (fn_regs().cfg[PCI_COMMAND_STATUS_REG / 4] & PCI_COMMAND_IO_ENABLE) != 0;
            return (io_on ? c.answers_enabled : c.answers_disabled) ? 1 : 0;
        };
        (void)console();
        pciide_attach(nullptr, &dev_, &pa_);
        const std::string out = console();
        // Decoding has to be on again after the probe, whatever its outcome; otherwise a working
        // controller would stay unreachable.
        EXPECT_EQ(fn_regs().cfg[PCI_COMMAND_STATUS_REG / 4] & PCI_COMMAND_IO_ENABLE, PCI_COMMAND_IO_ENABLE);
        for (int chan = 0; chan < 2; chan++) {
            const int flags = sc_->pciide_channels[chan].ata_channel.flags;
            if (c.reason != nullptr) {
                EXPECT_NE(flags & CHF_DISABLED, 0);
                const std::string line =
                    std::string("pciide0: ") + PCIIDE_CHANNEL_NAME(chan) + " channel ignored (" + c.reason + ")\n";
                EXPECT_NE(out.find(line), std::string::npos) << out;
            } else {
                EXPECT_EQ(flags & CHF_DISABLED, 0);
            }
        }
        // Ignored channels must not take an ISA interrupt and must return their ports, with the
        // control block released before the command block. Channels that are kept hold one
        // interrupt each and return nothing.
        if (c.reason != nullptr) {
            EXPECT_EQ(host::isa_calls.establishes, 0);
            // Both blocks of both channels given back.
            EXPECT_EQ(io_.unmaps, (std::vector<std::pair<unsigned, unsigned>>{{0x3f6, 1}, {0x1f0, 8}, {0x376, 1}, {0x170, 8}}));
        } else {
            EXPECT_EQ(host::isa_calls.establishes, 2);
            EXPECT_NE(out.find("pciide0: primary channel interrupting at irq 14\n"), std::string::npos) << out;
            EXPECT_NE(out.find("pciide0: secondary channel interrupting at irq 15\n"), std::string::npos) << out;
            EXPECT_TRUE(io_.unmaps.empty());
        }
        // Holds for the ignored channels too: they still go through the core's attach and are
        // marked by CHF_DISABLED.
        EXPECT_EQ(dbl().attached.size(), 2u);
        release_channels();
    }
}

TEST_F(PciideTest, NativeChannelsShareOneInterruptAndBothFailWithoutIt) {
    // Both channels native and settable, no bus master.
    function(0, PCI_ID_CODE(0x1234, 0x5678), kClassIde(0x0f));
    // Makes the mapping of the PCI interrupt fail. No handle is stored then, so the second channel
    // tries again and fails in the same way.
    cfg_.intr_map_error = 1;
    (void)console();
    pciide_attach(nullptr, &dev_, &pa_);
    const std::string out = console();
    size_t first = out.find("pciide0: couldn't map native-PCI interrupt\n");
    ASSERT_NE(first, std::string::npos) << out;
    // The search resumes one character after the first match, which proves that the message was
    // printed twice, once per channel.
    EXPECT_NE(out.find("pciide0: couldn't map native-PCI interrupt\n", first + 1), std::string::npos) << out;
    for (int chan = 0; chan < 2; chan++) EXPECT_NE(sc_->pciide_channels[chan].ata_channel.flags & CHF_DISABLED, 0);
    release_channels();

    memset(storage_.get(), 0, sizeof(struct pciide_softc));
    cfg_.intr_map_error = 0;
    io_ = {};
    function(0, PCI_ID_CODE(0x1234, 0x5678), kClassIde(0x0f));
    pciide_attach(nullptr, &dev_, &pa_);
    EXPECT_NE(console().find("pciide0: using irq 5 for native-PCI interrupt\n"), std::string::npos);
    // The first channel establishes the handler and the second reuses its handle. Two
    // registrations would run the handler twice for each interrupt.
    ASSERT_EQ(cfg_.established.size(), 1u);
    EXPECT_EQ(cfg_.established[0], pciide_pci_intr);
    for (int chan = 0; chan < 2; chan++) {
        const struct pciide_channel& cp = sc_->pciide_channels[chan];
        EXPECT_EQ(cp.ata_channel.flags & CHF_DISABLED, 0);
        EXPECT_EQ(cp.ih, &native_cookie);
        EXPECT_EQ(cp.compat, 0);
        // Command block from its BAR, device control at byte 2 of the control block.
        const struct wdc_channel_regs& wdr = sc_->sc_wdcdev.regs[chan];
        // For channel 1 this gives 0x9107 for the command register and 0x9902 for device control.
        EXPECT_EQ(wdr.cmd_iohs[wd_command], 0x9000u + 0x100 * chan + 7);
        EXPECT_EQ(wdr.ctl_ioh, 0x9800u + 0x100 * chan + 2);
    }
    // Native channels cannot be detached while the native interrupt is up,
    // but it is removed; a compatibility channel refuses the detach.
    EXPECT_EQ(pciide_detach(&dev_, 0), 0);
    // The handle is shared by two channels and must be released once, not once per channel.
    EXPECT_EQ(cfg_.disestablished, (std::vector<void*>{&native_cookie}));
}

// The probe answers 0, so both channels end up disabled. Detach still refuses, because what counts
// is that they are compatibility channels, not whether they are in use.
TEST_F(PciideTest, DetachRefusesWhileACompatibilityChannelExists) {
    function(0, PCI_ID_CODE(0x1234, 0x5678), kClassIde(0x00));
    dbl().probe = [](struct ata_channel*) { return 0; };
    pciide_attach(nullptr, &dev_, &pa_);
    EXPECT_EQ(pciide_detach(&dev_, 0), EBUSY);
}

// The shared handler asks a channel only if it is native and has CHF_IRQ_WAIT set. Its result
// starts at 0, takes over another nonzero answer, and becomes 1 once a channel has handled the
// interrupt.
TEST_F(PciideTest, NativeInterruptServesWaitingNativeChannelsOnly) {
    struct Case {
        const char* what;
        // One entry per channel: whether it is in compatibility mode, whether it waits for an
        // interrupt, and what its interrupt routine would return.
        int compat[2], wait[2], answer[2];
        int want;
        // Number of channel interrupt routines called. In the last row channel 1 would answer 1
        // but is not waiting, so it is not asked and the result stays -1.
        size_t calls;
    };
    const Case cases[] = {
        {"nothing waits", {0, 0}, {0, 0}, {1, 1}, 0, 0},
        {"second channel handled", {0, 0}, {1, 1}, {0, 1}, 1, 2},
        {"compatibility channel skipped", {1, 0}, {1, 1}, {1, 0}, 0, 1},
        {"other result kept until one handles", {0, 0}, {1, 1}, {-1, 1}, 1, 2},
        {"other result alone", {0, 0}, {1, 0}, {-1, 1}, -1, 1},
    };
    function(0, PCI_ID_CODE(0x1234, 0x5678), kClassIde(0x0f));
    ready_controller(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pciide_test::reset_doubles();
        for (int i = 0; i < 2; i++) {
            sc_->pciide_channels[i].compat = c.compat[i];
            sc_->pciide_channels[i].ata_channel.flags = c.wait[i] ? CHF_IRQ_WAIT : 0;
        }
        dbl().intr = [&](struct ata_channel* chp) { return c.answer[chp->channel]; };
        EXPECT_EQ(pciide_pci_intr(sc_), c.want);
        EXPECT_EQ(dbl().interrupted.size(), c.calls);
    }
}

// ---- Cypress 82C693.

struct drive_setup {
    // The state a drive record is given before a channel is set up: whether a drive is there, its
    // DMA flags, and the PIO and DMA modes it asks for.
    bool present;
    uint16_t flags;
    uint8_t pio, dma;
};

// Both drives of a Cypress channel share one DMA mode, held in a south-bridge register, so the
// slower DMA drive decides. With modes 2 and 1 the register gets 1, and both drive records are
// changed to match.
TEST_F(PciideTest, CypressTimingsAndTheSharedDmaMode) {
    struct Case {
        const char* what;
        int compatchan;
        drive_setup d[2];
        // Drive 0 uses the low 16 bits and drive 1 the high 16. PIO 4 gives 0x2020 and PIO 0 gives
        // 0x9999, hence 0x99992020 for that pair; an absent drive leaves its half 0.
        uint32_t timing;
        // The south bridge receives 0 when no drive uses DMA, although the drive records then hold
        // 0xff.
        uint8_t sb_value;
        uint8_t dma_mode;  // both records afterwards
        // The value written to the bus-master status register: 0x20 for drive 0 and 0x40 for drive
        // 1, so 0x60 when both use DMA. Without a DMA drive there must be no write at all.
        int status;        // -1: not written
    };
    const Case cases[] = {
        {"DMA 2 and 1 run at 1", 0, {{true, DRVF_DMA, 4, 2}, {true, DRVF_DMA, 4, 1}}, 0x20202020, 1, 1, 0x60},
        {"one DMA drive gives the other its mode", 0, {{true, 0, 4, 0}, {true, DRVF_DMA, 4, 2}}, 0x20202020, 2, 2,
         0x40},
        {"no DMA drive", 0, {{true, 0, 4, 0}, {true, 0, 0, 0}}, 0x99992020, 0, 0xff, -1},
        {"secondary function's index", 1, {{true, DRVF_DMA, 3, 1}, {false, 0, 0, 0}}, 0x00002222, 1, 1, 0x20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pciide_test::reset_doubles();
        function(c.compatchan + 1, PCI_ID_CODE(0x1080, 0xc693), kClassIde(0x80));
        ready_controller(1);
        // Selects the south-bridge register, 0x30 for the primary function and 0x31 for the
        // secondary one. The handle has to be set as well, since the mode is written through it.
        sc_->sc_cy_compatchan = c.compatchan;
        sc_->sc_cy_handle = cy82c693_init(&io_tag);
        struct ata_channel* chp = &sc_->pciide_channels[0].ata_channel;
        for (int d = 0; d < 2; d++) {
            chp->drives[d].drive_type = c.d[d].present ? DRVT_ATA : DRVT_NONE;
            chp->drives[d].drive_flags = c.d[d].flags;
            chp->drives[d].pio_mode = c.d[d].pio;
            chp->drives[d].dma_mode = c.d[d].dma;
        }
        io_.log.clear();
        cy693_setup_channel(chp);
        EXPECT_EQ(fn_regs().cfg[CY_CMD_CTRL / 4], c.timing);
        EXPECT_EQ(dbl().cy_writes, (std::vector<std::pair<int, uint8_t>>{{0x30 + c.compatchan, c.sb_value}}));
        EXPECT_EQ(chp->drives[0].dma_mode, c.dma_mode);
        EXPECT_EQ(chp->drives[1].dma_mode, c.dma_mode);
        std::vector<io_access> want;
        if (c.status >= 0) want.push_back({'w', kBmBase + IDEDMA_CTL, 1, (uint32_t)c.status});
        EXPECT_EQ(writes_only(io_.log), want);
        // Drives with DMA got tables during the set-up. Teardown is called for both drives, so it
        // also has to accept one that has no table.
        for (int d = 0; d < 2; d++) pciide_dma_table_teardown(sc_, 0, d);
    }
}

// The chip presents its two channels as two PCI functions. Function 2 therefore has a single
// channel with index 0 and the name "primary", while its ports and its interrupt are those of
// compatibility channel 1.
TEST_F(PciideTest, CypressSecondFunctionIsAPrimaryOnTheSecondaryPorts) {
    function(2, PCI_ID_CODE(0x1080, 0xc693), kClassIde(0x80));
    (void)console();
    cypide_attach(nullptr, &dev_, &pa_);
    const std::string out = console();
    EXPECT_NE(out.find("pciide0: primary channel wired to compatibility mode\n"), std::string::npos) << out;
    EXPECT_EQ(sc_->sc_wdcdev.ata.nchannels, 1);
    EXPECT_STREQ(sc_->pciide_channels[0].name, "primary");
    EXPECT_EQ(sc_->sc_dma_ok, 1);
    EXPECT_EQ(sc_->sc_wdcdev.ata.set_modes, cy693_setup_channel);
    EXPECT_EQ(sc_->sc_wdcdev.ata.dma_cap, 2);
    EXPECT_EQ(sc_->sc_wdcdev.ata.udma_cap, 0);
    // Ports 0x170-0x177 and 0x376; IRQ 15 (compatibility channel 1).
    EXPECT_EQ(io_.maps, (std::vector<std::pair<unsigned, unsigned>>{{kBmBase, 16}, {0x170, 8}, {0x376, 1}}));
    // The interrupt line names the secondary channel.
    EXPECT_NE(out.find("pciide0: secondary channel interrupting at irq 15\n"), std::string::npos) << out;
    EXPECT_EQ(host::isa_calls.irq, 15);
    EXPECT_EQ(host::isa_calls.type, IST_EDGE);
    EXPECT_EQ(host::isa_calls.level, SPL_VM);
    // The fake interrupt code hands out the address of its own record as the handle, which the
    // channel must keep for a later release.
    EXPECT_EQ(sc_->pciide_channels[0].ih, &host::isa_calls);
    ASSERT_EQ(dbl().attached.size(), 1u);
}

TEST_F(PciideTest, CypressWithoutTheSouthBridgeRunsByPioAndOtherFunctionsGetNoChannel) {
    function(1, PCI_ID_CODE(0x1080, 0xc693), kClassIde(0x80));
    // Without the south bridge the shared DMA mode cannot be written, so the driver has to give up
    // DMA altogether and still attach its channel.
    dbl().cy_handle_present = false;
    (void)console();
    cypide_attach(nullptr, &dev_, &pa_);
    EXPECT_NE(console().find("pciide0: unable to map hyperCache control registers\n"), std::string::npos);
    EXPECT_EQ(sc_->sc_dma_ok, 0);
    EXPECT_EQ(sc_->sc_wdcdev.ata.cap & ACAP_DMA, 0u);
    EXPECT_EQ(host::isa_calls.irq, 14);
    release_channels();

    memset(storage_.get(), 0, sizeof(struct pciide_softc));
    pciide_test::reset_doubles();
    // The chip's IDE channels are functions 1 and 2. Function 0 has no channel to map, so attach
    // has to stop before reaching the task-file core.
    function(0, PCI_ID_CODE(0x1080, 0xc693), kClassIde(0x80));
    cypide_attach(nullptr, &dev_, &pa_);
    EXPECT_NE(console().find("pciide0: unexpected PCI function 0\n"), std::string::npos);
    EXPECT_TRUE(dbl().attached.empty());
}

// ---- Acer Labs M5229.

constexpr uint32_t kAcerId = PCI_ID_CODE(0x10b9, 0x5229);

TEST(AcerRevisions, UltraDmaCapByRevisionNeverBeyondTheTable) {
    // The values sit on both sides of the steps: 0xc1 and 0xc2 separate mode 2 from mode 4, 0xc3
    // and 0xc4 separate 4 from 5. Later revisions up to 0xff stay at 5, which keeps the mode a
    // valid index for the timing values.
    const std::pair<int, int> cases[] = {{0x10, 0}, {0x20, 2}, {0xc1, 2}, {0xc2, 4}, {0xc3, 4},
                                         {0xc4, 5}, {0xc6, 5}, {0xc7, 5}, {0xff, 5}};
    for (auto [rev, cap] : cases) EXPECT_EQ(acer_udma_cap(rev), cap) << std::hex << rev;
}

// Three hooks depend on the revision. 0xc1 needs the chip's own interrupt routine, while 0xc2 and
// later use the generic one. Up to 0xc4 acer_dma_init replaces the generic init, and the console
// mentions PIO above 137GB; from 0xc5 on neither applies.
TEST_F(PciideTest, AcerRevisionsChooseInterruptAndDmaHooks) {
    struct Case {
        int rev;
        int (*intr)(void*);
        int (*dma_init)(void*, int, int, void*, size_t, int);
        bool workaround_line;
    };
    const Case cases[] = {
        {0xc1, acer_pci_intr, acer_dma_init, true},
        {0xc2, pciide_pci_intr, acer_dma_init, true},
        {0xc4, pciide_pci_intr, acer_dma_init, true},
        {0xc5, pciide_pci_intr, pciide_dma_init, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rev);
        // The Acer driver keeps the bridge's attach information directly behind the controller
        // record, so that part has to be zeroed too, or a bridge from the previous row would still
        // be seen.
        memset(storage_.get(), 0, sizeof(struct pciide_softc) + sizeof(struct pci_attach_info));
        sc_->sc_wdcdev.ata.dev = &dev_;
        cfg_.established.clear();
        pciide_test::reset_doubles();
        // Native on both channels, both enabled.
        function(0, kAcerId, kClassIde(0xbf, c.rev));
        (void)console();
        aceride_attach(nullptr, &dev_, &pa_);
        const std::string out = console();
        ASSERT_EQ(cfg_.established.size(), 1u);
        EXPECT_EQ(cfg_.established[0], c.intr);
        EXPECT_EQ(sc_->sc_wdcdev.dma_init, c.dma_init);
        EXPECT_EQ(out.find("using PIO transfers above 137GB") != std::string::npos, c.workaround_line) << out;
        EXPECT_EQ(dbl().attached.size(), 2u);
        release_channels();
    }
}

TEST_F(PciideTest, AcerUnlocksAndTheBoardPropertyForcesCompatibilityMode) {
    function(0, kAcerId, kClassIde(0xbf, 0xc3));
    // The registers are loaded with the bits that attach has to clear, so that leaving them
    // untouched would be noticed.
    set_cfg_byte(ACER_0x53, ACER_0x53_FIFODIS);
    set_cfg_byte(ACER_CHANSTATUS_RO, 0xff);
    set_cfg_byte(ACER_CHANSTATUS_ROREG, 0xff);
    // Has to be set before attach, which reads the property while it decides on the channel modes.
    ASSERT_TRUE(prop_dictionary_set_bool(dev_.dv_properties, "ali1543-ide-force-compat-mode", true));
    (void)console();
    aceride_attach(nullptr, &dev_, &pa_);
    const std::string out = console();
    // Equality rather than a bit test: the FIFO-disable bit has to be gone as well as the DMA bit
    // set.
    EXPECT_EQ(cfg_byte(ACER_0x53), ACER_0x53_DMAEN);
    // The class register accepts writes only while this bit is set, and clearing the native bits
    // further down depends on that.
    EXPECT_EQ(cfg_byte(ACER_CCAR1) & ACER_CCAR1_CLASSWR, ACER_CCAR1_CLASSWR);
    EXPECT_EQ(cfg_byte(ACER_CHANSTATUS_RO), 0x8f);
    EXPECT_EQ(cfg_byte(ACER_CHANSTATUS_ROREG), 0x7f);
    EXPECT_EQ(cfg_byte(ACER_0x4B) & ACER_0x4B_CDETECT, ACER_0x4B_CDETECT);
    // Native bits cleared, channel enables visible.
    EXPECT_EQ(PCI_INTERFACE(fn_regs().cfg[PCI_CLASS_REG / 4]), 0xfau);
    // In compatibility mode the channels use ISA interrupts 14 and 15, so two of those are taken
    // and no PCI interrupt is.
    EXPECT_TRUE(cfg_.established.empty());
    EXPECT_EQ(host::isa_calls.establishes, 2);
    // Revision 0xC3 without its ISA bridge keeps the standard reset.
    EXPECT_NE(out.find("pciide0: WARNING: can't find pci-isa bridge\n"), std::string::npos) << out;
    EXPECT_EQ(sc_->sc_wdcdev.reset, nullptr);
    release_channels();
}

TEST_F(PciideTest, AcerDisabledChannelIsIgnored) {
    // Channel 1 disabled: interface bit 0x10 clear (bit 0x40 set by attach).
    function(0, kAcerId, kClassIde(0xa0, 0xc5));
    (void)console();
    aceride_attach(nullptr, &dev_, &pa_);
    EXPECT_NE(console().find("pciide0: secondary channel ignored (disabled)\n"), std::string::npos);
    EXPECT_NE(sc_->pciide_channels[1].ata_channel.flags & CHF_DISABLED, 0);
    // A channel switched off in the chip is not handed to the task-file core at all, unlike one
    // that merely fails its probe.
    EXPECT_EQ(dbl().attached.size(), 1u);
    release_channels();
}

// Requests that need 48-bit addressing are refused with EINVAL, which makes the caller use PIO.
// The refusal has to come before the map is loaded or a register is written; the same request
// without WDC_DMA_LBA48 then goes through on the same map.
TEST_F(PciideTest, AcerLbaFortyEightDmaGoesByPio) {
    function(0, kAcerId, kClassIde(0x80, 0xc4));
    ready_controller(2);
    ASSERT_EQ(pciide_dma_table_setup(sc_, 0, 0), 0);
    char* buf = buffer(1, 0x600000);
    io_.log.clear();
    EXPECT_EQ(acer_dma_init(sc_, 0, 0, buf, 512, WDC_DMA_LBA48 | WDC_DMA_READ), EINVAL);
    EXPECT_TRUE(io_.log.empty());
    EXPECT_EQ(acer_dma_init(sc_, 0, 0, buf, 512, WDC_DMA_READ), 0);
    EXPECT_FALSE(writes_only(io_.log).empty());
    bus_dmamap_unload(&dmat_, sc_->pciide_channels[0].dma_maps[0].dmamap_xfer);
}

// Follows the drive modes through the cable check, the revision's limit and the coupling of PIO to
// DMA, then checks the registers that result. Revision 0xc5 allows Ultra-DMA 5, so a request for
// mode 6 ends at 5, and a 40-wire cable reduces 5 and 4 to 2.
TEST_F(PciideTest, AcerTimingsCableAndModeCoupling) {
    struct Case {
        const char* what;
        int chan;
        bool wire40;
        drive_setup d[2];
        uint8_t udma[2];
        // Afterwards:
        uint8_t pio[2], dma[2], udma_after[2];
        // Expected timing byte per drive. It follows the modes after adjustment, not those
        // requested: in the multiword row, drive 0 starts with PIO 4 but gets the byte for PIO 3.
        uint8_t timing[2];
        // The FIFO and Ultra-DMA fields share one 32-bit register for both channels, so set-up
        // must replace the fields of its own channel and keep the rest.
        uint32_t word;  // FIFO/Ultra-DMA bits of the channel
        bool udma66;
        int status;
    };
    // In the multiword row PIO may be at most two above the DMA mode, so PIO 4 with DMA 1 becomes
    // PIO 3. Drive 1 has PIO 2 with DMA 2: DMA falls to 0 to fit, and DMA 0 in turn forces PIO 0.
    const Case cases[] = {
        {"40-wire cable caps Ultra-DMA at 2", 0, true,
         {{true, DRVF_UDMA | DRVF_DMA, 4, 2}, {true, DRVF_UDMA, 4, 2}}, {5, 4},
         {4, 4}, {2, 2}, {2, 2}, {0x31, 0x31},
         ACER_FTH_VAL(0, 0, 2) | ACER_FTH_VAL(0, 1, 2) | ACER_UDMA_EN(0, 0) | ACER_UDMA_TIM(0, 0, 2) |
             ACER_UDMA_EN(0, 1) | ACER_UDMA_TIM(0, 1, 2),
         false, 0x60},
        {"80-wire Ultra-DMA 4 on the secondary", 1, false,
         {{true, DRVF_UDMA, 4, 2}, {false, 0, 0, 0}}, {4, 0},
         {4, 0}, {2, 0}, {4, 0}, {0x31, 0},
         ACER_FTH_VAL(1, 0, 2) | ACER_UDMA_EN(1, 0) | ACER_UDMA_TIM(1, 0, 0), true, 0x20},
        {"mode 6 runs at 5", 0, false,
         {{true, DRVF_UDMA, 4, 2}, {false, 0, 0, 0}}, {6, 0},
         {4, 0}, {2, 0}, {5, 0}, {0x31, 0},
         ACER_FTH_VAL(0, 0, 2) | ACER_UDMA_EN(0, 0) | ACER_UDMA_TIM(0, 0, 7), true, 0x20},
        {"multiword DMA pulls PIO down, and DMA 0 means PIO 0", 0, false,
         {{true, DRVF_DMA, 4, 1}, {true, DRVF_DMA, 2, 2}}, {0, 0},
         {3, 0}, {1, 0}, {0, 0}, {0x33, 0x0c},
         ACER_FTH_VAL(0, 0, 2) | ACER_FTH_VAL(0, 1, 2), false, 0x60},
        {"PIO only", 0, false,
         {{true, 0, 1, 0}, {false, 0, 0, 0}}, {0, 0},
         {1, 0}, {0, 0}, {0, 0}, {0x58, 0},
         ACER_FTH_VAL(0, 0, 1), false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        function(0, kAcerId, kClassIde(0x80, 0xc5));
        ready_controller(2);
        // The bit is set for a 40-wire cable and clear for an 80-wire one, so its name must not be
        // read as "80-pin cable present".
        set_cfg_byte(ACER_0x4A, c.wire40 ? ACER_0x4A_80PIN(c.chan) : 0);
        // Stale fields of this channel go; the other channel's stay.
        const uint32_t other = c.chan == 0 ? ACER_UDMA_EN(1, 1) : ACER_UDMA_EN(0, 0);
        fn_regs().cfg[ACER_FTH_UDMA / 4] = other | ACER_UDMA_TIM(c.chan, 0, 5) | ACER_FTH_VAL(c.chan, 0, 3);
        struct ata_channel* chp = &sc_->pciide_channels[c.chan].ata_channel;
        for (int d = 0; d < 2; d++) {
            chp->drives[d].drive_type = c.d[d].present ? DRVT_ATA : DRVT_NONE;
            chp->drives[d].drive_flags = c.d[d].flags;
            chp->drives[d].pio_mode = c.d[d].pio;
            chp->drives[d].dma_mode = c.d[d].dma;
            chp->drives[d].udma_mode = c.udma[d];
        }
        io_.log.clear();
        acer_setup_channel(chp);
        for (int d = 0; d < 2; d++) {
            // For an absent drive the mode fields and the timing byte are not compared; the shared
            // register below still covers both drives.
            if (!c.d[d].present) continue;
            SCOPED_TRACE(d);
            EXPECT_EQ(chp->drives[d].pio_mode, c.pio[d]);
            EXPECT_EQ(chp->drives[d].dma_mode, c.dma[d]);
            EXPECT_EQ(chp->drives[d].udma_mode, c.udma_after[d]);
            EXPECT_EQ(cfg_byte(ACER_IDETIM(c.chan, d)), c.timing[d]);
            // Ultra-DMA and multiword DMA exclude each other. A drive that asked for both has to
            // lose DRVF_DMA, as drive 0 of the first row does.
            if (c.d[d].flags & DRVF_UDMA) {
                EXPECT_EQ(chp->drives[d].drive_flags & DRVF_DMA, 0);
            }
        }
        EXPECT_EQ(fn_regs().cfg[ACER_FTH_UDMA / 4], c.word | other);
        // Needed for modes above 2: the rows ending at Ultra-DMA 4 and 5 set it, those at 2 or
        // without Ultra-DMA do not.
        EXPECT_EQ((cfg_byte(ACER_0x4B) & ACER_0x4B_UDMA66) != 0, c.udma66);
        std::vector<io_access> want;
        if (c.status >= 0) want.push_back({'w', kBmBase + 8 * c.chan + IDEDMA_CTL, 1, (uint32_t)c.status});
        EXPECT_EQ(writes_only(io_.log), want);
        for (int ch = 0; ch < 2; ch++)
            for (int d = 0; d < 2; d++) pciide_dma_table_teardown(sc_, ch, d);
    }
}

// The chip reports pending channels in a register of its own, and the handler goes by that.
// Channel 1 alone is marked, so channel 0 must not be called although it is native too.
TEST_F(PciideTest, AcerOwnInterruptTestCallsOnlyPendingNativeChannels) {
    function(0, kAcerId, kClassIde(0x85, 0xc1));
    ready_controller(2);
    set_cfg_byte(ACER_CHIDS, ACER_CHIDS_INT(1));
    // No channel accepts the interrupt, which the handler has to treat as bogus. Without an
    // acknowledgement the shared line could stay raised and interrupt again at once.
    dbl().intr = [](struct ata_channel*) { return 0; };
    io_.ports[kBmBase + 8 + IDEDMA_CTL] = IDEDMA_CTL_INTR;
    (void)console();
    EXPECT_EQ(acer_pci_intr(sc_), 0);
    EXPECT_EQ(dbl().interrupted, (std::vector<struct ata_channel*>{&sc_->pciide_channels[1].ata_channel}));
    EXPECT_EQ(console(), "pciide0:1: bogus intr\n");
    // The bogus interrupt is acknowledged.
    EXPECT_EQ(writes_only(io_.log), (std::vector<io_access>{{'w', kBmBase + 8 + IDEDMA_CTL, 1, IDEDMA_CTL_INTR}}));
    // The same interrupt is now accepted, so the handler reports it as handled.
    dbl().intr = [](struct ata_channel*) { return 1; };
    EXPECT_EQ(acer_pci_intr(sc_), 1);
}

// ---- OPTi 82C621.

constexpr uint32_t kOptiId = PCI_ID_CODE(0x1045, 0xc621);

// Revisions 0x12 and 0x13 sit on either side of the limit. Set-up of the one remaining channel has
// to go on in both cases.
TEST_F(PciideTest, OptiEarlyRevisionNeverUsesDmaAndSecondChannelCanBeOff) {
    struct Case {
        int rev;
        int dma_ok;
        const char* text;
    };
    for (const Case& c : {Case{0x12, 0, "bus-master DMA support present but disabled due to chip rev. <= 0x12\n"},
                          Case{0x13, 1, "bus-master DMA support present\n"}}) {
        SCOPED_TRACE(c.rev);
        memset(storage_.get(), 0, sizeof(struct pciide_softc));
        sc_->sc_wdcdev.ata.dev = &dev_;
        pciide_test::reset_doubles();
        io_ = {};
        function(0, kOptiId, kClassIde(0x80, c.rev));
        // Switches the second channel off in the chip, so one attached channel is expected below.
        set_cfg_byte(OPTI_REG_INIT_CONTROL, OPTI_INIT_CONTROL_CH2_DISABLE);
        (void)console();
        optiide_attach(nullptr, &dev_, &pa_);
        const std::string out = console();
        EXPECT_EQ(sc_->sc_dma_ok, c.dma_ok);
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        // The bus-master block is the first thing mapped when DMA is allowed; for the older
        // revision it must not be mapped at all.
        EXPECT_EQ(io_.maps.size() > 0 && io_.maps[0].first == kBmBase, c.dma_ok == 1);
        EXPECT_NE(out.find("pciide0: secondary channel ignored (disabled)\n"), std::string::npos) << out;
        EXPECT_EQ(dbl().attached.size(), 1u);
        release_channels();
    }
}

// Both drives must work with the same address-setup time, so drive 0 is brought down from PIO 4 to
// the PIO 1 of drive 1. The chip's timing registers are reached through the channel's own
// task-file ports after an unlock sequence, so the order of port accesses is checked as strictly
// as the values.
TEST_F(PciideTest, OptiSharedAddressSetupSlowsTheFasterDrive) {
    function(0, kOptiId, kClassIde(0x00, 0x30));
    ready_controller(2);
    // Task-file registers of channel 1 at 0x170.
    struct wdc_channel_regs* wdr = &sc_->sc_wdcdev.regs[1];
    wdr->cmd_iot = &io_tag;
    for (int r = 0; r < WDC_NREG; r++) wdr->cmd_iohs[r] = 0x170 + r;
    wdc_init_shadow_regs(&sc_->pciide_channels[1].ata_channel);
    // The low bits, here 3, have to be dropped when the register is rebuilt: for PIO 1 it becomes
    // 0xd0 for drive 0 and 0xd1 for drive 1.
    io_.ports[0x170 + OPTI_REG_MISC] = 0xc3;   // kept bits 0xc0
    io_.ports[0x170 + OPTI_REG_STRAP] = 0x00;  // speed index 0
    set_cfg_byte(OPTI_REG_ENH_MODE, 0xff);

    struct ata_channel* chp = &sc_->pciide_channels[1].ata_channel;
    chp->drives[0].drive_type = DRVT_ATA;
    chp->drives[0].pio_mode = 4;
    chp->drives[1].drive_type = DRVT_ATA;
    chp->drives[1].pio_mode = 1;
    opti_setup_channel(chp);
    EXPECT_EQ(chp->drives[0].pio_mode, 1);
    EXPECT_EQ(chp->drives[1].pio_mode, 1);

    // Every chip access is wrapped in the unlock sequence.
    const auto seq = [](io_access access) {
        return std::vector<io_access>{{'r', 0x171, 2, 0xffff}, {'r', 0x171, 2, 0xffff}, {'w', 0x172, 1, 0x03},
                                      access, {'w', 0x172, 1, 0x83}};
    };
    std::vector<io_access> want;
    // Each register access turns into five port accesses, so the ten accesses listed below give a
    // log of 50 entries.
    auto add = [&](io_access a) {
        auto s = seq(a);
        want.insert(want.end(), s.begin(), s.end());
    };
    add({'r', 0x176, 1, 0xc3});
    // The timings are changed between this write and the matching enable at the end, so the chip
    // does not use half-written values.
    add({'w', 0x173, 1, OPTI_CONTROL_DISABLE});
    add({'r', 0x175, 1, 0x00});
    // The misc register carries the drive number in bit 0 and has to be written first: the two
    // timing writes after it apply to the drive selected there.
    for (int d = 0; d < 2; d++) {
        add({'w', 0x176, 1, (uint32_t)(0xc0 | d | (1 << 4))});  // PIO 1: address setup 1
        add({'w', 0x170, 1, 0x44});                               // pulse 4, recovery 4
        add({'w', 0x171, 1, 0x44});
    }
    add({'w', 0x173, 1, OPTI_CONTROL_ENABLE});
    // Reads of the features port see what the sequence wrote last at that
    // offset; compare the operations and ports, and the written values.
    ASSERT_EQ(io_.log.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(io_.log[i].op, want[i].op) << i;
        EXPECT_EQ(io_.log[i].port, want[i].port) << i;
        EXPECT_EQ(io_.log[i].width, want[i].width) << i;
        if (want[i].op == 'w') {
            EXPECT_EQ(io_.log[i].value, want[i].value) << i;
        }
    }
    // Channel 1's enhanced-mode bits take PIO 1's value 0; channel 0's stay.
    EXPECT_EQ(cfg_byte(OPTI_REG_ENH_MODE), 0x0f);
}

}  // namespace

namespace {

TEST_F(PciideTest, OptiSlowsWhicheverDriveHasTheSmallerAddressSetup) {
    struct Case {
        const char* what;
        int spd;
        drive_setup d[2];
        uint8_t pio[2], dma[2];
        uint16_t flags[2];
    };
    // What has to match is the address setup, not the mode: at speed 1, PIO 4 and PIO 2 have the
    // same setup and stay as they are. A DMA drive that is slowed gives up its DMA flag as well. A
    // lone drive is limited by its own DMA mode, so PIO 4 with DMA 1 becomes PIO 3.
    const Case cases[] = {
        {"drive 1 slower", 0, {{true, 0, 4, 0}, {true, 0, 1, 0}}, {1, 1}, {0, 0}, {0, 0}},
        {"drive 0 slower", 0, {{true, 0, 0, 0}, {true, 0, 3, 0}}, {0, 0}, {0, 0}, {0, 0}},
        {"same address setup at speed 1", 1, {{true, 0, 4, 0}, {true, 0, 2, 0}}, {4, 2}, {0, 0}, {0, 0}},
        {"a DMA drive slowed loses DMA", 0, {{true, DRVF_DMA, 4, 2}, {true, 0, 2, 0}}, {2, 2}, {0, 0}, {0, 0}},
        {"alone", 0, {{true, DRVF_DMA, 4, 1}, {false, 0, 0, 0}}, {3, 0}, {1, 0}, {DRVF_DMA, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        function(0, kOptiId, kClassIde(0x80, 0x30));
        ready_controller(1);
        struct wdc_channel_regs* wdr = &sc_->sc_wdcdev.regs[0];
        wdr->cmd_iot = &io_tag;
        for (int r = 0; r < WDC_NREG; r++) wdr->cmd_iohs[r] = 0x1f0 + r;
        wdc_init_shadow_regs(&sc_->pciide_channels[0].ata_channel);
        // The driver reads the speed index from the strap register, and it selects which timing
        // values apply.
        io_.ports[0x1f0 + OPTI_REG_STRAP] = c.spd;
        struct ata_channel* chp = &sc_->pciide_channels[0].ata_channel;
        for (int d = 0; d < 2; d++) {
            chp->drives[d].drive_type = c.d[d].present ? DRVT_ATA : DRVT_NONE;
            chp->drives[d].drive_flags = c.d[d].flags;
            chp->drives[d].pio_mode = c.d[d].pio;
            chp->drives[d].dma_mode = c.d[d].dma;
        }
        opti_setup_channel(chp);
        for (int d = 0; d < 2; d++) {
            if (!c.d[d].present) continue;
            SCOPED_TRACE(d);
            EXPECT_EQ(chp->drives[d].pio_mode, c.pio[d]);
            EXPECT_EQ(chp->drives[d].dma_mode, c.dma[d]);
            EXPECT_EQ(chp->drives[d].drive_flags, c.flags[d]);
        }
        release_channels();
    }
}

// Makes one step of register mapping fail at a time and checks that the channel is disabled with a
// message for that step. The expected unmaps run in reverse order of mapping: if the native
// control register fails, the control block goes back before the command block.
TEST_F(PciideTest, ChannelMappingFailuresDisableTheChannel) {
    struct Case {
        const char* what;
        bool native;
        // Port address whose mapping the fake refuses, with 0 for none.
        unsigned refuse;
        // Selects the subregion call that fails, with -1 for none.
        int subregion_fails_at;
        const char* message;
        std::vector<std::pair<unsigned, unsigned>> unmaps;
    };
    const Case cases[] = {
        {"compatibility command block", false, 0x1f0, -1, "pciide0: couldn't map primary channel cmd regs\n", {}},
        {"compatibility control register", false, 0x3f6, -1, "pciide0: couldn't map primary channel ctl regs\n",
         {{0x1f0, 8}}},
        {"compatibility register subregion", false, 0, 3, "pciide0: couldn't subregion primary channel cmd regs\n",
         {}},
        {"native control block", true, 0x9800, -1, "pciide0: couldn't map primary channel ctl regs\n",
         {{0x9000, 8}}},
        {"native control register", true, 0, 2, "pciide0: unable to subregion primary channel ctl regs\n",
         {{0x9800, 4}, {0x9000, 8}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        io_ = {};
        function(0, PCI_ID_CODE(0x1234, 0x5678), kClassIde(0x0f));
        ready_controller(1);
        // The messages contain the channel name, which attach would normally have filled in.
        sc_->pciide_channels[0].name = "primary";
        if (c.refuse) io_.refuse.insert(c.refuse);
        io_.subregion_fails_at = c.subregion_fails_at;
        struct pciide_channel* cp = &sc_->pciide_channels[0];
        // Cleared so that CHF_DISABLED can come only from the mapping call.
        cp->ata_channel.flags = 0;
        (void)console();
        if (c.native) {
            pciide_mapregs_native(&pa_, cp, pciide_pci_intr);
        } else {
            pciide_mapregs_compat(&pa_, cp, 0);
        }
        EXPECT_NE(cp->ata_channel.flags & CHF_DISABLED, 0);
        EXPECT_EQ(console().find(c.message) != std::string::npos, true) << c.message;
        EXPECT_EQ(io_.unmaps, c.unmaps);
        // Native mapping may have stored the shared interrupt handle. It is dropped so that each
        // row starts without one.
        sc_->sc_pci_ih = nullptr;
    }
}

// A failed set-up has to clear its pointers as well as the DMA flags. Since set-up keeps a table
// that already exists, a leftover pointer would make a later attempt succeed with an incomplete
// set.
TEST_F(PciideTest, TablesThatCannotBeMadeTurnDmaOffForTheDriveAndLeaveNothingBehind) {
    function(0, PCI_ID_CODE(0x1080, 0xc693), kClassIde(0x80));
    ready_controller(1);
    struct ata_channel* chp = &sc_->pciide_channels[0].ata_channel;
    for (int d = 0; d < 2; d++) {
        chp->drives[d].drive_type = DRVT_ATA;
        chp->drives[d].drive_flags = DRVF_DMA | DRVF_UDMA | DRVF_MODE;
    }
    // Virtual space runs out: the table cannot be mapped.
    host::bus_md_fail_kva(true);
    (void)console();
    pciide_channel_dma_setup(CHAN_TO_PCHAN(chp));
    host::bus_md_fail_kva(false);
    const std::string out = console();
    for (int d = 0; d < 2; d++) {
        // Both DMA flags go, while the unrelated DRVF_MODE stays.
        EXPECT_EQ(chp->drives[d].drive_flags, DRVF_MODE);
        EXPECT_EQ(sc_->pciide_channels[0].dma_maps[d].dma_table, nullptr);
        EXPECT_EQ(sc_->pciide_channels[0].dma_maps[d].dmamap_table, nullptr);
    }
    // rfind with position 0 matches only at the start, so no other output may come before this
    // message.
    EXPECT_EQ(out.rfind("pciide0:0: unable to map table DMA map for drive 0, error=", 0), 0u) << out;
    // A later attempt builds the whole set.
    EXPECT_EQ(pciide_dma_table_setup(sc_, 0, 0), 0);
    EXPECT_NE(sc_->pciide_channels[0].dma_maps[0].dmamap_xfer, nullptr);
    // A controller without DMA drops the flags without trying.
    sc_->sc_dma_ok = 0;
    chp->drives[1].drive_flags = DRVF_DMA;
    pciide_channel_dma_setup(CHAN_TO_PCHAN(chp));
    EXPECT_EQ(chp->drives[1].drive_flags, 0);
    // Drive 1 is checked because drive 0 has had a table since the successful retry.
    EXPECT_EQ(sc_->pciide_channels[0].dma_maps[1].dma_table, nullptr);
}

// The Acer record as aceride declares it: the controller, then the
// bridge's attach information.
struct acer_record {
    // Has to stay the first member, because the controller pointer is cast to the whole record and
    // back.
    struct pciide_softc pciide_sc;
    struct pci_attach_info pcib_pa;
};

// Besides the normal reset, this chip needs the channel's enable bit in the ISA bridge taken low
// and raised again. For channel 1 that is bit 0x08, so 0x0e goes to 0x06 and back, and the other
// bits must not change.
TEST_F(PciideTest, AcerResetPulsesTheBridgesChannelEnableLow) {
    function(0, kAcerId, kClassIde(0x80, 0xc3));
    ready_controller(2);
    auto* rec = reinterpret_cast<struct acer_record*>(sc_);
    const pcitag_t bridge = make_tag(nullptr, 0, 8, 0);
    cfg_.fns[bridge].cfg[ACER_PCIB_CTRL / 4] = 0x0000000e;
    rec->pcib_pa = pa_;
    // The writes must go to the bridge's tag, not to that of the IDE function copied from pa_.
    rec->pcib_pa.pai_tag = bridge;
    cfg_.writes.clear();
    host::delay_total_us = 0;
    struct ata_channel* chp = &sc_->pciide_channels[1].ata_channel;
    acer_do_reset(chp, 1);
    EXPECT_EQ(dbl().resets, (std::vector<std::pair<struct ata_channel*, int>>{{chp, 1}}));
    EXPECT_EQ(cfg_.writes, (std::vector<std::tuple<pcitag_t, int, uint32_t>>{{bridge, ACER_PCIB_CTRL, 0x06},
                                                                              {bridge, ACER_PCIB_CTRL, 0x0e}}));
    // The driver has to wait between the edges and after them; at least 1000 microseconds in total
    // are required.
    EXPECT_GE(host::delay_total_us, 1000u);
}

}  // namespace

namespace {

TEST_F(PciideTest, ChannelWithoutItsCompatibilityInterruptIsDisabled) {
    function(0, PCI_ID_CODE(0x1234, 0x5678), kClassIde(0x00));
    // Answers only while I/O decoding is on, so both channels pass the probe and the failure comes
    // from the interrupt alone.
    dbl().probe = [this](struct ata_channel*) {
        return (fn_regs().cfg[PCI_COMMAND_STATUS_REG / 4] & PCI_COMMAND_IO_ENABLE) != 0 ? 1 : 0;
    };
    // Makes the ISA interrupt code turn down the request.
    host::isa_accept = false;
    (void)console();
    pciide_attach(nullptr, &dev_, &pa_);
    const std::string out = console();
    EXPECT_NE(out.find("pciide0: no compatibility interrupt for use by primary channel\n"), std::string::npos) << out;
    EXPECT_NE(out.find("pciide0: no compatibility interrupt for use by secondary channel\n"), std::string::npos) << out;
    for (int chan = 0; chan < 2; chan++) EXPECT_NE(sc_->pciide_channels[chan].ata_channel.flags & CHF_DISABLED, 0);
}

}  // namespace

namespace {

// This mode hook has no timings to program; it settles the flags and marks the DMA drives in the
// bus-master status register. Drive 0 asks for both kinds of DMA and keeps Ultra-DMA, and with
// drive 1 on multiword DMA the status becomes 0x60.
TEST_F(PciideTest, SataModeHookMarksDmaDrivesAndKeepsUltraDmaAlone) {
    function(0, PCI_ID_CODE(0x1234, 0x5678), kClassIde(0x8f));
    ready_controller(2);
    struct ata_channel* chp = &sc_->pciide_channels[1].ata_channel;
    chp->drives[0].drive_type = DRVT_ATA;
    chp->drives[0].drive_flags = DRVF_DMA | DRVF_UDMA;
    chp->drives[1].drive_type = DRVT_ATA;
    chp->drives[1].drive_flags = DRVF_DMA;
    sata_setup_channel(chp);
    EXPECT_EQ(chp->drives[0].drive_flags, DRVF_UDMA);
    EXPECT_EQ(chp->drives[1].drive_flags, DRVF_DMA);
    EXPECT_EQ(writes_only(io_.log), (std::vector<io_access>{{'w', kBmBase + 8 + IDEDMA_CTL, 1, 0x60}}));
    // PIO drives: no status write.
    io_.log.clear();
    chp->drives[0].drive_flags = 0;
    chp->drives[1].drive_type = DRVT_NONE;
    sata_setup_channel(chp);
    EXPECT_TRUE(writes_only(io_.log).empty());
}

// If tables cannot be allocated during attach, DMA has to be withdrawn for the whole controller:
// the capability, the acknowledge hook and bus mastering all have to be off, or a later layer
// could start an engine without descriptors.
TEST_F(PciideTest, GenericDriverFallsBackToPioWhenTablesCannotBeMade) {
    cf_.cf_flags = PCIIDE_OPTIONS_DMA;
    function(0, PCI_ID_CODE(0x1234, 0x5678), kClassIde(0x80));
    // Has to be in force before attach, which allocates the tables, and is lifted right after it
    // because the setting belongs to the shared fake memory.
    host::bus_md_fail_kva(true);
    (void)console();
    pciide_attach(nullptr, &dev_, &pa_);
    host::bus_md_fail_kva(false);
    const std::string out = console();
    EXPECT_NE(out.find("pciide0:0:0: can't allocate DMA maps, using PIO transfers\n"), std::string::npos) << out;
    EXPECT_EQ(sc_->sc_dma_ok, 0);
    EXPECT_EQ(sc_->sc_wdcdev.ata.cap & ACAP_DMA, 0u);
    EXPECT_EQ(sc_->sc_wdcdev.irqack, nullptr);
    EXPECT_EQ(fn_regs().cfg[PCI_COMMAND_STATUS_REG / 4] & PCI_COMMAND_MASTER_ENABLE, 0u);
}

}  // namespace

namespace {

// Uses a half-working controller on purpose: channel 1 is disabled because its registers could not
// be mapped, yet it has DMA tables. Detach therefore cannot skip disabled channels when it frees
// memory, and must not unmap registers that were never mapped.
TEST_F(PciideTest, DetachGivesBackEverythingAttachTook) {
    cf_.cf_flags = PCIIDE_OPTIONS_DMA;
    // Both channels native; the secondary's command block cannot be mapped.
    function(0, PCI_ID_CODE(0x1234, 0x5678), kClassIde(0x8f));
    io_.refuse.insert(0x9100);
    pciide_attach(nullptr, &dev_, &pa_);
    ASSERT_EQ(sc_->sc_dma_ok, 1);
    ASSERT_NE(sc_->pciide_channels[1].ata_channel.flags & CHF_DISABLED, 0);
    ASSERT_NE(sc_->pciide_channels[1].dma_maps[0].dma_table, nullptr);
    // Drops what the failed mapping during attach may have recorded, so the list compared below
    // comes from detach alone.
    io_.unmaps.clear();
    EXPECT_EQ(pciide_detach(&dev_, 0), 0);
    // The channel's own blocks go first and the bus-master block, shared by both channels, last.
    EXPECT_EQ(io_.unmaps, (std::vector<std::pair<unsigned, unsigned>>{{0x9000, 8}, {0x9800, 4}, {kBmBase, 16}}));
    for (int c = 0; c < 2; c++) {
        const struct pciide_channel& cp = sc_->pciide_channels[c];
        EXPECT_EQ(cp.ata_channel.queue, nullptr);
        for (int d = 0; d < 2; d++) EXPECT_EQ(cp.dma_maps[d].dma_table, nullptr);
    }
    EXPECT_EQ(cfg_.disestablished, (std::vector<void*>{&native_cookie}));
    // A detach the task-file core refuses changes nothing: the controller
    // keeps its interrupt and its channels.
    memset(storage_.get(), 0, sizeof(struct pciide_softc));
    pciide_test::reset_doubles();
    function(0, PCI_ID_CODE(0x1234, 0x5678), kClassIde(0x8f));
    pciide_attach(nullptr, &dev_, &pa_);
    // The core is asked before anything is released, so its refusal leaves a controller that still
    // works.
    dbl().detach_error = EBUSY;
    EXPECT_EQ(pciide_detach(&dev_, 0), EBUSY);
    EXPECT_NE(sc_->pciide_channels[0].ata_channel.queue, nullptr);
    EXPECT_EQ(sc_->sc_pci_ih, &native_cookie);
    // The one entry comes from the first detach; the refused one must not add another.
    EXPECT_EQ(cfg_.disestablished.size(), 1u);
}

}  // namespace

namespace {

// Pins the exact debug text. The buffer starts 0x100 into a page at 0x700000, so the segment
// address is 0x700100; the length is printed in decimal, and status 0x4 is the interrupt bit.
TEST_F(PciideTest, DebugMaskPrintsDescriptorsAndEngineSteps) {
    function(1, PCI_ID_CODE(0x1080, 0xc693), kClassIde(0x80));
    ready_controller(1);
    ASSERT_EQ(pciide_dma_table_setup(sc_, 0, 0), 0);
    char* buf = buffer(1, 0x700000);
    atadebug_pciide_mask = PCIIDE_DEBUG_DMA | PCIIDE_DEBUG_XFERS;
    io_.ports[kBmBase + IDEDMA_CTL] = IDEDMA_CTL_INTR;
    (void)console();
    ASSERT_EQ(pciide_dma_init(sc_, 0, 0, buf + 0x100, 1024, 0), 0);
    pciide_dma_start(sc_, 0, 0);
    EXPECT_EQ(pciide_dma_finish(sc_, 0, 0, DMAEND_END), 0);
    // The mask is a global variable, so it is cleared here to keep later tests free of debug
    // output.
    atadebug_pciide_mask = 0;
    EXPECT_EQ(console(), "\t seg 0 len 1024 addr 0x700100\npciide_dma_start\npciide_dma_finish: status 0x4\n");
}

}  // namespace

namespace {

// I/O space can be turned off at the bridge, which the attach flags report, or in the device's own
// command register. Each gets its own message, and attach has to stop before it maps a port or
// sets up DMA.
TEST_F(PciideTest, NoChannelsWithoutIoDecoding) {
    struct Case {
        const char* what;
        int pai_flags;
        uint32_t csr;
        const char* message;
    };
    const Case cases[] = {
        {"bridge", PCIF_MEM, PCI_COMMAND_IO_ENABLE, "pciide0: I/O access disabled at bridge\n"},
        {"device", PCIF_IO | PCIF_MEM, 0, "pciide0: I/O access disabled at device\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        memset(storage_.get(), 0, sizeof(struct pciide_softc));
        pciide_test::reset_doubles();
        io_ = {};
        function(1, PCI_ID_CODE(0x1080, 0xc693), kClassIde(0x80));
        // Both overrides follow function(), which sets up the registers and attach arguments that
        // they change.
        pa_.pai_flags = c.pai_flags;
        fn_regs().cfg[PCI_COMMAND_STATUS_REG / 4] = c.csr;
        (void)console();
        cypide_attach(nullptr, &dev_, &pa_);
        EXPECT_NE(console().find(c.message), std::string::npos);
        EXPECT_TRUE(dbl().attached.empty());
        EXPECT_TRUE(io_.maps.empty());
        EXPECT_EQ(sc_->sc_dma_ok, 0);
    }
}

TEST_F(PciideTest, CypressWithoutBusMasterSaysSoAndRunsByPio) {
    // Interface bit 0x80 is clear, so the function has no bus-master registers. The channel still
    // attaches, and its two port blocks are the only ones mapped.
    function(1, PCI_ID_CODE(0x1080, 0xc693), kClassIde(0x00));
    (void)console();
    cypide_attach(nullptr, &dev_, &pa_);
    const std::string out = console();
    EXPECT_NE(out.find("pciide0: hardware does not support DMA\n"), std::string::npos) << out;
    EXPECT_EQ(sc_->sc_dma_ok, 0);
    EXPECT_EQ(sc_->sc_wdcdev.irqack, nullptr);
    EXPECT_EQ(io_.maps, (std::vector<std::pair<unsigned, unsigned>>{{0x1f0, 8}, {0x3f6, 1}}));
}

}  // namespace
