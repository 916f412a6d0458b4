// ext2 mounting, the superblock rules and the in-core inodes, on images
// made by mke2fs and spoiled by debugfs, mounted through the mount call:
// which superblocks are refused and with what (and that a refusal leaves
// nothing behind), the on-disk state across mounts, statistics against
// dumpe2fs, reload, mount arguments, file handles, inode loading; and the
// size and block-count accessors on an inode of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fs/ext2fs/ext2fs.h"
#include "fs/ext2fs/ext2fs_dinode.h"
#include "fs/ext2fs/ext2fs_extern.h"
#include "fs/ext2fs/tests/ext2_host_env.h"
#include "kern/kern_module_standin.h"
#include "kern/tests/sysctl_test_support.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/tests/ramdisk.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_mountargs.h"
#include "ufs/ufs/ufsmount.h"

// Bytes of kernel memory handed out and not yet given back (the program
// links with --wrap for the three routines).
namespace {
// Tests read this before a step and compare it afterwards, so the difference is what counts:
// memory taken earlier and still held is part of the starting value.
std::atomic<long> kmem_live{0};
}
extern "C" {
// With the linker's --wrap, a call to kmem_alloc lands in __wrap_kmem_alloc, and __real_kmem_alloc
// names the wrapped routine. Both prefixes and the C linkage are therefore part of the mechanism;
// a mangled or renamed function would not be picked up.
void* __real_kmem_alloc(size_t size, int flags);
void* __real_kmem_zalloc(size_t size, int flags);
void __real_kmem_free(void* p, size_t size);
// The bytes are added after the real call and only when it gave memory, so a failed allocation,
// which has no matching free, leaves the count alone.
void* __wrap_kmem_alloc(size_t size, int flags) {
    void* p = __real_kmem_alloc(size, flags);
    if (p != nullptr) kmem_live += static_cast<long>(size);
    return p;
}
void* __wrap_kmem_zalloc(size_t size, int flags) {
    void* p = __real_kmem_zalloc(size, flags);
    if (p != nullptr) kmem_live += static_cast<long>(size);
    return p;
}
// The size subtracted is the one the caller passes. A free whose size differs from that of its
// allocation therefore leaves the count off, and shows up in the tests like lost memory.
void __wrap_kmem_free(void* p, size_t size) {
    if (p != nullptr) kmem_live -= static_cast<long>(size);
    __real_kmem_free(p, size);
}
}

