// The fakes under the Tulip host tests: a configuration space whose BARs
// answer the sizing probe, a register file per function behind both of its
// windows (CSR n at n << regshift) with hooks for the chips' serial ports,
// and functions attached as autoconfiguration would, on one bus.
// Included by one test file per program, inside its own unnamed namespace.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dev/pci/if_tlp_pcivar.h"
#include "dev/pci/tests/tlp_host_doubles.h"
#include "kern/kern_malloc_fault.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/cons.h"
#include "sys/early_cons.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/proplib.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"

namespace {

// ---- Configuration space: one function per tag.

struct fake_fn {
    uint32_t cfg[64] = {};
    std::map<int, uint32_t> bar_mask;
    std::map<int, bool> sizing;
};

struct fake_cfg {
    std::map<pcitag_t, fake_fn> fns;
    bool intr_establish_fails = false;
    std::vector<std::pair<int (*)(void*), void*>> established;
    std::vector<void*> disestablished;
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
pcireg_t conf_read(void*, pcitag_t tag, int reg) {
    auto it = cfg->fns.find(tag);
    if (it == cfg->fns.end()) return 0xffffffffu;
    fake_fn& f = it->second;
    if (f.sizing[reg]) return f.bar_mask[reg];
    return f.cfg[reg / 4];
}
void conf_write(void*, pcitag_t tag, int reg, pcireg_t v) {
    auto it = cfg->fns.find(tag);
    if (it == cfg->fns.end()) return;
    fake_fn& f = it->second;
    if (reg >= PCI_MAPREG_START && reg < PCI_MAPREG_END) {
        f.sizing[reg] = v == 0xffffffffu;
        if (f.sizing[reg]) return;
    }
    f.cfg[reg / 4] = v;
}
int intr_map(const struct pci_attach_info*, pci_intr_handle_t* ihp) {
    *ihp = 9;
    return 0;
}
const char* intr_string(void*, pci_intr_handle_t, char* buf, size_t len) {
    const char text[] = "irq 9";
    if (len < sizeof text) return nullptr;
    memcpy(buf, text, sizeof text);
    return buf;
}
int cookies[8];
void* intr_establish(void*, pci_intr_handle_t, int, int (*func)(void*), void* arg) {
    if (cfg->intr_establish_fails) return nullptr;
    cfg->established.push_back({func, arg});
    return &cookies[cfg->established.size() % 8];
}
void intr_disestablish(void*, void* cookie) { cfg->disestablished.push_back(cookie); }

const struct pci_chipset fake_chipset = {
    nullptr, attach_hook, maxdevs, make_tag, decompose_tag, conf_read, conf_write, nullptr,
    intr_map, intr_string, nullptr, intr_establish, intr_disestablish, nullptr, nullptr,
};

// ---- The register file of one function, reached through either window.

struct fake_csrs {
    int regshift = 3;
    std::map<int, uint32_t> regs;  // by CSR number
    std::function<uint32_t(int csr)> on_read;           // overrides regs when set
    std::function<void(int csr, uint32_t v)> on_write;  // after the store
    std::vector<std::pair<int, uint32_t>> writes;
};

struct fake_space {
    std::map<bus_addr_t, fake_csrs*> windows;  // by base
    std::vector<std::pair<bus_addr_t, bus_size_t>> maps, unmaps;
};
fake_space* space;

fake_csrs* csrs_at(bus_space_handle_t h) {
    auto it = space->windows.find(h);
    return it == space->windows.end() ? nullptr : it->second;
}
int sp_map(void*, bus_addr_t a, bus_size_t s, int, bus_space_handle_t* hp) {
    if (space->windows.find(a) == space->windows.end()) return EINVAL;
    space->maps.push_back({a, s});
    *hp = a;
    return 0;
}
void sp_unmap(void*, bus_space_handle_t h, bus_size_t s) { space->unmaps.push_back({h, s}); }
uint32_t sp_r_4(void*, bus_space_handle_t h, bus_size_t o) {
    fake_csrs* c = csrs_at(h);
    const int csr = static_cast<int>(o >> c->regshift);
    if (c->on_read) return c->on_read(csr);
    return c->regs[csr];
}
void sp_w_4(void*, bus_space_handle_t h, bus_size_t o, uint32_t v) {
    fake_csrs* c = csrs_at(h);
    const int csr = static_cast<int>(o >> c->regshift);
    c->regs[csr] = v;
    c->writes.push_back({csr, v});
    tlp_test::dbl().events.push_back("csr" + std::to_string(csr) + "=" + std::to_string(v));
    if (c->on_write) c->on_write(csr, v);
}
struct bus_space make_tag_() {
    struct bus_space t = {};
    t.bs_map = sp_map;
    t.bs_unmap = sp_unmap;
    t.bs_r_4 = sp_r_4;
    t.bs_w_4 = sp_w_4;
    return t;
}
struct bus_space csr_tag = make_tag_();

using host::capture_cons;

constexpr bus_addr_t io_base(int dev) { return 0x1000 + 0x100 * dev; }
constexpr bus_addr_t mem_base(int dev) { return 0x80000000u + 0x1000 * dev; }

// Functions on one PCI bus, attached through the front end as
// autoconfiguration does: a zeroed state of the attachment's size, the
// device on the driver's unit list.
class TlpFixture : public ::testing::Test {
protected:
    void SetUp() override {
        host::reset_machine_state();
        prop_test_init();
        tlp_test::reset_doubles();
        saved_cn_tab_ = cn_tab;
        cn_tab = &capture_cons;
        cfg = &cfg_;
        space = &space_;
        (void)host::console_take();
        saved_devs_ = tlp_cd.cd_devs;
        saved_ndevs_ = tlp_cd.cd_ndevs;
        tlp_cd.cd_devs = units_;
        tlp_cd.cd_ndevs = kUnits;
        strcpy(bus_.dv_xname, "pci0");
    }
    void TearDown() override {
#ifdef KERNEL_ALLOC_CHECK
        kern_malloc_fail_after = -1;
#endif
        for (int i = kUnits - 1; i >= 0; i--)
            if (units_[i] != nullptr) release(i);
        tlp_cd.cd_devs = saved_devs_;
        tlp_cd.cd_ndevs = saved_ndevs_;
        cn_tab = saved_cn_tab_;
        cfg = nullptr;
        space = nullptr;
    }

