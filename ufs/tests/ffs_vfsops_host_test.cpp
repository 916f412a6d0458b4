// Mounting the fast file system on the host (ufs/tests/ffs_host_env.h):
// the superblock search, damaged superblocks, the clean flag through
// mounts, updates and unmounts, the old-format write-back, statistics,
// file handles, the journal/snapshot/quota refusals, read errors during
// a mount, write order at unmount, reload and the control nodes.
//
// Images come from the host builder (build/ufs-images); superblock fields
// are patched at the byte offsets of the on-disk format, so the tests do
// not lean on the kernel's own structure declarations.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <machine/atomic.h>

#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/fstrans.h"
#include "vfs/vfs_internal.h"
#include "sys/kauth.h"
#include "sys/device.h"
#include "sys/systm.h"
#include "sys/mount.h"
#include "sys/quotactl.h"
#include "sys/sysctl.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "kern/kern_module_standin.h"
#include "kern/tests/sysctl_test_support.h"
#include "tests/host/host_kernel.h"
#include "ufs/tests/ffs_host_env.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/quota.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufs_mountargs.h"
#include "ufs/ufs/ufsmount.h"

namespace {

// Superblock byte offsets of the on-disk format.
namespace sb {
// Offsets count from the start of the superblock, so a test adds sbloc, or the literal location,
// to reach a byte of the image. Widths differ and the table does not show them: the cs_ totals,
// size, dsize, csaddr and sblockloc are used as 8 bytes, clean and old_flags as one byte, the
// remaining numeric fields as 4.
constexpr size_t ncg = 44, bsize = 48, fsize = 52, frag = 56, minfree = 60, bmask = 72, fmask = 76, bshift = 80,
                 fshift = 84, fragshift = 96, sbsize = 104, nindir = 116, inopb = 120, cssize = 156, cgsize = 160,
                 ipg = 184, fpg = 188, clean = 209, old_flags = 211, fsmnt = 212, sblockloc = 1000,
                 cs_ndir = 1008, cs_nbfree = 1016, cs_nifree = 1024, cs_nffree = 1032, size = 1080, dsize = 1088,
                 csaddr = 1096, snapinum = 1116, flags = 1312, contigsumsize = 1316, magic = 1372;
}  // namespace sb

// Bits of the 32-bit word at sb::flags, spelled out here so that the tests can mark an image as
// journaled or as carrying in-file-system quotas.
constexpr uint32_t kDoWapbl = 0x100, kDoQuota2 = 0x200;

// Copies instead of casting a pointer, so off need not be aligned for T. There is no bounds check:
// off + sizeof(T) must lie within img. The bytes are taken in host order.
template <typename T>
T get(const std::vector<uint8_t>& img, size_t off) {
    T v;
    memcpy(&v, img.data() + off, sizeof v);
    return v;
}
// Callers name T explicitly, because it sets how many bytes are overwritten. put<int64_t> on the
// 4-byte bshift at 80 would also wipe fshift at 84.
template <typename T>
void put(std::vector<uint8_t>& img, size_t off, T v) {
    memcpy(img.data() + off, &v, sizeof v);
}

// An image by the name the builder knows it under, with the byte offset at which its superblock is
// expected.
struct flavour {
    const char* name;
    size_t sbloc;
};
// The location also tells the format apart in the tests: 65536 means UFS2, 8192 either UFS1
// layout. The two UFS1 layouts differ by name alone.
constexpr flavour kUfs2{"ufs2", 65536}, kUfs1{"ufs1", 8192}, kUfs1Old{"ufs1old", 8192};

// Fixture shared by all tests here. img is the reference copy: a test patches it, puts it on the
// simulated disk, mounts through e, and later compares the disk with img to see what the kernel
// code wrote. Changes made behind a live mount go to e.disk() instead.
class FfsMount : public ::testing::Test {
protected:
    ffs_test::env e;
    std::vector<uint8_t> img;
    size_t sbloc = 0;

