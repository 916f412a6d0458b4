// The aic7xxx PCI front end on a fake configuration space and the fake
// chip: the product table and its multi-function rule, the per-board
// setup, the attach sequence with what a BIOS left, the external SCB
// memory probe, and the PCI bus-error routine.
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev/ic/aic7xxxreg.h"
#include "dev/ic/aic7xxxvar.h"
#include "dev/ic/tests/ahc_fake_chip.h"
#include "dev/pci/ahc_pcivar.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/tests/ahc_pci_host_doubles.h"
#include "emu/dev/eeprom93cx6.h"
#include "kern/tests/ktest_thread.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/cons.h"
#include "sys/malloc.h"
#include "sys/proplib.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"

namespace {

using ahc_test::core;
using ahc_test::FakeChip;

// ---- Configuration space of one function.
struct fake_cfg {
    uint32_t cfg[64] = {};
    bool sizing[2] = {};
    uint32_t bar_mask[2] = {0xffffff01u, 0xfffff000u};  // 256 bytes of I/O, 4 KB of memory
    std::vector<std::pair<int, uint32_t>> writes;
    bool intr_fails = false;
    std::vector<std::pair<int (*)(void*), void*>> established;
};
fake_cfg* cfg;

pcitag_t make_tag(void*, int b, int d, int f) { return (b << 16) | (d << 11) | (f << 8); }
void decompose_tag(void*, pcitag_t t, int* b, int* d, int* f) {
    if (b) *b = (t >> 16) & 0xff;
    if (d) *d = (t >> 11) & 0x1f;
    if (f) *f = (t >> 8) & 7;
}
int maxdevs(void*, int) { return 32; }
void attach_hook(device_t, device_t, struct pcibus_attach_info*) {}
int bar_of(int reg) { return reg == 0x10 ? 0 : reg == 0x14 ? 1 : -1; }
pcireg_t conf_read(void*, pcitag_t, int reg) {
    const int b = bar_of(reg);
    if (b >= 0 && cfg->sizing[b]) return cfg->bar_mask[b];
    return cfg->cfg[reg / 4];
}
void conf_write(void*, pcitag_t, int reg, pcireg_t v) {
    const int b = bar_of(reg);
    if (b >= 0) {
        cfg->sizing[b] = v == 0xffffffffu;
        if (cfg->sizing[b]) return;
    }
    cfg->writes.push_back({reg, v});
    cfg->cfg[reg / 4] = v;
}
int intr_map(const struct pci_attach_info*, pci_intr_handle_t* ihp) {
    *ihp = 11;
    return 0;
}
const char* intr_string(void*, pci_intr_handle_t, char* buf, size_t len) {
    snprintf(buf, len, "irq 11");
    return buf;
}
int cookie;
void* intr_establish(void*, pci_intr_handle_t, int, int (*func)(void*), void* arg) {
    if (cfg->intr_fails) return nullptr;
    cfg->established.push_back({func, arg});
    return &cookie;
}
void intr_disestablish(void*, void*) {}
const struct pci_chipset fake_chipset = {
    nullptr, attach_hook, maxdevs, make_tag, decompose_tag, conf_read, conf_write, nullptr,
    intr_map, intr_string, nullptr, intr_establish, intr_disestablish, nullptr, nullptr,
};

constexpr bus_addr_t kIoBase = 0x2000, kMemBase = 0x80004000u;

int space_map(void*, bus_addr_t a, bus_size_t, int, bus_space_handle_t* hp) {
    *hp = a;
    return 0;
}

// The function, the chip and the device an attach works on.
class ahc : public ::testing::Test {
protected:
    void SetUp() override {
        host::reset_machine_state();
        core() = ahc_test::core_calls{};
        saved_ = cn_tab;
        cn_tab = &host::capture_cons;
        cfg = &cfg_;
        // The chip's tag, with a map routine so the BARs can be mapped.
        struct ahc_adapter_state probe = {};
        chip_.attach(&probe);
        space_ = *probe.tag;
        space_.bs_map = space_map;
        strcpy(bus_.dv_xname, "pci0");
        prop_test_init();
        props_ = prop_dictionary_create();
        (void)host::console_take();
    }
    void TearDown() override {
        cn_tab = saved_;
        cfg = nullptr;
        prop_object_release(props_);
        if (adapter() != nullptr && adapter()->seep_config != nullptr) kern_free(adapter()->seep_config);
    }

