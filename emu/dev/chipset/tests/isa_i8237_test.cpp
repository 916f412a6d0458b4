// The i8237A pair: the register file as the kernel's DMA code programs it,
// and transfers driven from the device side into a host memory array.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "dev/chipset/i8237.h"

namespace emu {
namespace {

// Drives the DMA pair from both ends: port writes through an IoSpace program the registers, then
// transfer() plays the device and moves bytes to or from a host array. DmaTest holds the shared
// state, and its memory callback logs byte addresses in touched, so tests can check the order of
// accesses as well as the data. Two parameterised fixtures build on it, one run per channel, the
// other per set-up that must move nothing. Transfer tests call cascade4() before start(), because
// channels 0-3 run only while channel 4 is unmasked and in cascade mode.
struct ChannelPorts {
    unsigned channel;
    uint16_t addr, count, status, mask, mode, flipflop, allmask, page;
};

// Where the kernel's DMA code finds each channel's registers.
constexpr ChannelPorts kPorts[8] = {
    {0, 0x00, 0x01, 0x08, 0x0a, 0x0b, 0x0c, 0x0f, 0x87}, {1, 0x02, 0x03, 0x08, 0x0a, 0x0b, 0x0c, 0x0f, 0x83},
    {2, 0x04, 0x05, 0x08, 0x0a, 0x0b, 0x0c, 0x0f, 0x81}, {3, 0x06, 0x07, 0x08, 0x0a, 0x0b, 0x0c, 0x0f, 0x82},
    {4, 0xc0, 0xc2, 0xd0, 0xd4, 0xd6, 0xd8, 0xde, 0x8f}, {5, 0xc4, 0xc6, 0xd0, 0xd4, 0xd6, 0xd8, 0xde, 0x8b},
    {6, 0xc8, 0xca, 0xd0, 0xd4, 0xd6, 0xd8, 0xde, 0x89}, {7, 0xcc, 0xce, 0xd0, 0xd4, 0xd6, 0xd8, 0xde, 0x8a},
};

class DmaTest : public ::testing::Test {
public:
    // 1 << 24 bytes covers what an 8-bit page and a 16-bit address can reach, so a test may use a
    // bus address directly as an index.
    DmaTest() : memory(1u << 24, 0) {
        EXPECT_TRUE(dma.attach(io));
        dma.set_memory(
            [](void* ctx, uint32_t addr, uint8_t* data, unsigned len, bool to_memory) {
                auto* self = static_cast<DmaTest*>(ctx);
                for (unsigned i = 0; i < len; ++i) {
                    // Keeps the index inside the 2^24 bytes of memory, whatever address arrives.
                    const uint32_t a = (addr + i) & 0xffffff;
                    if (to_memory)
                        self->memory[a] = data[i];
                    else
                        data[i] = self->memory[a];
                    // Logged for both directions, so an empty list shows that not one byte went
                    // through the callback.
                    self->touched.push_back(a);
                }
            },
            this);
    }

    void out(uint16_t port, uint8_t v) { io.write(port, 1, v); }
    uint8_t in(uint16_t port) { return static_cast<uint8_t>(io.read(port, 1)); }
    // The low byte is read in its own statement because C++ does not fix the order in which the
    // operands of | are evaluated, and each read moves the flip-flop.
    uint16_t in16(uint16_t port) {
        const uint8_t lo = in(port);
        return static_cast<uint16_t>(lo | in(port) << 8);
    }

    // What the kernel's cascade set-up does for channel 4.
    void cascade4() {
        // 0xc0 selects cascade mode for the second controller's input 0, which is channel 4; the
        // mask write then clears its mask bit.
        out(0xd6, 0xc0);
        out(0xd4, 0x00);
    }
    // What the kernel's start does: mask, clear flip-flop, mode, page,
    // address and count low byte first, unmask.
    void start(unsigned channel, uint8_t mode, uint32_t bus_addr, uint32_t bytes) {
        const ChannelPorts& p = kPorts[channel];
        // The chip knows its channels as 0-3, and bit 2 means "set the mask": channel 6 writes 2 |
        // 4 = 6.
        out(p.mask, static_cast<uint8_t>((channel & 3) | 4));
        out(p.flipflop, 0);
        out(p.mode, static_cast<uint8_t>(mode | (channel & 3)));
        out(p.page, static_cast<uint8_t>(bus_addr >> 16));
        // Channels 5-7 address words. Bus address 0x054320 gives page 0x05 and word address
        // 0xa190; bus bit 16 travels as the top bit of the word address, not in the page.
        const uint32_t a = channel < 4 ? bus_addr : bus_addr >> 1;
        // The register holds units minus one: 8 bytes on channel 1 program 7, 6 bytes on channel 5
        // program 2.
        const uint32_t c = channel < 4 ? bytes - 1 : bytes / 2 - 1;
        out(p.addr, static_cast<uint8_t>(a));
        out(p.addr, static_cast<uint8_t>(a >> 8));
        out(p.count, static_cast<uint8_t>(c));
        out(p.count, static_cast<uint8_t>(c >> 8));
        // Unmasking comes last so that the channel cannot run on half-written registers.
        out(p.mask, static_cast<uint8_t>(channel & 3));
    }

