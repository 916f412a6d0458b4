// TCP input over the real pcb table: connection blocks in chosen states
// fed crafted IPv4 segments, in the world of netinet/tests/tcpin_world.h
// where the other TCP parts are recording doubles.

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <machine/cpu.h>

#include "net/if.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/ip.h"
#include "netinet/tcp.h"
#include "netinet/tcp_fsm.h"
#include "netinet/tcp_seq.h"
#include "netinet/tcp_timer.h"
#include "netinet/tcp_var.h"
#include "netinet/tests/inet_host_setup.h"
#include "netinet/tests/tcpin_world.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socketvar.h"
#include "sys/time.h"

using inet_test::Bytes;

using namespace tcpin_world;

namespace {

// A segment to build: IPv4 header (20 bytes) and TCP header with options
// and payload; checksum right unless bad_sum.
struct seg {
    uint32_t src = kPeer, dst = kHost;
    uint16_t sport = kPeerPort, dport = kPort;
    // Each number is one past that side's initial sequence number, because a SYN takes one. A
    // segment left at its defaults is therefore an empty ACK that sits exactly at the next
    // expected byte.
    tcp_seq seq = kIrs + 1, ack = kIss + 1;
    uint8_t flags = TH_ACK;
    uint16_t win = 16384;
    uint16_t urp = 0;
    Bytes opts;
    std::string data;
    // Counted in 32-bit words. The marker is -1 rather than 0 so that a test could also write an
    // offset of zero.
    int off_words = -1;  // data offset to write; -1: from the options
    int ip_len = -1;     // IP total length to write; -1: the real one
    bool bad_sum = false;
    uint8_t tos = 0;
};

// Stores v in network order as two 16-bit halves, high half first: 0x01020304 becomes the bytes 01
// 02 03 04 from position at.
void put32(Bytes& b, size_t at, uint32_t v) {
    inet_test::put16(b, at, static_cast<uint16_t>(v >> 16));
    inet_test::put16(b, at + 2, static_cast<uint16_t>(v));
}

// Lays the packet out as IP header at 0, TCP header at 20, options at 40 and payload after them.
// The overrides off_words and ip_len change only the header fields; the buffer size and the
// checksum still follow the real contents, so a test can make a header lie about its packet. The
// IP header checksum stays zero, as feed enters at TCP.
Bytes build(const seg& s) {
    const size_t thl = 20 + s.opts.size();
    const size_t tcplen = thl + s.data.size();
    Bytes b(20 + tcplen);
    b[0] = 0x45;
    b[1] = s.tos;
    inet_test::put16(b, 2, static_cast<uint16_t>(s.ip_len >= 0 ? s.ip_len : static_cast<int>(b.size())));
    b[8] = 64;
    b[9] = 6;
    put32(b, 12, s.src);
    put32(b, 16, s.dst);
    inet_test::put16(b, 20, s.sport);
    inet_test::put16(b, 22, s.dport);
    put32(b, 24, s.seq);
    put32(b, 28, s.ack);
    // The division drops a remainder, so options must come in multiples of four bytes. A 12-byte
    // timestamp option gives 32 / 4 = 8 words.
    const int words = s.off_words >= 0 ? s.off_words : static_cast<int>(thl / 4);
    b[32] = static_cast<uint8_t>(words << 4);
    b[33] = s.flags;
    inet_test::put16(b, 34, s.win);
    inet_test::put16(b, 38, s.urp);
    std::copy(s.opts.begin(), s.opts.end(), b.begin() + 40);
    std::copy(s.data.begin(), s.data.end(), b.begin() + static_cast<long>(20 + thl));
    // The pseudo header is summed as 16-bit halves: both addresses, protocol 6 and the true TCP
    // length, not the one ip_len may claim.
    uint32_t pseudo = (s.src >> 16) + (s.src & 0xffff) + (s.dst >> 16) + (s.dst & 0xffff) + 6 +
                      static_cast<uint32_t>(tcplen);
    // Has to run while bytes 36 and 37 are still zero and after all other TCP bytes are in place,
    // since it covers the whole segment.
    uint16_t sum = inet_test::cksum(b, 20, tcplen, pseudo);
    // Flipping some bits but not all of them gives a value that differs from the right sum, also
    // in one's-complement terms where 0 and 0xffff are equal.
    if (s.bad_sum) sum ^= 0x5555;
    inet_test::put16(b, 36, sum);
    return b;
}

// Builds a timestamp option with both values in network order, then pads with end-of-options bytes
// to a multiple of four. Two leading NOPs give 2 + 10 = 12 bytes and no padding; three give 13,
// padded to 16.
Bytes ts_opt(uint32_t val, uint32_t ecr, int lead_nops = 2) {
    Bytes o(static_cast<size_t>(lead_nops), TCPOPT_NOP);
    o.insert(o.end(), {TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP});
    for (uint32_t v : {val, ecr})
        for (int i = 3; i >= 0; i--) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
    while (o.size() % 4) o.push_back(TCPOPT_EOL);
    return o;
}

// Gives each test an empty world with one linked interface address, and checks afterwards that
// nothing was left behind. A test makes blocks with make, puts them in the wanted state by hand,
// feeds segments, and then reads the block, the counters in stats and the calls recorded in r.
class TcpInput : public ::testing::Test {
protected:
    // Runs once per suite. TcpVestige inherits it, so a program that runs both suites calls
    // setup_once twice.
    static void SetUpTestSuite() { setup_once(); }

    void SetUp() override {
        // Both per-CPU fields are filled only when empty, because they outlive the test and the
        // next SetUp finds them set.
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        // The baselines are taken before the test allocates anything; TearDown expects the same
        // numbers again, whatever was outstanding earlier.
        mb0_ = pool_cache_outstanding(mb_cache);
        mcl0_ = pool_cache_outstanding(mcl_cache);
        reset();
        link_addr(&ifp.ifn);
    }

    void TearDown() override {
        // Connections go first, since data still queued on their sockets and their table entries
        // would otherwise show up as leaks in the checks below.
        for (conn& c : conns) release(c);
        conns.clear();
        unlink_addr();
        EXPECT_EQ(tcbtable.queue.tqh_first, nullptr) << "pcbs left in the table";
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mb0_) << "mbufs not returned";
        EXPECT_EQ(pool_cache_outstanding(mcl_cache), mcl0_) << "clusters not returned";
    }

    // Creates a connection block in state st on the given local port and keeps it in conns, so
    // TearDown releases it even when a test stops at a failed assertion.
    struct tcpcb* make(int st, uint16_t port = kPort) {
        conns.push_back(tcpin_world::make(st, port));
        return conns.back().tp;
    }
    // Reads inpcb, so it serves the IPv4 blocks this fixture makes.
    struct socket* so_of(struct tcpcb* tp) { return tp->inpcb->head.socket; }

    // Queues n bytes on the send buffer as sent and unacknowledged.
    void sent(struct tcpcb* tp, int n, bool fin = false) {
        struct socket* so = so_of(tp);
        if (n > 0) {
            struct mbuf* m = inet_test::chain(Bytes(static_cast<size_t>(n), 'x'));
            // chain returns a packet with a header, while the send buffer holds a plain byte
            // stream, so the flag is cleared before the append.
            m->m_flags &= ~M_PKTHDR;
            sbappendstream(&so->so_snd, m);
        }
        // A FIN takes a sequence number but no buffer space. With n = 1 and fin set, snd_max lies
        // 2 past snd_una while the buffer holds one byte. snd_una must be right before the call.
        tp->snd_nxt = tp->snd_max = tp->snd_una + static_cast<uint32_t>(n) + (fin ? 1 : 0);
    }

    // Hands one packet to tcp_input with softnet_lock held, as the input path expects. The 20 is
    // the IP header length and 6 the protocol. tcp_input takes over the mbuf, so nothing is freed
    // here; a lost one shows in TearDown. Zero csum_flags means that no interface has vouched for
    // the checksum.
    void feed(const Bytes& b, uint32_t csum_flags = 0, struct ifnet* rcvif = nullptr) {
        struct mbuf* m = inet_test::chain(b);
        m->m_pkthdr.rcvif = rcvif != nullptr ? rcvif : &ifp.ifn;
        m->m_pkthdr.csum_flags = csum_flags;
        mutex_enter(softnet_lock);
        tcp_input(m, 20, 6);
        mutex_exit(softnet_lock);
    }
    void feed(const seg& s) { feed(build(s)); }

    // Joins the bytes of every record on the receive buffer without taking them off, so a second
    // call after more input returns the old bytes as well.
    std::string received(struct tcpcb* tp) {
        std::string out;
        for (struct mbuf* m = so_of(tp)->so_rcv.sb_mb; m != nullptr; m = m->m_nextpkt) out += bytes_of(m);
        return out;
    }

    inet_test::FakeIf ifp;
    unsigned mb0_ = 0, mcl0_ = 0;
    std::vector<conn> conns;
};

// ---- Acceptance.

