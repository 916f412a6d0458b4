// The socket layer over a small protocol of this test's own (family 30):
// buffers and their limits, the listen queue bound, the send and receive
// engines, options, the domain registry and the socket-address routines,
// and the accept filters with their modules.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <machine/cpu.h>

#include "host_kernel.h"
#include "host_kthread.h"
#include "host_threads.h"
#include "net/tests/net_host_setup.h"
#include "kern/kern_module_standin.h"
#include "kern/tests/fd_test_process.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/hook.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/once.h"
#include "sys/percpu.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uidinfo.h"
#include "sys/uio.h"

// Drives kernel socket code directly from host-side tests, with a stub protocol whose handlers
// count calls or loop sent data back into the sending socket. The fixture registers that
// protocol's domain once per process, then makes sockets, closes them after a test and compares
// the mbuf and cluster counts with those taken before it. Blocking paths run on host threads that
// a test steps explicitly, so a sleep is visible as a result not yet written. The accept filter
// tests extend the same fixture with helpers that play the protocol's part: a connection arrives,
// data is fed, and the queue holding the socket shows the filter's verdict.
extern int physmem;

namespace {

constexpr int kFamily = 30;

// Plain counters bumped by the handlers below. They outlive a test, so a test either zeroes the
// one it checks or compares it with a value read beforehand.
int aborts, fast_ticks, slow_ticks, ctloutputs, ctlinputs;
int last_ctlcmd;
// While true, t_attach fails with ENOBUFS. SetUp clears it, so a test that stops early cannot
// break socket creation in the next one.
bool fail_attach;
// Only its address matters: it gives so_pcb a non-null value, shared by every attached socket.
int pcb_token;

// The protocol: every send lands in the sender's own receive buffer.
int t_attach(struct socket* so, int) {
    // A socket that already carries a lock keeps it. This has to come before the failure exit, so
    // that a refused socket has a lock too.
    if (so->so_lock == nullptr) sosetlock(so);
    if (fail_attach) return ENOBUFS;
    // Both buffers get a limit of 1024 bytes, which many tests count on: a datagram with its
    // 4-byte address fits up to 1020 data bytes, and a read of 2000 cannot be met from one full
    // buffer.
    const int error = soreserve(so, 1024, 1024);
    if (error != 0) return error;
    so->so_pcb = &pcb_token;
    return 0;
}
void t_detach(struct socket* so) { so->so_pcb = nullptr; }
int t_accept(struct socket*, struct mbuf*) { return 0; }
int t_connect(struct socket*, struct mbuf*, struct lwp*) { return EOPNOTSUPP; }
int t_connect2(struct socket*, struct socket*) { return EOPNOTSUPP; }
int t_bind(struct socket*, struct mbuf*, struct lwp*) { return 0; }
int t_listen(struct socket*, struct lwp*) { return 0; }
int t_disconnect(struct socket* so) {
    soisdisconnected(so);
    return 0;
}
int t_shutdown(struct socket* so) {
    socantsendmore(so);
    return 0;
}
// Counts the connections a closing listener gives up, and clears so_pcb as t_detach does.
int t_abort(struct socket* so) {
    aborts++;
    soisdisconnected(so);
    so->so_pcb = nullptr;
    return 0;
}
int t_ioctl(struct socket*, u_long, void*, struct ifnet*) { return EOPNOTSUPP; }
int t_stat(struct socket*, struct stat*) { return 0; }
int t_addr(struct socket*, struct mbuf*) { return 0; }
int t_rcvd(struct socket*, int, struct lwp*) { return 0; }
int t_recvoob(struct socket*, struct mbuf*, int) { return EOPNOTSUPP; }
int t_send_dgram(struct socket* so, struct mbuf* m, struct mbuf* nam, struct mbuf* control, struct lwp*) {
    // nam stays the sender's; it is only read here. Without one the record gets the two-byte
    // address below, which holds just a length and the family.
    const struct sockaddr* sa = nam != nullptr ? mtod(nam, const struct sockaddr*) : nullptr;
    static const struct sockaddr none = {2, kFamily, {}};
    // On a result of 0 the append has taken neither chain, so both are freed here. On success they
    // belong to the receive buffer.
    if (sbappendaddr(&so->so_rcv, sa != nullptr ? sa : &none, m, control) == 0) {
        m_freem(m);
        m_freem(control);
        return ENOBUFS;
    }
    sorwakeup(so);
    return 0;
}
int t_send_stream(struct socket* so, struct mbuf* m, struct mbuf*, struct mbuf* control, struct lwp*) {
    // The stream keeps no control data, so it is dropped. The data chain passes to the buffer, and
    // no limit is checked on this path.
    m_freem(control);
    sbappendstream(&so->so_rcv, m);
    sorwakeup(so);
    return 0;
}
int t_sendoob(struct socket*, struct mbuf* m, struct mbuf* control) {
    m_freem(m);
    m_freem(control);
    return EOPNOTSUPP;
}
int t_purgeif(struct socket*, struct ifnet*) { return EOPNOTSUPP; }
int t_usrreq(struct socket*, int, struct mbuf*, struct mbuf*, struct mbuf*, struct lwp*) { return EOPNOTSUPP; }

// Answers one made-up level, 77: a get yields 4242, a set succeeds without looking at the value.
// Any other level gives ENOPROTOOPT. The count goes up before the level is examined, so refused
// calls are counted as well.
int t_ctloutput(int op, struct socket*, struct sockopt* sopt) {
    ctloutputs++;
    if (sopt->sopt_level == 77) return op == PRCO_GETOPT ? sockopt_setint(sopt, 4242) : 0;
    return ENOPROTOOPT;
}
// Installed for the datagram entry alone, so one pass over the test domain adds exactly one to
// ctlinputs.
void* t_ctlinput(int cmd, const struct sockaddr*, void*) {
    ctlinputs++;
    last_ctlcmd = cmd;
    return nullptr;
}
void t_fasttimo() { fast_ticks++; }
void t_slowtimo() { slow_ticks++; }
int drains = 0;
// Also found only in the datagram entry, which is why one reclaim is expected to raise the count
// by one.
void t_drain() { drains++; }

// The entries are positional and must follow the member order of proto_usrreqs. The two tables
// differ only in the send handler; t_addr fills two neighbouring slots.
const struct proto_usrreqs dgram_usrreqs = {
    t_attach, t_detach, t_accept, t_connect, t_connect2, t_bind, t_listen, t_disconnect, t_shutdown, t_abort,
    t_ioctl, t_stat, t_addr, t_addr, t_rcvd, t_recvoob, t_send_dgram, t_sendoob, t_purgeif, t_usrreq,
};
const struct proto_usrreqs stream_usrreqs = {
    t_attach, t_detach, t_accept, t_connect, t_connect2, t_bind, t_listen, t_disconnect, t_shutdown, t_abort,
    t_ioctl, t_stat, t_addr, t_addr, t_rcvd, t_recvoob, t_send_stream, t_sendoob, t_purgeif, t_usrreq,
};

}  // namespace

// Declared ahead because the protocol table points at the domain and the domain points back at the
// table.
extern "C" struct domain testdomain;
namespace {
// The order is relied on by index: the lookup test expects the stream entry at 1 and the raw entry
// at 2. All three have protocol 0, which for the raw entry makes it the match for any protocol
// number. Timers and the drain routine hang on the datagram entry only, so their counters move
// once per round.
const struct protosw testsw[] = {
    {SOCK_DGRAM, &testdomain, 0, PR_ATOMIC | PR_ADDR, nullptr, nullptr, t_ctlinput, t_ctloutput, &dgram_usrreqs,
     nullptr, t_fasttimo, t_slowtimo, t_drain},
    {SOCK_STREAM, &testdomain, 0, PR_CONNREQUIRED | PR_LISTEN, nullptr, nullptr, nullptr, t_ctloutput,
     &stream_usrreqs, nullptr, nullptr, nullptr, nullptr},
    {SOCK_RAW, &testdomain, 0, PR_ATOMIC | PR_ADDR, nullptr, nullptr, nullptr, nullptr, &dgram_usrreqs, nullptr,
     nullptr, nullptr, nullptr},
};
}  // namespace
extern "C" {
// GCC 12 warns on members a designated initializer leaves out; they start zeroed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct domain testdomain = {.dom_family = kFamily,
                            .dom_name = "test",
                            .dom_protosw = testsw,
                            .dom_protoswNPROTOSW = testsw + 3,
                            .dom_sa_cmpofs = 4,
                            .dom_sa_cmplen = 4};
#pragma GCC diagnostic pop
}

namespace {

// Fixture for the socket tests. Sockets made through make() are closed in TearDown, and an mbuf or
// cluster still outstanding after that fails the test, which is how the tests notice a chain that
// nobody freed.
struct Sock : ::testing::Test {
    static void SetUpTestSuite() {
        net_host_setup();
        // The guard is needed because the derived fixture calls this function again for its own
        // suite, and the domain and the listeners must not be set up twice in one process.
        static bool once;
        if (!once) {
            once = true;
            // As start-up leaves it: the sysctl tree, the security models,
            // the socket layer with its listener on the network scope.
            sysctl_init();
            kauth_test::models_up();
            soinit();
            domain_attach(&testdomain);
        }
    }
    void SetUp() override {
        // Both are filled in only when empty, so a current lwp or per-CPU area that already exists
        // is left alone.
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        // Baselines for the leak check. They are taken before the test allocates, so storage held
        // from earlier does not count against it.
        mb0 = pool_cache_outstanding(mb_cache);
        mcl0 = pool_cache_outstanding(mcl_cache);
        // Puts back the default limit that the sysctl test raises to 1 MB; the reservation test
        // depends on the exact figure.
        ASSERT_EQ(sb_max_set(262144), 0);
        aborts = ctloutputs = 0;
        fail_attach = false;
    }
    void TearDown() override {
        // Closing comes before the counting, since data left in a receive buffer is only given
        // back when its socket goes. Connections queued on a listener are not in the list; they go
        // with the listener.
        for (struct socket* so : made) (void)soclose(so);
        made.clear();
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mb0) << "mbufs not returned";
        EXPECT_EQ(pool_cache_outstanding(mcl_cache), mcl0) << "clusters not returned";
    }
    unsigned mb0 = 0, mcl0 = 0;

