// The VIA, AMD and NVIDIA IDE and SATA function models through the PCI
// bus: the timing block kept for read-back, the channel enables, the PHY
// window of the SATA functions and the VT6421's own BAR layout.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "board/cats.h"
#include "board/registry.h"
#include "dev/context.h"
#include "dev/ide/ide_via.h"
#include "dev/tests/model_buses.h"

namespace emu {
namespace {

// Places every function under test at bus 0, device 16, so a test names just the function number
// and register. Config accesses default to four bytes, and narrower ones pass their size
// explicitly.
struct Buses : ModelBuses<NoDma> {
    uint32_t cfg(unsigned fn, unsigned reg, unsigned size = 4) { return pci.config_read(0, 16, fn, reg, size); }
    void set_cfg(unsigned fn, unsigned reg, unsigned size, uint32_t v) { pci.config_write(0, 16, fn, reg, size, v); }
    uint32_t in(uint32_t port, unsigned size) {
        uint32_t v = 0;
        // Fails the test when no function claims the port, so a disabled or misplaced BAR shows up
        // as an unclaimed read and not merely as a wrong value. `out` makes no such check.
        EXPECT_TRUE(pci.io_read(static_cast<uint16_t>(port), size, v)) << std::hex << port;
        return v;
    }
    void out(uint32_t port, unsigned size, uint32_t v) { pci.io_write(static_cast<uint16_t>(port), size, v); }
};

std::unique_ptr<BlockBacking> disk() { return std::make_unique<BlankDisk>(); }

// Runs the same sequence for each vendor, with a new bus and function per pass so no register
// state carries over. The block is five dwords: the enables at the base, then four timing dwords
// at base+4 to base+0x10.
TEST(IdeViaPata, TimingBlockReadsBackAtTheVendorsBase) {
    struct Case {
        uint16_t vendor;
        unsigned base;
    };
    const Case cases[] = {{IdeViaPata::kVendorVia, 0x40}, {IdeViaPata::kVendorAmd, 0x40},
                          {IdeViaPata::kVendorNvidia, 0x50}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vendor);
        Buses b;
        IdeViaPata::Options o;
        o.vendor = c.vendor;
        IdeViaPata fn(b.ctx, o, false);
        ASSERT_TRUE(b.pci.add(16, 0, &fn));
        EXPECT_EQ(fn.regbase(), c.base);
        EXPECT_EQ(b.cfg(0, c.base), 0x3u) << "both channels enabled at power-up";
        // Scaling the pattern by the index gives each dword a different value, so two registers
        // sharing storage would be caught.
        for (unsigned w = 1; w < 5; ++w) {
            b.set_cfg(0, c.base + 4 * w, 4, 0x01020304u * w);
            EXPECT_EQ(b.cfg(0, c.base + 4 * w), 0x01020304u * w);
        }
        // Byte writes of the timing word, as a driver doing one drive at a time.
        b.set_cfg(0, c.base + 0x08 + 1, 1, 0xa8);
        // The second dword held 0x02040608. The byte write at offset 9 replaces bits 8 to 15
        // alone, giving 0x0204a808.
        EXPECT_EQ(b.cfg(0, c.base + 0x08), (0x01020304u * 2 & ~0xff00u) | 0xa800u);
        // Nothing outside the block is writable.
        b.set_cfg(0, c.base + 0x14, 4, 0xffffffff);
        EXPECT_EQ(b.cfg(0, c.base + 0x14), 0u);
        // Reset has to clear the timings and leave the enables at their power-up value.
        fn.reset();
        EXPECT_EQ(b.cfg(0, c.base + 0x10), 0u);
        EXPECT_EQ(b.cfg(0, c.base), 0x3u);
    }
}

// Both channels get a drive, so a floating status can come only from the enable bits. Bit 1
// governs channel 0 and bit 0 governs channel 1.
TEST(IdeViaPata, DisabledChannelDecodesNothing) {
    Buses b;
    IdeViaPata::Options o;
    o.enables = 0x2;  // channel 0 only
    IdeViaPata fn(b.ctx, o, false);
    ASSERT_TRUE(b.pci.add(16, 0, &fn));
    ASSERT_TRUE(fn.attach_legacy());
    fn.add_drive(0, 0, disk(), {});
    fn.add_drive(1, 0, disk(), {});
    fn.reset();
    b.set_cfg(0, 0x04, 2, pcicfg::kCmdIo);
    // Waits just past the drive's reset time, because status is not expected to read ready before
    // then.
    b.wait_us(AtaDrive::kResetUs + 1);
    // 0x50 is device ready plus seek complete. An undecoded port reads 0xff, as a floating bus
    // does.
    EXPECT_EQ(b.io.read(0x1f7, 1), 0x50u);
    EXPECT_EQ(b.io.read(0x177, 1), 0xffu);
    // The driver's enable bit brings the channel back.
    b.set_cfg(0, 0x40, 4, 0x3);
    // No further wait is needed: the drive on channel 1 finished its reset while its channel was
    // hidden.
    EXPECT_EQ(b.io.read(0x177, 1), 0x50u);
}

TEST(IdeViaPata, IsaBridgeBesideTheFunctionNamesProductAndRevision) {
    Buses b;
    PciFunction bridge(via_isa_bridge_ids(0x0596, 0x12));
    IdeViaPata fn(b.ctx, IdeViaPata::Options{}, true);
    ASSERT_TRUE(b.pci.add(16, 0, &bridge));
    ASSERT_TRUE(b.pci.add(16, 1, &fn));
    EXPECT_EQ(b.cfg(0, 0x00), 0x05961106u);
    EXPECT_EQ(b.cfg(0, 0x08), 0x06010012u);
    // The shift binds before the mask, so this tests bit 7 of the header type byte at 0x0e.
    EXPECT_EQ(b.cfg(0, 0x0c) >> 16 & 0x80, 0x80u) << "multi-function, so function 1 is scanned";
    EXPECT_EQ(b.cfg(1, 0x00), 0x05711106u);
    // Dropping the revision byte leaves class 0x01, subclass 0x01 and programming interface 0x8a.
    EXPECT_EQ(b.cfg(1, 0x08) >> 8, 0x01018au);
}

// A SATA function placed and given BARs, a drive on port 0 only.
struct SataRig {
    // Declared before `fn` so that it is destroyed after it, since the function is built on this
    // object's context.
    Buses b;
    std::unique_ptr<IdeViaSata> fn;
    uint32_t phy = 0;

