// The CD-ROM driver over the emulator's CD-ROM unit on an ATAPI and a SCSI
// bus: attach and match, block sizes and capacity, bounce passes, the
// command forms, the not-ready back-off, the label and the multisession
// address, the control requests with their bounds on what the drive
// answers, and the MMC and DVD requests with the TOC emulations.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev/scsipi/atapiconf.h"
#include "kern/kern_rnd_internal.h"
#include "dev/scsipi/cdvar.h"
#include "dev/scsipi/scsipi_ioctl.h"
#include "dev/scsipi/scsipiconf.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/bufq.h"
#include "sys/cdio.h"
#include "sys/conf.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/file.h"
#include "sys/lwp.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"
#include "tests/host/scsi_target_adapter.h"
#include "vfs/tests/spec_env_host.h"

namespace {

using scsi_test::Bus;
using scsi_test::TargetAdapter;
using Type = emu::scsi::LunConfig::Type;
using Keys = emu::scsi::LunKeys;

#ifndef S_IFCHR
// The format argument of cdopen and cdclose, telling a character opening from a block one. The
// values are the usual octal file-type bits, supplied only where the host headers have not defined
// S_IFCHR.
#define S_IFCHR 0020000
#define S_IFBLK 0060000
#endif

// Data bytes in one drive block. Buffers are addressed in 512-byte units instead, so drive block n
// is b_blkno 4 * n throughout these tests.
constexpr int kBlock = 2048;

// A medium whose 2048-byte block n starts with "BLK" and its number, and
// whose other bytes are a pattern of the byte offset.
std::vector<uint8_t> pattern(size_t blocks) {
    std::vector<uint8_t> m(blocks * kBlock);
    // Since 2048 * 7 is a multiple of 256, every block repeats the same series shifted by its own
    // number: block 3 starts 3, 10, 17. A read from the wrong block therefore shows in the first
    // byte. Blocks 256 apart are equal, so a larger medium could hide such an error.
    for (size_t i = 0; i < m.size(); i++) m[i] = static_cast<uint8_t>((i * 7 + i / kBlock) & 0xff);
    return m;
}

dev_t cd_dev(int part, bool chr, int unit = 0) {
    // The character and block switches have separate major numbers, so the major is looked up from
    // the driver's own switch table rather than fixed here.
    const int maj = chr ? cdevsw_lookup_major(&cd_cdevsw) : bdevsw_lookup_major(&cd_bdevsw);
    return MAKEDISKDEV(maj, unit, part);
}

struct io_result {
    int error;
    int resid;
};
// Runs one transfer to its end: fills a private buffer header, hands it straight to cdstrategy and
// sleeps in biowait until the driver completes it. blkno counts 512-byte units. No cdminphys is
// applied, so len reaches the driver uncut, which the 256-block case in CdStart relies on.
io_result cd_io(dev_t dev, bool read, int64_t blkno, void* data, int len) {
    struct buf* bp = getiobuf(nullptr, true);
    bp->b_flags = read ? B_READ : B_WRITE;
    bp->b_cflags = BC_BUSY;
    bp->b_dev = dev;
    bp->b_blkno = blkno;
    bp->b_data = data;
    bp->b_bcount = len;
    cdstrategy(bp);
    const int error = biowait(bp);
    // The residual has to be copied out before putiobuf gives the header back.
    const io_result r{error, bp->b_resid};
    putiobuf(bp);
    return r;
}

// A drive on the adapter, attached as cd0 and (optionally) opened raw.
struct Rig {
    TargetAdapter a;
    // Borrowed from the attached device, never freed here. It stays null when cd0 did not attach
    // and must not be used after a detach.
    struct cd_unit_state* cd = nullptr;
    std::vector<uint8_t> image;

