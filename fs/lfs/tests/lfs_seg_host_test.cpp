// The segment writer's output end on the RAM disk: partial segments as the
// device sees them (transfers, summaries, checksums), segment choice and
// superblock copies.  The file system is assembled here by hand (ifile
// records in a vnode of its own, one file vnode), the layers around the
// writer are the doubles of lfs_seg_doubles.cpp.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/tests/lfs_seg_doubles.h"
#include "fs/lfs/ulfsmount.h"
#include "sys/buf.h"
#include "sys/kmem.h"
#include "sys/mount.h"
#include "sys/pool.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "tests/host/host_threads.h"
#include "ufs/tests/ffs_host_env.h"
#include "vfs/miscfs/genfs/genfs.h"

namespace {

std::vector<uint8_t>* ifile_image;  // backs the ifile vnode's reads

int test_strategy(void* v) {
    auto* ap = static_cast<struct vop_strategy_args*>(v);
    struct buf* bp = ap->a_bp;
    memset(bp->b_data, 0, static_cast<size_t>(bp->b_bcount));
    if (LFS_VTOI(ap->a_vp)->i_number == LFS_IFILE_INUM && (bp->b_flags & B_READ)) {
        const size_t off = static_cast<size_t>(bp->b_lblkno) * static_cast<size_t>(bp->b_bcount);
        if (off + static_cast<size_t>(bp->b_bcount) <= ifile_image->size())
            memcpy(bp->b_data, ifile_image->data() + off, static_cast<size_t>(bp->b_bcount));
    }
    bp->b_resid = 0;
    biodone(bp);
    return 0;
}

int test_bwrite(void* v) { return lfs_bwrite_ext(static_cast<struct vop_bwrite_args*>(v)->a_bp, 0); }

int (**segtest_vnodeop_p)(void*);
const struct vnodeopv_entry_desc entries[] = {
    {&vop_default_desc, vn_default_error}, {&vop_strategy_desc, test_strategy}, {&vop_bwrite_desc, test_bwrite},
    {&vop_putpages_desc, genfs_null_putpages},
    {&vop_lock_desc, genfs_lock},          {&vop_unlock_desc, genfs_unlock},     {&vop_islocked_desc, genfs_islocked},
    {nullptr, nullptr},
};
const struct vnodeopv_desc opv_desc = {&segtest_vnodeop_p, entries};
const struct vnodeopv_desc* const opv_descs[] = {&opv_desc, nullptr};

constexpr struct vfsops make_vfsops() {
    struct vfsops v{};
    v.vfs_name = "lfssegtest";
    v.vfs_opv_descs = opv_descs;
    return v;
}
struct vfsops segtest_vfsops = make_vfsops();

struct geometry {
    uint32_t bsize = 8192, fsize = 1024, sumsize = 1024;
    uint32_t seg_frags = 1024, nseg = 8;
    int32_t seg0 = 16;
};

uint32_t log2of(uint32_t v) { return static_cast<uint32_t>(__builtin_ctz(v)); }

// One file's in-core inode with its dinode and extension.
struct test_inode {
    struct lfs_inode ip{};
    struct lfs_dinode din{};
    struct lfs_inode_ext ext{};
};

class SegWriterTest : public ::testing::Test {
protected:
    void build(const geometry& g = geometry()) {
        g_ = g;
        static bool attached;
        if (!attached) {
            attached = true;
            mutex_init(&lfs_lock, MUTEX_DEFAULT, SPL_NONE);
            ASSERT_EQ(vfs_attach(&segtest_vfsops), 0);
        }
        mp_ = vfs_mountalloc(&segtest_vfsops, nullptr);
        vfs_unbusy(mp_, false, nullptr);
        ump_.um_lfs = nullptr;
        mp_->mnt_data = &ump_;
        fs_ = static_cast<struct lfs_fs*>(kmem_zalloc(sizeof(struct lfs_fs), KM_SLEEPOK));
        ump_.um_lfs = fs_;
        fill_superblock();
        ramdisk::load_size(0, static_cast<size_t>(fs_->sb.fs_size) << log2of(g.fsize));
        ASSERT_EQ(bdevvp(ramdisk::bdev(0), &devvp_), 0);
        fill_ifile();
        ifvp_ = make_vnode(&ifile_, LFS_IFILE_INUM, VREG);
        filevp_ = make_vnode(&file_, 5, VREG);
        fs_->ifile_vnode = ifvp_;
        pool_init(&cluster_pool_, sizeof(struct lfs_cluster), 0, 0, 0, "lfsclpl", &pool_allocator_nointr, 0);
        pool_init(&bufptr_pool_, 512 * sizeof(struct buf*), 0, 0, 0, "lfsbpppl", &pool_allocator_nointr, 0);
        fs_->cluster_pool = &cluster_pool_;
        fs_->bufptr_pool = &bufptr_pool_;
        seg_flags_.assign(g.nseg, 0);
        fs_->seg_flags[0] = seg_flags_.data();
        sp_.bpp = static_cast<struct buf**>(pool_get(&bufptr_pool_, PR_SLEEPOK));
        fs_->seg_state = &sp_;
        env_.log_io(true);
        lfs_seg_test::locked_count = 0;
        // Every dirty block here waits on the locked queue, which the cache
        // never reuses: let it grow instead of waiting for a flush.
        saved_lowater_ = bufmem_lowater;
        saved_hiwater_ = bufmem_hiwater;
        bufmem_lowater = 8u << 20;
        bufmem_hiwater = 16u << 20;
    }

    void TearDown() override {
        if (fs_ == nullptr)
            return;
        drain();
        pool_put(&bufptr_pool_, sp_.bpp);
        for (struct vnode* vp : {filevp_, ifvp_}) {
            mutex_enter(&bufcache_lock);
            for (struct buf* bp = vp->v_dirtyblkhd.lh_first; bp != nullptr; bp = vp->v_dirtyblkhd.lh_first) {
                mutex_exit(&bufcache_lock);
                struct buf* got = getblk(vp, bp->b_lblkno, bp->b_bcount, 0, 0);
                got->b_flags &= ~(B_LOCKED | B_GATHERED);
                mutex_enter(&bufcache_lock);
                mutex_enter(got->b_objlock);
                got->b_oflags &= ~BO_DELWRI;
                reassignbuf(got, vp);
                mutex_exit(got->b_objlock);
                mutex_exit(&bufcache_lock);
                brelse(got, BC_INVAL);
                mutex_enter(&bufcache_lock);
            }
            mutex_exit(&bufcache_lock);
        }
        bufmem_lowater = saved_lowater_;
        bufmem_hiwater = saved_hiwater_;
        pool_destroy(&cluster_pool_);
        pool_destroy(&bufptr_pool_);
        kmem_free(fs_, sizeof *fs_);
    }

