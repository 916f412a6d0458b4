// The PCI bus on the board: the host bridge's configuration windows, the
// machine configured with pci0 below footbridge0 and two bridges added by
// tests/ktest/tests.cmake (ppb at device 9, numbered by the firmware, with
// a function at device 2 behind it; ppb at device 16, left unnumbered, where the south bridge's IDE
// function would be),
// /dev/pci's requests, and the boot-level walk of bus 0, whose master
// aborts must stay deferred until the level drops and then be cleared at
// once.  The configured-machine cases run with the boot word "pci_board".

#include <machine/armreg.h>
#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/intr.h>
#include <machine/param.h>

#include "arch/cats/dc21285reg.h"
#include "arch/cats/footbridge_intr.h"
#include "arch/cats/footbridge_pci.h"
#include "dev/pci/pci_usrreq.h"
#include "dev/pci/ppbvar.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/ktest_cpu.h"
#include "lib/libkern/libkern.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/bus.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/ktest.h"
#include "sys/systm.h"
#include "sys/rnd.h"

#include <machine/bootconfig.h>

namespace {

constexpr uint32_t kAliIsaId = 0x153310b9;
constexpr uint32_t kBehindId = 0x00025356;
constexpr uint32_t kMasterAbort = 0x20000000u;
constexpr dev_t kPci0 = 88u << 8;
constexpr dev_t kPci1 = (88u << 8) | 1;

bool boot_word(const char* w) {
    int on = 0;
    return get_bootconf_option(boot_args, w, BOOTOPT_TYPE_BOOLEAN, &on) && on;
}

uint32_t conf(int bus, int dev, int fn, int reg) {
    return pci_conf_read(&footbridge_pci_chipset, pci_make_tag(&footbridge_pci_chipset, bus, dev, fn), reg);
}

uint64_t master_abort_count_before;
uint32_t master_abort_status_after;
bool configured;

// The machine configured once, as main's step does it: at the boot level
// with IRQs open in the CPSR, so every master abort of the walk reaches
// the dispatcher and is deferred.
bool configure_once() {
    if (configured) return true;
    if (!boot_word("pci_board")) return false;
    configured = true;
    ktest_cpu::fixture f;
    prop_test_init();
    if (!rnd_ready) rnd_init();  // attaching drivers register entropy sources
    config_init();
    curcpu()->ci_cpl = SPL_BOOT_BLOCKED;
    master_abort_count_before = footbridge_intrq[IRQ_MASTER_ABORT].iq_ev.ev_count;
    SetCPSR(I32_bit, 0);
    cpu_configure();
    SetCPSR(I32_bit, I32_bit);
    master_abort_status_after = dc21285_csr(DC21285_PCI_CMD_STAT) & kMasterAbort;
    return true;
}

// The unmanaged-memory action allowed or refused, by a machdep-scope
// listener.
int machdep_answer_value;
int machdep_cb(kauth_cred_t, kauth_action_t action, void*, void*, void*, void*, void*) {
    return action == KAUTH_MACHDEP_PCI_MMAP ? machdep_answer_value : KA_DEFER;
}

struct pci_bus_state* unit(int u) { return static_cast<struct pci_bus_state*>(device_lookup_private(&pci_cd, u)); }

}  // namespace

// ---- Without configuration: the chipset's windows.

KTEST(pci, configuration_cycles_reach_the_functions) {
    const int s = splhigh();
    KT_EXPECT_EQ(conf(0, 7, 0, PCI_ID_REG), kAliIsaId);
    KT_EXPECT_EQ(PCI_CLASS(conf(0, 7, 0, PCI_CLASS_REG)), 0x06u);
    KT_EXPECT_EQ(PCI_SUBCLASS(conf(0, 7, 0, PCI_CLASS_REG)), 0x01u);
    // Nothing at device 3: the master-abort value, and the abort recorded.
    dc21285_csr(DC21285_PCI_CMD_STAT) = kMasterAbort;
    KT_EXPECT_EQ(conf(0, 3, 0, PCI_ID_REG), 0xffffffffu);
    KT_EXPECT_TRUE((dc21285_csr(DC21285_PCI_CMD_STAT) & kMasterAbort) != 0);
    dc21285_csr(DC21285_PCI_CMD_STAT) = kMasterAbort;
    // A write reaches the function: the interrupt line register is writable.
    const uint32_t intr = conf(0, 7, 0, PCI_INTERRUPT_REG);
    pci_conf_write(&footbridge_pci_chipset, pci_make_tag(&footbridge_pci_chipset, 0, 7, 0), PCI_INTERRUPT_REG,
                   (intr & ~0xffu) | 0x5a);
    KT_EXPECT_EQ(conf(0, 7, 0, PCI_INTERRUPT_REG) & 0xffu, 0x5au);
    pci_conf_write(&footbridge_pci_chipset, pci_make_tag(&footbridge_pci_chipset, 0, 7, 0), PCI_INTERRUPT_REG, intr);
    splx(s);
}

