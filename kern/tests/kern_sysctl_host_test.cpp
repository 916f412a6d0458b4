// The sysctl tree as a thread reaches it: the system call's length and
// path checks, each authorisation request refused, and the leaves a
// thread may create.  Host only: the thread's buffers are the host's
// memory, which the host copyin/copyout treat as user space.

#include <string.h>

#include <memory>

#include <gtest/gtest.h>

#include <machine/cpu.h>

#include "sys/kauth.h"
#include "kern/tests/kauth_test_support.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/sysctl.h"

namespace {

// A subtree under the live root, gone at the end of each test.
class SysctlThread : public ::testing::Test {
protected:
    void SetUp() override {
        act(kauth_test::kUser);
        ASSERT_EQ(sysctl_createv(&log_, 0, nullptr, &dir_, SYSCTL_F_READWRITE, SYSCTL_T_NODE, "sysctltest", nullptr,
                                 nullptr, 0, nullptr, 0, kDir, SYSCTL_PATH_END),
                  0);
        ASSERT_EQ(sysctl_createv(&log_, 0, nullptr, nullptr, SYSCTL_F_READWRITE, SYSCTL_T_INT, "v", nullptr, nullptr,
                                 0, &value_, sizeof value_, kDir, 1, SYSCTL_PATH_END),
                  0);
        ASSERT_EQ(sysctl_createv(&log_, 0, nullptr, nullptr, SYSCTL_F_PRIVATE, SYSCTL_T_NODE, "priv", nullptr,
                                 nullptr, 0, nullptr, 0, kDir, 2, SYSCTL_PATH_END),
                  0);
        ASSERT_EQ(sysctl_createv(&log_, 0, nullptr, nullptr, 0, SYSCTL_T_INT, "inside", "hidden", nullptr, 0,
                                 &value_, sizeof value_, kDir, 2, 1, SYSCTL_PATH_END),
                  0);
    }
    void TearDown() override {
        as_.reset();
        sysctl_teardown(&log_);
        // The log took the whole subtree, leaves first.
        EXPECT_EQ(sysctl_destroyv(nullptr, kDir, SYSCTL_PATH_END), ENOENT);
    }
    int sysctl(const int* name, u_int namelen, void* oldv, size_t* oldlenp, const void* newv, size_t newlen) {
        const struct sys___sysctl_args a = {name, namelen, oldv, oldlenp, newv, newlen};
        register_t rv = 0;
        return sys___sysctl(curlwp, &a, &rv);
    }
    // The thread acts as uid from here on.
    void act(uid_t uid) {
        as_.reset();
        as_ = std::make_unique<kauth_test::acting_as>(uid);
    }
    std::unique_ptr<kauth_test::acting_as> as_;
    static constexpr int kDir = 777;
    struct sysctllog* log_ = nullptr;
    const struct sysctlnode* dir_ = nullptr;
    int value_ = 0x01020304;
};

struct sysctlnode record(int num, const char* name, uint32_t flags) {
    struct sysctlnode n;
    memset(&n, 0, sizeof n);
    n.sysctl_flags = SYSCTL_VERSION | flags;
    n.sysctl_num = num;
    if (name != nullptr) strlcpy(n.sysctl_name, name, sizeof n.sysctl_name);
    return n;
}

TEST_F(SysctlThread, PathOfZeroOrThirteenElementsIsInvalid) {
    int path[13];
    for (int& p : path) p = kDir;
    size_t len = 0;
    EXPECT_EQ(sysctl(path, 0, nullptr, &len, nullptr, 0), EINVAL);
    EXPECT_EQ(sysctl(path, 13, nullptr, &len, nullptr, 0), EINVAL);
    // A bad path address is a copy error.
    EXPECT_EQ(sysctl(reinterpret_cast<const int*>(16), 2, nullptr, &len, nullptr, 0), EFAULT);
}

TEST_F(SysctlThread, ShortReadOfAnIntIsEnomem) {
    const int name[] = {kDir, 1};
    uint8_t buf[4] = {};
    size_t len = 2;
    EXPECT_EQ(sysctl(name, 2, buf, &len, nullptr, 0), ENOMEM);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(buf[0], 0x04);
    EXPECT_EQ(buf[1], 0x03);
    EXPECT_EQ(buf[2], 0);
    // Asking for the size alone is not an error.
    len = 0;
    EXPECT_EQ(sysctl(name, 2, nullptr, &len, nullptr, 0), 0);
    EXPECT_EQ(len, 4u);
    // A full buffer reads the value.
    int v = 0;
    len = sizeof v;
    EXPECT_EQ(sysctl(name, 2, &v, &len, nullptr, 0), 0);
    EXPECT_EQ(v, 0x01020304);
}

// Each request of the sysctl action, refused, then allowed.
TEST_F(SysctlThread, EachAuthorisationRequestIsAsked) {
    const int leaf[] = {kDir, 1};
    const int priv[] = {kDir, 2, 1};
    const int create[] = {kDir, SYSCTL_OP_CREATE};
    const int destroy[] = {kDir, SYSCTL_OP_DESTROY};
    const int describe[] = {kDir, SYSCTL_OP_DESCRIBE};
    const int nv = 5;
    struct sysctlnode mk = record(50, "made", SYSCTL_T_INT | SYSCTL_F_READWRITE | SYSCTL_F_IMMEDIATE);
    struct sysctlnode rm = record(50, "made", SYSCTL_T_INT);
    struct sysctlnode ds = record(1, nullptr, SYSCTL_T_INT);
    ds.sysctl_desc = "the value";
    int out = 0;
    size_t len = sizeof out;
    struct Step {
        const char* what;
        const int* name;
        u_int namelen;
        const void* newv;
        size_t newlen;
    };
    const Step kSteps[] = {
        {"modify (16)", leaf, 2, &nv, sizeof nv},
        {"private (17)", priv, 3, nullptr, 0},
        {"add (13)", create, 2, &mk, sizeof mk},
        {"delete (14)", destroy, 2, &rm, sizeof rm},
        {"description (15)", describe, 2, &ds, sizeof ds},
    };
    for (const Step& s : kSteps) {
        SCOPED_TRACE(s.what);
        act(kauth_test::kUser);
        len = sizeof out;
        EXPECT_EQ(sysctl(s.name, s.namelen, nullptr, &len, s.newv, s.newlen), EPERM);
        act(kauth_test::kRoot);
        len = sizeof out;
        EXPECT_EQ(sysctl(s.name, s.namelen, nullptr, &len, s.newv, s.newlen), 0);
    }
    EXPECT_EQ(value_, 5);
}

// A thread makes only leaves that carry their own value: a data address
// it names, or a kernel symbol, would read and write kernel memory.
TEST_F(SysctlThread, ThreadsCreateOnlyOwnedOrImmediateLeaves) {
    act(kauth_test::kRoot);
    const int create[] = {kDir, SYSCTL_OP_CREATE};
    const int createsym[] = {kDir, SYSCTL_OP_CREATESYM};
    int src = 9;
    struct Case {
        const char* what;
        const int* name;
        uint32_t flags;
        void* data;
        int error;
    };
    const Case kCases[] = {
        {"external address", create, SYSCTL_T_INT | SYSCTL_F_READWRITE, &src, EPERM},
        {"kernel symbol", createsym, SYSCTL_T_INT | SYSCTL_F_READWRITE, &src, EPERM},
        {"no value at all", create, SYSCTL_T_INT | SYSCTL_F_READWRITE, nullptr, EINVAL},
        {"a handler's flag", create, SYSCTL_T_INT | SYSCTL_F_IMMEDIATE | SYSCTL_F_ROOT, nullptr, EPERM},
        {"owned copy", create, SYSCTL_T_INT | SYSCTL_F_READWRITE | SYSCTL_F_OWNDATA, &src, 0},
        {"immediate", create, SYSCTL_T_INT | SYSCTL_F_READWRITE | SYSCTL_F_IMMEDIATE, nullptr, 0},
    };
    int num = 60;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        char nm[8] = "n";
        nm[1] = static_cast<char>('a' + num - 60);
        struct sysctlnode n = record(num++, nm, c.flags);
        n.sysctl_data = c.data;
        struct sysctlnode out;
        size_t len = sizeof out;
        EXPECT_EQ(sysctl(c.name, 2, &out, &len, &n, sizeof n), c.error);
        if (c.error == 0) {
            const int leaf[] = {kDir, n.sysctl_num};
            int v = 0;
            len = sizeof v;
            EXPECT_EQ(sysctl(leaf, 2, &v, &len, nullptr, 0), 0);
            EXPECT_EQ(v, c.data != nullptr ? 9 : 0);
        }
    }
    // A user string's size is measured when none is given.
    struct sysctlnode s = record(70, "str", SYSCTL_T_STRING | SYSCTL_F_READWRITE | SYSCTL_F_OWNDATA);
    s.sysctl_data = const_cast<char*>("hello");
    struct sysctlnode out;
    size_t len = sizeof out;
    ASSERT_EQ(sysctl(create, 2, &out, &len, &s, sizeof s), 0);
    EXPECT_EQ(out.sysctl_size, 6u);
    // The nodes a thread made go with the directory.
    const int destroy[] = {kDir, SYSCTL_OP_DESTROY};
    for (int n : {64, 65, 70}) {
        struct sysctlnode rm = record(n, nullptr, 0);
        len = 0;
        EXPECT_EQ(sysctl(destroy, 2, nullptr, &len, &rm, sizeof rm), 0);
    }
}

TEST_F(SysctlThread, LockModeFollowsTheNewValue) {
    sysctl_lock(true);
    EXPECT_NE(curlwp->l_pflag & LP_SYSCTLWRITE, 0);
    sysctl_unlock();
    sysctl_relock();  // back as writer
    sysctl_unlock();
    sysctl_lock(false);
    EXPECT_EQ(curlwp->l_pflag & LP_SYSCTLWRITE, 0);
    sysctl_unlock();
}

}  // namespace
