// The printer, scanner and Rio drivers over the emulator's OHCI controller
// and its printer, scanner and Rio models.  The bulk transfers and
// control requests the drivers make are recorded on the way to the USB
// core, so a test sees the pieces a read or write was cut into.

#include <gtest/gtest.h>

#include <stdio.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "dev/usb/tests/hid_harness.h"
#include "tests/host/host_threads.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdi_util.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/lwp.h"
#include "sys/poll.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

// The tests call the drivers' entry points straight through these switch tables, with no vnode or
// file descriptor in between, so the flags passed to open, close and ioctl are exactly the ones a
// test writes.
extern const struct cdevsw ulpt_cdevsw, uscanner_cdevsw, urio_cdevsw;
extern struct cfdriver ulpt_cd;
struct ulpt_softc;
// Declared by hand, so it must match the driver's definition. The C++ name is mangled from the
// parameter types, so changing one there breaks the link here.
uint8_t ulpt_statusmsg(uint8_t status, struct ulpt_softc* sc);
extern int ulptusein;
// Null except while the signal test has its own function installed.
extern "C" int (*sleepq_signal_hook)(struct lwp* l);

namespace {

// One bulk transfer as the driver asked for it, whatever came of it.
struct bulk_call {
    uint32_t size;
    // The pointer is kept, not the text, so a label has to outlive the record; sizes() reads it
    // later.
    const char* label;
};
struct request_call {
    uint8_t type, request;
    uint16_t length;
};
// Both lists are filled by the wrappers below and live across tests, so the fixture empties them.
// plug() empties only the requests.
std::vector<bulk_call> bulk_calls;
std::vector<request_call> requests;

}  // namespace

extern "C" {
// These names fit the linker's --wrap option: calls to the mangled symbol go to __wrap_ plus that
// symbol, and __real_ plus it reaches the real function. extern "C" keeps the compiler from
// mangling them again. The parameter types are spelled out in the symbol, so a changed signature
// needs a new name here. Only references left undefined in an object file are redirected, not
// calls resolved inside the file that defines the function.
usbd_status __real__Z18usbd_bulk_transferP9usbd_xferP9usbd_pipetjPvPjPKc(usbd_xfer_handle, usbd_pipe_handle, uint16_t,
                                                                          uint32_t, void*, uint32_t*, const char*);
usbd_status __wrap__Z18usbd_bulk_transferP9usbd_xferP9usbd_pipetjPvPjPKc(usbd_xfer_handle x, usbd_pipe_handle p,
                                                                          uint16_t fl, uint32_t t, void* b,
                                                                          uint32_t* n, const char* l) {
    // The count is both input and output, so it has to be read before the call: it is the size
    // asked for now and the size moved afterwards. A 952-byte request that gets 52 bytes is
    // recorded as 952.
    bulk_calls.push_back({*n, l});
    return __real__Z18usbd_bulk_transferP9usbd_xferP9usbd_pipetjPvPjPKc(x, p, fl, t, b, n, l);
}
usbd_status __real__Z15usbd_do_requestP11usbd_deviceP20usb_device_request_tPv(usbd_device_handle,
                                                                               usb_device_request_t*, void*);
usbd_status __wrap__Z15usbd_do_requestP11usbd_deviceP20usb_device_request_tPv(usbd_device_handle d,
                                                                               usb_device_request_t* r, void* data) {
    // Recorded before the request is sent, so one that the device refuses is listed too. wLength
    // is stored as bytes in USB order, hence UGETW.
    requests.push_back({r->bmRequestType, r->bRequest, UGETW(r->wLength)});
    return __real__Z15usbd_do_requestP11usbd_deviceP20usb_device_request_tPv(d, r, data);
}
usbd_status __real__Z21usbd_do_request_flagsP11usbd_deviceP20usb_device_request_tPvtPij(
    usbd_device_handle, usb_device_request_t*, void*, uint16_t, int*, uint32_t);
usbd_status __wrap__Z21usbd_do_request_flagsP11usbd_deviceP20usb_device_request_tPvtPij(
    usbd_device_handle d, usb_device_request_t* r, void* data, uint16_t fl, int* actlen, uint32_t t) {
    // Goes into the same list as the plain form, so a test need not know which of the two calls a
    // driver uses.
    requests.push_back({r->bmRequestType, r->bRequest, UGETW(r->wLength)});
    return __real__Z21usbd_do_request_flagsP11usbd_deviceP20usb_device_request_tPvtPij(d, r, data, fl, actlen, t);
}

}  // extern "C"

