// The server's request intake over real local-domain sockets: record marks
// cut into calls, datagrams with their senders, replies leaving whole and
// in order, threads handed sockets, the write-gathering timer hook and the
// tear-down of a socket with work still queued.

#include <gtest/gtest.h>

#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include <machine/cpu.h>

#include "kern/tests/fd_test_process.h"
#include "kern/tests/kauth_test_support.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "nfs/nfs.h"
#include "nfs/nfsrv_socket.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/pool.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/unpcb.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Objects resting in the cache layer still count as out in the pool beneath it, so the cache is
// emptied first. Without that, freed mbufs would look like leaks in the before and after
// comparison of the fixture.
unsigned pool_out(pool_cache_t pc) {
    pool_cache_invalidate(pc);
    return pc->pc_pool.pr_nout;
}

// Appends w in network byte order, so the first byte added is the most significant one: 0x101 goes
// in as 00 00 01 01.
void put32(Bytes& b, uint32_t w) {
    const uint32_t n = htonl(w);
    const auto* p = reinterpret_cast<const uint8_t*>(&n);
    b.insert(b.end(), p, p + 4);
}

// A version 3 NULL call with AUTH_UNIX credentials, padded with zero
// argument bytes to len bytes (at least the header's 60).
Bytes null_call(uint32_t xid, size_t len = 60) {
    Bytes b;
    // The fifteen words make the 60 bytes. After the xid come call (0), RPC version 2, the
    // program, version 3 and procedure 0; then flavour 1 with a body of 20 bytes, which is five
    // words: stamp, empty machine name, uid 1000, gid 100 and no further groups. The last two
    // zeros are the empty verifier.
    for (uint32_t w : {xid, 0u, 2u, uint32_t{NFS_PROG}, 3u, 0u, 1u, 20u, 0u, 0u, 1000u, 100u, 0u, 0u, 0u})
        put32(b, w);
    // A len below 60 leaves the header whole instead of cutting it; a short call has to be made
    // with slice.
    b.resize(len < b.size() ? b.size() : len, 0);
    return b;
}

// A record mark is one word: the fragment's length in the low 31 bits and the top bit set on the
// last fragment of a record. mark(60, true) is 0x8000003c, mark(60, false) is 0x0000003c.
Bytes mark(uint32_t len, bool last) {
    Bytes b;
    put32(b, len | (last ? 0x80000000u : 0));
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The range must lie inside b, since nothing here checks off + len against its size.
Bytes slice(const Bytes& b, size_t off, size_t len) { return Bytes(b.begin() + off, b.begin() + off + len); }

// Builds a packet the caller owns. Both lengths start at zero because m_append adds to what the
// chain already holds and keeps the packet length in step.
struct mbuf* chain_of(const Bytes& b) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_len = 0;
    m->m_pkthdr.pktlen = 0;
    EXPECT_TRUE(m_append(m, static_cast<int>(b.size()), b.data()));
    return m;
}

// Copies the data out and leaves the chain alone, so the caller still has to free it. A null chain
// gives no bytes.
Bytes bytes_of(struct mbuf* m) {
    Bytes b;
    for (; m != nullptr; m = m->m_next) b.insert(b.end(), mtod(m, uint8_t*), mtod(m, uint8_t*) + m->m_len);
    return b;
}

