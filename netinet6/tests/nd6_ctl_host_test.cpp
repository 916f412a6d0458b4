// The neighbour-discovery requests and the sysctl router and prefix lists.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netinet6/ip6_var.h"
#include "netinet6/tests/nd6rtr_world.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/time.h"

using namespace nd6rtr_test;

namespace {

using Requests = World;

// A router known from an advertisement, without sending one.
struct nd_defrouter* add_router(test_if* t, const char* a) {
    // The storage comes zeroed, so the fields not set below start at 0. The entry then belongs to
    // the nd_defrouter list and is freed by whatever takes it off, not by the test.
    auto* dr = static_cast<struct nd_defrouter*>(kmem_intr_zalloc(sizeof(struct nd_defrouter), KM_NONBLOCK));
    dr->router_addr = addr6(a);
    dr->router_lifetime = 1800;
    dr->expire = static_cast<uint32_t>(time_uptime) + 1800;
    dr->ifp = &t->ifp;
    // Tail insertion keeps the order of the calls, and the list tests count on it: the tenth
    // router added is expected at index 9.
    itailq<&nd_defrouter::dr_entry>(nd_defrouter).insert_tail(dr);
    // The entry is linked by hand, so the interface's count must be raised by hand too. The flush
    // test expects it to be back at 0 once the router has been removed.
    t->ext.router_count++;
    return dr;
}

// Builds a request as an advertisement would give it, valid for 3600 s and preferred for 1800 s,
// and lets nd6_prelist_add make the prefix. Without dr the prefix has no advertising router, so
// its advrtrs reads 0. The result is null if the addition fails.
struct nd_prefix* add_prefix(test_if* t, const char* p, int plen, struct nd_defrouter* dr = nullptr) {
    struct nd_prefix_request r = {};
    r.ifp = &t->ifp;
    r.prefix.sin6_len = sizeof(r.prefix);
    r.prefix.sin6_family = AF_INET6;
    r.prefix.sin6_addr = addr6(p);
    r.prefix_len = static_cast<uint8_t>(plen);
    r.valid_lifetime = 3600;
    r.preferred_lifetime = 1800;
    r.ra_flags = NDPRF_RA_AUTONOMOUS;
    struct nd_prefix* pr = nullptr;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns a pointer.
    EXPECT_EQ(nd6_prelist_add(&r, dr, &pr), 0);
    return pr;
}

int find_prefix_count() {
    int n = 0;
    for (struct nd_prefix* pr = nd_prefix.lh_first; pr != nullptr; pr = pr->ndpr_entry.le_next) n++;
    return n;
}

// Gives a zeroed request record with the interface's name in it. The caller frees it. Since calloc
// clears the whole record, copying at most one character less than ifname holds leaves the name
// terminated.
template <class R>
R* heap_record(test_if* t) {
    auto* r = static_cast<R*>(calloc(1, sizeof(R)));
    strncpy(r->ifname, t->ifp.if_xname, sizeof(r->ifname) - 1);
    return r;
}

// A value of 0 means not set. With neither set the interface's 1500 is expected; with both set the
// smaller wins, so 1600 and 1300 give 1300. The long read returns the stored 1600 in that same
// row, which is what tells the two requests apart.
TEST_F(Requests, ShortReadGivesTheEffectiveMtuAndTheLongReadTheStoredOne) {
    test_if* t = attach("eth", 0);
    struct row {
        uint32_t link_mtu, max_mtu, effective;
    };
    for (const row& r : {row{0, 0, 1500}, row{1400, 0, 1400}, row{0, 1300, 1300}, row{1600, 1300, 1300}}) {
        SCOPED_TRACE(testing::Message() << r.link_mtu << " " << r.max_mtu);
        t->ndi.link_mtu = r.link_mtu;
        t->ndi.max_mtu = r.max_mtu;
        auto* o = heap_record<struct in6_ondireq>(t);
        // The fill shows that the handler writes the fields checked below itself. A padding byte
        // left alone would still read 0xee and make the OR of the three nonzero.
        memset(&o->ndi, 0xee, sizeof(o->ndi));
        ASSERT_EQ(nd6_ioctl(OSIOCGIFINFO_IN6, o, &t->ifp), 0);
        EXPECT_EQ(o->ndi.link_mtu, r.effective);
        EXPECT_EQ(o->ndi.cur_hop_limit, 64);
        EXPECT_EQ(o->ndi.pad[0] | o->ndi.pad[1] | o->ndi.pad[2], 0);
        auto* l = heap_record<struct in6_ndireq>(t);
        ASSERT_EQ(nd6_ioctl(SIOCGIFINFO_IN6, l, &t->ifp), 0);
        EXPECT_EQ(l->ndi.link_mtu, r.link_mtu);
        EXPECT_EQ(l->ndi.base_reachable_time, 30000u);
        EXPECT_EQ(l->ndi.initialized, 1);
        free(o);
        free(l);
    }
}

// Enabling is asked for by leaving NDF_IPV6_DISABLED out of the new flags. While the link-local
// address is a duplicate the whole request is refused, so NDF_ACCEPT_RTADV, which came in the same
// request, is not stored either.
TEST_F(Requests, EnablingOverADuplicatedLinkLocalAddressFailsAndKeepsItOff) {
    test_if* t = attach("eth", 0);
    t->ndi.flags = NDF_IPV6_DISABLED | NDF_PERFORM_NUD;
    add_address(&t->ifp, "fe80::1:2", 64, IN6_IFF_DUPLICATED);
    auto* nd = heap_record<struct in6_ndireq>(t);
    nd->ndi.flags = NDF_PERFORM_NUD | NDF_ACCEPT_RTADV;
    EXPECT_EQ(nd6_ioctl(SIOCSIFINFO_FLAGS, nd, &t->ifp), EADDRINUSE);
    EXPECT_EQ(t->ndi.flags, static_cast<uint32_t>(NDF_IPV6_DISABLED | NDF_PERFORM_NUD)) << "nothing changed";
    EXPECT_NE(nd->ndi.flags & NDF_IPV6_DISABLED, 0u) << "the caller's record says so too";

    // Without the duplicate it is enabled, and disabling again marks the addresses tentative.
    find_address(&t->ifp, "fe80::1:2")->flags6 = 0;
    // The refused request wrote NDF_IPV6_DISABLED into this record, so the flags must be set
    // afresh before it is used again.
    nd->ndi.flags = NDF_PERFORM_NUD;
    EXPECT_EQ(nd6_ioctl(SIOCSIFINFO_FLAGS, nd, &t->ifp), 0);
    EXPECT_EQ(t->ndi.flags, static_cast<uint32_t>(NDF_PERFORM_NUD));
    nd->ndi.flags = NDF_IPV6_DISABLED;
    EXPECT_EQ(nd6_ioctl(SIOCSIFINFO_FLAGS, nd, &t->ifp), 0);
    EXPECT_EQ(find_address(&t->ifp, "fe80::1:2")->flags6, static_cast<uint32_t>(IN6_IFF_TENTATIVE));
    free(nd);
}

// The bounds are IPv6's minimum of 1280 and the interface's 1500, so 1279 and 1501 fail. An MTU of
// 0 is accepted and leaves the stored one, hence 1280 in the last row. The rows build on each
// other, so their order matters.
TEST_F(Requests, SettingParametersChecksTheMtuFirst) {
    test_if* t = attach("eth", 0);
    struct row {
        uint32_t mtu;
        int error;
        uint32_t stored;
    };
    for (const row& r : {row{1279, EINVAL, 0}, row{1501, EINVAL, 0}, row{1280, 0, 1280}, row{0, 0, 1280}}) {
        SCOPED_TRACE(r.mtu);
        auto* nd = heap_record<struct in6_ndireq>(t);
        nd->ndi.link_mtu = r.mtu;
        // The second parameter shows whether a refused request was partly applied: it must stay
        // 1000 when the MTU is bad and become 2000 when it is good.
        nd->ndi.retrans_timer = 2000;
        nd->ndi.flags = t->ndi.flags;
        EXPECT_EQ(nd6_ioctl(SIOCSIFINFO_IN6, nd, &t->ifp), r.error);
        EXPECT_EQ(t->ndi.link_mtu, r.stored);
        EXPECT_EQ(t->ndi.retrans_timer, r.error == 0 ? 2000u : 1000u);
        t->ndi.retrans_timer = 1000;
        free(nd);
    }
}

// The request's record has room for ten routers, so the eleventh is left out there, while the
// sysctl list grows with the number of routers: 11 records of 40 bytes are 440.
TEST_F(Requests, ElevenRoutersListTenByRequestAndAllElevenBySysctl) {
    test_if* t = attach("eth", 0);
    for (int i = 1; i <= 11; i++) add_router(t, ("fe80::" + std::to_string(i)).c_str());
    auto* dl = heap_record<struct in6_drlist>(t);
    ASSERT_EQ(nd6_ioctl(SIOCGDRLST_IN6, dl, &t->ifp), 0);
    EXPECT_EQ(str6(dl->defrouter[9].rtaddr), "fe80::10");
    EXPECT_EQ(dl->defrouter[9].if_index, t->ifp.if_index);
    EXPECT_EQ(dl->defrouter[0].rtlifetime, 1800);
    free(dl);

    // A null buffer asks for the size alone, and the length comes back through len.
    size_t len = 0;
    EXPECT_EQ(nd6_sysctl(ICMPV6CTL_ND6_DRLIST, nullptr, &len, nullptr, 0), 0);
    EXPECT_EQ(len, 440u);
    std::vector<struct in6_defrouter> out(11);
    len = 11 * sizeof(struct in6_defrouter);
    ASSERT_EQ(nd6_sysctl(ICMPV6CTL_ND6_DRLIST, out.data(), &len, nullptr, 0), 0);
    EXPECT_EQ(len, 440u);
    EXPECT_EQ(str6(out[10].rtaddr.sin6_addr), "fe80::11");
    EXPECT_EQ(out[10].rtaddr.sin6_family, AF_INET6);
    EXPECT_EQ(out[10].rtaddr.sin6_len, sizeof(struct sockaddr_in6));

    // One byte short of 440. The call fails, but len is still set to the full size, so a caller
    // can retry with a large enough buffer.
    len = 439;
    EXPECT_EQ(nd6_sysctl(ICMPV6CTL_ND6_DRLIST, out.data(), &len, nullptr, 0), ENOMEM);
    EXPECT_EQ(len, 440u) << "the needed length";
}

TEST_F(Requests, ListsAllocateNoMoreThanTheyNeedWhateverTheCallerOffers) {
    test_if* t = attach("eth", 0);
    add_router(t, "fe80::1");
    std::vector<uint8_t> buf(40);
    // The caller claims a gigabyte although the buffer holds 40 bytes. The kernel's temporary
    // storage must follow the one record there is, not this claim.
    size_t len = size_t{1} << 30;
    // Cleared after the router was added, so that only the allocations of the sysctl call are
    // judged.
    w().kmem_sizes.clear();
    ASSERT_EQ(nd6_sysctl(ICMPV6CTL_ND6_DRLIST, buf.data(), &len, nullptr, 0), 0);
    EXPECT_EQ(len, 40u);
    for (size_t s : w().kmem_sizes) EXPECT_LE(s, 40u);
}

// Three separate refusals: a new value gives EPERM, a node number that is neither list gives
// ENOPROTOOPT, and a missing length pointer gives EINVAL even with a buffer present.
TEST_F(Requests, SysctlListsRefuseWritesOtherNodesAndALengthlessBuffer) {
    test_if* t = attach("eth", 0);
    add_router(t, "fe80::1");
    uint8_t buf[64];
    size_t len = sizeof(buf);
    const int one = 1;
    EXPECT_EQ(nd6_sysctl(ICMPV6CTL_ND6_DRLIST, buf, &len, &one, sizeof(one)), EPERM);
    EXPECT_EQ(nd6_sysctl(21, buf, &len, nullptr, 0), ENOPROTOOPT);
    EXPECT_EQ(nd6_sysctl(ICMPV6CTL_ND6_PRLIST, buf, nullptr, nullptr, 0), EINVAL);
}

TEST_F(Requests, PrefixSysctlGivesEachRecordWithItsRouters) {
    test_if* t = attach("eth", 0);
    struct nd_defrouter* a = add_router(t, "fe80::1");
    struct nd_defrouter* b = add_router(t, "fe80::2");
    struct nd_prefix* p1 = add_prefix(t, "2001:db8:1::", 64, a);
    pfxrtr_add(p1, b);
    add_prefix(t, "2001:db8:2::", 48);
    size_t len = 0;
    ASSERT_EQ(nd6_sysctl(ICMPV6CTL_ND6_PRLIST, nullptr, &len, nullptr, 0), 0);
    // Two fixed records of 72 bytes and two router addresses of 28 make 200. The records lie at 0
    // and 72, and the routers of the second one at 144 and 172, where the copies below read them.
    EXPECT_EQ(len, 72u + 72 + 2 * 28);
    std::vector<uint8_t> buf(len);
    ASSERT_EQ(nd6_sysctl(ICMPV6CTL_ND6_PRLIST, buf.data(), &len, nullptr, 0), 0);
    // Newest first: the /48 without routers, then the /64 with two.
    struct in6_prefix r0, r1;
    memcpy(&r0, &buf[0], sizeof(r0));
    memcpy(&r1, &buf[72], sizeof(r1));
    EXPECT_EQ(str6(r0.prefix.sin6_addr), "2001:db8:2::");
    EXPECT_EQ(r0.prefixlen, 48);
    EXPECT_EQ(r0.advrtrs, 0);
    EXPECT_EQ(r0.expire, static_cast<int64_t>(time_uptime) + 3600);
    EXPECT_EQ(r1.advrtrs, 2);
    EXPECT_EQ(r1.vltime, 3600u);
    EXPECT_EQ(r1.pltime, 1800u);
    EXPECT_EQ(r1.raflags, static_cast<uint32_t>(NDPRF_RA_AUTONOMOUS));
    struct sockaddr_in6 s0, s1;
    memcpy(&s0, &buf[144], sizeof(s0));
    memcpy(&s1, &buf[172], sizeof(s1));
    // Routers are listed newest first as well: fe80::2 was added to the prefix after fe80::1.
    EXPECT_EQ(str6(s0.sin6_addr), "fe80::2");
    EXPECT_EQ(str6(s1.sin6_addr), "fe80::1");

    // The request's list counts every router of a prefix and lists ten.
    for (int i = 3; i <= 12; i++) pfxrtr_add(p1, add_router(t, ("fe80::" + std::to_string(i)).c_str()));
    auto* pl = heap_record<struct in6_prlist>(t);
    ASSERT_EQ(nd6_ioctl(SIOCGPRLST_IN6, pl, &t->ifp), 0);
    // Two routers and the ten just added make 12. Listed newest first, they run from fe80::12
    // down, so the tenth and last one shown is fe80::3.
    EXPECT_EQ(pl->prefix[1].advrtrs, 12);
    EXPECT_EQ(str6(pl->prefix[1].advrtr[9]), "fe80::3");
    EXPECT_EQ(str6(pl->prefix[1].prefix), "2001:db8:1::");
    // Two prefixes exist, so the third slot keeps the zeros of the record.
    EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&pl->prefix[2].prefix));
    free(pl);
}

