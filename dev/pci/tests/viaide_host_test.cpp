// The VIA, AMD and NVIDIA chip driver over a fake configuration space and
// a fake I/O space, with the task-file core replaced by the PCI IDE
// layer's recording doubles (pciide_host_doubles.h).

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "dev/pci/pciide_apollo_reg.h"
#include "dev/pci/pciidereg.h"
#include "dev/pci/pciidevar.h"
#include "dev/pci/tests/pciide_host_doubles.h"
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

// ---- Fake configuration space: one function per tag; BARs answer the
// all-ones probe with their mask.

struct fake_fn {
    // Register offsets are in bytes, so register reg lives in cfg[reg / 4]; 64 words cover the 256
    // bytes of conventional configuration space. A register left alone reads as zero.
    uint32_t cfg[64] = {};
    std::map<int, uint32_t> bar_mask;
    // Set for a BAR while its last write was all ones. Until another value is written, reads of
    // that BAR answer with bar_mask rather than with its address.
    std::map<int, bool> sizing;
};

// The state behind fake_chipset's callbacks. The established list holds handlers hooked through
// the PCI chipset alone; legacy ISA interrupts are counted in host::isa_calls, so a test can tell
// which route a channel took.
struct fake_cfg {
    std::map<pcitag_t, fake_fn> fns;
    // Filled by conf_write, even for a function that does not exist. Values a test places through
    // ViaideTest::word() bypass it, so the log holds the driver's writes and not the test's own
    // setup.
    std::vector<std::pair<int, uint32_t>> writes;  // (register, value) in order
    int intr_map_error = 0;
    std::vector<int (*)(void*)> established;
};
// Points at the running fixture's cfg_ from SetUp to TearDown and is null otherwise, because the
// chipset callbacks have no other way to reach the fixture.
fake_cfg* cfg;

// Bus from bit 16, device from bit 11, function from bit 8: bus 0, device 7, function 1 gives
// 0x3800 | 0x100 = 0x3900. decompose_tag must undo exactly this layout.
pcitag_t make_tag(void*, int b, int d, int f) { return (b << 16) | (d << 11) | (f << 8); }
void decompose_tag(void*, pcitag_t t, int* b, int* d, int* f) {
    if (b) *b = (t >> 16) & 0xff;
    if (d) *d = (t >> 11) & 0x1f;
    if (f) *f = (t >> 8) & 7;
}
int maxdevs(void*, int) { return 32; }
void attach_hook(device_t, device_t, struct pcibus_attach_info*) {}
pcireg_t conf_read(void*, pcitag_t tag, int reg) {
    auto it = cfg->fns.find(tag);
    // An absent function reads as all ones, as on a real bus. The fixture enters one function per
    // case, so a search for any other device, such as an ISA bridge, finds nothing.
    if (it == cfg->fns.end()) return 0xffffffffu;
    if (it->second.sizing[reg]) return it->second.bar_mask[reg];
    return it->second.cfg[reg / 4];
}
void conf_write(void*, pcitag_t tag, int reg, pcireg_t v) {
    cfg->writes.push_back({reg, v});
    auto it = cfg->fns.find(tag);
    if (it == cfg->fns.end()) return;
    // BAR sizing takes two writes. All ones switches the register to answering its mask and leaves
    // the stored address untouched; the next write of another value ends sizing and is stored. For
    // BAR 4 the mask 0xffffffe1 then decodes to a window of 32 bytes.
    if (reg >= PCI_MAPREG_START && reg < PCI_MAPREG_END) {
        it->second.sizing[reg] = v == 0xffffffffu;
        if (it->second.sizing[reg]) return;
    }
    // Every bit is stored as written: there are no read-only or write-one-to-clear bits here, the
    // command and status register included.
    it->second.cfg[reg / 4] = v;
}
int intr_map(const struct pci_attach_info*, pci_intr_handle_t* ihp) {
    *ihp = 5;
    // The handle is filled in even when an error is returned, so the caller has to go by the
    // return value.
    return cfg->intr_map_error;
}
const char* intr_string(void*, pci_intr_handle_t, char* buf, size_t len) {
    snprintf(buf, len, "irq 5");
    return buf;
}
int native_cookie;
void* intr_establish(void*, pci_intr_handle_t, int, int (*func)(void*), void*) {
    cfg->established.push_back(func);
    // Each call returns the same non-null cookie. It marks success and lets tests compare handles,
    // but it cannot tell one PCI interrupt from another.
    return &native_cookie;
}
void intr_disestablish(void*, void*) {}

const struct pci_chipset fake_chipset = {
    nullptr, attach_hook, maxdevs, make_tag, decompose_tag, conf_read, conf_write, nullptr,
    intr_map, intr_string, nullptr, intr_establish, intr_disestablish, nullptr, nullptr,
};

// ---- Fake I/O space: handles are addresses; unwritten bytes read as ones.

struct fake_io {
    std::map<unsigned, uint8_t> ports;
    // One entry per access, with its width, so a single two-byte write is distinguishable from two
    // one-byte writes.
    std::vector<std::tuple<unsigned, int, uint32_t>> writes;  // (address, width, value)
    std::set<unsigned> refuse;                                // bases whose map fails
};
fake_io* io;

