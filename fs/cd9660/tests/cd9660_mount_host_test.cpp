// Mounting small volumes made here on the RAM disk through the mount call:
// which descriptor sets are refused, which descriptor is adopted (primary,
// Joliet, neither under Rock Ridge), the settled option flags and name
// mode, arguments, statistics, updates, and a device left closed by every
// refusal; the root mount, the session a disk or drive names, and a
// peer-written volume read under each choice of names.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <machine/atomic.h>

#include "fs/cd9660/cd9660_mount.h"
#include "fs/cd9660/iso.h"
#include "kern/kern_module_standin.h"
#include "kern/tests/sysctl_test_support.h"
#include "sys/buf.h"
#include "sys/cdio.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/tests/ffs_host_env.h"
#include "vfs/miscfs/specfs/specdev.h"
#include "vfs/vfs_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;
// The disk image built here is 120 sectors long: volume descriptors from sector 16 on, the primary
// descriptor's root directory in sector 110 and the supplementary one's in sector 112. Everything
// else stays zero.
constexpr size_t kSector = 2048;
constexpr size_t kRootAt = 110 * kSector;    // the primary descriptor's root directory
constexpr size_t kJolietAt = 112 * kSector;  // the supplementary descriptor's
constexpr size_t kDisk = 120 * kSector;
// The two descriptors claim different sizes, so the block count that statvfs reports tells which
// of them the mount adopted: 120 for the primary, 90 for Joliet.
constexpr uint32_t kPrimaryBlocks = 120;
constexpr uint32_t kJolietBlocks = 90;

// Stores a 16-bit number in both byte orders, little-endian first: 2048 (0x0800) becomes 00 08 08
// 00.
void put723(uint8_t* b, uint32_t v) {
    b[0] = b[3] = static_cast<uint8_t>(v);
    b[1] = b[2] = static_cast<uint8_t>(v >> 8);
}

// The 32-bit counterpart fills eight bytes inwards from both ends, so 110 becomes 6e 00 00 00 00
// 00 00 6e.
void put733(uint8_t* b, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b[i] = b[7 - i] = static_cast<uint8_t>(v >> (8 * i));
}

// A volume descriptor of this type whose root directory lies at byte root_at.
Bytes descriptor(int type, uint32_t bsize = 2048, size_t root_at = kRootAt, uint32_t blocks = kPrimaryBlocks) {
    // The vector starts zeroed, so fields not set below read as 0. joliet() relies on this for the
    // flags and escape bytes it then overwrites.
    Bytes d(kSector);
    d[0] = static_cast<uint8_t>(type);
    memcpy(&d[1], "CD001", 5);
    d[6] = 1;
    put733(&d[80], blocks);
    put723(&d[128], bsize);
    // The root directory record is embedded in the descriptor: 34 bytes, that is 33 fixed ones and
    // a one-byte name.
    uint8_t* r = &d[156];
    r[0] = 34;
    // The extent counts logical blocks, not sectors. The root at byte 225280 is block 110 with
    // 2048-byte blocks but block 440 with 512-byte ones. DescriptorSets checks root_extent by the
    // same division.
    put733(r + 2, static_cast<uint32_t>(root_at / bsize));
    put733(r + 10, kSector);
    // Flag 0x02 marks the record as a directory. The name length of 1 below goes with the name
    // byte 0 already in place, which stands for the directory itself.
    r[25] = 0x02;
    r[32] = 1;
    return d;
}

// A supplementary descriptor (type 2) differs from the primary in its root, its block count and
// the three escape bytes that give the Joliet level. A set bit 0 in vflags says that the escapes
// are not registered ones.
Bytes joliet(const char* escape, uint8_t vflags = 0, uint32_t bsize = 2048) {
    Bytes d = descriptor(2, bsize, kJolietAt, kJolietBlocks);
    d[7] = vflags;
    memcpy(&d[88], escape, 3);
    return d;
}

// The set ends at type 255. The remaining fields are filled in too, but the type is what makes it
// the terminator.
Bytes terminator() { return descriptor(255); }
// An all-zero sector lacks the "CD001" identifier, which is what makes a descriptor set invalid in
// the tests.
Bytes spoiled() { return Bytes(kSector); }

// The system use area of a Rock Ridge root ".": SP, PX, then ER of this
// version.
Bytes rockridge(uint8_t ext_version = 1) {
    // The SP entry has to come first in the root's "." record. Its check bytes 0xbe 0xef identify
    // the sharing protocol, and the last byte says that no bytes are skipped before later system
    // use areas.
    Bytes su = {'S', 'P', 7, 1, 0xbe, 0xef, 0};
    Bytes px(36);
    px[0] = 'P';
    px[1] = 'X';
    // 36 bytes are a 4-byte header and four 8-byte numbers: mode, link count, owner and group.
    // Owner and group stay 0.
    px[2] = 36;
    px[3] = 1;
    put733(&px[4], 040555);
    put733(&px[12], 2);
    su.insert(su.end(), px.begin(), px.end());
    const std::string id = "RRIP_1991A";
    // The ER entry is an 8-byte header followed by the identifier, here 8 + 10 = 18 bytes. The two
    // zeros are the lengths of the description and source texts, which are left out.
    Bytes er = {'E', 'R', static_cast<uint8_t>(8 + id.size()), 1, static_cast<uint8_t>(id.size()), 0, 0, ext_version};
    er.insert(er.end(), id.begin(), id.end());
    su.insert(su.end(), er.begin(), er.end());
    // With the default version the area holds 7 + 36 + 18 = 61 bytes.
    return su;
}

