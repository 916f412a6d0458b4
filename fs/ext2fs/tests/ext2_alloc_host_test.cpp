// Allocation, block mapping and truncation of ext2 on mke2fs images
// through the real mount: where blocks and inodes go, what the reserve
// and a full volume refuse, the order a new indirect block reaches the
// disk, the undoing of a failed chain, the counts a truncation gives
// back, and what damaged numbers (a block past the volume, an inode freed
// twice, a spoiled pointer) do.  e2fsck -fn runs on the disk after every
// case that writes.
#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "fs/ext2fs/ext2fs.h"
#include "fs/ext2fs/ext2fs_dinode.h"
#include "fs/ext2fs/ext2fs_extern.h"
#include "fs/ext2fs/tests/ext2_host_env.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/ufs/inode.h"
#include "vfs/miscfs/genfs/genfs_node.h"

namespace {

class Ext2Alloc : public ::testing::Test {
protected:
    ext2_test::env e;
    kauth_cred_t root = nullptr;
    kauth_cred_t user = nullptr;

    void SetUp() override {
        ext2_test::env_up();
        root = kauth_test::cred_of(0);
        user = kauth_test::cred_of(ext2_test::kUser);
    }
    void TearDown() override {
        while (!held.empty()) vput(held.back());
        kauth_cred_free(root);
        kauth_cred_free(user);
    }

    struct ext2fs_state* fs() { return e.e2fs(); }

    // The inode number of a path, asked of debugfs before the mount.
    ino_t ino_of(const std::string& path) {
        if (e.debugfs_query("stat " + path) != 0) return 0;
        const size_t at = e.tool_output.find("Inode: ");
        return at == std::string::npos ? 0 : std::stoull(e.tool_output.substr(at + 7));
    }
    // The data blocks of a path by logical block (0 for a hole), from
    // the ranges of debugfs' stat ("(12-267):288-543"; indirect blocks
    // are listed as "(IND):287" and left out).
    std::vector<uint64_t> blocks_of(const std::string& path) {
        std::vector<uint64_t> out;
        if (e.debugfs_query("stat " + path) != 0) return out;
        const size_t at = e.tool_output.find("BLOCKS:");
        if (at == std::string::npos) return out;
        std::istringstream in(e.tool_output.substr(at + 7));
        for (std::string tok; in >> tok;) {
            unsigned long long l0, l1, b0, b1;
            if (sscanf(tok.c_str(), "(%llu-%llu):%llu-%llu", &l0, &l1, &b0, &b1) == 4) {
            } else if (sscanf(tok.c_str(), "(%llu):%llu", &l0, &b0) == 2) {
                l1 = l0;
                b1 = b0;
            } else {
                continue;
            }
            if (out.size() <= l1) out.resize(l1 + 1, 0);
            for (unsigned long long l = l0; l <= l1; l++) out[l] = b0 + (l - l0);
        }
        return out;
    }
    // The problems e2fsck reported: its lines without the banner, the
    // pass headers, the answers and the summary (which names the copy).
    std::vector<std::string> problems() {
        std::vector<std::string> out;
        std::istringstream in(e.tool_output);
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '/' || line.rfind("e2fsck ", 0) == 0 || line.rfind("Pass ", 0) == 0)
                continue;
            if (line.find("? no") != std::string::npos) continue;
            out.push_back(line);
        }
        return out;
    }
    // Whether debugfs finds the block marked in use.
    bool in_use(uint64_t b) {
        e.debugfs_query("testb " + std::to_string(b));
        return e.tool_output.find("marked in use") != std::string::npos;
    }

    // Vnodes a test holds; those a failed assertion leaves are released
    // before the environment unmounts.
    std::vector<struct vnode*> held;
    struct vnode* hold(struct vnode* vp) {
        if (vp != nullptr) held.push_back(vp);
        return vp;
    }
    void vput(struct vnode* vp) {
        held.erase(std::find(held.begin(), held.end(), vp));
        ::vput(vp);
    }
    struct vnode* vget(ino_t ino) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(e.mp->mnt_op->vfs_vget(e.mp, ino, &vp), 0);
        return hold(vp);
    }
    struct vnode* root_vp() { return vget(EXT2_ROOTINO); }

    // A new, unnamed inode made in directory dvp; it goes away again with
    // drop_new.
    struct vnode* new_inode(struct vnode* dvp, int mode) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(ext2fs_valloc(dvp, mode, root, &vp), 0);
        if (hold(vp) == nullptr) return nullptr;
        ITOE2DI(VTOI(vp))->i_mode = static_cast<uint16_t>(mode);
        vp->v_type = (mode & EXT2_IFMT) == EXT2_IFDIR ? VDIR : VREG;
        return vp;
    }
    void drop_new(struct vnode* dvp, struct vnode* vp) {
        struct inode* ip = VTOI(vp);
        const ino_t ino = ip->i_number;
        const int mode = ITOE2DI(ip)->i_mode;
        EXPECT_EQ(ext2fs_truncate(vp, 0, 0, root), 0);
        // The slot on the disk goes back to an unused inode's.
        ITOE2DI(ip)->i_mode = 0;
        ip->i_flag = (ip->i_flag & ~(IN_CHANGE | IN_UPDATE | IN_ACCESS | IN_MODIFY)) | IN_MODIFIED;
        EXPECT_EQ(ext2fs_update(vp, nullptr, nullptr, UPDATE_WAIT), 0);
        vp->v_type = VNON;
        vput(vp);
        EXPECT_EQ(ext2fs_vfree(dvp, ino, mode), 0);
    }

    // Allocates logical block lbn of vp and writes a pattern into it.
    int grow_by(struct vnode* vp, int64_t lbn, kauth_cred_t cred) {
        struct buf* bp = nullptr;
        const int error = ext2fs_balloc(VTOI(vp), lbn, fs()->e2s_bsize, cred, &bp, BALLOC_CLRBUF);
        if (error != 0) return error;
        memset(bp->b_data, 0x5a, static_cast<size_t>(fs()->e2s_bsize));
        bdwrite(bp);
        return ext2fs_setsize(VTOI(vp), static_cast<uint64_t>(lbn + 1) * static_cast<uint64_t>(fs()->e2s_bsize));
    }
    int64_t sector_of(struct vnode* vp, int64_t lbn, int* runp = nullptr) {
        int64_t sector = 0;
        EXPECT_EQ(VOP_BMAP(vp, lbn, nullptr, &sector, runp), 0);
        return sector;
    }

    void unmount_and_check() {
        ASSERT_EQ(e.unmount(), 0);
        EXPECT_EQ(e.e2fsck(), 0) << e.tool_output;
    }
};

