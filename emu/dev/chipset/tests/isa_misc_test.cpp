// The CY82C693 configuration ports, the ISA port map with every ISA-side
// device attached together, and a random-access smoke test over all of them.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

#include "dev/chipset/cy82c693.h"
#include "dev/chipset/ds1687.h"
#include "dev/chipset/i8237.h"
#include "dev/chipset/i8259.h"
#include "dev/chipset/isapnp.h"

namespace emu {
namespace {

TEST(Cy82c693, IndexedRegistersStoreWhatIsWritten) {
    IoSpace io;
    Cy82c693Ports cy;
    EXPECT_TRUE(cy.attach(io));
    for (unsigned r = 0; r < 256; ++r) {
        io.write(0x22, 1, r);
        ASSERT_EQ(io.read(0x23, 1), 0u) << r;  // powers up clear
    }
    // The IDE driver's DMA timing writes, then a spread of other registers.
    const std::pair<uint8_t, uint8_t> writes[] = {{0x30, 2}, {0x31, 1}, {0x00, 0xa5}, {0x7f, 0x5a}, {0xff, 0x01}};
    for (auto [r, v] : writes) {
        io.write(0x22, 1, r);
        io.write(0x23, 1, v);
    }
    for (auto [r, v] : writes) {
        io.write(0x22, 1, r);
        EXPECT_EQ(io.read(0x23, 1), v) << int(r);
        EXPECT_EQ(cy.reg(r), v);
    }
    EXPECT_EQ(cy.reg(0x32), 0);
    EXPECT_EQ(io.read(0x22, 1), 0xffu);  // the index port is write-only
    // The index stays latched across data accesses.
    io.write(0x22, 1, 0x30);
    EXPECT_EQ(io.read(0x23, 1), 2u);
    EXPECT_EQ(io.read(0x23, 1), 2u);
}

// All ISA-side devices on one port space, as the board assembles them.
struct IsaSide {
    Clock clock;
    IoSpace io;
    I8259Pair pic{clock};
    I8237Pair dma;
    Ds1687 rtc{clock, 1435708799};
    Cy82c693Ports cy;
    IsaPnp pnp;
    std::vector<uint8_t> memory = std::vector<uint8_t>(1u << 24);

