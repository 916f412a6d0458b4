// The pciverbose module: PCI vendor and product names.  The tables are
// generated at build time (tools/gen-pcidevs.py) from dev/pci/pcidevs.txt.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/pci/pci_subr.h"
#include "sys/module.h"

// NUL-terminated words one after another, after one filler character; a
// token is a word's byte offset.
extern const char pci_words[];
extern const int pci_nwords;
// {vendor, tokens..., 0} records, pci_nvendors entries in all.
extern const uint16_t pci_vendors[];
extern const size_t pci_nvendors;
// {vendor, product, tokens..., 0} records, pci_nproducts entries in all.
extern const uint16_t pci_products[];
extern const size_t pci_nproducts;

// The names of an identification register's vendor (bits 0-15) and
// product (bits 16-31), or null.  Each kind returns one static buffer,
// overwritten by the next lookup of that kind.
const char* pci_findvendor_real(pcireg_t id);
const char* pci_findproduct_real(pcireg_t id);

// Initialise installs the table lookups and the "unmatched " prefix;
// finalise puts back what was there before.
int pciverbose_modcmd(modcmd_t cmd, void* arg);
extern const modinfo_t modinfo_pciverbose;
