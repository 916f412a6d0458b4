// The ATA disk driver over a fake bus-method table: a drive whose block
// transfers and single commands are answered from the test's script and a
// RAM image, with no controller below.

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev/ata/wdvar.h"
#include "kern/kern_rnd_internal.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/ataio.h"
#include "sys/buf.h"
#include "sys/cons.h"
#include "sys/early_cons.h"
#include "sys/callout.h"
#include "sys/device.h"
#include "sys/disklabel.h"
#include "sys/bufq.h"
#include "sys/dkio.h"
#include "sys/dkwedge.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/iostat.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"

namespace {

// The kernel's console output lands in the captured early console.
void host_cnputc(dev_t, int c) {
    // Carriage returns are dropped so the captured text ends its lines with a bare newline, which
    // is the form the tests search for.
    if (c != '\r') early_putchar(c);
}
int host_cngetc(dev_t) { return -1; }
struct consdev host_consdev = {
    nullptr, nullptr, host_cngetc, host_cnputc, nullptr, nullptr, nullptr, nullptr, NODEV, CN_NORMAL,
};

// Size of the RAM image in sectors. A test's transfers must end inside it, because run_bio copies
// by sector number without a check of its own.
constexpr int kSectors = 4096;

// What the driver asked for at the moment of issue. The values are copied because run_bio clears
// bcount and sets flags in the driver's own ata_bio, so the original request could not be read
// back afterwards.
struct BioCall {
    int64_t blkno;
    int bcount;
    uint16_t flags;
};

// One scripted outcome: the BIOE_ code, and the error register value that goes with BIOE_ERROR.
struct Result {
    int error;
    uint8_t r_error;
};

// The drive behind the bus methods.
struct FakeDrive {
    std::vector<uint8_t> image = std::vector<uint8_t>(kSectors * DEV_BSIZE);
    struct ataparams params{};
    std::vector<BioCall> bios;
    std::deque<Result> results;  // the next transfers' outcomes; empty: success
    bool defer = false;          // leave transfers pending until finish()
    // The last transfer left unanswered. One slot is enough while the driver has one transfer out
    // at a time; the test completes it by handing it to run_bio.
    struct ata_bio* pending = nullptr;
    std::function<void()> inside_bio;  // runs inside ata_bio, before it answers
    int try_again = 0;                 // transfers refused for want of a record

    std::vector<struct ata_command> cmds;
    // Filled for CMDF_WRITE commands and no others, so its indexes match those of cmds only while
    // every recorded command writes data.
    std::vector<std::vector<uint8_t>> cmd_data;  // data written by commands
    int exec_rc = EXEC_COMPLETE;
    uint16_t cmd_fail = 0;  // CMDF_ERROR / CMDF_TIMEOUT / CMDF_DF to report
    uint8_t cmd_error = 0;  // error register with CMDF_ERROR

