// IPv4 interface addresses on the host: the address ioctls with their
// checks and permission, masks and broadcast addresses, the one route per
// prefix, the broadcast and locality tests, source selection and the
// group records, over interfaces of the tests' own whose driver calls are
// recorded.

#include "netinet/tests/in_host_setup.h"

#include <string.h>

#include <gtest/gtest.h>

#include "net/pfil.h"

namespace {

using namespace in_test;

// ---- Masks and broadcast addresses.

TEST_F(InAddr, ClassfulMasksWithoutAConfiguredMask) {
    struct Case {
        const char* addr;
        const char* mask;
        uint8_t sockmask_len;
        const char* net;
        const char* bcast;
    };
    const Case cases[] = {
        {"10.1.2.3", "255.0.0.0", 5, "10.0.0.0", "10.255.255.255"},
        {"127.0.0.9", "255.0.0.0", 5, "127.0.0.0", "127.255.255.255"},
        {"128.1.2.3", "255.255.0.0", 6, "128.1.0.0", "128.1.255.255"},
        {"172.16.5.4", "255.255.0.0", 6, "172.16.0.0", "172.16.255.255"},
        {"191.255.1.1", "255.255.0.0", 6, "191.255.0.0", "191.255.255.255"},
        {"192.168.1.5", "255.255.255.0", 7, "192.168.1.0", "192.168.1.255"},
        {"203.0.113.7", "255.255.255.0", 7, "203.0.113.0", "203.0.113.255"},
    };
    int unit = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr);
        // A new interface for each case, because a second set-address on the same one would
        // replace the address and raise inits above 1.
        test_if* t = attach("cls", unit++);
        ASSERT_EQ(set_addr(t, c.addr), 0);
        struct in_ifaddr* ia = ia_of(t, c.addr);
        ASSERT_NE(ia, nullptr);
        EXPECT_EQ(str(ia->netmask), c.mask);
        // Without subnetting the class mask and the subnet mask agree, and so do net and subnet
        // below.
        EXPECT_EQ(str(ia->subnetmask), c.mask);
        EXPECT_EQ(str(ia->sockmask.sin_addr), c.mask);
        EXPECT_EQ(ia->sockmask.sin_length, c.sockmask_len);
        EXPECT_EQ(str(ia->net), c.net);
        EXPECT_EQ(str(ia->subnet), c.net);
        // On a broadcast interface dstaddr holds the broadcast address; on a point-to-point one it
        // holds the peer.
        EXPECT_EQ(str(ia->dstaddr.sin_addr), c.bcast);
        EXPECT_EQ(str(ia->netbroadcast), c.bcast);
        EXPECT_EQ(ia->addr.sin_length, sizeof(struct sockaddr_in));
        EXPECT_LT(ia->idsalt, 65535);
        EXPECT_EQ(t->inits, 1) << "the driver saw the address";
    }
}

TEST_F(InAddr, ConfiguredMasksNarrowTheClassfulNetwork) {
    struct Case {
        const char *addr, *mask, *netmask, *net, *subnet, *bcast, *netbcast;
    };
    const Case cases[] = {
        {"192.0.2.5", "255.255.0.0", "255.255.0.0", "192.0.0.0", "192.0.0.0", "192.0.255.255", "192.0.255.255"},
        {"192.168.1.5", "255.255.0.0", "255.255.0.0", "192.168.0.0", "192.168.0.0", "192.168.255.255",
         "192.168.255.255"},
        {"10.1.2.3", "255.255.0.0", "255.0.0.0", "10.0.0.0", "10.1.0.0", "10.1.255.255", "10.255.255.255"},
        {"198.51.100.77", "255.255.255.192", "255.255.255.0", "198.51.100.0", "198.51.100.64", "198.51.100.127",
         "198.51.100.255"},
    };
    int unit = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr);
        test_if* t = attach("msk", unit++);
        // The alias request is used because it brings address and mask in one call.
        ASSERT_EQ(alias(t, c.addr, c.mask), 0);
        struct in_ifaddr* ia = ia_of(t, c.addr);
        ASSERT_NE(ia, nullptr);
        EXPECT_EQ(str(ia->subnetmask), c.mask);
        EXPECT_EQ(str(ia->netmask), c.netmask);
        EXPECT_EQ(str(ia->net), c.net);
        EXPECT_EQ(str(ia->subnet), c.subnet);
        EXPECT_EQ(str(ia->dstaddr.sin_addr), c.bcast);
        EXPECT_EQ(str(ia->netbroadcast), c.netbcast);
    }
}

TEST_F(InAddr, MaskSocketAddressIsTrimmedToItsLastNonZeroByte) {
    const std::pair<const char*, uint8_t> cases[] = {
        {"0.0.0.0", 0}, {"255.0.0.0", 5}, {"255.255.0.0", 6}, {"255.255.255.0", 7},
        {"255.255.255.255", 8}, {"255.0.255.0", 7},
    };
    for (const auto& [m, len] : cases) {
        struct sockaddr_in s = sin_of(m);
        in_socktrim(&s);
        EXPECT_EQ(s.sin_length, len) << m;
    }
    // 20 bits are two full bytes and 4 bits of the third, 0xf0 = 240. A length above 32, such as
    // 99, gives the same mask as 32.
    const std::pair<u_int, const char*> lens[] = {{0, "0.0.0.0"}, {1, "128.0.0.0"}, {20, "255.255.240.0"},
                                                 {32, "255.255.255.255"}, {99, "255.255.255.255"}};
    for (const auto& [n, m] : lens) {
        struct in_addr a;
        in_len2mask(&a, n);
        EXPECT_EQ(str(a), m) << n;
    }
}

// ---- One route per prefix.

