// What the two 53c8xx drivers' PCI front ends share: the products table,
// the attachment of registers, on-chip RAM and the interrupt, and the
// reset callback that programs the chip's PCI-side registers
// (dev/pci/siop_pci_common.cpp).
#pragma once

#include <stdint.h>

#include "dev/ic/siopvar_common.h"
#include "dev/pci/pcivar.h"

struct siop_product_desc {
    uint32_t product;  // PCI product
    int revision;      // the lowest revision the row is for
    const char* name;
    uint32_t features;  // SF_*
    uint8_t maxburst;
    uint8_t maxoff;
    uint8_t clock_div;
    uint8_t clock_period;  // tenths of a nanosecond
    int ram_size;
};

// The front-end record, after the driver's controller record.
struct siop_pci_common_softc {
    pci_chipset_handle pa_pc;
    pcitag_t pa_tag;
    void* sc_ih;
    const struct siop_product_desc* sc_pp;
};

extern const struct siop_product_desc siop_products[];

const struct siop_product_desc* siop_lookup_product(uint32_t id, int rev);
int siop_pci_attach_common(struct siop_pci_common_softc* pci_sc, struct siop_common_state* sc,
                           const struct pci_attach_info* pa, int (*intr)(void*));
void siop_pci_reset(struct siop_common_state* sc);
