// The aic7xxx board settings on the fake chip, with the emulator's 93Cx6
// model behind SEECTL and a board-logic model behind BRDCTL: images from
// tools/ahc-seeprom.py, the checksum, the second addressing width, the
// channel-B block, the BIOS copy in SCB memory, the rate conversion and
// termination from the cables found.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev/ic/aic7xxxreg.h"
#include "dev/ic/aic7xxxvar.h"
#include "dev/ic/tests/ahc_fake_chip.h"
#include "emu/dev/eeprom93cx6.h"
#include "sys/cons.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"

namespace {

using ahc_test::FakeChip;

// An image of the tool, as 16-bit words; empty when the tool failed.
std::vector<uint16_t> tool_image(const std::string& args) {
    char path[] = "/tmp/ahc-seeprom-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    close(fd);
    const std::string cmd =
        std::string(PYTHON3) + " " + SORVIK_SOURCE_DIR "/tools/ahc-seeprom.py " + args + " -o " + path;
    std::vector<uint16_t> words;
    if (system(cmd.c_str()) == 0) {
        FILE* f = fopen(path, "rb");
        uint8_t b[2];
        while (f != nullptr && fread(b, 1, 2, f) == 2) words.push_back(static_cast<uint16_t>(b[0] | b[1] << 8));
        if (f != nullptr) fclose(f);
    }
    unlink(path);
    return words;
}

// The cables a board logic reports, and what it latched.
struct board_logic {
    bool int50 = false, int68 = false, ext = false, eeprom = true;
    uint8_t term_in = 0;  // newer termination control: what the board reads back
    unsigned latched = 0;
    std::vector<unsigned> latches;  // data latched by each strobe
    int writes_without_cs = 0;
};

class seeprom : public ::testing::Test {
protected:
    void SetUp() override {
        host::reset_machine_state();
        saved_ = cn_tab;
        cn_tab = &host::capture_cons;
        boothowto |= AB_VERBOSE;
        chip_.attach(&ahc_);
        ahc_.name = "ahc0";
        ahc_.channel = 'A';
        chip_.on_read = [this](unsigned reg) { return read(reg); };
        chip_.on_write = [this](unsigned reg, uint8_t v) { write(reg, v); };
        (void)host::console_take();
    }
    void TearDown() override {
        cn_tab = saved_;
        boothowto &= ~AB_VERBOSE;
        if (ahc_.seep_config != nullptr) kern_free(ahc_.seep_config);
    }

    // A chip of the given features; the EEPROM holds `words` (its size
    // gives the part), or nothing fitted when empty.
    void board(uint32_t features, unsigned chip, const std::vector<uint16_t>& words) {
        ahc_.features = features;
        ahc_.chip = chip | AHC_PCI;
        words_ = words;
        // A 93C56 does not decode the top address bit: 128 words seen twice.
        if (words_.size() == 128) words_.insert(words_.end(), words.begin(), words.end());
        rom_.reset();
        if (!words_.empty()) rom_ = std::make_unique<emu::Eeprom93cx6>(words_, words_.size() > 64 ? 8 : 6);
        ahc_.seep_config = static_cast<uint16_t*>(kern_malloc(64, M_ZEROFILL));
    }

    unsigned run(unsigned sxfrctl1 = STPWEN) {
        ahc_check_extport(&ahc_, &sxfrctl1);
        return sxfrctl1;
    }

    int read(unsigned reg) {
        if (reg == SEECTL) {
            uint8_t v = seectl_ & (SEEMS | SEECS | SEECK | SEEDO);
            if (seectl_ & SEEMS) v |= SEERDY;
            if (rom_ == nullptr || rom_->data_out()) v |= SEEDI;
            return v;
        }
        if (reg == BRDCTL) return brdctl_read();
        return -1;
    }
    void write(unsigned reg, uint8_t v) {
        if (reg == SEECTL) {
            if ((v & SEECS) && !(seectl_ & SEECS)) windows_++;
            seectl_ = v;
            if (rom_) rom_->set_pins(v & SEECS, v & SEECK, v & SEEDO);
        } else if (reg == BRDCTL) {
            brdctl_write(v);
        }
    }

