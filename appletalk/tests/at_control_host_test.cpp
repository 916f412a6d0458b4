// AppleTalk interface addresses on the host: node acquisition against a
// peer that holds some addresses, the routes of a range, the address
// requests and the lookups.

#include "appletalk/tests/at_host_setup.h"

#include "sys/errno.h"

using namespace at_host;

namespace {

class atalk_addr : public at_test {};

// A phase 2 request for network 0 on range 2-9 acquires a node after ten
// probes, announced in SNAP frames to the AppleTalk multicast address, and
// installs the blocks 2-3, 4-7 and 8-9; deleting the address removes them.
TEST_F(atalk_addr, range_two_to_nine_gets_three_routes) {
    ASSERT_EQ(set_address(ifp, sat_of(0, 0, 2, 2, 9)), 0);
    auto recs = records_of(ifp);
    ASSERT_EQ(recs.size(), 1u);
    struct at_ifaddr* aa = recs[0];
    EXPECT_EQ(aa->flags & (AA_ROUTED | AA_PROBING | AA_PHASE2), AA_ROUTED | AA_PHASE2);
    // 2 + time mod 7, node from the low bits of the time.
    EXPECT_EQ(at_ntohs(aa->address.at_net), 2 + 1000 % 7);
    EXPECT_EQ(aa->address.at_node, 1000 & 0xff);

    ASSERT_EQ(w.sent.size(), 10u);
    for (const frame& f : w.sent) {
        ASSERT_NE(f.aarp(), nullptr);
        EXPECT_TRUE(f.snap());
        EXPECT_EQ(memcmp(f.dst(), kAtMulticast, 6), 0);
        EXPECT_EQ(f.aarp_op(), AARPOP_PROBE);
        EXPECT_EQ(f.spa_net(), 2 + 1000 % 7);
        EXPECT_EQ(f.tpa_node(), 1000 & 0xff);
    }

    auto routes = at_routes();
    ASSERT_EQ(routes.size(), 3u);
    struct {
        uint16_t net, mask;
    } want[] = {{2, 0xfffe}, {4, 0xfffc}, {8, 0xfffe}};
    for (auto& wnt : want) {
        bool found = false;
        for (auto& r : routes)
            if (r.net == wnt.net && r.masknet == wnt.mask && r.ifp == ifp && (r.flags & RTF_HOST) == 0) found = true;
        EXPECT_TRUE(found) << "route to " << wnt.net;
    }

    struct sockaddr_at del = aa->address;
    del.at_phase = 2;
    EXPECT_EQ(delete_address(ifp, del), 0);
    EXPECT_TRUE(records_of(ifp).empty());
    EXPECT_TRUE(at_routes().empty());
}

// Candidates after a collision follow (node + step) mod 256 with step the
// time with bit 0 set; 0, 254 and 255 are passed over unprobed.
TEST_F(atalk_addr, collisions_move_to_node_plus_step) {
    struct {
        time_t now;
        uint8_t node;
        std::vector<int> taken;
        std::vector<int> probed;
    } cases[] = {
        // step 1001 = 233 mod 256: 10, 243, 220.
        {1000, 10, {10, 243}, {10, 243, 220}},
        // step 245: 10, then 255 is skipped, then 244.
        {245, 10, {10}, {10, 244}},
        // step 1: 253 taken, 254 and 255 and 0 skipped, then 1.
        {0, 253, {253}, {253, 1}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.now);
        w.sent.clear();
        time_second = c.now;
        auto taken = c.taken;
        peer_holds([taken](uint16_t, uint8_t node) {
            for (int t : taken)
                if (t == node) return true;
            return false;
        });
        ASSERT_EQ(set_address(ifp, sat_of(0, c.node, 2, 50, 50)), 0);
        EXPECT_EQ(probed_nodes(), c.probed);
        auto recs = records_of(ifp);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0]->address.at_node, c.probed.back());
        EXPECT_EQ(at_ntohs(recs[0]->address.at_net), 50);
        mutex_enter(softnet_lock);
        at_purgeif(ifp);
        mutex_exit(softnet_lock);
    }
}

// With range 100-103 and time 1000 the first candidate network is
// 100 + 1000 mod 3 = 101; when every node there is taken, all 253 usable
// nodes are probed before the next network, 102, is tried.
TEST_F(atalk_addr, full_network_moves_to_the_next_of_the_range) {
    peer_holds([](uint16_t net, uint8_t) { return net == 101; });
    ASSERT_EQ(set_address(ifp, sat_of(0, 0, 2, 100, 103)), 0);
    int on101 = 0;
    for (const frame& f : w.sent)
        if (f.aarp() != nullptr && f.tpa_net() == 101) on101++;
    EXPECT_EQ(on101, 253);
    auto recs = records_of(ifp);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(at_ntohs(recs[0]->address.at_net), 102);
    EXPECT_EQ(recs[0]->address.at_node, 1000 & 0xff);
}

