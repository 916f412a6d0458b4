// Inode numbers, block charges and truncation of the log-structured file
// system.  The arithmetic (free-space test, predecessor search, splay
// tree, freed-space runs) is driven on a bare file-system record; the rest
// runs on builder images mounted through the real mount call, reading the
// inode map and the counters back from the kernel's own records, with the
// checker run on the disk after every case that writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fs/lfs/lfs_alloc_int.h"
#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/tests/lfs_host_env.h"
#include "fs/lfs/ulfsmount.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace {

using namespace lfs_alloc;

std::unique_ptr<struct lfs_fs> bare_fs() {
    auto fs = std::make_unique<struct lfs_fs>();
    fs->sb.version = 2;
    fs->sb.block_size = 8192;
    fs->sb.block_shift = 13;
    fs->sb.block_mask = 8191;
    fs->sb.frag_size = 1024;
    fs->sb.frag_shift = 10;
    fs->sb.frag_mask = 1023;
    fs->sb.frags_per_block = 8;
    fs->sb.seg_size = 65536;
    fs->sb.seg_count = 10;
    return fs;
}

// E = free - dirty_meta * clean / segs; R = pct * (disk - meta - that) / 100.
// With disk 10000, dirty_meta 100, 5 of 10 segments clean, 10 %: E =
// free - 50, R = 985.
struct space_case {
    const char* name;
    int32_t free_frags;
    int64_t n;
    bool user_ok;
    bool root_ok;
};
const space_case kSpace[] = {
    {"well above the reserve", 5000, 8, true, true},
    {"exactly n plus the reserve", 1043, 8, true, true},
    {"one short of the reserve", 1042, 8, false, true},
    {"inside the reserve", 100, 8, false, true},
    {"exactly n", 58, 8, false, true},
    {"below n", 57, 8, false, false},
    {"metadata share above free", 10, 1, false, false},
};

TEST(LfsBlockCharge, FreeSpaceTestHoldsTheReserveForTheRightOnly) {
    kauth_test::models_up();
    kauth_cred_t root = kauth_test::cred_of(0);
    kauth_cred_t user = kauth_test::cred_of(1000);
    auto fs = bare_fs();
    fs->sb.disk_size = 10000;
    fs->sb.dirty_meta = 100;
    fs->sb.clean_segs = 5;
    fs->sb.min_free_pct = 10;
    for (const space_case& c : kSpace) {
        fs->sb.free_frags = c.free_frags;
        EXPECT_EQ(space_ok(fs.get(), user, c.n), c.user_ok) << c.name;
        EXPECT_EQ(space_ok(fs.get(), root, c.n), c.root_ok) << c.name;
        EXPECT_EQ(space_ok(fs.get(), nullptr, c.n), c.root_ok) << c.name << " (no credential)";
    }
    kauth_cred_free(root);
    kauth_cred_free(user);
}

struct pred_case {
    const char* name;
    std::vector<uint32_t> free;
    uint32_t ino;
    uint32_t want;
};
const pred_case kPred[] = {
    {"empty list", {}, 25, 0},
    {"same word below", {10, 40}, 25, 10},
    {"same word, not above", {40}, 39, 0},
    {"upper word of the query", {40}, 45, 40},
    {"lower word, skipping an empty one", {3}, 70, 3},
    {"the word just below", {33}, 64, 33},
    {"nothing below the head", {70}, 40, 0},
    {"first word only", {5}, 6, 5},
    {"highest of several below", {2, 7, 30, 31}, 100, 31},
};

TEST(LfsInodeFree, PredecessorSearchFindsTheNearestFreeInodeBelow) {
    auto fs = bare_fs();
    std::vector<uint32_t> map(8);
    fs->free_bitmap = map.data();
    for (const pred_case& c : kPred) {
        std::fill(map.begin(), map.end(), 0);
        for (uint32_t i : c.free) map[i / 32] |= 1u << (i & 31);
        fs->sb.free_head = c.free.empty() ? 0 : *std::min_element(c.free.begin(), c.free.end());
        EXPECT_EQ(free_predecessor(fs.get(), c.ino), c.want) << c.name;
    }
    fs->free_bitmap = nullptr;
}

