// The SCSI-over-USB scanner adapter on the fake controller: the stages of
// the command chain, the results of failed and aborted stages, the sense
// fetch that a non-zero status byte starts, and attach refusals.  Commands
// go straight to the adapter's request routine; scsipi_done is wrapped to
// record each completion.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dev/usb/tests/usb_test_tree.h"
#include "dev/usb/usscannervar.h"
#include "tests/host/host_kernel.h"

namespace {

// A snapshot of the transfer at the moment of completion. The fields are copied because run()
// clears and reuses the same scsipi_xfer for each command.
struct completion {
    struct scsipi_xfer* xs;
    scsipi_xfer_result_t error;
    int resid;
    uint8_t status;
    std::vector<uint8_t> sense;
};
std::vector<completion> done;

}  // namespace

// Stands in for the SCSI layer's completion: it records and does nothing more, so the command is
// neither retried nor freed, and each call leaves one entry in done.
extern "C" void __wrap_scsipi_done(struct scsipi_xfer* xs) {
    const auto* s = reinterpret_cast<const uint8_t*>(&xs->sense.scsi_sense);
    // 32 bytes are kept whatever was received, the same length the adapter asks for in REQUEST
    // SENSE.
    done.push_back({xs, xs->error, xs->resid, xs->status, std::vector<uint8_t>(s, s + 32)});
}

namespace {

constexpr int kBulkIn = 0x81, kBulkOut = 0x02, kIntr = 0x83;

// Fixed-format sense of `len` bytes: key ILLEGAL REQUEST, ASC 0x24.
std::vector<uint8_t> sense_bytes(size_t len) {
    // Fields that lie beyond len are left out, so a short reply is a true prefix of the long one.
    // len must be at least 1, as the first byte is always written.
    std::vector<uint8_t> s(len, 0);
    s[0] = 0x70;
    if (len > 2) s[2] = SKEY_ILLEGAL_REQUEST;
    // The additional length counts the bytes after byte 7: 8 + 10 gives the usual 18 in all.
    if (len > 7) s[7] = 10;
    if (len > 12) s[12] = 0x24;
    return s;
}

class usscanner : public usbtest::usb_tree {
protected:
    void SetUp() override {
        usb_tree::SetUp();
        done.clear();
    }
    // A test that detaches the scanner itself must set sc to null first, because the softc goes
    // away with the device.
    void TearDown() override {
        // The completion thread the SCSI bus asked for was never made.
        if (sc != nullptr) sc->sc_channel.chan_thread = nullptr;
        usb_tree::TearDown();
    }

    // The scanner with these endpoints, enumerated; its softc or null.
    struct usscanner_softc* plug(std::vector<usbfake::endpoint_spec> eps = {{kBulkIn, UE_BULK, 64, 0},
                                                                          {kBulkOut, UE_BULK, 64, 0},
                                                                          {kIntr, UE_INTERRUPT, 1, 10}}) {
        auto m = std::make_unique<usbfake::device_model>();
        m->ddesc = usbfake::device_desc(0x03f0, 0x0701, 0x0100, 0, 1, 64);
        m->configs.push_back(usbfake::config_desc(1, UC_BUS_POWERED, 50, {{0, 0, 0xff, 0, 0, eps}}));
        model = keep(std::move(m));
        EXPECT_NE(enumerate(model), nullptr);
        // Looked up by name, since the driver makes its own device under the USB one. Null means
        // it did not attach at all; an adapter that found an endpoint missing still has a softc.
        device_t d = device_find_by_xname("usscanner0");
        if (d == nullptr) return nullptr;
        sc = static_cast<struct usscanner_softc*>(device_private(d));
        // From here on out_data[0] is the first command block a test sends.
        model->out_data.clear();
        return sc;
    }