    // The unit and its contents are in place before attach, because attaching probes the drive.
    // EXPECT is used since the ASSERT macros return from the function and cannot be used in a
    // constructor; a test that wants to stop on a failed attach checks cd itself.
    explicit Rig(const emu::scsi::LunKeys& keys = {}, size_t blocks = 128, Bus bus = Bus::Atapi) : a(bus) {
        image = pattern(blocks);
        a.add(0, 0, Type::Cd, keys, image.size());
        if (scsi_test::MemMedium* m = a.memory(0)) m->data = image;
        EXPECT_NE(a.attach(), nullptr);
        device_t dev = TargetAdapter::find("cd0");
        EXPECT_NE(dev, nullptr);
        if (dev != nullptr) cd = static_cast<struct cd_unit_state*>(device_private(dev));
    }
    // fmt chooses the device switch as well as the format argument, so the two cannot disagree. By
    // default the raw partition is opened through the character switch for reading and writing.
    int open(int part = RAW_PART, int fmt = S_IFCHR, int flag = FREAD | FWRITE) {
        return cdopen(cd_dev(part, fmt == S_IFCHR), flag, fmt, curlwp);
    }
    int close(int part = RAW_PART, int fmt = S_IFCHR) { return cdclose(cd_dev(part, fmt == S_IFCHR), 0, fmt, curlwp); }
    // Requests go through the character device whichever way the unit was opened. flag is the
    // access mode claimed for this one request, so a test can ask with FREAD alone on a unit
    // opened for writing.
    int ioctl(unsigned long cmd, void* data, int part = RAW_PART, int flag = FREAD | FWRITE) {
        return cdioctl(cd_dev(part, true), cmd, data, flag, curlwp);
    }
    // The command blocks handed to the adapter with this opcode.
    std::vector<std::vector<uint8_t>> cdbs(uint8_t op) const {
        // Copies the matching blocks in the order they were sent, so the result outlives a later
        // requests.clear(). Without a clear it also covers the commands of attach and open.
        std::vector<std::vector<uint8_t>> out;
        for (const auto& r : a.requests)
            if (!r.cdb.empty() && r.cdb[0] == op) out.push_back(r.cdb);
        return out;
    }
};

// Command block fields are big-endian: bytes 00 00 01 00 give 256.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Sets a label of 512-byte sectors over the whole medium.
void label_512(Rig& r) {
    // Only the label changes; the drive keeps its 2048-byte blocks. With 128 blocks the label gets
    // 512 sectors, and transfers in multiples of 512 bytes then pass the driver's size check. An
    // ASSERT failing in here leaves this helper only, and the calling test goes on.
    struct disklabel lp;
    ASSERT_EQ(r.ioctl(DKCTL_GET_LABEL, &lp), 0);
    lp.d_sector_size = 512;
    lp.d_sectors_per_unit = r.cd->params.disksize * 4;
    lp.d_partitions[0].p_size = lp.d_sectors_per_unit;
    lp.d_partitions[RAW_PART].p_size = lp.d_sectors_per_unit;
    // The sum runs over the checksum field too, so the field is zeroed before it is computed. With
    // the result stored, dkcksum of the whole label gives 0, which is what the attach test checks
    // on the fabricated one.
    lp.d_checksum = 0;
    lp.d_checksum = dkcksum(&lp);
    ASSERT_EQ(r.ioctl(DKCTL_SET_LABEL, &lp), 0);
}

// The buffer layer and device switches the driver's I/O and labels use.
struct CdTest : ::testing::Test {
    void SetUp() override {
        rnd_reset_for_test();
        rnd_init();
        vfs_test::spec_env_up();
        (void)host::console_take();
    }
};
using CdAttach = CdTest;
using CdBounce = CdTest;
using CdCapacity = CdTest;
using CdDetach = CdTest;
using CdDvd = CdTest;
using CdIoctl = CdTest;
using CdLabel = CdTest;
using CdMmc = CdTest;
using CdSense = CdTest;
using CdStart = CdTest;

TEST_F(CdAttach, MatchesCdromAndWormAndSizesTheMedium) {
    Rig r;
    ASSERT_NE(r.cd, nullptr);
    EXPECT_EQ(r.cd->sc_periph->periph_switch, &cd_switch);
    ASSERT_EQ(r.open(), 0);
    EXPECT_EQ(r.cd->params.blksize, 2048u);
    EXPECT_EQ(r.cd->params.disksize, 128u);
    // The same size in 512-byte units: 128 * 4.
    EXPECT_EQ(r.cd->params.disksize512, 512u);
    EXPECT_NE(r.cd->sc_periph->periph_flags & PF_MEDIA_LOADED, 0u);
    // The fabricated label: ATAPI, ISO 9660 partition, UDF raw partition.
    const struct disklabel* lp = r.cd->sc_dk.dk_label;
    EXPECT_EQ(lp->d_drive_type, 13);
    EXPECT_STREQ(lp->d_type_name, "optical media");
    EXPECT_STREQ(lp->d_pack_name, "fictitious");
    EXPECT_EQ(lp->d_partition_count, 3);
    EXPECT_EQ(lp->d_partitions[0].p_fs_type, FS_ISO9660);
    EXPECT_EQ(lp->d_partitions[RAW_PART].p_fs_type, FS_UDF);
    EXPECT_EQ(lp->d_sectors_per_unit, 128u);
    EXPECT_EQ(lp->d_cylinders, 2u);
    EXPECT_EQ(lp->d_flags, 0x21u);
    EXPECT_EQ(dkcksum(lp), 0);
    EXPECT_EQ(r.close(), 0);
    // The medium stays locked only while open.
    const auto prevents = r.cdbs(0x1e);
    // Byte 4 of PREVENT ALLOW MEDIUM REMOVAL holds the prevent bit. The first such command belongs
    // to the open and sets it, the last belongs to the close and clears it; more in between would
    // be accepted.
    ASSERT_GE(prevents.size(), 2u);
    EXPECT_EQ(prevents.front()[4], 1);
    EXPECT_EQ(prevents.back()[4], 0);

}

TEST_F(CdAttach, WormDrivesAttachToo) {
    TargetAdapter a(Bus::Scsi);
    // Device type 4 is the write-once type of SCSI. The rig adds CD units only, so this test
    // configures the adapter by hand: a disk unit of 256 blocks of 512 bytes that reports the
    // other type in its inquiry data.
    a.add(0, 0, Type::Disk, {{"dtype", "4"}, {"removable", ""}, {"blocks", "256"}}, 256 * 512);
    ASSERT_NE(a.attach(), nullptr);
    EXPECT_NE(TargetAdapter::find("cd0"), nullptr);
}

TEST_F(CdAttach, ScsiBusLabelIsScsiType) {
    Rig r(Keys{}, 128, Bus::Scsi);
    ASSERT_NE(r.cd, nullptr);
    ASSERT_EQ(r.open(), 0);
    // On the SCSI bus the label's drive type is 4, where the same drive on ATAPI gets 13.
    EXPECT_EQ(r.cd->sc_dk.dk_label->d_drive_type, 4);
    EXPECT_EQ(r.close(), 0);
}

TEST_F(CdCapacity, RawBlocksAreSwitchedTo2048) {
    // 2352 bytes is a raw CD sector with its headers and error correction. The open has to notice
    // this size, set 2048 with one MODE SELECT and read the capacity again, since the first answer
    // described the old block size.
    Rig r(Keys{{"blocksize", "2352"}});
    ASSERT_EQ(r.open(), 0);
    EXPECT_EQ(r.cd->params.blksize, 2048u);
    // ATAPI drives take the 10-byte forms.
    const auto selects = r.cdbs(0x55);
    ASSERT_EQ(selects.size(), 1u);
    EXPECT_EQ(r.cdbs(0x25).size(), 2u);  // READ CAPACITY again after the switch
    std::vector<uint8_t> buf(kBlock);
    ASSERT_EQ(cd_io(cd_dev(RAW_PART, true), true, 4 * 3, buf.data(), kBlock).error, 0);
    EXPECT_EQ(0, memcmp(buf.data(), &r.image[3 * kBlock], kBlock));
    EXPECT_EQ(r.close(), 0);
}

TEST_F(CdCapacity, ShortLastAddressWithoutTrackInformationIsAFullDisc) {
    // The size becomes a fixed 400000 blocks instead of 51. The 128-block media of CdMmc, which
    // lack disc information as well, keep their real size, so a test that depends on the true
    // capacity should not use a medium as short as this one.
    Rig r(Keys{{"no-discinfo", ""}}, 51);  // READ CAPACITY: last address 50
    ASSERT_EQ(r.open(), 0);
    EXPECT_EQ(r.cd->params.disksize, 400000u);
    EXPECT_EQ(r.close(), 0);
}

TEST_F(CdCapacity, ADriveThatCannotReportItsCapacityHasOneBlock) {
    Rig r;
    // The quirk is set after attach and before open. That is early enough, since the empty list of
    // READ CAPACITY commands below covers everything sent since the rig was built.
    r.cd->sc_periph->periph_quirks |= PQ_NOCAPACITY;
    ASSERT_EQ(r.open(), 0);
    EXPECT_TRUE(r.cdbs(0x25).empty());
    EXPECT_EQ(r.cd->params.blksize, 2048u);
    EXPECT_EQ(r.cd->params.disksize, 1u);
    EXPECT_EQ(r.cd->params.disksize512, 4u);
    EXPECT_EQ(r.close(), 0);
}

TEST_F(CdCapacity, RawOpenWithoutMediumSucceedsOthersFail) {
    // The raw character opening must work on an empty drive, as requests such as the readiness
    // test need an open unit. A block opening of partition 0, a read and a TOC request all need
    // the medium and fail.
    Rig r(Keys{{"no-medium", ""}});
    EXPECT_EQ(r.open(), 0);
    // The drive's "medium not present" decides the error.
    EXPECT_EQ(r.open(0, S_IFBLK, FREAD), ENODEV);
    std::vector<uint8_t> buf(kBlock);
    EXPECT_EQ(cd_io(cd_dev(RAW_PART, true), true, 0, buf.data(), kBlock).error, ENODEV);
    // Starts at -1 so that the 0 checked below must have been written by the driver.
    int ready = -1;
    EXPECT_EQ(r.ioctl(DKCTL_TEST_UNIT_READY, &ready), 0);
    EXPECT_EQ(ready, 0);
    struct cd_toc_header th;
    EXPECT_EQ(r.ioctl(CDCTL_READ_TOC_HEADER, &th), ENODEV);
    EXPECT_EQ(r.close(), 0);
}

TEST_F(CdBounce, LabelBlockOfA512ByteLabelIsReadThroughOneDriveBlock) {
    Rig r;
    ASSERT_EQ(r.open(), 0);
    label_512(r);
    // Drops the commands of the open and of the label change, so that the count below is of this
    // read alone.
    r.a.requests.clear();
    std::vector<uint8_t> buf(512, 0xee);
    // Sector 1 is bytes 512 to 1023 of drive block 0. The driver must read all 2048 bytes into a
    // buffer of its own and copy out that quarter. The 0xee filling shows up if nothing is copied.
    const io_result res = cd_io(cd_dev(RAW_PART, true), true, 1, buf.data(), 512);
    ASSERT_EQ(res.error, 0);
    EXPECT_EQ(res.resid, 0);
    EXPECT_EQ(0, memcmp(buf.data(), &r.image[512], 512));
    const auto reads = r.cdbs(0x28);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(be32(&reads[0][2]), 0u);  // raw block 0
    EXPECT_EQ(reads[0][8], 1);          // one 2048-byte block
    // A write that would need the same merge is refused unsent.
    r.a.requests.clear();
    EXPECT_EQ(cd_io(cd_dev(RAW_PART, true), false, 1, buf.data(), 512).error, EACCES);
    EXPECT_TRUE(r.a.requests.empty());
    EXPECT_EQ(r.close(), 0);
}

TEST_F(CdBounce, LongReadsGoInPassesOfAtMost65536Bytes) {
    Rig r;
    ASSERT_EQ(r.open(), 0);
    label_512(r);
    r.a.requests.clear();
    // 137 sectors from sector 1: the first pass fills 65536 bytes of
    // bounce buffer from offset 512, the second reads the rest.
    const int len = 137 * 512;
    // The buffer is 70144 bytes long and starts 512 bytes into block 0, so neither its start nor
    // its end needs to fall on a drive block.
    std::vector<uint8_t> buf(len, 0xee);
    const io_result res = cd_io(cd_dev(RAW_PART, true), true, 1, buf.data(), len);
    ASSERT_EQ(res.error, 0);
    EXPECT_EQ(0, memcmp(buf.data(), &r.image[512], len));
    std::vector<uint32_t> lengths;
    for (const auto& q : r.a.requests)
        if (q.cdb[0] == 0x08 || q.cdb[0] == 0x28) lengths.push_back(static_cast<uint32_t>(q.datalen));
    // The first pass reads 65536 bytes, of which the leading 512 are skipped, giving 65024 bytes
    // of data. The remaining 5120 start at block 32 and are rounded up to three drive blocks, 6144
    // bytes.
    ASSERT_EQ(lengths.size(), 2u);
    EXPECT_EQ(lengths[0], 65536u);
    EXPECT_EQ(lengths[1], 6144u);
    for (uint32_t l : lengths) EXPECT_LE(l, 65536u);
    EXPECT_EQ(r.close(), 0);
}

TEST_F(CdBounce, MisalignedSizesAndNegativeBlocksAreInvalid) {
    Rig r;
    ASSERT_EQ(r.open(), 0);
    std::vector<uint8_t> buf(kBlock);
    // 512 bytes are no whole sector while the label still says 2048. Block -4 is one drive block
    // before the medium, and an empty transfer completes without an error.
    EXPECT_EQ(cd_io(cd_dev(RAW_PART, true), true, 0, buf.data(), 512).error, EINVAL);
    EXPECT_EQ(cd_io(cd_dev(RAW_PART, true), true, -4, buf.data(), kBlock).error, EINVAL);
    EXPECT_EQ(cd_io(cd_dev(RAW_PART, true), true, 0, buf.data(), 0).error, 0);
    EXPECT_EQ(r.close(), 0);
}

TEST_F(CdStart, SixByteFormsStopAt21BitsAnd255Blocks) {
    // A sparse medium just past 2^21 blocks.
    const std::string path = ::testing::TempDir() + "cd_big.iso";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The length is 4 GiB plus 1 MiB. The cast must apply before the multiplication: in 32-bit
    // unsigned arithmetic the product would wrap to 1 MiB. Only the end of the file is set, so it
    // takes hardly any disk space.
    ASSERT_EQ(ftruncate(fileno(f), static_cast<off_t>((1u << 21) + 512) * kBlock), 0);
    fclose(f);
    // A SCSI bus: ATAPI drives are given the 10-byte forms only.
    TargetAdapter a(Bus::Scsi);
    a.add_file(0, 0, Type::Cd, {}, path, false);
    ASSERT_NE(a.attach(), nullptr);
    ASSERT_EQ(cdopen(cd_dev(RAW_PART, true), FREAD, S_IFCHR, curlwp), 0);
    struct Case {
        uint32_t blk, count;
        uint8_t op;
    };
    // READ(6) has 21 address bits and one count byte, in which 0 would mean 256. Each limit is
    // tried on both sides: start 2097151 still fits and 2097152 does not, 255 blocks fit and 256
    // do not. The first case runs on past the 21-bit limit, which is allowed because only its
    // start is in the command.
    const Case cases[] = {
        {(1u << 21) - 1, 255, 0x08},
        {1u << 21, 1, 0x28},
        {0, 256, 0x28},
        {100, 255, 0x08},
    };
    std::vector<uint8_t> buf(256 * kBlock);
    for (const Case& c : cases) {
        a.requests.clear();
        const io_result res = cd_io(cd_dev(RAW_PART, true), true, int64_t(c.blk) * 4, buf.data(),
                                    int(c.count) * kBlock);
        EXPECT_EQ(res.error, 0) << c.blk;
        ASSERT_FALSE(a.requests.empty());
        const auto& cdb = a.requests.back().cdb;
        EXPECT_EQ(cdb[0], c.op) << c.blk << " " << c.count;
        if (c.op == 0x28) {
            EXPECT_EQ(be32(&cdb[2]), c.blk);
            EXPECT_EQ(uint32_t(cdb[7]) << 8 | cdb[8], c.count);
        } else {
            // The address is spread over the low five bits of byte 1 and bytes 2 and 3: 1f ff ff
            // is 2097151. The mask drops the upper three bits, which are not part of it.
            EXPECT_EQ((uint32_t(cdb[1] & 0x1f) << 16) | uint32_t(cdb[2]) << 8 | cdb[3], c.blk);
            EXPECT_EQ(cdb[4], c.count);
        }
    }
    EXPECT_EQ(cdclose(cd_dev(RAW_PART, true), 0, S_IFCHR, curlwp), 0);
    unlink(path.c_str());
}

// Calls the sense handler directly with transfers built by hand, so nothing is sent and the freeze
// count can be followed step by step. The handler must freeze the queue once and arm one callout
// that thaws it; a second freeze under the same callout would leave the count above zero and the
// queue stopped for good.
TEST_F(CdSense, NotReadyBecomingReadyBacksOffWithOneFreeze) {
    Rig r;
    struct scsipi_periph* periph = r.cd->sc_periph;
    struct Case {
        uint8_t ascq;
        int ticks;
    };
    // Qualifier 01, the unit becoming ready, waits five seconds; 07 and 08, an operation or a long
    // write in progress, wait half a second.
    const Case cases[] = {{0x01, 5 * hz}, {0x07, hz / 2}, {0x08, hz / 2}};
    for (const Case& c : cases) {
        struct scsipi_xfer xs {};
        xs.xs_periph = periph;
        xs.error = XE_SENSE;
        xs.sense.scsi_sense.response_code = 0x70;
        xs.sense.scsi_sense.flags = SKEY_NOT_READY;
        xs.sense.scsi_sense.asc = 0x04;
        xs.sense.scsi_sense.ascq = c.ascq;
        const int before = periph->periph_qfreeze;
        EXPECT_EQ(cd_interpret_sense(&xs), ERESTART);
        EXPECT_EQ(periph->periph_qfreeze, before + 1);
        EXPECT_TRUE(callout_pending(&periph->periph_callout));
        // A second such answer while the thaw is armed freezes no more.
        EXPECT_EQ(cd_interpret_sense(&xs), ERESTART);
        EXPECT_EQ(periph->periph_qfreeze, before + 1);
        // The thaw comes after the back-off, not before.
        host::clock_advance(c.ticks - 1);
        EXPECT_EQ(periph->periph_qfreeze, before + 1) << int(c.ascq);
        host::clock_advance(1);
        EXPECT_EQ(periph->periph_qfreeze, before) << int(c.ascq);
    }
    // Other qualifiers, keys and formats are the midlayer's.
    struct scsipi_xfer xs {};
    xs.xs_periph = periph;
    xs.sense.scsi_sense.response_code = 0x70;
    xs.sense.scsi_sense.flags = SKEY_NOT_READY;
    xs.sense.scsi_sense.asc = 0x04;
    xs.sense.scsi_sense.ascq = 0x02;
    EXPECT_EQ(cd_interpret_sense(&xs), SCSIPI_SENSE_PASS);
    // Each check differs from an accepted sense in one field only. The qualifier goes back to 01
    // so that the response code alone decides, then the code is restored so that the sense key
    // does.
    xs.sense.scsi_sense.ascq = 0x01;
    xs.sense.scsi_sense.response_code = 0x72;
    EXPECT_EQ(cd_interpret_sense(&xs), SCSIPI_SENSE_PASS);
    xs.sense.scsi_sense.response_code = 0x70;
    xs.sense.scsi_sense.flags = SKEY_MEDIUM_ERROR;
    EXPECT_EQ(cd_interpret_sense(&xs), SCSIPI_SENSE_PASS);
}

TEST_F(CdSense, ABecomingReadyReadIsRetriedAndSucceeds) {
    // The drive answers one command, chosen by its number, with key 2, code 04, qualifier 01.
    // Several reads are made so that one of them meets it. If the driver comes to send more or
    // fewer commands at open, the number has to follow, and the log count below shows when it no
    // longer hits a read.
    Rig r(Keys{{"sense@cmd12", "2/04/01:once"}});
    ASSERT_EQ(r.open(), 0);
    std::vector<uint8_t> buf(kBlock);
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(cd_io(cd_dev(RAW_PART, true), true, 4 * i, buf.data(), kBlock).error, 0) << i;
        EXPECT_EQ(0, memcmp(buf.data(), &r.image[size_t(i) * kBlock], kBlock));
    }
    // The drive did answer a read so, and the read was sent again.
    int not_ready = 0;
    // The drive's own log carries the status of each command, so the failed first try is visible
    // here although the caller saw only success. Status 02 is CHECK CONDITION.
    for (const auto& e : r.a.log(0))
        if (e.status == 0x02 && !e.cdb.empty() && e.cdb[0] == 0x28) not_ready++;
    EXPECT_EQ(not_ready, 1);
    EXPECT_EQ(r.cd->sc_periph->periph_qfreeze, 0);
    EXPECT_EQ(r.close(), 0);
}

