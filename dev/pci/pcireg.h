// PCI configuration-space registers: offsets, fields and bits of the
// standard header, the bridge header, base-address registers, expansion
// ROM images and the capabilities the kernel reads.  Every access is one
// aligned 32-bit word; the field macros take such a word.
#pragma once

#include <stdint.h>

typedef uint32_t pcireg_t;

// ---- Identification (0x00).
#define PCI_ID_REG 0x00
#define PCI_VENDOR_SHIFT 0
#define PCI_VENDOR_MASK 0xffffu
#define PCI_VENDOR(id) (((id) >> PCI_VENDOR_SHIFT) & PCI_VENDOR_MASK)
#define PCI_PRODUCT_SHIFT 16
#define PCI_PRODUCT_MASK 0xffffu
#define PCI_PRODUCT(id) (((id) >> PCI_PRODUCT_SHIFT) & PCI_PRODUCT_MASK)
#define PCI_ID_CODE(vid, pid) ((((vid) & PCI_VENDOR_MASK) << PCI_VENDOR_SHIFT) | (((pid) & PCI_PRODUCT_MASK) << PCI_PRODUCT_SHIFT))
// Nothing answers (a master abort reads as all ones), or an empty slot
// that reads as zero.
#define PCI_VENDOR_INVALID 0xffff

// ---- Command and status (0x04).
#define PCI_COMMAND_STATUS_REG 0x04
#define PCI_COMMAND_IO_ENABLE 0x00000001u
#define PCI_COMMAND_MEM_ENABLE 0x00000002u
#define PCI_COMMAND_MASTER_ENABLE 0x00000004u
#define PCI_STATUS_CAPLIST_SUPPORT 0x00100000u

// ---- Class (0x08).
#define PCI_CLASS_REG 0x08
#define PCI_CLASS(cr) (((cr) >> 24) & 0xffu)
#define PCI_SUBCLASS(cr) (((cr) >> 16) & 0xffu)
#define PCI_INTERFACE(cr) (((cr) >> 8) & 0xffu)
#define PCI_REVISION(cr) ((cr) & 0xffu)

#define PCI_CLASS_DISPLAY 0x03
#define PCI_CLASS_BRIDGE 0x06
#define PCI_SUBCLASS_BRIDGE_HOST 0x00
#define PCI_SUBCLASS_BRIDGE_ISA 0x01
#define PCI_SUBCLASS_BRIDGE_PCI 0x04

// ---- Cache line, latency, header type, BIST (0x0c).
#define PCI_BHLC_REG 0x0c
#define PCI_CACHELINE(bhlc) ((bhlc) & 0xffu)
#define PCI_HDRTYPE_TYPE(bhlc) (((bhlc) >> 16) & 0x7fu)
#define PCI_HDRTYPE_MULTIFN(bhlc) ((((bhlc) >> 23) & 1u) != 0)
#define PCI_HDRTYPE_DEVICE 0
#define PCI_HDRTYPE_PPB 1
#define PCI_HDRTYPE_PCB 2

// ---- Base-address registers.
#define PCI_MAPREG_START 0x10
#define PCI_MAPREG_END 0x28
#define PCI_MAPREG_PPB_END 0x18
#define PCI_MAPREG_PCB_END 0x14
#define PCI_MAPREG_ROM 0x30

#define PCI_MAPREG_TYPE_MASK 0x00000001u
#define PCI_MAPREG_TYPE_IO 0x00000001u
#define PCI_MAPREG_TYPE_MEM 0x00000000u
#define PCI_MAPREG_TYPE(mr) ((mr) & PCI_MAPREG_TYPE_MASK)
#define PCI_MAPREG_MEM_TYPE_MASK 0x00000006u
#define PCI_MAPREG_MEM_TYPE_32BIT 0x00000000u
#define PCI_MAPREG_MEM_TYPE_32BIT_1M 0x00000002u
#define PCI_MAPREG_MEM_TYPE_64BIT 0x00000004u
#define PCI_MAPREG_MEM_TYPE_RESERVED 0x00000006u
#define PCI_MAPREG_MEM_TYPE(mr) ((mr) & PCI_MAPREG_MEM_TYPE_MASK)
#define PCI_MAPREG_MEM_PREFETCHABLE(mr) (((mr) & 0x00000008u) != 0)
#define PCI_MAPREG_MEM_ADDR_MASK 0xfffffff0u
#define PCI_MAPREG_MEM_ADDR(mr) ((mr) & PCI_MAPREG_MEM_ADDR_MASK)
#define PCI_MAPREG_IO_ADDR_MASK 0xfffffffcu
#define PCI_MAPREG_IO_ADDR(mr) ((mr) & PCI_MAPREG_IO_ADDR_MASK)
#define PCI_MAPREG_ROM_ENABLE 0x00000001u
#define PCI_MAPREG_ROM_ADDR_MASK 0xfffff800u

