// The FTDI, Prolific and MCT serial adapter drivers on the fake
// controller.  A test child driver "tucom" takes the ports the adapters
// offer on "ucombus" (ahead of ucom) and keeps their attach records, so
// the tests call the adapters' operations as ucom would and read the
// requests the device models were sent; ucom_status_change is wrapped to
// record which child was told.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "dev/usb/tests/usb_test_tree.h"
#include "dev/usb/ucomvar.h"
#include "dev/usb/uftdireg.h"
#include "dev/usb/umctreg.h"
#include "dev/usb/uplcomreg.h"
#include "sys/errno.h"
#include "sys/termios.h"
#include "tests/host/host_kernel.h"

namespace {

// One attached port: the tucom instance and a by-value copy of its attach arguments, so tests can
// read them after the attach call has returned. Pointers inside the copy still lead to the
// adapter's own objects and are good only while the adapter stays attached.
struct child {
    device_t dev;
    struct ucom_attach_args uca;
};
// Both lists are in order of arrival. An index into children is zero-based and is not the
// adapter's port number, which starts at 1 on uftdi.
std::vector<child> children;
std::vector<struct ucom_softc*> status_changes;

// The arguments are not looked at: the fixed priority makes tucom bid the same for every port, and
// autoconfiguration takes the highest bid.
int tucom_match(device_t, struct cfdata*, void*) { return 10; }
void tucom_attach(device_t, device_t self, void* aux) {
    aprint_normal("\n");
    children.push_back({self, *static_cast<struct ucom_attach_args*>(aux)});
}
int tucom_detach(device_t, int) { return 0; }
struct cfdriver tucom_cd = {{}, {}, nullptr, "tucom", DEVCLASS_TTY, 0, nullptr};
// The 8 bytes of private data are never read or written here. They give each child a distinct
// address, which child_sc() passes off as a ucom_softc pointer.
struct cfattach tucom_ca = {"tucom", {}, 8, DEVF_PRIV_ALLOC, tucom_match, tucom_attach, tucom_detach,
                            nullptr, nullptr, nullptr};
const struct cfparent under_uftdi = {"ucombus", "uftdi", DEVUNIT_ANY};
const struct cfparent under_uplcom = {"ucombus", "uplcom", DEVUNIT_ANY};
const struct cfparent under_umct = {"ucombus", "umct", DEVUNIT_ANY};
int tucom_locs[3][1] = {{-1}, {-1}, {-1}};
// One row for each adapter driver. CFSTATE_STAR lets a row attach any number of units, as the
// four-port uftdi case needs, and the locator -1 accepts any port number. The row with a null name
// ends the table.
struct cfdata tucom_rows[] = {
    {"tucom", "tucom", 0, CFSTATE_STAR, tucom_locs[0], 0, &under_uftdi},
    {"tucom", "tucom", 0, CFSTATE_STAR, tucom_locs[1], 0, &under_uplcom},
    {"tucom", "tucom", 0, CFSTATE_STAR, tucom_locs[2], 0, &under_umct},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr},
};

}  // namespace

// The wrapped symbol is the C++ name of ucom_status_change(ucom_softc*).
extern "C" void __wrap__Z18ucom_status_changeP10ucom_softc(struct ucom_softc* sc) { status_changes.push_back(sc); }

namespace {

// The setup fields the tests compare. Length and data are not among them; tests that care about
// the payload read the model's control_out instead.
struct vendor_req {
    int type, request, value, index;
    bool operator==(const vendor_req&) const = default;
};
// Lets gtest print a mismatch in the same form as the expected tables: type, value and index in
// hex, the request number in decimal. The stream is put back to decimal at the end.
std::ostream& operator<<(std::ostream& o, const vendor_req& r) {
    return o << "{0x" << std::hex << r.type << ", " << std::dec << r.request << ", 0x" << std::hex << r.value
             << ", 0x" << r.index << std::dec << "}";
}

class userial : public usbtest::usb_tree {
protected:
    void SetUp() override {
        usb_tree::SetUp();
        children.clear();
        status_changes.clear();
        // The driver is registered before its attachment, and the rows that name both come last.
        ASSERT_EQ(config_cfdriver_attach(&tucom_cd), 0);
        ASSERT_EQ(config_cfattach_attach("tucom", &tucom_ca), 0);
        ASSERT_EQ(config_cfdata_attach(tucom_rows, 0), 0);
    }
    void TearDown() override {
        // The tree goes down while the tucom tables are still registered, since its devices refer
        // to them. The tables then leave in the reverse of the order in which SetUp added them.
        usb_tree::TearDown();
        EXPECT_EQ(config_cfdata_detach(tucom_rows), 0);
        EXPECT_EQ(config_cfattach_detach("tucom", &tucom_ca), 0);
        EXPECT_EQ(config_cfdriver_detach(&tucom_cd), 0);
    }

