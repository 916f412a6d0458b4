// Instruction cost of a 4 KiB raw read of cd0 (bench.cd_raw_read,
// profiled by tools/bench-kernel.sh on a board booted with a CD image on
// the second IDE channel, Ultra-DMA): cdstrategy, then every interrupt of
// the channel with the completion it runs up to the buffer's biodone,
// over 32 reads one after the other after the unit's open.

#include <machine/bootconfig.h>
#include <machine/intr.h>

#include "dev/scsipi/cdvar.h"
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

volatile int bench_cd_completed;

// The buffer's completion: the end of the measured path.
__attribute__((noinline)) void bench_cd_done(struct buf*) { bench_cd_completed = bench_cd_completed + 1; }

// The start of the measured path: the driver's strategy routine for the
// bench's own reads only (the open reads the label through it too).
__attribute__((noinline)) void bench_cd_strategy(struct buf* bp) { cdstrategy(bp); }
}

namespace {

// Reads made (boot option cd_reads, default 32): the script also runs 0,
// so that the interrupts of the open can be told from the reads'.
int reads() {
    int n = 32;
    (void)get_bootconf_option(boot_args, "cd_reads", BOOTOPT_TYPE_INT, &n);
    return n;
}
constexpr int kLen = 4096;
alignas(4096) uint8_t data[kLen];

}  // namespace

KTEST(bench, cd_raw_read) {
    disk_board::start_bench_disk_stack();
    ktest_clock::running_clock clock;
    for (int i = 0; i < 1000 && config_pending > 0; i++) kpause("cdbcfg", false, 1, nullptr);
    KT_ASSERT_TRUE(device_find_by_xname("cd0") != nullptr);
    const dev_t raw = MAKEDISKDEV(cdevsw_lookup_major(&cd_cdevsw), 0, RAW_PART);
    KT_ASSERT_EQ(cdopen(raw, FREAD, 0020000, curlwp), 0);
    struct buf* bp = getiobuf(nullptr, true);
    const int n = reads();
    for (int i = 0; i < n; i++) {
        disk_board::raw_read(bp, raw, (16 + 2 * i) * 4, data, kLen, bench_cd_done);
        const int before = bench_cd_completed;
        bench_cd_strategy(bp);
        for (int w = 0; w < 10000 && bench_cd_completed == before; w++) kpause("cdbench", false, 1, nullptr);
        KT_ASSERT_EQ(bench_cd_completed, before + 1);
        KT_ASSERT_EQ(bp->b_error, 0);
        KT_ASSERT_EQ(bp->b_resid, 0);
    }
    putiobuf(bp);
    KT_EXPECT_EQ(cdclose(raw, FREAD, 0020000, curlwp), 0);
}
