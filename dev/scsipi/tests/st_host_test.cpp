// The tape driver over the emulator's tape unit behind a host adapter: the
// control-mode open, the density decision, closing marks and the no-rewind
// close, file marks met by reads, records longer than the buffer, end of
// medium with and without early warning, blank tape, spacing after a write,
// block-size and density settings, requests refused before any command,
// and the ATAPI forms of the commands.  Also the unknown-device driver.
#include <string.h>
#include <strings.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev/scsipi/scsipiconf.h"
#include "dev/scsi/tape.h"
#include "dev/scsipi/stvar.h"
#include "host_kernel.h"
#include "kern/kern_rnd_internal.h"
#include "sys/iostat.h"
#include "sys/rnd.h"
#include "scsi_target_adapter.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/mtio.h"

namespace {

using emu::scsi::LunConfig;

// What the drivers' attach and detach need of the rest of the kernel.
void kernel_services() {
    rnd_init();
    static bool once;
    if (!once) {
        once = true;
        devsw_init();
        iostat_init();
    }
}
using emu::scsi::LunKeys;

constexpr int kStMajor = 25;
constexpr int kChr = 0020000;  // the open's device type: character

dev_t st_dev(int unit, int mode, int closemode) {
    return devsw_dev(kStMajor, static_cast<uint32_t>(unit << 4 | mode << 2 | closemode));
}

// A tape image: records framed by their length, 0 a file mark.
struct Image {
    std::vector<uint8_t> bytes;
    Image& rec(size_t n, uint8_t fill) {
        put(static_cast<uint32_t>(n));
        bytes.insert(bytes.end(), n, fill);
        return *this;
    }
    Image& mark() {
        put(0);
        return *this;
    }
    void put(uint32_t n) {
        for (int i = 0; i < 4; i++) bytes.push_back(static_cast<uint8_t>(n >> (8 * i)));
    }
};

// The objects of an image as "R<len>" and "M".
std::string layout(const std::vector<uint8_t>& img) {
    std::string s;
    for (size_t at = 0; at + 4 <= img.size();) {
        const uint32_t n = img[at] | img[at + 1] << 8 | img[at + 2] << 16 | uint32_t(img[at + 3]) << 24;
        if (!s.empty()) s += ' ';
        s += n ? "R" + std::to_string(n) : std::string("M");
        at += 4 + n;
    }
    return s;
}

class St : public ::testing::Test {
protected:
    void SetUp() override {
        kernel_services();
        host::console_take();
    }

    // A tape unit at target 0 with --disk keys on the image; st0 on it.
    void attach(const LunKeys& keys, const Image& img = {}, bool read_only = false) {
        rig.reset();
        medium = std::make_unique<scsi_test::MemMedium>();
        medium->data = img.bytes;
        rig = std::make_unique<scsi_test::TargetAdapter>(scsi_test::Bus::Scsi);
        rig->set_nosettle(true);
        LunConfig cfg = scsi_test::lun_config(LunConfig::Type::Tape, keys);
        cfg.read_only = read_only;
        lun = &rig->add(0, 0, cfg, medium.get());
        ASSERT_NE(rig->attach(), nullptr);
        device_t dev = scsi_test::TargetAdapter::find("st0");
        ASSERT_NE(dev, nullptr) << host::console_take();
        st = static_cast<struct st_softc*>(device_private(dev));
    }

    int open(int mode, int closemode, int flags = FREAD | FWRITE) {
        return stopen(st_dev(0, mode, closemode), flags, kChr, curlwp);
    }
    int close(int mode, int closemode, int flags = FREAD | FWRITE) {
        return stclose(st_dev(0, mode, closemode), flags, kChr, curlwp);
    }

