// The generic vnode operations on the host over the test file system
// (vfs/tests/genfs_testfs.h): the permission rules case by case, the vnode
// lock meeting reclaimed and dying vnodes, the unsupported operation that
// still releases its arguments, the event filters and the storage-less
// statvfs.

#include <gtest/gtest.h>

#include <machine/cpu.h>
#include <string.h>

#include "kern/tests/kauth_test_support.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/tests/genfs_testfs.h"
#include "vfs/vfs_internal.h"
#include "vfs/tests/namecache_test_support.h"

namespace {

constexpr uid_t kOwner = 100;
constexpr gid_t kGroup = 50;
// Mode bits (sys/stat.h cannot share a file with the host's headers).
constexpr mode_t kSticky = 01000;
constexpr mode_t kSetgid = 02000;

// A credential with the given effective ids and supplementary groups.
struct cred {
    kauth_cred_t c;
    cred(uid_t euid, gid_t egid, std::initializer_list<gid_t> groups) {
        kauth_test::scopes_up();
        c = kauth_cred_alloc();
        kauth_cred_setuid(c, euid);
        kauth_cred_seteuid(c, euid);
        kauth_cred_setgid(c, egid);
        kauth_cred_setegid(c, egid);
        gid_t g[16];
        size_t n = 0;
        for (gid_t x : groups) g[n++] = x;
        EXPECT_EQ(kauth_cred_setgroups(c, g, n, euid, UIO_SYSSPACE), 0);
    }
    ~cred() { kauth_cred_free(c); }
    cred(const cred&) = delete;
    cred& operator=(const cred&) = delete;
};

template <class F>
bool wait_until(F done, int max_ticks) {
    for (int i = 0; i < max_ticks && !done(); i++) (void)kpause("test", false, 1, nullptr);
    return done();
}

class GenfsTest : public ::testing::Test {
protected:
    void SetUp() override {
        vntblinit_once();
        mp = gtfs::mount();
        ASSERT_EQ(gtfs::get(mp, gtfs::kRoot, &root), 0);
    }
    void TearDown() override {
        if (root != nullptr) vrele(root);
        gtfs::release_all(mp);
    }
    static void vntblinit_once() {
        static bool up;
        if (up) return;
        up = true;
        vntblinit();
        vfs_opv_init(vfs_special_vnodeopv_descs);
        vfs_test::lookup_up();
        host::run_ready();
    }
    struct vnode* file(const char* name, enum vtype type, mode_t mode, uid_t uid, gid_t gid) {
        const uint32_t id = gtfs::add(gtfs::kRoot, name, type, mode, uid, gid);
        struct vnode* vp = nullptr;
        EXPECT_EQ(gtfs::get(mp, id, &vp), 0);
        return vp;
    }

