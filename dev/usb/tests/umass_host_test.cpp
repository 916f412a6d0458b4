// USB mass storage on the fake controller: the attach steps that read the
// device (endpoints, Get Max LUN) and both transports' state machines,
// each wire answer scripted (the status wrapper, stalls, the CBI status
// block) and every request the driver sent checked.

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "dev/scsipi/scsipiconf.h"
#include "dev/usb/tests/usb_test_tree.h"
#include "dev/usb/umassvar.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "tests/host/host_kernel.h"

namespace {

using usbfake::device_model;

struct outcome {
    int calls = 0, residue = -1, status = -1;
};

void record(struct umass_softc*, void* priv, int residue, int status) {
    outcome* o = static_cast<outcome*>(priv);
    o->calls++;
    o->residue = residue;
    o->status = status;
}

std::vector<uint8_t> csw(uint32_t sig, uint32_t tag, uint32_t residue, uint8_t status) {
    std::vector<uint8_t> b(13);
    USETDW(&b[0], sig);
    USETDW(&b[4], tag);
    USETDW(&b[8], residue);
    b[12] = status;
    return b;
}

// A control request the driver sent, as (type, request, value, index).
struct req {
    int type, request, index;
    bool operator==(const req&) const = default;
};
constexpr req kBbbReset = {UT_WRITE_CLASS_INTERFACE, UR_BBB_RESET, 0};
constexpr req kClearIn = {UT_WRITE_ENDPOINT, UR_CLEAR_FEATURE, 0x81};
constexpr req kClearOut = {UT_WRITE_ENDPOINT, UR_CLEAR_FEATURE, 0x02};
constexpr req kClearIntr = {UT_WRITE_ENDPOINT, UR_CLEAR_FEATURE, 0x83};
constexpr req kAdsc = {UT_WRITE_CLASS_INTERFACE, UR_CBI_ADSC, 0};

const uint8_t kTur[6] = {0x00, 0, 0, 0, 0, 0};
const uint8_t kInquiry[6] = {0x12, 0, 0, 0, 36, 0};

class umass : public usbtest::usb_tree {
protected:
    void TearDown() override {
        release();
        usbtest::usb_tree::TearDown();
    }
    void release() {
        if (wired) umass_disco(&sc);
        if (inited) {
            mutex_destroy(&sc.sc_lock);
            cv_destroy(&sc.sc_detach_cv);
        }
        wired = inited = false;
        sc = {};
        got = {};
    }
    // A fresh bus and record for the next case of a table.
    void next_case() {
        release();
        usbtest::usb_tree::TearDown();
        hc.models.clear();
        hc.requests.clear();
        models.clear();
        dummy = {};
        usbtest::usb_tree::SetUp();
        first_request = 0;
    }

    // A mass-storage interface with bulk 0x81/0x02 and, for the interrupt
    // variant of CBI (protocol 0), interrupt 0x83.  Its class is not 8, so
    // that no driver of the tree takes it: the test runs the attach itself
    // (which reads only the subclass and protocol).
    device_model* model(int subclass, int proto) {
        auto m = std::make_unique<device_model>();
        m->ddesc = usbfake::device_desc(0x1209, 0x0002, 0x0100, 0, 1);
        std::vector<usbfake::endpoint_spec> eps = {{0x81, UE_BULK, 64, 0}, {0x02, UE_BULK, 64, 0}};
        if (proto == 0) eps.push_back({0x83, UE_INTERRUPT, 2, 10});
        m->configs = {usbfake::config_desc(1, 0x80, 50, {{0, 0, 0xfe, subclass, proto, eps}})};
        return keep(std::move(m));
    }

