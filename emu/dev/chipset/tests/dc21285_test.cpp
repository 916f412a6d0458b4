// Host bridge model driven through its registers, with virtual time stepped
// by the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "board/cats_wiring.h"
#include "core/clock.h"
#include "dev/chipset/dc21285.h"
#include "dev/pci.h"

namespace emu {
namespace {

// Drives the host bridge model through its registers and its PCI windows and compares the results
// with worked values. The shared fixture owns a clock, a PCI bus, an ISA port space and the bridge
// built over them; a derived fixture adds PCI functions and runs the firmware's configuration
// pass. Virtual time stands still until a test advances the clock, and running the due events is a
// separate call, so deadlines can be checked to the cycle. Tests that need another clock rate, RAM
// size or line setting build their own bridge. The last test mixes random accesses and checks the
// interrupt outputs against the status registers after each one.
constexpr uint32_t kIrqStatus = 0x180, kIrqRaw = 0x184, kIrqSet = 0x188, kIrqClear = 0x18c;
// The FIQ registers lie 0x100 above their IRQ counterparts: enables are set at 0x188 for IRQ and
// at 0x288 for FIQ.
constexpr uint32_t kFiqStatus = 0x280, kFiqSet = 0x288, kFiqClear = 0x28c;
constexpr uint32_t kUartData = 0x160, kUartRxStat = 0x164, kUartH = 0x168, kUartM = 0x16c, kUartL = 0x170,
                   kUartFlag = 0x178;
// 32 MiB is 0x02000000 bytes, so with the inbound window at 0x20000000 the last RAM byte is at PCI
// address 0x21ffffff.
constexpr uint32_t kRam = 32u << 20;

// Timers are numbered from 1 and spaced 0x20 apart. Within a timer, 0 is the load value, 4 the
// current count, 8 the control and 0xc the interrupt clear: timer_reg(3, 4) = 0x300 + 0x40 + 4 =
// 0x344. Passing n = 0 would land below the timer block.
uint32_t timer_reg(unsigned n, unsigned reg) { return 0x300 + 0x20 * (n - 1) + reg; }

class Dc21285Test : public ::testing::Test {
protected:
    // The bridge gets no clock rate here, so it runs at its default of 50 MHz, which kFclk relies
    // on.
    Dc21285Test() : dc(clock, pci, isa, kRam) {}

    // v starts with a marker value so that a read which reports success without storing anything
    // shows up in the comparison. A refused read fails the test but does not stop it, so offsets
    // that should be refused go to csr_read directly.
    uint32_t rd(uint32_t off, unsigned size = 4) {
        uint32_t v = 0xdeadbeef;
        EXPECT_TRUE(dc.csr_read(off, size, v)) << std::hex << off;
        return v;
    }
    // The value comes before the size here, while csr_write takes the size first; both are
    // integers, so a swap would compile silently.
    void wr(uint32_t off, uint32_t v, unsigned size = 4) { EXPECT_TRUE(dc.csr_write(off, size, v)) << std::hex << off; }
    // Steps virtual time by CPU cycles and lets due events fire.
    void step(uint64_t cycles) {
        // The clock jumps the whole distance before any event runs. A long step can therefore pass
        // several deadlines at once, and the model has to catch up on all of them.
        clock.advance(cycles);
        clock.run_due();
    }
    // CPU cycles per bridge clock at the default 50 MHz.
    static constexpr uint64_t kFclk = Clock::kCpuHz / 50'000'000;
    // Looks at a source before the enable masks apply, so a test can tell a latched interrupt from
    // one that reaches an output. src is a bit number from 0 to 31.
    bool raw(unsigned src) { return (rd(kIrqRaw) >> src) & 1; }

