// Local-domain sockets through the socket layer's engines, on a test
// process with a descriptor table: datagram truncation, descriptors
// passed in flight with their counts and limit, and the collector's
// passes over messages nobody can read any more.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <machine/cpu.h>

#include "kern/tests/fd_test_process.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/mbuf.h"
#include "sys/percpu.h"
#include "sys/pool.h"
#include "sys/protosw.h"
#include "sys/resourcevar.h"
#include "sys/rwlock.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/uidinfo.h"
#include "sys/uio.h"
#include "sys/unpcb.h"
#include "tests/host/host_kernel.h"
#include "net/tests/net_host_setup.h"
#include "tests/host/host_threads.h"

extern int physmem;
extern "C" const struct fileops socketops;

namespace {

struct Unp : ::testing::Test, protected fd_test::test_process {
    static void SetUpTestSuite() {
        net_host_setup();
        static bool once;
        if (!once) {
            once = true;
            softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
            soinit2();
            kauth_test::models_up();
            (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, socket_listener_cb, nullptr);
            // The tests run the collector's passes themselves.
            unixdomain.dom_init = unp_setup;
            domain_attach(&unixdomain);
        }
    }
    void SetUp() override {
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        ASSERT_EQ(sb_max_set(262144), 0);
        start(777);
        rw_init(&cwdi.dirs_lock);
        tp.p_cwdi = &cwdi;
        saved_maxfiles = maxfiles;
        charged0 = uid_find(0)->ui_sbsize;
        mb0 = pool_cache_outstanding(mb_cache);
    }
    void TearDown() override {
        for (int fd : fds)
            if (fd_getfile(static_cast<unsigned>(fd)) != nullptr) (void)fd_close(static_cast<unsigned>(fd));
        fds.clear();
        unp_gc_pass();
        unp_gc_pass();
        finish();
        maxfiles = saved_maxfiles;
        EXPECT_EQ(unp_rights, 0u) << "descriptors left in flight";
        EXPECT_EQ(uid_find(0)->ui_sbsize, charged0) << "a socket was not freed";
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mb0) << "mbufs not returned";
    }

