// The HID report descriptor parser on hand-made descriptors.

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "dev/usb/hid.h"
#include "sys/cons.h"
#include "tests/host/host_kernel.h"

namespace {

using bytes = std::vector<uint8_t>;

// Short items (HID 1.11 section 6.2.2.2): type 0 main, 1 global, 2 local.
bytes item(int type, int tag, uint32_t data, int size) {
    // The two low bits of the prefix code the data length, with 3 standing for four bytes. g(9,
    // 300, 2) gives 0x96 (tag 9, type 1, length 2), then 0x2c 0x01, low byte first.
    bytes b = {static_cast<uint8_t>((tag << 4) | (type << 2) | (size == 4 ? 3 : size))};
    for (int i = 0; i < size; i++) b.push_back(static_cast<uint8_t>(data >> (8 * i)));
    return b;
}
// The value is cut to `size` bytes without notice, so anything above 255 needs an explicit size,
// as the count of 300 further down does.
bytes g(int tag, uint32_t v, int size = 1) { return item(1, tag, v, size); }
bytes l(int tag, uint32_t v, int size = 1) { return item(2, tag, v, size); }
// Main items carry one data byte here, so only flags in the low eight bits can be given.
bytes m(int tag, uint32_t v) { return item(0, tag, v, 1); }
bytes page(uint32_t p) { return g(0, p); }
bytes usage(uint32_t u) { return l(0, u); }
bytes umin(uint32_t u) { return l(1, u); }
bytes umax(uint32_t u) { return l(2, u); }
bytes size(uint32_t s) { return g(7, s); }
bytes count(uint32_t c) { return g(9, c); }
bytes repid(uint32_t id) { return g(8, id); }
bytes input(uint32_t f) { return m(8, f); }
bytes output(uint32_t f) { return m(9, f); }
bytes feature(uint32_t f) { return m(11, f); }
bytes coll(uint32_t t) { return m(10, t); }
// These three are bare prefixes with no data bytes: tag 12 of type 0, then tags 10 and 11 of type
// 1.
bytes endcoll() { return {0xc0}; }
bytes push() { return {0xa4}; }
bytes pop() { return {0xb4}; }

// Builds a new vector and leaves its parts alone, so a descriptor can be grown in a loop by naming
// itself as the first part.
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The parts of a hid_item the tests compare, copied out because walk() hands the same hid_item to
// the parser on each call.
struct field {
    uint32_t usage;
    uint32_t pos, size, count;
    int id;
    enum hid_kind kind;
};

// Runs a whole parse for one kind and collects what the parser returns, in descriptor order. A
// negative len stands for the full size of d.
std::vector<field> walk(const bytes& d, enum hid_kind k, int len = -1) {
    std::vector<field> v;
    struct hid_data* s = hid_start_parse(d.data(), len < 0 ? static_cast<int>(d.size()) : len, k);
    struct hid_item h;
    // The bound turns a parser that never reports the end into a failed size check instead of a
    // hang. It is far above the 300 fields of the longest descriptor here.
    for (int guard = 0; guard < 10000 && hid_get_item(s, &h); guard++)
        v.push_back({static_cast<uint32_t>(h.usage), h.loc.pos, h.loc.size, h.loc.count, h.report_ID, h.kind});
    hid_end_parse(s);
    return v;
}

// Puts a capturing console in place for each test, so that the parser's messages can be compared
// as text. The capture is emptied in SetUp, since text left by an earlier test would otherwise
// show up in this one's comparison.
class hid_parser : public ::testing::Test {
protected:
    void SetUp() override {
        saved = cn_tab;
        cn_tab = &host::capture_cons;
        (void)host::console_take();
    }
    // The console pointer is global, so it has to go back for tests outside this fixture.
    void TearDown() override { cn_tab = saved; }
    struct consdev* saved = nullptr;
};

TEST_F(hid_parser, VariableItemTakesItsUsagesInOrderAndRepeatsTheLast) {
    const uint32_t A = 0x30, B = 0x31;
    const bytes d = cat({page(1), usage(A), usage(B), size(8), count(3), input(HIO_VARIABLE)});
    const std::vector<field> f = walk(d, hid_input);
    ASSERT_EQ(f.size(), 3u);
    // Three elements share two usages, so the third gets B again. A variable item is handed out
    // one element at a time: the fields lie at bits 0, 8 and 16, each with a count of 1 although
    // the item said 3.
    const uint32_t want[] = {HID_USAGE2(1, A), HID_USAGE2(1, B), HID_USAGE2(1, B)};
    for (unsigned i = 0; i < 3; i++) {
        EXPECT_EQ(f[i].usage, want[i]) << i;
        EXPECT_EQ(f[i].pos, 8 * i) << i;
        EXPECT_EQ(f[i].size, 8u);
        EXPECT_EQ(f[i].count, 1u);
    }
}

TEST_F(hid_parser, UsageRangeOnTheKeyboardPageGivesOneBitFields) {
    // The usual keyboard layout: eight modifier bits, then six key codes of 8 bits. The second
    // input has no HIO_VARIABLE flag, which makes it an array and gives one field instead of six.
    const bytes d = cat({page(7), umin(0xe0), umax(0xe7), size(1), count(8), input(HIO_VARIABLE),
                         size(8), count(6), umin(0), umax(0xff), input(0)});
    const std::vector<field> f = walk(d, hid_input);
    ASSERT_EQ(f.size(), 9u);
    for (unsigned i = 0; i < 8; i++) {
        EXPECT_EQ(f[i].usage, HID_USAGE2(7, 0xe0 + i)) << i;
        EXPECT_EQ(f[i].pos, i);
        EXPECT_EQ(f[i].size, 1u);
    }
    // The key array after them: the page as its usage, all six fields at once.
    EXPECT_EQ(f[8].usage, HID_USAGE2(7, 0));
    EXPECT_EQ(f[8].pos, 8u);
    EXPECT_EQ(f[8].count, 6u);
    // 8 modifier bits and 6 * 8 key bits make 56 bits, or 7 bytes. Identifier 0 stands for a
    // descriptor without report identifiers.
    EXPECT_EQ(hid_report_size(d.data(), static_cast<int>(d.size()), hid_input, 0), 7);
}

TEST_F(hid_parser, ReportIdRestartsPositionsAndOtherKindsDoNotMoveThem) {
    // Report 1 has 24 input bits and 16 output bits, report 2 has 4 input bits and 16 feature
    // bits. The output item sits between two inputs of report 1 so that a position shared between
    // kinds would show.
    const bytes d = cat({page(1), repid(1), usage(0x30), usage(0x31), size(8), count(2), input(HIO_VARIABLE),
                         usage(0x40), size(16), count(1), output(HIO_VARIABLE),
                         usage(0x38), size(8), count(1), input(HIO_VARIABLE | HIO_RELATIVE),
                         repid(2), usage(0x32), size(4), count(1), input(HIO_VARIABLE),
                         usage(0x33), size(8), count(2), feature(HIO_VARIABLE)});
    const std::vector<field> f = walk(d, hid_input);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[2].usage, HID_USAGE2(1, 0x38));
    EXPECT_EQ(f[2].pos, 16u) << "the output item does not move the input position";
    EXPECT_EQ(f[3].id, 2);
    EXPECT_EQ(f[3].pos, 0u);
    const int n = static_cast<int>(d.size());
    // Sizes are in whole bytes, rounded up: the 4 input bits of report 2 count as 1. The
    // identifier byte is left out, so the 24 bits of report 1 give 3. A kind or identifier that
    // the descriptor lacks gives 0.
    struct { enum hid_kind k; uint8_t id; int want; } sizes[] = {
        {hid_input, 1, 3}, {hid_input, 2, 1}, {hid_output, 1, 2}, {hid_output, 2, 0}, {hid_input, 3, 0},
        {hid_feature, 1, 0}, {hid_feature, 2, 2},
    };
    for (const auto& c : sizes)
        EXPECT_EQ(hid_report_size(d.data(), n, c.k, c.id), c.want) << "kind " << c.k << " id " << int(c.id);
}

