// Instruction cost of a 64 KiB read of a kernel-memory memory disk through
// its strategy routine, one buffer from getiobuf to biowait, beside a
// 64 KiB kcopy; tools/bench-kernel.sh profiles both.

#include "dev/mdvar.h"
#include "kern/tests/kauth_test_support.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/buf.h"
#include "sys/disklabel.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/iostat.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/stat.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "vfs/tests/ramdev.h"

namespace {
// The unit is configured with this size too, so a read from block 0 covers the whole medium, 128
// sectors of 512 bytes, and ends exactly at its end without being cut.
constexpr size_t kBytes = 65536;
constexpr int kRounds = 20;
alignas(64) unsigned char src[kBytes];
alignas(64) unsigned char dst[kBytes];
}  // namespace

// Out of line and under a C name, so a profile shows its cost apart from the loop that calls it.
extern "C" __attribute__((noinline)) int bench_md_read_64k(dev_t dev, unsigned char* to) {
    struct buf* bp = getiobuf(nullptr, true);
    bp->b_dev = dev;
    bp->b_blkno = bp->b_rawblkno = 0;
    bp->b_bcount = kBytes;
    bp->b_data = to;
    bp->b_flags = B_READ;
    bp->b_cflags = BC_BUSY;
    mdstrategy(bp);
    // The error is taken before putiobuf, after which bp must not be touched.
    const int error = biowait(bp);
    putiobuf(bp);
    return error;
}

extern "C" __attribute__((noinline)) int bench_md_kcopy_64k(const unsigned char* from, unsigned char* to) {
    return kcopy(from, to, kBytes);
}

KTEST_AT(bench, md_read_64k, KTEST_POINT_ROOT) {
    sysctl_basenode_init();
    ramdev::close(ramdev::open());  // the buffer cache's set-up
    prop_test_init();
    iostat_init();
    config_init();
    mdattach(1);
    kauth_test::acting_as root(kauth_test::kRoot);
    // The configuration request needs a privileged caller; this listener grants that and is
    // removed as soon as the unit is set up.
    const kauth_listener_t li = kauth_listen_scope(KAUTH_SCOPE_GENERIC, kauth_test::root_cb, nullptr);
    const dev_t dev = disk_makedev(18, 0, RAW_PART);
    KT_ASSERT_EQ(mdopen(dev, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    // The null address goes with driver-allocated memory; MD_GETCONF later fills the same struct
    // with the address chosen.
    struct md_conf c = {nullptr, kBytes, MD_KMEM_ALLOCATED};
    KT_ASSERT_EQ(mdioctl(dev, MD_SETCONF, &c, FREAD | FWRITE, curlwp), 0);
    kauth_unlisten_scope(li);
    KT_ASSERT_EQ(mdioctl(dev, MD_GETCONF, &c, FREAD, curlwp), 0);
    auto* mem = static_cast<unsigned char*>(c.md_addr);
    // Unit and src get the same bytes: index 0 gives 1, index 20 gives 261, stored as 5.
    for (size_t i = 0; i < kBytes; i++) src[i] = mem[i] = static_cast<unsigned char>(i * 13 + 1);
    int errors = 0;
    for (int i = 0; i < kRounds; i++) {
        // Results are ORed, so one failure in any round survives to the check after the loop.
        errors |= bench_md_read_64k(dev, dst);
        errors |= bench_md_kcopy_64k(src, dst);
    }
    KT_EXPECT_EQ(errors, 0);
    KT_EXPECT_MEMEQ(dst, src, kBytes);
    (void)mdclose(dev, FREAD | FWRITE, S_IFCHR, curlwp);  // the unit stays configured
}