    IsaSide() {
        EXPECT_TRUE(pic.attach(io));
        EXPECT_TRUE(dma.attach(io));
        EXPECT_TRUE(rtc.attach(io));
        EXPECT_TRUE(cy.attach(io));
        EXPECT_TRUE(pnp.attach(io));
        pic.connect(rtc.irq(), 8);
        dma.set_memory(
            [](void* ctx, uint32_t addr, uint8_t* data, unsigned len, bool to_memory) {
                auto& mem = static_cast<IsaSide*>(ctx)->memory;
                for (unsigned i = 0; i < len; ++i) {
                    uint8_t& m = mem[(addr + i) % mem.size()];
                    if (to_memory)
                        m = data[i];
                    else
                        data[i] = m;
                }
            },
            this);
    }
};

TEST(IsaPortMap, EachDeviceOwnsExactlyItsPorts) {
    IsaSide isa;
    struct Range {
        uint16_t first, count;
        IoDevice* dev;
    };
    const Range owned[] = {
        {0x00, 16, &isa.dma}, {0x20, 2, &isa.pic},   {0x22, 2, &isa.cy},     {0x72, 2, &isa.rtc},
        {0x80, 16, &isa.dma}, {0xa0, 2, &isa.pic},   {0xc0, 32, &isa.dma},   {0x279, 1, &isa.pnp},
        {0x4d0, 2, &isa.pic}, {0xa79, 1, &isa.pnp},
    };
    auto check = [&] {
        for (unsigned port = 0; port < 0x10000; ++port) {
            IoDevice* expect = nullptr;
            for (const Range& r : owned)
                if (port >= r.first && port < r.first + r.count) expect = r.dev;
            ASSERT_EQ(isa.io.find(static_cast<uint16_t>(port)), expect) << std::hex << port;
        }
    };
    check();
    // Selecting every candidate read port with no card present claims none
    // of them: they stay free for the serial and printer ports among them.
    uint8_t key[32];
    IsaPnp::initiation_key(key);
    isa.io.write(0x279, 1, 0);
    for (uint8_t v : key) isa.io.write(0x279, 1, v);
    for (unsigned p = 0x203; p <= 0x3ff; p += 4) {
        isa.io.write(0x279, 1, 0x03);
        isa.io.write(0xa79, 1, 0);
        isa.io.write(0x279, 1, 0x00);
        isa.io.write(0xa79, 1, p >> 2);
    }
    check();
    // In particular: the PC's RTC ports, the sound chip probe port and the
    // whole read-port range float without a card.
    EXPECT_EQ(isa.io.read(0x70, 1), 0xffu);
    EXPECT_EQ(isa.io.read(0x534, 1), 0xffu);
}

// A byte-wide register file that records every access it is handed.
struct Regs : ByteIoDevice {
    explicit Regs(uint16_t base) : base(base) {}
    uint8_t read8(uint16_t port) override { return r[port - base]; }
    void write8(uint16_t port, uint8_t v) override { r[port - base] = v; }
    uint32_t io_read(uint16_t port, unsigned size) override {
        sizes.push_back(size);
        return ByteIoDevice::io_read(port, size);
    }
    void io_write(uint16_t port, unsigned size, uint32_t v) override {
        sizes.push_back(size);
        ByteIoDevice::io_write(port, size, v);
    }
    uint16_t base;
    uint8_t r[4] = {};
    std::vector<unsigned> sizes;
};

TEST(IsaPortMap, OverlappingClaimsAreRefused) {
    IoSpace io;
    Regs a(0x100), b(0x104);
    ASSERT_TRUE(io.claim(0x100, 4, &a));
    struct Case {
        uint32_t first, count;
        bool ok;
    };
    const Case cases[] = {
        {0x100, 4, false}, {0x0ff, 2, false}, {0x103, 1, false}, {0x102, 8, false}, {0x0f0, 0x20, false},
        {0x104, 4, true},  // adjoining is fine
        {0x0fc, 4, true},  {0xfffe, 4, false} /* past the space */, {0x200, 0, false} /* empty */,
    };
    for (const Case& c : cases) EXPECT_EQ(io.claim(c.first, c.count, &b), c.ok) << std::hex << c.first;
    EXPECT_EQ(io.find(0x101), &a) << "the first claim keeps its ports";
}

TEST(IsaPortMap, WideAccessSpanningDevicesIsSplitIntoBytes) {
    IoSpace io;
    Regs a(0x100), b(0x102);
    ASSERT_TRUE(io.claim(0x100, 2, &a));
    ASSERT_TRUE(io.claim(0x102, 2, &b));
    io.write(0x100, 4, 0x44332211);
    EXPECT_EQ(a.r[0], 0x11);
    EXPECT_EQ(a.r[1], 0x22);
    EXPECT_EQ(b.r[0], 0x33);
    EXPECT_EQ(b.r[1], 0x44);
    EXPECT_EQ(io.read(0x100, 4), 0x44332211u);
    EXPECT_EQ(io.read(0x102, 2), 0x4433u);
    EXPECT_EQ(b.sizes.back(), 2u) << "an access inside one claim stays whole";
    EXPECT_EQ(io.read(0x103, 1), 0x44u);
    // Half in a claim, half floating.
    EXPECT_EQ(io.read(0x0ff, 2), 0x11ffu);
    io.write(0x0ff, 2, 0xaabb);
    EXPECT_EQ(a.r[0], 0xaa);
}

TEST(IsaPortMap, ClockInterruptReachesTheControllersOutput) {
    IsaSide isa;
    for (uint8_t v : {0x11, 0x20, 0x04, 0x03}) isa.io.write(v == 0x11 ? 0x20 : 0x21, 1, v);
    for (uint8_t v : {0x11, 0x28, 0x02, 0x03}) isa.io.write(v == 0x11 ? 0xa0 : 0xa1, 1, v);
    isa.io.write(0x21, 1, 0xfb);
    isa.io.write(0xa1, 1, 0xfe);
    isa.io.write(0x72, 1, 0x0b);
    isa.io.write(0x73, 1, 0x16);  // update-ended interrupt
    isa.clock.advance(Clock::kCpuHz);
    isa.clock.run_due();
    EXPECT_TRUE(isa.pic.intr().level());
    EXPECT_EQ(isa.pic.iack(), 0x28);
    isa.io.write(0x72, 1, 0x0c);
    EXPECT_EQ(isa.io.read(0x73, 1) & 0xd0, 0x90u);  // IRQF and UF (the zero alarm matches midnight too)
    EXPECT_FALSE(isa.pic.intr().level());
}

// reset() returns each controller to power-on state in place: what the
// guest programmed is gone, the claims and the wiring are not.
TEST(IsaPortMap, ResetReturnsToPowerOnKeepingTheWiring) {
    IsaSide isa;
    for (uint8_t v : {0x11, 0x20, 0x04, 0x03}) isa.io.write(v == 0x11 ? 0x20 : 0x21, 1, v);
    isa.io.write(0x21, 1, 0xa5);   // mask
    isa.io.write(0x4d1, 1, 0x0e);  // ELCR: IRQ 9-11 level
    isa.io.write(0x0b, 1, 0x45);   // i8237 channel 1 mode
    isa.io.write(0x0f, 1, 0x00);   // all unmasked
    isa.io.write(0x83, 1, 0x12);   // page of channel 1
    isa.io.write(0x0c, 1, 0);
    isa.io.write(0x02, 1, 0x34);
    isa.io.write(0x22, 1, 0x30);
    isa.io.write(0x23, 1, 0x02);
    IrqLine line;
    isa.pic.connect(line, 5);
    line.set(true);
    for (Device* d : std::initializer_list<Device*>{&isa.pic, &isa.dma, &isa.cy, &isa.pnp}) d->reset();
    EXPECT_EQ(isa.io.read(0x21, 1), 0u) << "mask clear";
    EXPECT_EQ(isa.io.read(0x4d1, 1), 0u);
    EXPECT_EQ(isa.pic.irr(0), 0) << "edge requests forgotten";
    EXPECT_EQ(isa.io.read(0x0f, 1), 0xffu) << "every channel masked";
    EXPECT_EQ(isa.dma.mode(1), 0);
    EXPECT_EQ(isa.io.read(0x83, 1), 0u);
    EXPECT_EQ(isa.dma.current_address(1), 0);
    isa.io.write(0x22, 1, 0x30);
    EXPECT_EQ(isa.io.read(0x23, 1), 0u);
    // Still wired: the line that stayed high is seen as high, the next edge
    // is a request again.
    EXPECT_TRUE(isa.pic.irq_level(5));
    line.set(false);
    line.set(true);
    EXPECT_EQ(isa.pic.irr(0) & (1u << 5), 1u << 5);
}

TEST(IsaSmoke, RandomAccessesNeverBreakTheDevices) {
    const uint32_t seed = 0x5eed1687;
    std::printf("seed %#x\n", seed);
    std::mt19937 rng(seed);
    IsaSide isa;
    // A card too, so the Plug-and-Play protocol paths are exercised.
    IsaPnp::CardInfo info;
    info.vendor_id[0] = 0x4e;
    info.serial = 42;
    info.resource_data = {0x15, 0x4e, 0xcb, 0x00, 0x01, 0x00, 0x79, 0x00};
    info.logical_devices = 3;
    isa.pnp.add_card(info);
    const uint16_t hot[] = {0x00, 0x08, 0x0b, 0x0c, 0x0d, 0x0f, 0x20, 0x21, 0x22, 0x23, 0x72, 0x73, 0x87,
                            0xa0, 0xa1, 0xc0, 0xd0, 0xd6, 0xde, 0x279, 0x4d0, 0x4d1, 0xa79, 0x203, 0x3ff};
    uint8_t buf[64];
    for (int i = 0; i < 300000; ++i) {
        const unsigned op = rng() % 16;
        const uint16_t port = rng() % 2 ? hot[rng() % std::size(hot)] : static_cast<uint16_t>(rng() % 0x1000);
        const unsigned size = 1u << (rng() % 3);
        if (op < 6) {
            isa.io.write(port, size, rng());
        } else if (op < 11) {
            isa.io.read(port, size);
        } else if (op == 11) {
            isa.pic.iack();
        } else if (op == 12) {
            isa.pic.set_irq(rng() % 20, rng() % 2);
        } else if (op == 13) {
            for (uint8_t& b : buf) b = static_cast<uint8_t>(rng());
            isa.dma.transfer(rng() % 10, buf, rng() % (sizeof buf + 1));
        } else if (op == 14) {
            isa.dma.set_dreq(rng() % 10, rng() % 2);
        } else {
            isa.clock.advance(rng() % (Clock::kCpuHz / 100));
            isa.clock.run_due();
        }
    }
    // Whatever state the guest left, the kernel's own sequences still work.
    for (uint8_t v : {0x11, 0x20, 0x04, 0x03, 0xfb}) isa.io.write(v == 0x11 ? 0x20 : 0x21, 1, v);
    for (uint8_t v : {0x11, 0x28, 0x02, 0x03, 0xff}) isa.io.write(v == 0x11 ? 0xa0 : 0xa1, 1, v);
    isa.io.write(0x20, 1, 0x68);
    isa.io.write(0x20, 1, 0x0a);
    isa.io.write(0x4d0, 1, 0);
    isa.io.write(0x4d1, 1, 0);
    for (unsigned irq = 0; irq < 16; ++irq) isa.pic.set_irq(irq, false);
    for (int n = 0; n < 32 && isa.pic.intr().level(); ++n) isa.pic.iack();
    EXPECT_FALSE(isa.pic.intr().level());
    isa.io.write(0x21, 1, 0xdb);  // IRQ 5 only
    isa.pic.set_irq(5, true);
    EXPECT_TRUE(isa.pic.intr().level());
    EXPECT_EQ(isa.pic.iack(), 0x25);

    isa.io.write(0x0d, 1, 0);  // DMA master clear
    isa.io.write(0xda, 1, 0);
    isa.io.write(0xd6, 1, 0xc0);
    isa.io.write(0xd4, 1, 0x00);
    isa.io.write(0x0b, 1, 0x44);
    isa.io.write(0x0c, 1, 0);
    isa.io.write(0x00, 1, 0x00);
    isa.io.write(0x00, 1, 0x00);
    isa.io.write(0x01, 1, 0x01);
    isa.io.write(0x01, 1, 0x00);
    isa.io.write(0x0a, 1, 0x00);
    EXPECT_EQ(isa.dma.transfer(0, buf, 8), 2u);

    isa.io.write(0x72, 1, 0x0a);
    isa.io.write(0x73, 1, 0x20);
    isa.io.write(0x72, 1, 0x0b);
    isa.io.write(0x73, 1, 0x06);
    isa.rtc.set_time(1435708799);
    isa.clock.advance(Clock::kCpuHz);
    isa.io.write(0x72, 1, 0x00);
    EXPECT_EQ(isa.io.read(0x73, 1), 0u);
    isa.io.write(0x72, 1, 0x08);
    EXPECT_EQ(isa.io.read(0x73, 1), 7u);
}

}  // namespace
}  // namespace emu
