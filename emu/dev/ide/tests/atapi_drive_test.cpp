// The packet device model driven through its task file as a host adapter
// drives it: signature, identification, PACKET phases by PIO and DMA, the
// byte-count limit, sense, the options that make it misbehave, and a
// packet device beside an ATA disk on one channel.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board/block_store.h"
#include "dev/context.h"
#include "dev/ide/atapi_drive.h"
#include "dev/ide/ide_channel.h"
#include "dev/ide/ide_m5229.h"

namespace emu {
namespace {

// These tests act as the host side of a packet device: they write its task file, send a command
// packet, let simulated time pass and check status, interrupt reason, error and data. Most go
// through AtapiTest, where make() builds a drive over an ImageDisk and packet() runs one command
// from task file to completion. FakeHost stands in for the channel and records interrupts and DMA
// traffic. The drive's delayed work happens only when settle() moves the shared clock, so each
// step must settle before its result is read. Later tests use a writable tape image, a real
// controller with two drives, and the --disk option parser.
class ImageDisk : public BlockBacking {
public:
    explicit ImageDisk(size_t blocks) : data(blocks * AtapiDrive::kBlock) {
        // 2048 * 3 is a multiple of 256, so i * 3 alone would make all blocks alike. The block
        // number times 13 tells neighbours apart: block 5 starts with 65 and block 6 with 78, so a
        // read from the wrong block shows up.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i / 2048 * 13 + i * 3);
    }
    uint64_t size() const override { return data.size(); }
    bool read(uint64_t off, void* buf, size_t n) override {
        // A range that runs past the image fails as a whole and leaves buf untouched; there are no
        // partial reads.
        if (off + n > data.size()) return false;
        std::memcpy(buf, data.data() + off, n);
        return true;
    }
    // Every write fails, so tests that store data on the medium need another backing, such as
    // GrowingDisk.
    bool write(uint64_t, const void*, size_t) override { return false; }
    std::vector<uint8_t> data;
};

// The channel side: interrupt edges and a bus-master engine over host memory.
struct FakeHost : AtaDriveHost {
    // The answer to dma_running(). A test sets it before calling dma_started(), and it stays set
    // until a test clears it.
    bool engine = false;
    std::vector<uint8_t> mem = std::vector<uint8_t>(65536);
    // Total over all moves since the fixture was built; make() does not clear it.
    size_t moved = 0;
    bool irq_seen = false;
    AtapiDrive* drive = nullptr;
    // Latches, so a test can still see that an interrupt came after the drive has dropped it. The
    // null check covers calls made before a drive is attached.
    void drive_irq_changed() override { irq_seen |= drive && drive->irq_pending(); }
    bool dma_running() override { return engine; }
    // Each move starts at the beginning of mem, so a second move overwrites the first. Lengths
    // above 65536 are cut, and r.moved reports what was really copied.
    DmaResult dma_move(bool to_memory, uint8_t* buf, size_t len) override {
        DmaResult r;
        r.moved = std::min(len, mem.size());
        if (to_memory) std::memcpy(mem.data(), buf, r.moved);
        else std::memcpy(buf, mem.data(), r.moved);
        moved += r.moved;
        return r;
    }
};

using Cdb = std::vector<uint8_t>;

// The block address goes high byte first into bytes 2 to 5 and the count into bytes 7 and 8. Block
// 8999 is 0x2327, so bytes 4 and 5 become 0x23 and 0x27.
Cdb read10(uint32_t lba, uint16_t n) {
    return {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, uint8_t(n >> 8),
            uint8_t(n), 0, 0, 0};
}
Cdb request_sense(uint8_t alloc) { return {0x03, 0, 0, 0, alloc, 0, 0, 0, 0, 0, 0, 0}; }
// The length is 24 bits, high byte first, in bytes 6 to 8: 65537 becomes 01 00 01. The buffer
// offset in bytes 3 to 5 stays zero, so transfers start at the front of the buffer.
Cdb buffer_cmd(uint8_t op, uint32_t len, uint8_t mode = 2) {
    return {op, mode, 0, 0, 0, 0, uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len), 0, 0, 0};
}

class AtapiTest : public ::testing::Test {
protected:
    // Replaces disk and drive, so a test can call it once per case. The clock and host carry on,
    // and with them host.engine, host.moved and host.irq_seen. The final settle() lets the new
    // drive finish its reset before the test touches it.
    void make(const AtapiDriveConfig& cfg = {}, size_t blocks = 64) {
        disk = std::make_unique<ImageDisk>(blocks);
        drive = std::make_unique<AtapiDrive>(clock, *disk, cfg);
        host.drive = drive.get();
        drive->set_host(&host);
        settle();
    }
    // Advancing the clock only moves time; run_due() is what carries out the work that has fallen
    // due.
    void settle(uint64_t us = 5000) {
        clock.advance(Clock::us_to_cycles(us));
        clock.run_due();
    }
    uint8_t reg(unsigned off) { return drive->read_reg(off, false); }
    // The same two registers hold the host's limit before the command, the size of the burst
    // during a data phase, and the signature after a reset.
    unsigned byte_count() { return reg(4) | reg(5) << 8; }
    // Bit 0 means command rather than data, bit 1 means towards the host. So 1 asks for the
    // packet, 2 is data in, 0 is data out and 3 is completion.
    unsigned reason() { return reg(2) & 3; }