// Free blocks equal to the reserve: an ordinary user is refused with the
// log line, root (allowed by the security model) gets the block.
TEST_F(Ext2Alloc, ReserveRefusesOrdinaryUsersOnly) {
    ASSERT_EQ(e.mount_image("tiny2"), 0);
    // The reserve raised to the free count for the test (e2fsck refuses a
    // reserve above half the volume, so not on the disk).
    const uint32_t reserve = fs()->e2s_sb.s_r_blocks_count;
    fs()->e2s_sb.s_r_blocks_count = fs()->e2s_sb.s_free_blocks_count;
    struct vnode* vp = vget(EXT2_ROOTINO);
    struct inode* ip = VTOI(vp);
    (void)ffs_test::console();
    const uint64_t nblock = ext2fs_nblock(ip);
    int64_t bno = 0;
    EXPECT_EQ(ext2fs_alloc(ip, 0, 0, user, &bno), ENOSPC);
    EXPECT_EQ(bno, 0);
    EXPECT_EQ(ext2fs_nblock(ip), nblock);
    EXPECT_NE(ffs_test::console().find("uid 1000 on /mnt: file system full"), std::string::npos);
    ASSERT_EQ(ext2fs_alloc(ip, 0, 0, root, &bno), 0);
    EXPECT_GT(bno, 0);
    EXPECT_EQ(ext2fs_nblock(ip), nblock + fs()->e2s_bsize / 512);
    EXPECT_EQ(fs()->e2s_sb.s_free_blocks_count + 1, fs()->e2s_sb.s_r_blocks_count);
    ext2fs_blkfree(ip, bno);
    ASSERT_EQ(ext2fs_setnblock(ip, nblock), 0);
    ip->i_flag &= ~(IN_CHANGE | IN_UPDATE);
    fs()->e2s_sb.s_r_blocks_count = reserve;
    vput(vp);
    unmount_and_check();
}

// A file growing block by block: the first block in its inode's group,
// every later one right after the one before.
TEST_F(Ext2Alloc, GrowingFileGetsConsecutiveBlocks) {
    ASSERT_EQ(e.mount_image("sparse10"), 0);
    struct vnode* dvp = root_vp();
    struct vnode* vp = new_inode(dvp, EXT2_IFREG | 0644);
    ASSERT_NE(vp, nullptr);
    struct inode* ip = VTOI(vp);
    const uint32_t cg = ext2_ino_to_cg(fs(), ip->i_number);
    EXPECT_EQ(ext2fs_blkpref(ip, 0, 0, nullptr), static_cast<int64_t>(ext2_cgbase(fs(), cg)) + 1);
    std::vector<uint32_t> got;
    for (int64_t lbn = 0; lbn < 10; lbn++) {
        ASSERT_EQ(grow_by(vp, lbn, root), 0);
        got.push_back(ITOE2DI(ip)->i_block[lbn]);
    }
    EXPECT_EQ(ext2_dtog(fs(), got[0]), cg);
    for (size_t i = 1; i < got.size(); i++) EXPECT_EQ(got[i], got[i - 1] + 1) << "block " << i;
    // Mapping reports the run the strategy path may read in one transfer.
    int run = -1;
    EXPECT_EQ(sector_of(vp, 0, &run), EXT2_FSBTODB(fs(), got[0]));
    EXPECT_EQ(run, 9);
    drop_new(dvp, vp);
    vput(dvp);
    unmount_and_check();
}

// A new directory goes to a group with at least the average free inodes
// and the most free blocks; a file goes to its parent's group.
TEST_F(Ext2Alloc, DirectoryGroupRuleAndFileInParentGroup) {
    ASSERT_EQ(e.mount_image("sparse10"), 0);
    struct ext2fs_state* f = fs();
    const uint32_t avg = f->e2s_sb.s_free_inodes_count / static_cast<uint32_t>(f->e2s_ncg);
    uint32_t want = 0;
    for (uint32_t g = 0; g < static_cast<uint32_t>(f->e2s_ncg); g++) {
        const struct ext2fs_group_desc* d = ext2fs_gd(f, g);
        if (d->bg_free_inodes_count >= avg &&
            (ext2fs_gd(f, want)->bg_free_inodes_count < avg || d->bg_free_blocks_count > ext2fs_gd(f, want)->bg_free_blocks_count))
            want = g;
    }
    // The tree sits in group 0: the rule must lead elsewhere.
    ASSERT_NE(want, 0u);
    struct vnode* dvp = root_vp();
    const uint16_t dirs = ext2fs_gd(f, want)->bg_used_dirs_count;
    struct vnode* sub = new_inode(dvp, EXT2_IFDIR | 0755);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(ext2_ino_to_cg(f, VTOI(sub)->i_number), want);
    EXPECT_EQ(ext2fs_gd(f, want)->bg_used_dirs_count, dirs + 1);
    EXPECT_NE(ITOE2DI(VTOI(sub))->i_generation, 0u);
    struct vnode* file = new_inode(sub, EXT2_IFREG | 0644);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ext2_ino_to_cg(f, VTOI(file)->i_number), want);
    struct vnode* top = new_inode(dvp, EXT2_IFREG | 0644);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(ext2_ino_to_cg(f, VTOI(top)->i_number), 0u);
    drop_new(dvp, top);
    drop_new(sub, file);
    drop_new(dvp, sub);
    EXPECT_EQ(ext2fs_gd(f, want)->bg_used_dirs_count, dirs);
    vput(dvp);
    unmount_and_check();
}