int io_map(void*, bus_addr_t a, bus_size_t, int, bus_space_handle_t* hp) {
    // Matches on the exact base address and not on a range, so a test has to insert the very
    // address the driver asks to map.
    if (io->refuse.count(a)) return EBUSY;
    *hp = a;
    return 0;
}
void io_unmap(void*, bus_space_handle_t, bus_size_t) {}
// As a handle is simply its address, a subregion is an addition. This is what lets tests compare
// the driver's handles with plain sums such as kSataBase + 4.
int io_subregion(void*, bus_space_handle_t h, bus_size_t o, bus_size_t, bus_space_handle_t* nhp) {
    *nhp = h + o;
    return 0;
}
template <int W, typename T>
T io_read(void*, bus_space_handle_t h, bus_size_t o) {
    // Bytes are joined in little-endian order, lowest address first: ports holding 0x34 and then
    // 0x12 read as 0x1234 at width 2. A partly written word mixes stored bytes with 0xff.
    uint32_t v = 0;
    for (int i = 0; i < W; i++) {
        auto it = io->ports.find(h + o + i);
        v |= (uint32_t)(it == io->ports.end() ? 0xff : it->second) << (8 * i);
    }
    return (T)v;
}
template <int W, typename T>
void io_write(void*, bus_space_handle_t h, bus_size_t o, T v) {
    io->writes.push_back({(unsigned)(h + o), W, (uint32_t)v});
    for (int i = 0; i < W; i++) io->ports[h + o + i] = ((uint32_t)v >> (8 * i)) & 0xff;
}
struct bus_space make_io_tag() {
    // Entries not set below stay null. Driver code that begins to use another bus operation, such
    // as a multi or region transfer, would call through a null pointer until a fake is added here.
    struct bus_space t = {};
    t.bs_map = io_map;
    t.bs_unmap = io_unmap;
    t.bs_subregion = io_subregion;
    t.bs_r_1 = io_read<1, uint8_t>;
    t.bs_r_2 = io_read<2, uint16_t>;
    t.bs_r_4 = io_read<4, uint32_t>;
    t.bs_w_1 = io_write<1, uint8_t>;
    t.bs_w_2 = io_write<2, uint16_t>;
    t.bs_w_4 = io_write<4, uint32_t>;
    return t;
}
struct bus_space io_tag = make_io_tag();

using pciide_test::dma_tag;

using pciide_test::capture_cons;

// The windows lie well apart so that refusing one base in fake_io::refuse fails exactly one
// mapping, and so that a handle in a failed expectation shows which window it came from.
constexpr unsigned kBmBase = 0xe000;
constexpr unsigned kSataBase = 0xd000;
constexpr unsigned kCmdBase = 0x9000;  // + 0x100 per BAR

// Builds the class register from its four bytes: class_reg(0x8a, 3) is 0x01018a03. In the
// interface byte, bit 0 means channel 0 is native, bit 2 means channel 1 is native and bit 7
// announces bus mastering, so 0x8a is all compatible, 0x8f all native and 0x8e native on channel 1
// alone.
constexpr uint32_t class_reg(uint32_t interface, uint32_t rev = 0, uint32_t subclass = PCI_SUBCLASS_MASS_STORAGE_IDE) {
    return (PCI_CLASS_MASS_STORAGE << 24) | (subclass << 16) | (interface << 8) | rev;
}

class ViaideTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::reset_machine_state();
        host::bus_md_reset();
        prop_test_init();
        pciide_test::reset_doubles();
        host::isa_calls = {};
        host::isa_accept = true;
        // The console table and boothowto are globals shared with other tests in the process, so
        // both are saved here and put back by TearDown.
        saved_cn_tab_ = cn_tab;
        cn_tab = &capture_cons;
        cfg = &cfg_;
        io = &io_;
        (void)host::console_take();
        saved_boothowto_ = boothowto;
        boothowto |= AB_VERBOSE;
        // Allocated with calloc because TearDown hands it to free(). Tests that run several cases
        // zero it in place and keep the same pointer, so dv_private stays valid throughout.
        sc_ = static_cast<struct pciide_softc*>(calloc(1, sizeof(struct pciide_softc)));
        dev_ = {};
        strcpy(dev_.dv_xname, "viaide0");
        dev_.dv_private = sc_;
        dev_.dv_cfdata = &cf_;
        dev_.dv_properties = prop_dictionary_create();
        sc_->sc_wdcdev.ata.dev = &dev_;
        dmat_ = dma_tag();
    }
    void TearDown() override {
        // The DMA tables and queues are reached through sc_, so they must go before it is freed.
        // The fake spaces are detached last, while nothing that could still read them is left to
        // run.
        release();
        free(sc_);
        cn_tab = saved_cn_tab_;
        prop_object_release(dev_.dv_properties);
        boothowto = saved_boothowto_;
        host::bus_md_reset();
        cfg = nullptr;
        io = nullptr;
    }

    // A function at bus 0 device 7 function 1: BARs 0-3 I/O command and
    // control blocks (the VT6421 reads all four as command blocks), the
    // bus-master block at BAR 4 and the SATA window at BAR 5.
    fake_fn& function(uint32_t id, uint32_t cls, uint32_t sata_bar = kSataBase | PCI_MAPREG_TYPE_IO) {
        const pcitag_t tag = make_tag(nullptr, 0, 7, 1);
        fake_fn& f = cfg_.fns[tag];
        // Starts each case from an empty function, dropping registers and sizing state from the
        // case before. Call this before word(), since anything set earlier is lost.
        f = fake_fn{};
        f.cfg[PCI_ID_REG / 4] = id;
        f.cfg[PCI_CLASS_REG / 4] = cls;
        // Memory decoding starts off, although pai_flags below says both spaces are usable;
        // SataWindowInMemoryTurnsMemoryDecodingOn depends on this to see the driver switch it on.
        f.cfg[PCI_COMMAND_STATUS_REG / 4] = PCI_COMMAND_IO_ENABLE;
        for (int b = 0; b < 4; b++) {
            f.cfg[(PCI_MAPREG_START + 4 * b) / 4] = (kCmdBase + 0x100 * b) | PCI_MAPREG_TYPE_IO;
            f.bar_mask[PCI_MAPREG_START + 4 * b] = 0xfffffff1u;
        }
        f.cfg[PCIIDE_REG_BUS_MASTER_DMA / 4] = kBmBase | PCI_MAPREG_TYPE_IO;
        f.bar_mask[PCIIDE_REG_BUS_MASTER_DMA] = 0xffffffe1u;
        f.cfg[VIA_SATA_REG_BAR / 4] = sata_bar;
        // The mask follows the BAR's type bit: 256 bytes of I/O space, enough for two channels
        // 0x80 apart, or 4 KB of memory.
        f.bar_mask[VIA_SATA_REG_BAR] = (sata_bar & PCI_MAPREG_TYPE_IO) ? 0xffffff01u : 0xfffff000u;
        pa_ = {};
        pa_.pai_iot = &io_tag;
        pa_.pai_memt = &io_tag;
        pa_.pai_dmat = &dmat_;
        pa_.pai_pc = &fake_chipset;
        pa_.pai_flags = PCIF_IO | PCIF_MEM;
        pa_.pai_device = 7;
        pa_.pai_function = 1;
        pa_.pai_tag = tag;
        pa_.pai_id = id;
        pa_.pai_class = cls;
        return f;
    }
    // Needs function() to have run. Before that pai_tag is 0, and the lookup would quietly create
    // an empty function under that tag.
    fake_fn& regs() { return cfg_.fns[pa_.pai_tag]; }
    // Hands out the stored word itself, so an assignment skips both the write log and BAR sizing.
    // A register number is rounded down to its word.
    uint32_t& word(int reg) { return regs().cfg[reg / 4]; }

    // The attachment as autoconfiguration runs it, without the power hooks.
    std::string attach() {
        (void)console();
        // Cases that zero the softc between runs also wipe this back-pointer, which the driver
        // needs for its messages and properties; it is therefore set again on every attach.
        // ready() does the same.
        sc_->sc_wdcdev.ata.dev = &dev_;
        pciide_common_attach(sc_, &pa_, viaide_lookup(pa_.pai_id));
        return console();
    }

    // A controller as a chip mapping leaves it: DMA usable, channels
    // entered, drives allocated.
    void ready(int nchannels) {
        // Used by tests that call the driver's hooks without attaching. It needs function() first,
        // as the chipset, tag and ID are copied from pa_, and it leaves sc_apo_regbase and the
        // capability fields for the test to choose.
        sc_->sc_wdcdev.ata.dev = &dev_;
        sc_->sc_pc = pa_.pai_pc;
        sc_->sc_tag = pa_.pai_tag;
        sc_->sc_pci_id = pa_.pai_id;
        sc_->sc_dma_maxsegsz = IDEDMA_BYTE_COUNT_MAX;
        sc_->sc_dma_boundary = IDEDMA_BYTE_COUNT_ALIGN;
        sc_->sc_dmat = &dmat_;
        sc_->sc_dma_ok = 1;
        sc_->sc_dma_iot = &io_tag;
        struct ata_controller* atac = &sc_->sc_wdcdev.ata;
        atac->channels = sc_->wdc_chanarray;
        atac->nchannels = nchannels;
        sc_->sc_wdcdev.maxdrives = 2;
        wdc_allocate_regs(&sc_->sc_wdcdev);
        for (int c = 0; c < nchannels; c++) {
            struct pciide_channel* cp = &sc_->pciide_channels[c];
            sc_->wdc_chanarray[c] = &cp->ata_channel;
            cp->ata_channel.channel = c;
            cp->ata_channel.atac = atac;
            cp->ata_channel.ndrives = 2;
            // The drives live in the fixture and not in the softc, so zeroing the softc leaves
            // stale drives behind; the loop below resets each one before linking it to its
            // channel.
            cp->ata_channel.drives = drives_[c];
            for (int d = 0; d < 2; d++) {
                drives_[c][d] = {};
                drives_[c][d].drive = d;
                drives_[c][d].chnl = &cp->ata_channel;
            }
            // One handle per bus-master register, with the channels IDEDMA_SCH_OFFSET apart. The
            // timing test checks status writes against these addresses.
            for (int r = 0; r < IDEDMA_NREGS; r++) cp->dma_iohs[r] = kBmBase + IDEDMA_SCH_OFFSET * c + r;
        }
    }

    std::string console() { return host::console_take(); }

    void release() {
        // Walks the full array and not just nchannels, because a case may have stopped part-way or
        // mapped three channels. Call it before zeroing the softc, which would lose the pointers;
        // the queue pointer is cleared because TearDown calls this again.
        for (int c = 0; c < PCIIDE_MAX_CHANNELS; c++) {
            for (int d = 0; d < PCIIDE_MAX_DRIVES; d++) pciide_dma_table_teardown(sc_, c, d);
            kern_free(sc_->pciide_channels[c].ata_channel.queue);
            sc_->pciide_channels[c].ata_channel.queue = nullptr;
        }
    }

    struct ata_channel* chan(int c) { return &sc_->pciide_channels[c].ata_channel; }

    ktest_some_thread thread_;
    fake_cfg cfg_;
    fake_io io_;
    struct cfdata cf_ = {};
    struct device dev_;
    struct pci_attach_info pa_ = {};
    struct arm32_bus_dma_tag dmat_;
    struct pciide_softc* sc_ = nullptr;
    struct ata_drive drives_[PCIIDE_MAX_CHANNELS][PCIIDE_MAX_DRIVES] = {};
    int saved_boothowto_ = 0;
    struct consdev* saved_cn_tab_ = nullptr;
};

constexpr uint32_t kVia = 0x1106, kAmd = 0x1022, kNvidia = 0x10de;

// ---- Identification.

TEST(ViaIdentification, BridgeProductAndRevisionChooseTheChip) {
    struct Case {
        uint32_t product;
        int rev;
        const char* line;  // after "VIA Technologies "
        int cap;
    };
    // Revisions come in pairs on either side of a limit: 0x0586 gains ATA33 between 1 and 2,
    // 0x0596 goes from 33 to 66 between 0x11 and 0x12, and 0x0686 from 66 to 100 between 0x3f and
    // 0x40. Moving a limit by one breaks a row.
    const Case cases[] = {
        {0x0586, 0x01, "VT82C586 (Apollo VP) controller\n", 0},
        {0x0586, 0x02, "VT82C586 (Apollo VP) ATA33 controller\n", 2},
        {0x0596, 0x11, "VT82C596A (Apollo Pro) ATA33 controller\n", 2},
        {0x0596, 0x12, "VT82C596A (Apollo Pro) ATA66 controller\n", 4},
        {0x0686, 0x3f, "VT82C686A (Apollo KX133) ATA66 controller\n", 4},
        {0x0686, 0x40, "VT82C686A (Apollo KX133) ATA100 controller\n", 5},
        {0x8231, 0x00, "VT8231 ATA100 controller\n", 5},
        {0x3074, 0xff, "VT8233 ATA100 controller\n", 5},
        {0x3147, 0x00, "VT8233A ATA133 controller\n", 6},
        {0x3177, 0x00, "VT8235 ATA133 controller\n", 6},
        {0x3227, 0x00, "VT8237 ATA133 controller\n", 6},
        {0x3337, 0x00, "VT8237A ATA133 controller\n", 6},
        {0x8324, 0x00, "CX700 ATA133 controller\n", 6},
        {0x3287, 0x00, "VT8251 ATA133 controller\n", 6},
        {0x1234, 0x50, "unknown VIA ATA controller\n", 0},
    };
    for (const Case& c : cases) {
        const char* model;
        const char* text;
        const uint8_t cap = via_bridge_udma_cap(PCI_ID_CODE(kVia, c.product), c.rev, &model, &text);
        EXPECT_EQ(cap, c.cap) << std::hex << c.product << " rev " << c.rev;
        // Both strings have to be set for an unknown bridge too, since building a std::string from
        // a null pointer is undefined. The two parts joined must give the complete line, spaces
        // and newline included.
        EXPECT_EQ(std::string(model) + text, c.line) << std::hex << c.product << " rev " << c.rev;
    }
}

