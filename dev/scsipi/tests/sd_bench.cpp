// Instruction cost of a 4 KiB raw read of sd0 (bench.sd_raw_read, profiled
// by tools/bench-kernel.sh on a board booted with a disk behind whichever
// adapter the run names): sdstrategy, then every interrupt of the adapter
// with the completion it runs up to the buffer's biodone.  Boot options:
// sd_reads=N reads in all (default 32), sd_depth=D of them in flight at a
// time (default 1), each batch issued before the first of it is waited for.

#include <machine/bootconfig.h>
#include <machine/intr.h>

#include "dev/scsipi/sdvar.h"
#include "dev/ata/tests/disk_bench_support.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/running_clock.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/cprng.h"
#include "sys/device.h"
#include "sys/disklabel.h"
#include "sys/dkwedge.h"
#include "sys/file.h"
#include "sys/iostat.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {

volatile int bench_sd_completed;

// The buffer's completion: the end of the measured path.
__attribute__((noinline)) void bench_sd_done(struct buf*) { bench_sd_completed = bench_sd_completed + 1; }

// The start of the measured path: the driver's strategy routine for the
// bench's own reads only (the open reads the label through it too).
__attribute__((noinline)) void bench_sd_strategy(struct buf* bp) { sdstrategy(bp); }
}

namespace {

int option(const char* name, int dflt) {
    int n = dflt;
    (void)get_bootconf_option(boot_args, name, BOOTOPT_TYPE_INT, &n);
    return n;
}
constexpr int kLen = 4096;
constexpr int kMaxDepth = 16;
alignas(4096) uint8_t data[kMaxDepth][kLen];

}  // namespace

KTEST(bench, sd_raw_read) {
    disk_board::start_bench_disk_stack();
    ktest_clock::running_clock clock;
    // Until the bus probe ends the midlayer runs every command
    // synchronously, without the adapter's interrupts.
    for (int i = 0; i < 3000 && config_pending > 0; i++) kpause("sdbcfg", false, 1, nullptr);
    KT_ASSERT_EQ(config_pending, 0);
    KT_ASSERT_TRUE(device_find_by_xname("sd0") != nullptr);
    const dev_t raw = MAKEDISKDEV(cdevsw_lookup_major(&sd_cdevsw), 0, RAW_PART);
    KT_ASSERT_EQ(sdopen(raw, FREAD, 0020000, curlwp), 0);
    const int n = option("sd_reads", 32);
    int depth = option("sd_depth", 1);
    if (depth < 1) depth = 1;
    if (depth > kMaxDepth) depth = kMaxDepth;
    struct buf* bps[kMaxDepth];
    for (int d = 0; d < depth; d++) bps[d] = getiobuf(nullptr, true);
    for (int done = 0; done < n;) {
        const int batch = n - done < depth ? n - done : depth;
        const int before = bench_sd_completed;
        for (int d = 0; d < batch; d++) {
            struct buf* bp = bps[d];
            disk_board::raw_read(bp, raw, (64 + 16 * (done + d)) % 4096, data[d], kLen, bench_sd_done);
            // An interrupt the command raises before sdstrategy returns
            // would count in the strategy call as well as in the adapter's
            // routine: it is taken after the call instead.
            const int s = splbio();
            bench_sd_strategy(bp);
            splx(s);
        }
        for (int w = 0; w < 10000 && bench_sd_completed < before + batch; w++) kpause("sdbench", false, 1, nullptr);
        KT_ASSERT_EQ(bench_sd_completed, before + batch);
        for (int d = 0; d < batch; d++) {
            KT_ASSERT_EQ(bps[d]->b_error, 0);
            KT_ASSERT_EQ(bps[d]->b_resid, 0);
        }
        done += batch;
    }
    for (int d = 0; d < depth; d++) putiobuf(bps[d]);
    KT_EXPECT_EQ(sdclose(raw, FREAD, 0020000, curlwp), 0);
}