    // Runs one command; its completions land in `done`.
    void run(const std::vector<uint8_t>& cdb, int datalen, uint32_t dir, std::vector<uint8_t>* data = nullptr) {
        // The transfer, its periph and the buffer are members, not locals, because a held command
        // is still using them after this function returns.
        xs = {};
        periph = {};
        periph.periph_lun = 0;
        xs.xs_periph = &periph;
        memcpy(xs.cmdstore, cdb.data(), cdb.size());
        xs.cmd = xs.cmdstore;
        xs.cmdlen = static_cast<int>(cdb.size());
        buf.assign(static_cast<size_t>(datalen), 0);
        // The size of data must equal datalen, which is what the adapter is told.
        if (data != nullptr) buf = *data;
        xs.data = buf.data();
        xs.datalen = datalen;
        // Starts at the full length, so a command whose data stage does no work reports all of it
        // as residual.
        xs.resid = datalen;
        xs.timeout = 10000;
        xs.xs_control = dir;
        // Called directly, without the SCSI layer's queue. If the model has all its replies
        // queued, the whole chain runs before this returns and done already has its entry.
        usscanner_scsipi_request(&sc->sc_channel, AREQ_RUN_XFER, &xs);
    }
    // Finds an open pipe by endpoint address, direction bit included; null if that endpoint has no
    // pipe.
    struct usbd_pipe* pipe(int ep) {
        for (struct usbd_pipe* p = sc->sc_iface->ui_pipes; p != nullptr; p = p->up_next)
            if (p->up_endpoint->edesc->bEndpointAddress == ep) return p;
        return nullptr;
    }
    void status(std::initializer_list<uint8_t> bytes) {
        // Each byte becomes a packet of its own, so each status read takes exactly one. {2, 0} is
        // a failed command followed by a good REQUEST SENSE.
        for (uint8_t b : bytes) model->in_queue[kIntr].push_back({b});
    }

    usbfake::device_model* model = nullptr;
    struct usscanner_softc* sc = nullptr;
    struct scsipi_xfer xs {};
    struct scsipi_periph periph {};
    std::vector<uint8_t> buf;
};

const std::vector<uint8_t> kTestUnitReady = {0x00, 0, 0, 0, 0, 0};
const std::vector<uint8_t> kInquiry = {0x12, 0, 0, 0, 36, 0};

TEST_F(usscanner, AttachesAsOneChannelAdapterWithTwoTargetsAndOwnIdZero) {
    ASSERT_NE(plug(), nullptr);
    // With its own id at 0, two targets leave only target 1 for the scanner.
    EXPECT_EQ(sc->sc_channel.chan_ntargets, 2);
    EXPECT_EQ(sc->sc_channel.chan_nluns, 1);
    EXPECT_EQ(sc->sc_channel.chan_id, 0);
    // One command at a time: the adapter has a single chain of stages and a single state.
    EXPECT_EQ(sc->sc_adapter.adapt_openings, 1);
    EXPECT_NE(sc->sc_child, nullptr);
    EXPECT_NE(host::console_take().find("scsibus0 at usscanner0"), std::string::npos);
}

TEST_F(usscanner, MissingInterruptEndpointAttachesNoBus) {
    // The softc is there even so. The refusal shows in the missing SCSI bus and the unopened pipe.
    ASSERT_NE(plug({{kBulkIn, UE_BULK, 64, 0}, {kBulkOut, UE_BULK, 64, 0}}), nullptr);
    EXPECT_EQ(sc->sc_child, nullptr);
    EXPECT_EQ(sc->sc_in_pipe, nullptr);
    EXPECT_NE(host::console_take().find("usscanner0: missing endpoint\n"), std::string::npos);
}

TEST_F(usscanner, NoDataCommandGoesStraightToTheStatusRead) {
    ASSERT_NE(plug(), nullptr);
    status({0});
    run(kTestUnitReady, 0, 0);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].error, XE_NOERROR);
    ASSERT_EQ(model->out_data.size(), 1u);
    EXPECT_EQ(model->out_data[0], kTestUnitReady);
    // The queued status byte is gone, which shows that the chain went through the status read and
    // not straight to completion.
    EXPECT_TRUE(model->in_queue[kIntr].empty());
    EXPECT_EQ(sc->sc_state, USSCANNER_IDLE);
}