    void fill_superblock() {
        struct lfs_superblock* sb = &fs_->sb;
        sb->magic = LFS_MAGIC;
        sb->version = 2;
        sb->block_size = g_.bsize;
        sb->frag_size = g_.fsize;
        sb->frags_per_block = g_.bsize / g_.fsize;
        sb->block_shift = log2of(g_.bsize);
        sb->frag_shift = log2of(g_.fsize);
        sb->frags_per_block_shift = log2of(sb->frags_per_block);
        sb->block_mask = g_.bsize - 1;
        sb->frag_mask = g_.fsize - 1;
        sb->summary_size = g_.sumsize;
        sb->inode_block_size = g_.bsize;
        sb->inodes_per_block = g_.bsize / LFS_DINODE_SIZE;
        sb->seg_size = g_.seg_frags << sb->frag_shift;
        sb->frags_per_seg = g_.seg_frags;
        sb->seg_count = g_.nseg;
        sb->seg0_addr = g_.seg0;
        sb->segusage_per_block = g_.bsize / LFS_SEGUSAGE_V2_SIZE;
        sb->ifile_per_block = g_.bsize / LFS_IFILE_V2_SIZE;
        sb->addrs_per_block = g_.bsize / 4;
        sb->cleaner_info_blocks = 1;
        sb->seg_table_blocks = 1;
        sb->fs_size = static_cast<uint32_t>(g_.seg0) + g_.nseg * g_.seg_frags;
        sb->cur_seg = g_.seg0;
        sb->log_offset = g_.seg0;
        sb->next_seg = lfs_sntod(sb, 1);
        sb->serial = 41;
        sb->ident = 0x5eed;
        sb->avail_frags = 1000000;
        sb->clean_segs = g_.nseg - 1;
        strcpy(sb->mount_path, "/mnt");
    }

    // Cleaner information and usage records: segment 0 active and dirty,
    // the others clean.
    void fill_ifile() {
        image_.assign(4 * g_.bsize, 0);
        ifile_image = &image_;
        auto* cip = reinterpret_cast<struct lfs_cleaner_info*>(image_.data());
        cip->clean = g_.nseg - 1;
        cip->dirty = 1;
        cip->bfree = fs_->sb.free_frags;
        cip->avail = fs_->sb.avail_frags;
        segusage(0)->su_flags = SEGUSE_ACTIVE | SEGUSE_DIRTY;
        reinterpret_cast<struct lfs_ifile_entry*>(image_.data() + 2 * g_.bsize)[LFS_IFILE_INUM].if_daddr = 3;
    }

    struct lfs_segusage* segusage(uint32_t sn) {
        return reinterpret_cast<struct lfs_segusage*>(image_.data() + g_.bsize + sn * LFS_SEGUSAGE_V2_SIZE);
    }

    // The record as the writer left it (in the cached ifile block).
    struct lfs_segusage cached_segusage(uint32_t sn) {
        struct buf* bp;
        struct lfs_segusage su = *lfs_seguse_get(fs_, sn, &bp);
        brelse(bp, 0);
        return su;
    }

    struct vnode* make_vnode(test_inode* t, uint64_t ino, enum vtype type) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(getnewvnode(VT_LFS, mp_, segtest_vnodeop_p, nullptr, &vp), 0);
        vp->v_type = type;
        t->ip.i_vnode = vp;
        t->ip.i_number = ino;
        t->ip.i_lfs = fs_;
        t->ip.i_devvp = devvp_;
        t->ip.i_din = &t->din;
        t->ip.inode_ext = &t->ext;
        t->ip.i_gen = 7;
        t->din.di_mode = 0100644;
        t->din.di_inumber = static_cast<uint32_t>(ino);
        t->ext.lfs_hiblk = -1;
        for (int i = 0; i < ULFS_NDADDR; ++i)
            t->din.di_db[i] = LFS_UNWRITTEN;
        vp->v_data = &t->ip;
        return vp;
    }

    // A delayed-write buffer of the file whose block-size steps start with
    // a word naming the block and the step.
    struct buf* dirty(struct vnode* vp, int64_t lbn, int size) {
        struct buf* bp = getblk(vp, lbn, size, 0, 0);
        memset(bp->b_data, 0xa5, static_cast<size_t>(size));
        for (int off = 0; off < size; off += static_cast<int>(g_.bsize)) {
            const uint32_t mark = static_cast<uint32_t>(lbn * 1000 + off / static_cast<int>(g_.bsize) * 3 + 1);
            memcpy(static_cast<uint8_t*>(bp->b_data) + off, &mark, 4);
        }
        (void)lfs_bwrite_ext(bp, 0);
        return bp;
    }

    void drain() {
        mutex_enter(&lfs_lock);
        for (int i = 0; fs_->io_count > 0 && i < 1000; ++i)
            (void)mtsleep(&fs_->io_count, 0, "segtest", 1, &lfs_lock);
        mutex_exit(&lfs_lock);
    }

    std::vector<ramdisk::io> writes() const {
        std::vector<ramdisk::io> w;
        for (const auto& io : ramdisk::units[0].log)
            if (io.write)
                w.push_back(io);
        return w;
    }

    const uint8_t* at(lfs_daddr_t daddr) { return env_.disk().data() + (static_cast<size_t>(daddr) << fs_->sb.frag_shift); }
    const struct lfs_summary* summary_at(lfs_daddr_t daddr) {
        return reinterpret_cast<const struct lfs_summary*>(at(daddr));
    }

    // What a reader of the log checks of a summary on disk.
    void expect_valid_summary(lfs_daddr_t daddr) {
        const struct lfs_summary* ssp = summary_at(daddr);
        EXPECT_EQ(ssp->sum_magic, SUM_MAGIC);
        EXPECT_EQ(ssp->sum_ident, fs_->sb.ident);
        EXPECT_EQ(ssp->sum_cksum, cksum(at(daddr) + 4, fs_->sb.summary_size - 4));
    }

    ffs_test::env env_;
    geometry g_;
    struct mount* mp_ = nullptr;
    struct lfs_fs* fs_ = nullptr;
    struct vnode* devvp_ = nullptr;
    struct vnode* ifvp_ = nullptr;
    struct vnode* filevp_ = nullptr;
    test_inode ifile_, file_;
    std::vector<uint8_t> image_;
    std::vector<uint32_t> seg_flags_;
    struct pool cluster_pool_, bufptr_pool_;
    struct lfs_segment_state sp_{};
    struct ulfs_mount ump_{};
    u_long saved_lowater_ = 0, saved_hiwater_ = 0;
};

