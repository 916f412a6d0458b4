// IPv6 multicast routing driven as a daemon drives it, through the options
// of its ICMPv6 raw socket: who may start routing, mifs, held packets and
// the one message per new flow, expiry, forwarding by the cache (hop
// limits, wrong interfaces, zones, link MTUs, the register mif), the
// counter ioctls, and PIM input with register decapsulation.

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <vector>

#include <machine/cpu.h>

#include "host_kernel.h"
#include "kern/tests/kauth_test_support.h"
#include "net/if.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "netinet6/icmp6.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_mroute.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/raw_ip6.h"
#include "netinet6/tests/mroute6_world.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"

using namespace mr6_test;

namespace {

// Plays the routing daemon against the IPv6 multicast forwarding code. Options go in through
// sosetopt on a raw socket in the daemon's order: MRT6_INIT, then mifs, then flow entries. Packets
// enter through ip6_mforward or pim6_input with softnet_lock held. Results are read from the
// daemon's socket with drain(), from the lists of sent packets and from the counters. The sockets
// opened are kept in made, and closing the one that started routing ends it, so TearDown can check
// that no router and no mbuf is left. Pim6 adds builders for PIM messages.
constexpr int kTicksPerRun = 25;  // hz / 4 at 100 Hz

struct Mroute6 : ::testing::Test {
    void SetUp() override {
        setup();
        // Taken after setup(), so buffers that setup itself keeps are not counted as leaks.
        mb0 = pool_cache_outstanding(mb_cache);
    }
    void TearDown() override {
        // The sockets go before the two checks below, because closing the daemon's socket is what
        // clears ip6_mrouter and frees packets still held or queued.
        for (struct socket* so : made) (void)soclose(so);
        made.clear();
        // Both are globals that the link MTU test changes; the next test must not inherit them.
        tst1.if_mtu = 1500;
        ip6_mcast_pmtu = 0;
        EXPECT_EQ(ip6_mrouter, nullptr) << "closing the daemon's socket stops routing";
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mb0) << "mbufs not returned";
    }

    struct socket* make(int proto) {
        struct socket* so = nullptr;
        EXPECT_EQ(socreate(AF_INET6, &so, SOCK_RAW, proto, curlwp, nullptr), 0);
        // Only a socket that was really created is recorded. On failure the test goes on with a
        // null result, as the expectation above does not stop it.
        if (so != nullptr) made.push_back(so);
        return so;
    }
    static int setopt(struct socket* so, int name, const void* v, size_t len) {
        struct sockopt sopt;
        sockopt_init(&sopt, IPPROTO_IPV6, name, len);
        (void)sockopt_set(&sopt, v, len);
        // The error is kept so the option buffer can be released on success and on failure alike.
        const int error = sosetopt(so, &sopt);
        sockopt_destroy(&sopt);
        return error;
    }
    static int setint(struct socket* so, int name, int v) { return setopt(so, name, &v, sizeof v); }
    static int add_mif(struct socket* so, int mifi, struct ifnet* ifp, int flags = 0) {
        return add_mif_index(so, mifi, ifp->if_index, flags);
    }
    // Takes the interface index as a plain number, so a test can name an interface that does not
    // exist.
    static int add_mif_index(struct socket* so, int mifi, int pifi, int flags = 0) {
        const struct mif6ctl mc = {static_cast<mifi_t>(mifi), static_cast<uint8_t>(flags), 0,
                                   static_cast<uint16_t>(pifi)};
        return setopt(so, MRT6_ADD_MIF, &mc, sizeof mc);
    }
    static int del_mif(struct socket* so, int mifi) {
        const mifi_t m = static_cast<mifi_t>(mifi);
        return setopt(so, MRT6_DEL_MIF, &m, sizeof m);
    }
    // parent is the mif the flow must arrive on, out the set it is copied to. An empty out gives
    // an entry that matches and counts packets but sends them nowhere.
    static struct mf6cctl mfc(const struct in6_addr& o, const struct in6_addr& g, int parent,
                              std::initializer_list<int> out) {
        struct mf6cctl c = {};
        c.mf6cc_origin = {sizeof(struct sockaddr_in6), AF_INET6, 0, 0, o, 0};
        c.mf6cc_mcastgrp = {sizeof(struct sockaddr_in6), AF_INET6, 0, 0, g, 0};
        c.mf6cc_parent = static_cast<mifi_t>(parent);
        for (int i : out) IF6_SET(i, &c.mf6cc_ifset);
        return c;
    }
    static int add_mfc(struct socket* so, const struct mf6cctl& c) { return setopt(so, MRT6_ADD_MFC, &c, sizeof c); }
    static int del_mfc(struct socket* so, const struct mf6cctl& c) { return setopt(so, MRT6_DEL_MFC, &c, sizeof c); }