    // Loads a flavour's image into img (not yet onto the disk).
    bool take(const flavour& f) {
        const std::string path = ffs_test::image(f.name);
        // A missing or unreadable image gives false, which callers turn into a skip and not a
        // failure. sbloc is set after this check, so it changes only when an image was loaded.
        if (path.empty() || !ffs_test::read_file(path, &img)) return false;
        sbloc = f.sbloc;
        return true;
    }
    // Tests call this again after each patch of img, and between rounds to undo whatever the
    // previous mount wrote.
    void put_disk() { e.load_bytes(img); }
    // Looks at the disk and not at the in-core fs_clean, which can differ until the superblock is
    // written. The tests expect 0x01 after a clean unmount, 0x02 while mounted read-write and 0x00
    // for a file system that was dirty to begin with.
    uint8_t disk_clean() { return e.disk()[sbloc + sb::clean]; }
};

// A macro because GTEST_SKIP returns from the function it is expanded in; inside a helper it would
// leave the helper and the test would run on. Used in a loop it ends the whole test, not just the
// round.
#define TAKE(f)                                                            \
    do {                                                                   \
        if (!take(f)) GTEST_SKIP() << "image " << (f).name << " not built"; \
    } while (0)

// ---- The superblock search.

TEST_F(FfsMount, StandardImagesMountReadWriteAndCheckClean) {
    for (const flavour& f : {kUfs2, kUfs1, kUfs1Old}) {
        SCOPED_TRACE(f.name);
        if (!take(f)) GTEST_SKIP() << "image " << f.name << " not built";
        put_disk();
        ASSERT_EQ(e.mount(), 0);
        EXPECT_EQ(e.fs()->fs_sblockloc, static_cast<int64_t>(f.sbloc));
        // A superblock at 65536 must yield type 2 and one at 8192 type 1.
        EXPECT_EQ(e.ump()->ms_fstype, f.sbloc == 65536 ? 2u : 1u);
        EXPECT_EQ(e.ump()->ms_dirblksiz, 512);
        // Old-format directories carry no type byte.
        EXPECT_EQ((e.mp->mnt_iflag & IMNT_DTYPE) != 0, std::string(f.name) != "ufs1old");
        EXPECT_EQ(disk_clean(), 0x02) << "clean-while-mounted on disk";
        ASSERT_EQ(e.unmount(), 0);
        EXPECT_EQ(disk_clean(), 0x01);
        // The checker gives a negative result when there is no verdict to judge, and the test then
        // rests on the clean flag alone.
        const int rc = e.check();
        if (rc >= 0) { EXPECT_EQ(rc, 0) << e.check_output; }
    }
}

// One patch to a fresh UFS2 image and the mount result it must give. patch is a plain function
// pointer, so the lambdas in the table cannot capture anything.
struct search_case {
    const char* what;
    void (*patch)(std::vector<uint8_t>&);
    int want;
};

TEST_F(FfsMount, SuperblockSearchRules) {
    // The lower limit follows from the layout: the magic number starts at 1372 and takes 4 bytes,
    // so 1376 is the smallest superblock that contains it and 1375 cuts it off. The upper limit is
    // 8192, and both limits are tried from both sides.
    const search_case cases[] = {
        {"sbsize 1375 refused", [](auto& m) { put<int32_t>(m, 65536 + sb::sbsize, 1375); }, EINVAL},
        {"sbsize 1376 accepted", [](auto& m) { put<int32_t>(m, 65536 + sb::sbsize, 1376); }, 0},
        {"sbsize 8192 accepted", [](auto& m) { put<int32_t>(m, 65536 + sb::sbsize, 8192); }, 0},
        {"sbsize 8193 refused", [](auto& m) { put<int32_t>(m, 65536 + sb::sbsize, 8193); }, EINVAL},
        {"UFS2 found away from its sblockloc", [](auto& m) { put<int64_t>(m, 65536 + sb::sblockloc, 8192); },
         EINVAL},
        {"bad magic", [](auto& m) { put<int32_t>(m, 65536 + sb::magic, 0x12345678); }, EINVAL},
        {"block size over 64 KiB", [](auto& m) { put<int32_t>(m, 65536 + sb::bsize, 131072); }, EINVAL},
        // A copy at 262144 is found when the first is unusable.
        {"copy at 262144 used",
         [](auto& m) {
             // The copy is taken while the first superblock is still intact; the magic at 65536 is
             // cleared last, or the copy would be unusable too. Its sblockloc must name its own
             // place, since a UFS2 superblock found elsewhere is refused.
             memcpy(m.data() + 262144, m.data() + 65536, 8192);
             put<int64_t>(m, 262144 + sb::sblockloc, 262144);
             put<int32_t>(m, 65536 + sb::magic, 0);
         },
         0},
    };
    for (const search_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reloading in every round keeps the patches from piling up, so each result belongs to one
        // change.
        TAKE(kUfs2);
        // The copy ends at 262144 + 8192 = 270336 bytes; on a smaller image the memcpy would run
        // past the end of the vector.
        if (std::string(c.what) == "copy at 262144 used" && img.size() < 262144 + 8192) continue;
        c.patch(img);
        put_disk();
        // Read-only: a moved superblock must not be written back.
        ASSERT_EQ(e.mount(MNT_RDONLY), c.want);
        if (c.want == 0) { ASSERT_EQ(e.unmount(), 0); }
        // Holds for refused and accepted cases alike: by now the device has been closed either by
        // the failed mount or by the unmount.
        EXPECT_EQ(e.dev().opens, 0) << "device left open";
    }
}

TEST_F(FfsMount, OldUfs1AtTheUfs2LocationIsSkipped) {
    TAKE(kUfs1Old);
    // The test writes 8192 bytes at 65536, so the image has to reach at least 73728 bytes.
    if (img.size() < 65536 + 8192) GTEST_SKIP();
    // Saved before the original place is zeroed below, because this copy is the source for both
    // later placements.
    std::vector<uint8_t> sbcopy(img.begin() + 8192, img.begin() + 16384);
    // Only at 65536: skipped, nothing else is found.
    std::fill(img.begin() + 8192, img.begin() + 16384, 0);
    std::vector<uint8_t> saved(img.begin() + 65536, img.begin() + 65536 + 8192);
    std::copy(sbcopy.begin(), sbcopy.end(), img.begin() + 65536);
    put_disk();
    EXPECT_EQ(e.mount(MNT_RDONLY), EINVAL);
    // Back at 8192 as well: found there after the skip.
    std::copy(sbcopy.begin(), sbcopy.end(), img.begin() + 8192);
    put_disk();
    ASSERT_EQ(e.mount(MNT_RDONLY), 0);
    // Valid copies now stand at both places, so the recorded location shows which of them the
    // mount took.
    EXPECT_EQ(e.fs()->fs_sblockloc, 8192);
}

// ---- Damaged superblocks: refused, never a panic or a huge allocation.

struct bad_field {
    const char* what;
    size_t off;
    int64_t value;
    int width;
};

TEST_F(FfsMount, DamagedSuperblockFieldsAreRefused) {
    // Each entry breaks a single field and leaves the others as built, so many values are wrong
    // only in relation to the rest. A fragshift of 5, for instance, would mean 32 fragments to a
    // block, which has to agree with frag. Others, such as 2^30 groups or the huge summary, would
    // lead to enormous allocations if they were believed.
    const bad_field cases[] = {
        {"fragment 256 bytes", sb::fsize, 256, 4},
        {"fragment size 3000", sb::fsize, 3000, 4},
        {"frag 3", sb::frag, 3, 4},
        {"frag 16", sb::frag, 16, 4},
        {"block shift wrong", sb::bshift, 12, 4},
        {"fragment shift 40", sb::fshift, 40, 4},
        {"fragshift 5", sb::fragshift, 5, 4},
        {"fragment mask wrong", sb::fmask, -512, 4},
        {"block mask wrong", sb::bmask, 0, 4},
        {"no groups", sb::ncg, 0, 4},
        {"2^30 groups", sb::ncg, 1 << 30, 4},
        {"no inodes per group", sb::ipg, 0, 4},
        {"inodes per group not whole blocks", sb::ipg, 33, 4},
        {"no fragments per group", sb::fpg, 0, 4},
        {"huge summary", sb::cssize, 0x7ff00000, 4},
        {"summary too small", sb::cssize, 16, 4},
        {"group header larger than a block", sb::cgsize, 65536, 4},
        {"pointers per block wrong", sb::nindir, 7, 4},
        {"no inodes per block", sb::inopb, 0, 4},
        {"size beyond the disk", sb::size, int64_t{1} << 40, 8},
        {"negative size", sb::size, -5, 8},
        {"summary beyond the end", sb::csaddr, int64_t{1} << 40, 8},
        {"cluster summary 1000", sb::contigsumsize, 1000, 4},
        {"reserve 200 percent", sb::minfree, 200, 4},
    };
    for (const bad_field& c : cases) {
        SCOPED_TRACE(c.what);
        TAKE(kUfs2);
        // The width matters: writing 8 bytes into a 4-byte field would damage its neighbour as
        // well, and the refusal could then come from the wrong field.
        if (c.width == 4) put<int32_t>(img, sbloc + c.off, static_cast<int32_t>(c.value));
        else put<int64_t>(img, sbloc + c.off, c.value);
        put_disk();
        EXPECT_EQ(e.mount(), EINVAL);
        EXPECT_EQ(e.mp, nullptr);
        EXPECT_EQ(e.dev().opens, 0);
        // Nothing was written to a superblock that was refused.
        EXPECT_EQ(0, memcmp(e.disk().data(), img.data(), img.size()));
    }
}

// ---- Flags.

TEST_F(FfsMount, UnknownFlagRefusedUnlessForced) {
    TAKE(kUfs2);
    put<uint32_t>(img, sbloc + sb::flags, 0x4);
    put_disk();
    EXPECT_EQ(e.mount(MNT_RDONLY), EINVAL);
    // The disk is not loaded again between the two attempts, so this also shows that the refusal
    // left the image mountable.
    ASSERT_EQ(e.mount(MNT_RDONLY | MNT_FORCE), 0);
}

// flags and snapinum go into the superblock, mount_flags to the mount call. want is the result of
// the first mount; the result of the later upgrade is worked out in the loop.
struct refusal_case {
    const char* what;
    uint32_t flags;
    uint32_t snapinum;
    int mount_flags;
    int want;
};

TEST_F(FfsMount, JournalSnapshotAndQuotaSuperblocks) {
    const refusal_case cases[] = {
        // No place of the log is recorded, so no replay can be opened:
        // only a forced mount goes on.
        {"journaled, read-only", kDoWapbl, 0, MNT_RDONLY, EINVAL},
        {"journaled, read-only forced", kDoWapbl, 0, MNT_RDONLY | MNT_FORCE, 0},
        {"journal requested", 0, 0, MNT_LOG, 0},
        {"journal requested, read-only", 0, 0, MNT_RDONLY | MNT_LOG, 0},
        // A listed inode that is no snapshot is dropped at a writable mount.
        {"snapshots listed, read-write", 0, 5, 0, 0},
        {"snapshots listed, read-only", 0, 5, MNT_RDONLY, 0},
        // In-file-system quotas without their magic number.
        {"quota2, read-write", kDoQuota2, 0, 0, EINVAL},
        {"quota2, read-only", kDoQuota2, 0, MNT_RDONLY, 0},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.what);
        TAKE(kUfs2);
        // Replaces the whole flags word, so the flags the image was built with do not affect the
        // case.
        put<uint32_t>(img, sbloc + sb::flags, c.flags);
        // Fills the first entry of the snapshot list; zero there stands for an empty list.
        put<uint32_t>(img, sbloc + sb::snapinum, c.snapinum);
        put_disk();
        EXPECT_EQ(e.mount(c.mount_flags), c.want);
        if (c.want == 0) {
            // Read-only stays read-only: upgrading is refused the same way.
            const int up = c.flags == kDoWapbl                           ? EFTYPE
                           : c.flags == kDoQuota2                         ? EINVAL
                           : (c.mount_flags & MNT_LOG) || c.snapinum != 0 ? 0
                                                                          : EROFS;
            EXPECT_EQ(e.remount_rw(), up);
            if (up != 0) {
                // A failed upgrade must be undone completely. A leftover modified mark on a
                // read-only mount would make the next sync panic.
                EXPECT_EQ(e.fs()->fs_ronly, 1);
                EXPECT_EQ(e.fs()->fs_fmod, 0);
                EXPECT_NE(e.mp->mnt_flag & MNT_RDONLY, 0);
            }
            ASSERT_EQ(e.unmount(), 0);
            // Compared only where the upgrade failed, since a mount that became writable is
            // expected to change the superblock.
            if (up != 0) { EXPECT_EQ(0, memcmp(e.disk().data(), img.data(), img.size())) << "read-only wrote"; }
        }
    }
}

