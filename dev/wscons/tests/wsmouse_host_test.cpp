// The mouse layer over a fake mouse driver: reports into events (order,
// accumulation on a full queue, absolute positions, the event limit),
// button repeat and its settings, the node's open rules, requests and
// detach.

#include <gtest/gtest.h>

#include <algorithm>

#include "dev/wscons/tests/wsinput_test_support.h"
#include "host_kernel.h"
#include "host_threads.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/poll.h"
#include "sys/ttycom.h"

namespace {

using wsinput_test::drain;
using wsinput_test::Event;
using wsinput_test::Events;
using wsinput_test::fill;

// In the events these tests compare, the value after UP or DOWN is the button's number counted
// from 0, and the value after DX or DY is the signed distance moved.
constexpr uint32_t UP = WSCONS_EVENT_MOUSE_UP;
constexpr uint32_t DOWN = WSCONS_EVENT_MOUSE_DOWN;
constexpr uint32_t DX = WSCONS_EVENT_MOUSE_DELTA_X;
constexpr uint32_t DY = WSCONS_EVENT_MOUSE_DELTA_Y;
constexpr unsigned ABS_ALL =
    WSMOUSE_INPUT_ABSOLUTE_X | WSMOUSE_INPUT_ABSOLUTE_Y | WSMOUSE_INPUT_ABSOLUTE_Z | WSMOUSE_INPUT_ABSOLUTE_W;

// TEST_F makes a new fixture object for each test, so the helpers below can assume that mouse 0 is
// attached and that no earlier test has opened it.
class wsmouse : public wsinput_test::InputTest {
protected:
    void SetUp() override {
        InputTest::SetUp();
        attach_mouse(0);
    }
    // Mouse 0 read through its node.
    struct wseventvar* open0() {
        // The check is EXPECT and not ASSERT because gtest's ASSERT macros return without a value
        // and so do not compile in a function that returns a pointer. After a failed open the test
        // goes on with whatever me_evp holds.
        EXPECT_EQ(wsmouseopen(mouse_node(0), FREAD, 0, &l), 0);
        return mouse(0)->sc_base.me_evp;
    }
    // The settings come by value so that a caller can pass a braced list, while the request still
    // gets the address of a writable copy.
    int set_repeat(struct wsmouse_repeat r, int flag = FWRITE) {
        return wsmouseioctl(mouse_node(0), WSMOUSEIO_SETREPEAT, &r, flag, &l);
    }
    // btns is the whole set of buttons now held, one bit each, and not a change: report(0x1)
    // presses button 0, a second report(0x1) adds no press, and report(0) releases it. With flags
    // 0 the four axis values are relative motion.
    void report(unsigned btns, int x = 0, int y = 0, int z = 0, int w = 0, unsigned flags = 0) {
        wsmouse_input(mouse_device(0), btns, x, y, z, w, flags);
    }
};

// Motion that finds no room is added up and not lost: 5 and 3 are held back while the queue is
// full, and the report of 1 brings one event of 5 + 3 + 1 = 9.
TEST_F(wsmouse, DeltasHeldByAFullQueueArriveSummedWithTheNextReport) {
    struct wseventvar* ev = open0();
    fill(ev);
    report(0, 5, 0);
    report(0, 3, 0);
    // WSEVENT_QSIZE - 1 is what a full queue counts, so the two reports neither added an event nor
    // pushed one out.
    EXPECT_EQ(wsevent_count(ev), WSEVENT_QSIZE - 1);
    drain(ev);
    report(0, 1, 0);
    EXPECT_EQ(drain(ev), (Events{{DX, 9}}));
}

TEST_F(wsmouse, ButtonChangesHeldByAFullQueueArriveLater) {
    struct wseventvar* ev = open0();
    fill(ev);
    report(0x1);
    drain(ev);
    // The mask is the same 0x1 as before, so the press can only come from comparing it with what
    // the reader has been told so far. The motion of this report still goes ahead of the held
    // press.
    report(0x1, 0, 2);
    EXPECT_EQ(drain(ev), (Events{{DY, 2}, {DOWN, 0}}));
}

TEST_F(wsmouse, ReportsWithoutAReaderAreDropped) {
    report(0x1, 5, 0);  // nobody reads: nothing kept either
    struct wseventvar* ev = open0();
    // Had the dropped report been kept, the motion would be 5 + 1 = 6. Button 0 is still news to
    // this reader although it was down before the open, so its press is delivered now.
    report(0x1, 1, 0);
    EXPECT_EQ(drain(ev), (Events{{DX, 1}, {DOWN, 0}}));
}

// Each row: the buttons and motion of two reports, and what the second
// one delivers.
TEST_F(wsmouse, ReportsBecomeEventsInAxisThenButtonOrder) {
    struct Row {
        const char* what;
        unsigned b1, b2;
        int x, y, z, w;
        unsigned flags;
        Events want;
    };
    // Buttons are compared bit by bit from the lowest: 0x1 to 0x2 changes bits 0 and 1, which
    // gives the release of 0 and then the press of 1. 0x80000000 is bit 31, the highest button a
    // 32-bit mask can hold. An axis value of 0 makes no event in the relative rows.
    const Row rows[] = {
        {"release 0 and press 1", 0x1, 0x2, 0, 0, 0, 0, 0, {{UP, 0}, {DOWN, 1}}},
        {"two presses, lowest first", 0x0, 0x5, 0, 0, 0, 0, 0, {{DOWN, 0}, {DOWN, 2}}},
        {"all axes then button", 0x0, 0x8, 1, -2, 3, -4, 0,
         {{DX, 1}, {DY, -2}, {WSCONS_EVENT_MOUSE_DELTA_Z, 3}, {WSCONS_EVENT_MOUSE_DELTA_W, -4}, {DOWN, 3}}},
        {"absolute axes", 0x0, 0x0, 10, 20, 30, 40, ABS_ALL,
         {{WSCONS_EVENT_MOUSE_ABSOLUTE_X, 10},
          {WSCONS_EVENT_MOUSE_ABSOLUTE_Y, 20},
          {WSCONS_EVENT_MOUSE_ABSOLUTE_Z, 30},
          {WSCONS_EVENT_MOUSE_ABSOLUTE_W, 40}}},
        {"button 31", 0x0, 0x80000000u, 0, 0, 0, 0, 0, {{DOWN, 31}}},
        {"no change", 0x3, 0x3, 0, 0, 0, 0, 0, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        struct wseventvar* ev = open0();
        // The first report only sets the buttons the row starts from. Its events are drained so
        // that the comparison sees the second report alone.
        report(r.b1);
        drain(ev);
        report(r.b2, r.x, r.y, r.z, r.w, r.flags);
        EXPECT_EQ(drain(ev), r.want);
        // Letting go of all buttons before the close keeps one row's buttons from showing up in
        // the next.
        report(0);
        ASSERT_EQ(wsmouseclose(mouse_node(0), FREAD, 0, &l), 0);
    }
}

TEST_F(wsmouse, RepeatedAbsolutePositionMakesNoEvent) {
    struct wseventvar* ev = open0();
    report(0, 100, 50, 0, 0, WSMOUSE_INPUT_ABSOLUTE_X | WSMOUSE_INPUT_ABSOLUTE_Y);
    drain(ev);
    // An absolute report is compared with the last position axis by axis. The same 100, 50 is
    // silent, and moving to 100, 51 brings the Y event alone.
    report(0, 100, 50, 0, 0, WSMOUSE_INPUT_ABSOLUTE_X | WSMOUSE_INPUT_ABSOLUTE_Y);
    EXPECT_EQ(drain(ev), Events{});
    report(0, 100, 51, 0, 0, WSMOUSE_INPUT_ABSOLUTE_X | WSMOUSE_INPUT_ABSOLUTE_Y);
    EXPECT_EQ(drain(ev), (Events{{WSCONS_EVENT_MOUSE_ABSOLUTE_Y, 51}}));
    // A new open forgets the last position: the same one is news again.
    ASSERT_EQ(wsmouseclose(mouse_node(0), FREAD, 0, &l), 0);
    ev = open0();
    report(0, 100, 51, 0, 0, WSMOUSE_INPUT_ABSOLUTE_X | WSMOUSE_INPUT_ABSOLUTE_Y);
    EXPECT_EQ(drain(ev), (Events{{WSCONS_EVENT_MOUSE_ABSOLUTE_X, 100}, {WSCONS_EVENT_MOUSE_ABSOLUTE_Y, 51}}));
}

// Four axes and all 32 buttons at once are 36 events: one report, no
// message, nothing left over.
TEST_F(wsmouse, ThirtySixEventsFitOneReport) {
    struct wseventvar* ev = open0();
    // Emptying the console first means that the check below sees only what this report prints.
    host::console_take();
    report(0xFFFFFFFFu, 1, 1, 1, 1);
    const Events got = drain(ev);
    // This must be an ASSERT, since the lines below index up to 35. The four axes take places 0 to
    // 3, so button 0 is at 4 and button 31 at 4 + 31 = 35.
    ASSERT_EQ(got.size(), 36u);
    EXPECT_EQ(got[4], (Event{DOWN, 0}));
    EXPECT_EQ(got[35], (Event{DOWN, 31}));
    EXPECT_EQ(host::console_take(), "");
    // sc_ub holds the buttons as the reader knows them. All 32 bits set means that no press was
    // held back for a later report.
    EXPECT_EQ(mouse(0)->sc_ub, 0xFFFFFFFFu);
    report(0);
    EXPECT_EQ(drain(ev).size(), 32u);
}

// Holding button 0: the ticks (hz 100) after the press at which each
// repeat arrives, one release and one press each.
TEST_F(wsmouse, HeldButtonRepeatsWithShrinkingDelay) {
    struct Row {
        struct wsmouse_repeat r;
        std::vector<int> gaps;  // ms between repeats
    };
    // After each repeat the delay drops by the decrement but not below the minimum. With 150, 100
    // and 10 the gaps are 150, then 50, then 10, because 50 - 100 would fall under the minimum.
    const Row rows[] = {
        {{1, 400, 100, 100}, {400, 300, 200, 100, 100}},
        {{1, 150, 100, 10}, {150, 50, 10, 10}},
        {{1, 100, 0, 0}, {100, 100, 100}},
        {{1, 100, 100, 0}, {100, 0, 0}},  // below a tick: every tick, never at once
        {{1, 5, 0, 5}, {5, 5}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.r.wr_delay_first);
        // The settings are made while the node is closed and hold for the open that follows.
        ASSERT_EQ(set_repeat(row.r), 0);
        struct wseventvar* ev = open0();
        report(0x1);
        ASSERT_EQ(drain(ev), (Events{{DOWN, 0}}));
        for (int gap : row.gaps) {
            // At hz 100 a tick is 10 ms: 400 ms is 40 ticks and 50 ms is 5. For 5 ms the division
            // gives 0, and max raises it to the single tick that a repeat waits at least.
            const int ticks = std::max(1, gap * hz / 1000);
            // Stopping one tick short and then taking the last one pins the repeat to its exact
            // tick. For a gap of one tick the first advance is by 0.
            host::clock_advance(ticks - 1);
            EXPECT_EQ(drain(ev), Events{}) << "early, gap " << gap;
            host::clock_advance(1);
            EXPECT_EQ(drain(ev), (Events{{UP, 0}, {DOWN, 0}})) << "gap " << gap;
        }
        report(0);
        EXPECT_EQ(drain(ev), (Events{{UP, 0}}));
        // A full second is longer than any delay in the rows, so a repeat that survived the
        // release would show here.
        host::clock_advance(hz);
        EXPECT_EQ(drain(ev), Events{});
        ASSERT_EQ(wsmouseclose(mouse_node(0), FREAD, 0, &l), 0);
    }
}

TEST_F(wsmouse, AnotherButtonStopsTheRepeat) {
    // Mask 0x3 lets buttons 0 and 1 repeat. The delay is 200 ms, or 20 ticks, and stays so because
    // the decrement is 0.
    ASSERT_EQ(set_repeat({0x3, 200, 0, 0}), 0);
    struct wseventvar* ev = open0();
    report(0x1);
    host::clock_advance(20);
    ASSERT_EQ(drain(ev), (Events{{DOWN, 0}, {UP, 0}, {DOWN, 0}}));
    // Button 4 does not repeat: its press ends the repeat of 0.
    report(0x11);
    EXPECT_EQ(drain(ev), (Events{{DOWN, 4}}));
    // 100 ticks would hold five more repeats of button 0, which is still down.
    host::clock_advance(100);
    EXPECT_EQ(drain(ev), Events{});
    // Both buttons remain held, 0x01 and 0x10. The repeat ended without a release being made up
    // for button 0.
    EXPECT_EQ(mouse(0)->sc_ub, 0x11u);
}

// The delay shrinks only when a repeat is delivered. The one due at tick 40 finds the queue full,
// so the next is due 40 ticks later, at tick 80. Had the delay dropped to 300 ms, it would have
// come at tick 70, inside the 39 ticks that must stay silent.
TEST_F(wsmouse, RepeatOnAFullQueueKeepsItsDelay) {
    ASSERT_EQ(set_repeat({0x1, 400, 100, 100}), 0);
    struct wseventvar* ev = open0();
    report(0x1);
    fill(ev);
    host::clock_advance(40);  // the repeat finds no room
    drain(ev);
    host::clock_advance(39);  // still 400 ms, not 300
    EXPECT_EQ(drain(ev), Events{});
    host::clock_advance(1);
    EXPECT_EQ(drain(ev), (Events{{UP, 0}, {DOWN, 0}}));
}

// A repeat must not outlive the queue it feeds.
TEST_F(wsmouse, ClosingStopsTheRepeat) {
    ASSERT_EQ(set_repeat({0x1, 100, 0, 0}), 0);
    open0();
    report(0x1);
    ASSERT_EQ(wsmouseclose(mouse_node(0), FREAD, 0, &l), 0);
    // The delay is 10 ticks, so 50 ticks run past several points where a repeat left running would
    // fire with no queue behind it.
    host::clock_advance(50);
    EXPECT_EQ(mouse(0)->sc_repeat_button, -1);
    EXPECT_EQ(mouse(0)->sc_base.me_evp, nullptr);
}

TEST_F(wsmouse, RepeatSettingsThatCouldGoBelowZeroAreRefused) {
    struct Row {
        struct wsmouse_repeat r;
        int flag;
        int error;
    };
    // The first delay must be at least the decrement plus the minimum, and equal is enough: 200
    // against 100 + 100 passes. In the row that must not wrap, 0xFFFFFFFF + 2 is 1 in 32 bits, and
    // a wrapped sum would let the settings through.
    const Row rows[] = {
        {{1, 150, 100, 100}, FWRITE, EINVAL},  // 150 < 200
        {{1, 200, 100, 100}, FWRITE, 0},
        {{1, 150, 100, 10}, FWRITE, 0},
        {{1, 50, 100, 0}, FWRITE, EINVAL},    // below the decrement
        {{1, 50, 0, 60}, FWRITE, EINVAL},     // below the minimum
        {{1, 0, 500, 500}, FWRITE, 0},        // no repeat: anything goes
        {{1, 0xFFFFFFFFu, 0xFFFFFFFFu, 2}, FWRITE, EINVAL},  // the sum must not wrap
        {{1, 400, 100, 100}, FREAD, EACCES},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.r.wr_delay_first << "/" << row.r.wr_delay_decrement << "/"
                                        << row.r.wr_delay_minimum << " flag " << row.flag);
        // The old settings are put straight into the softc. Their button mask 7 differs from the 1
        // in each row, so reading back shows whether a request was stored or left the old values
        // alone.
        const struct wsmouse_repeat before = {7, 7, 0, 0};
        mouse(0)->sc_repeat = before;
        EXPECT_EQ(set_repeat(row.r, row.flag), row.error);
        struct wsmouse_repeat got {};
        ASSERT_EQ(wsmouseioctl(mouse_node(0), WSMOUSEIO_GETREPEAT, &got, FREAD, &l), 0);
        const struct wsmouse_repeat& want = row.error == 0 ? row.r : before;
        EXPECT_EQ(got.wr_buttons, want.wr_buttons);
        EXPECT_EQ(got.wr_delay_first, want.wr_delay_first);
    }
}

TEST_F(wsmouse, OpenRules) {
    // Absent unit; a write-only open takes no queue and leaves the driver off.
    EXPECT_EQ(wsmouseopen(mouse_node(1), FREAD, 0, &l), ENXIO);
    EXPECT_EQ(wsmouseopen(mouse_node(0), FWRITE, 0, &l), 0);
    EXPECT_EQ(mouse(0)->sc_base.me_evp, nullptr);
    EXPECT_EQ(mouse_drv[0].enables, 0);
    EXPECT_EQ(wsmouseclose(mouse_node(0), FWRITE, 0, &l), 0);
    EXPECT_EQ(mouse_drv[0].disables, 0);

    // A driver that cannot be enabled: the open fails and leaves nothing.
    mouse_drv[0].enable_error = EIO;
    // The driver's own error comes back from the open. Both me_evp and the queue memory must be
    // gone again, or the next open would find the mouse busy.
    EXPECT_EQ(wsmouseopen(mouse_node(0), FREAD, 0, &l), EIO);
    EXPECT_EQ(mouse(0)->sc_base.me_evp, nullptr);
    EXPECT_EQ(mouse(0)->sc_base.me_evar.q, nullptr);
    mouse_drv[0].enable_error = 0;

    EXPECT_EQ(wsmouseopen(mouse_node(0), FREAD, 0, &l), 0);
    // There is one reader at a time. The refused second open must not disturb the first, whose
    // close then turns the driver off.
    EXPECT_EQ(wsmouseopen(mouse_node(0), FREAD, 0, &l), EBUSY);
    EXPECT_EQ(wsmouseclose(mouse_node(0), FREAD, 0, &l), 0);
    // The count is 1 after everything so far: neither the write-only close nor the failed open
    // disabled the driver.
    EXPECT_EQ(mouse_drv[0].disables, 1);
    EXPECT_EQ(mouse(0)->sc_base.me_evar.q, nullptr);

    ASSERT_EQ(wsmouse_activate(mouse_device(0), DEVICE_DEACTIVATE), 0);
    EXPECT_EQ(wsmouseopen(mouse_node(0), FREAD, 0, &l), EIO);
    int v = 1;
    // FIONBIO succeeds on a closed node otherwise, so EIO shows that deactivation is checked
    // before the request is looked at.
    EXPECT_EQ(wsmouseioctl(mouse_node(0), FIONBIO, &v, FREAD, &l), EIO);
}

TEST_F(wsmouse, NodeReadPollAndFilter) {
    EXPECT_EQ(wsmousepoll(mouse_node(0), POLLIN, &l), POLLERR);
    // With no reader there is no queue to attach a filter to. The refusal has to come before the
    // knote is used, since it is null here.
    EXPECT_EQ(wsmousekqfilter(mouse_node(0), nullptr), 1);
    open0();
    EXPECT_EQ(wsmousepoll(mouse_node(0), POLLIN, &l), 0);
    report(0x2, -3, 0);
    EXPECT_EQ(wsmousepoll(mouse_node(0), POLLIN, &l), POLLIN);
    Events got;
    // There is room for eight events and two are waiting: the read returns with those two and does
    // not wait for more.
    EXPECT_EQ(read_node(wsmouseread, mouse_node(0), 8, &got), 0);
    EXPECT_EQ(got, (Events{{DX, -3}, {DOWN, 1}}));
    got.clear();
    EXPECT_EQ(read_node(wsmouseread, mouse_node(0), 8, &got), EWOULDBLOCK);
}

TEST_F(wsmouse, QueueRequests) {
    struct Row {
        unsigned long cmd;
        int value;
        bool open;
        int error;
    };
    // FIOSETOWN reads a positive number as a process and a negative one as a group, while
    // TIOCSPGRP takes the group as a positive number. So 77 is refused by the first and accepted
    // by the second, and 42 the other way round. Requests that act on the queue give EINVAL while
    // the node is closed.
    const Row rows[] = {
        {FIONBIO, 1, false, 0},
        {FIOASYNC, 1, false, EINVAL},
        {FIOASYNC, 1, true, 0},
        {FIOSETOWN, 42, false, EINVAL},
        {FIOSETOWN, 42, true, 0},   // the owner's process
        {FIOSETOWN, -77, true, 0},  // minus its group
        {FIOSETOWN, 43, true, EPERM},
        {FIOSETOWN, 77, true, EPERM},
        {TIOCSPGRP, 77, true, 0},
        {TIOCSPGRP, 42, true, EPERM},
        {TIOCSPGRP, 77, false, EINVAL},
        {WSMOUSEIO_SETVERSION, 1, true, 0},
        {WSMOUSEIO_SETVERSION, 2, true, EINVAL},
        {WSMOUSEIO_SETVERSION, 1, false, EINVAL},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.cmd << std::dec << " " << r.value << " open " << r.open);
        if (r.open) open0();
        int v = r.value;
        EXPECT_EQ(wsmouseioctl(mouse_node(0), r.cmd, &v, FREAD, &l), r.error);
        // Each row must leave the node closed, or the next open would be busy and the rows for a
        // closed node would meet a queue.
        if (r.open) {
            ASSERT_EQ(wsmouseclose(mouse_node(0), FREAD, 0, &l), 0);
        }
    }
    // Asynchronous mode reaches the queue.
    struct wseventvar* ev = open0();
    int on = 1;
    ASSERT_EQ(wsmouseioctl(mouse_node(0), FIOASYNC, &on, FREAD, &l), 0);
    EXPECT_EQ(ev->async, 1);
    // Anything else is the driver's.
    int x = 0;
    mouse_drv[0].ioctl_result = ENOTTY;
    EXPECT_EQ(wsmouseioctl(mouse_node(0), 0x12345678UL, &x, FREAD, &l), ENOTTY);
    // The driver's list holds this one request, so none of the rows above was passed down to it.
    EXPECT_EQ(mouse_drv[0].ioctls, std::vector<unsigned long>{0x12345678UL});
}