TEST_F(InAddr, TwoAddressesOfOnePrefixShareOneRouteThatMovesOnDelete) {
    test_if* a = attach("pfx", 0);
    test_if* b = attach("pfx", 1);
    ASSERT_EQ(alias(a, "192.0.2.1", "255.255.255.0"), 0);
    ASSERT_EQ(alias(b, "192.0.2.2", "255.255.255.0"), 0);
    // The second address finds the prefix already routed and adds nothing. IFA_ROUTE marks the
    // address that carries the route, so it is set on the first and clear on the second.
    EXPECT_EQ(routes(), std::vector<std::string>{"192.0.2.0/24 via 192.0.2.1"});
    EXPECT_NE(ia_of(a, "192.0.2.1")->ifa.ifa_flags & IFA_ROUTE, 0u);
    EXPECT_EQ(ia_of(b, "192.0.2.2")->ifa.ifa_flags & IFA_ROUTE, 0u);

    ASSERT_EQ(ifreq_call(&a->ifp, SIOCDIFADDR, sin_of("192.0.2.1")), 0);
    EXPECT_EQ(ia_of(a, "192.0.2.1"), nullptr);
    EXPECT_EQ(routes(), std::vector<std::string>{"192.0.2.0/24 via 192.0.2.2"});
    EXPECT_NE(ia_of(b, "192.0.2.2")->ifa.ifa_flags & IFA_ROUTE, 0u);

    // With no other address of the prefix left to take it over, the route goes too.
    ASSERT_EQ(ifreq_call(&b->ifp, SIOCDIFADDR, sin_of("192.0.2.2")), 0);
    EXPECT_TRUE(routes().empty());
}

TEST_F(InAddr, NewNetmaskReplacesThePrefixRoute) {
    test_if* a = attach("nm", 0);
    ASSERT_EQ(alias(a, "192.0.2.1", "255.255.255.0"), 0);
    ASSERT_EQ(ifreq_call(&a->ifp, SIOCSIFNETMASK, sin_of("255.255.255.128")), 0);
    EXPECT_EQ(routes(), std::vector<std::string>{"192.0.2.0/25 via 192.0.2.1"});
    EXPECT_EQ(str(ia_of(a, "192.0.2.1")->dstaddr.sin_addr), "192.0.2.127");
}

TEST_F(InAddr, NewAddressOrAliasMaskReplacesTheRoute) {
    test_if* a = attach("mv", 0);
    ASSERT_EQ(alias(a, "192.0.2.1", "255.255.255.0"), 0);
    ASSERT_EQ(set_addr(a, "198.51.100.1"), 0);
    EXPECT_EQ(routes(), std::vector<std::string>{"198.51.100.0/24 via 198.51.100.1"});
    EXPECT_EQ(in_get_ia(inaddr("192.0.2.1")), nullptr) << "out of the old hash chain";
    ASSERT_EQ(alias(a, "198.51.100.1", "255.255.255.240"), 0);
    EXPECT_EQ(routes(), std::vector<std::string>{"198.51.100.0/28 via 198.51.100.1"});
    EXPECT_EQ(in_get_ia_from_ifp(&a->ifp)->ifa.ifa_list.tqe_next, nullptr) << "the same record, changed";
}

TEST_F(InAddr, LoopbackAndPointToPointAddressesGetHostRoutes) {
    // Neither interface has the broadcast flag, which is what leads to host routes here instead of
    // prefix routes.
    test_if* lo = attach("lpb", 0, IFF_UP | IFF_LOOPBACK | IFF_MULTICAST);
    test_if* p = attach("ptp", 0, IFF_UP | IFF_POINTOPOINT | IFF_MULTICAST);
    ASSERT_EQ(set_addr(lo, "127.0.0.1"), 0);
    // A loopback address is its own destination, so the host route points to itself.
    EXPECT_EQ(str(ia_of(lo, "127.0.0.1")->dstaddr.sin_addr), "127.0.0.1");
    // A point-to-point address without its peer installs nothing yet.
    ASSERT_EQ(alias(p, "192.0.2.1", "255.255.255.255"), 0);
    EXPECT_EQ(routes(), std::vector<std::string>{"127.0.0.1 host via 127.0.0.1"});
    // The call succeeds but just stores the peer; the route appears with the alias request below.
    ASSERT_EQ(ifreq_call(&p->ifp, SIOCSIFDSTADDR, sin_of("192.0.2.9")), 0);
    // Without an installed route the peer is only stored.
    ASSERT_EQ(alias(p, "192.0.2.1", nullptr, "192.0.2.9"), 0);
    EXPECT_EQ(routes(), (std::vector<std::string>{"127.0.0.1 host via 127.0.0.1", "192.0.2.9 host via 192.0.2.1"}));
    // A new peer moves the host route.
    ASSERT_EQ(ifreq_call(&p->ifp, SIOCSIFDSTADDR, sin_of("192.0.2.10")), 0);
    EXPECT_EQ(routes(), (std::vector<std::string>{"127.0.0.1 host via 127.0.0.1", "192.0.2.10 host via 192.0.2.1"}));
    struct ifreq out;
    // A get request ignores the address it is sent, so family and length can be zero.
    ASSERT_EQ(ifreq_call(&p->ifp, SIOCGIFDSTADDR, sin_of(nullptr, 0, 0), &out), 0);
    EXPECT_EQ(str(satocsin(&out.ifr_dstaddr)->sin_addr), "192.0.2.10");
}

// ---- Driver refusals.

