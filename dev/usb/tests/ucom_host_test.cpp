// The USB serial terminal layer on the fake controller: a test adapter
// ("tucom") attaches a ucom child on the plain device's bulk pipes and
// records what the layer asks of it; the tests complete bulk transfers by
// hand and read the terminal's queues.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dev/ic/comvar.h"
#include "dev/usb/tests/ucom_test_env.h"
#include "dev/usb/tests/usb_test_tree.h"
#include "dev/usb/ucomvar.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/time_test_support.h"
#include "kern/tests/tty_test_support.h"
#include "sys/clock_intr.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/module.h"
#include "sys/timepps.h"
#include "sys/tty.h"
#include "dev/usb/usb_mem.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"

// Drives the ucom layer from both sides: from above through ucom_cdevsw and the tty hooks, from
// below through transfers completed by hand. The fixture attaches a do-nothing adapter, enumerates
// the USB device, attaches the ucom child on it, and undoes this after the test. The adapter
// callbacks read and write the global record ad, so a test sets the answers there before a call
// and compares what was logged afterwards. Output needs two pushes, soft interrupts to queue a
// transfer and a completion to let the next one follow; input needs a read already pending on
// endpoint 0x81.
extern "C" int suser_modcmd(modcmd_t cmd, void* arg);

namespace {

// What the adapter was asked, and how it answers.
struct adapter {
    // Kept in call order, so a test compares the whole sequence; clearing it first isolates the
    // calls of one step.
    std::vector<std::pair<int, int>> sets;  // (line, on)
    // Output speed and c_cflag of each accepted setting; a refused one leaves no entry.
    std::vector<std::pair<int, tcflag_t>> params;
    int param_error_speed = -1;  // param refuses this speed with EINVAL
    unsigned header = 0;         // read strips this many bytes
    // Carrier is up by default, so a test of its loss has to clear this after the open and then
    // report a status change.
    uint8_t msr = UMSR_DCD;
    int opens = 0, closes = 0;
};
// Global because the adapter's callbacks are given a null argument; SetUp replaces it so that no
// record passes from one test to the next.
adapter ad;

void a_get_status(void*, int, uint8_t* lsr, uint8_t* msr) {
    *lsr = 0;
    *msr = ad.msr;
}
void a_set(void*, int, int reg, int onoff) { ad.sets.emplace_back(reg, onoff); }
// The refusal comes before the logging, so ad.params.back() is the last setting the adapter took.
int a_param(void*, int, struct termios* t) {
    if (t->out_speed == ad.param_error_speed) return EINVAL;
    ad.params.emplace_back(t->out_speed, t->c_cflag);
    return 0;
}
int a_open(void*, int) {
    ++ad.opens;
    return 0;
}
void a_close(void*, int) { ++ad.closes; }
// A one-byte header 0xa5 before every packet's payload.
void a_write(void*, int, uint8_t* to, uint8_t* from, uint32_t* count) {
    to[0] = 0xa5;
    // Copies by the payload count before the header is added to it. With 64 bytes of payload,
    // to[1] through to[64] are written and the count leaves as 65, so the buffer must be one byte
    // larger than the payload.
    memcpy(to + 1, from, *count);
    *count += 1;
}
void a_read(void*, int, uint8_t** ptr, uint32_t* count) {
    // Capped at the packet's length, so the pointer moves no further than the packet's end: a
    // header of 2 on a 1-byte packet skips 1.
    const uint32_t skip = *count < ad.header ? *count : ad.header;
    *ptr += skip;
}
const struct ucom_methods a_methods = {a_get_status, a_set, a_param, nullptr, a_open, a_close, a_read, nullptr};
// Differs from a_methods just in the last slot, the write hook that puts the header in front of
// each packet.
const struct ucom_methods a_methods_hdr = {a_get_status, a_set, a_param, nullptr, a_open, a_close, a_read, a_write};

int tucom_match(device_t, struct cfdata*, void*) { return 1; }
// Attaches no child: SetUp does that itself, once the USB device is enumerated and the attach
// arguments can name its interface.
void tucom_attach(device_t, device_t, void*) {}
int tucom_detach(device_t, int) { return 0; }
void tucom_childdet(device_t, device_t) {}
const struct cfiattrdata tucom_iattr = {"ucombus", 1, {{"portno", "-1", -1}}};
const struct cfiattrdata* const tucom_attrs[] = {&tucom_iattr, nullptr};
struct cfdriver tucom_cd = {{}, {}, nullptr, "tucom", DEVCLASS_OTHER, 0, tucom_attrs};
struct cfattach tucom_ca = {"tucom",      {}, 0, DEVF_PRIV_ALLOC, tucom_match, tucom_attach, tucom_detach,
                            nullptr,      nullptr, tucom_childdet};
const struct cfparent under_tucom = {"ucombus", "tucom", DEVUNIT_ANY};
// The same -1 as the portno default in tucom_iattr, so the row does not tie ucom to one port;
// SetUp attaches it at port 1.
int ucom_locs[] = {-1};
struct cfdata ucom_rows[] = {
    {"ucom", "ucom", 0, CFSTATE_STAR, ucom_locs, 0, &under_tucom},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr},
};
struct cfdata tucom_row = {"tucom", "tucom", 0, CFSTATE_NOTFOUND, nullptr, 0, nullptr};

