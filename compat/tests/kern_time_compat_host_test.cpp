// The old time records and the calls that take them.  The current bodies
// the handlers hand over to (do_sys_wait, selcommon, aio_suspend1, the
// park calls) are wrapped at link time: a test arms one to see what the
// handler passed and to script what comes back.  Addresses below 4096
// fault (the host copy routines).

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <vector>

#include "compat/common/kern_time_compat.h"
#include "sys/aio.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/resource.h"
#include "sys/select.h"
#include "sys/syscallargs_lwp.h"
#include "sys/time.h"
#include "sys/timevar.h"
#include "sys/timex.h"
#include "sys/wait.h"

namespace {

// A user address that faults.
template <typename T>
T* bad() {
    // 16 is below the 4096 limit and not null, so a handler takes the pointer as given and faults
    // when it copies, instead of skipping it as absent.
    return reinterpret_cast<T*>(static_cast<uintptr_t>(16));
}

// While armed is false the wrapper passes calls to the real body. Once armed, the error, pid,
// status and usage set here are what the handler gets back, and asked_ru notes whether it passed a
// usage pointer.
struct wait_script {
    bool armed = false;
    int error = 0, pid = 0, status = 0;
    struct rusage ru = {};
    bool asked_ru = false;
} wait_double;

// calls lets a test prove that a refused time did not reach the scan. had_ts separates a null
// time, which means no limit, from a time of zero.
struct select_script {
    bool armed = false;
    int calls = 0;
    bool had_ts = false;
    struct timespec ts = {};
} select_double;

// list holds the addresses as plain numbers, so the tests can use made-up ones that are not
// dereferenced.
struct aio_script {
    bool armed = false;
    int calls = 0;
    std::vector<uintptr_t> list;
    bool had_ts = false;
    struct timespec ts = {};
} aio_double;

// unpark_error is scripted by the test and the rest is recorded. The clock and the flags start at
// -1, a value no test expects, so a park that did not happen cannot pass for a correct one.
struct park_script {
    bool armed = false;
    int unpark_error = 0;
    std::vector<int32_t> unparked;
    int parks = 0, clock_id = -1, flags = -1;
    bool had_ts = false;
    struct timespec ts = {};
    const void* hint = nullptr;
} park_double;

}  // namespace

extern "C" {
// The linker's wrap option sends calls of do_sys_wait to the __wrap_ name and keeps the real body
// under __real_. This works on plain symbol names, which is why these functions need C linkage.
int __real_do_sys_wait(int* pid, int* status, int options, struct rusage* ru);
int __wrap_do_sys_wait(int* pid, int* status, int options, struct rusage* ru) {
    // Falling through to the real body keeps other users of the call in this program working while
    // no test has armed the double.
    if (!wait_double.armed) return __real_do_sys_wait(pid, status, options, ru);
    wait_double.asked_ru = ru != nullptr;
    *pid = wait_double.pid;
    *status = wait_double.status;
    if (ru != nullptr) *ru = wait_double.ru;
    // The pid, the status and any usage are already stored when an error is returned, so the
    // handler sees both, as in the ECHILD row where the pid is 0.
    return wait_double.error;
}
int __real_selcommon(register_t* retval, int nd, void* in, void* ou, void* ex, struct timespec* ts,
                     const sigset_t* mask);
int __wrap_selcommon(register_t* retval, int nd, void* in, void* ou, void* ex, struct timespec* ts,
                     const sigset_t* mask) {
    if (!select_double.armed) return __real_selcommon(retval, nd, in, ou, ex, ts, mask);
    select_double.calls++;
    select_double.had_ts = ts != nullptr;
    // The time is copied, not just its pointer, because the test looks at it after the handler has
    // returned.
    if (ts != nullptr) select_double.ts = *ts;
    retval[0] = 0;
    return 0;
}
int __real_aio_suspend1(struct lwp* l, struct aiocb** list, int nent, struct timespec* ts);
int __wrap_aio_suspend1(struct lwp* l, struct aiocb** list, int nent, struct timespec* ts) {
    if (!aio_double.armed) return __real_aio_suspend1(l, list, nent, ts);
    aio_double.calls++;
    // Cleared on each call, so the list shows the latest one alone. The unparked list further down
    // is not cleared and grows across calls.
    aio_double.list.clear();
    for (int i = 0; i < nent; i++) aio_double.list.push_back(reinterpret_cast<uintptr_t>(list[i]));
    aio_double.had_ts = ts != nullptr;
    if (ts != nullptr) aio_double.ts = *ts;
    return 0;
}
int __real_lwp_unpark(int32_t lid, const void* hint);
int __wrap_lwp_unpark(int32_t lid, const void* hint) {
    if (!park_double.armed) return __real_lwp_unpark(lid, hint);
    park_double.unparked.push_back(lid);
    return park_double.unpark_error;
}
int __real_lwp_park(int clock_id, int flags, struct timespec* ts, const void* hint);
int __wrap_lwp_park(int clock_id, int flags, struct timespec* ts, const void* hint) {
    if (!park_double.armed) return __real_lwp_park(clock_id, flags, ts, hint);
    park_double.parks++;
    park_double.clock_id = clock_id;
    park_double.flags = flags;
    park_double.had_ts = ts != nullptr;
    if (ts != nullptr) park_double.ts = *ts;
    park_double.hint = hint;
    // A value other than 0, so a test can see that the handler returns the park's own result.
    return ETIMEDOUT;
}
}

