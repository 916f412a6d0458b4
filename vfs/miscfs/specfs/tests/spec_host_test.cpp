// Special-device vnodes on the host over the RAM block driver
// (vfs/tests/ramblk.h), attached through the device switches: the
// single-open rule, the mount-level refusal, block I/O through the buffer
// cache, revoking, the device records, the raw-device questions and the
// console's own device vnode.

#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <vector>

#include <machine/cpu.h>

#include "kern/kern_proc_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/sysctl_test_support.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/poll.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"
#include "uvm/uvm_km.h"
#include "vfs/miscfs/specfs/specdev.h"
#include "vfs/tests/ramblk.h"
#include "vfs/tests/spec_env_host.h"
#include "vfs/tests/namecache_test_support.h"
#include "vfs/vfs_internal.h"

namespace {

using ramblk::units;

// A kernel-space transfer of len bytes at off.
struct kio {
    struct iovec iov;
    struct uio uio;
    kio(void* buf, size_t len, off_t off, enum uio_rw rw) {
        iov = {buf, len};
        uio = {};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_offset = off;
        uio.uio_resid = len;
        uio.uio_rw = rw;
        uio_setup_sysspace(&uio);
    }
};

int rw(struct vnode* vp, void* buf, size_t len, off_t off, enum uio_rw dir, size_t* resid = nullptr) {
    kio io(buf, len, off, dir);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    const int error = dir == UIO_READ ? VOP_READ(vp, &io.uio, 0, NOCRED) : VOP_WRITE(vp, &io.uio, 0, NOCRED);
    (void)VOP_UNLOCK(vp);
    if (resid != nullptr) *resid = io.uio.uio_resid;
    return error;
}

int vopen(struct vnode* vp, int mode) {
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    const int error = VOP_OPEN(vp, mode, curlwp->l_cred);
    (void)VOP_UNLOCK(vp);
    return error;
}

int vclose(struct vnode* vp, int mode) {
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    const int error = VOP_CLOSE(vp, mode, curlwp->l_cred);
    (void)VOP_UNLOCK(vp);
    return error;
}

// A file system whose fsync fails: a flush at the device's close reaches
// it through spec_fsync.
int failing_fsync(struct vnode*, int) { return EIO; }
struct vfsops failing_vfsops = [] {
    struct vfsops v{};
    v.vfs_name = "failfsync";
    v.vfs_fsync = failing_fsync;
    return v;
}();

class SpecTest : public ::testing::Test {
protected:
    void SetUp() override {
        vfs_test::spec_env_up();
        memset(&fake_mount, 0, sizeof fake_mount);
        fake_mount.mnt_op = &failing_vfsops;
    }
    void TearDown() override {
        for (struct vnode* vp : made) vrele(vp);
    }

    struct vnode* blk(int unit, int part) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(bdevvp(ramblk::bdev(unit, part), &vp), 0);
        made.push_back(vp);
        return vp;
    }
    struct vnode* chr(int unit, int part) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(cdevvp(ramblk::cdev(unit, part), &vp), 0);
        made.push_back(vp);
        return vp;
    }

    std::vector<struct vnode*> made;
    struct mount fake_mount;
};

TEST_F(SpecTest, ABlockDeviceOpensThroughOneVnodeAtATime) {
    struct vnode* a = blk(0, 2);
    struct vnode* b = blk(0, 2);
    ASSERT_EQ(vopen(a, FREAD), 0);
    EXPECT_EQ(vopen(b, FREAD | FWRITE), EBUSY);
    EXPECT_EQ(units[0].open_calls, 1);  // refused before the driver
    EXPECT_EQ(vopen(a, FREAD), EBUSY);  // one open at all, even through the same vnode
    ASSERT_EQ(vclose(a, FREAD), 0);
    EXPECT_EQ(units[0].close_calls, 1);
    EXPECT_EQ(vopen(b, FREAD), 0);
    EXPECT_EQ(units[0].open_calls, 2);
    // The open gave the vnode the partition's size.
    EXPECT_EQ(b->v_size, static_cast<int64_t>(ramblk::kUnitBytes));
    EXPECT_EQ(vclose(b, FREAD), 0);
    EXPECT_EQ(units[0].opens[2], 0);
}

