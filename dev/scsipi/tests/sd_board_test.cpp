// The SCSI disk on the board: the emulator's packet drive of type disk on
// IDE channel 0, drive 0, attaches through atapibus as sd0.  The image
// comes from dev/scsipi/tests/sd_board_check.py, partitioned by the host's
// tools (an MBR with one 0xA9 partition holding a native label) and seeded
// with a pattern.  The cases read the seed, write patterns of several
// sizes, write a new label and flush; the host then lists the partitions
// with sfdisk and partx and reads the patterns.  A second run cuts the
// power at a write: every write before the last flush must be on the
// image.  Run only with "sd_board" (and "sd_powercut") on the command line.

#include <stdint.h>

#include "dev/scsipi/sdvar.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "dev/scsipi/tests/sd_board_support.h"
#include "ufs/tests/ffs_board_support.h"

namespace {

using namespace sd_board;

void print_label(const char* when, const struct disklabel* lp) {
    for (unsigned i = 0; i < lp->d_partition_count && i < MAXPARTITIONS; i++) {
        const struct partition* pp = &lp->d_partitions[i];
        if (pp->p_size == 0) continue;
        kern::printf("sd-part: %s label %c %u %u %u\n", when, 'a' + i, static_cast<unsigned>(pp->p_offset),
                     static_cast<unsigned>(pp->p_size), static_cast<unsigned>(pp->p_fs_type));
    }
}

struct Region {
    uint32_t sector;
    int count;
};

// Writes a region under the seed and reads it back.
int round_trip(dev_t dev, uint8_t* buf, Region r, uint32_t seed) {
    fill(buf, r.sector, r.count, seed);
    int error = unit_io(dev, false, r.sector, buf, r.count * kSector);
    if (error != 0) return error;
    memset(buf, 0, static_cast<size_t>(r.count) * kSector);
    error = unit_io(dev, true, r.sector, buf, r.count * kSector);
    if (error != 0) return error;
    return matches(buf, r.sector, r.count, seed) ? 0 : EIO;
}

}  // namespace