// Two groups, the first full: an allocation for an inode of the first
// group, or preferring a block there, comes from the second (the rehash).
TEST_F(Ext2Alloc, FullFirstGroupRehashesToSecond) {
    ASSERT_EQ(e.mount_image("tiny2"), 0);
    ASSERT_EQ(fs()->e2s_ncg, 2);
    const uint32_t free0 = fs()->e2s_sb.s_free_blocks_count;
    struct vnode* vp = root_vp();
    struct inode* ip = VTOI(vp);
    ASSERT_EQ(ext2_ino_to_cg(fs(), ip->i_number), 0u);
    const uint64_t nblock = ext2fs_nblock(ip);
    const int64_t in0 = static_cast<int64_t>(ext2_cgbase(fs(), 0)) + 1;
    std::vector<int64_t> taken;
    int64_t bno = 0;
    while (taken.size() < 4096) {
        ASSERT_EQ(ext2fs_alloc(ip, 0, in0, root, &bno), 0);
        taken.push_back(bno);
        if (ext2_dtog(fs(), static_cast<uint64_t>(bno)) != 0) break;
    }
    // The last one came from the second group once the first had none.
    EXPECT_EQ(ext2_dtog(fs(), static_cast<uint64_t>(bno)), 1u);
    EXPECT_EQ(ext2fs_gd(fs(), 0)->bg_free_blocks_count, 0);
    ASSERT_EQ(ext2fs_alloc(ip, 0, 0, root, &bno), 0);
    EXPECT_EQ(ext2_dtog(fs(), static_cast<uint64_t>(bno)), 1u);
    taken.push_back(bno);
    for (const int64_t b : taken) ext2fs_blkfree(ip, b);
    EXPECT_EQ(fs()->e2s_sb.s_free_blocks_count, free0);
    ASSERT_EQ(ext2fs_setnblock(ip, nblock), 0);
    ip->i_flag &= ~(IN_CHANGE | IN_UPDATE);
    vput(vp);
    unmount_and_check();
}

// One group with no free bit: ENOSPC with the log line.  A descriptor
// that still counts a free block over that full map is damage: EIO, the
// report, the volume marked, nothing allocated.
TEST_F(Ext2Alloc, OneFullGroupIsNoSpaceAndLyingCountIsDamage) {
    ASSERT_EQ(e.mount_image("onegroup"), 0);
    ASSERT_EQ(fs()->e2s_ncg, 1);
    const uint32_t free0 = fs()->e2s_sb.s_free_blocks_count;
    struct vnode* dvp = root_vp();
    struct vnode* vp = new_inode(dvp, EXT2_IFREG | 0644);
    ASSERT_NE(vp, nullptr);
    (void)ffs_test::console();
    int error = 0;
    int64_t lbn = 0;
    for (; lbn < 2048 && error == 0; lbn++) error = grow_by(vp, lbn, root);
    EXPECT_EQ(error, ENOSPC);
    EXPECT_GT(lbn, 268 + 10);  // into the double-indirect range at 1 KiB
    EXPECT_EQ(fs()->e2s_sb.s_free_blocks_count, 0u);
    EXPECT_NE(ffs_test::console().find("uid 0 on /mnt: file system full"), std::string::npos);

    fs()->e2s_sb.s_free_blocks_count = 1;
    ext2fs_gd(fs(), 0)->bg_free_blocks_count = 1;
    int64_t bno = -1;
    EXPECT_EQ(ext2fs_alloc(VTOI(vp), lbn, 0, root, &bno), EIO);
    EXPECT_EQ(bno, 0);
    const std::string said = ffs_test::console();
    EXPECT_NE(said.find("start = 0, len = "), std::string::npos) << said;
    EXPECT_NE(said.find("ext2fs_alloccg: map corrupted"), std::string::npos) << said;
    EXPECT_TRUE(fs()->e2s_sb.s_state & E2FS_STATE_ERRORS);
    fs()->e2s_sb.s_free_blocks_count = 0;
    ext2fs_gd(fs(), 0)->bg_free_blocks_count = 0;
    fs()->e2s_sb.s_state &= static_cast<uint16_t>(~E2FS_STATE_ERRORS);
    // Truncating the whole file gives every block back.
    ASSERT_EQ(ext2fs_truncate(vp, 0, 0, root), 0);
    EXPECT_EQ(ext2fs_nblock(VTOI(vp)), 0u);
    EXPECT_EQ(fs()->e2s_sb.s_free_blocks_count, free0);
    for (int i = 0; i < EXT2_N_BLOCKS; i++) EXPECT_EQ(ITOE2DI(VTOI(vp))->i_block[i], 0u) << i;
    drop_new(dvp, vp);
    vput(dvp);
    unmount_and_check();
}

