// Disk labels: up to 16 partitions of a disk, kept on the disk in the
// sector after the start of this system's region and in core off the
// disk's struct disk.  Also the machine label (the last MBR's entries and
// the bad-sector table), the partition-type names, the MBR type
// translation, the label readers and writers, and the partition-information
// request through which the special-device layer learns a partition's
// sector size, length and file-system geometry.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/bootblock.h"

typedef uint64_t dev_t;
struct buf;
struct disk;

#define DISKMAGIC 0x82564557u
#define MAXPARTITIONS 16
#define RAW_PART 2
#define LABELSECTOR 1           // the label's sector, from the region start
#define LABELOFFSET 0           // where a new label goes inside it
#define DISKLABEL_SCAN_STEP 4   // labels are looked for at every 4th byte

// Partition types (p_fs_type); getfstypename gives their names.
#define FS_UNUSED 0
#define FS_SWAP 1
#define FS_V6 2
#define FS_V7 3
#define FS_SYSV 4
#define FS_V71K 5
#define FS_V8 6
#define FS_BSDFFS 7
#define FS_MSDOS 8
#define FS_LFS 9
#define FS_OTHER 10
#define FS_HPFS 11
#define FS_ISO9660 12
#define FS_BOOT 13
#define FS_ADOS 14
#define FS_HFS 15
#define FS_FILECORE 16
#define FS_EXT2FS 17
#define FS_NTFS 18
#define FS_RAID 19
#define FS_CCD 20
#define FS_JFS2 21
#define FS_APPLEUFS 22
#define FS_VINUM 23
#define FS_UDF 24
#define FS_SYSVBFS 25
#define FS_EFS 26
#define FS_NILFS 27
#define FS_CGD 28
#define FS_MINIXFS3 29
#define FSMAXTYPES 30

// d_flags
#define D_REMOVABLE 0x01
#define D_BADSECT 0x04          // a bad-sector table follows the last track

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
    uint32_t d_flags;            // D_*
    uint32_t d_drivedata[5];
    uint32_t d_spare[5];
    uint32_t d_magic2;
    uint16_t d_checksum;
    uint16_t d_partition_count;
    uint32_t d_bbsize;
    uint32_t d_sbsize;
    struct partition d_partitions[MAXPARTITIONS];
    uint32_t d_trailing;         // moved with the label, not checksummed
};
static_assert(offsetof(struct disklabel, d_sector_size) == 40, "disk label");
static_assert(offsetof(struct disklabel, d_rpm) == 72, "disk label");
static_assert(offsetof(struct disklabel, d_flags) == 88, "disk label");
static_assert(offsetof(struct disklabel, d_magic2) == 132, "disk label");
static_assert(offsetof(struct disklabel, d_checksum) == 136, "disk label");
static_assert(offsetof(struct disklabel, d_partitions) == 148, "disk label");
static_assert(sizeof(struct disklabel) == 408, "disk label");

// Bytes of a label with n partition entries that are significant on disk.
#define DISKLABEL_SIZE(n) (offsetof(struct disklabel, d_partitions) + 16u * (n))

// The bad-sector table of drivers that remap bad sectors.
#define DKBAD_MAXBAD 126
#define DKBAD_MAGIC 0x4321
struct dkbad {
    uint32_t bt_csn;             // not interpreted
    uint16_t bt_mbz;             // must be 0
    uint16_t bt_flag;            // must be DKBAD_MAGIC
    struct {
        uint16_t bt_cyl;         // 0xFFFF ends the list
        uint16_t bt_trksec;      // track << 8 | sector
    } bt_bad[DKBAD_MAXBAD];
};
static_assert(sizeof(struct dkbad) == 512, "bad-sector table");

// The machine-specific label (a disk's dk_cpulabel), in core only.
struct disk_machine_label {
    struct mbr_partition mbrparts[MBR_PART_COUNT];  // of the last MBR read
    struct dkbad bad;
};
static_assert(sizeof(struct disk_machine_label) == 576, "machine label");

