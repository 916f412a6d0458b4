// Mounts on the host over the mount tests' file system
// (vfs/tests/mount_testfs.h): mounting over a directory and over one in
// use, a second mount on one directory, a failed start, unmounting busy,
// gone, read-only and forced, vflush, the root mount with no types,
// file-system ids, kern.vnode, device vnodes and the mount listener.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <machine/cpu.h>
#include <string.h>

#include "kern/tests/kauth_test_support.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"
#include "vfs/tests/mount_testfs.h"
#include "vfs/vfs_internal.h"
#include "vfs/tests/namecache_test_support.h"

namespace {

using kauth_test::acting_as;
using kauth_test::kRoot;
using kauth_test::kUser;

// The count is read under vfs_list_lock and is only a snapshot once the lock is dropped. Tests
// take it before an operation and compare afterwards, so they depend on the difference and not on
// how many references the fixture itself holds.
int refcount_of(struct vfsops* v) {
    mutex_enter(&vfs_list_lock);
    const int n = v->vfs_refcount;
    mutex_exit(&vfs_list_lock);
    return n;
}

// Compares addresses only and never looks inside mp, so it may also be asked about a mount that
// dounmount has already taken off the list.
bool on_mountlist(struct mount* mp) {
    for (struct mount* m = mountlist.tqh_first; m != nullptr; m = m->mnt_list.tqe_next)
        if (m == mp) return true;
    return false;
}

// Each test starts with the test file system attached and mounted as the root, and with its call
// counters and injected errors in st cleared. Tests mount further instances on the root's
// directories, make mnttest fail through st, and then read from st which vfs operations were
// reached.
class MountTest : public ::testing::Test {
protected:
    void SetUp() override {
        vntblinit();
        vfs_opv_init(vfs_special_vnodeopv_descs);
        vfs_test::lookup_up();
        host::run_ready();
        mnttest::attach();
        root = mnttest::mount_root();
        ASSERT_NE(root, nullptr);
        // Cleared only after the root is mounted, so the calls made for the root do not show in
        // the counts a test checks.
        mnttest::st = {};
    }
    void TearDown() override {
        if (rootvnode != nullptr) vrele(rootvnode);
        rootvnode = nullptr;
        vfs_opv_free(vfs_special_vnodeopv_descs);
    }

    // The directory key of the root file system, locked and referenced,
    // as the mount call's own lookup leaves it.
    struct vnode* covered(uint32_t key) {
        // The reference and lock taken here pass to mount_domount when it succeeds. When it
        // refuses, both are still the caller's, who has to end them with vput.
        struct vnode* vp = nullptr;
        EXPECT_EQ(mnttest::get(root, key, &vp), 0);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        return vp;
    }

    // mount_domount of the test type on path with its own type reference.
    int domount(struct vnode** vpp, const char* path, int flags = 0) {
        // The type reference taken here is not dropped by the callers. A mount that stays keeps it
        // until it is unmounted, and a failed mount_domount gives it back, which the refcount_of
        // checks in the tests below confirm.
        struct vfsops* v = vfs_getopsbyname("mnttestfs");
        EXPECT_EQ(v, &mnttest::vfsops);
        return mount_domount(curlwp, vpp, v, path, flags, nullptr, nullptr);
    }

    // Mounts the type on /a (dir key) and returns the new mount.
    struct mount* mount_on(uint32_t key, const char* path, int flags = 0) {
        struct vnode* vp = covered(key);
        // A successful mount sets vp to null, so the directory is remembered separately to find
        // the new mount through v_mountedhere. The checks here do not stop the test, which is why
        // most callers assert that the result is not null before using it.
        struct vnode* const dir = vp;
        EXPECT_EQ(domount(&vp, path, flags), 0);
        EXPECT_EQ(vp, nullptr);
        return dir->v_mountedhere;
    }

