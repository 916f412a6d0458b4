// Instruction cost of TCP's send path, profiled by tools/bench-kernel.sh:
// tcp_output of one full segment (1448 data bytes with timestamps) on an
// established connection of the bench's own, through IPv4 output and
// Ethernet framing to an interface (bench1, 198.51.100.2/24) whose start
// routine frees what it is given (bench_tcp_start, which the script takes
// off).  The peer's ARP entry is resolved beforehand; each segment is
// acknowledged by hand before the next one is queued.

#include <machine/cpu.h>

#include "lib/libkern/libkern.h"

#include "kern/tests/ktest_cpu.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "net/route.h"
#include "net/tests/socket_setup.h"
#include "netinet/if_inarp.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "netinet/tests/bench_ether.h"
#include "netinet/tcp_congctl.h"
#include "netinet/tcp_timer.h"
#include "netinet/tcp_var.h"
#include "sys/ktest.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/uidinfo.h"

extern "C" {

int bench_tcp_frames_out;

__attribute__((noinline)) void bench_tcp_start(struct ifnet* ifp) {
    while (struct mbuf* m = if_dequeue(&ifp->if_snd)) {
        bench_tcp_frames_out++;
        m_freem(m);
    }
}

__attribute__((noinline)) int bench_tcp_output(struct tcpcb* tp) { return tcp_output(tp); }
}

namespace {

constexpr int kRounds = 64;
constexpr int kSeg = 1448;
const uint8_t kOwn[6] = {0x02, 0, 0, 0, 1, 0x02};
const uint8_t kPeer[6] = {0x02, 0, 0, 0, 1, 0x01};
constexpr uint32_t kOwnAddr = 0xc6336402u, kPeerAddr = 0xc6336401u;  // 198.51.100.2, 198.51.100.1
constexpr uint16_t kPort = 5001, kPeerPort = 80;

struct ethercom ec;
struct ifnet* const ifp = &ec.ec_if;
struct socket so;
struct inpcb inp;
struct tcpcb tcb;

using bench_ether::sin_of;

void noop(void*) {}

// The connection's IPv4 and TCP header; the checksum field holds the
// pseudo-header sum over a 20-byte TCP header.
struct mbuf* header_template() {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_HEADER);
    uint8_t* b = mtod(m, uint8_t*);
    memset(b, 0, 40);
    b[0] = 0x45;
    b[9] = IPPROTO_TCP;
    b[11] = 20;
    for (int i = 0; i < 4; i++) b[12 + i] = static_cast<uint8_t>(kOwnAddr >> (24 - 8 * i));
    for (int i = 0; i < 4; i++) b[16 + i] = static_cast<uint8_t>(kPeerAddr >> (24 - 8 * i));
    b[20] = kPort >> 8, b[21] = kPort & 0xff, b[22] = kPeerPort >> 8, b[23] = kPeerPort & 0xff;
    b[32] = 0x50;
    uint32_t s = (kOwnAddr >> 16) + (kOwnAddr & 0xffff) + (kPeerAddr >> 16) + (kPeerAddr & 0xffff) + IPPROTO_TCP + 20;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    b[36] = static_cast<uint8_t>(s >> 8), b[37] = static_cast<uint8_t>(s);
    m->m_len = m->m_pkthdr.pktlen = 40;
    return m;
}

// bench1 at 198.51.100.2/24, the peer's ARP entry made by a request from
// it, and an established connection to the peer's port 80; once per boot.
bool stack_up() {
    static bool up;
    if (up) return true;
    socket_test_setup();
    if (uihashtbl == nullptr) uid_init();
    if (rt_gettable(AF_INET) == nullptr) rt_init();
    if (!bench_ether::up(ifp, 1, bench_tcp_start, kOwn, kOwnAddr, 0xc63364ffu, kPeer, kPeerAddr)) return false;

    struct sockbuffer* const bufs[] = {&so.so_snd, &so.so_rcv};
    for (struct sockbuffer* sb : bufs) {
        sb->sb_so = &so;
        sb->sb_hiwat = 32768;
        sb->sb_mbmax = 65536;
    }
    so.so_pcb = &inp;
    inp.head.family = AF_INET;
    inp.head.socket = &so;
    inp.head.proto_pcb = &tcb;
    inpcb_laddr(&inp).s_addr = htonl(kOwnAddr);
    inpcb_faddr(&inp).s_addr = htonl(kPeerAddr);
    inp.local_port = htons(kPort);
    inp.foreign_port = htons(kPeerPort);
    inp.ip_template.ip_ttl = 64;

    struct tcpcb* tp = &tcb;
    for (callout_t& c : tp->timers) {
        callout_init(&c, CALLOUT_MPSAFE);
        callout_setfunc(&c, noop, tp);
    }
    callout_init(&tp->delack_callout, CALLOUT_MPSAFE);
    tp->family = AF_INET;
    tp->inpcb = &inp;
    tp->state = TCPS_ESTABLISHED;
    tp->peer_mss = tp->our_mss = 1460;
    tp->seg_size = kSeg;
    tp->flags = TCPF_TS_REQUESTED | TCPF_TS_RECEIVED;
    tp->mtudisc = 1;
    tp->partial_acks = -1;
    tp->rexmt_cur = 12;
    tp->rtt_min = 2;
    tp->rttvar = 48;
    tp->snd_wnd = tp->max_peer_wnd = 65535;
    tp->cwnd = tp->ssthresh = TCP_MAXWIN_SCALED;
    tp->iss = tp->snd_una = tp->snd_nxt = tp->snd_max = tp->snd_up = 1000;
    tp->rcv_nxt = 50001;
    tp->rcv_adv_edge = tp->rcv_nxt + 32768;
    tp->congctl = &tcp_newreno_ctl;
    tp->hdr_template = header_template();
    up = true;
    return true;
}