TEST_F(TcpInput, MalformedHeadersAreCountedAndDroppedWithoutReply) {
    // Each row names the one counter its segment must raise. The rows differ in which length is
    // wrong: the data offset, the IP length or the packet itself.
    struct row {
        const char* what;
        seg s;
        int stat;
    };
    std::vector<row> rows;
    {
        seg s;
        // Four words are 16 bytes, less than the 20 of a TCP header without options.
        s.off_words = 4;
        rows.push_back({"data offset 16 bytes", s, TCP_STAT_RCVBADOFF});
    }
    {
        seg s;
        s.off_words = 15;  // 60 bytes claimed, 20 there
        rows.push_back({"data offset beyond the segment", s, TCP_STAT_RCVBADOFF});
    }
    {
        seg s;
        // The packet still holds a full TCP header. Only the IP length is small, so the offset of
        // 20 exceeds the 10 bytes claimed and counts as a bad offset, not as a short packet.
        s.ip_len = 30;  // 10 bytes of TCP
        rows.push_back({"shorter than a TCP header", s, TCP_STAT_RCVBADOFF});
    }
    {
        seg s;
        s.ip_len = 20 + 40;  // the packet holds 24 bytes of TCP
        s.opts = {1, 1, 1, 1};
        // Ten words are 40 bytes, which agrees with the IP length of 60, so the offset check
        // passes. The packet has just 24 bytes of TCP, and the failure comes when the options are
        // to be made contiguous.
        s.off_words = 10;
        rows.push_back({"options longer than the packet", s, TCP_STAT_RCVSHORT});
    }
    {
        seg s;
        s.ip_len = 400;  // the packet ends after 20 + 20
        rows.push_back({"IP length beyond the packet", s, TCP_STAT_RCVSHORT});
    }
    // An open connection matches every row, so a segment that slipped through would reach a real
    // block and could show up as output.
    make(TCPS_ESTABLISHED);
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        // Counters and records are cleared per row, which lets the checks ask for exactly one
        // event.
        memset(stats, 0, sizeof stats);
        r = rec{};
        feed(w.s);
        EXPECT_EQ(stats[w.stat], 1u);
        EXPECT_TRUE(r.replies.empty());
        EXPECT_TRUE(r.outputs.empty());
        EXPECT_EQ(stats[TCP_STAT_RCVTOTAL], 1u);
    }
}

TEST_F(TcpInput, TruncatedTcpHeaderIsShort) {
    // 10 bytes of TCP with a matching IP length: the pull-down fails.
    Bytes b = build(seg{});
    // Unlike the row with ip_len 30 above, the bytes are really missing here: 20 of IP and 10 of
    // TCP. The length field is set to agree, so no length mismatch can be the cause.
    b.resize(30);
    inet_test::put16(b, 2, 30);
    feed(b);
    EXPECT_EQ(stats[TCP_STAT_RCVSHORT], 1u);
    EXPECT_TRUE(r.replies.empty());
}

// Calls tcp_input_checksum directly instead of going through feed, so that the interface's
// abilities, the packet's flags and the partial sum can be set apart from each other. No
// connection is needed.
TEST_F(TcpInput, ChecksumRules) {
    struct row {
        const char* what;
        uint32_t caps;      // the interface's receive offload
        uint32_t flags;     // the packet's
        int data;           // checksum data: 0 none, 1 right partial sum, 2 wrong, 3 right without pseudo header
        bool right_sum;     // the header's own checksum
        bool loopback;
        int loop_cksum;
        bool good;
    };
    // An offload result counts when both the interface and the packet carry the flag; with the
    // packet's claim alone the sum is computed in software. In the row where the pseudo header is
    // missing, the flag asks for it to be added to a sum that already contains it, so a good
    // segment must fail.
    const row rows[] = {
        {"software, right", 0, 0, 0, true, false, 0, true},
        {"software, wrong", 0, 0, 0, false, false, 0, false},
        {"hardware good", M_CSUM_TCPv4, M_CSUM_TCPv4, 0, false, false, 0, true},
        {"hardware bad", M_CSUM_TCPv4, M_CSUM_TCPv4 | M_CSUM_TCP_UDP_BAD, 0, true, false, 0, false},
        {"claim without the capability", 0, M_CSUM_TCPv4, 0, false, false, 0, false},
        {"partial sum right", M_CSUM_TCPv4, M_CSUM_TCPv4 | M_CSUM_DATA, 1, false, false, 0, true},
        {"partial sum wrong", M_CSUM_TCPv4, M_CSUM_TCPv4 | M_CSUM_DATA, 2, true, false, 0, false},
        {"partial sum, pseudo header added", M_CSUM_TCPv4, M_CSUM_TCPv4 | M_CSUM_DATA | M_CSUM_NO_PSEUDOHDR, 3, false,
         false, 0, true},
        {"partial sum, pseudo header missing", M_CSUM_TCPv4, M_CSUM_TCPv4 | M_CSUM_DATA | M_CSUM_NO_PSEUDOHDR, 1,
         true, false, 0, false},
        {"loopback, not checked", 0, 0, 0, false, true, 0, true},
        {"loopback, checked", 0, 0, 0, false, true, 1, false},
    };
    seg base;
    base.data = "payload!";
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        seg s = base;
        s.bad_sum = !w.right_sum;
        Bytes b = build(s);
        const size_t tcplen = b.size() - 20;
        // Each row has an interface of its own, since the receive flags and the loopback flag
        // would otherwise carry over to the next.
        inet_test::FakeIf nic;
        nic.ifn.if_csum_flags_rx = static_cast<int>(w.caps);
        if (w.loopback) nic.ifn.if_flags |= IFF_LOOPBACK;
        tcp_do_loopback_cksum = w.loop_cksum;
        struct mbuf* m = inet_test::chain(b);
        m->m_pkthdr.rcvif = &nic.ifn;
        m->m_pkthdr.csum_flags = w.flags;
        // What an interface hands up: the one's-complement sum of the TCP
        // bytes, with or without the pseudo header.
        Bytes right = build(base);
        const uint32_t pseudo = (kPeer >> 16) + (kPeer & 0xffff) + (kHost >> 16) + (kHost & 0xffff) + 6 +
                                static_cast<uint32_t>(tcplen);
        // cksum returns the complement, so it is inverted to get the raw sum. Over a correct
        // segment, its checksum field included, the sum with the pseudo header is 0xffff; flipping
        // bit 0x100 gives 0xfeff, the wrong value of case 2.
        const uint16_t with = static_cast<uint16_t>(~inet_test::cksum(right, 20, tcplen, pseudo));
        const uint16_t without = static_cast<uint16_t>(~inet_test::cksum(right, 20, tcplen, 0));
        m->m_pkthdr.csum_data = w.data == 1 ? with : w.data == 2 ? static_cast<uint16_t>(with ^ 0x100) : without;
        memset(stats, 0, sizeof stats);
        const auto* th = reinterpret_cast<const struct tcphdr*>(mtod(m, char*) + 20);
        // The last argument is the payload length alone: 28 bytes of TCP less the 20-byte header
        // leaves 8.
        const int rv = tcp_input_checksum(AF_INET, m, th, 20, 20, static_cast<int>(tcplen) - 20);
        EXPECT_EQ(rv, w.good ? 0 : -1);
        EXPECT_EQ(stats[TCP_STAT_RCVBADSUM], w.good ? 0u : 1u);
        // The check does not take the mbuf, whatever its result, so the test frees it.
        m_freem(m);
    }
}

// A damaged segment may have wrong ports or numbers, so it is not answered even though it seems to
// match an open connection.
TEST_F(TcpInput, BadChecksumIsDroppedSilently) {
    struct tcpcb* tp = make(TCPS_ESTABLISHED);
    seg s;
    s.data = "abc";
    s.bad_sum = true;
    feed(s);
    EXPECT_EQ(stats[TCP_STAT_RCVBADSUM], 1u);
    EXPECT_EQ(received(tp), "");
    EXPECT_TRUE(r.replies.empty());
    EXPECT_TRUE(r.outputs.empty());
}

// Two layouts are read without the general option parser: exactly 12 bytes of NOP NOP timestamp,
// or a longer area that ends right after them. r.dooptions tells which way a segment took: 0 for
// the short way, 1 for the parser.
TEST_F(TcpInput, TimestampLayoutsAndTheParser) {
    struct row {
        const char* what;
        Bytes opts;
        uint8_t flags;
        bool fast;
    };
    Bytes longer = ts_opt(7000, 0);
    longer.insert(longer.end(), {0, 0, 0, 0});  // end of options at byte 12
    Bytes not_ended = ts_opt(7000, 0);
    // Here the four extra bytes are NOPs, so options could still follow byte 12 and the parser has
    // to look.
    not_ended.insert(not_ended.end(), {1, 1, 1, 1});
    const row rows[] = {
        {"NOP NOP timestamp", ts_opt(7000, 0), TH_ACK, true},
        {"longer, ended at byte 12", longer, TH_ACK, true},
        {"longer, not ended", not_ended, TH_ACK, false},
        {"one NOP more", ts_opt(7000, 0, 3), TH_ACK, false},
        {"with SYN", ts_opt(7000, 0), TH_ACK | TH_SYN, false},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        struct tcpcb* tp = make(TCPS_ESTABLISHED);
        // The stored value is 6000 and fresh, so the segment's 7000 is newer and passes the
        // old-timestamp check.
        tp->ts_recent = 6000;
        tp->ts_recent_time = tcp_now;
        // Cleared after make, so the counts below belong to the segment alone.
        r = rec{};
        seg s;
        s.opts = w.opts;
        s.flags = w.flags;
        s.data = "hello";
        feed(s);
        EXPECT_EQ(r.dooptions, w.fast ? 0 : 1);
        if (w.fast) {
            EXPECT_EQ(tp->ts_recent, 7000u) << "the fast path's value is recorded";
            EXPECT_EQ(received(tp), "hello");
        }
    }
}

// ---- Segments without a connection.

