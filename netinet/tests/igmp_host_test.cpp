// The IGMP host on the host: reports on join and from the fast timer,
// version-1 and version-2 queries, suppression by other members' reports,
// the version-1 router memory and Leave Group, over the test's own group
// records and with output recorded (netinet/tests/icmp_host_world.h).

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "netinet/igmp.h"
#include "netinet/igmp_var.h"
#include "netinet/in_var.h"
#include "netinet/tests/icmp_host_world.h"
#include "sys/socketvar.h"

using namespace inet_test;

namespace {

constexpr int kIgmpProto = 2;
constexpr uint32_t kAllHosts = addr(224, 0, 0, 1);
constexpr uint32_t kGroup = addr(233, 252, 0, 1);
constexpr uint32_t kOther = addr(233, 252, 0, 2);
constexpr uint32_t kNeighbour = addr(192, 0, 2, 9);

struct Igmp : ::testing::Test {
    std::vector<uint64_t> before;
    unsigned out = 0;
    int stats_leaf = -1;
    void SetUp() override {
        setup();
        groups.clear();
        igmp_timers_on = 0;
        stats_leaf = leaf_number(kIgmpProto, "stats");
        before = stats(kIgmpProto, stats_leaf, IGMP_NSTATS);
        out = mbufs_out();
    }
    void TearDown() override {
        for (struct in_multi* inm : groups) delete inm;
        groups.clear();
        igmp_purgeif(&world()->ifp);
        igmp_purgeif(&world()->lo);
        igmp_purgeif(&world()->ifp2);
        igmp_timers_on = 0;
        clear_records();
        EXPECT_EQ(mbufs_out(), out) << "every packet freed or sent";
    }
    uint64_t delta(size_t i) { return stats(kIgmpProto, stats_leaf, IGMP_NSTATS).at(i) - before.at(i); }