    // Creates a socket and records it for TearDown. On failure the expectation is reported but the
    // test runs on, with a null result.
    struct socket* make(int type) {
        struct socket* so = nullptr;
        EXPECT_EQ(socreate(kFamily, &so, type, 0, curlwp, nullptr), 0);
        if (so != nullptr) made.push_back(so);
        return so;
    }
    // Must be called before a test closes a socket itself, otherwise TearDown would close it a
    // second time.
    void forget(struct socket* so) { std::erase(made, so); }

    // Builds a 4-byte address: length, family and two bytes of data. Those 4 bytes count in sb_cc,
    // so a 100-byte datagram occupies 104. The caller frees the mbuf.
    static struct mbuf* name_mbuf() {
        struct mbuf* m = m_get(MBUF_WAIT, MT_SONAME);
        auto* sa = mtod(m, struct sockaddr*);
        sa->sa_len = 4;
        sa->sa_family = kFamily;
        sa->sa_data[0] = 'a';
        sa->sa_data[1] = 'b';
        m->m_len = 4;
        return m;
    }
    static struct mbuf* data_pkt(int len, char fill = 'x') {
        struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
        // A cluster replaces the internal storage when len exceeds MHLEN. The bytes are written as
        // one stretch, so len must not go beyond a single cluster.
        if (len > MHLEN) m_clget(m, MBUF_WAIT);
        memset(mtod(m, void*), fill, static_cast<size_t>(len));
        // The mbuf length and the packet header length must agree; a test that shortens the packet
        // has to set both.
        m->m_len = len;
        m->m_pkthdr.pktlen = len;
        return m;
    }

    // sosend and soreceive through kernel-space I/O descriptions.
    static int send(struct socket* so, const std::string& s, int flags = 0, bool addr = true) {
        struct iovec iov = {const_cast<char*>(s.data()), s.size()};
        // proc0's address space marks the buffer as kernel memory, so the copy does not go through
        // a user mapping. The const_cast above is harmless for UIO_WRITE, which only reads from
        // the string.
        struct uio uio = {&iov, 1, 0, s.size(), UIO_WRITE, proc0.p_vmspace};
        struct mbuf* nam = addr ? name_mbuf() : nullptr;
        const int error = sosend(so, nam, &uio, nullptr, nullptr, flags, curlwp);
        m_freem(nam);  // the caller's
        return error;
    }
    static int recv(struct socket* so, std::string* out, size_t len, int* flags) {
        // The string is given its full size first, because the copy writes straight into its
        // storage; it is cut to the received length at the end.
        out->assign(len, '\0');
        struct iovec iov = {out->data(), len};
        struct uio uio = {&iov, 1, 0, len, UIO_READ, proc0.p_vmspace};
        struct mbuf* from = nullptr;
        // flags works both ways: it carries requests such as MSG_PEEK in and results such as
        // MSG_TRUNC out, so a caller has to reset it before using it again.
        const int error = soreceive(so, &from, &uio, nullptr, nullptr, flags);
        // The sender's address is handed over to the receiver, which has to free it. It stays null
        // when no address came with the data.
        m_freem(from);
        // What was not filled is still in uio_resid: asking for 2000 and getting 10 leaves 1990,
        // so the string shrinks to 10.
        out->resize(len - uio.uio_resid);
        return error;
    }

    std::vector<struct socket*> made;
};

// kern.somaxkva and kern.sbmax, read and written as root.
int kern_int(int leaf, int* oldv, const int* newv) {
    // The root credential lasts until this function returns. With newv null the call is a plain
    // read; otherwise oldv still receives the value from before the write.
    kauth_test::acting_as root(kauth_test::kRoot);
    int name[2] = {1, leaf};
    size_t oldlen = sizeof *oldv;
    return old_sysctl(name, 2, oldv, &oldlen, const_cast<int*>(newv), newv != nullptr ? sizeof *newv : 0, curlwp);
}

TEST_F(Sock, SysctlLeavesCheckTheirValues) {
    int v = 0;
    ASSERT_EQ(kern_int(73, &v, nullptr), 0);
    EXPECT_EQ(v, 16 * 1024 * 1024);
    // One byte under the present 16 MB is refused, and the variable must be untouched afterwards.
    const int small = 16 * 1024 * 1024 - 1, big = 32 * 1024 * 1024;
    EXPECT_EQ(kern_int(73, &v, &small), EINVAL);
    EXPECT_EQ(somaxkva, 16 * 1024 * 1024);
    EXPECT_EQ(kern_int(73, &v, &big), 0);
    EXPECT_EQ(somaxkva, big);
    // Restored by hand: SetUp resets the socket buffer limit but not this variable.
    somaxkva = 16 * 1024 * 1024;

    ASSERT_EQ(kern_int(58, &v, nullptr), 0);
    EXPECT_EQ(v, 262144);
    // 16383 lies just under the accepted minimum. After the change to 1 MB the derived limit must
    // follow: 1048576 * 2048 / 2304 = 932067.
    const int tiny = 16383, fine = 1 << 20;
    EXPECT_EQ(kern_int(58, &v, &tiny), EINVAL);
    EXPECT_EQ(kern_int(58, &v, &fine), 0);
    EXPECT_EQ(sb_max, static_cast<u_long>(fine));
    EXPECT_EQ(sb_max_adj, static_cast<u_long>(fine) * 2048 / 2304);
}

// ---- Buffers and state.

TEST_F(Sock, ReserveStopsAtTheDataShareOfTheLargestBuffer) {
    struct socket* so = make(SOCK_DGRAM);
    // The share of a buffer usable for data, 2048 of every 2304 bytes: 262144 * 2048 / 2304,
    // rounded down, is 233016.
    ASSERT_EQ(sb_max_adj, 233016u);
    solock(so);
    EXPECT_EQ(sbreserve(&so->so_rcv, 233016, so), 1);
    EXPECT_EQ(so->so_rcv.sb_hiwat, 233016u);
    EXPECT_EQ(so->so_rcv.sb_mbmax, 262144u);  // min(2 x cc, sb_max)
    // One byte over the share is refused, and so is a reservation of zero below.
    EXPECT_EQ(sbreserve(&so->so_rcv, 233017, so), 0);
    EXPECT_EQ(so->so_rcv.sb_hiwat, 233016u);  // a refusal changes nothing
    EXPECT_EQ(sbreserve(&so->so_rcv, 0, so), 0);
    sounlock(so);
    EXPECT_EQ(sb_max_set(16383), EINVAL);
}

TEST_F(Sock, ListenLimitAdmitsHalfAgainPlusOne) {
    // A new connection is refused once the queued ones exceed limit * 3 / 2 in integer arithmetic.
    // For 5 that is 7, so the eighth still gets in; for 1 it is 1, giving 2; for 0 one connection
    // is admitted.
    for (const auto& [limit, admitted] : std::vector<std::pair<int, int>>{{5, 8}, {1, 2}, {0, 1}}) {
        struct socket* head = make(SOCK_STREAM);
        ASSERT_EQ(solisten(head, limit, curlwp), 0);
        solock(head);
        // The loop stops at 20 so that a missing bound fails the test instead of running on.
        // Alternating the ready argument spreads the connections over the complete and the
        // incomplete queue, whose lengths are added for the bound.
        int n = 0;
        while (n < 20 && sonewconn(head, n % 2 == 0) != nullptr) n++;
        EXPECT_EQ(n, admitted) << "limit " << limit;
        EXPECT_EQ(head->so_qlen + head->so_q0len, admitted);
        sounlock(head);
        // The count must cover only the close that follows, once per limit in the list.
        aborts = 0;
        forget(head);
        EXPECT_EQ(soclose(head), 0);
        EXPECT_EQ(aborts, admitted) << "the close aborts both queues";
    }
}

TEST_F(Sock, OutOfBandRecordsComeFirstInArrivalOrder) {
    struct socket* so = make(SOCK_STREAM);
    solock(so);
    struct sockbuffer* sb = &so->so_rcv;
    // A record of one mbuf holding one byte, so the order of records can be read off as a string.
    auto rec = [](int type, char c) {
        struct mbuf* m = m_get(MBUF_WAIT, type);
        *mtod(m, char*) = c;
        m->m_len = 1;
        return m;
    };
    sbappendrecord(sb, rec(MT_DATA, 'n'));
    sbinsertoob(sb, rec(MT_OOBDATA, '1'));
    sbappendrecord(sb, rec(MT_DATA, 'm'));
    // The second urgent record goes behind the first but ahead of 'n', although 'n' arrived
    // earlier.
    sbinsertoob(sb, rec(MT_OOBDATA, '2'));
    std::string order;
    for (struct mbuf* r = sb->sb_mb; r != nullptr; r = r->m_nextpkt) order += *mtod(r, char*);
    EXPECT_EQ(order, "12nm");
    // Inserting near the front must leave the last-record pointer at 'm'. That record is a single
    // mbuf, so the tail pointer has to name the same one.
    EXPECT_EQ(*mtod(sb->sb_lastrecord, char*), 'm');
    EXPECT_EQ(sb->sb_mbtail, sb->sb_lastrecord);
    EXPECT_EQ(sb->sb_cc, 4u);
    sbflush(sb);
    EXPECT_EQ(sb->sb_mbcnt, 0u);
    sounlock(so);
}