    IoSpace io;
    I8237Pair dma;
    std::vector<uint8_t> memory;
    std::vector<uint32_t> touched;
};

class DmaChannelTest : public DmaTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(DmaChannelTest, SixteenBitRegistersThroughTheFlipFlop) {
    const ChannelPorts& p = kPorts[GetParam()];
    out(p.flipflop, 0);
    out(p.addr, 0x34);
    out(p.addr, 0x12);
    out(p.count, 0x78);
    out(p.count, 0x56);
    out(p.page, 0x9a);
    EXPECT_EQ(dma.current_address(p.channel), 0x1234);
    EXPECT_EQ(dma.current_count(p.channel), 0x5678);
    EXPECT_EQ(dma.page(p.channel), 0x9a);
    out(p.flipflop, 0);
    EXPECT_EQ(in16(p.addr), 0x1234);
    EXPECT_EQ(in16(p.count), 0x5678);
    EXPECT_EQ(in(p.page), 0x9a);
    // A stray byte leaves the flip-flop on the high byte: the read pair is
    // then out of step until it is cleared, as on the chip.
    in(p.addr);
    EXPECT_EQ(in16(p.addr), 0x3412);
    out(p.flipflop, 0);
    EXPECT_EQ(in16(p.addr), 0x1234);
}

TEST_P(DmaChannelTest, MaskRegistersAndModeReadBack) {
    const ChannelPorts& p = kPorts[GetParam()];
    const unsigned bit = 1u << (p.channel & 3);
    EXPECT_TRUE(dma.masked(p.channel));  // all channels start masked
    out(p.mask, static_cast<uint8_t>(p.channel & 3));
    EXPECT_FALSE(dma.masked(p.channel));
    // Only this channel's bit may drop: for channel 2 the expected value is 0x0b.
    EXPECT_EQ(in(p.allmask) & 0x0f, 0x0f & ~bit);
    out(p.mask, static_cast<uint8_t>((p.channel & 3) | 4));
    EXPECT_TRUE(dma.masked(p.channel));
    out(p.allmask, 0x00);
    EXPECT_FALSE(dma.masked(p.channel));
    out(p.allmask, 0x0f);
    EXPECT_TRUE(dma.masked(p.channel));
    out(p.mode, static_cast<uint8_t>(0x54 | (p.channel & 3)));
    // The two channel-select bits are not part of the stored mode: channel 3 writes 0x57 and still
    // gives 0x54.
    EXPECT_EQ(dma.mode(p.channel), 0x54);
}

INSTANTIATE_TEST_SUITE_P(AllChannels, DmaChannelTest, ::testing::Range(0u, 8u));

TEST_F(DmaTest, ControllerTwoIgnoresAddressLineZero) {
    out(0xd8, 0);
    out(0xc5, 0x11);  // odd port: channel 5's address register
    out(0xc5, 0x22);
    EXPECT_EQ(dma.current_address(5), 0x2211);
    EXPECT_EQ(dma.current_address(4), 0x0000);
}

TEST_F(DmaTest, OtherPagePortsAreScratchBytes) {
    for (uint16_t port : {0x80, 0x84, 0x85, 0x86, 0x88, 0x8c, 0x8d, 0x8e}) {
        out(port, static_cast<uint8_t>(port ^ 0x5a));
        EXPECT_EQ(in(port), static_cast<uint8_t>(port ^ 0x5a));
    }
    // The scratch values written above are all non-zero, so one landing in a channel's page
    // register would show here.
    for (unsigned ch = 0; ch < 8; ++ch) EXPECT_EQ(dma.page(ch), 0) << ch;
}

TEST_F(DmaTest, WriteOnlyRegistersFloat) {
    for (uint16_t port : {0x09, 0x0a, 0x0b, 0x0c, 0x0e, 0xd2, 0xd4, 0xd6, 0xd8, 0xdc}) EXPECT_EQ(in(port), 0xff) << port;
}

TEST_F(DmaTest, TransferToTerminalCountSetsStatusOnceAndMasks) {
    cascade4();
    start(1, 0x44, 0x123450, 8);  // single mode, device to memory
    uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(dma.transfer(1, data, 5), 5u);
    EXPECT_FALSE(dma.terminal_count(1));
    EXPECT_EQ(in(0x08) & 0x0f, 0);
    out(0x0c, 0);
    // Five of eight units are done: the count went from 7 to 2 and the address from 0x3450 to
    // 0x3455.
    EXPECT_EQ(in16(0x03), 2);  // three units left, count holds units - 1
    EXPECT_EQ(in16(0x02), 0x3455);
    EXPECT_EQ(dma.transfer(1, data + 5, 11), 3u);  // stops at terminal count
    EXPECT_TRUE(dma.terminal_count(1));
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(memory[0x123450 + i], i + 1);
    EXPECT_EQ(memory[0x123458], 0);
    EXPECT_EQ(in(0x08) & 0x0f, 0x02);
    EXPECT_EQ(in(0x08) & 0x0f, 0x00);  // cleared by the read
    EXPECT_TRUE(dma.masked(1));
    EXPECT_EQ(dma.transfer(1, data, 4), 0u);
    // The counter wrapped to 0xffff: the kernel's remaining-count formula
    // then gives 0.
    out(0x0c, 0);
    EXPECT_EQ(in16(0x03), 0xffff);
}

TEST_F(DmaTest, AutoInitialiseReloadsAndKeepsRunning) {
    cascade4();
    start(2, 0x54, 0x020000, 4);  // auto-init, device to memory
    uint8_t data[10] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    // The call ends at terminal count even though the channel has reloaded; the six bytes left
    // over need another call.
    EXPECT_EQ(dma.transfer(2, data, 10), 4u);
    EXPECT_TRUE(dma.terminal_count(2));
    EXPECT_FALSE(dma.masked(2));
    EXPECT_EQ(dma.current_address(2), 0x0000);
    EXPECT_EQ(dma.current_count(2), 3);
    EXPECT_EQ(dma.transfer(2, data + 4, 2), 2u);
    EXPECT_EQ(memory[0x020000], 14);  // second pass rewrote the buffer start
    EXPECT_EQ(memory[0x020001], 15);
    EXPECT_EQ(memory[0x020002], 12);
    // Channel 2's bit is still set from the first pass, since nothing has read the status until
    // now.
    EXPECT_EQ(in(0x08) & 0x0f, 0x04);
}

TEST_F(DmaTest, SixteenBitChannelMovesWordsAtTwiceTheAddress) {
    cascade4();
    start(5, 0x48, 0x054320, 6);  // single mode, memory to device
    for (unsigned i = 0; i < 6; ++i) memory[0x054320 + i] = static_cast<uint8_t>(0xa0 + i);
    EXPECT_EQ(dma.current_address(5), 0x054320 >> 1 & 0xffff);
    EXPECT_EQ(dma.current_count(5), 2);
    uint8_t data[8] = {};
    EXPECT_EQ(dma.transfer(5, data, 7), 6u);  // odd length rounds down; TC after 3 words
    for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(data[i], 0xa0 + i);
    EXPECT_EQ(in(0xd0) & 0x0f, 0x02);
    EXPECT_EQ(in(0x08) & 0x0f, 0x00);  // controller 1 saw nothing
}

TEST_F(DmaTest, EightBitAddressWrapsInsideItsPage) {
    cascade4();
    start(3, 0x44, 0x07fffe, 4);
    uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(dma.transfer(3, data, 4), 4u);
    // Only the 16-bit address wraps, from 0xffff to 0x0000; the page stays 7.
    EXPECT_EQ((std::vector<uint32_t>{0x07fffe, 0x07ffff, 0x070000, 0x070001}), touched);
}

TEST_F(DmaTest, SixteenBitAddressWrapsInside128KiB) {
    cascade4();
    // The word address starts at 0xfffe and wraps after two words, which takes the byte address
    // back to 0x040000.
    start(6, 0x44, 0x05fffc, 8);  // page 5: bit 0 unused, block 0x040000-0x05ffff
    uint8_t data[8] = {};
    EXPECT_EQ(dma.transfer(6, data, 8), 8u);
    EXPECT_EQ((std::vector<uint32_t>{0x05fffc, 0x05fffd, 0x05fffe, 0x05ffff, 0x040000, 0x040001, 0x040002, 0x040003}),
              touched);
}

TEST_F(DmaTest, DecrementModeCountsDown) {
    cascade4();
    // In decrement mode the programmed address is the last byte of the buffer, not the first.
    start(0, 0x64, 0x000102, 3);  // decrement, device to memory
    uint8_t data[3] = {7, 8, 9};
    EXPECT_EQ(dma.transfer(0, data, 3), 3u);
    EXPECT_EQ((std::vector<uint32_t>{0x102, 0x101, 0x100}), touched);
}

TEST_F(DmaTest, VerifyTransferCountsWithoutTouchingMemory) {
    cascade4();
    // Transfer type 0 in bits 2-3 is verify; the 4 bytes are two words, so terminal count is still
    // reached.
    start(7, 0x40, 0x080000, 4);
    uint8_t data[4] = {};
    EXPECT_EQ(dma.transfer(7, data, 4), 4u);
    EXPECT_TRUE(touched.empty());
    EXPECT_TRUE(dma.terminal_count(7));
}

struct BlockedCase {
    const char* what;
    unsigned channel;
    // Applied on top of a working set-up to break it. The functions are not fixture members, so
    // the DmaTest helpers they call must be public.
    void (*setup)(DmaTest&);
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.what; }

class DmaBlockedTest : public DmaTest, public ::testing::WithParamInterface<BlockedCase> {};

TEST_P(DmaBlockedTest, ChannelThatCannotRunMovesNothing) {
    const BlockedCase c = GetParam();
    cascade4();
    // Channel 9 has no entry in kPorts. Channel 4 does go through here and loses its cascade mode,
    // which its own setup then restores with 0xc0.
    if (c.channel < 8) start(c.channel, 0x44, 0x1000, 4);
    // Must follow start(), whose final write unmasks the channel and would undo the "masked" case.
    c.setup(*this);
    uint8_t data[4] = {};
    EXPECT_EQ(dma.transfer(c.channel, data, 4), 0u) << c.what;
    EXPECT_TRUE(touched.empty()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DmaBlockedTest,
    ::testing::Values(BlockedCase{"masked", 1, [](DmaTest& t) { t.out(0x0a, 0x05); }},
                      BlockedCase{"controller disabled", 2, [](DmaTest& t) { t.out(0x08, 0x04); }},
                      BlockedCase{"cascade masked", 3, [](DmaTest& t) { t.out(0xd4, 0x04); }},
                      BlockedCase{"channel 4 not cascading", 0, [](DmaTest& t) { t.out(0xd6, 0x40); }},
                      BlockedCase{"controller 2 disabled", 0, [](DmaTest& t) { t.out(0xd0, 0x04); }},
                      BlockedCase{"cascade channel itself", 4, [](DmaTest& t) { t.out(0xd6, 0xc0); }},
                      BlockedCase{"illegal transfer type", 6, [](DmaTest& t) { t.out(0xd6, 0x4e); }},
                      BlockedCase{"out of range", 9, [](DmaTest&) {}}));

TEST_F(DmaTest, StatusShowsRequestsAndMasterClearResets) {
    dma.set_dreq(2, true);
    out(0x09, 0x04);  // software request, channel 0
    // Requests sit in the high nibble: channel 2's line gives 0x40 and channel 0's software
    // request 0x10.
    EXPECT_EQ(in(0x08), 0x50);
    dma.set_dreq(2, false);
    out(0x09, 0x00);
    EXPECT_EQ(in(0x08), 0x00);
    dma.set_dreq(6, true);
    EXPECT_EQ(in(0xd0), 0x40);
    // Master clear masks every channel and resets the flip-flop.
    out(0x0e, 0);
    out(0x00, 0x12);  // flip-flop now on the high byte
    out(0x0d, 0);
    for (unsigned ch = 0; ch < 4; ++ch) EXPECT_TRUE(dma.masked(ch));
    // Had the flip-flop stayed on the high byte, 0x34 would land there and the address would not
    // read 0x5634.
    out(0x00, 0x34);
    out(0x00, 0x56);
    EXPECT_EQ(dma.current_address(0), 0x5634);
}

TEST_F(DmaTest, ReadTransferWithoutMemoryFloats) {
    // A second pair that never gets set_memory(). No flip-flop clear is sent either, so the count
    // bytes rely on a new pair starting at the low byte.
    I8237Pair bare;
    IoSpace io2;
    EXPECT_TRUE(bare.attach(io2));
    io2.write(0xd6, 1, 0xc0);
    io2.write(0xd4, 1, 0x00);
    io2.write(0x0b, 1, 0x48);
    io2.write(0x01, 1, 0x01);  // two bytes
    io2.write(0x01, 1, 0x00);
    io2.write(0x0a, 1, 0x00);
    // Starts at zero so that the 0xff bytes are known to come from transfer().
    uint8_t data[2] = {0, 0};
    EXPECT_EQ(bare.transfer(0, data, 2), 2u);
    EXPECT_EQ(data[0], 0xff);
    EXPECT_EQ(data[1], 0xff);
}

}  // namespace
}  // namespace emu
