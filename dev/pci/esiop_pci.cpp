// The PCI front end of the enhanced 53c8xx driver: the products with
// LOAD/STORE and the ten scratch registers, taken ahead of the older
// driver.
#include "dev/ic/esiopvar.h"
#include "dev/pci/pcivar.h"
#include "dev/pci/siop_pci_common.h"
#include "sys/device.h"
#include "sys/systm.h"

namespace {

int esiop_pci_match(device_t, struct cfdata*, void* aux) {
    auto* pa = static_cast<struct pci_attach_info*>(aux);
    const struct siop_product_desc* pp =
        siop_lookup_product(pa->pai_id, static_cast<int>(PCI_REVISION(pa->pai_class)));
    if (pp == nullptr) return 0;
    return (pp->features & (SF_CHIP_LS | SF_CHIP_10REGS)) == (SF_CHIP_LS | SF_CHIP_10REGS) ? 2 : 0;
}

void esiop_pci_attach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct esiop_pci_softc*>(device_private(self));
    sc->esiop.sc_c.sc_dev = self;
    if (siop_pci_attach_common(&sc->esiop_pci, &sc->esiop.sc_c, static_cast<struct pci_attach_info*>(aux),
                               esiop_intr) == 0)
        return;
    esiop_attach(&sc->esiop);
}

}  // namespace

struct cfattach esiop_pci_ca = {
    "esiop_pci", {nullptr, nullptr}, sizeof(struct esiop_pci_softc), DEVF_PRIV_ALLOC, esiop_pci_match, esiop_pci_attach,
    nullptr,     nullptr,            nullptr,                        nullptr,
};