    // Enumerates the model (and a second device on port 2) and runs the
    // attach up to the transport.
    bool attach(device_model* m, device_model* port2 = nullptr) {
        usbfake::device_model* r = attach_root(2);
        plug(r, 1, m);
        if (port2 != nullptr) plug(r, 2, port2);
        explore();
        udev = root()->ud_hub->ports[0].device;
        if (udev == nullptr) return false;
        usbd_interface_handle iface = nullptr;
        if (usbd_device2interface_handle(udev, 0, &iface) != USBD_NORMAL_COMPLETION) return false;
        const usb_interface_descriptor_t* id = usbd_get_interface_descriptor(iface);
        uiaa.device = udev;
        uiaa.iface = iface;
        uiaa.ifaceno = 0;
        uiaa.vendor = 0x1209;
        uiaa.product = 0x0002;
        uiaa.class_ = id->bInterfaceClass;
        uiaa.subclass = id->bInterfaceSubClass;
        uiaa.proto = id->bInterfaceProtocol;
        strlcpy(dev.dv_xname, "umass0", sizeof dev.dv_xname);
        dev.dv_private = &sc;
        inited = true;
        wired = umass_attach_wire(&dev, &uiaa);
        first_request = hc.requests.size();
        return wired;
    }

    void run(const uint8_t* cdb, int dir, int len, void* data = nullptr) {
        sc.sc_methods->wire_xfer(&sc, 0, const_cast<uint8_t*>(cdb), 6, data != nullptr ? data : buf, len, dir, 1000,
                                 0, record, &got);
    }

    // The requests since the attach, leaving out none.
    std::vector<req> requests() const {
        std::vector<req> v;
        for (size_t i = first_request; i < hc.requests.size(); i++) {
            const usbfake::request_record& r = hc.requests[i];
            v.push_back({r.type, r.request, r.index});
        }
        return v;
    }

    struct usbd_pipe* pipe(int ep) { return sc.sc_pipe[ep]; }

    // Ends the transfer queued on a pipe with `n` bytes already moved and
    // this status (the fake gives bytes only to a good completion).
    void end_queued(int ep, usbd_status st, const std::vector<uint8_t>& moved = {}) {
        struct usbd_xfer* x = pipe(ep)->up_qhead;
        ASSERT_NE(x, nullptr);
        if (!moved.empty()) {
            memcpy(KERNADDR(&x->ux_dmabuf, 0), moved.data(), moved.size());
            x->ux_actlen = (uint32_t)moved.size();
        }
        usbfake::complete_head(&hc, pipe(ep), {}, st);
    }