    struct mount* mp = nullptr;
    struct vnode* root = nullptr;
};

// The owner's bits decide for the owner alone; the group's for a member by
// effective or supplementary group; the others' for everyone else.
TEST(GenfsCanAccess, OwnerGroupOrOtherBitsDecide) {
    struct row {
        mode_t mode;
        uid_t euid;
        gid_t egid;
        gid_t group;  // one supplementary group
        mode_t acc;
        int error;
    };
    const row rows[] = {
        {0640, kOwner, 1, 1, VREAD | VWRITE, 0},
        {0640, kOwner, 1, 1, VEXEC, EACCES},
        {0067, kOwner, 1, 1, VREAD, EACCES},   // owner denied though others may
        {0640, 7, kGroup, 1, VREAD, 0},        // effective group
        {0640, 7, kGroup, 1, VWRITE, EACCES},
        {0640, 7, 1, kGroup, VREAD, 0},        // supplementary group
        {0604, 7, kGroup, 1, VREAD, EACCES},   // the group's bits, not the others'
        {0604, 7, 1, 1, VREAD, 0},
        {0604, 7, 1, 1, VREAD | VWRITE, EACCES},
        {0777, 7, 1, 1, 0, 0},
    };
    for (const row& r : rows) {
        cred c(r.euid, r.egid, {r.group});
        EXPECT_EQ(genfs_can_access(VREG, r.mode, kOwner, kGroup, r.acc, c.c), r.error)
            << "mode " << std::oct << r.mode << std::dec << " euid " << r.euid << " egid " << r.egid
            << " group " << r.group << " acc " << r.acc;
    }
}

TEST(GenfsCanChmod, OwnerOnlyStickyOnDirectoriesSetgidForMembers) {
    struct row {
        enum vtype type;
        uid_t euid;
        gid_t egid;
        gid_t group;
        mode_t mode;
        int error;
    };
    const row rows[] = {
        {VREG, kOwner, 1, 1, 0644, 0},
        {VREG, 7, 1, 1, 0644, EPERM},
        {VREG, kOwner, 1, 1, kSticky | 0644, EFTYPE},
        {VREG, 7, 1, 1, kSticky | 0644, EPERM},  // not the owner comes first
        {VDIR, kOwner, 1, 1, kSticky | 0755, 0},
        {VREG, kOwner, 1, kGroup, kSetgid | 0755, 0},
        {VREG, kOwner, kGroup, 1, kSetgid | 0755, EPERM},  // the effective group alone is not enough
        {VREG, kOwner, 1, 1, kSetgid | 0755, EPERM},
    };
    for (const row& r : rows) {
        cred c(r.euid, r.egid, {r.group});
        EXPECT_EQ(genfs_can_chmod(r.type, c.c, kOwner, kGroup, r.mode), r.error)
            << "type " << r.type << " euid " << r.euid << " egid " << r.egid << " group " << r.group << " mode "
            << std::oct << r.mode;
    }
}

TEST(GenfsCanChown, TheOwnerMayOnlyMoveToItsOwnGroups) {
    struct row {
        uid_t euid;
        uid_t new_uid;
        gid_t new_gid;
        int error;
    };
    // The caller: egid 60, supplementary group 70.
    const row rows[] = {
        {kOwner, kOwner, kGroup, 0},  // nothing changes
        {kOwner, kOwner, 60, 0},      // its effective group
        {kOwner, kOwner, 70, 0},      // a group it belongs to
        {kOwner, kOwner, 80, EPERM},  // a foreign group
        {kOwner, 7, kGroup, EPERM},   // any change of owner
        {7, kOwner, kGroup, EPERM},   // not the owner
        {7, 7, 70, EPERM},
    };
    for (const row& r : rows) {
        cred c(r.euid, 60, {70});
        EXPECT_EQ(genfs_can_chown(c.c, kOwner, kGroup, r.new_uid, r.new_gid), r.error)
            << "euid " << r.euid << " to " << r.new_uid << ":" << r.new_gid;
    }
}

TEST(GenfsCanChflags, OwnerUserFlagsOnNonDevicesOnly) {
    struct row {
        uid_t euid;
        enum vtype type;
        bool sys;
        int error;
    };
    const row rows[] = {
        {kOwner, VREG, false, 0},    {kOwner, VDIR, false, 0},   {kOwner, VREG, true, EPERM},
        {kOwner, VCHR, false, EPERM}, {kOwner, VBLK, false, EPERM}, {7, VREG, false, EPERM},
    };
    for (const row& r : rows) {
        cred c(r.euid, 1, {1});
        EXPECT_EQ(genfs_can_chflags(c.c, r.type, kOwner, r.sys), r.error)
            << "euid " << r.euid << " type " << r.type << " sys " << r.sys;
    }
}

TEST(GenfsCanSticky, TheDirectoryOrTheFileOwner) {
    struct row {
        uid_t euid;
        int error;
    };
    const row rows[] = {{10, 0}, {20, 0}, {30, EPERM}};
    for (const row& r : rows) {
        cred c(r.euid, 1, {1});
        EXPECT_EQ(genfs_can_sticky(c.c, 10, 20), r.error) << "euid " << r.euid;
    }
}

TEST_F(GenfsTest, ChtimesByOthersOnlyToNowAndWithWriteAccess) {
    struct vnode* writable = file("w", VREG, 0666, kOwner, kGroup);
    struct vnode* readonly = file("r", VREG, 0644, kOwner, kGroup);
    struct row {
        struct vnode* vp;
        uid_t euid;
        unsigned int vaflags;
        int error;
    };
    const row rows[] = {
        {readonly, kOwner, 0, 0},               // the owner, explicit times
        {writable, 7, VA_UTIMES_NULL, 0},        // now, with write access
        {writable, 7, 0, EPERM},                 // explicit times
        {readonly, 7, VA_UTIMES_NULL, EACCES},   // now, without write access
    };
    for (const row& r : rows) {
        cred c(r.euid, 1, {1});
        EXPECT_EQ(genfs_can_chtimes(r.vp, r.vaflags, kOwner, c.c), r.error)
            << "euid " << r.euid << " vaflags " << r.vaflags;
    }
    vrele(writable);
    vrele(readonly);
}

TEST_F(GenfsTest, ExtattrSystemNamesRefusedInAnyCase) {
    struct vnode* vp = file("x", VREG, 0600, kOwner, kGroup);
    struct row {
        const char* name;
        uid_t euid;
        int error;
    };
    const row rows[] = {
        {"system.acl", kOwner, EPERM}, {"SYSTEM.acl", kOwner, EPERM}, {"SyStEmX", kOwner, EPERM},
        {"user.note", kOwner, 0},      {"user.note", 7, EACCES},      // then the file's own access
        {"syst", kOwner, 0},           {"sys", 7, EACCES},
    };
    for (const row& r : rows) {
        cred c(r.euid, 1, {1});
        EXPECT_EQ(genfs_can_extattr(c.c, VREAD, vp, r.name), r.error) << r.name << " euid " << r.euid;
    }
    vrele(vp);
}

// Reclaimed while the caller was on its way to the lock: the generic lock
// fails with ENOENT and leaves it unlocked; vn_lock with LK_RETRY locks the
// dead vnode instead; the dead lock itself locks only with LK_RETRY.
TEST_F(GenfsTest, AReclaimedVnodeLocksAsEnoentAndWithRetryAsDead) {
    struct vnode* vp = file("gone", VREG, 0644, kOwner, kGroup);
    vref(vp);
    vgone(vp);  // takes one reference
    ASSERT_NE(vp->v_iflag & VI_CLEAN, 0);

    struct vop_lock_args a = {&vop_lock_desc, vp, LK_EXCLUSIVE};
    EXPECT_EQ(genfs_lock(&a), ENOENT);
    EXPECT_FALSE(rw_lock_held(&vp->v_lock));
    a.a_flags = LK_SHARED | LK_NOWAIT;
    EXPECT_EQ(genfs_lock(&a), ENOENT);
    EXPECT_FALSE(rw_lock_held(&vp->v_lock));

    a.a_flags = LK_EXCLUSIVE;
    EXPECT_EQ(genfs_deadlock(&a), ENOENT);
    EXPECT_FALSE(rw_lock_held(&vp->v_lock));
    a.a_flags = LK_EXCLUSIVE | LK_NOWAIT;
    EXPECT_EQ(genfs_deadlock(&a), ENOENT);
    EXPECT_FALSE(rw_lock_held(&vp->v_lock));
    a.a_flags = LK_EXCLUSIVE | LK_NOWAIT | LK_RETRY;
    EXPECT_EQ(genfs_deadlock(&a), 0);
    EXPECT_TRUE(rw_write_held(&vp->v_lock));
    struct vop_unlock_args u = {&vop_unlock_desc, vp};
    EXPECT_EQ(genfs_deadunlock(&u), 0);

    EXPECT_EQ(vn_lock(vp, LK_EXCLUSIVE), ENOENT);
    EXPECT_FALSE(rw_lock_held(&vp->v_lock));
    EXPECT_EQ(vn_lock(vp, LK_EXCLUSIVE | LK_RETRY), 0);
    EXPECT_EQ(VOP_ISLOCKED(vp), LK_EXCLUSIVE);
    vput(vp);
}

TEST_F(GenfsTest, LockStatesAndTheNoWaitLockOfACleaningVnode) {
    struct vnode* vp = file("busy", VREG, 0644, kOwner, kGroup);
    EXPECT_EQ(VOP_ISLOCKED(vp), 0);
    ASSERT_EQ(vn_lock(vp, LK_SHARED), 0);
    EXPECT_EQ(VOP_ISLOCKED(vp), LK_SHARED);
    EXPECT_EQ(vn_lock(vp, LK_EXCLUSIVE | LK_NOWAIT), EBUSY);  // held shared
    (void)VOP_UNLOCK(vp);
    ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE), 0);
    EXPECT_EQ(VOP_ISLOCKED(vp), LK_EXCLUSIVE);
    (void)VOP_UNLOCK(vp);

    // Being cleaned: no-wait answers EBUSY and holds nothing.
    mutex_enter(vp->v_interlock);
    vp->v_iflag |= VI_XLOCK;
    mutex_exit(vp->v_interlock);
    EXPECT_EQ(vn_lock(vp, LK_EXCLUSIVE | LK_NOWAIT), EBUSY);
    EXPECT_FALSE(rw_lock_held(&vp->v_lock));
    mutex_enter(vp->v_interlock);
    vp->v_iflag &= ~VI_XLOCK;
    mutex_exit(vp->v_interlock);
    vrele(vp);
}

