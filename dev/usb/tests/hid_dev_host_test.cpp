// The report multiplexer and the raw HID device over the emulator's OHCI
// controller and its HID function (`hid,desc=,reports=`).

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dev/usb/hid.h"
#include "dev/usb/tests/hid_harness.h"
#include "dev/usb/uhidev.h"
#include "dev/usb/usbdivar.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/poll.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/spl.h"
#include "sys/rnd.h"
#include "sys/uio.h"
#include "sys/vnode.h"

extern const struct cdevsw uhid_cdevsw;
extern struct cfdriver uhid_cd;
extern struct cfdriver uhidev_cd;

namespace {

using hidtest::bytes;

constexpr unsigned long kSetImmed = 0x80045516UL, kGetReport = 0xc4045517UL, kSetReport = 0x84045518UL,
                        kGetReportId = 0x40045519UL, kGetReportDesc = 0x44045515UL, kGetDeviceDesc = 0x40125569UL,
                        kFioAsync = 0x8004667dUL;

struct ctl_report {
    int report;
    uint8_t data[1024];
};

// Report 1: two 8-bit inputs, one 8-bit output, one 16-bit feature;
// report 2: three 8-bit inputs.
const bytes kTwoReports = {
    0x05, 0x01, 0x09, 0x00, 0xa1, 0x01,                                // application
    0x85, 0x01, 0x09, 0x30, 0x09, 0x31, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02,
    0x09, 0x40, 0x95, 0x01, 0x91, 0x02,
    0x09, 0x41, 0x75, 0x10, 0xb1, 0x02,
    0x85, 0x02, 0x09, 0x32, 0x75, 0x08, 0x95, 0x03, 0x81, 0x02,
    0xc0,
};

class hid_dev : public hidtest::hid_harness {
protected:
    void TearDown() override {
        for (dev_t d : opened) uhid_cdevsw.d_close(d, FREAD | FWRITE, 0, curlwp);
        hid_harness::TearDown();
    }
    // A HID function on root port 1 with this descriptor and reports file.
    void plug(const bytes& desc, const std::string& reports, const std::string& keys = "") {
        text = plug_hid(keys, desc, reports);
    }
    dev_t node(int unit) { return devsw_dev(65, static_cast<uint32_t>(unit)); }
    int open(int unit, int flags = FREAD | FWRITE) {
        const int e = uhid_cdevsw.d_open(node(unit), flags, 0, curlwp);
        if (e == 0) opened.push_back(node(unit));
        return e;
    }
    void close(int unit) {
        uhid_cdevsw.d_close(node(unit), FREAD, 0, curlwp);
        std::erase(opened, node(unit));
    }
    // A read of up to n bytes; the bytes, the error in *err.
    bytes read(int unit, size_t n, int flag, int* err) {
        bytes b(n);
        size_t done;
        *err = hidtest::cdev_io(uhid_cdevsw.d_read, node(unit), b.data(), n, UIO_READ, flag, &done);
        b.resize(done);
        return b;
    }
    int write(int unit, const bytes& data) {
        bytes b = data;
        size_t done;
        return hidtest::cdev_io(uhid_cdevsw.d_write, node(unit), b.data(), b.size(), UIO_WRITE, 0, &done);
    }
    int ioctl(int unit, unsigned long cmd, void* data, int flag = FREAD | FWRITE) {
        return uhid_cdevsw.d_ioctl(node(unit), cmd, data, flag, curlwp);
    }
    bool has(const std::string& what) { return text.find(what) != std::string::npos; }