// Builds one open-ready port per test. The tests reach the terminal through dev and tp(), and the
// USB side through pipe_of(), which looks on iface alone.
class ucom_port : public usbtest::usb_tree {
protected:
    void SetUp() override {
        usb_tree::SetUp();
        ad = adapter{};
        ucomtest::env_up();
        ASSERT_EQ(config_cfdriver_attach(&tucom_cd), 0);
        ASSERT_EQ(config_cfattach_attach("tucom", &tucom_ca), 0);
        ASSERT_EQ(config_cfdata_attach(ucom_rows, 0), 0);
        // The row is static and outlives the test, so the state an earlier attachment left in it
        // is put back before it is attached again.
        tucom_row.cf_fstate = CFSTATE_NOTFOUND;
        adapter_dev = config_attach_pseudo(&tucom_row);
        ASSERT_NE(adapter_dev, nullptr);
        model = keep(plain_device());
        // Output transfers stay pending until flush_output completes them, which lets a test look
        // at a packet's length and buffer first.
        model->hold_out = true;
        udev = enumerate(model);
        ASSERT_NE(udev, nullptr);
        ASSERT_EQ(usbd_device2interface_handle(udev, 0, &iface), USBD_NORMAL_COMPLETION);
        struct ucom_attach_args uca = {};
        uca.ucaa_portno = 1;
        // The top bit of an endpoint address gives the direction: 0x81 is endpoint 1 towards the
        // host, 0x02 below is endpoint 2 away from it.
        uca.ucaa_bulkin = 0x81;
        uca.ucaa_bulkout = 0x02;
        uca.ucaa_ibufsize = 64;
        uca.ucaa_ibufsizepad = 64;
        uca.ucaa_obufsize = 64;
        uca.ucaa_opkthdrlen = 0;
        uca.ucaa_info = "test port";
        uca.ucaa_device = udev;
        uca.ucaa_iface = iface;
        uca.ucaa_methods = &a_methods;
        uca.ucaa_arg = nullptr;
        // Called after the defaults are filled in and before the child attaches, so a derived
        // fixture can still replace any of them.
        adjust(uca);
        const int locs[] = {1};
        (void)host::console_take();
        child = config_found_sm_loc(adapter_dev, "ucombus", locs, &uca, ucomprint, ucomsubmatch);
        ASSERT_NE(child, nullptr);
        // The console was emptied just before the attach, so this holds the attach output without
        // earlier messages.
        attach_text = host::console_take();
        // The minor number is the child's unit, so the device number can be made only after the
        // attach succeeded.
        dev = devsw_dev(UCOM_MAJOR, static_cast<uint32_t>(device_unit(child)));
    }
    // Undoes SetUp from the top down: the port is closed before its device goes, the child is
    // detached before its adapter, and the tables are unregistered once no device uses them.
    void TearDown() override {
        if (opened) close();
        if (child != nullptr) {
            EXPECT_EQ(config_detach(child, CFDETACH_FORCE), 0);
        }
        EXPECT_EQ(config_detach(adapter_dev, CFDETACH_FORCE), 0);
        EXPECT_EQ(config_cfdata_detach(ucom_rows), 0);
        EXPECT_EQ(config_cfattach_detach("tucom", &tucom_ca), 0);
        EXPECT_EQ(config_cfdriver_detach(&tucom_cd), 0);
        usb_tree::TearDown();
        ucomtest::env_down();
    }