TEST_F(SpecTest, ACharacterDeviceOpensManyTimesAndClosesInTheDriverOnce) {
    struct vnode* a = chr(1, 2);
    struct vnode* b = chr(1, 2);
    EXPECT_EQ(a->v_specnode->sp_devinfo, b->v_specnode->sp_devinfo);
    EXPECT_EQ(a->v_specnode->sp_devinfo->si_refcnt, 2u);
    ASSERT_EQ(vopen(a, FREAD), 0);
    ASSERT_EQ(vopen(b, FWRITE), 0);
    ASSERT_EQ(vopen(a, FREAD), 0);
    EXPECT_EQ(units[1].open_calls, 3);
    EXPECT_EQ(a->v_specnode->sp_devinfo->si_opencnt, 3u);
    EXPECT_EQ(vclose(a, FREAD), 0);
    EXPECT_EQ(vclose(b, FWRITE), 0);
    EXPECT_EQ(units[1].close_calls, 0);
    EXPECT_EQ(vclose(a, FREAD), 0);
    EXPECT_EQ(units[1].close_calls, 1);
}

// A driver open that fails leaves the counts as they were, so the block
// device can be opened afterwards.
TEST_F(SpecTest, AFailedDriverOpenLeavesNoOpenCounted) {
    struct vnode* vp = blk(0, 2);
    units[0].open_error = EIO;
    EXPECT_EQ(vopen(vp, FREAD), EIO);
    EXPECT_EQ(vp->v_specnode->sp_opencnt, 0u);
    EXPECT_EQ(vp->v_specnode->sp_devinfo->si_opencnt, 0u);
    EXPECT_EQ(vp->v_specnode->sp_devinfo->si_bdevvp, nullptr);
    units[0].open_error = 0;
    EXPECT_EQ(vopen(vp, FREAD), 0);
    EXPECT_EQ(vclose(vp, FREAD), 0);
}

// A node on a file system mounted without devices is refused before any
// authorization: with the device scope denying everything the answer is
// still ENXIO there, and the denial everywhere else.
TEST_F(SpecTest, NoDevMountsRefuseBeforeAuthorization) {
    kauth_listener_t deny = kauth_listen_scope(
        KAUTH_SCOPE_DEVICE, [](kauth_cred_t, kauth_action_t, void*, void*, void*, void*, void*) { return KA_DENY; },
        nullptr);
    struct {
        bool block;
        int nodev;
        int expect;
    } const cases[] = {
        {true, MNT_NODEV, ENXIO}, {false, MNT_NODEV, ENXIO}, {true, 0, EPERM}, {false, 0, EPERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "block " << c.block << " flags " << c.nodev);
        struct vnode* vp = c.block ? blk(0, 2) : chr(0, 2);
        struct mount m{};
        m.mnt_flag = c.nodev;
        vp->v_mount = &m;
        EXPECT_EQ(vopen(vp, FREAD), c.expect);
        vp->v_mount = nullptr;
        EXPECT_EQ(vp->v_specnode->sp_devinfo->si_opencnt, 0u);
    }
    EXPECT_EQ(units[0].open_calls, 0);
    kauth_unlisten_scope(deny);
}

// A flush that fails at the last close of a block device still closes
// it: the driver sees the close, the counts go, a later open through
// another vnode is not refused, and the caller hears of the error.
TEST_F(SpecTest, ABlockCloseWhoseFlushFailsStillCloses) {
    struct vnode* vp = blk(0, 2);
    ASSERT_EQ(vopen(vp, FREAD | FWRITE), 0);
    spec_node_setmountedfs(vp, &fake_mount);
    EXPECT_EQ(vclose(vp, FREAD | FWRITE), EIO);
    spec_node_setmountedfs(vp, nullptr);
    EXPECT_EQ(units[0].close_calls, 1);
    EXPECT_EQ(units[0].opens[2], 0);
    EXPECT_EQ(vp->v_specnode->sp_devinfo->si_opencnt, 0u);
    EXPECT_EQ(vp->v_specnode->sp_devinfo->si_bdevvp, nullptr);
    struct vnode* other = blk(0, 2);
    EXPECT_EQ(vopen(other, FREAD), 0);
    EXPECT_EQ(vclose(other, FREAD), 0);
}

