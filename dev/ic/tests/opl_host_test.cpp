// The FM driver over a fake chip with two register banks: detection and its
// timing, reset, block and F-number against the chip's frequency formula,
// the high-note multiplier rule, levels and pan.
#include <math.h>

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "dev/ic/oplvar.h"
#include "lib/libkern/libkern.h"
#include "sys/cons.h"
#include "sys/mutex.h"
#include "tests/host/host_autoconf.h"
#include "tests/host/host_kernel.h"

// Drives the FM driver through a bus tag whose two callbacks land in FakeOpl, which keeps the
// register values and a log of the data writes in order. A test attaches, opens, sends MIDI
// messages or calls the synth methods directly, then searches the log for the latest value of a
// register. attach() and open() empty the log, so what it holds afterwards was written since.
// open() takes the mutex and close() releases it, so the calls between them run with it held. The
// pitch test calls the conversion function alone and needs no chip.
extern int midictl_double_value[16][128];

namespace {

// Bit 1 of the offset picks the bank and bit 0 picks address or data: offset 2 selects a register
// in bank 1, offset 3 writes it. The log takes data writes only, under the register last selected
// in that bank.
struct FakeOpl {
    uint8_t status_low = 0x06;
    bool timer_fires = true;
    bool t1 = false;
    uint8_t sel[2] = {};
    uint8_t regs[2][256] = {};
    std::vector<std::tuple<int, int, int>> log;  // bank, register, value

    uint8_t read(bus_size_t o) { return o == 0 ? static_cast<uint8_t>((t1 ? 0xc0 : 0) | status_low) : 0xff; }
    void write(bus_size_t o, uint8_t v) {
        const int bank = (o >> 1) & 1;
        if ((o & 1) == 0) {
            sel[bank] = v;
            return;
        }
        regs[bank][sel[bank]] = v;
        log.emplace_back(bank, sel[bank], v);
        // Timer control is register 4 of bank 0. Writing 0x80 clears the expiry flag; 0x01 with
        // the mask bit 0x40 clear starts timer 1, which expires at once here, so the next status
        // read shows 0xc0 unless timer_fires is false.
        if (bank == 0 && sel[0] == 4) {
            if ((v & 0x80) != 0) t1 = false;
            else if ((v & 0x01) != 0 && (v & 0x40) == 0) t1 = timer_fires;
        }
    }
};

struct Opl : ::testing::Test {
    FakeOpl chip;
    struct bus_space tag {};
    kmutex_t lock;
    struct device dev {};
    struct opl_softc sc {};