    bool ultra2() const { return (ahc_.features & AHC_ULTRA2) != 0; }
    uint8_t strobe() const { return ultra2() ? 0x01 : 0x10; }
    void brdctl_write(uint8_t v) {
        if ((v & strobe()) == 0) return;
        if ((seectl_ & SEECS) == 0) logic_.writes_without_cs++;
        logic_.latched = v & (ultra2() ? 0xf8 : 0xe0);
        logic_.latches.push_back(logic_.latched);
    }
    uint8_t brdctl_read() const {
        if (ultra2()) return logic_.term_in;
        // Serial-port-capability boards: one 50-pin and one external connector.
        if (ahc_.features & AHC_SPIOCAP)
            return static_cast<uint8_t>((logic_.int50 ? 0 : 0x20) | (logic_.ext ? 0 : 0x40));
        // Two banks of cable-detect bits, chosen by the data bit 0x20.
        if (logic_.latched & 0x20) return static_cast<uint8_t>((logic_.ext ? 0 : 0x40) | (logic_.eeprom ? 0x80 : 0));
        return static_cast<uint8_t>((logic_.int50 ? 0 : 0x40) | (logic_.int68 ? 0 : 0x80));
    }

    FakeChip chip_{16};
    struct ahc_adapter_state ahc_ = {};
    std::vector<uint16_t> words_;
    std::unique_ptr<emu::Eeprom93cx6> rom_;
    uint8_t seectl_ = 0;
    int windows_ = 0;  // chip-select windows, one per word read
    board_logic logic_;
    struct consdev* saved_ = nullptr;
};

constexpr uint32_t kAic7880 = AHC_ULTRA | AHC_WIDE | AHC_TARGETMODE;
constexpr uint32_t kAic7890 = 0x256f2 | AHC_WIDE;

TEST_F(seeprom, checksums_decide) {
    struct row {
        const char* block;
        bool valid;
    } rows[] = {{"id=5", true}, {"id=5,sum=bad", false}, {"sum=zero", false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.block);
        chip_.regs[SCSICONF] = 0;
        ahc_.flags = 0;
        board(kAic7880, AHC_AIC7880, tool_image(std::string("--block ") + r.block));
        ASSERT_EQ(words_.size(), 64u);
        const std::vector<uint16_t> before = words_;
        run();
        const std::string out = host::console_take();
        if (r.valid) {
            EXPECT_NE(out.find("ahc0: Reading SEEPROM...done.\n"), std::string::npos) << out;
            EXPECT_EQ(ahc_.our_id, 5);
            EXPECT_EQ(chip_.regs[SCSICONF], 5 | ENSPCHK | RESET_SCSI);
            EXPECT_FALSE(ahc_.flags & AHC_USEDEFAULTS);
            ASSERT_NE(ahc_.seep_config, nullptr);
            EXPECT_EQ(ahc_.seep_config[18], 5);
        } else {
            // Both addressing widths tried, then the defaults.
            EXPECT_NE(out.find("ahc0: Reading SEEPROM...checksum error\nahc0: No SEEPROM available.\n"),
                      std::string::npos)
                << out;
            EXPECT_TRUE(ahc_.flags & AHC_USEDEFAULTS);
            EXPECT_EQ(ahc_.seep_config, nullptr);
            EXPECT_EQ(chip_.regs[SCSICONF], 0);
            EXPECT_EQ(windows_, 64) << "both widths, no termination set-up";
        }
        // Only ever read.
        EXPECT_FALSE(rom_->write_enabled());
        EXPECT_EQ(words_, before);
        windows_ = 0;
        if (ahc_.seep_config != nullptr) kern_free(ahc_.seep_config);
        ahc_.seep_config = nullptr;
    }
}

// A 93C56/66 on a board not flagged for one: the 93C46 read fails its
// checksum and the second pass with 8 address bits finds the settings.
TEST_F(seeprom, retries_as_93c56) {
    board(kAic7880, AHC_AIC7880, tool_image("--part 93c66 --block id=3"));
    ASSERT_EQ(words_.size(), 256u);
    run();
    EXPECT_EQ(ahc_.our_id, 3);
    EXPECT_EQ(windows_, 64 + 1) << "two passes of 32 words, then the termination set-up";
    EXPECT_NE(host::console_take().find("ahc0: Reading SEEPROM...done.\n"), std::string::npos);

    // A 93C56 the same way.
    kern_free(ahc_.seep_config);
    windows_ = 0;
    board(kAic7880, AHC_AIC7880, tool_image("--part 93c56 --block id=5"));
    ASSERT_EQ(words_.size(), 256u);
    run();
    EXPECT_EQ(ahc_.our_id, 5);
    EXPECT_EQ(windows_, 64 + 1);

    // Flagged large from the start: one pass.
    kern_free(ahc_.seep_config);
    windows_ = 0;
    ahc_.flags = AHC_LARGE_SEEPROM;
    board(kAic7880, AHC_AIC7880, tool_image("--part 93c66 --block id=4"));
    run();
    EXPECT_EQ(ahc_.our_id, 4);
    EXPECT_EQ(windows_, 32 + 1);
}

// The second channel of a dual board has its block at word 32.
TEST_F(seeprom, channel_b_reads_words_32_to_63) {
    board(kAic7880, AHC_AIC7880, tool_image("--block id=7,t0=0x18 --block at=32,id=6,t0=0x3a"));
    ahc_.channel = 'B';
    run();
    EXPECT_EQ(ahc_.our_id, 6);
    EXPECT_EQ(chip_.regs[TARG_SCSIRATE + 0], 0xaf);  // rate 2, synchronous, wide
    ASSERT_NE(ahc_.seep_config, nullptr);
    EXPECT_EQ(ahc_.seep_config[0], 0x3a);
}

struct rate_case {
    const char* name;
    uint32_t features;
    unsigned chip;
    const char* block;
    uint8_t rate[4];       // TARG_SCSIRATE of targets 0-3
    int offset[4];         // TARG_OFFSET of targets 0-3, -1: not written
    uint16_t ultraenb;     // ULTRA_ENB/+1
    uint16_t discdisable;  // DISC_DSB/+1
    bool newfmt;
};

TEST_F(seeprom, rates_ultra_and_disconnection) {
    const rate_case cases[] = {
        // Rate index 4 at Ultra is 10 MHz without Ultra.
        {"old format, adapter Ultra", kAic7880, AHC_AIC7880, "ultra,t1=0x1c,t2=0x3a,t3=0x08",
         {0x0f, 0x0f, 0xaf, 0x0f}, {-1, -1, -1, -1}, 0xfffd, 0x0008, false},
        {"old format, no adapter Ultra", kAic7880, AHC_AIC7880, "t1=0x1c", {0x0f, 0x4f, 0x0f, 0x0f}, {-1, -1, -1, -1},
         0x0000, 0x0000, false},
        {"new format: Ultra per target", kAic7880, AHC_AIC7880, "ultra,format=new,t2=0x58,t3=0x5c",
         {0x0f, 0x0f, 0x0f, 0x0f}, {-1, -1, -1, -1}, 0x0004, 0x0000, true},
        {"eight targets", kAic7880, AHC_AIC7880, "targets=8", {0x0f, 0x0f, 0x0f, 0x0f}, {-1, -1, -1, -1}, 0x0000,
         0xff00, false},
        // Ultra2-class chips: rate codes and offsets apart.
        {"Ultra2", kAic7890, AHC_AIC7890, "ultra,format=new,t0=0x7b,t1=0x2b,t2=0x10,t3=0x5c",
         {0x8b, 0x83, 0x00, 0x00}, {0x7f, 0x7f, 0x00, 0x7f}, 0x0001, 0x0002, true},
    };
    for (const rate_case& c : cases) {
        SCOPED_TRACE(c.name);
        for (unsigned t = 0; t < 4; t++) chip_.regs[TARG_OFFSET + t] = 0x55;
        ahc_.flags = 0;
        board(c.features, c.chip, tool_image(std::string("--block ") + c.block));
        run();
        for (unsigned t = 0; t < 4; t++) {
            EXPECT_EQ(chip_.regs[TARG_SCSIRATE + t], c.rate[t]) << "target " << t;
            EXPECT_EQ(chip_.regs[TARG_OFFSET + t], c.offset[t] < 0 ? 0x55 : c.offset[t]) << "target " << t;
        }
        EXPECT_EQ(chip_.regs[ULTRA_ENB] | chip_.regs[ULTRA_ENB + 1] << 8, c.ultraenb);
        EXPECT_EQ(chip_.regs[DISC_DSB] | chip_.regs[DISC_DSB + 1] << 8, c.discdisable);
        EXPECT_EQ((ahc_.flags & AHC_NEWEEPROM_FMT) != 0, c.newfmt);
        kern_free(ahc_.seep_config);
        ahc_.seep_config = nullptr;
    }
}

// No EEPROM interface: the settings a BIOS copied into SCB slot 2.  The
// host sees SCB memory only through the window, so the copy is the slot's
// 64 bytes, "ADPT" first; the registers at 0x70-0x9f (HCNTRL, SCBPTR,
// INTSTAT, ...) are the live chip and hold garbage the copy must not take.
TEST_F(seeprom, bios_copy_in_scb_slot_2) {
    const uint32_t spiocap_chip = 0x30101;  // aic7860: serial-port capability
    chip_.regs[SPIOCAP] = 0;                // no EEPROM interface
    board(spiocap_chip, AHC_AIC7860, {});
    const std::vector<uint16_t> image = tool_image("--bios-copy --block id=2,t2=0x3a");
    ASSERT_EQ(image.size(), 32u);
    for (unsigned i = 0; i < 32; i++) {
        chip_.slot(2)[2 * i] = static_cast<uint8_t>(image[i]);
        chip_.slot(2)[2 * i + 1] = static_cast<uint8_t>(image[i] >> 8);
    }
    for (unsigned at = 0x70; at < 0x80; at++) chip_.regs[at] = 0x5a;
    chip_.regs[SCBPTR] = 0;

    run();
    EXPECT_TRUE(ahc_.flags & AHC_SCB_CONFIG_USED);
    EXPECT_FALSE(ahc_.flags & AHC_USEDEFAULTS);
    EXPECT_EQ(ahc_.our_id, 2);
    EXPECT_EQ(chip_.regs[TARG_SCSIRATE + 2], 0xaf);
    // A parity or break-address interrupt the slot reads raised is cleared.
    const std::vector<uint8_t> clr = chip_.written(CLRINT);
    ASSERT_GE(clr.size(), 2u);
    EXPECT_EQ(clr[0], CLRPARERR);
    EXPECT_EQ(clr[1], CLRBRKADRINT);

    // Without the signature the defaults remain.
    kern_free(ahc_.seep_config);
    ahc_.flags = 0;
    board(spiocap_chip, AHC_AIC7860, {});
    chip_.slot(2)[0] = 'X';
    run();
    EXPECT_FALSE(ahc_.flags & AHC_SCB_CONFIG_USED);
    EXPECT_TRUE(ahc_.flags & AHC_USEDEFAULTS);
    EXPECT_EQ(ahc_.seep_config, nullptr);
}

struct cable_case {
    bool int50, int68, ext;
    bool speedflex;
    bool low;           // termination power (low byte)
    unsigned brddat;    // board data written last
    bool illegal;
};

// Automatic termination from the cables of a wide Ultra board.
TEST_F(seeprom, termination_follows_the_cables) {
    const cable_case cases[] = {
        {true, true, true, false, true, 0x40, true},     // three cables: illegal, all on
        {false, true, true, false, false, 0x00, false},  // both wide connectors: the board is in the middle
        {true, false, true, false, false, 0x40, false},  // 50-pin inside, out: high byte ends here
        {false, false, true, false, true, 0x40, false},  // one cable: this end terminates
        {true, true, true, true, false, 0x00, false},    // SpeedFlex: the 50-pin one does not count
    };
    for (const cable_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.int50 << c.int68 << c.ext << " speedflex " << c.speedflex);
        logic_ = board_logic{};
        logic_.int50 = c.int50;
        logic_.int68 = c.int68;
        logic_.ext = c.ext;
        ahc_.flags = c.speedflex ? AHC_INT50_SPEEDFLEX : 0;
        board(kAic7880, AHC_AIC7880, tool_image("--block adapter=0x51"));
        chip_.clear_log();
        const unsigned sxfrctl1 = run(STPWEN);
        const std::string out = host::console_take();
        EXPECT_EQ((sxfrctl1 & STPWEN) != 0, c.low);
        ASSERT_FALSE(logic_.latches.empty());
        EXPECT_EQ(logic_.latches.back(), c.brddat);
        EXPECT_EQ(logic_.writes_without_cs, 0) << "the board logic latches only with chip select";
        EXPECT_EQ(out.find("Illegal cable configuration!!") != std::string::npos, c.illegal) << out;
        if (!c.speedflex) {
            EXPECT_NE(out.find(std::string("ahc0: internal 50 cable ") + (c.int50 ? "is" : "not") +
                               " present, internal 68 cable " + (c.int68 ? "is" : "not") +
                               " present\nahc0: external cable " + (c.ext ? "is" : "not") + " present\n"),
                      std::string::npos)
                << out;
        }
        // Termination power reaches the chip before the board data.
        const std::vector<uint8_t> sx = chip_.written(SXFRCTL1);
        ASSERT_EQ(sx.size(), 1u);
        EXPECT_EQ(sx[0], c.low ? STPWEN : 0);
        size_t sx_at = 0, last_brd = 0;
        for (size_t i = 0; i < chip_.writes.size(); i++) {
            if (chip_.writes[i].reg == SXFRCTL1) sx_at = i;
            if (chip_.writes[i].reg == BRDCTL) last_brd = i;
        }
        EXPECT_LT(sx_at, last_brd);
        // The interface is given back.
        EXPECT_EQ(seectl_, 0);
        kern_free(ahc_.seep_config);
        ahc_.seep_config = nullptr;
    }
}

