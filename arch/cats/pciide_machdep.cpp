// PCI IDE channels in compatibility mode interrupt on the ISA bus, as the
// legacy controller did: the primary on IRQ 14, the secondary on IRQ 15.

#include <machine/intr.h>

#include "arch/cats/pciide_machdep.h"
#include "dev/isa/isavar.h"
#include "sys/systm.h"

void* pciide_machdep_compat_intr_establish(device_t dev, const struct pci_attach_info*, int chan,
                                           int (*func)(void*), void* arg) {
    const int irq = chan == 0 ? 14 : 15;
    void* cookie = isa_intr_establish(nullptr, irq, IST_EDGE, SPL_VM, func, arg);
    if (cookie != nullptr)
        kern::printf("%s: %s channel interrupting at irq %d\n", device_xname(dev), chan == 0 ? "primary" : "secondary",
                     irq);
    return cookie;
}