    void SetUp() override {
        libkern::strlcpy(dev.dv_xname, "opl0", sizeof dev.dv_xname);
        sc.sc_dev = &dev;
        tag.bs_cookie = &chip;
        tag.bs_r_1 = [](void* t, bus_space_handle_t, bus_size_t o) { return static_cast<FakeOpl*>(t)->read(o); };
        tag.bs_w_1 = [](void* t, bus_space_handle_t, bus_size_t o, uint8_t v) { static_cast<FakeOpl*>(t)->write(o, v); };
        mutex_init(&lock, MUTEX_DEFAULT, 0);
        sc.iot = &tag;
        sc.lock = &lock;
        // The controller table is global, so a pan set by one test would still be there in the
        // next. No 14-bit value is -1.
        for (auto& c : midictl_double_value)
            for (int& v : c) v = -1;
    }
    void attach(uint8_t status) {
        chip.status_low = status;
        opl_attach(&sc);
        chip.log.clear();
    }
    void open() {
        mutex_enter(&lock);
        ASSERT_EQ(midisyn_hw_if.open(&sc.syn, 0, nullptr, nullptr, nullptr), 0);
        chip.log.clear();
    }
    void close() {
        midisyn_hw_if.close(&sc.syn);
        mutex_exit(&lock);
    }
    void msg(uint8_t status, uint8_t d1, uint8_t d2) {
        uint8_t m[3] = {status, d1, d2};
        midisyn_hw_if_ext.channel(&sc.syn, status & 0xf0, status & 0x0f, m, 3);
    }
    int last_connection() const {
        for (auto it = chip.log.rbegin(); it != chip.log.rend(); ++it)
            if (std::get<1>(*it) >= 0xc0 && std::get<1>(*it) <= 0xc8) return std::get<2>(*it);
        return -1;
    }
    // A logged byte cannot be -1, so that result means the register was not written since the log
    // was emptied.
    int last(int bank, int reg) const {
        for (auto it = chip.log.rbegin(); it != chip.log.rend(); ++it)
            if (std::get<0>(*it) == bank && std::get<1>(*it) == reg) return std::get<2>(*it);
        return -1;
    }
};

TEST_F(Opl, DetectionPicksModelVoicesAndTiming) {
    struct Case {
        uint8_t status;
        bool fires;
        int model;
        unsigned voices, wait_us;
    };
    const Case cases[] = {
        {0x06, true, OPL2, 9, 40}, {0x00, true, OPL3, 18, 12}, {0x0f, true, OPL3, 18, 12},
        {0x02, true, 0, 0, 0},     {0x06, false, 0, 0, 0},     {0x26, true, 0, 0, 0},
    };
    for (const Case& c : cases) {
        chip = FakeOpl{};
        chip.status_low = c.status;
        chip.timer_fires = c.fires;
        struct opl_softc probe {};
        probe.iot = &tag;
        EXPECT_EQ(opl_find(&probe), c.model) << int(c.status);
        if (c.model == 0) continue;
        const unsigned long before = host::delay_total_us;
        opl_command(&probe, OPL_L, 0x20, 1);
        EXPECT_EQ(host::delay_total_us - before, c.wait_us);
    }
}

TEST_F(Opl, AttachNamesTheModelAndFailsQuietlyWithoutAChip) {
    libkern::strlcpy(sc.syn.name, "SB ", sizeof sc.syn.name);
    attach(0x00);
    EXPECT_STREQ(sc.syn.name, "SB Yamaha OPL3");
    EXPECT_EQ(sc.syn.nvoice, 18u);
    struct opl_softc none {};
    none.iot = &tag;
    none.lock = &lock;
    none.sc_dev = &dev;
    chip.timer_fires = false;
    opl_attach(&none);
    EXPECT_EQ(none.syn.nvoice, 0u);
    EXPECT_EQ(none.mididev, nullptr);
}

TEST_F(Opl, ResetClearsTheRegistersAndSetsOpl3Mode) {
    attach(0x00);
    opl_reset(&sc);
    ASSERT_EQ(chip.log.size(), 245u + 4u);
    // The register number wraps: i = 79 gives 0x00 and the last, i = 244, gives 0xa5.
    for (int i = 0; i < 245; i++) EXPECT_EQ(chip.log[i], std::make_tuple(0, (0xb1 + i) & 0xff, 0));
    EXPECT_EQ(chip.log[245], std::make_tuple(0, 0x01, 0x20));
    EXPECT_EQ(chip.log[246], std::make_tuple(0, 0xbd, 0));
    EXPECT_EQ(chip.log[247], std::make_tuple(1, 0x05, 1));
    EXPECT_EQ(chip.log[248], std::make_tuple(1, 0x04, 0));
    for (uint8_t p : sc.pan) EXPECT_EQ(p, 0x30);
}

// The chip sounds F x 49716 / 2^(20 - block) Hz.  The driver truncates and
// its constant is 0.013 % off the chip's clock: within one step plus that.
TEST(OplPitch, BlockAndFnumFollowTheChipFormula) {
    // Note 115 would need F-number 1033 even in block 7, past the ten-bit limit of 1023, so the
    // range stops at 113 and its fractions.
    for (int n = 24; n <= 113; n++) {
        for (int frac : {0, 0x1000, 0x2000, 0x3f00}) {
            const midipitch_t p = (n << 14) + frac;
            const uint32_t bf = opl_get_block_fnum(p);
            const uint32_t block = bf >> 10, fnum = bf & 0x3ff;
            const double hz = 440.0 * pow(2.0, (p / 16384.0 - 69) / 12.0);
            // Note 69 is 440 Hz: in block 4 that is 440 x 2^16 / 49716 = 580.
            const double want = hz * pow(2.0, 20 - block) / 49716.0;
            EXPECT_LE(bf >> 13, 0u) << p;
            EXPECT_NEAR(fnum, want, 1.0 + want * 2e-4) << n << "+" << frac;
            // Below 512 a lower block could hold the doubled number and give a finer pitch; the 2
            // allows for truncation.
            EXPECT_GE(fnum, 0x200u - 2) << p;  // the finest block that fits
        }
    }
}

TEST_F(Opl, NoteOnLoadsTheProgramAndKeysOn) {
    attach(0x06);
    open();
    msg(0xc0, 0, 0);
    msg(0x90, 69, 127);
    const uint8_t* ops = opl2_instrs[0].ops;
    EXPECT_EQ(last(0, 0x20), (ops[0] & 0xf0) | 1);
    EXPECT_EQ(last(0, 0x23), (ops[1] & 0xf0) | 0);
    EXPECT_EQ(last(0, 0x60), ops[4]);
    EXPECT_EQ(last(0, 0x63), ops[5]);
    EXPECT_EQ(last(0, 0xe3), ops[9]);
    EXPECT_EQ(last(0, 0xc0), ops[10]);  // OPL2: no output bits
    const uint32_t bf = opl_get_block_fnum(69 << 14);
    EXPECT_EQ(last(0, 0xa0), int(bf & 0xff));
    // With block 4 and an F-number near 580 (0x244) this is 0x20 | 0x10 | 2 = 0x32. The note-off
    // must leave 0x12, so the release keeps its pitch.
    EXPECT_EQ(last(0, 0xb0), int(0x20 | (bf >> 10) << 2 | ((bf >> 8) & 3)));
    msg(0x80, 69, 64);
    EXPECT_EQ(last(0, 0xb0), int(((bf >> 10) << 2) | ((bf >> 8) & 3)));
    close();
}

TEST_F(Opl, HighNotesDropTwoOctavesAndRaiseTheMultipliers) {
    attach(0x06);
    open();
    // 0x1c8000 is note 114, so this is note 115, and 0x60000 below it is note 91. Two octaves down
    // with the multipliers raised from 1 to 4 gives the same frequency.
    const midipitch_t high = 0x1c8000 + 0x4000;
    // Program 1 has multipliers 1 and 1.
    msg(0xc0, 1, 0);
    sc.syn.mets->attackv(&sc.syn, 0, high, 0);
    EXPECT_EQ(last(0, 0x20) & 0x0f, 4);
    EXPECT_EQ(last(0, 0x23) & 0x0f, 4);
    EXPECT_EQ(last(0, 0xa0), int(opl_get_block_fnum(high - 0x60000) & 0xff));
    // Program 8's modulator multiplier 7 would become 28: the voice is kept.
    msg(0xc0, 8, 0);
    struct consdev* was = cn_tab;
    cn_tab = &host::capture_cons;
    (void)host::console_take();
    chip.log.clear();
    sc.syn.mets->attackv(&sc.syn, 0, high, 0);
    cn_tab = was;
    EXPECT_EQ(last(0, 0xa0), -1);
    EXPECT_EQ(last(0, 0xb0), 0) << "only the key-off of the instrument change";
    EXPECT_NE(host::console_text().find("oplsyn_setv: frequency out of range"), std::string::npos);
    close();
}

TEST_F(Opl, LevelStepsOfThreeQuarterDecibels) {
    attach(0x06);
    open();
    // Levels are in tenths of a decibel: -300 is 30 dB, and 30 / 0.75 = 40; -29 gives 3.87, cut to
    // 3; -1000 would be 133 and stops at the six-bit limit, 63.
    struct Case {
        int16_cB level;
        int carrier_tl;
    } cases[] = {{0, 0x00}, {-300, 40}, {-1000, 63}, {-29, 3}};
    for (const Case& c : cases) {
        sc.syn.mets->attackv(&sc.syn, 0, 60 << 14, c.level);
        EXPECT_EQ(last(0, 0x43), c.carrier_tl) << c.level;
        EXPECT_EQ(last(0, 0x40), opl2_instrs[0].ops[2]) << "additive bit clear: modulator as loaded";
    }
    close();
}

TEST_F(Opl, PanRoutesOpl3Channels) {
    // The edges lie in the controller's upper seven bits: 43 is still left, 44 and 84 are both
    // sides, 85 is right.
    struct Case {
        int pan;  // controller 10, 14-bit
        bool swapped;
        int bits;
    } cases[] = {{0, false, 0x10}, {0, true, 0x20}, {0x2000, false, 0x30}, {0x3f80, false, 0x20}, {85 << 7, false, 0x20},
                 {84 << 7, false, 0x30}, {44 << 7, false, 0x30}, {43 << 7, false, 0x10}};
    attach(0x00);
    for (const Case& c : cases) {
        sc.panl = c.swapped ? 0x20 : 0x10;
        sc.panr = c.swapped ? 0x10 : 0x20;
        open();
        midictl_double_value[3][10] = c.pan;
        // The notice carries only the channel and the controller number, so the value has to be in
        // the table first, and both come before the note that is to use them.
        sc.syn.mets->ctlnotice(&sc.syn, MIDICTL_CTLR, 3, 10);
        msg(0x93, 60, 100);
        EXPECT_EQ(last_connection() & 0x30, c.bits) << c.pan;
        close();
    }
}

}  // namespace
