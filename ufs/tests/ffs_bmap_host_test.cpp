// Block mapping, block allocation, truncation and inactivation.  First over
// a hand-made inode with no disk: the numbering of indirect blocks and the
// chains leading to a block, checked against the closed formulas of the
// layout; runs over the direct pointers; damaged pointers; time stamps.
// Then over mounted images on the RAM disk.

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <vector>

#include <machine/timespec.h>

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"
#include "ufs/tests/ffs_host_env.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "vfs/vfs_internal.h"

namespace {

constexpr uint32_t kSnapshot = 0x00200000;  // file flag of a snapshot
constexpr uint32_t kSnapInvalid = 0x00800000;

// A file of a UFS2 file system with nindir pointers per indirect block,
// blocks of bsize bytes and 1 KiB fragments; only the fields the mapping
// reads are set.
struct file_fixture {
    struct mount mnt {};
    struct vnode vn {};
    struct inode ino {};
    struct ufs_mount_state ms {};
    struct fs fsb {};
    struct ufs2_dinode din {};

    file_fixture(unsigned long nindir, int bsize) {
        unsigned long log = 0;
        while ((1ul << log) < nindir) log++;
        ms.ms_fstype = UFS2;
        ms.ms_nindir = nindir;
        ms.ms_lognindir = log;
        ms.ms_seqinc = static_cast<unsigned long>(bsize / 1024);
        ms.ms_fsbtodb = 1;  // 1 KiB fragments
        fsb.fs_size = 1 << 20;
        mnt.mnt_stat.f_iosize = static_cast<uint32_t>(bsize);
        vn.v_mount = &mnt;
        vn.v_data = &ino;
        ino.i_mstate = &ms;
        ino.i_fs = &fsb;
        ino.i_din.ffs2_din = &din;
        ino.i_vnode = &vn;
    }
};

// Logical numbers by the closed formulas: the single indirect block, the
// double one and its k-th child, the triple one, its k-th child and that
// child's j-th child.
int64_t single_lbn() { return -12; }
int64_t double_lbn(int64_t n) { return -(13 + n); }
int64_t double_child(int64_t n, int64_t k) { return -(12 + n) - k * n; }
int64_t triple_lbn(int64_t n) { return -(14 + n + n * n); }
int64_t triple_child(int64_t n, int64_t k) { return -(13 + n + n * n) - k * n * n; }
int64_t triple_grandchild(int64_t n, int64_t k, int64_t j) { return -(12 + n + n * n) - k * n * n - j * n; }

struct chain_case {
    const char* what;
    int64_t nindir;
    int64_t bn;
    std::vector<struct indir> want;  // in_exists always 0
};

std::vector<chain_case> chain_cases() {
    std::vector<chain_case> v;
    for (int64_t n : {int64_t{4}, int64_t{1024}}) {
        const int64_t d0 = 12 + n;          // first block under the double indirect block
        const int64_t t0 = 12 + n + n * n;  // first block under the triple one
        v.push_back({"first single", n, 12, {{single_lbn(), 0, 0}, {single_lbn(), 0, 0}}});
        v.push_back({"last single", n, 11 + n, {{single_lbn(), 0, 0}, {single_lbn(), int(n - 1), 0}}});
        v.push_back({"first double", n, d0,
                     {{double_lbn(n), 1, 0}, {double_lbn(n), 0, 0}, {double_child(n, 0), 0, 0}}});
        v.push_back({"double, second child", n, d0 + n + 3,
                     {{double_lbn(n), 1, 0}, {double_lbn(n), 1, 0}, {double_child(n, 1), 3, 0}}});
        v.push_back({"last double", n, t0 - 1,
                     {{double_lbn(n), 1, 0},
                      {double_lbn(n), int(n - 1), 0},
                      {double_child(n, n - 1), int(n - 1), 0}}});
        v.push_back({"first triple", n, t0,
                     {{triple_lbn(n), 2, 0},
                      {triple_lbn(n), 0, 0},
                      {triple_child(n, 0), 0, 0},
                      {triple_grandchild(n, 0, 0), 0, 0}}});
        v.push_back({"last triple", n, t0 + n * n * n - 1,
                     {{triple_lbn(n), 2, 0},
                      {triple_lbn(n), int(n - 1), 0},
                      {triple_child(n, n - 1), int(n - 1), 0},
                      {triple_grandchild(n, n - 1, n - 1), int(n - 1), 0}}});
        // Indirect blocks asked for themselves: the chain stops there.
        v.push_back({"single itself", n, single_lbn(), {{single_lbn(), 0, 0}}});
        v.push_back({"double itself", n, double_lbn(n), {{double_lbn(n), 1, 0}}});
        v.push_back({"double's child", n, double_child(n, 2), {{double_lbn(n), 1, 0}, {double_lbn(n), 2, 0}}});
        v.push_back({"triple itself", n, triple_lbn(n), {{triple_lbn(n), 2, 0}}});
        v.push_back({"triple's grandchild", n, triple_grandchild(n, 1, 2),
                     {{triple_lbn(n), 2, 0}, {triple_lbn(n), 1, 0}, {triple_child(n, 1), 2, 0}}});
    }
    return v;
}

TEST(FfsBmap, GetlbnsChainsFollowTheNumbering) {
    for (const chain_case& c : chain_cases()) {
        SCOPED_TRACE(std::string(c.what) + " N=" + std::to_string(c.nindir) + " bn=" + std::to_string(c.bn));
        file_fixture f(static_cast<unsigned long>(c.nindir), 8192);
        struct indir got[UFS_NIADDR + 1];
        memset(got, 0x5a, sizeof(got));
        int num = -1;
        ASSERT_EQ(ufs_getlbns(&f.vn, c.bn, got, &num), 0);
        ASSERT_EQ(num, static_cast<int>(c.want.size()));
        for (int i = 0; i < num; i++) {
            EXPECT_EQ(got[i].in_lbn, c.want[i].in_lbn) << "level " << i;
            EXPECT_EQ(got[i].in_off, c.want[i].in_off) << "level " << i;
            EXPECT_EQ(got[i].in_exists, 0) << "level " << i;
        }
    }
}

TEST(FfsBmap, GetlbnsLimits) {
    struct limit_case {
        const char* what;
        int64_t nindir;
        int64_t bn;
        int error;
        int num;
    } cases[] = {
        {"direct block", 1024, 0, 0, 0},
        {"last direct block", 1024, 11, 0, 0},
        {"past triple, N=4", 4, 12 + 4 + 16 + 64, EFBIG, 0},
        {"past triple, N=1024", 1024, 12 + 1024 + 1024 * 1024 + int64_t{1024} * 1024 * 1024, EFBIG, 0},
        {"far past triple", 1024, int64_t{1} << 40, EFBIG, 0},
        // A negative number that names no indirect block must not map a
        // data block in its place.
        {"not an indirect block", 1024, -13, EINVAL, 0},
        {"not an indirect block, double range", 4, double_lbn(4) - 1, EINVAL, 0},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.what);
        file_fixture f(static_cast<unsigned long>(c.nindir), 8192);
        struct indir got[UFS_NIADDR + 1];
        int num = -1;
        EXPECT_EQ(ufs_getlbns(&f.vn, c.bn, got, &num), c.error);
        if (c.error == 0) {
            EXPECT_EQ(num, c.num);
        }
    }
}