    struct device dev {};
    struct umass_softc sc {};
    struct usbif_attach_arg uiaa {};
    struct usbd_device* udev = nullptr;
    bool inited = false, wired = false;
    size_t first_request = 0;
    outcome got;
    uint8_t buf[UMASS_MAX_TRANSFER_SIZE + 1] = {};
};

TEST_F(umass, DescriptorsChooseTheTransportAndEndpoints) {
    device_model* m = model(UISUBCLASS_SCSI, UIPROTO_MASS_BBB);
    ASSERT_TRUE(attach(m));
    EXPECT_EQ(sc.sc_wire, UMASS_WPROTO_BBB);
    EXPECT_EQ(sc.sc_cmd, UMASS_CPROTO_SCSI);
    EXPECT_EQ(sc.sc_epaddr[UMASS_BULKIN], 0x81);
    EXPECT_EQ(sc.sc_epaddr[UMASS_BULKOUT], 0x02);
    EXPECT_EQ(sc.sc_methods, &umass_bbb_methods);
    for (int i = 0; i < XFER_NR; i++) EXPECT_NE(sc.transfer_xfer[i], nullptr) << i;
    EXPECT_NE(sc.datain_buffer, nullptr);
}

// A no-data command sends the 31-byte wrapper and reads the status
// wrapper at once; the status wrapper is checked in order (quirks first,
// then signature, tag, status), and each fault resets the device and
// completes as a wire failure.
TEST_F(umass, BulkOnlyStatusWrapperChecks) {
    const struct {
        const char* what;
        uint32_t quirks, sig, tag_delta;
        uint8_t status;
        int cb_status;
        bool reset;
    } cases[] = {
        {"good", 0, CSWSIGNATURE, 0, 0, STATUS_CMD_OK, false},
        {"failed", 0, CSWSIGNATURE, 0, 1, STATUS_CMD_FAILED, false},
        {"phase error", 0, CSWSIGNATURE, 0, 2, STATUS_WIRE_FAILED, true},
        {"status above 2", 0, CSWSIGNATURE, 0, 3, STATUS_WIRE_FAILED, true},
        {"bad signature", 0, 0x12345678, 0, 0, STATUS_WIRE_FAILED, true},
        {"USBU without the quirk", 0, CSWSIGNATURE_USBU, 0, 0, STATUS_WIRE_FAILED, true},
        {"USBU with the quirk", UMASS_QUIRK_WRONG_CSWSIG, CSWSIGNATURE_USBU, 0, 0, STATUS_CMD_OK, false},
        {"wrong tag", 0, CSWSIGNATURE, 1, 0, STATUS_WIRE_FAILED, true},
        {"wrong tag with the quirk", UMASS_QUIRK_WRONG_CSWTAG, CSWSIGNATURE, 1, 0, STATUS_CMD_OK, false},
        {"USBU quirk, bad tag", UMASS_QUIRK_WRONG_CSWSIG, CSWSIGNATURE_USBU, 5, 0, STATUS_WIRE_FAILED, true},
    };
    device_model* m = model(UISUBCLASS_SCSI, UIPROTO_MASS_BBB);
    ASSERT_TRUE(attach(m));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sc.sc_quirks = c.quirks;
        got = {};
        first_request = hc.requests.size();
        m->out_data.clear();
        const uint32_t tag = dCBWtag;
        m->in_queue[0x81] = {csw(c.sig, tag + c.tag_delta, 0, c.status)};
        run(kTur, DIR_NONE, 0);
        ASSERT_EQ(m->out_data.size(), 1u);
        const std::vector<uint8_t>& cbw = m->out_data[0];
        ASSERT_EQ(cbw.size(), 31u);
        EXPECT_EQ(UGETDW(&cbw[0]), (uint32_t)CBWSIGNATURE);
        EXPECT_EQ(UGETDW(&cbw[4]), tag);
        EXPECT_EQ(UGETDW(&cbw[8]), 0u);
        EXPECT_EQ(cbw[12], 0);
        EXPECT_EQ(cbw[14], 6);
        EXPECT_EQ(dCBWtag, tag + 1);
        EXPECT_EQ(got.calls, 1);
        EXPECT_EQ(got.status, c.cb_status);
        EXPECT_EQ(got.residue, 0);
        const std::vector<req> want =
            c.reset ? std::vector<req>{kBbbReset, kClearIn, kClearOut} : std::vector<req>{};
        EXPECT_EQ(requests(), want);
        EXPECT_EQ(sc.transfer_state, TSTATE_IDLE);
    }
}

// A stalled data phase clears that pipe, hands up what arrived and still
// reads the status wrapper.
TEST_F(umass, BulkOnlyDataStallClearsAndReadsTheStatus) {
    device_model* m = model(UISUBCLASS_SCSI, UIPROTO_MASS_BBB);
    ASSERT_TRUE(attach(m));
    const uint32_t tag = dCBWtag;
    uint8_t data[36];
    memset(data, 0xee, sizeof data);
    run(kInquiry, DIR_IN, 36, data);
    ASSERT_EQ(m->out_data.size(), 1u);
    EXPECT_EQ(m->out_data[0][12], CBWFLAGS_IN);
    EXPECT_EQ(UGETDW(&m->out_data[0][8]), 36u);
    EXPECT_EQ(got.calls, 0);
    m->in_queue[0x81] = {csw(CSWSIGNATURE, tag, 26, 0)};
    end_queued(UMASS_BULKIN, USBD_STALLED, std::vector<uint8_t>(10, 0x5a));
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.status, STATUS_CMD_OK);
    EXPECT_EQ(got.residue, 26);
    EXPECT_EQ(requests(), (std::vector<req>{kClearIn}));
    for (int i = 0; i < 10; i++) EXPECT_EQ(data[i], 0x5a) << i;
    EXPECT_EQ(data[10], 0xee);
}