    // One request through the strategy routine; the bytes moved, or -errno.
    int io(bool read, void* data, int bytes) {
        struct buf* bp = getiobuf(nullptr, true);
        bp->b_flags = read ? B_READ : B_WRITE;
        bp->b_data = data;
        bp->b_bcount = bytes;
        bp->b_blkno = 0;
        bp->b_dev = st_dev(0, 0, 0);
        bp->b_iodone = [](struct buf* b) { b->b_flags |= B_DEVPRIVATE; };  // completion marker
        ststrategy(bp);
        rig->wait_until([bp] { return (bp->b_flags & B_DEVPRIVATE) != 0; });
        const int error = bp->b_error;
        const int moved = bp->b_bcount - bp->b_resid;
        putiobuf(bp);
        return error ? -error : moved;
    }
    int rd(int bytes) {
        buf.assign(static_cast<size_t>(bytes), 0xee);
        return io(true, buf.data(), bytes);
    }
    int wr(int bytes, uint8_t fill) {
        std::vector<uint8_t> d(static_cast<size_t>(bytes), fill);
        return io(false, d.data(), bytes);
    }

    int ioctl(unsigned long cmd, void* data, int mode = 0, int closemode = 1) {
        return stioctl(st_dev(0, mode, closemode), cmd, data, FREAD | FWRITE, curlwp);
    }
    int op(int code, int count, int mode = 0, int closemode = 1) {
        struct mtop m = {};
        m.mt_op = static_cast<int16_t>(code);
        m.mt_count = count;
        return ioctl(MTIOCTOP, &m, mode, closemode);
    }
    struct mtget status() {
        struct mtget g;
        memset(&g, 0x5a, sizeof g);
        EXPECT_EQ(ioctl(MTIOCGET, &g), 0);
        return g;
    }

    // Opcodes sent since the mark.
    size_t log_mark() const { return lun->log().size(); }
    std::vector<std::vector<uint8_t>> sent_since(size_t from) const {
        std::vector<std::vector<uint8_t>> v;
        for (size_t i = from; i < lun->log().size(); i++) v.push_back(lun->log()[i].cdb);
        return v;
    }

    std::unique_ptr<scsi_test::MemMedium> medium;
    std::unique_ptr<scsi_test::TargetAdapter> rig;
    emu::scsi::Lun* lun = nullptr;
    struct st_softc* st = nullptr;
    std::vector<uint8_t> buf;
};

const emu::scsi::TapeLun& tape(const emu::scsi::Lun* l) { return *static_cast<const emu::scsi::TapeLun*>(l); }

TEST_F(St, ControlModeOpensWithoutTape) {
    attach({{"no-medium", ""}});
    EXPECT_NE(host::console_take().find("st0 : drive empty\n"), std::string::npos);
    EXPECT_EQ(open(0, CTRL_MODE), 0);
    // One open at a time, whatever the minor.
    EXPECT_EQ(open(0, NORMAL_MODE), EBUSY);
    EXPECT_NE(host::console_take().find("st0: already open\n"), std::string::npos);
    EXPECT_EQ(close(0, CTRL_MODE), 0);
    EXPECT_NE(open(0, NORMAL_MODE), 0);
    EXPECT_EQ(st->flags & ST_MOUNTED, 0u);
    EXPECT_EQ(st->sc_periph->periph_flags & PF_OPEN, 0u);
    // The failed open left nothing open.
    EXPECT_EQ(open(0, CTRL_MODE), 0);
    EXPECT_EQ(close(0, CTRL_MODE), 0);
}

TEST_F(St, MountDecidesBlocksAndClosingMarks) {
    struct Case {
        const char* density;
        const char* limits;
        int blksize;
        bool two_marks;
    };
    const Case cases[] = {
        {"0x13", "1-262144", 0, true},     // DDS: variable, two marks
        {"0x11", "1-262144", 512, false},  // QIC-525: fixed 512, one mark
        {"0x13", "1024-1024", 1024, true}, // limits alike: fixed at that size
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.density);
        attach({{"density", c.density}, {"limits", c.limits}});
        ASSERT_EQ(open(0, NOREW_MODE), 0);
        const struct mtget g = status();
        EXPECT_EQ(g.mt_blksiz, c.blksize);
        EXPECT_EQ(g.mt_density, static_cast<int>(strtol(c.density, nullptr, 0)));
        EXPECT_EQ(g.mt_dsreg, MT_DS_MOUNTED);
        EXPECT_EQ((st->flags & ST_2FM_AT_EOD) != 0, c.two_marks);
        EXPECT_EQ(tape(lun).block_size(), static_cast<uint32_t>(c.blksize));
        EXPECT_EQ(close(0, NOREW_MODE), 0);
    }
}

