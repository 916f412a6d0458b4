// Power cuts of a mount without journal after an fsync: the file is
// written (grown or extended), fsynced, the vnode let go and the file
// system unmounted, with every disk transfer logged.  A cut after any
// write from the moment the fsync returned must leave the file with its
// full size and contents, and no block of it marked free.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kauth.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/tests/ffs_host_env.h"

namespace {

struct Case {
    const char* name;
    size_t before;  // bytes in the file when logging starts
    size_t off;     // where the write lands
    size_t len;
    bool range;     // fsync of the written range instead of the whole file
    int flags;      // besides FSYNC_WAIT
};

const Case kCases[] = {
    {"empty file grown in its direct blocks", 0, 0, 5000, false, 0},
    {"empty file grown past its direct blocks", 0, 0, 300000, false, 0},
    {"file extended into its indirect blocks", 3000, 3000, 400000, false, 0},
    {"range fsync of a growth", 0, 0, 5000, true, 0},
    {"range fsync of a growth past the direct blocks", 1000, 1000, 300000, true, 0},
    {"sparse growth far beyond the end", 100, 250000, 3000, true, 0},
    {"data-only fsync of a growth", 0, 0, 5000, false, FSYNC_DATAONLY},
    {"data-only range fsync of a growth", 2000, 2000, 300000, true, FSYNC_DATAONLY},
};

std::string pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(seed + static_cast<char>(i % 13) + static_cast<char>(i / 4096 % 7));
    return s;
}

size_t writes(const std::vector<ramdisk::io>& log) {
    size_t n = 0;
    for (const auto& io : log) n += io.write ? 1 : 0;
    return n;
}

// Without a journal the free counts of the summary area and superblock
// are rewritten only at sync and unmount; a cut leaves them stale, which
// is harmless (they are recounted).  Every other finding is a fault.
bool only_stale_counts(const std::string& out) {
    size_t at = 0;
    bool any = false;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        if (line.rfind("CS_SUMMARY ", 0) != 0 && line.rfind("CSTOTAL ", 0) != 0) return false;
        any = true;
    }
    return any;
}

class FfsFsyncCut : public ::testing::TestWithParam<const char*> {
protected:
    ffs_test::env e;
};

TEST_P(FfsFsyncCut, EveryCutAfterFsyncKeepsTheFile) {
    const std::string path = ffs_test::image(GetParam());
    if (path.empty()) GTEST_SKIP() << "image " << GetParam() << " not built";
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(e.load(path), 0);
        ASSERT_EQ(e.mount(0), 0);
        std::string want = pattern(c.before, 'A');
        ASSERT_EQ(e.create("synced", want), 0);
        ASSERT_EQ(e.sync(), 0);
        const std::vector<uint8_t> base = e.disk();
        e.log_io(true);

        const std::string more = pattern(c.len, 'a');
        if (want.size() < c.off + c.len) want.resize(c.off + c.len, '\0');
        want.replace(c.off, c.len, more);
        struct vnode* vp = nullptr;
        ASSERT_EQ(e.lookup("synced", &vp), 0);
        ASSERT_EQ(vn_rdwr(UIO_WRITE, vp, const_cast<char*>(more.data()), static_cast<int>(more.size()),
                          static_cast<off_t>(c.off), UIO_SYSSPACE, 0, kauth_cred_get(), nullptr, curlwp),
                  0);
        ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE), 0);
        const off_t lo = c.range ? static_cast<off_t>(c.off) : 0;
        const off_t hi = c.range ? static_cast<off_t>(c.off + c.len) : 0;
        ASSERT_EQ(VOP_FSYNC(vp, kauth_cred_get(), FSYNC_WAIT | c.flags, lo, hi), 0);
        const size_t synced = writes(e.dev().log);
        (void)VOP_UNLOCK(vp);
        vrele(vp);
        ASSERT_EQ(e.unmount(), 0);
        const auto log = e.dev().log;
        const size_t total = writes(log);
        ASSERT_GT(synced, 0u) << "the fsync wrote nothing";

        for (size_t n = synced; n <= total; n++) {
            SCOPED_TRACE("cut after write " + std::to_string(n) + " of " + std::to_string(total) +
                         " (fsync returned after " + std::to_string(synced) + ")");
            e.load_bytes(ramdisk::crash_image(base, log, n));
            if (e.check() > 0) {
                EXPECT_TRUE(only_stale_counts(e.check_output)) << e.check_output;
            }
            ASSERT_EQ(e.mount(MNT_RDONLY), 0) << ffs_test::console();
            std::string got;
            EXPECT_EQ(e.read("synced", &got), 0);
            EXPECT_EQ(got.size(), want.size());
            size_t first = 0;
            while (first < got.size() && first < want.size() && got[first] == want[first]) first++;
            EXPECT_TRUE(got == want) << "contents differ from what was synced, first at byte " << first;
            ASSERT_EQ(e.unmount(), 0);
            if (HasFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FfsFsyncCut, ::testing::Values("crashroom-ufs2", "crashroom-ufs1"));

}  // namespace