namespace {

// An ext2 superblock starts 1024 bytes into the volume whatever the block size, so field offsets
// can be added to this on every image used here.
constexpr size_t kSbOff = 1024;

// ---- Accessors on an inode of the test's own.

struct fake_inode {
    struct ext2fs_state fs {};
    struct ext2fs_dinode din {};
    struct ufs_mount_state ms {};
    struct inode ip {};
    // The inode points at the state, mount and dinode members of the same object, so a fake_inode
    // has to stay where it was built: a copy's ip would still refer to the members of the first
    // one. Everything not set here is zero.
    fake_inode(uint32_t rev, uint32_t rocompat, uint16_t mode) {
        fs.e2s_sb.s_rev_level = rev;
        fs.e2s_sb.s_feature_ro_compat = rocompat;
        // A shift from file system blocks to 512-byte sectors: 1 << 1 gives two sectors a block.
        // The HUGE_FILE rows below depend on it when a sector count is turned into blocks.
        fs.e2s_fsbtodb = 1;  // 1 KiB blocks
        ms.ms_fstype = EXT2FS;
        ip.i_mstate = &ms;
        ip.i_e2fs = &fs;
        ip.i_din.e2fs_din = &din;
        // A mode of 0 has no file type bits; the size rows use it for an inode that is still being
        // created.
        din.i_mode = mode;
    }
};

// Each row starts with recognisable size words, makes one ext2fs_setsize call and compares the
// error, both stored words and the LARGEFILE state. A refusal must leave all of them as they were.
TEST(Ext2Format, SetSizeStoresNothingWhenItRefuses) {
    struct row {
        const char* what;
        uint32_t rev;
        uint16_t mode;
        uint64_t size;
        int want;
        uint32_t lo, hi;  // stored words (as before on a refusal)
        bool largefile;   // LARGEFILE set by the call
    };
    // 2^31 is the first size that does not fit a signed 32-bit number, and so the first for which
    // the rows expect LARGEFILE, or EFBIG where that is not to be had.
    const uint64_t big = 1ULL << 31;
    // The low word takes size mod 2^32 and the high word the rest: 5 GiB is 0x140000000, stored as
    // 0x40000000 and 1. The directory row that succeeds still wants 9 in the high word, since that
    // word is written for regular files and those being created, not for directories.
    const row rows[] = {
        {"regular, rev 1, below 2 GiB", 1, EXT2_IFREG | 0644, big - 1, 0, 0x7fffffffu, 0, false},
        {"regular, rev 1, 2 GiB", 1, EXT2_IFREG | 0644, big, 0, 0x80000000u, 0, true},
        {"regular, rev 1, 5 GiB", 1, EXT2_IFREG | 0644, 5ULL << 30, 0, 0x40000000u, 1, true},
        {"regular, rev 0, 2 GiB", 0, EXT2_IFREG | 0644, big, EFBIG, 7, 9, false},
        {"being created, rev 0, 2 GiB", 0, 0, big, EFBIG, 7, 9, false},
        {"being created, rev 1", 1, 0, big + 5, 0, 0x80000005u, 0, true},
        {"link, 2 GiB", 1, EXT2_IFLNK | 0777, big, EFBIG, 7, 9, false},
        {"directory, 2 GiB", 1, EXT2_IFDIR | 0755, big, EFBIG, 7, 9, false},
        {"directory, below", 1, EXT2_IFDIR | 0755, 4096, 0, 4096, 9, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // A new inode and superblock for every row: LARGEFILE set by one row would otherwise still
        // be there when the next one checks for it.
        fake_inode f(r.rev, 0, r.mode);
        // 7 and 9 are sizes no row asks for, so finding them again proves that nothing was stored.
        f.din.i_size = 7;
        f.din.i_size_high = 9;
        EXPECT_EQ(ext2fs_setsize(&f.ip, r.size), r.want);
        EXPECT_EQ(f.din.i_size, r.lo);
        EXPECT_EQ(f.din.i_size_high, r.hi);
        EXPECT_EQ((f.fs.e2s_sb.s_feature_ro_compat & EXT2F_ROCOMPAT_LARGEFILE) != 0, r.largefile);
        // The superblock must be marked for writing exactly when the call changed its feature
        // word; here that is the same set of rows as the one that gains LARGEFILE.
        EXPECT_EQ(f.fs.e2s_modified != 0, r.largefile);
        // The size is read back for regular files alone. With the mode still 0, or with a
        // directory whose high word stays 9, the two words together are not what ext2fs_size
        // returns.
        if (r.want == 0 && (r.mode & EXT2_IFMT) == EXT2_IFREG) {
            EXPECT_EQ(ext2fs_size(&f.ip), r.size);
        }
    }
    // Set once: a second large size leaves the state as it is.
    fake_inode f(1, 0, EXT2_IFREG | 0644);
    ASSERT_EQ(ext2fs_setsize(&f.ip, big), 0);
    // Cleared by hand, so that a mark found after the second call could have come from that call
    // alone.
    f.fs.e2s_modified = 0;
    ASSERT_EQ(ext2fs_setsize(&f.ip, big * 2), 0);
    EXPECT_EQ(f.fs.e2s_modified, 0);
    // Only a regular file reads the high word.
    fake_inode l(1, 0, EXT2_IFLNK | 0777);
    // If the high word were read for a link, the size would come out as 2^32 + 30 instead of 30.
    l.din.i_size = 30;
    l.din.i_size_high = 1;
    EXPECT_EQ(ext2fs_size(&l.ip), 30u);
}

// ext2fs_setnblock is given a count of 512-byte sectors and picks one of three forms: 32 bits, 48
// bits, or 48 bits counted in file system blocks with the inode's HUGE_FILE flag set. The rows sit
// on both sides of each limit.
TEST(Ext2Format, BlockCountsWithAndWithoutHugeFile) {
    struct row {
        const char* what;
        uint32_t rocompat;
        uint64_t n;
        int want;
        uint32_t blocks;
        uint16_t hi;
        bool flag;
    };
    const uint64_t k32 = 1ULL << 32, k48 = 1ULL << 48;
    // With two sectors to a block, 2^48 sectors are 2^47 blocks: low word 0, high half 0x8000.
    // 2^49 sectors are 2^48 blocks, one more than 48 bits can hold, hence EFBIG. Without the
    // feature the high half keeps its 0x55 even on success.
    const row rows[] = {
        {"small", 0, 24, 0, 24, 0x55, false},
        {"largest 32-bit count", 0, k32 - 1, 0, 0xffffffffu, 0x55, false},
        {"2^32 sectors without HUGE_FILE", 0, k32, EFBIG, 3, 0x55, true},
        {"2^32 sectors with HUGE_FILE", EXT2F_ROCOMPAT_HUGE_FILE, k32, 0, 0, 1, false},
        {"largest 48-bit count", EXT2F_ROCOMPAT_HUGE_FILE, k48 - 1, 0, 0xffffffffu, 0xffff, false},
        {"2^48 sectors: counted in blocks", EXT2F_ROCOMPAT_HUGE_FILE, k48, 0, 0, 0x8000, true},
        {"2^49 sectors: too many blocks", EXT2F_ROCOMPAT_HUGE_FILE, k48 * 2, EFBIG, 3, 0x55, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fake_inode f(1, r.rocompat, EXT2_IFREG | 0644);
        f.din.i_blocks = 3;
        f.din.l_i_blocks_hi = 0x55;
        // The flag starts out set, so a count stored in sectors has to clear it and a refusal has
        // to leave it. That is why the refused rows expect it to be true. APPEND stands for the
        // flags the call has no business with.
        f.din.i_flags = EXT2_HUGE_FILE_FL | EXT2_APPEND_FL;
        EXPECT_EQ(ext2fs_setnblock(&f.ip, r.n), r.want);
        EXPECT_EQ(f.din.i_blocks, r.blocks);
        EXPECT_EQ(f.din.l_i_blocks_hi, r.hi);
        EXPECT_EQ((f.din.i_flags & EXT2_HUGE_FILE_FL) != 0, r.flag);
        EXPECT_NE(f.din.i_flags & EXT2_APPEND_FL, 0u) << "other flags kept";
        // The round trip covers the scaled form too: 2^47 stored blocks must be read back as 2^48
        // sectors.
        if (r.want == 0) {
            EXPECT_EQ(ext2fs_nblock(&f.ip), r.n);
        }
    }
    // Without HUGE_FILE on the volume the high half and the flag mean nothing.
    fake_inode f(1, 0, EXT2_IFREG | 0644);
    // Were the high half and the flag heeded, the count would be 2 * 2^32 + 8 blocks, doubled into
    // sectors; the volume lacks the feature, so it is plainly 8.
    f.din.i_blocks = 8;
    f.din.l_i_blocks_hi = 2;
    f.din.i_flags = EXT2_HUGE_FILE_FL;
    EXPECT_EQ(ext2fs_nblock(&f.ip), 8u);
    // Revision 0 has no feature words.
    fake_inode r0(0, EXT2F_ROCOMPAT_HUGE_FILE, EXT2_IFREG | 0644);
    // The HUGE_FILE bit is present in the superblock word, yet on revision 0 the count is refused
    // just as on a volume without the feature.
    EXPECT_EQ(ext2fs_setnblock(&r0.ip, k32), EFBIG);
}

// Sparse copies live in groups 0 and 1 and in the powers of 3, 5 and 7. The superblock fields are
// changed between the checks on one state, so the order of the assignments below matters.
TEST(Ext2Format, SuperblockCopiesInSparseGroups) {
    struct ext2fs_state fs {};
    fs.e2s_sb.s_rev_level = 1;
    fs.e2s_sb.s_feature_ro_compat = EXT2F_ROCOMPAT_SPARSESUPER;
    std::vector<uint32_t> got;
    // 130 groups reach past 125, which takes in the third power of 5 and the fourth of 3 (81), and
    // gives multiples that are not powers, such as 15, 21 and 45, the chance to be wrongly
    // included.
    for (uint32_t g = 0; g < 130; g++)
        if (ext2fs_cg_has_sb(&fs, g)) got.push_back(g);
    EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 3, 5, 7, 9, 25, 27, 49, 81, 125}));
    // The second argument is a number of groups, not the last group: of groups 0 to 9, the copies
    // are in 0, 1, 3, 5, 7 and 9, which makes six.
    EXPECT_EQ(ext2fs_sb_copies(&fs, 10), 6u);
    // Without the feature, or on revision 0 whatever the words say, every group.
    fs.e2s_sb.s_feature_ro_compat = 0;
    EXPECT_EQ(ext2fs_sb_copies(&fs, 10), 10u);
    fs.e2s_sb.s_rev_level = 0;
    fs.e2s_sb.s_feature_ro_compat = EXT2F_ROCOMPAT_SPARSESUPER;
    EXPECT_EQ(ext2fs_sb_copies(&fs, 10), 10u);
}

// ---- Mounted images.

uint32_t sb_word(const std::vector<uint8_t>& disk, size_t off) {
    // Copied out rather than read through a cast pointer, since the image is a plain byte vector.
    // The bytes are taken in host order, which matches the little-endian disk format on a
    // little-endian host.
    uint32_t v;
    memcpy(&v, disk.data() + kSbOff + off, sizeof v);
    return v;
}
uint16_t sb_state(const std::vector<uint8_t>& disk) {
    // The state is a 16-bit field; sb_word at the same offset would pull in the field behind it as
    // well.
    uint16_t v;
    memcpy(&v, disk.data() + kSbOff + offsetof(struct ext2fs_superblock, s_state), sizeof v);
    return v;
}
std::string sb_last_mounted(const std::vector<uint8_t>& disk) {
    const char* p = reinterpret_cast<const char*>(disk.data() + kSbOff + offsetof(struct ext2fs_superblock, s_last_mounted));
    // The field is 64 bytes long and a path filling it has no terminator, so the search for the
    // end is bounded by its size.
    return std::string(p, strnlen(p, 64));
}

// Tests load an image, may change it with debugfs while it is not mounted, then mount it through e
// and compare what the kernel says with the bytes of e.disk() or with the ext2 tools. Googletest
// builds a new fixture, and so a new environment, for each test.
class Ext2Mount : public ::testing::Test {
protected:
    ext2_test::env e;

    // The ASSERT macros return from the function they stand in, which must be void. A failure here
    // ends load, is recorded against the test, and control goes back to the test body.
    void load(const char* image) {
        ASSERT_EQ(e.load_image(image), 0) << image << " was not built";
    }
    // Takes one or more debugfs commands separated by newlines. They work on the image's bytes, so
    // they belong before the mount.
    void spoil(const std::string& commands) { ASSERT_EQ(e.debugfs(commands), 0) << e.tool_output; }
    // Goes straight to the file system's vget operation, which lets a test ask for inode numbers
    // that no directory entry leads to. The callers release a vnode obtained this way with vput,
    // as it comes back locked.
    int vget(uint64_t ino, struct vnode** vpp) { return e.mp->mnt_op->vfs_vget(e.mp, ino, vpp); }
};