TEST_F(Sock, DatagramThatDoesNotFitIsRefusedWhole) {
    struct socket* so = make(SOCK_DGRAM);
    solock(so);
    const struct sockaddr sa = {4, kFamily, {}};
    struct mbuf* m = data_pkt(1021);  // 4 + 1021 > 1024
    EXPECT_EQ(sbappendaddr(&so->so_rcv, &sa, m, nullptr), 0);
    EXPECT_EQ(so->so_rcv.sb_cc, 0u);
    EXPECT_EQ(so->so_rcv.sb_mb, nullptr);
    // The refusal left the packet with the caller, so the same mbuf is shortened and offered
    // again: 4 + 1020 fills the 1024 bytes exactly.
    m->m_len = m->m_pkthdr.pktlen = 1020;
    EXPECT_EQ(sbappendaddr(&so->so_rcv, &sa, m, nullptr), 1);
    EXPECT_EQ(so->so_rcv.sb_cc, 1024u);
    sounlock(so);
}

// A kernel caller hands sosend a ready chain with no I/O description; a
// protocol refusing it must only report the error.
TEST_F(Sock, ReadyChainRefusedByTheProtocolIsReported) {
    struct socket* so = make(SOCK_DGRAM);
    // Uses 1004 of the 1024 bytes, leaving too little for the 504 that the next datagram needs.
    ASSERT_EQ(send(so, std::string(1000, 'a')), 0);
    struct mbuf* nam = name_mbuf();
    // The chain is gone after this call even though it failed, because the protocol frees it. The
    // address mbuf is still the caller's and is freed on the next line.
    EXPECT_EQ(sosend(so, nam, nullptr, data_pkt(500), nullptr, 0, curlwp), ENOBUFS);
    m_freem(nam);
    EXPECT_EQ(so->so_rcv.sb_cc, 1004u);
}

TEST_F(Sock, ExactDropLeavesAnEmptyBuffer) {
    struct socket* so = make(SOCK_STREAM);
    solock(so);
    struct sockbuffer* sb = &so->so_rcv;
    // Two records, 100 and 50 bytes, so that the drop has to cross a record boundary before it
    // empties the buffer.
    sbappendstream(sb, data_pkt(100));
    sbappendrecord(sb, data_pkt(50));
    ASSERT_EQ(sb->sb_cc, 150u);
    sbdrop(sb, 150);
    EXPECT_EQ(sb->sb_cc, 0u);
    EXPECT_EQ(sb->sb_mbcnt, 0u);
    EXPECT_EQ(sb->sb_mb, nullptr);
    EXPECT_EQ(sb->sb_mbtail, nullptr);
    EXPECT_EQ(sb->sb_lastrecord, nullptr);
    // An append right after the drop would follow a stale tail pointer if one were left. It also
    // sets up the next line, where dropping 11 of 10 bytes must panic.
    sbappendstream(sb, data_pkt(10));
    HOST_EXPECT_PANIC(sbdrop(sb, 11), "sbdrop(");
    sounlock(so);
}

// Collects the characters the kernel prints while capture_console stands in for the console
// routine.
std::string console_out;
void capture_console(int c) { console_out.push_back(static_cast<char>(c)); }

// Received options a peer makes large reach here for every packet: the
// console hears of them once a second (this world's clock stands still).
TEST_F(Sock, LargeControlWithoutWaitingIsRefusedAndPrinted) {
    void* p = nullptr;
    void (*saved)(int) = v_putc;
    v_putc = capture_console;
    console_out.clear();
    // The 16-byte header plus 2041 bytes rounded up to 2048 makes 2064, more than a 2048-byte
    // cluster. A hundred refusals must yield a single printed line.
    for (int i = 0; i < 100; i++) EXPECT_EQ(sbcreatecontrol1(&p, 2041, SCM_RIGHTS, SOL_SOCKET, MBUF_NOWAIT), nullptr);
    // The real routine goes back before anything is checked, so a failure report cannot end up in
    // the captured text.
    v_putc = saved;
    EXPECT_EQ(console_out, "sbcreatecontrol1: message too large 2064\n");
    // The largest size that fits: 16 + 2032 = 2048. The data pointer handed back lies just past
    // the header.
    struct mbuf* m = sbcreatecontrol1(&p, 2032, SCM_RIGHTS, SOL_SOCKET, MBUF_NOWAIT);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->m_len, 2048);
    EXPECT_EQ(mtod(m, struct cmsghdr*)->cmsg_len, 2048u);
    EXPECT_EQ(p, mtod(m, char*) + 16);
    m_freem(m);
}

// A waiter asleep on the buffer follows the socket to its new lock.
struct relock_arg {
    struct socket* so;
    int error = -1;
    bool held_new = false;
    kmutex_t* newlock;
};

TEST_F(Sock, LockResetMovesASleepingWaiter) {
    struct socket* so = make(SOCK_STREAM);
    relock_arg a{so, -1, false, mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE)};
    host::thread_start("waiter", [](void* v) {
        auto* a = static_cast<relock_arg*>(v);
        solock(a->so);
        // sbwait gives up the socket lock while asleep and takes it again before returning. The
        // lock may have changed meanwhile, so what it takes must be the socket's current one.
        a->error = sbwait(&a->so->so_rcv);
        a->held_new = mutex_owned(a->newlock) && a->so->so_lock == a->newlock;
        sounlock(a->so);
    }, &a, 100);
    host::run_ready();
    ASSERT_EQ(a.error, -1) << "the waiter sleeps";
    // Kept aside because so_lock names the new lock after the reset, and the old one must still be
    // released and its reference dropped.
    kmutex_t* old = so->so_lock;
    mutex_enter(old);
    mutex_enter(a.newlock);
    // Both locks are held across the switch, so nobody holding either one sees the socket change
    // hands. The waiter can only return after the new lock is released below.
    solockreset(so, a.newlock);
    mutex_exit(old);
    (void)mutex_obj_free(old);
    mutex_exit(a.newlock);
    host::run_all();
    EXPECT_EQ(a.error, 0);
    EXPECT_TRUE(a.held_new);
}

// ---- Domains and addresses.

TEST_F(Sock, LookupsByFamilyTypeAndProtocol) {
    EXPECT_EQ(pffinddomain(kFamily), &testdomain);
    // Family 0 finds nothing even though the type exists.
    EXPECT_EQ(pffindproto(0, 0, SOCK_DGRAM), nullptr);
    EXPECT_EQ(pffindtype(kFamily, SOCK_STREAM), &testsw[1]);
    EXPECT_EQ(pffindproto(kFamily, 99, SOCK_RAW), &testsw[2]) << "the raw wildcard";
    // The fallback to a protocol 0 entry is for raw sockets alone; a datagram lookup with an
    // unknown protocol fails.
    EXPECT_EQ(pffindproto(kFamily, 99, SOCK_DGRAM), nullptr);
    struct socket* so = nullptr;
    // Three refusals with three errors: an unknown family, a type the family lacks, and a known
    // type with a protocol number it lacks.
    EXPECT_EQ(socreate(29, &so, SOCK_DGRAM, 0, curlwp, nullptr), EAFNOSUPPORT);
    EXPECT_EQ(socreate(kFamily, &so, SOCK_SEQPACKET, 0, curlwp, nullptr), EPROTOTYPE);
    EXPECT_EQ(socreate(kFamily, &so, SOCK_DGRAM, 5, curlwp, nullptr), EPROTONOSUPPORT);
    EXPECT_EQ(max_hdr, max_linkhdr + max_protohdr);
    EXPECT_EQ(max_datalen, MHLEN - max_hdr);
}

TEST_F(Sock, BothProtocolTimersFire) {
    // Start-up's walk of the link set starts the timers on this test's
    // clock; the Internet domain in it makes its input queue, which needs
    // soft interrupts (never run here), and draws from the fast generator.
    host::softints_enable(true);
    net_host_random();
    domaininit(false);
    EXPECT_EQ(pffinddomain(kFamily), &testdomain);
    // Differences are used because the counters keep what earlier runs of the timers added.
    const int f = fast_ticks, s = slow_ticks;
    // Advances the clock by one second. The fast timer runs about five times in that span and the
    // slow one about twice; the ranges leave room for one tick more or less, depending on where in
    // a period the clock stood.
    host::clock_advance(hz);
    EXPECT_GE(fast_ticks - f, 4);
    EXPECT_LE(fast_ticks - f, 6);
    EXPECT_GE(slow_ticks - s, 1);
    EXPECT_LE(slow_ticks - s, 3);
}

TEST_F(Sock, DrainingTheMbufPoolsDrainsEveryProtocolThatCan) {
    // The test domain has one protocol with a drain routine.
    const int d = drains;
    // The system's own counter is compared by difference as well: one reclaim counts once, however
    // many protocols it visits.
    const uint32_t counted = mbstat.m_drain;
    m_reclaim(nullptr, 0);
    EXPECT_EQ(drains - d, 1);
    EXPECT_EQ(mbstat.m_drain - counted, 1u);
}

TEST_F(Sock, SockaddrAllocOfZeroOrOneIsTwoBytes) {
    // The two bytes are the length and family fields themselves, without which the result could
    // not be described or freed. The stored length must say 2, not the 0 or 1 asked for.
    for (socklen_t len : {0u, 1u}) {
        struct sockaddr* sa = sockaddr_alloc(AF_INET, len, 0);
        ASSERT_NE(sa, nullptr);
        EXPECT_EQ(sa->sa_len, 2);
        EXPECT_EQ(sa->sa_family, AF_INET);
        sockaddr_free(sa);
    }
}