    int resets = 0, addrefs = 0, delrefs = 0;
};

// The bus methods are plain functions without a context argument for the test, so they reach the
// current test's drive here. SetUp points it at the fixture's fd and TearDown clears it.
FakeDrive* fake;
// Shared by all tests and changed by the driver, which hangs its softc and completion callback on
// it; SetUp therefore resets it before each test.
struct ata_drive drive;

// Answers one transfer: takes the next scripted result, moves the data if that result allows it,
// then reports to the driver. fake_ata_bio calls it at once, while a test with defer set calls it
// when it wants the completion to happen.
void run_bio(struct ata_drive* drvp, struct ata_bio* ab) {
    Result r{BIOE_NOERROR, 0};
    if (!fake->results.empty()) {
        r = fake->results.front();
        fake->results.pop_front();
    }
    ab->error = r.error;
    ab->r_error = r.r_error;
    // Media-change bits alone do not stop the data.
    if (r.error == BIOE_NOERROR || (r.error == BIOE_ERROR && (r.r_error & 0xd7) == 0)) {
        // The mask 0xd7 leaves out bits 0x20 and 0x08. An error of 0x20 alone gives 0 and the data
        // is copied; 0x40 stays 0x40 and the image and buffer are left as they were.
        uint8_t* disk = fake->image.data() + ab->blkno * DEV_BSIZE;
        if (ab->flags & BIOF_READ)
            memcpy(ab->databuf, disk, static_cast<size_t>(ab->bcount));
        else
            memcpy(disk, ab->databuf, static_cast<size_t>(ab->bcount));
        // The sector count has to be taken before bcount is cleared in the next step, since it is
        // derived from it.
        ab->blkdone = ab->bcount / DEV_BSIZE;
        ab->bcount = 0;
    }
    ab->flags |= BIOF_DONE;
    // The callback comes last because the driver may issue its next transfer from inside it. That
    // re-enters fake_ata_bio and, with defer set, replaces fake->pending before this call returns.
    drvp->drv_done(drvp->drv_softc);
}

int fake_ata_bio(struct ata_drive* drvp, struct ata_bio* ab) {
    // Recorded before any refusal, so bios counts attempts and not just transfers that moved data:
    // two refusals and one success leave three entries.
    fake->bios.push_back({ab->blkno, ab->bcount, ab->flags});
    if (fake->try_again > 0) {
        fake->try_again--;
        return EXEC_TRY_AGAIN;
    }
    // The hook runs while the driver is still inside its call to the bus and before any data has
    // moved, which lets a test try to re-enter the driver at that point.
    if (fake->inside_bio) fake->inside_bio();
    // A polled transfer is answered at once even with defer set, as its caller expects the result
    // on return and waits for no callback.
    if (fake->defer && (ab->flags & BIOF_POLL) == 0) {
        fake->pending = ab;
        return EXEC_QUEUED;
    }
    // Without defer the driver's completion callback runs before this function returns
    // EXEC_QUEUED, as if the interrupt had arrived during the call.
    run_bio(drvp, ab);
    return (ab->flags & BIOF_POLL) ? EXEC_COMPLETE : EXEC_QUEUED;
}

void fake_reset_drive(struct ata_drive*, int) { fake->resets++; }
void fake_reset_channel(struct ata_channel*, int) {}

// Records the command, answers a read with the identification block and applies the scripted
// failure. The return code is scripted separately through exec_rc, so a test can combine a refused
// command with any flags.
int fake_exec_command(struct ata_drive*, struct ata_command* c) {
    // Copied before the answer is written, so the flags in cmds are those the driver sent, without
    // CMDF_DONE or failure bits. The data pointer in the copy still refers to the driver's buffer,
    // which is why written data is saved apart.
    fake->cmds.push_back(*c);
    if (c->flags & CMDF_WRITE)
        fake->cmd_data.emplace_back(static_cast<uint8_t*>(c->data), static_cast<uint8_t*>(c->data) + c->bcount);
    if ((c->flags & CMDF_READ) && c->bcount > 0) {
        // Any data-in command answers with the identification block.
        memset(c->data, 0xa5, static_cast<size_t>(c->bcount));
        // The copy stops at the shorter of the block and the request. Bytes beyond the block keep
        // the 0xa5 fill, so they cannot be mistaken for zeros from the drive.
        memcpy(c->data, &fake->params, std::min<size_t>(sizeof fake->params, static_cast<size_t>(c->bcount)));
    }
    c->flags |= CMDF_DONE | fake->cmd_fail;
    // The error register is handed over with CMDF_ERROR and left alone otherwise, even if
    // cmd_error is still set from the test's script.
    if (fake->cmd_fail & CMDF_ERROR) c->r_features = fake->cmd_error;
    return fake->exec_rc;
}

// Reads fake->params on every call, so a test can change what the drive says about itself after
// attachment by writing to fd.params.
int fake_get_params(struct ata_drive*, int, struct ataparams* p) {
    *p = fake->params;
    return CMD_OK;
}
int fake_addref(struct ata_drive*) {
    fake->addrefs++;
    return 0;
}
void fake_delref(struct ata_drive*) { fake->delrefs++; }
void fake_kill_pending(struct ata_drive*) {}

// The entries are matched by position, so their order must follow the fields of struct
// ata_bustype.
const struct ata_bustype fake_bustype = {
    SCSIPI_BUSTYPE_ATA, fake_ata_bio,   fake_reset_drive, fake_reset_channel, fake_exec_command,
    fake_get_params,    fake_addref,    fake_delref,      fake_kill_pending,
};

// An identification block: model, 28-bit capacity and, when cap48 is not
// 0, 48-bit addressing with that capacity.
struct ataparams identify(const char* model, uint32_t cap28, uint64_t cap48 = 0) {
    struct ataparams p{};
    // The model is stored as plain bytes in reading order and padded with spaces, not ended by a
    // zero. The name passed in must not be longer than ATA_ID_MODEL_LEN.
    char* m = reinterpret_cast<char*>(p.atap_word) + ATA_ID_MODEL_OFF;
    memset(m, ' ', ATA_ID_MODEL_LEN);
    memcpy(m, model, strlen(model));
    p.atap_word[ATA_ID_CYLINDERS] = 16;
    p.atap_word[ATA_ID_HEADS] = 16;
    p.atap_word[ATA_ID_SECTORS] = 63;
    p.atap_word[ATA_ID_MULTI] = 16;
    p.atap_word[ATA_ID_CAPABILITIES1] = WDC_CAP_LBA;
    // Capacities are split into 16-bit words, lowest first: 2048 becomes 0x0800 and 0, and 0x12345
    // would become 0x2345 and 1. The 48-bit capacity below uses four words in the same order.
    p.atap_word[ATA_ID_CAPACITY] = static_cast<uint16_t>(cap28);
    p.atap_word[ATA_ID_CAPACITY + 1] = static_cast<uint16_t>(cap28 >> 16);
    p.atap_word[ATA_ID_CMDSET2] = ATA_CMD2_FC;
    if (cap48 != 0) {
        p.atap_word[ATA_ID_CMDENA2] = ATA_CMD2_LBA48;
        for (int i = 0; i < 4; i++) p.atap_word[ATA_ID_CAPACITY48 + i] = static_cast<uint16_t>(cap48 >> (16 * i));
    }
    return p;
}

// The interface attribute that links the two drivers: the test bus carries it, and wd's
// configuration row names it in under_twdbus to be allowed to attach there.
const struct cfiattrdata ata_hl_iattr = {"ata_hl", 0, {}};
const struct cfiattrdata* const twdbus_attrs[] = {&ata_hl_iattr, nullptr};
struct cfdriver twdbus_cd = {{}, {}, nullptr, "twdbus", DEVCLASS_OTHER, 0, twdbus_attrs};
int match_one(device_t, struct cfdata*, void*) { return 1; }
void attach_none(device_t, device_t, void*) {}
int detach_ok(device_t, int) { return 0; }
struct cfattach twdbus_ca = {"twdbus", {}, 0, DEVF_PRIV_ALLOC, match_one, attach_none, detach_ok, nullptr,
                             nullptr, nullptr};
const struct cfparent under_twdbus = {"ata_hl", "twdbus", DEVUNIT_ANY};

const int kBlockMajor = 16;

// Builds a small device tree for each test: a pseudo bus, and wd0 on it once the test calls
// attach(). A test usually goes on with open_raw(), since the driver answers little before its
// parameters and label are loaded.
class Wd : public ::testing::Test {
protected:
    void SetUp() override {
        host::reset_machine_state();
        cn_tab = &host_consdev;
        rnd_reset_for_test();
        rnd_init();
        prop_test_init();
        config_init();
        static bool once;
        // These three set up tables that last for the whole process, so they run for the first
        // test alone; the steps around them are repeated for every test.
        if (!once) {
            once = true;
            devsw_init();
            iostat_init();
            dkwedge_init();
        }
        ASSERT_EQ(config_cfdriver_attach(&twdbus_cd), 0);
        ASSERT_EQ(config_cfattach_attach("twdbus", &twdbus_ca), 0);
        bus_row = {"twdbus", "twdbus", 0, CFSTATE_NOTFOUND, nullptr, 0, nullptr};
        bus = config_attach_pseudo(&bus_row);
        ASSERT_NE(bus, nullptr);
        fake = &fd;
        // A detach leaves the drive as DRVT_NONE without a softc, so a drive used by an earlier
        // test has to be made an ATA drive again.
        drive = {};
        drive.drive_type = DRVT_ATA;
        drive.ata_version = 6;
        drive.state = 1;
        // Throws away what the set-up printed, so that attach() returns the output of the
        // attachment and nothing else.
        host::console_take();
    }
    void TearDown() override {
        // Null when the test attached nothing or has detached the disk itself. A test that does so
        // must clear wddev, or the device would be detached twice.
        if (wddev != nullptr) {
            auto* sc = wd();
            // Tests may end with partitions open. Clearing the masks makes the disk look closed to
            // the detach, without running the close path.
            sc->sc_dk.dk_openmask = sc->sc_dk.dk_bopenmask = sc->sc_dk.dk_copenmask = 0;
            EXPECT_EQ(config_detach(wddev, CFDETACH_FORCE | CFDETACH_QUIET), 0);
        }
        // Undone in the reverse order of SetUp: the child before its bus, the bus device before
        // its attachment, and the attachment before its driver. The fake drive stays reachable
        // until all of them are gone.
        EXPECT_EQ(config_detach(bus, CFDETACH_FORCE | CFDETACH_QUIET), 0);
        EXPECT_EQ(config_cfattach_detach("twdbus", &twdbus_ca), 0);
        EXPECT_EQ(config_cfdriver_detach(&twdbus_cd), 0);
        fake = nullptr;
        host::console_take();
    }