// Every candidate taken: EADDRINUSE, and the record has no address.
TEST_F(atalk_addr, every_candidate_taken_is_addrinuse) {
    peer_holds([](uint16_t, uint8_t) { return true; });
    EXPECT_EQ(set_address(ifp, sat_of(0, 0, 2, 60, 60)), EADDRINUSE);
    auto recs = records_of(ifp);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]->address.at_net, 0);
    EXPECT_EQ(recs[0]->flags & AA_ROUTED, 0);
    // It goes with its interface all the same.
    mutex_enter(softnet_lock);
    at_purgeif(ifp);
    mutex_exit(softnet_lock);
    EXPECT_TRUE(records_of(ifp).empty());
}

// An interface detached after a failed first configuration takes the
// record with it.
TEST_F(atalk_addr, detach_removes_a_record_without_address) {
    struct ethercom ec2 {};
    struct ifnet* ifp2 = &ec2.ec_if;
    if_initname(ifp2, "etest", 1);
    ifp2->if_start = record_start;
    ifp2->if_ioctl = ether_ioctl;
    if_attach(ifp2);
    const uint8_t mac2[6] = {0x00, 0x1b, 0x21, 0x3a, 0x4c, 0x5e};
    ether_ifattach(ifp2, mac2);
    ifp2->if_flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST;
    peer_holds([](uint16_t, uint8_t) { return true; });
    EXPECT_EQ(set_address(ifp2, sat_of(0, 0, 2, 60, 60)), EADDRINUSE);
    ASSERT_EQ(records_of(ifp2).size(), 1u);
    ether_ifdetach(ifp2);
    record_start(ifp2);
    if_detach(ifp2);
    EXPECT_TRUE(records_of(ifp2).empty());
}

// A network outside the range is refused and the earlier address stays;
// the node then still defends that address: a peer's probe for it is
// answered.
TEST_F(atalk_addr, failed_reconfiguration_keeps_and_defends_the_address) {
    ASSERT_EQ(set_address(ifp, sat_of(0, 7, 2, 100, 103)), 0);
    struct at_ifaddr* aa = records_of(ifp).at(0);
    const uint16_t net = at_ntohs(aa->address.at_net);
    EXPECT_EQ(set_address(ifp, sat_of(500, 7, 2, 100, 103)), EINVAL);
    EXPECT_EQ(at_ntohs(aa->address.at_net), net);
    EXPECT_EQ(aa->address.at_node, 7);
    EXPECT_EQ(aa->flags & AA_PROBING, 0);

    w.sent.clear();
    aarpinput(ifp, packet(aarp_packet(AARPOP_PROBE, kPeer, net, 7, nullptr, net, 7), ifp));
    ASSERT_EQ(w.sent.size(), 1u);
    ASSERT_NE(w.sent[0].aarp(), nullptr);
    EXPECT_EQ(w.sent[0].aarp_op(), AARPOP_RESPONSE);
    EXPECT_EQ(memcmp(w.sent[0].dst(), kPeer, 6), 0);
}

// An add request naming the record's own address changes nothing: no
// probe, the routes stay.
TEST_F(atalk_addr, add_of_the_current_address_does_nothing) {
    ASSERT_EQ(set_address(ifp, sat_of(0, 9, 2, 30, 31)), 0);
    struct at_ifaddr* aa = records_of(ifp).at(0);
    w.sent.clear();
    EXPECT_EQ(add_address(ifp, aa->address), 0);
    EXPECT_TRUE(w.sent.empty());
    EXPECT_EQ(at_routes().size(), 1u);
    EXPECT_EQ(records_of(ifp).size(), 1u);
}

// A delete names an address and phase the interface has, or fails
// without making or removing anything.
TEST_F(atalk_addr, delete_of_an_address_not_held_is_addrnotavail) {
    ASSERT_EQ(set_address(ifp, sat_of(0, 9, 2, 30, 31)), 0);
    struct at_ifaddr* aa = records_of(ifp).at(0);
    const unsigned kmem_before = pool_cache_outstanding(mb_cache);
    struct sockaddr_at other = aa->address;
    other.at_node = 99;
    EXPECT_EQ(delete_address(ifp, other), EADDRNOTAVAIL);
    // The right address, but as a phase 1 one.
    struct sockaddr_at phase1 = aa->address;
    phase1.at_phase = 1;
    EXPECT_EQ(delete_address(ifp, phase1), EADDRNOTAVAIL);
    auto recs = records_of(ifp);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0], aa);
    EXPECT_EQ(aa->flags & AA_ROUTED, AA_ROUTED);
    EXPECT_EQ(at_routes().size(), 1u);
    EXPECT_EQ(pool_cache_outstanding(mb_cache), kmem_before);
}

