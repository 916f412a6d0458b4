// The SCSI disk driver on the host, over the fake adapter of
// tests/host/scsi_target_adapter backed by the emulator's disk unit: the
// command form per request, sizing (capacity 10/16, format capacities,
// block sizes, geometry pages and fabrication), the attach line, opening
// rules, the sense hook (door lock, spin-up), the cache page, flushes,
// labels and the dump entry.

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev/scsi/disk.h"
#include "dev/scsipi/scsipi_ioctl.h"
#include "dev/scsipi/sdvar.h"
#include "kern/kern_rnd_internal.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/bufq.h"
#include "sys/clock_intr.h"
#include "sys/conf.h"
#include "sys/dkwedge.h"
#include "sys/iostat.h"
#include "tests/host/host_kthread.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"
#include "tests/host/scsi_target_adapter.h"

namespace {

using emu::scsi::LunConfig;
using emu::scsi::LunKeys;
using scsi_test::Bus;
using scsi_test::TargetAdapter;

constexpr uint32_t kMajor = 24;

dev_t raw_dev(uint32_t unit = 0) { return disk_makedev(kMajor, unit, RAW_PART); }

struct Sd : ::testing::Test {
    std::unique_ptr<TargetAdapter> ta;
    emu::scsi::Lun* lun = nullptr;
    struct sd_softc* sd = nullptr;
    std::string attach_text;

    // What the disk stack needs of start-up: the device switches, the
    // buffer cache with its completion soft interrupt, wedges, statistics.
    void SetUp() override {
        host::softints_enable(true);
        rnd_reset_for_test();
        rnd_init();
        static bool once;
        if (!once) {
            once = true;
            devsw_init();
            bufinit();
            iostat_init();
            dkwedge_init();
        }
        bufinit2();
    }

    // A disk unit at target 0 with the keys, its image of the given blocks
    // in memory; the bus attached and sd0 looked up.
    void start(const LunKeys& keys, uint64_t image_blocks = 2048, Bus bus = Bus::Scsi) {
        host::console_take();
        ta = std::make_unique<TargetAdapter>(bus);
        ta->set_nosettle(true);
        lun = &ta->add(0, 0, LunConfig::Type::Disk, keys, image_blocks * 512);
        ASSERT_NE(ta->attach(), nullptr);
        attach_text = host::console_take();
        device_t d = TargetAdapter::find("sd0");
        ASSERT_NE(d, nullptr) << attach_text;
        sd = static_cast<struct sd_softc*>(device_private(d));
    }
    void TearDown() override {
        if (sd != nullptr && sd->sc_dk.dk_openmask != 0) {
            sd->sc_dk.dk_copenmask = sd->sc_dk.dk_bopenmask = 0;
            sd->sc_dk.dk_openmask = 0;
            (void)sdlastclose(sd->sc_dev);
        }
        ta.reset();
        sd = nullptr;
        lun = nullptr;
        log_mark = 0;
        sddoingadump = 0;
    }

    // The command blocks the unit saw since the last take.
    size_t log_mark = 0;
    std::vector<std::vector<uint8_t>> take_cdbs() {
        std::vector<std::vector<uint8_t>> out;
        const auto& log = lun->log();
        for (size_t i = log_mark; i < log.size(); i++) out.push_back(log[i].cdb);
        log_mark = log.size();
        return out;
    }
    std::vector<uint8_t> opcodes() {
        std::vector<uint8_t> ops;
        for (const auto& c : take_cdbs()) ops.push_back(c.empty() ? 0xff : c[0]);
        return ops;
    }
    static bool has(const std::vector<uint8_t>& ops, uint8_t op) {
        for (uint8_t o : ops)
            if (o == op) return true;
        return false;
    }