namespace {

using hidtest::cdev_io;

constexpr int kPrinterMajor = 66, kRioMajor = 75, kScannerMajor = 76;
// In the BSD ioctl encoding the 0x1c is the argument's size, 28 bytes, which is the size of
// rio_command below; the two commands differ only in their last byte.
constexpr unsigned long kRioSend = 0xc01c55c8UL, kRioRecv = 0xc01c55c9UL;

// Must stay 28 bytes: 2 for the length, 2 of padding, 16 for the four integers, 4 for the buffer
// and 4 for the timeout. The buffer is a 32-bit number, not a pointer, so the size holds on a
// 64-bit host as well.
struct rio_command {
    uint16_t length;
    int32_t request, requesttype, value, index;
    uint32_t buffer;
    int32_t timeout;
};

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The same bytes on every call, so a shorter pattern is a prefix of a longer one. i * 7 alone
// repeats every 256 bytes, and pieces of 1024 or 4096 would then all look alike; i / 251 shifts
// them. Byte 0 is 0, byte 1024 is 7168 + 4, which is 4 after the mask, and byte 4096 is 16, so
// lost or swapped pieces show.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

// The sizes asked for under one label, in call order. The label tells a driver's reads from its
// writes.
std::vector<uint32_t> sizes(const char* label) {
    std::vector<uint32_t> v;
    for (const bulk_call& c : bulk_calls)
        if (std::string(c.label) == label) v.push_back(c.size);
    return v;
}

// Fixture of both suites below, which are aliases of it. A test plugs one device, opens it through
// open() and moves data with io(); what open() opened is closed at the end.
class usb_cdev : public hidtest::hid_harness {
protected:
    void SetUp() override {
        hid_harness::SetUp();
        bulk_calls.clear();
        requests.clear();
    }
    // The devices are closed before the base class takes the bus down, since a close still needs
    // the driver and its controller.
    void TearDown() override {
        // One closer serves the whole list, the one set by the last successful open, so a test can
        // leave devices of only one driver open.
        for (dev_t d : opened) closer(d);
        opened.clear();
        // Undoes warm(): the flag is global and would carry over to the next test.
        cold = 1;
        hid_harness::TearDown();
    }
    // One device ("printer,..." and the like) on root port 1, explored.
    std::string plug(const std::string& spec) {
        usbd_status st;
        EXPECT_TRUE(start("ohci", {spec + ",at=1"}, &st));
        EXPECT_EQ(st, USBD_NORMAL_COMPLETION);
        EXPECT_TRUE(attach_root());
        // console() hands over what was printed since it was last called, so the attach messages
        // are kept in text for later checks.
        text = console();
        // Drops the requests of enumeration and attach, so that a test counts from its own first
        // call.
        requests.clear();
        return text;
    }
    // Only a successful open is listed for TearDown. A test that closes by hand, or whose device
    // goes away, has to clear the list itself.
    int open(const struct cdevsw& sw, dev_t dev, int flag) {
        const int err = sw.d_open(dev, flag, 0, curlwp);
        if (err == 0) {
            opened.push_back(dev);
            // Holding the table by reference is fine as it has static storage. The close passes
            // both flags whatever the open used.
            closer = [&sw](dev_t d) { (void)sw.d_close(d, FREAD | FWRITE, 0, curlwp); };
        }
        return err;
    }
    // After a read the buffer is cut to the bytes that arrived, also when the read failed, so a
    // test can compare it whole. The count of a write is dropped.
    int io(const struct cdevsw& sw, dev_t dev, std::string& buf, enum uio_rw rw, int flag = 0) {
        size_t done = 0;
        const int err =
            cdev_io(rw == UIO_READ ? sw.d_read : sw.d_write, dev, buf.data(), buf.size(), rw, flag, &done);
        if (rw == UIO_READ) buf.resize(done);
        return err;
    }
    // Lets virtual time run while threads sleep (the open's wait, drains).
    void warm() { cold = 0; }

