// Paths from user space on the host, where user addresses are the host's
// and those below 4096 fault: the copy's bounds and errors, and the
// one-call user lookups over the lookup tests' tree.

#include <gtest/gtest.h>

#include <string>

#include "sys/namei.h"
#include "kern/tests/sysctl_test_support.h"
#include "sys/sysctl.h"
#include "tests/host/host_kernel.h"
#include "vfs/tests/lookup_test_env.h"

namespace {

using namespace lookup_test;

class UserPaths : public ::testing::Test {
protected:
    env e;
    tree& t = e.t;
};

TEST_F(UserPaths, CopiesAreBoundedAndFaultsReported) {
    struct Case {
        size_t len;  // of the string, its NUL not counted
        int error;
    };
    const Case cases[] = {{0, 0}, {1023, 0}, {1024, ENAMETOOLONG}, {5000, ENAMETOOLONG}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        const std::string s(c.len, 'u');
        struct pathbuf* pb = nullptr;
        EXPECT_EQ(pathbuf_copyin(s.c_str(), &pb), c.error);
        if (c.error == 0) {
            EXPECT_EQ(std::string(pb->buffer), s);
            pathbuf_destroy(pb);
        }
    }
    struct pathbuf* pb = nullptr;
    EXPECT_EQ(pathbuf_copyin(reinterpret_cast<const char*>(16), &pb), EFAULT);
    EXPECT_EQ(pathbuf_maybe_copyin(reinterpret_cast<const char*>(16), UIO_USERSPACE, &pb), EFAULT);
    ASSERT_EQ(pathbuf_maybe_copyin("bin", UIO_SYSSPACE, &pb), 0);
    EXPECT_STREQ(pb->buffer, "bin");
    pathbuf_destroy(pb);
}

TEST_F(UserPaths, OneCallLookupsFollowAsTheirModeSays) {
    const unsigned before = refs();
    struct Case {
        const char* path;
        namei_simple_flags_t mode;
        int error;
        int result;
    };
    const Case cases[] = {
        {"toroot", NSM_FOLLOW_NOEMULROOT, 0, 1},
        {"toroot", NSM_NOFOLLOW_NOEMULROOT, 0, t.toroot},
        {"/bin/file", NSM_NOFOLLOW_TRYEMULROOT, 0, t.file},
        {"/bin/nothere", NSM_FOLLOW_TRYEMULROOT, ENOENT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        struct vnode* vp = nullptr;
        EXPECT_EQ(namei_simple_user(c.path, c.mode, &vp), c.error);
        EXPECT_EQ(vp, vn(c.result));
        if (vp != nullptr) vrele(vp);
    }
    struct vnode* vp = nullptr;
    EXPECT_EQ(namei_simple_user(reinterpret_cast<const char*>(16), NSM_FOLLOW_NOEMULROOT, &vp), EFAULT);
    EXPECT_EQ(refs(), before);
    // A marker that is none of the four is a kernel bug.
    HOST_EXPECT_PANIC((void)namei_simple_convert_flags(reinterpret_cast<namei_simple_flags_t>(&vp)),
                      "namei_simple_convert_flags: bogus sflags");
}

}  // namespace

extern "C" void sysctl_cache_stat_setup(struct sysctllog** clog);

namespace {

TEST(NamecacheNode, TheStatisticsAreReadUnderVfs) {
    vfs_test::namecache_up();
    sysctl_basenode_init();
    sysctl_cache_stat_setup(nullptr);
    const int num = sysctl_test::child_number({3}, "namecache_stats");
    ASSERT_GE(num, 0);
    const int name[2] = {3, num};
    struct nchstats_sysctl rec = {};
    rec.ncs_revmiss = -1;
    size_t len = sizeof rec;
    ASSERT_EQ(old_sysctl(const_cast<int*>(name), 2, &rec, &len, nullptr, 0, nullptr), 0);
    EXPECT_EQ(len, 80u);
    EXPECT_GE(rec.ncs_revmiss, 0);
    // Read-only: a write is refused, not taken and ignored.
    EXPECT_EQ(old_sysctl(const_cast<int*>(name), 2, nullptr, nullptr, &rec, sizeof rec, nullptr), EPERM);
}

}  // namespace

namespace {

// "cachegc" trims the cache to 95 per cent of the vnode limit once a
// second when it holds more than 98 per cent, passing over entries hit in
// the last five seconds.
TEST(NamecacheThread, TrimsStaleEntriesAndSparesRecentOnes) {
    vfs_test::namecache_up();
    host::run_ready();
    const int saved = desiredvnodes;
    desiredvnodes = 100;
    (void)kpause("test", false, 6 * hz, nullptr);  // entries entered now are not recent
    static struct vnode dir;
    char names[100][16];
    for (int i = 0; i < 100; i++) {
        snprintf(names[i], sizeof names[i], "t%02d", i);
        cache_enter(&dir, nullptr, names[i], 3, NL_MAKE_ENTRY);
    }
    struct vnode* vp;
    auto cached = [&](int i) {
        return cache_lookup(&dir, names[i], 3, NL_OP_LOOKUP, NL_MAKE_ENTRY, nullptr, &vp) == 1;
    };
    for (int i = 0; i < 5; i++) ASSERT_TRUE(cached(i));  // the oldest five, now recent
    (void)kpause("test", false, 2 * hz, nullptr);
    for (int i = 0; i < 100; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cached(i), i < 5 || i >= 10);
    }
    cache_purge(&dir);
    desiredvnodes = saved;
}

}  // namespace
