// The block map through direct, single-, double- and triple-indirect
// pointers, with holes, runs, cached-but-unplaced indirect blocks and the
// logical numbers of metadata blocks; the in-core inode hash.

#include <gtest/gtest.h>

#include "fs/lfs/tests/ulfs_testfs.h"
#include "sys/buf.h"
#include "sys/errno.h"

#include <sys/stat.h>

namespace {

using namespace ulfs_test;

constexpr int64_t N = kBsize / 4;  // pointers per indirect block
constexpr int kShift = 3;          // 4096-byte fragments to sectors
constexpr uint32_t kSnapshotFlag = 0x00200000u;

class BmapTest : public ::testing::Test {
protected:
    void SetUp() override {
        mp = ulfs_test::mount();
        ino = make_inode(S_IFREG | 0644, 0, 0, 1);
        vp = get(mp, ino);
        ASSERT_NE(vp, nullptr);
        ip = ip_of(vp);
    }
    void TearDown() override {
        vput(vp);
        unmount(mp);
    }
    // An indirect block at fragment address daddr holding the given
    // (index, pointer) pairs.
    void indirect(int32_t daddr, std::initializer_list<std::pair<int, int32_t>> ptrs) {
        std::vector<uint8_t> blk(kBsize, 0);
        auto* p = reinterpret_cast<int32_t*>(blk.data());
        for (auto [i, v] : ptrs) p[i] = v;
        st().disk[int64_t(daddr) << kShift] = blk;
    }
    int64_t map(int64_t bn, int* runp = nullptr) {
        int64_t d = -99;
        EXPECT_EQ(ulfs_bmaparray(vp, bn, &d, nullptr, nullptr, runp, ulfs_issequential), 0) << "block " << bn;
        return d;
    }