    // The cases of the tables below, one bus each.
    void expect_attach(const std::string& keys, const char* mode) {
        const std::string out = plug("printer" + keys);
        EXPECT_NE(out.find("iclass 7/1"), std::string::npos) << out;
        EXPECT_NE(out.find(mode), std::string::npos) << out;
    }
    // The soft resets (their request types) an open of the minor sends.
    void expect_resets(const std::string& spec, int minor, const std::vector<uint8_t>& types) {
        plug(spec);
        ASSERT_EQ(open(ulpt_cdevsw, devsw_dev(kPrinterMajor, minor), FWRITE), 0);
        std::vector<uint8_t> resets;
        // Keeps class requests to either recipient: 0x23 and 0x21 both give 0x20 under the mask
        // 0x60. Request 2 is the printer class's soft reset.
        for (const request_call& r : requests)
            if (r.request == 2 && (r.type & 0x60) == 0x20) resets.push_back(r.type);
        EXPECT_EQ(resets, types);
        // The first open may have used minor 0x40, and minor 0 is still busy: both name the same
        // printer, 0x40 being an option bit.
        EXPECT_EQ(open(ulpt_cdevsw, devsw_dev(kPrinterMajor, 0), FWRITE), EBUSY) << "one open at a time";
    }
    // A read of `want` bytes from a scanner with a reply of `reply` bytes.
    void expect_read(size_t reply, size_t want, const std::vector<uint32_t>& pieces, size_t got) {
        // The pieces are the sizes asked for, so the last one can be larger than what came; got is
        // the number of bytes the caller ends up with.
        const std::string bytes = pattern(reply);
        plug("scanner,reply=" + file("reply", bytes));
        EXPECT_NE(text.find("uscanner0 at uhub0"), std::string::npos) << text;
        const dev_t dev = devsw_dev(kScannerMajor, 0);
        ASSERT_EQ(open(uscanner_cdevsw, dev, FREAD | FWRITE), 0);
        EXPECT_EQ(open(uscanner_cdevsw, dev, FREAD | FWRITE), EBUSY);
        std::string buf(want, '\0');
        EXPECT_EQ(io(uscanner_cdevsw, dev, buf, UIO_READ), 0);
        EXPECT_EQ(sizes("uscnrb"), pieces);
        EXPECT_EQ(buf, bytes.substr(0, got));
    }

