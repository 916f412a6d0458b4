// The ISD-ATA layer of USB mass storage over a recording wire: the
// command blocks of block requests (chunks, LBA and CHS addresses), the
// requests it refuses or ends at once, kill_pending, and IDENTIFY with its
// byte-order rule and its bounded wait.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dev/ata/atareg.h"
#include "dev/usb/tests/usb_test_tree.h"
#include "dev/usb/umass_isdata.h"
#include "sys/cons.h"
#include "sys/device.h"
#include "sys/disklabel.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "tests/host/host_kernel.h"

namespace {

// One command as the layer handed it to the wire. The command bytes are copied, but data stays the
// caller's pointer, so a test can check where in the request's buffer a chunk starts. cb and priv
// are kept so that a test can give the answer itself later.
struct wire_call {
    int lun;
    std::vector<uint8_t> cmd;
    void* data;
    int datalen, dir;
    unsigned timeout;
    umass_callback cb;
    void* priv;
};
std::vector<wire_call> calls;
// How the wire answers: at once with this status and residue, or (when
// hold) not at all until the test calls back.
bool hold = false;
// Status and residue hold for each transfer until a test changes them, so a failure set here
// already hits the first chunk.
int answer_status = STATUS_CMD_OK;
int answer_residue = 0;
std::vector<uint8_t> answer_data;  // copied into an IN transfer

// Stands in for the transport. The call is recorded before cb runs, so a transfer started from
// inside the callback lands behind it in calls and the order stays that of sending.
void record_xfer(struct umass_softc* sc, int lun, void* cmd, int cmdlen, void* data, int datalen, int dir,
                 unsigned timeout, int, umass_callback cb, void* priv) {
    const auto* c = static_cast<const uint8_t*>(cmd);
    calls.push_back({lun, std::vector<uint8_t>(c, c + cmdlen), data, datalen, dir, timeout, cb, priv});
    // The request stays outstanding: a test finishes it through calls[0].cb, or checks what
    // happens when nobody does.
    if (hold) return;
    // The data has to be in place before cb reports the transfer finished. The copy stops at
    // datalen, so an answer longer than the buffer cannot overrun it.
    if (dir == DIR_IN && !answer_data.empty())
        memcpy(data, answer_data.data(), std::min<size_t>(answer_data.size(), static_cast<size_t>(datalen)));
    cb(sc, priv, answer_residue, answer_status);
}
// Only the transfer method is filled in; a path that called through either of the other two would
// hit a null pointer.
const struct umass_wire_methods recording_wire = {record_xfer, nullptr, nullptr};

int done_calls = 0;
void count_done(device_t) { done_calls++; }

// Builds the bus record by hand instead of attaching, so the tests can drive the uisdata_bustype
// entry points with no USB device behind them.
class isdata : public ::testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        hold = false;
        answer_status = STATUS_CMD_OK;
        answer_residue = 0;
        answer_data.clear();
        done_calls = 0;
        saved_cn_tab = cn_tab;
        // Kernel messages go to the capture console, where tests look for them. The take that
        // follows drops text left over from an earlier test.
        cn_tab = &host::capture_cons;
        (void)host::console_take();
        sc = {};
        sc.sc_methods = &recording_wire;
        dev = {};
        // The name shows up in messages, such as the "umass0: multiple uisdata_bio" that a test
        // below expects.
        strcpy(dev.dv_xname, "umass0");
        sc.sc_dev = &dev;
        // The record comes zeroed, so no command is outstanding at the start. TearDown must free
        // it with this same size.
        scbus = static_cast<struct uisdata_softc*>(kmem_zalloc(sizeof *scbus, KM_SLEEPOK));
        scbus->base.sc_size = sizeof *scbus;
        scbus->sc_umass = &sc;
        // Bytes 4 and 5 of the configuration become the first two bytes of each command block.
        scbus->sc_isd_config[4] = 0x24;
        scbus->sc_isd_config[5] = 0x24;
        scbus->sc_drv_data.drive_type = DRVT_ATA;
        // Completion is reported through this hook; counting the calls shows that a request ends
        // once, neither zero times nor twice.
        scbus->sc_drv_data.drv_done = count_done;
        sc.bus = &scbus->base;
        label = {};
        // Geometry for CHS requests: 16 heads of 63 sectors make 1008 sectors per cylinder.
        label.d_sector_size = 512;
        label.d_sectors_per_track = 63;
        label.d_tracks_per_cylinder = 16;
    }
    void TearDown() override {
        kmem_free(scbus, sizeof *scbus);
        cn_tab = saved_cn_tab;
    }

    struct ata_drive* drv() { return &scbus->sc_drv_data; }
    // A block request as wd makes it.
    int start(int64_t blkno, int bytes, int multi, uint16_t flags) {
        // The buffer may move here, so data pointers recorded from an earlier start() are no
        // longer good after a second one.
        data.assign(static_cast<size_t>(bytes), 0);
        bio = {};
        bio.flags = flags;
        bio.multi = multi;
        bio.lp = &label;
        bio.blkno = blkno;
        bio.bcount = bytes;
        bio.databuf = data.data();
        // The bad-sector list ends at -1, so this makes it empty.
        bio.badsect[0] = -1;
        // The return value only tells whether the request has ended (EXEC_COMPLETE), is
        // outstanding (EXEC_QUEUED) or was not taken (EXEC_TRY_AGAIN). Success or failure is in
        // bio.error.
        return uisdata_bustype.ata_bio(drv(), &bio);
    }

    struct umass_softc sc {};
    struct device dev {};
    struct consdev* saved_cn_tab = nullptr;
    struct uisdata_softc* scbus = nullptr;
    struct disklabel label {};
    struct ata_bio bio {};
    std::vector<uint8_t> data;
};

