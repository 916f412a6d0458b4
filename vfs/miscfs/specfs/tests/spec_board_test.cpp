// Special-device vnodes on the board, through device nodes on the tmpfs
// root and the RAM block driver: the single-open rule, the mount-level
// refusal, a full-block write going out at once while a shorter one
// waits as a delayed write until the close, and a revoked device reading
// the dead results.

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/ktest.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/sched.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "fs/tmpfs/tests/tmpfs_test_nodes.h"
#include "vfs/miscfs/specfs/specdev.h"
#include "sys/sysctl.h"
#include "vfs/tests/ramblk.h"
#include "vfs/tests/ramdev.h"
#include "vfs/vfs_internal.h"

namespace {

using ramblk::units;

// The tests run before start-up's own steps: the buffer cache is made
// once through the RAM block device of the buffer-cache tests (which
// keeps the once), and the raw-I/O listener here.
void devices_up() {
    static bool up;
    if (!up) {
        up = true;
        sysctl_basenode_init();  // bufinit's nodes go under vm and kern
        struct vnode* vp = ramdev::open();
        ramdev::close(vp);
        // Start-up's own listener, so that device opens do not depend on
        // which security models the earlier tests left registered.
        if (rawio_listener == nullptr) spec_init();
    }
    ramblk::attach();
}

// A device node named name on the root, referenced and unlocked.
struct vnode* node(const char* name, enum vtype type, dev_t dev) {
    struct componentname cn{};
    cn.op = NL_OP_CREATE;
    cn.flags = NL_LAST;
    cn.cred = kauth_cred_get();
    cn.name = name;
    cn.namelen = strlen(name);
    struct vattr va;
    vattr_null(&va);
    va.va_type = type;
    va.va_mode = 0600;
    va.va_rdev = dev;
    struct vnode* vp = nullptr;
    (void)vn_lock(rootvnode, LK_EXCLUSIVE | LK_RETRY);
    const int error = VOP_MKNOD(rootvnode, &vp, &cn, &va);
    (void)VOP_UNLOCK(rootvnode);
    return error == 0 ? vp : nullptr;
}

int vopen(struct vnode* vp, int mode) {
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    const int error = VOP_OPEN(vp, mode, kauth_cred_get());
    (void)VOP_UNLOCK(vp);
    return error;
}

int vclose(struct vnode* vp, int mode) {
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    const int error = VOP_CLOSE(vp, mode, kauth_cred_get());
    (void)VOP_UNLOCK(vp);
    return error;
}

int rw(struct vnode* vp, enum uio_rw dir, off_t off, void* buf, size_t len) {
    return tmpfs_test::io(vp, dir, off, buf, len, 0, kauth_cred_get());
}

template <class F>
bool wait_for(F done) {
    for (int i = 0; i < 10000 && !done(); i++) yield();
    return done();
}

}  // namespace

KTEST_AT(specdev, a_block_device_opens_through_one_vnode_at_a_time, KTEST_POINT_ROOT) {
    devices_up();
    struct vnode* vp = node("rb0c", VBLK, ramblk::bdev(0, 2));
    KT_ASSERT_NE(vp, nullptr);
    struct vnode* other = nullptr;
    KT_ASSERT_EQ(bdevvp(ramblk::bdev(0, 2), &other), 0);
    KT_ASSERT_EQ(vopen(vp, FREAD | FWRITE), 0);
    KT_EXPECT_EQ(vp->v_size, static_cast<int64_t>(ramblk::kUnitBytes));
    KT_EXPECT_EQ(vopen(other, FREAD), EBUSY);
    KT_EXPECT_EQ(units[0].open_calls, 1);
    KT_EXPECT_EQ(vclose(vp, FREAD | FWRITE), 0);
    KT_EXPECT_EQ(vopen(other, FREAD), 0);
    KT_EXPECT_EQ(vclose(other, FREAD), 0);
    KT_EXPECT_EQ(units[0].close_calls, 2);
    vrele(other);
    vrele(vp);
}

KTEST_AT(specdev, a_nodev_mount_refuses_device_opens, KTEST_POINT_ROOT) {
    devices_up();
    struct vnode* vp = node("rb1c", VCHR, ramblk::cdev(1, 2));
    KT_ASSERT_NE(vp, nullptr);
    struct mount* mp = rootvnode->v_mount;
    mp->mnt_flag |= MNT_NODEV;
    const int error = vopen(vp, FREAD);
    mp->mnt_flag &= ~MNT_NODEV;
    KT_EXPECT_EQ(error, ENXIO);
    KT_EXPECT_EQ(units[1].open_calls, 0);
    KT_EXPECT_EQ(vopen(vp, FREAD), 0);
    KT_EXPECT_EQ(vclose(vp, FREAD), 0);
    vrele(vp);
}

KTEST_AT(specdev, full_blocks_go_out_at_once_shorter_writes_wait, KTEST_POINT_ROOT) {
    devices_up();
    struct vnode* vp = node("rb0a", VBLK, ramblk::bdev(0, 0));
    KT_ASSERT_NE(vp, nullptr);
    KT_ASSERT_EQ(vopen(vp, FREAD | FWRITE), 0);
    uint8_t* const a = units[0].data + ramblk::kLabelSectors * DEV_BSIZE;

    static uint8_t part[100];
    memset(part, 0x3c, sizeof part);
    KT_ASSERT_EQ(rw(vp, UIO_WRITE, 4096 + 5, part, sizeof part), 0);
    KT_EXPECT_EQ(units[0].writes, 0);
    KT_EXPECT_EQ(units[0].reads, 1);
    KT_EXPECT_EQ(a[4096 + 5], 0);

    static uint8_t full[2048];
    memset(full, 0xa5, sizeof full);
    KT_ASSERT_EQ(rw(vp, UIO_WRITE, 0, full, sizeof full), 0);
    KT_EXPECT_EQ(units[0].writes, 1);  // inside the write
    KT_EXPECT_EQ(a[2047], 0xa5);
    KT_EXPECT_TRUE(wait_for([vp] { return vp->v_numoutput == 0; }));

    KT_EXPECT_EQ(vclose(vp, FREAD | FWRITE), 0);  // flushes the delayed block
    KT_EXPECT_EQ(units[0].writes, 2);
    KT_EXPECT_EQ(a[4096 + 5], 0x3c);
    KT_EXPECT_EQ(a[4096 + 104], 0x3c);
    vrele(vp);
}

KTEST_AT(specdev, a_revoked_device_reads_the_dead_results, KTEST_POINT_ROOT) {
    devices_up();
    struct vnode* vp = node("rb1d", VCHR, ramblk::cdev(1, 3));
    KT_ASSERT_NE(vp, nullptr);
    KT_ASSERT_EQ(vopen(vp, FREAD), 0);
    KT_EXPECT_EQ(VOP_REVOKE(vp, 1), 0);
    KT_EXPECT_EQ(vp->v_op, dead_vnodeop_p);
    KT_EXPECT_EQ(units[1].close_calls, 1);
    KT_EXPECT_EQ(units[1].last_close_flags, FNONBLOCK);
    uint8_t c;
    KT_EXPECT_EQ(rw(vp, UIO_READ, 0, &c, 1), EIO);
    KT_EXPECT_EQ(vopen(vp, FREAD), ENXIO);
    vrele(vp);
}
