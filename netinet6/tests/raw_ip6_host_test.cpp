// Raw IPv6 sockets through the socket layer: which sockets a packet
// reaches, the checksum check on input and its computation on output,
// unclaimed next headers, the address checks of bind, connect and send,
// the raw options, and who may open a raw socket.

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include <machine/cpu.h>

#include "host_kernel.h"
#include "kern/tests/kauth_test_support.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_pktopts.h"
#include "netinet6/ip6_mroute.h"
#include "netinet6/ip6_var.h"
#include "netinet6/raw_ip6.h"
#include "netinet6/tests/mroute6_world.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/uio.h"

using namespace mr6_test;

namespace {

// Drives raw IPv6 sockets by hand-building packets and requests and checking what arrives at each
// socket, what goes out and which counters move. Sockets come from make() and are closed by
// TearDown, so a test must not close one itself. Packets enter through input(), which calls
// rip6_input as the IPv6 layer would; requests go either through the socket layer (send, setopt,
// getopt) or straight to the protocol's handlers (bind, connect). Outgoing packets, ICMPv6 errors
// and notifications are read back from global recorders, so table-driven tests that count them
// call reset() at the start of each row.
struct RawIp6 : ::testing::Test {
    void SetUp() override {
        setup();
        // The baseline is taken after setup(), so that mbufs the setup itself holds are not
        // counted as leaked.
        mb0 = pool_cache_outstanding(mb_cache);
    }
    void TearDown() override {
        // Closing comes before the count: data still queued on a socket holds mbufs until the
        // socket is gone.
        for (struct socket* so : made) (void)soclose(so);
        made.clear();
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mb0) << "mbufs not returned";
    }

    // With an error pointer the caller judges the result, which lets a test expect a refusal;
    // without one a failure is reported here. A null socket is not recorded, because TearDown
    // closes whatever is in the list.
    struct socket* make(int proto, int* error = nullptr) {
        struct socket* so = nullptr;
        const int e = socreate(AF_INET6, &so, SOCK_RAW, proto, curlwp, nullptr);
        if (error != nullptr)
            *error = e;
        else
            EXPECT_EQ(e, 0);
        if (so != nullptr) made.push_back(so);
        return so;
    }
    static struct mbuf* sin6_mbuf(const struct in6_addr& a, int len = 28, int family = AF_INET6) {
        struct mbuf* m = m_get(MBUF_NOWAIT, MT_SONAME);
        // The whole 28-byte address is written whatever len says; len goes into both sin6_len and
        // m_len, so passing 27 gives an address that is one byte short by either measure.
        struct sockaddr_in6 s = {static_cast<uint8_t>(len), static_cast<uint8_t>(family), 0, 0, a, 0};
        memcpy(mtod(m, void*), &s, sizeof s);
        m->m_len = len;
        return m;
    }
    // Calls a protocol handler with the socket locked, as the handlers expect. The name mbuf stays
    // the caller's during the call and is freed here on success and failure alike, so callers can
    // pass a fresh sin6_mbuf() inline.
    static int usr(struct socket* so, int (*fn)(struct socket*, struct mbuf*, struct lwp*), struct mbuf* nam) {
        solock(so);
        const int error = fn(so, nam, curlwp);
        sounlock(so);
        m_freem(nam);
        return error;
    }
    static int bind(struct socket* so, struct mbuf* nam) { return usr(so, so->so_proto->pr_usrreqs->pr_bind, nam); }
    static int connect(struct socket* so, const struct in6_addr& a) {
        return usr(so, so->so_proto->pr_usrreqs->pr_connect, sin6_mbuf(a));
    }
    static void input(struct mbuf* m, int proto) {
        mutex_enter(softnet_lock);
        // As IPv6 input leaves it: counted delivered, then handed over.
        auto* c = static_cast<uint64_t*>(percpu_getref(ip6stat_percpu));
        // Counting the packet first lets a test tell the two kinds of drop apart: the count stays
        // at 1 for a packet dropped for its address and returns to 0 for an unclaimed next header.
        c[IP6_STAT_DELIVERED]++;
        percpu_putref(ip6stat_percpu);
        int off = sizeof(struct ip6_hdr);
        // off is 40, the offset of the payload behind the fixed header. The return value has to be
        // the same whether the packet was delivered, dropped or answered.
        EXPECT_EQ(rip6_input(&m, &off, proto), 257);
        mutex_exit(softnet_lock);
    }
    // Goes through sosend, so the socket layer's own checks run before the protocol sees anything.
    // The address is freed here after the call; a null nam means the connected peer is used, and
    // m_freem accepts null.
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
        // The value is read only on success, so *v keeps its old contents after an error.
        if (error == 0) (void)sockopt_getint(&sopt, v);
        sockopt_destroy(&sopt);
        return error;
    }
    // Writes the pcb field directly, so any offset can be set without passing the option code's
    // checks.
    static void set_cksum_offset(struct socket* so, int off) { sotoin6pcb(so)->checksum_offset = off; }

    // Raw sockets are root's.
    kauth_test::acting_as root{kauth_test::kRoot};
    std::vector<struct socket*> made;
    unsigned mb0 = 0;
};

