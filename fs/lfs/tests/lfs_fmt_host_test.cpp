// The on-disk arithmetic that every layer trusts: checksums, segment and
// record placement, and the superblock checks the mount refuses images by.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/ulfs_extern.h"
#include "sys/errno.h"

namespace {

// The sum is an XOR of 16-bit words folded into the start value, so equal words cancel: 0x1234
// twice gives 0. In the fourth case the words are 0x8001 and 0x0010, giving 0x8011. An empty
// buffer returns the start value unchanged, which lets a sum be carried from one piece to the
// next.
TEST(LfsCksum, WordsAreLittleEndianAndOddTailIgnored) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint32_t start, want;
    } cases[] = {
        {{0x34, 0x12}, 0, 0x1234},
        {{0x34, 0x12, 0xff}, 0, 0x1234},  // the odd last byte is not summed
        {{0x34, 0x12, 0x34, 0x12}, 0, 0},
        {{0x01, 0x80, 0x10, 0x00}, 0, 0x8011},
        {{}, 0xbeef, 0xbeef},
        {{0x00, 0xff}, 0x00ff, 0xffff},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lfs_cksum_part(c.bytes.data(), c.bytes.size(), c.start), c.want) << c.bytes.size();
    // The whole-buffer form gives the same result as the partial form started at zero.
    const uint8_t b[] = {0x34, 0x12};
    EXPECT_EQ(cksum(b, 2), 0x1234u);
}

// The expected value is built from two-byte calls, so this test leans on the one above for the
// value of a single word. It then checks that longer runs, whatever their alignment, agree with
// that plain sum.
TEST(LfsCksum, SameSumAtEveryAlignmentAndLength) {
    // The same bytes summed from each alignment, over lengths across the
    // word-at-a-time steps, against their 16-bit words taken one by one.
    uint8_t src[1100];
    // A fixed seed gives the same bytes on each run, so a failing length and offset can be
    // reproduced.
    uint32_t seed = 12345;
    for (uint8_t& b : src) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    // The eight spare bytes leave room for the largest offset: 7 + 1099 is 1106, within the 1108
    // bytes.
    alignas(8) uint8_t buf[sizeof src + 8];
    for (size_t len : {0, 1, 15, 16, 17, 18, 19, 31, 32, 33, 63, 64, 66, 508, 1020, 1024, 1099}) {
        // Sixteen-bit words can change only the low half, so the 0x5a5a in the upper half must
        // come through intact. A wide accumulator folded down carelessly would disturb it.
        uint32_t want = 0x5a5a0000u;
        // The test is i + 1 < len, not i < len - 1, because len is unsigned and zero would wrap.
        // It also drops the odd last byte.
        for (size_t i = 0; i + 1 < len; i += 2) want ^= lfs_cksum_part(src + i, 2, 0);
        for (size_t off = 0; off < 8; off++) {
            memcpy(buf + off, src, len);
            EXPECT_EQ(lfs_cksum_part(buf + off, len, 0x5a5a0000u), want) << "length " << len << " offset " << off;
        }
    }
}

// The byte 0x80 sits at an odd offset, so it is the high half of the last summed word and
// contributes 0x8000. The junk in the checksum field must not show, since the sum is taken before
// that field is known.
TEST(LfsCksum, SuperblockSumsAllButItsOwnField) {
    struct lfs_superblock sb;
    memset(&sb, 0, sizeof sb);
    sb.magic = LFS_MAGIC;  // words 0x0162, 0x0007
    sb.pad[127] = 0x80;    // the last byte before the checksum
    sb.checksum = 0xdeadbeef;
    EXPECT_EQ(lfs_sb_cksum(&sb), uint32_t{0x0162 ^ 0x0007 ^ 0x8000});
}

// Byte 0 is left out, while byte 4 and the final word 0x3322 count, giving 0x3333. For data, the
// 32 bits at the start of each block are taken as two 16-bit halves: byte 8192 + 3 is the top byte
// of its word and adds 0x0400. The last check starts from 0x0400 and sums one block, reaching the
// same 0x0403 as the two-block run.
TEST(LfsCksum, SummarySkipsItsFirstWordAndDataTakesOneWordPerBlock) {
    struct lfs_superblock sb;
    memset(&sb, 0, sizeof sb);
    sb.summary_size = 512;
    sb.block_size = 8192;
    std::vector<uint8_t> sum(512, 0);
    sum[0] = 0xff;  // the checksum's own place
    sum[4] = 0x11;
    sum[510] = 0x22;
    sum[511] = 0x33;
    EXPECT_EQ(lfs_summary_cksum(&sb, sum.data()), 0x3311u ^ 0x22u);

    // A 16 KiB run of pages counts two blocks: words at 0 and 8192 only.
    std::vector<uint8_t> run(16384, 0);
    run[0] = 0x01;
    run[2] = 0x02;
    run[100] = 0xff;  // not at a block-sized step
    run[8192 + 3] = 0x04;
    EXPECT_EQ(lfs_data_cksum_block(&sb, run.data(), run.size(), 0), 0x0001u ^ 0x0002u ^ 0x0400u);
    EXPECT_EQ(lfs_data_cksum_block(&sb, run.data(), 8192, 0x0400), 0x0400u ^ 0x0003u);
}