TEST(FfsBmap, DirectRunsAndHoles) {
    // Pointers in fragments; 8 fragments per 8 KiB block.
    struct run_case {
        const char* what;
        int iosize;
        std::vector<int64_t> db;  // the twelve direct pointers
        int64_t bn;
        int64_t want_bn;  // sectors, or -1
        int want_run;
    };
    std::vector<int64_t> seq;
    for (int i = 0; i < 12; i++) seq.push_back(800 + 8 * i);
    std::vector<int64_t> broken = seq;
    broken[3] += 8;
    std::vector<int64_t> holes = seq;
    holes[2] = 0;
    const run_case cases[] = {
        {"8 KiB blocks: eight blocks are one transfer", 8192, seq, 0, 1600, 7},
        {"run reaches the last direct block", 8192, seq, 4, (800 + 32) * 2, 7},
        {"run stops at the last direct block", 8192, seq, 5, (800 + 40) * 2, 6},
        {"last direct block has no follower", 8192, seq, 11, (800 + 88) * 2, 0},
        {"16 KiB I/O size", 16384, seq, 0, 1600, 3},
        {"a gap ends the run", 8192, broken, 0, 1600, 2},
        {"a hole ends the run", 8192, holes, 0, 1600, 1},
        {"a hole maps to -1", 8192, holes, 2, -1, 0},
    };
    for (const run_case& c : cases) {
        SCOPED_TRACE(c.what);
        file_fixture f(1024, c.iosize);
        f.ms.ms_seqinc = 8;
        for (int i = 0; i < 12; i++) f.din.di_db[i] = c.db[i];
        int64_t bnp = 12345;
        int run = -1;
        ASSERT_EQ(ufs_bmaparray(&f.vn, c.bn, &bnp, nullptr, nullptr, &run, ufs_issequential), 0);
        EXPECT_EQ(bnp, c.want_bn);
        EXPECT_EQ(run, c.want_run);
    }
}

TEST(FfsBmap, SnapshotPointersAndDamage) {
    struct snap_case {
        const char* what;
        uint32_t flags;
        int64_t ptr;
        int error;
        int64_t want_bn;
    } cases[] = {
        {"snapshot: marker 1 reads as zeros", kSnapshot, 1, 0, -1},
        {"snapshot: marker 2 reads as zeros", kSnapshot, 2, 0, -1},
        {"snapshot: a hole is the file system's own block", kSnapshot, 0, 0, 3 * 8 * 2},
        {"snapshot being invalidated: a plain hole", kSnapshot | kSnapInvalid, 0, 0, -1},
        {"plain file: small pointer is an address", 0, 2, 0, 4},
        {"pointer at the end of the file system", 0, 1 << 20, EIO, 777},
        {"negative pointer", 0, -8, EIO, 777},
    };
    for (const snap_case& c : cases) {
        SCOPED_TRACE(c.what);
        file_fixture f(1024, 8192);
        f.ms.ms_seqinc = 8;
        f.ino.i_flags = c.flags;
        f.din.di_db[3] = c.ptr;
        int64_t bnp = 777;
        EXPECT_EQ(ufs_bmaparray(&f.vn, 3, &bnp, nullptr, nullptr, nullptr, ufs_issequential), c.error);
        EXPECT_EQ(bnp, c.want_bn);
    }
}

TEST(FfsBmap, IndirectBlockMapsToItsOwnPointer) {
    // Asking for an indirect block by its own number reads nothing: the
    // answer is the inode's pointer, or a hole.
    file_fixture f(1024, 8192);
    int64_t bnp = 0;
    int run = -1;
    struct indir chain[UFS_NIADDR + 1];
    int num = 0;
    ASSERT_EQ(ufs_bmaparray(&f.vn, single_lbn(), &bnp, chain, &num, &run, ufs_issequential), 0);
    EXPECT_EQ(bnp, -1);
    f.din.di_ib[0] = 4000;
    ASSERT_EQ(ufs_bmaparray(&f.vn, single_lbn(), &bnp, chain, &num, &run, ufs_issequential), 0);
    EXPECT_EQ(bnp, 8000) << "the single indirect block itself";
    EXPECT_EQ(num, 1);
}

// ---- time stamps ----

