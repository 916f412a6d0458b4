// The USB-MIDI function: raw MIDI packed into event packets by code index,
// OUT packets decoded per jack (normal and garbled layouts, cables per
// endpoint), and the class descriptors' jack counts.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "dev/usb/usb_midi.h"

namespace emu::usb {
namespace {

using Bytes = std::vector<uint8_t>;
using Packets = std::vector<std::array<uint8_t, 4>>;

// One row of the packing table. In an expected packet the high nibble of byte 0 is the cable and
// the low nibble the code index, so a Note On on cable 3 starts with 0x39. Unused bytes after the
// MIDI data are zero.
struct PackRow {
    const char* what;
    Bytes raw;
    uint8_t cable;
    Packets packets;
};

class MidiPack : public ::testing::TestWithParam<PackRow> {};

TEST_P(MidiPack, ByCodeIndex) { EXPECT_EQ(midi_pack(GetParam().raw, GetParam().cable), GetParam().packets); }

// Code index 4 carries three SysEx bytes with more to come; 5, 6 and 7 end it with one, two or
// three bytes. A real-time byte overtakes the SysEx bytes still being gathered, so 0xF8 comes out
// first. After 0xF6 the old 0x90 status no longer applies, so 0x3E leaves as a lone byte under
// index 0xF.
INSTANTIATE_TEST_SUITE_P(
    Rows, MidiPack,
    ::testing::Values(
        PackRow{"NoteOn", {0x90, 0x3C, 0x40}, 0, {{0x09, 0x90, 0x3C, 0x40}}},
        PackRow{"OnCableThree", {0x90, 0x3C, 0x40}, 3, {{0x39, 0x90, 0x3C, 0x40}}},
        PackRow{"RunningStatus", {0x90, 0x3C, 0x40, 0x3E, 0x41}, 0,
                {{0x09, 0x90, 0x3C, 0x40}, {0x09, 0x90, 0x3E, 0x41}}},
        PackRow{"TwoByteRunning", {0xC0, 0x05, 0x06}, 0, {{0x0C, 0xC0, 0x05, 0}, {0x0C, 0xC0, 0x06, 0}}},
        PackRow{"SysexEndsInThree", {0xF0, 0x01, 0xF7}, 0, {{0x07, 0xF0, 0x01, 0xF7}}},
        PackRow{"SysexEndsInOne", {0xF0, 0x01, 0x02, 0xF7}, 0, {{0x04, 0xF0, 0x01, 0x02}, {0x05, 0xF7, 0, 0}}},
        PackRow{"SysexEndsInTwo", {0xF0, 0x01, 0x02, 0x03, 0xF7}, 0, {{0x04, 0xF0, 0x01, 0x02}, {0x06, 0x03, 0xF7, 0}}},
        PackRow{"RealTimeInsideSysex", {0xF0, 0x01, 0xF8, 0x02, 0xF7}, 0,
                {{0x0F, 0xF8, 0, 0}, {0x04, 0xF0, 0x01, 0x02}, {0x05, 0xF7, 0, 0}}},
        PackRow{"SongPosition", {0xF2, 0x10, 0x20}, 0, {{0x03, 0xF2, 0x10, 0x20}}},
        PackRow{"QuarterFrame", {0xF1, 0x25}, 0, {{0x02, 0xF1, 0x25, 0}}},
        PackRow{"TuneRequest", {0xF6}, 0, {{0x05, 0xF6, 0, 0}}},
        PackRow{"CommonEndsRunningStatus", {0x90, 0x3C, 0x40, 0xF6, 0x3E}, 0,
                {{0x09, 0x90, 0x3C, 0x40}, {0x05, 0xF6, 0, 0}, {0x0F, 0x3E, 0, 0}}},
        PackRow{"StrayData", {0x40}, 0, {{0x0F, 0x40, 0, 0}}}),
    [](const ::testing::TestParamInfo<PackRow>& i) { return std::string(i.param.what); });

// Hands OUT packets to the function as its endpoint would get them.
class Sink : public MidiFunction {
public:
    Sink(Clock& c, const MidiOptions& o) : MidiFunction(c, o, DeviceFaults{}) {}
    // Calls endpoint_out directly with just the address filled in, so no transaction or data
    // toggle takes part.
    void out(uint8_t addr, const Bytes& b) {
        Endpoint ep;
        ep.address = addr;
        endpoint_out(ep, b.data(), b.size());
    }
};

// The high nibble picks the stream: 0x1C sends two bytes to cable 1, 0x3F one byte to cable 3. The
// packet with code index 0 adds nothing to a stream and is not counted as stray either.
TEST(MidiFunction, DecodesOutPacketsPerJack) {
    Clock clock;
    MidiOptions o;
    o.out_jacks = 2;
    o.eps = 2;
    Sink s(clock, o);
    // Global cables: the second endpoint's jacks are cables 2 and 3.
    s.out(0x01, {0x09, 0x90, 0x3C, 0x40, 0x1C, 0xC1, 0x07, 0x00, 0x00, 0x11, 0x22, 0x33});
    s.out(0x02, {0x3F, 0xF8, 0, 0, 0x4F, 0xFA, 0, 0});
    // Two endpoints of two jacks each give four streams. The assertion stops the test before the
    // indexing below could run past the end.
    ASSERT_EQ(s.out_streams().size(), 4u);
    EXPECT_EQ(s.out_streams()[0], (Bytes{0x90, 0x3C, 0x40}));
    EXPECT_EQ(s.out_streams()[1], (Bytes{0xC1, 0x07}));
    EXPECT_EQ(s.out_streams()[3], (Bytes{0xF8}));
    EXPECT_EQ(s.stray_packets(), 1u);  // cable 4: no such jack
}

// Here the stream is the endpoint's first jack plus the packet's cable: on the second endpoint
// cable 0 lands in stream 2 and cable 1 in stream 3. Cable 2 exceeds its two jacks and is counted
// as stray.
TEST(MidiFunction, CablesPerEndpointStartAtZero) {
    Clock clock;
    MidiOptions o;
    o.out_jacks = 2;
    o.eps = 2;
    o.cables_per_ep = true;
    Sink s(clock, o);
    s.out(0x02, {0x0F, 0xF8, 0, 0, 0x1F, 0xFA, 0, 0, 0x2F, 0xFB, 0, 0});
    EXPECT_EQ(s.out_streams()[2], (Bytes{0xF8}));
    EXPECT_EQ(s.out_streams()[3], (Bytes{0xFA}));
    EXPECT_EQ(s.stray_packets(), 1u);
}

TEST(MidiFunction, GarbledPacketsCarryTheirCount) {
    Clock clock;
    MidiOptions o;
    // Fills the options with the layout for this vendor and product pair; the packets below make
    // sense in that layout alone.
    ASSERT_TRUE(midi_quirk_layout(0x0763, 0x1041, o));
    Sink s(clock, o);
    // In this layout the last byte of a packet holds the cable in its high nibble and the byte
    // count in its low one. 0x03 takes three bytes and 0x02 two, both for cable 0, while 0x10
    // names cable 1 with a count of zero.
    s.out(0x02, {0xF8, 0xFA, 0x90, 0x03, 0x3C, 0x40, 0x00, 0x02, 0x01, 0x02, 0x03, 0x10});
    s.out(0x04, {0xB0, 0x07, 0x64, 0x13});
    EXPECT_EQ(s.out_streams()[0], (Bytes{0xF8, 0xFA, 0x90, 0x3C, 0x40}));
    EXPECT_EQ(s.out_streams()[1], (Bytes{0xB0, 0x07, 0x64}));
    EXPECT_EQ(s.stray_packets(), 1u);  // cable 1 belongs to the second endpoint
}

// The streaming interface's class endpoint descriptors count each
// endpoint's embedded jacks.
TEST(MidiFunction, DescriptorsCountTheJacks) {
    MidiOptions o;
    o.out_jacks = 3;
    o.in_jacks = 2;
    const Descriptors d = MidiFunction::descriptors(o);
    const Bytes& c = d.configs.at(0);
    // Bytes 2 and 3 of a configuration descriptor hold its total length, low byte first, and must
    // cover everything that follows it.
    ASSERT_EQ(size_t(c[2] | c[3] << 8), c.size());
    std::vector<std::pair<uint8_t, uint8_t>> eps;  // address, jacks
    uint8_t addr = 0;
    // Each descriptor starts with its own length, which is the step to the next. The zero check
    // keeps a broken length from looping forever.
    for (size_t p = 0; p + 2 <= c.size() && c[p] != 0; p += c[p]) {
        // The class endpoint descriptor (0x25) carries no address of its own, so it is paired with
        // the standard endpoint descriptor last seen before it.
        if (c[p + 1] == kDescEndpoint) addr = c[p + 2];
        if (c[p + 1] == 0x25) eps.emplace_back(addr, c[p + 3]);
    }
    EXPECT_EQ(eps, (std::vector<std::pair<uint8_t, uint8_t>>{{0x01, 3}, {0x81, 2}}));
}

}  // namespace
}  // namespace emu::usb