    virtual void adjust(struct ucom_attach_args&) {}

    int open(dev_t d = NODEV) {
        const int error = ucom_cdevsw.d_open(d == NODEV ? dev : d, FREAD | FWRITE, 0, curlwp);
        // Set on success alone, so that TearDown does not close a port whose open was refused.
        if (error == 0) opened = true;
        return error;
    }
    // Completes the output transfers as they come; what they carried.
    std::string flush_output() {
        std::string sent;
        // Bounded so that a layer that kept queueing output would end the loop instead of hanging
        // the test. Each pass runs the soft interrupts first, since they queue the next packet,
        // and stops when the pipe has none.
        for (int guard = 0; guard < 1000; ++guard) {
            while (host::softints_pending() != 0) host::softints_run();
            struct usbd_pipe* p = pipe_of(0x02);
            struct usbd_xfer* x = p != nullptr ? p->up_qhead : nullptr;
            if (x == nullptr) break;
            // The bytes are read before the completion, because the layer may refill the same
            // buffer as soon as it gets the transfer back.
            const auto* b = static_cast<const char*>(KERNADDR(&x->ux_dmabuf, 0));
            sent.append(b, x->ux_length);
            usbfake::complete_head(&hc, p, {}, USBD_NORMAL_COMPLETION);
        }
        return sent;
    }
    void close() {
        (void)flush_output();  // echoed input goes out first
        EXPECT_EQ(ucom_cdevsw.d_close(dev, FREAD | FWRITE, 0, curlwp), 0);
        opened = false;
    }
    struct tty* tp() { return ucom_cdevsw.d_tty(dev); }

    // The transfers queued on an endpoint's open pipe.
    int queued(int ep) {
        struct usbd_pipe* p = pipe_of(ep);
        int n = 0;
        for (struct usbd_xfer* x = p != nullptr ? p->up_qhead : nullptr; x != nullptr; x = x->ux_next) ++n;
        return n;
    }
    // Finds the pipe through the controller's live transfers, so it returns null for an endpoint
    // with none. That makes queued() report 0 after a close as well as for an idle pipe. A
    // transfer may have no pipe yet, hence the null test first.
    struct usbd_pipe* pipe_of(int ep) {
        for (struct usbd_xfer* x : hc.live_xfers)
            if (x->ux_pipe != nullptr && x->ux_pipe->up_iface == iface &&
                x->ux_pipe->up_endpoint->edesc->bEndpointAddress == ep)
                return x->ux_pipe;
        return nullptr;
    }
    void receive(const std::string& s, usbd_status st = USBD_NORMAL_COMPLETION) {
        struct usbd_pipe* p = pipe_of(0x81);
        // Needs an open pipe with a read on it. A failed ASSERT leaves just this helper, not the
        // calling test, which goes on to its own checks.
        ASSERT_NE(p, nullptr);
        usbfake::complete_head(&hc, p, std::vector<uint8_t>(s.begin(), s.end()), st);
    }
    // What the terminal holds as input, taken.
    std::string input() {
        std::string s;
        // Completed lines in the canonical queue are older than the unfinished input in the raw
        // queue, so they are taken first. This getc is the clist one and returns a negative value
        // once the queue is empty.
        for (struct clist* q : {&tp()->can_queue, &tp()->raw_queue})
            for (int c; (c = getc(q)) >= 0;) s.push_back(static_cast<char>(c & 0xff));
        return s;
    }