TEST(LfsRegisteredBlocks, SplayTreeAgreesWithAnOrderedSet) {
    struct lfs_inode_ext ext{};
    std::mt19937 rng(7);
    std::vector<std::unique_ptr<struct lfs_lbnentry>> nodes;
    std::map<int64_t, struct lfs_lbnentry*> model;
    for (int step = 0; step < 4000; step++) {
        const int64_t lbn = rng() % 300;
        if (rng() % 3 != 0) {
            nodes.push_back(std::make_unique<struct lfs_lbnentry>());
            nodes.back()->lbn = lbn;
            struct lfs_lbnentry* dup = splay_insert(&ext, nodes.back().get());
            if (model.count(lbn)) {
                ASSERT_EQ(dup, model[lbn]) << "a duplicate must return the node already there";
            } else {
                ASSERT_EQ(dup, nullptr);
                model[lbn] = nodes.back().get();
            }
        } else {
            struct lfs_lbnentry* found = splay_find(&ext, lbn);
            ASSERT_EQ(found, model.count(lbn) ? model[lbn] : nullptr) << lbn;
            if (found != nullptr) {
                splay_remove(&ext, found);
                model.erase(lbn);
            }
        }
        struct lfs_lbnentry* min = splay_min(&ext);
        ASSERT_EQ(min, model.empty() ? nullptr : model.begin()->second);
    }
}

// Freed space is collected in runs by segment; a run is recorded when the
// next block lies elsewhere, holes and unwritten blocks record nothing,
// and a segment met twice gets one record.
TEST(LfsTruncate, FreedRunsBecomeOneCorrectionPerSegment) {
    auto fs = bare_fs();
    struct lfs_inode ip{};
    struct lfs_inode_ext ext{};
    ip.inode_ext = &ext;
    ip.i_lfs = fs.get();
    int64_t lastseg = -1;
    uint64_t num = 0;
    // 64 fragments per segment.
    const lfs_daddr_t addrs[] = {70, 80, 0, LFS_UNWRITTEN, 130, 140, 100, 200};
    for (lfs_daddr_t a : addrs) blkfree(fs.get(), &ip, a, 8192, &lastseg, &num);
    blkfree(fs.get(), &ip, 75, 1500, &lastseg, &num);  // a fragment tail, raised to 2048
    std::map<uint32_t, uint32_t> got;
    for (struct lfs_seguse_delta* d = ext.lfs_segdhd; d != nullptr; d = d->next) {
        EXPECT_EQ(got.count(d->segnum), 0u) << "segment " << d->segnum << " recorded twice";
        got[d->segnum] = d->num;
    }
    EXPECT_EQ(got, (std::map<uint32_t, uint32_t>{{1, 3 * 8192}, {2, 2 * 8192}, {3, 8192}}));
    EXPECT_EQ(lastseg, 1);
    EXPECT_EQ(num, 2048u);
    while (struct lfs_seguse_delta* d = ext.lfs_segdhd) {
        ext.lfs_segdhd = d->next;
        kern_free(d);
    }
}

// ---- mounted

class LfsInodeMounted : public ::testing::Test {
protected:
    lfs_test::env e;
    kauth_cred_t root = nullptr;
    kauth_cred_t user = nullptr;

    void SetUp() override {
        // The mount wants room for nine blocks in the buffer memory's
        // low-water mark; the host environment's default is smaller.
        if (bufmem_lowater < (4u << 20)) bufmem_lowater = 4u << 20;
        // Directory operations reserve locked-queue room against nbuf:
        // 1000 headers leave 365 buffers to wait for.
        if (nbuf < 1000) nbuf = 1000;
        kauth_test::models_up();
        root = kauth_test::cred_of(0);
        user = kauth_test::cred_of(1000);
    }
    void TearDown() override {
        kauth_cred_free(root);
        kauth_cred_free(user);
    }

    struct lfs_fs* fs() { return e.ulfs()->um_lfs; }

