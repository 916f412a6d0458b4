// Mounting log-structured images through the real mount call: which
// superblock the mount takes and which it refuses, the version-1 and
// buffer-memory rules, statistics, inode loading, file handles, the ifile
// records, the writer thread's limits and resize.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/lfs_vfsops_int.h"
#include "fs/lfs/ulfs_extern.h"
#include "fs/lfs/ulfsmount.h"
#include "fs/lfs/tests/lfs_host_env.h"
#include "sys/time.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/sysctl.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace {

// Byte offset of the first superblock area. On the 1 KiB fragment images it is fragment 8, the
// unit in which sb_addrs counts.
constexpr size_t kPrimary = 8192;

// Returns a view into the image bytes, not a copy, so a write through it changes the disk. The
// pointer goes stale when the vector is refilled or reallocated.
struct lfs_superblock* sb_at(std::vector<uint8_t>& disk, size_t off) {
    return reinterpret_cast<struct lfs_superblock*>(disk.data() + off);
}

// sb_addrs counts in fragments, hence the multiplication. The address is read from the primary, so
// the result is only right while the primary's sb_addrs[1] is intact.
size_t alternate_offset(std::vector<uint8_t>& disk) {
    const struct lfs_superblock* sb = sb_at(disk, kPrimary);
    return static_cast<size_t>(sb->sb_addrs[1]) * sb->frag_size;
}

// Changes a field in both copies, so that whichever the mount takes
// carries it; the checksums stay right.
template <class F>
void spoil_both(std::vector<uint8_t>& disk, F f) {
    // Worked out before f runs: the "no alternate" row zeroes sb_addrs[1] in the primary, and an
    // offset taken after that would be 0 and miss the second copy.
    const size_t alt = alternate_offset(disk);
    for (size_t off : {kPrimary, alt}) {
        f(sb_at(disk, off));
        // Has to follow f, because the sum covers the field just changed. With a stale sum a
        // refusal could come from the checksum instead of the field under test.
        sb_at(disk, off)->checksum = lfs_sb_cksum(sb_at(disk, off));
    }
}

// Needs a successful mount: after a refused one e.ulfs() is null and this would dereference it.
struct lfs_fs* fs_of(lfs_test::env& e) { return e.ulfs()->um_lfs; }

// The host's buffer cache is small: a writable mount wants lowater / 4 -
// 40 KiB to hold nine blocks, and the writers' limits count in nbuf, which
// only sizes the buffer hash once it is set up.
class env : public lfs_test::env {
public:
    // The limits are globals and are only ever raised here, never put back. With 4 MiB, lowater /
    // 4 - 40960 gives 1007616 bytes, enough for nine blocks even of 64 KiB (589824).
    env() {
        if (bufmem_lowater < kLowater) bufmem_lowater = kLowater;
        if (bufmem_hiwater < 2 * kLowater) bufmem_hiwater = 2 * kLowater;
        if (nbuf < 1000) nbuf = 1000;
    }
    // The writer thread ends once it finds no mount; let it, so that the
    // next test starts without one (a test's threads end with the test).
    ~env() {
        // Reached with a mount still present when a test returns early on a failed ASSERT or
        // simply does not unmount. The writer thread could not end while that mount exists.
        if (mp != nullptr) (void)unmount(MNT_FORCE);
        for (const host::kthread_record& k : host::kthreads_created) {
            if (k.name != "lfs_writer") continue;
            // Five passes at most, so a thread that cannot end, for instance because another
            // environment is still mounted, does not hang the destructor.
            for (int pass = 0; pass < 5 && !host::thread_done(k.l); pass++) {
                host::clock_advance(hz / 10 + 2);
                host::run_ready();
            }
        }
    }

private:
    static constexpr u_long kLowater = 4u << 20;
};

// ---- Which superblock, and which are refused.

struct refusal {
    // One way to damage a superblock. The member is a plain function pointer, so only lambdas
    // without captures fit.
    const char* what;
    void (*spoil)(struct lfs_superblock*);
};

// Each row damages a single field and leaves the others as the image has them, so that the refusal
// can be laid to that field. The two block sizes lie just outside the limits: 511 is one below
// 512, 65537 one above 64 KiB.
const refusal kRefused[] = {
    {"version 3", [](struct lfs_superblock* sb) { sb->version = 3; }},
    {"block size 511", [](struct lfs_superblock* sb) { sb->block_size = 511; }},
    {"block size 65537", [](struct lfs_superblock* sb) { sb->block_size = 65537; }},
    {"inode format 1", [](struct lfs_superblock* sb) { sb->inode_format = 1; }},
    {"bad magic", [](struct lfs_superblock* sb) { sb->magic ^= 1; }},
    {"frag shift past 16", [](struct lfs_superblock* sb) { sb->frag_shift = 40; }},
    {"addrs_per_block not block/4", [](struct lfs_superblock* sb) { sb->addrs_per_block /= 2; }},
    {"inodes overflow the inode block", [](struct lfs_superblock* sb) { sb->inodes_per_block *= 2; }},
    {"segments past fs_size", [](struct lfs_superblock* sb) { sb->seg_count *= 4; }},
    {"symlinks over 60 bytes inline", [](struct lfs_superblock* sb) { sb->max_symlink_len = 64; }},
    {"no alternate", [](struct lfs_superblock* sb) { sb->sb_addrs[1] = 0; }},
    {"alternate overlapping the primary", [](struct lfs_superblock* sb) { sb->sb_addrs[1] = 16; }},
};

