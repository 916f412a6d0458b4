// Units of the target core on the board: --disk text, the IDE controller,
// the packet protocol through the I/O ports and the image file on the host.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dev/ide/tests/ide_board_fixture.h"

namespace emu {
namespace {

using Bytes = std::vector<uint8_t>;

class ScsiBoardTest : public IdeBoardFixture {
protected:
    static constexpr uint16_t kCmd = 0x1f0;
    void settle(uint64_t us = 2000) {
        clock.advance(Clock::us_to_cycles(us));
        clock.run_due();
    }
    // One PACKET command to drive 0 of the primary channel by PIO; returns
    // the status at completion (0xff: the drive never completed).
    uint8_t packet(const Bytes& cdb, const Bytes& out, Bytes* in = nullptr) {
        // Register 6 picks drive 0, register 1 clears the features so that the data goes by PIO,
        // and registers 4 and 5 offer 0xfffe bytes as the most for one data block. The command
        // goes to register 7 last, as writing it starts the drive.
        out8(kCmd + 6, 0xa0);
        out8(kCmd + 1, 0);
        out8(kCmd + 4, 0xfe);
        out8(kCmd + 5, 0xff);
        out8(kCmd + 7, 0xa0);
        settle();
        // The drive must ask for the command block with DRQ before it is sent. The block is filled
        // with zeros to 12 bytes, so a six-byte command also goes out as six 16-bit words, low
        // byte first.
        if ((in8(kCmd + 7) & 0x08) == 0) return 0xff;
        Bytes c(cdb);
        c.resize(12, 0);
        for (size_t i = 0; i < 12; i += 2) EXPECT_TRUE(board.write(Dc21285::kIoBase + kCmd, 2, c[i] | c[i + 1] << 8));
        size_t sent = 0;
        // A round is either one data block or the completion: DRQ clear ends the command, DRQ set
        // means n more bytes in the direction that register 2 tells. An odd n is rounded up to
        // whole words, so 35 bytes would put 36 into in. The guard turns a drive that keeps asking
        // into 0xff.
        for (int guard = 0; guard < 100; ++guard) {
            settle();
            const uint8_t st = in8(kCmd + 7);
            if (st & 0x80) return 0xff;  // still busy: no completion
            if ((st & 0x08) == 0) return st;
            const unsigned n = in8(kCmd + 4) | in8(kCmd + 5) << 8;
            const bool to_host = in8(kCmd + 2) & 0x02;
            for (unsigned i = 0; i < n; i += 2) {
                if (to_host) {
                    uint32_t v = 0;
                    EXPECT_TRUE(board.read(Dc21285::kIoBase + kCmd, 2, v, Access::Read));
                    if (in) {
                        in->push_back(uint8_t(v));
                        in->push_back(uint8_t(v >> 8));
                    }
                } else {
                    // Past the end of out the drive gets zeros, so a block it asks for is filled
                    // to its last word.
                    const uint8_t lo = sent < out.size() ? out[sent] : 0, hi = sent + 1 < out.size() ? out[sent + 1] : 0;
                    EXPECT_TRUE(board.write(Dc21285::kIoBase + kCmd, 2, lo | hi << 8));
                    sent += 2;
                }
            }
        }
        return 0xff;
    }
    Bytes file(size_t k) {
        std::ifstream f(paths[k], std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), {});
    }
};

TEST_F(ScsiBoardTest, APacketTapeWritesItsImageFileAndTheToolListsIt) {
    disk(0, ",type=tape");
    std::string err;
    ASSERT_TRUE(ide("m5229", err)) << err;
    Bytes rec(300);
    for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<uint8_t>(i ^ 0x5a);
    // The first command carries its length in bytes 2 to 4: 0x00012c is 300. The second writes one
    // filemark. In the image the record is a four-byte length, low byte first, and its data; a
    // length of zero is the filemark. That makes 4 + 300 + 4 = 308 bytes.
    EXPECT_EQ(packet({0x0a, 0, 0, 0x01, 0x2c, 0}, rec) & 0x01, 0);
    EXPECT_EQ(packet({0x10, 0, 0, 0, 1, 0}, {}) & 0x01, 0);
    Bytes want = {0x2c, 0x01, 0, 0};
    want.insert(want.end(), rec.begin(), rec.end());
    want.insert(want.end(), {0, 0, 0, 0});
    EXPECT_EQ(file(0), want);
    const std::string listing = paths[0] + ".txt";
    ASSERT_EQ(std::system(("python3 " SORVIK_SOURCE_DIR "/tools/tape-image.py list " + paths[0] + " > " + listing).c_str()),
              0);
    std::ifstream l(listing);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(l), {}), "0 record 300\n1 filemark\nrecords 1, filemarks 1, bytes 300\n");
    std::remove(listing.c_str());
}