TEST_F(hid_parser, LocateSkipsConstantsAndMatchesIdAndKind) {
    // The same usage appears three times: as padding at bit 0 of report 1, as data at bit 8, and
    // as 16 bits in report 2. Size and count are global items and carry over to the inputs that do
    // not repeat them.
    const bytes d = cat({page(1), repid(1), usage(0x30), size(8), count(1), input(HIO_CONST | HIO_VARIABLE),
                         usage(0x30), input(HIO_VARIABLE), repid(2), usage(0x30), size(16), input(HIO_VARIABLE)});
    const int n = static_cast<int>(d.size());
    struct hid_location loc;
    uint32_t flags = 0;
    ASSERT_EQ(hid_locate(d.data(), n, HID_USAGE2(1, 0x30), 1, hid_input, &loc, &flags), 1);
    // Bit 8, not 0: the constant field is passed over but still takes up its room in the report.
    EXPECT_EQ(loc.pos, 8u);
    EXPECT_EQ(flags, uint32_t(HIO_VARIABLE));
    ASSERT_EQ(hid_locate(d.data(), n, HID_USAGE2(1, 0x30), 2, hid_input, &loc, nullptr), 1);
    EXPECT_EQ(loc.size, 16u);
    EXPECT_EQ(loc.pos, 0u);
    // A value no field here has, so that the check below proves the failed lookup cleared the
    // location and did not just leave it as it was.
    loc.size = 99;
    EXPECT_EQ(hid_locate(d.data(), n, HID_USAGE2(1, 0x31), 1, hid_input, &loc, nullptr), 0);
    EXPECT_EQ(loc.size, 0u);
    EXPECT_EQ(hid_locate(d.data(), n, HID_USAGE2(1, 0x30), 1, hid_output, &loc, nullptr), 0);
}