// ---- The clean flag.

TEST_F(FfsMount, ReadOnlyMountLeavesTheDiskUntouched) {
    TAKE(kUfs2);
    put_disk();
    ASSERT_EQ(e.mount(MNT_RDONLY), 0);
    EXPECT_EQ(e.fs()->fs_ronly, 1);
    // Fetching the root makes the mount read an inode too, so the check covers more than the
    // superblock.
    struct vnode* root = e.root();
    ASSERT_NE(root, nullptr);
    // vput drops both the lock and the reference; a root still held would keep the unmount from
    // going through.
    vput(root);
    ASSERT_EQ(e.unmount(), 0);
    // Counting writes catches a block rewritten with identical bytes, which the comparison below
    // cannot see.
    EXPECT_EQ(e.dev().writes, 0);
    EXPECT_EQ(0, memcmp(e.disk().data(), img.data(), img.size()));
}

TEST_F(FfsMount, CleanFlagThroughUpdates) {
    TAKE(kUfs2);
    put_disk();
    // Expected flag on disk, step by step: 1 after the read-only mount, 2 after upgrade and sync,
    // 1 after the downgrade, 2 after the update that names the device, 1 after the unmount.
    ASSERT_EQ(e.mount(MNT_RDONLY), 0);
    EXPECT_EQ(disk_clean(), 0x01);
    ASSERT_EQ(e.remount_rw(), 0);
    EXPECT_EQ(e.fs()->fs_ronly, 0);
    // The upgrade marks the superblock modified; the next sync writes it.
    EXPECT_EQ(e.fs()->fs_fmod, 1);
    ASSERT_EQ(e.sync(), 0);
    EXPECT_EQ(disk_clean(), 0x02);
    ASSERT_EQ(e.remount_ro(), 0);
    EXPECT_EQ(e.fs()->fs_ronly, 1);
    // The downgrade has to write the superblock itself, because once the mount is read-only a
    // pending modification could no longer be flushed.
    EXPECT_EQ(e.fs()->fs_fmod, 0);
    EXPECT_EQ(disk_clean(), 0x01);
    // With the device named again the update writes at once.
    ASSERT_EQ(e.update(0, true), 0);
    EXPECT_EQ(disk_clean(), 0x02);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(disk_clean(), 0x01);
}

TEST_F(FfsMount, DirtyFileSystemStaysDirtyAndSaysSo) {
    TAKE(kUfs2);
    img[sbloc + sb::clean] = 0;
    put_disk();
    (void)ffs_test::console();
    // The console was drained just before, so the text collected next comes from this mount alone.
    ASSERT_EQ(e.mount(), 0);
    const std::string said = ffs_test::console();
    EXPECT_EQ(e.fs()->fs_clean, 0);
    EXPECT_NE(said.find("file system not clean (fs_clean=0); please fsck(8)"), std::string::npos) << said;
    EXPECT_NE(said.find("lost blocks 0 files 0"), std::string::npos) << said;
    ASSERT_EQ(e.unmount(), 0);
    // An unmount may restore only the state found at mount time. Writing 0x01 here would hide the
    // need for a check from the next mount.
    EXPECT_EQ(disk_clean(), 0x00);
}