TEST(LfsMount, MisfittingSuperblocksAreRefused) {
    for (const refusal& r : kRefused) {
        // A new environment for each row, since the damage stays in the disk bytes.
        env e;
        ASSERT_EQ(e.load_image("v2-8k1k"), 0);
        spoil_both(e.disk(), r.spoil);
        // Mounted read-only so that the rules for writable mounts, such as EFBIG for too little
        // buffer memory, cannot answer in place of the superblock check.
        EXPECT_EQ(e.mount(MNT_RDONLY), EINVAL) << r.what;
        EXPECT_EQ(e.ulfs(), nullptr) << r.what;
    }
}

// A primary naming another sector is read from there, once: a copy that
// names the first back is refused instead of followed forever.
TEST(LfsMount, PrimaryNamingAnotherSectorIsFollowedOnce) {
    env e;
    ASSERT_EQ(e.load_image("v2-8k1k"), 0);
    std::vector<uint8_t>& d = e.disk();
    const struct lfs_superblock* sb = sb_at(d, kPrimary);
    // The last segment of the image is clean: room for a third area.
    const int32_t moved = static_cast<int32_t>(sb->fs_size - LFS_SBPAD / sb->frag_size);
    const size_t moved_off = static_cast<size_t>(moved) * sb->frag_size;
    // fs_size is the superblock's claim; the byte vector could be shorter, and the copy below
    // would then run past its end.
    ASSERT_LE(moved_off + LFS_SBPAD, d.size());
    memcpy(d.data() + moved_off, d.data() + kPrimary, LFS_SBPAD);
    // The copy names its own address, which is what ends the search: the mount goes from the
    // primary to this copy and finds nothing further to follow.
    sb_at(d, moved_off)->sb_addrs[0] = moved;
    sb_at(d, moved_off)->min_free_pct = 33;  // tells the copies apart
    sb_at(d, moved_off)->checksum = lfs_sb_cksum(sb_at(d, moved_off));
    sb_at(d, kPrimary)->sb_addrs[0] = moved;
    sb_at(d, kPrimary)->checksum = lfs_sb_cksum(sb_at(d, kPrimary));
    // A copy by value taken before the mount, so that the second half starts from exactly these
    // bytes whatever the first half did to the disk.
    const std::vector<uint8_t> followed = d;
    ASSERT_EQ(e.mount(MNT_RDONLY), 0) << ffs_test::console();
    // 33 was written into the moved copy alone, so finding it in core proves that the primary was
    // left for the copy.
    EXPECT_EQ(fs_of(e)->sb.min_free_pct, 33u);
    EXPECT_EQ(fs_of(e)->sb.sb_addrs[0], moved);
    ASSERT_EQ(e.unmount(), 0);

    e.load_bytes(followed);
    std::vector<uint8_t>& l = e.disk();
    // The copy names the first area back: following it again would loop.
    sb_at(l, moved_off)->sb_addrs[0] = static_cast<int32_t>(kPrimary / sb_at(l, kPrimary)->frag_size);
    // Brought up to date again, so that EINVAL below comes from the address leading back and not
    // from a bad checksum.
    sb_at(l, moved_off)->checksum = lfs_sb_cksum(sb_at(l, moved_off));
    EXPECT_EQ(e.mount(MNT_RDONLY), EINVAL);
}

// Without roll-forward the older checkpoint is the one known complete.
TEST(LfsMount, AlternateWithTheSmallerSerialIsTaken) {
    struct row {
        int64_t alt_delta;
        uint32_t want_pct;
    };
    // The image's own serial is the base. At -1 the alternate is older and its 44 is expected; at
    // 0 the tie goes to the primary's 11; at +1 the primary is the older one.
    const row rows[] = {{-1, 44}, {0, 11}, {+1, 11}};
    for (const row& r : rows) {
        env e;
        ASSERT_EQ(e.load_image("v2-8k1k"), 0);
        std::vector<uint8_t>& d = e.disk();
        const size_t alt = alternate_offset(d);
        sb_at(d, kPrimary)->min_free_pct = 11;
        sb_at(d, alt)->min_free_pct = 44;
        // The cast turns -1 into 2^64 - 1, and the unsigned addition wraps: a serial of 7 becomes
        // 6.
        sb_at(d, alt)->serial = sb_at(d, kPrimary)->serial + static_cast<uint64_t>(r.alt_delta);
        // Both sums come after the last field change, as either copy may be the one taken.
        for (size_t off : {kPrimary, alt}) sb_at(d, off)->checksum = lfs_sb_cksum(sb_at(d, off));
        ASSERT_EQ(e.mount(MNT_RDONLY), 0) << ffs_test::console();
        EXPECT_EQ(fs_of(e)->sb.min_free_pct, r.want_pct) << "alternate serial delta " << r.alt_delta;
        ASSERT_EQ(e.unmount(), 0);
    }
}

