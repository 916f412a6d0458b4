// The siop driver's PCI attachment: a 53c8xx found in the products table
// is mapped and hooked by the shared front end, then attached.
#include "dev/ic/siopvar.h"
#include "dev/pci/pcivar.h"
#include "dev/pci/siop_pci_common.h"
#include "sys/device.h"
#include "sys/systm.h"

namespace {

struct siop_pci_softc {
    struct siop_softc siop;  // first: the driver's record
    struct siop_pci_common_softc siop_pci;
};

int siop_pci_match(device_t, struct cfdata*, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    return siop_lookup_product(pa->pai_id, static_cast<int>(PCI_REVISION(pa->pai_class))) != nullptr ? 1 : 0;
}

void siop_pci_attach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct siop_pci_softc*>(device_private(self));
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    sc->siop.sc_c.sc_dev = self;
    if (siop_pci_attach_common(&sc->siop_pci, &sc->siop.sc_c, pa, siop_intr) == 0) return;
    siop_attach(&sc->siop);
}

}  // namespace

extern "C" {
struct cfattach siop_pci_ca = {
    "siop_pci", {nullptr, nullptr}, sizeof(struct siop_pci_softc), DEVF_PRIV_ALLOC | DEVF_DETACH_SHUTDOWN,
    siop_pci_match, siop_pci_attach, nullptr, nullptr, nullptr, nullptr,
};
}