TEST(FfsInode, ItimesStampsWhatIsPending) {
    const struct timespec acc = {1000, 1}, mod = {2000, 2}, cre = {3000, 3};
    struct times_case {
        const char* what;
        uint32_t flag;
        uint32_t flags;  // file flags
        bool atime, mtime, ctime, modrev;
        uint32_t after;
    } cases[] = {
        {"nothing pending", IN_MODIFIED, 0, false, false, false, false, IN_MODIFIED},
        {"access", IN_ACCESS, 0, true, false, false, false, IN_ACCESSED},
        {"update", IN_UPDATE, 0, false, true, false, true, IN_MODIFIED},
        {"change", IN_CHANGE, 0, false, false, true, false, IN_MODIFIED},
        {"modify: times but no write", IN_MODIFY, 0, false, true, true, true, IN_ACCESSED},
        {"snapshot keeps its modification time", IN_UPDATE | IN_CHANGE, kSnapshot, false, false, true, true,
         IN_MODIFIED},
        {"all", IN_ACCESS | IN_CHANGE | IN_UPDATE, 0, true, true, true, true, IN_MODIFIED | IN_ACCESSED},
    };
    for (const times_case& c : cases) {
        SCOPED_TRACE(c.what);
        file_fixture f(1024, 8192);
        f.ino.i_flag = c.flag;
        f.ino.i_flags = c.flags;
        f.ino.i_modrev = 41;
        ffs_itimes(&f.ino, &acc, &mod, &cre);
        EXPECT_EQ(f.din.di_atime, c.atime ? 1000 : 0);
        EXPECT_EQ(f.din.di_atimensec, c.atime ? 1 : 0);
        EXPECT_EQ(f.din.di_mtime, c.mtime ? 2000 : 0);
        EXPECT_EQ(f.din.di_mtimensec, c.mtime ? 2 : 0);
        EXPECT_EQ(f.din.di_ctime, c.ctime ? 3000 : 0);
        EXPECT_EQ(f.din.di_ctimensec, c.ctime ? 3 : 0);
        EXPECT_EQ(f.ino.i_modrev, c.modrev ? 42u : 41u);
        EXPECT_EQ(f.ino.i_flag, c.after);
    }
}

// ---- over a mounted image -------------------------------------------------
//
// Files here are inodes without a name (taken from the inode allocator and
// set up as a create would): the tests drive allocation, truncation and
// inactivation directly and look at the RAM disk underneath.

class FfsBlocks : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        ffs_test::env_up();
        const std::string img = ffs_test::image(GetParam());
        if (img.empty()) GTEST_SKIP() << "image " << GetParam() << " was not built";
        ASSERT_EQ(e.load(img), 0);
        ASSERT_EQ(e.mount(), 0);
        root_ = e.root();
        bs = e.fs()->fs_bsize;
        nindir = static_cast<int64_t>(e.ump()->ms_nindir);
    }
    void TearDown() override {
        if (root_ != nullptr) vput(root_);
        root_ = nullptr;
        if (e.mp != nullptr) { EXPECT_EQ(e.unmount(), 0); }
    }

    struct fs* fs() { return e.fs(); }
    kauth_cred_t cred() { return kauth_cred_get(); }

    // A new regular file as a create leaves it, locked and referenced.
    struct vnode* newfile() {
        struct vnode* vp = nullptr;
        EXPECT_EQ(ffs_valloc(root_, IFREG | 0644, cred(), &vp), 0);
        if (vp == nullptr) return nullptr;
        struct inode* ip = VTOI(vp);
        ip->i_mode = IFREG | 0644;
        DIP_ASSIGN(ip, mode, ip->i_mode);
        ip->i_nlink = 1;
        DIP_ASSIGN(ip, nlink, 1);
        vp->v_type = VREG;
        ip->i_flag |= IN_ACCESS | IN_CHANGE | IN_UPDATE;
        return vp;
    }
    void setsize(struct vnode* vp, uint64_t size) {
        VTOI(vp)->i_size = size;
        DIP_ASSIGN(VTOI(vp), size, size);
        uvm_vnp_setsize(vp, static_cast<int64_t>(size));
    }
    // Allocates whole blocks [from, to) of the file and sets its size to
    // their end.
    void blocks(struct vnode* vp, int64_t from, int64_t to) {
        for (int64_t lbn = from; lbn < to; lbn++) {
            ASSERT_EQ(ffs_balloc(vp, lbn * bs, bs, cred(), 0, nullptr), 0) << "block " << lbn;
            if (static_cast<uint64_t>((lbn + 1) * bs) > VTOI(vp)->i_size) setsize(vp, (lbn + 1) * bs);
        }
    }
    // Unlinked and released: inactivation frees it.
    void drop(struct vnode* vp) {
        VTOI(vp)->i_nlink = 0;
        DIP_ASSIGN(VTOI(vp), nlink, 0);
        vput(vp);
    }
    // Whole blocks until none is left; the number allocated.
    int64_t fill(struct vnode* vp) {
        for (int64_t lbn = 0;; lbn++) {
            const int error = ffs_balloc(vp, lbn * bs, bs, cred(), 0, nullptr);
            if (error == ENOSPC) return lbn;
            EXPECT_EQ(error, 0);
            if (error != 0) return lbn;
            setsize(vp, (lbn + 1) * bs);
        }
    }
    int64_t bmap(struct vnode* vp, int64_t lbn) {
        int64_t bn = 0;
        EXPECT_EQ(VOP_BMAP(vp, lbn, nullptr, &bn, nullptr), 0);
        return bn;
    }
    // The file (locked, so a sync passes it by) and everything else on disk.
    void flush(struct vnode* vp) {
        ASSERT_EQ(VOP_FSYNC(vp, cred(), FSYNC_WAIT, 0, 0), 0);
        ASSERT_EQ(e.sync(), 0);
    }
    // Whether the block holding the file's inode waits in the cache to be
    // written.
    bool inode_block_dirty(struct vnode* vp) {
        const int64_t blk = fsbtodb(fs(), ino_to_fsba(fs(), VTOI(vp)->i_number));
        mutex_enter(&bufcache_lock);
        struct buf* bp = incore(VTOI(vp)->i_devvp, blk);
        const bool dirty = bp != nullptr && (bp->b_oflags & BO_DELWRI) != 0;
        mutex_exit(&bufcache_lock);
        return dirty;
    }
    int64_t nbfree() { return fs()->fs_cstotal.cs_nbfree; }
    uint8_t* disk_frag(int64_t frag) { return e.disk().data() + fsbtodb(fs(), frag) * DEV_BSIZE; }
    // Entry i of an indirect block as it lies on the disk.
    int64_t disk_entry(int64_t frag, int i) {
        const uint8_t* p = disk_frag(frag);
        if (e.ump()->ms_fstype == UFS1) {
            int32_t v;
            memcpy(&v, p + 4 * i, 4);
            return v;
        }
        int64_t v;
        memcpy(&v, p + 8 * i, 8);
        return v;
    }
    // The dinode of the file as it lies on the disk.
    struct disk_inode {
        int64_t atime;
        uint64_t size;
        int64_t db[UFS_NDADDR];
        int64_t ib[UFS_NIADDR];
        uint16_t mode;
    };
    disk_inode on_disk(ino_t ino) {
        const uint8_t* blk = disk_frag(ino_to_fsba(fs(), ino));
        disk_inode d{};
        if (e.ump()->ms_fstype == UFS1) {
            struct ufs1_dinode u;
            memcpy(&u, blk + ino_to_fsbo(fs(), ino) * sizeof u, sizeof u);
            d.atime = u.di_atime;
            d.size = u.di_size;
            d.mode = u.di_mode;
            for (int i = 0; i < UFS_NDADDR; i++) d.db[i] = u.di_db[i];
            for (int i = 0; i < UFS_NIADDR; i++) d.ib[i] = u.di_ib[i];
        } else {
            struct ufs2_dinode u;
            memcpy(&u, blk + ino_to_fsbo(fs(), ino) * sizeof u, sizeof u);
            d.atime = u.di_atime;
            d.size = u.di_size;
            d.mode = u.di_mode;
            for (int i = 0; i < UFS_NDADDR; i++) d.db[i] = u.di_db[i];
            for (int i = 0; i < UFS_NIADDR; i++) d.ib[i] = u.di_ib[i];
        }
        return d;
    }
    // The n-th read (write) of the disk from now on fails with EIO once.
    void fail_read_at(int n) {
        e.dev().reads_since_arm = 0;
        e.dev().fail_read_at = n;
        e.dev().fail_error = EIO;
    }
    void fail_write_at(int n) {
        e.dev().writes_since_arm = 0;
        e.dev().fail_write_at = n;
        e.dev().fail_error = EIO;
    }
    // Truncated to nothing and dropped: the free space is free0 again and
    // the image checks clean.
    void free_all_and_check(struct vnode* vp, int64_t free0) {
        ASSERT_EQ(ffs_truncate(vp, 0, 0, cred()), 0);
        EXPECT_EQ(DIP(VTOI(vp), blocks), 0);
        drop(vp);
        ASSERT_EQ(e.sync(), 0);
        EXPECT_EQ(nbfree(), free0);
        expect_checked();
    }
    void expect_checked() {
        if (root_ != nullptr) vput(root_);
        root_ = nullptr;
        ASSERT_EQ(e.unmount(), 0);
        const int rc = e.check();
        if (rc != -1) { EXPECT_EQ(rc, 0) << e.check_output; }
    }

    ffs_test::env e;
    struct vnode* root_ = nullptr;
    int bs = 0;
    int64_t nindir = 0;
};

