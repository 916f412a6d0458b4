// The CMD, HighPoint, Acard, SiS and 82C105 models as sorvik-emu builds
// them from --ide: identifiers, where the functions sit, the chips' own
// registers (read-only cables, live pending bits, identifier switches).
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

// Adds configuration-space helpers to the board fixture. They act on the fixture's own board, so
// they serve only the tests that build their chip there with ide(). Tests that walk a table build
// a new CatsBoard for each row and carry their own read and write code, because a chip takes the
// same PCI slot each time.
class IdeChipModelTest : public IdeBoardFixture {
protected:
    // Only whole 32-bit words are written, so reg must be a multiple of 4. The address puts the
    // device at bit 11 and the function at bit 8: device 16, function 0, register 0x54 is 0x8054
    // past the base.
    void cfg_write(unsigned dev, unsigned fn, unsigned reg, uint32_t v) {
        EXPECT_TRUE(board.write(Dc21285::kConfig0Base + (dev << 11) + (fn << 8) + reg, 4, v));
    }
    // Reads the aligned word and shifts the wanted byte down. Register 0x57 is read as word 0x54
    // shifted right by 24.
    uint8_t cfg8(unsigned dev, unsigned fn, unsigned reg) {
        return static_cast<uint8_t>(cfg(dev, fn, reg & ~3u) >> (8 * (reg & 3)));
    }
    // A read-modify-write of the whole word: the three neighbouring bytes are written back as just
    // read. A neighbour where writing a one has an effect would feel it, so choose registers with
    // that in mind.
    void cfg_write8(unsigned dev, unsigned fn, unsigned reg, uint8_t v) {
        const unsigned shift = 8 * (reg & 3);
        const uint32_t w = cfg(dev, fn, reg & ~3u);
        cfg_write(dev, fn, reg & ~3u, (w & ~(0xffu << shift)) | (uint32_t(v) << shift));
    }
};