TEST_F(SpecTest, AFullBlockIsWrittenAtOnceAShorterOneIsDelayed) {
    struct vnode* vp = blk(0, 2);
    ASSERT_EQ(vopen(vp, FREAD | FWRITE), 0);
    std::vector<uint8_t> full(2048, 0xa5), part(100, 0x3c);
    ASSERT_EQ(rw(vp, full.data(), full.size(), 2048, UIO_WRITE), 0);
    EXPECT_EQ(units[0].writes, 1);
    EXPECT_EQ(units[0].reads, 0);  // the whole block is replaced: nothing read first
    EXPECT_EQ(units[0].data[2048], 0xa5);
    EXPECT_EQ(units[0].data[4095], 0xa5);

    ASSERT_EQ(rw(vp, part.data(), part.size(), 8192 + 10, UIO_WRITE), 0);
    EXPECT_EQ(units[0].writes, 1);     // delayed
    EXPECT_EQ(units[0].reads, 1);      // the rest of the block came from the device
    EXPECT_NE(vp->v_dirtyblkhd.lh_first, nullptr);
    EXPECT_EQ(units[0].data[8192 + 10], 0);
    // A write that ends on the block's end goes out at once, though it
    // starts inside the block.
    ASSERT_EQ(rw(vp, part.data(), part.size(), 16384 - 100, UIO_WRITE), 0);
    EXPECT_EQ(units[0].writes, 2);
    EXPECT_EQ(units[0].data[16383], 0x3c);

    // Completed from a played interrupt, the write is finished by the
    // "bio" soft interrupt.
    units[0].mode = ramblk::completion::interrupt;
    ASSERT_EQ(rw(vp, full.data(), full.size(), 32768, UIO_WRITE), 0);
    EXPECT_EQ(units[0].writes, 3);
    EXPECT_EQ(units[0].nheld, 1);
    EXPECT_EQ(vp->v_numoutput, 1);
    EXPECT_EQ(ramblk::complete_held(0), 1);
    EXPECT_EQ(vp->v_numoutput, 1);  // queued on the CPU
    EXPECT_EQ(host::softints_pending(), 1);
    host::softints_run();
    EXPECT_EQ(vp->v_numoutput, 0);
    units[0].mode = ramblk::completion::now;

    std::vector<uint8_t> back(100);
    ASSERT_EQ(rw(vp, back.data(), back.size(), 8192 + 10, UIO_READ), 0);
    EXPECT_EQ(back, part);
    ASSERT_EQ(vclose(vp, FREAD | FWRITE), 0);  // the close flushes the delayed block
    EXPECT_EQ(units[0].writes, 4);
    EXPECT_EQ(units[0].data[8192 + 109], 0x3c);
    EXPECT_EQ(units[0].data[8192 + 110], 0);
}

// The block size of buffered I/O comes from the partition's file-system
// geometry when it is a fast file system with both numbers set.
TEST_F(SpecTest, BlockIoSizeFollowsTheFastFileSystemGeometry) {
    struct {
        uint8_t fstype;
        uint32_t frag;
        uint8_t fpb;
        int64_t bcount;
    } const cases[] = {
        {FS_BSDFFS, 1024, 8, 8192},
        {FS_BSDFFS, 512, 16, 8192},
        {FS_BSDFFS, 2048, 8, 16384},
        {FS_BSDFFS, 0, 8, 2048},
        {FS_BSDFFS, 1024, 0, 2048},
        {FS_UNUSED, 1024, 8, 2048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.fstype) << " " << c.frag << " x " << int(c.fpb));
        ramblk::attach();
        ramblk::set_fs(0, 0, c.fstype, c.frag, c.fpb);
        // Partition a starts kLabelSectors into the disk.
        uint8_t* const a = units[0].data + ramblk::kLabelSectors * DEV_BSIZE;
        for (int i = 0; i < 32768; i++) a[i] = static_cast<uint8_t>(i * 7 + 1);
        struct vnode* vp = blk(0, 0);
        ASSERT_EQ(vopen(vp, FREAD), 0);
        uint8_t got[100];
        ASSERT_EQ(rw(vp, got, sizeof got, 10000, UIO_READ), 0);
        EXPECT_EQ(units[0].last_bcount, c.bcount);
        EXPECT_EQ(memcmp(got, a + 10000, sizeof got), 0);
        ASSERT_EQ(vclose(vp, FREAD), 0);
    }
}

