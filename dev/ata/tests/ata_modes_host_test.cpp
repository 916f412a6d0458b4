// Identification and transfer modes against a fake drive that answers
// IDENTIFY and SET FEATURES through the controller's exec_command: the
// commands sent, the string repair, the modes chosen with and without a
// timing hook, the configuration-flag overrides, the downgrade after DMA
// errors and the messages.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <machine/intr.h>

#include "dev/ata/atavar.h"
#include "sys/device.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"

namespace {

// The fixture connects a controller record to fake_exec, which answers from the fake_drive that fd
// points to and logs what it was sent. Each test sets identify words, refusals or configuration
// flags, calls one of the mode functions on drive 1, then compares the log, the drive record and
// the console text. No interrupt or channel thread runs, so each command has its result when
// fake_exec returns. Console output is taken, and thereby emptied, before a step whose text is
// compared.
struct fake_drive {
    struct ataparams id = {};
    struct ataparams id2 = {};  // a differing second block, when set
    bool use_id2 = false;
    int identify_reads = 0;
    int exec_result = EXEC_COMPLETE;
    uint16_t end_flags = CMDF_XFDONE;  // flags the identify ends with
    std::vector<int> refuse;          // mode values refused
    std::vector<struct ata_command> cmds;
    std::vector<int> modes;  // SET FEATURES transfer-mode values, in order
    int set_modes_calls = 0;
};

// exec_command carries no context argument for the fake, so its state is reached through this
// pointer. It is valid from SetUp to TearDown.
fake_drive* fd;

int fake_exec(struct ata_drive*, struct ata_command* cmd) {
    // The copy is made before the answer is written, so the log holds the request as issued,
    // without CMDF_DONE or result flags. The exact comparison of flags in
    // IdentifyCommandByDriveType relies on this.
    fd->cmds.push_back(*cmd);
    if (fd->exec_result != EXEC_COMPLETE) return fd->exec_result;
    if (cmd->r_command == WDCC_IDENTIFY || cmd->r_command == ATAPI_IDENTIFY_DEVICE) {
        // The first identify returns id, and later ones return id2 when use_id2 is set. A test
        // that wants the pair again must set identify_reads back to 0.
        const struct ataparams& src = fd->use_id2 && fd->identify_reads > 0 ? fd->id2 : fd->id;
        fd->identify_reads++;
        memcpy(cmd->data, &src, sizeof src);
        cmd->flags |= CMDF_DONE | fd->end_flags;
        return EXEC_COMPLETE;
    }
    if (cmd->r_command == WDCC_SETFEATURES && cmd->r_features == WDSF_SET_MODE) {
        // The mode is logged before the refusal check, so modes also lists values the drive turned
        // down.
        fd->modes.push_back(cmd->r_count);
        bool refused = false;
        for (int m : fd->refuse) refused |= m == cmd->r_count;
        // A refusal is reported through CMDF_ERROR while the call still returns EXEC_COMPLETE: the
        // command ran, and the drive rejected it.
        cmd->flags |= CMDF_DONE | (refused ? CMDF_ERROR : 0);
    }
    return EXEC_COMPLETE;
}

void fake_set_modes(struct ata_channel*) { fd->set_modes_calls++; }

// Writes s into a string field as a drive delivers it: the two bytes of
// every word exchanged, unless in_order.
void put_string(struct ataparams* p, int off, int len, const char* s, bool in_order) {
    auto* b = reinterpret_cast<uint8_t*>(p->atap_word) + off;
    // Identify strings are padded with spaces and have no terminating null; a longer s is cut at
    // len.
    memset(b, ' ', len);
    memcpy(b, s, strnlen(s, len));
    // With the exchange, "ST30" is stored as "TS03", which is what the string repair has to undo.
    if (!in_order)
        for (int i = 0; i + 1 < len; i += 2) std::swap(b[i], b[i + 1]);
}

std::string field(const struct ataparams* p, int off, int len) {
    std::string s(reinterpret_cast<const char*>(p->atap_word) + off, len);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

class AtaModes : public ::testing::Test {
protected:
    void SetUp() override {
        fd = &drive;
        bus.type = SCSIPI_BUSTYPE_ATA;
        bus.exec_command = fake_exec;
        atac.bustype_ata = &bus;
        atac.dev = &ctl_dev;
        strcpy(ctl_dev.dv_xname, "fakeide0");
        strcpy(child.dv_xname, "wd0");
        // The child's configuration row supplies cf_flags, through which the tests override modes.
        child.dv_cfdata = &row;
        ch.atac = &atac;
        ch.queue = &q;
        ASSERT_EQ(atabus_alloc_drives(&ch, 2), 0);
        // Using the second drive makes an index mix-up visible: the modes line must end in drive
        // number 1, and drive 0 stays without a child.
        drvp = &ch.drives[1];
        drvp->drive_type = DRVT_ATA;
        drvp->drv_softc = &child;
        boothowto |= AB_VERBOSE;
        host::console_take();
    }
    void TearDown() override {
        atabus_free_drives(&ch);
        fd = nullptr;
    }

    fake_drive drive;
    struct ata_controller atac = {};
    struct ata_channel ch = {};
    struct ata_queue q = {};
    struct ata_bustype bus = {};
    struct device ctl_dev = {};
    struct device child = {};
    struct cfdata row = {};
    struct ata_drive* drvp = nullptr;
};

TEST_F(AtaModes, IdentifyCommandByDriveType) {
    // A command of 0 marks the types for which no identify may be sent at all. The ATAPI row
    // requires no status bits beforehand, since a packet device may leave DRDY clear, and it gets
    // the longer time-out.
    struct {
        uint8_t type;
        int result;
        uint8_t command, bmask;
        int timeout;
    } const cases[] = {
        {DRVT_ATA, CMD_OK, WDCC_IDENTIFY, WDCS_DRDY, 3000},
        {DRVT_ATAPI, CMD_OK, ATAPI_IDENTIFY_DEVICE, 0, 10000},
        {DRVT_OLD, CMD_ERR, 0, 0, 0},
        {DRVT_NONE, CMD_ERR, 0, 0, 0},
    };
    for (const auto& c : cases) {
        drive.cmds.clear();
        drvp->drive_type = c.type;
        struct ataparams p;
        EXPECT_EQ(ata_get_params(drvp, CMDF_WAIT | CMDF_POLL, &p), c.result) << int(c.type);
        if (c.command == 0) {
            EXPECT_TRUE(drive.cmds.empty());
            continue;
        }
        ASSERT_EQ(drive.cmds.size(), 1u);
        const struct ata_command& cmd = drive.cmds[0];
        EXPECT_EQ(cmd.r_command, c.command);
        EXPECT_EQ(cmd.r_st_bmask, c.bmask);
        EXPECT_EQ(cmd.r_st_pmask, WDCS_DRQ);
        EXPECT_EQ(cmd.timeout, c.timeout);
        // The caller's flags pass through unchanged, with CMDF_READ added for the data phase.
        EXPECT_EQ(cmd.flags, CMDF_WAIT | CMDF_POLL | CMDF_READ);
        EXPECT_EQ(cmd.bcount, 512);
    }
}

TEST_F(AtaModes, IdentifyFailures) {
    // A result other than EXEC_COMPLETE gives CMD_AGAIN whatever the end flags say. After
    // completion, an error, time-out or device-fault flag outweighs CMDF_XFDONE, and a clean end
    // without CMDF_XFDONE is still an error because the buffer was not filled.
    struct {
        int exec_result;
        uint16_t end_flags;
        int result;
    } const cases[] = {
        {EXEC_QUEUED, CMDF_XFDONE, CMD_AGAIN},
        {EXEC_TRY_AGAIN, CMDF_XFDONE, CMD_AGAIN},
        {EXEC_COMPLETE, CMDF_XFDONE | CMDF_ERROR, CMD_ERR},
        {EXEC_COMPLETE, CMDF_XFDONE | CMDF_TIMEOUT, CMD_ERR},
        {EXEC_COMPLETE, CMDF_XFDONE | CMDF_DF, CMD_ERR},
        {EXEC_COMPLETE, 0, CMD_ERR},  // no data came
    };
    for (const auto& c : cases) {
        drive.exec_result = c.exec_result;
        drive.end_flags = c.end_flags;
        struct ataparams p;
        EXPECT_EQ(ata_get_params(drvp, CMDF_WAIT, &p), c.result) << c.exec_result << " " << c.end_flags;
    }
}

TEST_F(AtaModes, StringsPutInCharacterOrderUnlessTheDriveAlreadyDoes) {
    // Some model prefixes appear under both drive types with opposite byte orders, so the decision
    // must depend on the type as well as on the name.
    struct {
        uint8_t type;
        const char* model;
        bool delivered_in_order;
    } const cases[] = {
        {DRVT_ATA, "ST3000DM001", false},  {DRVT_ATA, "TDK CompactFlash", true},
        {DRVT_ATA, "NEC disk", false},     {DRVT_ATAPI, "NEC CD-ROM", true},
        {DRVT_ATAPI, "FX4820T", true},     {DRVT_ATAPI, "Pioneer DVD", true},
        {DRVT_ATAPI, "TDK burner", false}, {DRVT_ATAPI, "TOSHIBA DVD", false},
    };
    for (const auto& c : cases) {
        drvp->drive_type = c.type;
        put_string(&drive.id, ATA_ID_MODEL_OFF, ATA_ID_MODEL_LEN, c.model, c.delivered_in_order);
        // The serial number and firmware revision arrive in the same order as the model, and the
        // order recognised from the model must be applied to all three.
        put_string(&drive.id, ATA_ID_SERIAL_OFF, ATA_ID_SERIAL_LEN, "SN12345", c.delivered_in_order);
        put_string(&drive.id, ATA_ID_FWREV_OFF, ATA_ID_FWREV_LEN, "FW1.0", c.delivered_in_order);
        struct ataparams p;
        ASSERT_EQ(ata_get_params(drvp, CMDF_WAIT, &p), CMD_OK);
        EXPECT_EQ(field(&p, ATA_ID_MODEL_OFF, ATA_ID_MODEL_LEN), c.model);
        EXPECT_EQ(field(&p, ATA_ID_SERIAL_OFF, ATA_ID_SERIAL_LEN), "SN12345") << c.model;
        EXPECT_EQ(field(&p, ATA_ID_FWREV_OFF, ATA_ID_FWREV_LEN), "FW1.0") << c.model;
    }
}

TEST_F(AtaModes, ProbeChoosesTheModesDriveAndControllerShare) {
    struct {
        const char* what;
        bool timing_hook;
        uint32_t cap;
        uint8_t pio_cap, dma_cap, udma_cap;
        // Identify words: in w53, bit 1 validates words 63 and 64 here and bit 2 validates word
        // 88, while 0xffff counts as invalid. Bit n of w63 and w88 means mode n, but bit n of w64
        // means PIO mode n + 3. So 0x0003 in w64 gives PIO 4, and 0x0023 claims PIO 8, which
        // discards the whole negotiation.
        uint16_t w53, w63, w64, w88;
        std::vector<int> refuse;
        // Each group of four bits overrides one kind of mode: 0x8 marks it as given and the low
        // three bits hold the mode. 0x0008 | 2 selects PIO 2, 0x0800 | 0x0200 selects Ultra-DMA 2,
        // and the value 7 in 0x0080 | 0x0070 turns DMA off.
        int cf_flags;
        uint16_t flags;  // DRVF_MODE | DRVF_DMA | DRVF_UDMA expected
        int pio, dma, udma;
        // Values sent are 0x08 + PIO mode, 0x20 + DMA mode and 0x40 + Ultra-DMA mode, in that
        // order of kinds. Each kind starts at the drive's best mode and steps down until the drive
        // accepts one within the controller's limit: Ultra-DMA 6 against udma_cap 4 sends 0x46,
        // 0x45, 0x44. Configuration overrides do not change this sequence.
        std::vector<int> modes_sent;
        // The text names the best mode the drive accepted, not the one in use. With pio_cap 3 and
        // a PIO 4 drive it says 4 while pio_mode becomes 3; when the drive refuses 0x0c it says 3.
        std::string line;
    } const cases[] = {
        {"udma_cap 4 with an Ultra-DMA 6 drive", true, ACAP_DMA | ACAP_UDMA, 4, 2, 4, 0x0006, 0x0007, 0x0003, 0x007f,
         {}, 0, DRVF_MODE | DRVF_DMA | DRVF_UDMA, 4, 2, 4, {0x0c, 0x22, 0x46, 0x45, 0x44},
         "wd0: drive supports PIO mode 4, DMA mode 2, Ultra-DMA mode 6 (Ultra/133)\n"},
        {"no timing hook: the drive's own modes", false, ACAP_DMA | ACAP_UDMA, 0, 0, 0, 0x0006, 0x0007, 0x0003,
         0x003f, {}, 0, DRVF_MODE | DRVF_DMA | DRVF_UDMA, 4, 2, 5, {},
         "wd0: drive supports PIO mode 4, DMA mode 2, Ultra-DMA mode 5 (Ultra/100)\n"},
        {"a refused mode is skipped", true, ACAP_DMA, 4, 2, 0, 0x0002, 0x0007, 0x0003, 0, {0x0c, 0x22}, 0,
         DRVF_MODE | DRVF_DMA, 3, 1, 0, {0x0c, 0x0b, 0x22, 0x21}, "wd0: drive supports PIO mode 3, DMA mode 1\n"},
        {"controller slower than the drive", true, ACAP_DMA, 3, 2, 0, 0x0002, 0x0001, 0x0003, 0, {}, 0,
         DRVF_MODE | DRVF_DMA, 3, 0, 0, {0x0c, 0x0b, 0x20}, "wd0: drive supports PIO mode 4, DMA mode 0\n"},
        {"no DMA on the controller: shown, not used", true, 0, 4, 0, 0, 0x0002, 0x0004, 0x0001, 0, {}, 0, DRVF_MODE,
         3, 0, 0, {0x0b}, "wd0: drive supports PIO mode 3, DMA mode 2\n"},
        {"word 53 not valid: configuration flags only", true, ACAP_DMA, 4, 2, 0, 0xffff, 0x0007, 0x0003, 0, {},
         0x0008 | 2, DRVF_MODE, 2, 0, 0, {}, ""},
        {"PIO mode 8 claimed: nothing negotiated", true, ACAP_DMA, 4, 2, 0, 0x0002, 0x0007, 0x0023, 0, {}, 0, 0, 0,
         0, 0, {}, ""},
        {"no advanced PIO: DMA words not trusted", true, ACAP_DMA, 4, 2, 0, 0x0002, 0x0007, 0x0000, 0, {}, 0, 0, 0,
         0, 0, {}, ""},
        {"configuration turns DMA off", true, ACAP_DMA, 4, 2, 0, 0x0002, 0x0007, 0x0003, 0, {}, 0x0080 | 0x0070,
         DRVF_MODE, 4, 2, 0, {0x0c, 0x22}, "wd0: drive supports PIO mode 4, DMA mode 2\n"},
        {"configuration picks the Ultra-DMA mode", true, ACAP_DMA | ACAP_UDMA, 4, 2, 5, 0x0006, 0x0007, 0x0003,
         0x003f, {}, 0x0800 | 0x0200, DRVF_MODE | DRVF_DMA | DRVF_UDMA, 4, 2, 2, {0x0c, 0x22, 0x45},
         "wd0: drive supports PIO mode 4, DMA mode 2, Ultra-DMA mode 5 (Ultra/100)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The drive record is shared by all rows, so flags, modes, capabilities and version are
        // cleared to keep one row's result out of the next.
        drvp->drive_flags = 0;
        drvp->pio_mode = drvp->dma_mode = drvp->udma_mode = 0;
        drvp->pio_cap = drvp->dma_cap = drvp->udma_cap = 0;
        drvp->ata_version = 0;
        drive.modes.clear();
        drive.refuse = c.refuse;
        atac.set_modes = c.timing_hook ? fake_set_modes : nullptr;
        atac.cap = ACAP_DATA16 | c.cap;
        atac.pio_cap = c.pio_cap;
        atac.dma_cap = c.dma_cap;
        atac.udma_cap = c.udma_cap;
        row.cf_flags = c.cf_flags;
        drive.id.atap_word[ATA_ID_FIELD_VALID] = c.w53;
        drive.id.atap_word[ATA_ID_DMA_MODES] = c.w63;
        drive.id.atap_word[ATA_ID_PIO_MODES] = c.w64;
        drive.id.atap_word[ATA_ID_UDMA_MODES] = c.w88;
        host::console_take();
        ata_probe_caps(drvp);
        EXPECT_EQ(drvp->drive_flags & (DRVF_MODE | DRVF_DMA | DRVF_UDMA), c.flags);
        EXPECT_EQ(drvp->pio_mode, c.pio);
        // A mode number counts only while its flag is set. In the row that turns DMA off, the
        // table still lists DMA mode 2 but expects DRVF_DMA to be clear.
        if ((c.flags & DRVF_DMA) != 0) { EXPECT_EQ(drvp->dma_mode, c.dma); }
        if ((c.flags & DRVF_UDMA) != 0) { EXPECT_EQ(drvp->udma_mode, c.udma); }
        EXPECT_EQ(drive.modes, c.modes_sent);
        EXPECT_EQ(host::console_take(), c.line);
    }
}

TEST_F(AtaModes, ThirtyTwoBitPortKeptOnlyWhenBothReadsAgree) {
    atac.cap = ACAP_DATA16 | ACAP_DATA32;
    // An invalid word 53 keeps mode negotiation out of the way, so the port message is the whole
    // output.
    drive.id.atap_word[ATA_ID_FIELD_VALID] = 0xffff;
    ata_probe_caps(drvp);
    EXPECT_NE(drvp->drive_flags & DRVF_CAP32, 0);
    EXPECT_EQ(host::console_take(), "wd0: 32-bit data port\n");

    drvp->drive_flags = 0;
    // Restarting the count makes the next probe read id first and id2 second. One differing word
    // is enough to drop DRVF_CAP32.
    drive.identify_reads = 0;
    drive.use_id2 = true;
    drive.id2 = drive.id;
    drive.id2.atap_word[100] = 0x1234;  // garbled through the wide port
    ata_probe_caps(drvp);
    EXPECT_EQ(drvp->drive_flags & DRVF_CAP32, 0);
    EXPECT_EQ(host::console_take(), "");
}

TEST_F(AtaModes, ProbeFillsVersionAndStreamFlags) {
    struct {
        uint8_t type;
        uint32_t cap;
        uint16_t w88;
        bool nostream;
        int version;
    } const cases[] = {
        {DRVT_ATA, ACAP_ATA_NOSTREAM, 0x0004, true, 4},
        {DRVT_ATA, ACAP_ATAPI_NOSTREAM, 0, false, 2},
        {DRVT_ATAPI, ACAP_ATAPI_NOSTREAM, 0, true, 2},
        {DRVT_ATAPI, ACAP_ATA_NOSTREAM, 0, false, 2},
    };
    for (const auto& c : cases) {
        drvp->drive_type = c.type;
        // The flag is set beforehand, so rows expecting false prove that the probe clears it and
        // does not merely leave it unset.
        drvp->drive_flags = DRVF_NOSTREAM;
        drvp->ata_version = 0;
        atac.cap = ACAP_DATA16 | ACAP_DMA | ACAP_UDMA | c.cap;
        atac.set_modes = nullptr;
        drive.id.atap_word[ATA_ID_FIELD_VALID] = 0x0006;
        drive.id.atap_word[ATA_ID_PIO_MODES] = 0x0001;
        drive.id.atap_word[ATA_ID_UDMA_MODES] = c.w88;
        ata_probe_caps(drvp);
        EXPECT_EQ((drvp->drive_flags & DRVF_NOSTREAM) != 0, c.nostream) << int(c.type) << " " << c.cap;
        // No version word is filled in, so the version follows from the modes: Ultra-DMA mode 2
        // (bit 2 of word 88) gives 4, and PIO mode 3 alone gives 2.
        EXPECT_EQ(drvp->ata_version, c.version);
    }
}

TEST_F(AtaModes, DowngradeSteps) {
    // A result of 0 means nothing was changed: the drive is already in PIO, lacks DRVF_MODE, or
    // has its mode fixed by the configuration, where even a PIO override (0x0008) blocks an
    // Ultra-DMA downgrade. On a fall to PIO the DMA flags are cleared but udma_mode keeps its old
    // number.
    struct {
        uint16_t flags;
        uint8_t udma;
        int cf_flags;
        int result;
        uint16_t flags_after;
        int udma_after, pio_after;
        std::string msg;
    } const cases[] = {
        {DRVF_MODE | DRVF_UDMA, 5, 0, 1, DRVF_MODE | DRVF_UDMA, 4, 0,
         "wd0: transfer error, downgrading to Ultra-DMA mode 4\n"},
        {DRVF_MODE | DRVF_UDMA | DRVF_DMA, 2, 0, 1, DRVF_MODE | DRVF_UDMA | DRVF_DMA, 1, 0,
         "wd0: transfer error, downgrading to Ultra-DMA mode 1\n"},
        // Never to multiword DMA: Ultra-DMA 1 or 0 falls to PIO.
        {DRVF_MODE | DRVF_UDMA | DRVF_DMA, 1, 0, 1, DRVF_MODE, 1, 4, "wd0: transfer error, downgrading to PIO mode 4\n"},
        {DRVF_MODE | DRVF_DMA, 0, 0, 1, DRVF_MODE, 0, 4, "wd0: transfer error, downgrading to PIO mode 4\n"},
        {DRVF_MODE, 0, 0, 0, DRVF_MODE, 0, 0, ""},
        {DRVF_UDMA, 5, 0, 0, DRVF_UDMA, 5, 0, ""},
        {DRVF_MODE | DRVF_UDMA, 5, 0x0800 | 0x0500, 0, DRVF_MODE | DRVF_UDMA, 5, 0, ""},
        {DRVF_MODE | DRVF_UDMA, 5, 0x0008, 0, DRVF_MODE | DRVF_UDMA, 5, 0, ""},
    };
    atac.set_modes = fake_set_modes;
    for (const auto& c : cases) {
        drvp->drive_flags = c.flags;
        drvp->udma_mode = c.udma;
        // Starting from mode 0 with a capability of 4 shows that the fall to PIO loads pio_mode
        // from pio_cap.
        drvp->pio_mode = 0;
        drvp->pio_cap = 4;
        row.cf_flags = c.cf_flags;
        // A downgrade leaves its reset request pending, as no channel thread runs here to serve
        // it. Without clearing, a row that expects no downgrade would see the request of an
        // earlier one.
        ch.flags = 0;
        q.queue_freeze = 0;
        drive.set_modes_calls = 0;
        host::console_take();
        EXPECT_EQ(ata_downgrade_mode(drvp, 0), c.result) << c.flags << " " << int(c.udma);
        EXPECT_EQ(drvp->drive_flags, c.flags_after);
        EXPECT_EQ(drvp->udma_mode, c.udma_after);
        EXPECT_EQ(drvp->pio_mode, c.pio_after);
        std::string out = host::console_take();
        // Only the beginning is compared, so further text after the downgrade message does not
        // matter.
        EXPECT_EQ(out.substr(0, c.msg.size()), c.msg);
        EXPECT_EQ(drive.set_modes_calls, c.result);
        // The drives are set up again through the channel thread.
        EXPECT_EQ((ch.flags & CHF_TH_RESET) != 0, c.result == 1);
        if (c.result == 1) { EXPECT_EQ(ch.reset_flags, RST_NOCMD); }
    }
}

TEST_F(AtaModes, FourthDmaErrorInAWindowDowngradesAndTheWindowRestarts) {
    atac.set_modes = fake_set_modes;
    drvp->drive_flags = DRVF_MODE | DRVF_UDMA;
    drvp->udma_mode = 5;
    // Three errors stay below NERRS_MAX, which is 4, so the mode holds until the next call.
    for (int i = 0; i < 3; i++) ata_dmaerr(drvp, 0);
    EXPECT_EQ(drvp->udma_mode, 5);
    ata_dmaerr(drvp, 0);
    EXPECT_EQ(drvp->udma_mode, 4);
    EXPECT_EQ(drive.set_modes_calls, 1);
    // The count restarts at 3 rather than 0, so a single further error in the new window reaches 4
    // and downgrades again.
    EXPECT_EQ(drvp->n_dmaerrs, 3);
    EXPECT_EQ(drvp->n_xfers, 0u);
    // The next error inside 4000 transfers downgrades again.
    drvp->n_xfers = 4000;
    // The limit is inclusive: at exactly NXFER transfers the error still belongs to the window,
    // raises the count from 3 to 4 and lowers the mode to 3.
    ata_dmaerr(drvp, 0);
    EXPECT_EQ(drvp->udma_mode, 3);
    // Past 4000 transfers an error opens a new window instead.
    drvp->n_xfers = 4001;
    ata_dmaerr(drvp, 0);
    EXPECT_EQ(drvp->udma_mode, 3);
    // The error that opens a window is its first, so three more are needed before the next
    // downgrade.
    EXPECT_EQ(drvp->n_dmaerrs, 1);
    EXPECT_EQ(drvp->n_xfers, 1u);
    EXPECT_EQ(drive.set_modes_calls, 2);
}

TEST_F(AtaModes, ModesLinePerAttachedDrive) {
    drvp->drive_flags = DRVF_MODE | DRVF_UDMA;
    drvp->pio_mode = 4;
    drvp->udma_mode = 5;
    ch.drives[0].drive_type = DRVT_ATA;  // no child: no line
    ata_print_modes(&ch);
    // The name in brackets is controller, channel and drive.
    EXPECT_EQ(host::console_take(), "wd0(fakeide0:0:1): using PIO mode 4, Ultra-DMA mode 5 (Ultra/100) (using DMA)\n");
    // udma_mode still holds 5 here; the flags, not the stored numbers, decide which mode is
    // printed.
    drvp->drive_flags = DRVF_MODE | DRVF_DMA;
    drvp->dma_mode = 2;
    ata_print_modes(&ch);
    EXPECT_EQ(host::console_take(), "wd0(fakeide0:0:1): using PIO mode 4, DMA mode 2 (using DMA)\n");
}

}  // namespace