TEST_F(FfsMount, FailedSummaryWriteAtUnmountLeavesTheDiskDirty) {
    TAKE(kUfs2);
    put_disk();
    ASSERT_EQ(e.mount(), 0);
    ASSERT_EQ(disk_clean(), 0x02);
    // The superblock goes first, the summary second.
    ramdisk::fail_write(0, 2, EIO);
    // The unmount reports success in spite of the failed write, so the flag on disk is the sole
    // trace of it.
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(disk_clean(), 0x02) << "clean claimed although the summary was not written";
}

TEST_F(FfsMount, UnmountWritesSummaryBeforeTheCleanSuperblock) {
    TAKE(kUfs2);
    put_disk();
    ASSERT_EQ(e.mount(), 0);
    // Logging starts after the mount, so the log holds the I/O of the unmount alone.
    e.log_io(true);
    ASSERT_EQ(e.unmount(), 0);
    const auto& log = e.dev().log;
    // Three entries are the minimum: a superblock, the summary and the final clean superblock.
    ASSERT_GE(log.size(), 3u);
    // The log counts in 512-byte sectors, so the UFS2 superblock at byte 65536 is sector 128.
    const int64_t sbsec = static_cast<int64_t>(sbloc / 512);
    // csaddr counts fragments, so it is scaled by the fragment size before the division into
    // sectors. With 2048-byte fragments, address 100 would be sector 400.
    const int64_t cssec = get<int64_t>(img, sbloc + sb::csaddr) * get<int32_t>(img, sbloc + sb::fsize) / 512;
    // The last write is the clean superblock, after a summary write.
    EXPECT_TRUE(log.back().write);
    EXPECT_EQ(log.back().blkno, sbsec);
    bool summary_before = false;
    // Stops one short of the end, because the last entry was checked above as the superblock.
    for (size_t i = 0; i + 1 < log.size(); i++)
        if (log[i].write && log[i].blkno == cssec) summary_before = true;
    EXPECT_TRUE(summary_before);
}

// ---- The old format.

TEST_F(FfsMount, OldUfs1AreaSurvivesReadWriteMounts) {
    TAKE(kUfs1Old);
    put_disk();
    // 512 bytes, from 860 up to but not including the magic number at 1372. The old layout keeps
    // other data there than the in-core structure does.
    const std::vector<uint8_t> area(img.begin() + 8192 + 860, img.begin() + 8192 + 1372);
    const std::vector<uint8_t> rot(img.begin() + 8192 + 132, img.begin() + 8192 + 144);
    ASSERT_EQ(e.mount(), 0);
    EXPECT_EQ(e.ump()->ms_maxsymlinklen, 0);
    EXPECT_NE(e.ump()->ms_oldfscompat, nullptr);
    // The in-core fields there change (fs_maxbsize at 860); the disk must not.
    EXPECT_EQ(e.fs()->fs_maxbsize, e.fs()->fs_bsize);
    // Sync, downgrade, upgrade and unmount are run in turn, so that the different paths that can
    // write the superblock back are all covered; each must put the old bytes back in place.
    ASSERT_EQ(e.sync(), 0);
    ASSERT_EQ(e.remount_ro(), 0);
    ASSERT_EQ(e.remount_rw(), 0);
    ASSERT_EQ(e.unmount(), 0);
    const auto& d = e.disk();
    EXPECT_TRUE(std::equal(area.begin(), area.end(), d.begin() + 8192 + 860));
    EXPECT_TRUE(std::equal(rot.begin(), rot.end(), d.begin() + 8192 + 132));
    EXPECT_EQ(d[8192 + sb::old_flags], img[8192 + sb::old_flags]);
    EXPECT_EQ(disk_clean(), 0x01);
}

// ---- Statistics.

TEST_F(FfsMount, StatisticsFollowTheSummary) {
    struct stat_case {
        const char* what;
        int32_t minfree;
        int64_t nbfree, nffree;
    };
    // A negative value leaves the field as built. The other two cases pick the sides of the
    // reserve: 99 percent with almost nothing free, and no reserve, where the available count
    // equals the free count.
    const stat_case cases[] = {
        {"as built", -1, -1, -1},
        {"free below the reserve", 99, 1, 3},
        {"no reserve", 0, 10, 7},
    };
    for (const stat_case& c : cases) {
        SCOPED_TRACE(c.what);
        TAKE(kUfs2);
        if (c.minfree >= 0) put<int32_t>(img, sbloc + sb::minfree, c.minfree);
        if (c.nbfree >= 0) put<int64_t>(img, sbloc + sb::cs_nbfree, c.nbfree);
        if (c.nffree >= 0) put<int64_t>(img, sbloc + sb::cs_nffree, c.nffree);
        put_disk();
        ASSERT_EQ(e.mount(MNT_RDONLY), 0);
        struct statvfs st {};
        ASSERT_EQ(e.statvfs(&st), 0);
        const int64_t frag = get<int32_t>(img, sbloc + sb::frag);
        const int64_t dsize = get<int64_t>(img, sbloc + sb::dsize);
        // Free space is counted in fragments: whole free blocks times frag, plus the loose
        // fragments. With 8 fragments to a block, 1 block and 3 fragments give 11, and 10 blocks
        // and 7 fragments give 87.
        const int64_t freefr = get<int64_t>(img, sbloc + sb::cs_nbfree) * frag + get<int64_t>(img, sbloc + sb::cs_nffree);
        // Truncating integer division, as the expected value must match to the fragment.
        const int64_t resv = dsize * get<int32_t>(img, sbloc + sb::minfree) / 100;
        EXPECT_EQ(st.f_bsize, static_cast<uint32_t>(get<int32_t>(img, sbloc + sb::bsize)));
        EXPECT_EQ(st.f_frsize, static_cast<uint32_t>(get<int32_t>(img, sbloc + sb::fsize)));
        EXPECT_EQ(st.f_blocks, static_cast<uint64_t>(dsize));
        EXPECT_EQ(st.f_bfree, static_cast<uint64_t>(freefr));
        EXPECT_EQ(st.f_bresvd, static_cast<uint64_t>(resv));
        // The fields are unsigned, so a plain subtraction below the reserve would wrap to a huge
        // number; the result has to stop at 0.
        EXPECT_EQ(st.f_bavail, freefr > resv ? static_cast<uint64_t>(freefr - resv) : 0u);
        // Two are taken off because inodes 0 and 1 are never handed out; the root is inode 2.
        EXPECT_EQ(st.f_files, static_cast<uint64_t>(get<int32_t>(img, sbloc + sb::ncg)) *
                                      static_cast<uint64_t>(get<int32_t>(img, sbloc + sb::ipg)) - 2);
        EXPECT_EQ(st.f_ffree, static_cast<uint64_t>(get<int64_t>(img, sbloc + sb::cs_nifree)));
        EXPECT_STREQ(st.f_fstypename, "ffs");
        EXPECT_STREQ(st.f_mntonname, "/mnt");
        ASSERT_EQ(e.unmount(), 0);
    }
}

