// Raw IPv4 sockets through the socket layer, over the IPv4 doubles of
// inet4_doubles.h: which sockets a datagram reaches, protocol-unreachable
// replies, sends with and without a user header and the checks on that
// header, the raw options, and who may open a raw socket.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <machine/cpu.h>

#include "host_kernel.h"
#include "kern/tests/kauth_test_support.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in_pcb.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "netinet/raw_ip.h"
#include "netinet/tests/inet4_doubles.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/mbuf.h"
#include "netinet/in_proto.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/uio.h"

using namespace inet4_test;

namespace {

struct RawIp : ::testing::Test {
    void SetUp() override {
        setup();
        mb0 = pool_cache_outstanding(mb_cache);
    }
    void TearDown() override {
        for (struct socket* so : made) (void)soclose(so);
        made.clear();
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mb0) << "mbufs not returned";
    }

    struct socket* make(int proto, int* error = nullptr) {
        struct socket* so = nullptr;
        const int e = socreate(AF_INET, &so, SOCK_RAW, proto, curlwp, nullptr);
        if (error != nullptr)
            *error = e;
        else
            EXPECT_EQ(e, 0);
        if (so != nullptr) made.push_back(so);
        return so;
    }
    static int usr(struct socket* so, int (*fn)(struct socket*, struct mbuf*, struct lwp*), struct mbuf* nam) {
        solock(so);
        const int error = fn(so, nam, curlwp);
        sounlock(so);
        m_freem(nam);
        return error;
    }
    static int bind(struct socket* so, uint32_t a) { return usr(so, so->so_proto->pr_usrreqs->pr_bind, sin_mbuf(a, 0)); }
    static int connect(struct socket* so, uint32_t a) {
        return usr(so, so->so_proto->pr_usrreqs->pr_connect, sin_mbuf(a, 0));
    }
    static void input(struct mbuf* m, int proto) {
        mutex_enter(softnet_lock);
        // As ip_input leaves it: counted delivered, then handed over.
        ip_statinc(IP_STAT_DELIVERED);
        const struct protosw* pr = &inetsw[ip_protox[proto]];
        pr->pr_input(m, 20, proto);
        mutex_exit(softnet_lock);
    }
    static void raw_input(struct mbuf* m, int proto) {
        mutex_enter(softnet_lock);
        ip_statinc(IP_STAT_DELIVERED);
        rip_input(m, 20, proto);
        mutex_exit(softnet_lock);
    }
    static int send(struct socket* so, const std::vector<uint8_t>& b, struct mbuf* nam = nullptr) {
        struct iovec iov = {const_cast<uint8_t*>(b.data()), b.size()};
        struct uio uio = {&iov, 1, 0, b.size(), UIO_WRITE, proc0.p_vmspace};
        const int error = sosend(so, nam, &uio, nullptr, nullptr, 0, curlwp);
        m_freem(nam);
        return error;
    }
    static int setopt(struct socket* so, int level, int name, int v) {
        struct sockopt sopt;
        sockopt_init(&sopt, level, name, sizeof(int));
        (void)sockopt_setint(&sopt, v);
        const int error = sosetopt(so, &sopt);
        sockopt_destroy(&sopt);
        return error;
    }
    static int getopt(struct socket* so, int level, int name, int* v) {
        struct sockopt sopt;
        sockopt_init(&sopt, level, name, 0);
        const int error = sogetopt(so, &sopt);
        if (error == 0) (void)sockopt_getint(&sopt, v);
        sockopt_destroy(&sopt);
        return error;
    }
    // A user-built header of hl words before data_len zero bytes; the
    // total length is given in host order unless swapped.
    static std::vector<uint8_t> user_header(int hl, int data_len, uint16_t id = 0, bool swapped = false,
                                            int total = -1) {
        const int len = total >= 0 ? total : 4 * hl + data_len;
        std::vector<uint8_t> b(static_cast<size_t>(4 * hl + data_len));
        b[0] = static_cast<uint8_t>(0x40 | hl);
        uint16_t tl = static_cast<uint16_t>(len);
        if (swapped) tl = __builtin_bswap16(tl);
        memcpy(&b[2], &tl, 2);  // host order
        memcpy(&b[4], &id, 2);
        b[8] = 64;
        b[9] = 200;
        const uint32_t src = addr(kHost).s_addr, dst = addr(kPeer).s_addr;
        if (b.size() >= 20) {
            memcpy(&b[12], &src, 4);
            memcpy(&b[16], &dst, 4);
        }
        return b;
    }