    // These three come before dc because members are built in declaration order and the bridge's
    // constructor is handed all of them. They are also destroyed after it.
    Clock clock;
    PciBus pci;
    IoSpace isa;
    Dc21285 dc;
};

// ---------------------------------------------------------------------------
// Identification and error status

TEST_F(Dc21285Test, IdentificationAtEveryWidth) {
    // The vendor ID is the low half and the device ID the high half: 0x1065 << 16 | 0x1011 =
    // 0x10651011.
    EXPECT_EQ(rd(0x000, 2), 0x1011u);
    EXPECT_EQ(rd(0x002, 2), 0x1065u);
    EXPECT_EQ(rd(0x000), 0x10651011u);
    // Compared with the low byte of the full word, so the test does not fix a particular revision
    // number.
    EXPECT_EQ(rd(0x008, 1), rd(0x008) & 0xff);
    wr(0x000, 0);  // read-only
    EXPECT_EQ(rd(0x000), 0x10651011u);
}

TEST_F(Dc21285Test, StatusErrorBitsClearOnlyByWritingOnes) {
    uint32_t v;
    // The device number sits at bit 11, giving 0xc00000 | 0x2800 = 0xc02800. A configuration read
    // that nobody answers still succeeds and returns all ones; the abort is visible in the status
    // half at 0x004.
    ASSERT_TRUE(dc.config_read(false, 0xc00000 | 5 << 11, 4, v));  // nothing at device 5
    EXPECT_EQ(v, 0xffffffffu);
    uint32_t cs = rd(0x004);
    EXPECT_TRUE(cs & 0x20000000) << "a master abort is recorded";
    EXPECT_TRUE(raw(Dc21285::kSrcMasterAbort));

    // The low half is the command register and is stored as written, so cs is masked instead of
    // writing 0, which would also change the command bits.
    wr(0x004, cs & 0x0000ffff);  // zeros in the status half clear nothing
    EXPECT_EQ(rd(0x004), cs);
    wr(0x004, cs);  // what the error handler does: write the value back
    // The mask 0xf1000000 picks bits 24 and 28-31 of the word; the recorded master abort is bit
    // 29.
    EXPECT_EQ(rd(0x004) & 0xf1000000, 0u);
    EXPECT_EQ(rd(0x004) & 0xffff, cs & 0xffff) << "command bits survive the write-back";
    EXPECT_FALSE(raw(Dc21285::kSrcMasterAbort));

    wr(0x004, 0xf1000000 | (cs & 0xffff));  // software cannot set error bits
    EXPECT_EQ(rd(0x004) & 0xf1000000, 0u);
}

TEST_F(Dc21285Test, Sa110ControlErrorBitsAreWriteOneToClear) {
    wr(0x13c, 0xffffffff);
    // 0x78 is bits 3-6. Writing ones there clears them, so a write of all ones leaves them at
    // zero.
    EXPECT_EQ(rd(0x13c) & 0x78, 0u) << "error bits cannot be set by software";
    wr(0x13c, 0x07);
    EXPECT_EQ(rd(0x13c) & 0x07, 0x07u) << "control bits are stored";
}

TEST_F(Dc21285Test, UnmodelledRegistersReadZeroAndReachTheHook) {
    struct Seen {
        std::vector<uint32_t> offs;
        std::vector<bool> writes;
    } seen;
    // The lambda captures nothing and finds its record through the context pointer, as the other
    // callbacks in these tests do.
    dc.set_unmodelled_hook(
        [](void* ctx, const char*, uint32_t off, bool write, uint32_t) {
            auto* s = static_cast<Seen*>(ctx);
            s->offs.push_back(off);
            s->writes.push_back(write);
        },
        &seen);
    EXPECT_EQ(rd(0x1a0), 0u);
    wr(0x1a0, 0x1234);
    EXPECT_EQ(rd(0x1a0), 0u);
    // Read, write, read: three calls in that order, which is why index 1 is the one marked as a
    // write.
    ASSERT_EQ(seen.offs.size(), 3u);
    EXPECT_EQ(seen.offs[0], 0x1a0u);
    EXPECT_TRUE(seen.writes[1]);
    uint32_t v;
    // Calls csr_read itself because a refusal is the expected result, and rd would count it as a
    // failure.
    EXPECT_FALSE(dc.csr_read(0x100000, 4, v)) << "past the 1 MiB window";
    EXPECT_FALSE(dc.csr_read(0x182, 4, v)) << "misaligned";
}

// ---------------------------------------------------------------------------
// Interrupt controllers

TEST_F(Dc21285Test, StatusIsPendingAndEnabledForIrqAndFiqSeparately) {
    struct Case {
        uint32_t irq_enable, fiq_enable, irq_status, fiq_status;
        bool irq, fiq;
    };
    // Sources 10 (board input) and 2 (UART receive) pending.
    const uint32_t pending = 1u << 10 | 1u << 2;
    // Expected status is pending AND enable, compared exactly. The last row leaves source 3 out of
    // its IRQ mask and must then read 0x400 | 0x004 = 0x404.
    const Case cases[] = {
        {0, 0, 0, 0, false, false},
        {1u << 10, 0, 1u << 10, 0, true, false},
        {0, 1u << 2, 0, 1u << 2, false, true},
        {1u << 9, 1u << 9, 0, 0, false, false},  // enabled but not pending
        {0xffffffff & ~(1u << 3), 1u << 10, pending, 1u << 10, true, true},
    };
    // Both inputs stay pending through the whole table; the rows change nothing but the enables.
    dc.set_source(10, true);
    ASSERT_TRUE(dc.uart_input('x'));
    for (const Case& c : cases) {
        // Writes to the set registers add to the mask, so without these clears the enables of one
        // row would carry over into the next.
        wr(kIrqClear, 0xffffffff);
        wr(kFiqClear, 0xffffffff);
        wr(kIrqSet, c.irq_enable);
        wr(kFiqSet, c.fiq_enable);
        EXPECT_EQ(rd(kIrqStatus), c.irq_status);
        EXPECT_EQ(rd(kFiqStatus), c.fiq_status);
        EXPECT_EQ(dc.irq_out().level(), c.irq);
        EXPECT_EQ(dc.fiq_out().level(), c.fiq);
    }
    EXPECT_EQ(rd(kIrqRaw) & pending, pending);
}

TEST_F(Dc21285Test, EnableSetAndClearTouchOnlyTheirBits) {
    wr(kIrqSet, 0x0000ff00);
    wr(kIrqSet, 0x00000030);
    // Reading the set offset returns the current enable mask: 0xff00 | 0x30 = 0xff30.
    EXPECT_EQ(rd(kIrqSet), 0x0000ff30u);
    wr(kIrqClear, 0x00000f10);
    // 0xff30 with the bits of 0x0f10 removed is 0xf020.
    EXPECT_EQ(rd(kIrqSet), 0x0000f020u);
    wr(kIrqSet, 0x01, 1);  // byte lanes reach the right bits
    // A byte written at offset 2 lands in bits 16-23, so 0x80 becomes 0x00800000.
    wr(kIrqSet + 2, 0x80, 1);
    EXPECT_EQ(rd(kIrqSet), 0x0080f021u);
}

TEST_F(Dc21285Test, LevelSourceFollowsItsInput) {
    wr(kIrqSet, 1u << Dc21285::kSrcI8259);
    dc.set_source(Dc21285::kSrcI8259, true);
    EXPECT_TRUE(dc.irq_out().level());
    // Dropping the input is enough to drop the output. A timer interrupt differs: it is latched
    // and needs a write to its clear register.
    dc.set_source(Dc21285::kSrcI8259, false);
    EXPECT_FALSE(dc.irq_out().level());
    EXPECT_FALSE(raw(Dc21285::kSrcI8259));
    // The raw register has 32 bits, so source 40 has no bit to set.
    dc.set_source(40, true);  // out of range: ignored
    EXPECT_FALSE(dc.irq_out().level());
}

TEST_F(Dc21285Test, IrqLineCallbackSeesEveryChange) {
    std::vector<bool> levels;
    dc.irq_out().connect([](void* ctx, bool l) { static_cast<std::vector<bool>*>(ctx)->push_back(l); }, &levels);
    wr(kIrqSet, 1u << 4);
    wr(timer_reg(1, 0), 10);
    wr(timer_reg(1, 8), 0xc0);
    step(10 * kFclk);
    wr(timer_reg(1, 0xc), 0);
    // The first false is reported while the line is still low. The true comes when the timer
    // reaches zero at its tenth tick, and the last false from the clear write. Writes that leave
    // the level alone add no entries.
    EXPECT_EQ(levels, (std::vector<bool>{false, true, false}));
}

// ---------------------------------------------------------------------------
// Timers

TEST_F(Dc21285Test, TimerCountsDownAtThePrescaledRate) {
    struct Case {
        uint32_t control;
        uint64_t divisor;
    };
    // Bit 7 enables the timer and bits 2-3 choose the prescaler. Both 0x88 and 0x8c divide by 256.
    const Case cases[] = {{0x80, 1}, {0x84, 16}, {0x88, 256}, {0x8c, 256}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        // The timer is stopped before loading so that the count and its tick phase start with the
        // control write below, whatever the previous row left behind.
        wr(timer_reg(2, 8), 0);
        wr(timer_reg(2, 0), 1000);
        wr(timer_reg(2, 8), c.control);
        EXPECT_EQ(rd(timer_reg(2, 4)), 1000u);
        // With divisor 16 a tick is 16 * 4 = 64 CPU cycles: after 63 the count is still 1000,
        // after 64 it is 999.
        step(c.divisor * kFclk - 1);
        EXPECT_EQ(rd(timer_reg(2, 4)), 1000u) << "not a whole tick yet";
        step(1);
        EXPECT_EQ(rd(timer_reg(2, 4)), 999u);
        step(99 * c.divisor * kFclk);
        EXPECT_EQ(rd(timer_reg(2, 4)), 900u);
        EXPECT_EQ(rd(timer_reg(2, 8)), c.control);
    }
}

TEST_F(Dc21285Test, PeriodicTimerLatchesAtZeroAndReloads) {
    // The hard clock: 100 Hz from 50 MHz, control 0xc0.
    wr(timer_reg(1, 0), 500000);
    // 0xc0 is the enable bit 0x80 plus 0x40, which makes the timer reload from its load register.
    wr(timer_reg(1, 8), 0xc0);
    wr(timer_reg(1, 0xc), 0);
    // 500000 bridge clocks of 4 CPU cycles are 2000000 cycles, or 10 ms.
    const uint64_t period = 500000 * kFclk;
    step(period - 1);
    EXPECT_FALSE(raw(Dc21285::kSrcTimer1));
    EXPECT_EQ(rd(timer_reg(1, 4)), 1u);
    step(1);
    EXPECT_TRUE(raw(Dc21285::kSrcTimer1));
    EXPECT_EQ(rd(timer_reg(1, 4)), 500000u) << "reloaded";
    // Three more expiries pass in one step. They share one latch, so the single clear below is
    // enough.
    step(3 * period);
    EXPECT_TRUE(raw(Dc21285::kSrcTimer1)) << "stays latched until cleared";
    // The value written does not matter; the write itself clears the latch.
    wr(timer_reg(1, 0xc), 0x12345678);
    EXPECT_FALSE(raw(Dc21285::kSrcTimer1));
    step(kFclk);
    EXPECT_EQ(rd(timer_reg(1, 4)), 499999u);
    // One tick of this period has already gone by, so this stops one CPU cycle short of the next
    // deadline, where the count is 1.
    step(period - kFclk - 1);
    EXPECT_EQ(rd(timer_reg(1, 4)), 1u) << "counts N..1 in each period";
    EXPECT_FALSE(raw(Dc21285::kSrcTimer1));
    step(1);
    EXPECT_TRUE(raw(Dc21285::kSrcTimer1)) << "the period did not drift";
    EXPECT_FALSE(raw(Dc21285::kSrcTimer2)) << "other timers untouched";
}

TEST_F(Dc21285Test, LatchIsVisibleAtTheDeadlineBeforeEventsRun) {
    wr(timer_reg(1, 0), 100);
    wr(timer_reg(1, 8), 0xc0);
    // The load of 100 runs out at exactly 100 * 4 = 400 cycles. Using step here would run the
    // event and hide whether the read itself brings the timer up to date.
    clock.advance(100 * kFclk);  // no run_due: a register read still sees the latch
    EXPECT_TRUE(raw(Dc21285::kSrcTimer1));
}

TEST_F(Dc21285Test, LoadWriteRestartsTheCount) {
    // The statistics clock reloads a running timer from its handler.
    wr(timer_reg(2, 0), 1000);
    wr(timer_reg(2, 8), 0xc0);
    // 2402 cycles are 600 whole ticks and half of the next, which leaves 1000 - 600 = 400.
    step(600 * kFclk + 2);  // part-way into a tick too
    EXPECT_EQ(rd(timer_reg(2, 4)), 400u);
    wr(timer_reg(2, 0), 300);
    EXPECT_EQ(rd(timer_reg(2, 4)), 300u);
    // 299 * 4 + 3 = 1199 cycles, one short of 300 full ticks after the load write. Had the write
    // kept the half tick already elapsed, the latch would appear two cycles too early.
    step(299 * kFclk + kFclk - 1);
    EXPECT_FALSE(raw(Dc21285::kSrcTimer2)) << "the old deadline (400 ticks) must not fire early or late";
    step(1);
    EXPECT_TRUE(raw(Dc21285::kSrcTimer2));
    EXPECT_EQ(rd(timer_reg(2, 4)), 300u) << "periodic reload uses the new value";
}

TEST_F(Dc21285Test, FreeRunningTimerWithoutLoadWrapsIn24Bits) {
    // Timer 3 as the timecounter: control 0x80 and nothing else.
    wr(timer_reg(3, 8), 0x80);
    // Turns the down-counter into a rising count, as a timecounter needs: 0xfffffe on the timer
    // reads as 1.
    auto count = [&] { return 0xffffffu - rd(timer_reg(3, 4)); };
    EXPECT_EQ(rd(timer_reg(3, 4)), 0xffffffu);
    EXPECT_EQ(count(), 0u);
    step(kFclk);
    EXPECT_EQ(count(), 1u);
    step(12344 * kFclk);
    EXPECT_EQ(count(), 12345u) << "one count per bridge clock";
    // 12345 ticks have passed already, so this brings the total to 0xfffffe and the count to 1.
    step((0xffffffull - 12345 - 1) * kFclk);
    EXPECT_EQ(rd(timer_reg(3, 4)), 1u);
    EXPECT_FALSE(raw(Dc21285::kSrcTimer3));
    step(kFclk);
    EXPECT_EQ(rd(timer_reg(3, 4)), 0u);
    EXPECT_TRUE(raw(Dc21285::kSrcTimer3)) << "arrival at zero interrupts";
    step(kFclk);
    EXPECT_EQ(rd(timer_reg(3, 4)), 0xffffffu) << "wraps within 24 bits";
    EXPECT_EQ(count(), 0u);
    wr(timer_reg(3, 0xc), 0);
    // The count is 0xffffff again, which is 2^24 - 1 ticks from zero. Successive arrivals at zero
    // are therefore 2^24 ticks apart.
    step(((1ull << 24) - 1) * kFclk);
    EXPECT_TRUE(raw(Dc21285::kSrcTimer3)) << "and again one full turn later";
}

TEST_F(Dc21285Test, FreeRunningTimerFromALoadedValue) {
    wr(timer_reg(4, 0), 10);
    wr(timer_reg(4, 8), 0x80);
    step(10 * kFclk);
    // Zero can be read here because the timer is free-running. A periodic timer shows its load
    // value again at the same instant.
    EXPECT_EQ(rd(timer_reg(4, 4)), 0u);
    EXPECT_TRUE(raw(Dc21285::kSrcTimer4));
    wr(timer_reg(4, 0xc), 0);
    step(kFclk);
    EXPECT_EQ(rd(timer_reg(4, 4)), 0xffffffu) << "not periodic: no reload";
    // One CPU cycle before the count has gone from 0xffffff down to zero, so it still reads 1.
    step(((1ull << 24) - 1) * kFclk - 1);
    EXPECT_EQ(rd(timer_reg(4, 4)), 1u);
    EXPECT_FALSE(raw(Dc21285::kSrcTimer4));
    step(1);
    EXPECT_TRUE(raw(Dc21285::kSrcTimer4)) << "next arrival one full wrap later";
}

TEST_F(Dc21285Test, DisabledTimerHoldsItsValue) {
    wr(timer_reg(2, 0), 1000);
    wr(timer_reg(2, 8), 0x80);
    step(100 * kFclk);
    wr(timer_reg(2, 8), 0x00);
    // Far more than the 900 ticks that were left, so a timer that kept running in the background
    // would have latched by now.
    step(5000 * kFclk);
    EXPECT_EQ(rd(timer_reg(2, 4)), 900u);
    EXPECT_FALSE(raw(Dc21285::kSrcTimer2)) << "a stopped timer never reaches zero";
    // Enabling again resumes from the held 900, not from the load value of 1000, so the latch
    // comes after 900 ticks.
    wr(timer_reg(2, 8), 0x80);
    step(900 * kFclk);
    EXPECT_TRUE(raw(Dc21285::kSrcTimer2));
}

TEST_F(Dc21285Test, RewritingTheSameControlKeepsThePrescalerPhase) {
    wr(timer_reg(1, 0), 100);
    wr(timer_reg(1, 8), 0xc8);  // ÷256: a tick is 1024 CPU cycles
    // 50 * 1000 = 50000 cycles hold 48 ticks of 1024, so the count ends at 100 - 48 = 52. If the
    // control write restarted the prescaler, no slice of 1000 cycles would complete a tick and the
    // count would stay at 100.
    for (int i = 0; i < 50; ++i) {
        step(1000);
        wr(timer_reg(1, 8), 0xc8);
    }
    // 50000 cycles = 48 whole ticks.
    EXPECT_EQ(rd(timer_reg(1, 4)), 52u);
}

TEST(Dc21285Clock, NonIntegerClockRatio) {
    // 66 MHz: 200/66 CPU cycles per tick; the deadline rounds up.
    Clock clock;
    PciBus pci;
    IoSpace isa;
    // Built by hand because the fixture's bridge runs at the default rate.
    Dc21285 dc(clock, pci, isa, kRam, 66'000'000);
    EXPECT_EQ(dc.fclk_hz(), 66'000'000u);
    // 66000 ticks at 66 MHz take 1 ms, which is 200000 CPU cycles. Cutting 200/66 down to 3 cycles
    // per tick would end at 198000, so the check at 199999 catches a rounded ratio.
    ASSERT_TRUE(dc.csr_write(timer_reg(1, 0), 4, 66000));
    ASSERT_TRUE(dc.csr_write(timer_reg(1, 8), 4, 0xc0));
    uint32_t raw;
    clock.advance(199999);
    clock.run_due();
    ASSERT_TRUE(dc.csr_read(0x184, 4, raw));
    // 0x10 is bit 4, the raw bit of timer 1.
    EXPECT_FALSE(raw & 0x10);
    clock.advance(1);
    clock.run_due();
    ASSERT_TRUE(dc.csr_read(0x184, 4, raw));
    EXPECT_TRUE(raw & 0x10);
}

TEST_F(Dc21285Test, TimerInterruptReachesTheCpuOnlyWhenEnabled) {
    wr(timer_reg(1, 0), 50);
    wr(timer_reg(1, 8), 0xc0);
    step(50 * kFclk);
    EXPECT_FALSE(dc.irq_out().level());
    wr(kIrqSet, 1u << Dc21285::kSrcTimer1);
    EXPECT_TRUE(dc.irq_out().level());
    EXPECT_EQ(rd(kIrqStatus), 1u << Dc21285::kSrcTimer1);
    // This masks the source but leaves the timer's latch alone, which is why enabling it again
    // raises the line without another expiry.
    wr(kIrqClear, 1u << Dc21285::kSrcTimer1);  // what dispatch does
    EXPECT_FALSE(dc.irq_out().level());
    wr(kIrqSet, 1u << Dc21285::kSrcTimer1);
    EXPECT_TRUE(dc.irq_out().level()) << "still latched: re-enabling raises it again";
    wr(timer_reg(1, 0xc), 0);
    EXPECT_FALSE(dc.irq_out().level());
}

// ---------------------------------------------------------------------------
// Serial port

// Flags: 0x08 busy, 0x10 receive empty, 0x20 transmit full, 0x40 receive
// full, 0x80 transmit empty.
constexpr uint32_t kBusy = 0x08, kTxFull = 0x20, kTxEmpty = 0x80;

TEST_F(Dc21285Test, TransmitterIsBusyForOneCharacterTimeAtTheProgrammedRate) {
    // In lcr, bits 5-6 give the data length (0x60 is 8 bits, 0x00 is 5), 0x02 adds a parity bit
    // and 0x08 a second stop bit. So 0x6a gives 1 + 8 + 1 + 2 = 12 bits, and 0x00 gives 1 + 5 + 1
    // = 7.
    struct Line {
        uint32_t divisor, lcr;
        unsigned bits;  // start + data + parity + stop
    };
    // At 50 MHz one bit is 64 * (divisor + 1) bridge clocks.
    for (Line l : {Line{80, 0x60, 10}, Line{12, 0x60, 10}, Line{80, 0x6a, 12}, Line{0x345, 0x00, 7}}) {
        // A new clock and bridge for each setting, so every row starts with an idle transmitter.
        Clock c;
        PciBus p;
        IoSpace io;
        Dc21285 d(c, p, io, kRam);
        std::string out;
        d.set_uart_sink([](void* ctx, uint8_t b) { static_cast<std::string*>(ctx)->push_back(static_cast<char>(b)); },
                        &out);
        uint32_t v = 0;
        d.csr_write(kUartL, 4, l.divisor & 0xff);
        d.csr_write(kUartM, 4, l.divisor >> 8);
        // The line control goes last because this write is what puts the divisor into use.
        d.csr_write(kUartH, 4, l.lcr);
        // For divisor 80 and 10 bits this is 10 * 64 * 81 * 4 = 207360 CPU cycles.
        const uint64_t t = uint64_t(l.bits) * 64 * (l.divisor + 1) * kFclk;
        EXPECT_EQ(d.uart_char_cycles(), t) << l.divisor;
        d.csr_write(kUartData, 4, 'a');
        EXPECT_EQ(out, "a") << "the host sees it as it starts shifting";
        d.csr_read(kUartFlag, 4, v);
        EXPECT_EQ(v & (kBusy | kTxEmpty), kBusy | kTxEmpty) << "in the shift register, holding register empty";
        d.csr_write(kUartData, 4, 'b');
        d.csr_read(kUartFlag, 4, v);
        EXPECT_EQ(v & (kBusy | kTxFull | kTxEmpty), kBusy | kTxFull) << "no FIFO: one character waits";
        d.csr_write(kUartData, 4, 'x');  // lost: nowhere to put it
        c.advance(t - 1);
        c.run_due();
        EXPECT_EQ(out, "a");
        c.advance(1);
        c.run_due();
        EXPECT_EQ(out, "ab");
        // 'b' began shifting when 'a' finished, so the transmitter needs one more character time
        // to fall idle.
        c.advance(t);
        c.run_due();
        d.csr_read(kUartFlag, 4, v);
        EXPECT_EQ(v & (kBusy | kTxFull | kTxEmpty), kTxEmpty);
        EXPECT_EQ(out, "ab");
    }
}

TEST_F(Dc21285Test, TransmitFifoHoldsSixteenWhenEnabled) {
    std::string out;
    dc.set_uart_sink([](void* ctx, uint8_t b) { static_cast<std::string*>(ctx)->push_back(static_cast<char>(b)); },
                     &out);
    wr(kUartL, 12);
    wr(kUartM, 0);
    wr(kUartH, 0x70);  // 8 bits, FIFO enabled
    EXPECT_TRUE(raw(Dc21285::kSrcUartTx)) << "room to write";
    // Seventeen characters: the first goes straight into the shift register and the other sixteen
    // fill the FIFO.
    for (char c : std::string("0123456789abcdefg")) wr(kUartData, static_cast<uint8_t>(c));
    EXPECT_EQ(rd(kUartFlag) & (kBusy | kTxFull), kBusy | kTxFull) << "one shifting, sixteen waiting";
    EXPECT_FALSE(raw(Dc21285::kSrcUartTx));
    wr(kUartData, 'X');  // a write to a full FIFO is lost
    // All seventeen character times pass in one jump, so the model has to send the waiting
    // characters one after another within a single run of the events.
    step(17 * dc.uart_char_cycles());
    EXPECT_EQ(out, "0123456789abcdefg");
    EXPECT_EQ(rd(kUartFlag) & (kBusy | kTxEmpty), kTxEmpty);
    wr(kUartData, '!', 1);
    EXPECT_EQ(out, "0123456789abcdefg!");
}

TEST_F(Dc21285Test, ReceiveFifoLevelInterruptAndFlags) {
    wr(kIrqSet, 1u << Dc21285::kSrcUartRx);
    EXPECT_EQ(rd(kUartFlag) & 0x10, 0x10u);
    EXPECT_FALSE(dc.irq_out().level());
    for (int i = 0; i < 16; ++i) {
        EXPECT_TRUE(dc.uart_input(static_cast<uint8_t>('a' + i)));
        // Without this wait the next character would be refused because the previous one is still
        // on the line, not because the FIFO is full.
        step(dc.uart_char_cycles());
    }
    EXPECT_TRUE(dc.uart_rx_fifo_full());
    EXPECT_FALSE(dc.uart_input('z')) << "full: the caller retries later";
    EXPECT_TRUE(dc.irq_out().level());
    EXPECT_EQ(rd(kUartFlag) & 0x10, 0u);
    std::string got;
    // Reading the data register removes a character, so the loop ends when the receive-empty flag
    // comes up.
    while (!(rd(kUartFlag) & 0x10)) {
        got.push_back(static_cast<char>(rd(kUartData)));
        EXPECT_EQ(rd(kUartRxStat), 0u);
        // The receive interrupt is a level that holds while at least one character is waiting, and
        // it falls with the read that empties the FIFO.
        EXPECT_EQ(dc.irq_out().level(), !(rd(kUartFlag) & 0x10));
    }
    EXPECT_EQ(got, "abcdefghijklmnop");
    EXPECT_FALSE(dc.irq_out().level());
    EXPECT_FALSE(dc.uart_rx_fifo_full());
    EXPECT_TRUE(dc.uart_input('q')) << "room again";
    EXPECT_EQ(rd(kUartData), uint32_t{'q'});
}

TEST_F(Dc21285Test, ReceiveTakesOneCharacterPerCharacterTime) {
    wr(kUartL, 80);
    wr(kUartM, 0);
    wr(kUartH, 0x60);  // 9600 8N1: 10 bits of 81 * 64 bridge clocks
    // 207360 CPU cycles; a second character is refused up to the last of them and accepted right
    // after.
    const uint64_t t = 10 * 64 * 81 * kFclk;
    EXPECT_TRUE(dc.uart_input('a'));
    EXPECT_FALSE(dc.uart_input('b')) << "still on the line";
    step(t - 1);
    EXPECT_FALSE(dc.uart_input('b'));
    step(1);
    EXPECT_TRUE(dc.uart_input('b'));
    EXPECT_EQ(rd(kUartData), uint32_t{'a'});
    EXPECT_EQ(rd(kUartData), uint32_t{'b'});
}

// reset() is the power-on state in place: registers, timers and FIFOs
// start over; the sink, the outputs and the board inputs stay connected.
TEST_F(Dc21285Test, ResetStartsOverKeepingConnections) {
    std::string out;
    dc.set_uart_sink([](void* ctx, uint8_t b) { static_cast<std::string*>(ctx)->push_back(static_cast<char>(b)); },
                     &out);
    bool irq = false;
    dc.irq_out().connect([](void* ctx, bool l) { *static_cast<bool*>(ctx) = l; }, &irq);
    wr(kUartL, 80);
    wr(kUartH, 0x70);
    // 'a' reaches the sink at once and 'b' waits behind it, so the reset has a pending character
    // to discard.
    wr(kUartData, 'a');
    wr(kUartData, 'b');
    EXPECT_TRUE(dc.uart_input('z'));
    wr(timer_reg(1, 0), 1000);
    wr(timer_reg(1, 8), 0xc0);
    wr(kIrqSet, 1u << Dc21285::kSrcTimer1 | 1u << Dc21285::kSrcI8259);
    dc.set_source(Dc21285::kSrcI8259, true);
    // The board input raises the line here; timer 1 is enabled too but has not yet run out.
    EXPECT_TRUE(irq);
    dc.reset();
    EXPECT_FALSE(irq) << "enables clear";
    EXPECT_EQ(rd(kIrqSet), 0u);
    EXPECT_EQ(rd(timer_reg(1, 8)), 0u);
    EXPECT_EQ(rd(timer_reg(1, 4)), 0xffffffu);
    EXPECT_EQ(dc.uart_divisor(), 0u);
    // 0x90 is transmit empty (0x80) plus receive empty (0x10), so the unread 'z' is gone as well.
    EXPECT_EQ(rd(kUartFlag) & 0xf8, 0x90u) << "both FIFOs empty, transmitter idle";
    // A full second of virtual time, long enough for a transmit or timer event left over from
    // before the reset to show itself.
    step(Clock::kCpuHz);
    EXPECT_EQ(out, "a") << "the waiting character died with the reset";
    // Board inputs are levels held from outside. If the reset dropped this one, the source would
    // stay lost until the input was driven again.
    EXPECT_NE(dc.irq_raw() & (1u << Dc21285::kSrcI8259), 0u) << "the board input is still high";
    wr(kIrqSet, 1u << Dc21285::kSrcI8259);
    EXPECT_TRUE(irq);
    wr(kUartData, 'c');
    EXPECT_EQ(out, "ac");
}

TEST_F(Dc21285Test, DivisorTakesEffectWithTheLineControlWrite) {
    // 9600 at 50 MHz: 50000000 / 64 / 9600 - 1 = 80.
    wr(kUartL, 80);
    wr(kUartM, 0);
    EXPECT_EQ(dc.uart_divisor(), 0u) << "not latched before the line control";
    wr(kUartH, 0x60);
    EXPECT_EQ(dc.uart_divisor(), 80u);
    EXPECT_EQ(dc.uart_line_control(), 0x60u);
    wr(kUartL, 0x45);
    // The low four bits of 0x13 become bits 8-11, so the next line control write gives 0x300 |
    // 0x45 = 0x345.
    wr(kUartM, 0x13);  // only bits 8-11 of the divisor
    EXPECT_EQ(dc.uart_divisor(), 80u);
    wr(kUartH, 0x4e);
    EXPECT_EQ(dc.uart_divisor(), 0x345u);
    EXPECT_EQ(rd(kUartH), 0x4eu);
    EXPECT_EQ(rd(kUartL), 0x45u);
}

// ---------------------------------------------------------------------------
// PCI windows

class TestFunction : public PciFunction {
public:
    explicit TestFunction(uint16_t device, uint8_t pin = 0) : PciFunction(ids(device, pin)) {}
    uint32_t bar_read(unsigned bar, uint32_t off, unsigned size) override {
        // The result names the BAR and the offset that were reached: BAR 4 at offset 0x10 gives
        // 0xa0040010. Offsets must stay below 0x10000 to keep clear of the BAR number.
        return 0xa0000000u | bar << 16 | off;
    }
    void bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) override {
        last_bar = bar;
        last_off = off;
        last_value = v;
    }
    // 99 is no BAR number, so it means that no write has arrived yet.
    unsigned last_bar = 99;
    uint32_t last_off = 0, last_value = 0;

private:
    // Static because it supplies the base class's constructor argument, before this object's own
    // members exist.
    static Ids ids(uint16_t device, uint8_t pin) {
        Ids i;
        i.vendor = 0x1234;
        i.device = device;
        i.class_code = 0x020000;
        i.int_pin = pin;
        return i;
    }
};

class Dc21285PciTest : public Dc21285Test {
protected:
    Dc21285PciTest() {
        populate_board_pci(pci, board);
        // Device 3 of bus 0 has a function 1 but no function 0, so the decode table can check that
        // one answers while the other aborts.
        pci.add(3, 1, &f31);
        pci.add(2, 0, &bridge);
        // The same device number as f31 but on the secondary bus, so a decoder that confused the
        // two buses would return the wrong ID.
        bridge.secondary().add(3, 0, &behind);
        f31.define_bar(0, PciFunction::BarKind::Io, 0x100);
        f31.define_bar(4, PciFunction::BarKind::Mem32, 0x1000);
        behind.define_bar(0, PciFunction::BarKind::Mem32, 0x100);
        // Comes after all functions are in place and their BARs defined, because this pass assigns
        // the BAR addresses, bus numbers and bridge windows that the tests use.
        pci.firmware_configure();
    }
    // Class 0x060400 with header type 1 is what identifies a PCI-PCI bridge, whose header holds
    // bus numbers and forwarding windows.
    static PciFunction::Ids bridge_ids() {
        PciFunction::Ids i;
        i.vendor = 0x1011;
        i.device = 0x0024;
        i.class_code = 0x060400;
        i.header_type = 1;
        return i;
    }
    BoardPciFunctions board;
    TestFunction f31{0x31};
    PciBridge bridge{bridge_ids()};
    TestFunction behind{0x99};
};

TEST_F(Dc21285PciTest, ConfigurationCycleDecode) {
    struct Case {
        bool type1;
        uint32_t off;
        unsigned size;
        uint32_t want;
        bool abort;
    };
    // An offset is built from the bus at bit 16, the device at bit 11, the function at bit 8 and
    // the register below that. Type 0 cycles also carry 0xc00000: device 3 function 1 is 0xc00000
    // | 0x1800 | 0x100 = 0xc01900.
    const Case cases[] = {
        {false, 0xc00000 | 7 << 11, 4, 0x153310b9, false},      // the PCI-ISA bridge
        {false, 0xc00000 | 7 << 11 | 2, 2, 0x1533, false},       // device ID alone
        {false, 0xc00000 | 7 << 11 | 0xb, 1, 0x06, false},      // class byte
        {false, 0xc00000 | 7 << 11 | 1 << 8, 4, 0xffffffff, true},  // function 1 absent
        {false, 0xc00000 | 3 << 11, 4, 0xffffffff, true},        // function 0 of device 3 absent
        {false, 0xc00000 | 3 << 11 | 1 << 8, 4, 0x00311234, false},
        {false, 0xc00000 | 9 << 11, 1, 0xff, true},
        {true, 1 << 16 | 3 << 11, 4, 0x00991234, false},        // bus 1, behind the bridge
        {true, 2 << 16 | 3 << 11, 4, 0xffffffff, true},         // no bus 2
        {true, 0 << 16 | 7 << 11, 4, 0xffffffff, true},         // type 1 never reaches bus 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.off << " type1=" << c.type1);
        // Writing the value back clears an abort left by the previous row, so the check below sees
        // this row's cycle alone.
        wr(0x004, rd(0x004));  // clear the error bits
        uint32_t v = 0;
        ASSERT_TRUE(dc.config_read(c.type1, c.off, c.size, v));
        EXPECT_EQ(v, c.want);
        EXPECT_EQ((rd(0x004) & 0x20000000) != 0, c.abort);
    }
}

TEST_F(Dc21285PciTest, KernelTagAddressReachesTheRegister) {
    // Bus 0, device 3, function 1, register 0x10 is CPU address 0xffc01910.
    uint32_t v;
    // Subtracting the base of the configuration window leaves 0xc01910, which is 0xc00000 | 3 <<
    // 11 | 1 << 8 | 0x10.
    ASSERT_TRUE(dc.config_read(false, 0xffc01910u - 0xff000000u, 4, v));
    EXPECT_EQ(v, f31.cfg_read(0x10, 4));
    EXPECT_EQ(v & 1, 1u) << "an I/O BAR";
    ASSERT_TRUE(dc.config_write(false, 0xc01910, 4, 0xffffffff));
    ASSERT_TRUE(dc.config_read(false, 0xc01910, 4, v));
    // For a BAR of 0x100 bytes the low eight address bits read as zero, and bit 0 marks I/O space:
    // 0xffffff00 | 1.
    EXPECT_EQ(v, 0xffffff01u) << "BAR sizing through the window";
}

TEST_F(Dc21285PciTest, IoWindowPrefersPciBarsThenFallsToIsa) {
    // Reads return more than a byte and writes record the port with the value, so the test can see
    // whether the bridge trims data to the access size.
    struct Isa : IoDevice {
        uint32_t io_read(uint16_t port, unsigned) override { return 0x5a00u | (port & 0xff); }
        void io_write(uint16_t port, unsigned, uint32_t v) override { last = port << 16 | v; }
        uint32_t last = 0;
    } dev;
    EXPECT_TRUE(isa.claim(0x70, 4, &dev));
    uint32_t bar_port = f31.bar_base(0);
    // The firmware places I/O BARs at 0x1000 or above, clear of the ISA port claimed here.
    ASSERT_GE(bar_port, 0x1000u);
    uint32_t v;
    ASSERT_TRUE(dc.io_read(bar_port + 4, 4, v));
    EXPECT_EQ(v, 0xa0000004u);
    ASSERT_TRUE(dc.io_read(0x72, 1, v));
    // The device returns 0x5a72, of which a one-byte read keeps 0x72. The byte write below
    // likewise turns 0x1ff into 0xff.
    EXPECT_EQ(v, 0x72u);
    ASSERT_TRUE(dc.io_write(0x73, 1, 0x1ff));
    EXPECT_EQ(dev.last, 0x73u << 16 | 0xff);
    ASSERT_TRUE(dc.io_read(0x300, 2, v));
    EXPECT_EQ(v, 0xffffu) << "nothing there: the bus floats";
    ASSERT_TRUE(dc.io_write(bar_port + 8, 2, 0xbeef));
    // The function is given the offset within its BAR, not the bus address.
    EXPECT_EQ(f31.last_off, 8u);
    EXPECT_EQ(f31.last_value, 0xbeefu);
}

TEST_F(Dc21285PciTest, MemoryWindowReachesBarsAndBridgesElseBusError) {
    uint32_t v;
    ASSERT_TRUE(dc.mem_read(f31.bar_base(4) + 0x10, 4, v));
    EXPECT_EQ(v, 0xa0040010u);
    ASSERT_TRUE(dc.mem_read(behind.bar_base(0) + 4, 4, v)) << "forwarded by the bridge's window";
    EXPECT_EQ(v, 0xa0000004u);
    ASSERT_TRUE(dc.mem_write(behind.bar_base(0) + 8, 4, 77));
    EXPECT_EQ(behind.last_value, 77u);
    wr(0x004, rd(0x004));
    // Unlike configuration and I/O reads, which succeed with all ones when nobody answers, a
    // memory access reports failure as well as recording the master abort.
    EXPECT_FALSE(dc.mem_read(0x000a0000, 1, v)) << "absent memory aborts the CPU";
    EXPECT_TRUE(rd(0x004) & 0x20000000);
    EXPECT_FALSE(dc.mem_write(0x7ffffff0, 4, 0));
}

TEST_F(Dc21285PciTest, PciInterruptLinesReachTheirSources) {
    // Device 3 pin A uses line ((3 + 0) mod 4) + 1 = 4, source 11.
    TestFunction a{0x40, 1}, b{0x41, 2};
    pci.add(3, 2, &a);
    pci.add(2, 1, &b);  // device 2 pin B: line ((2 + 1) mod 4) + 1 = 4 too
    // The fixture's configuration pass ran before these two functions existed, so it is run again
    // to give them their interrupt lines.
    pci.firmware_configure();
    EXPECT_EQ(a.int_line(), 4u);
    EXPECT_EQ(b.int_line(), 4u);
    a.set_intx(true);
    EXPECT_TRUE(raw(11));
    b.set_intx(true);
    // b takes the line before a lets go, so the check shows that one function's release does not
    // drop a line that another still holds.
    a.set_intx(false);
    EXPECT_TRUE(raw(11)) << "wired-OR: b still holds the line";
    b.set_intx(false);
    EXPECT_FALSE(raw(11));
}

TEST_F(Dc21285Test, InboundSdramWindow) {
    // What the bridge attach programs for 32 MiB of RAM.
    wr(0x100, ((32u << 20) - 1) & 0x0ffc0000);
    wr(0x104, 0);
    wr(0x018, 0x20000000);
    struct Case {
        uint32_t pci;
        bool hit;
        uint32_t pa;
    };
    // The row at 0xa0000000 differs from the window base in the top bit alone, so it fails if the
    // high address bits are left out of the comparison.
    const Case cases[] = {
        {0x20000000, true, 0},
        {0x20001234, true, 0x1234},
        {0x21ffffff, true, 0x1ffffff},
        {0x22000000, false, 0},  // past the window
        {0x1fffffff, false, 0},
        {0x00001234, false, 0},
        {0xa0000000, false, 0},
    };
    for (const Case& c : cases) {
        uint32_t pa = 0xdead;
        EXPECT_EQ(dc.pci_to_phys(c.pci, pa), c.hit) << std::hex << c.pci;
        if (c.hit) {
            EXPECT_EQ(pa, c.pa) << std::hex << c.pci;
        }
    }
    // A window larger than RAM does not reach past it; the offset moves it.
    wr(0x100, 0x0ffc0000);
    uint32_t pa;
    EXPECT_FALSE(dc.pci_to_phys(0x22000000, pa));
    // A 16 MiB window with an offset of 1 MiB: PCI offset 0x10 becomes physical 0x00100000 + 0x10.
    wr(0x100, 0x00fc0000);
    wr(0x104, 0x00100000);
    ASSERT_TRUE(dc.pci_to_phys(0x20000010, pa));
    EXPECT_EQ(pa, 0x00100010u);
}

TEST(Dc21285Sdram, FirmwareWindowCoversRam) {
    Clock clock;
    PciBus pci;
    IoSpace isa;
    // 128 KiB is below the mask's 256 KiB step and 24 MiB is no power of two, so a mask cannot
    // describe either size exactly; the first address past RAM must still be refused.
    for (uint32_t ram : {128u << 10, 1u << 20, 24u << 20, 64u << 20}) {
        // No register is written in this test, so the lookups use the window that the bridge
        // starts with.
        Dc21285 dc(clock, pci, isa, ram);
        uint32_t pa;
        EXPECT_TRUE(dc.pci_to_phys(0x20000000, pa)) << ram;
        EXPECT_TRUE(dc.pci_to_phys(0x20000000 + ram - 4, pa)) << ram;
        EXPECT_EQ(pa, ram - 4);
        EXPECT_FALSE(dc.pci_to_phys(0x20000000 + ram, pa)) << ram;
    }
}

TEST_F(Dc21285Test, InterruptAcknowledgeReturnsTheControllersVector) {
    uint32_t v;
    ASSERT_TRUE(dc.iack_read(4, v));
    EXPECT_EQ(v, 0xffffffffu) << "no controller: the cycle master-aborts";
    struct Pic {
        uint8_t next = 0x23;
        int acks = 0;
    } pic;
    dc.set_iack_source(
        [](void* ctx) -> uint8_t {
            auto* p = static_cast<Pic*>(ctx);
            ++p->acks;
            // Returns the vector and then moves on, so a second acknowledge behind a single read
            // would show up as a skipped number.
            return p->next++;
        },
        &pic);
    ASSERT_TRUE(dc.iack_read(4, v));
    EXPECT_EQ(v, 0x23u);
    ASSERT_TRUE(dc.iack_read(4, v));
    EXPECT_EQ(v, 0x24u);
    EXPECT_EQ(pic.acks, 2) << "each read is one acknowledge";
}

// ---------------------------------------------------------------------------

TEST(Dc21285Smoke, RandomRegisterWritesNeverBreakTheModel) {
    Clock clock;
    PciBus pci;
    IoSpace isa;
    BoardPciFunctions board;
    populate_board_pci(pci, board);
    pci.firmware_configure();
    Dc21285 dc(clock, pci, isa, kRam);
    dc.set_uart_sink([](void*, uint8_t) {}, nullptr);
    // A fixed seed repeats the same sequence of random numbers in every run, so a failure can be
    // reproduced.
    std::mt19937 rng(0x21285);
    const unsigned sizes[] = {1, 2, 4};
    for (int i = 0; i < 200000; ++i) {
        unsigned size = sizes[rng() % 3];
        // Clearing the low bits aligns the offset to the access size, as with 0x183 and size 4
        // becoming 0x180. The range covers the interrupt, timer and serial registers.
        uint32_t off = (rng() % 0x400) & ~(size - 1);
        // About one access in 64 goes anywhere in the 1 MiB register window instead, aligned to
        // four bytes so that it suits all three sizes.
        if (rng() % 64 == 0) off = rng() & 0xffffc;
        uint32_t v = rng(), r;
        // Results are ignored because random accesses may rightly be refused. Values 6 and 7 both
        // fall to the default, so register writes come up twice as often as any other action.
        switch (rng() % 8) {
        case 0: dc.csr_read(off, size, r); break;
        case 1: dc.config_write(rng() & 1, (rng() & 0xffffff) & ~(size - 1), size, v); break;
        case 2: dc.config_read(rng() & 1, (rng() & 0xffffff) & ~(size - 1), size, r); break;
        case 3: dc.uart_input(static_cast<uint8_t>(v)); break;
        case 4: clock.advance(rng() % 5000); clock.run_due(); break;
        case 5: dc.io_write(rng() & 0x1ffff & ~(size - 1), size, v); break;
        default: dc.csr_write(off, size, v); break;
        }
        // Checked after every action: each output must follow its status register at once, whether
        // the change came from a register write, a received character or the passing of time.
        ASSERT_EQ(dc.irq_out().level(), dc.irq_status() != 0);
        ASSERT_EQ(dc.fiq_out().level(), dc.fiq_status() != 0);
    }
    uint32_t value;
    for (unsigned n = 1; n <= 4; ++n) {
        ASSERT_TRUE(dc.csr_read(timer_reg(n, 4), 4, value));
        // Whatever was written to the load registers, a count has to stay within 24 bits.
        EXPECT_LE(value, 0xffffffu);
    }
}

}  // namespace
}  // namespace emu
