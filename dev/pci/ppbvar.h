// The PCI-PCI bridge driver's state and hooks.
#pragma once

#include "dev/pci/pcivar.h"
#include "sys/pmf.h"

// Lays out what one bridge instance keeps and declares the driver's entry points; the word count
// adds 1 because LAST is the last register's own offset: (0xfc - 0x40) / 4 + 1 = 48.
#define PPB_DEVSPEC_WORDS ((PPB_REG_DEVSPEC_LAST - PPB_REG_DEVSPEC_FIRST) / 4 + 1)

struct ppb_state {
    device_t sc_dev;
    pci_chipset_handle sc_pc;
    pcitag_t sc_tag;  // the child bus's bridge tag points here
    // One 32-bit slot for each device-specific configuration register counted by
    // PPB_DEVSPEC_WORDS.
    pcireg_t sc_pciconfext[PPB_DEVSPEC_WORDS];
};
static_assert(PPB_DEVSPEC_WORDS == 48, "registers 0x40-0xfc");

extern struct cfdriver ppb_cd;
extern struct cfattach ppb_ca;

int ppbmatch(device_t parent, struct cfdata* cf, void* aux);
void ppbattach(device_t parent, device_t self, void* aux);
int ppbdetach(device_t self, int flags);
void ppbchilddet(device_t self, device_t child);
bool ppb_suspend(device_t dv, const pmf_qual_t* qual);
bool ppb_resume(device_t dv, const pmf_qual_t* qual);
void ppb_fix_pcie(device_t self);
