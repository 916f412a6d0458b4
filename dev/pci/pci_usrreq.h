// The PCI device node's requests and their records (32-bit little-endian
// fields, as user programs pass them).
#pragma once

#include <stdint.h>

#include "dev/pci/pcivar.h"
#include "sys/conf.h"
#include "sys/file.h"

#include <machine/types.h>

// Carries the requests a program makes on the PCI device node: plain records, the command numbers
// that name them, and the entry points that serve them. Each command number has the size of its
// record built in, so record and number must change together. The records hold no pointers, and
// pciioctl gets them through its untyped data argument.
struct pciio_cfgreg {
    u_int reg;  // a multiple of 4
    uint32_t val;
};

struct pciio_bdf_cfgreg {
    u_int bus;
    u_int device;
    u_int function;
    struct pciio_cfgreg cfgreg;
};

struct pciio_businfo {
    u_int busno;
    u_int maxdevs;
};

struct pciio_drvname {
    u_int device;
    u_int function;
    char name[16];
};

// These sizes are part of the command numbers below, so a field added to a record would change the
// number programs have to pass.
static_assert(sizeof(struct pciio_cfgreg) == 8);
static_assert(sizeof(struct pciio_bdf_cfgreg) == 20);
static_assert(sizeof(struct pciio_businfo) == 8);
static_assert(sizeof(struct pciio_drvname) == 24);

// Group 'P': direction bits 30-31, length 16-28, group 8-15, number 0-7.
#define PCI_IOC(dir, len, num) (static_cast<unsigned long>(dir) | (static_cast<unsigned long>(len) << 16) | ('P' << 8) | (num))
// OUT returns the record to the caller and IN takes it from the caller; reads that need a register
// or address from the caller carry both.
#define PCI_IOC_OUT 0x40000000u
#define PCI_IOC_IN 0x80000000u
#define PCIDEV_IOC_DEVREAD PCI_IOC(PCI_IOC_IN | PCI_IOC_OUT, sizeof(struct pciio_cfgreg), 0)
#define PCIDEV_IOC_DEVWRITE PCI_IOC(PCI_IOC_IN, sizeof(struct pciio_cfgreg), 1)
#define PCIDEV_IOC_CFGREAD PCI_IOC(PCI_IOC_IN | PCI_IOC_OUT, sizeof(struct pciio_bdf_cfgreg), 2)
#define PCIDEV_IOC_CFGWRITE PCI_IOC(PCI_IOC_IN, sizeof(struct pciio_bdf_cfgreg), 3)
#define PCIDEV_IOC_BUSINFO PCI_IOC(PCI_IOC_OUT, sizeof(struct pciio_businfo), 4)
#define PCIDEV_IOC_DRVNAME PCI_IOC(PCI_IOC_IN | PCI_IOC_OUT, sizeof(struct pciio_drvname), 5)
// For example CFGREAD: both directions give 0xc0000000, length 20 is 0x14 in bits 16-28, 'P' is
// 0x50 in bits 8-15, number 2.
static_assert(PCIDEV_IOC_CFGREAD == 0xc0145002u && PCIDEV_IOC_CFGWRITE == 0x80145003u);
static_assert(PCIDEV_IOC_BUSINFO == 0x40085004u && PCIDEV_IOC_DRVNAME == 0xc0185005u);
static_assert(PCIDEV_IOC_DEVREAD == 0xc0085000u && PCIDEV_IOC_DEVWRITE == 0x80085001u);

// mmap offsets from here select PCI I/O space (64 KiB).
#define PCI_MMAP_IO_BASE 0x7c000000LL

extern const struct cdevsw pci_cdevsw;
int pciopen(dev_t dev, int flags, int mode, struct lwp* l);
int pciioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);
intptr_t pcimmap(dev_t dev, int64_t offset, int prot);