TEST_F(St, AttachReportsTheMedium) {
    attach({{"density", "0x13"}});
    EXPECT_NE(host::console_take().find("st0 : density code 19, variable blocks, write-enabled\n"), std::string::npos);
    attach({{"density", "0x11"}}, {}, true);
    EXPECT_NE(host::console_take().find("st0 : density code 17, variable blocks, write-protected\n"), std::string::npos);
}

// A drive of the quirk table: its mode presets apply, and a unimodal one
// never gets MODE SELECT.
TEST_F(St, UnimodalDriveNeverGetsModeSelect) {
    attach({{"vendor", "HP"}, {"product", "T4000s"}});
    EXPECT_NE(host::console_take().find("st0 : quirks apply, density code"), std::string::npos);
    ASSERT_EQ(open(0, NORMAL_MODE), 0);
    const struct mtget g = status();
    EXPECT_EQ(g.mt_density, 0x45);  // the preset's
    EXPECT_EQ(g.mt_blksiz, 512);    // a cartridge density: fixed blocks
    EXPECT_EQ(op(MTSETDNSTY, 0x13), 0);
    EXPECT_EQ(close(0, NORMAL_MODE), 0);
    for (const auto& e : lun->log()) EXPECT_NE(e.cdb[0], 0x15);
}

// Another mode index: the old mount ends (rewind, density back to the
// drive's default) before the new preset is mounted.
TEST_F(St, OtherModeIndexUnmountsFirst) {
    attach({{"density", "0x13"}});
    ASSERT_EQ(open(0, NOREW_MODE), 0);
    EXPECT_EQ(op(MTSETDNSTY, 0x11), 0);
    EXPECT_EQ(close(0, NOREW_MODE), 0);
    const size_t before = log_mark();
    ASSERT_EQ(open(2, NOREW_MODE), 0);
    const auto sent = sent_since(before);
    std::vector<uint8_t> ops;
    for (const auto& c : sent) ops.push_back(c[0]);
    // TEST UNIT READY, REWIND, MODE SELECT (density 0), LOAD ...
    ASSERT_GE(ops.size(), 4u);
    EXPECT_EQ(ops[1], 0x01);
    EXPECT_EQ(ops[2], 0x15);
    EXPECT_EQ(ops[3], 0x1b);
    EXPECT_EQ(tape(lun).density(), 0x13);
    EXPECT_EQ(close(2, NOREW_MODE), 0);
}

TEST_F(St, NoRewindCloseLeavesTapeBetweenTheTwoMarks) {
    attach({{"density", "0x13"}});
    ASSERT_EQ(open(0, NOREW_MODE), 0);
    EXPECT_EQ(wr(300, 1), 300);
    EXPECT_EQ(close(0, NOREW_MODE), 0);
    EXPECT_EQ(layout(tape(lun).image()), "R300 M M");
    EXPECT_EQ(tape(lun).position(), 2u);
    // The next file goes between the marks; the end stays marked twice.
    ASSERT_EQ(open(0, NOREW_MODE), 0);
    EXPECT_EQ(wr(200, 2), 200);
    EXPECT_EQ(close(0, NOREW_MODE), 0);
    EXPECT_EQ(layout(tape(lun).image()), "R300 M R200 M M");
    // A rewinding close after writing writes its marks and rewinds.
    ASSERT_EQ(open(0, NORMAL_MODE), 0);
    EXPECT_EQ(close(0, NORMAL_MODE), 0);
    EXPECT_EQ(tape(lun).position(), 0u);
}