// The first status read failing clears bulk-in and reads again; the second
// failing resets and completes with the whole length as residue.
TEST_F(umass, BulkOnlySecondStatusFailureResets) {
    device_model* m = model(UISUBCLASS_SCSI, UIPROTO_MASS_BBB);
    ASSERT_TRUE(attach(m));
    const uint32_t tag = dCBWtag;
    run(kInquiry, DIR_IN, 36);
    m->in_queue[0x81] = {};
    end_queued(UMASS_BULKIN, USBD_NORMAL_COMPLETION, std::vector<uint8_t>(36, 1));
    EXPECT_EQ(sc.transfer_state, TSTATE_BBB_STATUS1);
    end_queued(UMASS_BULKIN, USBD_STALLED);
    EXPECT_EQ(sc.transfer_state, TSTATE_BBB_STATUS2);
    EXPECT_EQ(got.calls, 0);
    end_queued(UMASS_BULKIN, USBD_STALLED);
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.status, STATUS_WIRE_FAILED);
    EXPECT_EQ(got.residue, 36);
    EXPECT_EQ(requests(), (std::vector<req>{kClearIn, kBbbReset, kClearIn, kClearOut}));
    // The next command still gets its tag and its status.
    m->in_queue[0x81] = {csw(CSWSIGNATURE, tag + 1, 0, 0)};
    got = {};
    run(kTur, DIR_NONE, 0);
    EXPECT_EQ(got.status, STATUS_CMD_OK);
}

// A reset request that cannot even start still runs the clears and
// completes the command.
TEST_F(umass, BulkOnlyResetThatCannotStartStillCompletes) {
    device_model* m = model(UISUBCLASS_SCSI, UIPROTO_MASS_BBB);
    ASSERT_TRUE(attach(m));
    run(kTur, DIR_NONE, 0);
    EXPECT_EQ(sc.transfer_state, TSTATE_BBB_STATUS1);
    hc.fail_transfers = 1;
    usbfake::complete_head(&hc, pipe(UMASS_BULKIN), csw(0x12345678, 0, 0, 0), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.status, STATUS_WIRE_FAILED);
    EXPECT_EQ(requests(), (std::vector<req>{kClearIn, kClearOut}));
    EXPECT_EQ(sc.transfer_state, TSTATE_IDLE);
}

// A synchronous first transfer (the polled path) that fails has already
// run its completion, and with it the reset: the command completes once.
TEST_F(umass, SynchronousFailureCompletesOnce) {
    device_model* m = model(UISUBCLASS_SCSI, UIPROTO_MASS_BBB);
    ASSERT_TRUE(attach(m));
    m->addr = -1;  // the device stops answering
    sc.sc_methods->wire_xfer(&sc, 0, const_cast<uint8_t*>(kTur), 6, buf, 0, DIR_NONE, 1000, USBD_SYNCHRONOUS, record,
                             &got);
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.status, STATUS_WIRE_FAILED);
    EXPECT_EQ(sc.transfer_state, TSTATE_IDLE);
}

