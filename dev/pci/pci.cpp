// The machine-independent PCI bus: it walks the devices and functions of
// one bus number, offers each function to the autoconfiguration matcher,
// remembers what it attached (a rescan skips those, a detach puts the
// function back as it was), hooks every child into power management, and
// provides the configuration-space helpers PCI drivers call.
//
// Everything runs in the autoconfiguration or power-management thread
// under the configuration lock; nothing here takes a lock of its own.

#include "dev/pci/pcivar.h"

#include <machine/cpu.h>
#include <machine/intr.h>

#include "dev/pci/pci_subr.h"
#include "dev/pci/pcidevs.h"
#include "lib/libkern/format.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/pmf.h"
#include "sys/systm.h"

// Finds the functions on a PCI bus and attaches drivers to them, and gives those drivers shared
// helpers. Enumeration drives the code: pci_enumerate_bus picks the devices and functions, and
// pci_probe_device either offers one to autoconfiguration or, given a match callback, merely tests
// it. Each function has a slot in the bus state with its memory ranges, its saved header and power
// state, and the attached child. Power hooks keep a separate record per child. Capability lookup
// underlies the power-state and vital-product-data helpers.
int pci_config_dump;

// Maps and establishes an interrupt in one call and returns the cookie, or null on failure. The
// failure has been printed by then, so a caller need only test the result.
void* pci_intr_attach(const struct pci_attach_info* pa, device_t self, int level, int (*func)(void*), void* arg) {
    pci_intr_handle_t ih;
    if (pci_intr_map(pa, &ih) != 0) {
        aprint_error_dev(self, "couldn't map interrupt\n");
        return nullptr;
    }
    char intrbuf[64];
    const char* intrstr = pci_intr_string(pa->pai_pc, ih, intrbuf, sizeof intrbuf);
    void* cookie = pci_intr_establish(pa->pai_pc, ih, level, func, arg);
    if (cookie == nullptr) {
        aprint_error_dev(self, "couldn't establish interrupt");
        if (intrstr != nullptr) aprint_error(" at %s", intrstr);
        aprint_error("\n");
        return nullptr;
    }
    aprint_normal_dev(self, "interrupting at %s\n", intrstr != nullptr ? intrstr : "?");
    return cookie;
}

namespace {

// The quirk names in bit order, for snprintb (base 16).
constexpr char pci_quirk_bits[] =
    "\20\1multifn\2singlefn\3skipfunc0\4skipfunc1\5skipfunc2\6skipfunc3\7skipfunc4\10skipfunc5\11skipfunc6"
    "\12skipfunc7";

// A capability list lives in 0x40-0xff; a chain with more entries than fit
// there loops.
constexpr int kMaxCapabilities = (0x100 - PCI_CAPLIST_FIRST) / 4;

// The capability pointer sits at a different offset in a CardBus bridge header than in the other
// two types; -1 tells the caller that the header layout is unknown.
int pci_cap_pointer_reg(pcireg_t bhlc) {
    switch (PCI_HDRTYPE_TYPE(bhlc)) {
    case PCI_HDRTYPE_DEVICE:
    case PCI_HDRTYPE_PPB: return PCI_CAPLISTPTR_REG;
    case PCI_HDRTYPE_PCB: return PCI_CARDBUS_CAPLISTPTR_REG;
    default: return -1;
    }
}

// Fills the slot's table with the function's memory ranges, in BAR order and packed from the
// front. The scan stops at the end of the BARs for this header type or when the table is full,
// whichever comes first.
void pci_record_ranges(struct pci_bus_state* sc, pcitag_t tag, pcireg_t id, pcireg_t bhlc,
                       struct pci_function_slot* slot) {
    // Clearing first means a repeated probe leaves no entries from the previous one, and unused
    // entries read as zero.
    memset(slot->c_range, 0, sizeof(slot->c_range));
    int end;
    switch (PCI_HDRTYPE_TYPE(bhlc)) {
    case PCI_HDRTYPE_PPB: end = PCI_MAPREG_PPB_END; break;
    case PCI_HDRTYPE_PCB: end = PCI_MAPREG_PCB_END; break;
    default: end = PCI_MAPREG_END; break;
    }
    struct pci_range* r = slot->c_range;
    struct pci_range* const rend = slot->c_range + PCI_RANGES_PER_FUNCTION;
    for (int bar = PCI_MAPREG_START; bar < end && r < rend;) {
        pcireg_t type;
        // Absent BARs and I/O BARs take one register and leave no entry, so an index in the table
        // is not a BAR number.
        if (pci_mapreg_probe(sc->sc_pc, tag, bar, &type) == 0 || type == PCI_MAPREG_TYPE_IO) {
            bar += 4;
            continue;
        }
        // A 64-bit BAR takes up two registers; stepping by 4 would read its upper half as a BAR of
        // its own.
        const int width = PCI_MAPREG_MEM_TYPE(type) == PCI_MAPREG_MEM_TYPE_64BIT ? 8 : 4;
        if (pci_mapreg_info(sc->sc_pc, tag, bar, type, &r->r_offset, &r->r_size, &r->r_flags) != 0) break;
        // This vendor's 16 MB frame-buffer BAR is two 8 MB apertures, each
        // mapped linear and prefetchable, less a page at each top.
        if (PCI_VENDOR(id) == PCI_VENDOR_ATI && bar == PCI_MAPREG_START && r->r_size == 0x1000000) {
            // The base is saved before the entry moves on. With a base of 0xe0000000 the first
            // range runs to 0xe07fefff and the second from 0xe0800000 to 0xe0ffefff. If the table
            // has no room left, just the first is recorded.
            const bus_addr_t base = r->r_offset;
            r->r_size = 0x7ff000;
            r->r_flags = BUS_SPACE_MAP_LINEAR | BUS_SPACE_MAP_PREFETCHABLE;
            if (r + 1 < rend) {
                ++r;
                r->r_offset = base + 0x800000;
                r->r_size = 0x7ff000;
                r->r_flags = BUS_SPACE_MAP_LINEAR | BUS_SPACE_MAP_PREFETCHABLE;
            }
        }
        ++r;
        bar += width;
    }
}

}  // namespace