TEST_P(FfsBlocks, SparseWriteAllocatesTheChainAndTheBlockOnly) {
    struct vnode* vp = newfile();
    ASSERT_NE(vp, nullptr);
    struct inode* ip = VTOI(vp);
    e.log_io(true);
    ASSERT_EQ(ffs_balloc(vp, 20 * bs, bs, cred(), 0, nullptr), 0);
    setsize(vp, 21 * static_cast<uint64_t>(bs));
    const int64_t ib = ufs_ib(ip, 0);
    ASSERT_NE(ib, 0);
    for (int i = 0; i < UFS_NDADDR; i++) EXPECT_EQ(ufs_db(ip, i), 0) << i;
    EXPECT_EQ(ufs_ib(ip, 1), 0);
    EXPECT_EQ(DIP(ip, blocks), 2 * bs / DEV_BSIZE);

    // The new indirect block reached the disk zeroed before anything
    // pointed to it; the entry for block 20 is not there yet.
    bool written = false;
    for (const ramdisk::io& io : e.dev().log)
        if (io.write && io.blkno == fsbtodb(fs(), ib) && io.bcount == bs) written = true;
    EXPECT_TRUE(written);
    for (int i = 0; i < nindir; i++) EXPECT_EQ(disk_entry(ib, i), 0) << i;

    EXPECT_EQ(bmap(vp, 5), -1);
    EXPECT_EQ(bmap(vp, 19), -1);
    EXPECT_EQ(bmap(vp, 21), -1);
    const int reads = e.dev().reads;
    EXPECT_EQ(bmap(vp, 12 + nindir), -1) << "no double indirect block";
    EXPECT_EQ(e.dev().reads, reads) << "a missing indirect block is not read";
    const int64_t b20 = bmap(vp, 20);
    ASSERT_GT(b20, 0);
    EXPECT_EQ(bmap(vp, -12), fsbtodb(fs(), ib));

    // The chain already exists: B_METAONLY hands back the indirect block
    // and allocates nothing.
    struct buf* bp = nullptr;
    ASSERT_EQ(ffs_balloc(vp, 25 * bs, bs, cred(), B_METAONLY, &bp), 0);
    ASSERT_NE(bp, nullptr);
    EXPECT_EQ(bp->b_lblkno, -12);
    brelse(bp, 0);
    EXPECT_EQ(DIP(ip, blocks), 2 * bs / DEV_BSIZE);
    EXPECT_EQ(bmap(vp, 25), -1);

    ASSERT_EQ(VOP_FSYNC(vp, cred(), FSYNC_WAIT, 0, 0), 0);
    EXPECT_EQ(fsbtodb(fs(), disk_entry(ib, 20 - 12)), b20);
    drop(vp);
    expect_checked();
}

TEST_P(FfsBlocks, FragmentTailGrowsThenBecomesAWholeBlock) {
    struct vnode* vp = newfile();
    ASSERT_NE(vp, nullptr);
    struct inode* ip = VTOI(vp);
    const int fsize = fs()->fs_fsize;

    ASSERT_EQ(ffs_balloc(vp, 0, 1, cred(), 0, nullptr), 0);
    EXPECT_NE(ufs_db(ip, 0), 0);
    EXPECT_EQ(DIP(ip, blocks), fsize / DEV_BSIZE) << "one fragment";
    setsize(vp, 1);
    ASSERT_EQ(ffs_balloc(vp, 3000, 1, cred(), 0, nullptr), 0);
    EXPECT_EQ(DIP(ip, blocks), fragroundup(fs(), 3001) / DEV_BSIZE);
    setsize(vp, 3001);

    // A file whose last block is block 2, a fragment run: writing block
    // 12 first makes block 2 whole.
    struct vnode* vp2 = newfile();
    ASSERT_NE(vp2, nullptr);
    struct inode* ip2 = VTOI(vp2);
    ASSERT_EQ(ffs_balloc(vp2, 2 * bs, 100, cred(), 0, nullptr), 0);
    EXPECT_EQ(DIP(ip2, blocks), fsize / DEV_BSIZE);
    setsize(vp2, 2 * bs + 100);
    ASSERT_EQ(ffs_balloc(vp2, 12 * bs, bs, cred(), 0, nullptr), 0);
    EXPECT_EQ(ip2->i_size, static_cast<uint64_t>(3 * bs));
    EXPECT_EQ(DIP(ip2, size), 3 * bs);
    EXPECT_EQ(DIP(ip2, blocks), 3 * bs / DEV_BSIZE) << "block 2, the indirect block, block 12";
    setsize(vp2, 13 * bs);

    drop(vp);
    drop(vp2);
    expect_checked();
}

