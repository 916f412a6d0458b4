// TCP output and congestion control on a connection block of the test's
// own: an IPv4 pcb whose route cache holds a route of the test's own to a
// fake interface that keeps every packet, with the real IPv4 output in
// between; the registry and the window arithmetic of the three
// algorithms.

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kern/kern_timeout_internal.h"
#include "net/route.h"
#include "netinet/in_offload.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "netinet/tcp_congctl.h"
#include "netinet/tcp_input_private.h"
#include "netinet/tcp_reass.h"
#include "netinet/tcp_sack.h"
#include "netinet/tcp_timer.h"
#include "netinet/tcp_var.h"
#include "netinet/tests/inet_host_setup.h"
#include "sys/clock_intr.h"
#include "sys/ilist.h"
#include "sys/percpu.h"
#include "sys/socketvar.h"
#include "sys/time.h"
#include "sys/uidinfo.h"

using namespace inet_test;

namespace {

const uint8_t kSrc[4] = {192, 0, 2, 1};
const uint8_t kDst[4] = {192, 0, 2, 2};
constexpr uint16_t kLport = 1025, kFport = 80;
constexpr tcp_seq kIss = 1000;
constexpr tcp_seq kIrs = 50000;

struct in_addr addr4(const uint8_t a[4]) {
    struct in_addr in;
    memcpy(&in, a, 4);
    return in;
}

uint32_t get32(const Bytes& b, size_t at) { return uint32_t{get16(b, at)} << 16 | get16(b, at + 2); }

// One sent segment, taken apart.
struct Seg {
    tcp_seq seq, ack;
    uint8_t flags;
    uint16_t win, urp;
    Bytes opts, data;
    bool sum_ok;
};

Seg parse(const Bytes& b) {
    Seg s{};
    const size_t th = (b[0] & 0x0f) * 4u;
    s.seq = get32(b, th + 4);
    s.ack = get32(b, th + 8);
    const size_t off = (b[th + 12] >> 4) * 4u;
    s.flags = b[th + 13];
    s.win = get16(b, th + 14);
    s.urp = get16(b, th + 18);
    s.opts.assign(b.begin() + static_cast<long>(th + 20), b.begin() + static_cast<long>(th + off));
    s.data.assign(b.begin() + static_cast<long>(th + off), b.end());
    // Pseudo-header: addresses, protocol, TCP length.
    const size_t tl = b.size() - th;
    uint32_t sum = get16(b, 12) + get16(b, 14) + get16(b, 16) + get16(b, 18) + 6 + static_cast<uint32_t>(tl);
    s.sum_ok = cksum(b, th, tl, sum) == 0;
    return s;
}

void noop(void*) {}

// Clock ticks until timer t of tp runs.
int due_in(struct tcpcb* tp, int t) {
    auto* c = reinterpret_cast<callout_impl*>(&tp->timers[t]);
    return c->c_time - static_cast<int>(c->c_cpu->cc_ticks);
}

class TcpOutput : public MbufCount {
protected:
    void SetUp() override {
        MbufCount::SetUp();
        static bool once;
        if (!once) {
            soinit();  // the buffer limits autosizing reserves within
            in_init();
            tcp_congctl_init();
            // The counters, as TCP's start allocates them.
            if (tcpstat_percpu == nullptr) tcpstat_percpu = percpu_alloc(sizeof(uint64_t) * TCP_NSTATS);
            once = true;
        }
        const struct in_addr src = addr4(kSrc), dst = addr4(kDst);
        sockaddr_in_init(&ia_.addr, &src, 0);
        ia_.ifa.ifa_addr = sintosa(&ia_.addr);
        ia_.ifa.ifa_ifp = &if_.ifn;
        itailq<&ifaddr::ifa_list>(if_.ifn.if_addrlist).insert_tail(&ia_.ifa);
        rt_.rt_flags = RTF_UP;
        rt_.rt_ifp = &if_.ifn;
        rt_.rt_ifa = &ia_.ifa;
        sockaddr_in_init(&cached_, &dst, 0);

        for (struct sockbuffer* sb : {&so_.so_snd, &so_.so_rcv}) {
            sb->sb_so = &so_;
            sb->sb_hiwat = 32768;
            sb->sb_mbmax = 65536;
        }
        inp_.head.family = AF_INET;
        inp_.head.socket = &so_;
        inp_.route.ro_sa = sintosa(&cached_);
        inp_.route.ro_rt = &rt_;
        inpcb_laddr(&inp_) = src;
        inpcb_faddr(&inp_) = dst;
        inp_.local_port = htons(kLport);
        inp_.foreign_port = htons(kFport);
        inp_.ip_template.ip_ttl = 64;
        so_.so_pcb = &inp_;

        tp_ = static_cast<struct tcpcb*>(calloc(1, sizeof(struct tcpcb)));
        inp_.head.proto_pcb = tp_;
        for (callout_t& c : tp_->timers) {
            callout_init(&c, CALLOUT_MPSAFE);
            callout_setfunc(&c, noop, tp_);
        }
        callout_init(&tp_->delack_callout, CALLOUT_MPSAFE);
        tp_->family = AF_INET;
        tp_->inpcb = &inp_;
        tp_->state = TCPS_ESTABLISHED;
        tp_->peer_mss = tp_->our_mss = 1460;
        tp_->seg_size = 1448;
        tp_->flags = TCPF_TS_REQUESTED | TCPF_TS_RECEIVED;
        tp_->mtudisc = 1;
        tp_->partial_acks = -1;
        tp_->rexmt_cur = 12;
        tp_->rtt_min = 2;
        tp_->rttvar = 48;
        tp_->snd_wnd = 65535;
        tp_->max_peer_wnd = 65535;
        tp_->cwnd = tp_->ssthresh = TCP_MAXWIN_SCALED;
        tp_->iss = tp_->snd_una = tp_->snd_nxt = tp_->snd_max = tp_->snd_up = kIss;
        tp_->irs = kIrs;
        tp_->rcv_nxt = kIrs + 1;
        tp_->rcv_adv_edge = tp_->rcv_nxt + 32768;  // no window update is due
        tp_->last_rcv_time = tcp_now;              // not idle for long
        tp_->congctl = &tcp_newreno_ctl;
        tp_->hdr_template = make_template();
    }

    void TearDown() override {
        for (callout_t& c : tp_->timers) {
            callout_stop(&c);
            callout_destroy(&c);
        }
        callout_stop(&tp_->delack_callout);
        callout_destroy(&tp_->delack_callout);
        m_freem(tp_->hdr_template);
        free(tp_);
        sbdrop(&so_.so_snd, static_cast<int>(so_.so_snd.sb_cc));
        so_.so_rcv.sb_cc = 0;
        for (struct mbuf* m : if_.sent) m_freem(m);
        if_.sent.clear();
        itailq<&ifaddr::ifa_list>(if_.ifn.if_addrlist).remove(&ia_.ifa);
        MbufCount::TearDown();
    }

    // The IPv4 and TCP header of the connection; the checksum field holds
    // the pseudo-header sum over a 20-byte TCP header, folded.
    struct mbuf* make_template() {
        Bytes b(40);
        b[0] = 0x45;
        b[9] = 6;
        put16(b, 10, 20);
        memcpy(&b[12], kSrc, 4);
        memcpy(&b[16], kDst, 4);
        put16(b, 20, kLport);
        put16(b, 22, kFport);
        b[32] = 0x50;
        uint32_t sum = get16(b, 12) + get16(b, 14) + get16(b, 16) + get16(b, 18) + 6 + 20;
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        put16(b, 36, static_cast<uint16_t>(sum));
        return chain(b);
    }

