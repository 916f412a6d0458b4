// ATA/ATAPI register-level constants (ATA/ATAPI command set): task-file
// status and error bits, command codes, SET FEATURES sub-commands, the
// transfer-mode values and the layout of the 512-byte identification block.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Status register.
#define WDCS_BSY 0x80   // busy
#define WDCS_DRDY 0x40  // drive ready
#define WDCS_DWF 0x20   // device fault
#define WDCS_DSC 0x10   // seek complete
#define WDCS_DRQ 0x08   // data request
#define WDCS_CORR 0x04  // corrected data
#define WDCS_IDX 0x02   // index
#define WDCS_ERR 0x01   // error

// Error register.
#define WDCE_BBK 0x80   // bad block
#define WDCE_CRC 0x80   // interface CRC (Ultra-DMA)
#define WDCE_UNC 0x40   // uncorrectable
#define WDCE_MC 0x20    // media changed
#define WDCE_IDNF 0x10  // ID not found
#define WDCE_MCR 0x08   // media change requested
#define WDCE_ABRT 0x04  // aborted
#define WDCE_TK0NF 0x02 // track 0 not found
#define WDCE_AMNF 0x01  // address mark not found

// Device control register.
#define WDCTL_4BIT 0x08  // always set
#define WDCTL_RST 0x04   // software reset
#define WDCTL_IDS 0x02   // interrupts disabled
#define WDCTL_HOB 0x80   // read back the high-order bytes of 48-bit registers

// Drive/head register.
#define WDSD_IBM 0xa0  // base value
#define WDSD_DRV1 0x10
#define WDSD_LBA 0x40

// Commands.
#define WDCC_NOP 0x00
#define WDCC_DSM 0x06  // DATA SET MANAGEMENT
#define WDCC_RECAL 0x10
#define WDCC_READ 0x20
#define WDCC_READ_EXT 0x24
#define WDCC_READDMA_EXT 0x25
#define WDCC_READMULTI_EXT 0x29
#define WDCC_WRITE 0x30
#define WDCC_WRITE_EXT 0x34
#define WDCC_WRITEDMA_EXT 0x35
#define WDCC_WRITEMULTI_EXT 0x39
#define WDCC_DIAGNOSE 0x90
#define WDCC_IDP 0x91  // INITIALIZE DEVICE PARAMETERS
#define ATAPI_PKT_CMD 0xa0
#define ATAPI_IDENTIFY_DEVICE 0xa1
#define WDCC_READMULTI 0xc4
#define WDCC_WRITEMULTI 0xc5
#define WDCC_SETMULTI 0xc6
#define WDCC_READDMA 0xc8
#define WDCC_WRITEDMA 0xca
#define WDCC_STANDBY_IMMED 0xe0
#define WDCC_IDLE_IMMED 0xe1
#define WDCC_STANDBY 0xe2
#define WDCC_IDLE 0xe3
#define WDCC_CHECK_PWR 0xe5
#define WDCC_SLEEP 0xe6
#define WDCC_FLUSHCACHE 0xe7
#define WDCC_IDENTIFY 0xec
#define WDCC_FLUSHCACHE_EXT 0xea
#define WDCC_SETFEATURES 0xef
#define ATAPI_SOFT_RESET 0x08  // DEVICE RESET

// SET FEATURES sub-commands (features register).
#define WDSF_WRITE_CACHE_EN 0x02
#define WDSF_SET_MODE 0x03
#define WDSF_WRITE_CACHE_DS 0x82

// Transfer-mode values for SET FEATURES / WDSF_SET_MODE (sector count).
#define ATA_MODE_PIO 0x08   // | mode
#define ATA_MODE_DMA 0x20   // multiword DMA | mode
#define ATA_MODE_UDMA 0x40  // Ultra-DMA | mode

