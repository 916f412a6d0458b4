// /dev/pci: each attached PCI bus as a character device (the minor is the
// "pci" unit).  Programs read any function's configuration space through
// it, write it when they may (the descriptor open for writing and the
// right to touch unmanaged memory: a configuration write can point a BAR
// or bus mastering anywhere), ask about the bus and the drivers on it, and
// map PCI memory and I/O space.  pci_devioctl gives a driver the same
// reads and writes for its own function through its own node.
//
// Entries run in the calling thread; the switch wrappers take no lock and
// nothing here needs one: configuration accesses are single words.

#include "dev/pci/pci_usrreq.h"

#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/systm.h"

namespace {

// The unit of a minor number: minor bits 0-7 and 20-31.
inline int pci_unit(dev_t dev) {
    const uint32_t lo = static_cast<uint32_t>(dev);
    return static_cast<int>((lo & 0xffu) | ((lo >> 12) & 0xfff00u));
}

struct pci_bus_state* pci_unit_state(dev_t dev) {
    return static_cast<struct pci_bus_state*>(device_lookup_private(&pci_cd, pci_unit(dev)));
}

struct kauth_cred* pci_cred(struct lwp* l) { return l != nullptr ? l->l_cred : nullptr; }

}  // namespace

int pciopen(dev_t dev, int, int, struct lwp*) { return pci_unit_state(dev) != nullptr ? 0 : ENXIO; }

int pciioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l) {
    struct pci_bus_state* sc = pci_unit_state(dev);
    if (sc == nullptr) return ENXIO;
    pci_chipset_handle pc = sc->sc_pc;
    switch (cmd) {
    case PCIDEV_IOC_CFGREAD:
    case PCIDEV_IOC_CFGWRITE: {
        auto* bdfr = static_cast<struct pciio_bdf_cfgreg*>(data);
        if (bdfr->bus > 255 || bdfr->device >= static_cast<u_int>(sc->sc_maxndevs) || bdfr->function > 7 ||
            (bdfr->cfgreg.reg & 3) != 0 || bdfr->cfgreg.reg > 0xfc)
            return EINVAL;
        const pcitag_t tag = pci_make_tag(pc, static_cast<int>(bdfr->bus), static_cast<int>(bdfr->device),
                                          static_cast<int>(bdfr->function));
        if (cmd == PCIDEV_IOC_CFGREAD) {
            bdfr->cfgreg.val = pci_conf_read(pc, tag, static_cast<int>(bdfr->cfgreg.reg));
            return 0;
        }
        if ((flag & FWRITE) == 0) return EBADF;
        if (kauth_authorize_machdep(pci_cred(l), KAUTH_MACHDEP_PCI_MMAP, nullptr, nullptr, nullptr, nullptr) != 0)
            return EPERM;
        pci_conf_write(pc, tag, static_cast<int>(bdfr->cfgreg.reg), bdfr->cfgreg.val);
        return 0;
    }
    case PCIDEV_IOC_BUSINFO: {
        auto* binfo = static_cast<struct pciio_businfo*>(data);
        binfo->busno = static_cast<u_int>(sc->sc_bus);
        binfo->maxdevs = static_cast<u_int>(sc->sc_maxndevs);
        return 0;
    }
    case PCIDEV_IOC_DRVNAME: {
        auto* dname = static_cast<struct pciio_drvname*>(data);
        if (dname->device >= static_cast<u_int>(sc->sc_maxndevs) || dname->function > 7) return EINVAL;
        device_t child = PCI_SC_SLOT(sc, dname->device, dname->function)->c_dev;
        if (child == nullptr) return ENXIO;
        strlcpy(dname->name, device_xname(child), sizeof(dname->name));
        return 0;
    }
    default: return ENOTTY;
    }
}

intptr_t pcimmap(dev_t dev, int64_t offset, int prot) {
    struct pci_bus_state* sc = pci_unit_state(dev);
    if (sc == nullptr) return -1;
    struct lwp* l = curlwp;
    if (kauth_authorize_machdep(pci_cred(l), KAUTH_MACHDEP_PCI_MMAP, nullptr, nullptr, nullptr, nullptr) != 0)
        return -1;
    if (offset >= PCI_MMAP_IO_BASE && offset < PCI_MMAP_IO_BASE + 0x10000)
        return bus_space_mmap(sc->sc_iot, static_cast<bus_addr_t>(offset - PCI_MMAP_IO_BASE), 0, prot, 0);
    if (offset < 0 || offset > 0xffffffffLL) return -1;
    // The last recorded range holding the offset decides how it is mapped.
    int flags = 0;
    for (const struct pci_function_slot& slot : sc->sc_functions) {
        if (slot.c_dev == nullptr) continue;
        for (const struct pci_range& r : slot.c_range) {
            if (r.r_size == 0) break;
            if (static_cast<uint64_t>(offset) >= r.r_offset &&
                static_cast<uint64_t>(offset) < static_cast<uint64_t>(r.r_offset) + r.r_size) {
                flags = r.r_flags;
                break;
            }
        }
    }
    return bus_space_mmap(sc->sc_memt, static_cast<bus_addr_t>(offset), 0, prot, flags);
}

// A driver's node passes the same rules on as /dev/pci: one aligned word
// of the function's 256 bytes, and a write only through a descriptor open
// for writing by a caller that may touch unmanaged memory.
int pci_devioctl(pci_chipset_handle pc, pcitag_t tag, unsigned long cmd, void* data, int flag, struct lwp* l) {
    auto* r = static_cast<struct pciio_cfgreg*>(data);
    if (cmd != PCIDEV_IOC_DEVREAD && cmd != PCIDEV_IOC_DEVWRITE) return EPASSTHROUGH;
    if ((r->reg & 3) != 0 || r->reg > 0xfc) return EINVAL;
    if (cmd == PCIDEV_IOC_DEVREAD) {
        r->val = pci_conf_read(pc, tag, static_cast<int>(r->reg));
        return 0;
    }
    if ((flag & FWRITE) == 0) return EBADF;
    if (kauth_authorize_machdep(pci_cred(l), KAUTH_MACHDEP_PCI_MMAP, nullptr, nullptr, nullptr, nullptr) != 0)
        return EPERM;
    pci_conf_write(pc, tag, static_cast<int>(r->reg), r->val);
    return 0;
}

const struct cdevsw pci_cdevsw = {
    pciopen, nullop,  enodev, enodev, pciioctl, voidop, nullptr, seltrue,
    pcimmap, seltrue_kqfilter, enodev, 0,
};