TEST(LfsMount, ReservedSegmentsDefault) {
    struct row {
        uint32_t min_free, want;
    };
    // min(max(m / 2 + 1, 15), m - 1)
    const row rows[] = {{2, 1}, {10, 9}, {16, 15}, {30, 16}, {40, 21}};
    // For 2, max(2, 15) is 15 and the cap m - 1 brings it to 1. For 30, max(16, 15) is 16, below
    // the cap of 29. For 40 it is 21.
    for (const row& r : rows) EXPECT_EQ(lfs_default_reserved_segs(r.min_free), r.want) << r.min_free;
    env e;
    ASSERT_EQ(e.load_image("v2-8k1k"), 0);
    // A reserve of 0 in the superblock asks for the default. With 10 as the minimum, max(6, 15) is
    // 15 and the cap makes it 9.
    spoil_both(e.disk(), [](struct lfs_superblock* sb) {
        sb->reserved_segs = 0;
        sb->min_free_segs = 10;
    });
    ASSERT_EQ(e.mount(MNT_RDONLY), 0) << ffs_test::console();
    EXPECT_EQ(fs_of(e)->sb.reserved_segs, 9u);
}

// ---- Buffer memory and the version-1 rule.

TEST(LfsMount, TooLittleBufferMemoryRefusesOnlyWritableMounts) {
    // 8 KiB blocks: nine of them, 73728 bytes, must fit in lowater / 4 - 40960.
    struct lfs_superblock sb = {};
    // These three fields are all that is filled in; the rest of the superblock stays zero for the
    // direct calls.
    sb.block_size = 8192;
    sb.block_shift = 13;
    sb.frag_shift = 10;
    // The exact boundary: 458752 / 4 - 40960 is 73728, just nine blocks, and passes. Four bytes
    // less of lowater gives 73727, one byte short.
    EXPECT_EQ(lfs_bufmem_check(&sb, 4 * (73728 + 40960)), 0);
    EXPECT_EQ(lfs_bufmem_check(&sb, 4 * (73728 + 40960) - 4), EFBIG);
    env e;
    ASSERT_EQ(e.load_image("v2-8k1k"), 0);
    // Must come after the environment is built, whose constructor would raise so low a limit
    // again.
    lfs_test::set_buffer_memory(4 * (73728 + 40960) - 4);
    EXPECT_EQ(e.mount(), EFBIG);
    EXPECT_EQ(e.ulfs(), nullptr);
    ASSERT_EQ(e.mount(MNT_RDONLY), 0) << ffs_test::console();
    EXPECT_EQ(e.update(0), EFBIG) << "an update to writable needs the memory too";
    // The limit is global and outlives the test, so it is raised again, here to what 64 KiB blocks
    // need.
    lfs_test::set_buffer_memory(lfs_test::buffer_memory_for(65536));
}

TEST(LfsMount, VersionOneMountsOnlyReadOnly) {
    env e;
    ASSERT_EQ(e.build("--version 1"), 0) << e.tool_output;
    EXPECT_EQ(e.mount(), EROFS);
    ASSERT_EQ(e.mount(MNT_RDONLY), 0) << ffs_test::console();
    // What a version-1 mount must hold in core: a 512-byte summary, inode blocks as large as file
    // blocks, and a segment 0 that begins at the first superblock's address.
    EXPECT_EQ(fs_of(e)->sb.summary_size, 512u);
    EXPECT_EQ(fs_of(e)->sb.inode_block_size, fs_of(e)->sb.block_size);
    EXPECT_EQ(fs_of(e)->sb.seg0_addr, fs_of(e)->sb.sb_addrs[0]);
    EXPECT_EQ(e.update(0), EROFS);
}

// ---- Statistics.

TEST(LfsMount, StatvfsFigures) {
    env e;
    ASSERT_EQ(e.load_image("v2-8k1k"), 0);
    // Half of the 12 segments are clean, so half of the 120 metadata fragments, 60, are still
    // expected to be written. The figures below all follow from these values.
    spoil_both(e.disk(), [](struct lfs_superblock* sb) {
        sb->disk_size = 10000;
        sb->dirty_meta = 120;
        sb->seg_count = 12;
        sb->clean_segs = 6;  // 60 fragments of metadata expected in them
        sb->free_frags = 5060;
        sb->file_count = 30;
        sb->min_free_pct = 10;
        sb->inode_block_size = 2048;
        sb->inodes_per_block = 16;
    });
    ASSERT_EQ(e.mount(MNT_RDONLY), 0) << ffs_test::console();
    // Taken from the mounted ifile, because its size depends on the image and not on the fields
    // set above.
    const int64_t ifile = LFS_VTOI(fs_of(e)->ifile_vnode)->inode_ext->lfs_effnblocks;
    struct statvfs st;
    ASSERT_EQ(e.statvfs(&st), 0);
    EXPECT_EQ(st.f_bsize, 8192u);
    EXPECT_EQ(st.f_frsize, 1024u);
    // 10000 less the 120 metadata fragments present and the 60 expected is 9820; the ifile's own
    // blocks come off as well.
    EXPECT_EQ(static_cast<int64_t>(st.f_blocks), 9820 - ifile);
    // 5060 free fragments less the 60 expected for metadata.
    EXPECT_EQ(st.f_bfree, 5000u);
    // Ten percent of 9820, that is, before the ifile's blocks are taken off. Available space is
    // then 5000 - 982 = 4018.
    EXPECT_EQ(st.f_bresvd, 982u);
    EXPECT_EQ(st.f_bavail, 4018u);
    // 5060 fragments hold 2530 inode blocks of 2 KiB, 16 dinodes each.
    EXPECT_EQ(st.f_files, 2530u * 16u);
    EXPECT_EQ(st.f_ffree, 2530u * 16u - 30u);
}