// A narrow board with the serial-port capability register: its two
// connectors through the external board control.
TEST_F(seeprom, termination_on_a_narrow_board) {
    struct row {
        bool int50, ext, low;
    } rows[] = {{true, true, false}, {true, false, true}, {false, true, true}, {false, false, true}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.int50 << r.ext);
        logic_ = board_logic{};
        logic_.int50 = r.int50;
        logic_.ext = r.ext;
        chip_.regs[SPIOCAP] = SOFT_CMD_EN | SPIOCAP_EEPROM | SPIOCAP_SEEPROM | SSPIOCPS;
        ahc_.flags = 0;
        board(0x30101, AHC_AIC7860, tool_image("--block adapter=0x51"));
        const unsigned sxfrctl1 = run(STPWEN);
        EXPECT_EQ((sxfrctl1 & STPWEN) != 0, r.low);
        EXPECT_EQ(chip_.regs[SPIOCAP] & (SOFT_CMD_EN | EXT_BRDCTL), EXT_BRDCTL);
        const std::string out = host::console_take();
        EXPECT_NE(out.find(std::string("ahc0: internal 50 cable ") + (r.int50 ? "is" : "not") +
                           " present\nahc0: external cable " + (r.ext ? "is" : "not") + " present\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("ahc0: BIOS eeprom is present\n"), std::string::npos) << out;
        ASSERT_FALSE(logic_.latches.empty());
        EXPECT_EQ(logic_.latches.back(), 0u) << "no high byte on a narrow board";
        kern_free(ahc_.seep_config);
        ahc_.seep_config = nullptr;
    }
}

// A board without termination logic takes the low-byte setting as it is.
TEST_F(seeprom, no_termination_logic) {
    for (bool low : {false, true}) {
        chip_.regs[SPIOCAP] = SPIOCAP_EEPROM;  // interface, no termination logic
        ahc_.flags = 0;
        board(0x30101, AHC_AIC7860, tool_image(low ? "--block adapter=0x55" : "--block adapter=0x51"));
        chip_.clear_log();
        EXPECT_EQ(run(low ? 0 : STPWEN), low ? STPWEN : 0u);
        EXPECT_NE(host::console_take().find(std::string("ahc0: Low byte termination ") + (low ? "en" : "dis") +
                                            "abled\n"),
                  std::string::npos);
        EXPECT_TRUE(chip_.written(BRDCTL).empty());
        kern_free(ahc_.seep_config);
        ahc_.seep_config = nullptr;
    }
}

}  // namespace
