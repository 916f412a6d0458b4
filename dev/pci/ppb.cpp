// PCI-to-PCI bridges: each one found on a PCI bus gets a "pci" bus of its
// own for the bus number behind it, with the interrupt routing that lets
// the devices there swizzle their pins.  A PCI Express port reports its
// type and link and has hot-plug notification turned off.  The bridge's
// device-specific registers are kept across suspend; the standard header
// is the parent bus's business.

#include "dev/pci/ppbvar.h"

#include "dev/pci/pci_subr.h"

#include "sys/pmf.h"
#include "sys/systm.h"

namespace {

// Closes the angle bracket that ppb_fix_pcie opened and ends the line.
void ppb_print_max(unsigned width, unsigned speed) {
    // The test also guards the array index: only speeds up to 3 are looked up in the string table.
    if (speed <= 3) aprint_normal("> x%u @ %sGT/s\n", width, pcie_linkspeed_strings[speed]);
    else aprint_normal("> x%u @ %u.%uGT/s\n", width, (speed * 25) / 10, (speed * 25) % 10);
}

// Whether bus number `bus` is the bridge's own or already has a "pci" bus
// attached: a bridge pointing there would make the walk attach that bus
// again below itself, and so on without end.
bool ppb_bus_walked(int bus, int own) {
    // The bridge's own bus is tested separately, so the answer for it does not depend on what the
    // loop finds.
    if (bus == own) return true;
    // cd_ndevs counts unit slots, not devices, so an empty slot gives a null pointer and is passed
    // over.
    for (int unit = 0; unit < pci_cd.cd_ndevs; unit++) {
        const auto* b = static_cast<const struct pci_bus_state*>(device_lookup_private(&pci_cd, unit));
        if (b != nullptr && b->sc_bus == bus) return true;
    }
    return false;
}

}  // namespace

// Runs at attach and again on every resume, so the report is printed each time. A bridge without
// the PCI Express capability is left alone without a message, and one with an unknown capability
// version is left before any further register is read or written.
void ppb_fix_pcie(device_t self) {
    auto* sc = static_cast<struct ppb_state*>(device_private(self));
    int off;
    pcireg_t reg;
    if (pci_get_capability(sc->sc_pc, sc->sc_tag, PCI_CAP_PCIEXPRESS, &off, &reg) == 0) return;

    aprint_normal_dev(self, "PCI Express capability version ");
    switch (PCIE_XCAP_VER(reg)) {
    case 1: aprint_normal("1"); break;
    case 2: aprint_normal("2"); break;
    default:
        aprint_normal("unsupported (0x%llx)\n", static_cast<unsigned long long>(PCIE_XCAP_VER(reg)));
        return;
    }
    aprint_normal(" <");
    const unsigned type = PCIE_XCAP_TYPE(reg);
    switch (type) {
    case PCIE_XCAP_TYPE_PCIE_DEV: aprint_normal("PCI-E Endpoint device"); break;
    case PCIE_XCAP_TYPE_PCI_DEV: aprint_normal("Legacy PCI-E Endpoint device"); break;
    case PCIE_XCAP_TYPE_ROOT: aprint_normal("Root Port of PCI-E Root Complex"); break;
    case PCIE_XCAP_TYPE_UP: aprint_normal("Upstream Port of PCI-E Switch"); break;
    case PCIE_XCAP_TYPE_DOWN: aprint_normal("Downstream Port of PCI-E Switch"); break;
    case PCIE_XCAP_TYPE_PCIE2PCI: aprint_normal("PCI-E to PCI/PCI-X Bridge"); break;
    case PCIE_XCAP_TYPE_PCI2PCIE: aprint_normal("PCI/PCI-X to PCI-E Bridge"); break;
    default: aprint_normal("Device/Port Type 0x%llx", static_cast<unsigned long long>(type)); break;
    }
    // Only the types listed here report a link; the others just close the bracket.
    switch (type) {
    case PCIE_XCAP_TYPE_ROOT:
    case PCIE_XCAP_TYPE_DOWN:
    case PCIE_XCAP_TYPE_PCI2PCIE: {
        const pcireg_t lcap = pci_conf_read(sc->sc_pc, sc->sc_tag, off + PCIE_LCAP);
        const unsigned max_width = PCIE_LCAP_MAX_WIDTH(lcap), max_speed = PCIE_LCAP_MAX_SPEED(lcap);
        ppb_print_max(max_width, max_speed);
        const pcireg_t lcsr = pci_conf_read(sc->sc_pc, sc->sc_tag, off + PCIE_LCSR);
        const unsigned width = PCIE_LCSR_NLW(lcsr), speed = PCIE_LCSR_LINKSPEED(lcsr);
        // The current link is mentioned only when it is up and falls short of, or differs from,
        // the maximum. An x16 port running at x8 gets a line; one running at full width and speed
        // does not.
        if ((lcsr & PCIE_LCSR_DLACTIVE) != 0 && (width != max_width || speed != max_speed)) {
            if (speed <= 3)
                aprint_normal_dev(self, "link is x%u @ %sGT/s\n", width, pcie_linkspeed_strings[speed]);
            else
                aprint_normal_dev(self, "link is x%u @ %u.%uGT/s\n", width, (speed * 25) / 10, (speed * 25) % 10);
        }
        break;
    }
    default: aprint_normal(">\n"); break;
    }

    const pcireg_t slcsr = pci_conf_read(sc->sc_pc, sc->sc_tag, off + PCIE_SLCSR);
    // The register is written only if a notification bit is set. Nothing in this driver
    // establishes a handler for these events.
    if ((slcsr & PCIE_SLCSR_NOTIFY_MASK) != 0) {
        aprint_debug_dev(self, "disabling notification events\n");
        pci_conf_write(sc->sc_pc, sc->sc_tag, off + PCIE_SLCSR, slcsr & ~PCIE_SLCSR_NOTIFY_MASK);
    }
}