TEST(ViaIdentification, LookupByVendorAndProduct) {
    struct Case {
        uint32_t vendor, product;
        void (*map)(struct pciide_softc*, const struct pci_attach_info*);
        const char* name;
    };
    // A null name marks the VIA parallel products whose printed name is worked out while mapping,
    // as ChipMappingByVendorAndProduct shows; the other known rows carry a fixed one.
    const Case cases[] = {
        {kVia, 0x0571, via_chip_map, nullptr},
        {kVia, 0x3164, via_chip_map, nullptr},
        {kVia, 0x3249, via_sata_chip_map_new, "VIA Technologies VT6421 Serial ATA RAID Controller"},
        {kVia, 0x5372, via_sata_chip_map_7, "VIA Technologies VT8237S SATA Controller"},
        {kAmd, 0x7409, via_chip_map, "AMD AMD756 IDE Controller"},
        {kAmd, 0x209a, via_chip_map, "AMD CS5536 IDE Controller"},
        {kNvidia, 0x01bc, via_chip_map, "NVIDIA nForce IDE Controller"},
        {kNvidia, 0x0560, via_chip_map, "NVIDIA MCP67 IDE Controller"},
        {kNvidia, 0x008e, via_sata_chip_map_6, "NVIDIA nForce2 Ultra 400 Serial ATA Controller"},
        {kNvidia, 0x0553, via_sata_chip_map_6, "NVIDIA MCP67 Serial ATA Controller"},
        // A product of one vendor's table under another vendor is nothing.
        {kAmd, 0x0571, nullptr, nullptr},
        {kVia, 0x7409, nullptr, nullptr},
        {0x10b9, 0x5229, nullptr, nullptr},
        {kNvidia, 0x0000, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.vendor << ":" << c.product);
        const struct pciide_product_desc* pp = viaide_lookup(PCI_ID_CODE(c.vendor, c.product));
        struct pci_attach_info pa = {};
        pa.pai_id = PCI_ID_CODE(c.vendor, c.product);
        // The attach arguments hold nothing but the ID, so the match has to succeed with a class
        // of zero. Its answer must agree with the table lookup: 2 for a known product and 0
        // otherwise.
        EXPECT_EQ(viaide_match(nullptr, nullptr, &pa), c.map != nullptr ? 2 : 0);
        if (c.map == nullptr) {
            EXPECT_EQ(pp, nullptr);
            continue;
        }
        ASSERT_NE(pp, nullptr);
        EXPECT_EQ(pp->chip_map, c.map);
        if (c.name == nullptr) EXPECT_EQ(pp->ide_name, nullptr);
        else EXPECT_STREQ(pp->ide_name, c.name);
    }
}

TEST(ViaIdentification, IsaBridgeMatchIsVendorAndClass) {
    struct pci_attach_info pa = {};
    pa.pai_id = PCI_ID_CODE(kVia, 0x3177);
    pa.pai_class = (PCI_CLASS_BRIDGE << 24) | (PCI_SUBCLASS_BRIDGE_ISA << 16);
    EXPECT_TRUE(via_pcib_match(&pa));
    pa.pai_id = PCI_ID_CODE(0x10b9, 0x1533);
    EXPECT_FALSE(via_pcib_match(&pa));
    pa.pai_id = PCI_ID_CODE(kVia, 0x3177);
    // The subclass is left zero, which is the host bridge code. The vendor is right here, so this
    // shows that the vendor alone does not make a match.
    pa.pai_class = (PCI_CLASS_BRIDGE << 24);  // host bridge
    EXPECT_FALSE(via_pcib_match(&pa));
}

// ---- Parallel-ATA mapping.

TEST_F(ViaideTest, ChipMappingByVendorAndProduct) {
    struct Case {
        uint32_t vendor, product;
        uint32_t interface;
        const char* line;  // "" when the row's name is printed instead
        int udma_cap;
        unsigned regbase;
        bool native;  // both channels native (on the PCI interrupt)
    };
    // The VT6410 row has interface 0x00, with neither native bits nor the bus-master bit, and is
    // still expected to run both channels native with DMA. The NVIDIA rows differ in where the
    // register block starts, 0x50 instead of 0x40.
    const Case cases[] = {
        // No ISA bridge on the host: Ultra-DMA stays off.
        {kVia, 0x0571, 0x8a, "viaide0: unknown VIA ATA controller\n", 0, 0x40, false},
        {kVia, 0x3164, 0x00, "viaide0: VIA Technologies VT6410 IDE controller\n", 6, 0x40, true},
        {kVia, 0x9001, 0x8a, "viaide0: VIA Technologies VX900 ATA133 controller\n", 6, 0x40, false},
        {kAmd, 0x7469, 0x8a, "", 6, 0x40, false},
        {kAmd, 0x7411, 0x8a, "", 5, 0x40, false},
        {kAmd, 0x209a, 0x8a, "", 5, 0x40, false},
        {kAmd, 0x7409, 0x8a, "", 4, 0x40, false},
        {kNvidia, 0x01bc, 0x8f, "", 5, 0x50, true},
        {kNvidia, 0x0759, 0x8a, "", 6, 0x50, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.vendor << ":" << c.product);
        memset(sc_, 0, sizeof *sc_);
        pciide_test::reset_doubles();
        cfg_.established.clear();
        host::isa_calls = {};
        function(PCI_ID_CODE(c.vendor, c.product), class_reg(c.interface));
        // Must follow function(), which clears the registers. With these bits at zero the driver
        // would take both channels as disabled and none would attach.
        word(c.regbase) = 0x3;  // both channels enabled
        const std::string out = attach();
        if (*c.line != '\0') EXPECT_NE(out.find(c.line), std::string::npos) << out;
        else EXPECT_EQ(out.find("VIA Technologies"), std::string::npos) << out;
        const struct ata_controller* atac = &sc_->sc_wdcdev.ata;
        EXPECT_EQ(atac->udma_cap, c.udma_cap);
        EXPECT_EQ(sc_->sc_apo_regbase, c.regbase);
        // Ultra-DMA is offered only where the chip has a mode for it, while plain DMA is expected
        // in every row, even for the unidentified VIA chip with udma_cap 0.
        EXPECT_EQ(atac->cap & ACAP_UDMA, c.udma_cap > 0 ? ACAP_UDMA : 0u);
        EXPECT_EQ(atac->cap & ACAP_DMA, static_cast<uint32_t>(ACAP_DMA));
        EXPECT_EQ(atac->set_modes, via_setup_channel);
        EXPECT_EQ(dbl().attached.size(), 2u);
        // Two native channels share a single PCI interrupt, hence one handler; two compatible
        // channels each hook their own legacy interrupt, hence two ISA calls and no PCI one.
        EXPECT_EQ(cfg_.established.size(), c.native ? 1u : 0u);
        EXPECT_EQ(host::isa_calls.establishes, c.native ? 0 : 2);
        release();
    }
}

