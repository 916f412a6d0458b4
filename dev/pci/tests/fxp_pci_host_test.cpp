// The i8255x PCI front end on a fake configuration space: the product
// table, the chip generation by product and revision, the register window,
// the power hooks and the configuration registers restored after a power
// transition, and giving up cleanly.
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev/pci/if_fxp_pcivar.h"
#include "dev/pci/tests/fxp_pci_host_doubles.h"
#include "sys/cons.h"
#include "sys/early_cons.h"
#include "sys/errno.h"
#include "sys/pmf.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"

namespace {

using fxp_test::core;

constexpr int FC = FXPF_FLOW_CONTROL, IB = FXPF_INLINE_BUFFERS, MWI = FXPF_MWI, TR = FXPF_RX_CSUM_TRAILER,
              DSO = FXPF_DYN_STANDBY_OFF, OFF = FXPF_OFFLOAD_DESC;

const struct fxp_pci_product* product(uint16_t id) {
    for (const struct fxp_pci_product* p = fxp_pci_products; p->name != nullptr; p++)
        if (p->product == id) return p;
    return nullptr;
}

// ---- Configuration space of one function.
struct fake_fn {
    uint32_t cfg[64] = {};
    // What a base register reads while it is being sized, keyed by its byte offset. A register
    // without an entry reads zero, which tells a PCI driver that no window is there.
    std::map<int, uint32_t> bar_mask;
    std::map<int, bool> sizing;
};
struct fake_cfg {
    fake_fn fn;
    bool intr_establish_fails = false;
    std::vector<std::pair<int (*)(void*), void*>> established;
    std::vector<void*> disestablished;
};
// The chipset hooks ignore their cookie argument and reach the running test's state through this
// pointer, so it is valid only between SetUp and TearDown.
fake_cfg* cfg;
constexpr pcitag_t kTag = 8 << 11;

pcitag_t make_tag(void*, int b, int d, int f) { return (b << 16) | (d << 11) | (f << 8); }
// Undoes make_tag and skips outputs passed as null: 0x4000, the tag of device 8, gives bus 0,
// device 8, function 0.
void decompose_tag(void*, pcitag_t t, int* b, int* d, int* f) {
    if (b) *b = (t >> 16) & 0xff;
    if (d) *d = (t >> 11) & 0x1f;
    if (f) *f = (t >> 8) & 7;
}
int maxdevs(void*, int) { return 32; }
void attach_hook(device_t, device_t, struct pcibus_attach_info*) {}
pcireg_t conf_read(void*, pcitag_t tag, int reg) {
    if (tag != kTag) return 0xffffffffu;
    if (cfg->fn.sizing[reg]) return cfg->fn.bar_mask[reg];
    return cfg->fn.cfg[reg / 4];
}
void conf_write(void*, pcitag_t tag, int reg, pcireg_t v) {
    if (tag != kTag) return;
    // Sizing a base register follows the PCI handshake. Writing all ones only sets the flag, so
    // the stored address survives and reads return the mask; writing any other value clears the
    // flag and is stored. For 0x10 the mask 0xfffff000 inverts to 0xfff, and adding one gives 4096
    // bytes.
    if (reg >= PCI_MAPREG_START && reg < PCI_MAPREG_END) {
        cfg->fn.sizing[reg] = v == 0xffffffffu;
        if (cfg->fn.sizing[reg]) return;
    }
    // The word is stored whole, status half included. A real device clears status bits where ones
    // are written; here a test sees exactly what the front end wrote.
    cfg->fn.cfg[reg / 4] = v;
}
int intr_map(const struct pci_attach_info*, pci_intr_handle_t* ihp) {
    *ihp = 9;
    return 0;
}
const char* intr_string(void*, pci_intr_handle_t, char* buf, size_t len) {
    snprintf(buf, len, "irq 9");
    return buf;
}
int cookie;
void* intr_establish(void*, pci_intr_handle_t, int, int (*func)(void*), void* arg) {
    if (cfg->intr_establish_fails) return nullptr;
    cfg->established.push_back({func, arg});
    return &cookie;
}
void intr_disestablish(void*, void* c) { cfg->disestablished.push_back(c); }

// The initialisers are positional and must follow the member order of struct pci_chipset. Slots
// left null have no function behind them, so a front end that called one would crash the test.
const struct pci_chipset fake_chipset = {
    nullptr, attach_hook, maxdevs, make_tag, decompose_tag, conf_read, conf_write, nullptr,
    intr_map, intr_string, nullptr, intr_establish, intr_disestablish, nullptr, nullptr,
};

// ---- The windows: mapping is all the front end does with them.
constexpr bus_addr_t kMemBase = 0x80001000u;
constexpr bus_addr_t kIoBase = 0x1400;
struct fake_space {
    std::vector<bus_addr_t> mappable = {kMemBase, kIoBase};
    std::vector<std::pair<bus_addr_t, bus_size_t>> maps, unmaps;
};
fake_space* space;
// The handle given back is the bus address itself, which lets unmaps be compared with maps and
// sc_fxp.sh with a base address. A refused address returns before the push, so maps lists
// successes only.
int sp_map(void*, bus_addr_t a, bus_size_t s, int, bus_space_handle_t* hp) {
    if (std::find(space->mappable.begin(), space->mappable.end(), a) == space->mappable.end()) return EINVAL;
    space->maps.push_back({a, s});
    *hp = a;
    return 0;
}
void sp_unmap(void*, bus_space_handle_t h, bus_size_t s) { space->unmaps.push_back({h, s}); }
struct bus_space make_space_tag() {
    struct bus_space t = {};
    t.bs_map = sp_map;
    t.bs_unmap = sp_unmap;
    return t;
}
struct bus_space space_tag = make_space_tag();

using host::capture_cons;

class fxp_pci_fn : public ::testing::Test {
protected:
    void SetUp() override {
        host::reset_machine_state();
        // The recorder is a function-local static that outlives each test, so the calls and the
        // detach_error left by the previous one must be cleared here.
        core() = fxp_test::core_calls{};
        saved_cn_tab_ = cn_tab;
        // Attach messages go to the capturing console, and the console_take below discards
        // whatever it already held, so a test's first take returns only its own output.
        cn_tab = &capture_cons;
        cfg = &cfg_;
        space = &space_;
        strcpy(bus_.dv_xname, "pci0");
        (void)host::console_take();
    }
    void TearDown() override {
        // A null dv_private means there is no registration to drop: it is null until attach()
        // fills it, and tests that end with a failed or detached device null it again. This runs
        // before the fixture's members, storage_ among them, are destroyed.
        if (dev_.dv_private != nullptr) pmf_device_deregister(&dev_);
        cn_tab = saved_cn_tab_;
        cfg = nullptr;
        space = nullptr;
    }