    // A daemon with mif 0 on tst0 and mif 1 on tst1.
    struct socket* daemon() {
        struct socket* so = make(IPPROTO_ICMPV6);
        EXPECT_EQ(setint(so, MRT6_INIT, 1), 0);
        EXPECT_EQ(add_mif(so, 0, &tst0), 0);
        EXPECT_EQ(add_mif(so, 1, &tst1), 0);
        return so;
    }

    // What IPv6 input or output does: ask, then free its own packet.
    static int forward(struct mbuf* m, int* hlim_after = nullptr) {
        mutex_enter(softnet_lock);
        struct ip6_hdr* ip6 = mtod(m, struct ip6_hdr*);
        // A packet with no receiving interface stands for one sent by this node, and tst0 is then
        // the interface it leaves on.
        struct ifnet* ifp = m->m_pkthdr.rcvif != nullptr ? m->m_pkthdr.rcvif : &tst0;
        const int error = ip6_mforward(ip6, ifp, m);
        // Read before m is freed, since ip6 points into it. This is the packet after ip6_mforward,
        // so it shows whether the caller's own copy lost a hop.
        if (hlim_after != nullptr) *hlim_after = ip6->ip6_hlim;
        mutex_exit(softnet_lock);
        m_freem(m);
        return error;
    }
    static struct mbuf* flow(int marker, struct ifnet* rcvif = &tst0, const struct in6_addr& src = kPeer,
                             int hlim = 64) {
        // The marker is the first payload byte, at offset 40 of the packet, so a test can tell
        // packets of one flow apart. With 8 bytes of payload each packet is 48 bytes, which the
        // byte counters below rely on.
        return packet(src, kGroup, IPPROTO_UDP, {static_cast<uint8_t>(marker), 1, 2, 3, 4, 5, 6, 7}, rcvif, hlim);
    }
    static struct mrt6_upcall upcall_of(const record& r) {
        struct mrt6_upcall u = {};
        EXPECT_GE(r.data.size(), sizeof u);
        // The bytes are copied out and not read through a cast, as the vector's data need not be
        // aligned for the struct. A short record fails the expectation and gives a message of
        // zeros.
        if (r.data.size() >= sizeof u) memcpy(&u, r.data.data(), sizeof u);
        return u;
    }
    static struct sioc_sg_req6 sg(const struct in6_addr& o, const struct in6_addr& g, int* error) {
        struct sioc_sg_req6 r = {};
        r.src = {sizeof(struct sockaddr_in6), AF_INET6, 0, 0, o, 0};
        r.grp = {sizeof(struct sockaddr_in6), AF_INET6, 0, 0, g, 0};
        *error = mrt6_ioctl(SIOCGETSGCNT_IN6, &r);
        return r;
    }

    // A member, so it covers SetUp, the test body and TearDown alike; opening raw sockets needs
    // root.
    kauth_test::acting_as root{kauth_test::kRoot};
    std::vector<struct socket*> made;
    unsigned mb0 = 0;
};

bool same(const struct in6_addr& a, const struct in6_addr& b) { return memcmp(&a, &b, sizeof a) == 0; }

TEST_F(Mroute6, OnlyOneIcmp6RawSocketStartsRoutingAndOnlyItMayChangeIt) {
    const struct protosw udp_row = {SOCK_DGRAM, nullptr, IPPROTO_UDP, 0, nullptr, nullptr, nullptr, nullptr,
                                    nullptr,    nullptr, nullptr,     nullptr, nullptr};
    // This socket is not opened through socreate, so it goes straight to ip6_mrouter_set and is
    // never closed. Its type, not raw, is what gets it refused.
    struct socket udp = {};
    udp.so_type = SOCK_DGRAM;
    udp.so_proto = &udp_row;
    struct sockopt sopt;
    sockopt_init(&sopt, IPPROTO_IPV6, MRT6_INIT, sizeof(int));
    (void)sockopt_setint(&sopt, 1);
    EXPECT_EQ(ip6_mrouter_set(&udp, &sopt), EOPNOTSUPP);
    sockopt_destroy(&sopt);

    // Raw, but with a protocol other than ICMPv6, so it is refused as well.
    EXPECT_EQ(setint(make(200), MRT6_INIT, 1), EOPNOTSUPP);
    // Second in made, after the socket of protocol 200. That is why begin() + 1 below takes out
    // this one, which keeps TearDown from closing it twice.
    struct socket* so = make(IPPROTO_ICMPV6);
    // 1 is the value that starts routing; another value is refused and leaves ip6_mrouter null.
    EXPECT_EQ(setint(so, MRT6_INIT, 2), ENOPROTOOPT);
    EXPECT_EQ(ip6_mrouter, nullptr);
    EXPECT_EQ(setint(so, MRT6_INIT, 1), 0);
    EXPECT_EQ(ip6_mrouter, so);
    // A second start is refused even from the socket that already holds routing.
    EXPECT_EQ(setint(so, MRT6_INIT, 1), EADDRINUSE);
    struct socket* other = make(IPPROTO_ICMPV6);
    EXPECT_EQ(setint(other, MRT6_INIT, 1), EADDRINUSE);
    // Once routing runs, changes from another socket get EACCES, and stopping it is among them.
    EXPECT_EQ(add_mif(other, 0, &tst0), EACCES);
    EXPECT_EQ(setint(other, MRT6_PIM, 1), EACCES);
    EXPECT_EQ(setint(other, MRT6_DONE, 0), EACCES);
    EXPECT_EQ(ip6_mrouter, so);

    EXPECT_EQ(setint(so, MRT6_PIM, 2), EINVAL);
    EXPECT_EQ(setint(so, MRT6_PIM, 1), 0);
    EXPECT_EQ(pim6, 1);
    EXPECT_EQ(add_mif(so, 0, &tst0), 0);
    // Forgets the request made when the mif was added, so the comparison below sees just what
    // closing the socket causes.
    mcast_ops.clear();
    // Closing the daemon's socket ends routing and gives the interfaces back.
    made.erase(made.begin() + 1);
    (void)soclose(so);
    EXPECT_EQ(ip6_mrouter, nullptr);
    EXPECT_EQ(pim6, 0);
    EXPECT_EQ(nummifs, 0);
    EXPECT_EQ(mcast_ops, (std::vector<std::pair<struct ifnet*, unsigned long>>{{&tst0, 0x80906932ul}}));
    EXPECT_EQ(setint(other, MRT6_INIT, 1), 0) << "routing can start again";
}