// A block under the double indirect block needs three new blocks; the
// call fails after two of them and must give both back.
TEST_P(FfsBlocks, FailureHalfWayGivesBackEveryNewBlock) {
    struct fail_case {
        const char* what;
        int error;
    } cases[] = {
        {"the data block finds no space", ENOSPC},
        {"the new single indirect block cannot be written", EIO},
    };
    for (const fail_case& c : cases) {
        SCOPED_TRACE(c.what);
        struct vnode* filler = nullptr;
        if (c.error == ENOSPC) {
            filler = newfile();
            ASSERT_NE(filler, nullptr);
            const int64_t n = fill(filler);
            ASSERT_GT(n, 14);
            ASSERT_LT(n, 12 + nindir) << "the image is too big for this test";
            ASSERT_EQ(ffs_truncate(filler, (n - 2) * bs, 0, cred()), 0);
            ASSERT_EQ(nbfree(), 2);
        }
        struct vnode* vp = newfile();
        ASSERT_NE(vp, nullptr);
        struct inode* ip = VTOI(vp);
        const int64_t before = nbfree();
        if (c.error == EIO) ramdisk::fail_write(0, 2, EIO);
        EXPECT_EQ(ffs_balloc(vp, (12 + nindir) * bs, bs, cred(), 0, nullptr), c.error);
        ramdisk::fail_write(0, 0);
        EXPECT_EQ(ufs_ib(ip, 1), 0);
        EXPECT_EQ(DIP(ip, blocks), 0);
        EXPECT_EQ(nbfree(), before);
        EXPECT_EQ(bmap(vp, 12 + nindir), -1);
        drop(vp);
        if (filler != nullptr) drop(filler);
        ASSERT_EQ(e.sync(), 0);
    }
    expect_checked();
}

TEST_P(FfsBlocks, InactivationFreesAnUnlinkedFile) {
    const int64_t free0 = nbfree();
    const int64_t ifree0 = fs()->fs_cstotal.cs_nifree;
    struct vnode* vp = newfile();
    ASSERT_NE(vp, nullptr);
    const ino_t ino = VTOI(vp)->i_number;
    blocks(vp, 0, 3);
    blocks(vp, 20, 21);
    EXPECT_LT(nbfree(), free0);
    drop(vp);
    EXPECT_EQ(nbfree(), free0);
    EXPECT_EQ(fs()->fs_cstotal.cs_nifree, ifree0);
    ASSERT_EQ(e.sync(), 0);
    const disk_inode d = on_disk(ino);
    EXPECT_EQ(d.mode, 0);
    EXPECT_EQ(d.size, 0u);
    for (int i = 0; i < UFS_NIADDR; i++) EXPECT_EQ(d.ib[i], 0);
    expect_checked();
}

TEST_P(FfsBlocks, StaleSnapshotFileFreesOnlyItsOwnBlocks) {
    const int64_t free0 = nbfree();
    struct vnode* vp = newfile();
    ASSERT_NE(vp, nullptr);
    struct inode* ip = VTOI(vp);
    blocks(vp, 2, 3);
    // A snapshot's markers: "not copied" and "a snapshot's own block".
    DIP_ASSIGN(ip, db[0], 1);
    DIP_ASSIGN(ip, db[1], 2);
    ip->i_flags |= 0x00200000;
    DIP_ASSIGN(ip, flags, ip->i_flags);
    setsize(vp, 3 * static_cast<uint64_t>(bs));
    ASSERT_EQ(ffs_truncate(vp, 0, 0, cred()), 0);
    EXPECT_EQ(ip->i_flags & 0x00200000, 0u) << "a plain file now";
    EXPECT_EQ(ufs_db(ip, 0), 0);
    EXPECT_EQ(ufs_db(ip, 1), 0);
    EXPECT_EQ(DIP(ip, blocks), 0);
    EXPECT_EQ(nbfree(), free0) << "only the file's own block came back";
    drop(vp);
    expect_checked();
}

TEST_P(FfsBlocks, AccessTimeAloneIsWrittenOnlyAtClose) {
    struct vnode* vp = newfile();
    ASSERT_NE(vp, nullptr);
    struct inode* ip = VTOI(vp);
    flush(vp);
    ASSERT_FALSE(inode_block_dirty(vp));
    const struct timespec t = {1234567, 0};
    ip->i_flag |= IN_ACCESS;
    ASSERT_EQ(ffs_update(vp, &t, nullptr, 0), 0);
    EXPECT_FALSE(inode_block_dirty(vp)) << "an access time alone waits for the close";
    EXPECT_NE(ip->i_flag & IN_ACCESSED, 0u);
    ASSERT_EQ(ffs_update(vp, nullptr, nullptr, UPDATE_CLOSE), 0);
    EXPECT_TRUE(inode_block_dirty(vp));
    EXPECT_EQ(ip->i_flag & (IN_ACCESSED | IN_MODIFIED), 0u);
    flush(vp);
    EXPECT_EQ(on_disk(ip->i_number).atime, 1234567);
    drop(vp);
    expect_checked();
}

// A pointer beyond the file system (a damaged image) is reported and
// never followed, allocated over or freed.
TEST_P(FfsBlocks, DamagedPointersGiveEio) {
    struct vnode* vp = newfile();
    ASSERT_NE(vp, nullptr);
    struct inode* ip = VTOI(vp);
    blocks(vp, 0, 1);
    const int64_t free0 = nbfree();
    DIP_ASSIGN(ip, db[3], fs()->fs_size + 5);
    setsize(vp, 4 * static_cast<uint64_t>(bs));
    int64_t bn = 0;
    EXPECT_EQ(VOP_BMAP(vp, 3, nullptr, &bn, nullptr), EIO);
    EXPECT_EQ(ffs_balloc(vp, 3 * bs, bs, cred(), 0, nullptr), EIO);
    EXPECT_EQ(ffs_truncate(vp, 0, 0, cred()), EIO);
    EXPECT_EQ(ufs_db(ip, 3), 0);
    EXPECT_EQ(ufs_db(ip, 0), 0);
    EXPECT_EQ(nbfree(), free0 + 1) << "only block 0 was the file's";
    drop(vp);
    expect_checked();
}

