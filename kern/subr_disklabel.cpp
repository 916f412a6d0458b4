// Board-independent disk-label routines: the checksum, installing a new
// in-core label, checking a transfer against its partition, making a raw
// partition, and the partition-type tables.

#include "sys/disklabel.h"

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/dkio.h"
#include "sys/errno.h"
#include "sys/mutex.h"

#include "sys/disk.h"

namespace {

// The largest sector any label routine allocates or moves (the largest
// buffer the buffer cache hands out).
constexpr uint32_t kMaxSectorSize = 65536;

// Indexed directly by the fstype number, so a new name must sit at the position of its FS_ value;
// one out of place shifts the names after it.
constexpr const char* kFsTypeNames[FSMAXTYPES] = {
    "unused", "swap",   "v6",     "v7",       "sysv",     "v71k",      "v8",     "ffs",
    "msdos",  "lfs",    "other",  "hpfs",     "cd9660",   "boot",      "ados",   "hfs",
    "filecore", "ext2fs", "ntfs", "raidframe", "ccd",     "jfs2",      "appleufs", "vinum",
    "udf",    "sysvbfs", "efs",   "nilfs",    "cgd",      "minixfs3",
};

// Pairs an MBR partition id with a label filesystem type. Several ids share one type (four give
// FS_NTFS's neighbour FS_MSDOS its entries and more), so the table translates in this direction
// only.
struct mbr_xlat {
    uint8_t mbr_type;
    uint8_t fs_type;
};
constexpr mbr_xlat kMbrTypes[] = {
    {0xA5, FS_BSDFFS}, {0xA9, FS_BSDFFS}, {0xA6, FS_BSDFFS}, {0xA8, FS_APPLEUFS},
    {0x01, FS_MSDOS},  {0x04, FS_MSDOS},  {0x06, FS_MSDOS},  {0x0B, FS_MSDOS},
    {0x0C, FS_MSDOS},  {0x0E, FS_MSDOS},  {0x83, FS_EXT2FS},  {0x82, FS_SWAP},
    {0x07, FS_NTFS},   {0x81, FS_MINIXFS3},
};

}  // namespace

// XORs the label's bytes as little-endian 16-bit words. The stored checksum is among them, so an
// intact label gives 0, which setdisklabel tests. Words 0x1234 and 0x00FF with a stored checksum
// of 0x12CB come to 0.
uint16_t dkcksum_sized(const struct disklabel* lp, size_t npartitions) {
    // A larger count would run past the in-core label.
    if (npartitions > MAXPARTITIONS) npartitions = MAXPARTITIONS;
    const auto* p = reinterpret_cast<const uint8_t*>(lp);
    const size_t n = DISKLABEL_SIZE(npartitions);
    uint16_t sum = 0;
    for (size_t i = 0; i < n; i += 2) sum ^= static_cast<uint16_t>(p[i] | (p[i + 1] << 8));
    return sum;
}

uint16_t dkcksum(const struct disklabel* lp) { return dkcksum_sized(lp, lp->d_partition_count); }

const char* getfstypename(int fstype) {
    if (fstype < 0 || fstype >= FSMAXTYPES) return "";
    return kFsTypeNames[fstype];
}

int xlat_mbr_fstype(int mbrtype) {
    for (const mbr_xlat& x : kMbrTypes)
        if (x.mbr_type == mbrtype) return x.fs_type;
    // An unlisted id is no error: 0x83 gives FS_EXT2FS, 0x42 ends up here.
    return FS_OTHER;
}

