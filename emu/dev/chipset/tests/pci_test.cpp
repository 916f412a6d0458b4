// Configuration space semantics, bus routing and the firmware's resource
// assignment.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <cstdint>
#include <vector>

#include "board/cats_wiring.h"
#include "dev/pci.h"

namespace emu {
namespace {

using Kind = PciFunction::BarKind;

// Builds an identity whose vendor is fixed at 0x1234, so dword 0 of the header reads device << 16
// | 0x1234. Tests tell functions apart by that value: ids(0xa) shows up as 0x000a1234.
PciFunction::Ids ids(uint16_t device, uint8_t pin = 0, uint8_t header = 0, uint32_t cls = 0x020000) {
    PciFunction::Ids i;
    i.vendor = 0x1234;
    i.device = device;
    i.revision = 0x11;
    i.class_code = cls;
    i.header_type = header;
    i.int_pin = pin;
    i.subsys_vendor = 0xabcd;
    i.subsys_id = 0x0042;
    return i;
}

TEST(PciFunction, HeaderFieldsAndReadOnlyIdentification) {
    PciFunction f(ids(0x5678, 2));
    EXPECT_EQ(f.cfg_read(0x00, 4), 0x56781234u);
    EXPECT_EQ(f.cfg_read(0x02, 2), 0x5678u);
    // The class code sits above the revision byte: 0x020000 << 8 | 0x11 gives 0x02000011.
    EXPECT_EQ(f.cfg_read(0x08, 4), 0x02000011u);
    EXPECT_EQ(f.cfg_read(0x2c, 4), 0x0042abcdu);
    EXPECT_EQ(f.cfg_read(0x3d, 1), 2u);
    f.cfg_write(0x00, 4, 0);
    f.cfg_write(0x08, 4, 0);
    f.cfg_write(0x3c, 4, 0xffffffff);
    EXPECT_EQ(f.cfg_read(0x00, 4), 0x56781234u);
    EXPECT_EQ(f.cfg_read(0x08, 4), 0x02000011u);
    EXPECT_EQ(f.cfg_read(0x3c, 4), 0x000002ffu) << "line writable, pin not";
    // Offset 1 with width 2 is not naturally aligned, so the read gives all ones cut to 16 bits
    // instead of bytes taken from the ID dword.
    EXPECT_EQ(f.cfg_read(0x01, 2), 0xffffffffu & 0xffff) << "misaligned reads float";
}

TEST(PciFunction, CommandWritableStatusWriteOneToClear) {
    PciFunction f(ids(1));
    f.cfg_write(0x04, 2, 0xffff);
    EXPECT_EQ(f.command() & 0x7, 0x7u);
    EXPECT_EQ(f.command() & 0x0200, 0u) << "fast back-to-back enable is not implemented";
    f.set_status_bits(pcicfg::kStatusMasterAbort | 0x8000);
    uint32_t w = f.cfg_read(0x04, 4);
    EXPECT_EQ(w >> 16, 0x0200u | 0x2000u | 0x8000u);
    // This dword covers both registers. The low half writes the command value back unchanged. The
    // high half, 0x2000, has a one only at master abort, so 0x8000 is written as zero and
    // survives.
    f.cfg_write(0x04, 4, (w & 0xffff) | 0x20000000);  // clear master abort only
    EXPECT_EQ(f.status(), 0x0200u | 0x8000u);
    f.cfg_write(0x06, 2, 0x8200);  // the read-only DEVSEL bits stay
    EXPECT_EQ(f.status(), 0x0200u);
    EXPECT_EQ(f.command() & 0x7, 0x7u);
}

TEST(PciFunction, BarSizingProtocol) {
    struct Case {
        Kind kind;
        uint32_t size;
        uint32_t mask;  // read back after writing all ones
    };
    // Each mask is ~(size - 1) with the type bits added. I/O of 0x100 bytes gives 0xffffff00 | 1,
    // and prefetchable memory of 16 MiB gives 0xff000000 | 8.
    const Case cases[] = {
        {Kind::Io, 0x100, 0xffffff01},
        {Kind::Io, 4, 0xfffffffd},
        {Kind::Io, 3, 0xfffffffd},  // rounded up to a power of two
        {Kind::Mem32, 0x1000, 0xfffff000},
        {Kind::Mem32, 16, 0xfffffff0},
        {Kind::Mem32Prefetch, 0x1000000, 0xff000008},
        {Kind::None, 0x1000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.kind) << " " << c.size);
        PciFunction f(ids(2));
        f.define_bar(1, c.kind, c.size);
        // Sizing destroys the programmed address, so a guest saves the BAR, writes ones, reads the
        // mask and restores it. The restored value must read back exactly, type bits included.
        uint32_t saved = f.cfg_read(0x14, 4);
        f.cfg_write(0x14, 4, 0xffffffff);
        EXPECT_EQ(f.cfg_read(0x14, 4), c.mask);
        f.cfg_write(0x14, 4, saved);
        EXPECT_EQ(f.cfg_read(0x14, 4), saved);
        EXPECT_EQ(f.cfg_read(0x10, 4), 0u) << "undeclared BARs read 0";
        f.cfg_write(0x10, 4, 0xffffffff);
        EXPECT_EQ(f.cfg_read(0x10, 4), 0u);
    }
}

TEST(PciFunction, BarBytesMergeAndDecode) {
    PciFunction f(ids(3));
    f.define_bar(2, Kind::Mem32, 0x1000);
    // BAR 2 is the dword at 0x18, so this halfword supplies bits 16-31 (0x4012). The byte at 0x19
    // then supplies 0x3500, of which a 4 KiB BAR keeps 0x3000. The pieces merge to 0x40123000.
    f.cfg_write(0x1a, 2, 0x4012);
    f.cfg_write(0x19, 1, 0x35);  // bits 8-11 lie below the size and are dropped
    EXPECT_EQ(f.bar_base(2), 0x40123000u);
    EXPECT_EQ(f.cfg_read(0x18, 4), 0x40123000u);
    // Starts at an index that no BAR has, so finding 2 later shows that a successful decode wrote
    // it.
    unsigned bar = 9;
    EXPECT_FALSE(f.decodes_mem(0x40123010, bar)) << "memory decode is off";
    f.cfg_write(0x04, 2, pcicfg::kCmdMemory);
    EXPECT_TRUE(f.decodes_mem(0x40123ffc, bar));
    EXPECT_EQ(bar, 2u);
    EXPECT_FALSE(f.decodes_mem(0x40124000, bar));
    EXPECT_FALSE(f.decodes_mem(0x40122ffc, bar));
    EXPECT_FALSE(f.decodes_io(0x40123010, bar));
}

TEST(PciFunction, BridgeHeaderRegisters) {
    // The header type passed here is 0, but the bridge must report 1 whatever the identity says.
    PciBridge b(ids(4, 0, 0, 0x060400));
    EXPECT_EQ(b.header_type(), 1u) << "a bridge always has a type 1 header";
    // The low three bytes are, from the bottom, the primary, secondary and subordinate bus
    // numbers: 01, 02, 05.
    b.cfg_write(0x18, 4, 0x20050201);
    EXPECT_EQ(b.primary(), 1u);
    EXPECT_EQ(b.secondary_number(), 2u);
    EXPECT_EQ(b.subordinate(), 5u);
    EXPECT_FALSE(b.forwards_mem(0x40000000)) << "windows start closed";
    EXPECT_FALSE(b.forwards_io(0x100));
    // The low half is the base and the high half the limit, each giving address bits 20-31 in its
    // upper twelve bits. The limit is inclusive to the end of its megabyte: 0x40f0 reaches
    // 0x40ffffff.
    b.cfg_write(0x20, 4, 0x40f04010);  // memory 0x40100000-0x40ffffff
    EXPECT_EQ(b.cfg_read(0x20, 4), 0x40f04010u & 0xfff0fff0u);
    EXPECT_TRUE(b.forwards_mem(0x40100000));
    EXPECT_TRUE(b.forwards_mem(0x40ffffff));
    EXPECT_FALSE(b.forwards_mem(0x41000000));
    // Base and limit are one byte each, with address bits 12-15 in the high nibble. Both read back
    // as 0x20, which makes a single 4 KiB window because the limit covers its whole block.
    b.cfg_write(0x1c, 2, 0x2121);  // I/O 0x2000-0x2fff; the low nibble is read-only
    EXPECT_EQ(b.cfg_read(0x1c, 2), 0x2020u);
    EXPECT_TRUE(b.forwards_io(0x2fff));
    EXPECT_FALSE(b.forwards_io(0x3000));
    EXPECT_EQ(b.cfg_read(0x28, 4), 0u);
}

TEST(PciBus, ConfigurationRoutingAndAbsence) {
    PciBus bus;
    PciFunction a(ids(0xa)), c(ids(0xc));
    PciBridge br(ids(0xb, 0, 1, 0x060400));
    EXPECT_TRUE(bus.add(1, 0, &a));
    EXPECT_FALSE(bus.add(1, 0, &c)) << "slot taken";
    EXPECT_FALSE(bus.add(32, 0, &c));
    EXPECT_TRUE(bus.add(4, 0, &br));
    EXPECT_TRUE(br.secondary().add(0, 3, &c));
    EXPECT_EQ(bus.config_read(0, 1, 0, 0, 4), 0x000a1234u);
    EXPECT_EQ(bus.config_read(0, 1, 1, 0, 4), 0xffffffffu);
    EXPECT_EQ(bus.config_read(0, 2, 0, 0, 2), 0xffffu);
    // The function is already attached behind the bridge, but configuration cycles find it by bus
    // number, and the bridge's secondary number has not been programmed yet.
    EXPECT_EQ(bus.config_read(1, 0, 3, 0, 4), 0xffffffffu) << "bus 1 has no number yet";
    bus.config_write(0, 4, 0, 0x18, 4, 0x00030100);  // secondary 1, subordinate 3
    EXPECT_EQ(bus.config_read(1, 0, 3, 0, 4), 0x000c1234u);
    EXPECT_TRUE(bus.present(1, 0, 3));
    // Bus 2 lies within the bridge's range of 1 to 3, yet no bridge on bus 1 leads to it, so the
    // access finds nobody. Bus 4 below is already past the subordinate number.
    EXPECT_FALSE(bus.present(2, 0, 3)) << "bus 2 is a further bus, none there";
    EXPECT_FALSE(bus.present(4, 0, 3));
    bus.config_write(1, 0, 3, 0x3c, 1, 0x5a);
    EXPECT_EQ(c.int_line(), 0x5au);
}

TEST(PciBus, InterruptRoutingTable) {
    struct Case {
        unsigned dev, pin, line, source;
    };
    // The line is (dev + pin - 1) % 4 + 1. Device 7 pin 2 gives 8 % 4 + 1 = 1, and device 20 pin 3
    // gives 22 % 4 + 1 = 3. The source column depends on the line alone.
    const Case cases[] = {
        {0, 1, 1, 18}, {0, 2, 2, 8}, {0, 3, 3, 9}, {0, 4, 4, 11},
        {1, 1, 2, 8},  {7, 1, 4, 11}, {7, 2, 1, 18}, {16, 1, 1, 18}, {20, 3, 3, 9},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PciBus::int_line_for(c.dev, c.pin), c.line) << c.dev << " " << c.pin;
        EXPECT_EQ(PciBus::line_source(c.line), c.source);
    }
    // Pin 0 means that the function has no interrupt pin, and its line is then 0xff. Line numbers
    // outside 1-4 have source 0.
    EXPECT_EQ(PciBus::int_line_for(3, 0), 0xffu);
    EXPECT_EQ(PciBus::line_source(0), 0u);
    EXPECT_EQ(PciBus::line_source(5), 0u);
}