// ---- File handles.

TEST_F(FfsMount, FileHandles) {
    TAKE(kUfs2);
    put_disk();
    ASSERT_EQ(e.mount(MNT_RDONLY), 0);
    struct vnode* root = e.root();
    ASSERT_NE(root, nullptr);
    uint8_t fh[32] = {};
    // One byte less than a handle needs. The call must fail and still report the required size, so
    // that a caller can retry with a large enough buffer.
    size_t len = 15;
    EXPECT_EQ(VFS_VPTOFH(root, reinterpret_cast<struct fid*>(fh), &len), E2BIG);
    EXPECT_EQ(len, 16u);
    len = sizeof fh;
    ASSERT_EQ(VFS_VPTOFH(root, reinterpret_cast<struct fid*>(fh), &len), 0);
    EXPECT_EQ(len, 16u);
    // Layout of the 16-byte handle: its length in 2 bytes at 0, the generation in 4 bytes at 4 and
    // the inode number in 8 bytes at 8.
    EXPECT_EQ(get<uint16_t>(std::vector<uint8_t>(fh, fh + 16), 0), 16);
    EXPECT_EQ(get<uint64_t>(std::vector<uint8_t>(fh, fh + 16), 8), 2u);
    const uint32_t gen = get<uint32_t>(std::vector<uint8_t>(fh, fh + 16), 4);
    // Released before the handle is resolved, because that returns the same vnode locked again.
    vput(root);

    struct vnode* vp = nullptr;
    ASSERT_EQ(VFS_FHTOVP(e.mp, reinterpret_cast<struct fid*>(fh), &vp), 0);
    ASSERT_NE(vp, nullptr);
    EXPECT_EQ(VTOI(vp)->i_number, 2u);
    EXPECT_NE(vp->v_vflag & VV_ROOT, 0);
    vput(vp);

    // Inode numbers run from 0 to ninodes - 1, so ninodes itself is the first one out of range.
    const uint64_t ninodes = static_cast<uint64_t>(e.fs()->fs_ncg) * static_cast<uint64_t>(e.fs()->fs_ipg);
    struct fh_case {
        const char* what;
        uint16_t len;
        uint64_t ino;
        uint32_t gen;
        int want;
    };
    // A wrong length is a malformed handle and gives EINVAL. A well-formed handle whose inode is
    // reserved, out of range, free or of another generation gives ESTALE. The last inode of the
    // image serves as the free one.
    const fh_case cases[] = {
        {"inode 0", 16, 0, gen, ESTALE},
        {"inode 1", 16, 1, gen, ESTALE},
        {"past the last inode", 16, ninodes, gen, ESTALE},
        {"wrong generation", 16, 2, gen + 1, ESTALE},
        {"short handle", 12, 2, gen, EINVAL},
        {"long handle", 20, 2, gen, EINVAL},
        {"free inode", 16, ninodes - 1, 0, ESTALE},
    };
    for (const fh_case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t h[32] = {};
        memcpy(h, &c.len, 2);
        memcpy(h + 4, &c.gen, 4);
        memcpy(h + 8, &c.ino, 8);
        vp = reinterpret_cast<struct vnode*>(1);
        EXPECT_EQ(VFS_FHTOVP(e.mp, reinterpret_cast<struct fid*>(h), &vp), c.want);
    }
}

// ---- Mount arguments and devices.

TEST_F(FfsMount, ArgumentsAndDevices) {
    TAKE(kUfs2);
    put_disk();
    ASSERT_EQ(e.mount(MNT_RDONLY), 0);
    struct ufs_args args{};
    args.fspec = const_cast<char*>("/ramdisk0");
    size_t len = sizeof args;
    // The tests call VFS_MOUNT directly, so the command flags are set by hand. They have to be
    // cleared afterwards, or the next call would be taken for the same command.
    e.mp->mnt_flag |= MNT_GETARGS;
    EXPECT_EQ(VFS_MOUNT(e.mp, "/mnt", &args, &len), 0);
    e.mp->mnt_flag &= ~MNT_GETARGS;
    // fspec was set to a path before the query, so null here proves that the arguments were really
    // filled in.
    EXPECT_EQ(args.fspec, nullptr);
    EXPECT_EQ(len, sizeof args);
    len = sizeof args - 1;
    EXPECT_EQ(VFS_MOUNT(e.mp, "/mnt", &args, &len), EINVAL);
    EXPECT_EQ(VFS_MOUNT(e.mp, "/mnt", nullptr, &len), EINVAL);

    // An update naming another device.
    ffs_test::env other(1);
    other.load_bytes(img);
    args.fspec = const_cast<char*>(other.device_path());
    len = sizeof args;
    e.mp->mnt_flag |= MNT_UPDATE;
    EXPECT_EQ(VFS_MOUNT(e.mp, "/mnt", &args, &len), EINVAL);
    // Something that is no device at all.
    args.fspec = const_cast<char*>("/mnt1");
    EXPECT_EQ(VFS_MOUNT(e.mp, "/mnt", &args, &len), EINVAL);
    // The same device named again.
    args.fspec = const_cast<char*>(e.device_path());
    EXPECT_EQ(VFS_MOUNT(e.mp, "/mnt", &args, &len), 0);
    e.mp->mnt_flag &= ~MNT_UPDATE;
    // Still the one open of the original mount: neither the refused updates nor the accepted one
    // left another behind.
    EXPECT_EQ(e.dev().opens, 1);
}

TEST_F(FfsMount, NewMountNeedsABlockDevice) {
    TAKE(kUfs2);
    put_disk();
    // Built by hand instead of through e.mount(), which would supply a proper device path.
    struct mount* mp = vfs_mountalloc(vfs_getopsbyname("ffs"), nullptr);
    ASSERT_NE(mp, nullptr);
    struct ufs_args args{};
    size_t len = sizeof args;
    // args is zeroed, so fspec is null, and without MNT_UPDATE a new mount cannot do without a
    // device.
    EXPECT_EQ(VFS_MOUNT(mp, "/mnt", &args, &len), EINVAL) << "no device path";
    args.fspec = const_cast<char*>("/mnt");
    EXPECT_EQ(VFS_MOUNT(mp, "/mnt", &args, &len), ENOTBLK);
    args.fspec = const_cast<char*>("/nodev");
    EXPECT_EQ(VFS_MOUNT(mp, "/mnt", &args, &len), ENXIO);
    args.fspec = const_cast<char*>("/nosuch");
    EXPECT_EQ(VFS_MOUNT(mp, "/mnt", &args, &len), ENOENT);
    // The mount takes the type's reference with it.
    vfs_unbusy(mp, false, nullptr);
    vfs_destroy(mp);
}

