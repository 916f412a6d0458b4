// AARP and DDP on the host: resolution, answers, learning and ageing of
// the table over a recording interface; the DDP checksum, lengths and
// headers; delivery to DDP sockets, forwarding and binding.

#include "appletalk/tests/at_host_setup.h"

#include "kern/subr_log_seam.h"
#include "sys/errno.h"
#include "sys/protosw.h"

using namespace at_host;

namespace {

// An interface with a configured phase 2 address: range 100-200, node 7.
class atalk_net : public at_test {
protected:
    struct at_ifaddr* aa = nullptr;
    uint16_t net = 0;
    void SetUp() override {
        at_test::SetUp();
        ASSERT_EQ(set_address(ifp, sat_of(150, 7, 2, 100, 200)), 0);
        aa = records_of(ifp).at(0);
        net = at_ntohs(aa->address.at_net);
        w.sent.clear();
    }
    struct aarp_entry* entry(uint16_t n, uint8_t node) {
        for (struct aarp_entry& e : aarptab)
            if (e.flags != 0 && at_ntohs(e.network) == n && e.node == node) return &e;
        return nullptr;
    }
    struct mbuf* data(int len) {
        std::vector<uint8_t> b(static_cast<size_t>(len), 0x5a);
        return packet(b, nullptr);
    }
};

// ---- AARP.

// A request from a node on our network for our address makes a complete
// entry for the asker and is answered with our Ethernet address, in a
// SNAP frame straight to the asker.
TEST_F(atalk_net, request_for_us_is_answered_and_learned) {
    aarpinput(ifp, packet(aarp_packet(AARPOP_REQUEST, kPeer, net, 42, nullptr, net, 7), ifp));
    ASSERT_EQ(w.sent.size(), 1u);
    const frame& f = w.sent[0];
    ASSERT_NE(f.aarp(), nullptr);
    EXPECT_TRUE(f.snap());
    EXPECT_EQ(memcmp(f.dst(), kPeer, 6), 0);
    EXPECT_EQ(f.aarp_op(), AARPOP_RESPONSE);
    EXPECT_EQ(memcmp(f.aarp() + 8, kOwn, 6), 0);
    EXPECT_EQ(memcmp(f.aarp() + 18, kPeer, 6), 0);
    EXPECT_EQ(f.spa_net(), net);
    EXPECT_EQ(f.spa_node(), 7);
    EXPECT_EQ(f.tpa_net(), net);
    EXPECT_EQ(f.tpa_node(), 42);
    struct aarp_entry* e = entry(net, 42);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->flags, AARP_USED | AARP_COMPLETE);
    EXPECT_EQ(memcmp(e->hw_address, kPeer, 6), 0);
}

// Resolving an unknown address holds the packet and asks; the answer
// completes the entry and the held packet leaves at once to the peer.
TEST_F(atalk_net, response_sends_the_held_packet) {
    struct sockaddr_at dst = sat_of(net, 42);
    uint8_t desten[6];
    EXPECT_EQ(aarpresolve(ifp, data(20), &dst, desten), 0);
    ASSERT_EQ(w.sent.size(), 1u);
    EXPECT_EQ(w.sent[0].aarp_op(), AARPOP_REQUEST);
    EXPECT_EQ(memcmp(w.sent[0].dst(), kAtMulticast, 6), 0);
    EXPECT_EQ(w.sent[0].tpa_node(), 42);
    aarpinput(ifp, packet(aarp_packet(AARPOP_RESPONSE, kPeer, net, 42, kOwn, net, 7), ifp));
    ASSERT_EQ(w.sent.size(), 2u);
    EXPECT_EQ(memcmp(w.sent[1].dst(), kPeer, 6), 0);
    EXPECT_EQ(w.sent[1].b.size(), 14u + 8 + 20);
    // Known now: the caller sends this one itself.
    struct mbuf* m = data(20);
    EXPECT_EQ(aarpresolve(ifp, m, &dst, desten), 1);
    EXPECT_EQ(memcmp(desten, kPeer, 6), 0);
    m_freem(m);
}