// Compares all 16 bytes, so a zone index embedded in an address would count as a difference.
bool same(const struct in6_addr& a, const struct in6_addr& b) { return memcmp(&a, &b, sizeof a) == 0; }

TEST_F(RawIp6, InputReachesEverySocketThatMatchesAndOnlyThePayload) {
    // Protocol 0 acts as a wildcard: this socket gets the protocol 200 packet although it did not
    // ask for 200.
    struct socket* any = make(0);
    struct socket* mine = make(200);
    struct socket* other_proto = make(201);
    struct socket* bound_elsewhere = make(200);
    // The local address is put into the pcb directly, which avoids the checks bind makes on
    // whether the address may be used.
    sotoin6pcb(bound_elsewhere)->ip6_template.ip6_src = kOther;
    struct socket* connected_elsewhere = make(200);
    ASSERT_EQ(connect(connected_elsewhere, kOther), 0);
    struct socket* connected_here = make(200);
    ASSERT_EQ(connect(connected_here, kPeer), 0);

    input(packet(kPeer, kHost, 200, {1, 2, 3, 4, 5}, &tst0), 200);

    // One packet has to reach three sockets, so each needs its own copy of the data and of the
    // sender's address.
    for (struct socket* so : {any, mine, connected_here}) {
        auto r = drain(so);
        ASSERT_EQ(r.size(), 1u);
        // Five bytes and no more: the 40-byte IPv6 header is stripped before the data is queued.
        EXPECT_EQ(r[0].data, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
        EXPECT_TRUE(same(r[0].from.sin6_addr, kPeer));
        EXPECT_EQ(r[0].from.sin6_family, AF_INET6);
    }
    for (struct socket* so : {other_proto, bound_elsewhere, connected_elsewhere}) EXPECT_TRUE(drain(so).empty());
    // Counted once for the packet, not once for each of the three sockets that received it.
    EXPECT_EQ(rip6stat(RIP6_STAT_IPACKETS), 1u);
    EXPECT_EQ(rip6stat(RIP6_STAT_NOSOCK), 0u);
    EXPECT_TRUE(icmp6_errors.empty());
}

TEST_F(RawIp6, OnlySocketsAskingForControlMessagesGetThem) {
    struct socket* plain = make(200);
    struct socket* asking = make(200);
    sotoin6pcb(asking)->flags |= IN6PCBF_RECV_HOPLIMIT;
    input(packet(kPeer, kHost, 200, {1, 2, 3}, &tst0), 200);
    // One call for two receivers: the control data is built for the asking socket alone.
    EXPECT_EQ(savecontrol_flags.size(), 1u);
    auto r = drain(asking);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].control);
    EXPECT_EQ(r[0].data, (std::vector<uint8_t>{1, 2, 3}));
    r = drain(plain);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].control);
}

TEST_F(RawIp6, MappedAddressesReachNobodyAndAreNotAnswered) {
    const struct {
        struct in6_addr src, dst;
    } rows[] = {{kMapped, kHost}, {kPeer, kMapped}};
    for (const auto& row : rows) {
        reset();
        // A protocol 0 socket with no addresses set would match any ordinary packet, so an empty
        // queue can only come from the address check.
        struct socket* so = make(0);
        input(packet(row.src, row.dst, 200, {1, 2, 3, 4}, &tst0), 200);
        EXPECT_TRUE(drain(so).empty());
        EXPECT_TRUE(icmp6_errors.empty());
        EXPECT_EQ(rip6stat(RIP6_STAT_IPACKETS), 1u);
        // A mapped address is dropped before the question of an unclaimed packet arises, so
        // neither the no-socket counter nor an ICMPv6 error may appear.
        EXPECT_EQ(rip6stat(RIP6_STAT_NOSOCK), 0u);
        EXPECT_EQ(ip6stat(IP6_STAT_DELIVERED), 1u) << "a drop here is no undelivered next header";
    }
}