    // A group joined as in_addmulti would: with in_multilock held.
    struct in_multi* join(uint32_t group, struct ifnet* ifp = &world()->ifp) {
        auto* inm = new in_multi{};
        inm->addr.s_addr = group;
        inm->ifp = ifp;
        inm->refcount = 1;
        groups.push_back(inm);
        in_multi_lock(RW_WRITER);
        EXPECT_EQ(igmp_joingroup(inm), 0);
        in_multi_unlock();
        return inm;
    }
    void leave(struct in_multi* inm) {
        in_multi_lock(RW_WRITER);
        igmp_leavegroup(inm);
        in_multi_unlock();
    }
    // Runs the fast timer n times, with softnet_lock free as the callout
    // finds it.
    void fast(int n) {
        for (int i = 0; i < n; i++) igmp_fasttimo();
    }
    // Runs the fast timer until the timer of inm runs out.
    void run_out(struct in_multi* inm) { fast(static_cast<int>(inm->timer)); }
    void slow(int n) {
        for (int i = 0; i < n; i++) igmp_slowtimo();
    }
    // Receives an IGMP message.
    void input(uint8_t type, uint8_t code, uint32_t group, uint32_t src, uint32_t dst,
               struct ifnet* ifp = &world()->ifp) {
        std::vector<uint8_t> m = {type, code, 0, 0, 0, 0, 0, 0};
        memcpy(&m[4], &group, 4);
        const uint16_t s = cksum(m.data(), m.size());
        m[2] = static_cast<uint8_t>(s >> 8), m[3] = static_cast<uint8_t>(s);
        input_raw(datagram(src, dst, kIgmpProto, m), ifp);
    }
    void input_raw(const std::vector<uint8_t>& d, struct ifnet* ifp = &world()->ifp) {
        igmp_input(chain(d, ifp), 20, kIgmpProto);
    }
};

// Checks one report, leave or query this host sent.
void check_sent(const Sent& s, uint8_t type, uint32_t group, struct ifnet* ifp) {
    const std::vector<uint8_t>& b = s.bytes;
    ASSERT_EQ(b.size(), 28u);
    EXPECT_EQ(be16(b, 2), 28);
    EXPECT_EQ(b[9], kIgmpProto);
    EXPECT_EQ(be32(b, 12), 0u) << "ip_output chooses the source";
    uint32_t dst;
    memcpy(&dst, &b[16], 4);
    EXPECT_EQ(dst, group);
    EXPECT_EQ(b[20], type);
    EXPECT_EQ(b[21], 0) << "no maximum response time";
    uint32_t g;
    memcpy(&g, &b[24], 4);
    EXPECT_EQ(g, group);
    EXPECT_EQ(cksum(&b[20], 8), 0);
    EXPECT_EQ(s.flags, IP_IGMP_MCAST);
    EXPECT_TRUE(s.imo);
    EXPECT_EQ(s.imo_ifp, ifp);
    EXPECT_EQ(s.imo_ttl, 1);
    EXPECT_EQ(s.imo_loop, 0);
    EXPECT_TRUE(s.pkthdr_ok);
}

// Joining reports at once and once more when the random timer (1 to 50
// fast ticks) runs out; 224.0.0.x and loopback groups are never reported.
TEST_F(Igmp, JoinReportsAtOnceAndAgainFromTheTimer) {
    struct in_multi* inm = join(kGroup);
    ASSERT_EQ(sent.size(), 1u);
    check_sent(sent[0], IGMP_v2_HOST_MEMBERSHIP_REPORT, kGroup, &world()->ifp);
    EXPECT_EQ(inm->state, unsigned(IGMP_DELAYING_MEMBER));
    EXPECT_GE(inm->timer, 1u);
    EXPECT_LE(inm->timer, 50u);
    EXPECT_EQ(igmp_timers_on, 1);
    fast(static_cast<int>(inm->timer) - 1);
    EXPECT_EQ(sent.size(), 1u);
    fast(1);
    ASSERT_EQ(sent.size(), 2u);
    check_sent(sent[1], IGMP_v2_HOST_MEMBERSHIP_REPORT, kGroup, &world()->ifp);
    EXPECT_EQ(inm->state, unsigned(IGMP_IDLE_MEMBER));
    EXPECT_EQ(igmp_timers_on, 0) << "nothing left to time";
    EXPECT_EQ(delta(IGMP_STAT_SND_REPORTS), 2u);

    struct in_multi* local = join(addr(224, 0, 0, 251));
    struct in_multi* lo = join(kOther, &world()->lo);
    EXPECT_EQ(sent.size(), 2u);
    for (struct in_multi* x : {local, lo}) {
        EXPECT_EQ(x->state, unsigned(IGMP_IDLE_MEMBER));
        EXPECT_EQ(x->timer, 0u);
    }
    leave(local);
    leave(lo);
    EXPECT_EQ(sent.size(), 2u) << "nor do they leave";
    leave(inm);
    ASSERT_EQ(sent.size(), 3u);
    check_sent(sent[2], IGMP_HOST_LEAVE_MESSAGE, kGroup, &world()->ifp);
}

// A version-1 query (to all hosts, no response time) reports every group
// after a delay, marks the router version 1 so that reports are version
// 1 and no leave is sent, and 540 slow ticks after the last such query
// version 2 returns.
TEST_F(Igmp, Version1RouterIsRememberedFor540SlowTicks) {
    struct in_multi* a = join(kGroup);
    run_out(a);
    struct in_multi* local = join(addr(224, 0, 0, 9));
    clear_records();

    input(IGMP_HOST_MEMBERSHIP_QUERY, 0, 0, kNeighbour, kAllHosts);
    EXPECT_EQ(delta(IGMP_STAT_RCV_QUERIES), 1u);
    EXPECT_EQ(raw.size(), 1u) << "raw sockets see it too";
    EXPECT_EQ(a->state, unsigned(IGMP_DELAYING_MEMBER));
    EXPECT_GE(a->timer, 1u);
    EXPECT_LE(a->timer, 50u);
    EXPECT_EQ(local->timer, 0u);
    run_out(a);
    ASSERT_EQ(sent.size(), 1u);
    check_sent(sent[0], IGMP_v1_HOST_MEMBERSHIP_REPORT, kGroup, &world()->ifp);

    struct in_multi* b = join(kOther);
    ASSERT_EQ(sent.size(), 2u);
    check_sent(sent[1], IGMP_v1_HOST_MEMBERSHIP_REPORT, kOther, &world()->ifp);
    run_out(b);
    leave(a);
    EXPECT_EQ(sent.size(), 3u) << "no leave while a version-1 router is there";

    slow(539);
    struct in_multi* c = join(addr(233, 252, 0, 3));
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3].bytes[20], IGMP_v1_HOST_MEMBERSHIP_REPORT) << "539 ticks: still version 1";
    slow(1);
    run_out(c);
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[4].bytes[20], IGMP_v2_HOST_MEMBERSHIP_REPORT);
    leave(b);
    ASSERT_EQ(sent.size(), 6u);
    check_sent(sent[5], IGMP_HOST_LEAVE_MESSAGE, kOther, &world()->ifp);

    // A version-1 query must go to all hosts.
    clear_records();
    input(IGMP_HOST_MEMBERSHIP_QUERY, 0, 0, kNeighbour, kGroup);
    EXPECT_EQ(delta(IGMP_STAT_RCV_BADQUERIES), 1u);
    EXPECT_TRUE(raw.empty());
}