    std::string text;
    std::vector<dev_t> opened;
    // Empty until the first successful open, and not called before then because the list is empty
    // too.
    std::function<void(dev_t)> closer;
};

// ---- printer

using ulpt = usb_cdev;

// The attach line's mode: the bidirectional setting unless the device has
// none or its quirk row says its back channel is broken.
TEST_F(ulpt, AttachBidirectional) { expect_attach("", "ulpt0: using bi-directional mode"); }
TEST_F(ulpt, AttachUnidirectional) { expect_attach(",bidi=no", "ulpt0: using uni-directional mode"); }
TEST_F(ulpt, AttachBrokenBidirectionalQuirk) {
    expect_attach(",vid=0x03f0,pid=0x0004", "ulpt0: using uni-directional mode");
}

// The soft reset on open: recipient "other" first, the class's own form
// when that fails, none for a minor with 0x40.
TEST_F(ulpt, OpenResetOtherForm) { expect_resets("printer", 0, {0x23}); }
// The refused 0x23 stays in the list because the wrapper notes a request before sending it.
TEST_F(ulpt, OpenResetInterfaceFormSecond) { expect_resets("printer,reset=21", 0, {0x23, 0x21}); }
TEST_F(ulpt, OpenMinor0x40SendsNoReset) { expect_resets("printer", 0x40, {}); }

// The expected value is (raw ^ 0x18) & 0x38: two of the bits are good when set, the paper bit is
// bad when set. Only bits that were not in the previous result are logged, so the order of the
// steps matters. Going from 0x28 to 0x18 logs only offline, because the error bit was already
// there.
TEST_F(ulpt, StatusProblemsAreLoggedOnceEachTimeTheyAppear) {
    plug("printer");
    struct ulpt_softc* sc = static_cast<struct ulpt_softc*>(device_lookup_private(&ulpt_cd, 0));
    ASSERT_NE(sc, nullptr);
    // Raw port status bytes in turn, with what the driver reports and logs.
    struct { uint8_t raw, normal; const char* logged; } steps[] = {
        {0x18, 0x00, ""},
        {0x38, 0x20, "ulpt0: out of paper\n"},
        {0x38, 0x20, ""},
        {0x18, 0x00, ""},
        {0x38, 0x20, "ulpt0: out of paper\n"},
        {0x08, 0x10, "ulpt0: offline\n"},
        {0x30, 0x28, "ulpt0: out of paper\nulpt0: output error\n"},
        // A failed status request reads as 0: offline and an error.
        {0x00, 0x18, "ulpt0: offline\n"},
        {0xc7, 0x18, ""},  // bits outside the three are ignored
    };
    (void)console();
    for (const auto& s : steps) {
        SCOPED_TRACE(s.raw);
        EXPECT_EQ(ulpt_statusmsg(s.raw, sc), s.normal);
        EXPECT_EQ(console(), s.logged);
    }
}

TEST_F(ulpt, WritesGoOutIn4096BytePiecesEachAfterAStatusRead) {
    const std::string path = file("out", "");
    plug("printer,busy-us=20,paperout@5000,file=" + path);
    ASSERT_EQ(open(ulpt_cdevsw, devsw_dev(kPrinterMajor, 0), FWRITE), 0);
    // The open reads the status too; clearing here leaves only the reads made by the write.
    requests.clear();
    std::string data = pattern(10000);
    ASSERT_EQ(io(ulpt_cdevsw, devsw_dev(kPrinterMajor, 0), data, UIO_WRITE), 0);
    EXPECT_EQ(sizes("ulptwr"), (std::vector<uint32_t>{4096, 4096, 1808}));
    unsigned status_reads = 0;
    // 0xa1 with request 1 is the class's port status request, whose answer is one byte.
    for (const request_call& r : requests) status_reads += r.type == 0xa1 && r.request == 1 && r.length == 1;
    EXPECT_EQ(status_reads, 3u);
    // Paper ran out at byte 5000: seen before the third piece, logged once.
    const std::string out = console();
    EXPECT_EQ(out, "ulpt0: out of paper\n");
    // Running out of paper is only reported; all 10000 bytes still reach the printer.
    EXPECT_EQ(slurp(path), data);
}

TEST_F(ulpt, APrinterNeverSelectedFailsTheOpenAfterSixteenSeconds) {
    plug("printer,never-select");
    warm();
    // Time here is the controller model's, in microseconds, not the host's.
    const uint64_t t0 = ohci_model_now_us(model);
    EXPECT_EQ(open(ulpt_cdevsw, devsw_dev(kPrinterMajor, 0), FWRITE), EBUSY);
    const uint64_t waited = ohci_model_now_us(model) - t0;
    EXPECT_GE(waited, 16000000u);
    EXPECT_LT(waited, 17500000u);
    EXPECT_EQ(open(ulpt_cdevsw, devsw_dev(kPrinterMajor, 0x40), FWRITE), EBUSY) << "the state went back to closed";
}

TEST_F(ulpt, WithNobodyReadingTheBackChannelIsDrained) {
    plug("printer,back=" + file("back", pattern(100)));
    warm();
    const dev_t dev = devsw_dev(kPrinterMajor, 0x40);
    ASSERT_EQ(open(ulpt_cdevsw, dev, FWRITE), 0);
    run_ms(1000);
    ASSERT_EQ(ulpt_cdevsw.d_close(dev, FWRITE, 0, curlwp), 0);
    // Closed by hand above, so TearDown must not close it a second time.
    opened.clear();
    // This open asks for reading, so anything the drain had left of the 100 bytes would turn up in
    // the read below.
    ASSERT_EQ(open(ulpt_cdevsw, dev, FREAD | FWRITE), 0);
    std::string buf(64, '\0');
    EXPECT_EQ(io(ulpt_cdevsw, dev, buf, UIO_READ, IO_NDELAY), EWOULDBLOCK) << "nothing left after the drain";
}

TEST_F(ulpt, ANonBlockingReadGivesWhatCameOrWouldBlock) {
    plug("printer,back=" + file("back", pattern(100)));
    warm();
    const dev_t dev = devsw_dev(kPrinterMajor, 0x40);
    ASSERT_EQ(open(ulpt_cdevsw, dev, FREAD | FWRITE), 0);
    // Far larger than the 100 bytes waiting, so the first transfer is already a short one.
    std::string got(4096, '\0');
    const uint64_t t0 = ohci_model_now_us(model);
    EXPECT_EQ(io(ulpt_cdevsw, dev, got, UIO_READ, IO_NDELAY), 0);
    EXPECT_EQ(got, pattern(100));
    EXPECT_LT(ohci_model_now_us(model) - t0, 1000000u) << "a short piece ends the read, with no wait for more";
    std::string more(64, '\0');
    EXPECT_EQ(io(ulpt_cdevsw, dev, more, UIO_READ, IO_NDELAY), EWOULDBLOCK);
}

TEST_F(ulpt, WithTheBackChannelSwitchedOffReadsFail) {
    plug("printer,back=" + file("back", pattern(100)));
    ulptusein = 0;
    const dev_t dev = devsw_dev(kPrinterMajor, 0x40);
    const int err = open(ulpt_cdevsw, dev, FREAD | FWRITE);
    // Put back before the result is checked, so a failed assertion cannot leave the back channel
    // off for later tests.
    ulptusein = 1;
    ASSERT_EQ(err, 0);
    std::string buf(64, '\0');
    EXPECT_EQ(io(ulpt_cdevsw, dev, buf, UIO_READ, IO_NDELAY), EIO) << "no in pipe was opened";
    std::string data = pattern(10);
    // Writing does not depend on the in pipe.
    EXPECT_EQ(io(ulpt_cdevsw, dev, data, UIO_WRITE), 0);
}

TEST_F(ulpt, UnplugWithThePrinterOpenDetachesAtOnce) {
    plug("printer,unplug-ms=3000,back=" + file("back", pattern(100)));
    warm();
    ASSERT_EQ(open(ulpt_cdevsw, devsw_dev(kPrinterMajor, 0), FWRITE), 0);
    std::string out;
    // Up to five seconds of model time in 50 ms steps. The bus is explored only once the 3 s of
    // unplug-ms have passed, and that exploration finds the port empty and detaches the driver.
    // The output is gathered because each console() call takes away what it returns.
    for (int i = 0; i < 100 && out.find("ulpt0: detached") == std::string::npos; i++) {
        run_ms(50);
        if (ohci_model_now_us(model) > 3000000) explore();
        out += console();
    }
    EXPECT_NE(out.find("ulpt0: detached"), std::string::npos) << out;
    EXPECT_EQ(out.find("didn't detach"), std::string::npos) << out;
    // The unit is gone, so there is nothing left for TearDown to close.
    opened.clear();
    EXPECT_EQ(ulpt_cdevsw.d_open(devsw_dev(kPrinterMajor, 0), FWRITE, 0, curlwp), ENXIO);
}

// Shared by the test and the thread it starts: the thread fills it in, the test polls it between
// steps of model time.
struct opener {
    dev_t dev;
    struct lwp* l = nullptr;
    bool finished = false;
    int result = -1;
};

void open_thread(void* arg) {
    auto* o = static_cast<opener*>(arg);
    // Set before the open blocks, so that the test can find the sleeping thread and wake it.
    o->l = curlwp;
    o->result = ulpt_cdevsw.d_open(o->dev, FWRITE, 0, curlwp);
    // Set last, so the result is in place once the test sees it.
    o->finished = true;
}

// Stands in for signal delivery. It answers for every thread, so it is installed only around the
// wakeup.
int interrupted(struct lwp*) { return EINTR; }

TEST_F(ulpt, ASignalDuringTheSelectWaitEndsTheOpenAtOnce) {
    plug("printer,never-select");
    warm();
    opener o{devsw_dev(kPrinterMajor, 0)};
    host::thread_start("opener", open_thread, &o, 50);
    // Two seconds into the wait for "selected", asleep between status reads.
    run_ms(2000);
    // After two seconds the thread may be inside a status request, asleep on another channel.
    // Stepping 1 ms at a time stops the clock while it sleeps under "ulptop", the wait this test
    // is about.
    for (int i = 0; i < 100 && !(o.l != nullptr && o.l->l_wchan != nullptr &&
                                 std::string(o.l->l_wmesg) == "ulptop"); i++)
        run_ms(1);
    ASSERT_FALSE(o.finished);
    ASSERT_STREQ(o.l->l_wmesg, "ulptop");
    const uint64_t t0 = ohci_model_now_us(model);
    // The hook and the pending flag must both be in place before the wakeup, because the thread
    // looks for a signal as soon as it runs again.
    sleepq_signal_hook = interrupted;
    lwp_lock(o.l);
    o.l->l_flag |= LW_PENDSIG;
    // The true makes lwp_unsleep release the lock taken above, so no unlock follows.
    lwp_unsleep(o.l, true);
    for (int i = 0; i < 100 && !o.finished; i++) run_ms(10);
    // Removed before the assertions, which may leave the test early.
    sleepq_signal_hook = nullptr;
    ASSERT_TRUE(o.finished);
    EXPECT_EQ(o.result, EINTR);
    EXPECT_LT(ohci_model_now_us(model) - t0, 500000u) << "ended at once, not after the 16 s";
}

// ---- scanners and Rio players

using uscanner = usb_cdev;

// Reads in 1024-byte pieces, ending at a short one.
TEST_F(uscanner, Read3000As1024And1024And952) { expect_read(3000, 3000, {1024, 1024, 952}, 3000); }
// 2100 is 1024 + 1024 + 52: the third piece asks for the remaining 952, gets 52, and being short
// ends the read. With a reply of 1000 the first piece is short already, so no second one is sent.
TEST_F(uscanner, ReadEndsAtAShortThirdPiece) { expect_read(2100, 3000, {1024, 1024, 952}, 2100); }
TEST_F(uscanner, ReadEndsAtAShortFirstPiece) { expect_read(1000, 3000, {1024}, 1000); }
TEST_F(uscanner, ReadTakesOnlyWhatWasAsked) { expect_read(5000, 3000, {1024, 1024, 952}, 3000); }

TEST_F(uscanner, WritesAreCutIn1024BytePieces) {
    plug("scanner");
    const dev_t dev = devsw_dev(kScannerMajor, 0);
    ASSERT_EQ(open(uscanner_cdevsw, dev, FREAD | FWRITE), 0);
    std::string data = pattern(3000);
    EXPECT_EQ(io(uscanner_cdevsw, dev, data, UIO_WRITE), 0);
    EXPECT_EQ(sizes("uscnwb"), (std::vector<uint32_t>{1024, 1024, 952}));
    EXPECT_EQ(uscanner_cdevsw.d_ioctl(dev, 0, nullptr, FREAD | FWRITE, curlwp), EINVAL);
}

TEST_F(uscanner, AKeepOpenScannerReopensOnItsPipesAndDetachClosesThem) {
    plug("scanner,vid=0x04b8,pid=0x0112");
    // This local hides the fixture's member of the same name, which the disconnect below reaches
    // as this->dev.
    const dev_t dev = devsw_dev(kScannerMajor, 0);
    // Opens and closes by direct calls, so nothing is listed for TearDown, which would otherwise
    // close a unit already detached.
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(uscanner_cdevsw.d_open(dev, FREAD | FWRITE, 0, curlwp), 0) << i;
        std::string data = pattern(100);
        EXPECT_EQ(io(uscanner_cdevsw, dev, data, UIO_WRITE), 0);
        ASSERT_EQ(uscanner_cdevsw.d_close(dev, FREAD | FWRITE, 0, curlwp), 0);
    }
    // Gone with its pipes still open: detach closes them, leaving no bulk
    // endpoint in the controller's schedule.
    ASSERT_EQ(usb_disconnect_port(&dummy, this->dev, CFDETACH_FORCE), 0);
    int eds = 0;
    // The list starts with a head entry that stands for no endpoint, so counting begins at its
    // next.
    for (ohci_soft_ed* ed = sc.sc_bulk_head->next; ed != nullptr; ed = ed->next) eds++;
    EXPECT_EQ(eds, 0);
}

