// The PCI-ISA bridge (the ALi M1533 function of the south bridge): the
// ISA bus hangs below it, attached once every PCI device is, so that PCI
// drivers have claimed their resources before ISA drivers probe.

#include "dev/isa/isavar.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "sys/device.h"
#include "sys/systm.h"

namespace {

constexpr pcireg_t kVendorAli = 0x10b9;
constexpr pcireg_t kProductM1533 = 0x1533;

void pcib_callback(device_t self) {
    struct isabus_attach_info iba{};
    iba.iba_iot = &isa_io_bs_tag;
    iba.iba_memt = &isa_mem_bs_tag;
    iba.iba_dmat = &isa_bus_dma_tag;
    iba.iba_ic = nullptr;  // the board's attach hook supplies it
    (void)config_found_ia(self, "isabus", &iba, isabusprint);
}

}  // namespace

int pcibmatch(device_t, struct cfdata*, void* aux) {
    auto* pa = static_cast<const struct pci_attach_info*>(aux);
    return PCI_VENDOR(pa->pai_id) == kVendorAli && PCI_PRODUCT(pa->pai_id) == kProductM1533 ? 1 : 0;
}

void pcibattach(device_t, device_t self, void* aux) {
    auto* pa = static_cast<const struct pci_attach_info*>(aux);
    char devinfo[256];
    aprint_normal("\n");
    pci_devinfo(pa->pai_id, pa->pai_class, 0, devinfo, sizeof devinfo);
    aprint_normal("%s: %s (rev. 0x%02x)\n", device_xname(self), devinfo, (unsigned)PCI_REVISION(pa->pai_class));
    config_defer(self, pcib_callback);
}

struct cfattach pcib_ca = {
    "pcib", {nullptr, nullptr}, 0, DEVF_PRIV_ALLOC, pcibmatch, pcibattach, nullptr, nullptr, nullptr, nullptr,
};