    // A connected pair on descriptors a and b.
    void pair(int type, int* a, int* b) {
        struct socket *so1 = nullptr, *so2 = nullptr;
        ASSERT_EQ(fsocreate(AF_LOCAL, &so1, type, 0, a), 0);
        fds.push_back(*a);
        ASSERT_EQ(socreate(AF_LOCAL, &so2, type, 0, curlwp, so1), 0);
        *b = adopt(so2);
        solock(so1);
        ASSERT_EQ(soconnect2(so1, so2), 0);
        if (type == SOCK_DGRAM) { ASSERT_EQ(soconnect2(so2, so1), 0); }
        sounlock(so1);
    }
    struct proc* curproc_() { return curlwp->l_proc; }
    // A listener on descriptor l with one unaccepted connection, queued,
    // whose peer is on descriptor c.  (A listener needs a bound name; the
    // queue is made by hand.)
    void queued_connection(int* l, int* c, struct socket** queued) {
        struct socket* ls = nullptr;
        ASSERT_EQ(fsocreate(AF_LOCAL, &ls, SOCK_STREAM, 0, l), 0);
        fds.push_back(*l);
        ASSERT_EQ(solisten(ls, 4, curlwp), EINVAL);  // unbound, but moved to the domain lock
        solock(ls);
        ls->so_options |= SO_ACCEPTCONN;
        ls->so_qlimit = 4;
        *queued = sonewconn(ls, false);
        sounlock(ls);
        ASSERT_NE(*queued, nullptr);
        struct socket* cs = nullptr;
        ASSERT_EQ(socreate(AF_LOCAL, &cs, SOCK_STREAM, 0, curlwp, ls), 0);
        *c = adopt(cs);
        solock(cs);
        ASSERT_EQ(soconnect2(cs, *queued), 0);
        sounlock(cs);
    }
    // A descriptor for a socket made without one.
    int adopt(struct socket* so) {
        struct file* fp;
        int fd = -1;
        EXPECT_EQ(fd_allocfile(&fp, &fd), 0);
        fp->f_flag = FREAD | FWRITE;
        fp->f_type = FTYPE_SOCKET;
        fp->f_ops = &socketops;
        fp->f_data = so;
        fd_affix(curproc_(), fp, static_cast<unsigned>(fd));
        fds.push_back(fd);
        return fd;
    }
    static int sndbuf(int fd, int size) {
        struct sockopt so;
        sockopt_init(&so, SOL_SOCKET, SO_SNDBUF, 0);
        (void)sockopt_setint(&so, size);
        const int error = sosetopt(sock(fd), &so);
        sockopt_destroy(&so);
        return error;
    }
    // Sends chunk after chunk without waiting until the peer is full: the
    // bytes taken.
    static size_t fill(int fd) {
        const std::string chunk(512, 'f');
        size_t sent = 0, left = 0;
        for (int i = 0; i < 4096; i++) {
            const int error = send(fd, chunk, nullptr, MSG_NOWAIT, &left);
            sent += chunk.size() - left;
            if (error != 0) break;
        }
        return sent;
    }
    static uint32_t user_charge() { return uid_find(0)->ui_sbsize; }
    static struct socket* sock(int fd) {
        struct file* fp = fd_getfile(static_cast<unsigned>(fd));
        EXPECT_NE(fp, nullptr);
        fd_putfile(static_cast<unsigned>(fd));
        return static_cast<struct socket*>(fp->f_data);
    }
    static struct file* file(int fd) {
        struct file* fp = fd_getfile(static_cast<unsigned>(fd));
        if (fp != nullptr) fd_putfile(static_cast<unsigned>(fd));
        return fp;
    }
    static struct mbuf* rights(const std::vector<int>& passed) {
        struct mbuf* m = m_get(MBUF_WAIT, MT_CONTROL);
        auto* cm = mtod(m, struct cmsghdr*);
        memset(cm, 0, 16);
        cm->cmsg_len = static_cast<socklen_t>(16 + 4 * passed.size());
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        memcpy(CMSG_DATA(cm), passed.data(), 4 * passed.size());
        m->m_len = static_cast<int>(cm->cmsg_len);
        return m;
    }
    static int send(int fd, const std::string& data, struct mbuf* control = nullptr, int flags = 0,
                    size_t* left = nullptr) {
        std::string copy = data;
        struct iovec iov = {copy.data(), copy.size()};
        struct uio uio{};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_resid = copy.size();
        uio.uio_rw = UIO_WRITE;
        uio_setup_sysspace(&uio);
        const int error = sosend(sock(fd), nullptr, &uio, nullptr, control, flags, curlwp);
        if (left != nullptr) *left = uio.uio_resid;
        return error;
    }
    static int recv(int fd, std::string* out, size_t len, int* flags, struct mbuf** control = nullptr) {
        out->assign(len, '\0');
        struct iovec iov = {out->data(), len};
        struct uio uio{};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_resid = len;
        uio.uio_rw = UIO_READ;
        uio_setup_sysspace(&uio);
        const int error = soreceive(sock(fd), nullptr, &uio, nullptr, control, flags);
        out->resize(len - uio.uio_resid);
        return error;
    }
    void close_fd(int fd) {
        ASSERT_NE(fd_getfile(static_cast<unsigned>(fd)), nullptr);
        (void)fd_close(static_cast<unsigned>(fd));
    }

    // Options at the local level, through the protocol.
    static int setopt(int fd, int name, int v) {
        struct sockopt so;
        sockopt_init(&so, SOL_LOCAL, name, 0);
        (void)sockopt_setint(&so, v);
        struct socket* s = sock(fd);
        solock(s);
        const int error = s->so_proto->pr_ctloutput(PRCO_SETOPT, s, &so);
        sounlock(s);
        sockopt_destroy(&so);
        return error;
    }
    static int getopt(int fd, int name, void* out, size_t len) {
        struct sockopt so;
        sockopt_init(&so, SOL_LOCAL, name, 0);
        struct socket* s = sock(fd);
        solock(s);
        int error = s->so_proto->pr_ctloutput(PRCO_GETOPT, s, &so);
        sounlock(s);
        if (error == 0) error = sockopt_get(&so, out, len);
        sockopt_destroy(&so);
        return error;
    }
    // net.local.<type>.pcblist as a reader of the tree calls it.
    static int pcblist(int type, std::vector<struct unpcb_info>* out, int count = 0x7fffffff) {
        const int oname[8] = {4, AF_LOCAL, type, 99, 0, 0, static_cast<int>(sizeof(struct unpcb_info)), count};
        size_t len = 0;
        sysctl_lock(false);
        int error = sysctl_unpcblist(oname + 4, 4, nullptr, &len, nullptr, 0, oname, curlwp, nullptr);
        sysctl_unlock();
        if (error != 0) return error;
        out->assign(len / sizeof(struct unpcb_info), {});
        len = out->size() * sizeof(struct unpcb_info);
        sysctl_lock(false);
        error = sysctl_unpcblist(oname + 4, 4, out->data(), &len, nullptr, 0, oname, curlwp, nullptr);
        sysctl_unlock();
        out->resize(len / sizeof(struct unpcb_info));
        return error;
    }