// ---- Chunks: the multiple count, capped at what the transport's buffer holds.

struct chunk_row {
    int multi, bytes;
    std::vector<int> sectors;  // per chunk
};
// googletest finds PrintTo by the type of its argument and uses it to show the row in failure
// messages instead of raw bytes.
void PrintTo(const chunk_row& r, std::ostream* os) { *os << "multiple " << r.multi << ", " << r.bytes << " bytes"; }
class isdata_chunks : public isdata, public ::testing::WithParamInterface<chunk_row> {};

// One request must go out as consecutive chunks that cover the buffer without gap or overlap. With
// multiple 16, 20 KB is 40 sectors and leaves as 16, 16 and 8.
TEST_P(isdata_chunks, WriteGoesOutInChunksOfTheMultipleCount) {
    const chunk_row row = GetParam();
    EXPECT_EQ(start(1000, row.bytes, row.multi, BIOF_LBA), EXEC_COMPLETE);
    ASSERT_EQ(calls.size(), row.sectors.size());
    // Byte offset at which the next chunk must start.
    int skip = 0;
    for (size_t i = 0; i < calls.size(); i++) {
        const wire_call& c = calls[i];
        // Fatal on purpose: the indexing below needs all 16 bytes to be there.
        ASSERT_EQ(c.cmd.size(), 16u);
        EXPECT_EQ(c.cmd[0], 0x24);
        EXPECT_EQ(c.cmd[1], 0x24);
        EXPECT_EQ(c.cmd[3], UISDATA_REGSEL_RW);
        EXPECT_EQ(c.cmd[4], 1);
        EXPECT_EQ(c.cmd[7], static_cast<uint8_t>(row.sectors[i])) << "chunk " << i;
        EXPECT_EQ(c.cmd[12], WDCC_WRITE);
        EXPECT_EQ(c.datalen, row.sectors[i] * 512) << "chunk " << i;
        EXPECT_EQ(c.data, data.data() + skip) << "chunk " << i;
        EXPECT_EQ(c.dir, DIR_OUT);
        EXPECT_EQ(c.timeout, 10000u);
        EXPECT_EQ(c.lun, 0);
        skip += c.datalen;
    }
    // The request record is advanced as chunks finish: after 20 KB from block 1000, bcount is 0,
    // blkdone 40 and blkno 1040.
    EXPECT_EQ(bio.bcount, 0);
    EXPECT_EQ(bio.blkdone, row.bytes / 512);
    EXPECT_EQ(bio.blkno, 1000 + row.bytes / 512);
    EXPECT_EQ(bio.error, BIOE_NOERROR);
    // Completion is signalled per request, not per chunk.
    EXPECT_EQ(done_calls, 1);
}

