// The ATAPI adapter over a scripted packet device on the host: what the
// adapter makes of the device's phases (bursts larger or smaller than
// what is left, a data phase in the wrong direction, a phase it does not
// know, errors at completion), which transfers go by DMA, and the
// refusals of the request entry.  Polled transfers, as during
// autoconfiguration.
#include <string.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev/ata/atapi_wdcvar.h"
#include "dev/ic/tests/wdc_rig.h"
#include "dev/scsipi/atapiconf.h"
#include "sys/buf.h"

namespace {

// The register block sits at an arbitrary base that the fake subtracts again: command-block
// registers are offsets 0 to 7 from kBase, and offset 16 stands for the control block, clear of
// them.
constexpr bus_space_handle_t kBase = 0x100;  // command block; the control register at kBase + 16
// The two bits of the interrupt reason, which a packet device returns in the sector count
// register. Together with DRQ they name the phase: kCoD alone asks for the packet, kIo alone
// offers data in, neither asks for data out, and both mean completion.
constexpr uint8_t kCoD = 0x01, kIo = 0x02;

// What the device does after the packet, one step at a time.
struct step {
    // in and out open a data burst, done ends the command in the ordinary way, and stuck ends it
    // with whatever reason bits the step carries.
    enum class kind { in, out, done, stuck } k;
    // Size of the burst, put in the byte count registers. It must be even and not zero for in and
    // out, because the data port takes two off at a time and goes to the next step only on
    // reaching exactly zero.
    unsigned bytes = 0;
    uint8_t status = WDCS_DRDY | WDCS_DSC;  // done, stuck
    uint8_t error = 0;
    // Only stuck uses this; done reports kCoD | kIo whatever is set here, and a data burst sets
    // its own reason bits and status.
    uint8_t reason = kCoD | kIo;  // stuck
};

// A small state machine behind a bus_space tag. ATAPI_PKT_CMD opens the packet phase, the twelfth
// packet byte plays the first script step, and the last word of each burst plays the next one. The
// packet's contents are not looked at, so the script alone decides the answer, whatever the
// opcode.
struct FakePacketDevice {
    struct bus_space tag {};
    uint8_t reg[8] = {};
    uint8_t status = 0, error = 0;
    std::deque<step> script;
    enum class ph { idle, packet, in, out } phase = ph::idle;
    // Bytes still to move in the current burst.
    unsigned left = 0;
    unsigned packet_bytes = 0;
    std::vector<uint8_t> received;  // data-out bytes
    // Also the source of the data: byte n of the stream has the value n modulo 256. It runs on
    // across bursts and commands, so a test that compares data over several commands sets it back
    // to 0 before each.
    unsigned bytes_read = 0;
    unsigned stray_reads = 0;  // data-port reads outside a data-in phase
    std::vector<uint8_t> commands;
    bool reset_sticks = false;  // DEVICE RESET leaves the device busy
    bool endless = false;       // with the script spent, offers data-in bursts for ever

    FakePacketDevice() {
        // The callbacks find the device through this pointer, so the object must stay where it was
        // built; the fixture holds it as a member.
        tag.bs_cookie = this;
        tag.bs_r_1 = [](void* t, bus_space_handle_t h, bus_size_t o) { return self(t)->r(h + o); };
        tag.bs_w_1 = [](void* t, bus_space_handle_t h, bus_size_t o, uint8_t v) { self(t)->w(h + o, v); };
        // The 16-bit callbacks ignore handle and offset: a word access through this tag is taken
        // as the data port wherever it is aimed.
        tag.bs_r_2 = [](void* t, bus_space_handle_t, bus_size_t) { return self(t)->data_in(); };
        tag.bs_w_2 = [](void* t, bus_space_handle_t, bus_size_t, uint16_t v) { self(t)->data_out(v); };
        // The count of the multi-word forms is in words, not bytes, and each word steps the state
        // machine, so one long transfer can run over the end of a burst into the next phase. Such
        // an overrun shows up in stray_reads.
        tag.bs_rm_2 = [](void* t, bus_space_handle_t, bus_size_t, uint16_t* b, bus_size_t c) {
            for (bus_size_t i = 0; i < c; i++) b[i] = self(t)->data_in();
        };
        tag.bs_wm_2 = [](void* t, bus_space_handle_t, bus_size_t, const uint16_t* b, bus_size_t c) {
            for (bus_size_t i = 0; i < c; i++) self(t)->data_out(b[i]);
        };
    }
    static FakePacketDevice* self(void* t) { return static_cast<FakePacketDevice*>(t); }

