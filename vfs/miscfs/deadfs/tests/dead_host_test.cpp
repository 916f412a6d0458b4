// Dead vnodes on the host: what each operation answers, that the name
// operations release and unlock exactly what their contracts hand over,
// and dead_vfsops.

#include <gtest/gtest.h>

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/spl.h"
#include "sys/poll.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "uvm/uvm_pager.h"
#include "vfs/miscfs/deadfs/deadfs.h"
#include "vfs/miscfs/specfs/specdev.h"
#include "vfs/tests/namecache_test_support.h"
#include "vfs/vfs_internal.h"

namespace {

// Drives the dead vnode operations through the VOP_ calls and checks their answers, the lock state
// and the reference counts they leave. The fixture brings up the vnode layer, and dead() makes one
// vnode per call. Tests of operations that consume something first take extra references and
// locks, as a real caller would, so that what was consumed shows as a difference. The vnode tests
// end by dropping the references they still own; the dead_vfsops test needs no vnodes and does
// without the fixture.
class DeadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The vnode table and operation vectors outlive a single test, so a non-null vrele_lwp
        // means an earlier test has already built them.
        if (vrele_lwp == nullptr) {
            vntblinit();
            vfs_opv_init(vfs_special_vnodeopv_descs);
        }
        vfs_test::namecache_up();
    }

    // A referenced, unlocked vnode with the dead operations, cleaned as a
    // revoke leaves it.
    struct vnode* dead(enum vtype type = VREG) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(getnewvnode(VT_NON, nullptr, dead_vnodeop_p, nullptr, &vp), 0);
        vp->v_type = type;
        // Device vnodes keep their device record until destroyed.
        if (type == VBLK || type == VCHR) spec_node_init(vp, 0x6300);
        vp->v_vflag |= VV_LOCKSWORK;
        // v_iflag is guarded by the interlock, so even a vnode no other thread knows of is changed
        // under it.
        mutex_enter(vp->v_interlock);
        vp->v_iflag |= VI_CLEAN;
        mutex_exit(vp->v_interlock);
        return vp;
    }
    static bool locked(struct vnode* vp) { return VOP_ISLOCKED(vp) != 0; }
};

TEST_F(DeadTest, ReadsGiveEndOfFileOnTerminalsAndEioElsewhere) {
    struct {
        enum vtype type;
        bool tty;
        int expect;
    } const cases[] = {{VCHR, true, 0}, {VCHR, false, EIO}, {VREG, false, EIO}, {VBLK, false, EIO}};
    for (const auto& c : cases) {
        struct vnode* vp = dead(c.type);
        if (c.tty) vp->v_vflag |= VV_ISTTY;
        char b[8];
        struct iovec iov = {b, sizeof b};
        struct uio uio{};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_resid = sizeof b;
        uio.uio_rw = UIO_READ;
        uio_setup_sysspace(&uio);
        EXPECT_EQ(VOP_READ(vp, &uio, 0, nullptr), c.expect);
        // End-of-file and EIO alike must leave all 8 bytes of the request outstanding; 0 with a
        // smaller residual would read as data.
        EXPECT_EQ(uio.uio_resid, sizeof b);
        EXPECT_EQ(VOP_WRITE(vp, &uio, 0, nullptr), EIO);
        vrele(vp);
    }
}