TEST_F(InAddr, DriverRefusalRestoresThePreviousAddress) {
    test_if* a = attach("drv", 0);
    a->init_error = EIO;
    // The interface had no address, so the request made a record before the driver was asked, and
    // the refusal has to take that record away again.
    EXPECT_EQ(set_addr(a, "192.0.2.1"), EIO);
    EXPECT_EQ(in_get_ia_from_ifp(&a->ifp), nullptr) << "the record made for the request is gone";
    EXPECT_TRUE(routes().empty());

    a->init_error = 0;
    ASSERT_EQ(set_addr(a, "192.0.2.1"), 0);
    a->init_error = ENXIO;
    // Here the refusal hits a change of an existing address. The old address has to return to the
    // interface, to its hash chain and to its route, and the new one must not be findable.
    EXPECT_EQ(set_addr(a, "198.51.100.1"), ENXIO);
    EXPECT_NE(ia_of(a, "192.0.2.1"), nullptr) << "back in its hash chain";
    EXPECT_EQ(in_get_ia(inaddr("198.51.100.1")), nullptr);
    EXPECT_EQ(routes(), std::vector<std::string>{"192.0.2.0/24 via 192.0.2.1"});
}

// ---- Bad requests.

TEST_F(InAddr, BadRequestsFailWithoutChangingAnything) {
    // One interface for each kind of refusal: e is broadcast, p is point-to-point, and n has no
    // address to work on.
    test_if* e = attach("bad", 0);
    test_if* p = attach("bad", 1, IFF_UP | IFF_POINTOPOINT);
    test_if* n = attach("bad", 2);  // no address
    ASSERT_EQ(alias(e, "192.0.2.1", "255.255.255.0"), 0);
    ASSERT_EQ(alias(p, "198.51.100.1", "255.255.255.255", "198.51.100.2"), 0);
    // Taken after the valid set-up, so that the comparison at the end shows whether a refused
    // request moved a route.
    const auto before = routes();

    struct Case {
        test_if* t;
        u_long cmd;
        struct sockaddr_in a;
        int error;
    };
    // The same command fails differently by interface: setting a peer gives EADDRNOTAVAIL on n,
    // which has no address, but EINVAL on e, which is not point-to-point. Broadcast requests
    // mirror this with EINVAL on p. The last two rows pass no interface.
    const Case cases[] = {
        {e, SIOCSIFADDR, sin_of("192.0.2.7", AF_UNSPEC), EAFNOSUPPORT},
        {n, SIOCSIFADDR, sin_of("192.0.2.7", 24), EAFNOSUPPORT},
        {p, SIOCSIFDSTADDR, sin_of("198.51.100.3", AF_UNSPEC), EAFNOSUPPORT},
        {n, SIOCSIFDSTADDR, sin_of("198.51.100.3"), EADDRNOTAVAIL},
        {e, SIOCSIFDSTADDR, sin_of("192.0.2.9"), EINVAL},
        {n, SIOCSIFBRDADDR, sin_of("192.0.2.255"), EADDRNOTAVAIL},
        {p, SIOCSIFBRDADDR, sin_of("198.51.100.255"), EINVAL},
        {n, SIOCSIFNETMASK, sin_of("255.255.0.0"), EADDRNOTAVAIL},
        {e, SIOCDIFADDR, sin_of("192.0.2.99"), EADDRNOTAVAIL},
        {e, SIOCDIFADDR, sin_of("192.0.2.1", 24), EAFNOSUPPORT},
        {n, SIOCDIFADDR, sin_of(nullptr, AF_UNSPEC, 0), EADDRNOTAVAIL},
        {n, SIOCGIFADDR, sin_of(nullptr, 0, 0), EADDRNOTAVAIL},
        {n, SIOCGIFNETMASK, sin_of(nullptr, 0, 0), EADDRNOTAVAIL},
        {e, SIOCGIFDSTADDR, sin_of(nullptr, 0, 0), EINVAL},
        {p, SIOCGIFBRDADDR, sin_of(nullptr, 0, 0), EINVAL},
        {n, SIOCGIFBRDADDR, sin_of(nullptr, 0, 0), EADDRNOTAVAIL},
        {e, 0xc0906999u, sin_of(nullptr, 0, 0), ENOTTY},
        {nullptr, SIOCSIFADDR, sin_of("192.0.2.7"), EINVAL},
        {nullptr, SIOCGIFADDR, sin_of(nullptr, 0, 0), EADDRNOTAVAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.cmd << std::dec << " on "
                                        << (c.t != nullptr ? c.t->ifp.if_xname : "none"));
        EXPECT_EQ(ifreq_call(c.t != nullptr ? &c.t->ifp : nullptr, c.cmd, c.a), c.error);
    }
    // The alias requests.
    {
        // Built by hand because alias fills in AF_INET, and the wrong family is the point here.
        auto* r = static_cast<struct in_alias_request*>(calloc(1, sizeof(struct in_alias_request)));
        r->addr = sin_of("192.0.2.1", AF_UNSPEC);
        EXPECT_EQ(in_control(nullptr, SIOCAIFADDR, r, &e->ifp), EAFNOSUPPORT);
        EXPECT_EQ(in_control(nullptr, SIOCGIFALIAS, r, &e->ifp), EAFNOSUPPORT);
        // The same request that gave EAFNOSUPPORT on e gives EADDRNOTAVAIL here: for this command
        // a missing address is reported before a wrong family.
        EXPECT_EQ(in_control(nullptr, SIOCGIFALIAS, r, &n->ifp), EADDRNOTAVAIL);
        r->addr = sin_of("192.0.2.99");
        EXPECT_EQ(in_control(nullptr, SIOCGIFALIAS, r, &e->ifp), EADDRNOTAVAIL);
        free(r);
    }
    // Set-address was refused on n as well, and it must not leave an empty record behind.
    EXPECT_EQ(in_get_ia_from_ifp(&n->ifp), nullptr);
    EXPECT_EQ(routes(), before);
    EXPECT_NE(ia_of(e, "192.0.2.1"), nullptr);
    EXPECT_NE(ia_of(p, "198.51.100.1"), nullptr);
}