    struct mount* root = nullptr;
};

// With user mounts on, an ordinary user mounts on a directory of his own
// with nosuid and nodev, and becomes the mount's owner; every other shape
// is refused before the file system is asked.  The directory's owner is
// read while the mount call holds it locked.
TEST_F(MountTest, AnOrdinaryUserMountsOnlyOnHisOwnDirectoryWithTheSafeFlags) {
    // The extensions module is initialised for this test alone. It is finished again at the end,
    // and dovfsusermount is put back to 0, so that later tests do not run with user mounts
    // permitted.
    kauth_test::models_up();
    ASSERT_EQ(extensions_modcmd(MODULE_CMD_INIT, nullptr), 0);
    struct row {
        const char* what;
        bool usermount;
        uid_t owner;
        int flags;
        int error;
    };
    const row rows[] = {
        {"own directory, nosuid and nodev", true, kUser, MNT_NOSUID | MNT_NODEV, 0},
        {"own directory, nosuid only", true, kUser, MNT_NOSUID, EPERM},
        {"own directory, nodev only", true, kUser, MNT_NODEV, EPERM},
        {"root's directory", true, kRoot, MNT_NOSUID | MNT_NODEV, EPERM},
        {"user mounts off", false, kUser, MNT_NOSUID | MNT_NODEV, EPERM},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        dovfsusermount = r.usermount ? 1 : 0;
        mnttest::st = {};
        mnttest::st.owner = r.owner;
        struct mount* mp = nullptr;
        {
            // The user's credentials last only for this block. The unmount further down runs as
            // root, so a row tests the right to mount and nothing about the right to unmount.
            acting_as who(kUser);
            struct vnode* vp = covered(mnttest::kDirA);
            struct vnode* const dir = vp;
            EXPECT_EQ(domount(&vp, "/a", r.flags), r.error);
            if (r.error == 0) {
                EXPECT_EQ(vp, nullptr);
                mp = dir->v_mountedhere;
            } else {
                // A refusal leaves vp pointing at the directory, still locked and referenced, so
                // the test must release it before the next row asks for the same directory.
                EXPECT_EQ(vp, dir);
                vput(vp);
            }
        }
        // vfs_mount is counted only for the accepted row, which shows that the refusals come
        // before the file system is called.
        EXPECT_EQ(mnttest::st.mounts, r.error == 0 ? 1 : 0);
        // The owner matters only when user mounts are on, so the row with them off is not required
        // to have read any attributes.
        if (r.usermount) { EXPECT_GE(mnttest::st.getattrs, 1); }
        EXPECT_EQ(mnttest::st.getattrs_unlocked, 0);
        if (mp != nullptr) {
            EXPECT_EQ(mp->mnt_stat.f_owner, kUser);
            acting_as who(kRoot);
            // dounmount uses up one reference of its caller's when it succeeds and leaves it alone
            // when it fails. Every direct call in these tests is therefore preceded by an
            // increment, and after a failure the reference is either used for another attempt or
            // dropped with vfs_destroy.
            mp->mnt_refcnt++;
            EXPECT_EQ(dounmount(mp, 0, curlwp), 0);
        }
    }
    dovfsusermount = 0;
    EXPECT_EQ(extensions_modcmd(MODULE_CMD_FINI, nullptr), 0);
}

TEST_F(MountTest, ASecondMountOnOneDirectoryIsBusyAndThatFileSystemIsForceUnmounted) {
    acting_as who(kRoot);
    const int refs = refcount_of(&mnttest::vfsops);
    struct mount* first = mount_on(mnttest::kDirA, "/a");
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(on_mountlist(first));
    EXPECT_EQ(mnttest::st.mounts, 1);
    EXPECT_EQ(mnttest::st.starts, 1);
    EXPECT_STREQ(first->mnt_stat.f_mntonname, "/a");
    EXPECT_EQ(first->mnt_busynest, 0u);
    EXPECT_EQ(refcount_of(&mnttest::vfsops), refs + 1);  // held by the mount

    // The directory is fetched by key from the root mount and not by a path lookup, so this yields
    // the covered vnode itself and not the root of the file system mounted on it.
    struct vnode* vp = covered(mnttest::kDirA);
    struct vnode* const dir = vp;
    const unsigned uses = dir->v_usecount;
    // The new file system is already mounted internally when the directory turns out to be
    // covered, so mount_domount has to undo it. That gives two vfs_mount calls in all, one forced
    // vfs_unmount, and still only the first mount's start.
    EXPECT_EQ(domount(&vp, "/a"), EBUSY);
    EXPECT_EQ(mnttest::st.mounts, 2);  // its own vfs_mount ran first
    EXPECT_EQ(mnttest::st.unmounts, 1);
    EXPECT_EQ(mnttest::st.unmount_flags, MNT_FORCE);
    EXPECT_EQ(mnttest::st.starts, 1);
    // The caller's directory is left as it was, and the first mount stays.
    EXPECT_EQ(vp, dir);
    EXPECT_EQ(dir->v_usecount, uses);
    EXPECT_EQ(VOP_ISLOCKED(dir), LK_EXCLUSIVE);
    EXPECT_EQ(dir->v_mountedhere, first);
    EXPECT_EQ(refcount_of(&mnttest::vfsops), refs + 1);
    vput(vp);

    first->mnt_refcnt++;
    EXPECT_EQ(dounmount(first, 0, curlwp), 0);
    EXPECT_EQ(dir->v_mountedhere, nullptr);
    EXPECT_EQ(refcount_of(&mnttest::vfsops), refs);
}

TEST_F(MountTest, AFailedStartTakesTheMountDownAndReleasesTheDirectoryOnce) {
    acting_as who(kRoot);
    const int refs = refcount_of(&mnttest::vfsops);
    struct vnode* vp = covered(mnttest::kDirB);
    struct vnode* const dir = vp;
    vref(dir);  // the test's own, to watch the count
    // Both the reference from covered() and the test's own are in this count. The failed start
    // must drop exactly the first, so uses - 1 is expected; a double release would show as uses -
    // 2.
    const unsigned uses = dir->v_usecount;
    // Unlike the EBUSY case, the start fails after the directory has been handed to the mount. The
    // caller therefore gets a null vp back together with the error, and must not vput the
    // directory.
    mnttest::st.start_error = EIO;
    EXPECT_EQ(domount(&vp, "/b"), EIO);
    EXPECT_EQ(vp, nullptr);  // the caller's reference went with the mount
    EXPECT_EQ(dir->v_usecount, uses - 1);
    EXPECT_EQ(dir->v_mountedhere, nullptr);
    EXPECT_EQ(mnttest::st.unmounts, 1);
    EXPECT_EQ(refcount_of(&mnttest::vfsops), refs);
    for (struct mount* m = mountlist.tqh_first; m != nullptr; m = m->mnt_list.tqe_next)
        EXPECT_EQ(m, root) << "only the root is left mounted";
    // The directory comes back unlocked, so the test's remaining reference is dropped with vrele
    // and not vput.
    EXPECT_EQ(VOP_ISLOCKED(dir), 0);
    vrele(dir);
}

TEST_F(MountTest, AMountOverADirectoryInUseMovesTheProcessesThatUseIt) {
    acting_as who(kRoot);
    // In the first case p is never put on the process list, so nobody else uses the directory and
    // vfs_root is not called. In the second a process has it as its current directory, and one
    // vfs_root call supplies the replacement.
    struct {
        bool in_use;
        int roots;  // vfs_root calls of the redirection
    } const cases[] = {{false, 0}, {true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in_use);
        mnttest::st = {};
        struct proc p{};
        struct cwdinfo cwdi{};
        rw_init(&cwdi.dirs_lock);
        cwdi.share_count = 1;
        struct vnode* vp = covered(mnttest::kDirC);
        struct vnode* const dir = vp;
        if (c.in_use) {
            // cwd_dir owns a reference, so one is taken for it here. The redirection is expected
            // to release it and to leave a reference to the new root in its place, which the test
            // drops at the end of the case.
            vref(dir);
            cwdi.cwd_dir = dir;
            p.p_cwdi = &cwdi;
            if (proc_lock != nullptr) mutex_enter(proc_lock);
            // Linked in by hand at the head of the list: le_prev holds the address of whichever
            // pointer leads to this entry, so the old head's le_prev has to move to p's le_next.
            p.p_list.le_next = allproc_head;
            if (allproc_head != nullptr) allproc_head->p_list.le_prev = &p.p_list.le_next;
            allproc_head = &p;
            p.p_list.le_prev = &allproc_head;
            if (proc_lock != nullptr) mutex_exit(proc_lock);
        }
        // In the second case this counts the reference from covered() and the one in cwd_dir. The
        // first passes to the mount and stays, so a drop of one afterwards is the process's alone.
        const unsigned uses = dir->v_usecount;
        ASSERT_EQ(domount(&vp, "/c"), 0);
        struct mount* mp = dir->v_mountedhere;
        ASSERT_NE(mp, nullptr);
        EXPECT_EQ(mnttest::st.roots, c.roots);
        if (c.in_use) {
            // p is a local variable, so it has to be off the global list before this round of the
            // loop ends.
            if (proc_lock != nullptr) mutex_enter(proc_lock);
            *p.p_list.le_prev = p.p_list.le_next;
            if (p.p_list.le_next != nullptr) p.p_list.le_next->p_list.le_prev = p.p_list.le_prev;
            if (proc_lock != nullptr) mutex_exit(proc_lock);
            ASSERT_NE(cwdi.cwd_dir, dir);
            EXPECT_EQ(cwdi.cwd_dir->v_mount, mp);
            EXPECT_NE(cwdi.cwd_dir->v_vflag & VV_ROOT, 0);
            EXPECT_EQ(dir->v_usecount, uses - 1);  // the process's reference went
            vrele(cwdi.cwd_dir);
        }
        mp->mnt_refcnt++;
        EXPECT_EQ(dounmount(mp, 0, curlwp), 0);
        rw_destroy(&cwdi.dirs_lock);
    }
}

TEST_F(MountTest, UnmountingABusyMountChangesNothingAndAGoneOneIsNotFound) {
    acting_as who(kRoot);
    struct mount* mp = mount_on(mnttest::kDirA, "/a");
    ASSERT_NE(mp, nullptr);
    ASSERT_EQ(vfs_busy(mp, nullptr), 0);
    mp->mnt_refcnt++;
    // MNT_FORCE does not override a busy mount. The refusal comes before the sync, before
    // vfs_unmount and before any unmount flag is set, as the following checks show.
    EXPECT_EQ(dounmount(mp, MNT_FORCE, curlwp), EBUSY);
    EXPECT_EQ(mnttest::st.syncs, 0);
    EXPECT_EQ(mnttest::st.unmounts, 0);
    EXPECT_EQ(mp->mnt_iflag & (IMNT_UNMOUNT | IMNT_GONE), 0);
    EXPECT_TRUE(on_mountlist(mp));
    vfs_unbusy(mp, false, nullptr);

    vfs_destroy(mp);  // dounmount's failure left the test's reference
    // The mount's own reference plus these two make three. The successful dounmount takes two of
    // them, and the one left keeps mp valid for the ENOENT checks, neither of which uses it up;
    // vfs_destroy then drops it.
    mp->mnt_refcnt++;
    mp->mnt_refcnt++;  // kept past the unmount to ask again
    EXPECT_EQ(dounmount(mp, 0, curlwp), 0);
    EXPECT_EQ(mp->mnt_refcnt, 1);  // the mount's own and the caller's went
    EXPECT_EQ(mp->mnt_iflag & IMNT_GONE, IMNT_GONE);
    EXPECT_EQ(dounmount(mp, 0, curlwp), ENOENT);
    EXPECT_EQ(vfs_busy(mp, nullptr), ENOENT);
    vfs_destroy(mp);
}

TEST_F(MountTest, UnmountSyncsOnlyWritableMountsAndForceIgnoresASyncError) {
    acting_as who(kRoot);
    struct {
        int mount_flags;
        int unmount_flags;
        int sync_error;
        int expect;
        int syncs;
    } const cases[] = {
        {MNT_RDONLY, 0, EIO, 0, 0},         // read-only: never synced
        {0, 0, 0, 0, 1},                    // plain
        {0, 0, EIO, EIO, 1},                // the sync error aborts
        {0, MNT_FORCE, EIO, 0, 1},          // forced: synced, error ignored
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unmount_flags | c.mount_flags | c.sync_error);
        mnttest::st = {};
        struct mount* mp = mount_on(mnttest::kDirA, "/a", c.mount_flags);
        ASSERT_NE(mp, nullptr);
        // Set after the mount is made, so that the injected error can only meet the unmount's
        // sync.
        mnttest::st.sync_error = c.sync_error;
        mp->mnt_refcnt++;
        EXPECT_EQ(dounmount(mp, c.unmount_flags, curlwp), c.expect);
        EXPECT_EQ(mnttest::st.syncs, c.syncs);
        // An aborted unmount must leave the mount usable: the flag is cleared again and the mount
        // is still listed. The case then clears the error and unmounts properly, because the next
        // one mounts on the same directory.
        if (c.expect != 0) {
            EXPECT_EQ(mp->mnt_iflag & IMNT_UNMOUNT, 0);
            EXPECT_TRUE(on_mountlist(mp));
            vfs_destroy(mp);
            mnttest::st.sync_error = 0;
            mp->mnt_refcnt++;
            EXPECT_EQ(dounmount(mp, 0, curlwp), 0);
        }
    }
}

