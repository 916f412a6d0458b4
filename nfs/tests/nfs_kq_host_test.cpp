// Event notes on a mounted export: what the peer changes on a watched
// file reaches the notes through the poller's GETATTR calls to the
// scripted server, and only once the cached attributes have expired.

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "kern/tests/kauth_test_support.h"
#include "nfs/nfs_vnops.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "nfs/tests/nfs_calls_test_support.h"
#include "nfs/tests/nfs_host_env.h"
#include "nfs/tests/nfs_host_mount.h"
#include "sys/event.h"
#include "sys/eventvar.h"
#include "sys/file.h"
#include "sys/clock_intr.h"
#include "sys/select.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"

namespace {

using nfs_calls_test::args3;
using nfs_calls_test::fh_of;
using nfs_calls_test::file_attr;
using nfs_calls_test::node_of;
using nfs_host::Attr;
using nfs_host::Call;
using nfs_host::Reply;

constexpr uint32_t kGetattr = 1;
constexpr uint32_t kWrite = 0x2, kExtend = 0x4, kAttrib = 0x8, kLink = 0x10;

struct queue {
    struct kqueue kq{};
    queue() {
        kq.kq_queue.tqh_first = nullptr;
        kq.kq_queue.tqh_last = &kq.kq_queue.tqh_first;
        mutex_init(&kq.kq_mutex, MUTEX_DEFAULT, SPL_HIGH);
        selinit(&kq.kq_selinfo);
        cv_init(&kq.kq_waitcv, "kqueue");
    }
    ~queue() {
        cv_destroy(&kq.kq_waitcv);
        seldestroy(&kq.kq_selinfo);
        mutex_destroy(&kq.kq_mutex);
    }
};

// A poller period passes and the poller runs its round.
void settle() {
    nfs_host::Env::run_ticks(hz * 3);
    host::run_ready();
}

TEST(NfsKqueue, PeerChangesArriveThroughGetattr) {
    nfs_host::Env env;
    nfs_host::Server srv;
    const nfs_calls_test::thread_cred cred(1000, 100);
    Attr file = file_attr(0x44, 100);
    const std::vector<uint8_t> fh = fh_of(0x44);
    srv.on(3, kGetattr, [&](Call& c, Reply& r) {
        args3 a(c);
        if (a.fh == fh) r.fattr3(file);
        else r.fattr3(srv.root_attr);
    });
    nfs_host::Mount m(srv);
    ASSERT_EQ(m.error, 0);
    struct vnode* vp = node_of(m, fh, file);
    ASSERT_NE(vp, nullptr);
    (void)VOP_UNLOCK(vp);

    queue q;
    struct file f = {};
    struct knote kn = {};
    kn.kn_kq = &q.kq;
    kn.kn_obj = &f;
    kn.kn_kevent.filter = EVFILT_VNODE;
    kn.kn_sfflags = kWrite | kExtend | kAttrib | kLink;
    ASSERT_EQ(VOP_KQFILTER(vp, &kn), 0);
    // On the board a kernel thread runs with the kernel's credential; the
    // host's threads start without one.
    struct lwp* poller = nullptr;
    for (const host::kthread_record& k : host::kthreads_created)
        if (k.name == "nfskqpoll") poller = k.l;
    ASSERT_NE(poller, nullptr);
    kauth_cred_t kernel_cred = nfs_host::make_cred(0, 0);
    poller->l_cred = kernel_cred;
    settle();

    struct Row {
        const char* what;
        void (*change)(Attr*);
        uint32_t fflags;
    };
    const Row rows[] = {
        {"grown", [](Attr* a) { a->size = 5000, a->mtime_s++; }, kWrite | kExtend},
        {"touched", [](Attr* a) { a->mtime_ns = 7; }, kWrite},
        {"mode changed", [](Attr* a) { a->mode = 0600, a->ctime_s++; }, kAttrib},
        {"linked", [](Attr* a) { a->nlink = 2; }, kLink},
        {"nothing", [](Attr*) {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        kn.kn_kevent.fflags = 0;
        row.change(&file);
        // Still fresh attributes: the poller asks nothing, posts nothing.
        const int before = srv.count(kGetattr);
        settle();
        EXPECT_EQ(srv.count(kGetattr), before);
        EXPECT_EQ(kn.kn_kevent.fflags, 0u);
        // Expired: one GETATTR, and the difference is posted.
        time_second = time_second + 61;
        settle();
        EXPECT_EQ(srv.count(kGetattr), before + 1);
        EXPECT_EQ(kn.kn_kevent.fflags, row.fflags);
    }
    // The last detach ends the poller within a period.
    kn.kn_fop->f_detach(&kn);
    settle();
    EXPECT_TRUE(host::thread_done(poller));
    if (host::thread_done(poller)) kauth_cred_free(kernel_cred);
    vrele(vp);
}

}  // namespace
