// The shared 32-bit records: their bytes in user memory, each direction's
// rule for the seconds, one copy per record and nothing else written.

#include <gtest/gtest.h>

#include <string.h>

#include "compat/sorvik32/sorvik32_conv.h"
#include "compat/sorvik32/tests/sorvik32_user.h"
#include "sys/errno.h"
#include "sys/resource.h"
#include "sys/timevar.h"
#include "sys/uio.h"

using sorvik32_test::kBad;
using sorvik32_test::user_arena;

namespace {

// Past 2038: the seconds' low word has its top bit set.
constexpr int64_t kPast2038 = (1ll << 31) + 5;

TEST(records, timespecs_go_out_with_the_low_word_sign_extended_timevals_whole) {
    // An outgoing timespec keeps the low 32 bits of its seconds and extends their sign to 64. So
    // 2^31 + 5, low word 0x80000005, is read as -2^31 + 5, and -2^31 - 1, low word 0x7fffffff,
    // turns positive.
    const struct {
        int64_t sec;
        int64_t ts_out;  // a timespec's seconds as the program reads them
    } cases[] = {
        {kPast2038, -(1ll << 31) + 5},
        {0x7fffffff, 0x7fffffff},
        {(1ll << 32) + 7, 7},
        {-1, -1},
        {-(1ll << 31) - 1, 0x7fffffff},
    };
    for (const auto& c : cases) {
        // A fresh arena per case keeps the 0xA5 checks meaningful: a byte after a record still
        // reads 0xA5 only if the copy stopped in time.
        user_arena mem;
        const struct timespec ts = {c.sec, 999999999};
        ASSERT_EQ(sorvik32_copyout_timespec(&ts, mem.at(0)), 0);
        EXPECT_EQ(mem.get<int64_t>(0), c.ts_out) << c.sec;
        EXPECT_EQ(mem.get<int32_t>(8), 999999999);
        EXPECT_EQ(mem.bytes(12)[0], 0xA5) << "12 bytes only";

        // The timeval has the same 12-byte layout, 64-bit seconds then a 32-bit fraction at 8, but
        // its seconds must come back equal to c.sec in all five cases.
        const struct timeval tv = {c.sec, 999999};
        ASSERT_EQ(sorvik32_copyout_timeval(&tv, mem.at(16)), 0);
        EXPECT_EQ(mem.get<int64_t>(16), c.sec);
        EXPECT_EQ(mem.get<int32_t>(24), 999999);
        EXPECT_EQ(mem.bytes(28)[0], 0xA5);

        // The whole variant fills a kernel-side record without the low-word rule. The 0xEE fill
        // makes a half-written seconds field show up as a wrong value.
        struct sorvik32_timespec whole;
        memset(&whole, 0xEE, sizeof whole);
        sorvik32_timespec_out_whole(&ts, &whole);
        EXPECT_EQ((int64_t)whole.tv_sec, c.sec);
    }
}

TEST(records, times_come_in_whole_and_the_old_forms_extend_their_sign) {
    user_arena mem;
    mem.put<int64_t>(0, kPast2038);
    mem.put<int32_t>(8, 123);
    struct timespec ts = {};
    ASSERT_EQ(sorvik32_copyin_timespec(mem.at(0), &ts), 0);
    EXPECT_EQ(ts.tv_sec, kPast2038);
    EXPECT_EQ(ts.tv_nsec, 123);
    // The same 12 bytes serve as a timeval, since only the unit of the fraction differs.
    struct timeval tv = {};
    ASSERT_EQ(sorvik32_copyin_timeval(mem.at(0), &tv), 0);
    EXPECT_EQ(tv.tv_sec, kPast2038);
    EXPECT_EQ(tv.tv_usec, 123);

    // The release-5.0 forms: 32-bit seconds, negative ones stay negative.
    const int32_t olds[] = {-1, INT32_MIN, 0x7fffffff, 0};
    for (int32_t o : olds) {
        // An old record is 8 bytes, seconds at 32 and fraction at 36. INT32_MIN must arrive as
        // -2147483648; a zero-extending copy would give +2147483648.
        mem.put<int32_t>(32, o);
        mem.put<int32_t>(36, 5);
        ASSERT_EQ(sorvik32_copyin_timespec50(mem.at(32), &ts), 0);
        EXPECT_EQ(ts.tv_sec, (int64_t)o);
        ASSERT_EQ(sorvik32_copyin_timeval50(mem.at(32), &tv), 0);
        EXPECT_EQ(tv.tv_sec, (int64_t)o);
        EXPECT_EQ(tv.tv_usec, 5);
    }
    // ... and going out they keep the low word: no EOVERFLOW.
    ts = {(1ll << 32) + 9, 1};
    // 2^32 + 9 loses its upper word and goes out as 9, with success returned. The record ends at
    // 72, where the fill must survive.
    ASSERT_EQ(sorvik32_copyout_timespec50(&ts, mem.at(64)), 0);
    EXPECT_EQ(mem.get<int32_t>(64), 9);
    EXPECT_EQ(mem.get<int32_t>(68), 1);
    EXPECT_EQ(mem.bytes(72)[0], 0xA5);
    tv = {kPast2038, 2};
    ASSERT_EQ(sorvik32_copyout_timeval50(&tv, mem.at(80)), 0);
    EXPECT_EQ(mem.get<int32_t>(80), INT32_MIN + 5);

    // A timeval where the kernel wants a timespec.
    const struct sorvik32_timeval s = {kPast2038, 999999};
    // This conversion keeps the seconds whole, unlike the copyout of a timespec, and multiplies
    // the fraction by 1000: 999999 becomes 999999000.
    sorvik32_timeval_to_timespec(&s, &ts);
    EXPECT_EQ(ts.tv_sec, kPast2038);
    EXPECT_EQ(ts.tv_nsec, 999999000);
}

TEST(records, interval_records_apply_each_halfs_rule_at_0_and_12) {
    user_arena mem;
    const struct itimerspec its = {{kPast2038, 1}, {3, 4}};
    // The second half follows the first without padding, so its 64-bit seconds sit at 12, not at a
    // multiple of 8, and the record ends at 24.
    ASSERT_EQ(sorvik32_copyout_itimerspec(&its, mem.at(0)), 0);
    EXPECT_EQ(mem.get<int64_t>(0), -(1ll << 31) + 5);
    EXPECT_EQ(mem.get<int32_t>(8), 1);
    EXPECT_EQ(mem.get<int64_t>(12), 3);
    EXPECT_EQ(mem.get<int32_t>(20), 4);
    EXPECT_EQ(mem.bytes(24)[0], 0xA5);
    const struct itimerval itv = {{kPast2038, 1}, {3, 4}};
    ASSERT_EQ(sorvik32_copyout_itimerval(&itv, mem.at(32)), 0);
    EXPECT_EQ(mem.get<int64_t>(32), kPast2038);
    EXPECT_EQ(mem.get<int64_t>(44), 3);
    struct itimerval back = {};
    // Reading back the record just written checks that both directions agree on the layout, with
    // seconds past 2038 intact.
    ASSERT_EQ(sorvik32_copyin_itimerval(mem.at(32), &back), 0);
    EXPECT_EQ(back.it_interval.tv_sec, kPast2038);
    EXPECT_EQ(back.it_value.tv_usec, 4);

    // In the old form the halves are 8 bytes each: interval at 64, value at 72, end at 80.
    ASSERT_EQ(sorvik32_copyout_itimerval50(&itv, mem.at(64)), 0);
    EXPECT_EQ(mem.get<int32_t>(64), INT32_MIN + 5);
    EXPECT_EQ(mem.get<int32_t>(72), 3);
    EXPECT_EQ(mem.get<int32_t>(76), 4);
    EXPECT_EQ(mem.bytes(80)[0], 0xA5);
    mem.put<int32_t>(96, -7);
    mem.put<int32_t>(100, 8);
    mem.put<int32_t>(104, -9);
    mem.put<int32_t>(108, 10);
    struct itimerspec its2 = {};
    ASSERT_EQ(sorvik32_copyin_itimerspec50(mem.at(96), &its2), 0);
    EXPECT_EQ(its2.it_interval.tv_sec, -7);
    EXPECT_EQ(its2.it_value.tv_sec, -9);
    EXPECT_EQ(its2.it_value.tv_nsec, 10);
}

TEST(records, usage_word_by_word_in_both_forms) {
    struct rusage ru;
    memset(&ru, 0, sizeof ru);
    ru.ru_utime = {kPast2038, 11};
    ru.ru_stime = {(1ll << 32) + 3, 12};
    // The counters are filled as an array starting at ru_maxrss, which relies on them being
    // consecutive 32-bit fields. Distinct values from 100 up expose a swapped or skipped word.
    int32_t* counters = &ru.ru_maxrss;
    for (int i = 0; i < SORVIK32_RUSAGE_COUNTERS; i++) counters[i] = 100 + i;

    user_arena mem;
    ASSERT_EQ(sorvik32_copyout_rusage(&ru, mem.at(0)), 0);
    EXPECT_EQ(mem.get<int64_t>(0), kPast2038) << "a usage record's times are timevals: whole";
    EXPECT_EQ(mem.get<int32_t>(8), 11);
    EXPECT_EQ(mem.get<int64_t>(12), (1ll << 32) + 3);
    EXPECT_EQ(mem.get<int32_t>(20), 12);
    for (int i = 0; i < SORVIK32_RUSAGE_COUNTERS; i++) EXPECT_EQ(mem.get<int32_t>(24 + 4 * i), 100 + i) << i;
    EXPECT_EQ(mem.bytes(80)[0], 0xA5);

    // The old times take 8 bytes each, so the counters begin at 128 + 16 = 144 instead of 24 into
    // the record. They are the same words in both forms.
    ASSERT_EQ(sorvik32_copyout_rusage50(&ru, mem.at(128)), 0);
    EXPECT_EQ(mem.get<int32_t>(128), INT32_MIN + 5);
    EXPECT_EQ(mem.get<int32_t>(132), 11);
    EXPECT_EQ(mem.get<int32_t>(136), 3);
    for (int i = 0; i < SORVIK32_RUSAGE_COUNTERS; i++) EXPECT_EQ(mem.get<int32_t>(144 + 4 * i), 100 + i) << i;
    EXPECT_EQ(mem.bytes(128 + 72)[0], 0xA5);
}

TEST(records, limits_vectors_and_events) {
    user_arena mem;
    // The second limit has a zero low word, so a copy that dropped the upper half would turn it
    // into 0.
    const struct rlimit rl = {RLIM_INFINITY, 0x100000000ull};
    ASSERT_EQ(sorvik32_copyout_rlimit(&rl, mem.at(0)), 0);
    EXPECT_EQ(mem.get<uint64_t>(0), (uint64_t)RLIM_INFINITY);
    EXPECT_EQ(mem.get<uint64_t>(8), 0x100000000ull);
    struct rlimit back = {};
    ASSERT_EQ(sorvik32_copyin_rlimit(mem.at(0), &back), 0);
    EXPECT_EQ(back.rlim_cur, RLIM_INFINITY);
    EXPECT_EQ(back.rlim_max, 0x100000000ull);

    // Eleven entries: more than one copy's worth.
    for (uint32_t i = 0; i < 11; i++) {
        // A user vector entry is two 32-bit words, base then length, so entry i starts at 64 + 8 *
        // i. The lengths have their top bit set: sign extension into a 64-bit size_t would make
        // them huge.
        mem.put<uint32_t>(64 + 8 * i, 0x10000 + i);
        mem.put<uint32_t>(68 + 8 * i, 0x80000000u + i);
    }
    struct iovec iov[11];
    memset(iov, 0, sizeof iov);
    ASSERT_EQ(sorvik32_copyin_iovec(mem.at(64), iov, 11), 0);
    for (uint32_t i = 0; i < 11; i++) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(iov[i].iov_base), 0x10000u + i) << i;
        EXPECT_EQ(iov[i].iov_len, (size_t)0x80000000u + i) << "lengths are unsigned";
    }

    // Five distinct words catch a field read from the wrong offset, and the -2 checks that the
    // value keeps its sign.
    const struct sorvik32_sigevent ev32 = {3, 14, -2, 0x8000, 0x9000};
    mem.put(256, ev32);
    struct sigevent ev;
    memset(&ev, 0, sizeof ev);
    ASSERT_EQ(sorvik32_copyin_sigevent(mem.at(256), &ev), 0);
    EXPECT_EQ(ev.sigev_notify, 3);
    EXPECT_EQ(ev.sigev_signo, 14);
    EXPECT_EQ(ev.sigev_value.sival_int, -2);
    EXPECT_EQ(ev.sigev_notify_function, 0x8000u);
    EXPECT_EQ(ev.sigev_notify_attributes, 0x9000u);
}

TEST(records, a_fault_is_efault_and_leaves_the_kernel_record_alone) {
    // The preset values are nonzero so that clearing or partly filling the record before the fault
    // is noticed.
    struct timespec ts = {77, 78};
    EXPECT_EQ(sorvik32_copyin_timespec(kBad, &ts), EFAULT);
    EXPECT_EQ(ts.tv_sec, 77);
    EXPECT_EQ(ts.tv_nsec, 78);
    struct itimerval itv = {{1, 2}, {3, 4}};
    EXPECT_EQ(sorvik32_copyin_itimerval50(kBad, &itv), EFAULT);
    EXPECT_EQ(itv.it_value.tv_usec, 4);
    EXPECT_EQ(sorvik32_copyout_timespec(&ts, kBad), EFAULT);
    const struct rusage ru = {};
    EXPECT_EQ(sorvik32_copyout_rusage(&ru, kBad), EFAULT);
    // Only the error is checked here; the test sets no rule for what the vector holds after a
    // fault.
    struct iovec iov[2];
    EXPECT_EQ(sorvik32_copyin_iovec(kBad, iov, 2), EFAULT);
}

}  // namespace