TEST_F(MountTest, VflushLeavesBusyVnodesUnlessForcedAndHonoursItsSkips) {
    acting_as who(kRoot);
    // A held vnode normally makes the flush fail with EBUSY. FORCECLOSE reclaims it in spite of
    // the reference, WRITECLOSE passes over a regular file without writers but not over a
    // directory, and VV_SYSTEM protects a vnode only when SKIPSYSTEM is given as well.
    struct {
        uint32_t key;  // the vnode the test holds
        int vflag;
        int flags;
        int expect;
        bool reclaimed;
    } const cases[] = {
        {mnttest::kFile, 0, 0, EBUSY, false},
        {mnttest::kFile, 0, FORCECLOSE, 0, true},
        {mnttest::kFile, 0, WRITECLOSE, 0, false},  // open only for reading
        {mnttest::kDirA, 0, WRITECLOSE, EBUSY, false},
        {mnttest::kDirA, VV_SYSTEM, SKIPSYSTEM, 0, false},
        {mnttest::kDirA, VV_SYSTEM, 0, EBUSY, false},
    };
    struct mount* mp = mount_on(mnttest::kDirB, "/b");
    ASSERT_NE(mp, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key << " " << c.flags);
        struct vnode* held = nullptr;
        struct vnode* idle = nullptr;
        ASSERT_EQ(mnttest::get(mp, c.key, &held), 0);
        ASSERT_EQ(mnttest::get(mp, mnttest::kDirC, &idle), 0);
        vrele(idle);  // unreferenced: recycled by any flush
        held->v_vflag |= c.vflag;
        EXPECT_EQ(vflush(mp, nullptr, c.flags), c.expect);
        EXPECT_EQ((held->v_iflag & VI_CLEAN) != 0, c.reclaimed);
        // The flag is taken off again because the vnode may stay cached, and the next case or the
        // final unmount would otherwise meet it still marked as a system vnode.
        held->v_vflag &= ~c.vflag;
        vrele(held);
        // The idle one is gone in every case.
        for (struct vnode* vp = mp->mnt_vnodelist.tqh_first; vp != nullptr; vp = vp->v_mntvnodes.tqe_next)
            EXPECT_NE(static_cast<uint32_t*>(vp->v_data) == nullptr ? 0u : *static_cast<uint32_t*>(vp->v_data),
                      mnttest::kDirC);
    }
    mp->mnt_refcnt++;
    EXPECT_EQ(dounmount(mp, 0, curlwp), 0);
}

