// IPv6 pcbs: bind with the ownership, IPv4-mapped and IPV6_V6ONLY rules,
// port conflicts and reuse, the bind-lookup preference, connect and
// control-event notification.

#include "netinet6/tests/in6pcb_setup.h"

#include "netinet6/mld6_var.h"
#include "sys/ilist.h"
#include "sys/protosw.h"

namespace in6test {
namespace {

// The interface carries one address for each state that bind tells apart, plus an IPv4 address, so
// each test can pick a name that is refused or accepted for exactly one reason.
struct Pcb6 : Fixture {
    struct ifnet* if0 = nullptr;
    // An IPv4 address of ours (192.0.2.1) for the mapped binds.
    struct sockaddr_in v4sin = {};
    // Lives in the fixture but is linked into if0's address list, so the list must let go of it
    // before the fixture dies.
    struct ifaddr v4ifa = {};

    void SetUp() override {
        Fixture::SetUp();
        if0 = iface("pcb0");
        addr(if0, "2001:db8::1");
        addr(if0, "2001:db8::2", IN6_IFF_TENTATIVE);
        addr(if0, "2001:db8::3", IN6_IFF_ANYCAST);
        addr(if0, "2001:db8::4", IN6_IFF_DUPLICATED);
        addr(if0, "2001:db8::5", IN6_IFF_DETACHED);
        addr(if0, "2001:db8::6", IN6_IFF_DEPRECATED);
        addr(if0, "fe80::1");
        struct in_addr a;
        a.s_addr = htonl(0xc0000201);
        sockaddr_in_init(&v4sin, &a, 0);
        v4ifa.ifa_addr = reinterpret_cast<struct sockaddr*>(&v4sin);
        // The count starts at one for the fixture's own hold on this storage, which is a member
        // and not a heap object.
        v4ifa.ifa_refcnt = 1;
        ifa_insert(if0, &v4ifa);
    }
    void TearDown() override {
        // Unlinked while if0 still exists, hence ahead of the base class teardown.
        ifa_remove(if0, &v4ifa);
        Fixture::TearDown();
    }
};

TEST_F(Pcb6, BindAcceptsOnlyUsableAddressesOfOurs) {
    struct row {
        const char* addr;
        uint32_t scope;
        int error;
    } rows[] = {
        {"::", 0, 0},
        {"2001:db8::1", 0, 0},
        {"2001:db8::6", 0, 0},  // deprecated is still ours
        {"2001:db8::2", 0, EADDRNOTAVAIL},  // tentative
        {"2001:db8::3", 0, EADDRNOTAVAIL},  // anycast
        {"2001:db8::4", 0, EADDRNOTAVAIL},  // duplicated
        {"2001:db8::5", 0, EADDRNOTAVAIL},  // detached
        {"2001:db8::99", 0, EADDRNOTAVAIL},  // not ours
        {"ff02::1", 0, EADDRNOTAVAIL},
        {"::ffff:192.0.2.1", 0, 0},
        {"::ffff:0.0.0.0", 0, 0},
        {"::ffff:198.51.100.7", 0, EADDRNOTAVAIL},
    };
    // "::ffff:a.b.c.d" is spelled in hex for the parser.
    auto parse = [](const char* s) {
        // Only names with a dotted tail go through this branch. The rest, "::" and the plain IPv6
        // ones, go to sin6_of unchanged.
        if (strncmp(s, "::ffff:", 7) == 0 && strchr(s + 7, '.') != nullptr) {
            unsigned a, b, c, d;
            EXPECT_EQ(sscanf(s + 7, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
            struct sockaddr_in6 r = sin6_of("::ffff:0:0", 7000);
            r.sin6_addr.s6_addr[12] = static_cast<uint8_t>(a);
            r.sin6_addr.s6_addr[13] = static_cast<uint8_t>(b);
            r.sin6_addr.s6_addr[14] = static_cast<uint8_t>(c);
            r.sin6_addr.s6_addr[15] = static_cast<uint8_t>(d);
            return r;
        }
        return sin6_of(s, 7000);
    };
    // Each row gets its own port, 7000 to 7011 for the twelve rows. The sockets stay open during
    // the loop, so a shared port could turn an expected result into EADDRINUSE.
    uint16_t port = 7000;
    for (const row& r : rows) {
        // Not IPv6-only, so the mapped rows are judged on who owns the IPv4 address. An IPv6-only
        // socket would refuse them all with EINVAL.
        struct socket* so = make(SOCK_DGRAM, 0, /*v6only=*/false);
        struct sockaddr_in6 s = parse(r.addr);
        s.sin6_port = htons(port++);
        EXPECT_EQ(bind(so, s), r.error) << r.addr;
        // A refused bind must leave the pcb as it was, with no port and no address, or the socket
        // would count as bound and a later try would fail.
        if (r.error != 0) {
            EXPECT_EQ(pcb(so)->local_port, 0) << r.addr;
            EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&in6pcb_laddr(pcb(so)))) << r.addr;
        }
    }
    // A mapped address on an IPv6-only socket, and malformed names.
    struct socket* so = make();
    EXPECT_EQ(bind(so, parse("::ffff:192.0.2.1")), EINVAL);
    // A length of 27 is one byte short of a full sockaddr_in6, which takes 28.
    EXPECT_EQ(bind(so, sin6_of("2001:db8::1", 7101), 27), EINVAL);
    struct sockaddr_in6 wrong = sin6_of("2001:db8::1", 7101);
    wrong.sin6_family = AF_INET;
    EXPECT_EQ(bind(so, wrong), EAFNOSUPPORT);
    // The same socket went through three refusals above, so success here also shows that none of
    // them left anything behind.
    ASSERT_EQ(bind(so, sin6_of("2001:db8::1", 7101)), 0);
    // Port 7102 is free and the address is ours, so only the binding the socket already has can
    // cause the error.
    EXPECT_EQ(bind(so, sin6_of("2001:db8::1", 7102)), EINVAL) << "already bound";
}

// The any-local flag (settable only by a privileged socket) is what lets
// a bind name an address that is not ours.
TEST_F(Pcb6, AnyLocalFlagSkipsTheOwnershipCheck) {
    // One unicast address that no interface has and one multicast group: a plain bind refuses both
    // in the same way.
    for (const char* a : {"2001:db8::99", "ff05::1"}) {
        struct socket* plain = make();
        EXPECT_EQ(bind(plain, sin6_of(a, 7100)), EADDRNOTAVAIL) << a;
        struct socket* any = make();
        // Set straight on the pcb, which spares the test the socket option and its privilege
        // check.
        pcb(any)->flags |= IN6PCBF_ANY_LOCAL;
        // The plain socket's failed bind holds nothing, so port 7100 is still free for the same
        // address.
        EXPECT_EQ(bind(any, sin6_of(a, 7100)), 0) << a;
        EXPECT_EQ(str6(in6pcb_laddr(pcb(any))), str6(a6(a)));
    }
}

TEST_F(Pcb6, PortConflictsAndReuse) {
    // The error column belongs to the second bind. The first one has to succeed in each row, as it
    // only sets up the port that the second runs into.
    struct row {
        const char* name;
        const char* first;
        int first_opts;
        bool first_v6only;
        const char* second;
        int second_opts;
        int error;
    } rows[] = {
        {"same address", "2001:db8::1", 0, true, "2001:db8::1", 0, EADDRINUSE},
        {"both reuse port", "2001:db8::1", SO_REUSE_PORT, true, "2001:db8::1", SO_REUSE_PORT, 0},
        {"only the second reuses", "2001:db8::1", 0, true, "2001:db8::1", SO_REUSE_PORT, EADDRINUSE},
        {"reuseaddr on unicast", "2001:db8::1", SO_REUSEADDR, true, "2001:db8::1", SO_REUSEADDR, EADDRINUSE},
        {"wildcard then specific", "::", 0, true, "2001:db8::1", 0, EADDRINUSE},
        {"specific then wildcard", "2001:db8::1", 0, true, "::", 0, EADDRINUSE},
        {"reuseaddr, specific after wildcard", "::", SO_REUSEADDR, true, "2001:db8::1", SO_REUSEADDR, 0},
        {"v6only wildcard leaves the IPv4 wildcard", "::", 0, true, "::ffff:0:0", 0, 0},
        {"dual wildcard holds the IPv4 wildcard", "::", 0, false, "::ffff:0:0", 0, EADDRINUSE},
    };
    for (const row& r : rows) {
        // Both sockets of a row bind port 7200, so they have to be closed before the next row
        // starts.
        struct socket* a = make(SOCK_DGRAM, r.first_opts, r.first_v6only);
        ASSERT_EQ(bind(a, sin6_of(r.first, 7200)), 0) << r.name;
        // The second socket is never IPv6-only, because two rows bind it to the IPv4 wildcard
        // ::ffff:0:0, which an IPv6-only socket may not name.
        struct socket* b = make(SOCK_DGRAM, r.second_opts, false);
        EXPECT_EQ(bind(b, sin6_of(r.second, 7200)), r.error) << r.name;
        (void)soclose(a);
        (void)soclose(b);
        // The list still names the two sockets just closed. It is emptied so that nothing handles
        // them a second time.
        made.clear();
    }
    // A multicast address: SO_REUSEADDR counts as port reuse.
    struct socket* a = make(SOCK_DGRAM, SO_REUSEADDR);
    // Both sides carry the option. The same pair on a unicast address got EADDRINUSE in the table
    // above, so the group address makes the difference.
    struct socket* b = make(SOCK_DGRAM, SO_REUSEADDR);
    // A group address is not one of ours, so without this flag both binds would stop at the
    // ownership check and never reach the port rules.
    pcb(a)->flags |= IN6PCBF_ANY_LOCAL;
    pcb(b)->flags |= IN6PCBF_ANY_LOCAL;
    EXPECT_EQ(bind(a, sin6_of("ff05::1", 7201)), 0);
    EXPECT_EQ(bind(b, sin6_of("ff05::1", 7201)), 0);
}

TEST_F(Pcb6, EphemeralPortOnBindWithoutPort) {
    struct socket* so = make();
    ASSERT_EQ(bind(so, sin6_of("2001:db8::1", 0)), 0);
    // 49152 is where the dynamic port range begins. lport gives the port in host order, while
    // local_port in the pcb is in network order.
    EXPECT_GE(lport(so), 49152);
    EXPECT_NE(pcb(so)->flags & IN6PCBF_EPHEMERAL, 0u);
    EXPECT_EQ(pcb(so)->head.state, INP_BOUND);
    // The lookup takes the port as the pcb stores it. Finding the pcb shows that it was filed
    // under the port it was given, not under zero.
    EXPECT_EQ(in6_pcblookup_bind(&udbtable, &in6pcb_laddr(pcb(so)), pcb(so)->local_port, 0), pcb(so));
}

// For an IPv4-mapped address the exact binding wins over the IPv4
// wildcard, which wins over the IPv6 wildcard; IPv6-only sockets see no
// mapped traffic.
TEST_F(Pcb6, BindLookupPreference) {
    struct sockaddr_in6 exact = sin6_of("::ffff:c000:201", 7300);
    // All three need port reuse to share 7300. As the conflict table shows, the dual wildcard
    // bound first would otherwise hold the port against the IPv4 wildcard.
    struct socket* e = make(SOCK_DGRAM, SO_REUSE_PORT, false);
    struct socket* w4 = make(SOCK_DGRAM, SO_REUSE_PORT, false);
    struct socket* w6 = make(SOCK_DGRAM, SO_REUSE_PORT, false);
    ASSERT_EQ(bind(w6, sin6_of("::", 7300)), 0);
    ASSERT_EQ(bind(w4, sin6_of("::ffff:0:0", 7300)), 0);
    ASSERT_EQ(bind(e, exact), 0);
    const uint16_t port = htons(7300);
    EXPECT_EQ(in6_pcblookup_bind(&udbtable, &exact.sin6_addr, port, 0), pcb(e));
    const struct in6_addr g = a6("2001:db8::1");
    // 2001:db8::1 is bound by nobody here, so a wildcard has to take it, and only the IPv6 one
    // may.
    EXPECT_EQ(in6_pcblookup_bind(&udbtable, &g, port, 0), pcb(w6)) << "the IPv4 wildcard takes no IPv6 traffic";
    (void)soclose(e);
    // A closed socket must leave the list too. Closing the best match each time uncovers the next
    // one: first e, then w4, then w6.
    std::erase(made, e);
    EXPECT_EQ(in6_pcblookup_bind(&udbtable, &exact.sin6_addr, port, 0), pcb(w4));
    (void)soclose(w4);
    std::erase(made, w4);
    EXPECT_EQ(in6_pcblookup_bind(&udbtable, &exact.sin6_addr, port, 0), pcb(w6));
    // Set after the bind, so the pcb stays where it is filed and only the lookup's own test of the
    // flag can change the answer.
    pcb(w6)->flags |= IN6PCBF_V6ONLY;
    EXPECT_EQ(in6_pcblookup_bind(&udbtable, &exact.sin6_addr, port, 0), nullptr);
    EXPECT_EQ(in6_pcblookup_bind(&udbtable, &g, port, 0), pcb(w6));
    // Only pcbs with the any-local flag when asked for them.
    EXPECT_EQ(in6_pcblookup_bind(&udbtable, &g, port, 1), nullptr);
}

TEST_F(Pcb6, ConnectRules) {
    struct socket* so = make();
    // The refused connect leaves the socket usable: it is bound and connected further down.
    EXPECT_EQ(connect(so, sin6_of("2001:db8::9", 0)), EADDRNOTAVAIL) << "port 0";
    struct socket* st = make(SOCK_STREAM);
    EXPECT_EQ(connect(st, sin6_of("ff05::1", 80)), EADDRNOTAVAIL) << "stream to a group";
    struct socket* only6 = make();
    EXPECT_EQ(connect(only6, sin6_of("::ffff:c000:209", 80)), EINVAL) << "mapped peer, IPv6-only socket";

    // A bound socket connects with its own source, and is found by the
    // connection lookup, IPv6-only or not.
    ASSERT_EQ(bind(so, sin6_of("2001:db8::1", 7400)), 0);
    ASSERT_EQ(connect(so, sin6_of("2001:db8::9", 53)), 0);
    EXPECT_EQ(pcb(so)->head.state, INP_CONNECTED);
    const struct in6_addr f = a6("2001:db8::9"), l = a6("2001:db8::1");
    // The foreign address and port come first, then the local pair, with both ports in network
    // order.
    EXPECT_EQ(in6_pcblookup_connect(&udbtable, &f, htons(53), &l, htons(7400), 0, nullptr), pcb(so));
    // Only the foreign port differs, 54 instead of 53, so the lookup has to compare all of the
    // tuple.
    EXPECT_EQ(in6_pcblookup_connect(&udbtable, &f, htons(54), &l, htons(7400), 0, nullptr), nullptr);
    EXPECT_EQ(in6_pcblookup_bind(&udbtable, &l, htons(7400), 0), nullptr) << "connected pcbs are not bound ones";
    // The same 4-tuple again.
    struct socket* again = make(SOCK_DGRAM, SO_REUSE_PORT);
    // Port reuse must be set on both pcbs for the second bind to 7400 to pass, and this socket was
    // made without it.
    pcb(so)->head.socket->so_options |= SO_REUSE_PORT;
    ASSERT_EQ(bind(again, sin6_of("2001:db8::1", 7400)), 0);
    // Port reuse let both sockets hold the same local address and port, but it does not stretch to
    // the same peer as well.
    EXPECT_EQ(connect(again, sin6_of("2001:db8::9", 53)), EADDRINUSE);
}

TEST_F(Pcb6, MappedConnectBindsTheIPv4Source) {
    rec.v4src.s_addr = htonl(0xc0000201);
    struct socket* so = make(SOCK_DGRAM, 0, false);
    ASSERT_EQ(connect(so, sin6_of("::ffff:c000:209", 80)), 0);
    EXPECT_EQ(str6(in6pcb_laddr(pcb(so))), str6(a6("::ffff:c000:201")));
    // The socket was never bound, so connect had to choose the local port as well as the address.
    EXPECT_NE(lport(so), 0);
    const struct in6_addr f = a6("::ffff:c000:209");
    EXPECT_EQ(in6_pcblookup_connect(&udbtable, &f, htons(80), &in6pcb_laddr(pcb(so)), pcb(so)->local_port, 0,
                                    nullptr),
              pcb(so));
    // As with the bind lookup, the flag is read at lookup time: the pcb is still connected but no
    // longer matches mapped traffic.
    pcb(so)->flags |= IN6PCBF_V6ONLY;
    EXPECT_EQ(in6_pcblookup_connect(&udbtable, &f, htons(80), &in6pcb_laddr(pcb(so)), pcb(so)->local_port, 0,
                                    nullptr),
              nullptr);
    // No IPv4 source: the error comes back and the pcb keeps no port.
    rec.v4src.s_addr = 0;
    struct socket* none = make(SOCK_DGRAM, 0, false);
    EXPECT_EQ(connect(none, sin6_of("::ffff:c000:209", 81)), EHOSTUNREACH);
    // The failure comes before a port is taken, so the socket is still unbound and holds no port
    // against others.
    EXPECT_EQ(pcb(none)->local_port, 0);
}

TEST_F(Pcb6, NotifyReachesTheMatchingPcbs) {
    struct socket* a = make();
    struct socket* b = make();
    struct socket* c = make();
    ASSERT_EQ(bind(a, sin6_of("2001:db8::1", 7500)), 0);
    ASSERT_EQ(bind(b, sin6_of("2001:db8::1", 7501)), 0);
    ASSERT_EQ(bind(c, sin6_of("2001:db8::1", 7502)), 0);
    // a and b share the peer address but not the port, and c talks to another host. Matching on
    // the flow thus finds one pcb, and matching on the address alone finds two.
    ASSERT_EQ(connect(a, sin6_of("2001:db8::9", 53)), 0);
    ASSERT_EQ(connect(b, sin6_of("2001:db8::9", 54)), 0);
    ASSERT_EQ(connect(c, sin6_of("2001:db8::8", 53)), 0);
    const struct sockaddr_in6 d = sin6_of("2001:db8::9");
    const struct sockaddr_in6 s = sin6_of("2001:db8::1");
    // Ports are in host order here and converted at the call. The row with 53 and 7501 mixes a's
    // foreign port with b's local port, so it fits neither. For PRC_QUENCH the callback still
    // runs, with error 0.
    struct row {
        const char* name;
        int cmd;
        u_int fport, lport;
        int count;
        int error;
    } rows[] = {
        {"port unreachable for one flow", PRC_UNREACH_PORT, 53, 7500, 1, ECONNREFUSED},
        {"wrong local port", PRC_UNREACH_PORT, 53, 7501, 0, 0},
        {"host dead ignores the ports", PRC_HOSTDEAD, 53, 7500, 2, EHOSTDOWN},
        {"no error for the command", PRC_QUENCH, 53, 7500, 1, 0},
        {"beyond the table", PRC_NCMDS, 53, 7500, 0, 0},
    };
    for (const row& r : rows) {
        // Static because the lambda captures nothing and so can be passed as a plain function
        // pointer. It outlives each row and has to be cleared.
        static std::vector<std::pair<struct in6pcb*, int>> told;
        told.clear();
        auto note = [](struct in6pcb* p, int error) { told.emplace_back(p, error); };
        const int n = in6_pcbnotify(&udbtable, reinterpret_cast<const struct sockaddr*>(&d), htons(r.fport),
                                    reinterpret_cast<const struct sockaddr*>(&s), htons(r.lport), r.cmd, nullptr,
                                    note);
        EXPECT_EQ(n, r.count) << r.name;
        // The returned count must agree with the number of callbacks made, not just with the
        // table.
        ASSERT_EQ(told.size(), static_cast<size_t>(r.count)) << r.name;
        for (auto& [p, e] : told) {
            EXPECT_EQ(e, r.error) << r.name;
            // c is connected to 2001:db8::8, so no event about 2001:db8::9 may reach it, even when
            // ports are ignored.
            EXPECT_NE(p, pcb(c)) << r.name;
        }
    }
    // The unspecified address names no peer, so nothing is notified, even by a command that
    // ignores ports.
    const struct sockaddr_in6 any = sin6_of("::");
    EXPECT_EQ(in6_pcbnotify(&udbtable, reinterpret_cast<const struct sockaddr*>(&any), 0, nullptr, 0,
                            PRC_HOSTDEAD, nullptr, nullptr),
              0);
}

// A redirect for D reaches the wildcard-bound sockets whose cached
// network route is for D, besides those connected to D.
TEST_F(Pcb6, RedirectDropsTheRoutesCachedForTheDestination) {
    // The /64 covers both ::9 and ::8, so the sockets share a route but cache it for different
    // destinations. The redirect has to go by the destination.
    route("2001:db8:5::", 64, "2001:db8::1");
    struct socket* to_d = make();
    struct socket* to_e = make();
    struct socket* conn = make();
    ASSERT_EQ(bind(to_d, sin6_of("::", 7800)), 0);
    ASSERT_EQ(bind(to_e, sin6_of("::", 7801)), 0);
    ASSERT_EQ(bind(conn, sin6_of("2001:db8::1", 7802)), 0);
    ASSERT_EQ(connect(conn, sin6_of("2001:db8:5::9", 53)), 0);
    const struct sockaddr_in6 d = sin6_of("2001:db8:5::9"), e = sin6_of("2001:db8:5::8");
    int hit = 0;
    // Fills the caches by hand, as these two sockets have no peer. The checks after the redirect
    // mean something only if each cache held a route before it.
    ASSERT_NE(rtcache_lookup2(&pcb(to_d)->route, reinterpret_cast<const struct sockaddr*>(&d), 1, &hit), nullptr);
    ASSERT_NE(rtcache_lookup2(&pcb(to_e)->route, reinterpret_cast<const struct sockaddr*>(&e), 1, &hit), nullptr);
    ASSERT_NE(in6_pcbrtentry(pcb(conn)), nullptr) << "the connected socket's route";
    const int n = in6_pcbnotify(&udbtable, reinterpret_cast<const struct sockaddr*>(&d), 0, nullptr, 0,
                                PRC_REDIRECT_HOST, nullptr, nullptr);
    // to_d counts for its cached destination and conn for its peer. to_e is bound to the wildcard
    // too, but its cache is for ::8.
    EXPECT_EQ(n, 2);
    EXPECT_EQ(rtcache_validate(&pcb(to_d)->route), nullptr);
    EXPECT_EQ(rtcache_validate(&pcb(conn)->route), nullptr);
    EXPECT_NE(rtcache_validate(&pcb(to_e)->route), nullptr);
    // The next send looks the route up again.
    EXPECT_NE(in6_pcbrtentry(pcb(conn)), nullptr);
    // to_e kept its route and conn has just looked its own up again, so the caches are released
    // before the fixture is torn down.
    for (struct socket* so : {to_d, to_e, conn}) rtcache_free(&pcb(so)->route);
}

TEST_F(Pcb6, TheConnectionListShowsIPv6Addresses) {
    struct socket* b = make();
    struct socket* c = make();
    ASSERT_EQ(bind(b, sin6_of("2001:db8::1", 7900)), 0);
    ASSERT_EQ(bind(c, sin6_of("2001:db8::1", 7901)), 0);
    ASSERT_EQ(connect(c, sin6_of("2001:db8::9", 53)), 0);
    // The first four numbers name the node, and the handler gets the rest through oname + 4. Its
    // last two are the record size and the number of records wanted, 16 as in the buffer.
    const int oname[8] = {4, AF_INET6, 17, 99, 0, 0, static_cast<int>(sizeof(struct kinfo_pcb)), 16};
    struct sysctlnode node = {};
    node.sysctl_flags = SYSCTL_VERSION | CTLTYPE_STRUCT;
    // The handler learns which pcb table to walk from the node's data pointer.
    node.sysctl_data = &udbtable;
    std::vector<struct kinfo_pcb> recs(16);
    // Goes in as the room in bytes and comes back as the bytes written, from which the record
    // count is worked out.
    size_t len = recs.size() * sizeof(struct kinfo_pcb);
    ASSERT_EQ(sysctl_inpcblist(oname + 4, 4, recs.data(), &len, nullptr, 0, oname, curlwp, &node), 0);
    recs.resize(len / sizeof(struct kinfo_pcb));
    ASSERT_EQ(recs.size(), 2u);
    // Newest first.
    const auto* src = reinterpret_cast<const struct sockaddr_in6*>(recs[0].ki_src.ki_s);
    const auto* dst = reinterpret_cast<const struct sockaddr_in6*>(recs[0].ki_dst.ki_d);
    EXPECT_EQ(src->sin6_len, sizeof(struct sockaddr_in6));
    EXPECT_EQ(src->sin6_family, AF_INET6);
    EXPECT_EQ(src->sin6_port, htons(7901));
    EXPECT_EQ(str6(src->sin6_addr), str6(a6("2001:db8::1")));
    EXPECT_EQ(dst->sin6_port, htons(53));
    EXPECT_EQ(str6(dst->sin6_addr), str6(a6("2001:db8::9")));
    EXPECT_EQ(recs[0].ki_pflags, pcb(c)->flags);
    // The older record is b, which has no peer. A zero length marks the foreign address as absent.
    EXPECT_EQ(reinterpret_cast<const struct sockaddr_in6*>(recs[1].ki_dst.ki_d)->sin6_len, 0) << "not connected";
}

// With a hash algorithm the port waits for the foreign address.
TEST_F(Pcb6, DeferredPortIsChosenAtConnect) {
    // With this setting bind cannot pick a port for port 0, so it only notes the debt in
    // defer_port and connect settles it.
    inet6_portalgo = PORTALGO_HASH;
    struct socket* so = make();
    ASSERT_EQ(bind(so, sin6_of("2001:db8::1", 0)), 0);
    EXPECT_EQ(pcb(so)->local_port, 0);
    EXPECT_EQ(pcb(so)->defer_port, 1);
    ASSERT_EQ(connect(so, sin6_of("2001:db8::9", 53)), 0);
    EXPECT_GE(lport(so), 49152);
    EXPECT_EQ(pcb(so)->defer_port, 0);
    const struct in6_addr f = a6("2001:db8::9"), l = a6("2001:db8::1");
    // The pcb must be filed under the late port, not under the zero it had after bind.
    EXPECT_EQ(in6_pcblookup_connect(&udbtable, &f, htons(53), &l, pcb(so)->local_port, 0, nullptr), pcb(so));
}

// Holds the memberships passed to the in6_leavegroup replacement at the end of the file. It is
// global because that function has no fixture to reach.
struct purge_record {
    std::vector<struct in6_multi_mship*> left;
} purged;

TEST_F(Pcb6, PurgeLeavesTheInterfaceGroupsAndRoutes) {
    struct ifnet* if1 = iface("pcb1");
    struct socket* so = make();
    // The options, groups and memberships are all on the stack, so the pcb must not point at them
    // once the test returns.
    struct ip6_moptions mo = {};
    struct in6_multi on0 = {}, on1 = {};
    on0.ifp = if0;
    on1.ifp = if1;
    struct in6_multi_mship m0 = {}, m1 = {};
    m0.multi = &on0;
    m1.multi = &on1;
    using mships = ilist<&in6_multi_mship::link>;
    // The list works on the head inside mo. Inserting at the head puts m1 first and m0 behind it,
    // so the purge has to unlink an entry that is not the first.
    mships list(mo.im6o_memberships);
    list.insert_head(&m0);
    list.insert_head(&m1);
    mo.im6o_multicast_ifp = if0;
    pcb(so)->moptions = &mo;
    // The record is global and may hold entries from before this test.
    purged.left.clear();
    in6_pcbpurgeif0(&udbtable, if0);
    EXPECT_EQ(mo.im6o_multicast_ifp, nullptr);
    EXPECT_EQ(purged.left, std::vector<struct in6_multi_mship*>{&m0});
    ASSERT_EQ(mo.im6o_memberships.lh_first, &m1) << "the other interface's group stays";
    // m0 stood behind m1, so a null link shows that it was taken off the list as well as left.
    EXPECT_EQ(m1.link.le_next, nullptr);
    mships::remove(&m1);
    // Detached by hand, or closing the socket would find options that live on the stack.
    pcb(so)->moptions = nullptr;

    route("2001:db8:5::", 64, "2001:db8::1");
    const struct sockaddr_in6 d = sin6_of("2001:db8:5::9");
    int hit = 0;
    ASSERT_NE(rtcache_lookup2(&pcb(so)->route, reinterpret_cast<const struct sockaddr*>(&d), 1, &hit), nullptr);
    // This call deals with cached routes, where in6_pcbpurgeif0 above dealt with multicast state.
    // The route's gateway is on if0, so purging if1 must not touch it.
    in6_pcbpurgeif(&udbtable, if1);
    EXPECT_NE(rtcache_validate(&pcb(so)->route), nullptr) << "another interface's route";
    in6_pcbpurgeif(&udbtable, if0);
    EXPECT_EQ(rtcache_validate(&pcb(so)->route), nullptr);
}

TEST_F(Pcb6, UdpUserRequests) {
    struct socket* so = make();
    const struct proto_usrreqs* u = so->so_proto->pr_usrreqs;
    // The user requests are called directly and with the socket locked. The lock is dropped around
    // the bind and connect helpers.
    solock(so);
    EXPECT_EQ(u->pr_disconnect(so), ENOTCONN);
    sounlock(so);
    ASSERT_EQ(bind(so, sin6_of("2001:db8::1", 8000)), 0);
    ASSERT_EQ(connect(so, sin6_of("2001:db8::9", 53)), 0);
    struct mbuf* nam = name_mbuf(sin6_of("2001:db8::8", 53));
    solock(so);
    EXPECT_EQ(u->pr_connect(so, nam, curlwp), EISCONN);
    // The request does not take over the name mbuf, so the caller frees it, here after a refused
    // connect.
    m_freem(nam);
    EXPECT_EQ(u->pr_disconnect(so), 0);
    sounlock(so);
    EXPECT_EQ(so->so_state & SS_ISCONNECTED, 0);
    EXPECT_EQ(pcb(so)->head.state, INP_BOUND);
    EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&in6pcb_laddr(pcb(so)))) << "back to the wildcard address";
    // Disconnect gives up the local address but not the port, so the socket stays bound and is
    // found under the wildcard again.
    EXPECT_EQ(lport(so), 8000);
    const struct in6_addr any = a6("::");
    EXPECT_EQ(in6_pcblookup_bind(&udbtable, &any, htons(8000), 0), pcb(so));
    solock(so);
    EXPECT_EQ(u->pr_listen(so, curlwp), EOPNOTSUPP);
    EXPECT_EQ(u->pr_accept(so, nullptr), EOPNOTSUPP);
    EXPECT_EQ(u->pr_rcvd(so, 0, curlwp), EOPNOTSUPP);
    EXPECT_EQ(u->pr_usrreq(so, PRU_FASTTIMO, nullptr, nullptr, nullptr, curlwp), EOPNOTSUPP);
    struct sockopt opt = {};
    opt.sopt_level = IPPROTO_UDP;
    EXPECT_EQ(udp6_ctloutput(PRCO_SETOPT, so, &opt), EINVAL);
    sounlock(so);
}