TEST_F(Sock, SockaddrFormat) {
    char buf[64];
    struct {
        uint8_t len, family;
        char path[10];
    } un = {12, AF_LOCAL, {'/', 't', 'm', 'p', '/', 's', 'o', 'c', 'k', 'x'}};  // no NUL in the address
    // The length of 12 covers two header bytes and ten path bytes, so the formatter has to stop by
    // length; reading on to a NUL would leave the structure.
    EXPECT_STREQ(sockaddr_format(reinterpret_cast<struct sockaddr*>(&un), buf, sizeof buf), "unix:/tmp/sockx");
    // Cut to fit: seven characters and the NUL fill the 8 bytes.
    EXPECT_STREQ(sockaddr_format(reinterpret_cast<struct sockaddr*>(&un), buf, 8), "unix:/t");
    const uint8_t in[16] = {16, AF_INET, 0, 80, 10, 0, 0, 1};
    EXPECT_STREQ(sockaddr_format(reinterpret_cast<const struct sockaddr*>(in), buf, sizeof buf), "inet:0a000001");
    EXPECT_STREQ(sockaddr_format(nullptr, buf, sizeof buf), "(null)");
    const uint8_t odd[4] = {4, 99};
    EXPECT_STREQ(sockaddr_format(reinterpret_cast<const struct sockaddr*>(odd), buf, sizeof buf),
                 "(unknown socket family 99)");
}

TEST_F(Sock, ControlInputReachesTheFamilyOrEveryone) {
    const uint8_t ours[8] = {8, kFamily}, theirs[8] = {8, 2};
    ctlinputs = 0;
    // An address of family 2 does not reach the test domain, and without an address the call
    // reaches no protocol at all.
    pfctlinput2(PRC_HOSTDEAD, reinterpret_cast<const struct sockaddr*>(theirs), nullptr);
    pfctlinput2(PRC_HOSTDEAD, nullptr, nullptr);
    EXPECT_EQ(ctlinputs, 0);
    pfctlinput2(PRC_MSGSIZE, reinterpret_cast<const struct sockaddr*>(ours), nullptr);
    EXPECT_EQ(ctlinputs, 1);
    EXPECT_EQ(last_ctlcmd, PRC_MSGSIZE);
    // The other entry point ignores the address's family when choosing domains, so the handler is
    // reached although the address is foreign.
    pfctlinput(PRC_IFDOWN, reinterpret_cast<const struct sockaddr*>(theirs));
    EXPECT_EQ(ctlinputs, 2);
}

TEST_F(Sock, GenericComparisonLooksOnlyAtTheWindow) {
    // Bytes 4..7 decide; the "port" at 2..3 does not.
    const uint8_t a[8] = {8, kFamily, 0, 1, 10, 0, 0, 1}, b[8] = {8, kFamily, 0, 2, 10, 0, 0, 1};
    // shortc ends after byte 5, inside the window. The shared bytes 10 and 0 are equal, so the
    // longer address counts as greater.
    const uint8_t c[8] = {8, kFamily, 0, 1, 10, 0, 0, 2}, shortc[6] = {6, kFamily, 0, 1, 10, 0};
    auto sa = [](const uint8_t* p) { return reinterpret_cast<const struct sockaddr*>(p); };
    EXPECT_EQ(sockaddr_cmp(sa(a), sa(b)), 0);
    EXPECT_LT(sockaddr_cmp(sa(a), sa(c)), 0);
    EXPECT_GT(sockaddr_cmp(sa(a), sa(shortc)), 0) << "equal as far as the shorter goes, then by length";
    const uint8_t other[8] = {8, 2};
    // Different families are ordered by the difference of their numbers, here 30 - 2 = 28, before
    // any address byte is looked at.
    EXPECT_EQ(sockaddr_cmp(sa(a), sa(other)), kFamily - 2);
    struct sockaddr* d = sockaddr_dup(sa(c), 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(memcmp(d, c, sizeof c), 0);
    uint8_t small[4];
    // The copy is 8 bytes long and the target has 4, so the routine must panic instead of writing
    // past the end.
    HOST_EXPECT_PANIC(sockaddr_copy(reinterpret_cast<struct sockaddr*>(small), sizeof small, d), "source too long");
    sockaddr_free(d);
}

// ---- The engines.

TEST_F(Sock, AppendAfterAnEndOfRecordStartsANewRecordAndSmallPiecesMerge) {
    struct socket* so = make(SOCK_STREAM);
    solock(so);
    struct sockbuffer* sb = &so->so_rcv;
    sbappend(sb, data_pkt(10, 'a'));
    sbappend(sb, data_pkt(10, 'b'));
    EXPECT_EQ(sb->sb_mb->m_next, nullptr) << "the second piece went into the first mbuf's room";
    EXPECT_EQ(sb->sb_mb->m_len, 20);
    // The flag closes the first record once 'c' is in it. The 3 bytes after it must open a new
    // record, though they would fit in the room left; the total is 10 + 10 + 5 + 3 = 28.
    struct mbuf* e = data_pkt(5, 'c');
    e->m_flags |= M_EOR;
    sbappend(sb, e);
    sbappend(sb, data_pkt(3, 'd'));
    ASSERT_NE(sb->sb_mb->m_nextpkt, nullptr) << "a record that ended takes nothing more";
    EXPECT_EQ(sb->sb_lastrecord, sb->sb_mb->m_nextpkt);
    EXPECT_EQ(*mtod(sb->sb_lastrecord, char*), 'd');
    EXPECT_EQ(sb->sb_cc, 28u);
    sounlock(so);
}

TEST_F(Sock, ShutdownHowIsChecked) {
    struct socket* so = make(SOCK_STREAM);
    solock(so);
    // The accepted values run from 0 to 2, so the tests take the neighbours on both sides.
    // SHUT_RDWR then has to mark both directions.
    EXPECT_EQ(soshutdown(so, 3), EINVAL);
    EXPECT_EQ(soshutdown(so, -1), EINVAL);
    EXPECT_EQ(soshutdown(so, SHUT_RDWR), 0);
    EXPECT_TRUE(so->so_state & SS_CANTRCVMORE);
    EXPECT_TRUE(so->so_state & SS_CANTSENDMORE);
    sounlock(so);
}

TEST_F(Sock, DescriptorCreationFlags) {
    // Descriptors need a process with its own file table. The pid given here is what the socket
    // must record as its creator's.
    fd_test::test_process proc;
    proc.start(4711);
    struct socket* so = nullptr;
    int fd = -1;
    // The flags are packed into the type argument and end up in different places: two in the
    // file's flags, non-blocking also in the socket state, close-on-exec in the descriptor entry.
    // The socket belongs to the descriptor, so it is not recorded for TearDown.
    ASSERT_EQ(fsocreate(kFamily, &so, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC | SOCK_NOSIGPIPE, 0, &fd), 0);
    // Takes a hold on the file, which fd_close further down expects and consumes.
    struct file* fp = fd_getfile(static_cast<unsigned>(fd));
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fp->f_data, so);
    EXPECT_EQ(fp->f_type, static_cast<uint32_t>(FTYPE_SOCKET));
    EXPECT_EQ(fp->f_flag & (FREAD | FWRITE | FNONBLOCK | FILE_NOSIGPIPE),
              static_cast<uint32_t>(FREAD | FWRITE | FNONBLOCK | FILE_NOSIGPIPE));
    EXPECT_TRUE(so->so_state & SS_NBIO);
    EXPECT_EQ(so->so_cpid, 4711);
    EXPECT_TRUE(proc.tp.p_fd->fd_slots->sa_slot[fd]->fdf_cloexec);
    EXPECT_EQ(fd_close(static_cast<unsigned>(fd)), 0);  // the socket closes with it (and the hold goes)
    int fd2 = -1;
    EXPECT_EQ(fsocreate(kFamily, &so, SOCK_SEQPACKET, 0, &fd2), EPROTOTYPE);
    // The freed number is the one a new descriptor would take, so finding it empty shows that the
    // failed creation left nothing behind.
    EXPECT_EQ(fd_getfile(static_cast<unsigned>(fd)), nullptr);
    proc.finish();
}


TEST_F(Sock, ShortReadOfADatagramTruncatesAndPeekKeepsIt) {
    struct socket* so = make(SOCK_DGRAM);
    ASSERT_EQ(send(so, std::string(100, 'd')), 0);
    std::string got;
    int flags = MSG_PEEK;
    ASSERT_EQ(recv(so, &got, 10, &flags), 0);
    EXPECT_EQ(got, std::string(10, 'd'));
    EXPECT_TRUE(flags & MSG_TRUNC);
    // The peeked record is still complete: 100 data bytes and the 4-byte address.
    EXPECT_EQ(so->so_rcv.sb_cc, 104u) << "peek leaves the record";
    // MSG_TRUNC came back in flags and MSG_PEEK is still wanted out, so the word is cleared for
    // the real read.
    flags = 0;
    ASSERT_EQ(recv(so, &got, 10, &flags), 0);
    EXPECT_EQ(got.size(), 10u);
    EXPECT_TRUE(flags & MSG_TRUNC);
    EXPECT_EQ(so->so_rcv.sb_cc, 0u) << "the rest of the datagram is gone";
    EXPECT_EQ(so->so_rcv.sb_mb, nullptr);
    EXPECT_EQ(so->so_rcv.sb_lastrecord, nullptr);
}

TEST_F(Sock, WaitAllEndedByTheTimeoutReturnsTheShortCount) {
    struct socket* so = make(SOCK_STREAM);
    // Set by hand because the stub protocol's connect is refused, while stream transfers insist on
    // a connected socket.
    so->so_state |= SS_ISCONNECTED;
    ASSERT_EQ(send(so, "0123456789", 0, false), 0);
    // Five ticks, so the sleep ends by itself on the host clock.
    so->so_rcv.sb_timeo = 5;
    std::string got;
    int flags = MSG_WAITALL;
    // More than the buffer holds: what is there is read, then the call
    // waits for the rest until the time-out ends it.
    EXPECT_EQ(recv(so, &got, 2000, &flags), 0);
    EXPECT_EQ(got, "0123456789");
    EXPECT_EQ(so->so_rcv.sb_cc, 0u);
}