// A block cut short at the device's end gives only the bytes the device
// has: nothing of the buffer past the transferred part reaches the
// reader, and a write there keeps nothing.
TEST_F(SpecTest, TransfersStopAtTheDevicesEnd) {
    // 1001 sectors: the last 2048-byte block holds a single sector.
    units[0].label.d_partitions[0].p_size = 1001;
    uint8_t* const a = units[0].data + ramblk::kLabelSectors * DEV_BSIZE;
    memset(a + 1000 * DEV_BSIZE, 0x42, DEV_BSIZE);
    memset(a + 1001 * DEV_BSIZE, 0x99, DEV_BSIZE);  // beyond the partition
    struct vnode* vp = blk(0, 0);
    ASSERT_EQ(vopen(vp, FREAD | FWRITE), 0);
    uint8_t got[1024];
    memset(got, 0, sizeof got);
    size_t resid = 0;
    ASSERT_EQ(rw(vp, got, sizeof got, 1000 * DEV_BSIZE + 100, UIO_READ, &resid), 0);
    EXPECT_EQ(resid, sizeof got - (DEV_BSIZE - 100));
    EXPECT_EQ(got[0], 0x42);
    EXPECT_EQ(got[DEV_BSIZE - 101], 0x42);
    EXPECT_EQ(got[DEV_BSIZE - 100], 0);
    // Past the last valid byte nothing at all is read.
    ASSERT_EQ(rw(vp, got, sizeof got, 1000 * DEV_BSIZE + 600, UIO_READ, &resid), 0);
    EXPECT_EQ(resid, sizeof got);
    ASSERT_EQ(vclose(vp, FREAD | FWRITE), 0);
}

// Revoking a device vnode: with a file system mounted on the block device
// the vnode stays a working device vnode; without, its holders get the
// dead results, and the operations the file systems forward find the
// device gone.
// Revoking a block device whose file system is mounted ends.  Every block
// vnode of the device is in use and shares the mount, so each is left an
// anonymous device vnode on dead_mount rather than killed: the mounted one
// stays the file system's and the device sees no close.  A second revoke
// finds nothing left to do.
TEST_F(SpecTest, RevokingAMountedBlockDeviceReturns) {
    memset(units[0].data, 0x62, 4096);
    struct vnode* mounted = blk(0, 2);
    ASSERT_EQ(vopen(mounted, FREAD | FWRITE), 0);
    spec_node_setmountedfs(mounted, &fake_mount);
    struct vnode* other = blk(0, 2);
    struct vnode* raw = chr(0, 2);
    ASSERT_NE(other, mounted);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ(VOP_REVOKE(other, 1), 0);  // every vnode of the device
        for (struct vnode* vp : {mounted, other}) {
            EXPECT_EQ(vp->v_op, spec_vnodeop_p);
            EXPECT_EQ(vp->v_mount, dead_mount);
        }
        EXPECT_EQ(units[0].close_calls, 0);
        uint8_t c = 0;
        EXPECT_EQ(rw(mounted, &c, 1, 7, UIO_READ), 0);
        EXPECT_EQ(c, 0x62);
    }
    // The raw device is another device: the block revoke leaves it alone.
    EXPECT_NE(raw->v_mount, dead_mount);
    spec_node_setmountedfs(mounted, nullptr);
}