    uint64_t ino_of(const std::string& rel) {
        struct vattr va;
        return e.attrs(rel, &va) == 0 ? va.va_fileid : 0;
    }
    int unlink(const std::string& rel) { return do_sys_unlink(("/mnt/" + rel).c_str(), UIO_SYSSPACE); }

    // The free list as the inode map has it, from the head, at most max.
    std::vector<uint32_t> free_list(size_t max = 100000) {
        std::vector<uint32_t> out;
        struct buf* bp;
        uint32_t ino = lfs_cleaner_info_get(fs(), &bp)->free_head;
        brelse(bp, 0);
        while (ino != 0 && out.size() < max) {
            out.push_back(ino);
            ino = lfs_ientry_get(fs(), ino, &bp)->if_nextfree;
            brelse(bp, 0);
        }
        return out;
    }
    uint32_t tail() {
        struct buf* bp;
        const uint32_t t = lfs_cleaner_info_get(fs(), &bp)->free_tail;
        brelse(bp, 0);
        return t;
    }
    bool bit(uint64_t ino) { return (fs()->free_bitmap[ino / 32] >> (ino & 31)) & 1; }
    uint64_t entries() { return map_entries(fs(), LFS_VTOI(fs()->ifile_vnode)->i_size); }

    // A file's vnode, locked.
    struct vnode* locked(const std::string& rel) {
        struct vnode* vp = nullptr;
        if (e.lookup(rel, &vp) != 0) return nullptr;
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        return vp;
    }

    void unmount_and_check() {
        ASSERT_EQ(e.unmount(), 0) << ffs_test::console();
        EXPECT_EQ(e.check(), 0) << e.tool_output;
    }
};

// Inodes freed high, low, middle (as 40, 10, 25) rejoin the list in
// ascending order ahead of the rest, the bitmap marks them, and the next
// file takes the lowest.
TEST_F(LfsInodeMounted, FreedInodesRejoinTheListAscending) {
    ASSERT_EQ(e.mount_image("v2-8k1k"), 0) << ffs_test::console();
    std::vector<std::pair<uint64_t, std::string>> made;
    for (int i = 0; i < 12; i++) {
        const std::string name = "f" + std::to_string(i);
        ASSERT_EQ(e.create(name, "x"), 0);
        made.emplace_back(ino_of(name), name);
    }
    std::sort(made.begin(), made.end());
    const uint64_t lo = made[0].first, mid = made[5].first, hi = made[10].first;
    // Each removal is written before the next, so that the directory
    // operation lets the vnode go and its number is freed in that order.
    for (size_t k : {10, 0, 5}) {
        ASSERT_EQ(unlink(made[k].second), 0);
        ASSERT_EQ(e.sync(), 0);
    }
    const std::vector<uint32_t> list = free_list(4);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(std::vector<uint32_t>(list.begin(), list.begin() + 3), (std::vector<uint32_t>{
                                                                         static_cast<uint32_t>(lo),
                                                                         static_cast<uint32_t>(mid),
                                                                         static_cast<uint32_t>(hi)}));
    EXPECT_GT(list[3], made[11].first);
    for (uint64_t ino : {lo, mid, hi}) EXPECT_TRUE(bit(ino)) << ino;
    EXPECT_FALSE(bit(made[1].first));
    EXPECT_EQ(fs()->sb.free_head, lo);
    ASSERT_EQ(e.create("again", "y"), 0);
    EXPECT_EQ(ino_of("again"), lo);
    EXPECT_FALSE(bit(lo));
    unmount_and_check();
}

