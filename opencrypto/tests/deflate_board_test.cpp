// The compression transform on the board: zlib as the kernel builds it
// (freestanding, ARMv4), over the kernel's own allocator.  The raw Deflate
// fixture is python3's zlib output for the same release and settings, so
// the kernel's compression must match it byte for byte.

#include "crypto/tests/hexutil.h"
#include "lib/libkern/libkern.h"
#include "opencrypto/deflate.h"
#include "sys/ktest.h"
#include "sys/malloc.h"

namespace {

constexpr char kLine[] = "the kernel compresses this line, and this line again; ";
constexpr char kPacked[] =
    "2bc94855c84e2dca4bcd5148cecf2d284a2d2e4e2d5628c9c82c56c8c9cc4bd55148cc4b41701512d31333f3ac8102a3ba06461700";
constexpr uint32_t kCrc = 0x7800d079;

uint8_t g_plain[8 * (sizeof kLine - 1)];

void fill_plain() {
    for (unsigned i = 0; i < 8; ++i) libkern::memcpy(g_plain + i * (sizeof kLine - 1), kLine, sizeof kLine - 1);
}

}  // namespace

KTEST(deflate, raw_matches_the_reference_and_comes_back) {
    fill_plain();
    static uint8_t packed[64];
    const size_t packed_len = unhex(kPacked, packed, sizeof packed);
    uint8_t* out = nullptr;
    const uint32_t n = deflate_global(g_plain, sizeof g_plain, 0, &out, 0);
    KT_ASSERT_EQ(n, packed_len);
    KT_EXPECT_MEMEQ(out, packed, packed_len);
    kern_free(out);

    out = nullptr;
    KT_ASSERT_EQ(deflate_global(packed, packed_len, 1, &out, 0), sizeof g_plain);
    KT_EXPECT_MEMEQ(out, g_plain, sizeof g_plain);
    kern_free(out);
}

KTEST(deflate, gzip_member_round_trip) {
    fill_plain();
    uint8_t* gz = nullptr;
    const uint32_t n = gzip_global(g_plain, sizeof g_plain, 0, &gz, 0);
    KT_ASSERT_NE(n, 0u);
    KT_EXPECT_MEMEQ(gz, gzip_header, sizeof gzip_header);
    const uint8_t* t = gz + n - 8;
    KT_EXPECT_EQ(uint32_t{t[0]} | uint32_t{t[1]} << 8 | uint32_t{t[2]} << 16 | uint32_t{t[3]} << 24, kCrc);
    KT_EXPECT_EQ(uint32_t{t[4]} | uint32_t{t[5]} << 8, sizeof g_plain);
    uint8_t* back = nullptr;
    KT_EXPECT_EQ(gzip_global(gz, n, 1, &back, 0), sizeof g_plain);
    KT_EXPECT_MEMEQ(back, g_plain, sizeof g_plain);
    kern_free(back);
    // One bit of the stored CRC changed: refused.
    gz[n - 8] ^= 1;
    back = gz;
    KT_EXPECT_EQ(gzip_global(gz, n, 1, &back, 0), 0u);
    KT_EXPECT_EQ(back, nullptr);
    kern_free(gz);
}
