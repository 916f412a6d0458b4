// The aic7xxx PCI front end: the product table, its lookup and the
// attachment, for the kernel configuration and the host tests.
#pragma once

#include <stdint.h>

#include "dev/ic/aic7xxxvar.h"
#include "dev/pci/pcivar.h"
#include "sys/device.h"

// Fixes chip identity, features, bugs, flags and the channel letter from
// the board; 0 or an error number.
typedef int ahc_device_setup_t(const struct pci_attach_info* pa, struct ahc_adapter_state* ahc);

// A row matches a function when (its 64-bit ID & mask) equals `full_id`.
// The ID packs device << 48 | vendor << 32 | subsystem device << 16 |
// subsystem vendor.  A row without a setup function excludes its devices.
struct ahc_pci_identity {
    uint64_t full_id;
    uint64_t id_mask;
    const char* name;
    ahc_device_setup_t* setup;
};

#define AHC_PCI_IDENT_ROWS 62
extern const struct ahc_pci_identity ahc_pci_ident_table[AHC_PCI_IDENT_ROWS];
extern struct cfattach ahc_pci_ca;

// PCI configuration registers of the chip.
#define AHC_PCI_IOADDR 0x10
#define AHC_PCI_MEMADDR 0x14
#define AHC_PCI_DEVCONFIG 0x40
#define AHC_PCIERRGENDIS 0x80000000u
#define AHC_SCBSIZE32 0x00010000u
#define AHC_REXTVALID 0x00001000u
#define AHC_MPORTMODE 0x00000400u
#define AHC_RAMPSM 0x00000200u
#define AHC_SCBRAMSEL 0x00000080u
#define AHC_EXTSCBTIME 0x00000020u
#define AHC_EXTSCBPEN 0x00000010u
#define AHC_DACEN 0x00000004u
#define AHC_STPWLEVEL 0x00000002u

extern "C" {
const struct ahc_pci_identity* ahc_find_pci_device(pcireg_t id, pcireg_t subid, unsigned func);
int ahc_pci_probe(device_t parent, struct cfdata* match, void* aux);
void ahc_pci_attach(device_t parent, device_t self, void* aux);
}