    void fill(struct wdc_channel_regs* r) {
        r->cmd_iot = r->ctl_iot = r->data32iot = &tag;
        for (int i = 0; i < WDC_NREG; i++) r->cmd_iohs[i] = kBase + i;
        // The loop gives each index its own address; these two entries are then pointed at shared
        // ones, status with command and features with error, as on a real drive, where the
        // direction of the access tells them apart. This must come after the loop, which may have
        // set them already.
        r->cmd_iohs[wd_status] = kBase + wd_command;
        r->cmd_iohs[wd_features] = kBase + wd_error;
        r->ctl_ioh = kBase + 16;
    }
    uint8_t r(bus_size_t a) {
        switch (a - kBase) {
        case wd_data: return static_cast<uint8_t>(data_in());  // the port moves a word whatever the width
        case wd_error: return error;
        case wd_command: return status;
        // The control block's read side gives the same status as the command block, so polling
        // through either sees the same phase.
        case 16: return status;
        default: return a - kBase < 8 ? reg[a - kBase] : 0xff;
        }
    }
    // A write to the command offset runs a command; other command-block writes are just stored.
    // Writes beyond offset 7, the control register among them, have no effect.
    void w(bus_size_t a, uint8_t v) {
        if (a - kBase == wd_command) return command(v);
        if (a - kBase < 8) reg[a - kBase] = v;
    }
    void command(uint8_t c) {
        // Every command byte is logged, but only the two below change the state. Any other, such
        // as one sent while the drive is set up, leaves status as it was and so looks finished at
        // once.
        commands.push_back(c);
        if (c == ATAPI_SOFT_RESET) {
            phase = ph::idle;
            // A status of 0 is not busy, so the reset is over at once; a lasting BSY makes it
            // never end. Script steps not yet played survive the reset.
            status = reset_sticks ? WDCS_BSY : 0;
            return;
        }
        if (c == ATAPI_PKT_CMD) {
            phase = ph::packet;
            packet_bytes = 0;
            reg[wd_seccnt] = kCoD;
            status = WDCS_DRDY | WDCS_DRQ;
        }
    }
    void next() {
        // A spent script completes the command without error, so a script of one 2048-byte burst
        // plays as that burst followed by completion, and an empty script as a command without
        // data. With endless set, a fresh 512-byte burst comes instead, and completion is never
        // reached.
        if (script.empty()) script.push_back(endless ? step{step::kind::in, 512} : step{step::kind::done});
        const step s = script.front();
        script.pop_front();
        left = s.bytes;
        // The byte count is split over two registers: a burst of 2352 bytes (0x930) reads as 0x30
        // low and 0x09 high.
        reg[wd_cyl_lo] = static_cast<uint8_t>(s.bytes);
        reg[wd_cyl_hi] = static_cast<uint8_t>(s.bytes >> 8);
        switch (s.k) {
        case step::kind::in:
            phase = ph::in;
            reg[wd_seccnt] = kIo;
            status = WDCS_DRDY | WDCS_DRQ;
            break;
        case step::kind::out:
            phase = ph::out;
            reg[wd_seccnt] = 0;
            status = WDCS_DRDY | WDCS_DRQ;
            break;
        case step::kind::done:
        case step::kind::stuck:
            phase = ph::idle;
            reg[wd_seccnt] = s.k == step::kind::done ? (kCoD | kIo) : s.reason;
            status = s.status;
            error = s.error;
            break;
        }
    }
    uint16_t data_in() {
        // Reads outside a data-in burst are counted and change nothing else, so a test can tell
        // that the adapter read more than was offered.
        if (phase != ph::in) {
            stray_reads++;
            return 0xffff;
        }
        // The low byte is the earlier one in the stream: the first word is 0x0100, which a
        // little-endian host stores as 0, 1. A buffer filled from a fresh count therefore holds
        // its own index in each byte.
        const uint16_t v = static_cast<uint16_t>((bytes_read & 0xff) | ((bytes_read + 1) & 0xff) << 8);
        bytes_read += 2;
        // The word is worked out before the step changes, since the last word of a burst moves the
        // registers on to the next phase at once.
        if ((left -= 2) == 0) next();
        return v;
    }
    void data_out(uint16_t v) {
        if (phase == ph::packet) {
            // Six words make the 12-byte packet. They are counted and dropped, and never land in
            // received.
            if ((packet_bytes += 2) == 12) next();
            return;
        }
        if (phase != ph::out) return;
        received.push_back(static_cast<uint8_t>(v));
        received.push_back(static_cast<uint8_t>(v >> 8));
        if ((left -= 2) == 0) next();
    }
};

int dma_inits;
// Reports success but moves no bytes, so a DMA test can check the choice of path and the residue,
// not the buffer's contents.
int fake_dma_init(void*, int, int, void*, size_t, int) {
    dma_inits++;
    return 0;
}
void fake_dma_start(void*, int, int) {}
int dma_finish_status;  // what the engine says at the end
int fake_dma_finish(void*, int, int, int) { return dma_finish_status; }

// Each test gets a new rig whose channel 0 has the fake as its only drive. A test writes
// dev.script, calls run() and then looks at the returned scsipi_xfer, the fake's counters and the
// log.
class AtapiWdcTest : public wdc_test::WdcTest {
protected:
    void SetUp() override {
        WdcTest::SetUp();
        rig_ = std::make_unique<wdc_test::Rig>();
        dev.fill(&rig().wdc.regs[0]);
        rig().drives(DRVT_ATAPI, DRVT_NONE);
        // State 0 marks a drive that has yet to be set up, so the first command also goes through
        // the set-up; the fault tests read this field to see whether a reset asked for it again.
        rig().ch.drives[0].state = 0;
        // The channel as the adapter offers it to the midlayer.
        struct scsipi_channel* chan = &rig().ch.atapi_channel;
        chan->chan_adapter = &rig().wdc.ata.atapi_adapter._generic;
        chan->chan_adapter->adapt_request = wdc_atapi_scsipi_request;
        chan->chan_channel = 0;
        chan->chan_bustype = &wdc_atapi_bustype;
        periph.periph_channel = chan;
        periph.periph_target = 0;
        // These two are globals and would otherwise carry over from the test before.
        dma_inits = 0;
        dma_finish_status = 0;
    }
    // Call it before run(): both the controller's hooks and the drive's DMA flag have to be in
    // place when the adapter chooses how to move the data.
    void use_dma() {
        rig().wdc.dma_init = fake_dma_init;
        rig().wdc.dma_start = fake_dma_start;
        rig().wdc.dma_finish = fake_dma_finish;
        rig().ch.drives[0].drive_flags |= DRVF_DMA;
    }
    // Sends one polled command, so the transfer is finished when the request entry returns and can
    // be handed back by value. Refusals and failures must also finish it and leave the queue
    // empty, which is checked here for every caller. The checks are EXPECT because ASSERT needs a
    // function returning void.
    struct scsipi_xfer run(uint8_t opcode, void* data, int len, int dir, int timeout_ms = 1000) {
        struct scsipi_xfer xs = {};
        cdb[0] = opcode;
        xs.xs_control = dir | XC_POLL;
        xs.xs_periph = &periph;
        xs.cmd = cdb;
        xs.cmdlen = 12;
        xs.data = static_cast<uint8_t*>(data);
        xs.datalen = len;
        xs.timeout = timeout_ms;
        wdc_atapi_scsipi_request(&rig().ch.atapi_channel, AREQ_RUN_XFER, &xs);
        EXPECT_TRUE(xs.xs_status & XST_DONE);
        EXPECT_EQ(rig().ch.queue->queue_active, nullptr);
        return xs;
    }
    // Looks at all commands logged since dev.commands was last cleared, so a loop over cases that
    // expect different answers has to clear it for each case.
    bool reset_sent() const {
        for (uint8_t c : dev.commands)
            if (c == ATAPI_SOFT_RESET) return true;
        return false;
    }

