// The bus attachment and the control device, over the fake controller:
// a "tohci" device offers the controller attribute the usb rows hang from.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "dev/usb/tests/usb_test_tree.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/file.h"
#include "sys/lwp.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/mutex.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"

extern int usbctlprint(void* aux, const char* pnp);
extern const struct cdevsw usb_cdevsw;

namespace {

using usbtest::usb_tree;

int tohci_match(device_t, struct cfdata*, void*) { return 1; }
void tohci_attach(device_t, device_t, void*) {}
int tohci_detach(device_t, int) { return 0; }
// The interface attribute is what config_found_ia names in attach_bus; under_tohci asks for the
// same string, so the three have to agree or no usb row matches.
const struct cfiattrdata tohci_usbus_iattr = {"usbus", 0, {}};
const struct cfiattrdata* const tohci_attrs[] = {&tohci_usbus_iattr, nullptr};
struct cfdriver tohci_cd = {{}, {}, nullptr, "tohci", DEVCLASS_OTHER, 0, tohci_attrs};
struct cfattach tohci_ca = {"tohci", {}, 0, DEVF_PRIV_ALLOC, tohci_match, tohci_attach, tohci_detach,
                            nullptr, nullptr, nullptr};
const struct cfparent under_tohci = {"usbus", "tohci", DEVUNIT_ANY};
const struct cfparent under_usb = {"usbroothubif", "usb", DEVUNIT_ANY};
// Both rows are starred, so configuration makes units on demand. The uhub row hangs from the
// usbroothubif attribute of usb, which lets the root hub attach as uhub0 during the bus
// attachment.
struct cfdata bus_rows[] = {
    {"usb", "usb", 0, CFSTATE_STAR, nullptr, 0, &under_tohci},
    {"uhub", "uroothub", 0, CFSTATE_STAR, nullptr, 0, &under_usb},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr},
};
// Kept out of bus_rows because SetUp attaches it by hand as a pseudo-device, with no parent.
struct cfdata tohci_row = {"tohci", "tohci", 0, CFSTATE_NOTFOUND, nullptr, 0, nullptr};

// BSD command words carry the size of their argument in bits 16 to 28: the 0x10 in USB_DEVICESTATS
// is the sixteen bytes of the four counters read below. The tests call d_ioctl themselves, so the
// argument is handed over by pointer without the copying of the system call.
constexpr unsigned long USB_REQUEST = 0xc0185501UL;
constexpr unsigned long USB_DEVICEINFO = 0xc4f45504UL;
constexpr unsigned long USB_DEVICEINFO_OLD = 0xc1745504UL;
constexpr unsigned long USB_DEVICESTATS = 0x40105505UL;
constexpr unsigned long USB_FIOASYNC = 0x8004667dUL;

struct usb_ctl_request {
    int ucr_addr;
    usb_device_request_t ucr_request;
    void* ucr_data;
    int ucr_flags;
    int ucr_actlen;
};

