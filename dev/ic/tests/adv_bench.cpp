// Instruction cost of a 4 KiB read of sd0 on the AdvanSys adapter
// (bench.adv_read, profiled by tools/bench-kernel.sh on a board with the
// emulator's chip and a disk at target 0 taking tags): sdstrategy, then
// every interrupt of the adapter with the completion it runs up to the
// buffer's biodone, over the reads of the run kept eight deep.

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
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/dkwedge.h"
#include "sys/file.h"
#include "sys/iostat.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/stat.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {

volatile int bench_adv_completed;

// The buffer's completion: the end of the measured path.
__attribute__((noinline)) void bench_adv_done(struct buf*) { bench_adv_completed = bench_adv_completed + 1; }

// The start of the measured path: the disk's strategy routine for the
// bench's own reads only.
__attribute__((noinline)) void bench_adv_strategy(struct buf* bp) { sdstrategy(bp); }
}

namespace {

// Reads made (boot option adv_reads, default 64): the script also runs 0,
// so that the interrupts of the probe and open can be told from the reads'.
int reads() {
    int n = 64;
    (void)get_bootconf_option(boot_args, "adv_reads", BOOTOPT_TYPE_INT, &n);
    return n;
}
constexpr int kLen = 4096, kDepth = 8;
alignas(4096) uint8_t data[kDepth][kLen];

}  // namespace

KTEST(bench, adv_read) {
    disk_board::start_bench_disk_stack();
    ktest_clock::running_clock clock;
    // The bus is probed past target 0 after sd0 attaches, and until the
    // probe ends the midlayer runs every command synchronously: the reads
    // would wait behind the probe's selection time-outs.
    for (int i = 0; i < 3000 && config_pending > 0; i++) kpause("advbcfg", false, 1, nullptr);
    KT_ASSERT_TRUE(device_find_by_xname("sd0") != nullptr);
    const dev_t raw = MAKEDISKDEV(cdevsw_lookup_major(&sd_cdevsw), 0, RAW_PART);
    KT_ASSERT_EQ(sdopen(raw, FREAD, S_IFCHR, curlwp), 0);
    struct buf* bps[kDepth];
    for (auto*& bp : bps) bp = getiobuf(nullptr, true);
    const int n = reads();
    int started = 0;
    auto start = [&](int slot) {
        struct buf* bp = bps[slot];
        disk_board::raw_read(bp, raw, 8 * started, data[slot], kLen, bench_adv_done);
        ++started;
        bench_adv_strategy(bp);
    };
    // Eight in flight; each finished one is followed by the next read from
    // this thread, so no strategy call runs inside the interrupt.
    bool busy[kDepth] = {};
    for (int s = 0; s < kDepth && started < n; s++) start(s), busy[s] = true;
    for (int done = 0; done < n;) {
        const int before = bench_adv_completed;
        for (int w = 0; w < 10000 && bench_adv_completed == before && before == done; w++)
            kpause("advbench", false, 1, nullptr);
        KT_ASSERT_TRUE(bench_adv_completed > done);
        for (int s = 0; s < kDepth; s++) {
            if (!busy[s] || !(bps[s]->b_oflags & BO_DONE)) continue;
            KT_EXPECT_EQ(bps[s]->b_error, 0);
            ++done;
            busy[s] = started < n;
            if (busy[s]) start(s);
        }
    }
    for (auto* bp : bps) {
        KT_EXPECT_EQ(bp->b_error, 0);
        putiobuf(bp);
    }
    KT_EXPECT_EQ(sdclose(raw, FREAD, S_IFCHR, curlwp), 0);
}