    usbfake::device_model* model = nullptr;
    struct usbd_device* udev = nullptr;
    usbd_interface_handle iface = nullptr;
    device_t adapter_dev = nullptr;
    device_t child = nullptr;
    dev_t dev = NODEV;
    bool opened = false;
    std::string attach_text;
};

// An adapter whose packets carry a header: what leaves the terminal's
// queue is the payload the transfers carried, and a packet of a full
// payload and its header fits the buffer it is built in.
class ucom_port_hdr : public ucom_port {
protected:
    // The payload limit stays 64 and the header is declared apart, so a full packet is 65 bytes
    // and the layer has to allocate for the sum.
    void adjust(struct ucom_attach_args& uca) override {
        uca.ucaa_methods = &a_methods_hdr;
        uca.ucaa_obufsize = 64;
        uca.ucaa_opkthdrlen = 1;
    }
};

// The bytes a DMA area has from its start (a fragment or a whole block).
size_t dma_room(const usb_dma_t& d) {
    // A whole block has what remains after the offset; a fragment is counted as USB_MEM_SMALL,
    // whatever its block's size.
    return (d.block->flags & USB_DMA_FULLBLOCK) != 0 ? d.block->size - d.offs : USB_MEM_SMALL;
}

TEST_F(ucom_port_hdr, PacketsCarryTheHeaderAndFitTheirBuffer) {
    ASSERT_EQ(open(), 0);
    struct tty* t = tp();
    t->termios.c_oflag = 0;  // no output processing
    t->termios.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    std::string text;
    // 100 bytes exceed one 64-byte payload, so the text leaves as two packets: 64 + 1 bytes, then
    // 36 + 1.
    for (int i = 0; i < 100; i++) text.push_back(static_cast<char>('A' + i % 26));
    ASSERT_EQ(b_to_q(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()), &t->out_queue), 0);
    t->start_output(t);
    // start_output leaves the submission to a soft interrupt, so the transfer is on the pipe only
    // after this.
    host::softints_run();
    struct usbd_pipe* p = pipe_of(0x02);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->up_qhead, nullptr);
    EXPECT_EQ(p->up_qhead->ux_length, 65u);
    EXPECT_GE(dma_room(p->up_qhead->ux_dmabuf), 65u) << "the packet is written past its buffer";
    const std::string sent = flush_output();
    EXPECT_EQ(sent, "\xa5" + text.substr(0, 64) + "\xa5" + text.substr(64));
    // The queue must shrink by payload, 64 and then 36, not by the transfer lengths of 65 and 37,
    // or header bytes would be taken as sent text.
    EXPECT_EQ(t->out_queue.cl_count, 0);
}

TEST_F(ucom_port, AttachLineNamesParentPortAndInfo) {
    EXPECT_NE(attach_text.find("ucom0 at tucom0 portno 1: test port\n"), std::string::npos) << attach_text;
}

