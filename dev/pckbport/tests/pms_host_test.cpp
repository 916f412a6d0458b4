// The PS/2 mouse driver on the host over a recording port layer with a
// mouse model behind it and a recording mouse layer: probe and attach,
// protocol detection, packet decoding, the framing resets through the
// reset thread, requests and power hooks.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "kern/tests/time_test_support.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"

#include "dev/pckbport/pmsvar.h"
#include "dev/pckbport/tests/pckbport_fake.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/systm.h"

// Drives the mouse driver's entry points by hand against a fake port whose slot 1 is answered by a
// mouse model, and checks the commands sent, the slot switching, the console text and the reports
// passed up. attach() runs pmsattach, open() goes on to pms_enable and then forgets the traffic so
// far, and feed() plays bytes into the handler the driver registered. Where a broken packet must
// lead to a reset, the input handler only marks the trouble, and the work happens once
// host::run_ready() lets the driver's thread run. Several tests write softc fields directly to
// start from a chosen state.
extern struct cfdriver pms_cd;

namespace {

using fake::MouseReport;
using Bytes = std::vector<std::vector<uint8_t>>;

// What detection sends after the enable, by how far it gets.
const Bytes knock5 = {{0xf3, 200}, {0xf3, 200}, {0xf3, 80}, {0xf2}};
// Differs from knock5 only in its second rate, 100 in place of 200. It follows knock5 for a mouse
// that did not turn out to have five buttons.
const Bytes knock3 = {{0xf3, 200}, {0xf3, 100}, {0xf3, 80}, {0xf2}};

// Joins the lists in order and keeps each command as its own entry, so the result compares
// directly with port.sent(1). cat({{{0xf4}}, knock5}) gives five entries: one for the enable and
// four for the knocks.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// googletest builds a new fixture for each test, so port, mouse and softc start fresh. The records
// in fake:: and host::, cn_tab and boothowto outlive it and have to be cleared or put back by
// hand.
class pms : public ::testing::Test {
protected:
    fake::Port port;
    fake::Mouse mouse;
    struct device dev {};
    struct pms_softc sc {};
    struct cfdata cf {};
    struct consdev* saved_cn_tab = nullptr;
    int saved_boothowto = 0;

    void SetUp() override {
        // The fake layer keeps records such as mouse_attach outside the fixture, and the attach
        // test expects exactly one entry there, so entries of an earlier test must be gone.
        fake::reset();
        // Captures the fixture, so a test can change mouse.kind or mouse.failing at any time and
        // the next command sees it.
        port.device[1] = [this](const fake::Cmd& c) { return mouse.answer(c); };
        strcpy(dev.dv_xname, "pms0");
        dev.dv_cfdriver = &pms_cd;
        // The suspend and resume hooks are given only the device, while the tests look at sc, so
        // the two must be tied together here.
        dev.dv_private = &sc;
        saved_cn_tab = cn_tab;
        cn_tab = &host::capture_cons;
        saved_boothowto = boothowto;
        (void)host::console_take();
    }
    void TearDown() override {
        cn_tab = saved_cn_tab;
        boothowto = saved_boothowto;
        // Checked here so that it covers every test in the fixture, not only those that look at
        // reports.
        EXPECT_EQ(fake::wrong_device, 0) << "reports went to another device than the mouse layer's";
    }