// Get by phase: the reply carries the range; without a record of that
// phase, EADDRNOTAVAIL; other requests are not AppleTalk's.
TEST_F(atalk_addr, get_by_phase_and_unknown_requests) {
    ASSERT_EQ(set_address(ifp, sat_of(0, 9, 2, 30, 31)), 0);
    struct ifreq ifr {};
    struct sockaddr_at q = sat_of(0, 0, 2);
    memcpy(&ifr.ifr_addr, &q, sizeof(q));
    ASSERT_EQ(at_control(SIOCGIFADDR, &ifr, ifp), 0);
    struct sockaddr_at got;
    memcpy(&got, &ifr.ifr_addr, sizeof(got));
    EXPECT_EQ(got.at_phase, 2);
    EXPECT_EQ(at_ntohs(got.at_first_net), 30);
    EXPECT_EQ(at_ntohs(got.at_last_net), 31);
    EXPECT_EQ(got.at_node, 9);
    q.at_phase = 1;
    memcpy(&ifr.ifr_addr, &q, sizeof(q));
    EXPECT_EQ(at_control(SIOCGIFADDR, &ifr, ifp), EADDRNOTAVAIL);
    EXPECT_EQ(at_control(SIOCGIFFLAGS, &ifr, ifp), ENOTTY);
}

// A phase 2 record keeps the interface open to the AppleTalk multicast
// address, where the cable's AARP requests and probes and DDP broadcasts
// go, once however often it is configured, until it is deleted; a phase 1
// record hears those on the broadcast address and joins nothing.
TEST_F(atalk_addr, phase2_record_joins_the_appletalk_multicast_address) {
    auto joined = [&] {
        u_int refs = 0;
        for (struct ether_multi* enm = ec.ec_multiaddrs.lh_first; enm != nullptr; enm = enm->enm_list.le_next)
            if (memcmp(enm->enm_addrlo, atmulticastaddr, 6) == 0 && memcmp(enm->enm_addrhi, atmulticastaddr, 6) == 0)
                refs += enm->enm_refcount;
        return refs;
    };
    ASSERT_EQ(set_address(ifp, sat_of(5, 9, 1, 5, 5)), 0);
    EXPECT_EQ(joined(), 0u);
    ASSERT_EQ(set_address(ifp, sat_of(0, 9, 2, 30, 31)), 0);
    EXPECT_EQ(joined(), 1u);
    ASSERT_EQ(set_address(ifp, sat_of(0, 10, 2, 30, 31)), 0);
    EXPECT_EQ(joined(), 1u);
    struct sockaddr_at held {};
    for (struct at_ifaddr* aa : records_of(ifp))
        if (aa->flags & AA_PHASE2) held = aa->address;
    held.at_phase = 2;
    ASSERT_EQ(delete_address(ifp, held), 0);
    EXPECT_EQ(joined(), 0u);
    EXPECT_EQ(ec.ec_multiaddrs.lh_first, nullptr);
}

// Setting needs the interface privilege.
TEST_F(atalk_addr, set_needs_privilege) {
    kauth_test::acting_as user(kauth_test::kUser);
    struct ifreq ifr {};
    struct sockaddr_at sat = sat_of(0, 9, 2, 30, 31);
    memcpy(&ifr.ifr_addr, &sat, sizeof(sat));
    EXPECT_EQ(at_control(SIOCSIFADDR, &ifr, ifp), EPERM);
    EXPECT_TRUE(records_of(ifp).empty());
}

// A loopback interface takes the address as given at once, with one route
// of mask net 0xffff.
TEST_F(atalk_addr, loopback_is_configured_at_once) {
    ASSERT_EQ(set_address(lo0ifp, sat_of(77, 5, 2, 77, 77)), 0);
    EXPECT_TRUE(w.sent.empty());
    auto routes = at_routes();
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].net, 77);
    EXPECT_EQ(routes[0].masknet, 0xffff);
    EXPECT_EQ(routes[0].ifp, lo0ifp);
}

// A range route that cannot be added leaves none of its blocks behind and
// leaves routes of others alone.
TEST_F(atalk_addr, failed_range_route_leaves_no_blocks) {
    // Someone else's route over 4-7 makes the second block fail.
    struct sockaddr_at dst = sat_of(4, 0, 0), mask = sat_of(0xfffc, 0, 0);
    ASSERT_EQ(rtrequest(RTM_ADD, sattocsa(&dst), ifp->if_dl->ifa_addr, sattocsa(&mask), RTF_UP, nullptr), 0);
    EXPECT_EQ(set_address(ifp, sat_of(2, 9, 2, 2, 9)), EEXIST);
    auto routes = at_routes();
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].net, 4);
    EXPECT_EQ(rtrequest(RTM_DELETE, sattocsa(&dst), nullptr, sattocsa(&mask), 0, nullptr), 0);
}

TEST(atalk_lookup, compare_and_broadcast) {
    struct sockaddr_at a = sat_of(5, 6, 2, 1, 10), b = sat_of(5, 6, 1, 20, 30);
    EXPECT_EQ(sockaddr_at_cmp(sattocsa(&a), sattocsa(&b)), 0) << "range parts are not compared";
    b.at_node = 7;
    EXPECT_LT(sockaddr_at_cmp(sattocsa(&a), sattocsa(&b)), 0);
    b = a;
    b.at_length = 6;
    EXPECT_EQ(sockaddr_at_cmp(sattocsa(&a), sattocsa(&b)), 16 - 6) << "the address bytes agree";
    struct sockaddr_at any = sat_of(0, 255);
    EXPECT_EQ(at_broadcast(&any), 1);
    struct sockaddr_at node = sat_of(0, 254);
    EXPECT_EQ(at_broadcast(&node), 0);
}

}  // namespace