// Only the latest packet waits; requests for one address go out at most
// once a second.
TEST_F(atalk_net, held_packet_replaced_and_requests_limited) {
    struct sockaddr_at dst = sat_of(net, 43);
    uint8_t desten[6];
    EXPECT_EQ(aarpresolve(ifp, data(10), &dst, desten), 0);
    struct mbuf* second = data(11);
    EXPECT_EQ(aarpresolve(ifp, second, &dst, desten), 0);
    EXPECT_EQ(entry(net, 43)->held, second);
    EXPECT_EQ(w.sent.size(), 1u) << "one request in the same second";
    time_uptime = time_uptime + 1;
    EXPECT_EQ(aarpresolve(ifp, data(12), &dst, desten), 0);
    EXPECT_EQ(w.sent.size(), 2u);
    time_uptime = time_uptime - 1;
}

// A probe for a cached address removes the entry and is not answered.
TEST_F(atalk_net, probe_for_a_cached_address_removes_it) {
    aarpinput(ifp, packet(aarp_packet(AARPOP_REQUEST, kPeer, net, 42, nullptr, net, 7), ifp));
    ASSERT_NE(entry(net, 42), nullptr);
    w.sent.clear();
    aarpinput(ifp, packet(aarp_packet(AARPOP_PROBE, kPeer, net, 42, nullptr, net, 42), ifp));
    EXPECT_EQ(entry(net, 42), nullptr);
    EXPECT_TRUE(w.sent.empty());
}

// A request claiming our own address as its sender is a duplicate: logged,
// not answered; a flood of them is logged once a second (this world's
// clock stands still).
TEST_F(atalk_net, duplicate_sender_is_logged) {
    static std::string logged;
    logged.clear();
    prf_log_tap = [](int c) { logged.push_back(static_cast<char>(c)); };
    for (int i = 0; i < 100; i++)
        aarpinput(ifp, packet(aarp_packet(AARPOP_REQUEST, kPeer, net, 7, nullptr, net, 7), ifp));
    prf_log_tap = nullptr;
    EXPECT_TRUE(w.sent.empty());
    const std::string line = "aarp: duplicate AT address!! 00:1b:21:99:88:77";
    const size_t first = logged.find(line);
    EXPECT_NE(first, std::string::npos) << logged;
    EXPECT_EQ(logged.find(line, first + 1), std::string::npos) << logged;
}

// Malformed or foreign packets are dropped.
TEST_F(atalk_net, malformed_packets_dropped) {
    auto p = aarp_packet(AARPOP_REQUEST, kPeer, net, 42, nullptr, net, 7);
    auto short_one = std::vector<uint8_t>(p.begin(), p.begin() + 27);
    aarpinput(ifp, packet(short_one, ifp));
    auto bad_pro = p;
    bad_pro[3] = 0x9c;
    aarpinput(ifp, packet(bad_pro, ifp));
    auto own_sender = aarp_packet(AARPOP_REQUEST, kOwn, net, 42, nullptr, net, 7);
    aarpinput(ifp, packet(own_sender, ifp));
    auto big_lengths = p;
    big_lengths[4] = 200;
    aarpinput(ifp, packet(big_lengths, ifp));
    EXPECT_TRUE(w.sent.empty());
    EXPECT_EQ(entry(net, 42), nullptr);
}

// Ten addresses of one bucket: the tenth takes the place of the oldest.
TEST_F(atalk_net, full_bucket_evicts_the_oldest) {
    std::vector<struct sockaddr_at> same;
    const u_int want = aarp_hash(at_htons(net), 1);
    for (int node = 1; same.size() < 10 && node < 255; node++)
        for (uint16_t n = 100; n <= 200 && same.size() < 10; n++) {
            struct sockaddr_at s = sat_of(n, static_cast<uint8_t>(node));
            if (aarp_hash(s.at_net, s.at_node) == want) same.push_back(s);
        }
    ASSERT_EQ(same.size(), 10u);
    std::vector<struct aarp_entry*> made;
    for (int i = 0; i < 9; i++) made.push_back(aarptnew(&same[static_cast<size_t>(i)]));
    for (int i = 0; i < 9; i++) made[static_cast<size_t>(i)]->age = static_cast<uint8_t>(i == 4 ? 9 : 1);
    struct aarp_entry* tenth = aarptnew(&same[9]);
    EXPECT_EQ(tenth, made[4]);
    EXPECT_EQ(tenth->network, same[9].at_net);
    EXPECT_EQ(tenth->node, same[9].at_node);
}