// "." (with its system use area) and ".." of a directory at byte at.
void directory(Bytes* disk, size_t at, const Bytes& su) {
    // The pointer goes into the caller's image, so the image must already have its full size and
    // must not be resized while this runs.
    uint8_t* dot = &(*disk)[at];
    // The record length is a single byte and covers the system use area, so su may hold at most
    // 221 bytes. The Rock Ridge area gives 34 + 61 = 95.
    dot[0] = static_cast<uint8_t>(34 + su.size());
    put733(dot + 2, static_cast<uint32_t>(at / kSector));
    put733(dot + 10, kSector);
    dot[25] = 0x02;
    dot[32] = 1;
    if (!su.empty())
        memcpy(dot + 34, su.data(), su.size());
    // ".." starts right where "." ends, so its place moves with the size of the system use area:
    // offset 34 without one, 95 with Rock Ridge.
    uint8_t* dotdot = dot + dot[0];
    dotdot[0] = 34;
    // The parent of a root directory is the root itself, hence the same extent as for ".".
    put733(dotdot + 2, static_cast<uint32_t>(at / kSector));
    put733(dotdot + 10, kSector);
    dotdot[25] = 0x02;
    dotdot[32] = 1;
    // A name byte of 1 stands for "..", as 0 does for ".".
    dotdot[33] = 1;
}

// Puts the descriptors in the given order into sectors 16, 17 and so on, then writes both root
// directories whichever descriptors are present. More than 94 descriptors would run into the root
// at sector 110. Only the primary's root takes a system use area, since Rock Ridge is looked for
// there.
Bytes volume(const std::vector<Bytes>& descs, const Bytes& root_su = {}) {
    Bytes disk(kDisk);
    for (size_t i = 0; i < descs.size(); i++)
        memcpy(&disk[(16 + i) * kSector], descs[i].data(), kSector);
    directory(&disk, kRootAt, root_su);
    directory(&disk, kJolietAt, {});
    return disk;
}

// Each test gets a fresh RAM disk environment, while the file system module and the mount list are
// shared by the whole process. Tests mount through call(), mount() or mount_loaded() and reach the
// mounted state through imp().
class Cd9660Mount : public ::testing::Test {
   protected:
    void SetUp() override {
        // The module is initialised once per process. The flag is static because gtest builds a
        // new fixture object for each test.
        static bool attached;
        if (!attached) {
            attached = true;
            ASSERT_EQ(modinfo_cd9660.mi_modcmd(MODULE_CMD_INIT, nullptr), 0);
        }
    }
    void TearDown() override {
        if (env_.mp != nullptr) {
            EXPECT_EQ(env_.unmount(), 0);
        }
        // Checked after the clean-up unmount, so a test fails if a mount, a refusal or an unmount
        // leaves the device open.
        EXPECT_EQ(env_.dev().opens, 0);
    }

    // The mount call with this device path (null: none) and option flags.
    int call(int mntflags, const char* fspec, int argflags, void* out = nullptr) {
        // Zeroed arguments mean no device path and no options unless the caller gives them.
        struct cd9660_args args{};
        args.fspec = const_cast<char*>(fspec);
        args.flags = argflags;
        register_t retval = 0;
        // UIO_SYSSPACE tells the call that args is a kernel address and not a user one, so the
        // structure on this stack can be handed over directly.
        const int error = do_sys_mount(curlwp, nullptr, "cd9660", "/mnt", mntflags, &args, UIO_SYSSPACE,
                                       CD9660_ARGS_SIZE, &retval);
        // Copies the arguments back as the call left them. SettledFlags uses this to see what
        // MNT_GETARGS wrote.
        if (out != nullptr)
            memcpy(out, &args, sizeof args);
        return error;
    }
    int mount(const Bytes& disk, int argflags = 0, int mntflags = MNT_RDONLY) {
        env_.load_bytes(disk);
        return mount_loaded(argflags, mntflags);
    }
    // Kept apart from mount() so that a test can arm a read failure between loading the image and
    // mounting it, as DescriptorSets does.
    int mount_loaded(int argflags = 0, int mntflags = MNT_RDONLY) {
        const int error = call(mntflags, env_.device_path(), argflags);
        if (error != 0)
            return error;
        // The mount call returns no pointer, so the new mount is looked up by its mount point
        // while the list is locked. Storing it in env_.mp is what lets imp(), env_.unmount() and
        // TearDown work on it.
        mutex_enter(&mountlist_lock);
        for (struct mount* m = mountlist.tqh_first; m != nullptr; m = m->mnt_list.tqe_next)
            if (strcmp(m->mnt_stat.f_mntonname, "/mnt") == 0)
                env_.mp = m;
        mutex_exit(&mountlist_lock);
        // A mount call that reports success without leaving a mount on /mnt counts as a failure.
        return env_.mp != nullptr ? 0 : ENOENT;
    }
    struct cd9660_mnt* imp() { return VFSTOISOFS(env_.mp); }

    ffs_test::env env_;
};

// One descriptor set and what mounting it must give. bsize is read only where error is 0.
struct recognition_case {
    const char* what;
    std::vector<Bytes> descs;
    int error;
    uint32_t bsize;  // of an accepted volume
    int fail_read;   // this read of the device fails with EIO (0: none)
};

// One primary and 83 descriptors of type 0 fill sectors 16 to 99, so the scan has to end without
// meeting a terminator. The last one still lies below the root directory at sector 110.
std::vector<Bytes> descs_without_terminator() {
    std::vector<Bytes> d = {descriptor(1)};
    for (int sector = 17; sector < 100; sector++)
        d.push_back(descriptor(0));
    return d;
}