TEST_F(RawIp6, ASocketWithAChecksumOffsetSkipsBadSumsOnly) {
    struct socket* checked = make(200);
    set_cksum_offset(checked, 2);
    struct socket* unchecked = make(200);
    // Seven bytes, so the sum has to handle an odd last byte. The field at offset 2 is zero while
    // the sum is computed and is then filled in, high byte first.
    std::vector<uint8_t> payload = {0xaa, 0xbb, 0, 0, 0x11, 0x22, 0x33};
    const uint16_t c = cksum6(kPeer, kHost, 200, payload);
    payload[2] = static_cast<uint8_t>(c >> 8);
    payload[3] = static_cast<uint8_t>(c);

    input(packet(kPeer, kHost, 200, payload, &tst0), 200);
    EXPECT_EQ(drain(checked).size(), 1u);
    EXPECT_EQ(drain(unchecked).size(), 1u);
    // Two sockets received the packet but one sum was computed, because a socket without a
    // checksum offset asks for no check.
    EXPECT_EQ(rip6stat(RIP6_STAT_ISUM), 1u);
    EXPECT_EQ(rip6stat(RIP6_STAT_BADSUM), 0u);

    // Flips one bit in the odd last byte (0x33 becomes 0x73), leaving the stored sum stale. A
    // check that forgot the trailing byte would still pass this packet.
    payload[6] ^= 0x40;
    input(packet(kPeer, kHost, 200, payload, &tst0), 200);
    EXPECT_TRUE(drain(checked).empty());
    // A bad sum skips the checking socket and nothing else; the other one still gets the packet.
    EXPECT_EQ(drain(unchecked).size(), 1u);
    // The counters carry on from the first packet, as there is no reset() in between: two sums
    // computed, one of them bad.
    EXPECT_EQ(rip6stat(RIP6_STAT_ISUM), 2u);
    EXPECT_EQ(rip6stat(RIP6_STAT_BADSUM), 1u);
}

TEST_F(RawIp6, UnclaimedNextHeadersAreAProblemExceptNone) {
    const struct {
        int nxt;
        int prevhdr_at;  // where the naming next-header byte is
        bool multicast;
        bool answered;
    } rows[] = {
        {200, -1, false, true},
        {200, 40, true, true},  // named by an extension header after the fixed one
        {IPPROTO_NONE, -1, false, false},
    };
    for (const auto& row : rows) {
        reset();
        prevhdr_at = row.prevhdr_at;
        // Bound to protocol 201, so neither 200 nor IPPROTO_NONE finds a receiver, even though a
        // raw socket exists.
        struct socket* so = make(201);
        struct mbuf* m = packet(kPeer, kHost, row.nxt, {1, 2, 3, 4, 5, 6, 7, 8}, &tst0);
        // The mbuf flag alone marks the packet as multicast; its destination is still kHost.
        if (row.multicast) m->m_flags |= M_MCAST;
        input(m, row.nxt);
        EXPECT_TRUE(drain(so).empty());
        EXPECT_EQ(rip6stat(RIP6_STAT_NOSOCK), 1u);
        // The multicast counter is an addition to the general one, which has just been checked to
        // be 1 in each row.
        EXPECT_EQ(rip6stat(RIP6_STAT_NOSOCKMCAST), row.multicast ? 1u : 0u);
        EXPECT_EQ(ip6stat(IP6_STAT_DELIVERED), 0u) << "taken back by one";
        if (!row.answered) {
            EXPECT_TRUE(icmp6_errors.empty());
            EXPECT_TRUE(ifstat_counted.empty());
            continue;
        }
        ASSERT_EQ(icmp6_errors.size(), 1u);
        EXPECT_EQ(icmp6_errors[0].type, ICMP6_PARAM_PROB);
        EXPECT_EQ(icmp6_errors[0].code, ICMP6_PARAMPROB_NEXTHEADER);
        // The parameter points at the byte that named the unknown protocol. Without extension
        // headers that is ip6_nxt at offset 6 of the fixed header; in the second row it is byte
        // 40, the first byte after that header.
        EXPECT_EQ(icmp6_errors[0].param, row.prevhdr_at >= 0 ? row.prevhdr_at : 6);
        // 40 bytes of header and 8 of payload: the error needs the packet from its IPv6 header on,
        // not from the payload.
        EXPECT_EQ(icmp6_errors[0].bytes.size(), 48u) << "the whole packet is quoted";
        EXPECT_EQ(ifstat_counted, (std::vector<unsigned>{IP6_IFSTAT_IN_PROTOUNKNOWN}));
    }
}

