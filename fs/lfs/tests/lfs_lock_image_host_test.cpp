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
#include <vector>

#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/tests/lfs_host_env.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/mount.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/uio.h"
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

// A drive with a volatile cache loses any write since its last flush, so a
// checkpoint's superblocks must follow a flush of the log they name even
// when the caller never asked for the cache to be flushed.
TEST(LfsLockImage, CheckpointFlushesTheDriveCacheBeforeItsSuperblocks) {
    lfs_test::env e;
    ASSERT_EQ(e.mount_image("v2-8k1k"), 0);
    ASSERT_EQ(e.create("tmp/flushed", std::string(20000, 'f')), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("tmp/flushed", &vp), 0);
    const int syncs = e.dev().cache_syncs;
    const uint64_t primary0 = serial_of(e, false);
    ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE | LK_RETRY), 0);
    EXPECT_EQ(VOP_FSYNC(vp, kauth_cred_get(), FSYNC_WAIT, 0, 0), 0);
    VOP_UNLOCK(vp);
    vrele(vp);
    EXPECT_GT(serial_of(e, false), primary0);
    EXPECT_GE(e.dev().cache_syncs - syncs, 1);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check("--roll-forward"), 0) << e.tool_output;
}

bool has_row(const std::vector<fsimg_test::row>& rows, const std::string& path) {
    for (const auto& r : rows)
        if (r.path == path) return true;
    return false;
}

// The fsync of a file still new to its directory writes the file, the
// directory and the checkpoint's ifile blocks in one partial segment.
TEST(LfsLockImage, FsyncOfANewFileWritesOnePartialSegment) {
    lfs_test::env e;
    ASSERT_EQ(e.mount_image("v2-8k1k"), 0);
    const int dostats = lfs_dostats;
    lfs_dostats = 1;
    ASSERT_EQ(e.sync(), 0);
    ASSERT_EQ(e.create("tmp/fresh", std::string(40000, 'n')), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("tmp/fresh", &vp), 0);
    const uint32_t before = psegs_written();
    ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE | LK_RETRY), 0);
    EXPECT_EQ(VOP_FSYNC(vp, kauth_cred_get(), FSYNC_WAIT, 0, 0), 0);
    VOP_UNLOCK(vp);
    const uint32_t psegs = psegs_written() - before;
    lfs_dostats = dostats;
    vrele(vp);
    EXPECT_EQ(psegs, 1u) << "the checkpoint took a partial segment of its own";
    std::vector<fsimg_test::row> rows;
    ASSERT_EQ(e.checked_tree(&rows), 0) << e.tool_output;
    EXPECT_TRUE(has_row(rows, "/tmp/fresh")) << e.tool_output;
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check("--roll-forward"), 0) << e.tool_output;
}

// A file fsynced after its directory moved must be found under the new
// name in the checkpoint the fsync waited for, whether the file had
// changes of its own to write or none at all.
class LfsFsyncAfterRename : public ::testing::TestWithParam<bool> {};

TEST_P(LfsFsyncAfterRename, CheckpointCarriesTheRenameOfTheFilesDirectory) {
    const bool rewritten = GetParam();
    lfs_test::env e;
    ASSERT_EQ(e.mount_image("v2-8k1k"), 0);
    for (const char* d : {"/mnt/a", "/mnt/a/b", "/mnt/a/b/e", "/mnt/c"})
        ASSERT_EQ(do_sys_mkdir(d, 0755, UIO_SYSSPACE), 0) << d;
    ASSERT_EQ(e.create("a/b/e/z", std::string(3000, 'z')), 0);
    // The first sync leaves the file marked modified (it sits on the
    // syncer's list); the second one leaves it with nothing to write.
    ASSERT_EQ(e.sync(), 0);
    ASSERT_EQ(e.sync(), 0);
    if (rewritten) {
        ASSERT_EQ(e.write("a/b/e/z", 0, std::string(3000, 'y')), 0);
    }
    ASSERT_EQ(do_sys_rename("/mnt/a/b/e", "/mnt/c/e", UIO_SYSSPACE, 0), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("c/e/z", &vp), 0);
    ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE | LK_RETRY), 0);
    EXPECT_EQ(VOP_FSYNC(vp, kauth_cred_get(), FSYNC_WAIT, 0, 0), 0);
    VOP_UNLOCK(vp);
    vrele(vp);
    // The disk as a power cut would leave it now, with the mount still up.
    std::vector<fsimg_test::row> rows;
    ASSERT_EQ(e.checked_tree(&rows), 0) << e.tool_output;
    EXPECT_TRUE(has_row(rows, "/c/e/z")) << e.tool_output;
    EXPECT_FALSE(has_row(rows, "/a/b/e")) << e.tool_output;
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check(), 0) << e.tool_output;
}

INSTANTIATE_TEST_SUITE_P(Lfs, LfsFsyncAfterRename, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "FileRewritten" : "FileClean"; });

}  // namespace