class usb_bus : public usb_tree {
protected:
    // The order matters: the driver and its attachment must be known before the row is attached,
    // and bus_rows before attach_bus looks for a child.
    void SetUp() override {
        usb_tree::SetUp();
        ASSERT_EQ(config_cfdriver_attach(&tohci_cd), 0);
        ASSERT_EQ(config_cfattach_attach("tohci", &tohci_ca), 0);
        ASSERT_EQ(config_cfdata_attach(bus_rows, 0), 0);
        // The row is static and attaching changes its state, so each test starts by marking it
        // free again.
        tohci_row.cf_fstate = CFSTATE_NOTFOUND;
        hc_dev = config_attach_pseudo(&tohci_row);
        ASSERT_NE(hc_dev, nullptr);
        // Taken before the bus attaches, so a later difference is a configuration hold that the
        // bus took and did not give back.
        pending_before = config_pending;
        host::softints_enable(true);  // scheduled ones wait for softints_run
        if (proc_lock == nullptr) proc_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);  // SIGIO's lock
    }
    // Undoes SetUp in reverse: the child goes before its parent, and the tables go once no device
    // uses them. A test that detaches the bus itself has to clear usb, or it would be detached
    // twice.
    void TearDown() override {
        if (usb != nullptr) {
            EXPECT_EQ(config_detach(usb, CFDETACH_FORCE), 0);
        }
        EXPECT_EQ(config_detach(hc_dev, CFDETACH_FORCE), 0);
        EXPECT_EQ(config_cfdata_detach(bus_rows), 0);
        EXPECT_EQ(config_cfattach_detach("tohci", &tohci_ca), 0);
        EXPECT_EQ(config_cfdriver_detach(&tohci_cd), 0);
        usb_tree::TearDown();
    }
    // Attaches usb0 now (as after the boot), and runs its event thread
    // until it waits.
    void attach_bus(bool start_thread) {
        // Forgets threads asked for earlier, so that the size check below counts this attachment
        // alone.
        usbtest::wanted_threads.clear();
        // With cold clear the bus takes its path for a running system; the flag is set again at
        // once for the rest of the test.
        cold = 0;
        usb = config_found_ia(hc_dev, "usbus", &hc.bus, usbctlprint);
        cold = 1;
        ASSERT_NE(usb, nullptr);
        if (start_thread) {
            ASSERT_EQ(usbtest::wanted_threads.size(), 1u);
            EXPECT_EQ(usbtest::wanted_threads[0].name, "usb0");
            host::thread_start("usb0", usbtest::wanted_threads[0].func, usbtest::wanted_threads[0].arg, 50);
            host::run_ready();
        }
    }
    dev_t node(int minor) { return devsw_dev(64, (uint32_t)minor); }
    // Reads one record from the event node into kernel memory and returns the errno. The default
    // IO_NDELAY turns an empty queue into EWOULDBLOCK where a plain read could sleep.
    int read_event(void* buf, size_t len, int flag = IO_NDELAY) {
        struct iovec iov = {buf, len};
        struct uio uio {};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_resid = len;
        uio.uio_rw = UIO_READ;
        uio_setup_sysspace(&uio);
        return usb_cdevsw.d_read(node(255), &uio, flag);
    }

    device_t hc_dev = nullptr;
    device_t usb = nullptr;
    int pending_before = 0;
};

// The usb device still exists after the refusal, so opening its node gives EIO, while minor 3 has
// no unit behind it and gives ENXIO.
TEST_F(usb_bus, UnsupportedRevisionLeavesTheBusDying) {
    hc.bus.ub_revision = USBREV_PRE_1_0;
    attach_bus(false);
    EXPECT_EQ(host::console_take(), "usb0 at tohci0: USB revision pre 1.0, not supported\n");
    EXPECT_EQ(usb_cdevsw.d_open(node(0), FREAD, 0, curlwp), EIO);
    EXPECT_EQ(usb_cdevsw.d_open(node(3), FREAD, 0, curlwp), ENXIO);
    EXPECT_EQ(config_pending, pending_before);
}

