// The task-file controller core over the fake task file: register order
// of 48-bit commands, the presence test, resets, single commands polled
// and by interrupt, the lost-interrupt time-out, channel resets and PIO
// data moves.

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev/ic/tests/wdc_rig.h"
#include "tests/host/host_threads.h"

namespace {

using fake_ata::FakeTaskfile;
using wdc_test::Rig;
using wdc_test::WdcTest;

// The 48-bit registers are two deep: the high-order bytes go in first, or
// as the high halves of 16-bit writes, and the drive sees both layers.
TEST_F(WdcTest, CommandExtWritesHighOrderBytesFirst) {
    struct row {
        int wdc_cap;
        uint8_t drive;
        uint64_t lba;
        uint16_t count, features;
        std::vector<std::string> writes;
    } rows[] = {
        {0, 0, 0x00123456789aull, 0x0100, 0,
         {"sdh=40", "err=00", "cnt=01", "sec=34", "cyl_lo=12", "cyl_hi=00", "err=00", "cnt=00", "sec=9a",
          "cyl_lo=78", "cyl_hi=56", "cmd=24"}},
        {0, 1, 0xfedcba987654ull, 0xabcd, 0x1203,
         {"sdh=50", "err=12", "cnt=ab", "sec=ba", "cyl_lo=dc", "cyl_hi=fe", "err=03", "cnt=cd", "sec=54",
          "cyl_lo=76", "cyl_hi=98", "cmd=24"}},
        {WDC_CAP_WIDEREGS, 0, 0x00123456789aull, 0x0100, 0,
         {"sdh=40", "err=0000", "cnt=0100", "sec=349a", "cyl_lo=1278", "cyl_hi=0056", "cmd=24"}},
    };
    for (const row& r : rows) {
        Rig rig(ACAP_DATA16, r.wdc_cap);
        rig.tf.drive(r.drive).on_command = [](fake_ata::fake_drive&, const fake_ata::command_regs&) {
            return fake_ata::command_plan{};
        };
        rig.tf.log.clear();
        wdccommandext(&rig.ch, r.drive, WDCC_READ_EXT, r.lba, r.count, r.features, WDSD_LBA);
        EXPECT_EQ(rig.tf.writes(), r.writes) << "lba " << std::hex << r.lba;
        ASSERT_EQ(rig.tf.drive(r.drive).commands.size(), 1u);
        const auto& c = rig.tf.drive(r.drive).commands[0];
        EXPECT_EQ(c.lba48(), r.lba);
        EXPECT_EQ(c.count16(), r.count);
        EXPECT_EQ(c.features_hob << 8 | c.features, r.features);
    }
}

// The 28-bit form: drive/head carries the head bits, then features,
// count, sector and the cylinder bytes, then the command.
TEST_F(WdcTest, CommandWritesTheTaskFileInOrder) {
    Rig rig;
    rig.tf.log.clear();
    wdccommand(&rig.ch, 1, WDCC_IDP, 0x0312, 0x0f, 0, 63, 0x05);
    EXPECT_EQ(rig.tf.writes(), (std::vector<std::string>{"sdh=bf", "err=05", "cnt=3f", "sec=00", "cyl_lo=12",
                                                          "cyl_hi=03", "cmd=91"}));
}

// The presence test: what answers on the channel decides the mask, and a
// channel where nothing answers is never reset.
TEST_F(WdcTest, ProbeFindsWhatAnswers) {
    struct row {
        const char* what;
        bool absent, d0, d0_latches, d1, d1_atapi;
        int mask;
    } rows[] = {
        {"all 0xFF", true, true, true, true, false, 0},
        {"no drives", false, false, true, false, false, 0},
        {"drive 0 does not latch", false, true, false, false, false, 0},
        {"drive 0 only", false, true, true, false, false, 0x1},
        {"drive 1 only", false, false, true, true, false, 0x2},
        {"both", false, true, true, true, true, 0x3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        Rig rig;
        rig.tf.absent = r.absent;
        rig.tf.drive(0).present = r.d0;
        rig.tf.drive(0).latches = r.d0_latches;
        rig.tf.drive(1).present = r.d1;
        rig.tf.drive(1).atapi = r.d1_atapi;
        rig.tf.log.clear();
        EXPECT_EQ(wdcprobe(&rig.ch), r.mask);
        bool reset = false;
        for (const auto& a : rig.tf.log)
            if (a.write && a.reg == fake_ata::kCtl && (a.value & WDCTL_RST)) reset = true;
        EXPECT_EQ(reset, r.mask != 0);
    }
}

// The drive probe types the drives from their signatures.
TEST_F(WdcTest, ProbeTypesDrivesBySignature) {
    Rig rig;
    rig.tf.drive(1).atapi = true;
    ASSERT_EQ(atabus_alloc_drives(&rig.ch, 2), 0);
    EXPECT_EQ(wdcprobe(&rig.ch), 0x3);
    EXPECT_EQ(rig.ch.drives[0].drive_type, DRVT_ATA);
    EXPECT_EQ(rig.ch.drives[1].drive_type, DRVT_ATAPI);
}

// A drive still busy 31 s after the reset is reported and dropped.
TEST_F(WdcTest, ResetReportsADriveThatStaysBusy) {
    struct row {
        uint32_t busy_us;
        int result;
        const char* message;
    } rows[] = {
        {40'000'000, 1, "wdc0 channel 0: reset failed for drive 1\n"},
        {20'000'000, 0, ""},
    };
    for (const row& r : rows) {
        Rig rig;
        rig.drives(DRVT_ATA, DRVT_ATA);
        rig.tf.drive(1).reset_busy_us = r.busy_us;
        uint64_t t0 = FakeTaskfile::now();
        EXPECT_EQ(wdcreset(&rig.ch, 1), r.result);
        EXPECT_EQ(take(), r.message);
        if (r.result) {
            EXPECT_GE(FakeTaskfile::now() - t0, 31'000'000u);
        }
        // Interrupts are on again afterwards.
        ASSERT_FALSE(rig.tf.writes().empty());
        EXPECT_EQ(rig.tf.writes().back(), "ctl=08");
    }
}

struct cmd_probe {
    int callbacks = 0;
    static void done(void* arg) { static_cast<cmd_probe*>(arg)->callbacks++; }
};

// A controller without interrupts polls every command: IDENTIFY completes
// at once, with the data, and with the channel's interrupts off meanwhile.
TEST_F(WdcTest, IdentifyWithoutInterruptsIsPolled) {
    Rig rig(ACAP_DATA16 | ACAP_NOIRQ);
    rig.drives(DRVT_ATA, DRVT_NONE);
    std::vector<uint8_t> id(512);
    for (int i = 0; i < 512; i++) id[i] = static_cast<uint8_t>(i * 7);
    rig.tf.drive(0).identify = id;
    uint8_t buf[512] = {};
    struct ata_command cmd = {};
    cmd.r_command = WDCC_IDENTIFY;
    cmd.r_st_bmask = WDCS_DRDY;
    cmd.r_st_pmask = WDCS_DRQ;
    cmd.flags = CMDF_READ;
    cmd.timeout = 3000;
    cmd.data = buf;
    cmd.bcount = 512;
    rig.tf.log.clear();
    int s = splvm();
    EXPECT_EQ(wdc_exec_command(&rig.ch.drives[0], &cmd), EXEC_COMPLETE);
    splx(s);
    EXPECT_EQ(cmd.flags & (CMDF_DONE | CMDF_XFDONE | CMDF_POLL), CMDF_DONE | CMDF_XFDONE | CMDF_POLL);
    EXPECT_EQ(cmd.flags & (CMDF_ERROR | CMDF_TIMEOUT | CMDF_DF), 0);
    EXPECT_EQ(memcmp(buf, id.data(), 512), 0);
    auto w = rig.tf.writes();
    auto ctl_off = std::find(w.begin(), w.end(), "ctl=0a");
    auto command = std::find(w.begin(), w.end(), "cmd=ec");
    EXPECT_LT(ctl_off, command);
    EXPECT_EQ(w.back(), "ctl=08");
    EXPECT_FALSE(rig.ch.flags & CHF_IRQ_WAIT);
}

// An interrupt-driven command whose interrupt never comes: the time-out
// reports it and runs the handler, which finds the command finished.  A
// time-out below a second still waits its own length.
TEST_F(WdcTest, LostInterruptIsRecoveredByTheTimeout) {
    struct row {
        int timeout_ms, ticks;
    } rows[] = {{2000, 2 * hz}, {500, hz / 2}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.timeout_ms << " ms");
        Rig rig;
        rig.drives(DRVT_ATA, DRVT_NONE);
        rig.tf.drive(0).drop_irqs = 1;
        cmd_probe probe;
        struct ata_command cmd = {};
        cmd.r_command = WDCC_FLUSHCACHE;
        cmd.r_st_bmask = WDCS_DRDY;
        cmd.r_st_pmask = WDCS_DRDY;
        cmd.timeout = r.timeout_ms;
        cmd.callback = cmd_probe::done;
        cmd.callback_arg = &probe;
        int s = splvm();
        EXPECT_EQ(wdc_exec_command(&rig.ch.drives[0], &cmd), EXEC_QUEUED);
        splx(s);
        EXPECT_TRUE(rig.ch.flags & CHF_IRQ_WAIT);
        EXPECT_FALSE(rig.tf.irq_line());
        EXPECT_EQ(rig.run_irqs(), 0);

        host::clock_advance(r.ticks - 1);
        EXPECT_EQ(probe.callbacks, 0);
        host::clock_advance(1);
        EXPECT_EQ(probe.callbacks, 1);
        EXPECT_EQ(cmd.flags & (CMDF_DONE | CMDF_TIMEOUT | CMDF_ERROR), CMDF_DONE);
        EXPECT_EQ(take(), "wdc0:0:0: lost interrupt\n\ttype: ata tc_bcount: 0 tc_skip: 0\n");
        EXPECT_FALSE(rig.ch.flags & CHF_IRQ_WAIT);
        EXPECT_EQ(rig.q.queue_active, nullptr);
        // Completion stopped the re-armed callout: nothing more fires.
        host::clock_advance(3 * hz);
        EXPECT_EQ(take(), "");
    }
}

// A stray interrupt, and one for a command, by interrupt.
TEST_F(WdcTest, InterruptCompletesTheCommandAndIgnoresStrays) {
    Rig rig;
    rig.drives(DRVT_ATA, DRVT_NONE);
    EXPECT_EQ(wdcintr(&rig.ch), 0);
    cmd_probe probe;
    struct ata_command cmd = {};
    cmd.r_command = WDCC_SETFEATURES;
    cmd.r_features = WDSF_SET_MODE;
    cmd.r_count = 0x0c;
    cmd.timeout = 1000;
    cmd.callback = cmd_probe::done;
    cmd.callback_arg = &probe;
    int s = splvm();
    EXPECT_EQ(wdc_exec_command(&rig.ch.drives[0], &cmd), EXEC_QUEUED);
    splx(s);
    EXPECT_EQ(rig.run_irqs(), 1);
    EXPECT_EQ(probe.callbacks, 1);
    EXPECT_EQ(cmd.flags & (CMDF_DONE | CMDF_TIMEOUT | CMDF_ERROR), CMDF_DONE);
    ASSERT_EQ(rig.tf.drive(0).commands.size(), 1u);
    EXPECT_EQ(rig.tf.drive(0).commands[0].count, 0x0c);
    EXPECT_EQ(rig.tf.drive(0).commands[0].features, WDSF_SET_MODE);
}

// A command with data out, by interrupt: the data goes when the drive
// asks for it, the command ends at the next interrupt.
TEST_F(WdcTest, DataOutCommandEndsAtTheInterruptAfterTheData) {
    Rig rig;
    rig.drives(DRVT_ATA, DRVT_NONE);
    rig.tf.drive(0).on_command = [](fake_ata::fake_drive&, const fake_ata::command_regs&) {
        fake_ata::command_plan p;
        p.dir = fake_ata::command_plan::data::out;
        p.total_bytes = 512;
        p.lba = 9;
        return p;
    };
    uint8_t range[512];
    for (int i = 0; i < 512; i++) range[i] = static_cast<uint8_t>(255 - i);
    cmd_probe probe;
    struct ata_command cmd = {};
    cmd.r_command = WDCC_DSM;
    cmd.r_features = 0x01;
    cmd.r_st_bmask = WDCS_DRDY;
    cmd.r_st_pmask = WDCS_DRQ;
    cmd.flags = CMDF_WRITE;
    cmd.timeout = 1000;
    cmd.data = range;
    cmd.bcount = 512;
    cmd.callback = cmd_probe::done;
    cmd.callback_arg = &probe;
    int s = splvm();
    EXPECT_EQ(wdc_exec_command(&rig.ch.drives[0], &cmd), EXEC_QUEUED);
    splx(s);
    EXPECT_EQ(probe.callbacks, 0);
    EXPECT_EQ(rig.run_irqs(), 1);
    EXPECT_EQ(probe.callbacks, 1);
    EXPECT_EQ(cmd.flags & (CMDF_DONE | CMDF_XFDONE | CMDF_TIMEOUT | CMDF_ERROR), CMDF_DONE | CMDF_XFDONE);
    EXPECT_EQ(memcmp(rig.tf.drive(0).sector(9).data(), range, 512), 0);
}

// A failing command reports the error register, and a polled 48-bit
// command with CMDF_READREG reads both layers back.
TEST_F(WdcTest, CompletionReportsErrorsAndReadsRegistersBack) {
    Rig rig(ACAP_DATA16 | ACAP_NOIRQ);
    rig.drives(DRVT_ATA, DRVT_NONE);
    struct ata_command bad = {};
    bad.r_command = 0x77;  // unknown: aborted
    bad.timeout = 1000;
    int s = splvm();
    EXPECT_EQ(wdc_exec_command(&rig.ch.drives[0], &bad), EXEC_COMPLETE);
    EXPECT_EQ(bad.flags & (CMDF_ERROR | CMDF_DONE), CMDF_ERROR | CMDF_DONE);
    EXPECT_EQ(bad.r_features, WDCE_ABRT);

    struct ata_command rr = {};
    rr.r_command = WDCC_FLUSHCACHE_EXT;
    rr.r_lba = 0x0000a1b2c3d4e5f6ull;
    rr.r_count = 0x1234;
    rr.r_device = WDSD_LBA;
    rr.flags = CMDF_LBA48 | CMDF_READREG;
    rr.timeout = 1000;
    EXPECT_EQ(wdc_exec_command(&rig.ch.drives[0], &rr), EXEC_COMPLETE);
    splx(s);
    EXPECT_EQ(rr.flags & (CMDF_ERROR | CMDF_TIMEOUT), 0);
    EXPECT_EQ(rr.r_lba, 0x0000a1b2c3d4e5f6ull);
    EXPECT_EQ(rr.r_count, 0x1234);
    EXPECT_EQ(rr.r_command, WDCS_DRDY | WDCS_DSC);
    EXPECT_EQ(rr.r_device, WDSD_LBA);
    auto w = rig.tf.writes();
    auto hob = std::find(w.begin(), w.end(), "ctl=8a");
    ASSERT_NE(hob, w.end());
    EXPECT_EQ(*(hob + 1), "ctl=0a");
}

// A channel reset kills the active command and the queued ones with
// KILL_RESET, and releases a waiter of ata_kill_pending.
TEST_F(WdcTest, ChannelResetKillsTransfersAndReleasesTheDrainWaiter) {
    Rig rig;
    rig.drives(DRVT_ATA, DRVT_NONE);
    rig.tf.drive(0).on_command = [](fake_ata::fake_drive&, const fake_ata::command_regs&) {
        fake_ata::command_plan p;
        p.busy_us = 1'000'000'000;  // never within the test
        return p;
    };
    cmd_probe probe;
    struct ata_command a = {}, b = {};
    for (ata_command* c : {&a, &b}) {
        c->r_command = WDCC_FLUSHCACHE;
        c->timeout = 30000;
        c->callback = cmd_probe::done;
        c->callback_arg = &probe;
    }
    int s = splvm();
    EXPECT_EQ(wdc_exec_command(&rig.ch.drives[0], &a), EXEC_QUEUED);
    EXPECT_EQ(wdc_exec_command(&rig.ch.drives[0], &b), EXEC_QUEUED);
    ASSERT_NE(rig.q.queue_active, nullptr);
    rig.ch.drives[0].drive_flags |= DRVF_WAITDRAIN;
    rig.tf.drive(0).on_command = nullptr;
    wdc_reset_channel(&rig.ch, 0);
    splx(s);
    EXPECT_EQ(a.flags & (CMDF_RESET | CMDF_DONE), CMDF_RESET | CMDF_DONE);
    EXPECT_EQ(b.flags & (CMDF_RESET | CMDF_DONE), CMDF_RESET | CMDF_DONE);
    EXPECT_EQ(probe.callbacks, 2);
    EXPECT_FALSE(rig.ch.drives[0].drive_flags & DRVF_WAITDRAIN);
    EXPECT_EQ(rig.q.queue_active, nullptr);
    EXPECT_FALSE(rig.ch.flags & CHF_IRQ_WAIT);
}

// A hardware-only reset leaves the commands where they are.
TEST_F(WdcTest, HardwareOnlyResetKeepsTheCommands) {
    Rig rig;
    rig.drives(DRVT_ATA, DRVT_NONE);
    rig.tf.drive(0).on_command = [](fake_ata::fake_drive&, const fake_ata::command_regs&) {
        fake_ata::command_plan p;
        p.busy_us = 1'000'000'000;
        return p;
    };
    cmd_probe probe;
    struct ata_command a = {}, b = {};
    for (ata_command* c : {&a, &b}) {
        c->r_command = WDCC_FLUSHCACHE;
        c->timeout = 30000;
        c->callback = cmd_probe::done;
        c->callback_arg = &probe;
    }
    int s = splvm();
    EXPECT_EQ(wdc_exec_command(&rig.ch.drives[0], &a), EXEC_QUEUED);
    EXPECT_EQ(wdc_exec_command(&rig.ch.drives[0], &b), EXEC_QUEUED);
    struct ata_xfer* active = rig.q.queue_active;
    rig.tf.log.clear();
    wdc_reset_channel(&rig.ch, RST_NOCMD);
    EXPECT_EQ(probe.callbacks, 0);
    EXPECT_EQ(rig.q.queue_active, active);
    EXPECT_NE(rig.q.queue_xfer.tqh_first, nullptr);
    EXPECT_FALSE(rig.ch.flags & CHF_IRQ_WAIT);
    auto w = rig.tf.writes();
    EXPECT_NE(std::find(w.begin(), w.end(), "ctl=0e"), w.end());  // the software reset itself
    wdc_reset_channel(&rig.ch, 0);  // and now the commands go
    splx(s);
    EXPECT_EQ(probe.callbacks, 2);
}

// PIO moves through the 16-bit port, or the 32-bit one with DRVF_CAP32,
// whatever the length and the buffer's alignment.
TEST_F(WdcTest, PioMovesEveryByteWhateverTheAlignment) {
    struct row {
        int flags;
        size_t len, offset;
        bool data32;
    } rows[] = {
        {0, 512, 0, false}, {0, 512, 1, false}, {0, 7, 0, false},
        {DRVF_CAP32, 512, 0, true}, {DRVF_CAP32, 512, 2, true}, {DRVF_CAP32, 514, 1, true},
        {DRVF_CAP32, 3, 0, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "flags " << r.flags << " len " << r.len << " offset " << r.offset);
        Rig rig;
        rig.drives(DRVT_ATA, DRVT_NONE);
        std::vector<uint8_t> pattern(r.len);
        for (size_t i = 0; i < r.len; i++) pattern[i] = static_cast<uint8_t>(i * 13 + 1);
        rig.tf.drive(0).on_command = [&](fake_ata::fake_drive&, const fake_ata::command_regs&) {
            fake_ata::command_plan p;
            p.dir = fake_ata::command_plan::data::in;
            p.in = pattern;
            p.total_bytes = static_cast<uint32_t>(r.len);
            p.block_bytes = static_cast<uint32_t>(r.len);
            return p;
        };
        wdccommandshort(&rig.ch, 0, 0x20);
        std::vector<uint8_t> buf(r.len + 8, 0xee);
        rig.tf.log_data = true;
        rig.tf.log.clear();
        wdc_datain_pio(&rig.ch, r.flags, buf.data() + r.offset, r.len);
        EXPECT_EQ(memcmp(buf.data() + r.offset, pattern.data(), r.len), 0);
        EXPECT_EQ(buf[r.offset + r.len], 0xee);  // nothing past the end
        bool used32 = false;
        for (const auto& a : rig.tf.log) used32 |= a.reg == fake_ata::kData32;
        EXPECT_EQ(used32, r.data32);
    }
}

// The drive probe of the channel thread: identified drives keep their
// type; one that fails IDENTIFY twice is an old pre-ATA drive only where
// the controller looks for them and the slot itself answers the test.
TEST_F(WdcTest, DriveProbeKeepsIdentifiedDrivesAndFindsOldOnes) {
    struct row {
        const char* what;
        bool identify_ok, preata;
        uint32_t cap;
        int type0;
        bool cap32;
        uint32_t reset_busy_us;
    } rows[] = {
        {"identified", true, false, ACAP_DATA16, DRVT_ATA, false, 0},
        {"identified, 32-bit only", true, false, ACAP_DATA32, DRVT_ATA, true, 0},
        // Tick-paced waits still take their time while the kernel is cold.
        {"slow out of reset", true, false, ACAP_DATA16, DRVT_ATA, false, 2'000'000},
        {"old drive found", false, true, ACAP_DATA16, DRVT_OLD, false, 0},
        {"not looked for", false, false, ACAP_DATA16, DRVT_NONE, false, 0},
    };
    int was_cold = cold;
    cold = 1;  // sleeps return at once: the probe busy-waits
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        Rig rig(r.cap, r.preata ? WDC_CAP_PREATA : 0);
        rig.tf.drive(1).present = false;
        rig.tf.drive(0).reset_busy_us = r.reset_busy_us;
        if (!r.identify_ok) {
            rig.tf.drive(0).on_command = [](fake_ata::fake_drive& fd, const fake_ata::command_regs& c) {
                fake_ata::command_plan p = fake_ata::default_plan(fd, c);
                if (c.command == WDCC_IDENTIFY) {
                    p = fake_ata::command_plan{};
                    p.status = WDCS_DRDY | WDCS_ERR;
                    p.error = WDCE_ABRT;
                }
                return p;
            };
        }
        wdc_drvprobe(&rig.ch);
        ASSERT_EQ(rig.ch.ndrives, 2);
        EXPECT_EQ(rig.ch.drives[0].drive_type, r.type0);
        EXPECT_EQ(rig.ch.drives[1].drive_type, DRVT_NONE);
        EXPECT_EQ(rig.ch.drives[0].n_dmaerrs, 3);
        EXPECT_EQ((rig.ch.drives[0].drive_flags & DRVF_CAP32) != 0, r.cap32);
        int identifies = 0, recals = 0;
        for (const auto& c : rig.tf.drive(0).commands) {
            identifies += c.command == WDCC_IDENTIFY;
            recals += c.command == WDCC_RECAL;
        }
        EXPECT_EQ(identifies, r.identify_ok ? 1 : 2);
        EXPECT_EQ(recals, r.type0 == DRVT_OLD ? 1 : 0);
    }
    cold = was_cold;
}