TEST_F(Mroute6, MifsAreCheckedAndAskForEveryGroup) {
    struct socket* so = make(IPPROTO_ICMPV6);
    ASSERT_EQ(setint(so, MRT6_INIT, 1), 0);
    // MAXMIFS is the first number past the table. Indexes 0 and 200 name no interface, and a
    // register mif needs a valid index like any other.
    const struct {
        int mifi, pifi, flags, error;
    } rows[] = {
        {MAXMIFS, tst0.if_index, 0, EINVAL},
        {0, 0, 0, ENXIO},
        {0, 0, MIFF_REGISTER, ENXIO},
        {0, 200, 0, ENXIO},
    };
    for (const auto& row : rows) EXPECT_EQ(add_mif_index(so, row.mifi, row.pifi, row.flags), row.error) << row.mifi;
    EXPECT_EQ(nummifs, 0);
    // The checks come before the interface is touched: a refused mif leaves no request behind.
    EXPECT_TRUE(mcast_ops.empty());

    ASSERT_EQ(add_mif(so, 0, &tst0), 0);
    EXPECT_EQ(mcast_ops, (std::vector<std::pair<struct ifnet*, unsigned long>>{{&tst0, 0x80906931ul}}));
    // The mif number is what is taken; that the interface is a different one does not help.
    EXPECT_EQ(add_mif(so, 0, &tst1), EADDRINUSE);
    // Makes the next request to the interface fail. The mif must then not be kept, so nummifs
    // stays 1 and number 3 is free for the retry.
    mcast_op_error = EIO;
    EXPECT_EQ(add_mif(so, 3, &tst1), EIO) << "an interface refusing every group is no mif";
    EXPECT_EQ(nummifs, 1);
    mcast_op_error = 0;
    ASSERT_EQ(add_mif(so, 3, &tst1), 0);
    // nummifs is the highest mif in use plus one and not a count: mifs 0 and 3 give 4.
    EXPECT_EQ(nummifs, 4);

    // Number 2 is within nummifs but empty, number 4 is past it; both are invalid.
    EXPECT_EQ(del_mif(so, 2), EINVAL);
    EXPECT_EQ(del_mif(so, 4), EINVAL);
    mcast_ops.clear();
    EXPECT_EQ(del_mif(so, 3), 0);
    // Removing the highest mif moves the mark down past the empty slots 2 and 1 to the next one in
    // use, so 4 becomes 1 and not 3.
    EXPECT_EQ(nummifs, 1);
    EXPECT_EQ(mcast_ops, (std::vector<std::pair<struct ifnet*, unsigned long>>{{&tst1, 0x80906932ul}}));
}

