// The 3c90x PCI front end's state: the core's state first, then the
// function-status window and the configuration registers restored when
// power comes back.
#pragma once

#include "dev/ic/elinkxlvar.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"

constexpr uint16_t EX_PCI_VENDOR_3COM = 0x10b7;

struct ex_pci_state {
    struct ex_ctrl_state sc_ex;
    bus_space_tag_t sc_funct;
    bus_space_handle_t sc_funch;
    pci_chipset_handle sc_pc;
    pcitag_t sc_pcitag;
    pcireg_t sc_cmd;     // 0x04
    pcireg_t sc_bhlc;    // 0x0c
    pcireg_t sc_iobase;  // 0x10
    pcireg_t sc_fnbase;  // 0x18, function-window parts only
    pcireg_t sc_intr;    // 0x3c
};

struct ex_pci_product {
    uint16_t epp_prodid;
    uint32_t epp_flags;
    const char* epp_name;  // nullptr ends the table
};
extern const struct ex_pci_product ex_pci_products[];
extern struct cfattach ex_pci_ca;  // linked onto its driver at start-up: writable

const struct ex_pci_product* ex_pci_lookup(const struct pci_attach_info* pa);
int ex_pci_match(device_t parent, struct cfdata* cf, void* aux);
void ex_pci_attach(device_t parent, device_t self, void* aux);
void ex_pci_intr_ack(struct ex_ctrl_state* sc);
int ex_pci_enable(struct ex_ctrl_state* sc);
int ex_d3tod0(pci_chipset_handle pc, pcitag_t tag, device_t self, int state);