TEST_F(usscanner, ShortDataInCompletesWithTheShortfallAsResidual) {
    ASSERT_NE(plug(), nullptr);
    std::vector<uint8_t> reply(20);
    for (size_t i = 0; i < reply.size(); i++) reply[i] = static_cast<uint8_t>(0xa0 + i);
    // 20 bytes for a request of 36: the short packet ends the data stage without an error and
    // leaves 16 as residual.
    model->in_queue[kBulkIn].push_back(reply);
    status({0});
    run(kInquiry, 36, XC_DATA_IN);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].error, XE_NOERROR);
    EXPECT_EQ(done[0].resid, 16);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 20), reply);
}

TEST_F(usscanner, DataOutFollowsTheCommandOnTheBulkOutPipe) {
    ASSERT_NE(plug(), nullptr);
    status({0});
    std::vector<uint8_t> payload = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    run({0x2a, 0, 0, 0, 0, 0, 0, 0, 9, 0}, 9, XC_DATA_OUT, &payload);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].error, XE_NOERROR);
    EXPECT_EQ(done[0].resid, 0);
    // Command and payload share the bulk-out pipe, so they are told apart by order: the command
    // block first, then the data.
    ASSERT_EQ(model->out_data.size(), 2u);
    EXPECT_EQ(model->out_data[1], payload);
}

TEST_F(usscanner, OversizedRequestFailsWithoutTraffic) {
    ASSERT_NE(plug(), nullptr);
    (void)host::console_take();
    const size_t before = hc.requests.size();
    // One byte over the limit, the smallest length that must be refused. The command completes at
    // once, before a stage is started.
    run(kInquiry, USSCANNER_BUFFER_SIZE + 1, XC_DATA_IN);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].error, XE_DRIVER_FAILURE);
    EXPECT_TRUE(model->out_data.empty());
    EXPECT_EQ(hc.requests.size(), before);
    EXPECT_NE(host::console_take().find("usscanner0: usscanner_scsipi_request: large datalen, 65537\n"),
              std::string::npos);
}

// A non-zero status byte is a failed command: REQUEST SENSE for 32 bytes
// follows, its own status ends the command.
struct sense_row {
    // 18 and 32 bytes are enough for full sense data; 8 bytes end before the additional sense code
    // and give the short result.
    size_t len;
    scsipi_xfer_result_t error;
};
void PrintTo(const sense_row& r, std::ostream* os) { *os << r.len << " sense bytes"; }
class usscanner_sense : public usscanner, public ::testing::WithParamInterface<sense_row> {};

TEST_P(usscanner_sense, NonZeroStatusFetchesTheSense) {
    ASSERT_NE(plug(), nullptr);
    const sense_row row = GetParam();
    model->in_queue[kBulkIn].push_back(sense_bytes(row.len));
    // The first byte fails the command and starts the sense fetch. The second ends that fetch; if
    // it were missing, the command would never complete.
    status({2, 0});
    run(kTestUnitReady, 0, 0);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].error, row.error);
    EXPECT_EQ(done[0].status, SCSI_CHECK);
    ASSERT_EQ(model->out_data.size(), 2u);
    // REQUEST SENSE with an allocation length of 32, sent on the same pipe as the second command
    // block.
    EXPECT_EQ(model->out_data[1], (std::vector<uint8_t>{0x03, 0, 0, 0, 32, 0}));
    EXPECT_TRUE(model->in_queue[kIntr].empty());
    const std::vector<uint8_t> want = sense_bytes(row.len);
    // Only the bytes the device sent are compared; what follows them is not checked.
    EXPECT_EQ(std::vector<uint8_t>(done[0].sense.begin(), done[0].sense.begin() + row.len), want);
}

