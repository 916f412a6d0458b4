// Internet pcbs over the tests' protocol: bind with its address, reuse,
// user and privilege rules, connect and its rewrites of 0.0.0.0 and the
// limited broadcast, the three lookups, TIME_WAIT vestiges, notification,
// disconnect and release, and the connection-list records.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netinet/tests/inpcb_setup.h"

using namespace pcbtest;
using kauth_test::kRoot;
using kauth_test::kUser;

namespace {

constexpr uid_t kOther = 1001;

using Pcb = Fixture;

// ---- Bind.

struct bind_row {
    // Passed to SCOPED_TRACE, so a failure names the row that caused it.
    const char* what;
    // The first socket: its owner, options and binding.
    uid_t uid1;
    int opts1;
    struct in_addr addr1;
    // The second.
    uid_t uid2;
    int opts2;
    struct in_addr addr2;
    // The result wanted from the second bind, 0 or an errno value. The first bind has to succeed
    // in every row.
    int expect;
};

// Zero reads the same in both byte orders, so no htonl is needed here.
const struct in_addr kAny = {INADDR_ANY};
const struct in_addr kA = addr4(192, 0, 2, 1);
const struct in_addr kB = addr4(198, 51, 100, 1);
// A multicast address, and not one of the local addresses. Binding to it is still allowed, where
// another foreign address gets EADDRNOTAVAIL.
const struct in_addr kGroup = addr4(233, 252, 0, 1);

// Both sockets of a row are datagram sockets and ask for port 5000. SO_REUSEADDR on the second
// socket lets a specific address join a wildcard, but not the same specific address twice; for a
// group address, set on both sockets, it is enough to share. SO_REUSE_PORT must be set on both
// sides, and between two unprivileged users it still shares just the wildcard, not a specific
// address.
const bind_row bind_rows[] = {
    {"wildcard twice, no reuse", kRoot, 0, kAny, kRoot, 0, kAny, EADDRINUSE},
    {"wildcard twice, port reuse on both", kRoot, SO_REUSE_PORT, kAny, kRoot, SO_REUSE_PORT, kAny, 0},
    {"wildcard twice, port reuse on the second only", kRoot, 0, kAny, kRoot, SO_REUSE_PORT, kAny, EADDRINUSE},
    {"wildcard twice, address reuse only", kRoot, SO_REUSEADDR, kAny, kRoot, SO_REUSEADDR, kAny, EADDRINUSE},
    {"specific, then wildcard", kRoot, 0, kA, kRoot, 0, kAny, EADDRINUSE},
    {"wildcard, then specific", kRoot, 0, kAny, kRoot, 0, kA, EADDRINUSE},
    {"wildcard, then specific with address reuse", kRoot, 0, kAny, kRoot, SO_REUSEADDR, kA, 0},
    {"two specific addresses", kRoot, 0, kA, kRoot, 0, kB, 0},
    {"the same specific address twice", kRoot, SO_REUSEADDR, kA, kRoot, SO_REUSEADDR, kA, EADDRINUSE},
    {"a group with address reuse on both", kRoot, SO_REUSEADDR, kGroup, kRoot, SO_REUSEADDR, kGroup, 0},
    {"a group without reuse", kRoot, 0, kGroup, kRoot, 0, kGroup, EADDRINUSE},
    {"another user's address, reuse on both", kOther, SO_REUSE_PORT, kA, kUser, SO_REUSE_PORT, kA, EADDRINUSE},
    {"another user's address, root binds", kOther, SO_REUSE_PORT, kA, kRoot, SO_REUSE_PORT, kA, 0},
    {"the same user's address, reuse on both", kUser, SO_REUSE_PORT, kA, kUser, SO_REUSE_PORT, kA, 0},
    {"another user's wildcard, port reuse on both", kOther, SO_REUSE_PORT, kAny, kUser, SO_REUSE_PORT, kAny, 0},
    {"another user's wildcard, then specific", kOther, SO_REUSE_PORT, kAny, kUser, SO_REUSE_PORT, kA, EADDRINUSE},
};

TEST_F(Pcb, BindConflictsFollowAddressesReuseAndOwners) {
    for (const bind_row& r : bind_rows) {
        SCOPED_TRACE(r.what);
        struct socket* a = make(SOCK_DGRAM, r.uid1, r.opts1);
        struct socket* b = make(SOCK_DGRAM, r.uid2, r.opts2);
        // A failure here would make the second result meaningless, hence ASSERT and not EXPECT.
        ASSERT_EQ(bind(a, sin_of(r.addr1, 5000), r.uid1), 0);
        EXPECT_EQ(bind(b, sin_of(r.addr2, 5000), r.uid2), r.expect);
        if (r.expect == 0) {
            EXPECT_EQ(lport(b), 5000);
            EXPECT_EQ(pcb(b)->head.state, INP_BOUND);
            // When both sockets hold the same address and port, the lookup has to return the one
            // bound later, so a newly bound pcb goes ahead of the older one.
            EXPECT_EQ(in_pcblookup_bind(&table, r.addr2, htons(5000)), pcb(b));
        } else {
            // A failed bind leaves the pcb as it was.
            EXPECT_EQ(inpcb_laddr(pcb(b)).s_addr, INADDR_ANY);
            EXPECT_EQ(pcb(b)->local_port, 0);
            EXPECT_EQ(pcb(b)->head.state, INP_ATTACHED);
        }
        // Port 5000 must be free again before the next row, because all rows share one table.
        // forget comes before the close, as it does wherever a test releases a socket itself.
        for (struct socket* so : {a, b}) {
            forget(so);
            (void)soclose(so);
        }
    }
}

struct name_row {
    const char* what;
    uid_t uid;
    struct sockaddr_in name;
    // The length handed to bind along with the name. A full sockaddr_in takes 16 bytes; the row
    // with 8 cuts the name short and must get EINVAL.
    int len;
    int expect;
};

// Takes the name by value, so the changed family appears in the returned copy and not in the
// caller's variable.
struct sockaddr_in with_family(struct sockaddr_in s, sa_family_t f) {
    s.sin_family = f;
    return s;
}

const name_row name_rows[] = {
    {"privileged port, user", kUser, sin_of(kAny, 80), 16, EACCES},
    {"privileged port, root", kRoot, sin_of(kAny, 80), 16, 0},
    {"port 1023, user", kUser, sin_of(kAny, 1023), 16, EACCES},
    {"port 1024, user", kUser, sin_of(kAny, 1024), 16, 0},
    {"our address", kUser, sin_of(kB, 7000), 16, 0},
    {"an address not ours", kUser, sin_of(addr4(203, 0, 113, 9), 7000), 16, EADDRNOTAVAIL},
    {"a group address", kUser, sin_of(kGroup, 7000), 16, 0},
    {"another family", kUser, with_family(sin_of(kAny, 7000), AF_INET6), 16, EAFNOSUPPORT},
    {"a short name", kUser, sin_of(kAny, 7000), 8, EINVAL},
};

TEST_F(Pcb, BindChecksTheNameAddressAndPrivilege) {
    for (const name_row& r : name_rows) {
        SCOPED_TRACE(r.what);
        struct socket* so = make(SOCK_DGRAM, r.uid);
        EXPECT_EQ(bind(so, r.name, r.uid, r.len), r.expect);
        if (r.expect == 0) {
            // The pcb keeps its port in network order, as the name does, so the two compare
            // without conversion. The lport helper used in other tests gives host order instead.
            EXPECT_EQ(pcb(so)->local_port, r.name.sin_port);
            EXPECT_EQ(inpcb_laddr(pcb(so)).s_addr, r.name.sin_addr.s_addr);
            // The flag marks a port picked by the system. A port the caller named must leave it
            // clear.
            EXPECT_FALSE(pcb(so)->flags & PCBF_EPHEMERAL);
        } else {
            EXPECT_EQ(inpcb_laddr(pcb(so)).s_addr, INADDR_ANY);
            EXPECT_EQ(pcb(so)->local_port, 0);
        }
        forget(so);
        (void)soclose(so);
    }
}

TEST_F(Pcb, BindTwiceAndBindWithoutAddressesAreRefused) {
    struct socket* so = make();
    ASSERT_EQ(bind(so, sin_of(kA, 7000)), 0);
    // The second name differs and port 7001 is free, so the refusal comes from the pcb already
    // being bound. The first binding has to survive it.
    EXPECT_EQ(bind(so, sin_of(kA, 7001)), EINVAL);
    EXPECT_EQ(lport(so), 7000);

    struct socket* other = make();
    // Once the addresses are gone even the wildcard cannot be bound, although the port is free.
    // The successful bind above therefore has to come first.
    addrs.down();
    EXPECT_EQ(bind(other, sin_of(kAny, 7002)), EADDRNOTAVAIL);
}

TEST_F(Pcb, BindOfPortZeroTakesAnEphemeralPort) {
    struct socket* so = make(SOCK_DGRAM, kUser);
    ASSERT_EQ(bind_any(so, kUser), 0);
    // The search starts at the top of the range, so the first port handed out is 65535, and the
    // table remembers it in last_port.
    EXPECT_EQ(lport(so), 65535);
    EXPECT_TRUE(pcb(so)->flags & PCBF_EPHEMERAL);
    EXPECT_EQ(table.last_port, 65535);
    EXPECT_EQ(pcb(so)->head.state, INP_BOUND);
    EXPECT_EQ(in_pcblookup_port(&table, kAny, htons(65535), 0, nullptr), pcb(so));

    // The low range is for privileged callers.
    struct socket* low = make(SOCK_DGRAM, kUser);
    // Set before the bind, the flag moves the choice of port to the low range, where the caller's
    // privilege is checked.
    pcb(low)->flags |= PCBF_LOW_PORT;
    EXPECT_EQ(bind_any(low, kUser), EACCES);
    EXPECT_EQ(pcb(low)->local_port, 0);
    struct socket* rlow = make(SOCK_DGRAM, kRoot);
    pcb(rlow)->flags |= PCBF_LOW_PORT;
    ASSERT_EQ(bind_any(rlow), 0);
    // The refused attempt above did not use up a port: root still gets 1023, the top of the low
    // range.
    EXPECT_EQ(lport(rlow), 1023);
    EXPECT_EQ(table.last_low_port, 1023);
}

// ---- Lookups.

TEST_F(Pcb, LookupByPortPrefersTheExactAddressWhateverTheChainOrder) {
    // Both bind orders are tried because a search that stopped at the first acceptable pcb would
    // give the right answer in one of them and the wrong one in the other.
    for (bool exact_first : {true, false}) {
        SCOPED_TRACE(exact_first ? "exact bound first" : "wildcard bound first");
        // SO_REUSEADDR on both sockets is what allows the second bind in either order. Without it
        // a wildcard and a specific address on one port conflict.
        struct socket* ex = make(SOCK_DGRAM, kRoot, SO_REUSEADDR);
        struct socket* wc = make(SOCK_DGRAM, kRoot, SO_REUSEADDR);
        if (exact_first) {
            ASSERT_EQ(bind(ex, sin_of(kA, 6000)), 0);
            ASSERT_EQ(bind(wc, sin_of(kAny, 6000)), 0);
        } else {
            ASSERT_EQ(bind(wc, sin_of(kAny, 6000)), 0);
            ASSERT_EQ(bind(ex, sin_of(kA, 6000)), 0);
        }
        // The fourth argument says whether a wildcard pcb may match. Allowing it must not let the
        // wildcard win over the exact address.
        EXPECT_EQ(in_pcblookup_port(&table, kA, htons(6000), 1, nullptr), pcb(ex));
        EXPECT_EQ(in_pcblookup_port(&table, kA, htons(6000), 0, nullptr), pcb(ex));
        // Another of our addresses: only the wildcard pcb serves it, and
        // only when wildcards are allowed.
        EXPECT_EQ(in_pcblookup_port(&table, kB, htons(6000), 1, nullptr), pcb(wc));
        EXPECT_EQ(in_pcblookup_port(&table, kB, htons(6000), 0, nullptr), nullptr);
        EXPECT_EQ(in_pcblookup_port(&table, kAny, htons(6000), 0, nullptr), pcb(wc));
        EXPECT_EQ(in_pcblookup_port(&table, kA, htons(6001), 1, nullptr), nullptr);

        EXPECT_EQ(in_pcblookup_bind(&table, kA, htons(6000)), pcb(ex));
        EXPECT_EQ(in_pcblookup_bind(&table, kB, htons(6000)), pcb(wc));
        EXPECT_EQ(in_pcblookup_bind(&table, kA, htons(6001)), nullptr);
        for (struct socket* so : {ex, wc}) {
            forget(so);
            (void)soclose(so);
        }
    }
}

TEST_F(Pcb, LookupByConnectionFindsTheExactFourTuple) {
    // Ports chosen so that all of them share connect and bind chains.
    std::vector<struct socket*> socks;
    // The ports run 8000, 8004 and so on to 8020. Steps of 4 leave the low two bits of the hash
    // sum alone: 7 + 53 + 1 + 8000 = 8061 gives 1, and so does 8065. The higher bytes of the
    // addresses add multiples of 256 and do not matter to those bits.
    for (uint16_t p = 0; p < 6; p++) {
        struct socket* so = make();
        ASSERT_EQ(bind(so, sin_of(kA, static_cast<uint16_t>(8000 + 4 * p))), 0);
        struct sockaddr_in peer = sin_of(addr4(203, 0, 113, 7), 53);
        ASSERT_EQ(connect(so, &peer), 0);
        EXPECT_EQ(pcb(so)->head.state, INP_CONNECTED);
        socks.push_back(so);
    }
    for (size_t i = 0; i < socks.size(); i++) {
        const uint16_t p = static_cast<uint16_t>(8000 + 4 * i);
        EXPECT_EQ(in_pcblookup_connect(&table, addr4(203, 0, 113, 7), htons(53), kA, htons(p), nullptr), pcb(socks[i]));
        // The found pcb leads its chain now (they all share one).
        const uint32_t h = ntohl(addr4(203, 0, 113, 7).s_addr) + 53 + ntohl(kA.s_addr) + p;
        // A hit moves the pcb to the front of its chain, so a lookup changes the table. The sum
        // above repeats the table's own hash, host-order addresses plus ports, and has to change
        // along with it.
        EXPECT_EQ(table.connect_table[h & table.connect_mask].lh_first, &pcb(socks[i])->head);
    }
    // These three lookups each alter one part of an existing 4-tuple, the foreign port, the
    // foreign address and then the local address, so a comparison that skipped one of them would
    // show up here.
    EXPECT_EQ(in_pcblookup_connect(&table, addr4(203, 0, 113, 7), htons(54), kA, htons(8000), nullptr), nullptr);
    EXPECT_EQ(in_pcblookup_connect(&table, addr4(203, 0, 113, 8), htons(53), kA, htons(8000), nullptr), nullptr);
    EXPECT_EQ(in_pcblookup_connect(&table, addr4(203, 0, 113, 7), htons(53), kB, htons(8000), nullptr), nullptr);
    // Connected pcbs are not in the bind chains.
    EXPECT_EQ(in_pcblookup_bind(&table, kA, htons(8000)), nullptr);
}

// ---- Connect.

TEST_F(Pcb, ConnectToTheAnyAddressReachesTheFirstLocalAddress) {
    // Bound to kB on purpose: the foreign address must become kA, the first local address, and not
    // the address the socket itself is bound to.
    struct socket* so = make();
    ASSERT_EQ(bind(so, sin_of(kB, 9000)), 0);
    struct sockaddr_in dst = sin_of(kAny, 7);
    ASSERT_EQ(connect(so, &dst), 0);
    EXPECT_EQ(dst.sin_addr.s_addr, kA.s_addr);
    EXPECT_EQ(inpcb_faddr(pcb(so)).s_addr, kA.s_addr);
    EXPECT_EQ(pcb(so)->foreign_port, htons(7));
    EXPECT_EQ(inpcb_laddr(pcb(so)).s_addr, kB.s_addr);

    struct mbuf* nam = m_get(MBUF_WAIT, MT_SONAME);
    // One mbuf serves both calls. Each overwrites it with a complete sockaddr_in, first the peer
    // and then the local end, and the test frees it afterwards.
    in_setpeeraddr(pcb(so), nam);
    struct sockaddr_in got;
    ASSERT_EQ(nam->m_len, 16);
    memcpy(&got, mtod(nam, const void*), sizeof got);
    EXPECT_EQ(got.sin_length, 16);
    EXPECT_EQ(got.sin_family, AF_INET);
    EXPECT_EQ(got.sin_addr.s_addr, kA.s_addr);
    EXPECT_EQ(got.sin_port, htons(7));
    in_setsockaddr(pcb(so), nam);
    memcpy(&got, mtod(nam, const void*), sizeof got);
    EXPECT_EQ(got.sin_addr.s_addr, kB.s_addr);
    EXPECT_EQ(got.sin_port, htons(9000));
    m_freem(nam);
}

TEST_F(Pcb, ConnectToTheLimitedBroadcastUsesTheFirstBroadcastInterface) {
    struct socket* so = make();
    struct sockaddr_in dst = sin_of({htonl(INADDR_BROADCAST)}, 67);
    ASSERT_EQ(connect(so, &dst), 0);
    EXPECT_EQ(dst.sin_addr.s_addr, addr4(198, 51, 100, 255).s_addr);
    EXPECT_EQ(inpcb_faddr(pcb(so)).s_addr, addr4(198, 51, 100, 255).s_addr);
}

TEST_F(Pcb, ConnectWithoutABindingBindsAnEphemeralPortFirst) {
    struct socket* so = make();
    struct sockaddr_in dst = sin_of(addr4(203, 0, 113, 7), 80);
    ASSERT_EQ(connect(so, &dst), 0);
    EXPECT_EQ(lport(so), 65535);
    EXPECT_TRUE(pcb(so)->flags & PCBF_EPHEMERAL);
    // The connect also chooses a local address. Which one is left open, so the lookup below reads
    // it back from the pcb.
    EXPECT_NE(inpcb_laddr(pcb(so)).s_addr, INADDR_ANY);
    EXPECT_EQ(pcb(so)->head.state, INP_CONNECTED);
    EXPECT_EQ(in_pcblookup_connect(&table, dst.sin_addr, dst.sin_port, inpcb_laddr(pcb(so)), htons(65535), nullptr),
              pcb(so));
}

TEST_F(Pcb, ConnectRefusals) {
    // This socket goes through two refused connects and then a good one, so a refusal must leave
    // it bound and still able to connect.
    struct socket* a = make(SOCK_DGRAM, kRoot, SO_REUSEADDR);
    ASSERT_EQ(bind(a, sin_of(kA, 9100)), 0);
    struct sockaddr_in dst = sin_of(addr4(203, 0, 113, 7), 0);
    EXPECT_EQ(connect(a, &dst), EADDRNOTAVAIL);  // port 0
    dst = with_family(sin_of(addr4(203, 0, 113, 7), 80), AF_INET6);
    EXPECT_EQ(connect(a, &dst), EAFNOSUPPORT);
    struct socket* st = make(SOCK_STREAM);
    dst = sin_of(kGroup, 80);
    EXPECT_EQ(connect(st, &dst), EADDRNOTAVAIL);  // a group, on a stream socket
    EXPECT_EQ(pcb(st)->foreign_port, 0);

    // The same 4-tuple twice.
    dst = sin_of(addr4(203, 0, 113, 7), 80);
    ASSERT_EQ(connect(a, &dst), 0);
    struct socket* b = make(SOCK_DGRAM, kRoot, SO_REUSEADDR);
    // b can take the address and port of a because a is connected by now; the bind table refuses
    // the same pair while the first socket is merely bound. The duplicate is left for the connect
    // to catch.
    ASSERT_EQ(bind(b, sin_of(kA, 9100)), 0);
    EXPECT_EQ(connect(b, &dst), EADDRINUSE);
    EXPECT_EQ(inpcb_faddr(pcb(b)).s_addr, INADDR_ANY);
    EXPECT_EQ(pcb(b)->foreign_port, 0);
    // The refused connect must undo itself: b stays bound, with no foreign address or port.
    EXPECT_EQ(pcb(b)->head.state, INP_BOUND);
}

// ---- Disconnect and release.

TEST_F(Pcb, DisconnectKeepsTheBindingAndFreesAPcbWithoutDescriptor) {
    struct socket* so = make();
    ASSERT_EQ(bind(so, sin_of(kA, 9200)), 0);
    struct sockaddr_in dst = sin_of(addr4(203, 0, 113, 7), 80);
    ASSERT_EQ(connect(so, &dst), 0);
    // in_pcbdisconnect is called directly here, so the test takes the socket lock itself and holds
    // it over both calls.
    solock(so);
    in_pcbdisconnect(pcb(so));
    EXPECT_EQ(pcb(so)->head.state, INP_BOUND);
    EXPECT_EQ(inpcb_faddr(pcb(so)).s_addr, INADDR_ANY);
    EXPECT_EQ(pcb(so)->foreign_port, 0);
    // Connecting took the pcb out of the bind chains; disconnecting has to put it back, or a
    // lookup by local address would miss it.
    EXPECT_EQ(in_pcblookup_bind(&table, kA, htons(9200)), pcb(so));

    // Without a descriptor the pcb goes, and the socket with it.
    so->so_state |= SS_NOFDREF;
    forget(so);
    in_pcbdisconnect(pcb(so));
    // The lock is released through softnet_lock, because the socket it was taken through no longer
    // exists.
    mutex_exit(softnet_lock);
    EXPECT_EQ(in_pcblookup_port(&table, kA, htons(9200), 1, nullptr), nullptr);
    EXPECT_EQ(table.queue.tqh_first, nullptr);
}

// ---- Notification.

std::vector<std::pair<struct inpcb*, int>> notified;
void record_notify(struct inpcb* inp, int error) { notified.emplace_back(inp, error); }
// Releases the pcb it is told about, as a protocol dropping the
// connection would.
void drop_notify(struct inpcb* inp, int error) {
    // Recorded before the detach. The pointer kept in the list is dangling afterwards, so a test
    // may count such entries but must not follow them.
    notified.emplace_back(inp, error);
    struct socket* so = inp->head.socket;
    // With no descriptor referring to the socket, the detach releases the socket together with the
    // pcb.
    so->so_state |= SS_NOFDREF;
    in_pcbdetach(inp);
}

TEST_F(Pcb, NotifyReachesTheFourTupleAndNotifyAllEveryPeerConnection) {
    notified.clear();
    const struct in_addr peer = addr4(203, 0, 113, 7);
    std::vector<struct socket*> s;
    for (uint16_t p : {9300, 9301, 9302}) {
        struct socket* so = make();
        ASSERT_EQ(bind(so, sin_of(kA, p)), 0);
        // Ports 9300 and 9301 go to the peer and 9302 goes to a neighbouring address, so the last
        // one must stay untouched by both kinds of notification.
        struct sockaddr_in dst = sin_of(p == 9302 ? addr4(203, 0, 113, 8) : peer, 80);
        ASSERT_EQ(connect(so, &dst), 0);
        s.push_back(so);
    }
    // The return value counts the connections notified, and the error number is passed to the
    // callback unchanged.
    EXPECT_EQ(in_pcbnotify(&table, peer, htons(80), kA, htons(9301), 61, record_notify), 1);
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0].first, pcb(s[1]));
    EXPECT_EQ(notified[0].second, 61);
    // Three calls that must notify nobody: a foreign port without a connection, the wildcard as
    // foreign address, and no callback.
    EXPECT_EQ(in_pcbnotify(&table, peer, htons(81), kA, htons(9301), 61, record_notify), 0);
    EXPECT_EQ(in_pcbnotify(&table, kAny, htons(80), kA, htons(9301), 61, record_notify), 0);
    EXPECT_EQ(in_pcbnotify(&table, peer, htons(80), kA, htons(9301), 61, nullptr), 0);

    // Every connection to the peer, even when the callee frees the pcb.
    notified.clear();
    // Taking the lock through one socket covers the others, as they share softnet_lock. It is
    // released by name below, since the walk destroys s[0].
    solock(s[0]);
    for (struct socket* so : {s[0], s[1]}) forget(so);
    // drop_notify frees the pcb it is given, so the walk must know its next entry before it makes
    // the call.
    in_pcbnotifyall(&table, peer, 65, drop_notify);
    mutex_exit(softnet_lock);
    ASSERT_EQ(notified.size(), 2u);
    for (auto& n : notified) EXPECT_EQ(n.second, 65);
    EXPECT_EQ(table.queue.tqh_first, &pcb(s[2])->head);
    EXPECT_EQ(table.queue.tqh_first->queue_link.tqe_next, nullptr);
}