// 65536 bytes is the buffer; one more fails at once without traffic.
TEST_F(umass, TransfersAboveTheBufferFailWithoutTraffic) {
    const struct {
        int proto, len;
        bool sent;
    } cases[] = {
        {UIPROTO_MASS_BBB, UMASS_MAX_TRANSFER_SIZE, true},
        {UIPROTO_MASS_BBB, UMASS_MAX_TRANSFER_SIZE + 1, false},
        {UIPROTO_MASS_CBI, UMASS_MAX_TRANSFER_SIZE + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        device_model* m = model(UISUBCLASS_SCSI, c.proto);
        ASSERT_TRUE(attach(m));
        got = {};
        m->out_data.clear();
        const uint8_t read10[6] = {0x28, 0, 0, 0, 0, 0};
        run(read10, DIR_IN, c.len);
        EXPECT_EQ(!m->out_data.empty() || !requests().empty(), c.sent);
        if (!c.sent) {
            EXPECT_EQ(got.calls, 1);
            EXPECT_EQ(got.status, STATUS_WIRE_FAILED);
            EXPECT_EQ(got.residue, c.len);
        }
        next_case();
    }
}

// Get Max LUN: a stall means one LUN and no forced LUN scan; an answer
// above 15 is more than the wrapper's 4-bit field addresses.
TEST_F(umass, GetMaxLunAnswers) {
    const struct {
        const char* what;
        usbd_status st;
        std::vector<uint8_t> answer;
        bool attached;
        int maxlun;
        bool forcel;
    } cases[] = {
        {"stall", USBD_STALLED, {}, true, 0, false},
        {"zero", USBD_NORMAL_COMPLETION, {0}, true, 0, false},
        {"one", USBD_NORMAL_COMPLETION, {1}, true, 1, true},
        {"0xff", USBD_NORMAL_COMPLETION, {0xff}, true, 15, true},
        {"I/O error", USBD_IOERROR, {}, false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        device_model* m = model(UISUBCLASS_SCSI, UIPROTO_MASS_BBB);
        std::vector<req> seen;
        m->answer = [&](const usb_device_request_t& r, std::vector<uint8_t>* in, usbd_status* st) {
            seen.push_back({r.bmRequestType, r.bRequest, UGETW(r.wIndex)});
            EXPECT_EQ(UGETW(r.wLength), 1);
            *st = c.st;
            *in = c.answer;
        };
        EXPECT_EQ(attach(m), c.attached);
        EXPECT_EQ(seen, (std::vector<req>{{UT_READ_CLASS_INTERFACE, UR_BBB_GET_MAX_LUN, 0}}));
        const std::string text = host::console_take();
        if (c.attached) {
            EXPECT_EQ(sc.maxlun, c.maxlun);
            EXPECT_EQ((sc.sc_busquirks & PQ_FORCELUNS) != 0, c.forcel);
        } else {
            EXPECT_NE(text.find("umass0: unable to get Max Lun: IOERROR"), std::string::npos) << text;
            EXPECT_EQ(sc.sc_pipe[UMASS_BULKIN], nullptr);
        }
        next_case();
    }
}

// A refused command block fails the command with nothing moved; the RBC
// quirk pads short blocks to 12 bytes.
TEST_F(umass, CbiCommandBlock) {
    device_model* m = model(UISUBCLASS_RBC, UIPROTO_MASS_CBI);
    bool stall = true;
    m->answer = [&](const usb_device_request_t& r, std::vector<uint8_t>*, usbd_status* st) {
        if (r.bRequest == UR_CBI_ADSC && stall) *st = USBD_STALLED;
    };
    ASSERT_TRUE(attach(m));
    run(kInquiry, DIR_IN, 36);
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.status, STATUS_CMD_FAILED);
    EXPECT_EQ(got.residue, 36);
    EXPECT_TRUE(m->out_data.empty());
    EXPECT_EQ(requests(), (std::vector<req>{kAdsc}));

    // Plain CBI has no status block: a command that moved its data ends
    // with its status unknown.
    stall = false;
    got = {};
    m->control_out.clear();
    m->in_queue[0x81] = {std::vector<uint8_t>(36, 7)};
    sc.sc_quirks = UMASS_QUIRK_RBC_PAD_TO_12;
    run(kInquiry, DIR_IN, 36);
    EXPECT_EQ(got.status, STATUS_CMD_UNKNOWN);
    EXPECT_EQ(got.residue, 0);
    ASSERT_EQ(m->control_out.size(), 1u);
    EXPECT_EQ(m->control_out[0].data, (std::vector<uint8_t>{0x12, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0}));
}

// The interrupt status block of CBI with command completion: UFI's sense
// codes (ignored while sense is fetched), else a type and a value; a block
// that is not a 2-byte completion leaves the outcome unknown: the device
// is reset and the command still completes.
TEST_F(umass, CbiStatusBlock) {
    const struct {
        const char* what;
        int subclass;
        std::vector<uint8_t> block;
        int sense;
        int cb_status;
        bool reset;
    } cases[] = {
        {"pass", UISUBCLASS_SFF8070I, {0, 0}, 0, STATUS_CMD_OK, false},
        {"fail", UISUBCLASS_SFF8070I, {0, 1}, 0, STATUS_CMD_FAILED, false},
        {"persistent failure", UISUBCLASS_SFF8070I, {0, 3}, 0, STATUS_CMD_FAILED, false},
        {"phase error", UISUBCLASS_SFF8070I, {0, 2}, 0, STATUS_WIRE_FAILED, false},
        {"type 1", UISUBCLASS_SFF8070I, {1, 0}, 0, STATUS_WIRE_FAILED, true},
        {"one byte", UISUBCLASS_SFF8070I, {0}, 0, STATUS_WIRE_FAILED, true},
        {"UFI good", UISUBCLASS_UFI, {0, 0}, 0, STATUS_CMD_OK, false},
        {"UFI medium not present", UISUBCLASS_UFI, {0x3a, 0}, 0, STATUS_CMD_FAILED, false},
        {"UFI during sense", UISUBCLASS_UFI, {0x3a, 0}, 1, STATUS_CMD_OK, false},
        {"UFI one byte", UISUBCLASS_UFI, {0x3a}, 0, STATUS_WIRE_FAILED, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        device_model* m = model(c.subclass, UIPROTO_MASS_CBI_I);
        ASSERT_TRUE(attach(m));
        EXPECT_EQ(sc.sc_methods, &umass_cbi_methods);
        sc.sc_sense = c.sense;
        m->in_queue[0x83] = {c.block};
        run(kTur, DIR_NONE, 0);
        EXPECT_EQ(got.calls, 1);
        EXPECT_EQ(got.status, c.cb_status);
        EXPECT_EQ(got.residue, 0);
        const std::vector<req> want =
            c.reset ? std::vector<req>{kAdsc, kAdsc, kClearIn, kClearOut} : std::vector<req>{kAdsc};
        EXPECT_EQ(requests(), want);
        if (c.reset) {
            ASSERT_EQ(m->control_out.size(), 2u);
            EXPECT_EQ(m->control_out[1].data,
                      (std::vector<uint8_t>{0x1d, 0x04, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
        }
        next_case();
    }
}

TEST_F(umass, MatchByClassSubclassProtocol) {
    const struct {
        int cls, subclass, proto, want;
    } cases[] = {
        {UICLASS_MASS, UISUBCLASS_SCSI, UIPROTO_MASS_BBB, UMATCH_IFACECLASS_IFACESUBCLASS_IFACEPROTO},
        {UICLASS_MASS, UISUBCLASS_RBC, UIPROTO_MASS_CBI_I, UMATCH_IFACECLASS_IFACESUBCLASS_IFACEPROTO},
        {UICLASS_MASS, UISUBCLASS_UFI, UIPROTO_MASS_BBB_OLD, UMATCH_IFACECLASS_IFACESUBCLASS_IFACEPROTO},
        {UICLASS_MASS, UISUBCLASS_SCSI, 0x62, UMATCH_IFACECLASS_IFACESUBCLASS},
        {UICLASS_MASS, 7, UIPROTO_MASS_BBB, UMATCH_IFACECLASS},
        {UICLASS_MASS, 0, UIPROTO_MASS_BBB, UMATCH_IFACECLASS},
        {0xff, UISUBCLASS_SCSI, UIPROTO_MASS_BBB, UMATCH_NONE},
    };
    for (const auto& c : cases) {
        struct usbif_attach_arg a {};
        a.vendor = 0x1209;
        a.product = 0x0002;
        a.class_ = c.cls;
        a.subclass = c.subclass;
        a.proto = c.proto;
        EXPECT_EQ(umass_match(nullptr, nullptr, &a), c.want) << c.cls << "/" << c.subclass << "/" << c.proto;
    }
}

// Data out goes from the caller's buffer in one bulk transfer; a stalled
// CBI data phase clears its pipe and fails with the whole length.
TEST_F(umass, DataOutAndCbiDataStall) {
    device_model* m = model(UISUBCLASS_SCSI, UIPROTO_MASS_BBB);
    ASSERT_TRUE(attach(m));
    const uint32_t tag = dCBWtag;
    uint8_t data[100];
    for (int i = 0; i < 100; i++) data[i] = (uint8_t)(i * 3);
    m->in_queue[0x81] = {csw(CSWSIGNATURE, tag, 0, 0)};
    const uint8_t write6[6] = {0x0a, 0, 0, 1, 1, 0};
    run(write6, DIR_OUT, 100, data);
    ASSERT_EQ(m->out_data.size(), 2u);
    EXPECT_EQ(UGETDW(&m->out_data[0][8]), 100u);
    EXPECT_EQ(m->out_data[0][12], CBWFLAGS_OUT);
    EXPECT_EQ(m->out_data[1], std::vector<uint8_t>(data, data + 100));
    EXPECT_EQ(got.status, STATUS_CMD_OK);

    next_case();
    m = model(UISUBCLASS_SFF8070I, UIPROTO_MASS_CBI_I);
    ASSERT_TRUE(attach(m));
    run(kInquiry, DIR_IN, 36);
    end_queued(UMASS_BULKIN, USBD_STALLED, std::vector<uint8_t>(4, 1));
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.status, STATUS_CMD_FAILED);
    EXPECT_EQ(got.residue, 36);
    EXPECT_EQ(requests(), (std::vector<req>{kAdsc, kClearIn}));
}

// A stalled status block clears the interrupt pipe and fails the command.
TEST_F(umass, CbiStatusStallClearsAndFails) {
    device_model* m = model(UISUBCLASS_SFF8070I, UIPROTO_MASS_CBI_I);
    ASSERT_TRUE(attach(m));
    run(kTur, DIR_NONE, 0);
    EXPECT_EQ(sc.transfer_state, TSTATE_CBI_STATUS);
    end_queued(UMASS_INTRIN, USBD_STALLED);
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.status, STATUS_CMD_FAILED);
    EXPECT_EQ(requests(), (std::vector<req>{kAdsc, kClearIntr}));
}

// A child that refuses to detach keeps the bus record and the pipes, so
// a later detach can still release them.
TEST_F(umass, ChildDetachErrorKeepsRecordAndPipes) {
    auto other = std::make_unique<device_model>();
    other->ddesc = usbfake::device_desc(0x1234, 0x0001, 0x0100, 0xff, 1);
    other->configs = {usbfake::config_desc(1, 0x80, 50, {{0, 0, 0xff, 0, 0, {}}})};
    device_model* o = keep(std::move(other));
    ASSERT_TRUE(attach(model(UISUBCLASS_SCSI, UIPROTO_MASS_BBB), o));
    struct usbd_device* d2 = root()->ud_hub->ports[1].device;
    ASSERT_NE(d2, nullptr);
    ASSERT_NE(d2->ud_subdevs, nullptr);
    device_t child = d2->ud_subdevs[0];
    ASSERT_NE(child, nullptr);
    struct umassbus_softc* bus = static_cast<struct umassbus_softc*>(kmem_zalloc(sizeof *bus, KM_SLEEPOK));
    bus->sc_child = child;
    bus->sc_size = sizeof *bus;
    sc.bus = bus;
    usbtest::tdev_detach_error = EBUSY;
    EXPECT_EQ(umass_detach(&dev, 0), EBUSY);
    EXPECT_EQ(sc.bus, bus);
    EXPECT_NE(sc.sc_pipe[UMASS_BULKIN], nullptr);
    EXPECT_NE(sc.transfer_xfer[XFER_BBB_CBW], nullptr);
    usbtest::tdev_detach_error = 0;
    umass_childdet(&dev, child);
    EXPECT_EQ(bus->sc_child, nullptr);
    EXPECT_EQ(umass_detach(&dev, 0), 0);
    EXPECT_EQ(sc.bus, nullptr);
    EXPECT_EQ(sc.sc_pipe[UMASS_BULKIN], nullptr);
    EXPECT_EQ(sc.transfer_xfer[XFER_BBB_CBW], nullptr);
    wired = inited = false;  // the detach released and destroyed them
}

}  // namespace
