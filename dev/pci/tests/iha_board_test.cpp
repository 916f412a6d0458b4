// sd0 on the Initio adapter (--scsi iha with the disk at target 2), read
// eight 4 KiB requests at a time through the block switch, each sector's
// first word its own number as the host wrote the image.  Run only with
// "iha_board" on the command line.

#include <stdint.h>

#include "dev/scsipi/sdvar.h"
#include "dev/scsipi/tests/sd_board_support.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/file.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "ufs/tests/ffs_board_support.h"

namespace {

using namespace sd_board;

constexpr int kDepth = 8, kRounds = 4, kBytes = 4096, kSectors = kBytes / 512;

}  // namespace

KTEST_AT(iha_board, reads_of_4k_eight_at_a_time, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("iha_board")) return;
    ktest_clock::running_clock clock;
    struct sd_softc* sd = sd_unit0();
    KT_ASSERT_TRUE(sd != nullptr);
    const dev_t raw = disk_makedev(kSdMajor, 0, RAW_PART);
    KT_ASSERT_EQ(sdopen(raw, FREAD, S_IFCHR, curlwp), 0);
    uint8_t* data[kDepth];
    struct buf* bp[kDepth];
    for (int i = 0; i < kDepth; i++) data[i] = static_cast<uint8_t*>(kmem_alloc(kBytes, KM_SLEEPOK));
    int bad = 0;
    for (int round = 0; round < kRounds; round++) {
        for (int i = 0; i < kDepth; i++) {
            bp[i] = getiobuf(nullptr, true);
            bp[i]->b_flags = B_READ;
            bp[i]->b_cflags = BC_BUSY;
            bp[i]->b_dev = raw;
            bp[i]->b_blkno = 64 + (round * kDepth + i) * kSectors;
            bp[i]->b_data = data[i];
            bp[i]->b_bcount = bp[i]->b_resid = kBytes;
            memset(data[i], 0xee, kBytes);
            bdev_strategy(bp[i]);
        }
        for (int i = 0; i < kDepth; i++) {
            KT_EXPECT_EQ(biowait(bp[i]), 0);
            const uint32_t first = static_cast<uint32_t>(bp[i]->b_blkno);
            for (int s = 0; s < kSectors; s++) {
                uint32_t w;
                memcpy(&w, data[i] + s * 512, 4);
                bad += w != first + static_cast<uint32_t>(s);
            }
            putiobuf(bp[i]);
        }
    }
    KT_EXPECT_EQ(bad, 0);
    for (int i = 0; i < kDepth; i++) kmem_free(data[i], kBytes);
    KT_EXPECT_EQ(sdclose(raw, FREAD, S_IFCHR, curlwp), 0);
    kern::printf("iha-board: %d reads of 4 KiB checked\n", kDepth * kRounds);
}
