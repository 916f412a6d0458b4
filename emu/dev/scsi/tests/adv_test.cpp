// The AdvanSys chip model through its registers: signature, banks, LRAM by
// address and data, program counter and halt, the EEPROM and its file, the
// interrupt gate, and the queue protocol run from hand-written LRAM.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "board/scsi_registry.h"
#include "dev/scsi/advansys.h"
#include "dev/scsi/options.h"

namespace emu {
namespace {

class Mem final : public DmaPort {
public:
    std::vector<uint8_t> b = std::vector<uint8_t>(1 << 16);
    bool dma_read(uint32_t a, void* out, size_t n) override {
        if (a + n > b.size()) return false;
        std::memcpy(out, &b[a], n);
        return true;
    }
    bool dma_write(uint32_t a, const void* in, size_t n) override {
        if (a + n > b.size()) return false;
        std::memcpy(&b[a], in, n);
        return true;
    }
};

class Disk final : public scsi::Medium {
public:
    std::vector<uint8_t> d = std::vector<uint8_t>(64 * 1024);
    Disk() {
        for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i ^ (i >> 9));
    }
    uint64_t size() const override { return d.size(); }
    bool read(uint64_t off, void* buf, size_t n) override {
        std::memcpy(buf, &d[off], n);
        return true;
    }
    bool write(uint64_t off, const void* buf, size_t n) override {
        std::memcpy(&d[off], buf, n);
        return true;
    }
};

struct Rig {
    Clock clock;
    scsi::Bus bus{clock};
    Mem mem;
    Disk disk;
    std::unique_ptr<AdvChip> chip;
    bool irq = false;
    explicit Rig(const AdvChip::Options& o = {}, std::vector<scsi::Fault> faults = {}) {
        auto t = std::make_unique<scsi::Target>();
        auto lun = scsi::lun_defaults(scsi::LunConfig::Type::Disk);
        lun.faults = std::move(faults);
        t->attach(0, scsi::make_lun(lun, &disk));
        std::string err;
        EXPECT_TRUE(bus.attach(0, std::move(t), {}, err)) << err;
        chip = std::make_unique<AdvChip>(clock, bus, mem, o);
        chip->set_irq_listener([this](bool l) { irq = l; });
    }
    uint16_t r2(unsigned off) { return static_cast<uint16_t>(chip->read(off, 2)); }
    uint8_t r1(unsigned off) { return static_cast<uint8_t>(chip->read(off, 1)); }
    void w2(unsigned off, uint16_t v) { chip->write(off, 2, v); }
    void w1(unsigned off, uint8_t v) { chip->write(off, 1, v); }
    void lw(uint16_t a, uint16_t v) {
        w2(0x0a, a);
        w2(0x08, v);
    }
    uint16_t lr(uint16_t a) {
        w2(0x0a, a);
        return r2(0x08);
    }
    void lb(uint16_t a, uint8_t v) {
        const uint16_t w = lr(a & ~1);
        lw(a & ~1, (a & 1) ? static_cast<uint16_t>((w & 0xff) | v << 8) : static_cast<uint16_t>((w & 0xff00) | v));
    }
};

TEST(AdvChip, SignatureBanksAndRegisterWidths) {
    Rig r;
    EXPECT_EQ(r.r2(0x00), 0x00c1);
    EXPECT_EQ(r.r1(0x01), 0x25);
    EXPECT_EQ(r.r1(0x03), 10);
    // Bank 1: the SCSI ID register takes a number and shows a mask.
    r.w1(0x0f, 0x20 | 0x02);
    r.w1(0x05, 3);
    EXPECT_EQ(r.r1(0x05), 0x08);
    // Bank 1's 0x02 is the instruction hold, not the configuration word.
    r.w2(0x02, 0x7380);
    r.w1(0x0f, 0x20);
    EXPECT_EQ(r.r2(0x02), 0x0700) << "the chip's ID, 7, in bits 8-10";
    // The byte at 0x0b is the synchronous register, the word at 0x0a the
    // LRAM address.
    r.w2(0x0a, 0x1234);
    r.w1(0x0b, 0x41);
    EXPECT_EQ(r.r2(0x0a), 0x1234);
    EXPECT_EQ(r.r1(0x0b), 0x41);
}

TEST(AdvChip, LramDataAdvancesByTwoAndTheSmallLramEndsEarly) {
    Rig r;
    r.w2(0x0a, 0x0100);
    for (uint16_t v : {0x1111, 0x2222, 0x3333}) r.w2(0x08, v);
    EXPECT_EQ(r.r2(0x0a), 0x0106);
    r.w2(0x0a, 0x0100);
    EXPECT_EQ(r.r2(0x08), 0x1111);
    EXPECT_EQ(r.r2(0x08), 0x2222);
    EXPECT_EQ(r.r2(0x08), 0x3333);
    // The probe word of the larger LRAM.
    r.lw(0x7c40, 0x55aa);
    EXPECT_EQ(r.lr(0x7c40), 0x55aa);
    AdvChip::Options small;
    small.large_lram = false;
    Rig s(small);
    s.lw(0x7c40, 0x55aa);
    EXPECT_NE(s.lr(0x7c40), 0x55aa);
    s.lw(0x4000, 0xbeef);
    EXPECT_EQ(s.lr(0x4000), 0xbeef);
}

TEST(AdvChip, RunsOnlyStartedAt0x80AndHaltsOnRequest) {
    Rig r;
    EXPECT_NE(r.r2(0x0e) & 0x10, 0);  // halted from reset
    r.w1(0x0f, 0x00);
    EXPECT_NE(r.r2(0x0e) & 0x10, 0) << "program counter not at 0x80";
    r.w1(0x0f, 0x20);
    r.w2(0x0c, 0x80);
    EXPECT_EQ(r.r2(0x0c), 0x80);
    r.w1(0x0f, 0x00);
    EXPECT_EQ(r.r2(0x0e) & 0x10, 0);
    r.w1(0x0f, 0x20);
    EXPECT_NE(r.r2(0x0e) & 0x10, 0);
    // What is loaded stays.
    r.lw(0x0080, 0xabcd);
    r.w1(0x0f, 0x80 | 0x20);
    r.w1(0x0f, 0x20);
    EXPECT_EQ(r.lr(0x0080), 0xabcd);
}

std::string temp_eeprom(const std::vector<uint16_t>& w) {
    char name[] = "/tmp/adv_emu_eepXXXXXX";
    const int fd = mkstemp(name);
    std::vector<uint8_t> b;
    for (uint16_t x : w) b.push_back(static_cast<uint8_t>(x)), b.push_back(static_cast<uint8_t>(x >> 8));
    EXPECT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    close(fd);
    return name;
}

uint16_t file_word(const std::string& path, unsigned w) {
    FILE* f = std::fopen(path.c_str(), "rb");
    uint8_t b[2] = {};
    std::fseek(f, 2 * w, SEEK_SET);
    EXPECT_EQ(std::fread(b, 1, 2, f), 2u);
    std::fclose(f);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}

TEST(AdvChip, EepromCommandsAndWhatReachesTheFile) {
    std::vector<uint16_t> words(64);
    for (unsigned i = 0; i < 64; ++i) words[i] = static_cast<uint16_t>(0x100 + i);
    for (const bool rw : {false, true}) {
        SCOPED_TRACE(rw ? "rw" : "read-only");
        const std::string path = temp_eeprom(words);
        AdvChip::Options o;
        o.eeprom_path = path;
        o.eeprom_rw = rw;
        Rig r(o);
        std::string err;
        ASSERT_TRUE(r.chip->load_eeprom(err)) << err;
        r.w1(0x07, 0x80 | 33);
        EXPECT_EQ(r.r1(0x07), 0x80 | 33) << "the command reads back";
        EXPECT_EQ(r.r2(0x06), 0x121);
        // A write without the enable is ignored.
        r.w2(0x06, 0xcafe);
        r.w1(0x07, 0x40 | 33);
        r.w1(0x07, 0x80 | 33);
        EXPECT_EQ(r.r2(0x06), 0x121);
        r.w1(0x07, 0x30);
        r.w2(0x06, 0xcafe);
        r.w1(0x07, 0x40 | 33);
        r.w1(0x07, 0x00);
        r.w1(0x07, 0x80 | 33);
        EXPECT_EQ(r.r2(0x06), 0xcafe);
        EXPECT_EQ(r.chip->eeprom_writes(), 1u);
        EXPECT_EQ(file_word(path, 33), rw ? 0xcafe : 0x121);
        EXPECT_EQ(file_word(path, 34), 0x122);
        unlink(path.c_str());
    }
}

TEST(AdvChip, ABusResetByAnotherInitiatorInterruptsOnlyWithInterruptsOn) {
    Rig r;
    r.bus.reset();
    EXPECT_NE(r.r2(0x0e) & 0x02, 0);
    EXPECT_FALSE(r.irq);
    r.w2(0x02, 0x0020);
    EXPECT_TRUE(r.irq);
    r.w2(0x0e, 0x1000);
    EXPECT_EQ(r.r2(0x0e) & 0x02, 0);
    EXPECT_FALSE(r.irq);
}

// Four queue blocks laid out by hand as the host library does, one READ(10)
// of two blocks to target 0 into memory at 0x1000.
TEST(AdvChip, AReadyBlockRunsOnTheBusAndJoinsTheDoneList) {
    Rig r;
    constexpr int n = 4;
    for (int q = 1; q <= n; ++q) {
        const uint16_t a = static_cast<uint16_t>(0x4000 + 64 * q);
        r.lw(a, static_cast<uint16_t>((q == n ? 0xff : q + 1) | (q == 1 ? n : q - 1) << 8));
        r.lw(a + 2, static_cast<uint16_t>(q << 8));
    }
    r.lb(0x49, n);       // the done list ends at block n
    r.lw(0x5a, n);       // the host's done tail
    r.lb(0x52, 0xff);    // disconnects allowed
    r.w2(0x0c, 0x80);
    r.w2(0x02, 0x0020);  // host interrupts on
    r.w1(0x0f, 0x00);
    const uint16_t a = 0x4000 + 64 * 1;
    const uint8_t cdb[10] = {0x28, 0, 0, 0, 0, 3, 0, 0, 2, 0};
    for (int i = 0; i < 10; i += 2) r.lw(static_cast<uint16_t>(a + 36 + i), static_cast<uint16_t>(cdb[i] | cdb[i + 1] << 8));
    r.lw(a + 4, 0x0000);                 // control, no list
    r.lw(a + 6, 0x0001);                 // target mask 1, LUN 0
    r.lw(a + 8, 0x1000), r.lw(a + 10, 0);  // data address
    r.lw(a + 12, 1024), r.lw(a + 14, 0);   // data count
    r.lw(a + 26, 0x0000);                // target index 0
    r.lw(a + 28, 0x200a);                // CDB length 10, simple tag
    r.lw(a + 2, 0x0101);                 // block 1 ready
    EXPECT_FALSE(r.irq);
    r.clock.run_for_us(5000);
    ASSERT_TRUE(r.irq);
    EXPECT_EQ(r.lr(a + 2) & 0xff, 0x81);
    EXPECT_EQ(r.lr(a + 32), 0x0001) << "done status 1, host status 0";
    EXPECT_EQ(r.lr(a + 60), 0);
    EXPECT_EQ(r.lr(0x4000 + 64 * n) & 0xff, 1) << "linked after the old end";
    EXPECT_EQ(r.lr(a) & 0xff, 0xff);
    EXPECT_EQ(std::memcmp(&r.mem.b[0x1000], &r.disk.d[3 * 512], 1024), 0);
    EXPECT_EQ(r.lr(0x4000) & 0xff, 0) << "target 0's count is back to 0";
    r.w2(0x0e, 0x0100);
    EXPECT_FALSE(r.irq);
}

// The host serves the check-condition halt at once, while the failed
// command's phases still hold the bus: the REQUEST SENSE it asked for
// waits for the bus and the sense reaches the block's buffer.
TEST(AdvChip, TheAutomaticSenseWaitsForTheBus) {
    scsi::Fault f;
    f.at = 1;
    f.once = true;
    f.sense.key = 0x3;
    f.sense.asc = 0x11;
    Rig r({}, {f});
    const uint16_t a = 0x4000 + 64 * 1;
    r.lw(a, 0xff | 1 << 8);
    r.lb(0x49, 1);
    r.lw(0x5a, 1);
    r.lb(0x52, 0xff);
    r.w2(0x0c, 0x80);
    r.w2(0x02, 0x0020);
    r.w1(0x0f, 0x00);
    const uint8_t cdb[10] = {0x28, 0, 0, 0, 0, 3, 0, 0, 2, 0};
    for (int i = 0; i < 10; i += 2) r.lw(static_cast<uint16_t>(a + 36 + i), static_cast<uint16_t>(cdb[i] | cdb[i + 1] << 8));
    r.lw(a + 4, 0x0000);
    r.lw(a + 6, 0x0001);
    r.lw(a + 8, 0x1000), r.lw(a + 10, 0);
    r.lw(a + 12, 1024), r.lw(a + 14, 0);
    r.lw(a + 16, 0x2000), r.lw(a + 18, 0);  // sense address
    r.lw(a + 20, 18);                       // sense length
    r.lw(a + 26, 0x0000);
    r.lw(a + 28, 0x200a);
    r.lw(a + 2, 0x0101);
    for (int i = 0; i < 5000 && !r.irq; ++i) r.clock.run_for_us(1);
    ASSERT_TRUE(r.irq);
    ASSERT_EQ(r.lr(0x40), 0x8100) << "the check-condition halt";
    r.lb(a + 4, static_cast<uint8_t>(r.lr(a + 4) | 0x80));  // request sense
    r.lw(0x40, 0);
    r.w2(0x0e, 0x0100);
    r.w1(0x0f, 0x00);  // resume
    r.clock.run_for_us(5000);
    EXPECT_EQ(r.lr(a + 32), 0x0004) << "done with error, host status 0";
    EXPECT_EQ(r.lr(a + 34) & 0xff, 0x02) << "CHECK CONDITION";
    EXPECT_EQ(r.mem.b[0x2000] & 0x7f, 0x70);
    EXPECT_EQ(r.mem.b[0x2002] & 0x0f, 0x3);
    EXPECT_EQ(r.mem.b[0x200c], 0x11);
}

TEST(AdvChip, TheBoardTakesOnlyItsKeys) {
    ScsiSpec s;
    std::string err;
    EXPECT_TRUE(parse_scsi_spec("adv,product=0x1200,lram=small,eeprom=x.img,rw", 0, s, err)) << err;
    EXPECT_FALSE(parse_scsi_spec("adv,sram=1", 0, s, err));
    EXPECT_NE(err.find("unknown key 'sram'"), std::string::npos) << err;
}

}  // namespace
}  // namespace emu