// ---- The configured machine.

KTEST(pci_board, buses_attach_below_the_host_bridge_and_the_numbered_bridge) {
    if (!configure_once()) return;
    device_t fb = device_find_by_xname("footbridge0");
    device_t pci0 = device_find_by_xname("pci0");
    KT_ASSERT_TRUE(fb != nullptr && pci0 != nullptr);
    KT_EXPECT_TRUE(device_parent(pci0) == fb);
    struct pci_bus_state* sc = unit(0);
    KT_ASSERT_TRUE(sc != nullptr);
    KT_EXPECT_EQ(sc->sc_bus, 0);
    KT_EXPECT_EQ(sc->sc_maxndevs, 21);
    KT_EXPECT_EQ(sc->sc_flags, PCIF_IO | PCIF_MEM);
    KT_EXPECT_TRUE(sc->sc_bridgetag == nullptr);
    // The south bridge was probed and its header kept, attached or not.
    KT_EXPECT_EQ(PCI_SC_SLOT(sc, 7, 0)->c_conf[0], kAliIsaId);

    device_t ppb0 = device_find_by_xname("ppb0");
    device_t ppb1 = device_find_by_xname("ppb1");
    KT_ASSERT_TRUE(ppb0 != nullptr && ppb1 != nullptr);
    KT_EXPECT_TRUE(device_parent(ppb0) == pci0);
    KT_EXPECT_EQ(device_locator(ppb0, PCICF_DEV), 9);
    KT_EXPECT_EQ(device_locator(ppb1, PCICF_DEV), 16);
    KT_EXPECT_TRUE(PCI_SC_SLOT(sc, 9, 0)->c_dev == ppb0);

    // Behind the numbered bridge: bus 1, routed through the bridge's tag.
    device_t pci1 = device_find_by_xname("pci1");
    KT_ASSERT_TRUE(pci1 != nullptr);
    KT_EXPECT_TRUE(device_parent(pci1) == ppb0);
    struct pci_bus_state* sc1 = unit(1);
    KT_ASSERT_TRUE(sc1 != nullptr);
    KT_EXPECT_EQ(sc1->sc_bus, 1);
    KT_ASSERT_TRUE(sc1->sc_bridgetag != nullptr);
    KT_EXPECT_EQ(*sc1->sc_bridgetag, pci_make_tag(sc->sc_pc, 0, 9, 0));
    KT_EXPECT_EQ(sc1->sc_intrtag, pci_make_tag(sc->sc_pc, 0, 9, 0));
    KT_EXPECT_EQ(PCI_SC_SLOT(sc1, 2, 0)->c_conf[0], kBehindId);
    // Its 4 KiB memory BAR was recorded for the device node.
    KT_EXPECT_EQ(PCI_SC_SLOT(sc1, 2, 0)->c_range[0].r_size, 0x1000u);

    // The unnumbered bridge attached without a bus or power handlers.
    KT_EXPECT_TRUE(device_find_by_xname("pci2") == nullptr);
    KT_EXPECT_EQ(PPB_BUSINFO_SECONDARY(conf(0, 16, 0, PPB_REG_BUSINFO)), 0u);
    KT_EXPECT_FALSE(device_pmf_is_registered(ppb1));
    KT_EXPECT_TRUE(device_pmf_is_registered(ppb0));
}

KTEST(pci_board, boot_level_walk_takes_the_master_aborts_once) {
    if (!configure_once()) return;
    // Every absent device number raised source 29 while the level blocked
    // it; it was served once when cpu_configure lowered the level, and the
    // handler cleared the abort.
    KT_EXPECT_EQ(footbridge_intrq[IRQ_MASTER_ABORT].iq_ev.ev_count - master_abort_count_before, 1u);
    KT_EXPECT_EQ(master_abort_status_after, 0u);
}