// A refused superblock: the error, the one message (or none), and nothing
// left behind (memory, device opens).
TEST_F(Ext2Mount, RefusedSuperblocks) {
    // One way to spoil the image and the outcome of mounting it. An empty spoil string means the
    // change is made on the bytes directly, and which change is told by the text in what.
    struct row {
        const char* what;
        std::string spoil;  // debugfs commands on rev1-2k (one group of 4096 2 KiB blocks)
        int flags;
        int want;
        const char* message;  // the "ext2fs: ..." line printed, or "" for none
    };
    const char* kFirstIno = "ext2fs: unsupported first inode position\n";
    // 0x42 in the rows is 0x40 with 0x2, and 0x7 is 0x4 with 0x3. The messages are expected to
    // name the unsupported bits alone, not the whole word.
    const char* kExtents = "ext2fs: unsupported incompat features: 0x40<INCOMPAT_EXTENTS>\n";
    const char* kBtree = "ext2fs: unsupported ro-incompat features: 0x4<ROCOMPAT_BTREE_DIR>\n";
    // Limits are tried one step outside where possible: a 2 KiB bitmap block has 2048 * 8 = 16384
    // bits, so 16385 blocks per group is the first count it cannot describe. The clusters count is
    // raised along with it, or the row would fail for the two being different.
    const std::vector<row> rows = {
        {"first inode 12", "ssv first_ino 12", 0, EINVAL, kFirstIno},
        {"extents beside the type byte", "ssv feature_incompat 0x42", 0, EINVAL, kExtents},
        {"extents, read-only", "ssv feature_incompat 0x42", MNT_RDONLY, EINVAL, kExtents},
        {"directory trees, read-write", "ssv feature_ro_compat 0x7", 0, EROFS, kBtree},
        {"8 KiB blocks", "ssv log_block_size 3", 0, EINVAL, ""},
        {"revision 2", "ssv rev_level 2", 0, EINVAL, ""},
        {"bad magic", "", 0, EINVAL, ""},
        {"no blocks per group", "ssv blocks_per_group 0", MNT_RDONLY, EINVAL, ""},
        {"more blocks per group than a map holds", "ssv blocks_per_group 16385\nssv clusters_per_group 16385",
         MNT_RDONLY, EINVAL, ""},
        {"no inodes per group", "ssv inodes_per_group 0", MNT_RDONLY, EINVAL, ""},
        {"fragments per group differ", "ssv clusters_per_group 8192", MNT_RDONLY, EINVAL, ""},
        {"inode size 0", "ssv inode_size 0", MNT_RDONLY, EINVAL, ""},
        {"inode size not a power of two", "ssv inode_size 192", MNT_RDONLY, EINVAL, ""},
        {"inode size above the block size", "ssv inode_size 4096", MNT_RDONLY, EINVAL, ""},
        {"first data block at the end", "", MNT_RDONLY, EINVAL, ""},
        {"descriptors past the device", "ssv blocks_count 0xffffffff", MNT_RDONLY, EINVAL, ""},
        {"more inodes than the groups hold", "ssv inodes_count 0x7fffffff", MNT_RDONLY, EINVAL, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Loaded again for each row, as the previous one left its damage in the image.
        load("rev1-2k");
        // What debugfs cannot set (or set and reopen) goes in as bytes.
        if (r.spoil.empty() && strcmp(r.what, "bad magic") == 0) {
            // Flipping the lowest bit of the first magic byte is enough for the number not to
            // match.
            e.disk()[kSbOff + offsetof(struct ext2fs_superblock, s_magic)] ^= 1;
        } else if (r.spoil.empty()) {
            // The first data block is set equal to the block count, which leaves no block for
            // data: the smallest value that is out of range.
            const uint32_t blocks = sb_word(e.disk(), offsetof(struct ext2fs_superblock, s_blocks_count));
            memcpy(e.disk().data() + kSbOff + offsetof(struct ext2fs_superblock, s_first_data_block), &blocks, 4);
        } else {
            spoil(r.spoil);
        }
        // Copied after the spoiling, so a difference later can come from the mount alone.
        const std::vector<uint8_t> before = e.disk();
        (void)ffs_test::console();
        // Taken once the image is ready and compared right after the mount, so that the work of
        // loading and spoiling does not enter into it.
        const long live = kmem_live;
        EXPECT_EQ(e.mount(r.flags), r.want);
        EXPECT_EQ(kmem_live, live) << "memory left behind";
        EXPECT_EQ(e.dev().opens, 0);
        const std::string out = ffs_test::console();
        if (*r.message != '\0') {
            EXPECT_NE(out.find(r.message), std::string::npos) << out;
        }
        // The first and the last occurrence are the same position when there is one message, and
        // both are npos when there is none; two messages would give two positions.
        EXPECT_EQ(out.find("ext2fs: "), out.rfind("ext2fs: ")) << "one message at most: " << out;
        if (*r.message == '\0') {
            EXPECT_EQ(out.find("ext2fs: "), std::string::npos) << out;
        }
        EXPECT_TRUE(e.disk() == before) << "a refused mount wrote";
        // Should a mount point still be there, it is taken down before the next row replaces the
        // image under it.
        if (e.mp != nullptr) {
            ASSERT_EQ(e.unmount(), 0);
        }
        e.mp = nullptr;
    }
}

TEST_F(Ext2Mount, UnsupportedReadOnlyFeaturesMountReadOnly) {
    load("rev1-2k");
    spoil("ssv feature_ro_compat 0x7");
    const std::vector<uint8_t> before = e.disk();
    // The same feature word is refused with EROFS in the table above when mounted read-write.
    // Reading a file then shows that the volume can be used, not just mounted.
    ASSERT_EQ(e.mount(MNT_RDONLY), 0);
    std::string s;
    EXPECT_EQ(e.read("etc/motd", &s), 0);
    EXPECT_EQ(s, "Welcome to the second extended file system.\n");
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_TRUE(e.disk() == before) << "a read-only mount wrote";
}

TEST_F(Ext2Mount, DescriptorReadErrorLeavesNothing) {
    load("rev1-2k");
    const long live = kmem_live;
    // The superblock is the first read, the descriptor block the second.
    ramdisk::fail_read(0, 2, EIO);
    // By the time the second read fails the superblock has been read and the device opened, so
    // this goes through the clean-up of a mount that is half done.
    EXPECT_EQ(e.mount(MNT_RDONLY), EIO);
    EXPECT_EQ(kmem_live, live);
    EXPECT_EQ(e.dev().opens, 0);
    e.mp = nullptr;
    // The same image mounts at the second try: the error was a single one and the failed attempt
    // has not left the device busy.
    EXPECT_EQ(e.mount(MNT_RDONLY), 0);
}

TEST_F(Ext2Mount, RevisionZeroIgnoresItsFeatureWords) {
    load("rev0-1k");
    // Words that would refuse a revision-1 volume (as bytes: the checker
    // would not open the image to set them).
    const std::vector<uint8_t> plain(e.disk().begin() + kSbOff, e.disk().begin() + kSbOff + 1024);
    // Writes four bytes in the superblock of the loaded image, at an offset counted from the
    // superblock's start.
    auto put = [&](size_t off, uint32_t v) { memcpy(e.disk().data() + kSbOff + off, &v, sizeof v); };
    put(offsetof(struct ext2fs_superblock, s_feature_incompat), EXT2F_INCOMPAT_EXTENTS | EXT2F_INCOMPAT_64BIT);
    put(offsetof(struct ext2fs_superblock, s_feature_ro_compat), EXT2F_ROCOMPAT_BTREE_DIR | 0x400);
    put(offsetof(struct ext2fs_superblock, s_first_ino), 12);
    // Mounted read-write on purpose, the stricter case: on revision 1 the incompatible bits would
    // refuse any mount, and the read-only ones a writable mount.
    ASSERT_EQ(e.mount(), 0);
    EXPECT_EQ(e.create("new", "written on revision 0"), 0);
    ASSERT_EQ(e.unmount(), 0);
    // The words went back as they were read; the rest is the checker's.
    EXPECT_EQ(sb_word(e.disk(), offsetof(struct ext2fs_superblock, s_first_ino)), 12u);
    // The three words are restored from plain before the checker runs. plain begins at the
    // superblock, so its side is indexed without kSbOff.
    for (size_t off : {offsetof(struct ext2fs_superblock, s_feature_incompat),
                       offsetof(struct ext2fs_superblock, s_feature_ro_compat),
                       offsetof(struct ext2fs_superblock, s_first_ino)})
        memcpy(e.disk().data() + kSbOff + off, plain.data() + off, 4);
    EXPECT_EQ(e.e2fsck(), 0) << e.tool_output;
}

// The three flavours the board writes: revision 0 never gets the
// last-mounted path.
TEST_F(Ext2Mount, OnDiskStateAcrossMounts) {
    for (const char* image : {"rev1-2k", "rev0-1k", "default-4k"}) {
        SCOPED_TRACE(image);
        const bool rev0 = strcmp(image, "rev0-1k") == 0;
        load(image);
        // Read-only: nothing written.
        const std::vector<uint8_t> pristine = e.disk();
        // On revision 0 the field has to keep whatever the image came with, so that is the value
        // to compare with later, not an empty string.
        const std::string last = sb_last_mounted(pristine);
        ASSERT_EQ(e.mount(MNT_RDONLY), 0);
        ASSERT_EQ(e.unmount(), 0);
        EXPECT_TRUE(e.disk() == pristine);

        // Taken before the mount, so the write time on disk may equal it or be later, but not
        // earlier.
        const uint32_t t0 = static_cast<uint32_t>(time_second);
        ASSERT_EQ(e.mount(), 0);
        // There is no sync before this check: a first read-write mount has to put the unclean
        // state on disk itself, before any file is changed.
        EXPECT_EQ(sb_state(e.disk()), 0) << "not clean on disk while mounted read-write";
        EXPECT_GE(sb_word(e.disk(), offsetof(struct ext2fs_superblock, s_wtime)), t0);
        EXPECT_EQ(sb_last_mounted(e.disk()), rev0 ? last : "/mnt");
        EXPECT_STREQ(e.e2fs()->e2s_mnt_path, "/mnt");
        EXPECT_EQ(e.create("a", "one"), 0);

        // Down to read-only: clean, and the volume checks clean with the file in it.
        ASSERT_EQ(e.remount_ro(), 0);
        // Checked while the volume is still mounted, so the clean mark must come from the
        // downgrade and not from an unmount.
        EXPECT_EQ(sb_state(e.disk()), E2FS_STATE_CLEAN);
        EXPECT_EQ(e.e2fsck(), 0) << e.tool_output;
        // Back to read-write without a device: written at the next sync.
        ASSERT_EQ(e.remount_rw(), 0);
        // Unlike the first mount, the upgrade leaves the clean mark on disk for the moment; the
        // sync that follows replaces it with 0.
        EXPECT_EQ(sb_state(e.disk()), E2FS_STATE_CLEAN);
        ASSERT_EQ(e.sync(), 0);
        EXPECT_EQ(sb_state(e.disk()), 0);
        ASSERT_EQ(e.unmount(), 0);
        EXPECT_EQ(sb_state(e.disk()), E2FS_STATE_CLEAN);
        EXPECT_EQ(e.superblock_field("Filesystem state"), "clean");
        EXPECT_EQ(sb_last_mounted(e.disk()), rev0 ? last : "/mnt");
        EXPECT_EQ(e.e2fsck(), 0) << e.tool_output;
    }
}

TEST_F(Ext2Mount, ErrorsVolumeKeepsErrors) {
    load("rev1-2k");
    spoil("ssv state 2");
    (void)ffs_test::console();
    ASSERT_EQ(e.mount(), 0);
    EXPECT_NE(ffs_test::console().find("/ramdisk0: file system not clean; please fsck(8)\n"), std::string::npos);
    // A clean volume reads 0 here while mounted read-write. One that came with errors keeps that
    // state through the mount, the downgrade and the unmount, so that none of them hides the need
    // for a check.
    EXPECT_EQ(sb_state(e.disk()), E2FS_STATE_ERRORS);
    EXPECT_EQ(e.create("a", "one"), 0);
    ASSERT_EQ(e.remount_ro(), 0);
    EXPECT_EQ(sb_state(e.disk()), E2FS_STATE_ERRORS);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(sb_state(e.disk()), E2FS_STATE_ERRORS);
    // A volume not cleanly unmounted (state 0) is marked the same way.
    load("rev1-2k");
    // State 0 has neither the clean nor the errors bit. Unmounting must turn it into errors and
    // not into clean, or a volume that was cut off would pass as checked.
    spoil("ssv state 0");
    ASSERT_EQ(e.mount(), 0);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(sb_state(e.disk()), E2FS_STATE_ERRORS);
}

TEST_F(Ext2Mount, ArgumentsAndDevices) {
    load("rev1-2k");
    ASSERT_EQ(e.mount(), 0);
    struct ufs_args args{};
    args.fspec = const_cast<char*>("/ramdisk0");
    size_t len = 16;
    // The flag is set on the mount by hand because VFS_MOUNT is called directly here; it has to
    // come off again or the next calls would also be taken as requests for the arguments.
    e.mp->mnt_flag |= MNT_GETARGS;
    EXPECT_EQ(VFS_MOUNT(e.mp, "/mnt", &args, &len), 0);
    e.mp->mnt_flag &= ~MNT_GETARGS;
    EXPECT_EQ(args.fspec, nullptr);
    // The length goes in as 16 and comes back as the 4 bytes of arguments actually filled in, the
    // same 4 that the module test expects as the minimum.
    EXPECT_EQ(len, 4u);
    // One byte less than the minimum. The call after it has a sufficient history but no argument
    // buffer at all, and is refused in the same way.
    len = 3;
    EXPECT_EQ(VFS_MOUNT(e.mp, "/mnt", &args, &len), EINVAL);
    EXPECT_EQ(VFS_MOUNT(e.mp, "/mnt", nullptr, &len), EINVAL);

    // An update naming another device changes nothing.
    ext2_test::env other(1);
    ASSERT_EQ(other.load_image("rev1-2k"), 0);
    args.fspec = const_cast<char*>(other.device_path());
    len = sizeof args;
    // The update also asks for read-only. Had it been acted on before the device was compared, the
    // volume would now be read-only and marked clean, which the next checks rule out.
    e.mp->mnt_flag |= MNT_UPDATE | MNT_RDONLY;
    EXPECT_EQ(VFS_MOUNT(e.mp, "/mnt", &args, &len), EINVAL);
    e.mp->mnt_flag &= ~(MNT_UPDATE | MNT_RDONLY);
    EXPECT_EQ(e.e2fs()->e2s_read_only, 0);
    EXPECT_EQ(sb_state(e.disk()), 0);
    // The other device must not be left open by the refusal, and the mounted one must keep its
    // single open.
    EXPECT_EQ(other.dev().opens, 0);
    EXPECT_EQ(e.dev().opens, 1);
    ASSERT_EQ(e.unmount(), 0);
}

// Statistics against dumpe2fs: the groups holding superblock copies
// (0, 1, 3, 5, 7, 9 of ten sparse groups) and the data blocks left over,
// the reserved descriptor blocks counted where the resize inode has them.
TEST_F(Ext2Mount, SparseGroupsAndStatistics) {
    // An image and the groups in which dumpe2fs is expected to list a superblock copy.
    struct row {
        const char* image;
        std::vector<uint32_t> copies;
    };
    const row rows[] = {{"sparse10", {0, 1, 3, 5, 7, 9}}, {"default-4k", {0}}, {"rev1-2k", {0}}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.image);
        const std::string img = ext2_test::image(r.image);
        ASSERT_FALSE(img.empty());
        std::string out;
        ASSERT_EQ(ext2_test::run("dumpe2fs " + img, &out), 0) << out;
        std::vector<uint32_t> with_copy;
        std::istringstream lines(out);
        std::string line;
        long group = -1;
        while (std::getline(lines, line)) {
            // rfind with position 0 is a test for the beginning of the line. stol stops at the
            // first character that is no digit, so "Group 3: ..." gives 3.
            if (line.rfind("Group ", 0) == 0) group = std::stol(line.substr(6));
            // Superblock lines seen before any group heading are skipped, as group is still -1.
            if (line.find("superblock at") != std::string::npos && group >= 0) {
                with_copy.push_back(static_cast<uint32_t>(group));
            }
        }
        // This checks the image rather than the kernel: if mke2fs had laid the groups out
        // differently, the test stops here instead of blaming the mount.
        ASSERT_EQ(with_copy, r.copies) << out;

        load(r.image);
        // A field that is not printed counts as 0, as with the reserved descriptor blocks of a
        // volume without them.
        auto field = [&](const char* name) {
            const std::string v = e.superblock_field(name);
            return v.empty() ? 0UL : std::stoul(v);
        };
        const bool resize = e.superblock_field("Filesystem features").find("resize_inode") != std::string::npos;
        const unsigned long blocks = field("Block count"), first = field("First block"),
                            bsize = field("Block size"), bpg = field("Blocks per group"),
                            itpg = field("Inode blocks per group"), resgdt = resize ? field("Reserved GDT blocks") : 0,
                            freeb = field("Free blocks"), resb = field("Reserved block count"),
                            inodes = field("Inode count"), freei = field("Free inodes");
        // Rounded up, since a last group that is only partly filled is still a group.
        const unsigned long ncg = (blocks - first + bpg - 1) / bpg;
        // A group descriptor takes 32 bytes. With 1 KiB blocks 32 of them fit, so ten groups need
        // (10 + 31) / 32 = 1 block.
        const unsigned long ngdb = (ncg + bsize / 32 - 1) / (bsize / 32);
        ASSERT_EQ(e.mount(MNT_RDONLY), 0);
        EXPECT_EQ(static_cast<unsigned long>(e.e2fs()->e2s_ncg), ncg);
        std::vector<uint32_t> mine;
        for (uint32_t g = 0; g < ncg; g++) {
            if (ext2fs_cg_has_sb(e.e2fs(), g)) mine.push_back(g);
        }
        EXPECT_EQ(mine, with_copy);
        struct statvfs sv {};
        ASSERT_EQ(e.statvfs(&sv), 0);
        // What is not data: the blocks before the first data block, in every group the inode table
        // and two bitmaps, and in each group with a copy the superblock, the descriptor blocks and
        // the reserved descriptor blocks.
        EXPECT_EQ(sv.f_blocks, blocks - (first + ncg * (itpg + 2)) - with_copy.size() * (1 + ngdb + resgdt));
        EXPECT_EQ(sv.f_bsize, bsize);
        EXPECT_EQ(sv.f_iosize, bsize);
        EXPECT_EQ(sv.f_bfree, freeb);
        EXPECT_EQ(sv.f_bresvd, resb);
        EXPECT_EQ(sv.f_bavail, freeb - resb);
        EXPECT_EQ(sv.f_files, inodes);
        EXPECT_EQ(sv.f_ffree, freei);
        EXPECT_EQ(sv.f_namemax, 255u);
        EXPECT_STREQ(sv.f_fstypename, "ext2fs");
        ASSERT_EQ(e.unmount(), 0);
    }
}