TEST_F(usb_bus, RootHubFailureGivesTheConfigurationHoldBack) {
    // Nothing answers at address 0.
    attach_bus(false);
    const std::string text = host::console_take();
    EXPECT_NE(text.find("usb0 at tohci0: USB revision 1.0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("usb0: root hub problem, error=IOERROR\n"), std::string::npos) << text;
    EXPECT_TRUE(usbtest::wanted_threads.empty());
    EXPECT_EQ(config_pending, pending_before) << "the root mount would wait for ever";
    EXPECT_EQ(usb_cdevsw.d_open(node(0), FREAD, 0, curlwp), EIO);
}

TEST_F(usb_bus, EventThreadExploresAndTheControlDeviceAnswers) {
    usbfake::device_model* r = keep(usbfake::make_hub(2, true));
    // The root hub is enumerated like other devices and must answer at the default address 0
    // first; it then becomes address 1. The device is plugged in before the bus attaches, so the
    // first exploration finds it.
    r->addr = 0;
    auto t = plain_device();
    // 0xfc is a u with diaeresis: the console text and the current interfaces carry it as UTF-8
    // (c3 bc), the old structures put a question mark in its place.
    t->strings[2] = {'W', 0xfc, 'r', 'f', 'e', 'l'};
    usbfake::device_model* d = keep(std::move(t));
    plug(r, 1, d);
    attach_bus(true);
    const std::string text = host::console_take();
    EXPECT_NE(text.find("uhub0 at usb0: vendor 0x1111 product 0x2222, class 9/0, rev 1.10/1.00, addr 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Acme W\xc3\xbcrfel, class 0/0, rev 1.10/1.00, addr 2, uhub0 port 1 not configured\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(config_pending, pending_before) << "released by the first exploration";
    ASSERT_NE(hc.bus.ub_devices[2], nullptr);

    // The bus node.
    ASSERT_EQ(usb_cdevsw.d_open(node(0), FREAD | FWRITE, 0, curlwp), 0);
    struct usb_device_info di {};
    // The address is the input of this call: it selects the device whose description overwrites
    // the structure.
    di.udi_addr = 1;
    EXPECT_EQ(usb_cdevsw.d_ioctl(node(0), USB_DEVICEINFO, &di, FREAD, curlwp), 0);
    EXPECT_STREQ(di.udi_devnames[0], "uhub0");
    EXPECT_EQ(di.udi_ports[0], 2);
    struct usb_device_info_old old {};
    // Address 0 is no valid selector and gives EINVAL, while 9 is a valid address with no device
    // and gives ENXIO.
    old.udi_addr = 0;
    EXPECT_EQ(usb_cdevsw.d_ioctl(node(0), USB_DEVICEINFO_OLD, &old, FREAD, curlwp), EINVAL);
    old.udi_addr = 2;
    EXPECT_EQ(usb_cdevsw.d_ioctl(node(0), USB_DEVICEINFO_OLD, &old, FREAD, curlwp), 0);
    EXPECT_STREQ(old.udi_product, "W?rfel");
    old.udi_addr = 9;
    EXPECT_EQ(usb_cdevsw.d_ioctl(node(0), USB_DEVICEINFO_OLD, &old, FREAD, curlwp), ENXIO);

    uint8_t desc[18] = {};
    struct usb_ctl_request ur {};
    ur.ucr_addr = 2;
    // The words are little-endian byte pairs: {0, 1} is 0x0100, descriptor type 1 (device) with
    // index 0, and {18, 0} asks for its 18 bytes.
    ur.ucr_request = {UT_READ_DEVICE, UR_GET_DESCRIPTOR, {0, 1}, {0, 0}, {18, 0}};
    ur.ucr_data = desc;
    // A raw request can change the device, so a descriptor opened for reading alone is refused
    // even for a read request.
    EXPECT_EQ(usb_cdevsw.d_ioctl(node(0), USB_REQUEST, &ur, FREAD, curlwp), EBADF);
    EXPECT_EQ(usb_cdevsw.d_ioctl(node(0), USB_REQUEST, &ur, FREAD | FWRITE, curlwp), 0);
    EXPECT_EQ(ur.ucr_actlen, 18);
    EXPECT_EQ(std::vector<uint8_t>(desc, desc + 18), d->ddesc);
    USETW(ur.ucr_request.wLength, 32769);
    EXPECT_EQ(usb_cdevsw.d_ioctl(node(0), USB_REQUEST, &ur, FWRITE, curlwp), EINVAL);
    // With a zero length there is no data stage, so a null data pointer is accepted.
    USETW(ur.ucr_request.wLength, 0);
    ur.ucr_request.bRequest = UR_GET_STATUS;
    ur.ucr_data = nullptr;
    EXPECT_EQ(usb_cdevsw.d_ioctl(node(0), USB_REQUEST, &ur, FWRITE, curlwp), 0);
    // USB addresses have seven bits, so 128 is the first number out of range.
    ur.ucr_addr = 128;
    EXPECT_EQ(usb_cdevsw.d_ioctl(node(0), USB_REQUEST, &ur, FWRITE, curlwp), EINVAL);
    uint32_t stats[4];
    EXPECT_EQ(usb_cdevsw.d_ioctl(node(0), USB_DEVICESTATS, stats, FREAD, curlwp), 0);
    EXPECT_GT(stats[0], 10u);  // control transfers
    EXPECT_EQ(usb_cdevsw.d_ioctl(node(0), 0x12345678, stats, FREAD, curlwp), EINVAL);

    // The event node: exclusive, whole records of either form.
    ASSERT_EQ(usb_cdevsw.d_open(node(255), FREAD, 0, curlwp), 0);
    EXPECT_EQ(usb_cdevsw.d_open(node(255), FREAD, 0, curlwp), EBUSY);
    EXPECT_EQ(usb_cdevsw.d_poll(node(255), POLLIN | POLLOUT, curlwp), POLLIN);
    std::vector<uint8_t> buf(1296);
    // The length of the read picks the record's form: 1296 the current one, 400 the old one. Other
    // lengths, such as 1000, give EINVAL and take nothing from the queue, as the next read still
    // gets the first event.
    EXPECT_EQ(read_event(buf.data(), 1000), EINVAL);
    ASSERT_EQ(read_event(buf.data(), 1296), 0);
    usb_event ue;
    memcpy(&ue, buf.data(), sizeof ue);
    EXPECT_EQ(ue.ue_type, USB_EVENT_CTRLR_ATTACH);
    EXPECT_EQ(ue.u.ue_ctrlr.ue_bus, 0);
    // Then the root hub, uhub0 and the device, the last in the old form.
    for (int i = 0; i < 2; i++) ASSERT_EQ(read_event(buf.data(), 1296), 0);
    ASSERT_EQ(read_event(buf.data(), 400), 0);
    usb_event_old ueo;
    memcpy(&ueo, buf.data(), sizeof ueo);
    EXPECT_EQ(ueo.ue_type, USB_EVENT_DEVICE_ATTACH);
    EXPECT_STREQ(ueo.u.ue_device.udi_product, "W?rfel");
    EXPECT_EQ(ueo.u.ue_device.udi_addr, 2);
    // Four events were queued and four were read, so the node is empty and poll reports nothing
    // either.
    EXPECT_EQ(read_event(buf.data(), 1296), EWOULDBLOCK);
    EXPECT_EQ(usb_cdevsw.d_poll(node(255), POLLIN, curlwp), 0);
    int on = 1;
    // Asking for SIGIO records the calling process; closing the event node has to drop it, or a
    // later event would signal a process that no longer listens.
    EXPECT_EQ(usb_cdevsw.d_ioctl(node(255), USB_FIOASYNC, &on, FREAD, curlwp), 0);
    EXPECT_EQ(usb_async_proc, curlwp->l_proc);
    EXPECT_EQ(usb_cdevsw.d_close(node(255), FREAD, 0, curlwp), 0);
    EXPECT_EQ(usb_async_proc, nullptr);
    EXPECT_EQ(usb_cdevsw.d_close(node(0), FREAD, 0, curlwp), 0);

    // Detach: the event thread ends, the controller's detach is queued.
    (void)drain_events();
    EXPECT_EQ(config_detach(usb, CFDETACH_FORCE), 0);
    // Tells TearDown that the bus is gone already.
    usb = nullptr;
    // Lets the event thread see the detach and finish, and runs the work it left queued, before
    // the last events are collected.
    host::run_all();
    std::vector<usb_event> ev = drain_events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().ue_type, USB_EVENT_CTRLR_DETACH);
}

}  // namespace