// 128 KB is 256 sectors. A multiple of 128 gives two chunks of 0x80 sectors, or 64 KB each; 255
// would make chunks of 127.5 KB, so it is capped to the same two.
INSTANTIATE_TEST_SUITE_P(counts, isdata_chunks,
                         ::testing::Values(chunk_row{128, 128 * 1024, {0x80, 0x80}},
                                           chunk_row{255, 128 * 1024, {0x80, 0x80}},
                                           chunk_row{16, 20 * 1024, {16, 16, 8}},
                                           chunk_row{1, 1024, {1, 1}}),
                         [](const auto& i) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique in the suite, hence forms like multi16_20k.
                             return "multi" + std::to_string(i.param.multi) + "_" +
                                    std::to_string(i.param.bytes / 1024) + "k";
                         });

// ---- Addresses.

struct address_row {
    // Also used as the test's name, so it must be unique and free of spaces and punctuation.
    const char* what;
    uint16_t flags;
    int64_t blkno;
    // Expected command block bytes 8 to 11, in this order.
    uint8_t sector, cyl_lo, cyl_hi, devhead;
};
void PrintTo(const address_row& r, std::ostream* os) { *os << r.what; }
class isdata_address : public isdata, public ::testing::WithParamInterface<address_row> {};

TEST_P(isdata_address, RegistersCarryTheBlockAddress) {
    const address_row row = GetParam();
    // One sector keeps the request to a single command. The cast is needed because | widens the
    // flags to int.
    start(row.blkno, 512, 1, static_cast<uint16_t>(row.flags | BIOF_READ));
    ASSERT_EQ(calls.size(), 1u) << row.what;
    const std::vector<uint8_t>& c = calls[0].cmd;
    EXPECT_EQ(c[8], row.sector) << row.what;
    EXPECT_EQ(c[9], row.cyl_lo) << row.what;
    EXPECT_EQ(c[10], row.cyl_hi) << row.what;
    EXPECT_EQ(c[11], row.devhead) << row.what;
    EXPECT_EQ(c[12], WDCC_READ) << row.what;
    EXPECT_EQ(calls[0].dir, DIR_IN) << row.what;
}

// In LBA mode 0x01234567 is split from the low end: 0x67, 0x45 and 0x23 fill sector and cylinder,
// and the top four bits, 1, join the LBA bit 0x40 to give 0x41. In CHS mode sectors count from 1,
// so an offset of 62 in the track becomes sector 63. Cylinder 0x12c needs both cylinder bytes,
// 0x2c low and 0x01 high.
INSTANTIATE_TEST_SUITE_P(modes, isdata_address,
                         ::testing::Values(address_row{"lba", BIOF_LBA, 0x01234567, 0x67, 0x45, 0x23, 0x41},
                                           // (2 * 16 + 5) * 63 + 10: cylinder 2, head 5, sector 11
                                           address_row{"chs", 0, (2 * 16 + 5) * 63 + 10, 11, 2, 0, 5},
                                           // cylinder 300 = 0x12c
                                           address_row{"chs_high_cylinder", 0, (300 * 16 + 15) * 63 + 62, 63, 0x2c,
                                                       0x01, 15}),
                         [](const auto& i) { return std::string(i.param.what); });

// ---- Requests ended without traffic.

TEST_F(isdata, ChsRequestWithoutGeometryFailsWithoutTraffic) {
    // A CHS address is found by dividing by the geometry, so a zero here has to be caught before
    // the division. The caller still gets its completion call.
    label.d_sectors_per_track = 0;
    EXPECT_EQ(start(100, 512, 1, BIOF_READ), EXEC_COMPLETE);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(bio.error, BIOE_ERROR);
    EXPECT_EQ(done_calls, 1);
}

TEST_F(isdata, PolledRequestFailsAtOnceWithTimeout) {
    EXPECT_EQ(start(0, 4096, 8, BIOF_LBA | BIOF_POLL), EXEC_COMPLETE);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(bio.error, BIOE_TIMEOUT);
    EXPECT_TRUE(bio.flags & BIOF_DONE);
    EXPECT_NE(host::console_take().find("uisdata_bio1: ATA_POLL not supported\n"), std::string::npos);
}

// The layer takes one request at a time. The held first one keeps it busy, and the second is
// handed back without a transfer, for the caller to submit again.
TEST_F(isdata, SecondRequestIsRefusedWithTryAgain) {
    hold = true;
    EXPECT_EQ(start(0, 4096, 8, BIOF_LBA), EXEC_QUEUED);
    struct ata_bio other = bio;
    EXPECT_EQ(uisdata_bustype.ata_bio(drv(), &other), EXEC_TRY_AGAIN);
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_NE(host::console_take().find("umass0: multiple uisdata_bio\n"), std::string::npos);
}

