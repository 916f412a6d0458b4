// Pulse-per-second capture: the ioctl requests, the first event after a
// change of counter, the edges' timestamps and sequence numbers, and the
// offsets.  Host and in-kernel.

#include <stddef.h>

#include "kern/tests/time_test_support.h"
#include "sys/errno.h"
#include "sys/timepps.h"

using namespace time_test;

namespace {

// An edge at the present count, as a driver's interrupt handler reports
// it.
void edge(struct pps_state* pps, int event) {
    mutex_spin_enter(&timecounter_lock);
    pps_capture(pps);
    pps_event(pps, event);
    mutex_spin_exit(&timecounter_lock);
}

struct pps_state assert_only() {
    struct pps_state pps;
    memset(&pps, 0, sizeof pps);
    pps.ppscap = PPS_CAPTUREASSERT;
    pps_init(&pps);
    return pps;
}

}  // namespace

KTEST(pps, init_and_the_ioctl_requests) {
    struct pps_state pps = assert_only();
    KT_EXPECT_EQ(pps.ppscap, PPS_CAPTUREASSERT | PPS_OFFSETASSERT | PPS_TSFMT_TSPEC);
    KT_EXPECT_EQ(pps_ioctl(PPS_IOC_CREATE, nullptr, &pps), 0);
    KT_EXPECT_EQ(pps_ioctl(PPS_IOC_DESTROY, nullptr, &pps), 0);
    int cap = 0;
    KT_EXPECT_EQ(pps_ioctl(PPS_IOC_GETCAP, &cap, &pps), 0);
    KT_EXPECT_EQ(cap, pps.ppscap);
    int bind = 0;
    KT_EXPECT_EQ(pps_ioctl(PPS_IOC_KCBIND, &bind, &pps), EOPNOTSUPP);
    KT_EXPECT_EQ(pps_ioctl(0x20007400u, nullptr, &pps), EPASSTHROUGH);

    // A mode the device cannot capture is refused.
    pps_params_t p;
    memset(&p, 0, sizeof p);
    p.mode = PPS_CAPTUREASSERT | PPS_OFFSETCLEAR;
    KT_EXPECT_EQ(pps_ioctl(PPS_IOC_SETPARAMS, &p, &pps), EINVAL);
    p.mode = PPS_CAPTUREASSERT | PPS_OFFSETASSERT | PPS_TSFMT_TSPEC;
    p.api_version = 7;
    p.assert_off_tu.tv_nsec = 123;
    KT_EXPECT_EQ(pps_ioctl(PPS_IOC_SETPARAMS, &p, &pps), 0);
    pps_params_t got;
    memset(&got, 0xff, sizeof got);
    KT_EXPECT_EQ(pps_ioctl(PPS_IOC_GETPARAMS, &got, &pps), 0);
    KT_EXPECT_EQ(got.api_version, 1);
    KT_EXPECT_EQ(got.mode, p.mode);
    KT_EXPECT_EQ(got.assert_off_tu.tv_nsec, 123L);

    // Fetch: the mode set, and with no edge the sequences as they were.
    pps_info_t info;
    memset(&info, 0xff, sizeof info);
    KT_EXPECT_EQ(pps_ioctl(PPS_IOC_FETCH, &info, &pps), 0);
    KT_EXPECT_EQ(info.current_mode, p.mode);
    KT_EXPECT_EQ(info.assert_sequence, 0u);
    KT_EXPECT_EQ(info.clear_sequence, 0u);
}

KTEST_TARGET(pps, records_have_the_interface_layout) {
    KT_EXPECT_EQ(sizeof(pps_params_t), 40u);
    KT_EXPECT_EQ(sizeof(pps_info_t), 48u);
    KT_EXPECT_EQ(offsetof(pps_info_t, clear_tu), 24u);
    KT_EXPECT_EQ(offsetof(pps_info_t, current_mode), 40u);
    KT_EXPECT_EQ(offsetof(pps_params_t, clear_off_tu), 24u);
}

