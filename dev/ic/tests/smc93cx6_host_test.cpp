// The 93Cx6 reader against the emulator's own MicroWire EEPROM model, wired
// to a fake register file in the ways adapters wire it: one byte register
// for every line with a ready handshake, 32-bit registers with no
// handshake, and lines that are active low.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <map>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "dev/ic/smc93cx6.h"
#include "emu/dev/eeprom93cx6.h"
#include "tests/host/host_autoconf.h"

namespace {

// How the lines reach the part.  Masks of lines wired active low are also
// in `low` (and in the mode bits, which hold their idle level).
struct Wiring {
    const char* name;
    int width;
    bus_size_t control, status, dataout;
    uint32_t mode, ready, cs, clock, to_rom, from_rom;
    uint32_t low;
};

constexpr Wiring kByteReg{"byte register, ready handshake", 1, 0x1e, 0x1e, 0x1e, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01, 0};
constexpr Wiring kWordRegs{"32-bit registers, no handshake", 4, 0x40, 0x44, 0x48, 0x80000000u, 0, 0x100, 0x10000, 0x200, 0x20000000u, 0};
constexpr Wiring kActiveLow{"active-low select and clock", 1, 0x08, 0x09, 0x0a, 0x40 | 0x01 | 0x04, 0x80, 0x01, 0x04, 0x02, 0x10, 0x01 | 0x04};

// A register file whose control register drives the part's pins.
class Board {
public:
    Board(const Wiring& w, unsigned addrbits) : w_(w), words_(size_t(1) << addrbits), rom_(words_, addrbits) {
        memset(&tag_, 0, sizeof tag_);
        tag_.bs_cookie = this;
        tag_.bs_r_1 = [](void* t, bus_space_handle_t, bus_size_t o) {
            return static_cast<uint8_t>(static_cast<Board*>(t)->read(o));
        };
        tag_.bs_w_1 = [](void* t, bus_space_handle_t, bus_size_t o, uint8_t v) { static_cast<Board*>(t)->write(o, v); };
        tag_.bs_r_4 = [](void* t, bus_space_handle_t, bus_size_t o) { return static_cast<Board*>(t)->read(o); };
        tag_.bs_w_4 = [](void* t, bus_space_handle_t, bus_size_t o, uint32_t v) { static_cast<Board*>(t)->write(o, v); };
        for (size_t i = 0; i < words_.size(); i++) words_[i] = static_cast<uint16_t>(0x1357 * (i + 1) ^ (i << 9));
        words_[1] = 0x0000;
        words_[2] = 0xffff;
    }

    struct seeprom_wiring wiring() {
        return {&tag_, 0, w_.width, w_.control, w_.status, w_.dataout, 0, w_.mode, w_.ready, w_.cs, w_.clock, w_.to_rom,
                w_.from_rom};
    }

    std::vector<uint16_t>& words() { return words_; }
    // Status reads before the ready bit shows after a control write; -1 never.
    int ready_after = 2;

    // Every register access; what the part saw.
    int reads = 0, writes = 0;
    std::vector<int> status_reads_per_phase;    // per control write, reads of the status offset after it
    std::vector<unsigned long> write_times;     // delay time at each control write
    std::vector<std::vector<int>> windows;      // per chip-select window, the data-in bit at each rising clock
    // Pin changes for a value-change dump: one control write per
    // microsecond, the part's data out 100 ns after the clock edge.
    struct change {
        uint64_t ns;
        char pin;  // 'c' CS, 's' SK, 'i' DI, 'o' DO
        bool level;
    };
    std::vector<change> pins;

private:
    bool level(uint32_t v, uint32_t mask) const { return ((v & mask) != 0) != ((w_.low & mask) != 0); }

    uint32_t read(bus_size_t o) {
        reads++;
        uint32_t v = 0;
        if (o == w_.control) v |= latched_;
        if (o == w_.status) {
            if (!status_reads_per_phase.empty()) status_reads_per_phase.back()++;
            if (w_.ready != 0 && ready_after >= 0 && polls_++ >= ready_after) v |= w_.ready;
        }
        if (o == w_.dataout) v = (v & ~w_.from_rom) | (rom_.data_out() ? w_.from_rom : 0);
        return v;
    }