    void attach() {
        struct pckbport_attach_args pa = {port.tag(), PCKBPORT_AUX_SLOT};
        pmsattach(nullptr, &dev, &pa);
    }
    // Attached and opened; the commands so far forgotten.
    void open() {
        attach();
        sc.sc_wsmousedev = &fake::mouse_layer;
        // A failed ASSERT leaves only this helper, not the calling test, which would then run on
        // with the old commands still recorded.
        ASSERT_EQ(pms_enable(&sc), 0);
        port.cmds.clear();
        port.enables.clear();
        (void)host::console_take();
    }
    void feed(const std::vector<int>& bytes) {
        // Uses the handler and argument that pmsattach registered, so attach() must have run
        // first.
        for (int b : bytes) port.handler[1](port.handler_arg[1], b);
    }
};

TEST_F(pms, probe_wants_a_mouse_on_the_aux_slot) {
    // The reset error and wrong type messages in the table appear only with this flag; the last
    // check clears it to show that the self-test message does not need it.
    boothowto |= AB_DEBUG;
    const struct {
        const char* what;
        int slot;
        std::vector<uint8_t> failing;
        uint8_t id;
        int score;
        const char* log;
    } cases[] = {
        {"mouse", 1, {}, 0x00, 10, ""},
        {"keyboard slot", 0, {}, 0x00, 0, ""},
        {"nothing there", 1, {0xff}, 0x00, 0, "pmsprobe: reset error 5\n"},
        {"a keyboard on the aux port", 1, {}, 0xab, 0, "pmsprobe: type 0xab\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        port.cmds.clear();
        // Lists the command bytes the model refuses; 0xff here makes the reset itself fail, which
        // shows up as error 5.
        mouse.failing = c.failing;
        mouse.reset_id = c.id;
        struct pckbport_attach_args pa = {port.tag(), c.slot};
        EXPECT_EQ(pmsprobe(nullptr, &cf, &pa), c.score);
        EXPECT_EQ(host::console_take(), c.log);
        // The slot is judged before anything is sent, so a keyboard on slot 0 sees no reset meant
        // for a mouse.
        if (c.slot != 1) {
            EXPECT_TRUE(port.cmds.empty());
            continue;
        }
        ASSERT_EQ(port.cmds.size(), 1u);
        EXPECT_EQ(port.cmds[0].bytes, std::vector<uint8_t>{0xff});
        EXPECT_TRUE(port.cmds[0].polled);
        EXPECT_EQ(port.cmds[0].slow, 1);
        // Two bytes come back: the self-test result, then the device id. The 0xab row is turned
        // down by the second, the 0xfc answer below by the first.
        EXPECT_EQ(port.cmds[0].resplen, 2);
    }
    // A failed self-test is reported even without debug output.
    boothowto &= ~AB_DEBUG;
    // The command succeeds, with error 0, and only the answer is bad, so this reaches the check of
    // the response and not the error path.
    port.device[1] = [](const fake::Cmd&) { return fake::Answer{0, {0xfc, 0x00}}; };
    struct pckbport_attach_args pa = {port.tag(), 1};
    EXPECT_EQ(pmsprobe(nullptr, &cf, &pa), 0);
    EXPECT_EQ(host::console_take(), "pmsprobe: reset response 0xfc\n");
}

TEST_F(pms, attach_leaves_the_mouse_off_with_its_thread) {
    // The list is shared by the whole process; without this the count of one below could include
    // threads of earlier tests.
    host::kthreads_created.clear();
    attach();
    EXPECT_EQ(port.sent(1), (Bytes{{0xff}, {0xf5}}));
    EXPECT_TRUE(port.cmds[1].polled);
    // Each pair is the slot and its new state, so {1, 0} means the aux slot was switched off.
    EXPECT_EQ(port.enables, (std::vector<std::pair<int, int>>{{1, 0}}));
    // Detection is left to the first pms_enable, which probes only while the protocol is unknown.
    EXPECT_EQ(sc.protocol, PMS_UNKNOWN);
    EXPECT_EQ(sc.sc_enabled, 0);
    EXPECT_EQ(port.handler[1], pmsinput);
    EXPECT_EQ(port.handler_name[1], "pms0");
    ASSERT_EQ(fake::mouse_attach.size(), 1u);
    EXPECT_EQ(fake::mouse_attach[0].accessops, &pms_accessops);
    EXPECT_EQ(fake::mouse_attach[0].accesscookie, &sc);
    ASSERT_EQ(host::kthreads_created.size(), 1u);
    EXPECT_EQ(host::kthreads_created[0].name, "pms0");
    EXPECT_EQ(host::kthreads_created[0].l, sc.sc_event_thread);
}

TEST_F(pms, attach_stops_when_the_second_reset_fails) {
    boothowto |= AB_DEBUG;
    host::kthreads_created.clear();
    // The reset command still succeeds; attach gives up because the id in the answer is not 0.
    mouse.reset_id = 0x03;
    attach();
    EXPECT_EQ(host::console_take(), "\npmsattach: reset error\n");
    EXPECT_EQ(port.handler[1], nullptr);
    EXPECT_TRUE(host::kthreads_created.empty());
}

// The rate knocks in the detection order, and what each mouse answers.
TEST_F(pms, enable_detects_the_protocol) {
    // The sent lists show where detection stops. A five-button mouse is settled after knock5, the
    // others go on to knock3. If the first rate command is refused, detection ends at once with
    // the standard protocol; if only the identifier cannot be read, the protocol stays unknown, so
    // a later enable tries again.
    const struct {
        const char* what;
        fake::Mouse::Kind kind;
        std::vector<uint8_t> failing;
        int protocol;
        Bytes sent;
    } cases[] = {
        {"plain", fake::Mouse::ps2, {}, PMS_STANDARD, cat({{{0xf4}}, knock5, knock3})},
        {"wheel", fake::Mouse::wheel, {}, PMS_SCROLL3, cat({{{0xf4}}, knock5, knock3})},
        {"five buttons", fake::Mouse::wheel5, {}, PMS_SCROLL5, cat({{{0xf4}}, knock5})},
        {"rates refused", fake::Mouse::wheel5, {0xf3}, PMS_STANDARD, {{0xf4}, {0xf3, 200}}},
        {"identifier unread", fake::Mouse::wheel5, {0xf2}, PMS_UNKNOWN, cat({{{0xf4}}, knock5})},
    };
    attach();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this pms_enable would return EBUSY, and without the unknown protocol below it
        // would skip detection.
        sc.sc_enabled = 0;
        sc.protocol = PMS_UNKNOWN;
        port.cmds.clear();
        port.enables.clear();
        mouse.kind = c.kind;
        mouse.failing = c.failing;
        ASSERT_EQ(pms_enable(&sc), 0);
        EXPECT_EQ(sc.protocol, c.protocol);
        EXPECT_EQ(sc.sc_enabled, 1);
        EXPECT_EQ(port.sent(1), c.sent);
        for (const auto& cmd : port.cmds) {
            // Unlike probe and attach, enabling does not poll: its commands are sent with sync
            // set.
            EXPECT_FALSE(cmd.polled);
            EXPECT_EQ(cmd.sync, 1);
        }
        EXPECT_EQ(port.enables, (std::vector<std::pair<int, int>>{{1, 1}}));
    }
    EXPECT_EQ(pms_enable(&sc), EBUSY);

    // Detected once: the next enable only turns reporting on.
    sc.sc_enabled = 0;
    mouse.failing = {};
    // The last row left the protocol unknown, so a detected one is put in by hand.
    sc.protocol = PMS_SCROLL3;
    port.cmds.clear();
    ASSERT_EQ(pms_enable(&sc), 0);
    EXPECT_EQ(port.sent(1), Bytes{{0xf4}});

    // A refused enable is reported; enabling goes on.
    sc.sc_enabled = 0;
    mouse.failing = {0xf4};
    (void)host::console_take();
    ASSERT_EQ(pms_enable(&sc), 0);
    EXPECT_EQ(host::console_take(), "pms_enable: command error 5\n");
    EXPECT_EQ(sc.sc_enabled, 1);
}

TEST_F(pms, disable_turns_reporting_and_slot_off) {
    open();
    pms_disable(&sc);
    EXPECT_EQ(port.sent(1), Bytes{{0xf5}});
    EXPECT_EQ(port.cmds[0].sync, 1);
    EXPECT_EQ(port.enables, (std::vector<std::pair<int, int>>{{1, 0}}));
    EXPECT_EQ(sc.sc_enabled, 0);
    mouse.failing = {0xf5};
    // The driver is already disabled, yet the command goes out again; its refusal is reported.
    pms_disable(&sc);
    EXPECT_EQ(host::console_take(), "pms_disable: command error\n");
}

// Packets by protocol: buttons, signed movement, the wheel byte, and
// the reports that carry nothing new left out.
TEST_F(pms, packets_decode_by_protocol) {
    // The first four report fields are buttons, x, y and wheel. 0x09 is the marker bit 0x08 plus
    // left, and 0xfb is -5. Right and middle trade places: 0x0a on the wire reports 4, 0x0c
    // reports 2. With five buttons the wheel is the low four bits, signed: 0x1f is -1 with 0x10 as
    // the fourth button, reported as 8, and 0x28 is -8 with 0x20 as the fifth, reported as 0x10.
    const struct {
        const char* what;
        int protocol;
        std::vector<int> bytes;
        std::vector<MouseReport> reports;
    } cases[] = {
        {"left, right, down", PMS_STANDARD, {0x09, 0x05, 0xfb}, {{1, 5, -5, 0, 0, 0}}},
        {"stray byte between packets", PMS_STANDARD, {0xc8, 0x09, 0x05, 0xfb}, {{1, 5, -5, 0, 0, 0}}},
        {"overflow bits never start a packet", PMS_STANDARD, {0x48, 0x88, 0x0a, 0, 0}, {{4, 0, 0, 0, 0, 0}}},
        {"middle", PMS_STANDARD, {0x0c, 0, 0}, {{2, 0, 0, 0, 0, 0}}},
        {"nothing new", PMS_STANDARD, {0x08, 0, 0}, {}},
        {"same buttons twice", PMS_STANDARD, {0x09, 0, 0, 0x09, 0, 0, 0x08, 0, 0}, {{1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}}},
        {"-128 has no twin", PMS_STANDARD, {0x08, 0x80, 0x80}, {{0, -127, -127, 0, 0, 0}}},
        {"largest", PMS_STANDARD, {0x08, 0x7f, 0x7f}, {{0, 127, 127, 0, 0, 0}}},
        {"wheel down", PMS_SCROLL3, {0x08, 0, 0, 0xff}, {{0, 0, 0, -1, 0, 0}}},
        {"wheel -128", PMS_SCROLL3, {0x08, 0, 0, 0x80}, {{0, 0, 0, -127, 0, 0}}},
        {"wheel bits are wheel only", PMS_SCROLL3, {0x08, 0, 0, 0x1f}, {{0, 0, 0, 31, 0, 0}}},
        {"fourth button, wheel -1", PMS_SCROLL5, {0x08, 0, 0, 0x1f}, {{8, 0, 0, -1, 0, 0}}},
        {"fifth button, wheel -8", PMS_SCROLL5, {0x08, 0, 0, 0x28}, {{0x10, 0, 0, -8, 0, 0}}},
        {"wheel +7", PMS_SCROLL5, {0x08, 0, 0, 0x07}, {{0, 0, 0, 7, 0, 0}}},
        {"undetected: four bytes, no wheel", PMS_UNKNOWN, {0x09, 1, 2, 0xff}, {{1, 1, 2, 0, 0, 0}}},
    };
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sc.protocol = c.protocol;
        // Reports depend on what was held before, so each row starts with no button down and no
        // packet begun.
        sc.buttons = 0;
        sc.inputstate = 0;
        fake::reports.clear();
        feed(c.bytes);
        EXPECT_EQ(fake::reports, c.reports);
        // Each row ends on a packet boundary, so a nonzero count means a stray byte was taken into
        // a packet.
        EXPECT_EQ(sc.inputstate, 0);
    }
    // Without a mouse layer packets still keep their framing.
    sc.sc_wsmousedev = nullptr;
    fake::reports.clear();
    // The last row left the protocol unknown, which takes four bytes a packet, so this is exactly
    // two packets.
    feed({0x09, 1, 1, 0, 0x0a, 1, 1, 0});
    EXPECT_TRUE(fake::reports.empty());
    EXPECT_EQ(sc.inputstate, 0);
    sc.sc_wsmousedev = &fake::mouse_layer;