    struct cwdinfo cwdi = {};
    std::vector<int> fds;
    int saved_maxfiles = 0;
    uint32_t charged0 = 0;
    unsigned mb0 = 0;
};

// A long datagram into a short buffer: the rest is cut off and flagged,
// and a peek leaves the whole record in place.
TEST_F(Unp, ADatagramIntoAShortBufferIsTruncatedAndAPeekKeepsIt) {
    int a, b;
    pair(SOCK_DGRAM, &a, &b);
    ASSERT_EQ(send(a, std::string(100, 'd')), 0);
    std::string got;
    int flags = MSG_PEEK;
    ASSERT_EQ(recv(b, &got, 10, &flags), 0);
    EXPECT_EQ(got, std::string(10, 'd'));
    EXPECT_TRUE(flags & MSG_TRUNC);
    EXPECT_EQ(sock(b)->so_rcv.sb_cc, 100u + sun_noname.sun_len);
    flags = 0;
    ASSERT_EQ(recv(b, &got, 10, &flags), 0);
    EXPECT_TRUE(flags & MSG_TRUNC);
    EXPECT_EQ(sock(b)->so_rcv.sb_cc, 0u);
}

TEST_F(Unp, ADatagramAboveTheBufferLimitIsTooLong) {
    int a, b;
    pair(SOCK_DGRAM, &a, &b);
    EXPECT_EQ(send(a, std::string(sock(a)->so_snd.sb_hiwat + 1, 'x')), EMSGSIZE);
    EXPECT_EQ(sock(b)->so_rcv.sb_cc, 0u);
}

// A descriptor passed over a stream arrives as a new descriptor of the
// same file; while in flight it is counted in the file and globally.
TEST_F(Unp, APassedDescriptorIsCountedInFlightAndArrivesUsable) {
    int a, b, c, d;
    pair(SOCK_STREAM, &a, &b);
    pair(SOCK_STREAM, &c, &d);
    struct file* fc = file(c);
    const uint32_t refs0 = fc->f_refs;
    ASSERT_EQ(send(a, "x", rights({c})), 0);
    EXPECT_EQ(fc->f_inflight, 1u);
    EXPECT_EQ(fc->f_refs, refs0 + 1);
    EXPECT_EQ(unp_rights, 1u);
    std::string got;
    int flags = 0;
    struct mbuf* control = nullptr;
    ASSERT_EQ(recv(b, &got, 8, &flags, &control), 0);
    ASSERT_NE(control, nullptr);
    auto* cm = mtod(control, struct cmsghdr*);
    ASSERT_EQ(cm->cmsg_len, 20u);
    int newfd = -1;
    memcpy(&newfd, CMSG_DATA(cm), 4);
    m_freem(control);
    fds.push_back(newfd);
    EXPECT_EQ(file(newfd), fc);
    EXPECT_EQ(fc->f_inflight, 0u);
    EXPECT_EQ(unp_rights, 0u);
    // Usable: data sent on the received descriptor reaches c's peer.
    ASSERT_EQ(send(newfd, "via"), 0);
    ASSERT_EQ(recv(d, &got, 8, &flags), 0);
    EXPECT_EQ(got, "via");
}

// The descriptors in flight are bounded by half the open-file limit; a
// refused message gives back every count it took.
TEST_F(Unp, MoreDescriptorsInFlightThanHalfTheFileLimitAreRefused) {
    int a, b, c, d;
    pair(SOCK_STREAM, &a, &b);
    pair(SOCK_STREAM, &c, &d);
    maxfiles = 4;
    struct file* fc = file(c);
    // Refused whole: the data it came with counts as not sent, so the
    // call cannot report a partial success.
    size_t left = 0;
    EXPECT_EQ(send(a, "xyz", rights({c, d, c}), 0, &left), EAGAIN);
    EXPECT_EQ(left, 3u);
    EXPECT_EQ(sock(b)->so_rcv.sb_cc, 0u);
    EXPECT_EQ(unp_rights, 0u);
    EXPECT_EQ(fc->f_inflight, 0u);
    ASSERT_EQ(send(a, "x", rights({c, d})), 0);
    EXPECT_EQ(unp_rights, 2u);
    EXPECT_EQ(send(a, "y", rights({c})), EAGAIN);
    EXPECT_EQ(unp_rights, 2u);
}