TEST_F(Mroute6, ANewFlowIsHeldForTheDaemonUpToFivePackets) {
    struct socket* so = daemon();
    // Each call returns 0, also for the sixth packet, which is dropped; the caller does not learn
    // of a full queue.
    for (int i = 0; i < 6; i++) EXPECT_EQ(forward(flow(i)), 0) << i;
    const auto r = drain(so);
    ASSERT_EQ(r.size(), 1u) << "one message per new flow";
    const struct mrt6_upcall u = upcall_of(r[0]);
    // The message is the 40-byte upcall alone; no packet bytes follow it, unlike the whole-packet
    // message of a register mif.
    EXPECT_EQ(r[0].data.size(), 40u);
    EXPECT_EQ(u.im6_mbz, 0);
    EXPECT_EQ(u.im6_msgtype, MRT6MSG_NOCACHE);
    EXPECT_EQ(u.im6_mif, 0);
    EXPECT_EQ(ntohs(u.im6_plen), 8);
    EXPECT_EQ(u.im6_nxt, IPPROTO_UDP);
    // The packet came in with 64 and had already lost its hop when the message was made.
    EXPECT_EQ(u.im6_hlim, 63);
    EXPECT_TRUE(same(u.im6_src, kPeer));
    EXPECT_TRUE(same(u.im6_dst, kGroup));
    // The message appears to come from the source of the flow, as the socket address shows.
    EXPECT_TRUE(same(r[0].from.sin6_addr, kPeer));
    EXPECT_EQ(mrt6stat[MRT6_STAT_UPCALLS], 1u);
    // Counted for each of the six packets, while the upcall is counted once for the flow.
    EXPECT_EQ(mrt6stat[MRT6_STAT_NO_ROUTE], 6u);
    EXPECT_EQ(mrt6stat[MRT6_STAT_UPQ_OVFLW], 1u) << "the sixth is dropped";
    EXPECT_TRUE(nd6_out.empty());
    EXPECT_EQ(del_mfc(so, mfc(kPeer, kGroup, 0, {1})), EADDRNOTAVAIL) << "an unresolved entry is not deleted";

    // Resolving the entry sends the held packets at once, from within the option call.
    ASSERT_EQ(add_mfc(so, mfc(kPeer, kGroup, 0, {1})), 0);
    ASSERT_EQ(nd6_out.size(), 5u);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(nd6_out[static_cast<size_t>(i)].ifp, &tst1);
        EXPECT_EQ(nd6_out[static_cast<size_t>(i)].bytes[40], i) << "in arrival order";
        EXPECT_NE(nd6_out[static_cast<size_t>(i)].flags & M_MCAST, 0);
    }
    int error = -1;
    // The five held packets are counted when they are forwarded; the dropped sixth is not among
    // them.
    EXPECT_EQ(sg(kPeer, kGroup, &error).pktcnt, 5u);
    EXPECT_EQ(error, 0);
    nd6_out.clear();
    EXPECT_EQ(forward(flow(9)), 0);
    EXPECT_EQ(nd6_out.size(), 1u) << "the resolved entry forwards at once";
    EXPECT_EQ(drain(so).size(), 0u);
}

TEST_F(Mroute6, AFlowTheDaemonDoesNotAnswerIsDroppedAfterSixRuns) {
    struct socket* so = daemon();
    ASSERT_EQ(forward(flow(0)), 0);
    ASSERT_EQ(forward(flow(1)), 0);
    // Five runs are 5 * 25 = 125 ticks and the entry is still there; the sixth run, at 150 ticks,
    // removes it.
    ticks(5 * kTicksPerRun);
    EXPECT_EQ(mrt6stat[MRT6_STAT_CACHE_CLEANUPS], 0u);
    ticks(kTicksPerRun);
    EXPECT_EQ(mrt6stat[MRT6_STAT_CACHE_CLEANUPS], 1u);
    // The old entry is gone, so this makes a new one. Had the old one survived, its two packets
    // would go out here.
    ASSERT_EQ(add_mfc(so, mfc(kPeer, kGroup, 0, {1})), 0);
    EXPECT_TRUE(nd6_out.empty()) << "the held packets went with the entry";
    EXPECT_EQ(drain(so).size(), 1u);
}

TEST_F(Mroute6, LinkScopesAndLastHopsAreNotForwarded) {
    struct socket* so = daemon();
    // The first row would need a hop it does not have. ff02 is link scope and ff01 interface
    // scope, and neither may leave through another interface, whatever the hop limit.
    const struct {
        struct in6_addr dst;
        int hlim;
    } rows[] = {
        {kGroup, 1},
        {a6({0xff02, 0, 0, 0, 0, 0, 0, 1}), 64},
        {a6({0xff01, 0, 0, 0, 0, 0, 0, 1}), 64},
    };
    for (const auto& row : rows) {
        int hlim = 0;
        EXPECT_EQ(forward(packet(kPeer, row.dst, IPPROTO_UDP, {1, 2, 3, 4}, &tst0, row.hlim), &hlim), 0);
        // Still the value sent, so the packet was turned away before its hop limit was lowered.
        EXPECT_EQ(hlim, row.hlim);
    }
    EXPECT_TRUE(drain(so).empty());
    // No lookup either: such packets neither create an entry nor wake the daemon.
    EXPECT_EQ(mrt6stat[MRT6_STAT_MFC_LOOKUPS], 0u);
}