TEST_F(hid_parser, CollectionMembershipIsByApplicationUsage) {
    // Two application collections, each with its own report. The second repeats neither page, size
    // nor count, because globals outlive the end of a collection.
    const bytes d = cat({page(1), usage(2), coll(1), repid(1), usage(0x30), size(8), count(1),
                         input(HIO_VARIABLE), endcoll(), usage(6), coll(1), repid(2), usage(0x31),
                         input(HIO_VARIABLE), endcoll()});
    const int n = static_cast<int>(d.size());
    // The last two cases pair each report with the other's collection, so a match on the usage
    // alone or on the identifier alone would fail.
    struct { uint8_t id; uint32_t usage; int want; } cases[] = {
        {1, HID_USAGE2(1, 2), 1}, {2, HID_USAGE2(1, 6), 1}, {1, HID_USAGE2(1, 6), 0}, {2, HID_USAGE2(1, 2), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hid_is_collection(d.data(), n, c.id, c.usage), c.want) << int(c.id) << " " << c.usage;
}

TEST_F(hid_parser, FieldValues) {
    // Bits count from the lowest bit of the first byte. The 8 bits at 12 take the high half of
    // 0x81 as their low digit and the low half of 0x34 as their high digit, giving 0x48.
    const uint8_t buf[] = {0xff, 0x81, 0x34, 0x12, 0x80, 0x00, 0x00, 0x80};
    // The signed reading extends the field's own top bit, so a single set bit is -1. The 31 bits
    // at 33 are 0x80000080 shifted right by one, 0x40000040; their top bit is set, which makes the
    // signed value 0x40000040 - 0x80000000 = -0x3fffffc0. A field of size 0 reads 0.
    struct { uint32_t pos, size; int32_t sdata; uint32_t udata; } cases[] = {
        {0, 8, -1, 0xff},        {0, 1, -1, 1},           {8, 8, -127, 0x81},   {16, 16, 0x1234, 0x1234},
        {12, 8, 0x48, 0x48},     {0, 0, 0, 0},            {9, 3, 0, 0},         {32, 32, int32_t(0x80000080), 0x80000080},
        {33, 31, -0x3fffffc0, 0x40000040},
    };
    for (const auto& c : cases) {
        // The members go in the order size, count, position, not the order of the case table.
        struct hid_location loc = {c.size, 1, c.pos};
        EXPECT_EQ(hid_get_data(buf, &loc), c.sdata) << c.pos << "/" << c.size;
        EXPECT_EQ(hid_get_udata(buf, &loc), c.udata) << c.pos << "/" << c.size;
    }
}

TEST_F(hid_parser, FieldsPastTheReportLengthReadZero) {
    const uint8_t buf[] = {0x11, 0x22, 0x33, 0x44};
    // 16 bits at bit 8, so the field lies in bytes 1 and 2.
    struct hid_location loc = {16, 1, 8};
    EXPECT_EQ(hid_get_udata_len(buf, 4, &loc), 0x3322u);
    // With two bytes received, byte 1 still counts and byte 2 reads as zero: a field cut by the
    // end keeps its low part and is not dropped whole.
    EXPECT_EQ(hid_get_udata_len(buf, 2, &loc), 0x22u);
    EXPECT_EQ(hid_get_udata_len(buf, 1, &loc), 0u);
    EXPECT_EQ(hid_get_data_len(buf, 0, &loc), 0);
}

TEST_F(hid_parser, LogicalMinimumInOneByteIsUnsigned) {
    const bytes d = cat({page(1), g(1, 0xff), g(2, 0x7f), usage(0x30), size(8), count(1), input(HIO_VARIABLE)});
    // Parsed by hand because walk() does not keep the logical range.
    struct hid_data* s = hid_start_parse(d.data(), static_cast<int>(d.size()), hid_input);
    struct hid_item h;
    ASSERT_EQ(hid_get_item(s, &h), 1);
    // 0xff is not extended to -1, so the minimum here ends up above the maximum of 127.
    EXPECT_EQ(h.logical_minimum, 255);
    EXPECT_EQ(h.logical_maximum, 127);
    hid_end_parse(s);
}

TEST_F(hid_parser, PushAndPopRestoreGlobalsButKeepThePosition) {
    // Push saves page 1, size 8 and count 1. The one-bit field in between uses page 9, and Pop
    // brings the saved values back.
    const bytes d = cat({page(1), size(8), count(1), push(), page(9), size(1), usage(1), input(HIO_VARIABLE),
                         pop(), usage(0x30), input(HIO_VARIABLE)});
    const std::vector<field> f = walk(d, hid_input);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].usage, HID_USAGE2(9, 1));
    EXPECT_EQ(f[0].size, 1u);
    EXPECT_EQ(f[1].usage, HID_USAGE2(1, 0x30));
    EXPECT_EQ(f[1].size, 8u);
    // The position is not part of what Pop restores. Going back to 0 would lay this field over the
    // button bit, so it starts at bit 1, off a byte boundary.
    EXPECT_EQ(f[1].pos, 1u);
}

