// VGA-compatible display adapters on the PCI bus: matching, the memory
// BARs user programs may map, per-chip quirks, and the bus's own display
// requests and mappings.

#include "dev/pci/vga_pcivar.h"

#include "dev/wscons/wsdisplay_ioctl.h"
#include "dev/pci/pci_usrreq.h"
#include "dev/pci/pcireg.h"
#include "dev/wscons/wsdisplayvar.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/pmf.h"
#include "sys/systm.h"

namespace {

// One row ties a whole PCI ID register value, product in the upper 16 bits and vendor in the
// lower, to its VGA_QUIRK_* flags: 0x01041078 is product 0x0104 of vendor 0x1078.
struct vga_pci_quirk {
    pcireg_t id;
    int quirks;
};

const struct vga_pci_quirk vga_pci_quirks[] = {
    {0x0712126f, VGA_QUIRK_NOFASTSCROLL},
    {0x01041078, VGA_QUIRK_NOFASTSCROLL},
};
constexpr unsigned kVendorAti = 0x1002;

bool vga_pci_resume(device_t self, const pmf_qual_t*) {
    // The cast holds because struct vga_pci_softc starts with its struct vga_softc, so both share
    // one address.
    vga_resume(static_cast<struct vga_softc*>(device_private(self)));
    return true;
}

// Mapping device memory or I/O space into a process is the same power as
// the PCI device node's, and needs the same right.
bool vga_pci_may_map() {
    struct lwp* l = curlwp;
    return kauth_authorize_machdep(l != nullptr ? l->l_cred : nullptr, KAUTH_MACHDEP_PCI_MMAP, nullptr, nullptr,
                                   nullptr, nullptr) == 0;
}

}  // namespace

const struct vga_funcs vga_pci_funcs = {vga_pci_ioctl, vga_pci_mmap};

// A table row wins outright. Only an ID without one reaches the vendor test, which gives ATI
// adapters VGA_QUIRK_ONEFONT and the rest 0.
int vga_pci_lookup_quirks(pcireg_t id) {
    for (const struct vga_pci_quirk& q : vga_pci_quirks)
        if (q.id == id) return q.quirks;
    return PCI_VENDOR(id) == kVendorAti ? VGA_QUIRK_ONEFONT : 0;
}

// The memory BARs user programs may map.  A 64-bit BAR is left out, and
// so is its upper half, the next register.
void vga_pci_record_bars(struct vga_pci_softc* psc) {
    device_t self = psc->sc_vga.sc_dev;
    for (int bar = 0; bar < VGA_PCI_NBARS; bar++) {
        // Cleared before the tests below, so a BAR that is skipped keeps vb_size 0, which
        // vga_pci_mmap takes as not mappable.
        struct vga_bar* vb = &psc->sc_bars[bar];
        *vb = {};
        const int reg = PCI_MAPREG_START + bar * 4;
        pcireg_t type;
        if (!pci_mapreg_probe(psc->sc_pc, psc->sc_pcitag, reg, &type)) continue;
        if (PCI_MAPREG_TYPE(type) != PCI_MAPREG_TYPE_MEM) continue;
        if (PCI_MAPREG_MEM_TYPE(type) == PCI_MAPREG_MEM_TYPE_64BIT) {
            aprint_error_dev(self, "WARNING: ignoring 64-bit BAR @ 0x%02x\n", reg);
            // Steps over the upper half as well as the BAR itself: a 64-bit BAR at index 2 clears
            // entry 3, and the loop goes on at 4. At index 5 there is no next entry, hence the
            // bounds test.
            bar++;
            if (bar < VGA_PCI_NBARS) psc->sc_bars[bar] = {};
            continue;
        }
        vb->vb_type = type;
        if (pci_mapreg_info(psc->sc_pc, psc->sc_pcitag, reg, type, &vb->vb_base, &vb->vb_size, &vb->vb_flags) != 0) {
            aprint_error_dev(self, "WARNING: strange BAR @ 0x%02x\n", reg);
            // The failed call may have filled in part of the entry; a zero size keeps vga_pci_mmap
            // away from it.
            vb->vb_size = 0;
        }
    }
}

int vga_pci_match(device_t, struct cfdata*, void* aux) {
    auto* pa = static_cast<const struct pci_attach_info*>(aux);
    const unsigned cls = PCI_CLASS(pa->pai_class);
    const unsigned sub = PCI_SUBCLASS(pa->pai_class);
    // Devices from before class codes report class 0, subclass 1.
    if (!((cls == PCI_CLASS_DISPLAY && sub == 0) || (cls == 0 && sub == 1))) return 0;
    // The probe below touches both I/O ports and display memory, so an adapter with either decoder
    // switched off is turned down first.
    const pcireg_t csr = pci_conf_read(pa->pai_pc, pa->pai_tag, PCI_COMMAND_STATUS_REG);
    if ((csr & (PCI_COMMAND_IO_ENABLE | PCI_COMMAND_MEM_ENABLE)) != (PCI_COMMAND_IO_ENABLE | PCI_COMMAND_MEM_ENABLE))
        return 0;
    // A display already serving as the console is accepted without being probed.
    if (vga_is_console(pa->pai_iot, WSDISPLAY_TYPE_PCIVGA)) return 1;
    return vga_common_probe(pa->pai_iot, pa->pai_memt) ? 1 : 0;
}

