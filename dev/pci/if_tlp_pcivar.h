// The Tulip PCI front end's state: the chip core's state first, then what
// the bus side keeps, including the links of multi-port boards whose
// functions share one interrupt line or one serial ROM.
#pragma once

#include "dev/ic/tulipvar.h"
#include "dev/pci/pcivar.h"

// pci_flags
#define TULIP_PCI_SHAREDINTR 0x1  // the board's functions share one interrupt
#define TULIP_PCI_SLAVEINTR 0x2   // serviced through the master's handler
#define TULIP_PCI_SHAREDROM 0x4   // the board's functions share one ROM
#define TULIP_PCI_SLAVEROM 0x8    // uses the master's ROM copy

struct tlp_pci_state {
    struct tlp_ctrl_state sc_tulip;
    void* ih;             // NULL when none
    bus_size_t mapsize;   // 0 when unmapped
    pci_chipset_tag_t pc;
    pcitag_t pcitag;
    int pci_flags;
    struct {
        struct tlp_pci_state* lh_first;
    } intrslaves;  // the functions served by this function's handler
    struct {
        struct tlp_pci_state* le_next;
        struct tlp_pci_state** le_prev;
    } intrq;  // on the master's intrslaves
    struct tlp_pci_state* master;  // whose interrupt or ROM this one uses; itself for a master
};

struct tlp_pci_product {
    uint16_t vendor;
    uint16_t product;
    int chip;
};
extern const struct tlp_pci_product tlp_pci_products[];

const struct tlp_pci_product* tlp_pci_lookup(const struct pci_attach_info* pa);
int tlp_pci_match(device_t parent, struct cfdata* cf, void* aux);
void tlp_pci_attach(device_t parent, device_t self, void* aux);
int tlp_pci_detach(device_t self, int flags);
void tlp_pci_get_quirks(struct tlp_pci_state* psc, const uint8_t* enaddr, const struct tlp_pci_quirk* tpq);
void tlp_pci_check_slaved(struct tlp_pci_state* psc, int shared, int slave);
// The chip a product row's code becomes at a revision (and, for the ADMtek
// AN985 row, with configuration register 0x80).
int tlp_pci_refine_chip(int chip, int rev, uint32_t reg80);

// The board reset hooks.
void tlp_pci_asante_21140_reset(struct tlp_ctrl_state* sc);
void tlp_pci_phobos_21140_reset(struct tlp_ctrl_state* sc);
void tlp_pci_phobos_21142_reset(struct tlp_ctrl_state* sc);
void tlp_pci_cobalt_21142_reset(struct tlp_ctrl_state* sc);
void tlp_pci_netwinder_21142_reset(struct tlp_ctrl_state* sc);
void tlp_pci_znyx_21142_qs6611_reset(struct tlp_ctrl_state* sc);

extern const struct tlp_pci_quirk tlp_pci_21040_quirks[];
extern const struct tlp_pci_quirk tlp_pci_21041_quirks[];
extern const struct tlp_pci_quirk tlp_pci_21140_quirks[];
extern const struct tlp_pci_quirk tlp_pci_21142_quirks[];
