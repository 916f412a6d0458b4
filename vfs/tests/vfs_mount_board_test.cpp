// Mounts on the board over the mount tests' file system: a mount whose
// vfs_mount sleeps while the directory stays uncovered, and an unmount
// that sleeps on the syncer's lock and then in the file system's
// vfs_unmount while a busy attempt on the mount waits its turn.  The
// mounted path lives in a page lent to user mode, as a mount call's does.

#include "arch/arm/tests/user_window.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/ktest_cpu.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/sched.h"
#include "sys/syncer.h"
#include "sys/vnode.h"
#include "vfs/tests/mount_testfs.h"
#include "uvm/uvm_extern.h"
#include "vfs/vfs_internal.h"
#include "vfs/tests/namecache_test_support.h"

namespace {

using ktest_user::user_window;

struct alignas(4096) path_page {
    char path[16];
};
path_page ppage;

struct mount* layer() {
    vfs_test::board_layer_up();
    mnttest::attach();
    if (rootvnode == nullptr) (void)mnttest::mount_root();
    mnttest::st = {};
    return mountlist.tqh_first;
}

template <class F>
bool wait_for(F done) {
    for (int i = 0; i < 10000 && !done(); i++) yield();
    return done();
}

struct job {
    struct vnode* vp;    // mount: the covered directory
    struct mount* mp;    // unmount: the mount
    int error;
    volatile bool done;
};

void mount_thread(void* arg) {
    auto* j = static_cast<job*>(arg);
    {
        kauth_test::acting_as who(kauth_test::kRoot);
        struct vfsops* v = vfs_getopsbyname("mnttestfs");
        (void)vn_lock(j->vp, LK_EXCLUSIVE | LK_RETRY);  // as the caller's lookup leaves it
        j->error = mount_domount(curlwp, &j->vp, v, ppage.path, 0, nullptr, nullptr);
    }
    j->done = true;
    kthread_exit(0);
}

void unmount_thread(void* arg) {
    auto* j = static_cast<job*>(arg);
    j->error = dounmount(j->mp, 0, curlwp);
    j->done = true;
    kthread_exit(0);
}

}  // namespace

KTEST(mount, mounted_and_unmounted_while_threads_sleep) {
    ktest_cpu::fixture f;
    struct mount* root = layer();
    KT_ASSERT_TRUE(root != nullptr);
    strlcpy(ppage.path, "/a", sizeof ppage.path);
    user_window w(&ppage, true);
    KT_ASSERT_TRUE(w.ok());

    struct vnode* dir = nullptr;
    KT_ASSERT_EQ(mnttest::get(root, mnttest::kDirA, &dir), 0);
    vref(dir);  // the test's own, to look at it afterwards
    job m = {dir, nullptr, -1, false};
    mnttest::gate_close();
    KT_ASSERT_EQ(kthread_create(PRI_KERNEL, KTHREAD_MPSAFE, nullptr, mount_thread, &m, nullptr, "mounter"), 0);
    KT_EXPECT_TRUE(wait_for([] { return mnttest::gate_sleepers() == 1; }));
    // Asleep inside vfs_mount: nothing covers the directory yet.
    KT_EXPECT_FALSE(m.done);
    KT_EXPECT_TRUE(dir->v_mountedhere == nullptr);
    KT_EXPECT_TRUE(mountlist.tqh_first->mnt_list.tqe_next == nullptr);
    mnttest::gate_open();
    KT_EXPECT_TRUE(wait_for([&] { return m.done; }));
    KT_EXPECT_EQ(m.error, 0);
    KT_EXPECT_TRUE(m.vp == nullptr);
    struct mount* mp = dir->v_mountedhere;
    KT_ASSERT_TRUE(mp != nullptr);
    KT_EXPECT_EQ(mnttest::st.starts, 1);
    KT_EXPECT_EQ(strcmp(mp->mnt_stat.f_mntonname, "/a"), 0);

    // The unmounter sleeps on the syncer's lock, then at the gate inside
    // vfs_unmount; a busy attempt meanwhile is refused only once it is gone.
    job u = {nullptr, mp, -1, false};
    mp->mnt_refcnt++;  // the unmounter's
    mp->mnt_refcnt++;  // the test's, to look at it afterwards
    mutex_enter(&syncer_mutex);
    KT_ASSERT_EQ(kthread_create(PRI_KERNEL, KTHREAD_MPSAFE, nullptr, unmount_thread, &u, nullptr, "unmounter"), 0);
    for (int i = 0; i < 20; i++) yield();
    KT_EXPECT_FALSE(u.done);
    KT_EXPECT_EQ(mp->mnt_iflag & IMNT_UNMOUNT, 0);
    mnttest::gate_close();
    mutex_exit(&syncer_mutex);
    KT_EXPECT_TRUE(wait_for([] { return mnttest::gate_sleepers() == 1; }));
    KT_EXPECT_EQ(mp->mnt_iflag & IMNT_UNMOUNT, IMNT_UNMOUNT);
    KT_EXPECT_FALSE(u.done);
    KT_EXPECT_TRUE(dir->v_mountedhere == mp);
    mnttest::gate_open();
    KT_EXPECT_TRUE(wait_for([&] { return u.done; }));
    KT_EXPECT_EQ(u.error, 0);
    KT_EXPECT_TRUE(dir->v_mountedhere == nullptr);
    KT_EXPECT_EQ(vfs_busy(mp, nullptr), ENOENT);
    KT_EXPECT_EQ(mp->mnt_refcnt, 1);
    KT_EXPECT_TRUE(mountlist.tqh_first->mnt_list.tqe_next == nullptr);
    vfs_destroy(mp);
    KT_EXPECT_EQ(dir->v_usecount, 1u);  // the mount released the caller's once
    // Reclaimed rather than left cached, so later tests count their own.
    KT_EXPECT_TRUE(vrecycle(dir));
}