// Device signatures (cylinder high << 24 | cylinder low << 16 | sector << 8 | count).
#define ATA_SIG_ATA 0x00000101u
#define ATA_SIG_ATAPI 0xeb140101u
#define ATA_SIG_PM 0x96690101u
#define ATA_SIG_SEMB 0xc33c0101u

// The identification block of IDENTIFY DEVICE / IDENTIFY PACKET DEVICE:
// 256 little-endian words, indexed by the word numbers of the standard.
struct ataparams {
    uint16_t atap_word[256];
};
static_assert(sizeof(struct ataparams) == 512, "the identification block is 512 bytes");

// Word numbers used by the stack.
#define ATA_ID_CONFIG 0         // general configuration (ATAPI: type, packet size)
#define ATA_ID_CYLINDERS 1
#define ATA_ID_HEADS 3
#define ATA_ID_SECTORS 6        // sectors per track
#define ATA_ID_SERIAL 10        // 20 characters, words 10-19
#define ATA_ID_FWREV 23         // 8 characters, words 23-26
#define ATA_ID_MODEL 27         // 40 characters, words 27-46
#define ATA_ID_MULTI 47         // low byte: sectors per READ/WRITE MULTIPLE interrupt
#define ATA_ID_CAPABILITIES1 49 // 0x0200 LBA
#define ATA_ID_CAPABILITIES2 50
#define ATA_ID_FIELD_VALID 53   // bit 1: words 64-70, bit 2: word 88
#define ATA_ID_CAPACITY 60      // 28-bit sector count, words 60-61 (60 low)
#define ATA_ID_DMA_MODES 63     // multiword DMA modes supported
#define ATA_ID_PIO_MODES 64     // bit i: PIO mode i + 3
#define ATA_ID_MAJOR 80         // major version (bit 7: ATA/ATAPI-7)
#define ATA_ID_CMDSET1 82       // 0x0020 write cache
#define ATA_ID_CMDSET2 83       // 0x1000 flush cache
#define ATA_ID_CMDENA1 85       // 0x0020 write cache on
#define ATA_ID_CMDENA2 86       // 0x0400 48-bit, 0x2000 flush cache ext
#define ATA_ID_UDMA_MODES 88
#define ATA_ID_CAPACITY48 100   // 48-bit sector count, words 100-103 (100 lowest)
#define ATA_ID_DSM 169          // bit 0: TRIM

#define WDC_CAP_LBA 0x0200          // word 49
#define WDC_VALID_64_70 0x0002      // word 53
#define WDC_VALID_88 0x0004         // word 53
#define WDC_VALID_NOTVALID 0xffff   // word 53 value meaning "nothing valid"
#define ATA_CMD2_LBA48 0x0400       // words 83/86
#define ATA_CMD2_FCE 0x2000         // word 86: FLUSH CACHE EXT
#define ATA_CMD2_FC 0x1000          // word 83: FLUSH CACHE
#define ATA_CMD1_WCACHE 0x0020      // words 82/85

// Byte offsets of the string fields inside the block.
#define ATA_ID_SERIAL_OFF (ATA_ID_SERIAL * 2)
#define ATA_ID_SERIAL_LEN 20
#define ATA_ID_FWREV_OFF (ATA_ID_FWREV * 2)
#define ATA_ID_FWREV_LEN 8
#define ATA_ID_MODEL_OFF (ATA_ID_MODEL * 2)
#define ATA_ID_MODEL_LEN 40

static inline const char* ataparams_model(const struct ataparams* p) {
    return reinterpret_cast<const char*>(p->atap_word) + ATA_ID_MODEL_OFF;
}
static inline const char* ataparams_serial(const struct ataparams* p) {
    return reinterpret_cast<const char*>(p->atap_word) + ATA_ID_SERIAL_OFF;
}
static inline const char* ataparams_fwrev(const struct ataparams* p) {
    return reinterpret_cast<const char*>(p->atap_word) + ATA_ID_FWREV_OFF;
}
