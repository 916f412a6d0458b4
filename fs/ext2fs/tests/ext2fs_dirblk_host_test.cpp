// ext2 directory blocks as bytes: the judgement of an entry against its
// block and the packing of a slot for a new entry.

#include "fs/ext2fs/ext2fs_dirblk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace e2dirblk;

namespace {

struct ent {
    uint32_t ino;
    std::string name;
    int reclen;
};

// Lays entries out one after the other; bytes no entry covers are 0xa5.
std::vector<uint8_t> layout(const std::vector<ent>& ents, int size) {
    std::vector<uint8_t> b(size_t(size), 0xa5);
    int off = 0;
    for (const ent& e : ents) {
        uint8_t* ep = b.data() + off;
        set_ino(ep, e.ino);
        set_reclen(ep, e.reclen);
        ep[6] = uint8_t(e.name.size());
        set_type(ep, 1);
        memcpy(ep + kHeader, e.name.data(), e.name.size());
        off += e.reclen;
    }
    return b;
}

// The entries of a run, walked by record length.
std::vector<ent> walk(const uint8_t* b, int size) {
    std::vector<ent> out;
    for (int off = 0; off < size;) {
        const uint8_t* ep = b + off;
        const int rl = reclen(ep);
        if (rl <= 0 || off + rl > size) {
            ADD_FAILURE() << "record length " << rl << " at " << off;
            break;
        }
        out.push_back({ino(ep), std::string(name(ep), size_t(namlen(ep))), rl});
        off += rl;
    }
    return out;
}

TEST(Ext2Dirblk, EntryJudgedAgainstItsBlock) {
    struct row {
        const char* what;
        int inblk;
        uint32_t ino;
        int namelen;
        int reclen;
        damage want;
    };
    const row rows[] = {
        {"sound, spanning the block's end", 1000, 11, 4, 24, damage::none},
        {"unused entry with a stale name", 0, 0, 200, 1024, damage::none},
        {"record length 0", 0, 11, 1, 0, damage::small},
        {"record length 8", 0, 11, 1, 8, damage::small},
        {"record length 14", 0, 11, 1, 14, damage::unaligned},
        {"name of 5 in 12", 0, 11, 5, 12, damage::short_name},
        {"name of 255 in 260", 0, 11, 255, 260, damage::short_name},
        {"name length checked even when unused", 0, 0, 9, 12, damage::short_name},
        {"one word past the block", 1000, 11, 4, 28, damage::crosses},
        {"record length 65532 at 0", 0, 11, 1, 65532, damage::crosses},
        {"last inode", 0, 64, 1, 12, damage::none},
        {"inode past the last", 0, 65, 1, 12, damage::ino_range},
        {"inode 2^32 - 1", 0, 0xffffffffu, 1, 12, damage::ino_range},
        {"in use without a name", 0, 11, 0, 12, damage::no_name},
        {"unused without a name", 0, 0, 0, 1024, damage::none},
    };
    for (const row& r : rows) {
        std::vector<uint8_t> b(1024 + 8, 0);
        uint8_t* ep = b.data() + r.inblk;
        set_ino(ep, r.ino);
        set_reclen(ep, r.reclen);
        ep[6] = uint8_t(r.namelen);
        EXPECT_EQ(check(ep, r.inblk, 1024, 64), r.want) << r.what;
    }
    EXPECT_STREQ(damage_text(damage::crosses), "directory entry across blocks");
    EXPECT_STREQ(damage_text(damage::ino_range), "inode out of bounds");
}

// Free space scattered over a block (deleted entries merged into their
// predecessors and an unused one at the start) is gathered behind the
// last entry in use, where the new entry goes.
TEST(Ext2Dirblk, ScatteredSpaceIsCompacted) {
    std::vector<uint8_t> b = layout({{0, "gone", 20},
                                     {12, "a", 32},
                                     {13, "bbbbb", 24},
                                     {14, "cc", 64},
                                     {15, "ddddddddd", 116 + 768}},
                                    1024);
    std::vector<uint8_t> newent = layout({{99, std::string(20, 'n'), 0}}, 40);
    ASSERT_TRUE(pack_and_insert(b.data(), 1024, newent.data()));
    const std::vector<ent> got = walk(b.data(), 1024);
    ASSERT_EQ(got.size(), 5u);
    const uint32_t inos[] = {12, 13, 14, 15, 99};
    const int lens[] = {12, 16, 12, 20, 1024 - 60};
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].ino, inos[i]) << i;
        EXPECT_EQ(got[i].reclen, lens[i]) << i;
    }
    EXPECT_EQ(got[4].name, std::string(20, 'n'));
    EXPECT_EQ(got[3].name, "ddddddddd");
}

TEST(Ext2Dirblk, UnusedSlotTakesTheEntryAtItsStart) {
    std::vector<uint8_t> b = layout({{0, "old", 64}}, 64);
    std::vector<uint8_t> newent = layout({{7, "x", 0}}, 12);
    ASSERT_TRUE(pack_and_insert(b.data(), 64, newent.data()));
    const std::vector<ent> got = walk(b.data(), 64);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ino, 7u);
    EXPECT_EQ(got[0].reclen, 64);
    EXPECT_EQ(got[0].name, "x");
}

// A slot whose records do not tile it, or without the room the lookup
// promised, is left as it is.
TEST(Ext2Dirblk, SlotThatChangedIsRefused) {
    struct row {
        const char* what;
        std::vector<ent> ents;
        int count;
    };
    const row rows[] = {
        {"record past the slot", {{12, "a", 12}, {13, "b", 40}}, 32},
        {"record length 0", {{12, "a", 12}, {13, "b", 0}}, 32},
        {"unaligned record", {{12, "a", 14}, {13, "b", 18}}, 32},
        {"no room left", {{12, "a", 12}, {13, "bbbbbbbbbbbbbbbb", 24}}, 36},
    };
    for (const row& r : rows) {
        std::vector<uint8_t> b = layout(r.ents, r.count);
        const std::vector<uint8_t> before = b;
        std::vector<uint8_t> newent = layout({{99, "newname", 0}}, 20);
        EXPECT_FALSE(pack_and_insert(b.data(), r.count, newent.data())) << r.what;
        EXPECT_EQ(b, before) << r.what;
    }
}

}  // namespace