TEST(LfsMount, StatvfsBelowTheMetadataEstimateIsEmpty) {
    env e;
    ASSERT_EQ(e.load_image("v2-8k1k"), 0);
    // With every segment clean the whole 1200 counts as still to come, more than the 1000 free.
    // The difference of -200 must be reported as 0 and not wrap to a huge unsigned number.
    spoil_both(e.disk(), [](struct lfs_superblock* sb) {
        sb->dirty_meta = 1200;
        sb->clean_segs = sb->seg_count;
        sb->free_frags = 1000;
    });
    ASSERT_EQ(e.mount(MNT_RDONLY), 0) << ffs_test::console();
    struct statvfs st;
    ASSERT_EQ(e.statvfs(&st), 0);
    EXPECT_EQ(st.f_bfree, 0u);
    EXPECT_EQ(st.f_bavail, 0u);
}

// ---- Inodes and handles.

TEST(LfsMount, VgetLoadsTheRootAndRefusesAFreeInode) {
    env e;
    ASSERT_EQ(e.mount_image("v2-8k1k", MNT_RDONLY), 0) << ffs_test::console();
    struct vnode* vp = nullptr;
    ASSERT_EQ(lfs_vget(e.mp, ULFS_ROOTINO, &vp), 0);
    EXPECT_EQ(vp->v_type, VDIR);
    EXPECT_EQ(LFS_VTOI(vp)->i_number, ULFS_ROOTINO);
    EXPECT_EQ(LFS_VTOI(vp)->i_din->di_inumber, ULFS_ROOTINO);
    // lfs_vget hands the vnode back locked and referenced, so vput undoes both.
    vput(vp);
    // The last entry of the inode map belongs to no file in this image, which makes it a free
    // inode still inside the map.
    const uint64_t last = lfs_ifile_nentries(fs_of(e)) - 1;
    EXPECT_EQ(lfs_vget(e.mp, last, &vp), ENOENT);
    // vp still held the root's address from the first call, so null here shows that the failing
    // call cleared it.
    EXPECT_EQ(vp, nullptr);
}

TEST(LfsMount, FileHandles) {
    env e;
    ASSERT_EQ(e.mount_image("v2-8k1k"), 0) << ffs_test::console();
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("etc", &vp), 0);
    char buf[32];
    // Too small for the 16-byte handle. The call fails but stores the size it needs, so a caller
    // can try again with a buffer that fits.
    size_t size = 12;
    EXPECT_EQ(lfs_vptofh(vp, reinterpret_cast<struct fid*>(buf), &size), E2BIG);
    EXPECT_EQ(size, 16u);
    size = sizeof buf;
    ASSERT_EQ(lfs_vptofh(vp, reinterpret_cast<struct fid*>(buf), &size), 0);
    ASSERT_EQ(size, 16u);
    struct lfs_file_handle good;
    memcpy(&good, buf, sizeof good);
    EXPECT_EQ(good.lfid_len, 16u);
    EXPECT_EQ(good.lfid_ino, LFS_VTOI(vp)->i_number);
    EXPECT_EQ(good.lfid_ident, fs_of(e)->sb.ident);

    struct vnode* got = nullptr;
    ASSERT_EQ(lfs_fhtovp(e.mp, reinterpret_cast<struct fid*>(&good), &got), 0);
    EXPECT_EQ(got, vp);
    // The vnode from lfs_fhtovp comes locked with a reference of its own, while the one from
    // lookup is only referenced; hence vput for the first and vrele for the second.
    vput(got);
    vrele(vp);

    struct bad {
        const char* what;
        void (*spoil)(struct lfs_file_handle*, uint64_t nentries);
        int want;
    };
    // Only a wrong length is EINVAL, the handle being malformed. A well-formed one that names no
    // present file is ESTALE. With n map entries, n is the first number past the map and n - 1 the
    // free last entry.
    const bad rows[] = {
        {"length 12", [](struct lfs_file_handle* h, uint64_t) { h->lfid_len = 12; }, EINVAL},
        {"inode 0", [](struct lfs_file_handle* h, uint64_t) { h->lfid_ino = 0; }, ESTALE},
        {"another ident", [](struct lfs_file_handle* h, uint64_t) { h->lfid_ident ^= 1; }, ESTALE},
        {"past the map", [](struct lfs_file_handle* h, uint64_t n) { h->lfid_ino = static_cast<uint32_t>(n); },
         ESTALE},
        {"a free inode", [](struct lfs_file_handle* h, uint64_t n) { h->lfid_ino = static_cast<uint32_t>(n - 1); },
         ESTALE},
        {"an older generation", [](struct lfs_file_handle* h, uint64_t) { h->lfid_gen -= 1; }, ESTALE},
    };
    const uint64_t n = lfs_ifile_nentries(fs_of(e));
    for (const bad& r : rows) {
        // Each row spoils its own copy, so the damage does not add up.
        struct lfs_file_handle h = good;
        r.spoil(&h, n);
        // A non-null filler, so that the null check below proves the call itself stores null on
        // failure.
        got = reinterpret_cast<struct vnode*>(1);
        EXPECT_EQ(lfs_fhtovp(e.mp, reinterpret_cast<struct fid*>(&h), &got), r.want) << r.what;
        EXPECT_EQ(got, nullptr) << r.what;
    }
}