struct locker {
    struct vnode* vp;
    int error;
    bool done;
};

// A waiting lock that meets a vnode being cleaned waits for the cleaning
// without v_lock, so the cleaner can take it, and then reports the death.
TEST_F(GenfsTest, AWaitingLockBacksOutOfACleaningVnode) {
    struct vnode* vp = file("dying", VREG, 0644, kOwner, kGroup);
    mutex_enter(vp->v_interlock);
    vp->v_iflag |= VI_XLOCK;
    mutex_exit(vp->v_interlock);

    locker l = {vp, -1, false};
    host::thread_start(
        "locker",
        [](void* arg) {
            auto* lk = static_cast<locker*>(arg);
            struct vop_lock_args a = {&vop_lock_desc, lk->vp, LK_EXCLUSIVE};
            lk->error = genfs_lock(&a);
            lk->done = true;
        },
        &l, PRI_KERNEL);
    (void)kpause("test", false, 2, nullptr);
    ASSERT_FALSE(l.done);
    // The cleaner's side: the lock is free while the locker waits.
    ASSERT_TRUE(rw_tryenter(&vp->v_lock, RW_WRITER));
    mutex_enter(vp->v_interlock);
    vp->v_iflag = (vp->v_iflag & ~VI_XLOCK) | VI_CLEAN;
    cv_broadcast(&vp->v_cv);
    mutex_exit(vp->v_interlock);
    rw_exit(&vp->v_lock);
    ASSERT_TRUE(wait_until([&] { return l.done; }, 100));
    EXPECT_EQ(l.error, ENOENT);
    EXPECT_FALSE(rw_lock_held(&vp->v_lock));

    // Put it back as it was, so that the release reclaims it normally.
    mutex_enter(vp->v_interlock);
    vp->v_iflag &= ~VI_CLEAN;
    mutex_exit(vp->v_interlock);
    vrele(vp);
}