// ---- Capability pointers.
#define PCI_CAPLISTPTR_REG 0x34
#define PCI_CARDBUS_CAPLISTPTR_REG 0x14
#define PCI_CAPLIST_PTR(cpr) ((cpr) & 0xffu)
#define PCI_CAPLIST_CAP(cr) ((cr) & 0xffu)
#define PCI_CAPLIST_NEXT(cr) (((cr) >> 8) & 0xffu)
// The first offset past the standard header.
#define PCI_CAPLIST_FIRST 0x40

#define PCI_CAP_PWRMGMT 0x01
#define PCI_CAP_VPD 0x03
#define PCI_CAP_MSI 0x05
#define PCI_CAP_PCIEXPRESS 0x10

// ---- Interrupt (0x3c).
#define PCI_INTERRUPT_REG 0x3c
#define PCI_INTERRUPT_LINE(ir) ((ir) & 0xffu)
#define PCI_INTERRUPT_PIN(ir) (((ir) >> 8) & 0xffu)
#define PCI_INTERRUPT_PIN_NONE 0
#define PCI_INTERRUPT_PIN_A 1

// The standard header, 0x00-0x3c, as a power transition saves it.
#define PCI_CONF_HEADER_WORDS 16

// ---- Power management capability.
#define PCI_PMCR_D1SUPP 0x02000000u  // in the capability word (PMC bit 9)
#define PCI_PMCR_D2SUPP 0x04000000u  // PMC bit 10
#define PCI_PMCSR 0x04               // control/status, from the capability
#define PCI_PMCSR_STATE_MASK 0x00000003u
#define PCI_PMCSR_STATE_D0 0
#define PCI_PMCSR_STATE_D1 1
#define PCI_PMCSR_STATE_D2 2
#define PCI_PMCSR_STATE_D3 3

// ---- Vital product data capability: address and flag in the capability
// word, data in the next.
#define PCI_VPD_ADDRESS_SHIFT 16
#define PCI_VPD_ADDRESS_MASK 0x7fffu
#define PCI_VPD_OPFLAG 0x80000000u
#define PCI_VPD_DATAREG(ofs) ((ofs) + 4)

// ---- Message signalled interrupts capability.
#define PCI_MSI_CTL_MMC(cr) (((cr) >> 17) & 7u)  // log2 of the vectors asked for
#define PCI_MSI_CTL_MME(cr) (((cr) >> 20) & 7u)  // log2 of the vectors enabled
#define PCI_MSI_CTL_64BIT_ADDR 0x00800000u
#define PCI_MSI_CTL_PERVEC_MASK 0x01000000u

// ---- PCI-PCI bridge header.
#define PPB_REG_BUSINFO 0x18
#define PPB_BUSINFO_PRIMARY(bir) ((bir) & 0xffu)
#define PPB_BUSINFO_SECONDARY(bir) (((bir) >> 8) & 0xffu)
#define PPB_BUSINFO_SUBORDINATE(bir) (((bir) >> 16) & 0xffu)
// The device-specific registers a bridge keeps across suspend.
#define PPB_REG_DEVSPEC_FIRST 0x40
#define PPB_REG_DEVSPEC_LAST 0xfc

// ---- PCI Express capability, from its offset.
#define PCIE_XCAP 0x00
#define PCIE_XCAP_VER(cr) (((cr) >> 16) & 0xfu)
#define PCIE_XCAP_TYPE(cr) (((cr) >> 20) & 0xfu)
#define PCIE_XCAP_TYPE_PCIE_DEV 0x0
#define PCIE_XCAP_TYPE_PCI_DEV 0x1
#define PCIE_XCAP_TYPE_ROOT 0x4
#define PCIE_XCAP_TYPE_UP 0x5
#define PCIE_XCAP_TYPE_DOWN 0x6
#define PCIE_XCAP_TYPE_PCIE2PCI 0x7
#define PCIE_XCAP_TYPE_PCI2PCIE 0x8
#define PCIE_LCAP 0x0c
#define PCIE_LCAP_MAX_SPEED(r) ((r) & 0xfu)
#define PCIE_LCAP_MAX_WIDTH(r) (((r) >> 4) & 0x3fu)
#define PCIE_LCSR 0x10
#define PCIE_LCSR_LINKSPEED(r) (((r) >> 16) & 0xfu)
#define PCIE_LCSR_NLW(r) (((r) >> 20) & 0x3fu)
#define PCIE_LCSR_DLACTIVE 0x20000000u
#define PCIE_SLCSR 0x18
#define PCIE_SLCSR_NOTIFY_MASK 0x0000003fu

// ---- Expansion ROM images.
#define PCI_ROM_SIGNATURE 0xaa55
#define PCI_ROM_PTR 0x18
#define PCI_ROM_DATA_SIGNATURE 0x52494350u  // "PCIR"
#define PCI_ROM_VENDOR 0x04
#define PCI_ROM_PRODUCT 0x06
#define PCI_ROM_IMAGE_LENGTH 0x10
#define PCI_ROM_INTERFACE 0x0d
#define PCI_ROM_SUBCLASS 0x0e
#define PCI_ROM_CLASS 0x0f
#define PCI_ROM_CODE_TYPE 0x14
#define PCI_ROM_INDICATOR 0x15
#define PCI_ROM_INDICATOR_LAST 0x80
#define PCI_ROM_MIN_SIZE 0x400