TEST_F(CdLabel, MultisessionAddressComesFromTheLastSession) {
    Rig r(Keys{{"sessions", "40"}});
    ASSERT_EQ(r.open(), 0);
    int addr = 0;
    ASSERT_EQ(r.ioctl(CDCTL_READ_MS_ADDR, &addr), 0);
    EXPECT_EQ(addr, 40);
    EXPECT_EQ(r.cd->sc_dk.dk_label->d_partitions[0].p_frag_size, 40u);
    // The argument is an input too: 0 asks for the last session and this 1 is refused. A caller
    // must therefore set it to 0 before each request, as the answer of the one before, here 40,
    // overwrites it.
    addr = 1;
    EXPECT_EQ(r.ioctl(CDCTL_READ_MS_ADDR, &addr), EINVAL);
    EXPECT_EQ(r.close(), 0);
}

TEST_F(CdLabel, OneSessionHasNoMultisessionAddress) {
    Rig one;
    ASSERT_EQ(one.open(), 0);
    int addr = 0;
    ASSERT_EQ(one.ioctl(CDCTL_READ_MS_ADDR, &addr), 0);
    EXPECT_EQ(addr, 0);
    EXPECT_EQ(one.close(), 0);
}

TEST_F(CdIoctl, TocAndSubChannelLengthsAreBounded) {
    Rig r(Keys{{"audio-tracks", "2"}});
    ASSERT_EQ(r.open(), 0);
    struct cd_toc_header th;
    ASSERT_EQ(r.ioctl(CDCTL_READ_TOC_HEADER, &th), 0);
    EXPECT_EQ(th.starting_track, 1);
    EXPECT_EQ(th.ending_track, 3);

    struct cd_toc_entries_req_inline te {};
    // An entry takes 8 bytes, so 7 cannot hold one, and 801 is one byte more than 100 entries, the
    // 99 tracks a disc can have and the lead-out.
    for (int len : {7, 801}) {
        te.req.address_format = CD_LBA_FORMAT;
        te.req.data_len = static_cast<uint16_t>(len);
        EXPECT_EQ(r.ioctl(CDCTL_READ_TOC_ENTRIES_INLINE, &te), EINVAL) << len;
    }
    te.req.address_format = CD_LBA_FORMAT;
    te.req.starting_track = 1;
    // Room for the data track, the two audio tracks and the lead-out.
    te.req.data_len = 8 * 4;
    ASSERT_EQ(r.ioctl(CDCTL_READ_TOC_ENTRIES_INLINE, &te), 0);
    EXPECT_EQ(te.entries[0].track, 1);
    EXPECT_EQ(te.entries[0].addr_ctl >> 4, 1);
    uint32_t a0;
    memcpy(&a0, te.entries[0].addr, 4);
    EXPECT_EQ(a0, 0u);
    uint32_t lead;
    // The address is a byte array in the entry and is compared here as a host integer, so the
    // driver must have turned it round from the drive's big-endian order. Track 1 at 0 could not
    // show that, but the lead-out can: 128 data blocks and two audio tracks of 4500 make 9128.
    memcpy(&lead, te.entries[3].addr, 4);
    EXPECT_EQ(te.entries[3].track, 0xaa);
    EXPECT_EQ(lead, 128u + 2 * 4500);

    uint8_t sub[64];
    struct cd_sub_channel_req sc {};
    sc.address_format = CD_MSF_FORMAT;
    sc.data_format = CD_CURRENT_POSITION;
    sc.data = sub;
    // The two lengths lie just outside what the request takes: 3 is less than the 4-byte header of
    // a sub-channel answer, and 49 is one above the 48 that the inline form accepts below.
    for (int len : {3, 49}) {
        sc.data_len = len;
        EXPECT_EQ(r.ioctl(CDCTL_READ_SUBCHANNEL, &sc), EINVAL) << len;
    }
    struct cd_sub_channel_req_inline sci {};
    sci.req.data_len = 47;
    EXPECT_EQ(r.ioctl(CDCTL_READ_SUBCHANNEL_INLINE, &sci), EINVAL);
    sci.req.data_len = 48;
    sci.req.data_format = CD_CURRENT_POSITION;
    EXPECT_EQ(r.ioctl(CDCTL_READ_SUBCHANNEL_INLINE, &sci), 0);
    EXPECT_EQ(r.close(), 0);
}