struct retrier {
    struct vnode* vp;
    int error;
    bool held;  // locked exclusively when vn_lock returned
    bool done;
};

// Reclaimed while the locker slept on v_lock: the generic lock answers
// ENOENT, and vn_lock's second try goes to the dead vnode's lock, which
// locks it.
TEST_F(GenfsTest, VnLockRetriesAVnodeReclaimedWhileItWaited) {
    struct vnode* vp = file("racing", VREG, 0644, kOwner, kGroup);
    ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE), 0);
    retrier r = {vp, -1, false, false};
    host::thread_start(
        "retrier",
        [](void* arg) {
            auto* rt = static_cast<retrier*>(arg);
            rt->error = vn_lock(rt->vp, LK_EXCLUSIVE | LK_RETRY);
            rt->held = rw_write_held(&rt->vp->v_lock);
            if (rt->error == 0) (void)VOP_UNLOCK(rt->vp);
            rt->done = true;
        },
        &r, PRI_KERNEL);
    (void)kpause("test", false, 2, nullptr);
    ASSERT_FALSE(r.done);  // asleep on v_lock

    // The cleaner's last steps, done by hand: dead, dead operations, unlocked.
    int (**ops)(void*) = vp->v_op;
    mutex_enter(vp->v_interlock);
    vp->v_iflag |= VI_CLEAN;
    mutex_exit(vp->v_interlock);
    vp->v_op = dead_vnodeop_p;
    struct vop_unlock_args u = {&vop_unlock_desc, vp};
    (void)genfs_unlock(&u);
    ASSERT_TRUE(wait_until([&] { return r.done; }, 100));
    EXPECT_EQ(r.error, 0);
    EXPECT_TRUE(r.held);

    vp->v_op = ops;
    mutex_enter(vp->v_interlock);
    vp->v_iflag &= ~VI_CLEAN;
    mutex_exit(vp->v_interlock);
    vrele(vp);
}