// One segment's worth of data at the end of the send buffer.
void queue_segment() {
    struct mbuf* m = m_getcl(MBUF_WAIT, MT_DATA, 0);
    memset(mtod(m, void*), 't', kSeg);
    m->m_len = kSeg;
    sbappendstream(&so.so_snd, m);
}

// The peer acknowledges everything sent.
void acknowledge() {
    struct tcpcb* tp = &tcb;
    sbdrop(&so.so_snd, static_cast<int>(tp->snd_max - tp->snd_una));
    tp->snd_una = tp->snd_max;
    tp->t_lastm = nullptr;
    tp->last_rcv_time = tcp_now;
    tcp_timer_disarm(tp, TCPT_REXMT);
}

}  // namespace

KTEST(bench, tcp_output_segment) {
    {
        ktest_cpu::fixture f;
        KT_ASSERT_TRUE(stack_up());
    }
    bench_tcp_frames_out = 0;
    int sent = 0;
    // Round 0 is not profiled: it takes the pools' first pages.
    for (int i = 0; i <= kRounds; i++) {
        mutex_enter(softnet_lock);
        queue_segment();
        const tcp_seq before = tcb.snd_max;
        const int error = i == 0 ? tcp_output(&tcb) : bench_tcp_output(&tcb);
        sent += i != 0 && error == 0 && tcb.snd_max - before == kSeg;
        acknowledge();
        mutex_exit(softnet_lock);
    }
    KT_EXPECT_EQ(sent, kRounds);
    KT_EXPECT_EQ(bench_tcp_frames_out, kRounds + 1);
    KT_EXPECT_EQ(tcb.seg_size, kSeg);
}

// ---- Receive: tcp_input of segments from the peer on a connection of a
// real TCP socket, opened by its own SYN and the peer's SYN-ACK injected
// below, then taking the header-predicted paths: in-sequence data of 1448
// bytes with timestamps (the checksum in software), and pure ACKs of one
// segment each.  The delayed ACK a data segment leaves is taken as sent
// after each round, so that no round also pays for an ACK's output.

extern "C" {
__attribute__((noinline)) void bench_tcp_input_data(struct mbuf* m) { tcp_input(m, sizeof(struct ip), IPPROTO_TCP); }
__attribute__((noinline)) void bench_tcp_input_ack(struct mbuf* m) { tcp_input(m, sizeof(struct ip), IPPROTO_TCP); }
}

namespace {

uint32_t sum16(const uint8_t* p, int n, uint32_t s = 0) {
    for (int i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
    return s;
}

void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24), p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8), p[3] = static_cast<uint8_t>(v);
}

// A segment from the peer's port 80 to lport as received on bench1: IP
// header, TCP header with the given options, len data bytes.
struct mbuf* peer_segment(uint16_t lport, tcp_seq seq, tcp_seq ack, uint8_t flags, const uint8_t* opt, int optlen,
                          int len) {
    struct mbuf* m = m_getcl(MBUF_WAIT, MT_DATA, M_PKTHDR);
    m->m_data += 16;
    uint8_t* b = mtod(m, uint8_t*);
    const int thl = 20 + optlen, total = 20 + thl + len;
    memset(b, 0, static_cast<size_t>(20 + thl));
    b[0] = 0x45;
    b[2] = static_cast<uint8_t>(total >> 8), b[3] = static_cast<uint8_t>(total);
    b[8] = 64;
    b[9] = IPPROTO_TCP;
    put32(b + 12, kPeerAddr);
    put32(b + 16, kOwnAddr);
    uint8_t* t = b + 20;
    t[0] = kPeerPort >> 8, t[1] = kPeerPort & 0xff, t[2] = static_cast<uint8_t>(lport >> 8),
    t[3] = static_cast<uint8_t>(lport);
    put32(t + 4, seq);
    put32(t + 8, ack);
    t[12] = static_cast<uint8_t>((thl / 4) << 4);
    t[13] = flags;
    t[14] = 0xff, t[15] = 0xff;  // window 65535
    memcpy(t + 20, opt, static_cast<size_t>(optlen));
    memset(t + thl, 'd', static_cast<size_t>(len));
    uint32_t s = sum16(b + 12, 8) + IPPROTO_TCP + static_cast<uint32_t>(thl + len);
    s = sum16(t, thl + len, s);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    const uint16_t c = static_cast<uint16_t>(~s);
    t[16] = static_cast<uint8_t>(c >> 8), t[17] = static_cast<uint8_t>(c);
    uint32_t hs = sum16(b, 20);
    while (hs >> 16) hs = (hs & 0xffff) + (hs >> 16);
    const uint16_t hc = static_cast<uint16_t>(~hs);
    b[10] = static_cast<uint8_t>(hc >> 8), b[11] = static_cast<uint8_t>(hc);
    m->m_len = m->m_pkthdr.pktlen = total;
    m->m_pkthdr.rcvif = ifp;
    return m;
}