TEST_F(Sock, ReceiveOnAShutEmptySocketIsEndOfFile) {
    struct socket* so = make(SOCK_STREAM);
    so->so_state |= SS_ISCONNECTED;
    solock(so);
    socantrcvmore(so);
    sounlock(so);
    std::string got;
    int flags = 0;
    // End of file is a successful read of no bytes. Without the shutdown this call would sleep for
    // data.
    EXPECT_EQ(recv(so, &got, 10, &flags), 0);
    EXPECT_EQ(got, "");
}

TEST_F(Sock, DatagramAboveTheHighWaterMarkIsTooLarge) {
    struct socket* so = make(SOCK_DGRAM);
    ASSERT_EQ(so->so_snd.sb_cc, 0u);
    // A datagram is sent whole or not at all, so 1025 bytes can never fit a 1024-byte limit, and
    // waiting would not help; hence EMSGSIZE rather than a sleep.
    EXPECT_EQ(send(so, std::string(so->so_snd.sb_hiwat + 1, 'z')), EMSGSIZE);
    // The socket is neither connected nor given an address for this send.
    EXPECT_EQ(send(so, "x", 0, false), EDESTADDRREQ);
}

TEST_F(Sock, NoWaitOnAFullBufferWouldBlock) {
    struct socket* so = make(SOCK_STREAM);
    so->so_state |= SS_ISCONNECTED;
    solock(so);
    // Only the counter is raised; no mbufs stand behind it. It therefore has to go back to 0
    // before the buffer is used again or the socket is closed.
    so->so_snd.sb_cc = so->so_snd.sb_hiwat;  // another sender filled it
    sounlock(so);
    EXPECT_EQ(send(so, "abc", MSG_NOWAIT, false), EWOULDBLOCK);
    solock(so);
    so->so_snd.sb_cc = 0;
    sounlock(so);
    EXPECT_EQ(send(so, "abc", MSG_NOWAIT, false), 0);
}

TEST_F(Sock, StreamSendOnlyWhenConnected) {
    struct socket* so = make(SOCK_STREAM);
    // The stream entry carries PR_CONNREQUIRED and this socket was not marked connected.
    EXPECT_EQ(send(so, "abc", 0, false), ENOTCONN);
}

// ---- Options.