TEST_F(RawIp6, OutputChecksumLandsAtTheSocketsOffsetAndAtTwoOnIcmp6) {
    const struct {
        int proto;
        int offset;  // the socket's checksum offset
        size_t len;
        int error;
        // ICMPv6 keeps its sum at offset 2 even when the socket says 4. For other protocols the
        // two-byte field must fit in the payload: with offset 4, five bytes are refused and six
        // are just enough. A 4-byte ICMPv6 message is shorter than the 8-byte ICMPv6 header and
        // fails with ENOBUFS.
        int at;  // where the sum must be; -1 none
    } rows[] = {
        {IPPROTO_ICMPV6, -1, 4, ENOBUFS, -1},
        {IPPROTO_ICMPV6, 4, 8, 0, 2},
        {200, 4, 5, EINVAL, -1},
        {200, 4, 6, 0, 4},
        {200, -1, 6, 0, -1},
    };
    for (const auto& row : rows) {
        reset();
        struct socket* so = make(row.proto);
        // Set after make(), because attaching the socket gives the offset a value of its own.
        set_cksum_offset(so, row.offset);
        std::vector<uint8_t> payload(row.len);
        // The bytes are non-zero in the checksum field as well (0x82 0x83 at offset 2, 0x84 0x85
        // at offset 4), so the sum verifies only if output clears the field before adding it up.
        for (size_t i = 0; i < row.len; i++) payload[i] = static_cast<uint8_t>(0x80 + i);
        payload[0] = 128;  // an echo request on ICMPv6
        payload[1] = 0;
        EXPECT_EQ(send(so, payload, sin6_mbuf(kPeer)), row.error) << row.proto << "/" << row.len;
        if (row.error != 0) {
            EXPECT_TRUE(ip6_out.empty());
            continue;
        }
        ASSERT_EQ(ip6_out.size(), 1u);
        const std::vector<uint8_t>& b = ip6_out[0].bytes;
        ASSERT_EQ(b.size(), 40 + row.len);
        struct ip6_hdr h;
        memcpy(&h, b.data(), sizeof h);
        EXPECT_EQ(h.ip6_nxt, row.proto);
        EXPECT_EQ(b[0] >> 4, 6);
        EXPECT_TRUE(same(h.ip6_src, kHost));
        EXPECT_TRUE(same(h.ip6_dst, kPeer));
        const std::vector<uint8_t> sent_payload(b.begin() + 40, b.end());
        if (row.at < 0) {
            // With no offset on a protocol other than ICMPv6 the payload has to leave untouched.
            EXPECT_EQ(sent_payload, payload);
            EXPECT_EQ(rip6stat(RIP6_STAT_OPACKETS), 1u);
            continue;
        }
        // Summing data that already contains its correct checksum gives 0, which is the test a
        // receiver would make.
        EXPECT_EQ(cksum6(kHost, kPeer, row.proto, sent_payload), 0) << "the sum must verify on the wire";
        std::vector<uint8_t> rest = sent_payload;
        // Puts the two original bytes back over the checksum; whatever still differs from the
        // payload was changed by mistake.
        rest[static_cast<size_t>(row.at)] = payload[static_cast<size_t>(row.at)];
        rest[static_cast<size_t>(row.at) + 1] = payload[static_cast<size_t>(row.at) + 1];
        EXPECT_EQ(rest, payload) << "only the checksum field changes";
        // ICMPv6 messages sent through a raw socket are left out of the raw output counter.
        EXPECT_EQ(rip6stat(RIP6_STAT_OPACKETS), row.proto == IPPROTO_ICMPV6 ? 0u : 1u);
    }
}