    // A function with both windows, as a BIOS-less boot finds it.
    void function(uint32_t id, uint32_t subid, uint8_t rev, uint32_t devconfig = AHC_REXTVALID) {
        cfg_.cfg[PCI_ID_REG / 4] = id;
        cfg_.cfg[PCI_CLASS_REG / 4] = 0x01000000u | rev;
        cfg_.cfg[PCI_COMMAND_STATUS_REG / 4] = PCI_COMMAND_IO_ENABLE | PCI_COMMAND_MEM_ENABLE | 0x00400000u;
        cfg_.cfg[PCI_BHLC_REG / 4] = 0x00002008u;
        cfg_.cfg[0x10 / 4] = kIoBase | PCI_MAPREG_TYPE_IO;
        cfg_.cfg[0x14 / 4] = kMemBase;
        cfg_.cfg[0x2c / 4] = subid;
        cfg_.cfg[AHC_PCI_DEVCONFIG / 4] = devconfig;
    }

    struct ahc_adapter_state* attach(int device = 8, int function = 0) {
        storage_ = std::make_unique<struct ahc_adapter_state>();
        memset(storage_.get(), 0, sizeof *storage_);
        dev_ = {};
        strcpy(dev_.dv_xname, "ahc0");
        dev_.dv_parent = &bus_;
        dev_.dv_cfattach = &ahc_pci_ca;
        dev_.dv_flags = DEVF_ACTIVE;
        dev_.dv_private = storage_.get();
        dev_.dv_properties = props_;
        struct pci_attach_info pa = {};
        pa.pai_iot = &space_;
        pa.pai_memt = &space_;
        pa.pai_pc = &fake_chipset;
        pa.pai_flags = PCIF_IO | PCIF_MEM;
        pa.pai_device = device;
        pa.pai_function = function;
        pa.pai_tag = make_tag(nullptr, 0, device, function);
        pa.pai_id = cfg_.cfg[PCI_ID_REG / 4];
        pa.pai_class = cfg_.cfg[PCI_CLASS_REG / 4];
        ahc_pci_attach(&bus_, &dev_, &pa);
        return storage_.get();
    }
    struct ahc_adapter_state* adapter() { return storage_.get(); }
    uint32_t devconfig() const { return cfg_.cfg[AHC_PCI_DEVCONFIG / 4]; }