TEST_F(TcpInput, ResetsForAClosedPort) {
    struct row {
        const char* what;
        uint8_t flags;
        std::string data;
        bool reply;
        int rflags;
        tcp_seq rack, rseq;
    };
    // With seq 7000, the reset acknowledges all the segment occupies. A SYN gives 7001, a SYN with
    // five bytes 7000 + 5 + 1 = 7006, and two bytes alone 7002. If the segment has an ACK, the
    // reset takes its sequence number from there, 3333, and carries no ACK. A reset is not
    // answered, or two hosts could reset each other without end.
    const row rows[] = {
        {"SYN", TH_SYN, "", true, TH_RST | TH_ACK, 7001, 0},
        {"SYN with data", TH_SYN, "12345", true, TH_RST | TH_ACK, 7006, 0},
        {"bare ACK", TH_ACK, "", true, TH_RST, 0, 3333},
        {"data without ACK", 0, "ab", true, TH_RST | TH_ACK, 7002, 0},
        {"RST", TH_RST, "", false, 0, 0, 0},
        {"RST ACK", TH_RST | TH_ACK, "", false, 0, 0, 0},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        r = rec{};
        memset(stats, 0, sizeof stats);
        seg s;
        // This test makes no block, so the lookup fails for each row.
        s.dport = 9;
        s.seq = 7000;
        s.ack = 3333;
        s.flags = w.flags;
        s.data = w.data;
        feed(s);
        EXPECT_EQ(stats[TCP_STAT_NOPORT], 1u);
        ASSERT_EQ(r.replies.size(), w.reply ? 1u : 0u);
        // Rows without a reply have no entry 0 to look at.
        if (!w.reply) continue;
        EXPECT_EQ(r.replies[0].tp, nullptr);
        EXPECT_EQ(r.replies[0].flags, w.rflags);
        EXPECT_EQ(r.replies[0].ack, w.rack);
        EXPECT_EQ(r.replies[0].seq, w.rseq);
    }
}

// Sends 300 SYNs to a closed port. Each is counted, but only 100 resets may leave within the
// second.
TEST_F(TcpInput, ResetsAreLimitedToTheRatePerSecond) {
    struct timeval t0, t1;
    getmicrouptime(&t0);
    for (int i = 0; i < 300; i++) {
        seg s;
        s.dport = 9;
        s.flags = TH_SYN;
        s.seq = 100 + static_cast<tcp_seq>(i);
        feed(s);
    }
    getmicrouptime(&t1);
    // A slow run would cross into another second and earn a further allowance, so the count of 100
    // would prove nothing.
    if (t1.tv_sec - t0.tv_sec > 1) GTEST_SKIP() << "the flood took over a second";
    EXPECT_EQ(stats[TCP_STAT_NOPORT], 300u);
    EXPECT_EQ(r.replies.size(), 100u);
}

TEST_F(TcpInput, RefusedConnectionsAreLogged) {
    // Logging must not change the outcome: the segment is still counted and still answered with
    // one reset.
    tcp_log_refused = 1;
    seg s;
    s.dport = 9;
    s.flags = TH_SYN;
    feed(s);  // reaches log(); the text goes to the message buffer
    EXPECT_EQ(stats[TCP_STAT_NOPORT], 1u);
    EXPECT_EQ(r.replies.size(), 1u);
}

// ---- Listeners.

TEST_F(TcpInput, ListenerPaths) {
    // One listener serves all the blocks below. Those that change its queue length or the canned
    // results of the SYN cache set them back, because the later ones rely on the defaults.
    struct tcpcb* ltp = make(TCPS_LISTEN);
    struct socket* lso = so_of(ltp);
    {
        SCOPED_TRACE("a SYN enters the SYN cache");
        seg s;
        s.flags = TH_SYN;
        s.data = "early";
        feed(s);
        EXPECT_EQ(r.syn_adds, 1);
        // The length handed to the cache is the payload alone: five bytes for "early", with the
        // SYN itself not counted.
        EXPECT_EQ(r.syn_add_tlen, 5u);
        EXPECT_TRUE(r.replies.empty());
    }
    {
        SCOPED_TRACE("a connection to itself");
        r = rec{};
        memset(stats, 0, sizeof stats);
        seg s;
        s.flags = TH_SYN;
        // Source and destination are now the same address and port. A reply would come straight
        // back to this listener, so the segment is counted as a bad SYN and dropped.
        s.src = kHost;
        s.sport = kPort;
        feed(s);
        EXPECT_EQ(stats[TCP_STAT_BADSYN], 1u);
        EXPECT_EQ(r.syn_adds, 0);
        EXPECT_TRUE(r.replies.empty());
    }
    {
        SCOPED_TRACE("a full queue drops silently");
        r = rec{};
        // One above the limit of 5, so the SYN must not even reach the cache.
        lso->so_qlen = 6;
        seg s;
        s.flags = TH_SYN;
        feed(s);
        EXPECT_EQ(r.syn_adds, 0);
        EXPECT_TRUE(r.replies.empty());
        lso->so_qlen = 5;  // at the limit is still accepted
        feed(s);
        EXPECT_EQ(r.syn_adds, 1);
        lso->so_qlen = 0;
    }
    {
        SCOPED_TRACE("the cache declines: dropped");
        r = rec{};
        // Makes the cache double report that it did not take the SYN. The call is still recorded,
        // hence syn_adds of 1 with no reply.
        syn_add_result = 0;
        seg s;
        s.flags = TH_SYN;
        feed(s);
        EXPECT_EQ(r.syn_adds, 1);
        EXPECT_TRUE(r.replies.empty());
        syn_add_result = 1;
    }
    {
        SCOPED_TRACE("RST goes to the cache");
        r = rec{};
        seg s;
        s.flags = TH_RST;
        feed(s);
        EXPECT_EQ(r.syn_resets, 1);
        EXPECT_TRUE(r.replies.empty());
    }
    {
        SCOPED_TRACE("an ACK the cache does not know");
        r = rec{};
        memset(stats, 0, sizeof stats);
        seg s;
        s.flags = TH_ACK;
        // An unusual number, so the check below shows that the reset's sequence number is copied
        // from this ACK.
        s.ack = 4242;
        feed(s);
        EXPECT_EQ(r.syn_gets, 1);
        EXPECT_EQ(stats[TCP_STAT_BADSYN], 1u);
        ASSERT_EQ(r.replies.size(), 1u);
        EXPECT_EQ(r.replies[0].flags, TH_RST);
        EXPECT_EQ(r.replies[0].seq, 4242u);
    }
    {
        SCOPED_TRACE("the cache answered it");
        r = rec{};
        // A marker distinct from both null and a socket: the cache has dealt with the segment, so
        // there is neither a reset nor a connection to go on with.
        syn_get_result = SYN_CACHE_CONSUMED;
        feed(seg{});
        EXPECT_EQ(r.syn_gets, 1);
        EXPECT_TRUE(r.replies.empty());
        syn_get_result = nullptr;
    }
    {
        SCOPED_TRACE("SYN ACK and flagless segments are reset");
        // Neither combination can open a connection or complete one, so both count as a bad SYN
        // and draw one reply.
        for (uint8_t f : {static_cast<uint8_t>(TH_SYN | TH_ACK), static_cast<uint8_t>(0)}) {
            r = rec{};
            memset(stats, 0, sizeof stats);
            seg s;
            s.flags = f;
            feed(s);
            EXPECT_EQ(stats[TCP_STAT_BADSYN], 1u);
            EXPECT_EQ(r.replies.size(), 1u);
        }
    }
}

TEST_F(TcpInput, CompletingAckContinuesOnTheNewConnection) {
    // The listener has kPort, the segment's destination, and the new block a different port. The
    // lookup therefore finds the listener, and the new connection is reached solely through
    // syn_get_result.
    make(TCPS_LISTEN);
    // What the cache made: a socket and block in SYN-RECEIVED.
    struct tcpcb* ntp = make(TCPS_SYN_RECEIVED, kPort + 1);
    ntp->snd_wind_shift = 2;
    syn_get_result = so_of(ntp);
    seg s;
    // With a shift of 2 the window becomes 1000 << 2 = 4000. The listener's block would give
    // another value if its own shift were used.
    s.win = 1000;
    s.data = "first";
    feed(s);
    EXPECT_EQ(ntp->state, TCPS_ESTABLISHED);
    EXPECT_EQ(stats[TCP_STAT_CONNECTS], 1u);
    EXPECT_EQ(ntp->snd_wnd, 4000u) << "the window is scaled by the new block's shift";
    EXPECT_EQ(received(ntp), "first");
}

// ---- The state machine.

TEST_F(TcpInput, PawsDropsOldTimestampsUnlessIdleFor24Days) {
    struct tcpcb* tp = make(TCPS_ESTABLISHED);
    tp->flags |= TCPF_TS_REQUESTED | TCPF_TS_RECEIVED;
    tp->ts_recent = 50000;
    // The clock behind these values runs at two ticks a second: 24 x 86400 x 2 = 4147200.
    tp->ts_recent_time = tcp_now - 4147200;  // exactly 24 days: still trusted
    seg s;
    s.opts = ts_opt(40000, 0);
    s.data = "stale";
    feed(s);
    EXPECT_EQ(stats[TCP_STAT_PAWSDROP], 1u);
    EXPECT_EQ(stats[TCP_STAT_RCVDUPPACK], 1u);
    EXPECT_EQ(stats[TCP_STAT_RCVDUPBYTE], 5u);
    EXPECT_EQ(received(tp), "");
    ASSERT_EQ(r.outputs.size(), 1u);
    // The stale segment is dropped but acknowledged at once, so the peer learns where the
    // connection stands.
    EXPECT_TRUE(r.output_flags[0] & TCPF_ACK_NOW);
    EXPECT_TRUE(r.dsacks.empty()) << "new data dropped is not held: no D-SACK block";

    r = rec{};
    tp->ts_recent_time = tcp_now - 4147201;  // idle for longer
    // The same segment can be used again because the first one did not move rcv_nxt.
    feed(s);
    // The counters were not cleared, so a value still at 1 means that the second segment was not
    // rejected.
    EXPECT_EQ(stats[TCP_STAT_PAWSDROP], 1u);
    EXPECT_EQ(received(tp), "stale");
    // The stored timestamp goes backwards here, from 50000 to 40000: after so long an idle time
    // the old value no longer says anything about order.
    EXPECT_EQ(tp->ts_recent, 40000u);
}

