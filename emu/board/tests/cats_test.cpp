#include "board/cats.h"

#include <gtest/gtest.h>

#include <cstring>

#include "board/cats_wiring.h"
#include "dev/chipset/i8237.h"
#include "dev/chipset/i8259.h"

namespace emu {
namespace {

constexpr uint32_t kMiB = 1u << 20;

struct Recorder : DeviceObserver {
    std::vector<uint32_t> accesses;
    std::vector<std::string> unmodelled_regs;
    void device_access(uint32_t pa, unsigned, uint32_t, bool, bool) override { accesses.push_back(pa); }
    void unmodelled(const char* what, uint32_t addr, bool, uint32_t) override {
        unmodelled_regs.push_back(std::string(what) + ":" + std::to_string(addr));
    }
};

class BoardTest : public ::testing::Test {
protected:
    BoardTest() : board(clock, config()) {}
    static BoardConfig config() {
        BoardConfig c;
        c.ram_bytes = 32 * kMiB;
        c.rtc_time = 1700000000;
        return c;
    }
    uint32_t rd(uint32_t pa, unsigned size = 4) {
        uint32_t v = 0xdeadbeef;
        ok = board.read(pa, size, v, Access::Read);
        return v;
    }
    bool wr(uint32_t pa, uint32_t v, unsigned size = 4) { return board.write(pa, size, v); }

