// The VGA driver's PCI attachment.
#pragma once

#include <stdint.h>

#include "dev/ic/vgavar.h"
#include "dev/pci/pcivar.h"

#define VGA_PCI_NBARS 6

struct vga_bar {
    bus_addr_t vb_base;
    bus_size_t vb_size;  // 0: not recorded
    pcireg_t vb_type;
    int vb_flags;  // bus-space mapping flags
};

struct vga_pci_softc {
    struct vga_softc sc_vga;  // first: the common code's view
    pci_chipset_handle sc_pc;
    pcitag_t sc_pcitag;
    struct vga_bar sc_bars[VGA_PCI_NBARS];
    struct pci_attach_info sc_paa;  // handed to a "drm" child
};

// mmap offsets: the legacy window, and the adapter's I/O space.
#define VGA_PCI_LEGACY_BASE 0xa0000
#define VGA_PCI_LEGACY_END 0x100000
#define VGA_PCI_IO_BASE 0x7c000000LL
#define VGA_PCI_IO_END 0x7c010000LL

extern struct cfattach vga_pci_ca;
extern struct cfdriver vga_cd;
extern const struct vga_funcs vga_pci_funcs;

int vga_pci_match(device_t parent, struct cfdata* cf, void* aux);
void vga_pci_attach(device_t parent, device_t self, void* aux);
int vga_pci_rescan(device_t self, const char* ifattr, const int* locators);
int vga_drm_print(void* aux, const char* pnp);
int vga_pci_lookup_quirks(pcireg_t id);
void vga_pci_record_bars(struct vga_pci_softc* psc);
int vga_pci_cnattach(bus_space_tag_t iot, bus_space_tag_t memt, pci_chipset_handle pc, int bus, int device,
                     int function);
int vga_pci_ioctl(void* v, u_long cmd, void* data, int flag, struct lwp* l);
intptr_t vga_pci_mmap(void* v, int64_t offset, int prot);