    // Attaches wd0 on the fake drive; returns the attach output.
    std::string attach(const struct ataparams& p) {
        fd.params = p;
        // The row and locators are fixture members because the attached device goes on referring
        // to them; the ata_device below is needed during the attach call only and can be local.
        wd_row = {"wd", "wd", 0, CFSTATE_STAR, wd_locs, 0, &under_twdbus};
        struct ata_device adev{&fake_bustype, 0, 1, &drive};
        wddev = config_attach_loc(bus, &wd_row, wd_locs, &adev, nullptr);
        EXPECT_NE(wddev, nullptr);
        return host::console_take();
    }
    struct wd_softc* wd() { return static_cast<struct wd_softc*>(device_private(wddev)); }
    dev_t dev(int part = RAW_PART) { return wd_makedev(kBlockMajor, 0, part); }

    // Opens the raw partition so that parameters and label are loaded.
    void open_raw() {
        // A failed ASSERT here ends this helper but not the test that called it.
        ASSERT_EQ(wdopen(dev(), FREAD | FWRITE, S_IFCHR, nullptr), 0);
        host::console_take();
    }

    // Runs every retry the driver armed, as its callout would.
    void run_restarts() {
        // The driver may arm the callout again from wdrestart, hence the loop. The limit turns
        // endless retries into a failed test instead of a hang; even a split write with five
        // retries for each piece needs 10 of the 20 rounds.
        for (int guard = 0; guard < 20 && callout_pending(&wd()->sc_restart_ch); guard++) {
            (void)callout_stop(&wd()->sc_restart_ch);
            wdrestart(wd());
        }
    }

    // Makes a request whose buffer and data belong to the fixture through bufs, so a test must not
    // free them. The data are filled for reads too, which a successful read then overwrites.
    struct buf* request(int64_t blkno, int nsec, bool read, int part = RAW_PART) {
        auto* bp = new buf{};
        bp->b_dev = dev(part);
        bp->b_blkno = blkno;
        bp->b_bcount = nsec * DEV_BSIZE;
        bp->b_flags = read ? B_READ : B_WRITE;
        auto* data = new uint8_t[static_cast<size_t>(bp->b_bcount)];
        // The byte depends on the start sector and the offset, cut to 8 bits. For sector 100 the
        // first bytes are 188 (700 mod 256) and 201.
        for (int i = 0; i < bp->b_bcount; i++) data[i] = static_cast<uint8_t>(blkno * 7 + i * 13);
        bp->b_data = data;
        // No thread waits for these requests, so the callback records completion in a flag bit
        // that completed() tests.
        bp->b_iodone = [](struct buf* b) { b->b_flags |= B_DEVPRIVATE; };  // completion marker
        bufs.push_back(bp);
        return bp;
    }
    static bool completed(const struct buf* bp) { return (bp->b_flags & B_DEVPRIVATE) != 0; }

    void TearDownBufs() {
        for (auto* bp : bufs) {
            delete[] static_cast<uint8_t*>(bp->b_data);
            delete bp;
        }
        bufs.clear();
    }
    // The buffers are freed here and not in TearDown, because the detach in TearDown may still
    // complete requests the driver holds.
    ~Wd() override { TearDownBufs(); }

