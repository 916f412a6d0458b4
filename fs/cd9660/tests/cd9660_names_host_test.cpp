// Dates and names of ISO 9660 records on their own: both date forms with
// their year floor and offset range, the comparison lookup uses (case,
// versions, empty extensions, Joliet UTF-8) and the listing translation
// (versions, case, associated files, Joliet with and without UTF-8).
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fs/cd9660/iso.h"

namespace {

// ok is the converter's return value. secs is checked in both outcomes, since a refused date must
// still set the time to 0.
struct Date7Case {
    const char* what;
    uint8_t bytes[7];
    int64_t secs;
    int ok;
};

TEST(Cd9660Dates, SevenByteForm) {
    // The last byte is a signed count of quarter hours east of UTC. 0xec is -20, five hours west,
    // so UTC is five hours later. Values from -48 to +52 count; 60 and -49 lie outside and leave
    // the time unshifted.
    const Date7Case cases[] = {
        {"epoch", {70, 1, 1, 0, 0, 0, 0}, 0, 1},
        {"2000-02-29 12:34:56", {100, 2, 29, 12, 34, 56, 0}, 951827696, 1},
        {"year 1969 is time 0", {69, 12, 31, 23, 59, 59, 0}, 0, 0},
        {"offset -20 moves 5 h forward", {100, 1, 1, 0, 0, 0, 0xec}, 946684800 + 5 * 3600, 1},
        {"offset +52 moves 13 h back", {100, 1, 1, 0, 0, 0, 52}, 946684800 - 13 * 3600, 1},
        {"offset 60 ignored", {100, 1, 1, 0, 0, 0, 60}, 946684800, 1},
        {"offset -49 ignored", {100, 1, 1, 0, 0, 0, static_cast<uint8_t>(-49)}, 946684800, 1},
        {"2040 past 32 bits", {140, 1, 1, 0, 0, 0, 0}, 2208988800LL, 1},
    };
    for (const auto& c : cases) {
        // Starts at -1 so that a field the conversion leaves untouched shows up as wrong.
        struct timespec ts = {-1, -1};
        EXPECT_EQ(cd9660_tstamp_conv7(c.bytes, &ts), c.ok) << c.what;
        EXPECT_EQ(ts.tv_sec, c.secs) << c.what;
        EXPECT_EQ(ts.tv_nsec, 0) << c.what;
    }
}

TEST(Cd9660Dates, SeventeenByteForm) {
    // The 16 digits are year, month, day, hour, minute, second and hundredths. A negative secs
    // marks the case whose result is compared with the seven-byte form instead.
    struct {
        const char* digits;
        uint8_t tz;
        int64_t secs;
        int ok;
    } cases[] = {
        {"2000022912345699", 0, 951827696, 1},       // hundredths dropped
        {"2000010100000000", 0xec, 946684800 + 18000, 1},
        {"1969123123595900", 0, 0, 0},
        // All '0': year 0 - 1900 kept in one byte is 148, i.e. 2048; the
        // month and day 0 go through the day formula unchecked.
        {"0000000000000000", 0, -1, 1},
    };
    for (const auto& c : cases) {
        uint8_t rec[17];
        // Copies the digits without their closing NUL, since byte 16 is the binary offset.
        memcpy(rec, c.digits, 16);
        rec[16] = c.tz;
        struct timespec ts = {-1, -1};
        EXPECT_EQ(cd9660_tstamp_conv17(rec, &ts), c.ok) << c.digits;
        if (c.secs >= 0) {
            EXPECT_EQ(ts.tv_sec, c.secs) << c.digits;
        } else {
            // Both forms must agree on the same odd date, so the expected time comes from the
            // other converter and not from a fixed number.
            uint8_t seven[7] = {148, 0, 0, 0, 0, 0, 0};
            struct timespec want;
            ASSERT_EQ(cd9660_tstamp_conv7(seven, &want), 1);
            EXPECT_EQ(ts.tv_sec, want.tv_sec) << c.digits;
            EXPECT_GT(ts.tv_sec, 2208988800LL) << "year 2048";
        }
    }
}

// UCS-2 big-endian bytes of an ASCII or wider string.
std::string ucs2(const std::u16string& s) {
    std::string out;
    // Each unit gives two bytes, high byte first: the euro sign U+20AC becomes 20 ac.
    for (char16_t ch : s) {
        out.push_back(static_cast<char>(ch >> 8));
        out.push_back(static_cast<char>(ch & 0xff));
    }
    return out;
}

int cmp(const std::string& fn, const std::string& iso, int joliet = 0) {
    return isofncmp(reinterpret_cast<const uint8_t*>(fn.data()), fn.size(),
                    reinterpret_cast<const uint8_t*>(iso.data()), iso.size(), joliet);
}

// The UTF-8 setting is a global that the tests change, so it is saved before and restored after
// each of them.
class Cd9660Names : public ::testing::Test {
   protected:
    void SetUp() override { saved_ = cd9660_utf8_joliet; }
    void TearDown() override { cd9660_utf8_joliet = saved_; }
    int saved_ = 1;
};

TEST_F(Cd9660Names, LookupComparison) {
    struct {
        const char* fn;
        const char* iso;
        bool equal;
    } cases[] = {
        {"readme", "README.;1", true},
        {"readme", "README;1", true},
        {"readme", "README", true},
        {"README", "README;1", true},
        {"readme;1", "README;1", true},
        {"readme;", "README;0", true},
        {"readme;2", "README;1", false},
        {"readme;x", "README;1", false},
        {"readme", "README.TXT;1", false},
        {"readm", "README;1", false},
        {"readmes", "README;1", false},
        {"read.me", "READ.ME;1", true},
        {"Readme", "readme", false},  // only on-disc upper case folds
    };
    for (const auto& c : cases)
        EXPECT_EQ(cmp(c.fn, c.iso) == 0, c.equal) << c.fn << " vs " << c.iso;
    // When only the versions differ, the result is their difference, 3 - 1 = 2. Otherwise the sign
    // gives the order, with upper case on disc folded first.
    EXPECT_EQ(cmp("readme;3", "README;1"), 2);
    EXPECT_LT(cmp("a", "B"), 0);
    EXPECT_GT(cmp("c", "B"), 0);
}

TEST_F(Cd9660Names, JolietLookup) {
    std::string iso = ucs2(u"Grüße;1");
    cd9660_utf8_joliet = 1;
    // The lookup name is UTF-8 and the disc name UCS-2, so both are compared as characters, again
    // without the version.
    EXPECT_EQ(cmp("Grüße", iso, 1), 0);
    EXPECT_NE(cmp("Grusse", iso, 1), 0);
    EXPECT_EQ(cmp("\xe2\x82\xac", ucs2(u"\u20ac"), 3), 0);  // three-byte sequence
    // A lead byte without its continuation is a byte of its own.
    EXPECT_NE(cmp("\xc3", ucs2(u"\u00fc"), 1), 0);
    cd9660_utf8_joliet = 0;
    // With UTF-8 off each byte of the name is one character. The literal is split because "\xdfe"
    // would be read as one hex escape.
    EXPECT_EQ(cmp("Gr\xfc\xdf" "e", iso, 1), 0);  // Latin-1 bytes
}

std::string trans(const std::string& iso, int original, int casetrans, int assoc, int joliet) {
    uint8_t out[ISO_MAXNAMLEN + 1];
    // Preset to a length the check below rejects, so a translation that never sets it is caught.
    uint16_t len = 0xffff;
    isofntrans(reinterpret_cast<const uint8_t*>(iso.data()), static_cast<int>(iso.size()), out, &len, original,
               casetrans, assoc, joliet);
    EXPECT_LE(len, ISO_MAXNAMLEN + 1);
    return std::string(reinterpret_cast<char*>(out), len);
}

TEST_F(Cd9660Names, ListingTranslation) {
    struct {
        const char* iso;
        int original, casetrans, assoc;
        const char* want;
    } cases[] = {
        {"README.TXT;1", 0, 1, 0, "readme.txt"},
        {"README.;1", 0, 1, 0, "readme"},
        {"README.;1", 1, 1, 0, "readme.;1"},
        {"README.TXT;1", 0, 0, 0, "README.TXT"},
        {"README.TXT;1", 1, 0, 0, "README.TXT;1"},
        {"DATA;1", 0, 1, 1, "=data"},
        {"Mixed", 0, 1, 0, "mixed"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trans(c.iso, c.original, c.casetrans, c.assoc, 0), c.want) << c.iso;
}

TEST_F(Cd9660Names, JolietListing) {
    cd9660_utf8_joliet = 1;
    EXPECT_EQ(trans(ucs2(u"Grüße.txt;1"), 0, 1, 0, 1), "Grüße.txt");  // no case change under Joliet
    EXPECT_EQ(trans(ucs2(u"\u20ac"), 0, 1, 0, 3), "\xe2\x82\xac");
    cd9660_utf8_joliet = 0;
    // Without UTF-8 a character has to fit in one byte: U+00E9 becomes e9, but the euro sign does
    // not fit and turns into '?'.
    EXPECT_EQ(trans(ucs2(u"a\u20acb\u00e9"), 0, 1, 0, 1), "a?b\xe9");
    // 'a' and 84 three-byte characters take 253 bytes; the next does not
    // fit, so one '?' ends the name.  85 of them fill 255 exactly.
    cd9660_utf8_joliet = 1;
    std::string got = trans(ucs2(u"a" + std::u16string(110, u'\u20ac')), 0, 1, 0, 1);
    EXPECT_EQ(got.size(), 254u);
    EXPECT_EQ(got.back(), '?');
    got = trans(ucs2(std::u16string(110, u'\u20ac')), 0, 1, 0, 1);
    EXPECT_EQ(got.size(), 255u);
    // The name ends with a whole character and no '?', as 85 * 3 = 255 leaves nothing over.
    EXPECT_EQ(got.substr(252), "\xe2\x82\xac");
}

TEST_F(Cd9660Names, IsocharLastByteAlone) {
    const uint8_t odd[3] = {0, 'a', 'b'};
    uint16_t c;
    // Under Joliet two bytes make one character, here 00 61. With a single byte left, that byte is
    // the character and 1 is returned, so a caller advancing by the result never passes the end.
    EXPECT_EQ(isochar(odd, odd + 3, 1, &c), 2);
    EXPECT_EQ(c, 'a');
    EXPECT_EQ(isochar(odd + 2, odd + 3, 1, &c), 1);
    EXPECT_EQ(c, 'b');
    // Level 0 takes one byte at a time, so the same start gives the zero byte.
    EXPECT_EQ(isochar(odd, odd + 3, 0, &c), 1);
    EXPECT_EQ(c, 0);
}

}  // namespace