// A D-SACK block reports only bytes held below rcv_nxt: the old part of a
// segment PAWS rejects, never its new part, and never an empty block for
// a probe or SYN one below rcv_nxt that repeats no data.
TEST_F(TcpInput, DsackBlocksCoverOnlyDataHeld) {
    struct row {
        const char* what;
        uint32_t back;  // how far below rcv_nxt the segment starts
        uint8_t flags;
        const char* data;
        bool stale;  // an old timestamp
        std::vector<std::pair<tcp_seq, uint32_t>> want;
    };
    // Each expected block is a start and a length. In the first row eight bytes start 3 below
    // rcv_nxt, so the block covers those 3 and leaves out the five new ones. A SYN takes a
    // sequence number but repeats no byte, so it yields none.
    const row rows[] = {
        {"PAWS, 3 of 8 bytes old", 3, TH_ACK, "oldnewer", true, {{kIrs + 1 - 3, 3}}},
        {"PAWS, all new", 0, TH_ACK, "newer", true, {}},
        {"PAWS, all old", 5, TH_ACK, "old..", true, {{kIrs + 1 - 5, 5}}},
        {"window probe one below", 1, TH_ACK, "", false, {}},
        {"keepalive with one garbage byte", 1, TH_ACK, "g", false, {{kIrs, 1}}},
        {"SYN one below", 1, TH_SYN | TH_ACK, "", false, {}},
    };
    // A port per row keeps a segment from reaching the connection of an earlier row.
    uint16_t port = kPort;
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        struct tcpcb* tp = make(TCPS_ESTABLISHED, port);
        tp->flags |= TCPF_TS_REQUESTED | TCPF_TS_RECEIVED;
        tp->ts_recent = 50000;
        tp->ts_recent_time = tcp_now;
        r = rec{};
        seg s;
        s.dport = port++;
        s.seq = kIrs + 1 - w.back;
        s.flags = w.flags;
        s.data = w.data;
        // Against the stored 50000, 40000 is old and 50001 is new, so this one value decides
        // whether the row is a PAWS case.
        s.opts = ts_opt(w.stale ? 40000 : 50001, 0);
        feed(s);
        // The whole list is compared, so an extra or empty block fails as well as a wrong one.
        EXPECT_EQ(r.dsacks, w.want);
    }
}

// ECE and CWR keep an ACK off the fast path, yet the slow path must do the same bookkeeping, so
// all checks but the first are equal for every row.
TEST_F(TcpInput, PredictedPureAck) {
    struct row {
        const char* what;
        uint8_t flags;
        bool predicted;
    };
    const row rows[] = {
        {"ACK", TH_ACK, true},
        {"PSH ACK", TH_ACK | TH_PUSH, true},
        {"ECE ACK", TH_ACK | TH_ECE, false},
        {"CWR ACK", TH_ACK | TH_CWR, false},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        // The rows share one port, and earlier blocks stay until TearDown. The checks rely on the
        // segment reaching the newest block.
        struct tcpcb* tp = make(TCPS_ESTABLISHED);
        sent(tp, 1000);
        // Output is a double here and starts no timer, so the test arms the retransmit timer that
        // sending would have started.
        tcp_timer_arm(tp, TCPT_REXMT, tp->rexmt_cur);
        memset(stats, 0, sizeof stats);
        r = rec{};
        seg s;
        s.flags = w.flags;
        // Acknowledges 600 of the 1000 bytes: snd_una moves to kIss + 601 and 400 bytes stay in
        // the send buffer.
        s.ack = kIss + 1 + 600;
        feed(s);
        EXPECT_EQ(stats[TCP_STAT_PREDACK], w.predicted ? 1u : 0u);
        EXPECT_EQ(stats[TCP_STAT_RCVACKPACK], 1u);
        EXPECT_EQ(stats[TCP_STAT_RCVACKBYTE], 600u);
        EXPECT_EQ(tp->snd_una, kIss + 601);
        EXPECT_EQ(so_of(tp)->so_snd.sb_cc, 400u);
        EXPECT_TRUE(tcp_timer_isarmed(tp, TCPT_REXMT)) << "data still outstanding";
    }
}

// Two full segments in a row test the rule of acknowledging every second one. The first sets the
// delayed-ACK flag and its callout, the second forces output.
TEST_F(TcpInput, PredictedDataAndTheDelayedAck) {
    struct tcpcb* tp = make(TCPS_ESTABLISHED);
    const std::string full(1460, 'a');
    seg s;
    s.data = full;
    feed(s);
    EXPECT_EQ(stats[TCP_STAT_PREDDAT], 1u);
    EXPECT_EQ(stats[TCP_STAT_RCVBYTE], 1460u);
    EXPECT_TRUE(tp->flags & TCPF_DELAYED_ACK) << "the first full segment waits";
    EXPECT_TRUE(r.outputs.empty());
    EXPECT_TRUE(callout_pending(&tp->delack_callout));
    // Moves on by one segment's length, so the second is again exactly in order and stays on the
    // fast path.
    s.seq += 1460;
    feed(s);
    EXPECT_EQ(stats[TCP_STAT_PREDDAT], 2u);
    ASSERT_EQ(r.outputs.size(), 1u) << "the second is acknowledged at once";
    EXPECT_TRUE(r.output_flags[0] & TCPF_ACK_NOW);
    EXPECT_EQ(received(tp), full + full);
    EXPECT_EQ(tp->rcv_nxt, kIrs + 1 + 2920);
}

TEST_F(TcpInput, ReceiveBufferGrowsWhenFilledWithinATick) {
    struct tcpcb* tp = make(TCPS_ESTABLISHED);
    struct socket* so = so_of(tp);
    so->so_rcv.sb_flags |= SB_AUTOSIZE;
    tp->rcvbuf_auto_ts = 500;
    // 7/8 of 16384 is 14336, so 15000 bytes counted in the period is enough to call for a larger
    // buffer.
    tp->rcvbuf_auto_count = 15000;  // above 7/8 of 16384
    seg s;
    // The echoed 501 is just after the 500 at which counting began, which ends the measuring
    // period. The buffer then grows by one step of 16384 and the count starts again at zero.
    s.opts = ts_opt(9000, 501);
    s.data = "x";
    feed(s);
    EXPECT_EQ(stats[TCP_STAT_PREDDAT], 1u);
    EXPECT_EQ(so->so_rcv.sb_hiwat, 16384u + 16384u);
    EXPECT_EQ(tp->rcvbuf_auto_count, 0u);
}

TEST_F(TcpInput, FrontAndEndTrims) {
    {
        SCOPED_TRACE("partly old");
        struct tcpcb* tp = make(TCPS_ESTABLISHED);
        seg s;
        // Thirteen bytes start 10 below rcv_nxt. The ten old ones are cut off the front and
        // reported in a D-SACK block, and the last three are delivered.
        s.seq = kIrs + 1 - 10;
        s.data = std::string(10, 'o') + "new";
        feed(s);
        EXPECT_EQ(stats[TCP_STAT_RCVPARTDUPPACK], 1u);
        EXPECT_EQ(stats[TCP_STAT_RCVPARTDUPBYTE], 10u);
        EXPECT_EQ(received(tp), "new");
        ASSERT_EQ(r.dsacks.size(), 1u);
        EXPECT_EQ(r.dsacks[0], std::make_pair(kIrs + 1 - 10, 10u));
    }
    {
        SCOPED_TRACE("entirely old");
        memset(stats, 0, sizeof stats);
        r = rec{};
        struct tcpcb* tp = make(TCPS_ESTABLISHED, kPort + 1);
        seg s;
        s.dport = kPort + 1;
        s.seq = kIrs + 1 - 10;
        s.data = std::string(10, 'o');
        feed(s);
        EXPECT_EQ(stats[TCP_STAT_RCVDUPPACK], 1u);
        EXPECT_EQ(stats[TCP_STAT_RCVDUPBYTE], 10u);
        EXPECT_EQ(received(tp), "");
        ASSERT_FALSE(r.outputs.empty());
        // The peer may be resending because our ACK was lost, so an old segment must draw a new
        // one at once.
        EXPECT_TRUE(r.output_flags.back() & TCPF_ACK_NOW);
    }
    {
        SCOPED_TRACE("beyond the window");
        memset(stats, 0, sizeof stats);
        r = rec{};
        struct tcpcb* tp = make(TCPS_ESTABLISHED, kPort + 2);
        struct socket* so = so_of(tp);
        // The space in the buffer and the edge already advertised are both set to 100 bytes, so
        // the window is 100 by either measure. Of the 150 bytes sent, 50 are cut off the end.
        so->so_rcv.sb_hiwat = 100;
        tp->rcv_adv_edge = tp->rcv_nxt + 100;
        seg s;
        s.dport = kPort + 2;
        s.flags = TH_ACK | TH_PUSH;
        s.data = std::string(100, 'i') + std::string(50, 'e');
        feed(s);
        EXPECT_EQ(stats[TCP_STAT_RCVPACKAFTERWIN], 1u);
        EXPECT_EQ(stats[TCP_STAT_RCVBYTEAFTERWIN], 50u);
        EXPECT_EQ(received(tp), std::string(100, 'i'));
    }
    {
        SCOPED_TRACE("a window probe");
        memset(stats, 0, sizeof stats);
        r = rec{};
        struct tcpcb* tp = make(TCPS_ESTABLISHED, kPort + 3);
        struct socket* so = so_of(tp);
        so->so_rcv.sb_hiwat = 0;
        // With no space and no advertised edge ahead, the window is zero. The single byte at
        // rcv_nxt is refused but acknowledged, which tells the prober the current window.
        tp->rcv_adv_edge = tp->rcv_nxt;
        seg s;
        s.dport = kPort + 3;
        s.data = "p";
        feed(s);
        EXPECT_EQ(stats[TCP_STAT_RCVWINPROBE], 1u);
        EXPECT_EQ(stats[TCP_STAT_RCVBYTEAFTERWIN], 1u);
        EXPECT_EQ(received(tp), "");
        ASSERT_FALSE(r.outputs.empty());
        EXPECT_TRUE(r.output_flags.back() & TCPF_ACK_NOW);
    }
}