    FakeDrive fd;
    struct cfdata bus_row, wd_row;
    int wd_locs[1] = {-1};
    device_t bus = nullptr, wddev = nullptr;
    std::vector<struct buf*> bufs;
};

// ---- Attachment.

TEST_F(Wd, AttachPrintsModelQuirksAndCapacity) {
    struct Case {
        const char* model;
        const char* shown;
        bool quirk;
    };
    // The first model shows that outer spaces are removed and a run of inner spaces becomes one.
    // The other two differ by a single trailing letter, and the quirk must follow the exact name.
    const Case cases[] = {
        {"  WDC  AC2850F ", "< WDC AC2850F>", false},
        {"ST3120023AS", "<ST3120023AS>", true},
        {"ST3120023ASX", "<ST3120023ASX>", false},  // the pattern must match the whole model
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const std::string out = attach(identify(c.model, 2048));
        EXPECT_NE(out.find(std::string("wd0: ") + c.shown + "\n"), std::string::npos) << out;
        // Compares presence with the expectation, so a quirk line printed for a drive that should
        // have none fails as well.
        EXPECT_EQ(out.find("wd0: quirks 0x1<SPLIT_MOD15_WRITE>\n") != std::string::npos, c.quirk) << out;
        // 2048 sectors of 512 bytes are 1024 KB. The cylinders come from the capacity, 2048 / (16
        // * 63) = 2, and not from the 16 in the identification block.
        EXPECT_NE(out.find("wd0: 1024 KB, 2 cyl, 16 head, 63 sec, 512 bytes/sect x 2048 sectors\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(config_detach(wddev, CFDETACH_FORCE | CFDETACH_QUIET), 0);
        wddev = nullptr;
    }
}

TEST_F(Wd, OpenRules) {
    attach(identify("DISK", 2048));
    // Wedges on the disk leave only the raw partition usable.
    wd()->sc_dk.dk_nwedges = 1;
    EXPECT_EQ(wdopen(dev(4), FREAD, S_IFBLK, nullptr), EBUSY);
    EXPECT_EQ(fd.addrefs, fd.delrefs);
    EXPECT_EQ(wdopen(dev(), FREAD, S_IFBLK, nullptr), 0);
    EXPECT_EQ(wd()->sc_dk.dk_bopenmask, 1u << RAW_PART);
    wd()->sc_dk.dk_nwedges = 0;
    // A partition the label does not have.
    EXPECT_EQ(wdopen(dev(4), FREAD, S_IFBLK, nullptr), ENXIO);
    EXPECT_EQ(wdclose(dev(), FREAD, S_IFBLK, nullptr), 0);
    // One reference covers the whole test: the raw open takes it and the last close gives it back.
    // Neither refused open may add to the count.
    EXPECT_EQ(fd.addrefs, 1);
    EXPECT_EQ(fd.delrefs, 1);
    EXPECT_EQ(wd()->sc_flags & WDF_LOADED, 0);
}

TEST_F(Wd, SizeOnlyOfSwapPartitions) {
    attach(identify("DISK", 2048));
    open_raw();
    struct disklabel* lp = wd()->sc_dk.dk_label;
    // Five entries make partition 4 valid. Partition 3 is then within the table but was never set
    // up, so it tests an entry that is not swap, not an index out of range.
    lp->d_partition_count = 5;
    lp->d_partitions[1] = {512, 100, 0, FS_SWAP, 0, 0};
    lp->d_partitions[4] = {256, 700, 0, FS_BSDFFS, 0, 0};
    EXPECT_EQ(wdsize(dev(1)), 512);
    EXPECT_EQ(wdsize(dev(4)), -1);
    EXPECT_EQ(wdsize(dev(3)), -1);
    // Only the raw partition stays open.
    EXPECT_EQ(wd()->sc_dk.dk_openmask, 1u << RAW_PART);
}

// A crash dump's size after a panic: a disk nobody holds open is not
// opened (its first open would sleep on commands); an open one answers.
TEST_F(Wd, SizeAfterAPanicOnlyOfALoadedDisk) {
    attach(identify("DISK", 2048));
    const char* const saved = panicstr;
    panicstr = "dump forced";
    EXPECT_EQ(wdsize(dev(1)), -1);
    EXPECT_EQ(fd.addrefs, 0);
    EXPECT_EQ(wd()->sc_flags & WDF_LOADED, 0);
    // Restored before open_raw(), since the first open has to run as on a working system; the
    // panic state is set again just for the size query.
    panicstr = saved;
    open_raw();
    struct disklabel* lp = wd()->sc_dk.dk_label;
    lp->d_partition_count = 2;
    lp->d_partitions[1] = {512, 100, 0, FS_SWAP, 0, 0};
    panicstr = "dump forced";
    EXPECT_EQ(wdsize(dev(1)), 512);
    panicstr = saved;
    EXPECT_EQ(wd()->sc_dk.dk_openmask, 1u << RAW_PART);
}

// ---- Requests and retries.

TEST_F(Wd, StrategyRejectsMalformedRequests) {
    attach(identify("DISK", 2048));
    open_raw();
    struct Case {
        int64_t blkno;
        int bytes;
        int error;
    };
    // On a disk of 2048 sectors, sector 2048 is exactly the end: the request completes without
    // error but with its whole count left over. Sector 3000 lies beyond the end and is an error. A
    // count of 100 bytes is no whole sector, and one of 256 sectors is refused as well.
    const Case cases[] = {
        {-1, 512, EINVAL}, {0, 100, EINVAL}, {0, 256 * 512, EINVAL}, {2048, 512, 0}, {3000, 512, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blkno);
        struct buf* bp = request(c.blkno, 1, true);
        // Overrides the count after the one-sector buffer was made, so it can exceed the memory
        // behind it. That works because none of these requests may reach the drive, which the
        // check on bios confirms.
        bp->b_bcount = c.bytes;
        wdstrategy(bp);
        EXPECT_TRUE(completed(bp));
        EXPECT_EQ(bp->b_error, c.error);
        EXPECT_EQ(bp->b_resid, bp->b_bcount);
    }
    EXPECT_TRUE(fd.bios.empty());
    EXPECT_EQ(wd()->sc_dk.dk_stats->io_busy, 0);
}

TEST_F(Wd, RetriesDecideTheOutcome) {
    struct Case {
        const char* name;
        std::vector<Result> results;
        int attempts;
        int error;
        bool corrected;  // "soft error (corrected)" printed
        int resets;
    };
    const Result media{BIOE_ERROR, 0x40}, idnf{BIOE_ERROR, 0x10};
    const std::vector<Result> six_media(6, media), six_idnf(6, idnf), six_timeout(6, {BIOE_TIMEOUT, 0});
    // An attempt beyond the listed results succeeds, so one media error means two attempts. Six is
    // the driver's limit, and the drive is reset after each failed attempt, the last included. A
    // channel reset is retried without a drive reset, and a missing drive is not retried at all.
    const Case cases[] = {
        {"one media error", {media}, 2, 0, true, 1},
        {"persistent media error", six_media, 6, EIO, false, 6},
        {"persistent id not found", six_idnf, 6, EIO, false, 6},
        {"persistent time-out", six_timeout, 6, EIO, false, 6},
        {"media changed only", {{BIOE_ERROR, 0x20}}, 1, 0, false, 0},
        {"channel reset", {{BIOE_RESET, 0}}, 2, 0, true, 0},
        {"drive gone", {{BIOE_NODEV, 0}}, 1, EIO, false, 0},
    };
    attach(identify("DISK", 2048));
    open_raw();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fd.bios.clear();
        fd.resets = 0;
        fd.results.assign(c.results.begin(), c.results.end());
        struct buf* bp = request(64, 8, true);
        wdstrategy(bp);
        run_restarts();
        const std::string out = host::console_take();
        ASSERT_TRUE(completed(bp));
        EXPECT_EQ(static_cast<int>(fd.bios.size()), c.attempts);
        EXPECT_EQ(bp->b_error, c.error);
        EXPECT_EQ(bp->b_resid, c.error != 0 ? bp->b_bcount : 0);
        EXPECT_EQ(out.find("wd0: soft error (corrected)\n") != std::string::npos, c.corrected) << out;
        EXPECT_EQ(fd.resets, c.resets);
        // Every attempt restarts from the request's first sector; the
        // last two go one sector per command.
        for (size_t i = 0; i < fd.bios.size(); i++) {
            EXPECT_EQ(fd.bios[i].blkno, 64);
            EXPECT_EQ(fd.bios[i].bcount, 8 * DEV_BSIZE);
            // Indexes count from 0, so i >= 4 picks the fifth and sixth attempts.
            EXPECT_EQ((fd.bios[i].flags & BIOF_SINGLE) != 0, i >= 4) << i;
        }
        // Busy periods pair up whatever the number of attempts.
        EXPECT_EQ(wd()->sc_dk.dk_stats->io_busy, 0);
        // The opening must be free again after success and failure alike; a lost one would leave
        // later requests waiting in the queue.
        EXPECT_EQ(wd()->openings, 1);
    }
}

TEST_F(Wd, RefusedTransfersAreIssuedAgain) {
    attach(identify("DISK", 2048));
    open_raw();
    // The first two attempts are refused and the third is carried out, which gives the three
    // recorded calls and the single counted write.
    fd.try_again = 2;
    struct buf* bp = request(30, 4, false);
    wdstrategy(bp);
    EXPECT_FALSE(completed(bp));
    EXPECT_EQ(wd()->sc_dk.dk_stats->io_busy, 0);  // nothing reached the drive
    run_restarts();
    ASSERT_TRUE(completed(bp));
    EXPECT_EQ(bp->b_error, 0);
    EXPECT_EQ(fd.bios.size(), 3u);
    EXPECT_EQ(wd()->sc_dk.dk_stats->io_busy, 0);
    EXPECT_EQ(wd()->sc_dk.dk_stats->io_writes, 1u);
    // A refusal is no error of the drive, so a later success must not be announced as a corrected
    // one.
    EXPECT_EQ(host::console_take().find("soft error"), std::string::npos);
}

TEST_F(Wd, DetachFailsTheRequestsLeft) {
    attach(identify("DISK", 2048));
    open_raw();
    fd.results = {{BIOE_TIMEOUT, 0}};
    struct buf* waiting = request(10, 1, true);  // its retry is armed
    wdstrategy(waiting);
    // The first request still holds the disk while its retry is armed, so this one stays in the
    // queue. The detach thus has to fail requests from two different places.
    struct buf* queued = request(20, 1, true);
    wdstrategy(queued);
    ASSERT_TRUE(callout_pending(&wd()->sc_restart_ch));
    auto* sc = wd();
    sc->sc_dk.dk_openmask = sc->sc_dk.dk_bopenmask = sc->sc_dk.dk_copenmask = 0;
    ASSERT_EQ(config_detach(wddev, CFDETACH_FORCE | CFDETACH_QUIET), 0);
    wddev = nullptr;
    for (struct buf* bp : {waiting, queued}) {
        EXPECT_TRUE(completed(bp));
        EXPECT_EQ(bp->b_error, EIO);
        EXPECT_EQ(bp->b_resid, bp->b_bcount);
    }
    EXPECT_EQ(drive.drive_type, DRVT_NONE);
    EXPECT_EQ(drive.drv_softc, nullptr);
}

TEST_F(Wd, ErrorMessagesNameTheErrorBits) {
    attach(identify("DISK", 2048));
    open_raw();
    // 0x50 combines 0x10 and 0x40, the two bits the retry test uses singly, so both names must
    // appear in one message, the lower bit first.
    fd.results.assign(6, {BIOE_ERROR, 0x50});
    struct buf* bp = request(10, 1, true);
    wdstrategy(bp);
    run_restarts();
    const std::string out = host::console_take();
    auto count = [&](const std::string& s) {
        int n = 0;
        for (size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + 1)) n++;
        return n;
    };
    EXPECT_EQ(count("wd0c: error reading fsbn 10"), 6) << out;
    // The sixth attempt gives up without promising another.
    EXPECT_EQ(count(", retrying\nwd0: (id not found, uncorrectable data error)\n"), 5) << out;
    // The searched text also ends the five messages that promise a retry, so the total is those
    // five and the final one.
    EXPECT_EQ(count("wd0: (id not found, uncorrectable data error)\n"), 6) << out;
}

TEST_F(Wd, TransfersPastThe28BitRangeUse48BitCommands) {
    struct Case {
        int64_t blkno;
        int nsec;
        bool lba48;
    };
    // The end of the transfer decides, not its start. With 1000 sectors in the 28-bit range, 992 +
    // 8 = 1000 still fits, while 993 + 8 = 1001 goes past it and needs the 48-bit command.
    const Case cases[] = {{992, 8, false}, {993, 8, true}, {0, 1, false}, {2000, 1, true}};
    attach(identify("DISK", 1000, kSectors));
    open_raw();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blkno);
        fd.bios.clear();
        struct buf* bp = request(c.blkno, c.nsec, false);
        wdstrategy(bp);
        ASSERT_EQ(fd.bios.size(), 1u);
        EXPECT_EQ((fd.bios[0].flags & BIOF_LBA48) != 0, c.lba48);
        EXPECT_NE(fd.bios[0].flags & BIOF_LBA, 0);
        EXPECT_EQ(bp->b_error, 0);
    }
}

