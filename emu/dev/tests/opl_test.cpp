// The OPL chip model: the status that names the chip, the two timers with
// their masks and flag reset, the register banks, the write log and the
// option parser.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <unistd.h>

#include "dev/opl.h"

namespace emu {
namespace {

// Drives an OPL chip model on its own virtual clock and checks what comes back through the status
// port, the register banks and the write log. A register write takes two port writes, the address
// at bank * 2 and then the value at the port after it. Timer flags depend on virtual time, so
// tests move the clock with run_us between programming a timer and reading the status.
struct Rig {
    Clock clock;
    Opl opl;
    explicit Rig(const OplConfig& c = {}) : opl(clock, c) {}
    void reg(unsigned bank, uint8_t r, uint8_t v) {
        opl.write(bank * 2, r);
        opl.write(bank * 2 + 1, v);
    }
    uint8_t status() { return opl.read(0); }
    void run_us(uint64_t us) { clock.run_for_us(us); }
};

TEST(EmuOpl, StatusNamesTheChipAndTimerOneAnswersTheProbe) {
    // Here low is the status with no timer flag raised, which tells the configured chips apart.
    struct Case {
        int model;
        bool f;
        uint8_t low;
    } cases[] = {{2, false, 0x06}, {3, false, 0x00}, {3, true, 0x0f}};
    for (const Case& c : cases) {
        OplConfig cfg;
        cfg.model = c.model;
        cfg.status_0f = c.f;
        Rig r(cfg);
        // 0x60 masks both timers, then 0x80 clears their flags, so the status starts from a known
        // state.
        r.reg(0, 4, 0x60);
        r.reg(0, 4, 0x80);
        EXPECT_EQ(r.status(), c.low);
        // A timer counts up from its preset and overflows past 0xff: 256 - 0xfe = 2 steps, 160 us.
        r.reg(0, 2, 0xfe);  // two 80 us steps
        // Starts timer 1 (bit 0) with timer 2 masked (bit 5).
        r.reg(0, 4, 0x21);
        r.run_us(159);
        EXPECT_EQ(r.status() & 0xe0, 0);
        r.run_us(1);
        // Bit 7 is the summary flag and bit 6 is timer 1's; timer 2 raises bit 5 instead.
        EXPECT_EQ(r.status(), 0xc0 | c.low);
        r.reg(0, 4, 0x60);
        r.reg(0, 4, 0x80);
        EXPECT_EQ(r.status(), c.low);
    }
}

TEST(EmuOpl, TimerTwoMasksAndTheResetBit) {
    Rig r;
    r.reg(0, 3, 0xff);  // one 320 us step
    r.reg(0, 4, 0x02);
    r.run_us(319);
    EXPECT_EQ(r.status(), 0x00);
    r.run_us(1);
    EXPECT_EQ(r.status(), 0xa0);
    // The reset bit clears the flags and ignores the rest of the value.
    r.reg(0, 4, 0x81);
    // Bit 0 of 0x81 would start timer 1 if the rest of the value counted; the next check shows
    // that it did not.
    EXPECT_EQ(r.status(), 0x00);
    r.run_us(320 * 3);
    EXPECT_EQ(r.status(), 0xa0) << "timer 2 still running, timer 1 never started";
    // A masked timer runs but raises nothing.
    r.reg(0, 4, 0x80);
    r.reg(0, 4, 0x22);
    r.run_us(320 * 4);
    EXPECT_EQ(r.status(), 0x00);
    // This also lifts the mask, so a status of zero now proves that the timer stopped, not that it
    // was hidden.
    r.reg(0, 4, 0x00);  // stopped
    r.run_us(320 * 4);
    EXPECT_EQ(r.status(), 0x00);
}

TEST(EmuOpl, BanksAndTheOpl2sMissingOne) {
    Rig r3;
    // The same register gets a different value in each bank, so banks sharing storage would fail
    // the checks.
    r3.reg(0, 0xb0, 0x31);
    r3.reg(1, 0xb0, 0x22);
    r3.reg(1, 0x05, 0x01);
    EXPECT_EQ(r3.opl.reg(0, 0xb0), 0x31);
    EXPECT_EQ(r3.opl.reg(1, 0xb0), 0x22);
    EXPECT_EQ(r3.opl.reg(1, 0x05), 0x01);
    OplConfig c2;
    c2.model = 2;
    Rig r2(c2);
    r2.reg(0, 0xa0, 0x44);
    r2.reg(1, 0xa0, 0x55);
    EXPECT_EQ(r2.opl.reg(0, 0xa0), 0x44);
    // The model 2 chip drops the write to bank 1 rather than folding it onto bank 0, which still
    // holds 0x44.
    EXPECT_EQ(r2.opl.reg(1, 0xa0), 0x00);
    r3.opl.reset();
    EXPECT_EQ(r3.opl.reg(1, 0xb0), 0x00);
}

TEST(EmuOpl, LogHasEveryWriteWithItsTime) {
    char path[] = "/tmp/opl-log-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the unique name is wanted; the chip opens the log by its path.
    close(fd);
    {
        OplConfig c;
        c.log_path = path;
        // The chip lives in this block alone, so it is destroyed before the log is read back.
        Rig r(c);
        r.reg(0, 0x20, 0x01);
        r.run_us(1500);
        r.reg(1, 0xb3, 0x2a);
        r.reg(0, 4, 0x80);
        r.opl.write(0, 0x40);  // an address alone writes nothing
    }
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    // Each line is the time in decimal microseconds, the bank, then register and value as two hex
    // digits.
    EXPECT_EQ(all.str(), "0 0 20 01\n1500 1 b3 2a\n1500 0 04 80\n");
    unlink(path);
}

TEST(EmuOpl, Options) {
    struct Case {
        const char* key;
        const char* value;
        // Whether the parser claims the key. A claimed key with a bad value still returns true and
        // reports through the error, while a foreign key such as irq returns false with no error.
        bool mine;
        bool bad;
    } cases[] = {{"opl", "2", true, false},       {"opl", "3", true, false},       {"opl", "4", true, true},
                 {"opl-status", "0f", true, false}, {"opl-status", "1", true, true}, {"opl-log", "", true, true},
                 {"opl-log", "/tmp/x", true, false}, {"irq", "5", false, false}};
    for (const Case& c : cases) {
        OplConfig cfg;
        std::string error;
        EXPECT_EQ(Opl::parse_option(cfg, c.key, c.value, &error), c.mine) << c.key;
        EXPECT_EQ(!error.empty(), c.bad) << c.key << "=" << c.value;
    }
    OplConfig cfg;
    std::string error;
    // The loop checks only the result and the error; this checks that the value reaches the
    // config.
    Opl::parse_option(cfg, "opl", "2", &error);
    EXPECT_EQ(cfg.model, 2);
}

TEST(EmuOpl, RandomWritesNeverBreakTheModel) {
    std::mt19937 rng(1234);
    for (int model : {2, 3}) {
        OplConfig c;
        c.model = model;
        Rig r(c);
        for (int i = 0; i < 20000; i++) {
            // Ports 0 to 3 cover address and data of both banks, so data also lands on whichever
            // register was addressed last.
            r.opl.write(rng() % 4, static_cast<uint8_t>(rng()));
            if (i % 64 == 0) r.run_us(rng() % 2000);
            const uint8_t s = r.status();
            EXPECT_EQ(s & 0x1f, model == 2 ? 0x06 : 0x00);
            // The summary bit must be set exactly when at least one timer flag is.
            EXPECT_EQ((s & 0x80) != 0, (s & 0x60) != 0);
        }
    }
}

}  // namespace
}  // namespace emu