    // A fresh tree for the next case of a table.
    void next_case() {
        // gtest runs TearDown once more after the test body, so this one has to be paired with the
        // SetUp below.
        TearDown();
        hc.models.clear();
        hc.requests.clear();
        models.clear();
        dummy = {};
        SetUp();
        dev = nullptr;
        // The request log was emptied, so the mark goes back to the start; an old mark would hide
        // the first requests of the next case.
        seen_ = 0;
    }
    // A device with the given ids and interfaces, enumerated on port 1.
    usbfake::device_model* plug_device(uint16_t vid, uint16_t pid, uint16_t bcd, int cls, int mps0,
                                       const std::vector<usbfake::iface_spec>& ifaces) {
        // The model is handed to keep(), and the raw pointer returned here stays usable until
        // next_case() clears the models.
        auto m = std::make_unique<usbfake::device_model>();
        m->ddesc = usbfake::device_desc(vid, pid, bcd, cls, 1, mps0);
        m->configs.push_back(usbfake::config_desc(1, UC_BUS_POWERED, 50, ifaces));
        usbfake::device_model* p = keep(std::move(m));
        dev = enumerate(p);
        // This does not stop the test. Callers check the number of children before they use a
        // port.
        EXPECT_NE(dev, nullptr);
        return p;
    }
    usbfake::device_model* ftdi(uint16_t pid, uint16_t bcd, int ports) {
        std::vector<usbfake::iface_spec> ifs;
        // Endpoint addresses step by two for each interface: interface 0 has 0x81 and 0x02,
        // interface 1 has 0x83 and 0x04, interface 3 has 0x87 and 0x08.
        for (int i = 0; i < ports; i++)
            ifs.push_back({i, 0, 0xff, 0xff, 0xff, {{0x81 + 2 * i, UE_BULK, 64, 0}, {0x02 + 2 * i, UE_BULK, 64, 0}}});
        return plug_device(0x0403, pid, bcd, 0, 64, ifs);
    }
    // The device class and the control endpoint's packet size are parameters because the driver
    // tells the chip types apart by them. With two interfaces the interrupt endpoint sits alone on
    // interface 0 and the bulk pair on interface 1; otherwise interface 0 has all three.
    usbfake::device_model* pl2303(int cls, int mps0, int ifaces) {
        if (ifaces == 2)
            return plug_device(0x067b, 0x2303, 0x0300, cls, mps0,
                               {{0, 0, 0xff, 0, 0, {{0x81, UE_INTERRUPT, 10, 1}}},
                                {1, 0, 0xff, 0, 0, {{0x02, UE_BULK, 64, 0}, {0x83, UE_BULK, 64, 0}}}});
        return plug_device(
            0x067b, 0x2303, 0x0300, cls, mps0,
            {{0, 0, 0xff, 0, 0, {{0x81, UE_INTERRUPT, 10, 1}, {0x02, UE_BULK, 64, 0}, {0x83, UE_BULK, 64, 0}}}});
    }
    // Both inbound endpoints are of interrupt type: 0x81 with 32-byte packets carries the received
    // data, and 0x83 with 2-byte packets the status. The driver has to tell them apart although
    // their type is the same.
    usbfake::device_model* mct(uint16_t vid, uint16_t pid) {
        return plug_device(vid, pid, 0x0102, 0, 8,
                           {{0, 0, 0xff, 0, 0,
                             {{0x81, UE_INTERRUPT, 32, 1}, {0x83, UE_INTERRUPT, 2, 10}, {0x02, UE_BULK, 32, 0}}}});
    }

    // The vendor and class requests since the last call.
    std::vector<vendor_req> requests() {
        // Standard requests, such as those of enumeration, are left out of the result but still
        // counted as seen. A second call with no traffic in between returns an empty list.
        std::vector<vendor_req> v;
        for (size_t i = seen_; i < hc.requests.size(); i++) {
            const usbfake::request_record& r = hc.requests[i];
            if ((r.type & UT_VENDOR) != 0 || (r.type & UT_CLASS) != 0) v.push_back({r.type, r.request, r.value, r.index});
        }
        seen_ = hc.requests.size();
        return v;
    }
    void forget_requests() { seen_ = hc.requests.size(); }

