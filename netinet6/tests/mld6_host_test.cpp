// IPv6 group records and the MLD host on the host: reports on join and
// from the timers in virtual time, the query delay rules, suppression,
// done messages, silent groups, memberships, the parking store and the
// listings (netinet6/tests/icmp6_host_world.h).

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "netinet6/icmp6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/mld6_var.h"
#include "netinet6/tests/icmp6_host_world.h"
#include "sys/callout.h"
#include "sys/clock_intr.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/mutex.h"
#include "sys/sockio.h"
#include "sys/sysctl.h"
#include "tests/host/host_threads.h"

using namespace icmp6_test;

namespace {

// Drives the group records and the MLD host code against the shared world, with time moved by
// hand. Tests join groups, feed in messages with receive, run the timers with wait_ms and then
// read the global lists sent and mcast_ops, which grow until clear_records. join, leave and the
// clock step need softnet_lock free when they are called, since the first two take it themselves.
// TearDown compares the mbuf count with the one SetUp took after bringing the world up.
struct Mld : ::testing::Test {
    unsigned out = 0;
    std::vector<uint64_t> before;
    void SetUp() override {
        setup();
        before = icmp6_stats();
        out = mbufs_out();
    }
    void TearDown() override {
        clear_records();
        EXPECT_EQ(mbufs_out(), out) << "every packet freed or sent";
    }
    struct ifnet* eth() { return &world()->eth.ifp; }
    struct in6_multi* join(const struct in6_addr& g, int delay = 0, struct ifnet* ifp = nullptr) {
        // Starts at a value that is not success, so the check below also proves that in6_addmulti
        // wrote the result.
        int error = -1;
        struct in6_addr a = g;
        mutex_enter(softnet_lock);
        struct in6_multi* in6m = in6_addmulti(&a, ifp != nullptr ? ifp : eth(), &error, delay);
        mutex_exit(softnet_lock);
        EXPECT_EQ(error, 0);
        return in6m;
    }
    void leave(struct in6_multi* in6m) {
        mutex_enter(softnet_lock);
        in6_delmulti(in6m);
        mutex_exit(softnet_lock);
    }
    // Reports, done messages and their destinations sent since the last clear.
    std::vector<std::pair<uint8_t, struct in6_addr>> mld_sent() {
        std::vector<std::pair<uint8_t, struct in6_addr>> v;
        for (const Sent& s : sent) {
            struct in6_addr d;
            memcpy(&d, &s.bytes[24], 16);
            v.push_back({s.bytes.at(40), d});
        }
        return v;
    }
    // An MLD message received on tst0 from a neighbour.
    void receive(uint8_t type, uint16_t maxdelay_ms, const struct in6_addr& group, uint32_t mflags = 0,
                 const struct in6_addr& src = zoned("fe80::2", 0)) {
        struct in6_addr g = group;
        // A multicast group loses its embedded zone here because the message carries the wire
        // form. Other addresses pass unchanged.
        g.s6_addr16[1] = IN6_IS_ADDR_MULTICAST(&g) ? 0 : g.s6_addr16[1];
        // Twenty bytes follow the 4-byte ICMPv6 header: the delay in milliseconds, high byte first
        // (1000 is 0x03, 0xe8), two reserved bytes and the group.
        std::vector<uint8_t> body = {static_cast<uint8_t>(maxdelay_ms >> 8), static_cast<uint8_t>(maxdelay_ms), 0, 0};
        body.insert(body.end(), reinterpret_cast<uint8_t*>(&g), reinterpret_cast<uint8_t*>(&g) + 16);
        // A general query names :: and goes to all nodes; any other message goes to the address it
        // names.
        const struct in6_addr dst = IN6_IS_ADDR_UNSPECIFIED(&group) ? a6("ff02::1") : g;
        input(chain(icmp6_packet(src, dst, type, 0, body, 1), eth(), mflags));
    }
    // Advances virtual time with softnet_lock free, as the callouts find it.
    void wait_ms(int ms) { host::clock_advance((ms * hz + 999) / 1000); }
};

// The number the tree gave net.inet6.<leaf>.
int node_number(const char* leaf) {
    // The number is looked up by name instead of being fixed in the test. The query lists the
    // children of net.inet6.
    int q[3] = {4, AF_INET6, SYSCTL_OP_QUERY};
    std::vector<struct sysctlnode> nodes(64);
    // In bytes both ways: the room offered on the way in, the size of the nodes returned on the
    // way out.
    size_t len = nodes.size() * sizeof(struct sysctlnode);
    struct sysctlnode qn = {};
    // The query node has to state the structure version it was built with.
    qn.sysctl_flags = SYSCTL_VERSION;
    EXPECT_EQ(old_sysctl(q, 3, nodes.data(), &len, &qn, sizeof qn, curlwp), 0);
    for (size_t i = 0; i < len / sizeof(struct sysctlnode); i++)
        if (strcmp(nodes[i].sysctl_name, leaf) == 0) return nodes[i].sysctl_num;
    // The 0 returned next is no valid answer; the failure recorded here is what marks the test.
    ADD_FAILURE() << "no node " << leaf;
    return 0;
}

// The zone is part of these constants, so comparing them with a captured destination checks the
// zone as well.
const struct in6_addr kGroup = zoned("ff02::1:ff00:1", 1);
const struct in6_addr kGroup2 = zoned("ff02::1:ff00:2", 1);

TEST_F(Mld, AJoinReportsAtOnceAndAgainWithinTenSeconds) {
    struct in6_multi* in6m = join(kGroup);
    ASSERT_NE(in6m, nullptr);
    ASSERT_EQ(sent.size(), 1u);
    const Sent& s = sent[0];
    // 40 bytes of fixed header and 24 of MLD message, the latter being 8 bytes of header and the
    // 16-byte group.
    EXPECT_EQ(s.bytes.size(), 64u);
    EXPECT_EQ(s.bytes[40], MLD_LISTENER_REPORT);
    EXPECT_EQ(0, memcmp(&s.bytes[24], &kGroup, 16)) << "to the group";
    EXPECT_EQ(0, memcmp(&s.bytes[8], &world()->ll.addr.sin6_addr, 16)) << "from the link-local address";
    // The group starts at 40 + 8 = 48, and its second word, where a zone would sit, is at 50.
    EXPECT_EQ(be16(s.bytes, 48 + 2), 0u) << "the group in the message has no zone";
    EXPECT_EQ(s.bytes[48 + 1], 0x02);
    EXPECT_TRUE(icmp6_sum_ok(s.bytes));
    EXPECT_TRUE(s.hbh) << "with the router-alert option";
    // The packet options leave the hop limit unset; the limit of 1 comes from the multicast
    // options checked below.
    EXPECT_EQ(s.po_hlim, -1);
    EXPECT_TRUE(s.im6o);
    EXPECT_EQ(s.im6o_ifp, eth());
    EXPECT_EQ(s.im6o_hlim, 1);
    EXPECT_EQ(s.im6o_loop, 0);
    EXPECT_EQ(s.flags, 0);
    EXPECT_EQ(in6m->state, static_cast<uint32_t>(MLD_STATE_REPORTED_LAST));
    // The first report has armed the timer for its repeat.
    EXPECT_NE(in6m->timer, IN6M_NO_TIMER);
    ASSERT_EQ(mcast_ops.size(), 1u);
    EXPECT_EQ(mcast_ops[0].cmd, SIOCADDMULTI);
    // Compared with the snapshot from SetUp, as the counters carry over from earlier tests.
    EXPECT_EQ(icmp6_stats()[ICMP6_STAT_OUTHIST + MLD_LISTENER_REPORT] - before[ICMP6_STAT_OUTHIST + MLD_LISTENER_REPORT],
              1u);

    // Long enough for the repeat however its delay was chosen, after which no timer remains.
    wait_ms(10000);
    EXPECT_EQ(sent.size(), 2u) << "the repeated unsolicited report";
    EXPECT_EQ(in6m->timer, IN6M_NO_TIMER);
    leave(in6m);
}

// A link-local address not yet known to be ours on this link (being
// checked, or back on a link it has not been checked on) must not be
// claimed as the report's source: it goes from :: instead.
TEST_F(Mld, AReportClaimsTheLinkLocalAddressOnlyOnceItIsUsable) {
    struct Row {
        uint32_t flags6;
        bool unspecified;
    };
    // Each row sets at most one of the two flags, so each flag alone has to cause the unspecified
    // source.
    const Row rows[] = {{0, false}, {IN6_IFF_TENTATIVE, true}, {IN6_IFF_DETACHED, true}};
    struct in6_ifaddr& ll = world()->ll;
    const uint32_t saved = ll.flags6;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.flags6);
        sent.clear();
        // Both flags are cleared first, so nothing carries over from the row before.
        ll.flags6 = (saved & ~(IN6_IFF_TENTATIVE | IN6_IFF_DETACHED)) | r.flags6;
        struct in6_multi* in6m = join(kGroup);
        ASSERT_NE(in6m, nullptr);
        ASSERT_EQ(sent.size(), 1u);
        const struct in6_addr any = {};
        EXPECT_EQ(0, memcmp(&sent[0].bytes[8], r.unspecified ? &any : &ll.addr.sin6_addr, 16));
        // The flag goes with the source :: and must be absent when a real source is used.
        EXPECT_EQ(sent[0].flags, r.unspecified ? IPV6_UNSPECSRC : 0);
        EXPECT_TRUE(icmp6_sum_ok(sent[0].bytes));
        // The record has to go, or the next row's join would only raise its count and send no
        // report.
        leave(in6m);
    }
    // The address belongs to the shared world and must go back as it was found.
    ll.flags6 = saved;
}