// A version-2 query asks for reports within its maximum response time
// (tenths of a second; two per fast tick, at least one tick): idle, lazy
// and awakening groups and delaying ones due later start a timer within
// it, sooner ones keep theirs, sleeping ones awaken.  A group-specific
// query (sent to the group) touches that group only.
TEST_F(Igmp, Version2QueriesFollowTheMaximumResponseTime) {
    struct in_multi* idle = join(kGroup);
    struct in_multi* late = join(kOther);
    struct in_multi* soon = join(addr(233, 252, 0, 3));
    struct in_multi* sleeping = join(addr(233, 252, 0, 4));
    struct in_multi* lazy = join(addr(233, 252, 0, 5));
    struct in_multi* local = join(addr(224, 0, 0, 5));
    idle->state = IGMP_IDLE_MEMBER, idle->timer = 0;
    late->timer = 40;
    soon->timer = 3;
    sleeping->state = IGMP_SLEEPING_MEMBER, sleeping->timer = 0;
    lazy->state = IGMP_LAZY_MEMBER, lazy->timer = 0;

    input(IGMP_HOST_MEMBERSHIP_QUERY, 20, 0, kNeighbour, kAllHosts);  // 2 s: 10 ticks
    for (struct in_multi* x : {idle, late, lazy}) {
        EXPECT_EQ(x->state, unsigned(IGMP_DELAYING_MEMBER));
        EXPECT_GE(x->timer, 1u);
        EXPECT_LE(x->timer, 10u);
    }
    EXPECT_EQ(soon->timer, 3u);
    EXPECT_EQ(sleeping->state, unsigned(IGMP_AWAKENING_MEMBER));
    EXPECT_EQ(sleeping->timer, 0u);
    EXPECT_EQ(local->timer, 0u);
    EXPECT_EQ(local->state, unsigned(IGMP_IDLE_MEMBER));

    // Maximum response time 1: one tick exactly; the awakening group goes
    // delaying too; a specific query leaves the other groups alone.
    idle->state = IGMP_IDLE_MEMBER, idle->timer = 0;
    late->state = IGMP_IDLE_MEMBER, late->timer = 0;
    input(IGMP_HOST_MEMBERSHIP_QUERY, 1, kGroup, kNeighbour, kGroup);
    EXPECT_EQ(idle->state, unsigned(IGMP_DELAYING_MEMBER));
    EXPECT_EQ(idle->timer, 1u);
    EXPECT_EQ(late->state, unsigned(IGMP_IDLE_MEMBER));
    EXPECT_EQ(sleeping->state, unsigned(IGMP_AWAKENING_MEMBER));
    input(IGMP_HOST_MEMBERSHIP_QUERY, 1, 0, kNeighbour, kAllHosts);
    EXPECT_EQ(sleeping->state, unsigned(IGMP_DELAYING_MEMBER));
    EXPECT_EQ(sleeping->timer, 1u);
    const size_t was = sent.size();
    fast(1);
    EXPECT_EQ(sent.size(), was + 5) << "every due group reported on the one tick";

    // A version-2 query to a unicast address is refused.
    clear_records();
    input(IGMP_HOST_MEMBERSHIP_QUERY, 10, 0, kNeighbour, addr(192, 0, 2, 1));
    EXPECT_EQ(delta(IGMP_STAT_RCV_BADQUERIES), 1u);
    EXPECT_TRUE(raw.empty());
}