TEST_F(Pcb6, SocketNamesCarryTheZoneAsScope) {
    struct socket* so = make();
    // As bind leaves a link-local address: zone in bytes 2-3.
    struct in6_addr ll = a6("fe80::1");
    // s6_addr16[1] covers bytes 2 and 3. With interface index 1, fe80::1 would become fe80:1::1.
    ll.s6_addr16[1] = htons(if0->if_index);
    // Written directly, without a bind, so the pcb is not filed in the table under these values.
    in6pcb_laddr(pcb(so)) = ll;
    pcb(so)->local_port = htons(7600);
    struct mbuf* m = m_get(MBUF_WAIT, MT_SONAME);
    in6_setsockaddr(pcb(so), m);
    ASSERT_EQ(m->m_len, static_cast<int>(sizeof(struct sockaddr_in6)));
    const auto* s = mtod(m, const struct sockaddr_in6*);
    EXPECT_EQ(s->sin6_port, htons(7600));
    // The zone has to be gone from the address and appear only in the scope field, in host order.
    EXPECT_EQ(str6(s->sin6_addr), str6(a6("fe80::1")));
    EXPECT_EQ(s->sin6_scope_id, if0->if_index);
    m_freem(m);
    // Puts the pcb back to unbound before the socket is closed, since its address and port were
    // never entered through bind.
    in6pcb_laddr(pcb(so)) = a6("::");
    pcb(so)->local_port = 0;
}

}  // namespace
}  // namespace in6test

// The linker's wrap option sends calls of in6_leavegroup here, which needs C linkage for the exact
// name. It records the membership and frees nothing, as the test's memberships are on the stack.
extern "C" int __wrap_in6_leavegroup(struct in6_multi_mship* imm) {
    in6test::purged.left.push_back(imm);
    return 0;
}