    ktest_some_thread thread_;  // the property dictionary's pool may sleep
    fake_cfg cfg_;
    FakeChip chip_{16};
    struct bus_space space_ = {};
    struct device bus_ = {};
    struct device dev_ = {};
    prop_dictionary_t props_ = nullptr;
    std::unique_ptr<struct ahc_adapter_state> storage_;
    struct consdev* saved_ = nullptr;
};

struct ident_case {
    uint32_t id, subid;
    unsigned func;
    const char* name;  // nullptr: no match
};

TEST_F(ahc, pci_ident_rows) {
    const ident_case cases[] = {
        {0x81789004, 0x00000000, 0, "Adaptec 2940 Ultra SCSI adapter"},
        {0x81789004, 0x12345678, 0, "Adaptec 2940 Ultra SCSI adapter"},  // the subsystem is masked out
        {0x71789004, 0x00000000, 0, "Adaptec 2940 SCSI adapter"},
        {0x71789004, 0x00000001, 0, nullptr},  // row 6 wants an exact match, and no family row takes 0x7178
        {0x70789004, 0x00000001, 0, "Adaptec aic7870 SCSI adapter"},
        {0x50789004, 0x78509004, 0, "Adaptec 2902/04/10/15/20/30C SCSI adapter"},
        {0x50789004, 0x00000000, 0, "Adaptec aic7850 SCSI adapter"},
        {0x00109005, 0xa1809005, 0, "Adaptec 2940 Ultra2 SCSI adapter"},
        {0x001f9005, 0x00009005, 0, "Adaptec aic7890/91 Ultra2 SCSI adapter"},
        {0x00809005, 0xe2a00e11, 0, "Adaptec (Compaq OEM) 29160 Ultra160 SCSI adapter"},
        {0x789f9004, 0x78939004, 0, "Adaptec aic7895 Ultra SCSI adapter (ARO)"},
        {0x78959004, 0x78929004, 1, "Adaptec 3940A Ultra SCSI adapter"},  // 0x9004 boards: no function rule
        {0x10789004, 0x00000000, 0, "Adaptec aic7810 RAID memory controller"},
        // Row 21: device numbers ending in 5 are not ours, before the
        // family rows that would take them.
        {0x00059005, 0x00000000, 0, nullptr},
        {0x00159005, 0x00000000, 0, nullptr},
        {0x00859005, 0x00000000, 0, nullptr},
        {0x00c59005, 0xf6209005, 0, nullptr},
        // The second function of a 0x9005 card needs the multi-function bit.
        {0x00509005, 0xf5009005, 1, "Adaptec 3950B Ultra2 SCSI adapter"},   // 0xf500 has it
        {0x00509005, 0x25009005, 1, nullptr},                               // 0x2500 lacks it
        {0x00509005, 0x25009005, 0, "Adaptec aic7896/97 Ultra2 SCSI adapter"},  // function 0 is always used
        {0x00509005, 0x25029005, 1, "Adaptec aic7896/97 Ultra2 SCSI adapter"},  // subsystem type 2: no rule
        {0x00509005, 0x00509005, 1, "Adaptec aic7896/97 Ultra2 SCSI adapter"},  // subsystem = device: no rule
        {0x00509005, 0x25000e11, 1, "Adaptec aic7896/97 Ultra2 SCSI adapter"},  // another subsystem vendor
        {0x00509005, 0x25019005, 2, nullptr},                                // low-cost card
        {0x00519005, 0x25019005, 2, "Adaptec aic7896/97 Ultra2 SCSI adapter"},  // device type 1: no rule
        {0x00539005, 0x2500ffff, 1, "Adaptec aic7896/97 Ultra2 SCSI adapter"},
        {0x12341000, 0x00000000, 0, nullptr},
        {0x00009004, 0x00000000, 0, nullptr},
    };
    for (const ident_case& c : cases) {
        const struct ahc_pci_identity* row = ahc_find_pci_device(c.id, c.subid, c.func);
        SCOPED_TRACE(testing::Message() << std::hex << c.id << "/" << c.subid << " function " << c.func);
        if (c.name == nullptr) {
            EXPECT_EQ(row, nullptr) << (row ? row->name : "");
        } else {
            ASSERT_NE(row, nullptr);
            EXPECT_STREQ(row->name, c.name);
            EXPECT_NE(row->setup, nullptr);
        }
    }
    // Exactly the exclusion row goes without a name and a setup function.
    int unnamed = 0;
    for (const struct ahc_pci_identity& row : ahc_pci_ident_table)
        if (row.name == nullptr) {
            unnamed++;
            EXPECT_EQ(row.setup, nullptr);
            EXPECT_EQ(&row - ahc_pci_ident_table, 21);
        }
    EXPECT_EQ(unnamed, 1);
}

struct setup_case {
    uint32_t id, subid;
    int device, function, rev;
    unsigned chip;
    uint32_t features, bugs, flags;
    char channel;
    const char* message;  // printed by the setup, or ""
};

TEST_F(ahc, pci_setup_by_board) {
    const setup_case cases[] = {
        // aic7880 revisions: the older one has the cache-line and MWI bugs.
        {0x81789004, 0, 8, 0, 0, AHC_AIC7880, 0x20001, 0x25, 0, 'A', ""},
        {0x81789004, 0, 8, 0, 1, AHC_AIC7880, 0x20001, 0x11, 0, 'A', ""},
        {0x87789004, 0, 8, 0, 1, AHC_AIC7880, 0x20001, 0x11, AHC_INT50_SPEEDFLEX, 'A', ""},
        // 3940: one chip per channel behind a bridge, by device number.
        {0x72789004, 0, 4, 0, 0, AHC_AIC7870, 0x20000, 0x25, 0, 'A', ""},
        {0x72789004, 0, 5, 0, 0, AHC_AIC7870, 0x20000, 0x25, 0, 'B', ""},
        {0x72789004, 0, 6, 0, 0, AHC_AIC7870, 0x20000, 0x25, 0, 'A',
         "adapter at unexpected slot 6\nunable to map to a channel\n"},
        {0x82789004, 0, 5, 0, 1, AHC_AIC7880, 0x20001, 0x11, 0, 'B', ""},
        {0x73789004, 0, 12, 0, 0, AHC_AIC7870, 0x20000, 0x25, AHC_LARGE_SEEPROM, 'C', ""},
        {0x83789004, 0, 8, 0, 1, AHC_AIC7880, 0x20001, 0x11, AHC_LARGE_SEEPROM, 'B', ""},
        {0x76789004, 0, 7, 0, 0, AHC_AIC7870, 0x20000, 0x25, AHC_LARGE_SEEPROM, 'D', ""},
        {0x60759004, 0, 8, 0, 1, AHC_AIC7860, 0xb0101, 0x35, 0, 'A', ""},
        {0x50789004, 0, 8, 0, 0, AHC_AIC7850, 0x30101, 0x25, 0, 'A', ""},
        {0x00109005, 0xa1809005, 8, 0, 0, AHC_AIC7890, 0x256f2, 0x06, AHC_NEWEEPROM_FMT, 'A', ""},
        {0x00109005, 0xa1809005, 8, 0, 1, AHC_AIC7890, 0x256f2, 0x00, AHC_NEWEEPROM_FMT, 'A', ""},
        {0x00809005, 0xe2a09005, 8, 0, 0, AHC_AIC7892, 0x3def2, 0x40, AHC_NEWEEPROM_FMT, 'A', ""},
        // Dual chips: function 1 drives channel B.
        {0x78959004, 0x78929004, 8, 1, 3, AHC_AIC7895, 0x36031, 0x35, AHC_NEWEEPROM_FMT, 'B', ""},
        {0x78959004, 0x78929004, 8, 0, 4, AHC_AIC7895C, 0x36231, 0x15, AHC_NEWEEPROM_FMT, 'A', ""},
        {0x00509005, 0xf5009005, 8, 1, 0, AHC_AIC7896, 0x276f2, 0x08, AHC_NEWEEPROM_FMT, 'B', ""},
        {0x00c09005, 0xf6209005, 8, 1, 0, AHC_AIC7899, 0x3fef2, 0x40, AHC_NEWEEPROM_FMT, 'B', ""},
        {0x00809005, 0x62209005, 8, 0, 0, AHC_AIC7899, 0xbfef2, 0x40, AHC_NEWEEPROM_FMT, 'A', ""},
    };
    for (const setup_case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id << "/" << c.subid << " device " << std::dec << c.device
                                        << " rev " << c.rev);
        const struct ahc_pci_identity* row = ahc_find_pci_device(c.id, c.subid, c.function);
        ASSERT_NE(row, nullptr);
        struct pci_attach_info pa = {};
        pa.pai_pc = &fake_chipset;
        pa.pai_device = c.device;
        pa.pai_function = c.function;
        pa.pai_class = 0x01000000u | c.rev;
        struct ahc_adapter_state ahc = {};
        EXPECT_EQ(row->setup(&pa, &ahc), 0);
        EXPECT_EQ(ahc.chip & AHC_CHIPID_MASK, c.chip);
        EXPECT_EQ(ahc.features, c.features);
        EXPECT_EQ(ahc.bugs, c.bugs);
        EXPECT_EQ(ahc.flags, c.flags);
        EXPECT_EQ(ahc.channel, c.channel);
        EXPECT_EQ(host::console_take(), c.message);
    }
}

