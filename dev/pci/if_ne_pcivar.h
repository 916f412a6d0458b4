// The PCI attachment of the NE2000 driver (row "ne* at pci").
#pragma once

#include "dev/ic/ne2000var.h"
#include "sys/device.h"

// Declares what the NE2000 PCI attachment is built from: a per-device state with the NE2000 board
// state as its first member, and product rows that pair PCI ids with the media and card setup
// hooks.
struct ne_pci_state {
    struct ne2000_board_state sc_ne2000;
    void* sc_ih;
};

struct ne_pci_product {
    uint16_t vendor;
    uint16_t product;
    int (*mediachange)(struct dp8390_core_state*);
    void (*mediastatus)(struct dp8390_core_state*, struct ifmediareq*);
    void (*init_card)(struct dp8390_core_state*);
    void (*media_init)(struct dp8390_core_state*);
    const char* name;
};
extern const struct ne_pci_product ne_pci_products[];

int ne_pci_match(device_t parent, struct cfdata* cf, void* aux);
void ne_pci_attach(device_t parent, device_t self, void* aux);
extern struct cfattach ne_pci_ca;