TEST_F(St, FixedReadStopsAtFileMarkThenReportsEndOfFile) {
    attach({{"density", "0x11"}}, Image().rec(512, 1).rec(512, 2).rec(512, 3).mark().rec(512, 4));
    ASSERT_EQ(open(0, NOREW_MODE), 0);
    EXPECT_EQ(rd(2048), 1536);  // the data before the mark
    EXPECT_EQ(buf[1535], 3);
    const size_t before = log_mark();
    EXPECT_EQ(rd(2048), 0);  // end of file, without a command
    EXPECT_EQ(log_mark(), before);
    EXPECT_EQ(rd(512), 512);  // the next file
    EXPECT_EQ(buf[0], 4);
    const struct mtget g = status();
    EXPECT_EQ(g.mt_fileno, 1);
    EXPECT_EQ(g.mt_blkno, 1);
    EXPECT_EQ(close(0, NOREW_MODE), 0);
}

// The write backs over the mark the read crossed and goes once: the
// spacing's completion starts the queue again while the write is held.
TEST_F(St, FixedWriteAfterCrossedMarkReplacesIt) {
    attach({{"density", "0x11"}}, Image().rec(512, 1).mark().rec(512, 2));
    ASSERT_EQ(open(0, NOREW_MODE), 0);
    EXPECT_EQ(rd(1024), 512);
    const size_t before = log_mark();
    EXPECT_EQ(wr(512, 9), 512);
    const auto sent = sent_since(before);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0][0], 0x11);  // SPACE back one file mark
    EXPECT_EQ(sent[0][1], 1);
    EXPECT_EQ(sent[0][2], 0xff);
    EXPECT_EQ(sent[0][4], 0xff);
    EXPECT_EQ(sent[1][0], 0x0a);
    EXPECT_EQ(layout(tape(lun).image()), "R512 R512");
    EXPECT_EQ(tape(lun).image().back(), 9);
    EXPECT_EQ(close(0, NOREW_MODE), 0);
}

TEST_F(St, VariableReadOfMarkIsEndOfFile) {
    attach({{"density", "0x13"}}, Image().rec(100, 1).mark().rec(50, 2));
    ASSERT_EQ(open(0, NOREW_MODE, FREAD), 0);
    EXPECT_EQ(rd(1000), 100);
    EXPECT_EQ(rd(1000), 0);
    EXPECT_EQ(rd(1000), 50);
    EXPECT_EQ(buf[49], 2);
    EXPECT_EQ(status().mt_fileno, 1);
    EXPECT_EQ(close(0, NOREW_MODE, FREAD), 0);
}

TEST_F(St, RecordLongerThanBufferFails) {
    attach({{"density", "0x13"}}, Image().rec(2000, 1));
    ASSERT_EQ(open(0, NOREW_MODE, FREAD), 0);
    host::console_take();
    EXPECT_EQ(rd(1000), -EIO);
    EXPECT_NE(host::console_take().find("st0: 2000-byte tape record too big for 1000-byte user buffer\n"),
              std::string::npos);
    EXPECT_EQ(close(0, NOREW_MODE, FREAD), 0);
}

TEST_F(St, EndOfMedium) {
    // The early warning once the image holds more than 2 KiB: three
    // 512-byte blocks (each takes 516 bytes of image) leave 1548 bytes, and
    // the fourth block or 126 file marks (4 bytes each) meet it; in fixed
    // blocks (QIC, 0x11) and variable ones (DDS, 0x13) alike.
    for (const bool marks : {false, true})
    for (const char* density : {"0x11", "0x13"})
    for (const bool early : {false, true}) {
        SCOPED_TRACE(std::string(density) + (marks ? " file marks" : " a block") + (early ? " early warning" : ""));
        attach({{"density", density}, {"eom-at", "2048"}});
        ASSERT_EQ(open(0, NOREW_MODE), 0);
        if (early) { EXPECT_EQ(op(MTEWARN, 1), 0); }
        for (int i = 0; i < 3; i++) EXPECT_EQ(wr(512, 1), 512);
        // The request that meets the warning is on the tape: it succeeds.
        std::string want = "R512 R512 R512";
        if (marks) {
            EXPECT_EQ(op(MTWEOF, 126), 0);
            for (int i = 0; i < 126; i++) want += " M";
        } else {
            EXPECT_EQ(wr(512, 2), 512);
            want += " R512";
        }
        // The next write reports it: an error, or with early warning on
        // only a write of nothing.  No command is sent for it.
        const size_t before = log_mark();
        EXPECT_EQ(wr(512, 3), early ? 0 : -EIO);
        EXPECT_EQ(log_mark(), before);
        // Only the one condition was pending.
        EXPECT_EQ(wr(512, 4), 512);
        EXPECT_EQ(layout(tape(lun).image()), want + " R512");
        EXPECT_EQ(close(0, NOREW_MODE), 0);
    }
}