// Taking the last free entry grows the ifile by one block whose entries
// are the whole list, ascending, the last one the tail; the next file gets
// the block's first inode.
TEST_F(LfsInodeMounted, TakingTheLastFreeInodeGrowsTheIfile) {
    ASSERT_EQ(e.mount_image("v2-8k1k"), 0) << ffs_test::console();
    struct lfs_fs* f = fs();
    const uint64_t size0 = LFS_VTOI(f->ifile_vnode)->i_size;
    const uint64_t entries0 = entries();
    const size_t nfree = free_list().size();
    ASSERT_GT(nfree, 0u);
    ASSERT_LT(nfree, 2000u);
    for (size_t i = 0; i < nfree; i++) ASSERT_EQ(e.create("g" + std::to_string(i), ""), 0) << i;
    EXPECT_EQ(LFS_VTOI(f->ifile_vnode)->i_size, size0 + f->sb.block_size);
    const std::vector<uint32_t> list = free_list();
    ASSERT_EQ(list.size(), f->sb.ifile_per_block);
    for (size_t k = 0; k < list.size(); k++) {
        EXPECT_EQ(list[k], entries0 + k);
        EXPECT_TRUE(bit(list[k]));
    }
    EXPECT_EQ(tail(), entries0 + f->sb.ifile_per_block - 1);
    ASSERT_EQ(e.create("next", ""), 0);
    EXPECT_EQ(ino_of("next"), entries0);
    unmount_and_check();
}

// A scrambled list and a cleared bitmap are rebuilt from the map alone:
// every free entry once, ascending, exactly their bits set, the last one
// ending the list.
TEST_F(LfsInodeMounted, OrderFreelistRebuildsListAndBitmap) {
    ASSERT_EQ(e.mount_image("v2-8k1k"), 0) << ffs_test::console();
    std::vector<uint32_t> want = free_list();
    ASSERT_GE(want.size(), 3u);
    // Reverse the links and leave the tail pointing into the list.
    for (size_t k = 0; k < want.size(); k++) {
        struct buf* bp;
        lfs_ientry_get(fs(), want[k], &bp)->if_nextfree = k == 0 ? want[1] : want[k - 1];
        lfs_ientry_put(fs(), bp);
    }
    const uint64_t n = entries();
    std::fill(fs()->free_bitmap, fs()->free_bitmap + (n + 31) / 32, 0xffffffffu);
    lfs_order_freelist(fs());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(free_list(want.size() + 5), want);
    EXPECT_EQ(tail(), want.back());
    EXPECT_EQ(fs()->sb.free_head, want.front());
    for (uint64_t i = 0; i < n; i++)
        EXPECT_EQ(bit(i), std::binary_search(want.begin(), want.end(), static_cast<uint32_t>(i))) << i;
    unmount_and_check();
}

// What an allocation with a buffer charges: a first fragment, a grown
// fragment block, block 12 with the single-indirect block above it.
struct charge_case {
    const char* name;
    uint64_t size;  // file size before
    uint64_t off;
    int len;
    int32_t frags;  // fragments charged
    int bcount;     // the buffer's length
};
const charge_case kCharge[] = {
    {"100 bytes of an empty file", 0, 0, 100, 1, 1024},
    {"a fragment block grown", 100, 100, 2000, 2, 3072},
    {"block 12 and its indirect block", 12 * 8192, 12 * 8192, 8192, 16, 8192},
};

