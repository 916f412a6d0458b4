// An OHCI controller on the PCI bus: the register window, bus mastering,
// the interrupt, the root hub's vendor, then the controller's bring-up
// and the usb bus on top.  Every failure leaves the device attached but
// inert, with no usb bus.

#include <stdint.h>

#include <machine/bus_funcs.h>
#include <machine/intr.h>

#include "dev/pci/pci_subr.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "dev/usb/ohcivar.h"
#include "lib/libkern/libkern.h"
#include "sys/device.h"
#include "sys/pmf.h"
#include "sys/systm.h"

// Brings a USB host controller up from its PCI function and tears it down again. Attach maps the
// registers, masks the controller's interrupts, enables bus mastering, installs the handler, and
// only then starts the controller and looks for the usb bus. A failure after mapping goes through
// ohci_pci_undo, which detach uses as well. The two share a convention: a nonzero sc_size means
// the registers are mapped, and a non-null sc_ih means the handler is installed.
extern struct cfattach ohci_pci_ca;
int usbctlprint(void* aux, const char* pnp);

namespace {

// The generic state comes first, so a pointer to this structure is also a pointer to its
// ohci_softc_t. Generic callbacks such as ohci_activate and ohci_childdet are given just the
// device_t, so keep sc at the front.
struct ohci_pci_softc {
    ohci_softc_t sc;
    pci_chipset_tag_t sc_pc;
    pcitag_t sc_tag;
    void* sc_ih;
};

constexpr int kOhciBar = 0x10;
constexpr pcireg_t kClassSerialBus = 0x0c, kSubclassUsb = 0x03, kInterfaceOhci = 0x10;
constexpr uint16_t kVendorNational = 0x100b, kProductSuperIoUsb = 0x0012;

// Matches by class code rather than by product: serial bus, USB, and programming interface 0x10,
// which sets OHCI apart from other USB host controllers.
int ohci_pci_match(device_t, struct cfdata*, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    return PCI_CLASS(pa->pai_class) == kClassSerialBus && PCI_SUBCLASS(pa->pai_class) == kSubclassUsb &&
                   PCI_INTERFACE(pa->pai_class) == kInterfaceOhci
               ? 1
               : 0;
}

// Releases whatever has been acquired so far and can be called at any stage, even twice, since
// each step clears its own marker. The interrupt goes first, so the handler cannot run against
// registers that are no longer mapped.
void ohci_pci_undo(struct ohci_pci_softc* psc) {
    ohci_softc_t* sc = &psc->sc;
    if (psc->sc_ih != nullptr) {
        pci_intr_disestablish(psc->sc_pc, psc->sc_ih);
        psc->sc_ih = nullptr;
    }
    if (sc->sc_size != 0) {
        bus_space_unmap(sc->iot, sc->ioh, sc->sc_size);
        sc->sc_size = 0;
    }
}

void ohci_pci_attach(device_t, device_t self, void* aux) {
    auto* psc = static_cast<struct ohci_pci_softc*>(device_private(self));
    ohci_softc_t* sc = &psc->sc;
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    pci_chipset_tag_t pc = pa->pai_pc;

    sc->sc_dev = self;
    sc->sc_bus.ub_hcpriv = sc;
    if (PCI_VENDOR(pa->pai_id) == kVendorNational && PCI_PRODUCT(pa->pai_id) == kProductSuperIoUsb)
        sc->sc_flags |= OHCIF_SUPERIO;

    pci_aprint_devinfo_fancy(pa, "USB Controller", nullptr, 1);

    const pcireg_t csr = pci_conf_read(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG);
    // Memory decoding is checked, not switched on: if it is off, the device is left alone and
    // nothing has been acquired yet.
    if ((csr & PCI_COMMAND_MEM_ENABLE) == 0) {
        aprint_error_dev(self, "memory access is disabled\n");
        return;
    }
    if (pci_mapreg_map(pa, kOhciBar, PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_32BIT, 0, &sc->iot, &sc->ioh,
                       nullptr, &sc->sc_size) != 0) {
        // Zero marks the window as not mapped, which keeps detach from touching or unmapping
        // registers that were never there.
        sc->sc_size = 0;
        aprint_error_dev(self, "can't map mem space\n");
        return;
    }

    // No interrupt before the driver is ready for one.
    bus_space_write_4(sc->iot, sc->ioh, OHCI_INTERRUPT_DISABLE, OHCI_ALL_INTRS);
    // Has to be stored before the handler is installed, because ohci_pci_undo takes the chipset
    // tag from here to remove it.
    psc->sc_pc = pc;
    psc->sc_tag = pa->pai_tag;
    sc->sc_bus.ub_dmatag = pa->pai_dmat;
    pci_conf_write(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);

    pci_intr_handle_t ih;
    if (pci_intr_map(pa, &ih) != 0) {
        aprint_error_dev(self, "couldn't map interrupt\n");
        // At this point sc_ih is still null, so the undo just unmaps the registers.
        ohci_pci_undo(psc);
        return;
    }
    char intrbuf[64];
    const char* intrstr = pci_intr_string(pc, ih, intrbuf, sizeof intrbuf);
    psc->sc_ih = pci_intr_establish(pc, ih, SPL_SCHED, ohci_intr, sc);
    if (psc->sc_ih == nullptr) {
        aprint_error_dev(self, "couldn't establish interrupt");
        if (intrstr != nullptr) aprint_error(" at %s", intrstr);
        aprint_error("\n");
        ohci_pci_undo(psc);
        return;
    }
    aprint_normal_dev(self, "interrupting at %s\n", intrstr);

    sc->sc_id_vendor = (int)PCI_VENDOR(pa->pai_id);
    // The name may be unknown; the fallback then prints the number, such as "vendor 0x100b" for
    // vendor 0x100b.
    const char* vendor = pci_findvendor(pa->pai_id);
    if (vendor != nullptr)
        strlcpy(sc->sc_vendor, vendor, sizeof sc->sc_vendor);
    else
        kern::snprintf(sc->sc_vendor, sizeof sc->sc_vendor, "vendor 0x%04x", (unsigned)PCI_VENDOR(pa->pai_id));

    const usbd_status err = ohci_init(sc);
    if (err != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "init failed, error=%d\n", err);
        ohci_pci_undo(psc);
        return;
    }

