// Lock error reports (they panic, which only the host can catch).

#include <gtest/gtest.h>

#include <machine/cpu.h>

#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"
#include "tests/host/host_kernel.h"

namespace {

struct report_fixture : ::testing::Test {
    struct lwp* saved = curlwp;
    struct lwp me{};
    void SetUp() override {
        ld_panic = 0;
        curcpu()->ci_curlwp = &me;
        (void)host::console_take();
    }
    void TearDown() override {
        ld_panic = 0;
        curcpu()->ci_curlwp = saved;
    }
};

}  // namespace

TEST_F(report_fixture, recursive_mutex_enter_reports_and_panics) {
    kmutex_t m;
    mutex_init(&m, MUTEX_DEFAULT, SPL_NONE);
    mutex_enter(&m);
    HOST_EXPECT_PANIC(mutex_enter(&m), "lock error");
    std::string out = host::console_take();
    EXPECT_NE(out.find("Mutex error: mutex_vector_enter: locking against myself\n\nlock address : "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("owner field  : "), std::string::npos) << out;
    // A second lock error panics at once, without a report.
    HOST_EXPECT_PANIC(mutex_enter(&m), "lock error");
    EXPECT_EQ(host::console_take(), "");
}

TEST_F(report_fixture, recursive_rw_enter_reports_and_panics) {
    krwlock_t rw;
    rw_init(&rw);
    rw_enter(&rw, RW_WRITER);
    HOST_EXPECT_PANIC(rw_enter(&rw, RW_READER), "lock error");
    std::string out = host::console_take();
    EXPECT_NE(out.find("Reader / writer lock error: rw_vector_enter: locking against myself"),
              std::string::npos)
        << out;
}

TEST_F(report_fixture, impossible_mutex_type_panics) {
    kmutex_t m;
    for (int type : {-1, 5, 99}) HOST_EXPECT_PANIC(mutex_init(&m, type, SPL_NONE), "mutex_init: impossible type");
}