// A partial segment that describes nothing goes to disk only as the end
// of a directory operation.
TEST_F(SegWriterTest, SummaryOnlyPartialSegmentOnlyWithDiropAlone) {
    struct row {
        uint16_t flags;
        bool written;
    };
    for (const row& r : {row{0, false}, row{SUM_DIROP | SUM_CONT, false}, row{SUM_CONT, false}, row{SUM_DIROP, true}}) {
        SCOPED_TRACE(r.flags);
        build();
        ASSERT_EQ(lfs_initseg(fs_), 0);
        const lfs_daddr_t start = fs_->sb.log_offset - 1;
        static_cast<struct lfs_summary*>(sp_.segsum)->sum_flags = r.flags;
        const int res = lfs_writeseg(fs_, &sp_);
        drain();
        if (!r.written) {
            EXPECT_EQ(res, 0);
            EXPECT_TRUE(writes().empty());
            EXPECT_EQ(fs_->sb.log_offset, start + 1);
            TearDown();
            continue;
        }
        ASSERT_EQ(writes().size(), 1u);
        EXPECT_EQ(writes()[0].bcount, static_cast<int64_t>(g_.sumsize));
        EXPECT_EQ(writes()[0].blkno, lfs_fsbtodb(&fs_->sb, start));
        expect_valid_summary(start);
        EXPECT_EQ(summary_at(start)->sum_nfinfo, 0);
        EXPECT_EQ(summary_at(start)->sum_ninos, 0);
        EXPECT_EQ(summary_at(start)->sum_flags, SUM_DIROP);
        EXPECT_EQ(cached_segusage(0).su_nsums, 1);
        EXPECT_EQ(fs_->sb.log_offset, start + 2);  // the next one is open
        TearDown();
    }
    fs_ = nullptr;
}

// One 64 KiB run of pages: eight block-list entries from one buffer, sent
// as a transfer of its own, the data checksum over its eight block steps.
TEST_F(SegWriterTest, SixtyFourKibRunIsEightEntries) {
    build();
    ASSERT_EQ(lfs_initseg(fs_), 0);
    const lfs_daddr_t start = fs_->sb.log_offset - 1;
    struct buf* run = dirty(filevp_, 0, 65536);
    lfs_acquire_finfo(fs_, 5, 7);
    const int32_t sum_before = sp_.sum_bytes_left;
    EXPECT_EQ(lfs_gather(fs_, &sp_, filevp_, lfs_match_data), 1);
    EXPECT_EQ(sum_before - sp_.sum_bytes_left, 32);
    struct lfs_finfo* fip = sp_.fip;
    ASSERT_EQ(fip->finfo_nblocks, 8u);
    for (int32_t i = 0; i < 8; ++i)
        EXPECT_EQ(fip->finfo_blocks[i], i);
    EXPECT_EQ(fip->finfo_lastlength, g_.bsize);
    EXPECT_EQ(run->b_blkno, lfs_fsbtodb(&fs_->sb, start + 1));
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(file_.din.di_db[i], start + 1 + 8 * i) << i;
    EXPECT_EQ(file_.din.di_blocks, 64u);
    lfs_release_finfo(fs_);
    lfs_writeseg(fs_, &sp_);
    drain();
    const auto w = writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].bcount, static_cast<int64_t>(g_.sumsize));
    EXPECT_EQ(w[1].bcount, 65536);
    EXPECT_EQ(w[1].blkno, lfs_fsbtodb(&fs_->sb, start + 1));
    uint32_t want = 0;
    for (int i = 0; i < 8; ++i)
        want = lfs_cksum_part(at(start + 1 + 8 * i), 4, want);
    expect_valid_summary(start);
    EXPECT_EQ(summary_at(start)->sum_data_cksum, want);
    EXPECT_NE(want, 0u);
    const auto* dfip = reinterpret_cast<const struct lfs_finfo*>(at(start) + LFS_SUMMARY_V2_SIZE);
    EXPECT_EQ(dfip->finfo_nblocks, 8u);
    EXPECT_EQ(dfip->finfo_ino, 5u);
    EXPECT_EQ(dfip->finfo_version, 7u);
    EXPECT_EQ(cached_segusage(0).su_nbytes, 65536u);
}

// A 512-byte summary and twenty 8 KiB blocks: three copy clusters, cut at
// the 64 KiB limit; the blocks in logical order though gathered from the
// end of the dirty list.
TEST_F(SegWriterTest, TwentyBlocksGoOutInThreeCopyClusters) {
    geometry g;
    g.fsize = 512;
    g.sumsize = 512;
    g.seg_frags = 4096;
    build(g);
    ASSERT_EQ(lfs_initseg(fs_), 0);
    const lfs_daddr_t start = fs_->sb.log_offset - 1;
    for (int64_t lbn : {7, 19, 0, 12, 3, 15, 8, 1, 18, 4, 11, 16, 2, 9, 14, 5, 17, 10, 6, 13})
        dirty(filevp_, lbn, 8192);
    lfs_acquire_finfo(fs_, 5, 7);
    EXPECT_EQ(lfs_gather(fs_, &sp_, filevp_, lfs_match_data), 20);
    lfs_release_finfo(fs_);
    lfs_writeseg(fs_, &sp_);
    drain();
    const auto w = writes();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].bcount, 512 + 7 * 8192);
    EXPECT_EQ(w[1].bcount, 8 * 8192);
    EXPECT_EQ(w[2].bcount, 5 * 8192);
    EXPECT_EQ(w[0].blkno, lfs_fsbtodb(&fs_->sb, start));
    EXPECT_EQ(w[1].blkno, w[0].blkno + w[0].bcount / 512);
    EXPECT_EQ(w[2].blkno, w[1].blkno + w[1].bcount / 512);
    const auto* dfip = reinterpret_cast<const struct lfs_finfo*>(at(start) + LFS_SUMMARY_V2_SIZE);
    ASSERT_EQ(dfip->finfo_nblocks, 20u);
    for (int32_t i = 0; i < 20; ++i) {
        EXPECT_EQ(dfip->finfo_blocks[i], i);
        uint32_t mark;
        memcpy(&mark, at(start + 1 + 16 * i), 4);
        EXPECT_EQ(mark, static_cast<uint32_t>(i * 1000 + 1)) << "block " << i << " out of place";
    }
    expect_valid_summary(start);
    // Written blocks are clean again; only the indirect block the new
    // addresses went into is left dirty.
    mutex_enter(&bufcache_lock);
    for (struct buf* bp = filevp_->v_dirtyblkhd.lh_first; bp != nullptr; bp = buf_vnode_next(bp)) {
        EXPECT_EQ(bp->b_lblkno, -ULFS_NDADDR);
        EXPECT_FALSE(bp->b_flags & B_GATHERED);
    }
    mutex_exit(&bufcache_lock);
    mutex_enter(&lfs_lock);
    EXPECT_EQ(fs_->io_count, 0u);
    mutex_exit(&lfs_lock);
}