TEST_F(TcpInput, ChallengeAcksForRstAndSynInTheWindow) {
    // The same connection runs through all the blocks. It has to survive each challenge, and the
    // last block alone closes it.
    struct tcpcb* tp = make(TCPS_ESTABLISHED);
    {
        SCOPED_TRACE("RST in the window, not at rcv_nxt");
        seg s;
        s.flags = TH_RST;
        // Inside the window but 100 past rcv_nxt. A forged or stray reset could land here, so it
        // gets an ACK and the connection stays.
        s.seq = kIrs + 1 + 100;
        feed(s);
        EXPECT_TRUE(r.closed.empty());
        ASSERT_EQ(r.outputs.size(), 1u);
        EXPECT_TRUE(r.output_flags[0] & TCPF_ACK_NOW);
    }
    {
        SCOPED_TRACE("SYN at rcv_nxt");
        r = rec{};
        seg s;
        s.flags = TH_SYN | TH_ACK;
        s.ack = kIss + 1;
        feed(s);
        // This challenge goes out as a direct reply rather than through output, so it shows up in
        // r.replies. Its sequence number is one below the ACK the segment carried.
        ASSERT_EQ(r.replies.size(), 1u);
        EXPECT_EQ(r.replies[0].flags, TH_ACK);
        EXPECT_EQ(r.replies[0].ack, 0u);
        EXPECT_EQ(r.replies[0].seq, kIss);
        EXPECT_TRUE(r.closed.empty());
    }
    {
        SCOPED_TRACE("SYN elsewhere in the window");
        r = rec{};
        seg s;
        s.flags = TH_SYN;
        s.seq = kIrs + 1 + 10;
        feed(s);
        EXPECT_TRUE(r.replies.empty());
        EXPECT_EQ(r.outputs.size(), 1u);
    }
    {
        SCOPED_TRACE("challenges are rate-limited");
        r = rec{};
        for (int i = 0; i < 150; i++) {
            seg s;
            s.flags = TH_RST;
            s.seq = kIrs + 1 + 100;
            feed(s);
        }
        EXPECT_LE(r.outputs.size(), 100u);
        // The three challenges of the blocks above may have used part of the same second's
        // allowance of 100, which leaves 97. If a new second began in between, all 100 can go out.
        EXPECT_GE(r.outputs.size(), 97u);
    }
    {
        SCOPED_TRACE("RST at rcv_nxt resets");
        r = rec{};
        seg s;
        // The default seq is rcv_nxt itself, the one place where a reset is believed.
        s.flags = TH_RST;
        feed(s);
        ASSERT_EQ(r.closed.size(), 1u);
        // The close double leaves the block and its socket in place, so the error can be read
        // after the close.
        EXPECT_EQ(so_of(tp)->so_error, ECONNRESET);
        EXPECT_EQ(stats[TCP_STAT_DROPS], 1u);
    }
}

TEST_F(TcpInput, DataAfterCloseResets) {
    struct tcpcb* tp = make(TCPS_FIN_WAIT_1);
    sent(tp, 0, true);
    // No descriptor refers to the socket any more, so nobody could read the data. Dropping it in
    // silence would mislead the peer, so the connection is closed and reset.
    so_of(tp)->so_state |= SS_NOFDREF;
    seg s;
    s.data = "late";
    feed(s);
    ASSERT_EQ(r.closed.size(), 1u);
    EXPECT_EQ(stats[TCP_STAT_RCVAFTERCLOSE], 1u);
    ASSERT_EQ(r.replies.size(), 1u);
    // The block is already closed when the reset is sent, so the reply is built from the segment
    // alone, with its ACK as sequence number.
    EXPECT_EQ(r.replies[0].tp, nullptr);
    EXPECT_EQ(r.replies[0].flags, TH_RST);
    EXPECT_EQ(r.replies[0].seq, kIss + 1);
}

TEST_F(TcpInput, UrgentPointerBeyondTheDataTakesNoByte) {
    struct row {
        const char* what;
        uint16_t urp;
        bool pulled;
        std::string left;
    };
    // The pointer counts from the segment's start to just past the urgent byte. With 5 the fifth
    // byte, e, is taken out and the rest closes up; with 10 it is j. At 50 the ten bytes hold no
    // such byte and all of them stay.
    const row rows[] = {
        {"within the data", 5, true, "abcdfghij"},
        {"at the last byte", 10, true, "abcdefghi"},
        {"beyond the data", 50, false, "abcdefghij"},
        {"far beyond", 65535, false, "abcdefghij"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        struct tcpcb* tp = make(TCPS_ESTABLISHED);
        seg s;
        s.flags = TH_ACK | TH_URG;
        s.urp = w.urp;
        s.data = "abcdefghij";
        feed(s);
        EXPECT_EQ(received(tp), w.left);
        EXPECT_EQ((tp->oob_flags & TCPOOB_HAVEDATA) != 0, w.pulled);
        if (w.pulled) {
            // A pulled byte leaves nine of the ten, and index urp - 1 finds it in the original
            // text.
            EXPECT_EQ(tp->oob_byte, static_cast<uint8_t>(w.left.size() == 9 ? "abcdefghij"[w.urp - 1] : 0));
        }
        // The urgent mark moves in every row, also when the byte it refers to has not arrived.
        EXPECT_EQ(tp->rcv_up, kIrs + 1 + w.urp);
        for (auto& c : conns) c.so->so_state &= ~SS_NOFDREF;
    }
}

TEST_F(TcpInput, FinMovesThroughTheStateTable) {
    struct row {
        const char* what;
        int from;
        bool fin_sent;  // our FIN is out
        bool ack_fin;   // the segment acknowledges it
        int to;
        bool twomsl;
    };
    const row rows[] = {
        {"ESTABLISHED", TCPS_ESTABLISHED, false, false, TCPS_CLOSE_WAIT, false},
        {"FIN-WAIT-1, ours unacknowledged", TCPS_FIN_WAIT_1, true, false, TCPS_CLOSING, false},
        {"FIN-WAIT-1, ours acknowledged", TCPS_FIN_WAIT_1, true, true, TCPS_TIME_WAIT, true},
        {"FIN-WAIT-2", TCPS_FIN_WAIT_2, true, true, TCPS_TIME_WAIT, true},
        {"CLOSE-WAIT", TCPS_CLOSE_WAIT, false, false, TCPS_CLOSE_WAIT, false},
        {"CLOSING, ours acknowledged", TCPS_CLOSING, true, true, TCPS_TIME_WAIT, true},
        // Their FIN again: acknowledged, the running 2MSL timer left alone.
        {"TIME-WAIT", TCPS_TIME_WAIT, true, true, TCPS_TIME_WAIT, false},
    };
    uint16_t port = kPort;
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        r = rec{};
        struct tcpcb* tp = make(w.from, port);
        const bool had_fin = TCPS_HAVERCVDFIN(w.from);
        // In these states the peer's FIN has been taken in, so rcv_nxt lies one past it. before -
        // 1 further down is that FIN's own number, which makes the segment a repeat.
        if (had_fin) tp->rcv_nxt++;  // their FIN is in
        if (w.fin_sent) {
            sent(tp, 0, true);
            // These two states mean that our FIN has been acknowledged, so nothing may be left
            // outstanding.
            if (w.from == TCPS_FIN_WAIT_2 || w.from == TCPS_TIME_WAIT) tp->snd_una = tp->snd_max;
        }
        const tcp_seq before = tp->rcv_nxt;
        seg s;
        s.dport = port++;
        s.flags = TH_ACK | TH_FIN;
        s.seq = had_fin ? before - 1 : before;
        s.ack = w.ack_fin ? tp->snd_max : tp->snd_una;
        feed(s);
        EXPECT_EQ(tp->state, w.to);
        if (!had_fin) { EXPECT_EQ(tp->rcv_nxt, before + 1); }
        // The test arms no 2MSL timer itself. For the TIME-WAIT row, false therefore means that a
        // repeated FIN does not start one.
        EXPECT_EQ(tcp_timer_isarmed(tp, TCPT_2MSL), w.twomsl);
        EXPECT_FALSE(r.outputs.empty()) << "the FIN is acknowledged";
    }
}

