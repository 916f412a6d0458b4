// The worked example of a device model on the board's framework: a tiny
// bus-master PCI function, added through the registry, programmed through
// the CPU's view of the board, finishing by DMA and an interrupt.  The
// README's "Adding a device" walks through it.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "board/cats.h"
#include "board/registry.h"
#include "board/tests/refused_specs.h"
#include "dev/pci.h"

namespace emu {
namespace {

// BAR 0, 32 bytes of registers: ADDR (0x00, a PCI bus address), LEN
// (0x04, at most 4096), CTRL (0x08: 1 = fetch LEN bytes from ADDR into the
// buffer, 2 = store the buffer's first LEN bytes at ADDR; 0x100 = interrupt
// when done), STATUS (0x0c: 1 = done, 2 = DMA error; writing 1s clears and
// drops the interrupt).  Anything else in BAR 0 target-aborts.  BAR 1 is
// the 4 KiB buffer, memory-like: the CPU reaches it directly.  A transfer
// takes 4 cycles per byte.
class ExampleDma final : public PciFunction, public Device {
public:
    static constexpr uint32_t kAddr = 0x00, kLen = 0x04, kCtrl = 0x08, kStatus = 0x0c;
    static constexpr uint32_t kFetch = 1, kStore = 2, kIrqEnable = 0x100;
    static constexpr uint32_t kDone = 1, kError = 2;
    static constexpr size_t kBuffer = 4096;

    explicit ExampleDma(DeviceContext& ctx) : PciFunction(ids()), ctx_(ctx) {
        define_bar(0, BarKind::Mem32, 32);
        define_bar(1, BarKind::Mem32Prefetch, kBuffer);
        done_.fn = [](void* c) { static_cast<ExampleDma*>(c)->complete(); };
        done_.ctx = this;
    }
    ~ExampleDma() override { ctx_.clock.cancel(done_); }

    void reset() override {
        ctx_.clock.cancel(done_);
        addr_ = len_ = ctrl_ = status_ = 0;
        std::memset(buf_, 0, sizeof buf_);
        PciFunction::reset();  // drops INTx with the rest of the header
    }

    // The buffer BAR also answers here, for whoever does not take the host
    // pointer (the board only hands out whole pages).
    uint32_t bar_read(unsigned bar, uint32_t off, unsigned size) override {
        if (bar == 1) {
            uint32_t v = 0;
            std::memcpy(&v, buf_ + off, size);
            return v;
        }
        switch (off) {
        case kAddr: return addr_;
        case kLen: return len_;
        case kCtrl: return ctrl_;
        case kStatus: return status_;
        default: target_abort(); return 0;
        }
    }
    void bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) override {
        if (bar == 1) {
            std::memcpy(buf_ + off, &v, size);
            return;
        }
        switch (off) {
        case kAddr: addr_ = v; break;
        case kLen: len_ = v > kBuffer ? kBuffer : v; break;
        case kCtrl:
            ctrl_ = v;
            if (v & (kFetch | kStore)) ctx_.clock.schedule(done_, ctx_.clock.now() + 4 * uint64_t(len_));
            break;
        case kStatus: status_ &= ~v; break;
        default: target_abort(); return;
        }
        update_irq();
    }
    uint8_t* bar_host_ptr(unsigned bar) override { return bar == 1 ? buf_ : nullptr; }

private:
    static Ids ids() {
        Ids i;
        i.vendor = 0x1234;
        i.device = 0xe001;
        i.class_code = 0xff0000;
        i.int_pin = 1;
        return i;
    }
    void complete() {
        // Bus mastering is the guest's to allow.
        bool ok = command() & pcicfg::kCmdMaster;
        if (ok && (ctrl_ & kFetch)) ok = ctx_.pci_dma.dma_read(addr_, buf_, len_);
        if (ok && (ctrl_ & kStore)) ok = ctx_.pci_dma.dma_write(addr_, buf_, len_);
        status_ |= ok ? kDone : kError;
        ctrl_ &= kIrqEnable;
        update_irq();
    }
    void update_irq() { set_intx((ctrl_ & kIrqEnable) && status_); }