namespace {

class time_calls : public ::testing::Test {
protected:
    // Resets the four doubles, which also disarms them. This runs even after a failed assertion,
    // so one test's script cannot leak into the next.
    void TearDown() override {
        wait_double = {};
        select_double = {};
        aio_double = {};
        park_double = {};
    }
};

// Narrowing keeps the low 32 bits and reads them as signed: 0x100000005 gives 5, and -0x80000001
// has the low word 0x7FFFFFFF and turns positive. Widening copies the sign, so INT32_MIN becomes
// -0x80000000 and not a large positive time.
TEST(time_records, narrowing_keeps_the_low_word_and_widening_extends_the_sign) {
    const struct {
        int64_t sec;
        int32_t old;
    } narrow[] = {
        {0x7FFFFFFF, 0x7FFFFFFF},                  // 2038-01-19 03:14:07
        {0x80000000LL, INT32_MIN},                 // one second later
        {0x100000005LL, 5},                        // past the second wrap
        {-1, -1},
        {-0x80000001LL, 0x7FFFFFFF},
    };
    for (const auto& c : narrow) {
        const struct timespec ts = {c.sec, 123456789};
        struct timespec50 o;
        // The fill makes a field that the conversion skips fail its comparison.
        memset(&o, 0xA5, sizeof o);
        timespec_to_timespec50(&ts, &o);
        EXPECT_EQ(o.tv_sec, c.old) << c.sec;
        EXPECT_EQ(o.tv_nsec, 123456789) << c.sec;
        const struct timeval tv = {c.sec, 654321};
        struct timeval50 ov;
        timeval_to_timeval50(&tv, &ov);
        EXPECT_EQ(ov.tv_sec, c.old) << c.sec;
        EXPECT_EQ(ov.tv_usec, 654321) << c.sec;
    }
    const struct {
        int32_t old;
        int64_t sec;
    } widen[] = {{-1, -1}, {INT32_MIN, -0x80000000LL}, {0x7FFFFFFF, 0x7FFFFFFF}, {0, 0}};
    for (const auto& c : widen) {
        // The fraction is the native call's to judge: even a negative one
        // passes unchanged.
        const struct timespec50 o = {c.old, -5};
        struct timespec ts;
        timespec50_to_timespec(&o, &ts);
        EXPECT_EQ(ts.tv_sec, c.sec) << c.old;
        EXPECT_EQ(ts.tv_nsec, -5) << c.old;
        const struct timeval50 ov = {c.old, 999999};
        struct timeval tv;
        timeval50_to_timeval(&ov, &tv);
        EXPECT_EQ(tv.tv_sec, c.sec) << c.old;
        EXPECT_EQ(tv.tv_usec, 999999) << c.old;
    }
}

TEST(time_records, tscopyin_and_tscopyout_move_eight_bytes_and_report_faults) {
    const int32_t user_in[2] = {-2, 7};
    struct timespec ts = {99, 99};
    // The size passed is that of the native record although eight bytes are read: two 32-bit
    // words, with the -2 extended to the wider field.
    ASSERT_EQ(tscopyin(user_in, &ts, sizeof ts), 0);
    EXPECT_EQ(ts.tv_sec, -2);
    EXPECT_EQ(ts.tv_nsec, 7);

    uint8_t user_out[12];
    // Twelve bytes for an eight-byte record; the last four must keep 0xEE. The seconds 0x100000003
    // come out as their low word, 3.
    memset(user_out, 0xEE, sizeof user_out);
    ts = {0x100000003LL, 999999999};
    ASSERT_EQ(tscopyout(&ts, user_out, sizeof ts), 0);
    int32_t words[2];
    memcpy(words, user_out, sizeof words);
    EXPECT_EQ(words[0], 3);
    EXPECT_EQ(words[1], 999999999);
    for (size_t i = 8; i < sizeof user_out; i++) EXPECT_EQ(user_out[i], 0xEE) << "byte " << i;

    EXPECT_EQ(tscopyin(bad<void>(), &ts, sizeof ts), EFAULT);
    EXPECT_EQ(tscopyout(&ts, bad<void>(), sizeof ts), EFAULT);
    EXPECT_EQ(compat_50_kevent_fetch_timeout(bad<void>(), &ts, sizeof ts), EFAULT);
}

// Every word of the old records at its place: a misplaced or skipped
// counter shows as a wrong word.
TEST(time_records, usage_and_ntp_records_word_by_word) {
    struct rusage ru;
    memset(&ru, 0, sizeof ru);
    ru.ru_utime = {0x100000001LL, 11};
    ru.ru_stime = {-3, 22};
    // Treats the fourteen counters from ru_maxrss on as one array and gives them the distinct
    // values 100 to 113, so two swapped counters would show. This relies on them lying next to
    // each other as 32-bit words.
    int32_t* const counters = &ru.ru_maxrss;
    for (int i = 0; i < 14; i++) counters[i] = 100 + i;
    struct rusage50 ru50;
    memset(&ru50, 0xA5, sizeof ru50);
    rusage_to_rusage50(&ru, &ru50);
    int32_t got[18];
    // Two words for each of the two times plus fourteen counters make 18. If the old record
    // changes size, this stops the build before the comparison misreads it.
    static_assert(sizeof got == sizeof ru50);
    memcpy(got, &ru50, sizeof got);
    const int32_t want[18] = {1, 11, -3, 22, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113};
    for (int i = 0; i < 18; i++) EXPECT_EQ(got[i], want[i]) << "word " << i;

    struct ntptimeval n;
    memset(&n, 0, sizeof n);
    // The low word is 0x80000000, which the old signed field shows as INT32_MIN.
    n.time = {0x180000000LL, 500};
    n.maxerror = 16000;
    n.esterror = 17;
    n.tai = 37;
    n.time_state = 5;
    struct ntptimeval50 o;
    memset(&o, 0xA5, sizeof o);
    ntptimeval_to_ntptimeval50(&n, &o);
    int32_t ow[6];
    memcpy(ow, &o, sizeof ow);
    const int32_t owant[6] = {INT32_MIN, 500, 16000, 17, 37, 5};
    for (int i = 0; i < 6; i++) EXPECT_EQ(ow[i], owant[i]) << "word " << i;
}

TEST_F(time_calls, setitimer_refuses_an_unknown_timer_before_reading_anything) {
    register_t rv[2] = {0, 0};
    const struct {
        int which;
        int error;
    } cases[] = {
        {3, EINVAL},  // the current call's monotonic timer, unknown to the old one
        {-1, EINVAL},
        {1000, EINVAL},
        {ITIMER_REAL, EFAULT},  // the same pointers do fault
    };
    for (const auto& c : cases) {
        struct compat_50_sys_setitimer_args a = {};
        SCARG(&a, which) = c.which;
        // Both pointers fault, so EINVAL can come back only if the timer number is checked before
        // either is used. The ITIMER_REAL row proves that they do fault.
        SCARG(&a, itv) = bad<const struct itimerval50>();
        SCARG(&a, oitv) = bad<struct itimerval50>();
        EXPECT_EQ(compat_50_sys_setitimer(curlwp, &a, rv), c.error) << c.which;
    }
}

// The current call succeeded; the fault of the copy-out after it is the
// result.
TEST_F(time_calls, a_copy_out_fault_after_the_current_call_is_the_result) {
    register_t rv[2] = {0, 0};
    {
        struct compat_50_sys_gettimeofday_args a = {};
        SCARG(&a, tp) = bad<struct timeval50>();
        EXPECT_EQ(compat_50_sys_gettimeofday(curlwp, &a, rv), EFAULT);
        // With the time pointer null that copy is skipped, so the second EFAULT must come from the
        // zone.
        SCARG(&a, tp) = nullptr;
        SCARG(&a, tzp) = bad<void>();
        EXPECT_EQ(compat_50_sys_gettimeofday(curlwp, &a, rv), EFAULT);
    }
    {
        struct compat_50_sys_clock_gettime_args a = {};
        SCARG(&a, clock_id) = CLOCK_REALTIME;
        SCARG(&a, tp) = bad<struct timespec50>();
        EXPECT_EQ(compat_50_sys_clock_gettime(curlwp, &a, rv), EFAULT);
        // A native error is the native's.
        SCARG(&a, clock_id) = 77;
        // The time pointer still faults here. Getting EINVAL and not EFAULT shows that the clock
        // is judged first and that nothing is copied out after a native error.
        EXPECT_EQ(compat_50_sys_clock_gettime(curlwp, &a, rv), EINVAL);
    }
    {
        struct compat_50_sys_clock_getres_args a = {};
        SCARG(&a, clock_id) = CLOCK_MONOTONIC;
        SCARG(&a, tp) = bad<struct timespec50>();
        EXPECT_EQ(compat_50_sys_clock_getres(curlwp, &a, rv), EFAULT);
        SCARG(&a, tp) = nullptr;
        // A null record is allowed: the clock is still checked but no resolution is written.
        EXPECT_EQ(compat_50_sys_clock_getres(curlwp, &a, rv), 0);
    }
}

TEST_F(time_calls, gettimeofday_writes_an_old_value_and_eight_zero_bytes_of_zone) {
    register_t rv[2] = {0, 0};
    uint8_t tv[12], tz[12];
    memset(tv, 0xEE, sizeof tv);
    memset(tz, 0xEE, sizeof tz);
    struct timeval before;
    microtime(&before);
    struct compat_50_sys_gettimeofday_args a = {};
    SCARG(&a, tp) = reinterpret_cast<struct timeval50*>(tv);
    SCARG(&a, tzp) = tz;
    ASSERT_EQ(compat_50_sys_gettimeofday(curlwp, &a, rv), 0);
    int32_t w[2];
    memcpy(w, tv, sizeof w);
    EXPECT_EQ(w[0], static_cast<int32_t>(static_cast<uint32_t>(before.tv_sec)));
    EXPECT_GE(w[1], 0);
    EXPECT_LT(w[1], 1000000);
    // Both buffers are four bytes longer than the eight that should be written, so a copy of the
    // wider native record would overwrite the 0xEE tail.
    for (size_t i = 0; i < 12; i++) {
        EXPECT_EQ(tz[i], i < 8 ? 0 : 0xEE) << "zone byte " << i;
        if (i >= 8) {
            EXPECT_EQ(tv[i], 0xEE) << "time byte " << i;
        }
    }
}

TEST_F(time_calls, wait4_sets_the_pid_then_copies_usage_then_status) {
    wait_double.armed = true;
    wait_double.pid = 42;
    wait_double.status = 0x300;
    wait_double.ru.ru_utime = {0x100000001LL, 7};
    wait_double.ru.ru_nivcsw = 9;
    const struct {
        const char* what;
        int native_error, native_pid;
        bool usage_ok, status_ok;
        int error;
        register_t pid;
        bool usage_written, status_written;
    } cases[] = {
        {"both copied", 0, 42, true, true, 0, 42, true, true},
        {"usage faults: status untouched", 0, 42, false, true, EFAULT, 42, false, false},
        {"status faults after the usage", 0, 42, true, false, EFAULT, 42, true, false},
        {"nothing to report: nothing copied", 0, 0, false, false, 0, 0, false, false},
        {"a native error passes through", ECHILD, 0, false, false, ECHILD, 0, false, false},
    };
    // The rows fix the order: the pid goes to the result, then the usage is copied, then the
    // status. A usage fault therefore leaves the status at -1, while a status fault comes after
    // the usage was written. With pid 0 both pointers may fault unnoticed because neither is used.
    for (const auto& c : cases) {
        wait_double.error = c.native_error;
        wait_double.pid = c.native_pid;
        struct rusage50 ru50;
        memset(&ru50, 0xA5, sizeof ru50);
        int status = -1;
        struct compat_50_sys_wait4_args a = {};
        SCARG(&a, pid) = -1;
        SCARG(&a, options) = WNOHANG;
        SCARG(&a, rusage) = c.usage_ok ? &ru50 : bad<struct rusage50>();
        SCARG(&a, status) = c.status_ok ? &status : bad<int>();
        // Starts at -7 so that a result of 0 is known to have been stored by the handler, even in
        // the row where the call returns ECHILD.
        register_t rv[2] = {-7, -7};
        EXPECT_EQ(compat_50_sys_wait4(curlwp, &a, rv), c.error) << c.what;
        EXPECT_EQ(rv[0], c.pid) << c.what;
        EXPECT_TRUE(wait_double.asked_ru) << c.what;
        EXPECT_EQ(status, c.status_written ? 0x300 : -1) << c.what;
        if (c.usage_written) {
            EXPECT_EQ(ru50.ru_utime.tv_sec, 1) << c.what;
            EXPECT_EQ(ru50.ru_utime.tv_usec, 7) << c.what;
            EXPECT_EQ(ru50.ru_nivcsw, 9) << c.what;
            EXPECT_EQ(ru50.ru_maxrss, 0) << c.what;
        } else if (c.usage_ok) {
            // The usage record was passed but must not be touched, so its fill pattern is still
            // there.
            EXPECT_EQ(ru50.ru_maxrss, static_cast<int32_t>(0xA5A5A5A5)) << c.what;
        }
    }
    // Without a usage pointer the current call is not asked for one.
    struct compat_50_sys_wait4_args a = {};
    SCARG(&a, pid) = -1;
    register_t rv[2];
    wait_double.error = 0;
    wait_double.pid = 42;
    // The status pointer is null here too, and the call succeeds without copying one.
    EXPECT_EQ(compat_50_sys_wait4(curlwp, &a, rv), 0);
    EXPECT_FALSE(wait_double.asked_ru);
    // The kernel's own options stay the kernel's.
    SCARG(&a, options) = WNOWAIT;
    // The double is still scripted to succeed, so the EINVAL comes from the handler's own check of
    // the options.
    EXPECT_EQ(compat_50_sys_wait4(curlwp, &a, rv), EINVAL);
}

TEST_F(time_calls, select_takes_microseconds_as_a_time_spec) {
    select_double.armed = true;
    const struct {
        int32_t sec, usec;
        int error;
        struct timespec ts;
    } cases[] = {
        {1, 500000, 0, {1, 500000000}},
        {-1, 0, 0, {-1, 0}},  // sign-extended: the scan refuses it, not the conversion
        {0, 999999, 0, {0, 999999000}},
        {0, 1000000, EINVAL, {}},
        {0, -1, EINVAL, {}},
        {0, 0x7FFFFFFF, EINVAL, {}},  // would wrap a 32-bit long when multiplied
    };
    // Microseconds are multiplied by 1000: 500000 becomes 500000000 nanoseconds. The range 0 to
    // 999999 is checked first, and a value outside it ends the call before selcommon, which the
    // call count confirms.
    for (const auto& c : cases) {
        select_double.calls = 0;
        const struct timeval50 tv = {c.sec, c.usec};
        struct compat_50_sys_select_args a = {};
        SCARG(&a, tv) = const_cast<struct timeval50*>(&tv);
        register_t rv[2];
        EXPECT_EQ(compat_50_sys_select(curlwp, &a, rv), c.error) << c.sec << "." << c.usec;
        EXPECT_EQ(select_double.calls, c.error == 0 ? 1 : 0) << c.sec << "." << c.usec;
        if (c.error == 0) {
            EXPECT_TRUE(select_double.had_ts);
            EXPECT_EQ(select_double.ts.tv_sec, c.ts.tv_sec) << c.sec << "." << c.usec;
            EXPECT_EQ(select_double.ts.tv_nsec, c.ts.tv_nsec) << c.sec << "." << c.usec;
        }
    }
    struct compat_50_sys_select_args a = {};
    register_t rv[2];
    // A null time is handed on as null, which is a wait without limit and not a poll.
    EXPECT_EQ(compat_50_sys_select(curlwp, &a, rv), 0);
    EXPECT_FALSE(select_double.had_ts);
    SCARG(&a, tv) = bad<struct timeval50>();
    EXPECT_EQ(compat_50_sys_select(curlwp, &a, rv), EFAULT);
}

TEST_F(time_calls, aio_suspend_bounds_the_count_and_widens_the_list) {
    aio_double.armed = true;
    register_t rv[2];
    // The list and the timeout both fault, so EINVAL shows that the count is checked before either
    // is read. The limits are tried at 0, below it and one above aio_listio_max.
    for (const int count : {0, -1, aio_listio_max + 1}) {
        struct compat_50_sys_aio_suspend_args a = {};
        SCARG(&a, list) = bad<const uint32_t>();
        SCARG(&a, nent) = count;
        SCARG(&a, timeout) = bad<const struct timespec50>();
        EXPECT_EQ(compat_50_sys_aio_suspend(curlwp, &a, rv), EINVAL) << count;
    }
    {
        struct compat_50_sys_aio_suspend_args a = {};
        SCARG(&a, list) = bad<const uint32_t>();
        SCARG(&a, nent) = 1;
        EXPECT_EQ(compat_50_sys_aio_suspend(curlwp, &a, rv), EFAULT);
        SCARG(&a, timeout) = bad<const struct timespec50>();
        EXPECT_EQ(compat_50_sys_aio_suspend(curlwp, &a, rv), EFAULT);
    }
    // None of the refused or faulting calls above may have reached the suspend body.
    EXPECT_EQ(aio_double.calls, 0);

    // The entries are 32-bit user addresses and must be zero-extended: 0xFFFFF000 stays that value
    // and does not gain high bits where pointers are wider. The null entry keeps its place. The
    // timeout seconds are signed and do extend, so -1 stays -1.
    const uint32_t list[3] = {0x1000, 0xFFFFF000u, 0};
    const struct timespec50 ts = {-1, 5};
    struct compat_50_sys_aio_suspend_args a = {};
    SCARG(&a, list) = list;
    SCARG(&a, nent) = 3;
    SCARG(&a, timeout) = &ts;
    ASSERT_EQ(compat_50_sys_aio_suspend(curlwp, &a, rv), 0);
    EXPECT_EQ(aio_double.list, (std::vector<uintptr_t>{0x1000, 0xFFFFF000u, 0}));
    EXPECT_TRUE(aio_double.had_ts);
    EXPECT_EQ(aio_double.ts.tv_sec, -1);
    EXPECT_EQ(aio_double.ts.tv_nsec, 5);
}

TEST_F(time_calls, both_parks_wait_on_the_real_time_clock_until_an_absolute_time) {
    park_double.armed = true;
    register_t rv[2];
    int hint_object, unpark_hint;
    // The largest second count the old record can hold; it must pass through widening unchanged.
    const struct timespec50 old_ts = {0x7FFFFFFF, 250};
    struct compat_50_sys__lwp_park_args a50 = {};
    SCARG(&a50, ts) = &old_ts;
    SCARG(&a50, unpark) = 7;
    SCARG(&a50, hint) = &hint_object;
    SCARG(&a50, unparkhint) = &unpark_hint;
    EXPECT_EQ(compat_50_sys__lwp_park(curlwp, &a50, rv), ETIMEDOUT);
    EXPECT_EQ(park_double.unparked, std::vector<int32_t>{7});
    EXPECT_EQ(park_double.parks, 1);
    EXPECT_EQ(park_double.clock_id, CLOCK_REALTIME);
    EXPECT_EQ(park_double.flags, TIMER_ABSTIME);
    EXPECT_TRUE(park_double.had_ts);
    EXPECT_EQ(park_double.ts.tv_sec, 0x7FFFFFFF);
    EXPECT_EQ(park_double.ts.tv_nsec, 250);
    EXPECT_EQ(park_double.hint, &hint_object);

    // One past what 32 bits can hold. This call takes the native record, so the value has to
    // arrive whole, where a trip through the old one would give 0.
    struct timespec native_ts = {0x100000000LL, 3};
    struct compat_60_sys__lwp_park_args a60 = {};
    SCARG(&a60, ts) = &native_ts;
    EXPECT_EQ(compat_60_sys__lwp_park(curlwp, &a60, rv), ETIMEDOUT);
    // The list still holds the 7 from the first call, and nothing was added for a zero unpark.
    EXPECT_EQ(park_double.unparked.size(), 1u) << "unpark 0 unparks nobody";
    EXPECT_EQ(park_double.parks, 2);
    EXPECT_EQ(park_double.clock_id, CLOCK_REALTIME);
    EXPECT_EQ(park_double.flags, TIMER_ABSTIME);
    EXPECT_EQ(park_double.ts.tv_sec, 0x100000000LL);

    // An unpark that fails ends the call before the park; a null time
    // parks without a limit.
    park_double.unpark_error = ESRCH;
    SCARG(&a60, ts) = nullptr;
    SCARG(&a60, unpark) = 9;
    EXPECT_EQ(compat_60_sys__lwp_park(curlwp, &a60, rv), ESRCH);
    // Still 2: with ESRCH from the unpark the call returned before parking. Once the error is
    // cleared, the same arguments park for the third time.
    EXPECT_EQ(park_double.parks, 2);
    park_double.unpark_error = 0;
    EXPECT_EQ(compat_60_sys__lwp_park(curlwp, &a60, rv), ETIMEDOUT);
    EXPECT_FALSE(park_double.had_ts);

    // The unpark error is 0 again, so the EFAULT comes from reading the time. The count stays at 3
    // because the thread must not park without the limit it asked for.
    SCARG(&a50, ts) = bad<const struct timespec50>();
    EXPECT_EQ(compat_50_sys__lwp_park(curlwp, &a50, rv), EFAULT);
    EXPECT_EQ(park_double.parks, 3);
}

}  // namespace