TEST_F(SpecTest, RevokedDevicesWithAndWithoutAMountedFileSystem) {
    memset(units[0].data, 0x61, 4096);
    struct vnode* vp = blk(0, 2);
    ASSERT_EQ(vopen(vp, FREAD), 0);
    spec_node_setmountedfs(vp, &fake_mount);
    vref(vp);
    vgone(vp);
    EXPECT_EQ(vp->v_op, spec_vnodeop_p);
    EXPECT_EQ(units[0].close_calls, 0);
    uint8_t c = 0;
    EXPECT_EQ(rw(vp, &c, 1, 5, UIO_READ), 0);
    EXPECT_EQ(c, 0x61);
    spec_node_setmountedfs(vp, nullptr);

    // The same without a mount: the driver sees its last close and the
    // vnode is dead.
    struct vnode* bp = blk(1, 2);
    ASSERT_EQ(vopen(bp, FREAD), 0);
    vref(bp);
    vgone(bp);
    EXPECT_EQ(bp->v_op, dead_vnodeop_p);
    EXPECT_EQ(units[1].close_calls, 1);
    EXPECT_EQ(rw(bp, &c, 1, 5, UIO_READ), EIO);
    EXPECT_EQ(vopen(bp, FREAD), ENXIO);
    units[1].close_calls = 0;

    struct vnode* cp = chr(1, 2);
    ASSERT_EQ(vopen(cp, FREAD), 0);
    vref(cp);
    vgone(cp);
    EXPECT_EQ(cp->v_op, dead_vnodeop_p);
    EXPECT_EQ(units[1].close_calls, 1);
    EXPECT_EQ(units[1].last_close_flags, FNONBLOCK);
    EXPECT_EQ(rw(cp, &c, 1, 0, UIO_READ), EIO);
    EXPECT_EQ(VOP_POLL(cp, POLLIN | POLLOUT), POLLIN | POLLOUT);  // the dead vector's answer

    struct vop_poll_args pa = {&vop_poll_desc, cp, POLLIN};
    EXPECT_EQ(spec_poll(&pa), POLLERR);
    int data = 0;
    struct vop_ioctl_args ia = {&vop_ioctl_desc, cp, DIOC_PARTINFO, &data, FREAD, nullptr};
    EXPECT_EQ(spec_ioctl(&ia), ENXIO);
}

// Revoking a block device whose vnode holds a delayed write: the
// cleaner's own flush reaches the driver before the device closes, and
// once the vnode is dead a transfer through it is refused unseen.
TEST_F(SpecTest, RevokingABlockDeviceWritesItsDelayedBlocksFirst) {
    ramblk::attach();
    struct vnode* vp = blk(1, 2);
    ASSERT_EQ(vopen(vp, FREAD | FWRITE), 0);
    std::vector<uint8_t> part(100, 0x5e);
    ASSERT_EQ(rw(vp, part.data(), part.size(), 8192 + 10, UIO_WRITE), 0);
    ASSERT_NE(vp->v_dirtyblkhd.lh_first, nullptr);
    ASSERT_EQ(units[1].writes, 0);

    EXPECT_EQ(VOP_REVOKE(vp, 0x0001 /* every alias */), 0);
    EXPECT_EQ(vp->v_op, dead_vnodeop_p);
    EXPECT_EQ(units[1].writes, 1);
    EXPECT_EQ(units[1].close_calls, 1);
    EXPECT_EQ(units[1].data[8192 + 9], 0);
    EXPECT_EQ(units[1].data[8192 + 10], 0x5e);
    EXPECT_EQ(units[1].data[8192 + 109], 0x5e);
    EXPECT_EQ(units[1].data[8192 + 110], 0);
    EXPECT_EQ(vp->v_dirtyblkhd.lh_first, nullptr);

    const int calls = units[1].strategy_calls;
    uint8_t block[DEV_BSIZE];
    memset(block, 0x77, sizeof block);
    struct buf* bp = getiobuf(nullptr, true);
    bp->b_flags = B_WRITE;
    bp->b_data = block;
    bp->b_bcount = sizeof block;
    bp->b_blkno = 0;
    struct vop_strategy_args sa = {&vop_strategy_desc, vp, bp};
    EXPECT_EQ(spec_strategy(&sa), ENXIO);
    EXPECT_EQ(bp->b_error, ENXIO);
    EXPECT_EQ(bp->b_resid, static_cast<int>(sizeof block));
    EXPECT_NE(bp->b_oflags & BO_DONE, 0u);
    EXPECT_EQ(units[1].strategy_calls, calls);
    EXPECT_EQ(units[1].data[0], 0);
    putiobuf(bp);
}

