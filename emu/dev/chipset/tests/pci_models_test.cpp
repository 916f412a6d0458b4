// The PCI functions --device adds for the kernel's tests: the bridge with
// a function behind it, numbered by the firmware or left alone, and the
// bus-master copier.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dev/chipset/pci_models.h"
#include "dev/pci.h"

namespace emu {
namespace {

TEST(PciBridgeModel, FirmwareNumbersTheBusAndTheFunctionAnswersThere) {
    PciBus bus;
    PciBridgeModel m(1, false);
    ASSERT_TRUE(m.place(bus, 9, 2));
    bus.firmware_configure();
    // A dword read at offset 0 holds the vendor ID in its low half and the device ID in its high
    // half, so this is vendor 0x1011, device 0x0024.
    EXPECT_EQ(bus.config_read(0, 9, 0, 0x00, 4), 0x00241011u);
    // The low byte at offset 0x08 is the revision; shifting it out leaves the class code, 0x060400
    // for a PCI-to-PCI bridge.
    EXPECT_EQ(bus.config_read(0, 9, 0, 0x08, 4) >> 8, 0x060400u);
    // The mask drops the top byte, the secondary latency timer, which is no bus number.
    EXPECT_EQ(bus.config_read(0, 9, 0, 0x18, 4) & 0xffffff, 0x010100u) << "primary 0, secondary 1, subordinate 1";
    EXPECT_TRUE(bus.present(1, 2, 0));
    EXPECT_EQ(bus.config_read(1, 2, 0, 0x00, 4), 0x00025356u);
    EXPECT_EQ(bus.config_read(1, 2, 0, 0x3d, 1), 1u);
    // Behind the bridge, INTA of device 2 is swizzled onto the bridge's
    // INTC, which on bus 0 device 9 is line ((9 + 3 - 1) mod 4) + 1 = 4.
    EXPECT_EQ(bus.config_read(1, 2, 0, 0x3c, 1), 4u);
    EXPECT_NE(bus.config_read(1, 2, 0, 0x10, 4), 0u) << "its BAR is placed";
    EXPECT_FALSE(bus.present(1, 0, 0));
}

TEST(PciBridgeModel, UnnumberedBridgeHidesItsBus) {
    PciBus bus;
    PciBridgeModel m(1, true);
    ASSERT_TRUE(m.place(bus, 9, 0));
    bus.firmware_configure();
    EXPECT_EQ(bus.config_read(0, 9, 0, 0x18, 4) & 0xffffff, 0u);
    // With the secondary number still 0, no bridge claims configuration cycles for bus 1, so the
    // function behind it cannot be reached.
    EXPECT_FALSE(bus.present(1, 0, 0));
}

TEST(PciBridgeModel, LoopingBridgeNamesTheBusItSitsOn) {
    PciBus bus;
    PciBridgeModel m(1, false, 1);
    ASSERT_TRUE(m.place(bus, 9, 2));
    bus.firmware_configure();
    EXPECT_EQ(bus.config_read(0, 9, 0, 0x18, 4) & 0xffffff, 0x010100u);
    // The bridge's own ID shows up again on bus 1 as device 1. Its secondary bus there is the bus
    // it sits on, so a scan that descends into each secondary bus without checking would enter bus
    // 1 again and again.
    EXPECT_EQ(bus.config_read(1, 1, 0, 0x00, 4), 0x00241011u);
    EXPECT_EQ(bus.config_read(1, 1, 0, 0x18, 4) & 0xffffff, 0x010101u) << "primary, secondary, subordinate 1";
    EXPECT_TRUE(bus.present(1, 2, 0));
    EXPECT_FALSE(bus.present(2, 0, 0));
}

TEST(PciBridgeModel, TwoBridgesTakeNumbersInSlotOrder) {
    PciBus bus;
    PciBridgeModel a(1, true), b(1, false);
    ASSERT_TRUE(a.place(bus, 8, 0));
    ASSERT_TRUE(b.place(bus, 9, 0));
    EXPECT_FALSE(PciBridgeModel(1, false).place(bus, 9, 0)) << "slot taken";
    bus.firmware_configure();
    // Byte 0x19 is the secondary bus. The bridge in slot 8 is built to stay unnumbered and uses up
    // no number, so the one in slot 9 gets 1, not 2.
    EXPECT_EQ((bus.config_read(0, 9, 0, 0x18, 4) >> 8) & 0xff, 1u);
    EXPECT_TRUE(bus.present(1, 0, 0));
}

// RAM as the host bridge's window shows it: bus addresses from 0x20000000.
class FakeDma : public DmaPort {
public:
    std::vector<uint8_t> ram = std::vector<uint8_t>(0x10000);
    bool dma_read(uint32_t a, void* out, size_t n) override {
        if (!reach(a, n)) return false;
        std::memcpy(out, ram.data() + (a - 0x20000000), n);
        return true;
    }
    bool dma_write(uint32_t a, const void* in, size_t n) override {
        if (!reach(a, n)) return false;
        std::memcpy(ram.data() + (a - 0x20000000), in, n);
        return true;
    }

private:
    // The lower bound is tested first because the unsigned subtraction would wrap for an address
    // below the window. A range may end exactly at the end of RAM; 64 bytes at 0x2000fff0 give
    // 0xfff0 + 0x40 = 0x10030, past 0x10000, and are refused.
    bool reach(uint32_t a, size_t n) const { return a >= 0x20000000 && a - 0x20000000 + n <= ram.size(); }
};

TEST(PciDmaTester, CopiesThroughTheWindowAndRaisesIntaWhenAsked) {
    FakeDma dma;
    PciDmaTester t(dma);
    PciBus bus;
    ASSERT_TRUE(bus.add(10, 0, &t));
    bus.firmware_configure();
    ASSERT_NE(t.command() & pcicfg::kCmdMaster, 0) << "the firmware enables bus mastering of a function with BARs";
    // The bytes run 0, 3, 6 up to 189, all different, so a copy shifted by one byte would fail the
    // compare.
    for (int i = 0; i < 64; i++) dma.ram[0x100 + i] = static_cast<uint8_t>(i * 3);
    t.bar_write(0, PciDmaTester::kSrc, 4, 0x20000100);
    t.bar_write(0, PciDmaTester::kDst, 4, 0x20000800);
    t.bar_write(0, PciDmaTester::kLen, 4, 64);
    // Start is written last, once source, destination and length are in place. The copy runs
    // inside this write: the next read already finds it done.
    t.bar_write(0, PciDmaTester::kCtrl, 4, PciDmaTester::kCtrlStart | PciDmaTester::kCtrlIrq);
    EXPECT_EQ(t.bar_read(0, PciDmaTester::kStatus, 4), PciDmaTester::kStatusDone);
    EXPECT_EQ(std::memcmp(dma.ram.data() + 0x800, dma.ram.data() + 0x100, 64), 0);
    EXPECT_TRUE(t.intx());
    // Writing the done bit back to the status register acknowledges the interrupt and drops INTA.
    t.bar_write(0, PciDmaTester::kStatus, 4, PciDmaTester::kStatusDone);
    EXPECT_FALSE(t.intx());
    EXPECT_EQ(t.bar_read(0, PciDmaTester::kCount, 4), 1u);

    struct {
        const char* what;
        uint32_t src, dst, len;
        bool master;
    } const bad[] = {
        {"source below the window", 0x1ffffff0, 0x20000800, 64, true},
        {"destination past RAM", 0x20000100, 0x2000fff0, 64, true},
        {"too long", 0x20000000, 0x20000000, PciDmaTester::kMaxLen + 1, true},
        {"bus mastering off", 0x20000100, 0x20000800, 64, false},
    };
    for (const auto& c : bad) {
        // Command 0x0006 enables memory space and bus mastering, 0x0002 memory space alone.
        bus.config_write(0, 10, 0, 0x04, 2, c.master ? 0x0006 : 0x0002);
        t.bar_write(0, PciDmaTester::kSrc, 4, c.src);
        t.bar_write(0, PciDmaTester::kDst, 4, c.dst);
        t.bar_write(0, PciDmaTester::kLen, 4, c.len);
        std::fill(dma.ram.begin() + 0x800, dma.ram.begin() + 0x840, 0);
        t.bar_write(0, PciDmaTester::kCtrl, 4, PciDmaTester::kCtrlStart);
        // A refused copy still sets done, with error beside it, so a driver polling for done does
        // not hang on a failure.
        EXPECT_EQ(t.bar_read(0, PciDmaTester::kStatus, 4), PciDmaTester::kStatusDone | PciDmaTester::kStatusError)
            << c.what;
        EXPECT_FALSE(t.intx()) << c.what << ": no interrupt without CTRL bit 1";
        if (!c.master) { EXPECT_EQ(dma.ram[0x800], 0) << c.what; }
        t.bar_write(0, PciDmaTester::kStatus, 4, 3);
    }
    t.reset();
    EXPECT_EQ(t.bar_read(0, PciDmaTester::kCount, 4), 0u);
}

}  // namespace
}  // namespace emu