TEST_F(InAddr, DeleteWithoutAFamilyTakesTheFirstAddress) {
    test_if* e = attach("del", 0);
    ASSERT_EQ(alias(e, "192.0.2.1", "255.255.255.0"), 0);
    ASSERT_EQ(alias(e, "198.51.100.1", "255.255.255.0"), 0);
    ASSERT_EQ(ifreq_call(&e->ifp, SIOCDIFADDR, sin_of("203.0.113.1", AF_UNSPEC)), 0);
    EXPECT_EQ(ia_of(e, "192.0.2.1"), nullptr);
    EXPECT_NE(ia_of(e, "198.51.100.1"), nullptr);
}

TEST_F(InAddr, GetRequestsReturnTheAddressRecords) {
    test_if* e = attach("get", 0);
    ASSERT_EQ(alias(e, "192.0.2.1", "255.255.255.0"), 0);
    struct ifreq out;
    ASSERT_EQ(ifreq_call(&e->ifp, SIOCGIFADDR, sin_of(nullptr, 0, 0), &out), 0);
    EXPECT_EQ(str(satocsin(&out.ifr_addr)->sin_addr), "192.0.2.1");
    ASSERT_EQ(ifreq_call(&e->ifp, SIOCGIFNETMASK, sin_of(nullptr, 0, 0), &out), 0);
    // The stored mask for a /24 is trimmed to length 7, so this shows that the reply does not hand
    // out the trimmed length.
    EXPECT_EQ(out.ifr_addr.sa_len, 16) << "the netmask comes back with length 16";
    EXPECT_EQ(str(satocsin(&out.ifr_addr)->sin_addr), "255.255.255.0");
    ASSERT_EQ(ifreq_call(&e->ifp, SIOCGIFBRDADDR, sin_of(nullptr, 0, 0), &out), 0);
    EXPECT_EQ(str(satocsin(&out.ifr_broadaddr)->sin_addr), "192.0.2.255");

    struct in_alias_request r;
    // The address selects the record; mask and peer are sent empty and come back filled in. On a
    // broadcast interface the peer field returns the broadcast address.
    ASSERT_EQ(alias(e, "192.0.2.1", nullptr, nullptr, SIOCGIFALIAS, &r), 0);
    EXPECT_EQ(str(r.mask.sin_addr), "255.255.255.0");
    EXPECT_EQ(str(r.dstaddr.sin_addr), "192.0.2.255");
}

// The broadcast address is a 16-byte record: a caller's longer length
// neither spills over the fields behind it nor comes back.
TEST_F(InAddr, BroadcastAddressCopiesOnlyItsSixteenBytes) {
    test_if* e = attach("brd", 0);
    ASSERT_EQ(alias(e, "192.0.2.1", "255.255.255.0"), 0);
    struct in_ifaddr* ia = ia_of(e, "192.0.2.1");
    // A copy from before the request, to compare with after it.
    const struct sockaddr_in mask = ia->sockmask;

    auto* r = static_cast<struct ifreq*>(calloc(1, sizeof(struct ifreq)));
    // The filler makes a copy beyond the 16 address bytes visible: 0xaa would show up in the mask
    // behind the record or in the later reply.
    memset(&r->ifr_ifru, 0xaa, sizeof(r->ifr_ifru));
    struct sockaddr_in b = sin_of("192.0.2.128");
    // The claimed length is far above the 16 bytes that memcpy puts in place below, so what
    // follows them in the request is still filler.
    b.sin_length = 128;
    memcpy(&r->ifr_broadaddr, &b, sizeof(b));
    ASSERT_EQ(in_control(nullptr, SIOCSIFBRDADDR, r, &e->ifp), 0);
    free(r);

    EXPECT_EQ(memcmp(&ia->sockmask, &mask, sizeof(mask)), 0) << "the mask behind it is untouched";
    EXPECT_EQ(str(ia->dstaddr.sin_addr), "192.0.2.128");
    EXPECT_EQ(ia->dstaddr.sin_length, sizeof(struct sockaddr_in));
    struct ifreq out;
    ASSERT_EQ(ifreq_call(&e->ifp, SIOCGIFBRDADDR, sin_of(nullptr, 0, 0), &out), 0);
    EXPECT_EQ(out.ifr_broadaddr.sa_len, sizeof(struct sockaddr_in));
    // ifreq_call starts from a zeroed request, so these bytes stay zero unless the reply writes
    // past the address.
    const auto* rest = reinterpret_cast<const uint8_t*>(&out.ifr_broadaddr) + sizeof(struct sockaddr_in);
    for (size_t i = 0; i < 16; i++) EXPECT_EQ(rest[i], 0) << "byte " << i << " past the address";
}

TEST_F(InAddr, ChangesNeedPermissionAndGetsDoNot) {
    test_if* e = attach("perm", 0);
    test_if* p = attach("perm", 1, IFF_UP | IFF_POINTOPOINT);
    ASSERT_EQ(alias(e, "192.0.2.1", "255.255.255.0"), 0);
    ASSERT_EQ(alias(p, "198.51.100.1", "255.255.255.255", "198.51.100.2"), 0);
    const auto before = routes();
    {
        // Acts as an ordinary user up to the closing brace; the fixture's root credentials apply
        // again for the checks after it.
        kauth_test::acting_as user(kauth_test::kUser);
        EXPECT_EQ(set_addr(e, "192.0.2.7"), EPERM);
        // The interface is made inside the call and goes to the end of made, where the check after
        // the block finds it as made.back().
        EXPECT_EQ(set_addr(attach("perm", 2), "192.0.2.8"), EPERM) << "nothing is created either";
        EXPECT_EQ(alias(e, "192.0.2.9", "255.255.0.0"), EPERM);
        EXPECT_EQ(ifreq_call(&p->ifp, SIOCSIFDSTADDR, sin_of("198.51.100.3")), EPERM);
        EXPECT_EQ(ifreq_call(&e->ifp, SIOCSIFBRDADDR, sin_of("192.0.2.128")), EPERM);
        EXPECT_EQ(ifreq_call(&e->ifp, SIOCSIFNETMASK, sin_of("255.255.0.0")), EPERM);
        EXPECT_EQ(ifreq_call(&e->ifp, SIOCDIFADDR, sin_of("192.0.2.1")), EPERM);
        struct ifreq out;
        EXPECT_EQ(ifreq_call(&e->ifp, SIOCGIFADDR, sin_of(nullptr, 0, 0), &out), 0);
        EXPECT_EQ(str(satocsin(&out.ifr_addr)->sin_addr), "192.0.2.1");
    }
    EXPECT_EQ(in_get_ia_from_ifp(&made.back()->ifp), nullptr);
    EXPECT_EQ(routes(), before);
    // The refused requests tried another address, mask, broadcast address and peer, so each of
    // these fields is compared with its original value.
    struct in_ifaddr* ia = ia_of(e, "192.0.2.1");
    ASSERT_NE(ia, nullptr);
    EXPECT_EQ(str(ia->subnetmask), "255.255.255.0");
    EXPECT_EQ(str(ia->dstaddr.sin_addr), "192.0.2.255");
    EXPECT_EQ(str(ia_of(p, "198.51.100.1")->dstaddr.sin_addr), "198.51.100.2");
}