TEST_F(SpecTest, LookupByDeviceFindsTheActiveVnodeAndTheBlockOpener) {
    struct vnode* found = nullptr;
    EXPECT_EQ(spec_node_lookup_by_dev(VBLK, ramblk::bdev(1, 2), &found), ENOENT);
    struct vnode* a = blk(1, 2);
    struct vnode* b = blk(1, 2);
    ASSERT_EQ(vopen(b, FREAD), 0);
    // Whichever vnode the chain gives first, the answer is the opener.
    ASSERT_EQ(spec_node_lookup_by_dev(VBLK, ramblk::bdev(1, 2), &found), 0);
    EXPECT_EQ(found, b);
    vrele(found);
    EXPECT_EQ(spec_node_lookup_by_dev(VCHR, ramblk::bdev(1, 2), &found), ENOENT);  // wrong type
    spec_node_setmountedfs(b, &fake_mount);
    ASSERT_EQ(spec_node_lookup_by_mount(&fake_mount, &found), 0);
    EXPECT_EQ(found, b);
    vrele(found);
    spec_node_setmountedfs(b, nullptr);
    EXPECT_EQ(spec_node_lookup_by_mount(&fake_mount, &found), ENOENT);
    EXPECT_EQ(vclose(b, FREAD), 0);
    (void)a;
}

TEST_F(SpecTest, RawDeviceQuestions) {
    struct {
        uint32_t major, minor;
        bool kmem;
    } const kmem_cases[] = {
        {0, 0, true}, {0, 1, true}, {0, 14, true}, {0, 2, false}, {0, 12, false}, {1, 1, false}, {0, 270, false},
    };
    for (const auto& c : kmem_cases) {
        const dev_t d = (dev_t{c.major} << 8) | (c.minor & 0xff) | (dev_t{c.minor >> 8} << 20);
        EXPECT_EQ(iskmemdev(d), c.kmem) << c.major << "," << c.minor;
    }

    struct vnode* raw = chr(0, 2);
    struct vnode* disk = blk(0, 2);
    EXPECT_EQ(rawdev_mounted(raw, nullptr), 0);
    struct vnode* bvp = nullptr;
    spec_node_setmountedfs(disk, &fake_mount);
    EXPECT_EQ(rawdev_mounted(raw, &bvp), EBUSY);
    // A block vnode of the device, all of which share the mount.
    ASSERT_NE(bvp, nullptr);
    EXPECT_EQ(bvp->v_type, VBLK);
    EXPECT_EQ(bvp->v_specnode->sp_devinfo, disk->v_specnode->sp_devinfo);
    EXPECT_EQ(rawdev_mounted(disk, nullptr), EBUSY);
    spec_node_setmountedfs(disk, nullptr);
    EXPECT_EQ(rawdev_mounted(disk, nullptr), 0);
    // A partition is a disk whether or not a block vnode of it was ever
    // made, and counts as mounted when it shares a sector with a mounted
    // partition of the same disk; the raw partition shares them all.
    struct partition* parts = ramblk::units[1].label.d_partitions;
    parts[0].p_offset = 16, parts[0].p_size = 100;
    parts[1].p_offset = 116, parts[1].p_size = 100;
    parts[4].p_offset = 100, parts[4].p_size = 50;  // the end of 0, the start of 1
    parts[5].p_offset = 216, parts[5].p_size = 84;
    parts[6].p_offset = 50, parts[6].p_size = 0;
    struct {
        int unit, part;  // the mounted partition, or part -1 for none
        int answers[7];  // for the raw partitions 0..6 of unit 1 (3 and 6 empty)
    } const overlap_cases[] = {
        {1, -1, {0, 0, 0, 0, 0, 0, 0}},
        {1, 0, {EBUSY, 0, EBUSY, 0, EBUSY, 0, 0}},
        {1, 1, {0, EBUSY, EBUSY, 0, EBUSY, 0, 0}},
        {1, 4, {EBUSY, EBUSY, EBUSY, 0, EBUSY, 0, 0}},
        {1, RAW_PART, {EBUSY, EBUSY, EBUSY, EBUSY, EBUSY, EBUSY, EBUSY}},
        {0, RAW_PART, {0, 0, 0, 0, 0, 0, 0}},  // another disk
    };
    for (const auto& c : overlap_cases) {
        struct vnode* mounted = c.part >= 0 ? blk(c.unit, c.part) : nullptr;
        if (mounted != nullptr) spec_node_setmountedfs(mounted, &fake_mount);
        for (int p = 0; p < 7; p++) {
            EXPECT_EQ(rawdev_mounted(chr(1, p), nullptr), c.answers[p])
                << "mounted " << c.unit << "," << c.part << "; raw partition " << p;
        }
        if (mounted != nullptr) spec_node_setmountedfs(mounted, nullptr);
    }
    // The block side asks the same question.
    struct vnode* root = blk(1, 0);
    spec_node_setmountedfs(root, &fake_mount);
    EXPECT_EQ(rawdev_mounted(blk(1, 4), nullptr), EBUSY);
    EXPECT_EQ(rawdev_mounted(blk(1, 5), nullptr), 0);
    spec_node_setmountedfs(root, nullptr);
    // Nor is the kernel-memory device, whatever its switch says.
    struct vnode* kmem = nullptr;
    ASSERT_EQ(cdevvp(0x0001, &kmem), 0);
    made.push_back(kmem);
    EXPECT_TRUE(iskmemvp(kmem));
    EXPECT_EQ(rawdev_mounted(kmem, nullptr), EINVAL);
}