TEST_P(FfsBlocks, TruncationWritesTheCutInodeBeforeFreeing) {
    struct cut_case {
        const char* what;
        int64_t nblocks;  // whole blocks from 0
        int64_t length;   // new size in bytes
    };
    const cut_case cases[] = {
        {"three blocks to one byte", 3, 1},
        {"one block to one byte: only fragments go", 1, 1},
        {"into the double indirect range, to zero", 12 + nindir + 3, 0},
        {"double indirect range to the single one", 12 + nindir + 3, 13 * int64_t{bs} + 5},
    };
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t free0 = nbfree();
        struct vnode* vp = newfile();
        ASSERT_NE(vp, nullptr);
        struct inode* ip = VTOI(vp);
        // Sparse in the middle: only what the case needs, and the ends.
        blocks(vp, 0, c.nblocks < 14 ? c.nblocks : 14);
        if (c.nblocks > 14) blocks(vp, c.nblocks - 2, c.nblocks);
        flush(vp);

        e.log_io(true);
        ASSERT_EQ(ffs_truncate(vp, c.length, 0, cred()), 0);
        const int64_t isec = fsbtodb(fs(), ino_to_fsba(fs(), ip->i_number));
        size_t at = SIZE_MAX;
        const auto& log = e.dev().log;
        for (size_t i = 0; i < log.size() && at == SIZE_MAX; i++)
            if (log[i].write && log[i].blkno <= isec && isec < log[i].blkno + log[i].bcount / DEV_BSIZE) at = i;
        ASSERT_NE(at, SIZE_MAX) << "the cut inode was not written at once";
        for (size_t i = 0; i < at; i++)
            for (uint32_t cg = 0; cg < static_cast<uint32_t>(fs()->fs_ncg); cg++)
                EXPECT_FALSE(log[i].write && log[i].blkno == fsbtodb(fs(), cgtod(fs(), cg)))
                    << "group " << cg << " written before the inode";

        const disk_inode d = on_disk(ip->i_number);
        EXPECT_EQ(d.size, static_cast<uint64_t>(c.length));
        const int64_t last = lblkno(fs(), c.length + bs - 1) - 1;
        for (int i = 0; i < UFS_NDADDR; i++) {
            if (i > last) { EXPECT_EQ(d.db[i], 0) << "direct " << i; }
            EXPECT_EQ(d.db[i], ufs_db(ip, i)) << "direct " << i;
        }
        for (int i = 0; i < UFS_NIADDR; i++) EXPECT_EQ(d.ib[i], ufs_ib(ip, i)) << "indirect " << i;
        EXPECT_EQ(ufs_ib(ip, 1), 0);
        if (c.length == 0) {
            EXPECT_EQ(ufs_ib(ip, 0), 0);
            EXPECT_EQ(DIP(ip, blocks), 0);
            EXPECT_EQ(nbfree(), free0);
        }
        drop(vp);
        ASSERT_EQ(e.sync(), 0);
        EXPECT_EQ(nbfree(), free0);
    }
    expect_checked();
}


// An indirect block that cannot be read fails the truncation before
// anything is cut: the inode on the disk, its block count and the free
// space stay as they were, and a later truncation frees everything.  Each
// read from the first on fails in turn, the tree's blocks read from the
// disk (out of the cache) each time.
TEST_P(FfsBlocks, AnUnreadableIndirectBlockFailsTheTruncationWithTheTreeKept) {
    struct vnode* vp = newfile();
    ASSERT_NE(vp, nullptr);
    struct inode* ip = VTOI(vp);
    const int64_t free0 = nbfree();
    const int64_t nblocks = 12 + nindir + 3;  // single and double indirect trees
    blocks(vp, 0, 2);
    blocks(vp, 12, 14);
    blocks(vp, nblocks - 2, nblocks);
    flush(vp);
    const disk_inode before = on_disk(ip->i_number);
    const int64_t blocks_before = DIP(ip, blocks);
    const int64_t free_before = nbfree();
    int failed = 0;
    for (int n = 1; n <= 8; n++) {
        SCOPED_TRACE(n);
        ASSERT_EQ(vinvalbuf(vp, V_SAVE, cred(), curlwp, false, 0), 0);
        fail_read_at(n);
        const int error = ffs_truncate(vp, 0, 0, cred());
        const bool hit = e.dev().fail_read_at == 0;
        e.dev().fail_read_at = 0;
        if (!hit) {
            // Fewer reads than n: the truncation went through.
            EXPECT_EQ(error, 0);
            break;
        }
        failed++;
        EXPECT_EQ(error, EIO);
        ASSERT_EQ(e.sync(), 0);
        const disk_inode d = on_disk(ip->i_number);
        EXPECT_EQ(d.size, before.size);
        for (int i = 0; i < UFS_NIADDR; i++) EXPECT_EQ(d.ib[i], before.ib[i]) << "indirect " << i;
        for (int i = 0; i < UFS_NDADDR; i++) EXPECT_EQ(d.db[i], before.db[i]) << "direct " << i;
        EXPECT_EQ(ip->i_size, before.size);
        EXPECT_EQ(DIP(ip, blocks), blocks_before);
        EXPECT_EQ(nbfree(), free_before);
    }
    // The double indirect block, its one child and the single one.
    EXPECT_GE(failed, 3);
    free_all_and_check(vp, free0);
}

