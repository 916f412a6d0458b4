// The CDC modem and the handheld drivers on the fake controller: a modem
// model with its class descriptors attaches umodem and a ucom child; its
// notifications and requests; the handhelds' connection records.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "dev/usb/tests/ucom_test_env.h"
#include "dev/usb/tests/usb_test_tree.h"
#include "dev/usb/umodemvar.h"
#include "dev/usb/uvisorvar.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/termios.h"
#include "tests/host/host_kernel.h"

namespace {

// A CDC modem: control interface 0 (class 2/2/1) with the header, call
// management, abstract control and union descriptors and an interrupt
// IN endpoint; data interface 1 with bulk 0x82 IN and 0x03 OUT.
std::unique_ptr<usbfake::device_model> cdc_modem(uint8_t cm_caps, uint8_t acm_caps, bool notify = true,
                                                 uint16_t vid = 0x0572, uint16_t pid = 0x1329,
                                                 bool cs_misplaced = false) {
    auto m = std::make_unique<usbfake::device_model>();
    m->ddesc = usbfake::device_desc(vid, pid, 0x0100, 2, 1, 64);
    std::vector<usbfake::endpoint_spec> ctl;
    if (notify) ctl.push_back({0x81, UE_INTERRUPT, 16, 10});
    std::vector<uint8_t> c = usbfake::config_desc(
        1, UC_BUS_POWERED, 50, {{0, 0, 2, 2, 1, ctl}, {1, 0, 0x0a, 0, 0, {{0x82, UE_BULK, 64, 0}, {0x03, UE_BULK, 64, 0}}}});
    const std::vector<uint8_t> cs = {5, 0x24, 0, 0x10, 0x01,  5, 0x24, 1, cm_caps, 1,
                                     4, 0x24, 2, acm_caps,    5, 0x24, 6, 0,       1};
    // Misplaced: before the first interface, where only a quirk looks.
    c.insert(c.begin() + (cs_misplaced ? 9 : 18), cs.begin(), cs.end());
    c[2] = static_cast<uint8_t>(c.size());
    c[3] = static_cast<uint8_t>(c.size() >> 8);
    m->configs = {c};
    m->strings.clear();
    return m;
}

class umodem_dev : public usbtest::usb_tree {
protected:
    void SetUp() override {
        usb_tree::SetUp();
        ucomtest::env_up();
    }
    void TearDown() override {
        usb_tree::TearDown();
        ucomtest::env_down();
    }
    std::vector<usbfake::control_write> class_writes(const usbfake::device_model* m) {
        std::vector<usbfake::control_write> w;
        for (const auto& c : m->control_out)
            if (c.type == UT_WRITE_CLASS_INTERFACE) w.push_back(c);
        return w;
    }
    struct umodem_softc* modem() {
        device_t d = device_find_by_driver_unit("umodem", 0);
        return d != nullptr ? static_cast<struct umodem_softc*>(device_private(d)) : nullptr;
    }
};

TEST_F(umodem_dev, AttachesUcomOnTheDataInterfaceAndSetsMultiplexing) {
    usbfake::device_model* m = keep(cdc_modem(0x03, 0x07));
    ASSERT_NE(enumerate(m), nullptr);
    const std::string text = host::console_take();
    EXPECT_NE(text.find("umodem0: data interface 1, has CM over data, has break\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ucom0 at umodem0\n"), std::string::npos) << text;
    const auto w = class_writes(m);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].request, 0x02);  // SET_COMM_FEATURE
    EXPECT_EQ(w[0].value, 1);
    EXPECT_EQ(w[0].index, 0);
    EXPECT_EQ(w[0].data, (std::vector<uint8_t>{0x02, 0x00}));
    ASSERT_NE(modem(), nullptr);
    EXPECT_EQ(modem()->sc_cm_over_data, 1);
}

