// Rename on mounted images through the system call's path: names and
// link counts after each kind of move, the refusals, and failed writes
// that must leave every link count as it was.  The independent checker
// reads the image after each case.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sys/errno.h"
#include "sys/namei.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/vnode.h"
#include "ufs/tests/ffs_host_env.h"
#include "ufs/tests/ramdisk.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufsmount.h"

namespace {

// Runs a table of renames, each on a newly loaded and mounted image, and compares what paths name
// afterwards with inode numbers and link counts recorded before. A row gives the two paths, the
// expected error and, path by path, whose earlier inode must now be found there. The first test
// records, arms a write failure if the row has one, renames, compares, then unmounts and consults
// the checker. The second test damages a directory itself, in the in-core inode or on the
// unmounted disk, and expects EIO with the names and counts unchanged.
struct node {
    int error;
    uint64_t ino;
    int nlink;
};

// Copies the numbers out before the reference is dropped, so a result can be kept across later
// renames. The count is that of the in-core inode, not of the disk. A failed lookup returns its
// errno with a zero inode number and count.
node stat_of(const std::string& path) {
    struct vnode* vp = nullptr;
    const int error = namei_simple_kernel(path.c_str(), NSM_NOFOLLOW_NOEMULROOT, &vp);
    if (error != 0) return {error, 0, 0};
    const node n = {0, uint64_t(VTOI(vp)->i_number), int(VTOI(vp)->i_nlink)};
    vrele(vp);
    return n;
}

// What a path names after the rename.
struct expect {
    const char* path;
    const char* was;  // the path whose inode it must be (before), or null: gone
    int nlink_delta;  // against the link count that inode had before
};

struct rename_row {
    const char* what;
    const char* from;
    const char* to;
    // Zero also makes the test look up the target first, to follow the file that the rename
    // replaces.
    int error;
    std::vector<expect> after;
    int fail_write = 0;  // the n-th device write fails
};

// Each of these must exist in the image, since the test stops at the first one it cannot look up.
// A path used as the earlier inode in a row must be listed here, or before.at throws.
const std::vector<std::string> kWatched = {
    "/mnt/tree",      "/mnt/tree/f1",   "/mnt/tree/f2", "/mnt/tree/e1", "/mnt/tree/a",
    "/mnt/tree/a/b",  "/mnt/tree/a/e2", "/mnt/tree/a/g", "/mnt/tree/a/b/c",
};

// The deltas follow the ".." entries. Moving a/b to b2 takes one link from a (-1) and gives one to
// tree (+1). Moving a/e2 over e1 also gives tree a "..", but the removed e1 takes one away, so
// tree stays at 0. Replacing within one parent only loses the ".." of the removed directory, hence
// -1.
const std::vector<rename_row>& rows() {
    static const std::vector<rename_row> r = {
        {"file over file", "/mnt/tree/f1", "/mnt/tree/f2", 0,
         {{"/mnt/tree/f2", "/mnt/tree/f1", 0}, {"/mnt/tree/f1", nullptr, 0}, {"/mnt/tree", "/mnt/tree", 0}}},
        {"file to a longer name in the same directory", "/mnt/tree/f1",
         "/mnt/tree/f1-now-under-a-much-longer-name-than-before", 0,
         {{"/mnt/tree/f1-now-under-a-much-longer-name-than-before", "/mnt/tree/f1", 0},
          {"/mnt/tree/f1", nullptr, 0},
          {"/mnt/tree/f2", "/mnt/tree/f2", 0}}},
        {"file into another directory", "/mnt/tree/f1", "/mnt/tree/a/b/f1", 0,
         {{"/mnt/tree/a/b/f1", "/mnt/tree/f1", 0}, {"/mnt/tree/f1", nullptr, 0}}},
        {"directory over an empty directory of another parent", "/mnt/tree/a/e2", "/mnt/tree/e1", 0,
         {{"/mnt/tree/e1", "/mnt/tree/a/e2", 0},
          {"/mnt/tree/e1/..", "/mnt/tree", 0},
          {"/mnt/tree/a/e2", nullptr, 0},
          {"/mnt/tree", "/mnt/tree", 0},
          {"/mnt/tree/a", "/mnt/tree/a", -1}}},
        {"directory over an empty directory of the same parent", "/mnt/tree/a/b", "/mnt/tree/a/e2", 0,
         {{"/mnt/tree/a/e2", "/mnt/tree/a/b", 0},
          {"/mnt/tree/a/e2/c", "/mnt/tree/a/b/c", 0},
          {"/mnt/tree/a/b", nullptr, 0},
          {"/mnt/tree/a", "/mnt/tree/a", -1}}},
        {"directory to another parent", "/mnt/tree/a/b", "/mnt/tree/b2", 0,
         {{"/mnt/tree/b2", "/mnt/tree/a/b", 0},
          {"/mnt/tree/b2/..", "/mnt/tree", 1},
          {"/mnt/tree/b2/c/..", "/mnt/tree/a/b", 0},
          {"/mnt/tree/a/b", nullptr, 0},
          {"/mnt/tree/a", "/mnt/tree/a", -1}}},
        {"directory into its own subtree", "/mnt/tree/a", "/mnt/tree/a/b/c/a", EINVAL,
         {{"/mnt/tree/a", "/mnt/tree/a", 0}, {"/mnt/tree/a/b/c", "/mnt/tree/a/b/c", 0}}},
        {"directory below itself, onto a file", "/mnt/tree", "/mnt/tree/a/g", EINVAL,
         {{"/mnt/tree/a", "/mnt/tree/a", 0}, {"/mnt/tree/a/g", "/mnt/tree/a/g", 0}}},
        {"directory over a directory that is not empty", "/mnt/tree/e1", "/mnt/tree/a", ENOTEMPTY,
         {{"/mnt/tree/e1", "/mnt/tree/e1", 0}, {"/mnt/tree/a", "/mnt/tree/a", 0}}},
        {"file over a directory", "/mnt/tree/f1", "/mnt/tree/e1", EISDIR,
         {{"/mnt/tree/f1", "/mnt/tree/f1", 0}, {"/mnt/tree/e1", "/mnt/tree/e1", 0}}},
        {"directory over a file", "/mnt/tree/e1", "/mnt/tree/f1", ENOTDIR,
         {{"/mnt/tree/f1", "/mnt/tree/f1", 0}, {"/mnt/tree/e1", "/mnt/tree/e1", 0}}},
        {"failed write while entering a file's new name", "/mnt/tree/f1", "/mnt/tree/f3", EIO,
         {{"/mnt/tree/f1", "/mnt/tree/f1", 0}, {"/mnt/tree/f3", nullptr, 0}, {"/mnt/tree", "/mnt/tree", 0}},
         1},
        {"failed write while moving a directory to another parent", "/mnt/tree/a/b", "/mnt/tree/b2", EIO,
         {{"/mnt/tree/a/b", "/mnt/tree/a/b", 0},
          {"/mnt/tree/b2", nullptr, 0},
          {"/mnt/tree", "/mnt/tree", 0},
          {"/mnt/tree/a", "/mnt/tree/a", 0}},
         1},
    };
    return r;
}

TEST(UfsRename, MovesNamesAndKeepsLinkCounts) {
    for (const char* flavour : {"ufsdir2", "ufsdir1old"}) {
        for (const rename_row& r : rows()) {
            SCOPED_TRACE(std::string(flavour) + ": " + r.what);
            // Built anew for each row, because the renames of an earlier row would have changed
            // the paths this one starts from.
            ffs_test::env e;
            const std::string img = ffs_test::image(flavour);
            if (img.empty()) GTEST_SKIP() << "image not built";
            ASSERT_EQ(e.load(img), 0);
            ASSERT_EQ(e.mount(), 0);
            std::map<std::string, node> before;
            for (const std::string& p : kWatched) {
                before[p] = stat_of(p);
                ASSERT_EQ(before[p].error, 0) << p;
            }
            // Armed only after the mount and the lookups above, so that their writes, if any, do
            // not use up the count.
            if (r.fail_write != 0) ramdisk::fail_write(0, r.fail_write);
            // The file a replacing rename takes the last name of.
            struct vnode* replaced = nullptr;
            // The reference keeps the replaced vnode in core after its name is gone, so its count
            // can still be read. If the target name is new, the pointer stays null and the check
            // below is passed over.
            if (r.error == 0) (void)namei_simple_kernel(r.to, NSM_NOFOLLOW_NOEMULROOT, &replaced);
            EXPECT_EQ(do_sys_rename(r.from, r.to, UIO_SYSSPACE, 0), r.error);
            if (replaced != nullptr) {
                // Zero holds for an empty directory too: it loses both its name and its own "."
                // link.
                EXPECT_EQ(VTOI(replaced)->i_nlink, 0) << "the replaced file keeps a link";
                vrele(replaced);
            }
            // Turned off before the unmount, whose writes have to succeed for the checker to find
            // a complete image.
            ramdisk::fail_write(0, 0);
            for (const expect& x : r.after) {
                SCOPED_TRACE(x.path);
                const node now = stat_of(x.path);
                if (x.was == nullptr) {
                    EXPECT_EQ(now.error, ENOENT);
                    continue;
                }
                ASSERT_EQ(now.error, 0);
                // With a delta of -1, a directory that had 4 links must now show 3.
                const node& then = before.at(x.was);
                EXPECT_EQ(now.ino, then.ino);
                EXPECT_EQ(now.nlink, then.nlink + x.nlink_delta);
            }
            ASSERT_EQ(e.unmount(), 0);
            const int rc = e.check();
            if (rc != -1) {
                EXPECT_EQ(rc, 0) << e.check_output;
            }
        }
    }
}

// A directory that is not what an empty directory or a movable one must
// be is reported and the rename fails before anything is written.
TEST(UfsRename, RefusesDamagedDirectories) {
    const std::string img = ffs_test::image("ufsdir2");
    if (img.empty()) GTEST_SKIP() << "image not built";
    {
        // An "empty" target directory with a third link.
        ffs_test::env e;
        ASSERT_EQ(e.load(img), 0);
        ASSERT_EQ(e.mount(), 0);
        struct vnode* tvp = nullptr;
        ASSERT_EQ(namei_simple_kernel("/mnt/tree/e1", NSM_NOFOLLOW_NOEMULROOT, &tvp), 0);
        struct inode* tip = VTOI(tvp);
        // One link from its name and one from its own "."; a third would have to come from a
        // subdirectory, which an empty directory does not have.
        ASSERT_EQ(tip->i_nlink, 2);
        tip->i_nlink = 3;
        const node src = stat_of("/mnt/tree/a/e2");
        const node parent = stat_of("/mnt/tree/a");
        EXPECT_EQ(do_sys_rename("/mnt/tree/a/e2", "/mnt/tree/e1", UIO_SYSSPACE, 0), EIO);
        EXPECT_NE(ffs_test::console().find("hard-linked directory"), std::string::npos);
        // Put back before the unmount, so that the count raised for the test is not what the
        // checker gets to see.
        tip->i_nlink = 2;
        EXPECT_EQ(stat_of("/mnt/tree/e1").ino, tip->i_number);
        EXPECT_EQ(stat_of("/mnt/tree/a/e2").nlink, src.nlink);
        EXPECT_EQ(stat_of("/mnt/tree/a").nlink, parent.nlink);
        vrele(tvp);
        ASSERT_EQ(e.unmount(), 0);
        const int rc = e.check();
        if (rc != -1) {
            EXPECT_EQ(rc, 0) << e.check_output;
        }
    }
    {
        // A directory to be moved whose second entry is not "..".
        ffs_test::env e;
        ASSERT_EQ(e.load(img), 0);
        ASSERT_EQ(e.mount(), 0);
        struct vnode* bvp = nullptr;
        ASSERT_EQ(namei_simple_kernel("/mnt/tree/a/b", NSM_NOFOLLOW_NOEMULROOT, &bvp), 0);
        int64_t bn = 0;
        (void)vn_lock(bvp, LK_EXCLUSIVE | LK_RETRY);
        // Asked while the image is still mounted, since the block map is reached through the
        // inode; the answer is used after the unmount.
        ASSERT_EQ(VOP_BMAP(bvp, 0, nullptr, &bn, nullptr), 0);
        (void)VOP_UNLOCK(bvp);
        vrele(bvp);
        // The disk is edited while unmounted, so the next mount reads the changed bytes and no
        // cached block hides them.
        ASSERT_EQ(e.unmount(), 0);
        // The block number counts 512-byte units and the "." entry fills the first 12 bytes. For
        // block 100 the second entry starts at byte 51212, and its name 8 bytes further on.
        uint8_t* dotdot = e.disk().data() + bn * 512 + 12;
        ASSERT_EQ(dotdot[8], '.');
        ASSERT_EQ(dotdot[9], '.');
        // Only the second character changes, so the entry keeps a sound record length and name
        // length and fails on its name alone.
        dotdot[9] = 'x';
        ASSERT_EQ(e.mount(), 0);
        const node tree = stat_of("/mnt/tree");
        const node a = stat_of("/mnt/tree/a");
        const node b = stat_of("/mnt/tree/a/b");
        EXPECT_EQ(do_sys_rename("/mnt/tree/a/b", "/mnt/tree/b2", UIO_SYSSPACE, 0), EIO);
        EXPECT_EQ(stat_of("/mnt/tree/b2").error, ENOENT);
        EXPECT_EQ(stat_of("/mnt/tree/a/b").ino, b.ino);
        EXPECT_EQ(stat_of("/mnt/tree/a/b").nlink, b.nlink);
        EXPECT_EQ(stat_of("/mnt/tree/a").nlink, a.nlink);
        EXPECT_EQ(stat_of("/mnt/tree").nlink, tree.nlink);
        ASSERT_EQ(e.unmount(), 0);
    }
}

}  // namespace