TEST_F(ahc, pci_older_aic7895_turns_on_write_invalidate) {
    cfg_.cfg[PCI_COMMAND_STATUS_REG / 4] = 0x02900007u;
    struct pci_attach_info pa = {};
    pa.pai_pc = &fake_chipset;
    pa.pai_class = 0x01000003u;
    struct ahc_adapter_state ahc = {};
    ahc_find_pci_device(0x78959004, 0x78919004, 0)->setup(&pa, &ahc);
    EXPECT_EQ(cfg_.cfg[PCI_COMMAND_STATUS_REG / 4], 0x02900017u);
    cfg_.cfg[PCI_COMMAND_STATUS_REG / 4] = 0x02900007u;
    pa.pai_class = 0x01000004u;
    ahc_find_pci_device(0x78959004, 0x78919004, 0)->setup(&pa, &ahc);
    EXPECT_EQ(cfg_.cfg[PCI_COMMAND_STATUS_REG / 4], 0x02900007u);
}

using Calls = std::vector<std::string>;
using reg_write_t = std::pair<unsigned, unsigned>;

// A 2940UW the BIOS never woke: the core is called in order, the chip is
// reached through memory space, and with no EEPROM the defaults are ours.
TEST_F(ahc, pci_attach_without_bios_or_eeprom) {
    function(0x81789004, 0, 1);
    chip_.regs[HCNTRL] = 0x40;  // powered down
    chip_.hcntrl = 0x40;
    struct ahc_adapter_state* a = attach();
    const std::string out = host::console_take();
    EXPECT_NE(out.find(": Adaptec 2940 Ultra SCSI adapter\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ahc0: interrupting at irq 11\n"), std::string::npos) << out;
    EXPECT_EQ(core().calls, (Calls{"intr_disable", "softc_init", "reset", "init", "attach"}));
    EXPECT_EQ(a->tag, &space_);
    EXPECT_EQ(a->bsh, kMemBase);
    EXPECT_EQ(a->chip, unsigned(AHC_AIC7880 | AHC_PCI));
    EXPECT_EQ(a->bus_intr, &ahc_pci_intr);
    EXPECT_EQ(a->bd.dev, 8);
    EXPECT_EQ(a->bd.class_reg & 0xff, 1u);
    EXPECT_TRUE(devconfig() & AHC_PCIERRGENDIS);
    EXPECT_TRUE(cfg_.cfg[PCI_COMMAND_STATUS_REG / 4] & PCI_COMMAND_MASTER_ENABLE);
    // Defaults: ID 7, termination on, bus reset and parity.
    EXPECT_EQ(core().init_our_id, 7);
    EXPECT_EQ(chip_.regs[SCSICONF], 0x67);
    EXPECT_TRUE(core().init_flags & AHC_USEDEFAULTS);
    EXPECT_TRUE(core().init_flags & AHC_TERM_ENB_A);
    EXPECT_TRUE(core().init_flags & AHC_PAGESCBS);
    EXPECT_TRUE(core().init_features & AHC_ULTRA);
    EXPECT_EQ(a->seep_config, nullptr);
    EXPECT_EQ(a->pci_cachesize, 32);
    EXPECT_EQ(chip_.regs[DSCOMMAND0] & (CACHETHEN | MPARCKEN), CACHETHEN | MPARCKEN);
    EXPECT_EQ(chip_.regs[DFF_THRSH_OLD], DFF_THRSH_OLD_VALUE);
    // The interrupt goes to the core's routine with the adapter.
    ASSERT_EQ(cfg_.established.size(), 1u);
    EXPECT_EQ(cfg_.established[0].second, a);
    EXPECT_EQ(cfg_.established[0].first(cfg_.established[0].second), 1);
    EXPECT_EQ(core().intr_calls, 1);
}