TEST_F(Ext2Mount, FreeBlocksAtTheReserveLeaveNoneAvailable) {
    load("rev1-2k");
    const uint32_t freeb = sb_word(e.disk(), offsetof(struct ext2fs_superblock, s_free_blocks_count));
    // The reserve is made equal to the free count, the edge at which the difference is exactly 0;
    // f_bfree still reports all the free blocks.
    spoil("ssv r_blocks_count " + std::to_string(freeb));
    ASSERT_EQ(e.mount(MNT_RDONLY), 0);
    struct statvfs sv {};
    ASSERT_EQ(e.statvfs(&sv), 0);
    EXPECT_EQ(sv.f_bfree, freeb);
    EXPECT_EQ(sv.f_bavail, 0u);
    ASSERT_EQ(e.unmount(), 0);
}

// A reload rereads superblock, descriptors and loaded inodes; a superblock
// that would need other in-core arrays is refused.
TEST_F(Ext2Mount, ReloadRefusesOtherGeometry) {
    load("rev1-2k");
    ASSERT_EQ(e.mount(MNT_RDONLY), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("etc/motd", &vp), 0);
    // Kept to compare after the reload. The vnode stays referenced across all three reloads, so it
    // is the same in-core inode that gets read again.
    const uint32_t mtime = VTOI(vp)->i_din.e2fs_din->i_mtime;
    const size_t count = kSbOff + offsetof(struct ext2fs_superblock, s_blocks_count);
    uint32_t blocks;
    memcpy(&blocks, e.disk().data() + count, sizeof blocks);
    // Another group, and 2 KiB blocks become 4 KiB.
    const uint32_t more = blocks + 16384;
    // 16384 blocks are a full group at this block size, so the larger count means one more group
    // and longer in-core arrays.
    memcpy(e.disk().data() + count, &more, sizeof more);
    EXPECT_EQ(e.reload(), EINVAL);
    memcpy(e.disk().data() + count, &blocks, sizeof blocks);
    const size_t logb = kSbOff + offsetof(struct ext2fs_superblock, s_log_block_size);
    // The block size is 1024 << this value: 2 gives 4096, and the 1 put back below gives 2048.
    e.disk()[logb] = 2;
    EXPECT_EQ(e.reload(), EINVAL);
    e.disk()[logb] = 1;
    // The refused reloads must not have taken over any of the new geometry; the in-core block size
    // is still that of the mount.
    EXPECT_EQ(e.e2fs()->e2s_bsize, 2048);

    // The same geometry reloads, the inode with it.
    ASSERT_EQ(e.reload(), 0);
    EXPECT_EQ(VTOI(vp)->i_din.e2fs_din->i_mtime, mtime);
    vrele(vp);
    ASSERT_EQ(e.unmount(), 0);
}

