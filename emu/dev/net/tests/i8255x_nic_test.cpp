// The i8255x on a --nic port: EEPROM files (sizes, rw write-back), guest
// writes that outlive a new board on the same port, and the 80c24 board
// that EEPROM word 6 names (no PHY on the MDI, the port's link its own).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "board/nic/nic_registry.h"
#include "dev/net/i8255x.h"
#include "dev/net/net_backend.h"
#include "dev/net/tests/nic_port.h"
#include "dev/net/vcd_writer.h"
#include "dev/tests/model_buses.h"

namespace emu {
namespace {

// Builds an i8255x from option text and drives it as a guest would, bit-banging its EEPROM and
// reading its PHY through PCI I/O registers. A Port opens the backend and holds the error text; a
// Board creates the device on that port, has its BARs assigned and finds the I/O base. The Port
// must outlive its Boards, since EEPROM contents written through one board are expected in the
// next. DMA is refused throughout, so the tests work by register access and simulated time alone.
class NoDma : public DmaPort {
public:
    bool dma_read(uint32_t, void*, size_t) override { return false; }
    bool dma_write(uint32_t, const void*, size_t) override { return false; }
};

// The running test's name goes into the path, so tests don't share a file. Call it only from
// inside a test: outside one, current_test_info() is null.
std::string temp_path(const char* tag) {
    return std::string(::testing::TempDir()) + "i8255x_nic_" + tag + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".rom";
}

void write_file(const std::string& path, const std::vector<uint16_t>& words) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (uint16_t w : words) {
        // Low byte first, whatever the host's byte order: 0xbeef is stored as ef be.
        const char b[2] = {static_cast<char>(w & 0xff), static_cast<char>(w >> 8)};
        out.write(b, 2);
    }
}

std::vector<uint16_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. A file that
    // can't be opened gives an empty vector, and a trailing odd byte is dropped by the halving
    // below.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint16_t> w(bytes.size() / 2);
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return w;
}

// 2^bits words: i * 3 + 1 with word 6 as given.
std::vector<uint16_t> image(unsigned bits, uint16_t word6) {
    // bits must be at least 3, or word 6 falls outside the vector.
    std::vector<uint16_t> w(1u << bits);
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint16_t>(i * 3 + 1);
    w[6] = word6;
    return w;
}

// dev is declared after the buses, so it is destroyed before them. When creation fails, dev and
// chip stay null and io stays 0; check dev before using the accessors.
struct Board {
    ModelBuses<NoDma> b;
    std::unique_ptr<Device> dev;
    I8255x* chip = nullptr;
    uint16_t io = 0;