TEST_F(Mld, AllNodesAndInterfaceLocalGroupsAreSilent) {
    // In turn the all-nodes group, a group of interface-local scope and one of the reserved scope
    // 0.
    for (const char* g : {"ff02::1", "ff01::5", "ff00::5"}) {
        SCOPED_TRACE(g);
        clear_records();
        struct in6_multi* in6m = join(zoned(g, 1));
        ASSERT_NE(in6m, nullptr);
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(in6m->timer, IN6M_NO_TIMER);
        // This state would normally call for a done message on the last leave, so silence
        // afterwards comes from the group itself.
        in6m->state = MLD_STATE_REPORTED_LAST;  // even so, no done message
        leave(in6m);
        EXPECT_TRUE(sent.empty());
        // The interface is still told of the join and the leave; only the MLD messages are held
        // back.
        ASSERT_EQ(mcast_ops.size(), 2u);
        EXPECT_EQ(mcast_ops[1].cmd, SIOCDELMULTI);
    }
}

TEST_F(Mld, ADelayedJoinReportsWhenItsTimerRunsOut) {
    // The delay is in ticks, so hz means one second. A non-zero delay puts off even the first
    // report.
    struct in6_multi* in6m = join(kGroup, hz);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(in6m->state, static_cast<uint32_t>(MLD_STATE_REPORT_PENDING));
    // A delay of 0 would otherwise ask for an immediate answer, which makes this the strongest
    // query to ignore.
    receive(MLD_LISTENER_QUERY, 0, a6("::"));
    EXPECT_TRUE(sent.empty()) << "queries pass over a pending first report";
    wait_ms(1000);
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes[40], MLD_LISTENER_REPORT);
    EXPECT_EQ(in6m->state, static_cast<uint32_t>(MLD_STATE_REPORTED_LAST));
    leave(in6m);
}