TEST_F(Mroute6, OnlyForwardedCopiesLoseAHop) {
    struct socket* so = daemon();
    ASSERT_EQ(add_mfc(so, mfc(kHost, kGroup, 0, {1})), 0);
    ASSERT_EQ(add_mfc(so, mfc(kPeer, kGroup, 0, {1})), 0);

    // Sent by this node out of tst0: its own packet keeps its hop limit.
    int own = 0;
    EXPECT_EQ(forward(flow(0, nullptr, kHost), &own), 0);
    EXPECT_EQ(own, 64);
    // A packet of this node leaves through ip6_output, marked as forwarding, while a received one
    // is handed directly to the link output, so the two land in different recorders.
    ASSERT_EQ(ip6_out.size(), 1u);
    EXPECT_EQ(ip6_out[0].bytes[7], 63);
    // The hop limit recorded beside the packet must agree with byte 7 of its header.
    EXPECT_EQ(ip6_out[0].hlim, 63);
    EXPECT_EQ(ip6_out[0].ifp, &tst1);
    EXPECT_EQ(ip6_out[0].flags, IPV6_FORWARDING);
    EXPECT_TRUE(nd6_out.empty());

    // Received: lowered before this node's own delivery, and so forwarded.
    EXPECT_EQ(forward(flow(1), &own), 0);
    EXPECT_EQ(own, 63);
    ASSERT_EQ(nd6_out.size(), 1u);
    EXPECT_EQ(nd6_out[0].bytes[7], 63);
}

TEST_F(Mroute6, AWrongInterfaceIsCountedAndReportedOnlyWithPim) {
    struct socket* so = daemon();
    // The entry expects the flow on mif 1, but flow() arrives on tst0, which is mif 0.
    ASSERT_EQ(add_mfc(so, mfc(kPeer, kGroup, 1, {0})), 0);
    EXPECT_EQ(forward(flow(0)), 0);
    EXPECT_TRUE(drain(so).empty());
    EXPECT_EQ(mrt6stat[MRT6_STAT_WRONG_IF], 1u);

    ASSERT_EQ(setint(so, MRT6_PIM, 1), 0);
    EXPECT_EQ(forward(flow(1)), 0);
    struct mbuf* looped_back = flow(2);
    // Marks a copy this node looped back to itself, for which the arrival interface says nothing
    // about the flow's path.
    looped_back->m_flags |= M_LOOP;
    EXPECT_EQ(forward(looped_back), 0);
    const auto r = drain(so);
    ASSERT_EQ(r.size(), 1u) << "looped-back packets are not reported";
    EXPECT_EQ(upcall_of(r[0]).im6_msgtype, MRT6MSG_WRONGMIF);
    EXPECT_EQ(upcall_of(r[0]).im6_mif, 0) << "the arrival mif";
    int error = -1;
    // All three packets are counted, the unreported one before PIM was on and the looped-back one
    // included.
    EXPECT_EQ(sg(kPeer, kGroup, &error).wrong_if, 3u);
    EXPECT_TRUE(nd6_out.empty());
}

TEST_F(Mroute6, ZonesMustAgreeAcrossTheMifs) {
    struct socket* so = daemon();
    // The source is valid only on the link of tst0, and mif 1 leads to another zone. Forwarding
    // would carry the address out of its zone, so the packet is counted and not sent.
    ASSERT_EQ(add_mfc(so, mfc(kLinkLocal, kGroup, 0, {1})), 0);
    EXPECT_EQ(forward(flow(0, &tst0, kLinkLocal)), 0);
    EXPECT_TRUE(nd6_out.empty());
    EXPECT_EQ(ip6stat_counted, (std::vector<unsigned>{IP6_STAT_BADSCOPE}));
}

TEST_F(Mroute6, PacketsTooBigForTheLinkAreDroppedOrReported) {
    // The packet is 40 + 1360 = 1400 bytes, larger than either MTU. At 1280 ip6_mcast_pmtu decides
    // whether the source is told; the packet is dropped either way.
    const struct {
        int mtu, pmtu;
        bool sent, reported;
    } rows[] = {
        {1280, 0, false, false},
        {1280, 1, false, true},
        {1000, 0, true, false},  // below the IPv6 minimum: the link fragments
    };
    for (const auto& row : rows) {
        reset();
        struct socket* so = daemon();
        tst1.if_mtu = static_cast<uint32_t>(row.mtu);
        ip6_mcast_pmtu = row.pmtu;
        ASSERT_EQ(add_mfc(so, mfc(kPeer, kGroup, 0, {1})), 0);
        EXPECT_EQ(forward(packet(kPeer, kGroup, IPPROTO_UDP, std::vector<uint8_t>(1360), &tst0)), 0);
        EXPECT_EQ(nd6_out.size(), row.sent ? 1u : 0u) << row.mtu;
        ASSERT_EQ(icmp6_errors.size(), row.reported ? 1u : 0u);
        if (row.reported) {
            EXPECT_EQ(icmp6_errors[0].type, ICMP6_PACKET_TOO_BIG);
            // The error carries the MTU of the outgoing link, so the source can tell what size
            // would fit.
            EXPECT_EQ(icmp6_errors[0].param, 1280);
        }
        (void)soclose(so);
        // The socket was closed just above, which also lets the next row start routing again.
        // Emptying made keeps TearDown from closing it a second time.
        made.clear();
    }
}