TEST_F(Wd, SplitQuirkWritesTwoPiecesAndCompletesTheRequestOnce) {
    struct Case {
        int nsec;
        std::vector<int> pieces;
    };
    // A write is split when its length leaves 1 after division by 15: 16 becomes 8 + 8 and 31
    // becomes 14 + 17, and no piece has that remainder any more. 15 goes out whole, and so does 1,
    // which cannot be divided.
    const Case cases[] = {{16, {8, 8}}, {31, {14, 17}}, {15, {15}}, {1, {1}}};
    attach(identify("ST3120023AS", 2048));
    open_raw();
    fd.defer = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nsec);
        fd.bios.clear();
        struct buf* bp = request(100, c.nsec, false);
        struct buf* next = request(500, 2, false);
        wdstrategy(bp);
        wdstrategy(next);
        int64_t blk = 100;
        for (size_t i = 0; i < c.pieces.size(); i++) {
            ASSERT_EQ(fd.bios.size(), i + 1);
            EXPECT_EQ(fd.bios[i].blkno, blk);
            EXPECT_EQ(fd.bios[i].bcount, c.pieces[i] * DEV_BSIZE);
            EXPECT_FALSE(completed(bp));
            blk += c.pieces[i];
            // Completes the piece in flight. The callback issues the following piece, or the
            // waiting request after the last one, so fd.pending points to a new transfer on the
            // next round.
            run_bio(&drive, fd.pending);
        }
        EXPECT_TRUE(completed(bp));
        EXPECT_EQ(bp->b_error, 0);
        EXPECT_EQ(bp->b_resid, 0);
        EXPECT_EQ(memcmp(fd.image.data() + 100 * DEV_BSIZE, bp->b_data, static_cast<size_t>(bp->b_bcount)), 0);
        // The waiting request went out once the first was whole.
        ASSERT_EQ(fd.bios.size(), c.pieces.size() + 1);
        EXPECT_EQ(fd.bios.back().blkno, 500);
        // Finishes the second request too, so the next case starts with an idle drive.
        run_bio(&drive, fd.pending);
        EXPECT_TRUE(completed(next));
        EXPECT_EQ(wd()->openings, 1);
        EXPECT_EQ(wd()->sc_dk.dk_stats->io_busy, 0);
    }
}

TEST_F(Wd, SplitQuirkFirstPieceFailureFailsTheWholeRequest) {
    attach(identify("ST380023AS", 2048));
    open_raw();
    fd.results.assign(6, {BIOE_ERROR, 0x40});
    struct buf* bp = request(100, 16, false);
    wdstrategy(bp);
    run_restarts();
    ASSERT_TRUE(completed(bp));
    EXPECT_EQ(bp->b_error, EIO);
    // The residue covers all 16 sectors of the request, not just the 8 of the piece that failed.
    EXPECT_EQ(bp->b_resid, 16 * DEV_BSIZE);
    EXPECT_EQ(fd.bios.size(), 6u);  // the second piece never ran
    EXPECT_EQ(wd()->openings, 1);
}

TEST_F(Wd, SplitQuirkSecondPieceHasItsOwnAttempts) {
    attach(identify("ST360015AS", 2048));
    open_raw();
    // The first piece needs two retries; the second one then still gets
    // six whole attempts, the first four of them with multiple sectors.
    fd.results = {{BIOE_ERROR, 0x40}, {BIOE_ERROR, 0x40}, {BIOE_NOERROR, 0}};
    // With the three results above this makes eight; the ninth attempt finds the list empty and
    // succeeds. It is the second piece's sixth and last.
    for (int i = 0; i < 5; i++) fd.results.push_back({BIOE_ERROR, 0x40});
    struct buf* bp = request(200, 16, false);
    wdstrategy(bp);
    run_restarts();
    ASSERT_TRUE(completed(bp));
    EXPECT_EQ(bp->b_error, 0);
    ASSERT_EQ(fd.bios.size(), 9u);
    for (size_t i = 3; i < 9; i++) {
        EXPECT_EQ(fd.bios[i].blkno, 208);
        // The second piece starts at index 3, so its fifth attempt, the first with single sectors,
        // is index 7. A counter shared by both pieces would switch earlier.
        EXPECT_EQ((fd.bios[i].flags & BIOF_SINGLE) != 0, i >= 7) << i;
    }
}

// ---- Control operations.