    // The index is the order of attachment. at() throws when the adapter offered fewer ports, so a
    // missing port ends the test with an exception and no stray read.
    const struct ucom_methods& m(size_t port = 0) { return *children.at(port).uca.ucaa_methods; }
    void* arg(size_t port = 0) { return children.at(port).uca.ucaa_arg; }
    // Good for comparing addresses only. What lies behind the pointer is tucom's 8 bytes, not a
    // ucom_softc, so it must not be dereferenced.
    struct ucom_softc* child_sc(size_t port) {
        return static_cast<struct ucom_softc*>(device_private(children.at(port).dev));
    }
    // Only the output speed and two flag words are set; all else, the control characters included,
    // is zero.
    static struct termios termios_of(int speed, tcflag_t cflag, tcflag_t iflag = 0) {
        struct termios t;
        memset(&t, 0, sizeof(t));
        t.out_speed = speed;
        t.c_cflag = cflag;
        t.c_iflag = iflag;
        return t;
    }
    int param(int speed, tcflag_t cflag, tcflag_t iflag = 0, size_t port = 0) {
        struct termios t = termios_of(speed, cflag, iflag);
        // The usual XON and XOFF characters. With software flow control uftdi sends them in one
        // value, stop in the high byte: 0x1311.
        t.c_cc[VSTART] = 0x11;
        t.c_cc[VSTOP] = 0x13;
        return m(port).ucom_param(arg(port), children.at(port).uca.ucaa_portno, &t);
    }
    // The line and modem status the adapter reports for a port.
    std::pair<int, int> status(size_t port = 0) {
        // Neither preset is a value the tests expect, so an output the adapter fails to write
        // shows up as a mismatch.
        uint8_t lsr = 0xee, msr = 0xee;
        m(port).ucom_get_status(arg(port), children.at(port).uca.ucaa_portno, &lsr, &msr);
        return {lsr, msr};
    }
    // The status pipe the adapter opened on interface 0.
    struct usbd_pipe* status_pipe() {
        // Takes the head of the interface's pipe list. That is the status pipe because tucom opens
        // no data pipes; before ucom_open or after ucom_close there is nothing to find.
        struct usbd_interface* iface;
        EXPECT_EQ(usbd_device2interface_handle(dev, 0, &iface), USBD_NORMAL_COMPLETION);
        return iface->ui_pipes;
    }

    struct usbd_device* dev = nullptr;
    size_t seen_ = 0;
};

constexpr int V = UT_WRITE_VENDOR_DEVICE, C = UT_WRITE_CLASS_INTERFACE;

// ---- uftdi

TEST_F(userial, UftdiPortsByReleaseEachOnItsInterface) {
    // The product and release pairs select the port count. Product 0x6010 appears with two
    // releases, both of which must give two ports.
    const struct {
        uint16_t pid, bcd;
        int ports;
    } cases[] = {{0x6001, 0x0200, 1}, {0x6010, 0x0500, 2}, {0x6010, 0x0700, 2}, {0x6011, 0x0800, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bcd);
        // The model has four interfaces in every case, so a result of one or two ports cannot come
        // from counting interfaces.
        usbfake::device_model* d = ftdi(c.pid, c.bcd, 4);
        ASSERT_EQ(children.size(), static_cast<size_t>(c.ports));
        for (int i = 0; i < c.ports; i++) {
            const struct ucom_attach_args& a = children[(size_t)i].uca;
            // Port numbers start at 1, while interfaces and children start at 0.
            EXPECT_EQ(a.ucaa_portno, i + 1);
            EXPECT_EQ(a.ucaa_bulkin, 0x81 + 2 * i);
            EXPECT_EQ(a.ucaa_bulkout, 0x02 + 2 * i);
            EXPECT_EQ(a.ucaa_opkthdrlen, 0u);
            // With no header byte the whole 64-byte packet is payload.
            EXPECT_EQ(a.ucaa_obufsize, 64u);
            struct usbd_interface* iface;
            ASSERT_EQ(usbd_device2interface_handle(dev, (uint8_t)i, &iface), USBD_NORMAL_COMPLETION);
            // The same interface object is expected, not just an equal number: port 2 has to do
            // its transfers through interface 1.
            EXPECT_EQ(a.ucaa_iface, iface);
        }
        const std::string text = host::console_take();
        EXPECT_NE(text.find("tucom0 at uftdi0 portno 1\n"), std::string::npos) << text;
        (void)d;
        next_case();
    }
}

TEST_F(userial, UftdiSioHasAHeaderByteAndItsCodes) {
    ftdi(0x8372, 0x0200, 1);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0].uca.ucaa_opkthdrlen, 1u);
    // One byte of the 64-byte packet is taken by the header, which leaves 63 for data.
    EXPECT_EQ(children[0].uca.ucaa_obufsize, 63u);
    uint8_t from[] = "hello", to[64] = {};
    uint32_t count = 5;
    // count goes in as the payload length and comes back as the length to send, header included: 5
    // becomes 6.
    m().ucom_write(arg(), 1, to, from, &count);
    EXPECT_EQ(count, 6u);
    // The header holds the payload length above its two low bits, and here 1 in those bits: 5 << 2
    // | 1 is 0x15.
    EXPECT_EQ(to[0], (5 << 2) | 1);
    EXPECT_EQ(memcmp(to + 1, "hello", 5), 0);
    forget_requests();
    EXPECT_EQ(param(9600, CS8), 0);
    // This chip takes a code from a table for its speed, 5 for 9600, where the later chips take a
    // divisor. The other three requests have the same form on both.
    EXPECT_EQ(requests(), (std::vector<vendor_req>{{V, 11, 0, 1}, {V, 3, 5, 1}, {V, 4, 8, 1}, {V, 2, 0, 1}}));
}