TEST_F(MountTest, IteratorsShareTheListAndSkipWhatLeavesIt) {
    acting_as who(kRoot);
    // Read-only, so that no syncer vnode joins the three on the list.
    struct mount* mp = mount_on(mnttest::kDirC, "/c", MNT_RDONLY);
    ASSERT_NE(mp, nullptr);
    const uint32_t keys[] = {mnttest::kDirA, mnttest::kDirB, mnttest::kFile};
    struct vnode* vps[3] = {};
    for (int i = 0; i < 3; i++) ASSERT_EQ(mnttest::get(mp, keys[i], &vps[i]), 0);
    for (struct vnode* vp : vps) vrele(vp);  // cached, unreferenced
    // Anything other than the three vnodes gives -1, so a marker or a stranger returned by a walk
    // would show up in the compared list.
    auto index_of = [&](struct vnode* vp) { return vp == vps[0] ? 0 : vp == vps[1] ? 1 : vp == vps[2] ? 2 : -1; };

    struct vnode_iterator* first;
    vfs_vnode_iterator_init(mp, &first);
    // The iterator hands out each vnode with a reference, which the caller has to release before
    // or after asking for the next one.
    struct vnode* got = vfs_vnode_iterator_next(first, nullptr, nullptr);
    ASSERT_EQ(index_of(got), 0);
    vrele(got);
    // A second walk meanwhile passes the first one's marker by.
    struct vnode_iterator* second;
    vfs_vnode_iterator_init(mp, &second);
    std::vector<int> seen;
    while ((got = vfs_vnode_iterator_next(second, nullptr, nullptr)) != nullptr) {
        seen.push_back(index_of(got));
        vrele(got);
    }
    vfs_vnode_iterator_destroy(second);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    // A vnode reclaimed before the first walk reaches it is not returned.
    struct vnode* vp = nullptr;
    // The reference from get is used up by a successful vrecycle, so no vrele follows. The first
    // walk has already returned index 0 and index 1 is now gone, which leaves only index 2 for it.
    ASSERT_EQ(mnttest::get(mp, mnttest::kDirB, &vp), 0);
    ASSERT_TRUE(vrecycle(vp));
    seen.clear();
    while ((got = vfs_vnode_iterator_next(first, nullptr, nullptr)) != nullptr) {
        seen.push_back(index_of(got));
        vrele(got);
    }
    EXPECT_EQ(seen, (std::vector<int>{2}));
    EXPECT_EQ(vfs_vnode_iterator_next(first, nullptr, nullptr), nullptr);  // stays at the end
    vfs_vnode_iterator_destroy(first);
    // Each walk keeps its place with a marker vnode on the mount's own list, and destroying the
    // iterator has to take it off again. This is checked before the unmount, while the list still
    // exists.
    for (struct vnode* v = mp->mnt_vnodelist.tqh_first; v != nullptr; v = v->v_mntvnodes.tqe_next)
        EXPECT_EQ(v->v_iflag & VI_MARKER, 0) << "a marker left behind";
    mp->mnt_refcnt++;
    EXPECT_EQ(dounmount(mp, 0, curlwp), 0);
}