// The console's /dev/console units open its device through a vnode of
// their own and give it back at close.
class ConsoleTest : public SpecTest {
protected:
    void SetUp() override {
        SpecTest::SetUp();
        saved = cn_tab;
        cd = {};
        cd.cn_dev = ramblk::cdev(1, 2);
        cd.cn_pri = CN_NORMAL;
        cn_tab = &cd;
    }
    void TearDown() override {
        cn_tab = saved;
        SpecTest::TearDown();
    }
    struct consdev cd;
    struct consdev* saved;
};

TEST_F(ConsoleTest, OpenAndCloseTheConsoleDeviceThroughItsVnode) {
    const dev_t unit0 = 0x0000, unit1 = 0x0001;
    ASSERT_EQ(cnopen(unit0, FREAD, S_IFCHR, curlwp), 0);
    ASSERT_NE(cn_devvp[0], nullptr);
    EXPECT_EQ(units[1].open_calls, 1);
    EXPECT_EQ(cnopen(unit0, FREAD, S_IFCHR, curlwp), 0);  // already open
    EXPECT_EQ(units[1].open_calls, 1);
    ASSERT_EQ(cnopen(unit1, FWRITE, S_IFCHR, curlwp), 0);
    EXPECT_EQ(units[1].open_calls, 2);
    EXPECT_EQ(cnopen(0x0002, FREAD, S_IFCHR, curlwp), ENODEV);

    struct vnode* vp = cn_devvp[0];
    vref(vp);  // to watch it after the close
    EXPECT_EQ(vp->v_usecount, 2u);
    EXPECT_EQ(cnclose(unit0, FREAD, S_IFCHR, curlwp), 0);
    EXPECT_EQ(cn_devvp[0], nullptr);
    EXPECT_EQ(vp->v_usecount, 1u);  // the console's reference is gone
    vrele(vp);
    EXPECT_EQ(cnclose(unit0, FREAD, S_IFCHR, curlwp), 0);  // nothing open
    EXPECT_EQ(cnclose(unit1, FWRITE, S_IFCHR, curlwp), 0);
    EXPECT_EQ(units[1].close_calls, 1);  // the device's last close only
}

// An open that fails keeps no vnode: the next open reaches the driver.
TEST_F(ConsoleTest, AFailedOpenIsTriedAgain) {
    units[1].open_error = EIO;
    EXPECT_EQ(cnopen(0, FREAD, S_IFCHR, curlwp), EIO);
    EXPECT_EQ(cn_devvp[0], nullptr);
    units[1].open_error = 0;
    ASSERT_EQ(cnopen(0, FREAD, S_IFCHR, curlwp), 0);
    EXPECT_EQ(units[1].open_calls, 2);
    EXPECT_EQ(units[1].opens[2], 1);
    EXPECT_EQ(cnclose(0, FREAD, S_IFCHR, curlwp), 0);
    EXPECT_EQ(units[1].opens[2], 0);
}

TEST_F(ConsoleTest, NoConsoleOpensNothing) {
    cn_tab = nullptr;
    EXPECT_EQ(cnopen(0, FREAD, S_IFCHR, curlwp), 0);
    EXPECT_EQ(cn_devvp[0], nullptr);
    EXPECT_EQ(cnclose(0, FREAD, S_IFCHR, curlwp), 0);
    EXPECT_EQ(units[1].open_calls, 0);
}

}  // namespace
