// Disk labels as drivers keep them in core, and the partition-information
// request through which the special-device layer learns a partition's
// sector size, length and file-system geometry.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define DISKMAGIC 0x82564557u
#define MAXPARTITIONS 16
#define RAW_PART 2
// Partition types the kernel itself looks at.
#define FS_UNUSED 0
#define FS_SWAP 1
#define FS_BSDFFS 7

struct partition {
    uint32_t p_size;             // sectors
    uint32_t p_offset;           // first sector, from the start of the disk
    uint32_t p_frag_size;        // file-system fragment size
    uint8_t p_fs_type;           // FS_*
    uint8_t p_frags_per_block;
    uint16_t p_cyls_per_group;
};
static_assert(sizeof(struct partition) == 16, "partition entry");

struct disklabel {
    uint32_t d_magic;
    uint16_t d_drive_type;
    uint16_t d_drive_subtype;
    char d_type_name[16];
    char d_pack_name[16];
    uint32_t d_sector_size;
    uint32_t d_sectors_per_track;
    uint32_t d_tracks_per_cylinder;
    uint32_t d_cylinders;
    uint32_t d_sectors_per_cylinder;
    uint32_t d_sectors_per_unit;
    uint16_t d_sparespertrack;
    uint16_t d_sparespercyl;
    uint32_t d_acylinders;
    uint16_t d_rpm;
    uint16_t d_interleave;
    uint16_t d_trackskew;
    uint16_t d_cylskew;
    uint32_t d_headswitch;
    uint32_t d_trkseek;
    uint32_t d_flags;
    uint32_t d_drivedata[5];
    uint32_t d_spare[5];
    uint32_t d_magic2;
    uint16_t d_checksum;
    uint16_t d_partition_count;
    uint32_t d_bbsize;
    uint32_t d_sbsize;
    struct partition d_partitions[MAXPARTITIONS];
    uint32_t d_trailing;
};
static_assert(offsetof(struct disklabel, d_sector_size) == 40, "disk label");
static_assert(offsetof(struct disklabel, d_flags) == 88, "disk label");
static_assert(offsetof(struct disklabel, d_magic2) == 132, "disk label");
static_assert(offsetof(struct disklabel, d_partitions) == 148, "disk label");
static_assert(sizeof(struct disklabel) == 408, "disk label");

// The answer to DIOC_PARTINFO: the disk's in-core label and the entry of
// the partition the device number selects.  Both stay the driver's.
struct partinfo {
    struct disklabel* disklab;
    struct partition* part;
};
// Read, 8 bytes (two pointers on the board), group 'd', number 104.
#define DIOC_PARTINFO 0x80086468UL