// A consistent version 2 geometry, returned by value so that each test can alter its own copy. The
// fields depend on each other: 8192 is 1 << 13, 1024 is 1 << 10, and a block is 1 << 3 fragments.
// The 31 segments of 1024 fragments start at fragment 2 and end at 31746, inside the 32768 of
// fs_size. One table block holds 341 usage records, enough for all 31 segments. Changing one field
// usually means changing its partners too.
struct lfs_superblock v2_sb() {
    struct lfs_superblock sb;
    memset(&sb, 0, sizeof sb);
    sb.magic = LFS_MAGIC;
    sb.version = 2;
    sb.block_size = 8192;
    sb.frag_size = 1024;
    sb.frags_per_block = 8;
    sb.block_shift = 13;
    sb.frag_shift = 10;
    sb.frags_per_block_shift = 3;
    sb.block_mask = 8191;
    sb.frag_mask = 1023;
    sb.seg_size = 1 << 20;
    sb.frags_per_seg = 1024;
    sb.seg_count = 31;
    sb.fs_size = 32 * 1024;
    sb.seg0_addr = 2;
    sb.summary_size = 1024;
    sb.inode_block_size = 8192;
    sb.inodes_per_block = 64;
    sb.addrs_per_block = 2048;
    sb.segusage_per_block = 8192 / 24;
    sb.ifile_per_block = 8192 / 20;
    sb.cleaner_info_blocks = 1;
    sb.seg_table_blocks = 1;
    sb.max_symlink_len = 60;
    return sb;
}

// Segment n starts at 2 + n * 1024, so fragment 1025 is the last of segment 0 and 1026 the first
// of segment 1. Segment 0 alone moves its first summary up to fragment 8; a superblock in the
// segment adds 8 more fragments, and the dirty flag adds none.
TEST(LfsFormat, FirstSummaryClearsLabelPadAndSuperblockArea) {
    struct lfs_superblock sb = v2_sb();
    EXPECT_EQ(lfs_seg_length(&sb), 1024u);
    EXPECT_EQ(lfs_seg_first_pseg(&sb, 0, 0), 8);
    EXPECT_EQ(lfs_seg_first_pseg(&sb, 0, SEGUSE_SUPERBLOCK | SEGUSE_DIRTY), 16);
    EXPECT_EQ(lfs_seg_first_pseg(&sb, 1, 0), 1026);
    EXPECT_EQ(lfs_seg_first_pseg(&sb, 1, SEGUSE_SUPERBLOCK), 1034);
    EXPECT_EQ(lfs_dtosn(&sb, 2), 0u);
    EXPECT_EQ(lfs_dtosn(&sb, 1025), 0u);
    EXPECT_EQ(lfs_dtosn(&sb, 1026), 1u);
    EXPECT_EQ(lfs_sntod(&sb, 3), 3074);
    EXPECT_EQ(lfs_fsbtodb(&sb, 8), 16);  // the primary superblock's sector
    EXPECT_EQ(lfs_summary_header_size(&sb), 48u);
    sb.version = 1;
    EXPECT_EQ(lfs_summary_header_size(&sb), 28u);
    EXPECT_EQ(lfs_seg_first_pseg(&sb, 0, 0), 2);  // no label pad in version 1
}

// The ifile holds cleaner information, then the segment table, then the inode map. Segment 9 at 8
// records a block is record 1 of table block 1, after one cleaner block. Inode 25 at 10 a block is
// entry 5 of map block 2, after 1 + 4 blocks. Inode block addresses fill a summary from its end
// backwards, so a 512-byte one starts at word 127.
TEST(LfsFormat, RecordsLieInTheirIfileBlocks) {
    struct lfs_superblock sb = v2_sb();
    sb.version = 1;
    sb.segusage_per_block = 8;
    sb.ifile_per_block = 10;
    sb.cleaner_info_blocks = 1;
    sb.seg_table_blocks = 4;
    int64_t lbn;
    uint32_t idx;
    lfs_segusage_where(&sb, 9, &lbn, &idx);
    EXPECT_EQ(lbn, 1 + 1);
    EXPECT_EQ(idx, 1u);
    lfs_ifile_where(&sb, 25, &lbn, &idx);
    EXPECT_EQ(lbn, 1 + 4 + 2);
    EXPECT_EQ(idx, 5u);
    EXPECT_EQ(lfs_finfo_size(8), 48u);
    sb.summary_size = 512;
    EXPECT_EQ(lfs_sum_iaddr_word(&sb, 0), 127u);
    EXPECT_EQ(lfs_sum_iaddr_word(&sb, 2), 125u);
}