// A BIOS that ran the bus leaves its ID and sequence register; with no
// EEPROM its settings are kept.
TEST_F(ahc, pci_left_over_bios_settings) {
    for (bool target_defaults : {false, true}) {
        SCOPED_TRACE(target_defaults);
        core() = ahc_test::core_calls{};
        prop_dictionary_set_bool(props_, "aic7xxx-use-target-defaults", target_defaults);
        function(0x81789004, 0, 1);
        chip_.regs[SCSIID] = 0x36;  // ID 6
        chip_.regs[SCSISEQ] = ENSELI | ENRSELI;
        chip_.regs[SXFRCTL1] = 0;
        attach();
        const std::string out = host::console_take();
        EXPECT_NE(out.find("ahc0: Using left over BIOS settings\n"), std::string::npos) << out;
        EXPECT_EQ(chip_.regs[SCSICONF], 6 | RESET_SCSI | ENSPCHK);
        EXPECT_EQ(core().init_our_id, 6);
        EXPECT_FALSE(core().init_flags & AHC_USEDEFAULTS);
        EXPECT_TRUE(core().init_flags & AHC_BIOS_ENABLED);
        EXPECT_FALSE(core().init_flags & AHC_TERM_ENB_A);  // the BIOS left termination power off
        EXPECT_EQ((core().init_flags & AHC_USETARGETDEFAULTS) != 0, target_defaults);
    }
}

// A chip the BIOS never set up (the reset finds it fresh) gets the
// defaults even with a sequence register set.
TEST_F(ahc, pci_fresh_chip_ignores_the_sequence_register) {
    function(0x81789004, 0, 1);
    chip_.regs[SCSIID] = 0x36;
    chip_.regs[SCSISEQ] = ENSELI;
    core().reset_sets_flags = AHC_NO_BIOS_INIT;
    attach();
    EXPECT_EQ(host::console_take().find("Using left over BIOS settings"), std::string::npos);
    EXPECT_EQ(core().init_our_id, 7);
    EXPECT_EQ(chip_.regs[SCSICONF], 0x67);
    EXPECT_TRUE(core().init_flags & AHC_USEDEFAULTS);
    EXPECT_TRUE(core().init_flags & AHC_TERM_ENB_A);
}