    void write(bus_size_t o, uint32_t v) {
        writes++;
        if (o != w_.control) return;
        latched_ = v;
        polls_ = 0;
        status_reads_per_phase.push_back(0);
        write_times.push_back(host::delay_total_us);
        const bool cs = level(v, w_.cs), sk = level(v, w_.clock), di = level(v, w_.to_rom);
        if (cs && !cs_) windows.emplace_back();
        if (cs && sk && !sk_) windows.back().push_back(di);
        cs_ = cs;
        sk_ = sk;
        rom_.set_pins(cs, sk, di);
        now_ += 1000;
        pins.push_back({now_, 'c', cs});
        pins.push_back({now_, 's', sk});
        pins.push_back({now_, 'i', di});
        pins.push_back({now_ + 100, 'o', rom_.data_out()});
    }

    Wiring w_;
    std::vector<uint16_t> words_;
    emu::Eeprom93cx6 rom_;
    struct bus_space tag_;
    uint32_t latched_ = 0;
    int polls_ = 0;
    bool cs_ = false, sk_ = false;
    uint64_t now_ = 0;
};

// The pin changes as a value-change dump with the names sigrok's decoders
// are pointed at.
bool write_vcd(const char* path, const std::vector<Board::change>& pins) {
    FILE* f = fopen(path, "w");
    if (f == nullptr) return false;
    fputs("$timescale 1 ns $end\n$scope module rom $end\n", f);
    fputs("$var wire 1 c CS $end\n$var wire 1 s SK $end\n$var wire 1 i DI $end\n$var wire 1 o DO $end\n", f);
    fputs("$upscope $end\n$enddefinitions $end\n#0\n0c\n0s\n0i\n1o\n", f);
    std::map<char, bool> level{{'c', false}, {'s', false}, {'i', false}, {'o', true}};
    std::vector<Board::change> sorted = pins;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.ns < b.ns; });
    uint64_t t = 0;
    for (const auto& c : sorted) {
        if (level[c.pin] == c.level) continue;
        level[c.pin] = c.level;
        if (c.ns != t) fprintf(f, "#%llu\n", static_cast<unsigned long long>(t = c.ns));
        fprintf(f, "%d%c\n", c.level ? 1 : 0, c.pin);
    }
    fprintf(f, "#%llu\n", static_cast<unsigned long long>(t + 10000));
    return fclose(f) == 0;
}

// The bits a READ of word k clocks in: the controller's idle first edge,
// start bit and opcode 10, the address, then seventeen edges reading.
std::vector<int> read_command(unsigned k, int addrbits) {
    std::vector<int> bits{0, 1, 1, 0};
    for (int b = addrbits - 1; b >= 0; b--) bits.push_back((k >> b) & 1);
    bits.insert(bits.end(), 17, 0);
    return bits;
}

struct ReadCase {
    const Wiring* wiring;
    int addrbits;
    unsigned start, count;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.wiring->name << ", " << c.addrbits << " address bits, words " << c.start << "+" << c.count;
}

class ReadsEveryWord : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadsEveryWord, as_the_part_holds_them) {
    const ReadCase& c = GetParam();
    Board board(*c.wiring, c.addrbits);
    struct seeprom_wiring sw = board.wiring();
    sw.sw_addrbits = c.addrbits;
    std::vector<uint16_t> buf(c.count, 0xdead);
    EXPECT_EQ(read_seeprom(&sw, buf.data(), c.start, c.count), 1);

    const size_t size = board.words().size();
    for (unsigned i = 0; i < c.count; i++)
        EXPECT_EQ(buf[i], board.words()[(c.start + i) % size]) << c.wiring->name << " word " << c.start + i;
    // One chip-select window per word, carrying the READ of that word.
    ASSERT_EQ(board.windows.size(), c.count);
    for (unsigned i = 0; i < c.count; i++)
        EXPECT_EQ(board.windows[i], read_command(c.start + i, c.addrbits)) << c.wiring->name << " word " << i;
}

INSTANTIATE_TEST_SUITE_P(seeprom, ReadsEveryWord,
                         ::testing::Values(ReadCase{&kByteReg, 6, 0, 64}, ReadCase{&kByteReg, 8, 0, 256},
                                           ReadCase{&kByteReg, 6, 32, 32}, ReadCase{&kWordRegs, 6, 0, 64},
                                           ReadCase{&kWordRegs, 8, 250, 10}, ReadCase{&kActiveLow, 6, 0, 64},
                                           ReadCase{&kActiveLow, 8, 100, 32}));