TEST_F(Wd, IoctlAccessAndArguments) {
    attach(identify("DISK", 2048));
    // Nothing is answered before the parameters and label are loaded.
    int zero = 0;
    EXPECT_EQ(wdioctl(dev(), DIOCKLABEL, &zero, FREAD, curlwp), EIO);
    open_raw();

    struct disklabel lbl{};
    struct dkwedge_record dkw{};
    struct disk_strategy dks{};
    uint8_t bad[512]{};
    struct Case {
        const char* name;
        unsigned long cmd;
        void* arg;
        int fflag;
        int error;
    };
    // The label is all zeros here, so with write access it is the missing magic number that gets
    // it refused, while without write access the answer is EBADF.
    const Case cases[] = {
        {"set label read-only", DIOCSDINFO, &lbl, FREAD, EBADF},
        {"write label read-only", DIOCWDINFO, &lbl, FREAD, EBADF},
        {"old set label read-only", ODIOCSDINFO, &lbl, FREAD, EBADF},
        {"label writable read-only", DIOCWLABEL, &zero, FREAD, EBADF},
        {"bad-sector table read-only", DIOCSBAD, bad, FREAD, EBADF},
        {"add wedge read-only", DIOCAWEDGE, &dkw, FREAD, EBADF},
        {"delete wedge read-only", DIOCDWEDGE, &dkw, FREAD, EBADF},
        {"make wedges read-only", DIOCMWEDGES, &zero, FREAD, EBADF},
        {"set strategy read-only", DIOCSSTRATEGY, &dks, FREAD, EBADF},
        {"set a label without magic", DIOCSDINFO, &lbl, FREAD | FWRITE, EINVAL},
        {"keep label read-only", DIOCKLABEL, &zero, FREAD, 0},
        {"unknown request", 0x40046400UL, &zero, FREAD | FWRITE, ENOTTY},
    };
    for (const Case& c : cases) EXPECT_EQ(wdioctl(dev(), c.cmd, c.arg, c.fflag, curlwp), c.error) << c.name;

    // The label and partition answers.
    ASSERT_EQ(wdioctl(dev(), DIOCGDINFO, &lbl, FREAD, curlwp), 0);
    EXPECT_EQ(lbl.d_magic, DISKMAGIC);
    EXPECT_EQ(lbl.d_partitions[RAW_PART].p_size, 2048u);
    EXPECT_EQ(strncmp(lbl.d_pack_name, "fictitious", 16), 0);
    // The checksum folds all words of the label together by exclusive or, its own field included,
    // so a valid label sums to 0.
    EXPECT_EQ(dkcksum(&lbl), 0);
    struct partinfo pi{};
    ASSERT_EQ(wdioctl(dev(), DIOC_PARTINFO, &pi, FREAD, curlwp), 0);
    EXPECT_EQ(pi.disklab, wd()->sc_dk.dk_label);
    EXPECT_EQ(pi.part, &wd()->sc_dk.dk_label->d_partitions[RAW_PART]);
    // Changes the live label. With nine partitions the request for an old-style label has to be
    // refused instead of returning part of the table.
    wd()->sc_dk.dk_label->d_partition_count = 9;
    EXPECT_EQ(wdioctl(dev(), ODIOCGDINFO, &lbl, FREAD, curlwp), ENOTTY);

    // Queue strategies by exact name, with no parameter.
    dks = {};
    strlcpy(dks.dks_name, "fcfs", sizeof dks.dks_name);
    EXPECT_EQ(wdioctl(dev(), DIOCSSTRATEGY, &dks, FREAD | FWRITE, curlwp), 0);
    dks = {};
    ASSERT_EQ(wdioctl(dev(), DIOCGSTRATEGY, &dks, FREAD, curlwp), 0);
    EXPECT_STREQ(dks.dks_name, "fcfs");
    strlcpy(dks.dks_name, "fifo", sizeof dks.dks_name);
    EXPECT_EQ(wdioctl(dev(), DIOCSSTRATEGY, &dks, FREAD | FWRITE, curlwp), ENOENT);
    // The name is still the unknown "fifo", so EINVAL instead of ENOENT shows that the parameter
    // is checked before the name is looked up.
    dks.dks_param = &zero;
    EXPECT_EQ(wdioctl(dev(), DIOCSSTRATEGY, &dks, FREAD | FWRITE, curlwp), EINVAL);

    // The wedge requests name this disk as the parent.
    dkw = {};
    strlcpy(dkw.wr_parent, "elsewhere", sizeof dkw.wr_parent);
    (void)wdioctl(dev(), DIOCAWEDGE, &dkw, FREAD | FWRITE, curlwp);
    // The driver writes its own name over the caller's in the same record. The result of the
    // request is ignored above, as it depends on the wedge code and not on this driver.
    EXPECT_STREQ(dkw.wr_parent, "wd0");
}

struct RawCase {
    const char* name;
    uint8_t command;
    uint8_t features;
    uint32_t flags;
    uint32_t datalen;
    int fflag;
    int error;
    // Whether a command may reach the drive; a refused request must leave no trace in fd.cmds.
    bool sent;
};

TEST_F(Wd, RawCommandAccessAndArguments) {
    const RawCase cases[] = {
        {"identify, read-only", WDCC_IDENTIFY, 0, ATACMD_READ, 512, FREAD, 0, true},
        {"check power, read-only", WDCC_CHECK_PWR, 0, ATACMD_READREG, 0, FREAD, 0, true},
        {"smart read data, read-only", 0xb0, 0xd0, ATACMD_READ, 512, FREAD, 0, true},
        {"smart other, read-only", 0xb0, 0xd8, 0, 0, FREAD, EBADF, false},
        {"standby, read-only", WDCC_STANDBY_IMMED, 0, 0, 0, FREAD, EBADF, false},
        {"read sectors, read-only", 0x20, 0, ATACMD_READ, 512, FREAD, EBADF, false},
        {"read sectors, writable", 0x20, 0, ATACMD_READ, 512, FREAD | FWRITE, 0, true},
        {"write sectors, writable", 0x30, 0, ATACMD_WRITE, 1024, FREAD | FWRITE, 0, true},
        {"odd length", 0x20, 0, ATACMD_READ, 100, FREAD | FWRITE, EINVAL, false},
    };
    attach(identify("DISK", 2048));
    open_raw();
    for (const RawCase& c : cases) {
        SCOPED_TRACE(c.name);
        fd.cmds.clear();
        std::vector<uint8_t> data(c.datalen + 16, 0x5a);
        struct ata_cmd_req req{};
        req.command = c.command;
        req.features = c.features;
        req.flags = c.flags;
        req.databuf = c.datalen != 0 ? data.data() : nullptr;
        req.datalen = c.datalen;
        // A time-out is required: a request with 0 is refused with EINVAL, which would hide the
        // result a case is after.
        req.timeout = 1000;
        EXPECT_EQ(wdioctl(dev(), ATAIOCCOMMAND, &req, c.fflag, curlwp), c.error);
        EXPECT_EQ(fd.cmds.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(fd.cmds[0].r_command, c.command);
            EXPECT_EQ(fd.cmds[0].bcount, static_cast<int>(c.datalen));
            EXPECT_NE(fd.cmds[0].flags & CMDF_WAIT, 0);
            EXPECT_EQ(req.retsts, ATACMD_OK);
        }
    }
}

