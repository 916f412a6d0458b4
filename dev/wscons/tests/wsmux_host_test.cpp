// The input multiplexer over real mice and fake keyboard and mouse
// sources: membership and its cycle rule, opening the members on the
// outermost queue, the nodes, injection, the member list, write access,
// the display connection and the requests passed to the members.

#include <gtest/gtest.h>

#include "dev/wscons/tests/wsinput_test_support.h"
#include "host_kernel.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/poll.h"

namespace {

using wsinput_test::drain;
using wsinput_test::Events;
using wsinput_test::FakeSource;
using wsinput_test::fill;

// The fake sources log these two request numbers in hex, so kSetEncoding is found again as "ioctl
// 80045710" in the expected logs.
constexpr unsigned long kSetEncoding = 0x80045710UL;
constexpr unsigned long kSetMode = 0x80045713UL;
constexpr int RW = FREAD | FWRITE;

// The helpers go through the device entry points and not the functions behind them, so the checks
// on nodes and flags are part of what is tested. Fake sources have no such path in and are joined
// with wsmux_attach_sc directly.
class wsmux : public wsinput_test::InputTest {
protected:
    struct wsmux_softc* mux(int unit) { return wsmux_getmux(unit); }
    // A request on the control node (made on demand, as its open would).
    int ctl(int unit, unsigned long cmd, void* data, int flag = RW) {
        (void)mux(unit);
        return wsmuxioctl(mux_node(unit, true), cmd, data, flag, &l);
    }
    // Joins by kind and index through the control node. The flag is the mode of the descriptor and
    // is read and write unless a test says otherwise.
    int add(int unit, int kind, int idx, int flag = RW) {
        struct wsmux_device d = {kind, idx};
        return ctl(unit, WSMUXIO_ADD_DEVICE, &d, flag);
    }
    int remove(int unit, int kind, int idx, int flag = RW) {
        struct wsmux_device d = {kind, idx};
        return ctl(unit, WSMUXIO_REMOVE_DEVICE, &d, flag);
    }
    // These open and close the data node, the one with a queue. The flags must match between the
    // two, as a write-only open makes no queue.
    int open(int unit, int flags = FREAD) { return wsmuxopen(mux_node(unit), flags, 0, &l); }
    int close(int unit, int flags = FREAD) { return wsmuxclose(mux_node(unit), flags, 0, &l); }
    // Returns the members as pairs of kind and index in the order they are listed. The record
    // starts zeroed, so a request that fails gives an empty list. A list is cut off after 32
    // members.
    std::vector<std::pair<int, int>> members(int unit) {
        struct wsmux_device_list list {};
        EXPECT_EQ(ctl(unit, WSMUXIO_LIST_DEVICES, &list), 0);
        std::vector<std::pair<int, int>> out;
        for (int i = 0; i < list.ndevices; i++) out.emplace_back(list.devices[i].type, list.devices[i].idx);
        return out;
    }
    void move(int unit, unsigned btns, int dx) { wsmouse_input(mouse_device(unit), btns, dx, 0, 0, 0, 0); }
    // Only a name and an address are needed: the tests compare the pointer kept in me_dispdv with
    // this one.
    struct device display {};
    void SetUp() override {
        InputTest::SetUp();
        snprintf(display.dv_xname, sizeof display.dv_xname, "wsdisplay0");
    }
};

TEST_F(wsmux, UnitsAreTakenModulo128AndMadeOnDemand) {
    struct wsmux_softc* m5 = mux(5);
    ASSERT_NE(m5, nullptr);
    // The table grows just far enough: slots 0 to 5 for unit 5. Unit 133 is 133 - 128 = 5 and
    // finds the same multiplexer.
    EXPECT_EQ(nwsmux, 6);
    EXPECT_EQ(mux(133), m5);
    EXPECT_STREQ(device_xname(m5->sc_base.me_dv), "wsmux5");
    EXPECT_EQ(device_private(m5->sc_base.me_dv), m5);
    EXPECT_EQ(m5->sc_base.me_ops, &wsmux_srcops);
    // Growing keeps the multiplexers made before.
    ASSERT_NE(mux(9), nullptr);
    // Other code keeps pointers to a multiplexer, so growing the table may move the slots but not
    // the multiplexers themselves.
    EXPECT_EQ(mux(5), m5);
}

// Each row adds, in order, a member to a multiplexer: the membership graph
// stays a tree.
TEST_F(wsmux, AddRefusesCyclesAndBusyMultiplexers) {
    struct Step {
        int into, kind, idx, error;
    };
    // The steps build the chain 0 over 1 over 2, and each depends on those before. A cycle is
    // found by going up through the parents of the multiplexer that is added to: adding 0 to 2
    // passes 1 and then meets 0.
    const Step steps[] = {
        {0, WSMUX_MUX, 1, 0},
        {1, WSMUX_MUX, 0, EINVAL},  // 0 is 1's parent
        {0, WSMUX_MUX, 0, EINVAL},  // itself
        {1, WSMUX_MUX, 2, 0},
        {2, WSMUX_MUX, 0, EINVAL},  // 0 is 2's grandparent
        {3, WSMUX_MUX, 1, EBUSY},   // 1 already has a parent
        {0, 4, 0, EINVAL},          // no such kind
        {0, WSMUX_MOUSE, 3, ENXIO}, // no such mouse
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.kind << ":" << s.idx << " into " << s.into);
        EXPECT_EQ(add(s.into, s.kind, s.idx), s.error);
    }
    // The refused steps must leave no trace, so each list holds just the one member that was
    // accepted.
    EXPECT_EQ(members(0), (std::vector<std::pair<int, int>>{{WSMUX_MUX, 1}}));
    EXPECT_EQ(members(1), (std::vector<std::pair<int, int>>{{WSMUX_MUX, 2}}));
    // An open multiplexer cannot become a member.
    ASSERT_EQ(open(3), 0);
    EXPECT_EQ(add(0, WSMUX_MUX, 3), EBUSY);
    ASSERT_EQ(close(3), 0);
}