    DeviceContext& ctx_;
    Clock::Event done_;
    uint32_t addr_ = 0, len_ = 0, ctrl_ = 0, status_ = 0;
    uint8_t buf_[kBuffer] = {};
};

// The registry's side: "example-dma[,slot=N]" puts it at bus 0 device N.
std::unique_ptr<Device> create_example(DeviceContext& ctx, const DeviceSpec& spec, HostBacking&, std::string& err) {
    if (const std::string* k = spec.unknown_key({"slot"})) {
        err = "unknown key '" + *k + "'";
        return nullptr;
    }
    uint64_t slot;
    if (!spec.get_number("slot", 10, slot) || slot >= PciBus::kDevices) {
        err = "bad slot";
        return nullptr;
    }
    auto dev = std::make_unique<ExampleDma>(ctx);
    if (!ctx.pci.add(static_cast<unsigned>(slot), 0, dev.get())) {
        err = "slot " + std::to_string(slot) + " is taken";
        return nullptr;
    }
    return dev;
}

constexpr DeviceModel kExample = {"example-dma", "test-only bus master", create_example};

class ExampleDmaTest : public ::testing::Test {
protected:
    ExampleDmaTest() : board(clock, config()) {
        EXPECT_TRUE(models.add(kExample));
        DeviceSpec spec;
        std::string err;
        EXPECT_TRUE(parse_device_spec("example-dma,slot=12", spec, err)) << err;
        EXPECT_TRUE(models.create(board, spec, host, err)) << err;
        board.firmware_configure();
    }
    static BoardConfig config() {
        BoardConfig c;
        c.ram_bytes = 16u << 20;
        return c;
    }
    // The CPU's view: configuration through the type 0 window, registers
    // through PCI memory at 0x80000000 + bus address.
    uint32_t cfg(unsigned reg) {
        uint32_t v = 0;
        EXPECT_TRUE(board.read(Dc21285::kConfig0Base + (12u << 11) + reg, 4, v, Access::Read));
        return v;
    }
    void set_cfg(unsigned reg, uint32_t v) { EXPECT_TRUE(board.write(Dc21285::kConfig0Base + (12u << 11) + reg, 4, v)); }
    uint32_t regs() { return Dc21285::kMemBase + (cfg(0x10) & ~0xfu); }
    uint32_t rd(uint32_t off) {
        uint32_t v = 0;
        EXPECT_TRUE(board.read(regs() + off, 4, v, Access::Read));
        return v;
    }
    void wr(uint32_t off, uint32_t v) { EXPECT_TRUE(board.write(regs() + off, 4, v)); }
    void run_for(uint64_t cycles) {
        clock.advance(cycles);
        clock.run_due();
    }
    bool line_raised() {
        const unsigned src = PciBus::line_source(cfg(0x3c) & 0xff);
        return (board.bridge().irq_raw() >> src) & 1;
    }