TEST_F(umodem_dev, NoCommFeatureCapabilitySendsNoRequest) {
    usbfake::device_model* m = keep(cdc_modem(0x03, 0x00));
    ASSERT_NE(enumerate(m), nullptr);
    EXPECT_TRUE(class_writes(m).empty());
    ASSERT_NE(modem(), nullptr);
    EXPECT_EQ(modem()->sc_cm_over_data, 1);
    EXPECT_NE(host::console_take().find("has no break"), std::string::npos);
}

// SERIAL_STATE notifications of every shape: only a length of 2 counts,
// and bytes that did not come read 0 (not what the buffer held before).
TEST_F(umodem_dev, SerialStateNotifications) {
    usbfake::device_model* m = keep(cdc_modem(0x03, 0x07));
    ASSERT_NE(enumerate(m), nullptr);
    struct umodem_softc* sc = modem();
    ASSERT_NE(sc, nullptr);
    const struct {
        const char* what;
        std::vector<uint8_t> n;
        uint8_t msr;
        bool complaint;
    } cases[] = {
        {"carrier, DSR and ring", {0xa1, 0x20, 0, 0, 0, 0, 2, 0, 0x0b, 0}, UMSR_DCD | UMSR_DSR | UMSR_RI, false},
        {"length 3 dropped", {0xa1, 0x20, 0, 0, 0, 0, 3, 0, 0x00, 0, 0}, UMSR_DCD | UMSR_DSR | UMSR_RI, true},
        {"other notification ignored", {0xa1, 0x2a, 0, 0, 0, 0, 2, 0, 0x00, 0}, UMSR_DCD | UMSR_DSR | UMSR_RI, false},
        {"state byte missing reads 0", {0xa1, 0x20, 0, 0, 0, 0, 2, 0}, 0, false},
        {"carrier only", {0xa1, 0x20, 0, 0, 0, 0, 2, 0, 0x01, 0}, UMSR_DCD, false},
        {"header cut short", {0xa1, 0x20, 0, 0}, UMSR_DCD, true},
    };
    // The buffer holds an earlier notification's bytes.
    for (const auto& c : cases) {
        (void)host::console_take();
        uint8_t buf[24];
        memset(buf, 0x0b, sizeof buf);
        memcpy(buf, c.n.data(), c.n.size());
        umodem_notification(sc, buf, static_cast<uint32_t>(c.n.size()));
        EXPECT_EQ(sc->sc_msr, c.msr) << c.what;
        const bool complained = host::console_take().find("Invalid notification length!") != std::string::npos;
        EXPECT_EQ(complained, c.complaint) << c.what;
    }
}

TEST_F(umodem_dev, LineCodingSentOnlyWhenItChanges) {
    usbfake::device_model* m = keep(cdc_modem(0x00, 0x02));
    ASSERT_NE(enumerate(m), nullptr);
    struct umodem_softc* sc = modem();
    ASSERT_NE(sc, nullptr);
    struct termios t = {};
    const struct {
        int speed;
        tcflag_t cflag;
        std::vector<uint8_t> coding;  // empty: nothing sent
    } steps[] = {
        {115200, CS8, {0x00, 0xc2, 0x01, 0x00, 0, 0, 8}},
        {115200, CS8, {}},
        {9600, CS7 | PARENB | PARODD | CSTOPB, {0x80, 0x25, 0, 0, 2, 1, 7}},
        {9600, CS5 | PARENB, {0x80, 0x25, 0, 0, 0, 2, 5}},
    };
    for (const auto& s : steps) {
        m->control_out.clear();
        t.out_speed = s.speed;
        t.c_cflag = s.cflag;
        EXPECT_EQ(umodem_param(sc, 0, &t), 0);
        const auto w = class_writes(m);
        if (s.coding.empty()) {
            EXPECT_TRUE(w.empty()) << s.speed;
        } else {
            ASSERT_EQ(w.size(), 1u) << s.speed;
            EXPECT_EQ(w[0].request, 0x20);
            EXPECT_EQ(w[0].data, s.coding) << s.speed;
        }
    }
    // Control lines: a request only when a line changes; break needs the capability.
    hc.requests.clear();
    umodem_set(sc, 0, UCOM_SET_DTR, 1);
    umodem_set(sc, 0, UCOM_SET_DTR, 1);
    umodem_set(sc, 0, UCOM_SET_RTS, 1);
    umodem_set(sc, 0, UCOM_SET_BREAK, 1);
    std::vector<std::pair<int, int>> lines;
    for (const auto& r : hc.requests)
        if (r.type == UT_WRITE_CLASS_INTERFACE) lines.emplace_back(r.request, r.value);
    EXPECT_EQ(lines, (std::vector<std::pair<int, int>>{{0x22, 1}, {0x22, 3}}));
}