TEST_F(CdIoctl, DriveAnswersNeverIndexPastTheBuffers) {
    Rig r(Keys{{"audio-tracks", "2"}});
    ASSERT_EQ(r.open(), 0);
    // A TOC whose length says 0 or 1: no entries.  One that claims 255
    // tracks from 0: the LBA fix-up stays in what was asked for.
    struct Case {
        uint16_t len;
        uint8_t first, last;
        int want;
    };
    // The length counts the bytes after itself: two for the track numbers, then 8 for each entry.
    // So 0 and 1 do not even cover the header, 2 means no entries and 10 means one. The last case
    // claims far more than the 32 bytes asked for, and the address conversion has to stop at
    // those.
    const Case cases[] = {{0, 1, 1, 0}, {1, 1, 1, 0}, {2, 1, 1, 0}, {10, 1, 1, 8}, {0xffff, 0, 255, 32}};
    for (const Case& c : cases) {
        // An intercept that returns true has answered the command itself and must have called
        // scsipi_done, or the request would never finish; false lets it go on to the drive. This
        // one holds c by reference, so it must be replaced or cleared before it could run outside
        // the loop.
        r.a.intercept = [&](struct scsipi_xfer* xs) {
            if (xs->cmd[0] != 0x43) return false;
            memset(xs->data, 0, static_cast<size_t>(xs->datalen));
            xs->data[0] = static_cast<uint8_t>(c.len >> 8);
            xs->data[1] = static_cast<uint8_t>(c.len);
            xs->data[2] = c.first;
            xs->data[3] = c.last;
            xs->resid = 0;
            xs->error = XE_NOERROR;
            scsipi_done(xs);
            return true;
        };
        // Twice the requested length, filled with a value the zeroed answer does not contain, so
        // that byte 32 reveals a copy that runs too far and byte 0 one that should not have
        // happened.
        std::vector<uint8_t> out(64, 0x5a);
        struct cd_toc_entries_req te {};
        te.address_format = CD_LBA_FORMAT;
        te.data_len = 32;
        te.data = out.data();
        ASSERT_EQ(r.ioctl(CDCTL_READ_TOC_ENTRIES, &te), 0) << c.len;
        int copied = 0;
        while (copied < 64 && out[static_cast<size_t>(copied)] != 0x5a) copied++;
        // Zeros were copied where entries were; nothing past data_len.
        EXPECT_EQ(out[32], 0x5a) << c.len;
        if (c.want == 0) { EXPECT_EQ(out[0], 0x5a) << c.len; }
    }
    // Play tracks with a header of last before first is refused.
    r.a.intercept = [&](struct scsipi_xfer* xs) {
        if (xs->cmd[0] != 0x43) return false;
        memset(xs->data, 0, static_cast<size_t>(xs->datalen));
        xs->data[1] = 10;
        xs->data[2] = 5;
        xs->data[3] = 2;
        xs->error = XE_NOERROR;
        scsipi_done(xs);
        return true;
    };
    struct cd_play_track pt = {1, 1, 2, 1};
    EXPECT_EQ(r.ioctl(CDCTL_PLAY_TRACKS, &pt), EIO);
    r.a.intercept = nullptr;
    EXPECT_EQ(r.close(), 0);
}