// Address changes that took effect are announced to the address hooks of
// the interface layer; refusals are not.
std::vector<u_long> addr_events;
int record_addr_event(void*, struct mbuf** mp, struct ifnet*, int dir) {
    // For address events the hook's packet argument carries the ioctl command cast to a pointer,
    // so it is read back as a number and never dereferenced.
    if (dir == PFIL_IFADDR) addr_events.push_back(reinterpret_cast<u_long>(mp));
    return 0;
}

TEST_F(InAddr, AddressChangesRunTheAddressHooks) {
    test_if* e = attach("hook", 0);
    // The list is a global because the hook is a plain function, so it is emptied before the hook
    // goes in.
    addr_events.clear();
    ASSERT_EQ(pfil_add_hook(record_addr_event, nullptr, PFIL_IFADDR, if_pfil), 0);
    EXPECT_EQ(set_addr(e, "192.0.2.1"), 0);
    EXPECT_EQ(alias(e, "198.51.100.1", "255.255.255.0"), 0);
    // This change succeeds but is not among the expected events, which are the set, the alias and
    // the delete.
    EXPECT_EQ(ifreq_call(&e->ifp, SIOCSIFNETMASK, sin_of("255.255.255.128")), 0);
    EXPECT_EQ(ifreq_call(&e->ifp, SIOCDIFADDR, sin_of("198.51.100.9")), EADDRNOTAVAIL);
    e->init_error = EIO;
    EXPECT_EQ(set_addr(e, "203.0.113.1"), EIO);
    // The driver still refuses initialisation at this point, yet the delete goes through and is
    // announced.
    EXPECT_EQ(ifreq_call(&e->ifp, SIOCDIFADDR, sin_of("198.51.100.1")), 0);
    // Unhooked before the comparison, so that the purge in TearDown cannot add to the list or call
    // a hook a later test does not expect.
    EXPECT_EQ(pfil_remove_hook(record_addr_event, nullptr, PFIL_IFADDR, if_pfil), 0);
    EXPECT_EQ(addr_events, (std::vector<u_long>{SIOCSIFADDR, SIOCAIFADDR, SIOCDIFADDR}));
}

// ---- Prefix-length requests.

struct if_linkaddrreq lreq(test_if* t, const char* a, u_int plen, bool prefix, const char* dst = nullptr) {
    // A null address stays zeroed, family included, which a get request takes as "the first
    // address". prefix sets IFLR_PREFIX, which asks for a match on the leading plen bits instead
    // of on the whole address.
    struct if_linkaddrreq r;
    memset(&r, 0, sizeof(r));
    strncpy(r.iflr_name, t->ifp.if_xname, IFNAMSIZ - 1);
    if (a != nullptr) {
        struct sockaddr_in s = sin_of(a);
        memcpy(&r.iflr_addr, &s, sizeof(s));
    }
    if (dst != nullptr) {
        struct sockaddr_in s = sin_of(dst);
        memcpy(&r.iflr_dstaddr, &s, sizeof(s));
    }
    r.iflr_prefixlen = plen;
    r.iflr_flags = prefix ? IFLR_PREFIX : 0;
    return r;
}