TEST_F(FfsMount, AppleUfsWedgeRefused) {
    TAKE(kUfs2);
    put_disk();
    // The bytes on disk are a valid UFS2 image throughout; the partition type alone causes the
    // refusal, as the successful mount with the other type shows.
    e.dev().wedge_ptype = "appleufs";
    EXPECT_EQ(e.mount(MNT_RDONLY), EINVAL);
    EXPECT_EQ(e.dev().opens, 0);
    e.dev().wedge_ptype = "ffs";
    ASSERT_EQ(e.mount(MNT_RDONLY), 0);
}

// Every read a mount makes may fail: the mount then fails with the error,
// closes the device and leaves nothing behind.
TEST_F(FfsMount, ReadErrorsDuringMount) {
    for (const flavour& f : {kUfs2, kUfs1Old}) {
        SCOPED_TRACE(f.name);
        if (!take(f)) GTEST_SKIP();
        put_disk();
        int n = 1;
        // Each round makes a later read fail, until n exceeds the number of reads a mount needs
        // and the mount succeeds. If a mount makes 5 reads, rounds 1 to 5 fail and round 6 ends
        // the loop. The bound of 64 only stops a runaway.
        for (; n < 64; n++) {
            SCOPED_TRACE(n);
            ramdisk::fail_read(0, n, EIO);
            const int error = e.mount();
            if (error == 0) break;
            EXPECT_EQ(error, EIO);
            EXPECT_EQ(e.dev().opens, 0);
            EXPECT_EQ(e.dev().writes, 0) << "a failed mount wrote";
        }
        // n is the first round that succeeded, so more than 2 means that at least two different
        // reads were made to fail.
        EXPECT_GT(n, 2) << "the superblock and summary reads were not reached";
        // Disarms the failure still pending from the last round, which could otherwise hit a read
        // of the unmount.
        ramdisk::fail_read(0, 0);
        ASSERT_EQ(e.unmount(), 0);
    }
}

// ---- Reload.

TEST_F(FfsMount, ReloadReadsTheSuperblockAgain) {
    TAKE(kUfs2);
    put_disk();
    ASSERT_EQ(e.mount(MNT_RDONLY), 0);
    const int64_t nifree = e.fs()->fs_cstotal.cs_nifree;
    // Changes the disk behind the mount, as a checker repairing a read-only file system would. The
    // in-core total keeps its old value until the reload.
    put<int64_t>(e.disk(), sbloc + sb::cs_nifree, nifree - 3);
    ASSERT_EQ(e.reload(), 0);
    EXPECT_EQ(e.fs()->fs_cstotal.cs_nifree, nifree - 3);
    EXPECT_NE(e.fs()->fs_csp, nullptr);
    // A superblock that no longer matches the mount is refused.
    put<int32_t>(e.disk(), sbloc + sb::ncg, e.fs()->fs_ncg + 1);
    EXPECT_EQ(e.reload(), EIO);
    // The right group count is put back so that the disk matches the mount again for the rest of
    // the test.
    put<int32_t>(e.disk(), sbloc + sb::ncg, e.fs()->fs_ncg);
    ASSERT_EQ(e.unmount(), 0);

    put_disk();
    ASSERT_EQ(e.mount(), 0);
    // A writable mount may hold changes that are not on disk yet, and rereading would lose them.
    EXPECT_EQ(ffs_reload(e.mp, curlwp->l_cred, curlwp), EINVAL) << "read-write";
}

// ---- Module and control nodes.

TEST_F(FfsMount, ControlNodes) {
    const int vfs = 3;
    const int path_ffs[] = {vfs};
    ASSERT_EQ(sysctl_test::child_number(path_ffs, 1, "ffs"), 1);
    const int ffsnode[] = {vfs, 1};
    // read_error is expected for reading and for writing alike; 0 marks a node backed by a
    // variable.
    struct node_case {
        const char* name;
        int number;
        int read_error;
    };
    // Number 4 is missing from the table on purpose; the end of the test checks that it does not
    // answer.
    const node_case cases[] = {
        {"doclusterread", 1, EOPNOTSUPP}, {"doclusterwrite", 2, EOPNOTSUPP}, {"doreallocblks", 3, EOPNOTSUPP},
        {"log_changeopt", 5, 0},          {"extattr_autocreate", 6, 0},
    };
    for (const node_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sysctl_test::child_number(ffsnode, 2, c.name), c.number);
        int name[] = {vfs, 1, c.number};
        int v = -1;
        size_t len = sizeof v;
        EXPECT_EQ(old_sysctl(name, 3, &v, &len, nullptr, 0, nullptr), c.read_error);
        if (c.read_error == 0) { EXPECT_EQ(v, c.number == 5 ? 0 : 1024); }
        // Writing is refused the same way; the variables take the value.
        int nv = c.number == 5 ? 1 : 2048;
        len = sizeof v;
        EXPECT_EQ(old_sysctl(name, 3, &v, &len, &nv, sizeof nv, nullptr), c.read_error);
        if (c.read_error == 0) {
            EXPECT_EQ(c.number == 5 ? ffs_log_changeopt : ufs_extattr_autocreate, nv);
            // The variables are global to the test process, so the defaults are put back for the
            // tests that follow.
            int back = c.number == 5 ? 0 : 1024;
            len = sizeof v;
            EXPECT_EQ(old_sysctl(name, 3, &v, &len, &back, sizeof back, nullptr), 0);
        }
    }
    int four[] = {vfs, 1, 4};
    int v = 0;
    size_t len = sizeof v;
    EXPECT_NE(old_sysctl(four, 3, &v, &len, nullptr, 0, nullptr), 0);
    EXPECT_EQ(modinfo_ffs.mi_modcmd(MODULE_CMD_AUTOUNLOAD, nullptr), ENOTTY);
}

// ---- Sync, suspension, device fsync, the root mount, the listener.

TEST_F(FfsMount, SyncWritesAModifiedSuperblockOnly) {
    TAKE(kUfs2);
    put_disk();
    ASSERT_EQ(e.mount(), 0);
    // The mount has already written the superblock, so the sync is measured against this count and
    // not against zero.
    const int before = e.dev().writes;
    ASSERT_EQ(e.sync(MNT_WAIT), 0);
    EXPECT_EQ(e.dev().writes, before) << "nothing was modified";
    // Set by hand to stand for a real change; the sync has to write the superblock and clear the
    // mark.
    e.fs()->fs_fmod = 1;
    ASSERT_EQ(e.sync(MNT_WAIT), 0);
    EXPECT_EQ(e.fs()->fs_fmod, 0);
    EXPECT_GT(e.dev().writes, before);
    EXPECT_EQ(disk_clean(), 0x02);
}

