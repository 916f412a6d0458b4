// The IDE hardware: channel core and ATA drive through the legacy ports,
// 48-bit registers, resets and interrupts, the bus-master engine, injected
// faults, the write cache and each chip's configuration space.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "dev/chipset/ali_m1533.h"
#include "dev/context.h"
#include "dev/ide/ata_drive.h"
#include "dev/ide/ide_channel.h"
#include "dev/ide/ide_cypress.h"
#include "dev/ide/ide_m5229.h"
#include "dev/ide/ide_opti.h"
#include "dev/ide/pciide_bm.h"
#include "dev/tests/model_buses.h"

namespace emu {
namespace {

// Device models see this RAM at bus address 0x20000000, not at 0, so a model that dropped the base
// or used a plain offset would miss it. Bus address 0x20001000 is ram[0x1000]; the window ends
// before 0x20040000.
constexpr uint32_t kRamBus = 0x20000000;  // RAM as bus masters address it
constexpr uint32_t kRamSize = 0x40000;

// Stands in for the board's memory behind the DMA port. A transfer that doesn't lie wholly in the
// window is refused before any byte is copied, and that refusal is what the engine-error test uses
// to provoke a bus-master error.
class FakeDma : public DmaPort {
public:
    std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize);
    bool dma_read(uint32_t a, void* out, size_t n) override {
        if (!reach(a, n)) return false;
        std::memcpy(out, ram.data() + (a - kRamBus), n);
        return true;
    }
    bool dma_write(uint32_t a, const void* in, size_t n) override {
        if (!reach(a, n)) return false;
        std::memcpy(ram.data() + (a - kRamBus), in, n);
        return true;
    }

private:
    // The lower bound is tested first so that the unsigned subtraction can't wrap. With a =
    // 0x2003fe00 and n = 512 the sum is 0x3fe00 + 0x200 = 0x40000, which still fits; one byte more
    // is refused.
    static bool reach(uint32_t a, size_t n) { return a >= kRamBus && a - kRamBus + n <= kRamSize; }
};

// A disk held in memory. The vector is public so that tests can look at what really reached the
// media, past the drive and its cache.
class MemDisk : public BlockBacking {
public:
    explicit MemDisk(size_t sectors) : data(sectors * 512) {
        // Gives neighbouring sectors different contents, so a read from the wrong LBA shows up. As
        // 512 is a multiple of 256, sector s starts with 7 * s modulo 256: sector 8 starts with
        // 56, sector 9 with 63. The pattern repeats every 256 sectors.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i / 512 * 7 + i);
    }
    uint64_t size() const override { return data.size(); }
    bool read(uint64_t off, void* buf, size_t n) override {
        // All or nothing: a request that runs past the end fails without touching the buffer. The
        // write below keeps the same rule for the disk's contents.
        if (off + n > data.size()) return false;
        std::memcpy(buf, data.data() + off, n);
        return true;
    }
    bool write(uint64_t off, const void* buf, size_t n) override {
        if (off + n > data.size()) return false;
        std::memcpy(data.data() + off, buf, n);
        ++writes;
        return true;
    }
    uint8_t sector_byte(uint64_t lba, unsigned i) const { return data[lba * 512 + i]; }
    std::vector<uint8_t> data;
    unsigned writes = 0;
};

// One board's worth of buses for the models.
struct Buses : ModelBuses<FakeDma> {
    // The second argument of io.read and io.write is the access width in bytes, and the models
    // tell widths apart: the data port is taken as words, the other registers as bytes.
    uint8_t in8(uint16_t p) { return static_cast<uint8_t>(io.read(p, 1)); }
    uint16_t in16(uint16_t p) { return static_cast<uint16_t>(io.read(p, 2)); }
    void out8(uint16_t p, uint8_t v) { io.write(p, 1, v); }
    void out16(uint16_t p, uint16_t v) { io.write(p, 2, v); }
    // Goes to bus 0, where these tests place their devices. The size is in bytes and defaults to a
    // whole double word; narrower reads return the value in the low bits.
    uint32_t cfg(unsigned dev, unsigned fn, unsigned reg, unsigned size = 4) {
        return pci.config_read(0, dev, fn, reg, size);
    }
    void set_cfg(unsigned dev, unsigned fn, unsigned reg, unsigned size, uint32_t v) {
        pci.config_write(0, dev, fn, reg, size, v);
    }
};

// An M5229 at device 16 with one drive of SECTORS on the primary channel,
// I/O enabled, past its power-up reset.
void attach_one_drive(Buses& b, IdeM5229& fn, size_t sectors, const AtaDriveConfig& cfg) {
    // A failed ASSERT leaves just this function, not the test that called it. Callers therefore
    // wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on with a half-built board.
    ASSERT_TRUE(b.pci.add(16, 0, &fn));
    ASSERT_TRUE(fn.attach_legacy());
    fn.add_drive(0, 0, std::make_unique<MemDisk>(sectors), cfg);
    // The drive is added before the reset so that it goes through power-up with its channel. The
    // I/O enable is written after the reset, so the setup doesn't rely on that bit surviving one.
    fn.reset();
    b.set_cfg(16, 0, 0x04, 2, pcicfg::kCmdIo);
    // One microsecond past the reset time. Without this wait the drive would still show BSY and
    // the first command of a test would meet a busy drive.
    b.wait_us(AtaDrive::kResetUs + 1);
}

// An M5229 at device 16 in compatibility mode with disks on the primary
// channel, I/O and bus mastering enabled.
class IdeTest : public ::testing::Test {
protected:
    // Base of the primary command block and its control port. kCmd + 7 is status when read and
    // command when written; kCtl is the alternate status when read and device control when
    // written.
    static constexpr uint16_t kCmd = 0x1f0, kCtl = 0x3f6;

    // Runs after the fixture's constructor, which is why derived fixtures can choose drive options
    // just by filling cfg0 in theirs. A change to cfg0 in a test body comes too late, since the
    // drive has been built by then.
    void SetUp() override {
        fn = std::make_unique<IdeM5229>(b.ctx, IdeM5229::Options{});
        ASSERT_TRUE(b.pci.add(16, 0, fn.get()));
        ASSERT_TRUE(fn->attach_legacy());
        auto d = std::make_unique<MemDisk>(4096);
        // The raw pointer is taken before the move hands the disk over. It and the drive pointer
        // are borrowed: they are good for as long as fn lives.
        disk = d.get();
        drive = &fn->add_drive(0, 0, std::move(d), cfg0);
        fn->reset();
        b.set_cfg(16, 0, 0x04, 2, pcicfg::kCmdIo | pcicfg::kCmdMaster);
        b.wait_us(AtaDrive::kResetUs + 1);
    }
    // The level of the channel's line as the interrupt controller would get it, so after nIEN has
    // had its say. irq_pending() on the channel shows an interrupt that nIEN holds back.
    bool irq() { return fn->channel(0).irq().level(); }
    // Reading this register also acknowledges the drive's interrupt. Tests that must leave INTRQ
    // up read kCtl instead, and a bare status() call in a test is there for the acknowledgement.
    uint8_t status() { return b.in8(kCmd + 7); }
    // Bit 4 picks the drive and bit 6 selects LBA addressing; 0xa0 are the two old fixed bits.
    // select(1, 0) writes 0xa0 | 0x10 = 0xb0.
    void select(unsigned unit, uint8_t lba_bits = 0x40) { b.out8(kCmd + 6, static_cast<uint8_t>(0xa0 | lba_bits | unit << 4)); }
    // A 28-bit command with LBA addressing.
    void command28(uint8_t cmd, uint32_t lba, uint8_t count, uint8_t features = 0) {
        // The command register must be written last, as that write starts the command with
        // whatever the other registers hold by then.
        b.out8(kCmd + 1, features);
        b.out8(kCmd + 2, count);
        b.out8(kCmd + 3, static_cast<uint8_t>(lba));
        b.out8(kCmd + 4, static_cast<uint8_t>(lba >> 8));
        b.out8(kCmd + 5, static_cast<uint8_t>(lba >> 16));
        // Bits 24 to 27 of the LBA go in the low nibble. 0xe0 has bit 4 clear, so this helper
        // addresses drive 0 whatever select() chose before.
        b.out8(kCmd + 6, static_cast<uint8_t>(0xe0 | ((lba >> 24) & 0x0f)));
        b.out8(kCmd + 7, cmd);
    }
    // As the 8-bit register writes of a 48-bit command go: high bytes first.
    void command48(uint8_t cmd, uint64_t lba, uint16_t count) {
        // Each of these registers is two deep: a second write pushes the first value into the high
        // layer. For LBA 0x900 and count 1 the first pass writes zeros and the second writes count
        // 1, then 0x00, 0x09, 0x00.
        b.out8(kCmd + 1, 0);
        b.out8(kCmd + 2, static_cast<uint8_t>(count >> 8));
        b.out8(kCmd + 3, static_cast<uint8_t>(lba >> 24));
        b.out8(kCmd + 4, static_cast<uint8_t>(lba >> 32));
        b.out8(kCmd + 5, static_cast<uint8_t>(lba >> 40));
        b.out8(kCmd + 1, 0);
        b.out8(kCmd + 2, static_cast<uint8_t>(count));
        b.out8(kCmd + 3, static_cast<uint8_t>(lba));
        b.out8(kCmd + 4, static_cast<uint8_t>(lba >> 8));
        b.out8(kCmd + 5, static_cast<uint8_t>(lba >> 16));
        // Just the LBA bit and drive 0. No address bits go here, because a 48-bit command takes
        // its whole LBA from the three doubled registers.
        b.out8(kCmd + 6, 0x40);
        b.out8(kCmd + 7, cmd);
    }
    // Drains the data port a word at a time, low byte first, without looking at DRQ. The caller
    // must have seen DRQ, and the byte count must be even.
    std::vector<uint8_t> read_block(size_t bytes) {
        std::vector<uint8_t> out;
        for (size_t i = 0; i < bytes; i += 2) {
            const uint16_t w = b.in16(kCmd);
            out.push_back(static_cast<uint8_t>(w));
            out.push_back(static_cast<uint8_t>(w >> 8));
        }
        return out;
    }
    // Takes p[i + 1] with each p[i], so the count must be even. Like read_block(), it relies on
    // the caller for DRQ; the wait that lets the drive finish the block is also the caller's.
    void write_block(const uint8_t* p, size_t bytes) {
        for (size_t i = 0; i < bytes; i += 2) b.out16(kCmd, static_cast<uint16_t>(p[i] | p[i + 1] << 8));
    }
    // Copies straight from the backing store. With a volatile cache this differs from what a READ
    // command returns, and the cache tests depend on that difference.
    std::vector<uint8_t> disk_sector(uint64_t lba) {
        return std::vector<uint8_t>(disk->data.begin() + lba * 512, disk->data.begin() + (lba + 1) * 512);
    }