TEST_F(InAddr, PrefixLengthRequests) {
    test_if* e = attach("lif", 0);
    struct if_linkaddrreq r = lreq(e, "192.0.2.1", 24, false);
    ASSERT_EQ(in_control(nullptr, SIOCALIFADDR, &r, &e->ifp), 0);
    r = lreq(e, "198.51.100.1", 26, false);
    ASSERT_EQ(in_control(nullptr, SIOCALIFADDR, &r, &e->ifp), 0);
    EXPECT_EQ(str(ia_of(e, "198.51.100.1")->subnetmask), "255.255.255.192");

    // No address and no prefix flag: the reply is the first address, with the length computed back
    // from its mask.
    r = lreq(e, nullptr, 0, false);
    ASSERT_EQ(in_control(nullptr, SIOCGLIFADDR, &r, &e->ifp), 0);
    EXPECT_EQ(str(satocsin(reinterpret_cast<struct sockaddr*>(&r.iflr_addr))->sin_addr), "192.0.2.1");
    EXPECT_EQ(r.iflr_prefixlen, 24u);
    r = lreq(e, "198.51.100.0", 24, true);
    ASSERT_EQ(in_control(nullptr, SIOCGLIFADDR, &r, &e->ifp), 0);
    EXPECT_EQ(str(satocsin(reinterpret_cast<struct sockaddr*>(&r.iflr_addr))->sin_addr), "198.51.100.1");
    EXPECT_EQ(r.iflr_prefixlen, 26u);

    struct Case {
        u_long cmd;
        struct if_linkaddrreq r;
        int error;
    };
    // Each of these four requests is a valid add with one field spoiled: the length of the
    // address, the family of the peer, the length of the peer, and the family of the address. An
    // EINVAL can then be traced to that field.
    struct if_linkaddrreq shortaddr = lreq(e, "192.0.2.5", 24, false);
    reinterpret_cast<struct sockaddr*>(&shortaddr.iflr_addr)->sa_len = 8;
    struct if_linkaddrreq v6dst = lreq(e, "192.0.2.5", 24, false, "192.0.2.6");
    reinterpret_cast<struct sockaddr*>(&v6dst.iflr_dstaddr)->sa_family = 24;
    struct if_linkaddrreq longdst = lreq(e, "192.0.2.5", 24, false, "192.0.2.6");
    reinterpret_cast<struct sockaddr*>(&longdst.iflr_dstaddr)->sa_len = 28;
    struct if_linkaddrreq nofamily = lreq(e, "192.0.2.5", 24, false);
    reinterpret_cast<struct sockaddr*>(&nofamily.iflr_addr)->sa_family = 0;
    // A length above 32 is refused for adds and for both kinds of get. An add with the prefix flag
    // is refused too, since a prefix does not say which host address to set.
    const Case cases[] = {
        {SIOCALIFADDR, lreq(e, "192.0.2.5", 33, false), EINVAL},
        {SIOCGLIFADDR, lreq(e, nullptr, 33, false), EINVAL},
        {SIOCGLIFADDR, lreq(e, "192.0.2.0", 33, true), EINVAL},
        {SIOCALIFADDR, shortaddr, EINVAL},
        {SIOCALIFADDR, v6dst, EINVAL},
        {SIOCALIFADDR, longdst, EINVAL},
        {SIOCALIFADDR, nofamily, EINVAL},
        {SIOCALIFADDR, lreq(e, "192.0.2.5", 24, true), EINVAL},
        {SIOCGLIFADDR, lreq(e, "192.0.2.1", 24, true), EINVAL},  // host bits under a prefix
        {SIOCGLIFADDR, lreq(e, "203.0.113.0", 24, true), EADDRNOTAVAIL},
        {SIOCDLIFADDR, lreq(e, "192.0.2.9", 24, false), EADDRNOTAVAIL},
    };
    for (const Case& c : cases) {
        // A request is passed by non-const pointer and get requests write into it, so the table
        // entry is copied first.
        struct if_linkaddrreq copy = c.r;
        EXPECT_EQ(in_control(nullptr, c.cmd, &copy, &e->ifp), c.error) << std::hex << c.cmd;
    }
    struct if_linkaddrreq x = lreq(e, "192.0.2.1", 24, false);
    // Called directly because in_control would treat SIOCGIFADDR as an ordinary ifreq request and
    // not send it here.
    EXPECT_EQ(in_lifaddr_ioctl(nullptr, SIOCGIFADDR, &x, &e->ifp), EOPNOTSUPP);
    EXPECT_EQ(in_control(nullptr, SIOCGLIFADDR, &x, nullptr), EINVAL);

    r = lreq(e, "192.0.2.0", 24, true);
    ASSERT_EQ(in_control(nullptr, SIOCDLIFADDR, &r, &e->ifp), 0);
    EXPECT_EQ(ia_of(e, "192.0.2.1"), nullptr);
    // Without the prefix flag the whole address is compared, so the length 0 does not matter
    // although the mask has 26 bits.
    r = lreq(e, "198.51.100.1", 0, false);
    ASSERT_EQ(in_control(nullptr, SIOCDLIFADDR, &r, &e->ifp), 0);
    EXPECT_EQ(in_get_ia_from_ifp(&e->ifp), nullptr);
}

// ---- Broadcast, locality and forwarding tests.

TEST_F(InAddr, BroadcastAddressesOfAnInterface) {
    test_if* e = attach("bc", 0);
    test_if* p = attach("bc", 1, IFF_UP | IFF_POINTOPOINT);
    ASSERT_EQ(alias(e, "10.1.2.3", "255.255.0.0"), 0);
    ASSERT_EQ(alias(e, "192.0.2.0", "255.255.255.0"), 0);  // host part zero
    ASSERT_EQ(alias(p, "198.51.100.1", "255.255.255.0", "198.51.100.2"), 0);
    struct Case {
        const char* a;
        test_if* t;
        int hostzero;
        int want;
    };
    const Case cases[] = {
        {"0.0.0.0", p, 1, 1},          {"255.255.255.255", p, 1, 1},  {"198.51.100.255", p, 1, 0},
        {"10.1.255.255", e, 1, 1},     {"10.255.255.255", e, 1, 1},   {"10.1.0.0", e, 1, 1},
        {"10.0.0.0", e, 1, 1},         {"10.1.0.0", e, 0, 0},         {"10.0.0.0", e, 0, 0},
        {"10.1.2.3", e, 1, 0},         {"10.1.2.255", e, 1, 0},       {"192.0.2.255", e, 1, 1},
        {"192.0.2.0", e, 1, 0},  // its own address, though also its subnet number
        {"192.0.2.0", e, 0, 0},
    };
    for (const Case& c : cases) {
        hostzeroisbroadcast = c.hostzero;
        EXPECT_EQ(in_broadcast(inaddr(c.a), &c.t->ifp), c.want) << c.a << " hostzero " << c.hostzero;
    }
}

TEST_F(InAddr, LocalAddressesFollowTheSubnetSetting) {
    test_if* e = attach("loc", 0);
    ASSERT_EQ(alias(e, "10.1.2.3", "255.255.0.0"), 0);
    const std::tuple<const char*, int, int> cases[] = {
        {"10.1.200.1", 1, 1}, {"10.1.200.1", 0, 1}, {"10.9.9.9", 1, 1}, {"10.9.9.9", 0, 0}, {"11.0.0.1", 1, 0},
    };
    for (const auto& [a, setting, want] : cases) {
        subnetsarelocal = setting;
        EXPECT_EQ(in_localaddr(inaddr(a)), want) << a << " subnetsarelocal " << setting;
    }
}