TEST_F(Mld, AQueryShortensOnlyLongerTimers) {
    struct in6_multi* a = join(kGroup);
    struct in6_multi* b = join(kGroup2);
    // Timers as left by reports: 500 ms and 5 s to go.
    auto arm = [](struct in6_multi* m, int ticks) {
        (void)callout_stop(&m->timer_ch);
        // The tick count, the wall-clock expiry and the callout describe one deadline and must
        // agree, or the time left would depend on which is read.
        m->timer = ticks;
        struct timeval now;
        microtime(&now);
        // Widened before multiplying, because five seconds of ticks times a million can pass 32
        // bits. hz / 2 ticks give 500000 us.
        const int64_t us = static_cast<int64_t>(ticks) * 1000000 / hz;
        m->timer_expire.tv_sec = now.tv_sec + us / 1000000;
        m->timer_expire.tv_usec = now.tv_usec + us % 1000000;
        callout_schedule(&m->timer_ch, ticks);
    };
    // Held across both calls so that the two timers are set as one step with respect to the MLD
    // code.
    mutex_enter(softnet_lock);
    arm(a, hz / 2);
    arm(b, 5 * hz);
    mutex_exit(softnet_lock);
    // Drops the reports sent by the joins, so that the count of 2 below comes from the query
    // alone.
    clear_records();
    receive(MLD_LISTENER_QUERY, 1000, a6("::"));
    EXPECT_EQ(a->timer, hz / 2) << "500 ms left is below the 1000 ms delay";
    // The new delay is chosen within the query's limit, so only a range can be checked, not an
    // exact value.
    EXPECT_LE(b->timer, 1 + hz) << "5 s left is cut to the delay";
    EXPECT_GE(b->timer, 1);
    // With hz at 100 this rounds up to 101 ticks, the upper bound of 1 + hz allowed above.
    wait_ms(1001);
    EXPECT_EQ(sent.size(), 2u) << "both reported within the query's delay";

    // A query naming one group leaves the other alone; delay 0 reports now.
    clear_records();
    receive(MLD_LISTENER_QUERY, 0, kGroup2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(0, memcmp(&sent[0].bytes[24], &kGroup2, 16));
    EXPECT_EQ(b->state, static_cast<uint32_t>(MLD_STATE_REPORTED_LAST));
    leave(a);
    leave(b);
}

TEST_F(Mld, ReportsFromOthersSuppressOursButOurOwnLoopedOnesDoNot) {
    struct in6_multi* in6m = join(kGroup);
    ASSERT_NE(in6m->timer, IN6M_NO_TIMER);
    // M_LOOP marks the message as this node's own, so the timer and state must stay as they are.
    receive(MLD_LISTENER_REPORT, 0, kGroup, M_LOOP);
    EXPECT_NE(in6m->timer, IN6M_NO_TIMER);
    EXPECT_EQ(in6m->state, static_cast<uint32_t>(MLD_STATE_REPORTED_LAST));
    receive(MLD_LISTENER_REPORT, 0, kGroup, 0, a6("2001:db8::2"));
    EXPECT_NE(in6m->timer, IN6M_NO_TIMER) << "only link-local sources count";
    // The default source fe80::2 is link-local, so this report counts: the pending one is
    // cancelled and the state changes hands.
    receive(MLD_LISTENER_REPORT, 0, kGroup);
    EXPECT_EQ(in6m->timer, IN6M_NO_TIMER);
    EXPECT_EQ(in6m->state, static_cast<uint32_t>(MLD_STATE_OTHER_REPORTED));
    clear_records();
    leave(in6m);
    EXPECT_TRUE(sent.empty()) << "no done message when another listener reported last";
}

TEST_F(Mld, TheLastLeaveSendsDoneWhenThisNodeReportedLast) {
    struct in6_multi* in6m = join(kGroup);
    // A second join returns the same record and only raises its count.
    EXPECT_EQ(join(kGroup), in6m);
    EXPECT_EQ(in6m->refcount, 2u);
    // net.inet6.multicast.1: 36 bytes a record, the owning address first.
    int name[4] = {4, AF_INET6, node_number("multicast"), 1};
    // A null buffer asks only how much room is needed.
    size_t len = 0;
    ASSERT_EQ(old_sysctl(name, 4, nullptr, &len, nullptr, 0, curlwp), 0);
    ASSERT_EQ(len, 36u) << "the length needed";
    // The 8 spare bytes show that a length of 36 is the record's own size and not the end of the
    // buffer.
    uint8_t buf[36 + 8];
    len = sizeof buf;
    ASSERT_EQ(old_sysctl(name, 4, buf, &len, nullptr, 0, curlwp), 0);
    ASSERT_EQ(len, 36u);
    // The record holds the owning address at 0, the group at 16 and the count at 32.
    EXPECT_EQ(0, memcmp(buf, &world()->ll.addr.sin6_addr, 16));
    EXPECT_EQ(0, memcmp(buf + 16, &kGroup, 16));
    uint32_t rc;
    memcpy(&rc, buf + 32, 4);
    EXPECT_EQ(rc, 2u);
    // The last number is the interface index, and no interface has index 99.
    name[3] = 99;
    EXPECT_EQ(old_sysctl(name, 4, nullptr, &len, nullptr, 0, curlwp), ENODEV);

    clear_records();
    // The count falls from 2 to 1, so nothing is sent and the interface keeps its filter.
    leave(in6m);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(mcast_ops.empty());
    EXPECT_EQ(in6_lookup_multi(&kGroup, eth()), in6m);
    leave(in6m);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes[40], MLD_LISTENER_DONE);
    // Done messages go to the link's all-routers group, not to the group being left.
    const struct in6_addr all_routers = zoned("ff02::2", 1);
    EXPECT_EQ(0, memcmp(&sent[0].bytes[24], &all_routers, 16));
    EXPECT_EQ(in6_lookup_multi(&kGroup, eth()), nullptr);
}

