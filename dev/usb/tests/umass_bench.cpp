// Instruction cost of a raw read of a USB disk (bench.umass_raw_read,
// profiled by tools/bench-kernel.sh on a board with the emulator's msc
// device on root port 1, caches strict): umass_reads=N reads (default 16)
// of umass_len=L bytes (a multiple of 512 up to 65536, default 65536) of
// sd0, one at a time, from sdstrategy to the buffer's completion; N=0
// makes the same boot without them, so that the profiles' difference is
// the reads' own.

#include <machine/intr.h>

#include "arch/arm/tests/dcache_on.h"
#include "dev/ata/tests/disk_bench_support.h"
#include "dev/scsipi/sdvar.h"
#include "kern/tests/running_clock.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disklabel.h"
#include "sys/file.h"
#include "sys/ktest.h"
#include "sys/systm.h"

extern "C" {

volatile int bench_umass_completed;

// The buffer's completion: the end of the measured path.
__attribute__((noinline)) void bench_umass_done(struct buf*) { bench_umass_completed = bench_umass_completed + 1; }

// The start of the measured path: the disk's strategy routine for the
// bench's own reads only (the open reads the label through it too).
__attribute__((noinline)) void bench_umass_strategy(struct buf* bp) { sdstrategy(bp); }
}

namespace {

constexpr int kMaxLen = 65536;
alignas(4096) uint8_t data[kMaxLen];

}  // namespace

KTEST_AT(bench, umass_raw_read, KTEST_POINT_ROOT) {
    const int n = disk_board::boot_int("umass_reads", 16);
    int len = disk_board::boot_int("umass_len", kMaxLen);
    if (len < 512 || len > kMaxLen || len % 512 != 0) len = kMaxLen;
    ktest_clock::running_clock clock;
    dcache_on dc;
    disk_board::start_bench_disk_stack();
    // The bus finishes attaching once interrupts run and holds the
    // configuration until its first exploration, the disk's among it, is done.
    for (int i = 0; i < 3000 && (config_pending > 0 || device_find_by_xname("sd0") == nullptr); i++)
        kpause("umassbcf", false, 1, nullptr);
    KT_ASSERT_TRUE(device_find_by_xname("sd0") != nullptr);
    const dev_t raw = MAKEDISKDEV(cdevsw_lookup_major(&sd_cdevsw), 0, RAW_PART);
    KT_ASSERT_EQ(sdopen(raw, FREAD, 0020000, curlwp), 0);
    struct buf* bp = getiobuf(nullptr, true);
    for (int i = 0; i < n; i++) {
        const int before = bench_umass_completed;
        disk_board::raw_read(bp, raw, 64 + (i % 16) * (len / 512), data, len, bench_umass_done);
        // The completion comes from the bus's soft interrupt, after the call.
        const int s = splbio();
        bench_umass_strategy(bp);
        splx(s);
        for (int w = 0; w < 10000 && bench_umass_completed == before; w++) kpause("umassbch", false, 1, nullptr);
        KT_ASSERT_EQ(bench_umass_completed, before + 1);
        KT_ASSERT_EQ(bp->b_error, 0);
        KT_ASSERT_EQ(bp->b_resid, 0);
    }
    putiobuf(bp);
    KT_EXPECT_EQ(sdclose(raw, FREAD, 0020000, curlwp), 0);
}