TEST_F(wsmux, MembersFeedTheOutermostOpenQueue) {
    // The mouse sits two levels down, in multiplexer 1, which is itself a member of 0.
    attach_mouse(0, 1);
    ASSERT_EQ(add(0, WSMUX_MUX, 1), 0);
    ASSERT_EQ(open(0), 0);
    struct wseventvar* q0 = &mux(0)->sc_base.me_evar;
    // An inner multiplexer does not use a queue of its own here. It and the mouse both point at
    // the queue of the one that was opened, so an event goes there in one step.
    EXPECT_EQ(mux(1)->sc_base.me_evp, q0);
    EXPECT_EQ(mouse(0)->sc_base.me_evp, q0);
    EXPECT_EQ(mouse_drv[0].enables, 1);
    move(0, 0x1, 4);
    Events got;
    ASSERT_EQ(read_node(wsmuxread, mux_node(0), 8, &got), 0);
    EXPECT_EQ(got, (Events{{WSCONS_EVENT_MOUSE_DELTA_X, 4}, {WSCONS_EVENT_MOUSE_DOWN, 0}}));
    ASSERT_EQ(close(0), 0);
    // Closing undoes the open through both levels. Each me_evp must be cleared before the queue is
    // freed, or the next report would write into freed memory.
    EXPECT_EQ(mouse(0)->sc_base.me_evp, nullptr);
    EXPECT_EQ(mux(1)->sc_base.me_evp, nullptr);
    EXPECT_EQ(mouse_drv[0].disables, 1);
    EXPECT_EQ(q0->q, nullptr);
}