// ---- Device order.

int pci_bus_devorder(pci_chipset_handle pc, int bus, uint8_t* devs, int maxdevs) {
    // The default order is simply ascending device number. The count is cut to the caller's array,
    // so devs is never written past maxdevs.
    int n = pci_bus_maxdevs(pc, bus);
    if (n > maxdevs) n = maxdevs;
    for (int i = 0; i < n; i++) devs[i] = static_cast<uint8_t>(i);
    return n;
}

// Overriding a chipset tag is not supported here, so creation always fails and the matching
// destroy has nothing to release.
int pci_chipset_tag_create(pci_chipset_handle, uint64_t, const void*, void*, pci_chipset_handle*) {
    return EOPNOTSUPP;
}

void pci_chipset_tag_destroy(pci_chipset_handle) {}

bool pci_dma64_available(const struct pci_attach_info*) { return false; }

// ---- Capabilities.

int pci_get_capability(pci_chipset_handle pc, pcitag_t tag, int capid, int* offset, pcireg_t* value) {
    const pcireg_t csr = pci_conf_read(pc, tag, PCI_COMMAND_STATUS_REG);
    // Without this status bit the pointer register has no defined meaning, so it is not followed.
    if ((csr & PCI_STATUS_CAPLIST_SUPPORT) == 0) return 0;
    const int ptrreg = pci_cap_pointer_reg(pci_conf_read(pc, tag, PCI_BHLC_REG));
    if (ptrreg < 0) return 0;
    unsigned ofs = PCI_CAPLIST_PTR(pci_conf_read(pc, tag, ptrreg));
    for (int n = 0; ofs != 0; n++) {
        // Each link is checked before it is read: it must be word-aligned and lie beyond the
        // standard header. The count catches a list that loops: 0x40 to 0xff has room for 48
        // words, so a 49th entry is refused.
        if ((ofs & 3) != 0 || ofs < PCI_CAPLIST_FIRST || n >= kMaxCapabilities) {
            int b, d, f;
            pci_decompose_tag(pc, tag, &b, &d, &f);
            kern::printf("Skipping broken PCI header on %d:%d:%d\n", b, d, f);
            return 0;
        }
        // The word's lowest byte is the capability's ID and the next byte the offset of the
        // following one: 0x00025001 is capability 1 with the next at 0x50. An offset of 0 ends the
        // list.
        const pcireg_t reg = pci_conf_read(pc, tag, static_cast<int>(ofs));
        if (PCI_CAPLIST_CAP(reg) == static_cast<unsigned>(capid)) {
            if (offset != nullptr) *offset = static_cast<int>(ofs);
            if (value != nullptr) *value = reg;
            return 1;
        }
        ofs = PCI_CAPLIST_NEXT(reg);
    }
    return 0;
}

// ---- Power states.