// ---- Interface removal.

TEST_F(Pcb, PurgingAnInterfaceLeavesItsGroupsKeepingTheOthersInOrder) {
    struct in_multi g[4] = {};
    // The interfaces alternate, so the groups to be left are at indices 0 and 2 and those to be
    // kept at 1 and 3. Removing them takes a real compaction, not just a shorter count.
    struct ifnet* on[4] = {&addrs.bcast, &addrs.plain, &addrs.bcast, &addrs.plain};
    for (int i = 0; i < 4; i++) {
        g[i].ifp = on[i];
        g[i].addr = addr4(233, 252, 0, static_cast<uint8_t>(i + 1));
        g[i].refcount = 2;  // held elsewhere too: leaving frees nothing
    }
    struct ip_moptions imo = {};
    imo.multicast_ifp = &addrs.bcast;
    imo.num_memberships = 4;
    for (int i = 0; i < 4; i++) imo.membership[i] = &g[i];
    struct ip_moptions other = {};
    other.multicast_ifp = &addrs.plain;
    other.num_memberships = 1;
    other.membership[0] = &g[1];

    struct socket* a = make();
    struct socket* b = make();
    struct socket* c = make();  // no multicast options at all
    pcb(a)->moptions = &imo;
    pcb(b)->moptions = &other;
    in_pcbpurgeif0(&table, &addrs.bcast);
    EXPECT_EQ(imo.multicast_ifp, nullptr);
    // The two remaining memberships close up: g[1] moves from slot 1 to 0 and g[3] from slot 3 to
    // 1, in their old order.
    ASSERT_EQ(imo.num_memberships, 2);
    EXPECT_EQ(imo.membership[0], &g[1]);
    EXPECT_EQ(imo.membership[1], &g[3]);
    // Options that refer to the other interface must come through unchanged, even though they
    // share g[1] with the first socket.
    EXPECT_EQ(other.multicast_ifp, &addrs.plain);
    EXPECT_EQ(other.num_memberships, 1);
    EXPECT_EQ(pcb(c)->moptions, nullptr);
    // The options live on this function's stack, so the pcbs must let go of them before it
    // returns.
    pcb(a)->moptions = nullptr;
    pcb(b)->moptions = nullptr;
}