TEST_F(Mroute6, CountersComeFromTheCacheAndTheMifs) {
    struct socket* so = daemon();
    int error = 0;
    (void)sg(kPeer, kGroup, &error);
    EXPECT_EQ(error, ESRCH);
    struct sioc_mif_req6 mr = {};
    // With mifs 0 and 1 in use nummifs is 2, the first number out of range.
    mr.mifi = nummifs;
    EXPECT_EQ(mrt6_ioctl(SIOCGETMIFCNT_IN6, &mr), EINVAL);
    EXPECT_EQ(mrt6_ioctl(0xc0107500ul, &mr), EINVAL);

    ASSERT_EQ(add_mfc(so, mfc(kPeer, kGroup, 0, {1})), 0);
    ASSERT_EQ(forward(flow(0)), 0);
    // Adding the flow again changes where it goes, not what it counted.
    ASSERT_EQ(add_mfc(so, mfc(kPeer, kGroup, 0, {})), 0);
    ASSERT_EQ(forward(flow(1)), 0);
    EXPECT_EQ(nd6_out.size(), 1u);
    const struct sioc_sg_req6 r = sg(kPeer, kGroup, &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(r.pktcnt, 2u);
    // Two packets of 48 bytes. The second had no outgoing mif left but still counts for the flow
    // and for the arrival mif.
    EXPECT_EQ(r.bytecnt, 96u);
    EXPECT_EQ(r.wrong_if, 0u);
    mr.mifi = 0;
    ASSERT_EQ(mrt6_ioctl(SIOCGETMIFCNT_IN6, &mr), 0);
    EXPECT_EQ(mr.icount, 2u);
    EXPECT_EQ(mr.ibytes, 96u);
    EXPECT_EQ(mr.ocount, 0u);
    mr.mifi = 1;
    ASSERT_EQ(mrt6_ioctl(SIOCGETMIFCNT_IN6, &mr), 0);
    // Mif 1 saw just the first packet, sent before its place in the entry was taken away.
    EXPECT_EQ(mr.ocount, 1u);
    EXPECT_EQ(mr.obytes, 48u);
    EXPECT_EQ(mr.icount, 0u);
}

TEST_F(Mroute6, AFullDaemonSocketRefusesTheFirstPacketAndKeepsNothing) {
    struct socket* so = daemon();
    const u_long hiwat = so->so_rcv.sb_hiwat;
    // With no room in the receive buffer the message to the daemon cannot be queued. The old limit
    // is put back below.
    so->so_rcv.sb_hiwat = 0;
    // Here the caller does get an error, unlike with a full queue of held packets.
    EXPECT_EQ(forward(flow(0)), ENOBUFS);
    EXPECT_EQ(mrt6stat[MRT6_STAT_UPQ_SOCKFULL], 1u);
    EXPECT_EQ(mrt6stat[MRT6_STAT_UPCALLS], 0u);
    so->so_rcv.sb_hiwat = hiwat;
    // If the failed attempt had left its entry behind, this packet would be held silently and the
    // daemon would never hear of the flow. One message shows the entry was removed.
    EXPECT_EQ(forward(flow(1)), 0);
    EXPECT_EQ(drain(so).size(), 1u) << "the next packet of the flow asks again";
}

TEST_F(Mroute6, MembersOnTheOutgoingLinkGetTheirCopyLoopedBack) {
    struct socket* so = daemon();
    // Makes this node count as a member of the group, so a copy must come back on the outgoing
    // interface besides the one sent on the link.
    member_group = kGroup;
    ASSERT_EQ(add_mfc(so, mfc(kPeer, kGroup, 0, {1})), 0);
    ASSERT_EQ(forward(flow(0)), 0);
    ASSERT_EQ(mloop.size(), 1u);
    EXPECT_EQ(mloop[0].ifp, &tst1);
    EXPECT_EQ(nd6_out.size(), 1u);
}

TEST_F(Mroute6, TheRegisterMifHandsWholePacketsToTheDaemon) {
    struct socket* so = daemon();
    // tst0 serves only to pass the index check. The mif gets an interface of its own,
    // register_mif, as the checks below show.
    ASSERT_EQ(add_mif(so, 2, &tst0, MIFF_REGISTER), 0);
    EXPECT_EQ(reg_mif_num, 2);
    ASSERT_NE(mif6table[2].ifp, nullptr);
    EXPECT_STREQ(mif6table[2].ifp->if_xname, "register_mif");
    EXPECT_NE(mif6table[2].ifp->if_flags & IFF_LOOPBACK, 0);
    ASSERT_EQ(add_mfc(so, mfc(kPeer, kGroup, 0, {2})), 0);
    struct mbuf* m = flow(7);
    // Worked out before forward(), which frees m. Byte 7 is the hop limit, which a received packet
    // loses one from before it is passed on.
    const std::vector<uint8_t> want_after_hop = [&] {
        std::vector<uint8_t> b = bytes_of(m);
        b[7]--;
        return b;
    }();
    ASSERT_EQ(forward(m), 0);
    const auto r = drain(so);
    ASSERT_EQ(r.size(), 1u);
    // The 40-byte upcall and then the whole 48-byte packet, 88 bytes in all.
    ASSERT_EQ(r[0].data.size(), 40u + want_after_hop.size());
    const struct mrt6_upcall u = upcall_of(r[0]);
    EXPECT_EQ(u.im6_msgtype, MRT6MSG_WHOLEPKT);
    // The register mif, not mif 0 on which the packet arrived.
    EXPECT_EQ(u.im6_mif, 2);
    EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&u.im6_src));
    EXPECT_EQ(std::vector<uint8_t>(r[0].data.begin() + 40, r[0].data.end()), want_after_hop);
    EXPECT_EQ(pim6stat(PIM6_STAT_SND_REGISTERS), 1u);
    EXPECT_EQ(del_mif(so, 2), 0);
    // Deleting the mif must also clear this number, or it would go on naming an empty slot.
    EXPECT_EQ(reg_mif_num, MIF_NONE);
}

