// The vcoda channel under a real Coda mount with the fake venus: venus's
// departure while callers wait, and a call venus reads but never answers.

#include <gtest/gtest.h>

#include "coda/cnode.h"
#include "coda/coda.h"
#include "coda/coda_psdev.h"
#include "coda/coda_venus.h"
#include "coda/tests/coda_host_env.h"
#include "host_threads.h"
#include "sys/clock_intr.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/vattr.h"

namespace {

const struct CodaFid kFid = {{9, 9, 8, 8}};

struct caller {
    struct coda_mntrec* mi = nullptr;
    int result = -1;
    bool done = false;
};

void getattr_caller(void* arg) {
    auto* c = static_cast<caller*>(arg);
    struct vattr va = {};
    c->result = venus_getattr(c->mi, &kFid, curlwp->l_cred, curlwp, &va);
    c->done = true;
}

struct mount* unit_mount() {
    mutex_guard g(&coda_lock);
    return coda_mnttbl[0].mi_vfsp;
}

// Lets time pass (venus reads once a tick) until cond holds or n ticks went by.
template <class F>
bool wait_for(F cond, int n) {
    for (int i = 0; i < n && !cond(); i++) (void)kpause("wait", false, 1, nullptr);
    return cond();
}

struct CodaPsdev : ::testing::Test {
    coda_test::Mounted fs;
};

TEST_F(CodaPsdev, VenusLeavingReleasesWaitingCallersThenUnmounts) {
    ASSERT_EQ(fs.m.error, 0);
    fs.venus.on(CODA_GETATTR, [](coda_test::Msg&, coda_test::Msg& rep) { rep.drop = true; });
    caller read, later;
    read.mi = later.mi = fs.m.mi();
    host::thread_start("read", getattr_caller, &read, 100);
    ASSERT_TRUE(wait_for([&] { return fs.venus.count(CODA_GETATTR) == 1; }, 100));
    EXPECT_FALSE(read.done);
    EXPECT_EQ(fs.venus.leave(), 0);
    EXPECT_TRUE(read.done);
    EXPECT_EQ(read.result, ENODEV);
    EXPECT_EQ(unit_mount(), nullptr);
    // Nothing answers now: a later call fails at once.
    getattr_caller(&later);
    EXPECT_EQ(later.result, ENODEV);
}

TEST_F(CodaPsdev, UnansweredCallEndsAfter258SecondsWithASignalMessage) {
    ASSERT_EQ(fs.m.error, 0);
    fs.venus.on(CODA_GETATTR, [](coda_test::Msg&, coda_test::Msg& rep) { rep.drop = true; });
    caller c;
    c.mi = fs.m.mi();
    const int start = hardclock_ticks;
    host::thread_start("caller", getattr_caller, &c, 100);
    ASSERT_TRUE(wait_for([&] { return c.done; }, 260 * hz));
    EXPECT_EQ(c.result, EINTR);
    EXPECT_GE(hardclock_ticks - start, 258 * hz);
    ASSERT_TRUE(wait_for([&] { return fs.venus.count(CODA_SIGNAL) == 1; }, 10));
    EXPECT_EQ(fs.venus.last(CODA_SIGNAL).unique(), fs.venus.last(CODA_GETATTR).unique());
    EXPECT_EQ(fs.venus.last(CODA_SIGNAL).bytes.size(), 20u);
    EXPECT_EQ(fs.venus.leave(), 0);
}

}  // namespace