TEST_F(ucom_port, FirstOpenProgramsDefaultsAndRaisesDtrAndRts) {
    ASSERT_EQ(open(), 0);
    // A single call: the first open programs the speed and flags once, with no interim setting.
    ASSERT_EQ(ad.params.size(), 1u);
    EXPECT_EQ(ad.params[0].first, 9600);
    EXPECT_EQ(ad.params[0].second, 0x4b00u);
    const std::vector<std::pair<int, int>> want = {{UCOM_SET_DTR, 1}, {UCOM_SET_RTS, 1}};
    EXPECT_EQ(ad.sets, want);
    EXPECT_EQ(ad.opens, 1);
    EXPECT_EQ(queued(0x81), 1);
    // The automatic assertion is not what the modem bits report.
    int bits = -1;
    ASSERT_EQ(ucom_cdevsw.d_ioctl(dev, COM_TIOCMGET, &bits, FREAD, curlwp), 0);
    EXPECT_EQ(bits & (COM_TIOCM_DTR | COM_TIOCM_RTS), 0);
    EXPECT_NE(bits & COM_TIOCM_CD, 0);
}

TEST_F(ucom_port, HeaderOnlyTransferIsResubmittedAndPayloadFollows) {
    ad.header = 2;
    ASSERT_EQ(open(), 0);
    // Both bytes are header, so no payload is left. The read must still be queued again, or
    // reception would end at the first status packet.
    receive("\x01\x60");  // a status-only packet
    EXPECT_EQ(input(), "");
    EXPECT_EQ(queued(0x81), 1);
    // The literal is split because a and b are hex digits: written as one string they would become
    // part of the \x60 escape.
    receive(std::string("\x01\x60", 2) + "ab");
    EXPECT_EQ(input(), "ab");
    EXPECT_EQ(queued(0x81), 1);
}

TEST_F(ucom_port, DataArrivingWhileOpeningIsDiscarded) {
    // Data waiting in the model completes the first read while the open is still under way, before
    // a test could do so by hand.
    model->in_queue[0x81] = {{'j', 'u', 'n', 'k'}};
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(input(), "");
    EXPECT_EQ(queued(0x81), 1);
    receive("ok");
    EXPECT_EQ(input(), "ok");
}

TEST_F(ucom_port, BlockedInputHoldsTheBufferAndReleaseDeliversItFirst) {
    ASSERT_EQ(open(), 0);
    // The argument 1 blocks input and 0 releases it; the return value 1 means the request was
    // honoured.
    ASSERT_EQ(tp()->hw_inflow(tp(), 1), 1);
    receive("held");
    EXPECT_EQ(input(), "");
    EXPECT_EQ(queued(0x81), 0);  // no new read while the bytes wait
    ASSERT_EQ(tp()->hw_inflow(tp(), 0), 1);
    // The release only schedules the delivery; the soft interrupt hands over the held bytes and
    // queues the next read.
    host::softints_run();
    EXPECT_EQ(input(), "held");
    EXPECT_EQ(queued(0x81), 1);
}

TEST_F(ucom_port, ErrorCompletionsStopReception) {
    const struct {
        usbd_status st;
        const char* text;
        const char* seen;
    } cases[] = {
        {USBD_IOERROR, "", "\n"},
        {USBD_CANCELLED, "", ""},
        {USBD_TIMEOUT, "ucomreadcb: wonky status=", ""},
    };
    // The received x must not reach the terminal in any row; after an I/O error a newline arrives
    // in its place. An empty text matches any console output, so just the timeout row checks for a
    // message.
    for (const auto& c : cases) {
        // Each row needs a fresh open, since the error before it left no read pending.
        ASSERT_EQ(open(), 0);
        (void)host::console_take();
        receive("x", c.st);
        EXPECT_EQ(input(), c.seen) << usbd_errstr(c.st);
        EXPECT_EQ(queued(0x81), 0) << usbd_errstr(c.st);
        EXPECT_NE(host::console_take().find(c.text), std::string::npos) << usbd_errstr(c.st);
        close();
    }
}

