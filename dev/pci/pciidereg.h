// PCI IDE controllers: what the PCI IDE and bus-master IDE standards fix
// about every such function (class codes, programming-interface bits,
// base-address registers, the compatibility ports) and the bus-master
// engine's registers and physical-region descriptors.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- Class codes of the functions this layer serves.
#define PCI_CLASS_MASS_STORAGE 0x01
#define PCI_SUBCLASS_MASS_STORAGE_IDE 0x01
#define PCI_SUBCLASS_MASS_STORAGE_RAID 0x04

// ---- Programming interface (class register bits 8-15).
#define PCIIDE_INTERFACE_BUS_MASTER_DMA 0x80
// Channel chan is in native-PCI mode.
#define PCIIDE_INTERFACE_PCI(chan) (0x01 << (2 * (chan)))
// The mode of channel chan can be changed by software.
#define PCIIDE_INTERFACE_SETTABLE(chan) (0x02 << (2 * (chan)))

// ---- Native-mode base-address registers.
#define PCIIDE_REG_CMD_BASE(chan) (0x10 + (8 * (chan)))  // I/O, 8 registers
#define PCIIDE_REG_CTL_BASE(chan) (0x14 + (8 * (chan)))  // I/O, 4 bytes
#define PCIIDE_CTL_SIZE 4
#define PCIIDE_CTL_OFFSET 2  // the device control register in the control block
#define PCIIDE_REG_BUS_MASTER_DMA 0x20

// ---- Compatibility mode: the legacy ports and interrupts.
#define PCIIDE_COMPAT_CMD_BASE(chan) ((chan) == 0 ? 0x1f0 : 0x170)
#define PCIIDE_COMPAT_CMD_SIZE 8
#define PCIIDE_COMPAT_CTL_BASE(chan) ((chan) == 0 ? 0x3f6 : 0x376)
#define PCIIDE_COMPAT_CTL_SIZE 1
#define PCIIDE_COMPAT_IRQ(chan) ((chan) == 0 ? 14 : 15)
// Two compatibility channels exist (primary and secondary).
#define PCIIDE_NUM_COMPAT_CHANNELS 2

// ---- Bus-master register block: 8 bytes per channel.
#define IDEDMA_SCH_OFFSET 0x08
#define IDEDMA_NREGS 8  // byte offsets of one channel's block

// Command register (8 bits).
#define IDEDMA_CMD 0x00
#define IDEDMA_CMD_START 0x01
// The engine writes memory: device to memory, an ATA read.
#define IDEDMA_CMD_TOMEM 0x08

// Status register (8 bits).  ERR and INTR are cleared by writing 1; the
// drive-capable bits are plain storage for software.
#define IDEDMA_CTL 0x02
#define IDEDMA_CTL_ACT 0x01
#define IDEDMA_CTL_ERR 0x02
#define IDEDMA_CTL_INTR 0x04
#define IDEDMA_CTL_DRV_DMA(d) (0x20 << (d))

// Descriptor table pointer (32 bits): physical address of the table.
#define IDEDMA_TBL 0x04

// One physical-region descriptor, little-endian in memory.
struct idedma_table {
    uint32_t base_addr;   // physical base of the region
    uint32_t byte_count;  // bits 0-15 the count (0 = 65536), bit 31 end of table
};
static_assert(sizeof(struct idedma_table) == 8, "a descriptor is 8 bytes");
static_assert(offsetof(struct idedma_table, byte_count) == 4);

#define IDEDMA_BYTE_COUNT_MASK 0x0000ffffu
#define IDEDMA_BYTE_COUNT_EOT 0x80000000u
// Most bytes one transfer moves, and the boundary no region or table
// may cross.
#define IDEDMA_BYTE_COUNT_MAX 0x10000
#define IDEDMA_BYTE_COUNT_ALIGN 0x10000
#define IDEDMA_TBL_ALIGN 0x10000

// Descriptors of one drive's table for a largest segment of maxsegsz
// bytes: a 64 KiB buffer that starts inside a page needs one more than
// its whole pages.
#define IDEDMA_NSEGS(maxsegsz) \
    (IDEDMA_BYTE_COUNT_MAX / ((maxsegsz) < 4096 ? (maxsegsz) : 4096) + 1)
static_assert(IDEDMA_NSEGS(0x10000) == 17, "17 descriptors with the default segment size");