    Clock clock;
    CatsBoard board;
    DeviceRegistry models;
    HostBacking host;
};

TEST_F(ExampleDmaTest, FirmwarePlacesItAndRoutesItsInterrupt) {
    EXPECT_EQ(cfg(0x00), 0xe0011234u);
    EXPECT_NE(cfg(0x10) & ~0xfu, 0u);
    EXPECT_NE(cfg(0x14) & ~0xfu, 0u);
    EXPECT_EQ(cfg(0x04) & 7, 6u) << "memory and bus master on, no I/O BAR";
    EXPECT_EQ(cfg(0x3c) & 0xff, PciBus::int_line_for(12, 1));
}

TEST_F(ExampleDmaTest, FetchAndStoreByDmaWithAnInterrupt) {
    const char msg[] = "through the inbound window";
    std::memcpy(board.ram() + 0x1000, msg, sizeof msg);
    wr(ExampleDma::kAddr, 0x20000000 + 0x1000);  // the bridge's SDRAM window
    wr(ExampleDma::kLen, sizeof msg);
    wr(ExampleDma::kCtrl, ExampleDma::kFetch | ExampleDma::kIrqEnable);
    run_for(4 * sizeof msg - 1);
    EXPECT_EQ(rd(ExampleDma::kStatus), 0u) << "not before its time";
    EXPECT_FALSE(line_raised());
    run_for(1);
    EXPECT_EQ(rd(ExampleDma::kStatus), ExampleDma::kDone);
    EXPECT_TRUE(line_raised());
    EXPECT_NE(cfg(0x04) & (pcicfg::kStatusInterrupt << 16), 0u);

    // The buffer BAR is plain memory to the CPU.
    const uint32_t buf = Dc21285::kMemBase + (cfg(0x14) & ~0xfu);
    uint8_t* page = board.page_ptr(buf, Access::Write);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(std::memcmp(page, msg, sizeof msg), 0);
    EXPECT_EQ(board.page_ptr(buf, Access::Fetch), nullptr) << "no code from a device";
    std::memcpy(page, "stored back", 12);

    // Interrupt disable takes the pin down; the request stays in status.
    set_cfg(0x04, cfg(0x04) | pcicfg::kCmdIntDisable);
    EXPECT_FALSE(line_raised());
    set_cfg(0x04, cfg(0x04) & ~uint32_t{pcicfg::kCmdIntDisable});
    EXPECT_TRUE(line_raised());
    wr(ExampleDma::kStatus, ExampleDma::kDone);
    EXPECT_FALSE(line_raised());

    wr(ExampleDma::kAddr, 0x20000000 + 0x3000);
    wr(ExampleDma::kLen, 12);
    wr(ExampleDma::kCtrl, ExampleDma::kStore);
    run_for(48);
    EXPECT_EQ(rd(ExampleDma::kStatus), ExampleDma::kDone);
    EXPECT_STREQ(reinterpret_cast<const char*>(board.ram() + 0x3000), "stored back");
    EXPECT_FALSE(line_raised()) << "no interrupt asked for";
}

// The CPU's soft TLB holds host pointers: moving or disabling the BAR must
// tell it (a new map generation).
TEST_F(ExampleDmaTest, MovingTheBufferBarMovesItsHostPage) {
    const uint32_t old = cfg(0x14) & ~0xfu;
    ASSERT_NE(board.page_ptr(Dc21285::kMemBase + old, Access::Read), nullptr);
    uint32_t gen = board.map_generation();
    set_cfg(0x14, old + 0x100000);
    EXPECT_NE(board.map_generation(), gen);
    EXPECT_EQ(board.page_ptr(Dc21285::kMemBase + old, Access::Read), nullptr);
    EXPECT_NE(board.page_ptr(Dc21285::kMemBase + old + 0x100000, Access::Read), nullptr);
    gen = board.map_generation();
    set_cfg(0x04, 0);
    EXPECT_NE(board.map_generation(), gen);
    EXPECT_EQ(board.page_ptr(Dc21285::kMemBase + old + 0x100000, Access::Read), nullptr) << "decoding off";
}

TEST_F(ExampleDmaTest, DmaOutsideTheWindowIsAnErrorAndBadRegistersAbort) {
    wr(ExampleDma::kAddr, 0x10000000);
    wr(ExampleDma::kLen, 16);
    wr(ExampleDma::kCtrl, ExampleDma::kFetch);
    run_for(64);
    EXPECT_EQ(rd(ExampleDma::kStatus), ExampleDma::kError);
    uint32_t v;
    EXPECT_FALSE(board.read(regs() + 0x10, 4, v, Access::Read)) << "target abort: a bus error for the CPU";
    EXPECT_NE(board.bridge().irq_raw() & (1u << Dc21285::kSrcTargetAbort), 0u);
    EXPECT_NE(cfg(0x04) & (uint32_t{pcicfg::kStatusSignaledTargetAbort} << 16), 0u);
}

TEST_F(ExampleDmaTest, BoardResetResetsItAndTheFirmwarePlacesItAgain) {
    wr(ExampleDma::kCtrl, ExampleDma::kIrqEnable);
    wr(ExampleDma::kLen, 8);
    wr(ExampleDma::kCtrl, ExampleDma::kFetch | ExampleDma::kIrqEnable);
    const uint32_t placed = cfg(0x10);
    board.reset_devices();
    run_for(1000);
    EXPECT_EQ(cfg(0x10), 0u) << "BARs cleared";
    EXPECT_EQ(cfg(0x04) & 0xffff, 0u);
    board.firmware_configure();
    EXPECT_EQ(cfg(0x10), placed);
    EXPECT_EQ(rd(ExampleDma::kStatus), 0u) << "the pending transfer died with the reset";
    EXPECT_FALSE(line_raised());
}

TEST(DeviceRegistry, RefusesWhatItCannotBuild) {
    Clock clock;
    BoardConfig c;
    c.ram_bytes = 16u << 20;
    CatsBoard board(clock, c);
    DeviceRegistry models;
    ASSERT_TRUE(models.add(kExample));
    EXPECT_FALSE(models.add(kExample)) << "one model per name";
    HostBacking host;
    const RefusedSpec cases[] = {
        {"nosuch", "unknown device 'nosuch'"},
        {"example-dma,slot=32", "bad slot"},
        {"example-dma,slot=x", "bad slot"},
        {"example-dma,colour=red", "unknown key 'colour'"},
        {"example-dma,slot=7", "slot 7 is taken"},  // the PCI-ISA bridge's
    };
    expect_refused(models, board, host, cases);
}

TEST(DeviceSpec, Forms) {
    DeviceSpec s;
    std::string err;
    ASSERT_TRUE(parse_device_spec("ide,disk=0,irq=0x0e,quiet", s, err));
    EXPECT_EQ(s.name, "ide");
    ASSERT_EQ(s.args.size(), 3u);
    uint64_t n = 0;
    EXPECT_TRUE(s.get_number("irq", 0, n));
    EXPECT_EQ(n, 14u);
    EXPECT_TRUE(s.get_number("absent", 5, n));
    EXPECT_EQ(n, 5u);
    ASSERT_NE(s.get("quiet"), nullptr);
    EXPECT_EQ(*s.get("quiet"), "");
    for (const char* bad : {"", ",disk=0", "=x", "ide,,disk=0", "ide,=1", "ide,disk=0,disk=1"})
        EXPECT_FALSE(parse_device_spec(bad, s, err)) << bad;
}

}  // namespace
}  // namespace emu