// Ageing: an unanswered entry goes after 3 runs of the minute timer, a
// complete one after 20 unused minutes; use keeps it.
TEST_F(atalk_net, ageing_clears_entries) {
    struct sockaddr_at asked = sat_of(net, 50);
    uint8_t desten[6];
    EXPECT_EQ(aarpresolve(ifp, data(10), &asked, desten), 0);
    aarpinput(ifp, packet(aarp_packet(AARPOP_REQUEST, kPeer, net, 51, nullptr, net, 7), ifp));
    ASSERT_NE(entry(net, 50), nullptr);
    ASSERT_NE(entry(net, 51), nullptr);
    host::clock_advance(hz);  // the first run re-arms it for a minute
    host::clock_advance(hz * 60);
    EXPECT_NE(entry(net, 50), nullptr);
    host::clock_advance(hz * 60);
    EXPECT_EQ(entry(net, 50), nullptr) << "the held packet went with it";
    for (int i = 0; i < 15; i++) host::clock_advance(hz * 60);
    ASSERT_NE(entry(net, 51), nullptr);
    struct sockaddr_at used = sat_of(net, 51);
    struct mbuf* m = data(10);
    EXPECT_EQ(aarpresolve(ifp, m, &used, desten), 1);
    m_freem(m);
    for (int i = 0; i < 19; i++) host::clock_advance(hz * 60);
    EXPECT_NE(entry(net, 51), nullptr);
    host::clock_advance(hz * 60);
    EXPECT_EQ(entry(net, 51), nullptr);
}

// ---- Phase 1.

// A phase 1 address probes with Ethernet II frames of type 0x80f3 to the
// broadcast address, networks 0; a phase 1 request (target network 0) is
// matched to it and answered in the same form.
TEST_F(at_test, phase1_frames) {
    ASSERT_EQ(set_address(ifp, sat_of(0, 12, 1)), 0);
    ASSERT_EQ(w.sent.size(), 10u);
    const frame& p = w.sent[0];
    ASSERT_NE(p.aarp(), nullptr);
    EXPECT_FALSE(p.snap());
    EXPECT_EQ(p.type(), ETHERTYPE_AARP);
    EXPECT_EQ(memcmp(p.dst(), kBroadcast, 6), 0);
    EXPECT_EQ(p.spa_net(), 0);
    EXPECT_EQ(p.tpa_node(), 12);
    w.sent.clear();
    aarpinput(ifp, packet(aarp_packet(AARPOP_REQUEST, kPeer, 0, 33, nullptr, 0, 12), ifp));
    ASSERT_EQ(w.sent.size(), 1u);
    EXPECT_FALSE(w.sent[0].snap());
    EXPECT_EQ(w.sent[0].aarp_op(), AARPOP_RESPONSE);
    EXPECT_EQ(w.sent[0].spa_node(), 12);
    EXPECT_EQ(w.sent[0].tpa_node(), 33);
    EXPECT_EQ(memcmp(w.sent[0].dst(), kPeer, 6), 0);
}

// ---- DDP.

TEST(atalk_cksum, zero_sum_is_sent_as_ffff_and_chains_agree) {
    env_up();
    std::vector<uint8_t> z(3, 0);
    struct mbuf* m = packet(z, nullptr);
    EXPECT_EQ(at_cksum(m, 0), 0xffff);
    m_freem(m);
    EXPECT_EQ(at_cksum(nullptr, 0), 0xffff);
    // Add, then rotate left: 01 02 gives ((1 << 1) + 2) << 1 = 8.
    std::vector<uint8_t> two = {0x01, 0x02};
    m = packet(two, nullptr);
    EXPECT_EQ(at_cksum(m, 0), 8);
    m_freem(m);
    // Split anywhere, skipping 4: the same sum.
    std::vector<uint8_t> b(40);
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i * 37 + 11);
    m = packet(b, nullptr);
    const uint16_t flat = at_cksum(m, 4);
    m_freem(m);
    for (size_t cut = 1; cut < b.size(); cut++) {
        struct mbuf* a = packet(std::vector<uint8_t>(b.begin(), b.begin() + static_cast<long>(cut)), nullptr);
        struct mbuf* tail = m_get(MBUF_WAIT, MT_DATA);
        tail->m_len = static_cast<int>(b.size() - cut);
        memcpy(mtod(tail, void*), b.data() + cut, b.size() - cut);
        a->m_next = tail;
        a->m_pkthdr.pktlen = static_cast<int>(b.size());
        EXPECT_EQ(at_cksum(a, 4), flat) << cut;
        m_freem(a);
    }
}