TEST_F(Unp, ABadDescriptorRefusesTheWholeMessage) {
    int a, b, c, d;
    pair(SOCK_STREAM, &a, &b);
    pair(SOCK_STREAM, &c, &d);
    struct file* fc = file(c);
    const uint32_t refs0 = fc->f_refs;
    EXPECT_EQ(send(a, "x", rights({c, 60})), EBADF);
    EXPECT_EQ(fc->f_refs, refs0);
    EXPECT_EQ(fc->f_inflight, 0u);
    EXPECT_EQ(unp_rights, 0u);
}

// A control-only message on an unconnected stream reaches the protocol,
// which refuses it and returns the descriptors it carried.
TEST_F(Unp, AControlOnlySendOnAnUnconnectedStreamGivesItsRightsBack) {
    int a, b;
    pair(SOCK_STREAM, &a, &b);
    int lone;
    ASSERT_EQ(fsocreate(AF_LOCAL, nullptr, SOCK_STREAM, 0, &lone), 0);
    fds.push_back(lone);
    struct file* fa = file(a);
    const uint32_t refs0 = fa->f_refs;
    EXPECT_EQ(send(lone, "", rights({a})), ENOTCONN);
    unp_gc_pass();
    EXPECT_EQ(unp_rights, 0u);
    EXPECT_EQ(fa->f_refs, refs0);
}

// A rights message left unread in a socket that is closed: the files it
// carried are closed by the collector.
TEST_F(Unp, TheCollectorClosesFilesLeftInAClosedSocket) {
    int a, b, c, d;
    pair(SOCK_STREAM, &a, &b);
    pair(SOCK_STREAM, &c, &d);
    ASSERT_EQ(send(a, "x", rights({c})), 0);
    close_fd(c);  // only the message holds c now
    EXPECT_EQ((sock(d)->so_state & SS_CANTRCVMORE), 0);
    close_fd(b);
    EXPECT_EQ(unp_rights, 1u);
    unp_gc_pass();
    EXPECT_EQ(unp_rights, 0u);
    EXPECT_NE(sock(d)->so_state & SS_CANTRCVMORE, 0) << "c was not closed";
}

// Two sockets that hold each other only in unread messages are both
// closed, and their buffers with them.
TEST_F(Unp, TheCollectorBreaksACycleOfSocketsHoldingEachOther) {
    int a, b;
    pair(SOCK_STREAM, &a, &b);
    ASSERT_EQ(send(a, "x", rights({a})), 0);  // a's file waits in b
    ASSERT_EQ(send(b, "y", rights({b})), 0);  // b's file waits in a
    close_fd(a);
    close_fd(b);
    EXPECT_EQ(unp_rights, 2u);
    unp_gc_pass();  // the sweep flushes both
    unp_gc_pass();  // the discards close them
    EXPECT_EQ(unp_rights, 0u);
    // TearDown sees every buffer charge returned.
}

// A reachable socket's messages are kept: the collector only sweeps what
// nobody can read.
TEST_F(Unp, TheCollectorKeepsMessagesOfReachableSockets) {
    int a, b, c, d;
    pair(SOCK_STREAM, &a, &b);
    pair(SOCK_STREAM, &c, &d);
    ASSERT_EQ(send(a, "x", rights({c})), 0);
    close_fd(c);
    unp_gc_pass();
    EXPECT_EQ(unp_rights, 1u);
    EXPECT_EQ(sock(d)->so_state & SS_CANTRCVMORE, 0);
}

// Credentials ride on the first stream send only once asked for.
TEST_F(Unp, CredentialsComeWithTheFirstStreamSendOnly) {
    int a, b;
    pair(SOCK_STREAM, &a, &b);
    struct socket* sb = sock(b);
    solock(sb);
    sotounpcb(sb)->unp_flags |= UNP_WANTCRED;
    sounlock(sb);
    ASSERT_EQ(send(a, "1"), 0);
    ASSERT_EQ(send(a, "2"), 0);
    std::string got;
    int flags = 0;
    struct mbuf* control = nullptr;
    ASSERT_EQ(recv(b, &got, 1, &flags, &control), 0);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(mtod(control, struct cmsghdr*)->cmsg_type, SCM_CREDS);
    m_freem(control);
    control = nullptr;
    ASSERT_EQ(recv(b, &got, 1, &flags, &control), 0);
    EXPECT_EQ(got, "2");
    EXPECT_EQ(control, nullptr);
}