TEST_F(Ext2Mount, FileHandles) {
    load("rev1-2k");
    ASSERT_EQ(e.mount(), 0);
    struct vnode* root = e.root();
    uint8_t fh[32] = {};
    // One byte less than a handle needs. The call fails with E2BIG and stores the required 16 in
    // len, which makes the same variable right for the second call.
    size_t len = 15;
    EXPECT_EQ(VFS_VPTOFH(root, reinterpret_cast<struct fid*>(fh), &len), E2BIG);
    EXPECT_EQ(len, 16u);
    ASSERT_EQ(VFS_VPTOFH(root, reinterpret_cast<struct fid*>(fh), &len), 0);
    struct ext2fs_fid rfh;
    memcpy(&rfh, fh, sizeof rfh);
    EXPECT_EQ(rfh.e2fid_len, 16);
    // Inode 2 is the root directory on every ext2 volume.
    EXPECT_EQ(rfh.e2fid_ino, 2u);
    EXPECT_EQ(rfh.e2fid_gen, VTOI(root)->i_din.e2fs_din->i_generation);
    vput(root);

    struct vnode* lf = nullptr;
    ASSERT_EQ(e.lookup("lost+found", &lf), 0);
    // 11 is the first number on this volume that is not reserved; the table below uses it as the
    // lowest ordinary inode that has to resolve.
    ASSERT_EQ(VTOI(lf)->i_number, 11u);
    const uint32_t lfgen = VTOI(lf)->i_din.e2fs_din->i_generation;
    vrele(lf);
    const uint64_t ninodes = e.e2fs()->e2s_sb.s_inodes_count;
    // The contents of a handle and the expected answer. A wrong length is EINVAL, since it is no
    // handle of this file system; a well-formed one that leads to no live file is ESTALE.
    struct fh_case {
        const char* what;
        uint16_t len;
        uint32_t gen;
        uint64_t ino;
        int want;
    } cases[] = {
        {"root", 16, rfh.e2fid_gen, 2, 0},
        {"first ordinary inode", 16, lfgen, 11, 0},
        {"inode 0", 16, 0, 0, ESTALE},
        {"reserved inode 1", 16, 0, 1, ESTALE},
        {"reserved inode 10", 16, 0, 10, ESTALE},
        {"past the inode tables", 16, 0, ninodes + 1, ESTALE},
        {"free inode", 16, 0, ninodes, ESTALE},
        {"other generation", 16, lfgen + 1, 11, ESTALE},
        {"short", 15, lfgen, 11, EINVAL},
        {"long", 17, lfgen, 11, EINVAL},
    };
    for (const fh_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The handle is put together by hand: length in bytes 0-1, generation in 4-7, inode number
        // in 8-15, 16 in all. Bytes 2-3 stay zero.
        uint8_t h[32] = {};
        memcpy(h, &c.len, 2);
        memcpy(h + 4, &c.gen, 4);
        memcpy(h + 8, &c.ino, 8);
        struct vnode* vp = reinterpret_cast<struct vnode*>(1);
        EXPECT_EQ(VFS_FHTOVP(e.mp, reinterpret_cast<struct fid*>(h), &vp), c.want);
        if (c.want == 0) {
            ASSERT_NE(vp, nullptr);
            EXPECT_EQ(VTOI(vp)->i_number, c.ino);
            // vput and not vrele: a vnode obtained from a handle comes back locked, whereas
            // e.lookup returns one that is referenced but not locked.
            vput(vp);
        }
    }

    // A removed file's handle goes stale, and stays so when its number is
    // given to a new file.
    ASSERT_EQ(e.create("a", "first life"), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("a", &vp), 0);
    len = sizeof fh;
    ASSERT_EQ(VFS_VPTOFH(vp, reinterpret_cast<struct fid*>(fh), &len), 0);
    const uint64_t ino = VTOI(vp)->i_number;
    vrele(vp);
    ASSERT_EQ(do_sys_unlink("/mnt/a", UIO_SYSSPACE), 0);
    struct vnode* nvp = reinterpret_cast<struct vnode*>(1);
    EXPECT_EQ(VFS_FHTOVP(e.mp, reinterpret_cast<struct fid*>(fh), &nvp), ESTALE);
    ASSERT_EQ(e.create("b", "second life"), 0) << ffs_test::console();
    ASSERT_EQ(e.lookup("b", &vp), 0);
    // Without this the last check would prove little. The number now belongs to a live file, so
    // the generation is what tells the old handle from the new file.
    EXPECT_EQ(VTOI(vp)->i_number, ino) << "the freed number is taken again";
    vrele(vp);
    EXPECT_EQ(VFS_FHTOVP(e.mp, reinterpret_cast<struct fid*>(fh), &nvp), ESTALE);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.e2fsck(), 0) << e.tool_output;
}

