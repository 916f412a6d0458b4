// One PCI function at device 8 of bus 0 for the network drivers' host
// tests: BAR 0 an I/O window, BAR 1 a memory window, each answering the
// sizing probe with its size (absent when 0); interrupts and window maps
// recorded so a test can see what an attach took and gave back.
// Included by one test file per program, inside its own unnamed namespace.
#pragma once

#include <stdio.h>

#include <utility>
#include <vector>

#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "sys/bus.h"
#include "sys/device.h"

namespace {

struct fake_function {
    uint32_t cfg[64] = {};
    uint32_t bar_size[2] = {0x100, 0x1000};
    bool sizing[2] = {};
    std::vector<std::pair<int (*)(void*), void*>> established;
    bool establish_fails = false;
    int disestablished = 0;
    std::vector<bus_addr_t> mapped, unmapped;
};
// The function the chipset answers for; a fixture points it at its own.
fake_function* fn;

constexpr bus_addr_t kIoBase = 0x1800, kMemBase = 0x80001000u;

pcitag_t pc_make_tag(void*, int b, int d, int f) { return (b << 16) | (d << 11) | (f << 8); }
void pc_decompose(void*, pcitag_t t, int* b, int* d, int* f) {
    if (b) *b = (t >> 16) & 0xff;
    if (d) *d = (t >> 11) & 0x1f;
    if (f) *f = (t >> 8) & 7;
}
int pc_maxdevs(void*, int) { return 32; }
void pc_attach_hook(device_t, device_t, struct pcibus_attach_info*) {}
int bar_of(int reg) { return reg == 0x10 ? 0 : reg == 0x14 ? 1 : -1; }
pcireg_t pc_read(void*, pcitag_t, int reg) {
    const int b = bar_of(reg);
    if (b >= 0 && fn->sizing[b])
        return fn->bar_size[b] == 0 ? 0 : ~(fn->bar_size[b] - 1) | (b == 0 ? PCI_MAPREG_TYPE_IO : 0);
    return fn->cfg[reg / 4];
}
void pc_write(void*, pcitag_t, int reg, pcireg_t v) {
    const int b = bar_of(reg);
    if (b >= 0) {
        fn->sizing[b] = v == 0xffffffffu;
        if (fn->sizing[b]) return;
    }
    fn->cfg[reg / 4] = v;
}
int pc_intr_map(const struct pci_attach_info*, pci_intr_handle_t* ihp) {
    *ihp = 9;
    return 0;
}
const char* pc_intr_string(void*, pci_intr_handle_t, char* buf, size_t len) {
    snprintf(buf, len, "irq 9");
    return buf;
}
int cookie;
void* pc_intr_establish(void*, pci_intr_handle_t, int, int (*func)(void*), void* arg) {
    if (fn->establish_fails) return nullptr;
    fn->established.push_back({func, arg});
    return &cookie;
}
void pc_intr_disestablish(void*, void*) { fn->disestablished++; }
const struct pci_chipset fake_chipset = {
    nullptr, pc_attach_hook, pc_maxdevs, pc_make_tag, pc_decompose, pc_read, pc_write, nullptr,
    pc_intr_map, pc_intr_string, nullptr, pc_intr_establish, pc_intr_disestablish, nullptr, nullptr,
};
int window_map(void*, bus_addr_t a, bus_size_t, int, bus_space_handle_t* hp) {
    fn->mapped.push_back(a);
    *hp = a;
    return 0;
}
[[maybe_unused]] void window_unmap(void*, bus_space_handle_t h, bus_size_t) { fn->unmapped.push_back(h); }

// The function as found: its identity, both decoders on, each sized
// window at its base.
void fake_function_ids(fake_function& f, uint16_t vendor, uint16_t product, uint32_t class_rev,
                       uint32_t subsys = 0) {
    f.cfg[PCI_ID_REG / 4] = vendor | (uint32_t)product << 16;
    f.cfg[PCI_CLASS_REG / 4] = class_rev;
    f.cfg[PCI_COMMAND_STATUS_REG / 4] = PCI_COMMAND_IO_ENABLE | PCI_COMMAND_MEM_ENABLE;
    f.cfg[0x10 / 4] = f.bar_size[0] ? kIoBase | PCI_MAPREG_TYPE_IO : 0;
    f.cfg[0x14 / 4] = f.bar_size[1] ? kMemBase : 0;
    f.cfg[0x2c / 4] = subsys;
}

// What the bus hands the attachment, both windows on the one space `st`.
struct pci_attach_info fake_attach_info(const fake_function& f, struct bus_space* st, bus_dma_tag_t dmat,
                                        int flags = PCIF_IO | PCIF_MEM) {
    struct pci_attach_info pa = {};
    pa.pai_iot = st;
    pa.pai_memt = st;
    pa.pai_dmat = dmat;
    pa.pai_pc = &fake_chipset;
    pa.pai_flags = flags;
    pa.pai_device = 8;
    pa.pai_tag = pc_make_tag(nullptr, 0, 8, 0);
    pa.pai_id = f.cfg[PCI_ID_REG / 4];
    pa.pai_class = f.cfg[PCI_CLASS_REG / 4];
    return pa;
}

}  // namespace