// The modem quirks of the quirk table's rows: call management over data
// assumed, no capability search (interface 0 is the data interface), and
// class descriptors anywhere in the configuration.
struct quirk_case {
    const char* what;
    uint16_t vid, pid;
    bool cs_misplaced;
    const char* line;
    bool comm_feature_sent;
};
const quirk_case quirk_cases[] = {
    {"no quirk", 0x0572, 0x1329, false, "umodem0: data interface 1, has CM over data, has break\n", true},
    {"CM over data assumed", 0x1004, 0x6000, false, "umodem0: data interface 1, has CM over data, has break\n",
     false},
    {"no capability search", 0x0e8d, 0x3329, false, "umodem0: data interface 0, has no CM over data, has no break\n",
     false},
    {"descriptors before the interfaces", 0x0803, 0x3095, true,
     "umodem0: data interface 1, has CM over data, has break\n", true},
    {"the same without the quirk", 0x0572, 0x1329, true, "no pointer to data interface\n", false},
};

class umodem_quirk : public umodem_dev, public ::testing::WithParamInterface<quirk_case> {};

TEST_P(umodem_quirk, RowChangesTheCapabilitySearch) {
    const quirk_case& c = GetParam();
    usbfake::device_model* m = keep(cdc_modem(0x03, 0x07, true, c.vid, c.pid, c.cs_misplaced));
    ASSERT_NE(enumerate(m), nullptr);
    const std::string text = host::console_take();
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    bool sent = false;
    for (const auto& w : class_writes(m)) sent = sent || w.request == 0x02;
    EXPECT_EQ(sent, c.comm_feature_sent);
}

INSTANTIATE_TEST_SUITE_P(rows, umodem_quirk, ::testing::ValuesIn(quirk_cases),
                         [](const ::testing::TestParamInfo<quirk_case>& info) {
                             std::string n;
                             for (const char* p = info.param.what; *p != '\0'; ++p)
                                 n += (isalnum(static_cast<unsigned char>(*p)) != 0) ? *p : '_';
                             return n;
                         });

// The phone: its modem port, carrier always, and the identify command,
// which answers while the phone is going away too.
TEST_F(umodem_dev, KyoceraPhoneIdentifiesItselfEvenWhileDying) {
    usbfake::device_model* m = keep(cdc_modem(0x03, 0x07, true, 0x0482, 0x0203));
    struct usbd_device* d = enumerate(m);
    ASSERT_NE(d, nullptr);
    const std::string text = host::console_take();
    EXPECT_NE(text.find("ucom0 at ukyopon0 portno 1: modem port\n"), std::string::npos) << text;
    device_t kd = device_find_by_driver_unit("ukyopon", 0);
    ASSERT_NE(kd, nullptr);
    auto* sc = static_cast<struct umodem_softc*>(device_private(kd));
    const dev_t dev = devsw_dev(UCOM_MAJOR, 0);
    sc->sc_dying = 1;
    uint8_t id[40];
    memset(id, 0xee, sizeof id);
    ASSERT_EQ(ucom_cdevsw.d_ioctl(dev, 0x402855d2UL, id, FREAD, curlwp), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(id), "ukyopon");
    int32_t bus, model, port;
    memcpy(&bus, id + 16, 4);
    memcpy(&model, id + 24, 4);
    memcpy(&port, id + 28, 4);
    EXPECT_EQ(bus, device_unit(hc.bus.ub_usbctl));
    EXPECT_EQ(id[20], d->ud_addr);
    EXPECT_EQ(model, 0);
    EXPECT_EQ(port, 1);
    EXPECT_EQ(id[21], 0xee);  // not written
    EXPECT_EQ(id[39], 0xee);
    int flag = 0;
    EXPECT_EQ(ucom_cdevsw.d_ioctl(dev, 0x40045582UL, &flag, FREAD, curlwp), EIO);  // the modem's own: refused
    sc->sc_dying = 0;
}