// A DDP socket bound to port 200 on our address.
class atalk_sock : public atalk_net {
protected:
    struct socket* so = nullptr;
    void SetUp() override {
        atalk_net::SetUp();
        ASSERT_EQ(socreate(AF_APPLETALK, &so, SOCK_DGRAM, 0, curlwp, nullptr), 0);
    }
    void TearDown() override {
        if (so != nullptr) (void)soclose(so);
        atalk_net::TearDown();
    }
    int bind(struct socket* s, const struct sockaddr_at& sat, int len = sizeof(struct sockaddr_at)) {
        struct mbuf* nam = m_get(MBUF_WAIT, MT_SONAME);
        memcpy(mtod(nam, void*), &sat, sizeof(sat));
        nam->m_len = len;
        const int error = sobind(s, nam, curlwp);
        m_freem(nam);
        return error;
    }
    // The data of the first datagram queued, and its source.
    std::vector<uint8_t> received(struct sockaddr_at* from = nullptr) {
        struct mbuf* rec = so->so_rcv.sb_mb;
        if (rec == nullptr) return {};
        if (from != nullptr) memcpy(from, mtod(rec, void*), sizeof(*from));
        std::vector<uint8_t> v;
        for (struct mbuf* m = rec->m_next; m != nullptr; m = m->m_next)
            v.insert(v.end(), mtod(m, uint8_t*), mtod(m, uint8_t*) + m->m_len);
        return v;
    }
    void input2(const std::vector<uint8_t>& b) {
        mutex_enter(softnet_lock);
        ddp_input(packet(b, ifp), ifp, nullptr, 2);
        mutex_exit(softnet_lock);
    }
};

// Bound to our node and port 200, a datagram for that address arrives
// with its source; a length field of 20 on 30 bytes trims the last 10.
TEST_F(atalk_sock, delivery_and_trimming) {
    ASSERT_EQ(bind(so, sat_of(net, 7, 0, 0, 0, 200)), 0);
    std::vector<uint8_t> payload(18);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i + 1);
    input2(ddp_long(20, net, 7, 200, 120, 9, 130, payload));
    struct sockaddr_at from {};
    auto got = received(&from);
    EXPECT_EQ(got, std::vector<uint8_t>(payload.begin(), payload.begin() + 8));
    EXPECT_EQ(from.at_family, AF_APPLETALK);
    EXPECT_EQ(at_ntohs(from.at_net), 120);
    EXPECT_EQ(from.at_node, 9);
    EXPECT_EQ(from.at_port, 130);
}

// A length beyond the packet, or one short of its own header, is dropped
// and counted as too small.
TEST_F(atalk_sock, bad_length_fields_dropped) {
    ASSERT_EQ(bind(so, sat_of(net, 7, 0, 0, 0, 200)), 0);
    for (int len : {40, 8, 0}) {
        SCOPED_TRACE(len);
        const uint64_t before = ddpstat(DDP_STAT_TOOSMALL);
        input2(ddp_long(len, net, 7, 200, 120, 9, 130, std::vector<uint8_t>(18, 1)));
        EXPECT_EQ(ddpstat(DDP_STAT_TOOSMALL), before + 1);
        EXPECT_EQ(so->so_rcv.sb_cc, 0u);
    }
}

