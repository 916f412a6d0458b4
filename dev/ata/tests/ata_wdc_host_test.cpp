// The ATA disk commands over the fake task file: command choice and
// chunking (single, multiple, DMA, 28- and 48-bit), the drive setup after
// a reset, bad-sector replacement, error classification and the
// lost-interrupt time-out.

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev/ic/tests/wdc_rig.h"
#include "sys/disklabel.h"
#include "sys/errno.h"
#include "tests/host/host_threads.h"

namespace {

using wdc_test::Rig;

class AtaWdcTest : public wdc_test::WdcTest {};

struct done_probe {
    int calls = 0;
    static void done(device_t dv) { reinterpret_cast<done_probe*>(dv)->calls++; }
};

// A disk on drive 0, ready (state 1) unless a test says otherwise, and
// one request with its buffer.
struct Disk {
    Rig rig;
    struct disklabel label {};
    struct ata_bio bio {};
    done_probe probe;
    std::vector<uint8_t> buf;

    explicit Disk(uint32_t cap = ACAP_DATA16) : rig(cap) {
        rig.drives(DRVT_ATA, DRVT_NONE);
        struct ata_drive* drvp = &rig.ch.drives[0];
        drvp->state = 1;
        drvp->drv_done = done_probe::done;
        drvp->drv_softc = reinterpret_cast<device_t>(&probe);
        label.d_sector_size = 512;
        label.d_sectors_per_track = 63;
        label.d_tracks_per_cylinder = 16;
        label.d_cylinders = 1000;
        label.d_sectors_per_unit = 63 * 16 * 1000;
        bio.badsect[0] = -1;
        for (uint64_t s = 0; s < 1024; s++) fill(s);
    }
    ~Disk() {
        // A transfer still on the channel is killed, as a detach would.
        if (rig.q.queue_active != nullptr) {
            int s = splvm();
            wdc_reset_channel(&rig.ch, 0);
            splx(s);
        }
    }
    struct ata_drive* drvp() { return &rig.ch.drives[0]; }
    fake_ata::fake_drive& fd() { return rig.tf.drive(0); }

