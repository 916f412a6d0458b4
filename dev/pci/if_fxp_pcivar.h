// The i8255x PCI front end's state: the chip core's state first, then the
// function's configuration handle.
#pragma once

#include "dev/ic/fxpvar.h"
#include "dev/pci/pcivar.h"

struct fxp_pci_state {
    struct fxp_dev_state sc_fxp;
    pci_chipset_tag_t pc;
    pcitag_t tag;
};

struct fxp_pci_product {
    uint16_t product;  // 0 ends the table
    const char* name;
};
extern const struct fxp_pci_product fxp_pci_products[];

const struct fxp_pci_product* fxp_pci_lookup(const struct pci_attach_info* pa);
// The device flags of a product at a PCI revision, and the name to print.
const char* fxp_pci_generation(const struct fxp_pci_product* fpp, int rev, bool mwi_ok, int* flags);