KTEST(pci_board, device_node_requests) {
    if (!configure_once()) return;
    KT_EXPECT_EQ(pci_cdevsw.d_open(kPci0, FREAD, 0, nullptr), 0);
    KT_EXPECT_EQ(pci_cdevsw.d_open(kPci1, FREAD, 0, nullptr), 0);
    KT_EXPECT_EQ(pci_cdevsw.d_open((88u << 8) | 3, FREAD, 0, nullptr), ENXIO);

    struct pciio_bdf_cfgreg r = {0, 7, 0, {0, 0}};
    KT_EXPECT_EQ(pci_cdevsw.d_ioctl(kPci0, PCIDEV_IOC_CFGREAD, &r, FREAD, nullptr), 0);
    KT_EXPECT_EQ(r.cfgreg.val, kAliIsaId);
    // Any bus the chipset reaches, through any unit.
    r = {1, 2, 0, {0, 0}};
    KT_EXPECT_EQ(pci_cdevsw.d_ioctl(kPci0, PCIDEV_IOC_CFGREAD, &r, FREAD, nullptr), 0);
    KT_EXPECT_EQ(r.cfgreg.val, kBehindId);
    r = {0, 7, 0, {0x3e, 0}};
    KT_EXPECT_EQ(pci_cdevsw.d_ioctl(kPci0, PCIDEV_IOC_CFGREAD, &r, FREAD, nullptr), EINVAL);
    r = {256, 7, 0, {0, 0}};
    KT_EXPECT_EQ(pci_cdevsw.d_ioctl(kPci0, PCIDEV_IOC_CFGREAD, &r, FREAD, nullptr), EINVAL);
    r = {0, 21, 0, {0, 0}};
    KT_EXPECT_EQ(pci_cdevsw.d_ioctl(kPci0, PCIDEV_IOC_CFGREAD, &r, FREAD, nullptr), EINVAL);

    // A write on a read-only descriptor changes nothing.
    const uint32_t line = conf(1, 2, 0, PCI_INTERRUPT_REG);
    r = {1, 2, 0, {PCI_INTERRUPT_REG, (line & ~0xffu) | 0x77}};
    KT_EXPECT_EQ(pci_cdevsw.d_ioctl(kPci0, PCIDEV_IOC_CFGWRITE, &r, FREAD, nullptr), EBADF);
    KT_EXPECT_EQ(conf(1, 2, 0, PCI_INTERRUPT_REG), line);
    kauth_test::scopes_up();
    machdep_answer_value = KA_ALLOW;
    kauth_listener_t li = kauth_listen_scope(KAUTH_SCOPE_MACHDEP, machdep_cb, nullptr);
    KT_ASSERT_TRUE(li != nullptr);
    KT_EXPECT_EQ(pci_cdevsw.d_ioctl(kPci0, PCIDEV_IOC_CFGWRITE, &r, FREAD | FWRITE, nullptr), 0);
    KT_EXPECT_EQ(conf(1, 2, 0, PCI_INTERRUPT_REG) & 0xffu, 0x77u);
    r.cfgreg.val = line;
    KT_EXPECT_EQ(pci_cdevsw.d_ioctl(kPci0, PCIDEV_IOC_CFGWRITE, &r, FREAD | FWRITE, nullptr), 0);

    struct pciio_businfo bi = {};
    KT_EXPECT_EQ(pci_cdevsw.d_ioctl(kPci1, PCIDEV_IOC_BUSINFO, &bi, FREAD, nullptr), 0);
    KT_EXPECT_EQ(bi.busno, 1u);
    KT_EXPECT_EQ(bi.maxdevs, 21u);

    struct pciio_drvname dn = {9, 0, {}};
    KT_EXPECT_EQ(pci_cdevsw.d_ioctl(kPci0, PCIDEV_IOC_DRVNAME, &dn, FREAD, nullptr), 0);
    KT_EXPECT_STREQ(dn.name, "ppb0");
    dn = {3, 0, {}};
    KT_EXPECT_EQ(pci_cdevsw.d_ioctl(kPci0, PCIDEV_IOC_DRVNAME, &dn, FREAD, nullptr), ENXIO);

    // I/O port 0x3f8 as a page of PCI I/O space; above the 64 KiB a memory
    // address.
    KT_EXPECT_EQ(pci_cdevsw.d_mmap(kPci0, 0x7c0003f8, 1), static_cast<intptr_t>(0x7c000));
    KT_EXPECT_EQ(pci_cdevsw.d_mmap(kPci0, 0x7c010000, 1), static_cast<intptr_t>((0x7c010000u + 0x80000000u) >> 12));
    machdep_answer_value = KA_DENY;
    KT_EXPECT_EQ(pci_cdevsw.d_mmap(kPci0, 0x7c0003f8, 1), static_cast<intptr_t>(-1));
    kauth_unlisten_scope(li);

    KT_EXPECT_EQ(pci_cdevsw.d_ioctl(kPci0, 0x20005099, &bi, FREAD, nullptr), ENOTTY);
    struct pciio_cfgreg cr = {0, 0};
    const pcitag_t t = pci_make_tag(&footbridge_pci_chipset, 0, 7, 0);
    KT_EXPECT_EQ(pci_devioctl(&footbridge_pci_chipset, t, PCIDEV_IOC_DEVREAD, &cr, FREAD, nullptr), 0);
    KT_EXPECT_EQ(cr.val, kAliIsaId);
    KT_EXPECT_EQ(pci_devioctl(&footbridge_pci_chipset, t, 0x20005099, &cr, FREAD, nullptr), EPASSTHROUGH);
}