    struct Result {
        std::vector<uint8_t> in;           // what the PIO bursts brought
        std::vector<unsigned> bursts;      // each burst's byte count
        uint8_t status = 0, error = 0;
    };
    // One PACKET command by PIO; `out` is what the host has for a data-out
    // phase (it pads with zero words when asked for more).
    Result packet(const Cdb& cdb, uint16_t limit, const std::vector<uint8_t>& out = {}, bool dma = false) {
        Result r;
        // Bit 0 of the features register asks for the data phase by DMA. Features and limit must
        // be in place before the command byte, which starts the drive.
        drive->write_reg(1, dma ? 1 : 0);
        drive->write_reg(4, uint8_t(limit));
        drive->write_reg(5, uint8_t(limit >> 8));
        drive->write_command(0xa0);
        settle();
        EXPECT_EQ(reason(), 1u) << "command/data set, input/output clear: the packet is wanted";
        EXPECT_TRUE(drive->status() & AtapiDrive::kDrq);
        // Packet bytes go out in pairs with the earlier byte in the low half, so a READ (10)
        // starts with the word 0x0028.
        for (size_t i = 0; i < 12; i += 2) drive->write_data(2, uint32_t(cdb[i] | cdb[i + 1] << 8));
        if (dma) {
            // The drive must first take the packet and reach its data phase. The engine flag is
            // then set ahead of dma_started(), so that dma_running() already answers true when the
            // drive asks.
            settle();
            host.engine = true;
            drive->dma_started();
        }
        size_t sent = 0;
        // The bound keeps a drive that never drops DRQ from hanging the test; the completion check
        // below would then report it.
        for (int guard = 0; guard < 1000; ++guard) {
            settle();
            if ((drive->status() & AtapiDrive::kDrq) == 0) break;
            // Read once per burst, before any data moves, because the register belongs to the
            // burst now on offer.
            const unsigned n = byte_count();
            r.bursts.push_back(n);
            if (reason() == 2) {
                // Data moves in whole words, so an odd count would add one pad byte to r.in.
                for (unsigned i = 0; i < n; i += 2) {
                    const uint32_t w = drive->read_data(2);
                    r.in.push_back(uint8_t(w));
                    r.in.push_back(uint8_t(w >> 8));
                }
            } else {
                EXPECT_EQ(reason(), 0u);
                // sent keeps growing past the end of out, and the missing bytes go out as zeros.
                // With 100 bytes to send and a burst of 116, the last 16 are zero.
                for (unsigned i = 0; i < n; i += 2, sent += 2) {
                    const uint8_t lo = sent < out.size() ? out[sent] : 0, hi = sent + 1 < out.size() ? out[sent + 1] : 0;
                    drive->write_data(2, uint32_t(lo | hi << 8));
                }
            }
        }
        EXPECT_EQ(reason(), 3u) << "completion";
        // Neither status() nor the error register read takes the interrupt here, which is why the
        // DMA test can still find it pending after packet() returns.
        r.status = drive->status();
        r.error = reg(1);
        return r;
    }

