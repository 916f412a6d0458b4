// Continuation areas on a device: a name continued in a CE area past the
// 255-byte record limit falls back to the ISO name when it is too long, an
// ER found only in a CE area is accepted, and a chain pointing back at
// itself ends.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fs/cd9660/cd9660_node.h"
#include "fs/cd9660/iso.h"
#include "fs/cd9660/iso_rrip.h"
#include "sys/fcntl.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/tests/ffs_host_env.h"
#include "vfs/vfs_internal.h"

extern "C" void cd9660_defattr(const uint8_t*, struct cd9660_inode*, struct buf*) {}
extern "C" void cd9660_deftstamp(const uint8_t*, struct cd9660_inode*, struct buf*) {}

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kBlock = 2048;
constexpr int kBlocks = 64;

// Writes v in both byte orders, little-endian in b[0..3] and big-endian in b[4..7]: 40 becomes 28
// 00 00 00 00 00 00 28 in hex.
void put733(uint8_t* b, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        b[i] = static_cast<uint8_t>(v >> (8 * i));
        b[7 - i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Four header bytes and three 8-byte both-endian numbers make the 28: block at 4, offset at 12,
// length at 20.
Bytes ce(uint32_t blk, uint32_t off, uint32_t len) {
    Bytes e(28);
    e[0] = 'C';
    e[1] = 'E';
    e[2] = 28;
    e[3] = 1;
    put733(&e[4], blk);
    put733(&e[12], off);
    put733(&e[20], len);
    return e;
}

// The length byte counts the 5 header bytes too, so s may have at most 250 bytes. Flag 1 says that
// the name goes on in a later NM entry, 0 that it ends here.
Bytes nm(int flags, const std::string& s) {
    Bytes e = {'N', 'M', static_cast<uint8_t>(5 + s.size()), 1, static_cast<uint8_t>(flags)};
    e.insert(e.end(), s.begin(), s.end());
    return e;
}

Bytes record(const std::string& name, uint32_t extent, const std::vector<Bytes>& ents) {
    Bytes r(33);
    put733(&r[2], extent);
    r[32] = static_cast<uint8_t>(name.size());
    r.insert(r.end(), name.begin(), name.end());
    // The entries must start at an even offset. "SHORT.;1" has 8 bytes, 33 + 8 = 41, so one pad
    // byte moves them to 42; "X;1" ends at 36 and needs none.
    if (name.size() % 2 == 0)
        r.push_back(0);
    for (const auto& e : ents)
        r.insert(r.end(), e.begin(), e.end());
    // One byte holds the record's length, so a record stays within 255 bytes; longer names have to
    // go through ce().
    r[0] = static_cast<uint8_t>(r.size());
    return r;
}

class Cd9660Cont : public ::testing::Test {
   protected:
    void SetUp() override {
        disk_.assign(static_cast<size_t>(kBlock) * kBlocks, 0);
        memset(&mount_, 0, sizeof mount_);
        memset(&imp_, 0, sizeof imp_);
        imp_.im_mountp = &mount_;
        imp_.logical_block_size = kBlock;
        imp_.im_bshift = 11;
        imp_.im_bmask = kBlock - 1;
        imp_.volume_space_size = kBlocks;
        imp_.root_extent = 20;
    }
    void TearDown() override {
        // devvp_ is still null if the test stopped before attach() made it. The close needs the
        // lock, and vput() then drops both lock and reference.
        if (devvp_ != nullptr) {
            (void)vn_lock(devvp_, LK_EXCLUSIVE | LK_RETRY);
            (void)VOP_CLOSE(devvp_, FREAD, NOCRED);
            vput(devvp_);
        }
    }
    // Call it before attach(), which hands disk_ to the environment. The bytes must end within the
    // 64 blocks.
    void place(int blk, int off, const Bytes& b) { memcpy(&disk_[blk * kBlock + off], b.data(), b.size()); }
    void attach() {
        env_.load_bytes(disk_);
        ASSERT_EQ(bdevvp(env_.devno(), &devvp_), 0);
        (void)vn_lock(devvp_, LK_EXCLUSIVE | LK_RETRY);
        ASSERT_EQ(VOP_OPEN(devvp_, FREAD, NOCRED), 0);
        (void)VOP_UNLOCK(devvp_);
        imp_.im_devvp = devvp_;
    }
    std::string name(const Bytes& rec) {
        uint8_t out[ISO_MAXNAMLEN + 1];
        uint16_t len = 0;
        uint64_t ino = 0;
        cd9660_rrip_getname(rec.data(), out, &len, &ino, &imp_);
        // The length comes from len, not from a terminating zero.
        return std::string(reinterpret_cast<char*>(out), len);
    }

    ffs_test::env env_;
    Bytes disk_;
    struct vnode* devvp_ = nullptr;
    struct mount mount_;
    struct cd9660_mnt imp_;
};

TEST_F(Cd9660Cont, NameJoinedAcrossAreas) {
    Bytes area = nm(1, std::string(200, 'b'));
    Bytes tail = nm(0, "end");
    area.insert(area.end(), tail.begin(), tail.end());
    place(30, 100, area);
    attach();
    // The area is 205 + 8 = 213 bytes at offset 100, so the CE offset is used too; the joined name
    // has 1 + 200 + 3 = 204 bytes.
    EXPECT_EQ(name(record("X;1", 40, {nm(1, "a"), ce(30, 100, static_cast<uint32_t>(area.size()))})),
              "a" + std::string(200, 'b') + "end");
}

TEST_F(Cd9660Cont, NameOf300BytesFallsBack) {
    // Both halves are valid entries by themselves; their sum of 300 is what passes the limit.
    Bytes area = nm(1, std::string(150, 'x'));
    Bytes more = nm(0, std::string(150, 'y'));
    area.insert(area.end(), more.begin(), more.end());
    place(30, 0, area);
    attach();
    EXPECT_EQ(name(record("SHORT.;1", 40, {ce(30, 0, static_cast<uint32_t>(area.size()))})), "SHORT.;1");
}

TEST_F(Cd9660Cont, ChainBackToItselfEnds) {
    // Each pass appends one byte and points at the same area again: the
    // bound ends the chain and the name stays short of the maximum.
    Bytes area = nm(1, "z");
    Bytes again = ce(30, 0, 0);
    area.insert(area.end(), again.begin(), again.end());
    // The CE entry follows the 6-byte NM entry, hence the 6. Its length can be filled in only now
    // that the area's full size, 6 + 28 = 34, is known.
    put733(&area[6 + 4], 30);
    put733(&area[6 + 12], 0);
    put733(&area[6 + 20], static_cast<uint32_t>(area.size()));
    place(30, 0, area);
    attach();
    std::string got = name(record("LOOP;1", 40, {ce(30, 0, static_cast<uint32_t>(area.size()))}));
    EXPECT_EQ(got, "LOOP;1");  // never finished: the ISO name
}

TEST_F(Cd9660Cont, ExtensionInContinuationArea) {
    Bytes er = {'E', 'R', 8 + 10, 1, 10, 0, 0, 1};
    const std::string id = "RRIP_1991A";
    er.insert(er.end(), id.begin(), id.end());
    place(31, 0, er);
    attach();
    Bytes sp = {'S', 'P', 7, 1, 0xbe, 0xef, 0};
    // The one-byte zero name and the extent equal to root_extent make this the root's own "."
    // record. SP stays in the record and ER sits in block 31; the expected 0 is SP's last byte,
    // the skip.
    Bytes root = record(std::string(1, '\0'), imp_.root_extent, {sp, ce(31, 0, static_cast<uint32_t>(er.size()))});
    EXPECT_EQ(cd9660_rrip_offset(root.data(), &imp_), 0);
}

}  // namespace