// Device numbers of disks: partition = (m mod 8) + 8 * (m / 524288),
// unit = (m mod 524288) / 8, for the minor m (bits 0-7 and 20-31).
#define DISK_MINOR(dev) (static_cast<uint32_t>(((dev) & 0xffu) | (((dev) >> 12) & 0xfff00u)))
#define DISKPART(dev) ((DISK_MINOR(dev) % 8u) + 8u * (DISK_MINOR(dev) / 524288u))
#define DISKUNIT(dev) ((DISK_MINOR(dev) % 524288u) / 8u)
// The device number of partition part of unit under major: the minor's
// bits 0-7 go to bits 0-7, its bits 8-19 to bits 20-31.
static inline dev_t disk_makedev(uint32_t major, uint32_t unit, uint32_t part) {
    const uint32_t m = unit * 8u + part % 8u + (part / 8u) * 524288u;
    return (m & 0xffu) | ((m & 0xfff00u) << 12) | ((major & 0xfffu) << 8);
}
#define MAKEDISKDEV(maj, unit, part) disk_makedev((maj), (unit), (part))
// The raw partition of the same unit: where labels are read and written.
#define DKLABELDEV(dev) disk_makedev(static_cast<uint32_t>((dev) >> 8) & 0xfffu, DISKUNIT(dev), RAW_PART)

// The cylinder a queued request sorts by shares its word with b_resid.
#ifndef b_cylinder
#define b_cylinder b_resid
#endif

// The answer to DIOC_PARTINFO: the disk's in-core label and the entry of
// the partition the device number selects.  Both stay the driver's.
struct partinfo {
    struct disklabel* disklab;
    struct partition* part;
};
// Read, 8 bytes (two pointers on the board), group 'd', number 104.
#define DIOC_PARTINFO 0x80086468UL

// Reads the label of the disk behind strat into lp, which holds the
// driver's defaults: the filecore boot block first, then the MBR (both
// only with osdep), then the native label.  Null, or a message for the
// console; lp is usable either way.
const char* readdisklabel(dev_t dev, void (*strat)(struct buf*), struct disklabel* lp,
                          struct disk_machine_label* osdep);
// Installs nlp as olp: 0, EINVAL (bad geometry, magic or checksum) or
// EBUSY (an open partition would move or shrink).  olp is unchanged on
// failure.
int setdisklabel(struct disklabel* olp, struct disklabel* nlp, unsigned long openmask,
                 struct disk_machine_label* osdep);
// Writes lp over the valid label on disk: 0 or an error (ESRCH: none
// there to overwrite).
int writedisklabel(dev_t dev, void (*strat)(struct buf*), struct disklabel* lp,
                   struct disk_machine_label* osdep);
// 1: proceed (possibly shortened); 0: complete now without I/O; -1: fail
// with b_error set.
int bounds_check_with_label(struct disk* dk, struct buf* bp, int wlabel);
// XOR of the 16-bit words of the significant part of the label.
uint16_t dkcksum(const struct disklabel* lp);
uint16_t dkcksum_sized(const struct disklabel* lp, size_t npartitions);
// Makes sure lp has a usable raw partition 'c'; null or a message.
const char* convertdisklabel(struct disklabel* lp, void (*strat)(struct buf*), struct buf* bp,
                             uint32_t secperunit);
// Reads count sectors from sector into bp through strat and waits: b_error.
int disk_read_sectors(void (*strat)(struct buf*), const struct disklabel* lp, struct buf* bp,
                      unsigned int sector, int count);
// The name of a partition type, "" beyond the table.
const char* getfstypename(int fstype);
// The partition type of an MBR partition type.
int xlat_mbr_fstype(int mbrtype);
// The first 276 bytes of lp into data, for the old-format label requests;
// ENOTTY when lp has more partitions than that format holds.
int dk_copy_old_label(const struct disklabel* lp, void* data);
