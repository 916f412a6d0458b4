// The crash dump's header block, byte by byte as a dump reader sees it,
// and where the dump lands in its partition.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include "arch/arm/include/machine/bootconfig.h"
#include "arch/arm/kcore_dump.h"

namespace {

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

TEST(kcore_dump, header_block_as_a_reader_sees_it) {
    struct bootconfig bc = {};
    bc.dram[0].address = 0x00000000;
    bc.dram[0].pages = 16384;  // 64 MiB
    bc.dramblocks = 1;
    uint8_t blk[KCORE_BLKSIZE];
    memset(blk, 0xa5, sizeof blk);
    ASSERT_EQ(cpu_dump_header(blk, 0x00054000, &bc), 0);

    const uint8_t magic[] = {0x04, 0x8f, 0x8f, 0xca};
    EXPECT_EQ(memcmp(blk, magic, 4), 0);
    EXPECT_EQ(le32(blk + 4), 504u);
    EXPECT_EQ(le32(blk + 8), 1u);           // header version
    EXPECT_EQ(le32(blk + 12), 0u);          // flags
    EXPECT_EQ(le32(blk + 16), 0x00054000u); // kernel L1 table
    EXPECT_EQ(le32(blk + 20), 0u);          // no user L1 table
    EXPECT_EQ(blk[24] | blk[25] << 8, 0);
    EXPECT_EQ(le32(blk + 28), 1u);          // segments
    EXPECT_EQ(le32(blk + 32), 0x20u);       // their list, from offset 8
    EXPECT_EQ(le64(blk + 40), 0u);
    EXPECT_EQ(le64(blk + 48), 64ull << 20);
    for (size_t i = 56; i < sizeof blk; i++) ASSERT_EQ(blk[i], 0) << "byte " << i;
    for (size_t i = 36; i < 40; i++) ASSERT_EQ(blk[i], 0) << "byte " << i;
}

TEST(kcore_dump, segment_start_and_size_use_all_64_bits) {
    struct bootconfig bc = {};
    bc.dram[0].address = 0xc0000000;
    bc.dram[0].pages = 0x100000;  // 4 GiB: does not fit 32 bits
    bc.dramblocks = 1;
    uint8_t blk[KCORE_BLKSIZE];
    ASSERT_EQ(cpu_dump_header(blk, 0, &bc), 0);
    EXPECT_EQ(le64(blk + 40), 0xc0000000ull);
    EXPECT_EQ(le64(blk + 48), 1ull << 32);
}

// 8 + 32 bytes of header and 16 a segment must fit one 512-byte block.
TEST(kcore_dump, header_fits_one_block_up_to_29_segments) {
    EXPECT_EQ(cpu_dump_header_blocks(0), 1);
    EXPECT_EQ(cpu_dump_header_blocks(29), 1);
    EXPECT_EQ(cpu_dump_header_blocks(30), -1);
}

TEST(kcore_dump, a_count_beyond_the_ram_record_is_refused) {
    struct bootconfig bc = {};
    bc.dramblocks = 2;  // the record holds one block
    uint8_t blk[KCORE_BLKSIZE];
    memset(blk, 0xa5, sizeof blk);
    EXPECT_EQ(cpu_dump_header(blk, 0, &bc), -1);
    for (uint8_t b : blk) ASSERT_EQ(b, 0);
}

TEST(kcore_dump, layout_in_the_partition) {
    constexpr long kUnset = -7;
    const struct {
        long nblks;
        u_int blocks, pages;
        long lo;
        int size;
    } cases[] = {
        // 8 blocks a page and the header block, clear of the first 8.
        {8 * 1000 + 8, 1, 1000, kUnset, 0},     // too small
        {8 * 1000 + 9, 1, 1000, 8, 1000},       // one more block fits
        {100000, 1, 1000, 100000 - 8001, 1000}, // the dump ends at the end
        {8, 1, 0, kUnset, kUnset},              // 8 blocks or fewer: untouched
        {-1, 1, 1000, kUnset, kUnset},          // size unknown: untouched
        {9, 0, 0, 8, 0},                        // no RAM recorded
        {100000, 30, 1, kUnset, 0},             // header does not fit
    };
    for (const auto& c : cases) {
        long lo = kUnset;
        int size = static_cast<int>(kUnset);
        cpu_dump_layout(c.nblks, c.blocks, c.pages, &lo, &size);
        EXPECT_EQ(lo, c.lo) << c.nblks << " blocks, " << c.pages << " pages";
        EXPECT_EQ(size, c.size) << c.nblks << " blocks, " << c.pages << " pages";
    }
}

}  // namespace
