// Pipes and transfers, requests, strings and descriptor walks of the USB
// core, on the fake controller with a plain device enumerated behind the
// root hub.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "dev/usb/tests/usb_test_tree.h"
#include "dev/usb/usb_quirks.h"
#include "sys/cons.h"
#include "tests/host/host_kernel.h"

namespace {

using usbtest::usb_tree;

// Each test gets an enumerated plain device, the handle of its interface 0 and one transfer
// record. Pipes taken through open() are closed for the test; run() reuses the one record, so it
// serves tests that have a single transfer outstanding at a time.
class usb_xfer : public usb_tree {
protected:
    // The base set-up has to come first, as keep() and enumerate() work on its tree. A failed
    // ASSERT here skips the test body, but gtest still calls TearDown, which is why that one
    // checks xfer for null.
    void SetUp() override {
        usb_tree::SetUp();
        m = keep(plain_device());
        dev = enumerate(m);
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(usbd_device2interface_handle(dev, 0, &iface), USBD_NORMAL_COMPLETION);
        xfer = usbd_alloc_xfer(dev);
        ASSERT_NE(xfer, nullptr);
    }
    // The order matters: a pipe with queued transfers refuses to close, so each is aborted first,
    // and xfer is freed once no pipe can still have it queued. The base goes last because it owns
    // the controller beneath all of them.
    void TearDown() override {
        for (struct usbd_pipe* p : pipes) {
            usbd_abort_pipe(p);
            EXPECT_EQ(usbd_close_pipe(p), USBD_NORMAL_COMPLETION);
        }
        if (xfer != nullptr) usbd_free_xfer(xfer);
        usb_tree::TearDown();
    }
    // The pipe is recorded for TearDown. A test that closes a pipe itself must call usbd_open_pipe
    // directly, or the pipe would be closed twice.
    struct usbd_pipe* open(int addr, uint8_t flags = 0) {
        struct usbd_pipe* p = nullptr;
        EXPECT_EQ(usbd_open_pipe(iface, (uint8_t)addr, flags, &p), USBD_NORMAL_COMPLETION);
        pipes.push_back(p);
        return p;
    }
    // USBD_SYNCHRONOUS makes usbd_transfer wait, so the value returned is the final status and
    // xfer can be set up again at once. No callback or private pointer is passed.
    usbd_status run(struct usbd_pipe* p, void* buf, uint32_t len, uint16_t flags) {
        usbd_setup_xfer(xfer, p, nullptr, buf, len, flags | USBD_SYNCHRONOUS, USBD_DEFAULT_TIMEOUT, nullptr);
        return usbd_transfer(xfer);
    }
    // The log must not be empty. The result follows the newest request, so look at it before
    // anything else is sent.
    const usbfake::request_record& last() { return hc.requests.back(); }

    usbfake::device_model* m = nullptr;
    struct usbd_device* dev = nullptr;
    struct usbd_interface* iface = nullptr;
    struct usbd_xfer* xfer = nullptr;
    std::vector<struct usbd_pipe*> pipes;
};

// ---- Transfers.

TEST_F(usb_xfer, ZeroLengthTransferTakesNoDmaMemory) {
    struct usbd_pipe* out = open(0x02);
    // Counted after the open, so that memory taken for opening the pipe does not disturb the
    // comparison.
    const int before = hc.allocm_calls;
    EXPECT_EQ(run(out, nullptr, 0, 0), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(hc.allocm_calls, before);
    // The transfer is not skipped for being empty: the device sees one delivery with no bytes in
    // it.
    ASSERT_EQ(m->out_data.size(), 1u);
    EXPECT_TRUE(m->out_data[0].empty());
}

// Every case asks for 8 bytes. A full answer reported as 108 must still count as 8; an answer of 5
// is an error without USBD_SHORT_XFER_OK and a success with it, and its 5 bytes are delivered
// either way.
TEST_F(usb_xfer, InCountsAreClampedAndShortOnesJudgedByTheFlag) {
    struct {
        size_t answer;
        // Extra bytes the controller claims on top of those it really moved.
        uint32_t overreport;
        uint16_t flags;
        usbd_status want;
        uint32_t actlen;
    } const cases[] = {
        {8, 100, 0, USBD_NORMAL_COMPLETION, 8},  // the controller says 108 of 8
        {5, 0, 0, USBD_SHORT_XFER, 5},
        {5, 0, USBD_SHORT_XFER_OK, USBD_NORMAL_COMPLETION, 5},
    };
    struct usbd_pipe* in = open(0x81);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        m->in_data[0x81].assign(c.answer, 0);
        for (size_t i = 0; i < c.answer; i++) m->in_data[0x81][i] = (uint8_t)(0xa0 + i);
        m->overreport = c.overreport;
        uint8_t buf[16];
        // A marker value that is not among the answer bytes, so a write beyond the request shows
        // up.
        memset(buf, 0xee, sizeof buf);
        EXPECT_EQ(run(in, buf, 8, c.flags), c.want);
        EXPECT_EQ(xfer->ux_actlen, c.actlen);
        for (size_t i = 0; i < c.actlen; i++) EXPECT_EQ(buf[i], 0xa0 + i);
        // Starts at the requested length, not at actlen: bytes 8 to 15 must survive, while bytes 5
        // to 7 of a short read are left unjudged.
        for (size_t i = 8; i < sizeof buf; i++) EXPECT_EQ(buf[i], 0xee) << "byte " << i << " written";
    }
    m->overreport = 0;
}

TEST_F(usb_xfer, OutDataReachesTheDevice) {
    struct usbd_pipe* out = open(0x02);
    uint8_t data[100];
    for (int i = 0; i < 100; i++) data[i] = (uint8_t)i;
    EXPECT_EQ(run(out, data, sizeof data, 0), USBD_NORMAL_COMPLETION);
    ASSERT_EQ(m->out_data.size(), 1u);
    // Compared as one vector, so all 100 bytes must arrive in order and as a single delivery.
    EXPECT_EQ(m->out_data[0], std::vector<uint8_t>(data, data + 100));
}

TEST_F(usb_xfer, AutomaticBuffersAreFreedOutsideTheBusLock) {
    struct usbd_pipe* in = open(0x81);
    struct usbd_pipe* out = open(0x02);
    // Exactly as long as the read below, so the IN transfers are not short and need no flag.
    m->in_data[0x81] = std::vector<uint8_t>(200, 1);
    const int allocs = hc.allocm_calls, frees = hc.freem_calls;
    uint8_t buf[300];
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(run(in, buf, 200, 0), USBD_NORMAL_COMPLETION);
        EXPECT_EQ(run(out, buf, 300, 0), USBD_NORMAL_COMPLETION);
    }
    // Three rounds of one IN and one OUT make six transfers, each taking one buffer and giving it
    // back.
    EXPECT_EQ(hc.allocm_calls - allocs, 6);
    EXPECT_EQ(hc.freem_calls - frees, 6);
    // These count calls made with the bus lock held; allocating and freeing must both happen
    // without it.
    EXPECT_EQ(hc.allocm_under_lock, 0);
    EXPECT_EQ(hc.freem_under_lock, 0);
}