// A 12-block file grown by one block: the single-indirect block reaches
// the disk zeroed before the inode that points to it.
TEST_F(Ext2Alloc, NewIndirectBlockIsWrittenZeroedFirst) {
    ASSERT_EQ(e.load_image("rev0-1k"), 0);
    const ino_t ino = ino_of("/bin/direct");
    ASSERT_NE(ino, 0u) << e.tool_output;
    ASSERT_EQ(e.mount(), 0);
    struct vnode* vp = vget(ino);
    struct inode* ip = VTOI(vp);
    ASSERT_EQ(ext2fs_size(ip), 12u * 1024);
    ASSERT_EQ(ITOE2DI(ip)->i_block[EXT2_IND_BLOCK], 0u);
    // Mapping past the direct blocks of a file without the indirect block
    // is a hole and reads nothing.
    const int reads = e.dev().reads;
    EXPECT_EQ(sector_of(vp, 12), -1);
    EXPECT_EQ(e.dev().reads, reads);

    e.log_io(true);
    ASSERT_EQ(grow_by(vp, 12, root), 0);
    const uint32_t ind = ITOE2DI(ip)->i_block[EXT2_IND_BLOCK];
    ASSERT_NE(ind, 0u);
    ASSERT_EQ(ext2fs_update(vp, nullptr, nullptr, UPDATE_WAIT), 0);
    const int64_t ind_sector = EXT2_FSBTODB(fs(), ind);
    const int64_t ino_sector = EXT2_FSBTODB(fs(), ext2_ino_to_fsba(fs(), ino));
    const auto& log = e.dev().log;
    const auto first = [&](int64_t sector) {
        return std::find_if(log.begin(), log.end(), [&](const ramdisk::io& io) {
            return io.write && io.blkno <= sector && sector < io.blkno + io.bcount / 512;
        });
    };
    const auto iw = first(ind_sector);
    const auto nw = first(ino_sector);
    ASSERT_NE(iw, log.end());
    ASSERT_NE(nw, log.end());
    EXPECT_LT(iw - log.begin(), nw - log.begin());
    EXPECT_TRUE(std::all_of(iw->data.begin(), iw->data.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(ext2fs_nblock(ip), 14u * 2);  // 13 data blocks and the indirect one
    vput(vp);
    unmount_and_check();
}

// Space for the indirect block but not for the data block: the new
// indirect block is freed, the inode's pointer cleared, and the counts
// are as before.
TEST_F(Ext2Alloc, NoSpaceForDataBlockUndoesNewIndirectBlock) {
    ASSERT_EQ(e.load_image("rev0-1k"), 0);
    const ino_t ino = ino_of("/bin/direct");
    ASSERT_NE(ino, 0u) << e.tool_output;
    ASSERT_EQ(e.mount(), 0);
    struct vnode* vp = vget(ino);
    struct inode* ip = VTOI(vp);
    const uint64_t nblock = ext2fs_nblock(ip);
    const uint32_t total_free = fs()->e2s_sb.s_free_blocks_count;
    // One block left as far as the allocator can tell.
    fs()->e2s_sb.s_free_blocks_count = 1;
    struct buf* bp = nullptr;
    EXPECT_EQ(ext2fs_balloc(ip, 12, fs()->e2s_bsize, root, &bp, BALLOC_CLRBUF), ENOSPC);
    EXPECT_EQ(bp, nullptr);
    EXPECT_EQ(ITOE2DI(ip)->i_block[EXT2_IND_BLOCK], 0u);
    EXPECT_EQ(ext2fs_nblock(ip), nblock);
    EXPECT_EQ(fs()->e2s_sb.s_free_blocks_count, 1u);
    const uint32_t tried = static_cast<uint32_t>(ip->i_ext.e2fs_last_blk);
    fs()->e2s_sb.s_free_blocks_count = total_free;
    vput(vp);
    unmount_and_check();
    EXPECT_FALSE(in_use(tried)) << tried;
}

// 14 blocks cut to 10: the indirect block, its two data blocks and direct
// blocks 11 and 10 go, 5 blocks' sectors off the count, the inode on the
// disk first.
TEST_F(Ext2Alloc, TruncateFourteenBlocksToTen) {
    ASSERT_EQ(e.load_image("rev0-1k"), 0);
    const ino_t ino = ino_of("/bin/direct");
    ASSERT_NE(ino, 0u) << e.tool_output;
    ASSERT_EQ(e.mount(), 0);
    struct vnode* vp = vget(ino);
    struct inode* ip = VTOI(vp);
    ASSERT_EQ(grow_by(vp, 12, root), 0);
    ASSERT_EQ(grow_by(vp, 13, root), 0);
    ASSERT_EQ(ext2fs_nblock(ip), 15u * 2);
    const uint32_t before = fs()->e2s_sb.s_free_blocks_count;
    std::vector<uint32_t> gone = {ITOE2DI(ip)->i_block[10], ITOE2DI(ip)->i_block[11],
                                  ITOE2DI(ip)->i_block[EXT2_IND_BLOCK]};
    e.log_io(true);
    ASSERT_EQ(ext2fs_truncate(vp, 10 * 1024, 0, root), 0);
    EXPECT_EQ(ext2fs_nblock(ip), 10u * 2);
    EXPECT_EQ(ext2fs_size(ip), 10u * 1024);
    EXPECT_EQ(fs()->e2s_sb.s_free_blocks_count, before + 5);
    EXPECT_EQ(ITOE2DI(ip)->i_block[10], 0u);
    EXPECT_EQ(ITOE2DI(ip)->i_block[11], 0u);
    EXPECT_EQ(ITOE2DI(ip)->i_block[EXT2_IND_BLOCK], 0u);
    EXPECT_NE(ITOE2DI(ip)->i_block[9], 0u);
    // The cut inode reached the disk while the truncation ran, showing the
    // pointers gone, and before any bitmap that calls their blocks free.
    const int64_t ino_block = EXT2_FSBTODB(fs(), ext2_ino_to_fsba(fs(), ino));
    const int64_t map_block = EXT2_FSBTODB(fs(), ext2fs_gd(fs(), ext2_dtog(fs(), gone[0]))->bg_block_bitmap);
    const auto& log = e.dev().log;
    const auto iw = std::find_if(log.begin(), log.end(), [&](const ramdisk::io& io) {
        return io.write && io.blkno == ino_block;
    });
    ASSERT_NE(iw, log.end());
    uint32_t words[EXT2_N_BLOCKS];
    memcpy(words, iw->data.data() + ext2_ino_to_fsbo(fs(), ino) + 40, sizeof words);
    EXPECT_EQ(words[10], 0u);
    EXPECT_EQ(words[11], 0u);
    EXPECT_EQ(words[EXT2_IND_BLOCK], 0u);
    EXPECT_NE(words[9], 0u);
    EXPECT_TRUE(std::none_of(log.begin(), iw, [&](const ramdisk::io& io) { return io.write && io.blkno == map_block; }));
    const size_t inode_write = static_cast<size_t>(iw - log.begin());
    vput(vp);
    ASSERT_EQ(e.sync(), 0);
    EXPECT_TRUE(std::any_of(log.begin() + static_cast<std::ptrdiff_t>(inode_write), log.end(),
                            [&](const ramdisk::io& io) { return io.write && io.blkno == map_block; }));
    unmount_and_check();
    for (uint32_t b : gone) EXPECT_FALSE(in_use(b)) << b;
}

// The same cut at every block size, on a new file: 14 blocks (the last
// two under the single-indirect block) cut to 10 leave 10 blocks' sectors,
// and growing it back block by block undoes nothing it should not.
class Ext2CutSizes : public Ext2Alloc, public ::testing::WithParamInterface<const char*> {};

TEST_P(Ext2CutSizes, FourteenToTenAndBack) {
    ASSERT_EQ(e.mount_image(GetParam()), 0);
    const int64_t spb = fs()->e2s_bsize / 512;
    const uint32_t free0 = fs()->e2s_sb.s_free_blocks_count;
    struct vnode* dvp = root_vp();
    struct vnode* vp = new_inode(dvp, EXT2_IFREG | 0644);
    ASSERT_NE(vp, nullptr);
    struct inode* ip = VTOI(vp);
    for (int64_t lbn = 0; lbn < 14; lbn++) ASSERT_EQ(grow_by(vp, lbn, root), 0) << lbn;
    EXPECT_EQ(ext2fs_nblock(ip), static_cast<uint64_t>(15 * spb));
    EXPECT_EQ(fs()->e2s_sb.s_free_blocks_count, free0 - 15);
    ASSERT_EQ(ext2fs_truncate(vp, 10 * fs()->e2s_bsize, 0, root), 0);
    EXPECT_EQ(ext2fs_nblock(ip), static_cast<uint64_t>(10 * spb));
    EXPECT_EQ(fs()->e2s_sb.s_free_blocks_count, free0 - 10);
    // A cut inside block 4 keeps blocks 0-4.
    ASSERT_EQ(ext2fs_truncate(vp, 4 * fs()->e2s_bsize + 1, 0, root), 0);
    EXPECT_EQ(ext2fs_nblock(ip), static_cast<uint64_t>(5 * spb));
    EXPECT_EQ(ext2fs_size(ip), static_cast<uint64_t>(4 * fs()->e2s_bsize + 1));
    drop_new(dvp, vp);
    EXPECT_EQ(fs()->e2s_sb.s_free_blocks_count, free0);
    vput(dvp);
    unmount_and_check();
}

INSTANTIATE_TEST_SUITE_P(Images, Ext2CutSizes, ::testing::Values("rev0-1k", "rev1-2k", "default-4k"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             std::string n = i.param;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

// A block behind three levels of indirection in a sparse file: with room
// for the three new indirect blocks but not the data block the whole
// chain is undone; made, it maps through all levels; cutting inside the
// deepest block keeps the chain, and cutting to 0 frees all of it.
TEST_F(Ext2Alloc, TripleIndirectChainMadeUndoneAndCut) {
    ASSERT_EQ(e.mount_image("rev0-1k"), 0);
    const int64_t lbn = 12 + 256 + 256 * 256 + 100;
    struct vnode* dvp = root_vp();
    struct vnode* vp = new_inode(dvp, EXT2_IFREG | 0644);
    ASSERT_NE(vp, nullptr);
    struct inode* ip = VTOI(vp);
    const uint32_t free0 = fs()->e2s_sb.s_free_blocks_count;
    fs()->e2s_sb.s_free_blocks_count = 3;
    EXPECT_EQ(grow_by(vp, lbn, root), ENOSPC);
    EXPECT_EQ(fs()->e2s_sb.s_free_blocks_count, 3u);
    EXPECT_EQ(ITOE2DI(ip)->i_block[EXT2_TIND_BLOCK], 0u);
    EXPECT_EQ(ext2fs_nblock(ip), 0u);
    fs()->e2s_sb.s_free_blocks_count = free0;

    ASSERT_EQ(grow_by(vp, lbn, root), 0);
    ASSERT_EQ(grow_by(vp, lbn + 1, root), 0);
    EXPECT_NE(ITOE2DI(ip)->i_block[EXT2_TIND_BLOCK], 0u);
    EXPECT_EQ(ext2fs_nblock(ip), 5u * 2);  // two data blocks under three indirect ones
    EXPECT_EQ(fs()->e2s_sb.s_free_blocks_count, free0 - 5);
    EXPECT_EQ(sector_of(vp, lbn - 1), -1);
    EXPECT_EQ(sector_of(vp, lbn + 1), sector_of(vp, lbn) + 2);
    ASSERT_EQ(ext2fs_truncate(vp, (lbn + 1) * 1024, 0, root), 0);
    EXPECT_EQ(ext2fs_nblock(ip), 4u * 2);
    EXPECT_EQ(sector_of(vp, lbn + 1), -1);
    EXPECT_NE(sector_of(vp, lbn), -1);
    ASSERT_EQ(ext2fs_truncate(vp, 0, 0, root), 0);
    EXPECT_EQ(ext2fs_nblock(ip), 0u);
    EXPECT_EQ(ITOE2DI(ip)->i_block[EXT2_TIND_BLOCK], 0u);
    EXPECT_EQ(fs()->e2s_sb.s_free_blocks_count, free0);
    drop_new(dvp, vp);
    vput(dvp);
    unmount_and_check();
}

// The cut indirect block cannot be written: its children past the cut
// stay allocated (the block on the disk still names them), so the failed
// truncation leaks at worst and never leaves a pointer to a freed block.
TEST_F(Ext2Alloc, FailedCutWriteKeepsChildren) {
    ASSERT_EQ(e.load_image("rev0-1k"), 0);
    const ino_t ino = ino_of("/bin/direct");
    ASSERT_EQ(e.mount(), 0);
    struct vnode* vp = vget(ino);
    struct inode* ip = VTOI(vp);
    ASSERT_EQ(grow_by(vp, 12, root), 0);
    ASSERT_EQ(grow_by(vp, 13, root), 0);
    // Everything on the disk first, so that the cut is the next write.
    ASSERT_EQ(VOP_FSYNC(vp, root, FSYNC_WAIT, 0, 0), 0);
    const uint32_t freeb = fs()->e2s_sb.s_free_blocks_count;
    const uint64_t nblock = ext2fs_nblock(ip);
    const int64_t ind = EXT2_FSBTODB(fs(), ITOE2DI(ip)->i_block[EXT2_IND_BLOCK]);
    e.log_io(true);
    ramdisk::fail_write(0, 1);
    EXPECT_EQ(ext2fs_truncate(vp, 13 * 1024, 0, root), EIO);
    ramdisk::fail_write(0, 0);
    ASSERT_FALSE(e.dev().log.empty());
    EXPECT_EQ(e.dev().log.front().blkno, ind);
    EXPECT_EQ(fs()->e2s_sb.s_free_blocks_count, freeb);
    EXPECT_EQ(ext2fs_nblock(ip), nblock);
    vput(vp);
    ASSERT_EQ(e.unmount(), 0);
    e.e2fsck();
    for (const std::string& line : problems()) {
        EXPECT_EQ(line.find("bitmap differences"), std::string::npos) << e.tool_output;
        EXPECT_EQ(line.find("multiply-claimed"), std::string::npos) << e.tool_output;
    }
}

// Truncation of links and special files, and the size bounds.
TEST_F(Ext2Alloc, TruncateEdges) {
    ASSERT_EQ(e.load_image("rev0-1k"), 0);
    const ino_t link = ino_of("/etc/edge59");
    const ino_t file = ino_of("/etc/motd");
    ASSERT_NE(link, 0u);
    ASSERT_NE(file, 0u);
    ASSERT_EQ(e.mount(), 0);
    struct vnode* vp = vget(link);
    EXPECT_EQ(ext2fs_truncate(vp, 30, 0, root), 0);
    EXPECT_EQ(ext2fs_size(VTOI(vp)), 0u);
    for (int i = 0; i < EXT2_N_BLOCKS; i++) EXPECT_EQ(ITOE2DI(VTOI(vp))->i_block[i], 0u);
    vput(vp);
    vp = vget(file);
    EXPECT_EQ(ext2fs_truncate(vp, -1, 0, root), EINVAL);
    EXPECT_EQ(ext2fs_truncate(vp, static_cast<off_t>(VTOI(vp)->i_mstate->ms_maxfilesize) + 1, 0, root), EFBIG);
    struct buf* bp = nullptr;
    EXPECT_EQ(ext2fs_balloc(VTOI(vp), -1, 1024, root, &bp, 0), EFBIG);
    vput(vp);
    ASSERT_EQ(e.unmount(), 0);
    // The emptied link has length 0, which e2fsck calls invalid; nothing
    // else may be wrong.
    e.e2fsck();
    EXPECT_EQ(problems(), std::vector<std::string>{"Symlink /etc/edge59 (inode #" + std::to_string(link) + ") is invalid."})
        << e.tool_output;
}

// Cutting a file inside a block and growing it again reads zeros past
// the cut, from the page cache and from the disk: nothing of the old
// bytes comes back, whether the page holds several blocks (1 KiB) or one.
TEST_F(Ext2Alloc, CutInsideBlockReadsZerosAfterGrowth) {
    for (const char* image : {"rev0-1k", "default-4k"}) {
        SCOPED_TRACE(image);
        ASSERT_EQ(e.mount_image(image), 0);
        const std::string old(9000, 'x');
        ASSERT_EQ(e.create("cut", old), 0);
        struct vnode* vp = nullptr;
        ASSERT_EQ(e.lookup("cut", &vp), 0);
        vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        EXPECT_EQ(ext2fs_truncate(vp, 1000, 0, root), 0);
        EXPECT_EQ(ext2fs_truncate(vp, 9000, 0, root), 0);
        (void)VOP_UNLOCK(vp);
        vrele(vp);
        const std::string want = std::string(1000, 'x') + std::string(8000, '\0');
        std::string got;
        ASSERT_EQ(e.read("cut", &got), 0);
        EXPECT_TRUE(got == want) << "first difference at " << std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
        ASSERT_EQ(e.unmount(), 0);
        EXPECT_EQ(e.e2fsck(), 0) << e.tool_output;
        ASSERT_EQ(e.mount(MNT_RDONLY), 0);
        ASSERT_EQ(e.read("cut", &got), 0);
        EXPECT_TRUE(got == want) << "on the disk";
        ASSERT_EQ(e.unmount(), 0);
    }
}

// Page-cache allocation of a byte the inode's size cannot reach (2^31 on
// a revision-0 volume) is EFBIG with nothing allocated.
TEST_F(Ext2Alloc, PageCacheAllocationPastSizeLimitAllocatesNothing) {
    ASSERT_EQ(e.load_image("rev0-1k"), 0);
    const ino_t ino = ino_of("/etc/motd");
    ASSERT_NE(ino, 0u);
    ASSERT_EQ(e.mount(), 0);
    struct vnode* vp = vget(ino);
    struct inode* ip = VTOI(vp);
    const uint64_t size = ext2fs_size(ip);
    const uint64_t nblock = ext2fs_nblock(ip);
    const uint32_t freeb = fs()->e2s_sb.s_free_blocks_count;
    genfs_node_wrlock(vp);
    EXPECT_EQ(ext2fs_gop_alloc(vp, (static_cast<off_t>(1) << 31) - 1, 2, 0, root), EFBIG);
    genfs_node_unlock(vp);
    EXPECT_EQ(ext2fs_size(ip), size);
    EXPECT_EQ(ext2fs_nblock(ip), nblock);
    EXPECT_EQ(fs()->e2s_sb.s_free_blocks_count, freeb);
    EXPECT_EQ(ITOE2DI(ip)->i_block[EXT2_TIND_BLOCK], 0u);
    vput(vp);
    unmount_and_check();
}

// A map that calls a live inode free: the allocation that meets it fails
// with the report, the volume is marked, and the map stays as it was.
TEST_F(Ext2Alloc, LiveInodeFreeInMapIsDamage) {
    ASSERT_EQ(e.load_image("rev1-2k"), 0);
    const ino_t live = ino_of("/etc/motd");
    ASSERT_NE(live, 0u);
    ASSERT_EQ(e.debugfs("freei /etc/motd"), 0) << e.tool_output;
    e.e2fsck();
    const std::vector<std::string> before = problems();
    ASSERT_EQ(e.mount(), 0);
    // Every lower inode in use, so the search meets the live one first.
    std::vector<struct vnode*> made;
    struct vnode* dvp = root_vp();
    const uint32_t ifree = fs()->e2s_sb.s_free_inodes_count;
    (void)ffs_test::console();
    int error = 0;
    for (int i = 0; i < 64 && error == 0; i++) {
        struct vnode* vp = nullptr;
        error = ext2fs_valloc(dvp, EXT2_IFREG | 0644, root, &vp);
        if (error == 0) {
            EXPECT_LT(VTOI(hold(vp))->i_number, live);
            ITOE2DI(VTOI(vp))->i_mode = EXT2_IFREG | 0644;
            vp->v_type = VREG;
            made.push_back(vp);
        }
    }
    EXPECT_EQ(error, EIO);
    const std::string said = ffs_test::console();
    EXPECT_NE(said.find("inum = " + std::to_string(live) + ", fs = /mnt"), std::string::npos) << said;
    EXPECT_NE(said.find("ext2fs_valloc: dup alloc"), std::string::npos) << said;
    EXPECT_TRUE(fs()->e2s_sb.s_state & E2FS_STATE_ERRORS);
    EXPECT_EQ(fs()->e2s_sb.s_free_inodes_count, ifree - made.size());
    for (struct vnode* vp : made) drop_new(dvp, vp);
    vput(dvp);
    ASSERT_EQ(e.unmount(), 0);
    e.e2fsck();
    for (const std::string& line : problems()) {
        if (line.find("contains a file system with errors") != std::string::npos) continue;
        EXPECT_NE(std::find(before.begin(), before.end(), line), before.end()) << "new: " << line << "\n"
                                                                               << e.tool_output;
    }
}

// Inodes run out: ENOSPC with the log line; a descriptor still counting
// a free inode over that full map is damage (EIO, the report).
TEST_F(Ext2Alloc, InodesRunOut) {
    ASSERT_EQ(e.mount_image("onegroup"), 0);
    struct vnode* dvp = root_vp();
    std::vector<struct vnode*> made;
    (void)ffs_test::console();
    int error = 0;
    while (error == 0 && made.size() < 4096) {
        struct vnode* vp = nullptr;
        error = ext2fs_valloc(dvp, EXT2_IFREG | 0644, root, &vp);
        if (error == 0) {
            ITOE2DI(VTOI(hold(vp)))->i_mode = EXT2_IFREG | 0644;
            vp->v_type = VREG;
            made.push_back(vp);
        }
    }
    EXPECT_EQ(error, ENOSPC);
    EXPECT_EQ(fs()->e2s_sb.s_free_inodes_count, 0u);
    EXPECT_NE(ffs_test::console().find("uid 0 on /mnt: out of inodes"), std::string::npos);
    fs()->e2s_sb.s_free_inodes_count = 1;
    ext2fs_gd(fs(), 0)->bg_free_inodes_count = 1;
    struct vnode* vp = nullptr;
    EXPECT_EQ(ext2fs_valloc(dvp, EXT2_IFREG | 0644, root, &vp), EIO);
    EXPECT_EQ(vp, nullptr);
    const std::string said = ffs_test::console();
    EXPECT_NE(said.find("cg = 0, ipref = "), std::string::npos) << said;
    EXPECT_NE(said.find("ext2fs_nodealloccg: map corrupted"), std::string::npos) << said;
    fs()->e2s_sb.s_free_inodes_count = 0;
    ext2fs_gd(fs(), 0)->bg_free_inodes_count = 0;
    fs()->e2s_sb.s_state &= static_cast<uint16_t>(~E2FS_STATE_ERRORS);
    for (struct vnode* v : made) drop_new(dvp, v);
    vput(dvp);
    unmount_and_check();
}

// Freeing block s_blocks_count (and one of the group's own metadata) is
// reported as a bad block and changes nothing.
TEST_F(Ext2Alloc, FreeingBlockOutsideDataAreaChangesNothing) {
    ASSERT_EQ(e.mount_image("rev1-2k"), 0);
    struct vnode* vp = root_vp();
    struct inode* ip = VTOI(vp);
    const uint32_t count = fs()->e2s_sb.s_blocks_count;
    const uint32_t freeb = fs()->e2s_sb.s_free_blocks_count;
    const uint16_t free0 = ext2fs_gd(fs(), 0)->bg_free_blocks_count;
    fs()->e2s_modified = 0;
    (void)ffs_test::console();
    for (const uint64_t b : {static_cast<uint64_t>(count), static_cast<uint64_t>(ext2fs_gd(fs(), 0)->bg_block_bitmap),
                             static_cast<uint64_t>(ext2fs_gd(fs(), 0)->bg_inode_table)}) {
        ext2fs_blkfree(ip, static_cast<int64_t>(b));
        const std::string said = ffs_test::console();
        EXPECT_NE(said.find("bad block " + std::to_string(b) + ", ino 2"), std::string::npos) << said;
        EXPECT_NE(said.find("on /mnt: bad block"), std::string::npos) << said;
    }
    EXPECT_EQ(fs()->e2s_sb.s_free_blocks_count, freeb);
    EXPECT_EQ(ext2fs_gd(fs(), 0)->bg_free_blocks_count, free0);
    EXPECT_EQ(fs()->e2s_modified, 0);
    vput(vp);
    unmount_and_check();
}

// An inode freed twice: the second time prints the diagnostic, fails and
// leaves the map and the counts as the first left them.
TEST_F(Ext2Alloc, FreeingInodeTwice) {
    ASSERT_EQ(e.mount_image("rev1-2k"), 0);
    struct vnode* dvp = root_vp();
    struct vnode* vp = new_inode(dvp, EXT2_IFREG | 0644);
    ASSERT_NE(vp, nullptr);
    const ino_t ino = VTOI(vp)->i_number;
    const uint32_t cg = ext2_ino_to_cg(fs(), ino);
    drop_new(dvp, vp);
    const uint32_t ifree = fs()->e2s_sb.s_free_inodes_count;
    const uint16_t gfree = ext2fs_gd(fs(), cg)->bg_free_inodes_count;
    (void)ffs_test::console();
    EXPECT_EQ(ext2fs_vfree(dvp, ino, EXT2_IFREG), EIO);
    const std::string said = ffs_test::console();
    EXPECT_NE(said.find(", fs = /mnt"), std::string::npos) << said;
    EXPECT_NE(said.find("ifree: freeing free inode"), std::string::npos) << said;
    EXPECT_EQ(fs()->e2s_sb.s_free_inodes_count, ifree);
    EXPECT_EQ(ext2fs_gd(fs(), cg)->bg_free_inodes_count, gfree);
    EXPECT_TRUE(fs()->e2s_sb.s_state & E2FS_STATE_ERRORS);
    // Reserved and out-of-range numbers are refused the same way.
    EXPECT_EQ(ext2fs_vfree(dvp, 10, EXT2_IFREG), EIO);
    EXPECT_EQ(ext2fs_vfree(dvp, fs()->e2s_sb.s_inodes_count + 1, EXT2_IFREG), EIO);
    EXPECT_EQ(fs()->e2s_sb.s_free_inodes_count, ifree);
    vput(dvp);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_NE(e.superblock_field("Filesystem state").find("error"), std::string::npos) << e.tool_output;
    // Marked for a check, and nothing for the check to find.
    e.e2fsck();
    for (const std::string& line : problems())
        EXPECT_NE(line.find("contains a file system with errors"), std::string::npos) << line << "\n" << e.tool_output;
}

// A block pointer spoiled to point past the volume, or at the first
// group's block bitmap: reading through it and truncating over it fail
// with EIO, the volume is marked, and the disk holds no damage beyond the
// spoiled pointer itself (the bitmap block is not freed).
struct spoil {
    int slot;        // of i_block, or -1: word 8 of the single-indirect block (all ones)
    bool at_bitmap;  // else past the volume
};
class Ext2SpoiledPointer : public Ext2Alloc, public ::testing::WithParamInterface<spoil> {};

TEST_P(Ext2SpoiledPointer, ReadAndTruncateFailWithoutNewDamage) {
    const int slot = GetParam().slot;
    ASSERT_EQ(e.load_image("rev1-2k"), 0);
    const ino_t ino = ino_of("/bin/big");
    ASSERT_NE(ino, 0u) << e.tool_output;
    std::string target = "9999999";
    if (GetParam().at_bitmap) {
        ASSERT_EQ(e.debugfs_query("stats"), 0);
        const size_t at = e.tool_output.find("block bitmap at ");
        ASSERT_NE(at, std::string::npos) << e.tool_output;
        target = std::to_string(std::stoull(e.tool_output.substr(at + 16)));
    }
    if (slot < 0) {
        ASSERT_EQ(e.debugfs_query("stat /bin/big"), 0);
        const size_t at = e.tool_output.find("(IND):");
        ASSERT_NE(at, std::string::npos) << e.tool_output;
        const std::string ind = std::to_string(std::stoull(e.tool_output.substr(at + 6)));
        ASSERT_EQ(e.debugfs("zap_block -o 32 -l 4 -p 255 " + ind), 0) << e.tool_output;
        target = "4294967295";
    } else {
        const std::string field = slot == EXT2_IND_BLOCK ? "IND" : std::to_string(slot);
        ASSERT_EQ(e.debugfs("sif /bin/big block[" + field + "] " + target), 0) << e.tool_output;
    }
    e.e2fsck();
    const std::vector<std::string> before = problems();
    ASSERT_FALSE(before.empty()) << e.tool_output;
    ASSERT_EQ(e.mount(), 0);
    struct vnode* vp = vget(ino);
    struct inode* ip = VTOI(vp);
    const uint64_t size = ext2fs_size(ip);
    const uint64_t nblock = ext2fs_nblock(ip);
    const uint32_t freeb = fs()->e2s_sb.s_free_blocks_count;
    (void)ffs_test::console();
    // Block 3 is direct; 20 lies under the single-indirect block.
    const int64_t lbn = slot >= 0 && slot < EXT2_NDADDR ? slot : 20;
    struct buf* bp = nullptr;
    EXPECT_EQ(bread(vp, lbn, fs()->e2s_bsize, nullptr, 0, &bp), EIO);
    EXPECT_TRUE(fs()->e2s_sb.s_state & E2FS_STATE_ERRORS);
    EXPECT_NE(ffs_test::console().find("bad block pointer " + target), std::string::npos);
    EXPECT_EQ(ext2fs_truncate(vp, 0, 0, root), EIO);
    EXPECT_EQ(ext2fs_size(ip), size);
    EXPECT_EQ(ext2fs_nblock(ip), nblock);
    EXPECT_EQ(fs()->e2s_sb.s_free_blocks_count, freeb);
    if (slot >= 0) {
        EXPECT_EQ(ITOE2DI(ip)->i_block[slot], std::stoul(target));
    }
    vput(vp);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_NE(e.superblock_field("Filesystem state").find("error"), std::string::npos) << e.tool_output;
    // e2fsck finds the spoiled pointer and nothing it did not find before
    // the mount.
    e.e2fsck();
    for (const std::string& line : problems()) {
        if (line.find("contains a file system with errors") != std::string::npos) continue;
        EXPECT_NE(std::find(before.begin(), before.end(), line), before.end()) << "new: " << line << "\n"
                                                                               << e.tool_output;
    }
}

INSTANTIATE_TEST_SUITE_P(Slots, Ext2SpoiledPointer,
                         ::testing::Values(spoil{3, false}, spoil{EXT2_IND_BLOCK, false}, spoil{3, true},
                                           spoil{EXT2_IND_BLOCK, true}, spoil{-1, false}));

// Mapping reports runs of consecutive blocks, at most 64 KiB, across the
// words of an indirect block.
TEST_F(Ext2Alloc, MappingRunsFollowTheBlocks) {
    ASSERT_EQ(e.load_image("rev0-1k"), 0);
    const ino_t ino = ino_of("/bin/big");
    const std::vector<uint64_t> blocks = blocks_of("/bin/big");
    ASSERT_GT(blocks.size(), 100u) << e.tool_output;
    ASSERT_EQ(e.mount(), 0);
    struct vnode* vp = vget(ino);
    for (const int64_t lbn : {0, 5, 12, 40, 267, 268, 280}) {
        int run = -1;
        EXPECT_EQ(sector_of(vp, lbn, &run), EXT2_FSBTODB(fs(), blocks.at(lbn))) << lbn;
        // The run the peer's block list gives: within the level holding
        // the block and at most 63 blocks after it.
        const int64_t level_end = lbn < 12 ? 12 : lbn < 268 ? 268 : 268 + 256 * ((lbn - 268) / 256 + 1);
        int want = 0;
        while (want < 63 && lbn + want + 1 < level_end && lbn + want + 1 < static_cast<int64_t>(blocks.size()) &&
               blocks[lbn + want + 1] == blocks[lbn + want] + 1)
            want++;
        EXPECT_EQ(run, want) << lbn;
    }
    vput(vp);
    ASSERT_EQ(e.unmount(), 0);
}

}  // namespace