// The completion hook must run even though nothing was sent, or a caller waiting for it would
// never learn that the device is gone.
TEST_F(isdata, DyingDeviceCompletesTheRequestAtOnce) {
    sc.sc_dying = 1;
    EXPECT_EQ(start(0, 4096, 8, BIOF_LBA), EXEC_COMPLETE);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(bio.error, BIOE_NODEV);
    EXPECT_EQ(done_calls, 1);
}

// ---- Endings of a request.

TEST_F(isdata, FailedChunkEndsTheRequestAsDeviceFault) {
    // Only the first of two 64 KB chunks goes out. With a residue of 0 its full length is taken
    // off bcount, which leaves 128 KB - 64 KB = 64 KB.
    answer_status = STATUS_CMD_FAILED;
    start(0, 128 * 1024, 128, BIOF_LBA);
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(bio.error, BIOE_DF);
    EXPECT_EQ(bio.bcount, 64 * 1024);
    EXPECT_EQ(done_calls, 1);
}

TEST_F(isdata, ShortChunkEndsTheRequestWithTheBytesLeft) {
    // The first 64 KB chunk moves all but 1024 bytes, so bcount drops by 63 KB and 65 KB remain.
    // The second chunk is not sent, since its data would not follow on from the last byte moved.
    answer_residue = 1024;
    start(0, 128 * 1024, 128, BIOF_LBA);
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(bio.bcount, 64 * 1024 + 1024);
    EXPECT_EQ(done_calls, 1);
}

TEST_F(isdata, KillPendingFailsTheRequestOnceEvenWhenTheWireAnswersLater) {
    hold = true;
    start(0, 4096, 8, BIOF_LBA);
    uisdata_bustype.kill_pending(drv());
    EXPECT_EQ(bio.error, BIOE_NODEV);
    EXPECT_EQ(bio.r_error, WDCE_ABRT);
    EXPECT_EQ(done_calls, 1);
    ASSERT_EQ(calls.size(), 1u);
    // The wire still holds the callback of the killed request. Its late success must neither
    // complete the request again nor overwrite the error.
    calls[0].cb(&sc, calls[0].priv, 0, STATUS_CMD_OK);
    EXPECT_EQ(done_calls, 1);
    EXPECT_EQ(bio.error, BIOE_NODEV);
}

// ---- IDENTIFY.

// An identification block whose strings are as a drive sends them: each
// word's first character in its high byte.
std::vector<uint8_t> identify_block(uint16_t config, const char* model, bool in_order) {
    // Words are stored low byte first: a config of 0x848a becomes 0x8a, 0x84.
    std::vector<uint8_t> b(512, 0);
    b[0] = static_cast<uint8_t>(config);
    b[1] = static_cast<uint8_t>(config >> 8);
    char text[ATA_ID_MODEL_LEN];
    // The model field is padded with spaces and has no terminating zero, so readers must go by
    // length.
    memset(text, ' ', sizeof text);
    memcpy(text, model, strlen(model));
    // Swapped within each word, "EMU DISK" is stored as "ME UIDKS"; in character order it is
    // stored as it reads.
    for (int i = 0; i < ATA_ID_MODEL_LEN; i += 2) {
        b[ATA_ID_MODEL_OFF + i] = static_cast<uint8_t>(in_order ? text[i] : text[i + 1]);
        b[ATA_ID_MODEL_OFF + i + 1] = static_cast<uint8_t>(in_order ? text[i + 1] : text[i]);
    }
    // Twenty characters fill the serial field exactly; the terminating zero is not copied.
    const char serial[] = "SN0123456789ABCDEFGH";
    for (int i = 0; i < ATA_ID_SERIAL_LEN; i += 2) {
        b[ATA_ID_SERIAL_OFF + i] = static_cast<uint8_t>(in_order ? serial[i] : serial[i + 1]);
        b[ATA_ID_SERIAL_OFF + i + 1] = static_cast<uint8_t>(in_order ? serial[i + 1] : serial[i]);
    }
    return b;
}

struct identify_row {
    const char* what;
    uint16_t config;
    const char* model;
    bool in_order;  // the device sends its strings in character order
};
void PrintTo(const identify_row& r, std::ostream* os) { *os << r.what; }
class isdata_identify : public isdata, public ::testing::WithParamInterface<identify_row> {};