// With a checksum: a right one is delivered, a wrong one dropped and
// counted; none is counted as such.
TEST_F(atalk_sock, checksums) {
    ASSERT_EQ(bind(so, sat_of(net, 7, 0, 0, 0, 200)), 0);
    auto p = ddp_long(16, net, 7, 200, 120, 9, 130, {1, 2, 3, 4});
    struct mbuf* m = packet(p, nullptr);
    const uint16_t sum = at_cksum(m, 4);
    m_freem(m);
    const uint64_t bad = ddpstat(DDP_STAT_BADSUM), none = ddpstat(DDP_STAT_NOSUM);
    input2(ddp_long(16, net, 7, 200, 120, 9, 130, {1, 2, 3, 4}, 0, static_cast<uint16_t>(sum ^ 1)));
    EXPECT_EQ(ddpstat(DDP_STAT_BADSUM), bad + 1);
    EXPECT_EQ(so->so_rcv.sb_cc, 0u);
    input2(ddp_long(16, net, 7, 200, 120, 9, 130, {1, 2, 3, 4}, 0, sum));
    EXPECT_EQ(received(), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(ddpstat(DDP_STAT_NOSUM), none);
    // No checksum: taken unverified, and counted.
    sbflush(&so->so_rcv);
    input2(ddp_long(16, net, 7, 200, 120, 9, 130, {5, 6, 7, 8}, 0, 0));
    EXPECT_EQ(received(), (std::vector<uint8_t>{5, 6, 7, 8}));
    EXPECT_EQ(ddpstat(DDP_STAT_NOSUM), none + 1);
    EXPECT_EQ(ddpstat(DDP_STAT_BADSUM), bad + 1);
}

// Broadcasts reach the first socket of the port's chain that matches, and
// the start-up range reaches our node number.
TEST_F(atalk_sock, broadcast_and_startup_range) {
    ASSERT_EQ(bind(so, sat_of(net, 7, 0, 0, 0, 200)), 0);
    input2(ddp_long(14, net, 255, 200, 120, 9, 130, {9, 9}));
    EXPECT_EQ(received(), (std::vector<uint8_t>{9, 9}));
    // Ours, not forwarded, though no socket of that network takes it.
    ddp_forward = 1;
    const uint64_t fwd = ddpstat(DDP_STAT_FORWARD);
    input2(ddp_long(14, 0xff05, 7, 200, 120, 9, 130, {8}));
    EXPECT_EQ(ddpstat(DDP_STAT_FORWARD), fwd);
    EXPECT_TRUE(w.sent.empty());
}

// Packets for other nodes are dropped while forwarding is off (the
// default); with it on they leave with one hop more, and one that has
// crossed 15 routers already is discarded.
TEST_F(atalk_sock, forwarding_and_hop_limit) {
    EXPECT_EQ(ddp_forward, 0);
    input2(ddp_long(14, net, 44, 200, 120, 9, 130, {1, 2}, 3));
    EXPECT_TRUE(w.sent.empty());
    ddp_forward = 1;
    const uint64_t fwd = ddpstat(DDP_STAT_FORWARD), failed = ddpstat(DDP_STAT_CANTFORWARD);
    input2(ddp_long(14, net, 44, 200, 120, 9, 130, {1, 2}, 3));
    EXPECT_EQ(ddpstat(DDP_STAT_FORWARD), fwd + 1);
    // Held for resolution of node 44, with the hop count raised.
    struct aarp_entry* e = entry(net, 44);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->held, nullptr);
    uint8_t h[2];
    m_copydata(e->held, 0, 2, h);
    EXPECT_EQ(DDP_HOPS(be16(h)), 4u);
    input2(ddp_long(14, net, 44, 200, 120, 9, 130, {1, 2}, 15));
    EXPECT_EQ(ddpstat(DDP_STAT_FORWARD), fwd + 1);
    EXPECT_EQ(ddpstat(DDP_STAT_CANTFORWARD), failed + 1);
    m_copydata(e->held, 0, 2, h);
    EXPECT_EQ(DDP_HOPS(be16(h)), 4u) << "the hop-15 packet did not take the held place";
}