KTEST(pci_board, interrupt_routing_of_the_function_behind_the_bridge) {
    if (!configure_once()) return;
    // Its INTA, swizzled by its device number 2, leaves the bridge at
    // device 9 as INTC: bus 0 line 4, which the chipset maps to bridge
    // source 11.
    struct pci_attach_info pa = {};
    pa.pai_pc = &footbridge_pci_chipset;
    pa.pai_intrline = static_cast<uint8_t>(PCI_INTERRUPT_LINE(conf(1, 2, 0, PCI_INTERRUPT_REG)));
    pa.pai_intrpin = 1;
    pci_intr_handle_t ih;
    KT_ASSERT_EQ(pci_intr_map(&pa, &ih), 0);
    KT_EXPECT_EQ(ih, 11u);
    char buf[16];
    KT_EXPECT_STREQ(footbridge_pci_intr_string(nullptr, ih, buf, sizeof(buf)), "irq 11");
}

KTEST(pci_board, the_function_at_device_16_is_told_to_use_compatibility_mode) {
    if (!configure_once()) return;
    bool on = false;
    device_t ppb1 = device_find_by_xname("ppb1");
    device_t ppb0 = device_find_by_xname("ppb0");
    KT_ASSERT_TRUE(ppb0 != nullptr && ppb1 != nullptr);
    KT_EXPECT_TRUE(prop_dictionary_get_bool(device_properties(ppb1), "ali1543-ide-force-compat-mode", &on));
    KT_EXPECT_TRUE(on);
    KT_EXPECT_FALSE(prop_dictionary_get_bool(device_properties(ppb0), "ali1543-ide-force-compat-mode", &on));
}

KTEST(pci_board, a_child_keeps_its_header_across_suspend) {
    if (!configure_once()) return;
    device_t ppb0 = device_find_by_xname("ppb0");
    KT_ASSERT_TRUE(ppb0 != nullptr && ppb0->dv_bus_suspend != nullptr);
    const pcitag_t t = pci_make_tag(&footbridge_pci_chipset, 0, 9, 0);
    const uint32_t intr = conf(0, 9, 0, PCI_INTERRUPT_REG);
    KT_EXPECT_TRUE(ppb0->dv_bus_suspend(ppb0, nullptr));
    pci_conf_write(&footbridge_pci_chipset, t, PCI_INTERRUPT_REG, intr ^ 0x3);
    KT_EXPECT_TRUE(ppb0->dv_bus_resume(ppb0, nullptr));
    KT_EXPECT_EQ(conf(0, 9, 0, PCI_INTERRUPT_REG), intr);
}

KTEST(pci_board, find_device_searches_every_bus) {
    if (!configure_once()) return;
    struct pci_attach_info pa = {};
    auto behind = [](const struct pci_attach_info* a) { return a->pai_id == kBehindId ? 1 : 0; };
    KT_ASSERT_EQ(pci_find_device(&pa, behind), 1);
    KT_EXPECT_EQ(pa.pai_bus, 1);
    KT_EXPECT_EQ(pa.pai_device, 2);
    KT_EXPECT_EQ(pa.pai_rawintrpin, 1u);
    KT_EXPECT_EQ(pa.pai_intrpin, 3u);
    KT_EXPECT_EQ(pa.pai_intrtag, pci_make_tag(&footbridge_pci_chipset, 0, 9, 0));
    auto nothing = [](const struct pci_attach_info*) { return 0; };
    KT_EXPECT_EQ(pci_find_device(&pa, nothing), 0);
}

