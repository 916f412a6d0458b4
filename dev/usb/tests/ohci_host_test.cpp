// The OHCI driver with the USB core over the emulator's controller and
// device models: bring-up, the interrupt tree, the emulated root hub,
// descriptor chains, transfers, aborts, time-outs and the done queue.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "dev/usb/tests/ohci_model_harness.h"
#include "dev/usb/tests/usb_held_task.h"
#include "tests/host/host_autoconf.h"

namespace {

using ohcitest::ohci_harness;

// The root hub enumerates first and takes address 1, as "addr 1" in its attach message shows. What
// is plugged in behind it follows from 2, which is why the tests below look for device(2).
constexpr int kRootAddr = 1;

// Values come in host order; USETW stores them as the little-endian byte pairs of a USB setup
// packet.
usb_device_request_t request(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t len) {
    usb_device_request_t r;
    r.bmRequestType = type;
    r.bRequest = req;
    USETW(r.wValue, value);
    USETW(r.wIndex, index);
    USETW(r.wLength, len);
    return r;
}

// ---- Bring-up.

struct init_case {
    const char* hc;
    // The driver's own result of bring-up, which may be an error even though the harness started.
    usbd_status status;
    // Text the console must hold after bring-up.
    const char* shows;
    // Text the console must not hold, or nullptr when the case rules nothing out.
    const char* hides;
};

class ohci_init : public ohci_harness, public ::testing::WithParamInterface<init_case> {};

TEST_P(ohci_init, RevisionFirmwareAndReset) {
    const init_case& c = GetParam();
    usbd_status st;
    // Two results come back: the bool tells whether the harness could set the case up, and st
    // tells what the driver made of it. The refused revision and the stuck reset need true here
    // together with an error in st.
    ASSERT_TRUE(start(c.hc, {}, &st));
    EXPECT_EQ(st, c.status);
    const std::string out = console();
    EXPECT_NE(out.find(c.shows), std::string::npos) << out;
    if (c.hides != nullptr) {
        EXPECT_EQ(out.find(c.hides), std::string::npos) << out;
    }
    if (st == USBD_NORMAL_COMPLETION) {
        // One comparison checks two things: the functional state is operational, and the interrupt
        // routing bit is clear, so interrupts go to the host driver and not to SMM.
        EXPECT_EQ(reg(OHCI_CONTROL) & (OHCI_HCFS_MASK | OHCI_IR), OHCI_HCFS_OPERATIONAL);
        EXPECT_EQ(sc.sc_bus.ub_revision, USBREV_1_0);
    }
}

// The low byte of the revision register decides: 0x11 reads as 1.1 and is refused, while 0x110
// still has 0x10 there, which is 1.0, with the legacy bit above it. A takeover from SMM that works
// prints nothing about SMM; a deaf one is reported, and bring-up still succeeds after a reset.
INSTANTIATE_TEST_SUITE_P(
    cases, ohci_init,
    ::testing::Values(init_case{"ohci", USBD_NORMAL_COMPLETION, "tusb0: OHCI version 1.0\n", "SMM"},
                      init_case{"ohci,rev=0x11", USBD_INVAL, "tusb0: unsupported OHCI revision\n", nullptr},
                      init_case{"ohci,rev=0x110", USBD_NORMAL_COMPLETION, "OHCI version 1.0, legacy support\n",
                                nullptr},
                      init_case{"ohci,smm=ok", USBD_NORMAL_COMPLETION, "OHCI version 1.0\n", "SMM"},
                      init_case{"ohci,smm=deaf", USBD_NORMAL_COMPLETION, "tusb0: SMM does not respond, resetting\n",
                                nullptr},
                      init_case{"ohci,reset-stuck", USBD_IOERROR, "tusb0: reset timeout\n", nullptr}));

TEST_F(ohci_harness, FrameIntervalFromTheControllersOwn) {
    usbd_status st;
    ASSERT_TRUE(start("ohci", {}, &st));
    ASSERT_EQ(st, USBD_NORMAL_COMPLETION);
    const uint32_t fm = reg(OHCI_FM_INTERVAL);
    // A frame of 1 ms has 12000 bit times at 12 Mbit/s, and the field holds one less.
    EXPECT_EQ(fm & 0x3fff, 11999u);
    // The largest packet is the interval less 210 bit times of overhead, times 6/7: (11999 - 210)
    // * 6 / 7 = 10104 in whole numbers.
    EXPECT_EQ((fm >> 16) & 0x7fff, 10104u) << "largest data packet";
    EXPECT_EQ(fm & OHCI_FIT, OHCI_FIT) << "the toggle inverted";
    // Periodic work starts once nine tenths of the frame are left to count down: 11999 * 9 / 10 =
    // 10799.
    EXPECT_EQ(reg(OHCI_PERIODIC_START), 10799u);
    EXPECT_EQ(sc.sc_noport, 2);
}

TEST_F(ohci_harness, InterruptTreeLeavesInBitReversedSlots) {
    usbd_status st;
    ASSERT_TRUE(start("ohci", {}, &st));
    ASSERT_EQ(st, USBD_NORMAL_COMPLETION);
    for (unsigned i = 0; i < OHCI_NO_INTRS; i++) {
        unsigned r = 0;
        // Reverses the five bits of the leaf number: leaf 1 goes to slot 16, leaf 3 (00011) to
        // slot 24 (11000). Leaves 0 and 1 share the parent ED 15 and so sit in slots 0 and 16,
        // which makes the controller reach that parent evenly, once in 16 frames. In plain order
        // it would be reached in two frames running and then not for 30.
        for (unsigned b = 0; b < 5; b++)
            if (i & (1u << b)) r |= 1u << (4 - b);
        EXPECT_EQ(sc.sc_hcca->hcca_interrupt_table[r], sc.sc_eds[OHCI_NO_INTRS - 1 + i]->physaddr) << i;
    }
    // ED 0 is the root that each slot's chain ends in, so the isochronous list behind it is
    // reached in each frame.
    EXPECT_EQ(sc.sc_eds[0]->ed.ed_nexted, sc.sc_isoc_head->physaddr);
    for (int i = 1; i < OHCI_NO_EDS; i++) {
        // The tree lies in an array like a heap: EDs 1 and 2 link to 0, EDs 3 and 4 to 1, and the
        // leaves 31 to 62 to EDs 15 to 30.
        EXPECT_EQ(sc.sc_eds[i]->ed.ed_nexted, sc.sc_eds[(i - 1) / 2]->physaddr) << i;
        // The tree's own EDs are mere junctions without transfers, so the controller must follow
        // their links and do nothing else with them.
        EXPECT_NE(sc.sc_eds[i]->ed.ed_flags & OHCI_ED_SKIP, 0u);
    }
    // The asked interval is rounded down to a power of two, so that a device is polled at least as
    // often as it wants, and is capped at the table's 32 slots: 10 gives 8, 255 gives 32.
    EXPECT_EQ(ohci_intr_npoll(10), 8);
    EXPECT_EQ(ohci_intr_npoll(1), 1);
    EXPECT_EQ(ohci_intr_npoll(255), 32);
    EXPECT_EQ(ohci_intr_npoll(0), 0);
}

TEST_F(ohci_harness, SuperIoPartHasNoOverCurrentProtectionAndNoPowerOnWait) {
    // Set ahead of start(), because bring-up is what acts on the flag.
    sc.sc_flags = OHCIF_SUPERIO;
    usbd_status st;
    ASSERT_TRUE(start("ohci,vendor=0x100b,product=0x0012", {}, &st));
    ASSERT_EQ(st, USBD_NORMAL_COMPLETION);
    const uint32_t a = reg(OHCI_RH_DESCRIPTOR_A);
    EXPECT_NE(a & OHCI_NOCP, 0u);
    // With NPS clear the ports' power is switched, so the driver cannot take them as powered from
    // the start.
    EXPECT_EQ(a & OHCI_NPS, 0u);
    EXPECT_EQ(OHCI_GET_POTPGT(a), 0u);
}

// ---- The emulated root hub.

TEST_F(ohci_harness, RootHubRequests) {
    usbd_status st;
    ASSERT_TRUE(start("ohci,ports=3", {}, &st));
    ASSERT_EQ(st, USBD_NORMAL_COMPLETION);
    ASSERT_TRUE(attach_root());
    const std::string out = console();
    EXPECT_NE(out.find("uhub0 at tusb0: Acme OHCI root hub, class 9/0, rev 1.00/1.00, addr 1"), std::string::npos)
        << out;
    struct usbd_device* rh = device(kRootAddr);
    ASSERT_NE(rh, nullptr);
    // A configuration descriptor set here is 25 bytes: 9 for the configuration, 9 for the
    // interface and 7 for the endpoint. A read of 9 is cut to 9, yet byte 2, the low byte of the
    // total length, still says 25. Byte 22 is the low byte of the endpoint's packet size, at 18 +
    // 4.
    const struct {
        usb_device_request_t req;
        // The refused rows each step over one bound: descriptor index 1 where there is just index
        // 0, address 128 when 127 is the highest, configuration 2, and port 4 on a hub started
        // with three. The rest are requests the emulated hub does not take, such as setting a
        // change bit.
        usbd_status status;
        // Checked for completed requests. An unknown string completes with 0 bytes and is no
        // error, while string 2 has 28: two header bytes and 13 UTF-16 characters of "OHCI root
        // hub". The hub descriptor has 10 bytes, with its port count in byte 2.
        int actlen;
        int byte, value;  // buf[byte] == value when byte >= 0
    } cases[] = {
        {request(UT_READ_DEVICE, UR_GET_DESCRIPTOR, UDESC_CONFIG << 8, 0, 9), USBD_NORMAL_COMPLETION, 9, 2, 25},
        {request(UT_READ_DEVICE, UR_GET_DESCRIPTOR, UDESC_CONFIG << 8, 0, 255), USBD_NORMAL_COMPLETION, 25, 22, 8},
        {request(UT_READ_DEVICE, UR_GET_DESCRIPTOR, UDESC_DEVICE << 8, 0, 18), USBD_NORMAL_COMPLETION, 18, 8, 0xb9},
        {request(UT_READ_DEVICE, UR_GET_DESCRIPTOR, UDESC_DEVICE << 8 | 1, 0, 18), USBD_IOERROR, 0, -1, 0},
        {request(UT_READ_DEVICE, UR_GET_DESCRIPTOR, UDESC_STRING << 8 | 3, 0x409, 255), USBD_NORMAL_COMPLETION, 0,
         -1, 0},
        {request(UT_READ_DEVICE, UR_GET_DESCRIPTOR, UDESC_STRING << 8 | 2, 0x409, 255), USBD_NORMAL_COMPLETION,
         28, 0, 28},
        {request(UT_READ_DEVICE, UR_GET_DESCRIPTOR, 7 << 8, 0, 255), USBD_IOERROR, 0, -1, 0},
        {request(UT_WRITE_DEVICE, UR_SET_ADDRESS, 128, 0, 0), USBD_IOERROR, 0, -1, 0},
        {request(UT_WRITE_DEVICE, UR_SET_CONFIG, 2, 0, 0), USBD_IOERROR, 0, -1, 0},
        {request(UT_READ_CLASS_DEVICE, UR_GET_DESCRIPTOR, UDESC_HUB << 8, 0, 255), USBD_NORMAL_COMPLETION, 10, 2, 3},
        {request(UT_READ_CLASS_DEVICE, UR_GET_DESCRIPTOR, UDESC_HUB << 8, 0, 255), USBD_NORMAL_COMPLETION, 10, 0,
         10},
        {request(UT_READ_CLASS_DEVICE, UR_GET_STATUS, 0, 0, 2), USBD_IOERROR, 0, -1, 0},
        {request(UT_READ_CLASS_OTHER, UR_GET_STATUS, 0, 4, 4), USBD_IOERROR, 0, -1, 0},
        {request(UT_WRITE_CLASS_OTHER, UR_SET_FEATURE, UHF_C_PORT_RESET, 1, 0), USBD_IOERROR, 0, -1, 0},
        {request(UT_WRITE_CLASS_OTHER, UR_CLEAR_FEATURE, UHF_PORT_RESET, 1, 0), USBD_IOERROR, 0, -1, 0},
        {request(UT_WRITE_DEVICE, UR_SET_FEATURE, 1, 0, 0), USBD_IOERROR, 0, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << (int)c.req.bmRequestType << " request " << (int)c.req.bRequest
                                        << " value " << UGETW(c.req.wValue));
        uint8_t buf[256];
        // No row expects 0xee, so a byte the hub left unwritten cannot pass for the right value.
        memset(buf, 0xee, sizeof buf);
        int actlen = -1;
        // The table is const and the call takes a pointer to a request it may write to, so each
        // row works on a copy.
        usb_device_request_t req = c.req;
        // Several rows ask for 255 bytes of a much shorter descriptor; without the short-ok flag
        // such a read would count as an error.
        EXPECT_EQ(usbd_do_request_flags(rh, &req, buf, USBD_SHORT_XFER_OK, &actlen, USBD_DEFAULT_TIMEOUT), c.status);
        if (c.status != USBD_NORMAL_COMPLETION) continue;
        EXPECT_EQ(actlen, c.actlen);
        if (c.byte >= 0) {
            EXPECT_EQ(buf[c.byte], c.value);
        }
    }
}

TEST_F(ohci_harness, StuckRootPortResetStillSucceeds) {
    usbd_status st;
    // A reset of an empty port is no reset: both ports have a device.
    ASSERT_TRUE(start("ohci,ports=2,port-reset-stuck=1", {"test,at=1", "test,at=2"}, &st));
    ASSERT_EQ(st, USBD_NORMAL_COMPLETION);
    ASSERT_TRUE(attach_root(false));
    // Both ports are switched on by hand and the model runs 20 ms before the first reset, so that
    // the devices are there when it is asked for.
    usb_device_request_t power = request(UT_WRITE_CLASS_OTHER, UR_SET_FEATURE, UHF_PORT_POWER, 1, 0);
    struct usbd_device* rh = device(kRootAddr);
    ASSERT_EQ(usbd_do_request(rh, &power, nullptr), USBD_NORMAL_COMPLETION);
    // The same request serves the second port; just the port number in wIndex changes.
    USETW(power.wIndex, 2);
    ASSERT_EQ(usbd_do_request(rh, &power, nullptr), USBD_NORMAL_COMPLETION);
    run_ms(20);
    const uint64_t t0 = ohci_model_now_us(model);
    usb_device_request_t req = request(UT_WRITE_CLASS_OTHER, UR_SET_FEATURE, UHF_PORT_RESET, 1, 0);
    // The request reports success though the reset never ends. The caller can tell from the port
    // status, where the reset bit is still set.
    EXPECT_EQ(usbd_do_request(rh, &req, nullptr), USBD_NORMAL_COMPLETION);
    // Model time is in microseconds: five looks of 250 ms make 1250000.
    EXPECT_GE(ohci_model_now_us(model) - t0, 5u * 250 * 1000) << "five looks, 250 ms apart";
    EXPECT_NE(reg(OHCI_RH_PORT_STATUS(1)) & OHCI_PORT_RESET_BIT, 0u);
    req = request(UT_WRITE_CLASS_OTHER, UR_SET_FEATURE, UHF_PORT_RESET, 2, 0);
    const uint64_t t1 = ohci_model_now_us(model);
    EXPECT_EQ(usbd_do_request(rh, &req, nullptr), USBD_NORMAL_COMPLETION);
    // Less than two looks' worth of time has gone by, so the driver found the bit clear at its
    // first look.
    EXPECT_LT(ohci_model_now_us(model) - t1, 2u * 250 * 1000) << "a reset that ends is looked at once";
}

TEST_F(ohci_harness, RootPortChangeReachesTheHubDriverAndMasksItself) {
    usbd_status st;
    // The device shows up 3 s into model time, after the root hub has been attached and explored
    // with both ports empty.
    ASSERT_TRUE(start("ohci", {"test,at=2,plug-ms=3000"}, &st));
    ASSERT_EQ(st, USBD_NORMAL_COMPLETION);
    ASSERT_TRUE(attach_root());
    EXPECT_EQ(device(2), nullptr) << "nothing plugged yet";
    ASSERT_NE(sc.sc_intrxfer, nullptr) << "the hub driver's status-change transfer waits";
    mutex_enter(&sc.sc_bus.ub_lock[0]);
    // Bring-up may have asked for exploring already. With the flag cleared under its lock, the 1
    // seen later can come from nothing but the plugged device.
    sc.sc_bus.ub_needsexplore = 0;
    mutex_exit(&sc.sc_bus.ub_lock[0]);
    while (ohci_model_now_us(model) < 3100000) run_ms(50);
    // The change bitmap went to the hub driver, which asks for exploring;
    // the interrupt stays masked until the change is cleared or a second passed.
    EXPECT_EQ(sc.sc_bus.ub_needsexplore, 1);
    EXPECT_EQ(sc.sc_eintrs & OHCI_RHSC, 0u);
    EXPECT_NE(sc.sc_intrxfer, nullptr) << "the repeating transfer stays pending";
    explore();
    ASSERT_NE(device(2), nullptr);
    EXPECT_NE(console().find("uhub0 port 2 not configured"), std::string::npos);
    // A change seen meanwhile masked it again; a second later it is back.
    run_ms(1100);
    // Both masks must have the bit back: the driver's own record of wanted interrupts and the
    // controller's enable register.
    EXPECT_NE(sc.sc_eintrs & OHCI_RHSC, 0u);
    EXPECT_NE(reg(OHCI_INTERRUPT_ENABLE) & OHCI_RHSC, 0u);
}

TEST_F(ohci_harness, HubAndDeviceBehindTheRootHub) {
    usbd_status st;
    // "1.2" is port 2 of the hub on root port 1, so the test device cannot be found until that hub
    // is configured itself. Hence the second round of exploring below, and address 3 after the
    // hub's 2.
    ASSERT_TRUE(start("ohci", {"hub,at=1,ports=4", "test,at=1.2"}, &st));
    ASSERT_EQ(st, USBD_NORMAL_COMPLETION);
    ASSERT_TRUE(attach_root());
    // The new hub's ports are looked at once its change interrupt came.
    run_ms(300);
    explore();
    const std::string out = console();
    EXPECT_NE(out.find("uhub1 at uhub0 port 1: Sorvik Emulated USB hub, class 9/0, rev 1.10/1.00, addr 2"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Sorvik USB test device, class 0/0, rev 1.10/1.00, addr 3, uhub1 port 2 not configured"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
}

// ---- Transfers on the test device (root port 1, address 2).

class ohci_xfer : public ohci_harness {
protected:
    // Leaves each test with a configured test device in d, its first interface in iface and one
    // transfer record in xfer. The controller and device texts come from virtual methods, so a
    // derived fixture can change them before the controller starts.
    void SetUp() override {
        ohci_harness::SetUp();
        usbd_status st;
        ASSERT_TRUE(start(dev_text(), {std::string("test,at=1") + dev_opts()}, &st));
        ASSERT_EQ(st, USBD_NORMAL_COMPLETION);
        ASSERT_TRUE(attach_root());
        d = device(2);
        ASSERT_NE(d, nullptr);
        (void)console();
        // The endpoints can be opened just in configuration 1, so it is set here if enumeration
        // left the device in another state.
        if (d->ud_config != 1) {
            ASSERT_EQ(usbd_set_config_no(d, 1, 1), USBD_NORMAL_COMPLETION);
        }
        ASSERT_EQ(usbd_device2interface_handle(d, 0, &iface), USBD_NORMAL_COMPLETION);
        // One record for the whole test. A test that needs two transfers at a time allocates the
        // second itself and frees it.
        xfer = usbd_alloc_xfer(d);
        ASSERT_NE(xfer, nullptr);
    }
    // The order matters: transfers still waiting are aborted before their pipe closes, the pipes
    // are gone before the transfer record they may refer to is freed, and the harness takes the
    // controller down last.
    void TearDown() override {
        for (struct usbd_pipe* p : pipes) {
            usbd_abort_pipe(p);
            EXPECT_EQ(usbd_close_pipe(p), USBD_NORMAL_COMPLETION);
        }
        // Null when set-up stopped early or when a test freed the record itself.
        if (xfer != nullptr) usbd_free_xfer(xfer);
        ohci_harness::TearDown();
    }
    virtual const char* dev_text() { return "ohci"; }
    virtual const char* dev_opts() { return ""; }
    // Bit 7 of the address is the direction: 0x01 is endpoint 1 OUT, 0x82 endpoint 2 IN. A pipe
    // opened here belongs to the fixture, and TearDown closes it. On failure the test is marked
    // failed and nullptr comes back.
    struct usbd_pipe* open(usbd_interface_handle i, int addr) {
        struct usbd_pipe* p = nullptr;
        EXPECT_EQ(usbd_open_pipe(i, (uint8_t)addr, 0, &p), USBD_NORMAL_COMPLETION);
        if (p != nullptr) pipes.push_back(p);
        return p;
    }
    // Returns once the transfer has ended, with its final status. It runs on the fixture's record,
    // so callers read the byte count from xfer->ux_actlen before the next call, and must not call
    // it while that record is still in use.
    usbd_status sync(struct usbd_pipe* p, void* buf, uint32_t len, uint16_t flags, uint32_t timeout = 5000) {
        usbd_setup_xfer(xfer, p, nullptr, buf, len, flags | USBD_SYNCHRONOUS, timeout, nullptr);
        return usbd_transfer(xfer);
    }
    // Read under sc_lock, which also guards the free list. Tests compare it before and after a
    // transfer to see whether TDs were lost or freed twice.
    unsigned free_tds() {
        mutex_enter(&sc.sc_lock);
        const unsigned n = sc.sc_nfreetds;
        mutex_exit(&sc.sc_lock);
        return n;
    }
    // Runs until the transfer is done (at most ms).
    void wait_done(struct usbd_xfer* x, unsigned ms = 2000) {
        // Each step lets the model run 10 ms. Running out of time is no failure here, so the
        // caller has to check ux_done or the status.
        for (unsigned t = 0; t < ms && !x->ux_done; t += 10) run_ms(10);
    }

    struct usbd_device* d = nullptr;
    usbd_interface_handle iface = nullptr;
    struct usbd_xfer* xfer = nullptr;
    // Filled by open() and emptied of its pipes by TearDown.
    std::vector<struct usbd_pipe*> pipes;
};

TEST_F(ohci_xfer, BulkLoopbackOfSeededBuffers) {
    struct usbd_pipe* out = open(iface, 0x01);
    struct usbd_pipe* in = open(iface, 0x82);
    // The lengths lie around the 64-byte packet (63, 64, 65), at one whole page, and at 10000,
    // which is more than the two pages one TD can cover and so needs a chain.
    for (uint32_t len : {1u, 63u, 64u, 65u, 4096u, 10000u}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> data(len), back(len + 64, 0xee);
        // The length is part of the pattern, so bytes left from an earlier round do not match: the
        // first byte is 64 in one round and 65 in the next.
        for (uint32_t i = 0; i < len; i++) data[i] = (uint8_t)(i * 7 + len);
        ASSERT_EQ(sync(out, data.data(), len, 0), USBD_NORMAL_COMPLETION);
        EXPECT_EQ(xfer->ux_actlen, len);
        uint32_t got = 0;
        // Packet by packet it comes back; a short packet ends each read.
        while (got < len) {
            ASSERT_EQ(sync(in, back.data() + got, len - got, USBD_SHORT_XFER_OK), USBD_NORMAL_COMPLETION);
            // Without this a read that completes with no bytes would keep the loop going for ever.
            ASSERT_GT(xfer->ux_actlen, 0u);
            got += xfer->ux_actlen;
        }
        EXPECT_EQ(got, len);
        EXPECT_EQ(0, memcmp(back.data(), data.data(), len));
    }
}

TEST_F(ohci_xfer, SuspendStopsTheFramesAndResumeBringsTheBusBack) {
    // The power hooks find the controller through the device's private
    // record, as the PCI front end's softc gives it.
    struct device pm = *dev;
    pm.dv_private = &sc;
    // Kept for comparison after the resume, which has to bring back the same set of interrupts.
    const uint32_t enabled = reg(OHCI_INTERRUPT_ENABLE);
    EXPECT_TRUE(ohci_suspend(&pm, nullptr));
    EXPECT_EQ(reg(OHCI_CONTROL) & OHCI_HCFS_MASK, OHCI_HCFS_SUSPEND);
    // Register 0x3c is the frame counter, which goes on by one each millisecond while the
    // controller is operational.
    const uint32_t frame = reg(0x3c);
    run_ms(50);
    EXPECT_EQ(reg(0x3c), frame) << "no frames while suspended";
    EXPECT_EQ(sc.sc_bus.ub_usepolling, 0) << "the polling count is back";
    EXPECT_TRUE(ohci_resume(&pm, nullptr));
    EXPECT_EQ(reg(OHCI_CONTROL) & OHCI_HCFS_MASK, OHCI_HCFS_OPERATIONAL);
    EXPECT_EQ(reg(OHCI_INTERRUPT_ENABLE), enabled);
    EXPECT_EQ(sc.sc_control, 0u) << "the saved values are forgotten";
    // The device was not enumerated again, so a transfer that completes shows that its address,
    // its configuration and the driver's lists outlived the suspend.
    struct usbd_pipe* out = open(iface, 0x01);
    uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(sync(out, b, sizeof b, 0), USBD_NORMAL_COMPLETION);
}

TEST_F(ohci_xfer, ShortPacketWithoutRoundingIsAnErrorWithItsCount) {
    // Without short-ok the TD has no buffer rounding: the controller ends
    // it with data underrun, and the bytes that came are counted.
    struct usbd_pipe* out = open(iface, 0x01);
    struct usbd_pipe* in = open(iface, 0x82);
    uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, back[64];
    ASSERT_EQ(sync(out, data, sizeof data, 0), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(sync(in, back, sizeof back, 0), USBD_IOERROR);
    EXPECT_EQ(xfer->ux_actlen, 10u);
    // The bytes reach the caller's buffer even though the status is an error.
    EXPECT_EQ(0, memcmp(back, data, 10));
}

// A read that may be short ends at the device's short packet with the
// bytes that came, in whichever of the transfer's TDs it falls (the first
// TD of a 12288-byte read holds 8192); the endpoint's toggle goes on, so
// the next read works.
TEST_F(ohci_xfer, ShortPacketInAnyTdEndsTheReadWithWhatCame) {
    struct usbd_pipe* out = open(iface, 0x01);
    struct usbd_pipe* in = open(iface, 0x82);
    struct Case {
        // Bytes the loopback holds before the read, and the length of the read. Asked is the
        // larger one in each case, so each read ends short.
        uint32_t waiting, asked;
    };
    // With 8192 bytes in the first TD, 100 and 5000 end inside it, and 8200 ends 8 bytes into the
    // second. 9000 of 20000 ends in the middle one of three TDs, and 9000 of 10000 in the last of
    // two.
    for (const Case c : {Case{100, 12288}, Case{5000, 12288}, Case{8200, 12288}, Case{9000, 20000}, Case{9000, 10000}}) {
        SCOPED_TRACE(testing::Message() << c.waiting << " of " << c.asked);
        std::vector<uint8_t> data(c.waiting), back(c.asked, 0xee);
        for (uint32_t i = 0; i < c.waiting; i++) data[i] = (uint8_t)(i * 5 + c.waiting);
        ASSERT_EQ(sync(out, data.data(), c.waiting, 0), USBD_NORMAL_COMPLETION);
        // Counted once the write is over, so the comparison below covers the read's own TDs.
        const unsigned tds = free_tds();
        ASSERT_EQ(sync(in, back.data(), c.asked, USBD_SHORT_XFER_OK, 2000), USBD_NORMAL_COMPLETION);
        EXPECT_EQ(xfer->ux_actlen, c.waiting);
        EXPECT_EQ(0, memcmp(back.data(), data.data(), c.waiting));
        // The byte after the data is untouched. The index is inside the buffer because asked is
        // larger than waiting.
        EXPECT_EQ(back[c.waiting], 0xee);
        EXPECT_GE(free_tds(), tds) << "the rest of the transfer's TDs are back";
        // A second round trip on the same pipes. Had the read left a wrong toggle behind, the next
        // packet would be taken for a repeat and dropped, and this read would time out.
        uint8_t again[3] = {7, 8, 9}, got[64] = {};
        ASSERT_EQ(sync(out, again, sizeof again, 0), USBD_NORMAL_COMPLETION);
        ASSERT_EQ(sync(in, got, sizeof got, USBD_SHORT_XFER_OK, 2000), USBD_NORMAL_COMPLETION);
        EXPECT_EQ(xfer->ux_actlen, 3u);
        EXPECT_EQ(0, memcmp(got, again, 3));
    }
}

TEST_F(ohci_xfer, TwoPageRuleSplitsAtTheSecondPageEnd) {
    struct usbd_pipe* out = open(iface, 0x01);
    ASSERT_NE(usbd_alloc_buffer(xfer, 3 * 4096), nullptr);
    // The transfer starts 0x100 into a page.
    xfer->ux_dmabuf.offs += 0x100;
    ASSERT_EQ(DMAADDR(&xfer->ux_dmabuf, 0) & 0xfff, 0x100u);
    memset(KERNADDR(&xfer->ux_dmabuf, 0), 0x5a, 10000);
    // The data is already in the DMA buffer, so there is no caller's buffer and USBD_NO_COPY keeps
    // the core from copying one.
    usbd_setup_xfer(xfer, out, nullptr, nullptr, 10000, USBD_NO_COPY, 5000, nullptr);
    ASSERT_EQ(usbd_transfer(xfer), USBD_IN_PROGRESS);
    // ux_hcpriv is the first TD of the transfer while it runs.
    auto* td = static_cast<ohci_soft_td_t*>(xfer->ux_hcpriv);
    ASSERT_NE(td, nullptr);
    // A TD may touch two pages, so this one can reach 8192 - 256 = 7936 bytes, which is 124
    // packets of 64 with nothing to trim. The second TD takes the remaining 10000 - 7936 = 2064.
    EXPECT_EQ(td->len, 7936u) << "8192 - 0x100, whole 64-byte packets";
    ASSERT_NE(td->nexttd, nullptr);
    EXPECT_EQ(td->nexttd->len, 2064u);
    EXPECT_EQ(td->nexttd->nexttd->xfer, nullptr) << "then the idle tail";
    // td_be is the address of the last byte, not the one after it, hence the + 1. The check comes
    // before wait_done() lets the model run, because the controller moves td_cbp on as it sends.
    EXPECT_EQ(td->td.td_be - td->td.td_cbp + 1, 7936u);
    wait_done(xfer);
    EXPECT_EQ(xfer->ux_status, USBD_NORMAL_COMPLETION);
    EXPECT_EQ(xfer->ux_actlen, 10000u);
    // The shift is taken back before TearDown frees the record, so that the buffer is released at
    // the place it was allocated.
    xfer->ux_dmabuf.offs -= 0x100;
}

TEST_F(ohci_xfer, ForceShortOutEndsWithAZeroLengthPacket) {
    struct usbd_pipe* out = open(iface, 0x01);
    std::vector<uint8_t> data(512, 0x11);
    // 512 bytes are eight full packets, from which the receiver cannot tell that the transfer is
    // over; the flag asks for an empty packet after them.
    usbd_setup_xfer(xfer, out, nullptr, data.data(), 512, USBD_FORCE_SHORT_XFER, 5000, nullptr);
    ASSERT_EQ(usbd_transfer(xfer), USBD_IN_PROGRESS);
    auto* td = static_cast<ohci_soft_td_t*>(xfer->ux_hcpriv);
    EXPECT_EQ(td->len, 512u);
    ASSERT_NE(td->nexttd, nullptr);
    EXPECT_EQ(td->nexttd->len, 0u);
    EXPECT_EQ(td->nexttd->td.td_cbp, 0u) << "a zero-length packet";
    EXPECT_EQ(td->nexttd->xfer, xfer);
    // The flag must sit on the last TD. On the data TD it would complete the transfer with the
    // empty packet still to be sent.
    EXPECT_NE(td->nexttd->flags & OHCI_CALL_DONE, 0) << "it ends the transfer";
    EXPECT_EQ(td->nexttd->nexttd->xfer, nullptr);
    wait_done(xfer);
    EXPECT_EQ(xfer->ux_status, USBD_NORMAL_COMPLETION);
    EXPECT_EQ(xfer->ux_actlen, 512u);
    // 511 bytes end short by themselves: no extra packet.
    usbd_setup_xfer(xfer, out, nullptr, data.data(), 511, USBD_FORCE_SHORT_XFER, 5000, nullptr);
    ASSERT_EQ(usbd_transfer(xfer), USBD_IN_PROGRESS);
    td = static_cast<ohci_soft_td_t*>(xfer->ux_hcpriv);
    // 511 bytes are seven full packets and one of 63, so the idle tail follows the data TD
    // directly.
    EXPECT_EQ(td->nexttd->xfer, nullptr);
    wait_done(xfer);
    EXPECT_EQ(xfer->ux_status, USBD_NORMAL_COMPLETION);
}

TEST_F(ohci_xfer, ControlWithoutDataIsSetupThenIn) {
    // Empty the loopback (vendor request 3, no data stage).
    usb_device_request_t req = request(UT_WRITE_VENDOR_DEVICE, 0x03, 0, 0, 0);
    usbd_setup_default_xfer(xfer, d, nullptr, 5000, &req, nullptr, 0, 0, nullptr);
    ASSERT_EQ(usbd_transfer(xfer), USBD_IN_PROGRESS);
    auto* setup = static_cast<ohci_soft_td_t*>(xfer->ux_hcpriv);
    ASSERT_NE(setup, nullptr);
    EXPECT_EQ(setup->td.td_flags & OHCI_TD_DP_MASK, OHCI_TD_SETUP);
    // A control transfer sets its toggles in the TDs themselves: SETUP goes out as DATA0, and the
    // status stage is DATA1 whatever went before.
    EXPECT_EQ(setup->td.td_flags & OHCI_TD_TOGGLE_MASK, OHCI_TD_TOGGLE_0);
    ohci_soft_td_t* status = setup->nexttd;
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->td.td_flags & OHCI_TD_DP_MASK, OHCI_TD_IN);
    EXPECT_EQ(status->td.td_flags & OHCI_TD_TOGGLE_MASK, OHCI_TD_TOGGLE_1);
    EXPECT_NE(status->flags & OHCI_CALL_DONE, 0);
    EXPECT_EQ(status->nexttd->xfer, nullptr);
    wait_done(xfer);
    EXPECT_EQ(xfer->ux_status, USBD_NORMAL_COMPLETION);
    // With an IN data stage the status stage is OUT, the data DATA1.
    uint8_t buf[40];
    req = request(UT_READ_VENDOR_DEVICE, 0x04, 0, 0, sizeof buf);
    usbd_setup_default_xfer(xfer, d, nullptr, 5000, &req, buf, sizeof buf, 0, nullptr);
    ASSERT_EQ(usbd_transfer(xfer), USBD_IN_PROGRESS);
    setup = static_cast<ohci_soft_td_t*>(xfer->ux_hcpriv);
    EXPECT_EQ(setup->nexttd->td.td_flags & (OHCI_TD_DP_MASK | OHCI_TD_TOGGLE_MASK), OHCI_TD_IN | OHCI_TD_TOGGLE_1);
    EXPECT_EQ(setup->nexttd->nexttd->td.td_flags & OHCI_TD_DP_MASK, OHCI_TD_OUT);
    wait_done(xfer);
    ASSERT_EQ(xfer->ux_status, USBD_NORMAL_COMPLETION);
    for (unsigned i = 0; i < sizeof buf; i++) {
        // Vendor request 4 answers with bytes that count up from 0.
        EXPECT_EQ(buf[i], (uint8_t)i);
    }
    // A read without a data stage still ends with the device's IN status.
    req = request(UT_READ_VENDOR_DEVICE, 0x04, 0, 0, 0);
    usbd_setup_default_xfer(xfer, d, nullptr, 5000, &req, nullptr, 0, 0, nullptr);
    ASSERT_EQ(usbd_transfer(xfer), USBD_IN_PROGRESS);
    setup = static_cast<ohci_soft_td_t*>(xfer->ux_hcpriv);
    // The same flags as the data TD above, but here the TD after the setup is already the status
    // stage.
    EXPECT_EQ(setup->nexttd->td.td_flags & (OHCI_TD_DP_MASK | OHCI_TD_TOGGLE_MASK), OHCI_TD_IN | OHCI_TD_TOGGLE_1);
    wait_done(xfer);
    EXPECT_EQ(xfer->ux_status, USBD_NORMAL_COMPLETION);
}

TEST_F(ohci_xfer, InterruptPipeInTheTreeAndItsReports) {
    struct usbd_pipe* in = open(iface, 0x83);
    ASSERT_NE(in, nullptr);
    // The driver's pipe starts with the core's pipe, so a pointer to one can be turned into a
    // pointer to the other.
    auto* opipe = reinterpret_cast<struct ohci_pipe*>(in);
    // An interval of 10 is rounded down to 8 ms, and a table of 32 one-millisecond slots reaches
    // such an ED from 32 / 8 = 4 of them.
    EXPECT_EQ(opipe->u.intr.nslots, 4) << "bInterval 10: level 8";
    // The eight EDs that are reached each 8 ms are numbers 7 to 14 of the tree, and the driver may
    // pick any of them by load.
    EXPECT_GE(opipe->u.intr.pos, 7);
    EXPECT_LE(opipe->u.intr.pos, 14);
    uint8_t r1[8], r2[8];
    ASSERT_EQ(sync(in, r1, 8, 0), USBD_NORMAL_COMPLETION);
    ASSERT_EQ(sync(in, r2, 8, 0), USBD_NORMAL_COMPLETION);
    // A report is a 4-byte counter followed by "SVK" and its terminating zero, so four bytes are
    // compared.
    EXPECT_EQ(0, memcmp(r1 + 4, "SVK", 4));
    uint32_t s1, s2;
    memcpy(&s1, r1, 4);
    memcpy(&s2, r2, 4);
    EXPECT_GT(s2, s1) << "reports count up";
}

TEST_F(ohci_xfer, AbortOfAWaitingTransferFreesItsDescriptors) {
    struct usbd_pipe* nak = open(iface, 0x86);
    // Taken after the pipe was opened, so that what opening uses does not count.
    const unsigned before = free_tds();
    uint8_t buf[64];
    // Without a time-out, nothing but the abort can end this transfer.
    usbd_setup_xfer(xfer, nak, nullptr, buf, sizeof buf, 0, USBD_NO_TIMEOUT, nullptr);
    ASSERT_EQ(usbd_transfer(xfer), USBD_IN_PROGRESS);
    run_ms(30);
    EXPECT_FALSE(xfer->ux_done) << "the endpoint NAKs for ever";
    EXPECT_LT(free_tds(), before);
    usbd_abort_pipe(nak);
    EXPECT_TRUE(xfer->ux_done);
    EXPECT_EQ(xfer->ux_status, USBD_CANCELLED);
    // No packet ever moved, so the controller retired none of the TDs and the abort can give them
    // all back at once.
    EXPECT_EQ(free_tds(), before);
    // The pipe works on afterwards: the loopback still answers.
    struct usbd_pipe* out = open(iface, 0x01);
    uint8_t b[4] = {9, 8, 7, 6};
    EXPECT_EQ(sync(out, b, 4, 0), USBD_NORMAL_COMPLETION);
}

TEST_F(ohci_xfer, AbortTakesTheRunningAndTheQueuedTransfer) {
    struct usbd_pipe* nak = open(iface, 0x86);
    struct usbd_pipe* out = open(iface, 0x01);
    struct usbd_xfer* second = usbd_alloc_xfer(d);
    ASSERT_NE(second, nullptr);
    // The second transfer record has been used before, on another pipe.
    uint8_t buf[64] = {};
    // What this finished transfer leaves in the record must not mislead the later abort, which
    // meets the record queued but not yet running.
    usbd_setup_xfer(second, out, nullptr, buf, 8, USBD_SYNCHRONOUS, 5000, nullptr);
    ASSERT_EQ(usbd_transfer(second), USBD_NORMAL_COMPLETION);
    const unsigned before = free_tds();
    usbd_setup_xfer(xfer, nak, nullptr, buf, sizeof buf, 0, USBD_NO_TIMEOUT, nullptr);
    ASSERT_EQ(usbd_transfer(xfer), USBD_IN_PROGRESS);
    usbd_setup_xfer(second, nak, nullptr, buf, sizeof buf, 0, USBD_NO_TIMEOUT, nullptr);
    ASSERT_EQ(usbd_transfer(second), USBD_IN_PROGRESS) << "queued behind the first";
    run_ms(20);
    usbd_abort_pipe(nak);
    // One abort of the pipe completes both, the running transfer and the one behind it.
    EXPECT_TRUE(xfer->ux_done);
    EXPECT_TRUE(second->ux_done);
    EXPECT_EQ(xfer->ux_status, USBD_CANCELLED);
    EXPECT_EQ(second->ux_status, USBD_CANCELLED);
    EXPECT_EQ(free_tds(), before);
    EXPECT_EQ(sync(out, buf, 8, 0), USBD_NORMAL_COMPLETION);
    usbd_free_xfer(second);
}

TEST_F(ohci_xfer, AbortWhileMovingDataKeepsRetiredTdsUntilWrittenBack) {
    // 64 KiB out is eight TDs; aborted mid-way, the ones the controller
    // retired but has not written back (no delay count ran out) must not
    // be freed and reused before the done queue brings them.
    struct usbd_pipe* out = open(iface, 0x01);
    const unsigned with_out = free_tds();
    std::vector<uint8_t> data(65536);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 13);
    // A full-speed frame carries at most 19 bulk packets of 64 bytes, 1216 bytes. So 30 ms move at
    // most 36480 of the 65536 bytes, and each abort falls inside the transfer, with a different
    // number of TDs retired.
    for (unsigned after : {2u, 10u, 20u, 30u}) {
        SCOPED_TRACE(after);
        (void)console();
        usbd_setup_xfer(xfer, out, nullptr, data.data(), (uint32_t)data.size(), 0, 10000, nullptr);
        ASSERT_EQ(usbd_transfer(xfer), USBD_IN_PROGRESS);
        run_ms(after);
        usbd_abort_pipe(out);
        EXPECT_TRUE(xfer->ux_done);
        EXPECT_EQ(xfer->ux_status, USBD_CANCELLED);
        // Nothing of the aborted chain goes out afterwards.
        usb_device_request_t req = request(UT_WRITE_VENDOR_DEVICE, 0x03, 0, 0, 0);
        EXPECT_EQ(usbd_do_request(d, &req, nullptr), USBD_NORMAL_COMPLETION);
        uint8_t b[4] = {9, 8, 7, 6};
        EXPECT_EQ(sync(out, b, 4, 0), USBD_NORMAL_COMPLETION);
        uint32_t stats[4] = {};
        req = request(UT_READ_VENDOR_DEVICE, 0x01, 0, 0, sizeof stats);
        EXPECT_EQ(usbd_do_request(d, &req, stats), USBD_NORMAL_COMPLETION);
        // Just the 4 bytes written above. More would mean that TDs of the aborted transfer were
        // still being sent.
        EXPECT_EQ(stats[3], 4u) << "loopback bytes held";
        EXPECT_EQ(free_tds(), with_out) << "the retired TDs came home with the next transfer's";
        EXPECT_EQ(console().find("WARNING"), std::string::npos);
    }
}

TEST_F(ohci_xfer, TimeOutThroughTheTaskThread) {
    struct usbd_pipe* nak = open(iface, 0x86);
    uint8_t buf[64];
    EXPECT_EQ(sync(nak, buf, sizeof buf, 0, 50), USBD_TIMEOUT);
    // The time-out came before any data did, so none is counted.
    EXPECT_EQ(xfer->ux_actlen, 0u);
    struct usbd_pipe* out = open(iface, 0x01);
    EXPECT_EQ(sync(out, buf, 4, 0), USBD_NORMAL_COMPLETION);
}

// The transfer's private pointer is the caller's int, which must stay alive until the last
// completion.
void count_completion(struct usbd_xfer*, void* priv, usbd_status) { ++*static_cast<int*>(priv); }

// A time-out whose task is still queued when the transfer ends normally:
// the late task leaves the finished transfer, and the record's next one,
// alone (each completes once, normally).
TEST_F(ohci_xfer, LateTimeOutTaskLeavesACompletedTransferAlone) {
    struct usbd_pipe* out = open(iface, 0x01);
    struct usbd_pipe* in = open(iface, 0x82);
    // Holds the task thread from the moment it runs until release(), so that tasks added behind it
    // stay queued.
    held_task h;
    struct usb_task blocker;
    usb_init_task(&blocker, held_task::run, &h, USB_TASKQ_MPSAFE);
    // The same queue that the time-out tasks use; on another queue the blocker would hold up
    // nothing.
    usb_add_task(d, &blocker, USB_TASKQ_HC);
    // Gives the thread time to take the blocker up before any time-out is queued.
    run_ms(1);

    struct usbd_xfer* rx = usbd_alloc_xfer(d);
    ASSERT_NE(rx, nullptr);
    int calls = 0;
    uint8_t buf[64];
    usbd_setup_xfer(rx, in, &calls, buf, sizeof buf, USBD_SHORT_XFER_OK, 50, count_completion);
    ASSERT_EQ(usbd_transfer(rx), USBD_IN_PROGRESS);
    run_ms(80);  // the time-out fires; its task waits behind the blocker
    EXPECT_EQ(calls, 0);
    uint8_t data[4] = {9, 8, 7, 6};
    // Fills the loopback, which lets the waiting read complete normally while its time-out task is
    // still in the queue.
    ASSERT_EQ(sync(out, data, sizeof data, 0), USBD_NORMAL_COMPLETION);
    wait_done(rx);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(rx->ux_status, USBD_NORMAL_COMPLETION);
    EXPECT_EQ(rx->ux_actlen, sizeof data);

    // The record is used again before the stale task gets the CPU.
    usbd_setup_xfer(rx, in, &calls, buf, sizeof buf, USBD_SHORT_XFER_OK, 5000, count_completion);
    ASSERT_EQ(usbd_transfer(rx), USBD_IN_PROGRESS);
    // The stale task runs now and finds the record busy with a transfer that is not the one it was
    // queued for.
    h.release();
    run_ms(50);
    EXPECT_EQ(calls, 1) << "the late task aborted the record's next transfer";
    ASSERT_EQ(sync(out, data, sizeof data, 0), USBD_NORMAL_COMPLETION);
    wait_done(rx);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(rx->ux_status, USBD_NORMAL_COMPLETION);
    usbd_free_xfer(rx);
}

// A driver with one transfer per pipe sends its next one from the
// completion of the last, a timed-out one too (the endpoint NAKs for ever):
// that transfer runs, and its own time-out ends it.
struct resubmit {
    // The record to send from the callback. It may be the very one that is completing.
    struct usbd_xfer* next;
    int calls = 0;
    usbd_status statuses[2] = {USBD_NOT_STARTED, USBD_NOT_STARTED};
    usbd_status submitted = USBD_NOT_STARTED;
};

void resubmit_once(struct usbd_xfer* x, void* priv, usbd_status st) {
    auto* r = static_cast<resubmit*>(priv);
    // The array has room for two, and a callback that came too often must not write past it.
    if (r->calls < 2) r->statuses[r->calls] = st;
    // The first completion goes on to submit; later ones are counted and return.
    if (r->calls++ != 0) return;
    // Static, because the transfer is still running when this function returns.
    static uint8_t buf[64];
    usbd_setup_xfer(r->next, x->ux_pipe, r, buf, sizeof buf, 0, 50, resubmit_once);
    r->submitted = usbd_transfer(r->next);
}

TEST_F(ohci_xfer, TransferSubmittedFromATimedOutOnesCallbackRuns) {
    struct usbd_pipe* nak = open(iface, 0x86);
    struct usbd_xfer* second = usbd_alloc_xfer(d);
    ASSERT_NE(second, nullptr);
    // Both uses are tried: a second record, and the record whose callback is running, which must
    // be free for reuse by then.
    for (struct usbd_xfer* next : {second, xfer}) {
        SCOPED_TRACE(next == xfer ? "the same record" : "another record");
        resubmit r{next};
        uint8_t buf[64];
        usbd_setup_xfer(xfer, nak, &r, buf, sizeof buf, 0, 50, resubmit_once);
        ASSERT_EQ(usbd_transfer(xfer), USBD_IN_PROGRESS);
        // Two time-outs of 50 ms are due, so a second gives ample room and still ends if the
        // second callback never comes.
        for (unsigned t = 0; t < 1000 && r.calls < 2; t += 10) run_ms(10);
        EXPECT_EQ(r.submitted, USBD_IN_PROGRESS);
        ASSERT_EQ(r.calls, 2) << "the transfer from the callback never ran";
        EXPECT_EQ(r.statuses[0], USBD_TIMEOUT);
        EXPECT_EQ(r.statuses[1], USBD_TIMEOUT);
    }
    usbd_free_xfer(second);
}

TEST_F(ohci_xfer, StalledEndpointCompletesStalledAndGoesOn) {
    struct usbd_pipe* p = open(iface, 0x07);
    // The device takes data on this endpoint, but stalls when the first byte is 0xff.
    uint8_t ok[4] = {1, 2, 3, 4}, bad[4] = {0xff, 0, 0, 0};
    EXPECT_EQ(sync(p, ok, 4, 0), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(sync(p, bad, 4, 0), USBD_STALLED);
    // Clear the halt on the device; the ED was resumed by the done queue.
    usb_device_request_t req = request(UT_WRITE_ENDPOINT, UR_CLEAR_FEATURE, UF_ENDPOINT_HALT, 0x07, 0);
    EXPECT_EQ(usbd_do_request(d, &req, nullptr), USBD_NORMAL_COMPLETION);
    // Clearing the halt puts the device's toggle back to DATA0, so the host's must follow.
    // Otherwise the next packet could be taken for a repeat and dropped.
    usbd_clear_endpoint_toggle(p);
    EXPECT_EQ(sync(p, ok, 4, 0), USBD_NORMAL_COMPLETION);
}

TEST_F(ohci_xfer, LoopedDoneQueueIsCutShort) {
    // A write-back whose links come back on themselves (outside input):
    // the walk ends, nothing is freed twice, and the bus goes on.
    struct usbd_pipe* nak = open(iface, 0x86);
    uint8_t buf[64];
    usbd_setup_xfer(xfer, nak, nullptr, buf, sizeof buf, 0, USBD_NO_TIMEOUT, nullptr);
    ASSERT_EQ(usbd_transfer(xfer), USBD_IN_PROGRESS);
    run_ms(20);
    auto* td = static_cast<ohci_soft_td_t*>(xfer->ux_hcpriv);
    ASSERT_NE(td, nullptr);
    // The lock is held over the whole forgery and the call, so no real completion can get in
    // between.
    mutex_enter(&sc.sc_lock);
    auto* opipe = reinterpret_cast<struct ohci_pipe*>(nak);
    // The controller must leave the endpoint alone while its TD is made to look retired.
    opipe->sed->ed.ed_flags = opipe->sed->ed.ed_flags | OHCI_ED_SKIP;
    // The top four bits are the condition code; the old one is cleared before the overrun is put
    // in.
    td->td.td_flags = (td->td.td_flags & ~0xf0000000u) | OHCI_TD_SET_CC(OHCI_CC_DATA_OVERRUN);
    // The TD names itself as the next one, which is the shortest loop there is.
    td->td.td_nexttd = td->physaddr;
    sc.sc_hcca->hcca_done_head = td->physaddr;
    const unsigned before = sc.sc_nfreetds;
    // Called directly, in place of the interrupt that would follow a real write-back.
    ohci_softintr(&sc.sc_bus);
    EXPECT_EQ(sc.sc_nfreetds, before + 1) << "the one TD, once";
    opipe->sed->ed.ed_flags = opipe->sed->ed.ed_flags & ~OHCI_ED_SKIP;
    mutex_exit(&sc.sc_lock);
    EXPECT_NE(console().find("WARNING: done queue loops"), std::string::npos);
    EXPECT_TRUE(xfer->ux_done);
    // The forged overrun is what the transfer reports, so the TD was handled before the loop was
    // noticed.
    EXPECT_EQ(xfer->ux_status, USBD_IOERROR);
    // An address no descriptor has ends the walk with a warning.
    mutex_enter(&sc.sc_lock);
    // Aligned like a real TD address and not zero, so the walk starts and fails at the lookup.
    sc.sc_hcca->hcca_done_head = 0x10;
    ohci_softintr(&sc.sc_bus);
    mutex_exit(&sc.sc_lock);
    EXPECT_NE(console().find("WARNING: addr 0x00000010 not found"), std::string::npos);
    struct usbd_pipe* out = open(iface, 0x01);
    EXPECT_EQ(sync(out, buf, 8, 0), USBD_NORMAL_COMPLETION);
}

TEST_F(ohci_xfer, PolledControlWithTimeoutZeroWaitsOneMillisecond) {
    // The default pipe's ED skipped: the controller never serves it.
    auto* opipe = reinterpret_cast<struct ohci_pipe*>(d->ud_pipe0);
    mutex_enter(&sc.sc_lock);
    opipe->sed->ed.ed_flags = opipe->sed->ed.ed_flags | OHCI_ED_SKIP;
    mutex_exit(&sc.sc_lock);
    usbd_set_polling(d, 1);
    const uint64_t t0 = ohci_model_now_us(model);
    uint8_t buf[8];
    usb_device_request_t req = request(UT_READ_VENDOR_DEVICE, 0x04, 0, 0, sizeof buf);
    // The time-out of 0 is the point of the test: the polling loop must neither give up at once
    // nor wait for ever.
    usbd_setup_default_xfer(xfer, d, nullptr, 0, &req, buf, sizeof buf, USBD_SYNCHRONOUS, nullptr);
    EXPECT_EQ(usbd_transfer(xfer), USBD_TIMEOUT);
    const uint64_t waited = ohci_model_now_us(model) - t0;
    usbd_set_polling(d, 0);
    // In microseconds: at least the one millisecond, with up to two more for the steps around it.
    EXPECT_GE(waited, 1000u);
    EXPECT_LT(waited, 3000u);
    mutex_enter(&sc.sc_lock);
    // The ED is served again before the next request, which would time out otherwise.
    opipe->sed->ed.ed_flags = opipe->sed->ed.ed_flags & ~OHCI_ED_SKIP;
    mutex_exit(&sc.sc_lock);
    // The next request on the default pipe is answered.
    usbd_setup_default_xfer(xfer, d, nullptr, 5000, &req, buf, sizeof buf, USBD_SYNCHRONOUS, nullptr);
    EXPECT_EQ(usbd_transfer(xfer), USBD_NORMAL_COMPLETION);
}

// While the bus is polled, a callback that starts the next transfer on
// its pipe (a transport's next stage) hands it to the controller once: the
// device gets each transfer's bytes once, in order.
TEST_F(ohci_xfer, PolledCallbackStartsTheNextTransferOnce) {
    struct usbd_pipe* out = open(iface, 0x01);
    struct usbd_pipe* in = open(iface, 0x82);
    struct usbd_xfer* x2 = usbd_alloc_xfer(d);
    uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[8] = {11, 12, 13, 14, 15, 16, 17, 18};
    // Set up completely in advance, since the callback does no more than start it.
    usbd_setup_xfer(x2, out, nullptr, b, sizeof b, 0, 5000, nullptr);
    // The next transfer travels in the private pointer, because a lambda that is to serve as a
    // plain callback cannot capture it.
    usbd_setup_xfer(xfer, out, x2, a, sizeof a, 0, 5000, [](struct usbd_xfer*, void* next, usbd_status) {
        EXPECT_EQ(usbd_transfer(static_cast<struct usbd_xfer*>(next)), USBD_IN_PROGRESS);
    });
    usbd_set_polling(d, 1);
    ASSERT_EQ(usbd_transfer(xfer), USBD_IN_PROGRESS);
    for (int ms = 0; ms < 200 && !x2->ux_done; ms++) {
        delay(1000);  // the controller's interrupt stays out, as when polled
        usbd_dopoll(iface);
    }
    // Time for a second start of the same transfer to show.
    for (int ms = 0; ms < 20; ms++) {
        delay(1000);  // the controller's interrupt stays out, as when polled
        usbd_dopoll(iface);
    }
    usbd_set_polling(d, 0);
    ASSERT_TRUE(x2->ux_done);
    EXPECT_EQ(x2->ux_status, USBD_NORMAL_COMPLETION);
    // The loopback gives back one packet a read: the two, then nothing.
    uint8_t back[64] = {};
    EXPECT_EQ(sync(in, back, sizeof back, USBD_SHORT_XFER_OK), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(xfer->ux_actlen, 8u);
    EXPECT_EQ(0, memcmp(back, a, sizeof a));
    EXPECT_EQ(sync(in, back, sizeof back, USBD_SHORT_XFER_OK), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(xfer->ux_actlen, 8u);
    EXPECT_EQ(0, memcmp(back, b, sizeof b));
    EXPECT_NE(sync(in, back, sizeof back, USBD_SHORT_XFER_OK, 100), USBD_NORMAL_COMPLETION)
        << "the second transfer's bytes came once";
    usbd_free_xfer(x2);
}

TEST_F(ohci_xfer, IsochronousInAcrossPagesKeepsEachItdsOffsets) {
    usbd_interface_handle if1;
    ASSERT_EQ(usbd_device2interface_handle(d, 1, &if1), USBD_NORMAL_COMPLETION);
    // The alternate setting is chosen before the pipe is opened, since changing it replaces the
    // interface's endpoints.
    ASSERT_EQ(usbd_set_interface(if1, 1), USBD_NORMAL_COMPLETION);
    struct usbd_pipe* iso = open(if1, 0x84);
    ASSERT_NE(iso, nullptr);
    // An ITD takes eight frames, here 1024 bytes. Counted from a page start, the fifth begins at 8
    // * 4 * 128 = 4096, on the second page, so its packet offsets must be relative to that page
    // and not to the start of the buffer.
    constexpr int kFrames = 40;  // 5120 bytes: five ITDs, the later ones on the second page
    uint16_t fr[kFrames];
    for (uint16_t& f : fr) f = 128;
    auto* mem = static_cast<uint8_t*>(usbd_alloc_buffer(xfer, kFrames * 128));
    ASSERT_NE(mem, nullptr);
    memset(mem, 0xee, kFrames * 128);
    usbd_setup_isoc_xfer(xfer, iso, nullptr, fr, kFrames, USBD_NO_COPY, nullptr);
    ASSERT_EQ(usbd_transfer(xfer), USBD_IN_PROGRESS);
    wait_done(xfer, 500);
    ASSERT_TRUE(xfer->ux_done);
    EXPECT_EQ(xfer->ux_status, USBD_NORMAL_COMPLETION);
    EXPECT_EQ(xfer->ux_actlen, (uint32_t)kFrames * 128);
    for (int f = 0; f < kFrames; f++) {
        SCOPED_TRACE(f);
        // On completion each entry holds the length that came, in place of the length asked for.
        EXPECT_EQ(fr[f], 128);
        // Packet k holds (k + i) & 0xff: consecutive packets start one apart.
        EXPECT_EQ(mem[f * 128], (uint8_t)(mem[0] + f));
        EXPECT_EQ(mem[f * 128 + 127], (uint8_t)(mem[f * 128] + 127));
    }
    mutex_enter(&sc.sc_lock);
    // The pipe's count of frames in use must fall back to zero, or later transfers would find less
    // room than there is.
    EXPECT_EQ(reinterpret_cast<struct ohci_pipe*>(iso)->u.iso.inuse, 0);
    mutex_exit(&sc.sc_lock);
}

TEST_F(ohci_xfer, IsochronousFramesThatWereLateCountZero) {
    usbd_interface_handle if1;
    ASSERT_EQ(usbd_device2interface_handle(d, 1, &if1), USBD_NORMAL_COMPLETION);
    ASSERT_EQ(usbd_set_interface(if1, 1), USBD_NORMAL_COMPLETION);
    struct usbd_pipe* iso = open(if1, 0x84);
    ASSERT_NE(iso, nullptr);
    uint16_t fr[8];
    for (uint16_t& f : fr) f = 128;
    ASSERT_NE(usbd_alloc_buffer(xfer, sizeof fr / sizeof fr[0] * 128), nullptr);
    // The first three frames are scheduled in the past: the controller
    // leaves them not accessed.
    mutex_enter(&sc.sc_lock);
    // The frame number has 16 bits, so the difference is masked: at frame 1 the start is 0xfffe.
    reinterpret_cast<struct ohci_pipe*>(iso)->u.iso.next = (int)((sc.sc_hcca->hcca_frame_number - 3) & 0xffff);
    mutex_exit(&sc.sc_lock);
    usbd_setup_isoc_xfer(xfer, iso, nullptr, fr, 8, USBD_NO_COPY, nullptr);
    ASSERT_EQ(usbd_transfer(xfer), USBD_IN_PROGRESS);
    wait_done(xfer, 500);
    ASSERT_TRUE(xfer->ux_done);
    // Missed frames do not fail the transfer; they show in the frame lengths and the total.
    EXPECT_EQ(xfer->ux_status, USBD_NORMAL_COMPLETION);
    // Those three and the one the controller is in when it first sees them.
    int late = 0;
    while (late < 8 && fr[late] == 0) late++;
    EXPECT_GE(late, 3);
    EXPECT_LE(late, 4);
    for (int f = late; f < 8; f++) {
        EXPECT_EQ(fr[f], 128) << f;
    }
    // With four late frames the total is 4 * 128 = 512.
    EXPECT_EQ(xfer->ux_actlen, (uint32_t)(8 - late) * 128);
}

TEST_F(ohci_xfer, IsochronousAbortAndItdShortageGiveTheirItdsBack) {
    usbd_interface_handle if1;
    ASSERT_EQ(usbd_device2interface_handle(d, 1, &if1), USBD_NORMAL_COMPLETION);
    ASSERT_EQ(usbd_set_interface(if1, 1), USBD_NORMAL_COMPLETION);
    struct usbd_pipe* iso = open(if1, 0x84);
    ASSERT_NE(iso, nullptr);
    uint16_t fr[40];
    for (uint16_t& f : fr) f = 128;
    ASSERT_NE(usbd_alloc_buffer(xfer, sizeof fr / sizeof fr[0] * 128), nullptr);
    auto free_itds = [&] {
        mutex_enter(&sc.sc_lock);
        const unsigned n = sc.sc_nfreeitds;
        mutex_exit(&sc.sc_lock);
        return n;
    };
    // Aborted while queued: every ITD of the transfer goes back.
    usbd_setup_isoc_xfer(xfer, iso, nullptr, fr, 40, USBD_NO_COPY, nullptr);
    const unsigned before = free_itds();
    ASSERT_EQ(usbd_transfer(xfer), USBD_IN_PROGRESS);
    // 40 frames need five ITDs. The pipe's idle tail becomes the first, so four come from the free
    // list, and a fifth as the new tail.
    EXPECT_EQ(before - free_itds(), 5u) << "five ITDs and a new tail, the old tail used";
    usbd_abort_pipe(iso);
    EXPECT_TRUE(xfer->ux_done);
    EXPECT_EQ(xfer->ux_status, USBD_CANCELLED);
    EXPECT_EQ(free_itds(), before);

    // Two ITDs left for a transfer that needs five: it fails with NOMEM
    // at once and leaves the pipe as it was.
    mutex_enter(&sc.sc_lock);
    // The first two free ITDs stay on the list and the others are set aside in rest. sc_nfreeitds
    // is not changed to match, so its value is saved as well.
    ohci_soft_itd_t* rest = sc.sc_freeitds->nextitd->nextitd;
    sc.sc_freeitds->nextitd->nextitd = nullptr;
    const unsigned count = sc.sc_nfreeitds;
    mutex_exit(&sc.sc_lock);
    (void)console();
    usbd_setup_isoc_xfer(xfer, iso, nullptr, fr, 40, USBD_NO_COPY, nullptr);
    EXPECT_EQ(usbd_transfer(xfer), USBD_NOMEM);
    EXPECT_TRUE(xfer->ux_done);
    EXPECT_EQ(xfer->ux_status, USBD_NOMEM);
    EXPECT_NE(console().find("tusb0: isoc TD alloc failed"), std::string::npos);
    mutex_enter(&sc.sc_lock);
    unsigned n = 0;
    // The list itself is walked, because the counter still includes the ITDs set aside.
    for (ohci_soft_itd_t* p = sc.sc_freeitds; p != nullptr; p = p->nextitd) n++;
    EXPECT_EQ(n, 2u) << "the ITDs taken went back";
    ohci_soft_itd_t** tail = &sc.sc_freeitds;
    while (*tail != nullptr) tail = &(*tail)->nextitd;
    *tail = rest;
    // List and counter agree again before the lock is dropped.
    sc.sc_nfreeitds = count;
    mutex_exit(&sc.sc_lock);
    // And the pipe still works.
    usbd_setup_isoc_xfer(xfer, iso, nullptr, fr, 16, USBD_NO_COPY, nullptr);
    ASSERT_EQ(usbd_transfer(xfer), USBD_IN_PROGRESS);
    wait_done(xfer, 500);
    EXPECT_EQ(xfer->ux_status, USBD_NORMAL_COMPLETION);
}

TEST_F(ohci_xfer, ClosedControlPipesRequestBuffersComeBack) {
    // Enumeration closed the address-0 pipe and opened the device's own
    // with the same request buffer; removing the device gives it back.
    mutex_enter(&sc.sc_lock);
    const unsigned kept = sc.sc_nfreereqs;
    mutex_exit(&sc.sc_lock);
    EXPECT_EQ(kept, 0u) << "the one buffer is the open pipe's";
    // The record goes before its device does, and the null tells TearDown that it is already
    // freed.
    usbd_free_xfer(xfer);
    xfer = nullptr;
    // The array starts at 0, so this is port 1, where the test device sits.
    ASSERT_EQ(usb_disconnect_port(&sc.sc_bus.ub_roothub->ud_hub->ports[0], dev, CFDETACH_FORCE), 0);
    EXPECT_EQ(device(2), nullptr);
    mutex_enter(&sc.sc_lock);
    EXPECT_EQ(sc.sc_nfreereqs, kept + 1);
    mutex_exit(&sc.sc_lock);
    d = nullptr;
}

class ohci_overrun : public ohci_xfer {
protected:
    // SetUp asks for this text before it starts the controller, so the overruns are in place from
    // the first frame.
    const char* dev_text() override {
        return "ohci,overrun@frame3000,overrun@frame3050,overrun@frame3100,overrun@frame3200,overrun@frame3400";
    }
};

TEST_F(ohci_overrun, OneOverrunMessagePerQuarterSecond) {
    // 3000 prints; 3050, 3100 and 3200 come within 0.25 s of it and are
    // counted; 3400 prints the three of them with itself.
    ASSERT_LT(reg(0x3c), 2900u) << "the frames to come";
    // A frame is a millisecond, so this runs to about frame 3600, past the last overrun at 3400.
    run_ms(3600 - reg(0x3c));
    const std::string out = console();
    EXPECT_NE(out.find("tusb0: 1 scheduling overruns\n"), std::string::npos) << out;
    // The three held back and the one at 3400, which is 400 ms after the first message and may
    // print again.
    EXPECT_NE(out.find("tusb0: 4 scheduling overruns\n"), std::string::npos) << out;
    size_t n = 0;
    // The search goes on one character after the last match, so each message is counted once.
    for (size_t p = out.find("scheduling overruns"); p != std::string::npos; p = out.find("scheduling overruns", p + 1))
        n++;
    EXPECT_EQ(n, 2u) << out;
}

}  // namespace