TEST_F(wsmux, OpeningAMemberTakesItOutOfItsParent) {
    attach_mouse(0, 1);
    ASSERT_EQ(add(0, WSMUX_MUX, 1), 0);
    ASSERT_EQ(open(0), 0);
    // Opening 1 for reading is not refused as busy although 0 is already feeding from it. It
    // leaves 0 first and then opens its members on its own queue.
    ASSERT_EQ(open(1), 0);
    EXPECT_EQ(members(0).size(), 0u);
    EXPECT_EQ(mux(1)->sc_base.me_parent, nullptr);
    struct wseventvar* q1 = &mux(1)->sc_base.me_evar;
    EXPECT_EQ(mouse(0)->sc_base.me_evp, q1);
    move(0, 0, 2);
    EXPECT_EQ(drain(q1), (Events{{WSCONS_EVENT_MOUSE_DELTA_X, 2}}));
    // The outer multiplexer is still open but gets nothing from this mouse any more.
    EXPECT_EQ(drain(&mux(0)->sc_base.me_evar), Events{});
    // Now it is open on its own queue, and a second reader is refused.
    EXPECT_EQ(open(1), EBUSY);
}

TEST_F(wsmux, WriteOnlyOpenOfAMemberLeavesTheParentAlone) {
    attach_mouse(0, 1);
    ASSERT_EQ(add(0, WSMUX_MUX, 1), 0);
    ASSERT_EQ(open(0), 0);
    // Without FREAD there is no reader and no queue, so there is no reason to leave the parent.
    // The close with the same flag must not shut the members either.
    ASSERT_EQ(open(1, FWRITE), 0);
    ASSERT_EQ(close(1, FWRITE), 0);
    EXPECT_EQ(mux(1)->sc_base.me_parent, mux(0));
    // The mouse was not switched off and on again on the way, so its reports go on reaching
    // multiplexer 0.
    EXPECT_EQ(mouse_drv[0].disables, 0);
    move(0, 0, 6);
    EXPECT_EQ(drain(&mux(0)->sc_base.me_evar), (Events{{WSCONS_EVENT_MOUSE_DELTA_X, 6}}));
}

TEST_F(wsmux, AMouseReadOnItsOwnNodeIsBusyAndSkipped) {
    attach_mouse(0);
    attach_mouse(1);
    ASSERT_EQ(wsmouseopen(mouse_node(0), FREAD, 0, &l), 0);
    // A source that already feeds a queue cannot be added to a multiplexer.
    EXPECT_EQ(add(0, WSMUX_MOUSE, 0), EBUSY);

    // Joined first, then read on its own node: the multiplexer's open
    // passes it by and its close leaves it reading.
    ASSERT_EQ(add(0, WSMUX_MOUSE, 1), 0);
    ASSERT_EQ(wsmouseopen(mouse_node(1), FREAD, 0, &l), 0);
    ASSERT_EQ(open(0), 0);
    struct wseventvar* own = &mouse(1)->sc_base.me_evar;
    // me_evp tells who is reading. It points at the mouse's own queue, so the multiplexer knows
    // that this member is not its to open or close.
    EXPECT_EQ(mouse(1)->sc_base.me_evp, own);
    ASSERT_EQ(close(0), 0);
    EXPECT_EQ(mouse(1)->sc_base.me_evp, own);
    EXPECT_EQ(mouse_drv[1].disables, 0);
    move(1, 0, 1);
    EXPECT_EQ(drain(own), (Events{{WSCONS_EVENT_MOUSE_DELTA_X, 1}}));
    // Nor does leaving the multiplexer take its own queue.
    ASSERT_EQ(remove(0, WSMUX_MOUSE, 1), 0);
    // The removal succeeds, so the mouse was still a member while it was read on its own node.
    // Only the membership ends.
    EXPECT_EQ(mouse(1)->sc_base.me_evp, own);
}