    // An Intel function at device 8: 4 KB of memory at 0x10, 64 bytes of
    // I/O at 0x14; with `pm`, a power capability reporting D0.
    void function(uint16_t product, uint8_t rev, bool pm = false) {
        fake_fn& f = cfg_.fn;
        f = fake_fn{};
        f.cfg[PCI_ID_REG / 4] = 0x8086 | (uint32_t(product) << 16);
        f.cfg[PCI_CLASS_REG / 4] = 0x02000000u | rev;
        f.cfg[PCI_COMMAND_STATUS_REG / 4] = PCI_COMMAND_IO_ENABLE | PCI_COMMAND_MEM_ENABLE;
        f.cfg[0x0c / 4] = 0x00004008u;
        f.cfg[0x10 / 4] = kMemBase;
        f.bar_mask[0x10] = 0xfffff000u;
        f.cfg[0x14 / 4] = kIoBase | PCI_MAPREG_TYPE_IO;
        // The low bit marks an I/O window. With the type bits masked off this is 0xffffffc0, which
        // makes the size 64 bytes.
        f.bar_mask[0x14] = 0xffffffc1u;
        f.cfg[0x18 / 4] = 0x80100000u;
        f.bar_mask[0x18] = 0xfff00000u;
        if (pm) {
            f.cfg[PCI_COMMAND_STATUS_REG / 4] |= 0x00100000u;  // capability list
            // This pointer is followed only with the status bit above set. It leads to the header
            // at 0xdc; the power control register is four bytes further, at 0xe0, and its low two
            // bits give the state.
            f.cfg[0x34 / 4] = 0xdc;
            f.cfg[0xdc / 4] = 0x00220001u;  // power management, last in the list
            f.cfg[0xe0 / 4] = 0;            // D0
        }
    }
    // The id and class are copied out of the configuration space, so function() has to run first.
    // The default flags let the front end use both windows and memory write and invalidate.
    struct pci_attach_info info(int flags = PCIF_IO | PCIF_MEM | PCIF_MWI) {
        struct pci_attach_info pa = {};
        pa.pai_iot = &space_tag;
        pa.pai_memt = &space_tag;
        pa.pai_pc = &fake_chipset;
        pa.pai_flags = flags;
        pa.pai_device = 8;
        pa.pai_tag = kTag;
        pa.pai_id = cfg_.fn.cfg[PCI_ID_REG / 4];
        pa.pai_class = cfg_.fn.cfg[PCI_CLASS_REG / 4];
        return pa;
    }
    // Builds a fresh zeroed driver state and device, then attaches directly without
    // autoconfiguration. The returned pointer aims into storage_, so another attach() in the same
    // test invalidates it.
    struct fxp_pci_state* attach(int flags = PCIF_IO | PCIF_MEM | PCIF_MWI) {
        storage_ = std::make_unique<char[]>(sizeof(struct fxp_pci_state));
        memset(storage_.get(), 0, sizeof(struct fxp_pci_state));
        dev_ = {};
        strcpy(dev_.dv_xname, "fxp0");
        dev_.dv_parent = &bus_;
        dev_.dv_cfattach = &fxp_pci_ca;
        dev_.dv_flags = DEVF_ACTIVE;
        dev_.dv_private = storage_.get();
        struct pci_attach_info pa = info(flags);
        fxp_pci_attach(&bus_, &dev_, &pa);
        return reinterpret_cast<struct fxp_pci_state*>(storage_.get());
    }
    uint32_t& reg(int off) { return cfg_.fn.cfg[off / 4]; }

