// The EPIC/100 on PCI: product and board tables, register mapping (the
// memory window when it maps), bus mastering and the interrupt, then the
// chip core's attach.

#include <stddef.h>
#include <stdint.h>

#include "dev/ic/epicvar.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"

#include <machine/intr.h>

#include "sys/device.h"
#include "sys/errno.h"
#include "sys/systm.h"

// Claims the listed functions, maps their registers, sets up DMA and the interrupt, looks up the
// board's flags and hands the filled state to epic_attach. The private structure is the chip
// core's own, with nothing added for PCI, so the configuration tag and chipset handle are used
// only while attach runs. Register handles must be stored before the interrupt is established, and
// the board flags before epic_attach. An error on the way returns without reaching the core.
extern struct cfattach epic_pci_ca;

struct epic_pci_product {
    uint32_t ecp_prodid;
    const char* ecp_name;
};

constexpr uint16_t kVendorSmc = 0x10b8;

constexpr struct epic_pci_product epic_pci_products[] = {
    {0x0005, "SMC 83c170 Fast Ethernet"},
    {0x0006, "SMC 83c175 Fast Ethernet"},
    {0, nullptr},
};

// Keyed by the whole 32-bit subsystem register, with the subsystem id in the high half and its
// vendor in the low half: 0xa01510b8 is board 0xa015 of vendor 0x10b8.
struct epic_pci_subsys_info {
    pcireg_t subsysid;
    int flags;
};

// The all-ones row only ends the scan; its flags are never used.
constexpr struct epic_pci_subsys_info epic_pci_subsys_info[] = {
    {0xa01510b8, EPIC_HAS_BNC},
    {0xa02410b8, EPIC_HAS_BNC},
    {0xa01610b8, EPIC_HAS_MII_FIBER | EPIC_DUPLEXLED_ON_694},
    {0xffffffff, 0},
};

constexpr int kCfgIoBase = 0x10, kCfgMemBase = 0x14, kCfgSubsys = 0x2c;

namespace {

// The table holds products of one vendor, so another vendor's 0x0005 must be turned away before
// the scan.
const struct epic_pci_product* epic_pci_lookup(const struct pci_attach_info* pa) {
    if (PCI_VENDOR(pa->pai_id) != kVendorSmc) return nullptr;
    for (const struct epic_pci_product* p = epic_pci_products; p->ecp_name != nullptr; p++)
        if (PCI_PRODUCT(pa->pai_id) == p->ecp_prodid) return p;
    return nullptr;
}

int epic_pci_match(device_t, struct cfdata*, void* aux) {
    return epic_pci_lookup(static_cast<const struct pci_attach_info*>(aux)) != nullptr ? 1 : 0;
}

void epic_pci_attach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct epic_ctrl_state*>(device_private(self));
    auto* pa = static_cast<struct pci_attach_info*>(aux);
    pci_chipset_tag_t pc = pa->pai_pc;

    sc->sc_dev = self;
    const struct epic_pci_product* epp = epic_pci_lookup(pa);
    if (epp == nullptr) {
        aprint_normal("\n");
        panic("%s: impossible", "epic_pci_attach");
    }
    pci_aprint_devinfo_fancy(pa, "Ethernet controller", epp->ecp_name, 1);

    const int error = pci_activate(pc, pa->pai_tag, self, nullptr);
    // EOPNOTSUPP is let through, so a function without power management support still attaches;
    // other errors end the attach.
    if (error != 0 && error != EOPNOTSUPP) {
        aprint_error_dev(self, "cannot activate %d\n", error);
        return;
    }

    bus_space_tag_t iot = nullptr, memt = nullptr;
    bus_space_handle_t ioh = 0, memh = 0;
    // Both windows are tried and each result is kept in its own bool, since a handle's value does
    // not tell whether the mapping worked. Memory wins below when both succeed.
    const bool ioh_valid = pci_mapreg_map(pa, kCfgIoBase, PCI_MAPREG_TYPE_IO, 0, &iot, &ioh, nullptr, nullptr) == 0;
    const bool memh_valid = pci_mapreg_map(pa, kCfgMemBase, PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_32BIT, 0,
                                           &memt, &memh, nullptr, nullptr) == 0;
    if (memh_valid) {
        sc->sc_st = memt;
        sc->sc_sh = memh;
    } else if (ioh_valid) {
        sc->sc_st = iot;
        sc->sc_sh = ioh;
    } else {
        aprint_error_dev(self, "unable to map device registers\n");
        return;
    }
    sc->sc_dmat = pa->pai_dmat;
    // The chip reaches its buffers by DMA, which needs bus mastering; reading first keeps the
    // other command bits as they were.
    pci_conf_write(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);

    pci_intr_handle_t ih;
    if (pci_intr_map(pa, &ih) != 0) {
        aprint_error_dev(self, "unable to map interrupt\n");
        return;
    }
    // The string returned by pci_intr_string may live in this buffer, so the buffer has to last
    // until the final message.
    char intrbuf[64];
    const char* intrstr = pci_intr_string(pc, ih, intrbuf, sizeof intrbuf);
    // epic_intr gets sc, and a shared line can call it at once, so the register tag and handle are
    // already set here.
    sc->sc_ih = pci_intr_establish(pc, ih, SPL_VM, epic_intr, sc);
    if (sc->sc_ih == nullptr) {
        aprint_error_dev(self, "unable to establish interrupt");
        if (intrstr != nullptr) aprint_error(" at %s", intrstr);
        aprint_error("\n");
        return;
    }
    aprint_normal_dev(self, "interrupting at %s\n", intrstr);

    const pcireg_t subsys = pci_conf_read(pc, pa->pai_tag, kCfgSubsys);
    // Cleared first, so a board absent from the table runs with no extra flags. A register value
    // of 0xa01610b8 matches the third row and gives EPIC_HAS_MII_FIBER with EPIC_DUPLEXLED_ON_694,
    // while the same board id under another subsystem vendor matches nothing.
    sc->sc_hwflags = 0;
    for (const struct epic_pci_subsys_info* esp = epic_pci_subsys_info; esp->subsysid != 0xffffffff; esp++)
        if (esp->subsysid == subsys) {
            sc->sc_hwflags = esp->flags;
            break;
        }

    epic_attach(sc);
}

}  // namespace

struct cfattach epic_pci_ca = {
    "epic_pci", {nullptr, nullptr}, sizeof(struct epic_ctrl_state), DEVF_PRIV_ALLOC, epic_pci_match, epic_pci_attach,
    nullptr, nullptr, nullptr, nullptr,
};