// A payload that fills its first mbuf leaves no room in front: the header
// goes into a new mbuf, and the packet must still be counted whole.
TEST_F(RawIp6, OutputCountsTheHeaderWhereverItGoes) {
    // At MHLEN - 40 the payload and the 40-byte header together exactly equal the data area of one
    // header mbuf; at MHLEN - 39 they exceed it by a byte. The other two lengths lie well inside
    // and at the far end.
    for (size_t len : {static_cast<size_t>(8), static_cast<size_t>(MHLEN - 40), static_cast<size_t>(MHLEN - 39),
                       static_cast<size_t>(MHLEN)}) {
        reset();
        struct socket* so = make(200);
        // No checksum is wanted here, so the payload can be compared byte for byte.
        set_cksum_offset(so, -1);
        std::vector<uint8_t> payload(len);
        for (size_t i = 0; i < len; i++) payload[i] = static_cast<uint8_t>(i);
        ASSERT_EQ(send(so, payload, sin6_mbuf(kPeer)), 0) << len;
        ASSERT_EQ(ip6_out.size(), 1u) << len;
        const std::vector<uint8_t>& b = ip6_out[0].bytes;
        ASSERT_EQ(b.size(), 40 + len) << len;
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + 40, b.end()), payload) << len;
    }
}

TEST_F(RawIp6, SendAndDisconnectCheckTheAddressAndTheConnection) {
    struct socket* so = make(200);
    // The socket layer asks for an address first; the request itself too.
    solock(so);
    // pr_send takes over the data mbuf even when it refuses the request. The test does not free
    // it, and TearDown's mbuf count would show one left behind.
    struct mbuf* data = m_gethdr(MBUF_NOWAIT, MT_DATA);
    EXPECT_EQ(so->so_proto->pr_usrreqs->pr_send(so, data, nullptr, nullptr, curlwp), ENOTCONN);
    sounlock(so);
    // A length of 27 fails on size, while the next send has the right size and fails on its
    // family; the two errors differ.
    EXPECT_EQ(send(so, {1, 2}, sin6_mbuf(kPeer, 27)), EINVAL);
    EXPECT_EQ(send(so, {1, 2}, sin6_mbuf(kPeer, 28, AF_INET)), EAFNOSUPPORT);
    solock(so);
    EXPECT_EQ(so->so_proto->pr_usrreqs->pr_disconnect(so), ENOTCONN);
    sounlock(so);
    ASSERT_EQ(connect(so, kPeer), 0);
    // Naming an address on a connected socket is refused even if it is the very peer the socket is
    // connected to.
    EXPECT_EQ(send(so, {1, 2}, sin6_mbuf(kPeer)), EISCONN);
    // Checked before the first send that may succeed, so it covers every refusal above.
    EXPECT_TRUE(ip6_out.empty());
    EXPECT_EQ(send(so, {1, 2}), 0);
    ASSERT_EQ(ip6_out.size(), 1u);
    EXPECT_TRUE(same(reinterpret_cast<const struct ip6_hdr*>(ip6_out[0].bytes.data())->ip6_dst, kPeer));
    solock(so);
    EXPECT_EQ(so->so_proto->pr_usrreqs->pr_disconnect(so), 0);
    sounlock(so);
    // Disconnecting must clear the foreign address, as a stale one would go on filtering input by
    // the old peer.
    EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&in6pcb_faddr(sotoin6pcb(so))));
}

TEST_F(RawIp6, ControlMessagesBecomeThePacketsOptionsOrItsError) {
    struct socket* so = make(200);
    for (int error : {0, EINVAL}) {
        reset();
        // The outcome of parsing is chosen here, which is why an empty control mbuf is enough
        // below.
        setpktopts_error = error;
        struct mbuf* control = m_get(MBUF_NOWAIT, MT_CONTROL);
        control->m_len = 0;
        struct mbuf* data = m_gethdr(MBUF_NOWAIT, MT_DATA);
        data->m_len = 4;
        // pr_send is called without sosend in front of it, so the packet length has to be set by
        // hand to agree with m_len.
        data->m_pkthdr.pktlen = 4;
        memset(mtod(data, void*), 0x11, 4);
        struct mbuf* nam = sin6_mbuf(kPeer);
        solock(so);
        // Data and control now belong to pr_send in both rounds, whereas nam remains the caller's.
        // On EINVAL nothing is sent, and both mbufs must still be freed.
        EXPECT_EQ(so->so_proto->pr_usrreqs->pr_send(so, data, nam, control, curlwp), error);
        sounlock(so);
        m_freem(nam);  // the socket layer's
        EXPECT_EQ(setpktopts_calls, 1);
        ASSERT_EQ(ip6_out.size(), error == 0 ? 1u : 0u);
        if (error == 0) { EXPECT_TRUE(ip6_out[0].had_options); }
    }
}