namespace {

// Moves a function to another power state, given the capability's offset and first word, so
// callers that stored them need no new list walk. D0 and D3 can be entered from any state, D1 only
// from D0, and D2 only from D0 or D1. The waits after a change are part of the contract: the
// caller may use the function as soon as this returns.
int pci_set_powerstate_int(pci_chipset_handle pc, pcitag_t tag, int state, int offset, pcireg_t cap) {
    const pcireg_t value = pci_conf_read(pc, tag, offset + PCI_PMCSR);
    const int now = static_cast<int>(value & PCI_PMCSR_STATE_MASK);
    // Asking for the current state succeeds with no write and no delay, and without checking
    // whether the capability lists that state.
    if (now == state) return 0;
    if (state < 0 || state > PCI_PMCSR_STATE_D3) return EINVAL;
    // Replaces the state field alone and carries the register's other bits over from the value
    // read.
    const pcireg_t next = (value & ~PCI_PMCSR_STATE_MASK) | static_cast<pcireg_t>(state);
    switch (state) {
    case PCI_PMCSR_STATE_D1:
        if (now == PCI_PMCSR_STATE_D2 || now == PCI_PMCSR_STATE_D3) {
            kern::printf("invalid transition from %d to D1\n", now);
            return EINVAL;
        }
        if ((cap & PCI_PMCR_D1SUPP) == 0) {
            kern::printf("D1 not supported\n");
            return EOPNOTSUPP;
        }
        break;
    case PCI_PMCSR_STATE_D2:
        if (now == PCI_PMCSR_STATE_D3) {
            kern::printf("invalid transition from %d to D2\n", now);
            return EINVAL;
        }
        if ((cap & PCI_PMCR_D2SUPP) == 0) {
            kern::printf("D2 not supported\n");
            return EOPNOTSUPP;
        }
        // Entering D2 has its own write and a 200 microsecond wait, and returns here instead of
        // reaching the common write below.
        pci_conf_write(pc, tag, offset + PCI_PMCSR, next);
        delay(200);
        return 0;
    default: break;
    }
    pci_conf_write(pc, tag, offset + PCI_PMCSR, next);
    // The wait depends on both ends of the change: 10 milliseconds if either is D3, and 200
    // microseconds when leaving D2. Going from D3 to D0 waits 10000 microseconds, from D2 to D0
    // 200, and from D1 to D0 not at all.
    if (now == PCI_PMCSR_STATE_D3 || state == PCI_PMCSR_STATE_D3) delay(10000);
    else if (now == PCI_PMCSR_STATE_D2 || state == PCI_PMCSR_STATE_D2) delay(200);
    return 0;
}

}  // namespace

int pci_get_powerstate(pci_chipset_handle pc, pcitag_t tag, int* state) {
    int offset;
    // A function without the power-management capability gets an error and *state is left
    // unwritten, so callers must test the result first.
    if (pci_get_capability(pc, tag, PCI_CAP_PWRMGMT, &offset, nullptr) == 0) return EOPNOTSUPP;
    *state = static_cast<int>(pci_conf_read(pc, tag, offset + PCI_PMCSR) & PCI_PMCSR_STATE_MASK);
    return 0;
}

int pci_set_powerstate(pci_chipset_handle pc, pcitag_t tag, int state) {
    int offset;
    pcireg_t cap;
    if (pci_get_capability(pc, tag, PCI_CAP_PWRMGMT, &offset, &cap) == 0) {
        kern::printf("pci_set_powerstate not supported\n");
        return EOPNOTSUPP;
    }
    // The capability word is passed along because it holds the D1 and D2 support bits that the
    // transition checks.
    return pci_set_powerstate_int(pc, tag, state, offset, cap);
}

// Brings a function to D0, with an optional callback just before the change. A function already in
// D0 returns at once without the callback being called.
int pci_activate(pci_chipset_handle pc, pcitag_t tag, device_t dev,
                 int (*wake)(pci_chipset_handle, pcitag_t, device_t, int)) {
    int state;
    const int error = pci_get_powerstate(pc, tag, &state);
    if (error != 0) return error;
    if (state == PCI_PMCSR_STATE_D0) return 0;
    // Leaving D3 can reset the function's configuration, so a caller without a wake callback, and
    // so without a chance to save anything, is refused.
    if (wake == nullptr && state == PCI_PMCSR_STATE_D3) {
        aprint_error_dev(dev, "unable to wake up from power state D3\n");
        return EOPNOTSUPP;
    }
    if (wake != nullptr) {
        const int werror = wake(pc, tag, dev, state);
        // An error from the callback abandons the wake-up, and the function stays in its old
        // state.
        if (werror != 0) return werror;
    }
    aprint_normal_dev(dev, "waking up from power state D%d\n", state);
    return pci_set_powerstate(pc, tag, PCI_PMCSR_STATE_D0);
}

// Passing this instead of null gets past the D3 refusal in pci_activate: it does nothing and
// reports success.
int pci_activate_null(pci_chipset_handle, pcitag_t, device_t, int) { return 0; }

// ---- Vital product data.

int pci_vpd_read(pci_chipset_handle pc, pcitag_t tag, int offset, int count, pcireg_t* data) {
    int ofs;
    pcireg_t reg;
    if (pci_get_capability(pc, tag, PCI_CAP_VPD, &ofs, &reg) == 0) return 1;
    for (int i = 0; i < count; offset += 4, i++) {
        // The low half holds the capability's ID and next pointer and is kept; the high half is
        // rebuilt for each word from the address, with the flag clear to request a read.
        reg &= 0x0000ffffu;
        reg &= ~PCI_VPD_OPFLAG;
        reg |= (static_cast<pcireg_t>(offset) & PCI_VPD_ADDRESS_MASK) << PCI_VPD_ADDRESS_SHIFT;
        pci_conf_write(pc, tag, ofs, reg);
        int j = 0;
        do {
            // The hardware sets the flag when the data is ready. It is polled 20 times at 4
            // microsecond intervals, so a device that never answers costs about 80 microseconds
            // before the call gives up.
            if (j++ == 20) return 1;
            delay(4);
            reg = pci_conf_read(pc, tag, ofs);
        } while ((reg & PCI_VPD_OPFLAG) == 0);
        data[i] = pci_conf_read(pc, tag, PCI_VPD_DATAREG(ofs));
    }
    return 0;
}