TEST_F(Pcb, PurgingAnInterfaceDropsTheRoutesCachedThroughIt) {
    // Entries held elsewhere as well, so that a release frees nothing.
    struct rtentry via_bcast = {}, via_plain = {}, stale = {};
    for (struct rtentry* rt : {&via_bcast, &via_plain, &stale}) {
        rt->rt_flags = RTF_UP;
        rt->rt_refcnt = 2;
    }
    via_bcast.rt_ifp = &addrs.bcast;
    via_plain.rt_ifp = &addrs.plain;
    stale.rt_ifp = &addrs.bcast;
    struct socket* a = make();
    struct socket* b = make();
    struct socket* c = make();
    pcb(a)->route.ro_rt = &via_bcast;
    pcb(b)->route.ro_rt = &via_plain;
    pcb(c)->route.ro_rt = &stale;
    pcb(c)->route.ro_invalid = 1;  // not usable: left to its owner
    in_pcbpurgeif(&table, &addrs.bcast);
    EXPECT_EQ(pcb(a)->route.ro_rt, nullptr);
    // Dropping the cached route gives up one reference, from 2 to 1. The other two entries keep
    // both of theirs.
    EXPECT_EQ(via_bcast.rt_refcnt, 1);
    EXPECT_EQ(pcb(b)->route.ro_rt, &via_plain);
    EXPECT_EQ(via_plain.rt_refcnt, 2);
    EXPECT_EQ(pcb(c)->route.ro_rt, &stale);
    // These two pcbs still point at entries on the stack, and clearing the whole route removes the
    // pointers without giving up a reference.
    for (struct socket* so : {b, c}) pcb(so)->route = {};
}