TEST_F(wsmux, AMemberThatCannotOpenIsSkipped) {
    FakeSource* a = source(WSMUX_KBD, 0);
    FakeSource* b = source(WSMUX_KBD, 1);
    a->open_error = EIO;
    // Joining a closed multiplexer does not open the source, so the open error stays unnoticed
    // until the multiplexer is opened.
    ASSERT_EQ(wsmux_attach_sc(mux(0), &a->base), 0);
    ASSERT_EQ(wsmux_attach_sc(mux(0), &b->base), 0);
    ASSERT_EQ(open(0), 0);
    // The multiplexer's open succeeds in spite of the member that failed, which stays a member but
    // feeds nothing.
    EXPECT_EQ(a->base.me_evp, nullptr);
    EXPECT_EQ(b->base.me_evp, &mux(0)->sc_base.me_evar);
    ASSERT_EQ(close(0), 0);
    EXPECT_EQ(a->log, (std::vector<std::string>{"open"}));  // never closed: never open
    EXPECT_EQ(b->log, (std::vector<std::string>{"open", "close"}));
    // A join on an open multiplexer fails with the member's open.
    ASSERT_EQ(open(0), 0);
    FakeSource* c = source(WSMUX_KBD, 2);
    c->open_error = ENXIO;
    // On an open multiplexer the new member is opened at once. With one source to answer for, the
    // error goes to the caller and the join is undone.
    EXPECT_EQ(wsmux_attach_sc(mux(0), &c->base), ENXIO);
    EXPECT_EQ(c->base.me_parent, nullptr);
    // The two are the earlier sources a and b. The one that cannot open still counts.
    EXPECT_EQ(members(0).size(), 2u);
    // A source joins one multiplexer once.
    EXPECT_EQ(wsmux_attach_sc(mux(0), &b->base), EBUSY);
    EXPECT_EQ(wsmux_attach_sc(mux(1), &b->base), EBUSY);
    EXPECT_EQ(members(0).size(), 2u);
    EXPECT_EQ(members(1).size(), 0u);
}

TEST_F(wsmux, TheListHoldsThe32FirstMembers) {
    // 40 members are more than the 32 the record holds. The kinds alternate and the indexes run
    // from 100, so each place in the list can be told from the others.
    for (int i = 0; i < 40; i++) {
        FakeSource* f = source(i % 2 ? WSMUX_KBD : WSMUX_MOUSE, 100 + i);
        ASSERT_EQ(wsmux_attach_sc(mux(0), &f->base), 0);
    }
    struct wsmux_device_list list;
    // The record is filled with junk so that the count and the entries can only be right if the
    // request wrote them.
    memset(&list, 0xAB, sizeof list);
    ASSERT_EQ(ctl(0, WSMUXIO_LIST_DEVICES, &list, FREAD), 0);
    // The request must stop at 32 entries and report 32, not the 40 that exist. Going on would
    // write past the end of the record.
    ASSERT_EQ(list.ndevices, 32);
    for (int i = 0; i < 32; i++) {
        EXPECT_EQ(list.devices[i].type, i % 2 ? WSMUX_KBD : WSMUX_MOUSE);
        EXPECT_EQ(list.devices[i].idx, 100 + i);
    }
}

// The list as user space sees it: little-endian words, count first.
TEST_F(wsmux, TheListRecordsBytes) {
    FakeSource* k = source(WSMUX_KBD, 1);
    ASSERT_EQ(wsmux_attach_sc(mux(0), &k->base), 0);
    ASSERT_EQ(add(0, WSMUX_MUX, 5), 0);
    unsigned char rec[sizeof(struct wsmux_device_list)];
    memset(rec, 0xEE, sizeof rec);
    ASSERT_EQ(ctl(0, WSMUXIO_LIST_DEVICES, rec), 0);
    // Five words of four bytes: the count 2, then the pair 2, 1 for the keyboard with index 1,
    // then 3, 5 for multiplexer 5. Comparing bytes and not fields catches a change in the layout
    // that a rebuilt struct would hide.
    const unsigned char want[] = {2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 5, 0, 0, 0};
    EXPECT_EQ(std::vector<unsigned char>(rec, rec + sizeof want), std::vector<unsigned char>(want, want + sizeof want));
}