TEST_F(LfsInodeMounted, BlockAllocationCharges) {
    ASSERT_EQ(e.mount_image("v2-8k1k"), 0) << ffs_test::console();
    for (const charge_case& c : kCharge) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("c") + std::to_string(&c - kCharge);
        ASSERT_EQ(e.create(name, std::string(c.size, 'a')), 0);
        ASSERT_EQ(e.sync(), 0);
        struct vnode* vp = locked(name);
        ASSERT_NE(vp, nullptr);
        struct lfs_inode* ip = LFS_VTOI(vp);
        const int32_t free0 = fs()->sb.free_frags;
        const uint32_t eff0 = ip->inode_ext->lfs_effnblocks;
        struct buf* bp = nullptr;
        ASSERT_EQ(lfs_balloc(vp, static_cast<off_t>(c.off), c.len, root, LFS_B_CLRBUF, &bp), 0);
        ASSERT_NE(bp, nullptr);
        EXPECT_EQ(fs()->sb.free_frags, free0 - c.frags);
        EXPECT_EQ(ip->inode_ext->lfs_effnblocks, eff0 + static_cast<uint32_t>(c.frags));
        EXPECT_EQ(bp->b_bcount, c.bcount);
        const int64_t lbn = static_cast<int64_t>(c.off / 8192);
        if (lbn < ULFS_NDADDR) {
            if (c.size == 0) {
                EXPECT_EQ(ip->i_din->di_db[lbn], LFS_UNWRITTEN);
            }
            const std::string head(static_cast<const char*>(bp->b_data), c.size % 8192);
            EXPECT_EQ(head, std::string(c.size % 8192, 'a'));
            for (int i = static_cast<int>(c.size % 8192); i < bp->b_bcount; i++)
                ASSERT_EQ(static_cast<const char*>(bp->b_data)[i], 0) << i;
        } else {
            EXPECT_EQ(ip->i_din->di_ib[0], LFS_UNWRITTEN);
            struct buf* ibp;
            ASSERT_EQ(bread(vp, -ULFS_NDADDR, 8192, nullptr, 0, &ibp), 0);
            EXPECT_EQ(static_cast<int32_t*>(ibp->b_data)[0], LFS_UNWRITTEN);
            brelse(ibp, 0);
        }
        memset(static_cast<char*>(bp->b_data) + c.size % 8192, 'b', static_cast<size_t>(c.len));
        ip->i_size = c.off + static_cast<uint64_t>(c.len);
        ip->i_din->di_size = ip->i_size;
        uvm_vnp_setsize(vp, static_cast<int64_t>(ip->i_size));
        ASSERT_EQ(VOP_BWRITE(vp, bp), 0);
        vput(vp);
    }
    unmount_and_check();
}

// An ordinary user stops at the reserve with nothing charged; root goes
// on into it.
TEST_F(LfsInodeMounted, ReserveRefusesOrdinaryUsers) {
    ASSERT_EQ(e.mount_image("v2-8k1k"), 0) << ffs_test::console();
    ASSERT_EQ(e.create("r", ""), 0);
    struct vnode* vp = locked("r");
    ASSERT_NE(vp, nullptr);
    struct lfs_fs* f = fs();
    const int32_t saved = f->sb.free_frags;
    const uint32_t saved_pct = f->sb.min_free_pct;
    f->sb.min_free_pct = 50;
    // Just inside the reserve for one fragment.
    const int64_t meta = static_cast<int64_t>(f->sb.dirty_meta) * f->sb.clean_segs / f->sb.seg_count;
    const int64_t reserve = int64_t{50} * (f->sb.disk_size - f->sb.dirty_meta - meta) / 100;
    f->sb.free_frags = static_cast<int32_t>(meta + reserve);
    const int32_t free0 = f->sb.free_frags;
    struct buf* bp = nullptr;
    EXPECT_EQ(lfs_balloc(vp, 0, 100, user, 0, &bp), ENOSPC);
    EXPECT_EQ(bp, nullptr);
    EXPECT_EQ(f->sb.free_frags, free0);
    EXPECT_EQ(LFS_VTOI(vp)->i_din->di_db[0], 0);
    ASSERT_EQ(lfs_balloc(vp, 0, 100, root, LFS_B_CLRBUF, &bp), 0);
    EXPECT_EQ(f->sb.free_frags, free0 - 1);
    brelse(bp, BC_INVAL);
    // Give the charge back: the block was never named.
    LFS_VTOI(vp)->i_din->di_db[0] = 0;
    LFS_VTOI(vp)->inode_ext->lfs_effnblocks -= 1;
    f->sb.free_frags = saved;
    f->sb.min_free_pct = saved_pct;
    vput(vp);
    unmount_and_check();
}

// A written 10-block file cut down: every fragment past the new end back
// in free_frags and off the effective count, the freed whole blocks off the
// on-disk count, one pending correction per segment that held them, of the
// bytes it held there.  A cut inside block 0 keeps it as three fragments
// with zeros past the end.
struct cut_case {
    const char* name;
    uint64_t length;
    int kept;          // direct blocks left
    int32_t released;  // fragments
};
const cut_case kCut[] = {
    {"to zero", 0, 0, 80},
    {"inside block 0", 2500, 1, 77},
};