// The socket lists, the idle list and nfsd_head_flag are globals shared by all the tests, so each
// test starts them afresh. Each test must also give back every mbuf, cluster and request
// descriptor it took, which TearDown checks against counts made in SetUp.
struct NfsdSock : ::testing::Test, protected fd_test::test_process {
    void SetUp() override {
        net_host_setup();
        static bool once;
        // The domain, the NFS layer and the lock may be set up only once in the process, while
        // SetUp runs for each test.
        if (!once) {
            // In a test: the NFS layer's timer needs the callout wheel.
            once = true;
            sysctl_init();
            kauth_test::models_up();
            soinit();
            // The hook has to be in place before the domain is attached on the next line.
            unixdomain.dom_init = unp_setup;
            domain_attach(&unixdomain);
            nfs_init();
            mutex_init(&nfsd_lock, MUTEX_DEFAULT, SPL_SOFTNET);
        }
        kauth_test::models_up();
        start(4242);
        ihead_init(nfssvc_sockhead);
        ihead_init(nfssvc_sockpending);
        ihead_init(nfsd_idle_head);
        nfsd_head_flag = 0;
        // Counted after start(), so that whatever the process set-up holds belongs to the baseline
        // and not to the test.
        mb0 = pool_out(mb_cache);
        mcl0 = pool_out(mcl_cache);
        nd0 = pool_out(nfsrv_descript_pool);
    }
    void TearDown() override {
        // A null slp means the test has already stopped that socket. The peer is closed here in
        // either case, as stop() leaves it open. Data still queued in the sockets holds mbufs, so
        // the counts below come after all of this.
        for (auto& s : served) {
            if (s.slp != nullptr) stop(s);
            (void)soclose(s.peer);
        }
        finish();
        EXPECT_EQ(pool_out(nfsrv_descript_pool), nd0) << "request descriptors not returned";
        EXPECT_EQ(pool_out(mb_cache), mb0) << "mbufs not returned";
        EXPECT_EQ(pool_out(mcl_cache), mcl0) << "clusters not returned";
    }

    // slp becomes null in stop(), so a test that needs the record afterwards must keep its own
    // pointer and its own reference.
    struct Served {
        struct nfsrv_socket* slp;
        struct socket* so;
        struct socket* peer;
    };
    std::deque<Served> served;  // references stay good as it grows

    // A served socket of the type, as adding it leaves it (buffers reserved
    // as for a stream; a smaller send buffer where a test wants a sender to
    // wait), and its connected peer; the daemon's descriptor is closed, so
    // the record holds the only reference to the file.
    Served& serve(int type, u_long sndbuf = NFS_SRVSTREAMBUF) {
        struct socket* so = nullptr;
        int fd = -1;
        EXPECT_EQ(fsocreate(AF_LOCAL, &so, type, 0, &fd), 0);
        struct socket* peer = nullptr;
        // Passing so as the last argument makes the peer share its lock, so the one solock(so)
        // below covers the calls on both sockets.
        EXPECT_EQ(socreate(AF_LOCAL, &peer, type, 0, curlwp, so), 0);
        solock(so);
        EXPECT_EQ(soconnect2(so, peer), 0);
        // Connecting datagram sockets works in one direction only. The second call gives the peer
        // its destination, without which send() would have nowhere to go.
        if (type == SOCK_DGRAM) {
            EXPECT_EQ(soconnect2(peer, so), 0);
        }
        EXPECT_EQ(soreserve(so, sndbuf, NFS_SRVSTREAMBUF), 0);
        EXPECT_EQ(soreserve(peer, 2 * NFS_SRVSTREAMBUF, 2 * NFS_SRVSTREAMBUF), 0);
        sounlock(so);
        struct file* fp = fd_getfile(static_cast<unsigned>(fd));
        struct nfsrv_socket* slp = nfsrv_sockalloc();
        // The record must have its hold on the file before the descriptor is closed, or that close
        // would take the socket with it. Installing also puts the record on the pending queue,
        // which the thread and timer tests have to undo.
        nfsrv_sockinstall(slp, fp, so, nullptr);
        EXPECT_EQ(fd_close(static_cast<unsigned>(fd)), 0);
        served.push_back({slp, so, peer});
        return served.back();
    }
    // As a server restart does: a reference for the tear-down, dropped after.
    void stop(Served& s) {
        {
            // ns_sref is guarded by nfsd_lock. The reference keeps the record valid from the zap
            // until nfsrv_slpderef, even if nothing else refers to it.
            mutex_guard g(&nfsd_lock);
            s.slp->ns_sref++;
        }
        nfsrv_zapsock(s.slp);
        nfsrv_slpderef(s.slp);
        // Keeps TearDown from stopping the same socket again.
        s.slp = nullptr;
    }

    // The chain belongs to sosend from here on, whether it succeeds or not, so there is nothing to
    // free.
    static void send(struct socket* peer, const Bytes& b) {
        EXPECT_EQ(sosend(peer, nullptr, nullptr, chain_of(b), nullptr, 0, curlwp), 0);
    }