// The counterpart of pci_vpd_read, with the flag's sense reversed: software sets it to start a
// write and the hardware clears it when done. A failure partway leaves the earlier words written.
int pci_vpd_write(pci_chipset_handle pc, pcitag_t tag, int offset, int count, const pcireg_t* data) {
    int ofs;
    pcireg_t reg;
    if (pci_get_capability(pc, tag, PCI_CAP_VPD, &ofs, &reg) == 0) return 1;
    for (int i = 0; i < count; offset += 4, i++) {
        // The data register must be loaded first, because the address write with the flag set
        // starts the transfer.
        pci_conf_write(pc, tag, PCI_VPD_DATAREG(ofs), data[i]);
        reg &= 0x0000ffffu;
        reg |= PCI_VPD_OPFLAG;
        reg |= (static_cast<pcireg_t>(offset) & PCI_VPD_ADDRESS_MASK) << PCI_VPD_ADDRESS_SHIFT;
        pci_conf_write(pc, tag, ofs, reg);
        int j = 0;
        do {
            if (j++ == 20) return 1;
            delay(1);
            reg = pci_conf_read(pc, tag, ofs);
        } while ((reg & PCI_VPD_OPFLAG) != 0);
    }
    return 0;
}

// ---- The header across power transitions.

void pci_conf_capture(pci_chipset_handle pc, pcitag_t tag, pcireg_t regs[PCI_CONF_HEADER_WORDS]) {
    for (int i = 0; i < PCI_CONF_HEADER_WORDS; i++) regs[i] = pci_conf_read(pc, tag, i * 4);
}

// Words that already have the saved value are not written, so registers that did not change are
// left undisturbed.
void pci_conf_restore(pci_chipset_handle pc, pcitag_t tag, const pcireg_t regs[PCI_CONF_HEADER_WORDS]) {
    // Downwards, so the command register comes back after the BARs it
    // enables.
    for (int i = PCI_CONF_HEADER_WORDS - 1; i >= 0; i--)
        if (pci_conf_read(pc, tag, i * 4) != regs[i]) pci_conf_write(pc, tag, i * 4, regs[i]);
}

// ---- Child power management.

namespace {

bool pci_child_suspend(device_t dv, const pmf_qual_t*) {
    auto* priv = static_cast<struct pci_child_pm*>(device_pmf_bus_private(dv));
    // The capture comes before the enable bits are cleared, so the saved command register still
    // has them and resume turns them back on.
    pci_conf_capture(priv->pcm_pc, priv->pcm_tag, priv->pcm_conf);
    // Display devices, and functions without power management, keep their power state and their
    // enable bits; for them suspend does no more than save the header.
    if (priv->pcm_has_pm && PCI_CLASS(priv->pcm_class) != PCI_CLASS_DISPLAY) {
        const pcireg_t ocsr = pci_conf_read(priv->pcm_pc, priv->pcm_tag, PCI_COMMAND_STATUS_REG);
        const pcireg_t csr =
            ocsr & ~(PCI_COMMAND_IO_ENABLE | PCI_COMMAND_MEM_ENABLE | PCI_COMMAND_MASTER_ENABLE);
        // Decoding and bus mastering are turned off before D3, so the function starts no transfers
        // and answers no accesses while it loses power.
        pci_conf_write(priv->pcm_pc, priv->pcm_tag, PCI_COMMAND_STATUS_REG, csr);
        if (pci_set_powerstate_int(priv->pcm_pc, priv->pcm_tag, PCI_PMCSR_STATE_D3, priv->pcm_pm_offset,
                                   priv->pcm_pm_cap) != 0) {
            // If D3 is refused, the original command register is put back and false is returned,
            // leaving the device as it was.
            pci_conf_write(priv->pcm_pc, priv->pcm_tag, PCI_COMMAND_STATUS_REG, ocsr);
            aprint_error_dev(dv, "unsupported state, continuing.\n");
            return false;
        }
    }
    return true;
}

// Power comes first and the header second: leaving D3 may reset the configuration registers, so
// values written earlier could be lost. A function without power management skips the first step
// but still gets its header back.
bool pci_child_resume(device_t dv, const pmf_qual_t*) {
    auto* priv = static_cast<struct pci_child_pm*>(device_pmf_bus_private(dv));
    if (priv->pcm_has_pm &&
        pci_set_powerstate_int(priv->pcm_pc, priv->pcm_tag, PCI_PMCSR_STATE_D0, priv->pcm_pm_offset,
                               priv->pcm_pm_cap) != 0) {
        aprint_error_dev(dv, "unsupported state, continuing.\n");
        return false;
    }
    pci_conf_restore(priv->pcm_pc, priv->pcm_tag, priv->pcm_conf);
    return true;
}

bool pci_child_shutdown(device_t dv, int) {
    auto* priv = static_cast<struct pci_child_pm*>(device_pmf_bus_private(dv));
    pcireg_t csr = pci_conf_read(priv->pcm_pc, priv->pcm_tag, PCI_COMMAND_STATUS_REG);
    // Only the bus-master bit changes: it returns to the value recorded when the child was
    // registered, so mastering that was enabled since then is turned off. The other command bits
    // stay as they are now.
    csr &= ~PCI_COMMAND_MASTER_ENABLE;
    csr |= priv->pcm_csr & PCI_COMMAND_MASTER_ENABLE;
    pci_conf_write(priv->pcm_pc, priv->pcm_tag, PCI_COMMAND_STATUS_REG, csr);
    return true;
}

// The record allocated in pci_child_register belongs to the power framework's registration and is
// freed here, so the hooks must not be called afterwards.
void pci_child_deregister(device_t dv) { kern_free(device_pmf_bus_private(dv)); }

}  // namespace