TEST_F(TcpInput, LastAckClosesWhenOurFinIsAcknowledged) {
    struct tcpcb* tp = make(TCPS_LAST_ACK);
    // The peer's FIN came before this state, so the next number expected from it is one higher.
    tp->rcv_nxt++;
    sent(tp, 0, true);
    seg s;
    s.seq = tp->rcv_nxt;
    // snd_max is one past our FIN, so this ACK covers it and nothing remains to wait for.
    s.ack = tp->snd_max;
    feed(s);
    ASSERT_EQ(r.closed.size(), 1u);
    EXPECT_EQ(r.closed[0], tp);
}

TEST_F(TcpInput, NewSynInTimeWaitGoesToTheListener) {
    // Both blocks are on the same port. The full address match finds the TIME-WAIT block first;
    // the listener is found once that block has been closed and the lookup is repeated.
    make(TCPS_LISTEN);
    struct tcpcb* tw = make(TCPS_TIME_WAIT);
    tw->rcv_nxt++;
    seg s;
    s.flags = TH_SYN;
    // Well above the old connection's last number, so the SYN cannot be a late copy from it and
    // may start a new connection.
    s.seq = tw->rcv_nxt + 100000;
    feed(s);
    ASSERT_EQ(r.closed.size(), 1u);
    EXPECT_EQ(r.closed[0], tw);
    EXPECT_EQ(r.syn_adds, 1) << "looked up again, found the listener";
    EXPECT_TRUE(r.replies.empty());
}

TEST_F(TcpInput, DuplicateAcksAndFastRetransmit) {
    struct tcpcb* tp = make(TCPS_ESTABLISHED);
    sent(tp, 5000);
    // Duplicates are acted on only while the retransmit timer runs, and sent does not start it.
    tcp_timer_arm(tp, TCPT_REXMT, tp->rexmt_cur);
    seg s;  // ack = snd_una, no data, same window
    feed(s);
    feed(s);
    EXPECT_EQ(stats[TCP_STAT_RCVDUPACK], 2u);
    EXPECT_EQ(r.fast_rexmt, 0);
    feed(s);
    EXPECT_EQ(r.fast_rexmt, 1) << "the third calls the algorithm";
    // The fast retransmit double does not touch the window, so the test sets a known one. Each
    // further duplicate means that a segment has left the network, so cwnd grows by one segment
    // and output is tried.
    const uint32_t cwnd = tp->cwnd = 10000;
    r.outputs.clear();
    feed(s);
    EXPECT_EQ(tp->cwnd, cwnd + tp->seg_size);
    EXPECT_EQ(r.outputs.size(), 1u);
    {
        SCOPED_TRACE("data, a changed window or an idle timer do not count");
        memset(stats, 0, sizeof stats);
        tp->dup_acks = 0;
        seg d = s;
        // An ACK with a different window may be a window update, so it says nothing about loss.
        d.win = 8000;
        feed(d);
        EXPECT_EQ(stats[TCP_STAT_RCVDUPACK], 0u);
        tcp_timer_disarm(tp, TCPT_REXMT);
        feed(s);
        EXPECT_EQ(stats[TCP_STAT_RCVDUPACK], 1u);
        // With the timer idle the ACK still raises the statistic, but it does not count towards
        // the three that start a retransmit.
        EXPECT_EQ(tp->dup_acks, 0);
    }
}

TEST_F(TcpInput, SackStartsFastRetransmitEarly) {
    struct tcpcb* tp = make(TCPS_ESTABLISHED);
    tp->flags |= TCPF_SACK_ON;
    sent(tp, 10000);
    // The highest byte reported by SACK lies 4381 bytes past snd_una, just over three segments of
    // 1460. That is proof enough of loss, so a single duplicate ACK starts the retransmit.
    tp->snd_fack = tp->snd_una + 3 * 1460 + 1;
    tcp_timer_arm(tp, TCPT_REXMT, tp->rexmt_cur);
    feed(seg{});
    EXPECT_EQ(r.fast_rexmt, 1);
}

TEST_F(TcpInput, NewAckForDataNeverSentIsAnswered) {
    struct tcpcb* tp = make(TCPS_ESTABLISHED);
    sent(tp, 100);
    seg s;
    // Lies 1000 past anything sent, so it is not believed: snd_una stays and an immediate ACK
    // states the true position.
    s.ack = tp->snd_max + 1000;
    s.data = "d";  // not predicted
    feed(s);
    EXPECT_EQ(stats[TCP_STAT_RCVACKTOOMUCH], 1u);
    EXPECT_EQ(tp->snd_una, kIss + 1);
    ASSERT_EQ(r.outputs.size(), 1u);
    EXPECT_TRUE(r.output_flags[0] & TCPF_ACK_NOW);
}

TEST_F(TcpInput, SynSentCompletesWithAnAcceptableAck) {
    struct tcpcb* tp = make(TCPS_SYN_SENT);
    // make's default numbers are replaced by those of a lone SYN in flight, which takes one
    // number. kIss + 1 is then the only acceptable ACK.
    tp->snd_una = kIss;
    tp->snd_nxt = tp->snd_max = kIss + 1;
    // Nothing has come from the peer, so its numbering is not known yet.
    tp->rcv_nxt = 0;
    {
        SCOPED_TRACE("an ACK outside our SYN is reset");
        seg s;
        s.flags = TH_SYN | TH_ACK;
        s.seq = kIrs;
        s.ack = kIss + 5;
        feed(s);
        ASSERT_EQ(r.replies.size(), 1u);
        EXPECT_EQ(r.replies[0].flags, TH_RST);
        // The reset goes to the sender of the bad ACK; our own attempt goes on and can still
        // succeed below.
        EXPECT_EQ(tp->state, TCPS_SYN_SENT);
    }
    r = rec{};
    seg s;
    s.flags = TH_SYN | TH_ACK;
    s.seq = kIrs;
    s.ack = kIss + 1;
    s.win = 7000;
    feed(s);
    EXPECT_EQ(tp->state, TCPS_ESTABLISHED);
    EXPECT_EQ(tp->rcv_nxt, kIrs + 1);
    EXPECT_EQ(tp->snd_una, kIss + 1);
    // With an MSS of 1460 this is min(5840, max(2920, 4380)) = 4380.
    EXPECT_EQ(tp->cwnd, 4380u) << "min(4 MSS, max(2 MSS, 4380))";
    EXPECT_EQ(stats[TCP_STAT_CONNECTS], 1u);
    // The SYN-ACK's window, unscaled, opens the send window; the next
    // update must come from a later segment.
    EXPECT_EQ(tp->snd_wnd, 7000u);
    EXPECT_EQ(tp->snd_wl1, kIrs + 1);
    EXPECT_EQ(tp->snd_wl2, kIss + 1);
    EXPECT_FALSE(r.outputs.empty());
}

TEST_F(TcpInput, SynSentRefusedByReset) {
    struct tcpcb* tp = make(TCPS_SYN_SENT);
    tp->snd_una = kIss;
    tp->snd_nxt = tp->snd_max = kIss + 1;
    seg s;
    s.flags = TH_RST | TH_ACK;
    // The reset acknowledges our SYN, which shows that it answers this attempt. It is taken as a
    // refusal and reported through tcp_drop.
    s.ack = kIss + 1;
    feed(s);
    ASSERT_EQ(r.dropped.size(), 1u);
    EXPECT_EQ(r.dropped[0], ECONNREFUSED);
    EXPECT_TRUE(r.replies.empty());
}

TEST_F(TcpInput, AckOfEverythingNeverWrapsTheSendWindow) {
    // One byte probed into a closed window, then our FIN; the peer takes
    // both and still offers nothing.
    struct tcpcb* tp = make(TCPS_FIN_WAIT_1);
    // Uses two sequence numbers, the byte and the FIN, with one byte in the send buffer.
    sent(tp, 1, true);
    // Taking the acknowledged amount from this zero would wrap the unsigned window to a value near
    // 4294967295, and output would then see a huge window.
    tp->snd_wnd = 0;
    // Both marks equal the segment's own numbers, so it brings no newer window. The zero checked
    // below has to come from the ACK handling and not from an update that hides a wrap.
    tp->snd_wl1 = tp->rcv_nxt;
    tp->snd_wl2 = tp->snd_max;
    seg s;
    s.ack = tp->snd_max;
    s.win = 0;
    feed(s);
    EXPECT_EQ(tp->state, TCPS_FIN_WAIT_2);
    EXPECT_EQ(tp->snd_wnd, 0u);
    EXPECT_EQ(so_of(tp)->so_snd.sb_cc, 0u);
}

TEST_F(TcpInput, WindowUpdateIsTakenAndCounted) {
    struct tcpcb* tp = make(TCPS_ESTABLISHED);
    // The mark equals the segment's sequence number, so it is the larger window that makes this an
    // update worth taking.
    tp->snd_wl1 = tp->rcv_nxt;
    seg s;
    s.win = 30000;
    feed(s);
    EXPECT_EQ(stats[TCP_STAT_RCVWINUPD], 1u);
    EXPECT_EQ(tp->snd_wnd, 30000u);
    EXPECT_EQ(tp->max_peer_wnd, 30000u);
    EXPECT_EQ(r.outputs.size(), 1u) << "a larger window may let output send";
    s.win = 100;  // an older ACK's window (snd_wl1 is not before it) is not taken
    s.seq = tp->rcv_nxt;
    tp->snd_wl1 = tp->rcv_nxt + 1;
    feed(s);
    EXPECT_EQ(tp->snd_wnd, 30000u);
}