TEST_F(Requests, DefaultInterfaceIsSetReadAndCleared) {
    test_if* t = attach("eth", 0);
    auto* r = heap_record<struct in6_ndifreq>(t);
    r->ifindex = 999;
    EXPECT_EQ(nd6_ioctl(SIOCSDEFIFACE_IN6, r, &t->ifp), EINVAL);
    r->ifindex = t->ifp.if_index;
    EXPECT_EQ(nd6_ioctl(SIOCSDEFIFACE_IN6, r, &t->ifp), 0);
    // An impossible index, so that the read below is seen to overwrite it.
    r->ifindex = -5;
    EXPECT_EQ(nd6_ioctl(SIOCGDEFIFACE_IN6, r, &t->ifp), 0);
    EXPECT_EQ(r->ifindex, t->ifp.if_index);
    EXPECT_EQ(nd6_defifp, &t->ifp);
    // Index 0 means no default interface; both the index and the pointer have to be cleared, or a
    // later user could follow the one that was left.
    r->ifindex = 0;
    EXPECT_EQ(nd6_ioctl(SIOCSDEFIFACE_IN6, r, &t->ifp), 0);
    EXPECT_EQ(nd6_defifp, nullptr);
    EXPECT_EQ(nd6_defifindex, 0);
    free(r);
}