    // Queues n bytes (values from the running offset) for sending.
    void queue(int n) {
        Bytes b(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) b[static_cast<size_t>(i)] = static_cast<uint8_t>(queued_ + i);
        queued_ += n;
        struct mbuf* m = chain(b);
        m->m_flags &= ~M_PKTHDR;
        sbappendstream(&so_.so_snd, m);
    }
    // The bytes queue() put at send-buffer offset off.
    Bytes expect_data(int off, int n) {
        Bytes b(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) b[static_cast<size_t>(i)] = static_cast<uint8_t>(off + i);
        return b;
    }
    // The peer acknowledges up to ack.
    void acked(tcp_seq ack) {
        sbdrop(&so_.so_snd, static_cast<int>(ack - tp_->snd_una));
        tp_->snd_una = ack;
        if (SEQ_LT(tp_->snd_nxt, ack)) tp_->snd_nxt = ack;
        tp_->t_lastm = nullptr;
        tcp_timer_disarm(tp_, TCPT_REXMT);
    }
    std::vector<Seg> take() {
        std::vector<Seg> v;
        for (struct mbuf* m : if_.sent) {
            v.push_back(parse(flat(m)));
            m_freem(m);
        }
        if_.sent.clear();
        return v;
    }
    // A reassembly entry (seq, len) at the head of time_queue.
    void ooo_entry(struct tcp_reass_entry* e, tcp_seq seq, uint32_t len, uint32_t fl = 0) {
        *e = {};
        e->seg_seq = seq;
        e->seg_len = len;
        e->seg_flags = fl;
        itailq<&tcp_reass_entry::time_link>(tp_->time_queue).insert_tail(e);
        tp_->reass_queue_len++;
    }
    void init_queues() {
        itailq<&tcp_reass_entry::time_link>(tp_->time_queue).init();
        itailq<&sack_hole::sh_link>(tp_->sack_holes).init();
    }

    FakeIf if_;
    struct in_ifaddr ia_ {};
    struct rtentry rt_ {};
    struct sockaddr_in cached_ {};
    struct socket so_ {};
    struct inpcb inp_ {};
    struct tcpcb* tp_ = nullptr;
    int queued_ = 0;
};

// ---- Segment size.

TEST_F(TcpOutput, SegmentSizeFromRouteOptionsAndSendBuffer) {
    struct Case {
        const char* what;
        bool ts;
        uint64_t route_mtu;
        u_long snd_hiwat;
        uint16_t peer_mss;
        uint16_t want;
    };
    const Case cases[] = {
        {"interface MTU, timestamps", true, 0, 32768, 1460, 1448},
        {"interface MTU, no options", false, 0, 32768, 1460, 1460},
        {"route MTU 1280, timestamps", true, 1280, 32768, 1460, 1228},
        {"a peer below the path", true, 0, 32768, 536, 524},
        {"half a 2048-byte send buffer", true, 0, 2048, 1460, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tp_->flags = c.ts ? (TCPF_TS_REQUESTED | TCPF_TS_RECEIVED) : 0;
        rt_.rt_rmx.rmx_mtu = c.route_mtu;
        so_.so_snd.sb_hiwat = c.snd_hiwat;
        tp_->peer_mss = c.peer_mss;
        tp_->flags |= TCPF_ACK_NOW;
        ASSERT_EQ(tcp_output(tp_), 0);
        EXPECT_EQ(tp_->seg_size, c.want);
        take();
    }
}

TEST_F(TcpOutput, SmallerSegmentKeepsWholeSegmentsOfTheWindows) {
    tp_->seg_size = 1460;
    tp_->cwnd = 10 * 1460 + 700;
    tp_->ssthresh = 3 * 1460;
    tp_->flags |= TCPF_ACK_NOW;
    ASSERT_EQ(tcp_output(tp_), 0);
    EXPECT_EQ(tp_->seg_size, 1448);
    EXPECT_EQ(tp_->cwnd, 10u * 1448);
    EXPECT_EQ(tp_->ssthresh, 3u * 1448);
}

// Headers leaving no byte of data: nothing goes out, not even an empty
// segment in a loop.
TEST_F(TcpOutput, ZeroSegmentSizeIsRefused) {
    queue(3000);
    for (uint16_t mss : {uint16_t{12}, uint16_t{8}}) {
        SCOPED_TRACE(mss);
        tp_->peer_mss = mss;  // all of it taken by the timestamp option
        EXPECT_EQ(tcp_output(tp_), EMSGSIZE);
        EXPECT_TRUE(take().empty());
        EXPECT_EQ(tp_->snd_nxt, kIss);
    }
}

// With SACK blocks that take exactly the segment size, the option goes and
// the data keeps its room.
TEST_F(TcpOutput, SackBlocksNeverLeaveSegmentsEmpty) {
    init_queues();
    tp_->flags = TCPF_SACK_ON;
    tp_->peer_mss = 12;  // one SACK block is 12 bytes of options
    struct tcp_reass_entry e;
    ooo_entry(&e, kIrs + 1000, 100);
    queue(24);
    ASSERT_EQ(tcp_output(tp_), 0);
    const std::vector<Seg> segs = take();
    ASSERT_FALSE(segs.empty());
    size_t total = 0;
    for (const Seg& s : segs) {
        EXPECT_FALSE(s.data.empty());
        total += s.data.size();
    }
    EXPECT_EQ(total, 24u);
}

// ---- Options.

TEST_F(TcpOutput, FullSegmentCarriesTimestampsAndChecksum) {
    tcp_now = 777;
    tp_->ts_base = 700;
    tp_->ts_recent = 0x01020304;
    queue(1448);
    ASSERT_EQ(tcp_output(tp_), 0);
    ASSERT_EQ(if_.sent.size(), 1u);
    const Bytes b = flat(if_.sent[0]);
    EXPECT_EQ(b.size(), 1500u);
    const std::vector<Seg> segs = take();
    const Seg& s = segs[0];
    EXPECT_EQ(s.opts, (Bytes{1, 1, 8, 10, 0, 0, 0, 77, 1, 2, 3, 4}));
    EXPECT_EQ(s.data, expect_data(0, 1448));
    EXPECT_EQ(s.seq, kIss);
    EXPECT_EQ(s.ack, kIrs + 1);
    EXPECT_EQ(s.flags, TH_ACK | TH_PUSH);
    EXPECT_TRUE(s.sum_ok);
    EXPECT_EQ(tp_->snd_nxt, kIss + 1448);
    EXPECT_EQ(tp_->snd_max, kIss + 1448);
    EXPECT_TRUE(tcp_timer_isarmed(tp_, TCPT_REXMT));
    EXPECT_EQ(tp_->rtt_seq, kIss);
    EXPECT_EQ(tp_->rtt_start, 777u);
}

TEST_F(TcpOutput, SynOptionsInOrder) {
    tp_->state = TCPS_SYN_SENT;
    tp_->snd_nxt = tp_->snd_max = tp_->snd_una = kIss;
    tp_->flags = TCPF_TS_REQUESTED | TCPF_WSCALE_REQUESTED;
    tp_->req_rcv_shift = 3;
    tp_->rcv_adv_edge = tp_->rcv_nxt = 0;
    tcp_now = 10;
    tp_->ts_base = 9;
    ASSERT_EQ(tcp_output(tp_), 0);
    const std::vector<Seg> segs = take();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].flags, TH_SYN);
    EXPECT_EQ(segs[0].seq, kIss);
    const uint16_t mss = tp_->our_mss;
    EXPECT_EQ(segs[0].opts, (Bytes{2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss), 1, 3, 3, 3, 4,
                                   2, 1, 1, 1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(tp_->snd_nxt, kIss + 1);
}

TEST_F(TcpOutput, SackBlocksOnlyBelowFortyBytes) {
    init_queues();
    tp_->flags |= TCPF_SACK_ON;
    struct tcp_reass_entry e[3];
    // time_queue order: most recently changed first; the FIN adds one.
    ooo_entry(&e[0], kIrs + 5001, 100, TH_FIN);
    ooo_entry(&e[1], kIrs + 3001, 200);
    tp_->flags |= TCPF_ACK_NOW;
    ASSERT_EQ(tcp_output(tp_), 0);
    std::vector<Seg> segs = take();
    ASSERT_EQ(segs.size(), 1u);
    ASSERT_EQ(segs[0].opts.size(), 32u);
    const Bytes& o = segs[0].opts;
    EXPECT_EQ(Bytes(o.begin() + 12, o.begin() + 16), (Bytes{1, 1, 5, 18}));
    EXPECT_EQ(get32(o, 16), kIrs + 5001);
    EXPECT_EQ(get32(o, 20), kIrs + 5102);
    EXPECT_EQ(get32(o, 24), kIrs + 3001);
    EXPECT_EQ(get32(o, 28), kIrs + 3201);

    // A third block would make 40 bytes: the option is left out.
    ooo_entry(&e[2], kIrs + 8001, 10);
    tp_->flags |= TCPF_ACK_NOW;
    ASSERT_EQ(tcp_output(tp_), 0);
    segs = take();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].opts.size(), 12u);

