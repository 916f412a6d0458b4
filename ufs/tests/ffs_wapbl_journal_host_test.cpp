// Journaled mounts with the journal engine itself, on the host RAM disk
// (ufs/tests/ffs_host_env.h): files written through a journal, the
// unmounted image held against the independent checker, a large unlink
// through the smallest log, and a disk left by a run cut short replayed
// at the next mount.  Without an engine in the build (a journaled mount
// refused with EOPNOTSUPP) the tests are skipped.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/vnode.h"
#include "sys/wapbl.h"
#include "ufs/ffs/fs.h"
#include "ufs/tests/ffs_host_env.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufsmount.h"

namespace {

constexpr size_t kSbLoc = 65536;
constexpr size_t MiB = 1024 * 1024;

const struct fs* disk_fs(const std::vector<uint8_t>& disk) {
    return reinterpret_cast<const struct fs*>(disk.data() + kSbLoc);
}

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 4096) & 0xff);
    return s;
}

class FfsJournal : public ::testing::Test {
protected:
    ffs_test::env e;

    int saved_bufpages = 0;

    // The journal sizes its limits by the buffer cache's target, which the
    // host's cache (no buffer map of its own) would compute as nothing.
    void SetUp() override {
        ffs_test::env_up();
        saved_bufpages = bufpages;
        bufpages = 256;
    }
    void TearDown() override { bufpages = saved_bufpages; }

    // The flavour's image with room bytes after it, loaded.
    bool load(const std::string& flavour, size_t room) {
        std::vector<uint8_t> img;
        const std::string path = ffs_test::image(flavour);
        if (path.empty() || !ffs_test::read_file(path, &img)) return false;
        img.resize(img.size() + room, 0);
        e.load_bytes(img);
        return true;
    }
};

#define MOUNT_LOG_OR_SKIP(env)                                                      \
    do {                                                                            \
        const int merr = (env).mount(MNT_LOG);                                      \
        if (merr == EOPNOTSUPP) GTEST_SKIP() << "no journal engine in this build";  \
        ASSERT_EQ(merr, 0) << ffs_test::console();                                  \
    } while (0)

TEST_F(FfsJournal, WrittenThroughTheJournalTheImageChecksClean) {
    struct place_case {
        const char* what;
        size_t room;
        uint8_t location;
    };
    const place_case cases[] = {
        {"end of partition", MiB, 1},
        {"journal file", 0, 2},
    };
    for (const place_case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!load("ufs2", c.room)) GTEST_SKIP() << "test image not built";
        MOUNT_LOG_OR_SKIP(e);
        ASSERT_EQ(e.fs()->fs_journal_location, c.location);
        const std::string a = pattern(3000, 1), b = pattern(40 * 1024, 2);
        ASSERT_EQ(e.create("a", a), 0);
        ASSERT_EQ(do_sys_mkdir("/mnt/d", 0755, UIO_SYSSPACE), 0);
        ASSERT_EQ(e.create("d/b", b), 0);
        ASSERT_EQ(e.sync(), 0);
        ASSERT_EQ(e.unmount(), 0);
        EXPECT_EQ(disk_fs(e.disk())->fs_flags & FS_DOWAPBL, 0u);
        EXPECT_EQ(e.check(), 0) << e.check_output;

        MOUNT_LOG_OR_SKIP(e);
        std::string got;
        ASSERT_EQ(e.read("a", &got), 0);
        EXPECT_TRUE(got == a);
        ASSERT_EQ(e.read("d/b", &got), 0);
        EXPECT_TRUE(got == b);
        ASSERT_EQ(do_sys_unlink("/mnt/a", UIO_SYSSPACE), 0);
        ASSERT_EQ(e.unmount(), 0);
        EXPECT_EQ(e.check(), 0) << e.check_output;
    }
}

// Freeing a large file goes in transactions bounded by one indirect
// block's range, so even a 1 MiB log takes it.
TEST_F(FfsJournal, SmallestLogTakesALargeUnlink) {
    // A 12 MiB file from the builder, and 1 MiB of room for the log.
    if (!load("wapbllarge", 0)) GTEST_SKIP() << "test image not built";
    MOUNT_LOG_OR_SKIP(e);
    ASSERT_EQ(e.fs()->fs_journal_location, 1);
    ASSERT_EQ(e.fs()->fs_journallocs[1] * e.fs()->fs_journallocs[2], MiB) << "the smallest log";
    const int64_t nbfree = e.fs()->fs_cstotal.cs_nbfree;
    ASSERT_EQ(do_sys_unlink("/mnt/big", UIO_SYSSPACE), 0);
    ASSERT_EQ(e.sync(), 0);
    EXPECT_GE(e.fs()->fs_cstotal.cs_nbfree, nbfree + static_cast<int64_t>(12 * MiB / 8192));
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check(), 0) << e.check_output;
}