TEST_F(wsmux, RemoveTakesTheFirstMatchingMember) {
    // Both sources have index 3, so the removal has to match the kind as well as the index.
    FakeSource* k = source(WSMUX_KBD, 3);
    FakeSource* m = source(WSMUX_MOUSE, 3);
    ASSERT_EQ(wsmux_attach_sc(mux(0), &k->base), 0);
    ASSERT_EQ(wsmux_attach_sc(mux(0), &m->base), 0);
    ASSERT_EQ(open(0), 0);
    EXPECT_EQ(remove(0, WSMUX_MOUSE, 3), 0);
    EXPECT_EQ(m->base.me_parent, nullptr);
    EXPECT_EQ(m->base.me_evp, nullptr);  // closed as it left
    // The member is gone after the first removal, so the same request finds nothing.
    EXPECT_EQ(remove(0, WSMUX_MOUSE, 3), EINVAL);
    EXPECT_EQ(remove(0, WSMUX_KBD, 4), EINVAL);
    EXPECT_EQ(members(0), (std::vector<std::pair<int, int>>{{WSMUX_KBD, 3}}));
    // The list stays consistent: a later join lands at the tail.
    ASSERT_EQ(wsmux_attach_sc(mux(0), &m->base), 0);
    EXPECT_EQ(members(0), (std::vector<std::pair<int, int>>{{WSMUX_KBD, 3}, {WSMUX_MOUSE, 3}}));
}

TEST_F(wsmux, InjectFeedsAnOpenQueueOnly) {
    // The type 77 and the value -5 come out as they went in: an injected event is not checked
    // against the known types.
    struct wsevent ev = {77, -5, {}};
    EXPECT_EQ(ctl(0, WSMUXIO_INJECTEVENT, &ev), 0);  // closed: accepted, nothing happens
    ASSERT_EQ(open(0), 0);
    struct wseventvar* q = &mux(0)->sc_base.me_evar;
    EXPECT_EQ(drain(q), Events{});
    EXPECT_EQ(ctl(0, WSMUXIO_INJECTEVENT, &ev), 0);
    // The older event record goes in through the data node this time, and both forms end in the
    // same queue in the order they were sent.
    struct owsevent oev = {WSCONS_EVENT_MOUSE_DOWN, 2, {}};
    EXPECT_EQ(wsmuxioctl(mux_node(0), WSMUXIO_OINJECTEVENT, &oev, RW, &l), 0);
    EXPECT_EQ(drain(q), (Events{{77, -5}, {WSCONS_EVENT_MOUSE_DOWN, 2}}));
    fill(q);
    // An injected event that finds no room is refused with an error, unlike a mouse's motion,
    // which is held for the next report.
    EXPECT_EQ(ctl(0, WSMUXIO_INJECTEVENT, &ev), ENOSPC);
}

// Feeding a queue or changing who feeds it needs a descriptor open for
// writing, on either node.
TEST_F(wsmux, ConfigurationAndInjectionNeedWriteAccess) {
    attach_mouse(0);
    // The multiplexer is open so that an event let through by mistake would be seen in its queue.
    ASSERT_EQ(open(0), 0);
    struct wsevent ev = {1, 1, {}};
    struct owsevent oev = {1, 1, {}};
    struct wsmux_device mouse0 = {WSMUX_MOUSE, 0};
    struct Row {
        unsigned long cmd;
        void* data;
    };
    const Row rows[] = {
        {WSMUXIO_INJECTEVENT, &ev},
        {WSMUXIO_OINJECTEVENT, &oev},
        {WSMUXIO_ADD_DEVICE, &mouse0},
        {WSMUXIO_REMOVE_DEVICE, &mouse0},
    };
    for (const Row& r : rows) {
        for (bool control : {false, true}) {
            SCOPED_TRACE(testing::Message() << std::hex << r.cmd << " control " << control);
            // Four requests on two nodes make eight refusals. The check must come before anything
            // is done, which the empty queue and the missing parent below confirm.
            EXPECT_EQ(wsmuxioctl(mux_node(0, control), r.cmd, r.data, FREAD, &l), EACCES);
        }
    }
    EXPECT_EQ(drain(&mux(0)->sc_base.me_evar), Events{});
    EXPECT_EQ(mouse(0)->sc_base.me_parent, nullptr);
    // With write access the same requests work.
    EXPECT_EQ(wsmuxioctl(mux_node(0), WSMUXIO_ADD_DEVICE, &mouse0, FWRITE, &l), 0);
    EXPECT_EQ(mouse(0)->sc_base.me_evp, &mux(0)->sc_base.me_evar);
    EXPECT_EQ(wsmuxioctl(mux_node(0), WSMUXIO_REMOVE_DEVICE, &mouse0, FWRITE, &l), 0);
    EXPECT_EQ(mouse(0)->sc_base.me_evp, nullptr);
}

