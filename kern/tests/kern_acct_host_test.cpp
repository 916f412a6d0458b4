// Accounting on the host: comp_t encoding over a table of times, and the
// 64-byte record's bytes as a reader of the file sees them.

#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

#include "sys/acct.h"

namespace {

struct comp_case {
    uint64_t sec, usec;
    comp_t want;
    const char* what;
};

// Units are 1/64 s: usec / 15625 of a second's part counts.
const comp_case kCases[] = {
    {0, 0, 0, "zero"},
    {0, 15624, 0, "just under one unit"},
    {0, 15625, 1, "one unit"},
    {0, 999999, 63, "a second less one microsecond"},
    {1, 0, 64, "one second"},
    {2, 500000, 160, "two and a half seconds"},
    {127, 984375, 8191, "8191 units kept as they are"},
    {128, 0, 0x2400, "8192 units: exponent 1, mantissa 1024"},
    {200, 0, 0x2640, "200 s: exponent 1, mantissa 1600"},
    {200, 62500, 0x2641, "12804 units: the shift's top discarded bit rounds up"},
    {200, 46875, 0x2640, "12803 units: below half, no rounding"},
    {1023, 984375, 0x4400, "65535 units round to 8192, carried: exponent 2, mantissa 1024"},
    {1023, 937500, 0x4400, "65532 units: the single shift's rounding carries"},
    {1023, 921875, 0x3fff, "65531 units: 8191 with exponent 1"},
    // 70428 = (8803 << 3) | 4 and 8803 = (1100 << 3) | 3: rounding the
    // first shift too would carry into the second and give 1101.
    {1100, 28 * 15625, 0x444c, "70428 units: only the last shift rounds"},
    // 2^34 units need eight shifts: the exponent does not fit and is cut.
    {uint64_t{1} << 28, 0, 0x0400, "an exponent of 8 is truncated"},
};

TEST(Acct, EncodesCompTime) {
    for (const comp_case& c : kCases)
        EXPECT_EQ(encode_comp_t(c.sec, c.usec), c.want) << c.what << " (" << c.sec << " s " << c.usec << " us)";
}

// A reader of the file takes the record at fixed offsets, little-endian,
// with zero pads.
TEST(Acct, RecordBytes) {
    struct acct_record ar;
    memset(&ar, 0, sizeof ar);
    memcpy(ar.comm, "sixteen-chars-ab", 16);  // fills comm: no NUL
    ar.utime = 0x0102;
    ar.stime = 0x0304;
    ar.etime = 0x0506;
    ar.btime = 0x1112131415161718;
    ar.uid = 0x21222324;
    ar.gid = 0x31323334;
    ar.mem = 0x4142;
    ar.io = 0x5152;
    ar.tty = ACCT_NOTTY;
    ar.flag = 0x61;
    const uint8_t want[64] = {
        's', 'i', 'x', 't', 'e', 'e', 'n', '-', 'c', 'h', 'a', 'r', 's', '-', 'a', 'b',  //
        0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0, 0,                                        //
        0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,                                  //
        0x24, 0x23, 0x22, 0x21, 0x34, 0x33, 0x32, 0x31,                                  //
        0x42, 0x41, 0x52, 0x51, 0, 0, 0, 0,                                              //
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,                                  //
        0x61, 0, 0, 0, 0, 0, 0, 0,
    };
    ASSERT_EQ(sizeof ar, sizeof want);
    uint8_t got[64];
    memcpy(got, &ar, sizeof got);
    for (size_t i = 0; i < sizeof want; i++) EXPECT_EQ(got[i], want[i]) << "byte " << i;
}

}  // namespace
