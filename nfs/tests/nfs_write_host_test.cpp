// A WRITE sent from the writer's own pages: the writer returns only once
// no copy of the request points into them, including the copy a lower
// layer still holds after the reply came back.

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "nfs/nfs_vnops.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "nfs/nfsproto.h"
#include "nfs/tests/nfs_calls_test_support.h"
#include "nfs/tests/nfs_host_env.h"
#include "nfs/tests/nfs_host_mount.h"
#include "sys/lwp.h"
#include "sys/vnode.h"
#include "tests/host/host_threads.h"

namespace {

using nfs_calls_test::args3;
using nfs_calls_test::fh_of;
using nfs_calls_test::file_attr;
using nfs_calls_test::kuio;
using nfs_calls_test::node_of;
using nfs_host::Attr;
using nfs_host::Call;
using nfs_host::Reply;

constexpr uint32_t kWrite = 7;

// The server records the data and answers at once, but the layer below keeps its copy of the sent
// request. The test first shows the writer still asleep although the reply is in, then releases
// that copy and expects the call to finish with the whole buffer written.
TEST(NfsWrite, PageProtectedWriteWaitsForTheLastCopy) {
    nfs_host::Env env;
    nfs_host::Server srv;
    const nfs_calls_test::thread_cred cred(1000, 100);
    const Attr attr = file_attr(0x21);
    std::vector<uint8_t> received;
    // Reads the arguments after the handle in wire order: offset, byte count, stability, data.
    // Each read moves the cursor, so the unused ones must still be read.
    srv.on(3, kWrite, [&](Call& c, Reply& r) {
        args3 a(c);
        a.rest.u64();
        const uint32_t count = a.rest.u32();
        a.rest.u32();
        received = a.rest.opaque();
        r.write3(&attr, &attr, count, NFSV3WRITE_FILESYNC, 0x1111);
    });
    nfs_host::Mount m(srv);
    ASSERT_EQ(m.error, 0);
    struct Job {
        struct vnode* vp;
        std::vector<uint8_t> src = std::vector<uint8_t>(3000, 0x5a);
        int error = -1;
        // error and resid start at values a successful write has to overwrite, so a thread that
        // never ran cannot pass.
        size_t resid = 1;
    } job{node_of(m, fh_of(0x21), attr)};
    ASSERT_NE(job.vp, nullptr);

    // Set before the thread starts, so that the first request is already held.
    srv.hold_sends = true;
    struct lwp* l = host::thread_start(
        "writer", [](void* arg) {
            auto* j = static_cast<Job*>(arg);
            kuio k(j->src.data(), j->src.size(), 0, UIO_WRITE);
            int iomode = NFSV3WRITE_FILESYNC;
            bool stale = false;
            j->error = nfs_writerpc(j->vp, &k.uio, &iomode, true, &stale);
            j->resid = k.uio.uio_resid;
        },
        &job, PRI_KERNEL);
    for (int i = 0; i < 100 && srv.count(kWrite) == 0; i++) {
        nfs_host::Env::run_ticks(1);
        host::run_ready();
    }
    ASSERT_EQ(srv.count(kWrite), 1);
    EXPECT_EQ(received, job.src);
    // Answered, but a copy of the request still points into the pages.
    nfs_host::Env::run_ticks(hz);
    host::run_ready();
    EXPECT_GE(srv.held(), 1);
    EXPECT_FALSE(host::thread_done(l));
    // The wait message tells this sleep apart from a wait for the reply.
    EXPECT_STREQ(l->l_wmesg, "nfsmblk");

    // The held copies must go before the join, since the writer cannot return while they exist.
    srv.free_held();
    nfs_host::join({l});
    EXPECT_EQ(job.error, 0);
    EXPECT_EQ(job.resid, 0u);
    EXPECT_EQ(srv.count(kWrite), 1);
    vput(job.vp);
}

}  // namespace