    // Raw sockets are root's.
    kauth_test::acting_as root{kauth_test::kRoot};
    std::vector<struct socket*> made;
    unsigned mb0 = 0;
};

TEST_F(RawIp, ADatagramReachesEverySocketOfItsProtocolAndAddresses) {
    struct socket* any = make(0);
    struct socket* proto = make(200);
    struct socket* local = make(200);
    ASSERT_EQ(bind(local, kHost), 0);
    struct socket* peer = make(200);
    ASSERT_EQ(connect(peer, kPeer), 0);
    struct socket* other_peer = make(200);
    ASSERT_EQ(connect(other_peer, kOther), 0);
    struct socket* other_local = make(200);
    ASSERT_EQ(bind(other_local, kLoop), 0);
    struct socket* other_proto = make(50);

    input(datagram(kPeer, kHost, 200, {1, 2, 3, 4, 5}), 200);
    for (struct socket* so : {any, proto, local, peer}) {
        const auto q = queued(so);
        ASSERT_EQ(q.size(), 1u);
        ASSERT_EQ(q[0].data.size(), 25u);  // header included
        uint16_t len;
        memcpy(&len, q[0].data.data() + 2, 2);
        EXPECT_EQ(len, 5);  // the payload length, host order
        EXPECT_EQ(q[0].data.substr(20), std::string("\1\2\3\4\5"));
        EXPECT_EQ(q[0].from.sin_addr.s_addr, addr(kPeer).s_addr);
    }
    for (struct socket* so : {other_peer, other_local, other_proto}) EXPECT_TRUE(queued(so).empty());
    EXPECT_TRUE(icmp_errors.empty());
}

TEST_F(RawIp, TheLastMatchInQueueOrderGetsThePacketItselfAndEarlierOnesCopies) {
    struct socket* older = make(200);
    struct socket* newer = make(200);
    struct mbuf* m = datagram(kPeer, kHost, 200, {4, 2});
    input(m, 200);
    // The queue is newest first: the older socket is the last match.
    ASSERT_EQ(queued(older).size(), 1u);
    ASSERT_EQ(queued(newer).size(), 1u);
    EXPECT_EQ(older->so_rcv.sb_mb->m_next, m);
    EXPECT_NE(newer->so_rcv.sb_mb->m_next, m);
}

TEST_F(RawIp, ControlMessagesAreFreedWithADatagramThatFindsNoRoom) {
    struct socket* full = make(200);
    struct socket* room = make(200);
    for (struct socket* so : {full, room}) sotoinpcb(so)->flags |= PCBF_RECV_DSTADDR;
    full->so_rcv.sb_hiwat = 16;
    input(datagram(kPeer, kHost, 200, std::vector<uint8_t>(40, 1)), 200);
    EXPECT_TRUE(queued(full).empty());
    const auto q = queued(room);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_NE(q[0].control.find(std::string("\xc0\x00\x02\x01", 4)), std::string::npos);
}

TEST_F(RawIp, AWildcardSocketAlsoSeesWhatIcmpProcessed) {
    struct socket* any = make(0);
    struct socket* icmp = make(IPPROTO_ICMP);
    // As ICMP hands on a message it has processed.
    raw_input(datagram(kPeer, kHost, IPPROTO_ICMP, {8, 0, 0, 0}), IPPROTO_ICMP);
    EXPECT_EQ(queued(any).size(), 1u);
    EXPECT_EQ(queued(icmp).size(), 1u);
    EXPECT_TRUE(icmp_errors.empty());
}

