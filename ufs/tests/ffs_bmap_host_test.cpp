// Block mapping of UFS files: the numbering of indirect blocks and the
// chains leading to a block, checked against the closed formulas of the
// layout; runs of consecutive blocks over the direct pointers; damaged
// pointers.  These use a hand-made inode and need no disk.

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <vector>

#include <machine/timespec.h>

#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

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

// ---- truncation in journal-sized steps ----

struct journal_log {
    int begins = 0, ends = 0, open = 0;
    int fail_begin_at = 0;  // 1-based; 0: never
    int fail_truncate_at = 0;
    std::vector<uint64_t> lengths;  // each truncation asked for
    std::vector<int> open_at;       // transactions open at each
} jlog;

int recording_truncate(struct vnode* vp, off_t length, int, kauth_cred_t) {
    jlog.lengths.push_back(static_cast<uint64_t>(length));
    jlog.open_at.push_back(jlog.open);
    if (static_cast<int>(jlog.lengths.size()) == jlog.fail_truncate_at) return EIO;
    VTOI(vp)->i_size = static_cast<uint64_t>(length);
    return 0;
}

const struct ufs_ops recording_ops = {nullptr, nullptr, recording_truncate, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The journal engine as the stepwise truncation sees it: counted
// transactions, refused on request.
extern "C" int wapbl_begin(struct wapbl*, const char*, int) {
    if (++jlog.begins == jlog.fail_begin_at) return ENOSPC;
    jlog.open++;
    return 0;
}
extern "C" void wapbl_end(struct wapbl*) {
    jlog.ends++;
    jlog.open--;
}

namespace {

TEST(FfsTruncate, JournaledTruncationGoesInIndirectRangeSteps) {
    constexpr uint64_t K = 1024, M = 1024 * 1024;
    constexpr uint64_t base = 12 * 8 * K, incr = 8 * M;  // 8 KiB blocks, 1024 pointers
    std::vector<uint64_t> gig_steps;
    for (uint64_t k = 127; k >= 1; k--) gig_steps.push_back(base + k * incr);
    gig_steps.push_back(0);
    struct step_case {
        const char* what;
        bool journaled;
        uint64_t size, newsize;
        int fail_begin_at, fail_truncate_at;
        int error;
        std::vector<uint64_t> lengths;
    };
    const step_case cases[] = {
        {"1 GiB to 0 in 8 MiB steps from the end", true, 1024 * M, 0, 0, 0, 0, gig_steps},
        {"within one indirect range: one step", true, base + 20 * M, base + 15 * M, 0, 0, 0, {base + 15 * M}},
        {"just over one range above the target", true, base + 23 * M + 1, base + 15 * M, 0, 0, 0,
         {base + 16 * M, base + 15 * M}},
        {"small file: one step", true, 40 * K, 0, 0, 0, 0, {0}},
        {"no journal: one step", false, 1024 * M, 0, 0, 0, 0, {0}},
        {"a failed step ends the walk", true, 1024 * M, 0, 0, 2, EIO, {base + 127 * incr, base + 126 * incr}},
        {"no transaction to start", true, 1024 * M, 0, 1, 0, ENOSPC, {}},
        {"no transaction between steps", true, 1024 * M, 0, 3, 0, ENOSPC, {base + 127 * incr, base + 126 * incr}},
    };
    for (const step_case& c : cases) {
        SCOPED_TRACE(c.what);
        file_fixture f(1024, 8192);
        int journal_dummy;
        f.mnt.mnt_wapbl = c.journaled ? reinterpret_cast<struct wapbl*>(&journal_dummy) : nullptr;
        f.ms.ms_ops = &recording_ops;
        f.ino.i_size = c.size;
        jlog = journal_log{};
        jlog.fail_begin_at = c.fail_begin_at;
        jlog.fail_truncate_at = c.fail_truncate_at;
        EXPECT_EQ(ufs_truncate(&f.vn, c.newsize, nullptr), c.error);
        EXPECT_EQ(jlog.lengths, c.lengths);
        for (size_t i = 0; i < jlog.open_at.size(); i++)
            EXPECT_EQ(jlog.open_at[i], c.journaled ? 1 : 0) << "step " << i << " in its own transaction";
        EXPECT_EQ(jlog.open, 0) << "every transaction opened is closed";
    }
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

}  // namespace