// ---- Ifile records.

TEST(LfsMount, IfileRecordsAgreeWithTheSuperblockAndTheWriteBack) {
    env e;
    ASSERT_EQ(e.mount_image("v2-8k1k"), 0) << ffs_test::console();
    struct lfs_fs* fs = fs_of(e);
    struct buf* bp = nullptr;
    // The record lies inside the buffer returned in bp, so it may be read only until brelse.
    const struct lfs_cleaner_info* ci = lfs_cleaner_info_get(fs, &bp);
    EXPECT_EQ(ci->clean, fs->sb.clean_segs);
    EXPECT_EQ(ci->dirty, fs->sb.seg_count - fs->sb.clean_segs);
    EXPECT_EQ(ci->bfree, fs->sb.free_frags);
    brelse(bp, 0);

    struct lfs_ifile_entry* ife = lfs_ientry_get(fs, ULFS_ROOTINO, &bp);
    // A zero address marks an inode that is free; the root must have a real one.
    EXPECT_NE(ife->if_daddr, 0);
    EXPECT_GE(ife->if_version, 1u);
    brelse(bp, 0);

    // The log head's segment is the one being filled.
    const uint32_t head = lfs_dtosn(&fs->sb, fs->sb.log_offset);
    EXPECT_EQ(fs->seg_flags[0][head] & (SEGUSE_ACTIVE | SEGUSE_DIRTY), SEGUSE_ACTIVE | SEGUSE_DIRTY);

    // Live bytes decide the empty flag, and the active slot's array follows.
    const uint32_t sn = fs->sb.seg_count - 1;
    struct lfs_segusage* su = lfs_seguse_get(fs, sn, &bp);
    // Zero live bytes are paired with a cleared empty flag on purpose: the flag can only come back
    // if lfs_seguse_put works it out from the byte count.
    su->su_nbytes = 0;
    su->su_flags &= ~SEGUSE_EMPTY;
    lfs_seguse_put(fs, sn, su, bp);
    EXPECT_NE(fs->seg_flags[fs->active_sb][sn] & SEGUSE_EMPTY, 0u);
    // The put gave the buffer up, so the record is fetched anew before it is looked at or changed
    // again.
    su = lfs_seguse_get(fs, sn, &bp);
    EXPECT_NE(su->su_flags & SEGUSE_EMPTY, 0u);
    su->su_nbytes = 128;
    lfs_seguse_put(fs, sn, su, bp);
    EXPECT_EQ(fs->seg_flags[fs->active_sb][sn] & SEGUSE_EMPTY, 0u);
    su = lfs_seguse_get(fs, sn, &bp);
    // Puts the count back to 0, as no data lies in this segment and the environment still has to
    // unmount.
    su->su_nbytes = 0;
    lfs_seguse_put(fs, sn, su, bp);
}

// ---- The writer thread's limits.

TEST(LfsMount, WriterThresholds) {
    // 1000 / 4 - 10 is 240.
    EXPECT_EQ(lfs_writerd_max_bufs(1000), 240u);
    EXPECT_EQ(lfs_writerd_max_bytes(4u << 20), (1u << 20) - 40960u);
    struct lfs_superblock sb = {};
    sb.seg_size = 1 << 20;
    sb.block_size = 8192;
    sb.reserved_segs = 4;
    sb.clean_segs = 4;
    // Clean segments equal to the reserve leave nothing to spend, so the limit is 0.
    EXPECT_EQ(lfs_writerd_max_dirops(&sb), 0u) << "no clean segment beyond the reserve";
    sb.clean_segs = 6;
    // Two segments beyond the reserve give 2097152 bytes; divided by 4 * 8320 = 33280 that allows
    // 63 directory operations.
    EXPECT_EQ(lfs_writerd_max_dirops(&sb), (2u << 20) / (4u * 8320u));
}

