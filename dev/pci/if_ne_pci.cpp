// The PCI front end of the NE2000 driver: the clone chips' identifiers,
// the 32-port I/O window split into chip and board blocks, the Realtek
// 8029's media hooks, then the board layer and the interrupt.
#include <stddef.h>
#include <stdint.h>

#include <machine/intr.h>

#include "dev/pci/if_ne_pcivar.h"

#include "dev/ic/rtl80x9var.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "sys/device.h"
#include "sys/systm.h"

namespace {

// Finds a clone chip by vendor and product, maps its I/O window, gives the chip core the whole
// window and the board layer a subregion of it, and copies the row's media hooks into the core.
// State nests three deep: the PCI structure holds the board's, which holds the chip core's. The
// board layer is attached before the interrupt is established, so later failures must undo it with
// ne2000_abandon. The hooks and handles must be in place before ne2000_attach.
constexpr int kCfgIoBase = 0x10;

// Each row carries its own vendor, and both ids must agree: 0x1050 appears twice with different
// products, so the vendor alone decides nothing.
const struct ne_pci_product* ne_pci_lookup(const struct pci_attach_info* pa) {
    for (const struct ne_pci_product* p = ne_pci_products; p->name != nullptr; ++p)
        if (PCI_VENDOR(pa->pai_id) == p->vendor && PCI_PRODUCT(pa->pai_id) == p->product) return p;
    return nullptr;
}

}  // namespace

// Only the 0x8029 row has media and card hooks; the others hand null pointers to the core.
const struct ne_pci_product ne_pci_products[] = {
    {0x10ec, 0x8029, rtl80x9_mediachange, rtl80x9_mediastatus, rtl80x9_init_card, rtl80x9_media_init,
     "Realtek 8029"},
    {0x1050, 0x0940, nullptr, nullptr, nullptr, nullptr, "Winbond 89C940F"},
    {0x1050, 0x5a5a, nullptr, nullptr, nullptr, nullptr, "Winbond 89C940F"},
    {0x1106, 0x0926, nullptr, nullptr, nullptr, nullptr, "VIA Technologies VT86C926"},
    {0x10bd, 0x0e34, nullptr, nullptr, nullptr, nullptr, "Surecom NE-34"},
    {0x4a14, 0x5000, nullptr, nullptr, nullptr, nullptr, "NetVin 5000"},
    {0x11f6, 0x1401, nullptr, nullptr, nullptr, nullptr, "Compex"},
    {0x8c4a, 0x1980, nullptr, nullptr, nullptr, nullptr, "ProLAN"},
    {0x8e2e, 0x3000, nullptr, nullptr, nullptr, nullptr, "KTI"},
    {0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

int ne_pci_match(device_t, struct cfdata*, void* aux) {
    return ne_pci_lookup(static_cast<const struct pci_attach_info*>(aux)) != nullptr ? 1 : 0;
}

void ne_pci_attach(device_t, device_t self, void* aux) {
    auto* psc = static_cast<struct ne_pci_state*>(device_private(self));
    struct ne2000_board_state* nsc = &psc->sc_ne2000;
    struct dp8390_core_state* dsc = &nsc->sc_dp8390;
    auto* pa = static_cast<struct pci_attach_info*>(aux);
    pci_chipset_tag_t pc = pa->pai_pc;

    dsc->dev = self;
    const struct ne_pci_product* npp = ne_pci_lookup(pa);
    if (npp == nullptr) {
        aprint_normal("\n");
        panic("ne_pci_attach: impossible");
    }
    aprint_normal(": %s Ethernet\n", npp->name);

    bus_space_tag_t iot;
    bus_space_handle_t ioh;
    if (pci_mapreg_map(pa, kCfgIoBase, PCI_MAPREG_TYPE_IO, 0, &iot, &ioh, nullptr, nullptr) != 0) {
        aprint_error_dev(self, "can't map i/o space\n");
        return;
    }
    bus_space_handle_t asich;
    // asich refers to part of the same mapping, so board ports are addressed from 0 within it
    // while chip registers count from the start of ioh. Both therefore share the tag iot.
    if (bus_space_subregion(iot, ioh, NE2000_ASIC_OFFSET, NE2000_ASIC_NPORTS, &asich) != 0) {
        aprint_error_dev(self, "can't subregion i/o space\n");
        return;
    }
    dsc->reg_tag = iot;
    dsc->reg_handle = ioh;
    nsc->asic_tag = iot;
    nsc->asic_handle = asich;

    pci_conf_write(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);

    // Marked as powered, with the hooks filled in, before ne2000_attach brings up the layers that
    // work with these fields.
    dsc->powered = 1;
    dsc->mediachange = npp->mediachange;
    dsc->mediastatus = npp->mediastatus;
    dsc->media_init = npp->media_init;
    dsc->init_card = npp->init_card;
    // A refusal here needs no ne2000_abandon; from this point on each failure does.
    if (ne2000_attach(nsc, nullptr) != 0) return;

    pci_intr_handle_t ih;
    if (pci_intr_map(pa, &ih) != 0) {
        aprint_error_dev(self, "couldn't map interrupt\n");
        // The board layer is already attached, so it is withdrawn rather than left behind with no
        // interrupt to serve it.
        ne2000_abandon(nsc);
        return;
    }
    char intrbuf[64];
    const char* intrstr = pci_intr_string(pc, ih, intrbuf, sizeof intrbuf);
    // dp8390_intr takes the innermost chip state, so dsc is passed, not psc or nsc. The returned
    // handle is kept in the PCI structure.
    psc->sc_ih = pci_intr_establish(pc, ih, SPL_VM, dp8390_intr, dsc);
    if (psc->sc_ih == nullptr) {
        aprint_error_dev(self, "couldn't establish interrupt");
        if (intrstr != nullptr) aprint_error(" at %s", intrstr);
        aprint_error("\n");
        ne2000_abandon(nsc);
        return;
    }
    aprint_normal_dev(self, "interrupting at %s\n", intrstr);
}

// The slot after attach, where a detach function would go, is null, so the driver offers none.
struct cfattach ne_pci_ca = {
    "ne_pci", {nullptr, nullptr}, sizeof(struct ne_pci_state), DEVF_PRIV_ALLOC, ne_pci_match, ne_pci_attach,
    nullptr, nullptr, nullptr, nullptr,
};