    fake_cfg cfg_;
    fake_space space_;
    struct device bus_ = {};
    struct device dev_ = {};
    std::unique_ptr<char[]> storage_;
    struct consdev* saved_cn_tab_ = nullptr;
};

}  // namespace

TEST(fxp_pci, the_generation_follows_product_and_revision) {
    struct row {
        uint16_t product;
        int rev;
        bool mwi_ok;
        int flags;
        const char* name;
    };
    // Rows of the same product differ by revision and by mwi_ok. For 0x1229, revisions 3 and 4
    // fall on either side of the i82558 boundary, and revision 7 with mwi_ok false loses just MWI.
    // Products from 0x1031 down get no MWI even with mwi_ok true, and keep their table name at the
    // revisions tried.
    const row rows[] = {
        {0x1229, 1, true, 0, "Intel i8255x Ethernet"},
        {0x1229, 3, true, 0, "Intel i8255x Ethernet"},
        {0x1229, 4, true, FC | IB | MWI, "i82558 Ethernet"},
        {0x1229, 7, false, FC | IB, "i82558 Ethernet"},
        {0x1229, 8, true, FC | IB | MWI | TR | DSO, "i82559 Ethernet"},
        {0x1229, 9, false, FC | IB | TR | DSO, "i82559S Ethernet"},
        {0x1030, 11, true, FC | IB | MWI | TR | DSO, "i82559S Ethernet"},
        {0x1030, 3, true, 0, "Intel InBusiness Ethernet"},
        {0x1229, 12, true, FC | IB | MWI | OFF | DSO, "i82550 Ethernet"},
        {0x1229, 13, false, FC | IB | OFF | DSO, "i82550 Ethernet"},
        {0x1229, 14, true, FC | IB | MWI | OFF | DSO, "i82551 Ethernet"},
        {0x1030, 16, false, FC | IB | OFF | DSO, "i82551 Ethernet"},
        {0x1209, 3, true, FC | IB | DSO | MWI, "Intel i82559ER Ethernet"},
        {0x1209, 13, false, FC | IB | DSO, "Intel i82559ER Ethernet"},
        {0x1209, 16, true, FC | IB | DSO | MWI, "Intel i82551ER Ethernet"},
        {0x1031, 3, true, DSO, "Intel PRO/100 VE Network Controller"},
        {0x1031, 8, true, DSO | FC | IB | TR, "Intel PRO/100 VE Network Controller"},
        {0x1038, 4, true, DSO | FC | IB, "Intel PRO/100 VM Network Controller"},
        {0x2449, 8, true, DSO | FC | IB | TR, "Intel i82562 Ethernet"},
        {0x103b, 8, true, FC | IB | TR, "Intel PRO/100 VM Network Controller with 82562EM/EX PHY"},
        {0x1039, 3, true, 0, "Intel PRO/100 VE Network Controller with 82562ET/EZ PHY"},
        {0x27dc, 7, true, FC | IB, "Intel 82801GB/GR (ICH7) Network Controller"},
        {0x1069, 9, true, FC | IB | TR, "Intel 82801GB 10/100 Network Controller"},
    };
    for (const row& r : rows) {
        const struct fxp_pci_product* p = product(r.product);
        ASSERT_NE(p, nullptr) << std::hex << r.product;
        // Preset to a value no row expects, so a generation call that leaves flags unwritten fails
        // even where the answer is 0.
        int flags = -1;
        const char* name = fxp_pci_generation(p, r.rev, r.mwi_ok, &flags);
        EXPECT_EQ(flags, r.flags) << std::hex << r.product << " rev " << std::dec << r.rev;
        EXPECT_STREQ(name, r.name) << std::hex << r.product << " rev " << std::dec << r.rev;
    }
}