    // Without timestamps three blocks fit, the D-SACK block first.
    tp_->flags = TCPF_SACK_ON | TCPF_ACK_NOW;
    tp_->sack_rcv_flags = TCPSACK_DSACK_PENDING;
    tp_->dsack_block.start = kIrs - 100;
    tp_->dsack_block.end = kIrs - 50;
    ASSERT_EQ(tcp_output(tp_), 0);
    segs = take();
    ASSERT_EQ(segs.size(), 1u);
    ASSERT_EQ(segs[0].opts.size(), 28u);
    EXPECT_EQ(get32(segs[0].opts, 4), kIrs - 100);
    EXPECT_EQ(get32(segs[0].opts, 8), kIrs - 50);
    EXPECT_EQ(get32(segs[0].opts, 12), kIrs + 5001);
    EXPECT_EQ(tp_->sack_rcv_flags & TCPSACK_DSACK_PENDING, 0);
    EXPECT_EQ(tp_->flags & TCPF_REASS_BUSY, 0u);
}

// ---- The send loop.

TEST_F(TcpOutput, NagleHoldsASmallSegmentWhileDataIsOutstanding) {
    queue(1448);
    ASSERT_EQ(tcp_output(tp_), 0);
    EXPECT_EQ(take().size(), 1u);
    queue(100);
    ASSERT_EQ(tcp_output(tp_), 0);
    EXPECT_TRUE(take().empty()) << "a small segment behind outstanding data";
    tp_->flags |= TCPF_NO_DELAY;
    ASSERT_EQ(tcp_output(tp_), 0);
    std::vector<Seg> segs = take();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].seq, kIss + 1448);
    EXPECT_EQ(segs[0].data, expect_data(1448, 100));

    // Idle again: a small segment goes at once without TCPF_NO_DELAY.
    tp_->flags &= ~TCPF_NO_DELAY;
    acked(tp_->snd_max);
    queue(10);
    ASSERT_EQ(tcp_output(tp_), 0);
    segs = take();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].data.size(), 10u);
}

TEST_F(TcpOutput, BurstOfFourSegmentsExceptReno) {
    queue(10 * 1448);
    ASSERT_EQ(tcp_output(tp_), 0);
    EXPECT_EQ(take().size(), 4u);
    tp_->congctl = &tcp_reno_ctl;
    ASSERT_EQ(tcp_output(tp_), 0);
    const std::vector<Seg> segs = take();
    ASSERT_EQ(segs.size(), 6u);
    EXPECT_EQ(segs[0].seq, kIss + 4 * 1448);
    EXPECT_EQ(segs[5].data, expect_data(9 * 1448, 1448));
}

TEST_F(TcpOutput, ZeroWindowPersistsThenProbesOneByte) {
    queue(100);
    tp_->snd_wnd = 0;
    ASSERT_EQ(tcp_output(tp_), 0);
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(tcp_timer_isarmed(tp_, TCPT_PERSIST));
    EXPECT_FALSE(tcp_timer_isarmed(tp_, TCPT_REXMT));

    // The persist timer's forced send.
    tp_->force_send = 1;
    ASSERT_EQ(tcp_output(tp_), 0);
    tp_->force_send = 0;
    const std::vector<Seg> segs = take();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].seq, kIss);
    EXPECT_EQ(segs[0].data, expect_data(0, 1));
    EXPECT_EQ(tp_->snd_nxt, kIss);      // the probe does not advance snd_nxt
    EXPECT_EQ(tp_->snd_max, kIss + 1);  // but the edge does
}

TEST_F(TcpOutput, RetransmitsFromSndUna) {
    queue(3 * 1448);
    ASSERT_EQ(tcp_output(tp_), 0);
    EXPECT_EQ(take().size(), 3u);
    acked(kIss + 1448);
    // A retransmit timeout: one segment's window from snd_una.
    tp_->snd_nxt = tp_->snd_una;
    tp_->cwnd = tp_->seg_size;
    ASSERT_EQ(tcp_output(tp_), 0);
    const std::vector<Seg> segs = take();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].seq, kIss + 1448);
    EXPECT_EQ(segs[0].data, expect_data(1448, 1448));
    EXPECT_TRUE(segs[0].sum_ok);
    EXPECT_EQ(tp_->rexmit_packets, 1);
    EXPECT_EQ(tp_->snd_max, kIss + 3 * 1448);
    EXPECT_EQ(tp_->snd_nxt, kIss + 2 * 1448);
}

// The send position hint must follow the buffer across several mbufs and
// across acknowledgements.
TEST_F(TcpOutput, DataFromAcrossSendBufferMbufs) {
    for (int i = 0; i < 7; i++) queue(700);
    tp_->congctl = &tcp_reno_ctl;
    ASSERT_EQ(tcp_output(tp_), 0);
    std::vector<Seg> segs = take();
    ASSERT_EQ(segs.size(), 4u);
    int off = 0;
    for (const Seg& s : segs) {
        EXPECT_EQ(s.data, expect_data(off, static_cast<int>(s.data.size())));
        off += static_cast<int>(s.data.size());
    }
    EXPECT_EQ(off, 4900);
}

TEST_F(TcpOutput, AdvertisedWindow) {
    struct Case {
        const char* what;
        long free;       // receive buffer space
        uint32_t offered;  // rcv_adv_edge - rcv_nxt
        uint8_t shift;
        uint16_t want;
    };
    const Case cases[] = {
        {"the free space", 20000, 0, 0, 20000},
        {"silly window: small space offers nothing", 1000, 0, 0, 0},
        {"never shrinks below what was offered", 1000, 3000, 0, 3000},
        {"never shrinks, space above", 5000, 20000, 0, 20000},
        {"scaled", 20000, 0, 2, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        so_.so_rcv.sb_cc = 32768 - static_cast<u_long>(c.free);
        tp_->rcv_adv_edge = tp_->rcv_nxt + c.offered;
        tp_->rcv_wind_shift = c.shift;
        tp_->flags |= TCPF_ACK_NOW;
        const int zero0 = tp_->zero_win_sent;
        ASSERT_EQ(tcp_output(tp_), 0);
        const std::vector<Seg> segs = take();
        ASSERT_EQ(segs.size(), 1u);
        EXPECT_EQ(segs[0].win, c.want);
        EXPECT_EQ(tp_->zero_win_sent - zero0, c.want == 0 ? 1 : 0);
        EXPECT_EQ(tp_->rcv_adv_edge, tp_->rcv_nxt + ((uint32_t{c.want} << c.shift) > c.offered ? (uint32_t{c.want} << c.shift) : c.offered));
    }
}

TEST_F(TcpOutput, WindowUpdateWhenSpaceOpensEnough) {
    // Offered 1000; 20000 free: the update is due.
    tp_->rcv_adv_edge = tp_->rcv_nxt + 1000;
    so_.so_rcv.sb_cc = 32768 - 20000;
    ASSERT_EQ(tcp_output(tp_), 0);
    std::vector<Seg> segs = take();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].win, 20000);
    // Less than two segments more: no update.
    so_.so_rcv.sb_cc = 32768 - 22000;
    ASSERT_EQ(tcp_output(tp_), 0);
    EXPECT_TRUE(take().empty());
}

TEST_F(TcpOutput, UrgentPointerAndDrag) {
    queue(100);
    tp_->snd_up = kIss + 50;
    ASSERT_EQ(tcp_output(tp_), 0);
    std::vector<Seg> segs = take();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_TRUE(segs[0].flags & TH_URG);
    EXPECT_EQ(segs[0].urp, 50);
    // Past the urgent data: no URG, and snd_up follows snd_una.
    acked(kIss + 100);
    tp_->flags |= TCPF_ACK_NOW;
    ASSERT_EQ(tcp_output(tp_), 0);
    segs = take();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_FALSE(segs[0].flags & TH_URG);
    EXPECT_EQ(tp_->snd_up, tp_->snd_una);
}

TEST_F(TcpOutput, EnobufsCollapsesTheWindowAndReturnsZero) {
    queue(3000);
    if_.fail_after = 0;
    tp_->cwnd = 20 * 1448;
    EXPECT_EQ(tcp_output(tp_), 0);
    EXPECT_EQ(tp_->cwnd, tp_->seg_size);
    EXPECT_EQ(tp_->snd_nxt, kIss + 1448);  // the advance stays
}