struct Range {
    uint32_t base, size;
    const PciFunction* f;
};

// A bus with a varied set of BARs, one bridge with its own devices, and the
// ISA bridge.
class Firmware : public ::testing::Test {
protected:
    // Builds three bus levels: br in slot 5 of bus 0, disk and nested behind br, deep behind
    // nested. Configuration comes last because it can only size and place BARs that are already
    // defined and reachable from the root bus.
    Firmware() {
        populate_board_pci(bus, board);
        bus.add(1, 0, &net);
        bus.add(3, 0, &video);
        bus.add(3, 1, &audio);
        bus.add(5, 0, &br);
        br.secondary().add(0, 0, &disk);
        br.secondary().add(2, 0, &nested);
        nested.secondary().add(1, 0, &deep);
        net.define_bar(0, Kind::Io, 0x20);
        net.define_bar(1, Kind::Mem32, 0x80);
        video.define_bar(0, Kind::Mem32Prefetch, 0x4000000);
        video.define_bar(1, Kind::Mem32, 0x10000);
        video.define_bar(2, Kind::Io, 0x100);
        audio.define_bar(0, Kind::Io, 0x40);
        audio.define_bar(5, Kind::Mem32, 0x2000);
        disk.define_bar(0, Kind::Io, 8);
        disk.define_bar(1, Kind::Io, 4);
        disk.define_bar(4, Kind::Mem32, 0x100000);
        deep.define_bar(0, Kind::Mem32Prefetch, 0x200000);
        deep.define_bar(1, Kind::Io, 0x80);
        bus.firmware_configure();
    }