TEST_F(CdIoctl, PlayTracksEndsAtTheLeadOutAndRefusesStartsPastIt) {
    Rig r(Keys{{"audio-tracks", "3"}});
    ASSERT_EQ(r.open(), 0);
    struct Case {
        uint8_t start, end;
        int error;
    };
    // The disc has one data track and three audio tracks, so the last track is 4. An end of 9 is
    // cut to the lead-out, while an end before the start, as in 3 to 2, and starts of 6 or 9 are
    // refused. No refused case may send a play command.
    const Case cases[] = {
        {2, 3, 0}, {2, 9, 0}, {3, 2, EINVAL}, {1, 0, EIO}, {6, 7, EINVAL}, {9, 9, EINVAL},
    };
    for (const Case& c : cases) {
        r.a.requests.clear();
        struct cd_play_track pt = {c.start, 1, c.end, 1};
        EXPECT_EQ(r.ioctl(CDCTL_PLAY_TRACKS, &pt), c.error) << int(c.start) << "-" << int(c.end);
        if (c.error != 0) {
            EXPECT_TRUE(r.cdbs(0x47).empty());
            continue;
        }
        const auto plays = r.cdbs(0x47);
        ASSERT_EQ(plays.size(), 1u);
        // Track 2 (the first audio track) starts at block 128.
        const uint32_t s0 = 128 + 150;
        EXPECT_EQ(plays[0][3], s0 / 4500);
        EXPECT_EQ(plays[0][4], s0 / 75 % 60);
        EXPECT_EQ(plays[0][5], s0 % 75);
        // A track ends where the next one starts. For tracks 2 to 3 that is 128 + 2 * 4500 = 9128,
        // frame 9278, or 2:03:53. For 2 to 9 it is the lead-out at 13628, or 3:03:53.
        const uint32_t end_lba = c.end >= 4 ? 128 + 3 * 4500 : 128 + 4500 * (c.end - 1);
        const uint32_t f = end_lba + 150;
        EXPECT_EQ(plays[0][6], f / 4500);
        EXPECT_EQ(plays[0][7], f / 75 % 60);
        EXPECT_EQ(plays[0][8], f % 75);
    }
    EXPECT_EQ(r.close(), 0);
}

TEST_F(CdIoctl, EjectWithOtherOpeningsIsBusyUnlessForced) {
    Rig r;
    ASSERT_EQ(r.open(0, S_IFBLK, FREAD), 0);
    ASSERT_EQ(r.open(RAW_PART, S_IFCHR), 0);
    int force = 0;
    EXPECT_EQ(r.ioctl(DKCTL_EJECT, &force), EBUSY);
    force = 1;
    r.a.requests.clear();
    ASSERT_EQ(r.ioctl(DKCTL_EJECT, &force), 0);
    // The lock of the other openings goes first.
    const auto pr = r.cdbs(0x1e);
    // A locked drive would refuse the eject, so exactly one allow command is expected although
    // both openings remain. In START STOP UNIT the value 2 is the load/eject bit without the start
    // bit, which opens the tray.
    ASSERT_EQ(pr.size(), 1u);
    EXPECT_EQ(pr[0][4], 0);
    const auto ss = r.cdbs(0x1b);
    ASSERT_EQ(ss.size(), 1u);
    EXPECT_EQ(ss[0][4], 2);
    const struct disklabel* lp = r.cd->sc_dk.dk_label;
    // The label described the medium that has left, so no partition may stay usable through the
    // openings that are still there.
    for (int i = 0; i < lp->d_partition_count; i++) EXPECT_EQ(lp->d_partitions[i].p_fs_type, FS_UNUSED) << i;
    EXPECT_EQ(r.close(RAW_PART, S_IFCHR), 0);
    EXPECT_EQ(r.close(0, S_IFBLK), 0);
}

TEST_F(CdIoctl, LabelsStrategyAndLocks) {
    Rig r;
    ASSERT_EQ(r.open(), 0);
    struct disklabel lp, def;
    ASSERT_EQ(r.ioctl(DKCTL_GET_LABEL, &lp), 0);
    ASSERT_EQ(r.ioctl(DKCTL_GET_DEFAULT_LABEL, &def), 0);
    // Only the part of the label that holds its three partitions is compared.
    EXPECT_EQ(0, memcmp(&lp, &def, DISKLABEL_SIZE(3)));
    uint8_t old[DISKLABEL_OLD_SIZE];
    EXPECT_EQ(r.ioctl(DKCTL_GET_LABEL_8, old), 0);
    EXPECT_EQ(r.ioctl(DKCTL_SET_LABEL, &lp, RAW_PART, FREAD), EBADF);
    int on = 1;
    // Refused although the request carries FWRITE by default, unlike the label change above, which
    // is refused for want of it.
    EXPECT_EQ(r.ioctl(DKCTL_WRITABLE_LABEL, &on), EBADF);

    struct disk_strategy ds {};
    ASSERT_EQ(r.ioctl(DKCTL_GET_STRATEGY, &ds), 0);
    EXPECT_STREQ(ds.dks_name, "disksort");
    strlcpy(ds.dks_name, "fcfs", sizeof ds.dks_name);
    ASSERT_EQ(r.ioctl(DKCTL_SET_STRATEGY, &ds), 0);
    strlcpy(ds.dks_name, "nosuch", sizeof ds.dks_name);
    EXPECT_NE(r.ioctl(DKCTL_SET_STRATEGY, &ds), 0);
    // Read back from the driver because ds still holds the unknown name: the failed request must
    // have left the earlier choice, fcfs, in force.
    ASSERT_EQ(r.ioctl(DKCTL_GET_STRATEGY, &ds), 0);
    EXPECT_STREQ(ds.dks_name, "fcfs");

    r.a.requests.clear();
    EXPECT_EQ(r.ioctl(DKCTL_LOCK, &on), 0);
    EXPECT_EQ(r.ioctl(CDCTL_ALLOW_REMOVAL, nullptr), 0);
    const auto pr = r.cdbs(0x1e);
    ASSERT_EQ(pr.size(), 2u);
    EXPECT_EQ(pr[0][4], 1);
    EXPECT_EQ(pr[1][4], 0);
    int ready = 0;
    EXPECT_EQ(r.ioctl(DKCTL_TEST_UNIT_READY, &ready), 0);
    EXPECT_EQ(ready, 1);
    // Requests nobody serves: ENOTTY off the raw partition.
    EXPECT_EQ(cdioctl(cd_dev(0, true), 0x20006499UL, &on, FREAD | FWRITE, curlwp), ENOTTY);
    EXPECT_EQ(r.close(), 0);
}