TEST_F(Mld, JoinsFailCleanly) {
    int error = 0;
    struct in6_addr g = kGroup;
    // Makes the interface refuse the request, so the join has to back out after it has started.
    mcast_error = EOPNOTSUPP;
    mutex_enter(softnet_lock);
    EXPECT_EQ(in6_addmulti(&g, eth(), &error, 0), nullptr);
    EXPECT_EQ(error, EOPNOTSUPP) << "the interface's refusal";
    mcast_error = 0;
    // A refused join must leave no record behind, or a later join would find it and never ask the
    // interface again.
    EXPECT_EQ(in6_lookup_multi(&g, eth()), nullptr);
    EXPECT_EQ(in6_addmulti(&g, &world()->eth2.ifp, &error, 0), nullptr);
    EXPECT_EQ(error, EADDRNOTAVAIL) << "no IPv6 address on tst1";
    mutex_exit(softnet_lock);
    EXPECT_TRUE(sent.empty());
}

TEST_F(Mld, MembershipsLoseTheirRecordWhenItGoes) {
    int error = -1;
    struct in6_addr g = kGroup;
    struct in6_multi_mship* imm = in6_joingroup(eth(), &g, &error, 0);
    ASSERT_NE(imm, nullptr);
    EXPECT_EQ(error, 0);
    // The address holds the membership; the record's last join goes
    // elsewhere.
    ilist<&in6_multi_mship::link>(world()->global.memberships).insert_head(imm);
    // Drops the record's only join while imm still points at it. The record can clear that pointer
    // only because imm was put on the address's list.
    leave(imm->multi);
    EXPECT_EQ(imm->multi, nullptr) << "the record went and the membership knows";
    // Unlinked before in6_leavegroup gives imm up, or the shared address would keep a dangling
    // entry.
    ilist<&in6_multi_mship::link>::remove(imm);
    EXPECT_EQ(in6_leavegroup(imm), 0);
}