    std::string text;
    std::vector<dev_t> opened;
};

TEST_F(hid_dev, MultiReportDeviceGetsAChildPerIdAndEachReadsItsOwnReportsWithoutTheIdByte) {
    plug(kTwoReports, "0 01 aa bb\n0 02 11 22 33\n0 01 cc dd\n");
    EXPECT_TRUE(has("uhidev0: 2 report ids\n")) << text;
    EXPECT_TRUE(has("uhid0 at uhidev0 reportid 1: input=2, output=1, feature=2\n")) << text;
    EXPECT_TRUE(has("uhid1 at uhidev0 reportid 2: input=3, output=0, feature=0\n")) << text;
    EXPECT_FALSE(has("reportid 0")) << "identifier 0 has no fields";
    ASSERT_EQ(open(0), 0);
    ASSERT_EQ(open(1), 0);
    EXPECT_EQ(open(0), EBUSY);
    run_ms(200);
    int err;
    EXPECT_EQ(read(0, 100, IO_NDELAY, &err), (bytes{0xaa, 0xbb, 0xcc, 0xdd}));
    EXPECT_EQ(err, 0);
    EXPECT_EQ(read(1, 100, IO_NDELAY, &err), (bytes{0x11, 0x22, 0x33}));
    EXPECT_TRUE(read(1, 100, IO_NDELAY, &err).empty());
    EXPECT_EQ(err, EWOULDBLOCK);
}

TEST_F(hid_dev, WithoutReportIdsOneChildGetsWholeReports) {
    const bytes desc = {0x05, 0x01, 0x09, 0x00, 0xa1, 0x01, 0x09, 0x30, 0x75, 0x08, 0x95, 0x03, 0x81, 0x02, 0xc0};
    plug(desc, "0 01 02 03\n0 04 05 06\n");
    EXPECT_TRUE(has("uhid0 at uhidev0: input=3, output=0, feature=0\n")) << text;
    EXPECT_FALSE(has("report ids")) << text;
    ASSERT_EQ(open(0), 0);
    run_ms(200);
    int err;
    EXPECT_EQ(read(0, 4, IO_NDELAY, &err), (bytes{1, 2, 3, 4})) << "a read takes what it asks for";
    EXPECT_EQ(read(0, 100, IO_NDELAY, &err), (bytes{5, 6}));
}

TEST_F(hid_dev, IoctlsAndTheWriteRule) {
    plug(kTwoReports, "0 01 aa bb\n");
    ASSERT_EQ(open(0), 0);
    run_ms(100);
    int id = -1;
    EXPECT_EQ(ioctl(0, kGetReportId, &id), 0);
    EXPECT_EQ(id, 1);
    struct {
        int size;
        uint8_t data[1024];
    } rd{};
    EXPECT_EQ(ioctl(0, kGetReportDesc, &rd), 0);
    EXPECT_EQ(rd.size, static_cast<int>(kTwoReports.size()));
    EXPECT_EQ(bytes(rd.data, rd.data + rd.size), kTwoReports);
    uint8_t dd[18] = {};
    EXPECT_EQ(ioctl(0, kGetDeviceDesc, dd), 0);
    EXPECT_EQ(dd[1], 1);
    EXPECT_EQ(dd[8] | dd[9] << 8, 0x1209);

    // Changing what the device is sent or asked takes a descriptor open for writing.
    ctl_report r{};
    r.report = UHID_FEATURE_REPORT;
    r.data[0] = 0x34;
    r.data[1] = 0x12;
    int on = 1;
    struct { unsigned long cmd; void* arg; } writes[] = {{kSetReport, &r}, {kSetImmed, &on}};
    for (const auto& w : writes) {
        EXPECT_EQ(ioctl(0, w.cmd, w.arg, FREAD), EPERM) << std::hex << w.cmd;
        EXPECT_EQ(ioctl(0, w.cmd, w.arg, FREAD | FWRITE), 0) << std::hex << w.cmd;
    }
    r.report = 4;
    EXPECT_EQ(ioctl(0, kSetReport, &r), EINVAL);
    // Immediate mode: every read asks the device (the function answers its last input report).
    int err;
    EXPECT_EQ(read(0, 100, 0, &err), (bytes{0xaa, 0xbb}));
    EXPECT_EQ(err, 0);
    EXPECT_EQ(read(0, 100, 0, &err), (bytes{0xaa, 0xbb}));
    ctl_report g{};
    g.report = UHID_INPUT_REPORT;
    EXPECT_EQ(ioctl(0, kGetReport, &g), 0);
    EXPECT_EQ(bytes(g.data, g.data + 2), (bytes{0xaa, 0xbb})) << "the identifier byte is removed";
    g.report = 0;
    EXPECT_EQ(ioctl(0, kGetReport, &g), EINVAL);

    // Writes are exactly one output report.
    EXPECT_EQ(write(0, {1, 2}), EINVAL);
    EXPECT_EQ(write(0, {}), EINVAL);
    EXPECT_EQ(write(0, {0x5a}), 0);
    EXPECT_EQ(write(1, {0x5a}), EINVAL) << "report 2 has no output";

    int async = 1;
    EXPECT_EQ(ioctl(0, kFioAsync, &async), 0);
    EXPECT_EQ(ioctl(0, kFioAsync, &async), EBUSY);
    async = 0;
    EXPECT_EQ(ioctl(0, kFioAsync, &async), 0);
    EXPECT_EQ(ioctl(0, 0x20007400UL, &async), EINVAL);
}

TEST_F(hid_dev, ErrorCompletionsAreNotDispatchedAndShortReportsEndInZeros) {
    plug(kTwoReports, "");
    ASSERT_EQ(open(0), 0);
    struct uhidev_softc* sc = static_cast<struct uhidev_softc*>(device_lookup_private(&uhidev_cd, 0));
    ASSERT_NE(sc, nullptr);
    ASSERT_NE(sc->sc_ipipe, nullptr);
    ASSERT_NE(sc->sc_ipipe->up_intrxfer, nullptr);
    const usbd_callback intr = sc->sc_ipipe->up_intrxfer->ux_callback;
    // Completions as the controller would hand them over, on a buffer
    // holding a whole report from before.
    struct usbd_xfer x {};
    x.ux_buffer = sc->sc_ibuf;
    const uint8_t stale[] = {0x01, 0x77, 0x88};
    memcpy(sc->sc_ibuf, stale, sizeof stale);
    x.ux_actlen = 3;
    intr(&x, sc, USBD_IOERROR);
    int err;
    EXPECT_TRUE(read(0, 100, IO_NDELAY, &err).empty()) << "a failed transfer's buffer was dispatched";
    x.ux_actlen = 2;  // identifier and one byte of a two-byte report
    intr(&x, sc, USBD_NORMAL_COMPLETION);
    EXPECT_EQ(read(0, 100, IO_NDELAY, &err), (bytes{0x77}));
    EXPECT_EQ(sc->sc_ibuf[2], 0) << "the field past the received length reads the last report's byte";
    run_ms(50);
}

TEST_F(hid_dev, PollSeesQueuedInputAndAlwaysRoomToWrite) {
    plug(kTwoReports, "0 01 aa bb\n");
    ASSERT_EQ(open(0), 0);
    const dev_t d = node(0);
    EXPECT_EQ(uhid_cdevsw.d_poll(d, POLLIN | POLLOUT, curlwp), POLLOUT) << "nothing queued yet";
    run_ms(100);
    EXPECT_EQ(uhid_cdevsw.d_poll(d, POLLIN | POLLRDNORM | POLLOUT, curlwp), POLLIN | POLLRDNORM | POLLOUT);
    EXPECT_EQ(uhid_cdevsw.d_poll(node(5), POLLIN, curlwp), POLLHUP) << "no such device";
}

TEST_F(hid_dev, KqueueReadFilterCountsQueuedBytes) {
    plug(kTwoReports, "0 01 aa bb\n0 01 cc dd\n");
    ASSERT_EQ(open(0), 0);
    struct knote rd {}, wr {}, other {};
    rd.kn_kevent.filter = EVFILT_READ;
    wr.kn_kevent.filter = EVFILT_WRITE;
    other.kn_kevent.filter = EVFILT_TIMER;
    ASSERT_EQ(uhid_cdevsw.d_kqfilter(node(0), &rd), 0);
    ASSERT_EQ(uhid_cdevsw.d_kqfilter(node(0), &wr), 0);
    EXPECT_EQ(uhid_cdevsw.d_kqfilter(node(0), &other), EINVAL);
    EXPECT_EQ(rd.kn_fop->f_event(&rd, 0), 0) << "nothing queued yet";
    EXPECT_EQ(wr.kn_fop->f_event(&wr, 0), 1);
    // Detached while the reports come: these knotes are on no queue to be activated on.
    rd.kn_fop->f_detach(&rd);
    wr.kn_fop->f_detach(&wr);
    run_ms(100);
    ASSERT_EQ(uhid_cdevsw.d_kqfilter(node(0), &rd), 0);
    EXPECT_EQ(rd.kn_fop->f_event(&rd, 0), 1);
    EXPECT_EQ(rd.kn_kevent.data, 4);
    rd.kn_fop->f_detach(&rd);
}

// The Logitech receiver's descriptor has its usage minimum mended only at
// exactly 177 bytes with the expected bytes at 0x56: byte 0x57 as the
// driver keeps it, for a descriptor of this size with this minimum there.
class hid_logitech : public hid_dev {
protected:
    int byte_0x57(size_t size, uint8_t min) {
        // Usages up to 0x56, the range there, one input field, then Pop
        // items (ignored without a Push) up to the size.
        bytes desc = {0x05, 0x01, 0x09, 0x00, 0xa1, 0x01};
        while (desc.size() < 0x56) desc.insert(desc.end(), {0x09, 0x30});
        desc.resize(0x56);
        desc.insert(desc.end(), {0x19, min, 0x2a, 0x8c, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x00});
        desc.resize(size - 1, 0xb4);
        desc.push_back(0xc0);
        plug(desc, "", "vid=0x046d,pid=0xc517,");
        if (open(0) != 0) return -1;
        struct {
            int size;
            uint8_t data[1024];
        } rd{};
        if (ioctl(0, kGetReportDesc, &rd) != 0 || rd.size != static_cast<int>(size)) return -2;
        return rd.data[0x57];
    }
};

TEST_F(hid_logitech, ItsDescriptorHasTheMinimumMended) { EXPECT_EQ(byte_0x57(177, 0x01), 0x00); }
TEST_F(hid_logitech, AnotherSizeIsLeftAlone) { EXPECT_EQ(byte_0x57(178, 0x01), 0x01); }
TEST_F(hid_logitech, OtherBytesThereAreLeftAlone) { EXPECT_EQ(byte_0x57(177, 0x02), 0x02); }

TEST_F(hid_dev, InputAfterCloseNeverReachesTheFreedQueue) {
    plug(kTwoReports, "0 01 aa bb\n");
    ASSERT_EQ(open(0), 0);
    ASSERT_EQ(open(1), 0);
    run_ms(100);  // a report left unread in the queue at close
    struct uhidev* child = static_cast<struct uhidev*>(device_lookup_private(&uhid_cd, 0));
    ASSERT_NE(child, nullptr);
    close(0);
    // The queue's memory handed out again, to a block that must stay as written.
    uint8_t* reused = static_cast<uint8_t*>(kmem_alloc(1020, KM_SLEEPOK));
    memset(reused, 0xee, 1020);
    // A completion for report 1 that passed the parent's open check before
    // the close: its handler runs after the queue went.
    uint8_t report[2] = {0x12, 0x34};
    child->sc_intr(child, report, sizeof report);
    int changed = 0;
    for (int i = 0; i < 1020; i++) changed += reused[i] != 0xee;
    kmem_free(reused, 1020);
    EXPECT_EQ(changed, 0) << "the closed device's input went into freed memory";
    ASSERT_EQ(open(0), 0);
    int err;
    EXPECT_TRUE(read(0, 100, IO_NDELAY, &err).empty());
    EXPECT_EQ(err, EWOULDBLOCK);
}

TEST_F(hid_dev, ReportsLargerThanTheBuffersAreRefused) {
    // Report 1: 200 input bytes, more than an immediate read's 128.
    const bytes desc = {0x05, 0x01, 0x09, 0x00, 0xa1, 0x01, 0x85, 0x01, 0x09, 0x30, 0x75, 0x08,
                        0x96, 0xc8, 0x00, 0x81, 0x02, 0xc0};
    std::string big = "0 01";
    for (int i = 0; i < 200; i++) big += " 5a";
    plug(desc, big + "\n", "mps=64,");
    EXPECT_TRUE(has("input=200")) << text;
    ASSERT_EQ(open(0), 0);
    run_ms(200);
    int on = 1;
    EXPECT_EQ(ioctl(0, kSetImmed, &on), EMSGSIZE);
    ctl_report g{};
    g.report = UHID_INPUT_REPORT;
    EXPECT_EQ(ioctl(0, kGetReport, &g), 0) << "fits the 1024-byte field";
    EXPECT_EQ(g.data[199], 0x5a);
}

}  // namespace