TEST_F(RawIp, TheNoHeaderOptionCutsTheHeaderAndClearsHeaderIncluded) {
    struct socket* so = make(200);
    ASSERT_EQ(setopt(so, IPPROTO_IP, IP_HDRINCL, 1), 0);
    int v = -1;
    ASSERT_EQ(getopt(so, IPPROTO_IP, IP_HDRINCL, &v), 0);
    EXPECT_EQ(v, 8);
    ASSERT_EQ(setopt(so, SOL_SOCKET, SO_NO_HEADER, 1), 0);
    ASSERT_EQ(getopt(so, IPPROTO_IP, IP_HDRINCL, &v), 0);
    EXPECT_EQ(v, 0);
    // The socket layer answers socket-level reads itself; ask the protocol.
    struct sockopt sopt;
    sockopt_init(&sopt, SOL_SOCKET, SO_NO_HEADER, 0);
    solock(so);
    ASSERT_EQ(rip_ctloutput(PRCO_GETOPT, so, &sopt), 0);
    sounlock(so);
    ASSERT_EQ(sockopt_getint(&sopt, &v), 0);
    sockopt_destroy(&sopt);
    EXPECT_EQ(v, 1);
    input(datagram(kPeer, kHost, 200, {9, 8, 7}), 200);
    const auto q = queued(so);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].data, std::string("\x09\x08\x07"));
}

TEST_F(RawIp, AnUnservedProtocolNobodyWantsIsAnsweredProtocolUnreachable) {
    (void)make(200);
    struct mbuf* m = datagram(kPeer, kHost, 201, {1, 2, 3});
    std::vector<uint8_t> sent_bytes(23);
    m_copydata(m, 0, 23, sent_bytes.data());
    input(m, 201);
    ASSERT_EQ(icmp_errors.size(), 1u);
    EXPECT_EQ(icmp_errors[0].type, 3);
    EXPECT_EQ(icmp_errors[0].code, 2);
    EXPECT_EQ(icmp_errors[0].quoted, sent_bytes);  // length and fragment fields as received
    EXPECT_EQ(ipstat(IP_STAT_NOPROTO), 1u);
    EXPECT_EQ(ipstat(IP_STAT_DELIVERED), 0u);

    // ICMP has a protocol of its own: what it hands on that nobody takes
    // draws no error.
    raw_input(datagram(kPeer, kHost, IPPROTO_ICMP, {8, 0, 0, 0}), IPPROTO_ICMP);
    EXPECT_EQ(icmp_errors.size(), 1u);
}

TEST_F(RawIp, OutputBuildsTheHeaderFromThePcb) {
    struct socket* so = make(200);
    ASSERT_EQ(bind(so, kHost), 0);
    ASSERT_EQ(connect(so, kPeer), 0);
    ASSERT_EQ(send(so, {1, 2, 3}), 0);
    ASSERT_EQ(output.size(), 1u);
    const auto& b = output[0].bytes;
    ASSERT_EQ(b.size(), 23u);
    EXPECT_EQ((b[2] << 8) | b[3], 23);  // the whole datagram, network order
    EXPECT_EQ(b[8], 255);
    EXPECT_EQ(b[9], 200);
    const std::vector<uint8_t> want_addrs = {192, 0, 2, 1, 192, 0, 2, 2};
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 12, b.begin() + 20), want_addrs);
    EXPECT_EQ(output[0].flags, IP_ALLOWBROADCAST | IP_RETURNMTU);
}

