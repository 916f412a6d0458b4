// The host bridge's PCI chipset handle: configuration cycles through the
// bridge's windows (no probe protection: an absent function reads as the
// bridge's master-abort value and raises its error source, which stays
// deferred while autoconfiguration runs at the boot level), and interrupt
// routing to the bridge's own sources or the ISA controller.

#include "arch/cats/footbridge_pci.h"

#include "arch/cats/footbridge_intr.h"
#include "dev/isa/isavar.h"
#include "lib/libkern/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

void footbridge_pci_attach_hook(device_t, device_t, struct pcibus_attach_info*) {}

int footbridge_pci_bus_maxdevs(void*, int) { return FOOTBRIDGE_PCI_MAXDEVS; }

pcitag_t footbridge_pci_make_tag(void*, int bus, int device, int function) {
    return footbridge::pci_make_tag(bus, device, function);
}

void footbridge_pci_decompose_tag(void*, pcitag_t tag, int* bp, int* dp, int* fp) {
    if (bp != nullptr) *bp = (tag >> 16) & 0xff;
    if (dp != nullptr) *dp = (tag >> 11) & 0x1f;
    if (fp != nullptr) *fp = (tag >> 8) & 0x7;
}

pcireg_t footbridge_pci_conf_read(void*, pcitag_t tag, int reg) {
    return *reinterpret_cast<volatile uint32_t*>(footbridge::pci_conf_addr(tag, reg));
}

void footbridge_pci_conf_write(void*, pcitag_t tag, int reg, pcireg_t value) {
    *reinterpret_cast<volatile uint32_t*>(footbridge::pci_conf_addr(tag, reg)) = value;
}

const struct evcnt* footbridge_pci_intr_evcnt(void*, pci_intr_handle_t ih) {
    if (FOOTBRIDGE_IH_IS_ISA(ih)) return isa_intr_evcnt(nullptr, static_cast<int>(ih & 0xf));
    return &footbridge_intrq[ih & (FOOTBRIDGE_NIRQ - 1)].iq_ev;
}

// The cookie of an established handler: which controller holds it, and the
// source's name, which the bridge's counter points at for as long as the
// handler stays.
struct footbridge_pci_ih {
    void* fpi_cookie;
    bool fpi_isa;
    char fpi_name[64];
};

void* footbridge_pci_intr_establish(void* v, pci_intr_handle_t ih, int level, int (*func)(void*), void* arg) {
    auto* rec = static_cast<footbridge_pci_ih*>(kern_malloc(sizeof(footbridge_pci_ih), M_NONBLOCK | M_ZEROFILL));
    if (rec == nullptr) return nullptr;
    (void)footbridge_pci_intr_string(v, ih, rec->fpi_name, sizeof(rec->fpi_name));
    if (FOOTBRIDGE_IH_IS_ISA(ih)) {
        rec->fpi_isa = true;
        rec->fpi_cookie = isa_intr_establish(nullptr, static_cast<int>(ih & 0xf), IST_EDGE, level, func, arg);
    } else {
        rec->fpi_cookie = footbridge_intr_claim(static_cast<int>(ih), level, rec->fpi_name, func, arg);
    }
    if (rec->fpi_cookie == nullptr) {
        kern_free(rec);
        return nullptr;
    }
    return rec;
}

void footbridge_pci_intr_disestablish(void*, void* cookie) {
    auto* rec = static_cast<footbridge_pci_ih*>(cookie);
    if (rec->fpi_isa) isa_intr_disestablish(nullptr, rec->fpi_cookie);
    else footbridge_intr_disestablish(rec->fpi_cookie);
    kern_free(rec);
}

}  // namespace

extern "C" int footbridge_pci_intr_map(const struct pci_attach_info* pa, pci_intr_handle_t* ihp) {
    const unsigned line = pa->pai_intrline;
    if (footbridge::pci_line_handle(line, *ihp)) return 0;
    *ihp = PCI_INTR_HANDLE_NONE;
    if (line == 0 || line == 0xff) {
        kern::printf("pci_intr_map: no mapping for pin %c\n", '@' + pa->pai_intrpin);
        return 1;
    }
    kern::printf("footbridge_pci_intr_map: out of range interruptpin %d line %d (%#x)\n", pa->pai_intrpin,
           static_cast<int>(line), line);
    return 1;
}

extern "C" const char* footbridge_pci_intr_string(void*, pci_intr_handle_t ih, char* buf, size_t len) {
    if (ih == 0) panic("footbridge_pci_intr_string: bogus handle 0x%lx", static_cast<unsigned long>(ih));
    if (FOOTBRIDGE_IH_IS_ISA(ih)) kern::snprintf(buf, len, "isairq %ld", static_cast<long>(ih & 0xf));
    else kern::snprintf(buf, len, "irq %ld", static_cast<long>(ih));
    return buf;
}

extern "C" const struct pci_chipset footbridge_pci_chipset = {
    nullptr,
    footbridge_pci_attach_hook,
    footbridge_pci_bus_maxdevs,
    footbridge_pci_make_tag,
    footbridge_pci_decompose_tag,
    footbridge_pci_conf_read,
    footbridge_pci_conf_write,
    nullptr,
    footbridge_pci_intr_map,
    footbridge_pci_intr_string,
    footbridge_pci_intr_evcnt,
    footbridge_pci_intr_establish,
    footbridge_pci_intr_disestablish,
    nullptr,
    nullptr,
};

int pcibusprint(void* aux, const char* pnp) {
    const auto* pba = static_cast<const struct pcibus_attach_info*>(aux);
    if (pnp != nullptr) aprint_normal("pci at %s", pnp);
    aprint_normal(" bus %d", pba->pba_bus);
    return UNCONF;
}