TEST_F(RawIp6, BindTakesOnlyUsableAddressesOfThisNode) {
    const struct {
        struct in6_addr a;
        int len, family;
        // A wrong family gives EADDRNOTAVAIL here, where a send to such an address gives
        // EAFNOSUPPORT. The unspecified address is accepted and leaves the socket open to any
        // local address.
        int error;
    } rows[] = {
        {kHost, 28, AF_INET6, 0},
        {in6_addr{}, 28, AF_INET6, 0},
        {a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 5}), 28, AF_INET6, EADDRNOTAVAIL},  // tentative
        {a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 6}), 28, AF_INET6, EADDRNOTAVAIL},  // deprecated
        {kMapped, 28, AF_INET6, EADDRNOTAVAIL},
        {kPeer, 28, AF_INET6, EADDRNOTAVAIL},  // not ours
        {kHost, 28, AF_INET, EADDRNOTAVAIL},
        {kHost, 27, AF_INET6, EINVAL},
    };
    for (const auto& row : rows) {
        // Each row takes a new socket, so that the address seen after a refusal cannot come from
        // an earlier successful bind.
        struct socket* so = make(200);
        EXPECT_EQ(bind(so, sin6_mbuf(row.a, row.len, row.family)), row.error);
        const struct in6_addr want = row.error == 0 ? row.a : in6_addr{};
        EXPECT_TRUE(same(in6pcb_laddr(sotoin6pcb(so)), want)) << "a refusal leaves the pcb as it was";
    }
}

TEST_F(RawIp6, RawOptionsAndWhereTheOthersGo) {
    struct socket* so = make(IPPROTO_ICMPV6);
    // The socket layer answers socket-level reads itself; ask the protocol.
    int v = 0;
    struct sockopt sopt;
    sockopt_init(&sopt, SOL_SOCKET, 0x100a, 0);
    solock(so);
    // Called directly, so the socket lock must be taken around it as the socket layer would do.
    EXPECT_EQ(rip6_ctloutput(PRCO_GETOPT, so, &sopt), 0);
    sounlock(so);
    // The value is fetched before sockopt_destroy, which releases the buffer it lives in.
    EXPECT_EQ(sockopt_getint(&sopt, &v), 0);
    sockopt_destroy(&sopt);
    EXPECT_EQ(v, 1);
    // Zero is refused, while a non-zero value such as 7 is accepted.
    EXPECT_EQ(setopt(so, SOL_SOCKET, 0x100a, 0), EINVAL);
    EXPECT_EQ(setopt(so, SOL_SOCKET, 0x100a, 7), 0);

    // 100 is no multicast-routing option: it goes to the IPv6 options.
    EXPECT_EQ(setopt(so, IPPROTO_IPV6, 100, 1), ENOPROTOOPT);
    EXPECT_EQ(ctloutput_names, (std::vector<int>{100}));
    // Emptied so that the check at the end proves none of the routing options were passed on to
    // the IPv6 options.
    ctloutput_names.clear();
    // The routing options are the routing code's, which refuses a
    // socket that does not run routing.
    for (int name : {MRT6_DONE, MRT6_ADD_MIF, MRT6_DEL_MIF, MRT6_ADD_MFC, MRT6_DEL_MFC, MRT6_PIM})
        EXPECT_EQ(setopt(so, IPPROTO_IPV6, name, 0), EACCES) << name;
    EXPECT_EQ(getopt(so, IPPROTO_IPV6, MRT6_PIM, &v), EACCES);
    EXPECT_TRUE(ctloutput_names.empty());
}