TEST_F(RawIp, HeaderIncludedSendsAreCheckedBeforeTheyLeave) {
    struct socket* so = make(200);
    ASSERT_EQ(connect(so, kPeer), 0);
    ASSERT_EQ(setopt(so, IPPROTO_IP, IP_HDRINCL, 1), 0);
    struct {
        const char* what;
        std::vector<uint8_t> pkt;
        int error;
        int flags;  // besides IP_ALLOWBROADCAST | IP_RETURNMTU
    } cases[] = {
        {"fresh id", user_header(5, 80), 0, IP_RAWOUTPUT},
        {"short keeps id 0", user_header(5, 40), 0, IP_RAWOUTPUT | IP_NOIPNEWID},
        {"id given", user_header(5, 80, 7), 0, IP_RAWOUTPUT | IP_NOIPNEWID},
        {"options", user_header(6, 80), 0, IP_RAWOUTPUT},
        {"length in network order", user_header(5, 80, 0, true), EINVAL, 0},
        {"length not the packet's", user_header(5, 80, 0, false, 99), EINVAL, 0},
        {"header below 5 words", user_header(4, 84), EINVAL, 0},
        {"header past the data", user_header(15, 0, 0, false, 40), EINVAL, 0},
        {"shorter than a header", std::vector<uint8_t>{0x45, 0, 10, 0, 0, 0, 0, 0, 64, 200}, EINVAL, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "header past the data") c.pkt.resize(40);
        output.clear();
        EXPECT_EQ(send(so, c.pkt), c.error);
        if (c.error != 0) {
            EXPECT_TRUE(output.empty());
            continue;
        }
        ASSERT_EQ(output.size(), 1u);
        EXPECT_EQ(output[0].flags, IP_ALLOWBROADCAST | IP_RETURNMTU | c.flags);
        EXPECT_FALSE(output[0].had_options);
        const auto& b = output[0].bytes;
        EXPECT_EQ((b[2] << 8) | b[3], static_cast<int>(c.pkt.size()));  // now network order
    }
    EXPECT_EQ(ipstat(IP_STAT_RAWOUT), 4u);
}

TEST_F(RawIp, AHeaderInSharedStorageIsCopiedBeforeItIsRewritten) {
    struct socket* so = make(200);
    ASSERT_EQ(connect(so, kPeer), 0);
    ASSERT_EQ(setopt(so, IPPROTO_IP, IP_HDRINCL, 1), 0);
    const auto pkt = user_header(5, 300);
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m_clget(m, MBUF_WAIT);
    memcpy(mtod(m, void*), pkt.data(), pkt.size());
    m->m_len = m->m_pkthdr.pktlen = static_cast<int>(pkt.size());
    struct mbuf* shared = m_copypacket(m, MBUF_WAIT);  // both now read-only
    ASSERT_TRUE(M_READONLY(shared));
    solock(so);
    EXPECT_EQ(rip_output(shared, sotoinpcb(so)), 0);
    sounlock(so);
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ((output[0].bytes[2] << 8) | output[0].bytes[3], 320);  // network order in what left
    std::vector<uint8_t> kept(pkt.size());
    m_copydata(m, 0, static_cast<int>(kept.size()), kept.data());
    EXPECT_EQ(kept, pkt);  // the other holder's bytes are untouched
    m_freem(m);
}

TEST_F(RawIp, SendNeedsADestinationExactlyWhenUnconnected) {
    struct socket* so = make(200);
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_len = m->m_pkthdr.pktlen = 1;
    solock(so);
    EXPECT_EQ(so->so_proto->pr_usrreqs->pr_send(so, m, nullptr, nullptr, curlwp), ENOTCONN);
    sounlock(so);
    ASSERT_EQ(send(so, {1}, sin_mbuf(kOther, 0)), 0);
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output[0].bytes[19], 3);  // to 192.0.2.3
    EXPECT_EQ(inpcb_faddr(sotoinpcb(so)).s_addr, 0u);
    EXPECT_EQ(send(so, {1}, sin_mbuf(kOther, 0, 8)), EINVAL);
    ASSERT_EQ(connect(so, kPeer), 0);
    EXPECT_EQ(send(so, {1}, sin_mbuf(kOther, 0)), EISCONN);
    EXPECT_EQ(output.size(), 1u);
}