TEST_F(Pcb, ALosingRouteIsDroppedOnlyWhenUsable) {
    struct rtentry rt = {};
    rt.rt_flags = RTF_UP;
    rt.rt_refcnt = 3;
    rt.rt_ifp = &addrs.plain;
    struct socket* so = make();
    pcb(so)->route.ro_rt = &rt;
    pcb(so)->route.ro_invalid = 1;
    // With ro_invalid set the call must change nothing, so the pointer and the count of 3 both
    // stay. The same call after clearing it drops the route and one reference.
    in_losing(pcb(so));
    EXPECT_EQ(pcb(so)->route.ro_rt, &rt);
    EXPECT_EQ(rt.rt_refcnt, 3);
    pcb(so)->route.ro_invalid = 0;
    in_losing(pcb(so));
    EXPECT_EQ(pcb(so)->route.ro_rt, nullptr);
    EXPECT_EQ(rt.rt_refcnt, 2);
}

// ---- TIME_WAIT vestiges.

struct fake_store {
    std::vector<struct vtw_match> vestiges;
    // Position of the walk over the vestiges, reset by fake_init_ports4 and moved on by
    // fake_next_port4. There is one position, so two walks cannot overlap.
    size_t at = 0;
};
// Global because the hooks are plain functions and the lookup hook gets no context pointer. A test
// that fills it has to empty it again, or its vestiges would still be there for the next.
fake_store store;