TEST_F(ViaideTest, DisabledChannelIsReportedAndNeverMapped) {
    function(PCI_ID_CODE(kVia, 0x0571), class_reg(0x8a));
    // Enables the primary channel and leaves the secondary's bit clear. The disabled channel must
    // neither reach the attach step nor claim its legacy interrupt, so one ISA call is expected
    // below.
    word(APO_VIA_REGBASE) = APO_IDECONF_EN(0);
    const std::string out = attach();
    EXPECT_NE(out.find("viaide0: secondary channel ignored (disabled)\n"), std::string::npos) << out;
    EXPECT_NE(chan(1)->flags & CHF_DISABLED, 0);
    EXPECT_EQ(chan(0)->flags & CHF_DISABLED, 0);
    EXPECT_EQ(dbl().attached, (std::vector<struct ata_channel*>{chan(0)}));
    EXPECT_EQ(host::isa_calls.establishes, 1);
}

TEST_F(ViaideTest, BoardPropertyPutsNativeChannelsOnTheLegacyInterrupts) {
    // Channel 0 compatible, channel 1 native.
    function(PCI_ID_CODE(kVia, 0x0571), class_reg(0x8e));
    word(APO_VIA_REGBASE) = 0x3;
    // The property has to be in the dictionary before attach(), which is when it is consulted.
    ASSERT_TRUE(prop_dictionary_set_bool(dev_.dv_properties, "use-compat-native-irq", true));
    const std::string out = attach();
    EXPECT_TRUE(cfg_.established.empty()) << "no PCI interrupt is mapped";
    EXPECT_EQ(host::isa_calls.establishes, 2);
    EXPECT_EQ(host::isa_calls.irq, 15) << "the last hooked is channel 1's";
    // The channel counts as compatible for its interrupt alone: its handle is also kept as
    // sc_pci_ih, and its registers are still mapped natively. BARs 0 and 1 serve channel 0 and
    // BARs 2 and 3 channel 1, so channel 1's command block is at 0x9000 + 0x200.
    EXPECT_EQ(sc_->pciide_channels[1].compat, 1);
    EXPECT_NE(sc_->pciide_channels[1].ih, nullptr);
    EXPECT_EQ(sc_->sc_pci_ih, sc_->pciide_channels[1].ih);
    // The native channel's registers still come from its BARs.
    EXPECT_EQ(CHAN_TO_WDC_REGS(chan(1))->cmd_baseioh, kCmdBase + 0x200);
    EXPECT_EQ(dbl().attached.size(), 2u);
    EXPECT_EQ(pciide_detach(&dev_, 0), EBUSY) << "a legacy interrupt cannot be given back";
}

TEST_F(ViaideTest, WithoutTheLegacyInterruptTheNativeChannelIsDisabled) {
    function(PCI_ID_CODE(kVia, 0x0571), class_reg(0x8f));
    word(APO_VIA_REGBASE) = 0x3;
    ASSERT_TRUE(prop_dictionary_set_bool(dev_.dv_properties, "use-compat-native-irq", true));
    // Makes the ISA layer turn down each request. The driver must then disable the channels and
    // not fall back on the PCI interrupt, which the property says is not to be used.
    host::isa_accept = false;
    const std::string out = attach();
    EXPECT_NE(out.find("viaide0: no compatibility interrupt for use by primary channel\n"), std::string::npos)
        << out;
    EXPECT_NE(chan(0)->flags & CHF_DISABLED, 0);
    EXPECT_NE(chan(1)->flags & CHF_DISABLED, 0);
    EXPECT_TRUE(cfg_.established.empty());
    EXPECT_EQ(sc_->sc_pci_ih, nullptr);
}

TEST_F(ViaideTest, PropertyFalseKeepsTheNativeInterrupt) {
    function(PCI_ID_CODE(kNvidia, 0x0065), class_reg(0x8f));
    word(APO_NVIDIA_REGBASE) = 0x3;
    // The value counts and not the mere presence of the key: a property set to false has to behave
    // like a missing one.
    ASSERT_TRUE(prop_dictionary_set_bool(dev_.dv_properties, "use-compat-native-irq", false));
    (void)attach();
    EXPECT_EQ(cfg_.established, (std::vector<int (*)(void*)>{pciide_pci_intr}));
    EXPECT_EQ(host::isa_calls.establishes, 0);
    EXPECT_EQ(sc_->pciide_channels[0].compat, 0);
}

TEST_F(ViaideTest, RaidClassFunctionSaysSo) {
    // Same function number and registers as an IDE one; the RAID subclass in the class register is
    // what should raise ACAP_RAID.
    function(PCI_ID_CODE(kAmd, 0x7441), class_reg(0x8a, 0, PCI_SUBCLASS_MASS_STORAGE_RAID));
    word(APO_AMD_REGBASE) = 0x3;
    (void)attach();
    EXPECT_NE(sc_->sc_wdcdev.ata.cap & ACAP_RAID, 0u);
}

// ---- Timings.

struct drive_setup {
    bool present;
    uint16_t flags;
    uint8_t pio, dma, udma;
};