TEST_F(Wd, RawCommandShortIdentifyMovesTheWholeBlockAndReturnsThePrefix) {
    attach(identify("SHORTID", 2048));
    open_raw();
    std::vector<uint8_t> data(128, 0x5a);
    struct ata_cmd_req req{};
    req.command = WDCC_IDENTIFY;
    req.flags = ATACMD_READ;
    req.databuf = data.data();
    req.datalen = 64;
    req.timeout = 1000;
    ASSERT_EQ(wdioctl(dev(), ATAIOCCOMMAND, &req, FREAD, curlwp), 0);
    ASSERT_EQ(fd.cmds.size(), 1u);
    // The drive is asked for the full 512-byte block although the caller wants 64 bytes. The rest
    // must not spill into the caller's buffer, so the bytes from 64 on are checked for their old
    // value.
    EXPECT_EQ(fd.cmds[0].bcount, 512);
    EXPECT_EQ(req.retsts, ATACMD_OK);
    EXPECT_EQ(req.datalen, 64u);
    EXPECT_EQ(memcmp(data.data(), &fd.params, 64), 0);
    for (size_t i = 64; i < data.size(); i++) ASSERT_EQ(data[i], 0x5a) << i;
}

TEST_F(Wd, RawCommandReportsTheDrivesOutcome) {
    struct Case {
        uint16_t fail;
        uint8_t retsts;
    };
    const Case cases[] = {{CMDF_ERROR, ATACMD_ERROR}, {CMDF_DF, ATACMD_DF}, {CMDF_TIMEOUT, ATACMD_TIMEOUT}};
    attach(identify("DISK", 2048));
    open_raw();
    for (const Case& c : cases) {
        fd.cmd_fail = c.fail;
        fd.cmd_error = 0x04;
        struct ata_cmd_req req{};
        req.command = WDCC_STANDBY_IMMED;
        req.timeout = 1000;
        // The request itself succeeds even when the drive fails the command; the failure is
        // reported in retsts, and the caller has to look there.
        EXPECT_EQ(wdioctl(dev(), ATAIOCCOMMAND, &req, FREAD | FWRITE, curlwp), 0);
        EXPECT_EQ(req.retsts, c.retsts);
        EXPECT_EQ(req.error, c.fail == CMDF_ERROR ? 0x04 : 0);
    }
    // Cleared so that the EINVAL below can come from the missing time-out alone.
    fd.cmd_fail = 0;
    struct ata_cmd_req req{};
    req.command = WDCC_STANDBY_IMMED;
    EXPECT_EQ(wdioctl(dev(), ATAIOCCOMMAND, &req, FREAD | FWRITE, curlwp), EINVAL);  // no time-out
}

TEST_F(Wd, BadSectorTableBecomesTheReplacementMap) {
    attach(identify("DISK", 2048));
    open_raw();
    const struct disklabel* lp = wd()->sc_dk.dk_label;
    ASSERT_EQ(lp->d_sectors_per_track, 63u);
    ASSERT_EQ(lp->d_sectors_per_cylinder, 16u * 63u);
    struct dkbad bt;
    // Entries left at all ones count as unused, and they come out as -1 in the map.
    memset(&bt, 0xff, sizeof bt);
    bt.bt_mbz = 0;
    bt.bt_flag = DKBAD_MAGIC;
    bt.bt_bad[0] = {0, 0x0005};  // cylinder 0, track 0, sector 5
    // The second value holds the track in its high byte and the sector in its low byte, so 0x0203
    // is track 2, sector 3.
    bt.bt_bad[1] = {1, 0x0203};  // cylinder 1, track 2, sector 3
    ASSERT_EQ(wdioctl(dev(), DIOCSBAD, &bt, FREAD | FWRITE, curlwp), 0);
    EXPECT_NE(lp->d_flags & D_BADSECT, 0u);
    const int64_t* map = wd()->sc_wdc_bio.badsect;
    EXPECT_EQ(map[0], 5);
    // One cylinder of 16 * 63 = 1008 sectors, two tracks of 63 and sector 3 give absolute sector
    // 1137.
    EXPECT_EQ(map[1], 16 * 63 + 2 * 63 + 3);
    for (int i = 2; i < ATA_BADSECT_MAX; i++) ASSERT_EQ(map[i], -1) << i;
}

TEST_F(Wd, CacheFlushOutcomes) {
    struct Case {
        uint16_t w86;
        uint16_t fail;
        uint8_t err;
        int rc;
        int error;
        uint8_t command;
    };
    // The extended flush needs both feature bits. Error bit 0x04 gives ENODEV, apart from the
    // other failures, which become EIO; a command the bus refuses also gives EIO and is not tried
    // again.
    const Case cases[] = {
        {0, 0, 0, EXEC_COMPLETE, 0, WDCC_FLUSHCACHE},
        {ATA_CMD2_LBA48 | ATA_CMD2_FCE, 0, 0, EXEC_COMPLETE, 0, WDCC_FLUSHCACHE_EXT},
        {0, CMDF_ERROR, 0x04, EXEC_COMPLETE, ENODEV, WDCC_FLUSHCACHE},
        {0, CMDF_ERROR, 0x40, EXEC_COMPLETE, EIO, WDCC_FLUSHCACHE},
        {0, CMDF_TIMEOUT, 0, EXEC_COMPLETE, EIO, WDCC_FLUSHCACHE},
        {0, 0, 0, EXEC_TRY_AGAIN, EIO, WDCC_FLUSHCACHE},
    };
    attach(identify("DISK", 2048));
    open_raw();
    for (const Case& c : cases) {
        fd.cmds.clear();
        // Changes the driver's stored copy of the identification block, because the choice of
        // flush command is made from that copy; a change to fd.params would have no effect here.
        wd()->sc_params.atap_word[ATA_ID_CMDENA2] = c.w86;
        fd.cmd_fail = c.fail;
        fd.cmd_error = c.err;
        fd.exec_rc = c.rc;
        int one = 1;
        EXPECT_EQ(wdioctl(dev(), DIOCCACHESYNC, &one, FREAD | FWRITE, curlwp), c.error);
        ASSERT_EQ(fd.cmds.size(), 1u);
        EXPECT_EQ(fd.cmds[0].r_command, c.command);
        EXPECT_EQ((fd.cmds[0].flags & CMDF_LBA48) != 0, c.command == WDCC_FLUSHCACHE_EXT);
    }
    const std::string out = host::console_take();
    EXPECT_NE(out.find("wd0: wd_flushcache: status=0x1128<TIMEOU>\n"), std::string::npos) << out;
    EXPECT_NE(out.find("wd0: flush cache command didn't complete\n"), std::string::npos) << out;
}