    // The rig's register block points at dev.tag, and dev, declared after rig_, would be destroyed
    // before it. Dropping the rig here keeps that pointer valid for the rig's whole life.
    void TearDown() override { rig_.reset(); }

    std::unique_ptr<wdc_test::Rig> rig_;
    wdc_test::Rig& rig() { return *rig_; }
    FakePacketDevice dev;
    struct scsipi_periph periph {};
    uint8_t cdb[12] = {};
};

TEST_F(AtapiWdcTest, DataInBurstsLargerOrSmallerThanWhatIsLeft) {
    struct Case {
        const char* what;
        std::vector<unsigned> bursts;
        int len;
        // Bursts less buffer: 2352 - 2048 = 304 for the raw block. For 17 bytes out of 18 the last
        // word is split, one byte stored and one dropped.
        unsigned drained;  // bytes the device gave beyond the buffer
        const char* warning;
    } cases[] = {
        {"one burst, as asked", {2048}, 2048, 0, nullptr},
        {"three smaller bursts", {1000, 1000, 48}, 2048, 0, nullptr},
        {"a raw block for a cooked one", {2352}, 2048, 304, "wdc_atapi_intr: warning: reading only 2048 of 2352 bytes"},
        {"a further burst after the buffer is full", {2048, 512}, 2048, 512,
         "wdc_atapi_intr: warning: reading only 0 of 512 bytes"},
        {"an odd length, the device padding it", {18}, 17, 1, "wdc_atapi_intr: warning: reading only 17 of 18 bytes"},
        {"an odd length, the device offering more", {24}, 17, 7, "wdc_atapi_intr: warning: reading only 17 of 24 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dev.script.clear();
        dev.bytes_read = 0;
        dev.stray_reads = 0;
        for (unsigned b : c.bursts) dev.script.push_back({step::kind::in, b});
        // Sixteen guard bytes follow the buffer, so a surplus word stored instead of dropped is
        // seen.
        std::vector<uint8_t> buf(c.len + 16, 0xee);
        struct scsipi_xfer xs = run(0x28, buf.data(), c.len, XC_DATA_IN);
        EXPECT_EQ(xs.error, XE_NOERROR);
        EXPECT_EQ(xs.resid, 0);
        // Reading too little would leave the device in its data phase with DRQ up, and completion
        // would never come; reading too much is caught by stray_reads.
        EXPECT_EQ(dev.bytes_read, static_cast<unsigned>(c.len) + c.drained) << "the surplus is read off the device";
        EXPECT_EQ(dev.stray_reads, 0u) << "no read past what the device offered";
        for (int i = 0; i < c.len; i++) ASSERT_EQ(buf[i], static_cast<uint8_t>(i)) << "byte " << i;
        for (int i = c.len; i < c.len + 16; i++) ASSERT_EQ(buf[i], 0xee) << "past the buffer, byte " << i;
        const std::string log = take();
        if (c.warning != nullptr) {
            EXPECT_NE(log.find(c.warning), std::string::npos) << log;
        }
        else EXPECT_EQ(log.find("warning"), std::string::npos) << log;
        EXPECT_FALSE(reset_sent());
    }
}

TEST_F(AtapiWdcTest, ADataOutBurstAskingMoreGetsZeroWords) {
    // The device asks for 16 bytes more than the command has, so eight zero words must follow the
    // data for the burst to end. The padding is not counted: resid is still 0.
    dev.script.push_back({step::kind::out, 116});
    std::vector<uint8_t> data(100);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(0x80 + i);
    struct scsipi_xfer xs = run(0x3b, data.data(), 100, XC_DATA_OUT);
    EXPECT_EQ(xs.error, XE_NOERROR);
    EXPECT_EQ(xs.resid, 0);
    ASSERT_EQ(dev.received.size(), 116u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), dev.received.begin()));
    for (size_t i = 100; i < 116; i++) EXPECT_EQ(dev.received[i], 0) << i;
    EXPECT_NE(take().find("wdc_atapi_intr: warning: write only 100 of 116 requested bytes"), std::string::npos);
}

