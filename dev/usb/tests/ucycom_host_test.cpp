// The HID serial port over the emulator's OHCI controller and a HID
// function with the Cypress ids and the 8- or 32-byte report layout.

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dev/usb/tests/hid_harness.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/rnd.h"
#include "sys/select.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/sysctl.h"
#include "sys/termios.h"
#include "sys/ttycom.h"
#include "sys/tty.h"
#include "sys/uio.h"
#include "sys/vnode.h"

// Drives the HID serial port through its character-device entry points, with an emulated
// controller below and a scripted HID function supplying the input reports. A test calls plug() to
// attach the unit, open() to open its terminal, and run_ms() to let the reports arrive before
// read() collects them. The plug has to come first, since node() names unit 0 of whatever
// attached. is_open tells TearDown whether a close is still owed.
extern const struct cdevsw ucycom_cdevsw;

namespace {

using hidtest::bytes;

// A vendor-page report of n input, n output and 5 feature bytes.
bytes cypress_desc(uint8_t n) {
    // The field size of eight bits is set once and holds for all three reports, so the later
    // counts are in bytes. The maximum of 255 takes the two-byte form because a single 0xff would
    // read as -1.
    return {0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x09, 0x02, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08,
            0x95, n,    0x81, 0x02, 0x09, 0x03, 0x95, n,    0x91, 0x02, 0x09, 0x04, 0x95, 0x05, 0xb1, 0x02, 0xc0};
}

class ucycom_dev : public hidtest::hid_harness {
protected:
    void SetUp() override {
        hid_harness::SetUp();
        // The fixture is built anew for each test, so the flag is static to run these set-up calls
        // once per process.
        static bool once;
        if (!once) {
            once = true;
            kauth_test::scopes_up();
            sysctl_basenode_init();
            tty_init();
            ttyldisc_init();
        }
        selsysinit(curcpu());
    }
    void TearDown() override {
        // Closes while the harness still has the device; its own teardown comes after.
        if (is_open) ucycom_cdevsw.d_close(node(), FREAD | FWRITE, 0, curlwp);
        hid_harness::TearDown();
    }
    // A bridge with size-byte reports on root port 1 (keys: "mps=32," and the like).
    void plug(uint8_t size, const std::string& reports, const std::string& keys = "") {
        text = plug_hid("vid=0x04b4,pid=0x5500,out-ep," + keys, cypress_desc(size), reports);
        // If the first pass did not attach the port, time runs on and the bus is explored once
        // more. The log is appended, so the check below sees both passes.
        if (text.find("ucycom0 at") == std::string::npos) {
            run_ms(300);
            explore();
            text += console();
        }
        ASSERT_NE(text.find("ucycom0 at uhidev0"), std::string::npos) << text;
    }
    dev_t node() { return devsw_dev(172, 0); }
    void open() {
        // Non-blocking: no carrier needed.
        ASSERT_EQ(ucycom_cdevsw.d_open(node(), FREAD | FWRITE | 0x4, 0, curlwp), 0);
        // Reached only when the open succeeded, so a failed one is not closed in TearDown.
        is_open = true;
    }
    std::string read() {
        std::string b(512, '\0');
        size_t done;
        (void)hidtest::cdev_io(ucycom_cdevsw.d_read, node(), b.data(), b.size(), UIO_READ, IO_NDELAY, &done);
        b.resize(done);
        return b;
    }
    int speed(struct termios* t) { return ucycom_cdevsw.d_ioctl(node(), TIOCGETA, t, FREAD, curlwp); }
    int set_speed(int s) {
        struct termios t;
        // Starts from the current settings so that the request changes nothing but the two speeds.
        EXPECT_EQ(speed(&t), 0);
        t.in_speed = t.out_speed = s;
        return ucycom_cdevsw.d_ioctl(node(), TIOCSETA, &t, FREAD | FWRITE, curlwp);
    }

    std::string text;
    bool is_open = false;
};

TEST_F(ucycom_dev, EightByteReportsCarryStatusCountAndData) {
    // 0x43 announces three characters, so the first report gives ABC and the second DE and a
    // newline; the zero filler is not delivered.
    plug(8, "0 43 41 42 43 00 00 00 00\n0 43 44 45 0a 00 00 00 00\n");
    open();
    run_ms(200);
    EXPECT_EQ(read(), "ABCDE\n") << "a canonical line";
    struct termios t;
    ASSERT_EQ(speed(&t), 0);
    EXPECT_EQ(t.out_speed, 9600) << "the first open programs 9600";
}

TEST_F(ucycom_dev, SpeedsOutsideTheTableLeaveTheSettingsAsTheyWere) {
    plug(8, "");
    open();
    // The rows build on each other: 300 is refused after 19200 was accepted, so 19200 must remain.
    struct { int speed, err, after; } cases[] = {
        {115200, EINVAL, 9600}, {19200, 0, 19200}, {300, EINVAL, 19200}, {57600, 0, 57600}, {600, 0, 600},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(set_speed(c.speed), c.err) << c.speed;
        struct termios t;
        ASSERT_EQ(speed(&t), 0);
        EXPECT_EQ(t.out_speed, c.after) << c.speed;
    }
}

TEST_F(ucycom_dev, ThirtyTwoByteReportsAreCutAtThirtyCharacters) {
    // Two header bytes leave room for 30 characters in 32, so the count of 255 must be cut to 30.
    std::string r = "0 40 ff";  // a count past the report
    for (int i = 0; i < 30; i++) r += " 41";
    r += "\n0 40 03 42 43 0a";
    for (int i = 0; i < 27; i++) r += " 00";
    plug(32, r + "\n", "mps=32,");
    open();
    run_ms(200);
    EXPECT_EQ(read(), std::string(30, 'A') + "BC\n");
}

TEST_F(ucycom_dev, UnplugWithTheTerminalOpenDetachesAtOnce) {
    plug(8, "", "unplug-ms=8000,");
    open();
    std::string out;
    // Sleeps sleep from here on (virtual time runs while every thread waits).
    const int was_cold = cold;
    cold = 0;
    // At most 200 steps of 50 ms make 10 s, which reaches past the unplug at 8 s.
    for (int i = 0; i < 200 && out.find("disconnected") == std::string::npos; i++) {
        run_ms(50);
        if (ohci_model_now_us(model) > 8000000) explore();
        out += console();
    }
    cold = was_cold;
    EXPECT_NE(out.find("ucycom0: detached"), std::string::npos) << out;
    EXPECT_EQ(out.find("didn't detach"), std::string::npos) << out;
    // The unit is gone, so TearDown must not close it.
    is_open = false;
}

}  // namespace