TEST_F(ucom_port, RefusedSpeedLeavesTheTerminalSettings) {
    ASSERT_EQ(open(), 0);
    // Set after the open, so the default 9600 has already been accepted and is what the refusal
    // must leave in place.
    ad.param_error_speed = 1234;
    struct termios t = tp()->termios;
    t.out_speed = 1234;
    t.in_speed = 0;
    EXPECT_EQ(tp()->set_params(tp(), &t), EINVAL);
    EXPECT_EQ(tp()->termios.out_speed, 9600);
    // So a retry with the old settings is not mistaken for no change.
    t.out_speed = 19200;
    t.c_cflag = tp()->termios.c_cflag | CSTOPB;
    EXPECT_EQ(tp()->set_params(tp(), &t), 0);
    EXPECT_EQ(tp()->termios.out_speed, 19200);
    EXPECT_EQ(ad.params.back().first, 19200);
    // The adapter refuses only 1234, so this error comes from the layer: an input speed other than
    // 0 that differs from the output speed (300 against 19200) is not supported.
    t.in_speed = 300;
    EXPECT_EQ(tp()->set_params(tp(), &t), EINVAL);
}

TEST_F(ucom_port, HangUpOnCloseDropsDtrAndWaitsASecond) {
    ASSERT_EQ(open(), 0);
    ad.sets.clear();
    // Cleared around the close so that its wait passes as clock ticks, which are measured here,
    // and set again for the teardown.
    cold = 0;
    const int before = hardclock_ticks;
    close();
    const int waited = hardclock_ticks - before;
    cold = 1;
    const std::vector<std::pair<int, int>> want = {{UCOM_SET_DTR, 0}};
    EXPECT_EQ(ad.sets, want);
    // hz ticks make one second, the least time DTR must stay low.
    EXPECT_GE(waited, hz);
    EXPECT_EQ(ad.closes, 1);
    EXPECT_EQ(queued(0x81), 0);
}

TEST_F(ucom_port, ModemBitCommands) {
    ASSERT_EQ(open(), 0);
    // The steps run on one open port, each from the state the last one left. TIOCMSET drives both
    // lines, dropping DTR when just RTS is given; TIOCMBIS and TIOCMBIC touch the named lines, and
    // with no bits no call reaches the adapter.
    const struct {
        unsigned long cmd;
        int arg;
        std::vector<std::pair<int, int>> sets;
        int dtr_rts;  // TIOCMGET's DTR and RTS afterwards
    } steps[] = {
        {COM_TIOCMSET, COM_TIOCM_RTS, {{UCOM_SET_DTR, 0}, {UCOM_SET_RTS, 1}}, COM_TIOCM_RTS},
        {COM_TIOCMBIS, COM_TIOCM_DTR, {{UCOM_SET_DTR, 1}}, COM_TIOCM_DTR | COM_TIOCM_RTS},
        {COM_TIOCMBIC, COM_TIOCM_RTS, {{UCOM_SET_RTS, 0}}, COM_TIOCM_DTR},
        {COM_TIOCMBIS, 0, {}, COM_TIOCM_DTR},
    };
    for (const auto& s : steps) {
        ad.sets.clear();
        int arg = s.arg;
        ASSERT_EQ(ucom_cdevsw.d_ioctl(dev, s.cmd, &arg, FREAD | FWRITE, curlwp), 0);
        EXPECT_EQ(ad.sets, s.sets) << std::hex << s.cmd << " " << s.arg;
        int bits = 0;
        ASSERT_EQ(ucom_cdevsw.d_ioctl(dev, COM_TIOCMGET, &bits, FREAD, curlwp), 0);
        EXPECT_EQ(bits & (COM_TIOCM_DTR | COM_TIOCM_RTS), s.dtr_rts);
    }
    ad.sets.clear();
    ASSERT_EQ(ucom_cdevsw.d_ioctl(dev, COM_TIOCSBRK, nullptr, FREAD | FWRITE, curlwp), 0);
    ASSERT_EQ(ucom_cdevsw.d_ioctl(dev, COM_TIOCCBRK, nullptr, FREAD | FWRITE, curlwp), 0);
    const std::vector<std::pair<int, int>> brk = {{UCOM_SET_BREAK, 1}, {UCOM_SET_BREAK, 0}};
    EXPECT_EQ(ad.sets, brk);
}