TEST_F(Mroute6, PacketsHeldFromAGoneInterfaceAreNotForwarded) {
    struct socket* so = daemon();
    // Arrives on tst1, mif 1, and is held because no entry exists yet.
    ASSERT_EQ(forward(flow(0, &tst1)), 0);
    ip6_mrouter_detach(&tst1);
    EXPECT_EQ(mif6table[1].ifp, nullptr);
    EXPECT_EQ(nummifs, 1);
    // A valid way out, so a missing packet cannot be put down to the outgoing side. It also shows
    // that one interface may carry two mifs.
    ASSERT_EQ(add_mif(so, 2, &tst0), 0);
    // Resolves the flow with the emptied mif 1 as its parent. The held packet came from an
    // interface that is gone, so it must be dropped and not sent through mif 2.
    ASSERT_EQ(add_mfc(so, mfc(kPeer, kGroup, 1, {2})), 0);
    EXPECT_TRUE(nd6_out.empty());
    EXPECT_TRUE(ip6_out.empty());
}

// ---- PIM input.

struct Pim6 : Mroute6 {
    // A PIM message with its checksum: over 8 bytes for a register, else
    // over the whole message.
    static std::vector<uint8_t> pim(int ver_type, std::vector<uint8_t> body, bool good_sum = true) {
        // The checksum bytes start as zero, since the sum is worked out over the message that
        // contains them.
        std::vector<uint8_t> msg = {static_cast<uint8_t>(ver_type), 0, 0, 0};
        msg.insert(msg.end(), body.begin(), body.end());
        // The type is the lower half of the first byte, the version the upper: 0x21 is a version 2
        // register. The size test keeps begin() + 8 inside the message.
        const bool reg = (ver_type & 0xf) == PIM_REGISTER && msg.size() >= 8;
        const std::vector<uint8_t> covered(msg.begin(), reg ? msg.begin() + 8 : msg.end());
        uint16_t c = cksum6(kPeer, kHost, IPPROTO_PIM, covered);
        if (!good_sum) c ^= 0x0101;
        msg[2] = static_cast<uint8_t>(c >> 8);
        msg[3] = static_cast<uint8_t>(c);
        return msg;
    }
    static std::vector<uint8_t> register_of(uint32_t flags, int inner_version, const struct in6_addr& inner_dst,
                                            size_t inner_payload = 8) {
        // The register body opens with 32 bits of flags. After the 4-byte PIM header the inner
        // packet therefore starts at byte 8 of the message.
        std::vector<uint8_t> body = {static_cast<uint8_t>(flags >> 24), static_cast<uint8_t>(flags >> 16),
                                     static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags)};
        struct mbuf* inner = packet(kOther, inner_dst, IPPROTO_UDP, std::vector<uint8_t>(inner_payload, 0x5a),
                                    nullptr);
        std::vector<uint8_t> b = bytes_of(inner);
        // Just the bytes are needed, so the buffer goes back at once and does not upset the count
        // in TearDown.
        m_freem(inner);
        // Overwrites the first byte alone: 6 gives 0x60 and 4 gives 0x40, while the rest stays an
        // IPv6 packet.
        b[0] = static_cast<uint8_t>(inner_version << 4);
        body.insert(body.end(), b.begin(), b.end());
        return body;
    }
    static void input(const std::vector<uint8_t>& msg) {
        struct mbuf* m = packet(kPeer, kHost, IPPROTO_PIM, msg, &tst0);
        int off = sizeof(struct ip6_hdr);
        mutex_enter(softnet_lock);
        // Unlike forward(), nothing is freed here, because pim6_input takes the chain over through
        // &m.
        EXPECT_EQ(pim6_input(&m, &off, IPPROTO_PIM), 257);
        mutex_exit(softnet_lock);
    }
};