TEST_F(TcpInput, TimeWaitWithoutDescriptorGoesToTheVestiges) {
    // Runs the same closing once with vestiges off and once with them on, so vtw_adds must equal
    // enable.
    for (int enable : {0, 1}) {
        SCOPED_TRACE(enable);
        r = rec{};
        tcp4_vtw_enable = enable;
        struct tcpcb* tp = make(TCPS_FIN_WAIT_2, static_cast<uint16_t>(kPort + enable));
        sent(tp, 0, true);
        // Our FIN is acknowledged, as FIN-WAIT-2 implies; the peer's FIN then leads straight to
        // TIME-WAIT.
        tp->snd_una = tp->snd_max;
        // With a descriptor still open the socket would be needed. Without one, a small vestige
        // can stand in for the whole block.
        so_of(tp)->so_state |= SS_NOFDREF;
        seg s;
        s.dport = static_cast<uint16_t>(kPort + enable);
        s.flags = TH_ACK | TH_FIN;
        s.ack = tp->snd_max;
        feed(s);
        EXPECT_EQ(tp->state, TCPS_TIME_WAIT);
        EXPECT_EQ(r.vtw_adds, enable);
    }
    // The switch is global, so it is turned off again for the tests that follow.
    tcp4_vtw_enable = 0;
}

TEST_F(TcpInput, ResetInSequenceByState) {
    struct row {
        int state;
        int error;  // reported on the socket; 0: none
        bool counted;
    };
    // A reset at rcv_nxt closes the block in every state listed. In the last three both sides have
    // already sent their FIN, so nothing is lost: no error is set and no drop is counted.
    const row rows[] = {
        {TCPS_SYN_RECEIVED, ECONNREFUSED, true}, {TCPS_ESTABLISHED, ECONNRESET, true},
        {TCPS_CLOSE_WAIT, ECONNRESET, true},     {TCPS_FIN_WAIT_1, ECONNRESET, true},
        {TCPS_FIN_WAIT_2, ECONNRESET, true},     {TCPS_CLOSING, 0, false},
        {TCPS_LAST_ACK, 0, false},               {TCPS_TIME_WAIT, 0, false},
    };
    uint16_t port = kPort;
    for (const row& w : rows) {
        SCOPED_TRACE(w.state);
        r = rec{};
        memset(stats, 0, sizeof stats);
        struct tcpcb* tp = make(w.state, port);
        seg s;
        s.dport = port++;
        // make leaves rcv_nxt at kIrs + 1 in every state here, so the default seq is exactly in
        // sequence.
        s.flags = TH_RST;
        feed(s);
        ASSERT_EQ(r.closed.size(), 1u);
        EXPECT_EQ(so_of(tp)->so_error, w.error);
        EXPECT_EQ(stats[TCP_STAT_DROPS], w.counted ? 1u : 0u);
        EXPECT_TRUE(r.replies.empty());
        EXPECT_TRUE(r.outputs.empty());
    }
}

TEST_F(TcpInput, EcnMarksAndEchoes) {
    struct tcpcb* tp = make(TCPS_ESTABLISHED);
    tp->flags |= TCPF_ECN_ON;
    // Puts the end of the last recovery at snd_una, so that the ECE further down is not taken as
    // part of a reduction already made.
    tp->recover = tp->snd_una;
    seg s;
    s.tos = 3;  // CE
    s.data = "ce";
    feed(s);
    EXPECT_TRUE(tp->flags & TCPF_ECN_SEND_ECE);
    EXPECT_EQ(stats[TCP_STAT_ECN_CE], 1u);
    seg c;
    // CWR is the peer's word that it has slowed down, so the echo can stop. It is not itself a
    // sign of congestion, hence cong_exps of 0.
    c.flags = TH_ACK | TH_CWR;
    c.tos = 2;  // ECT(0)
    c.seq = tp->rcv_nxt;
    feed(c);
    EXPECT_FALSE(tp->flags & TCPF_ECN_SEND_ECE) << "the peer has reduced";
    EXPECT_EQ(stats[TCP_STAT_ECN_ECT], 1u);
    EXPECT_EQ(r.cong_exps, 0);
    seg e;
    // ECE reports a mark on data we sent, so here the congestion response must run, once.
    e.flags = TH_ACK | TH_ECE;
    e.seq = tp->rcv_nxt;
    feed(e);
    EXPECT_EQ(r.cong_exps, 1);
}

TEST_F(TcpInput, SynSentWithoutAckIsSimultaneousOpen) {
    struct tcpcb* tp = make(TCPS_SYN_SENT);
    tp->snd_una = kIss;
    tp->snd_nxt = tp->snd_max = kIss + 1;
    seg s;
    // The segment still holds the default ack value, but without the ACK flag it means nothing and
    // our SYN stays unacknowledged.
    s.flags = TH_SYN;
    s.seq = kIrs;
    feed(s);
    EXPECT_EQ(tp->state, TCPS_SYN_RECEIVED);
    EXPECT_EQ(tp->irs, kIrs);
    EXPECT_EQ(tp->rcv_nxt, kIrs + 1);
    // The connection is not complete until our SYN is acknowledged too, so it must not be reported
    // as established.
    EXPECT_EQ(r.established, 0);
    ASSERT_FALSE(r.outputs.empty());
    EXPECT_TRUE(r.output_flags.back() & TCPF_ACK_NOW);
}

TEST_F(TcpInput, RttSampleFromTheEchoElseFromTheTimedSegment) {
    struct row {
        const char* what;
        bool ts;            // a timestamp echoing ecr
        uint32_t ecr;
        uint32_t rtt_start;  // 0: nothing timed
        bool predicted;      // a pure ACK on the fast path, else with data
        std::vector<uint32_t> rtts;
    };
    // tcp_now is 100000 and ts_base 1: we sent 99990 at 99991, 9 ticks ago.
    const row rows[] = {
        {"echo, predicted", true, 99990, 0, true, {9}},
        {"echo wins over the timer", true, 99990, 99000, true, {9}},
        {"timer only", false, 0, 99995, true, {5}},
        {"echo, slow path", true, 99990, 0, false, {9}},
        {"an echo of the future", true, 200000, 0, true, {}},
        {"nothing timed", false, 0, 0, true, {}},
    };
    uint16_t port = kPort;
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        r = rec{};
        struct tcpcb* tp = make(TCPS_ESTABLISHED, port);
        sent(tp, 100);
        tp->rtt_start = w.rtt_start;
        // The timed byte is the first one sent, so the ACK of all 100 covers it and ends the
        // timing.
        tp->rtt_seq = kIss + 1;
        seg s;
        s.dport = port++;
        s.ack = kIss + 1 + 100;
        if (w.ts) s.opts = ts_opt(1, w.ecr);
        // A segment that carries data and also acknowledges new data is not predicted, which takes
        // the row to the slow path.
        if (!w.predicted) s.data = "d";
        feed(s);
        EXPECT_EQ(r.rtts, w.rtts);
        EXPECT_EQ(tp->snd_una, kIss + 101);
    }
}

TEST_F(TcpInput, TimestampIsRecordedOnlyForTheEdgeLastAcknowledged) {
    struct row {
        const char* what;
        tcp_seq last_ack_sent_off;  // from rcv_nxt
        bool recorded;
    };
    // The segment covers five bytes from rcv_nxt. Its timestamp is kept when last_ack_sent lies
    // from its start to its end, both included, so offset 5 still counts and 6 does not.
    const row rows[] = {
        {"at the segment's start", 0, true},
        {"within it", 3, true},
        {"at its end", 5, true},
        {"beyond it", 6, false},
    };
    uint16_t port = kPort;
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        struct tcpcb* tp = make(TCPS_ESTABLISHED, port);
        tp->ts_recent = 100;
        tp->ts_recent_time = tcp_now - 5;
        tp->last_ack_sent = tp->rcv_nxt + w.last_ack_sent_off;
        seg s;
        s.dport = port++;
        s.flags = TH_ACK | TH_URG;  // not predicted
        s.urp = 0;
        s.opts = ts_opt(200, 0);
        s.data = "hello";
        feed(s);
        EXPECT_EQ(tp->ts_recent, w.recorded ? 200u : 100u);
    }
}

TEST_F(TcpInput, UnacceptableAcksAreResetOrAnswered) {
    {
        SCOPED_TRACE("SYN-RECEIVED, an ACK of nothing we sent");
        struct tcpcb* tp = make(TCPS_SYN_RECEIVED);
        // Our SYN is still unacknowledged, so an ACK 50 past it refers to nothing we sent. It is
        // reset, and the half-open connection stays.
        tp->snd_una = kIss;
        seg s;
        s.ack = kIss + 50;
        feed(s);
        ASSERT_EQ(r.replies.size(), 1u);
        EXPECT_EQ(r.replies[0].flags, TH_RST);
        EXPECT_EQ(r.replies[0].seq, kIss + 50);
        EXPECT_EQ(tp->state, TCPS_SYN_RECEIVED);
    }
    {
        SCOPED_TRACE("data out of order with an ACK older than the largest window");
        r = rec{};
        struct tcpcb* tp = make(TCPS_ESTABLISHED, kPort + 1);
        // The segment's ACK is then 99999 bytes behind snd_una, further than any window this peer
        // has offered. Such an ACK could be a guess, so the data with it is not accepted.
        tp->snd_una = tp->snd_nxt = tp->snd_max = kIss + 100000;
        seg s;
        s.dport = kPort + 1;
        // Leaves a gap of ten bytes, so the data would go to the reassembly queue if the segment
        // were accepted; r.reass shows that it does not.
        s.seq = tp->rcv_nxt + 10;
        s.ack = kIss + 1;
        s.data = "late";
        feed(s);
        EXPECT_TRUE(r.reass.empty()) << "not queued";
        ASSERT_EQ(r.outputs.size(), 1u);
        EXPECT_TRUE(r.output_flags[0] & TCPF_ACK_NOW);
    }
}