TEST_F(Requests, FlushesRemoveRoutersAndPrefixesWithTheirAddresses) {
    test_if* t = attach("eth", 0);
    set_neighbour(&t->ifp, "fe80::1", ND_STATE_REACHABLE);
    struct nd_defrouter* dr = add_router(t, "fe80::1");
    defrouter_select();
    EXPECT_EQ(default_gateway(), "fe80::1");
    struct nd_prefix* pr = add_prefix(t, "2001:db8:1::", 64, dr);
    struct in6_ifaddr* ia = add_address(&t->ifp, "2001:db8:1::5", 64, IN6_IFF_AUTOCONF);
    // The address is tied to its prefix by hand, with the reference that goes with it. The prefix
    // flush is expected to remove this autoconfigured address and to spare ::6, which has no such
    // tie.
    ia->prefix = pr;
    pr->refcnt++;
    add_address(&t->ifp, "2001:db8:1::6", 64, 0);
    add_prefix(t, "fe80::", 64);

    // The three flushes run from the mildest to the strongest: neighbours first, which must leave
    // a default route, then prefixes, then routers, after which neither the list nor the gateway
    // has anything left.
    struct in6_if_request req = {};
    EXPECT_EQ(nd6_ioctl(SIOCSNDFLUSH_IN6, &req, &t->ifp), 0);
    EXPECT_EQ(default_gateway(), "fe80::1") << "re-installed";
    EXPECT_EQ(nd6_ioctl(SIOCSPFXFLUSH_IN6, &req, &t->ifp), 0);
    EXPECT_EQ(find_address(&t->ifp, "2001:db8:1::5"), nullptr);
    EXPECT_NE(find_address(&t->ifp, "2001:db8:1::6"), nullptr) << "not autoconfigured";
    EXPECT_EQ(find_prefix_count(), 1) << "the link-local prefix stays";
    EXPECT_EQ(nd6_ioctl(SIOCSRTRFLUSH_IN6, &req, &t->ifp), 0);
    EXPECT_EQ(nd_defrouter.tqh_first, nullptr);
    EXPECT_EQ(default_gateway(), "");
    EXPECT_EQ(t->ext.router_count, 0u);
}

TEST_F(Requests, NeighbourInformationOfAKnownEntryOnly) {
    test_if* t = attach("eth", 0);
    set_neighbour(&t->ifp, "fe80::9", ND_STATE_STALE);
    auto* nb = heap_record<struct in6_nbrinfo>(t);
    // An address without an entry gives EINVAL; the known one beside it gives its state.
    nb->addr = addr6("fe80::8");
    EXPECT_EQ(nd6_ioctl(SIOCGNBRINFO_IN6, nb, &t->ifp), EINVAL);
    nb->addr = addr6("fe80::9");
    EXPECT_EQ(nd6_ioctl(SIOCGNBRINFO_IN6, nb, &t->ifp), 0);
    EXPECT_EQ(nb->state, ND_STATE_STALE);
    EXPECT_EQ(nd6_ioctl(0xc0206900u, nb, &t->ifp), 0) << "not ours: nothing done";
    free(nb);
}

}  // namespace