    // The endpoints that own BARs. The bridges and the board's own functions are left out, so
    // tests that need those check them by name.
    std::vector<PciFunction*> devices() { return {&net, &video, &audio, &disk, &deep}; }

    PciBus bus;
    BoardPciFunctions board;
    // Video and audio share slot 3 as functions 0 and 1. Bit 7 of the header type (0x80) is the
    // PCI mark for a multi-function device.
    PciFunction net{ids(0x10, 1)}, video{ids(0x20, 1, 0x80, 0x030000)}, audio{ids(0x21, 2, 0x80)};
    PciBridge br{ids(0x30, 0, 1, 0x060400)};
    PciFunction disk{ids(0x40, 1)};
    PciBridge nested{ids(0x31, 0, 1, 0x060400)};
    PciFunction deep{ids(0x50, 3)};
};

TEST_F(Firmware, BarsAlignedInsideTheWindowsWithoutOverlap) {
    // I/O and memory are separate address spaces, where equal numbers do not collide, so each gets
    // its own list for the overlap check.
    std::vector<Range> io, mem;
    for (PciFunction* f : devices())
        for (unsigned n = 0; n < 6; ++n) {
            if (f->bar_kind(n) == Kind::None) continue;
            uint32_t base = f->bar_base(n), size = f->bar_size(n);
            SCOPED_TRACE(testing::Message() << std::hex << f->device_id() << " bar " << n << " at " << base);
            // A base of 0 is how an unassigned BAR shows here. Stopping at once matters because 0
            // would pass the alignment check below.
            ASSERT_NE(base, 0u) << "every BAR fits";
            EXPECT_EQ(base % size, 0u) << "natural alignment";
            if (f->bar_kind(n) == Kind::Io) {
                EXPECT_GE(base, PciBus::kIoBase) << "clear of the ISA ports";
                // The sum is taken in 64 bits so that a range ending at the top of the 32-bit
                // space cannot wrap to a small number and pass.
                EXPECT_LE(uint64_t{base} + size, PciBus::kIoEnd);
                io.push_back({base, size, f});
            } else {
                EXPECT_GE(base, PciBus::kMemBase);
                EXPECT_LE(uint64_t{base} + size, PciBus::kMemEnd);
                mem.push_back({base, size, f});
            }
        }
    for (auto* list : {&io, &mem}) {
        // Once the ranges are sorted by base, comparing each with its predecessor is enough to
        // find an overlap.
        std::sort(list->begin(), list->end(), [](const Range& a, const Range& b) { return a.base < b.base; });
        for (size_t i = 1; i < list->size(); ++i)
            EXPECT_LE(uint64_t{(*list)[i - 1].base} + (*list)[i - 1].size, (*list)[i].base) << "overlap";
    }
    // Prefetchable memory on bus 0 follows the rest.
    EXPECT_GT(video.bar_base(0), net.bar_base(1));
    EXPECT_GT(video.bar_base(0), audio.bar_base(5));
}