// With settings in the EEPROM the adapter keeps them and its image.
TEST_F(ahc, pci_attach_with_eeprom_settings) {
    std::vector<uint16_t> words(64, 0xffff);
    // Block A: ID 3, every target synchronous with disconnection.
    for (int t = 0; t < 16; t++) words[t] = 0x18;
    words[16] = 0x04;
    words[17] = 0x51;
    words[18] = 3;
    words[19] = 16;
    for (int i = 20; i < 31; i++) words[i] = 0;
    unsigned sum = 0;
    for (int i = 0; i < 31; i++) sum += words[i];
    words[31] = static_cast<uint16_t>(sum);
    emu::Eeprom93cx6 rom(words, 6);
    uint8_t seectl = 0;
    chip_.on_read = [&](unsigned reg) -> int {
        if (reg != SEECTL) return -1;
        return (seectl & 0x2e) | (seectl & SEEMS ? SEERDY : 0) | (rom.data_out() ? SEEDI : 0);
    };
    chip_.on_write = [&](unsigned reg, uint8_t v) {
        if (reg != SEECTL) return;
        seectl = v;
        rom.set_pins(v & SEECS, v & SEECK, v & SEEDO);
    };
    function(0x81789004, 0, 1);
    chip_.regs[SCSISEQ] = ENSELI;
    attach();
    EXPECT_EQ(host::console_take().find("Using left over BIOS settings"), std::string::npos);
    EXPECT_EQ(core().init_our_id, 3);
    EXPECT_EQ(chip_.regs[SCSICONF], 3 | RESET_SCSI | ENSPCHK);
    EXPECT_FALSE(core().init_flags & AHC_USEDEFAULTS);
    EXPECT_TRUE(core().init_flags & AHC_BIOS_ENABLED);
    ASSERT_NE(adapter()->seep_config, nullptr);
    EXPECT_EQ(adapter()->seep_config[18], 3);
    chip_.on_read = nullptr;
    chip_.on_write = nullptr;
}

// Ultra timing needs the external resistor, unless the property says the
// board has it anyway.
TEST_F(ahc, pci_ultra_needs_the_resistor) {
    struct row {
        uint32_t devconfig;
        int override;  // -1: property absent
        bool ultra;
    } rows[] = {{AHC_REXTVALID, -1, true}, {0, -1, false}, {0, 0, false}, {0, 1, true}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "devconfig " << r.devconfig << " override " << r.override);
        core() = ahc_test::core_calls{};
        prop_dictionary_remove(props_, "aic7xxx-override-ultra");
        if (r.override >= 0) prop_dictionary_set_bool(props_, "aic7xxx-override-ultra", r.override != 0);
        function(0x81789004, 0, 1, r.devconfig);
        attach();
        EXPECT_EQ((core().init_features & AHC_ULTRA) != 0, r.ultra);
    }
}

TEST_F(ahc, pci_failures_free_the_adapter) {
    // A RAID controller is refused by its setup: no core call at all.
    function(0x10789004, 0, 0);
    attach();
    EXPECT_NE(host::console_take().find("ahc0: RAID functionality unsupported\n"), std::string::npos);
    EXPECT_TRUE(core().calls.empty());

    // Neither window decodes.
    core() = ahc_test::core_calls{};
    function(0x81789004, 0, 1);
    cfg_.bar_mask[0] = cfg_.bar_mask[1] = 0;
    attach();
    EXPECT_NE(host::console_take().find(": unable to map registers\n"), std::string::npos);
    EXPECT_TRUE(core().calls.empty());
    cfg_.bar_mask[0] = 0xffffff01u;
    cfg_.bar_mask[1] = 0xfffff000u;

    struct row {
        int ahc_test::core_calls::*error;
        Calls calls;
    } rows[] = {
        {&ahc_test::core_calls::softc_init_error, {"intr_disable", "softc_init", "free"}},
        {&ahc_test::core_calls::reset_error, {"intr_disable", "softc_init", "reset", "free"}},
        {&ahc_test::core_calls::init_error, {"intr_disable", "softc_init", "reset", "init", "free"}},
    };
    for (const row& r : rows) {
        core() = ahc_test::core_calls{};
        core().*r.error = 12;
        attach();
        EXPECT_EQ(core().calls, r.calls);
    }
    core() = ahc_test::core_calls{};
    cfg_.intr_fails = true;
    attach();
    EXPECT_EQ(core().calls, (Calls{"intr_disable", "softc_init", "reset", "free"}));
    EXPECT_NE(host::console_take().find("ahc0: couldn't establish interrupt at irq 11\n"), std::string::npos);
}