// A partly kept indirect block whose cut cannot be written still names its
// children on the disk: they stay allocated and counted, and a later
// truncation frees them once.
TEST_P(FfsBlocks, AFailedWriteOfACutIndirectBlockKeepsItsChildren) {
    struct vnode* vp = newfile();
    ASSERT_NE(vp, nullptr);
    struct inode* ip = VTOI(vp);
    const int64_t free0 = nbfree();
    blocks(vp, 0, 12 + 5);
    flush(vp);
    const int64_t ib = ufs_ib(ip, 0);
    const int64_t blocks_before = DIP(ip, blocks);
    const int64_t free_before = nbfree();
    // Block 12 is kept: the write of the cut indirect block is the first.
    fail_write_at(1);
    EXPECT_EQ(ffs_truncate(vp, 13 * int64_t{bs}, 0, cred()), EIO);
    EXPECT_EQ(e.dev().fail_write_at, 0) << "the cut was not written";
    e.dev().fail_write_at = 0;
    EXPECT_EQ(nbfree(), free_before);
    EXPECT_EQ(DIP(ip, blocks), blocks_before);
    for (int i = 1; i < 5; i++) EXPECT_NE(disk_entry(ib, i), 0) << "entry " << i;
    ASSERT_EQ(vinvalbuf(vp, V_SAVE, cred(), curlwp, false, 0), 0);
    free_all_and_check(vp, free0);
}

// An indirect block that fails its read in the middle of a walk frees
// nothing under it and is not freed itself; the file system is marked for
// a check.  The walk over the double indirect tree is run on its own, with
// the inode still naming it, so the tree must come out whole.
TEST_P(FfsBlocks, AWalkThatCannotReadAChildKeepsItAndMarksTheFileSystem) {
    struct vnode* vp = newfile();
    ASSERT_NE(vp, nullptr);
    struct inode* ip = VTOI(vp);
    const int64_t free0 = nbfree();
    const int64_t nblocks = 12 + nindir + 3;
    blocks(vp, nblocks - 2, nblocks);
    flush(vp);
    const int64_t free_before = nbfree();
    ASSERT_EQ(vinvalbuf(vp, V_SAVE, cred(), curlwp, false, 0), 0);
    // The double indirect block is read first, its one child second.
    fail_read_at(2);
    int64_t count = -1;
    const int64_t dbl = ufs_ib(ip, 1);
    ASSERT_NE(dbl, 0);
    EXPECT_EQ(ffs_indirtrunc(ip, -UFS_NDADDR - nindir - 1, fsbtodb(fs(), dbl), -1, 2, &count), EIO);
    EXPECT_EQ(e.dev().fail_read_at, 0) << "the child was not read";
    e.dev().fail_read_at = 0;
    EXPECT_EQ(count, 0);
    EXPECT_EQ(nbfree(), free_before);
    EXPECT_EQ(fs()->fs_clean & (FS_ISCLEAN | FS_WASCLEAN), 0);
    free_all_and_check(vp, free0);
}

// An unlinked file whose tree cannot be read at its last release is not
// freed: a free inode still naming blocks would leak them, or hand them to
// the next file made on it.  The file keeps its inode and its tree, the
// file system is marked for a check, and a release once the disk reads
// again frees it all.
TEST_P(FfsBlocks, AnUnlinkedFileWhoseTreeCannotBeReadKeepsItsInode) {
    const int64_t free0 = nbfree();
    const int64_t ifree0 = fs()->fs_cstotal.cs_nifree;
    struct vnode* vp = newfile();
    ASSERT_NE(vp, nullptr);
    struct inode* ip = VTOI(vp);
    const ino_t ino = ip->i_number;
    blocks(vp, 0, 2);
    blocks(vp, 12, 14);
    flush(vp);
    const int64_t ib = ufs_ib(ip, 0);
    const int64_t free_before = nbfree();
    ASSERT_EQ(vinvalbuf(vp, V_SAVE, cred(), curlwp, false, 0), 0);
    fail_read_at(1);
    drop(vp);
    EXPECT_EQ(e.dev().fail_read_at, 0) << "the tree was not read";
    e.dev().fail_read_at = 0;
    ASSERT_EQ(e.sync(), 0);
    EXPECT_EQ(nbfree(), free_before);
    ASSERT_EQ(fs()->fs_cstotal.cs_nifree, ifree0 - 1) << "the inode was freed with its tree";
    EXPECT_EQ(fs()->fs_clean & (FS_ISCLEAN | FS_WASCLEAN), 0);
    const disk_inode d = on_disk(ino);
    EXPECT_NE(d.mode, 0);
    EXPECT_EQ(d.ib[0], ib);

    ASSERT_EQ(ufs_vget(e.mp, ino, &vp), 0);  // locked
    vput(vp);
    ASSERT_EQ(e.sync(), 0);
    EXPECT_EQ(nbfree(), free0);
    EXPECT_EQ(fs()->fs_cstotal.cs_nifree, ifree0);
    expect_checked();
}

TEST_P(FfsBlocks, ShrinkingToAnUnalignedLengthZeroesTheRestOfTheBlock) {
    struct vnode* vp = newfile();
    ASSERT_NE(vp, nullptr);
    struct inode* ip = VTOI(vp);
    blocks(vp, 0, 1);
    flush(vp);
    // Old contents on the disk under the file's only block, not cached.
    const int64_t b0 = ufs_db(ip, 0);
    memset(disk_frag(b0), 0xab, bs);

    ASSERT_EQ(ffs_truncate(vp, 100, 0, cred()), 0);
    mutex_enter(vp->v_interlock);
    ASSERT_EQ(VOP_PUTPAGES(vp, 0, 0, PGO_ALLPAGES | PGO_CLEANIT | PGO_SYNCIO), 0);
    const uint8_t* p = disk_frag(ufs_db(ip, 0));
    for (int i = 0; i < 100; i++) ASSERT_EQ(p[i], 0xab) << i;
    for (int i = 100; i < fs()->fs_fsize; i++) ASSERT_EQ(p[i], 0) << "byte " << i << " kept old data";
    EXPECT_EQ(DIP(ip, blocks), fs()->fs_fsize / DEV_BSIZE);
    drop(vp);
    expect_checked();
}