TEST_F(TcpOutput, IdleConnectionRestartsFromTheInitialWindow) {
    struct Case {
        uint32_t idle;
        uint32_t want_cwnd;
        size_t want_segs;
    };
    // Four segments of 1448, capped by the table's 4380 bytes.
    for (const Case c : {Case{20, 4380, 3}, Case{5, TCP_MAXWIN_SCALED, 4}}) {
        SCOPED_TRACE(c.idle);
        tcp_now = 1000;
        tp_->last_rcv_time = tcp_now - c.idle;
        tp_->cwnd = TCP_MAXWIN_SCALED;
        queue(10 * 1448);
        ASSERT_EQ(tcp_output(tp_), 0);
        EXPECT_EQ(tp_->cwnd, c.want_cwnd);
        EXPECT_EQ(take().size(), c.want_segs);
        acked(tp_->snd_max);
        sbdrop(&so_.so_snd, static_cast<int>(so_.so_snd.sb_cc));
        queued_ = 0;
    }
}

TEST_F(TcpOutput, SendBufferGrowsWhenNearlyFullAndTheWindowAllows) {
    so_.so_uidinfo = uid_find(0);
    so_.so_snd.sb_flags |= SB_AUTOSIZE;
    struct Case {
        int queued;
        u_long want;
    };
    for (const Case c : {Case{20000, 32768}, Case{30000, 32768 + 8192}}) {
        SCOPED_TRACE(c.queued);
        queue(c.queued);
        ASSERT_NE(so_.so_uidinfo, nullptr);
        ASSERT_EQ(tcp_output(tp_), 0);
        EXPECT_EQ(so_.so_snd.sb_hiwat, c.want);
        take();
        acked(tp_->snd_max);
        sbdrop(&so_.so_snd, static_cast<int>(so_.so_snd.sb_cc));
        queued_ = 0;
    }
    ASSERT_EQ(sbreserve(&so_.so_snd, 32768, &so_), 1);  // give the charge back
}

// What the interface answers in place of sending.
int if_answer;
int answering_output(struct ifnet*, struct mbuf* m, const struct sockaddr*, struct rtentry*) {
    m_freem(m);
    return if_answer;
}

TEST_F(TcpOutput, ErrorsFromIpOutput) {
    struct Case {
        const char* what;
        int error;
        int16_t state;
        int want, want_soft;
        bool collapsed;
    };
    const Case cases[] = {
        {"no buffers: absorbed, the window collapses", ENOBUFS, TCPS_ESTABLISHED, 0, 0, true},
        {"host unreachable once synchronised: noted", EHOSTUNREACH, TCPS_ESTABLISHED, 0, EHOSTUNREACH, false},
        {"network down once synchronised: noted", ENETDOWN, TCPS_CLOSE_WAIT, 0, ENETDOWN, false},
        {"host unreachable while opening: returned", EHOSTUNREACH, TCPS_SYN_SENT, EHOSTUNREACH, 0, false},
        {"anything else: returned", EACCES, TCPS_ESTABLISHED, EACCES, 0, false},
    };
    if_.ifn.if_output = answering_output;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if_answer = c.error;
        tp_->state = c.state;
        tp_->soft_error = 0;
        tp_->cwnd = 20 * 1448;
        tp_->snd_nxt = tp_->snd_una;
        tp_->flags |= TCPF_ACK_NOW | TCPF_DELAYED_ACK;
        EXPECT_EQ(tcp_output(tp_), c.want);
        EXPECT_EQ(tp_->soft_error, c.want_soft);
        EXPECT_EQ(tp_->cwnd, c.collapsed ? tp_->seg_size : 20u * 1448);
        // The owed ACK stays owed, its timer running.
        EXPECT_TRUE(tp_->flags & TCPF_DELAYED_ACK);
        EXPECT_TRUE(callout_pending(&tp_->delack_callout));
        callout_stop(&tp_->delack_callout);
    }
}

TEST_F(TcpOutput, SegmentationOffloadSendsWholeSegmentsInOnePacket) {
    if_.ifn.if_capenable = IFCAP_TSOv4;
    queue(10 * 1448 + 100);
    ASSERT_EQ(tcp_output(tp_), 0);
    ASSERT_EQ(if_.sent.size(), 2u);
    const struct mbuf* m = if_.sent[0];
    EXPECT_EQ(m->m_pkthdr.csum_flags & M_CSUM_TSOv4, M_CSUM_TSOv4);
    EXPECT_EQ(m->m_pkthdr.segsz, 1448u);
    const std::vector<Seg> segs = take();
    EXPECT_EQ(segs[0].data, expect_data(0, 10 * 1448));
    EXPECT_EQ(segs[1].data, expect_data(10 * 1448, 100));  // the rest goes alone

    // CWR to carry: that segment goes alone, the rest offloaded again.
    acked(tp_->snd_max);
    tp_->flags |= TCPF_ECN_ON | TCPF_ECN_SEND_CWR;
    queue(3 * 1448);
    ASSERT_EQ(tcp_output(tp_), 0);
    ASSERT_EQ(if_.sent.size(), 2u);
    EXPECT_EQ(if_.sent[0]->m_pkthdr.csum_flags & M_CSUM_TSOv4, 0u);
    EXPECT_EQ(if_.sent[1]->m_pkthdr.csum_flags & M_CSUM_TSOv4, M_CSUM_TSOv4);
    const std::vector<Seg> ecn = take();
    EXPECT_EQ(ecn[0].flags & TH_CWR, TH_CWR);
    EXPECT_EQ(ecn[0].data.size(), 1448u);
    EXPECT_EQ(ecn[1].flags & TH_CWR, 0);
    EXPECT_EQ(ecn[1].data.size(), 2u * 1448);
}

// An offloaded packet's data never takes its IP length past 65535.
TEST_F(TcpOutput, SegmentationOffloadPacketsFitTheIpLength) {
    if_.ifn.if_capenable = IFCAP_TSOv4;
    tp_->peer_mss = 112;  // segments of 100 with timestamps
    queue(65535);
    ASSERT_EQ(tcp_output(tp_), 0);
    ASSERT_FALSE(if_.sent.empty());
    for (struct mbuf* m : if_.sent) {
        const Bytes b = flat(m);
        EXPECT_LE(b.size(), 65535u);
        EXPECT_EQ(get16(b, 2), b.size());
        if (m->m_pkthdr.csum_flags & M_CSUM_TSOv4) {
            EXPECT_EQ((b.size() - 52) % 100, 0u);
        }
    }
}

uint64_t tcp_stat(unsigned i) {
    const auto* c = static_cast<const uint64_t*>(percpu_getref(tcpstat_percpu));
    const uint64_t v = c[i];
    percpu_putref(tcpstat_percpu);
    return v;
}

TEST_F(TcpOutput, SackRecoveryRetransmitsTheHole) {
    init_queues();
    tp_->flags |= TCPF_SACK_ON;
    queue(6 * 1448);
    ASSERT_EQ(tcp_output(tp_), 0);
    ASSERT_EQ(take().size(), 4u);
    ASSERT_EQ(tcp_output(tp_), 0);
    ASSERT_EQ(take().size(), 2u);
    // The peer holds all but the second segment.
    acked(kIss + 1448);
    struct sack_hole h {};
    h.sh_start = h.sh_rxmit = kIss + 1448;
    h.sh_end = kIss + 2 * 1448;
    itailq<&sack_hole::sh_link>(tp_->sack_holes).insert_tail(&h);
    tp_->partial_acks = 0;
    tp_->recover = tp_->recovery_new_data = tp_->snd_max;

    // Memory runs out: the hole gives its bytes back.
    if_.fail_after = 0;
    ASSERT_EQ(tcp_output(tp_), 0);
    EXPECT_EQ(h.sh_rxmit, h.sh_start);
    if_.fail_after = -1;

    tp_->cwnd = 20 * 1448;
    const uint64_t rexmit = tcp_stat(TCP_STAT_SNDREXMITPACK), rexmit_bytes = tcp_stat(TCP_STAT_SNDREXMITBYTE);
    const uint64_t fresh = tcp_stat(TCP_STAT_SNDPACK);
    ASSERT_EQ(tcp_output(tp_), 0);
    const std::vector<Seg> segs = take();
    ASSERT_EQ(segs.size(), 1u);
    // Counted as the retransmission it is, though snd_nxt stays at snd_max.
    EXPECT_EQ(tcp_stat(TCP_STAT_SNDREXMITPACK), rexmit + 1);
    EXPECT_EQ(tcp_stat(TCP_STAT_SNDREXMITBYTE), rexmit_bytes + 1448);
    EXPECT_EQ(tcp_stat(TCP_STAT_SNDPACK), fresh);
    EXPECT_EQ(segs[0].seq, kIss + 1448);
    EXPECT_EQ(segs[0].data, expect_data(1448, 1448));
    EXPECT_EQ(h.sh_rxmit, h.sh_end);
    EXPECT_EQ(tp_->snd_nxt, tp_->snd_max);
    itailq<&sack_hole::sh_link>(tp_->sack_holes).remove(&h);
}