// An empty channel leaves no drive array behind.
TEST_F(WdcTest, DriveProbeOfAnEmptyChannelFreesTheDrives) {
    int was_cold = cold;
    cold = 1;
    Rig rig;
    rig.tf.absent = true;
    wdc_drvprobe(&rig.ch);
    EXPECT_EQ(rig.ch.drives, nullptr);
    EXPECT_EQ(rig.ch.ndrives, 0);
    cold = was_cold;
}

// A SATA port: a drive only where the link is up, typed by its
// signature, and dropped when it does not come back from the reset.
TEST_F(WdcTest, SataProbeTypesTheDriveBehindAnEstablishedLink) {
    struct row {
        const char* what;
        uint32_t sstatus;
        bool atapi;
        uint32_t reset_busy_us;
        int ndrives, type;
    } rows[] = {
        {"ATA disk", 0x113, false, 0, 1, DRVT_ATA},
        {"ATAPI device", 0x123, true, 0, 1, DRVT_ATAPI},
        {"no device", 0x000, false, 0, 0, DRVT_NONE},
        {"stays busy", 0x113, false, 40'000'000, 1, DRVT_NONE},
    };
    int was_cold = cold;
    cold = 1;  // pauses return at once
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        Rig rig;
        rig.wdc.maxdrives = 1;
        rig.tf.sstatus = r.sstatus;
        rig.tf.drive(0).atapi = r.atapi;
        rig.tf.drive(0).reset_busy_us = r.reset_busy_us;
        rig.tf.drive(1).present = false;
        wdc_sataprobe(&rig.ch);
        ASSERT_EQ(rig.ch.ndrives, r.ndrives);
        if (r.ndrives) {
            EXPECT_EQ(rig.ch.drives[0].drive_type, r.type);
        }
        (void)take();
    }
    cold = was_cold;
}

}  // namespace