TEST_F(MountTest, AnUnmountWithAVnodeInUseFailsUnlessForced) {
    acting_as who(kRoot);
    struct mount* mp = mount_on(mnttest::kDirA, "/a");
    ASSERT_NE(mp, nullptr);
    struct vnode* vp = nullptr;
    ASSERT_EQ(mnttest::get(mp, mnttest::kFile, &vp), 0);
    // One reference is enough for both attempts, because the first one fails and leaves it in
    // place.
    mp->mnt_refcnt++;
    EXPECT_EQ(dounmount(mp, 0, curlwp), EBUSY);
    EXPECT_EQ(mnttest::st.flush_result, EBUSY);
    EXPECT_TRUE(on_mountlist(mp));
    EXPECT_EQ(vp->v_iflag & VI_CLEAN, 0);
    // The forced unmount reclaims the vnode although it is in use. The test's reference keeps the
    // vnode itself alive, now clean and attached to dead_mount, until the vrele below.
    EXPECT_EQ(dounmount(mp, MNT_FORCE, curlwp), 0);
    EXPECT_FALSE(on_mountlist(mp));
    EXPECT_NE(vp->v_iflag & VI_CLEAN, 0);
    EXPECT_EQ(vp->v_mount, dead_mount);
    vrele(vp);
}