TEST_F(hid_parser, ItemsAndDataOfOtherLengthsAreSkippedWithAMessage) {
    // A long item of 3 data bytes, then an ordinary field.
    const bytes d = cat({bytes{0xfe, 3, 0, 0x10, 1, 2, 3}, page(1), usage(0x30), size(8), count(1),
                         input(HIO_VARIABLE)});
    const std::vector<field> f = walk(d, hid_input);
    ASSERT_EQ(f.size(), 1u);
    // Page and usage come right after the long item, so skipping it by a wrong number of bytes
    // would spoil this usage.
    EXPECT_EQ(f[0].usage, HID_USAGE2(1, 0x30));
    // An exact comparison: one message for the long item and none for the ordinary ones.
    EXPECT_EQ(host::console_take(), "BAD LENGTH 3\n");
}

// Malformed descriptors from a device: nothing outside the descriptor, the
// Push stack or the usage list is read (the address sanitizer watches).
TEST_F(hid_parser, MalformedDescriptorsStayInBounds) {
    // An item whose data runs past the end, for each data size, and a long
    // item whose header or data does.
    const bytes whole = cat({page(1), usage(0x30), size(8), count(1), g(2, 0x12345678, 4), input(HIO_VARIABLE)});
    // The descriptor is 15 bytes long. Even at 14 the input item lacks its data byte, so only the
    // uncut one gives a field; cut 0 tries an empty descriptor.
    for (size_t cut = 0; cut <= whole.size(); cut++) {
        // Copied to a buffer of exactly `cut` bytes, so any read past it is caught.
        std::vector<uint8_t> b(whole.begin(), whole.begin() + static_cast<long>(cut));
        const std::vector<field> f = walk(b, hid_input);
        EXPECT_EQ(f.size(), cut == whole.size() ? 1u : 0u) << cut;
        // Called only for the reads it makes, so the result is not checked.
        hid_report_size(b.data(), static_cast<int>(b.size()), hid_input, 0);
    }
    for (const bytes& b : {bytes{0xfe}, bytes{0xfe, 0x10}, bytes{0xfe, 0x10, 0x00}, bytes{0xfe, 0x10, 0x00, 0x01, 2}, bytes{0xfe, 0x02, 0x00, 0x01, 2}}) {
        std::vector<uint8_t> copy = b;
        EXPECT_TRUE(walk(copy, hid_input).empty());
    }
    // Pop without Push keeps the current state.
    const bytes popped = cat({page(1), size(8), count(1), pop(), pop(), usage(0x30), input(HIO_VARIABLE)});
    // Both pops find the stack empty. Had either cleared the globals, the page in the usage or the
    // size of 8 would be gone.
    std::vector<field> f = walk(popped, hid_input);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].usage, HID_USAGE2(1, 0x30));
    EXPECT_EQ(f[0].size, 8u);
    // A variable item without any usage (a Push first, so that what lies
    // before the usage list is not all zero).
    const bytes nousage = cat({page(1), size(8), count(3), push(), input(HIO_VARIABLE)});
    f = walk(nousage, hid_input);
    ASSERT_EQ(f.size(), 3u);
    // Plain 0, without page 1 in the upper half, unlike the array field in the keyboard test,
    // which keeps its page.
    for (const field& x : f) EXPECT_EQ(x.usage, 0u);
    // More usages than the list holds, one by one and by a range as wide as it gets.
    bytes many = page(1);
    // The mask keeps each usage in a one-byte item; the values start over from 0 at the 257th.
    for (int i = 0; i < 300; i++) many = cat({many, usage(static_cast<uint32_t>(i & 0xff))});
    many = cat({many, size(1), g(9, 300, 2), input(HIO_VARIABLE)});
    f = walk(many, hid_input);
    ASSERT_EQ(f.size(), 300u);
    // 255 occurs only as the 256th usage, so the list keeps the first 256 and drops the other 44.
    // The elements past them repeat the last one kept; had the list taken the final usage, this
    // would be 43.
    EXPECT_EQ(f[299].usage, HID_USAGE2(1, 255));
    // The range spans 2^32 usages, a number that wraps to 0 in 32 bits, while the item needs just
    // the first two.
    const bytes range = cat({l(1, 0, 4), l(2, 0xffffffff, 4), size(1), count(2), input(HIO_VARIABLE)});
    f = walk(range, hid_input);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].usage, 0u);
    EXPECT_EQ(f[1].usage, 1u);
    // Many pushes without pops are freed at the end.
    bytes pushes;
    for (int i = 0; i < 50; i++) pushes = cat({pushes, push()});
    EXPECT_TRUE(walk(pushes, hid_input).empty());
}

}  // namespace

