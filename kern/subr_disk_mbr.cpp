// Reading and writing the disk label on this board, where the system's
// region may be located by a RISC OS filecore boot block or by a PC master
// boot record; a disk with an MBR and no native label gets a label made up
// from the MBR entries.

#include "sys/disklabel.h"

#include "lib/libkern/libkern.h"
#include "sys/bootblock.h"
#include "sys/buf.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/mutex.h"

namespace {

constexpr uint32_t kMaxSectorSize = 65536;
constexpr uint32_t kDefaultSectors = 0x1FFFFFFF;

// The label I/O of one call: a buffer of one sector with the caller's
// device, released on every way out; each transfer moves that sector at
// a 512-byte block number.
struct label_io {
    void (*strat)(struct buf*);
    struct buf* bp;
    uint32_t bytes;  // one sector
    uint32_t secpercyl;

    label_io(dev_t dev, void (*s)(struct buf*), uint32_t secsize, uint32_t spc)
        : strat(s), bp(geteblk(static_cast<int>(secsize))), bytes(secsize), secpercyl(spc) {
        bp->b_dev = dev;
    }
    ~label_io() { brelse(bp, 0); }
    label_io(const label_io&) = delete;
    label_io& operator=(const label_io&) = delete;

    int transfer(int64_t blkno, bool write) { return transfer_cyl(blkno, cylinder_of(blkno), write); }
    int transfer_cyl(int64_t blkno, int cyl, bool write) {
        bp->b_blkno = blkno;
        bp->b_bcount = static_cast<int>(bytes);
        bp->b_flags = (bp->b_flags & ~(B_READ | B_ASYNC)) | (write ? B_WRITE : B_READ);
        bp->b_error = 0;
        mutex_enter(bp->b_objlock);
        bp->b_oflags &= ~BO_DONE;
        mutex_exit(bp->b_objlock);
        bp->b_cylinder = cyl;
        strat(bp);
        return biowait(bp);
    }
    int cylinder_of(int64_t blkno) const {
        return secpercyl != 0 ? static_cast<int>(blkno / secpercyl) : 0;
    }
    const uint8_t* data() const { return static_cast<const uint8_t*>(bp->b_data); }
};

// The region start a valid filecore boot block gives, with its cylinder.
void filecore_region(const uint8_t* bb, uint32_t* cyl, uint32_t* start) {
    *cyl = bb[FILECORE_BB_PARTCYL] | (bb[FILECORE_BB_PARTCYL + 1] << 8);
    *start = *cyl * bb[FILECORE_BB_HEADS] * bb[FILECORE_BB_SECSPERTRACK];
}

bool filecore_valid(const uint8_t* bb) {
    return filecore_checksum(bb) == bb[FILECORE_BB_CHECKSUM];
}

bool has_mbr_signature(const uint8_t* s) {
    return (s[MBR_MAGIC_OFFSET] | (s[MBR_MAGIC_OFFSET + 1] << 8)) == MBR_MAGIC;
}

// The first entry of this system's type, or -1.
int mbr_own_entry(const uint8_t* s) {
    for (int i = 0; i < MBR_PART_COUNT; i++)
        if (s[MBR_PART_OFFSET + 16 * i + 4] == MBR_PTYPE_SORVIK) return i;
    return -1;
}

void copy_mbr_entries(const uint8_t* s, struct disk_machine_label* osdep) {
    if (osdep != nullptr) memcpy(osdep->mbrparts, s + MBR_PART_OFFSET, sizeof osdep->mbrparts);
}

bool named_partition_is_ours(const uint8_t* name) {
    static constexpr const char* kNames[] = {"RiscQel", "Sorvik", "Empty:"};
    for (const char* n : kNames) {
        const size_t len = strlen(n);
        if (memcmp(name, n, len) == 0 && name[len] == '\0') return true;
    }
    return false;
}

// Returns 0 when block 6 holds no filecore boot block, 1 otherwise (msg
// set on failure, cyl and off on success).
int filecore_label_read(label_io& io, const char** msg, uint32_t* cyl, uint32_t* off) {
    if (io.transfer(FILECORE_BOOT_SECTOR, false) != 0) {
        *msg = "filecore boot block I/O error";
        return 1;
    }
    const uint8_t* bb = io.data();
    if (!filecore_valid(bb)) return 0;
    uint32_t start;
    filecore_region(bb, cyl, &start);
    const uint8_t format = bb[FILECORE_BB_PARTFORMAT];
    if (format == FILECORE_FMT_SORVIK) {
        *off = start;
        *msg = nullptr;
        return 1;
    }
    if (format != FILECORE_FMT_NAMED) {
        *msg = "Invalid partition format";
        return 1;
    }
    if (io.transfer(start, false) != 0) {
        *msg = "disk label I/O error";
        return 1;
    }
    const uint8_t* table = io.data() + FILECORE_NAMED_PAD;
    for (int i = 0; i < FILECORE_NAMED_COUNT; i++) {
        const uint8_t* e = table + i * sizeof(struct filecore_named_partition);
        if (named_partition_is_ours(e + offsetof(struct filecore_named_partition, fnp_name))) {
            *off = le32dec(e + offsetof(struct filecore_named_partition, fnp_start));
            *msg = nullptr;
            return 1;
        }
    }
    *msg = "Sorvik partition identifier string not found.";
    return 1;
}

// Returns 0 when sector 0 holds no MBR, 1 otherwise; fills partitions
// 'e'..'h' of lp from the four entries.
int mbr_label_read(label_io& io, struct disklabel* lp, struct disk_machine_label* osdep, const char** msg,
                   uint32_t* cyl, uint32_t* off) {
    if (io.transfer(MBR_BBSECTOR, false) != 0) {
        *msg = "dos partition I/O error";
        return 1;
    }
    const uint8_t* s = io.data();
    if (!has_mbr_signature(s)) return 0;
    copy_mbr_entries(s, osdep);
    const int own = mbr_own_entry(s);

    *cyl = lp->d_sectors_per_cylinder != 0 ? 1 / lp->d_sectors_per_cylinder : 0;
    *off = 0;
    int n = 0;
    for (int i = 0; i < MBR_PART_COUNT; i++) {
        const uint8_t* e = s + MBR_PART_OFFSET + 16 * i;
        struct partition* pp = &lp->d_partitions[4 + i];
        const uint8_t type = e[4];
        const uint32_t start = le32dec(e + 8);
        const uint32_t size = le32dec(e + 12);
        // The end is summed in 64 bits: a wrapped sum would let an entry
        // that runs off the disk through.
        if ((i == 0 && type == MBR_PTYPE_PMBR) || type == MBR_PTYPE_UNUSED ||
            static_cast<uint64_t>(start) + size > lp->d_sectors_per_unit) {
            *pp = {};
            continue;
        }
        pp->p_size = size;
        pp->p_offset = start;
        pp->p_fs_type = static_cast<uint8_t>(xlat_mbr_fstype(type));
        n++;
        if (i == own) {
            *off = start;
            *cyl = mbr_start_cylinder(e);
        }
    }
    if (n > 0) {
        lp->d_partition_count = 8;
        memset(lp->d_pack_name, 0, sizeof lp->d_pack_name);
        static constexpr char kPack[] = "fictitious-MBR";
        memcpy(lp->d_pack_name, kPack, sizeof kPack);
    }
    if (lp->d_partition_count < MAXPARTITIONS)
        for (int i = 8; i < MAXPARTITIONS; i++) lp->d_partitions[i] = {};
    *msg = nullptr;
    return 1;
}

// Locators for writing: negative when the label's place was found (cyl,
// off set), 0 when the disk has no table of that kind, else an error.
int filecore_label_locate(label_io& io, uint32_t* cyl, uint32_t* off) {
    if (int error = io.transfer(FILECORE_BOOT_SECTOR, false); error != 0) return error;
    const uint8_t* bb = io.data();
    if (!filecore_valid(bb)) return 0;
    // Labels are not written on disks with a table of named partitions.
    if (bb[FILECORE_BB_PARTFORMAT] != FILECORE_FMT_SORVIK) return EINVAL;
    filecore_region(bb, cyl, off);
    return -1;
}

int mbr_label_locate(label_io& io, struct disk_machine_label* osdep, uint32_t* cyl, uint32_t* off) {
    if (int error = io.transfer(MBR_BBSECTOR, false); error != 0) return error;
    const uint8_t* s = io.data();
    if (!has_mbr_signature(s)) return 0;
    copy_mbr_entries(s, osdep);
    const int own = mbr_own_entry(s);
    if (own < 0) return 0;
    const uint8_t* e = s + MBR_PART_OFFSET + 16 * own;
    *cyl = mbr_start_cylinder(e);
    *off = le32dec(e + 8);
    return -1;
}

bool has_magics(const struct disklabel* lp) {
    return lp->d_magic == DISKMAGIC && lp->d_magic2 == DISKMAGIC;
}

// 512-byte blocks of sector s of a disk with sectors of secsize bytes.
int64_t sector_to_blocks(int64_t s, uint32_t secsize) {
    if (secsize > DEV_BSIZE) return s * (secsize / DEV_BSIZE);
    if (secsize == 0) return s;
    return s / (DEV_BSIZE / secsize);
}

// Room for a sector of the label's size in one buffer.
bool usable_sector_size(uint32_t secsize) { return secsize != 0 && secsize <= kMaxSectorSize; }

}  // namespace