// Binding: port 0 on 0/0 takes our address and port 128, then 129; port
// 255 is invalid; a privileged port needs privilege; one port on one
// address once.
TEST_F(atalk_sock, bind_rules) {
    ASSERT_EQ(bind(so, sat_of(0, 0, 0)), 0);
    struct ddpcb* ddp = sotoddpcb(so);
    EXPECT_EQ(ddp->local.at_port, 128);
    EXPECT_EQ(ddp->local.at_net, aa->address.at_net);
    EXPECT_EQ(ddp->local.at_node, 7);
    EXPECT_EQ(bind(so, sat_of(0, 0, 0)), EINVAL) << "bound already";
    struct mbuf* name = m_get(MBUF_WAIT, MT_SONAME);
    solock(so);
    EXPECT_EQ(so->so_proto->pr_usrreqs->pr_sockaddr(so, name), 0);
    sounlock(so);
    ASSERT_EQ(name->m_len, 16);
    struct sockaddr_at got;
    memcpy(&got, mtod(name, void*), sizeof(got));
    m_freem(name);
    EXPECT_EQ(got.at_family, AF_APPLETALK);
    EXPECT_EQ(got.at_port, 128);
    EXPECT_EQ(got.at_node, 7);

    struct socket* so2 = nullptr;
    ASSERT_EQ(socreate(AF_APPLETALK, &so2, SOCK_DGRAM, 0, curlwp, nullptr), 0);
    EXPECT_EQ(bind(so2, sat_of(0, 0, 0, 0, 0, 255)), EINVAL);
    EXPECT_EQ(bind(so2, sat_of(0, 0, 0), 15), EINVAL);
    EXPECT_EQ(bind(so2, sat_of(net, 8, 0)), EADDRNOTAVAIL);
    EXPECT_EQ(bind(so2, sat_of(net, 7, 0, 0, 0, 128)), EADDRINUSE);
    EXPECT_EQ(sotoddpcb(so2)->local.at_port, 0);
    {
        kauth_test::acting_as user(kauth_test::kUser);
        EXPECT_NE(bind(so2, sat_of(0, 0, 0, 0, 0, 100)), 0);
        EXPECT_EQ(sotoddpcb(so2)->local.at_port, 0);
    }
    EXPECT_EQ(bind(so2, sat_of(0, 0, 0)), 0);
    EXPECT_EQ(sotoddpcb(so2)->local.at_port, 129);
    (void)soclose(so2);
}

// Sending to our own address goes through lo0 to atintrq2.
TEST_F(atalk_sock, send_to_self_loops_back) {
    ASSERT_EQ(bind(so, sat_of(net, 7, 0, 0, 0, 200)), 0);
    struct mbuf* nam = m_get(MBUF_WAIT, MT_SONAME);
    struct sockaddr_at to = sat_of(net, 7, 0, 0, 0, 200);
    memcpy(mtod(nam, void*), &to, sizeof(to));
    nam->m_len = sizeof(to);
    const int before = atintrq2.ifq_len;
    solock(so);
    const int error = so->so_proto->pr_usrreqs->pr_send(so, data(5), nam, nullptr, curlwp);
    sounlock(so);
    m_freem(nam);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(atintrq2.ifq_len, before + 1);
    EXPECT_EQ(sotoddpcb(so)->foreign.at_port, 0) << "still unconnected";
    struct mbuf* m = if_dequeue(&atintrq2);
    ASSERT_NE(m, nullptr);
    uint8_t h[12];
    m_copydata(m, 0, 12, h);
    EXPECT_EQ(DDP_LEN(be16(h)), 17u);
    EXPECT_EQ(h[8], 7);
    EXPECT_EQ(h[10], 200);
    EXPECT_EQ(h[11], 200);
    m_freem(m);
}

}  // namespace

namespace {

// net.atalk.ddp.stats: the ten counters, 80 bytes, summed over the CPUs.
TEST_F(atalk_sock, stats_node_is_ten_counters) {
    input2(ddp_long(14, net, 7, 200, 120, 9, 130, {1, 2}));
    std::vector<int> path = {4, 16, 0, SYSCTL_OP_QUERY};
    static struct sysctlnode kids[16];
    size_t sz = sizeof kids;
    struct sysctlnode q {};
    q.sysctl_flags = SYSCTL_VERSION;
    ASSERT_EQ(old_sysctl(path.data(), static_cast<u_int>(path.size()), kids, &sz, &q, sizeof q, nullptr), 0);
    int stats = -1;
    for (size_t i = 0; i < sz / sizeof kids[0]; i++)
        if (strcmp(kids[i].sysctl_name, "stats") == 0) stats = kids[i].sysctl_num;
    ASSERT_GE(stats, 0);
    int name[] = {4, 16, 0, stats};
    uint64_t v[12] = {};
    size_t len = sizeof v;
    ASSERT_EQ(old_sysctl(name, 4, v, &len, nullptr, 0, nullptr), 0);
    EXPECT_EQ(len, 80u);
    for (u_int i = 0; i < DDP_NSTATS; i++) EXPECT_EQ(v[i], ddpstat(i)) << i;
    EXPECT_GE(v[DDP_STAT_LONG], 1u);
}

}  // namespace