// Declared outside the unnamed namespace, which is closed and reopened around them: inside it the
// names would have internal linkage and would not refer to the driver's tables.
extern const uint8_t uhid_graphire3_4x5_report_descr[];
extern const int uhid_graphire3_4x5_report_descr_size;
extern const uint8_t uhid_xinput_report_descr[];
extern const int uhid_xinput_report_descr_size;
extern const uint8_t uhid_x1input_report_descr[];
extern const int uhid_x1input_report_descr_size;

namespace {

// The built-in descriptors define the reports their devices send.
TEST_F(hid_parser, ReplacementDescriptorsGiveTheirDevicesReportSizes) {
    // Sizes are in bytes without the identifier byte. Identifier 0 marks a descriptor whose
    // reports carry none.
    struct { const uint8_t* d; int n; enum hid_kind k; uint8_t id; int want; } cases[] = {
        {uhid_graphire3_4x5_report_descr, uhid_graphire3_4x5_report_descr_size, hid_input, 1, 4},
        {uhid_graphire3_4x5_report_descr, uhid_graphire3_4x5_report_descr_size, hid_input, 2, 7},
        {uhid_graphire3_4x5_report_descr, uhid_graphire3_4x5_report_descr_size, hid_feature, 2, 2},
        {uhid_graphire3_4x5_report_descr, uhid_graphire3_4x5_report_descr_size, hid_feature, 3, 2},
        {uhid_xinput_report_descr, uhid_xinput_report_descr_size, hid_input, 0, 20},
        {uhid_xinput_report_descr, uhid_xinput_report_descr_size, hid_output, 0, 6},
        {uhid_x1input_report_descr, uhid_x1input_report_descr_size, hid_input, 0x20, 17},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hid_report_size(c.d, c.n, c.k, c.id), c.want) << c.n << " kind " << c.k << " id " << int(c.id);
    // The tablet's pen: X up to 10206 at bits 8-23 of report 2.
    struct hid_location loc;
    ASSERT_EQ(hid_locate(uhid_graphire3_4x5_report_descr, uhid_graphire3_4x5_report_descr_size, HID_USAGE2(1, 0x30),
                         2, hid_input, &loc, nullptr),
              1);
    // Counted from after the identifier byte; in a buffer that still holds it, X starts at byte 2.
    EXPECT_EQ(loc.pos, 8u);
    EXPECT_EQ(loc.size, 16u);
    // Every item of each is whole: nothing is reported as malformed.
    (void)host::console_take();
    // Each table is walked once for every case that names it, so the capture is read only after
    // the last walk.
    for (const auto& c : cases) walk(bytes(c.d, c.d + c.n), c.k);
    EXPECT_EQ(host::console_take(), "");
}

}  // namespace

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

