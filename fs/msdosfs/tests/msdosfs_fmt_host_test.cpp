// Boot-sector validation and geometry, and the name and time conversions
// of the FAT file system, on hand-made boot sectors and names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fs/msdosfs/bpb.h"
#include "fs/msdosfs/direntry.h"
#include "fs/msdosfs/fat.h"
#include "fs/msdosfs/msdosfsmount.h"
#include "sys/clock.h"
#include "sys/dirent.h"
#include "sys/errno.h"

namespace {

// A FAT12/FAT16 boot sector: 512-byte sectors, one reserved sector, two
// FATs, 512 root entries.
struct Boot {
    // Zeroed, so a field the constructor does not set reads as 0.
    uint8_t b[512] = {};
    Boot(uint32_t total, uint8_t spc, uint16_t fatsz, uint16_t rootents = 512) {
        putushort(b + 0x0B, 512);
        b[0x0D] = spc;
        putushort(b + 0x0E, 1);
        b[0x10] = 2;
        putushort(b + 0x11, rootents);
        // A total that fits 16 bits goes into the short field and leaves the long one 0; a larger
        // one does the reverse.
        if (total < 65536)
            putushort(b + 0x13, static_cast<uint16_t>(total));
        else
            putulong(b + 0x20, total);
        putushort(b + 0x16, fatsz);
        putushort(b + 0x18, 63);
        b[0x1FE] = 0x55;
        b[0x1FF] = 0xAA;
    }
};

// FAT32 with 4 KiB clusters.
Boot fat32_boot(uint16_t extflags) {
    // The zero FAT size and zero root entry count stay as they are, since FAT32 keeps both 16-bit
    // fields at 0. The total is filled in next, as a 32-bit value.
    Boot bs(0, 8, 0, 0);
    putulong(bs.b + 0x20, 2u * 1024 * 1024);  // 1 GiB
    putushort(bs.b + 0x0E, 32);
    // 2048 sectors hold 262144 four-byte entries, enough for the (2097152 - 32 - 4096) / 8 =
    // 261628 clusters of this volume.
    putulong(bs.b + 0x24, 2048);
    putushort(bs.b + 0x28, extflags);
    putulong(bs.b + 0x2C, 2);
    putushort(bs.b + 0x30, 1);
    return bs;
}

// Clears the volume first, so that a test can parse several sectors into one structure and see
// nothing left from the sector before.
int parse(struct msdosfs_volume* vol, const Boot& bs, bool gemdos = false, uint64_t disk = 0) {
    memset(static_cast<void*>(vol), 0, sizeof(*vol));
    return msdosfs_parse_bootsector(vol, bs.b, 512, disk, gemdos);
}

// Total sectors that give n one-sector clusters with two FATs of fatsz.
uint32_t total_for(uint32_t n, uint32_t fatsz = 12) { return 1 + 2 * fatsz + 32 + n; }

// The FAT sizes are the smallest that fit: 4083 clusters plus the two reserved entries take 6128
// bytes at 12 bits, or 12 sectors, and 4084 clusters take 8172 bytes at 16 bits, or 16 sectors.
TEST(MsdosfsBootSector, ClusterCountPicksFatType) {
    struct msdosfs_volume vol;
    ASSERT_EQ(parse(&vol, Boot(total_for(4083), 1, 12)), 0);
    EXPECT_EQ(vol.cluster_count, 4083u);
    EXPECT_EQ(vol.fat_mask, FAT12_MASK);
    // Three sectors are 1536 bytes, exactly 1024 entries of 12 bits, so no entry straddles two FAT
    // blocks.
    EXPECT_EQ(vol.fat_block_bytes, 3u * 512);
    ASSERT_EQ(parse(&vol, Boot(total_for(4084, 16), 1, 16)), 0);
    EXPECT_EQ(vol.cluster_count, 4084u);
    EXPECT_EQ(vol.fat_mask, FAT16_MASK);
    EXPECT_EQ(vol.data_start, 1u + 32 + 32);
}

// GEMDOS draws the FAT12 line at 4078 clusters, the others at 4084: 4079
// clusters are FAT12 unless GEMDOS.  GEMDOS has no FAT32.
TEST(MsdosfsBootSector, GemdosFat12Line) {
    struct Case {
        uint32_t clusters;
        bool gemdos;
        uint32_t mask;
    } cases[] = {
        {4078, true, FAT12_MASK}, {4079, true, FAT16_MASK}, {4079, false, FAT12_MASK}, {4083, false, FAT12_MASK}};
    for (const Case& c : cases) {
        struct msdosfs_volume vol;
        // A FAT of 16 sectors has room for these counts at 12 and at 16 bits, so the cluster count
        // alone decides the type. The same total is passed as the disk size, which GEMDOS volumes
        // are checked against.
        const uint32_t total = total_for(c.clusters, 16);
        ASSERT_EQ(parse(&vol, Boot(total, 1, 16), c.gemdos, total), 0) << c.clusters << (c.gemdos ? " GEMDOS" : "");
        EXPECT_EQ(vol.fat_mask, c.mask) << c.clusters << (c.gemdos ? " GEMDOS" : "");
    }
    struct msdosfs_volume vol;
    EXPECT_EQ(parse(&vol, fat32_boot(0), true, 2u * 1024 * 1024), EINVAL);
}

// Each sector breaks one rule. With 40 sectors, the 1 + 24 + 32 = 57 sectors before the data area
// already run past the end. Two FAT sectors hold 682 entries of 12 bits, far short of the 4020
// clusters that remain.
TEST(MsdosfsBootSector, RefusedGeometry) {
    struct msdosfs_volume vol;
    struct Case {
        const char* what;
        Boot bs;
    } cases[] = {
        {"3 sectors per cluster", Boot(total_for(1000), 3, 12)},
        {"no total", Boot(0, 1, 12)},
        {"data area past the end", Boot(40, 1, 12)},
        {"FAT too short for the clusters", Boot(total_for(4000), 1, 2)},
    };
    for (auto& c : cases) EXPECT_EQ(parse(&vol, c.bs), EINVAL) << c.what;
    Boot big(total_for(1000), 128, 12);
    putushort(big.b + 0x0B, 1024);  // 128 KiB clusters
    EXPECT_EQ(parse(&vol, big), EINVAL);
    Boot zero(total_for(1000), 1, 12);
    // A sector size of 0 must be refused before anything is divided by it.
    putushort(zero.b + 0x0B, 0);
    EXPECT_EQ(parse(&vol, zero), EINVAL);
    // A nonzero 16-bit FAT size contradicts the zero root entry count that marks FAT32.
    Boot fat32_with_fat16size = fat32_boot(0);
    putushort(fat32_with_fat16size.b + 0x16, 9);
    EXPECT_EQ(parse(&vol, fat32_with_fat16size), EINVAL);
}

TEST(MsdosfsBootSector, SignatureRequiredUnlessGemdos) {
    struct msdosfs_volume vol;
    Boot bs(total_for(1000), 1, 12);
    bs.b[0x1FF] = 0;
    EXPECT_EQ(parse(&vol, bs), EINVAL);
    // The same sector passes as GEMDOS, which needs no signature; the disk size given equals the
    // volume's total.
    EXPECT_EQ(parse(&vol, bs, true, total_for(1000)), 0);
}

TEST(MsdosfsBootSector, GemdosLogicalSectors) {
    struct msdosfs_volume vol;
    Boot bs(1440, 2, 3, 112);  // 1024-byte logical sectors: 2880 device sectors
    putushort(bs.b + 0x0B, 1024);
    putushort(bs.b + 0x18, 80);  // not checked for GEMDOS
    // Logical sectors of 1024 bytes are turned into 512-byte ones: 1440 become 2880 and the 3 FAT
    // sectors become 6, while a cluster stays 2 * 1024 = 2048 bytes.
    ASSERT_EQ(parse(&vol, bs, true, 2880), 0);
    EXPECT_EQ(vol.bpb_bytes_per_sec, 512u);
    EXPECT_EQ(vol.total_sectors, 2880u);
    EXPECT_EQ(vol.cluster_bytes, 2048u);
    EXPECT_EQ(vol.fat_sectors, 6u);
    EXPECT_EQ(vol.fat_mask, FAT12_MASK);
    EXPECT_EQ(parse(&vol, bs, true, 2879), EINVAL);  // larger than the disk
}

TEST(MsdosfsBootSector, Fat32MirroringAndActiveCopy) {
    struct msdosfs_volume vol;
    // 0x81 has the mirroring-off bit and copy number 1, so FAT lookups go to sector 32 + 2048,
    // past the reserved sectors and copy 0.
    ASSERT_EQ(parse(&vol, fat32_boot(0x81)), 0);
    EXPECT_EQ(vol.fat_mask, FAT32_MASK);
    EXPECT_EQ(vol.active_fat, 1u);
    EXPECT_EQ(vol.flags & FATMNT_FATMIRROR, 0u);
    uint32_t bn, size;
    fatblock(&vol, 0, &bn, &size, nullptr);
    EXPECT_EQ(bn, 32u + 2048);  // copy 1
    // Without the high bit the copy number is ignored: the volume is mirrored and copy 0 is the
    // one read.
    ASSERT_EQ(parse(&vol, fat32_boot(0x01)), 0);
    EXPECT_EQ(vol.active_fat, 0u);
    EXPECT_NE(vol.flags & FATMNT_FATMIRROR, 0u);
    EXPECT_EQ(parse(&vol, fat32_boot(0x82)), EINVAL);  // no third copy
}

TEST(MsdosfsBootSector, FsinfoSignaturesAndHint) {
    struct msdosfs_volume vol;
    ASSERT_EQ(parse(&vol, fat32_boot(0)), 0);
    // Two sectors, because the trailing signature is looked for at 508 and again at 1020.
    uint8_t fs[1024] = {};
    putulong(fs, FSI_LEADSIG);
    putulong(fs + 484, FSI_STRUCSIG);
    putulong(fs + 492, 77);
    putulong(fs + 508, FSI_TRAILSIG);
    putulong(fs + 1020, FSI_TRAILSIG);
    msdosfs_parse_fsinfo(&vol, fs, 1);
    EXPECT_EQ(vol.fsinfo_sector, 1u);
    EXPECT_EQ(vol.next_free, 77u);
    // One wrong byte in the second trailing signature is enough to drop the whole sector:
    // fsinfo_sector 0 means that no FSInfo is in use.
    fs[1020] = 1;
    msdosfs_parse_fsinfo(&vol, fs, 1);
    EXPECT_EQ(vol.fsinfo_sector, 0u);
    // The signature's low byte is 0, so this makes it valid again and leaves the hint as the one
    // thing wrong.
    fs[1020] = 0;
    // 0xFFFFFFFF means that the next free cluster is not known, and then the sector is not used
    // either.
    putulong(fs + 492, 0xFFFFFFFFu);
    msdosfs_parse_fsinfo(&vol, fs, 1);
    EXPECT_EQ(vol.fsinfo_sector, 0u);
}

// Gives back the 11 name bytes whatever the result; they mean something when the result is not 0.
std::string shortname(const char* name, unsigned gen, int* result) {
    uint8_t dn[12];
    *result = unix2dosfn(reinterpret_cast<const uint8_t*>(name), dn, static_cast<int>(strlen(name)), gen);
    return std::string(reinterpret_cast<char*>(dn), 11);
}

// The results tell how the name was made: 0 for none, 1 for stored as typed, 2 for a change of
// case or character set alone, 3 for a generation number put in. The number eats into the eight
// base characters: 123456 and the tilde leave one letter, 1000000 would leave none and gives 0. A
// name that needs no number has no second generation, so "foo.bar" with 2 gives 0 as well.
TEST(MsdosfsNames, Unix2dosfn) {
    struct Case {
        const char* name;
        unsigned gen;
        const char* dos;  // 11 bytes; null when the result is 0
        int result;
    } cases[] = {
        {"foo.bar", 1, "FOO     BAR", 2},
        {"FOO.BAR", 1, "FOO     BAR", 1},
        {"FOO.BAR.", 1, "FOO~1   BAR", 3},
        {"a.b.c", 1, "AB~1    C  ", 3},
        {".profile", 1, "PROFIL~1   ", 3},  // the leading dot is dropped, never an extension
        {"abcdefghij", 1, "ABCDEF~1   ", 3},
        {"abcdefghij", 123456, "A~123456   ", 3},
        {"abcdefghij", 1000000, nullptr, 0},
        {"A B", 1, "A B        ", 1},
        {"a b c d e f", 1, "ABCDEF~1   ", 3},
        {"abcdefghij", 0, "ABCDEFG~   ", 3},
        {"foo.bar", 2, nullptr, 0},
        {".", 1, ".          ", 1},
        {"..", 1, "..         ", 1},
        {"..", 2, nullptr, 0},
        {" . .", 1, nullptr, 0},
        {"\xD5x", 1, "\x05X         ", 2},
    };
    for (const auto& c : cases) {
        int result;
        const std::string dos = shortname(c.name, c.gen, &result);
        EXPECT_EQ(result, c.result) << c.name << " gen " << c.gen;
        if (c.dos != nullptr) {
            EXPECT_EQ(dos, std::string(c.dos, 11)) << c.name << " gen " << c.gen;
        }
    }
}

TEST(MsdosfsNames, Dos2unixfnShowsE5AndLowerCase) {
    uint8_t un[13];
    // A first byte of 0xE5 would mark a deleted slot, so that character is stored as 0x05. It
    // comes back as 0xD5, its code in the host's character set.
    const uint8_t e5[11] = {0x05, 'X', ' ', ' ', ' ', ' ', ' ', ' ', 'T', 'X', 'T'};
    EXPECT_EQ(dos2unixfn(e5, un, 0), 6);
    EXPECT_EQ(un[0], 0xD5);
    EXPECT_STREQ(reinterpret_cast<char*>(un + 1), "X.TXT");
    const uint8_t plain[11] = {'R', 'E', 'A', 'D', 'M', 'E', ' ', ' ', ' ', ' ', ' '};
    // The last argument asks for lower case. With a blank extension no dot is added, so the length
    // is 6.
    EXPECT_EQ(dos2unixfn(plain, un, 1), 6);
    EXPECT_STREQ(reinterpret_cast<char*>(un), "readme");
    const uint8_t blank[11] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    EXPECT_EQ(dos2unixfn(blank, un, 0), 1);  // the first character always shows
}

TEST(MsdosfsNames, SlotsOfThirteenAndFourteen) {
    struct winentry we;
    const auto* n13 = reinterpret_cast<const uint8_t*>("abcdefghijklm");
    // A slot holds 13 characters, in fields of 5, 6 and 2. The result is 0 when the slot holds the
    // name's end, and such a slot has 0x40 set in its ordinal; 1 means that more slots are needed.
    EXPECT_EQ(unix2winfn(n13, 13, &we, 1, 0x5A), 0);
    EXPECT_EQ(we.LDIR_Ord, 0x41);
    EXPECT_EQ(we.LDIR_Chksum, 0x5A);
    EXPECT_EQ(we.LDIR_Name3[2], 'm');
    EXPECT_EQ(we.LDIR_Name3[3], 0);
    const auto* n14 = reinterpret_cast<const uint8_t*>("abcdefghijklmn");
    EXPECT_EQ(unix2winfn(n14, 14, &we, 1, 0), 1);
    EXPECT_EQ(we.LDIR_Ord, 0x01);
    EXPECT_EQ(unix2winfn(n14, 14, &we, 2, 0), 0);
    EXPECT_EQ(we.LDIR_Ord, 0x42);
    const auto* p = reinterpret_cast<const uint8_t*>(&we);
    // Characters are two bytes, low byte first, from byte 1 on. The lone 'n' is followed by a
    // two-byte zero terminator.
    EXPECT_EQ(p[1], 'n');
    EXPECT_EQ(p[3], 0);
    EXPECT_EQ(p[4], 0);
    int ff = 0;
    for (int i = 0; i < 32; i++) ff += p[i] == 0xFF;
    // The 13 characters take 26 bytes; 'n' and the terminator use 4, and the other 22 are 0xFF
    // padding.
    EXPECT_EQ(ff, 22);
    EXPECT_EQ(winSlotCnt(n14, 14), 2);
}

TEST(MsdosfsNames, SlotCountLimits) {
    std::string n(255, 'x');
    // 255 / 13 rounds up to 20 slots. One character more is over the limit and gives 0.
    EXPECT_EQ(winSlotCnt(reinterpret_cast<const uint8_t*>(n.data()), 255), 20);
    n += "y";
    EXPECT_EQ(winSlotCnt(reinterpret_cast<const uint8_t*>(n.data()), 256), 0);
    // Trailing blanks and dots are cut before the length is checked, so these 258 characters count
    // as 255.
    n = std::string(255, 'x') + " ..";
    EXPECT_EQ(winSlotCnt(reinterpret_cast<const uint8_t*>(n.data()), 258), 20);
}

TEST(MsdosfsNames, LongNameRoundTripAndMixedCase) {
    const char* name = "Mixed Case Long Name.txt";
    const int len = static_cast<int>(strlen(name));
    const auto* un = reinterpret_cast<const uint8_t*>(name);
    const uint8_t sum = 0x33;
    const int slots = winSlotCnt(un, len);
    ASSERT_EQ(slots, 2);
    struct winentry we[2];
    // Slots are kept in directory order, the highest number first: we[0] is slot 2 with the end of
    // the name, we[1] is slot 1.
    for (int k = slots; k >= 1; k--) unix2winfn(un, len, &we[slots - k], k, sum);
    const char* typed = "mIXED cASE lONG nAME.TXT";
    int chk = -1;
    // The checksum is handed from slot to slot. It starts at -1, the first slot sets it, and a
    // mismatch later turns it back to -1; case does not matter to the comparison.
    for (auto& w : we) chk = winChkName(reinterpret_cast<const uint8_t*>(typed), len, &w, chk);
    EXPECT_EQ(chk, sum);
    chk = -1;
    for (auto& w : we) chk = winChkName(reinterpret_cast<const uint8_t*>("Mixed Case Long Name.tx"), len - 1, &w, chk);
    EXPECT_EQ(chk, -1);
    struct dirent d = {};
    chk = -1;
    // The name is built from its end to its start, as the slots come. The length is known from the
    // first slot read, the one with 0x40.
    for (auto& w : we) chk = win2unixfn(&w, &d, chk);
    EXPECT_EQ(chk, sum);
    EXPECT_EQ(d.d_namlen, len);
    EXPECT_EQ(std::string(d.d_name, d.d_namlen), name);
    we[1].LDIR_Chksum = 0x34;  // slot 1 of another name
    chk = -1;
    for (auto& w : we) chk = win2unixfn(&w, &d, chk);
    EXPECT_EQ(chk, -1);
}

TEST(MsdosfsNames, Win2unixfnRefusesBadSlots) {
    struct winentry we;
    // A slash would split the name in a path, so a slot with one is not turned into a host name.
    unix2winfn(reinterpret_cast<const uint8_t*>("a/b"), 3, &we, 1, 0);
    struct dirent d = {};
    EXPECT_EQ(win2unixfn(&we, &d, -1), -1);
    unix2winfn(reinterpret_cast<const uint8_t*>("ab"), 2, &we, 1, 0);
    we.LDIR_Name1[1] = 1;  // a character outside 8 bits
    EXPECT_EQ(win2unixfn(&we, &d, -1), -1);
    // Slot 21 lies past the 20 slots that the longest name can need.
    we.LDIR_Ord = 0x40 | 21;
    EXPECT_EQ(win2unixfn(&we, &d, -1), -1);
    we.LDIR_Ord = 0x40;  // slot 0 would compare before the name
    EXPECT_EQ(winChkName(reinterpret_cast<const uint8_t*>("ab"), 2, &we, -1), -1);
}

TEST(MsdosfsNames, ShortNameChecksum) {
    // The rotate-right-and-add rule, worked by hand for "A          ".
    uint8_t s = 0;
    const uint8_t name[11] = {'A', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    for (uint8_t c : name) s = static_cast<uint8_t>(((s & 1) ? 0x80 : 0) + (s >> 1) + c);
    EXPECT_EQ(winChksum(name), s);
    // The rotation makes the sum depend on position, so the same letters in another order give
    // another checksum.
    const uint8_t other[11] = {' ', 'A', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    EXPECT_NE(winChksum(other), winChksum(name));
}

// Turns calendar fields into seconds with no zone offset. Callers pass the offset to the
// conversion under test instead.
time_t local(int y, int mo, int d, int h, int mi, int s) {
    struct clock_ymdhms dt = {};
    dt.dt_year = y;
    dt.dt_mon = static_cast<uint8_t>(mo);
    dt.dt_day = static_cast<uint8_t>(d);
    dt.dt_hour = static_cast<uint8_t>(h);
    dt.dt_min = static_cast<uint8_t>(mi);
    dt.dt_sec = static_cast<uint8_t>(s);
    return clock_ymdhms_to_secs(&dt);
}

TEST(MsdosfsTimes, RangeEnds) {
    struct Case {
        time_t t;
        uint16_t date;
    } cases[] = {
        {local(1979, 12, 31, 23, 59, 59), 0},
        {local(1980, 1, 1, 0, 0, 0), (0 << 9) | (1 << 5) | 1},
        {local(2107, 12, 31, 23, 59, 58), (127 << 9) | (12 << 5) | 31},
        {local(2108, 1, 1, 0, 0, 0), 0},
    };
    for (const auto& c : cases) {
        struct timespec ts = {c.t, 0};
        // Starts from 1, so that a 0 afterwards shows that the conversion wrote it. The seven year
        // bits cover 1980 to 2107; a time outside gives date 0 and time 0.
        uint16_t dd = 1, dt = 1;
        uint8_t dh = 1;
        unix2dostime(&ts, 0, &dd, &dt, &dh);
        EXPECT_EQ(dd, c.date) << c.t;
        if (c.date == 0) {
            EXPECT_EQ(dt, 0);
        }
    }
}

TEST(MsdosfsTimes, RoundTripWithOffsetAndOddSecond) {
    const int gmtoff = 2 * 3600;
    struct timespec ts = {local(2024, 2, 29, 21, 30, 45), 120000000};  // UTC
    uint16_t dd, dt;
    uint8_t dh;
    unix2dostime(&ts, gmtoff, &dd, &dt, &dh);
    EXPECT_EQ(dd, ((2024 - 1980) << 9) | (2 << 5) | 29);
    EXPECT_EQ(dt, (23 << 11) | (30 << 5) | 22);  // local 23:30:44
    // The time word counts in steps of two seconds, so 45 is stored as 22. The hundredths byte
    // carries the rest: 100 for the odd second plus 12 for 120 ms.
    EXPECT_EQ(dh, 112);
    struct timespec back;
    dos2unixtime(dd, dt, dh, gmtoff, &back);
    EXPECT_EQ(back.tv_sec, ts.tv_sec);  // the odd second comes back
    EXPECT_EQ(back.tv_nsec, 120000000);
    // 150 is the odd second plus 50 hundredths, so the seconds match again and the fraction is
    // half a second.
    dos2unixtime(dd, dt, 150, gmtoff, &back);
    EXPECT_EQ(back.tv_nsec, 500000000);
    EXPECT_EQ(back.tv_sec, ts.tv_sec);
    // Date 0 means that no time was recorded; the time and hundredths are ignored then.
    dos2unixtime(0, dt, dh, gmtoff, &back);
    EXPECT_EQ(back.tv_sec, 0);
}

}  // namespace