void vga_pci_attach(device_t, device_t self, void* aux) {
    auto* psc = static_cast<struct vga_pci_softc*>(device_private(self));
    auto* pa = static_cast<const struct pci_attach_info*>(aux);
    psc->sc_vga.sc_dev = self;
    psc->sc_pc = pa->pai_pc;
    psc->sc_pcitag = pa->pai_tag;
    // A copy, because vga_pci_rescan and vga_pci_mmap need the attach arguments long after this
    // call. The softc's device, chipset and tag must also be set before vga_pci_record_bars, which
    // reads them.
    psc->sc_paa = *pa;

    pci_aprint_devinfo_fancy(pa, "Display controller", nullptr, 1);

    vga_pci_record_bars(psc);

    vga_common_attach(&psc->sc_vga, pa->pai_iot, pa->pai_memt, WSDISPLAY_TYPE_PCIVGA,
                      vga_pci_lookup_quirks(pa->pai_id), &vga_pci_funcs);

    if (!pmf_device_register(self, nullptr, vga_pci_resume)) aprint_error_dev(self, "couldn't establish power handler\n");

    config_found_ia(self, "drm", &psc->sc_paa, vga_drm_print);
}

int vga_pci_rescan(device_t self, const char*, const int*) {
    auto* psc = static_cast<struct vga_pci_softc*>(device_private(self));
    config_found_ia(self, "drm", &psc->sc_paa, vga_drm_print);
    return 0;
}

int vga_drm_print(void*, const char* pnp) {
    if (pnp != nullptr) aprint_normal("drm at %s", pnp);
    return UNCONF;
}

int vga_pci_cnattach(bus_space_tag_t iot, bus_space_tag_t memt, pci_chipset_handle, int, int, int) {
    return vga_cnattach(iot, memt, WSDISPLAY_TYPE_PCIVGA, 0);
}

int vga_pci_ioctl(void* v, u_long cmd, void* data, int flag, struct lwp* l) {
    auto* psc = static_cast<struct vga_pci_softc*>(v);
    switch (cmd) {
    case WSDISPLAYIO_GET_BUSID:
        return wsdisplayio_busid_pci(psc->sc_vga.sc_dev, psc->sc_pc, psc->sc_pcitag,
                                     static_cast<struct wsdisplayio_bus_id*>(data));
    // Configuration writes are checked there: a descriptor open for
    // writing and the right to touch unmanaged memory.
    case PCIDEV_IOC_DEVREAD:
    case PCIDEV_IOC_DEVWRITE: return pci_devioctl(psc->sc_pc, psc->sc_pcitag, cmd, data, flag, l);
    default: return EPASSTHROUGH;
    }
}

// Tries the recorded BARs, then the legacy window, then the I/O window, and returns -1 when none
// holds the offset. BAR offsets are bus addresses: with a BAR at 0xe0000000, offset 0xe0001000
// maps 0x1000 bytes into it.
intptr_t vga_pci_mmap(void* v, int64_t offset, int prot) {
    auto* psc = static_cast<struct vga_pci_softc*>(v);
    if (!vga_pci_may_map()) return -1;
    bus_space_tag_t memt = psc->sc_paa.pai_memt;
    for (const struct vga_bar& vb : psc->sc_bars) {
        if (vb.vb_size == 0) continue;
        if (offset >= static_cast<int64_t>(vb.vb_base) &&
            offset < static_cast<int64_t>(vb.vb_base) + static_cast<int64_t>(vb.vb_size))
            return bus_space_mmap(memt, vb.vb_base, offset - static_cast<int64_t>(vb.vb_base), prot, vb.vb_flags);
    }
    if (offset >= VGA_PCI_LEGACY_BASE && offset < VGA_PCI_LEGACY_END)
        return bus_space_mmap(memt, VGA_PCI_LEGACY_BASE, offset - VGA_PCI_LEGACY_BASE, prot, 0);
    // Here the offset less VGA_PCI_IO_BASE is the port address itself, so 0x7c0003c0 asks for port
    // 0x3c0. A recorded BAR covering the same offsets would have been chosen above.
    if (offset >= VGA_PCI_IO_BASE && offset < VGA_PCI_IO_END)
        return bus_space_mmap(psc->sc_paa.pai_iot, static_cast<bus_addr_t>(offset - VGA_PCI_IO_BASE), 0, prot,
                              BUS_SPACE_MAP_LINEAR);
    return -1;
}

struct cfattach vga_pci_ca = {
    "vga_pci", {nullptr, nullptr}, sizeof(struct vga_pci_softc), DEVF_PRIV_ALLOC, vga_pci_match, vga_pci_attach,
    nullptr,   nullptr,            vga_pci_rescan,               nullptr,
};