// Last: it detaches the numbered bridge and its bus.
KTEST(pci_board, detach_frees_the_slot_and_a_rescan_attaches_again) {
    if (!configure_once()) return;
    device_t ppb0 = device_find_by_xname("ppb0");
    struct pci_bus_state* sc = unit(0);
    KT_ASSERT_TRUE(ppb0 != nullptr && sc != nullptr);
    const pcitag_t t = pci_make_tag(&footbridge_pci_chipset, 0, 9, 0);
    const uint32_t intr = conf(0, 9, 0, PCI_INTERRUPT_REG);
    // Whatever the driver did to the header is undone when it goes.
    pci_conf_write(&footbridge_pci_chipset, t, PCI_INTERRUPT_REG, intr ^ 0x3);
    KT_ASSERT_EQ(config_detach(ppb0, CFDETACH_FORCE), 0);
    KT_EXPECT_TRUE(device_find_by_xname("pci1") == nullptr);
    KT_EXPECT_TRUE(PCI_SC_SLOT(sc, 9, 0)->c_dev == nullptr);
    KT_EXPECT_EQ(conf(0, 9, 0, PCI_INTERRUPT_REG), intr);
    device_t ppb1 = device_find_by_xname("ppb1");

    // A rescan of device 9 only: the bridge comes back, the others stay.
    const int locs[2] = {9, -1};
    KT_EXPECT_EQ(pcirescan(device_find_by_xname("pci0"), "pci", locs), 0);
    device_t again = PCI_SC_SLOT(sc, 9, 0)->c_dev;
    KT_ASSERT_TRUE(again != nullptr);
    KT_EXPECT_TRUE(device_is_a(again, "ppb"));
    KT_EXPECT_TRUE(device_find_by_xname("ppb1") == ppb1);
    KT_EXPECT_TRUE(PCI_SC_SLOT(sc, 16, 0)->c_dev == ppb1);
}

// ---- A bus master through a mapped BAR (boot word "pci_dma", with
// --device pcidma,dev=10): the kernel finds the function, maps its
// registers with pci_mapreg_map and has it copy a buffer through the host
// bridge's window onto RAM (RAM at PCI 0x20000000).

namespace {

alignas(32) uint8_t dma_src[64];
alignas(32) uint8_t dma_dst[64];

uint32_t bus_addr(const void* p) { return reinterpret_cast<uintptr_t>(p) - KERNEL_BASE + 0x20000000u; }

}  // namespace

KTEST(pci_dma, copy_through_a_mapped_bar) {
    if (!boot_word("pci_dma")) return;
    struct pci_bus_state sc = {};
    sc.sc_pc = &footbridge_pci_chipset;
    sc.sc_iot = &footbridge_pci_io_bs_tag;
    sc.sc_memt = &footbridge_pci_mem_bs_tag;
    sc.sc_dmat = &footbridge_pci_bus_dma_tag;
    sc.sc_flags = PCIF_IO | PCIF_MEM;
    sc.sc_maxndevs = 21;
    struct pci_attach_info pa = {};
    const int locs[2] = {10, 0};
    auto copier = [](const struct pci_attach_info* a) { return a->pai_id == 0x00015356u ? 1 : 0; };
    KT_ASSERT_EQ(pci_enumerate_bus(&sc, locs, copier, &pa), 1);
    KT_EXPECT_EQ(pci_mapreg_type(pa.pai_pc, pa.pai_tag, PCI_MAPREG_START), PCI_MAPREG_TYPE_MEM);
    bus_space_tag_t t = nullptr;
    bus_space_handle_t h = 0;
    bus_size_t size = 0;
    KT_ASSERT_EQ(pci_mapreg_map(&pa, PCI_MAPREG_START, PCI_MAPREG_TYPE_MEM, 0, &t, &h, nullptr, &size), 0);
    KT_EXPECT_TRUE(t == &footbridge_pci_mem_bs_tag);
    KT_EXPECT_EQ(size, 32u);

    for (int i = 0; i < 64; i++) {
        dma_src[i] = static_cast<uint8_t>(0xa5 ^ i);
        dma_dst[i] = 0;
    }
    cpu_dcache_wbinv_all();
    bus_space_write_4(t, h, 0x00, bus_addr(dma_src));
    bus_space_write_4(t, h, 0x04, bus_addr(dma_dst));
    bus_space_write_4(t, h, 0x08, sizeof dma_src);
    bus_space_write_4(t, h, 0x0c, 1);
    KT_EXPECT_EQ(bus_space_read_4(t, h, 0x10), 1u);  // done, no error
    cpu_dcache_wbinv_all();
    KT_EXPECT_MEMEQ(dma_dst, dma_src, sizeof dma_src);
    bus_space_unmap(t, h, size);
}
