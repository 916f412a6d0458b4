// The release-2.0 file-system record of sorvik32 programs at the offsets
// the older convention gives it.  (The file-status records are checked
// by their static asserts: the kernel's stat cannot share a unit with
// the host C library's.)

// The sorvik32 records first: the kernel's signal header renames fields.
#include "compat/sorvik32/sorvik32_old.h"
#include "sys/mount.h"
// Kernel records only: the host C library's stat must stay out.
#define S32TEST_NO_USER_PAGE
#include "compat/sorvik32/tests/sorvik32_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using s32test::get32;
using s32test::get64;

struct field {
    size_t at;
    int width;  // 4 or 8
    uint64_t want;
};

void check(const uint8_t* r, const field* f, size_t n) {
    for (size_t i = 0; i < n; i++) {
        SCOPED_TRACE(f[i].at);
        EXPECT_EQ(f[i].width == 8 ? get64(r + f[i].at) : get32(r + f[i].at), f[i].want);
    }
}

// Counts keep their low 32 bits, the type word is 0, words 44..59 are
// zero, names are cut to 16 and 90 bytes.
TEST(old, Statfs20Record) {
    auto* sv = new struct statvfs;
    memset(sv, 0, sizeof *sv);
    sv->f_flag = 0x12345;
    sv->f_bsize = 16384;
    sv->f_frsize = 2048;
    sv->f_iosize = 65536;
    sv->f_blocks = 0x100000005ull;
    sv->f_bfree = 7;
    sv->f_bavail = 6;
    sv->f_files = 0x200000009ull;
    sv->f_ffree = 3;
    sv->f_fsidx[0] = 0xaaaa;
    sv->f_fsidx[1] = 0xbbbb;
    sv->f_owner = 1001;
    sv->f_syncwrites = 77;
    strcpy(sv->f_fstypename, "abcdefghijklmnopqrst");
    memset(sv->f_mntonname, 'm', 200);
    strcpy(sv->f_mntfromname, "/dev/vnd0a");
    uint8_t r[256];
    memset(r, 0xee, sizeof r);
    sorvik32_from_statfs20(sv, reinterpret_cast<struct sorvik32_statfs20*>(r));
    EXPECT_EQ(s32test::get16(r), 0u);
    EXPECT_EQ(s32test::get16(r + 2), 0x2345u);
    const field f[] = {
        {4, 4, 16384}, {8, 4, 65536}, {12, 4, 5}, {16, 4, 7}, {20, 4, 6}, {24, 4, 9}, {28, 4, 3},
        {32, 4, 0xaaaa}, {36, 4, 0xbbbb}, {40, 4, 1001}, {44, 4, 0}, {48, 4, 0}, {52, 4, 0}, {56, 4, 0},
    };
    check(r, f, sizeof f / sizeof f[0]);
    EXPECT_EQ(memcmp(r + 60, "abcdefghijklmnop", 16), 0);
    EXPECT_EQ(r[76], 'm');
    EXPECT_EQ(r[165], 'm');
    EXPECT_STREQ(reinterpret_cast<char*>(r + 166), "/dev/vnd0a");
    EXPECT_EQ(r[255], 0);
    delete sv;
}

}  // namespace
