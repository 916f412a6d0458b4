// The allocator on mounted images from the host builder: blocks,
// fragments and inodes taken and given back through the mounted file
// system; after the unmount the independent checker must find maps,
// free-run sums, cluster sums, group counts, summaries and totals in
// agreement.  (The discard queue is tested over the recording device of
// ffs_alloc_host_test.cpp: this RAM disk's driver has no discard entry.)

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/tests/ffs_host_env.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufsmount.h"

namespace {

class FfsAllocImage : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        path = ffs_test::image(GetParam());
        if (path.empty()) GTEST_SKIP() << "image " << GetParam() << " was not built";
        ASSERT_EQ(e.load(path), 0);
    }

    // Takes space of every shape for the root directory's inode and gives
    // it all back, leaving the inode's block count as it was.
    void churn() {
        struct vnode* rvp = e.root();
        ASSERT_NE(rvp, nullptr);
        struct inode* rip = VTOI(rvp);
        struct fs* fs = e.fs();
        struct ufs_mount_state* ump = e.ump();
        kauth_cred_t cred = kauth_cred_get();
        const uint64_t blocks = DIP(rip, blocks);
        std::vector<std::pair<ufs_daddr_t, int>> got;
        for (int size : {fs->fs_bsize, fs->fs_fsize, 3 * fs->fs_fsize, fs->fs_bsize, 2 * fs->fs_fsize}) {
            ufs_daddr_t bno = 0;
            mutex_enter(&ump->ms_lock);
            ASSERT_EQ(ffs_alloc(rip, 0, 0, size, 0, cred, &bno), 0);
            ASSERT_GT(bno, 0);
            ASSERT_LT(bno, fs->fs_size);
            got.emplace_back(bno, size);
        }
        // Blocks in the order a truncation gives them back: from the end.
        for (auto it = got.rbegin(); it != got.rend(); ++it) ffs_blkfree(fs, ump->ms_devvp, it->first, it->second, rip->i_number);
        DIP_ASSIGN(rip, blocks, blocks);

        // An inode taken and given back.
        struct vnode* vp = nullptr;
        ASSERT_EQ(ffs_valloc(rvp, IFREG | 0644, cred, &vp), 0);
        ASSERT_NE(vp, nullptr);
        const ino_t ino = VTOI(vp)->i_number;
        EXPECT_FALSE(ffs_checkfreefile(fs, ump->ms_devvp, ino));
        ASSERT_EQ(ffs_vfree(vp, ino, IFREG | 0644), 0);
        EXPECT_TRUE(ffs_checkfreefile(fs, ump->ms_devvp, ino));
        vput(vp);
        vput(rvp);
    }

    ffs_test::env e;
    std::string path;
};

TEST_P(FfsAllocImage, SpaceAndInodesComeBackConsistently) {
    ASSERT_EQ(e.mount(), 0);
    churn();
    ASSERT_EQ(e.unmount(), 0);
    const int status = e.check();
    if (status < 0) GTEST_SKIP() << "no checker";
    EXPECT_EQ(status, 0) << e.check_output;
}

INSTANTIATE_TEST_SUITE_P(Images, FfsAllocImage, ::testing::Values("ufs2", "ufs1", "ufs1old"));

}  // namespace
