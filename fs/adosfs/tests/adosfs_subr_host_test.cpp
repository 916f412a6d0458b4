// The Amiga routines every operation leans on: name hashing and folding
// (plain and international), protection to permission bits, block kinds
// with their checksum, and soft-link targets into path form.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "fs/adosfs/adosfs.h"

namespace {

const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

TEST(AdosfsNames, HashOfOneLetterNameLandsInSlot24) {
    // h = 1, then (1 * 13 + 'S') & 0x7FF = 96, 96 mod 72 = 24; lower case folds first.
    EXPECT_EQ(adoshash(u8("S"), 1, 72, 0), 24);
    EXPECT_EQ(adoshash(u8("s"), 1, 72, 0), 24);
}

TEST(AdosfsNames, HashStaysInsideElevenBits) {
    // Without the mask a long name's value would exceed 0x7FF and pick another slot.
    const char* name = "abcdefghijklmnopqrstuvwxyz0123";
    uint32_t h = 30;
    for (const char* p = name; *p; p++) {
        uint8_t c = static_cast<uint8_t>(*p);
        if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 32);
        h = (h * 13 + c) & 0x7FF;
    }
    EXPECT_EQ(adoshash(u8(name), 30, 72, 0), static_cast<int>(h % 72));
    EXPECT_EQ(adoshash(u8(name), 30, 0x7FF + 1 + 72, 0), static_cast<int>(h));
}

struct FoldCase {
    uint8_t a, b;
    int inter;
    int equal;
};

TEST(AdosfsNames, CaseFoldingPlainAndInternational) {
    const FoldCase cases[] = {
        {'a', 'A', 0, 1},    {'z', 'Z', 0, 1},     {'[', '{', 0, 0},  // only letters fold
        {0xE4, 0xC4, 1, 1},  {0xE4, 0xC4, 0, 0},                     // accented letters only internationally
        {0xFE, 0xDE, 1, 1},  {0xF7, 0xD7, 1, 0},                     // the division sign never folds
        {0xFF, 0xDF, 1, 0},
    };
    for (const FoldCase& c : cases) {
        EXPECT_EQ(adoscaseequ(&c.a, &c.b, 1, c.inter), c.equal) << int(c.a) << " " << int(c.b) << " " << c.inter;
        if (c.equal) {
            EXPECT_EQ(adoshash(&c.a, 1, 72, c.inter), adoshash(&c.b, 1, 72, c.inter));
        }
    }
    EXPECT_TRUE(adoscaseequ(u8("Startup-Sequence"), u8("startup-sequence"), 16, 0));
    EXPECT_FALSE(adoscaseequ(u8("startup-sequencf"), u8("startup-sequence"), 16, 0));
}

// Protection words as stored; node loading inverts the owner bits (xor 15).
TEST(AdosfsProtection, OwnerBitsAloneGoToEveryClass) {
    EXPECT_EQ(adunixprot(15u ^ 15u), 0);      // all owner rights forbidden
    EXPECT_EQ(adunixprot(0u ^ 15u), 0777);    // none forbidden
    EXPECT_EQ(adunixprot(0x4u ^ 15u), 0555);  // write forbidden
}

TEST(AdosfsProtection, GroupOrOtherBitsOrRecordedOwnerSplitTheClasses) {
    // Read for the owner only, with an owner recorded.
    EXPECT_EQ(adunixprot(((0x7u) ^ 15u) | ADOS_PROT_RECORDED), 0400);
    // Owner rwx, group r-x, other r--.
    const uint32_t stored = 0x1u | (0x8u | 0x2u) << 8 | 0x8u << 12;
    EXPECT_EQ(adunixprot(stored ^ 15u), 0754);
}

std::vector<uint8_t> header(int32_t sectype, uint32_t bsize = 512) {
    std::vector<uint8_t> b(bsize);
    auto put = [&](uint32_t w, uint32_t v) {
        b[4 * w] = uint8_t(v >> 24), b[4 * w + 1] = uint8_t(v >> 16), b[4 * w + 2] = uint8_t(v >> 8), b[4 * w + 3] = uint8_t(v);
    };
    const uint32_t W = bsize / 4;
    put(0, ADOS_T_SHORT);
    put(W - 1, static_cast<uint32_t>(sectype));
    put(5, 0u - adoscksum(b.data(), W));
    return b;
}

TEST(AdosfsBlocks, KindsFromSecondaryTypes) {
    const struct {
        int32_t sectype;
        int kind;
    } cases[] = {{1, AROOT}, {2, ADIR}, {-3, AFILE}, {4, ALDIR}, {-4, ALFILE}, {3, ASLINK}, {5, -1}, {-2, -1}, {0, -1}};
    for (const auto& c : cases) {
        auto b = header(c.sectype);
        EXPECT_EQ(adoscksum(b.data(), 128), 0u);
        EXPECT_EQ(adosfs_getblktype(b.data(), 128), c.kind) << c.sectype;
    }
    auto big = header(-3, 2048);
    EXPECT_EQ(adosfs_getblktype(big.data(), 512), AFILE);
}

TEST(AdosfsBlocks, BadChecksumOrPrimaryTypeRefused) {
    auto b = header(2);
    b[100] ^= 1;
    EXPECT_EQ(adosfs_getblktype(b.data(), 128), -1);
    auto d = header(2);
    d[3] = ADOS_T_DATA;  // a data block's type, checksum mended
    d[23] = static_cast<uint8_t>(d[23] - (ADOS_T_DATA - ADOS_T_SHORT));
    EXPECT_EQ(adoscksum(d.data(), 128), 0u);
    EXPECT_EQ(adosfs_getblktype(d.data(), 128), -1);
}

TEST(AdosfsLinks, TargetsIntoPathForm) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Work:c/dir", "/Work/c/dir"}, {":c/dir", "/c/dir"}, {"c/dir", "c/dir"},
        {"Work:", "/Work/"},           {"a:b:c", "/a/b:c"},  {"", ""},
    };
    for (const auto& c : cases) {
        char out[64];
        memset(out, 'x', sizeof out);
        const size_t n = adosfs_slink_convert(c.in, strlen(c.in), out);
        EXPECT_EQ(std::string(out, n), c.out) << c.in;
        EXPECT_EQ(out[n], '\0') << c.in;
        EXPECT_LE(n, strlen(c.in) + 1);
    }
}

}  // namespace