    // Every call parsed from what has been received: the xids, or -1 for
    // a record that failed to parse.
    static std::vector<long> take_calls(struct nfsrv_socket* slp) {
        // Ends at ENOBUFS, which means no complete record is left; a partial one stays with the
        // socket for a later receive.
        std::vector<long> xids;
        struct nfsd_thread nfsd = {};
        for (;;) {
            struct nfsrv_request* nd = nullptr;
            // Starts true so that the check at ENOBUFS shows nfsrv_dorec cleared it.
            bool more = true;
            const int error = nfsrv_dorec(slp, &nfsd, &nd, &more);
            if (error == ENOBUFS) {
                EXPECT_FALSE(more);
                return xids;
            }
            if (error != 0) {
                EXPECT_EQ(error, EBADRPC);
                xids.push_back(-1);
                // A bad record uses up only itself, so parsing goes on with the one after it.
                continue;
            }
            EXPECT_EQ(nd->nd_procnum, NFSPROC_NULL);
            EXPECT_EQ(nfsd.nfsd_nd, nd);
            xids.push_back(nd->nd_retxid);
            // A parsed request belongs to the caller: its call chain, its sender's address (null
            // on a stream, which m_freem accepts) and the descriptor, freed last because the other
            // two are reached through it.
            m_freem(nd->nd_mrep);
            m_freem(nd->nd_nam2);
            nfsdreq_free(nd);
        }
    }

    unsigned mb0 = 0, mcl0 = 0, nd0 = 0;
};

// ---- Streams.

struct StreamCase {
    // calls needs one entry for each segment, an empty one where nothing is complete yet, because
    // the test indexes both with the same number.
    const char* name;
    std::vector<Bytes> segments;           // one send, then one receive, each
    std::vector<std::vector<long>> calls;  // the calls parsed after each segment
    bool disconnects;                      // after the last segment
};

std::vector<StreamCase> stream_cases() {
    const Bytes c1 = null_call(0x101);
    const Bytes c2 = null_call(0x102);
    // Padded to exactly the largest record; the mark in front is not part of that length.
    const Bytes big = null_call(0x103, NFS_SRVMAXRECORD);
    // In the case of fragments summing too far, the first brings 40000 bytes and the second mark
    // announces NFS_SRVMAXRECORD - 40000 + 1, one byte over in total. Both cases that go too far
    // send no data after the offending mark, so the mark alone must cause the disconnect.
    return {
        {"three fragments make one call at the last",
         {cat({mark(20, false), slice(c1, 0, 20)}), cat({mark(20, false), slice(c1, 20, 20)}),
          cat({mark(20, true), slice(c1, 40, 20)})},
         {{}, {}, {0x101}},
         false},
        {"two calls in one segment",
         {cat({mark(60, true), c1, mark(60, true), c2})},
         {{0x101, 0x102}},
         false},
        {"a mark split between segments, a call split after it",
         {slice(mark(60, true), 0, 3), cat({slice(mark(60, true), 3, 1), slice(c1, 0, 30)}), slice(c1, 30, 30)},
         {{}, {}, {0x101}},
         false},
        {"an empty fragment before the last",
         {cat({mark(0, false), mark(60, true), c1})},
         {{0x101}},
         false},
        {"a fragment of the largest record is taken", {cat({mark(NFS_SRVMAXRECORD, true), big})}, {{0x103}}, false},
        {"a fragment one byte longer disconnects", {mark(NFS_SRVMAXRECORD + 1, true)}, {{}}, true},
        {"fragments summing past the largest record disconnect",
         {cat({mark(40000, false), Bytes(40000)}), mark(NFS_SRVMAXRECORD - 40000 + 1, true)},
         {{}, {}},
         true},
        {"a garbage record is dropped, the next call still taken",
         {cat({mark(8, true), Bytes(8, 0xee), mark(60, true), c2})},
         {{-1, 0x102}},
         false},
    };
}