// Saves one word per register, counted from the start of the range: PPB_REG_DEVSPEC_FIRST goes to
// index 0, the next register, four bytes on, to index 1. ppb_resume has to use the same formula.
bool ppb_suspend(device_t dv, const pmf_qual_t*) {
    auto* sc = static_cast<struct ppb_state*>(device_private(dv));
    for (int off = PPB_REG_DEVSPEC_FIRST; off <= PPB_REG_DEVSPEC_LAST; off += 4)
        sc->sc_pciconfext[(off - PPB_REG_DEVSPEC_FIRST) / 4] = pci_conf_read(sc->sc_pc, sc->sc_tag, off);
    return true;
}

bool ppb_resume(device_t dv, const pmf_qual_t*) {
    auto* sc = static_cast<struct ppb_state*>(device_private(dv));
    for (int off = PPB_REG_DEVSPEC_FIRST; off <= PPB_REG_DEVSPEC_LAST; off += 4) {
        const pcireg_t saved = sc->sc_pciconfext[(off - PPB_REG_DEVSPEC_FIRST) / 4];
        // Registers that kept their value are not written, which avoids needless writes to
        // device-specific registers.
        if (pci_conf_read(sc->sc_pc, sc->sc_tag, off) != saved) pci_conf_write(sc->sc_pc, sc->sc_tag, off, saved);
    }
    // Comes after the restore, so that notification ends up off whatever was just written back.
    ppb_fix_pcie(dv);
    return true;
}

int ppbmatch(device_t, struct cfdata*, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    // The result converts to 1 at most, so a driver for a specific bridge can win by answering
    // with more.
    return PCI_CLASS(pa->pai_class) == PCI_CLASS_BRIDGE && PCI_SUBCLASS(pa->pai_class) == PCI_SUBCLASS_BRIDGE_PCI;
}

// The early returns leave the bridge attached but with no bus behind it and no power handler. The
// tag and chipset handle are stored first, since ppb_fix_pcie and the suspend and resume handlers
// read them from the softc.
void ppbattach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct ppb_state*>(device_private(self));
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    pci_aprint_devinfo_fancy(pa, nullptr, nullptr, 0);
    sc->sc_dev = self;
    sc->sc_pc = pa->pai_pc;
    sc->sc_tag = pa->pai_tag;

    const pcireg_t busdata = pci_conf_read(sc->sc_pc, sc->sc_tag, PPB_REG_BUSINFO);
    // Bus 0 can never lie behind a bridge, so a zero here means that no bus number was assigned.
    if (PPB_BUSINFO_SECONDARY(busdata) == 0) {
        aprint_normal_dev(self, "not configured by system firmware\n");
        return;
    }
    const int secondary = static_cast<int>(PPB_BUSINFO_SECONDARY(busdata));
    if (ppb_bus_walked(secondary, pa->pai_bus)) {
        aprint_error_dev(self, "secondary bus %d is already attached, not configured\n", secondary);
        return;
    }
    ppb_fix_pcie(self);
    // A failure is only reported; the bus behind the bridge is attached all the same.
    if (!pmf_device_register1(self, ppb_suspend, ppb_resume, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");

    struct pcibus_attach_info pba = {};
    pba.pba_iot = pa->pai_iot;
    pba.pba_memt = pa->pai_memt;
    pba.pba_dmat = pa->pai_dmat;
    pba.pba_dmat64 = pa->pai_dmat64;
    pba.pba_pc = pa->pai_pc;
    // Memory Read Multiple does not pass a bridge.
    pba.pba_flags = pa->pai_flags & ~PCIF_MRM;
    pba.pba_bus = secondary;
    pba.pba_sub = static_cast<int>(PPB_BUSINFO_SUBORDINATE(busdata));
    // Points into the softc, so the bridge must outlive its child bus. ppbdetach sees to that by
    // detaching the children first.
    pba.pba_bridgetag = &sc->sc_tag;
    pba.pba_intrswiz = pa->pai_intrswiz;
    pba.pba_intrtag = pa->pai_intrtag;
    (void)config_found_ia(self, "pcibus", &pba, pcibusprint);
}

int ppbdetach(device_t self, int flags) {
    // If a child refuses to go, the power handler is still registered and the bridge carries on as
    // before.
    const int rc = config_detach_children(self, flags);
    if (rc != 0) return rc;
    pmf_device_deregister(self);
    return 0;
}

// Has nothing to do: ppbattach does not keep the child that config_found_ia returns, so no pointer
// is left to clear.
void ppbchilddet(device_t, device_t) {}

struct cfattach ppb_ca = {
    "ppb",     {},        sizeof(struct ppb_state), DEVF_PRIV_ALLOC | DEVF_DETACH_SHUTDOWN,
    ppbmatch,  ppbattach, ppbdetach,                nullptr,
    nullptr,   ppbchilddet,
};