// One thread serves every mount and ends on the first pass that finds
// none.
TEST(LfsMount, OneWriterThreadForAllMountsEndsAfterTheLast) {
    // The record is shared by the whole program. Threads of earlier tests left in it would spoil
    // the count below.
    host::kthreads_created.clear();
    // Declared first and so destroyed last: its destructor waits for the writer thread when b is
    // already gone. Its constructor has also raised the buffer limits that b mounts under.
    env a;
    lfs_test::env b(1);
    ASSERT_EQ(a.mount_image("v2-8k1k", MNT_RDONLY), 0) << ffs_test::console();
    // Lets the first mount's thread start running, so that the second mount meets a live writer.
    host::run_ready();
    ASSERT_EQ(b.mount_image("v2-4k-64k", MNT_RDONLY), 0) << ffs_test::console();
    std::vector<struct lwp*> writers;
    for (const host::kthread_record& k : host::kthreads_created)
        if (k.name == "lfs_writer") writers.push_back(k.l);
    ASSERT_EQ(writers.size(), 1u);
    host::clock_advance(hz / 10 + 2);
    host::run_ready();
    EXPECT_FALSE(host::thread_done(writers[0]));
    ASSERT_EQ(b.unmount(), 0);
    host::clock_advance(hz / 10 + 2);
    host::run_ready();
    EXPECT_FALSE(host::thread_done(writers[0])) << "one file system is still mounted";
    ASSERT_EQ(a.unmount(), 0);
    host::clock_advance(hz / 10 + 2);
    host::run_ready();
    EXPECT_TRUE(host::thread_done(writers[0]));
    EXPECT_EQ(lfs_writer_daemon, 0);
    EXPECT_EQ(lfs_writer_lid, 0);
}

// An update to writable without the device path goes through: the mount
// call would otherwise put MNT_RDONLY back over a writable file system.
TEST(LfsMount, UpdateToWritableTakesEffect) {
    env e;
    ASSERT_EQ(e.mount_image("v2-8k1k", MNT_RDONLY), 0) << ffs_test::console();
    // The image must start out clean, or finding the bit cleared after the update would prove
    // nothing.
    ASSERT_NE(sb_at(e.disk(), kPrimary)->persistent_flags & LFS_PF_CLEAN, 0u);
    ASSERT_EQ(e.update(0), 0);
    EXPECT_EQ(e.mp->mnt_flag & MNT_RDONLY, 0);
    EXPECT_EQ(fs_of(e)->read_only, 0);
    // Read from the disk bytes, not from core: the superblock has to be written by the time the
    // update returns.
    EXPECT_EQ(sb_at(e.disk(), kPrimary)->persistent_flags & LFS_PF_CLEAN, 0u);
    ASSERT_EQ(e.create("tmp/after-update", "written"), 0);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check(), 0) << e.tool_output;
}

// ---- vfs.lfs (vfs.5).

int lfs_sysctl(std::vector<int> name, int* value, const int* set) {
    // In and out: the room at value on entry, the length stored on return. A null set goes with a
    // new length of 0, which makes the call a plain read.
    size_t len = sizeof *value;
    return old_sysctl(name.data(), static_cast<u_int>(name.size()), value, &len, const_cast<int*>(set),
                      set != nullptr ? sizeof *set : 0, nullptr);
}

TEST(LfsMount, SysctlTunablesAndStatistics) {
    env e;  // attaches the module
    ASSERT_EQ(e.attach_error(), 0);
    struct tunable {
        int num;
        int* var;
    };
    const tunable tunables[] = {{1, &lfs_writeindir}, {2, &lfs_clean_vnhead}, {3, &lfs_dostats},
                                {5, &lfs_fs_pagetrip}, {9, &lfs_ignore_lazy_sync}};
    for (const tunable& t : tunables) {
        const int saved = *t.var;
        int v = -1;
        // Differs from the saved value whatever that is, so a write that was silently dropped
        // shows up.
        const int nv = saved + 7;
        ASSERT_EQ(lfs_sysctl({3, 5, t.num}, &v, &nv), 0) << t.num;
        EXPECT_EQ(v, saved) << t.num;
        EXPECT_EQ(*t.var, nv) << t.num;
        ASSERT_EQ(lfs_sysctl({3, 5, t.num}, &v, &saved), 0) << t.num;
    }
    // The sixteen counters, in order, read-only.
    auto* counters = reinterpret_cast<uint32_t*>(&lfs_stats);
    // Filled only after the tunables were exercised, because storing 0 in lfs_dostats clears every
    // counter.
    for (int i = 0; i < 16; i++) counters[i] = static_cast<uint32_t>(100 + i);
    for (int i = 0; i < 16; i++) {
        int v = -1;
        ASSERT_EQ(lfs_sysctl({3, 5, 6, i}, &v, nullptr), 0) << i;
        EXPECT_EQ(v, 100 + i) << i;
    }
    int v = 0;
    const int one = 1;
    EXPECT_NE(lfs_sysctl({3, 5, 6, 0}, &v, &one), 0) << "a counter is read-only";
    // Turning statistics on keeps the counters; turning them off clears all.
    ASSERT_EQ(lfs_sysctl({3, 5, 3}, &v, &one), 0);
    // The last of the sixteen, index 15, so it holds 100 + 15.
    EXPECT_EQ(lfs_stats.segs_reclaimed, 115u);
    const int zero = 0;
    ASSERT_EQ(lfs_sysctl({3, 5, 3}, &v, &zero), 0);
    for (int i = 0; i < 16; i++) EXPECT_EQ(counters[i], 0u) << i;
    ASSERT_EQ(lfs_sysctl({3, 5, 3}, &v, &one), 0);
}

