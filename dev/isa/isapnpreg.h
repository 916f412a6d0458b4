// ISA Plug-and-Play ports, card registers and resource-data item names, as
// the published ISA Plug-and-Play protocol defines them.
#pragma once

#include <stdint.h>

inline constexpr int ISAPNP_ADDR = 0x279;   // address port (write-only)
inline constexpr int ISAPNP_WRDATA = 0xa79; // write-data port (write-only)
// Candidate read-data ports: 0x203, 0x207, ... 0x3ff.
inline constexpr int ISAPNP_RDDATA_MIN = 0x203;
inline constexpr int ISAPNP_RDDATA_MAX = 0x3ff;
// The sound-chip wake-up port read once before the early reset.
inline constexpr int ISAPNP_WAKEUP_PORT = 0x534;

inline constexpr int ISAPNP_MAX_CARDS = 8;
inline constexpr int ISAPNP_SERIAL_SIZE = 9;  // vendor id 4, serial 4, checksum 1
inline constexpr uint8_t ISAPNP_LFSR_INIT = 0x6a;

// Card registers.
inline constexpr uint8_t ISAPNP_SET_RD_DATA = 0x00;
inline constexpr uint8_t ISAPNP_SERIAL_ISOLATION = 0x01;
inline constexpr uint8_t ISAPNP_CONFIG_CONTROL = 0x02;
inline constexpr uint8_t ISAPNP_WAKE = 0x03;
inline constexpr uint8_t ISAPNP_RESOURCE_DATA = 0x04;
inline constexpr uint8_t ISAPNP_STATUS = 0x05;
inline constexpr uint8_t ISAPNP_CARD_SELECT_NUM = 0x06;
inline constexpr uint8_t ISAPNP_LOGICAL_DEV_NUM = 0x07;
inline constexpr uint8_t ISAPNP_ACTIVATE = 0x30;

// Configuration control 7: reset the logical devices, back to Wait for
// Key, forget the card select number.
inline constexpr uint8_t ISAPNP_CC_RESET_ALL = 0x07;

// Configuration registers of the selected logical device.
inline constexpr uint8_t ISAPNP_MEM_DESC0 = 0x40;   // 4 descriptors, 8 apart
inline constexpr uint8_t ISAPNP_IO_DESC0 = 0x60;    // 8 descriptors, 2 apart
inline constexpr uint8_t ISAPNP_IRQ_DESC0 = 0x70;   // 2 descriptors, 2 apart
inline constexpr uint8_t ISAPNP_DMA_DESC0 = 0x74;   // 2 descriptors
inline constexpr uint8_t ISAPNP_MEM32_DESC[4] = {0x76, 0x80, 0x90, 0xa0};
inline constexpr uint8_t ISAPNP_DMA_NONE = 4;

// Limits of a configuration record.
inline constexpr int ISAPNP_NUM_IO = 8;
inline constexpr int ISAPNP_NUM_MEM = 4;
inline constexpr int ISAPNP_NUM_MEM32 = 4;
inline constexpr int ISAPNP_NUM_IRQ = 16;
inline constexpr int ISAPNP_NUM_DRQ = 8;

// Preferences (`ipi_pref`).
inline constexpr uint8_t ISAPNP_DEP_PREFERRED = 0;
inline constexpr uint8_t ISAPNP_DEP_ACCEPTABLE = 1;
inline constexpr uint8_t ISAPNP_DEP_FUNCTIONAL = 2;
inline constexpr uint8_t ISAPNP_DEP_CONFLICTING = 0x81;

// Resource-data item names: small items carry the name in bits 3-6, large
// items are named by their whole header byte.
inline constexpr uint8_t ISAPNP_LARGE_TAG = 0x80;
inline constexpr uint8_t ISAPNP_SMALL_TAG_NAME(uint8_t b) { return (b >> 3) & 0x0f; }
inline constexpr uint8_t ISAPNP_SMALL_TAG_LEN(uint8_t b) { return b & 0x07; }

inline constexpr uint8_t ISAPNP_TAG_VERSION_NUM = 0x01;
inline constexpr uint8_t ISAPNP_TAG_LOGICAL_DEV_ID = 0x02;
inline constexpr uint8_t ISAPNP_TAG_COMPAT_DEV_ID = 0x03;
inline constexpr uint8_t ISAPNP_TAG_IRQ_FORMAT = 0x04;
inline constexpr uint8_t ISAPNP_TAG_DMA_FORMAT = 0x05;
inline constexpr uint8_t ISAPNP_TAG_DEP_START = 0x06;
inline constexpr uint8_t ISAPNP_TAG_DEP_END = 0x07;
inline constexpr uint8_t ISAPNP_TAG_IO_PORT_DESC = 0x08;
inline constexpr uint8_t ISAPNP_TAG_FIXED_IO_PORT_DESC = 0x09;
inline constexpr uint8_t ISAPNP_TAG_END = 0x0f;
inline constexpr uint8_t ISAPNP_TAG_MEM_RANGE_DESC = 0x81;
inline constexpr uint8_t ISAPNP_TAG_ANSI_IDENT_STRING = 0x82;
inline constexpr uint8_t ISAPNP_TAG_MEM32_RANGE_DESC = 0x85;
inline constexpr uint8_t ISAPNP_TAG_FIXED_MEM32_RANGE_DESC = 0x86;

// Interrupt descriptor flags (low nibble) and the trigger types chosen.
inline constexpr uint8_t ISAPNP_IRQTYPE_EDGE_PLUS = 1;
inline constexpr uint8_t ISAPNP_IRQTYPE_EDGE_MINUS = 2;
inline constexpr uint8_t ISAPNP_IRQTYPE_LEVEL_PLUS = 4;
inline constexpr uint8_t ISAPNP_IRQTYPE_LEVEL_MINUS = 8;