    Board(NetPort& port, std::string& err) {
        dev = i8255x_nic_model().create(b.ctx, nic_model_args(port.spec()), port, err);
        if (!dev) return;
        chip = static_cast<I8255x*>(b.pci.function(port.spec().pci_dev(8), 0));
        b.pci.firmware_configure();
        // BAR 1 is the I/O window. Its base is read only after firmware_configure() has assigned
        // the addresses.
        io = static_cast<uint16_t>(chip->bar_base(1));
    }
    uint32_t rd(unsigned off, unsigned size) {
        uint32_t v = 0;
        EXPECT_TRUE(b.pci.io_read(static_cast<uint16_t>(io + off), size, v));
        return v;
    }
    void wr(unsigned off, unsigned size, uint32_t v) { b.pci.io_write(static_cast<uint16_t>(io + off), size, v); }
    void wait_us(uint64_t us) { b.step_us(us); }
    // MicroWire through the EEPROM register: a command of n bits, MSB first.
    void shift(unsigned bits, int n) {
        for (int i = n - 1; i >= 0; --i) {
            // In register 14, 0x1 is the clock, 0x2 chip select, 0x4 data in and 0x8 data out.
            // Data is set up while the clock is low, held over the rising edge, and select stays
            // on between bits.
            const unsigned di = (bits >> i) & 1 ? 0x4 : 0;
            wr(14, 2, 0x2 | di);
            wr(14, 2, 0x3 | di);
            wr(14, 2, 0x2 | di);
        }
    }
    // Two commands, each ended by dropping select. With abits = 8 the enable is 0x4c0 in 11 bits.
    // Writing 0x1234 to word 10 then sends 0x50a1234 in 27 bits: start and opcode, address, data.
    void ee_write(unsigned abits, unsigned word, uint16_t v) {
        wr(14, 2, 0x2);
        shift(0x4u << abits | 0x3u << (abits - 2), 3 + abits);  // EWEN
        wr(14, 2, 0);
        wr(14, 2, 0x2);
        shift((0x5u << abits | word) << 16 | v, 3 + abits + 16);
        wr(14, 2, 0);
    }
    uint16_t ee_read(unsigned abits, unsigned word) {
        wr(14, 2, 0x2);
        shift(0x6u << abits | word, 3 + abits);
        uint16_t v = 0;
        for (int i = 0; i < 16; ++i) {
            wr(14, 2, 0x3);
            // Data out is sampled while the clock is high, most significant bit first, so sixteen
            // clocks build the word from the top down.
            v = static_cast<uint16_t>(v << 1 | ((rd(14, 2) & 0x8) ? 1 : 0));
            wr(14, 2, 0x2);
        }
        wr(14, 2, 0);
        return v;
    }
    uint16_t mdi_read(unsigned phy, unsigned reg) {
        // Opcode 2 in bits 27:26 is a read, with the PHY address from bit 21 and the register from
        // bit 16. The result is in the low half once kMdiUs has passed.
        wr(16, 4, 2u << 26 | phy << 21 | reg << 16);
        wait_us(I8255x::kMdiUs + 1);
        return static_cast<uint16_t>(rd(16, 4) & 0xffff);
    }
};

// err is also handed to the Board, so it holds the message whether the port or the device failed.
struct Port {
    std::unique_ptr<NetPort> port;
    std::string err;
    explicit Port(const std::string& text) {
        NicSpec s;
        port = open_nic_port(text, s, err);
        if (!port) return;
    }
};

TEST(I8255xNic, GuestWritesStayOnThePortAndGoBackToTheFileOnlyWithRw) {
    for (bool rw : {false, true}) {
        SCOPED_TRACE(rw);
        const std::string path = temp_path(rw ? "rw" : "ro");
        const std::vector<uint16_t> original = image(8, 0x0101);
        write_file(path, original);
        Port p("i8255x,net=none,eeprom=" + path + (rw ? ",rw" : ""));
        ASSERT_TRUE(p.port) << p.err;
        {
            Board first(*p.port, p.err);
            ASSERT_TRUE(first.dev) << p.err;
            EXPECT_EQ(first.ee_read(8, 200), original[200]);
            first.ee_write(8, 10, 0x1234);
            // A warm reboot resets the board; the part keeps its contents.
            first.dev->reset();
            EXPECT_EQ(first.ee_read(8, 10), 0x1234);
            // Written after the last reset: saved when the run ends.
            first.ee_write(8, 11, 0x5678);
        }
        // The inner scope has ended, so the first board is destroyed and any write-back done
        // before the file is read. The image held 31 and 34 in words 10 and 11, so both writes are
        // visible changes.
        std::vector<uint16_t> want = original;
        if (rw) want[10] = 0x1234, want[11] = 0x5678;
        EXPECT_EQ(read_file(path), want);
        // A new board on the same port: what the guest wrote.
        Board second(*p.port, p.err);
        ASSERT_TRUE(second.dev) << p.err;
        EXPECT_EQ(second.ee_read(8, 10), 0x1234);
        EXPECT_EQ(second.ee_read(8, 11), 0x5678);
        std::remove(path.c_str());
    }
}

