// Mounting Amiga volumes on the RAM disk through the mount call: geometry
// from the label, DOS types, the free count, refusals, updates, arguments,
// handles, and the bounds on block numbers met on the disk.

#include <gtest/gtest.h>

#include <string.h>

#include "fs/adosfs/tests/adosfs_host_env.h"
#include "kern/kern_module_standin.h"
#include "kern/tests/sysctl_test_support.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/vnode.h"

namespace {

using adosfs_test::env;

// The low byte selects the variant; DosTypes below accepts 0 to 5 and expects 6 to be refused.
constexpr uint32_t kDos = 0x444F5300;

// A mount of the named device path (not the environment's), length len.
int mount_path(const char* fspec, int flags, size_t len = sizeof(struct adosfs_mount_args)) {
    // Builds its own arguments and goes around the environment's mount, so that a wrong path, flag
    // or length can be passed in.
    struct adosfs_mount_args args{};
    args.fspec = const_cast<char*>(fspec);
    args.mask = 0777;
    register_t retval = 0;
    return do_sys_mount(curlwp, nullptr, "adosfs", "/mnt", flags, &args, UIO_SYSSPACE, len, &retval);
}

// Blocks read since logging began at or past block b (bsize bytes a block).
int reads_from(env& e, uint32_t b) {
    int n = 0;
    // Log entries count in DEV_BSIZE sectors and b in file-system blocks, so both are turned into
    // bytes. A read is judged by where it starts, and logging must be on before the calls of
    // interest.
    for (const ramdisk::io& x : e.dev().log)
        if (!x.write && x.blkno * DEV_BSIZE >= static_cast<int64_t>(b) * e.bsize) n++;
    return n;
}

TEST(AdosfsMount, FloppyGeometryRootAndFreeCount) {
    env e;
    ASSERT_EQ(e.load_image("empty"), 0);
    ASSERT_EQ(e.mount(), 0);
    // (1760 - 1 + 2) / 2 = 880 after rounding down, with the floppy's two reserved blocks; the
    // same two are left out of the 1758 blocks reported.
    EXPECT_EQ(e.amp()->rootb, 880u);
    EXPECT_EQ(e.amp()->bsize, 512u);
    struct statvfs sb;
    ASSERT_EQ(e.statvfs(&sb), 0);
    EXPECT_EQ(sb.f_blocks, 1758u);
    // Everything but the root and the one bitmap block.
    EXPECT_EQ(sb.f_bfree, 1756u);
    EXPECT_EQ(sb.f_namemax, 30u);
    EXPECT_STREQ(sb.f_fstypename, "adosfs");
    EXPECT_NE(e.mp->mnt_flag & MNT_RDONLY, 0);
    EXPECT_EQ(e.unmount(), 0);
    // The open count returning to 0 shows that unmounting closed the device.
    EXPECT_EQ(e.dev().opens, 0);
}

// The bitmap needs 28 blocks: 25 named by the root, 3 by an extension.
TEST(AdosfsMount, FreeCountFollowsBitmapExtension) {
    env e;
    ASSERT_EQ(e.load_image("empty-big"), 0);
    ASSERT_EQ(e.mount(), 0);
    EXPECT_EQ(e.amp()->rootb, 55000u);
    struct statvfs sb;
    ASSERT_EQ(e.statvfs(&sb), 0);
    EXPECT_EQ(sb.f_blocks, 109998u);
    // Off the total come the root, 28 bitmap blocks and the extension block, leaving 109968. A
    // 512-byte bitmap block has 127 words after its checksum, 4064 bits, so 109998 blocks need 28.
    EXPECT_EQ(sb.f_bfree, 109998u - 1 - 28 - 1);
}

TEST(AdosfsMount, PartitionGeometryFromLabel) {
    env e;
    ASSERT_EQ(e.load_image("read-part"), 0);
    // Replaces the 512-byte geometry load_image chose. 8000 sectors at 2 a block are 4000 blocks,
    // and 3996 remain after the 4 reserved ones.
    e.label_partition(512, 2, 4, 8000);
    ASSERT_EQ(e.mount(), 0);
    EXPECT_EQ(e.amp()->bsize, 1024u);
    EXPECT_EQ(e.amp()->rootb, (4000u - 1 + 4) / 2);
    struct statvfs sb;
    ASSERT_EQ(e.statvfs(&sb), 0);
    EXPECT_EQ(sb.f_blocks, 3996u);
    EXPECT_EQ(sb.f_bsize, 1024u);
    std::string s;
    ASSERT_EQ(e.read("s/startup-sequence", &s), 0);
    EXPECT_EQ(s, "echo hi\n");
}

TEST(AdosfsMount, BadLabelGeometryRefused) {
    struct Case {
        uint32_t fsize;
        uint8_t frag;
        const char* what;
    } const cases[] = {
        {0, 2, "no fragment size"},
        {512, 0, "no fragment count"},
        {512, 3, "block size not a power of two"},
        {128, 2, "block size below 512"},
    };
    for (const Case& c : cases) {
        env e;
        ASSERT_EQ(e.load_image("read-part"), 0);
        // The bad geometry goes in after loading, which sets a valid label of its own. The last
        // two rows give block sizes of 1536 and 256.
        e.label_partition(c.fsize, c.frag, 4);
        EXPECT_EQ(e.mount(), EINVAL) << c.what;
        EXPECT_EQ(e.dev().opens, 0) << c.what;
    }
}

TEST(AdosfsMount, DosTypes) {
    struct Case {
        uint32_t type;
        int error;
    } const cases[] = {
        {kDos | 0, 0}, {kDos | 1, 0}, {kDos | 2, 0}, {kDos | 3, 0}, {kDos | 4, 0}, {kDos | 5, 0},
        {kDos | 6, EINVAL}, {0x584F5300, EINVAL}, {0, EINVAL},
    };
    for (const Case& c : cases) {
        env e;
        ASSERT_EQ(e.load_image("empty"), 0);
        // The DOS type is the first word of the boot block; -1 changes it without touching any
        // other word.
        e.poke(0, 0, c.type, -1);
        EXPECT_EQ(e.mount(), c.error) << std::hex << c.type;
        if (c.error == 0) {
            EXPECT_EQ(e.amp()->dostype, c.type);
            // Odd types are the fast file system, whose data blocks are all data; even ones lose
            // 24 bytes to a header, 512 - 24 = 488.
            EXPECT_EQ(e.amp()->dbsize, (c.type & 1) ? 512u : 488u);
        } else {
            EXPECT_EQ(e.dev().opens, 0);
        }
    }
}

TEST(AdosfsMount, Refusals) {
    env e;
    ASSERT_EQ(e.load_image("read-ffs"), 0);
    EXPECT_EQ(mount_path(e.device_path(), 0), EROFS);
    EXPECT_EQ(mount_path("/mnt1", MNT_RDONLY), ENOTBLK);
    EXPECT_EQ(mount_path("/nodev", MNT_RDONLY), ENXIO);
    EXPECT_EQ(mount_path("/none", MNT_RDONLY), ENOENT);
    EXPECT_EQ(mount_path(e.device_path(), MNT_RDONLY, ADOSFS_MOUNT_ARGS_SIZE - 4), EINVAL);
    // One check after all five refusals is enough, as an open left behind by any of them would
    // still be counted.
    EXPECT_EQ(e.dev().opens, 0);
}

TEST(AdosfsMount, DamagedRootRefusedAndDeviceClosed) {
    struct Case {
        uint32_t word;
        uint32_t value;
        int cksum;
        const char* what;
    } const cases[] = {
        {0, 2, -1, "checksum"},
        {0, 7, 5, "primary type"},
        {127, 9, 5, "secondary type"},
        {128 - 20, 31u << 24, 5, "name of 31 bytes"},
    };
    for (const Case& c : cases) {
        env e;
        ASSERT_EQ(e.load_image("read-ffs"), 0);
        // Adding 2 to the checksum word makes the block sum to 2 with its other fields intact. The
        // remaining rows have their checksum made good, so it is the altered field that causes the
        // refusal.
        if (c.cksum < 0)
            e.poke(880, 5, e.word(880, 5) + c.value, -1);
        else
            e.poke(880, c.word, c.value, c.cksum);
        EXPECT_EQ(e.mount(), EINVAL) << c.what;
        EXPECT_EQ(e.dev().opens, 0) << c.what;
    }
}

// Read errors of the boot and root blocks pass through and leave the
// device closed; one of a bitmap block only shortens the free count.
TEST(AdosfsMount, DeviceReadErrors) {
    struct Case {
        int nth;  // the failing read: boot block, root, bitmap block
        int error;
        uint64_t bfree;
    } const cases[] = {{1, EIO, 0}, {2, EIO, 0}, {3, 0, 0}, {4, 0, 1756}};
    for (const Case& c : cases) {
        env e;
        ASSERT_EQ(e.load_image("empty"), 0);
        // Set after loading and just before the mount, so that the count starts with the mount's
        // own reads. Failing the third loses the only bitmap block and leaves 0 free; with the
        // fourth, those three succeed and all 1756 are counted.
        ramdisk::fail_read(0, c.nth, EIO);
        EXPECT_EQ(e.mount(), c.error) << c.nth;
        if (c.error != 0) {
            EXPECT_EQ(e.dev().opens, 0) << c.nth;
            continue;
        }
        struct statvfs sb;
        ASSERT_EQ(e.statvfs(&sb), 0);
        EXPECT_EQ(sb.f_bfree, c.bfree) << c.nth;
    }
}

// Bitmap blocks past the partition only shorten the count: none is read.
TEST(AdosfsMount, BitmapBlockPastPartitionNotRead) {
    env e;
    ASSERT_EQ(e.load_image("empty"), 0);
    // The disk grows after load_image has chosen the floppy label by size. A read of block 2000
    // would then succeed and be logged, so the empty result below comes from the partition's bound
    // and not from the end of the disk.
    e.disk().resize(3000 * 512);  // room behind the partition for the read to land in
    e.dev().label.d_partitions[0].p_size = 1760;
    // Word 79 of the root is its first bitmap pointer. The root's checksum is made good by
    // default, so the mount gets as far as following it.
    e.poke(880, 128 - 49, 2000);
    e.log_io(true);
    ASSERT_EQ(e.mount(), 0);
    EXPECT_EQ(reads_from(e, 1760), 0);
    struct statvfs sb;
    ASSERT_EQ(e.statvfs(&sb), 0);
    EXPECT_EQ(sb.f_bfree, 0u);
}

TEST(AdosfsMount, UpdateNeverRemountsTheDevice) {
    env e;
    ASSERT_EQ(e.load_image("read-ffs"), 0);
    ASSERT_EQ(e.mount(), 0);
    struct adosfs_mnt* before = e.amp();
    // Logging starts after the mount, so an empty log means the update itself did no I/O.
    e.log_io(true);
    EXPECT_EQ(e.update(MNT_RDONLY, true), 0);
    EXPECT_TRUE(e.dev().log.empty());
    EXPECT_EQ(e.amp(), before);
    // An update without a device path is not supported, and one asking for write access is
    // refused; the read that follows shows that neither harmed the mount.
    EXPECT_EQ(e.update(MNT_RDONLY, false), EOPNOTSUPP);
    EXPECT_EQ(e.update(0, true), EROFS);
    std::string s;
    ASSERT_EQ(e.read("aa", &s), 0);
    EXPECT_EQ(s, "first");
}

TEST(AdosfsMount, ArgumentsGivenBack) {
    env e;
    ASSERT_EQ(e.load_image("read-ffs"), 0);
    // Three different values, so that fields given back in the wrong place would be noticed.
    e.args.uid = 41, e.args.gid = 42, e.args.mask = 0750;
    ASSERT_EQ(e.mount(), 0);
    struct adosfs_mount_args got;
    ASSERT_EQ(e.getargs(&got), 0);
    EXPECT_EQ(got.uid, 41u);
    EXPECT_EQ(got.gid, 42u);
    EXPECT_EQ(got.mask, 0750u);
}

TEST(AdosfsMount, HandlesRoundTrip) {
    env e;
    ASSERT_EQ(e.load_image("read-ffs"), 0);
    ASSERT_EQ(e.mount(), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("s/startup-sequence", &vp), 0);
    struct ifid fh{};
    // One byte too few: the call must fail but set len to the 12 bytes needed, which the next call
    // then uses as it stands.
    size_t len = sizeof fh - 1;
    EXPECT_EQ(VFS_VPTOFH(vp, reinterpret_cast<struct fid*>(&fh), &len), E2BIG);
    EXPECT_EQ(len, 12u);
    ASSERT_EQ(VFS_VPTOFH(vp, reinterpret_cast<struct fid*>(&fh), &len), 0);
    EXPECT_EQ(fh.ifid_len, 12u);
    EXPECT_EQ(fh.ifid_ino, VTOA(vp)->block);
    EXPECT_EQ(fh.ifid_start, VTOA(vp)->block);
    struct vnode* back = nullptr;
    ASSERT_EQ(VFS_FHTOVP(e.mp, reinterpret_cast<struct fid*>(&fh), &back), 0);
    EXPECT_EQ(back, vp);
    // The vnode comes back locked and with its own reference, and vput drops both; the reference
    // from the lookup is kept until the end.
    vput(back);
    fh.ifid_len = 8;
    EXPECT_EQ(VFS_FHTOVP(e.mp, reinterpret_cast<struct fid*>(&fh), &back), EINVAL);
    // The right length is restored so that the next refusal can only come from the block number.
    fh.ifid_len = 12;
    fh.ifid_ino = 5000;  // past the partition
    EXPECT_EQ(VFS_FHTOVP(e.mp, reinterpret_cast<struct fid*>(&fh), &back), EINVAL);
    vrele(vp);
}

TEST(AdosfsModule, TypeControlNodeAndPool) {
    env e;
    EXPECT_STREQ(modinfo_adosfs.mi_name, "adosfs");
    EXPECT_EQ(modinfo_adosfs.mi_class, MODULE_CLASS_VFS);
    // The lookup takes a reference on the operations, which has to be dropped afterwards. No image
    // is loaded, as registration does not depend on a volume.
    EXPECT_EQ(vfs_getopsbyname("adosfs"), &adosfs_vfsops);
    vfs_delref(&adosfs_vfsops);
    const int vfs[] = {3};
    EXPECT_EQ(sysctl_test::child_number(vfs, 1, "adosfs"), 16);
    // The module does not handle this command, and ENOTTY is the answer for an unknown one.
    EXPECT_EQ(modinfo_adosfs.mi_modcmd(MODULE_CMD_AUTOUNLOAD, nullptr), ENOTTY);
    EXPECT_EQ(adosfs_vfsops.vfs_min_mount_data, 124);
    EXPECT_STREQ(adosfs_node_pool->pc_pool.pr_wchan, "adosndpl");
}

}  // namespace