namespace {

struct mbuf* name_of(const struct sockaddr_at& sat) {
    struct mbuf* nam = m_get(MBUF_WAIT, MT_SONAME);
    memcpy(mtod(nam, void*), &sat, sizeof(sat));
    nam->m_len = sizeof(sat);
    return nam;
}

// Connecting to network 0 means our own network and needs a bound socket;
// a connected socket refuses sends with a name and has no peer name.
TEST_F(atalk_sock, connect_rules) {
    const struct proto_usrreqs* pr = so->so_proto->pr_usrreqs;
    solock(so);
    struct mbuf* nam = name_of(sat_of(0, 5, 0, 0, 0, 200));
    EXPECT_EQ(pr->pr_connect(so, nam, curlwp), EADDRNOTAVAIL);
    EXPECT_EQ(pr->pr_bind(so, nullptr, curlwp), 0);
    EXPECT_EQ(pr->pr_connect(so, nam, curlwp), 0);
    EXPECT_NE(so->so_state & SS_ISCONNECTED, 0);
    struct ddpcb* ddp = sotoddpcb(so);
    EXPECT_EQ(ddp->foreign.at_node, 5);
    EXPECT_EQ(at_ntohs(rtcache_getdst(&ddp->route)->sa_family == AF_APPLETALK
                           ? satocsat(rtcache_getdst(&ddp->route))->at_net
                           : 0),
              net)
        << "the route is toward our own network";
    EXPECT_EQ(pr->pr_send(so, data(3), nam, nullptr, curlwp), EISCONN);
    EXPECT_EQ(pr->pr_peeraddr(so, nam), EOPNOTSUPP);
    EXPECT_EQ(pr->pr_connect(so, nam, curlwp), EISCONN);
    EXPECT_EQ(pr->pr_disconnect(so), 0);
    EXPECT_EQ(ddp->foreign.at_port, 0);
    sounlock(so);
    m_freem(nam);
}

// A broadcast to our own network goes on the wire and comes back to this
// node through lo0.
TEST_F(atalk_sock, broadcast_is_looped_back) {
    ASSERT_EQ(bind(so, sat_of(net, 7, 0, 0, 0, 200)), 0);
    struct mbuf* nam = name_of(sat_of(net, 255, 0, 0, 0, 200));
    const int before = atintrq2.ifq_len;
    solock(so);
    EXPECT_EQ(so->so_proto->pr_usrreqs->pr_send(so, data(4), nam, nullptr, curlwp), 0);
    sounlock(so);
    m_freem(nam);
    ASSERT_EQ(w.sent.size(), 1u);
    EXPECT_EQ(memcmp(w.sent[0].dst(), kAtMulticast, 6), 0);
    // SNAP 08 00 07 80 9b, then the long header.
    ASSERT_GE(w.sent[0].b.size(), 22u + 12);
    EXPECT_EQ(w.sent[0].b[17], 0x08);
    EXPECT_EQ(be16(w.sent[0].b.data() + 20), ETHERTYPE_ATALK);
    EXPECT_EQ(w.sent[0].b[22 + 8], 255);
    EXPECT_EQ(atintrq2.ifq_len, before + 1);
    // The looped copy reaches the socket once lo0 has a phase 2 address.
    ASSERT_EQ(set_address(lo0ifp, sat_of(300, 1, 2, 300, 300)), 0);
    atintr(nullptr);
    EXPECT_EQ(received(), std::vector<uint8_t>(4, 0x5a));
}

}  // namespace