// Holding data back with SACK on arms the retransmit timer and leaves the
// reassembly queue free for the drain.
TEST_F(TcpOutput, HeldDataWithSackLeavesTheQueueFree) {
    init_queues();
    tp_->flags |= TCPF_SACK_ON;
    queue(1448);
    ASSERT_EQ(tcp_output(tp_), 0);
    ASSERT_EQ(take().size(), 1u);
    tcp_timer_disarm(tp_, TCPT_REXMT);
    queue(100);
    ASSERT_EQ(tcp_output(tp_), 0);
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(tcp_timer_isarmed(tp_, TCPT_REXMT));
    EXPECT_EQ(tp_->flags & TCPF_REASS_BUSY, 0u);
}

TEST_F(TcpOutput, FinAfterTheData) {
    tp_->state = TCPS_FIN_WAIT_1;
    queue(100);
    ASSERT_EQ(tcp_output(tp_), 0);
    std::vector<Seg> segs = take();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].flags, TH_ACK | TH_PUSH | TH_FIN);
    EXPECT_EQ(tp_->snd_max, kIss + 101);
    // Once sent, it is not sent again.
    ASSERT_EQ(tcp_output(tp_), 0);
    EXPECT_TRUE(take().empty());
}

TEST_F(TcpOutput, EcnSetupOnSynAndRetransmissions) {
    tcp_do_ecn = 1;
    tp_->state = TCPS_SYN_SENT;
    tp_->flags = 0;
    const uint8_t want[] = {TH_SYN | TH_ECE | TH_CWR, TH_SYN | TH_ECE | TH_CWR, TH_SYN};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        if (i > 0) tp_->flags |= TCPF_SYN_RETRANSMITTED;
        tp_->snd_nxt = kIss;
        ASSERT_EQ(tcp_output(tp_), 0);
        const std::vector<Seg> segs = take();
        ASSERT_EQ(segs.size(), 1u);
        EXPECT_EQ(segs[0].flags, want[i]);
    }
    tcp_do_ecn = 0;
}

// New data is ECN-capable; retransmissions and probes are not (RFC 3168
// 6.1.5), and CWR rides on the first new data after a reduction.
TEST_F(TcpOutput, EcnMarksNewDataOnly) {
    tp_->flags |= TCPF_ECN_ON | TCPF_ECN_SEND_CWR | TCPF_ECN_SEND_ECE;
    queue(2 * 1448);
    tp_->cwnd = 1448;
    ASSERT_EQ(tcp_output(tp_), 0);
    ASSERT_EQ(if_.sent.size(), 1u);
    Bytes b = flat(if_.sent[0]);
    EXPECT_EQ(b[1] & IPTOS_ECN_MASK, IPTOS_ECN_ECT0);
    EXPECT_EQ(parse(b).flags & (TH_CWR | TH_ECE), TH_CWR | TH_ECE);
    EXPECT_EQ(tp_->flags & TCPF_ECN_SEND_CWR, 0u);
    take();
    // A retransmission of it.
    tp_->snd_nxt = tp_->snd_una;
    ASSERT_EQ(tcp_output(tp_), 0);
    ASSERT_EQ(if_.sent.size(), 1u);
    b = flat(if_.sent[0]);
    EXPECT_EQ(b[1] & IPTOS_ECN_MASK, IPTOS_ECN_NOTECT);
    EXPECT_EQ(parse(b).flags & (TH_CWR | TH_ECE), TH_ECE);
    take();
}

// ---- Persist timer.

TEST_F(TcpOutput, PersistTimeoutIsSrttPlusTwoRttvarWithinFiveToSixtySeconds) {
    struct Case {
        int32_t srtt, rttvar;
        int16_t shift;
        uint32_t want;  // slow ticks
    };
    const Case cases[] = {
        {0, 48, 0, 10},          // 6 ticks, raised to 5 s
        {0, 48, 2, 24},          // backed off
        {0, 48, 5, 120},         // 192, lowered to 60 s
        {32 * 20, 16 * 5, 0, 30},  // 20 + 2 x 5 (not 20 + 4 x 5)
        {0, 48, 12, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.srtt << "/" << c.rttvar << " shift " << c.shift);
        tp_->srtt = c.srtt;
        tp_->rttvar = c.rttvar;
        tp_->rexmt_shift = c.shift;
        tcp_timer_disarm(tp_, TCPT_PERSIST);
        tcp_setpersist(tp_);
        ASSERT_TRUE(tcp_timer_isarmed(tp_, TCPT_PERSIST));
        EXPECT_EQ(due_in(tp_, TCPT_PERSIST), tcp_timer_ticks(c.want));
        EXPECT_EQ(tp_->rexmt_shift, c.shift < 12 ? c.shift + 1 : 12);
    }
}

// ---- Congestion control.

class TcpCongestion : public TcpOutput {};

struct tcphdr ack_hdr(tcp_seq ack) {
    struct tcphdr th {};
    th.th_ack = ack;  // host order, as input hands it on
    return th;
}

TEST_F(TcpCongestion, RegistryNamesAndDefault) {
    EXPECT_STREQ(tcp_congctl_avail, "reno newreno cubic");
    EXPECT_STREQ(tcp_congctl_global_name, "newreno");
    EXPECT_EQ(tcp_congctl_register("reno", &tcp_reno_ctl), EEXIST);
    EXPECT_EQ(tcp_congctl_unregister("newreno"), EBUSY);
    EXPECT_EQ(tcp_congctl_unregister("vegas"), ENOENT);
    EXPECT_STREQ(tcp_congctl_bystruct(&tcp_cubic_ctl), "cubic");

    // A connection moves between algorithms; one in use cannot go.
    struct congctl_ops mine = tcp_reno_ctl;
    ASSERT_EQ(tcp_congctl_register("longer_than_ten", &mine), 0);
    EXPECT_STREQ(tcp_congctl_avail, "reno newreno cubic longer_tha");
    // The same first ten characters are the same name.
    EXPECT_EQ(tcp_congctl_register("longer_than_eleven", &tcp_reno_ctl), EEXIST);
    EXPECT_EQ(tcp_congctl_register("longer", &tcp_reno_ctl), 0);
    EXPECT_EQ(tcp_congctl_unregister("longer"), 0);
    tp_->congctl = nullptr;
    ASSERT_EQ(tcp_congctl_select(tp_, "longer_tha"), 0);
    EXPECT_EQ(tp_->congctl, &mine);
    EXPECT_EQ(tcp_congctl_unregister("longer_tha"), EBUSY);
    EXPECT_EQ(tcp_congctl_select(tp_, "nonesuch"), EINVAL);
    EXPECT_EQ(tp_->congctl, &mine);
    ASSERT_EQ(tcp_congctl_select(tp_, "cubic"), 0);
    EXPECT_EQ(tp_->congctl, &tcp_cubic_ctl);
    EXPECT_EQ(tcp_congctl_unregister("longer_tha"), 0);
    EXPECT_STREQ(tcp_congctl_avail, "reno newreno cubic");
    EXPECT_EQ(tcp_congctl_bystruct(&mine), nullptr);

    // The default cannot be unregistered; another can be chosen.
    ASSERT_EQ(tcp_congctl_select(nullptr, "cubic"), 0);
    EXPECT_STREQ(tcp_congctl_global_name, "cubic");
    EXPECT_EQ(tcp_congctl_unregister("cubic"), EBUSY);
    ASSERT_EQ(tcp_congctl_select(nullptr, "newreno"), 0);
    tcp_congctl_release(tp_);
}