// External SCB memory: each step is kept only when the probe agrees.
TEST_F(ahc, pci_external_scb_ram) {
    struct row {
        uint32_t id, subid;
        uint32_t devconfig;
        uint8_t dscommand0;
        int slots;           // what the memory holds at 32 bytes per SCB
        bool parity_ok;      // reads with parity checking raise no error
        bool fast_ok;        // fast timing keeps every slot
        const char* message;
        bool btt;
    } rows[] = {
        // aic7870 (2940): the RAM bits in the device configuration.
        {0x71789004, 0, AHC_MPORTMODE | AHC_RAMPSM, 0, 255, true, true,
         "ahc0: External SRAM, fast access, parity checking enabled, 32bytes/SCB\n", false},
        {0x71789004, 0, AHC_MPORTMODE | AHC_RAMPSM, 0, 255, false, false, "ahc0: External SRAM, slow access, 32bytes/SCB\n",
         false},
        {0x71789004, 0, AHC_MPORTMODE | AHC_RAMPSM, 0, 0, true, true, nullptr, false},
        {0x71789004, 0, AHC_RAMPSM, 0, 255, true, true, nullptr, false},  // not single-user port
        // aic7895: never external.
        {0x78959004, 0x78919004, AHC_MPORTMODE | AHC_RAMPSM, 0, 255, true, true, nullptr, false},
        // aic7890: the RAM bit in DSCOMMAND0; 64-byte SCBs.
        {0x00109005, 0xa1809005, AHC_MPORTMODE, RAMPS, 128, true, true,
         "ahc0: External SRAM, fast access, parity checking enabled, 64bytes/SCB\n", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.id << " devconfig " << r.devconfig);
        core() = ahc_test::core_calls{};
        function(r.id, r.subid, 4, r.devconfig | AHC_REXTVALID);
        chip_.regs[DSCOMMAND0] = r.dscommand0;
        // The memory as the probe sees it under the configuration written.
        core().probe_scbs = [&](struct ahc_adapter_state* a) {
            const uint32_t dc = devconfig();
            const bool u2 = (a->features & AHC_ULTRA2) != 0;
            const bool enabled = u2 ? (chip_.regs[DSCOMMAND0] & INTSCBRAMSEL) == 0 : (dc & AHC_SCBRAMSEL) == 0;
            if (!enabled) return 16;
            const bool fast = !u2 && (dc & AHC_EXTSCBTIME) == 0;
            const bool large = u2 ? (chip_.regs[DSCOMMAND0] & USCBSIZE32) == 0 : (dc & AHC_SCBSIZE32) == 0;
            if ((dc & AHC_EXTSCBPEN) && !r.parity_ok) {
                chip_.intstat |= BRKADRINT;
                chip_.error |= MPARERR;
            }
            int n = r.slots;
            if (fast && !r.fast_ok) n /= 2;
            (void)large;  // the memory holds as many 64-byte SCBs
            return n;
        };
        attach();
        const std::string out = host::console_take();
        if (r.message != nullptr)
            EXPECT_NE(out.find(r.message), std::string::npos) << out;
        else
            EXPECT_EQ(out.find("External SRAM"), std::string::npos) << out;
        EXPECT_EQ((core().init_flags & AHC_SCB_BTT) != 0, r.btt);
        // What the driver leaves configured.
        const bool used = r.message != nullptr;
        if (adapter()->features & AHC_ULTRA2) {
            EXPECT_EQ((chip_.regs[DSCOMMAND0] & INTSCBRAMSEL) == 0, used);
            EXPECT_EQ((core().init_flags & AHC_LSCBS_ENABLED) != 0, used);
        } else if (strstr(out.c_str(), "ahc0: External") != nullptr) {
            EXPECT_EQ((devconfig() & AHC_SCBRAMSEL) == 0, used);
            EXPECT_EQ((devconfig() & AHC_EXTSCBPEN) != 0, r.parity_ok);
            EXPECT_EQ((devconfig() & AHC_EXTSCBTIME) == 0, r.fast_ok);
        }
        if (r.slots == 0) {
            EXPECT_NE(devconfig() & AHC_SCBRAMSEL, 0u);
        }
        EXPECT_EQ(chip_.regs[SEQCTL] == (PERRORDIS | FAILDIS),
                  std::find(core().calls.begin(), core().calls.end(), "probe_scbs") != core().calls.end());
        chip_.intstat = 0;
        chip_.error = 0;
        chip_.regs[SEQCTL] = 0;
    }
}