TEST(LfsFormat, MisfittingSuperblockFieldsAreRefused) {
    struct lfs_superblock good = v2_sb();
    // The unspoiled superblock has to pass first, or the refusals below could come from some other
    // field.
    ASSERT_EQ(lfs_sb_fields_ok(&good), 0);
    struct Case {
        const char* what;
        void (*spoil)(struct lfs_superblock*);
    } cases[] = {
        {"version 3", [](struct lfs_superblock* s) { s->version = 3; }},
        {"version 0", [](struct lfs_superblock* s) { s->version = 0; }},
        {"magic", [](struct lfs_superblock* s) { s->magic = 0x070163; }},
        {"inode format 1", [](struct lfs_superblock* s) { s->inode_format = 1; }},
        {"block size 511", [](struct lfs_superblock* s) { s->block_size = 511; }},
        {"block size 65537", [](struct lfs_superblock* s) { s->block_size = 65537; }},
        {"block shift", [](struct lfs_superblock* s) { s->block_shift = 12; }},
        {"frag shift 40", [](struct lfs_superblock* s) { s->frag_shift = 40; }},
        {"frag above block", [](struct lfs_superblock* s) { s->frag_size = 16384; }},
        {"block mask", [](struct lfs_superblock* s) { s->block_mask = 8192; }},
        {"summary no larger than header", [](struct lfs_superblock* s) { s->summary_size = 48; }},
        {"inodes overflow block", [](struct lfs_superblock* s) { s->inodes_per_block = 65; }},
        {"no inodes per block", [](struct lfs_superblock* s) { s->inodes_per_block = 0; }},
        {"addrs per block", [](struct lfs_superblock* s) { s->addrs_per_block = 1024; }},
        {"segment shorter than a fragment", [](struct lfs_superblock* s) { s->seg_size = 512; }},
        {"segments beyond fs_size", [](struct lfs_superblock* s) { s->seg_count = 33; }},
        {"symlink length 61", [](struct lfs_superblock* s) { s->max_symlink_len = 61; }},
        {"usage records overflow block", [](struct lfs_superblock* s) { s->segusage_per_block = 342; }},
        {"no map entries per block", [](struct lfs_superblock* s) { s->ifile_per_block = 0; }},
        {"segment table too short", [](struct lfs_superblock* s) { s->segusage_per_block = 8; }},
        {"no cleaner information", [](struct lfs_superblock* s) { s->cleaner_info_blocks = 0; }},
    };
    // Each case spoils a fresh copy in one field, so a refusal belongs to that field alone.
    // Several sit just past a limit: 342 records of 24 bytes need 8208 bytes of an 8192-byte
    // block, and 8 records a block would need four table blocks for 31 segments where there is
    // one.
    for (const Case& c : cases) {
        struct lfs_superblock sb = good;
        c.spoil(&sb);
        EXPECT_EQ(lfs_sb_fields_ok(&sb), EINVAL) << c.what;
    }
    // Version 1 gives the segment size in blocks, so 128 of 8 KiB is the same 1 MiB. Its usage
    // records per block must be a power of two, which 512 is and 500 is not.
    struct lfs_superblock v1 = good;
    v1.version = 1;
    v1.seg_size = 128;  // blocks
    v1.v1_addr_shift = 3;
    v1.summary_size = LFS_V1_SUMMARY_SIZE;
    v1.segusage_per_block = 512;
    v1.ifile_per_block = 8192 / 12;
    EXPECT_EQ(lfs_sb_fields_ok(&v1), 0);
    v1.segusage_per_block = 500;  // version 1 masks by it
    EXPECT_EQ(lfs_sb_fields_ok(&v1), EINVAL);
}