// A sender's limits shrink by what waits in the peer and come back as it
// is read.
TEST_F(Unp, BackPressureChargesTheSenderAndReadingReturnsIt) {
    int a, b;
    pair(SOCK_STREAM, &a, &b);
    struct socket* sa = sock(a);
    const u_long hiwat0 = sa->so_snd.sb_hiwat, mbmax0 = sa->so_snd.sb_mbmax;
    ASSERT_EQ(send(a, std::string(1000, 'p')), 0);
    EXPECT_EQ(sa->so_snd.sb_hiwat, hiwat0 - 1000);
    EXPECT_LT(sa->so_snd.sb_mbmax, mbmax0);
    std::string got;
    int flags = 0;
    ASSERT_EQ(recv(b, &got, 1000, &flags), 0);
    EXPECT_EQ(sa->so_snd.sb_hiwat, hiwat0);
    EXPECT_EQ(sa->so_snd.sb_mbmax, mbmax0);
}

// A message read without room for its control gives back its own
// descriptors only; the next message's stay in flight.
TEST_F(Unp, DroppingOneMessagesRightsLeavesTheNextMessages) {
    int a, b, c, d;
    pair(SOCK_STREAM, &a, &b);
    pair(SOCK_STREAM, &c, &d);
    ASSERT_EQ(send(a, "1", rights({c})), 0);
    ASSERT_EQ(send(a, "2", rights({d})), 0);
    EXPECT_EQ(unp_rights, 2u);
    std::string got;
    int flags = 0;
    ASSERT_EQ(recv(b, &got, 1, &flags), 0);  // no control buffer: disposed
    EXPECT_EQ(got, "1");
    unp_gc_pass();
    EXPECT_EQ(unp_rights, 1u);
    EXPECT_EQ(file(d)->f_inflight, 1u);
    EXPECT_EQ(file(c)->f_inflight, 0u);
}