TEST_F(CdIoctl, TheRawPartitionPassesTheRestToTheMidlayerEvenWithoutAMedium) {
    Rig r(Keys{{"no-medium", ""}});
    ASSERT_EQ(r.open(), 0);
    uint8_t inq[36] = {};
    struct scsireq q = {};
    q.flags = SCCMD_READ;
    q.timeout = 10000;
    // INQUIRY with an allocation length of 36, the same as the data buffer. It needs no medium, so
    // the empty drive can answer it in full.
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};
    memcpy(q.cmd, cdb, sizeof cdb);
    q.cmdlen = sizeof cdb;
    q.databuf = inq;
    q.datalen = sizeof inq;
    q.senselen = SENSEBUFLEN;
    ASSERT_EQ(r.ioctl(SCIOCCOMMAND, &q, RAW_PART, FREAD), 0);
    EXPECT_EQ(q.retsts, SCCMD_OK);
    EXPECT_EQ(q.datalen_used, 36u);
    // The low five bits are the device type, and 5 is a CD-ROM drive.
    EXPECT_EQ(inq[0] & 0x1f, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inq + 8), 6), "SORVIK");
    struct scsi_addr sa {};
    ASSERT_EQ(r.ioctl(SCIOCIDENTIFY, &sa, RAW_PART, FREAD), 0);
    EXPECT_EQ(sa.type, TYPE_ATAPI);
    EXPECT_EQ(sa.addr.atapi.drive, 0);
    // Requests that need the medium are refused before the midlayer sees them.
    EXPECT_EQ(cdioctl(cd_dev(0, true), SCIOCCOMMAND, &q, FREAD, curlwp), ENODEV);
    EXPECT_EQ(r.close(), 0);
}

TEST_F(CdIoctl, ANewQueueStrategyTakesTheWaitingBuffers) {
    Rig r;
    ASSERT_EQ(r.open(), 0);
    // With a single opening the driver has one command out at a time, and holding that one at the
    // adapter keeps the other three buffers in the queue when the strategy changes.
    r.cd->sc_periph->periph_openings = 1;
    r.a.hold_next(1);
    constexpr int kBufs = 4;
    std::vector<std::vector<uint8_t>> data(kBufs, std::vector<uint8_t>(kBlock));
    struct buf* bps[kBufs];
    for (int i = 0; i < kBufs; i++) {
        struct buf* bp = bps[i] = getiobuf(nullptr, true);
        bp->b_flags = B_READ;
        bp->b_cflags = BC_BUSY;
        bp->b_dev = cd_dev(RAW_PART, true);
        // Blocks 10, 9, 8 and 7 are queued in falling order, so a sorting queue and a first-come
        // one would serve them differently. The check below goes by block number and holds for
        // either order.
        bp->b_blkno = int64_t(10 - i) * 4;
        bp->b_data = data[size_t(i)].data();
        bp->b_bcount = kBlock;
        cdstrategy(bp);
    }
    // One is with the adapter, the others wait in the queue.
    ASSERT_EQ(r.a.held.size(), 1u);
    struct disk_strategy ds {};
    strlcpy(ds.dks_name, "fcfs", sizeof ds.dks_name);
    ASSERT_EQ(r.ioctl(DKCTL_SET_STRATEGY, &ds), 0);
    r.a.release_held();
    for (int i = 0; i < kBufs; i++) {
        // Waits for every buffer: one lost in the move from the old queue to the new would never
        // complete.
        EXPECT_EQ(biowait(bps[i]), 0) << i;
        EXPECT_EQ(0, memcmp(data[size_t(i)].data(), &r.image[size_t(10 - i) * kBlock], kBlock)) << i;
        putiobuf(bps[i]);
    }
    EXPECT_EQ(r.close(), 0);
}

TEST_F(CdIoctl, VolumeTakesTheChangeableMask) {
    Rig r;
    ASSERT_EQ(r.open(), 0);
    // The values all differ, so channels mixed up on the way to the drive or back would show.
    struct cd_volume v = {{0x80, 0x40, 0x20, 0x10}};
    ASSERT_EQ(r.ioctl(CDCTL_SET_VOLUME, &v), 0);
    struct cd_volume got {};
    ASSERT_EQ(r.ioctl(CDCTL_GET_VOLUME, &got), 0);
    EXPECT_EQ(got.vol[0], 0x80);
    EXPECT_EQ(got.vol[1], 0x40);
    ASSERT_EQ(r.ioctl(CDCTL_SET_MUTE, nullptr), 0);
    EXPECT_EQ(r.close(), 0);
}

TEST_F(CdMmc, TocEmulationsDescribeACdromWithoutDiscInformation) {
    // The drive refuses disc information, so the driver has to put the record together from the
    // TOC. The second session starts at block 40 of 128 and holds track 2 alone, which is why the
    // first and last track of that session are the same.
    Rig r(Keys{{"no-discinfo", ""}, {"sessions", "40"}});
    ASSERT_EQ(r.open(), 0);
    struct cd_mmc_disc_record di {};
    ASSERT_EQ(r.ioctl(MMCCTL_GET_DISC_INFO, &di), 0);
    EXPECT_EQ(di.mmc_profile, 0x08);
    EXPECT_EQ(di.mmc_class, MMC_CLASS_CD);
    EXPECT_EQ(di.disc_state, 2);
    EXPECT_EQ(di.last_session_state, 2);
    EXPECT_EQ(di.bg_format_state, 3);
    EXPECT_EQ(di.link_block_penalty, 7);
    EXPECT_EQ(di.num_sessions, 2);
    EXPECT_EQ(di.first_track_on_disc, 1);
    EXPECT_EQ(di.first_track_last_session, 2);
    EXPECT_EQ(di.last_track_last_session, 2);
    EXPECT_EQ(di.num_tracks, 2);
    EXPECT_EQ(di.sector_size, 2048u);

    // The last track of the last session: size up to the lead-out.
    struct cd_mmc_track_record ti {};
    ti.tracknr = 2;
    ASSERT_EQ(r.ioctl(MMCCTL_GET_TRACK_INFO, &ti), 0);
    EXPECT_EQ(ti.sessionnr, 2);
    EXPECT_EQ(ti.track_start, 40u);
    // From the session's start to the lead-out: 128 - 40.
    EXPECT_EQ(ti.track_size, 88u);
    EXPECT_NE(ti.flags & MMC_TRACKINFO_LRA_VALID, 0);
    EXPECT_NE(ti.flags & MMC_TRACKINFO_DATA, 0);
    EXPECT_EQ(ti.last_recorded, 128u);
    EXPECT_EQ(ti.track_mode, 7);
    EXPECT_EQ(ti.data_mode, 8);
    EXPECT_EQ(ti.packet_size, 1u);
    EXPECT_EQ(r.close(), 0);
}

