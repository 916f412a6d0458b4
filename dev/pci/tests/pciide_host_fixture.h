// The fakes under the PCI IDE host tests: a configuration space whose BARs
// answer the sizing probe, an I/O space that logs every access, the real
// bus DMA code on fake memory, and a fixture holding one controller record.
// Included by one test file per program, inside its own unnamed namespace.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "dev/isa/isavar.h"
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

constexpr unsigned long kPage = 4096;

// ---- Fake configuration space: one function per tag; BARs answer the
// all-ones probe with their mask.

struct fake_fn {
    // The 256 bytes of configuration space as 32-bit words, so byte offset reg lives in cfg[reg /
    // 4].
    uint32_t cfg[64] = {};
    std::map<int, uint32_t> bar_mask;
    // True for a BAR whose last write was all ones; the next write of another value to that BAR
    // ends the probe.
    std::map<int, bool> sizing;
    // Non-zero: the identifier read while bit 0x40 of register 0x40 is set.
    uint32_t switched_id = 0;
};

struct fake_cfg {
    std::map<pcitag_t, fake_fn> fns;
    // Holds configuration writes in order, including sizing probes and writes to functions that
    // are not in fns.
    std::vector<std::tuple<pcitag_t, int, uint32_t>> writes;
    int intr_map_error = 0;
    bool intr_establish_fails = false;
    std::vector<int (*)(void*)> established;  // native handlers, in order
    std::vector<void*> disestablished;
};
// The callbacks ignore their cookie argument and reach the running test's state through this
// pointer, which is valid only between SetUp and TearDown.
fake_cfg* cfg;

// Bus 0, device 7, function 1 gives 0x3800 | 0x100 = 0x3900; decompose_tag undoes the same shifts.
pcitag_t make_tag(void*, int b, int d, int f) { return (b << 16) | (d << 11) | (f << 8); }
void decompose_tag(void*, pcitag_t t, int* b, int* d, int* f) {
    if (b) *b = (t >> 16) & 0xff;
    if (d) *d = (t >> 11) & 0x1f;
    if (f) *f = (t >> 8) & 7;
}
int maxdevs(void*, int) { return 32; }
void attach_hook(device_t, device_t, struct pcibus_attach_info*) {}

// An absent function reads as all ones, as on a real bus with no responder. A BAR being sized
// answers with its mask first, and one that was given no mask reads 0, meaning not implemented.
pcireg_t conf_read(void*, pcitag_t tag, int reg) {
    auto it = cfg->fns.find(tag);
    if (it == cfg->fns.end()) return 0xffffffffu;
    fake_fn& f = it->second;
    if (f.sizing[reg]) return f.bar_mask[reg];
    // The stored identifier is left alone, so clearing the bit brings the first identifier back.
    if (reg == PCI_ID_REG && f.switched_id != 0 && (f.cfg[0x40 / 4] & 0x40) != 0) return f.switched_id;
    return f.cfg[reg / 4];
}
void conf_write(void*, pcitag_t tag, int reg, pcireg_t v) {
    // Logged before the lookup, so a write to an absent function still shows up.
    cfg->writes.push_back({tag, reg, v});
    auto it = cfg->fns.find(tag);
    if (it == cfg->fns.end()) return;
    fake_fn& f = it->second;
    if (reg >= PCI_MAPREG_START && reg < PCI_MAPREG_END) {
        // An all-ones write only sets the flag and leaves the stored address intact. The write
        // that restores the BAR clears the flag and falls through to the store below.
        f.sizing[reg] = v == 0xffffffffu;
        if (f.sizing[reg]) return;
    }
    // The whole word is stored as given: read-only and write-one-to-clear bits are not modelled,
    // so a test reads back exactly what was written.
    f.cfg[reg / 4] = v;
}
int intr_map(const struct pci_attach_info*, pci_intr_handle_t* ihp) {
    *ihp = 5;
    // The handle is filled in even when an error is returned, so callers have to go by the return
    // value.
    return cfg->intr_map_error;
}
const char* intr_string(void*, pci_intr_handle_t, char* buf, size_t len) {
    const char text[] = "irq 5";
    // The size includes the terminating NUL: "irq 5" needs 6 bytes, and a 5-byte buffer gets null.
    if (len < sizeof text) return nullptr;
    memcpy(buf, text, sizeof text);
    return buf;
}
int native_cookie;
// Records only the handler, not its argument or level. Successful calls all return the same
// cookie, so a test can check what was disestablished but cannot tell two handlers apart by it.
void* intr_establish(void*, pci_intr_handle_t, int, int (*func)(void*), void*) {
    if (cfg->intr_establish_fails) return nullptr;
    cfg->established.push_back(func);
    return &native_cookie;
}
void intr_disestablish(void*, void* cookie) { cfg->disestablished.push_back(cookie); }