TEST_F(TcpCongestion, WindowReductions) {
    struct Case {
        const char* what;
        void (*reduce)(struct tcpcb*);
        uint32_t cwnd, want;
    };
    const Case cases[] = {
        {"reno halves", tcp_reno_congestion_exp, 20000, 8760},
        {"cubic takes four fifths", tcp_cubic_congestion_exp, 20000, 14600},
        {"never below two segments", tcp_reno_congestion_exp, 2000, 2920},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tp_->snd_wnd = 65535;
        tp_->cwnd = c.cwnd;
        tp_->seg_size = 1460;
        tp_->snd_max = kIss + 5000;
        tp_->flags = TCPF_ECN_ON;
        c.reduce(tp_);
        EXPECT_EQ(tp_->cwnd, c.want);
        EXPECT_EQ(tp_->ssthresh, c.want);
        EXPECT_EQ(tp_->recover, kIss + 5000);
        EXPECT_TRUE(tp_->flags & TCPF_ECN_SEND_CWR);
    }
}

TEST_F(TcpCongestion, ByteCountingGrowth) {
    struct Case {
        const char* what;
        int aggressive;
        bool retransmitting;  // snd_nxt before snd_max
        uint32_t cwnd, ssthresh, bytes_acked, acked;
        uint32_t want_cwnd, want_bytes_acked;
    };
    const Case cases[] = {
        {"slow start, aggressive: two segments", 1, false, 10000, 50000, 0, 5000, 12920, 0},
        {"slow start, aggressive, retransmitting: one", 1, true, 10000, 50000, 0, 5000, 11460, 0},
        {"slow start: one segment", 0, false, 10000, 50000, 0, 5000, 11460, 0},
        {"slow start: what was acknowledged", 1, false, 10000, 50000, 0, 1000, 11000, 0},
        {"avoidance: counting below cwnd", 1, false, 10000, 5000, 0, 6000, 10000, 6000},
        {"avoidance: a segment per cwnd", 1, false, 10000, 5000, 6000, 5000, 11460, 1000},
        {"bounded by the largest window", 1, false, 65000, 5000, 65000, 1000, 65535, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tcp_abc_aggressive = c.aggressive;
        tp_->seg_size = 1460;
        tp_->cwnd = c.cwnd;
        tp_->ssthresh = c.ssthresh;
        tp_->bytes_acked = c.bytes_acked;
        tp_->snd_una = kIss;
        tp_->snd_max = kIss + 100000;
        tp_->snd_nxt = c.retransmitting ? kIss + 50000 : tp_->snd_max;
        tp_->partial_acks = -1;
        const struct tcphdr th = ack_hdr(kIss + c.acked);
        tcp_newreno_newack(tp_, &th);
        EXPECT_EQ(tp_->cwnd, c.want_cwnd);
        EXPECT_EQ(tp_->bytes_acked, c.want_bytes_acked);
    }
    tcp_abc_aggressive = 1;
}

TEST_F(TcpCongestion, NewRenoIgnoresDuplicatesBelowRexmtHigh) {
    tp_->rexmt_high = kIss + 5000;
    tp_->dup_acks = 3;
    tp_->cwnd = 20000;
    const struct tcphdr th = ack_hdr(kIss + 1000);
    EXPECT_EQ(tcp_newreno_fast_retransmit(tp_, &th), 1);
    EXPECT_EQ(tp_->dup_acks, 0);
    EXPECT_EQ(tp_->cwnd, 20000u);
    EXPECT_EQ(tp_->partial_acks, -1);
}

// A partial ACK retransmits the next missing segment and deflates the
// window by what it acknowledged, adding back one segment.
TEST_F(TcpCongestion, NewRenoPartialAckWithoutSack) {
    tp_->flags = 0;
    tp_->peer_mss = 1460;
    tp_->seg_size = 1460;
    queue(10 * 1460);
    tp_->congctl = &tcp_reno_ctl;
    ASSERT_EQ(tcp_output(tp_), 0);
    ASSERT_EQ(take().size(), 10u);
    // Three duplicates: fast retransmit of the first segment.
    tp_->dup_acks = 3;
    tp_->cwnd = 20000;
    const struct tcphdr dup = ack_hdr(kIss);
    ASSERT_EQ(tcp_newreno_fast_retransmit(tp_, &dup), 0);
    std::vector<Seg> segs = take();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].seq, kIss);
    EXPECT_EQ(tp_->ssthresh, 8760u);
    EXPECT_EQ(tp_->cwnd, 8760u + 3 * 1460);
    EXPECT_EQ(tp_->recover, kIss + 10 * 1460);
    EXPECT_EQ(tp_->partial_acks, 0);

    // The retransmission fills the first hole; the third segment is missing.
    const uint32_t ocwnd = tp_->cwnd;
    const struct tcphdr partial = ack_hdr(kIss + 2 * 1460);
    tcp_newreno_fast_retransmit_newack(tp_, &partial);
    segs = take();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].seq, kIss + 2 * 1460);
    EXPECT_EQ(segs[0].data, expect_data(2 * 1460, 1460));
    EXPECT_EQ(tp_->cwnd, ocwnd - 2 * 1460 + 1460);
    EXPECT_EQ(tp_->partial_acks, 1);
    EXPECT_EQ(tp_->snd_nxt, kIss + 10 * 1460);

    // The full ACK ends recovery.
    const struct tcphdr full = ack_hdr(kIss + 10 * 1460);
    tcp_newreno_fast_retransmit_newack(tp_, &full);
    EXPECT_EQ(tp_->partial_acks, -1);
    EXPECT_EQ(tp_->cwnd, 1460u);  // nothing outstanding: one segment
}

TEST_F(TcpCongestion, NewRenoPartialAckWithSackSendsOneOrTwoSegments) {
    struct Case {
        int acked_segments;
        size_t want;
    };
    for (const Case c : {Case{1, 1}, Case{3, 2}}) {
        SCOPED_TRACE(c.acked_segments);
        init_queues();
        tp_->flags = TCPF_SACK_ON;
        tp_->peer_mss = 1460;
        tp_->seg_size = 1460;
        tp_->cwnd = 20 * 1460;  // the case before left its recovery window
        tp_->snd_una = tp_->snd_nxt = tp_->snd_max = kIss;
        queue(20 * 1460);
        tp_->congctl = &tcp_reno_ctl;
        ASSERT_EQ(tcp_output(tp_), 0);
        ASSERT_EQ(take().size(), 20u);
        tp_->congctl = &tcp_newreno_ctl;
        tp_->partial_acks = 0;
        tp_->recover = tp_->recovery_new_data = tp_->snd_max;
        const struct tcphdr partial = ack_hdr(kIss + static_cast<uint32_t>(c.acked_segments) * 1460);
        tcp_newreno_fast_retransmit_newack(tp_, &partial);
        EXPECT_EQ(take().size(), c.want);
        acked(tp_->snd_max);
        sbdrop(&so_.so_snd, static_cast<int>(so_.so_snd.sb_cc));
        queued_ = 0;
        tp_->partial_acks = -1;
    }
}