TEST_F(CdMmc, DvdRomTocEmulation) {
    // Keys are decimal: 16 is profile 0x10, DVD-ROM. The emulated records then use 16 for link
    // penalty and packet size, where a CD has 7 and 1.
    Rig r(Keys{{"no-discinfo", ""}, {"profile", "16"}});
    ASSERT_EQ(r.open(), 0);
    struct cd_mmc_disc_record di {};
    ASSERT_EQ(r.ioctl(MMCCTL_GET_DISC_INFO, &di), 0);
    EXPECT_EQ(di.mmc_class, MMC_CLASS_DVD);
    EXPECT_EQ(di.link_block_penalty, 16);
    EXPECT_EQ(di.num_sessions, 1);
    struct cd_mmc_track_record ti {};
    ti.tracknr = 1;
    ASSERT_EQ(r.ioctl(MMCCTL_GET_TRACK_INFO, &ti), 0);
    EXPECT_EQ(ti.track_start, 0u);
    EXPECT_EQ(ti.track_size, 128u);
    EXPECT_EQ(ti.packet_size, 16u);
    EXPECT_EQ(ti.sessionnr, 1);
    EXPECT_EQ(r.close(), 0);
}

TEST_F(CdMmc, ReserveByNextWritableAddress) {
    Rig r(Keys{{"profile", "9"}});
    ASSERT_EQ(r.open(), 0);
    struct cd_mmc_op_record op {};
    op.operation = MMC_OP_RESERVETRACK_NWA;
    op.mmc_profile = 0x09;
    // 152 blocks are taken off the requested extent before it is reserved, so 152 leaves nothing
    // and is refused, while 200 leaves 48. The field is also the output, and the 48 returned must
    // be the size in bytes 5 to 8 of the command.
    op.extent = 152;
    EXPECT_EQ(r.ioctl(MMCCTL_OP, &op), EINVAL);
    op.extent = 200;
    r.a.requests.clear();
    ASSERT_EQ(r.ioctl(MMCCTL_OP, &op), 0);
    EXPECT_EQ(op.extent, 48u);
    const auto rt = r.cdbs(0x53);
    ASSERT_EQ(rt.size(), 1u);
    EXPECT_EQ(be32(&rt[0][5]), 48u);
    struct Case {
        uint16_t operation, profile;
        int error;
    };
    const Case cases[] = {{0, 9, EINVAL}, {10, 9, EINVAL}, {2, 0, EINVAL}, {2, 0x12, EINVAL}, {3, 0x08, EINVAL},
                          {7, 9, EINVAL}, {9, 9, EINVAL},  {1, 0, 0}};
    // Operations 0 and 10 fall outside the accepted range, and others are refused for their
    // profile. Operation 1 passes with profile 0, which operation 2 does not.
    for (const Case& c : cases) {
        struct cd_mmc_op_record o {};
        o.operation = c.operation;
        o.mmc_profile = c.profile;
        EXPECT_EQ(r.ioctl(MMCCTL_OP, &o), c.error) << c.operation << "/" << c.profile;
    }
    EXPECT_EQ(r.close(), 0);
}

TEST_F(CdMmc, FeatureWalkStaysInsideItsBuffer) {
    Rig r(Keys{{"profile", "10"}});
    ASSERT_EQ(r.open(), 0);
    // A feature list whose last descriptor claims to run past the
    // 1024-byte answer, and one whose data length says more than it holds.
    for (uint32_t datalen : {1020u, 1024u, 12u}) {
        // The answer starts with an 8-byte header whose length field counts from byte 4. For a
        // 1024-byte answer 1020 is exact and 1024 claims four bytes too many; 12 ends at byte 16,
        // inside the first descriptor, which runs to byte 20. The walk has to survive all three.
        r.a.intercept = [&](struct scsipi_xfer* xs) {
            if (xs->cmd[0] != 0x46) return false;
            memset(xs->data, 0, static_cast<size_t>(xs->datalen));
            xs->data[0] = static_cast<uint8_t>(datalen >> 24);
            xs->data[1] = static_cast<uint8_t>(datalen >> 16);
            xs->data[2] = static_cast<uint8_t>(datalen >> 8);
            xs->data[3] = static_cast<uint8_t>(datalen);
            if (xs->datalen >= 8) xs->data[7] = 0x0a;
            if (xs->datalen > 8) {
                // Random Writable, current, then a descriptor at the end.
                uint8_t* d = xs->data + 8;
                d[1] = 0x20;
                d[2] = 1;
                d[3] = 8;
                // This descriptor fills the final four bytes of the buffer and claims 200 more, so
                // following its length or reading its body would leave the buffer.
                uint8_t* last = xs->data + xs->datalen - 4;
                last[1] = 0x20;
                last[2] = 1;
                last[3] = 200;
            }
            xs->resid = 0;
            xs->error = XE_NOERROR;
            scsipi_done(xs);
            return true;
        };
        struct cd_mmc_disc_record di {};
        EXPECT_EQ(r.ioctl(MMCCTL_GET_DISC_INFO, &di), 0) << datalen;
        EXPECT_EQ(di.mmc_profile, 0x0a);
    }
    r.a.intercept = nullptr;
    EXPECT_EQ(r.close(), 0);
}

TEST_F(CdMmc, CdRwCapabilitiesFollowTheCurrentFeatures) {
    Rig r(Keys{{"profile", "10"}});
    ASSERT_EQ(r.open(), 0);
    struct Case {
        std::vector<uint16_t> current;
        uint64_t set, clear;
    };
    // Each case lists the features the drive marks current and the capabilities that must and must
    // not follow. In the last one the overwrite feature 0026 is current as in the first, but
    // together with 0028 it must not give strict overwrite.
    const Case cases[] = {
        {{0x0026}, MMC_CAP_STRICTOVERWRITE, MMC_CAP_SEQUENTIAL},  // no sequential recording current
        {{0x0021}, MMC_CAP_SEQUENTIAL, MMC_CAP_STRICTOVERWRITE},
        {{0x0028, 0x0026}, MMC_CAP_MRW, MMC_CAP_SEQUENTIAL | MMC_CAP_STRICTOVERWRITE},  // Mount Rainier
    };
    for (const Case& c : cases) {
        r.a.intercept = [&](struct scsipi_xfer* xs) {
            if (xs->cmd[0] != 0x46) return false;
            memset(xs->data, 0, static_cast<size_t>(xs->datalen));
            xs->data[7] = 0x0a;
            int off = 8;
            for (uint16_t code : c.current) {
                if (off + 12 > xs->datalen) break;
                xs->data[off + 1] = static_cast<uint8_t>(code);
                xs->data[off + 2] = 1;
                xs->data[off + 3] = 8;
                off += 12;
            }
            // Each feature takes 12 bytes after the 8-byte header. One feature ends at byte 20 and
            // gives a length of 16, two end at 32 and give 28.
            const uint32_t len = static_cast<uint32_t>(off - 4);  // bytes after the length field
            xs->data[2] = static_cast<uint8_t>(len >> 8);
            xs->data[3] = static_cast<uint8_t>(len);
            xs->error = XE_NOERROR;
            scsipi_done(xs);
            return true;
        };
        struct cd_mmc_disc_record di {};
        ASSERT_EQ(r.ioctl(MMCCTL_GET_DISC_INFO, &di), 0);
        EXPECT_EQ(di.mmc_cur & c.set, c.set) << c.current[0];
        EXPECT_EQ(di.mmc_cur & c.clear, 0u) << c.current[0];
    }
    r.a.intercept = nullptr;
    EXPECT_EQ(r.close(), 0);
}

