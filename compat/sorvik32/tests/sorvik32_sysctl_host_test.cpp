// The sorvik32 sysctl call over the overlay and the native tree: the
// overlay's answers, the fall-through, the 32-bit length word and its
// errors.

// The sorvik32 records first: the kernel's signal header renames fields.
#include "compat/sorvik32/sorvik32_syscallargs.h"
#include "compat/sorvik32/tests/sorvik32_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <machine/cpu.h>

#include "compat/sorvik32/sorvik32.h"

#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "sys/timevar.h"

namespace {

using s32test::get32;
using s32test::get64;
using s32test::put32;
using s32test::uaddr;

class sysctl32 : public ::testing::Test {
protected:
    s32test::user_page mem;
    struct timespec saved_boot{};
    void SetUp() override {
        saved_boot = boottime;
        static bool once = false;
        if (once) return;
        once = true;
        sysctl_basenode_init();
        // A native leaf the overlay does not hold.
        (void)sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_IMMEDIATE, SYSCTL_T_INT, "s32probe", nullptr,
                             nullptr, 99, nullptr, 0, 6, 1000, CTL_EOL);
        sorvik32_sysctl_init();
    }
    void TearDown() override { boottime = saved_boot; }

    // (error, the length word after the call)
    int call(std::vector<int> name, uint8_t* oldv, uint32_t oldlen, uint32_t* outlen, uint32_t lenp = 1) {
        uint8_t* n = mem.at(4 * name.size());
        for (size_t i = 0; i < name.size(); i++) put32(n + 4 * i, uint32_t(name[i]));
        uint8_t* len = mem.at(4);
        put32(len, oldlen);
        struct sorvik32___sysctl_args a{};
        SCARG32(&a, name) = uaddr(n);
        SCARG32(&a, namelen) = uint32_t(name.size());
        SCARG32(&a, oldv) = oldv != nullptr ? uaddr(oldv) : 0;
        SCARG32(&a, oldlenp) = lenp == 1 ? uaddr(len) : lenp;
        register_t rv[2] = {};
        const int error = sorvik32___sysctl(curlwp, &a, rv);
        if (outlen != nullptr) *outlen = get32(len);
        return error;
    }
};

TEST_F(sysctl32, OverlayAnswersAndFallsThrough) {
    uint8_t* buf = mem.at(64);
    uint32_t len = 0;
    ASSERT_EQ(call({6, 11}, buf, 4, &len), 0);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(get32(buf), 3u);
    ASSERT_EQ(call({6, 10}, buf, 64, &len), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(buf), "earm");
    ASSERT_EQ(call({6, 1}, buf, 64, &len), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(buf), "cats");
    EXPECT_EQ(len, 5u);
    // Not in the overlay: the native tree answers.
    ASSERT_EQ(call({6, 1000}, buf, 4, &len), 0);
    EXPECT_EQ(get32(buf), 99u);
}

// kern.boottime: 12 bytes, the seconds' low word sign-extended.
TEST_F(sysctl32, BoottimeIsTwelveBytes) {
    boottime.tv_sec = 0x80000005LL;
    boottime.tv_nsec = 123;
    uint8_t* buf = mem.at(16);
    uint32_t len = 0;
    ASSERT_EQ(call({1, 83}, buf, 16, &len), 0);
    EXPECT_EQ(len, 12u);
    EXPECT_EQ(get64(buf), 0xffffffff80000005u);
    EXPECT_EQ(get32(buf + 8), 123u);
    EXPECT_EQ(get32(buf + 12), 0xeeeeeeeeu);
    ASSERT_EQ(call({2, 2}, buf, 16, &len), 0);
    EXPECT_EQ(len, 16u);
}

TEST_F(sysctl32, LengthWordAndErrors) {
    uint8_t* buf = mem.at(64);
    uint32_t len = 0;
    // Too small a buffer: ENOMEM, and the needed length comes back.
    EXPECT_EQ(call({6, 10}, buf, 2, &len), ENOMEM);
    EXPECT_EQ(len, 5u);
    // No buffer: the size only.
    EXPECT_EQ(call({6, 10}, nullptr, 0, &len), 0);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(call(std::vector<int>(13, 6), buf, 4, &len), EINVAL);
    EXPECT_EQ(call({}, buf, 4, &len), EINVAL);
    EXPECT_EQ(call({6, 11}, buf, 4, nullptr, s32test::kBadAddr), EFAULT);
}

}  // namespace