// Before the curve reaches cwnd the window holds; signed arithmetic keeps
// the negative difference from opening it to the maximum.
TEST_F(TcpCongestion, CubicNeverJumpsBelowTheCurve) {
    struct Case {
        const char* what;
        uint32_t w_max, cwnd, want;
    };
    const Case cases[] = {
        {"below W_max: the window holds", 20000, 60000, 60000},
        {"TCP-friendly region: four fifths of W_max", 100000, 60000, 80000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tp_->snd_wind_shift = 1;
        tp_->seg_size = 1460;
        tp_->partial_acks = -1;
        tp_->ssthresh = 10000;
        tp_->cwnd = c.cwnd;
        tp_->srtt = 1;  // 16 ms
        tp_->cubic_w_max = c.w_max;
        struct timeval tv;
        getmicrouptime(&tv);
        tp_->cubic_cong_time = static_cast<uint32_t>(tv.tv_sec) * 1000u + static_cast<uint32_t>(tv.tv_usec) / 1000u;
        tp_->snd_una = kIss;
        const struct tcphdr th = ack_hdr(kIss + 1460);
        tcp_cubic_newack(tp_, &th);
        EXPECT_EQ(tp_->cwnd, c.want);
    }
}

TEST(TcpCubicRoot, FloorOfTheCubeRoot) {
    for (uint64_t r = 1; r <= 1300; r++) {
        ASSERT_EQ(tcp_cubic_cbrt(r * r * r), r) << r;
        ASSERT_EQ(tcp_cubic_cbrt(r * r * r - 1), r - 1) << r;
    }
    EXPECT_EQ(tcp_cubic_cbrt(0), 0u);
    EXPECT_EQ(tcp_cubic_cbrt(3), 1u);
    // Both sides of the change of iteration at x / 3 = 2^21, and the top.
    for (uint64_t x : {uint64_t{6291455} * 3, uint64_t{6291456} * 3, uint64_t{1} << 31, uint64_t{0xffffffff}}) {
        const uint64_t y = tcp_cubic_cbrt(x);
        EXPECT_LE(y * y * y, x) << x;
        EXPECT_GT((y + 1) * (y + 1) * (y + 1), x) << x;
    }
}

}  // namespace

// ---- Loss recovery through input: the peer's acknowledgements go through
// the connection state machine, which calls the algorithm, which calls
// output.

class TcpRecovery : public TcpOutput {
protected:
    static constexpr uint32_t kSeg = 1460;
    static tcp_seq S(int i) { return kIss + static_cast<uint32_t>(i) * kSeg; }

    // The acknowledgement of all ten ends the recovery: no partial or
    // duplicate acknowledgements counted, ssthresh kept, the window
    // between one segment and it, no holes left.
    void ends_recovery_at_ten(uint32_t ssthresh) {
        SCOPED_TRACE("the recovery's end");
        peer_ack(S(10));
        EXPECT_EQ(tp_->partial_acks, -1);
        EXPECT_EQ(tp_->dup_acks, 0);
        EXPECT_EQ(tp_->snd_una, S(10));
        EXPECT_EQ(tp_->ssthresh, ssthresh);
        EXPECT_GE(tp_->cwnd, kSeg);
        EXPECT_LE(tp_->cwnd, ssthresh);
        EXPECT_EQ(tp_->sack_holes.tqh_first, nullptr);
    }

    void SetUp() override {
        TcpOutput::SetUp();
        static bool once;
        if (!once) {
            tcp_sack_init();
            once = true;
        }
        init_queues();
        tp_->flags = TCPF_SACK_ON;
        tp_->peer_mss = tp_->our_mss = kSeg;
        tp_->seg_size = kSeg;
        tp_->snd_wl1 = tp_->rcv_nxt;
        tp_->snd_wl2 = kIss;
    }
    void TearDown() override {
        tcp_free_sackholes(tp_);
        TcpOutput::TearDown();
    }

    // An acknowledgement from the peer with SACK blocks [left, right).
    // With data, sent from rcv_nxt - back.
    void peer_ack(tcp_seq ack, const std::vector<std::pair<tcp_seq, tcp_seq>>& sack = {}, uint16_t win = 65535,
                  const std::string& data = "", uint32_t back = 0) {
        Bytes b(40);
        b[0] = 0x45;
        b[8] = 64;
        b[9] = 6;
        memcpy(&b[12], kDst, 4);
        memcpy(&b[16], kSrc, 4);
        if (!sack.empty()) {
            b.insert(b.end(), {1, 1, 5, static_cast<uint8_t>(2 + 8 * sack.size())});
            for (const auto& [l, r] : sack)
                for (uint32_t v : {l, r}) b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
        }
        const int hdrlen = static_cast<int>(b.size());
        b.insert(b.end(), data.begin(), data.end());
        put16(b, 2, static_cast<uint16_t>(b.size()));
        struct mbuf* m = chain(b);
        // Input finds the header's numbers in host order.
        auto* th = reinterpret_cast<struct tcphdr*>(mtod(m, uint8_t*) + 20);
        th->th_sport = htons(kFport);
        th->th_dport = htons(kLport);
        th->th_seq = tp_->rcv_nxt - back;
        th->th_ack = ack;
        th->th_off = static_cast<uint8_t>((hdrlen - 20) / 4);
        th->th_flags = TH_ACK;
        th->th_win = win;
        tcp_in::segment s{};
        s.family = AF_INET;
        s.m = m;
        s.ip = mtod(m, struct ip*);
        s.th = th;
        s.toff = 20;
        s.off = hdrlen - 20;
        s.tlen = static_cast<int>(data.size());
        s.thflags = TH_ACK;
        s.tiwin = win;
        if (s.off > 20) {
            s.optp = reinterpret_cast<u_char*>(th + 1);
            s.optlen = s.off - 20;
        }
        ASSERT_EQ(tcp_in::connection_input(tp_, &so_, s), tcp_in::verdict::done);
    }
    // Ten segments out, newreno from here on.
    void send_ten() {
        queue(10 * static_cast<int>(kSeg));
        tp_->cwnd = 10 * kSeg;
        tp_->congctl = &tcp_reno_ctl;  // no burst limit
        ASSERT_EQ(tcp_output(tp_), 0);
        ASSERT_EQ(sent_seqs().size(), 10u);
        tp_->congctl = &tcp_newreno_ctl;
    }
    // Ten out, segment 1 lost: the third duplicate ACK, with SACK blocks
    // of 2-4, resends it.
    void lose_segment_one() {
        send_ten();
        peer_ack(S(1));
        peer_ack(S(1), {{S(2), S(3)}});
        peer_ack(S(1), {{S(2), S(4)}});
        peer_ack(S(1), {{S(2), S(5)}});
        ASSERT_EQ(sent_seqs(), std::vector<tcp_seq>{S(1)});
    }
    std::vector<tcp_seq> sent_seqs() {
        std::vector<tcp_seq> v;
        for (const Seg& s : take())
            if (!s.data.empty()) v.push_back(s.seq);
        return v;
    }
};

// Segment 1 of ten is lost: the third duplicate brings one fast
// retransmission, later ones nothing more, and the acknowledgement of
// everything ends recovery within ssthresh.
TEST_F(TcpRecovery, ThreeDuplicatesRetransmitOnceAndTheFullAckEndsRecovery) {
    send_ten();
    peer_ack(S(1));
    EXPECT_TRUE(sent_seqs().empty());
    peer_ack(S(1), {{S(2), S(3)}});
    peer_ack(S(1), {{S(2), S(4)}});
    EXPECT_TRUE(sent_seqs().empty()) << "below the threshold";
    EXPECT_EQ(tp_->partial_acks, -1);
    peer_ack(S(1), {{S(2), S(5)}});
    EXPECT_EQ(sent_seqs(), std::vector<tcp_seq>{S(1)});
    EXPECT_EQ(tp_->partial_acks, 0);
    EXPECT_EQ(tp_->recover, S(10));
    const uint32_t ssthresh = tp_->ssthresh;
    EXPECT_EQ(ssthresh, 5 * kSeg);  // half of 11 segments, whole segments
    for (int i = 6; i <= 10; i++) peer_ack(S(1), {{S(2), S(i)}});
    EXPECT_TRUE(sent_seqs().empty()) << "the lost segment goes once";

    ends_recovery_at_ten(ssthresh);
}

// Segment 1 of ten is lost with ten more queued.  After the fast
// retransmission each further duplicate lets one new segment go, so the
// ACKs keep coming while the hole is resent; the full ACK then ends
// recovery at ssthresh with those segments still out, not at one segment.
TEST_F(TcpRecovery, EachDuplicateInRecoveryLetsOneSegmentGo) {
    send_ten();
    queue(10 * static_cast<int>(kSeg));
    peer_ack(S(1));
    (void)sent_seqs();  // the window opened by the ACK
    const tcp_seq top = tp_->snd_max;
    for (int i = 3; i <= 5; i++) peer_ack(S(1), {{S(2), S(i)}});
    ASSERT_EQ(sent_seqs(), std::vector<tcp_seq>{S(1)});
    const uint32_t ssthresh = tp_->ssthresh;
    const tcp_seq recover = tp_->recover;
    std::vector<tcp_seq> sent, want;
    for (int i = 6; i <= 10; i++) {
        peer_ack(S(1), {{S(2), S(i)}});
        for (tcp_seq q : sent_seqs()) sent.push_back(q);
        want.push_back(top + static_cast<uint32_t>(i - 6) * kSeg);
    }
    EXPECT_EQ(sent, want);
    peer_ack(recover);
    EXPECT_EQ(tp_->partial_acks, -1);
    EXPECT_GE(tp_->cwnd, ssthresh) << "five segments out: the window keeps ssthresh, not one segment";
}

