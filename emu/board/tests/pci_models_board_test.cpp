// The PCI test functions as sorvik-emu adds them (DeviceRegistry::builtin)
// and as the CPU sees them on the board: a bridge found through the
// configuration windows, and the copier moving RAM through the host
// bridge's inbound window.
#include <gtest/gtest.h>

#include <cstring>

#include "board/cats.h"
#include "board/registry.h"
#include "dev/chipset/pci_models.h"
#include "dev/pci.h"

namespace emu {
namespace {

class PciModelsBoardTest : public ::testing::Test {
protected:
    PciModelsBoardTest() : board(clock, config()), models(DeviceRegistry::builtin()) {}
    static BoardConfig config() {
        BoardConfig c;
        c.ram_bytes = 16u << 20;
        return c;
    }
    // Parsing and creation share err, and creation is skipped if parsing fails, so the caller sees
    // the reason from whichever step refused.
    bool add(const char* text, std::string& err) {
        DeviceSpec spec;
        return parse_device_spec(text, spec, err) && models.create(board, spec, host, err);
    }
    // Configuration through the type 0 (bus 0) and type 1 windows.
    uint32_t cfg(unsigned bus, unsigned dev, unsigned reg) {
        uint32_t v = 0;
        const uint32_t a = bus == 0 ? Dc21285::kConfig0Base + (dev << 11) + reg
                                    : Dc21285::kConfig1Base + (bus << 16) + (dev << 11) + reg;
        EXPECT_TRUE(board.read(a, 4, v, Access::Read));
        return v;
    }
    // Declared before the board, which is built on it, and so also destroyed after it.
    Clock clock;
    CatsBoard board;
    DeviceRegistry models;
    HostBacking host;
};

TEST_F(PciModelsBoardTest, BridgeAndFunctionBehindIt) {
    std::string err;
    ASSERT_TRUE(add("ppb,dev=9,behind=2", err)) << err;
    ASSERT_TRUE(add("ppb,dev=16,unnumbered", err)) << err;
    // Has to follow the adds: this step numbers bridge 9's secondary bus, and until then device 2
    // cannot be reached as bus 1.
    board.firmware_configure();
    EXPECT_EQ(cfg(0, 9, 0x00), 0x00241011u);
    // The second byte of this register is the secondary bus number.
    EXPECT_EQ((cfg(0, 9, 0x18) >> 8) & 0xff, 1u);
    EXPECT_EQ(cfg(1, 2, 0x00), 0x00025356u);
    // The unnumbered bridge keeps all three bus numbers at zero; the mask drops the top byte,
    // which is not one of them.
    EXPECT_EQ(cfg(0, 16, 0x18) & 0xffffff, 0u);
    EXPECT_EQ(cfg(1, 0, 0x00), 0xffffffffu) << "nothing else on bus 1";
}

TEST_F(PciModelsBoardTest, CopierMovesRamThroughTheInboundWindow) {
    std::string err;
    ASSERT_TRUE(add("pcidma,dev=11", err)) << err;
    board.firmware_configure();
    EXPECT_EQ(cfg(0, 11, 0x00), 0x00015356u);
    // The low four bits of the base address register are flags, not address.
    const uint32_t regs = Dc21285::kMemBase + (cfg(0, 11, 0x10) & ~0xfu);
    auto wr = [&](uint32_t off, uint32_t v) { EXPECT_TRUE(board.write(regs + off, 4, v)); };
    auto rd = [&](uint32_t off) {
        uint32_t v = 0;
        EXPECT_TRUE(board.read(regs + off, 4, v, Access::Read));
        return v;
    };
    const char msg[] = "copied by the bus master";
    std::memcpy(board.ram() + 0x3000, msg, sizeof msg);
    // The bus master sees RAM from 0x20000000, so bus address 0x20003000 is RAM offset 0x3000.
    wr(PciDmaTester::kSrc, 0x20000000 + 0x3000);
    wr(PciDmaTester::kDst, 0x20000000 + 0x5000);
    wr(PciDmaTester::kLen, sizeof msg);
    // Source, destination and length must be set by now, as this write starts the copy. The next
    // status read already shows it done, without the clock moving.
    wr(PciDmaTester::kCtrl, PciDmaTester::kCtrlStart | PciDmaTester::kCtrlIrq);
    EXPECT_EQ(rd(PciDmaTester::kStatus), PciDmaTester::kStatusDone);
    EXPECT_EQ(std::memcmp(board.ram() + 0x5000, msg, sizeof msg), 0);
    const unsigned src = PciBus::line_source(cfg(0, 11, 0x3c) & 0xff);
    EXPECT_TRUE((board.bridge().irq_raw() >> src) & 1);
    // Writing the done bit back clears it and drops the interrupt.
    wr(PciDmaTester::kStatus, PciDmaTester::kStatusDone);
    EXPECT_FALSE((board.bridge().irq_raw() >> src) & 1);
    // Outside the window (RAM's physical address is not a bus address).
    wr(PciDmaTester::kSrc, 0x3000);
    // Destination and length are still those of the first copy; only the source is bad.
    wr(PciDmaTester::kCtrl, PciDmaTester::kCtrlStart);
    EXPECT_EQ(rd(PciDmaTester::kStatus), PciDmaTester::kStatusDone | PciDmaTester::kStatusError);
}

TEST_F(PciModelsBoardTest, RefusesBadSpecs) {
    const struct {
        const char* spec;
        const char* why;
    } cases[] = {
        {"ppb,dev=7", "PCI device 7 is taken"},
        {"ppb,dev=32", "dev must be a device number"},
        {"ppb,behind=40", "behind must be a device number"},
        {"ppb,pin=5", "pin must be 0-4"},
        {"ppb,unnumbered=yes", "unnumbered takes no value, 0 or 1"},
        {"ppb,colour=red", "unknown key 'colour'"},
        {"pcidma,dev=7", "PCI device 7 is taken"},
        {"pcidma,behind=1", "unknown key 'behind'"},
    };
    // Every row is refused, so they can share one board. Device 7 is taken before any model is
    // added.
    for (const auto& c : cases) {
        std::string err;
        EXPECT_FALSE(add(c.spec, err)) << c.spec;
        EXPECT_NE(err.find(c.why), std::string::npos) << c.spec << ": " << err;
    }
}

}  // namespace
}  // namespace emu