// Inode numbers come from directories and handles: only 1..s_inodes_count load.
TEST_F(Ext2Mount, InodeNumbersOutsideTheTablesDoNotLoad) {
    load("rev1-2k");
    ASSERT_EQ(e.mount(MNT_RDONLY), 0);
    const uint64_t n = e.e2fs()->e2s_sb.s_inodes_count;
    struct vnode* vp = nullptr;
    EXPECT_EQ(vget(0, &vp), EIO);
    // n + 1 is the first number past the tables; n itself loads further down, so the limit is
    // tested from both sides.
    EXPECT_EQ(vget(n + 1, &vp), EIO);
    EXPECT_EQ(vget(1ULL << 40, &vp), EIO);
    ASSERT_EQ(vget(n, &vp), 0);
    // The last inode is free, and loads as a vnode without a type. The handle test expects ESTALE
    // for the same number, so the refusal of free inodes belongs to the handle path, not to vget.
    EXPECT_EQ(vp->v_type, VNON);
    vput(vp);
    ASSERT_EQ(e.unmount(), 0);
}

TEST_F(Ext2Mount, DeletedInodeLoadsEmptyAndIsNotWritten) {
    load("rev1-2k");
    // The directory entry stays in place; it is the deletion time alone that marks the inode as
    // deleted.
    spoil("sif /etc/motd dtime 12345");
    ASSERT_EQ(e.debugfs_query("stat /etc/motd"), 0) << e.tool_output;
    const size_t at_ino = e.tool_output.find("Inode: ");
    ASSERT_NE(at_ino, std::string::npos) << e.tool_output;
    // 7 is the length of "Inode: "; stoull reads the digits that follow and stops behind them.
    const uint64_t ino = std::stoull(e.tool_output.substr(at_ino + 7));
    ASSERT_EQ(e.mount(), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(vget(ino, &vp), 0);
    struct inode* ip = VTOI(vp);
    EXPECT_EQ(ip->i_din.e2fs_din->i_mode, 0);
    EXPECT_EQ(ext2fs_size(ip), 0u);
    EXPECT_EQ(ext2fs_nblock(ip), 0u);
    for (uint32_t b : ip->i_din.e2fs_din->i_block) EXPECT_EQ(b, 0u);
    EXPECT_EQ(vp->v_type, VNON);
    vput(vp);
    const struct ext2fs_state* fs = e.e2fs();
    // The byte position of the inode in the image: the number of its table block times the 2 KiB
    // block size, plus its offset in that block.
    const size_t at = static_cast<size_t>(ext2_ino_to_fsba(fs, ino)) * 2048 + ext2_ino_to_fsbo(fs, ino);
    // Copied before the unmount, which would flush an inode write still waiting in a buffer. The
    // comparison afterwards therefore covers delayed writes as well.
    const std::vector<uint8_t> slot(e.disk().begin() + at, e.disk().begin() + at + 128);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_TRUE(std::vector<uint8_t>(e.disk().begin() + at, e.disk().begin() + at + 128) == slot)
        << "a deleted inode's slot was rewritten";
}

// A file without a generation gets one at load (at least the current
// second); a writable mount writes it back.
TEST_F(Ext2Mount, GenerationZeroIsGivenOne) {
    load("rev1-2k");
    spoil("sif /etc/motd generation 0");
    ASSERT_EQ(e.mount(MNT_RDONLY), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("etc/motd", &vp), 0);
    EXPECT_NE(VTOI(vp)->i_din.e2fs_din->i_generation, 0u);
    // The generation is given in core in both mounts; the mark for writing it back is what sets
    // the writable mount apart.
    EXPECT_EQ(VTOI(vp)->i_flag & IN_MODIFIED, 0u) << "a read-only mount marks nothing";
    vrele(vp);
    ASSERT_EQ(e.unmount(), 0);

    const uint32_t t0 = static_cast<uint32_t>(time_second);
    ASSERT_EQ(e.mount(), 0);
    ASSERT_EQ(e.lookup("etc/motd", &vp), 0);
    const uint32_t gen = VTOI(vp)->i_din.e2fs_din->i_generation;
    // t0 was read before the mount, so a generation taken from the clock cannot be smaller.
    EXPECT_GE(gen, t0);
    EXPECT_NE(VTOI(vp)->i_flag & IN_MODIFIED, 0u);
    vrele(vp);
    ASSERT_EQ(e.unmount(), 0);
    ASSERT_EQ(e.debugfs_query("stat /etc/motd"), 0) << e.tool_output;
    // The value goes to the disk with the unmount and is looked up there by debugfs, which has no
    // part in the kernel's in-core copy.
    EXPECT_NE(e.tool_output.find("Generation: " + std::to_string(gen)), std::string::npos) << e.tool_output;
    EXPECT_EQ(e.e2fsck(), 0) << e.tool_output;
}

}  // namespace