    struct mount* mp = nullptr;
    uint32_t ino = 0;
    struct vnode* vp = nullptr;
    struct lfs_inode* ip = nullptr;
};

// Metadata blocks are numbered from their parents: the first block of each
// tree, and a block deep in the triple tree.
TEST_F(BmapTest, IndirectionPathsNumberMetadataBlocks) {
    struct row {
        int64_t bn;
        int num;
        struct ulfs_indir path[4];
    };
    const int64_t dbl = 12 + N, tpl = 12 + N + N * N;
    const row rows[] = {
        {12, 2, {{-12, 0, 0}, {-12, 0, 0}}},
        {12 + N - 1, 2, {{-12, 0, 0}, {-12, int(N - 1), 0}}},
        // A child is numbered -(first data block under it), its parent one
        // below that for each level above the child.
        {dbl, 3, {{-(13 + N), 1, 0}, {-(13 + N), 0, 0}, {-(12 + N), 0, 0}}},
        {dbl + N + 7, 3, {{-(13 + N), 1, 0}, {-(13 + N), 1, 0}, {-(12 + 2 * N), 7, 0}}},
        {tpl, 4, {{-(14 + N + N * N), 2, 0}, {-(14 + N + N * N), 0, 0}, {-(13 + N + N * N), 0, 0},
                  {-(12 + N + N * N), 0, 0}}},
        // A metadata block itself: the path stops at it.
        {-12, 1, {{-12, 0, 0}}},
        {-(13 + N), 1, {{-(13 + N), 1, 0}}},
        {-(12 + N), 2, {{-(13 + N), 1, 0}, {-(13 + N), 0, 0}}},
    };
    for (const row& r : rows) {
        struct ulfs_indir a[4] = {};
        int num = -1;
        ASSERT_EQ(ulfs_getlbns(vp, r.bn, a, &num), 0) << r.bn;
        ASSERT_EQ(num, r.num) << r.bn;
        for (int i = 0; i < num; i++) {
            EXPECT_EQ(a[i].in_lbn, r.path[i].in_lbn) << r.bn << " step " << i;
            EXPECT_EQ(a[i].in_off, r.path[i].in_off) << r.bn << " step " << i;
        }
    }
    int num = -1;
    struct ulfs_indir a[4];
    EXPECT_EQ(ulfs_getlbns(vp, 11, a, &num), 0);
    EXPECT_EQ(num, 0);
    EXPECT_EQ(ulfs_getlbns(vp, tpl + N * N * N, a, &num), EFBIG);
    int64_t d = 0;
    EXPECT_EQ(ulfs_bmaparray(vp, tpl + N * N * N, &d, nullptr, nullptr, nullptr, ulfs_issequential), EFBIG);
}

// Blocks through every level map to their sectors; holes at each level are
// -1, and a hole above a level costs no read of the levels below.
TEST_F(BmapTest, MapsThroughEveryLevelWithHoles) {
    ip->i_din->di_db[11] = 100;
    ip->i_din->di_ib[0] = 200;
    indirect(200, {{0, 201}, {5, 0}});
    ip->i_din->di_ib[1] = 300;
    indirect(300, {{1, 310}});  // tree 0 of the double block is a hole
    indirect(310, {{7, 311}});
    ip->i_din->di_ib[2] = 400;
    indirect(400, {{0, 410}});
    indirect(410, {{2, 420}});
    indirect(420, {{3, 421}});
    const int64_t dbl = 12 + N, tpl = 12 + N + N * N;
    struct row {
        int64_t bn;
        int64_t sector;
        int reads;  // indirect blocks read
    };
    const row rows[] = {
        {11, 100 << kShift, 0},   {10, -1, 0},
        {12, 201 << kShift, 1},   {17, -1, 1},
        {dbl + 3, -1, 1},         // the double block's pointer 0 is a hole
        {dbl + N + 7, 311 << kShift, 2},
        {tpl + 2 * N + 3, 421 << kShift, 3},
        {tpl + 5 * N * N, -1, 1},  // hole in the triple block itself
    };
    for (const row& r : rows) {
        const int before = st().disk_reads;
        EXPECT_EQ(map(r.bn), r.sector) << "block " << r.bn;
        // Blocks stay cached: count only the first walk through each.
        EXPECT_LE(st().disk_reads - before, r.reads) << "block " << r.bn;
    }
    EXPECT_EQ(st().disk_reads, 1 + 2 + 3);
    // A metadata block asked for by number is its parent's pointer: the
    // dinode's, without a read.
    const int before = st().disk_reads;
    EXPECT_EQ(map(-12), 200 << kShift);
    EXPECT_EQ(map(-(13 + N)), 300 << kShift);
    EXPECT_EQ(st().disk_reads, before);
}

// A zero indirect pointer with no cached block is a hole without I/O; an
// indirect block that exists only in the cache (allocated, not yet placed
// by the segment writer) is used though its pointer is still 0.
TEST_F(BmapTest, CachedIndirectBlockWithoutAddressIsUsed) {
    EXPECT_EQ(map(12 + 4), -1);
    EXPECT_EQ(st().disk_reads, 0);

    struct buf* bp = getblk(vp, -12, kBsize, 0, 0);
    ASSERT_NE(bp, nullptr);
    memset(bp->b_data, 0, kBsize);
    static_cast<int32_t*>(bp->b_data)[4] = LFS_UNWRITTEN;
    static_cast<int32_t*>(bp->b_data)[5] = 777;
    bdwrite(bp);
    // An unwritten block stays marked as such, not shifted into a sector.
    EXPECT_EQ(map(12 + 4), LFS_UNWRITTEN);
    EXPECT_EQ(map(12 + 5), 777 << kShift);
    EXPECT_EQ(st().disk_reads, 0);
    bp = getblk(vp, -12, kBsize, 0, 0);
    brelse(bp, BC_INVAL);
}

// A run stops at the end of the direct blocks, at the end of an indirect
// block, at the longest run the I/O size allows, and at a gap.
TEST_F(BmapTest, RunsStopAtEveryLimit) {
    for (int i = 0; i < 12; i++) ip->i_din->di_db[i] = 1000 + i;
    ip->i_din->di_db[6] = 2000;  // a gap after block 5
    ip->i_din->di_ib[0] = 50;
    std::initializer_list<std::pair<int, int32_t>> none = {};
    indirect(50, none);
    auto& blk = st().disk[int64_t(50) << kShift];
    auto* p = reinterpret_cast<int32_t*>(blk.data());
    for (int i = 0; i < N; i++) p[i] = 5000 + i;

    int run = -1;
    EXPECT_EQ(map(0, &run), 1000 << kShift);
    EXPECT_EQ(run, 5);  // blocks 1-5, then the gap
    EXPECT_EQ(map(7, &run), 1007 << kShift);
    EXPECT_EQ(run, 4);  // blocks 8-11, then the end of the direct blocks
    // 65536 / 4096 - 1 = 15 blocks at most.
    EXPECT_EQ(map(12, &run), 5000 << kShift);
    EXPECT_EQ(run, 15);
    EXPECT_EQ(map(12 + N - 3, &run), (5000 + N - 3) << kShift);
    EXPECT_EQ(run, 2);  // to the end of the indirect block
    // At an I/O size of 65536 no run is longer than the block itself.
    mp->mnt_stat.f_iosize = 65536;
    EXPECT_EQ(map(0, &run), 1000 << kShift);
    EXPECT_EQ(run, 0);
    mp->mnt_stat.f_iosize = kBsize;
}

// A snapshot file reads its holes as the blocks they stand for.
TEST_F(BmapTest, SnapshotFileMapsZeroToItsOwnBlock) {
    ip->i_flags = kSnapshotFlag;
    ip->i_din->di_db[3] = 0;
    EXPECT_EQ(map(3), (3 * 1) << kShift);
    // Invalidated snapshots map as ordinary files.
    ip->i_flags = kSnapshotFlag | 0x00800000u;
    EXPECT_EQ(map(3), -1);
    ip->i_flags = 0;
}

// The hash finds an inserted inode by device and number, hands it out
// referenced and locked, survives a resize, and forgets it on removal.
TEST(UlfsIhash, InsertFindResizeRemove) {
    struct mount* mp = ulfs_test::mount();
    const uint32_t ino = make_inode(S_IFREG | 0644, 0, 0, 1);
    struct vnode* vp = get(mp, ino);
    ASSERT_NE(vp, nullptr);
    struct lfs_inode* ip = ip_of(vp);
    (void)VOP_UNLOCK(vp);
    ulfs_ihashins(ip);  // locks it
    (void)VOP_UNLOCK(vp);
    EXPECT_EQ(ulfs_ihashlookup(kDev, ino), vp);
    EXPECT_EQ(ulfs_ihashlookup(kDev + 1, ino), nullptr);
    EXPECT_EQ(ulfs_ihashlookup(kDev, ino + 1), nullptr);
    const int refs = vp->v_usecount;
    struct vnode* got = ulfs_ihashget(kDev, ino, LK_EXCLUSIVE);
    ASSERT_EQ(got, vp);
    EXPECT_EQ(vp->v_usecount, refs + 1);
    EXPECT_EQ(VOP_ISLOCKED(vp), LK_EXCLUSIVE);
    vput(got);
    EXPECT_EQ(ulfs_ihashget(kDev, ino, 0), vp);
    EXPECT_EQ(vp->v_usecount, refs);
    ulfs_ihashreinit();
    EXPECT_EQ(ulfs_ihashlookup(kDev, ino), vp);
    ulfs_ihashrem(ip);
    EXPECT_EQ(ulfs_ihashlookup(kDev, ino), nullptr);
    ulfs_ihashrem(ip);  // on no chain: nothing
    vrele(vp);
    unmount(mp);
}

// End of space: fragments for a small growing file, whole blocks for one
// that shrinks or lies past the direct blocks, and for the page cache.
TEST(UlfsGopSize, FragmentsOnlyForSmallGrowingFiles) {
    struct mount* mp = ulfs_test::mount();
    struct lfs_fs* fs = &st().fs;
    fs->sb.frag_size = 1024;
    const uint32_t ino = make_inode(S_IFREG | 0644, 0, 0, 1);
    struct vnode* vp = get(mp, ino);
    struct lfs_inode* ip = ip_of(vp);
    struct row {
        uint64_t cur;
        off_t size;
        int flags;
        off_t eob;
    };
    const row rows[] = {
        {0, 1500, 0, 2048},
        {5000, 9000, 0, 9216},            // grows inside the direct blocks
        {40000, 9000, 0, 12288},          // shrinks to an earlier block
        {0, 12 * 4096 + 10, 0, 13 * 4096},  // past the direct blocks
        {0, 1500, GOP_SIZE_MEM, 4096},
    };
    for (const row& r : rows) {
        ip->i_size = r.cur;
        off_t eob = 0;
        lfs_gop_size(vp, r.size, &eob, r.flags);
        EXPECT_EQ(eob, r.eob) << "size " << r.size << " from " << r.cur;
    }
    ip->i_size = 0;
    fs->sb.frag_size = kBsize;
    vput(vp);
    unmount(mp);
}

}  // namespace

