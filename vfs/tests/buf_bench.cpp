// Instruction cost of finding a cached block and giving it back, measured
// on the board by tools/bench-kernel.sh: getblk of a block already in the
// cache (not busy, its memory the right size) and brelse of it.

#include "sys/buf.h"
#include "sys/ktest.h"
#include "sys/sysctl.h"
#include "vfs/tests/ramdev.h"

namespace {
constexpr int kRounds = 1000;
}

extern "C" __attribute__((noinline)) int bench_getblk_brelse(struct vnode* vp, int64_t blkno) {
    struct buf* bp = getblk(vp, blkno, DEV_BSIZE, 0, 0);
    if (bp == nullptr) return 1;
    brelse(bp, 0);
    return 0;
}

KTEST(bench, getblk_brelse) {
    sysctl_basenode_init();
    struct vnode* vp = ramdev::open();
    struct buf* bp = getblk(vp, 7, DEV_BSIZE, 0, 0);  // the miss, outside the measure
    KT_ASSERT_TRUE(bp != nullptr);
    brelse(bp, 0);
    int errors = 0;
    for (int i = 0; i < kRounds; i++) errors |= bench_getblk_brelse(vp, 7);
    KT_EXPECT_EQ(errors, 0);
    KT_EXPECT_EQ(ramdev::dev.reads + ramdev::dev.writes, 0);
    ramdev::close(vp);
}
