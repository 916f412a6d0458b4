// Truncation of a file on a journaled mount goes in steps of one indirect
// block's range from the end, each in a transaction of its own.  This
// program has a journal engine of its own (counted transactions, refused
// on request), so it links the inode code without the file system's
// journal stand-ins.

#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

namespace {

// A file of a journaled UFS2 mount with 8 KiB blocks and 1024 pointers per
// indirect block; only what the stepwise truncation reads.
struct file_fixture {
    struct mount mnt {};
    struct vnode vn {};
    struct inode ino {};
    struct ufs_mount_state ms {};
    struct ufs2_dinode din {};

    file_fixture() {
        ms.ms_fstype = UFS2;
        ms.ms_nindir = 1024;
        ms.ms_lognindir = 10;
        mnt.mnt_stat.f_iosize = 8192;
        vn.v_mount = &mnt;
        vn.v_data = &ino;
        ino.i_mstate = &ms;
        ino.i_din.ffs2_din = &din;
        ino.i_vnode = &vn;
    }
};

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
// Snapshots are not linked into this program and none is truncated here.
extern "C" void ffs_snapremove(struct vnode*) {}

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
        file_fixture f;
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

}  // namespace