// Option 1 reads back as set; option 3 gives each end of a pair the
// other's identity (the same process here).
TEST_F(Unp, OptionsSetReadAndThePeerIdentity) {
    int a, b;
    pair(SOCK_STREAM, &a, &b);
    int v = -1;
    ASSERT_EQ(getopt(a, LOCAL_CREDS, &v, sizeof v), 0);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(setopt(a, LOCAL_CREDS, 1), 0);
    ASSERT_EQ(getopt(a, LOCAL_CREDS, &v, sizeof v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(setopt(a, 77, 1), ENOPROTOOPT);
    struct unpcbid id{};
    ASSERT_EQ(getopt(a, LOCAL_PEEREID, &id, sizeof id), 0);
    EXPECT_EQ(id.unp_pid, 777);
    ASSERT_EQ(getopt(b, LOCAL_PEEREID, &id, sizeof id), 0);
    EXPECT_EQ(id.unp_pid, 777);
    int lone;
    ASSERT_EQ(fsocreate(AF_LOCAL, nullptr, SOCK_STREAM, 0, &lone), 0);
    fds.push_back(lone);
    EXPECT_EQ(getopt(lone, LOCAL_PEEREID, &id, sizeof id), EINVAL);
}

// The listing shows the connected pair with each end naming the other; a
// security listener that denies seeing a socket hides it, whatever the
// socket layer's own listener allows.
int deny_cansee(kauth_cred_t, kauth_action_t action, void*, void* arg0, void*, void*, void*) {
    return action == KAUTH_NETWORK_SOCKET && reinterpret_cast<intptr_t>(arg0) == KAUTH_REQ_NETWORK_SOCKET_CANSEE
               ? KAUTH_RESULT_DENY
               : KAUTH_RESULT_DEFER;
}
TEST_F(Unp, ThePcbListShowsAConnectedPairAndHidesWhatIsDenied) {
    int a, b;
    pair(SOCK_SEQPACKET, &a, &b);
    std::vector<struct unpcb_info> recs;
    ASSERT_EQ(pcblist(SOCK_SEQPACKET, &recs), 0);
    ASSERT_EQ(recs.size(), 2u);
    for (const auto& r : recs) {
        EXPECT_EQ(r.ki_family, 1u);
        EXPECT_EQ(r.ki_type, static_cast<uint32_t>(SOCK_SEQPACKET));
        EXPECT_NE(r.ki_sostate & SS_ISCONNECTED, 0u);
        EXPECT_EQ(r.ki_s._kis_src.sun_len, 2);  // unbound
    }
    EXPECT_EQ(recs[0].ki_conn, recs[1].ki_pcbaddr);
    EXPECT_EQ(recs[1].ki_conn, recs[0].ki_pcbaddr);
    ASSERT_EQ(pcblist(SOCK_STREAM, &recs), 0);
    EXPECT_EQ(recs.size(), 0u);
    // A wrong record size is refused.
    const int oname[8] = {4, AF_LOCAL, SOCK_SEQPACKET, 99, 0, 0, 100, 1};
    struct unpcb_info one;
    size_t len = sizeof one;
    sysctl_lock(false);
    EXPECT_EQ(sysctl_unpcblist(oname + 4, 4, &one, &len, nullptr, 0, oname, curlwp, nullptr), EINVAL);
    sysctl_unlock();

    kauth_listener_t deny = kauth_listen_scope(KAUTH_SCOPE_NETWORK, deny_cansee, nullptr);
    ASSERT_EQ(pcblist(SOCK_SEQPACKET, &recs), 0);
    EXPECT_EQ(recs.size(), 0u);
    kauth_unlisten_scope(deny);
}

// Sockets closed by the collector get their own buffers' charges back: a
// socket passed inside another that is passed inside a third.
TEST_F(Unp, TheCollectorFollowsNestedMessages) {
    int a, b, c, d, e, f;
    pair(SOCK_STREAM, &a, &b);
    pair(SOCK_STREAM, &c, &d);
    pair(SOCK_STREAM, &e, &f);
    ASSERT_EQ(send(e, "x", rights({e})), 0);  // e waits in f
    ASSERT_EQ(send(c, "y", rights({f})), 0);  // f waits in d
    close_fd(e);
    close_fd(f);
    unp_gc_pass();
    // d is open, so f (and e inside it) stay reachable.
    EXPECT_EQ(unp_rights, 2u);
    (void)a;
    (void)b;
}

// The engines over a local pair: a shut-down sender leaves its empty peer
// reading end-of-file; a full peer makes a no-wait send fail rather than
// wait; a waiting MSG_WAITALL read ended by a restart loses nothing.
TEST_F(Unp, AShutDownPeerReadsEndOfFile) {
    int a, b;
    pair(SOCK_STREAM, &a, &b);
    ASSERT_EQ(soshutdown(sock(a), SHUT_WR), 0);
    std::string got;
    int flags = 0;
    EXPECT_EQ(recv(b, &got, 10, &flags), 0);
    EXPECT_EQ(got, "");
    EXPECT_EQ(send(a, "late"), EPIPE);
}

TEST_F(Unp, ANoWaitSendIntoAFullPeerFails) {
    int a, b;
    pair(SOCK_STREAM, &a, &b);
    const std::string chunk(512, 'f');
    int sent = 0, error = 0;
    while ((error = send(a, chunk, nullptr, MSG_NOWAIT)) == 0 && sent < 100) sent++;
    EXPECT_EQ(error, EWOULDBLOCK);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, 100);
    // Reading gives the sender its room back.
    std::string got;
    int flags = 0;
    ASSERT_EQ(recv(b, &got, 4096, &flags), 0);
    EXPECT_EQ(send(a, chunk, nullptr, MSG_NOWAIT), 0);
}

struct waitall_arg {
    int fd;
    int error = -1;
    std::string got{};
};
TEST_F(Unp, AnInterruptedWaitAllReadLeavesWhatArrived) {
    int a, b;
    pair(SOCK_STREAM, &a, &b);
    waitall_arg w{b};
    struct proc* p = &tp;
    static struct proc* self;
    self = p;
    host::thread_start("waitall", [](void* v) {
        fd_test::as_lwp_of me(self);
        auto* w = static_cast<waitall_arg*>(v);
        int flags = MSG_WAITALL;
        w->error = recv(w->fd, &w->got, 10, &flags);
    }, &w, 100);
    host::run_ready();
    ASSERT_EQ(w.error, -1) << "the read waits for ten bytes";
    ASSERT_EQ(send(a, "abcd"), 0);
    host::run_ready();
    ASSERT_EQ(w.error, -1) << "four bytes are not enough";
    sorestart(sock(b));
    host::run_all();
    EXPECT_EQ(w.error, ERESTART);
    // Nothing was taken: the four bytes wait for the next read.
    EXPECT_EQ(w.got, "");
    std::string got;
    int flags = 0;
    ASSERT_EQ(recv(b, &got, 10, &flags), 0);
    EXPECT_EQ(got, "abcd");
}

// Credentials the sender did not count can take the peer past the
// sender's whole limit: the limit stops at zero instead of wrapping round
// (which would charge the user an enormous buffer), and reading gives it
// back exactly.
TEST_F(Unp, UncountedCredentialsDoNotWrapTheSendersLimit) {
    int a, b;
    pair(SOCK_STREAM, &a, &b);
    struct socket* sa = sock(a);
    struct socket* sb = sock(b);
    solock(sb);
    sotounpcb(sb)->unp_flags |= UNP_WANTCRED;
    sounlock(sb);
    const u_long hiwat0 = sa->so_snd.sb_hiwat;
    const uint32_t user0 = uid_find(0)->ui_sbsize;
    ASSERT_EQ(send(a, std::string(hiwat0, 'w'), nullptr, MSG_NOWAIT), 0);
    EXPECT_GT(sb->so_rcv.sb_cc, hiwat0);  // the data and the credentials
    EXPECT_EQ(sa->so_snd.sb_hiwat, 0u);
    EXPECT_LE(uid_find(0)->ui_sbsize, user0);
    std::string got;
    int flags = 0;
    struct mbuf* control = nullptr;
    while (sb->so_rcv.sb_cc > 0) {
        ASSERT_EQ(recv(b, &got, 8192, &flags, &control), 0);
        m_freem(control);
        control = nullptr;
    }
    EXPECT_EQ(sa->so_snd.sb_hiwat, hiwat0);
    EXPECT_EQ(uid_find(0)->ui_sbsize, user0);
}

// A listener whose only holder is a rights message waiting in one of its
// own unaccepted connections: the sweep reaches into the queue, so the
// listener and what it queued are freed.
TEST_F(Unp, TheCollectorFreesAListenerHeldOnlyByItsOwnQueue) {
    int l, c;
    struct socket* queued = nullptr;
    ASSERT_NO_FATAL_FAILURE(queued_connection(&l, &c, &queued));
    ASSERT_EQ(send(c, "x", rights({l})), 0);  // l's file waits in the queue
    EXPECT_GT(queued->so_rcv.sb_cc, 1u);
    close_fd(l);
    close_fd(c);
    EXPECT_EQ(unp_rights, 1u);
    unp_gc_pass();  // the sweep flushes the queued connection
    unp_gc_pass();  // the discard closes the listener
    EXPECT_EQ(unp_rights, 0u);
    // TearDown sees the listener's and the queued socket's charges back.
}

// The other side of that: a listener still open reaches what its
// unaccepted connections hold, so a socket passed there (and closed by
// its sender) is no garbage: a collection leaves its bytes for whoever
// accepts.  The listener's close then lets it go.
TEST_F(Unp, ASocketWaitingInAnOpenListenersQueueKeepsItsData) {
    int l, c;
    struct socket* queued = nullptr;
    ASSERT_NO_FATAL_FAILURE(queued_connection(&l, &c, &queued));
    int x, y;
    pair(SOCK_STREAM, &x, &y);
    struct socket* xs = sock(x);
    ASSERT_EQ(send(y, "keep"), 0);
    ASSERT_EQ(send(c, "x", rights({x})), 0);
    close_fd(x);
    close_fd(c);
    unp_gc_pass();
    unp_gc_pass();
    EXPECT_EQ(unp_rights, 1u) << "the passed socket is still in flight";
    EXPECT_EQ(xs->so_rcv.sb_cc, 4u) << "its bytes were swept";
}

// Setting the send-buffer size again while the peer is full gives the
// sender no room beyond the new size: what waits is taken from it again.
TEST_F(Unp, ANewSendBufferSizeKeepsWhatThePeerHoldsCharged) {
    int a, b;
    pair(SOCK_STREAM, &a, &b);
    struct socket* sa = sock(a);
    struct socket* sb = sock(b);
    const u_long size = sa->so_snd.sb_hiwat;
    ASSERT_GT(fill(a), 0u);
    const u_long held = sb->so_rcv.sb_cc;
    ASSERT_EQ(sndbuf(a, static_cast<int>(size)), 0);
    EXPECT_EQ(fill(a), 0u) << "the same size again is no more room";
    EXPECT_EQ(sb->so_rcv.sb_cc, held);
    ASSERT_EQ(sndbuf(a, static_cast<int>(size + 8192)), 0);
    EXPECT_GT(fill(a), 0u) << "a larger size is more room";
    EXPECT_LE(sb->so_rcv.sb_cc, size + 8192) << "but no more than the size";
    std::string got;
    int flags = 0;
    const auto drain = [&] {
        while (sb->so_rcv.sb_cc > 0) ASSERT_EQ(recv(b, &got, 8192, &flags), 0);
    };
    drain();
    EXPECT_EQ(sa->so_snd.sb_hiwat, size + 8192) << "reading gives the new size back, no more";
    // A size below what waits keeps the waiting bytes reserved.
    ASSERT_GT(fill(a), 0u);
    const u_long waiting = sb->so_rcv.sb_cc;
    ASSERT_GT(waiting, 512u);
    ASSERT_EQ(sndbuf(a, 512), 0);
    EXPECT_EQ(fill(a), 0u);
    drain();
    EXPECT_EQ(sa->so_snd.sb_hiwat, waiting);
}

// Queued bytes stay charged to the sending user, so its socket-buffer
// limit bounds what it can queue over all its sockets: a full pair leaves
// no room to grow a second one's buffer.
TEST_F(Unp, QueuedBytesCountAgainstTheUsersSocketBufferLimit) {
    int a, b, c, d;
    pair(SOCK_STREAM, &a, &b);
    pair(SOCK_STREAM, &c, &d);
    const uint32_t before = user_charge();
    const size_t held = fill(a);
    ASSERT_GT(held, 0u);
    EXPECT_EQ(user_charge(), before) << "sending moves no charge off the user";
    struct plimit lim = *tp.p_limit;
    struct plimit* const saved = tp.p_limit;
    lim.pl_rlimit[RLIMIT_SBSIZE].rlim_cur = before + held / 2;
    tp.p_limit = &lim;
    const u_long size_c = sock(c)->so_snd.sb_hiwat;
    EXPECT_EQ(sndbuf(c, static_cast<int>(size_c + held)), ENOBUFS);
    EXPECT_EQ(sock(c)->so_snd.sb_hiwat, size_c);
    tp.p_limit = saved;
    EXPECT_EQ(user_charge(), before);
}

// The sender closes with bytes still queued: its user stays charged for
// them until the receiver reads them.
TEST_F(Unp, BytesLeftByAClosedSenderStayChargedUntilRead) {
    int a, b;
    pair(SOCK_STREAM, &a, &b);
    ASSERT_EQ(send(a, std::string(3000, 'o')), 0);
    close_fd(a);
    const uint32_t charged = user_charge();
    std::string got;
    int flags = 0;
    ASSERT_EQ(recv(b, &got, 1000, &flags), 0);
    EXPECT_EQ(user_charge(), charged - 1000);
    ASSERT_EQ(recv(b, &got, 4000, &flags), 0);
    EXPECT_EQ(got.size(), 2000u);
    EXPECT_EQ(user_charge(), charged - 3000);
}

// A peek at a rights message hands out no file references: it is cut off
// (MSG_CTRUNC) and stays for the real receive, which gets descriptors.
TEST_F(Unp, APeekReportsRightsCutOffAndLeavesThem) {
    int a, b, c, d;
    pair(SOCK_STREAM, &a, &b);
    pair(SOCK_STREAM, &c, &d);
    ASSERT_EQ(send(a, "x", rights({c, d})), 0);
    std::string got;
    int flags = MSG_PEEK;
    struct mbuf* control = nullptr;
    ASSERT_EQ(recv(b, &got, 1, &flags, &control), 0);
    EXPECT_EQ(got, "x");
    EXPECT_NE(flags & MSG_CTRUNC, 0);
    for (struct mbuf* m = control; m != nullptr; m = m->m_next)
        EXPECT_NE(mtod(m, struct cmsghdr*)->cmsg_type, SCM_RIGHTS) << "kernel file references copied";
    m_freem(control);
    control = nullptr;
    EXPECT_EQ(unp_rights, 2u);
    flags = 0;
    ASSERT_EQ(recv(b, &got, 1, &flags, &control), 0);
    EXPECT_EQ(flags & MSG_CTRUNC, 0);
    ASSERT_NE(control, nullptr);
    auto* cm = mtod(control, struct cmsghdr*);
    ASSERT_EQ(cm->cmsg_type, SCM_RIGHTS);
    ASSERT_EQ(cm->cmsg_len, 24u);
    int got_fds[2];
    memcpy(got_fds, CMSG_DATA(cm), sizeof got_fds);
    m_freem(control);
    for (int fd : got_fds) fds.push_back(fd);
    EXPECT_EQ(file(got_fds[0]), file(c));
    EXPECT_EQ(file(got_fds[1]), file(d));
    EXPECT_EQ(unp_rights, 0u);
}

}  // namespace