TEST_F(Cd9660Mount, DescriptorSets) {
    // For a primary and a terminator, reads 1 and 2 of the device fetch the descriptors and read 3
    // the root directory. That is why failing read 2 or 3 picks out the last two cases. The second
    // primary claims 7 blocks and a block size that would be refused, so adopting it could not go
    // unnoticed.
    const std::vector<recognition_case> cases = {
        {"no identifier", {spoiled(), descriptor(1), terminator()}, EINVAL, 0, 0},
        {"no identifier after the primary", {descriptor(1), spoiled(), terminator()}, EINVAL, 0, 0},
        {"no primary", {joliet("%/E"), terminator()}, EINVAL, 0, 0},
        {"block size 256", {descriptor(1, 256), terminator()}, EINVAL, 0, 0},
        {"block size 3000", {descriptor(1, 3000), terminator()}, EINVAL, 0, 0},
        {"block size 512", {descriptor(1, 512), terminator()}, 0, 512, 0},
        {"block size 1024", {descriptor(1, 1024), terminator()}, 0, 1024, 0},
        {"block size 2048", {descriptor(1, 2048), terminator()}, 0, 2048, 0},
        {"second primary ignored", {descriptor(1), descriptor(1, 256, kRootAt, 7), terminator()}, 0, 2048, 0},
        {"other types skipped, no terminator", descs_without_terminator(), 0, 2048, 0},
        {"nothing read past the terminator", {descriptor(1), terminator(), spoiled()}, 0, 2048, 0},
        {"descriptor unreadable", {descriptor(1), terminator()}, EIO, 0, 2},
        {"root directory unreadable", {descriptor(1), terminator()}, EIO, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        env_.load_bytes(volume(c.descs));
        if (c.fail_read != 0)
            ramdisk::fail_read(0, c.fail_read, EIO);
        ASSERT_EQ(mount_loaded(), c.error);
        // Disarms the injected failure so that it cannot hit a read of this or the next case.
        ramdisk::fail_read(0, 0);
        if (c.error != 0) {
            // A refusal must close the device by itself, since there is no mount left whose
            // unmount would do it.
            EXPECT_EQ(env_.dev().opens, 0);
            continue;
        }
        struct statvfs sb{};
        ASSERT_EQ(VFS_STATVFS(env_.mp, &sb), 0);
        EXPECT_EQ(sb.f_bsize, c.bsize);
        EXPECT_EQ(sb.f_frsize, c.bsize);
        EXPECT_EQ(sb.f_iosize, c.bsize);
        EXPECT_EQ(sb.f_blocks, kPrimaryBlocks);
        // A read-only volume reports no free space and no file counts. The fields are unsigned,
        // and one sum checks all four for zero.
        EXPECT_EQ(sb.f_bfree + sb.f_bavail + sb.f_files + sb.f_ffree, 0u);
        // The shift is the base-two logarithm of the block size: 9 for 512, 10 for 1024 and 11 for
        // 2048.
        EXPECT_EQ(env_.mp->mnt_fs_bshift, __builtin_ctz(c.bsize));
        EXPECT_EQ(imp()->root_extent, kRootAt / c.bsize);
        ASSERT_EQ(env_.unmount(), 0);
        EXPECT_EQ(env_.dev().opens, 0);
    }
}

// A level of 0 means that Joliet was not used and the primary descriptor was kept. root_su goes
// into the primary's root, where it may announce Rock Ridge.
struct joliet_case {
    const char* what;
    Bytes sup;
    Bytes root_su;
    int argflags;
    int level;
    enum cd9660_name_mode mode;
};

TEST_F(Cd9660Mount, JolietChoice) {
    // The third escape byte picks the level: '@' is 1, 'C' is 2 and 'E' is 3. Rock Ridge wins over
    // Joliet, but only if it is allowed and its extension version is 1; otherwise the Joliet
    // descriptor is taken after all.
    const std::vector<joliet_case> cases = {
        {"%/@", joliet("%/@"), {}, 0, 1, CDNAMES_DEFAULT},
        {"%/C", joliet("%/C"), {}, 0, 2, CDNAMES_DEFAULT},
        {"%/E", joliet("%/E"), {}, 0, 3, CDNAMES_DEFAULT},
        {"other escapes", joliet("%/F"), {}, 0, 0, CDNAMES_DEFAULT},
        {"unregistered escapes", joliet("%/E", 0x01), {}, 0, 0, CDNAMES_DEFAULT},
        {"Joliet switched off", joliet("%/E"), {}, CDMNT_NO_JOLIET, 0, CDNAMES_DEFAULT},
        {"strict names keep Joliet", joliet("%/E"), {}, CDMNT_VERSIONS, 3, CDNAMES_ISO9660},
        {"ignored under Rock Ridge", joliet("%/E"), rockridge(), 0, 0, CDNAMES_ROCKRIDGE},
        {"Rock Ridge switched off", joliet("%/E"), rockridge(), CDMNT_NO_ROCKRIDGE, 3, CDNAMES_DEFAULT},
        {"extension version 2 is no Rock Ridge", joliet("%/E"), rockridge(2), 0, 3, CDNAMES_DEFAULT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(mount(volume({descriptor(1), c.sup, terminator()}, c.root_su), c.argflags), 0);
        EXPECT_EQ(imp()->im_joliet_level, c.level);
        EXPECT_EQ(imp()->iso_ftype, c.mode);
        struct statvfs sb{};
        ASSERT_EQ(VFS_STATVFS(env_.mp, &sb), 0);
        const bool adopted = c.level != 0;
        // Root extent and block count must come from the same descriptor: 112 and 90 when Joliet
        // is adopted, 110 and 120 when not.
        EXPECT_EQ(imp()->root_extent, (adopted ? kJolietAt : kRootAt) / kSector);
        EXPECT_EQ(sb.f_blocks, adopted ? kJolietBlocks : kPrimaryBlocks);
        ASSERT_EQ(env_.unmount(), 0);
    }
}

TEST_F(Cd9660Mount, JolietWithBadBlockSizeRefused) {
    // The primary alone would be mountable. Once the Joliet descriptor is chosen its own block
    // size is checked, and 256 refuses the whole mount without falling back to the primary.
    EXPECT_EQ(mount(volume({descriptor(1), joliet("%/E", 0, 256), terminator()})), EINVAL);
    // Not adopted, so not refused: the same descriptor is no Joliet under Rock Ridge.
    EXPECT_EQ(mount(volume({descriptor(1), joliet("%/E", 0, 256), terminator()}, rockridge())), 0);
}

// settled holds the flags as the mount keeps them, which can differ from those asked for.
struct flags_case {
    int argflags;
    bool rockridge;
    int settled;
    enum cd9660_name_mode mode;
};

TEST_F(Cd9660Mount, SettledFlags) {
    // A volume without Rock Ridge gains CDMNT_NO_ROCKRIDGE. Rock Ridge names drop both the version
    // and the case option, strict names drop the case option, and the bit 0x40 is dropped while
    // the known flags beside it stay.
    const std::vector<flags_case> cases = {
        {0, false, CDMNT_NO_ROCKRIDGE, CDNAMES_DEFAULT},
        {0, true, 0, CDNAMES_ROCKRIDGE},
        {CDMNT_VERSIONS, false, CDMNT_NO_ROCKRIDGE | CDMNT_VERSIONS, CDNAMES_ISO9660},
        {CDMNT_VERSIONS, true, 0, CDNAMES_ROCKRIDGE},
        {CDMNT_NO_CASETRANS, false, CDMNT_NO_ROCKRIDGE | CDMNT_NO_CASETRANS, CDNAMES_DEFAULT},
        {CDMNT_NO_CASETRANS, true, 0, CDNAMES_ROCKRIDGE},
        {CDMNT_NO_CASETRANS | CDMNT_VERSIONS, false, CDMNT_NO_ROCKRIDGE | CDMNT_VERSIONS, CDNAMES_ISO9660},
        {CDMNT_NO_CASETRANS | CDMNT_NO_ROCKRIDGE, true, CDMNT_NO_ROCKRIDGE | CDMNT_NO_CASETRANS, CDNAMES_DEFAULT},
        {CDMNT_EXTATTR | CDMNT_RR_CASEINS | 0x40, true, CDMNT_EXTATTR | CDMNT_RR_CASEINS, CDNAMES_ROCKRIDGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.argflags << (c.rockridge ? " Rock Ridge" : ""));
        ASSERT_EQ(mount(volume({descriptor(1), terminator()}, c.rockridge ? rockridge() : Bytes{}), c.argflags), 0);
        EXPECT_EQ(imp()->im_flags, c.settled);
        EXPECT_EQ(imp()->iso_ftype, c.mode);
        struct statvfs sb{};
        ASSERT_EQ(VFS_STATVFS(env_.mp, &sb), 0);
        // The settled flags must read the same in three places: the mount's own state, the first
        // spare word of statvfs and the arguments returned by MNT_GETARGS.
        EXPECT_EQ(sb.f_spare[0], static_cast<uint32_t>(c.settled));
        struct cd9660_args got{};
        // A query needs no device path, and the path comes back null.
        ASSERT_EQ(call(MNT_GETARGS, nullptr, 0, &got), 0);
        EXPECT_EQ(got.fspec, nullptr);
        EXPECT_EQ(got.flags, c.settled);
        ASSERT_EQ(env_.unmount(), 0);
    }
}

TEST_F(Cd9660Mount, MountRecord) {
    ASSERT_EQ(mount(volume({descriptor(1), terminator()})), 0);
    struct mount* mp = env_.mp;
    // The file system id is made of the device number and the number of the type name, and the
    // single-word f_fsid repeats the first of them.
    EXPECT_EQ(mp->mnt_stat.f_fsidx[0], static_cast<uint32_t>(env_.devno()));
    EXPECT_EQ(mp->mnt_stat.f_fsidx[1], static_cast<uint32_t>(makefstype("cd9660")));
    EXPECT_EQ(mp->mnt_stat.f_fsid, mp->mnt_stat.f_fsidx[0]);
    EXPECT_EQ(mp->mnt_stat.f_namemax, 255u);
    EXPECT_NE(mp->mnt_flag & MNT_LOCAL, 0);
    EXPECT_NE(mp->mnt_iflag & IMNT_MPSAFE, 0);
    // Device blocks are 1 << 9 = 512 bytes, whatever the volume's own block size, which is 2048
    // here.
    EXPECT_EQ(mp->mnt_dev_bshift, 9);
    EXPECT_STREQ(mp->mnt_stat.f_fstypename, "cd9660");
    EXPECT_STREQ(mp->mnt_stat.f_mntfromname, env_.device_path());
    // The device vnode points back at the mount for as long as the volume is mounted.
    EXPECT_EQ(spec_node_getmountedfs(imp()->im_devvp), mp);
    // Mounting holds one open of the device and must not have written to it.
    EXPECT_EQ(env_.dev().opens, 1);
    EXPECT_EQ(env_.dev().writes, 0);
}

TEST_F(Cd9660Mount, WritableRefusedBeforeTheDeviceOpens) {
    env_.load_bytes(volume({descriptor(1), terminator()}));
    // Without MNT_RDONLY the call fails before it touches the device, as the zero open and read
    // counts show.
    EXPECT_EQ(call(0, env_.device_path(), 0), EROFS);
    EXPECT_EQ(env_.dev().opens, 0);
    EXPECT_EQ(env_.dev().reads, 0);
    // "/" exists but is no block device, so the path is refused with an error of its own.
    EXPECT_EQ(call(MNT_RDONLY, "/", 0), ENOTBLK);
}

TEST_F(Cd9660Mount, Updates) {
    ASSERT_EQ(mount(volume({descriptor(1), terminator()}), CDMNT_VERSIONS), 0);
    // Taken after the mount has done its reading, so the later comparison counts only what the
    // updates read.
    const int reads = env_.dev().reads;
    // The update passes no options although the volume was mounted with CDMNT_VERSIONS. It
    // succeeds, and the check of im_flags below shows that the old options stay.
    EXPECT_EQ(call(MNT_UPDATE | MNT_RDONLY, env_.device_path(), 0), 0);
    EXPECT_EQ(call(MNT_UPDATE | MNT_RDONLY, nullptr, 0), EINVAL);
    EXPECT_EQ(call(MNT_UPDATE, env_.device_path(), 0), EROFS);
    // A second RAM disk with an equally valid volume: an update naming another device is refused
    // because the device differs, not because of what it holds.
    ffs_test::env other(1);
    other.load_bytes(volume({descriptor(1), terminator()}));
    EXPECT_EQ(call(MNT_UPDATE | MNT_RDONLY, other.device_path(), 0), EINVAL);
    // An update changes nothing: the volume is not read again.
    EXPECT_EQ(env_.dev().reads, reads);
    EXPECT_EQ(imp()->im_flags, CDMNT_NO_ROCKRIDGE | CDMNT_VERSIONS);
    EXPECT_EQ(env_.dev().opens, 1);
    EXPECT_EQ(other.dev().opens, 0);
}

TEST_F(Cd9660Mount, ShortDataAndQueryWithoutState) {
    // The mount is allocated by hand and VFS_MOUNT called directly, so the file system sees
    // argument lengths and a missing state that the other tests never give it.
    struct mount* mp = vfs_mountalloc(&cd9660_vfsops, nullptr);
    ASSERT_NE(mp, nullptr);
    struct cd9660_args args{};
    // One byte short of the argument structure, to test the exact limit.
    size_t len = CD9660_ARGS_SIZE - 1;
    mp->mnt_flag |= MNT_RDONLY;
    EXPECT_EQ(VFS_MOUNT(mp, "/mnt", &args, &len), EINVAL);
    EXPECT_EQ(VFS_MOUNT(mp, "/mnt", nullptr, &len), EINVAL);
    len = CD9660_ARGS_SIZE;
    mp->mnt_flag |= MNT_GETARGS;
    // MNT_GETARGS on a mount that was never completed has no settled flags to report and gives
    // EIO.
    EXPECT_EQ(VFS_MOUNT(mp, "/mnt", &args, &len), EIO);
    // The mount was allocated busy, so it is released before it is destroyed.
    vfs_unbusy(mp, false, nullptr);
    vfs_destroy(mp);
}

// A busy file system stays mounted unless forced; forced, the device is
// still closed.
TEST_F(Cd9660Mount, BusyUnlessForced) {
    ASSERT_EQ(mount(volume({descriptor(1), terminator()})), 0);
    // The root vnode comes back locked and referenced. Only the lock is dropped; the reference
    // that remains is what makes the file system busy.
    struct vnode* root = env_.root();
    ASSERT_NE(root, nullptr);
    (void)VOP_UNLOCK(root);
    EXPECT_EQ(env_.unmount(), EBUSY);
    EXPECT_EQ(env_.dev().opens, 1);
    EXPECT_EQ(env_.unmount(MNT_FORCE), 0);
    EXPECT_EQ(env_.dev().opens, 0);
    // The reference outlives the forced unmount and still has to be given up by its holder.
    vrele(root);
}

TEST_F(Cd9660Mount, Utf8JolietTunable) {
    int vfs[] = {3};
    // Looks the numbers 14 and 1 up by name before they are used, so a renumbered tree fails here
    // and not with a puzzling error later.
    ASSERT_EQ(sysctl_test::child_number(vfs, 1, "cd9660"), 14);
    int node[] = {3, 14};
    ASSERT_EQ(sysctl_test::child_number(node, 2, "utf8_joliet"), 1);
    int leaf[] = {3, 14, 1};
    int value = -1;
    size_t len = sizeof value;
    ASSERT_EQ(old_sysctl(leaf, 3, &value, &len, nullptr, 0, curlwp), 0);
    EXPECT_EQ(value, 1);
    int off = 0;
    len = sizeof value;
    // One call both returns the old value and stores the new one. The next line checks that the
    // write reaches the variable itself.
    ASSERT_EQ(old_sysctl(leaf, 3, &value, &len, &off, sizeof off, curlwp), 0);
    EXPECT_EQ(cd9660_utf8_joliet, 0);
    // The variable is global, so the default is put back for the tests that follow.
    cd9660_utf8_joliet = 1;
}

// The root mount takes zeroed arguments: Rock Ridge and Joliet are both
// allowed, and a refused volume leaves no mount behind.
TEST_F(Cd9660Mount, RootMount) {
    device_t saved = root_device;
    // With no root device the mount is refused before anything else is needed, so rootvp is not
    // set up yet.
    root_device = nullptr;
    EXPECT_EQ(cd9660_mountroot(), ENODEV);
    // The device record lives on this stack, so root_device must be put back before the test
    // returns.
    struct device disk{};
    disk.dv_class = DEVCLASS_DISK;
    root_device = &disk;
    struct root_case {
        Bytes disk;
        int error;
        enum cd9660_name_mode mode;
        int level;
    };
    const std::vector<root_case> cases = {
        {volume({descriptor(1), joliet("%/E"), terminator()}, rockridge()), 0, CDNAMES_ROCKRIDGE, 0},
        {volume({descriptor(1), joliet("%/C"), terminator()}), 0, CDNAMES_DEFAULT, 2},
        {volume({spoiled(), terminator()}), EINVAL, CDNAMES_DEFAULT, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        env_.load_bytes(c.disk);
        // The root mount works on rootvp and expects it to be open already, so each case makes the
        // vnode and opens it first.
        ASSERT_EQ(bdevvp(env_.devno(), &rootvp), 0);
        (void)vn_lock(rootvp, LK_EXCLUSIVE | LK_RETRY);
        ASSERT_EQ(VOP_OPEN(rootvp, FREAD, NOCRED), 0);
        (void)VOP_UNLOCK(rootvp);
        ASSERT_EQ(cd9660_mountroot(), c.error);
        struct mount* mp = nullptr;
        // The root mount is not on /mnt, so it is recognised by its operations table.
        for (struct mount* m = mountlist.tqh_first; m != nullptr; m = m->mnt_list.tqe_next)
            if (m->mnt_op == &cd9660_vfsops)
                mp = m;
        if (mp != nullptr)
            vfs_delref(mp->mnt_op);  // the root mount's caller drops it
        if (c.error != 0) {
            // After a refusal rootvp is still open and belongs to the caller, who closes and
            // releases it here. After a success the unmount does that instead.
            EXPECT_EQ(mp, nullptr);
            (void)vn_lock(rootvp, LK_EXCLUSIVE | LK_RETRY);
            (void)VOP_CLOSE(rootvp, FREAD, NOCRED);
            vput(rootvp);
            rootvp = nullptr;
            continue;
        }
        ASSERT_NE(mp, nullptr);
        EXPECT_NE(mp->mnt_flag & MNT_RDONLY, 0);
        EXPECT_EQ(VFSTOISOFS(mp)->iso_ftype, c.mode);
        EXPECT_EQ(VFSTOISOFS(mp)->im_joliet_level, c.level);
        EXPECT_EQ(mp->mnt_stat.f_blocks, c.level != 0 ? kJolietBlocks : kPrimaryBlocks);
        EXPECT_EQ(mp->mnt_stat.f_bsize, 2048u);
        // The extra reference is taken for dounmount and is not dropped again here. The cast gives
        // the counter the type the atomic call asks for.
        atomic_inc_uint(reinterpret_cast<volatile unsigned*>(&mp->mnt_refcnt));
        ASSERT_EQ(dounmount(mp, 0, curlwp), 0);
        rootvp = nullptr;
        EXPECT_EQ(env_.dev().opens, 0);
    }
    root_device = saved;
}

// A disk whose driver names a session: through its label's partition
// entry, or as a CD drive's last session when it has no label.
struct session_disk {
    Bytes data;
    int label_session = -1;  // -1: no label
    int drive_session = -1;  // -1: the drive cannot tell
    // Raised by sd_open and lowered by sd_close, so 0 means the driver was closed as often as it
    // was opened.
    int opens = 0;
};
// The driver entry points get only a device number, so the disk they serve has to be global.
// SessionStart refills it for each case.
session_disk sdisk;

int sd_open(dev_t, int, int, struct lwp*) {
    sdisk.opens++;
    return 0;
}
int sd_close(dev_t, int, int, struct lwp*) {
    sdisk.opens--;
    return 0;
}
void sd_strategy(struct buf* bp) {
    // b_blkno counts DEV_BSIZE units and not sectors: sector 166, where the second session's
    // primary descriptor lies, arrives as block 664 with 512-byte units.
    const size_t off = static_cast<size_t>(bp->b_blkno) * DEV_BSIZE;
    // A request reaching past the image fails as a whole, with its full length left as the
    // residual.
    if (off + static_cast<size_t>(bp->b_bcount) > sdisk.data.size()) {
        bp->b_error = EIO;
        bp->b_resid = bp->b_bcount;
    } else {
        memcpy(bp->b_data, &sdisk.data[off], static_cast<size_t>(bp->b_bcount));
        bp->b_resid = 0;
    }
    // Both outcomes have to end here, since whoever waits for the buffer is woken by biodone.
    biodone(bp);
}
int sd_ioctl(dev_t dev, unsigned long cmd, void* data, int, struct lwp*) {
    // The label is offered only when the case has one. The start of the session travels in
    // p_frag_size of the partition that the device number selects.
    if (cmd == DIOCGDINFO && sdisk.label_session >= 0) {
        auto* lp = static_cast<struct disklabel*>(data);
        memset(lp, 0, sizeof *lp);
        lp->d_partition_count = MAXPARTITIONS;
        lp->d_partitions[DISKPART(dev)].p_frag_size = static_cast<uint32_t>(sdisk.label_session);
        return 0;
    }
    if (cmd == CDCTL_READ_MS_ADDR && sdisk.drive_session >= 0) {
        *static_cast<int*>(data) = sdisk.drive_session;
        return 0;
    }
    // Every other request, and a question the case leaves unanswered, gets ENOTTY, which the mount
    // must take as "not known" and not as a failure.
    return ENOTTY;
}
const struct bdevsw sd_bdevsw = {sd_open, sd_close, sd_strategy, sd_ioctl, nullptr, nullptr, nullptr, DEVSW_DISK};
const struct cdevsw sd_cdevsw = {sd_open, sd_close, nullptr, nullptr, sd_ioctl, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, DEVSW_DISK};

// Two sessions: the first at sector 0 (its root at 110), the second at
// sector 150 (its root at 260, its descriptor counting 140 blocks).
constexpr uint32_t kSecondSession = 150;
// The second session's descriptors lie at 150 + 16 and 150 + 17, but its root extent, 260, counts
// from the start of the disk. Mounting without a session offset therefore finds the first volume,
// whose root is at 110.
Bytes two_sessions() {
    Bytes disk = volume({descriptor(1), terminator()});
    disk.resize(300 * kSector);
    const Bytes second = descriptor(1, 2048, 260 * kSector, 140);
    memcpy(&disk[(kSecondSession + 16) * kSector], second.data(), kSector);
    const Bytes end = terminator();
    memcpy(&disk[(kSecondSession + 17) * kSector], end.data(), kSector);
    directory(&disk, 260 * kSector, {});
    return disk;
}

TEST_F(Cd9660Mount, SessionStart) {
    // A driver can be attached once per process, so the major number is kept across runs of the
    // test.
    static int major = -1;
    if (major < 0) {
        int cmajor = -1;
        ASSERT_EQ(devsw_attach("sessdisk", &sd_bdevsw, &major, &sd_cdevsw, &cmajor), 0);
    }
    struct device disk{};
    disk.dv_class = DEVCLASS_DISK;
    device_t saved = root_device;
    root_device = &disk;
    struct session_case {
        const char* what;
        int label, drive;
        uint32_t root_extent, blocks;
    };
    // A label wins over the drive, even when it names sector 0. The 7 in the first case would lead
    // nowhere useful if the drive were asked. The block count includes the session's start: 140 +
    // 150 = 290.
    const std::vector<session_case> cases = {
        {"label names the second", static_cast<int>(kSecondSession), 7, 260, 140 + kSecondSession},
        {"label names the first", 0, static_cast<int>(kSecondSession), 110, kPrimaryBlocks},
        {"drive names the second", -1, static_cast<int>(kSecondSession), 260, 140 + kSecondSession},
        {"nobody names one", -1, -1, 110, kPrimaryBlocks},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sdisk.data = two_sessions();
        sdisk.label_session = c.label;
        sdisk.drive_session = c.drive;
        // The major number sits above the low eight bits. The minor number 3 is what DISKPART
        // turns into the partition whose label entry sd_ioctl fills.
        ASSERT_EQ(bdevvp(static_cast<dev_t>(major) << 8 | 3, &rootvp), 0);
        (void)vn_lock(rootvp, LK_EXCLUSIVE | LK_RETRY);
        ASSERT_EQ(VOP_OPEN(rootvp, FREAD, NOCRED), 0);
        (void)VOP_UNLOCK(rootvp);
        ASSERT_EQ(cd9660_mountroot(), 0);
        struct mount* mp = nullptr;
        for (struct mount* m = mountlist.tqh_first; m != nullptr; m = m->mnt_list.tqe_next)
            if (m->mnt_op == &cd9660_vfsops)
                mp = m;
        ASSERT_NE(mp, nullptr);
        vfs_delref(mp->mnt_op);
        // The root extent tells which session's descriptor was read: 110 for the first, 260 for
        // the second.
        EXPECT_EQ(VFSTOISOFS(mp)->root_extent, c.root_extent);
        EXPECT_EQ(mp->mnt_stat.f_blocks, c.blocks);
        atomic_inc_uint(reinterpret_cast<volatile unsigned*>(&mp->mnt_refcnt));
        ASSERT_EQ(dounmount(mp, 0, curlwp), 0);
        rootvp = nullptr;
        EXPECT_EQ(sdisk.opens, 0);
    }
    root_device = saved;
}

// A volume written by a peer tool (xorriso) with both Rock Ridge and
// Joliet: each choice of names finds the same files under its own names.
std::string run(const std::string& command) {
    // Returns an empty string on success and drops the output. On failure it returns the output
    // and the status, so comparing the result with "" prints the reason in the test log.
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return "cannot run " + command;
    char buf[256];
    size_t n;
    // The pipe is read to its end before pclose, so a command with much output cannot block on a
    // full pipe.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int status = pclose(p);
    return status == 0 ? std::string() : out + " (status " + std::to_string(status) + ")";
}

// Which names and which level the given flags must lead to, and the paths under which the two
// files are then found.
struct peer_case {
    int argflags;
    enum cd9660_name_mode mode;
    int level;
    const char* file;
    const char* deep;
};

TEST_F(Cd9660Mount, PeerVolumeUnderEachNameChoice) {
    // An array and not a string literal, because mkdtemp writes the chosen name into it.
    char dir[] = "/tmp/cd9660-peer-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    ASSERT_EQ(run("mkdir -p " + d + "/src/Sub && printf hello > " + d + "/src/LongName.txt && printf deep > " + d +
                  "/src/Sub/deep.c && xorriso -as mkisofs -R -J -o " + d + "/v.iso " + d + "/src"),
              "");
    Bytes disk;
    // The image is held in memory from here on, so the directory can go before the mounts begin.
    ASSERT_TRUE(ffs_test::read_file(d + "/v.iso", &disk));
    (void)run("rm -rf " + d);
    // Rock Ridge and Joliet both keep the mixed case. With both switched off, the plain names in
    // upper case on the disc are found in lower case.
    const std::vector<peer_case> cases = {
        {0, CDNAMES_ROCKRIDGE, 0, "LongName.txt", "Sub/deep.c"},
        {CDMNT_NO_ROCKRIDGE, CDNAMES_DEFAULT, 3, "LongName.txt", "Sub/deep.c"},
        {CDMNT_NO_ROCKRIDGE | CDMNT_NO_JOLIET, CDNAMES_DEFAULT, 0, "longname.txt", "sub/deep.c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.argflags);
        ASSERT_EQ(mount(disk, c.argflags), 0);
        EXPECT_EQ(imp()->iso_ftype, c.mode);
        EXPECT_EQ(imp()->im_joliet_level, c.level);
        std::string got;
        EXPECT_EQ(env_.read(c.file, &got), 0);
        EXPECT_EQ(got, "hello");
        got.clear();
        EXPECT_EQ(env_.read(c.deep, &got), 0);
        EXPECT_EQ(got, "deep");
        ASSERT_EQ(env_.unmount(), 0);
    }
}

// Set-id modes and device nodes a peer recorded in Rock Ridge reach the
// system only where the mount allows them.
TEST_F(Cd9660Mount, SetIdAndDevicesObeyTheMount) {
    char dir[] = "/tmp/cd9660-dev-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    // The modes and nodes are made as real files for xorriso to record; making device nodes
    // normally needs root.
    ASSERT_EQ(run("mkdir " + d + "/src && cd " + d + "/src && printf s > suid && chmod 4755 suid && printf g > sgid &&"
                  " chmod 2755 sgid && mknod disk b 3 1 && mknod tty c 4 2 && xorriso -as mkisofs -R -o " + d +
                  "/v.iso ."),
              "");
    Bytes disk;
    ASSERT_TRUE(ffs_test::read_file(d + "/v.iso", &disk));
    (void)run("rm -rf " + d);
    // The same image is mounted twice, first with everything allowed, then with set-id modes and
    // devices barred.
    for (const int mntflags : {0, MNT_NOSUID | MNT_NODEV}) {
        SCOPED_TRACE(mntflags);
        const bool allowed = mntflags == 0;
        ASSERT_EQ(mount(disk, 0, MNT_RDONLY | mntflags), 0);
        ASSERT_EQ(imp()->iso_ftype, CDNAMES_ROCKRIDGE);
        // mode is compared for the two regular files only, so the device entries leave it 0.
        struct {
            const char* name;
            enum vtype type;
            uint32_t mode;
        } const files[] = {{"suid", VREG, S_ISUID | 0755}, {"sgid", VREG, S_ISGID | 0755},
                           {"disk", VBLK, 0}, {"tty", VCHR, 0}};
        for (const auto& f : files) {
            SCOPED_TRACE(f.name);
            struct vnode* vp = nullptr;
            ASSERT_EQ(env_.lookup(f.name, &vp), 0);
            struct vattr va;
            (void)vn_lock(vp, LK_SHARED | LK_RETRY);
            ASSERT_EQ(VOP_GETATTR(vp, &va, curlwp->l_cred), 0);
            EXPECT_EQ(va.va_type, f.type);
            if (f.type == VREG) {
                // MNT_NOSUID takes away just the set-id bits: 04755 is reported as 0755.
                EXPECT_EQ(va.va_mode & 07777, allowed ? f.mode : (f.mode & 0777));
            } else if (allowed) {
                EXPECT_NE(va.va_rdev, NODEV);
            } else {
                // Under MNT_NODEV the file keeps its device type but loses its device number, and
                // opening it fails.
                EXPECT_EQ(va.va_rdev, NODEV);
                EXPECT_EQ(VOP_OPEN(vp, FREAD, curlwp->l_cred), ENXIO);
            }
            (void)VOP_UNLOCK(vp);
            // The reference from the lookup has to go before the unmount, which would otherwise
            // find the file system busy.
            vrele(vp);
        }
        ASSERT_EQ(env_.unmount(), 0);
    }
}

// pycdlib's Rock Ridge 1.09, 1.10 and 1.12: the extension named
// "RRIP_1991A" (its entry longer than the root record holds, so continued)
// or "IEEE_P1282"; each is found and its names used.
TEST_F(Cd9660Mount, RockRidgeVersionsOfAPeer) {
    char dir[] = "/tmp/cd9660-rr-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    // Each file's contents name the version that wrote it, so reading from the wrong image would
    // be noticed.
    const std::string script =
        "import io, sys, pycdlib\n"
        "for v in ('1.09', '1.10', '1.12'):\n"
        "    iso = pycdlib.PyCdlib()\n"
        "    iso.new(rock_ridge=v)\n"
        "    data = b'rock ridge ' + v.encode()\n"
        "    iso.add_fp(io.BytesIO(data), len(data), '/LONGNAME.TXT;1', rr_name='long-rock-ridge-name.txt')\n"
        "    iso.add_directory('/SUB', rr_name='Sub Dir')\n"
        "    iso.write(sys.argv[1] + '/rr' + v + '.iso')\n"
        "    iso.close()\n";
    // The script goes through a file because its quotes would not survive the shell command line.
    ASSERT_TRUE(ffs_test::write_file(d + "/make.py", Bytes(script.begin(), script.end())));
    ASSERT_EQ(run("/usr/bin/python3 " + d + "/make.py " + d), "");
    for (const std::string v : {"1.09", "1.10", "1.12"}) {
        SCOPED_TRACE(v);
        Bytes disk;
        ASSERT_TRUE(ffs_test::read_file(d + "/rr" + v + ".iso", &disk));
        ASSERT_EQ(mount(disk), 0);
        EXPECT_EQ(imp()->iso_ftype, CDNAMES_ROCKRIDGE);
        std::string got;
        // The plain ISO name of this file is LONGNAME.TXT;1, so finding it under the long name
        // proves that Rock Ridge names are in use.
        EXPECT_EQ(env_.read("long-rock-ridge-name.txt", &got), 0);
        EXPECT_EQ(got, "rock ridge " + v);
        struct vnode* vp = nullptr;
        ASSERT_EQ(env_.lookup("Sub Dir", &vp), 0);
        EXPECT_EQ(vp->v_type, VDIR);
        vrele(vp);
        ASSERT_EQ(env_.unmount(), 0);
    }
    (void)run("rm -rf " + d);
}

}  // namespace