TEST_F(wsmouse, AttachJoinsItsMultiplexer) {
    // Attaching mouse 0 in SetUp may have printed too. Only the line of mouse 1 is compared.
    host::console_take();
    attach_mouse(1, 3);
    EXPECT_EQ(host::console_take(), " mux 3\n");
    struct wsmux_softc* mux = wsmux_getmux(3);
    ASSERT_NE(mux, nullptr);
    EXPECT_EQ(mux->sc_cld.tqh_first, &mouse(1)->sc_base);
    EXPECT_EQ(mouse(1)->sc_base.me_parent, mux);
    // No repeat is -1 and not 0, because 0 is a valid button number.
    EXPECT_EQ(mouse(1)->sc_repeat_button, -1);
}

// Detach while a reader sleeps in read: the reader is woken, gets out with
// EIO, and detach does not wait out its 60 seconds.
TEST_F(wsmouse, DetachWakesASleepingReader) {
    // The thread and the test share this record on the test's stack, so the thread has to finish
    // before the test returns. An error of -1 is no errno value and means that the read has not
    // returned yet.
    struct Reader {
        dev_t node;
        int error;
    } rd{mouse_node(0), -1};
    ASSERT_EQ(wsmouseopen(mouse_node(0), FREAD, 0, &l), 0);
    host::thread_start(
        "reader",
        [](void* a) {
            auto* r = static_cast<Reader*>(a);
            std::vector<struct owsevent> buf(4);
            struct iovec iov = {buf.data(), buf.size() * sizeof buf[0]};
            struct uio uio {};
            uio.uio_iov = &iov;
            uio.uio_iovcnt = 1;
            uio.uio_resid = iov.iov_len;
            uio.uio_rw = UIO_READ;
            // The buffer is the test's own memory, so the uio is marked as system space and the
            // data is copied directly.
            uio_setup_sysspace(&uio);
            // The I/O flags are 0, without the non-blocking flag, so the empty queue puts the
            // reader to sleep.
            r->error = wsmouseread(r->node, &uio, 0);
        },
        &rd, 50);
    host::run_ready();  // the reader is asleep in the queue
    ASSERT_EQ(rd.error, -1);
    host::console_take();
    EXPECT_EQ(wsmouse_detach(mouse_device(0), 0), 0);
    // The woken reader still has to run in order to leave the read and store its error.
    host::run_all();
    EXPECT_EQ(rd.error, EIO);
    EXPECT_EQ(host::console_take().find("didn't detach"), std::string::npos);
    // Detach took the callout; the fixture finishes the rest.
    wsevent_fini(&mouse(0)->sc_base.me_evar);
    mouse_devs[0] = nullptr;
}

}  // namespace
