// The Realtek RTL8129/RTL8139 on PCI: the product table, the register
// window (I/O when it maps), the interrupt and bus mastering, then the
// chip core's attach.

#include <stddef.h>
#include <stdint.h>

#include "dev/ic/rtl81x9var.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"

#include <machine/intr.h>

#include "sys/device.h"
#include "sys/errno.h"
#include "sys/pmf.h"
#include "sys/systm.h"

// Matches a PCI function against an id table and prepares the board behind it for the chip core.
// Attach fills the register window, the interrupt handle and the DMA tag in the per-device state,
// and rtk_attach runs last, once they are set. Detach works from the same state and takes the
// interrupt pointer and the window size as marks of what is still held.
extern struct cfattach rtk_pci_ca;

struct rtk_pci_state {
    struct rtk_state sc_rtk;
    void* sc_ih;
    // Kept because detach gets only the device, not the attach arguments, and needs the tag to
    // give the interrupt up.
    pci_chipset_tag_t sc_pc;
};

struct rtk_pci_dev {
    uint16_t vendor;
    uint16_t product;
    int kind;
    const char* name;
};

inline constexpr int RTK_KIND_8129 = 1, RTK_KIND_8139 = 2;

constexpr struct rtk_pci_dev rtk_pci_devs[] = {
    {0x10ec, 0x8129, RTK_KIND_8129, "Realtek 8129 10/100BaseTX"},
    {0x10ec, 0x8139, RTK_KIND_8139, "Realtek 8139 10/100BaseTX"},
    {0x10ec, 0x8138, RTK_KIND_8139, "Realtek 8138 10/100BaseTX"},
    {0x10ec, 0x8039, RTK_KIND_8139, "Realtek 8139D 10/100BaseTX"},
    {0x10ec, 0x8100, RTK_KIND_8139, "Realtek 8100 10/100BaseTX"},
    {0x1113, 0x1211, RTK_KIND_8139, "Accton MPX 5030/5038 10/100BaseTX"},
    {0x1500, 0x1360, RTK_KIND_8139, "Delta Electronics 8139 10/100BaseTX"},
    {0x4033, 0x1360, RTK_KIND_8139, "Addtron Technology 8139 10/100BaseTX"},
    {0x11db, 0x1234, RTK_KIND_8139, "SEGA Broadband Adapter"},
    {0x1186, 0x1300, RTK_KIND_8139, "D-Link Systems DFE 530TX+"},
    {0x126c, 0x1211, RTK_KIND_8139, "Baystack 21 (MPX EN5038) 10/100BaseTX"},
};

constexpr int kCfgIoBase = 0x10, kCfgMemBase = 0x14;