// Only MNT_WAIT waits for the checkpoint: sync(2)'s MNT_NOWAIT and the
// syncer's MNT_LAZY leave its writes in flight.
TEST(LfsMount, OnlyAWaitingSyncWaitsForTheDisk) {
    env e;
    ASSERT_EQ(e.mount_image("v2-8k1k"), 0) << ffs_test::console();
    struct lfs_fs* fs = fs_of(e);
    // io_count belongs to lfs_lock, as finishing writes change it, so it is sampled with the lock
    // held.
    auto in_flight = [fs] {
        mutex_enter(&lfs_lock);
        const uint32_t n = fs->io_count;
        mutex_exit(&lfs_lock);
        return n;
    };
    for (int waitfor : {MNT_NOWAIT, MNT_LAZY}) {
        // Gives the sync something to write; the second round writes the same name again.
        ASSERT_EQ(e.create("tmp/nowait", std::string(5000, 'n')), 0);
        ASSERT_EQ(e.sync(waitfor), 0);
        EXPECT_GT(in_flight(), 0u) << "waitfor " << waitfor;
        // Drains the first round's writes. Left in flight, they would satisfy the count check of
        // the next round even if its sync had written nothing.
        ASSERT_EQ(e.sync(MNT_WAIT), 0);
    }
}

// ---- Unmount and the clean bit.

TEST(LfsMount, UnmountLeavesACleanCheckedLog) {
    env e;
    ASSERT_EQ(e.mount_image("v2-8k1k"), 0) << ffs_test::console();
    EXPECT_EQ(sb_at(e.disk(), kPrimary)->persistent_flags & LFS_PF_CLEAN, 0u) << "a writable mount clears it";
    ASSERT_EQ(e.create("tmp/unmounted", std::string(3000, 'u')), 0);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_NE(sb_at(e.disk(), kPrimary)->persistent_flags & LFS_PF_CLEAN, 0u);
    // Both copies have to carry the bit, since the next mount may take either.
    EXPECT_NE(sb_at(e.disk(), alternate_offset(e.disk()))->persistent_flags & LFS_PF_CLEAN, 0u);
    EXPECT_EQ(e.check(), 0) << e.tool_output;
}

// ---- Resize.

class LfsResize : public ::testing::Test {
protected:
    // 4 KiB blocks and fragments, 64 KiB segments: 170 usage records a
    // block, so 200 segments take two table blocks.
    void SetUp() override {
        ASSERT_EQ(e.build("--bsize 4096 --fsize 4096 --segsize 64K --segments 200"), 0) << e.tool_output;
        ASSERT_EQ(e.mount(), 0) << ffs_test::console();
        fs = fs_of(e);
        // The segment counts in the tests below are chosen around this 170: 170 fills one table
        // block, 199 and 200 need two, 360 needs three.
        ASSERT_EQ(fs->sb.segusage_per_block, 170u);
        ASSERT_EQ(fs->sb.seg_table_blocks, 2u);
    }
    // Marks the half-open range from up to, but not including, to. A shrink demands the invalid
    // flag on each segment it would cut off. The put gives up the buffer that the get returned.
    void invalidate(uint32_t from, uint32_t to) {
        for (uint32_t sn = from; sn < to; sn++) {
            struct buf* bp = nullptr;
            struct lfs_segusage* su = lfs_seguse_get(fs, sn, &bp);
            su->su_flags |= SEGUSE_INVAL;
            lfs_seguse_put(fs, sn, su, bp);
        }
    }
    // Every inode's map entry, in order.
    std::vector<std::pair<uint32_t, int32_t>> map() {
        std::vector<std::pair<uint32_t, int32_t>> m;
        for (uint64_t i = 0; i < lfs_ifile_nentries(fs); i++) {
            struct buf* bp = nullptr;
            const struct lfs_ifile_entry* ife = lfs_ientry_get(fs, i, &bp);
            m.emplace_back(ife->if_version, ife->if_daddr);
            brelse(bp, 0);
        }
        return m;
    }
    env e;
    // Points into the mount held by e, so it must not be used after e.unmount().
    struct lfs_fs* fs = nullptr;
};