// The data port moves words: an odd last byte still reaches the device, in
// the word that the zero padding would otherwise start with.
TEST_F(AtapiWdcTest, AnOddLengthWriteSendsItsLastByte) {
    struct Case {
        int len;
        // Five bytes into six is three words, the last holding 0x84 and a zero. Five into ten adds
        // two words of zeros. 99 into 116 is 50 words with data and 8 without.
        unsigned asked;
    } cases[] = {{5, 6}, {5, 10}, {99, 116}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        SCOPED_TRACE(c.asked);
        dev.script = {{step::kind::out, c.asked}};
        dev.received.clear();
        dev.commands.clear();
        std::vector<uint8_t> data(c.len);
        for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(0x80 + i);
        struct scsipi_xfer xs = run(0x3b, data.data(), c.len, XC_DATA_OUT);
        EXPECT_EQ(xs.error, XE_NOERROR);
        EXPECT_EQ(xs.resid, 0);
        ASSERT_EQ(dev.received.size(), c.asked) << "as many words as the device asked for";
        EXPECT_TRUE(std::equal(data.begin(), data.end(), dev.received.begin()));
        for (size_t i = data.size(); i < c.asked; i++) EXPECT_EQ(dev.received[i], 0) << i;
        EXPECT_FALSE(reset_sent());
        (void)take();
    }
}

