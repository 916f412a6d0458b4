// The board's static device windows, mapped by the boot code.
#include <machine/memmap.h>
#include <machine/pmap.h>

#define RW (VM_PROT_READ | VM_PROT_WRITE)

const struct pmap_devmap cats_devmap[] = {
    {0xfd000000, 0x42000000, 0x00100000, RW, PTE_NOCACHE},  // host-bridge registers
    {0xfd100000, 0x50000000, 0x00100000, RW, PTE_CACHE},    // cache-cleaning region
    {0xfd200000, 0x7c000000, 0x00100000, RW, PTE_NOCACHE},  // PCI I/O space
    {0xfd300000, 0x79000000, 0x00100000, RW, PTE_NOCACHE},  // PCI interrupt acknowledge
    {0xfe000000, 0x7a000000, 0x01000000, RW, PTE_NOCACHE},  // PCI configuration, type 1
    {0xff000000, 0x7b000000, 0x01000000, RW, PTE_NOCACHE},  // PCI configuration, type 0
    {0xfd400000, 0x80000000, 0x00100000, RW, PTE_NOCACHE},  // first MB of PCI memory
    {0, 0, 0, 0, 0},
};