TEST_F(fxp_pci_fn, every_product_matches_and_nothing_else) {
    int rows = 0;
    for (const struct fxp_pci_product* p = fxp_pci_products; p->name != nullptr; p++, rows++) {
        function(p->product, 8);
        struct pci_attach_info pa = info();
        EXPECT_EQ(fxp_pci_match(&bus_, nullptr, &pa), 1) << std::hex << p->product;
    }
    EXPECT_EQ(rows, 43);
    EXPECT_EQ(fxp_pci_products[0].product, 0x10fe);
    EXPECT_EQ(fxp_pci_products[42].product, 0x1069);
    function(0x1000, 8);
    struct pci_attach_info pa = info();
    EXPECT_EQ(fxp_pci_match(&bus_, nullptr, &pa), 0);
    pa.pai_id = 0x122910b7u;  // the product under another vendor
    EXPECT_EQ(fxp_pci_match(&bus_, nullptr, &pa), 0);
}

TEST_F(fxp_pci_fn, an_i82559_attaches_on_its_memory_window_as_bus_master) {
    function(0x1229, 8);
    struct fxp_pci_state* psc = attach();
    EXPECT_EQ(host::console_take(), ": i82559 Ethernet (rev. 0x08)\nfxp0: interrupting at irq 9\n");
    ASSERT_EQ(core().attached.size(), 1u);
    const fxp_test::attach_call& a = core().attached[0];
    EXPECT_EQ(a.sc, &psc->sc_fxp);
    EXPECT_EQ(a.flags, FC | IB | MWI | TR | DSO);
    EXPECT_EQ(a.rev, 8);
    EXPECT_TRUE(a.enabled);
    // No power capability: no hooks.
    EXPECT_EQ(a.enable, nullptr);
    EXPECT_EQ(a.disable, nullptr);
    EXPECT_TRUE(core().disabled.empty());
    // function() sets only the I/O and memory enables, so this bit can only have come from attach.
    EXPECT_NE(reg(PCI_COMMAND_STATUS_REG) & PCI_COMMAND_MASTER_ENABLE, 0u);
    ASSERT_EQ(space_.maps.size(), 1u);
    EXPECT_EQ(space_.maps[0], (std::pair<bus_addr_t, bus_size_t>{kMemBase, 4096}));
    EXPECT_EQ(psc->sc_fxp.mapsize, 4096u);
    ASSERT_EQ(cfg_.established.size(), 1u);
    EXPECT_EQ(cfg_.established[0].first, fxp_intr);
    EXPECT_EQ(cfg_.established[0].second, &psc->sc_fxp);
    EXPECT_EQ(dev_.dv_driver_resume, fxp_pci_resume);
}

TEST_F(fxp_pci_fn, the_io_window_serves_when_memory_cannot) {
    struct row {
        const char* what;
        int flags;
        bool mem_mappable;
    };
    // One row withholds the memory space flag, the other leaves it set but makes sp_map refuse
    // kMemBase; both must end on the 64-byte I/O window.
    for (row r : {row{"no memory space", PCIF_IO, true}, row{"memory map fails", PCIF_IO | PCIF_MEM, false}}) {
        SCOPED_TRACE(r.what);
        function(0x1229, 3);
        space_ = fake_space{};
        if (!r.mem_mappable) space_.mappable = {kIoBase};
        core() = fxp_test::core_calls{};
        struct fxp_pci_state* psc = attach(r.flags);
        ASSERT_EQ(space_.maps.size(), 1u);
        EXPECT_EQ(space_.maps[0], (std::pair<bus_addr_t, bus_size_t>{kIoBase, 64}));
        EXPECT_EQ(psc->sc_fxp.sh, kIoBase);
        EXPECT_EQ(core().attached.size(), 1u);
        EXPECT_EQ(psc->sc_fxp.flags & MWI, 0);
        // The next attach() clears dev_ and frees the old state, so the registration has to go
        // first.
        pmf_device_deregister(&dev_);
    }
    (void)host::console_take();
}