// net.inet.ip.subnetsarelocal (8) and hostzerobroadcast (14), default 1.
TEST_F(InAddr, SettingsAreSysctlNodes) {
    const std::pair<int, int*> nodes[] = {{IPCTL_SUBNETSARELOCAL, &subnetsarelocal},
                                          {IPCTL_HOSTZEROBROADCAST, &hostzeroisbroadcast}};
    for (const auto& [node, var] : nodes) {
        int name[4] = {4, PF_INET, IPPROTO_IP, node};
        // Starts at -1 so that a read that stores nothing cannot pass for the default 1.
        int v = -1;
        size_t len = sizeof(v);
        ASSERT_EQ(old_sysctl(name, 4, &v, &len, nullptr, 0, curlwp), 0) << node;
        EXPECT_EQ(v, 1) << node;
        int nv = 0;
        // The write goes through the sysctl and the variable is read directly, which shows that
        // the node is bound to this very variable. It stays 0 until TearDown restores it.
        ASSERT_EQ(old_sysctl(name, 4, nullptr, nullptr, &nv, sizeof(nv), curlwp), 0) << node;
        EXPECT_EQ(*var, 0) << node;
    }
}

TEST_F(InAddr, ForwardableAddresses) {
    const std::pair<const char*, int> cases[] = {
        {"0.0.0.0", 0},   {"0.1.2.3", 0},         {"127.0.0.1", 0},     {"127.255.255.255", 0},
        {"224.0.0.1", 0}, {"233.252.0.1", 0},     {"240.0.0.1", 0},     {"255.255.255.255", 0},
        {"1.0.0.0", 1},   {"126.255.255.255", 1}, {"128.0.0.0", 1},     {"192.0.2.1", 1},
        {"203.0.113.9", 1}, {"223.255.255.255", 1},
    };
    for (const auto& [a, want] : cases) EXPECT_EQ(in_canforward(inaddr(a)), want) << a;
}

// ---- Source selection.

TEST_F(InAddr, SourceSelection) {
    test_if* lo = attach("slo", 0, IFF_UP | IFF_LOOPBACK | IFF_MULTICAST);
    test_if* e = attach("sel", 0);
    test_if* f = attach("sel", 1);
    ASSERT_EQ(set_addr(lo, "127.0.0.1"), 0);
    ASSERT_EQ(alias(e, "192.0.2.1", "255.255.255.0"), 0);
    ASSERT_EQ(alias(f, "198.51.100.1", "255.255.255.0"), 0);
    // The cache keeps a route across calls, so it is released after a lookup; a held entry would
    // keep its reference and could answer for the next destination.
    struct route_cache ro = {};
    int error = 0;

    // Through the route of the attached prefix.
    struct sockaddr_in dst = sin_of("198.51.100.77");
    // A non-zero port, so that the check after the call shows that the caller's destination comes
    // back unchanged.
    dst.sin_port = htons(7);
    struct sockaddr_in* src = in_selectsrc(&dst, &ro, 0, nullptr, &error);
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(str(src->sin_addr), "198.51.100.1");
    EXPECT_EQ(dst.sin_port, htons(7));
    rtcache_free(&ro);

    // A route through the loopback: the first address not on a loopback.
    struct sockaddr_in far = sin_of("203.0.113.9"), gw = sin_of("127.0.0.1"), host = sin_of("255.255.255.255");
    struct rtentry* rt = nullptr;
    ASSERT_EQ(rtrequest(RTM_ADD, sintosa(&far), sintosa(&gw), sintosa(&host), RTF_HOST, &rt), 0);
    // rtrequest returns the new route with a reference for the caller. It is given up here; the
    // table still holds the route, and the lookup below finds it there.
    rt->rt_refcnt--;
    src = in_selectsrc(&far, &ro, 0, nullptr, &error);
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(str(src->sin_addr), "192.0.2.1");
    rtcache_free(&ro);
    // The test added this route itself, and purging the interfaces' addresses is not meant to
    // remove it, so it is deleted here for TearDown to find an empty table.
    ASSERT_EQ(rtrequest(RTM_DELETE, sintosa(&far), sintosa(&gw), sintosa(&host), RTF_HOST, nullptr), 0);

    // Not routed: the directly attached network.
    src = in_selectsrc(&dst, &ro, SO_DONTROUTE, nullptr, &error);
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(str(src->sin_addr), "198.51.100.1");

    // Multicast through the options' interface.
    struct ip_moptions imo = {};
    // The options name f, so the source is f's address, although e's address was added earlier.
    imo.multicast_ifp = &f->ifp;
    struct sockaddr_in grp = sin_of("233.252.0.1");
    src = in_selectsrc(&grp, &ro, 0, &imo, &error);
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(str(src->sin_addr), "198.51.100.1");
    rtcache_free(&ro);
    // An interface without an address gives no source at all; the addresses of the other
    // interfaces are not used instead.
    test_if* bare = attach("sel", 2);
    imo.multicast_ifp = &bare->ifp;
    // Cleared so that the EADDRNOTAVAIL below can come from this call alone.
    error = 0;
    EXPECT_EQ(in_selectsrc(&grp, &ro, 0, &imo, &error), nullptr);
    EXPECT_EQ(error, EADDRNOTAVAIL);
    rtcache_free(&ro);
}

TEST_F(InAddr, NoSourceWithoutAnAddress) {
    test_if* lo = attach("nsl", 0, IFF_UP | IFF_LOOPBACK);
    ASSERT_EQ(set_addr(lo, "127.0.0.1"), 0);
    struct route_cache ro = {};
    int error = 0;
    struct sockaddr_in dst = sin_of("192.0.2.9");
    EXPECT_EQ(in_selectsrc(&dst, &ro, 0, nullptr, &error), nullptr);
    EXPECT_EQ(error, EADDRNOTAVAIL);
    rtcache_free(&ro);
}