TEST_F(uscanner, PollIsAlwaysReadyAndOnlyReadAndWriteFiltersAttach) {
    plug("scanner");
    const dev_t dev = devsw_dev(kScannerMajor, 0);
    ASSERT_EQ(open(uscanner_cdevsw, dev, FREAD | FWRITE), 0);
    // POLLPRI is asked for as well and must not come back.
    EXPECT_EQ(uscanner_cdevsw.d_poll(dev, POLLIN | POLLOUT | POLLPRI | POLLRDNORM, curlwp),
              POLLIN | POLLOUT | POLLRDNORM);
    struct { short filter; int err; } cases[] = {{EVFILT_READ, 0}, {EVFILT_WRITE, 0}, {EVFILT_VNODE, EINVAL}};
    for (const auto& c : cases) {
        struct knote kn = {};
        kn.kn_kevent.filter = c.filter;
        EXPECT_EQ(uscanner_cdevsw.d_kqfilter(dev, &kn), c.err) << c.filter;
        if (c.err == 0) {
            EXPECT_EQ(kn.kn_fop->f_event(&kn, 0), 1);
            // kn is local to the loop body, so it is detached before it goes out of scope.
            kn.kn_fop->f_detach(&kn);
        }
    }
}

TEST_F(uscanner, ARioReadWithNothingToReadTimesOut) {
    plug("rio");
    warm();
    const dev_t dev = devsw_dev(kRioMajor, 0);
    ASSERT_EQ(open(urio_cdevsw, dev, FREAD | FWRITE), 0);
    const uint64_t t0 = ohci_model_now_us(model);
    std::string buf(100, '\0');
    // The model's clock moves on while the read sleeps, so the transfer's own timeout ends it,
    // after between 4 and 5 seconds.
    EXPECT_EQ(io(urio_cdevsw, dev, buf, UIO_READ), ETIMEDOUT);
    const uint64_t waited = ohci_model_now_us(model) - t0;
    EXPECT_GE(waited, 4000000u);
    EXPECT_LT(waited, 5000000u);
}

