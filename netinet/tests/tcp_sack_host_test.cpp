// The SACK scoreboard: holes from received options (sorting, splitting,
// trimming, appending, the malformed and out-of-range cases), the per
// connection and system-wide limits, the trim to the cumulative ACK, the
// choice of what to retransmit, the send position, the blocks to send and
// D-SACK.  Every case ends with the holes it made back in their pool.

#include <string.h>

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "netinet/tcp.h"
#include "netinet/tcp_sack.h"
#include "netinet/tcp_var.h"
#include "netinet/tests/inet_host_setup.h"
#include "netinet/tests/tcp_host_tcpcb.h"
#include "sys/systm.h"
#include "sys/ilist.h"

using namespace tcp_test;

namespace {

using Hole = std::tuple<tcp_seq, tcp_seq, tcp_seq>;  // start, end, rxmit
using Holes = std::vector<Hole>;
using Block = std::pair<tcp_seq, tcp_seq>;

// A SACK option: kind, length, then the blocks in network order.
std::vector<u_char> sack_opt(const std::vector<Block>& blocks, int length = -1) {
    // A length of zero or more replaces only the length byte; the blocks are still written whole.
    // By default two blocks give 2 + 8 * 2 = 18.
    std::vector<u_char> b = {TCPOPT_SACK, static_cast<u_char>(length >= 0 ? length : 2 + 8 * blocks.size())};
    // The shifts of 24, 16, 8 and 0 put the high byte first whatever the host's byte order: 1000
    // becomes 00 00 03 e8.
    for (auto [l, r] : blocks)
        for (uint32_t v : {l, r})
            for (int sh = 24; sh >= 0; sh -= 8) b.push_back(static_cast<u_char>(v >> sh));
    return b;
}

// Each case works on one established connection whose sequence numbers are small enough to read:
// 500 is the oldest unacknowledged byte and 10000 the end of what was sent. The options carry
// blocks in between, and the holes are read back as plain tuples.
class TcpSack : public ::testing::Test {
protected:
    void SetUp() override {
        inet_test::setup();
        tcp_pools_once();
        // The hole counters are global, so the values before the case are kept and later compared,
        // rather than zero being expected.
        holes0_ = tcp_sack_globalholes;
        pool0_ = sackhole_pool.pr_nout;
        tcb_.reset(AF_INET);
        tp = tcb_.tp;
        tp->flags = TCPF_SACK_ON | TCPF_SACK_PERMITTED;
        tp->state = TCPS_ESTABLISHED;
        tp->snd_una = 500;
        tp->snd_nxt = tp->snd_max = 10000;
        // The forward ACK and the right end of the scoreboard both start at the acknowledgement,
        // which stands for a peer that has reported nothing yet.
        tp->snd_fack = 500;
        tp->rcv_lastsack = 500;
    }
    void TearDown() override {
        // The control block goes first, because holes still on its scoreboard count as outstanding
        // until then. The limits are globals that some cases lower, so they are put back for the
        // next case.
        tcb_.release();
        tcp_sack_tp_maxholes = 32;
        tcp_sack_globalmaxholes = 1024;
        EXPECT_EQ(tcp_sack_globalholes, holes0_) << "holes not returned";
        EXPECT_EQ(sackhole_pool.pr_nout, pool0_);
    }

    // Feeds one SACK option to the connection, or to the one named by on. The acknowledgement goes
    // into the header in host order, while the blocks stay in network order as on the wire.
    void option(tcp_seq ack, const std::vector<Block>& blocks, int length = -1, uint8_t flags = TH_ACK,
                struct tcpcb* on = nullptr) {
        struct tcphdr th {};
        th.th_ack = ack;
        th.th_flags = flags;
        // The option parser hands over the length byte's count of bytes.
        auto b = sack_opt(blocks, length);
        const int optlen = length >= 0 ? length : static_cast<int>(b.size());
        // A claimed length longer than the built bytes is padded with zeros, so the parser reads
        // inside the buffer: one block with length 11 has 10 bytes and grows by one.
        if (b.size() < static_cast<size_t>(optlen)) b.resize(static_cast<size_t>(optlen));
        tcp_sack_option(on ? on : tp, &th, b.data(), optlen);
    }
    // Static, so that a second connection can be read too. Every call also checks that numholes
    // agrees with the length of the list.
    static Holes holes(struct tcpcb* tp) {
        Holes v;
        for (struct sack_hole* h : itailq<&sack_hole::sh_link>(tp->sack_holes))
            v.emplace_back(h->sh_start, h->sh_end, h->sh_rxmit);
        EXPECT_EQ(static_cast<int>(v.size()), tp->numholes);
        return v;
    }
    Holes holes() { return holes(tp); }
    // Only the cumulative ACK is given here; snd_una is left alone, so a case that wants it moved
    // must do so itself.
    void trim(tcp_seq ack) {
        struct tcphdr th {};
        th.th_ack = ack;
        th.th_flags = TH_ACK;
        tcp_del_sackholes(tp, &th);
    }