TEST_F(IdeChipModelTest, EachChipSitsAtItsPlaceWithItsIdentifiers) {
    struct Case {
        const char* spec;
        // The vendor is the low half of id and the product the high half: 0x06491095 is product
        // 0x0649 of vendor 0x1095.
        struct Fn {
            unsigned dev, fn;
            uint32_t id, class_rev;  // class_rev: class code << 8 | revision
        };
        std::vector<Fn> fns;
        // Device and function pairs where nothing may answer. They must read as all ones, which is
        // how an empty PCI slot looks to software.
        std::vector<std::pair<unsigned, unsigned>> absent;
    };
    // Rows show what each option moves. class_rev 0x01018a02 is class 0x0101, programming
    // interface 0x8a, revision 2; product 0x0640 has interface 0x0a, without the 0x80 that
    // announces bus mastering. The SiS bridge and south bridge appear at 17 and 18 only when asked
    // for, and vendor=winbond changes the vendor of both the IDE function and its bridge.
    const Case cases[] = {
        {"cmd", {{16, 0, 0x06491095, 0x01018a02}}, {{16, 1}, {17, 0}}},
        {"cmd,product=0x0640,rev=1", {{16, 0, 0x06401095, 0x01010a01}}, {}},
        {"cmd,product=0x0680", {{16, 0, 0x06801095, 0x01018a02}}, {}},
        {"hpt", {{16, 0, 0x00041103, 0x01018003}}, {{16, 1}}},
        {"hpt,rev=1", {{16, 0, 0x00041103, 0x01018001}, {16, 1, 0x00041103, 0x01018001}}, {}},
        // Revision 0 is no HPT366: one function with both channels.
        {"hpt,rev=0", {{16, 0, 0x00041103, 0x01018000}}, {{16, 1}}},
        {"hpt,product=0x0008,rev=7,progif=0x85", {{16, 0, 0x00081103, 0x01018507}}, {{16, 1}}},
        {"acard,product=0x0009", {{16, 0, 0x00091191, 0x01018a01}}, {}},
        {"sis", {{16, 0, 0x55131039, 0x01018ad0}}, {{17, 0}, {18, 0}}},
        {"sis,bridge=0x0630,bridge-rev=0x30,south=0x10",
         {{16, 0, 0x55131039, 0x01018ad0}, {17, 0, 0x06301039, 0x06000030}, {18, 0, 0x00081039, 0x06010010}},
         {}},
        {"sl82c105", {{16, 0, 0x010510ad, 0x01018a05}}, {{17, 0}}},
        {"sl82c105,vendor=winbond,bridge=5", {{16, 0, 0x01051050, 0x01018a05}, {17, 0, 0x05651050, 0x06010005}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        Clock clk;
        CatsBoard b(clk, BoardConfig{});
        HostBacking h;
        DeviceSpec spec;
        std::string err;
        ASSERT_TRUE(parse_device_spec(c.spec, spec, err)) << err;
        ASSERT_TRUE(create_ide(b, spec, h, err)) << err;
        b.firmware_configure();
        // The fixture's cfg() would read the fixture's board, not b, so this test reads through
        // its own lambda.
        auto read = [&](unsigned dev, unsigned fn, unsigned reg) {
            uint32_t v = 0;
            EXPECT_TRUE(b.read(Dc21285::kConfig0Base + (dev << 11) + (fn << 8) + reg, 4, v, Access::Read));
            return v;
        };
        for (const Case::Fn& f : c.fns) {
            EXPECT_EQ(read(f.dev, f.fn, 0x00), f.id) << f.dev << "." << f.fn;
            EXPECT_EQ(read(f.dev, f.fn, 0x08), f.class_rev) << f.dev << "." << f.fn;
        }
        for (auto [dev, fn] : c.absent) EXPECT_EQ(read(dev, fn, 0x00), 0xffffffffu) << dev << "." << fn;
    }
}

TEST_F(IdeChipModelTest, BadKeysAreRefused) {
    // Each entry is well-formed text with a bad key, value or slot. Some sit just past a limit:
    // 0x10000 does not fit a 16-bit identifier, and 0x100 does not fit the bridge's revision byte.
    const char* const specs[] = {
        "cmd,product=0x0650", "cmd,clock=medium",  "cmd,cable=60",          "hpt,product=3",
        "hpt,secondary=maybe", "acard,product=0x000a", "sis,bridge=0x10000", "sis,id5518=yes",
        "sl82c105,vendor=acme", "sl82c105,bridge=0x100", "cmd,speed=1",        "sis,dev=30",
    };
    for (const char* s : specs) {
        SCOPED_TRACE(s);
        Clock clk;
        CatsBoard b(clk, BoardConfig{});
        HostBacking h;
        DeviceSpec spec;
        std::string err;
        // Parsing must succeed, which proves that the refusal below comes from create_ide, where
        // the chip's keys are known, and not from the syntax check.
        ASSERT_TRUE(parse_device_spec(s, spec, err)) << err;
        EXPECT_FALSE(create_ide(b, spec, h, err));
        EXPECT_FALSE(err.empty());
    }
}

// The chips share their key checks and placement: each reason names the
// key (or the slot) at fault, whichever chip is asked for.
TEST_F(IdeChipModelTest, RefusalsNameTheKeyOrSlot) {
    // reason is the text after the chip's name and must match to the letter, so rewording a
    // message in the chip code means changing it here. The dev=7 rows ask for a slot the board has
    // already filled, and hpt with rev=1 covers the chip that needs two functions there.
    const struct {
        const char* spec;
        const char* reason;
    } cases[] = {
        {"cmd,colour=red", "unknown key 'colour'"},
        {"sii3114,cable=40", "unknown key 'cable'"},
        {"acard,cable0=30", "cable0 must be 40 or 80"},
        {"promise,cable=2", "cable must be 40 or 80"},
        {"cmd,cable1=81", "cable1 must be 40 or 80"},
        {"hpt,secondary=maybe", "secondary must be on or off"},
        {"opti,secondary=1", "secondary must be on or off"},
        {"sl82c105,secondary=no", "secondary must be on or off"},
        {"sis,base70=yes", "base70 must be on or off"},
        {"promise,raid=x", "raid must be on or off"},
        {"sii3112,ba5=yes", "ba5 must be on or off"},
        {"via,product=0x10000", "product must be a 16-bit number"},
        {"promise,product=0x12345", "product must be a 16-bit number"},
        {"sis,south-shows=0x10000", "south-shows must be a 16-bit number"},
        {"m5229,dev=7", "PCI device 7 is taken"},
        {"cypress,dev=7", "PCI device 7 is taken"},
        {"acard,dev=7", "PCI device 7 is taken"},
        {"hpt,rev=1,dev=7", "PCI device 7 is taken"},
        {"promise,dev=7", "PCI device 7 is taken"},
        {"sii3112,dev=7", "PCI device 7 is taken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        Clock clk;
        CatsBoard b(clk, BoardConfig{});
        HostBacking h;
        DeviceSpec spec;
        std::string err;
        ASSERT_TRUE(parse_device_spec(c.spec, spec, err)) << err;
        EXPECT_FALSE(create_ide(b, spec, h, err));
        // Takes the chip's name as the characters before the first comma, so each row needs at
        // least one key. "hpt,rev=1,dev=7" gives "hpt", and the whole expected message is "--ide
        // hpt: PCI device 7 is taken".
        const std::string chip(c.spec, std::strchr(c.spec, ','));
        EXPECT_EQ(err, "--ide " + chip + ": " + c.reason);
    }
}

// The primary's pending bit is 0x04 of register 0x50, the secondary's is 0x10 of 0x57. Each is
// checked in both states while the other channel is quiet, so crossed or shared bits would show.
TEST_F(IdeChipModelTest, CmdPendingBitsFollowEachChannelsInterrupt) {
    disk(64);
    disk(64, ",channel=1,drive=0");
    std::string err;
    ASSERT_TRUE(ide("cmd", err)) << err;
    EXPECT_EQ(cfg8(16, 0, 0x50) & 0x04, 0);
    EXPECT_EQ(capacity(0x1f0, 0), 64);  // IDENTIFY leaves the interrupt pending until status is read
    // IDENTIFY is sent by hand here because capacity() also reads status, which would drop the
    // interrupt before the bit could be looked at.
    out8(0x1f7, 0xec);
    // The drive answers on simulated time, so the clock has to move and its due events have to run
    // before the interrupt can appear.
    clock.advance(Clock::us_to_cycles(100));
    clock.run_due();
    EXPECT_EQ(cfg8(16, 0, 0x50) & 0x04, 0x04);
    EXPECT_EQ(cfg8(16, 0, 0x57) & 0x10, 0);
    // Software cannot set or clear them.
    cfg_write8(16, 0, 0x50, 0x00);
    // The bit survives a write of zero because it mirrors the drive's interrupt line and is not
    // stored. The status read that follows quiets the drive, and the bit falls with it.
    EXPECT_EQ(cfg8(16, 0, 0x50) & 0x04, 0x04);
    (void)in8(0x1f7);
    EXPECT_EQ(cfg8(16, 0, 0x50) & 0x04, 0);
    EXPECT_EQ(capacity(0x170, 0), 64);
    // Selects drive 0 on the secondary channel before the command goes out.
    out8(0x176, 0xa0);
    out8(0x177, 0xec);
    clock.advance(Clock::us_to_cycles(100));
    clock.run_due();
    EXPECT_EQ(cfg8(16, 0, 0x57) & 0x10, 0x10);
    EXPECT_EQ(cfg8(16, 0, 0x50) & 0x04, 0);
}

TEST_F(IdeChipModelTest, DisabledSecondChannelsFloat) {
    // A drive is attached to channel 1 in each case, so the all-ones answer can only come from the
    // channel being off and not from an empty cable.
    for (const char* s : {"cmd,secondary=off", "hpt,secondary=off", "sis,secondary=off", "sl82c105,secondary=off"}) {
        SCOPED_TRACE(s);
        Clock clk;
        CatsBoard b(clk, BoardConfig{});
        HostBacking h;
        char name[] = "/tmp/sorvik-ide-XXXXXX";
        const int fd = mkstemp(name);
        // Gives the image 64 sectors of 512 bytes; a file fresh from mkstemp is empty.
        ASSERT_EQ(ftruncate(fd, 64 * 512), 0);
        close(fd);
        paths.push_back(name);
        DiskSpec d;
        std::string err;
        ASSERT_TRUE(parse_disk_spec(paths.back() + ",channel=1", d, err)) << err;
        // The disk must be in the host backing before create_ide runs, since that call is what
        // receives h.
        h.disks.push_back(BlockStore::open(d, err));
        DeviceSpec spec;
        ASSERT_TRUE(parse_device_spec(s, spec, err)) << err;
        ASSERT_TRUE(create_ide(b, spec, h, err)) << err;
        b.firmware_configure();
        uint32_t v = 0;
        // Port 0x177 is the secondary status register. With nobody driving the bus it reads 0xff.
        EXPECT_TRUE(b.read(Dc21285::kIoBase + 0x177, 1, v, Access::Read));
        EXPECT_EQ(v & 0xff, 0xffu);
    }
}

TEST_F(IdeChipModelTest, CableBitsAreReadOnlyAndTimingRegistersReadBack) {
    struct Case {
        const char* spec;
        unsigned cable_reg;
        uint8_t cable_mask, cable_value;  // the read-only bits, as the option sets them
        unsigned timing_reg;
    };
    // The sense of the bits differs by chip. On cmd a 40-wire cable clears its bit, so cable0=40
    // leaves 0x02 of 0x03; on hpt it sets it, so cable=40 gives 0x03. In hpt's register bit 1
    // belongs to channel 0. SiS has two rows because its cable state can be found in register 0x48
    // or in 0x51.
    const Case cases[] = {
        {"cmd,cable0=40", 0x79, 0x03, 0x02, 0x58},
        {"cmd,product=0x0680,cable1=40", 0xa0, 0x01, 0x01, 0xa4},
        {"hpt,cable=40", 0x5a, 0x03, 0x03, 0x44},
        {"hpt,rev=1,cable0=40", 0x5a, 0x03, 0x02, 0x40},
        {"sis,cable1=40", 0x48, 0x30, 0x20, 0x44},
        {"sis,cable0=40", 0x51, 0x80, 0x80, 0x70},
        {"acard,cable=40", 0x49, 0x03, 0x03, 0x40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        Clock clk;
        CatsBoard b(clk, BoardConfig{});
        HostBacking h;
        DeviceSpec spec;
        std::string err;
        ASSERT_TRUE(parse_device_spec(c.spec, spec, err)) << err;
        ASSERT_TRUE(create_ide(b, spec, h, err)) << err;
        auto rd = [&](unsigned reg) {
            uint32_t v = 0;
            EXPECT_TRUE(b.read(Dc21285::kConfig0Base + (16u << 11) + (reg & ~3u), 4, v, Access::Read));
            return v;
        };
        // Unlike rd, this does not round reg down to a word, so callers pass a multiple of 4. The
        // timing registers in the table all are.
        auto wr = [&](unsigned reg, uint32_t v) { EXPECT_TRUE(b.write(Dc21285::kConfig0Base + (16u << 11) + reg, 4, v)); };
        const unsigned shift = 8 * (c.cable_reg & 3);
        EXPECT_EQ((rd(c.cable_reg) >> shift) & c.cable_mask, c.cable_value);
        // Flips just the cable bits and writes the rest back as read. For register 0x79 the word
        // is 0x78 and the shift 8, so the flipped bits are 0x0300. A writable bit would then read
        // back inverted.
        wr(c.cable_reg & ~3u, rd(c.cable_reg) ^ (uint32_t(c.cable_mask) << shift));
        EXPECT_EQ((rd(c.cable_reg) >> shift) & c.cable_mask, c.cable_value);
        // Four different bytes, so a dropped or swapped byte in the timing register would show.
        wr(c.timing_reg, 0x12345678);
        EXPECT_EQ(rd(c.timing_reg), 0x12345678u);
    }
}

// The clock bits are 0x30 of register 0x8a, which is the third byte of word 0x88, hence the shift
// by 16. Software asks for the faster clock by setting bit 0x01 there.
TEST_F(IdeChipModelTest, Cmd680ClockBitsByOption) {
    struct Case {
        const char* clock;
        uint8_t at_reset, after_set;
    };
    // "slow" ignores the request, "switch" starts at 0x00 and moves to 0x10 when asked, and "fast"
    // is at 0x10 from reset.
    for (const Case& c : {Case{"slow", 0x00, 0x00}, Case{"switch", 0x00, 0x10}, Case{"fast", 0x10, 0x10}}) {
        SCOPED_TRACE(c.clock);
        Clock clk;
        CatsBoard b(clk, BoardConfig{});
        HostBacking h;
        DeviceSpec spec;
        std::string err;
        ASSERT_TRUE(parse_device_spec(std::string("cmd,product=0x0680,clock=") + c.clock, spec, err)) << err;
        ASSERT_TRUE(create_ide(b, spec, h, err)) << err;
        const uint32_t addr = Dc21285::kConfig0Base + (16u << 11) + 0x88;
        uint32_t v = 0;
        EXPECT_TRUE(b.read(addr, 4, v, Access::Read));
        EXPECT_EQ(v >> 16 & 0x30, c.at_reset);
        EXPECT_TRUE(b.write(addr, 4, v | 0x00010000));
        EXPECT_TRUE(b.read(addr, 4, v, Access::Read));
        EXPECT_EQ(v >> 16 & 0x30, c.after_set);
        // The request bit itself reads back in each case, even with "slow", where the clock bits
        // did not follow it.
        EXPECT_EQ(v >> 16 & 0x01, 0x01u);
    }
}

TEST_F(IdeChipModelTest, Hpt366FunctionsCarryThePrimaryAndTheSecondaryChannel) {
    // Different sizes, 100 and 200 sectors, tell below which channel answered.
    disk(100);
    disk(200, ",channel=1,drive=0");
    std::string err;
    ASSERT_TRUE(ide("hpt,rev=1", err)) << err;
    // The header type is byte 0x0e. Without its 0x80 bit, software that scans the bus would not
    // look for function 1.
    EXPECT_EQ(cfg(16, 0, 0x0c) >> 16 & 0x80, 0x80u) << "multi-function";
    // Byte 0x3d is the interrupt pin: 1 is INTA for function 0, and 2 is INTB for function 1.
    EXPECT_EQ(cfg(16, 0, 0x3c) >> 8 & 0xff, 1u);
    EXPECT_EQ(cfg(16, 1, 0x3c) >> 8 & 0xff, 2u);
    EXPECT_EQ(capacity(0x1f0, 0), 100);
    EXPECT_EQ(capacity(0x170, 0), 200);
}

TEST_F(IdeChipModelTest, SisIdentifierSwitches) {
    std::string err;
    ASSERT_TRUE(ide("sis,id5518=on,south=0x10,south-shows=0x0964", err)) << err;
    EXPECT_EQ(cfg(16, 0, 0x00), 0x55131039u);
    // With id5518=on the function still starts as 0x5513, with bit 0x80 of register 0x57 set.
    // Clearing that bit shows 0x5518 and setting it goes back.
    EXPECT_EQ(cfg8(16, 0, 0x57) & 0x80, 0x80);
    cfg_write8(16, 0, 0x57, 0x00);
    EXPECT_EQ(cfg(16, 0, 0x00), 0x55181039u);
    cfg_write8(16, 0, 0x57, 0x80);
    EXPECT_EQ(cfg(16, 0, 0x00), 0x55131039u);
    // The south bridge shows its real identifier while bit 0x40 is set.
    EXPECT_EQ(cfg(18, 0, 0x00), 0x00081039u);
    // Only the product half changes: 0x0008 becomes the 0x0964 given by south-shows, while the
    // vendor stays 0x1039.
    cfg_write(18, 0, 0x40, 0x40);
    EXPECT_EQ(cfg(18, 0, 0x00), 0x09641039u);
    cfg_write(18, 0, 0x40, 0x00);
    EXPECT_EQ(cfg(18, 0, 0x00), 0x00081039u);
    // Without the option the function stays 0x5513.
    Clock clk;
    CatsBoard b(clk, BoardConfig{});
    HostBacking h;
    DeviceSpec spec;
    ASSERT_TRUE(parse_device_spec("sis", spec, err)) << err;
    ASSERT_TRUE(create_ide(b, spec, h, err)) << err;
    // Clears all of word 0x54, and so the same bit 0x80 of byte 0x57 that switched the identifier
    // above.
    ASSERT_TRUE(b.write(Dc21285::kConfig0Base + (16u << 11) + 0x54, 4, 0));
    uint32_t v = 0;
    EXPECT_TRUE(b.read(Dc21285::kConfig0Base + (16u << 11), 4, v, Access::Read));
    EXPECT_EQ(v, 0x55131039u);
}

// Random writes all over the chips' own registers and the bus-master
// block, with drives on both channels: nothing breaks and every function
// keeps its identifier.
TEST_F(IdeChipModelTest, RandomRegisterWritesAreSurvived) {
    const char* const specs[] = {"cmd", "cmd,product=0x0680", "hpt", "hpt,rev=2", "acard,product=0x0005",
                                 "sis,id5518=on,bridge=0x0645,south=0x10,south-shows=0x0964", "sl82c105,bridge=6"};
    // A fixed seed makes a failure repeatable. It is not reset between chips, so adding or moving
    // an entry in specs changes the writes that later chips receive.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        // The low bits of this kind of generator repeat after a few steps, and the loop below
        // picks the function and the target from the lowest bits, so they are shifted out.
        return seed >> 8;
    };
    for (const char* text : specs) {
        SCOPED_TRACE(text);
        Clock clk;
        CatsBoard b(clk, BoardConfig{});
        HostBacking h;
        for (int k = 0; k < 2; ++k) {
            char name[] = "/tmp/sorvik-ide-XXXXXX";
            const int fd = mkstemp(name);
            ASSERT_EQ(ftruncate(fd, 64 * 512), 0);
            close(fd);
            paths.push_back(name);
            DiskSpec d;
            std::string err;
            ASSERT_TRUE(parse_disk_spec(paths.back() + (k ? ",channel=1,drive=0" : ""), d, err)) << err;
            h.disks.push_back(BlockStore::open(d, err));
        }
        DeviceSpec spec;
        std::string err;
        ASSERT_TRUE(parse_device_spec(text, spec, err)) << err;
        ASSERT_TRUE(create_ide(b, spec, h, err)) << err;
        b.firmware_configure();
        auto cfg_addr = [](unsigned fn, unsigned reg) { return Dc21285::kConfig0Base + (16u << 11) + (fn << 8) + reg; };
        uint32_t ids[2] = {};
        // Function 1 is read even on chips that have only one. It then gives all ones, and the
        // final check makes sure that no write brings it to life.
        for (unsigned fn = 0; fn < 2; ++fn) EXPECT_TRUE(b.read(cfg_addr(fn, 0), 4, ids[fn], Access::Read));
        uint32_t bm = 0;
        EXPECT_TRUE(b.read(cfg_addr(0, 0x20), 4, bm, Access::Read));
        // The two low bits of an I/O base register are flags and not address. If the result is
        // zero there is no block to aim at, and the loop skips those writes.
        bm &= ~3u;
        for (int i = 0; i < 2000; ++i) {
            const uint32_t r = next();
            const unsigned fn = r & 1;
            if (r & 2) {
                // The chip's own space, never the header.
                const unsigned reg = 0x40 + ((r >> 4) & 0xbc);
                // The offset is a multiple of 4 and at most 0x40 + 0xbc = 0xfc, so the write stays
                // aligned and inside configuration space.
                EXPECT_TRUE(b.write(cfg_addr(fn, reg), 4, next()));
            } else if (bm != 0) {
                // The bus-master block, without starting the engine on
                // whatever table address is there.
                const unsigned off = (r >> 4) % 16;
                // Offsets 0 to 15 cover both channels' 8-byte blocks. Bit 0 is cleared at each
                // offset, which keeps the start bit off in the command bytes at 0 and 8.
                EXPECT_TRUE(b.write(Dc21285::kIoBase + bm + off, 1, next() & ~1u));
            }
            // Lets 10 microseconds pass per step, 20 milliseconds per chip, so that work set off
            // by the writes runs between them.
            clk.advance(Clock::us_to_cycles(10));
            clk.run_due();
        }
        for (unsigned fn = 0; fn < 2; ++fn) {
            uint32_t id = 0;
            EXPECT_TRUE(b.read(cfg_addr(fn, 0), 4, id, Access::Read));
            // The SiS function may show its other identifier.
            if (ids[fn] == 0x55131039u) EXPECT_TRUE(id == 0x55131039u || id == 0x55181039u);
            else EXPECT_EQ(id, ids[fn]);
        }
    }
}

}  // namespace
}  // namespace emu