    // Members are destroyed in reverse order, so the drive goes first, while the disk, host and
    // clock it was given still exist.
    Clock clock;
    FakeHost host;
    std::unique_ptr<ImageDisk> disk;
    std::unique_ptr<AtapiDrive> drive;
};

TEST_F(AtapiTest, ResetLeavesThePacketSignatureAndIdentifyDeviceAbortsWithIt) {
    make();
    EXPECT_EQ(reg(2), 1);
    EXPECT_EQ(reg(3), 1);
    EXPECT_EQ(reg(4), 0x14);
    EXPECT_EQ(reg(5), 0xeb);
    EXPECT_EQ(drive->status() & AtapiDrive::kBsy, 0);
    // Spoils the low signature byte, so that finding 0x14 again after the abort proves the drive
    // wrote it anew.
    drive->write_reg(4, 0);
    drive->write_command(0xec);
    settle();
    EXPECT_EQ(drive->status() & (AtapiDrive::kErr | AtapiDrive::kDrq), AtapiDrive::kErr);
    // The whole register is compared: a refused ATA command sets ABRT alone, with no sense key in
    // the upper bits.
    EXPECT_EQ(reg(1), AtapiDrive::kAbrt);
    EXPECT_EQ(reg(4), 0x14);
    EXPECT_EQ(reg(5), 0xeb);
    EXPECT_TRUE(host.irq_seen);
}

// In word 0, bits 8 to 12 hold the device type (5 for CD-ROM, 1 for sequential), bit 7 marks a
// removable medium, and bits 5 and 6 say how the packet is requested. Dropping the interrupt turns
// 0x85a0 into 0x8580, since only bit 5 changes.
TEST_F(AtapiTest, IdentifyPacketDeviceWordZeroSaysKindAndPacketRequest) {
    struct Case {
        const char* what;
        AtapiDriveConfig::Kind kind;
        bool packet_irq;
        uint16_t word0;
    } cases[] = {
        {"CD-ROM asking for the packet by interrupt", AtapiDriveConfig::Kind::Cd, true, 0x85a0},
        {"CD-ROM raising DRQ alone", AtapiDriveConfig::Kind::Cd, false, 0x8580},
        {"sequential device", AtapiDriveConfig::Kind::Tape, true, 0x81a0},
    };
    for (const Case& c : cases) {
        AtapiDriveConfig cfg;
        cfg.kind = c.kind;
        cfg.packet_irq = c.packet_irq;
        make(cfg);
        drive->write_command(0xa1);
        settle();
        ASSERT_TRUE(drive->status() & AtapiDrive::kDrq) << c.what;
        uint16_t w[256];
        // All 256 words have to be read: the phase ends with the last one, and the DRQ check below
        // depends on that.
        for (uint16_t& x : w) x = static_cast<uint16_t>(drive->read_data(2));
        EXPECT_EQ(w[0], c.word0) << c.what;
        // The first character of each pair sits in the high byte, so "SO" reads as 0x534f.
        EXPECT_EQ(w[27], uint16_t('S' << 8 | 'O')) << "model in character order per word";
        EXPECT_EQ(drive->status() & AtapiDrive::kDrq, 0) << c.what;
    }
}

// Two blocks make 4096 bytes. A limit of 1000 splits them into four bursts of 1000 and one of 96,
// without regard to block borders. 3001 is rounded down to 3000, leaving 1096. A limit of zero
// lets everything through at once, and raw mode sends a whole 2352-byte block even when the limit
// is 2048.
TEST_F(AtapiTest, ReadsComeInBurstsWithinTheByteCountLimit) {
    struct Case {
        const char* what;
        uint16_t limit;
        bool raw;
        std::vector<unsigned> bursts;
    } cases[] = {
        {"one block per burst", 2048, false, {2048, 2048}},
        {"limit below a block", 1000, false, {1000, 1000, 1000, 1000, 96}},
        {"odd limit taken one lower", 3001, false, {3000, 1096}},
        {"no limit", 0, false, {4096}},
        {"raw blocks offered past the limit", 2048, true, {2352, 2352}},
    };
    for (const Case& c : cases) {
        AtapiDriveConfig cfg;
        cfg.raw = c.raw;
        make(cfg);
        Result r = packet(read10(5, 2), c.limit);
        EXPECT_EQ(r.bursts, c.bursts) << c.what;
        EXPECT_EQ(r.status & (AtapiDrive::kErr | AtapiDrive::kDrq), 0) << c.what;
        EXPECT_TRUE(r.status & AtapiDrive::kDsc) << c.what;
        // The expected bytes come straight from the image: blocks 5 and 6, offsets 10240 to 14335.
        std::vector<uint8_t> want(disk->data.begin() + 5 * 2048, disk->data.begin() + 7 * 2048);
        if (c.raw) {
            ASSERT_EQ(r.in.size(), 2u * 2352) << c.what;
            // In raw mode each 2352-byte block starts with its 2048 image bytes. The 304 bytes
            // after them are not checked.
            EXPECT_TRUE(std::equal(want.begin(), want.begin() + 2048, r.in.begin())) << c.what;
            EXPECT_TRUE(std::equal(want.begin() + 2048, want.end(), r.in.begin() + 2352)) << c.what;
        } else {
            EXPECT_EQ(r.in, want) << c.what;
        }
    }
}

TEST_F(AtapiTest, ErrorsSetCheckConditionAndRequestSenseTellsWhy) {
    // The image needs more than 8193 blocks. The last case asks for 0x2001 blocks from block 0,
    // which lies inside 9000, so it must fail for its length (0x24) and not for running past the
    // end (0x21).
    make({}, 9000);
    struct Case {
        const char* what;
        Cdb cdb;
        uint8_t error;  // sense key << 4 | ABRT for illegal requests
        uint8_t asc;
    } cases[] = {
        {"unknown operation", {0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0x54, 0x20},
        {"read past the end", read10(8999, 2), 0x54, 0x21},
        {"unknown mode page", {0x5a, 0, 0x05, 0, 0, 0, 0, 0, 64, 0, 0, 0}, 0x54, 0x24},
        {"buffer beyond its size", buffer_cmd(0x3c, 65537), 0x54, 0x24},
        {"a read longer than the model stages", {0xa8, 0, 0, 0, 0, 0, 0, 0, 0x20, 0x01, 0, 0}, 0x54, 0x24},
    };
    for (const Case& c : cases) {
        // 0xfffe is the largest even limit, so the limit never splits these short answers.
        Result r = packet(c.cdb, 0xfffe);
        EXPECT_TRUE(r.status & AtapiDrive::kErr) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
        // A command that fails its checks goes straight to completion without offering data.
        EXPECT_TRUE(r.in.empty()) << c.what;
        // The error register carries only the sense key; the additional code has to be fetched
        // with REQUEST SENSE before another command replaces it.
        Result s = packet(request_sense(18), 0xfffe);
        ASSERT_EQ(s.in.size(), 18u) << c.what;
        EXPECT_EQ(s.in[0], 0x70);
        EXPECT_EQ(s.in[2], c.error >> 4) << c.what;
        // Ten more bytes follow the first eight, which makes the 18 asked for.
        EXPECT_EQ(s.in[7], 10);
        EXPECT_EQ(s.in[12], c.asc) << c.what;
        EXPECT_EQ(s.status & AtapiDrive::kErr, 0);
        Result again = packet(request_sense(18), 0xfffe);
        EXPECT_EQ(again.in[2], 0) << "the sense was handed over once";
    }
}

TEST_F(AtapiTest, CapacityModeSenseAndReportKeyAnswer) {
    make({}, 300);
    Result cap = packet({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    // The answer names the last block, not the count: 300 blocks give 299, or 0x12b, followed by
    // the block size 0x800. Both are high byte first.
    EXPECT_EQ(cap.in, (std::vector<uint8_t>{0, 0, 0x01, 0x2b, 0, 0, 0x08, 0x00}));
    Result mode = packet({0x5a, 0, 0x2a, 0, 0, 0, 0, 0, 30, 0, 0, 0}, 0xfffe);
    ASSERT_EQ(mode.in.size(), 30u);
    // The mode header takes eight bytes, so the page starts at byte 8 with no block descriptor in
    // between.
    EXPECT_EQ(mode.in[8], 0x2a);
    Result key = packet({0xa4, 0, 0, 0, 0, 0, 0, 0, 8, 0x08, 0x08, 0}, 0xfffe);
    ASSERT_EQ(key.in.size(), 8u);
    // The length field does not count its own two bytes: 8 - 2 = 6.
    EXPECT_EQ(key.in[1], 6);
    EXPECT_EQ(key.in[4] >> 6, 1) << "type code: the drive's region is set";
    // A clear bit means playable, so 0xfe leaves only bit 0, region 1, open.
    EXPECT_EQ(key.in[5], 0xfe) << "region 1 playable";
    EXPECT_EQ(key.in[6], 1) << "RPC phase II";
    Result shortsense = packet(request_sense(8), 0xfffe);
    EXPECT_EQ(shortsense.in.size(), 8u) << "no more than the allocation length";
}

TEST_F(AtapiTest, DmaMovesTheWholeTransferThroughTheEngine) {
    make();
    Result r = packet(read10(3, 4), 0xfffe, {}, true);
    EXPECT_TRUE(r.bursts.empty()) << "no PIO burst";
    EXPECT_EQ(host.moved, 4u * 2048);
    // Each dma_move() starts at the front of host.mem, so this matches only if all 8192 bytes came
    // in a single move.
    EXPECT_TRUE(std::equal(disk->data.begin() + 3 * 2048, disk->data.begin() + 7 * 2048, host.mem.begin()));
    EXPECT_TRUE(drive->irq_pending());
}

// Once the packet is taken the interrupt reason says data, in the
// transfer's direction, while the device waits for the engine: a host that
// looks (its DMA wait ran out) must not be asked for the packet again.
TEST_F(AtapiTest, ADmaDataPhaseShowsTheDirectionNotThePacketRequest) {
    struct Case {
        const char* what;
        Cdb cdb;
        unsigned reason;
    } cases[] = {
        {"read", read10(3, 1), AtapiDrive::kIo},
        {"write", buffer_cmd(0x3b, 512), 0},
    };
    for (const Case& c : cases) {
        // The host outlives make(). Without this the second case would start with the engine still
        // running from the first, and the drive would have no reason to wait in its data phase.
        host.engine = false;
        make();
        drive->write_reg(1, 1);
        drive->write_reg(4, 0xfe);
        drive->write_reg(5, 0xff);
        drive->write_command(0xa0);
        settle();
        for (size_t i = 0; i < 12; i += 2) drive->write_data(2, uint32_t(c.cdb[i] | c.cdb[i + 1] << 8));
        settle();
        // The drive waits with DRQ set and BSY clear, the same status as when it wants the packet.
        // Only the interrupt reason tells the two apart.
        EXPECT_EQ(drive->status() & (AtapiDrive::kBsy | AtapiDrive::kDrq), AtapiDrive::kDrq) << c.what;
        EXPECT_EQ(reason(), c.reason) << c.what;
        host.engine = true;
        drive->dma_started();
        settle();
        EXPECT_EQ(reason(), 3u) << c.what << ": completion";
        EXPECT_EQ(drive->status() & (AtapiDrive::kErr | AtapiDrive::kDrq), 0) << c.what;
    }
}

// With ask_more at 16 the drive requests 116 bytes for a 100-byte write. packet() fills the
// surplus with zeros, and reading the buffer back shows how far the write reached: data up to byte
// 99, zeros to 115, then the buffer's initial 0xa5.
TEST_F(AtapiTest, AWriteAskingMoreKeepsTheHostsZeroPadding) {
    AtapiDriveConfig cfg;
    cfg.ask_more = 16;
    make(cfg);
    std::vector<uint8_t> data(100);
    // The values run from 0x40 to 0xa3, so no data byte can be mistaken for the zero padding or
    // the 0xa5 fill.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x40 + i);
    Result w = packet(buffer_cmd(0x3b, 100), 100, data);
    EXPECT_EQ(w.bursts, std::vector<unsigned>{116}) << "one burst, past the limit of what the host has";
    EXPECT_EQ(w.status & AtapiDrive::kErr, 0);
    Result back = packet(buffer_cmd(0x3c, 130), 0xfffe);
    ASSERT_EQ(back.in.size(), 130u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.in.begin()));
    for (size_t i = 100; i < 116; ++i) EXPECT_EQ(back.in[i], 0) << "surplus byte " << i;
    for (size_t i = 116; i < 130; ++i) EXPECT_EQ(back.in[i], 0xa5) << "untouched byte " << i;
}

// Feature 3 takes a transfer mode from the sector count register. The upper bits choose the kind
// and the low three the number: 0x0c is PIO 4, 0x22 multiword DMA 2 and 0x45 Ultra-DMA 5.
// refuse_pio4 turns down mode 4 alone, so 0x0b still passes.
TEST_F(AtapiTest, SetFeaturesTakesTheModesTheDeviceHas) {
    struct Case {
        const char* what;
        bool refuse_pio4;
        uint8_t mode;
        bool ok;
    } cases[] = {
        {"PIO 4", false, 0x0c, true},
        {"PIO 4 refused", true, 0x0c, false},
        {"PIO 3 while 4 is refused", true, 0x0b, true},
        {"multiword DMA 2", false, 0x22, true},
        {"Ultra-DMA 5 beyond the device", false, 0x45, false},
    };
    for (const Case& c : cases) {
        AtapiDriveConfig cfg;
        cfg.refuse_pio4 = c.refuse_pio4;
        make(cfg);
        drive->write_reg(1, 0x03);
        drive->write_reg(2, c.mode);
        drive->write_command(0xef);
        settle();
        EXPECT_EQ((drive->status() & AtapiDrive::kErr) == 0, c.ok) << c.what;
        EXPECT_EQ(reg(1), c.ok ? 0 : AtapiDrive::kAbrt) << c.what;
    }
}

// dsc=never keeps the slow-seek tape whose every wait for seek complete
// runs out; by default a tape shows it as other packet devices do.
TEST_F(AtapiTest, TheSequentialDeviceNeverShowsSeekComplete) {
    for (bool never : {true, false}) {
        AtapiDriveConfig cfg;
        cfg.kind = AtapiDriveConfig::Kind::Tape;
        cfg.dsc_never = never;
        make(cfg);
        // TEST UNIT READY has no data phase, so the status seen is purely that of completion.
        Result r = packet({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0);
        EXPECT_EQ(r.status & (AtapiDrive::kDsc | AtapiDrive::kErr), never ? 0 : AtapiDrive::kDsc) << never;
        EXPECT_TRUE(r.status & AtapiDrive::kDrdy);
    }
}

TEST_F(AtapiTest, DeviceResetEndsADataPhase) {
    make();
    drive->write_reg(4, 0);
    // Eight in the high byte makes a limit of 2048, so the four-block read stops at its first
    // burst with DRQ up, and the reset arrives in the middle of a transfer.
    drive->write_reg(5, 8);
    drive->write_command(0xa0);
    settle();
    Cdb c = read10(0, 4);
    for (size_t i = 0; i < 12; i += 2) drive->write_data(2, uint32_t(c[i] | c[i + 1] << 8));
    settle();
    ASSERT_TRUE(drive->status() & AtapiDrive::kDrq);
    drive->write_command(0x08);
    // Checked before settle(): BSY must rise with the command itself, not after a delay.
    EXPECT_TRUE(drive->status() & AtapiDrive::kBsy);
    settle();
    // The entire status is zero after this reset, DRDY included, and the device still accepts the
    // next PACKET command.
    EXPECT_EQ(drive->status(), 0);
    EXPECT_EQ(reg(4), 0x14);
    EXPECT_EQ(reg(5), 0xeb);
    // Only the requested reset is counted, not the start-up in make().
    EXPECT_EQ(drive->resets(), 1u);
    Result r = packet(read10(1, 1), 2048);
    EXPECT_EQ(r.bursts, std::vector<unsigned>{2048}) << "the next command runs as usual";
}

TEST_F(AtapiTest, EjectIsRefusedWhilePreventedAndLeavesNoMedium) {
    make();
    const Cdb prevent = {0x1e, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    const Cdb allow = {0x1e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const Cdb eject = {0x1b, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};
    const Cdb tur = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(packet(prevent, 0).status & AtapiDrive::kErr, 0);
    // The refusal is an illegal request (key 5 with ABRT), and the medium stays in.
    EXPECT_EQ(packet(eject, 0).error, 0x54);
    EXPECT_TRUE(drive->medium_present());
    EXPECT_EQ(packet(allow, 0).status & AtapiDrive::kErr, 0);
    EXPECT_EQ(packet(eject, 0).status & AtapiDrive::kErr, 0);
    EXPECT_FALSE(drive->medium_present());
    // Key 2 shifted into the upper half gives 0x20, here without ABRT. The code 0x3a fetched next
    // says that no medium is present.
    EXPECT_EQ(packet(tur, 0).error, 0x20) << "not ready";
    EXPECT_EQ(packet(request_sense(18), 0xfffe).in[12], 0x3a);
}

// A backing that grows and shrinks, as a tape image on the host does.
class GrowingDisk : public BlockBacking {
public:
    uint64_t size() const override { return data.size(); }
    bool read(uint64_t off, void* buf, size_t n) override {
        if (off + n > data.size()) return false;
        std::memcpy(buf, data.data() + off, n);
        return true;
    }
    bool write(uint64_t off, const void* buf, size_t n) override {
        // A write never extends the image; the caller has to resize() first.
        if (off + n > data.size()) return false;
        std::memcpy(data.data() + off, buf, n);
        return true;
    }
    // Growing fills the new space with zeros, and shrinking drops the tail.
    bool resize(uint64_t n) override {
        data.resize(n);
        return true;
    }
    std::vector<uint8_t> data;
};

// The unit behind the packet transport: a tape writes its image, a read
// that meets a file mark hands its data over before the error, and BUSY
// (which a packet device cannot report) reaches the host as an aborted
// command it may retry.
TEST_F(AtapiTest, APacketTapeWritesItsImageAndReportsMarksAfterTheData) {
    AtapiDriveConfig cfg;
    cfg.kind = AtapiDriveConfig::Kind::Tape;
    GrowingDisk tape;
    // Built by hand because make() always puts an ImageDisk underneath, and that refuses writes.
    auto d = std::make_unique<AtapiDrive>(clock, tape, cfg);
    drive = std::move(d);
    host.drive = drive.get();
    drive->set_host(&host);
    settle();
    std::vector<uint8_t> rec(300);
    for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<uint8_t>(i * 5);
    // The length sits in bytes 2 to 4, high byte first: 0x00012c is 300.
    const Cdb write = {0x0a, 0, 0, 0x01, 0x2c, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(packet(write, 0xfffe, rec).status & AtapiDrive::kErr, 0);
    EXPECT_EQ(packet({0x10, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, 0).status & AtapiDrive::kErr, 0);  // a file mark
    // 308 bytes in all: four ahead of the record, whose low two give the length 300 low byte
    // first, then the data from offset 4, and four more at the end.
    ASSERT_EQ(tape.data.size(), 4u + 300 + 4);
    EXPECT_EQ(tape.data[0] | tape.data[1] << 8, 300);
    EXPECT_TRUE(std::equal(rec.begin(), rec.end(), tape.data.begin() + 4));
    EXPECT_EQ(packet({0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0).status & AtapiDrive::kErr, 0);  // rewind
    // A request shorter than the record: its first bytes, then incorrect
    // length in the error register (bit 0).
    Result shorter = packet({0x08, 0, 0, 0, 200, 0, 0, 0, 0, 0, 0, 0}, 0xfffe);
    EXPECT_EQ(shorter.in, std::vector<uint8_t>(rec.begin(), rec.begin() + 200));
    EXPECT_TRUE(shorter.status & AtapiDrive::kErr);
    EXPECT_EQ(shorter.error, 0x01);
    // Rewinds so that the next read starts at the record again, wherever the short read left the
    // tape.
    EXPECT_EQ(packet({0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0).status & AtapiDrive::kErr, 0);
    const Cdb read = {0x08, 0, 0, 0x01, 0x2c, 0, 0, 0, 0, 0, 0, 0};
    Result r = packet(read, 0xfffe);
    EXPECT_EQ(r.in, rec);
    // The record is used up, so this read meets the mark at once and has no data to hand over.
    r = packet(read, 0xfffe);
    EXPECT_TRUE(r.status & AtapiDrive::kErr) << "the file mark";
    EXPECT_TRUE(r.in.empty());
    Result s = packet(request_sense(18), 0xfffe);
    ASSERT_EQ(s.in.size(), 18u);
    // The mark is a flag in bit 7 beside a sense key of zero, so checking the key alone would miss
    // it.
    EXPECT_EQ(s.in[2], 0x80) << "file mark, no sense";
    EXPECT_EQ(s.in[13], 0x01);
}

TEST_F(AtapiTest, BusyReachesThePacketHostAsAnAbortedCommand) {
    AtapiDriveConfig cfg;
    // The unit is derived from cfg first, so it keeps the usual settings, and goes back into
    // cfg.lun with the fault added.
    scsi::LunConfig lun = atapi_lun_config(cfg);
    scsi::Fault f;
    f.kind = scsi::Fault::Kind::Busy;
    f.at = 1;
    lun.faults.push_back(f);
    cfg.lun = lun;
    make(cfg);
    Result r = packet({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0);
    EXPECT_TRUE(r.status & AtapiDrive::kErr);
    // Key 0x0b in the upper half and ABRT (4) in the lower make 0xb4.
    EXPECT_EQ(r.error, 0xb4) << "aborted command, ABRT";
    Result s = packet(request_sense(18), 0xfffe);
    EXPECT_EQ(s.in[2], 0x0b);
    EXPECT_EQ(packet({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0).status & AtapiDrive::kErr, 0) << "the retry goes through";
}

// IDENTIFY PACKET gives the modes and cycle times of the drive's own
// fastest PIO mode: word 51 modes 0-2, word 64 modes 3 and 4, words 67
// and 68 the cycles without and with IORDY.
TEST_F(AtapiTest, IdentifyGivesTheDrivesOwnPioModes) {
    const struct {
        int pio;
        uint16_t w51, w64, w67, w68;
    } cases[] = {
        {0, 0x0000, 0, 600, 600}, {1, 0x0100, 0, 383, 383}, {2, 0x0200, 0, 240, 240},
        {3, 0x0200, 1, 240, 180}, {4, 0x0200, 3, 120, 120},
    };
    for (const auto& c : cases) {
        AtapiDriveConfig cfg;
        cfg.pio_max = c.pio;
        make(cfg);
        uint16_t w[256];
        drive->identify(w);
        EXPECT_EQ(w[53] & 0x0002, 0x0002) << "words 64-70 valid";
        EXPECT_EQ(w[51] & 0xff00, c.w51) << "pio=" << c.pio;
        // Bit 0 stands for mode 3 and bit 1 for mode 4, so a mode 4 drive shows 3. Word 51 stops
        // at 2 for both.
        EXPECT_EQ(w[64] & 0x00ff, c.w64) << "pio=" << c.pio;
        EXPECT_EQ(w[67], c.w67) << "pio=" << c.pio;
        EXPECT_EQ(w[68], c.w68) << "pio=" << c.pio;
    }
}

// A disk past 2^32 blocks takes 16-byte packets (word 0 says so), so that
// READ CAPACITY (16) and READ (16) reach it whole.
TEST_F(AtapiTest, ABigPacketDiskTakesSixteenBytePackets) {
    AtapiDriveConfig cfg;
    cfg.kind = AtapiDriveConfig::Kind::Disk;
    scsi::LunConfig lun = atapi_lun_config(cfg);
    // 2^32 + 16 blocks, more than a 32-bit block address can reach. The image beneath still has 64
    // blocks, which is enough because only the capacity is asked for.
    lun.blocks = 0x100000010ull;
    cfg.lun = lun;
    make(cfg);
    uint16_t w[256];
    drive->identify(w);
    EXPECT_EQ(w[0] & 0x1f03, 0x0001) << "direct access, 16-byte packets";
    EXPECT_EQ(drive->packet_length(), 16u);
    drive->write_reg(4, 0xfe);
    drive->write_reg(5, 0xff);
    drive->write_command(0xa0);
    settle();
    // The allocation length is in bytes 10 to 13, high byte first, so the 32 in byte 13 matches
    // the burst size below.
    const uint8_t rc16[16] = {0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
    // Eight words are sent here by hand, because packet() stops after six.
    for (size_t i = 0; i < 16; i += 2) drive->write_data(2, uint32_t(rc16[i] | rc16[i + 1] << 8));
    settle();
    ASSERT_TRUE(drive->status() & AtapiDrive::kDrq);
    ASSERT_EQ(byte_count(), 32u);
    std::vector<uint8_t> in;
    for (int i = 0; i < 16; ++i) {
        const uint32_t v = drive->read_data(2);
        in.push_back(uint8_t(v));
        in.push_back(uint8_t(v >> 8));
    }
    // The first eight bytes name the last block, one less than the count: 0x100000010 - 1.
    EXPECT_EQ(scsi::get_be(in.data(), 8), 0x10000000full);
}

// On a real channel: an ATA disk as drive 0 and the packet device as
// drive 1 answer their own signatures and commands.
TEST(AtapiChannel, APacketDeviceSharesTheCableWithAnAtaDisk) {
    Clock clock;
    PciBus pci;
    // All bus-master access fails, so the commands below must work by PIO alone.
    struct NoDma : DmaPort {
        bool dma_read(uint32_t, void*, size_t) override { return false; }
        bool dma_write(uint32_t, const void*, size_t) override { return false; }
    } dma;
    IoSpace io;
    IsaMemSpace mem;
    I8259Pair pic{clock};
    I8237Pair isa_dma;
    IsaPnp pnp;
    DeviceContext ctx{clock, pci, dma, io, mem, pic, isa_dma, pnp};
    IdeM5229 fn(ctx, IdeM5229::Options{});
    ASSERT_TRUE(pci.add(16, 0, &fn));
    ASSERT_TRUE(fn.attach_legacy());
    struct Zero : BlockBacking {
        uint64_t size() const override { return 1 << 20; }
        bool read(uint64_t, void* b, size_t n) override {
            std::memset(b, 0, n);
            return true;
        }
        bool write(uint64_t, const void*, size_t) override { return true; }
    };
    fn.add_drive(0, 0, std::make_unique<Zero>(), {});
    auto cdisk = std::make_unique<ImageDisk>(16);
    auto cd = std::make_unique<AtapiDrive>(clock, *cdisk, AtapiDriveConfig{});
    // The controller takes over both objects. The drive was built on the ImageDisk itself, which
    // stays where it is when its unique_ptr moves.
    fn.add_device(0, 1, std::move(cdisk), std::move(cd));
    fn.reset();
    // A PCI function answers port accesses only with I/O decoding enabled, so this must come
    // before the first io call.
    pci.config_write(0, 16, 0, 0x04, 2, pcicfg::kCmdIo);
    clock.advance(Clock::us_to_cycles(5000));
    clock.run_due();

    EXPECT_NE(fn.channel(0).drive(0), nullptr);
    // The ATA view of position 1 is null although a device sits there; callers must not take null
    // to mean an empty position.
    EXPECT_EQ(fn.channel(0).drive(1), nullptr) << "not an ATA disk";
    struct Case {
        uint8_t sdh;
        uint8_t cyl_lo, cyl_hi;
        bool identify_aborts;
    } cases[] = {{0xa0, 0x00, 0x00, false}, {0xb0, 0x14, 0xeb, true}};
    for (const Case& c : cases) {
        // Bit 4 of the drive/head register picks the drive: 0xa0 is drive 0 and 0xb0 drive 1. It
        // has to be written first, because the registers read next are those of the selected
        // drive.
        io.write(0x1f6, 1, c.sdh);
        EXPECT_EQ(io.read(0x1f4, 1), c.cyl_lo);
        EXPECT_EQ(io.read(0x1f5, 1), c.cyl_hi);
        io.write(0x1f7, 1, 0xec);
        clock.advance(Clock::us_to_cycles(5000));
        clock.run_due();
        // Reading status through the port also acknowledges the interrupt, so the pending check
        // must follow this line.
        EXPECT_EQ((io.read(0x1f7, 1) & 0x01) != 0, c.identify_aborts) << "drive/head 0x" << std::hex << int(c.sdh);
        EXPECT_EQ(fn.channel(0).irq_pending(), false) << "the status read took the interrupt";
        // Drains the 256 identify words, so the disk is not left in its data phase when the next
        // round selects the other drive.
        if (!c.identify_aborts)
            for (int i = 0; i < 256; ++i) (void)io.read(0x1f0, 2);
    }
}

// --disk's packet-device keys; the modes and identity come from the keys
// ATA disks share.
TEST(AtapiDiskSpec, TypeAndPacketDeviceKeys) {
    DiskSpec d;
    std::string err;
    ASSERT_TRUE(parse_disk_spec("cd.iso,type=cd", d, err)) << err;
    EXPECT_EQ(d.type, DiskSpec::Type::Cd);
    EXPECT_EQ(d.mode, DiskSpec::Mode::ReadOnly) << "a CD-ROM never writes its image";
    // Without a model key the drive's own default name stays.
    EXPECT_EQ(d.atapi_config().model, AtapiDriveConfig{}.model);

    // drq=ready clears packet_irq and udma=none becomes -1, while the multiword limit keeps its
    // default because no key names it.
    ASSERT_TRUE(parse_disk_spec("cd.iso,raw,type=cd,ask-more=16,refuse-pio4,drq=ready,udma=none,model=DRIVE X", d, err))
        << err;
    const AtapiDriveConfig c = d.atapi_config();
    EXPECT_EQ(c.kind, AtapiDriveConfig::Kind::Cd);
    EXPECT_TRUE(c.raw);
    EXPECT_EQ(c.ask_more, 16u);
    EXPECT_TRUE(c.refuse_pio4);
    EXPECT_FALSE(c.packet_irq);
    EXPECT_EQ(c.udma_max, -1);
    EXPECT_EQ(c.mwdma_max, AtapiDriveConfig{}.mwdma_max);
    EXPECT_EQ(c.model, "DRIVE X");

    ASSERT_TRUE(parse_disk_spec("t.img,type=tape", d, err)) << err;
    EXPECT_EQ(d.atapi_config().kind, AtapiDriveConfig::Kind::Tape);
    // The same d is used throughout, so this also shows that parsing starts afresh: neither the
    // tape type nor earlier settings survive into a plain image.
    ASSERT_TRUE(parse_disk_spec("a.img", d, err)) << err;
    EXPECT_EQ(d.type, DiskSpec::Type::Ata);
    EXPECT_EQ(d.mode, DiskSpec::Mode::ReadWrite);

    // ask-more took 16 above but is refused at 3, at 99999 and when empty. raw and refuse-pio4 are
    // bare flags and reject a value.
    for (const char* bad : {"x,type=floppy", "x,ask-more=3", "x,ask-more=99999", "x,ask-more=", "x,drq=sometimes",
                            "x,raw=1", "x,refuse-pio4=yes"})
        EXPECT_FALSE(parse_disk_spec(bad, d, err)) << bad;
}

}  // namespace
}  // namespace emu