// The cache-line size the download constants use.  A chip with the PCI 2.1
// retry bug must not see a one-word line: that size goes, the latency
// timer stays.
TEST_F(ahc, pci_cache_line_size) {
    struct row {
        uint32_t id;
        uint8_t rev;
        uint32_t bhlc;
        int cachesize;
        uint32_t bhlc_after;
    } rows[] = {
        {0x81789004, 1, 0x00002008u, 32, 0x00002008u},
        {0x81789004, 1, 0x00004001u, 0, 0x00004000u},  // retry bug, 4 bytes
        {0x81789004, 0, 0x00004001u, 4, 0x00004001u},  // revision 0 lacks that bug
    };
    for (const row& r : rows) {
        core() = ahc_test::core_calls{};
        function(r.id, 0, r.rev);
        cfg_.cfg[PCI_BHLC_REG / 4] = r.bhlc;
        struct ahc_adapter_state* a = attach();
        EXPECT_EQ(a->pci_cachesize, r.cachesize);
        EXPECT_EQ(cfg_.cfg[PCI_BHLC_REG / 4], r.bhlc_after);
    }
}

// DT chips leave the alternate mode with the option and CRC settings made.
TEST_F(ahc, pci_dt_chip_options) {
    function(0x00809005, 0xe2a09005, 0);
    chip_.clear_log();
    attach();
    std::vector<reg_write_t> seen;
    for (const auto& w : chip_.writes)
        if (w.reg == SFUNCT || w.reg == OPTIONMODE || w.reg == CRCCONTROL1) seen.push_back({w.reg, w.value});
    EXPECT_EQ(seen, (std::vector<reg_write_t>{{SFUNCT, ALT_MODE}, {OPTIONMODE, 0x5b}, {SFUNCT, 0}, {CRCCONTROL1, 0x78}}));
    EXPECT_EQ(chip_.regs[DFF_THRSH], DFF_THRSH_VALUE);
    EXPECT_EQ(chip_.regs[DSCOMMAND0] & DPARCKEN, 0);  // no data parity check on Ultra2-class chips
}

// The bus-error routine reports the latched PCI status bits and clears them.
TEST_F(ahc, pci_bus_error_routine) {
    function(0x81789004, 0, 1);
    struct ahc_adapter_state* a = attach();
    (void)host::console_take();
    chip_.seqaddr = 0x123;
    chip_.hcntrl = PAUSE;

    chip_.error = DPARERR;
    EXPECT_EQ(ahc_pci_intr(a), 0);
    EXPECT_EQ(host::console_take(), "");

    chip_.error = PCIERRSTAT;
    cfg_.cfg[PCI_COMMAND_STATUS_REG / 4] = 0xa1000007u;
    cfg_.writes.clear();
    chip_.clear_log();
    EXPECT_EQ(ahc_pci_intr(a), 1);
    EXPECT_EQ(host::console_take(),
              "ahc0: PCI error Interrupt at seqaddr = 0x123\n"
              "ahc0: Data Parity Error Detected during address or write data phase\n"
              "ahc0: Received a Master Abort\n"
              "ahc0: Data Parity Error has been reported via PERR#\n");
    ASSERT_EQ(cfg_.writes.size(), 1u);
    EXPECT_EQ(cfg_.writes[0], (std::pair<int, uint32_t>{PCI_COMMAND_STATUS_REG, 0xa1000007u}));
    EXPECT_EQ(chip_.written(CLRINT), std::vector<uint8_t>{CLRPARERR});
    EXPECT_EQ(chip_.unpauses, 1);

    chip_.error = PCIERRSTAT;
    cfg_.cfg[PCI_COMMAND_STATUS_REG / 4] = 0x02000007u;
    chip_.clear_log();
    EXPECT_EQ(ahc_pci_intr(a), 1);
    EXPECT_EQ(host::console_take(),
              "ahc0: PCI error Interrupt at seqaddr = 0x123\n"
              "ahc0: Latched PCIERR interrupt with no status bits set\n");
    EXPECT_TRUE(chip_.written(CLRINT).empty());
}

}  // namespace