// The first edge measured on a counter only starts its series; the next
// is timestamped.
KTEST(pps, first_event_after_a_counter_change_gives_no_timestamp) {
    ntp_state saved;
    driven_clock clk;
    struct pps_state pps = assert_only();
    clk.set_utc(1600000000, 0);
    clk.count() += 250000;
    edge(&pps, PPS_CAPTUREASSERT);
    KT_EXPECT_EQ(pps.ppsinfo.assert_sequence, 0u);
    KT_EXPECT_EQ(pps.ppsinfo.assert_tu.tv_sec, 0);
    KT_EXPECT_TRUE(pps.ppstc == clk.tc());
    clk.advance(1000000);
    edge(&pps, PPS_CAPTUREASSERT);
    KT_EXPECT_EQ(pps.ppsinfo.assert_sequence, 1u);
    KT_EXPECT_EQ(pps.ppsinfo.assert_tu.tv_sec, 1600000001);
    KT_EXPECT_GE(pps.ppsinfo.assert_tu.tv_nsec, 249999998L);
    KT_EXPECT_LE(pps.ppsinfo.assert_tu.tv_nsec, 250000000L);
    KT_EXPECT_EQ(pps.ppscount[0], static_cast<uint64_t>(pps.capcount));
    // A clear edge goes to its own slots.
    clk.count() += 1000;
    edge(&pps, PPS_CAPTURECLEAR);
    KT_EXPECT_EQ(pps.ppsinfo.clear_sequence, 1u);
    KT_EXPECT_EQ(pps.ppsinfo.assert_sequence, 1u);
    KT_EXPECT_EQ(pps.ppsinfo.clear_tu.tv_sec, 1600000001);
    KT_EXPECT_GT(pps.ppsinfo.clear_tu.tv_nsec, pps.ppsinfo.assert_tu.tv_nsec);
}

// An assert offset of -500 us moves an edge at .000100000 back into the
// previous second.
KTEST(pps, offset_borrows_from_the_seconds) {
    ntp_state saved;
    driven_clock clk;
    struct pps_state pps = assert_only();
    pps_params_t p;
    memset(&p, 0, sizeof p);
    p.mode = PPS_CAPTUREASSERT | PPS_OFFSETASSERT;
    p.assert_off_tu.tv_sec = 0;
    p.assert_off_tu.tv_nsec = -500000;
    KT_ASSERT_EQ(pps_ioctl(PPS_IOC_SETPARAMS, &p, &pps), 0);
    edge(&pps, PPS_CAPTUREASSERT);  // starts the series
    clk.set_utc(1600000000, 100000);
    edge(&pps, PPS_CAPTUREASSERT);
    KT_EXPECT_EQ(pps.ppsinfo.assert_sequence, 1u);
    KT_EXPECT_EQ(pps.ppsinfo.assert_tu.tv_sec, 1599999999);
    // 100000 ns reads back as 99999 (the conversions truncate).
    KT_EXPECT_GE(pps.ppsinfo.assert_tu.tv_nsec, 999599999L);
    KT_EXPECT_LE(pps.ppsinfo.assert_tu.tv_nsec, 999600000L);
    // And a positive offset carries into the next second.
    p.assert_off_tu.tv_nsec = 999950000;
    KT_ASSERT_EQ(pps_ioctl(PPS_IOC_SETPARAMS, &p, &pps), 0);
    edge(&pps, PPS_CAPTUREASSERT);
    KT_EXPECT_EQ(pps.ppsinfo.assert_tu.tv_sec, 1600000001);
    KT_EXPECT_GE(pps.ppsinfo.assert_tu.tv_nsec, 49999L);
    KT_EXPECT_LE(pps.ppsinfo.assert_tu.tv_nsec, 50000L);
}

// A capture that a windup overtook before the event is dropped.
KTEST(pps, capture_overtaken_by_a_windup_is_ignored) {
    ntp_state saved;
    driven_clock clk;
    struct pps_state pps = assert_only();
    edge(&pps, PPS_CAPTUREASSERT);
    mutex_spin_enter(&timecounter_lock);
    pps_capture(&pps);
    tc_windup();
    pps_event(&pps, PPS_CAPTUREASSERT);
    mutex_spin_exit(&timecounter_lock);
    KT_EXPECT_EQ(pps.ppsinfo.assert_sequence, 0u);
    // With the current count as reference a stale capture is refused too.
    mutex_spin_enter(&timecounter_lock);
    pps_capture(&pps);
    tc_windup();
    pps_ref_event(&pps, PPS_CAPTUREASSERT, nullptr, PPS_REFEVNT_PPS | PPS_REFEVNT_CURRENT);
    mutex_spin_exit(&timecounter_lock);
    KT_EXPECT_EQ(pps.ppsinfo.assert_sequence, 0u);
}