// Initialised by position, so the entries must stay in the member order of struct pci_chipset. A
// null entry has no fake behind it and must be given one before the code under test may call it.
const struct pci_chipset fake_chipset = {
    nullptr, attach_hook, maxdevs, make_tag, decompose_tag, conf_read, conf_write, nullptr,
    intr_map, intr_string, nullptr, intr_establish, intr_disestablish, nullptr, nullptr,
};

// ---- Fake I/O space: handles are port addresses; unwritten ports read
// as all ones.

struct io_access {
    char op;  // 'r' or 'w'
    unsigned port;
    int width;
    uint32_t value;
    bool operator==(const io_access&) const = default;
};
// Lets a failed log comparison print readably: a one-byte read of 0x40 from port 0xe002 shows as
// r1@0xe002=0x40.
std::ostream& operator<<(std::ostream& os, const io_access& a) {
    return os << a.op << a.width << "@0x" << std::hex << a.port << "=0x" << a.value << std::dec;
}

struct fake_io {
    std::map<unsigned, uint8_t> ports;
    std::vector<io_access> log;
    std::vector<std::pair<unsigned, unsigned>> maps, unmaps;
    std::set<unsigned> refuse;  // bases whose map fails
    // The default of -1 matches no real offset, so subregions succeed unless a test sets this.
    int subregion_fails_at = -1;  // offset whose subregion fails
};
fake_io* io;

// Assembles the value low byte first, each missing port supplying 0xff. With only port 0x9000 set,
// to 0x50, a two-byte read there gives 0xff50.
uint32_t port_value(unsigned port, int width) {
    uint32_t v = 0;
    for (int i = 0; i < width; i++) {
        auto it = io->ports.find(port + i);
        v |= (uint32_t)(it == io->ports.end() ? 0xff : it->second) << (8 * i);
    }
    return v;
}
// Splits the value the way port_value joins it, so a wide write can be read back a byte at a time.
// Ports are plain storage: writing ones to a status register does not clear it.
void port_store(unsigned port, int width, uint32_t v) {
    for (int i = 0; i < width; i++) io->ports[port + i] = (v >> (8 * i)) & 0xff;
}
int io_map(void*, bus_addr_t a, bus_size_t s, int, bus_space_handle_t* hp) {
    // Refused before logging, so maps lists only the mappings that succeeded and can be matched
    // against unmaps.
    if (io->refuse.count(a)) return EBUSY;
    io->maps.push_back({(unsigned)a, (unsigned)s});
    *hp = a;
    return 0;
}
void io_unmap(void*, bus_space_handle_t h, bus_size_t s) { io->unmaps.push_back({(unsigned)h, (unsigned)s}); }
// The new handle is again a port address, which lets accesses through it log the real port. The
// requested size is not checked against the parent region.
int io_subregion(void*, bus_space_handle_t h, bus_size_t o, bus_size_t, bus_space_handle_t* nhp) {
    if ((int)o == io->subregion_fails_at) return EINVAL;
    *nhp = h + o;
    return 0;
}
// W is the access width in bytes and T the type the bus_space slot expects; the two must agree, or
// the returned value is cut short.
template <int W, typename T>
T io_read(void*, bus_space_handle_t h, bus_size_t o) {
    const uint32_t v = port_value(h + o, W);
    io->log.push_back({'r', (unsigned)(h + o), W, v});
    return (T)v;
}
template <int W, typename T>
void io_write(void*, bus_space_handle_t h, bus_size_t o, T v) {
    io->log.push_back({'w', (unsigned)(h + o), W, (uint32_t)v});
    port_store(h + o, W, v);
}

