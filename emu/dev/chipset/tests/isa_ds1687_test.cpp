// The DS1687 through its index/data ports, with virtual time stepped from
// the host.  Expected calendar values come from an independent UTC
// conversion of the same instants.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <utility>

#include "dev/chipset/ds1687.h"

namespace emu {
namespace {

constexpr uint64_t kSec = Clock::kCpuHz;
constexpr uint64_t kMs = Clock::kCpuHz / 1000;

struct Ymdhms {
    unsigned sec, min, hour, dow, date, month, year;  // full year
    bool operator==(const Ymdhms&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Ymdhms& t) {
    return os << t.year << "-" << t.month << "-" << t.date << " " << t.hour << ":" << t.min << ":" << t.sec
              << " dow " << t.dow;
}

class RtcTest : public ::testing::Test {
protected:
    void make(int64_t start) {
        rtc = std::make_unique<Ds1687>(clock, start);
        EXPECT_TRUE(rtc->attach(io));
        rtc->irq().connect([](void* ctx, bool level) { static_cast<RtcTest*>(ctx)->irq = level; }, this);
    }
    uint8_t rd(uint8_t reg) {
        io.write(0x72, 1, reg);
        return static_cast<uint8_t>(io.read(0x73, 1));
    }
    void wr(uint8_t reg, uint8_t v) {
        io.write(0x72, 1, reg);
        io.write(0x73, 1, v);
    }
    void bank(unsigned b) { wr(0x0a, static_cast<uint8_t>((rd(0x0a) & ~0x10) | (b ? 0x10 : 0))); }
    // The kernel's attach and its broken-down read (binary registers).
    void kernel_attach() {
        wr(0x0a, 0x20);
        wr(0x0b, 0x06);
    }
    Ymdhms kernel_read() {
        Ymdhms t{rd(0x00), rd(0x02), rd(0x04), rd(0x06), rd(0x07), rd(0x08), rd(0x09)};
        bank(1);
        t.year += 100u * rd(0x48);
        bank(0);
        return t;
    }
    void step(uint64_t cycles) {
        // In slices, as the run loop does, so events fire on time.
        const uint64_t end = clock.now() + cycles;
        while (clock.now() < end) {
            const uint64_t next = std::min(end, std::min(clock.next_deadline(), clock.now() + kSec / 4));
            clock.advance_to(next);
            clock.run_due();
        }
    }

