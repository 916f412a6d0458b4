// The USB-to-IDE adapter and the SCSI-over-USB scanner at the level of
// transactions: the adapter's configuration request and its ATA register
// images (LBA and CHS reads and writes, IDENTIFY, refused blocks), the
// scanner's three-pipe command chain with its status byte.
#include <gtest/gtest.h>

#include <cstring>

#include "dev/scsi/options.h"
#include "dev/usb/usb_isd_ata.h"
#include "dev/usb/usb_usscanner.h"
#include "mem_medium.h"
#include "usb_transact.h"

namespace emu::usb {
namespace {


uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// A host's side of bulk pipes: toggles, reads until a short packet.
struct Pipes {
    Device* dev = nullptr;
    // The toggle starts at DATA0 and flips only on Ack, so a packet answered with Nak can be sent
    // again with the same toggle.
    bool out_toggle = false;
    Reply out(uint8_t ep, const Bytes& b) {
        const Reply r = out_packet(*dev, ep, out_toggle, b);
        if (r == Reply::Ack) out_toggle = !out_toggle;
        return r;
    }
    // Gathers packets of up to 64 bytes until len bytes are in or a shorter packet arrives; a Nak
    // just uses up one of the 4000 tries. Ack also comes back after a short transfer, so the size
    // of got tells how much arrived.
    Reply read(uint8_t ep, size_t len, Bytes& got) {
        got.clear();
        for (int i = 0; i < 4000 && got.size() < len; ++i) {
            Bytes p;
            const Reply r = in_packet(*dev, ep, p, nullptr, std::min<size_t>(64, len - got.size()));
            if (r == Reply::Nak) continue;
            if (r != Reply::Ack) return r;
            got.insert(got.end(), p.begin(), p.end());
            if (p.size() < 64) break;
        }
        return Reply::Ack;
    }
    void write(uint8_t ep, const Bytes& data) {
        // A failed ASSERT_EQ leaves only this helper; the calling test goes on.
        for (size_t i = 0; i < data.size(); i += 64)
            ASSERT_EQ(out(ep, Bytes(data.begin() + long(i), data.begin() + long(std::min(data.size(), i + 64)))),
                      Reply::Ack);
    }
};

// ---- isd-ata

constexpr size_t kDiskSectors = 4096;

class IsdAtaTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto m = std::make_unique<MemMedium>(kDiskSectors * 512, 13);
        // The raw pointer is taken before the move hands the medium over; the tests look at the
        // disk's bytes through it.
        disk = m.get();
        AtaDriveConfig cfg;
        cfg.lba48 = false;
        dev = IsdAta::create(clock, {}, std::move(m), cfg);
        dev->power(true);
        ASSERT_EQ(control(*dev, setup(0x00, 9, 1, 0, 0)).reply, Reply::Ack);
        pipes.dev = dev.get();
    }
    // An ATA register image in a Bulk-Only wrapper; the CSW status.
    Bytes block(uint8_t regsel, uint8_t count, uint8_t sec, uint8_t cyl_lo, uint8_t cyl_hi, uint8_t dh, uint8_t cmd,
                uint8_t sig1 = IsdAta::kSignature1) {
        // Sixteen bytes, the most a wrapper can hold, with the register values in bytes 7 (count)
        // to 12 (command). block(0xfc, 1, 9, 0, 0, 0x40, 0x30) thus puts 1 at byte 7, 9 at 8, 0x40
        // at 11 and 0x30 at 12.
        return {IsdAta::kSignature0, sig1, 0, regsel, 1, 0, 0, count, sec, cyl_lo, cyl_hi, dh, cmd, 0, 0, 0};
    }
    void cbw(const Bytes& cdb, uint32_t len, bool in) {
        Bytes w(31);
        // Signature, tag and length go little-endian into bytes 0 to 11. Raising the tag here
        // gives the command a value of its own, which csw() expects back; the first one is 8.
        const uint32_t v[3] = {0x43425355, ++tag, len};
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < 4; ++i) w[4 * k + i] = uint8_t(v[k] >> (8 * i));
        w[12] = in ? 0x80 : 0;
        w[14] = uint8_t(cdb.size());
        // The command starts at byte 15 of 31, so cdb may hold at most 16 bytes.
        std::copy(cdb.begin(), cdb.end(), w.begin() + 15);
        ASSERT_EQ(pipes.out(2, w), Reply::Ack);
    }
    // Yields the status byte of the 13-byte wrapper, or -1 when the transfer, size, signature or
    // tag is wrong. The tag must be that of the latest cbw(), so call it after the data stage and
    // before the next command.
    int csw() {
        Bytes b;
        if (pipes.read(1, 13, b) != Reply::Ack || b.size() != 13 || le32(&b[0]) != 0x53425355 || le32(&b[4]) != tag)
            return -1;
        return b[12];
    }

    Clock clock;
    std::unique_ptr<IsdAta> dev;
    MemMedium* disk = nullptr;
    Pipes pipes;
    uint32_t tag = 7;
};

