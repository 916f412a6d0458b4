// sd0 on a parallel SCSI adapter's bus, the cases a host checker judges
// from the image afterwards (tests/scsi/ahc_sd_check.py):
//  - "sd_dump": a crash dump to the swap partition sd0b of the image's
//    label, written by the crash path's own sequence through the adapter's
//    polled path; the host finds the header and a marked page;
//  - "sd_tagged": sixteen writes of seeded patterns handed to the adapter
//    at once (the disk takes tagged commands and disconnects), then the
//    same sixteen read back at once; the host compares every region with
//    the same seeds.
// Run only with "sd_board" and "sd_scsi" on the command line.

#include <stdint.h>

#include <machine/intr.h>

#include "arch/arm/kcore_dump.h"
#include "dev/scsipi/sdvar.h"
#include "dev/scsipi/tests/sd_board_support.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/disklabel.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "ufs/tests/ffs_board_support.h"

namespace {

using namespace sd_board;

// The sixteen regions (the pattern's sector number is taken mod 2^32: the
// host's, mod 256, is the same): sizes from one sector to a whole 64 KiB transfer,
// placed apart so a transfer that ran long or went to the wrong place
// shows on the host; command i writes under seed kTaggedSeed + i.
struct Region {
    uint64_t sector;
    int count;
};
constexpr Region kTagged[16] = {
    {200, 1},   {300, 2},   {400, 3},   {500, 8},    {700, 16},   {900, 5},    {1000, 128}, {1200, 7},
    {1300, 32}, {1400, 64}, {1500, 9},  {1600, 24},  {1700, 1},   {1800, 100}, {2000, 4},   {2100, 48},
};
constexpr uint32_t kTaggedSeed = 20;

// On a disk of larger blocks (`scale` 512-byte units each) the region
// starts scale times as far and its length rounds up to whole blocks, at
// most a 64 KiB transfer; the host checker does the same.
Region scaled(Region r, int scale) {
    int count = (r.count + scale - 1) / scale * scale;
    if (count > 128) count = 128;
    return {r.sector * static_cast<uint64_t>(scale), count};
}

}  // namespace

KTEST_AT(sd_board, sixteen_tagged_commands_at_once, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("sd_board") || !ffs_board::boot_word("sd_tagged")) return;
    ktest_clock::running_clock clock;
    struct sd_softc* sd = sd_unit0();
    KT_ASSERT_TRUE(sd != nullptr);
    struct scsipi_periph* periph = sd->sc_periph;
    KT_EXPECT_TRUE((periph->periph_mode & PCAP_TAGGED) != 0);
    const dev_t raw = disk_makedev(kSdMajor, 0, RAW_PART);
    KT_ASSERT_EQ(sdopen(raw, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    const int scale = static_cast<int>(sd->params.blksize) / kSector;
    KT_ASSERT_GT(scale, 0);
    kern::printf("sd-board: %u-byte blocks\n", static_cast<unsigned>(sd->params.blksize));

    // Past 2^32 blocks the regions sit in the disk's last 8192 units, where
    // only the 16-byte commands reach.
    const uint64_t units = sd->params.disksize512;
    const uint64_t base = units > (1ull << 32) ? units - 8192 : 0;
    kern::printf("sd-board: regions from unit %llu\n", static_cast<unsigned long long>(base));

    Region regions[16];
    uint8_t* bufs[16];
    for (int i = 0; i < 16; i++) {
        regions[i] = scaled(kTagged[i], scale);
        regions[i].sector += base;
        bufs[i] = static_cast<uint8_t*>(kmem_alloc(static_cast<size_t>(regions[i].count) * kSector, KM_SLEEPOK));
        KT_ASSERT_TRUE(bufs[i] != nullptr);
    }
    for (int pass = 0; pass < 2; pass++) {
        const bool read = pass == 1;
        for (int i = 0; i < 16; i++) {
            if (read)
                memset(bufs[i], 0, static_cast<size_t>(regions[i].count) * kSector);
            else
                fill(bufs[i], static_cast<uint32_t>(regions[i].sector), regions[i].count,
                     kTaggedSeed + static_cast<uint32_t>(i));
        }
        struct buf* bps[16];
        int at_once;
        {
            // No completion is served until all sixteen are issued: what
            // the adapter holds then was in flight together.
            const int s = splbio();
            for (int i = 0; i < 16; i++)
                bps[i] = start_io(raw, read, static_cast<int64_t>(regions[i].sector), bufs[i],
                                  regions[i].count * kSector);
            at_once = periph->periph_sent;
            splx(s);
        }
        kern::printf("sd-board: %s: %d commands at the adapter at once\n", read ? "reads" : "writes", at_once);
        for (int i = 0; i < 16; i++) KT_EXPECT_EQ(finish_io(bps[i]), 0);
        if (read)
            for (int i = 0; i < 16; i++)
                KT_EXPECT_TRUE(matches(bufs[i], static_cast<uint32_t>(regions[i].sector), regions[i].count,
                                       kTaggedSeed + static_cast<uint32_t>(i)));
    }
    for (int i = 0; i < 16; i++) kmem_free(bufs[i], static_cast<size_t>(regions[i].count) * kSector);
    int zero = 0;
    KT_EXPECT_EQ(sdioctl(raw, DIOCCACHESYNC, &zero, FREAD | FWRITE, curlwp), 0);
    KT_EXPECT_EQ(sdclose(raw, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    kern::printf("sd-board: done\n");
}

// The crash path's own sequence (header, then every RAM page) to sd0b, and
// the dump routine's refusals: a dump entered while one is in progress, a
// part sector, blocks outside the partition.
KTEST_AT(sd_board, dump_reaches_the_swap_partition, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("sd_board") || !ffs_board::boot_word("sd_dump")) return;
    ktest_clock::running_clock clock;
    struct sd_softc* sd = sd_unit0();
    KT_ASSERT_TRUE(sd != nullptr);
    const dev_t swap = disk_makedev(kSdMajor, 0, 1);
    const int swap_blocks = sdsize(swap);
    KT_ASSERT_GT(swap_blocks, 0);

    // A page the host looks for: a marker line then a counting pattern.
    auto* page = static_cast<uint8_t*>(kmem_alloc(4096, KM_SLEEPOK));
    for (int i = 0; i < 4096; i++) page[i] = static_cast<uint8_t>(i * 13 + 5);
    memcpy(page, "sd-board dump marker page\n", 26);

    dumpdev = swap;
    dumplo = 0;
    cpu_dumpconf();
    KT_ASSERT_GT(dumplo, 0L);
    kern::printf("sd-board: dump at block %ld of sd0b\n", dumplo);
    dodumpsys();
    KT_EXPECT_EQ(sddoingadump, 0);

    sddoingadump = 1;
    KT_EXPECT_EQ(sddump(swap, dumplo, page, kSector), EFAULT);
    // Each refusal leaves the dump marked in progress: a fresh one each.
    struct {
        int64_t blkno;
        size_t size;
        int error;
    } const pieces[] = {
        {dumplo - 1, 100, EFAULT},
        {swap_blocks, kSector, EINVAL},
        {swap_blocks - 1, 2 * kSector, EINVAL},
        {-1, kSector, EINVAL},
        {dumplo - 1, kSector, 0},
    };
    for (const auto& p : pieces) {
        sddoingadump = 0;
        KT_EXPECT_EQ(sddump(swap, p.blkno, page, p.size), p.error);
    }
    KT_EXPECT_EQ(sddoingadump, 0);
    dumpdev = NODEV;
    kmem_free(page, 4096);
    kern::printf("sd-board: done\n");
}