// The disk as a run cut short left it: the superblock asks for a replay
// and the log holds what the home locations may not.  The next mount
// replays it.
TEST_F(FfsJournal, DiskOfARunCutShortIsReplayed) {
    if (!load("ufs2", MiB)) GTEST_SKIP() << "test image not built";
    MOUNT_LOG_OR_SKIP(e);
    const std::string data = pattern(20 * 1024, 4);
    ASSERT_EQ(e.create("kept", data), 0);
    ASSERT_EQ(do_sys_mkdir("/mnt/dir", 0755, UIO_SYSSPACE), 0);
    ASSERT_EQ(e.sync(), 0);
    const std::vector<uint8_t> cut = e.disk();
    ASSERT_NE(disk_fs(cut)->fs_flags & FS_DOWAPBL, 0u) << "a running journal is flagged on disk";

    ffs_test::env other(1);
    other.load_bytes(cut);
    (void)ffs_test::console();
    ASSERT_EQ(other.mount(), 0);
    EXPECT_NE(ffs_test::console().find(": replaying log to disk\n"), std::string::npos);
    std::string got;
    ASSERT_EQ(other.read("kept", &got), 0);
    EXPECT_TRUE(got == data);
    ASSERT_EQ(other.unmount(), 0);
    EXPECT_EQ(disk_fs(other.disk())->fs_flags & FS_DOWAPBL, 0u);
    EXPECT_EQ(other.check(), 0) << other.check_output;
    ASSERT_EQ(e.unmount(), 0);
}

// An unlinked file whose indirect block cannot be read at its last release
// stays allocated for the check the superblock now asks for; the journal
// lets it go, so the unmount is not held off by it.
TEST_F(FfsJournal, AnUnlinkedFileThatCannotBeFreedDoesNotHoldOffTheUnmount) {
    if (!load("ufs2", MiB)) GTEST_SKIP() << "test image not built";
    MOUNT_LOG_OR_SKIP(e);
    ASSERT_EQ(e.create("big", pattern(14 * 8192, 6)), 0);  // past the direct blocks
    ASSERT_EQ(e.unmount(), 0);
    MOUNT_LOG_OR_SKIP(e);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("big", &vp), 0);
    ASSERT_NE(ufs_ib(VTOI(vp), 0), 0);
    ASSERT_EQ(do_sys_unlink("/mnt/big", UIO_SYSSPACE), 0);
    // A change still to be written: writing it later must not list the
    // file again.
    VTOI(vp)->i_flag |= IN_CHANGE;
    // The indirect block is not in the cache after the new mount: the
    // truncation's first read is its own.
    e.dev().reads_since_arm = 0;
    e.dev().fail_read_at = 1;
    e.dev().fail_error = EIO;
    vrele(vp);
    EXPECT_EQ(e.dev().fail_read_at, 0) << "the indirect block was not read";
    e.dev().fail_read_at = 0;
    EXPECT_NE(ffs_test::console().find("unlinked file not freed (error 5)"), std::string::npos);
    ASSERT_EQ(e.sync(), 0);
    ASSERT_EQ(e.unmount(), 0) << "the file is still listed in the journal";
    EXPECT_EQ(disk_fs(e.disk())->fs_clean & FS_ISCLEAN, 0) << "no check asked for";
}

// A log whose inode list names an inode the replay cannot release (one
// past the last, one the maps call free, the root): the mount skips it and
// the journal forgets it, so the unmount does not find it still listed.
TEST_F(FfsJournal, SkippedListedInodesDoNotHoldOffTheUnmount) {
    if (!load("ufs2", MiB)) GTEST_SKIP() << "test image not built";
    MOUNT_LOG_OR_SKIP(e);
    ASSERT_EQ(e.create("open", pattern(3000, 5)), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("open", &vp), 0);
    const uint32_t ino = static_cast<uint32_t>(VTOI(vp)->i_number);
    ASSERT_EQ(do_sys_unlink("/mnt/open", UIO_SYSSPACE), 0);
    ASSERT_EQ(e.sync(), 0);
    const std::vector<uint8_t> cut = e.disk();  // the open, unlinked file listed in the log
    const uint32_t past_end = static_cast<uint32_t>(e.fs()->fs_ncg * e.fs()->fs_ipg);
    const uint32_t free_ino = past_end - 1;
    vrele(vp);
    ASSERT_EQ(e.unmount(), 0);

    const uint32_t crafted[] = {0xffffffffu, past_end, free_ino, 2};
    for (uint32_t bad : crafted) {
        SCOPED_TRACE(bad);
        // Every inode list of the log naming the file gets the crafted
        // inode as a second entry.
        std::vector<uint8_t> img = cut;
        int lists = 0;
        for (size_t at = 0; at + 512 <= img.size(); at += 512) {
            auto* il = reinterpret_cast<struct wapbl_wc_inodelist*>(img.data() + at);
            if (il->wc_type != WAPBL_WC_INODES || il->wc_inocnt != 1 || il->wc_inodes[0].wc_inumber != ino) continue;
            ASSERT_GE(il->wc_len, 32);
            il->wc_inocnt = 2;
            auto* second = reinterpret_cast<uint32_t*>(img.data() + at + 16 + 8);
            second[0] = bad;
            second[1] = 0100644;
            lists++;
        }
        ASSERT_GT(lists, 0) << "the log lists the open file";
        ffs_test::env other(1);
        other.load_bytes(img);
        (void)ffs_test::console();
        ASSERT_EQ(other.mount(MNT_LOG), 0) << ffs_test::console();
        const std::string out = ffs_test::console();
        EXPECT_NE(out.find(": replaying log to disk\n"), std::string::npos) << out;
        if (bad != 2) {
            EXPECT_NE(out.find("ffs_wapbl_replay_finish: unable to cleanup inode " + std::to_string(bad) + "\n"),
                      std::string::npos)
                << out;
        }
        EXPECT_EQ(other.unmount(), 0) << "the skipped inode is still listed";
        EXPECT_EQ(other.check(), 0) << other.check_output;
    }
}

}  // namespace
