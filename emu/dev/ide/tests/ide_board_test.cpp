// The IDE controller as sorvik-emu builds it from --ide and --disk: which
// function sits where, and which image each drive position answers with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board/cats.h"
#include "board/options.h"
#include "board/registry.h"
#include "dev/ide/tests/ide_board_fixture.h"

namespace emu {
namespace {

// These tests build a whole board with an IDE controller and look at it from the CPU's side,
// through configuration space, I/O ports and RAM. The fixture's disk() must come before ide(),
// which creates the controller from the images collected so far, configures the board and lets the
// drives start. Each image gets its own size, so the capacity a position reports tells which image
// sits there. Other tests check controller keys, bus-master DMA, a warm reset and the command-line
// parser.
class IdeBoardTest : public IdeBoardFixture {};

TEST_F(IdeBoardTest, DisksTakeTheCablesInOrder) {
    disk(100);
    disk(200);
    disk(300);
    std::string err;
    ASSERT_TRUE(ide("m5229", err)) << err;
    // The vendor number is in the low half and the device number in the high half of register 0.
    EXPECT_EQ(cfg(16, 0, 0x00), 0x522910b9u);
    EXPECT_EQ(capacity(0x1f0, 0), 100);
    EXPECT_EQ(capacity(0x1f0, 1), 200);
    EXPECT_EQ(capacity(0x170, 0), 300);
    // -1 means the status port read 0xff: nothing answers at this position.
    EXPECT_EQ(capacity(0x170, 1), -1);
}

TEST_F(IdeBoardTest, ExplicitPlaceAndCollision) {
    disk(100, ",channel=1,drive=1");
    disk(200);
    std::string err;
    ASSERT_TRUE(ide("m5229,rev=0xc3,cable=40", err)) << err;
    EXPECT_EQ(cfg(16, 0, 0x08) & 0xff, 0xc3u);
    EXPECT_EQ(cfg(16, 0, 0x48) >> 16 & 0xff, 0x03u) << "0x4a: both channels 40-wire";
    EXPECT_EQ(capacity(0x170, 1), 100);
    // The default place follows the position in the list, not the first free slot. Disk 1 goes to
    // channel 0 drive 1 even though disk 0 has moved away and left drive 0 empty.
    EXPECT_EQ(capacity(0x1f0, 1), 200) << "disk 1's default place";
    EXPECT_EQ(capacity(0x1f0, 0), -1);
}

TEST_F(IdeBoardTest, TwoDisksOnOnePlaceAreRefused) {
    disk(100);
    // By default the second disk would be drive 1 of channel 0; the drive key alone moves it onto
    // the first disk's place.
    disk(100, ",drive=0");  // channel 0 by its place in the list
    std::string err;
    EXPECT_FALSE(ide("m5229", err));
    EXPECT_NE(err.find("channel 0 drive 0 is taken"), std::string::npos) << err;
}

TEST_F(IdeBoardTest, CypressSplitsTheChannelsOverTwoFunctions) {
    disk(100);
    // The channel has to be given, because the second disk would otherwise become drive 1 of the
    // first channel.
    disk(200, ",channel=1,drive=0");
    std::string err;
    ASSERT_TRUE(ide("cypress", err)) << err;
    // Shifting out the revision leaves the class code: function 0 is an ISA bridge, functions 1
    // and 2 are IDE controllers, one per channel.
    EXPECT_EQ(cfg(16, 0, 0x08) >> 8, 0x060100u);
    EXPECT_EQ(cfg(16, 1, 0x08) >> 8, 0x010180u);
    EXPECT_EQ(cfg(16, 2, 0x08) >> 8, 0x010180u);
    EXPECT_EQ(capacity(0x1f0, 0), 100);
    EXPECT_EQ(capacity(0x170, 0), 200);
}

TEST_F(IdeBoardTest, NoControllerLeavesDisksAlone) {
    disk(100);
    std::string err;
    ASSERT_TRUE(ide("none", err)) << err;
    // An absent function reads as all ones. Asking for no controller still counts as success, and
    // the image stays unattached.
    EXPECT_EQ(cfg(16, 0, 0x00), 0xffffffffu);
    EXPECT_FALSE(host.disks[0]->attached());
    EXPECT_EQ(in8(0x1f7), 0xff);
}

// Each controller's keys reach its configuration space.
TEST(IdeBoardKeys, ControllerKeysSetTheChipsRegisters) {
    const struct {
        const char* spec;
        unsigned fn, reg;
        uint32_t want;  // the byte at reg
    } cases[] = {
        {"m5229", 0, 0x08, 0xc4},
        {"m5229,rev=0xc3", 0, 0x08, 0xc3},
        {"m5229", 0, 0x4a, 0x00},
        {"m5229,cable=40", 0, 0x4a, 0x03},
        {"m5229,cable1=40", 0, 0x4a, 0x02},
        {"m5229,cable=40,cable0=80", 0, 0x4a, 0x02},
        {"m5229,progif=0x8f", 0, 0x09, 0x8f},
        {"opti,rev=0x12", 0, 0x08, 0x12},
        {"opti,secondary=off", 0, 0x40, 0x08},
        {"cypress,progif=0x8a", 2, 0x09, 0x8a},
    };
    for (const auto& c : cases) {
        Clock clock;
        CatsBoard board(clock, BoardConfig{});
        DeviceSpec s;
        HostBacking h;
        std::string err;
        ASSERT_TRUE(parse_device_spec(c.spec, s, err)) << c.spec;
        ASSERT_TRUE(create_ide(board, s, h, err)) << c.spec << ": " << err;
        uint32_t v = 0;
        ASSERT_TRUE(board.read(Dc21285::kConfig0Base + (16u << 11) + (c.fn << 8) + (c.reg & ~3u), 4, v, Access::Read));
        // The read covers the aligned four bytes, and the shift picks one out: register 0x4a is
        // read at 0x48 and moved down by 16 bits.
        EXPECT_EQ((v >> 8 * (c.reg & 3)) & 0xff, c.want) << c.spec;
    }
}

TEST_F(IdeBoardTest, BadControllerKeys) {
    for (const char* spec : {"m5229,colour=red", "m5229,cable=60", "m5229,cable1=2", "m5229,dev=40", "opti,speed=2",
                             "cypress,rev=1"}) {
        std::string err;
        CatsBoard b2(clock, BoardConfig{});
        DeviceSpec s;
        // The text itself must parse; it is create_ide() that knows each chip's keys and refuses
        // these, with a message.
        ASSERT_TRUE(parse_device_spec(spec, s, err));
        HostBacking h;
        EXPECT_FALSE(create_ide(b2, s, h, err)) << spec;
        EXPECT_FALSE(err.empty()) << spec;
    }
}

TEST_F(IdeBoardTest, DmaReachesRamThroughTheInboundWindow) {
    disk(64);
    std::string err;
    ASSERT_TRUE(ide("m5229", err)) << err;
    std::vector<uint8_t> sector(512);
    for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<uint8_t>(i ^ 0x5a);
    // Puts the pattern in sector 3 straight through the block store, so the guest's DMA read has
    // something known to fetch.
    ASSERT_EQ(host.disks[0]->write(3 * 512, sector.data(), 512), BlockStore::Status::Ok);
    // RAM at bus address 0x20000000; the table at 0x10000, the data at 0x20000.
    const uint32_t bus = 0x20000000, table = 0x10000, data = 0x20000;
    // One table entry: the buffer's bus address, then 512 bytes with bit 31 marking the last
    // entry. Both addresses are bus addresses, so the window base is added to the RAM offset.
    const uint32_t prd[2] = {bus + data, 512 | 0x80000000u};
    std::memcpy(board.ram() + table, prd, sizeof prd);
    // The low bits of the base address register are flags, not part of the port number.
    const uint16_t bm = static_cast<uint16_t>(cfg(16, 0, 0x20) & ~3u);
    ASSERT_NE(bm, 0);
    EXPECT_TRUE(board.write(Dc21285::kIoBase + bm + 4, 4, bus + table));
    // Sets the direction, towards memory, while the engine is stopped. The later 0x09 adds the
    // start bit once the drive has its command.
    out8(bm, 0x08);
    out8(0x1f2, 1);
    out8(0x1f3, 3);
    out8(0x1f4, 0);
    out8(0x1f5, 0);
    out8(0x1f6, 0xe0);
    out8(0x1f7, 0xc8);
    out8(bm, 0x09);
    clock.advance(Clock::us_to_cycles(200));
    clock.run_due();
    // Interrupt set, active and error clear: the table was used up exactly as the drive finished.
    EXPECT_EQ(in8(bm + 2), 0x04);
    EXPECT_EQ(in8(0x1f7), 0x50);
    EXPECT_EQ(std::memcmp(board.ram() + data, sector.data(), 512), 0);
    // A table outside the window: the engine's error bit.
    out8(bm, 0x00);
    // The interrupt and error bits are cleared by writing ones, so the check at the end sees only
    // the second transfer.
    out8(bm + 2, 0x06);
    // The same RAM offset without the window base, so the engine cannot fetch its table.
    EXPECT_TRUE(board.write(Dc21285::kIoBase + bm + 4, 4, table));
    out8(0x1f7, 0xc8);
    out8(bm, 0x09);
    clock.advance(Clock::us_to_cycles(200));
    clock.run_due();
    EXPECT_EQ(in8(bm + 2) & 0x03, 0x02);
}

TEST_F(IdeBoardTest, WarmResetKeepsTheDiskAndRestartsTheDrive) {
    disk(64);
    std::string err;
    ASSERT_TRUE(ide("m5229", err)) << err;
    out8(0x1f6, 0xa0);
    // A value unlike the signature, so that reading 0x01 later proves the reset rewrote the
    // register.
    out8(0x1f2, 0x33);
    board.reset_devices();
    board.firmware_configure();
    out8(0x1f6, 0xa0);
    // Read before the clock moves, as the drive finishes its reset only when time passes.
    EXPECT_TRUE(in8(0x1f7) & 0x80) << "busy after the reset";
    clock.advance(Clock::us_to_cycles(2000));
    clock.run_due();
    EXPECT_EQ(in8(0x1f7), 0x50);
    EXPECT_EQ(in8(0x1f2), 0x01) << "signature again";
    EXPECT_EQ(capacity(0x1f0, 0), 64);
}

TEST(IdeOptions, CommandLine) {
    auto parse = [](std::vector<const char*> args, Options& o, std::string& err) {
        // The parser expects the program name first, as in argv.
        args.insert(args.begin(), "sorvik-emu");
        return parse_options(static_cast<int>(args.size()), args.data(), o, err);
    };
    Options o;
    std::string err;
    ASSERT_TRUE(parse({"k"}, o, err)) << err;
    EXPECT_EQ(o.ide.name, "m5229") << "the default controller";
    o = Options{};
    ASSERT_TRUE(parse({"--ide", "opti,secondary=off", "k"}, o, err)) << err;
    EXPECT_EQ(o.ide.name, "opti");
    o = Options{};
    EXPECT_FALSE(parse({"--ide", "piix", "k"}, o, err));
    EXPECT_NE(err.find("unknown IDE controller"), std::string::npos) << err;
    o = Options{};
    ASSERT_TRUE(parse({"--disk", "a.img,udma=2,channel=1", "--ide-identify", "0"}, o, err)) << err << ": no kernel needed";
    EXPECT_EQ(o.disks[0].ata.udma_max, 2);
    // value_or(9) makes a missing channel fail the comparison instead of throwing.
    EXPECT_EQ(o.disks[0].channel.value_or(9), 1u);
    o = Options{};
    // Disk numbers start at 0, so with a single disk the number 1 names none.
    EXPECT_FALSE(parse({"--disk", "a.img", "--ide-identify", "1"}, o, err));
    for (const char* bad : {"a.img,channel=8", "a.img,drive=x", "a.img,udma=9", "a.img,fault=media"}) {
        o = Options{};
        EXPECT_FALSE(parse({"--disk", bad, "k"}, o, err)) << bad;
    }
}

TEST_F(IdeBoardTest, DiskOnAChannelTheChipLacks) {
    // The option parser accepts channel 2, so the refusal has to come from the controller when it
    // places the disk.
    disk(64, ",channel=2");
    std::string err;
    EXPECT_FALSE(ide("m5229", err));
    EXPECT_NE(err.find("no channel 2"), std::string::npos) << err;
}

}  // namespace
}  // namespace emu
