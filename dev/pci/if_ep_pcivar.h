// The EtherLink III PCI front end's state: the chip core's state first.
#pragma once

#include "dev/ic/elink3var.h"
#include "dev/pci/pcivar.h"

struct ep_pci_state {
    struct ep_ctrl_state sc_ep;
    pci_chipset_tag_t pc;
};

struct ep_pci_product {
    uint16_t product;  // of vendor 0x10b7
    uint16_t chipset;
    uint32_t flags;
    const char* name;  // null ends the table
};
extern const struct ep_pci_product ep_pci_products[];

int ep_pci_match(device_t parent, struct cfdata* cf, void* aux);
void ep_pci_attach(device_t parent, device_t self, void* aux);
extern struct cfattach ep_pci_ca;
