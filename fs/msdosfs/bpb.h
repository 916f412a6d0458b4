// The boot sector and the FAT32 FSInfo sector of a FAT volume.  Every
// multi-byte field is little-endian and may be unaligned, so the records
// are byte arrays read and written through the helpers below.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline uint16_t getushort(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t getulong(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void putushort(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putulong(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The BIOS parameter block shared by FAT12, FAT16 and FAT32 (bytes
// 0x0B-0x23 of the boot sector).  BPB_HiddSec is two bytes wide when
// BPB_TotSec16 is nonzero, else four.
struct bpb_common {
    uint8_t BPB_BytsPerSec[2];
    uint8_t BPB_SecPerClus;
    uint8_t BPB_RsvdSecCnt[2];
    uint8_t BPB_NumFATs;
    uint8_t BPB_RootEntCnt[2];  // 0 selects FAT32
    uint8_t BPB_TotSec16[2];
    uint8_t BPB_Media;
    uint8_t BPB_FATSz16[2];
    uint8_t BPB_SecPerTrk[2];
    uint8_t BPB_NumHeads[2];
    uint8_t BPB_HiddSec[4];
    uint8_t BPB_TotSec32[4];
};
static_assert(sizeof(struct bpb_common) == 25);

// The FAT32 continuation at 0x24.
struct bpb_fat32 {
    uint8_t BPB_FATSz32[4];
    uint8_t BPB_ExtFlags[2];
    uint8_t BPB_FSVer[2];
    uint8_t BPB_RootClus[4];
    uint8_t BPB_FSInfo[2];  // 0: none
};
static_assert(sizeof(struct bpb_fat32) == 14);

#define FATEXT_NOMIRROR 0x80  // BPB_ExtFlags: only the active copy is kept
#define FATEXT_ACTIVE 0x0F    // BPB_ExtFlags: the active copy

struct bootsector {
    uint8_t bsJump[3];
    uint8_t bsOemName[8];
    struct bpb_common bsBPB;
    struct bpb_fat32 bsBPB32;  // FAT32 only; other bytes for FAT12/FAT16
    uint8_t bsRest[0x1FE - 0x32];
    uint8_t bsBootSectSig[2];  // 0x55 0xAA, not required for GEMDOS
};
static_assert(sizeof(struct bootsector) == 512);
static_assert(offsetof(struct bootsector, bsBPB) == 0x0B);
static_assert(offsetof(struct bootsector, bsBPB.BPB_SecPerClus) == 0x0D);
static_assert(offsetof(struct bootsector, bsBPB.BPB_RsvdSecCnt) == 0x0E);
static_assert(offsetof(struct bootsector, bsBPB.BPB_NumFATs) == 0x10);
static_assert(offsetof(struct bootsector, bsBPB.BPB_RootEntCnt) == 0x11);
static_assert(offsetof(struct bootsector, bsBPB.BPB_TotSec16) == 0x13);
static_assert(offsetof(struct bootsector, bsBPB.BPB_Media) == 0x15);
static_assert(offsetof(struct bootsector, bsBPB.BPB_FATSz16) == 0x16);
static_assert(offsetof(struct bootsector, bsBPB.BPB_SecPerTrk) == 0x18);
static_assert(offsetof(struct bootsector, bsBPB.BPB_NumHeads) == 0x1A);
static_assert(offsetof(struct bootsector, bsBPB.BPB_HiddSec) == 0x1C);
static_assert(offsetof(struct bootsector, bsBPB.BPB_TotSec32) == 0x20);
static_assert(offsetof(struct bootsector, bsBPB32.BPB_FATSz32) == 0x24);
static_assert(offsetof(struct bootsector, bsBPB32.BPB_ExtFlags) == 0x28);
static_assert(offsetof(struct bootsector, bsBPB32.BPB_FSVer) == 0x2A);
static_assert(offsetof(struct bootsector, bsBPB32.BPB_RootClus) == 0x2C);
static_assert(offsetof(struct bootsector, bsBPB32.BPB_FSInfo) == 0x30);
static_assert(offsetof(struct bootsector, bsBootSectSig) == 0x1FE);

#define BOOTSIG0 0x55
#define BOOTSIG1 0xAA

// FSInfo, read as 1024 bytes (two 512-byte sectors); only the first
// sector is rewritten and only FSI_Free_Count and FSI_Nxt_Free change.
struct fsinfo {
    uint8_t FSI_LeadSig[4];  // "RRaA"
    uint8_t FSI_Reserved1[480];
    uint8_t FSI_StrucSig[4];    // "rrAa"
    uint8_t FSI_Free_Count[4];  // written, never trusted
    uint8_t FSI_Nxt_Free[4];    // next-free hint
    uint8_t FSI_Reserved2[12];
    uint8_t FSI_TrailSig[4];  // 00 00 55 AA
    uint8_t FSI_Reserved3[508];
    uint8_t FSI_TrailSig2[4];  // 00 00 55 AA, of the following sector
};
static_assert(sizeof(struct fsinfo) == 1024);
static_assert(offsetof(struct fsinfo, FSI_StrucSig) == 484);
static_assert(offsetof(struct fsinfo, FSI_Free_Count) == 488);
static_assert(offsetof(struct fsinfo, FSI_Nxt_Free) == 492);
static_assert(offsetof(struct fsinfo, FSI_TrailSig) == 508);
static_assert(offsetof(struct fsinfo, FSI_TrailSig2) == 1020);

#define FSI_LEADSIG 0x41615252u
#define FSI_STRUCSIG 0x61417272u
#define FSI_TRAILSIG 0xAA550000u
#define FSINFO_BYTES 1024

struct msdosfs_volume;
extern "C" {
// Validates the boot sector in bs (sector_size bytes, the device's sector
// size) and fills the geometry of vol; disk_sectors is the device size in
// 512-byte sectors, 0 when unknown.  gemdos selects the GEMDOS rules.
// Returns 0 or EINVAL; the FSInfo sector is read separately.
[[nodiscard]] int msdosfs_parse_bootsector(struct msdosfs_volume* vol, const uint8_t* bs, uint32_t sector_size,
                                           uint64_t disk_sectors, bool gemdos);
// Checks the FSInfo buffer (FSINFO_BYTES) and, when it is usable, sets
// vol's fsinfo_sector and next_free; otherwise fsinfo_sector becomes 0.
void msdosfs_parse_fsinfo(struct msdosfs_volume* vol, const uint8_t* buf, uint32_t sector);
// Reads and validates the boot sector and FSInfo of the volume's device:
// the whole of the mount's geometry step.  0, EINVAL or a read error.
[[nodiscard]] int msdosfs_read_bootsector(struct msdosfs_volume* vol, bool gemdos);
}