TEST_F(wsmux, Nodes) {
    EXPECT_EQ(wsmuxopen(devsw_dev(73, 256), FREAD, 0, &l), ENXIO);  // no such minor
    // The control node has no events to read, so opening it for reading is an error and opening it
    // for writing makes no queue.
    EXPECT_EQ(wsmuxopen(mux_node(2, true), FREAD, 0, &l), EINVAL);
    EXPECT_EQ(wsmuxopen(mux_node(2, true), FWRITE, 0, &l), 0);
    EXPECT_EQ(mux(2)->sc_base.me_evp, nullptr);
    Events got;
    EXPECT_EQ(read_node(wsmuxread, mux_node(2, true), 4, &got), EINVAL);
    // The data node gives the same error as the control node, but for another reason: it is not
    // open, so there is no queue to read from.
    EXPECT_EQ(read_node(wsmuxread, mux_node(2), 4, &got), EINVAL);
    EXPECT_EQ(wsmuxpoll(mux_node(2, true), POLLIN, &l), 0);
    // Polling a closed data node reports a hangup. The control node reports nothing ready, and so
    // does the data node once it is open with an empty queue.
    EXPECT_EQ(wsmuxpoll(mux_node(2), POLLIN, &l), POLLHUP);
    EXPECT_EQ(wsmuxkqfilter(mux_node(2), nullptr), 1);
    EXPECT_EQ(wsmuxkqfilter(mux_node(2, true), nullptr), 1);
    ASSERT_EQ(open(2), 0);
    EXPECT_EQ(wsmuxpoll(mux_node(2), POLLIN, &l), 0);
    int v = 1;
    // The version is set through the control node and reaches the queue of the data node, as both
    // belong to one multiplexer.
    EXPECT_EQ(ctl(2, WSMUXIO_SETVERSION, &v), 0);
    EXPECT_EQ(mux(2)->sc_base.me_evar.version, 1);
    // The control device's close leaves the data device open.
    ASSERT_EQ(wsmuxclose(mux_node(2, true), FWRITE, 0, &l), 0);
    EXPECT_NE(mux(2)->sc_base.me_evp, nullptr);
}