// Request 11 resets the bit mode, 3 sets the speed, 4 the data format and 2 the flow control. The
// low byte of the index is the port number. In the format, the low bits are the data bits, 0x100
// is odd parity, 0x200 even parity and 0x1000 two stop bits, so CS5 with odd parity and CSTOPB
// gives 0x1105.
TEST_F(userial, UftdiParamSendsBitModeSpeedFormatAndFlow) {
    ftdi(0x6010, 0x0500, 2);
    ASSERT_EQ(children.size(), 2u);
    // Speeds are 3000000 divided by the rate. For 9600 that is 312.5: 312 is 0x138, and the code
    // for a half in bit 14 makes it 0x4138. For 300 it is 10000, or 0x2710. The high byte of the
    // flow request's index selects the kind: 1 for RTS/CTS, 4 for XON/XOFF. The last row shows
    // that IXON without IXOFF leaves flow control off.
    const struct {
        int speed;
        tcflag_t cflag, iflag;
        size_t port;
        std::vector<vendor_req> want;
    } cases[] = {
        {9600, CS8, 0, 0, {{V, 11, 0, 1}, {V, 3, 0x4138, 1}, {V, 4, 8, 1}, {V, 2, 0, 1}}},
        {115200, CS7 | PARENB | CFLOWRTS, 0, 1,
         {{V, 11, 0, 2}, {V, 3, 0x001a, 2}, {V, 4, 0x207, 2}, {V, 2, 0, 0x0102}}},
        {300, CS5 | PARENB | PARODD | CSTOPB, IXON | IXOFF, 0,
         {{V, 11, 0, 1}, {V, 3, 0x2710, 1}, {V, 4, 0x1105, 1}, {V, 2, 0x1311, 0x0401}}},
        {921600, CS6, IXON, 0, {{V, 11, 0, 1}, {V, 3, 0x8003, 1}, {V, 4, 6, 1}, {V, 2, 0, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        // Drops the requests of the attach or of the row before, so the comparison below is exact
        // in content and order.
        forget_requests();
        EXPECT_EQ(param(c.speed, c.cflag, c.iflag, c.port), 0);
        EXPECT_EQ(requests(), c.want);
    }
}

TEST_F(userial, UftdiSpeedsAreDivisorsOfThreeMegahertz) {
    // The 8U232AM's divisor: 14 bits and an eighths code in bits 14-15
    // (0, 1/2, 1/4, 1/8); each table speed within 3 % of what it asks.
    const int speeds[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
    // Indexed by the two-bit code. The order is that of the chip's codes, not of size: code 1 is a
    // half and code 3 an eighth.
    const double eighths[] = {0, 0.5, 0.25, 0.125};
    for (int s : speeds) {
        const int v = uftdi_speed_value(UFTDI_TYPE_8U232AM, s);
        // Has to stop the test, because a value of -1 would index the table below out of its
        // range.
        ASSERT_GE(v, 0) << s;
        // For 921600 the value 0x8003 has 3 in its low bits and code 2, a quarter: 3000000 / 3.25
        // is about 923077, within 0.2 % of the speed asked for.
        const double rate = 3000000.0 / ((v & 0x3fff) + eighths[v >> 14]);
        EXPECT_NEAR(rate / s, 1.0, 0.03) << s << " -> 0x" << std::hex << v;
    }
    // The older chip's table has no code for this speed, and -1 is how the function says so.
    EXPECT_EQ(uftdi_speed_value(UFTDI_TYPE_SIO, 230400), -1);
}

TEST_F(userial, UftdiUnknownSpeedIsRefusedAfterTheBitModeReset) {
    ftdi(0x6001, 0x0200, 1);
    // 230401 lies one above a supported speed: the table is matched exactly and nothing is
    // rounded. Zero is refused like any other unknown speed, unlike on umct.
    for (int speed : {1234, 0, 230401}) {
        SCOPED_TRACE(speed);
        forget_requests();
        EXPECT_EQ(param(speed, CS8), EINVAL);
        // The bit mode request goes out before the speed is looked up, so it is the one request
        // sent. Speed, format and flow control stay as they were on the chip.
        EXPECT_EQ(requests(), (std::vector<vendor_req>{{V, 11, 0, 1}}));
    }
}

TEST_F(userial, UftdiFailedRequestIsAnIoError) {
    usbfake::device_model* d = ftdi(0x6001, 0x0200, 1);
    // Only the format request is stalled. The bit mode and speed requests before it succeed, so
    // the error must come from the third step.
    d->stall = [](const usb_device_request_t& r) { return r.bRequest == FTDI_SIO_SET_DATA; };
    EXPECT_EQ(param(9600, CS8), EIO);
    d->stall = nullptr;
}

TEST_F(userial, UftdiOpenResetsProgramsAndTurnsOnHardwareFlow) {
    ftdi(0x6001, 0x0200, 1);
    forget_requests();
    EXPECT_EQ(m().ucom_open(arg(), 1), 0);
    // Open sends the reset, then a full parameter set at 9600 with eight data bits and two stop
    // bits (0x1008). That set turns flow control off, so the request that turns RTS/CTS on
    // (0x0101) has to come last.
    EXPECT_EQ(requests(), (std::vector<vendor_req>{{V, 0, 0, 1},
                                                   {V, 11, 0, 1},
                                                   {V, 3, 0x4138, 1},
                                                   {V, 4, 0x1008, 1},
                                                   {V, 2, 0, 1},
                                                   {V, 2, 0, 0x0101}}));
    m().ucom_set(arg(), 1, UCOM_SET_DTR, 1);
    m().ucom_set(arg(), 1, UCOM_SET_RTS, 0);
    // Replaces the format that open had programmed. The break requests below must carry this one,
    // not 0x1008.
    EXPECT_EQ(param(9600, CS7), 0);
    forget_requests();
    m().ucom_set(arg(), 1, UCOM_SET_BREAK, 1);
    m().ucom_set(arg(), 1, UCOM_SET_BREAK, 0);
    // Break is bit 0x4000 of the format value, so the driver has to send the current format along
    // with it: 0x4007 starts the break and 0x0007 ends it with seven data bits intact.
    EXPECT_EQ(requests(), (std::vector<vendor_req>{{V, 4, 0x4007, 1}, {V, 4, 0x0007, 1}}));
}

// Each packet from the chip starts with two status bytes, modem lines first and line status
// second, and ucom_read moves the data pointer past them. The rows run in order on one port, so
// each is judged against the status left by the rows before it.
TEST_F(userial, UftdiHeaderRules) {
    ftdi(0x6001, 0x0200, 1);
    struct {
        // The stored status changes only with a reported change: after 0x11, 0x00 the line status
        // still reads 0x60. Of the modem byte only the high nibble counts, so 0x1f after 0x11 is
        // the same state, 0x10.
        std::vector<uint8_t> in;
        size_t skip;     // where the payload starts
        bool change;     // status change reported
        int lsr, msr;    // status afterwards
    } cases[] = {
        {{0x11, 0x60, 'a', 'b'}, 2, true, 0x60, 0x10},   // CTS comes: news
        {{0x11, 0x60, 'c'}, 2, false, 0x60, 0x10},       // the same again
        {{0x11, 0x00}, 2, false, 0x60, 0x10},            // transmitter-empty bits are not news
        {{0x1f, 0x60}, 2, false, 0x60, 0x10},            // nor the low nibble
        {{0x11, 0x70}, 2, true, 0x70, 0x10},             // a break is
        {{0xb1}, 1, false, 0x70, 0x10},                  // too short: nothing in it
        {{}, 0, false, 0x70, 0x10},
        {{0x91, 0x60}, 2, true, 0x60, 0x90},             // carrier
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        uint8_t buf[64];
        // Fills what lies beyond the packet with bits that would count as a status change. A
        // driver that read past count in the one-byte or empty packet would report news and fail
        // the row.
        memset(buf, 0xf0, sizeof(buf));
        if (!c.in.empty()) memcpy(buf, c.in.data(), c.in.size());
        uint8_t* p = buf;
        uint32_t count = (uint32_t)c.in.size();
        status_changes.clear();
        m().ucom_read(arg(), 1, &p, &count);
        EXPECT_EQ(p - buf, (ptrdiff_t)c.skip);
        // The count stays the length of the whole packet. Only the pointer shows the header: four
        // bytes with a skip of two leave the payload a, b.
        EXPECT_EQ(count, c.in.size());
        EXPECT_EQ(status_changes.size(), c.change ? 1u : 0u);
        if (c.change && !status_changes.empty()) {
            EXPECT_EQ(status_changes[0], child_sc(0));
        }
        // Checked in every row, also where no change was reported, to show that ignored bits did
        // not get into the stored status.
        EXPECT_EQ(status(), std::make_pair(c.lsr, c.msr));
    }
}

TEST_F(userial, UftdiPortsKeepTheirOwnStatus) {
    ftdi(0x6010, 0x0500, 2);
    ASSERT_EQ(children.size(), 2u);
    auto read = [&](size_t port, uint8_t msr) {
        // 0x60 is the same line status for both ports, so only the modem byte can differ between
        // them.
        uint8_t buf[2] = {msr, 0x60}, *p = buf;
        uint32_t count = 2;
        m(port).ucom_read(arg(port), (int)port + 1, &p, &count);
    };
    read(0, 0x91);  // port 1: carrier
    read(1, 0x01);  // port 2: none
    status_changes.clear();
    // The same values again, in turn. If the ports shared one stored status, 0x91 and 0x01 would
    // each differ from the one before and be reported as changes.
    read(0, 0x91);
    read(1, 0x01);
    EXPECT_TRUE(status_changes.empty());
    EXPECT_EQ(status(0).second, 0x90);
    EXPECT_EQ(status(1).second, 0x00);
}


TEST_F(userial, AttachFailuresLeaveNoPort) {
    using ep = usbfake::endpoint_spec;
    // Each row takes one thing away from a device that would attach, or, in the first, puts an
    // interrupt endpoint where bulk out belongs. The row with stall_reset has all its endpoints,
    // so only the refused reset can stop it.
    const struct {
        uint16_t vid, pid;
        int mps0;
        std::vector<ep> eps;
        bool stall_reset;
        const char* text;
    } cases[] = {
        {0x0403, 0x6001, 64, {{0x81, UE_BULK, 64, 0}, {0x83, UE_INTERRUPT, 8, 1}}, false, "unexpected endpoint\n"},
        {0x0403, 0x6001, 64, {{0x81, UE_BULK, 64, 0}}, false, "Could not find data bulk out\n"},
        {0x067b, 0x2303, 64, {{0x02, UE_BULK, 64, 0}, {0x83, UE_BULK, 64, 0}}, false, "Could not find interrupt in\n"},
        {0x067b, 0x2303, 64,
         {{0x81, UE_INTERRUPT, 10, 1}, {0x02, UE_BULK, 64, 0}, {0x83, UE_BULK, 64, 0}},
         true,
         "reset failed, STALLED\n"},
        {0x0711, 0x0210, 8, {{0x81, UE_INTERRUPT, 32, 1}, {0x02, UE_BULK, 32, 0}}, false, "Could not find interrupt in\n"},
        {0x0711, 0x0210, 8, {{0x83, UE_INTERRUPT, 2, 1}, {0x02, UE_BULK, 32, 0}}, false, "Could not find data bulk in\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // This local hides the fixture's m(), which is of no use here: no child exists whose
        // methods could be called.
        auto m = std::make_unique<usbfake::device_model>();
        m->ddesc = usbfake::device_desc(c.vid, c.pid, 0x0200, 0, 1, c.mps0);
        m->configs.push_back(usbfake::config_desc(1, UC_BUS_POWERED, 50, {{0, 0, 0xff, 0, 0, c.eps}}));
        // Vendor request 1 is the first thing the uplcom reset needs. Standard requests pass, so
        // the device still enumerates.
        if (c.stall_reset)
            m->stall = [](const usb_device_request_t& r) { return r.bmRequestType == V && r.bRequest == 1; };
        dev = enumerate(keep(std::move(m)));
        // The refusal is the driver's alone: the device itself remains on the bus, without a port.
        ASSERT_NE(dev, nullptr);
        EXPECT_TRUE(children.empty());
        const std::string text = host::console_take();
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        next_case();
    }
}

// ---- uplcom

TEST_F(userial, UplcomSameCodingSendsNothing) {
    usbfake::device_model* d = pl2303(0, 64, 1);
    ASSERT_EQ(children.size(), 1u);
    d->control_out.clear();
    EXPECT_EQ(param(115200, CS8), 0);
    // The same speed and format as the call before, so no second coding goes out. The one below
    // differs and is sent.
    EXPECT_EQ(param(115200, CS8), 0);
    EXPECT_EQ(param(9600, CS7 | PARENB | CSTOPB), 0);
    std::vector<std::vector<uint8_t>> codings;
    for (const auto& w : d->control_out)
        if (w.type == C && w.request == UPLCOM_SET_LINE_CODING) {
            EXPECT_EQ(w.index, 0);
            codings.push_back(w.data);
        }
    // A coding is the speed in four bytes, low byte first, then stop bits, parity and data bits.
    // 115200 is 0x1c200, sent as 00 c2 01 00; 9600 is 0x2580, sent as 80 25 00 00. CSTOPB gives 2,
    // even parity 2 and CS7 7.
    EXPECT_EQ(codings, (std::vector<std::vector<uint8_t>>{{0x00, 0xc2, 0x01, 0x00, 0, 0, 8},
                                                           {0x80, 0x25, 0x00, 0x00, 2, 2, 7}}));
}

TEST_F(userial, UplcomRefusedCodingIsSentAgain) {
    usbfake::device_model* d = pl2303(0, 64, 1);
    d->stall = [](const usb_device_request_t& r) { return r.bRequest == UPLCOM_SET_LINE_CODING; };
    EXPECT_EQ(param(19200, CS8), EIO);
    d->stall = nullptr;
    forget_requests();
    // The coding the device stalled must not be remembered as set. If it were, this call would
    // find nothing changed and leave the chip at its old speed.
    EXPECT_EQ(param(19200, CS8), 0);
    const std::vector<vendor_req> r = requests();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0], (vendor_req{C, UPLCOM_SET_LINE_CODING, 0, 0}));
}

TEST_F(userial, UplcomChipTypeChoosesFlowOpenAndInitialisation) {
    // Class 0 with a 64-byte control packet is one chip type. A smaller packet or class 2 makes it
    // the other, with different index values and no initialisation sequence.
    const struct {
        int cls, mps0;
        int flow_index, open_index;
        bool init;
    } cases[] = {{0, 64, 0x61, 0x44, true}, {0, 8, 0x41, 0x24, false}, {2, 64, 0x41, 0x24, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cls * 100 + c.mps0);
        pl2303(c.cls, c.mps0, 1);
        ASSERT_EQ(children.size(), 1u);
        forget_requests();
        EXPECT_EQ(param(9600, CS8 | CFLOWRTS), 0);
        std::vector<vendor_req> r = requests();
        // Searched for, not compared at a fixed place, because the coding and line state requests
        // go out in the same call.
        EXPECT_NE(std::find(r.begin(), r.end(), vendor_req{V, 1, 0, c.flow_index}), r.end());
        // Flow control off asks nothing of the chip.
        EXPECT_EQ(param(9600, CS8), 0);
        for (const vendor_req& q : requests()) EXPECT_NE(q.type, V) << q;
        EXPECT_EQ(m().ucom_open(arg(), UCOM_UNK_PORTNO), 0);
        r = requests();
        // Open sends one vendor request, and on the type that needs it every step of the driver's
        // own pl2303x table, in order and with nothing in between.
        std::vector<vendor_req> want = {{V, 1, 2, c.open_index}};
        if (c.init) {
            for (const uplcom_init_step& s : pl2303x) want.push_back({s.type, s.request, s.value, s.index});
        }
        EXPECT_EQ(r, want);
        // Open started the status pipe; it is closed before next_case() takes the device away.
        m().ucom_close(arg(), UCOM_UNK_PORTNO);
        next_case();
    }
}

TEST_F(userial, UplcomTwoInterfacesSplitDataAndStatus) {
    pl2303(0, 64, 2);
    ASSERT_EQ(children.size(), 1u);
    struct usbd_interface* iface1;
    ASSERT_EQ(usbd_device2interface_handle(dev, 1, &iface1), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(children[0].uca.ucaa_iface, iface1);
    EXPECT_EQ(children[0].uca.ucaa_bulkin, 0x83);
    EXPECT_EQ(children[0].uca.ucaa_bulkout, 0x02);
    forget_requests();
    EXPECT_EQ(param(9600, CS8), 0);
    // The class requests are addressed to the data interface, number 1, while the status pipe
    // checked below belongs to interface 0.
    for (const vendor_req& q : requests()) EXPECT_EQ(q.index, 1) << q;
    EXPECT_EQ(m().ucom_open(arg(), UCOM_UNK_PORTNO), 0);
    EXPECT_NE(status_pipe(), nullptr);
    m().ucom_close(arg(), UCOM_UNK_PORTNO);
}

TEST_F(userial, UplcomLineStateSentOnChangeOnly) {
    pl2303(0, 64, 1);
    forget_requests();
    EXPECT_EQ(param(9600, CS8), 0);
    m().ucom_set(arg(), -1, UCOM_SET_DTR, 1);
    m().ucom_set(arg(), -1, UCOM_SET_DTR, 1);
    m().ucom_set(arg(), -1, UCOM_SET_RTS, 1);
    m().ucom_set(arg(), -1, UCOM_SET_BREAK, 1);
    std::vector<vendor_req> r = requests();
    // Six calls give five requests, since the second DTR repeats the first. The first request is
    // the line coding. The size check has to stop the test because the indexes below rely on it.
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[1], (vendor_req{C, UPLCOM_SET_CONTROL_LINE_STATE, 0, 0}));  // lines not set yet: off
    EXPECT_EQ(r[2], (vendor_req{C, UPLCOM_SET_CONTROL_LINE_STATE, 1, 0}));
    // DTR is bit 0 and RTS bit 1 of one value, so raising RTS has to send DTR again with it: 1
    // becomes 3.
    EXPECT_EQ(r[3], (vendor_req{C, UPLCOM_SET_CONTROL_LINE_STATE, 3, 0}));
    EXPECT_EQ(r[4], (vendor_req{C, UPLCOM_SEND_BREAK, 0xffff, 0}));
}

TEST_F(userial, UplcomStatusReportsAndShortOnes) {
    pl2303(0, 64, 1);
    EXPECT_EQ(m().ucom_open(arg(), UCOM_UNK_PORTNO), 0);
    struct usbd_pipe* pipe = status_pipe();
    ASSERT_NE(pipe, nullptr);
    // The modem lines are in byte 8 of the report. A report that ends before it is dropped, and
    // the lines of the last full report remain.
    const struct {
        std::vector<uint8_t> report;
        bool change;
        int msr;
    } cases[] = {
        {{0xa1, 0x20, 0, 0, 0, 0, 2, 0, 0x81, 0}, true, UMSR_CTS | UMSR_DCD},
        {{0xa1, 0x20, 0, 0, 0, 0, 2, 0, 0x0a, 0}, true, UMSR_RI | UMSR_DSR},
        {{0xa1, 0x20, 0, 0, 0, 0, 2, 0}, false, UMSR_RI | UMSR_DSR},  // no byte 8
        {{0xa1}, false, UMSR_RI | UMSR_DSR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report.size());
        status_changes.clear();
        // Finishes the transfer waiting on the status pipe with this report, which runs the
        // driver's interrupt callback before the call returns.
        usbfake::complete_head(&hc, pipe, c.report, USBD_NORMAL_COMPLETION);
        EXPECT_EQ(status_changes.size(), c.change ? 1u : 0u);
        EXPECT_EQ(status().second, c.msr);
    }
    m().ucom_close(arg(), UCOM_UNK_PORTNO);
}

// ---- umct

TEST_F(userial, UmctSpeedCodesOrDivisors) {
    // Product 0x0210 takes the divisor of 115200: 9600 gives 12 and 300 gives 384. The other two
    // take a code, 8 for 9600 and 12 for 115200, so the same 12 means different speeds. 1234 has
    // no code and goes out as four 0xff bytes.
    const struct {
        uint16_t vid, pid;
        int speed;
        uint32_t value;
    } cases[] = {{0x0711, 0x0210, 9600, 12},     {0x0711, 0x0210, 115200, 1}, {0x0711, 0x0210, 300, 384},
                 {0x0711, 0x0230, 9600, 8},      {0x050d, 0x0109, 4800, 6},  {0x0711, 0x0230, 1234, 0xffffffff},
                 {0x0711, 0x0230, 115200, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        usbfake::device_model* d = mct(c.vid, c.pid);
        ASSERT_EQ(children.size(), 1u);
        // Product 0x0230 alone gets the small output buffer; 0x0109 shares its speed codes but not
        // its limit.
        EXPECT_EQ(children[0].uca.ucaa_obufsize, c.pid == 0x0230 ? 16u : 256u);
        EXPECT_EQ(children[0].uca.ucaa_bulkin, 0x81);
        d->control_out.clear();
        EXPECT_EQ(param(c.speed, CS8), 0);
        ASSERT_EQ(d->control_out.size(), 2u);
        EXPECT_EQ(d->control_out[0].request, UMCT_SET_BAUD);
        // The value is sent in four bytes, low byte first: 384 is 0x180 and goes out as 80 01 00
        // 00.
        const std::vector<uint8_t> le = {uint8_t(c.value), uint8_t(c.value >> 8), uint8_t(c.value >> 16),
                                         uint8_t(c.value >> 24)};
        EXPECT_EQ(d->control_out[0].data, le);
        EXPECT_EQ(d->control_out[1].request, UMCT_SET_LCR);
        next_case();
    }
}

TEST_F(userial, UmctSpeedZeroSendsNoSpeed) {
    usbfake::device_model* d = mct(0x0711, 0x0210);
    d->control_out.clear();
    // Speed 0 is accepted, and the line format is still programmed.
    EXPECT_EQ(param(0, CS7 | PARENB), 0);
    ASSERT_EQ(d->control_out.size(), 1u);
    EXPECT_EQ(d->control_out[0].request, UMCT_SET_LCR);
    // 0x02 for seven data bits, 0x08 for parity and 0x10 for even parity make 0x1a.
    EXPECT_EQ(d->control_out[0].data, std::vector<uint8_t>{0x1a});
}

TEST_F(userial, UmctLineAndModemControl) {
    usbfake::device_model* d = mct(0x0711, 0x0210);
    // Sets the line control value the break calls below build on: 0x04 for two stop bits and 0x08
    // for odd parity, 0x0c in all.
    EXPECT_EQ(param(9600, CS5 | PARENB | PARODD | CSTOPB), 0);
    d->control_out.clear();
    m().ucom_set(arg(), -1, UCOM_SET_BREAK, 1);
    m().ucom_set(arg(), -1, UCOM_SET_BREAK, 0);
    m().ucom_set(arg(), -1, UCOM_SET_DTR, 1);
    m().ucom_set(arg(), -1, UCOM_SET_DTR, 1);
    m().ucom_set(arg(), -1, UCOM_SET_RTS, 1);
    m().ucom_set(arg(), -1, UCOM_SET_DTR, 0);
    std::vector<std::pair<int, int>> got;
    for (const auto& w : d->control_out) got.push_back({w.request, w.data.at(0)});
    // Break adds 0x40 to the stored line control and then takes it away. In the modem control DTR
    // is 0x01 and RTS 0x02 on top of a constant 0x08: 0x09, 0x0b, then 0x0a when DTR drops. The
    // repeated DTR call sends nothing.
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{
                       {UMCT_SET_LCR, 0x4c}, {UMCT_SET_LCR, 0x0c}, {UMCT_SET_MCR, 0x09}, {UMCT_SET_MCR, 0x0b},
                       {UMCT_SET_MCR, 0x0a}}));
}

TEST_F(userial, UmctStatusReports) {
    mct(0x0711, 0x0210);
    EXPECT_EQ(m().ucom_open(arg(), UCOM_UNK_PORTNO), 0);
    struct usbd_pipe* pipe = status_pipe();
    ASSERT_NE(pipe, nullptr);
    // The status pipe is the one on 0x83, not the data endpoint.
    EXPECT_EQ(pipe->up_endpoint->edesc->bEndpointAddress, 0x83);
    usbfake::complete_head(&hc, pipe, {0x28, 0}, USBD_NORMAL_COMPLETION);
    EXPECT_EQ(status().second, UMSR_DSR | UMSR_DCD);
    EXPECT_EQ(status_changes.size(), 1u);
    // An empty report holds no status byte, so nothing is reported and the count stays at 1.
    usbfake::complete_head(&hc, pipe, {}, USBD_NORMAL_COMPLETION);
    EXPECT_EQ(status_changes.size(), 1u);
    m().ucom_close(arg(), UCOM_UNK_PORTNO);
}

}  // namespace