TEST_F(St, BlankTapeReadsAsEndOfFileOnceAndLosesThePosition) {
    attach({{"density", "0x11"}});
    ASSERT_EQ(open(0, NOREW_MODE, FREAD), 0);
    EXPECT_EQ(rd(512), 0);
    const struct mtget g = status();
    EXPECT_EQ(g.mt_fileno, -1);
    EXPECT_EQ(g.mt_blkno, -1);
    EXPECT_NE(st->flags & ST_BLANK_READ, 0u);
    EXPECT_EQ(close(0, NOREW_MODE, FREAD), 0);
}

TEST_F(St, ForwardFilesAfterWriteMarksTheEndFirst) {
    attach({{"density", "0x13"}});
    ASSERT_EQ(open(0, NOREW_MODE), 0);
    EXPECT_EQ(wr(100, 1), 100);
    const size_t before = log_mark();
    (void)op(MTFSF, 3);
    const auto sent = sent_since(before);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0][0], 0x10);  // WRITE FILEMARKS 2
    EXPECT_EQ(sent[0][4], 2);
    EXPECT_EQ(sent[1][0], 0x11);  // SPACE 1 file
    EXPECT_EQ(sent[1][1], 1);
    EXPECT_EQ(sent[1][4], 1);
    EXPECT_EQ(layout(tape(lun).image()), "R100 M M");
    EXPECT_EQ(close(0, NOREW_MODE), 0);
}

TEST_F(St, BlockSizeAndDensitySettings) {
    struct Case {
        const char* limits;
        int op, count, error;
    };
    const Case cases[] = {
        {"512-512", MTSETBSIZ, 100, EINVAL},
        {"512-512", MTSETBSIZ, 512, 0},
        {"0-0", MTSETBSIZ, 100, 0},  // no limits reported
        {"1-262144", MTSETDNSTY, 256, EINVAL},
        {"1-262144", MTSETDNSTY, 255, 0},
        {"1-262144", MTNBSF, 1, EINVAL},
        {"1-262144", 18, 1, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.limits) + " op " + std::to_string(c.op) + " " + std::to_string(c.count));
        attach({{"density", "0x13"}, {"limits", c.limits}});
        ASSERT_EQ(open(0, NOREW_MODE), 0);
        EXPECT_EQ(op(c.op, c.count), c.error);
        if (c.error == 0 && c.op == MTSETBSIZ) { EXPECT_EQ(tape(lun).block_size(), static_cast<uint32_t>(c.count)); }
        if (c.error == 0 && c.op == MTSETDNSTY) { EXPECT_EQ(tape(lun).density(), c.count); }
        EXPECT_EQ(close(0, NOREW_MODE), 0);
    }
}

TEST_F(St, ControlModeSettingsBecomePresets) {
    attach({{"density", "0x13"}, {"no-medium", ""}});
    ASSERT_EQ(open(1, CTRL_MODE), 0);
    EXPECT_EQ(op(MTSETBSIZ, 1024, 1, CTRL_MODE), 0);
    EXPECT_EQ(op(MTSETDNSTY, 0x11, 1, CTRL_MODE), 0);
    EXPECT_EQ(close(1, CTRL_MODE), 0);
    lun->change_medium(true);
    ASSERT_EQ(open(1, NOREW_MODE), 0);
    const struct mtget g = status();
    EXPECT_EQ(g.mt_blksiz, 1024);
    EXPECT_EQ(g.mt_density, 0x11);
    EXPECT_EQ(g.mt_mblksiz[1], 1024);
    EXPECT_EQ(g.mt_mdensity[1], 0x11);
    EXPECT_EQ(close(1, NOREW_MODE), 0);
}

