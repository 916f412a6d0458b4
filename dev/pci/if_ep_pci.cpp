// The PCI front end of the EtherLink III driver: the 3c59x parts and the
// first 3c90x parts in programmed-I/O mode.  The 3c90x rows are also the
// descriptor driver's, which outbids this one for them.

#include <stddef.h>
#include <stdint.h>

#include <machine/intr.h>

#include "dev/pci/if_ep_pcivar.h"

#include "dev/ic/elink3reg.h"
#include "sys/device.h"
#include "sys/systm.h"

namespace {

// Matches PCI functions against a product table, maps their I/O registers, turns on bus mastering,
// hooks up the interrupt and passes the table row's chipset to epconfig. Match and attach share
// ep_pci_lookup, so a miss in attach means match was bypassed, and it panics. The handler receives
// the chip core's state, so attach fills those fields before it hooks the line.
constexpr int kCfgIoBase = 0x10;
constexpr uint16_t kVendor3Com = 0x10b7;

}  // namespace

// The chipset column goes to epconfig and the flags column becomes ep_flags. Ids are unique, so
// row order does not matter.
const struct ep_pci_product ep_pci_products[] = {
    {0x5900, EP_CHIP_3C59X, 0, "3c590 Ethernet"},
    {0x5950, EP_CHIP_3C59X, 0, "3c595-TX 10/100 Ethernet"},
    {0x5951, EP_CHIP_3C59X, 0, "3c595-T4 10/100 Ethernet"},
    {0x5952, EP_CHIP_3C59X, 0, "3c595-MII 10/100 Ethernet"},
    {0x9000, EP_CHIP_3C90X, 0, "3c900-TPO Ethernet"},
    {0x9001, EP_CHIP_3C90X, 0, "3c900-COMBO Ethernet"},
    {0x9050, EP_CHIP_3C90X, EP_FLAGS_MII, "3c905-TX 10/100 Ethernet"},
    {0x9051, EP_CHIP_3C90X, EP_FLAGS_MII, "3c905-T4 10/100 Ethernet"},
    {0, 0, 0, nullptr},
};

namespace {

// Product ids mean something only within a vendor, so the vendor is tested first. Id 0x9050 under
// vendor 0x10b7 yields the row with EP_FLAGS_MII.
const struct ep_pci_product* ep_pci_lookup(const struct pci_attach_info* pa) {
    if (PCI_VENDOR(pa->pai_id) != kVendor3Com) return nullptr;
    for (const struct ep_pci_product* p = ep_pci_products; p->name != nullptr; ++p)
        if (PCI_PRODUCT(pa->pai_id) == p->product) return p;
    return nullptr;
}

}  // namespace

int ep_pci_match(device_t, struct cfdata*, void* aux) {
    return ep_pci_lookup(static_cast<const struct pci_attach_info*>(aux)) != nullptr ? 1 : 0;
}

void ep_pci_attach(device_t, device_t self, void* aux) {
    auto* psc = static_cast<struct ep_pci_state*>(device_private(self));
    struct ep_ctrl_state* sc = &psc->sc_ep;
    auto* pa = static_cast<struct pci_attach_info*>(aux);
    pci_chipset_tag_t pc = pa->pai_pc;

    sc->dev = self;
    psc->pc = pc;
    aprint_naive(": Ethernet controller\n");
    if (pci_mapreg_map(pa, kCfgIoBase, PCI_MAPREG_TYPE_IO, 0, &sc->st, &sc->sh, nullptr, nullptr) != 0) {
        aprint_error(": can't map i/o space\n");
        return;
    }
    const struct ep_pci_product* epp = ep_pci_lookup(pa);
    if (epp == nullptr) {
        aprint_normal("\n");
        panic("ep_pci_attach: impossible");
    }
    aprint_normal(": 3Com %s\n", epp->name);

    // These fields come before pci_intr_attach because epintr gets sc and may run as soon as the
    // line is hooked.
    sc->enabled = true;
    sc->bustype = EP_BUS_PCI;
    sc->ep_flags = epp->flags;
    pci_conf_write(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);

    sc->ih = pci_intr_attach(pa, self, SPL_VM, epintr, sc);
    // Without a handler epconfig is never reached.
    if (sc->ih == nullptr) return;

    // A refused controller keeps no handler on a line others may share.
    if (epconfig(sc, epp->chipset, nullptr) != 0) {
        pci_intr_disestablish(pc, sc->ih);
        sc->ih = nullptr;
    }
}

// DEVF_PRIV_ALLOC has autoconfiguration allocate the ep_pci_state that device_private returns.
struct cfattach ep_pci_ca = {
    "ep_pci", {nullptr, nullptr}, sizeof(struct ep_pci_state), DEVF_PRIV_ALLOC, ep_pci_match, ep_pci_attach,
    nullptr, nullptr, nullptr, nullptr,
};