// Builds the record that the suspend, resume and shutdown hooks work from. The function is
// identified by the child's locators, and its power capability is looked up once here and reused
// at each transition.
bool pci_child_register(device_t child) {
    auto* sc = static_cast<struct pci_bus_state*>(device_private(device_parent(child)));
    auto* priv = static_cast<struct pci_child_pm*>(kern_malloc(sizeof(struct pci_child_pm), M_ZEROFILL));
    priv->pcm_pc = sc->sc_pc;
    priv->pcm_tag =
        pci_make_tag(sc->sc_pc, sc->sc_bus, device_locator(child, PCICF_DEV), device_locator(child, PCICF_FUNCTION));
    priv->pcm_class = pci_conf_read(priv->pcm_pc, priv->pcm_tag, PCI_CLASS_REG);
    // Kept for pci_child_shutdown, which reads the original bus-master setting from it.
    priv->pcm_csr = pci_conf_read(priv->pcm_pc, priv->pcm_tag, PCI_COMMAND_STATUS_REG);
    int off;
    pcireg_t reg;
    if (pci_get_capability(priv->pcm_pc, priv->pcm_tag, PCI_CAP_PWRMGMT, &off, &reg) != 0) {
        priv->pcm_has_pm = 1;
        priv->pcm_pm_offset = off;
        priv->pcm_pm_cap = reg;
    } else {
        priv->pcm_has_pm = 0;
        // An impossible offset; the hooks test pcm_has_pm first and so never use it.
        priv->pcm_pm_offset = -1;
    }
    device_pmf_bus_register(child, priv, pci_child_suspend, pci_child_resume, pci_child_shutdown,
                            pci_child_deregister);
    return true;
}

// ---- Text.

void pci_conf_print(pci_chipset_handle pc, pcitag_t tag,
                    void (*printfn)(pci_chipset_handle, pcitag_t, const pcireg_t*)) {
    pci_conf_print_chipset(pc, tag, printfn);
}

// Prints the rest of the attach line. With a known name the revision appears only if addrev is
// set; without one, the text comes from the ID and class and always includes the revision,
// whatever addrev says.
void pci_aprint_devinfo_fancy(const struct pci_attach_info* pa, const char* naive, const char* known, int addrev) {
    if (known != nullptr) {
        aprint_normal(": %s", known);
        if (addrev) aprint_normal(" (rev. 0x%02x)", static_cast<u_int>(PCI_REVISION(pa->pai_class)));
        aprint_normal("\n");
    } else {
        char devinfo[256];
        pci_devinfo(pa->pai_id, pa->pai_class, 0, devinfo, sizeof(devinfo));
        aprint_normal(": %s (rev. 0x%02x)\n", devinfo, static_cast<u_int>(PCI_REVISION(pa->pai_class)));
    }
    if (naive != nullptr) aprint_naive(": %s\n", naive);
    else aprint_naive("\n");
}

