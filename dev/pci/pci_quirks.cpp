// Functions that misreport how many functions their device has, or that
// must not be probed.

#include "dev/pci/pcidevs.h"
#include "dev/pci/pcivar.h"

namespace {

constexpr struct pci_quirkdata pci_quirks[] = {
    // A south bridge whose function 0 does not admit to its other functions.
    {PCI_ID_CODE(PCI_VENDOR_INTEL, PCI_PRODUCT_INTEL_82371FB_ISA), PCI_QUIRK_MULTIFUNCTION},
    // A host bridge whose functions 1 and 2 must not be touched.
    {PCI_ID_CODE(PCI_VENDOR_NVIDIA, PCI_PRODUCT_NVIDIA_HOST_02A5), PCI_QUIRK_SKIP_FUNC(1) | PCI_QUIRK_SKIP_FUNC(2)},
};

}  // namespace

const struct pci_quirkdata* pci_lookup_quirkdata(unsigned vendor, unsigned product) {
    const pcireg_t id = PCI_ID_CODE(vendor, product);
    for (const struct pci_quirkdata& q : pci_quirks)
        if (q.id == id) return &q;
    return nullptr;
}