// Synchronous writes are counted in the writer state until their
// completions have run.
TEST_F(SegWriterTest, SynchronousClustersAreCountedUntilDone) {
    build();
    sp_.seg_flags = SEGW_SYNC;
    ASSERT_EQ(lfs_initseg(fs_), 0);
    for (int64_t lbn = 0; lbn < 10; ++lbn)
        dirty(filevp_, lbn, 8192);
    lfs_acquire_finfo(fs_, 5, 7);
    EXPECT_EQ(lfs_gather(fs_, &sp_, filevp_, lfs_match_data), 10);
    lfs_release_finfo(fs_);
    lfs_writeseg(fs_, &sp_);
    drain();
    EXPECT_EQ(writes().size(), 2u);
    mutex_enter(&lfs_lock);
    EXPECT_EQ(sp_.seg_iocount, 0u);
    mutex_exit(&lfs_lock);
}

// Back-to-back partial segments carry serials n + 1 and n + 2.
TEST_F(SegWriterTest, SerialsRiseByOne) {
    build();
    ASSERT_EQ(lfs_initseg(fs_), 0);
    std::vector<lfs_daddr_t> starts;
    for (int64_t lbn = 0; lbn < 2; ++lbn) {
        starts.push_back(fs_->sb.log_offset - 1);
        dirty(filevp_, lbn, 8192);
        lfs_acquire_finfo(fs_, 5, 7);
        EXPECT_EQ(lfs_gather(fs_, &sp_, filevp_, lfs_match_data), 1);
        lfs_release_finfo(fs_);
        lfs_writeseg(fs_, &sp_);
    }
    drain();
    EXPECT_EQ(summary_at(starts[0])->sum_serial, 42u);
    EXPECT_EQ(summary_at(starts[1])->sum_serial, 43u);
    EXPECT_EQ(starts[1], starts[0] + 1 + 8);
    EXPECT_EQ(fs_->sb.serial, 43u);
    expect_valid_summary(starts[0]);
    expect_valid_summary(starts[1]);
}

// Where the next partial segment starts: one block's fragments left is not
// enough (the rest is charged), one more is.
TEST_F(SegWriterTest, ExactlyOneBlockLeftMovesToANewSegment) {
    struct row {
        uint32_t left;
        int moves;
    };
    for (const row& r : {row{8, 1}, row{9, 0}, row{1, 1}}) {
        SCOPED_TRACE(r.left);
        build();
        fs_->sb.log_offset = fs_->sb.cur_seg + static_cast<int32_t>(g_.seg_frags - r.left);
        const int32_t avail = fs_->sb.avail_frags;
        const int32_t old_cur = fs_->sb.cur_seg;
        EXPECT_EQ(lfs_initseg(fs_), r.moves);
        if (r.moves) {
            EXPECT_EQ(fs_->sb.cur_seg, lfs_sntod(&fs_->sb, 1));
            EXPECT_EQ(fs_->sb.last_seg, old_cur);
            EXPECT_EQ(fs_->sb.avail_frags, avail - static_cast<int32_t>(r.left));
            EXPECT_EQ(sp_.seg_number, 1u);
            EXPECT_EQ(fs_->sb.last_pseg, fs_->sb.cur_seg);
            EXPECT_TRUE(cached_segusage(1).su_flags & SEGUSE_ACTIVE);
            EXPECT_EQ(fs_->sb.clean_segs, g_.nseg - 2);
            EXPECT_EQ(lfs_seg_test::wakeup_cleaner_calls > 0, true);
        } else {
            EXPECT_EQ(fs_->sb.cur_seg, old_cur);
            EXPECT_EQ(fs_->sb.avail_frags, avail);
            EXPECT_EQ(sp_.seg_bytes_left, static_cast<int32_t>((r.left - 1) * g_.fsize));
        }
        TearDown();
    }
    fs_ = nullptr;
}

// Segment 0 starting in the label pad: its first summary sits at the 8 KiB
// mark, or past the superblock area after it.
TEST_F(SegWriterTest, SegmentZeroFirstSummaryAtEightOrSixteen) {
    for (uint32_t flags : {0u, SEGUSE_SUPERBLOCK}) {
        SCOPED_TRACE(flags);
        geometry g;
        g.seg0 = 2;
        build(g);
        // The log sits at the end of the last segment; the next one is 0.
        fs_->sb.cur_seg = lfs_sntod(&fs_->sb, g.nseg - 1);
        fs_->sb.log_offset = fs_->sb.cur_seg + static_cast<int32_t>(g.seg_frags) - 2;
        fs_->sb.next_seg = lfs_sntod(&fs_->sb, 0);
        segusage(0)->su_flags = flags;
        segusage(g.nseg - 1)->su_flags = SEGUSE_ACTIVE | SEGUSE_DIRTY;
        EXPECT_EQ(lfs_initseg(fs_), 1);
        EXPECT_EQ(fs_->sb.cur_seg, 2);
        EXPECT_EQ(fs_->sb.last_pseg, flags ? 16 : 8);
        const int64_t seg_end = 2 + g.seg_frags;
        EXPECT_EQ(sp_.seg_bytes_left + static_cast<int32_t>(g.sumsize),
                  static_cast<int32_t>((seg_end - fs_->sb.last_pseg) * g.fsize));
        TearDown();
    }
    fs_ = nullptr;
}

// The segment after the new one: counted from the interleave, dirty ones
// passed over, invalid ones only when nothing else is left (and then every
// invalid flag goes).
TEST_F(SegWriterTest, NextSegmentSearch) {
    struct row {
        const char* name;
        uint32_t interleave;
        std::vector<uint32_t> flags;  // segments 2.. (0 is current, 1 becomes current)
        uint32_t want;
    };
    const uint32_t D = SEGUSE_DIRTY, I = SEGUSE_INVAL;
    const std::vector<row> rows = {
        {"next clean", 0, {0, 0, 0, 0, 0, 0}, 2},
        {"dirty skipped", 0, {D, D, 0, 0, 0, 0}, 4},
        {"interleave", 2, {0, 0, 0, 0, 0, 0}, 4},
        {"invalid skipped", 0, {I, 0, 0, 0, 0, 0}, 3},
        {"only invalid left", 0, {D, D, D, I, D, D}, 5},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        build();
        fs_->sb.interleave = r.interleave;
        for (size_t i = 0; i < r.flags.size(); ++i)
            segusage(static_cast<uint32_t>(2 + i))->su_flags = r.flags[i];
        segusage(0)->su_nbytes = 100;
        lfs_newseg(fs_);
        EXPECT_EQ(fs_->sb.cur_seg, lfs_sntod(&fs_->sb, 1));
        EXPECT_EQ(fs_->sb.next_seg, lfs_sntod(&fs_->sb, r.want));
        EXPECT_EQ(fs_->active_segs, 1u);
        bool any_invalid = false;
        for (uint32_t sn = 0; sn < g_.nseg; ++sn)
            any_invalid |= (cached_segusage(sn).su_flags & SEGUSE_INVAL) != 0;
        if (std::string(r.name) == "only invalid left") {
            EXPECT_FALSE(any_invalid);
        } else if (std::string(r.name) == "invalid skipped") {
            EXPECT_TRUE(any_invalid);
        }
        TearDown();
    }
    fs_ = nullptr;
}