// The autoconfiguration print callback. A non-null pnp names the parent and means that no driver
// took the function, so a description of the device has to be printed first.
int pciprint(void* aux, const char* pnp) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    char devinfo[256];
    if (pnp != nullptr) {
        pci_devinfo(pa->pai_id, pa->pai_class, 1, devinfo, sizeof(devinfo));
        aprint_normal("%s at %s", devinfo, pnp);
    }
    aprint_normal(" dev %d function %d", pa->pai_device, pa->pai_function);
    if (pci_config_dump) {
        kern::printf(": ");
        pci_conf_print(pa->pai_pc, pa->pai_tag, nullptr);
        // The buffer is already filled when pnp is non-null; filling it here covers the other
        // case, so the next line always has a string to print.
        if (pnp == nullptr) pci_devinfo(pa->pai_id, pa->pai_class, 1, devinfo, sizeof(devinfo));
        kern::printf("%s at %s", devinfo, pnp != nullptr ? pnp : "?");
        kern::printf(" dev %d function %d (", pa->pai_device, pa->pai_function);
        kern::printf("intrswiz %#lx, intrpin %#lx", static_cast<unsigned long>(pa->pai_intrswiz),
               static_cast<unsigned long>(pa->pai_intrpin));
        kern::printf(", i/o %s, mem %s,", (pa->pai_flags & PCIF_IO) ? "on" : "off",
               (pa->pai_flags & PCIF_MEM) ? "on" : "off");
        const struct pci_quirkdata* qd = pci_lookup_quirkdata(PCI_VENDOR(pa->pai_id), PCI_PRODUCT(pa->pai_id));
        if (qd == nullptr) {
            kern::printf(" no quirks");
        } else {
            char buf[128];
            snprintb(buf, sizeof(buf), pci_quirk_bits, static_cast<uint64_t>(qd->quirks));
            kern::printf(" quirks %s", buf);
        }
        kern::printf(")");
    }
    return UNCONF;
}

// ---- Enumeration.

int pci_probe_device(struct pci_bus_state* sc, pcitag_t tag, pci_match_fn match, struct pci_attach_info* out) {
    pci_chipset_handle pc = sc->sc_pc;
    int bus, device, function;
    pci_decompose_tag(pc, tag, &bus, &device, &function);
    struct pci_function_slot* slot = PCI_SC_SLOT(sc, device, function);
    // An attached function is not offered again, but a search still looks at it, so
    // pci_find_device can find devices already in use.
    if (slot->c_dev != nullptr && match == nullptr) return 0;

    const pcireg_t bhlc = pci_conf_read(pc, tag, PCI_BHLC_REG);
    // An absent function reads as all ones, which gives header type 0x7f and ends the probe here.
    if (PCI_HDRTYPE_TYPE(bhlc) > PCI_HDRTYPE_PCB) return 0;
    const pcireg_t id = pci_conf_read(pc, tag, PCI_ID_REG);
    const pcireg_t class_reg = pci_conf_read(pc, tag, PCI_CLASS_REG);
    if (PCI_VENDOR(id) == PCI_VENDOR_INVALID || PCI_VENDOR(id) == 0) return 0;

    pci_record_ranges(sc, tag, id, bhlc, slot);

    struct pci_attach_info pa = {};
    pa.pai_iot = sc->sc_iot;
    pa.pai_memt = sc->sc_memt;
    pa.pai_dmat = sc->sc_dmat;
    pa.pai_dmat64 = sc->sc_dmat64;
    pa.pai_pc = pc;
    pa.pai_bus = bus;
    pa.pai_device = device;
    pa.pai_function = function;
    pa.pai_tag = tag;
    pa.pai_id = id;
    pa.pai_class = class_reg;
    pa.pai_flags = sc->sc_flags;
    // Without a cache line size the memory-read-line and -multiple and
    // write-and-invalidate commands are not safe.
    if (PCI_CACHELINE(bhlc) == 0) pa.pai_flags &= ~(PCIF_MRL | PCIF_MRM | PCIF_MWI);
    // A bus without a bridge tag is a root bus: its functions use their own tag and unshifted
    // pins. Behind a bridge the device number is added to the inherited swizzle and the bus's
    // interrupt tag is used.
    if (sc->sc_bridgetag == nullptr) {
        pa.pai_intrswiz = 0;
        pa.pai_intrtag = tag;
    } else {
        pa.pai_intrswiz = sc->sc_intrswiz + device;
        pa.pai_intrtag = sc->sc_intrtag;
    }
    const pcireg_t intr = pci_conf_read(pc, tag, PCI_INTERRUPT_REG);
    const unsigned pin = PCI_INTERRUPT_PIN(intr);
    pa.pai_rawintrpin = static_cast<uint8_t>(pin);
    pa.pai_intrline = static_cast<uint8_t>(PCI_INTERRUPT_LINE(intr));
    // Pins are numbered 1 to 4, so 1 is taken off before the modulo and added back after. With an
    // inherited swizzle of 0, pin 1 of device 3 gives (0 + 3) % 4 + 1 = 4. A function with no pin
    // stays at 0, and pai_rawintrpin keeps the unrotated number.
    pa.pai_intrpin = pin == PCI_INTERRUPT_PIN_NONE
                         ? 0
                         : static_cast<uint8_t>(((pin - 1 + static_cast<unsigned>(pa.pai_intrswiz)) % 4) + 1);

    // A search ends here, before the slot's saved header, power state and child are touched, so it
    // cannot disturb what a later detach will restore.
    if (match != nullptr) {
        const int ret = match(&pa);
        if (ret != 0 && out != nullptr) *out = pa;
        return ret;
    }

    // Taken before a driver can change anything; pcidevdetached writes this header and power state
    // back when the child goes.
    pci_conf_capture(pc, tag, slot->c_conf);
    int state;
    if (pci_get_powerstate(pc, tag, &state) == 0) {
        slot->c_psok = 1;
        slot->c_powerstate = state;
    } else {
        slot->c_psok = 0;
    }
    const int locs[2] = {device, function};
    // When no driver matches, c_dev stays null, and a later rescan offers the function again.
    slot->c_dev = config_found_sm_loc(sc->sc_dev, "pci", locs, &pa, pciprint, config_stdsubmatch);
    return slot->c_dev != nullptr;
}