// Each case gets its own socket, since a disconnect bit or a partial record left by one case would
// change the next.
TEST_F(NfsdSock, StreamMarksCutCalls) {
    for (const StreamCase& c : stream_cases()) {
        SCOPED_TRACE(c.name);
        Served& s = serve(SOCK_STREAM);
        for (size_t i = 0; i < c.segments.size(); i++) {
            send(s.peer, c.segments[i]);
            // Expected before every receive, so the receive for the previous segment must have
            // cleared the bit and this send must have set it again.
            EXPECT_TRUE(nfsdsock_testbits(s.slp, NS_A_NEEDRECV)) << "the upcall noted the data";
            nfsrv_rcv(s.slp);
            EXPECT_EQ(take_calls(s.slp), c.calls[i]) << "after segment " << i;
        }
        EXPECT_EQ(nfsdsock_testbits(s.slp, NS_A_DISCONNECT), c.disconnects);
        stop(s);
    }
}

TEST_F(NfsdSock, StreamEndDisconnects) {
    Served& s = serve(SOCK_STREAM);
    send(s.peer, slice(cat({mark(60, true), null_call(7)}), 0, 30));
    nfsrv_rcv(s.slp);
    EXPECT_FALSE(nfsdsock_testbits(s.slp, NS_A_DISCONNECT));
    solock(s.peer);
    ASSERT_EQ(soshutdown(s.peer, SHUT_WR), 0);
    sounlock(s.peer);
    // This receive finds no new data, only the end of the stream, and that is what asks for the
    // disconnect. The call cut short is never handed out.
    nfsrv_rcv(s.slp);
    EXPECT_TRUE(nfsdsock_testbits(s.slp, NS_A_DISCONNECT));
    EXPECT_EQ(take_calls(s.slp), std::vector<long>{});
}

// The end already in when the last bytes are read raises no upcall after
// the read: that read alone must let the connection go.
TEST_F(NfsdSock, StreamEndInBeforeTheLastReadDisconnects) {
    Served& s = serve(SOCK_STREAM);
    send(s.peer, slice(cat({mark(60, true), null_call(7)}), 0, 30));
    solock(s.peer);
    ASSERT_EQ(soshutdown(s.peer, SHUT_WR), 0);
    sounlock(s.peer);
    nfsrv_rcv(s.slp);
    // Of the 30 bytes sent, 4 are the mark, which ns_cc does not count; the other 26 are the start
    // of the call.
    EXPECT_EQ(s.slp->ns_cc, 26) << "the partial call was taken";
    EXPECT_TRUE(nfsdsock_testbits(s.slp, NS_A_DISCONNECT));
}

TEST_F(NfsdSock, ReceivingWaitsForTheBusyHolder) {
    Served& s = serve(SOCK_STREAM);
    ASSERT_EQ(nfsdsock_lock(s.slp, true), 0);  // another thread is parsing
    // Without the wait flag a busy socket is refused at once. With it, this thread would sleep on
    // a lock it holds itself.
    EXPECT_EQ(nfsdsock_lock(s.slp, false), EWOULDBLOCK);
    send(s.peer, cat({mark(60, true), null_call(9)}));
    // The send has already set the bit through the upcall. Clearing it makes the check below show
    // that nfsrv_rcv itself set it on finding the socket busy.
    nfsdsock_clearbits(s.slp, NS_A_NEEDRECV);
    nfsrv_rcv(s.slp);
    EXPECT_EQ(s.slp->ns_cc, 0) << "nothing taken while busy";
    EXPECT_TRUE(nfsdsock_testbits(s.slp, NS_A_NEEDRECV)) << "left for the holder's next pass";
    nfsdsock_unlock(s.slp);
    nfsrv_rcv(s.slp);
    EXPECT_EQ(take_calls(s.slp), std::vector<long>{9});
}