TEST_F(fxp_pci_fn, failures_print_and_leave_nothing_mapped) {
    function(0x1229, 8);
    space_.mappable = {};
    attach();
    EXPECT_EQ(host::console_take(), ": unable to map device registers\n");
    EXPECT_TRUE(core().attached.empty());

    space_ = fake_space{};
    // Now mapping succeeds and the step after it fails, so the window must be handed back: one
    // unmap, and mapsize reset to 0.
    cfg_.intr_establish_fails = true;
    struct fxp_pci_state* psc = attach();
    EXPECT_EQ(host::console_take(), ": i82559 Ethernet (rev. 0x08)\nfxp0: couldn't establish interrupt at irq 9\n");
    EXPECT_TRUE(core().attached.empty());
    EXPECT_EQ(space_.unmaps.size(), 1u);
    EXPECT_EQ(psc->sc_fxp.mapsize, 0u);
    dev_.dv_private = nullptr;
}

TEST_F(fxp_pci_fn, a_power_managed_function_gets_the_enable_hook_and_the_registers_back) {
    function(0x1229, 12, true);
    struct fxp_pci_state* psc = attach();
    ASSERT_EQ(core().attached.size(), 1u);
    EXPECT_EQ(core().attached[0].enable, fxp_pci_enable);
    const uint32_t cmd = reg(PCI_COMMAND_STATUS_REG);
    // A trip through D3: the registers come back as reset leaves them, and
    // the chip reports status of its own.
    for (int off : {0x0c, 0x10, 0x14, 0x18}) reg(off) = 0;
    // The command half is zero and the status half differs from the 0x0010 set up by function().
    // Resume must merge the two: writing the saved word back whole would overwrite the new status,
    // and a bare low half would erase it.
    reg(PCI_COMMAND_STATUS_REG) = 0x02b00000u;
    EXPECT_TRUE(fxp_pci_resume(&dev_, nullptr));
    EXPECT_EQ(reg(PCI_COMMAND_STATUS_REG), 0x02b00000u | (cmd & 0xffff));
    EXPECT_EQ(reg(0x0c), 0x00004008u);
    EXPECT_EQ(reg(0x10), kMemBase);
    EXPECT_EQ(reg(0x14), kIoBase | PCI_MAPREG_TYPE_IO);
    EXPECT_EQ(reg(0x18), 0x80100000u);
    // Wiped again to show that the enable hook restores the registers by itself, not just resume.
    for (int off : {0x0c, 0x10, 0x14, 0x18}) reg(off) = 0;
    EXPECT_EQ(fxp_pci_enable(&psc->sc_fxp), 0);
    EXPECT_EQ(reg(0x10), kMemBase);
    EXPECT_EQ(reg(0x18), 0x80100000u);
}

TEST_F(fxp_pci_fn, detach_releases_only_after_the_core_lets_go) {
    function(0x1229, 8);
    struct fxp_pci_state* psc = attach();
    // While the core refuses, the chip may still interrupt and use its registers, so detach must
    // pass the error on and keep both the handler and the window.
    core().detach_error = EBUSY;
    EXPECT_EQ(fxp_pci_detach(&dev_, 0), EBUSY);
    EXPECT_TRUE(cfg_.disestablished.empty());
    EXPECT_TRUE(space_.unmaps.empty());
    core().detach_error = 0;
    EXPECT_EQ(fxp_pci_detach(&dev_, 0), 0);
    EXPECT_EQ(cfg_.disestablished.size(), 1u);
    ASSERT_EQ(space_.unmaps.size(), 1u);
    EXPECT_EQ(space_.unmaps[0], (std::pair<bus_addr_t, bus_size_t>{kMemBase, 4096}));
    EXPECT_EQ(psc->sc_fxp.mapsize, 0u);
    EXPECT_EQ(dev_.dv_driver_resume, nullptr);
    dev_.dv_private = nullptr;
}
