// FIFO vnodes on the host over a small in-test model of a connected pair
// of local-domain stream sockets (the socket layer itself is not built):
// the open rules for readers and writers, end-of-file once per period
// without writers, revoking, and a failed first open leaving nothing.

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kmem.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "vfs/miscfs/fifofs/fifo.h"
#include "vfs/miscfs/fifofs/fifo_socket_standin.h"
#include "vfs/tests/namecache_test_support.h"
#include "vfs/vfs_internal.h"

// The model: bytes sent on a socket land in its peer's receive buffer.
struct socket {
    kmutex_t own;
    kmutex_t* lock;
    struct socket* peer;
    std::string rcv;
    bool cantsend, cantrcv;
};

namespace {
int sockets_made, sockets_closed, fail_create_at;  // fail the n-th socreate (1-based), 0: never
}

extern "C" {
int socreate(int dom, struct socket** aso, int type, int, struct lwp*, struct socket* lockso) {
    if (dom != AF_LOCAL || type != SOCK_STREAM) return EINVAL;
    if (++sockets_made == fail_create_at) {
        --sockets_made;
        return ENOMEM;
    }
    auto* so = new socket{};
    mutex_init(&so->own, MUTEX_DEFAULT, SPL_NONE);
    so->lock = lockso != nullptr ? lockso->lock : &so->own;
    *aso = so;
    return 0;
}
int soclose(struct socket* so) {
    sockets_closed++;
    mutex_destroy(&so->own);
    delete so;
    return 0;
}
int unp_connect2(struct socket* so, struct socket* so2) {
    so->peer = so2;
    return 0;
}
// No request is modelled: each answers as the protocol would for one it
// does not know.
int soo_ioctl(struct file*, unsigned long, void*) { return EOPNOTSUPP; }
void socantsendmore(struct socket* so) { so->cantsend = true; }
void socantrcvmore(struct socket* so) { so->cantrcv = true; }
kmutex_t* solockptr(struct socket* so) { return so->lock; }
bool soreadable(const struct socket* so) { return !so->rcv.empty() || so->cantrcv; }
bool so_cantsendmore(struct socket* so) { return so->cantsend; }
bool so_cantrcvmore(struct socket* so) { return so->cantrcv; }
void so_clear_cantsendmore(struct socket* so) { so->cantsend = false; }
void so_clear_cantrcvmore(struct socket* so) { so->cantrcv = false; }
int sopoll(struct socket* so, int events) {
    int r = 0;
    if ((events & POLLIN) && soreadable(so)) r |= POLLIN;
    if ((events & POLLOUT) && !so->cantsend) r |= POLLOUT;
    return r;
}
// Never waits: the tests read only what is there.
int soreceive(struct socket* so, struct mbuf**, struct uio* uio, struct mbuf**, struct mbuf**, int* flagsp) {
    mutex_enter(so->lock);
    if (so->rcv.empty()) {
        const bool eof = so->cantrcv;
        mutex_exit(so->lock);
        if (eof) return 0;
        return (*flagsp & MSG_NBIO) ? EWOULDBLOCK : EDEADLK;  // a blocking read would sleep
    }
    const size_t n = uio->uio_resid < so->rcv.size() ? uio->uio_resid : so->rcv.size();
    std::string out = so->rcv.substr(0, n);
    so->rcv.erase(0, n);
    mutex_exit(so->lock);
    return uiomove(out.data(), n, uio);
}
int sosend(struct socket* so, struct mbuf*, struct uio* uio, struct mbuf*, struct mbuf*, int, struct lwp*) {
    mutex_enter(so->lock);
    if (so->cantsend) {
        mutex_exit(so->lock);
        return EIO;
    }
    std::string in(uio->uio_resid, '\0');
    mutex_exit(so->lock);
    const int error = uiomove(in.data(), in.size(), uio);
    mutex_enter(so->lock);
    if (error == 0) so->peer->rcv += in;
    mutex_exit(so->lock);
    return error;
}
}

namespace {

class FifoTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (vrele_lwp == nullptr) {
            vntblinit();
            vfs_opv_init(vfs_special_vnodeopv_descs);
        }
        vfs_test::namecache_up();
        sockets_made = sockets_closed = fail_create_at = 0;
        ASSERT_EQ(getnewvnode(VT_NON, nullptr, fifo_vnodeop_p, nullptr, &vp), 0);
        vp->v_type = VFIFO;
        vp->v_vflag |= VV_LOCKSWORK;
    }
    void TearDown() override {
        EXPECT_EQ(vp->v_fifoinfo, nullptr);  // every test closes what it opened
        vrele(vp);
        EXPECT_EQ(sockets_closed, sockets_made);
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
        sockets_made = sockets_closed = 0;
        fail_create_at = at;
        EXPECT_EQ(open(FREAD | FNONBLOCK), ENOMEM);
        EXPECT_EQ(vp->v_fifoinfo, nullptr);
        EXPECT_EQ(sockets_closed, sockets_made);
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
