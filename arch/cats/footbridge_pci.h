// The host bridge's PCI chipset: configuration cycles through the bridge's
// type 0 and type 1 windows, and the board's interrupt routing.  The
// arithmetic is pure and builds for the host tests too.
#pragma once

#include <stdint.h>

#include "dev/pci/pcivar.h"

// Virtual bases of the configuration windows the device map sets up.
#define FOOTBRIDGE_PCI_TYPE0_VBASE 0xffc00000u  // bus 0: inside the type 0 window at 0xff000000
#define FOOTBRIDGE_PCI_TYPE1_VBASE 0xfe000000u
#define FOOTBRIDGE_PCI_MAXDEVS 21

// Handles of ISA interrupts: 0x80 + IRQ.
#define FOOTBRIDGE_ISA_IH_BASE 0x80u
#define FOOTBRIDGE_IH_IS_ISA(ih) ((ih) >= 0x80u && (ih) <= 0x8fu)

extern "C" {
extern const struct pci_chipset footbridge_pci_chipset;
// The interrupt mapper, exported so the board code can route a line by
// hand; see the chipset table.
int footbridge_pci_intr_map(const struct pci_attach_info* pa, pci_intr_handle_t* ihp);
const char* footbridge_pci_intr_string(void* v, pci_intr_handle_t ih, char* buf, size_t len);
}

namespace footbridge {

constexpr pcitag_t pci_make_tag(int bus, int device, int function) {
    return (static_cast<uint32_t>(bus & 0xff) << 16) | (static_cast<uint32_t>(device & 0x1f) << 11) |
           (static_cast<uint32_t>(function & 0x7) << 8);
}

// The virtual address of one configuration register: a type 0 cycle on
// bus 0 (the device picked by its address line), type 1 elsewhere.  The
// tag's bus, device and function fields already sit where both windows
// want them (a zero bus adds nothing to the type 0 address), so one mask
// of the tag replaces taking it apart.
constexpr uint32_t PCI_TAG_BDF_MASK = (0xffu << 16) | (0x1fu << 11) | (0x7u << 8);
constexpr uintptr_t pci_conf_addr(pcitag_t tag, int reg) {
    const uint32_t a = (tag & PCI_TAG_BDF_MASK) | static_cast<uint32_t>(reg);
    if ((tag & (0xffu << 16)) == 0) return FOOTBRIDGE_PCI_TYPE0_VBASE | a;
    return FOOTBRIDGE_PCI_TYPE1_VBASE | a;
}

// The handle for an interrupt line register value; false when the line
// names nothing this board can route.
constexpr bool pci_line_handle(unsigned line, pci_intr_handle_t& ih) {
    switch (line) {
    case 1: ih = 18; return true;
    case 2: ih = 8; return true;
    case 3: ih = 9; return true;
    case 4: ih = 11; return true;
    default: break;
    }
    if (line >= 0x40 && line <= 0x5f) {
        ih = line & 0x1f;
        return true;
    }
    if (line >= 0x80 && line <= 0x8f) {
        ih = line;
        return true;
    }
    return false;
}

}  // namespace footbridge
