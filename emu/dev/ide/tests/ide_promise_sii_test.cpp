// The Promise, SATALink and Intel 31244 chip models: their configuration
// registers, the registers beside the DMA engines, the window layouts and
// what reaches the drive and the PHY through them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "dev/context.h"
#include "dev/ide/ide_promise.h"
#include "dev/ide/ide_sii.h"
#include "dev/tests/model_buses.h"

namespace emu {
namespace {

using Buses = ModelBuses<NoDma>;

// ---- Promise Ultra.

TEST(PromiseUltra, StateWordByClassCableAndOptions) {
    struct Case {
        const char* what;
        IdePromise::Options o;
        uint32_t state;
    };
    IdePromise::Options u33;
    u33.product = 0x4d33;
    // No product is set, so this case also pins down the default Options as the Ultra66 class.
    IdePromise::Options u66_40;
    u66_40.cable40[1] = true;
    IdePromise::Options u100_off;
    u100_off.product = 0x4d30;
    u100_off.second_disabled = true;
    u100_off.raid = true;
    // On the newer class channel c is enabled at 0x1000 << c and its 40-wire bit is 0x0400 << c.
    // So 0x3880 is 0x3000 for two channels, 0x0800 for the cable and the 0x80 found in all three
    // rows; 0x1081 is channel 0 alone, 0x80 and the RAID bit.
    const Case cases[] = {
        {"Ultra33 enables at 0x02 << c", u33, 0x0086},
        {"Ultra66, 40 wires on channel 1", u66_40, 0x3880},
        {"Ultra100, RAID on, channel 1 off", u100_off, 0x1081},
    };
    for (const Case& c : cases) {
        Buses b;
        IdePromise fn(b.ctx, c.o);
        EXPECT_EQ(fn.cfg_read(IdePromise::kState, 4), c.state) << c.what;
        // Only the RAID bit is software's.
        fn.cfg_write(IdePromise::kState, 4, 0);
        // After a write of zero, 0x1081 must read 0x1080, and the other two words must not change.
        EXPECT_EQ(fn.cfg_read(IdePromise::kState, 4), c.state & ~1u) << c.what;
    }
}

TEST(PromiseUltra, TimingWordsAndChipRegistersBesideTheEngines) {
    Buses b;
    IdePromise fn(b.ctx, IdePromise::Options{});
    // Each drive has one 4-byte word, ordered by channel and then by drive, so offset 12 is word
    // 3: channel 1, drive 1.
    fn.cfg_write(IdePromise::kTiming + 12, 4, 0x004124f1);
    EXPECT_EQ(fn.timing(1, 1), 0x004124f1u);
    constexpr unsigned kBm = PciIdeFunction::kBmBar;
    // The offsets used here, 0x11, 0x1c and 0x24, lie past the two 8-byte engine blocks at 0 and
    // 8, so they must reach the chip's own registers and not an engine.
    fn.bar_write(kBm, 0x1c, 4, 0x01130020);
    fn.bar_write(kBm, 0x11, 1, 0x02);
    fn.bar_write(kBm, 0x24, 4, 0x05008000);
    EXPECT_EQ(fn.bar_read(kBm, 0x1c, 4), 0x01130020u);
    EXPECT_EQ(fn.bar_read(kBm, 0x11, 1), 0x02u);
    EXPECT_EQ(fn.chip_word(0x24), 0x05008000u);
    // The engines are still the standard ones below 16.
    fn.bar_write(kBm, 8 + 4, 4, 0x12345678);
    // The table address is word-aligned and loses its two low bits. This value has none set, so it
    // comes back whole.
    EXPECT_EQ(fn.bus_master(1).table(), 0x12345678u & ~3u);
}

TEST(PromiseUltra, NewChipsAnswerTheCableByteAndTakeTheIndex) {
    Buses b;
    IdePromise::Options o;
    o.product = 0x4d69;
    o.cable40[0] = true;
    IdePromise fn(b.ctx, o);
    constexpr unsigned kBm = PciIdeFunction::kBmBar;
    // On this product byte 3 of a channel's engine block reports the cable: 0x04 for the 40 wires
    // set on channel 0, zero for channel 1.
    EXPECT_EQ(fn.bar_read(kBm, 3, 1), 0x04u);
    EXPECT_EQ(fn.bar_read(kBm, 8 + 3, 1), 0x00u);
    EXPECT_FALSE(fn.mode_index_written(0));
    // Byte 1 of the block takes the index. The write goes to channel 0 only, and channel 1 must
    // not notice it.
    fn.bar_write(kBm, 1, 1, 0x0b);
    EXPECT_TRUE(fn.mode_index_written(0));
    EXPECT_FALSE(fn.mode_index_written(1));
}

// ---- Promise SATA.

TEST(PromiseSata, PortsByProduct) {
    // ports is the total and sata counts those with a PHY, so 0x3371 has two SATA ports and a
    // parallel one. In the 0x66xx rows each set bit of pata adds a port to the basic two: 0 gives
    // 2, 1 gives 3, and 3 gives 4.
    struct Case {
        uint16_t product;
        uint8_t pata;
        unsigned ports, sata;
    } const cases[] = {
        {0x3318, 0, 4, 4}, {0x3d17, 0, 4, 4}, {0x3371, 0, 3, 2}, {0x3571, 0, 3, 2},
        {0x6617, 0, 2, 0}, {0x6617, 1, 3, 0}, {0x6621, 3, 4, 0},
    };
    for (const Case& c : cases) {
        Buses b;
        IdePdcSata::Options o;
        o.product = c.product;
        o.pata_bits = c.pata;
        IdePdcSata fn(b.ctx, o);
        EXPECT_EQ(fn.nports(), c.ports) << std::hex << c.product;
        unsigned sata = 0;
        for (unsigned n = 0; n < fn.nports(); ++n) sata += fn.port(n).phy() != nullptr;
        EXPECT_EQ(sata, c.sata) << std::hex << c.product;
        // The driver's view of the same fact: the bits given as an option read back at window
        // offset 0x48.
        EXPECT_EQ(fn.bar_read(IdePdcSata::kWindowBar, 0x48, 4), c.pata);
    }
}

// A default chip at device 16 with a single drive, on port 1. Port 0 stays empty for comparison,
// and port 2 lets an engine be worked with no drive behind it. fn is declared after b, so the chip
// is destroyed before the buses it was built on.
class PromiseSataTest : public ::testing::Test {
protected:
    void SetUp() override {
        fn = std::make_unique<IdePdcSata>(b.ctx, IdePdcSata::Options{});
        ASSERT_TRUE(b.pci.add(16, 0, fn.get()));
        auto d = std::make_unique<BlankDisk>(64);
        fn->port(1).add_drive(0, std::move(d), AtaDriveConfig{});
        fn->reset();
        // Waits for the drive's reset and the link's start-up, and one microsecond more. Before
        // that the drive is not ready and the link does not read as up.
        b.wait_us(AtaDrive::kResetUs + SataPhy::kDefaultLinkUs + 1);
    }
    uint32_t rd(uint32_t off) { return fn->bar_read(IdePdcSata::kWindowBar, off, 4); }
    // Size defaults to a full word; the tests pass 1 for the task file's device and command
    // registers.
    void wr(uint32_t off, uint32_t v, unsigned size = 4) { fn->bar_write(IdePdcSata::kWindowBar, off, size, v); }