TEST_F(ViaideTest, TimingHookProgramsEachDrivesBytes) {
    struct Case {
        const char* what;
        uint32_t vendor, product;
        int rev;
        int udma_cap;
        int chan;
        drive_setup d[2];
        // Afterwards:
        uint8_t pio[2], dma[2];
        // Expected DMA flags after the hook, of which one at most survives: a drive arriving with
        // both Ultra-DMA and multiword DMA keeps Ultra-DMA.
        uint16_t flags[2];
        uint16_t datatim, udmatim;  // the channel's half, drive 0 in the upper byte
        // The byte written to the channel's bus-master status register: 0x20 marks drive 0 as DMA
        // capable, 0x40 drive 1 and 0x60 both. With no drive left on DMA the register is not
        // touched.
        int status;                 // -1: not written
        const char* line;
    };
    // In the data timing, PIO 4 gives 0x20, mode 3 gives 0x22 and mode 0 gives 0xa8; an absent
    // drive's byte is zero. Multiword DMA shares its timing with PIO, so the slower of PIO and DMA
    // + 2 wins: PIO 4 with DMA 1 gives min(4, 3) = 3, hence PIO 3 and DMA 1. PIO 2 with DMA 2
    // gives 2, and a result of 2 or less falls to mode 0 for both.
    const Case cases[] = {
        {"Ultra-DMA 5 at udma_cap 5 takes its data timing from PIO", kVia, 0x0571, 0x06, 5, 0,
         {{true, DRVF_UDMA | DRVF_DMA, 4, 2, 5}, {false, 0, 0, 0, 0}},
         {4, 0}, {2, 0}, {DRVF_UDMA, 0}, 0x2000, 0xc000, 0x20, nullptr},
        {"ATA133 table, both drives", kVia, 0x0571, 0x06, 6, 1,
         {{true, DRVF_UDMA, 4, 2, 6}, {true, DRVF_UDMA, 3, 1, 2}},
         {4, 3}, {2, 1}, {DRVF_UDMA, DRVF_UDMA}, 0x2022, 0xc0c6, 0x60, nullptr},
        {"ATA66 sets the channel's 66 MHz clock", kVia, 0x0571, 0x06, 4, 0,
         {{true, DRVF_UDMA, 4, 2, 4}, {false, 0, 0, 0, 0}},
         {4, 0}, {2, 0}, {DRVF_UDMA, 0}, 0x2000, 0xc008, 0x20, nullptr},
        {"ATA33 table", kVia, 0x0571, 0x06, 2, 0,
         {{true, DRVF_UDMA, 4, 2, 1}, {false, 0, 0, 0, 0}},
         {4, 0}, {2, 0}, {DRVF_UDMA, 0}, 0x2000, 0xc200, 0x20, nullptr},
        {"ATA100 table", kVia, 0x0571, 0x06, 5, 1,
         {{false, 0, 0, 0, 0}, {true, DRVF_UDMA, 3, 1, 2}},
         {0, 3}, {0, 1}, {0, DRVF_UDMA}, 0x0022, 0x00c4, 0x40, nullptr},
        {"AMD table", kAmd, 0x7441, 0x04, 5, 0,
         {{true, DRVF_UDMA, 4, 2, 5}, {true, DRVF_UDMA, 4, 2, 0}},
         {4, 4}, {2, 2}, {DRVF_UDMA, DRVF_UDMA}, 0x2020, 0xc6c2, 0x60, nullptr},
        {"NVIDIA uses the AMD table", kNvidia, 0x0065, 0xa2, 6, 1,
         {{true, DRVF_UDMA, 4, 2, 6}, {false, 0, 0, 0, 0}},
         {4, 0}, {2, 0}, {DRVF_UDMA, 0}, 0x2000, 0xc700, 0x20, nullptr},
        {"multiword DMA 1 with PIO 4 runs both at mode 3; PIO 2 and DMA 2 both at 0", kVia, 0x0571, 0x06, 6, 0,
         {{true, DRVF_DMA, 4, 1, 0}, {true, DRVF_DMA, 2, 2, 0}},
         {3, 0}, {1, 0}, {DRVF_DMA, DRVF_DMA}, 0x22a8, 0x0000, 0x60, nullptr},
        {"PIO 1 alone drops to mode 0", kVia, 0x0571, 0x06, 6, 0,
         {{true, 0, 1, 0, 0}, {true, 0, 4, 0, 0}},
         {0, 4}, {0, 2}, {0, 0}, 0xa820, 0x0000, -1, nullptr},
        // Configuration flags may set modes beyond the chip's tables.
        {"a configured PIO 7 is timed as PIO 4", kVia, 0x0571, 0x06, 6, 0,
         {{true, 0, 7, 0, 0}, {false, 0, 0, 0, 0}},
         {4, 0}, {2, 0}, {0, 0}, 0x2000, 0x0000, -1, nullptr},
        {"a configured Ultra-DMA 6 on an ATA100 chip runs at 5", kVia, 0x0571, 0x06, 5, 0,
         {{true, DRVF_UDMA, 4, 2, 6}, {false, 0, 0, 0, 0}},
         {4, 0}, {2, 0}, {DRVF_UDMA, 0}, 0x2000, 0xc000, 0x20, nullptr},
        {"AMD756 before revision 4 never uses multiword DMA", kAmd, 0x7409, 0x03, 4, 1,
         {{true, DRVF_DMA, 4, 2, 0}, {false, 0, 0, 0, 0}},
         {4, 0}, {2, 0}, {0, 0}, 0x2000, 0x0000, -1,
         "viaide0:1:0: multi-word DMA disabled due to chip revision\n"},
        {"AMD756 at revision 4 does", kAmd, 0x7409, 0x04, 4, 1,
         {{true, DRVF_DMA, 4, 2, 0}, {false, 0, 0, 0, 0}},
         {4, 0}, {2, 0}, {DRVF_DMA, 0}, 0x2000, 0x0000, 0x20, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        memset(sc_, 0, sizeof *sc_);
        function(PCI_ID_CODE(c.vendor, c.product), class_reg(0x8a, c.rev));
        ready(2);
        // ready() leaves the base unset, and APO_DATATIM and APO_UDMA are computed from it, so it
        // has to be chosen before either register is addressed.
        sc_->sc_apo_regbase = c.vendor == kNvidia ? APO_NVIDIA_REGBASE : APO_VIA_REGBASE;
        struct ata_controller* atac = &sc_->sc_wdcdev.ata;
        atac->cap = ACAP_DMA | ACAP_UDMA;
        atac->udma_cap = c.udma_cap;
        // The other channel's half is left alone; this one's is rewritten.
        const uint32_t other = APO_CHAN_MASK(1 - c.chan);
        word(APO_DATATIM(sc_)) = 0x5a5a5a5a;
        word(APO_UDMA(sc_)) = 0xa5a5a5a5;
        struct ata_channel* chp = chan(c.chan);
        for (int d = 0; d < 2; d++) {
            chp->drives[d].drive_type = c.d[d].present ? DRVT_ATA : DRVT_NONE;
            chp->drives[d].drive_flags = c.d[d].flags;
            chp->drives[d].pio_mode = c.d[d].pio;
            chp->drives[d].dma_mode = c.d[d].dma;
            chp->drives[d].udma_mode = c.d[d].udma;
        }
        (void)console();
        io_.writes.clear();
        via_setup_channel(chp);
        const std::string out = console();
        for (int d = 0; d < 2; d++) {
            // An absent drive's mode fields are not compared; what matters for it is the zero byte
            // in the timing words.
            if (!c.d[d].present) continue;
            SCOPED_TRACE(d);
            EXPECT_EQ(chp->drives[d].pio_mode, c.pio[d]);
            EXPECT_EQ(chp->drives[d].dma_mode, c.dma[d]);
            EXPECT_EQ(chp->drives[d].drive_flags & (DRVF_DMA | DRVF_UDMA), c.flags[d]);
        }
        // Channel 0 owns the upper half of each word and channel 1 the lower, so the shift is 16
        // for channel 0 and 0 for channel 1.
        const int shift = 16 * (1 - c.chan);
        EXPECT_EQ(word(APO_DATATIM(sc_)), (0x5a5a5a5au & other) | (uint32_t)c.datatim << shift) << std::hex;
        EXPECT_EQ(word(APO_UDMA(sc_)), (0xa5a5a5a5u & other) | (uint32_t)c.udmatim << shift) << std::hex;
        std::vector<std::tuple<unsigned, int, uint32_t>> want;
        if (c.status >= 0) want.push_back({kBmBase + 8 * c.chan + IDEDMA_CTL, 1, (uint32_t)c.status});
        // Compares the complete log, so an extra write, a wrong width or a write to the other
        // channel's block fails as well as a missing one.
        EXPECT_EQ(io_.writes, want);
        EXPECT_EQ(out, c.line != nullptr ? c.line : "");
        release();
    }
}

TEST_F(ViaideTest, SuspendSavesTheBlockAndResumeWritesItBackInTheSameOrder) {
    function(PCI_ID_CODE(kNvidia, 0x0065), class_reg(0x8a));
    ready(2);
    sc_->sc_apo_regbase = APO_NVIDIA_REGBASE;
    const uint32_t values[] = {0x03, 0x11112222, 0x33334444, 0x55556666};
    // Offsets 0, 8, 4 and 12 from the base 0x50: the order is not ascending, and sc_pm_reg is
    // indexed by position in this list and not by register. Suspend and resume must agree on it or
    // values would land in each other's registers.
    const int order[] = {0x50, 0x58, 0x54, 0x5c};
    for (int i = 0; i < 4; i++) word(order[i]) = values[i];
    EXPECT_TRUE(viaide_suspend(&dev_, nullptr));
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(sc_->sc_pm_reg[i], values[i]);
        // Wiped after the save, so resume has to supply the values from sc_pm_reg and cannot pass
        // by finding them still in place.
        word(order[i]) = 0;
    }
    // Drops whatever suspend may have written, leaving resume's writes alone for the exact
    // comparison of order and count below.
    cfg_.writes.clear();
    EXPECT_TRUE(viaide_resume(&dev_, nullptr));
    std::vector<std::pair<int, uint32_t>> want;
    for (int i = 0; i < 4; i++) want.push_back({order[i], values[i]});
    EXPECT_EQ(cfg_.writes, want);
}