TEST_F(Firmware, BusNumbersAndBridgeWindowsCoverWhatIsBehind) {
    EXPECT_EQ(br.primary(), 0u);
    EXPECT_EQ(br.secondary_number(), 1u);
    // Numbers are handed out depth first: br gets secondary 1, nested gets 2, and br's subordinate
    // is raised to 2 so that cycles for the inner bus pass through it.
    EXPECT_EQ(br.subordinate(), 2u);
    EXPECT_EQ(nested.primary(), 1u);
    EXPECT_EQ(nested.secondary_number(), 2u);
    EXPECT_EQ(nested.subordinate(), 2u);
    // Reaching bus 2 takes both bridges: br forwards the cycle because 2 is within 1-2, and nested
    // matches its secondary number. Device 1 there is deep, with ID 0x50.
    EXPECT_EQ(bus.config_read(2, 1, 0, 0, 4), 0x00501234u);
    for (PciFunction* f : {&disk, &deep})
        for (unsigned n = 0; n < 6; ++n) {
            if (f->bar_kind(n) == Kind::None) continue;
            // Both ends are tested, since a window set too short would still hold the first byte.
            // The -1 makes last the final byte that the BAR decodes.
            uint32_t first = f->bar_base(n), last = first + f->bar_size(n) - 1;
            if (f->bar_kind(n) == Kind::Io) {
                EXPECT_TRUE(br.forwards_io(first) && br.forwards_io(last));
            } else {
                EXPECT_TRUE(br.forwards_mem(first) && br.forwards_mem(last));
            }
        }
    EXPECT_TRUE(nested.forwards_mem(deep.bar_base(0)));
    EXPECT_FALSE(br.forwards_mem(net.bar_base(1))) << "bus 0 devices are outside the window";
    // The disk sits on bus 1 beside nested, not behind it. If nested forwarded the disk's ports,
    // two agents on that bus would claim them.
    EXPECT_FALSE(nested.forwards_io(disk.bar_base(0)));
}

TEST_F(Firmware, CommandBitsCacheLineAndInterruptLines) {
    for (PciFunction* f : devices()) {
        // Bits 0-2 are I/O decode, memory decode and bus mastering.
        EXPECT_EQ(f->command() & 0x7, 0x7u) << std::hex << f->device_id();
        // The cache line size register counts 32-bit words, so 8 means 32 bytes.
        EXPECT_EQ(f->cfg_read(0x0c, 1), 8u);
    }
    EXPECT_EQ(board.isa_bridge.command() & 0x7, 0x7u) << "the ISA bridge decodes both spaces";
    EXPECT_EQ(br.command() & 0x7, 0x7u);
    EXPECT_EQ(net.int_line(), PciBus::int_line_for(1, 1));
    EXPECT_EQ(video.int_line(), PciBus::int_line_for(3, 1));
    EXPECT_EQ(audio.int_line(), PciBus::int_line_for(3, 2));
    // disk: bus 1 device 0 pin A → bridge pin A → bus 0 device 5 pin A.
    EXPECT_EQ(disk.int_line(), PciBus::int_line_for(5, 1));
    // deep: bus 2 device 1 pin C → pin D at the nested bridge (bus 1 device 2)
    // → pin B at the first bridge (bus 0 device 5).
    EXPECT_EQ(deep.int_line(), PciBus::int_line_for(5, 2));
    EXPECT_EQ(board.isa_bridge.int_line(), 0u) << "no pin, line untouched";
}

TEST_F(Firmware, InterruptsFromBehindBridgesUseTheRoutedLine) {
    std::vector<unsigned> events;  // line * 2 + level
    // The sink is a plain function with a context pointer, so the lambda captures nothing and
    // reaches the vector through ctx.
    bus.set_interrupt_sink([](void* ctx, unsigned line, bool level) {
        static_cast<std::vector<unsigned>*>(ctx)->push_back(line * 2 + level);
    }, &events);
    // Drops whatever was delivered while the sink was being installed, so that the final
    // comparison sees the four changes below and nothing else.
    events.clear();
    deep.set_intx(true);
    EXPECT_TRUE(bus.line_level(deep.int_line()));
    disk.set_intx(true);
    deep.set_intx(false);
    disk.set_intx(false);
    unsigned ld = deep.int_line(), lk = disk.int_line();
    ASSERT_NE(ld, lk);
    EXPECT_EQ(events, (std::vector<unsigned>{ld * 2 + 1, lk * 2 + 1, ld * 2, lk * 2}));
}