    // Failing to register the power handlers is reported but not fatal: the controller is running
    // by now and the bus is still attached.
    if (!pmf_device_register1(self, ohci_suspend, ohci_resume, ohci_shutdown))
        aprint_error_dev(self, "couldn't establish power handler\n");

    sc->sc_child = config_found(self, &sc->sc_bus, usbctlprint);
}

int ohci_pci_detach(device_t self, int flags) {
    auto* psc = static_cast<struct ohci_pci_softc*>(device_private(self));
    ohci_softc_t* sc = &psc->sc;
    const int rv = ohci_detach(sc, flags);
    // A refusal from the generic layer leaves the interrupt, the mapping and the power handlers in
    // place, so the device remains usable.
    if (rv != 0) return rv;
    pmf_device_deregister(self);
    // After a failed attach there is no mapping, so the register accesses are skipped. Otherwise
    // the controller is shut down and its interrupts masked while the registers can still be
    // reached.
    if (sc->sc_size != 0) {
        (void)ohci_shutdown(self, flags);
        bus_space_write_4(sc->iot, sc->ioh, OHCI_INTERRUPT_DISABLE, OHCI_ALL_INTRS);
    }
    ohci_pci_undo(psc);
    return 0;
}

}  // namespace

struct cfattach ohci_pci_ca = {
    "ohci_pci",     {nullptr, nullptr}, sizeof(struct ohci_pci_softc), DEVF_PRIV_ALLOC | DEVF_DETACH_SHUTDOWN,
    ohci_pci_match, ohci_pci_attach,    ohci_pci_detach,               ohci_activate,
    nullptr,        ohci_childdet,
};