TEST_F(Mld, RecordsParkWhileTheInterfaceHasNoAddressAndComeBack) {
    struct ifnet* ifp = &world()->eth2.ifp;
    struct in6_ifaddr a = {}, b = {};
    // The parking store must exist for the interface before any record can be parked there.
    in6_createmkludge(ifp);
    add_addr(ifp, &a, zoned("fe80::1", 2));
    struct in6_multi* in6m = join(zoned("ff02::1:ff00:7", 2), 0, ifp);
    ASSERT_NE(in6m, nullptr);
    EXPECT_EQ(in6m->ia, &a);
    // One reference is the address's own; the other is held by the record that points to it.
    EXPECT_EQ(a.ifa.ifa_refcnt, 2u);

    // The only address goes: the record is parked.
    remove_addr(ifp, &a);
    // Called once the address is off the interface's list, so the search for another address
    // cannot find the one leaving.
    in6_savemkludge(&a);
    EXPECT_EQ(in6m->ia, nullptr);
    EXPECT_EQ(a.ifa.ifa_refcnt, 1u);
    EXPECT_EQ(a.multiaddrs.lh_first, nullptr);

    // Listed by the parking listing, 20 bytes a record.
    int name[3] = {4, AF_INET6, node_number("multicast_kludge")};
    int full[4] = {name[0], name[1], name[2], 2};
    uint8_t buf[64];
    size_t len = sizeof buf;
    ASSERT_EQ(old_sysctl(full, 4, buf, &len, nullptr, 0, curlwp), 0);
    // 16 bytes of group and a 4-byte count; a parked record has no owning address to list.
    ASSERT_EQ(len, 20u);
    EXPECT_EQ(0, memcmp(buf, &in6m->addr, 16));
    uint32_t rc;
    memcpy(&rc, buf + 16, 4);
    EXPECT_EQ(rc, 1u);
    EXPECT_EQ(old_sysctl(name, 3, buf, &len, nullptr, 0, curlwp), EINVAL) << "an interface index is needed";

    // A new address takes the record back.
    add_addr(ifp, &b, zoned("fe80::5", 2));
    // The same record returns with its count, now holding a reference on b, so pointers kept by
    // members stay valid.
    in6_restoremkludge(&b, ifp);
    EXPECT_EQ(in6m->ia, &b);
    EXPECT_EQ(b.ifa.ifa_refcnt, 2u);
    EXPECT_EQ(in6_lookup_multi(&in6m->addr, ifp), in6m);

    // With another address present, the records move over to it.
    add_addr(ifp, &a, zoned("fe80::1", 2));
    remove_addr(ifp, &b);
    // With a on the interface the record moves directly and is not parked; b loses the reference
    // the record held.
    in6_savemkludge(&b);
    EXPECT_EQ(in6m->ia, &a);
    EXPECT_EQ(b.ifa.ifa_refcnt, 1u);

    // Detach: parked records are dropped, the store goes.
    remove_addr(ifp, &a);
    // No address is left this time, so the record is parked again and the purge below has
    // something to drop.
    in6_savemkludge(&a);
    clear_records();
    // Drops the record without a leave, so in6m must not be used after this. The interface is told
    // once to remove the group.
    in6_purgemkludge(ifp);
    ASSERT_EQ(mcast_ops.size(), 1u);
    EXPECT_EQ(mcast_ops[0].cmd, SIOCDELMULTI);
    EXPECT_EQ(in6_mk.lh_first, nullptr);
}

TEST_F(Mld, QueriesOnLoopbackAndFromAfarAreIgnored) {
    struct in6_multi* in6m = join(kGroup);
    // Lets the repeat of the join's report go out first, so that any later report can only be an
    // answer to a query.
    wait_ms(10000);
    clear_records();
    receive(MLD_LISTENER_QUERY, 0, a6("::"), 0, a6("2001:db8::2"));
    EXPECT_TRUE(sent.empty()) << "a query from a global address";
    receive(MLD_LISTENER_QUERY, 0, a6("2001:db8::5"));
    EXPECT_TRUE(sent.empty()) << "a query naming a unicast address";
    // The control case: the same general query from the default link-local source is answered, so
    // the silence above was due to the source and the group named.
    receive(MLD_LISTENER_QUERY, 0, a6("::"));
    EXPECT_EQ(sent.size(), 1u);
    leave(in6m);
}

}  // namespace