int filecore_checksum(const uint8_t* block) {
    uint32_t sum = 0;
    bool all_equal = true;
    for (int i = 0; i < FILECORE_BB_SIZE - 1; i++) {
        sum += block[i];
        if (block[i] != block[i + 1]) all_equal = false;
    }
    if (all_equal) return -1;
    return static_cast<int>(sum - ((sum - 1) / 255) * 255);
}

const char* readdisklabel(dev_t dev, void (*strat)(struct buf*), struct disklabel* lp,
                          struct disk_machine_label* osdep) {
    if (lp->d_sector_size == 0) lp->d_sector_size = DEV_BSIZE;
    if (lp->d_sectors_per_unit == 0) lp->d_sectors_per_unit = kDefaultSectors;
    if (lp->d_partition_count < RAW_PART + 1) lp->d_partition_count = RAW_PART + 1;
    struct partition* raw = &lp->d_partitions[RAW_PART];
    if (raw->p_size == 0) {
        raw->p_size = kDefaultSectors;
        raw->p_offset = 0;
        raw->p_fs_type = FS_UNUSED;
    }
    lp->d_partitions[0].p_size = raw->p_size;
    lp->d_partitions[0].p_fs_type = FS_BSDFFS;
    if (!usable_sector_size(lp->d_sector_size)) return "disk label I/O error";

    // Every transfer moves one sector of the size the buffer was made for,
    // whatever the label read in meanwhile says.
    const uint32_t bufbytes = lp->d_sector_size;
    label_io io(dev, strat, bufbytes, lp->d_sectors_per_cylinder);
    const char* msg = nullptr;
    uint32_t cyl = 0, off = 0;

    if (osdep != nullptr) {
        int found = filecore_label_read(io, &msg, &cyl, &off);
        if (found == 0) found = mbr_label_read(io, lp, osdep, &msg, &cyl, &off);
        if (found != 0 && msg != nullptr) return msg;
    }

    bool taken = false;
    if (io.transfer(static_cast<int64_t>(off) + LABELSECTOR, false) != 0) {
        msg = "disk label I/O error";
    } else {
        for (uint32_t o = 0; o + sizeof(struct disklabel) <= bufbytes; o += DISKLABEL_SCAN_STEP) {
            struct disklabel cand;
            memcpy(&cand, io.data() + o, sizeof cand);
            if (!has_magics(&cand)) continue;
            if (cand.d_partition_count > MAXPARTITIONS || dkcksum(&cand) != 0) {
                msg = "disk label corrupted";
                continue;
            }
            memcpy(lp, &cand, sizeof cand);
            msg = nullptr;
            taken = true;
            break;
        }
    }

    if (taken && osdep != nullptr && (lp->d_flags & D_BADSECT) != 0) {
        for (uint32_t i = 0; i < 10 && i < lp->d_sectors_per_track; i += 2) {
            const int64_t s = static_cast<int64_t>(lp->d_sectors_per_unit) - lp->d_sectors_per_track + i;
            const int64_t blkno = sector_to_blocks(s, lp->d_sector_size);
            if (io.transfer_cyl(blkno, static_cast<int>(lp->d_cylinders) - 1, false) != 0) {
                msg = "bad sector table I/O error";
                continue;
            }
            struct dkbad bad;
            memcpy(&bad, io.data(), sizeof bad);
            if (bad.bt_mbz != 0 || bad.bt_flag != DKBAD_MAGIC) {
                msg = "bad sector table corrupted";
            } else {
                osdep->bad = bad;
                msg = nullptr;
            }
            break;
        }
    }
    return msg;
}