namespace {

// Both ids must agree: products 0x1211 and 0x1360 each occur under two vendors. The result is
// nullptr when no row fits.
const struct rtk_pci_dev* rtk_pci_lookup(const struct pci_attach_info* pa) {
    for (const struct rtk_pci_dev& d : rtk_pci_devs)
        if (PCI_VENDOR(pa->pai_id) == d.vendor && PCI_PRODUCT(pa->pai_id) == d.product) return &d;
    return nullptr;
}

int rtk_pci_match(device_t, struct cfdata*, void* aux) {
    return rtk_pci_lookup(static_cast<const struct pci_attach_info*>(aux)) != nullptr ? 1 : 0;
}

void rtk_pci_attach(device_t, device_t self, void* aux) {
    auto* psc = static_cast<struct rtk_pci_state*>(device_private(self));
    struct rtk_state* sc = &psc->sc_rtk;
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    pci_chipset_tag_t pc = pa->pai_pc;

    sc->dev = self;
    psc->sc_pc = pc;
    const struct rtk_pci_dev* t = rtk_pci_lookup(pa);
    // Match accepted the device from this same table, so a missing row means autoconfiguration
    // itself is broken.
    if (t == nullptr) {
        aprint_normal("\n");
        panic("%s: impossible", "rtk_pci_attach");
    }
    pci_aprint_devinfo_fancy(pa, "Ethernet controller", t->name, 1);

    bus_space_tag_t iot = nullptr, memt = nullptr;
    bus_space_handle_t ioh = 0, memh = 0;
    bus_size_t iosize = 0, memsize = 0;
    // Both windows are tried before one is chosen. The memory window is released again when I/O
    // also mapped, so the state holds one window, the one detach unmaps.
    const bool io_ok = pci_mapreg_map(pa, kCfgIoBase, PCI_MAPREG_TYPE_IO, 0, &iot, &ioh, nullptr, &iosize) == 0;
    const bool mem_ok = pci_mapreg_map(pa, kCfgMemBase, PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_32BIT, 0, &memt,
                                       &memh, nullptr, &memsize) == 0;
    if (io_ok) {
        if (mem_ok) bus_space_unmap(memt, memh, memsize);
        sc->reg_tag = iot;
        sc->reg_handle = ioh;
        sc->reg_size = iosize;
    } else if (mem_ok) {
        sc->reg_tag = memt;
        sc->reg_handle = memh;
        sc->reg_size = memsize;
    } else {
        aprint_error_dev(self, "can't map registers\n");
        return;
    }

    pci_intr_handle_t ih;
    if (pci_intr_map(pa, &ih) != 0) {
        aprint_error_dev(self, "couldn't map interrupt\n");
        return;
    }
    char intrbuf[64];
    const char* intrstr = pci_intr_string(pc, ih, intrbuf, sizeof intrbuf);
    psc->sc_ih = pci_intr_establish(pc, ih, SPL_VM, rtk_intr, sc);
    if (psc->sc_ih == nullptr) {
        aprint_error_dev(self, "couldn't establish interrupt");
        if (intrstr != nullptr) aprint_error(" at %s", intrstr);
        aprint_error("\n");
        return;
    }
    // The table's kind is used for this flag alone; rows of the 8139 kind leave the quirks as they
    // are.
    if (t->kind == RTK_KIND_8129) sc->quirks |= RTK_QUIRK_8129;
    aprint_normal_dev(self, "interrupting at %s\n", intrstr);

    // Read and written back, so that the other command bits survive. Without bus mastering the
    // chip cannot reach its buffers by DMA.
    pci_conf_write(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);
    sc->dma_tag = pa->pai_dmat;
    sc->state_flags |= RTK_ENABLED;

    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
    else
        pmf_class_network_register(self, &sc->ec.ec_if);

    rtk_attach(sc);
}

int rtk_pci_detach(device_t self, int) {
    auto* psc = static_cast<struct rtk_pci_state*>(device_private(self));
    struct rtk_state* sc = &psc->sc_rtk;
    struct ifnet* ifp = &sc->ec.ec_if;
    // The pointer is tested because attach can return before rtk_attach has run.
    if (ifp->if_stop != nullptr) (*ifp->if_stop)(ifp, 0);
    const int error = rtk_detach(sc);
    // When the core refuses, detach ends here with the interrupt and the registers still held.
    if (error != 0) return error;
    pmf_device_deregister(self);
    if (psc->sc_ih != nullptr) {
        pci_intr_disestablish(psc->sc_pc, psc->sc_ih);
        psc->sc_ih = nullptr;
    }
    // A size of 0 means that no window is mapped; clearing it keeps a second call from unmapping
    // twice.
    if (sc->reg_size != 0) {
        bus_space_unmap(sc->reg_tag, sc->reg_handle, sc->reg_size);
        sc->reg_size = 0;
    }
    return 0;
}

}  // namespace

struct cfattach rtk_pci_ca = {
    "rtk_pci", {nullptr, nullptr}, sizeof(struct rtk_pci_state), DEVF_PRIV_ALLOC, rtk_pci_match, rtk_pci_attach,
    rtk_pci_detach, nullptr, nullptr, nullptr,
};