TEST_F(Pim6, MessagesAreCheckedAndRegistersDecapsulated) {
    const std::vector<uint8_t> hello = pim(0x20, {0, 1, 0, 2, 0, 0});
    const std::vector<uint8_t> good_register = pim(0x21, register_of(0, 6, kGroup));
    // Each message but the first and the bad checksum row has a valid sum, so the other rows fail
    // for the reason they name. The too-short register is 4 + 12 = 16 bytes, enough for a register
    // header but with 8 bytes where a 40-byte inner header should be.
    const struct {
        const char* what;
        std::vector<uint8_t> msg;
        bool register_mif;
        // The numbers index the counters. Going by the rows, 0 rises for each message, 1 for a
        // short one, 2 for a bad checksum, 3 for a bad version, 4 for a register and 5 for a
        // register refused for what it holds.
        std::vector<int> counted;
        // A null register is passed up whole: 4 + 4 + 48 = 56 bytes. A decapsulated register gives
        // 48, the first 8 bytes and the 40-byte inner IPv6 header, without the inner payload.
        size_t raw_bytes;  // what the raw socket gets; 0 nothing
        bool decapsulated;
    } rows[] = {
        {"short", {0x20, 0, 0, 0, 0, 0}, true, {0, 1}, 0, false},
        {"version 1", pim(0x10, {0, 0, 0, 0}), true, {0, 3}, 0, false},
        {"bad checksum", pim(0x20, {0, 1, 0, 2}, false), true, {0, 2}, 0, false},
        {"hello", hello, true, {0}, hello.size(), false},
        {"register without a register mif", good_register, false, {0, 4}, 0, false},
        {"null register", pim(0x21, register_of(PIM_NULL_REGISTER, 6, kGroup)), true, {0, 4}, 56, false},
        {"unicast inner destination", pim(0x21, register_of(0, 6, kPeer)), true, {0, 4, 5}, 0, false},
        {"inner packet not IPv6", pim(0x21, register_of(0, 4, kGroup)), true, {0, 4, 5}, 0, false},
        {"register too short", pim(0x21, {0, 0, 0, 0, 0x60, 0, 0, 0, 0, 0, 0, 0}), true, {0, 1, 4, 5}, 0, false},
        {"register", good_register, true, {0, 4}, 48, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row expects counters of exactly 0 or 1, so nothing may remain from the row before.
        reset();
        struct socket* so = make(IPPROTO_ICMPV6);
        ASSERT_EQ(setint(so, MRT6_INIT, 1), 0);
        if (row.register_mif) {
            ASSERT_EQ(add_mif(so, 0, &tst0, MIFF_REGISTER), 0);
        }
        // Opened before the message goes in, as it is the receiver of whatever PIM input passes
        // up.
        struct socket* raw = make(IPPROTO_PIM);
        input(row.msg);
        // Walks the whole counter block, so a counter that rises without being listed fails the
        // row too.
        for (int i = 0; i < PIM6_NSTATS; i++) {
            const bool want = std::find(row.counted.begin(), row.counted.end(), i) != row.counted.end();
            EXPECT_EQ(pim6stat(i), want ? 1u : 0u) << "counter " << i;
        }
        const auto r = drain(raw);
        ASSERT_EQ(r.size(), row.raw_bytes != 0 ? 1u : 0u);
        if (row.raw_bytes != 0) {
            EXPECT_EQ(r[0].data.size(), row.raw_bytes);
            EXPECT_EQ(std::vector<uint8_t>(r[0].data.begin(), r[0].data.begin() + 8),
                      std::vector<uint8_t>(row.msg.begin(), row.msg.begin() + 8));
        }
        ASSERT_EQ(looped.size(), row.decapsulated ? 1u : 0u);
        if (row.decapsulated) {
            EXPECT_EQ(looped[0].ifp, mif6table[0].ifp) << "re-entered on the register interface";
            // The re-entered packet is the inner one alone, from byte 8 of the message on, with
            // its payload and its hop limit unchanged.
            EXPECT_EQ(looped[0].bytes, std::vector<uint8_t>(row.msg.begin() + 8, row.msg.end()));
        }
        // Ends routing, so the next row can start it on a new socket and TearDown finds none left.
        for (struct socket* s : made) (void)soclose(s);
        made.clear();
    }
}

}  // namespace