// Checks nlp, reconciles it with the open partitions (bit i of openmask stands for partition i),
// then copies it over olp. Error returns leave olp untouched, but nlp may have been edited by
// then.
int setdisklabel(struct disklabel* olp, struct disklabel* nlp, unsigned long openmask,
                 struct disk_machine_label*) {
    // The cylinder size is a divisor in bounds_check_with_label, so zero must not get in. A sector
    // size of 2048 passes, 520 does not.
    if (nlp->d_sectors_per_cylinder == 0 || nlp->d_sector_size == 0 || nlp->d_sector_size % 512 != 0 ||
        nlp->d_sector_size > kMaxSectorSize)
        return EINVAL;
    // Every later use of the label indexes its partitions by this count.
    if (nlp->d_partition_count > MAXPARTITIONS) return EINVAL;
    // A label marked with an all-ones magic skips the magic and checksum
    // checks, but never the protection of open partitions.
    const bool unchecked = nlp->d_magic == 0xFFFFFFFFu;
    if (!unchecked && (nlp->d_magic != DISKMAGIC || nlp->d_magic2 != DISKMAGIC || dkcksum(nlp) != 0))
        return EINVAL;

    // Stops once no higher bit is set: with openmask 0x5, partitions 0 and 2 are checked and the
    // loop ends at i = 3.
    for (unsigned i = 0; i < 32 && (openmask >> i) != 0; i++) {
        if ((openmask & (1UL << i)) == 0) continue;
        if (i >= nlp->d_partition_count) return EBUSY;
        struct partition* npp = &nlp->d_partitions[i];
        const struct partition* opp = &olp->d_partitions[i];
        // An open partition may grow but neither move nor shrink, as its user still relies on the
        // old range.
        if (npp->p_offset != opp->p_offset || npp->p_size < opp->p_size) return EBUSY;
        // A new label that leaves the type of an open partition unset inherits the old type
        // together with the values that describe its filesystem.
        if (npp->p_fs_type == FS_UNUSED && opp->p_fs_type != FS_UNUSED) {
            npp->p_fs_type = opp->p_fs_type;
            npp->p_frag_size = opp->p_frag_size;
            npp->p_frags_per_block = opp->p_frags_per_block;
            npp->p_cyls_per_group = opp->p_cyls_per_group;
        }
    }
    if (!unchecked) {
        // The field must be zero while the sum is taken, since the sum covers it. Recomputing is
        // needed because the loop above may have changed nlp.
        nlp->d_checksum = 0;
        nlp->d_checksum = dkcksum(nlp);
    }
    memcpy(olp, nlp, sizeof(struct disklabel));
    return 0;
}

// Returns 1 when the transfer may go ahead, 0 when it starts exactly at the partition's end and
// nothing is left to do, and -1 with b_error set. A transfer that runs past the end is shortened.
int bounds_check_with_label(struct disk* dk, struct buf* bp, int wlabel) {
    const struct disklabel* lp = dk->dk_label;
    const uint32_t part = DISKPART(bp->b_dev);
    if (bp->b_blkno < 0 || lp->d_sectors_per_cylinder == 0 || part >= MAXPARTITIONS) {
        bp->b_error = EINVAL;
        return -1;
    }
    const struct partition* p = &lp->d_partitions[part];
    const int shift = dk->dk_blkshift;
    // Converts label sectors to DEV_BSIZE blocks; a shift of 2 turns 100 sectors into 400 blocks.
    // Widening comes first so that the shift cannot drop high bits.
    const int64_t psize = static_cast<int64_t>(p->p_size) << shift;
    const int64_t poff = static_cast<int64_t>(p->p_offset) << shift;
    const int64_t labelsect = (dk->dk_labelsector + lp->d_partitions[RAW_PART].p_offset) << shift;
    int64_t sz = (static_cast<int64_t>(bp->b_bcount) + DEV_BSIZE - 1) / DEV_BSIZE;

    // Compared as what is left, so that no block number can overflow the sum.
    if (const int64_t left = psize - bp->b_blkno; sz > left) {
        if (left == 0) {
            bp->b_resid = bp->b_bcount;
            return 0;
        }
        if (left < 0) {
            bp->b_error = EINVAL;
            return -1;
        }
        // With 512-byte blocks, 4096 bytes at block 996 of a 1000-block partition are 8 blocks
        // with 4 left, so b_bcount becomes 2048.
        bp->b_bcount = static_cast<int>(left * DEV_BSIZE);
        sz = left;
    }
    // Uses the shortened sz, so a write is refused only if the part that would really be done
    // covers the label sector.
    if ((bp->b_flags & B_READ) == 0 && wlabel == 0 && bp->b_blkno + poff <= labelsect &&
        labelsect < bp->b_blkno + poff + sz) {
        bp->b_error = EROFS;
        return -1;
    }
    const int64_t per_sector = lp->d_sector_size >= DEV_BSIZE ? lp->d_sector_size / DEV_BSIZE : 1;
    bp->b_cylinder = static_cast<int>(((bp->b_blkno + p->p_offset) / per_sector) / lp->d_sectors_per_cylinder);
    return 1;
}