TEST_F(Firmware, AccessesRouteToTheDecodingFunction) {
    struct Probe : PciFunction {
        Probe() : PciFunction(ids(0x77, 0)) { define_bar(3, Kind::Io, 0x10); }
        // Encodes the BAR number and offset in the result, so one value proves both were routed
        // correctly: BAR 3 at offset 6 reads 0x306.
        uint32_t bar_read(unsigned bar, uint32_t off, unsigned) override { return bar << 8 | off; }
    };
    Probe p;
    br.secondary().add(5, 0, &p);
    // The fixture was configured before this function existed. A second pass gives its BAR an
    // address and fits the bridge's I/O window around it.
    bus.firmware_configure();
    uint32_t v = 0;
    ASSERT_TRUE(bus.io_read(static_cast<uint16_t>(p.bar_base(3) + 6), 2, v));
    EXPECT_EQ(v, 0x306u);
    EXPECT_FALSE(bus.io_read(0x0060, 1, v)) << "ISA ports are nobody's on PCI";
    // Only the command register changes and the BAR keeps its address, so the miss that follows
    // comes from decoding alone.
    p.cfg_write(0x04, 2, 0);  // decoding off
    EXPECT_FALSE(bus.io_read(static_cast<uint16_t>(p.bar_base(3) + 6), 2, v));
    // Being claimed and returning data are separate: the access succeeds because disk decodes the
    // address, though the value is all ones. The unclaimed address below makes the call itself
    // return false.
    ASSERT_TRUE(bus.mem_read(disk.bar_base(4) + 0x100, 4, v));
    EXPECT_EQ(v, 0xffffffffu) << "plain function: nothing behind its BAR";
    EXPECT_FALSE(bus.mem_read(0x10000000, 4, v));
}

TEST(PciBusFirmware, ResourcesThatDoNotFitStayUnassigned) {
    PciBus bus;
    PciFunction big1(ids(1)), big2(ids(2)), io(ids(3));
    big1.define_bar(0, Kind::Mem32, 0x40000000);
    big2.define_bar(0, Kind::Mem32, 0x40000000);  // the second one has no room
    io.define_bar(0, Kind::Io, 0x8000);
    io.define_bar(1, Kind::Io, 0x8000);
    bus.add(1, 0, &big1);
    bus.add(2, 0, &big2);
    bus.add(3, 0, &io);
    bus.firmware_configure();
    EXPECT_EQ(big1.bar_base(0), PciBus::kMemBase);
    EXPECT_EQ(big2.bar_base(0), 0u);
    // Decoding has to stay off for an unplaced BAR, because a BAR holding 0 would otherwise claim
    // addresses from 0 upwards.
    EXPECT_EQ(big2.command() & pcicfg::kCmdMemory, 0u) << "nothing to decode";
    // Counts the failures instead of naming a BAR, so the test does not depend on which of the two
    // equal ranges is placed first.
    int unassigned = (io.bar_base(0) == 0) + (io.bar_base(1) == 0);
    EXPECT_EQ(unassigned, 1) << "only one of two 32 KiB ranges fits above 0x1000";
    unsigned bar;
    EXPECT_FALSE(big2.decodes_mem(0, bar));
}

TEST(PciBusFirmware, BridgeWindowHonoursTheLargestAlignmentBehindIt) {
    PciBus bus;
    PciFunction small(ids(1)), child(ids(2));
    PciBridge br(ids(3, 0, 1, 0x060400));
    small.define_bar(0, Kind::Mem32, 0x100000);
    // The child needs 4 MiB alignment, while bridge windows move in steps of 1 MiB. The 1 MiB BAR
    // on bus 0 competes for the start of the same space, so aligning the window only to its own
    // step could leave the child misplaced.
    child.define_bar(0, Kind::Mem32, 0x400000);
    bus.add(1, 0, &small);
    bus.add(5, 0, &br);
    br.secondary().add(0, 0, &child);
    bus.firmware_configure();
    ASSERT_NE(child.bar_base(0), 0u);
    EXPECT_EQ(child.bar_base(0) % 0x400000, 0u);
    EXPECT_TRUE(br.forwards_mem(child.bar_base(0)));
    // 0x3fffff is the last byte of the 4 MiB BAR, so the window has to cover all of it and not
    // just its start.
    EXPECT_TRUE(br.forwards_mem(child.bar_base(0) + 0x3fffff));
    EXPECT_FALSE(br.forwards_mem(small.bar_base(0)));
}