TEST_F(MountTest, ShutdownUnmountsTheNewestFirstAndNamesTheOnesThatStay) {
    acting_as who(kRoot);
    struct mount* a = mount_on(mnttest::kDirA, "/a");
    struct mount* b = mount_on(mnttest::kDirB, "/b");
    ASSERT_NE(b, nullptr);
    mnttest::st.unmounts = 0;
    (void)host::console_take();
    // The root's directory is in use (rootvnode): only a forced pass
    // takes it.
    EXPECT_TRUE(vfs_unmountall1(curlwp, false, true));
    EXPECT_EQ(host::console_take(),
              "unmount of / failed with error 16\nunmounting done\nWARNING: some file systems would not unmount\n");
    // The root's vfs_unmount is called too and fails, so three calls are counted although only two
    // mounts went away.
    ASSERT_EQ(mnttest::st.unmounts, 3);
    EXPECT_EQ(mnttest::st.unmounted[0], b);
    EXPECT_EQ(mnttest::st.unmounted[1], a);
    EXPECT_EQ(mnttest::st.unmounted[2], root);
    EXPECT_EQ(mountlist.tqh_first, root);
    EXPECT_EQ(root->mnt_list.tqe_next, nullptr);
    // The result tells whether the pass unmounted anything, not whether everything is gone. The
    // first pass returned true with the root still mounted, this one takes the root, and the last
    // finds nothing to do and returns false.
    EXPECT_TRUE(vfs_unmountall1(curlwp, true, true));
    EXPECT_EQ(host::console_take(), "unmounting done\n");
    EXPECT_EQ(mountlist.tqh_first, nullptr);
    EXPECT_FALSE(vfs_unmountall1(curlwp, true, false));
}

TEST_F(MountTest, MountingTheRootWithNoTypesWarnsAndFailsWithWrongType) {
    struct device dv{};
    dv.dv_class = 9;  // virtual: no device vnode
    strlcpy(dv.dv_xname, "vroot0", sizeof dv.dv_xname);
    device_t saved_dev = root_device;
    root_device = &dv;
    mutex_enter(&vfs_list_lock);
    // Only the list head is cleared. The types stay linked to one another, so putting the head
    // back restores them all.
    struct vfsops* saved_list = vfs_list.lh_first;
    vfs_list.lh_first = nullptr;
    mutex_exit(&vfs_list_lock);
    (void)host::console_take();
    EXPECT_EQ(vfs_mountroot(), 79);
    EXPECT_EQ(host::console_take(), "WARNING: No file system modules have been loaded.\nno file system for vroot0\n");
    mutex_enter(&vfs_list_lock);
    vfs_list.lh_first = saved_list;
    mutex_exit(&vfs_list_lock);

    // With the types back, a named one that fails names its error.
    mnttest::st.mountroot_error = EIO;
    const char* saved_type = rootfstype;
    rootfstype = "mnttestfs";
    EXPECT_EQ(vfs_mountroot(), EIO);
    rootfstype = "nosuchfs";
    EXPECT_EQ(vfs_mountroot(), 79);
    // Both globals must be put back before the test returns; root_device in particular points at
    // the local dv.
    rootfstype = saved_type;
    root_device = saved_dev;
}