    Clock clock;
    CatsBoard board;
    bool ok = false;
};

TEST_F(BoardTest, RamIsPlainMemory) {
    for (Access a : {Access::Read, Access::Write, Access::Fetch}) {
        EXPECT_EQ(board.page_ptr(0x1234, a), board.ram() + 0x1000);
        EXPECT_EQ(board.page_ptr(32 * kMiB - 1, a), board.ram() + 32 * kMiB - 4096);
        EXPECT_EQ(board.page_ptr(32 * kMiB, a), nullptr);
    }
    EXPECT_TRUE(wr(0x100, 0x11223344));
    EXPECT_EQ(rd(0x100), 0x11223344u);
    EXPECT_EQ(rd(0x101, 1), 0x33u);
    EXPECT_EQ(board.ram()[0x103], 0x11);
}

// Every address that nothing decodes is a bus error, reads and writes alike.
TEST_F(BoardTest, HolesAreBusErrors) {
    const uint32_t holes[] = {
        32 * kMiB,        // just past RAM
        0x10000000,       // no second bank
        0x40000000,
        0x40fffffc,       // just below the ROM
        0x41100000,       // just past it
        0x42100000,       // past the CSR MiB
        0x4ffffffc,
        0x50100000,       // past the cache-clean region
        0x60000000,
        0x78fffffc,       // below the interrupt-acknowledge window
        0x7c010000,       // past the 64 KiB of PCI I/O
        0x7ffffffc,
        0x80000000,       // PCI memory nobody decodes
        0xfffffffc,
    };
    for (uint32_t pa : holes) {
        rd(pa);
        EXPECT_FALSE(ok) << std::hex << pa;
        EXPECT_FALSE(wr(pa, 0)) << std::hex << pa;
        EXPECT_EQ(board.page_ptr(pa, Access::Read), nullptr) << std::hex << pa;
    }
}

TEST_F(BoardTest, RomAndCacheCleanReadZeroWithoutSideEffects) {
    for (uint32_t pa : {CatsBoard::kRomBase, CatsBoard::kRomBase + kMiB - 4, CatsBoard::kCacheCleanBase,
                        CatsBoard::kCacheCleanBase + kMiB - 4}) {
        const uint8_t* p = board.page_ptr(pa, Access::Read);
        ASSERT_NE(p, nullptr) << std::hex << pa;
        for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0);
        EXPECT_EQ(board.page_ptr(pa, Access::Write), nullptr);
        EXPECT_EQ(rd(pa), 0u);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(wr(pa, 0xffffffff));  // dropped
        EXPECT_EQ(rd(pa), 0u);
    }
    EXPECT_EQ(board.device_accesses(), 0u);
    EXPECT_EQ(board.page_ptr(CatsBoard::kCacheCleanBase, Access::Fetch), nullptr);
    EXPECT_FALSE(board.reset_seen());
}

TEST_F(BoardTest, FetchFromRomIsReset) {
    EXPECT_EQ(board.page_ptr(CatsBoard::kRomBase + 8, Access::Fetch), nullptr);
    uint32_t v;
    EXPECT_TRUE(board.read(CatsBoard::kRomBase + 8, 4, v, Access::Fetch));
    EXPECT_TRUE(board.reset_seen());
    EXPECT_EQ(board.reset_address(), CatsBoard::kRomBase + 8);
}

TEST_F(BoardTest, WindowsReachTheirDevices) {
    // Host bridge identification in its CSRs.
    EXPECT_EQ(rd(0x42000000), 0x10651011u);
    EXPECT_TRUE(ok);
    // Type 0 configuration: the PCI-ISA bridge answers, an empty slot reads
    // all ones without a bus error.
    const uint32_t cfg0 = 0x7b000000 + 0xc00000;
    EXPECT_EQ(rd(cfg0 + (kPciIsaBridgeDev << 11)), 0x153310b9u);
    EXPECT_TRUE(ok);
    EXPECT_EQ(rd(cfg0 + (3u << 11)), 0xffffffffu);
    EXPECT_TRUE(ok);
    // Type 1 to a bus that does not exist: all ones too.
    EXPECT_EQ(rd(0x7a000000 + (1u << 16)), 0xffffffffu);
    EXPECT_TRUE(ok);
    // ISA ports behind PCI I/O: the i8259 mask register keeps its value,
    // a port nobody claims floats.
    EXPECT_TRUE(wr(0x7c000021, 0xa5, 1));
    EXPECT_EQ(rd(0x7c000021, 1), 0xa5u);
    EXPECT_EQ(rd(0x7c0002e8, 1), 0xffu);
    EXPECT_TRUE(ok);
}

TEST_F(BoardTest, I8259DrivesBridgeSourceAndAnswersAcknowledge) {
    // Initialise the master as the kernel does: vectors 0x20.., AEOI, all
    // inputs unmasked.
    for (auto [port, v] : std::initializer_list<std::pair<uint32_t, uint32_t>>{
             {0x20, 0x11}, {0x21, 0x20}, {0x21, 0x04}, {0x21, 0x03}, {0x21, 0x00}})
        ASSERT_TRUE(wr(0x7c000000 + port, v, 1));
    EXPECT_EQ(board.bridge().irq_raw() & (1u << Dc21285::kSrcI8259), 0u);
    board.pic().set_irq(5, true);
    EXPECT_NE(board.bridge().irq_raw() & (1u << Dc21285::kSrcI8259), 0u);
    // The acknowledge window returns the vector and takes the request.
    EXPECT_EQ(rd(0x79000000) & 0xff, 0x25u);
    EXPECT_TRUE(ok);
    EXPECT_EQ(board.bridge().irq_raw() & (1u << Dc21285::kSrcI8259), 0u);
}

TEST_F(BoardTest, DmaGoesThroughTheInboundWindow) {
    const uint8_t msg[] = "bus master";
    // The bridge's SDRAM window: PCI 0x20000000 + offset is RAM + offset.
    ASSERT_TRUE(board.dma_write(0x20000000 + 0x3ffa, msg, sizeof msg));  // crosses a page
    EXPECT_EQ(std::memcmp(board.ram() + 0x3ffa, msg, sizeof msg), 0);
    uint8_t back[sizeof msg] = {};
    ASSERT_TRUE(board.dma_read(0x20000000 + 0x3ffa, back, sizeof back));
    EXPECT_EQ(std::memcmp(back, msg, sizeof msg), 0);
    uint8_t b = 0;
    EXPECT_FALSE(board.dma_read(0x10000000, &b, 1));              // outside the window
    EXPECT_FALSE(board.dma_write(0x20000000 + 32 * kMiB, &b, 1));  // past RAM
    EXPECT_FALSE(board.dma_read(0x20000000 + 32 * kMiB - 2, back, 4));
}

// The DS1687's IRQF reaches ISA IRQ 8, the slave controller's input 0.
TEST_F(BoardTest, RtcInterruptReachesIsaIrq8) {
    auto rtc = [&](uint8_t reg, uint8_t v) {
        ASSERT_TRUE(wr(Dc21285::kIoBase + 0x72, reg, 1));
        ASSERT_TRUE(wr(Dc21285::kIoBase + 0x73, v, 1));
    };
    rtc(0x0a, 0x26);  // oscillator on, 1024 Hz periodic rate
    rtc(0x0b, 0x46);  // PIE, binary, 24 h
    EXPECT_EQ(board.pic().irr(1) & 1, 0);
    clock.advance(Clock::us_to_cycles(2000));
    clock.run_due();
    ASSERT_TRUE(wr(Dc21285::kIoBase + 0x72, 0x0c, 1));
    EXPECT_EQ(rd(Dc21285::kIoBase + 0x73, 1) & 0xc0, 0xc0u) << "IRQF and PF";
    EXPECT_EQ(board.pic().irr(1) & 1, 1) << "edge latched on the slave";
    EXPECT_FALSE(board.pic().irq_level(kRtcIrq)) << "reading C released the line";
}

// The i8237 moves data between a device and RAM at page:address; channel 4
// cascades controller 1, as the kernel sets it up.
TEST_F(BoardTest, IsaDmaReachesRamThroughThePageRegisters) {
    auto out = [&](uint32_t port, uint8_t v) { ASSERT_TRUE(wr(Dc21285::kIoBase + port, v, 1)); };
    out(0xd6, 0xc0);  // channel 4: cascade
    out(0xd4, 0x00);  // unmask it
    auto program = [&](uint8_t mode) {
        out(0x0a, 0x05);  // mask channel 1
        out(0x0c, 0x00);
        out(0x02, 0x34);  // address 0x1234
        out(0x02, 0x12);
        out(0x03, 0x07);  // 8 bytes
        out(0x03, 0x00);
        out(0x83, 0x05);  // page: 0x05xxxx
        out(0x0b, static_cast<uint8_t>(mode | 1));
        out(0x0a, 0x01);
    };
    IsaDmaChannel ch = board.context().isa_dma_channel(1);
    program(0x44);  // single, device to memory
    uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(ch.transfer(in, sizeof in), 8u);
    EXPECT_TRUE(ch.terminal_count());
    EXPECT_EQ(std::memcmp(board.ram() + 0x51234, in, 8), 0);
    std::memcpy(board.ram() + 0x51234, "isa dma!", 8);
    program(0x48);  // single, memory to device
    uint8_t got[8] = {};
    EXPECT_EQ(ch.transfer(got, sizeof got), 8u);
    EXPECT_EQ(std::memcmp(got, "isa dma!", 8), 0);
}

// A board reset keeps every connection made from outside: the interrupt
// controllers are reset in place, not rebuilt.
TEST_F(BoardTest, ResetKeepsOutsideInterruptWiring) {
    IrqLine line;
    board.context().connect_isa_irq(line, 5);
    I8259Pair* pic = &board.pic();
    board.reset_devices();
    EXPECT_EQ(&board.pic(), pic);
    line.set(true);
    EXPECT_EQ(board.pic().irr(0) & (1u << 5), 1u << 5);
    line.set(false);
    board.reset_devices();
    EXPECT_EQ(board.pic().irr(0), 0) << "requests clear on reset";
    line.set(true);
    EXPECT_EQ(board.pic().irr(0) & (1u << 5), 1u << 5);
}

// PCI memory below 16 MiB that no BAR claims falls to ISA memory models.
TEST_F(BoardTest, IsaMemoryClaimsAnswerInThePciMemoryWindow) {
    struct Vram : IsaMemDevice {
        uint8_t bytes[0x100] = {};
        uint32_t mem_read(uint32_t addr, unsigned size) override {
            uint32_t v = 0;
            std::memcpy(&v, bytes + (addr - 0xa0000), size);
            return v;
        }
        void mem_write(uint32_t addr, unsigned size, uint32_t v) override {
            std::memcpy(bytes + (addr - 0xa0000), &v, size);
        }
    } vram;
    ASSERT_TRUE(board.context().isa_mem.claim(0xa0000, sizeof vram.bytes, &vram));
    EXPECT_FALSE(board.context().isa_mem.claim(0xa0080, 4, &vram)) << "taken";
    EXPECT_TRUE(wr(Dc21285::kMemBase + 0xa0010, 0x11223344));
    EXPECT_EQ(vram.bytes[0x10], 0x44);
    EXPECT_EQ(rd(Dc21285::kMemBase + 0xa0012, 2), 0x1122u);
    EXPECT_TRUE(ok);
    rd(Dc21285::kMemBase + 0xb0000);
    EXPECT_FALSE(ok) << "unclaimed: a master abort, a bus error";
}

TEST_F(BoardTest, PolledRegistersChargeGrowingTime) {
    const uint32_t timer3 = 0x42000344;
    ASSERT_TRUE(CatsBoard::polled_register(timer3));
    EXPECT_FALSE(CatsBoard::polled_register(0x42000180));
    // Back-to-back reads: first free, then doubling from the first cost up
    // to the cap.
    std::vector<uint64_t> costs;
    for (int i = 0; i < 20; ++i) {
        uint64_t t = clock.now();
        rd(timer3);
        costs.push_back(clock.now() - t);
    }
    EXPECT_EQ(costs[0], 0u);
    EXPECT_EQ(costs[1], CatsBoard::kPollFirstCost);
    EXPECT_EQ(costs[2], 2 * CatsBoard::kPollFirstCost);
    EXPECT_EQ(costs[19], CatsBoard::kPollMaxCost);
    // Any other device access starts over.
    rd(0x42000180);
    uint64_t t = clock.now();
    rd(timer3);
    rd(timer3);
    EXPECT_EQ(clock.now() - t, CatsBoard::kPollFirstCost);
    // A write in between resets too.
    wr(0x42000188, 0);
    t = clock.now();
    rd(timer3);
    EXPECT_EQ(clock.now() - t, 0u);
    // Other registers polled back to back are not charged.
    t = clock.now();
    for (int i = 0; i < 10; ++i) rd(0x42000180);
    EXPECT_EQ(clock.now(), t);
    // Switched off: never charged.
    board.set_poll_acceleration(false);
    t = clock.now();
    for (int i = 0; i < 10; ++i) rd(timer3);
    EXPECT_EQ(clock.now(), t);
}

TEST_F(BoardTest, PollChargeStopsAtTheNextEvent) {
    Clock::Event e;
    bool fired = false;
    e.fn = [](void* ctx) { *static_cast<bool*>(ctx) = true; };
    e.ctx = &fired;
    clock.schedule(e, clock.now() + 100);
    for (int i = 0; i < 30; ++i) rd(0x42000178);
    EXPECT_EQ(clock.now(), e.when);  // up to the deadline, never past it
    clock.run_due();
    EXPECT_TRUE(fired);
    // A com port's line status starts over at the event: the next reads
    // cannot jump over a second event a character time later before the
    // guest has looked at what the first one brought.
    const uint32_t lsr = Dc21285::kIoBase + 0x3fd;
    fired = false;
    clock.schedule(e, clock.now() + 100);
    for (int i = 0; i < 30; ++i) rd(lsr);
    EXPECT_EQ(clock.now(), e.when);
    clock.run_due();
    EXPECT_TRUE(fired);
    fired = false;
    clock.schedule(e, clock.now() + 52000);
    uint64_t t = clock.now();
    rd(lsr);
    EXPECT_EQ(clock.now() - t, CatsBoard::kPollFirstCost);
    int reads = 1;
    while (clock.now() < e.when && reads < 100) {
        rd(lsr);
        ++reads;
    }
    EXPECT_GE(reads, 10) << "the guest looks several times before the next character";
}

// Spinning on the board's own timers or a disk is counted as delay time
// (run control does not hold it to real time); spinning on a console or
// keyboard status is waiting for a person and is not.
TEST_F(BoardTest, DelayPollTimeCountsOnlyTheBoardsOwnWaits) {
    const struct {
        uint32_t pa;
        bool delay;
    } cases[] = {
        {Dc21285::kCsrBase + 0x344, true},   // timer 3, the kernel's delay
        {Dc21285::kIoBase + 0x61, true},     // port B refresh toggle
        {Dc21285::kIoBase + 0x1f7, true},    // IDE status
        {Dc21285::kCsrBase + 0x178, false},  // UART flags
        {Dc21285::kIoBase + 0x64, false},    // keyboard controller status
        {Dc21285::kIoBase + 0x3fd, false},   // com0 line status
        {Dc21285::kIoBase + 0x2fd, false},   // com1 line status
    };
    for (const auto& c : cases) {
        rd(0x42000180);  // start over
        const uint64_t t = clock.now(), d = board.delay_poll_cycles();
        for (int i = 0; i < 20; ++i) rd(c.pa);
        const uint64_t charged = clock.now() - t;
        EXPECT_GT(charged, 0u) << std::hex << c.pa;
        EXPECT_EQ(board.delay_poll_cycles() - d, c.delay ? charged : 0u) << std::hex << c.pa;
    }
}

TEST_F(BoardTest, UnmodelledRegistersReportedOnce) {
    Recorder rec;
    board.set_observer(&rec);
    board.set_report_unmodelled(true);
    rd(0x7c0002e8, 1);
    rd(0x7c0002e8, 1);
    wr(0x7c0002e8, 1, 1);
    rd(0x7c000021, 1);  // the i8259: modelled
    ASSERT_EQ(rec.unmodelled_regs.size(), 1u);
    EXPECT_EQ(rec.unmodelled_regs[0], "isa-io:" + std::to_string(0x2e8));
    EXPECT_EQ(rec.accesses.size(), 4u);
    // Not asked for: nothing reported.
    board.set_report_unmodelled(false);
    rd(0x7c0002f0, 1);
    EXPECT_EQ(rec.unmodelled_regs.size(), 1u);
}

TEST(BoardConfig, RamSizes) {
    EXPECT_TRUE(CatsBoard::valid_ram_size(16 * kMiB));
    EXPECT_TRUE(CatsBoard::valid_ram_size(256 * kMiB));
    EXPECT_TRUE(CatsBoard::valid_ram_size(100 * kMiB));
    EXPECT_FALSE(CatsBoard::valid_ram_size(15 * kMiB));
    EXPECT_FALSE(CatsBoard::valid_ram_size(257 * kMiB));
    EXPECT_FALSE(CatsBoard::valid_ram_size(64 * kMiB + 4096));
}

}  // namespace
}  // namespace emu