// Segment 1 of ten is lost and the peer's ACKs carry its own data, a
// window that changes, or repeat data already held: each that tells of
// more data held above the hole counts toward the fast retransmission,
// which goes on the third; the data they carry is taken all the same.
// ACKs that only repeat what the scoreboard knows do not count.
TEST_F(TcpRecovery, AcksTellingOfNewlySackedDataCountAsDuplicates) {
    struct Case {
        const char* what;
        uint16_t win[3];
        const char* data;
        uint32_t back;  // the data starts this far below rcv_nxt
        bool repeat;    // each ACK repeats the first one's block
        bool resent;
    };
    const Case cases[] = {
        {"with data", {65535, 65535, 65535}, "echo", 0, false, true},
        {"with a growing window", {60000, 62000, 64000}, "", 0, false, true},
        {"repeating data already held (a probe)", {65535, 65535, 65535}, "echo", 4, false, true},
        {"the same block each time, new windows", {60000, 62000, 64000}, "", 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const tcp_seq base = tp_->snd_una;
        auto at = [base](int i) { return base + static_cast<uint32_t>(i) * kSeg; };
        send_ten();
        peer_ack(at(1), {}, c.win[0]);
        (void)sent_seqs();
        size_t got = 0;
        for (int i = 0; i < 3; i++) {
            peer_ack(at(1), {{at(2), at(c.repeat ? 3 : 3 + i)}}, c.win[i], c.data, c.back);
            if (c.back == 0) got += strlen(c.data);
        }
        // What went is the hole, whole (a D-SACK block for repeated data
        // takes option room, so it may go in two pieces), or nothing.
        size_t resent = 0;
        for (const Seg& q : take()) {
            if (q.data.empty()) continue;
            EXPECT_TRUE(SEQ_GEQ(q.seq, at(1)) && SEQ_LEQ(q.seq + q.data.size(), at(2))) << q.seq - base;
            resent += q.data.size();
        }
        EXPECT_EQ(resent, c.resent ? kSeg : 0u);
        EXPECT_EQ(so_.so_rcv.sb_cc, got) << "the data the ACKs carried is received";
        peer_ack(at(10));
        (void)sent_seqs();
        sbflush(&so_.so_rcv);
        tp_->cwnd = 10 * kSeg;
    }
}

// Segments 1 and 5-8 of ten are lost.  After the fast retransmission each
// partial acknowledgement retransmits the next one or two segments of the
// second hole, never a burst up to the peer's window.
TEST_F(TcpRecovery, PartialAcksRetransmitOneOrTwoSegmentsOfTheHole) {
    ASSERT_NO_FATAL_FAILURE(lose_segment_one());
    const uint32_t ssthresh = tp_->ssthresh;
    // One more duplicate: one more segment, the second hole's first.
    peer_ack(S(1), {{S(9), S(10)}, {S(2), S(5)}});
    EXPECT_EQ(sent_seqs(), std::vector<tcp_seq>{S(5)});

    // Four segments acknowledged: two may go.
    peer_ack(S(5), {{S(9), S(10)}});
    EXPECT_EQ(sent_seqs(), (std::vector<tcp_seq>{S(6), S(7)}));
    EXPECT_EQ(tp_->partial_acks, 1);
    EXPECT_LE(tp_->cwnd, ssthresh);
    // Two acknowledged: one.
    peer_ack(S(7), {{S(9), S(10)}});
    EXPECT_EQ(sent_seqs(), std::vector<tcp_seq>{S(8)});
    EXPECT_LE(tp_->cwnd, ssthresh);
    peer_ack(S(8), {{S(9), S(10)}});
    EXPECT_TRUE(sent_seqs().empty()) << "the hole is resent whole";
    EXPECT_EQ(tp_->partial_acks, 3);

    ends_recovery_at_ten(ssthresh);
}

// Segments 1, 5 and 7 of ten are lost.  The duplicates after the fast
// retransmission resend both later holes; the partial acknowledgements up
// to them send nothing more: each hole goes once, and new data would go
// from where it stopped, not from the acknowledgement.
TEST_F(TcpRecovery, APartialAckNeverResendsAHoleAlreadyResent) {
    ASSERT_NO_FATAL_FAILURE(lose_segment_one());
    const uint32_t ssthresh = tp_->ssthresh;
    // Each further duplicate resends one hole.
    peer_ack(S(1), {{S(6), S(7)}, {S(2), S(5)}});
    peer_ack(S(1), {{S(8), S(9)}, {S(6), S(7)}, {S(2), S(5)}});
    peer_ack(S(1), {{S(8), S(10)}, {S(6), S(7)}, {S(2), S(5)}});
    EXPECT_EQ(sent_seqs(), (std::vector<tcp_seq>{S(5), S(7)}));

    peer_ack(S(5), {{S(8), S(10)}, {S(6), S(7)}});
    EXPECT_TRUE(sent_seqs().empty()) << "segment 5 went once already";
    peer_ack(S(7), {{S(8), S(10)}});
    EXPECT_TRUE(sent_seqs().empty()) << "segment 7 went once already";
    EXPECT_EQ(tp_->snd_nxt, S(10));
    EXPECT_EQ(tp_->partial_acks, 2);

    ends_recovery_at_ten(ssthresh);
}

// A smaller path MTU rewinds to snd_una: the first segment goes again at
// the new size at once (the window, rescaled to whole segments of the new
// size, is one segment), the rest on its acknowledgement.
TEST_F(TcpRecovery, PathMtuRewindResendsAtTheNewSize) {
    queue(1000);
    ASSERT_EQ(tcp_output(tp_), 0);
    ASSERT_EQ(take().size(), 1u);
    rt_.rt_flags |= RTF_HOST;
    rt_.rt_rmx.rmx_mtu = 576;
    tcp_mtudisc(&inp_, EMSGSIZE);
    std::vector<Seg> segs = take();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].seq, kIss);
    EXPECT_EQ(segs[0].data, expect_data(0, 536));
    EXPECT_EQ(tp_->seg_size, 536u);
    EXPECT_EQ(tp_->cwnd, 536u);
    EXPECT_TRUE(tcp_timer_isarmed(tp_, TCPT_REXMT));

    peer_ack(kIss + 536);
    segs = take();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].seq, kIss + 536);
    EXPECT_EQ(segs[0].data, expect_data(536, 464));
}

// Without SACK a partial acknowledgement of more than the inflated window
// (here 18 of 20 segments) deflates it to one segment, not below zero:
// a window wrapped near 2^32 would let new data go in bursts.
TEST_F(TcpRecovery, PartialAckWithoutSackNeverDeflatesBelowOneSegment) {
    tp_->flags = 0;
    queue(20 * static_cast<int>(kSeg));
    tp_->cwnd = 20 * kSeg;
    tp_->congctl = &tcp_reno_ctl;
    ASSERT_EQ(tcp_output(tp_), 0);
    ASSERT_EQ(sent_seqs().size(), 20u);
    tp_->congctl = &tcp_newreno_ctl;
    peer_ack(S(1));
    for (int i = 0; i < 3; i++) peer_ack(S(1));
    ASSERT_EQ(sent_seqs(), std::vector<tcp_seq>{S(1)});
    const uint32_t ssthresh = tp_->ssthresh;

    peer_ack(S(19));
    EXPECT_EQ(sent_seqs(), std::vector<tcp_seq>{S(19)});
    EXPECT_EQ(tp_->partial_acks, 1);
    EXPECT_EQ(tp_->cwnd, kSeg);
    queue(10 * static_cast<int>(kSeg));
    ASSERT_EQ(tcp_output(tp_), 0);
    EXPECT_TRUE(sent_seqs().empty()) << "one segment is out already";

    peer_ack(S(20));
    EXPECT_EQ(tp_->partial_acks, -1);
    EXPECT_LE(tp_->cwnd, ssthresh);
}