// Only the single 1, 2 and 4 byte accesses are provided. Other operations stay null, so code that
// uses block transfers needs an entry here first.
struct bus_space make_io_tag() {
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

std::vector<io_access> writes_only(const std::vector<io_access>& log) {
    std::vector<io_access> w;
    for (const io_access& a : log)
        if (a.op == 'w') w.push_back(a);
    return w;
}

using pciide_test::dma_tag;

using pciide_test::capture_cons;

constexpr unsigned kBmBase = 0xe000;  // the bus-master block of the fixtures

// One PCI function with a controller record behind a fake device.
class PciideFixture : public ::testing::Test {
protected:
    // Puts the shared host state back to its start before building the record. The console pointer
    // and boot flags are saved before they are replaced, since TearDown restores them for the next
    // test.
    void SetUp() override {
        host::reset_machine_state();
        host::bus_md_reset();
        prop_test_init();
        pciide_test::reset_doubles();
        host::isa_calls = {};
        host::isa_accept = true;
        saved_cn_tab_ = cn_tab;
        cn_tab = &capture_cons;
        cfg = &cfg_;
        io = &io_;
        (void)host::console_take();
        saved_boothowto_ = boothowto;
        // Verbose attach messages are printed only with this flag, and tests read them through
        // console().
        boothowto |= AB_VERBOSE;
        // Big enough for the Acer record, which appends the bridge's
        // attach information.
        storage_ = std::make_unique<char[]>(sizeof(struct pciide_softc) + sizeof(struct pci_attach_info) + 64);
        memset(storage_.get(), 0, sizeof(struct pciide_softc) + sizeof(struct pci_attach_info) + 64);
        // The record is zeroed raw memory, as an autoconf softc would be; no constructor or
        // destructor runs on it.
        sc_ = reinterpret_cast<struct pciide_softc*>(storage_.get());
        dev_ = {};
        strcpy(dev_.dv_xname, "pciide0");
        dev_.dv_private = sc_;
        dev_.dv_cfdata = &cf_;
        dev_.dv_properties = prop_dictionary_create();
        sc_->sc_wdcdev.ata.dev = &dev_;
        dmat_ = dma_tag();
    }
    void TearDown() override {
        // Comes first because freeing the DMA tables needs the record, its DMA tag and the bus
        // mappings that the later steps take away.
        release_channels();
        cn_tab = saved_cn_tab_;
        for (auto& [p, n] : pages_) host::page_free(p, n);
        prop_object_release(dev_.dv_properties);
        boothowto = saved_boothowto_;
        host::bus_md_reset();
        // Clearing the pointers makes a late callback fault at once instead of touching a dead
        // fixture.
        cfg = nullptr;
        io = nullptr;
    }

    // A function at bus 0 device 7 with the given identification, class
    // register and bus-master BAR (0: none).
    fake_fn& function(int fn, uint32_t id, uint32_t class_reg, uint32_t bm_bar = kBmBase | PCI_MAPREG_TYPE_IO) {
        const pcitag_t tag = make_tag(nullptr, 0, 7, fn);
        fake_fn& f = cfg_.fns[tag];
        f = fake_fn{};
        f.cfg[PCI_ID_REG / 4] = id;
        f.cfg[PCI_CLASS_REG / 4] = class_reg;
        // Only I/O decoding starts enabled; bus mastering is off until something turns it on.
        f.cfg[PCI_COMMAND_STATUS_REG / 4] = PCI_COMMAND_IO_ENABLE;
        f.cfg[PCIIDE_REG_BUS_MASTER_DMA / 4] = bm_bar;
        f.bar_mask[PCIIDE_REG_BUS_MASTER_DMA] = 0xfffffff1u;  // 16 bytes of I/O
        for (int chan = 0; chan < 2; chan++) {
            // Channel 0 gets command block 0x9000 and control block 0x9800, channel 1 gets 0x9100
            // and 0x9900. The masks describe 8 and 4 bytes, with bit 0 marking I/O space.
            f.cfg[PCIIDE_REG_CMD_BASE(chan) / 4] = (0x9000 + 0x100 * chan) | PCI_MAPREG_TYPE_IO;
            f.bar_mask[PCIIDE_REG_CMD_BASE(chan)] = 0xfffffff9u;
            f.cfg[PCIIDE_REG_CTL_BASE(chan) / 4] = (0x9800 + 0x100 * chan) | PCI_MAPREG_TYPE_IO;
            f.bar_mask[PCIIDE_REG_CTL_BASE(chan)] = 0xfffffffdu;
        }
        pa_ = {};
        pa_.pai_iot = &io_tag;
        pa_.pai_memt = &io_tag;
        pa_.pai_dmat = &dmat_;
        pa_.pai_pc = &fake_chipset;
        pa_.pai_flags = PCIF_IO | PCIF_MEM;
        pa_.pai_device = 7;
        pa_.pai_function = fn;
        pa_.pai_tag = tag;
        pa_.pai_id = id;
        pa_.pai_class = class_reg;
        return f;
    }
    // Call function() first: with an unknown tag the map would quietly create a blank function.
    fake_fn& fn_regs() { return cfg_.fns[pa_.pai_tag]; }
    uint8_t cfg_byte(int reg) { return (fn_regs().cfg[reg / 4] >> (8 * (reg & 3))) & 0xff; }
    // Changes one byte and keeps its neighbours: register 0x42 with 0xab clears bits 16 to 23 and
    // ors in 0x00ab0000. It bypasses conf_write, so nothing is added to the write log.
    void set_cfg_byte(int reg, uint8_t v) {
        uint32_t& w = fn_regs().cfg[reg / 4];
        w = (w & ~(0xffu << (8 * (reg & 3)))) | ((uint32_t)v << (8 * (reg & 3)));
    }