TEST_F(CdDvd, BurstCuttingAreaLengthsOutsideTheRecordAreRefused) {
    struct Case {
        const char* len;
        int error;
    };
    // The length field counts the two reserved bytes before the data.
    const Case cases[] = {{"9", EIO}, {"10", 0}, {"186", 0}, {"187", EIO}};
    // The length is a key fixed when the drive is built, so each case gets its own rig, gone
    // before the next one attaches its cd0.
    for (const Case& c : cases) {
        Rig r(Keys{{"profile", "16"}, {"bca-len", c.len}});
        ASSERT_EQ(r.open(), 0);
        struct dvd_struct_record s {};
        s.format = DVD_STRUCT_BCA;
        EXPECT_EQ(r.ioctl(DVDCTL_READ_STRUCT, &s), c.error) << c.len;
        // The length is filled in even when the request fails: a configured 9 gives EIO and a
        // length of 11. The accepted range of the field is thus 12 to 188.
        EXPECT_EQ(s.u.data.length, atoi(c.len) + 2);
        EXPECT_EQ(r.close(), 0);
    }
    // 189: by an answer the unit cannot be configured to give.
    Rig r(Keys{{"profile", "16"}});
    ASSERT_EQ(r.open(), 0);
    r.a.intercept = [&](struct scsipi_xfer* xs) {
        if (xs->cmd[0] != 0xad) return false;
        memset(xs->data, 0, static_cast<size_t>(xs->datalen));
        // The low byte of the big-endian length, one above the 188 that was still accepted.
        xs->data[1] = 189;
        xs->error = XE_NOERROR;
        scsipi_done(xs);
        return true;
    };
    struct dvd_struct_record s {};
    s.format = DVD_STRUCT_BCA;
    EXPECT_EQ(r.ioctl(DVDCTL_READ_STRUCT, &s), EIO);
    // The intercept is still in place, so EINVAL instead of EIO shows that an unknown format is
    // refused for itself and not for the answer.
    s.format = 5;
    EXPECT_EQ(r.ioctl(DVDCTL_READ_STRUCT, &s), EINVAL);
    r.a.intercept = nullptr;
    s.format = DVD_STRUCT_PHYSICAL;
    EXPECT_EQ(r.ioctl(DVDCTL_READ_STRUCT, &s), 0);
    EXPECT_EQ(r.close(), 0);
}

TEST_F(CdDetach, OpenUnitIsBusyUnlessForced) {
    Rig r;
    ASSERT_EQ(r.open(), 0);
    EXPECT_EQ(cddetach(r.cd->sc_dev, 0), EBUSY);
    // The close after the refused detach must still work, which shows that the attempt left the
    // unit as it was.
    EXPECT_EQ(r.close(), 0);
}

TEST_F(CdDetach, AForcedDetachOfAnOpenUnitLeavesNothingBehind) {
    Rig r;
    ASSERT_EQ(r.open(0, S_IFBLK, FREAD), 0);
    // Nothing closes the unit before or after this, and r.cd points to a device that no longer
    // exists once it returns.
    EXPECT_EQ(r.a.detach(DETACH_FORCE), 0);
    EXPECT_EQ(TargetAdapter::find("cd0"), nullptr);
    // The unit is gone: its device numbers find nothing.
    EXPECT_EQ(cdopen(cd_dev(RAW_PART, true), FREAD, S_IFCHR, curlwp), ENXIO);
}

}  // namespace

namespace {

// ---- The peer names every command block the driver sends for a request,
// and the name must be the command the request means, case aside.  It
// names 0x42 by the disk command set, so READ SUB-CHANNEL is not asked.
TEST_F(CdIoctl, ThePeerDecoderNamesTheCommandEachRequestMeans) {
    // Without the outside decoder the test fails rather than passing with nothing checked.
    ASSERT_TRUE(scsi_test::peer_cdb_decoder_present())
        << "sg_decode_sense (sg3-utils, tools/setup.sh) is needed for this check";
    Rig r(Keys{{"audio-tracks", "2"}});
    ASSERT_EQ(r.open(), 0);
    std::vector<uint8_t> buf(4 * kBlock);
    struct cd_toc_header th;
    struct cd_toc_entries_req_inline te {};
    // Playback needs audio, and track 1 is data. The block request starts at 128, where track 2
    // begins, and plays 75 blocks, one second. The MSF request starts at 0:04:00, frame 300, which
    // is block 150 and also inside track 2.
    struct cd_play_track pt = {2, 1, 3, 1};
    struct cd_play_blocks pb = {128, 75};
    struct cd_play_msf pm = {0, 4, 0, 0, 5, 0};
    struct cd_volume vol {};
    int ms = 0, lock = 1, unlock = 0;
    struct Row {
        const char* request;
        std::function<int()> run;
        const char* command;  // the peer's name for it
    };
    // The rows run in order on one open drive, and some build on earlier ones: pause and resume
    // follow a play, set volume writes back what get volume read, start undoes stop, and unlock
    // undoes lock. Keep such pairs in this order when adding rows.
    const Row rows[] = {
        {"raw read", [&] { return cd_io(cd_dev(RAW_PART, true), true, 4, buf.data(), 2 * kBlock).error; }, "Read(10)"},
        {"TOC header", [&] { return r.ioctl(CDCTL_READ_TOC_HEADER, &th); }, "Read toc/pma/atip"},
        {"TOC entries",
         [&] {
             te.req.address_format = CD_LBA_FORMAT;
             te.req.starting_track = 1;
             te.req.data_len = 8 * 4;
             return r.ioctl(CDCTL_READ_TOC_ENTRIES_INLINE, &te);
         },
         "Read toc/pma/atip"},
        {"multisession address", [&] { return r.ioctl(CDCTL_READ_MS_ADDR, &ms); }, "Read toc/pma/atip"},
        {"play tracks", [&] { return r.ioctl(CDCTL_PLAY_TRACKS, &pt); }, "Play audio msf"},
        {"play blocks", [&] { return r.ioctl(CDCTL_PLAY_BLOCKS, &pb); }, "Play audio(10)"},
        {"play MSF", [&] { return r.ioctl(CDCTL_PLAY_MSF, &pm); }, "Play audio msf"},
        {"pause", [&] { return r.ioctl(CDCTL_PAUSE, nullptr); }, "Pause/resume"},
        {"resume", [&] { return r.ioctl(CDCTL_RESUME, nullptr); }, "Pause/resume"},
        {"get volume", [&] { return r.ioctl(CDCTL_GET_VOLUME, &vol); }, "Mode sense(10)"},
        {"set volume", [&] { return r.ioctl(CDCTL_SET_VOLUME, &vol); }, "Mode select(10)"},
        {"stop", [&] { return r.ioctl(CDCTL_STOP, nullptr); }, "Start stop unit"},
        {"start", [&] { return r.ioctl(CDCTL_START, nullptr); }, "Start stop unit"},
        {"lock", [&] { return r.ioctl(DKCTL_LOCK, &lock); }, "Prevent allow medium removal"},
        {"unlock", [&] { return r.ioctl(DKCTL_LOCK, &unlock); }, "Prevent allow medium removal"},
    };
    for (const Row& row : rows) {
        r.a.requests.clear();
        EXPECT_EQ(row.run(), 0) << row.request;
        bool named = false;
        // A request may send other commands besides the one it is named for, so one match is
        // enough, but the decoder has to know each of them. Searching for "nknown" catches the
        // word with either a capital or a small letter.
        for (const auto& q : r.a.requests) {
            const std::string name = scsi_test::peer_cdb_name(q.cdb);
            EXPECT_EQ(name.find("nknown"), std::string::npos) << row.request << ": " << name;
            named = named || strcasecmp(name.c_str(), row.command) == 0;
        }
        EXPECT_TRUE(named) << row.request << ": no " << row.command << " among " << r.a.requests.size()
                           << " commands";
    }
    EXPECT_EQ(r.close(), 0);
}

}  // namespace