    explicit SataRig(IdeViaSata::Options o) {
        fn = std::make_unique<IdeViaSata>(b.ctx, o);
        EXPECT_TRUE(b.pci.add(16, 0, fn.get()));
        fn->add_drive(0, 0, disk(), {});
        fn->reset();
        // BAR addresses exist only after this step, so I/O decoding is enabled and the PHY base is
        // read afterwards.
        b.pci.firmware_configure();
        b.set_cfg(0, 0x04, 2, pcicfg::kCmdIo);
        phy = fn->bar_base(IdeViaSata::kPhyBar);
    }
};

// Each port owns 1 << shift bytes, so shift 7 gives a 256-byte window with port 1 at 0x80, and
// shift 6 gives 128 bytes with port 1 at 0x40. Within a port, SStatus is at 0, SError at 4 and
// SControl at 8.
TEST(IdeViaSata, PhyRegistersOfEachPortAtTheShift) {
    for (unsigned shift : {7u, 6u}) {
        SCOPED_TRACE(shift);
        IdeViaSata::Options o;
        o.shift = shift;
        o.phy[0].speed = 3;
        SataRig r(o);
        ASSERT_NE(r.phy, 0u);
        EXPECT_EQ(r.fn->bar_size(IdeViaSata::kPhyBar), 2u << shift);
        // The link is up after power-up; the other port has no drive.
        r.b.wait_us(SataPhy::kDefaultLinkUs);
        // 0x133 reads as device present with the link up (3), speed generation 3 from the option,
        // and interface active (1).
        EXPECT_EQ(r.b.in(r.phy + 0, 4), 0x133u);
        EXPECT_EQ(r.b.in(r.phy + (1u << shift), 4), 0u);
        // COMRESET through SControl, then SError cleared by writing ones.
        r.b.out(r.phy + 8, 4, 0x301);
        EXPECT_EQ(r.b.in(r.phy + 8, 4), 0x301u);
        EXPECT_EQ(r.b.in(r.phy + 0, 4), 0u);
        r.b.out(r.phy + 8, 4, 0x300);
        r.b.wait_us(SataPhy::kDefaultLinkUs);
        EXPECT_EQ(r.b.in(r.phy + 0, 4), 0x133u);
        EXPECT_NE(r.b.in(r.phy + 4, 4), 0u);
        r.b.out(r.phy + 4, 4, 0xffffffff);
        EXPECT_EQ(r.b.in(r.phy + 4, 4), 0u);
        // Port 1's control is its own.
        EXPECT_EQ(r.b.in(r.phy + (1u << shift) + 8, 4), 0u);
    }
}

TEST(IdeViaSata, NativePortInterruptsOnIntaAndNotOnTheLegacyLines) {
    SataRig r(IdeViaSata::Options{});
    r.b.wait_us(AtaDrive::kResetUs + 1);
    const uint32_t cmd = r.fn->bar_base(0);
    ASSERT_NE(cmd, 0u);
    EXPECT_EQ(r.b.in(cmd + 7, 1), 0x50u);
    r.b.out(cmd + 7, 1, 0x10);  // RECALIBRATE
    r.b.wait_us(100);
    EXPECT_TRUE(r.fn->intx());
    (void)r.b.in(cmd + 7, 1);
    EXPECT_FALSE(r.fn->intx());
}

TEST(IdeViaSata, PhyWindowCanLieInMemory) {
    IdeViaSata::Options o;
    o.phy_in_memory = true;
    Buses b;
    IdeViaSata fn(b.ctx, o);
    // The BAR kind is settled by the options at construction, so the function needs no place on a
    // bus here. The bus-master BAR stays in I/O space.
    EXPECT_EQ(fn.bar_kind(IdeViaSata::kPhyBar), PciFunction::BarKind::Mem32);
    EXPECT_EQ(fn.bar_kind(4), PciFunction::BarKind::Io);
}

// Leaves channel 0 empty, puts drive 0 on channel 1 and drive 1 on channel 2, so a mix-up of
// channels or drives changes the status read. The constructor also waits out the drive reset, so
// tests can read status at once.
struct Vt6421Rig {
    Buses b;
    std::unique_ptr<IdeVt6421> fn;