// Walks the bus in the chipset's device order. A locator of -1 accepts any device or function.
// With a match callback the walk stops at the first nonzero result and returns it; without one it
// covers the whole bus and returns 0, whatever attached.
int pci_enumerate_bus(struct pci_bus_state* sc, const int* locators, pci_match_fn match,
                      struct pci_attach_info* out) {
    pci_chipset_handle pc = sc->sc_pc;
    uint8_t devs[PCI_MAX_DEVICES];
    const int n = pci_bus_devorder(pc, sc->sc_bus, devs, PCI_MAX_DEVICES);
    for (int i = 0; i < n; i++) {
        const int device = devs[i];
        if (locators[PCICF_DEV] != -1 && locators[PCICF_DEV] != device) continue;
        // Function 0 speaks for the whole device: if it is absent, the others are not looked at,
        // and its header type and quirks decide how many there are.
        pcitag_t tag = pci_make_tag(pc, sc->sc_bus, device, 0);
        const pcireg_t bhlc = pci_conf_read(pc, tag, PCI_BHLC_REG);
        if (PCI_HDRTYPE_TYPE(bhlc) > PCI_HDRTYPE_PCB) continue;
        const pcireg_t id = pci_conf_read(pc, tag, PCI_ID_REG);
        if (PCI_VENDOR(id) == PCI_VENDOR_INVALID || PCI_VENDOR(id) == 0) continue;

        const struct pci_quirkdata* qd = pci_lookup_quirkdata(PCI_VENDOR(id), PCI_PRODUCT(id));
        int nfunctions;
        // A quirk overrides the header's multifunction bit, for devices that report it wrongly;
        // the multifunction quirk is tested first and wins if both are set.
        if (qd != nullptr && (qd->quirks & PCI_QUIRK_MULTIFUNCTION) != 0) nfunctions = 8;
        else if (qd != nullptr && (qd->quirks & PCI_QUIRK_MONOFUNCTION) != 0) nfunctions = 1;
        else nfunctions = PCI_HDRTYPE_MULTIFN(bhlc) ? 8 : 1;

        for (int function = 0; function < nfunctions; function++) {
            if (locators[PCICF_FUNCTION] != -1 && locators[PCICF_FUNCTION] != function) continue;
            // Each function has its own skip bit, so a device can hide some functions and still
            // have the others probed.
            if (qd != nullptr && (qd->quirks & PCI_QUIRK_SKIP_FUNC(function)) != 0) continue;
            tag = pci_make_tag(pc, sc->sc_bus, device, function);
            const int ret = pci_probe_device(sc, tag, match, out);
            if (match != nullptr && ret != 0) return ret;
        }
    }
    return 0;
}

// Searches the attached PCI buses for the first function the callback accepts and returns 1 with
// out filled in, or 0. The callback must not be null, because pci_enumerate_bus would then attach
// drivers instead of searching.
int pci_find_device(struct pci_attach_info* out, pci_match_fn match) {
    static const int wildcard[2] = {-1, -1};
    for (int unit = 0; unit < pci_cd.cd_ndevs; unit++) {
        device_t pcidev = device_lookup(&pci_cd, unit);
        // Unit numbers may have gaps, so an empty one is passed over rather than ending the
        // search.
        if (pcidev == nullptr) continue;
        auto* sc = static_cast<struct pci_bus_state*>(device_private(pcidev));
        if (pci_enumerate_bus(sc, wildcard, match, out) != 0) return 1;
    }
    return 0;
}

// ---- The driver.

int pcimatch(device_t, struct cfdata* cf, void* aux) {
    const auto* pba = static_cast<const struct pcibus_attach_info*>(aux);
    if (cf->cf_loc[PCIBUSCF_BUS] != -1 && cf->cf_loc[PCIBUSCF_BUS] != pba->pba_bus) return 0;
    // The conversion to unsigned also rejects negative numbers: -1 becomes a huge value, well
    // above 255.
    if (static_cast<unsigned>(pba->pba_bus) > 255) return 0;
    return 1;
}