TEST_F(IsdAtaTest, ConfigurationCarriesTheSignature) {
    const Result r = control(*dev, setup(0xc0, 2, 0, 2, 8));
    ASSERT_EQ(r.reply, Reply::Ack);
    ASSERT_EQ(r.in.size(), 8u);
    EXPECT_EQ(r.in[4], IsdAta::kSignature0);
    EXPECT_EQ(r.in[5], IsdAta::kSignature1);
}

TEST_F(IsdAtaTest, IdentifyAnswersTheDrivesBlock) {
    cbw(block(0x80, 0, 0, 0, 0, 0, 0xec), 512, true);
    Bytes got;
    ASSERT_EQ(pipes.read(1, 512, got), Reply::Ack);
    ASSERT_EQ(got.size(), 512u);
    // The model's first characters, high byte first in word 27.
    EXPECT_EQ(got[54 + 1], 'S');
    EXPECT_EQ(got[54], 'O');
    EXPECT_EQ(csw(), 0);
}

struct read_row {
    const char* what;
    uint8_t sec, cyl_lo, cyl_hi, dh;
    uint64_t lba;  // LBA rows: the address; CHS rows: computed from IDENTIFY's geometry
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const read_row& r, std::ostream* os) { *os << r.what; }
class IsdAtaRead : public IsdAtaTest, public ::testing::WithParamInterface<read_row> {};

TEST_P(IsdAtaRead, ReadSectorsAtTheAddress) {
    const read_row row = GetParam();
    uint64_t lba = row.lba;
    // Bit 0x40 of the device/head register selects LBA. Without it the expected address depends on
    // the drive's geometry, so IDENTIFY runs first, and its CSW is read before the next command
    // goes out.
    if ((row.dh & 0x40) == 0) {
        cbw(block(0x80, 0, 0, 0, 0, 0, 0xec), 512, true);
        Bytes id;
        ASSERT_EQ(pipes.read(1, 512, id), Reply::Ack);
        ASSERT_EQ(csw(), 0);
        // IDENTIFY words 3 and 6 hold the heads and the sectors per track.
        const unsigned heads = id[6] | id[7] << 8, spt = id[12] | id[13] << 8;
        ASSERT_GT(heads, 2u);
        // Sectors count from 1, hence the - 1. Cylinder 1, head 2, sector 3 on a geometry of 16
        // heads and 63 sectors would be (1 * 16 + 2) * 63 + 2 = 1136.
        lba = ((uint64_t(row.cyl_hi) << 8 | row.cyl_lo) * heads + (row.dh & 0x0f)) * spt + row.sec - 1;
    }
    cbw(block(0xfc, 2, row.sec, row.cyl_lo, row.cyl_hi, row.dh, 0x20), 1024, true);
    Bytes got;
    ASSERT_EQ(pipes.read(1, 1024, got), Reply::Ack);
    EXPECT_EQ(got, Bytes(disk->b.begin() + long(lba * 512), disk->b.begin() + long(lba * 512 + 1024)));
    EXPECT_EQ(csw(), 0);
}

// In the LBA row 0x21 in the sector register and 0x02 in cylinder low make 0x221. The CHS row's
// lba of 0 is overwritten by the test.
INSTANTIATE_TEST_SUITE_P(modes, IsdAtaRead,
                         ::testing::Values(read_row{"lba", 0x21, 0x02, 0, 0x40, 0x221},
                                           read_row{"chs", 3, 1, 0, 2, 0}),
                         [](const auto& i) { return std::string(i.param.what); });

TEST_F(IsdAtaTest, WriteSectorsReachTheDisk) {
    Bytes data(512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0x5a ^ i);
    cbw(block(0xfc, 1, 9, 0, 0, 0x40, 0x30), 512, false);
    pipes.write(2, data);
    EXPECT_EQ(csw(), 0);
    // LBA 9 covers bytes 4608 to 5119 of the medium.
    EXPECT_EQ(Bytes(disk->b.begin() + 9 * 512, disk->b.begin() + 10 * 512), data);
}

