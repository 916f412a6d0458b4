// The concatenated disk on the board over two real disks: wd0 and wd1
// (M5229, channel 0, drives 0 and 1) of different sizes are configured as
// ccd0 with a 32-block interleave, so that the stripes run over both and
// then over the longer one alone.  A seeded pattern is written through
// the unit, every block of it carrying its own unit block number, and
// read back through the unit; the unit is then unconfigured.
// dev/tests/ccd_board_check.py holds both images against its own model
// of the layout.  Runs only with "ccd_board" on the command line.

#include <stdint.h>

#include "arch/arm/tests/user_window.h"
#include "dev/ata/wdvar.h"
#include "dev/ccdvar.h"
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
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/tests/ffs_board_support.h"

namespace {

constexpr int kInterleave = 32;
constexpr uint32_t kSeed = 0x5eed1e;
constexpr int kChunk = 65536;

// The component paths and their address array come from a program: a
// page lent to user mode.
struct alignas(4096) user_page {
    char* disks[2];
    char path0[16];
    char path1[16];
};
user_page upage;

// The bytes of unit block bn: its number, then a generator seeded by it.
void fill_block(uint8_t* p, uint64_t bn) {
    for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(bn >> (8 * i));
    uint32_t x = kSeed * 2654435761u + static_cast<uint32_t>(bn);
    for (int i = 8; i < DEV_BSIZE; i++) {
        x = x * 1103515245u + 12345u;
        p[i] = static_cast<uint8_t>(x >> 24);
    }
}

// The number of the child called name below path, -1 when there is none.
// The kernel's kern node has a few hundred children.
int child_number(const int* path, u_int len, const char* name) {
    int query[CTL_MAXNAME];
    for (u_int i = 0; i < len; i++) query[i] = path[i];
    query[len] = SYSCTL_OP_QUERY;
    struct sysctlnode qn = {};
    qn.sysctl_flags = SYSCTL_VERSION;
    static struct sysctlnode kids[512];
    size_t size = sizeof kids;
    if (old_sysctl(query, len + 1, kids, &size, &qn, sizeof qn, nullptr) != 0) return -1;
    for (size_t i = 0; i < size / sizeof kids[0]; i++)
        if (strcmp(kids[i].sysctl_name, name) == 0) return kids[i].sysctl_num;
    return -1;
}

int unit_io(dev_t dev, bool read, int64_t blkno, void* data, int len) {
    struct buf* bp = getiobuf(nullptr, true);
    bp->b_flags = read ? B_READ : B_WRITE;
    bp->b_cflags = BC_BUSY;
    bp->b_dev = dev;
    bp->b_blkno = blkno;
    bp->b_data = data;
    bp->b_bcount = len;
    ccdstrategy(bp);
    int error = biowait(bp);
    if (error == 0 && bp->b_resid != 0) error = EIO;
    putiobuf(bp);
    return error;
}

}  // namespace

KTEST_AT(ccd, seeded_pattern_through_an_interleaved_unit, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("ccd_board")) return;
    ktest_clock::running_clock clock;
    ffs_board::setup disks;
    disks.ndrives = 2;
    disks.attach = [] { ccdattach(1); };
    KT_ASSERT_TRUE(ffs_board::configure(disks));
    ffs_board::make_node("wd0d", VBLK, wd_makedev(16, 0, RAW_PART));
    ffs_board::make_node("wd1d", VBLK, wd_makedev(16, 1, RAW_PART));

    const dev_t ccd0 = devsw_dev(CCD_MAJOR, RAW_PART);
    KT_ASSERT_EQ(ccdopen(ccd0, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    struct ccd_config cc{};
    {
        ktest_user::user_window w(&upage);
        strlcpy(upage.path0, "/wd0d", sizeof upage.path0);
        strlcpy(upage.path1, "/wd1d", sizeof upage.path1);
        upage.disks[0] = upage.path0;
        upage.disks[1] = upage.path1;
        cc.cio_disks = upage.disks;
        cc.cio_ndisks = 2;
        cc.cio_ileave = kInterleave;
        KT_ASSERT_EQ(ccdioctl(ccd0, CCDIOCSET, &cc, FREAD | FWRITE, curlwp), 0);
    }
    const uint64_t size = cc.cio_size;
    kern::printf("# ccd: unit of %ju blocks, interleave %d, seed %u\n", static_cast<uintmax_t>(size), kInterleave,
                 static_cast<unsigned>(kSeed));
    KT_ASSERT_GT(size, 0u);
    // kern.ccd answers for the unit (the test's tree is made afresh).
    {
        sysctl_kern_ccd_setup(nullptr);
        const int kern[] = {1};
        const int ccd = child_number(kern, 1, "ccd");
        KT_ASSERT_GT(ccd, 0);
        const int path[] = {1, ccd};
        int name[3] = {1, ccd, child_number(path, 2, "info")};
        struct ccddiskinfo info{};
        size_t len = sizeof info;
        int unit = 0;
        KT_ASSERT_EQ(old_sysctl(name, 3, &info, &len, &unit, sizeof unit, nullptr), 0);
        KT_EXPECT_EQ(len, sizeof info);
        KT_EXPECT_EQ(info.ccd_ndisks, 2u);
        KT_EXPECT_EQ(info.ccd_ileave, kInterleave);
        KT_EXPECT_EQ(info.ccd_size, size);
    }

    auto* buf = static_cast<uint8_t*>(kmem_alloc(kChunk, KM_SLEEPOK));
    auto* back = static_cast<uint8_t*>(kmem_alloc(kChunk, KM_SLEEPOK));
    const uint64_t per = kChunk / DEV_BSIZE;
    int werror = 0;
    // Odd-sized requests, so that pieces start and end inside stripes.
    const uint64_t step = per - 3;
    for (uint64_t bn = 0; bn < size && werror == 0; bn += step) {
        const uint64_t n = size - bn < step ? size - bn : step;
        for (uint64_t i = 0; i < n; i++) fill_block(buf + i * DEV_BSIZE, bn + i);
        werror = unit_io(ccd0, false, static_cast<int64_t>(bn), buf, static_cast<int>(n * DEV_BSIZE));
    }
    KT_EXPECT_EQ(werror, 0);
    uint64_t bad = 0;
    for (uint64_t bn = 0; bn < size; bn += per) {
        const uint64_t n = size - bn < per ? size - bn : per;
        KT_ASSERT_EQ(unit_io(ccd0, true, static_cast<int64_t>(bn), back, static_cast<int>(n * DEV_BSIZE)), 0);
        for (uint64_t i = 0; i < n; i++) {
            fill_block(buf, bn + i);
            if (memcmp(buf, back + i * DEV_BSIZE, DEV_BSIZE) != 0) bad++;
        }
    }
    KT_EXPECT_EQ(bad, 0u);
    kern::printf("# ccd: wrote and read back %ju blocks\n", static_cast<uintmax_t>(size));
    kmem_free(back, kChunk);
    kmem_free(buf, kChunk);

    KT_EXPECT_EQ(ccdclose(ccd0, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    struct ccd_config clr{};
    KT_EXPECT_EQ(ccdioctl(ccd0, CCDIOCCLR, &clr, FREAD | FWRITE, curlwp), 0);
}