    // Declared before fn so that it is destroyed after it: the function holds on to the buses'
    // context and is registered on their PCI bus.
    Buses b;
    AtaDriveConfig cfg0;  // the drive's options, set by a fixture's constructor
    std::unique_ptr<IdeM5229> fn;
    MemDisk* disk = nullptr;
    AtaDrive* drive = nullptr;
};

class IdeLba28Test : public IdeTest {
protected:
    // The disk has 4096 (0x1000) sectors, so addresses from 0x800 to 0xfff exist but can be
    // reached by 48-bit commands alone.
    IdeLba28Test() { cfg0.lba28 = 0x800; }  // 28-bit commands end here; 48-bit ones reach 4096
};

class IdeCacheTest : public IdeTest {
protected:
    IdeCacheTest() { cfg0.volatile_cache = true; }
};

class IdePowerCutTest : public IdeTest {
protected:
    IdePowerCutTest() {
        cfg0.volatile_cache = true;
        // Puts the cut at the second write command: the first can be flushed ahead of it, the
        // second is caught in the cache, and later ones come too late.
        cfg0.power_cut_after = 2;
    }
};

TEST_F(IdeTest, PowerUpSignatureAndAbsentDrive) {
    // Status 0x50 is DRDY (0x40) with the seek-complete bit (0x10), the resting state that the
    // tests compare with throughout. Count 1, sector 1 and both cylinder bytes 0 form the
    // signature of an ATA disk after a reset.
    select(0, 0);
    EXPECT_EQ(status(), 0x50);
    EXPECT_EQ(b.in8(kCmd + 2), 1);
    EXPECT_EQ(b.in8(kCmd + 3), 1);
    EXPECT_EQ(b.in8(kCmd + 4), 0);
    EXPECT_EQ(b.in8(kCmd + 5), 0);
    // Drive 1 is not there: everything reads 0xff and nothing latches.
    select(1, 0);
    EXPECT_EQ(status(), 0xff);
    b.out8(kCmd + 4, 0x02);
    EXPECT_EQ(b.in8(kCmd + 4), 0xff);
    EXPECT_EQ(b.in8(kCtl), 0xff);
    // The secondary channel has no drive at all.
    EXPECT_EQ(b.in8(0x177), 0xff);
}

TEST_F(IdeTest, BusyUntilPowerUpEnds) {
    // SetUp() has already waited out the first reset, so a new one is needed to catch the drive
    // busy. The command register is written again before the ports are used.
    fn->reset();
    b.set_cfg(16, 0, 0x04, 2, pcicfg::kCmdIo);
    select(0, 0);
    EXPECT_EQ(status() & AtaDrive::kBsy, AtaDrive::kBsy);
    b.wait_us(AtaDrive::kResetUs + 1);
    EXPECT_EQ(status(), 0x50);
}

TEST_F(IdeTest, LegacyPortsOnlyWithIoEnableInCompatibilityMode) {
    select(0, 0);
    // 0x5a can be mistaken neither for a floating bus (0xff) nor for the signature's 0, so the
    // read after re-enabling shows that the register kept its value and the 0x11 was dropped.
    b.out8(kCmd + 4, 0x5a);
    EXPECT_EQ(b.in8(kCmd + 4), 0x5a);
    b.set_cfg(16, 0, 0x04, 2, 0);
    EXPECT_EQ(b.in8(kCmd + 4), 0xff) << "I/O disabled: the ports float";
    b.out8(kCmd + 4, 0x11);
    b.set_cfg(16, 0, 0x04, 2, pcicfg::kCmdIo);
    EXPECT_EQ(b.in8(kCmd + 4), 0x5a) << "writes while disabled never arrived";
}

TEST(IdeNative, NativeModeUsesTheBarsAndInta) {
    IdeM5229::Options o;
    // In the PCI IDE interface byte, bits 0 and 2 put the primary and secondary channel in native
    // mode. 0x8f has both set, whereas the M5229's default 0x8a has neither.
    o.progif = 0x8f;
    Buses bb;
    auto fn = std::make_unique<IdeM5229>(bb.ctx, o);
    ASSERT_TRUE(bb.pci.add(12, 0, fn.get()));
    ASSERT_TRUE(fn->attach_legacy());
    fn->add_drive(0, 0, std::make_unique<MemDisk>(64), {});
    fn->reset();
    // Assigns the BARs. It has to come before bar_base() is read below, or there would be no port
    // addresses to use.
    bb.pci.firmware_configure();
    bb.set_cfg(12, 0, 0x04, 2, pcicfg::kCmdIo);
    bb.wait_us(AtaDrive::kResetUs + 1);
    const uint16_t cmd = static_cast<uint16_t>(fn->bar_base(0));
    const uint16_t ctl = static_cast<uint16_t>(fn->bar_base(1));
    ASSERT_NE(cmd, 0);
    uint32_t v = 0;
    EXPECT_EQ(bb.in8(0x1f7), 0xff) << "legacy ports silent in native mode";
    // io_read() tells by its result whether a device claimed the port and passes the data through
    // v, so an unclaimed port fails the assertion and can't be taken for data.
    ASSERT_TRUE(bb.pci.io_read(static_cast<uint16_t>(cmd + 7), 1, v));
    EXPECT_EQ(v, 0x50u);
    // The control BAR covers four ports, with the alternate status at offset 2. In legacy terms
    // that is 0x3f6 in a block starting at 0x3f4.
    ASSERT_TRUE(bb.pci.io_read(static_cast<uint16_t>(ctl + 2), 1, v));
    EXPECT_EQ(v, 0x50u);
    bb.pci.io_write(static_cast<uint16_t>(cmd + 7), 1, 0x10);  // RECALIBRATE
    bb.wait_us(100);
    EXPECT_TRUE(fn->intx());
    EXPECT_FALSE(fn->channel(0).irq().level() && bb.pic.irr(1) & 0x40) << "not on IRQ 14";
    // This read is made for its side effect too: it acknowledges the interrupt, after which INTA
    // must drop.
    ASSERT_TRUE(bb.pci.io_read(static_cast<uint16_t>(cmd + 7), 1, v));
    EXPECT_FALSE(fn->intx());
}

TEST_F(IdeTest, IdentifyByPioRaisesIrq14AndStatusReadClearsIt) {
    command28(0xec, 0, 0);
    // Looks at the alternate status, since a read of the main one would count as an
    // acknowledgement and spoil the interrupt checks below.
    EXPECT_TRUE(b.in8(kCtl) & AtaDrive::kBsy);
    b.wait_us(100);
    EXPECT_TRUE(irq());
    EXPECT_TRUE(b.pic.irr(1) & 0x40) << "ISA IRQ 14 is slave input 6";
    // 0x58 is the idle 0x50 plus DRQ (0x08): the 512 bytes are ready. After they are drained, DRQ
    // falls and the status is 0x50 again.
    EXPECT_EQ(b.in8(kCtl), 0x58);
    EXPECT_TRUE(irq()) << "the alternate status leaves INTRQ alone";
    EXPECT_EQ(status(), 0x58);
    EXPECT_FALSE(irq());
    const std::vector<uint8_t> id = read_block(512);
    EXPECT_EQ(status(), 0x50);
    // Strings are byte-swapped per word: the first character is the high byte.
    EXPECT_EQ(id[27 * 2 + 1], 'S');
    EXPECT_EQ(id[27 * 2], 'O');
    // Puts word w together from its two bytes, low byte first. Words 60 and 61 then form a 32-bit
    // sector count, low word first.
    const auto word = [&](unsigned w) { return static_cast<unsigned>(id[2 * w] | id[2 * w + 1] << 8); };
    EXPECT_EQ(word(60) | word(61) << 16, 4096u);
    EXPECT_EQ(word(100), 4096u);
    // Bit 9 of word 49 announces LBA, bit 10 of word 86 says 48-bit addressing is enabled, and bit
    // 0 of word 169 announces TRIM.
    EXPECT_TRUE(word(49) & 0x0200);
    EXPECT_TRUE(word(86) & 0x0400);
    EXPECT_TRUE(word(169) & 1);
    // The checksum in the last byte is chosen so that all 512 bytes add up to 0 modulo 256; the
    // sum is kept in eight bits for that reason.
    uint8_t sum = 0;
    for (uint8_t c : id) sum = static_cast<uint8_t>(sum + c);
    EXPECT_EQ(sum, 0) << "integrity word";
}

TEST_F(IdeTest, NienMasksTheInterrupt) {
    // Bit 1 of device control is nIEN. It masks the line but doesn't discard the interrupt:
    // RECALIBRATE still leaves one pending, and clearing the bit with 0x08 lets it through without
    // another command.
    b.out8(kCtl, 0x0a);
    command28(0x10, 0, 0);
    b.wait_us(100);
    EXPECT_FALSE(irq());
    EXPECT_TRUE(fn->channel(0).irq_pending());
    b.out8(kCtl, 0x08);
    EXPECT_TRUE(irq());
}

TEST_F(IdeTest, PioWriteThenReadBack) {
    std::vector<uint8_t> data(2 * 512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3 + 1);
    command28(0x30, 100, 2);
    // A PIO write asks for its first block without an interrupt. Later interrupts mean that a
    // block was taken and either the next is wanted or the command is done.
    EXPECT_EQ(status() & AtaDrive::kDrq, AtaDrive::kDrq) << "first block asked for at once";
    EXPECT_FALSE(irq());
    write_block(data.data(), 512);
    b.wait_us(100);
    EXPECT_TRUE(irq());
    // Requires DRQ set and BSY clear in one comparison. The status read also drops the first
    // interrupt, so the irq() check after the second block proves a new one.
    EXPECT_EQ(status() & (AtaDrive::kDrq | AtaDrive::kBsy), AtaDrive::kDrq);
    write_block(data.data() + 512, 512);
    b.wait_us(100);
    EXPECT_TRUE(irq());
    EXPECT_EQ(status(), 0x50);
    // Checks the second sector on the media, which shows that the drive moved on from LBA 100 to
    // 101. The read-back below covers both.
    EXPECT_EQ(disk_sector(101), std::vector<uint8_t>(data.begin() + 512, data.end()));
    command28(0x20, 100, 2);
    std::vector<uint8_t> back;
    for (int blk = 0; blk < 2; ++blk) {
        b.wait_us(100);
        ASSERT_TRUE(irq()) << "an interrupt for each block";
        // Acknowledges the block's interrupt. Without this read the line would stay up and the
        // next pass could not tell a new interrupt from the old one.
        EXPECT_EQ(status(), 0x58);
        const auto part = read_block(512);
        back.insert(back.end(), part.begin(), part.end());
    }
    EXPECT_EQ(back, data);
    EXPECT_EQ(status(), 0x50);
    EXPECT_FALSE(irq()) << "no interrupt after the last block of a read";
}

// The data port taken 32 bits at a time moves the same bytes as 16-bit
// words, in both directions.
TEST_F(IdeTest, ThirtyTwoBitDataPort) {
    std::vector<uint8_t> data(512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    command28(0x30, 40, 1);
    ASSERT_EQ(status() & AtaDrive::kDrq, AtaDrive::kDrq);
    // 128 writes of four bytes fill one sector. The block must complete here just as it does after
    // 256 word writes, so the drive has to count bytes and not accesses.
    for (size_t i = 0; i < data.size(); i += 4) {
        uint32_t v;
        std::memcpy(&v, data.data() + i, 4);
        b.io.write(kCmd, 4, v);
    }
    b.wait_us(100);
    EXPECT_EQ(status(), 0x50);
    EXPECT_EQ(disk_sector(40), data);

    command28(0x20, 40, 1);
    b.wait_us(100);
    ASSERT_EQ(status(), 0x58);
    std::vector<uint8_t> back(512);
    for (size_t i = 0; i < back.size(); i += 4) {
        const uint32_t v = b.io.read(kCmd, 4);
        std::memcpy(back.data() + i, &v, 4);
    }
    EXPECT_EQ(back, data);
    EXPECT_EQ(status(), 0x50) << "the block ends after 128 double words";
}

TEST_F(IdeTest, ReadMultipleInterruptsOncePerBlock) {
    // READ MULTIPLE aborts until SET MULTIPLE MODE (0xc6) has given a block size. Status 0x51 is
    // the idle 0x50 with ERR (bit 0), which makes the error register worth reading.
    command28(0xc4, 0, 8);
    b.wait_us(100);
    EXPECT_EQ(status(), 0x51) << "multiple mode not set yet";
    EXPECT_EQ(b.in8(kCmd + 1), AtaDrive::kAbrt);
    command28(0xc6, 0, 4);
    b.wait_us(100);
    EXPECT_EQ(status(), 0x50);
    // Ten sectors with four to a block come as 4, 4 and 2: the last block is short, and it gets
    // its interrupt all the same.
    command28(0xc4, 8, 10);
    std::vector<size_t> blocks;
    for (int i = 0; i < 3; ++i) {
        b.wait_us(100);
        ASSERT_TRUE(irq());
        status();
        size_t n = 0;
        // Measures the block by draining it until DRQ falls, polling the alternate status so as
        // not to acknowledge anything. The next block needs time to pass, so the loop stops at the
        // block's end and doesn't run into the next.
        while (b.in8(kCtl) & AtaDrive::kDrq) {
            const uint16_t w = b.in16(kCmd);
            // Block i starts at LBA 8 + 4 * i, so the first bytes expected are those of sectors 8,
            // 12 and 16. This catches blocks that come in the right size but from the wrong place.
            if (n == 0) {
                EXPECT_EQ(w & 0xff, disk->sector_byte(8 + 4 * i, 0));
            }
            n += 2;
        }
        blocks.push_back(n / 512);
    }
    EXPECT_EQ(blocks, (std::vector<size_t>{4, 4, 2}));
    command28(0xc6, 0, 3);
    b.wait_us(100);
    EXPECT_EQ(status(), 0x51) << "not a power of two";
}

TEST_F(IdeTest, LbaOutOfRangeIsIdnf) {
    // Sector 4095 is the disk's last. The first sector asked for exists and the second doesn't, so
    // the range check has to cover the whole request and not just its start.
    command28(0x20, 4095, 2);
    b.wait_us(100);
    EXPECT_EQ(status(), 0x51);
    EXPECT_EQ(b.in8(kCmd + 1), AtaDrive::kIdnf);
}

TEST_F(IdeLba28Test, FortyEightBitRegistersAndHobReadBack) {
    // 0x900 lies between the 28-bit limit of 0x800 and the disk's 4096 sectors. The same address
    // must therefore fail with READ SECTORS and work with its 48-bit form 0x24.
    command28(0x20, 0x900, 1);
    b.wait_us(100);
    EXPECT_EQ(b.in8(kCmd + 1), AtaDrive::kIdnf) << "beyond words 60-61";
    command48(0x24, 0x900, 1);
    b.wait_us(100);
    ASSERT_EQ(status(), 0x58);
    const auto s = read_block(512);
    EXPECT_EQ(s, disk_sector(0x900));
    // Both layers of each register read back.
    command48(0x40 /* not sent: only the registers matter */, 0x00123456789aull, 0x0100);
    b.wait_us(100);
    // With LBA 0x00123456789a the low layer holds 0x9a, 0x78, 0x56 and the high layer 0x34, 0x12,
    // 0x00. The count 0x0100 has 0x01 in its high layer.
    EXPECT_EQ(b.in8(kCmd + 3), 0x9a);
    EXPECT_EQ(b.in8(kCmd + 4), 0x78);
    EXPECT_EQ(b.in8(kCmd + 5), 0x56);
    // Bit 7 of device control (HOB) switches the register reads to the high layer. Any write to a
    // command-block register clears it again, which the write at the end relies on.
    b.out8(kCtl, 0x88);
    EXPECT_EQ(b.in8(kCmd + 2), 0x01);
    EXPECT_EQ(b.in8(kCmd + 3), 0x34);
    EXPECT_EQ(b.in8(kCmd + 4), 0x12);
    EXPECT_EQ(b.in8(kCmd + 5), 0x00);
    b.out8(kCmd + 1, 0);
    EXPECT_EQ(b.in8(kCmd + 3), 0x9a) << "a register write ends the read-back";
}

TEST_F(IdeTest, SoftResetRestoresTheSignature) {
    command28(0xc6, 0, 4);
    b.wait_us(100);
    // Overwrites the sector register so that the 1 read after the reset must come from the
    // signature and can't be left from before.
    b.out8(kCmd + 3, 0x77);
    // 0x0e raises SRST (0x04) with nIEN set; 0x0a lets SRST go. The drive is busy while the bit is
    // held and stays so after the release until its reset time is over.
    b.out8(kCtl, 0x0e);
    EXPECT_TRUE(b.in8(kCtl) & AtaDrive::kBsy);
    b.wait_us(10);
    b.out8(kCtl, 0x0a);
    EXPECT_TRUE(b.in8(kCtl) & AtaDrive::kBsy);
    b.wait_us(AtaDrive::kResetUs + 1);
    select(0, 0);
    EXPECT_EQ(status(), 0x50);
    EXPECT_EQ(b.in8(kCmd + 3), 1);
    EXPECT_EQ(b.in8(kCmd + 2), 1);
    EXPECT_FALSE(irq()) << "a reset raises no interrupt";
    EXPECT_EQ(drive->multiple_setting(), 4u) << "settings survive a software reset";
}

TEST_F(IdeTest, CommandTable) {
    // Here features stand before count, as in the rows below, while command28() takes count first.
    // The call in the loop swaps them.
    struct Case {
        const char* what;
        uint8_t cmd, features, count;
        uint8_t status, error;
    };
    const Case cases[] = {
        {"identify packet aborts on a disk", 0xa1, 0, 0, 0x51, 0x04},
        {"device reset aborts on a disk", 0x08, 0, 0, 0x51, 0x04},
        {"unknown command", 0xfe, 0, 0, 0x51, 0x04},
        {"set features: PIO 4", 0xef, 0x03, 0x0c, 0x50, 0},
        {"set features: Ultra-DMA 5", 0xef, 0x03, 0x45, 0x50, 0},
        {"set features: Ultra-DMA 6 beyond the drive", 0xef, 0x03, 0x46, 0x51, 0x04},
        {"set features: write cache off", 0xef, 0x82, 0, 0x50, 0},
        {"set features: unknown", 0xef, 0x77, 0, 0x51, 0x04},
        {"recalibrate", 0x10, 0, 0, 0x50, 0},
        {"initialize device parameters", 0x91, 0, 63, 0x50, 0},
        {"flush cache", 0xe7, 0, 0, 0x50, 0},
        {"flush cache ext", 0xea, 0, 0, 0x50, 0},
        {"standby immediate", 0xe0, 0, 0, 0x50, 0},
    };
    // The rows run on one drive and their effects add up, so their order matters. The checks after
    // the loop rest on it: the refused Ultra-DMA 6 must leave mode 5 in place, and standby must be
    // the last state change.
    for (const Case& c : cases) {
        command28(c.cmd, 0, c.count, c.features);
        b.wait_us(200);
        // Aborted commands interrupt as well. The status read that follows acknowledges this row's
        // interrupt, so the next row has to raise its own.
        EXPECT_TRUE(irq()) << c.what;
        EXPECT_EQ(status(), c.status) << c.what;
        // The error register is compared just when ERR is set; without ERR its content means
        // nothing to the host.
        if (c.status & 1) {
            EXPECT_EQ(b.in8(kCmd + 1), c.error) << c.what;
        }
    }
    EXPECT_FALSE(drive->write_cache_enabled());
    EXPECT_EQ(drive->udma_selected(), 5);
    EXPECT_TRUE(drive->standby());
    // CHECK POWER MODE answers in the count register, where 0x00 stands for standby.
    command28(0xe5, 0, 0);
    b.wait_us(100);
    EXPECT_EQ(b.in8(kCmd + 2), 0x00) << "check power mode: standby";
}

TEST_F(IdeTest, SmartNeedsItsKey) {
    command28(0xb0, 0, 1, 0xd0);
    b.wait_us(100);
    EXPECT_EQ(status(), 0x51);
    // SMART commands need 0x4f and 0xc2 in the two cylinder registers. command28() puts LBA bits
    // 8-15 and 16-23 there, so LBA 0xc24f00 delivers the key; the first attempt, with LBA 0, must
    // be aborted.
    command28(0xb0, 0xc24f00, 1, 0xd0);
    b.wait_us(100);
    EXPECT_EQ(status(), 0x58);
    const auto data = read_block(512);
    uint8_t sum = 0;
    for (uint8_t c : data) sum = static_cast<uint8_t>(sum + c);
    EXPECT_EQ(sum, 0);
}

TEST_F(IdeCacheTest, VolatileCacheKeepsWritesUntilFlush) {
    std::vector<uint8_t> data(512, 0xab);
    // Keeps the old contents, because a completed write must not be visible on the media yet. The
    // later flush has to be what changes sector 5.
    const auto before = disk_sector(5);
    command28(0x30, 5, 1);
    write_block(data.data(), 512);
    b.wait_us(100);
    EXPECT_EQ(status(), 0x50);
    EXPECT_EQ(disk_sector(5), before) << "only in the drive's cache";
    // The media still holds the old data here, so getting the new bytes back proves that the drive
    // looks in its cache before the disk.
    command28(0x20, 5, 1);
    b.wait_us(100);
    status();
    EXPECT_EQ(read_block(512), data) << "reads see the cache";
    command28(0xe7, 0, 0);
    b.wait_us(100);
    EXPECT_EQ(status(), 0x50);
    EXPECT_EQ(disk_sector(5), data);
    EXPECT_EQ(drive->cached_sectors(), 0u);
}

TEST_F(IdePowerCutTest, PowerCutLosesWritesAfterTheLastFlush) {
    std::vector<uint8_t> one(512, 1), two(512, 2), three(512, 3);
    const auto orig7 = disk_sector(7), orig8 = disk_sector(8);
    // Expects success each time, even after the cut. With power_cut_after the drive goes on
    // answering normally and the loss shows on the media alone, unlike stop_after_writes, where it
    // stays busy.
    auto write = [&](uint32_t lba, const std::vector<uint8_t>& d) {
        command28(0x30, lba, 1);
        write_block(d.data(), 512);
        b.wait_us(100);
        EXPECT_EQ(status(), 0x50);
    };
    write(6, one);
    command28(0xe7, 0, 0);  // flushed: survives
    b.wait_us(100);
    write(7, two);   // second write, cached when the power goes
    write(8, three); // after the cut
    // This flush is issued after the cut and must not bring anything to the media: neither the
    // cached write to 7 nor the later one to 8.
    command28(0xe7, 0, 0);
    b.wait_us(100);
    EXPECT_EQ(disk_sector(6), one);
    EXPECT_EQ(disk_sector(7), orig7);
    EXPECT_EQ(disk_sector(8), orig8);
}

// Keeps the reasons given for power cuts and lets the test run on, so that their number and
// wording can be checked afterwards.
class RecordingPower : public PowerSwitch {
public:
    void power_cut(const std::string& why) override { cuts.push_back(why); }
    std::vector<std::string> cuts;
};

// A drive on the primary channel that takes eight two-sector writes (write
// k fills LBAs 10+2k and 11+2k with k+1), flushing after the second, under
// the given options; what reached the disk and the power cuts it made.
struct CutRun {
    explicit CutRun(const AtaDriveConfig& cfg) {
        // Set before the function and its drive are built, so that whatever they take from the
        // context already includes this switch.
        b.ctx.power = &power;
        fn = std::make_unique<IdeM5229>(b.ctx, IdeM5229::Options{});
        // EXPECT and not ASSERT, because ASSERT returns a value-less void from the enclosing
        // function and a constructor doesn't allow that.
        EXPECT_TRUE(b.pci.add(16, 0, fn.get()));
        EXPECT_TRUE(fn->attach_legacy());
        auto d = std::make_unique<MemDisk>(64);
        // Zeroes the disk because landed() looks for the values 1 to 8. The usual pattern contains
        // those bytes too and would make untouched sectors look torn.
        std::fill(d->data.begin(), d->data.end(), 0);
        disk = d.get();
        drive = &fn->add_drive(0, 0, std::move(d), cfg);
        fn->reset();
        b.set_cfg(16, 0, 0x04, 2, pcicfg::kCmdIo);
        b.wait_us(AtaDrive::kResetUs + 1);
        // Sends all eight writes even if the drive dies on the way. The loop doesn't check status,
        // so the writes after a cut simply test that a dead drive takes nothing.
        for (unsigned k = 0; k < 8; ++k) {
            command(0x30, 10 + 2 * k, 2);
            // Puts k + 1 in both bytes of the word: write 2 sends 0x0303. The sectors then consist
            // of a single byte value, whatever the byte order.
            const uint16_t word = static_cast<uint16_t>((k + 1) * 0x101);
            for (unsigned sector = 0; sector < 2; ++sector) {
                for (unsigned i = 0; i < 256; ++i) b.out16(0x1f0, word);
                b.wait_us(100);
                // Acknowledges each block. The flush below is also waited for and acknowledged, so
                // writes 0 and 1 are on the media before the third begins.
                b.in8(0x1f7);
            }
            if (k == 1) {
                command(0xe7, 0, 0);
                b.wait_us(100);
                b.in8(0x1f7);
            }
        }
    }
    void command(uint8_t cmd, uint32_t lba, uint8_t count) {
        // Sets just the low eight bits of the LBA and leaves the rest 0. That is enough here, as
        // the writes cover LBAs 10 to 25.
        b.out8(0x1f2, count);
        b.out8(0x1f3, static_cast<uint8_t>(lba));
        b.out8(0x1f4, 0);
        b.out8(0x1f5, 0);
        b.out8(0x1f6, 0xe0);
        b.out8(0x1f7, cmd);
    }
    // 1 when both sectors of write k hold its data, 0 when neither was
    // touched, -1 for a torn write.
    int landed(unsigned k) const {
        // Write k covers 1024 bytes: for k = 3 they start at LBA 16, byte 8192. Every byte is
        // compared, so a single stray or missing one turns the result into -1.
        const uint8_t* p = disk->data.data() + (10 + 2 * k) * 512;
        const bool all = std::all_of(p, p + 1024, [&](uint8_t c) { return c == k + 1; });
        const bool none = std::none_of(p, p + 1024, [&](uint8_t c) { return c == k + 1; });
        return all ? 1 : none ? 0 : -1;
    }
    std::string pattern() const {
        std::string s;
        for (unsigned k = 0; k < 8; ++k) s += landed(k) == 1 ? '1' : landed(k) == 0 ? '0' : 'T';
        return s;
    }
    Buses b;
    // Declared before fn so that it outlives the drive, which may report to it through the
    // context.
    RecordingPower power;
    std::unique_ptr<IdeM5229> fn;
    MemDisk* disk = nullptr;
    AtaDrive* drive = nullptr;
};

TEST(IdeStopAfterWrites, TheNthWriteCutsThePowerAndIsNotDone) {
    struct Case {
        bool volatile_cache, wcache;
        std::optional<uint64_t> stop;
        // One character for each write, first write first: '1' landed, '0' lost, 'T' torn. A cut
        // at write 6 gives five ones and then zeros, so the cutting write itself doesn't count as
        // done.
        const char* landed;  // per write, as CutRun::pattern() gives it
        size_t cuts;
    } cases[] = {
        {false, true, 6, "11111000", 1},  // straight to the media: the sixth and all after are lost
        {true, false, 6, "11111000", 1},  // a volatile cache that is turned off
        {false, true, 1, "00000000", 1},
        {false, true, std::nullopt, "11111111", 0},
        {false, true, 9, "11111111", 0},  // never reached
    };
    for (const Case& c : cases) {
        AtaDriveConfig cfg;
        cfg.volatile_cache = c.volatile_cache;
        cfg.write_cache = c.wcache;
        cfg.stop_after_writes = c.stop;
        CutRun r(cfg);
        const std::string what = "stop " + (c.stop ? std::to_string(*c.stop) : "none");
        EXPECT_EQ(r.pattern(), c.landed) << what;
        ASSERT_EQ(r.power.cuts.size(), c.cuts) << what;
        if (c.cuts) {
            // The message must carry the number of the write, so that the cut can be matched to
            // the option that caused it.
            EXPECT_NE(r.power.cuts[0].find("power cut at write command " + std::to_string(*c.stop)), std::string::npos)
                << r.power.cuts[0];
            // The run went on sending writes, so this count shows that the drive stopped accepting
            // commands at the cut and didn't merely stop storing data.
            EXPECT_EQ(r.drive->write_commands(), *c.stop) << "nothing after the cut is taken";
            EXPECT_TRUE(r.b.in8(0x3f6) & AtaDrive::kBsy) << "a dead drive stays busy";
        }
    }
}

TEST(IdeStopAfterWrites, VolatileCacheLosesASeededSubsetOfTheUnflushedWrites) {
    std::set<std::string> patterns;
    for (uint64_t seed = 0; seed < 16; ++seed) {
        AtaDriveConfig cfg;
        cfg.volatile_cache = true;
        // Splits the eight writes in three groups: 1 and 2 are flushed, 3 to 6 sit in the cache, 7
        // makes the cut and 8 comes after it. Only the middle four may depend on the seed.
        cfg.stop_after_writes = 7;
        cfg.cut_seed = seed;
        // Two separate boards with the same settings. Their patterns must agree, or a failure
        // found with a given seed could not be reproduced.
        CutRun a(cfg), again(cfg);
        const std::string p = a.pattern();
        EXPECT_EQ(p.substr(0, 2), "11") << "flushed before the cut: seed " << seed;
        EXPECT_EQ(p.substr(6), "00") << "the cutting write and what follows: seed " << seed;
        EXPECT_EQ(p.find('T'), std::string::npos) << "a write command is kept or lost whole: seed " << seed;
        EXPECT_EQ(again.pattern(), p) << "the same seed cuts the same way: seed " << seed;
        ASSERT_EQ(a.power.cuts.size(), 1u);
        // Counts the lost writes among the four cached ones, characters 2 to 5 of the pattern. For
        // "11010100" that is two, and the message must say "2 of the 4 write commands cached".
        const size_t lost = static_cast<size_t>(std::count(p.begin() + 2, p.begin() + 6, '0'));
        EXPECT_NE(a.power.cuts[0].find(std::to_string(lost) + " of the 4 write commands cached"), std::string::npos)
            << a.power.cuts[0];
        EXPECT_EQ(a.drive->cached_sectors(), 0u);
        patterns.insert(p);
    }
    // Four cached writes give sixteen possible outcomes: the seed must reach
    // more than the all-or-nothing ones.
    EXPECT_GE(patterns.size(), 6u);
}

TEST(IdeStopAfterWrites, OptionsParse) {
    struct Case {
        const char* key;
        const char* value;
        bool ok;
    } cases[] = {
        {"stop-after-writes", "12", true}, {"stop-after-writes", "0x20", true}, {"stop-after-writes", "0", false},
        {"stop-after-writes", "x", false}, {"stop-after-writes", "", false},    {"cut-seed", "0", true},
        {"cut-seed", "987654321", true},   {"cut-seed", "-1", false},
    };
    for (const Case& c : cases) {
        AtaDriveConfig cfg;
        bool known = true;
        std::string err;
        EXPECT_EQ(parse_ata_drive_option(c.key, c.value, cfg, known, err), c.ok) << c.key << "=" << c.value;
        EXPECT_TRUE(known);
        // An error text must be given exactly when the value is refused: an empty one goes with
        // success, a filled one with failure. A bad value for a known key still leaves known set.
        EXPECT_EQ(err.empty(), c.ok) << err;
    }
    AtaDriveConfig cfg;
    bool known = true;
    std::string err;
    ASSERT_TRUE(parse_ata_drive_option("stop-after-writes", "0x20", cfg, known, err));
    ASSERT_TRUE(parse_ata_drive_option("cut-seed", "77", cfg, known, err));
    // 0x20 is read as hexadecimal, hence 32. This pins the number base and not just the parser's
    // acceptance.
    EXPECT_EQ(cfg.stop_after_writes, 32u);
    EXPECT_EQ(cfg.cut_seed, 77u);
}

TEST_F(IdeTest, TrimZeroesItsRanges) {
    std::vector<uint8_t> ranges(512, 0);
    // Writes entry i of the TRIM table: eight bytes, a 48-bit LBA and a 16-bit sector count, both
    // low byte first. Entry 0 for LBA 10 and two sectors becomes 0a 00 00 00 00 00 02 00.
    auto entry = [&](unsigned i, uint64_t lba, uint16_t n) {
        for (unsigned k = 0; k < 6; ++k) ranges[i * 8 + k] = static_cast<uint8_t>(lba >> (8 * k));
        ranges[i * 8 + 6] = static_cast<uint8_t>(n);
        ranges[i * 8 + 7] = static_cast<uint8_t>(n >> 8);
    };
    entry(0, 10, 2);
    entry(1, 20, 1);
    // Sector 12 is the first after the range of two that starts at 10, so it catches a count that
    // is taken one too high.
    const auto keep = disk_sector(12);
    // DATA SET MANAGEMENT with the TRIM bit in features. The count of 1 is the number of 512-byte
    // table blocks to send, not of sectors to clear; the unused entries have a length of 0.
    command28(0x06, 0, 1, 0x01);
    ASSERT_EQ(status() & AtaDrive::kDrq, AtaDrive::kDrq);
    write_block(ranges.data(), 512);
    b.wait_us(100);
    EXPECT_EQ(status(), 0x50);
    const std::vector<uint8_t> zero(512, 0);
    EXPECT_EQ(disk_sector(10), zero);
    EXPECT_EQ(disk_sector(11), zero);
    EXPECT_EQ(disk_sector(20), zero);
    EXPECT_EQ(disk_sector(12), keep);
    // 4095 + 2 passes the end of the 4096-sector disk by one. The two good entries are still in
    // the table, so a single bad range is enough to make the command fail.
    entry(2, 4095, 2);  // past the end
    command28(0x06, 0, 1, 0x01);
    write_block(ranges.data(), 512);
    b.wait_us(100);
    EXPECT_EQ(status(), 0x51);
}

// The bus-master engine of the primary channel, with a descriptor table at
// RAM offset 0x1000.
class IdeDmaTest : public IdeTest {
protected:
    // Read from the BAR at each use, because firmware_configure() decides the address after the
    // base fixture has been set up.
    uint16_t bm() { return static_cast<uint16_t>(fn->bar_base(PciIdeFunction::kBmBar)); }
    void SetUp() override {
        IdeTest::SetUp();
        // Gives the bus-master registers their ports; in the plain fixture no BAR is assigned. I/O
        // and mastering are enabled again afterwards so that the tests don't depend on what the
        // configuration left in the command register.
        b.pci.firmware_configure();
        b.set_cfg(16, 0, 0x04, 2, pcicfg::kCmdIo | pcicfg::kCmdMaster);
    }
    void prd(unsigned i, uint32_t addr, uint32_t count, bool last) {
        uint8_t* e = b.dma.ram.data() + 0x1000 + 8 * i;
        // The second word of a descriptor has the byte count in its low half and the end-of-table
        // flag on top. A count of 65536 is stored as 0, which this table format reads as 64 KiB.
        const uint32_t w1 = (count & 0xffff) | (last ? PciIdeBusMaster::kPrdEot : 0);
        std::memcpy(e, &addr, 4);
        std::memcpy(e + 4, &w1, 4);
    }
    // Offsets within the channel's register block: 0 is the command register, 2 the status and 4
    // the address of the descriptor table.
    void bm_out8(unsigned off, uint8_t v) { b.pci.io_write(static_cast<uint16_t>(bm() + off), 1, v); }
    void bm_out32(unsigned off, uint32_t v) { b.pci.io_write(static_cast<uint16_t>(bm() + off), 4, v); }
    uint8_t bm_status() {
        uint32_t v = 0;
        EXPECT_TRUE(b.pci.io_read(static_cast<uint16_t>(bm() + 2), 1, v));
        return static_cast<uint8_t>(v);
    }
    // READ DMA of `sectors` from LBA 0 with the table prepared.
    void dma_read(uint8_t sectors) {
        bm_out32(4, kRamBus + 0x1000);
        // The table and the direction are set while the engine is stopped. The start bit comes
        // after the drive's command and repeats the direction bit, since both live in the same
        // register.
        bm_out8(0, PciIdeBusMaster::kCmdToMemory);
        command28(0xc8, 0, sectors);
        bm_out8(0, PciIdeBusMaster::kCmdToMemory | PciIdeBusMaster::kCmdStart);
        b.wait_us(200);
    }
};

TEST_F(IdeDmaTest, ReadDmaFillsMemoryAndSetsTheInterruptBit) {
    // Two regions of two sectors each, apart in memory, so the four sectors come out right only if
    // the engine moves to the second descriptor at the proper byte.
    prd(0, kRamBus + 0x4000, 1024, false);
    prd(1, kRamBus + 0x8000, 1024, true);
    bm_out32(4, kRamBus + 0x1000);
    bm_out8(0, PciIdeBusMaster::kCmdToMemory);
    command28(0xc8, 0, 4);
    b.wait_us(200);
    // The command is out but the engine hasn't been started. The drive must stay busy and silent,
    // however long that lasts, as the data has nowhere to go.
    EXPECT_FALSE(irq()) << "waits for the engine";
    EXPECT_TRUE(b.in8(kCtl) & AtaDrive::kBsy);
    bm_out8(0, PciIdeBusMaster::kCmdToMemory | PciIdeBusMaster::kCmdStart);
    b.wait_us(200);
    EXPECT_TRUE(irq());
    // Compares the whole status: the interrupt bit is set, the active bit has gone because table
    // and transfer ended together, and there is no error bit.
    EXPECT_EQ(bm_status(), PciIdeBusMaster::kStIrq) << "interrupt, not active: the table was used up";
    EXPECT_EQ(status(), 0x50);
    EXPECT_EQ(std::memcmp(b.dma.ram.data() + 0x4000, disk->data.data(), 1024), 0);
    EXPECT_EQ(std::memcmp(b.dma.ram.data() + 0x8000, disk->data.data() + 1024, 1024), 0);
    // The interrupt bit is cleared by writing a one to it, whereas the drive bit simply takes the
    // value written. One write shows both behaviours.
    bm_out8(2, PciIdeBusMaster::kStIrq | PciIdeBusMaster::kStDrv0);
    EXPECT_EQ(bm_status(), PciIdeBusMaster::kStDrv0) << "interrupt bit cleared by a one; drive bit kept";
}

TEST_F(IdeDmaTest, WriteDmaTakesMemoryToDisk) {
    for (unsigned i = 0; i < 512; ++i) b.dma.ram[0x6000 + i] = static_cast<uint8_t>(0xc0 ^ i);
    prd(0, kRamBus + 0x6000, 512, true);
    bm_out32(4, kRamBus + 0x1000);
    // A clear direction bit means that the engine reads memory and the data goes to the disk.
    bm_out8(0, 0);
    command28(0xca, 33, 1);
    bm_out8(0, PciIdeBusMaster::kCmdStart);
    b.wait_us(200);
    EXPECT_EQ(status(), 0x50);
    EXPECT_EQ(std::memcmp(disk->data.data() + 33 * 512, b.dma.ram.data() + 0x6000, 512), 0);
}

TEST_F(IdeDmaTest, EngineErrorsAndUnderrun) {
    struct Case {
        const char* what;
        uint32_t addr, count;
        uint8_t sectors;
        uint8_t bm_status;
    };
    const Case cases[] = {
        {"region crossing 64 KiB", kRamBus + 0xff00, 512, 1, PciIdeBusMaster::kStError | PciIdeBusMaster::kStIrq},
        {"region outside RAM", kRamBus + kRamSize, 512, 1, PciIdeBusMaster::kStError | PciIdeBusMaster::kStIrq},
        {"table larger than the transfer", kRamBus + 0x4000, 4096, 2,
         PciIdeBusMaster::kStActive | PciIdeBusMaster::kStIrq},
    };
    for (const Case& c : cases) {
        // The rows share one engine, so it is stopped and its sticky error and interrupt bits are
        // cleared first; otherwise a row could pass on what the previous one left.
        bm_out8(0, 0);
        bm_out8(2, PciIdeBusMaster::kStError | PciIdeBusMaster::kStIrq);
        // One descriptor for each row. 0xff00 + 512 = 0x10100 crosses a 64 KiB boundary; kRamBus +
        // kRamSize is the first address past RAM; 4096 bytes for two sectors leave 3072 unused, so
        // the engine stays active.
        prd(0, c.addr, c.count, true);
        dma_read(c.sectors);
        EXPECT_TRUE(irq()) << c.what;
        EXPECT_EQ(bm_status(), c.bm_status) << c.what;
        status();
    }
    // Stopping the engine ends the underrun's active state.
    bm_out8(0, 0);
    EXPECT_EQ(bm_status() & PciIdeBusMaster::kStActive, 0);
}

TEST_F(IdeDmaTest, ShortTableAbortsTheCommand) {
    // The reverse of the oversized table: room for 512 bytes against a transfer of 1024. Running
    // out of table is an error for the drive's command, so it ends with ERR and ABRT.
    prd(0, kRamBus + 0x4000, 512, true);
    dma_read(2);
    EXPECT_EQ(status(), 0x51);
    EXPECT_EQ(b.in8(kCmd + 1), AtaDrive::kAbrt);
}

TEST_F(IdeDmaTest, NoBusMasteringNoTransfer) {
    // Takes away bus mastering but keeps I/O on, so that the registers still answer and the
    // refusal can be read from the engine's status.
    b.set_cfg(16, 0, 0x04, 2, pcicfg::kCmdIo);
    prd(0, kRamBus + 0x4000, 512, true);
    dma_read(1);
    EXPECT_TRUE(bm_status() & PciIdeBusMaster::kStError);
}

// Faults planted by option, as a test sees them through the registers.
TEST(IdeFaults, Table) {
    struct Case {
        const char* option;
        uint8_t cmd;  // on LBA 8, 4 sectors
        bool dma;
        uint8_t status, error;
        bool irq;
        // Expected low byte of the LBA left in the registers; 0 means that it isn't compared.
        uint32_t error_lba;
    };
    // Commands are counted from 1 on a fresh board for each row. The DMA rows send SET FEATURES
    // first, which makes the read itself cmd2. Error 0x84 is the CRC bit together with ABRT, 0x40
    // an uncorrectable sector, 0x10 an address not found.
    const Case cases[] = {
        {"media@10", 0x20, false, 0x51, 0x40, true, 10},
        {"idnf@9", 0x20, false, 0x51, 0x10, true, 9},
        {"abrt@cmd1", 0x20, false, 0x51, 0x04, true, 0},
        {"media@10", 0xc8, true, 0x51, 0x40, true, 10},
        {"crc@cmd2", 0xc8, true, 0x51, 0x84, true, 0},
        {"noirq@cmd1", 0x10, false, 0x50, 0, false, 0},
        {"busy@cmd1", 0x10, false, 0x80, 0, false, 0},
        // The whole-command kinds planted at a sector the command touches.
        {"busy@9", 0x20, false, 0x80, 0, false, 0},
        {"noirq@11", 0x20, false, 0x50, 0, false, 0},
        {"crc@10", 0xc8, true, 0x51, 0x84, true, 8},
        {"crc@10", 0x20, false, 0x50, 0, true, 0},  // no CRC without Ultra-DMA
        {"busy@12", 0x20, false, 0x50, 0, true, 0},  // not touched
    };
    for (const Case& c : cases) {
        Buses b;
        AtaDriveConfig cfg;
        bool known;
        std::string err;
        ASSERT_TRUE(parse_ata_drive_option("fault", c.option, cfg, known, err)) << err;
        IdeM5229 fn(b.ctx, {});
        ASSERT_TRUE(b.pci.add(16, 0, &fn));
        ASSERT_TRUE(fn.attach_legacy());
        fn.add_drive(0, 0, std::make_unique<MemDisk>(64), cfg);
        fn.reset();
        b.pci.firmware_configure();
        b.set_cfg(16, 0, 0x04, 2, pcicfg::kCmdIo | pcicfg::kCmdMaster);
        b.wait_us(AtaDrive::kResetUs + 1);
        // Ultra-DMA mode first (command 1).
        if (c.dma) {
            // SET FEATURES, subcommand 0x03 (transfer mode), with 0x45 for Ultra-DMA 5. The CRC
            // faults need this, as the check exists for Ultra-DMA transfers alone.
            b.out8(0x1f1, 0x03);
            b.out8(0x1f2, 0x45);
            b.out8(0x1f6, 0xa0);
            b.out8(0x1f7, 0xef);
            b.wait_us(100);
            b.in8(0x1f7);
        }
        const uint16_t bm = static_cast<uint16_t>(fn.bar_base(PciIdeFunction::kBmBar));
        // A single descriptor of 2048 bytes, just the four sectors that the command reads. The PIO
        // rows have it in memory too but don't start the engine.
        const uint32_t table = kRamBus + 0x1000, w1 = 2048 | PciIdeBusMaster::kPrdEot, addr = kRamBus + 0x4000;
        std::memcpy(b.dma.ram.data() + 0x1000, &addr, 4);
        std::memcpy(b.dma.ram.data() + 0x1004, &w1, 4);
        b.pci.io_write(static_cast<uint16_t>(bm + 4), 4, table);
        b.out8(0x1f2, 4);
        b.out8(0x1f3, 8);
        b.out8(0x1f4, 0);
        b.out8(0x1f5, 0);
        b.out8(0x1f6, 0xe0);
        // The engine is started ahead of the command here, the other way round from dma_read(). It
        // then has to wait for the drive to offer data.
        if (c.dma) b.pci.io_write(bm, 1, PciIdeBusMaster::kCmdToMemory | PciIdeBusMaster::kCmdStart);
        b.out8(0x1f7, c.cmd);
        bool irq = false;
        for (int blk = 0; blk < 4; ++blk) {
            b.wait_us(200);
            // Collected over all passes with OR, and sampled before anything could acknowledge it.
            // The loop reads just the alternate status, so the interrupt is still up when the main
            // status is read at the end.
            irq |= fn.channel(0).irq().level();
            // 0x89 covers BSY, DRQ and ERR, and going on needs DRQ alone. A stuck, failed or
            // finished command ends the loop; for media@10 two good sectors are drained before the
            // third stops it.
            if ((b.in8(0x3f6) & 0x89) != 0x08) break;
            for (int i = 0; i < 256; ++i) b.in16(0x1f0);
        }
        EXPECT_EQ(irq, c.irq) << c.option;
        EXPECT_EQ(b.in8(0x1f7), c.status) << c.option;
        if (c.status & 1) {
            EXPECT_EQ(b.in8(0x1f1), c.error) << c.option;
            if (c.error_lba) {
                EXPECT_EQ(b.in8(0x1f3), c.error_lba) << c.option;
            }
        }
        if (c.status & 0x80) {
            // Only a reset frees a stuck drive.
            b.out8(0x3f6, 0x0e);
            b.wait_us(10);
            b.out8(0x3f6, 0x0a);
            b.wait_us(AtaDrive::kResetUs + 1);
            EXPECT_EQ(b.in8(0x1f7), 0x50) << c.option;
        }
    }
}

// Faults by command count: the N-th command alone, or from it on.
TEST(IdeFaults, ByCommandCountOnceOrOnward) {
    struct Case {
        const char* option;
        // A plain count hits one command and needs no ":once". A trailing "+" fails that command
        // and those after it, and ":once" limits even that to the first hit.
        const char* want;  // per command 1..5: '.' done, 'A' aborted
    };
    const Case cases[] = {
        {"abrt@cmd2", ".A..."},
        {"abrt@cmd2:once", ".A..."},
        {"abrt@cmd2+", ".AAAA"},
        {"abrt@cmd4+:once", "...A."},
    };
    for (const Case& c : cases) {
        // A new board for each row, so that the drive's command count starts again from 1.
        Buses b;
        AtaDriveConfig cfg;
        bool known;
        std::string err;
        ASSERT_TRUE(parse_ata_drive_option("fault", c.option, cfg, known, err)) << err;
        IdeM5229 fn(b.ctx, {});
        ASSERT_NO_FATAL_FAILURE(attach_one_drive(b, fn, 64, cfg));
        std::string got;
        for (int i = 0; i < 5; ++i) {
            b.out8(0x1f6, 0xa0);
            b.out8(0x1f7, 0x10);  // RECALIBRATE
            b.wait_us(100);
            got += (b.in8(0x1f7) & 1) ? 'A' : '.';
        }
        EXPECT_EQ(got, c.want) << c.option;
    }
}

// The command log numbers the commands as fault=KIND@cmdN counts them:
// the log's number of a command planted with a fault is the N that fails it.
TEST(IdeFaults, CommandLogNumbersAsTheFaultsCount) {
    // The process id keeps test runs that share a temporary directory from writing to the same
    // file.
    const std::string log = ::testing::TempDir() + "ide-cmd-log-" + std::to_string(::getpid());
    {
        Buses b;
        AtaDriveConfig cfg;
        bool known;
        std::string err;
        ASSERT_TRUE(parse_ata_drive_option("cmd-log", log, cfg, known, err)) << err;
        ASSERT_TRUE(parse_ata_drive_option("fault", "abrt@cmd3", cfg, known, err)) << err;
        // An empty path is refused, and the refusal must not disturb the log path accepted above:
        // the file is still expected there at the end.
        EXPECT_FALSE(parse_ata_drive_option("cmd-log", "", cfg, known, err));
        IdeM5229 fn(b.ctx, {});
        ASSERT_NO_FATAL_FAILURE(attach_one_drive(b, fn, 64, cfg));
        // Different command bytes, so that a shifted or missing entry would show in the log. The
        // third is the one aborted, and it must be logged and counted like the others.
        const uint8_t cmds[] = {0x10, 0xe7, 0xea, 0x10};
        std::string got;
        for (uint8_t cmd : cmds) {
            b.out8(0x1f6, 0xe0);
            b.out8(0x1f7, cmd);
            b.wait_us(100);
            got += (b.in8(0x1f7) & 1) ? 'A' : '.';
        }
        EXPECT_EQ(got, "..A.");
    }  // the drive goes, and closes its log
    // Opened after the block above has ended, because the drive closes its log when it is
    // destroyed; earlier, lines could still be held in a buffer.
    std::FILE* f = std::fopen(log.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string text;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    std::remove(log.c_str());
    EXPECT_EQ(text, "1 0x10\n2 0xe7\n3 0xea\n4 0x10\n");
}

// The failing sector is reported as the command addressed it: in LBA
// terms for an LBA command, as cylinder, head and sector for a CHS one.
TEST(IdeFaults, ErrorAddressInTheCommandsOwnTerms) {
    struct Case {
        const char* what;
        uint8_t device;  // with the head or LBA bits 24-27
        uint8_t sector, cyl_lo, cyl_hi;
        uint8_t want_sector, want_cyl_lo, want_cyl_hi, want_device;
    };
    // LBA 2000 = cylinder 1, head 15, sector 48 in 16 heads of 63 sectors.
    const Case cases[] = {
        {"lba", 0xe0, 0xce, 0x07, 0x00, 0xd0, 0x07, 0x00, 0xe0},
        {"chs", 0xaf, 46, 1, 0, 48, 1, 0, 0xaf},
    };
    // Both rows name LBA 1998. As an LBA it is 0x7ce, hence 0xce and 0x07. As CHS it is 1 * 1008 +
    // 15 * 63 + 45, hence cylinder 1, head 15 and sector 46, as sectors count from 1. Two sectors
    // on, these become 0x7d0 and sector 48.
    for (const Case& c : cases) {
        Buses b;
        AtaDriveConfig cfg;
        bool known;
        std::string err;
        ASSERT_TRUE(parse_ata_drive_option("fault", "media@2000", cfg, known, err));
        IdeM5229 fn(b.ctx, {});
        ASSERT_NO_FATAL_FAILURE(attach_one_drive(b, fn, 4096, cfg));
        b.out8(0x1f2, 4);  // from 1998: the third sector fails
        b.out8(0x1f3, c.sector);
        b.out8(0x1f4, c.cyl_lo);
        b.out8(0x1f5, c.cyl_hi);
        b.out8(0x1f6, c.device);
        b.out8(0x1f7, 0x20);
        for (int blk = 0; blk < 4; ++blk) {
            b.wait_us(200);
            // Drains the good sectors, 1998 and 1999, and stops at the one that fails. The
            // registers are looked at after that, when they hold the address of the error.
            if ((b.in8(0x3f6) & 0x89) != 0x08) break;
            for (int i = 0; i < 256; ++i) b.in16(0x1f0);
        }
        EXPECT_EQ(b.in8(0x1f7), 0x51) << c.what;
        EXPECT_EQ(b.in8(0x1f1), AtaDrive::kUnc) << c.what;
        EXPECT_EQ(b.in8(0x1f3), c.want_sector) << c.what;
        EXPECT_EQ(b.in8(0x1f4), c.want_cyl_lo) << c.what;
        EXPECT_EQ(b.in8(0x1f5), c.want_cyl_hi) << c.what;
        // The device register must keep the form of the command: 0xe0 has the LBA bit, 0xaf has it
        // clear and the head, 15, in the low nibble.
        EXPECT_EQ(b.in8(0x1f6), c.want_device) << c.what;
    }
}

namespace {

// The IDENTIFY words of a default drive over `disk`, CHS-only or not.
void identify_words(BlockBacking& disk, bool chs_only, uint16_t (&w)[256]) {
    // Builds a drive with no channel or board around it. IDENTIFY data depends on the options and
    // the disk's size, so a stopped clock is enough.
    AtaDriveConfig cfg;
    cfg.chs_only = chs_only;
    Clock clock;
    AtaDrive d(clock, disk, cfg, 0);
    d.identify(w);
}

}  // namespace

// What IDENTIFY announces follows the drive options, and a drive never
// announces an addressing it does not take.
TEST(IdeIdentify, WordsFollowTheDriveOptions) {
    struct Case {
        const char* option;  // KEY=VALUE, or "" for the defaults
        unsigned word;
        // Only the bits under the mask are compared, so a row can check a single capability
        // without fixing the rest of the word.
        uint16_t mask, want;
    };
    const Case cases[] = {
        {"", 49, 0x0200, 0x0200},            // LBA
        {"", 83, 0x0400, 0x0400},            // 48-bit addressing
        {"", 60, 0xffff, 4096},
        {"", 100, 0xffff, 4096},
        {"chs=on", 49, 0x0200, 0},
        {"chs=on", 60, 0xffff, 0},
        {"chs=on", 83, 0x0400, 0},
        {"chs=on", 86, 0x0400, 0},
        {"chs=on", 100, 0xffff, 0},
        {"lba48=off", 83, 0x0400, 0},
        {"lba48=off", 60, 0xffff, 4096},
        {"lba28=0x800", 60, 0xffff, 0x800},
        {"lba28=0x800", 100, 0xffff, 4096},
        {"lba28=0x100000", 60, 0xffff, 4096},  // never more than the disk holds
        {"lba28=0x100000", 61, 0xffff, 0},
        {"multiple=0", 47, 0xffff, 0},
        {"multiple=8", 47, 0x00ff, 8},
        {"io32=off", 48, 0x0001, 0},
        {"udma=none", 53, 0x0004, 0},
        {"udma=none", 88, 0xffff, 0},
        {"udma=2", 88, 0x00ff, 0x07},
        {"mwdma=none", 63, 0x00ff, 0},
        {"trim=off", 169, 0x0001, 0},
        // A drive without LBA has no TRIM.
        {"chs=on", 169, 0x0001, 0},
        // The older PIO word names mode 0, 1 or 2, never one the drive lacks.
        {"pio=0", 51, 0xff00, 0x0000},
        {"pio=1", 51, 0xff00, 0x0100},
        {"pio=2", 51, 0xff00, 0x0200},
        {"pio=4", 51, 0xff00, 0x0200},
        // Cycle times are those of the fastest mode the drive has.
        {"pio=0", 67, 0xffff, 600},
        {"pio=0", 68, 0xffff, 600},
        {"pio=1", 67, 0xffff, 383},
        {"pio=1", 68, 0xffff, 383},
        {"pio=2", 68, 0xffff, 240},
        {"pio=3", 67, 0xffff, 240},
        {"pio=3", 68, 0xffff, 180},
        {"pio=4", 67, 0xffff, 120},
        {"pio=4", 68, 0xffff, 120},
        // Modes 3 and 4 are bits of word 64, only for a drive that has them.
        {"pio=2", 64, 0x0003, 0},
        {"pio=3", 64, 0x0003, 1},
        {"pio=4", 64, 0x0003, 3},
    };
    for (const Case& c : cases) {
        // Starts from the defaults for each row, so an option can't leak into the next one. An
        // expected value such as lba28=0x100000 giving 4096 shows the smaller of option and disk
        // size winning.
        AtaDriveConfig cfg;
        const std::string opt = c.option;
        if (!opt.empty()) {
            bool known;
            std::string err;
            // Splits KEY=VALUE at the first equals sign. The empty option is kept out by the test
            // above, since it has none to find.
            const size_t eq = opt.find('=');
            ASSERT_TRUE(parse_ata_drive_option(opt.substr(0, eq), opt.substr(eq + 1), cfg, known, err)) << err;
        }
        Clock clock;
        MemDisk disk(4096);
        AtaDrive d(clock, disk, cfg, 0);
        uint16_t w[256];
        d.identify(w);
        EXPECT_EQ(w[c.word] & c.mask, c.want) << c.option << " word " << c.word;
    }
    // Disks too small for one cylinder of 16 heads of 63 sectors still get
    // a geometry with a cylinder.
    const struct {
        // 64 sectors give one head of 63, so one sector is left out; 200 give three heads, 189
        // sectors; 40 don't fill a track, so the track shrinks to 40; 1008 is exactly 16 heads of
        // 63.
        size_t sectors;
        uint16_t cyl, heads, spt;
    } small[] = {{64, 1, 1, 63}, {200, 1, 3, 63}, {40, 1, 1, 40}, {1008, 1, 16, 63}};
    for (const auto& c : small) {
        MemDisk disk(c.sectors);
        uint16_t w[256];
        identify_words(disk, true, w);
        EXPECT_EQ(w[1], c.cyl) << c.sectors;
        EXPECT_EQ(w[3], c.heads) << c.sectors;
        EXPECT_EQ(w[6], c.spt) << c.sectors;
        EXPECT_EQ(w[54], c.cyl) << c.sectors << ": current geometry";
        // Words 57 and 58 hold the capacity in the current geometry, low word first. It is the
        // product of the three values, not the disk's size: 189 for the disk of 200 sectors.
        EXPECT_EQ(uint32_t(w[57]) | uint32_t(w[58]) << 16, uint32_t(c.cyl) * c.heads * c.spt) << c.sectors;
    }
}

namespace {

// A disk of a given size whose contents are never read.
class SizeOnlyDisk : public BlockBacking {
public:
    // Holds the size alone, so a disk of 200 GB needs no memory. Reads and writes fail, which
    // means that IDENTIFY must get by without touching the contents.
    explicit SizeOnlyDisk(uint64_t sectors) : bytes_(sectors * 512) {}
    uint64_t size() const override { return bytes_; }
    bool read(uint64_t, void*, size_t) override { return false; }
    bool write(uint64_t, const void*, size_t) override { return false; }

private:
    uint64_t bytes_;
};

}  // namespace

// The current CHS words never pass 16383 cylinders of 16 heads of 63
// sectors, and the current capacity is their product.
TEST(IdeIdentify, CurrentGeometryStaysWithinTheAtaCeiling) {
    // A cylinder is 16 * 63 = 1008 sectors. Adding 5000 sectors to 16383 cylinders would make
    // 16387, and the words must stay at 16383; one sector short of 16383 cylinders must give
    // 16382.
    const struct {
        uint64_t sectors;
        bool chs;
        uint16_t cyl;
    } cases[] = {
        {390625000, false, 16383},             // 200 GB
        {uint64_t(16383) * 1008, false, 16383},
        {uint64_t(16383) * 1008 + 5000, false, 16383},
        {uint64_t(16382) * 1008 + 1007, false, 16382},
        {390625000, true, 16383},              // CHS only: the disk is cut there
        {20160, true, 20},
    };
    for (const auto& c : cases) {
        SizeOnlyDisk disk(c.sectors);
        uint16_t w[256];
        identify_words(disk, c.chs, w);
        EXPECT_EQ(w[1], c.cyl) << c.sectors;
        EXPECT_EQ(w[54], c.cyl) << c.sectors;
        EXPECT_EQ(w[55], 16) << c.sectors;
        EXPECT_EQ(w[56], 63) << c.sectors;
        EXPECT_LE(w[54], 16383) << c.sectors;
        // Widened before the multiplication, since the ceiling 16383 * 16 * 63 = 16514064 needs
        // more than 16 bits.
        EXPECT_EQ(uint32_t(w[57]) | uint32_t(w[58]) << 16, uint32_t(w[54]) * w[55] * w[56]) << c.sectors;
    }
}

TEST(IdeFaults, OnceFaultsClearAfterOneHit) {
    Buses b;
    AtaDriveConfig cfg;
    bool known;
    std::string err;
    ASSERT_TRUE(parse_ata_drive_option("fault", "media@3:once", cfg, known, err));
    IdeM5229 fn(b.ctx, {});
    ASSERT_NO_FATAL_FAILURE(attach_one_drive(b, fn, 64, cfg));
    // The same read twice: the first hits the fault and shows ERR, the second finds it used up and
    // has data ready.
    for (uint8_t expect : {uint8_t{0x51}, uint8_t{0x58}}) {
        b.out8(0x1f2, 1);
        b.out8(0x1f3, 3);
        b.out8(0x1f4, 0);
        b.out8(0x1f5, 0);
        b.out8(0x1f6, 0xe0);
        b.out8(0x1f7, 0x20);
        b.wait_us(100);
        EXPECT_EQ(b.in8(0x1f7), expect);
        // Stops as soon as DRQ is clear. The failed pass offers no data and skips the loop, while
        // the good pass drains its 256 words.
        for (int i = 0; i < 256 && (b.in8(0x3f6) & 0x08); ++i) b.in16(0x1f0);
    }
}

// Two drives on one cable, probed and set up the way the task-file core
// does it: register test, software reset, signatures, polled IDENTIFY of
// each, then a command on drive 1 that drive 0 must not see.
TEST(IdeTwoDrives, ProbeAndSelection) {
    Buses b;
    IdeM5229 fn(b.ctx, {});
    ASSERT_TRUE(b.pci.add(16, 0, &fn));
    ASSERT_TRUE(fn.attach_legacy());
    AtaDriveConfig c1;
    c1.model = "SECOND";
    auto* d0 = new MemDisk(64);
    auto* d1 = new MemDisk(32);
    // The function takes ownership of both disks; the plain pointers must not be deleted here.
    fn.add_drive(0, 0, std::unique_ptr<BlockBacking>(d0), {});
    fn.add_drive(0, 1, std::unique_ptr<BlockBacking>(d1), c1);
    fn.reset();
    b.set_cfg(16, 0, 0x04, 2, pcicfg::kCmdIo);
    b.wait_us(AtaDrive::kResetUs + 1);
    // 0xa0 selects drive 0 and 0xb0 drive 1. Two different values are written and read back,
    // because one alone could match what the register already held.
    for (uint8_t sel : {uint8_t{0xa0}, uint8_t{0xb0}}) {
        b.out8(0x1f6, sel);
        for (uint8_t v : {uint8_t{0x02}, uint8_t{0x01}}) {
            b.out8(0x1f4, v);
            EXPECT_EQ(b.in8(0x1f4), v) << std::hex << int(sel);
        }
    }
    b.out8(0x1f6, 0xa0);
    // The reset line reaches both drives, whichever is selected, so one pulse is enough and each
    // drive is then checked for the signature.
    b.out8(0x3f6, 0x0e);
    b.wait_us(2000);
    b.in8(0x1f1);
    b.out8(0x3f6, 0x0a);
    // Shared by both drives, not restarted for the second. The two resets run side by side, so
    // waiting for drive 0 should leave drive 1 ready as well, and the total stays under 20 polls,
    // or 2 ms.
    int polls = 0;
    for (uint8_t sel : {uint8_t{0xa0}, uint8_t{0xb0}}) {
        b.out8(0x1f6, sel);
        while (b.in8(0x1f7) & 0x80 && polls < 310000) {
            b.wait_us(100);
            ++polls;
        }
        EXPECT_EQ(b.in8(0x1f5), 0x00);
        EXPECT_EQ(b.in8(0x1f4), 0x00);
        EXPECT_EQ(b.in8(0x1f3), 0x01);
        EXPECT_EQ(b.in8(0x1f2), 0x01);
    }
    EXPECT_LT(polls, 20);
    b.out8(0x3f6, 0x08);
    unsigned capacity[2];
    for (unsigned unit = 0; unit < 2; ++unit) {
        b.out8(0x1f6, static_cast<uint8_t>(0xa0 | unit << 4));
        EXPECT_EQ(b.in8(0x1f7), 0x50);
        // Sets nIEN before IDENTIFY, so that the command can be polled without its interrupt
        // reaching the line. The final status read acknowledges it before 0x08 clears nIEN again.
        b.out8(0x3f6, 0x0a);
        b.out8(0x1f7, 0xec);
        b.wait_us(10);
        int i = 0;
        while (!(b.in8(0x3f6) & 0x08) && i++ < 1000) b.wait_us(100);
        std::vector<uint16_t> w(256);
        for (auto& x : w) x = b.in16(0x1f0);
        // The low word of the sector count is enough for disks of 64 and 32 sectors, and the two
        // sizes tell which drive answered.
        capacity[unit] = w[60];
        EXPECT_EQ(b.in8(0x1f7), 0x50);
        b.out8(0x3f6, 0x08);
        if (unit == 1) {
            // The first character of the model is in the high byte of word 27, so "SECOND" starts
            // with 'S' above 'E'.
            EXPECT_EQ(w[27], ('S' << 8) | 'E');
        }
    }
    EXPECT_EQ(capacity[0], 64u);
    EXPECT_EQ(capacity[1], 32u);
    EXPECT_FALSE(fn.channel(0).irq().level()) << "polled: nIEN held the line";
    // SET MULTIPLE on drive 1 only.
    b.out8(0x1f6, 0xb0);
    b.out8(0x1f2, 8);
    b.out8(0x1f7, 0xc6);
    b.wait_us(100);
    EXPECT_TRUE(fn.channel(0).irq().level());
    // Selects drive 0 while drive 1 still has its interrupt pending. The line must drop now, and
    // drive 1 keeps its state for when it is selected again.
    b.out8(0x1f6, 0xa0);
    EXPECT_FALSE(fn.channel(0).irq().level()) << "only the selected drive drives INTRQ";
    b.out8(0x1f6, 0xb0);
    EXPECT_EQ(b.in8(0x1f7), 0x50);
    EXPECT_EQ(fn.channel(0).drive(1)->multiple_setting(), 8u);
    EXPECT_EQ(fn.channel(0).drive(0)->multiple_setting(), 0u);
    // Commands go to the selected drive alone. Had SET MULTIPLE or the second IDENTIFY reached
    // drive 0 as well, its count would be above 1.
    EXPECT_EQ(fn.channel(0).drive(0)->commands(), 1u) << "drive 0 ran only its IDENTIFY";
}

TEST(IdeDriveReset, SlowDriveStaysBusyForItsResetTime) {
    Buses b;
    AtaDriveConfig cfg;
    bool known;
    std::string err;
    ASSERT_TRUE(parse_ata_drive_option("reset-ms", "50", cfg, known, err)) << err;
    IdeM5229 fn(b.ctx, {});
    ASSERT_TRUE(b.pci.add(16, 0, &fn));
    ASSERT_TRUE(fn.attach_legacy());
    fn.add_drive(0, 0, std::make_unique<MemDisk>(16), cfg);
    fn.reset();
    b.set_cfg(16, 0, 0x04, 2, pcicfg::kCmdIo);
    // Each pass starts with a reset just begun. 49000 us lie before the 50 ms limit, and 1100 more
    // make 50100, just past it. The reset at the end of the first pass sets up the second.
    for (int pass = 0; pass < 2; ++pass) {  // power-up, then a software reset
        b.wait_us(49000);
        EXPECT_EQ(b.in8(0x1f7) & 0x80, 0x80) << pass;
        b.wait_us(1100);
        EXPECT_EQ(b.in8(0x1f7), 0x50) << pass;
        b.out8(0x3f6, 0x0e);
        b.wait_us(10);
        b.out8(0x3f6, 0x0a);
    }
}

TEST(IdeDriveOptions, ParserTable) {
    struct Case {
        const char* key;
        const char* value;
        bool ok;
        bool known;
    };
    const Case cases[] = {
        {"model", "A DISK", true, true},
        {"model", "0123456789012345678901234567890123456789X", false, true},
        {"udma", "none", true, true},
        {"udma", "7", false, true},
        {"pio", "none", false, true},
        {"multiple", "8", true, true},
        {"multiple", "6", false, true},
        {"lba28", "0x10000000", false, true},
        {"lba48", "off", true, true},
        {"chs", "", true, true},
        {"wcache", "maybe", false, true},
        {"fault", "media@100", true, true},
        {"fault", "busy@cmd0", false, true},
        {"fault", "abrt@cmd3+", true, true},
        {"fault", "abrt@cmd+", false, true},
        {"fault", "abrt@3+", false, true},  // onward only counts commands
        {"fault", "media@100:twice", false, true},
        {"fault", "melt@1", false, true},
        {"reset-ms", "40000", true, true},
        {"reset-ms", "soon", false, true},
        {"colour", "red", false, false},
    };
    for (const Case& c : cases) {
        AtaDriveConfig cfg;
        // Starts as false, so a true afterwards must come from the parser. Bad values for a known
        // key return false with known set; an unknown key returns false and leaves it clear, which
        // lets a caller try the key elsewhere.
        bool known = false;
        std::string err;
        EXPECT_EQ(parse_ata_drive_option(c.key, c.value, cfg, known, err), c.ok) << c.key << "=" << c.value;
        EXPECT_EQ(known, c.known) << c.key;
    }
}

TEST(IdeConfigSpace, IdentificationOfEachChip) {
    Buses b;
    IdeM5229 m(b.ctx, {});
    IdeOpti o(b.ctx, {});
    IdeCypress cy(b.ctx, 0x80);
    ASSERT_TRUE(b.pci.add(16, 0, &m));
    ASSERT_TRUE(b.pci.add(17, 0, &o));
    // Places a whole multi-function device in one call; the table below finds its functions 0, 1
    // and 2 at device 18.
    ASSERT_TRUE(cy.place(b.pci, 18));
    struct Case {
        unsigned dev, fn;
        // id has the device in its high half and the vendor in its low half. class_rev holds
        // class, subclass, interface byte and revision from the top: 0x01018ac4 is an IDE
        // controller with interface 0x8a, revision 0xc4.
        uint32_t id, class_rev;
    };
    const Case cases[] = {
        {16, 0, 0x522910b9, 0x01018ac4},
        {17, 0, 0xc6211045, 0x01018030},
        {18, 0, 0xc6931080, 0x06010000},
        {18, 1, 0xc6931080, 0x01018000},
        {18, 2, 0xc6931080, 0x01018000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(b.cfg(c.dev, c.fn, 0x00), c.id) << c.dev << "." << c.fn;
        EXPECT_EQ(b.cfg(c.dev, c.fn, 0x08), c.class_rev) << c.dev << "." << c.fn;
    }
    // The double word at 0x0c has the header type in bits 16 to 23, and its top bit marks a device
    // with several functions. Without it a bus scan would stop at function 0.
    EXPECT_TRUE(b.cfg(18, 0, 0x0c) & 0x00800000) << "multi-function";
}

TEST(IdeConfigSpace, M5229Registers) {
    Buses b;
    IdeM5229::Options o;
    // Channel 1 alone gets the 40-wire cable, so the expected 0x02 also shows which bit belongs to
    // which channel.
    o.cable40[1] = true;
    o.revision = 0xc3;
    IdeM5229 m(b.ctx, o);
    ASSERT_TRUE(b.pci.add(16, 0, &m));
    EXPECT_EQ(b.cfg(16, 0, 0x08, 1), 0xc3u);
    EXPECT_EQ(b.cfg(16, 0, 0x4a, 1), 0x02u) << "40-wire cable on channel 1";
    b.set_cfg(16, 0, 0x4a, 1, 0x00);
    EXPECT_EQ(b.cfg(16, 0, 0x4a, 1), 0x02u) << "cable bits are read-only";
    // The interface byte is locked until byte 0x50 bit 0x02 opens it.
    b.set_cfg(16, 0, 0x08, 4, 0x0101ffc3);
    // The write above tried to put 0xff into the interface byte, and while the lock is closed it
    // must stay 0x8a.
    EXPECT_EQ(b.cfg(16, 0, 0x09, 1), 0x8au);
    b.set_cfg(16, 0, 0x50, 1, 0x02);
    // Works on the byte above the revision: 0x8a | 0x40 = 0xca, and clearing 0x05 keeps both
    // channels in compatibility mode. It reads back as 0xfa, because the 0x30 bits are now shown
    // as well.
    b.set_cfg(16, 0, 0x08, 4, (b.cfg(16, 0, 0x08) | 0x4000) & ~0x0500u);
    EXPECT_EQ(b.cfg(16, 0, 0x09, 1), 0xfau) << "enable bits 0x30 shown";
    // Sets bits 0 and 2 of the interface byte, the native-mode bits of the two channels, and the
    // model must act on them and not just store them.
    b.set_cfg(16, 0, 0x08, 4, b.cfg(16, 0, 0x08) | 0x0500);
    EXPECT_TRUE(m.native(0) && m.native(1));
    for (unsigned r : {0x43u, 0x4bu, 0x4du, 0x53u, 0x5au, 0x5fu}) {
        b.set_cfg(16, 0, r, 1, 0xa5);
        EXPECT_EQ(b.cfg(16, 0, r, 1), 0xa5u) << std::hex << r;
    }
    b.set_cfg(16, 0, 0x54, 4, 0x12345678);
    EXPECT_EQ(b.cfg(16, 0, 0x54), 0x12345678u);
    // 0x75 shows the channels' interrupts and cannot be written.
    b.set_cfg(16, 0, 0x75, 1, 0xff);
    EXPECT_EQ(b.cfg(16, 0, 0x75, 1), 0u);
}

TEST(IdeConfigSpace, M5229PendingInterruptBits) {
    Buses b;
    IdeM5229 m(b.ctx, {});
    ASSERT_TRUE(b.pci.add(16, 0, &m));
    ASSERT_TRUE(m.attach_legacy());
    // The drive sits on channel 1 so that the bit, the ports and the IRQ are all those of the
    // secondary: 0x02 in register 0x75, ports from 0x170, and slave input 7 for IRQ 15.
    m.add_drive(1, 0, std::make_unique<MemDisk>(16), {});
    m.reset();
    b.set_cfg(16, 0, 0x04, 2, pcicfg::kCmdIo);
    b.wait_us(AtaDrive::kResetUs + 1);
    b.out8(0x176, 0xa0);
    b.out8(0x177, 0x10);
    b.wait_us(100);
    EXPECT_EQ(b.cfg(16, 0, 0x75, 1), 0x02u);
    EXPECT_TRUE(b.pic.irr(1) & 0x80) << "secondary on IRQ 15";
    b.in8(0x177);
    EXPECT_EQ(b.cfg(16, 0, 0x75, 1), 0u);
    // The bit follows the INTRQ pin, which nIEN releases.
    b.out8(0x177, 0x10);
    b.wait_us(100);
    ASSERT_EQ(b.cfg(16, 0, 0x75, 1), 0x02u);
    // Sets nIEN without acknowledging anything. The bit in 0x75 goes off with the pin and comes
    // back when nIEN is cleared, so it isn't a latch of its own.
    b.out8(0x376, 0x0a);
    EXPECT_EQ(b.cfg(16, 0, 0x75, 1), 0u) << "nIEN set while pending";
    b.out8(0x376, 0x08);
    EXPECT_EQ(b.cfg(16, 0, 0x75, 1), 0x02u);
    // Acknowledges the old interrupt before nIEN is set again; otherwise the last check could not
    // tell the new command's interrupt from this one.
    b.in8(0x177);
    b.out8(0x376, 0x0a);
    b.out8(0x177, 0x10);
    b.wait_us(100);
    EXPECT_EQ(b.cfg(16, 0, 0x75, 1), 0u) << "a polled command";
}

TEST(IdeConfigSpace, AliBridgeLogsByte58WithTime) {
    Buses b;
    AliM1533 isa;
    // The bridge stamps its log entries with this clock, so it has to be connected before the
    // first write to byte 0x58.
    isa.set_clock(&b.clock);
    ASSERT_TRUE(b.pci.add(7, 0, &isa));
    EXPECT_EQ(b.cfg(7, 0, 0x58, 1), 0x0cu) << "both channels' state machines run at power-up";
    // 0x4c and 0x48 differ in bit 0x04, the run bit of channel 0. The three writes hold that
    // channel low for the 1000 us between the second and the third.
    b.set_cfg(7, 0, 0x58, 1, 0x4c);
    b.set_cfg(7, 0, 0x58, 1, 0x48);
    b.wait_us(1000);
    b.set_cfg(7, 0, 0x58, 1, 0x4c);
    const auto& log = isa.ide_state_writes();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].value, 0x48);
    // Differences between time stamps are in clock cycles, so the expected 1000 us are converted
    // before they are compared.
    EXPECT_EQ(log[2].when - log[1].when, Clock::us_to_cycles(1000));
    EXPECT_EQ(b.cfg(7, 0, 0x58, 1), 0x4cu);
}

// The reset work-around's pulse as a trace reader sees it: one line per
// write and, when a channel's bit comes back, how long it was low.
TEST(IdeConfigSpace, AliBridgeTellsHowLongAChannelWasHeldLow) {
    Buses b;
    AliM1533 isa;
    isa.set_clock(&b.clock);
    std::vector<std::string> lines;
    // The callback is given together with an untyped context pointer. The lambda captures nothing
    // and gets the vector back from that pointer, which is the address passed as the second
    // argument.
    isa.set_note([](void* c, const std::string& l) { static_cast<std::vector<std::string>*>(c)->push_back(l); },
                 &lines);
    ASSERT_TRUE(b.pci.add(7, 0, &isa));
    // Moves time off zero, so the reported "at 5 us" and "at 1205 us" are real times and the 1200
    // us held low must be a difference, not the current time.
    b.wait_us(5);
    b.set_cfg(7, 0, 0x58, 1, 0x08);  // channel 0 low
    b.wait_us(1200);
    b.set_cfg(7, 0, 0x58, 1, 0x0c);
    b.set_cfg(7, 0, 0x58, 1, 0x04);  // channel 1 low
    // Byte 0x58 is the lowest of the four written here, so it gets 0x0c. It follows the previous
    // write with no time passing, hence a pulse of 0 us, which must still be reported.
    b.set_cfg(7, 0, 0x58, 4, 0x0c);  // back, in a 32-bit write
    const std::vector<std::string> want = {
        "m1533: byte 0x58 <- 0x08 at 5 us",
        "m1533: byte 0x58 <- 0x0c at 1205 us",
        "m1533: IDE channel 0 state machine held low for 1200 us",
        "m1533: byte 0x58 <- 0x04 at 1205 us",
        "m1533: byte 0x58 <- 0x0c at 1205 us",
        "m1533: IDE channel 1 state machine held low for 0 us",
    };
    EXPECT_EQ(lines, want);
}

TEST(IdeCypressTest, FunctionsCarryOneChannelEach) {
    Buses b;
    IdeCypress cy(b.ctx, 0x80);
    ASSERT_TRUE(cy.place(b.pci, 16));
    ASSERT_TRUE(cy.ide(1).attach_legacy());
    ASSERT_TRUE(cy.ide(2).attach_legacy());
    // Each function numbers its own channel from 0, so channel 0 of function 2 is the one at
    // 0x170. The drive goes there and not on channel 1.
    cy.ide(2).add_drive(0, 0, std::make_unique<MemDisk>(16), {});
    cy.ide(1).reset();
    cy.ide(2).reset();
    b.set_cfg(16, 1, 0x04, 2, pcicfg::kCmdIo);
    b.set_cfg(16, 2, 0x04, 2, pcicfg::kCmdIo);
    b.wait_us(AtaDrive::kResetUs + 1);
    EXPECT_EQ(b.in8(0x1f7), 0xff) << "function 1 has no drive";
    b.out8(0x176, 0xa0);
    EXPECT_EQ(b.in8(0x177), 0x50) << "function 2 answers at 0x170";
    b.out8(0x177, 0x10);
    b.wait_us(100);
    EXPECT_TRUE(b.pic.irr(1) & 0x80) << "IRQ 15";
    // Turns off I/O for function 2 alone. Its ports must float even though function 1 still has
    // I/O enabled, as each function obeys its own command register.
    b.set_cfg(16, 2, 0x04, 2, 0);
    EXPECT_EQ(b.in8(0x177), 0xff);
    // Written through configuration space and read both from the model and back through the bus,
    // so storing the value and decoding the register are checked together.
    b.set_cfg(16, 1, 0x4c, 4, 0x99992020);
    EXPECT_EQ(cy.ide(1).timing(), 0x99992020u);
    EXPECT_EQ(b.cfg(16, 1, 0x4c), 0x99992020u);
}

TEST(IdeOptiTest, UnlockSequenceReachesTheChipRegisters) {
    Buses b;
    // The last value is the speed index that the chip's registers report as a strap further down;
    // the second channel is expected to be disabled under these options.
    IdeOpti o(b.ctx, IdeOpti::Options{0x30, 0x80, true, 1});
    ASSERT_TRUE(b.pci.add(16, 0, &o));
    ASSERT_TRUE(o.attach_legacy());
    o.add_drive(0, 0, std::make_unique<MemDisk>(16), {});
    o.reset();
    b.set_cfg(16, 0, 0x04, 2, pcicfg::kCmdIo);
    b.wait_us(AtaDrive::kResetUs + 1);
    EXPECT_EQ(b.cfg(16, 0, 0x40, 1), 0x08u);
    EXPECT_EQ(b.in8(0x177), 0xff) << "second channel disabled";
    b.out8(0x1f6, 0xa0);
    // Leaves a known value in the drive's count register. The register accesses that follow use
    // the same ports, and this value shows later whether any of them reached the drive.
    b.out8(0x1f2, 0x55);
    // The sequence is two 16-bit reads of 0x1f1 and then a byte write of 0x03 to 0x1f2. After it
    // the ports of the channel address the chip's registers in place of the drive's.
    auto open = [&] {
        b.in16(0x1f1);
        b.in16(0x1f1);
        b.out8(0x1f2, 0x03);
    };
    open();
    EXPECT_EQ(b.in8(0x1f5), 1) << "strap: speed index";
    b.out8(0x1f3, 0x11);        // control
    // Chooses the drive whose cycle registers appear at 0x1f0 and 0x1f1, so this must be written
    // before them. Drive 0 keeps its zeros, as checked below.
    b.out8(0x1f6, 0x01);        // cycle registers of drive 1
    b.out8(0x1f0, 0x42);        // read cycle
    b.out8(0x1f1, 0x43);        // write cycle
    // Ends the access to the chip's registers and gives the ports back to the drive.
    b.out8(0x1f2, 0x83);
    EXPECT_EQ(o.control(0), 0x11);
    EXPECT_EQ(o.read_cycle(0, 1), 0x42);
    EXPECT_EQ(o.write_cycle(0, 1), 0x43);
    EXPECT_EQ(o.read_cycle(0, 0), 0);
    // Closed again: the task file is the drive's, untouched.
    EXPECT_EQ(b.in8(0x1f2), 0x55);
    EXPECT_EQ(b.in8(0x1f7), 0x50);
    // A single read does not open it.
    b.in16(0x1f1);
    b.out8(0x1f2, 0x03);
    EXPECT_EQ(b.in8(0x1f2), 0x03);
}

}  // namespace
}  // namespace emu