// Ignores the address, the port and the flag and offers the whole store, which leaves it to the
// pcb code to skip vestiges that do not fit.
void* fake_init_ports4(struct in_addr, uint16_t, int) {
    store.at = 0;
    return &store;
}
// Copies the next vestige and returns 1, or returns 0 at the end and leaves the record untouched.
int fake_next_port4(void* ctx, struct vtw_match* res) {
    auto* s = static_cast<fake_store*>(ctx);
    if (s->at >= s->vestiges.size()) return 0;
    *res = s->vestiges[s->at++];
    return 1;
}
// Compares the full 4-tuple, with ports in network order as vestige stored them. Without a match
// the record is not written, so its valid field keeps what the caller put there.
void fake_lookup4(struct in_addr faddr, uint16_t fport, struct in_addr laddr, uint16_t lport, struct vtw_match* res) {
    for (const struct vtw_match& v : store.vestiges) {
        struct in_addr f, l;
        memcpy(&f, v.faddr, 4);
        memcpy(&l, v.laddr, 4);
        if (f.s_addr == faddr.s_addr && l.s_addr == laddr.s_addr && v.fport == fport && v.lport == lport) {
            *res = v;
            return;
        }
    }
}
struct vtw_hooks fake_hooks = {fake_init_ports4, fake_next_port4, fake_lookup4, nullptr, nullptr, nullptr};