TEST_P(FfsBlocks, FailedRangeAllocationLeavesThePagesAsTheyWere) {
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "no space" : "space");
        struct vnode* filler = nullptr;
        if (full) {
            filler = newfile();
            ASSERT_NE(filler, nullptr);
            fill(filler);
        }
        struct vnode* vp = newfile();
        ASSERT_NE(vp, nullptr);
        const off_t off = 12 * static_cast<off_t>(bs);
        EXPECT_EQ(ufs_balloc_range(vp, off, bs, cred(), 0), full ? ENOSPC : 0);
        int seen = 0;
        mutex_enter(vp->v_interlock);
        for (off_t o = off; o < off + bs; o += PAGE_SIZE) {
            struct vm_page* pg = uvm_pagelookup(&vp->v_uobj, static_cast<voff_t>(o));
            if (pg == nullptr) continue;
            seen++;
            EXPECT_EQ((pg->flags & PG_BUSY) != 0, false);
            if (full) {
                EXPECT_NE(pg->flags & PG_CLEAN, 0) << "page at " << o << " became dirty";
                EXPECT_NE(pg->flags & PG_RDONLY, 0) << "page at " << o << " became writable";
            } else {
                EXPECT_EQ(pg->flags & PG_CLEAN, 0) << "page at " << o;
                EXPECT_EQ(pg->flags & PG_RDONLY, 0) << "page at " << o;
            }
        }
        mutex_exit(vp->v_interlock);
        EXPECT_EQ(seen, bs / PAGE_SIZE > 1 ? bs / PAGE_SIZE : 1) << "every page of the block was busied";
        if (!full) setsize(vp, static_cast<uint64_t>(off + bs));
        drop(vp);
        if (filler != nullptr) drop(filler);
        ASSERT_EQ(e.sync(), 0);
    }
    expect_checked();
}



TEST_P(FfsBlocks, GrowingBySizeAllocatesOnlyTheLastBlock) {
    struct vnode* vp = newfile();
    ASSERT_NE(vp, nullptr);
    struct inode* ip = VTOI(vp);
    ASSERT_EQ(ffs_balloc(vp, 0, 100, cred(), 0, nullptr), 0);
    setsize(vp, 100);
    const int64_t mib = 1 << 20;
    ASSERT_EQ(ffs_truncate(vp, mib, 0, cred()), 0);
    EXPECT_EQ(ip->i_size, static_cast<uint64_t>(mib));
    EXPECT_EQ(vp->v_size, mib);
    const int64_t last = (mib - 1) / bs;
    // Block 0 became whole; the last block and its indirect block exist;
    // everything between is a hole.
    EXPECT_EQ(DIP(ip, blocks), 3 * bs / DEV_BSIZE);
    EXPECT_GT(bmap(vp, 0), 0);
    EXPECT_GT(bmap(vp, last), 0);
    for (int64_t lbn : {int64_t{1}, int64_t{11}, int64_t{12}, last - 1}) EXPECT_EQ(bmap(vp, lbn), -1) << lbn;
    drop(vp);
    expect_checked();
}

TEST_P(FfsBlocks, ShortSymlinkTruncationClearsItsText) {
    struct vnode* vp = newfile();
    ASSERT_NE(vp, nullptr);
    struct inode* ip = VTOI(vp);
    ip->i_mode = IFLNK | 0755;
    DIP_ASSIGN(ip, mode, ip->i_mode);
    vp->v_type = VLNK;
    const char text[] = "short/target";
    uint8_t* area = I_IS_UFS1(ip) ? reinterpret_cast<uint8_t*>(ip->i_din.ffs1_din->di_db)
                                  : reinterpret_cast<uint8_t*>(ip->i_din.ffs2_din->di_db);
    memcpy(area, text, sizeof text - 1);
    setsize(vp, sizeof text - 1);
    ASSERT_EQ(ffs_truncate(vp, 0, 0, cred()), 0);
    EXPECT_EQ(ip->i_size, 0u);
    for (size_t i = 0; i < sizeof text - 1; i++) EXPECT_EQ(area[i], 0) << i;
    drop(vp);
    expect_checked();
}

TEST_P(FfsBlocks, AnExistingBlockIsReadBackOnlyWithClrbuf) {
    struct vnode* vp = newfile();
    ASSERT_NE(vp, nullptr);
    blocks(vp, 12, 13);
    const int64_t sec = bmap(vp, 12);
    ASSERT_GT(sec, 0);
    memset(e.disk().data() + sec * DEV_BSIZE, 0x5c, bs);
    struct case_ {
        const char* what;
        int flags;
        uint8_t want;
    } cases[] = {{"B_CLRBUF reads the old contents", B_CLRBUF, 0x5c}, {"without it the buffer is zeroed", 0, 0}};
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        struct buf* bp = nullptr;
        ASSERT_EQ(ffs_balloc(vp, 12 * bs, bs, cred(), c.flags, &bp), 0);
        ASSERT_NE(bp, nullptr);
        EXPECT_EQ(bp->b_bcount, bs);
        const uint8_t* p = static_cast<const uint8_t*>(bp->b_data);
        EXPECT_EQ(p[0], c.want);
        EXPECT_EQ(p[bs - 1], c.want);
        brelse(bp, BC_INVAL);
    }
    EXPECT_EQ(DIP(VTOI(vp), blocks), 2 * bs / DEV_BSIZE) << "nothing new allocated";
    drop(vp);
    expect_checked();
}

// The run reported for a block counts exactly the following blocks that
// lie next to each other on the disk, at most a 64 KiB transfer.
TEST_P(FfsBlocks, RunsMatchTheLayoutUnderAnIndirectBlock) {
    struct vnode* vp = newfile();
    ASSERT_NE(vp, nullptr);
    blocks(vp, 0, 30);
    const int maxrun = 65536 / bs - 1;
    const int64_t per = bs / DEV_BSIZE;
    for (int64_t lbn : {int64_t{0}, int64_t{8}, int64_t{11}, int64_t{12}, int64_t{20}, int64_t{29}}) {
        SCOPED_TRACE(lbn);
        int64_t bn = 0;
        int run = -1;
        ASSERT_EQ(VOP_BMAP(vp, lbn, nullptr, &bn, &run), 0);
        int want = 0;
        const int64_t end = lbn < 12 ? 12 : 30;  // runs never cross into the next pointer array
        while (want < maxrun && lbn + want + 1 < end && bmap(vp, lbn + want + 1) == bn + (want + 1) * per) want++;
        EXPECT_EQ(run, want);
        if (lbn == 0 || lbn == 12) { EXPECT_GT(run, 0) << "the allocator lays a new file out in a row"; }
    }
    drop(vp);
    expect_checked();
}

INSTANTIATE_TEST_SUITE_P(Layouts, FfsBlocks, ::testing::Values("ufs2", "ufs1"));

}  // namespace
