// The ISA DMA test card on the board: added by name, it moves its pattern
// through the channel the guest programmed, checks what it reads back and
// raises its ISA interrupt.
#include <gtest/gtest.h>

#include <cstring>

#include "board/cats.h"
#include "board/registry.h"
#include "dev/chipset/isa_dma_tester.h"

namespace emu {
namespace {

class IsaDmaTesterTest : public ::testing::Test {
protected:
    IsaDmaTesterTest() : board(clock, config()) {
        DeviceSpec spec;
        std::string err;
        // Eight registers from 0x310 on: channel, three length bytes, seed, command, status and
        // sum.
        EXPECT_TRUE(parse_device_spec("isadma-test,port=0x310,irq=7", spec, err));
        EXPECT_TRUE(DeviceRegistry::builtin().create(board, spec, host, err)) << err;
    }
    static BoardConfig config() {
        BoardConfig c;
        c.ram_bytes = 16u << 20;
        return c;
    }
    void out(uint16_t port, uint8_t v) { board.isa_io().write(port, 1, v); }
    uint8_t in(uint16_t port) { return static_cast<uint8_t>(board.isa_io().read(port, 1)); }
    // The kernel's programming of an 8-bit channel (controller 2 cascading).
    void program(unsigned chan, uint8_t mode, uint32_t addr, uint32_t len) {
        // The page registers are not in channel order, hence the table.
        static const uint8_t page[4] = {0x87, 0x83, 0x81, 0x82};
        // Channel 4 is set to cascade and unmasked, since the 8-bit channels reach the bus through
        // it.
        out(0xd6, 0xc0);
        out(0xd4, 0x00);
        // The channel stays masked while it is half programmed. Clearing the byte pointer next
        // makes the following address and count writes start with the low byte.
        out(0x0a, 4 | chan);
        out(0x0c, 0);
        out(0x0b, mode | chan);
        out(page[chan], addr >> 16);
        out(2 * chan, addr & 0xff);
        out(2 * chan, (addr >> 8) & 0xff);
        // The controller counts one more transfer than the register says: 300 bytes are written as
        // 299, 0x2b then 0x01.
        out(2 * chan + 1, (len - 1) & 0xff);
        out(2 * chan + 1, ((len - 1) >> 8) & 0xff);
        out(0x0a, chan);
    }
    void command(unsigned chan, uint32_t len, uint8_t seed, uint8_t cmd) {
        out(0x310, chan);
        out(0x311, len & 0xff);
        out(0x312, (len >> 8) & 0xff);
        out(0x313, len >> 16);
        out(0x314, seed);
        // Written last, because it starts the transfer with the values above; the tests read the
        // result straight afterwards.
        out(0x315, cmd);
    }
    bool irq7() { return board.pic().irq_level(7); }

    Clock clock;
    HostBacking host;
    CatsBoard board;
};

TEST_F(IsaDmaTesterTest, WritesItsPatternThenChecksItBack) {
    program(1, 0x44, 0x123456, 300);  // single, device to memory
    command(1, 300, 0x40, IsaDmaTester::kCmdToMemory);
    EXPECT_EQ(in(0x316), IsaDmaTester::kStDone | IsaDmaTester::kStTerminal);
    // After a transfer the length registers give the number of bytes moved.
    EXPECT_EQ(in(0x311) | in(0x312) << 8, 300);
    // The pattern is seed plus index modulo 256, so it wraps to 0 at byte 192.
    for (unsigned i = 0; i < 300; ++i) ASSERT_EQ(board.ram()[0x123456 + i], uint8_t(0x40 + i)) << i;
    EXPECT_TRUE(irq7());
    out(0x315, IsaDmaTester::kCmdClear);
    EXPECT_FALSE(irq7());
    EXPECT_EQ(in(0x316), 0);

    program(1, 0x48, 0x123456, 300);  // memory to device
    command(1, 300, 0x40, IsaDmaTester::kCmdFromMemory);
    EXPECT_EQ(in(0x316), IsaDmaTester::kStDone | IsaDmaTester::kStTerminal | IsaDmaTester::kStMatch);
    uint8_t sum = 0;
    for (unsigned i = 0; i < 300; ++i) sum = uint8_t(sum + uint8_t(0x40 + i));
    EXPECT_EQ(in(0x317), sum);
    // Another seed does not match what memory holds.
    out(0x315, IsaDmaTester::kCmdClear);
    // The channel has reached its terminal count, so it is programmed again before another
    // transfer.
    program(1, 0x48, 0x123456, 300);
    command(1, 300, 0x41, IsaDmaTester::kCmdFromMemory);
    EXPECT_EQ(in(0x316) & IsaDmaTester::kStMatch, 0);
}

TEST_F(IsaDmaTesterTest, AMaskedChannelMovesNothing) {
    program(3, 0x44, 0x2000, 16);
    // program() ends by unmasking the channel, so it is masked again here. The command still
    // finishes, but without the terminal count.
    out(0x0a, 4 | 3);
    command(3, 16, 1, IsaDmaTester::kCmdToMemory);
    EXPECT_EQ(in(0x316), IsaDmaTester::kStDone);
    EXPECT_EQ(in(0x311), 0);
    EXPECT_EQ(board.ram()[0x2000], 0);
}

TEST(IsaDmaTesterSpec, RefusesBadKeys) {
    Clock clock;
    BoardConfig c;
    c.ram_bytes = 16u << 20;
    CatsBoard board(clock, c);
    HostBacking host;
    // All four specs parse; the refusal comes from create(). At 0xfffc, for instance, the eight
    // registers would run past port 0xffff.
    for (const char* bad : {"isadma-test,irq=2", "isadma-test,port=0xfffc", "isadma-test,dma=1",
                            "isadma-test,port=0x20"}) {
        DeviceSpec spec;
        std::string err;
        ASSERT_TRUE(parse_device_spec(bad, spec, err));
        EXPECT_FALSE(DeviceRegistry::builtin().create(board, spec, host, err)) << bad;
    }
}

}  // namespace
}  // namespace emu