// ---- Group records.

TEST_F(InAddr, AddressesJoinAllHostsOnMulticastInterfaces) {
    test_if* e = attach("ah", 0);
    // Lacks the multicast flag, so its address must not join 224.0.0.1.
    test_if* p = attach("ah", 1, IFF_UP | IFF_BROADCAST);
    ASSERT_EQ(alias(e, "192.0.2.1", "255.255.255.0"), 0);
    ASSERT_EQ(alias(p, "198.51.100.1", "255.255.255.0"), 0);
    EXPECT_TRUE(in_multi_group(inaddr("224.0.0.1"), &e->ifp, 0));
    EXPECT_FALSE(in_multi_group(inaddr("224.0.0.1"), &p->ifp, 0));
    EXPECT_EQ(e->groups, (std::map<uint32_t, int>{{INADDR_ALLHOSTS_GROUP, 1}}));
    // The second address raises the record's count, but the driver is not asked again, so its
    // filter count stays 1.
    ASSERT_EQ(alias(e, "192.0.2.2", "255.255.255.0"), 0);
    EXPECT_EQ(e->groups[INADDR_ALLHOSTS_GROUP], 1) << "one filter entry, two joins";
    // One of the two joins is still held after this delete, so the group has to stay; the delete
    // of the second address ends it and clears the driver's filter.
    ASSERT_EQ(ifreq_call(&e->ifp, SIOCDIFADDR, sin_of("192.0.2.1")), 0);
    EXPECT_TRUE(in_multi_group(inaddr("224.0.0.1"), &e->ifp, 0));
    ASSERT_EQ(ifreq_call(&e->ifp, SIOCDIFADDR, sin_of("192.0.2.2")), 0);
    EXPECT_FALSE(in_multi_group(inaddr("224.0.0.1"), &e->ifp, 0));
    EXPECT_TRUE(e->groups.empty());
}

TEST_F(InAddr, GroupJoinsAreCounted) {
    test_if* e = attach("grp", 0);
    test_if* f = attach("grp", 1);
    struct in_addr g = inaddr("233.252.0.7");
    struct in_multi* a = in_addmulti(&g, &e->ifp);
    ASSERT_NE(a, nullptr);
    // A repeated join on one interface returns the same record with a higher count, so each join
    // needs its own in_delmulti.
    EXPECT_EQ(in_addmulti(&g, &e->ifp), a);
    EXPECT_EQ(a->refcount, 2u);
    struct in_multi* b = in_addmulti(&g, &f->ifp);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b) << "one record per interface";
    EXPECT_EQ(in_multientries, 2);
    EXPECT_EQ(e->groups[ntohl(g.s_addr)], 1);

    // The first leave lowers the count from 2 to 1 and does not reach the driver.
    in_delmulti(a);
    EXPECT_TRUE(in_multi_group(g, &e->ifp, 0));
    EXPECT_EQ(e->groups[ntohl(g.s_addr)], 1);
    // The last leave frees the record, so a must not be used from here on; the group is looked up
    // by address instead.
    in_delmulti(a);
    EXPECT_FALSE(in_multi_group(g, &e->ifp, 0));
    // count is used because operator[] would create the entry it looks for.
    EXPECT_EQ(e->groups.count(ntohl(g.s_addr)), 0u);
    EXPECT_TRUE(in_multi_group(g, &f->ifp, 0));

    in_multi_lock(RW_READER);
    // The flag tells the lookup that the caller already holds the lock, so that it does not take
    // it a second time.
    EXPECT_TRUE(in_multi_group(g, &f->ifp, IN_MULTI_LOCKED));
    EXPECT_NE(in_multi_lock_held(), 0);
    // Released before the leave, which changes the records this lock protects.
    in_multi_unlock();
    in_delmulti(b);
    EXPECT_EQ(in_multientries, 0);

    // An interface that refuses the group: no record.
    f->mcast_error = EINVAL;
    // f has just left the group, so this is a first join and does reach the driver; its refusal
    // must leave neither a record nor a count.
    EXPECT_EQ(in_addmulti(&g, &f->ifp), nullptr);
    EXPECT_EQ(in_multientries, 0);
}

TEST_F(InAddr, IterationVisitsEveryGroupOnce) {
    test_if* e = attach("it", 0);
    test_if* f = attach("it", 1);
    std::vector<struct in_multi*> joined;
    for (int i = 0; i < 40; i++) {
        struct in_addr g = in_addr{htonl(0xe9fc0000u + static_cast<uint32_t>(i))};  // 233.252.0.i
        joined.push_back(in_addmulti(&g, i % 2 ? &e->ifp : &f->ifp));
        ASSERT_NE(joined.back(), nullptr);
    }
    std::map<struct in_multi*, int> seen;
    // step holds the position between calls, so the lock is kept from the first record to the
    // last; a change in between could leave the position on a freed record.
    struct in_multistep step;
    in_multi_lock(RW_READER);
    for (struct in_multi* inm = in_first_multi(&step); inm != nullptr; inm = in_next_multi(&step)) seen[inm]++;
    in_multi_unlock();
    // The size catches a missing or foreign record; the counts below catch one that was visited
    // twice.
    EXPECT_EQ(seen.size(), joined.size());
    for (struct in_multi* inm : joined) EXPECT_EQ(seen[inm], 1);
    // Each group was joined once, so one leave per record empties the table, and the walk below
    // must end at its first step.
    for (struct in_multi* inm : joined) in_delmulti(inm);
    in_multi_lock(RW_READER);
    EXPECT_EQ(in_first_multi(&step), nullptr);
    in_multi_unlock();
}

}  // namespace