// Another member's report for a group we are about to report cancels
// ours; how the state changes depends on the versions involved.
TEST_F(Igmp, ReportsByOthersSuppressOurs) {
    struct {
        const char* what;
        uint8_t report;
        bool v1_router;
        unsigned from, to;
    } cases[] = {
        {"v2 report, delaying", IGMP_v2_HOST_MEMBERSHIP_REPORT, false, IGMP_DELAYING_MEMBER, IGMP_SLEEPING_MEMBER},
        {"v2 report, delaying, v1 router", IGMP_v2_HOST_MEMBERSHIP_REPORT, true, IGMP_DELAYING_MEMBER,
         IGMP_LAZY_MEMBER},
        {"v2 report, idle", IGMP_v2_HOST_MEMBERSHIP_REPORT, false, IGMP_IDLE_MEMBER, IGMP_SLEEPING_MEMBER},
        {"v2 report, lazy", IGMP_v2_HOST_MEMBERSHIP_REPORT, false, IGMP_LAZY_MEMBER, IGMP_SLEEPING_MEMBER},
        {"v2 report, awakening", IGMP_v2_HOST_MEMBERSHIP_REPORT, false, IGMP_AWAKENING_MEMBER,
         IGMP_SLEEPING_MEMBER},
        {"v1 report, delaying", IGMP_v1_HOST_MEMBERSHIP_REPORT, false, IGMP_DELAYING_MEMBER, IGMP_LAZY_MEMBER},
        {"v1 report, idle", IGMP_v1_HOST_MEMBERSHIP_REPORT, false, IGMP_IDLE_MEMBER, IGMP_LAZY_MEMBER},
        {"v1 report, awakening", IGMP_v1_HOST_MEMBERSHIP_REPORT, false, IGMP_AWAKENING_MEMBER, IGMP_LAZY_MEMBER},
        {"v1 report, sleeping", IGMP_v1_HOST_MEMBERSHIP_REPORT, false, IGMP_SLEEPING_MEMBER,
         IGMP_SLEEPING_MEMBER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        struct in_multi* inm = join(kGroup);
        inm->rti->rti_type = c.v1_router ? IGMP_v1_ROUTER : IGMP_v2_ROUTER;
        inm->state = c.from;
        if (c.from != IGMP_DELAYING_MEMBER) inm->timer = 0;
        clear_records();
        const uint64_t ours = delta(IGMP_STAT_RCV_OURREPORTS);
        input(c.report, 0, kGroup, kNeighbour, kGroup);
        EXPECT_EQ(inm->state, c.to);
        EXPECT_EQ(inm->timer, 0u);
        EXPECT_EQ(delta(IGMP_STAT_RCV_OURREPORTS) - ours, 1u);
        EXPECT_EQ(raw.size(), 1u);
        fast(60);
        EXPECT_TRUE(sent.empty()) << "our report was suppressed";
        groups.clear();
        delete inm;
        igmp_purgeif(&world()->ifp);
    }
    // A report for a group we have not joined changes nothing of ours.
    struct in_multi* inm = join(kGroup);
    const unsigned t = inm->timer;
    input(IGMP_v2_HOST_MEMBERSHIP_REPORT, 0, kOther, kNeighbour, kOther);
    EXPECT_EQ(inm->timer, t);
    // A report whose group is not its destination is refused.
    clear_records();
    input(IGMP_v2_HOST_MEMBERSHIP_REPORT, 0, kGroup, kNeighbour, kOther);
    EXPECT_EQ(delta(IGMP_STAT_RCV_BADREPORTS), 1u);
    EXPECT_TRUE(raw.empty());
    EXPECT_EQ(inm->timer, t);
}

// A report from a host without an address reaches raw sockets with the
// subnet of the receiving interface as its source.
TEST_F(Igmp, ReportFromNoAddressShowsTheSubnet) {
    input(IGMP_v2_HOST_MEMBERSHIP_REPORT, 0, kGroup, 0, kGroup);
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(be32(raw[0].bytes, 12), 0xc0000200u);
    EXPECT_EQ(raw[0].off, 20);
    EXPECT_EQ(raw[0].proto, kIgmpProto);
}

// Queries and reports on a loopback interface change nothing, yet reach
// raw sockets.
TEST_F(Igmp, LoopbackChangesNothing) {
    struct in_multi* inm = join(kGroup, &world()->lo);
    input(IGMP_HOST_MEMBERSHIP_QUERY, 0, 0, addr(127, 0, 0, 1), kAllHosts, &world()->lo);
    input(IGMP_HOST_MEMBERSHIP_QUERY, 100, 0, addr(127, 0, 0, 1), kAllHosts, &world()->lo);
    EXPECT_EQ(inm->state, unsigned(IGMP_IDLE_MEMBER));
    EXPECT_EQ(inm->timer, 0u);
    EXPECT_EQ(raw.size(), 2u);
    EXPECT_EQ(delta(IGMP_STAT_RCV_QUERIES), 2u);
    EXPECT_TRUE(sent.empty());
    // Nor did it make a router record for the loopback: a join on the
    // Ethernet still reports version 2 after a version-1 query on lo0.
    input(IGMP_HOST_MEMBERSHIP_QUERY, 0, 0, addr(127, 0, 0, 1), kAllHosts, &world()->lo);
    join(kOther);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes[20], IGMP_v2_HOST_MEMBERSHIP_REPORT);
}

