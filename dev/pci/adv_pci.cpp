// The PCI front end of the AdvanSys narrow adapters (ASC1200A/B,
// ABP-9xxU/UA): match, configuration, register mapping, interrupt, and the
// library's and glue's bring-up.
#include <machine/bus_funcs.h>
#include <machine/intr.h>

#include "dev/ic/advlib.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "sys/device.h"
#include "sys/systm.h"

namespace {

// Both match and attach work from this vendor ID and the three product IDs in adv_pci_match, so a
// new board has to be added there and in the product switch of attach.
constexpr uint16_t kVendorAdvanSys = 0x10cd;
constexpr int kBarIo = 0x10;

int adv_pci_match(device_t, struct cfdata*, void* aux) {
    auto* pa = static_cast<struct pci_attach_info*>(aux);
    if (PCI_VENDOR(pa->pai_id) != kVendorAdvanSys) return 0;
    const unsigned p = PCI_PRODUCT(pa->pai_id);
    return p == ASC_PCI_ID_1100 || p == ASC_PCI_ID_1200 || p == ASC_PCI_ID_1300;
}

// Every failure below returns before adv_attach, so a SCSI bus appears only when mapping, adv_init
// and the interrupt have all succeeded.
void adv_pci_attach(device_t, device_t self, void* aux) {
    auto* pa = static_cast<struct pci_attach_info*>(aux);
    auto* sc = static_cast<struct asc_unit_state*>(device_private(self));
    pci_chipset_handle pc = pa->pai_pc;
    sc->sc_dev = self;

    aprint_naive(": SCSI controller\n");
    const unsigned product = PCI_PRODUCT(pa->pai_id);
    // The revision is needed only for product 1300, where 2 and 3 select different board names.
    const unsigned rev = PCI_REVISION(pci_conf_read(pc, pa->pai_tag, PCI_CLASS_REG));
    switch (product) {
    case ASC_PCI_ID_1200: aprint_normal(": AdvanSys ASC1200B SCSI adapter\n"); break;
    case ASC_PCI_ID_1300:
        if (rev == 2)
            aprint_normal(": AdvanSys ABP-9xxU SCSI adapter\n");
        else if (rev == 3)
            aprint_normal(": AdvanSys ABP-9xxUA SCSI adapter\n");
        break;
    case ASC_PCI_ID_1100: aprint_normal(": AdvanSys ASC1200A SCSI adapter\n"); break;
    default: aprint_error(": unknown model!\n"); return;
    }

    pcireg_t cmd = pci_conf_read(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG);
    const pcireg_t want = PCI_COMMAND_IO_ENABLE | PCI_COMMAND_MEM_ENABLE | PCI_COMMAND_MASTER_ENABLE;
    // The configuration write is skipped when I/O, memory and bus mastering are already on.
    if ((cmd & want) != want) pci_conf_write(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG, cmd | want);

    pcireg_t bhlc = pci_conf_read(pc, pa->pai_tag, PCI_BHLC_REG);
    const unsigned lat = (bhlc >> 8) & 0xff;
    // Bits 8 to 15 hold the latency timer. Products 1100 and 1200 run with it at zero, while
    // product 1300 gets at least 32: a timer of 0x10 becomes 0x20, but 0x40 is kept and nothing is
    // written.
    if (product == ASC_PCI_ID_1100 || product == ASC_PCI_ID_1200) {
        bhlc &= ~(0xffu << 8);
        pci_conf_write(pc, pa->pai_tag, PCI_BHLC_REG, bhlc);
    } else if (product == ASC_PCI_ID_1300 && lat <= 31) {
        bhlc = (bhlc & ~(0xffu << 8)) | (0x20u << 8);
        pci_conf_write(pc, pa->pai_tag, PCI_BHLC_REG, bhlc);
    }

    if (pci_mapreg_map(pa, kBarIo, PCI_MAPREG_TYPE_IO, 0, &sc->sc_iot, &sc->sc_ioh, nullptr, nullptr) != 0) {
        aprint_error_dev(self, "unable to map device registers\n");
        return;
    }
    sc->sc_win = static_cast<volatile uint8_t*>(bus_space_vaddr(sc->sc_iot, sc->sc_ioh));
    // The chip is halted and its status cleared before the library touches it, in case firmware
    // left it running.
    bus_space_write_1(sc->sc_iot, sc->sc_ioh, ASC_REG_CTRL, CC_HALT);
    bus_space_write_2(sc->sc_iot, sc->sc_ioh, ASC_REG_STATUS, 0);

    // adv_init receives only sc, so the DMA tag, device ID, bus type and chip version must be
    // stored before the call.
    sc->sc_dmat = pa->pai_dmat;
    sc->pci_device_id = static_cast<uint16_t>(product);
    sc->bus_type = ASC_IS_PCI;
    sc->chip_version = bus_space_read_1(sc->sc_iot, sc->sc_ioh, ASC_REG_CHIP_VER);

    if (adv_init(sc)) {
        // The adapter stays without a bus; the machine goes on.
        aprint_error_dev(self, "adv_pci_attach: adv_init failed\n");
        return;
    }

    pci_intr_handle_t ih;
    if (pci_intr_map(pa, &ih) != 0) {
        aprint_error_dev(self, "couldn't map interrupt\n");
        return;
    }
    char buf[64];
    const char* intrstr = pci_intr_string(pc, ih, buf, sizeof buf);
    // The handler gets sc as its argument, which is why it is hooked up only after adv_init has
    // succeeded.
    if (pci_intr_establish(pc, ih, SPL_VM, adv_intr, sc) == nullptr) {
        aprint_error_dev(self, "couldn't establish interrupt");
        if (intrstr != nullptr) aprint_error(" at %s", intrstr);
        aprint_error("\n");
        return;
    }
    aprint_normal_dev(self, "interrupting at %s\n", intrstr ? intrstr : "?");
    // This comes last because bus traffic needs a working interrupt.
    adv_attach(sc);
}

}  // namespace

// The size and DEVF_PRIV_ALLOC make autoconfiguration allocate the asc_unit_state that attach
// fetches with device_private.
struct cfattach adv_pci_ca = {
    "adv_pci", {nullptr, nullptr}, sizeof(struct asc_unit_state), DEVF_PRIV_ALLOC, adv_pci_match, adv_pci_attach,
    nullptr,   nullptr,            nullptr,                       nullptr,
};