TEST_F(ucom_port, SettingFlagsNeedsThePrivilegeUnderTheProductionModels) {
    kauth_test::scopes_up();
    ASSERT_EQ(suser_modcmd(MODULE_CMD_INIT, nullptr), 0);
    ASSERT_EQ(open(), 0);
    const struct {
        uid_t uid;
        int error;
    } who[] = {{kauth_test::kUser, EPERM}, {kauth_test::kRoot, 0}};
    // The ordinary user goes first: the flags are still 0 then, so reading 0 back shows that the
    // refused call stored nothing. Root's value is then read back as written.
    for (const auto& w : who) {
        kauth_test::acting_as as(w.uid);
        int flags = TIOCFLAG_CLOCAL | static_cast<int>(w.uid);
        EXPECT_EQ(ucom_cdevsw.d_ioctl(dev, COM_TIOCSFLAGS, &flags, FREAD | FWRITE, curlwp), w.error) << w.uid;
        int got = -1;
        EXPECT_EQ(ucom_cdevsw.d_ioctl(dev, COM_TIOCGFLAGS, &got, FREAD, curlwp), 0);
        EXPECT_EQ(got, w.error == 0 ? flags : 0) << w.uid;
    }
    // Closed here rather than in TearDown, so that the port is done before the privilege model is
    // removed.
    close();
    EXPECT_EQ(suser_modcmd(MODULE_CMD_FINI, nullptr), 0);
}

TEST_F(ucom_port, CarrierChangeReachesTheTerminal) {
    ASSERT_EQ(open(), 0);
    EXPECT_NE(tp()->state & TTY_CARRIER, 0u);
    ad.msr = 0;
    // Stands in for the adapter reporting a change: the layer asks a_get_status again, so ad.msr
    // has to be set first.
    ucom_status_change(static_cast<struct ucom_softc*>(device_private(child)));
    EXPECT_EQ(tp()->state & TTY_CARRIER, 0u);
}