TEST_F(NfsdSock, ReceivingPausesWhileTooMuchWaits) {
    // Calls of 16000 bytes, four to a segment, taken by no thread.
    Served& s = serve(SOCK_STREAM);
    Bytes seg;
    // One segment is 4 * (4 + 16000) = 64016 bytes.
    for (uint32_t i = 0; i < 4; i++) seg = cat({seg, mark(16000, true), null_call(i, 16000)});
    size_t rounds = 0;
    // The limit of ten only ends the loop if the pause never comes; the check on rounds then
    // judges the result.
    for (; rounds < 10; rounds++) {
        send(s.peer, seg);
        nfsrv_rcv(s.slp);
        solock(s.so);
        // Bytes still in the socket's buffer mean that nfsrv_rcv declined to take them. The count
        // is read under the socket lock.
        const bool left = s.so->so_rcv.sb_cc != 0;
        sounlock(s.so);
        if (left) break;
    }
    // A segment is taken while the queue is still under the bound, so the last one taken may carry
    // it over. With a bound of 200000, for example, segments go in at 0, 64016, 128032 and 192048
    // bytes and the fifth is left: 200000 / 64016 + 1 = 4 rounds.
    EXPECT_EQ(rounds, NFS_SRVQUEUEMAX / seg.size() + 1) << "paused at the bound, not before";
    EXPECT_TRUE(nfsdsock_testbits(s.slp, NS_A_NEEDRECV));
    // The segment that met the pause is still in the socket, so only the earlier rounds yield
    // calls. Taking them makes the room for the receive that follows.
    EXPECT_EQ(take_calls(s.slp).size(), 4 * rounds);
    nfsrv_rcv(s.slp);  // room again: the rest comes in
    EXPECT_EQ(take_calls(s.slp).size(), 4u);
}

// ---- Datagrams.

TEST_F(NfsdSock, DatagramsKeepTheirSender) {
    Served& s = serve(SOCK_DGRAM);
    send(s.peer, null_call(0x201));
    send(s.peer, Bytes(12, 0xee));  // not a call: dropped, its address freed
    send(s.peer, null_call(0x202));
    // One receive takes all three datagrams. Each is a record by itself, with no mark in front.
    nfsrv_rcv(s.slp);
    struct nfsd_thread nfsd = {};
    struct nfsrv_request* nd = nullptr;
    // Starts false, so the check below shows that nfsrv_dorec reported the records still waiting.
    bool more = false;
    ASSERT_EQ(nfsrv_dorec(s.slp, &nfsd, &nd, &more), 0);
    EXPECT_TRUE(more);
    EXPECT_EQ(nd->nd_retxid, 0x201u);
    ASSERT_NE(nd->nd_nam2, nullptr);
    EXPECT_EQ(nd->nd_nam2->m_type, MT_SONAME);
    EXPECT_EQ(mtod(nd->nd_nam2, struct sockaddr*)->sa_family, AF_LOCAL);
    m_freem(nd->nd_mrep);
    m_freem(nd->nd_nam2);
    nfsdreq_free(nd);
    // nd still points at the descriptor just freed, so the null check after this shows that a
    // failed parse resets it.
    EXPECT_EQ(nfsrv_dorec(s.slp, &nfsd, &nd, &more), EBADRPC);
    EXPECT_EQ(nd, nullptr);
    EXPECT_EQ(take_calls(s.slp), std::vector<long>{0x202});
}

// ---- Replies.

struct SendArgs {
    // Carries the arguments in and the result out. error stays -1 until nfsdsock_sendreply
    // returns, which is how the test tells a waiting sender from a finished one.
    struct nfsrv_socket* slp;
    struct nfsrv_request* nd;
    int error = -1;
};

// The descriptor and both chains go to whoever takes the request: nfsdsock_sendreply, or the
// tear-down of a socket it is queued on.
struct nfsrv_request* reply_of(const Bytes& b) {
    struct nfsrv_request* nd = nfsdreq_alloc();
    nd->nd_mrep = chain_of(Bytes(8, 0));  // the call: freed with the reply
    nd->nd_mreq = chain_of(b);
    return nd;
}