    // Nothing while closed.
    pms_disable(&sc);
    fake::reports.clear();
    feed({0x09, 1, 1, 0});
    EXPECT_TRUE(fake::reports.empty());
}

// A gap inside a packet: the packet goes, and the reset thread resets the
// mouse, detects it again and turns it back on.
TEST_F(pms, gap_in_a_packet_resets_through_the_thread) {
    // Time moves only when the test advances it, which makes the gaps between bytes exact.
    time_test::driven_clock clock;
    mouse.kind = fake::Mouse::wheel;
    open();
    ASSERT_EQ(sc.protocol, PMS_SCROLL3);
    host::run_ready();  // the thread waits for its signal
    ASSERT_TRUE(port.cmds.empty());

    // 39 ms between bytes keeps the packet.
    for (int b : {0x09, 1, 2, 0}) {
        feed({b});
        clock.advance(39000);
    }
    EXPECT_EQ(fake::reports, (std::vector<MouseReport>{{1, 1, 2, 0, 0, 0}}));

    fake::reports.clear();
    feed({0x09});
    clock.advance(50000);
    feed({0x01});
    EXPECT_EQ(sc.sc_enabled, 0);
    EXPECT_EQ(sc.inputstate, 0);
    // Read after the bad byte and before the thread runs, so the one reset counted below must be
    // the thread's.
    const int resets = mouse.resets;
    host::run_ready();
    EXPECT_EQ(mouse.resets, resets + 1);
    EXPECT_EQ(port.sent(1), cat({{{0xf5}, {0xff}, {0xf4}}, knock5, knock3}));
    EXPECT_EQ(sc.sc_enabled, 1);
    EXPECT_EQ(sc.protocol, PMS_SCROLL3);

    // Back in step: the next packet is reported.
    clock.advance(100000);
    // The 100 ms before this byte do no harm, because no packet is open when it arrives.
    feed({0x08, 0, 0, 0xff});
    EXPECT_EQ(fake::reports, (std::vector<MouseReport>{{0, 0, 0, -1, 0, 0}}));
}