TEST_F(RawIp, RequestsThatNeverComeForRawSocketsAreFatal) {
    struct socket* so = make(200);
    const struct proto_usrreqs* u = so->so_proto->pr_usrreqs;
    HOST_EXPECT_PANIC(u->pr_accept(so, nullptr), "rip_accept");
    HOST_EXPECT_PANIC(u->pr_abort(so), "rip_abort");
    HOST_EXPECT_PANIC(u->pr_usrreq(so, PRU_SEND, nullptr, nullptr, nullptr, curlwp), "rip_usrreq");
    struct socket bare = {};
    EXPECT_EQ(u->pr_usrreq(&bare, PRU_SEND, nullptr, nullptr, nullptr, curlwp), EINVAL);
}

TEST_F(RawIp, BindTakesOnlyOurAddresses) {
    struct socket* so = make(200);
    EXPECT_EQ(usr(so, so->so_proto->pr_usrreqs->pr_bind, sin_mbuf(kPeer, 0)), EADDRNOTAVAIL);
    EXPECT_EQ(usr(so, so->so_proto->pr_usrreqs->pr_bind, sin_mbuf(kHost, 0, 16, AF_INET + 1)), EAFNOSUPPORT);
    EXPECT_EQ(usr(so, so->so_proto->pr_usrreqs->pr_bind, sin_mbuf(kHost, 0, 12)), EINVAL);
    EXPECT_EQ(bind(so, kHost), 0);
    EXPECT_EQ(inpcb_laddr(sotoinpcb(so)).s_addr, addr(kHost).s_addr);
}

// Opens every socket for everyone: raw sockets rest on their own check.
int open_all_cb(kauth_cred_t, kauth_action_t action, void*, void* arg0, void*, void*, void*) {
    return action == KAUTH_NETWORK_SOCKET &&
                   reinterpret_cast<intptr_t>(arg0) == KAUTH_REQ_NETWORK_SOCKET_OPEN
               ? KAUTH_RESULT_ALLOW
               : KAUTH_RESULT_DEFER;
}

TEST_F(RawIp, AttachIsRefusedToAnUnprivilegedUser) {
    kauth_listener_t l = kauth_listen_scope(KAUTH_SCOPE_NETWORK, open_all_cb, nullptr);
    {
        kauth_test::acting_as user(kauth_test::kUser);
        int error = 0;
        struct socket* so = make(200, &error);
        EXPECT_EQ(error, EPERM);
        EXPECT_EQ(so, nullptr);
    }
    {
        kauth_test::acting_as root(kauth_test::kRoot);
        int error = -1;
        (void)make(200, &error);
        EXPECT_EQ(error, 0);
    }
    kauth_unlisten_scope(l);
}

TEST_F(RawIp, ControlInputReachesTheMatchingConnectedSockets) {
    struct socket* a = make(200);
    ASSERT_EQ(bind(a, kHost), 0);
    ASSERT_EQ(connect(a, kPeer), 0);
    struct sockaddr_in dst = {16, AF_INET, 0, addr(kPeer), {}};
    struct mbuf* q = datagram(kHost, kPeer, 200, {});
    mutex_enter(softnet_lock);
    (void)rip_ctlinput(PRC_UNREACH_PORT, reinterpret_cast<struct sockaddr*>(&dst), mtod(q, void*));
    EXPECT_EQ(rip_pcbnotify(&rawcbtable, addr(kPeer), addr(kHost), 200, 0, [](struct inpcb*, int) {}), 1);
    EXPECT_EQ(rip_pcbnotify(&rawcbtable, addr(kPeer), addr(kHost), 201, 0, [](struct inpcb*, int) {}), 0);
    mutex_exit(softnet_lock);
    m_freem(q);
}

}  // namespace