// NOP NOP timestamp.
int ts_option(uint8_t* o, uint32_t val, uint32_t ecr) {
    o[0] = 1, o[1] = 1, o[2] = 8, o[3] = 10;
    put32(o + 4, val);
    put32(o + 8, ecr);
    return 12;
}

}  // namespace

KTEST(bench, tcp_input_predicted) {
    {
        ktest_cpu::fixture f;
        KT_ASSERT_TRUE(stack_up());
    }
    struct socket* so = nullptr;
    KT_ASSERT_EQ(socreate(AF_INET, &so, SOCK_STREAM, 0, curlwp, nullptr), 0);
    struct mbuf* nam = m_get(MBUF_WAIT, MT_SONAME);
    const struct sockaddr_in peer = sin_of(kPeerAddr, kPeerPort);
    memcpy(mtod(nam, void*), &peer, sizeof peer);
    nam->m_len = sizeof peer;
    solock(so);
    const int cerr = soconnect(so, nam, curlwp);
    sounlock(so);
    m_freem(nam);
    KT_ASSERT_EQ(cerr, 0);
    struct tcpcb* tp = sototcpcb(so);
    KT_ASSERT_TRUE(tp != nullptr);
    KT_ASSERT_EQ(tp->state, TCPS_SYN_SENT);
    struct inpcb* in = static_cast<struct inpcb*>(so->so_pcb);
    const uint16_t lport = ntohs(in->local_port);

    uint32_t peer_ts = 100;
    tcp_seq peer_seq = 70000;
    uint8_t opt[20];
    opt[0] = 2, opt[1] = 4, opt[2] = 1460 >> 8, opt[3] = 1460 & 0xff;
    int n = 4 + ts_option(opt + 4, peer_ts, tcp_now - tp->ts_base);
    mutex_enter(softnet_lock);
    tcp_input(peer_segment(lport, peer_seq, tp->iss + 1, TH_SYN | TH_ACK, opt, n, 0), sizeof(struct ip), IPPROTO_TCP);
    mutex_exit(softnet_lock);
    peer_seq++;
    KT_ASSERT_EQ(tp->state, TCPS_ESTABLISHED);
    KT_EXPECT_EQ(tp->seg_size, kSeg);

    // In-sequence data; round 0 is not profiled: it takes the pools' first pages.
    int taken = 0;
    for (int i = 0; i <= kRounds; i++) {
        n = ts_option(opt, ++peer_ts, tcp_now - tp->ts_base);
        struct mbuf* m = peer_segment(lport, peer_seq, tp->snd_una, TH_ACK, opt, n, kSeg);
        mutex_enter(softnet_lock);
        const tcp_seq before = tp->rcv_nxt;
        if (i == 0)
            tcp_input(m, sizeof(struct ip), IPPROTO_TCP);
        else
            bench_tcp_input_data(m);
        taken += i != 0 && tp->rcv_nxt - before == kSeg;
        peer_seq += kSeg;
        // The owed ACK counts as sent, the buffer as read.
        tp->flags &= ~(TCPF_DELAYED_ACK | TCPF_ACK_NOW);
        callout_stop(&tp->delack_callout);
        tp->rcv_adv_edge = tp->rcv_nxt + 32768;
        mutex_exit(softnet_lock);
        solock(so);
        sbflush(&so->so_rcv);
        sounlock(so);
    }
    KT_EXPECT_EQ(taken, kRounds);

    // Pure ACKs of one segment each.
    int acked = 0;
    for (int i = 0; i <= kRounds; i++) {
        solock(so);
        struct mbuf* d = m_getcl(MBUF_WAIT, MT_DATA, 0);
        memset(mtod(d, void*), 's', kSeg);
        d->m_len = kSeg;
        sbappendstream(&so->so_snd, d);
        tp->cwnd = TCP_MAXWIN_SCALED;
        (void)tcp_output(tp);
        sounlock(so);
        n = ts_option(opt, ++peer_ts, tcp_now - tp->ts_base);
        struct mbuf* m = peer_segment(lport, peer_seq, tp->snd_max, TH_ACK, opt, n, 0);
        mutex_enter(softnet_lock);
        if (i == 0)
            tcp_input(m, sizeof(struct ip), IPPROTO_TCP);
        else
            bench_tcp_input_ack(m);
        acked += i != 0 && tp->snd_una == tp->snd_max;
        mutex_exit(softnet_lock);
    }
    KT_EXPECT_EQ(acked, kRounds);
    (void)soclose(so);
}