    // A function at device dev of the bus with the given identifier,
    // revision and subsystem register; both windows lead to its registers.
    fake_fn& function(int dev, uint16_t vendor, uint16_t product, uint8_t rev, uint32_t subsys = 0) {
        const pcitag_t tag = make_tag(nullptr, 0, dev, 0);
        fake_fn& f = cfg_.fns[tag];
        f = fake_fn{};
        f.cfg[PCI_ID_REG / 4] = vendor | (uint32_t(product) << 16);
        f.cfg[PCI_CLASS_REG / 4] = 0x02000000u | rev;
        f.cfg[PCI_COMMAND_STATUS_REG / 4] = PCI_COMMAND_IO_ENABLE | PCI_COMMAND_MEM_ENABLE;
        f.cfg[PCI_BHLC_REG / 4] = 0x08;
        f.cfg[0x10 / 4] = io_base(dev) | PCI_MAPREG_TYPE_IO;
        f.bar_mask[0x10] = 0xffffff81u;  // 128 bytes of I/O
        f.cfg[0x14 / 4] = mem_base(dev);
        f.bar_mask[0x14] = 0xfffffc00u;  // 1 KB of memory
        f.cfg[0x2c / 4] = subsys;
        auto c = std::make_unique<fake_csrs>();
        space_.windows[io_base(dev)] = c.get();
        space_.windows[mem_base(dev)] = c.get();
        chips_[dev] = std::move(c);
        return f;
    }
    fake_csrs& csrs(int dev) { return *chips_[dev]; }

    struct pci_attach_info attach_info(int dev) {
        const pcitag_t tag = make_tag(nullptr, 0, dev, 0);
        struct pci_attach_info pa = {};
        pa.pai_iot = &csr_tag;
        pa.pai_memt = &csr_tag;
        pa.pai_pc = &fake_chipset;
        pa.pai_flags = PCIF_IO | PCIF_MEM | PCIF_MRL;
        pa.pai_device = dev;
        pa.pai_tag = tag;
        pa.pai_id = cfg_.fns[tag].cfg[PCI_ID_REG / 4];
        pa.pai_class = cfg_.fns[tag].cfg[PCI_CLASS_REG / 4];
        return pa;
    }

    // Attaches the function at dev as unit `unit`; returns its state.
    struct tlp_pci_state* attach(int unit, int dev, prop_dictionary_t props = nullptr) {
        auto& d = devs_[unit];
        d = std::make_unique<struct device>();
        *d = {};
        snprintf(d->dv_xname, sizeof d->dv_xname, "tlp%d", unit);
        d->dv_unit = unit;
        d->dv_parent = &bus_;
        d->dv_cfattach = &tlp_pci_ca;
        d->dv_flags = DEVF_ACTIVE;
        d->dv_properties = props != nullptr ? props : prop_dictionary_create();
        storage_[unit] = std::make_unique<char[]>(sizeof(struct tlp_pci_state));
        memset(storage_[unit].get(), 0, sizeof(struct tlp_pci_state));
        d->dv_private = storage_[unit].get();
        units_[unit] = d.get();
        struct pci_attach_info pa = attach_info(dev);
        tlp_pci_attach(&bus_, d.get(), &pa);
        return state(unit);
    }
    struct tlp_pci_state* state(int unit) { return static_cast<struct tlp_pci_state*>(units_[unit]->dv_private); }
    int detach(int unit) {
        const int rv = tlp_pci_detach(units_[unit], 0);
        if (rv == 0) release(unit);
        return rv;
    }
    // Gone from the unit list, its state freed (as config_detach leaves it).
    void release(int unit) {
        struct tlp_pci_state* psc = state(unit);
        // What a test left attached keeps nothing of its ROM.
        if (devs_[unit] && (psc->pci_flags & TULIP_PCI_SLAVEROM) == 0 && psc->sc_tulip.srom != nullptr &&
            std::find(tlp_test::dbl().detached.begin(), tlp_test::dbl().detached.end(), &psc->sc_tulip) ==
                tlp_test::dbl().detached.end())
            kern_free(psc->sc_tulip.srom);
        prop_object_release(devs_[unit]->dv_properties);
        units_[unit] = nullptr;
        storage_[unit].reset();
        devs_[unit].reset();
    }

    std::string console() { return host::console_take(); }

    static constexpr int kUnits = 4;
    fake_cfg cfg_;
    fake_space space_;
    std::map<int, std::unique_ptr<fake_csrs>> chips_;
    struct device bus_ = {};
    device_t units_[kUnits] = {};
    std::unique_ptr<struct device> devs_[kUnits];
    std::unique_ptr<char[]> storage_[kUnits];
    device_t* saved_devs_ = nullptr;
    int saved_ndevs_ = 0;
    struct consdev* saved_cn_tab_ = nullptr;
};

}  // namespace