TEST_F(MountTest, TwoDevicelessMountsOfOneTypeGetDifferentIds) {
    acting_as who(kRoot);
    struct mount* a = mount_on(mnttest::kDirA, "/a");
    struct mount* b = mount_on(mnttest::kDirB, "/b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The first id word tells mounts apart and the second is derived from the type name, so two
    // mounts of one type differ only in the first. vfs_getvfs must find each mount from the pair.
    EXPECT_NE(a->mnt_stat.f_fsidx[0], b->mnt_stat.f_fsidx[0]);
    EXPECT_NE(a->mnt_stat.f_fsidx[0], root->mnt_stat.f_fsidx[0]);
    EXPECT_EQ(a->mnt_stat.f_fsidx[1], static_cast<uint32_t>(makefstype("mnttestfs")));
    EXPECT_EQ(a->mnt_stat.f_fsid, a->mnt_stat.f_fsidx[0]);
    EXPECT_EQ(vfs_getvfs(a->mnt_stat.f_fsidx), a);
    EXPECT_EQ(vfs_getvfs(b->mnt_stat.f_fsidx), b);
    // statvfs of the mount hands its identity on.
    struct statvfs sb{};
    ASSERT_EQ(VFS_STATVFS(b, &sb), 0);
    EXPECT_EQ(sb.f_fsidx[0], b->mnt_stat.f_fsidx[0]);
    EXPECT_STREQ(sb.f_mntonname, "/b");
    EXPECT_STREQ(sb.f_mntfromname, "testdev");
    EXPECT_STREQ(sb.f_fstypename, "mnttestfs");
    for (struct mount* mp : {a, b}) {
        mp->mnt_refcnt++;
        EXPECT_EQ(dounmount(mp, 0, curlwp), 0);
    }
}

// kern.vnode's handler as the dispatcher calls it: with the tree lock held
// as a reader (the handler drops and retakes it around the walk).
int kern_vnode(u_int namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen) {
    sysctl_lock(false);
    const int error = sysctl_kern_vnode(nullptr, namelen, oldp, oldlenp, newp, newlen, nullptr, curlwp, nullptr);
    sysctl_unlock();
    return error;
}

TEST_F(MountTest, KernVnodeGivesWholeRecordsToThePrivilegedOnly) {
    struct vnode* held[2] = {};
    ASSERT_EQ(mnttest::get(root, mnttest::kDirA, &held[0]), 0);
    ASSERT_EQ(mnttest::get(root, mnttest::kFile, &held[1]), 0);
    {
        acting_as who(kUser);
        size_t len = 0;
        EXPECT_EQ(kern_vnode(0, nullptr, &len, nullptr, 0), EPERM);
    }
    acting_as who(kRoot);
    size_t len = 0;
    ASSERT_EQ(kern_vnode(0, nullptr, &len, nullptr, 0), 0);
    // Without a buffer the handler reports an estimate with room for ten more vnodes, not an exact
    // size. With numvnodes at 3 that would be 13 * 180 = 2340 bytes.
    EXPECT_EQ(len, static_cast<size_t>(numvnodes + 10) * 180);

    std::vector<unsigned char> buf(4 * 180 - 1 + 1, 0xee);  // one byte to see past
    // Only whole records are copied. Room for 2 * 180 + 179 = 539 bytes yields two records, 360
    // bytes, and ENOMEM because a third was left over. Room for 719 holds all three in 540 bytes,
    // so the call succeeds although a fourth would not have fitted.
    struct {
        size_t room;
        int expect;
        size_t got;
    } const cases[] = {{180, ENOMEM, 180}, {179, ENOMEM, 0}, {2 * 180 + 179, ENOMEM, 2 * 180}, {4 * 180 - 1, 0, 3 * 180}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.room);
        std::fill(buf.begin(), buf.end(), 0xee);
        len = c.room;
        EXPECT_EQ(kern_vnode(0, buf.data(), &len, nullptr, 0), c.expect);
        // Three vnodes in all: the root directory and the two held.
        EXPECT_EQ(len, c.got);
        if (len >= 180) {
            struct vnode_sysctl_record r;
            memcpy(&r, buf.data(), sizeof r);
            bool known = false;
            // Any of the three vnodes may come first, so the record is matched by address. Records
            // carry 32-bit addresses, and the host's pointers are cut down in the same way before
            // they are compared.
            for (struct vnode* vp : {rootvnode, held[0], held[1]}) {
                if (r.vr_addr != static_cast<uint32_t>(reinterpret_cast<uintptr_t>(vp))) continue;
                known = true;
                EXPECT_EQ(r.vr_type, vp->v_type);
                EXPECT_EQ(r.vr_mount, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(root)));
                EXPECT_EQ(r.vr_size, vp->v_size);
            }
            EXPECT_TRUE(known);
        }
        EXPECT_EQ(buf[len], 0xee);  // nothing past the records reported
    }
    // Even for root, a longer name is refused with EOPNOTSUPP and an attempt to write with EPERM.
    size_t one = 180;
    EXPECT_EQ(kern_vnode(1, buf.data(), &one, nullptr, 0), EOPNOTSUPP);
    int v = 0;
    EXPECT_EQ(kern_vnode(0, nullptr, &one, &v, sizeof v), EPERM);
    vrele(held[0]);
    vrele(held[1]);
}

