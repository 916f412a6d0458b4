// TCP reassembly: segments in every order over a lost one, overlaps and
// duplicates trimmed and merged, the two queue orders, delivery at
// rcv_nxt with the FIN flag, pool exhaustion; the data the socket gets is
// checked byte for byte, and every case ends with the mbufs and entries it
// took back in their pools.

#include <string.h>

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "netinet/tcp.h"
#include "netinet/tcp_fsm.h"
#include "netinet/tcp_reass.h"
#include "netinet/tcp_sack.h"
#include "netinet/tcp_var.h"
#include "netinet/tests/inet_host_setup.h"
#include "netinet/tests/tcp_host_tcpcb.h"
#include "sys/ilist.h"
#include "sys/socketvar.h"

using namespace inet_test;
using namespace tcp_test;

namespace {

constexpr tcp_seq kBase = 0xfffffe00u;  // the stream wraps past 2^32 at offset 512

// The byte the stream holds at sequence number s.
uint8_t stream_byte(tcp_seq s) { return static_cast<uint8_t>((s - kBase) * 7 + 3); }

class TcpReass : public MbufCount {
protected:
    void SetUp() override {
        MbufCount::SetUp();
        tcp_pools_once();
        tcb_.reset(AF_INET);
        tp = tcb_.tp;
        tp->state = TCPS_ESTABLISHED;
        tp->rcv_nxt = kBase;
        tp->flags |= TCPF_SACK_ON;
        ent0_ = tcpipqent_pool.pr_nout;
    }
    void TearDown() override {
        tcb_.release();
        EXPECT_EQ(tcpipqent_pool.pr_nout, ent0_) << "reassembly entries not returned";
        MbufCount::TearDown();
    }

    // Hands tcp_reass the payload of (seq, len) as input does.
    int seg(tcp_seq seq, int len, uint8_t flags = TH_ACK) {
        Bytes b(static_cast<size_t>(len));
        for (int i = 0; i < len; i++) b[static_cast<size_t>(i)] = stream_byte(seq + static_cast<tcp_seq>(i));
        struct tcphdr th {};
        th.th_seq = seq;
        th.th_flags = flags;
        int tlen = len;
        struct mbuf* m = chain(b, {len / 3 + 1, 1});
        tcp_reass_lock_try(tp);
        return tcp_reass(tp, &th, m, &tlen);
    }
    int seg_at(int off, int len, uint8_t flags = TH_ACK) { return seg(kBase + static_cast<tcp_seq>(off), len, flags); }

    // (offset from kBase, length) of each entry, in sequence order; the
    // data each entry holds is checked against the stream.
    std::vector<std::pair<int, int>> entries() {
        std::vector<std::pair<int, int>> v;
        int n = 0;
        for (struct tcp_reass_entry* e : itailq<&tcp_reass_entry::reass_link>(tp->reass_queue)) {
            const Bytes b = flat(e->seg_mbuf);
            EXPECT_EQ(b.size(), e->seg_len) << "entry at " << e->seg_seq - kBase;
            for (size_t i = 0; i < b.size() && i < e->seg_len; i++)
                if (b[i] != stream_byte(e->seg_seq + static_cast<tcp_seq>(i))) {
                    ADD_FAILURE() << "entry at " << e->seg_seq - kBase << " byte " << i;
                    break;
                }
            v.emplace_back(static_cast<int>(e->seg_seq - kBase), static_cast<int>(e->seg_len));
            n++;
        }
        EXPECT_EQ(n, tp->reass_queue_len);
        return v;
    }
    // Offsets of the entries, most recently changed first.
    std::vector<int> time_order() {
        std::vector<int> v;
        for (struct tcp_reass_entry* e : itailq<&tcp_reass_entry::time_link>(tp->time_queue))
            v.push_back(static_cast<int>(e->seg_seq - kBase));
        return v;
    }
    // The socket got exactly the stream from kBase on, n bytes.
    void expect_received(int n) {
        const Bytes b = flat(tcb_.so.so_rcv.sb_mb);
        ASSERT_EQ(b.size(), static_cast<size_t>(n));
        EXPECT_EQ(tcb_.so.so_rcv.sb_cc, static_cast<u_long>(n));
        for (int i = 0; i < n; i++)
            ASSERT_EQ(b[static_cast<size_t>(i)], stream_byte(kBase + static_cast<tcp_seq>(i))) << "byte " << i;
    }
    bool busy() const { return (tp->flags & TCPF_REASS_BUSY) != 0; }