    Vt6421Rig() {
        fn = std::make_unique<IdeVt6421>(b.ctx, IdeVt6421::Options{});
        EXPECT_TRUE(b.pci.add(16, 0, fn.get()));
        fn->add_drive(1, 0, disk(), {});
        fn->add_drive(2, 1, disk(), {});
        fn->reset();
        b.pci.firmware_configure();
        b.set_cfg(0, 0x04, 2, pcicfg::kCmdIo);
        b.wait_us(AtaDrive::kResetUs + 1);
    }
};

TEST(IdeVt6421, IdentificationAndBarLayout) {
    Vt6421Rig r;
    EXPECT_EQ(r.b.cfg(0, 0x00), 0x32491106u);
    EXPECT_EQ(r.b.cfg(0, 0x08) >> 16, 0x0104u) << "a RAID-class function";
    for (unsigned c = 0; c < 3; ++c) EXPECT_EQ(r.fn->bar_size(c), 16u);
    EXPECT_EQ(r.fn->bar_kind(3), PciFunction::BarKind::None);
    EXPECT_EQ(r.fn->bar_size(IdeVt6421::kBmBar), 32u);
    EXPECT_EQ(r.fn->bar_size(IdeVt6421::kPhyBar), 256u);
    r.b.set_cfg(0, 0xa8, 4, 0x20a82020);
    EXPECT_EQ(r.b.cfg(0, 0xa8), 0x20a82020u);
}

TEST(IdeVt6421, EachChannelAnswersOnItsOwnCommandBlock) {
    Vt6421Rig r;
    const uint32_t sata1 = r.fn->bar_base(1), pata = r.fn->bar_base(2), sata0 = r.fn->bar_base(0);
    // Port 1's drive on channel 1, drive 1 of the parallel cable.
    EXPECT_EQ(r.b.in(sata1 + 7, 1), 0x50u);
    EXPECT_EQ(r.b.in(sata0 + 7, 1), 0xffu) << "no drive on port 0";
    // Bit 4 of the device register selects drive 1, the only drive on this channel.
    r.b.out(pata + 6, 1, 0xb0);
    EXPECT_EQ(r.b.in(pata + 7, 1), 0x50u);
    // The alternate status at byte 10; nIEN written there masks the interrupt.
    EXPECT_EQ(r.b.in(pata + IdeVt6421::kCtlOffset, 1), 0x50u);
    // 0x0a sets nIEN (bit 1). The command completes while masked, and clearing the bit with 0x08
    // must then reveal the interrupt still pending.
    r.b.out(pata + IdeVt6421::kCtlOffset, 1, 0x0a);
    r.b.out(pata + 7, 1, 0x10);
    r.b.wait_us(100);
    EXPECT_FALSE(r.fn->intx());
    r.b.out(pata + IdeVt6421::kCtlOffset, 1, 0x08);
    EXPECT_TRUE(r.fn->intx()) << "any channel's interrupt reaches INTA";
    (void)r.b.in(pata + 7, 1);
    EXPECT_FALSE(r.fn->intx());
}

TEST(IdeVt6421, BusMasterBlockHasEightBytesPerChannelAndPhysTwoPorts) {
    Vt6421Rig r;
    const uint32_t bm = r.fn->bar_base(IdeVt6421::kBmBar), phy = r.fn->bar_base(IdeVt6421::kPhyBar);
    // Channel 2's block starts at 2 * 8 = 16, and its descriptor table pointer is 4 bytes in.
    r.b.out(bm + 16 + 4, 4, 0x00123450);
    EXPECT_EQ(r.fn->bus_master(2).table(), 0x00123450u);
    EXPECT_EQ(r.fn->bus_master(0).table(), 0u);
    // Bits 5 and 6 of the bus-master status are the drive DMA-capable flags, which software may
    // set and read back.
    r.b.out(bm + 16 + 2, 1, 0x60);
    EXPECT_EQ(r.b.in(bm + 16 + 2, 1), 0x60u);
    r.b.wait_us(SataPhy::kDefaultLinkUs);
    // The middle digit is the speed: generation 2 here, against the 3 configured in the shift
    // test. Ports are 0x40 bytes apart.
    EXPECT_EQ(r.b.in(phy + 0x40, 4), 0x123u) << "port 1 has the drive";
    EXPECT_EQ(r.b.in(phy + 0x00, 4), 0u);
    // Port 1's SControl is at 0x40 + 8. Resetting that port must leave port 0's SControl at 0.
    r.b.out(phy + 0x48, 4, 0x301);
    EXPECT_EQ(r.b.in(phy + 0x40, 4), 0u);
    EXPECT_EQ(r.b.in(phy + 0x08, 4), 0u);
}

// ---- As --ide builds them on the board.

uint32_t board_cfg(CatsBoard& board, unsigned fn, unsigned reg) {
    uint32_t v = 0;
    // Goes through the host bridge's configuration window as the CPU would. Device 16 contributes
    // 16 << 11 = 0x8000, so function 1, register 8 lies at offset 0x8108.
    EXPECT_TRUE(board.read(Dc21285::kConfig0Base + (16u << 11) + (fn << 8) + reg, 4, v, Access::Read));
    return v;
}

TEST(ViaChipKeys, KeysReachTheFunctions) {
    // Each row gives a spec, the function and register to read, and the whole dword expected.
    // Plain `via` puts the bridge at function 0 and IDE at function 1; `bridge=none` moves IDE to
    // function 0.
    const struct {
        const char* spec;
        unsigned fn, reg;
        uint32_t want;
    } cases[] = {
        {"via", 0, 0x00, 0x31771106},  // the ISA bridge
        {"via", 0, 0x08, 0x06010000},
        {"via,bridge=0x0596,bridge-rev=0x11", 0, 0x08, 0x06010011},
        {"via,bridge=0x0596", 0, 0x00, 0x05961106},
        {"via", 1, 0x00, 0x05711106},
        {"via,product=0x3164,rev=0x07,progif=0x85", 1, 0x08, 0x01018507},
        {"via,enable=1", 1, 0x40, 0x00000001},
        {"via,raid", 1, 0x08, 0x01048a06},
        {"via,bridge=none", 0, 0x00, 0x05711106},
        {"amd", 0, 0x00, 0x74411022},
        {"amd,product=0x7409,rev=3", 0, 0x08, 0x01018a03},
        {"nvidia", 0, 0x00, 0x006510de},
        {"nvidia,enable=2", 0, 0x50, 0x00000002},
        {"via-sata", 0, 0x00, 0x31491106},
        {"via-sata", 0, 0x08, 0x01018f80},
        {"nvidia-sata", 0, 0x00, 0x005410de},
        {"nvidia-sata,product=0x037f", 0, 0x00, 0x037f10de},
        {"vt6421", 0, 0x00, 0x32491106},
        {"vt6421,rev=0x51", 0, 0x08, 0x01040051},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        Clock clock;
        // A new board per row, because every spec builds its functions at device 16.
        CatsBoard board(clock, BoardConfig{});
        DeviceSpec s;
        HostBacking h;
        std::string err;
        ASSERT_TRUE(parse_device_spec(c.spec, s, err));
        ASSERT_TRUE(create_ide(board, s, h, err)) << err;
        EXPECT_EQ(board_cfg(board, c.fn, c.reg), c.want) << std::hex << board_cfg(board, c.fn, c.reg);
    }
}

// Covers values out of range, unknown keys, and keys that one chip takes but another refuses, such
// as `bridge` on `amd` or `progif` on `vt6421`.
TEST(ViaChipKeys, BadKeysAreRefusedWithAReason) {
    for (const char* spec : {"via,enable=4", "via,bridge=0x10000", "via,colour=red", "amd,bridge=0x0596",
                             "nvidia,bridge-rev=1", "via-sata,speed=0", "via-sata,speed=4", "via-sata,stuck=2",
                             "via-sata,phy=dma", "via-sata,link-ms=60001", "nvidia-sata,enable=3", "vt6421,progif=0",
                             "vt6421,stuck=3"}) {
        SCOPED_TRACE(spec);
        Clock clock;
        CatsBoard board(clock, BoardConfig{});
        DeviceSpec s;
        HostBacking h;
        std::string err;
        // Parsing must succeed, which shows that the refusal comes from `create_ide` and not from
        // the spec's syntax.
        ASSERT_TRUE(parse_device_spec(spec, s, err));
        EXPECT_FALSE(create_ide(board, s, h, err));
        EXPECT_FALSE(err.empty());
    }
}

}  // namespace
}  // namespace emu
