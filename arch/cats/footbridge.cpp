// The host-bridge driver: what of its attachment stands without the
// autoconfiguration framework (the match and print rules, the bridge error
// handler, the PCI masters' window onto RAM, the CPU's cache-flush window).
// The attach routine proper, which maps the registers, checks the identity
// and attaches the PCI bus and the serial port, arrives with
// autoconfiguration.

#include <stdint.h>

#include <machine/cpufunc.h>

#include "arch/cats/dc21285reg.h"
#include "arch/cats/footbridge_intr.h"
#include "sys/systm.h"

int footbridge_found;
int footbridge_intr_report;

namespace {

// The bridge's state until autoconfiguration attaches it with a softc of
// its own; the clock keeps its fields here meanwhile.
struct footbridge_softc footbridge_sc0 = {};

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
