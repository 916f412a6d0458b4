// The disk-label routines on the board over a small memory disk whose
// strategy routine completes each request at once: an MBR region with a
// native label is found, a label written there reads back, and the label
// sector is write-protected.

#include "lib/libkern/libkern.h"
#include "sys/bootblock.h"
#include "sys/buf.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/sysctl.h"
#include "vfs/tests/ramdev.h"

namespace {

constexpr uint32_t kSectors = 128;
uint8_t* memdisk;
int writes;

void strat(struct buf* bp) {
    const int64_t off = bp->b_blkno * DEV_BSIZE;
    if (bp->b_blkno < 0 || off + bp->b_bcount > static_cast<int64_t>(kSectors) * DEV_BSIZE) {
        bp->b_error = EIO;
    } else if (bp->b_flags & B_READ) {
        memcpy(bp->b_data, memdisk + off, bp->b_bcount);
    } else {
        memcpy(memdisk + off, bp->b_data, bp->b_bcount);
        writes++;
    }
    biodone(bp);
}

struct disklabel label_of(uint32_t a_offset, uint32_t a_size) {
    struct disklabel l;
    memset(&l, 0, sizeof l);
    l.d_magic = l.d_magic2 = DISKMAGIC;
    l.d_sector_size = DEV_BSIZE;
    l.d_sectors_per_track = 8;
    l.d_tracks_per_cylinder = 2;
    l.d_sectors_per_cylinder = 16;
    l.d_cylinders = kSectors / 16;
    l.d_sectors_per_unit = kSectors;
    l.d_partition_count = 4;
    l.d_partitions[0] = {a_size, a_offset, 0, FS_BSDFFS, 0, 0};
    l.d_partitions[RAW_PART] = {kSectors, 0, 0, FS_UNUSED, 0, 0};
    l.d_checksum = dkcksum(&l);
    return l;
}

// A disk with a FAT entry and the system's region at sector 32, whose
// second sector holds a label at byte 64.
void make_disk() {
    // The buffer cache comes up with the memory device's first open.
    static struct vnode* cache;
    if (cache == nullptr) {
        sysctl_basenode_init();  // bufinit's nodes go under vm and kern
        cache = ramdev::open();
    }
    if (memdisk == nullptr) memdisk = static_cast<uint8_t*>(kmem_zalloc(kSectors * DEV_BSIZE, KM_SLEEPOK));
    memset(memdisk, 0, kSectors * DEV_BSIZE);
    uint8_t* e = memdisk + MBR_PART_OFFSET;
    const uint8_t entries[2][3] = {{0x0C, 8, 16}, {MBR_PTYPE_SORVIK, 32, 96}};
    for (const auto& m : entries) {
        e[4] = m[0];
        e[8] = m[1];
        e[12] = m[2];
        e += 16;
    }
    memdisk[510] = 0x55;
    memdisk[511] = 0xAA;
    const struct disklabel l = label_of(32, 40);
    memcpy(memdisk + 33 * DEV_BSIZE + 64, &l, sizeof l);
    writes = 0;
}

}  // namespace

KTEST(disklabel, mbr_region_label_is_read_written_and_read_back) {
    make_disk();
    struct disklabel lp;
    struct disk_machine_label ml;
    memset(&lp, 0, sizeof lp);
    memset(&ml, 0, sizeof ml);
    KT_ASSERT_EQ(readdisklabel(0, strat, &lp, &ml), static_cast<const char*>(nullptr));
    KT_EXPECT_EQ(lp.d_partitions[0].p_size, 40u);
    KT_EXPECT_EQ(ml.mbrparts[1].mbrp_type, MBR_PTYPE_SORVIK);
    KT_EXPECT_EQ(ml.mbrparts[1].mbrp_start, 32u);

    struct disklabel nl = label_of(32, 96);
    KT_ASSERT_EQ(setdisklabel(&lp, &nl, 0, &ml), 0);
    KT_ASSERT_EQ(writedisklabel(0, strat, &lp, &ml), 0);
    KT_EXPECT_EQ(writes, 1);
    KT_EXPECT_MEMEQ(memdisk + 33 * DEV_BSIZE + 64, &nl, sizeof nl);

    struct disklabel again;
    memset(&again, 0, sizeof again);
    KT_ASSERT_EQ(readdisklabel(0, strat, &again, &ml), static_cast<const char*>(nullptr));
    KT_EXPECT_EQ(again.d_partitions[0].p_size, 96u);
    KT_EXPECT_EQ(dkcksum(&again), 0);
}

KTEST(disklabel, made_up_label_and_write_protected_label_sector) {
    make_disk();
    memset(memdisk + 33 * DEV_BSIZE, 0, DEV_BSIZE);
    struct disklabel lp;
    struct disk_machine_label ml;
    memset(&lp, 0, sizeof lp);
    KT_ASSERT_EQ(readdisklabel(0, strat, &lp, &ml), static_cast<const char*>(nullptr));
    KT_EXPECT_STREQ(lp.d_pack_name, "fictitious-MBR");
    KT_EXPECT_EQ(lp.d_partition_count, 8);
    KT_EXPECT_STREQ(getfstypename(lp.d_partitions[4].p_fs_type), "msdos");
    KT_EXPECT_EQ(lp.d_partitions[5].p_offset, 32u);

    struct disklabel l = label_of(32, 40);
    struct disk dk;
    memset(&dk, 0, sizeof dk);
    dk.dk_label = &l;
    dk.dk_labelsector = 1;
    struct buf b;
    memset(&b, 0, sizeof b);
    b.b_dev = RAW_PART;
    b.b_blkno = 1;
    b.b_bcount = DEV_BSIZE;
    b.b_flags = B_WRITE;
    KT_EXPECT_EQ(bounds_check_with_label(&dk, &b, 0), -1);
    KT_EXPECT_EQ(b.b_error, EROFS);
    b.b_error = 0;
    KT_EXPECT_EQ(bounds_check_with_label(&dk, &b, 1), 1);
}