namespace {

TEST(Ext2Module, TypeAndControlNode) {
    // A plain TEST has no fixture with an environment in it, so the environment is brought up by
    // hand before the module is looked at.
    ext2_test::env_up();
    EXPECT_STREQ(modinfo_ext2fs.mi_name, "ext2fs");
    EXPECT_STREQ(modinfo_ext2fs.mi_required, "ffs");
    EXPECT_EQ(modinfo_ext2fs.mi_class, MODULE_CLASS_VFS);
    EXPECT_EQ(vfs_getopsbyname("ext2fs"), &ext2fs_vfsops);
    const int vfs[] = {3};
    EXPECT_EQ(sysctl_test::child_number(vfs, 1, "ext2fs"), 17);
    EXPECT_EQ(modinfo_ext2fs.mi_modcmd(MODULE_CMD_AUTOUNLOAD, nullptr), ENOTTY);
    // This is the minimum that ArgumentsAndDevices probes with lengths of 4 and 3; the two tests
    // have to change together.
    EXPECT_EQ(ext2fs_vfsops.vfs_min_mount_data, 4);
}

// The access time of a file only read reaches the disk at its last close
// (UPDATE_CLOSE), not at a plain update or a sync; a read-only mount
// writes no inode at all.
TEST_F(Ext2Mount, AccessTimeWrittenAtClose) {
    load("rev1-2k");
    ASSERT_EQ(e.mount(), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("etc/motd", &vp), 0);
    const uint64_t ino = VTOI(vp)->i_number;
    const struct ext2fs_state* fs = e.e2fs();
    const size_t at = static_cast<size_t>(ext2_ino_to_fsba(fs, ino)) * 2048 + ext2_ino_to_fsbo(fs, ino);
    // Reads the image anew at each call, so it shows what has reached the disk and not the in-core
    // time.
    auto disk_atime = [&]() {
        uint32_t t;
        memcpy(&t, e.disk().data() + at + offsetof(struct ext2fs_dinode, i_atime), sizeof t);
        return t;
    };
    struct inode* ip = VTOI(vp);
    // Whatever loading marked (a generation given) goes out first.
    vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    ASSERT_EQ(ext2fs_update(vp, nullptr, nullptr, 0), 0);
    // Cleared by hand so that the flag seen further down comes from the update under test and not
    // from the lookup.
    ip->i_flag &= ~IN_ACCESSED;
    VOP_UNLOCK(vp);
    ASSERT_EQ(e.sync(), 0);
    const uint32_t before = disk_atime();
    // IN_ACCESS asks for a new access time. The next update turns the request into a time in the
    // dinode and leaves IN_ACCESSED to say that it is not yet written.
    ip->i_flag |= IN_ACCESS;
    // A hundred seconds past the time on disk, so the old and the new value cannot be confused,
    // whatever the clock says.
    const struct timespec later = {static_cast<time_t>(before) + 100, 0};
    vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    ASSERT_EQ(ext2fs_update(vp, &later, nullptr, 0), 0);
    EXPECT_EQ(ip->i_din.e2fs_din->i_atime, before + 100);
    EXPECT_NE(ip->i_flag & IN_ACCESSED, 0u) << "kept for the close";
    VOP_UNLOCK(vp);
    ASSERT_EQ(e.sync(), 0);
    EXPECT_EQ(disk_atime(), before);
    vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    // No time is passed now, and none is needed: the request was used up by the earlier update, so
    // the close writes the before + 100 already in the dinode.
    ASSERT_EQ(ext2fs_update(vp, nullptr, nullptr, UPDATE_CLOSE), 0);
    EXPECT_EQ(ip->i_flag & (IN_ACCESSED | IN_MODIFIED), 0u);
    VOP_UNLOCK(vp);
    // Without UPDATE_WAIT the inode may still sit in a delayed buffer; the sync brings it to the
    // disk before the image is read.
    ASSERT_EQ(e.sync(), 0);
    EXPECT_EQ(disk_atime(), before + 100);
    vrele(vp);
    ASSERT_EQ(e.unmount(), 0);

    // Read-only: times pending or not, nothing is written.
    const std::vector<uint8_t> image = e.disk();
    ASSERT_EQ(e.mount(MNT_RDONLY), 0);
    ASSERT_EQ(e.lookup("etc/motd", &vp), 0);
    // All three are set by hand to make the update as eager as can be; the whole image is compared
    // after the unmount.
    VTOI(vp)->i_flag |= IN_ACCESS | IN_CHANGE | IN_MODIFIED;
    vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    EXPECT_EQ(ext2fs_update(vp, nullptr, nullptr, UPDATE_CLOSE | UPDATE_WAIT), 0);
    VOP_UNLOCK(vp);
    vrele(vp);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_TRUE(e.disk() == image);
}

}  // namespace

namespace {

// A downgrade marks the volume clean only with everything on the disk:
// data written to a file no longer open, and its inode.
TEST_F(Ext2Mount, DowngradeWritesEverythingBeforeTheCleanMark) {
    load("rev1-2k");
    ASSERT_EQ(e.mount(), 0);
    // Overwrites the first five bytes of "Welcome", which is why "HELLOme" is looked for below.
    ASSERT_EQ(e.write("etc/motd", 0, "HELLO"), 0);
    // 5000 bytes take three 2 KiB blocks, the last one partly filled, so both whole and partial
    // blocks have to be flushed.
    ASSERT_EQ(e.create("new", std::string(5000, 'n')), 0);
    ASSERT_EQ(e.remount_ro(), 0);
    EXPECT_EQ(sb_state(e.disk()), E2FS_STATE_CLEAN);
    // debugfs reads the image while the volume is still mounted read-only, so what it finds was
    // written by the downgrade and not by the unmount.
    ASSERT_EQ(e.debugfs_query("cat /etc/motd"), 0) << e.tool_output;
    EXPECT_NE(e.tool_output.find("HELLOme to the second extended file system."), std::string::npos) << e.tool_output;
    ASSERT_EQ(e.debugfs_query("stat /new"), 0) << e.tool_output;
    EXPECT_NE(e.tool_output.find("Size: 5000"), std::string::npos) << e.tool_output;
    EXPECT_EQ(e.e2fsck(), 0) << e.tool_output;
    ASSERT_EQ(e.unmount(), 0);
}

}  // namespace