// Not a check of its own: tests/input/usb_capture.py runs it on each report
// descriptor of a bus capture (HID_ITEMS_DESC=FILE) and holds the fields
// the parser gives to the ones it reads off the capture.  One line a data
// item: "hid-item KIND ID POS SIZE COUNT USAGE FLAGS".
TEST(hid_items, DISABLED_PrintTheFieldsOfADescriptorFile) {
    const char* path = std::getenv("HID_ITEMS_DESC");
    // ASSERT ends the test here, before a null path could reach the stream. The DISABLED_ prefix
    // keeps ordinary runs from getting this far without the variable.
    ASSERT_NE(path, nullptr) << "HID_ITEMS_DESC names no descriptor file";
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    // istreambuf_iterator takes the raw bytes; an istream_iterator would skip those that look like
    // white space.
    const bytes d{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A parse is started for one kind, so the file is gone through three times and the lines come
    // out grouped by kind, not in descriptor order.
    for (enum hid_kind k : {hid_input, hid_output, hid_feature}) {
        struct hid_data* s = hid_start_parse(d.data(), static_cast<int>(d.size()), k);
        struct hid_item h;
        // The parser can return items of another kind than the one asked for; the test on h.kind
        // keeps them out of the output.
        for (int guard = 0; guard < 10000 && hid_get_item(s, &h); guard++)
            if (h.kind == k)
                std::printf("hid-item %d %d %u %u %u 0x%08x 0x%03x\n", k, h.report_ID, h.loc.pos, h.loc.size,
                            h.loc.count, static_cast<unsigned>(h.usage), h.flags);
        hid_end_parse(s);
    }
}

}  // namespace