TEST_F(RawIp6, ControlInputValidatesPathMtuReportsOnlyForTheQuotedProtocol) {
    struct socket* so = make(IPPROTO_ICMPV6);
    // With the local address set here and the peer set by connect, the pcb describes the flow from
    // kHost to kPeer that the reports are about.
    sotoin6pcb(so)->ip6_template.ip6_src = kHost;
    ASSERT_EQ(connect(so, kPeer), 0);
    struct sockaddr_in6 dst = {28, AF_INET6, 0, 0, kPeer, 0};
    struct sockaddr_in6 src = {28, AF_INET6, 0, 0, kHost, 0};
    struct ip6_hdr quoted = {};
    uint32_t mtu = 1280;
    const auto* sa = reinterpret_cast<const struct sockaddr*>(&dst);
    const struct {
        int cmd;
        bool with_record;
        int next_header;
        // 1 means a connection was found for the quoted packet, 0 that the report is passed on
        // unvalidated. A UDP quote gives 0 although the addresses match, because this socket's
        // protocol is ICMPv6. Without a record there is no call at all.
        std::vector<int> validated;  // icmp6_mtudisc_update's calls
        bool notified;
        bool record_used;
    } rows[] = {
        {PRC_MSGSIZE, true, IPPROTO_ICMPV6, {1}, true, true},
        {PRC_MSGSIZE, true, IPPROTO_UDP, {0}, true, true},
        {PRC_MSGSIZE, false, 0, {}, true, false},
        {PRC_REDIRECT_HOST, true, IPPROTO_ICMPV6, {}, true, false},  // the record is ignored
        {PRC_HOSTDEAD, true, IPPROTO_ICMPV6, {}, true, false},
        {PRC_QUENCH2, true, IPPROTO_ICMPV6, {}, false, false},       // no error of its own
        {PRC_UNREACH_PORT, true, IPPROTO_ICMPV6, {}, true, true},
        {PRC_NCMDS, true, IPPROTO_ICMPV6, {}, false, false},
    };
    for (const auto& row : rows) {
        reset();
        struct ip6_ctlinput_args args = {};
        args.ip6 = &quoted;
        args.source = &src;
        args.argument = &mtu;
        args.next_header = static_cast<uint8_t>(row.next_header);
        EXPECT_EQ(rip6_ctlinput(row.cmd, sa, row.with_record ? &args : nullptr), nullptr);
        EXPECT_EQ(mtudisc_validated, row.validated) << row.cmd;
        ASSERT_EQ(notifications.size(), row.notified ? 1u : 0u) << row.cmd;
        // A row without a notification has no entry to inspect.
        if (!row.notified) continue;
        EXPECT_EQ(notifications[0].cmd, row.cmd);
        // When the record is not used, the notification must carry an unspecified source and a
        // null argument, even though a record was supplied.
        EXPECT_TRUE(same(notifications[0].src, row.record_used ? kHost : in6_addr{}));
        EXPECT_EQ(notifications[0].arg, row.record_used ? static_cast<void*>(&mtu) : nullptr);
    }
    struct sockaddr_in6 short_sa = dst;
    // A length of 16 is too short for an IPv6 socket address, so the report has to be ignored
    // before the address is read.
    short_sa.sin6_len = 16;
    EXPECT_EQ(rip6_ctlinput(PRC_MSGSIZE, reinterpret_cast<const struct sockaddr*>(&short_sa), nullptr), nullptr);
    // Relies on the last row above expecting no notification. A row added after it that does
    // notify would leave an entry here and fail this check.
    EXPECT_TRUE(notifications.empty());
}

TEST_F(RawIp6, AttachAsksForTheRawSocketPrivilege) {
    {
        kauth_test::acting_as user(kauth_test::kUser);
        // Starts at 0, the opposite of what is expected, so that EPERM must really come from
        // socreate; the second block starts at -1 for the same reason.
        int error = 0;
        struct socket* so = make(IPPROTO_ICMPV6, &error);
        EXPECT_EQ(error, EPERM);
        EXPECT_EQ(so, nullptr);
    }
    {
        kauth_test::acting_as root(kauth_test::kRoot);
        int error = -1;
        struct socket* so = make(IPPROTO_ICMPV6, &error);
        ASSERT_EQ(error, 0);
        struct in6pcb* in6p = sotoin6pcb(so);
        EXPECT_EQ(in6p->ip6_template.ip6_nxt, IPPROTO_ICMPV6);
        // -1 stands for no checksum offset, so a new socket neither checks sums on input nor picks
        // a place for them.
        EXPECT_EQ(in6p->checksum_offset, -1);
        ASSERT_NE(in6p->icmp6_filter, nullptr);
        // A new ICMPv6 socket must have a filter that lets messages through, or it would receive
        // nothing until the user set one.
        EXPECT_TRUE(ICMP6_FILTER_WILLPASS(135, static_cast<struct icmp6_filter*>(in6p->icmp6_filter)));
    }
}

}  // namespace