// Ports are given in host order and stored in network order; addresses are already in network
// order and are copied as they are.
struct vtw_match vestige(struct in_addr laddr, uint16_t lport, struct in_addr faddr, uint16_t fport, bool reuse_port,
                         uint32_t uid) {
    struct vtw_match v = {};
    memcpy(v.laddr, &laddr, 4);
    memcpy(v.faddr, &faddr, 4);
    v.lport = htons(lport);
    v.fport = htons(fport);
    v.valid = 1;
    v.ipv4 = 1;
    v.reuse_port = reuse_port ? 1 : 0;
    v.uid = uid;
    return v;
}

TEST_F(Pcb, VestigesBlockBindsWhoseReuseDiffers) {
    table.vtw_hooks = &fake_hooks;
    // A stream socket may bind over a vestige when both have port reuse. Reuse on one side alone,
    // or on neither, gives EADDRINUSE.
    struct {
        bool vestige_reuse;
        int opts;
        int expect;
    } rows[] = {
        {false, SO_REUSE_PORT, EADDRINUSE},
        {true, 0, EADDRINUSE},
        {true, SO_REUSE_PORT, 0},
        {false, 0, EADDRINUSE},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "vestige reuse " << r.vestige_reuse << ", options " << r.opts);
        // (With no foreign address the vestige counts as exact, so that a
        // socket with reuse options meets it too.)
        store.vestiges = {vestige(kA, 9400, kAny, 0, r.vestige_reuse, kRoot)};
        struct socket* so = make(SOCK_STREAM, kRoot, r.opts);
        EXPECT_EQ(bind(so, sin_of(kA, 9400)), r.expect);
        forget(so);
        (void)soclose(so);
    }
    // Another user's vestige blocks even a matching bind.
    store.vestiges = {vestige(kA, 9401, addr4(203, 0, 113, 7), 80, true, kOther)};
    // Port reuse is set on both sides here, so the owner is what remains to refuse the bind: the
    // vestige belongs to kOther and the caller is kUser.
    struct socket* so = make(SOCK_STREAM, kUser, SO_REUSE_PORT);
    EXPECT_EQ(bind(so, sin_of(kA, 9401), kUser), EADDRINUSE);
    // The store outlives the test, so it is emptied here.
    store.vestiges.clear();
}