    // Sector s holds its number in every byte pair.
    void fill(uint64_t s) {
        auto& v = fd().sector(s);
        for (int i = 0; i < 512; i += 2) {
            v[i] = static_cast<uint8_t>(s);
            v[i + 1] = static_cast<uint8_t>(s >> 8);
        }
    }
    void request(int64_t blkno, int nsect, uint16_t flags, int multi = 1) {
        buf.assign(static_cast<size_t>(nsect) * 512, 0xee);
        bio.flags = flags;
        bio.multi = multi;
        bio.lp = &label;
        bio.blkno = blkno;
        bio.blkdone = 0;
        bio.bcount = nsect * 512;
        bio.databuf = buf.data();
        bio.error = -1;
        bio.r_error = 0;
    }
    int start() {
        int s = splvm();
        int r = wdc_ata_bio(drvp(), &bio);
        splx(s);
        return r;
    }
    // The sector the buffer holds at index i.
    unsigned held(int i) const { return buf[512 * i] | buf[512 * i + 1] << 8; }
};

// PIO reads and writes: one command for the transfer, one interrupt per
// chunk of `multi` sectors (the last chunk may be shorter).
TEST_F(AtaWdcTest, PioTransfersTakeOneInterruptPerChunk) {
    struct row {
        bool read;
        uint16_t flags;
        int nsect, multi;
        uint8_t command;
        int irqs;
    } rows[] = {
        {true, BIOF_LBA, 64, 16, WDCC_READMULTI, 4},
        {true, BIOF_LBA, 40, 16, WDCC_READMULTI, 3},
        {true, BIOF_LBA, 3, 1, WDCC_READ, 3},
        {true, BIOF_LBA | BIOF_LBA48, 64, 16, WDCC_READMULTI_EXT, 4},
        {true, 0, 5, 1, WDCC_READ, 5},  // CHS
        {false, BIOF_LBA, 64, 16, WDCC_WRITEMULTI, 4},
        {false, BIOF_LBA | BIOF_LBA48, 2, 1, WDCC_WRITE_EXT, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "command " << std::hex << int(r.command) << std::dec << ", "
                                        << r.nsect << " sectors");
        Disk d;
        d.fd().multi = static_cast<uint8_t>(r.multi);
        const int64_t blkno = 100;
        d.request(blkno, r.nsect, static_cast<uint16_t>(r.flags | (r.read ? BIOF_READ : 0)), r.multi);
        if (!r.read)
            for (int i = 0; i < r.nsect * 512; i++) d.buf[i] = static_cast<uint8_t>(i * 3 + 1);
        EXPECT_EQ(d.start(), EXEC_QUEUED);
        EXPECT_EQ(d.rig.run_irqs(), r.irqs);
        ASSERT_EQ(d.probe.calls, 1);
        EXPECT_TRUE(d.bio.flags & BIOF_DONE);
        EXPECT_EQ(d.bio.error, BIOE_NOERROR);
        EXPECT_EQ(d.bio.bcount, 0);
        EXPECT_EQ(d.bio.blkdone, r.nsect);
        EXPECT_EQ(d.bio.blkno, blkno + r.nsect);
        ASSERT_EQ(d.fd().commands.size(), 1u);
        const auto& c = d.fd().commands[0];
        EXPECT_EQ(c.command, r.command);
        if (r.flags & BIOF_LBA48) {
            EXPECT_EQ(c.lba48(), uint64_t(blkno));
            EXPECT_EQ(c.count16(), uint32_t(r.nsect));
        } else if (r.flags & BIOF_LBA) {
            EXPECT_EQ(c.lba28(), uint64_t(blkno));
            EXPECT_EQ(c.count, r.nsect);
        } else {  // 100 = cylinder 0, head 1, sector 38
            EXPECT_EQ(c.sdh & 0x0f, 1);
            EXPECT_EQ(c.sector, 38);
            EXPECT_EQ(c.cyl_lo | c.cyl_hi << 8, 0);
        }
        for (int i = 0; i < r.nsect; i++) {
            if (r.read) {
                EXPECT_EQ(d.held(i), blkno + i);
            } else {
                EXPECT_EQ(memcmp(d.fd().sector(blkno + i).data(), d.buf.data() + 512 * i, 512), 0);
            }
        }
        EXPECT_EQ(d.rig.q.queue_active, nullptr);
    }
}

// A polled transfer completes inside the call, in PIO or through the
// engine; a drive that never finishes its DMA is given up after the
// 10 s limit.
TEST_F(AtaWdcTest, PolledTransferCompletesInsideTheCall) {
    struct row {
        const char* what;
        bool dma;
        uint32_t busy_us;
        int bio_error;
        const char* message;
    } rows[] = {
        {"PIO", false, 0, BIOE_NOERROR, ""},
        {"DMA", true, 0, BIOE_NOERROR, ""},
        {"DMA never ends", true, 100'000'000, BIOE_TIMEOUT, "wdc0:0:0: device timeout, c_bcount=5120, c_skip0\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        Disk d(ACAP_DATA16 | ACAP_NOIRQ);
        if (r.dma) {
            d.rig.tf.install_dma(&d.rig.wdc);
            d.drvp()->drive_flags |= DRVF_DMA;
        }
        uint32_t busy = r.busy_us;
        d.fd().on_command = [busy](fake_ata::fake_drive& fd, const fake_ata::command_regs& c) {
            fake_ata::command_plan p = fake_ata::default_plan(fd, c);
            p.busy_us = busy;
            return p;
        };
        d.fd().multi = 4;
        d.request(7, 10, BIOF_LBA | BIOF_READ, 4);
        (void)take();
        EXPECT_EQ(d.start(), EXEC_COMPLETE);
        EXPECT_EQ(d.bio.flags & (BIOF_DONE | BIOF_POLL), BIOF_DONE | BIOF_POLL);
        EXPECT_EQ(d.bio.error, r.bio_error);
        EXPECT_EQ(take(), r.message);
        EXPECT_EQ(d.probe.calls, 1);
        ASSERT_EQ(d.fd().commands.size(), 1u);
        EXPECT_EQ(d.fd().commands[0].command, r.dma ? WDCC_READDMA : WDCC_READMULTI);
        if (r.bio_error == BIOE_NOERROR) {
            for (int i = 0; i < 10; i++) EXPECT_EQ(d.held(i), 7u + i);
        }
        EXPECT_FALSE(d.rig.ch.flags & (CHF_DMA_WAIT | CHF_IRQ_WAIT));
    }
}

// A 48-bit transfer far beyond the 28-bit range: every address byte
// reaches the drive through the two register layers.
TEST_F(AtaWdcTest, FortyEightBitAddressesUseBothRegisterLayers) {
    Disk d;
    const int64_t blkno = 0x00012345'6789ab;
    d.fill(blkno);
    d.fill(blkno + 1);
    d.request(blkno, 2, BIOF_LBA | BIOF_LBA48 | BIOF_READ);
    EXPECT_EQ(d.start(), EXEC_QUEUED);
    EXPECT_EQ(d.rig.run_irqs(), 2);
    EXPECT_EQ(d.bio.error, BIOE_NOERROR);
    ASSERT_EQ(d.fd().commands.size(), 1u);
    EXPECT_EQ(d.fd().commands[0].command, WDCC_READ_EXT);
    EXPECT_EQ(d.fd().commands[0].lba48(), uint64_t(blkno));
    EXPECT_EQ(d.fd().commands[0].sdh, WDSD_LBA);
    EXPECT_EQ(d.held(0), unsigned(blkno & 0xffff));
    EXPECT_EQ(d.held(1), unsigned((blkno + 1) & 0xffff));
}

// A bad sector inside the transfer: one sector per command from there,
// the bad one read from its replacement, the others from where they are.
TEST_F(AtaWdcTest, BadSectorIsReadFromItsReplacement) {
    Disk d;
    d.label.d_flags = D_BADSECT;
    d.bio.badsect[0] = 2;
    d.bio.badsect[1] = 5;
    d.bio.badsect[2] = -1;
    const uint64_t spare = d.label.d_sectors_per_unit - d.label.d_sectors_per_track - 2;  // entry 1
    d.fill(spare);
    d.request(3, 4, BIOF_LBA | BIOF_READ);  // sectors 3..6
    EXPECT_EQ(d.start(), EXEC_QUEUED);
    EXPECT_EQ(d.rig.run_irqs(), 4);
    EXPECT_EQ(d.bio.error, BIOE_NOERROR);
    EXPECT_TRUE(d.bio.flags & BIOF_SINGLE);
    std::vector<uint64_t> addressed;
    for (const auto& c : d.fd().commands) {
        EXPECT_EQ(c.command, WDCC_READ);
        EXPECT_EQ(c.count, 1);
        addressed.push_back(c.lba28());
    }
    EXPECT_EQ(addressed, (std::vector<uint64_t>{3, 4, spare, 6}));
    EXPECT_EQ(d.held(0), 3u);
    EXPECT_EQ(d.held(1), 4u);
    EXPECT_EQ(d.held(2), unsigned(spare & 0xffff));
    EXPECT_EQ(d.held(3), 6u);
    EXPECT_EQ(d.bio.blkno, 7);
}

// The error register decides whether a transfer goes on: media-change
// bits alone do not stop it, any of 0xD7 does; a device fault always.
TEST_F(AtaWdcTest, ErrorsAreClassified) {
    struct row {
        uint8_t status, error;
        int bio_error;
        bool done_early;
    } rows[] = {
        {WDCS_DRDY | WDCS_DRQ | WDCS_ERR, WDCE_MC, BIOE_NOERROR, false},
        {WDCS_DRDY | WDCS_DRQ | WDCS_ERR, WDCE_MCR, BIOE_NOERROR, false},
        {WDCS_DRDY | WDCS_DRQ | WDCS_ERR, WDCE_UNC, BIOE_ERROR, true},
        {WDCS_DRDY | WDCS_DRQ | WDCS_ERR, WDCE_IDNF | WDCE_MC, BIOE_ERROR, true},
        {WDCS_DRDY | WDCS_DRQ | WDCS_DWF, 0, BIOE_DF, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "status " << std::hex << int(r.status) << " error " << int(r.error));
        Disk d;
        d.request(10, 2, BIOF_LBA | BIOF_READ);
        EXPECT_EQ(d.start(), EXEC_QUEUED);
        // The first interrupt's status read shows the error.
        d.fd().status_script.push_back(r.status);
        if (r.status & WDCS_ERR) d.fd().error_script.push_back(r.error);
        d.rig.run_irqs();
        ASSERT_EQ(d.probe.calls, 1);
        EXPECT_EQ(d.bio.error, r.bio_error);
        if (r.status & WDCS_ERR) {
            EXPECT_EQ(d.bio.r_error, r.error);
        }
        EXPECT_EQ(d.bio.bcount, r.done_early ? 2 * 512 : 0);
    }
}

// A read sector error reported by the drive itself ends the transfer with
// the sectors before it moved.
TEST_F(AtaWdcTest, MediaErrorEndsTheTransferAfterTheGoodSectors) {
    Disk d;
    d.fd().bad[12] = WDCE_UNC;
    d.request(10, 4, BIOF_LBA | BIOF_READ);
    EXPECT_EQ(d.start(), EXEC_QUEUED);
    d.rig.run_irqs();
    ASSERT_EQ(d.probe.calls, 1);
    EXPECT_EQ(d.bio.error, BIOE_ERROR);
    EXPECT_EQ(d.bio.r_error, WDCE_UNC);
    EXPECT_EQ(d.bio.blkdone, 2);
    EXPECT_EQ(d.bio.bcount, 2 * 512);
}

// DMA: one command, the data through the engine; a controller that
// cannot take this transfer (EINVAL) sends it in PIO; errors of the
// engine or of the interface count towards a mode downgrade.
TEST_F(AtaWdcTest, DmaTransfersAndTheirErrors) {
    struct row {
        const char* what;
        int init_result, finish_status;
        uint8_t drive_status, drive_error;
        uint8_t command;
        int bio_error;
        uint8_t r_error;
        int dmaerrs;
        int dma_flags;
    } rows[] = {
        {"ok", 0, 0, WDCS_DRDY | WDCS_DSC, 0, WDCC_READDMA, BIOE_NOERROR, 0, 0, WDC_DMA_READ},
        {"EINVAL: PIO", EINVAL, 0, WDCS_DRDY | WDCS_DSC, 0, WDCC_READ, BIOE_NOERROR, 0, 0, WDC_DMA_READ},
        {"engine error", 0, DMAST_ERR, WDCS_DRDY | WDCS_DSC, 0, WDCC_READDMA, BIOE_DMA, 0, 1, WDC_DMA_READ},
        {"interface CRC", 0, 0, WDCS_DRDY | WDCS_ERR, WDCE_CRC | WDCE_ABRT, WDCC_READDMA, BIOE_ERROR,
         WDCE_CRC | WDCE_ABRT, 1, WDC_DMA_READ},
        {"other init error", ENOMEM, 0, WDCS_DRDY, 0, 0, BIOE_DMA, 0, 0, WDC_DMA_READ},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        Disk d;
        d.rig.tf.install_dma(&d.rig.wdc);
        d.drvp()->drive_flags |= DRVF_UDMA;
        d.rig.tf.dma_init_result = r.init_result;
        d.rig.tf.dma_finish_status = r.finish_status;
        d.fd().on_command = [&r](fake_ata::fake_drive& fd, const fake_ata::command_regs& c) {
            fake_ata::command_plan p = fake_ata::default_plan(fd, c);
            if (p.dma) {
                p.status = r.drive_status;
                p.error = r.drive_error;
                p.good_blocks = (r.drive_status & WDCS_ERR) ? 0 : UINT32_MAX;
            }
            return p;
        };
        d.request(20, 3, BIOF_LBA | BIOF_READ);
        int started = d.start();
        if (r.command == 0) {
            EXPECT_EQ(started, EXEC_COMPLETE);  // failed before any command
            EXPECT_TRUE(d.fd().commands.empty());
        } else {
            EXPECT_EQ(started, EXEC_QUEUED);
            d.rig.run_irqs();
            ASSERT_EQ(d.fd().commands.size(), 1u);
            EXPECT_EQ(d.fd().commands[0].command, r.command);
            EXPECT_EQ(d.fd().commands[0].count, 3);
        }
        ASSERT_EQ(d.probe.calls, 1);
        EXPECT_EQ(d.bio.error, r.bio_error);
        EXPECT_EQ(d.bio.r_error, r.r_error);
        EXPECT_EQ(d.drvp()->n_dmaerrs, r.dmaerrs);
        EXPECT_EQ(d.rig.tf.dma.last_flags, r.dma_flags);
        EXPECT_FALSE(d.rig.ch.flags & (CHF_DMA_WAIT | CHF_IRQ_WAIT));
        if (r.bio_error == BIOE_NOERROR) {
            for (int i = 0; i < 3; i++) EXPECT_EQ(d.held(i), 20u + i);
        }
    }
}

// While the engine has not finished, the channel's interrupt is not ours.
TEST_F(AtaWdcTest, InterruptBeforeTheEngineFinishesIsIgnored) {
    Disk d;
    d.rig.tf.install_dma(&d.rig.wdc);
    d.drvp()->drive_flags |= DRVF_DMA;
    d.fd().on_command = [](fake_ata::fake_drive& fd, const fake_ata::command_regs& c) {
        fake_ata::command_plan p = fake_ata::default_plan(fd, c);
        p.busy_us = 5000;
        return p;
    };
    d.request(0, 8, BIOF_LBA | BIOF_LBA48 | BIOF_READ);
    EXPECT_EQ(d.start(), EXEC_QUEUED);
    EXPECT_EQ(d.fd().commands[0].command, WDCC_READDMA_EXT);
    EXPECT_EQ(d.rig.tf.dma.last_flags, WDC_DMA_READ | WDC_DMA_LBA48);
    EXPECT_TRUE(d.rig.ch.flags & CHF_DMA_WAIT);
    int s = splvm();
    EXPECT_EQ(wdcintr(&d.rig.ch), 0);
    splx(s);
    EXPECT_EQ(d.rig.ch.flags & (CHF_DMA_WAIT | CHF_IRQ_WAIT), CHF_DMA_WAIT | CHF_IRQ_WAIT);
    EXPECT_EQ(d.probe.calls, 0);
    fake_ata::FakeTaskfile::advance(5000);
    EXPECT_EQ(d.rig.run_irqs(), 1);
    EXPECT_EQ(d.probe.calls, 1);
    EXPECT_EQ(d.bio.error, BIOE_NOERROR);
    EXPECT_EQ(d.drvp()->n_xfers, 1u);
}

// A PIO chunk whose interrupt never comes ends with BIOE_TIMEOUT when the
// callout fires, after the "lost interrupt" report.
TEST_F(AtaWdcTest, LostInterruptEndsAPioTransfer) {
    Disk d;
    d.fd().drop_irqs = 1;
    d.request(0, 1, BIOF_LBA | BIOF_READ);
    EXPECT_EQ(d.start(), EXEC_QUEUED);
    EXPECT_EQ(d.rig.run_irqs(), 0);
    host::clock_advance(10 * hz);
    ASSERT_EQ(d.probe.calls, 1);
    EXPECT_EQ(d.bio.error, BIOE_TIMEOUT);
    EXPECT_EQ(d.bio.bcount, 512);
    EXPECT_EQ(take(), "wdc0:0:0: lost interrupt\n\ttype: ata tc_bcount: 512 tc_skip: 0\n");
    host::clock_advance(2 * hz);
    EXPECT_EQ(take(), "");
}

// A drive in state 0 is set up first, in the channel thread or polled:
// recalibrate, the transfer modes, the geometry and multiple mode.
static void no_modes(struct ata_channel*) {}

TEST_F(AtaWdcTest, SetupAfterResetSendsTheSetupCommandsInOrder) {
    Disk d;
    d.rig.tf.install_dma(&d.rig.wdc);
    d.rig.wdc.ata.set_modes = no_modes;
    d.drvp()->state = 0;
    d.drvp()->drive_flags |= DRVF_MODE | DRVF_UDMA;
    d.drvp()->pio_mode = 4;
    d.drvp()->udma_mode = 2;
    d.rig.ch.flags |= CHF_TH_RUN;  // as the channel thread
    d.request(1, 16, BIOF_READ, 16);  // CHS: the geometry is set too
    d.rig.tf.log.clear();
    EXPECT_EQ(d.start(), EXEC_QUEUED);
    std::vector<std::pair<int, int>> got;
    for (const auto& c : d.fd().commands) got.push_back({c.command, c.count});
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{WDCC_RECAL, 0},
                                                     {WDCC_SETFEATURES, ATA_MODE_PIO | 4},
                                                     {WDCC_SETFEATURES, ATA_MODE_UDMA | 2},
                                                     {WDCC_IDP, 63},
                                                     {WDCC_SETMULTI, 16},
                                                     {WDCC_READDMA, 16}}));
    const auto& idp = d.fd().commands[3];
    EXPECT_EQ(idp.sdh & 0x0f, 15);
    EXPECT_EQ(idp.cyl_lo | idp.cyl_hi << 8, 1000);
    EXPECT_EQ(d.drvp()->state, 1);
    auto w = d.rig.tf.writes();
    EXPECT_EQ(w.front(), "ctl=0a");
    EXPECT_NE(std::find(w.begin(), w.end(), "ctl=08"), w.end());
    EXPECT_EQ(d.rig.run_irqs(), 1);
    EXPECT_EQ(d.bio.error, BIOE_NOERROR);
}