    // One request through sdstrategy, waited for: its error.
    int io(dev_t dev, bool read, int64_t blkno, void* data, int len) {
        struct buf* bp = getiobuf(nullptr, true);
        bp->b_flags = read ? B_READ : B_WRITE;
        bp->b_cflags = BC_BUSY;
        bp->b_dev = dev;
        bp->b_blkno = blkno;
        bp->b_data = data;
        bp->b_bcount = bp->b_resid = len;
        sdstrategy(bp);
        const int error = biowait(bp);
        putiobuf(bp);
        return error;
    }
    int open_raw(int flags = FREAD | FWRITE) { return sdopen(raw_dev(), flags, S_IFCHR, curlwp); }
    int close_raw(int flags = FREAD | FWRITE) { return sdclose(raw_dev(), flags, S_IFCHR, curlwp); }
    int ioctl(unsigned long cmd, void* arg, int flags = FREAD | FWRITE) {
        return sdioctl(raw_dev(), cmd, arg, flags, curlwp);
    }
};

// ---- The command form of each request.

TEST_F(Sd, RequestsTakeTheSmallestCommandThatHoldsThem) {
    // 2^32 + 8 blocks: READ CAPACITY (16) sizes it, the high blocks live in
    // the unit's memory.
    start({{"blocks", "4294967304"}});
    ASSERT_EQ(sd->params.disksize, 4294967304ull);
    ASSERT_EQ(open_raw(), 0);
    struct Case {
        uint64_t block;
        int nblocks;
        uint8_t op;
    } const cases[] = {
        {0, 256, 0x28},          // 256 blocks do not fit READ(6)'s count
        {0x1fffff, 255, 0x08},   // the largest READ(6)
        {0x200000, 255, 0x28},   // past 21 bits
        {0xffffffffull, 1, 0x28},  // the last 32-bit address
        {1ull << 32, 1, 0x88},
        {0, 1, 0x08},
    };
    std::vector<uint8_t> buf(256 * 512);
    for (const Case& c : cases) {
        take_cdbs();
        EXPECT_EQ(io(raw_dev(), true, static_cast<int64_t>(c.block), buf.data(), c.nblocks * 512), 0);
        const auto cdbs = take_cdbs();
        ASSERT_FALSE(cdbs.empty());
        EXPECT_EQ(cdbs.back()[0], c.op) << "block " << c.block << " count " << c.nblocks;
    }
    // The same addresses written, with WRITE's opcodes.
    take_cdbs();
    EXPECT_EQ(io(raw_dev(), false, 1ll << 32, buf.data(), 512), 0);
    EXPECT_EQ(io(raw_dev(), false, 5, buf.data(), 512), 0);
    EXPECT_EQ(opcodes(), (std::vector<uint8_t>{0x8a, 0x0a}));
}

// Every byte of each form: the address and count big-endian in their
// fields, the reserved and control bytes zero.
TEST_F(Sd, CommandBlocksCarryTheAddressAndCountInEveryForm) {
    start({{"blocks", "4294967304"}});
    ASSERT_EQ(open_raw(), 0);
    struct Case {
        bool read;
        uint64_t block;
        int nblocks;
        std::vector<uint8_t> cdb;
    } const cases[] = {
        {true, 0x123456, 0x12, {0x08, 0x12, 0x34, 0x56, 0x12, 0x00}},
        {false, 0x1fffff, 255, {0x0a, 0x1f, 0xff, 0xff, 0xff, 0x00}},
        {true, 0x12345678, 0x102, {0x28, 0, 0x12, 0x34, 0x56, 0x78, 0, 0x01, 0x02, 0}},
        {false, 0xfedcba98, 1, {0x2a, 0, 0xfe, 0xdc, 0xba, 0x98, 0, 0, 0x01, 0}},
        {true, (1ull << 32) + 5, 3, {0x88, 0, 0, 0, 0, 0x01, 0, 0, 0, 0x05, 0, 0, 0, 0x03, 0, 0}},
        {false, (1ull << 32) + 7, 1, {0x8a, 0, 0, 0, 0, 0x01, 0, 0, 0, 0x07, 0, 0, 0, 0x01, 0, 0}},
    };
    std::vector<uint8_t> buf(0x102 * 512);
    for (const Case& c : cases) {
        take_cdbs();
        EXPECT_EQ(io(raw_dev(), c.read, static_cast<int64_t>(c.block), buf.data(), c.nblocks * 512), 0);
        const auto cdbs = take_cdbs();
        ASSERT_EQ(cdbs.size(), 1u) << "block " << c.block;
        EXPECT_EQ(cdbs[0], c.cdb) << "block " << c.block << " count " << c.nblocks;
    }
}

TEST_F(Sd, SimplifiedDirectAccessUnitsNeverGetSixByteCommands) {
    start({{"dtype", "14"}});
    EXPECT_NE(sd->sc_periph->periph_quirks & PQ_ONLYBIG, 0u);
    ASSERT_EQ(open_raw(), 0);
    std::vector<uint8_t> buf(512);
    take_cdbs();
    EXPECT_EQ(io(raw_dev(), true, 0, buf.data(), 512), 0);
    EXPECT_EQ(opcodes(), (std::vector<uint8_t>{0x28}));
}

TEST_F(Sd, DataGoesWhereTheBlockNumberSays) {
    start({});
    ASSERT_EQ(open_raw(), 0);
    std::vector<uint8_t> out(4096), in(4096);
    for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>(i * 7 + 3);
    EXPECT_EQ(io(raw_dev(), false, 100, out.data(), 4096), 0);
    EXPECT_EQ(io(raw_dev(), true, 100, in.data(), 4096), 0);
    EXPECT_EQ(in, out);
    // A part sector and a negative block are refused before any command.
    take_cdbs();
    EXPECT_EQ(io(raw_dev(), true, 0, in.data(), 100), EINVAL);
    EXPECT_EQ(io(raw_dev(), true, -1, in.data(), 512), EINVAL);
    EXPECT_TRUE(take_cdbs().empty());
}

// The peer: sg_decode_sense (sg3-utils) names every command block the
// driver sent in a session that uses them all; each must be the command
// the driver meant, case aside.
TEST_F(Sd, ThePeerNamesEveryCommandBlockAsMeant) {
    ASSERT_TRUE(scsi_test::peer_cdb_decoder_present())
        << "sg_decode_sense (sg3-utils, tools/setup.sh) is needed for this check";
    start({{"blocks", "4294967304"}, {"removable", ""}});
    ASSERT_EQ(open_raw(), 0);
    std::vector<uint8_t> buf(256 * 512);
    for (int64_t blk : {int64_t{0}, int64_t{0x200000}, int64_t{1} << 32}) {
        EXPECT_EQ(io(raw_dev(), true, blk, buf.data(), 512), 0);
        EXPECT_EQ(io(raw_dev(), false, blk, buf.data(), 512), 0);
    }
    int zero = 0, off = DKCACHE_READ;
    EXPECT_EQ(ioctl(DIOCSCACHE, &off), 0);
    EXPECT_EQ(ioctl(DIOCCACHESYNC, &zero), 0);
    EXPECT_EQ(ioctl(DIOCEJECT, &zero), 0);
    struct Want {
        uint8_t op;
        const char* name;
    } const wants[] = {
        {0x00, "test unit ready"},      {0x08, "read(6)"},
        {0x0a, "write(6)"},             {0x15, "mode select(6)"},
        {0x1a, "mode sense(6)"},        {0x1b, "start stop unit"},
        {0x1e, "prevent allow medium removal"}, {0x25, "read capacity(10)"},
        {0x28, "read(10)"},             {0x2a, "write(10)"},
        {0x35, "synchronize cache(10)"}, {0x88, "read(16)"},
        {0x8a, "write(16)"},            {0x9e, "read capacity(16)"},
        {0x12, "inquiry"},
    };
    std::vector<std::vector<uint8_t>> seen;
    for (const auto& e : lun->log())
        if (std::find(seen.begin(), seen.end(), e.cdb) == seen.end()) seen.push_back(e.cdb);
    std::vector<uint8_t> ops;
    for (const auto& cdb : seen) {
        ASSERT_FALSE(cdb.empty());
        const Want* w = nullptr;
        for (const Want& x : wants)
            if (x.op == cdb[0]) w = &x;
        ASSERT_NE(w, nullptr) << "a command the driver does not send: " << int(cdb[0]);
        EXPECT_STRCASEEQ(scsi_test::peer_cdb_name(cdb).c_str(), w->name);
        if (std::find(ops.begin(), ops.end(), cdb[0]) == ops.end()) ops.push_back(cdb[0]);
    }
    // Every form was met (INQUIRY is the bus's).
    EXPECT_EQ(ops.size(), sizeof wants / sizeof wants[0]);
}

// ---- Sizing and the attach line.

TEST_F(Sd, CapacityFromTheTenOrSixteenByteCommand) {
    struct Case {
        const char* blocks;
        uint64_t want;
        bool sixteen;
    } const cases[] = {
        {"2048", 2048, false},
        {"4294967295", 4294967295ull, false},  // last address 0xfffffffe
        {"4294967296", 4294967296ull, true},   // last address 0xffffffff
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blocks);
        start({{"blocks", c.blocks}});
        const auto ops = opcodes();
        EXPECT_TRUE(has(ops, 0x25));
        EXPECT_EQ(has(ops, 0x9e), c.sixteen);
        EXPECT_EQ(sd->params.disksize, c.want);
        EXPECT_EQ(sd->params.disksize512, c.want);
        const std::string line = "bytes/sect x " + std::to_string(c.want) + " sectors";
        EXPECT_NE(attach_text.find(line), std::string::npos) << attach_text;
        TearDown();
    }
}