// Copies the parent's description of the bus into the bus state and then scans it. The copying has
// to come first, since the probe reads its tags, flags and interrupt routing from that state.
void pciattach(device_t parent, device_t self, void* aux) {
    auto* pba = static_cast<struct pcibus_attach_info*>(aux);
    auto* sc = static_cast<struct pci_bus_state*>(device_private(self));
    sc->sc_dev = self;
    pba->pba_pc->pc_attach_hook(parent, self, pba);
    aprint_naive("\n");
    aprint_normal("\n");

    const int flags = pba->pba_flags;
    // With neither space enabled no device could be reached, so the bus state is not filled in and
    // no scan is made; the bus itself still attaches.
    if ((flags & (PCIF_IO | PCIF_MEM)) == 0) {
        aprint_error_dev(self, "no spaces enabled!\n");
    } else {
        // The separator is empty until something has been printed. With everything enabled the
        // line reads "i/o space, memory space enabled, rd/line, rd/mult, wr/inv ok".
        const char* sep = "";
        aprint_verbose_dev(self, "%s", "");
        if (flags & PCIF_IO) {
            aprint_verbose("%si/o space", sep);
            sep = ", ";
        }
        if (flags & PCIF_MEM) {
            aprint_verbose("%smemory space", sep);
            sep = ", ";
        }
        aprint_verbose(" enabled");
        if (flags & (PCIF_MRL | PCIF_MRM | PCIF_MWI)) {
            if (flags & PCIF_MRL) aprint_verbose("%srd/line", sep);
            if (flags & PCIF_MRM) aprint_verbose("%srd/mult", sep);
            if (flags & PCIF_MWI) aprint_verbose("%swr/inv", sep);
            aprint_verbose(" ok");
        }
        aprint_verbose("\n");

        sc->sc_iot = pba->pba_iot;
        sc->sc_memt = pba->pba_memt;
        sc->sc_dmat = pba->pba_dmat;
        sc->sc_dmat64 = pba->pba_dmat64;
        sc->sc_pc = pba->pba_pc;
        sc->sc_bus = pba->pba_bus;
        sc->sc_bridgetag = pba->pba_bridgetag;
        sc->sc_intrswiz = pba->pba_intrswiz;
        sc->sc_intrtag = pba->pba_intrtag;
        sc->sc_flags = flags;
        sc->sc_maxndevs = pci_bus_maxdevs(pba->pba_pc, pba->pba_bus);
        // Set before the scan, so the children it finds already have a registration hook.
        device_pmf_driver_set_child_register(self, pci_child_register);
        static const int wildcard[2] = {-1, -1};
        (void)pcirescan(self, "pci", wildcard);
    }
    if (!pmf_device_register1(self, nullptr, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
}

int pcidetach(device_t self, int flags) {
    const int rc = config_detach_children(self, flags);
    // If a child refuses to go, the bus keeps its power registration and stays in service.
    if (rc != 0) return rc;
    pmf_device_deregister(self);
    return 0;
}

// Passes no match callback, which selects attach mode; functions with a child are skipped, so it
// can be run repeatedly. Attach uses it with wildcard locators for the first scan. What was found
// is not reported: the result is always 0.
int pcirescan(device_t self, const char*, const int* locators) {
    auto* sc = static_cast<struct pci_bus_state*>(device_private(self));
    (void)pci_enumerate_bus(sc, locators, nullptr, nullptr);
    return 0;
}

// Undoes what the driver did to the function, using the state saved in its slot at probe time.
void pcidevdetached(device_t self, device_t child) {
    auto* sc = static_cast<struct pci_bus_state*>(device_private(self));
    const int d = device_locator(child, PCICF_DEV);
    const int f = device_locator(child, PCICF_FUNCTION);
    const pcitag_t tag = pci_make_tag(sc->sc_pc, sc->sc_bus, d, f);
    struct pci_function_slot* slot = PCI_SC_SLOT(sc, d, f);
    // The power state is put back only if it could be read at probe time; otherwise c_powerstate
    // was not set for this attachment.
    if (slot->c_psok) (void)pci_set_powerstate(sc->sc_pc, tag, slot->c_powerstate);
    pci_conf_restore(sc->sc_pc, tag, slot->c_conf);
    // Clearing the child makes the slot free, so the next rescan probes the function and offers it
    // to drivers again.
    slot->c_dev = nullptr;
}

// Loading and unloading need no work of their own, so both simply succeed; other commands are
// refused with ENOTTY.
int pci_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT:
    case MODULE_CMD_FINI: return 0;
    default: return ENOTTY;
    }
}

extern const modinfo_t modinfo_pci = {MODULE_API_VERSION, MODULE_CLASS_DRIVER, pci_modcmd, "pci", nullptr};

struct cfattach pci_ca = {
    "pci",        {},       sizeof(struct pci_bus_state), DEVF_PRIV_ALLOC | DEVF_DETACH_SHUTDOWN,
    pcimatch,     pciattach, pcidetach,                   nullptr,
    pcirescan,    pcidevdetached,
};
