// Boot blocks that locate this system's region on a disk shared with
// another operating system: the PC master boot record (sector 0) and the
// RISC OS filecore boot block (bytes 3072..3583).  Both are little-endian
// and read byte by byte, so nothing here depends on buffer alignment.
#pragma once

#include <stddef.h>
#include <stdint.h>

// --- PC master boot record ------------------------------------------------
#define MBR_BBSECTOR 0          // the sector that holds it
#define MBR_PART_OFFSET 446     // first of the four partition entries
#define MBR_PART_COUNT 4
#define MBR_MAGIC_OFFSET 510    // 0x55 0xAA
#define MBR_MAGIC 0xAA55u       // as a little-endian 16-bit word

// Partition types the label code treats specially.
#define MBR_PTYPE_UNUSED 0x00
#define MBR_PTYPE_SORVIK 0xA9   // this system's own region
#define MBR_PTYPE_PMBR 0xEE     // protective entry of a GPT disk

// One entry as it lies on disk.  Inside a sector the entries start at an
// odd multiple of two, so code reads the sector bytes, never this struct
// in place; copies (the machine label) are naturally aligned.
struct mbr_partition {
    uint8_t mbrp_flag;    // 0x80: active
    uint8_t mbrp_shd;     // start head
    uint8_t mbrp_ssect;   // start sector; bits 6..7: start cylinder bits 8..9
    uint8_t mbrp_scyl;    // start cylinder bits 0..7
    uint8_t mbrp_type;
    uint8_t mbrp_ehd;
    uint8_t mbrp_esect;
    uint8_t mbrp_ecyl;
    uint32_t mbrp_start;  // first sector
    uint32_t mbrp_size;   // sectors
};
static_assert(sizeof(struct mbr_partition) == 16, "MBR entry");

struct __attribute__((packed)) mbr_sector {
    uint8_t mbr_bootcode[MBR_PART_OFFSET];
    struct mbr_partition mbr_parts[MBR_PART_COUNT];
    uint16_t mbrsig;      // MBR_MAGIC
};
static_assert(sizeof(struct mbr_sector) == 512, "MBR sector");
static_assert(offsetof(struct mbr_sector, mbrsig) == MBR_MAGIC_OFFSET, "MBR signature");

// Start cylinder of an entry from its bytes 2 and 3 (as the label code
// has always combined them).
static inline uint32_t mbr_start_cylinder(const uint8_t* entry) {
    return static_cast<uint32_t>(entry[3]) + 4u * static_cast<uint32_t>(entry[2] & 0xC0u);
}

// --- RISC OS filecore boot block -------------------------------------------
#define FILECORE_BOOT_SECTOR 6        // 512-byte block number
#define FILECORE_BOOT_OFFSET 3072     // bytes from the start of the disk
#define FILECORE_BB_SIZE 512

#define FILECORE_BB_SECSPERTRACK 0x1C1
#define FILECORE_BB_HEADS 0x1C2
#define FILECORE_BB_PARTFORMAT 0x1FC
#define FILECORE_BB_PARTCYL 0x1FD     // low byte, then high byte
#define FILECORE_BB_CHECKSUM 0x1FF

#define FILECORE_FMT_SORVIK 0x42      // 'B': the region is this system's
#define FILECORE_FMT_NAMED 0x02       // a table of named partitions at the region start

// The table of named partitions in the first sector of the region.
#define FILECORE_NAMED_PAD 8
#define FILECORE_NAMED_COUNT 8
struct filecore_named_partition {
    uint32_t fnp_start;   // first sector
    uint32_t fnp_length;  // sectors
    uint32_t fnp_type;
    char fnp_name[16];    // NUL-terminated
};
static_assert(sizeof(struct filecore_named_partition) == 28, "named partition");
static_assert(FILECORE_NAMED_PAD + FILECORE_NAMED_COUNT * 28 <= 512, "named table fits a sector");

// The filecore checksum of a 512-byte boot block: ((sum of bytes 0..510
// - 1) mod 255) + 1, compared with byte 511; -1 when all 512 bytes are
// equal (an erased or filled block has no valid checksum).
int filecore_checksum(const uint8_t* block);