TEST_F(MountTest, DeviceVnodesForNoDeviceAreNone) {
    struct {
        int (*make)(dev_t, struct vnode**);
        enum vtype type;
    } const cases[] = {{bdevvp, VBLK}, {cdevvp, VCHR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const int before = numvnodes;
        // Starts as a value that is not null, so the check below proves that the call itself
        // stores the null for NODEV and does not merely leave vp untouched.
        struct vnode* vp = reinterpret_cast<struct vnode*>(1);
        EXPECT_EQ(c.make(NODEV, &vp), 0);
        EXPECT_EQ(vp, nullptr);
        EXPECT_EQ(numvnodes, before);
        ASSERT_EQ(c.make(0x0304, &vp), 0);
        ASSERT_NE(vp, nullptr);
        EXPECT_EQ(vp->v_type, c.type);
        EXPECT_NE(vp->v_vflag & VV_MPSAFE, 0);
        EXPECT_EQ(vp->v_usecount, 1u);
        EXPECT_EQ(vp->v_mount, nullptr);
        vrele(vp);
    }
}

TEST_F(MountTest, TheMountListenerAllowsReadingArgumentsAndDevicesTheUserMayOpen) {
    struct vnode* dev = nullptr;
    ASSERT_EQ(mnttest::get(root, mnttest::kFile, &dev), 0);
    // The GET row carries an access error to show that reading the arguments does not depend on
    // access to the device. For DEVICE the access result decides, and a failure only defers,
    // leaving the decision to other listeners. NEW is deferred even when access would succeed.
    struct {
        int req;
        int access_error;
        int expect;
    } const cases[] = {
        {KAUTH_REQ_SYSTEM_MOUNT_GET, EACCES, KAUTH_RESULT_ALLOW},
        {KAUTH_REQ_SYSTEM_MOUNT_DEVICE, 0, KAUTH_RESULT_ALLOW},
        {KAUTH_REQ_SYSTEM_MOUNT_DEVICE, EACCES, KAUTH_RESULT_DEFER},
        {KAUTH_REQ_SYSTEM_MOUNT_NEW, 0, KAUTH_RESULT_DEFER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.req);
        mnttest::st.access_error = c.access_error;
        auto arg = [](intptr_t v) { return reinterpret_cast<void*>(v); };
        EXPECT_EQ(mount_listener_cb(nullptr, KAUTH_SYSTEM_MOUNT, nullptr, arg(c.req), nullptr, dev, arg(4)),
                  c.expect);
    }
    // Another action is deferred with every argument null, so the action has to be checked before
    // any argument is used.
    EXPECT_EQ(mount_listener_cb(nullptr, KAUTH_SYSTEM_REBOOT, nullptr, nullptr, nullptr, nullptr, nullptr),
              KAUTH_RESULT_DEFER);
    vrele(dev);
}

TEST_F(MountTest, ThePrintersNameTheFlagsAndListTheLockedVnodes) {
    struct vnode* dir = nullptr;
    ASSERT_EQ(mnttest::get(root, mnttest::kDirA, &dir), 0);
    (void)vn_lock(dir, LK_EXCLUSIVE | LK_RETRY);
    // The flags are added by hand so that the printed words are known. The exact match on 0x1008
    // also requires that the root mount carries no other flag.
    root->mnt_flag |= MNT_LOCAL | MNT_NOSUID;
    root->mnt_iflag |= IMNT_MPSAFE;
    host::pr_output.clear();
    vfs_mount_print(root, 0, host::pr_capture);
    const std::string out = host::pr_output;
    EXPECT_NE(out.find("\nflag = 0x1008<MNT_LOCAL,MNT_NOSUID>\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\niflag = 0x100<IMNT_MPSAFE>\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\tmntonname = /\n\tmntfromname = testroot\n"), std::string::npos) << out;
    char locked[64];
    // Built with the kernel's own snprintf, so that %p is spelled as the kernel prints it and not
    // as the host library would.
    kern::snprintf(locked, sizeof locked, "locked vnodes = %p,\n", static_cast<void*>(dir));
    EXPECT_NE(out.find(locked), std::string::npos) << out;  // only the locked one
    EXPECT_EQ(out.find("all vnodes ="), std::string::npos);

    (void)host::console_take();
    vprint("seen", dir);
    const std::string v = host::console_take();
    char head[64];
    kern::snprintf(head, sizeof head, "seen: vnode @ %p, flags (0x0)\n", static_cast<void*>(dir));
    // rfind with position 0 matches only at the very start, so the heading must be the first thing
    // printed.
    EXPECT_EQ(v.rfind(head, 0), 0u) << v;
    EXPECT_NE(v.find("\ttag VT_NON(0), type VDIR(2), usecount 1, writecount 0, holdcount 0\n"), std::string::npos)
        << v;
    vput(dir);
}

TEST_F(MountTest, FileSystemIdsAndDirectoryTypesFollowTheirTables) {
    // Each step shifts the hash left by two and xors in the next character: "ab" gives (97 << 2) ^
    // 98 = 486, and "abc" gives (486 << 2) ^ 99 = 2043.
    struct {
        const char* name;
        long h;
    } const types[] = {{"", 0}, {"a", 'a'}, {"ab", 'b' ^ ('a' << 2)}, {"abc", 'c' ^ (('b' ^ ('a' << 2)) << 2)}};
    for (const auto& t : types) EXPECT_EQ(makefstype(t.name), t.h) << t.name;
    // Indexed by vtype from VNON through VBAD, so a type added in between needs its entry at the
    // same place here.
    const uint8_t dt[] = {0, 8, 4, 6, 2, 10, 12, 1, 0};
    for (int t = VNON; t <= VBAD; t++) EXPECT_EQ(vtype2dt(static_cast<enum vtype>(t)), dt[t]) << t;
}

}  // namespace

// What an ordinary user may ask of a mount: never exported, always nosuid
// and nodev, and noexec kept where the file system below has it.
TEST(UsermountCommonPolicy, EachFlagRule) {
    // Static storage zeroes every other field, so the two mounts differ only in MNT_NOEXEC.
    static struct mount plain, noexec;
    plain.mnt_flag = MNT_LOCAL;
    noexec.mnt_flag = MNT_LOCAL | MNT_NOEXEC;
    const u_long safe = MNT_NOSUID | MNT_NODEV;
    struct row {
        const char* what;
        struct mount* mp;
        u_long flags;
        int error;
    };
    // The noexec rule works in one direction: it may be asked for above a plain mount, but it may
    // not be left out above a noexec one. Extra restricting flags do no harm, while MNT_EXPORTED
    // is refused even with both required flags present.
    const row rows[] = {
        {"nosuid and nodev", &plain, safe, 0},
        {"nosuid alone", &plain, MNT_NOSUID, EPERM},
        {"nodev alone", &plain, MNT_NODEV, EPERM},
        {"neither", &plain, MNT_RDONLY, EPERM},
        {"exported", &plain, safe | MNT_EXPORTED, EPERM},
        {"read-only and noexec as well", &plain, safe | MNT_RDONLY | MNT_NOEXEC, 0},
        {"below a noexec mount, without noexec", &noexec, safe, EPERM},
        {"below a noexec mount, with noexec", &noexec, safe | MNT_NOEXEC, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(usermount_common_policy(r.mp, r.flags), r.error);
    }
}
