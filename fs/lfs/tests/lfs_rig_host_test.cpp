// Every built log-structured image of version 2 reads, through the checker, as the
// tree its manifest gives; mounted through the real mount call it walks
// as that tree (sizes, types, every file's SHA-256), a read-only mount
// leaves the disk as it was, and a writable mount, files written through
// the kernel and an unmount leave a log the checker finds clean holding
// the tree the mount showed.  A version-1 image reads the same way but
// mounts only read-only.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fs/lfs/tests/lfs_host_env.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/mount.h"

namespace {

// A mount or writer that waits forever fails the case instead of holding
// the run: each case runs in a process of its own under ctest.
class Watchdog : public ::testing::Environment {
public:
    void SetUp() override {
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::seconds(240));
            fprintf(stderr, "lfs rig: the case did not end within 240 s (a wait nothing ends)\n");
            _exit(1);
        }).detach();
    }
};
const ::testing::Environment* const kWatchdog = ::testing::AddGlobalTestEnvironment(new Watchdog);

const char* const kImages[] = {"v2-8k1k", "v2-8k1k-fill60", "v2-4k-64k", "v2-seg0-2"};

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

class LfsRig : public ::testing::TestWithParam<const char*> {};

TEST_P(LfsRig, CheckerReadsTheManifestTree) {
    lfs_test::env e;
    ASSERT_FALSE(lfs_test::image(GetParam()).empty()) << "image not built";
    ASSERT_EQ(e.load_image(GetParam()), 0);
    EXPECT_EQ(e.check("--expect " + fsimg_test::quoted(lfs_test::tree(GetParam()))), 0) << e.tool_output;
}

TEST_P(LfsRig, ReadOnlyMountWalksTheTreeAndWritesNothing) {
    lfs_test::env e;
    ASSERT_EQ(e.load_image(GetParam()), 0);
    const std::vector<uint8_t> before = e.disk();
    ASSERT_EQ(e.mount(MNT_RDONLY), 0) << ffs_test::console();
    EXPECT_EQ(e.tree_diff(lfs_test::tree(GetParam())), "");
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_TRUE(e.disk() == before) << "a read-only mount changed the disk";
}

// The writes cover a fragment tail, a file reaching the single indirect
// block and a rewrite in the middle of an existing file's indirect range.
TEST_P(LfsRig, WrittenFilesLeaveACleanLogOfTheMountedTree) {
    lfs_test::env e;
    ASSERT_EQ(e.mount_image(GetParam()), 0) << ffs_test::console();
    EXPECT_EQ(e.tree_diff(lfs_test::tree(GetParam())), "");
    ASSERT_EQ(e.create("tmp/tail", pattern(1500, 1)), 0);
    ASSERT_EQ(e.create("etc/indirect", pattern(13 * 8192 + 700, 2)), 0);
    ASSERT_EQ(e.write("bin/big", 100000, pattern(20000, 3)), 0);
    ASSERT_EQ(e.sync(), 0);
    std::vector<fsimg_test::row> mounted;
    ASSERT_EQ(e.walk(&mounted), 0);
    ASSERT_EQ(e.unmount(), 0);
    std::vector<fsimg_test::row> checked;
    EXPECT_EQ(e.checked_tree(&checked), 0) << e.tool_output;
    EXPECT_EQ(fsimg_test::listing_diff(mounted, checked), "");
    // Nothing past the checkpoint the unmount wrote may be taken as valid.
    EXPECT_EQ(e.check("--roll-forward"), 0) << e.tool_output;
    EXPECT_TRUE(e.keep_written(std::string("rig-") + GetParam(), mounted));
}