TEST_F(NfsdSock, RepliesLeaveWholeInTurn) {
    // Another sender holds the socket's send buffer, so the first reply's
    // sender waits there with the socket's send turn held.
    Served& s = serve(SOCK_STREAM);
    // Three different letters and lengths, so a mix-up or a wrong order shows in the bytes
    // received.
    const Bytes ra(3000, 'a'), rb(100, 'b'), rc(300, 'c');
    solock(s.so);
    ASSERT_EQ(sblock(&s.so->so_snd, 1), 0);
    sounlock(s.so);
    SendArgs first{s.slp, reply_of(ra)};
    host::thread_start(
        "sender",
        [](void* p) {
            auto* a = static_cast<SendArgs*>(p);
            a->error = nfsdsock_sendreply(a->slp, a->nd);
        },
        &first, 50);
    // Runs the sender until it blocks on the send buffer, so that it has the send turn before the
    // other two replies arrive.
    host::run_ready();
    ASSERT_EQ(first.error, -1) << "the first reply waits for room";
    // Two more replies finish meanwhile: queued, their callers not held up.
    EXPECT_EQ(nfsdsock_sendreply(s.slp, reply_of(rb)), 0);
    // This thread holds the send buffer itself, so a call that waited for its turn here could
    // never return.
    EXPECT_EQ(nfsdsock_sendreply(s.slp, reply_of(rc)), 0);
    EXPECT_EQ(first.error, -1);
    solock(s.so);
    // Lets the first sender go on. It sends its own reply and then those queued behind it.
    sbunlock(&s.so->so_snd);
    sounlock(s.so);

    const Bytes want = cat({ra, rb, rc});
    struct uio uio = {};
    uio.uio_resid = want.size();
    uio.uio_rw = UIO_READ;
    uio.uio_vmspace = proc0.p_vmspace;
    struct mbuf* got = nullptr;
    // The receive must sleep until all 3400 bytes (3000 + 100 + 300) are in, giving the sender
    // time to run, instead of returning with the first part.
    int flags = MSG_WAITALL;
    ASSERT_EQ(soreceive(s.peer, nullptr, &uio, &got, nullptr, &flags), 0);
    // The last byte can arrive before the sender has returned. Its result and the end of its send
    // turn can be checked only after it has finished, and first must outlive it.
    host::run_all();
    EXPECT_EQ(first.error, 0);
    const Bytes seen = bytes_of(got);
    m_freem(got);
    ASSERT_EQ(seen.size(), want.size());
    EXPECT_TRUE(seen == want) << "replies interleaved or out of order";
    mutex_guard g(&s.slp->ns_lock);
    EXPECT_EQ(s.slp->ns_flag & NS_SENDING, 0);
}

// ---- Threads.

struct IdleThreads {
    // The constructor takes nfsd_lock, so an object of this type must be made before the test
    // takes that lock.
    struct nfsd_thread t[2] = {};
    IdleThreads() {
        mutex_guard g(&nfsd_lock);
        for (auto& n : t) {
            cv_init(&n.nfsd_cv, "nfsd");
            // Each insertion goes to the head, so t[1], put in last, is the first to be handed a
            // socket.
            islist<&nfsd_thread::nfsd_idle>(nfsd_idle_head).insert_head(&n);
        }
    }
    // The threads are not unlinked here. Any still idle would leave the list pointing at dead
    // objects, so the list has to be emptied or initialised again before its next use.
    ~IdleThreads() {
        for (auto& n : t) cv_destroy(&n.nfsd_cv);
    }
};

TEST_F(NfsdSock, WakeGivesTheLatestIdleThreadThenQueues) {
    // Adding the sockets queued them: no thread was idle yet.
    Served& a = serve(SOCK_DGRAM);
    Served& b = serve(SOCK_DGRAM);
    Served& c = serve(SOCK_DGRAM);
    IdleThreads idle;
    // Held to the end of the test, as nfsrv_wakenfsd is called with it held. It is released before
    // idle is destroyed.
    mutex_guard g(&nfsd_lock);
    EXPECT_TRUE(nfsd_head_flag & NFSD_CHECKSLP);
    // The queue entry and NS_G_PENDING go together: the flag says that the record is linked, so
    // one must not change without the other.
    for (Served* s : {&a, &b, &c}) {
        itailq<&nfsrv_socket::ns_pending>(nfssvc_sockpending).remove(s->slp);
        s->slp->ns_gflag &= ~NS_G_PENDING;
    }
    nfsd_head_flag = 0;

    nfsrv_wakenfsd(a.slp);
    EXPECT_EQ(idle.t[1].nfsd_slp, a.slp) << "the most recently idled thread";
    nfsrv_wakenfsd(b.slp);
    EXPECT_EQ(idle.t[0].nfsd_slp, b.slp);
    // Handing a socket to a thread takes a reference for that thread.
    EXPECT_EQ(a.slp->ns_sref, 1);
    EXPECT_TRUE(islist<&nfsd_thread::nfsd_idle>(nfsd_idle_head).empty());
    nfsrv_wakenfsd(c.slp);
    // The second wake finds the record pending already. Linking it again would corrupt the queue;
    // first and last both being c show a single entry.
    nfsrv_wakenfsd(c.slp);
    auto pending = itailq<&nfsrv_socket::ns_pending>(nfssvc_sockpending);
    EXPECT_EQ(pending.first(), c.slp);
    EXPECT_EQ(pending.last(), c.slp) << "queued once";
    EXPECT_TRUE(c.slp->ns_gflag & NS_G_PENDING);
    EXPECT_TRUE(nfsd_head_flag & NFSD_CHECKSLP);
    // The threads' references, as their loop drops them.
    a.slp->ns_sref--;
    b.slp->ns_sref--;
}

