// Initio INIC-940/950 on the PCI bus: the I/O window, bus mastering with
// parity-error response, the interrupt, then the adapter's own attach.

#include <stdint.h>

#include <machine/bus_funcs.h>
#include <machine/intr.h>

#include "dev/ic/iha.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "sys/device.h"
#include "sys/systm.h"

// Attaches a SCSI adapter found on the PCI bus to its bus-independent driver. The match function
// picks the device by vendor and product; the attach function then fills the adapter structure
// with the register window, DMA tag and interrupt cookie, and passes it on to iha_attach. Each
// step needs the one before it, and a failed step prints a message and returns, so iha_attach runs
// only when all of them have succeeded.
extern struct cfattach iha_pci_ca;

namespace {

constexpr uint16_t kVendorInitio = 0x1101;
constexpr uint16_t kProductInic940 = 0x9400, kProductInic950 = 0x9500;
constexpr int kIhaBar = 0x10;
// Bus master and parity-error response.
constexpr pcireg_t kCommandBits = 0x44;

// Returns 1 for either of the two products and 0 for anything else; the vendor is tested first
// because product numbers mean something only within one vendor.
int iha_pci_match(device_t, struct cfdata*, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    if (PCI_VENDOR(pa->pai_id) != kVendorInitio) return 0;
    const unsigned product = PCI_PRODUCT(pa->pai_id);
    return product == kProductInic940 || product == kProductInic950 ? 1 : 0;
}

void iha_pci_attach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct iha_adapter*>(device_private(self));
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    pci_chipset_tag_t pc = pa->pai_pc;

    sc->sc_dev = self;
    pci_aprint_devinfo_fancy(pa, "SCSI controller", nullptr, 1);

    // The bits are ORed into the value just read, so command bits that were already enabled stay
    // enabled.
    pci_conf_write(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG) | kCommandBits);

    // The adapter is driven through I/O space; the tag and handle land directly in the adapter
    // structure, where the shared driver finds them.
    if (pci_mapreg_map(pa, kIhaBar, PCI_MAPREG_TYPE_IO, 0, &sc->sc_iot, &sc->sc_ioh, nullptr, nullptr) != 0) {
        aprint_error_dev(self, "unable to map registers\n");
        return;
    }
    sc->sc_dmat = pa->pai_dmat;

    pci_intr_handle_t ih;
    if (pci_intr_map(pa, &ih) != 0) {
        aprint_error_dev(self, "couldn't map interrupt\n");
        return;
    }
    char intrbuf[64];
    const char* intrstr = pci_intr_string(pc, ih, intrbuf, sizeof intrbuf);
    // The adapter structure is the handler's argument, so iha_intr receives the same pointer that
    // iha_attach does.
    sc->sc_ih = pci_intr_establish(pc, ih, SPL_VM, iha_intr, sc);
    if (sc->sc_ih == nullptr) {
        // The message is built in pieces and the newline comes last, because the interrupt's
        // description may be null and is then left out.
        aprint_error_dev(self, "couldn't establish interrupt");
        if (intrstr != nullptr) aprint_error(" at %s", intrstr);
        aprint_error("\n");
        return;
    }
    aprint_normal_dev(self, "interrupting at %s\n", intrstr);
    iha_attach(sc);
}

}  // namespace

struct cfattach iha_pci_ca = {
    "iha_pci",     {nullptr, nullptr}, sizeof(struct iha_adapter), DEVF_PRIV_ALLOC, iha_pci_match, iha_pci_attach,
    nullptr,       nullptr,            nullptr,                    nullptr,
};