// A wrap held by the cleaner passes once when it lets it.
TEST_F(SegWriterTest, LogWrapPassesOnceWithWrapPass) {
    build();
    fs_->sb.cur_seg = lfs_sntod(&fs_->sb, 5);
    fs_->sb.next_seg = lfs_sntod(&fs_->sb, 1);
    segusage(5)->su_flags = SEGUSE_ACTIVE | SEGUSE_DIRTY;
    mutex_enter(&lfs_lock);
    fs_->no_wrap = 1;
    mutex_exit(&lfs_lock);
    fs_->wrap_pass = 1;
    (void)ffs_test::console();
    lfs_newseg(fs_);
    EXPECT_EQ(fs_->sb.cur_seg, lfs_sntod(&fs_->sb, 1));
    EXPECT_EQ(fs_->wrap_pass, 0);
    EXPECT_EQ(fs_->wrap_status, 0);
}

// Indirect blocks go to disk with "unwritten" pointers as "none" while the
// file still has blocks without an address; the cached block keeps them
// and stays dirty for a later write.
TEST_F(SegWriterTest, IndirectCopyWritesUnwrittenAsZero) {
    build();
    ASSERT_EQ(lfs_initseg(fs_), 0);
    const lfs_daddr_t start = fs_->sb.log_offset - 1;
    struct buf* ib = getblk(filevp_, -ULFS_NDADDR, 8192, 0, 0);
    auto* words = static_cast<int32_t*>(ib->b_data);
    memset(ib->b_data, 0, 8192);
    words[0] = 1234;
    words[1] = LFS_UNWRITTEN;
    words[5] = LFS_UNWRITTEN;
    (void)lfs_bwrite_ext(ib, 0);
    file_.ext.lfs_effnblocks = 24;
    file_.din.di_blocks = 8;
    lfs_acquire_finfo(fs_, 5, 7);
    EXPECT_EQ(lfs_gather(fs_, &sp_, filevp_, lfs_match_indir), 1);
    lfs_release_finfo(fs_);
    const int32_t avail = fs_->sb.avail_frags;
    lfs_writeseg(fs_, &sp_);
    drain();
    const auto* disk_words = reinterpret_cast<const int32_t*>(at(start + 1));
    EXPECT_EQ(disk_words[0], 1234);
    EXPECT_EQ(disk_words[1], 0);
    EXPECT_EQ(disk_words[5], 0);
    EXPECT_EQ(words[1], LFS_UNWRITTEN);
    EXPECT_FALSE(ib->b_flags & B_GATHERED);
    EXPECT_TRUE(ib->b_oflags & BO_DELWRI);
    EXPECT_EQ(fs_->sb.avail_frags, avail - 1 - 8);  // the summary, then the block written again
}

// Superblock copies: 8 KiB areas with the checksum, one at a time.
TEST_F(SegWriterTest, SuperblocksWrittenOneAtATime) {
    build();
    lfs_writesuper(fs_, 8);
    lfs_writesuper(fs_, 40);
    drain();
    const auto w = writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].bcount, 8192);
    EXPECT_EQ(w[0].blkno, 8 * 2);
    EXPECT_EQ(w[1].blkno, 40 * 2);
    for (lfs_daddr_t a : {8, 40}) {
        const auto* sb = reinterpret_cast<const struct lfs_superblock*>(at(a));
        EXPECT_EQ(sb->magic, LFS_MAGIC);
        EXPECT_EQ(sb->checksum, lfs_sb_cksum(sb));
    }
    mutex_enter(&lfs_lock);
    EXPECT_EQ(fs_->sb_write_addr, 0);
    mutex_exit(&lfs_lock);
}

// Inodes go into one inode block whose unused slots read as inode 0; the
// map learns the new address, the old copy's 128 bytes leave its segment,
// and a second copy in the same partial segment counts as a duplicate.
TEST_F(SegWriterTest, InodesFillOneBlockAndMoveTheirLiveBytes) {
    build();
    ASSERT_EQ(lfs_initseg(fs_), 0);
    const lfs_daddr_t start = fs_->sb.log_offset - 1;
    test_inode other;
    struct vnode* othervp = make_vnode(&other, 6, VREG);
    auto* map = reinterpret_cast<struct lfs_ifile_entry*>(image_.data() + 2 * g_.bsize);
    map[5].if_daddr = g_.seg0 + 100;  // an older copy in segment 0
    segusage(0)->su_nbytes = 1000;
    for (test_inode* t : {&file_, &other}) {
        mutex_enter(&lfs_lock);
        t->ip.i_state |= IN_MODIFIED;
        ++fs_->sb.uncommitted_inodes;
        mutex_exit(&lfs_lock);
        t->din.di_nlink = 1;
    }
    EXPECT_EQ(lfs_writeinode(fs_, &sp_, &file_.ip), 0);
    EXPECT_EQ(lfs_writeinode(fs_, &sp_, &other.ip), 0);
    const lfs_daddr_t iaddr = start + 1;
    EXPECT_EQ(fs_->sb.log_offset, iaddr + 8);
    EXPECT_EQ(sp_.ninodes, 2u);
    EXPECT_EQ(sp_.ndupino, 0);
    EXPECT_EQ(fs_->sb.uncommitted_inodes, 0);
    EXPECT_EQ(file_.ip.i_state & IN_MODIFIED, 0u);
    struct buf* ibp = sp_.ibp;
    ASSERT_NE(ibp, nullptr);
    EXPECT_TRUE(ibp->b_flags & B_LOCKED);
    struct buf* bp;
    EXPECT_EQ(lfs_ientry_get(fs_, 5, &bp)->if_daddr, iaddr);
    brelse(bp, 0);
    EXPECT_EQ(cached_segusage(0).su_nbytes, 1000u - 128);

    // Written again into the same partial segment: one duplicate, and the
    // first copy's bytes leave the segment too.
    mutex_enter(&lfs_lock);
    file_.ip.i_state |= IN_MODIFIED;
    ++fs_->sb.uncommitted_inodes;
    mutex_exit(&lfs_lock);
    EXPECT_EQ(lfs_writeinode(fs_, &sp_, &file_.ip), 0);
    EXPECT_EQ(sp_.ndupino, 1);
    EXPECT_EQ(cached_segusage(0).su_nbytes, 1000u - 256);

    lfs_writeseg(fs_, &sp_);
    drain();
    const struct lfs_summary* ssp = summary_at(start);
    EXPECT_EQ(ssp->sum_ninos, 3);
    const auto* words = reinterpret_cast<const int32_t*>(at(start));
    EXPECT_EQ(words[g_.sumsize / 4 - 1], iaddr);
    const auto* slots = reinterpret_cast<const struct lfs_dinode*>(at(iaddr));
    EXPECT_EQ(slots[0].di_inumber, 5u);
    EXPECT_EQ(slots[1].di_inumber, 6u);
    EXPECT_EQ(slots[2].di_inumber, 5u);
    for (uint32_t i = 3; i < fs_->sb.inodes_per_block; ++i)
        ASSERT_EQ(slots[i].di_inumber, 0u) << "slot " << i;
    EXPECT_EQ(ssp->sum_data_cksum, lfs_cksum_part(at(iaddr), 4, 0));
    expect_valid_summary(start);
    EXPECT_EQ(cached_segusage(0).su_nbytes, 1000u - 256 + 3 * 128);
    EXPECT_FALSE(ibp->b_flags & B_LOCKED);  // the written inode block left the locked queue
    mutex_enter(&bufcache_lock);
    EXPECT_EQ(othervp->v_dirtyblkhd.lh_first, nullptr);
    mutex_exit(&bufcache_lock);
}