int writedisklabel(dev_t dev, void (*strat)(struct buf*), struct disklabel* lp,
                   struct disk_machine_label* osdep) {
    if (!usable_sector_size(lp->d_sector_size)) return EINVAL;
    const uint32_t bufbytes = lp->d_sector_size;
    label_io io(dev, strat, bufbytes, lp->d_sectors_per_cylinder);
    uint32_t off = 0;
    uint32_t cyl = lp->d_sectors_per_cylinder != 0 ? 1 / lp->d_sectors_per_cylinder : 0;
    int error = 0;

    if (osdep != nullptr) {
        int r = filecore_label_locate(io, &cyl, &off);
        if (r == 0) r = mbr_label_locate(io, osdep, &cyl, &off);
        if (r > 0) error = r;
    }
    if (error == 0) error = io.transfer(static_cast<int64_t>(off) + LABELSECTOR, false);
    if (error == 0) {
        error = ESRCH;
        auto* data = static_cast<uint8_t*>(io.bp->b_data);
        for (uint32_t o = 0; o + sizeof(struct disklabel) <= bufbytes; o += DISKLABEL_SCAN_STEP) {
            struct disklabel cand;
            memcpy(&cand, data + o, sizeof cand);
            // A count beyond the table cannot be checksummed within the label.
            if (!has_magics(&cand) || cand.d_partition_count > MAXPARTITIONS || dkcksum(&cand) != 0) continue;
            memcpy(data + o, lp, sizeof(struct disklabel));
            error = io.transfer(static_cast<int64_t>(off) + LABELSECTOR, true);
            break;
        }
    }
    return error;
}