TEST_F(ScsiBoardTest, AReadOnlyTapeRefusesWritesAndKeepsItsFile) {
    disk(0, ",type=tape,ro");
    std::string err;
    ASSERT_TRUE(ide("m5229", err)) << err;
    EXPECT_EQ(packet({0x0a, 0, 0, 0, 10, 0}, Bytes(10, 1)) & 0x01, 0x01);
    // After an error the high four bits of register 1 hold the sense key, so no REQUEST SENSE is
    // needed to see it.
    EXPECT_EQ(in8(kCmd + 1) >> 4, 0x7) << "data protect";
    EXPECT_TRUE(file(0).empty());
}

TEST_F(ScsiBoardTest, APacketDiskPowerCutKeepsEveryWriteBeforeTheLastFlush) {
    disk(64, ",type=disk,volatile-cache,stop-after-writes=3");
    std::string err;
    ASSERT_TRUE(ide("m5229", err)) << err;
    // The flush does not count as a write, so the writes to blocks 4, 5 and 6 are numbers 1, 2 and
    // 3, and the last of them brings the cut.
    EXPECT_EQ(packet({0x2a, 0, 0, 0, 0, 4, 0, 0, 1, 0}, Bytes(512, 0x11)) & 0x01, 0);
    EXPECT_EQ(packet({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}) & 0x01, 0);
    EXPECT_EQ(packet({0x2a, 0, 0, 0, 0, 5, 0, 0, 1, 0}, Bytes(512, 0x22)) & 0x01, 0);
    EXPECT_EQ(file(0)[5 * 512], 0) << "cached";
    EXPECT_FALSE(board.power_cut_seen());
    EXPECT_EQ(packet({0x2a, 0, 0, 0, 0, 6, 0, 0, 1, 0}, Bytes(512, 0x33)), 0xff) << "the drive goes dead";
    ASSERT_TRUE(board.power_cut_seen());
    EXPECT_NE(board.power_cut_reason().find("power cut at write command 3"), std::string::npos) << board.power_cut_reason();
    const Bytes img = file(0);
    EXPECT_EQ(img[4 * 512], 0x11) << "flushed before the cut";
    EXPECT_EQ(img[6 * 512], 0) << "the cutting write is not done";
}

TEST_F(ScsiBoardTest, TheCdRomAnswersItsIdentityAndTableOfContents) {
    disk(40 * 4, ",type=cd,sessions=20");
    std::string err;
    ASSERT_TRUE(ide("m5229", err)) << err;
    Bytes inq;
    EXPECT_EQ(packet({0x12, 0, 0, 0, 36, 0}, {}, &inq) & 0x01, 0);
    ASSERT_EQ(inq.size(), 36u);
    EXPECT_EQ(std::string(inq.begin() + 8, inq.begin() + 36), "SORVIK  EMULATED CD-ROM 1.0 ");
    Bytes toc;
    // The 0x40 in the last byte asks for the session form of the table: byte 3 is the number of
    // the last session, bytes 8 to 11 are its start, high byte first, so 20 shows in byte 11.
    EXPECT_EQ(packet({0x43, 0, 0, 0, 0, 0, 0, 0, 12, 0x40}, {}, &toc) & 0x01, 0);
    ASSERT_EQ(toc.size(), 12u);
    EXPECT_EQ(toc[3], 2) << "two sessions";
    EXPECT_EQ(toc[11], 20) << "the last one starts at 20";
    EXPECT_EQ(packet({0x2a, 0, 0, 0, 0, 0, 0, 0, 1, 0}, Bytes(2048, 1)) & 0x01, 0x01) << "no writes to a CD-ROM";
}

// cmd-log= reaches the unit: a line per packet, the block whole.
TEST_F(ScsiBoardTest, TheCommandLogOfAPacketDriveListsEachBlock) {
    const std::string log = ::testing::TempDir() + "scsi_board_cmd.log";
    disk(8, ",type=cd,sense@cmd2=2/04/01:once,cmd-log=" + log);
    std::string err;
    ASSERT_TRUE(ide("m5229", err)) << err;
    EXPECT_EQ(packet({0x00, 0, 0, 0, 0, 0}, {}) & 0x01, 0);
    EXPECT_EQ(packet({0x00, 0, 0, 0, 0, 0}, {}) & 0x01, 0x01);
    EXPECT_EQ(in8(kCmd + 1) >> 4, 0x2) << "not ready, planted";
    std::ifstream f(log);
    std::string l1, l2;
    std::getline(f, l1);
    std::getline(f, l2);
    EXPECT_EQ(l1, "1 cdb 00 00 00 00 00 00 status 0x00");
    // The 51 characters reach through the sense key 02; the sense bytes after it are left open.
    EXPECT_EQ(l2.substr(0, 51), "2 cdb 00 00 00 00 00 00 status 0x02 sense 70 00 02 ") << l2;
    std::remove(log.c_str());
}

}  // namespace
}  // namespace emu