// A file larger than what is left of the segment: the partial segment is
// written when the next block does not fit, and gathering goes on in a new
// one of the next segment under the same file record.
TEST_F(SegWriterTest, FullSegmentWritesAndGatheringGoesOn) {
    geometry g;
    g.seg_frags = 64;
    build(g);
    ASSERT_EQ(lfs_initseg(fs_), 0);
    const lfs_daddr_t first = fs_->sb.log_offset - 1;
    for (int64_t lbn = 0; lbn < 10; ++lbn)
        dirty(filevp_, lbn, 8192);
    lfs_acquire_finfo(fs_, 5, 7);
    EXPECT_EQ(lfs_gather(fs_, &sp_, filevp_, lfs_match_data), 10);
    lfs_release_finfo(fs_);
    lfs_writeseg(fs_, &sp_);
    drain();
    const lfs_daddr_t second = lfs_sntod(&fs_->sb, 1);
    EXPECT_EQ(fs_->sb.cur_seg, second);
    const auto* f1 = reinterpret_cast<const struct lfs_finfo*>(at(first) + LFS_SUMMARY_V2_SIZE);
    const auto* f2 = reinterpret_cast<const struct lfs_finfo*>(at(second) + LFS_SUMMARY_V2_SIZE);
    ASSERT_EQ(f1->finfo_nblocks, 7u);
    ASSERT_EQ(f2->finfo_nblocks, 3u);
    EXPECT_EQ(f2->finfo_ino, 5u);
    EXPECT_EQ(f2->finfo_version, 7u);
    for (int32_t i = 0; i < 7; ++i)
        EXPECT_EQ(file_.din.di_db[f1->finfo_blocks[i]], first + 1 + 8 * i);
    for (int32_t i = 0; i < 3; ++i)
        EXPECT_EQ(file_.din.di_db[f2->finfo_blocks[i]], second + 1 + 8 * i);
    expect_valid_summary(first);
    expect_valid_summary(second);
    EXPECT_EQ(summary_at(second)->sum_serial, summary_at(first)->sum_serial + 1);
    EXPECT_EQ(cached_segusage(0).su_nbytes, 7u * 8192);
    EXPECT_EQ(cached_segusage(1).su_nbytes, 3u * 8192);
}

// Rewritten blocks give their old copies' bytes back to the segments
// that held them, runs in one segment and blocks that alternate alike.
TEST_F(SegWriterTest, OldCopiesLeaveTheirOwnSegments) {
    build();
    ASSERT_EQ(lfs_initseg(fs_), 0);
    const uint32_t in_seg[] = {2, 2, 2, 3, 3, 2, 3};
    for (int64_t lbn = 0; lbn < 7; ++lbn) {
        file_.din.di_db[lbn] = lfs_sntod(&fs_->sb, in_seg[lbn]) + static_cast<lfs_daddr_t>(8 * lbn);
        file_.ext.lfs_fragsize[lbn] = 8192;
        dirty(filevp_, lbn, 8192);
    }
    segusage(2)->su_nbytes = 100000;
    segusage(3)->su_nbytes = 50000;
    lfs_acquire_finfo(fs_, 5, 7);
    EXPECT_EQ(lfs_gather(fs_, &sp_, filevp_, lfs_match_data), 7);
    lfs_release_finfo(fs_);
    EXPECT_EQ(cached_segusage(2).su_nbytes, 100000u - 4 * 8192);
    EXPECT_EQ(cached_segusage(3).su_nbytes, 50000u - 3 * 8192);
    mutex_enter(&lfs_lock);
    EXPECT_TRUE(fs_->state_flags & LFS_IFILE_DIRTY);
    mutex_exit(&lfs_lock);
    lfs_writeseg(fs_, &sp_);
    drain();
}

// Flushing a deleted inode writes nothing and gives every delayed
// buffer's fragments back.
TEST_F(SegWriterTest, FlushOfDeletedInodeWritesNothing) {
    build();
    ASSERT_EQ(lfs_initseg(fs_), 0);
    dirty(filevp_, 0, 8192);
    dirty(filevp_, 1, 4096);
    file_.ext.lfs_iflags |= LFSI_DELETED;
    mutex_enter(&lfs_lock);
    file_.ip.i_state |= IN_MODIFIED | IN_CHANGE;
    ++fs_->sb.uncommitted_inodes;
    mutex_exit(&lfs_lock);
    const int32_t avail = fs_->sb.avail_frags;
    EXPECT_EQ(lfs_vflush(filevp_), 0);
    drain();
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(fs_->sb.avail_frags, avail + 8 + 4);
    EXPECT_EQ(file_.ip.i_state & (IN_MODIFIED | IN_CHANGE), 0u);
    EXPECT_EQ(fs_->sb.uncommitted_inodes, 0);
    mutex_enter(&bufcache_lock);
    EXPECT_EQ(filevp_->v_dirtyblkhd.lh_first, nullptr);
    mutex_exit(&bufcache_lock);
}