// VOP_REMOVE consumes both vnodes (released and unlocked); a file system
// that does not support it still must, and must abort the component.
TEST_F(GenfsTest, AnUnsupportedOperationReleasesWhatItConsumes) {
    struct vnode* vp = file("victim", VREG, 0644, kOwner, kGroup);
    ASSERT_EQ(vn_lock(root, LK_EXCLUSIVE), 0);
    ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE), 0);
    vref(root);
    const unsigned root_refs = root->v_usecount;
    const unsigned vp_refs = vp->v_usecount;
    struct componentname cn = {};
    cn.op = NL_OP_DELETE;
    cn.name = "victim";
    cn.namelen = 6;
    EXPECT_EQ(VOP_REMOVE(root, vp, &cn), EOPNOTSUPP);
    EXPECT_EQ(gtfs::st.aborts, 1);
    EXPECT_EQ(VOP_ISLOCKED(root), 0);
    EXPECT_EQ(VOP_ISLOCKED(vp), 0);
    EXPECT_EQ(root->v_usecount, root_refs - 1);
    EXPECT_EQ(vp->v_usecount, vp_refs - 1);
}

TEST_F(GenfsTest, ReadAndVnodeFiltersFollowTheFileAndTheHints) {
    struct vnode* vp = file("watched", VREG, 0644, kOwner, kGroup);
    vp->v_size = 100;
    struct file f = {};
    f.f_offset = 40;
    struct knote rd = {}, vn = {}, bad = {};
    rd.kn_obj = vn.kn_obj = bad.kn_obj = &f;
    rd.kn_kevent.filter = EVFILT_READ;
    vn.kn_kevent.filter = EVFILT_VNODE;
    vn.kn_sfflags = 0x2 | NOTE_REVOKE;  // write notes and revocation
    bad.kn_kevent.filter = EVFILT_TIMER;

    EXPECT_EQ(VOP_KQFILTER(vp, &bad), EINVAL);
    ASSERT_EQ(VOP_KQFILTER(vp, &rd), 0);
    ASSERT_EQ(VOP_KQFILTER(vp, &vn), 0);
    EXPECT_EQ(vp->v_klist.slh_first, &vn);  // at the head
    EXPECT_EQ(vn.kn_selnext, &rd);

    EXPECT_EQ(rd.kn_fop->f_event(&rd, 0), 1);
    EXPECT_EQ(rd.kn_kevent.data, 60);
    f.f_offset = 100;
    EXPECT_EQ(rd.kn_fop->f_event(&rd, 0), 0);  // at the end: nothing to read

    EXPECT_EQ(vn.kn_fop->f_event(&vn, 0x4), 0);  // a note nobody asked for
    EXPECT_EQ(vn.kn_fop->f_event(&vn, 0x2), 1);
    EXPECT_EQ(vn.kn_kevent.fflags, 0x2u);

    mutex_enter(vp->v_interlock);
    EXPECT_EQ(rd.kn_fop->f_event(&rd, NOTE_REVOKE), 1);
    EXPECT_EQ(vn.kn_fop->f_event(&vn, NOTE_REVOKE), 1);
    mutex_exit(vp->v_interlock);
    EXPECT_EQ(rd.kn_kevent.flags & (KEV_EOF | KEV_ONESHOT), static_cast<uint32_t>(KEV_EOF | KEV_ONESHOT));
    EXPECT_NE(vn.kn_kevent.flags & KEV_EOF, 0u);
    EXPECT_NE(vn.kn_kevent.fflags & NOTE_REVOKE, 0u);

    rd.kn_fop->f_detach(&rd);
    EXPECT_EQ(vp->v_klist.slh_first, &vn);
    EXPECT_EQ(vn.kn_selnext, nullptr);
    vn.kn_fop->f_detach(&vn);
    EXPECT_EQ(vp->v_klist.slh_first, nullptr);
    vrele(vp);
}

TEST_F(GenfsTest, AStoragelessStatvfsHasTwoBlocksAndNothingFree) {
    strcpy(mp->mnt_stat.f_fstypename, "gtfs");
    mp->mnt_stat.f_namemax = 255;
    struct statvfs sb;
    memset(&sb, 0xa5, sizeof sb);
    EXPECT_EQ(genfs_statvfs(mp, &sb), 0);
    EXPECT_EQ(sb.f_bsize, 512u);
    EXPECT_EQ(sb.f_frsize, 512u);
    EXPECT_EQ(sb.f_iosize, 512u);
    EXPECT_EQ(sb.f_blocks, 2u);
    for (uint64_t v : {sb.f_bfree, sb.f_bavail, sb.f_bresvd, sb.f_files, sb.f_ffree, sb.f_favail, sb.f_fresvd})
        EXPECT_EQ(v, 0u);
    EXPECT_STREQ(sb.f_fstypename, "gtfs");
    EXPECT_EQ(sb.f_namemax, 255u);
}

}  // namespace