TEST_F(wsmux, RequestsPassToTheMembers) {
    FakeSource* a = source(WSMUX_KBD, 0);
    FakeSource* b = source(WSMUX_KBD, 1);
    int layout = 0x0301;
    // Neither open nor on a display: nobody to answer to.
    EXPECT_EQ(ctl(0, kSetEncoding, &layout), EACCES);
    ASSERT_EQ(open(0), 0);
    // With no members the request succeeds, but no keyboard took the layout, so none is
    // remembered.
    EXPECT_EQ(ctl(0, kSetEncoding, &layout), 0);  // no members
    EXPECT_EQ(mux(0)->sc_kbd_layout, 0u);
    ASSERT_EQ(wsmux_attach_sc(mux(0), &a->base), 0);
    ASSERT_EQ(wsmux_attach_sc(mux(0), &b->base), 0);

    struct Row {
        int ra, rb, want;
        unsigned layout;  // remembered afterwards
    };
    // The request goes to all members, and one success is enough whichever place it has in the
    // list. If all fail, the result is the last error: EINVAL and then ENOTTY gives ENOTTY. The
    // layout is kept only after a success.
    const Row rows[] = {
        {EINVAL, ENOTTY, ENOTTY, 0},  // nobody took it: the last member's answer
        {EINVAL, 0, 0, 0x0301},
        {0, EINVAL, 0, 0x0301},
    };
    for (const Row& r : rows) {
        // Clearing the layout lets each row show on its own whether it was stored.
        mux(0)->sc_kbd_layout = 0;
        a->ioctl_result = r.ra;
        b->ioctl_result = r.rb;
        EXPECT_EQ(ctl(0, kSetEncoding, &layout), r.want);
        EXPECT_EQ(mux(0)->sc_kbd_layout, r.layout);
    }
    // The log shows the request in hex, the value in decimal, 0x0301 being 769, and the
    // descriptor's flags, where FREAD and FWRITE make 3.
    EXPECT_EQ(a->log.back(), "ioctl 80045710 769 3");
}

TEST_F(wsmux, AKeyboardJoiningADisplayGetsItsModeAndLayout) {
    FakeSource* a = source(WSMUX_KBD, 0);
    ASSERT_EQ(wsmux_attach_sc(mux(1), &a->base), 0);
    EXPECT_EQ(wsmux_set_display(mux(1), &display), 0);
    EXPECT_EQ(mux(1)->sc_base.me_dispdv, &display);
    // The keyboard is put on the display first and then gets the current mode, 0. No layout
    // follows, as none has been set yet.
    EXPECT_EQ(a->log, (std::vector<std::string>{"setdisplay wsmux1", "ioctl 80045713 0 0"}));

    // The layout a member took, and the mode, reach a later keyboard.
    int layout = 0x0700;
    int raw = 1;
    // The multiplexer is not open, but being on a display is enough for the request to be
    // accepted.
    EXPECT_EQ(ctl(1, kSetEncoding, &layout), 0);
    EXPECT_EQ(ctl(1, kSetMode, &raw), 0);
    FakeSource* b = source(WSMUX_KBD, 1);
    b->setdisplay_result = EBUSY;  // already on it: joins all the same
    ASSERT_EQ(wsmux_attach_sc(mux(1), &b->base), 0);
    // A later keyboard gets the mode 1 and the layout 0x0700, which is 1792, in that order and
    // after the display.
    EXPECT_EQ(b->log, (std::vector<std::string>{"setdisplay wsmux1", "ioctl 80045713 1 0", "ioctl 80045710 1792 2"}));

    // One that refuses the display does not join.
    FakeSource* c = source(WSMUX_KBD, 2);
    c->setdisplay_result = ENXIO;
    EXPECT_EQ(wsmux_attach_sc(mux(1), &c->base), ENXIO);
    // The join must be undone completely, or the multiplexer would keep a member that is not on
    // its display.
    EXPECT_EQ(c->base.me_parent, nullptr);

    // Leaving takes the keyboard off the display.
    b->log.clear();
    ASSERT_EQ(remove(1, WSMUX_KBD, 1), 0);
    EXPECT_EQ(b->log, (std::vector<std::string>{"setdisplay null"}));
}

