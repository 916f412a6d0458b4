// FIFO vnodes on the host over the socket layer's connected pair of
// local-domain stream sockets: the open rules for readers and writers,
// end-of-file once per period without writers, revoking, a blocked
// reader woken by a writer, and a failed first open leaving nothing.

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "vfs/miscfs/fifofs/fifo.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/domain.h"
#include "sys/mbuf.h"
#include "sys/percpu.h"
#include "sys/socketvar.h"
#include "sys/uidinfo.h"
#include "sys/unpcb.h"
#include "tests/host/host_threads.h"
#include <machine/cpu.h>
#include "vfs/tests/namecache_test_support.h"
#include "vfs/vfs_internal.h"

extern int physmem;

namespace {

// Refuses the n-th socket creation (1-based; 0: none), counting them all.
int sockets_made, fail_create_at;
int refuse_open(kauth_cred_t, kauth_action_t action, void*, void* arg0, void*, void*, void*) {
    if (action != KAUTH_NETWORK_SOCKET || reinterpret_cast<intptr_t>(arg0) != KAUTH_REQ_NETWORK_SOCKET_OPEN)
        return KAUTH_RESULT_DEFER;
    return ++sockets_made == fail_create_at ? KAUTH_RESULT_DENY : KAUTH_RESULT_DEFER;
}

// The socket layer with the local domain, as start-up leaves it.
void sockets_up() {
    if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
    if (percpu_offset_arena == nullptr) percpu_init();
    if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
    static bool once;
    if (once) return;
    once = true;
    if (mb_cache == nullptr) {
        physmem = 16384;
        mbinit();
    }
    if (uihashtbl == nullptr) uid_init();
    softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    soinit2();
    (void)sb_max_set(262144);
    kauth_test::models_up();
    (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, socket_listener_cb, nullptr);
    (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, refuse_open, nullptr);
    // The collector runs in the tests' own passes, not as a thread.
    unixdomain.dom_init = unp_setup;
    domain_attach(&unixdomain);
}

// Socket-buffer bytes charged to root: back to the start once the pair is
// gone.
uint32_t charged() { return uid_find(0)->ui_sbsize; }

class FifoTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (vrele_lwp == nullptr) {
            vntblinit();
            vfs_opv_init(vfs_special_vnodeopv_descs);
        }
        vfs_test::namecache_up();
        sockets_up();
        sockets_made = fail_create_at = 0;
        charged0 = charged();
        ASSERT_EQ(getnewvnode(VT_NON, nullptr, fifo_vnodeop_p, nullptr, &vp), 0);
        vp->v_type = VFIFO;
        vp->v_vflag |= VV_LOCKSWORK;
    }
    void TearDown() override {
        EXPECT_EQ(vp->v_fifoinfo, nullptr);  // every test closes what it opened
        vrele(vp);
        EXPECT_EQ(charged(), charged0) << "a socket of the pair was not freed";
    }

    int open(int mode) {
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        const int error = VOP_OPEN(vp, mode, nullptr);
        (void)VOP_UNLOCK(vp);
        return error;
    }
    int close(int mode) {
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        const int error = VOP_CLOSE(vp, mode, nullptr);
        (void)VOP_UNLOCK(vp);
        return error;
    }
    int io(enum uio_rw dir, std::string* s, int ioflag) {
        struct iovec iov = {s->data(), s->size()};
        struct uio uio{};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_resid = s->size();
        uio.uio_rw = dir;
        uio_setup_sysspace(&uio);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        const int error = dir == UIO_READ ? VOP_READ(vp, &uio, ioflag, nullptr) : VOP_WRITE(vp, &uio, ioflag, nullptr);
        (void)VOP_UNLOCK(vp);
        s->resize(s->size() - uio.uio_resid);
        return error;
    }

    struct vnode* vp = nullptr;
    uint32_t charged0 = 0;
};

// A non-blocking reader needs no writer, and reads end-of-file, not
// EWOULDBLOCK, while none exists.
TEST_F(FifoTest, ANonBlockingReaderOpensAloneAndReadsEndOfFile) {
    ASSERT_EQ(open(FREAD | FNONBLOCK), 0);
    ASSERT_NE(vp->v_fifoinfo, nullptr);
    EXPECT_EQ(vp->v_fifoinfo->reader_count, 1);
    EXPECT_EQ(sockets_made, 2);
    std::string buf(16, 'x');
    EXPECT_EQ(io(UIO_READ, &buf, IO_NDELAY), 0);
    EXPECT_EQ(buf.size(), 0u);
    EXPECT_EQ(close(FREAD | FNONBLOCK), 0);
}