TEST(seeprom, count_zero_touches_nothing) {
    Board board(kByteReg, 6);
    struct seeprom_wiring sw = board.wiring();
    sw.sw_addrbits = 6;
    uint16_t buf[2] = {0x1234, 0x5678};
    EXPECT_EQ(read_seeprom(&sw, buf, 5, 0), 1);
    EXPECT_EQ(board.reads + board.writes, 0);
    EXPECT_EQ(buf[0], 0x1234);
    EXPECT_EQ(buf[1], 0x5678);
}

// A chip whose ready bit never comes: each phase gives up after a bounded
// number of polls, and the bits still reach the part.
TEST(seeprom, ready_that_never_comes_is_bounded) {
    Board board(kActiveLow, 6);
    board.ready_after = -1;
    struct seeprom_wiring sw = board.wiring();
    sw.sw_addrbits = 6;
    uint16_t buf[3];
    read_seeprom(&sw, buf, 10, 3);
    for (int i = 0; i < 3; i++) EXPECT_EQ(buf[i], board.words()[10 + i]);
    ASSERT_FALSE(board.status_reads_per_phase.empty());
    for (int n : board.status_reads_per_phase) EXPECT_EQ(n, 1001);
}

// Without a ready handshake every clock phase is at least 4 us long and the
// status register is never read.
TEST(seeprom, without_ready_each_phase_waits) {
    Board board(kWordRegs, 8);
    struct seeprom_wiring sw = board.wiring();
    sw.sw_addrbits = 8;
    uint16_t buf[4];
    const unsigned long before = host::delay_total_us;
    read_seeprom(&sw, buf, 0x80, 4);
    for (int i = 0; i < 4; i++) EXPECT_EQ(buf[i], board.words()[0x80 + i]);
    for (int n : board.status_reads_per_phase) EXPECT_EQ(n, 0);
    ASSERT_GE(board.write_times.size(), 2u);
    EXPECT_GE(board.write_times.front(), before);
    for (size_t i = 1; i < board.write_times.size(); i++)
        EXPECT_GE(board.write_times[i] - board.write_times[i - 1], 4u) << "control write " << i;
    EXPECT_GE(host::delay_total_us - board.write_times.back(), 4u);
}

// An independent decoder of the wire traffic: sigrok-cli's microwire and
// eeprom93xx decoders see a READ of every word with the word read back.
TEST(seeprom, sigrok_decodes_every_word_read) {
    std::string cli;
    if (FILE* w = popen("command -v sigrok-cli", "r")) {
        char path[512];
        if (fgets(path, sizeof path, w) != nullptr) cli = std::string(path, strcspn(path, "\n"));
        pclose(w);
    }
    ASSERT_FALSE(cli.empty()) << "sigrok-cli is not installed (tools/setup.sh installs it)";
    struct row {
        int addrbits;
        unsigned start, count;
    } rows[] = {{6, 0, 64}, {8, 120, 16}};
    for (const row& r : rows) {
        Board board(kByteReg, r.addrbits);
        struct seeprom_wiring sw = board.wiring();
        sw.sw_addrbits = r.addrbits;
        std::vector<uint16_t> buf(r.count);
        read_seeprom(&sw, buf.data(), r.start, r.count);
        char path[] = "/tmp/seeprom-vcd-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        ASSERT_TRUE(write_vcd(path, board.pins));
        const std::string cmd = cli + " -I vcd:compress=100 -i " + path +
                                " -P microwire:cs=CS:sk=SK:si=DI:so=DO,eeprom93xx:addresssize=" +
                                std::to_string(r.addrbits) + ":wordsize=16 -A eeprom93xx 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::vector<std::pair<unsigned, unsigned>> decoded;
        char line[256];
        int addr = -1;
        std::string all;
        while (fgets(line, sizeof line, p) != nullptr) {
            all += line;
            unsigned v;
            if (sscanf(line, "eeprom93xx-1: Address: 0x%x", &v) == 1) addr = static_cast<int>(v);
            if (sscanf(line, "eeprom93xx-1: Data: 0x%x", &v) == 1 && addr >= 0) {
                decoded.push_back({static_cast<unsigned>(addr), v});
                addr = -1;
            }
        }
        EXPECT_EQ(pclose(p), 0) << all;
        unlink(path);
        std::vector<std::pair<unsigned, unsigned>> expected;
        for (unsigned i = 0; i < r.count; i++) expected.push_back({r.start + i, board.words()[r.start + i]});
        EXPECT_EQ(decoded, expected) << r.addrbits << " address bits\n" << all.substr(0, 2000);
    }
}

}  // namespace