namespace {

// A phase 1 request (target network 0) goes to the phase 1 address of an
// interface that has a phase 2 one too, and is answered in Ethernet II.
TEST_F(atalk_net, phase1_request_finds_the_phase1_address) {
    ASSERT_EQ(add_address(ifp, sat_of(0, 12, 1)), 0);
    ASSERT_EQ(records_of(ifp).size(), 2u);
    w.sent.clear();
    aarpinput(ifp, packet(aarp_packet(AARPOP_REQUEST, kPeer, 0, 33, nullptr, 0, 12), ifp));
    ASSERT_EQ(w.sent.size(), 1u);
    EXPECT_FALSE(w.sent[0].snap());
    EXPECT_EQ(w.sent[0].spa_node(), 12);
    // The asker is learned on the phase 1 network (0 here).
    EXPECT_NE(entry(0, 33), nullptr);
}

// Resolving this node's own address asks through lo0, not the cable.
TEST_F(atalk_net, own_address_is_asked_through_loopback) {
    struct sockaddr_at self = sat_of(net, 7);
    uint8_t desten[6];
    (void)host::console_take();
    EXPECT_EQ(aarpresolve(ifp, data(8), &self, desten), 0);
    EXPECT_TRUE(w.sent.empty());
    ASSERT_NE(entry(net, 7), nullptr);
    EXPECT_NE(entry(net, 7)->held, nullptr);
}

// A short header for another node is dropped, forwarding or not.
TEST_F(atalk_net, short_header_for_another_node_is_not_forwarded) {
    ASSERT_EQ(add_address(ifp, sat_of(0, 12, 1)), 0);
    w.sent.clear();
    ddp_forward = 1;
    const uint64_t shorts = ddpstat(DDP_STAT_SHORT), fwd = ddpstat(DDP_STAT_FORWARD);
    const struct elaphdr elh = {99, 33, ELAP_DDPSHORT};
    mutex_enter(softnet_lock);
    ddp_input(packet({0x00, 0x06, 200, 130, 1, 2}, ifp), ifp, &elh, 1);
    mutex_exit(softnet_lock);
    EXPECT_EQ(ddpstat(DDP_STAT_SHORT), shorts + 1);
    EXPECT_EQ(ddpstat(DDP_STAT_FORWARD), fwd);
    EXPECT_TRUE(w.sent.empty());
}

// Every free port taken: an automatic bind fails and stays unbound.
TEST_F(atalk_sock, automatic_ports_run_out) {
    std::vector<struct socket*> many;
    for (int i = 128; i <= 254; i++) {
        struct socket* s = nullptr;
        ASSERT_EQ(socreate(AF_APPLETALK, &s, SOCK_DGRAM, 0, curlwp, nullptr), 0);
        many.push_back(s);
        ASSERT_EQ(bind(s, sat_of(0, 0, 0)), 0);
        ASSERT_EQ(sotoddpcb(s)->local.at_port, i);
    }
    EXPECT_EQ(bind(so, sat_of(0, 0, 0)), EADDRNOTAVAIL);
    EXPECT_EQ(sotoddpcb(so)->local.at_port, 0);
    for (struct socket* s : many) (void)soclose(s);
    EXPECT_EQ(bind(so, sat_of(0, 0, 0)), 0) << "freed ports are free again";
}

// A broadcast goes to one socket only: the first of the port's chain that
// takes it.
TEST_F(atalk_sock, broadcast_reaches_one_socket) {
    ASSERT_EQ(add_address(ifp, sat_of(net, 8, 2, net, net)), 0);
    ASSERT_EQ(bind(so, sat_of(net, 7, 0, 0, 0, 200)), 0);
    struct socket* other = nullptr;
    ASSERT_EQ(socreate(AF_APPLETALK, &other, SOCK_DGRAM, 0, curlwp, nullptr), 0);
    ASSERT_EQ(bind(other, sat_of(net, 8, 0, 0, 0, 200)), 0);
    input2(ddp_long(14, 0, 255, 200, 120, 9, 130, {7, 7}));
    EXPECT_EQ(so->so_rcv.sb_cc, 0u);
    EXPECT_NE(other->so_rcv.sb_mb, nullptr) << "the head of the chain";
    (void)soclose(other);
}

}  // namespace

namespace {

// Network 0 is this cable: a datagram for our node there reaches the
// socket bound to our address.
TEST_F(atalk_sock, network_zero_is_the_local_cable) {
    ASSERT_EQ(bind(so, sat_of(net, 7, 0, 0, 0, 200)), 0);
    input2(ddp_long(14, 0, 7, 200, 0, 9, 130, {3, 4}));
    EXPECT_EQ(received(), (std::vector<uint8_t>{3, 4}));
}

}  // namespace