KTEST_AT(sd_board, patterns_and_a_label_through_the_disk, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("sd_board") || ffs_board::boot_word("sd_powercut")) return;
    ktest_clock::running_clock clock;
    struct sd_softc* sd = sd_unit0();
    KT_ASSERT_TRUE(sd != nullptr);
    // "sd_scsi": the disk sits on a parallel SCSI adapter's bus instead.
    KT_EXPECT_TRUE(SCSIPI_BUSTYPE_BUSTYPE(sd->sc_periph->periph_channel->chan_bustype->bustype_type) ==
                   (ffs_board::boot_word("sd_scsi") ? SCSIPI_BUSTYPE_SCSI : SCSIPI_BUSTYPE_ATAPI));

    const dev_t raw = disk_makedev(kSdMajor, 0, RAW_PART);
    KT_ASSERT_EQ(sdopen(raw, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    const struct disk_machine_label* ml = sd->sc_dk.dk_cpulabel;
    for (int i = 0; i < MBR_PART_COUNT; i++) {
        const struct mbr_partition* mp = &ml->mbrparts[i];
        if (mp->mbrp_type == 0) continue;
        kern::printf("sd-part: mbr %d %u %u 0x%x\n", i + 1, static_cast<unsigned>(mp->mbrp_start),
                     static_cast<unsigned>(mp->mbrp_size), static_cast<unsigned>(mp->mbrp_type));
    }
    struct disklabel lp;
    KT_ASSERT_EQ(sdioctl(raw, DIOCGDINFO, &lp, FREAD, curlwp), 0);
    print_label("before", &lp);

    constexpr int kMax = 128;  // 64 KiB, the largest transfer of the channel
    auto* buf = static_cast<uint8_t*>(kmem_alloc(kMax * kSector, KM_SLEEPOK));
    // The host's seed: sectors 100-163 under seed 1.
    memset(buf, 0, kMax * kSector);
    KT_EXPECT_EQ(unit_io(raw, true, 100, buf, 64 * kSector), 0);
    KT_EXPECT_TRUE(matches(buf, 100, 64, 1));

    // Writes of one sector, of eight and of a whole transfer, each read back.
    const Region writes[] = {{3000, 1}, {3010, 8}, {3100, kMax}};
    for (const Region& r : writes) KT_EXPECT_EQ(round_trip(raw, buf, r, 2), 0);
    // A transfer through partition a of the label, at its sector 10.
    const dev_t a = disk_makedev(kSdMajor, 0, 0);
    KT_ASSERT_EQ(sdopen(a, FREAD | FWRITE, S_IFBLK, curlwp), 0);
    fill(buf, 0, 16, 4);
    KT_EXPECT_EQ(unit_io(a, false, 10, buf, 16 * kSector), 0);
    KT_EXPECT_EQ(sdclose(a, FREAD | FWRITE, S_IFBLK, curlwp), 0);
    kern::printf("sd-board: partition a starts at %u\n", static_cast<unsigned>(lp.d_partitions[0].p_offset));

    // A new label: b shrinks to make room for e.
    struct disklabel nl = lp;
    KT_ASSERT_TRUE(nl.d_partitions[1].p_size > 1000);
    nl.d_partitions[1].p_size -= 1000;
    if (nl.d_partition_count < 5) nl.d_partition_count = 5;
    nl.d_partitions[4].p_offset = nl.d_partitions[1].p_offset + nl.d_partitions[1].p_size;
    nl.d_partitions[4].p_size = 1000;
    nl.d_partitions[4].p_fs_type = FS_BSDFFS;
    nl.d_checksum = 0;
    nl.d_checksum = dkcksum(&nl);
    KT_EXPECT_EQ(sdioctl(raw, DIOCWDINFO, &nl, FREAD, curlwp), EBADF);
    KT_EXPECT_EQ(sdioctl(raw, DIOCWDINFO, &nl, FREAD | FWRITE, curlwp), 0);
    KT_ASSERT_EQ(sdioctl(raw, DIOCGDINFO, &lp, FREAD, curlwp), 0);
    print_label("after", &lp);

    int bits = 0;
    KT_EXPECT_EQ(sdioctl(raw, DIOCGCACHE, &bits, FREAD, curlwp), 0);
    kern::printf("sd-board: cache bits 0x%x\n", static_cast<unsigned>(bits));
    KT_EXPECT_TRUE((sd->flags & SD_DIRTY) != 0);
    int zero = 0;
    KT_EXPECT_EQ(sdioctl(raw, DIOCCACHESYNC, &zero, FREAD | FWRITE, curlwp), 0);
    KT_EXPECT_EQ(sd->flags & (SD_DIRTY | SD_FLUSHING), 0u);
    KT_EXPECT_EQ(sdclose(raw, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    KT_EXPECT_EQ(sd->sc_periph->periph_flags & PF_OPEN, 0u);
    kmem_free(buf, kMax * kSector);
    kern::printf("sd-board: done\n");
}

// With the drive's cache volatile and the power cut at its fourth write
// command: two batches each followed by a flush, a third left in the
// cache, and the fourth never done.
KTEST_AT(sd_board, flushed_writes_survive_a_power_cut, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("sd_board") || !ffs_board::boot_word("sd_powercut")) return;
    ktest_clock::running_clock clock;
    struct sd_softc* sd = sd_unit0();
    KT_ASSERT_TRUE(sd != nullptr);
    const dev_t raw = disk_makedev(kSdMajor, 0, RAW_PART);
    KT_ASSERT_EQ(sdopen(raw, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    auto* buf = static_cast<uint8_t*>(kmem_alloc(16 * kSector, KM_SLEEPOK));
    int one = 1;
    const Region synced[] = {{600, 16}, {700, 8}};
    for (const Region& r : synced) {
        fill(buf, r.sector, r.count, 3);
        KT_EXPECT_EQ(unit_io(raw, false, r.sector, buf, r.count * kSector), 0);
        KT_EXPECT_EQ(sdioctl(raw, DIOCCACHESYNC, &one, FREAD | FWRITE, curlwp), 0);
        kern::printf("sd-board: flushed %u %d\n", static_cast<unsigned>(r.sector), r.count);
    }
    const Region unsynced[] = {{100, 8}, {200, 8}};
    for (const Region& r : unsynced) {
        fill(buf, r.sector, r.count, 3);
        kern::printf("sd-board: writing %u %d\n", static_cast<unsigned>(r.sector), r.count);
        (void)unit_io(raw, false, r.sector, buf, r.count * kSector);
    }
    // The power is gone before this point.
    KT_EXPECT_TRUE(false);
    kmem_free(buf, 16 * kSector);
}

// 4 KiB reads through the block switch, eight outstanding at a time (one
// with "sd_serial", so that each strategy call meets its own biodone),
// 64 reads; run with "sd_bench" (ktest.sd_scsi_reads_depth_8).
KTEST_AT(sd_board, bench_reads_of_4k_depth_8, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("sd_board") || !ffs_board::boot_word("sd_bench")) return;
    ktest_clock::running_clock clock;
    struct sd_softc* sd = sd_unit0();
    KT_ASSERT_TRUE(sd != nullptr);
    const dev_t raw = disk_makedev(kSdMajor, 0, RAW_PART);
    KT_ASSERT_EQ(sdopen(raw, FREAD, S_IFCHR, curlwp), 0);
    constexpr int kMaxDepth = 8, kReads = 64, kLen = 4096;
    const int depth = ffs_board::boot_word("sd_serial") ? 1 : kMaxDepth;
    auto* data = static_cast<uint8_t*>(kmem_alloc(kMaxDepth * kLen, KM_SLEEPOK));
    for (int round = 0; round < kReads / depth; round++) {
        struct buf* bufs[kMaxDepth];
        for (int i = 0; i < depth; i++) {
            struct buf* bp = getiobuf(nullptr, true);
            bp->b_flags = B_READ;
            bp->b_cflags = BC_BUSY;
            bp->b_dev = raw;
            bp->b_blkno = (round * depth + i) * (kLen / kSector);
            bp->b_data = data + i * kLen;
            bp->b_bcount = bp->b_resid = kLen;
            bufs[i] = bp;
            bdev_strategy(bp);
        }
        for (int i = 0; i < depth; i++) {
            KT_EXPECT_EQ(biowait(bufs[i]), 0);
            putiobuf(bufs[i]);
        }
    }
    kmem_free(data, kMaxDepth * kLen);
    KT_EXPECT_EQ(sdclose(raw, FREAD, S_IFCHR, curlwp), 0);
}