TEST_F(wsmux, DisplayConnectionResults) {
    FakeSource* a = source(WSMUX_KBD, 0);
    FakeSource* b = source(WSMUX_KBD, 1);
    FakeSource* m = source(WSMUX_MOUSE, 0);
    ASSERT_EQ(wsmux_attach_sc(mux(0), &a->base), 0);
    // The mouse stands between the two keyboards, so a walk that stopped at a member without a
    // display would miss the second one.
    ASSERT_EQ(wsmux_attach_sc(mux(0), &m->base), 0);
    ASSERT_EQ(wsmux_attach_sc(mux(0), &b->base), 0);
    struct Row {
        int ra, rb, want;
    };
    // One success makes the whole a success. If both fail, the last error counts: ENXIO and then
    // EIO gives EIO.
    const Row rows[] = {{0, ENXIO, 0}, {ENXIO, EIO, EIO}, {EBUSY, 0, 0}};
    for (const Row& r : rows) {
        a->setdisplay_result = r.ra;
        b->setdisplay_result = r.rb;
        EXPECT_EQ(wsmux_set_display(mux(0), &display), r.want);
        // Disconnecting combines the answers in the same way. The multiplexer is off the display
        // afterwards even when a keyboard or both reported an error, so each row starts
        // unconnected.
        EXPECT_EQ(wsmux_set_display(mux(0), nullptr), r.want);
        EXPECT_EQ(mux(0)->sc_base.me_dispdv, nullptr);
    }
    EXPECT_EQ(m->log, std::vector<std::string>{});  // mice have no display

    // As a member of another multiplexer: connect once, disconnect once.
    struct wsevsrc disp_src {};
    disp_src.me_dispdv = &display;
    // The last row left an error on the first keyboard, which would otherwise mix with the results
    // below.
    a->setdisplay_result = b->setdisplay_result = 0;
    device_t dv = mux(0)->sc_base.me_dv;
    // A multiplexer that is on no display has nothing to leave, hence ENXIO. A second connect
    // gives EBUSY, and the one disconnect that follows still works.
    EXPECT_EQ(wsmux_evsrc_set_display(dv, nullptr), ENXIO);
    EXPECT_EQ(wsmux_evsrc_set_display(dv, &disp_src), 0);
    EXPECT_EQ(wsmux_evsrc_set_display(dv, &disp_src), EBUSY);
    EXPECT_EQ(wsmux_evsrc_set_display(dv, nullptr), 0);
    EXPECT_EQ(mux(0)->sc_base.me_dispdv, nullptr);
}

TEST_F(wsmux, DisplayRequestsReachTheKeyboards) {
    device_t dv = mux(0)->sc_base.me_dv;
    int raw = 1;
    // With no keyboard to ask, the request is left to others, but the mode is stored all the same
    // for keyboards that join later.
    EXPECT_EQ(wsmux_do_displayioctl(dv, kSetMode, &raw, 0, nullptr), EPASSTHROUGH);
    EXPECT_EQ(mux(0)->sc_rawkbd, 1);
    FakeSource* a = source(WSMUX_KBD, 0);
    FakeSource* b = source(WSMUX_KBD, 1);
    FakeSource* m = source(WSMUX_MOUSE, 0);
    ASSERT_EQ(wsmux_attach_sc(mux(0), &a->base), 0);
    ASSERT_EQ(wsmux_attach_sc(mux(0), &b->base), 0);
    ASSERT_EQ(wsmux_attach_sc(mux(0), &m->base), 0);
    struct Row {
        int ra, rb, want;
    };
    // If no keyboard knows the request, EPASSTHROUGH comes back. One success wins over an error,
    // and two errors give the last.
    const Row rows[] = {
        {EPASSTHROUGH, EPASSTHROUGH, EPASSTHROUGH}, {0, EINVAL, 0}, {EINVAL, ENOTTY, ENOTTY}};
    for (const Row& r : rows) {
        a->dispioctl_result = r.ra;
        b->dispioctl_result = r.rb;
        // The mode was 1 before the first row, so reading 0 afterwards shows that it is stored
        // even when no keyboard handled the request.
        raw = 0;
        EXPECT_EQ(wsmux_do_displayioctl(dv, kSetMode, &raw, 0, nullptr), r.want);
        EXPECT_EQ(mux(0)->sc_rawkbd, 0);
    }
    EXPECT_EQ(a->log.back(), "dispioctl 80045713 0");
}

}  // namespace