TEST_F(FfsMount, ModifiedReadOnlySuperblockIsFatal) {
    TAKE(kUfs2);
    put_disk();
    ASSERT_EQ(e.mount(MNT_RDONLY), 0);
    e.fs()->fs_fmod = 1;
    HOST_EXPECT_PANIC((void)e.sync(MNT_WAIT), "update: rofs mod");
    // Cleared again so that the teardown, which may sync this mount, does not run into the same
    // panic.
    e.fs()->fs_fmod = 0;
}

TEST_F(FfsMount, UnknownSuspensionCommandRefused) {
    TAKE(kUfs2);
    put_disk();
    ASSERT_EQ(e.mount(), 0);
    EXPECT_EQ(VFS_SUSPENDCTL(e.mp, 7), EINVAL);
    // The command must be rejected before any suspension starts; a state left halfway would block
    // later operations.
    EXPECT_EQ(fstrans_getstate(e.mp), FSTRANS_NORMAL);
}

TEST_F(FfsMount, DeviceFsyncFlushesTheCacheOnRequest) {
    TAKE(kUfs2);
    put_disk();
    ASSERT_EQ(e.mount(), 0);
    struct vnode* devvp = e.ump()->ms_devvp;
    // Taken after the mount, so that only a cache flush caused by the calls below changes the
    // count.
    const int syncs = e.dev().cache_syncs;
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    EXPECT_EQ(ffs_vfs_fsync(devvp, FSYNC_WAIT), 0);
    EXPECT_EQ(e.dev().cache_syncs, syncs);
    // The two calls differ in the 0x100 bit alone, so the one extra cache flush is due to it.
    EXPECT_EQ(ffs_vfs_fsync(devvp, FSYNC_WAIT | 0x100), 0);
    EXPECT_EQ(e.dev().cache_syncs, syncs + 1);
    (void)VOP_UNLOCK(devvp);
}

TEST_F(FfsMount, RootMountNeedsADiskAndSnapshotsNeedTheSecurityModel) {
    // root_device is a global of the host kernel and has to be restored for the other tests.
    device_t saved = root_device;
    root_device = nullptr;
    EXPECT_EQ(ffs_mountroot(), ENODEV);
    root_device = saved;
    // Owning the target is not enough: the listener leaves the decision
    // to the security model.
    EXPECT_EQ(ffs_snapshot_cb(curlwp->l_cred, KAUTH_SYSTEM_FS_SNAPSHOT, nullptr, nullptr, nullptr, nullptr,
                              nullptr),
              KA_DEFER);
}

TEST_F(FfsMount, ArgumentQueryWithoutStateAndExtendedAttributes) {
    struct mount* mp = vfs_mountalloc(vfs_getopsbyname("ffs"), nullptr);
    ASSERT_NE(mp, nullptr);
    struct ufs_args args{};
    size_t len = sizeof args;
    mp->mnt_flag |= MNT_GETARGS;
    // This mount was never completed and has no file-system state attached, so there is nothing
    // the query could report.
    EXPECT_EQ(VFS_MOUNT(mp, "/mnt", &args, &len), EIO);
    vfs_unbusy(mp, false, nullptr);
    // Destroyed before TAKE, because a skip returns from the test at once and would leave this
    // mount behind.
    vfs_destroy(mp);

    TAKE(kUfs1);
    put_disk();
    ASSERT_EQ(e.mount(MNT_RDONLY), 0);
    EXPECT_EQ(VFS_SNAPSHOT(e.mp, nullptr, nullptr), EINVAL);
    struct quotastat qs;
    EXPECT_EQ(vfs_quotactl_stat(e.mp, &qs), EOPNOTSUPP);
    // No .attribute directory on the image.
    EXPECT_EQ(VFS_EXTATTRCTL(e.mp, EXTATTR_CMD_START, nullptr, 0, nullptr), ENOENT);
}

// ---- Files of the image through the vnode layer.

TEST_F(FfsMount, FilesOfTheImageReadThroughTheVnodeLayer) {
    struct file_case {
        const char* path;
        const char* data;
    };
    const file_case files[] = {
        {"etc/motd", "Welcome to the fast file system.\n"},
        {"etc/rc", "#!/bin/sh\necho rc\n"},
    };
    for (const flavour& f : {kUfs2, kUfs1, kUfs1Old}) {
        SCOPED_TRACE(f.name);
        if (!take(f)) GTEST_SKIP() << "image " << f.name << " not built";
        put_disk();
        ASSERT_EQ(e.mount(MNT_RDONLY), 0);
        for (const file_case& c : files) {
            SCOPED_TRACE(c.path);
            std::string got;
            ASSERT_EQ(e.read(c.path, &got), 0);
            EXPECT_EQ(got, c.data);
        }
        struct vnode* vp = nullptr;
        ASSERT_EQ(e.lookup("var/sparse/far", &vp), 0);
        EXPECT_EQ(vp->v_type, VREG);
        EXPECT_EQ(VTOI(vp)->i_size, 20000000u);
        // The lookup returns the vnode referenced but not locked, so vrele is used and not vput.
        vrele(vp);
        EXPECT_EQ(e.lookup("etc/nosuch", &vp), ENOENT);
        // Owner-only directories stay closed to other users.
        EXPECT_EQ(e.lookup("home/user/notes", &vp), EACCES);
        ASSERT_EQ(e.unmount(), 0);
        EXPECT_EQ(0, memcmp(e.disk().data(), img.data(), img.size())) << "a read-only mount wrote";
    }
}

TEST_F(FfsMount, RootMountOfTheDisk) {
    TAKE(kUfs2);
    put_disk();
    struct device disk{};
    disk.dv_class = DEVCLASS_DISK;
    device_t saved = root_device;
    root_device = &disk;
    // ffs_mountroot takes no arguments: it works on the global rootvp, which must exist and be
    // open before the call.
    ASSERT_EQ(bdevvp(e.devno(), &rootvp), 0);
    (void)vn_lock(rootvp, LK_EXCLUSIVE | LK_RETRY);
    ASSERT_EQ(VOP_OPEN(rootvp, FREAD, NOCRED), 0);
    (void)VOP_UNLOCK(rootvp);
    ASSERT_EQ(ffs_mountroot(), 0);
    root_device = saved;
    struct mount* mp = nullptr;
    // The root mount is made by the kernel code and not by e.mount(), so e.mp does not point to it
    // and it has to be looked up in the global mount list.
    for (struct mount* m = mountlist.tqh_first; m != nullptr; m = m->mnt_list.tqe_next)
        if (m->mnt_data != nullptr && m->mnt_op == vfs_getopsbyname("ffs")) {
            mp = m;
            vfs_delref(m->mnt_op);
        }
    ASSERT_NE(mp, nullptr);
    struct fs* fs = VFSTOUFS(mp)->ms_fs;
    EXPECT_STREQ(fs->fs_fsmnt, "/");
    EXPECT_EQ(mp->mnt_flag & MNT_FORCE, 0);
    EXPECT_NE(mp->mnt_flag & MNT_RDONLY, 0);
    EXPECT_EQ(rootfstime, static_cast<uint64_t>(get<int64_t>(img, sbloc + 1072)));
    EXPECT_EQ(e.dev().writes, 0);
    // Gone again, with the device closed.
    atomic_inc_uint(reinterpret_cast<volatile unsigned*>(&mp->mnt_refcnt));
    ASSERT_EQ(dounmount(mp, 0, curlwp), 0);
    // The global would otherwise point to a vnode that is no longer in use.
    rootvp = nullptr;
    EXPECT_EQ(e.dev().opens, 0);
}