    Clock clock;
    IoSpace io;
    std::unique_ptr<Ds1687> rtc;
    bool irq = false;
};

struct AdvanceCase {
    int64_t start;
    uint64_t seconds;
    Ymdhms expect;
};

void PrintTo(const AdvanceCase& c, std::ostream* os) { *os << c.start << "+" << c.seconds; }

class RtcAdvanceTest : public RtcTest, public ::testing::WithParamInterface<AdvanceCase> {};

TEST_P(RtcAdvanceTest, TimeAdvancesWithVirtualTime) {
    const AdvanceCase c = GetParam();
    make(c.start);
    kernel_attach();
    clock.advance(c.seconds * kSec);
    EXPECT_EQ(kernel_read(), c.expect);
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, RtcAdvanceTest,
    ::testing::Values(AdvanceCase{0, 0, {0, 0, 0, 5, 1, 1, 1970}},                   // start
                      AdvanceCase{2147483647, 2, {9, 14, 3, 3, 19, 1, 2038}},        // plain seconds
                      AdvanceCase{1426325219, 1, {0, 27, 9, 7, 14, 3, 2015}},        // minute
                      AdvanceCase{1426327199, 1, {0, 0, 10, 7, 14, 3, 2015}},        // hour
                      AdvanceCase{1435708799, 1, {0, 0, 0, 4, 1, 7, 2015}},          // day, month (30 days)
                      AdvanceCase{1430438399, 1, {0, 0, 0, 6, 1, 5, 2015}},          // April ends
                      AdvanceCase{1425167999, 1, {0, 0, 0, 1, 1, 3, 2015}},          // February, common year
                      AdvanceCase{1456703999, 1, {0, 0, 0, 2, 29, 2, 2016}},         // leap day
                      AdvanceCase{1456790399, 1, {0, 0, 0, 3, 1, 3, 2016}},          // after the leap day
                      AdvanceCase{1451606399, 1, {0, 0, 0, 6, 1, 1, 2016}},          // year
                      AdvanceCase{946684799, 1, {0, 0, 0, 7, 1, 1, 2000}},           // century
                      AdvanceCase{951782399, 1, {0, 0, 0, 3, 29, 2, 2000}},          // 2000 is leap
                      AdvanceCase{1433116800, 34563661, {1, 1, 1, 3, 5, 7, 2016}}));  // long idle gap

TEST_F(RtcTest, UpdatesFallOnWholeSecondsFromTheStart) {
    make(1435708799);
    kernel_attach();
    clock.advance(kSec - 1);
    EXPECT_EQ(rd(0x00), 59);
    clock.advance(1);
    EXPECT_EQ(rd(0x00), 0);
}

TEST_F(RtcTest, KernelWriteAndReadBackOfAFullYear) {
    make(0);
    kernel_attach();
    // dsrtc_write of 2015-06-30 12:34:56: year mod 100, century in bank 1.
    for (auto [reg, v] : {std::pair{0x00, 56}, {0x02, 34}, {0x04, 12}, {0x07, 30}, {0x08, 6}, {0x09, 15}})
        wr(static_cast<uint8_t>(reg), static_cast<uint8_t>(v));
    bank(1);
    wr(0x48, 20);
    bank(0);
    EXPECT_EQ(rd(0x09), 15);
    const Ymdhms t = kernel_read();
    EXPECT_EQ(t.year, 2015u);
    EXPECT_EQ(t.sec, 56u);
    // The write did not restart the second: the next update is still on
    // the original grid.
    clock.advance(kSec);
    EXPECT_EQ(rd(0x00), 57);
}

TEST_F(RtcTest, BankSelectSwapsUserRamForExtendedRegisters) {
    make(946684800);  // 2000-01-01
    wr(0x48, 0x77);   // bank 0: plain user RAM
    EXPECT_EQ(rd(0x48), 0x77);
    bank(1);
    EXPECT_EQ(rd(0x48), 20);  // century
    EXPECT_EQ(rd(0x40), Ds1687::kModelNumber);
    // The CRC byte covers model and serial number (1-Wire CRC, which leaves
    // a zero remainder over all eight bytes).
    uint8_t crc = 0;
    for (uint8_t reg = 0x40; reg <= 0x47; ++reg) {
        uint8_t b = rd(reg);
        for (int i = 0; i < 8; ++i) {
            const bool mix = (crc ^ b) & 1;
            crc = static_cast<uint8_t>((crc >> 1) ^ (mix ? 0x8c : 0));
            b >>= 1;
        }
    }
    EXPECT_EQ(crc, 0);
    wr(0x40, 0x00);  // ROM
    EXPECT_EQ(rd(0x40), Ds1687::kModelNumber);
    // Extended RAM through its address and data ports.
    wr(0x50, 0x05);
    wr(0x53, 0xa5);
    wr(0x50, 0x06);
    EXPECT_NE(rd(0x53), 0xa5);
    wr(0x50, 0x85);  // 7-bit address
    EXPECT_EQ(rd(0x53), 0xa5);
    // Common locations are the same in both banks.
    wr(0x20, 0x42);
    bank(0);
    EXPECT_EQ(rd(0x20), 0x42);
    EXPECT_EQ(rd(0x48), 0x77);
}

TEST_F(RtcTest, ValidRamAndTimeBitFollowsTheBackupCell) {
    make(0);
    EXPECT_EQ(rd(0x0d), 0x80);
    wr(0x0d, 0x00);
    EXPECT_EQ(rd(0x0d), 0x80);
    rtc->set_battery_good(false);
    EXPECT_EQ(rd(0x0d), 0x00);
}

TEST_F(RtcTest, BcdModeCountsInBcdAcrossTheCentury) {
    make(0);
    wr(0x0b, 0x82);  // SET, BCD, 24-hour
    for (auto [reg, v] : {std::pair{0x00, 0x59}, {0x02, 0x59}, {0x04, 0x23}, {0x06, 0x06}, {0x07, 0x31},
                          {0x08, 0x12}, {0x09, 0x99}})
        wr(static_cast<uint8_t>(reg), static_cast<uint8_t>(v));
    bank(1);
    wr(0x48, 0x19);
    bank(0);
    wr(0x0b, 0x02);  // release SET
    clock.advance(kSec);
    EXPECT_EQ(rd(0x00), 0x00);
    EXPECT_EQ(rd(0x02), 0x00);
    EXPECT_EQ(rd(0x04), 0x00);
    EXPECT_EQ(rd(0x06), 0x07);
    EXPECT_EQ(rd(0x07), 0x01);
    EXPECT_EQ(rd(0x08), 0x01);
    EXPECT_EQ(rd(0x09), 0x00);
    bank(1);
    EXPECT_EQ(rd(0x48), 0x20);
    bank(0);
    // Ten seconds on, the BCD digit carries.
    clock.advance(10 * kSec);
    EXPECT_EQ(rd(0x00), 0x10);
}

TEST_F(RtcTest, ChangingTheFormatDoesNotConvertTheRegisters) {
    make(1426325219);  // 09:26:59, binary
    EXPECT_EQ(rd(0x02), 26);
    wr(0x0b, 0x02);  // BCD: the chip leaves the stored bytes alone
    EXPECT_EQ(rd(0x02), 26);
    rtc->set_time(1426325219);  // loads in the current format
    EXPECT_EQ(rd(0x02), 0x26);
}

struct HourCase {
    bool bcd;
    uint8_t before;  // hours register at hh:59:59
    uint8_t after;
    bool next_day;
};

void PrintTo(const HourCase& c, std::ostream* os) {
    *os << (c.bcd ? "bcd " : "bin ") << std::hex << int(c.before);
}

class RtcTwelveHourTest : public RtcTest, public ::testing::WithParamInterface<HourCase> {};

TEST_P(RtcTwelveHourTest, HourRollsThroughNoonAndMidnight) {
    const HourCase c = GetParam();
    make(0);
    wr(0x0b, c.bcd ? 0x80 : 0x84);  // SET, 12-hour
    wr(0x00, c.bcd ? 0x59 : 59);
    wr(0x02, c.bcd ? 0x59 : 59);
    wr(0x04, c.before);
    wr(0x07, c.bcd ? 0x10 : 10);  // the 10th
    wr(0x0b, c.bcd ? 0x00 : 0x04);
    clock.advance(kSec);
    EXPECT_EQ(rd(0x04), c.after);
    EXPECT_EQ(rd(0x07), c.next_day ? (c.bcd ? 0x11 : 11) : (c.bcd ? 0x10 : 10));
}

INSTANTIATE_TEST_SUITE_P(
    Hours, RtcTwelveHourTest,
    ::testing::Values(HourCase{false, 11, 0x8c, false},    // 11 AM -> 12 PM
                      HourCase{false, 0x8c, 0x81, false},  // 12 PM -> 1 PM
                      HourCase{false, 0x8b, 0x0c, true},   // 11 PM -> 12 AM, next day
                      HourCase{false, 0x0c, 0x01, false},  // 12 AM -> 1 AM
                      HourCase{true, 0x11, 0x92, false}, HourCase{true, 0x92, 0x81, false},
                      HourCase{true, 0x91, 0x12, true}, HourCase{true, 0x09, 0x10, false}));

TEST_F(RtcTest, SetFreezesUpdatesAndLostSecondsStayLost) {
    make(1426325219);
    wr(0x0b, 0x86);
    clock.advance(5 * kSec);
    EXPECT_EQ(rd(0x00), 59);
    EXPECT_EQ(rd(0x0a) & 0x80, 0);  // no update in progress while SET
    wr(0x0b, 0x06);
    EXPECT_EQ(rd(0x00), 59);
    clock.advance(kSec);
    EXPECT_EQ(rd(0x00), 0);
    EXPECT_EQ(rd(0x02), 27);
}

TEST_F(RtcTest, DividerResetStopsTheClockAndRestartsHalfASecondLater) {
    make(1426325219);
    wr(0x0a, 0x60);  // countdown chain in reset
    clock.advance(3 * kSec);
    EXPECT_EQ(rd(0x00), 59);
    wr(0x0a, 0x00);  // oscillator off
    clock.advance(3 * kSec);
    EXPECT_EQ(rd(0x00), 59);
    wr(0x0a, 0x20);
    clock.advance(500 * kMs - 1);
    EXPECT_EQ(rd(0x00), 59);
    clock.advance(1);
    EXPECT_EQ(rd(0x00), 0);
    clock.advance(kSec);
    EXPECT_EQ(rd(0x00), 1);
}

TEST_F(RtcTest, UpdateInProgressIn244MicrosecondsBeforeTheUpdate) {
    make(0);
    clock.advance(kSec - Clock::us_to_cycles(245));
    EXPECT_EQ(rd(0x0a), 0x20);
    clock.advance(Clock::us_to_cycles(2));
    EXPECT_EQ(rd(0x0a), 0xa0);
    EXPECT_EQ(rd(0x00), 0);  // registers still hold the old second
    clock.advance(Clock::us_to_cycles(243));
    EXPECT_EQ(rd(0x0a), 0x20);
    EXPECT_EQ(rd(0x00), 1);
}

TEST_F(RtcTest, UpdateInterruptRaisesTheLineUntilCIsRead) {
    make(0);
    wr(0x0b, 0x16);  // UIE
    EXPECT_FALSE(irq);
    step(kSec - 1);
    EXPECT_FALSE(irq);
    step(1);
    EXPECT_TRUE(irq);
    EXPECT_EQ(rd(0x0c), 0x90);
    EXPECT_FALSE(irq);
    EXPECT_EQ(rd(0x0c), 0x00);
    step(kSec);
    EXPECT_TRUE(irq);
    // Setting SET clears UIE, which the line follows.
    wr(0x0b, 0x96);
    EXPECT_EQ(rd(0x0b), 0x86);
    EXPECT_FALSE(irq);
}

TEST_F(RtcTest, AlarmMatchesExactValuesAndDontCareBytes) {
    make(1426325219);  // 09:26:59
    wr(0x0b, 0x26);    // AIE
    wr(0x01, 5);
    wr(0x03, 0xc0);  // any minute
    wr(0x05, 0xff);  // any hour
    step(5 * kSec);  // 09:27:04
    EXPECT_FALSE(irq);
    step(kSec);  // 09:27:05
    EXPECT_TRUE(irq);
    EXPECT_EQ(rd(0x0c), 0xb0);  // IRQF, AF, and UF without UIE
    step(kSec);
    EXPECT_FALSE(irq);
    step(59 * kSec);  // next minute, same second
    EXPECT_TRUE(irq);
}

TEST_F(RtcTest, PeriodicInterruptAtTheSelectedRate) {
    make(0);
    wr(0x0a, 0x26);  // rate 6: 976.5625 us
    step(5 * kMs);
    EXPECT_FALSE(irq);
    EXPECT_EQ(rd(0x0c), 0x40);  // PF is set even with PIE off
    wr(0x0b, 0x46);             // PIE
    const uint64_t t0 = clock.now();
    int edges = 0;
    for (int i = 0; i < 100000 && edges < 64; ++i) {
        step(Clock::us_to_cycles(10));
        if (irq) {
            ++edges;
            EXPECT_EQ(rd(0x0c) & 0xc0, 0xc0);
        }
    }
    EXPECT_EQ(edges, 64);
    // 64 periods of 1/1024 s, give or take the first partial period.
    const uint64_t elapsed = clock.now() - t0;
    EXPECT_GE(elapsed, 63 * kSec / 1024);
    EXPECT_LE(elapsed, 64 * kSec / 1024 + Clock::us_to_cycles(20));
    wr(0x0a, 0x20);  // rate 0: no more ticks
    rd(0x0c);
    step(10 * kMs);
    EXPECT_FALSE(irq);
}

TEST_F(RtcTest, IndexPortFloatsAndIgnoresBitSeven) {
    make(0);
    EXPECT_EQ(io.read(0x72, 1), 0xffu);
    io.write(0x72, 1, 0x8e);  // bit 7 is no NMI mask here: register 0x0e
    io.write(0x73, 1, 0x3c);
    EXPECT_EQ(rd(0x0e), 0x3c);
    EXPECT_EQ(io.read(0x70, 1), 0xffu);  // nothing at the PC's usual ports
}

struct DstCase {
    int64_t start;         // a Sunday at 01:59:59
    unsigned hour_after;   // hour one second later
    unsigned hour_in_1h;   // hour another hour later
};

void PrintTo(const DstCase& c, std::ostream* os) { *os << c.start; }

class RtcDstTest : public RtcTest, public ::testing::WithParamInterface<DstCase> {};

TEST_P(RtcDstTest, DaylightSavingJumpsOnlyOnItsSundays) {
    const DstCase c = GetParam();
    make(c.start);
    wr(0x0b, 0x07);  // DSE, binary, 24-hour
    clock.advance(kSec);
    EXPECT_EQ(rd(0x04), c.hour_after);
    EXPECT_EQ(rd(0x02), 0);
    clock.advance(3600 * kSec);
    EXPECT_EQ(rd(0x04), c.hour_in_1h);
}

INSTANTIATE_TEST_SUITE_P(Sundays, RtcDstTest,
                         ::testing::Values(DstCase{1428199199, 3, 4},    // first Sunday of April
                                           DstCase{1428803999, 2, 3},    // the second one
                                           DstCase{1445738399, 1, 2},    // last Sunday of October, once
                                           DstCase{1445133599, 2, 3}));  // an ordinary October Sunday

TEST_F(RtcTest, LeapYearRuleIsEveryFourthYearAsOnTheChip) {
    // 2100-02-28 23:59:59: the part's calendar has a 29th (its leap rule
    // only looks at the year within the century).
    make(4107542399);
    clock.advance(kSec);
    EXPECT_EQ(rd(0x07), 29);
    EXPECT_EQ(rd(0x08), 2);
}

}  // namespace
}  // namespace emu

namespace emu {
namespace {

// The RESET pin: interrupt enables and flags clear, the time, the format,
// the alarms and user RAM stay, and the clock keeps running.
TEST_F(RtcTest, ResetPinClearsInterruptsOnly) {
    make(1700000000);
    kernel_attach();
    wr(0x0a, 0x26);  // 1024 Hz periodic
    wr(0x0b, 0x06 | 0x40 | 0x20 | 0x10 | 0x08);
    wr(0x01, 0x17);  // seconds alarm
    wr(0x20, 0x5a);  // user RAM
    clock.advance(Clock::us_to_cycles(2000));
    clock.run_due();
    ASSERT_TRUE(irq);
    const uint8_t minutes = rd(0x02);
    rtc->reset();
    EXPECT_FALSE(irq);
    EXPECT_EQ(rd(0x0b), 0x06) << "PIE, AIE, UIE and SQWE clear";
    EXPECT_EQ(rd(0x0c), 0x00);
    EXPECT_EQ(rd(0x0a) & 0x7f, 0x26);
    EXPECT_EQ(rd(0x01), 0x17);
    EXPECT_EQ(rd(0x20), 0x5a);
    EXPECT_EQ(rd(0x02), minutes);
    clock.advance(2 * Clock::kCpuHz);
    clock.run_due();
    EXPECT_FALSE(irq) << "periodic flags come back, the interrupt does not";
    EXPECT_EQ(rd(0x0c) & 0x40, 0x40);
}

}  // namespace
}  // namespace emu