// Carrier edges as PPS events: the status change dates each carrier edge
// against the clock and counts it on its own sequence; other status
// changes post nothing, and a first open clears the record.
TEST_F(ucom_port, CarrierEdgesArePpsEvents) {
    time_test::driven_clock clock;
    clock.set_utc(1000, 0);
    ASSERT_EQ(open(), 0);
    auto* sc = static_cast<struct ucom_softc*>(device_private(child));
    const auto ioc = [&](unsigned long cmd, void* arg) {
        return ucom_cdevsw.d_ioctl(dev, cmd, arg, FREAD | FWRITE, curlwp);
    };
    int cap = 0;
    ASSERT_EQ(ioc(PPS_IOC_GETCAP, &cap), 0);
    EXPECT_EQ(cap, PPS_CAPTUREBOTH | PPS_OFFSETASSERT | PPS_OFFSETCLEAR | PPS_TSFMT_TSPEC);
    EXPECT_EQ(ioc(PPS_IOC_CREATE, nullptr), 0);

    // The refused modes come first and the valid one last, so the GETPARAMS check below sees the
    // one setting that was accepted.
    const struct {
        int mode;
        int error;
    } params[] = {
        {PPS_CAPTUREASSERT | 0x100, EINVAL},  // echo is not a capability of the port
        {0x4000, EINVAL},
        {PPS_CAPTUREBOTH | PPS_OFFSETCLEAR | PPS_TSFMT_TSPEC, 0},
    };
    for (const auto& c : params) {
        pps_params_t p = {};
        p.api_version = PPS_API_VERS_1;
        p.mode = c.mode;
        p.clear_off_tu.tv_nsec = 250000000;
        EXPECT_EQ(ioc(PPS_IOC_SETPARAMS, &p), c.error) << std::hex << c.mode;
    }
    pps_params_t got = {};
    ASSERT_EQ(ioc(PPS_IOC_GETPARAMS, &got), 0);
    EXPECT_EQ(got.api_version, PPS_API_VERS_1);
    // PPS_OFFSETASSERT is absent, so assert times stay as captured and just the clear times are
    // shifted by 0.25 s.
    EXPECT_EQ(got.mode, PPS_CAPTUREBOTH | PPS_OFFSETCLEAR | PPS_TSFMT_TSPEC);
    // Binding to the clock discipline is no request of the port.
    int bind = PPS_CAPTUREASSERT;
    EXPECT_EQ(ioc(PPS_IOC_KCBIND, &bind), EPASSTHROUGH);

    // Each step: the status the adapter reports, the time before it, and
    // the record fetched afterwards (timestamps in ns, 0 where no edge
    // dated one; clear ones with the 0.25 s offset).
    const struct {
        uint8_t msr;
        uint32_t us;
        uint32_t assert_seq, clear_seq;
        int64_t assert_ns, clear_ns;
    } steps[] = {
        {0, 1000000, 0, 0, 0, 0},                                  // the first edge only starts the series
        {UMSR_DCD, 1000000, 1, 0, 1002000000000, 0},               // assert
        {UMSR_DCD | UMSR_CTS, 500000, 1, 0, 1002000000000, 0},     // no carrier change: no event
        {UMSR_CTS, 500000, 1, 1, 1002000000000, 1003250000000},    // clear
        {UMSR_DSR, 1000000, 1, 1, 1002000000000, 1003250000000},
        {UMSR_DCD | UMSR_DSR, 1000000, 2, 1, 1005000000000, 1003250000000},
    };
    const auto ns = [](const struct timespec& ts) { return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec; };
    // The clock starts at 1000 s and advances before each status change, so the steps fall at
    // 1001, 1002, 1002.5, 1003, 1004 and 1005 s. The carrier drops at 1003 s, which the clear
    // offset turns into 1003.25 s. The second assert, at 1005 s, replaces the first time and
    // leaves the clear time alone.
    for (size_t i = 0; i < std::size(steps); i++) {
        const auto& st = steps[i];
        clock.advance(st.us);
        ad.msr = st.msr;
        ucom_status_change(sc);
        pps_info_t info;
        // Filled with ones so that a field the fetch leaves unwritten fails its check instead of
        // passing as zero.
        memset(&info, 0xff, sizeof info);
        ASSERT_EQ(ioc(PPS_IOC_FETCH, &info), 0);
        EXPECT_EQ(info.assert_sequence, st.assert_seq) << "step " << i;
        EXPECT_EQ(info.clear_sequence, st.clear_seq) << "step " << i;
        // The conversion from the counter's fraction may lose a nanosecond.
        EXPECT_NEAR(ns(info.assert_tu), st.assert_ns, 2) << "step " << i;
        EXPECT_NEAR(ns(info.clear_tu), st.clear_ns, 2) << "step " << i;
        EXPECT_EQ(info.current_mode, PPS_CAPTUREBOTH | PPS_OFFSETCLEAR | PPS_TSFMT_TSPEC);
    }
    EXPECT_EQ(ioc(PPS_IOC_DESTROY, nullptr), 0);

    // A new first open starts from a clear record and no mode.
    close();
    ASSERT_EQ(open(), 0);
    pps_info_t info;
    memset(&info, 0xff, sizeof info);
    ASSERT_EQ(ioc(PPS_IOC_FETCH, &info), 0);
    EXPECT_EQ(info.assert_sequence, 0u);
    EXPECT_EQ(info.clear_sequence, 0u);
    // The mode set before the close is gone too, so a new user has to set the parameters again
    // before edges are captured.
    EXPECT_EQ(info.current_mode, 0);
    close();
}

}  // namespace