TEST_F(Wd, WriteCacheControl) {
    struct ataparams p = identify("CACHED", 2048);
    p.atap_word[ATA_ID_CMDSET1] = ATA_CMD1_WCACHE;
    p.atap_word[ATA_ID_CMDENA1] = ATA_CMD1_WCACHE;
    attach(p);
    open_raw();
    int bits = 0;
    ASSERT_EQ(wdioctl(dev(), DIOCGCACHE, &bits, FREAD, curlwp), 0);
    EXPECT_EQ(bits, 0x203);  // read cache, write cache, write cache changeable

    struct Case {
        int bits;
        int error;
        int features;  // of the SET FEATURES sent, -1: none
    };
    const Case cases[] = {
        {0x3, 0, 0x02},           // write cache on
        {0x1, 0, 0x82},           // off
        {0x2, EOPNOTSUPP, -1},    // the read cache cannot be turned off
        {0x10003, EOPNOTSUPP, -1},  // nor the setting saved
    };
    for (const Case& c : cases) {
        fd.cmds.clear();
        int b = c.bits;
        EXPECT_EQ(wdioctl(dev(), DIOCSCACHE, &b, FREAD | FWRITE, curlwp), c.error) << c.bits;
        // An unsupported setting must be refused before anything is sent, so write-cache bits in
        // the same request are not applied halfway.
        ASSERT_EQ(fd.cmds.size(), c.features < 0 ? 0u : 1u) << c.bits;
        if (c.features >= 0) {
            EXPECT_EQ(fd.cmds[0].r_command, WDCC_SETFEATURES);
            EXPECT_EQ(fd.cmds[0].r_features, c.features);
        }
    }
    // A drive without a write cache has nothing to report or change.
    fd.params.atap_word[ATA_ID_CMDSET1] = 0;
    // The cache requests read the identification block from the drive again, so the change to
    // fd.params is seen without a new attachment.
    ASSERT_EQ(wdioctl(dev(), DIOCGCACHE, &bits, FREAD, curlwp), 0);
    EXPECT_EQ(bits, 0);
    int on = 0x3;
    EXPECT_EQ(wdioctl(dev(), DIOCSCACHE, &on, FREAD | FWRITE, curlwp), EOPNOTSUPP);
}

TEST_F(Wd, DiscardTrimsWholeSectorsInRanges) {
    struct Case {
        int64_t pos, len;
        std::vector<std::pair<uint64_t, uint32_t>> ranges;
    };
    // Bytes 100 to 999 contain no whole sector, since sector 1 runs from 512 to 1023, so no
    // command is sent. Bytes 512 to 1535 are exactly sectors 1 and 2. Sectors that are partly
    // covered must stay untouched.
    const Case cases[] = {
        {100, 900, {}},
        {512, 1024, {{1, 2}}},
        {0, 70000LL * 512, {{0, 4096}}},  // clipped at the disk's end
    };
    struct ataparams p = identify("TRIMMER", kSectors);
    p.atap_word[ATA_ID_MAJOR] = 0x80;
    p.atap_word[ATA_ID_DSM] = 1;
    attach(p);
    open_raw();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pos);
        fd.cmds.clear();
        fd.cmd_data.clear();
        EXPECT_EQ(wddiscard(dev(), c.pos, c.len), 0);
        ASSERT_EQ(fd.cmds.size(), c.ranges.size());
        for (size_t i = 0; i < c.ranges.size(); i++) {
            EXPECT_EQ(fd.cmds[i].r_command, WDCC_DSM);
            EXPECT_EQ(fd.cmds[i].r_features, 1);
            EXPECT_EQ(fd.cmds[i].r_count, 1);
            const std::vector<uint8_t>& r = fd.cmd_data[i];
            ASSERT_EQ(r.size(), 512u);
            uint64_t lba = 0;
            // A range entry is 8 bytes, lowest byte first: six for the start sector and two for
            // the length. Reading from byte 5 down to 0 puts the highest byte on top.
            for (int b = 5; b >= 0; b--) lba = lba << 8 | r[b];
            EXPECT_EQ(lba, c.ranges[i].first);
            EXPECT_EQ(static_cast<uint32_t>(r[6] | r[7] << 8), c.ranges[i].second);
        }
    }
    // Pieces of at most 65535 sectors.
    fd.cmds.clear();
    fd.cmd_data.clear();
    // Raised beyond the image so that 70000 sectors are not clipped. No memory past the image is
    // touched, because fake_exec_command just records the ranges.
    wd()->sc_capacity = 200000;
    EXPECT_EQ(wddiscard(dev(), 0, 70000LL * 512), 0);
    ASSERT_EQ(fd.cmd_data.size(), 2u);
    EXPECT_EQ(fd.cmd_data[0][6] | fd.cmd_data[0][7] << 8, 65535);
    // The length field has 16 bits, so the discard goes out as 65535 sectors from 0 and then 4465
    // from 65535.
    EXPECT_EQ(fd.cmd_data[1][0] | fd.cmd_data[1][1] << 8 | fd.cmd_data[1][2] << 16, 65535);
    EXPECT_EQ(fd.cmd_data[1][6] | fd.cmd_data[1][7] << 8, 70000 - 65535);
}

TEST_F(Wd, DumpWritesPolledAndRefusesReentry) {
    attach(identify("DISK", 2048));
    open_raw();
    // These are globals of the driver and outlive a test, so they are set to a known state
    // whatever ran before.
    wddoingadump = 0;
    wddumprecalibrated = 0;
    std::vector<uint8_t> page(4096);
    for (size_t i = 0; i < page.size(); i++) page[i] = static_cast<uint8_t>(i * 31);
    int inner = -1;
    // Calls the dump routine again while the outer call is still writing. The inner call must fail
    // without issuing a transfer, so bios holds one entry afterwards; inner starts at -1 to show
    // whether the hook ran.
    fd.inside_bio = [&] { inner = wddump(dev(), 0, page.data(), 512); };
    EXPECT_EQ(wddump(dev(), 8, page.data(), page.size()), 0);
    EXPECT_EQ(inner, EFAULT);
    fd.inside_bio = nullptr;
    ASSERT_EQ(fd.bios.size(), 1u);
    EXPECT_NE(fd.bios[0].flags & BIOF_POLL, 0);
    EXPECT_EQ(fd.resets, 1);
    EXPECT_EQ(memcmp(fd.image.data() + 8 * DEV_BSIZE, page.data(), page.size()), 0);
    // Later calls of the same dump go through; the drive is reset once.
    EXPECT_EQ(wddump(dev(), 16, page.data(), page.size()), 0);
    EXPECT_EQ(fd.resets, 1);
    EXPECT_EQ(wddump(dev(), 0, page.data(), 100), EFAULT);
    // Cleared after a refused call so that the next result comes from its own arguments and not
    // from the re-entry check.
    wddoingadump = 0;
    // Sector 2047 is the last one, so two sectors from there run one past the end.
    EXPECT_EQ(wddump(dev(), 2047, page.data(), 1024), EINVAL);
    wddoingadump = 0;
}

}  // namespace