// ---- SATA.

TEST_F(ViaideTest, SataWindowHandlesPerChannelByShift) {
    struct Case {
        uint32_t vendor, product;
        int shift;
    };
    const Case cases[] = {{kVia, 0x3149, 7}, {kVia, 0x5372, 7}, {kNvidia, 0x0054, 6}, {kNvidia, 0x037f, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.product);
        memset(sc_, 0, sizeof *sc_);
        pciide_test::reset_doubles();
        cfg_.established.clear();
        // Interface 0 is taken as bus master with both channels native.
        function(PCI_ID_CODE(c.vendor, c.product), class_reg(0x00));
        (void)attach();
        const struct ata_controller* atac = &sc_->sc_wdcdev.ata;
        EXPECT_EQ(atac->probe, wdc_sataprobe);
        EXPECT_EQ(sc_->sc_wdcdev.maxdrives, 1);
        EXPECT_EQ(atac->set_modes, sata_setup_channel);
        EXPECT_EQ(atac->udma_cap, 6);
        EXPECT_EQ(atac->cap & (ACAP_DMA | ACAP_UDMA), static_cast<uint32_t>(ACAP_DMA | ACAP_UDMA));
        for (int ch = 0; ch < 2; ch++) {
            const struct wdc_channel_regs* wdr = &sc_->sc_wdcdev.regs[ch];
            // The shift sets the distance between channels: with 7, channel 1's status, error and
            // control are at 0xd080, 0xd084 and 0xd088; with 6 they start at 0xd040.
            const unsigned base = kSataBase + (ch << c.shift);
            EXPECT_EQ(wdr->sata_status, base + 0);
            EXPECT_EQ(wdr->sata_error, base + 4);
            EXPECT_EQ(wdr->sata_control, base + 8);
            EXPECT_EQ(sc_->pciide_channels[ch].compat, 0);
        }
        EXPECT_EQ(cfg_.established, (std::vector<int (*)(void*)>{pciide_pci_intr}));
        // Both channels attach although no enable bits were set in configuration space, unlike the
        // parallel chips, where cleared bits disable a channel.
        EXPECT_EQ(dbl().attached.size(), 2u);
        release();
    }
}