namespace emu {
namespace {

// A Plug-and-Play card from a description file joins the board's
// Plug-and-Play bus; a missing or malformed file is refused with its reason.
TEST(DeviceRegistry, PlugAndPlayCardsFromDescriptionFiles) {
    Clock clock;
    BoardConfig c;
    c.ram_bytes = 16u << 20;
    CatsBoard board(clock, c);
    const DeviceRegistry models = DeviceRegistry::builtin();
    HostBacking host;
    const std::string dir = ::testing::TempDir();
    const std::string good = dir + "/good.pnp", bad = dir + "/bad.pnp";
    std::ofstream(good) << "id SVK0001\nserial 7\ndata 15 4e cb 00 01 00 79 00\n";
    std::ofstream(bad) << "id SVK0001\ncolour red\n";
    const RefusedSpec cases[] = {
        {"isapnp-card", "needs file=PATH"},
        {"isapnp-card,file=" + dir + "/absent.pnp", "cannot read"},
        {"isapnp-card,file=" + bad, "line 2: unknown setting 'colour'"},
        {"isapnp-card,file=" + good + ",slot=1", "unknown key 'slot'"},
    };
    expect_refused(models, board, host, cases);
    EXPECT_EQ(board.context().isapnp.card_count(), 0u);
    DeviceSpec spec;
    std::string err;
    ASSERT_TRUE(parse_device_spec("isapnp-card,file=" + good, spec, err));
    ASSERT_TRUE(models.create(board, spec, host, err)) << err;
    ASSERT_TRUE(models.create(board, spec, host, err)) << err;
    EXPECT_EQ(board.context().isapnp.card_count(), 2u);
}

}  // namespace
}  // namespace emu