struct TimerCase {
    const char* name;
    int64_t deadline_from_now;  // microseconds; none queued when INT64_MIN
    // What nfsrv_timer is to return: the number of gathered writes it found, due or not.
    int queued;
    bool wakes;
};

TEST_F(NfsdSock, TimerWakesForDueWrites) {
    const TimerCase cases[] = {
        {"nothing gathered", INT64_MIN, 0, false},
        {"a write not yet due", 1000000, 1, false},
        {"a write past its deadline", -1, 1, true},
        {"a finished reply first (deadline 0)", -1000000000000000, 1, true},
    };
    for (const TimerCase& c : cases) {
        SCOPED_TRACE(c.name);
        Served& s = serve(SOCK_DGRAM);
        {
            mutex_guard g(&nfsd_lock);
            // Serving the socket queued it. It must be off the queue for the timer's wake to be
            // what hands it to an idle thread.
            itailq<&nfsrv_socket::ns_pending>(nfssvc_sockpending).remove(s.slp);
            s.slp->ns_gflag &= ~NS_G_PENDING;
        }
        IdleThreads idle;
        struct nfsrv_request* nd = nullptr;
        if (c.deadline_from_now != INT64_MIN) {
            struct timeval tv;
            microtime(&tv);
            nd = nfsdreq_alloc();
            // nd_time is an absolute time in microseconds. With the clock at 5 s and 20 us, an
            // offset of -1 gives 5000019, already past when the timer looks, and 1000000 gives
            // 6000020, a second away.
            nd->nd_time = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec + c.deadline_from_now;
            if (nd->nd_time < 0) nd->nd_time = 0;
            mutex_guard g(&nfsd_lock);
            ilist<&nfsrv_request::nd_tq>(s.slp->ns_tq).insert_head(nd);
        }
        EXPECT_EQ(nfsrv_timer(), c.queued);
        EXPECT_EQ(idle.t[1].nfsd_slp == s.slp, c.wakes);
        if (c.wakes) {
            mutex_guard g(&nfsd_lock);
            // Drops the reference the wake took for the thread, which never runs here. Left in
            // place, it would keep the record alive after stop().
            s.slp->ns_sref--;
        }
        // The queued write goes with the socket.
        stop(s);
        EXPECT_EQ(nfsrv_timer(), 0);
        mutex_guard g(&nfsd_lock);
        // Threads that were not woken are still linked, and idle goes away at the end of this
        // round, so the list must forget them first.
        ihead_init(nfsd_idle_head);
    }
}

// ---- Tear-down.