TEST_F(ViaideTest, SataWindowInMemoryTurnsMemoryDecodingOn) {
    // Type bits of zero describe a 32-bit memory BAR. The mapping itself works because the fixture
    // uses one fake tag for both I/O and memory space.
    function(PCI_ID_CODE(kNvidia, 0x0266), class_reg(0x8f), 0x80000000u);
    (void)attach();
    EXPECT_NE(word(PCI_COMMAND_STATUS_REG) & PCI_COMMAND_MEM_ENABLE, 0u);
    EXPECT_EQ(dbl().attached.size(), 2u);
}

TEST_F(ViaideTest, SataWindowFailuresStopBeforeAnyChannel) {
    struct Case {
        uint32_t bar;
        bool refuse;
        const char* line;
    };
    const Case cases[] = {
        {kSataBase | PCI_MAPREG_TYPE_IO, true, "viaide0: couldn't map sata regs\n"},
        // A 64-bit memory BAR is no type the driver maps.
        {0x00000004u, false, "viaide0: couldn't map sata regs, unsupported maptype (0x4)\n"},
    };
    for (const Case& c : cases) {
        memset(sc_, 0, sizeof *sc_);
        pciide_test::reset_doubles();
        io_.refuse.clear();
        function(PCI_ID_CODE(kVia, 0x3149), class_reg(0x8f), c.bar);
        if (c.refuse) io_.refuse.insert(kSataBase);
        const std::string out = attach();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        // The command BARs are all mappable in both cases, so an empty list shows that the driver
        // gave up at the SATA window, before it looked at the channels.
        EXPECT_TRUE(dbl().attached.empty());
        release();
    }
}

TEST_F(ViaideTest, Vt6421MapsItsThreeChannelsItself) {
    function(PCI_ID_CODE(kVia, 0x3249), class_reg(0x85, 0x50, PCI_SUBCLASS_MASS_STORAGE_RAID));
    const std::string out = attach();
    EXPECT_NE(out.find("viaide0: using irq 5 for native-PCI interrupt\n"), std::string::npos) << out;
    EXPECT_EQ(sc_->sc_apo_regbase, (bus_size_t)APO_VIA_VT6421_REGBASE);
    const struct ata_controller* atac = &sc_->sc_wdcdev.ata;
    EXPECT_EQ(atac->nchannels, 3);
    EXPECT_EQ(sc_->sc_wdcdev.maxdrives, 2);
    EXPECT_EQ(atac->udma_cap, 6);
    EXPECT_EQ(cfg_.established, (std::vector<int (*)(void*)>{pciide_pci_intr}));
    // An assertion and not an expectation, because the loop indexes the attached list by channel.
    ASSERT_EQ(dbl().attached.size(), 3u);
    for (int ch = 0; ch < 3; ch++) {
        SCOPED_TRACE(ch);
        const struct pciide_channel* cp = &sc_->pciide_channels[ch];
        const struct wdc_channel_regs* wdr = &sc_->sc_wdcdev.regs[ch];
        // One BAR per channel, 0x100 apart, holding the command block and, at VT6421_CTL_OFFSET,
        // the control block too. For channel 2 that makes the command block 0x9200, the SATA
        // registers 0xd080 and the bus-master block 0xe010.
        const unsigned cmd = kCmdBase + 0x100 * ch;
        EXPECT_EQ(dbl().attached[ch], &cp->ata_channel);
        EXPECT_STREQ(cp->name, ch == 0 ? "0" : ch == 1 ? "1" : "2");
        EXPECT_EQ(wdr->cmd_iohs[wd_command], cmd + 7);
        EXPECT_EQ(wdr->ctl_ioh, cmd + VT6421_CTL_OFFSET);
        EXPECT_EQ(wdr->data32ioh, cmd);
        EXPECT_EQ(wdr->sata_status, kSataBase + (ch << 6));
        EXPECT_EQ(cp->dma_iohs[IDEDMA_CTL], kBmBase + 8 * ch + IDEDMA_CTL);
        EXPECT_EQ(cp->ih, sc_->sc_pci_ih);
    }
}

TEST_F(ViaideTest, Vt6421ChannelWithoutItsCommandBlockIsLeftOut) {
    function(PCI_ID_CODE(kVia, 0x3249), class_reg(0x85, 0x50, PCI_SUBCLASS_MASS_STORAGE_RAID));
    // BAR 1 belongs to channel 1. Its failure must cost that channel alone: the driver marks it
    // disabled and carries on to channel 2.
    io_.refuse.insert(kCmdBase + 0x100);
    const std::string out = attach();
    EXPECT_NE(out.find("viaide0: couldn't map 1 channel regs\n"), std::string::npos) << out;
    EXPECT_EQ(dbl().attached, (std::vector<struct ata_channel*>{chan(0), chan(2)}));
    EXPECT_NE(chan(1)->flags & CHF_DISABLED, 0);
}

TEST_F(ViaideTest, Vt6421WithoutItsWindowsOrInterrupt) {
    struct Case {
        unsigned refuse;  // 0: none
        int intr_error;
        const char* line;
        bool dma;
        size_t attached;
    };
    // The rows differ in how far setup gets. Without the SATA window it ends before DMA is set up;
    // without the bus-master block all three channels still attach, without DMA; without the
    // interrupt DMA is already set up but no channel attaches.
    const Case cases[] = {
        {kSataBase, 0, "viaide0: couldn't map SATA regs\n", false, 0},
        {kBmBase, 0, "viaide0: bus-master DMA support present, but unused (couldn't map registers)\n", false, 3},
        {0, EINVAL, "viaide0: couldn't map native-PCI interrupt\n", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        memset(sc_, 0, sizeof *sc_);
        pciide_test::reset_doubles();
        io_.refuse.clear();
        if (c.refuse) io_.refuse.insert(c.refuse);
        // Assigned on every pass, zero included, so that an error from one row cannot carry over
        // into the next; the refuse set is cleared above for the same reason.
        cfg_.intr_map_error = c.intr_error;
        function(PCI_ID_CODE(kVia, 0x3249), class_reg(0x85, 0x50, PCI_SUBCLASS_MASS_STORAGE_RAID));
        const std::string out = attach();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(sc_->sc_dma_ok, c.dma ? 1 : 0);
        EXPECT_EQ(sc_->sc_wdcdev.ata.cap & ACAP_DMA, c.dma ? static_cast<uint32_t>(ACAP_DMA) : 0u);
        EXPECT_EQ(dbl().attached.size(), c.attached);
        release();
    }
}

}  // namespace