// ---- Vestiges.

struct vestige_state {
    // Shared by the lookup hook and the fixture below: the hook reports a vestige while present is
    // set and the addresses match.
    bool present = false;
    tcp_seq rcv_nxt = 0;
    uint32_t rcv_wnd = 0;
} vest;

// Stands in for the vestige table. Addresses and ports arrive in network order, so the constants
// are converted first. Without a match it returns with res untouched, so the caller must have
// cleared res. The local address is not compared.
void vest_lookup4(struct in_addr faddr, uint16_t fport, struct in_addr, uint16_t lport, struct vtw_match* res) {
    if (!vest.present || faddr.s_addr != htonl(kPeer) || fport != htons(kPeerPort) || lport != htons(kPort)) return;
    memset(res, 0, sizeof *res);
    res->valid = 1;
    res->ipv4 = 1;
    res->rcv_nxt = vest.rcv_nxt;
    res->rcv_wnd = vest.rcv_wnd;
}
// The port walk finds nothing: init hands out no state and next reports no entry.
void* vest_init_ports4(struct in_addr, uint16_t, int) { return nullptr; }
int vest_next_port4(void*, struct vtw_match*) { return 0; }
// The last three slots are null, so these hooks serve IPv4 alone.
struct vtw_hooks vest_hooks = {vest_init_ports4, vest_next_port4, vest_lookup4, nullptr, nullptr, nullptr};

// Adds a remembered TIME-WAIT connection to the empty table of TcpInput. No block is made, so
// whatever answers a segment here must have come through the vestige.
class TcpVestige : public TcpInput {
protected:
    void SetUp() override {
        TcpInput::SetUp();
        // The vestige expects kIrs + 1 next and has a window of 1000 bytes.
        vest = {true, kIrs + 1, 1000};
        tcbtable.vtw_hooks = &vest_hooks;
    }
    void TearDown() override {
        // The table outlives the test, so the hooks are taken out before the base class cleans up
        // and other tests use it.
        tcbtable.vtw_hooks = nullptr;
        vest = {};
        TcpInput::TearDown();
    }
};

TEST_F(TcpVestige, AnswersAsTimeWait) {
    struct row {
        const char* what;
        seg s;
        int reply_flags;  // 0: none
        tcp_seq rack, rseq;
        int dels, restarts;
        int stat;  // counted, or -1
    };
    std::vector<row> rows;
    {
        seg s;
        // One byte that ends exactly at the expected number, so all of it is old. The answer is an
        // ACK of kIrs + 1, and the wait starts over.
        s.seq = kIrs + 1 - 1;
        s.data = "o";
        rows.push_back({"an old duplicate ACK", s, TH_ACK, kIrs + 1, kIss + 1, 0, 1, TCP_STAT_RCVDUPPACK});
    }
    {
        seg s;
        s.flags = TH_RST;
        rows.push_back({"RST at receive next", s, 0, 0, 0, 1, 0, -1});
    }
    {
        seg s;
        s.flags = TH_RST;
        // Within the window of 1000 but not at the expected number, so the vestige stays. The ACK
        // sent carries the segment's own number, kIrs + 11.
        s.seq = kIrs + 1 + 10;
        rows.push_back({"RST elsewhere", s, TH_ACK, kIrs + 11, kIss + 1, 0, 0, -1});
    }
    {
        seg s;
        s.data = "new";
        rows.push_back({"new data", s, TH_RST, 0, kIss + 1, 0, 0, TCP_STAT_RCVAFTERCLOSE});
    }
    {
        seg s;
        s.flags = TH_SYN;
        // 5000 is past the window of 1000. The SYN takes one number, so the reset acknowledges
        // kIrs + 5001 + 1 = kIrs + 5002.
        s.seq = kIrs + 1 + 5000;
        rows.push_back({"a new SYN beyond the window", s, TH_RST | TH_ACK, kIrs + 5002, 0, 0, 0,
                        TCP_STAT_RCVPACKAFTERWIN});
    }
    {
        seg s;
        s.flags = 0;
        rows.push_back({"nothing new, no ACK", s, 0, 0, 0, 0, 0, -1});
    }
    // Deleting is merely recorded and vest stays as it was, so each row meets the same vestige,
    // also after the one that deletes it.
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        r = rec{};
        memset(stats, 0, sizeof stats);
        feed(w.s);
        // Zero shows that the vestige was found; otherwise the segment would count as having no
        // port.
        EXPECT_EQ(stats[TCP_STAT_NOPORT], 0u);
        EXPECT_EQ(r.vtw_dels, w.dels);
        EXPECT_EQ(r.vtw_restarts, w.restarts);
        if (w.stat >= 0) { EXPECT_EQ(stats[w.stat], 1u); }
        if (w.reply_flags == 0) {
            EXPECT_TRUE(r.replies.empty());
            continue;
        }
        ASSERT_EQ(r.replies.size(), 1u);
        EXPECT_EQ(r.replies[0].tp, nullptr);
        EXPECT_EQ(r.replies[0].flags, w.reply_flags);
        EXPECT_EQ(r.replies[0].ack, w.rack);
        EXPECT_EQ(r.replies[0].seq, w.rseq);
    }
}

// The checksum must be verified before a vestige acts, or a damaged segment could prolong its wait
// or draw a reply.
TEST_F(TcpVestige, BadChecksumIsDropped) {
    seg s;
    s.bad_sum = true;
    feed(s);
    EXPECT_EQ(stats[TCP_STAT_RCVBADSUM], 1u);
    EXPECT_TRUE(r.replies.empty());
    EXPECT_EQ(r.vtw_restarts, 0);
}

// ---- The IPv6 entry.

// A bare SYN in IPv6 from 2001::2 to 2001::1, or from 2001:db8::2 to
// 2001:db8::1 when doc.
Bytes ip6_syn(bool doc) {
    // The IPv6 header takes bytes 0 to 39, with the source at 8 and the destination at 24, and the
    // TCP header starts at 40. Bytes 23 and 39 are the last of each address. Byte 52 holds the
    // data offset, five words. Ports, numbers and checksum stay zero.
    Bytes b(40 + 20);
    b[0] = 0x60;
    inet_test::put16(b, 4, 20);
    b[6] = 6;
    b[7] = 64;
    for (size_t at : {8u, 24u}) {
        b[at] = 0x20;
        b[at + 1] = 0x01;
        if (doc) b[at + 2] = 0x0d, b[at + 3] = 0xb8;
    }
    b[23] = 2;
    b[39] = 1;
    b[52] = 0x50;
    b[53] = TH_SYN;
    return b;
}

TEST_F(TcpInput, Ip6AnycastDestinationIsRefusedBeforeInput) {
    Bytes b = ip6_syn(true);
    struct mbuf* m = inet_test::chain(b);
    // Marks the packet as sent to an anycast address, which cannot be the end of a TCP connection.
    m->m_flags |= M_ANYCAST6;
    int off = 40;
    mutex_enter(softnet_lock);
    // tcp6_input takes the mbuf even when it refuses the segment, so the test frees nothing and
    // TearDown checks that it was returned.
    EXPECT_EQ(tcp6_input(&m, &off, 6), 257);
    mutex_exit(softnet_lock);
    EXPECT_EQ(stats[TCP_STAT_RCVTOTAL], 0u) << "answered by ICMPv6, not taken in";
}

TEST_F(TcpInput, Ip6SegmentsFindNoConnectionBeforeIpv6) {
    Bytes b = ip6_syn(false);
    for (bool mapped_src : {false, true}) {
        SCOPED_TRACE(mapped_src ? "mapped source" : "plain");
        memset(stats, 0, sizeof stats);
        r = rec{};
        Bytes c = b;
        if (mapped_src) {
            // Rewrites the source as an IPv4 address mapped into IPv6: ten zero bytes, two of
            // 0xff, then 192.0.0.0. Such a source must not appear in a real IPv6 packet.
            for (int i = 8; i < 24; i++) c[static_cast<size_t>(i)] = 0;
            c[18] = c[19] = 0xff;
            c[20] = 192;
        }
        struct mbuf* m = inet_test::chain(c);
        m->m_pkthdr.rcvif = &ifp.ifn;
        int off = 40;
        mutex_enter(softnet_lock);
        EXPECT_EQ(tcp6_input(&m, &off, 6), 257);
        mutex_exit(softnet_lock);
        EXPECT_EQ(stats[TCP_STAT_RCVTOTAL], 1u);
        // The mapped source is counted as received but dropped before the table is searched, so
        // there is no miss and no reset. The plain one goes through the lookup and is answered.
        EXPECT_EQ(stats[TCP_STAT_NOPORT], mapped_src ? 0u : 1u);
        EXPECT_EQ(stats[TCP_STAT_PCBHASHMISS], mapped_src ? 0u : 1u);
        EXPECT_EQ(r.replies.size(), mapped_src ? 0u : 1u);
    }
}

}  // namespace