TEST_F(NfsdSock, ZapFreesWorkLeftOnTheSocket) {
    Served& s = serve(SOCK_STREAM);
    // A whole call, a first fragment, and half of the next one.
    send(s.peer, cat({mark(60, true), null_call(1), mark(60, false), null_call(2), mark(60, true),
                      slice(null_call(3), 0, 10)}));
    nfsrv_rcv(s.slp);
    // The three asserts match the three pieces sent: the whole call waits in ns_rec, the fragment
    // without the last bit in ns_frag, and the 10 bytes that fall short of their mark's 60 in
    // ns_raw.
    ASSERT_NE(s.slp->ns_rec, nullptr);
    ASSERT_NE(s.slp->ns_frag, nullptr);
    ASSERT_NE(s.slp->ns_raw, nullptr);
    // A nickname mapping with an address and a credential.
    auto* nu = static_cast<struct nfs_nickname_map*>(kmem_zalloc(sizeof(struct nfs_nickname_map), KM_SLEEPOK));
    nu->nu_flag = NU_NAM;
    nu->nu_nam = chain_of(Bytes(16, 1));
    nu->nu_cr = kauth_cred_alloc();
    kauth_cred_t cr = nu->nu_cr;
    // A second reference, so that the credential can still be read after the tear-down: the count
    // goes from 2 to 1 if the mapping's own reference was dropped.
    kauth_cred_hold(cr);
    {
        mutex_guard g(&s.slp->ns_uidlock);
        itailq<&nfs_nickname_map::nu_lru>(s.slp->ns_uidlruhead).insert_tail(nu);
        // The mapping is linked twice, by use and by hash, and the tear-down has to deal with both
        // links but free it once.
        ilist<&nfs_nickname_map::nu_hash>(s.slp->ns_uidhashtbl[0].le_first).insert_head(nu);
        s.slp->ns_numuids = 1;
    }
    // A gathered write with another merged into it.
    struct nfsrv_request* w = reply_of(Bytes(64, 'w'));
    struct nfsrv_request* merged = reply_of(Bytes(64, 'm'));
    {
        mutex_guard g(&nfsd_lock);
        ilist<&nfsrv_request::nd_tq>(s.slp->ns_tq).insert_head(w);
        // merged is on no list of the socket and can be reached only through w, so the tear-down
        // must free it before w, or the descriptor and mbuf counts in TearDown will be off.
        ilist<&nfsrv_request::nd_tq>(w->nd_coalesce).insert_head(merged);
        ilist<&nfsrv_request::nd_hash>(s.slp->ns_wdelayhashtbl[3]).insert_head(w);
    }
    // stop() clears s.slp, and the checks below still need the record.
    struct nfsrv_socket* slp = s.slp;
    {
        mutex_guard g(&nfsd_lock);
        slp->ns_sref++;  // a thread still using the record
    }
    stop(s);
    EXPECT_EQ(kauth_cred_getrefcnt(cr), 1u) << "the mapping's credential released";
    kauth_cred_free(cr);
    // With the upcall gone, later events on the socket no longer reach the record.
    EXPECT_EQ(s.so->so_upcall, nullptr);
    EXPECT_FALSE(nfsdsock_valid(slp));
    EXPECT_EQ(slp->ns_rec, nullptr);
    EXPECT_EQ(slp->ns_tq.lh_first, nullptr);
    EXPECT_EQ(nfsrv_timer(), 0);
    {
        mutex_guard g(&nfsd_lock);
        EXPECT_TRUE(itailq<&nfsrv_socket::ns_pending>(nfssvc_sockpending).empty());
        // The record leaves the list of all sockets only with its last reference, here the one
        // taken above for the thread.
        EXPECT_EQ(itailq<&nfsrv_socket::ns_all>(nfssvc_sockhead).first(), slp) << "kept while referenced";
    }
    // The peer sees the connection end.
    struct uio uio = {};
    uio.uio_resid = 100;
    uio.uio_rw = UIO_READ;
    uio.uio_vmspace = proc0.p_vmspace;
    struct mbuf* got = nullptr;
    int flags = 0;
    // Success with no data is how a stream receive reports the end of the connection.
    EXPECT_EQ(soreceive(s.peer, nullptr, &uio, &got, nullptr, &flags), 0);
    EXPECT_EQ(got, nullptr);
    // Even a caller willing to wait is refused, since a record that has been torn down will not
    // become usable again.
    EXPECT_EQ(nfsdsock_lock(slp, true), EINVAL);
    nfsrv_rcv(slp);  // a late upcall's work: nothing, nothing leaks
    // Drops the last reference, after which slp must not be used.
    nfsrv_slpderef(slp);
    mutex_guard g(&nfsd_lock);
    EXPECT_TRUE(itailq<&nfsrv_socket::ns_all>(nfssvc_sockhead).empty());
}

}  // namespace