TEST(AliM1533, IdentifiesAsThePciIsaBridge) {
    PciBus bus;
    BoardPciFunctions board;
    populate_board_pci(bus, board);
    EXPECT_EQ(bus.config_read(0, kPciIsaBridgeDev, 0, 0, 4), 0x153310b9u);
    // The shift drops the revision byte and leaves class 0x06 (bridge), subclass 0x01 (ISA),
    // interface 0.
    EXPECT_EQ(bus.config_read(0, kPciIsaBridgeDev, 0, 0x08, 4) >> 8, 0x060100u);
    EXPECT_EQ(bus.config_read(0, kPciIsaBridgeDev, 0, 0x0c, 4) & 0x00ff0000, 0u) << "header type 0";
    EXPECT_FALSE(bus.present(0, kPciIdeDev, 0)) << "the IDE slot stays free";
    // Offsets from 0x40 up are device-specific in the PCI header layout. This register must keep
    // all 32 bits, as firmware reads back what it programmed.
    bus.config_write(0, kPciIsaBridgeDev, 0, 0x48, 4, 0x12345678);
    EXPECT_EQ(bus.config_read(0, kPciIsaBridgeDev, 0, 0x48, 4), 0x12345678u);
}

}  // namespace
}  // namespace emu

namespace emu {
namespace {

// Command bit 10 masks the pin, not the request: status bit 3 shows it.
TEST(PciFunction, InterruptDisableMasksThePinNotTheStatus) {
    PciBus bus;
    PciFunction f(ids(1, 1));
    ASSERT_TRUE(bus.add(3, 0, &f));
    const unsigned line = PciBus::int_line_for(3, 1);
    f.set_intx(true);
    EXPECT_TRUE(bus.line_level(line));
    EXPECT_EQ(f.cfg_read(pcicfg::kStatus, 2) & pcicfg::kStatusInterrupt, pcicfg::kStatusInterrupt);
    f.cfg_write(pcicfg::kCommand, 2, pcicfg::kCmdIntDisable);
    EXPECT_FALSE(bus.line_level(line)) << "disabled: the pin is released";
    EXPECT_EQ(f.cfg_read(pcicfg::kStatus, 2) & pcicfg::kStatusInterrupt, pcicfg::kStatusInterrupt);
    // Dropping and raising the request while it is masked shows that the mask applies to later
    // requests too, not only to the one pending when the bit was set.
    f.set_intx(false);
    f.set_intx(true);
    EXPECT_FALSE(bus.line_level(line)) << "a new request while disabled stays off the pin";
    f.cfg_write(pcicfg::kCommand, 2, 0);
    EXPECT_TRUE(bus.line_level(line)) << "enabling again drives the pending request";
    f.set_intx(false);
    EXPECT_FALSE(bus.line_level(line));
    EXPECT_EQ(f.cfg_read(pcicfg::kStatus, 2) & pcicfg::kStatusInterrupt, 0u);
    // Writing ones clears other status bits, but this one mirrors the request. With the request
    // gone, the write must not set it either.
    f.cfg_write(pcicfg::kStatus, 2, 0xffff);
    EXPECT_EQ(f.cfg_read(pcicfg::kStatus, 2) & pcicfg::kStatusInterrupt, 0u) << "read-only";
}

// A BAR programmed to 0 is an address like any other once decoding is on.
TEST(PciBus, BarAtZeroDecodesWhenEnabled) {
    struct Echo : PciFunction {
        Echo() : PciFunction(ids(2)) {
            define_bar(0, Kind::Mem32, 0x1000);
            define_bar(1, Kind::Io, 0x10);
        }
        // BAR number and offset both show in the value: I/O port 4 falls in BAR 1 at offset 4 and
        // reads 0x104.
        uint32_t bar_read(unsigned bar, uint32_t off, unsigned) override { return 0x100 * bar + off; }
    } f;
    PciBus bus;
    ASSERT_TRUE(bus.add(4, 0, &f));
    uint32_t v = 0;
    EXPECT_FALSE(bus.mem_read(0x10, 4, v)) << "memory decoding off";
    f.cfg_write(pcicfg::kCommand, 2, pcicfg::kCmdMemory | pcicfg::kCmdIo);
    ASSERT_TRUE(bus.mem_read(0x10, 4, v));
    EXPECT_EQ(v, 0x10u);
    ASSERT_TRUE(bus.io_read(0x4, 1, v));
    EXPECT_EQ(v, 0x104u);
    // The BAR moves while decoding stays enabled, so the bus has to update its map on this write.
    // A stale entry would still answer at 0x10.
    f.cfg_write(pcicfg::kBar0, 4, 0x40000000);  // the map follows the BAR
    EXPECT_FALSE(bus.mem_read(0x10, 4, v));
    ASSERT_TRUE(bus.mem_read(0x40000010, 4, v));
    EXPECT_EQ(v, 0x10u);
}

TEST(PciBus, TargetAbortReachesTheMaster) {
    struct Picky : PciFunction {
        Picky() : PciFunction(ids(3)) { define_bar(0, Kind::Mem32, 0x100); }
        uint32_t bar_read(unsigned, uint32_t off, unsigned) override {
            // The upper half of the 256-byte BAR refuses accesses. The bus then reports
            // TargetAbort and all ones, and the 0x1234 below does not reach the master.
            if (off >= 0x80) target_abort();
            return 0x1234;
        }
        void bar_write(unsigned, uint32_t off, unsigned, uint32_t) override {
            if (off >= 0x80) target_abort();
        }
    } f;
    PciBus bus;
    ASSERT_TRUE(bus.add(5, 0, &f));
    f.cfg_write(pcicfg::kBar0, 4, 0x40000000);
    f.cfg_write(pcicfg::kCommand, 2, pcicfg::kCmdMemory);
    uint32_t v = 0;
    EXPECT_EQ(bus.mem_access(0x40000000, 4, v, false), PciResult::Ok);
    EXPECT_EQ(v, 0x1234u);
    EXPECT_EQ(f.status() & pcicfg::kStatusSignaledTargetAbort, 0u);
    EXPECT_EQ(bus.mem_access(0x40000080, 4, v, false), PciResult::TargetAbort);
    EXPECT_EQ(v, 0xffffffffu);
    EXPECT_NE(f.status() & pcicfg::kStatusSignaledTargetAbort, 0u);
    f.cfg_write(pcicfg::kStatus, 2, pcicfg::kStatusSignaledTargetAbort);
    EXPECT_EQ(f.status() & pcicfg::kStatusSignaledTargetAbort, 0u) << "write one to clear";
    v = 0;
    // The final true makes this a write, which takes the abort through bar_write. The last access
    // hits no BAR at all and must be told apart as a MasterAbort.
    EXPECT_EQ(bus.mem_access(0x40000084, 4, v, true), PciResult::TargetAbort);
    EXPECT_EQ(bus.mem_access(0x50000000, 4, v, false), PciResult::MasterAbort);
}

// Overlapping BARs (a guest's mistake): the lower slot keeps the overlap,
// the rest of the higher one still decodes.
TEST(PciBus, OverlapGoesToTheLowerSlot) {
    struct Tag : PciFunction {
        explicit Tag(uint16_t id) : PciFunction(ids(id)) { define_bar(0, Kind::Mem32, 0x1000); }
        uint32_t bar_read(unsigned, uint32_t, unsigned) override { return device_id(); }
    } lo(0x11), hi(0x22);
    PciBus bus;
    // The higher slot is added first and also programmed first, so if lo wins, it wins by slot
    // number and not by order of arrival.
    ASSERT_TRUE(bus.add(9, 0, &hi));
    ASSERT_TRUE(bus.add(2, 0, &lo));
    hi.cfg_write(pcicfg::kBar0, 4, 0x40000000);
    lo.cfg_write(pcicfg::kBar0, 4, 0x40000000);
    for (PciFunction* f : {static_cast<PciFunction*>(&lo), static_cast<PciFunction*>(&hi)})
        f->cfg_write(pcicfg::kCommand, 2, pcicfg::kCmdMemory);
    uint32_t v = 0;
    ASSERT_TRUE(bus.mem_read(0x40000800, 4, v));
    EXPECT_EQ(v, 0x11u);
    // The mask turns 0x40000800 into 0x40000000, the address lo already has. Rewriting a BAR must
    // not change who owns the overlap.
    lo.cfg_write(pcicfg::kBar0, 4, 0x40000800 & ~0xfffu);  // still overlapping entirely
    ASSERT_TRUE(bus.mem_read(0x40000800, 4, v));
    EXPECT_EQ(v, 0x11u);
    // With lo no longer decoding, hi has to take over the range it was losing, so its claim must
    // not have been forgotten.
    lo.cfg_write(pcicfg::kCommand, 2, 0);
    ASSERT_TRUE(bus.mem_read(0x40000800, 4, v));
    EXPECT_EQ(v, 0x22u);
}

TEST(PciFunction, ResetRestoresThePowerOnHeader) {
    PciBus bus;
    PciFunction f(ids(6, 1));
    f.define_bar(0, Kind::Mem32, 0x1000);
    ASSERT_TRUE(bus.add(1, 0, &f));
    f.cfg_write(pcicfg::kBar0, 4, 0x40000000);
    f.cfg_write(pcicfg::kCommand, 2, pcicfg::kCmdMemory);
    f.cfg_write(pcicfg::kIntLine, 1, 3);
    f.set_intx(true);
    // Each kind of state was set beforehand: address, decode enable, interrupt line and a live
    // request. The reset must also release the bus line that the request was driving, not just
    // clear the function's own flag.
    bus.reset();
    EXPECT_EQ(f.bar_base(0), 0u);
    EXPECT_EQ(f.command(), 0u);
    EXPECT_EQ(f.int_line(), 0u);
    EXPECT_FALSE(f.intx());
    EXPECT_FALSE(bus.line_level(PciBus::int_line_for(1, 1)));
    uint32_t v;
    EXPECT_FALSE(bus.mem_read(0x40000000, 4, v));
}

}  // namespace
}  // namespace emu

