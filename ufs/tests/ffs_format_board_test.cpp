// The on-disk format on the board: the records' 32-bit layout with the
// superblock's pointer words, and the address arithmetic whose 64-bit
// shifts and divisions the 32-bit processor does through its helpers.

#include "lib/libkern/libkern.h"
#include "sys/ktest.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufsmount.h"

namespace {

// Sizes, shifts and masks have to describe one geometry: 65536 / 8192 gives 8 fragments (shift 3),
// 65536 / 8 gives 8192 block pointers and 65536 / 256 gives 256 inodes per block. fs_size leaves
// the last group 100 fragments short.
struct fs ufs2_64k() {
    struct fs fs;
    memset(&fs, 0, sizeof fs);
    fs.fs_magic = FS_UFS2_MAGIC;
    fs.fs_sbsize = 4096;
    fs.fs_bsize = 65536;
    fs.fs_fsize = 8192;
    fs.fs_frag = 8;
    fs.fs_fragshift = 3;
    fs.fs_bshift = 16;
    fs.fs_fshift = 13;
    fs.fs_bmask = ~65535;
    fs.fs_fmask = ~8191;
    fs.fs_qbmask = 65535;
    fs.fs_qfmask = 8191;
    fs.fs_nindir = 8192;
    fs.fs_inopb = 256;
    fs.fs_ncg = 3;
    fs.fs_fpg = 32768;
    fs.fs_ipg = 4096;
    fs.fs_size = 3 * 32768 - 100;
    fs.fs_maxbpg = 8192;
    fs.fs_cblkno = 24;
    fs.fs_iblkno = 32;
    fs.fs_cgsize = 8192;
    fs.fs_cssize = 8192;
    fs.fs_csaddr = 1000;
    fs.fs_dsize = 3 * 32768 - 2000;
    fs.fs_maxfilesize = (uint64_t{1} << 63) - 1;
    return fs;
}

}  // namespace

KTEST_TARGET(ffs_format, records_keep_their_layout_on_the_board) {
    KT_EXPECT_EQ(sizeof(struct fs), 1376u);
    KT_EXPECT_EQ(sizeof(struct cg), 168u);
    KT_EXPECT_EQ(sizeof(struct ufs1_dinode), 128u);
    KT_EXPECT_EQ(sizeof(struct ufs2_dinode), 256u);
    struct fs fs = ufs2_64k();
    struct csum sums[3];
    fs.fs_csp = sums;
    // The record keeps fs_csp as one 32-bit word. On a 32-bit processor that word is the whole
    // address, so indexing through it must land in sums itself.
    KT_EXPECT_EQ(fs.fs_csp.fp_word, (uint32_t)(uintptr_t)sums);
    KT_EXPECT_EQ(&fs.fs_csp[2], &sums[2]);
}

KTEST(ffs_format, sixty_four_bit_address_arithmetic) {
    const struct fs g = ufs2_64k();
    const struct fs* fs = &g;
    // 70000 x 32768 no longer fits in 31 bits, so a product formed in signed 32-bit arithmetic
    // would fail here.
    KT_EXPECT_EQ(cgbase(fs, 70000), (int64_t)2293760000LL);
    KT_EXPECT_EQ(dtog(fs, 2293760005LL), 70000u);
    KT_EXPECT_EQ(dtogd(fs, 2293760005LL), (int64_t)5);
    KT_EXPECT_EQ(fsbtodb(fs, (int64_t)1 << 35), (int64_t)1 << 39);
    KT_EXPECT_EQ(dbtofsb(fs, ((int64_t)1 << 39) + 15), (int64_t)1 << 35);
    // 5000000000 / 4096 is group 1220703 with 512 inodes left over. Those fill 2 inode blocks of
    // 256, hence 16 fragments past fs_iblkno and offset 0 inside the block.
    KT_EXPECT_EQ(ino_to_cg(fs, 5000000000ULL), 1220703u);
    KT_EXPECT_EQ(ino_to_fsba(fs, 5000000000ULL), (int64_t)39999995904LL + 32 + 16);
    KT_EXPECT_EQ(ino_to_fsbo(fs, 5000000000ULL), 0u);
    KT_EXPECT_EQ(lblkno(fs, (int64_t)1 << 40), (int64_t)1 << 24);
    KT_EXPECT_EQ(blkroundup(fs, ((int64_t)1 << 40) + 1), ((int64_t)1 << 40) + 65536);
    KT_EXPECT_EQ(fragroundup(fs, ((int64_t)1 << 33) + 1), ((int64_t)1 << 33) + 8192);
    // Block 3 starts at 196608, which leaves 3392 bytes, and they take one fragment.
    KT_EXPECT_EQ(blksize(fs, 200000, 3), (int64_t)8192);
    KT_EXPECT_EQ(ffs_sbvalidate(fs), 0);
}