TEST_F(St, CompressionEraseAndUnload) {
    attach({{"density", "0x13"}}, Image().rec(10, 1).mark());
    ASSERT_EQ(open(0, NOREW_MODE), 0);
    EXPECT_EQ(op(MTCMPRESS, 1), 0);
    EXPECT_TRUE(tape(lun).compression());
    size_t before = log_mark();
    EXPECT_EQ(op(MTCMPRESS, 1), 0);  // already on: read, nothing selected
    for (const auto& c : sent_since(before)) EXPECT_NE(c[0], 0x15);
    EXPECT_EQ(op(MTCMPRESS, 0), 0);
    EXPECT_FALSE(tape(lun).compression());
    // A short erase, immediate; a long one.
    before = log_mark();
    EXPECT_EQ(op(MTERASE, 0), 0);
    EXPECT_EQ(op(MTERASE, 1), 0);
    auto sent = sent_since(before);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0][0], 0x19);
    EXPECT_EQ(sent[0][1], 0x02);
    EXPECT_EQ(sent[1][1], 0x03);
    EXPECT_EQ(layout(tape(lun).image()), "");
    // Unload: the mount ends and the position is lost.
    EXPECT_EQ(op(MTOFFL, 0), 0);
    EXPECT_EQ(st->flags & ST_MOUNTED, 0u);
    EXPECT_EQ(st->fileno, -1);
    EXPECT_FALSE(lun->medium_present());
    EXPECT_EQ(close(0, NOREW_MODE), 0);
}

