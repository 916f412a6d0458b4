// Directory blocks as bytes: entry judgement and slot packing in both
// entry layouts.

#include "ufs/ufs/ufs_dirblk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace ufsdirblk;

namespace {

// Builds directory blocks byte by byte and runs them through check and pack_and_insert, in both
// entry layouts. One test writes a single entry at a chosen offset and compares the verdict of
// check with the row's. The other turns a list of entries into bytes with layout, inserts a record
// from newent, then reads the slot back with parse and compares the two lists as text through
// show. The inode number 9 marks the inserted entry, so no row may use it for an entry already
// there.
struct ent {
    uint32_t ino;
    std::string name;
    int reclen;
    uint8_t type = 8;
};

// Lays entries out one after the other in the layout of the format.
std::vector<uint8_t> layout(const std::vector<ent>& ents, int size, bool oldfmt) {
    // The filler is nonzero so that a missing terminator or a byte left unwritten does not pass
    // for a zero.
    std::vector<uint8_t> b(size_t(size), 0xa5);
    int off = 0;
    for (const ent& e : ents) {
        uint8_t* ep = b.data() + off;
        set_ino(ep, e.ino);
        set_reclen(ep, e.reclen);
        // The old layout keeps the name length in byte 6 and zero in byte 7; the other keeps the
        // type in byte 6 and the length in byte 7.
        ep[6] = oldfmt ? uint8_t(e.name.size()) : e.type;
        ep[7] = oldfmt ? 0 : uint8_t(e.name.size());
        std::memcpy(ep + kHeader, e.name.data(), e.name.size());
        ep[kHeader + e.name.size()] = 0;
        // A zero record length is stored as given, but the next entry still needs a place, so the
        // step is then the smallest record for the name: "efgh" takes 8 + 4 + 1 = 13 bytes,
        // rounded up to 16.
        off += e.reclen != 0 ? e.reclen : dirsiz(int(e.name.size()));
    }
    return b;
}

// Reads a run of entries back; stops at the first unusable record length.
std::vector<ent> parse(const uint8_t* p, int count, bool oldfmt) {
    std::vector<ent> out;
    for (int off = 0; off < count;) {
        const uint8_t* ep = p + off;
        const int rl = reclen(ep);
        // A zero length would keep the loop on the same entry for ever, and one past count would
        // read outside the run. The marker entry makes the comparison fail visibly instead.
        if (rl == 0 || off + rl > count) {
            out.push_back({0xdeadbeef, "<broken>", rl});
            break;
        }
        out.push_back({ino(ep), std::string(name(ep), size_t(namlen(ep, oldfmt))), rl, type(ep, oldfmt)});
        off += rl;
    }
    return out;
}

// The record is built in the newer layout even for old-layout rows, since the swap of bytes 6 and
// 7 is part of what is tested. Its record length stays 0: the final length depends on the space
// packing frees. The zero fill supplies the NUL after the name.
std::vector<uint8_t> newent(uint32_t inum, const std::string& nm, uint8_t t) {
    std::vector<uint8_t> e(size_t(dirsiz(int(nm.size()))), 0);
    set_ino(e.data(), inum);
    e[6] = t;
    e[7] = uint8_t(nm.size());
    std::memcpy(e.data() + kHeader, nm.data(), nm.size());
    return e;
}

// As strings, a mismatch prints both lists in full.
std::string show(const std::vector<ent>& v) {
    std::string s;
    for (const ent& e : v)
        s += "{" + std::to_string(e.ino) + "," + e.name + "," + std::to_string(e.reclen) + "," +
             std::to_string(e.type) + "}";
    return s;
}

TEST(UfsDirBlock, JudgesEntriesByTheirBlock) {
    struct row {
        const char* what;
        bool oldfmt;
        int offset;       // within the 512-byte block
        uint32_t inum;
        int rl;
        // Given apart from nm, so that a row can claim a length its bytes do not bear out.
        int nl;
        char nm[12];      // name bytes, then what follows them
        damage want;
    };
    // The limits are met exactly: 500 + 12 = 512 passes and 500 + 16 = 516 does not. A 255-byte
    // name needs 8 + 255 + 1 = 264 bytes, more than a record of 256. An empty entry is excused its
    // name but not its bounds, as 508 + 12 = 520 shows.
    const row rows[] = {
        {"sound entry", false, 0, 5, 12, 3, "abc\0", damage::none},
        {"last entry reaching the block end", false, 500, 5, 12, 3, "abc\0", damage::none},
        {"record length zero", false, 0, 5, 0, 3, "abc\0", damage::length},
        {"record length not a multiple of 4", false, 0, 5, 14, 3, "abc\0", damage::length},
        {"record crossing the block end", false, 500, 5, 16, 3, "abc\0", damage::length},
        {"name longer than its record", false, 0, 5, 16, 40, "abc\0", damage::length},
        {"longest name in a short record", false, 256, 5, 256, 255, "abc\0", damage::length},
        {"NUL inside the name", false, 0, 5, 12, 3, "a\0c\0", damage::nul},
        {"name not followed by NUL", false, 0, 5, 16, 3, "abcx", damage::unended},
        {"empty entry with a bad name", false, 0, 0, 12, 3, "a\0cx", damage::none},
        {"empty entry still bounded", false, 508, 0, 12, 0, "\0", damage::length},
        {"old layout reads byte 6", true, 0, 5, 12, 3, "abc\0", damage::none},
        {"old layout name past record", true, 0, 5, 12, 9, "abcdefghi\0", damage::length},
        {"old layout NUL inside name", true, 0, 5, 12, 3, "ab\0\0", damage::nul},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The extra 64 bytes take the header and name of the entry at offset 508, which end at 508
        // + 8 + 12 = 528.
        std::vector<uint8_t> blk(kDirBlk + 64, 0);
        uint8_t* ep = blk.data() + r.offset;
        set_ino(ep, r.inum);
        set_reclen(ep, r.rl);
        ep[6] = r.oldfmt ? uint8_t(r.nl) : 8;
        ep[7] = r.oldfmt ? 0 : uint8_t(r.nl);
        // The literal with its terminating NUL: the bytes after the name.
        std::memcpy(ep + kHeader, r.nm, sizeof(row::nm));
        EXPECT_EQ(int(check(ep, r.offset, r.oldfmt)), int(r.want));
    }
}

TEST(UfsDirBlock, PackingMakesRoomAndKeepsOrder) {
    struct row {
        const char* what;
        bool oldfmt;
        std::vector<ent> before;  // the slot, reclens summing to count
        std::string newname;
        packed want;
        std::vector<ent> after;  // on success
    };
    // In the three-entry row the slot is 20 + 20 + 24 = 64 bytes. The names need 12, 12 and 16,
    // which leaves 24 for "fourfour"; it needs 20 and takes all 24, so that the lengths still sum
    // to the slot.
    const std::vector<row> rows = {
        {"entry with spare space: new entry follows it", false,
         {{5, "a", 100}}, "bb", packed::ok,
         {{5, "a", 12}, {9, "bb", 88}}},
        {"spare space spread over three entries", false,
         {{5, "one", 20}, {6, "two", 20}, {7, "three", 24}}, "fourfour", packed::ok,
         {{5, "one", 12}, {6, "two", 12}, {7, "three", 16}, {9, "fourfour", 24}}},
        {"empty first entry of a block is packed away", false,
         {{0, "gone", 40}, {6, "kept", 24}}, "new", packed::ok,
         {{6, "kept", 16}, {9, "new", 48}}},
        {"all empty: new entry takes the slot", false,
         {{0, "x", 64}}, "fits", packed::ok,
         {{9, "fits", 64}}},
        {"whiteout of the same name is replaced", false,
         {{5, "a", 12}, {kWhiteoutIno, "ghost", 36, kTypeWhiteout}}, "ghost", packed::ok,
         {{5, "a", 12}, {9, "ghost", 36}}},
        {"whiteout of another name stays", false,
         {{kWhiteoutIno, "ghost", 36, kTypeWhiteout}}, "other", packed::ok,
         {{kWhiteoutIno, "ghost", 16, kTypeWhiteout}, {9, "other", 20}}},
        {"too little space", false,
         {{5, "abcd", 16}, {6, "efgh", 16}}, "ijk", packed::append, {}},
        {"record past the slot", false,
         {{5, "abcd", 16}, {6, "efgh", 40}}, "ijk", packed::broken, {}},
        {"record length zero", false,
         {{5, "abcd", 16}, {6, "efgh", 0}}, "ijk", packed::broken, {}},
        {"old layout entries move and the new one is swapped", true,
         {{5, "one", 20}, {6, "two", 28}}, "three", packed::ok,
         {{5, "one", 12, 0}, {6, "two", 12, 0}, {9, "three", 24, 0}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        int count = 0;
        for (const ent& e : r.before) count += e.reclen;
        // The sum of the lengths is no use when one of them is bad. With 32 the second entry
        // starts at 16, inside the slot, and its length of 40 or 0 is what must be refused.
        if (r.want == packed::broken) count = 32;
        std::vector<uint8_t> blk = layout(r.before, 64 + count, r.oldfmt);
        const std::vector<uint8_t> orig = blk;
        const std::vector<uint8_t> ne = newent(9, r.newname, r.oldfmt ? 0 : 8);
        // No entry can start at -1, so an offset that was never stored cannot match.
        int at = -1;
        const packed got = pack_and_insert(blk.data(), count, ne.data(), r.oldfmt, &at);
        ASSERT_EQ(int(got), int(r.want));
        if (got != packed::ok) {
            // A refusal must come before the first write: the block stays as it was, byte for
            // byte.
            EXPECT_EQ(blk, orig);
            continue;
        }
        std::vector<ent> want = r.after;
        for (ent& e : want) {
            // Old-layout entries carry no type, and parse is expected to report 0 for them.
            if (r.oldfmt) e.type = 0;
        }
        EXPECT_EQ(show(parse(blk.data(), count, r.oldfmt)), show(want));
        // The running sum of the expected lengths gives the offset to be reported, 12 for "bb"
        // after "a".
        int off = 0;
        for (const ent& e : want) {
            if (e.ino == 9) {
                EXPECT_EQ(at, off);
            }
            off += e.reclen;
        }
        // The bytes past the slot are not touched.
        EXPECT_TRUE(std::equal(blk.begin() + count, blk.end(), orig.begin() + count));
        // The slot starts at the block's start, so an offset in it serves as the block offset
        // check expects.
        for (int o = 0; o < count; o += reclen(blk.data() + o))
            EXPECT_EQ(int(check(blk.data() + o, o, r.oldfmt)), int(damage::none)) << "at " << o;
    }
}

}  // namespace