    TestTcb tcb_;
    struct tcpcb* tp = nullptr;
    unsigned ent0_ = 0;
};

using E = std::vector<std::pair<int, int>>;

TEST_F(TcpReass, SegmentsAfterALostOneFormOneEntryDeliveredWhenItArrives) {
    const Stats st;
    EXPECT_EQ(seg_at(100, 100), 0);
    EXPECT_EQ(seg_at(200, 100), 0);
    EXPECT_EQ(seg_at(300, 100), 0);
    EXPECT_EQ(entries(), (E{{100, 300}}));
    EXPECT_EQ(st.delta(TCP_STAT_RCVOOPACK), 1u) << "only the segment that opened the entry";
    EXPECT_EQ(st.delta(TCP_STAT_RCVOOBYTE), 100u);
    EXPECT_EQ(tp->ooo_packets, 1);
    EXPECT_EQ(tp->rcv_nxt, kBase);

    EXPECT_EQ(seg_at(0, 100), 0) << "no FIN";
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(tp->rcv_nxt, kBase + 400);
    expect_received(400);
    EXPECT_FALSE(busy());
}

// Each row: segments (offset, length) in arrival order after a gap at 0,
// and the entries they leave.
struct MergeCase {
    const char* name;
    std::vector<std::pair<int, int>> segs;
    E entries;
    uint64_t partdup_bytes;
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class TcpReassMerge : public TcpReass, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(TcpReassMerge, LeavesNonOverlappingEntriesHoldingTheStream) {
    const MergeCase& c = GetParam();
    const Stats st;
    for (auto [off, len] : c.segs) EXPECT_EQ(seg_at(off, len), 0);
    EXPECT_EQ(entries(), c.entries);
    EXPECT_EQ(st.delta(TCP_STAT_RCVPARTDUPBYTE), c.partdup_bytes);
    // The missing start then delivers the first entry.
    seg_at(0, c.entries.front().first);
    expect_received(c.entries.front().first + c.entries.front().second);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpReassMerge,
    ::testing::Values(
        MergeCase{"bridge", {{100, 100}, {300, 100}, {200, 100}}, {{100, 300}}, 0},
        MergeCase{"head_precedes", {{300, 100}, {200, 100}}, {{200, 200}}, 0},
        MergeCase{"gap_between", {{100, 50}, {300, 50}, {200, 50}}, {{100, 50}, {200, 50}, {300, 50}}, 0},
        MergeCase{"overlap_end_100", {{100, 200}, {500, 50}, {200, 200}}, {{100, 300}, {500, 50}}, 100},
        MergeCase{"overlap_start_100", {{300, 200}, {500, 50}, {200, 200}}, {{200, 350}}, 100},
        MergeCase{"covers_entries", {{200, 50}, {300, 50}, {600, 10}, {150, 300}}, {{150, 300}, {600, 10}}, 100},
        MergeCase{"same_start_longer", {{100, 50}, {600, 10}, {100, 120}}, {{100, 120}, {600, 10}}, 50},
        MergeCase{"bridge_with_overlaps", {{100, 100}, {300, 100}, {150, 200}}, {{100, 300}}, 100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpReass, SegmentAlreadyHeldIsCountedAndReportedAsDsack) {
    seg_at(100, 300);
    seg_at(1000, 10);
    const Stats st;
    EXPECT_EQ(seg_at(150, 100), 0);
    EXPECT_EQ(st.delta(TCP_STAT_RCVDUPPACK), 1u);
    EXPECT_EQ(st.delta(TCP_STAT_RCVDUPBYTE), 100u);
    EXPECT_EQ(st.delta(TCP_STAT_RCVOOPACK), 0u);
    EXPECT_EQ(entries(), (E{{100, 300}, {1000, 10}}));
    EXPECT_TRUE(tp->sack_rcv_flags & TCPSACK_DSACK_PENDING);
    EXPECT_EQ(tp->dsack_block.start, kBase + 150);
    EXPECT_EQ(tp->dsack_block.end, kBase + 250);
    EXPECT_FALSE(busy());
}

TEST_F(TcpReass, TimeQueueHoldsMostRecentlyChangedFirst) {
    seg_at(100, 10);
    seg_at(300, 10);
    seg_at(500, 10);
    EXPECT_EQ(time_order(), (std::vector<int>{500, 300, 100}));
    seg_at(110, 10);  // extends 100
    EXPECT_EQ(time_order(), (std::vector<int>{100, 500, 300}));
    seg_at(290, 10);  // precedes 300
    EXPECT_EQ(time_order(), (std::vector<int>{290, 100, 500}));
    seg_at(510, 10);  // the tail grows
    EXPECT_EQ(time_order(), (std::vector<int>{500, 290, 100}));
    seg_at(120, 170);  // bridges 100 and 290
    EXPECT_EQ(time_order(), (std::vector<int>{100, 500}));
    EXPECT_EQ(entries(), (E{{100, 210}, {500, 20}}));
}

TEST_F(TcpReass, FinOnTheLastSegmentIsReturnedWithItsData) {
    seg_at(100, 100, TH_ACK | TH_FIN);
    EXPECT_EQ(seg_at(50, 50), 0) << "not yet at rcv_nxt";
    EXPECT_EQ(seg_at(0, 50), TH_FIN);
    expect_received(200);
    EXPECT_EQ(tp->rcv_nxt, kBase + 200);
}

TEST_F(TcpReass, PoolExhaustionDropsTheSegmentAndKeepsTheQueue) {
    seg_at(100, 100);
    pool_sethardlimit(&tcpipqent_pool, static_cast<int>(tcpipqent_pool.pr_nout), nullptr, 0);
    const Stats st;
    EXPECT_EQ(seg_at(300, 100), 0);
    EXPECT_EQ(st.delta(TCP_STAT_RCVMEMDROP), 1u);
    // Growing an entry needs none.
    seg_at(200, 50);
    pool_sethardlimit(&tcpipqent_pool, -1, nullptr, 0);
    EXPECT_EQ(entries(), (E{{100, 150}}));
    EXPECT_EQ(tp->rcv_nxt, kBase);
    EXPECT_FALSE(busy());
}

TEST_F(TcpReass, WithoutASegmentDeliversOnlyFromRcvNxtOnceEstablished) {
    tp->state = TCPS_SYN_RECEIVED;
    EXPECT_EQ(seg_at(0, 100), 0);
    EXPECT_EQ(entries(), (E{{0, 100}})) << "not delivered before the connection is established";
    tp->state = TCPS_ESTABLISHED;
    tp->rcv_nxt = kBase - 1;
    tcp_reass_lock_try(tp);
    EXPECT_EQ(tcp_reass(tp, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(entries().size(), 1u) << "a gap before the entry";
    EXPECT_FALSE(busy());
    tp->rcv_nxt = kBase;
    tcp_reass_lock_try(tp);
    EXPECT_EQ(tcp_reass(tp, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(entries().empty());
    expect_received(100);
}

TEST_F(TcpReass, SocketThatCannotReceiveGetsNothing) {
    seg_at(100, 100);
    tcb_.so.so_state |= SS_CANTRCVMORE;
    seg_at(0, 100);
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(tp->rcv_nxt, kBase + 200);
    EXPECT_EQ(tcb_.so.so_rcv.sb_mb, nullptr);
}

// Whoever takes an entry can link it: it comes on no queue, whatever the
// pool kept in the item while it was free.
TEST_F(TcpReass, AllocatedEntriesAreOnNoQueue) {
    struct tcp_reass_entry* e[4];
    for (auto*& x : e) ASSERT_NE(x = tcpipqent_alloc(), nullptr);
    for (auto* x : e) tcpipqent_free(x);
    for (auto*& x : e) {
        x = tcpipqent_alloc();
        EXPECT_FALSE(itailq<&tcp_reass_entry::reass_link>::linked(x));
        EXPECT_FALSE(itailq<&tcp_reass_entry::time_link>::linked(x));
    }
    itailq<&tcp_reass_entry::reass_link> q(tp->reass_queue);
    for (auto* x : e) q.insert_tail(x);
    for (auto* x : e) {
        q.remove(x);
        tcpipqent_free(x);
    }
}

TEST_F(TcpReass, LockTryReportsTheFlag) {
    EXPECT_EQ(tcp_reass_lock_try(tp), 1);
    EXPECT_EQ(tcp_reass_lock_try(tp), 0);
    EXPECT_TRUE(busy());
}

// Many segments in a scrambled order, with repeats and overlaps, end as
// the whole stream in the socket.
TEST_F(TcpReass, ScrambledOverlappingSegmentsDeliverTheStream) {
    uint32_t r = 12345;
    auto next = [&r] { return r = r * 1103515245u + 12345u, (r >> 16) & 0x7fff; };
    int delivered_to = 0;
    for (int k = 0; k < 400; k++) {
        const int off = static_cast<int>(next() % 3000) + 1;
        const int len = static_cast<int>(next() % 200) + 1;
        seg_at(off, len);
        const auto v = entries();
        for (size_t i = 1; i < v.size(); i++)
            ASSERT_LT(v[i - 1].first + v[i - 1].second, v[i].first) << "entries overlap or touch";
    }
    seg_at(0, 1);
    delivered_to = static_cast<int>(tp->rcv_nxt - kBase);
    expect_received(delivered_to);
}

}  // namespace

namespace {

// An IPv6 connection's socket is reached through its IPv6 pcb.
TEST(TcpReassIpv6, DeliversThroughTheIpv6Pcb) {
    inet_test::setup();
    tcp_pools_once();
    const unsigned mb0 = pool_cache_outstanding(mb_cache);
    {
        TestTcb tcb;
        tcb.reset(AF_INET6);
        tcb.tp->state = TCPS_ESTABLISHED;
        tcb.tp->rcv_nxt = 1000;
        const Bytes b(100, 0x5a);
        struct tcphdr th {};
        th.th_seq = 1000;
        th.th_flags = TH_ACK | TH_FIN;
        int tlen = 100;
        tcp_reass_lock_try(tcb.tp);
        EXPECT_EQ(tcp_reass(tcb.tp, &th, chain(b), &tlen), TH_FIN);
        EXPECT_EQ(flat(tcb.so.so_rcv.sb_mb), b);
        EXPECT_EQ(tcb.tp->rcv_nxt, 1100u);
    }
    EXPECT_EQ(pool_cache_outstanding(mb_cache), mb0);
}

}  // namespace