TEST_F(DeadTest, OperationResults) {
    struct vnode* vp = dead();
    // Starts non-null, so the null check below proves that dead_lookup cleared the result.
    struct vnode* out = vp;
    EXPECT_EQ(VOP_LOOKUP(vp, &out, nullptr), ENOENT);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(VOP_OPEN(vp, FREAD, nullptr), ENXIO);
    EXPECT_EQ(VOP_CLOSE(vp, FREAD, nullptr), 0);
    EXPECT_EQ(VOP_IOCTL(vp, 0, nullptr, 0, nullptr), EBADF);
    // Every requested event comes back as ready, so a poller wakes and meets the error or
    // end-of-file on its next call.
    EXPECT_EQ(VOP_POLL(vp, POLLIN | POLLRDNORM), POLLIN | POLLRDNORM);
    EXPECT_EQ(VOP_BMAP(vp, 0, nullptr, nullptr, nullptr), EIO);
    EXPECT_EQ(VOP_FSYNC(vp, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(VOP_ACCESS(vp, VREAD, nullptr), EBADF);  // the default
    EXPECT_EQ(VOP_FALLOCATE(vp, 0, 1), EOPNOTSUPP);

    // Strategy completes the buffer with the error itself.
    struct buf b{};
    struct buf* bp = &b;
    buf_init(bp);
    kmutex_t objlock;
    mutex_init(&objlock, MUTEX_DEFAULT, SPL_NONE);
    bp->b_objlock = &objlock;
    bp->b_bcount = 512;
    bp->b_flags = B_READ;
    // Static so that a lambda without captures, which alone converts to a function pointer, can
    // set it. It is cleared by hand because a static keeps its value if the test runs twice.
    static bool done;
    done = false;
    bp->b_iodone = [](struct buf*) { done = true; };
    EXPECT_EQ(VOP_STRATEGY(vp, bp), EIO);
    // Checked without waiting: the completion callback must have run by the time VOP_STRATEGY
    // returns.
    EXPECT_TRUE(done);
    EXPECT_EQ(bp->b_error, EIO);
    EXPECT_EQ(bp->b_resid, 512);
    buf_destroy(bp);
    mutex_destroy(&objlock);

    // The page operations let go of the object lock unless the caller
    // keeps it (a locked get).
    int count = 0;
    // One enter serves two gets: the PGO_LOCKED call leaves the interlock held, and the second
    // call drops it. The put drops it as well, so it has to be taken again in between.
    mutex_enter(vp->v_interlock);
    EXPECT_EQ(VOP_GETPAGES(vp, 0, nullptr, &count, 0, VM_PROT_READ, 0, PGO_LOCKED), EFAULT);
    EXPECT_TRUE(mutex_owned(vp->v_interlock));
    EXPECT_EQ(VOP_GETPAGES(vp, 0, nullptr, &count, 0, VM_PROT_READ, 0, 0), EFAULT);
    EXPECT_FALSE(mutex_owned(vp->v_interlock));
    mutex_enter(vp->v_interlock);
    EXPECT_EQ(VOP_PUTPAGES(vp, 0, 0, 0), EFAULT);
    EXPECT_FALSE(mutex_owned(vp->v_interlock));
    vrele(vp);
}

// Remove and rmdir put both vnodes, link only the directory.
TEST_F(DeadTest, NameOperationsReleaseWhatTheyAreHanded) {
    for (bool rmdir : {false, true}) {
        struct vnode* dvp = dead(VDIR);
        struct vnode* vp = dead();
        // The second reference is the one the operation consumes. The count goes from 2 to 1, and
        // the remaining reference keeps the vnode valid for the checks that follow.
        vref(dvp);
        vref(vp);
        (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        EXPECT_EQ(rmdir ? VOP_RMDIR(dvp, vp, nullptr) : VOP_REMOVE(dvp, vp, nullptr), EIO);
        EXPECT_FALSE(locked(dvp));
        EXPECT_FALSE(locked(vp));
        EXPECT_EQ(dvp->v_usecount, 1u);
        EXPECT_EQ(vp->v_usecount, 1u);
        vrele(dvp);
        vrele(vp);
    }
    struct vnode* dvp = dead(VDIR);
    struct vnode* vp = dead();
    vref(dvp);
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    // Only dvp got an extra reference and a lock. vp stays at its single reference, so a release
    // of it by dead_link would show.
    EXPECT_EQ(VOP_LINK(dvp, vp, nullptr), EIO);
    EXPECT_FALSE(locked(dvp));
    EXPECT_EQ(dvp->v_usecount, 1u);
    EXPECT_EQ(vp->v_usecount, 1u);
    vrele(dvp);
    vrele(vp);
}

// Rename releases the source pair and puts the target pair; a target that
// is its own directory is unlocked once only.
TEST_F(DeadTest, RenameReleasesBothPairsAndUnlocksATargetThatIsItsDirectoryOnce) {
    for (bool same : {false, true}) {
        SCOPED_TRACE(same);
        struct vnode* fdvp = dead(VDIR);
        struct vnode* fvp = dead();
        struct vnode* tdvp = dead(VDIR);
        // With same set, tdvp and tvp are one vnode: its count is 1 from dead() plus 2 from the
        // vrefs below, and the rename's vput and vrele bring 3 back to 1.
        struct vnode* tvp = same ? tdvp : dead();
        vref(fdvp);
        vref(fvp);
        vref(tdvp);
        vref(tvp);
        (void)vn_lock(tdvp, LK_EXCLUSIVE | LK_RETRY);
        // One vnode is locked once; a second exclusive lock by the same thread would wait for
        // itself.
        if (!same) (void)vn_lock(tvp, LK_EXCLUSIVE | LK_RETRY);
        EXPECT_EQ(VOP_RENAME(fdvp, fvp, nullptr, tdvp, tvp, nullptr), EIO);
        EXPECT_FALSE(locked(tdvp));
        EXPECT_FALSE(locked(tvp));
        EXPECT_EQ(fdvp->v_usecount, 1u);
        EXPECT_EQ(fvp->v_usecount, 1u);
        EXPECT_EQ(tdvp->v_usecount, 1u);
        EXPECT_EQ(tvp->v_usecount, 1u);
        vrele(fdvp);
        vrele(fvp);
        vrele(tdvp);
        // When both names mean one vnode, dead() gave a single reference, already dropped by the
        // line above.
        if (!same) vrele(tvp);
    }
    // No target vnode.
    struct vnode* fdvp = dead(VDIR);
    struct vnode* fvp = dead();
    struct vnode* tdvp = dead(VDIR);
    vref(fdvp);
    vref(fvp);
    vref(tdvp);
    (void)vn_lock(tdvp, LK_EXCLUSIVE | LK_RETRY);
    // A null target makes dead_rename skip its unlock and release, while the target directory is
    // still put.
    EXPECT_EQ(VOP_RENAME(fdvp, fvp, nullptr, tdvp, nullptr, nullptr), EIO);
    EXPECT_FALSE(locked(tdvp));
    EXPECT_EQ(tdvp->v_usecount, 1u);
    vrele(fdvp);
    vrele(fvp);
    vrele(tdvp);
}

TEST_F(DeadTest, InactiveUnlocksAndNeverAsksForRecycling) {
    struct vnode* vp = dead();
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    // Starts true, so false afterwards shows that dead_inactive wrote it.
    bool recycle = true;
    EXPECT_EQ(VOP_INACTIVE(vp, &recycle), 0);
    EXPECT_FALSE(recycle);
    EXPECT_FALSE(locked(vp));
    vrele(vp);
}

TEST(DeadVfsops, TheTypeOfDeadMount) {
    EXPECT_STREQ(dead_vfsops.vfs_name, "dead");
    EXPECT_EQ(dead_vfsops.vfs_min_mount_data, 0u);
    EXPECT_EQ(dead_vfsops.vfs_loadvnode, nullptr);
    EXPECT_EQ(dead_vfsops.vfs_fsync(nullptr, 0), EOPNOTSUPP);
    EXPECT_EQ(dead_vfsops.vfs_opv_descs[0], &dead_vnodeop_opv_desc);
    EXPECT_EQ(dead_vfsops.vfs_opv_descs[1], nullptr);
    // Every other slot is filled, and panics when used.
    EXPECT_NE(dead_vfsops.vfs_mount, nullptr);
    EXPECT_NE(dead_vfsops.vfs_renamelock_exit, nullptr);
    // One call with three arguments and one with a single argument cover different signatures of
    // the dead_slot template.
    HOST_EXPECT_PANIC(dead_vfsops.vfs_sync(nullptr, 0, nullptr), "dead fs operation used");
    HOST_EXPECT_PANIC(dead_vfsops.vfs_renamelock_exit(nullptr), "dead fs operation used");
}

}  // namespace