    Buses b;
    std::unique_ptr<IdePdcSata> fn;
};

TEST_F(PromiseSataTest, TaskFileEveryFourBytesAndTheSataRegisters) {
    // Port n's task file starts at 0x200 + 0x80 * n with one register every 4 bytes, so register
    // 7, command and status, is at base + 28.
    const uint32_t base = 0x200 + 0x80 * 1;
    // The low four bits of SStatus read 3 when a device is present and the link is established.
    EXPECT_EQ(rd(0x400 + 0x100 * 1) & 0xf, 3u) << "port 1's link is up";
    EXPECT_EQ(rd(0x400) & 0xf, 0u) << "nothing on port 0";
    // IDENTIFY through the window; the interrupt shows in bit 2 of the
    // status word, latched until written back.
    wr(base + 4 * 6, 0xa0, 1);
    wr(base + 4 * 7, 0xec, 1);
    b.wait_us(1000);
    EXPECT_TRUE(fn->intx());
    EXPECT_EQ(rd(0x40) & 0x4, 0x4u);
    // This read also acknowledges the interrupt at the drive. It has to come before the
    // write-back, because intx() is expected low straight after it.
    EXPECT_EQ(fn->bar_read(IdePdcSata::kWindowBar, base + 4 * 7, 1) & 0x08, 0x08u) << "DRQ";
    wr(0x40, 0x4);
    EXPECT_FALSE(fn->intx()) << "status read cleared the drive, write-back the latch";
    // SControl reaches the PHY: COMRESET takes the link down.
    wr(0x400 + 0x100 * 1 + 8, 0x301);
    // The low digit 1 of the value written to SControl holds COMRESET, so the link reads as down
    // at once, with no time passing.
    EXPECT_EQ(rd(0x400 + 0x100 * 1) & 0xf, 0u);
}

TEST_F(PromiseSataTest, DmaCommandWordResetAndAcknowledge) {
    const uint32_t cmd = 0x200 + 0x80 * 2 + 0x60;
    wr(cmd, 0x83);
    EXPECT_TRUE(fn->port(2).bus_master().command() & PciIdeBusMaster::kCmdStart);
    EXPECT_TRUE(fn->port(2).bus_master().to_memory()) << "0x40 clear: a read";
    EXPECT_EQ(rd(cmd), 0x83u);
    // The same word with 0x800 added: the reset wins and the engine's start bit drops.
    wr(cmd, 0x883);
    EXPECT_EQ(fn->engine_resets(2), 1u);
    EXPECT_FALSE(fn->port(2).bus_master().command() & PciIdeBusMaster::kCmdStart);
    // Lowers 0x800 first, because a reset is counted on the rising edge and a second write with
    // the bit still high would not give one.
    wr(cmd, 0x083);
    wr(cmd, 0x883);
    EXPECT_EQ(fn->engine_resets(2), 2u) << "each rising 0x800 is a reset";
    // The acknowledge of channel 2 clears its engine's interrupt bit.
    fn->port(2).bus_master().device_interrupt();
    // Channel n is acknowledged at word n + 1 of the window, so channel 2 is at offset 12. The
    // interrupt was raised directly on the engine, since port 2 has no drive to do it.
    wr(4 * 3, 1);
    EXPECT_EQ(fn->port(2).bus_master().status() & PciIdeBusMaster::kStIrq, 0);
}

TEST_F(PromiseSataTest, AnErrorStatusLastsUntilTheEngineIsReset) {
    const uint32_t base = 0x200 + 0x80 * 1;
    fn->fail_next_status(1);
    // Arming the failure shows nothing yet. The error bits appear only after the next command has
    // run. This 0x48 is relative to the channel's block, and is not the window's own register
    // 0x48.
    EXPECT_EQ(rd(base + 0x48), 0u);
    wr(base + 4 * 6, 0xa0, 1);
    wr(base + 4 * 7, 0xec, 1);
    b.wait_us(1000);
    EXPECT_NE(rd(base + 0x48) & 0x00780700u, 0u);
    // Raises the reset bit and lets go of it again; that edge is what clears the error.
    wr(base + 0x60, 0x800);
    wr(base + 0x60, 0);
    EXPECT_EQ(rd(base + 0x48), 0u);
}

// ---- SATALink.

TEST(Satalink3112, IndirectPairReachesBa5AndOnlyResetBitsAreWritable) {
    Buses b;
    IdeSii3112::Options o;
    // Without the BA5 window the chip's registers are reached through configuration space: the
    // address goes in 0xc0 and the data moves through 0xc4.
    o.ba5 = false;
    o.cache_init[1] = 0x101;
    IdeSii3112 fn(b.ctx, o);
    EXPECT_EQ(fn.cfg_read(0x88, 4), 0u);
    fn.cfg_write(0x88, 4, 0x100f3);
    EXPECT_EQ(fn.cfg_read(0x88, 4), 0xf3u) << "bit 0x10000 is the chip's";
    // The write of 0x100f3 also counts as one reset, though its 0x10000 bit was not taken.
    EXPECT_EQ(fn.resets_seen(), 1u);
    fn.cfg_write(0xc0, 4, 0x44);
    // Address 0x44 is channel 1's cache-line register, so it shows the value given in
    // cache_init[1].
    EXPECT_EQ(fn.cfg_read(0xc4, 4), 0x101u);
    fn.cfg_write(0xc4, 4, 0x3);
    EXPECT_EQ(fn.ba5().cacheline(1), 3u);
    fn.cfg_write(0xc0, 4, 0xf4);
    fn.cfg_write(0xc4, 4, 0x2);
    EXPECT_EQ(fn.ba5().dtm(1), 2u);
    // Counts the data accesses at 0xc4, one read and two writes. Setting the address at 0xc0 does
    // not count.
    EXPECT_EQ(fn.indirect_accesses(), 3u);
}

TEST(Satalink3112, Ba5MirrorsTheChannelsAndThePhys) {
    Buses b;
    IdeSii3112 fn(b.ctx, IdeSii3112::Options{});
    // The drive goes on channel 1, so its link status at 0x184 reads 3 while channel 0's at 0x104
    // stays 0.
    fn.add_drive(1, 0, std::make_unique<BlankDisk>(64), AtaDriveConfig{});
    fn.reset();
    b.wait_us(AtaDrive::kResetUs + SataPhy::kDefaultLinkUs + 1);
    EXPECT_EQ(fn.bar_read(IdeSii3112::kBa5Bar, 0x184, 4) & 0xf, 3u);
    EXPECT_EQ(fn.bar_read(IdeSii3112::kBa5Bar, 0x104, 4) & 0xf, 0u);
    // The task file at 0xc0: the signature of an ATA drive.
    EXPECT_EQ(fn.bar_read(IdeSii3112::kBa5Bar, 0xc0 + 4, 1), 0x00u);
    // After reset an ATA drive leaves 1 in the sector count and 0 in the cylinder registers.
    EXPECT_EQ(fn.bar_read(IdeSii3112::kBa5Bar, 0xc0 + 2, 1), 0x01u);
    fn.bar_write(IdeSii3112::kBa5Bar, 0x008 + 4, 4, 0x1000);
    EXPECT_EQ(fn.bus_master(1).table(), 0x1000u);
}

TEST(Satalink3114, PortsTwoAndThreeInterruptOnlyWithSteering) {
    Buses b;
    IdeSii3114 fn(b.ctx, IdeSii3114::Options{});
    // The function is put on the PCI bus because this test looks at the interrupt pin through
    // intx().
    ASSERT_TRUE(b.pci.add(16, 0, &fn));
    fn.port(3).add_drive(0, std::make_unique<BlankDisk>(64), AtaDriveConfig{});
    fn.reset();
    b.wait_us(AtaDrive::kResetUs + SataPhy::kDefaultLinkUs + 1);
    // Starts IDENTIFY on port 3, whose task file is byte-packed at 0x2c0, and never reads status.
    // The drive's interrupt therefore stays up, and later changes of the pin come from steering
    // alone.
    auto identify = [&] {
        fn.bar_write(IdeSii3114::kBa5Bar, 0x2c0 + 6, 1, 0xa0);
        fn.bar_write(IdeSii3114::kBa5Bar, 0x2c0 + 7, 1, 0xec);
        b.wait_us(1000);
    };
    identify();
    EXPECT_TRUE(fn.port(3).channel().irq().level());
    EXPECT_FALSE(fn.intx()) << "no steering yet";
    // Bit 0x02 of register 0x200 passes the interrupts of ports 2 and 3 on to the pin. One already
    // waiting appears at once.
    fn.bar_write(IdeSii3114::kBa5Bar, 0x200, 1, 0x02);
    EXPECT_TRUE(fn.intx());
    EXPECT_EQ(fn.bar_read(IdeSii3114::kBa5Bar, 0x200, 1) & 0x02, 0x02u) << "the bit reads back";
    // A write that leaves out 0x02 takes the steering away. The model counts this, and the pin
    // falls though the drive still asks for service.
    fn.bar_write(IdeSii3114::kBa5Bar, 0x200, 1, 0x01);
    EXPECT_EQ(fn.ba5().steering_dropped(), 1u);
    EXPECT_FALSE(fn.intx());
}

TEST(Satalink3114, IndirectPairSteersThePinAtOnceAndResetForgetsTheAddress) {
    Buses b;
    IdeSii3114 fn(b.ctx, IdeSii3114::Options{});
    ASSERT_TRUE(b.pci.add(16, 0, &fn));
    fn.port(2).add_drive(0, std::make_unique<BlankDisk>(64), AtaDriveConfig{});
    fn.reset();
    b.wait_us(AtaDrive::kResetUs + SataPhy::kDefaultLinkUs + 1);
    fn.bar_write(IdeSii3114::kBa5Bar, 0x280 + 6, 1, 0xa0);
    fn.bar_write(IdeSii3114::kBa5Bar, 0x280 + 7, 1, 0xec);
    b.wait_us(1000);
    ASSERT_TRUE(fn.port(2).channel().irq().level());
    EXPECT_FALSE(fn.intx());
    fn.cfg_write(0xc0, 4, 0xe00);
    // 0xe00 & 0x3ff is 0x200, so the data write below lands on the steering register.
    EXPECT_EQ(fn.cfg_read(0xc0, 4), 0x200u) << "the address keeps its low ten bits";
    fn.cfg_write(0xc4, 4, 0x02);
    EXPECT_TRUE(fn.intx());
    EXPECT_EQ(fn.cfg_read(0xc4, 4) & 0x02, 0x02u);
    fn.reset();
    EXPECT_EQ(fn.cfg_read(0xc0, 4), 0u);
}

// ---- Intel 31244.

TEST(Artisea, DpaBarIsSixtyFourBitAndSizesItsUpperHalf) {
    Buses b;
    IdeArtisea fn(b.ctx, IdeArtisea::Options{});
    // The low bits 0x4 mark a 64-bit memory BAR, which makes register 0x14 its upper half.
    EXPECT_EQ(fn.cfg_read(0x10, 4) & 0x7, 0x4u);
    EXPECT_EQ(fn.cfg_read(0x14, 4), 0u);
    fn.cfg_write(0x14, 4, 0xffffffff);
    // Sizing by writing all ones gives all ones back, because the window is smaller than 4 GB and
    // leaves no address bit of the upper half fixed.
    EXPECT_EQ(fn.cfg_read(0x14, 4), 0xffffffffu);
    fn.cfg_write(0x14, 4, 0);
    EXPECT_EQ(fn.cfg_read(0x14, 4), 0u);
    EXPECT_EQ(fn.cfg_read(0x08, 4) >> 8, 0x010100u) << "programming interface 0";
}

TEST(Artisea, WideRegistersGoHighByteFirst) {
    Buses b;
    IdeArtisea fn(b.ctx, IdeArtisea::Options{});
    fn.port(0).add_drive(0, std::make_unique<BlankDisk>(64), AtaDriveConfig{});
    fn.reset();
    b.wait_us(AtaDrive::kResetUs + 1);
    const uint32_t port = 0x200;
    // One 16-bit write stands for two byte writes to a register that remembers its previous value:
    // first 0x12, then 0x34. A plain read gives the latest byte, 0x34.
    fn.bar_write(0, port + 0x0c, 2, 0x1234);
    EXPECT_EQ(fn.bar_read(0, port + 0x0c, 1), 0x34u);
    fn.bar_write(0, port + 0x29, 1, 0x88);  // HOB
    // With HOB set in device control the same address shows the previous byte, the high half used
    // by 48-bit commands.
    EXPECT_EQ(fn.bar_read(0, port + 0x0c, 1), 0x12u);
    EXPECT_EQ(fn.wide_writes(), 1u);
    // The bus-master block at 0x70.
    fn.bar_write(0, port + 0x74, 4, 0x2000);
    EXPECT_EQ(fn.port(0).bus_master().table(), 0x2000u);
}

TEST(Artisea, SpreadSpectrumBit) {
    Buses b;
    IdeArtisea::Options o;
    o.ssc = true;
    IdeArtisea on(b.ctx, o);
    IdeArtisea off(b.ctx, IdeArtisea::Options{});
    EXPECT_EQ(on.bar_read(0, 0x340, 4), 0x10000u);
    EXPECT_EQ(off.bar_read(0, 0x340, 4), 0u);
}

// Random configuration and register accesses, with time passing, leave
// every model answering (and, under the sanitizers, within its arrays).
TEST(IdePromiseSiiSmoke, RandomRegisterAccessesNeverBreakTheModels) {
    Buses b;
    IdePromise::Options u100;
    u100.product = 0x4d30;
    IdePdcSata::Options combo;
    combo.product = 0x3371;
    IdeSii3112::Options sii_ind;
    sii_ind.ba5 = false;
    std::vector<std::unique_ptr<PciFunction>> fns;
    fns.push_back(std::make_unique<IdePromise>(b.ctx, IdePromise::Options{}));
    fns.push_back(std::make_unique<IdePromise>(b.ctx, u100));
    fns.push_back(std::make_unique<IdePdcSata>(b.ctx, combo));
    fns.push_back(std::make_unique<IdeSii3112>(b.ctx, sii_ind));
    fns.push_back(std::make_unique<IdeSii3114>(b.ctx, IdeSii3114::Options{}));
    fns.push_back(std::make_unique<IdeArtisea>(b.ctx, IdeArtisea::Options{}));
    // The casts here and for the 31244 below rely on positions 2 and 5 in fns. Adding or moving a
    // model above them means changing the indices, since a static_cast to the wrong class is not
    // detected.
    auto* pdc = static_cast<IdePdcSata*>(fns[2].get());
    pdc->port(0).add_drive(0, std::make_unique<BlankDisk>(64), AtaDriveConfig{});
    pdc->port(2).add_drive(1, std::make_unique<BlankDisk>(64), AtaDriveConfig{});
    static_cast<IdeArtisea*>(fns[5].get())->port(1).add_drive(0, std::make_unique<BlankDisk>(64), AtaDriveConfig{});
    for (auto& f : fns) f->reset();
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 rng(0x105a);
    const unsigned sizes[] = {1, 2, 4};
    for (int i = 0; i < 20000; ++i) {
        PciFunction& f = *fns[rng() % fns.size()];
        const unsigned size = sizes[rng() % 3];
        const unsigned bar = rng() % 6;
        // An unused BAR has size zero, which would divide by zero in the offset below, so those
        // picks become configuration accesses.
        if (f.bar_size(bar) == 0) {
            // Rounds down to the access size, as aligned bus cycles do: 0x57 with size 4 becomes
            // 0x54.
            const unsigned reg = (rng() % 256) & ~(size - 1);
            if (rng() % 2) {
                f.cfg_write(reg, size, static_cast<uint32_t>(rng()));
            } else {
                (void)f.cfg_read(reg, size);
            }
        } else {
            const uint32_t off = (rng() % f.bar_size(bar)) & ~(size - 1);
            if (rng() % 2) {
                f.bar_write(bar, off, size, static_cast<uint32_t>(rng()));
            } else {
                (void)f.bar_read(bar, off, size);
            }
        }
        // Every 64 accesses up to 3 milliseconds pass, so resets, link changes and commands
        // started at random get to run between register accesses.
        if (i % 64 == 0) b.wait_us(rng() % 3000);
    }
    // Still answering: the SATA chip's window and its PHY.
    EXPECT_EQ(pdc->bar_read(IdePdcSata::kWindowBar, 0x48, 4) & ~3u, 0u);
}

}  // namespace
}  // namespace emu
