// Directory blocks as bytes on the board: the entry checks and the slot
// packing compiled for the ARM, over a buffer placed at an odd address so
// that no access may lean on alignment.

#include "lib/libkern/libkern.h"
#include "sys/ktest.h"
#include "ufs/ufs/ufs_dirblk.h"

namespace {

namespace db = ufsdirblk;

alignas(4) uint8_t area[db::kDirBlk + 8];

void put(uint8_t* ep, uint32_t ino, int reclen, const char* name, bool oldfmt) {
    const int nl = int(libkern::strlen(name));
    db::set_ino(ep, ino);
    db::set_reclen(ep, reclen);
    ep[6] = oldfmt ? uint8_t(nl) : 8;
    ep[7] = oldfmt ? 0 : uint8_t(nl);
    libkern::memcpy(ep + db::kHeader, name, size_t(nl) + 1);
}

KTEST(ufsdir, checks_and_packing_at_an_odd_address) {
    constexpr bool kFormats[] = {false, true};
    for (const bool oldfmt : kFormats) {
        uint8_t* blk = area + 1;
        libkern::memset(area, 0, sizeof area);
        // Three entries with 8, 8 and 16 bytes to spare: 32 in all.
        put(blk, 0x01020305, 20, "one", oldfmt);
        put(blk + 20, 0x01020306, 20, "two", oldfmt);
        put(blk + 40, 0x01020307, 32, "three", oldfmt);
        KT_EXPECT_EQ(db::ino(blk), 0x01020305u);
        KT_EXPECT_EQ(db::namlen(blk + 40, oldfmt), 5);
        KT_EXPECT_TRUE(db::check(blk + 40, 40, oldfmt) == db::damage::none);
        KT_EXPECT_TRUE(db::check(blk + 40, 500, oldfmt) == db::damage::length);

        alignas(4) uint8_t ne[24] = {};
        db::set_ino(ne, 9);
        ne[6] = oldfmt ? 0 : 8;
        ne[7] = 13;
        libkern::memcpy(ne + db::kHeader, "thirteen-char", 14);
        int at = -1;
        KT_ASSERT_TRUE(db::pack_and_insert(blk, 72, ne, oldfmt, &at) == db::packed::ok);
        KT_EXPECT_EQ(at, 40);
        KT_EXPECT_EQ(db::reclen(blk), 12);
        KT_EXPECT_EQ(db::reclen(blk + 12), 12);
        KT_EXPECT_EQ(db::ino(blk + 12), 0x01020306u);
        KT_EXPECT_EQ(db::reclen(blk + 24), 16);
        KT_EXPECT_EQ(db::reclen(blk + 40), 32);
        KT_EXPECT_EQ(db::namlen(blk + 40, oldfmt), 13);
        KT_EXPECT_TRUE(db::same_name(blk + 40, oldfmt, "thirteen-char", 13));
    }
}

}  // namespace
