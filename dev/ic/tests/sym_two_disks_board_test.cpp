// Two disks on one 53c8xx bus read at once: sd0 and sd1 each keep reads of
// their seeded patterns in flight together, with disconnections, so one
// target is selected while the other waits disconnected and reselects in
// between.  Each must come back with its own transfer settings (a DT target
// after a single-transition one's selection included): every read must
// hold its disk's pattern.  The images come from tests/scsi/sym_two_disks_check.py.
// Run only with "sym_two_disks" on the command line.

#include <stdint.h>

#include "dev/scsipi/sdvar.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disk.h"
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

constexpr int kDisks = 2, kDepth = 4, kRounds = 8, kSectors = 8, kLen = kSectors * kSector;

bool unit_active(const char* name, int ticks) {
    for (int i = 0; i < ticks; i++) {
        if (device_t d = device_find_by_xname(name); d != nullptr && device_is_active(d)) return true;
        kpause("sdwait", false, 1, nullptr);
    }
    return false;
}

}  // namespace

KTEST_AT(sym_board, two_disks_read_at_once, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("sym_two_disks")) return;
    ktest_clock::running_clock clock;
    KT_ASSERT_TRUE(sd_unit0() != nullptr);
    KT_ASSERT_TRUE(unit_active("sd1", 3000));
    dev_t raw[kDisks];
    for (int d = 0; d < kDisks; d++) {
        raw[d] = disk_makedev(kSdMajor, d, RAW_PART);
        KT_ASSERT_EQ(sdopen(raw[d], FREAD, S_IFCHR, curlwp), 0);
    }
    auto* data = static_cast<uint8_t*>(kmem_alloc(kDisks * kDepth * kLen, KM_SLEEPOK));
    int bad = 0;
    for (int round = 0; round < kRounds; round++) {
        struct buf* bufs[kDisks * kDepth];
        // Alternating disks, so each selection falls among the other's.
        for (int i = 0; i < kDepth; i++)
            for (int d = 0; d < kDisks; d++) {
                const int k = i * kDisks + d;
                const uint32_t sector = static_cast<uint32_t>((round * kDepth + i) * kSectors);
                memset(data + k * kLen, 0, kLen);
                bufs[k] = start_io(raw[d], true, sector, data + k * kLen, kLen);
            }
        for (int i = 0; i < kDepth; i++)
            for (int d = 0; d < kDisks; d++) {
                const int k = i * kDisks + d;
                const uint32_t sector = static_cast<uint32_t>((round * kDepth + i) * kSectors);
                KT_EXPECT_EQ(finish_io(bufs[k]), 0);
                if (!matches(data + k * kLen, sector, kSectors, static_cast<uint32_t>(d + 1))) bad++;
            }
    }
    KT_EXPECT_EQ(bad, 0);
    kern::printf("sym-board: %d reads on each disk, %d wrong\n", kRounds * kDepth, bad);
    kmem_free(data, kDisks * kDepth * kLen);
    for (int d = 0; d < kDisks; d++) KT_EXPECT_EQ(sdclose(raw[d], FREAD, S_IFCHR, curlwp), 0);
}