// Finishing a summary advances the superblock's serial and stamps the new value, so summaries must
// be finished in the order they are to be replayed. The summary checksum has to be computed last
// because it covers the fields just stamped.
TEST(LfsSummary, WriteTimeFieldsAndChecksumsByVersion) {
    struct lfs_superblock sb = v2_sb();
    sb.serial = 41;
    sb.ident = 0xcafe0001;
    std::vector<uint8_t> a(sb.summary_size, 0), b(sb.summary_size, 0);
    lfs_sum_finish(&sb, a.data(), 0x1234, 1000);
    lfs_sum_finish(&sb, b.data(), 0x5678, 1001);
    const struct lfs_summary* sa = reinterpret_cast<const struct lfs_summary*>(a.data());
    const struct lfs_summary* sbp = reinterpret_cast<const struct lfs_summary*>(b.data());
    EXPECT_EQ(sa->sum_serial, 42u);  // back to back: n + 1, n + 2
    EXPECT_EQ(sbp->sum_serial, 43u);
    EXPECT_EQ(sb.serial, 43u);
    EXPECT_EQ(sa->sum_ident, 0xcafe0001u);
    EXPECT_EQ(sa->sum_create, 1000u);
    EXPECT_EQ(sa->sum_data_cksum, 0x1234u);
    EXPECT_EQ(sa->sum_cksum, lfs_summary_cksum(&sb, a.data()));
    EXPECT_NE(sa->sum_cksum, 0u);  // the serial and create words are covered

    // The same superblock is reused, so its serial staying at 43 shows that version 1 does not
    // advance it.
    sb.version = 1;
    sb.summary_size = LFS_V1_SUMMARY_SIZE;
    std::vector<uint8_t> c(sb.summary_size, 0);
    lfs_sum_finish(&sb, c.data(), 0, 77);
    const struct lfs_summary* sc = reinterpret_cast<const struct lfs_summary*>(c.data());
    EXPECT_EQ(sc->sum_ident, 77u);  // version 1 keeps the creation time here
    EXPECT_EQ(sc->sum_serial, 0u);
    EXPECT_EQ(sb.serial, 43u);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(lfs_sum_first_finfo(&sb, c.data())) - c.data(), 28);
}

// A record is 16 bytes plus 4 for each block, so one of 8 blocks puts the next at 48 + 16 + 32 =
// 96. The last length is that of the final block: a full 8192 for a 64 KiB run, or the fragment
// tail for a short one. Inode blocks round up, 17 inodes at 16 a block taking two. Free space is
// signed, and a negative result means the addition does not fit.
TEST(LfsSummary, RecordsAndAddressesShareTheBlock) {
    struct lfs_superblock sb = v2_sb();
    sb.inodes_per_block = 16;
    struct Len {
        uint32_t bcount, want;
    } lens[] = {{8192, 8192}, {3072, 3072}, {1024, 1024}, {65536, 8192}};
    for (const Len& l : lens)
        EXPECT_EQ(lfs_finfo_lastlength(&sb, l.bcount), l.want) << l.bcount;
    EXPECT_EQ(lfs_sum_ninoblocks(&sb, 0), 0u);
    EXPECT_EQ(lfs_sum_ninoblocks(&sb, 3), 1u);
    EXPECT_EQ(lfs_sum_ninoblocks(&sb, 17), 2u);

    std::vector<uint8_t> sum(sb.summary_size, 0);
    struct lfs_finfo* f = lfs_sum_first_finfo(&sb, sum.data());
    EXPECT_EQ(reinterpret_cast<uint8_t*>(f) - sum.data(), 48);
    f->finfo_nblocks = 8;  // one 64 KiB run
    EXPECT_EQ(reinterpret_cast<uint8_t*>(lfs_finfo_next(f)) - sum.data(), 48 + 16 + 32);
    // 1024 - 48 header - 976 of records leaves nothing; an address does not fit.
    EXPECT_EQ(lfs_sum_free_bytes(&sb, 976, 0), 0);
    EXPECT_EQ(lfs_sum_free_bytes(&sb, 972, 1), 0);
    EXPECT_LT(lfs_sum_free_bytes(&sb, 976, 1), 0);
}

TEST(LfsSummary, SuperblockAreaIsTheImageThenZeros) {
    struct lfs_superblock sb = v2_sb();
    sb.serial = 9;
    // Filling with 0xa5 makes bytes that were never written show up in the zero check at the end.
    std::vector<uint8_t> area(LFS_SBPAD, 0xa5);
    lfs_sb_to_area(&sb, area.data());
    // The sum is worked out here by hand, independently of the library's own checksum routine,
    // over the area as it would reach the disk.
    uint32_t x = 0;
    for (size_t i = 0; i < LFS_SB_CKSUM_LEN; i += 2)
        x ^= area[i] | area[i + 1] << 8;
    struct lfs_superblock back;
    memcpy(&back, area.data(), sizeof back);
    EXPECT_EQ(back.checksum, x);
    EXPECT_EQ(back.serial, 9u);
    for (size_t i = LFS_SBSIZE; i < LFS_SBPAD; i++)
        ASSERT_EQ(area[i], 0) << i;
}

}  // namespace
