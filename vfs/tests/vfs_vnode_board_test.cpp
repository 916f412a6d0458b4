// Vnodes on the board over the test file system: loaded, released,
// recycled and reloaded; last releases that cannot deactivate at once
// handed to the "vrele" thread, which sleeps for the vnode lock; and
// "vdrain" woken by the population limit.  The vnode layer is set up once
// as vfsinit does (without the clock, so the threads' one-second time-outs
// never run out here: every hand-over below is a wake-up).

#include "kern/tests/ktest_cpu.h"
#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/sched.h"
#include "sys/vnode.h"
#include "vfs/tests/namecache_test_support.h"
#include "vfs/tests/vnode_testfs.h"
#include "vfs/vfs_internal.h"

namespace {

struct mount* layer() {
    vfs_test::board_layer_up();  // reclaims purge the vnode's names too
    return testfs::mount();
}

// Gives the CPU away until done() holds.
template <class F>
bool wait_for(F done) {
    for (int i = 0; i < 10000 && !done(); i++) yield();
    return done();
}

// A desiredvnodes for the test, small enough that one deferred release
// wakes "vrele" (more than desiredvnodes / 256 pending).
class limit {
public:
    explicit limit(int v) : saved_(desiredvnodes) { desiredvnodes = v; }
    ~limit() { desiredvnodes = saved_; }
    limit(const limit&) = delete;
    limit& operator=(const limit&) = delete;

private:
    int saved_;
};

}  // namespace

KTEST(vnode, loaded_released_recycled_and_reloaded) {
    ktest_cpu::fixture f;
    limit l(200);
    struct mount* mp = layer();
    const int before = numvnodes;
    struct vnode* vp = nullptr;
    KT_ASSERT_EQ(testfs::get(mp, 1, &vp), 0);
    KT_EXPECT_EQ(testfs::st.loads, 1);
    KT_EXPECT_EQ(numvnodes, before + 1);
    KT_EXPECT_EQ(vp->v_mount, mp);
    vrele(vp);  // the lock is free: deactivated here
    KT_EXPECT_EQ(testfs::st.inactive_calls, 1);
    KT_EXPECT_TRUE(testfs::st.inactive_lwp == curlwp);

    struct vnode* again = nullptr;
    KT_ASSERT_EQ(testfs::get(mp, 1, &again), 0);
    KT_EXPECT_TRUE(again == vp);
    KT_EXPECT_EQ(testfs::st.loads, 1);
    KT_EXPECT_TRUE(vrecycle(again));
    KT_EXPECT_EQ(testfs::st.reclaims, 1);
    KT_EXPECT_EQ(numvnodes, before);

    KT_ASSERT_EQ(testfs::get(mp, 1, &vp), 0);
    KT_EXPECT_EQ(testfs::st.loads, 2);
    KT_EXPECT_EQ(vp->v_iflag & VI_CLEAN, 0);
    vref(vp);
    KT_EXPECT_FALSE(vrecycle(vp));  // two references: not reclaimed
    KT_EXPECT_EQ(testfs::st.reclaims, 1);
    vrele(vp);
    vrele(vp);
}

namespace {

struct release {
    struct vnode* vp;
    bool done;
};

void release_thread(void* arg) {
    auto* r = static_cast<release*>(arg);
    vrele(r->vp);
    r->done = true;
    kthread_exit(0);
}

}  // namespace

KTEST(vnode, deferred_releases_run_in_the_vrele_thread) {
    ktest_cpu::fixture f;
    limit l(200);
    struct mount* mp = layer();
    struct vnode* vp = nullptr;

    // Asynchronous: handed over whatever the lock's state.
    KT_ASSERT_EQ(testfs::get(mp, 2, &vp), 0);
    vrele_async(vp);
    KT_EXPECT_EQ(testfs::st.inactive_calls, 0);
    KT_EXPECT_TRUE(wait_for([] { return testfs::st.inactive_calls == 1; }));
    KT_EXPECT_TRUE(testfs::st.inactive_lwp == vrele_lwp);

    // The lock held by this thread: the releasing thread hands it over, and
    // "vrele" sleeps on the lock until this thread lets it go.
    KT_ASSERT_EQ(testfs::get(mp, 2, &vp), 0);
    KT_ASSERT_EQ(VOP_LOCK(vp, LK_EXCLUSIVE), 0);
    release r = {vp, false};
    KT_ASSERT_EQ(kthread_create(PRI_KERNEL, KTHREAD_MPSAFE, nullptr, release_thread, &r, nullptr, "vnrele"), 0);
    KT_EXPECT_TRUE(wait_for([&] { return r.done; }));
    for (int i = 0; i < 50; i++) yield();
    KT_EXPECT_EQ(testfs::st.inactive_calls, 1);
    KT_EXPECT_EQ(vrele_lwp->l_stat, LSSLEEP);
    (void)VOP_UNLOCK(vp);
    KT_EXPECT_TRUE(wait_for([] { return testfs::st.inactive_calls == 2; }));
    KT_EXPECT_TRUE(testfs::st.inactive_lwp == vrele_lwp);
    KT_EXPECT_EQ(vp->v_usecount, 0u);
}

KTEST(vnode, vdrain_brings_the_population_back_to_the_limit) {
    ktest_cpu::fixture f;
    struct mount* mp = layer();
    const int base = numvnodes;
    limit l(base + 10);  // allowance: base + 11
    for (uint32_t k = 0; k < 11; k++) {
        struct vnode* vp = nullptr;
        KT_ASSERT_EQ(testfs::get(mp, 10 + k, &vp), 0);
        vrele(vp);
    }
    for (int i = 0; i < 50; i++) yield();
    KT_EXPECT_EQ(numvnodes, base + 11);
    KT_EXPECT_EQ(testfs::st.reclaims, 0);
    struct vnode* vp = nullptr;
    KT_ASSERT_EQ(testfs::get(mp, 40, &vp), 0);  // one over: "vdrain" wakes
    KT_EXPECT_TRUE(wait_for([&] { return numvnodes == base + 10; }));
    KT_EXPECT_EQ(testfs::st.reclaims, 2);
    vrele(vp);
}