INSTANTIATE_TEST_SUITE_P(lengths, usscanner_sense,
                         ::testing::Values(sense_row{18, XE_SENSE}, sense_row{32, XE_SENSE},
                                           sense_row{8, XE_SHORTSENSE}),
                         [](const auto& i) { return "bytes" + std::to_string(i.param.len); });

TEST_F(usscanner, StatusOfAFailedStageFetchesNoSense) {
    ASSERT_NE(plug(), nullptr);
    status({2});
    // Has to be set before run(), so that the command block stays pending and can be ended by
    // hand.
    model->hold_out = true;
    run(kTestUnitReady, 0, 0);
    usbfake::complete_head(&hc, pipe(kBulkOut), {}, USBD_TIMEOUT);
    ASSERT_EQ(done.size(), 1u);
    // The status byte 2 asks for sense, but the stage had already failed: the timeout stands, and
    // no second command block goes out.
    EXPECT_EQ(done[0].error, XE_TIMEOUT);
    EXPECT_EQ(model->out_data.size(), 1u);
}

// A stage ended by an abort did not do its work: the command completes
// once, as reset, through the status read.
struct abort_row {
    const char* stage;
    bool hold_out;
    int ep;
    int resid;
};
void PrintTo(const abort_row& r, std::ostream* os) { *os << r.stage; }
class usscanner_abort : public usscanner, public ::testing::WithParamInterface<abort_row> {};

TEST_P(usscanner_abort, CancelledStageEndsAsReset) {
    ASSERT_NE(plug(), nullptr);
    const abort_row row = GetParam();
    model->hold_out = row.hold_out;
    // The reply for the status read that follows the aborted stage. It says success, yet the
    // result must remain a reset.
    status({0});
    run(kInquiry, 36, XC_DATA_IN);
    // Shows that the command is still in the chosen stage and that the abort below has something
    // to cancel.
    ASSERT_TRUE(done.empty());
    usbd_abort_pipe(pipe(row.ep));
    ASSERT_EQ(done.size(), 1u) << row.stage;
    EXPECT_EQ(done[0].error, XE_RESET) << row.stage;
    EXPECT_EQ(done[0].resid, row.resid) << row.stage;
    EXPECT_TRUE(model->in_queue[kIntr].empty()) << row.stage;
}

INSTANTIATE_TEST_SUITE_P(stages, usscanner_abort,
                         ::testing::Values(abort_row{"command", true, kBulkOut, 36},
                                           abort_row{"data", false, kBulkIn, 36}),
                         [](const auto& i) { return std::string(i.param.stage); });

TEST_F(usscanner, DataTimeoutIsReportedAsTimeout) {
    ASSERT_NE(plug(), nullptr);
    status({0});
    // No data is queued, so the read stays pending until it is ended with the timeout below.
    run(kInquiry, 36, XC_DATA_IN);
    usbfake::complete_head(&hc, pipe(kBulkIn), {}, USBD_TIMEOUT);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].error, XE_TIMEOUT);
    EXPECT_EQ(done[0].resid, 36);
}

// Detach in the middle of a command completes it once, at once: no status
// read is left on a pipe that detach then closes.
TEST_F(usscanner, DetachDuringACommandCompletesItOnce) {
    ASSERT_NE(plug(), nullptr);
    // Still in the command stage: its pipe is the last one detach aborts.
    model->hold_out = true;
    run(kInquiry, 36, XC_DATA_IN);
    ASSERT_TRUE(done.empty());
    // TearDown does this for the other tests; here the device goes away earlier, so it has to be
    // done before the detach.
    sc->sc_channel.chan_thread = nullptr;
    ASSERT_EQ(usb_disconnect_port(&dummy, parent, CFDETACH_FORCE), 0);
    // The softc is gone after the detach, and this keeps TearDown from writing to it.
    sc = nullptr;
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].error, XE_RESET);
}

}  // namespace
