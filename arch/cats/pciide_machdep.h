// The board's interrupt hook for PCI IDE channels in compatibility mode.
#pragma once

#include "sys/device.h"

struct pci_attach_info;

extern "C" {
// The ISA interrupt of channel chan (0 primary, 1 secondary), edge
// triggered at SPL_VM; NULL when it cannot be had.
void* pciide_machdep_compat_intr_establish(device_t dev, const struct pci_attach_info* pa, int chan,
                                           int (*func)(void*), void* arg);
}