TEST_F(uscanner, ARioOpensOnlyForReadingAndWriting) {
    plug("rio");
    EXPECT_NE(text.find("urio0 at uhub0"), std::string::npos) << text;
    const dev_t dev = devsw_dev(kRioMajor, 0);
    EXPECT_EQ(open(urio_cdevsw, dev, FREAD), EACCES);
    EXPECT_EQ(open(urio_cdevsw, dev, FWRITE), EACCES);
    ASSERT_EQ(open(urio_cdevsw, dev, FREAD | FWRITE), 0);
    EXPECT_EQ(open(urio_cdevsw, dev, FREAD | FWRITE), EBUSY);
    // The player's pipes are a loopback: 5000 bytes out and back.
    std::string data = pattern(5000);
    EXPECT_EQ(io(urio_cdevsw, dev, data, UIO_WRITE), 0);
    EXPECT_EQ(sizes("uriowr"), (std::vector<uint32_t>{4096, 904}));
    // More than the 5000 bytes held by the loopback: the read ends early without an error and io()
    // cuts the buffer to match.
    std::string back(8192, '\0');
    EXPECT_EQ(io(urio_cdevsw, dev, back, UIO_READ), 0);
    EXPECT_EQ(back, data);
}

TEST_F(uscanner, ARioWithoutAnInterfaceFailsItsOpen) {
    // Rio ids, one configuration without interfaces: the attach finds no
    // interface to take, and an open has no pipes to open.
    const std::string d = {18, 1, 0x10, 0x01, 0, 0, 0, 64, 0x41, 0x08, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 1,
                           9, 2, 9, 0, 0, 1, 0, (char)0x80, 50};
    plug("test,desc=" + file("desc", d));
    EXPECT_NE(text.find("urio0: getting interface handle failed"), std::string::npos) << text;
    // The unit exists even though its attach failed, so the open gives EIO and not the ENXIO of a
    // unit that is gone.
    EXPECT_EQ(urio_cdevsw.d_open(devsw_dev(kRioMajor, 0), FREAD | FWRITE, 0, curlwp), EIO);
}