// Outside the thread and not polled, the setup is handed to the thread;
// a failing step ends the request with its message.
TEST_F(AtaWdcTest, SetupIsHandedToTheThreadAndReportsFailures) {
    {
        Disk d;
        d.drvp()->state = 0;
        d.request(1, 1, BIOF_LBA | BIOF_READ);
        EXPECT_EQ(d.start(), EXEC_QUEUED);
        EXPECT_EQ(d.rig.q.queue_freeze, 1);
        EXPECT_TRUE(d.fd().commands.empty());
    }
    {
        Disk d;
        d.drvp()->state = 0;
        d.rig.ch.flags |= CHF_TH_RUN;
        d.fd().on_command = [](fake_ata::fake_drive& fd, const fake_ata::command_regs& c) {
            fake_ata::command_plan p = fake_ata::default_plan(fd, c);
            if (c.command == WDCC_RECAL) {
                p.status = WDCS_DRDY | WDCS_ERR;
                p.error = WDCE_TK0NF;
            }
            return p;
        };
        d.request(1, 1, BIOF_LBA | BIOF_READ);
        (void)take();
        EXPECT_EQ(d.start(), EXEC_COMPLETE);
        EXPECT_EQ(take(), "wdc0:0:0: recal error (2)\n");
        EXPECT_EQ(d.bio.error, BIOE_ERROR);
        EXPECT_EQ(d.bio.r_error, WDCE_TK0NF);
        EXPECT_EQ(d.drvp()->state, 0);
        EXPECT_EQ(d.rig.tf.writes().back(), "ctl=08");
    }
}

// A transfer killed by a channel reset or a detach reports it to the
// driver with the aborted bit.
TEST_F(AtaWdcTest, KilledTransferTellsTheDriver) {
    Disk d;
    d.fd().on_command = [](fake_ata::fake_drive& fd, const fake_ata::command_regs& c) {
        fake_ata::command_plan p = fake_ata::default_plan(fd, c);
        p.busy_us = 1'000'000'000;
        return p;
    };
    d.request(0, 1, BIOF_LBA | BIOF_READ);
    EXPECT_EQ(d.start(), EXEC_QUEUED);
    int s = splvm();
    wdc_reset_channel(&d.rig.ch, 0);
    splx(s);
    ASSERT_EQ(d.probe.calls, 1);
    EXPECT_EQ(d.bio.error, BIOE_RESET);
    EXPECT_EQ(d.bio.r_error, WDCE_ABRT);
    EXPECT_TRUE(d.bio.flags & BIOF_DONE);
}

}  // namespace