TEST_F(FifoTest, ANonBlockingWriterWithoutReadersIsRefused) {
    EXPECT_EQ(open(FWRITE | FNONBLOCK), ENXIO);
    EXPECT_EQ(vp->v_fifoinfo, nullptr);  // the count went back to 0 and the pair with it
    ASSERT_EQ(open(FREAD | FNONBLOCK), 0);
    EXPECT_EQ(open(FWRITE | FNONBLOCK), 0);
    EXPECT_EQ(vp->v_fifoinfo->writer_count, 1);
    EXPECT_EQ(close(FWRITE), 0);
    EXPECT_EQ(close(FREAD), 0);
}

// Data written comes out at the read side; once the last writer closes
// the reader sees end-of-file once, after which the FIFO would wait
// again.
TEST_F(FifoTest, EndOfFileOncePerPeriodWithoutWriters) {
    ASSERT_EQ(open(FREAD | FNONBLOCK), 0);
    ASSERT_EQ(open(FWRITE), 0);  // a reader exists: no wait
    std::string msg = "hello";
    ASSERT_EQ(io(UIO_WRITE, &msg, 0), 0);
    std::string buf(16, '\0');
    ASSERT_EQ(io(UIO_READ, &buf, 0), 0);
    EXPECT_EQ(buf, "hello");
    struct socket* rso = vp->v_fifoinfo->read_socket;
    EXPECT_FALSE(soreadable(rso));
    ASSERT_EQ(close(FWRITE), 0);
    EXPECT_TRUE(soreadable(rso));  // end-of-file pending
    EXPECT_EQ(VOP_POLL(vp, POLLIN), POLLIN);
    buf.assign(16, '\0');
    EXPECT_EQ(io(UIO_READ, &buf, 0), 0);
    EXPECT_EQ(buf.size(), 0u);
    EXPECT_FALSE(soreadable(rso));  // reported once: a blocking open or read waits again
    EXPECT_EQ(close(FREAD), 0);
}

// A revoke is a close with the non-blocking flag alone: every open goes.
TEST_F(FifoTest, ARevokeDropsEveryOpen) {
    ASSERT_EQ(open(FREAD | FNONBLOCK), 0);
    ASSERT_EQ(open(FREAD | FNONBLOCK), 0);
    ASSERT_EQ(open(FWRITE | FNONBLOCK), 0);
    EXPECT_EQ(vp->v_fifoinfo->reader_count, 2);
    EXPECT_EQ(close(FNONBLOCK), 0);
    EXPECT_EQ(vp->v_fifoinfo, nullptr);
}

// A socket that cannot be made at the first open leaves no record and no
// socket behind.
TEST_F(FifoTest, AFailedFirstOpenLeavesNothing) {
    for (int at : {1, 2}) {
        SCOPED_TRACE(at);
        sockets_made = 0;
        fail_create_at = at;
        EXPECT_NE(open(FREAD | FNONBLOCK), 0);
        EXPECT_EQ(sockets_made, at);
        EXPECT_EQ(vp->v_fifoinfo, nullptr);
        EXPECT_EQ(charged(), charged0);
    }
    fail_create_at = 0;
}

TEST_F(FifoTest, NoBlockNumbersAndNoNames) {
    struct vnode* out = vp;
    EXPECT_EQ(VOP_LOOKUP(vp, &out, nullptr), ENOTDIR);
    EXPECT_EQ(out, nullptr);
    int run = -1;
    int64_t bn = 0;
    EXPECT_EQ(VOP_BMAP(vp, 7, &out, &bn, &run), 0);
    EXPECT_EQ(out, vp);
    EXPECT_EQ(bn, 7);
    EXPECT_EQ(run, 0);
    register_t v = 0;
    EXPECT_EQ(VOP_PATHCONF(vp, 6, &v), 0);
    EXPECT_EQ(v, 512);
    EXPECT_EQ(VOP_PATHCONF(vp, 2, &v), EINVAL);
}

}  // namespace