TEST_F(Sock, LingerBeyondSixteenBitsIsOutOfDomain) {
    struct socket* so = make(SOCK_STREAM);
    // 65536 is the first value that needs more than sixteen bits. A negative time is refused in
    // the same way, and 7 is then stored as given.
    struct linger lg = {1, 65536};
    EXPECT_EQ(so_setsockopt(curlwp, so, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), EDOM);
    lg.l_linger = -1;
    EXPECT_EQ(so_setsockopt(curlwp, so, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), EDOM);
    lg.l_linger = 7;
    EXPECT_EQ(so_setsockopt(curlwp, so, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
    EXPECT_EQ(so->so_linger, 7);
    EXPECT_TRUE(so->so_options & SO_LINGER);
    // Four bytes hold only half of the structure, so the size check refuses it.
    EXPECT_EQ(so_setsockopt(curlwp, so, SOL_SOCKET, SO_LINGER, &lg, 4), EINVAL);
}

TEST_F(Sock, BufferSizesAndLowWaterMarks) {
    struct socket* so = make(SOCK_STREAM);
    int v = 0;
    EXPECT_EQ(so_setsockopt(curlwp, so, SOL_SOCKET, SO_RCVBUF, &v, sizeof v), EINVAL);
    v = 8192;
    EXPECT_EQ(so_setsockopt(curlwp, so, SOL_SOCKET, SO_SNDBUF, &v, sizeof v), 0);
    v = 100000;
    // A mark above the buffer size is not an error: 100000 is accepted and stored as 8192.
    EXPECT_EQ(so_setsockopt(curlwp, so, SOL_SOCKET, SO_SNDLOWAT, &v, sizeof v), 0);
    EXPECT_EQ(so->so_snd.sb_lowat, 8192) << "clamped to the high-water mark";
    v = 300000;
    // Above the 233016 data bytes that the default limit allows, so the reservation fails.
    EXPECT_EQ(so_setsockopt(curlwp, so, SOL_SOCKET, SO_RCVBUF, &v, sizeof v), ENOBUFS);
}

TEST_F(Sock, TimeoutsRoundTripInBothRecords) {
    struct socket* so = make(SOCK_STREAM);
    struct timeval tv = {3, 250000};
    ASSERT_EQ(so_setsockopt(curlwp, so, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    // Time-outs are kept in ticks. With hz at 100, for example, 3.25 seconds become 300 + 250000 /
    // 10000 = 325; reading the option converts back.
    EXPECT_EQ(so->so_rcv.sb_timeo, 3 * hz + 250000 / (1000000 / hz));
    struct sockopt sopt;
    sockopt_init(&sopt, SOL_SOCKET, SO_RCVTIMEO, 0);
    ASSERT_EQ(sogetopt(so, &sopt), 0);
    struct timeval back = {};
    ASSERT_EQ(sockopt_get(&sopt, &back, sizeof back), 0);
    EXPECT_EQ(back.tv_sec, 3);
    EXPECT_EQ(back.tv_usec, 250000);
    sockopt_destroy(&sopt);

    tv = {0, 1};
    ASSERT_EQ(so_setsockopt(curlwp, so, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
    // Rounded down, the value would be 0, which stands for no time-out, and a tiny wait would turn
    // into an endless one.
    EXPECT_EQ(so->so_snd.sb_timeo, 1) << "a microsecond is at least a tick";

    // The older record has a different size and its own option name. Each name accepts only its
    // own record, so passing this one to SO_SNDTIMEO below gives EINVAL.
    struct timeval50 otv = {2, 0};
    ASSERT_EQ(so_setsockopt(curlwp, so, SOL_SOCKET, SO_OLD_SNDTIMEO, &otv, sizeof otv), 0);
    sockopt_init(&sopt, SOL_SOCKET, SO_OLD_SNDTIMEO, 0);
    ASSERT_EQ(sogetopt(so, &sopt), 0);
    struct timeval50 oback = {};
    ASSERT_EQ(sockopt_get(&sopt, &oback, sizeof oback), 0);
    EXPECT_EQ(oback.tv_sec, 2);
    EXPECT_EQ(oback.tv_usec, 0);
    sockopt_destroy(&sopt);
    EXPECT_EQ(so_setsockopt(curlwp, so, SOL_SOCKET, SO_SNDTIMEO, &otv, sizeof otv), EINVAL);
    tv = {INT32_MAX, 0};
    // So many seconds do not fit the tick field, and the value is refused instead of being
    // wrapped.
    EXPECT_EQ(so_setsockopt(curlwp, so, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), EDOM);
}

TEST_F(Sock, OtherLevelsGoToTheProtocol) {
    struct socket* so = make(SOCK_STREAM);
    struct sockopt sopt;
    sockopt_init(&sopt, 77, 1, 0);
    // The protocol stores its answer in the sockopt itself; the integer is fetched from there and
    // the option destroyed afterwards.
    ASSERT_EQ(sogetopt(so, &sopt), 0);
    int v = 0;
    ASSERT_EQ(sockopt_getint(&sopt, &v), 0);
    EXPECT_EQ(v, 4242);
    sockopt_destroy(&sopt);
    ctloutputs = 0;
    // The protocol's own error comes back unchanged, and the counter shows that it was asked
    // exactly once.
    EXPECT_EQ(so_setsockopt(curlwp, so, 78, 1, &v, sizeof v), ENOPROTOOPT);
    EXPECT_EQ(ctloutputs, 1);
    // A bad socket-level value is refused without asking the protocol.
    EXPECT_EQ(so_setsockopt(curlwp, so, SOL_SOCKET, SO_KEEPALIVE, &v, 2), EINVAL);
    EXPECT_EQ(ctloutputs, 1);
}

TEST_F(Sock, PendingErrorIsReportedOnce) {
    struct socket* so = make(SOCK_STREAM);
    so->so_error = ECONNRESET;
    struct sockopt sopt;
    int v = -1;
    // Reading the option clears so_error, so the second round has to find 0.
    for (int want : {ECONNRESET, 0}) {
        sockopt_init(&sopt, SOL_SOCKET, SO_ERROR, 0);
        ASSERT_EQ(sogetopt(so, &sopt), 0);
        ASSERT_EQ(sockopt_getint(&sopt, &v), 0);
        EXPECT_EQ(v, want);
        sockopt_destroy(&sopt);
    }
}

// ---- Readiness.

// The read, write and listen filters answer from the buffers and the
// queue, taking the socket lock themselves or, for a notifier's call
// (NOTE_SUBMIT), under the lock it holds: a filter that took the lock
// again, or left it, panics here.
TEST_F(Sock, SocketFiltersAnswerUnderTheLockTakenOrHeld) {
    struct socket* so = make(SOCK_DGRAM);
    ASSERT_EQ(send(so, "hello"), 0);  // lands in its own receive buffer
    struct socket* head = make(SOCK_STREAM);
    ASSERT_EQ(solisten(head, 5, curlwp), 0);
    solock(head);
    ASSERT_NE(sonewconn(head, true), nullptr);
    sounlock(head);
    // The files are built on the stack with little more than f_data, enough for the filters, which
    // go from the file to the socket.
    struct file rf, lf;
    memset(&rf, 0, sizeof rf);
    memset(&lf, 0, sizeof lf);
    rf.f_data = so;
    lf.f_data = head;
    struct {
        struct file* fp;
        uint32_t filter;
        int64_t data;
    } const cases[] = {
        {&rf, EVFILT_READ, static_cast<int64_t>(so->so_rcv.sb_cc)},
        {&rf, EVFILT_WRITE, sbspace(&so->so_snd)},
        {&lf, EVFILT_READ, 1},  // one complete connection queued
    };
    for (const long hint : {0L, static_cast<long>(NOTE_SUBMIT)}) {
        for (const auto& c : cases) {
            auto* s = static_cast<struct socket*>(c.fp->f_data);
            // A fresh note for every case. It lives on the stack, so it must be detached before
            // the loop body ends; the socket would otherwise keep a pointer to it.
            struct knote kn;
            memset(&kn, 0, sizeof kn);
            kn.kn_obj = c.fp;
            kn.kn_kevent.filter = c.filter;
            ASSERT_EQ(soo_kqfilter(c.fp, &kn), 0);
            // Plays the notifier, which calls the filter with the lock already held. With hint 0
            // the filter has to take and release the lock itself.
            if (hint == NOTE_SUBMIT) solock(s);
            EXPECT_EQ(kn.kn_fop->f_event(&kn, hint), 1) << c.filter << " hint " << hint;
            EXPECT_TRUE(solocked(s) == (hint == NOTE_SUBMIT)) << "the lock is as the caller had it";
            if (hint == NOTE_SUBMIT) sounlock(s);
            EXPECT_EQ(kn.kn_kevent.data, c.data) << c.filter << " hint " << hint;
            kn.kn_fop->f_detach(&kn);
        }
    }
    // Every attach was matched by a detach, so the buffers must no longer be marked as having
    // notes.
    EXPECT_EQ(so->so_rcv.sb_flags & SB_KNOTE, 0);
    EXPECT_EQ(so->so_snd.sb_flags & SB_KNOTE, 0);
}

// ---- Faults mended.

// A peek that waits for more must go on after what it has peeked, not
// hand the same bytes out twice.
struct peek_arg {
    struct socket* so;
    std::string got{};
    int error = -1;
};

TEST_F(Sock, WaitAllPeekAfterAWaitDoesNotRepeatData) {
    struct socket* so = make(SOCK_STREAM);
    so->so_state |= SS_ISCONNECTED;
    ASSERT_EQ(send(so, "abcde", 0, false), 0);
    peek_arg a{so};
    host::thread_start("peeker", [](void* v) {
        auto* a = static_cast<peek_arg*>(v);
        int flags = MSG_PEEK | MSG_WAITALL;
        a->error = recv(a->so, &a->got, 2000, &flags);  // more than the buffer holds
    }, &a, 100);
    host::run_ready();
    ASSERT_EQ(a.error, -1) << "the peek waits for more";
    // The peek wakes having copied "abcde" and must resume at offset 5. Starting again from the
    // front of the buffer would give "abcdeabcde" and so on.
    ASSERT_EQ(send(so, "fghij", 0, false), 0);
    host::run_ready();
    solock(so);
    // The 2000 bytes asked for cannot arrive, so the end of input is what finishes the call, with
    // the ten bytes seen so far.
    socantrcvmore(so);
    sounlock(so);
    host::run_all();
    EXPECT_EQ(a.error, 0);
    EXPECT_EQ(a.got, "abcdefghij");
    EXPECT_EQ(so->so_rcv.sb_cc, 10u) << "a peek takes nothing";
}

TEST_F(Sock, RefusedConnectionGivesItsBufferSpaceBack) {
    struct socket* head = make(SOCK_STREAM);
    ASSERT_EQ(solisten(head, 5, curlwp), 0);
    // The space is charged to the owner's user record. The listener's own share is already in this
    // figure, so only what the refused connection took can change it.
    const uint32_t before = head->so_uidinfo->ui_sbsize;
    solock(head);
    // Switched on after the listener exists and off again at once, so that only the connection's
    // attach fails.
    fail_attach = true;
    EXPECT_EQ(sonewconn(head, true), nullptr);
    fail_attach = false;
    sounlock(head);
    EXPECT_EQ(head->so_uidinfo->ui_sbsize, before);
}

TEST_F(Sock, AddressTooLongForTheHeaderIsRefusedByTheChainAppend) {
    struct socket* so = make(SOCK_DGRAM);
    // An address claiming 255 bytes, more than the header mbuf can take. The refusal leaves the
    // packet with the caller, which uses it again below.
    uint8_t big[255] = {255, kFamily};
    struct mbuf* m = data_pkt(10);
    solock(so);
    EXPECT_EQ(sbappendaddrchain(&so->so_rcv, reinterpret_cast<struct sockaddr*>(big), m, 0), 0);
    EXPECT_EQ(so->so_rcv.sb_mb, nullptr);
    const struct sockaddr sa = {4, kFamily, {}};
    struct mbuf* m2 = data_pkt(20);
    // Two datagrams linked through m_nextpkt go in as two records, each headed by its own address:
    // (4 + 10) + (4 + 20) = 38 bytes.
    m->m_nextpkt = m2;
    EXPECT_EQ(sbappendaddrchain(&so->so_rcv, &sa, m, 0), 1);
    EXPECT_EQ(so->so_rcv.sb_cc, 38u);
    EXPECT_EQ(so->so_rcv.sb_mb->m_nextpkt, so->so_rcv.sb_lastrecord);
    EXPECT_EQ(so->so_rcv.sb_lastrecord->m_next, m2);
    EXPECT_EQ(m->m_nextpkt, nullptr) << "a datagram inside a record links no record";
    sounlock(so);
}

TEST_F(Sock, ExternalizeIntoAShortBufferIsAnError) {
    const uint8_t in[16] = {16, 99};
    uint8_t out[8];
    // The address is 16 bytes long and the target 8, so the call fails rather than storing a part.
    EXPECT_EQ(sockaddr_externalize(reinterpret_cast<struct sockaddr*>(out), sizeof out,
                                   reinterpret_cast<const struct sockaddr*>(in)),
              EINVAL);
}

TEST_F(Sock, NegativeTimeoutIsOutOfDomain) {
    struct socket* so = make(SOCK_STREAM);
    // A negative microsecond part, negative seconds, and a microsecond part of a whole second. The
    // stored time-out must still be 0 after each refusal.
    for (const struct timeval& tv : {timeval{0, -20000}, timeval{-1, 0}, timeval{0, 1000000}}) {
        EXPECT_EQ(so_setsockopt(curlwp, so, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), EDOM) << tv.tv_usec;
        EXPECT_EQ(so->so_rcv.sb_timeo, 0);
    }
}

// ---- The network scope.

int deny_open(kauth_cred_t, kauth_action_t action, void*, void* a0, void*, void*, void*) {
    // Denies opening any socket and defers on other requests, leaving those to the remaining
    // listeners. The request number travels in a pointer argument.
    return action == KAUTH_NETWORK_SOCKET && reinterpret_cast<intptr_t>(a0) == KAUTH_REQ_NETWORK_SOCKET_OPEN
               ? KA_DENY
               : KA_DEFER;
}

TEST_F(Sock, SocketRulesNeverOverrideADeny) {
    // Holds for the whole test, so the socket made next belongs to this ordinary user.
    kauth_test::acting_as user(kauth_test::kUser);
    struct socket* so = make(SOCK_DGRAM);
    ASSERT_NE(so, nullptr);
    EXPECT_EQ(kauth_cred_geteuid(so->so_cred), kauth_test::kUser);
    struct socket* raw = nullptr;
    EXPECT_EQ(socreate(kFamily, &raw, SOCK_RAW, 0, curlwp, nullptr), EPERM) << "raw sockets are the models' call";
    // One deny must outweigh the listener that allows ordinary sockets; the same creation
    // succeeded a few lines above.
    kauth_listener_t deny = kauth_listen_scope(KAUTH_SCOPE_NETWORK, deny_open, nullptr);
    struct socket* other = nullptr;
    EXPECT_EQ(socreate(kFamily, &other, SOCK_DGRAM, 0, curlwp, nullptr), EPERM);
    // Left in place, the listener would refuse every socket that later tests create.
    kauth_unlisten_scope(deny);
    // Dropping a connection: the owner only.
    auto ident = [&](uid_t uid) {
        // Takes on the given user for one query only. The socket keeps the credential it was made
        // with, so the answer depends on whether the two users match.
        kauth_test::acting_as who(uid);
        return kauth_authorize_network(who.cred(), KAUTH_NETWORK_SOCKET, KAUTH_REQ_NETWORK_SOCKET_IDENT, so,
                                       nullptr, nullptr);
    };
    EXPECT_EQ(ident(kauth_test::kUser), 0);
    EXPECT_EQ(ident(kauth_test::kUser + 1), EPERM);
}

// ---- Accept filters.

// Module loads asked for on a user's behalf (the autoloads' authorisation).
int autoloads;
int count_autoloads(kauth_cred_t, kauth_action_t action, void*, void*, void*, void* arg2, void*) {
    // A non-null arg2 is what tells an automatic load from an explicit one. The listener only
    // counts; by deferring it leaves the decision to others.
    if (action == KAUTH_SYSTEM_MODULE && arg2 != nullptr) autoloads++;
    return KAUTH_RESULT_DEFER;
}

// The two filters are registered as built-in modules, not started: the
// first listener to name one loads it.
struct Accf : Sock {
    static void SetUpTestSuite() {
        // The base set-up must come first, as the modules and scopes rest on it. This function has
        // its own guard, separate from the base one.
        Sock::SetUpTestSuite();
        static bool once;
        if (!once) {
            once = true;
            once_init();
            sysctl_basenode_init();
            const modinfo_t* const mods[] = {&modinfo_accf_dataready, &modinfo_accf_httpready};
            ASSERT_EQ(module_builtin_add(mods, 2, false), 0);
            (void)kauth_listen_scope(KAUTH_SCOPE_SYSTEM, module_listener_cb, nullptr);
            (void)kauth_listen_scope(KAUTH_SCOPE_SYSTEM, count_autoloads, nullptr);
        }
    }
    void SetUp() override {
        Sock::SetUp();
        module_autoload_on = true;
        autoloads = 0;
    }

    static int set_filter(struct socket* so, const char* name) {
        struct accept_filter_arg afa;
        // Clearing the structure leaves the argument empty and ends a name shorter than its field.
        memset(&afa, 0, sizeof afa);
        strncpy(afa.af_name, name, sizeof afa.af_name);
        return so_setsockopt(curlwp, so, SOL_SOCKET, SO_ACCEPT_FILTER, &afa, sizeof afa);
    }
    static int clear_filter(struct socket* so) {
        // No value and length 0 is the request to remove the filter.
        return so_setsockopt(curlwp, so, SOL_SOCKET, SO_ACCEPT_FILTER, nullptr, 0);
    }
    static int get_filter(struct socket* so, std::string* name) {
        struct sockopt sopt;
        sockopt_init(&sopt, SOL_SOCKET, SO_ACCEPT_FILTER, 0);
        int error = sogetopt(so, &sopt);
        struct accept_filter_arg afa = {};
        if (error == 0) error = sockopt_get(&sopt, &afa, sizeof afa);
        sockopt_destroy(&sopt);
        // The length is bounded by the field, so a name that fills it without a NUL is still read
        // correctly.
        name->assign(afa.af_name, strnlen(afa.af_name, sizeof afa.af_name));
        return error;
    }
    struct socket* listener(const char* filter) {
        struct socket* head = make(SOCK_STREAM);
        EXPECT_EQ(solisten(head, 5, curlwp), 0);
        EXPECT_EQ(set_filter(head, filter), 0) << filter;
        return head;
    }
    // A connection coming in and completing its handshake, as the
    // protocol reports it.
    static struct socket* arrive(struct socket* head) {
        // The listener's lock covers the new connection too, so both steps run under it. Reporting
        // the connection as established is the point at which a filter takes hold of it.
        solock(head);
        struct socket* so = sonewconn(head, true);
        EXPECT_NE(so, nullptr);
        if (so != nullptr) soisconnected(so);
        sounlock(head);
        return so;
    }
    // Data from the peer, as the protocol appends it.
    static void feed(struct socket* so, const std::string& data) {
        // The packet is built before the lock is taken, as the allocation may sleep. The filler
        // bytes are then overwritten with the data.
        struct mbuf* m = data_pkt(static_cast<int>(data.size()));
        memcpy(mtod(m, char*), data.data(), data.size());
        solock(so);
        sbappendstream(&so->so_rcv, m);
        // The wakeup is what runs the filter's upcall, so the verdict is in by the time feed
        // returns.
        sorwakeup(so);
        sounlock(so);
    }
    // True once the connection sits on the queue that accept takes from; while a filter holds it,
    // it is on the incomplete queue instead.
    static bool released(const struct socket* so) {
        return so->so_head != nullptr && so->so_onq == &so->so_head->so_q;
    }
    static int parsehttpversion(const int* set) {
        int name[] = {4, 2, 4096, 2, 1};
        int v = -1;
        size_t len = sizeof v;
        const int error = old_sysctl(name, 5, &v, &len, const_cast<int*>(set), set != nullptr ? sizeof *set : 0,
                                     nullptr);
        // Returns the value from before any write, or the error negated. Setting it to 0 while it
        // is 1 therefore returns 1, and a missing node gives -ENOENT.
        return error != 0 ? -error : v;
    }
};

TEST_F(Accf, OnlyAListenerTakesAFilterAndOnlyOne) {
    struct socket* so = make(SOCK_STREAM);
    std::string name;
    // An ordinary socket may neither set nor read a filter, and the failed attempt must leave the
    // option bit clear.
    EXPECT_EQ(set_filter(so, "dataready"), EINVAL);
    EXPECT_EQ(get_filter(so, &name), EINVAL);
    EXPECT_FALSE(so->so_options & SO_ACCEPT_FILTER);

    struct socket* head = listener("dataready");
    EXPECT_TRUE(module_lookup("accf_dataready") != nullptr) << "the first use loaded the module";
    ASSERT_NE(head->so_accf, nullptr);
    struct accept_filter* data = head->so_accf->so_accept_filter;
    // Compared rather than fixed, because other listeners may hold references to the same filter.
    const u_int refs = data->accf_refcnt;
    EXPECT_EQ(get_filter(head, &name), 0);
    EXPECT_EQ(name, "dataready");
    // A second filter is refused, even the same one again; the old one has to be removed first.
    // The lookup's reference must be dropped on that path.
    EXPECT_EQ(set_filter(head, "httpready"), EINVAL);
    EXPECT_EQ(set_filter(head, "dataready"), EINVAL);
    EXPECT_EQ(data->accf_refcnt, refs) << "a refused setting keeps no reference";
    EXPECT_EQ(get_filter(head, &name), 0);
    EXPECT_EQ(name, "dataready");

    EXPECT_EQ(clear_filter(head), 0);
    EXPECT_EQ(data->accf_refcnt, refs - 1);
    EXPECT_FALSE(head->so_options & SO_ACCEPT_FILTER);
    EXPECT_EQ(get_filter(head, &name), EINVAL);
    EXPECT_EQ(set_filter(head, "httpready"), 0);
    EXPECT_EQ(get_filter(head, &name), 0);
    EXPECT_EQ(name, "httpready");
    // A value of another size is no filter name.
    char shortv[16] = "dataready";
    EXPECT_EQ(so_setsockopt(curlwp, head, SOL_SOCKET, SO_ACCEPT_FILTER, shortv, sizeof shortv), EINVAL);

    // Closing the listener gives its filter's reference back.
    struct accept_filter* http = head->so_accf->so_accept_filter;
    const u_int hrefs = http->accf_refcnt;
    forget(head);
    EXPECT_EQ(soclose(head), 0);
    EXPECT_EQ(http->accf_refcnt, hrefs - 1);
}

TEST_F(Accf, UnknownFilterIsLookedForAsAModuleOnlyUnderAPlainName) {
    struct socket* head = make(SOCK_STREAM);
    ASSERT_EQ(solisten(head, 5, curlwp), 0);
    EXPECT_EQ(set_filter(head, "nope"), ENOENT);
    EXPECT_EQ(autoloads, 1) << "accf_nope was asked for";
    // Names the module system must not be asked for: nothing is loaded.
    for (const char* bad : {"Nope", "no pe", "a.b", "../x", "x/y", "caf\xc3\xa9", "-x", ""}) {
        autoloads = 0;
        EXPECT_EQ(set_filter(head, bad), ENOENT) << bad;
        EXPECT_EQ(autoloads, 0) << bad;
    }
    EXPECT_FALSE(head->so_options & SO_ACCEPT_FILTER);
}

TEST_F(Accf, DatareadyReleasesOnTheFirstByte) {
    struct socket* head = listener("dataready");
    struct socket* so = arrive(head);
    ASSERT_NE(so, nullptr);
    EXPECT_FALSE(released(so));
    // The connection is established but still waits on the incomplete queue, with the upcall
    // installed to watch for data.
    EXPECT_EQ(head->so_q0len, 1);
    EXPECT_NE(so->so_upcall, nullptr);
    feed(so, "x");
    EXPECT_TRUE(released(so));
    EXPECT_EQ(head->so_qlen, 1);
    EXPECT_EQ(head->so_q0len, 0);
    // After the release the upcall must be gone, or later data would run the filter on a
    // connection it has already passed.
    EXPECT_EQ(so->so_upcall, nullptr);
    EXPECT_FALSE(so->so_rcv.sb_flags & SB_UPCALL);
}

TEST_F(Accf, HttpreadyHoldsARequestUntilItsHeaderIsWhole) {
    // Larger than any chunk index, so the comparison in the loop stays false for a request that
    // should remain held.
    constexpr size_t never = ~size_t{0};
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        size_t released_after;  // index of the chunk that releases it
    };
    // A connection is passed on when the header is complete, or as soon as waiting is pointless:
    // another method, a wrong or absent version, a buffer with no room left. For "GET / HTT" then
    // "P/2.0" the version can only be judged at chunk 1.
    std::vector<Case> cases = {
        {"GET until the blank line", {"GET / HTTP/1.1\r\n", "Host: a\r\n", "\r\n"}, 2},
        {"HEAD with bare line feeds", {"HEAD /x HTTP/1.0\n", "\n"}, 1},
        {"method and version arriving in pieces", {"G", "E", "T", " /", " HTTP/1", ".1\r\n", "\r\n"}, 6},
        {"an end split over arrivals", {"GET / HTTP/1.1\r\nA: b\r", "\n", "\r", "\nmore"}, 3},
        {"another method at once", {"POST / HTTP/1.1\r\n"}, 0},
        {"a mistyped method at once", {"GEX / HTTP/1.1\r\n"}, 0},
        {"version 2.0 at the version check", {"GET / HTT", "P/2.0\r\n"}, 1},
        {"no version at the line's end", {"GET /\r\n"}, 0},
        {"a full buffer", {"GET /" + std::string(1100, 'a')}, 0},
        {"a second request behind the header", {"GET / HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n"}, 0},
        {"a body behind the header", {"GET / HTTP/1.1\r\nHost: a\r\n", "\r\nxyz"}, 1},
        {"a header still open", {"GET / HTTP/1.1\r\n", "Host: a\r\n"}, never},
    };
    std::string bytewise = "GET /a HTTP/1.0\r\nHost: x\r\n\r\n";
    // The request is 28 bytes long, so only the chunk at index 27, the last line feed, may release
    // it.
    Case one_by_one{"one byte at a time", {}, bytewise.size() - 1};
    for (char c : bytewise) one_by_one.chunks.emplace_back(1, c);
    cases.push_back(one_by_one);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new listener per case keeps a connection left over from the case before out of the
        // picture.
        struct socket* head = listener("httpready");
        struct socket* so = arrive(head);
        ASSERT_NE(so, nullptr);
        EXPECT_FALSE(released(so));
        for (size_t i = 0; i < c.chunks.size(); i++) {
            feed(so, c.chunks[i]);
            // Checked after every chunk, so a release that comes too early fails just as one that
            // comes too late.
            EXPECT_EQ(released(so), i >= c.released_after) << "after chunk " << i;
        }
    }
}

TEST_F(Accf, HttpreadyReleasesWhenThePeerStopsSending) {
    struct socket* head = listener("httpready");
    struct socket* so = arrive(head);
    ASSERT_NE(so, nullptr);
    feed(so, "GET / HTTP/1.1\r\n");
    EXPECT_FALSE(released(so));
    solock(so);
    // The header can no longer be completed, so holding the connection on would keep it from the
    // application for good.
    socantrcvmore(so);
    sounlock(so);
    EXPECT_TRUE(released(so));
}

TEST_F(Accf, VersionCheckFollowsItsSysctl) {
    struct socket* head = listener("httpready");  // the module makes the node
    EXPECT_EQ(parsehttpversion(nullptr), 1);
    const int off = 0, on = 1;
    // Writes 0 and gets back the previous 1.
    ASSERT_EQ(parsehttpversion(&off), 1);
    struct socket* so = arrive(head);
    ASSERT_NE(so, nullptr);
    feed(so, "GET / HTTP/2.0\r\n");
    // With the check on, this line would have released the connection at once; now it waits for
    // the blank line like any other request.
    EXPECT_FALSE(released(so)) << "the version goes unexamined";
    feed(so, "\r\n");
    EXPECT_TRUE(released(so));
    // Switches the check back on, for the second connection here and for the tests that follow,
    // and returns the 0 it replaces.
    ASSERT_EQ(parsehttpversion(&on), 0);
    struct socket* so2 = arrive(head);
    ASSERT_NE(so2, nullptr);
    feed(so2, "GET / HTTP/2.0\r\n");
    EXPECT_TRUE(released(so2));
}

TEST_F(Accf, ClearingReleasesTheHeldConnections) {
    struct socket* head = listener("httpready");
    // Three stages of waiting: one with half a header, one without data, and below one whose
    // handshake is not complete. Only the first two are held by the filter alone.
    struct socket* partial = arrive(head);
    struct socket* silent = arrive(head);
    ASSERT_NE(partial, nullptr);
    ASSERT_NE(silent, nullptr);
    feed(partial, "GET / HTTP/1.1\r\n");
    solock(head);
    struct socket* handshaking = sonewconn(head, true);  // not connected yet
    sounlock(head);
    ASSERT_NE(handshaking, nullptr);
    EXPECT_EQ(head->so_q0len, 3);
    EXPECT_EQ(head->so_qlen, 0);

    EXPECT_EQ(clear_filter(head), 0);
    EXPECT_TRUE(released(partial));
    EXPECT_TRUE(released(silent));
    for (struct socket* so : {partial, silent}) {
        EXPECT_EQ(so->so_upcall, nullptr);
        EXPECT_FALSE(so->so_rcv.sb_flags & SB_UPCALL);
    }
    // Removing the filter must not pass on a connection that is not established yet.
    EXPECT_FALSE(released(handshaking));
    solock(head);
    soisconnected(handshaking);
    sounlock(head);
    EXPECT_TRUE(released(handshaking)) << "no filter is left to wait for";
    EXPECT_EQ(head->so_qlen, 3);
    // The missing blank line would have completed the header. As the filter is gone it must change
    // nothing, and the queue length stays at 3.
    feed(partial, "\r\n");  // no upcall runs any more
    EXPECT_EQ(head->so_qlen, 3);
}

// A filter with a per-listener argument, registered directly.
int create_calls, destroy_calls;
size_t created_arg_len;
bool refuse_create;
int filter_arg;
// Makes the listener's argument; a null result refuses the setting. strlen relies on the caller
// having ended the string inside its field.
void* t_create(struct socket*, char* arg) {
    create_calls++;
    created_arg_len = strlen(arg);
    return refuse_create ? nullptr : &filter_arg;
}
void t_destroy(struct socket*) { destroy_calls++; }
// What the upcall was last given, compared with the address that t_create returned.
void* upcall_arg_seen;
void t_filter_cb(struct socket* so, void* arg, int, int) { upcall_arg_seen = arg; }
// Must have static storage, since the filter list links to it while it is registered. The last
// member is the reference count, starting at 0.
struct accept_filter argfilter = {"argfilter", t_filter_cb, t_create, t_destroy, {nullptr, nullptr}, 0};

TEST_F(Accf, FilterArgumentIsMadeOnceAndDestroyedWithTheFilter) {
    // The test ends with the filter registered again, so on a repeated run in the same process the
    // first add has to be skipped.
    static bool added;
    if (!added) {
        ASSERT_EQ(accept_filt_add(&argfilter), 0);
        added = true;
    }
    EXPECT_EQ(accept_filt_add(&argfilter), EEXIST);
    create_calls = destroy_calls = 0;
    struct socket* head = make(SOCK_STREAM);
    ASSERT_EQ(solisten(head, 5, curlwp), 0);
    struct accept_filter_arg afa;
    memset(&afa, 'z', sizeof afa);  // an argument without its NUL
    // strncpy pads the name field with zeros, so only the argument field is left full of 'z'
    // without an end.
    strncpy(afa.af_name, "argfilter", sizeof afa.af_name);
    refuse_create = true;
    EXPECT_EQ(so_setsockopt(curlwp, head, SOL_SOCKET, SO_ACCEPT_FILTER, &afa, sizeof afa), EINVAL);
    // The reference taken for the refused setting must be given back.
    EXPECT_EQ(argfilter.accf_refcnt, 0u);
    EXPECT_FALSE(head->so_options & SO_ACCEPT_FILTER);
    refuse_create = false;
    ASSERT_EQ(so_setsockopt(curlwp, head, SOL_SOCKET, SO_ACCEPT_FILTER, &afa, sizeof afa), 0);
    // One call for the refusal and one for the success.
    EXPECT_EQ(create_calls, 2);
    EXPECT_EQ(created_arg_len, sizeof afa.af_arg - 1) << "the argument ends inside its field";
    EXPECT_EQ(argfilter.accf_refcnt, 1u);
    // The listener still holds a reference, so the filter cannot be withdrawn.
    EXPECT_EQ(accept_filt_del(&argfilter), EBUSY);

    // The value read back: the name, and the saved copy of it.
    struct sockopt sopt;
    sockopt_init(&sopt, SOL_SOCKET, SO_ACCEPT_FILTER, 0);
    ASSERT_EQ(sogetopt(head, &sopt), 0);
    struct accept_filter_arg back;
    ASSERT_EQ(sockopt_get(&sopt, &back, sizeof back), 0);
    sockopt_destroy(&sopt);
    EXPECT_STREQ(back.af_name, "argfilter");
    EXPECT_STREQ(back.af_arg, "argfilter");
    // The copy takes nine characters and a NUL at index 9. Index 10 would still read 'z' if the
    // field had been overwritten without being cleared.
    EXPECT_EQ(back.af_arg[10], '\0') << "no stale bytes";

    struct socket* so = arrive(head);
    ASSERT_NE(so, nullptr);
    // The callback already ran when the connection was established, before any data came.
    EXPECT_EQ(upcall_arg_seen, &filter_arg) << "the connection's upcall gets the listener's argument";
    EXPECT_EQ(clear_filter(head), 0);
    EXPECT_EQ(destroy_calls, 1);
    EXPECT_EQ(argfilter.accf_refcnt, 0u);
    // The callback did nothing to pass the connection on, so its release is owed to the removal of
    // the filter.
    EXPECT_TRUE(released(so));
    EXPECT_EQ(accept_filt_del(&argfilter), 0);
    EXPECT_EQ(accept_filt_del(&argfilter), ENOENT);
    ASSERT_EQ(accept_filt_add(&argfilter), 0) << "it may register again";
}

// A module goes only when no listener uses its filter; httpready's
// sysctl node goes with it and comes back with it.
TEST_F(Accf, FilterModulesUnloadOnlyWhenUnused) {
    // Loading and unloading modules by name takes root's privilege, which this object keeps for
    // the rest of the test.
    kauth_test::actor who;
    who.set(kauth_test::kRoot);
    struct socket* head = listener("httpready");
    EXPECT_EQ(module_unload("accf_httpready"), EBUSY);
    EXPECT_EQ(parsehttpversion(nullptr), 1);
    // The close gives up the last use of the filter, after which the unload is allowed.
    forget(head);
    EXPECT_EQ(soclose(head), 0);
    ASSERT_EQ(module_unload("accf_httpready"), 0);
    EXPECT_EQ(parsehttpversion(nullptr), -ENOENT);
    struct socket* other = make(SOCK_STREAM);
    ASSERT_EQ(solisten(other, 5, curlwp), 0);
    EXPECT_EQ(set_filter(other, "httpready"), ENOENT) << "an unloaded built-in comes back only when forced";
    // Besides showing the way back, this leaves the module loaded again for tests that run later
    // and need the filter.
    ASSERT_EQ(module_load("accf_httpready", MODCTL_LOAD_FORCE, nullptr, MODULE_CLASS_ANY), 0);
    EXPECT_EQ(parsehttpversion(nullptr), 1);
    EXPECT_EQ(set_filter(other, "httpready"), 0);
}

}  // namespace