TEST_F(Pcb, LookupByPortReportsABetterVestigeAndConnectRefusesOne) {
    table.vtw_hooks = &fake_hooks;
    struct socket* wc = make(SOCK_STREAM, kRoot, SO_REUSE_PORT);
    ASSERT_EQ(bind(wc, sin_of(kAny, 9500)), 0);
    store.vestiges = {vestige(addr4(198, 51, 100, 9), 9500, kAny, 0, false, kRoot),  // another address: skipped
                      vestige(kA, 9500, kAny, 0, true, kRoot)};
    struct vtw_match res = {};
    // The vestige on kA fits better than the wildcard pcb, so the lookup returns null and
    // describes the vestige in the record. A caller that passes a record must look at its valid
    // field before it takes null to mean a free port.
    EXPECT_EQ(in_pcblookup_port(&table, kA, htons(9500), 1, &res), nullptr);
    EXPECT_TRUE(res.valid);
    EXPECT_TRUE(res.reuse_port);
    // Without a record the vestiges are not consulted.
    EXPECT_EQ(in_pcblookup_port(&table, kA, htons(9500), 1, nullptr), pcb(wc));

    struct socket* so = make(SOCK_STREAM);
    ASSERT_EQ(bind(so, sin_of(kA, 9501)), 0);
    store.vestiges = {vestige(kA, 9501, addr4(203, 0, 113, 7), 80, false, kRoot)};
    struct sockaddr_in dst = sin_of(addr4(203, 0, 113, 7), 80);
    // The vestige was added after the bind, so the connect is the call that meets it. It holds
    // exactly the 4-tuple this connect would create.
    EXPECT_EQ(connect(so, &dst), EADDRINUSE);
    EXPECT_EQ(pcb(so)->foreign_port, 0);
    store.vestiges.clear();
}

// ---- The connection list.

int pcblist(std::vector<struct kinfo_pcb>* out, uid_t uid, int family = AF_INET) {
    kauth_test::acting_as who(uid);
    // The full name has eight parts. The handler gets the last four as its arguments, from index 4
    // on; among them are the record size and the highest number of records wanted.
    const int oname[8] = {4, family, 17, 99, 0, 0, static_cast<int>(sizeof(struct kinfo_pcb)), 0x7fffffff};
    struct sysctlnode node = {};
    node.sysctl_flags = SYSCTL_VERSION | CTLTYPE_STRUCT;
    node.sysctl_data = &table;
    size_t len = 0;
    // Called without a buffer first, to learn how much room to provide, and then again to fetch
    // the records.
    int error = sysctl_inpcblist(oname + 4, 4, nullptr, &len, nullptr, 0, oname, curlwp, &node);
    if (error != 0) return error;
    EXPECT_EQ(len % sizeof(struct kinfo_pcb), 0u);
    out->assign(len / sizeof(struct kinfo_pcb), {});
    len = out->size() * sizeof(struct kinfo_pcb);
    error = sysctl_inpcblist(oname + 4, 4, out->data(), &len, nullptr, 0, oname, curlwp, &node);
    EXPECT_LE(len, out->size() * sizeof(struct kinfo_pcb));
    // The first length can exceed what is needed, so the vector is cut to the number of records
    // the second call reports.
    out->resize(len / sizeof(struct kinfo_pcb));
    return error;
}

TEST_F(Pcb, TheConnectionListRecordsEachPcb) {
    struct socket* b = make();
    ASSERT_EQ(bind(b, sin_of(kA, 9600)), 0);
    struct socket* c = make();
    ASSERT_EQ(bind(c, sin_of(kB, 9601)), 0);
    struct sockaddr_in dst = sin_of(addr4(203, 0, 113, 7), 80);
    ASSERT_EQ(connect(c, &dst), 0);

    std::vector<struct kinfo_pcb> recs;
    ASSERT_EQ(pcblist(&recs, kRoot), 0);
    // Newest first.
    ASSERT_EQ(recs.size(), 2u);
    const struct kinfo_pcb& rc = recs[0];
    const struct kinfo_pcb& rb = recs[1];
    EXPECT_EQ(rc.ki_pcbaddr, reinterpret_cast<uintptr_t>(pcb(c)));
    EXPECT_EQ(rc.ki_sockaddr, reinterpret_cast<uintptr_t>(c));
    EXPECT_EQ(rc.ki_family, static_cast<uint32_t>(kFamily));
    EXPECT_EQ(rc.ki_type, static_cast<uint32_t>(SOCK_DGRAM));
    EXPECT_EQ(rc.ki_protocol, 17u);
    EXPECT_EQ(rc.ki_prstate, static_cast<uint32_t>(INP_CONNECTED));
    EXPECT_NE(rc.ki_sostate & SS_ISCONNECTED, 0u);
    EXPECT_EQ(rc.ki_src.ki_s4.sin_length, 16);
    EXPECT_EQ(rc.ki_src.ki_s4.sin_family, AF_INET);
    EXPECT_EQ(rc.ki_src.ki_s4.sin_addr.s_addr, kB.s_addr);
    EXPECT_EQ(rc.ki_src.ki_s4.sin_port, htons(9601));
    EXPECT_EQ(rc.ki_dst.ki_d4.sin_addr.s_addr, dst.sin_addr.s_addr);
    EXPECT_EQ(rc.ki_dst.ki_d4.sin_port, htons(80));
    EXPECT_EQ(rb.ki_prstate, static_cast<uint32_t>(INP_BOUND));
    EXPECT_EQ(rb.ki_src.ki_s4.sin_port, htons(9600));
    // Not connected: no foreign address at all.
    const std::string zero(264, '\0');
    // The whole 264-byte union is compared, not just the IPv4 fields, so stale bytes anywhere in
    // it would fail the test.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rb.ki_dst.ki_d), 264), zero);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rb.ki_unp), 40), std::string(40, '\0'));
    // Raw bytes at the published offsets.
    const auto* raw = reinterpret_cast<const uint8_t*>(&rc);
    uint32_t w;
    memcpy(&w, raw + 44, 4);
    EXPECT_EQ(w, static_cast<uint32_t>(INP_CONNECTED));
    EXPECT_EQ(raw[72], 16);
    EXPECT_EQ(raw[73], AF_INET);
    EXPECT_EQ(raw[336], 16);

    // The IPv6 tree lists no IPv4 pcb.
    ASSERT_EQ(pcblist(&recs, kRoot, AF_INET6), 0);
    EXPECT_EQ(recs.size(), 0u);
}