TEST(I8255xNic, EepromWordSixNamesThe80c24Board) {
    struct Case {
        uint16_t word6;
        bool serial;
    };
    // 0x4601 is still the serial board although bit 14 and the low byte differ from 0x0600; 0x0701
    // differs in the high byte's lowest bit and is not.
    for (Case c : {Case{0x0101, false}, Case{0x0600, true}, Case{0x4601, true}, Case{0x0701, false}}) {
        SCOPED_TRACE(c.word6);
        const std::string path = temp_path("w6");
        write_file(path, image(6, c.word6));
        Port p("i8255x,net=none,link=down,eeprom=" + path);
        ASSERT_TRUE(p.port) << p.err;
        Board board(*p.port, p.err);
        ASSERT_TRUE(board.dev) << p.err;
        // The serial interface has no management and is its own transceiver.
        EXPECT_EQ(board.mdi_read(1, 1) == 0xffff, c.serial);
        // The spec says link=down, yet the serial board reports the link up.
        EXPECT_EQ(p.port->link_up(), c.serial);
        std::remove(path.c_str());
    }
}

TEST(I8255xNic, EepromFileSizesAndKeys) {
    struct Case {
        size_t words;
        unsigned bits;  // 0: refused
    };
    // The word count sets the address width: 64 words take 6 bits, 256 take 8. 100 words (200
    // bytes) match no size. The port still opens; the refusal comes when the board is created.
    for (Case c : {Case{64, 6}, Case{128, 7}, Case{256, 8}, Case{100, 0}}) {
        SCOPED_TRACE(c.words);
        const std::string path = temp_path("size");
        std::vector<uint16_t> w(c.words, 0x5a5a);
        // One word unlike the rest, so a read with the wrong address width would not return it by
        // chance.
        w[1] = 0xbeef;
        write_file(path, w);
        Port p("i8255x,net=none,eeprom=" + path);
        ASSERT_TRUE(p.port) << p.err;
        Board board(*p.port, p.err);
        if (c.bits == 0) {
            EXPECT_FALSE(board.dev);
            EXPECT_NE(p.err.find("128, 256 or 512 bytes"), std::string::npos) << p.err;
        } else {
            ASSERT_TRUE(board.dev) << p.err;
            EXPECT_EQ(board.ee_read(c.bits, 1), 0xbeef);
        }
        std::remove(path.c_str());
    }
    Port p("i8255x,net=none,rw");
    ASSERT_TRUE(p.port) << p.err;
    Board board(*p.port, p.err);
    EXPECT_FALSE(board.dev);
    EXPECT_NE(p.err.find("rw needs eeprom=FILE"), std::string::npos) << p.err;
}

TEST(I8255xNic, StuckKindKey) {
    struct Case {
        const char* key;
        bool ok;
    };
    // The count after @ starts at 1, so 0 is refused, as are a missing or non-numeric count, an
    // unknown kind, and both forms of the key together.
    for (Case c : {Case{"scb-stuck=cu-resume@1", true}, Case{"scb-stuck=ru-start@3", true},
                   Case{"scb-stuck=cu-resume", false}, Case{"scb-stuck=cu-resume@0", false},
                   Case{"scb-stuck=cu-nap@1", false}, Case{"scb-stuck=cu-resume@x", false},
                   Case{"scb-stuck@2,scb-stuck=cu-resume@1", false}}) {
        SCOPED_TRACE(c.key);
        Port p(std::string("i8255x,net=none,") + c.key);
        ASSERT_TRUE(p.port) << p.err;
        Board board(*p.port, p.err);
        EXPECT_EQ(board.dev != nullptr, c.ok) << p.err;
    }
    // The key reaches the chip: the first resume stays in the command byte.
    Port p("i8255x,net=none,scb-stuck=cu-resume@1");
    ASSERT_TRUE(p.port) << p.err;
    Board board(*p.port, p.err);
    ASSERT_TRUE(board.dev) << p.err;
    // A different command first: it is accepted and the byte clears, which shows that the fault
    // applies to the resume and not to whichever command comes first.
    board.wr(2, 1, 0x60);
    board.wait_us(I8255x::kScbUs + 1);
    EXPECT_EQ(board.rd(2, 1), 0u);
    // 0x20 is the CU resume. It is still in the command byte after 1000 us, where an accepted
    // command would have cleared.
    board.wr(2, 1, 0x20);
    board.wait_us(1000);
    EXPECT_EQ(board.rd(2, 1), 0x20u);
}

}  // namespace
}  // namespace emu
