// The segment lock's release on a mounted builder image: the mount does
// not roll the log forward, so an fsync that returns must have both
// superblock copies on the disk naming the checkpoint that holds the file.
#include <gtest/gtest.h>

#include <stddef.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/tests/lfs_host_env.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace {

// A wait nothing ends fails the run instead of holding it.
class Watchdog : public ::testing::Environment {
public:
    void SetUp() override {
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::seconds(120));
            fprintf(stderr, "lfs lock image: the case did not end within 120 s\n");
            _exit(1);
        }).detach();
    }
};
const ::testing::Environment* const kWatchdog = ::testing::AddGlobalTestEnvironment(new Watchdog);

uint64_t serial_of(lfs_test::env& e, bool alternate) {
    uint64_t v = 0;
    EXPECT_TRUE(e.sb_get(offsetof(struct lfs_superblock, serial), 8, &v, alternate));
    return v;
}

TEST(LfsLockImage, FsyncReturnsWithBothSuperblocksOnDisk) {
    lfs_test::env e;
    ASSERT_EQ(e.mount_image("v2-8k1k"), 0);
    const uint64_t primary0 = serial_of(e, false);
    const uint64_t alternate0 = serial_of(e, true);
    ASSERT_EQ(e.create("tmp/synced", std::string(20000, 's')), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("tmp/synced", &vp), 0);
    ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE | LK_RETRY), 0);
    EXPECT_EQ(VOP_FSYNC(vp, kauth_cred_get(), FSYNC_WAIT, 0, 0), 0);
    VOP_UNLOCK(vp);
    vrele(vp);
    // Both copies were rewritten by checkpoints after the file's blocks.
    const uint64_t primary = serial_of(e, false);
    const uint64_t alternate = serial_of(e, true);
    EXPECT_GT(primary, primary0);
    EXPECT_GT(alternate, alternate0);
    ASSERT_EQ(e.unmount(), 0);
    // The log the checkpoints leave is whole, and nothing past them counts.
    EXPECT_EQ(e.check("--roll-forward"), 0) << e.tool_output;
}

uint32_t psegs_written() {
    mutex_enter(&lfs_lock);
    const uint32_t n = lfs_stats.psegwrites;
    mutex_exit(&lfs_lock);
    return n;
}

// An fsync of a file that is no directory operation any more writes its
// pages in one partial segment; its inode goes with the checkpoint, in the
// checkpoint's own partial segment, not in a third one.
TEST(LfsLockImage, FsyncOfARewrittenFileWritesTwoPartialSegments) {
    lfs_test::env e;
    ASSERT_EQ(e.mount_image("v2-8k1k"), 0);
    ASSERT_EQ(e.create("tmp/again", std::string(40000, 'a')), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("tmp/again", &vp), 0);
    ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE | LK_RETRY), 0);
    EXPECT_EQ(VOP_FSYNC(vp, kauth_cred_get(), FSYNC_WAIT, 0, 0), 0);
    VOP_UNLOCK(vp);
    ASSERT_EQ(e.write("tmp/again", 0, std::string(40000, 'b')), 0);
    const int dostats = lfs_dostats;
    lfs_dostats = 1;
    const uint32_t before = psegs_written();
    ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE | LK_RETRY), 0);
    EXPECT_EQ(VOP_FSYNC(vp, kauth_cred_get(), FSYNC_WAIT, 0, 0), 0);
    VOP_UNLOCK(vp);
    const uint32_t psegs = psegs_written() - before;
    lfs_dostats = dostats;
    vrele(vp);
    EXPECT_GE(psegs, 1u);
    EXPECT_LE(psegs, 2u) << "the inode took a partial segment of its own";
    std::string back;
    ASSERT_EQ(e.read("tmp/again", &back), 0);
    EXPECT_EQ(back, std::string(40000, 'b'));
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check("--roll-forward"), 0) << e.tool_output;
}

}  // namespace