// Each case plays one step and checks four results together: the error code, the sense byte,
// whether a DEVICE RESET went out, and the drive's state. Data in the wrong direction ends as a
// time-out with a reset. An unknown phase needs the reset only if the status has no error bit;
// with one, the command ends with the error register as short sense.
TEST_F(AtapiWdcTest, ProtocolFaultsAndDeviceErrorsEndAsTheMidlayerExpects) {
    struct Case {
        const char* what;
        step s;
        int dir;
        int quirks;
        int error;
        bool reset;
        const char* message;
    } cases[] = {
        {"data offered for a write", {step::kind::in, 64}, XC_DATA_OUT, 0, XE_TIMEOUT, true,
         "wdc_atapi_intr: bad data phase DATAIN"},
        {"data asked for a read", {step::kind::out, 64}, XC_DATA_IN, 0, XE_TIMEOUT, true,
         "wdc_atapi_intr: bad data phase DATAOUT"},
        {"a phase never known", {step::kind::stuck, 0, WDCS_DRDY, 0, kCoD}, XC_DATA_IN, 0, XE_RESET, true,
         "wdc_atapi_intr: unknown phase 0x1"},
        {"a phase never known, with an error", {step::kind::stuck, 0, WDCS_DRDY | WDCS_ERR, 0x54, kCoD},
         XC_DATA_IN, 0, XE_SHORTSENSE, false, "wdc_atapi_intr: unknown phase 0x1"},
        {"check condition", {step::kind::done, 0, WDCS_DRDY | WDCS_ERR, 0x54}, XC_DATA_IN, 0, XE_BUSY, false,
         nullptr},
        {"check condition of a periph never asked for sense", {step::kind::done, 0, WDCS_DRDY | WDCS_ERR, 0x54},
         XC_DATA_IN, PQ_NOSENSE, XE_SHORTSENSE, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dev.script = {c.s};
        dev.commands.clear();
        // Set for every case, since periph is shared by them. PQ_NOSENSE decides between the last
        // two: without it CHECK CONDITION comes back as XE_BUSY with SCSI_CHECK, the form that has
        // the midlayer fetch the sense; with it the error register is all the sense there is.
        periph.periph_quirks = c.quirks;
        uint8_t buf[64];
        struct scsipi_xfer xs = run(0x28, buf, sizeof buf, c.dir);
        EXPECT_EQ(xs.error, c.error);
        if (c.error == XE_BUSY) {
            EXPECT_EQ(xs.status, SCSI_CHECK);
        }
        if (c.error == XE_SHORTSENSE || c.error == XE_BUSY) {
            EXPECT_EQ(xs.sense.atapi_sense, 0x54);
        }
        EXPECT_EQ(reset_sent(), c.reset);
        // A reset puts the drive back to 0, to be set up before its next command; without one it
        // stays set up from this command.
        EXPECT_EQ(rig().ch.drives[0].state, c.reset ? 0 : 1);
        const std::string log = take();
        if (c.message != nullptr) {
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
        }
    }
}

// A polled transfer whose device never stops offering data ends at its
// time-out with a reset, instead of holding the processor for ever.
TEST_F(AtapiWdcTest, APolledTransferEndsAtItsTimeoutWhenTheDeviceNeverStops) {
    // The first burst fills the buffer and every later one is surplus to be drained, so the
    // transfer always makes progress and only the 2 ms limit can end it.
    dev.endless = true;
    uint8_t buf[512];
    struct scsipi_xfer xs = run(0x28, buf, sizeof buf, XC_DATA_IN, 2);
    EXPECT_EQ(xs.error, XE_TIMEOUT);
    EXPECT_TRUE(reset_sent());
    EXPECT_EQ(rig().ch.drives[0].state, 0);
    (void)take();
}

// A sense request that brought its data keeps it, whatever the status says.
TEST_F(AtapiWdcTest, ASenseRequestThatMovedDataIsNotAnError) {
    dev.script = {{step::kind::in, 18}, {step::kind::done, 0, WDCS_DRDY | WDCS_ERR, 0x54}};
    uint8_t sense[18];
    struct scsipi_xfer xs = run(0x03, sense, sizeof sense, XC_DATA_IN | XC_REQSENSE);
    EXPECT_EQ(xs.error, XE_NOERROR);
    EXPECT_EQ(xs.resid, 0);
    // The same failing completion without a data burst before it: whether bytes moved is the only
    // difference between the two runs.
    dev.script = {{step::kind::done, 0, WDCS_DRDY | WDCS_ERR, 0x54}};
    xs = run(0x03, sense, sizeof sense, XC_DATA_IN | XC_REQSENSE);
    EXPECT_EQ(xs.error, XE_BUSY) << "nothing moved: the sense request failed";
}

// Only block reads and writes go by DMA: the engine cannot say how much a
// device that stops early sent, and the answers of other commands may
// well be shorter than the buffer (PIO counts them).
TEST_F(AtapiWdcTest, OnlyAlignedBlockTransfersGoByDma) {
    use_dma();
    // The alignment puts buf on a word boundary, which makes buf + 2 certain to be off one.
    alignas(4) uint8_t buf[2052];
    struct Case {
        const char* what;
        uint8_t opcode;
        uint8_t* data;
        int len;
        bool dma;
    } cases[] = {
        {"a block read", 0x28, buf, 2048, true},
        {"a block write", 0x2a, buf, 2048, true},
        {"READ CD", 0xbe, buf, 2352, true},
        {"18 bytes of sense", 0x03, buf, 18, false},
        {"READ CAPACITY", 0x25, buf, 8, false},
        {"MODE SENSE of 256 bytes", 0x5a, buf, 256, false},
        {"2 bytes", 0x12, buf, 2, false},
        {"a buffer off a word boundary", 0x28, buf + 2, 2048, false},
        {"SEND KEY", 0xa3, buf, 16, false},
        {"REPORT KEY", 0xa4, buf, 8, false},
        {"READ DVD STRUCTURE", 0xad, buf, 2048, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dma_inits = 0;
        // A PIO transfer gets its data as one burst; a DMA one goes
        // straight to completion.
        dev.script.clear();
        // With the script left empty, the device completes right after the packet, as a real one
        // looks to the processor when the DMA engine moves the data.
        if (!c.dma) dev.script.push_back({step::kind::in, static_cast<unsigned>(c.len)});
        struct scsipi_xfer xs = run(c.opcode, c.data, c.len, XC_DATA_IN);
        EXPECT_EQ(xs.error, XE_NOERROR);
        EXPECT_EQ(xs.resid, 0);
        EXPECT_EQ(dma_inits, c.dma ? 1 : 0);
        (void)take();
    }
}

// A block read the device ended before the DMA descriptors ran out moved
// an unknown part of the buffer: all of it is reported as not moved.
TEST_F(AtapiWdcTest, ADmaReadTheDeviceEndedEarlyReportsNothingMoved) {
    use_dma();
    alignas(4) uint8_t buf[2048];
    // 0 is a clean end and leaves no residue. DMAST_UNDER gives a residue of the full 2048 bytes,
    // while error stays XE_NOERROR, so a caller has to look at resid to notice.
    for (const int status : {0, DMAST_UNDER}) {
        SCOPED_TRACE(status);
        dma_finish_status = status;
        dev.script.clear();
        struct scsipi_xfer xs = run(0x28, buf, sizeof buf, XC_DATA_IN);
        EXPECT_EQ(dma_inits, 1);
        EXPECT_EQ(xs.error, XE_NOERROR);
        EXPECT_EQ(xs.resid, status == 0 ? 0 : 2048);
        dma_inits = 0;
        (void)take();
    }
}

TEST_F(AtapiWdcTest, ARequestTheAdapterCannotRunIsRefusedAtOnce) {
    uint8_t buf[16];
    struct Case {
        const char* what;
        bool inactive;
        int target;
        uint8_t* data;
        int len;
    } cases[] = {
        {"controller not active", true, 0, buf, 16},
        {"target beyond the channel's drives", false, 5, buf, 16},
        {"negative length", false, 0, buf, -4},
        {"length without a buffer", false, 0, nullptr, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set both ways for each case, so the inactive controller of the first does not hide what
        // the later ones test.
        rig().dev.dv_flags = c.inactive ? 0 : DEVF_ACTIVE;
        periph.periph_target = c.target;
        dev.commands.clear();
        // run() also checks that the refused transfer is marked done and never stays queued; a
        // refusal that only returned would leave its caller waiting.
        struct scsipi_xfer xs = run(0x28, c.data, c.len, XC_DATA_IN);
        EXPECT_EQ(xs.error, XE_DRIVER_FAILURE);
        EXPECT_TRUE(dev.commands.empty()) << "nothing reached the device";
    }
}

TEST_F(AtapiWdcTest, AResetThatNeverEndsIsASelectionTimeout) {
    // Data offered for a write brings on the DEVICE RESET, and the device then stays busy. The
    // failed reset decides the result: XE_SELTIMEOUT takes the place of the XE_TIMEOUT that the
    // same fault gives when the reset works.
    dev.reset_sticks = true;
    dev.script = {{step::kind::in, 64}};
    uint8_t buf[64];
    struct scsipi_xfer xs = run(0x2a, buf, sizeof buf, XC_DATA_OUT);
    EXPECT_EQ(xs.error, XE_SELTIMEOUT);
    EXPECT_NE(take().find("wdc0:0:0: reset failed"), std::string::npos);
}

// A transfer caught by a channel reset before it ran (it waits for the
// channel thread to set the drive up) is finished as reset.
TEST_F(AtapiWdcTest, AChannelResetFinishesAWaitingTransferAsReset) {
    uint8_t buf[64];
    struct scsipi_xfer xs = {};
    cdb[0] = 0x28;
    // Built by hand because run() adds XC_POLL. Without it, and with the drive at state 0, the
    // request is queued and returns before any command is sent.
    xs.xs_control = XC_DATA_IN;
    xs.xs_periph = &periph;
    xs.cmd = cdb;
    xs.cmdlen = 12;
    xs.data = buf;
    xs.datalen = sizeof buf;
    xs.timeout = 1000;
    wdc_atapi_scsipi_request(&rig().ch.atapi_channel, AREQ_RUN_XFER, &xs);
    ASSERT_EQ(xs.xs_status & XST_DONE, 0);
    ASSERT_NE(rig().ch.queue->queue_active, nullptr);
    EXPECT_EQ(rig().ch.queue->queue_freeze, 1) << "handed to the channel thread";
    EXPECT_TRUE(dev.commands.empty());
    // The reset is called at splvm, which keeps the channel's interrupt side out while the queue
    // is being emptied.
    const int s = splvm();
    wdc_reset_channel(&rig().ch, 0);
    splx(s);
    EXPECT_TRUE(xs.xs_status & XST_DONE);
    EXPECT_EQ(xs.error, XE_RESET);
    EXPECT_EQ(rig().ch.queue->queue_active, nullptr);
    ASSERT_FALSE(dev.commands.empty());
    EXPECT_EQ(dev.commands.front(), ATAPI_SOFT_RESET) << "the packet device is reset first";
    // The freeze taken for the channel thread is dropped by hand, since the thread does not get to
    // do it in this test.
    rig().ch.queue->queue_freeze = 0;
}

TEST(AtapiMinphys, CapsATransferAt64KiB) {
    struct Case {
        // 65536 must pass unchanged and 65537 is the first count to be cut. Up to the limit the
        // count has to stay exactly as given; above it, only the upper bound is checked.
        int in, out;
    } cases[] = {{4096, 4096}, {65536, 65536}, {65537, 65536}, {1 << 20, 65536}};
    for (const Case& c : cases) {
        struct buf bp = {};
        bp.b_bcount = c.in;
        wdc_atapi_minphys(&bp);
        EXPECT_LE(bp.b_bcount, c.out) << c.in;
        if (c.in <= 65536) {
            EXPECT_EQ(bp.b_bcount, c.in);
        }
    }
}

}  // namespace