TEST_F(St, RequestsRefusedBeforeAnyCommand) {
    struct Case {
        const char* density;
        int bytes;
        const char* message;
    };
    const Case cases[] = {
        {"0x11", 1000, "st0: bad request, must be multiple of 512\n"},
        {"0x13", 300000, "st0: bad request, must be between 1 and 262144\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        attach({{"density", c.density}});
        ASSERT_EQ(open(0, NOREW_MODE), 0);
        host::console_take();
        const size_t before = log_mark();
        std::vector<uint8_t> d(static_cast<size_t>(c.bytes));
        EXPECT_EQ(io(false, d.data(), c.bytes), -EIO);
        EXPECT_EQ(log_mark(), before);
        EXPECT_NE(host::console_take().find(c.message), std::string::npos);
        EXPECT_EQ(close(0, NOREW_MODE), 0);
    }
}

TEST_F(St, StatusRecordAndPositions) {
    attach({{"density", "0x13"}}, Image().rec(10, 1).rec(10, 2).mark().rec(10, 3));
    ASSERT_EQ(open(0, NOREW_MODE), 0);
    EXPECT_EQ(op(MTFSR, 1), 0);
    uint32_t pos = 0;
    EXPECT_EQ(ioctl(MTIOCRDSPOS, &pos), 0);
    EXPECT_EQ(pos, 1u);
    pos = 3;
    EXPECT_EQ(ioctl(MTIOCSLOCATE, &pos), 0);
    EXPECT_EQ(tape(lun).position(), 3u);
    struct mtget g = status();
    EXPECT_EQ(g.mt_type, MT_ISSCSI);
    EXPECT_EQ(g.mt_fileno, -1);  // locating loses the count
    EXPECT_EQ(op(MTREW, 0), 0);
    EXPECT_EQ(op(MTFSF, 1), 0);
    g = status();
    EXPECT_EQ(g.mt_fileno, 1);
    EXPECT_EQ(g.mt_blkno, 0);
    EXPECT_EQ(close(0, NOREW_MODE), 0);
}

// On an ATAPI bus (where st never attaches by itself: an ATAPI tape is
// uk's) load, rewind and file marks carry the immediate bit, and a drive
// still becoming ready is asked again a second later.  The bus type is
// made to say ATAPI after st attached over SCSI.
TEST_F(St, AtapiFormsAndBecomingReady) {
    attach({{"density", "0x13"}});
    struct scsipi_channel* chan = rig->channel();
    static struct scsipi_bustype atapi_like;
    atapi_like = *chan->chan_bustype;
    atapi_like.bustype_type = SCSIPI_BUSTYPE_MAKE(SCSIPI_BUSTYPE_ATAPI, 0);
    const struct scsipi_bustype* saved = chan->chan_bustype;
    chan->chan_bustype = &atapi_like;

    size_t before = log_mark();
    ASSERT_EQ(open(0, NOREW_MODE), 0);
    auto sent = sent_since(before);
    ASSERT_FALSE(sent.empty());
    bool load_seen = false;
    for (const auto& c : sent)
        if (c[0] == 0x1b) {
            load_seen = true;
            EXPECT_EQ(c[1], 1);
            EXPECT_EQ(c[4], 1);
        }
    EXPECT_TRUE(load_seen);
    EXPECT_EQ(wr(100, 1), 100);

    int told = 0;
    rig->intercept = [&](struct scsipi_xfer* xs) {
        if (told != 0 || xs->cmd[0] != 0x01) return false;
        told++;
        memset(&xs->sense.scsi_sense, 0, sizeof xs->sense.scsi_sense);
        xs->sense.scsi_sense.response_code = 0x70;
        xs->sense.scsi_sense.flags = SKEY_NOT_READY;
        xs->sense.scsi_sense.extra_len = 10;
        xs->sense.scsi_sense.asc = 0x04;  // becoming ready
        xs->sense.scsi_sense.ascq = 0x01;
        xs->error = XE_SENSE;
        xs->status = SCSI_CHECK;
        scsipi_done(xs);
        return true;
    };
    before = log_mark();
    EXPECT_EQ(op(MTWEOF, 1), 0);
    EXPECT_EQ(op(MTREW, 0), 0);
    EXPECT_EQ(told, 1);
    // The rewind owes the second closing mark of this density first.
    sent = sent_since(before);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0][0], 0x10);
    EXPECT_EQ(sent[0][1], 1);
    EXPECT_EQ(sent[1][0], 0x10);
    EXPECT_EQ(sent[1][1], 1);
    EXPECT_EQ(sent[2][0], 0x01);  // the rewind, asked again
    EXPECT_EQ(sent[2][1], 1);
    EXPECT_EQ(layout(tape(lun).image()), "R100 M M");
    EXPECT_EQ(st->sc_periph->periph_qfreeze, 0);
    EXPECT_EQ(st->fileno, 0);
    rig->intercept = nullptr;
    EXPECT_EQ(close(0, NOREW_MODE), 0);
    chan->chan_bustype = saved;
}

// ---- uk: whatever no other driver takes.

extern "C" {
extern const struct cdevsw uk_cdevsw;
}

class Uk : public ::testing::Test {
protected:
    void SetUp() override {
        kernel_services();
        host::console_take();
    }
    dev_t uk_dev(int unit) { return devsw_dev(28, static_cast<uint32_t>(unit)); }
    std::unique_ptr<scsi_test::TargetAdapter> rig;
};

TEST_F(Uk, TakesOnlyWhatNoOtherDriverWants) {
    rig = std::make_unique<scsi_test::TargetAdapter>(scsi_test::Bus::Scsi);
    rig->set_nosettle(true);
    rig->add(0, 0, LunConfig::Type::Tape, {});
    rig->add(1, 0, LunConfig::Type::Unknown, {{"dtype", "3"}});
    ASSERT_NE(rig->attach(), nullptr);
    device_t st0 = scsi_test::TargetAdapter::find("st0");
    device_t uk0 = scsi_test::TargetAdapter::find("uk0");
    ASSERT_NE(st0, nullptr);
    ASSERT_NE(uk0, nullptr);
    EXPECT_EQ(scsi_test::TargetAdapter::find("uk1"), nullptr);
    EXPECT_EQ(rig->periph(0)->periph_dev, st0);
    EXPECT_EQ(rig->periph(1)->periph_dev, uk0);
}