// Whichever way the device sends its strings, the caller must get them readable: swapped ones are
// put right, those already in order are left alone.
TEST_P(isdata_identify, StringsComeBackInCharacterOrder) {
    const identify_row row = GetParam();
    answer_data = identify_block(row.config, row.model, row.in_order);
    struct ataparams p;
    // A fill that is neither zero nor text makes bytes that were not written stand out in the
    // comparison.
    memset(&p, 0xee, sizeof p);
    ASSERT_EQ(uisdata_bustype.get_params(drv(), CMDF_WAIT, &p), CMD_OK) << row.what;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].cmd[3], UISDATA_REGSEL_COMMAND);
    EXPECT_EQ(calls[0].cmd[12], WDCC_IDENTIFY);
    EXPECT_EQ(calls[0].datalen, 512);
    EXPECT_EQ(calls[0].dir, DIR_IN);
    // IDENTIFY gets a shorter limit than the 10000 of block requests.
    EXPECT_EQ(calls[0].timeout, 1000u);
    const char* m = reinterpret_cast<const char*>(p.atap_word) + ATA_ID_MODEL_OFF;
    EXPECT_EQ(std::string(m, strlen(row.model)), row.model) << row.what;
    const char* s = reinterpret_cast<const char*>(p.atap_word) + ATA_ID_SERIAL_OFF;
    EXPECT_EQ(std::string(s, ATA_ID_SERIAL_LEN), "SN0123456789ABCDEFGH") << row.what;
}

// The byte order hangs on config and model together. With 0x8580, models starting NE or FX come in
// character order while "EMU CD" comes swapped. "NEW CARD" also starts with NE, but with config
// 0x848a it is swapped like a disk's, so the letters alone must not decide.
INSTANTIATE_TEST_SUITE_P(drives, isdata_identify,
                         ::testing::Values(identify_row{"ata_disk", 0x0040, "EMU DISK", false},
                                           identify_row{"atapi_NE", 0x8580, "NEC CD", true},
                                           identify_row{"atapi_FX", 0x8580, "FX001DE", true},
                                           identify_row{"atapi_other", 0x8580, "EMU CD", false},
                                           identify_row{"cfa_NE", 0x848a, "NEW CARD", false}),
                         [](const auto& i) { return std::string(i.param.what); });

TEST_F(isdata, IdentifyWaitEndsAtItsTimeout) {
    // Nothing will answer, so get_params can return only because its own wait is bounded.
    hold = true;
    struct ataparams p;
    EXPECT_EQ(uisdata_bustype.get_params(drv(), CMDF_WAIT, &p), CMD_ERR);
    ASSERT_EQ(calls.size(), 1u);
    // The answer that comes after the wait gave up changes nothing.
    calls[0].cb(&sc, calls[0].priv, 0, STATUS_CMD_OK);
    EXPECT_EQ(scbus->sc_exec, nullptr);
}

TEST_F(isdata, FailedIdentifyIsAnError) {
    // Here the transport itself fails, unlike STATUS_CMD_FAILED in the chunk test, where the
    // command does.
    answer_status = STATUS_WIRE_FAILED;
    struct ataparams p;
    EXPECT_EQ(uisdata_bustype.get_params(drv(), CMDF_WAIT, &p), CMD_ERR);
}

struct refused_row {
    uint8_t command;
    int bcount;
    const char* message;
};
void PrintTo(const refused_row& r, std::ostream* os) {
    *os << "command " << int(r.command) << ", " << r.bcount << " bytes";
}
class isdata_refused : public isdata, public ::testing::WithParamInterface<refused_row> {};

// A refusal also returns EXEC_COMPLETE, so a caller has to look at CMDF_ERROR to tell it from
// success. The command carries no data buffer, as it must be turned down before one is used.
TEST_P(isdata_refused, CommandIsRefusedWithoutTraffic) {
    const refused_row row = GetParam();
    struct ata_command c = {};
    c.r_command = row.command;
    c.bcount = row.bcount;
    c.flags = CMDF_READ;
    EXPECT_EQ(uisdata_bustype.exec_command(drv(), &c), EXEC_COMPLETE);
    EXPECT_TRUE(c.flags & CMDF_ERROR);
    EXPECT_TRUE(calls.empty());
    EXPECT_NE(host::console_take().find(row.message), std::string::npos);
}