TEST_F(Pcb, TheConnectionListHidesKernelAddressesFromUsers) {
    struct socket* so = make(SOCK_DGRAM, kUser);
    ASSERT_EQ(bind(so, sin_of(kA, 9700), kUser), 0);
    // Without a value here, the zero the user sees could just mean that there was nothing to hide.
    pcb(so)->head.proto_pcb = &table;  // a protocol block to show
    std::vector<struct kinfo_pcb> recs;
    ASSERT_EQ(pcblist(&recs, kUser), 0);
    ASSERT_GE(recs.size(), 1u);
    EXPECT_EQ(recs[0].ki_pcbaddr, 0u);
    EXPECT_EQ(recs[0].ki_ppcbaddr, 0u);
    EXPECT_EQ(recs[0].ki_sockaddr, 0u);
    EXPECT_EQ(recs[0].ki_src.ki_s4.sin_port, htons(9700));  // the rest is there
    // The same pcb listed for root shows the real addresses, so the zeros above depend on who
    // asks.
    ASSERT_EQ(pcblist(&recs, kRoot), 0);
    EXPECT_EQ(recs[0].ki_pcbaddr, reinterpret_cast<uintptr_t>(pcb(so)));
    EXPECT_EQ(recs[0].ki_ppcbaddr, reinterpret_cast<uintptr_t>(&table));
    EXPECT_EQ(recs[0].ki_sockaddr, reinterpret_cast<uintptr_t>(so));
    // The table stood in as a protocol block for this test, so the pointer is taken away again
    // before the socket is released.
    pcb(so)->head.proto_pcb = nullptr;
}

// Through the tree, as a reader of net.inet.udp.pcblist reaches it.
TEST_F(Pcb, TheConnectionListWorksThroughTheTree) {
    int path[8];
    const struct sysctlnode* proto = test_tree("pcbtest_list", AF_INET, 17, path);
    const struct sysctlnode* list = nullptr;
    ASSERT_EQ(sysctl_createv(nullptr, 0, &proto, &list, 0, CTLTYPE_STRUCT, "pcblist", nullptr, sysctl_inpcblist, 0,
                             &table, 0, CTL_CREATE, CTL_EOL),
              0);
    // The node's number is assigned when it is created, so it is read back to complete the path.
    path[3] = list->sysctl_num;
    path[4] = path[5] = 0;
    path[6] = sizeof(struct kinfo_pcb);
    path[7] = 0x7fffffff;
    struct socket* so = make(SOCK_DGRAM, kUser);
    ASSERT_EQ(bind(so, sin_of(kA, 9900), kUser), 0);
    kauth_test::acting_as user(kUser);
    size_t len = 0;
    ASSERT_EQ(old_sysctl(path, 8, nullptr, &len, nullptr, 0, curlwp), 0);
    // With no buffer the answer is an estimate: one record for the bound socket and room for 20
    // more, in case pcbs are added before the next call.
    EXPECT_EQ(len, 21 * sizeof(struct kinfo_pcb));
    struct kinfo_pcb k[2];
    len = sizeof k;
    ASSERT_EQ(old_sysctl(path, 8, k, &len, nullptr, 0, curlwp), 0);
    ASSERT_EQ(len, sizeof(struct kinfo_pcb));
    EXPECT_EQ(k[0].ki_src.ki_s4.sin_port, htons(9900));
    EXPECT_EQ(k[0].ki_pcbaddr, 0u);
}

TEST_F(Pcb, TheConnectionListChecksItsRequest) {
    struct socket* so = make();
    ASSERT_EQ(bind(so, sin_of(kA, 9800)), 0);
    struct sysctlnode node = {};
    node.sysctl_data = &table;
    struct kinfo_pcb one[2];
    size_t len = sizeof one;
    const int bad_size[8] = {4, AF_INET, 17, 99, 0, 0, 100, 1};
    EXPECT_EQ(sysctl_inpcblist(bad_size + 4, 4, one, &len, nullptr, 0, bad_size, curlwp, &node), EINVAL);
    // A name one part shorter, so the four arguments start at index 3. Record size and count are
    // acceptable, which leaves the depth of the name as the reason for EINVAL.
    const int shallow[7] = {4, AF_INET, 99, 0, 0, 640, 1};
    EXPECT_EQ(sysctl_inpcblist(shallow + 3, 4, one, &len, nullptr, 0, shallow, curlwp, &node), EINVAL);
    EXPECT_EQ(sysctl_inpcblist(bad_size + 4, 3, one, &len, nullptr, 0, bad_size, curlwp, &node), EINVAL);
    // A count of 1 copies one record though there is room for two; the
    // length says what all of them need.
    struct socket* so2 = make();
    ASSERT_EQ(bind(so2, sin_of(kA, 9801)), 0);
    const int one_rec[8] = {4, AF_INET, 17, 99, 0, 0, 640, 1};
    // The fill pattern shows which records were written: the second must still read 0xee in every
    // byte.
    memset(one, 0xee, sizeof one);
    len = sizeof one;
    EXPECT_EQ(sysctl_inpcblist(one_rec + 4, 4, one, &len, nullptr, 0, one_rec, curlwp, &node), 0);
    EXPECT_EQ(len, 2 * sizeof(struct kinfo_pcb));
    // The newest pcb comes first, so a count of 1 yields so2 with port 9801.
    EXPECT_EQ(one[0].ki_src.ki_s4.sin_port, htons(9801));
    EXPECT_EQ(one[1].ki_family, 0xeeeeeeeeu);  // not written
}

}  // namespace