TEST_F(Uk, AtapiTapeIsUnknownAndOpensOnceAtATime) {
    rig = std::make_unique<scsi_test::TargetAdapter>(scsi_test::Bus::Atapi, 2);
    rig->add(0, 0, LunConfig::Type::Tape, {});
    ASSERT_NE(rig->attach(), nullptr);
    EXPECT_EQ(scsi_test::TargetAdapter::find("st0"), nullptr);
    ASSERT_NE(scsi_test::TargetAdapter::find("uk0"), nullptr);
    const dev_t dev = uk_dev(0);
    EXPECT_EQ(uk_cdevsw.d_open(uk_dev(1), FREAD, kChr, curlwp), ENXIO);
    ASSERT_EQ(uk_cdevsw.d_open(dev, FREAD | FWRITE, kChr, curlwp), 0);
    host::console_take();
    EXPECT_EQ(uk_cdevsw.d_open(dev, FREAD, kChr, curlwp), EBUSY);
    EXPECT_NE(host::console_take().find("uk0: already open\n"), std::string::npos);
    // Only ioctls reach the device.
    EXPECT_EQ(uk_cdevsw.d_read(dev, nullptr, 0), ENODEV);
    EXPECT_EQ(uk_cdevsw.d_write(dev, nullptr, 0), ENODEV);
    const size_t before = rig->log(0).size();
    EXPECT_EQ(uk_cdevsw.d_close(dev, FREAD | FWRITE, kChr, curlwp), 0);
    EXPECT_EQ(rig->log(0).size(), before);  // uk sends nothing of its own
    EXPECT_EQ(uk_cdevsw.d_open(dev, FREAD, kChr, curlwp), 0);
    EXPECT_EQ(uk_cdevsw.d_close(dev, FREAD, kChr, curlwp), 0);
}

}  // namespace

namespace {

// ---- The peer, sg_decode_sense --cdb, names every command block the
// driver sends for a request, and the name must be the command the request
// means, case aside.  It names opcodes by the disk command set, so the tape
// commands that share an opcode with another disk command (REWIND, LOCATE,
// READ POSITION, LOAD) are not asked.
TEST_F(St, ThePeerDecoderNamesTheCommandEachRequestMeans) {
    ASSERT_TRUE(scsi_test::peer_cdb_decoder_present())
        << "sg_decode_sense (sg3-utils, tools/setup.sh) is needed for this check";
    attach({{"density", "0x13"}});
    struct Row {
        const char* request;
        std::function<int()> run;
        const char* command;
    };
    const Row rows[] = {
        {"open", [&] { return open(0, NOREW_MODE); }, "Read block limits"},
        {"record write", [&] { return wr(100, 1) == 100 ? 0 : -1; }, "Write(6)"},
        {"file mark", [&] { return op(MTWEOF, 1); }, "Write filemarks(6)"},
        {"backward file", [&] { return op(MTBSF, 1); }, "Space(6)"},
        {"backward record", [&] { return op(MTBSR, 1); }, "Space(6)"},
        {"record read", [&] { return rd(100) == 100 ? 0 : -1; }, "Read(6)"},
        {"density", [&] { return op(MTSETDNSTY, 0x13); }, "Mode select(6)"},
        {"status", [&] {
             struct mtget g;
             return ioctl(MTIOCGET, &g);
         }, "Mode sense(6)"},
        {"erase", [&] { return op(MTERASE, 0); }, "Erase(6)"},
    };
    for (const Row& row : rows) {
        const size_t before = log_mark();
        EXPECT_EQ(row.run(), 0) << row.request;
        bool named = false;
        const auto cdbs = sent_since(before);
        for (const auto& c : cdbs) {
            const std::string name = scsi_test::peer_cdb_name(c);
            EXPECT_EQ(name.find("nknown"), std::string::npos) << row.request << ": " << name;
            named = named || strcasecmp(name.c_str(), row.command) == 0;
        }
        EXPECT_TRUE(named) << row.request << ": no " << row.command << " among " << cdbs.size() << " commands";
    }
    EXPECT_EQ(close(0, NOREW_MODE), 0);
}

}  // namespace