TEST_F(LfsResize, ShrinkOverLiveOrValidSegmentsIsRefused) {
    EXPECT_EQ(lfs_resize_fs(fs, 190), EBUSY) << "clean segments without the invalid flag";
    invalidate(150, 200);
    struct buf* bp = nullptr;
    struct lfs_segusage* su = lfs_seguse_get(fs, 180, &bp);
    // The segment is flagged invalid but now claims live bytes, which leaves those bytes as the
    // one reason to refuse.
    su->su_nbytes = 4096;
    lfs_seguse_put(fs, 180, su, bp);
    const uint64_t isize = LFS_VTOI(fs->ifile_vnode)->i_size;
    EXPECT_EQ(lfs_resize_fs(fs, 150), EBUSY) << "segment 180 holds live bytes";
    // A refused shrink must leave everything as it was: the segment count, the table blocks and
    // the ifile's length.
    EXPECT_EQ(fs->sb.seg_count, 200u);
    EXPECT_EQ(fs->sb.seg_table_blocks, 2u);
    EXPECT_EQ(LFS_VTOI(fs->ifile_vnode)->i_size, isize);
    // A new count equal to the number of the alternate superblock's segment would make that
    // segment the first one cut off.
    EXPECT_EQ(lfs_resize_fs(fs, static_cast<int>(lfs_dtosn(&fs->sb, fs->sb.sb_addrs[1]))), EFBIG);
    // Changed in core only, and set back to 2 before the environment unmounts.
    fs->sb.version = 1;
    EXPECT_EQ(lfs_resize_fs(fs, 190), EOPNOTSUPP);
    fs->sb.version = 2;
    su = lfs_seguse_get(fs, 180, &bp);
    su->su_nbytes = 0;
    lfs_seguse_put(fs, 180, su, bp);
}

TEST_F(LfsResize, ShrinkByOneTableBlockKeepsTheMap) {
    const auto before = map();
    const uint64_t isize = LFS_VTOI(fs->ifile_vnode)->i_size;
    const uint32_t clean = fs->sb.clean_segs;
    // Marks the 30 segments past the first 170, whose records fill exactly one table block.
    invalidate(170, 200);
    ASSERT_EQ(lfs_resize_fs(fs, 170), 0);
    EXPECT_EQ(fs->sb.seg_count, 170u);
    EXPECT_EQ(fs->sb.seg_table_blocks, 1u);
    // One table block of 4096 bytes leaves the ifile, so the map behind it moves down by one block
    // while its entries stay the same.
    EXPECT_EQ(LFS_VTOI(fs->ifile_vnode)->i_size, isize - 4096);
    // All 30 removed segments were clean, so the clean count falls by the full 30.
    EXPECT_EQ(fs->sb.clean_segs, clean - 30);
    EXPECT_EQ(map(), before);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check(), 0) << e.tool_output;
}

// A count that still fits the table's blocks moves no map block: a block
// copied onto itself would wait for ever on its own busy buffer.
TEST_F(LfsResize, OneSegmentInsideTheTableBlocksMovesNothing) {
    const auto before = map();
    const uint64_t isize = LFS_VTOI(fs->ifile_vnode)->i_size;
    const uint32_t clean = fs->sb.clean_segs;
    invalidate(199, 200);
    struct step {
        int segs;
        uint32_t clean;
    };
    // The order matters: first down to 199, for which segment 199 was marked, then back to 200.
    // Both counts need two table blocks, so the ifile's size never changes, and the clean count
    // drops by one and returns.
    for (const step& c : {step{199, clean - 1}, step{200, clean}}) {
        SCOPED_TRACE(c.segs);
        ASSERT_EQ(lfs_resize_fs(fs, c.segs), 0);
        EXPECT_EQ(fs->sb.seg_count, static_cast<uint32_t>(c.segs));
        EXPECT_EQ(fs->sb.seg_table_blocks, 2u);
        EXPECT_EQ(LFS_VTOI(fs->ifile_vnode)->i_size, isize);
        EXPECT_EQ(fs->sb.clean_segs, c.clean);
        EXPECT_EQ(map(), before);
    }
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check(), 0) << e.tool_output;
}

TEST_F(LfsResize, GrowAddsCleanZeroedSegmentsAndKeepsTheMap) {
    const auto before = map();
    const uint32_t clean = fs->sb.clean_segs;
    // Two table blocks hold 340 records, so 360 segments need a third one and the map has to move
    // up by a block.
    ASSERT_EQ(lfs_resize_fs(fs, 360), 0);
    EXPECT_EQ(fs->sb.seg_table_blocks, 3u);
    EXPECT_EQ(fs->sb.clean_segs, clean + 160);
    EXPECT_EQ(map(), before);
    for (uint32_t sn = 200; sn < 360; sn++) {
        struct buf* bp = nullptr;
        const struct lfs_segusage* su = lfs_seguse_get(fs, sn, &bp);
        EXPECT_EQ(su->su_nbytes, 0u) << sn;
        // Compared whole, not masked: a new segment may carry no dirty, active or invalid flag
        // beside the empty one.
        EXPECT_EQ(su->su_flags, SEGUSE_EMPTY) << sn;
        brelse(bp, 0);
    }
}

}  // namespace