// Short messages and bad checksums are counted and dropped.
TEST_F(Igmp, MalformedMessagesAreDropped) {
    input_raw(datagram(kNeighbour, kGroup, kIgmpProto, {IGMP_HOST_MEMBERSHIP_QUERY, 0, 0xee, 0xff}));
    EXPECT_EQ(delta(IGMP_STAT_RCV_TOOSHORT), 1u);
    std::vector<uint8_t> m = {IGMP_v2_HOST_MEMBERSHIP_REPORT, 0, 0, 0, 233, 252, 0, 1};
    input_raw(datagram(kNeighbour, kGroup, kIgmpProto, m));
    EXPECT_EQ(delta(IGMP_STAT_RCV_BADSUM), 1u);
    EXPECT_EQ(delta(IGMP_STAT_RCV_TOTAL), 2u);
    EXPECT_TRUE(raw.empty());
    // Other types pass unchanged.
    m = {IGMP_DVMRP, 0, 0, 0, 0, 0, 0, 0};
    const uint16_t s = cksum(m.data(), m.size());
    m[2] = static_cast<uint8_t>(s >> 8), m[3] = static_cast<uint8_t>(s);
    const std::vector<uint8_t> d = datagram(kNeighbour, kGroup, kIgmpProto, m);
    input_raw(d);
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].bytes, d);
}

// Purging an interface forgets its router: version 2 again.
TEST_F(Igmp, PurgeForgetsTheRouter) {
    input(IGMP_HOST_MEMBERSHIP_QUERY, 0, 0, kNeighbour, kAllHosts);
    join(kGroup);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes[20], IGMP_v1_HOST_MEMBERSHIP_REPORT);
    for (struct in_multi* inm : groups) delete inm;
    groups.clear();
    igmp_purgeif(&world()->ifp);
    join(kGroup);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].bytes[20], IGMP_v2_HOST_MEMBERSHIP_REPORT);
}

// Groups a socket still holds when their interface is purged keep no
// hold on the freed router record, which another interface may get next.
TEST_F(Igmp, GroupsOutlivingAPurgeForgetItsRouter) {
    struct in_multi* inm = join(kGroup);
    input(IGMP_HOST_MEMBERSHIP_QUERY, 0, 0, kNeighbour, kAllHosts);
    EXPECT_EQ(inm->state, unsigned(IGMP_DELAYING_MEMBER));
    igmp_purgeif(&world()->ifp);
    // tst1 meets a version-1 router: its new record.
    input(IGMP_HOST_MEMBERSHIP_QUERY, 0, 0, addr(203, 0, 113, 9), kAllHosts, &world()->ifp2);
    clear_records();
    run_out(inm);
    ASSERT_EQ(sent.size(), 1u);
    check_sent(sent[0], IGMP_v2_HOST_MEMBERSHIP_REPORT, kGroup, &world()->ifp);
    leave(inm);
    ASSERT_EQ(sent.size(), 2u);
    check_sent(sent[1], IGMP_HOST_LEAVE_MESSAGE, kGroup, &world()->ifp);
}

}  // namespace