TEST_F(IsdAtaTest, RefusedBlocksFail) {
    // The wrappers here announce no data, so the CSW is read straight after each command.
    cbw(block(0xfc, 1, 0, 0, 0, 0x40, 0x20, 0x99), 0, true);  // another signature
    EXPECT_EQ(csw(), 1);
    // The registers spell LBA 0x0fffff, 1048575 on a disk of 4096 sectors.
    cbw(block(0xfc, 1, 0xff, 0xff, 0x0f, 0x40, 0x20), 0, true);  // past the disk
    EXPECT_EQ(csw(), 1);
    cbw(block(0x80, 0, 0, 0, 0, 0, 0xe7), 0, false);  // a command the adapter does not carry
    EXPECT_EQ(csw(), 1);
}

// ---- usscanner

class UsscannerTest : public ::testing::Test {
protected:
    void make(const UsscannerOptions& o) {
        auto m = std::make_unique<MemMedium>(0, 13);
        scsi::LunConfig cfg = scsi::lun_defaults(scsi::LunConfig::Type::Unknown);
        // The LUN gets the medium's address before the move below; moving a unique_ptr does not
        // move the object, so the pointer stays valid while the medium lives.
        auto lun = scsi::make_lun(cfg, m.get());
        dev = std::make_unique<Usscanner>(clock, o, DeviceFaults{}, std::move(m), std::move(lun));
        dev->power(true);
        ASSERT_EQ(control(*dev, setup(0x00, 9, 1, 0, 0)).reply, Reply::Ack);
        pipes.dev = dev.get();
    }
    // Polls the status pipe up to 100 times: -2 means that only Nak came, -1 that something other
    // than a one-byte Ack did.
    int status() {
        Bytes b;
        for (int i = 0; i < 100; ++i) {
            const Reply r = in_packet(*dev, 3, b, nullptr, 1);
            if (r == Reply::Ack && b.size() == 1) return b[0];
            if (r != Reply::Nak) return -1;
        }
        return -2;
    }
    Clock clock;
    std::unique_ptr<Usscanner> dev;
    Pipes pipes;
};

TEST_F(UsscannerTest, InquiryThenItsStatusByte) {
    make({});
    EXPECT_EQ(status(), -2) << "no status before a command";
    ASSERT_EQ(pipes.out(2, {0x12, 0, 0, 0, 36, 0}), Reply::Ack);
    Bytes got;
    ASSERT_EQ(pipes.read(1, 36, got), Reply::Ack);
    ASSERT_EQ(got.size(), 36u);
    // The low five bits are the peripheral device type; 3 is a processor device.
    EXPECT_EQ(got[0] & 0x1f, 0x03);
    EXPECT_EQ(status(), 0);
}

TEST_F(UsscannerTest, RefusedCommandSendsNoDataAndACheckCondition) {
    make({});
    ASSERT_EQ(pipes.out(2, {0x08, 0, 0, 0, 1, 0}), Reply::Ack);
    Bytes got{1};
    ASSERT_EQ(pipes.read(1, 512, got), Reply::Ack);
    EXPECT_TRUE(got.empty()) << "a packet of nothing ends the host's data stage";
    EXPECT_EQ(status(), 2);
    ASSERT_EQ(pipes.out(2, {0x03, 0, 0, 0, 32, 0}), Reply::Ack);
    ASSERT_EQ(pipes.read(1, 32, got), Reply::Ack);
    ASSERT_GE(got.size(), 14u);
    // Sense key 5 is an illegal request, and code 0x20 below an invalid operation code.
    EXPECT_EQ(got[2] & 0x0f, 0x05);
    EXPECT_EQ(got[12], 0x20);
    EXPECT_EQ(status(), 0);
}

TEST_F(UsscannerTest, PlantedStatusReplacesTheCommandsOwn) {
    UsscannerOptions o;
    // The key counts commands from 1, and the planted status holds for that command alone: the
    // three below answer 0, 2, 0.
    o.status_at[2] = 0x02;
    make(o);
    for (int want : {0, 2, 0}) {
        ASSERT_EQ(pipes.out(2, {0, 0, 0, 0, 0, 0}), Reply::Ack);
        EXPECT_EQ(status(), want);
    }
}

}  // namespace
}  // namespace emu::usb