    TestTcb tcb_;
    struct tcpcb* tp = nullptr;
    int holes0_ = 0;
    unsigned pool0_ = 0;
};

// The first gap runs from the acknowledgement to the block, 500 to 1000, and nothing of it is sent
// again yet, so rxmit equals its start. The second option's gap starts at the old right end, 2000,
// and its block moves that end to 3000.
TEST_F(TcpSack, FirstBlockOpensAHoleFromTheAck) {
    option(500, {{1000, 2000}});
    EXPECT_EQ(holes(), (Holes{{500, 1000, 500}}));
    EXPECT_EQ(tp->rcv_lastsack, 2000u);
    EXPECT_EQ(tp->snd_fack, 2000u);
    EXPECT_EQ(tcp_sack_globalholes, holes0_ + 1);

    option(500, {{2500, 3000}});
    EXPECT_EQ(holes(), (Holes{{500, 1000, 500}, {2000, 2500, 2000}}));
    EXPECT_EQ(tp->rcv_lastsack, 3000u);
    EXPECT_EQ(tp->snd_fack, 3000u);
}

// An option tells of data newly held when a block reaches past what the
// peer told of before or covers some of a hole; blocks told again, also
// after a timeout emptied the scoreboard, or only D-SACK blocks below
// the acknowledgement, tell of nothing new.
TEST_F(TcpSack, NewlySackedMarksOnlyNewsOfHeldData) {
    struct Step {
        const char* what;
        tcp_seq ack;
        std::vector<Block> blocks;
        bool timeout_before;  // the scoreboard emptied first, as a timeout does
        bool news;
    };
    // The steps build on each other's scoreboard, so their order matters: the repeated block is
    // old news only because the step before told of it.
    const Step steps[] = {
        {"a first block", 500, {{1000, 2000}}, false, true},
        {"the same block again", 500, {{1000, 2000}}, false, false},
        {"reaching further", 500, {{1000, 2500}}, false, true},
        {"inside the hole", 500, {{600, 700}, {1000, 2500}}, false, true},
        {"a D-SACK block and old news", 500, {{300, 400}, {1000, 2500}}, false, false},
        {"told again after a timeout", 500, {{1000, 2500}}, true, false},
        {"past it after a timeout", 500, {{1000, 3000}}, false, true},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        // The step after this expects no news from a block ending at 2500, so the right end
        // reached earlier must outlive the emptying of the holes.
        if (st.timeout_before) tcp_free_sackholes(tp);
        // Cleared by hand so that the check sees only the mark left by this step's option.
        tp->sack_rcv_flags = 0;
        option(st.ack, st.blocks);
        EXPECT_EQ((tp->sack_rcv_flags & TCPSACK_NEWLY_SACKED) != 0, st.news);
    }
}

// Each row starts from holes (500,1000) and (2000,2500), right end 3000,
// with rxmit of the first at 800, and applies one option.
struct UpdateCase {
    const char* name;
    tcp_seq ack;
    std::vector<Block> blocks;
    Holes holes;
    tcp_seq lastsack;
    int length = -1;
    uint8_t flags = TH_ACK;
};

// Makes googletest name the row in its messages instead of dumping the bytes of the struct.
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class TcpSackUpdate : public TcpSack, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(TcpSackUpdate, ChangesTheScoreboardAsTheBlocksSay) {
    const UpdateCase& c = GetParam();
    option(500, {{1000, 2000}, {2500, 3000}});
    // With rxmit in the middle of the hole, blocks can fall on either side of it: 600 to 700 lies
    // below 800, and 850 to 900 above.
    itailq<&sack_hole::sh_link>(tp->sack_holes).first()->sh_rxmit = 800;
    option(c.ack, c.blocks, c.length, c.flags);
    EXPECT_EQ(holes(), c.holes);
    EXPECT_EQ(tp->rcv_lastsack, c.lastsack);
}

// The starting scoreboard unchanged. Together with a right end of 3000 it shows that an option had
// no effect; extends_end has the same holes but moves the right end to 3500.
const Holes kBefore = {{500, 1000, 800}, {2000, 2500, 2000}};

// When a hole shrinks or splits, rxmit is held inside what remains. A block 600 to 700 in the hole
// 500 to 1000 with rxmit 800 leaves a lower part with rxmit cut to 600 and an upper part that
// keeps 800. A block 850 to 900 leaves 800 below and raises the upper part to 900. In right_at_ack
// the hole below 1000 stays, as trimming to the acknowledgement is the work of tcp_del_sackholes.
INSTANTIATE_TEST_SUITE_P(
    Cases, TcpSackUpdate,
    ::testing::Values(
        UpdateCase{"fills_first", 500, {{500, 1000}}, {{2000, 2500, 2000}}, 3000},
        UpdateCase{"splits_first", 500, {{600, 700}}, {{500, 600, 600}, {700, 1000, 800}, {2000, 2500, 2000}}, 3000},
        UpdateCase{"split_below_rxmit", 500, {{850, 900}}, {{500, 850, 800}, {900, 1000, 900}, {2000, 2500, 2000}},
                   3000},
        UpdateCase{"covers_start", 500, {{400, 900}}, {{900, 1000, 900}, {2000, 2500, 2000}}, 3000},
        UpdateCase{"covers_end", 500, {{700, 1500}}, {{500, 700, 700}, {2000, 2500, 2000}}, 3000},
        UpdateCase{"unsorted_two", 500, {{2200, 2300}, {600, 700}},
                   {{500, 600, 600}, {700, 1000, 800}, {2000, 2200, 2000}, {2300, 2500, 2300}}, 3000},
        UpdateCase{"new_gap_at_end", 500, {{4000, 4500}}, {{500, 1000, 800}, {2000, 2500, 2000}, {3000, 4000, 3000}},
                   4500},
        UpdateCase{"extends_end", 500, {{3000, 3500}}, kBefore, 3500},
        // Nearly 2^31 below its right edge, the left edge seems to lie
        // after the right end of the scoreboard.
        UpdateCase{"left_far_below_ack", 500, {{600u - 0x7fffff00u, 600}}, {{600, 1000, 800}, {2000, 2500, 2000}},
                   3000},
        UpdateCase{"right_at_ack", 1000, {{600, 1000}}, kBefore, 3000},
        UpdateCase{"right_beyond_snd_max", 500, {{600, 10001}}, kBefore, 3000},
        UpdateCase{"empty_block", 500, {{700, 700}}, kBefore, 3000},
        UpdateCase{"length_not_2_mod_8", 500, {{600, 700}}, kBefore, 3000, 11},
        UpdateCase{"length_2", 500, {}, kBefore, 3000, 2},
        UpdateCase{"without_ack_flag", 500, {{600, 700}}, kBefore, 3000, -1, 0},
        UpdateCase{"ack_below_snd_una", 499, {{600, 700}}, kBefore, 3000},
        UpdateCase{"ack_beyond_snd_max", 10001, {{600, 700}}, kBefore, 3000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpSack, NothingWithoutSackOrHoleLimits) {
    tp->flags &= ~TCPF_SACK_ON;
    option(500, {{1000, 2000}});
    EXPECT_TRUE(holes().empty());
    tp->flags |= TCPF_SACK_ON;
    tcp_sack_tp_maxholes = 0;
    option(500, {{1000, 2000}});
    EXPECT_TRUE(holes().empty());
    // The forward ACK has not moved either, so a refused option changes neither the holes nor this
    // mark.
    EXPECT_EQ(tp->snd_fack, 500u);
}

// A block that reaches back to the acknowledgement on an empty scoreboard
// leaves no gap: no hole, least of all one that ends before it starts.
TEST_F(TcpSack, BlockFromBeforeTheAckOpensNoHole) {
    option(500, {{400, 1000}});
    EXPECT_TRUE(holes().empty());
    EXPECT_EQ(tp->rcv_lastsack, 1000u);
    option(500, {{500, 1200}});
    EXPECT_TRUE(holes().empty());
    // The scoreboard is empty although 500 to 1200 was reported as held, so the new hole covers
    // those bytes as well.
    option(500, {{1500, 1600}});
    EXPECT_EQ(holes(), (Holes{{500, 1500, 500}})) << "from the acknowledgement, as for any first hole";
}

TEST_F(TcpSack, ThirtyTwoHolesPerConnection) {
    // The first block opens 500 to 1000 and each later one a 50 byte hole, such as 1050 to 1100.
    // The last block ends at 4150, with 32 holes on the list.
    for (tcp_seq k = 0; k < 32; k++) option(500, {{1000 + 100 * k, 1050 + 100 * k}});
    ASSERT_EQ(tp->numholes, 32);
    EXPECT_EQ(tp->rcv_lastsack, 1000u + 100 * 31 + 50);
    // A new gap is not recorded, and the rest of the option is left.
    option(500, {{5000, 5100}, {6000, 6100}});
    EXPECT_EQ(tp->numholes, 32);
    EXPECT_EQ(tp->rcv_lastsack, 4150u);
    // The forward ACK takes in the refused block but not the next one, which shows that the option
    // was left between the two.
    EXPECT_EQ(tp->snd_fack, 5100u);
    // A block that only shrinks holes still works.
    option(500, {{500, 1000}});
    // The block fills the hole 500 to 1000 exactly, so the list now begins with the one at 1050.
    EXPECT_EQ(tp->numholes, 31);
    EXPECT_EQ(std::get<0>(holes().front()), 1050u);
}

TEST_F(TcpSack, SystemWideLimitHoldsAcrossConnections) {
    TestTcb other;
    other.reset(AF_INET);
    other.tp->flags = tp->flags;
    // The second connection starts from the same numbers as the fixture's, so the same options
    // mean the same holes on both.
    other.tp->snd_una = other.tp->snd_fack = other.tp->rcv_lastsack = 500;
    other.tp->snd_max = 10000;
    // Room for three more holes: the first connection takes two, the second gets 500 to 1000, and
    // its gap from 1100 to 1200 is refused. Its right end therefore stays at 1100.
    tcp_sack_globalmaxholes = tcp_sack_globalholes + 3;
    option(500, {{1000, 1100}, {1200, 1300}});
    EXPECT_EQ(tp->numholes, 2);
    option(500, {{1000, 1100}, {1200, 1300}}, -1, TH_ACK, other.tp);
    EXPECT_EQ(other.tp->numholes, 1) << "one hole left in the system";
    EXPECT_EQ(other.tp->rcv_lastsack, 1100u);
    // Two holes go back to the system, so the block refused before is taken when the peer tells of
    // it again.
    tcp_free_sackholes(tp);
    EXPECT_EQ(tp->numholes, 0);
    option(500, {{1200, 1300}}, -1, TH_ACK, other.tp);
    EXPECT_EQ(holes(other.tp), (Holes{{500, 1000, 500}, {1100, 1200, 1100}}));
    // The second connection's holes must be back before TearDown compares the counts.
    other.release();
}

TEST_F(TcpSack, CumulativeAckTrimsTheScoreboard) {
    option(500, {{1000, 2000}, {2500, 3000}});
    // The start of the first hole moves up to 700 and takes rxmit along from 500, since bytes
    // already acknowledged need not be sent again.
    trim(700);
    EXPECT_EQ(holes(), (Holes{{700, 1000, 700}, {2000, 2500, 2000}}));
    tp->snd_una = 700;
    trim(600);  // an old ACK trims to snd_una
    EXPECT_EQ(holes(), (Holes{{700, 1000, 700}, {2000, 2500, 2000}}));
    itailq<&sack_hole::sh_link>(tp->sack_holes).last()->sh_rxmit = 2300;
    // The first hole lies wholly below 2100 and goes. The second loses its first 100 bytes but
    // keeps rxmit at 2300, which is still inside it.
    trim(2100);
    EXPECT_EQ(holes(), (Holes{{2100, 2500, 2300}}));
    trim(3000);
    EXPECT_TRUE(holes().empty());
}

TEST_F(TcpSack, OutputPicksTheFirstHoleLeftToRetransmit) {
    // The holes are 500 to 1000, 2000 to 2500 and 3000 to 3500, called a, b and c below.
    option(500, {{1000, 2000}, {2500, 3000}, {3500, 4000}});
    auto q = itailq<&sack_hole::sh_link>(tp->sack_holes);
    struct sack_hole* a = q.first();
    struct sack_hole* b = q.next(a);
    struct sack_hole* c = q.next(b);
    a->sh_rxmit = 1000;  // all sent again
    b->sh_rxmit = 2200;
    int bytes = -1;
    EXPECT_EQ(tcp_sack_output(tp, &bytes), b);
    // The count is of bytes sent again, rxmit less start for each hole up to the chosen one: 500
    // from a and 200 from b.
    EXPECT_EQ(bytes, 500 + 200);

    tp->snd_una = 2300;  // b's next byte lies below the acknowledgement
    EXPECT_EQ(tcp_sack_output(tp, &bytes), c);
    // The passed-over b adds none of its 200, c has sent nothing again, and a still counts in
    // full.
    EXPECT_EQ(bytes, 500);

    c->sh_rxmit = 3500;
    b->sh_rxmit = 2500;
    EXPECT_EQ(tcp_sack_output(tp, &bytes), nullptr);
    // With no hole left to choose, the count still covers all three.
    EXPECT_EQ(bytes, 500 + 500 + 500);

    tp->flags &= ~TCPF_SACK_ON;
    bytes = -1;
    EXPECT_EQ(tcp_sack_output(tp, &bytes), nullptr);
    EXPECT_EQ(bytes, -1) << "not written without SACK";
}

TEST_F(TcpSack, AdjustMovesSndNxtOutOfHeldData) {
    // Holes are 500 to 1000 and 2000 to 2500, with the right end at 3000. A position inside a hole
    // stays; one in held data moves to the next hole's start, or to the right end if no hole
    // follows. The end of a hole is itself held data, so 1000 moves to 2000. From 3000 on nothing
    // is held.
    option(500, {{1000, 2000}, {2500, 3000}});
    const std::pair<tcp_seq, tcp_seq> rows[] = {
        {700, 700}, {999, 999}, {1000, 2000}, {1500, 2000}, {2200, 2200}, {2500, 3000}, {2900, 3000}, {3000, 3000},
        {3100, 3100}};
    for (auto [from, to] : rows) {
        tp->snd_nxt = from;
        tcp_sack_adjust(tp);
        EXPECT_EQ(tp->snd_nxt, to) << "from " << from;
    }
    tcp_free_sackholes(tp);
    tp->snd_nxt = 1500;
    tcp_sack_adjust(tp);
    EXPECT_EQ(tp->snd_nxt, 1500u) << "no holes";
}

TEST_F(TcpSack, BlocksToSendFitTheOptionSpaceWithTimestamps) {
    struct Row {
        uint32_t flags;
        int entries;
        bool dsack;
        int blocks;
    } rows[] = {
        {0, 5, true, 0},
        {TCPF_SACK_ON, 0, false, 0},
        {TCPF_SACK_ON, 0, true, 1},
        {TCPF_SACK_ON, 1, true, 2},
        {TCPF_SACK_ON, 2, false, 2},
        {TCPF_SACK_ON, 5, false, 3},
        {TCPF_SACK_ON | TCPF_TS_IN_USE, 5, true, 3},
    };
    for (const Row& r : rows) {
        tp->flags = r.flags;
        // The count is set with no segments queued behind it. A pending D-SACK takes a block of
        // its own, so one entry gives two blocks, and the result stops at three with or without
        // timestamps.
        tp->reass_queue_len = r.entries;
        tp->sack_rcv_flags = r.dsack ? TCPSACK_DSACK_PENDING : 0;
        const int n = tcp_sack_numblks(tp);
        EXPECT_EQ(n, r.blocks) << r.entries << " entries, dsack " << r.dsack;
        // NOP NOP kind length and the blocks, behind the timestamps.
        const int optlen = (tcp_ts_in_use(tp) ? TCP_TS_OPTLEN : 0) + (n > 0 ? 4 + TCPOLEN_SACK * n : 0);
        EXPECT_LE(optlen, MAX_TCPOPTLEN);
    }
    // There is no queue behind the count, so it returns to zero before the control block is
    // released.
    tp->reass_queue_len = 0;
}

TEST_F(TcpSack, DsackRecordsTheDuplicateWhenSackIsOn) {
    // The end is the start plus the length, modulo 2^32: 0xfffffff0 + 0x20 wraps to 0x10.
    tcp_new_dsack(tp, 0xfffffff0u, 0x20);
    EXPECT_EQ(tp->sack_rcv_flags, TCPSACK_DSACK_PENDING);
    EXPECT_EQ(tp->dsack_block.start, 0xfffffff0u);
    EXPECT_EQ(tp->dsack_block.end, 0x10u);
    tp->sack_rcv_flags = 0;
    tcp_new_dsack(tp, 100, 0);
    EXPECT_EQ(tp->sack_rcv_flags, 0) << "no bytes, no duplicate to report";
    tp->flags &= ~TCPF_SACK_ON;
    tcp_new_dsack(tp, 100, 10);
    EXPECT_EQ(tp->sack_rcv_flags, 0);
    // Neither refused call touched the block recorded first.
    EXPECT_EQ(tp->dsack_block.start, 0xfffffff0u);
}

TEST_F(TcpSack, DumpPrintsTheScoreboard) {
    option(500, {{1000, 2000}, {2500, 3000}});
    itailq<&sack_hole::sh_link>(tp->sack_holes).first()->sh_rxmit = 700;
    // The output hook is a plain function pointer, so the lambda can capture nothing and has to
    // write to a variable with static storage. The string is cleared because it would otherwise
    // keep its text when the case is repeated.
    static std::string out;
    out.clear();
    void (*const putc)(int) = v_putc;
    v_putc = [](int c) { out.push_back(static_cast<char>(c)); };
    sack_dump(tp);
    // The console hook is global and must be put back, or later kernel output would go into the
    // string.
    v_putc = putc;
    EXPECT_EQ(out,
              "snd_una=500, snd_max=10000\n"
              "rcv_lastsack=3000, snd_fack=3000\n"
              "numholes=2\n"
              "\t500-1000, rxmit=700\n"
              "\t2000-2500, rxmit=2000\n");
}

// Random options near the wrap of the sequence space keep the scoreboard
// sound: holes ascending, apart, non-empty, rxmit inside, within what was
// sent.
TEST_F(TcpSack, RandomOptionsKeepTheScoreboardSound) {
    // The wrap to zero comes 256 bytes after the base, so the 4000 bytes sent lie on both sides of
    // it and a plain comparison of sequence numbers would fail.
    const tcp_seq base = 0xffffff00u;
    tp->snd_una = tp->snd_fack = tp->rcv_lastsack = base;
    tp->snd_max = tp->snd_nxt = base + 4000;
    // The fixed seed makes every run produce the same options, so a failing round k can be
    // repeated.
    uint32_t r = 7;
    // One step of a linear congruential generator; bits 16 to 30 are used, giving 0 to 32767,
    // because the low bits have short periods.
    auto next = [&r] { return r = r * 1103515245u + 12345u, (r >> 16) & 0x7fff; };
    for (int k = 0; k < 3000; k++) {
        std::vector<Block> blocks;
        const int n = static_cast<int>(next() % 5);
        for (int i = 0; i < n; i++) {
            // Left edges run from 100 below the base to 99 beyond snd_max, and lengths from 0 to
            // 599. Blocks can thus be empty, overlap, come unsorted or lie outside what was sent.
            const tcp_seq l = base + next() % 4200 - 100;
            blocks.emplace_back(l, l + next() % 600);
        }
        const tcp_seq ack = SEQ_MIN(tp->snd_una + (next() % 8 == 0 ? next() % 50 : 0), tp->snd_max);
        option(ack, blocks);
        if (next() % 4 == 0) {
            trim(ack);
            tp->snd_una = ack;
        }
        if (next() % 40 == 0) tcp_free_sackholes(tp);
        tp->snd_nxt = tp->snd_una + next() % 4000;
        tcp_sack_adjust(tp);
        ASSERT_TRUE(SEQ_GEQ(tp->snd_nxt, tp->snd_una));
        tcp_seq prev_end = tp->snd_una;
        bool first = true;
        for (auto [s, e, x] : holes()) {
            ASSERT_TRUE(SEQ_LT(s, e)) << "k " << k << " hole " << s - base << "-" << e - base;
            ASSERT_TRUE(SEQ_LEQ(s, x) && SEQ_LEQ(x, e));
            // The first hole may start right at snd_una, so only later ones are compared with the
            // end before them. Equal is also wrong there: two touching holes would have no held
            // data between them.
            if (!first) { ASSERT_TRUE(SEQ_LT(prev_end, s)) << "holes touch or overlap"; }
            ASSERT_TRUE(SEQ_LEQ(e, tp->snd_max));
            ASSERT_TRUE(SEQ_LEQ(e, tp->rcv_lastsack));
            prev_end = e;
            first = false;
        }
        tp->snd_una = SEQ_MIN(tp->snd_una + next() % 20, tp->snd_max);
        // snd_una must not fall behind the acknowledgement already given in this round. The trim
        // that follows brings the holes up to it, so the next round's check against snd_una holds.
        tp->snd_una = SEQ_MAX(tp->snd_una, ack);
        trim(tp->snd_una);
    }
}

}  // namespace