int disk_read_sectors(void (*strat)(struct buf*), const struct disklabel* lp, struct buf* bp,
                      unsigned int sector, int count) {
    const int64_t bytes = static_cast<int64_t>(count) * lp->d_sector_size;
    // Never more than the buffer holds.
    if (count <= 0 || bytes > bp->b_bufsize) return EINVAL;
    bp->b_blkno = sector;
    bp->b_bcount = static_cast<int>(bytes);
    // The caller waits in biowait, so an asynchronous flag left from earlier use has to go.
    bp->b_flags = (bp->b_flags & ~B_ASYNC) | B_READ;
    bp->b_error = 0;
    mutex_enter(bp->b_objlock);
    // A completion mark from an earlier transfer would let biowait return before this one is done;
    // it is cleared before strat starts the work.
    bp->b_oflags &= ~BO_DONE;
    mutex_exit(bp->b_objlock);
    bp->b_cylinder = lp->d_sectors_per_cylinder != 0 ? static_cast<int>(sector / lp->d_sectors_per_cylinder) : 0;
    strat(bp);
    return biowait(bp);
}

// Returns null once the label has a raw partition, or a message, in which case lp is unchanged.
// The contents of bp may be overwritten by the probe.
const char* convertdisklabel(struct disklabel* lp, void (*strat)(struct buf*), struct buf* bp,
                             uint32_t secperunit) {
    static constexpr const char kBadGeometry[] = "no raw partition and disk reports bad geometry";
    // The reported size is believed only if its last sector can be read.
    const bool trusted = secperunit != 0 && disk_read_sectors(strat, lp, bp, secperunit - 1, 1) == 0;
    struct partition raw = {};
    raw.p_size = secperunit;
    struct partition* pp = lp->d_partitions;

    if (lp->d_partition_count < RAW_PART + 1) {
        if (!trusted) return kBadGeometry;
        // These slots come into range when the count is raised, so stale contents must not show up
        // as partitions.
        for (unsigned i = lp->d_partition_count; i < RAW_PART; i++) pp[i] = {};
        pp[RAW_PART] = raw;
        lp->d_partition_count = RAW_PART + 1;
        return nullptr;
    }
    if (pp[RAW_PART].p_offset == 0 && pp[RAW_PART].p_size != 0) return nullptr;
    if (lp->d_partition_count > RAW_PART + 1) {
        // The next slot already describes a partition from sector 0, so exchanging the two is
        // enough and needs no size from the disk.
        if (pp[RAW_PART + 1].p_offset == 0 && pp[RAW_PART + 1].p_size != 0) {
            const struct partition d = pp[RAW_PART + 1];
            pp[RAW_PART + 1] = pp[RAW_PART];
            pp[RAW_PART] = d;
            return nullptr;
        }
        if (!trusted) return kBadGeometry;
        if (lp->d_partition_count >= MAXPARTITIONS) return "no raw partition and partition table is full";
    } else if (!trusted) {
        return kBadGeometry;
    }
    // Copies from the top down so that no entry is overwritten before it has moved. If RAW_PART
    // were 2 and the count 5, slots 4, 3 and 2 would go to 5, 4 and 3.
    for (unsigned i = lp->d_partition_count; i > RAW_PART; i--) pp[i] = pp[i - 1];
    pp[RAW_PART] = raw;
    lp->d_partition_count++;
    return nullptr;
}

int dk_copy_old_label(const struct disklabel* lp, void* data) {
    // The old format has room for 8 partitions.
    if (lp->d_partition_count > 8) return ENOTTY;
    // The length is fixed whatever the partition count, so data must have room for
    // DISKLABEL_OLD_SIZE bytes.
    memcpy(data, lp, DISKLABEL_OLD_SIZE);
    return 0;
}
