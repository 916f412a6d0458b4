// Lock error reports and interrupt-level assertions (they panic, which
// only the host can catch).

#include <gtest/gtest.h>

#include <machine/cpu.h>
#include <machine/intr.h>

#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/pool.h"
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

// A routine that needs a level asserts it: below the level it panics,
// naming the file and line; at or above it (the boot level, all ones,
// counts as the highest) it passes.  The level itself is left alone.
TEST(spl_assert, fires_only_below_the_level) {
    struct row {
        int cpl, need;
        bool fires;
    };
    const row rows[] = {
        {SPL_NONE, SPL_BIO, true},
        {SPL_SOFTNET, SPL_NET, true},
        {SPL_SOFTCLOCK, SPL_SOFTNET, true},
        {SPL_VM, SPL_HIGH, true},
        {SPL_VM, SPL_BIO, false},
        {SPL_HIGH, SPL_VM, false},
        {SPL_SOFTNET, SPL_SOFTNET, false},
        {-1, SPL_HIGH, false},  // the boot level
    };
    const int saved = curcpu()->ci_cpl;
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "cpl " << r.cpl << " need " << r.need);
        curcpu()->ci_cpl = r.cpl;
        if (r.fires)
            HOST_EXPECT_PANIC(spl_assert_at_least(r.need),
                              "assertion \"spl_at_least(r.need)\" failed: file \"kern/tests/kern_locks_host_test.cpp\", line ");
        else
            spl_assert_at_least(r.need);
        EXPECT_EQ(curcpu()->ci_cpl, r.cpl);
    }
    curcpu()->ci_cpl = saved;
}

// The pool cache's cached paths run under the caller's raise to SPL_VM;
// entered without it they stop before touching the per-CPU groups.
TEST(spl_assert, pool_cache_cached_paths_need_the_vm_level) {
    const int saved = curcpu()->ci_cpl;
    curcpu()->ci_cpl = SPL_SOFTSERIAL;
    void* obj = nullptr;
    HOST_EXPECT_PANIC((void)pool_cache_get_cached(nullptr, &obj, nullptr), "spl_at_least(SPL_VM)");
    HOST_EXPECT_PANIC((void)pool_cache_put_cached(nullptr, &obj, 0), "spl_at_least(SPL_VM)");
    curcpu()->ci_cpl = saved;
}