namespace {

using namespace ulfs_test;

// An unlinked file is freed at its last release on a writable mount: its
// contents go, its mode moves aside, and the vnode is recycled.  On a
// read-only mount nothing is changed.
TEST(UlfsInactive, FreesUnlinkedFilesOnlyWhenWritable) {
    for (bool rdonly : {false, true}) {
        struct mount* mp = ulfs_test::mount();
        if (rdonly) mp->mnt_flag |= MNT_RDONLY;
        const uint32_t ino = make_inode(S_IFREG | 0644, 0, 0, 0);
        struct vnode* vp = get(mp, ino);
        struct lfs_inode* ip = ip_of(vp);
        ip->i_size = 5000;
        ip->i_din->di_db[0] = 1234;
        bool recycle = true;
        const int truncates = st().truncates;
        ASSERT_EQ(ulfs_inactive(vp, &recycle), 0);  // unlocks
        EXPECT_EQ(recycle, !rdonly);
        EXPECT_EQ(st().truncates - truncates, rdonly ? 0 : 1);
        EXPECT_EQ(ip->i_mode, rdonly ? (S_IFREG | 0644) : 0);
        EXPECT_EQ(ip->i_din->di_mode, rdonly ? (S_IFREG | 0644) : 0);
        EXPECT_EQ(ip->i_omode, rdonly ? 0 : (S_IFREG | 0644));
        EXPECT_EQ(ip->i_din->di_db[0], rdonly ? 1234 : 0);
        ip->i_mode = S_IFREG | 0644;  // a plain release from here on
        ip->i_nlink = 1;
        mp->mnt_flag &= ~MNT_RDONLY;
        vrele(vp);
        unmount(mp);
    }
}

// A handle names an inode and its generation: a free inode or another
// generation is stale.
TEST(UlfsFhtovp, StaleForFreeInodesAndOtherGenerations) {
    struct mount* mp = ulfs_test::mount();
    const uint32_t ino = make_inode(S_IFREG | 0644, 0, 0, 1);
    of(ino).ino.i_gen = 7;
    struct lfs_file_handle fh = {sizeof fh, 0, ino, 7, 0};
    struct vnode* vp = nullptr;
    ASSERT_EQ(ulfs_fhtovp(mp, reinterpret_cast<struct fid*>(&fh), &vp), 0);
    EXPECT_EQ(ip_of(vp)->i_number, ino);
    EXPECT_EQ(VOP_ISLOCKED(vp), LK_EXCLUSIVE);
    vput(vp);
    fh.lfid_gen = 8;
    EXPECT_EQ(ulfs_fhtovp(mp, reinterpret_cast<struct fid*>(&fh), &vp), ESTALE);
    EXPECT_EQ(vp, nullptr);
    fh.lfid_gen = 7;
    of(ino).ino.i_mode = 0;
    EXPECT_EQ(ulfs_fhtovp(mp, reinterpret_cast<struct fid*>(&fh), &vp), ESTALE);
    fh.lfid_ino = kNodes + 5;
    EXPECT_EQ(ulfs_fhtovp(mp, reinterpret_cast<struct fid*>(&fh), &vp), ENOENT);
    of(ino).ino.i_mode = S_IFREG | 0644;
    unmount(mp);
}

// The layer's shared state lives from the first ulfs_init to the last
// ulfs_done.
TEST(UlfsInit, SharedStateFollowsTheCount) {
    (void)ulfs_test::mount();  // the layer is up: one count
    ASSERT_NE(ulfs_direct_cache, nullptr);
    ulfs_init();
    ulfs_done();
    EXPECT_NE(ulfs_direct_cache, nullptr);
    ulfs_done();
    EXPECT_EQ(ulfs_direct_cache, nullptr);
    ulfs_init();
    EXPECT_NE(ulfs_direct_cache, nullptr);
}

}  // namespace