namespace emu {
namespace {

// The decode maps against the plain rule they replace: the first function
// in slot order whose enabled BAR (or bridge window) holds the address.
TEST(PciBusSmoke, DecodeMapsAgreeWithASlotScanUnderRandomProgramming) {
    struct Tag : PciFunction {
        explicit Tag(uint16_t id) : PciFunction(ids(id)) {
            define_bar(0, Kind::Mem32, 0x1000 << (id % 4));
            define_bar(1, Kind::Io, 0x10 << (id % 3));
            define_bar(2, Kind::Mem32Prefetch, 0x100000);
        }
        // The value names the function and BAR but leaves out the offset, so the scan can read at
        // offset 0 and still compare equal. IDs start at 1, so a value is at least 0x10000 and
        // cannot be mistaken for the 0xdead miss marker.
        uint32_t bar_read(unsigned bar, uint32_t off, unsigned) override { return uint32_t(device_id()) << 16 | bar; }
    };
    PciBus bus;
    PciBridge br(ids(0x99, 0, 1, 0x060400));
    std::vector<std::unique_ptr<Tag>> fns;
    // Slots 1 and 4 come before the bridge in slot 6 and slot 9 after it, so overlaps with the
    // bridge window are decided both ways.
    for (unsigned d : {1u, 4u, 9u}) {
        fns.push_back(std::make_unique<Tag>(static_cast<uint16_t>(d)));
        ASSERT_TRUE(bus.add(d, 0, fns.back().get()));
    }
    ASSERT_TRUE(bus.add(6, 0, &br));
    for (unsigned d : {0u, 3u}) {
        fns.push_back(std::make_unique<Tag>(static_cast<uint16_t>(0x40 + d)));
        ASSERT_TRUE(br.secondary().add(d, 0, fns.back().get()));
    }
    bus.firmware_configure();

    // Reference: what the bus decodes, by scanning slots.
    std::function<uint32_t(PciBus&, bool, uint32_t)> scan = [&](PciBus& b, bool io, uint32_t a) -> uint32_t {
        for (unsigned d = 0; d < PciBus::kDevices; ++d) {
            PciFunction* f = b.function(d, 0);
            if (!f) continue;
            unsigned bar;
            if (io ? f->decodes_io(a, bar) : f->decodes_mem(a, bar)) return f->bar_read(bar, 0, 4);
            if (PciBridge* p = f->as_bridge())
                if ((f->command() & (io ? pcicfg::kCmdIo : pcicfg::kCmdMemory)) &&
                    (io ? p->forwards_io(a) : p->forwards_mem(a)))
                    return scan(p->secondary(), io, a);
        }
        return 0xdead;
    };
    // The seed is fixed, so a failing round comes up again when the same build is rerun.
    std::mt19937 rng(0x9c1);
    std::vector<PciFunction*> all;
    for (auto& f : fns) all.push_back(f.get());
    all.push_back(&br);
    for (int round = 0; round < 300; ++round) {
        PciFunction* f = all[rng() % all.size()];
        switch (rng() % 4) {
        // Bits 0 and 1 switch I/O and memory decoding independently, so functions drop out of the
        // maps and come back.
        case 0: f->cfg_write(pcicfg::kCommand, 2, rng() & 3); break;
        // Bases stay within 4 MiB, so the 1 MiB BARs collide often. The index is random too, so an
        // I/O BAR can receive a memory-style address and the reverse.
        case 1: f->cfg_write(pcicfg::kBar0 + 4 * (rng() % 3), 4, 0x40000000 + (rng() & 0x003ff000)); break;
        case 2: f->cfg_write(pcicfg::kBar0 + 4 * (rng() % 3), 4, 0x1000 + (rng() & 0x3ff0)); break;
        default:
            // Moves only the bridge's memory window; its base may end up above its limit, which
            // closes it. For other functions the round changes nothing, but the probes still run.
            if (f == &br) br.cfg_write(pcicfg::kMemBase, 4, rng() & 0x4ff04ff0);
            break;
        }
        // Probe BAR bases and a spread of addresses.
        std::vector<std::pair<bool, uint32_t>> probes;
        for (PciFunction* g : all)
            for (unsigned n = 0; n < 3; ++n)
                if (g->bar_kind(n) != Kind::None) {
                    const bool io = g->bar_kind(n) == Kind::Io;
                    probes.push_back({io, g->bar_base(n)});
                    // The last byte and the one just past it are where an off-by-one in the maps
                    // would show.
                    probes.push_back({io, g->bar_base(n) + g->bar_size(n) - 1});
                    probes.push_back({io, g->bar_base(n) + g->bar_size(n)});
                }
        for (int i = 0; i < 20; ++i) probes.push_back({false, 0x40000000 + (rng() & 0x3fffffff)});
        for (auto [io, a] : probes) {
            // Ports are 16 bits wide, but a random base, or the address just past a BAR, can
            // exceed that. Trimming first gives the bus and the scan the same port.
            if (io) a &= 0xffff;
            uint32_t v = 0xdead;
            const bool hit = io ? bus.io_read(static_cast<uint16_t>(a), 4, v) : bus.mem_read(a, 4, v);
            ASSERT_EQ(hit ? v : 0xdead, scan(bus, io, a)) << "round " << round << (io ? " io " : " mem ") << std::hex << a;
        }
    }
}

}  // namespace
}  // namespace emu