// 65537 is one byte more than 64 KB, the size of the largest chunk above.
INSTANTIATE_TEST_SUITE_P(commands, isdata_refused,
                         ::testing::Values(refused_row{0xe7, 0, "uisdata_exec_command: bad command 0xe7\n"},
                                           refused_row{WDCC_IDENTIFY, 65537,
                                                       "uisdata_exec_command: large datalen 65537\n"}),
                         [](const auto& i) {
                             // Names depend on the command alone; a further row with another bad
                             // command would need a name of its own, as duplicates are rejected.
                             return i.param.command == WDCC_IDENTIFY ? "large_datalen" : "bad_command";
                         });

}  // namespace

// ---- Attach: the configuration read on a device of the fake controller.

namespace {

// Runs the real attach against an enumerated device model. This fixture does not derive from
// isdata, so the recorder's globals are not reset for it.
class isdata_attach : public usbtest::usb_tree {
protected:
    // An adapter whose vendor request 2 answers `config`, or stalls when empty.
    struct umass_softc* adapter(const std::vector<uint8_t>& config) {
        auto m = plain_device();
        m->ddesc = usbfake::device_desc(0x05ab, 0x5701, 0x0100, 0, 1, 64);
        m->strings.clear();
        // config is captured by value because the callers pass a temporary that is gone once
        // adapter() returns, while the model may be asked later.
        m->answer = [config](const usb_device_request_t& r, std::vector<uint8_t>* in, usbd_status* st) {
            if (r.bmRequestType != UT_READ_VENDOR_DEVICE || r.bRequest != 2 || UGETW(r.wIndex) != 2) return;
            if (config.empty())
                *st = USBD_STALLED;
            else
                *in = config;
        };
        usbfake::device_model* model = keep(std::move(m));
        struct usbd_device* dev = enumerate(model);
        // An ASSERT cannot be used here, since it returns without a value and this function has to
        // return one.
        EXPECT_NE(dev, nullptr);
        sc = {};
        sc.sc_dev = parent;
        sc.sc_udev = dev;
        sc.sc_methods = &recording_wire;
        // TearDown destroys the lock and the condition variable without a check, so each test must
        // call adapter() exactly once.
        mutex_init(&sc.sc_lock, MUTEX_DRIVER, SPL_VM);
        cv_init(&sc.sc_detach_cv, "umassdet");
        return &sc;
    }
    void TearDown() override {
        // Attach allocates the record, and sc_size carries its full size, which is larger than the
        // base type alone would tell.
        if (sc.bus != nullptr) kmem_free(sc.bus, sc.bus->sc_size);
        sc.bus = nullptr;
        mutex_destroy(&sc.sc_lock);
        cv_destroy(&sc.sc_detach_cv);
        usb_tree::TearDown();
    }
    struct umass_softc sc {};
};

TEST_F(isdata_attach, ConfigurationGivesTheSignatureOfTheBlocks) {
    // Bytes 4 and 5 differ from each other and from the rest, so a wrong offset or a swapped pair
    // would show.
    umass_isdata_attach(adapter({0, 0, 0, 0, 0x5a, 0xc3, 0, 0}));
    ASSERT_NE(sc.bus, nullptr);
    // The cast from the bus record holds only while base is the first member of uisdata_softc.
    auto* scbus = reinterpret_cast<struct uisdata_softc*>(sc.bus);
    EXPECT_EQ(scbus->base.sc_size, sizeof *scbus);
    EXPECT_EQ(scbus->sc_drv_data.drive_type, DRVT_ATA);
    // Drops what attach or an earlier test recorded, so that calls[0] is the IDENTIFY below.
    calls.clear();
    // Only the outgoing block matters here. Without CMDF_WAIT get_params returns although no
    // answer comes.
    hold = true;
    struct ataparams p;
    scbus->sc_drv_data.drv_done = count_done;
    (void)uisdata_bustype.get_params(&scbus->sc_drv_data, 0, &p);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].cmd[0], 0x5a);
    EXPECT_EQ(calls[0].cmd[1], 0xc3);
    // Put back by hand, since this fixture's own setup does not do it.
    hold = false;
}

// An empty config makes the vendor request stall. Attach must return EIO and leave sc.bus null,
// which is also what keeps TearDown from freeing anything.
TEST_F(isdata_attach, FailedConfigurationReadLeavesNoBusRecord) {
    EXPECT_EQ(umass_isdata_attach(adapter({})), EIO);
    EXPECT_EQ(sc.bus, nullptr);
}

}  // namespace