    // The controller record set up as a chip mapping leaves it, without
    // attach: DMA usable, channels entered, drives allocated.
    void ready_controller(int nchannels, int maxdrives = 2) {
        sc_->sc_pc = pa_.pai_pc;
        sc_->sc_tag = pa_.pai_tag;
        sc_->sc_dma_maxsegsz = IDEDMA_BYTE_COUNT_MAX;
        sc_->sc_dma_boundary = IDEDMA_BYTE_COUNT_ALIGN;
        sc_->sc_dmat = &dmat_;
        sc_->sc_dma_ok = 1;
        sc_->sc_dma_iot = &io_tag;
        struct ata_controller* atac = &sc_->sc_wdcdev.ata;
        atac->channels = sc_->wdc_chanarray;
        atac->nchannels = nchannels;
        sc_->sc_wdcdev.maxdrives = maxdrives;
        // Must follow the setting of nchannels, which gives the size of the register array.
        wdc_allocate_regs(&sc_->sc_wdcdev);
        for (int c = 0; c < nchannels; c++) {
            struct pciide_channel* cp = &sc_->pciide_channels[c];
            sc_->wdc_chanarray[c] = &cp->ata_channel;
            cp->ata_channel.channel = c;
            cp->ata_channel.atac = atac;
            cp->ata_channel.ndrives = maxdrives;
            // The drives are fixture members here, not heap memory, so nothing may free them.
            cp->ata_channel.drives = drives_[c];
            for (int d = 0; d < maxdrives; d++) {
                drives_[c][d] = {};
                drives_[c][d].drive = d;
                drives_[c][d].chnl = &cp->ata_channel;
            }
            // Each register gets its own handle. They can be computed without mapping because a
            // fake handle is just the port address.
            for (int r = 0; r < IDEDMA_NREGS; r++) cp->dma_iohs[r] = kBmBase + IDEDMA_SCH_OFFSET * c + r;
        }
    }

    // npages of host memory at physical pa (page i at pa + i * stride).
    char* buffer(size_t npages, paddr_t pa, size_t stride = kPage) {
        auto* p = static_cast<char*>(host::page_alloc(npages));
        pages_.push_back({p, npages});
        // The pages are contiguous for the caller but physically stride apart: three pages at
        // 0x100000 with stride 0x2000 land at 0x100000, 0x102000 and 0x104000, so a transfer
        // cannot merge them into one segment.
        for (size_t i = 0; i < npages; i++) host::bus_md_map(p + i * kPage, kPage, pa + i * stride);
        return p;
    }

    std::string console() { return host::console_take(); }

    // What attach left in the record: tables and command queues.
    void release_channels() {
        for (int c = 0; c < PCIIDE_MAX_CHANNELS; c++) {
            // Visits every slot, including those a test never used.
            for (int d = 0; d < PCIIDE_MAX_DRIVES; d++) pciide_dma_table_teardown(sc_, c, d);
            // Channels that share a queue release it once.
            struct ata_queue* q = sc_->pciide_channels[c].ata_channel.queue;
            // Later channels holding the same pointer are cleared before the free, so their own
            // turn does not free it again.
            for (int o = c + 1; o < PCIIDE_MAX_CHANNELS; o++)
                if (sc_->pciide_channels[o].ata_channel.queue == q) sc_->pciide_channels[o].ata_channel.queue = nullptr;
            kern_free(q);
            // Leaves no stale pointer, so a test may release the channels itself before TearDown
            // does.
            sc_->pciide_channels[c].ata_channel.queue = nullptr;
        }
    }

    ktest_some_thread thread_;
    // A new fixture object is built for each test, so the fake registers and logs start empty.
    fake_cfg cfg_;
    fake_io io_;
    struct cfdata cf_ = {};
    struct device dev_;
    struct pci_attach_info pa_ = {};
    struct arm32_bus_dma_tag dmat_;
    std::unique_ptr<char[]> storage_;
    struct pciide_softc* sc_ = nullptr;
    struct ata_drive drives_[PCIIDE_MAX_CHANNELS][PCIIDE_MAX_DRIVES] = {};
    int saved_boothowto_ = 0;
    struct consdev* saved_cn_tab_ = nullptr;
    // Pages from buffer(), with their counts, held until TearDown frees them.
    std::vector<std::pair<void*, size_t>> pages_;
};

// Packs a class register: interface 0x8a with revision 2 gives 0x01018a02.
constexpr uint32_t kClassIde(uint32_t interface, uint32_t rev = 0) {
    return (PCI_CLASS_MASS_STORAGE << 24) | (PCI_SUBCLASS_MASS_STORAGE_IDE << 16) | (interface << 8) | rev;
}

}  // namespace