namespace {

// A synchronous inode write that fails loses nothing of the other inodes
// whose changes wait in the same inode-table block, and leaves its own
// inode marked to be written again.
TEST_F(Ext2Mount, FailedInodeWriteKeepsTheBlocksOtherChanges) {
    load("rev1-2k");
    ASSERT_EQ(e.mount(), 0);
    const struct ext2fs_state* fs = e.e2fs();
    // Two new files whose inodes share a block.
    struct vnode* a = nullptr;
    struct vnode* b = nullptr;
    // a holds the newest file so far. When the next file's inode is in another table block, a is
    // released and replaced; when it is in the same block the pair is found and the loop ends with
    // both vnodes referenced. Forty files bound the search.
    for (int i = 0; i < 40 && b == nullptr; i++) {
        const std::string name = "f" + std::to_string(i);
        ASSERT_EQ(e.create(name, "x"), 0);
        struct vnode* vp = nullptr;
        ASSERT_EQ(e.lookup(name, &vp), 0);
        if (a != nullptr && ext2_ino_to_fsba(fs, VTOI(a)->i_number) == ext2_ino_to_fsba(fs, VTOI(vp)->i_number)) {
            b = vp;
        } else {
            if (a != nullptr) vrele(a);
            a = vp;
        }
    }
    ASSERT_NE(b, nullptr);
    // Empties the buffers first, so that the two changes made below are the ones waiting in the
    // block.
    ASSERT_EQ(e.sync(), 0);
    // a's new size waits in the block as a delayed write.
    vn_lock(a, LK_EXCLUSIVE | LK_RETRY);
    VTOI(a)->i_din.e2fs_din->i_mtime = 12345;
    VTOI(a)->i_flag |= IN_MODIFIED;
    // Flags of 0 let the write wait: the changed inode is now in the block's buffer but not on the
    // disk, which is the state the failure must not destroy.
    ASSERT_EQ(ext2fs_update(a, nullptr, nullptr, 0), 0);
    VOP_UNLOCK(a);
    // b's synchronous write fails.
    vn_lock(b, LK_EXCLUSIVE | LK_RETRY);
    VTOI(b)->i_din.e2fs_din->i_mtime = 54321;
    VTOI(b)->i_flag |= IN_MODIFIED;
    // Armed right before the synchronous update, so that the one write to fail is that of the
    // block holding both inodes.
    ramdisk::fail_write(0, 1, EIO);
    EXPECT_EQ(ext2fs_update(b, nullptr, nullptr, UPDATE_WAIT), EIO);
    EXPECT_NE(VTOI(b)->i_flag & IN_MODIFIED, 0u);
    VOP_UNLOCK(b);
    // debugfs takes a number in angle brackets as an inode, which makes the check independent of
    // the file names.
    const std::string an = "<" + std::to_string(VTOI(a)->i_number) + ">";
    const std::string bn = "<" + std::to_string(VTOI(b)->i_number) + ">";
    vrele(a);
    vrele(b);
    // This is the second chance for both inodes: a's change from the kept buffer and b's because
    // it is still marked modified.
    ASSERT_EQ(e.unmount(), 0);
    for (const std::string& n : {an, bn}) {
        ASSERT_EQ(e.debugfs_query("stat " + n), 0) << e.tool_output;
        // The times set above in hexadecimal: 12345 is 0x3039 and 54321 is 0xd431.
        const char* want = n == an ? "mtime: 0x00003039" : "mtime: 0x0000d431";
        EXPECT_NE(e.tool_output.find(want), std::string::npos) << n << ": " << e.tool_output;
    }
}

}  // namespace

namespace {

// The shared print routine names the ext2 tag and reads no UFS dinode field.
TEST_F(Ext2Mount, PrintNamesTheExt2Inode) {
    load("rev1-2k");
    ASSERT_EQ(e.mount(MNT_RDONLY), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("home", &vp), 0);
    (void)ffs_test::console();
    EXPECT_EQ(VOP_PRINT(vp), 0);
    const std::string out = ffs_test::console();
    // The number is followed by a comma in the pattern, so a longer number beginning with the same
    // digits would not match.
    EXPECT_NE(out.find("tag VT_EXT2FS, ino " + std::to_string(VTOI(vp)->i_number) + ", on dev "), std::string::npos)
        << out;
    EXPECT_NE(out.find("owner 1000, group 100"), std::string::npos) << out;
    vrele(vp);
    ASSERT_EQ(e.unmount(), 0);
}

}  // namespace

namespace {

// The fragment size is only reported: an absurd exponent in the image must
// not become an undefined shift (or a size that does not fit the field).
TEST_F(Ext2Mount, AbsurdFragmentSizeIsReportedAsTheBlockSize) {
    load("rev1-2k");
    // 1024 << 40 is 2^50, which does not fit in 32 bits; the 2 KiB block size is expected in its
    // place.
    spoil("ssv log_cluster_size 40");
    ASSERT_EQ(e.mount(MNT_RDONLY), 0);
    struct statvfs sv {};
    ASSERT_EQ(e.statvfs(&sv), 0);
    EXPECT_EQ(sv.f_frsize, 2048u);
    ASSERT_EQ(e.unmount(), 0);
    load("rev1-2k");
    // A sensible exponent is still honoured: 1024 << 0 gives 1024, smaller than the block size and
    // reported as it is.
    spoil("ssv log_cluster_size 0");
    ASSERT_EQ(e.mount(MNT_RDONLY), 0);
    ASSERT_EQ(e.statvfs(&sv), 0);
    EXPECT_EQ(sv.f_frsize, 1024u);
    ASSERT_EQ(e.unmount(), 0);
}

}  // namespace

namespace {

// A block count near 2^32 gives the group count of the whole range, not a
// wrapped one.
TEST(Ext2Format, GroupCountOfAlmostFourGigablocks) {
    struct ext2fs_state fs {};
    fs.e2s_sb.s_rev_level = 1;
    fs.e2s_sb.s_inode_size = 128;
    // Rounding up in 32 bits would wrap: 0xffffffff + 32767 becomes 32766, and divided by 32768
    // that is 0 groups. The right answer is 2^32 / 2^15 = 131072.
    fs.e2s_sb.s_blocks_count = 0xffffffffu;
    fs.e2s_sb.s_blocks_per_group = 32768;
    fs.e2s_sb.s_inodes_per_group = 8192;
    fs.e2s_sb.s_log_block_size = 2;
    ext2fs_compute_geometry(&fs);
    EXPECT_EQ(fs.e2s_ncg, 131072);
    // A 4 KiB block holds 4096 / 32 = 128 descriptors, and 131072 / 128 = 1024.
    EXPECT_EQ(fs.e2s_ngdb, 1024);
    EXPECT_EQ(fs.e2s_bsize, 4096);
    // 4096 / 128 gives 32 inodes a block, so the 8192 inodes of a group fill the 256 table blocks
    // expected next.
    EXPECT_EQ(fs.e2s_ipb, 32);
    EXPECT_EQ(fs.e2s_itpg, 256);
    // A 4 KiB block is eight 512-byte sectors, a shift of 3.
    EXPECT_EQ(fs.e2s_fsbtodb, 3);
}

}  // namespace