// When the controller's transfer method fails, there is no normal completion to release the
// buffer, so the error path has to do it.
TEST_F(usb_xfer, TransferMethodErrorFreesTheAutomaticBuffer) {
    struct usbd_pipe* out = open(0x02);
    hc.fail_transfers = 1;
    uint8_t buf[32] = {};
    const int allocs = hc.allocm_calls, frees = hc.freem_calls;
    EXPECT_EQ(run(out, buf, sizeof buf, 0), USBD_IOERROR);
    EXPECT_EQ(hc.allocm_calls - allocs, 1);
    EXPECT_EQ(hc.freem_calls - frees, 1);
    // With the buffer gone, the record must not go on claiming one, since it will be set up again
    // for other transfers.
    EXPECT_EQ(xfer->ux_rqflags & URQ_AUTO_DMABUF, 0);
}

// Two different refusals: 0x81 exists but is already open, while 0x85 is not an endpoint of this
// interface. Neither yields a pipe, so second is not added to pipes.
TEST_F(usb_xfer, ExclusiveOpenOfAnOpenEndpointIsInUse) {
    struct usbd_pipe* first = open(0x81, USBD_EXCLUSIVE_USE);
    ASSERT_NE(first, nullptr);
    struct usbd_pipe* second = nullptr;
    EXPECT_EQ(usbd_open_pipe(iface, 0x81, USBD_EXCLUSIVE_USE, &second), USBD_IN_USE);
    EXPECT_EQ(usbd_open_pipe(iface, 0x85, 0, &second), USBD_BAD_ADDRESS);
}