// A mouse that comes back speaking another protocol is reset twice a
// second apart and detected once more.
TEST_F(pms, changed_protocol_after_a_reset_resets_again) {
    time_test::driven_clock clock;
    mouse.kind = fake::Mouse::wheel;
    open();
    host::run_ready();
    mouse.kind = fake::Mouse::ps2;
    feed({0x09});
    // Just at the limit: the test above keeps a packet with 39 ms between its bytes, while 40 ms
    // gives it up.
    clock.advance(40000);
    feed({0x01});
    host::run_ready();
    // The first round finds the standard protocol where the wheel protocol was known before, so
    // the thread switches the mouse off, resets it and then sleeps.
    EXPECT_EQ(port.sent(1), cat({{{0xf5}, {0xff}, {0xf4}}, knock5, knock3, {{0xf5}, {0xff}}}));
    port.cmds.clear();
    // One second of ticks wakes the thread for the second reset. It then accepts the protocol it
    // finds, so no third round follows.
    host::clock_advance(hz);
    host::run_ready();
    EXPECT_EQ(port.sent(1), cat({{{0xff}, {0xf4}}, knock5, knock3}));
    EXPECT_EQ(sc.protocol, PMS_STANDARD);
    EXPECT_EQ(sc.sc_enabled, 1);
}