// A flush that a caller waits for ends in a checkpoint: the file's blocks
// and inode, then the ifile's inode, and the lock released with the
// checkpoint and sync flags, so that both superblocks go out and are
// waited for.
TEST_F(SegWriterTest, FlushOfLiveFileEndsInACheckpoint) {
    build();
    ASSERT_EQ(lfs_initseg(fs_), 0);
    const lfs_daddr_t start = fs_->sb.log_offset - 1;
    dirty(filevp_, 0, 8192);
    mutex_enter(&lfs_lock);
    file_.ip.i_state |= IN_MODIFIED;
    ++fs_->sb.uncommitted_inodes;
    mutex_exit(&lfs_lock);
    EXPECT_EQ(lfs_vflush(filevp_), 0);
    drain();
    EXPECT_EQ(lfs_seg_test::last_unlock_flags & (SEGW_CHECKPOINT | SEGW_SYNC), SEGW_CHECKPOINT | SEGW_SYNC);
    EXPECT_EQ(fs_->flush_vnode, nullptr);
    expect_valid_summary(start);
    const auto* f1 = reinterpret_cast<const struct lfs_finfo*>(at(start) + LFS_SUMMARY_V2_SIZE);
    EXPECT_EQ(f1->finfo_ino, 5u);

    // Follow the checkpoint as a mount would: the ifile's inode, its map
    // block, the file's inode, its data.
    auto slot_of = [&](lfs_daddr_t iblock, uint32_t ino) -> const struct lfs_dinode* {
        const auto* slots = reinterpret_cast<const struct lfs_dinode*>(at(iblock));
        for (uint32_t i = 0; i < fs_->sb.inodes_per_block; ++i)
            if (slots[i].di_inumber == ino)
                return &slots[i];
        return nullptr;
    };
    ASSERT_NE(fs_->sb.ifile_addr, 0);
    const struct lfs_dinode* idin = slot_of(fs_->sb.ifile_addr, LFS_IFILE_INUM);
    ASSERT_NE(idin, nullptr);
    ASSERT_GT(idin->di_db[2], 0);
    const auto* map = reinterpret_cast<const struct lfs_ifile_entry*>(at(idin->di_db[2]));
    ASSERT_GT(map[5].if_daddr, 0);
    const struct lfs_dinode* fdin = slot_of(map[5].if_daddr, 5);
    ASSERT_NE(fdin, nullptr);
    EXPECT_EQ(fdin->di_db[0], start + 1);
    uint32_t mark;
    memcpy(&mark, at(fdin->di_db[0]), 4);
    EXPECT_EQ(mark, 1u);
    // What the checkpoint says of itself: the cleaner information on disk
    // has the superblock's counts, the ifile's own map entry is 0.
    ASSERT_GT(idin->di_db[0], 0);
    const auto* cip = reinterpret_cast<const struct lfs_cleaner_info*>(at(idin->di_db[0]));
    EXPECT_EQ(cip->bfree, fs_->sb.free_frags);
    EXPECT_EQ(cip->avail, fs_->sb.avail_frags);
    EXPECT_EQ(map[LFS_IFILE_INUM].if_daddr, 0);
}

// A checkpoint that finds nothing of the ifile to write leaves the
// superblocks alone.
TEST_F(SegWriterTest, CheckpointWithCleanIfileWritesNoSuperblock) {
    build();
    ASSERT_EQ(lfs_initseg(fs_), 0);
    ifile_.ip.i_state = 0;
    EXPECT_EQ(lfs_segwrite(mp_, SEGW_CHECKPOINT), 0);
    drain();
    EXPECT_EQ(lfs_seg_test::last_unlock_flags & SEGW_CHECKPOINT, 0);
    EXPECT_TRUE(writes().empty());
}

// The regular pass leaves a file inside a directory operation to the
// directory-operation pass, whose last partial segment ends the operation
// (SUM_DIROP without SUM_CONT).
TEST_F(SegWriterTest, DiropFileWrittenByItsOwnPass) {
    build();
    fs_->sb.clean_segs = 100;  // not a checkpoint
    ASSERT_EQ(lfs_initseg(fs_), 0);
    const lfs_daddr_t start = fs_->sb.log_offset - 1;
    filevp_->v_uflag |= VU_DIROP;
    dirty(filevp_, 0, 8192);
    mutex_enter(&lfs_lock);
    file_.ip.i_state |= IN_MODIFIED;
    ++fs_->sb.uncommitted_inodes;
    mutex_exit(&lfs_lock);
    lfs_seg_test::seglock_calls = 0;
    EXPECT_EQ(lfs_writevnodes(fs_, mp_, &sp_, VN_REG), 0);
    EXPECT_EQ(sp_.cbpp - sp_.bpp, 1);  // nothing gathered
    EXPECT_EQ(lfs_segwrite(mp_, 0), 0);
    drain();
    EXPECT_EQ(lfs_seg_test::last_unlock_flags & SEGW_CHECKPOINT, 0);
    expect_valid_summary(start);
    EXPECT_EQ(summary_at(start)->sum_flags & (SUM_DIROP | SUM_CONT), SUM_DIROP);
    EXPECT_EQ(summary_at(start)->sum_nfinfo, 1);
    EXPECT_EQ(summary_at(start)->sum_ninos, 1);
    EXPECT_EQ(file_.ip.i_state & IN_CDIROP, static_cast<uint32_t>(IN_CDIROP));
}

// Without the pass the log waits at the wrap until the cleaner lets it
// through, telling it that it waits.
TEST_F(SegWriterTest, LogWrapWaitsForThePass) {
    build();
    fs_->sb.cur_seg = lfs_sntod(&fs_->sb, 5);
    fs_->sb.next_seg = lfs_sntod(&fs_->sb, 1);
    segusage(5)->su_flags = SEGUSE_ACTIVE | SEGUSE_DIRTY;
    mutex_enter(&lfs_lock);
    fs_->no_wrap = 1;
    mutex_exit(&lfs_lock);
    struct lwp* l = host::thread_start(
        "writer", [](void* arg) { lfs_newseg(static_cast<struct lfs_fs*>(arg)); }, fs_, PRI_KERNEL);
    host::run_ready();
    ASSERT_FALSE(host::thread_done(l));  // held at the wrap
    EXPECT_EQ(fs_->wrap_status, 1);
    EXPECT_EQ(fs_->sb.cur_seg, lfs_sntod(&fs_->sb, 5));
    mutex_enter(&lfs_lock);
    fs_->wrap_pass = 1;
    wakeup(&fs_->wrap_pass);
    mutex_exit(&lfs_lock);
    host::run_ready();
    ASSERT_TRUE(host::thread_done(l));
    EXPECT_EQ(fs_->sb.cur_seg, lfs_sntod(&fs_->sb, 1));
    EXPECT_EQ(fs_->wrap_pass, 0);
    EXPECT_EQ(fs_->wrap_status, 0);
}