TEST_F(LfsInodeMounted, TruncationReleasesWhatLiesPastTheEnd) {
    ASSERT_EQ(e.mount_image("v2-8k1k"), 0) << ffs_test::console();
    for (const cut_case& c : kCut) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("ten-") + std::to_string(&c - kCut);
        ASSERT_EQ(e.create(name, std::string(10 * 8192, 't')), 0);
        ASSERT_EQ(e.sync(), 0);
        struct vnode* vp = locked(name);
        ASSERT_NE(vp, nullptr);
        struct lfs_inode* ip = LFS_VTOI(vp);
        std::map<uint32_t, uint32_t> want;
        for (int i = 0; i < 10; i++) {
            ASSERT_GT(ip->i_din->di_db[i], 0) << "block " << i << " not written";
            if (i >= c.kept) want[lfs_dtosn(&fs()->sb, ip->i_din->di_db[i])] += 8192;
        }
        // A partial segment written meanwhile moves summary and inode
        // fragments from free_frags to dirty_meta; the sum is the file's.
        const int32_t free0 = fs()->sb.free_frags + fs()->sb.dirty_meta;
        const uint32_t eff0 = ip->inode_ext->lfs_effnblocks;
        ASSERT_EQ(ip->i_din->di_blocks, 80u);
        ASSERT_EQ(lfs_truncate(vp, static_cast<off_t>(c.length), 0, root), 0);
        EXPECT_EQ(ip->i_size, c.length);
        EXPECT_EQ(fs()->sb.free_frags + fs()->sb.dirty_meta, free0 + c.released);
        EXPECT_EQ(ip->inode_ext->lfs_effnblocks, eff0 - static_cast<uint32_t>(c.released));
        EXPECT_EQ(ip->i_din->di_blocks, 8u * static_cast<uint32_t>(c.kept));
        for (int i = c.kept; i < ULFS_NDADDR; i++) EXPECT_EQ(ip->i_din->di_db[i], 0) << i;
        std::map<uint32_t, uint32_t> got;
        for (struct lfs_seguse_delta* d = ip->inode_ext->lfs_segdhd; d != nullptr; d = d->next) {
            EXPECT_EQ(got.count(d->segnum), 0u) << d->segnum;
            got[d->segnum] = d->num;
        }
        EXPECT_EQ(got, want);
        vput(vp);
        std::string data;
        ASSERT_EQ(e.read(name, &data), 0);
        EXPECT_EQ(data, std::string(c.length, 't'));
    }
    unmount_and_check();
}

// Growing past max_file_size fails and leaves the file as it was.
TEST_F(LfsInodeMounted, GrowthPastTheLimitIsRefused) {
    ASSERT_EQ(e.mount_image("v2-8k1k"), 0) << ffs_test::console();
    ASSERT_EQ(e.create("big", "abc"), 0);
    struct vnode* vp = locked("big");
    ASSERT_NE(vp, nullptr);
    struct lfs_inode* ip = LFS_VTOI(vp);
    const uint32_t eff0 = ip->inode_ext->lfs_effnblocks;
    const int32_t free0 = fs()->sb.free_frags;
    EXPECT_EQ(lfs_truncate(vp, static_cast<off_t>(fs()->sb.max_file_size + 1), 0, root), EFBIG);
    EXPECT_EQ(lfs_truncate(vp, -1, 0, root), EINVAL);
    EXPECT_EQ(ip->i_size, 3u);
    EXPECT_EQ(ip->inode_ext->lfs_effnblocks, eff0);
    EXPECT_EQ(fs()->sb.free_frags, free0);
    vput(vp);
    std::string data;
    ASSERT_EQ(e.read("big", &data), 0);
    EXPECT_EQ(data, "abc");
    unmount_and_check();
}