// A close drops a reference, and a refusal has to leave the count as it was. Here it stays at 1,
// so the close after the abort is the one that brings the endpoint to 0.
TEST_F(usb_xfer, RefusedCloseKeepsTheReferenceForTheNextClose) {
    struct usbd_pipe* p = nullptr;
    ASSERT_EQ(usbd_open_pipe(iface, 0x83, 0, &p), USBD_NORMAL_COMPLETION);  // nothing answers: stays queued
    uint8_t buf[8];
    // No USBD_SYNCHRONOUS, so usbd_transfer returns with the transfer still queued; a zero timeout
    // keeps it there until the abort.
    usbd_setup_xfer(xfer, p, nullptr, buf, sizeof buf, 0, 0, nullptr);
    EXPECT_EQ(usbd_transfer(xfer), USBD_IN_PROGRESS);
    EXPECT_EQ(usbd_close_pipe(p), USBD_PENDING_REQUESTS);
    EXPECT_EQ(p->up_refcnt, 1);
    usbd_abort_pipe(p);
    EXPECT_EQ(xfer->ux_status, USBD_CANCELLED);
    EXPECT_EQ(usbd_close_pipe(p), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(iface->ui_endpoints[2].refcnt, 0);
}

// Tag and status of each completion, in the order the callbacks ran.
struct callback_log {
    std::vector<std::pair<int, usbd_status>> calls;
};
// priv points to a pair of log and tag, which lets several transfers share one log while staying
// distinguishable. The pair has to outlive the transfer, as it is read at completion.
void log_callback(struct usbd_xfer*, void* priv, usbd_status st) {
    auto* p = static_cast<std::pair<callback_log*, int>*>(priv);
    p->first->calls.push_back({p->second, st});
}

// Three transfers queue on one pipe. The first completes, the second is cancelled and the queue
// halts with the third at its head; the abort then cancels that one too. The log must read 1, 2, 3
// with one success and two cancellations.
TEST_F(usb_xfer, TransfersCompleteInQueueOrderAndCancelStopsADataPipe) {
    struct usbd_pipe* p = open(0x83);
    callback_log log;
    std::pair<callback_log*, int> tags[3] = {{&log, 1}, {&log, 2}, {&log, 3}};
    struct usbd_xfer* x[3];
    uint8_t buf[3][8];
    for (int i = 0; i < 3; i++) {
        x[i] = usbd_alloc_xfer(dev);
        usbd_setup_xfer(x[i], p, &tags[i], buf[i], 8, USBD_SHORT_XFER_OK, 0, log_callback);
        EXPECT_EQ(usbd_transfer(x[i]), USBD_IN_PROGRESS);
    }
    // Two bytes for a request of 8 still count as normal because each transfer was set up with
    // USBD_SHORT_XFER_OK.
    usbfake::complete_head(&hc, p, {1, 2}, USBD_NORMAL_COMPLETION);
    usbfake::complete_head(&hc, p, {}, USBD_CANCELLED);
    // The cancelled transfer stopped the queue: the third waits.
    EXPECT_EQ(p->up_running, 0);
    EXPECT_EQ(p->up_qhead, x[2]);
    // The waiting transfer was not running, yet it must still get its callback, or its owner would
    // never learn that it ended.
    usbd_abort_pipe(p);
    ASSERT_EQ(log.calls.size(), 3u);
    EXPECT_EQ(log.calls[0], std::make_pair(1, USBD_NORMAL_COMPLETION));
    EXPECT_EQ(log.calls[1], std::make_pair(2, USBD_CANCELLED));
    EXPECT_EQ(log.calls[2], std::make_pair(3, USBD_CANCELLED));
    EXPECT_EQ(buf[0][0], 1);
    EXPECT_EQ(buf[0][1], 2);
    for (auto* xx : x) usbd_free_xfer(xx);
}

// One transfer owned by the pipe serves all packets. Two packets and the abort give three
// callbacks, the last with USBD_CANCELLED.
TEST_F(usb_xfer, RepeatingInterruptPipeCallsBackPerPacketUntilAborted) {
    callback_log log;
    std::pair<callback_log*, int> tag{&log, 7};
    uint8_t buf[8];
    struct usbd_pipe* p = nullptr;
    // Opened directly, not through open(), because the test closes this pipe itself and checks
    // what the close frees.
    ASSERT_EQ(usbd_open_pipe_intr(iface, 0x83, USBD_SHORT_XFER_OK, &p, &tag, buf, sizeof buf, log_callback,
                                  USBD_DEFAULT_INTERVAL),
              USBD_NORMAL_COMPLETION);
    struct usbd_pipe* second = nullptr;
    EXPECT_EQ(usbd_open_pipe(iface, 0x83, 0, &second), USBD_NORMAL_COMPLETION);  // shared opens still work
    usbd_close_pipe(second);
    // The shared open is closed again, but the interrupt pipe still holds the endpoint, so
    // exclusive use is refused.
    EXPECT_EQ(usbd_open_pipe(iface, 0x83, USBD_EXCLUSIVE_USE, &second), USBD_IN_USE);
    usbfake::complete_head(&hc, p, {9}, USBD_NORMAL_COMPLETION);
    usbfake::complete_head(&hc, p, {8, 8}, USBD_NORMAL_COMPLETION);
    EXPECT_EQ(p->up_qhead, p->up_intrxfer) << "the repeating transfer stays queued";
    // Both packets land in the same buffer: the 9 of the first has been overwritten by the second.
    // A client must use the data within its callback.
    EXPECT_EQ(buf[0], 8);
    const size_t live = hc.live_xfers.size();
    usbd_abort_pipe(p);
    EXPECT_EQ(usbd_close_pipe(p), USBD_NORMAL_COMPLETION);
    // Closing frees the repeating transfer that the open allocated, so one record fewer is alive.
    EXPECT_EQ(hc.live_xfers.size(), live - 1);
    ASSERT_EQ(log.calls.size(), 3u);
    EXPECT_EQ(log.calls[2].second, USBD_CANCELLED);
}

// The counterpart of the data pipe test: here a cancelled transfer must not halt the queue,
// because every user of the device shares the default pipe.
TEST_F(usb_xfer, CancelledTransferOnTheDefaultPipeLetsTheNextRun) {
    // Control requests now stay pending until the test completes them by hand.
    m->hold_control = true;
    usb_device_request_t req = {UT_READ_DEVICE, UR_GET_STATUS, {0, 0}, {0, 0}, {2, 0}};
    uint8_t a[2], b[2];
    struct usbd_xfer* x1 = usbd_alloc_xfer(dev);
    struct usbd_xfer* x2 = usbd_alloc_xfer(dev);
    usbd_setup_default_xfer(x1, dev, nullptr, 0, &req, a, 2, 0, nullptr);
    usbd_setup_default_xfer(x2, dev, nullptr, 0, &req, b, 2, 0, nullptr);
    EXPECT_EQ(usbd_transfer(x1), USBD_IN_PROGRESS);
    EXPECT_EQ(usbd_transfer(x2), USBD_IN_PROGRESS);
    // At this point x1 has been started and x2 merely queued, so the one additional request
    // expected below is the start of x2.
    const size_t before = hc.requests.size();
    usbfake::complete_head(&hc, dev->ud_pipe0, {}, USBD_CANCELLED);
    EXPECT_EQ(x1->ux_status, USBD_CANCELLED);
    EXPECT_EQ(dev->ud_pipe0->up_qhead, x2);
    EXPECT_EQ(dev->ud_pipe0->up_running, 1) << "the default pipe's queue goes on";
    EXPECT_EQ(hc.requests.size(), before + 1) << "the second request was started";
    // Lifted before clean-up so that later control requests are answered again.
    m->hold_control = false;
    usbd_abort_default_pipe(dev);
    EXPECT_EQ(x2->ux_status, USBD_CANCELLED);
    usbd_free_xfer(x1);
    usbd_free_xfer(x2);
}

TEST_F(usb_xfer, AbortingPipeRefusesNewTransfers) {
    struct usbd_pipe* p = open(0x83);
    // Set by hand to imitate the time during which an abort is in progress.
    p->up_aborting = 1;
    uint8_t buf[8];
    usbd_setup_xfer(xfer, p, nullptr, buf, sizeof buf, 0, 0, nullptr);
    const int allocs = hc.allocm_calls;
    EXPECT_EQ(usbd_transfer(xfer), USBD_CANCELLED);
    // The refusal comes before any buffer is allocated, so there is none to release.
    EXPECT_EQ(hc.allocm_calls, allocs);
    // Put back so that TearDown aborts and closes an ordinary pipe.
    p->up_aborting = 0;
}

// While polling, a synchronous transfer cannot sleep until it completes, so one that stays
// unfinished ends in a panic instead of a wait.
TEST_F(usb_xfer, SynchronousWaitWhilePollingIsFatal) {
    struct usbd_pipe* p = open(0x83);  // nothing answers
    const int soft = hc.soft_intrs;
    usbd_set_polling(dev, 1);
    // Turning polling on schedules one soft interrupt.
    EXPECT_EQ(hc.soft_intrs, soft + 1);
    uint8_t buf[8];
    HOST_EXPECT_PANIC(run(p, buf, sizeof buf, 0), "usbd_transfer: not done");
    mutex_exit(&hc.lock);  // the panic left the wait's lock held
    // Has to be undone before TearDown, which would otherwise run in polling mode; the count must
    // come back to 0.
    usbd_set_polling(dev, 0);
    EXPECT_EQ(hc.bus.ub_usepolling, 0);
}

// Code 18 still has a name, while 19 and above come back as their decimal number.
TEST(usbd_errstr, NamesTheCodesAndNumbersTheRest) {
    EXPECT_STREQ(usbd_errstr(USBD_NORMAL_COMPLETION), "NORMAL_COMPLETION");
    EXPECT_STREQ(usbd_errstr(USBD_STALLED), "STALLED");
    EXPECT_STREQ(usbd_errstr((usbd_status)18), "INTERRUPTED");
    EXPECT_STREQ(usbd_errstr((usbd_status)19), "19");
    EXPECT_STREQ(usbd_errstr((usbd_status)1234), "1234");
}

// ---- Requests.

TEST_F(usb_xfer, StalledRequestClearsTheDefaultPipesHalt) {
    // Matches this one vendor request, so the recovery requests that follow are not stalled as
    // well.
    m->stall = [](const usb_device_request_t& r) { return r.bmRequestType == 0x40 && r.bRequest == 0x77; };
    usb_device_request_t req = {0x40, 0x77, {0, 0}, {0, 0}, {0, 0}};
    const size_t before = hc.requests.size();
    EXPECT_EQ(usbd_do_request(dev, &req, nullptr), USBD_STALLED);
    // The stalled request itself, then a GET_STATUS of endpoint 0, then a CLEAR_FEATURE of its
    // halt.
    ASSERT_EQ(hc.requests.size(), before + 3);
    const auto& gs = hc.requests[before + 1];
    EXPECT_EQ(std::make_tuple(gs.type, gs.request, gs.index, gs.length), std::make_tuple(0x82, 0, 0, 2));
    const auto& cf = hc.requests[before + 2];
    EXPECT_EQ(std::make_tuple(cf.type, cf.request, cf.value, cf.index), std::make_tuple(0x02, 1, 0, 0));
    EXPECT_FALSE(m->ep0_halted);
    // An ordinary request must work again without any help from the caller.
    uint8_t conf = 0;
    EXPECT_EQ(usbd_get_config(dev, &conf), USBD_NORMAL_COMPLETION);
}

// Each row names a wrapper and the set-up fields it must send. Value often packs two arguments,
// high byte first: descriptor type 3 with index 2 gives 0x0302, and idle duration 6 with report 2
// gives 0x0602. The set_address row is last because it can change the address the model answers
// at.
TEST_F(usb_xfer, WrappersSendTheirRequests) {
    uint8_t buf[64];
    usb_port_status_t ps;
    usb_hub_status_t hs;
    usb_status_t st;
    struct {
        const char* name;
        std::function<usbd_status()> call;
        int type, request, value, index, length;
    } const cases[] = {
        {"get_desc", [&] { return usbd_get_desc(dev, 3, 2, 10, buf); }, 0x80, 6, 0x0302, 0, 10},
        {"get_device_desc", [&] { return usbd_get_device_desc(dev, (usb_device_descriptor_t*)buf); }, 0x80, 6,
         0x0100, 0, 18},
        {"get_config_desc", [&] { return usbd_get_config_desc(dev, 0, (usb_config_descriptor_t*)buf); }, 0x80, 6,
         0x0200, 0, 9},
        {"get_config_desc_full", [&] { return usbd_get_config_desc_full(dev, 0, buf, 20); }, 0x80, 6, 0x0200, 0,
         20},
        {"get_device_status", [&] { return usbd_get_device_status(dev, &st); }, 0x80, 0, 0, 0, 2},
        {"get_config", [&] { return usbd_get_config(dev, buf); }, 0x80, 8, 0, 0, 1},
        {"set_config", [&] { return usbd_set_config(dev, 1); }, 0x00, 9, 1, 0, 0},
        {"get_interface", [&] { return usbd_get_interface(iface, buf); }, 0x81, 10, 0, 0, 1},
        {"get_hub_status", [&] { return usbd_get_hub_status(dev, &hs); }, 0xa0, 0, 0, 0, 4},
        {"clear_hub_feature", [&] { return usbd_clear_hub_feature(dev, 1); }, 0x20, 1, 1, 0, 0},
        {"set_hub_feature", [&] { return usbd_set_hub_feature(dev, 1); }, 0x20, 3, 1, 0, 0},
        {"get_port_status", [&] { return usbd_get_port_status(dev, 3, &ps); }, 0xa3, 0, 0, 3, 4},
        {"clear_port_feature", [&] { return usbd_clear_port_feature(dev, 3, 16); }, 0x23, 1, 16, 3, 0},
        {"set_port_feature", [&] { return usbd_set_port_feature(dev, 3, 8); }, 0x23, 3, 8, 3, 0},
        {"get_protocol", [&] { return usbd_get_protocol(iface, buf); }, 0xa1, 3, 0, 0, 1},
        {"set_protocol", [&] { return usbd_set_protocol(iface, 1); }, 0x21, 11, 1, 0, 0},
        {"set_report", [&] { return usbd_set_report(iface, 2, 5, buf, 3); }, 0x21, 9, 0x0205, 0, 3},
        {"get_report", [&] { return usbd_get_report(iface, 1, 4, buf, 3); }, 0xa1, 1, 0x0104, 0, 3},
        {"set_idle", [&] { return usbd_set_idle(iface, 6, 2); }, 0x21, 10, 0x0602, 0, 0},
        {"get_report_descriptor", [&] { return usbd_get_report_descriptor(dev, 0, 30, buf); }, 0x81, 6, 0x2200, 0,
         30},
        {"set_interface", [&] { return usbd_set_interface(iface, 0); }, 0x01, 11, 0, 0, 0},
        {"set_address", [&] { return usbd_set_address(dev, 2); }, 0x00, 5, 2, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = hc.requests.size();
        (void)c.call();
        ASSERT_GT(hc.requests.size(), before);
        // Looks at the first request of the call. Its status is ignored and later requests do not
        // matter, as a plain device may well refuse hub or HID requests and set off stall
        // recovery.
        const auto& r = hc.requests[before];
        EXPECT_EQ(std::make_tuple(r.type, r.request, r.value, r.index, r.length),
                  std::make_tuple(c.type, c.request, c.value, c.index, c.length));
    }
    // The device answered at its new address only now; put it back.
    m->addr = dev->ud_addr;
}

TEST_F(usb_xfer, SetInterfaceWithAnOpenPipeIsInUse) {
    open(0x81);
    // Counted after the open: the refusal must come from the host's own check, before the device
    // hears of it.
    const size_t before = hc.requests.size();
    EXPECT_EQ(usbd_set_interface(iface, 0), USBD_IN_USE);
    EXPECT_EQ(hc.requests.size(), before);
}

// Both ends have to agree on the data toggle: the controller resets its side and the device is
// told to clear the halt. Index carries the full endpoint address, direction bit included, hence
// 0x81.
TEST_F(usb_xfer, ClearStallClearsTheToggleAndTheEndpointsHalt) {
    struct usbd_pipe* in = open(0x81);
    const int toggles = hc.cleartoggles;
    EXPECT_EQ(usbd_clear_endpoint_stall(in), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(hc.cleartoggles, toggles + 1);
    EXPECT_EQ(std::make_tuple(last().type, last().request, last().value, last().index),
              std::make_tuple(0x02, 1, 0, 0x81));
}

// ---- Port reset.

TEST_F(usb_xfer, PortResetEndsOnResetChangeVanishingOrTimeout) {
    usbfake::device_model* rootm = hc.models[1];  // the root hub's model (plain device is [0])
    ASSERT_TRUE(rootm->hub != nullptr);
    usb_port_status_t ps;
    // Port 2: empty.  Reset there: nothing connected, so done at once and
    // no reset change cleared.
    size_t before = hc.requests.size();
    EXPECT_EQ(usbd_reset_port(root(), 2, &ps), USBD_NORMAL_COMPLETION);
    for (size_t i = before; i < hc.requests.size(); i++) EXPECT_FALSE(hc.requests[i].value == UHF_C_PORT_RESET);
    // A connected port whose reset never completes.
    rootm->hub->ports[1].status |= UPS_CURRENT_CONNECT_STATUS;
    // The ports array starts at 0, so entry 1 is port 2. It now looks connected but will not
    // finish a reset.
    rootm->hub->ports[1].reset_fails = true;
    before = hc.requests.size();
    EXPECT_EQ(usbd_reset_port(root(), 2, &ps), USBD_TIMEOUT);
    int polls = 0;
    // Counts class reads directed at a port, which are the status polls; ten of them without a
    // reset change end in USBD_TIMEOUT.
    for (size_t i = before; i < hc.requests.size(); i++) polls += hc.requests[i].type == UT_READ_CLASS_OTHER;
    EXPECT_EQ(polls, 10);
    // Leaves the port empty again, so no later scan finds a device there.
    rootm->hub->ports[1].status = 0;
}

// ---- Strings.

TEST_F(usb_xfer, StringsDecodeToAsciiOrUtf8) {
    m->strings[4] = {'c', 0xe9, 0x20ac, '!'};
    // Room for the longest string: a descriptor of at most 255 bytes holds 126 units, each up to 3
    // bytes in UTF-8, which makes 378 and a terminator.
    char buf[384];
    EXPECT_EQ(usbd_get_string0(dev, 4, buf, 0), USBD_NORMAL_COMPLETION);
    // In ASCII mode each unit outside the range becomes a question mark. The literal is split
    // because two question marks followed by an exclamation mark form a trigraph.
    EXPECT_STREQ(buf, "c?" "?!");
    EXPECT_EQ(usbd_get_string0(dev, 4, buf, 1), USBD_NORMAL_COMPLETION);
    // 0xe9 becomes the two bytes c3 a9 and 0x20ac the three bytes e2 82 ac.
    EXPECT_STREQ(buf, "c\xc3\xa9\xe2\x82\xac!");
    // The language table was read once, its first id used.
    EXPECT_EQ(dev->ud_langid, 0x0409);
}

TEST_F(usb_xfer, StringIndexZeroAndTheNoStringsQuirk) {
    char buf[128];
    // Old contents, to show that the buffer is emptied even when the call fails. Index 0 is the
    // language table and not a string.
    strcpy(buf, "junk");
    EXPECT_EQ(usbd_get_string0(dev, 0, buf, 0), USBD_INVAL);
    EXPECT_STREQ(buf, "");
    static const struct usbd_quirks no_strings = {UQ_NO_STRINGS};
    const struct usbd_quirks* saved = dev->ud_quirks;
    dev->ud_quirks = &no_strings;
    strcpy(buf, "junk");
    const size_t before = hc.requests.size();
    EXPECT_EQ(usbd_get_string0(dev, 1, buf, 0), USBD_STALLED);
    EXPECT_STREQ(buf, "");
    // The quirk is honoured on the host side: USBD_STALLED is returned without asking the device.
    EXPECT_EQ(hc.requests.size(), before);
    dev->ud_quirks = saved;
}

TEST_F(usb_xfer, ShortLanguageTableFallsBackToLanguageZero) {
    // A header alone, 2 bytes long, with no language id after it.
    m->langtable = {2, 3};
    // Forgets any id already cached, so that the table is read again.
    dev->ud_langid = USBD_NOLANG;
    char buf[128];
    EXPECT_EQ(usbd_get_string0(dev, 1, buf, 0), USBD_NORMAL_COMPLETION);
    EXPECT_STREQ(buf, "Acme");
    EXPECT_EQ(dev->ud_langid, 0);
    // A string request carries the language id in its index field.
    EXPECT_EQ(last().index, 0);
}

TEST_F(usb_xfer, SwappedUnicodeQuirkSwapsEachUnit) {
    // Units with their bytes exchanged: 0x4100 turns into 0x0041, which is A, and 0x4200 into B.
    m->strings[5] = {0x4100, 0x4200};
    static const struct usbd_quirks swapped = {UQ_SWAP_UNICODE};
    const struct usbd_quirks* saved = dev->ud_quirks;
    dev->ud_quirks = &swapped;
    char buf[128];
    EXPECT_EQ(usbd_get_string0(dev, 5, buf, 1), USBD_NORMAL_COMPLETION);
    EXPECT_STREQ(buf, "AB");
    dev->ud_quirks = saved;
}

TEST_F(usb_xfer, MalformedStringAnswers) {
    struct {
        const char* what;
        // One entry per read of the string: first the 2-byte header, then the whole descriptor at
        // the length the header gave.
        std::vector<std::vector<uint8_t>> answers;
        usbd_status want;
        const char* text;
    } const cases[] = {
        // The header says 6 bytes; the second read brings only 1.
        {"second read under 2 bytes", {{6, 3}, {6}}, USBD_NORMAL_COMPLETION, ""},
        {"first read of 1 byte", {{6}}, USBD_SHORT_XFER, ""},
        // bLength 255 is more than the record holds: 254 bytes are asked for.
        {"oversized length", {{255, 3, 'x', 0}}, USBD_NORMAL_COMPLETION, "x"},
    };
    // Every case gets a string index of its own, so its answers do not mix with those of the case
    // before.
    int index = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m->raw_strings[index] = c.answers;
        char buf[384];
        strcpy(buf, "junk");
        EXPECT_EQ(usbd_get_string0(dev, index, buf, 1), c.want);
        EXPECT_STREQ(buf, c.text);
        if (std::string(c.what) == "oversized length") {
            EXPECT_EQ(last().length, 254);
        }
        index++;
    }
}

// The length byte tells the full size even when less fits. For "abc" it is 2 + 2 * 3 = 8, though a
// size of 6 has room for just the header and two characters. A size of 3 writes 2 bytes, since a
// character is not split.
TEST(usb_makestrdesc, BuildsWhatFitsAndSaysTheWholeLength) {
    struct {
        int size;
        const char* s;
        int written;
        std::vector<uint8_t> bytes;
    } const cases[] = {
        {6, "abc", 6, {0x08, 0x03, 0x61, 0x00, 0x62, 0x00}},
        {0, "abc", 0, {}},
        {1, "abc", 1, {0x08}},
        {3, "abc", 2, {0x08, 0x03}},
        {20, "", 2, {0x02, 0x03}},
        {20, "ab", 6, {0x06, 0x03, 0x61, 0x00, 0x62, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " " + c.s);
        usb_string_descriptor_t d;
        memset(&d, 0xcc, sizeof d);
        EXPECT_EQ(usb_makestrdesc(&d, c.size, c.s), c.written);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&d);
        EXPECT_EQ(std::vector<uint8_t>(p, p + c.bytes.size()), c.bytes);
        // The first byte after the reported count must still hold the fill value.
        EXPECT_EQ(p[c.bytes.size()], 0xcc) << "wrote past what it reported";
    }
}

// The table is 4 bytes: length, type and the id 0x0409 with its low byte first. The length byte
// says 4 even when cut short, and a size of 3 stops after the header instead of writing half an
// id.
TEST(usb_makelangtbl, OneEnglishIdInWhatFits) {
    struct {
        int size, written;
        std::vector<uint8_t> bytes;
    } const cases[] = {{0, 0, {}}, {1, 1, {4}}, {3, 2, {4, 3}}, {4, 4, {4, 3, 0x09, 0x04}}, {10, 4, {4, 3, 0x09, 0x04}}};
    for (const auto& c : cases) {
        usb_string_descriptor_t d;
        memset(&d, 0xcc, sizeof d);
        EXPECT_EQ(usb_makelangtbl(&d, c.size), c.written);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&d);
        EXPECT_EQ(std::vector<uint8_t>(p, p + c.bytes.size()), c.bytes);
    }
}

// ---- Descriptor walks.

TEST(usb_desc_iter, StopsAtMalformedDescriptorsWithTheReason) {
    struct {
        const char* what;
        std::vector<uint8_t> tail;
        const char* message;
        // Descriptors handed out before the walk ends: the configuration and its one interface,
        // whatever the tail looks like.
        int found;
    } const cases[] = {
        {"trailing 2 bytes", {2, 0x24}, "usb_desc_iter_next: bad descriptor\n", 2},
        {"zero length", {0, 0x24, 0}, "usb_desc_iter_next: descriptor length = 0\n", 2},
        {"past the end", {9, 0x24, 0}, "usb_desc_iter_next: descriptor length too large\n", 2},
        {"clean end", {}, "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> cd = usbfake::config_desc(1, 0x80, 50, {{0, 0, 0xff, 0, 0, {}}});
        cd.insert(cd.end(), c.tail.begin(), c.tail.end());
        // The walk is bounded by wTotalLength, so it must cover the tail or the bad bytes would
        // not be looked at. A tail of 9, 0x24, 0 then claims 9 bytes where 3 are left.
        USETW(reinterpret_cast<usb_config_descriptor_t*>(cd.data())->wTotalLength, (unsigned)cd.size());
        struct usbd_device d {};
        d.ud_cdesc = reinterpret_cast<usb_config_descriptor_t*>(cd.data());
        usbd_desc_iter_t it;
        usb_desc_iter_init(&d, &it);
        struct consdev* was = cn_tab;
        // Sends console output to the capture device so the message can be compared; the take
        // after it drops anything captured earlier.
        cn_tab = &host::capture_cons;
        (void)host::console_take();
        int n = 0;
        while (usb_desc_iter_next(&it) != nullptr) n++;
        EXPECT_EQ(n, c.found);
        EXPECT_EQ(host::console_take(), c.message);
        cn_tab = was;
    }
}

TEST(usb_find_desc, InterfacesAlternatesAndEndpointsByIndex) {
    // Interface 0 has two alternates, with one and two endpoints; interface 1 has one alternate
    // with an interrupt endpoint.
    std::vector<uint8_t> cd = usbfake::config_desc(
        1, 0x80, 50,
        {{0, 0, 0xff, 0, 0, {{0x81, UE_BULK, 64, 0}}},
         {0, 1, 0xff, 1, 0, {{0x81, UE_BULK, 64, 0}, {0x02, UE_BULK, 64, 0}}},
         {1, 0, 0x03, 0, 0, {{0x83, UE_INTERRUPT, 8, 10}}}});
    // A class descriptor inside interface 1.
    std::vector<uint8_t> hid = {9, UDESC_HID, 0x10, 0x01, 0, 1, UDESC_REPORT, 50, 0};
    // The last 7 bytes are the endpoint descriptor of interface 1, so the HID descriptor lands
    // between that interface and its endpoint.
    cd.insert(cd.begin() + (long)cd.size() - 7, hid.begin(), hid.end());
    USETW(reinterpret_cast<usb_config_descriptor_t*>(cd.data())->wTotalLength, (unsigned)cd.size());
    // Taken after the insert, which may move the vector's storage and leave older pointers
    // dangling.
    auto* c = reinterpret_cast<usb_config_descriptor_t*>(cd.data());
    EXPECT_EQ(usbd_get_no_alts(c, 0), 2);
    EXPECT_EQ(usbd_get_no_alts(c, 1), 1);
    usb_interface_descriptor_t* alt1 = usbd_find_idesc(c, 0, 1);
    ASSERT_NE(alt1, nullptr);
    EXPECT_EQ(alt1->bAlternateSetting, 1);
    EXPECT_EQ(usbd_find_idesc(c, 1, 1), nullptr);
    ASSERT_NE(usbd_find_edesc(c, 0, 1, 1), nullptr);
    // Endpoints are found by position within the alternate, not by address: position 1 of
    // alternate 1 is 0x02.
    EXPECT_EQ(usbd_find_edesc(c, 0, 1, 1)->bEndpointAddress, 0x02);
    // Alternate 0 has a single endpoint, and the search must not run on into alternate 1.
    EXPECT_EQ(usbd_find_edesc(c, 0, 0, 1), nullptr);
    ASSERT_NE(usbd_find_edesc(c, 1, 0, 0), nullptr);
    // The HID descriptor in between is stepped over and does not count as an endpoint.
    EXPECT_EQ(usbd_find_edesc(c, 1, 0, 0)->bEndpointAddress, 0x83);

    struct usbd_device d {};
    d.ud_cdesc = c;
    d.ud_config = 1;
    EXPECT_EQ(usb_find_desc(&d, UDESC_HID, USBD_SUBTYPE_ANY), reinterpret_cast<usb_descriptor_t*>(
                                                                  cd.data() + cd.size() - 7 - hid.size()));
    // A search tied to an interface ends where the next one begins, so the HID descriptor of
    // interface 1 is not found from interface 0.
    EXPECT_EQ(usb_find_desc_if(&d, UDESC_HID, USBD_SUBTYPE_ANY, usbd_find_idesc(c, 0, 0)), nullptr);
    struct usbd_interface ifc {};
    ifc.ui_dev = &d;
    ifc.ui_idesc = usbd_find_idesc(c, 1, 0);
    usb_hid_descriptor_t* h = usbd_get_hid_descriptor(&ifc);
    ASSERT_NE(h, nullptr);
    // The report length stored in the last two bytes of the inserted descriptor, 50 and 0.
    EXPECT_EQ(UGETW(h->descrs[0].wDescriptorLength), 50);
    ifc.ui_idesc = usbd_find_idesc(c, 0, 0);
    EXPECT_EQ(usbd_get_hid_descriptor(&ifc), nullptr);
}

}  // namespace
