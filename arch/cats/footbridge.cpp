// The host-bridge driver on the main bus: it maps and identifies the
// bridge, quiets and claims its error sources, opens the PCI masters'
// window onto RAM, attaches the serial port and moves the CPU's
// cache-flush window, and attaches the PCI bus below it.

#include <stdint.h>

#include <machine/cpufunc.h>

#include <machine/intr.h>

#include "arch/arm/include/machine/bootconfig.h"
#include "arch/cats/dc21285_clock.h"
#include "arch/cats/dc21285reg.h"
#include "arch/cats/fcomvar.h"
#include "arch/cats/footbridge_intr.h"
#include "arch/cats/footbridge_pci.h"
#include "sys/device.h"
#include "sys/systm.h"

int footbridge_found;
int footbridge_intr_report;

namespace {

// The bridge's state until autoconfiguration attaches it with a softc of
// its own; the clock keeps its fields here meanwhile, and the attach
// carries them over.
struct footbridge_softc footbridge_sc0 = {};

struct error_source {
    int irq;
    const char* name;
    void* footbridge_softc::*cookie;
};
constexpr error_source kErrorSources[] = {
    {IRQ_SERR, "serr", &footbridge_softc::sc_serr_ih},
    {IRQ_SDRAM_PARITY, "sdram parity", &footbridge_softc::sc_sdram_par_ih},
    {IRQ_DATA_PARITY, "data parity", &footbridge_softc::sc_data_par_ih},
    {IRQ_MASTER_ABORT, "mast abt", &footbridge_softc::sc_master_abt_ih},
    {IRQ_TARGET_ABORT, "targ abt", &footbridge_softc::sc_target_abt_ih},
    {IRQ_PARITY, "parity", &footbridge_softc::sc_parity_ih},
};

inline volatile uint32_t& csr(uint32_t off) {
    return *reinterpret_cast<volatile uint32_t*>(DC21285_ARMCSR_VBASE + off);
}

}  // namespace

struct footbridge_softc* clock_sc = &footbridge_sc0;

int footbridge_match(struct device*, struct cfdata*, void*) { return footbridge_found ? 0 : 1; }

int footbridge_print(void* aux, const char* pnp) {
    // The attach arguments of every child begin with its name.
    const char* name = *static_cast<const char* const*>(aux);
    if (pnp != nullptr) aprint_normal("%s at %s", name, pnp);
    return 1;
}

int footbridge_intr(void* arg) {
    (void)arg;
    const uint32_t ctrl = csr(DC21285_SA110_CONTROL);
    if (ctrl & DC21285_SA110_CTRL_ERRORS) {
        if (footbridge_intr_report) printf("footbridge_intr: ctrl=%08x\n", static_cast<unsigned>(ctrl));
        csr(DC21285_SA110_CONTROL) = ctrl;
    }
    const uint32_t stat = csr(DC21285_PCI_CMD_STAT);
    if (stat & DC21285_PCI_STAT_ERRORS) {
        if (footbridge_intr_report) printf("footbridge_intr: pcistat=%08x\n", static_cast<unsigned>(stat));
        csr(DC21285_PCI_CMD_STAT) = stat;
    }
    return 0;
}

void footbridge_pci_ram_window(uint32_t ram_size) {
    csr(DC21285_SDRAM_MASK) = footbridge::sdram_mask(ram_size);
    csr(DC21285_SDRAM_OFFSET) = 0;
    csr(DC21285_SDRAM_PCI_BASE) = 0x20000000;
}

void footbridge_sa110_cc_setup(void) {
    sa1_cache_clean_addr = 0xfd100000;
    sa1_cache_clean_size = 0x4000;
}

namespace {

int footbridge_match_ca(device_t parent, struct cfdata* cf, void* aux) { return footbridge_match(parent, cf, aux); }

void footbridge_attach(device_t, device_t self, void*) {
    auto* sc = static_cast<struct footbridge_softc*>(device_private(self));
    footbridge_found = 1;

    bus_space_handle_t ioh;
    if (bus_space_map(&footbridge_bs_tag, DC21285_ARMCSR_VBASE, FCOM_REGS_SIZE, 0, &ioh) != 0)
        panic("%s: Cannot map registers", device_xname(self));
    // The clock may already run on the boot-time state: carry it over
    // before the clock is pointed at this softc.
    {
        const int s = splhigh();
        *sc = *clock_sc;
        sc->sc_dev = self;
        sc->sc_ioh = ioh;
        clock_sc = sc;
        splx(s);
    }

    const uint32_t id = bus_space_read_4(&footbridge_bs_tag, ioh, DC21285_VENDOR_DEVICE);
    const uint32_t rev = bus_space_read_4(&footbridge_bs_tag, ioh, DC21285_REVISION) & 0xff;
    if (!footbridge::id_ok(id)) panic("%s: Unrecognised ID", device_xname(self));
    aprint_normal(": DC21285 rev %d\n", static_cast<int>(rev));

    bus_space_write_4(&footbridge_bs_tag, ioh, DC21285_IRQ_ENABLE_CLEAR, 0xffffffff);
    bus_space_write_4(&footbridge_bs_tag, ioh, DC21285_FIQ_ENABLE_CLEAR, 0xffffffff);

    for (const error_source& e : kErrorSources)
        sc->*e.cookie = footbridge_intr_claim(e.irq, SPL_HIGH, e.name, footbridge_intr, sc);

    footbridge_create_io_bs_tag(&footbridge_pci_io_bs_tag, reinterpret_cast<void*>(0xfd200000ul));
    footbridge_create_mem_bs_tag(&footbridge_pci_mem_bs_tag, reinterpret_cast<void*>(0x80000000ul));
    calibrate_delay();

    const uint32_t ram = bootconfig.dram[0].pages * 4096u;
    footbridge_pci_ram_window(ram);
    footbridge_dma_ranges[0].rng_phys = bootconfig.dram[0].address;
    footbridge_dma_ranges[0].rng_bus = 0x20000000;
    footbridge_dma_ranges[0].rng_len = ram;

    // The PCI bus: bus 0 of the bridge's chipset, I/O and memory space on.
    struct pcibus_attach_info pba = {};
    pba.pba_busname = "pci";
    pba.pba_iot = &footbridge_pci_io_bs_tag;
    pba.pba_memt = &footbridge_pci_mem_bs_tag;
    pba.pba_dmat = &footbridge_pci_bus_dma_tag;
    pba.pba_dmat64 = nullptr;
    pba.pba_pc = &footbridge_pci_chipset;
    pba.pba_bus = 0;
    pba.pba_flags = PCIF_IO | PCIF_MEM;
    (void)config_found_ia(self, "pcibus", &pba, pcibusprint);

    struct fcom_attach_args fca = {"fcom", &footbridge_bs_tag, ioh, IRQ_SERIAL_RX, IRQ_SERIAL_TX};
    (void)config_found_ia(self, "footbridge", &fca, footbridge_print);

    if (cputype == 0x4401a100) footbridge_sa110_cc_setup();
}

}  // namespace

struct cfattach footbridge_ca = {
    "footbridge", {}, sizeof(struct footbridge_softc), DEVF_PRIV_ALLOC, footbridge_match_ca, footbridge_attach,
    nullptr, nullptr, nullptr, nullptr,
};