// A packet grown past four bytes (the count carried over from a
// protocol with shorter packets) is given up with a reset.
TEST_F(pms, overlong_packet_resets) {
    mouse.kind = fake::Mouse::wheel;
    open();
    host::run_ready();
    sc.inputstate = 4;
    getmicrouptime(&sc.last);  // the bytes came in time
    feed({0x01});
    EXPECT_EQ(host::console_take(), "pmsinput: very confused.  resetting.\n");
    EXPECT_EQ(sc.inputstate, 0);
    EXPECT_EQ(sc.sc_enabled, 0);
    host::run_ready();
    EXPECT_EQ(sc.sc_enabled, 1);
    ASSERT_GE(port.sent(1).size(), 2u);
    // Entry 0 is the command that turns reporting off; the reset comes after it.
    EXPECT_EQ(port.sent(1)[1], std::vector<uint8_t>{0xff});
}

TEST_F(pms, requests_type_and_resolution) {
    open();
    unsigned type = 0;
    EXPECT_EQ(pms_ioctl(&sc, 0x40045720UL, &type, 0, nullptr), 0);
    EXPECT_EQ(type, 2u);
    // 36 still gives code 0 and 37 gives 1. Both ends are held in range: 0 and 11 give 0, and
    // 0xffffffff gives 3, so rounding must not wrap round to a small number.
    const struct {
        unsigned dpi;
        uint8_t code;
    } cases[] = {{200, 3}, {37, 1}, {36, 0}, {62, 2}, {87, 3}, {12, 0}, {11, 0}, {0, 0}, {0xffffffffu, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dpi);
        port.cmds.clear();
        unsigned dpi = c.dpi;
        EXPECT_EQ(pms_ioctl(&sc, 0x80045721UL, &dpi, 0, nullptr), 0);
        EXPECT_EQ(port.sent(1), (Bytes{{0xe8, c.code}}));
        EXPECT_EQ(port.cmds[0].sync, 1);
    }
    mouse.failing = {0xe8};
    unsigned dpi = 100;
    // The refused command is reported on the console only; the caller still gets 0.
    EXPECT_EQ(pms_ioctl(&sc, 0x80045721UL, &dpi, 0, nullptr), 0);
    EXPECT_EQ(host::console_take(), "pms_ioctl: SET_RES command error\n");
    EXPECT_EQ(pms_ioctl(&sc, 0x40045722UL, &dpi, 0, nullptr), EPASSTHROUGH);
}

TEST_F(pms, suspend_and_resume) {
    mouse.kind = fake::Mouse::wheel5;
    open();
    EXPECT_TRUE(pms_suspend(&dev, nullptr));
    EXPECT_EQ(port.sent(1), Bytes{{0xf5}});
    EXPECT_EQ(port.enables, (std::vector<std::pair<int, int>>{{1, 0}}));
    port.cmds.clear();
    mouse.kind = fake::Mouse::wheel;  // another mouse plugged in meanwhile
    EXPECT_TRUE(pms_resume(&dev, nullptr));
    // open() had found five buttons, so resume must detect afresh and not trust the old protocol.
    EXPECT_EQ(sc.protocol, PMS_SCROLL3);
    EXPECT_EQ(port.sent(1), cat({{{0xf4}}, knock5, knock3}));

    // Closed: neither touches the mouse.
    pms_disable(&sc);
    port.cmds.clear();
    EXPECT_TRUE(pms_suspend(&dev, nullptr));
    EXPECT_TRUE(pms_resume(&dev, nullptr));
    EXPECT_TRUE(port.cmds.empty());
}

}  // namespace