TEST(uvisor_records, ConnectionRecordsGivePorts) {
    // Visor: count 3, then (function, port) pairs.
    const uint8_t visor[18] = {3, 0, 2, 1, 1, 2, 7, 3};
    struct uvisor_ports p = uvisor_parse(UVISOR_FLAG_VISOR, visor, sizeof visor);
    ASSERT_EQ(p.count, 3u);
    EXPECT_STREQ(p.port[0].info, "HotSync");
    EXPECT_EQ(p.port[0].portno, 1);
    EXPECT_EQ(p.port[0].bulkin, 0x81);
    EXPECT_EQ(p.port[0].bulkout, 1);
    EXPECT_STREQ(p.port[1].info, "Debugger");
    EXPECT_STREQ(p.port[2].info, "unknown");
    EXPECT_EQ(p.port[2].bulkin, 0x83);

    // More than 8 entries give 8 ports.
    const uint8_t many[18] = {12, 0};
    EXPECT_EQ(uvisor_parse(UVISOR_FLAG_VISOR, many, sizeof many).count, 8u);

    // A short record: the entries that did not come are port 0, "Generic".
    const uint8_t short_visor[4] = {2, 0, 4, 5};
    p = uvisor_parse(UVISOR_FLAG_VISOR, short_visor, sizeof short_visor);
    ASSERT_EQ(p.count, 2u);
    EXPECT_STREQ(p.port[0].info, "Remote File System");
    EXPECT_EQ(p.port[0].portno, 5);
    EXPECT_EQ(p.port[1].portno, 0);
    EXPECT_STREQ(p.port[1].info, "Generic");

    // Palm: endpoints from the entry's nibbles when they differ, else its port.
    uint8_t palm[68] = {2, 1, 0, 0};
    palm[4 + 4] = 9;
    palm[4 + 5] = 0x23;
    palm[12 + 4] = 9;
    palm[12 + 5] = 0x45;
    p = uvisor_parse(UVISOR_FLAG_PALM4, palm, sizeof palm);
    ASSERT_EQ(p.count, 2u);
    EXPECT_EQ(p.port[0].bulkin, 0x82);
    EXPECT_EQ(p.port[0].bulkout, 3);
    EXPECT_EQ(p.port[1].bulkin, 0x84);
    EXPECT_EQ(p.port[1].portno, 1);
    EXPECT_STREQ(p.port[1].info, "sync");
    palm[1] = 0;
    p = uvisor_parse(UVISOR_FLAG_PALM4, palm, sizeof palm);
    EXPECT_EQ(p.port[0].bulkin, 0x89);
    EXPECT_EQ(p.port[0].bulkout, 9);
    // Cut after the first entry: the second reads 0.
    p = uvisor_parse(UVISOR_FLAG_PALM4, palm, 12);
    ASSERT_EQ(p.count, 2u);
    EXPECT_EQ(p.port[1].bulkin, 0x80);
    EXPECT_EQ(p.port[1].bulkout, 0);
}

}  // namespace