// Version 2 keeps the access time in the inode map: a read stamps the
// entry, and the inode itself is not marked for writing.
TEST_F(LfsInodeMounted, AccessTimeGoesToTheMapEntryOnly) {
    ASSERT_EQ(e.mount_image("v2-8k1k"), 0) << ffs_test::console();
    ASSERT_EQ(e.create("a", "data"), 0);
    ASSERT_EQ(e.sync(), 0);
    struct vnode* vp = locked("a");
    ASSERT_NE(vp, nullptr);
    struct lfs_inode* ip = LFS_VTOI(vp);
    // Whatever is still to be written is set aside, so that the stamp
    // alone is seen, and put back afterwards.
    uint32_t pending;
    {
        mutex_guard g(&lfs_lock);
        pending = ip->i_state & (IN_MODIFIED | IN_ACCESSED);
        for (uint32_t f : {uint32_t{IN_MODIFIED}, uint32_t{IN_ACCESSED}})
            if (pending & f) fs()->sb.uncommitted_inodes--;
        ip->i_state &= ~pending;
    }
    const int32_t uncommitted = fs()->sb.uncommitted_inodes;
    const struct timespec ts = {123456789, 4242};
    ip->i_state |= IN_ACCESS;
    lfs_itimes(ip, &ts, nullptr, nullptr);
    struct buf* bp;
    const struct lfs_ifile_entry* ife = lfs_ientry_get(fs(), ip->i_number, &bp);
    EXPECT_EQ(ife->if_atime_sec, 123456789u);
    EXPECT_EQ(ife->if_atime_nsec, 4242u);
    brelse(bp, 0);
    EXPECT_EQ(ip->i_din->di_atime, 123456789);
    EXPECT_EQ(ip->i_state & (IN_ACCESS | IN_MODIFIED | IN_ACCESSED), 0u);
    // Only the ifile, whose block was written, waits for the writer.
    EXPECT_NE(LFS_VTOI(fs()->ifile_vnode)->i_state & IN_MODIFIED, 0u);
    EXPECT_LE(fs()->sb.uncommitted_inodes, uncommitted + 1);
    {
        mutex_guard g(&lfs_lock);
        for (uint32_t f : {uint32_t{IN_MODIFIED}, uint32_t{IN_ACCESSED}})
            if (pending & f) fs()->sb.uncommitted_inodes++;
        ip->i_state |= pending;
    }
    vput(vp);
    unmount_and_check();
}

// A block registered twice is counted once; removing it by its logical
// block gives every count back, the last block's reservation included.
TEST_F(LfsInodeMounted, RegisteredBlocksCountOnceAndLeaveNothing) {
    ASSERT_EQ(e.mount_image("v2-8k1k"), 0) << ffs_test::console();
    ASSERT_EQ(e.create("p", ""), 0);
    struct vnode* vp = locked("p");
    ASSERT_NE(vp, nullptr);
    struct lfs_inode* ip = LFS_VTOI(vp);
    struct lfs_fs* f = fs();
    const int32_t reserved0 = f->reserved_frags;
    const uint64_t fake0 = locked_fakequeue_count;
    lfs_register_block(vp, 3);
    lfs_register_block(vp, 3);
    lfs_register_block(vp, 5);
    EXPECT_EQ(ip->inode_ext->lfs_nbtree, 2);
    EXPECT_EQ(f->reserved_frags, reserved0 + 16);
    EXPECT_EQ(locked_fakequeue_count, fake0 + 2);
    lfs_register_block(vp, -12);  // metadata blocks are never registered
    EXPECT_EQ(ip->inode_ext->lfs_nbtree, 2);
    lfs_deregister_block(vp, 3);
    lfs_deregister_block(vp, 3);
    EXPECT_EQ(ip->inode_ext->lfs_nbtree, 1);
    lfs_deregister_all(vp);
    EXPECT_EQ(ip->inode_ext->lfs_nbtree, 0);
    EXPECT_EQ(ip->inode_ext->lfs_lbtree, nullptr);
    EXPECT_EQ(f->reserved_frags, reserved0);
    EXPECT_EQ(locked_fakequeue_count, fake0);
    vput(vp);
    unmount_and_check();
}

}  // namespace