TEST_F(Sd, AttachLineGivesCapacityAndGeometry) {
    // 2048 blocks of 512: page 4 of the unit says 16 heads.
    start({});
    EXPECT_NE(attach_text.find("sd0: 1024 KB, 2 cyl, 16 head, 64 sec, 512 bytes/sect x 2048 sectors\n"),
              std::string::npos)
        << attach_text;
}

TEST_F(Sd, OddBlockSizesFallBackTo512) {
    struct Case {
        const char* size;
        const char* message;
    } const cases[] = {
        {"520", "preposterous sector size: 0x208.  Defaulting to 512 bytes.\n"},
        {"8192", "unsupported sector size: 0x2000.  Defaulting to 512 bytes.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        start({{"blocksize", c.size}});
        EXPECT_NE(attach_text.find(c.message), std::string::npos) << attach_text;
        EXPECT_EQ(sd->params.blksize, 512u);
        TearDown();
    }
    // Accepted sizes stand.
    start({{"blocksize", "2048"}});  // 1 MiB of 2048-byte blocks
    EXPECT_EQ(sd->params.blksize, 2048u);
    EXPECT_EQ(sd->params.disksize, 512u);
    EXPECT_EQ(sd->params.disksize512, 2048u);
    EXPECT_EQ(attach_text.find("sector size"), std::string::npos);
}

TEST_F(Sd, GeometryFromPagesOrFabricated) {
    struct Case {
        LunKeys keys;
        bool fabricated;
        uint32_t heads;
    } const cases[] = {
        {{}, false, 16},                                        // page 4
        {{{"removable", ""}}, false, 16},                       // page 5 first
        {{{"removable", ""}, {"pages", "8"}}, true, 64},        // neither
        {{{"pages", "8"}}, true, 64},
        {{{"dtype", "7"}, {"removable", ""}}, true, 64},         // optical: always fabricated
    };
    for (const Case& c : cases) {
        start(c.keys, 4096);
        EXPECT_EQ(attach_text.find("sd0: fabricating a geometry\n") != std::string::npos, c.fabricated)
            << attach_text;
        EXPECT_EQ(sd->params.heads, c.heads);
        if (c.fabricated) {
            EXPECT_EQ(sd->params.sectors, 32u);
            EXPECT_EQ(sd->params.cyls, 4096u / 2048);
            EXPECT_EQ(sd->params.rot_rate, 3600u);
        }
        ASSERT_EQ(open_raw(), 0);
        struct disklabel lp;
        EXPECT_EQ(ioctl(DIOCGDEFLABEL, &lp, FREAD), 0);
        EXPECT_EQ(lp.d_tracks_per_cylinder, sd->params.heads);
        EXPECT_EQ(lp.d_sectors_per_track, sd->params.sectors);
        EXPECT_EQ(lp.d_sectors_per_unit, 4096u);
        EXPECT_EQ(lp.d_drive_type, 4);  // SCSI
        EXPECT_EQ(memcmp(lp.d_pack_name, "fictitious", 11), 0);
        EXPECT_EQ(lp.d_partitions[RAW_PART].p_size, 4096u);
        EXPECT_EQ(lp.d_partition_count, 3);
        EXPECT_EQ(dkcksum(&lp), 0);
        EXPECT_EQ(close_raw(), 0);
        TearDown();
    }
}

TEST_F(Sd, UnformattedMediaAttachesAndOpensForFormatting) {
    start({{"unformatted", ""}});
    EXPECT_NE(attach_text.find("sd0: unformatted media\n"), std::string::npos) << attach_text;
    EXPECT_EQ(open_raw(), 0);
    EXPECT_EQ(close_raw(), 0);
}

// Device answers that announce more than they hold: the driver stays
// inside its buffers (the sanitizers watch) and falls back as for a
// missing page.
TEST_F(Sd, MadeUpModeAndCapacityAnswersStayInsideTheBuffers) {
    std::vector<uint8_t> all_ones(300, 0xff);
    struct Case {
        const char* what;
        Bus bus;
        uint8_t op;  // the command answered with `bytes`
        int page;    // its page (-1 any)
        std::vector<uint8_t> bytes;
        bool fabricated;
        uint32_t blksize;
        bool cache_read, cache_set;
    } const cases[] = {
        {"6-byte header, 255 bytes of descriptors", Bus::Scsi, 0x1a, -1, all_ones, true, 512, false, false},
        {"10-byte header, 65535 bytes of descriptors", Bus::Atapi, 0x5a, -1, all_ones, true, 512, false, false},
        {"page 4 with no cylinders", Bus::Scsi, 0x1a, 4,
         {27, 0, 0, 0, 0x04, 22, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, 512, true, true},
        {"caching page longer than asked", Bus::Scsi, 0x1a, 8,
         {23, 0, 0, 0, 0x88, 0xfe, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, 512, true, false},
        {"capacity with a block length of all ones", Bus::Scsi, 0x25, -1, {0, 0, 0x07, 0xff, 0xff, 0xff, 0xff, 0xff},
         false, 512, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host::console_take();
        ta = std::make_unique<TargetAdapter>(c.bus);
        ta->set_nosettle(true);
        lun = &ta->add(0, 0, LunConfig::Type::Disk, {}, 2048 * 512);
        ta->intercept = [&c](struct scsipi_xfer* xs) {
            if (xs->cmd[0] != c.op || (c.page >= 0 && (xs->cmd[2] & 0x3f) != c.page)) return false;
            memset(xs->data, 0, static_cast<size_t>(xs->datalen));
            const size_t n = std::min(c.bytes.size(), static_cast<size_t>(xs->datalen));
            memcpy(xs->data, c.bytes.data(), n);
            xs->resid = xs->datalen - static_cast<int>(n);
            xs->error = XE_NOERROR;
            xs->status = SCSI_OK;
            scsipi_done(xs);
            return true;
        };
        ASSERT_NE(ta->attach(), nullptr);
        attach_text = host::console_take();
        device_t d = TargetAdapter::find("sd0");
        ASSERT_NE(d, nullptr) << attach_text;
        sd = static_cast<struct sd_softc*>(device_private(d));
        EXPECT_EQ(attach_text.find("fabricating a geometry") != std::string::npos, c.fabricated) << attach_text;
        EXPECT_EQ(sd->params.blksize, c.blksize);
        EXPECT_EQ(sd->params.disksize, 2048u);
        ASSERT_EQ(open_raw(), 0);
        int bits = 0;
        take_cdbs();
        EXPECT_EQ(ioctl(DIOCGCACHE, &bits, FREAD) == 0, c.cache_read);
        int off = DKCACHE_READ;
        EXPECT_EQ(ioctl(DIOCSCACHE, &off) == 0, c.cache_set);
        // Nothing made up goes back to the drive.
        if (!c.cache_set) {
            const auto ops = opcodes();
            EXPECT_FALSE(has(ops, 0x15) || has(ops, 0x55));
        }
        TearDown();
    }
}

// ---- Opening, the sense hook.

TEST_F(Sd, RawCharacterDeviceOpensWithoutMedium) {
    start({{"removable", ""}, {"no-medium", ""}});
    EXPECT_NE(attach_text.find("sd0: drive offline\n"), std::string::npos) << attach_text;
    // No medium: TEST UNIT READY's error, except for the raw character device.
    EXPECT_EQ(sdopen(raw_dev(), FREAD, S_IFBLK, curlwp), ENODEV);
    EXPECT_EQ(sdopen(disk_makedev(kMajor, 0, 0), FREAD, S_IFCHR, curlwp), ENODEV);
    ASSERT_EQ(open_raw(FREAD), 0);
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(io(raw_dev(), true, 0, buf.data(), 512), EIO);
    int bits = 0;
    EXPECT_EQ(ioctl(DIOCGDINFO, nullptr, FREAD), EIO);  // needs the medium
    (void)bits;
    EXPECT_EQ(close_raw(FREAD), 0);
    EXPECT_EQ(sd->sc_periph->periph_flags & PF_OPEN, 0u);
}

TEST_F(Sd, RefusedDoorLockIsNoError) {
    // On both buses: the ATAPI bus type asks the driver's hook twice.
    for (Bus bus : {Bus::Scsi, Bus::Atapi}) {
        SCOPED_TRACE(bus == Bus::Scsi ? "SCSI" : "ATAPI");
        start({{"removable", ""}, {"no-doorlock", ""}}, 2048, bus);
        host::console_take();
        ASSERT_EQ(open_raw(), 0);  // its PREVENT is silent
        EXPECT_EQ(host::console_take().find("no door lock"), std::string::npos);
        int on = 1;
        EXPECT_EQ(ioctl(DIOCLOCK, &on), 0);
        const std::string out = host::console_take();
        const size_t at = out.find("no door lock\n");
        EXPECT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.find("no door lock\n", at + 1), std::string::npos) << out;  // once
        EXPECT_EQ(close_raw(), 0);
        TearDown();
    }
}

TEST_F(Sd, BecomingReadyIsAskedAgainEveryFiveSeconds) {
    // A first run counts the commands up to the read; the second makes the
    // read's first two attempts find the unit becoming ready.
    start({});
    ASSERT_EQ(open_raw(), 0);
    const uint64_t n = lun->commands() + 1;
    TearDown();
    start({{"sense@cmd" + std::to_string(n), "2/04/01:once"}, {"sense@cmd" + std::to_string(n + 1), "2/04/01:once"}});
    ASSERT_EQ(open_raw(), 0);
    ASSERT_EQ(lun->commands() + 1, n);
    std::vector<uint8_t> buf(512);
    host::console_take();
    const int t0 = hardclock_ticks;
    EXPECT_EQ(io(raw_dev(), true, 0, buf.data(), 512), 0);
    const int waited = hardclock_ticks - t0;
    const std::string out = host::console_take();
    size_t times = 0;
    for (size_t at = 0; (at = out.find("sd0: waiting for pack to spin up...\n", at)) != std::string::npos; at++)
        times++;
    EXPECT_EQ(times, 2u) << out;
    EXPECT_GE(waited, 10 * hz);
    EXPECT_LT(waited, 11 * hz);
    EXPECT_EQ(lun->commands(), n + 2);  // the third attempt read the block
    EXPECT_EQ(sd->sc_periph->periph_qfreeze, 0);
}

// A unit that stays becoming ready holds a read two minutes at most (not
// 256 requeues of 5 seconds each), then the read fails.
TEST_F(Sd, AUnitStuckBecomingReadyIsGivenUpOnInTime) {
    start({});
    ASSERT_EQ(open_raw(), 0);
    const uint64_t n = lun->commands() + 1;
    TearDown();
    start({{"sense@cmd" + std::to_string(n), "2/04/01"}});
    ASSERT_EQ(open_raw(), 0);
    std::vector<uint8_t> buf(512);
    host::console_take();
    const int t0 = hardclock_ticks;
    EXPECT_EQ(io(raw_dev(), true, 0, buf.data(), 512), EIO);
    const int waited = hardclock_ticks - t0;
    EXPECT_GE(waited, 120 * hz);
    EXPECT_LT(waited, 126 * hz);
    EXPECT_NE(host::console_take().find("seconds of requeues\n"), std::string::npos);
    // The last wait's thaw is still armed: it holds the one freeze left.
    EXPECT_EQ(sd->sc_periph->periph_qfreeze, callout_pending(&sd->sc_periph->periph_callout) ? 1 : 0);
}

TEST_F(Sd, SenseHookRestartsAStoppedPackAndNamesACorruptFormat) {
    struct Case {
        const char* sense;
        int error;
        const char* message;
        uint64_t extra;  // commands beyond the read
    } const cases[] = {
        {"2/04/02:once", 0, "sd0: pack is stopped, restarting...\n", 2},  // START, the read again
        {"3/31/00:once", EFTYPE, nullptr, 0},
    };
    start({});
    ASSERT_EQ(open_raw(), 0);
    const uint64_t n = lun->commands() + 1;
    TearDown();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sense);
        start({{"sense@cmd" + std::to_string(n), c.sense}});
        ASSERT_EQ(open_raw(), 0);
        std::vector<uint8_t> buf(512);
        host::console_take();
        take_cdbs();
        EXPECT_EQ(io(raw_dev(), true, 0, buf.data(), 512), c.error);
        const std::string out = host::console_take();
        if (c.message != nullptr) {
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        }
        const auto ops = opcodes();
        EXPECT_EQ(ops.size(), 1 + c.extra);
        if (c.extra != 0) {
            EXPECT_EQ(ops, (std::vector<uint8_t>{0x08, 0x1b, 0x08}));
        }
        EXPECT_EQ(sd->sc_periph->periph_flags & PF_RECOVERING, 0u);
        EXPECT_EQ(sd->sc_periph->periph_qfreeze, 0);
        TearDown();
    }
}

// ---- Cache page and flushes.

TEST_F(Sd, CacheFlagsAndUnchangedSettingsSendNoModeSelect) {
    start({});
    ASSERT_EQ(open_raw(), 0);
    int bits = 0;
    EXPECT_EQ(ioctl(DIOCGCACHE, &bits, FREAD), 0);
    EXPECT_EQ(bits, DKCACHE_READ | DKCACHE_WRITE | DKCACHE_SAVE | DKCACHE_RCHANGE | DKCACHE_WCHANGE);
    take_cdbs();
    int same = DKCACHE_READ | DKCACHE_WRITE;
    EXPECT_EQ(ioctl(DIOCSCACHE, &same), 0);
    EXPECT_FALSE(has(opcodes(), 0x15));
    EXPECT_EQ(ioctl(DIOCSCACHE, &same, FREAD), EBADF);
    int off = DKCACHE_READ;
    EXPECT_EQ(ioctl(DIOCSCACHE, &off), 0);
    EXPECT_TRUE(has(opcodes(), 0x15));
    EXPECT_FALSE(static_cast<emu::scsi::DiskLun*>(lun)->write_cache());
    EXPECT_EQ(ioctl(DIOCGCACHE, &bits, FREAD), 0);
    EXPECT_EQ(bits & (DKCACHE_READ | DKCACHE_WRITE), DKCACHE_READ);
}

TEST_F(Sd, OnlyTheFlushCompletionCleansTheUnit) {
    start({});
    ASSERT_EQ(open_raw(), 0);
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(io(raw_dev(), false, 1, buf.data(), 512), 0);
    EXPECT_NE(sd->flags & SD_DIRTY, 0u);

    // Another command finishing while the flush is out leaves both flags.
    struct scsipi_xfer xs {};
    xs.xs_periph = sd->sc_periph;
    xs.cmdstore[0] = 0x28;
    xs.cmd = xs.cmdstore;
    sd->flags |= SD_FLUSHING;
    sddone(&xs, 0);
    EXPECT_EQ(sd->flags & (SD_DIRTY | SD_FLUSHING), SD_DIRTY | SD_FLUSHING);
    // A write started during the flush keeps the unit dirty past it.
    sd->flags |= SD_WRITE_IN_FLUSH;
    xs.cmdstore[0] = 0x35;
    sddone(&xs, 0);
    EXPECT_EQ(sd->flags & (SD_DIRTY | SD_FLUSHING | SD_WRITE_IN_FLUSH), SD_DIRTY);
    // A failed flush leaves it dirty too.
    sd->flags |= SD_FLUSHING;
    sddone(&xs, EIO);
    EXPECT_EQ(sd->flags & (SD_DIRTY | SD_FLUSHING), SD_DIRTY);

    // Through the request: SYNCHRONIZE CACHE when dirty, nothing when clean.
    int zero = 0;
    take_cdbs();
    EXPECT_EQ(ioctl(DIOCCACHESYNC, &zero), 0);
    EXPECT_EQ(opcodes(), (std::vector<uint8_t>{0x35}));
    EXPECT_EQ(sd->flags & (SD_DIRTY | SD_FLUSHING), 0u);
    EXPECT_EQ(ioctl(DIOCCACHESYNC, &zero), 0);
    EXPECT_TRUE(take_cdbs().empty());
    int one = 1;
    EXPECT_EQ(ioctl(DIOCCACHESYNC, &one), 0);  // forced
    EXPECT_EQ(opcodes(), (std::vector<uint8_t>{0x35}));
    EXPECT_EQ(ioctl(DIOCCACHESYNC, &one, FREAD), EBADF);

    // The last close flushes a dirty unit.
    EXPECT_EQ(io(raw_dev(), false, 1, buf.data(), 512), 0);
    take_cdbs();
    EXPECT_EQ(close_raw(), 0);
    EXPECT_TRUE(has(opcodes(), 0x35));
    EXPECT_EQ(sd->flags & SD_DIRTY, 0u);
}

// ---- Requests, clipping, detach.

TEST_F(Sd, RemovableMediaRequestsAndTheQueueStrategy) {
    start({{"removable", ""}});
    ASSERT_EQ(open_raw(), 0);
    int zero = 0, one = 1;
    take_cdbs();
    EXPECT_EQ(ioctl(DIOCLOCK, &zero), 0);
    EXPECT_EQ(take_cdbs(), (std::vector<std::vector<uint8_t>>{{0x1e, 0, 0, 0, 0, 0}}));
    // An eject that is not forced waits for the other openers.
    const dev_t a = disk_makedev(kMajor, 0, 0);
    sd->sc_dk.dk_label->d_partitions[0] = {100, 0, 0, FS_BSDFFS, 0, 0};
    ASSERT_EQ(sdopen(a, FREAD, S_IFBLK, curlwp), 0);
    EXPECT_EQ(ioctl(DIOCEJECT, &zero), EBUSY);
    EXPECT_EQ(sdclose(a, FREAD, S_IFBLK, curlwp), 0);
    take_cdbs();
    EXPECT_EQ(ioctl(DIOCEJECT, &zero), 0);
    EXPECT_EQ(take_cdbs(), (std::vector<std::vector<uint8_t>>{{0x1e, 0, 0, 0, 0, 0}, {0x1b, 0, 0, 0, 0x02, 0}}));
    EXPECT_FALSE(lun->medium_present());
    // Without the medium only the listed requests pass, on the raw partition.
    sd->sc_periph->periph_flags &= ~PF_MEDIA_LOADED;
    struct disklabel lp;
    EXPECT_EQ(ioctl(DIOCGDINFO, &lp, FREAD), EIO);
    struct disk_strategy dks {};
    EXPECT_EQ(ioctl(DIOCGSTRATEGY, &dks, FREAD), 0);
    EXPECT_STRNE(dks.dks_name, "");
    EXPECT_EQ(sdioctl(a, DIOCGSTRATEGY, &dks, FREAD, curlwp), EIO);
    EXPECT_EQ(ioctl(DIOCLOCK, &one), 0);
    EXPECT_EQ(close_raw(), 0);
    EXPECT_EQ(ioctl(DIOCGDINFO, &lp, FREAD), ENODEV);  // not open any more
}

TEST_F(Sd, StrategyRequestReplacesTheQueue) {
    start({});
    ASSERT_EQ(open_raw(), 0);
    struct disk_strategy dks {};
    libkern::strlcpy(dks.dks_name, "fcfs", sizeof dks.dks_name);
    EXPECT_EQ(ioctl(DIOCSSTRATEGY, &dks, FREAD), EBADF);
    ASSERT_EQ(ioctl(DIOCSSTRATEGY, &dks), 0);
    struct disk_strategy got {};
    EXPECT_EQ(ioctl(DIOCGSTRATEGY, &got, FREAD), 0);
    EXPECT_STREQ(got.dks_name, "fcfs");
    libkern::strlcpy(dks.dks_name, "no-such-strategy", sizeof dks.dks_name);
    EXPECT_NE(ioctl(DIOCSSTRATEGY, &dks), 0);
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(io(raw_dev(), true, 0, buf.data(), 512), 0);
    // Fixed units have no door or eject.
    int zero = 0;
    EXPECT_EQ(ioctl(DIOCLOCK, &zero), ENOTTY);
    EXPECT_EQ(ioctl(DIOCEJECT, &zero), ENOTTY);
    EXPECT_EQ(ioctl(ODIOCEJECT, nullptr), ENOTTY);
    // Unknown requests go to the pass-through on the raw partition only.
    EXPECT_EQ(sdioctl(disk_makedev(kMajor, 0, 0), 0x20007a00UL, &zero, FREAD, curlwp), ENOTTY);
}

TEST_F(Sd, PassThroughRequestsReachTheMidlayerFromTheRawPartition) {
    // Without the medium too: identifying the unit needs none.
    start({{"removable", ""}, {"no-medium", ""}});
    ASSERT_EQ(open_raw(FREAD), 0);
    struct scsi_addr addr {};
    ASSERT_EQ(ioctl(SCIOCIDENTIFY, &addr, FREAD), 0);
    EXPECT_EQ(addr.type, TYPE_SCSI);
    EXPECT_EQ(addr.addr.scsi.target, 0);
    EXPECT_EQ(addr.addr.scsi.lun, 0);
    EXPECT_EQ(sdioctl(disk_makedev(kMajor, 0, 0), SCIOCIDENTIFY, &addr, FREAD, curlwp), EIO);
    EXPECT_EQ(close_raw(FREAD), 0);
}

TEST_F(Sd, ScsiOneDisksTakeAtMost255Blocks) {
    // 256-byte blocks, so that 255 of them lie below the adapter's limit.
    struct Case {
        const char* version;
        bool ancient;
        int bcount;
    } const cases[] = {{"0", true, 255 * 256}, {"2", false, 65536}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        start({{"version", c.version}, {"blocksize", "256"}});
        EXPECT_EQ((sd->flags & SD_ANCIENT) != 0, c.ancient);
        struct buf bp {};
        bp.b_dev = raw_dev();
        bp.b_bcount = 65536;
        sdminphys(&bp);
        EXPECT_EQ(bp.b_bcount, c.bcount);
        TearDown();
    }
}

TEST_F(Sd, DetachWaitsForTheLastCloseUnlessForced) {
    start({});
    ASSERT_EQ(open_raw(), 0);
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(io(raw_dev(), false, 3, buf.data(), 512), 0);
    EXPECT_EQ(ta->detach(0), EBUSY);
    EXPECT_NE(TargetAdapter::find("sd0"), nullptr);
    take_cdbs();
    // Forced: the last close runs (the dirty cache flushed) and sd0 goes.
    EXPECT_EQ(ta->detach(DETACH_FORCE), 0);
    EXPECT_TRUE(has(opcodes(), 0x35));
    EXPECT_EQ(TargetAdapter::find("sd0"), nullptr);
    EXPECT_EQ(sd_lookup(raw_dev()), nullptr);
    sd = nullptr;
}

// ---- Labels, sizes, dumps.

TEST_F(Sd, WrittenLabelIsReadOnTheNextOpen) {
    start({}, 8192);
    // A disk without a label: the open of the raw partition says so and
    // succeeds; a label is put where the label code looks for one, as a
    // partitioning tool would, and read at the next first open.
    ASSERT_EQ(open_raw(), 0);
    struct disklabel lp;
    ASSERT_EQ(ioctl(DIOCGDINFO, &lp, FREAD), 0);
    EXPECT_EQ(close_raw(), 0);
    scsi_test::MemMedium* disk = ta->memory(0);
    ASSERT_NE(disk, nullptr);
    lp.d_checksum = 0;
    lp.d_checksum = dkcksum(&lp);
    memcpy(disk->data.data() + LABELSECTOR * 512, &lp, sizeof lp);
    sd->sc_periph->periph_flags &= ~PF_MEDIA_LOADED;
    ASSERT_EQ(open_raw(), 0);
    ASSERT_EQ(ioctl(DIOCGDINFO, &lp, FREAD), 0);
    lp.d_partition_count = 5;
    lp.d_partitions[0] = {4000, 64, 1024, FS_BSDFFS, 8, 0};
    lp.d_partitions[1] = {2000, 4064, 0, FS_SWAP, 0, 0};
    lp.d_partitions[4] = {1000, 6064, 0, FS_MSDOS, 0, 0};
    lp.d_checksum = 0;
    lp.d_checksum = dkcksum(&lp);
    EXPECT_EQ(ioctl(DIOCWDINFO, &lp, FREAD), EBADF);
    ASSERT_EQ(ioctl(DIOCWDINFO, &lp), 0);
    EXPECT_EQ(close_raw(), 0);
    sd->sc_periph->periph_flags &= ~PF_MEDIA_LOADED;  // as after a medium change

    ASSERT_EQ(open_raw(), 0);
    struct disklabel got;
    ASSERT_EQ(ioctl(DIOCGDINFO, &got, FREAD), 0);
    EXPECT_EQ(got.d_partition_count, 5);
    EXPECT_EQ(got.d_partitions[4].p_offset, 6064u);
    EXPECT_EQ(got.d_partitions[4].p_fs_type, FS_MSDOS);
    // Sizes only of swap partitions; a partition the label lacks is ENXIO.
    EXPECT_EQ(sdsize(disk_makedev(kMajor, 0, 1)), 2000);
    EXPECT_EQ(sdsize(disk_makedev(kMajor, 0, 0)), -1);
    EXPECT_EQ(sdopen(disk_makedev(kMajor, 0, 3), FREAD, S_IFBLK, curlwp), ENXIO);
    // Partition a opens; with wedges present it does not.
    EXPECT_EQ(sdopen(disk_makedev(kMajor, 0, 0), FREAD, S_IFBLK, curlwp), 0);
    EXPECT_EQ(sdclose(disk_makedev(kMajor, 0, 0), FREAD, S_IFBLK, curlwp), 0);
    sd->sc_dk.dk_nwedges = 1;
    EXPECT_EQ(sdopen(disk_makedev(kMajor, 0, 0), FREAD, S_IFBLK, curlwp), EBUSY);
    EXPECT_EQ(sdopen(raw_dev(), FREAD, S_IFBLK, curlwp), 0);
    EXPECT_EQ(sdclose(raw_dev(), FREAD, S_IFBLK, curlwp), 0);
    sd->sc_dk.dk_nwedges = 0;

    // The older label forms: ENOTTY above 8 partitions.
    got.d_partition_count = 9;
    std::vector<uint8_t> old(DISKLABEL_OLD_SIZE);
    memcpy(sd->sc_dk.dk_label, &got, sizeof got);
    EXPECT_EQ(ioctl(ODIOCGDINFO, old.data(), FREAD), ENOTTY);
}

TEST_F(Sd, DumpWritesOnePolledCommandAndRefusesReentry) {
    start({}, 8192);
    ASSERT_EQ(open_raw(), 0);
    std::vector<uint8_t> page(4096, 0x5a);
    take_cdbs();
    const int openings = sd->sc_periph->periph_channel->chan_adapter->adapt_openings;
    EXPECT_EQ(sddump(raw_dev(), 16, page.data(), page.size()), 0);
    const auto cdbs = take_cdbs();
    ASSERT_EQ(cdbs.size(), 1u);
    EXPECT_EQ(cdbs[0], (std::vector<uint8_t>{0x2a, 0, 0, 0, 0, 16, 0, 0, 8, 0}));
    EXPECT_EQ(sd->sc_periph->periph_channel->chan_adapter->adapt_openings, openings);
    EXPECT_EQ(sd->sc_periph->periph_sent, 0);
    std::vector<uint8_t> back(4096);
    EXPECT_EQ(io(raw_dev(), true, 16, back.data(), 4096), 0);
    EXPECT_EQ(back, page);
    // A part sector: EFAULT, and the dump stays marked.
    EXPECT_EQ(sddump(raw_dev(), 16, page.data(), 100), EFAULT);
    EXPECT_EQ(sddump(raw_dev(), 16, page.data(), 512), EFAULT);
    sddoingadump = 0;
    EXPECT_EQ(sddump(raw_dev(), 8190, page.data(), 4096), EINVAL);
}

// Adapters stop an xfer's callout when it completes, polled or not: the
// dump's own xfer must carry one that can be stopped.
TEST_F(Sd, DumpXferCalloutCanBeStoppedByTheAdapter) {
    start({}, 8192);
    ASSERT_EQ(open_raw(), 0);
    std::vector<uint8_t> page(4096, 0x5a);
    int stopped = 0;
    ta->intercept = [&stopped](struct scsipi_xfer* xs) {
        if ((xs->xs_control & XC_POLL) != 0 && xs->cmd[0] == 0x2a) {
            callout_stop(&xs->xs_callout);
            stopped++;
        }
        return false;
    };
    EXPECT_EQ(sddump(raw_dev(), 16, page.data(), page.size()), 0);
    EXPECT_EQ(stopped, 1);
    ta->intercept = nullptr;
}

}  // namespace