TEST_F(uscanner, RioCommandsTakeTheirDirectionFromTheCommand) {
    plug("rio");
    const dev_t dev = devsw_dev(kRioMajor, 0);
    ASSERT_EQ(open(urio_cdevsw, dev, FREAD | FWRITE), 0);
    struct { unsigned long cmd; int flag; int type; uint16_t length; int err; int wire_type; } cases[] = {
        {kRioSend, FREAD | FWRITE, 0, 0, 0, 0x40},   // no data stage
        {kRioRecv, FREAD | FWRITE, 0, 0, 0, 0xc0},
        {kRioSend, FREAD | FWRITE, 0x01, 0, 0, 0x41},  // the record's type is or-ed in
        {kRioSend, FREAD | FWRITE, 0, 32768, EINVAL, -1},
        {kRioRecv, FREAD, 0, 0, EPERM, -1},
        {0xc01c55caUL, FREAD | FWRITE, 0, 0, EINVAL, -1},
    };
    // The direction bit comes from the command: send goes out as 0x40 and receive as 0xc0, and the
    // record's type is added, so 0x40 | 0x01 gives 0x41. Refused cases carry a wire type of -1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        // Each case counts its own requests only.
        requests.clear();
        rio_command rc = {c.length, 0x42, c.type, 7, 0, 0, 0};
        EXPECT_EQ(urio_cdevsw.d_ioctl(dev, c.cmd, &rc, c.flag, curlwp), c.err);
        if (c.wire_type < 0) {
            // A bad length, missing write permission or an unknown command is refused before
            // anything goes out on the bus.
            EXPECT_TRUE(requests.empty());
            continue;
        }
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].type, c.wire_type);
        EXPECT_EQ(requests[0].request, 0x42);
        EXPECT_EQ(requests[0].length, 0);
    }
}

}  // namespace
