// The generic PCI IDE attachment: any function of class mass storage,
// subclass IDE, that no chip driver claims (match priority 1 against the
// chip drivers' 2).  It never sets transfer modes and uses DMA only when
// the configuration asks for it.

#include "dev/pci/pciidevar.h"
#include "sys/systm.h"

int pciide_match(device_t, struct cfdata*, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    if (PCI_CLASS(pa->pai_class) == PCI_CLASS_MASS_STORAGE &&
        PCI_SUBCLASS(pa->pai_class) == PCI_SUBCLASS_MASS_STORAGE_IDE)
        return 1;
    return 0;
}

void pciide_attach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct pciide_softc*>(device_private(self));
    sc->sc_wdcdev.ata.dev = self;
    pciide_common_attach(sc, static_cast<const struct pci_attach_info*>(aux), nullptr);
}

struct cfattach pciide_ca = {
    "pciide", {nullptr, nullptr}, sizeof(struct pciide_softc), DEVF_PRIV_ALLOC, pciide_match, pciide_attach,
    pciide_detach, nullptr, nullptr, nullptr,
};