TEST_F(FfsMount, OverwriteInPlaceReachesTheDiskAndStaysConsistent) {
    TAKE(kUfs2);
    put_disk();
    ASSERT_EQ(e.mount(), 0);
    // Same length as the text in the image, only with FAST in capitals. The write therefore needs
    // no new space, and a search for it cannot hit the old contents.
    const std::string text = "Welcome to the FAST file system.\n";
    ASSERT_EQ(e.write("etc/motd", 0, text), 0);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(disk_clean(), 0x01);
    const std::string disk(e.disk().begin(), e.disk().end());
    EXPECT_NE(disk.find(text), std::string::npos);
    // A fresh mount makes the read come from the disk and not from data cached by the writing
    // mount.
    ASSERT_EQ(e.mount(MNT_RDONLY), 0);
    std::string got;
    ASSERT_EQ(e.read("etc/motd", &got), 0);
    EXPECT_EQ(got, text);
    ASSERT_EQ(e.unmount(), 0);
    const int rc = e.check();
    if (rc >= 0) { EXPECT_EQ(rc, 0) << e.check_output; }
}

// A file made through the open path on each layout survives unmount and
// remount, the statistics count it, and the checker finds the image
// consistent.
TEST_F(FfsMount, CreatedFileSurvivesRemountOnEveryLayout) {
    for (const flavour& f : {kUfs2, kUfs1, kUfs1Old}) {
        SCOPED_TRACE(f.name);
        if (!take(f)) GTEST_SKIP() << "image " << f.name << " not built";
        put_disk();
        ASSERT_EQ(e.mount(), 0);
        struct statvfs before {};
        ASSERT_EQ(e.statvfs(&before), 0);
        std::string data(20000, '\0');
        // The period of 23 shares no factor with the power-of-two block sizes, so blocks start at
        // different letters and a swapped block is noticed. Byte 8192 is 'e', for example, since
        // 8192 % 23 is 4.
        for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 23);
        ASSERT_EQ(e.create("tmp/made", data), 0);
        struct statvfs after {};
        ASSERT_EQ(e.statvfs(&after), 0);
        // Exactly one inode is used up on any layout, whereas the space taken depends on block and
        // fragment sizes, so the free space is only required to shrink.
        EXPECT_EQ(after.f_ffree + 1, before.f_ffree);
        EXPECT_LT(after.f_bfree, before.f_bfree);
        ASSERT_EQ(e.unmount(), 0);
        EXPECT_EQ(disk_clean(), 0x01);
        const int rc = e.check();
        if (rc >= 0) { EXPECT_EQ(rc, 0) << e.check_output; }
        ASSERT_EQ(e.mount(MNT_RDONLY), 0);
        std::string got;
        ASSERT_EQ(e.read("tmp/made", &got), 0);
        EXPECT_EQ(got, data);
        ASSERT_EQ(e.unmount(), 0);
    }
}

// Whatever prefix of an unmount's writes reaches the disk, the superblock
// never says clean before the summary it describes is there.
TEST_F(FfsMount, EveryCrashPointOfAnUnmountIsCleanOnlyWhenComplete) {
    TAKE(kUfs2);
    put_disk();
    ASSERT_EQ(e.mount(), 0);
    ASSERT_EQ(e.create("tmp/made", std::string(3000, 'x')), 0);
    ASSERT_EQ(e.sync(MNT_WAIT), 0);
    // A copy, taken after the sync has settled the new file and before the unmount writes
    // anything; the logged writes are replayed on top of it.
    const std::vector<uint8_t> base = e.disk();
    e.log_io(true);
    ASSERT_EQ(e.unmount(), 0);
    const auto log = e.dev().log;
    size_t writes = 0;
    for (const auto& w : log) writes += w.write ? 1 : 0;
    ASSERT_GT(writes, 0u);
    // Runs from 0, where nothing of the unmount arrived, up to and including writes, where all of
    // it did.
    for (size_t n = 0; n <= writes; n++) {
        SCOPED_TRACE(n);
        const std::vector<uint8_t> img2 = ramdisk::crash_image(base, log, n);
        const bool complete = img2 == e.disk();
        // An image that claims to be clean must equal the final disk byte for byte, so the clean
        // superblock has to be the last write that changes anything.
        if (img2[sbloc + sb::clean] == 0x01) { EXPECT_TRUE(complete) << "clean before the last write"; }
    }
}

TEST_F(FfsMount, DiscardMountsKeepTheirQueueUntilUnmount) {
    TAKE(kUfs2);
    put_disk();
    ASSERT_EQ(e.mount(MNT_DISCARD), 0);
    EXPECT_NE(e.ump()->ms_discard, nullptr);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(disk_clean(), 0x01);
}

// A reload takes the cached inodes from the disk again.
TEST_F(FfsMount, ReloadRefreshesCachedInodes) {
    TAKE(kUfs2);
    put_disk();
    ASSERT_EQ(e.mount(MNT_RDONLY), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("etc/motd", &vp), 0);
    // The vnode stays referenced across the reload, so the same in-core inode has to be refreshed
    // and not merely read anew by a later lookup.
    struct inode* ip = VTOI(vp);
    const struct fs* fs = e.fs();
    // Byte address of the inode on disk: the sector of its block times 512, plus its index in that
    // block times 256, the size of a UFS2 inode. Index 3 lies 768 bytes into the block.
    const size_t at = static_cast<size_t>(fsbtodb(fs, ino_to_fsba(fs, ip->i_number))) * 512 +
                      ino_to_fsbo(fs, ip->i_number) * 256;
    // UFS2 dinode: the size at byte 16.
    ASSERT_EQ(get<uint64_t>(e.disk(), at + 16), ip->i_size);
    put<uint64_t>(e.disk(), at + 16, 7);
    ASSERT_EQ(e.reload(), 0);
    EXPECT_EQ(VTOI(vp)->i_size, 7u);
    vrele(vp);
}

}  // namespace
