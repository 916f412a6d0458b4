// Coda mounts on the host through the mount system call, with the fake
// venus holding the device: what the mount data must name, the unit taken
// once, the root fetched at the first root call, statvfs, the unmount that
// only venus's departure allows, the control vnode, vfs.coda.

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "coda/cnode.h"
#include "coda/coda.h"
#include "coda/coda_psdev.h"
#include "coda/coda_vfsops.h"
#include "coda/tests/coda_host_env.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/sysctl_test_support.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/sysctl.h"
#include "sys/vnode.h"

namespace {

using coda_test::kRootFid;

struct CodaMount : ::testing::Test {
    coda_test::Env env;
    static struct mount* unit_mount() {
        mutex_guard g(&coda_lock);
        return coda_mnttbl[0].mi_vfsp;
    }
};

TEST_F(CodaMount, NeedsARunningVenus) {
    coda_test::Mount m;
    EXPECT_EQ(m.error, ENODEV);
    EXPECT_EQ(unit_mount(), nullptr);
}

// The data must name the vcoda device, minor 0; the path is cut at the
// buffer's last byte.
TEST_F(CodaMount, TheDataNamesTheDevice) {
    coda_test::Venus venus;
    ASSERT_EQ(venus.open_error, 0);
    struct {
        const char* what;
        const char* path;
        size_t len;
        int error;
    } const rows[] = {
        {"another character device", "/notcoda", 256, ENXIO},
        {"vcoda minor 1", "/cfs1", 256, ENXIO},
        {"a directory", "/mnt", 256, ENXIO},
        {"a regular file", "/regular", 256, ENXIO},
        {"no such file", "/nothing", 256, ENOENT},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        coda_test::Mount m(r.path, "/coda", r.len);
        EXPECT_EQ(m.error, r.error);
        EXPECT_EQ(unit_mount(), nullptr);
    }
    // "/cfs01" in six bytes is "/cfs0" once the last byte is a NUL.
    coda_test::Mount m("/cfs01", "/coda", 6);
    EXPECT_EQ(m.error, 0);
    EXPECT_NE(unit_mount(), nullptr);
    EXPECT_EQ(venus.leave(), 0);
}

// One mount through the unit at a time.
TEST_F(CodaMount, TheUnitMountsOnce) {
    coda_test::Venus venus;
    coda_test::Mount m;
    ASSERT_EQ(m.error, 0);
    coda_test::Mount again("/cfs0", "/mnt");
    EXPECT_EQ(again.error, EBUSY);
    EXPECT_EQ(unit_mount(), m.mp);
    EXPECT_EQ(venus.leave(), 0);
}

// The second open of the device is EBUSY; so is a user's unmount while
// venus runs.  Venus's close unmounts.
TEST_F(CodaMount, OnlyVenusLeavingUnmounts) {
    coda_test::Venus venus;
    ASSERT_EQ(venus.open_error, 0);
    coda_test::Venus second;
    EXPECT_EQ(second.open_error, EBUSY);
    coda_test::Mount m;
    ASSERT_EQ(m.error, 0);
    EXPECT_EQ(m.unmount(), EBUSY);
    EXPECT_EQ(m.unmount(MNT_FORCE), EBUSY);
    EXPECT_EQ(unit_mount(), m.mp);
    struct vnode* root = m.root();
    ASSERT_NE(root, nullptr);  // still usable
    vrele(root);
    EXPECT_EQ(venus.leave(), 0);
    EXPECT_EQ(unit_mount(), nullptr);
    EXPECT_NE(coda_test::console().find("coda_unmount: active = "), std::string::npos);
    // The device can be opened again, and mounted again.
    coda_test::Venus next;
    EXPECT_EQ(next.open_error, 0);
    coda_test::Mount m2;
    EXPECT_EQ(m2.error, 0);
    EXPECT_EQ(next.leave(), 0);
}

// The first root call asks venus and rehashes the root; later calls do
// not ask again.
TEST_F(CodaMount, RootFidIsFetchedOnce) {
    coda_test::Venus venus;
    coda_test::Mount m;
    ASSERT_EQ(m.error, 0);
    struct vnode* before = m.mi()->mi_rootvp;
    ASSERT_NE(before, nullptr);
    EXPECT_TRUE(coda_fid_is_zero(&VTOC(before)->c_fid));
    EXPECT_NE(before->v_vflag & VV_ROOT, 0);
    const int asked = venus.count(CODA_ROOT);
    struct vnode* vp = m.root();
    ASSERT_EQ(vp, before);
    EXPECT_EQ(venus.count(CODA_ROOT), asked + 1);
    EXPECT_EQ(coda_find(&kRootFid), VTOC(vp));
    vrele(vp);
    vp = m.root();
    EXPECT_EQ(venus.count(CODA_ROOT), asked + 1);
    vrele(vp);
    EXPECT_EQ(venus.leave(), 0);
}

// A root call venus fails with anything but ENODEV or EINTR fails.
TEST_F(CodaMount, RootErrorsOfVenus) {
    coda_test::Venus venus;
    venus.on(CODA_ROOT, [](coda_test::Msg&, coda_test::Msg& rep) { rep.result(EIO); });
    coda_test::Mount m;
    ASSERT_EQ(m.error, 0);
    struct vnode* vp = nullptr;
    EXPECT_EQ(VFS_ROOT(m.mp, &vp), EIO);
    venus.on(CODA_ROOT, [](coda_test::Msg&, coda_test::Msg& rep) { rep.result(EINTR); });
    ASSERT_EQ(VFS_ROOT(m.mp, &vp), 0);  // the placeholder root
    EXPECT_TRUE(coda_fid_is_zero(&VTOC(vp)->c_fid));
    vput(vp);
    EXPECT_EQ(venus.leave(), 0);
}

// statvfs: the counts venus gives, available files = free files, 8192-byte
// blocks, and the real mounted-on path.
TEST_F(CodaMount, StatvfsReportsVenusAndTheRealPath) {
    coda_test::Venus venus;
    coda_test::Mount m("/cfs0", "/mnt");
    ASSERT_EQ(m.error, 0);
    struct statvfs sb;
    memset(&sb, 0xa5, sizeof sb);
    ASSERT_EQ(VFS_STATVFS(m.mp, &sb), 0);
    EXPECT_EQ(sb.f_bsize, 8192u);
    EXPECT_EQ(sb.f_frsize, 8192u);
    EXPECT_EQ(sb.f_iosize, 8192u);
    EXPECT_EQ(sb.f_blocks, 1000u);
    EXPECT_EQ(sb.f_bfree, 500u);
    EXPECT_EQ(sb.f_bavail, 400u);
    EXPECT_EQ(sb.f_files, 100u);
    EXPECT_EQ(sb.f_ffree, 50u);
    EXPECT_EQ(sb.f_favail, 50u);
    EXPECT_EQ(sb.f_bresvd, 0u);
    EXPECT_EQ(sb.f_fresvd, 0u);
    EXPECT_STREQ(sb.f_mntonname, "/mnt");
    EXPECT_STREQ(sb.f_mntfromname, "CODA");
    EXPECT_STREQ(sb.f_fstypename, "coda");
    EXPECT_EQ(sb.f_namemax, 255u);
    EXPECT_EQ(sb.f_fsidx[1], static_cast<uint32_t>(makefstype("coda")));
    EXPECT_EQ(venus.count(CODA_STATFS), 1);  // the mount call asks before the start: not yet
    // Negative counts widen with their sign.
    venus.on(CODA_STATFS, [](coda_test::Msg&, coda_test::Msg& rep) {
        const struct coda_statfs fs = {-1, 0, 0, 0, 0};
        rep.put(12, fs);
    });
    ASSERT_EQ(VFS_STATVFS(m.mp, &sb), 0);
    EXPECT_EQ(sb.f_blocks, ~uint64_t{0});
    venus.on(CODA_STATFS, [](coda_test::Msg&, coda_test::Msg& rep) { rep.result(EACCES); });
    EXPECT_EQ(VFS_STATVFS(m.mp, &sb), EACCES);
    EXPECT_EQ(venus.leave(), 0);
}

// One control vnode for every mount: no mount of its own, kept for good.
TEST_F(CodaMount, OneControlVnode) {
    {
        coda_test::Venus venus;
        coda_test::Mount m;
        ASSERT_EQ(m.error, 0);
        ASSERT_NE(coda_ctlvp, nullptr);
        EXPECT_EQ(coda_ctlvp->v_type, VCHR);
        EXPECT_EQ(coda_ctlvp->v_mount, nullptr);
        EXPECT_TRUE(coda_fid_is_ctl(&VTOC(coda_ctlvp)->c_fid));
        EXPECT_EQ(venus.leave(), 0);
    }
    struct vnode* first = coda_ctlvp;
    const unsigned uses = first->v_usecount;
    coda_test::Venus venus;
    coda_test::Mount m;
    ASSERT_EQ(m.error, 0);
    EXPECT_EQ(coda_ctlvp, first);
    EXPECT_EQ(first->v_usecount, uses + 1);
    EXPECT_EQ(venus.leave(), 0);
}

// A mount the mount call takes down again before starting it (a failure
// after the file system's mount) must go even while venus runs: the
// call stops the system if that unmount fails.  The argument query is
// refused.
TEST_F(CodaMount, AMountNeverStartedCanBeTakenDown) {
    coda_test::Venus venus;
    struct vfsops* ops = vfs_getopsbyname("coda");
    ASSERT_NE(ops, nullptr);
    struct mount* mp = vfs_mountalloc(ops, nullptr);
    vfs_unbusy(mp, false, nullptr);
    char data[256] = "/cfs0";
    size_t len = sizeof data;
    mp->mnt_flag |= MNT_GETARGS;
    EXPECT_EQ(mp->mnt_op->vfs_mount(mp, "/coda", data, &len), EINVAL);
    mp->mnt_flag &= ~MNT_GETARGS;
    EXPECT_EQ(mp->mnt_op->vfs_mount(mp, "/coda", nullptr, &len), EINVAL);
    ASSERT_EQ(mp->mnt_op->vfs_mount(mp, "/coda", data, &len), 0);
    EXPECT_EQ(unit_mount(), mp);
    EXPECT_EQ(mp->mnt_op->vfs_unmount(mp, MNT_FORCE), 0);
    EXPECT_EQ(unit_mount(), nullptr);
    vfs_destroy(mp);
    // The unit is free again.
    coda_test::Mount m;
    EXPECT_EQ(m.error, 0);
    EXPECT_EQ(venus.leave(), 0);
}

TEST_F(CodaMount, VfsCodaNode) {
    const int vfs[] = {CTL_VFS};
    EXPECT_EQ(sysctl_test::child_number(vfs, 1, "coda"), CODA_VFS_SYSCTL);
}

TEST_F(CodaMount, OperationCounters) {
    coda_test::Venus venus;
    coda_test::Mount m;
    ASSERT_EQ(m.error, 0);
    EXPECT_EQ(coda_vfsopstats[CODA_MOUNT_STATS].entries, 1u);
    EXPECT_EQ(coda_vfsopstats[CODA_MOUNT_STATS].sat_intrn, 1u);
    EXPECT_EQ(m.unmount(), EBUSY);
    EXPECT_EQ(coda_vfsopstats[CODA_UMOUNT_STATS].unsat_intrn, 1u);
    EXPECT_EQ(VFS_SYNC(m.mp, MNT_WAIT, curlwp->l_cred), 0);
    struct vnode* vp = nullptr;
    EXPECT_EQ(m.mp->mnt_op->vfs_vget(m.mp, 2, &vp), EOPNOTSUPP);
    for (int i = 0; i < CODA_VFSOPS_SIZE; i++) EXPECT_EQ(coda_vfsopstats[i].opcode, i);
    EXPECT_EQ(venus.leave(), 0);
}

}  // namespace