// The ifile's inode as the first thing after a new segment's summary: the
// segment's usage record is written back first, so that the ifile block
// holding it goes out ahead of the ifile's inode in the same partial
// segment.
TEST_F(SegWriterTest, IfileInodeRightAfterASummaryTakesItsUsageBlockAlong) {
    build();
    ASSERT_EQ(lfs_initseg(fs_), 0);
    const lfs_daddr_t start = fs_->sb.log_offset - 1;
    ASSERT_EQ(start, lfs_seg_first_pseg(&fs_->sb, 0, 0));
    mutex_enter(&lfs_lock);
    ifile_.ip.i_state |= IN_MODIFIED;
    ++fs_->sb.uncommitted_inodes;
    mutex_exit(&lfs_lock);
    (void)lfs_writeinode(fs_, &sp_, &ifile_.ip);
    lfs_writeseg(fs_, &sp_);
    drain();
    expect_valid_summary(start);
    const auto* fip = reinterpret_cast<const struct lfs_finfo*>(at(start) + LFS_SUMMARY_V2_SIZE);
    ASSERT_GE(summary_at(start)->sum_nfinfo, 1);
    EXPECT_EQ(fip->finfo_ino, LFS_IFILE_INUM);
    EXPECT_EQ(fip->finfo_blocks[0], 1);  // the usage block
    ASSERT_NE(fs_->sb.ifile_addr, 0);
    const auto* slots = reinterpret_cast<const struct lfs_dinode*>(at(fs_->sb.ifile_addr));
    EXPECT_EQ(slots[0].di_inumber, LFS_IFILE_INUM);
    EXPECT_EQ(slots[0].di_db[1], start + 1);
}

// A cleaning write takes the cleaner's copies; it leaves the indirect
// blocks of a file with a trailing fragment alone unless that file is the
// one being flushed.
TEST_F(SegWriterTest, CleaningWriteLeavesIndirectBlocksOfAFragmentedFile) {
    for (bool flushing : {false, true}) {
        SCOPED_TRACE(flushing);
        build();
        sp_.seg_flags = SEGW_CLEAN;
        ASSERT_EQ(lfs_initseg(fs_), 0);
        struct buf* fake = lfs_newbuf(fs_, filevp_, 0, 4096, LFS_BUF_CLEAN);
        memset(fake->b_data, 0x5a, 4096);
        mutex_enter(&bufcache_lock);
        mutex_enter(filevp_->v_interlock);
        fake->b_oflags |= BO_DELWRI;
        reassignbuf(fake, filevp_);
        fake->b_cflags &= ~BC_BUSY;
        mutex_exit(filevp_->v_interlock);
        mutex_exit(&bufcache_lock);
        struct buf* ib = getblk(filevp_, -ULFS_NDADDR, 8192, 0, 0);
        memset(ib->b_data, 0, 8192);
        (void)lfs_bwrite_ext(ib, 0);
        file_.ext.lfs_fragsize[0] = 4096;
        fs_->flush_vnode = flushing ? filevp_ : nullptr;
        EXPECT_EQ(lfs_writefile(fs_, &sp_, filevp_), 0);
        fs_->flush_vnode = nullptr;
        const struct lfs_finfo* fip = lfs_sum_first_finfo(&fs_->sb, sp_.segsum);
        ASSERT_EQ(fip->finfo_nblocks, flushing ? 2u : 1u);
        EXPECT_EQ(fip->finfo_blocks[0], 0);
        if (flushing) {
            EXPECT_EQ(fip->finfo_blocks[1], -ULFS_NDADDR);
        }
        EXPECT_TRUE(fake->b_flags & B_GATHERED);
        EXPECT_EQ((ib->b_flags & B_GATHERED) != 0, flushing);
        lfs_writeseg(fs_, &sp_);
        drain();
        EXPECT_TRUE(summary_at(lfs_seg_first_pseg(&fs_->sb, 0, 0))->sum_flags & SUM_CLEAN);
        TearDown();
    }
    fs_ = nullptr;
}

// 1 MiB of dirty blocks, then a waited-for flush: the device sees at most
// 22 writes and 1.1 MiB, counting the two superblock copies the outermost
// unlock adds.
TEST_F(SegWriterTest, OneMebibyteAndFsyncFitTheTransferBudget) {
    build();
    ASSERT_EQ(lfs_initseg(fs_), 0);
    for (int64_t lbn = 0; lbn < 128; ++lbn)
        dirty(filevp_, lbn, 8192);
    mutex_enter(&lfs_lock);
    file_.ip.i_state |= IN_MODIFIED;
    ++fs_->sb.uncommitted_inodes;
    mutex_exit(&lfs_lock);
    file_.din.di_size = 1 << 20;
    EXPECT_EQ(lfs_vflush(filevp_), 0);
    drain();
    int64_t bytes = 2 * LFS_SBPAD;
    for (const auto& w : writes())
        bytes += w.bcount;
    const size_t transfers = writes().size() + 2;
    EXPECT_LE(transfers, 22u);
    EXPECT_LE(bytes, 1153434);  // 1.1 MiB
    EXPECT_GE(bytes, 1 << 20);
    RecordProperty("transfers", static_cast<int>(transfers));
    RecordProperty("bytes", static_cast<int>(bytes));
}

// A slice of a page run (a nested buffer of the page writer's master)
// completes with the cluster's outcome: written whole, no error, so the
// master sees its bytes done.
TEST_F(SegWriterTest, NestedSliceOfAPageRunCompletesWithoutError) {
    build();
    ASSERT_EQ(lfs_initseg(fs_), 0);
    static int master_error;
    static int master_done;
    master_error = -1;
    master_done = 0;
    struct buf* mbp = getiobuf(filevp_, true);
    mbp->b_data = calloc(1, 32768);
    mbp->b_bufsize = mbp->b_bcount = mbp->b_resid = 32768;
    mbp->b_flags = B_WRITE | B_ASYNC;
    mbp->b_cflags |= BC_BUSY;
    mbp->b_iodone = [](struct buf* b) {
        master_error = b->b_error;
        ++master_done;
    };
    mutex_enter(filevp_->v_interlock);
    ++filevp_->v_numoutput;  // the master's own completion
    mutex_exit(filevp_->v_interlock);
    for (int part = 0; part < 2; ++part) {
        struct buf* bp = getiobuf(filevp_, true);
        nestiobuf_setup(mbp, bp, part * 16384, 16384);
        bp->b_flags &= ~B_ASYNC;
        mutex_enter(&bufcache_lock);
        mutex_enter(filevp_->v_interlock);
        bgetvp(filevp_, bp);
        mutex_exit(filevp_->v_interlock);
        mutex_exit(&bufcache_lock);
        bp->b_lblkno = part * 2;
        bp->b_private = mbp;
        (void)lfs_bwrite_ext(bp, 0);
        lfs_acquire_finfo(fs_, 5, 7);
        sp_.vp = filevp_;
        EXPECT_EQ(lfs_gatherblock(&sp_, bp, nullptr), 0);
        lfs_updatemeta(&sp_);
        sp_.vp = nullptr;
        lfs_release_finfo(fs_);
    }
    lfs_writeseg(fs_, &sp_);
    drain();
    EXPECT_EQ(master_done, 1);
    EXPECT_EQ(master_error, 0);
    free(mbp->b_data);
    putiobuf(mbp);
}

}  // namespace