INSTANTIATE_TEST_SUITE_P(Images, LfsRig, ::testing::ValuesIn(kImages),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string n = info.param;
                             for (char& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

// Version 1 mounts only read-only: a writable mount and an update to
// writable give EROFS and leave the disk as it was.
TEST(LfsRigVersion1, ReadOnlyAloneAndTheTreeReads) {
    lfs_test::env e;
    ASSERT_EQ(e.load_image("v1-8k1k"), 0) << "image not built";
    EXPECT_EQ(e.check("--expect " + fsimg_test::quoted(lfs_test::tree("v1-8k1k"))), 0) << e.tool_output;
    const std::vector<uint8_t> before = e.disk();
    EXPECT_EQ(e.mount(), EROFS);
    ASSERT_EQ(e.mount(MNT_RDONLY), 0) << ffs_test::console();
    EXPECT_EQ(e.tree_diff(lfs_test::tree("v1-8k1k")), "");
    EXPECT_EQ(e.update(0), EROFS);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_TRUE(e.disk() == before) << "a read-only mount changed the disk";
}

// Search rights below /home (0750, owner 1000, group 100): root passes as
// the superuser model lets it, the owner reads its own file, a stranger is
// refused.
TEST(LfsRigAccess, AClosedDirectoryIsSearchedByRootAndItsOwnerOnly) {
    lfs_test::env e;
    ASSERT_EQ(e.mount_image("v2-8k1k", MNT_RDONLY), 0) << ffs_test::console();
    std::string s;
    EXPECT_EQ(e.read("home/user/notes", &s), 0);
    EXPECT_EQ(s, "line one\nline two\n");
    {
        kauth_test::acting_as owner(1000);
        s.clear();
        EXPECT_EQ(e.read("home/user/notes", &s), 0);
        EXPECT_EQ(s, "line one\nline two\n");
    }
    {
        kauth_test::acting_as stranger(2000);
        EXPECT_EQ(e.read("home/user/notes", &s), EACCES);
    }
    ASSERT_EQ(e.unmount(), 0);
}

// A field edited in both superblock copies keeps each copy's checksum
// right (the checker still finds the image clean), and the fields the
// mount must refuse make both the mount and the checker refuse it.
TEST(LfsRigSuperblock, EditedFieldsKeepTheirChecksums) {
    lfs_test::env e;
    ASSERT_EQ(e.load_image("v2-8k1k"), 0) << "image not built";
    ASSERT_TRUE(e.sb_set(84, 4, 12));  // min_free_pct
    uint64_t primary = 0, alternate = 0;
    ASSERT_TRUE(e.sb_get(84, 4, &primary));
    ASSERT_TRUE(e.sb_get(84, 4, &alternate, true));
    EXPECT_EQ(primary, 12u);
    EXPECT_EQ(alternate, 12u);
    EXPECT_EQ(e.check(), 0) << e.tool_output;
    struct misfit {
        const char* what;
        uint32_t off;
        uint64_t value;
    };
    const misfit rows[] = {{"version 3", 4, 3}, {"block size 511", 20, 511}, {"inode format 1", 360, 1}};
    for (const misfit& m : rows) {
        SCOPED_TRACE(m.what);
        ASSERT_EQ(e.load_image("v2-8k1k"), 0);
        ASSERT_TRUE(e.sb_set(m.off, 4, m.value));
        EXPECT_EQ(e.mount(MNT_RDONLY), EINVAL);
        EXPECT_EQ(e.check(), 2) << e.tool_output;
    }
}

// The builder run by a test: a geometry the build-time images lack.
TEST(LfsRigBuild, SixtyFourKiBBlocksMountAndWalk) {
    lfs_test::env e;
    ASSERT_EQ(e.build("--bsize 65536 --fsize 8192 --segsize 1M --segments 16"), 0) << e.tool_output;
    ASSERT_EQ(e.check(), 0) << e.tool_output;
    ASSERT_EQ(e.mount(MNT_RDONLY), 0) << ffs_test::console();
    // Same manifest as every build-time image, so the same listing.
    EXPECT_EQ(e.tree_diff(lfs_test::tree("v2-8k1k")), "");
    ASSERT_EQ(e.unmount(), 0);
}

// A writable mount needs buffer memory for nine blocks: at the bound the
// mount goes ahead, a word below it gives EFBIG, and a read-only mount
// does not ask.
TEST(LfsRigBuild, BufferMemoryBoundOfWritableMounts) {
    lfs_test::env e;
    ASSERT_EQ(e.build("--bsize 65536 --fsize 8192 --segsize 1M --segments 16"), 0) << e.tool_output;
    const unsigned long bound = lfs_test::buffer_memory_for(65536);
    const unsigned long low = bufmem_lowater, high = bufmem_hiwater;
    lfs_test::set_buffer_memory(bound);
    EXPECT_EQ(e.mount(), 0) << ffs_test::console();
    if (e.mp != nullptr) {
        EXPECT_EQ(e.unmount(), 0);
    }
    lfs_test::set_buffer_memory(bound - 4);
    EXPECT_EQ(e.mount(), EFBIG);
    EXPECT_EQ(e.mount(MNT_RDONLY), 0);
    if (e.mp != nullptr) {
        EXPECT_EQ(e.unmount(), 0);
    }
    bufmem_lowater = low;
    bufmem_hiwater = high;
}

}  // namespace
