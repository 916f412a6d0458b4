// The SYN cache on the host: a listening stream socket of the Internet
// domain whose protocol requests are this file's (a pcb and a bare block
// per socket), the IPv4 layer's recording doubles, and recording doubles
// of the TCP services the cache calls.  SYN-ACKs are read back from what
// ip_output was handed; timers run on the host clock.

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/udp6_var.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/ip.h"
#include "netinet/tcp.h"
#include "netinet/tcp_fsm.h"
#include "netinet/tcp_syncache.h"
#include "netinet/tcp_timer.h"
#include "netinet/tcp_var.h"
#include "netinet/tests/inet4_doubles.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "tests/host/host_threads.h"

using namespace inet4_test;
using bytes = std::vector<uint8_t>;

namespace {

uint64_t stats[TCP_NSTATS];

// What the doubles of the TCP services saw.
struct responded {
    struct tcpcb* tp;
    tcp_seq ack, seq;
    int flags;
};
std::vector<responded> responds;
std::vector<struct tcpcb*> dropped;
tcp_seq next_iss = 0x10000000;
bool template_fails;
std::vector<struct tcpcb*> blocks;  // made by attach, alive
bool v6_sockets;                    // attach makes IPv6 pcbs
bytes connected6;                   // the name in6_pcbconnect was given

void noop_timer(void*) {}

}  // namespace

extern "C" {

struct inpcb_table tcbtable;

void tcp_statinc(unsigned int i) {
    if (i < TCP_NSTATS) stats[i]++;
}

// The parser's SYN rules, enough for what the cache asks of it.
int tcp_dooptions(struct tcpcb* tp, const u_char* cp, int cnt, struct tcphdr* th, struct tcp_opt_info* oi) {
    const bool syn = (th->th_flags & TH_SYN) != 0 && tp->state < TCPS_SYN_RECEIVED;
    for (int i = 0; i < cnt;) {
        const int kind = cp[i];
        if (kind == TCPOPT_EOL) break;
        if (kind == TCPOPT_NOP) {
            i++;
            continue;
        }
        if (cnt - i < 2 || cp[i + 1] < 2 || cp[i + 1] > cnt - i) break;
        const int len = cp[i + 1];
        if (syn && kind == TCPOPT_MAXSEG && len == 4) oi->maxseg = static_cast<uint16_t>(cp[i + 2] << 8 | cp[i + 3]);
        if (syn && kind == TCPOPT_WINDOW && len == 3) {
            tp->flags |= TCPF_WSCALE_RECEIVED;
            tp->req_snd_shift = cp[i + 2] > 14 ? 14 : cp[i + 2];
        }
        if (syn && kind == TCPOPT_SACK_PERMITTED && len == 2 && tcp_do_sack)
            tp->flags |= TCPF_SACK_PERMITTED | TCPF_SACK_ON;
        if (kind == TCPOPT_TIMESTAMP && len == 10) {
            oi->ts_present = 1;
            oi->ts_val = static_cast<uint32_t>(cp[i + 2] << 24 | cp[i + 3] << 16 | cp[i + 4] << 8 | cp[i + 5]);
            if (syn) {
                tp->flags |= TCPF_TS_RECEIVED;
                tp->ts_recent = oi->ts_val;
            }
        }
        i += len;
    }
    return 0;
}

tcp_seq tcp_new_iss1(const void*, const void*, uint16_t, uint16_t, size_t, tcp_seq) { return next_iss; }
u_long tcp_mss_to_advertise(const struct ifnet*, int) { return 1460; }
void tcp_mss_from_peer(struct tcpcb* tp, int offer) { tp->peer_mss = static_cast<uint16_t>(offer != 0 ? offer : 536); }
void tcp_rmx_rtt(struct tcpcb*) {}
struct mbuf* tcp_template(struct tcpcb* tp) {
    if (template_fails) return nullptr;
    if (tp->hdr_template != nullptr) return tp->hdr_template;
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    m->m_len = m->m_pkthdr.pktlen = 40;
    return m;
}
int tcp_respond(struct tcpcb* tp, struct mbuf*, struct mbuf* m, struct tcphdr*, tcp_seq ack, tcp_seq seq, int flags) {
    responds.push_back({tp, ack, seq, flags});
    m_freem(m);
    return 0;
}
struct tcpcb* tcp_drop(struct tcpcb* tp, int) {
    dropped.push_back(tp);
    return nullptr;
}

// IPv6 output recorded as IPv4's is.
std::vector<bytes> output6;
int ip6_output(struct mbuf* m, struct ip6_pktopts*, struct route_cache*, int, struct ip6_moptions*, struct socket*,
               struct ifnet**) {
    bytes b(static_cast<size_t>(m->m_pkthdr.pktlen));
    m_copydata(m, 0, m->m_pkthdr.pktlen, b.data());
    output6.push_back(b);
    m_freem(m);
    return 0;
}

// The IPv6 pcb's state and connect, for an IPv6 listener's connections.
void in6_pcbstate(struct in6pcb* in6p, int state) { in6p->head.state = state; }
int in6_pcbconnect(struct in6pcb* in6p, struct mbuf* nam, struct lwp*) {
    connected6.assign(mtod(nam, uint8_t*), mtod(nam, uint8_t*) + nam->m_len);
    if (nam->m_len != sizeof(struct sockaddr_in6)) return EINVAL;
    const auto* sin6 = mtod(nam, const struct sockaddr_in6*);
    in6pcb_faddr(in6p) = sin6->sin6_addr;
    in6p->foreign_port = sin6->sin6_port;
    in6_pcbstate(in6p, INP_CONNECTED);
    return 0;
}

// No peer is on a directly attached network (weak: the IPv4 doubles may
// come to have their own).
__attribute__((weak)) int in_localaddr(struct in_addr) { return 0; }

// The rest of the TCP row of the Internet switch.
void tcp_init(void) {}
void tcp_input(struct mbuf* m, int, int) { m_freem(m); }
void* tcp_ctlinput(int, const struct sockaddr*, void*) { return nullptr; }
int tcp_ctloutput(int, struct socket*, struct sockopt*) { return ENOPROTOOPT; }
void tcp_fasttimo(void) {}
void tcp_drainstub(void) {}
int tcp_do_loopback_cksum;

}  // extern "C"

namespace {

// Stream sockets with a pcb and a block; a listener's close takes its
// SYN-cache entries with it, as closing a block does.
void free_block(struct socket* so) {
    struct pcb_header* ph = sotopcb(so);
    if (ph == nullptr) return;
    auto* tp = static_cast<struct tcpcb*>(ph->proto_pcb);
    if (tp != nullptr) {
        syn_cache_cleanup(tp);
        for (callout_t& c : tp->timers) {
            (void)callout_halt(&c, nullptr);
            callout_destroy(&c);
        }
        m_freem(tp->hdr_template);
        std::erase(blocks, tp);
        kmem_free(tp, sizeof *tp);
    }
    if (ph->family == AF_INET) {
        in_pcbdetach(reinterpret_cast<struct inpcb*>(ph));
    } else {
        so->so_pcb = nullptr;
        kmem_free(ph, sizeof(struct in6pcb));
    }
}

int s_attach(struct socket* so, int) {
    sosetlock(so);
    if (so->so_snd.sb_hiwat == 0 && soreserve(so, 32768, 32768) != 0) return ENOBUFS;
    auto* tp = static_cast<struct tcpcb*>(kmem_zalloc(sizeof(struct tcpcb), KM_SLEEPOK));
    if (v6_sockets) {
        // An IPv6 pcb as IPv6 will make it: the common header first.
        auto* in6p = static_cast<struct in6pcb*>(kmem_zalloc(sizeof(struct in6pcb), KM_SLEEPOK));
        in6p->head.family = AF_INET6;
        in6p->head.socket = so;
        in6p->head.table = &tcbtable;
        in6p->head.proto_pcb = tp;
        so->so_pcb = in6p;
        tp->family = AF_INET6;
        tp->in6pcb = in6p;
    }
    if (!v6_sockets && in_pcballoc(so, &tcbtable) != 0) {
        kmem_free(tp, sizeof *tp);
        return ENOBUFS;
    }
    struct inpcb* inp = sotoinpcb(so);
    for (callout_t& c : tp->timers) {
        callout_init(&c, CALLOUT_MPSAFE);
        callout_setfunc(&c, noop_timer, tp);
    }
    if (inp != nullptr) {
        tp->family = AF_INET;
        tp->inpcb = inp;
        inp->head.proto_pcb = tp;
    }
    tp->peer_mss = tp->our_mss = 536;
    tp->rexmt_cur = 12;
    tp->keep_init = 150;
    tp->partial_acks = -1;
    blocks.push_back(tp);
    return 0;
}
void s_detach(struct socket* so) { free_block(so); }
int s_bind(struct socket* so, struct mbuf* nam, struct lwp* l) {
    if (struct in6pcb* in6p = sotoin6pcb(so); in6p != nullptr) {
        in6p->local_port = mtod(nam, struct sockaddr_in*)->sin_port;
        return 0;
    }
    return in_pcbbind(sotoinpcb(so), nam, l);
}
int s_listen(struct socket* so, struct lwp*) {
    sototcpcb(so)->state = TCPS_LISTEN;
    return 0;
}
int s_abort(struct socket* so) {
    free_block(so);
    return 0;
}
int s_none(struct socket*) { return EOPNOTSUPP; }
int s_accept(struct socket*, struct mbuf*) { return EOPNOTSUPP; }
int s_connect(struct socket*, struct mbuf*, struct lwp*) { return EOPNOTSUPP; }
int s_connect2(struct socket*, struct socket*) { return EOPNOTSUPP; }
int s_ioctl(struct socket*, u_long, void*, struct ifnet*) { return EOPNOTSUPP; }
int s_stat(struct socket*, struct stat*) { return EOPNOTSUPP; }
int s_addr(struct socket*, struct mbuf*) { return EOPNOTSUPP; }
int s_rcvd(struct socket*, int, struct lwp*) { return EOPNOTSUPP; }
int s_recvoob(struct socket*, struct mbuf*, int) { return EOPNOTSUPP; }
int s_send(struct socket*, struct mbuf* m, struct mbuf*, struct mbuf* c, struct lwp*) {
    m_freem(m);
    m_freem(c);
    return EOPNOTSUPP;
}
int s_sendoob(struct socket*, struct mbuf* m, struct mbuf* c) {
    m_freem(m);
    m_freem(c);
    return EOPNOTSUPP;
}
int s_purgeif(struct socket*, struct ifnet*) { return EOPNOTSUPP; }
int s_usrreq(struct socket*, int, struct mbuf*, struct mbuf*, struct mbuf*, struct lwp*) { return EOPNOTSUPP; }

}  // namespace

extern "C" const struct proto_usrreqs tcp_usrreqs = {
    s_attach, s_detach, s_accept, s_connect, s_connect2, s_bind,    s_listen, s_none, s_none,   s_abort,
    s_ioctl,  s_stat,   s_addr,   s_addr,    s_rcvd,     s_recvoob, s_send,   s_sendoob, s_purgeif, s_usrreq,
};

namespace {

constexpr uint16_t kPort = 80;
constexpr uint16_t kPeerPort = 40000;
constexpr uint32_t kIrs = 5000;

struct sockaddr_in sin4(uint32_t a, uint16_t p) {
    struct sockaddr_in s;
    memset(&s, 0, sizeof s);
    s.sin_length = sizeof s;
    s.sin_family = AF_INET;
    s.sin_port = port(p);
    s.sin_addr = addr(a);
    return s;
}

// A TCP header from src to dst (ports and all), the rest zero.
struct tcphdr header_of(const struct sockaddr_in& src, const struct sockaddr_in& dst, tcp_seq seq, uint8_t flags) {
    struct tcphdr th;
    memset(&th, 0, sizeof th);
    th.th_sport = src.sin_port;
    th.th_dport = dst.sin_port;
    th.th_seq = seq;
    th.th_flags = flags;
    return th;
}

// Option lists as a SYN carries them.
bytes mss_opt(uint16_t v) { return {2, 4, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
bytes ws_opt(uint8_t s) { return {1, 3, 3, s}; }
bytes sackp_opt() { return {1, 1, 4, 2}; }
bytes ts_opt(uint32_t val, uint32_t ecr = 0) {
    return {1,
            1,
            8,
            10,
            static_cast<uint8_t>(val >> 24),
            static_cast<uint8_t>(val >> 16),
            static_cast<uint8_t>(val >> 8),
            static_cast<uint8_t>(val),
            static_cast<uint8_t>(ecr >> 24),
            static_cast<uint8_t>(ecr >> 16),
            static_cast<uint8_t>(ecr >> 8),
            static_cast<uint8_t>(ecr)};
}
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// A SYN-ACK as ip_output was handed it.
struct synack {
    bytes ip, tcp;
    uint32_t seq() const { return be32(&tcp[4]); }
    uint32_t ack() const { return be32(&tcp[8]); }
    int off() const { return tcp[12] >> 4; }
    int flags() const { return tcp[13]; }
    uint16_t win() const { return be16(&tcp[14]); }
    bytes options() const { return bytes(tcp.begin() + 20, tcp.begin() + off() * 4); }
};
synack sent(size_t i) {
    const bytes& b = output.at(i).bytes;
    return {bytes(b.begin(), b.begin() + 20), bytes(b.begin() + 20, b.end())};
}

struct SynCache : ::testing::Test {
    struct socket* listener = nullptr;
    uint64_t mb0 = 0;

    void SetUp() override {
        setup();
        static bool once;
        if (!once) {
            once = true;
            in_pcbinit(&tcbtable, 128, 128);
            syn_cache_init();
        }
        memset(stats, 0, sizeof stats);
        responds.clear();
        dropped.clear();
        output6.clear();
        connected6.clear();
        v6_sockets = false;
        next_iss = 0x10000000;
        template_fails = false;
        tcp_keepinit = 150;
        tcp_do_rfc1323 = 1;
        tcp_do_sack = 1;
        tcp_do_ecn = 0;
        tcp_now = 1000;
        sb_max = 256 * 1024;
        tcp_syn_cache_limit = TCP_SYN_CACHE_LIMIT_DEFAULT;
        tcp_syn_bucket_limit = TCP_SYN_BUCKET_LIMIT_DEFAULT;
        mb0 = pool_cache_outstanding(mb_cache);
        listener = listen_on(kPort);
    }
    void TearDown() override {
        if (listener != nullptr) (void)soclose(listener);
        for (struct socket* so : accepted) (void)soclose(so);
        accepted.clear();
        drain();
        EXPECT_EQ(syn_cache_count, 0);
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mb0) << "mbufs not returned";
    }

    std::vector<struct socket*> accepted;

    static struct socket* listen_on(uint16_t p) {
        struct socket* so = nullptr;
        EXPECT_EQ(socreate(AF_INET, &so, SOCK_STREAM, 0, curlwp, nullptr), 0);
        struct mbuf* nam = sin_mbuf(kHost, p);
        EXPECT_EQ(sobind(so, nam, curlwp), 0);
        m_freem(nam);
        EXPECT_EQ(solisten(so, 16, curlwp), 0);
        return so;
    }
    struct tcpcb* ltp() const { return sototcpcb(listener); }

    // Runs the timers that are due within n ticks (the dead entries'
    // one-tick frees among them).
    static void ticks(int n) { host::clock_advance(n); }
    static void seconds(double s) { ticks(static_cast<int>(s * hz + 0.5)); }
    static void drain() { ticks(2); }

    // A SYN from peer:pport to the listener; returns syn_cache_add's answer.
    int syn(uint32_t peer, uint16_t pport, const bytes& opts, uint32_t seq = kIrs, uint8_t flags = TH_SYN) {
        struct sockaddr_in src = sin4(peer, pport), dst = sin4(kHost, kPort);
        struct tcphdr th = header_of(src, dst, seq, flags);
        th.th_off = static_cast<uint8_t>((20 + opts.size()) / 4);
        th.th_win = 65535;
        struct mbuf* m = datagram(peer, kHost, IPPROTO_TCP, bytes(20 + opts.size()));
        bytes o = opts;
        struct tcp_opt_info oi;
        memset(&oi, 0, sizeof oi);
        mutex_enter(softnet_lock);
        const int r = syn_cache_add(reinterpret_cast<struct sockaddr*>(&src), reinterpret_cast<struct sockaddr*>(&dst),
                                    &th, 0, listener, m, o.empty() ? nullptr : o.data(), static_cast<int>(o.size()),
                                    &oi);
        mutex_exit(softnet_lock);
        if (r == 0) m_freem(m);
        return r;
    }
    int syn(const bytes& opts = {}) { return syn(kPeer, kPeerPort, opts); }

    // The completing segment (ACK set); returns what syn_cache_get gave.
    struct socket* ack(tcp_seq a, tcp_seq s, uint32_t peer = kPeer, uint16_t pport = kPeerPort) {
        struct sockaddr_in src = sin4(peer, pport), dst = sin4(kHost, kPort);
        struct tcphdr th = header_of(src, dst, s, 0);
        th.th_ack = a;
        th.th_flags = TH_ACK;
        th.th_off = 5;
        struct mbuf* m = datagram(peer, kHost, IPPROTO_TCP, bytes(20));
        mutex_enter(softnet_lock);
        struct socket* so = syn_cache_get(reinterpret_cast<struct sockaddr*>(&src),
                                          reinterpret_cast<struct sockaddr*>(&dst), &th, 20, 0, listener, m);
        mutex_exit(softnet_lock);
        if (so != SYN_CACHE_CONSUMED) m_freem(m);  // the caller's own on both other answers
        if (so != nullptr && so != SYN_CACHE_CONSUMED) {
            accepted.push_back(so);
            // Off the listener's queue, as accept would take it.
            solock(so);
            (void)soqremque(so, SOQ_COMPLETE);
            so->so_state &= ~SS_NOFDREF;
            sounlock(so);
        }
        return so;
    }

    static void rst(tcp_seq s, uint32_t peer = kPeer, uint16_t pport = kPeerPort) {
        struct sockaddr_in src = sin4(peer, pport), dst = sin4(kHost, kPort);
        struct tcphdr th = header_of(src, dst, s, TH_RST);
        mutex_enter(softnet_lock);
        syn_cache_reset(reinterpret_cast<struct sockaddr*>(&src), reinterpret_cast<struct sockaddr*>(&dst), &th);
        mutex_exit(softnet_lock);
    }

    static void unreach(tcp_seq quoted, uint32_t peer = kPeer, uint16_t pport = kPeerPort) {
        struct sockaddr_in src = sin4(peer, pport), dst = sin4(kHost, kPort);
        struct tcphdr th = header_of(src, dst, htonl(quoted), 0);
        mutex_enter(softnet_lock);
        syn_cache_unreach(reinterpret_cast<struct sockaddr*>(&src), reinterpret_cast<struct sockaddr*>(&dst), &th);
        mutex_exit(softnet_lock);
    }

    static struct syn_cache_entry* find(uint32_t peer = kPeer, uint16_t pport = kPeerPort,
                                        struct syn_cache_bucket** b = nullptr) {
        struct sockaddr_in src = sin4(peer, pport), dst = sin4(kHost, kPort);
        struct syn_cache_bucket* head;
        struct syn_cache_entry* sc = syn_cache_lookup(reinterpret_cast<struct sockaddr*>(&src),
                                                      reinterpret_cast<struct sockaddr*>(&dst), &head);
        if (b != nullptr) *b = head;
        return sc;
    }
    static struct syn_cache_bucket* bucket_of(uint16_t pport) {
        struct syn_cache_bucket* b;
        (void)find(kPeer, pport, &b);
        return b;
    }
};

// ---- The SYN-ACK: options in their order, each only when the SYN asked.

struct OptCase {
    const char* name;
    bytes syn_opts;
    int rfc1323, sack;
    bytes want;  // options of the SYN-ACK; the timestamp values are checked apart
};

TEST_F(SynCache, SynAckOffersWhatTheSynAsked) {
    const bytes mss = {2, 4, 0x05, 0xb4};
    const bytes ws3 = {1, 3, 3, 3};
    const bytes ts = {1, 1, 8, 10, 0, 0, 0, 1, 0x11, 0x22, 0x33, 0x44};
    const bytes sackp = {4, 2, 1, 1};
    const OptCase cases[] = {
        {"none: MSS only", {}, 1, 1, mss},
        {"everything", cat({mss_opt(1400), ws_opt(7), sackp_opt(), ts_opt(0x11223344)}), 1, 1,
         cat({mss, ws3, ts, sackp})},
        {"order is fixed whatever the SYN's", cat({ts_opt(0x11223344), sackp_opt(), ws_opt(2), mss_opt(1400)}), 1, 1,
         cat({mss, ws3, ts, sackp})},
        {"timestamps alone", ts_opt(0x11223344), 1, 1, cat({mss, ts})},
        {"window scale alone", ws_opt(0), 1, 1, cat({mss, ws3})},
        {"SACK alone", sackp_opt(), 1, 1, cat({mss, sackp})},
        {"RFC 1323 off", cat({ws_opt(7), ts_opt(0x11223344), sackp_opt()}), 0, 1, cat({mss, sackp})},
        {"SACK off", cat({ws_opt(7), sackp_opt()}), 1, 0, cat({mss, ws3})},
    };
    uint16_t pport = 1000;
    for (const OptCase& c : cases) {
        SCOPED_TRACE(c.name);
        tcp_do_rfc1323 = c.rfc1323;
        tcp_do_sack = c.sack;
        output.clear();
        ASSERT_EQ(syn(kPeer, ++pport, c.syn_opts), 1);
        ASSERT_EQ(output.size(), 1u);
        const synack s = sent(0);
        EXPECT_EQ(s.options(), c.want);
        EXPECT_EQ(s.off(), static_cast<int>(20 + c.want.size()) / 4);
        EXPECT_EQ(s.flags(), TH_SYN | TH_ACK);
        EXPECT_EQ(s.seq(), next_iss);
        EXPECT_EQ(s.ack(), kIrs + 1);
        EXPECT_EQ(be16(&s.tcp[0]), kPort);
        EXPECT_EQ(be16(&s.tcp[2]), pport);
        EXPECT_EQ(s.ip[9], IPPROTO_TCP);
        EXPECT_EQ(be32(&s.ip[12]), kHost);
        EXPECT_EQ(be32(&s.ip[16]), kPeer);
        EXPECT_EQ(be16(&s.ip[2]), 20 + s.tcp.size());
        // The window offered is the listener's free receive space.
        EXPECT_EQ(s.win(), 32768);
    }
    EXPECT_EQ(stats[TCP_STAT_SC_ADDED], 8u);
}

// Our window shift covers the largest socket buffer.
TEST_F(SynCache, RequestedShiftCoversTheLargestBuffer) {
    const struct {
        u_long sbmax;
        uint8_t shift;
    } cases[] = {{65535, 0}, {65536, 1}, {262144, 3}, {262140, 2}, {1u << 30, 14}};
    uint16_t pport = 2000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sbmax);
        sb_max = c.sbmax;
        output.clear();
        ASSERT_EQ(syn(kPeer, ++pport, ws_opt(1)), 1);
        const bytes o = sent(0).options();
        ASSERT_EQ(o.size(), 8u);
        EXPECT_EQ(o[7], c.shift);
    }
}

// ---- Completion.

TEST_F(SynCache, CompletingAckMakesTheConnectionWithTheNegotiatedOptions) {
    ASSERT_EQ(syn(cat({mss_opt(1400), ws_opt(5), sackp_opt(), ts_opt(777)})), 1);
    struct syn_cache_entry* sc = find();
    ASSERT_NE(sc, nullptr);
    const uint32_t ts_base = sc->sc_ts_base;
    ltp()->flags |= TCPF_NO_DELAY | TCPF_SYN_RETRANSMITTED;

    struct socket* so = ack(next_iss + 1, kIrs + 1);
    ASSERT_NE(so, nullptr);
    ASSERT_NE(so, SYN_CACHE_CONSUMED);
    EXPECT_EQ(find(), nullptr);
    struct inpcb* inp = sotoinpcb(so);
    ASSERT_NE(inp, nullptr);
    EXPECT_EQ(inpcb_laddr(inp).s_addr, addr(kHost).s_addr);
    EXPECT_EQ(inp->local_port, port(kPort));
    EXPECT_EQ(inpcb_faddr(inp).s_addr, addr(kPeer).s_addr);
    EXPECT_EQ(inp->foreign_port, port(kPeerPort));

    struct tcpcb* tp = sototcpcb(so);
    ASSERT_NE(tp, nullptr);
    EXPECT_EQ(tp->state, TCPS_SYN_RECEIVED);
    EXPECT_EQ(tp->iss, next_iss);
    EXPECT_EQ(tp->irs, kIrs);
    EXPECT_EQ(tp->rcv_nxt, kIrs + 1);
    EXPECT_EQ(tp->snd_una, next_iss);
    EXPECT_EQ(tp->snd_nxt, next_iss + 1);
    EXPECT_EQ(tp->snd_max, next_iss + 1);
    EXPECT_EQ(tp->rcv_adv_edge, kIrs + 1 + 32768);
    EXPECT_EQ(tp->last_ack_sent, kIrs + 1);
    // Only NO_DELAY comes from the listener; SACK is both offered by the
    // peer and in use.
    EXPECT_EQ(tp->flags, TCPF_NO_DELAY | TCPF_WSCALE_REQUESTED | TCPF_WSCALE_RECEIVED | TCPF_TS_REQUESTED |
                             TCPF_TS_RECEIVED | TCPF_SACK_PERMITTED | TCPF_SACK_ON);
    EXPECT_EQ(tp->snd_wind_shift, 5);
    EXPECT_EQ(tp->req_snd_shift, 5);
    EXPECT_EQ(tp->rcv_wind_shift, 3);
    EXPECT_EQ(tp->req_rcv_shift, 3);
    EXPECT_EQ(tp->ts_base, ts_base);
    EXPECT_EQ(tp->our_mss, 1460);
    EXPECT_EQ(tp->peer_mss, 1400);
    // Four segments of 1400 against the 4380-byte limit of four.
    EXPECT_EQ(tp->cwnd, 4380u);
    EXPECT_NE(tp->hdr_template, nullptr);
    EXPECT_TRUE(callout_pending(&tp->timers[TCPT_KEEP]));
    EXPECT_TRUE(callout_pending(&tp->timers[TCPT_REXMT]));
    EXPECT_EQ(stats[TCP_STAT_ACCEPTS], 1u);
    EXPECT_EQ(stats[TCP_STAT_SC_COMPLETED], 1u);
    EXPECT_TRUE(responds.empty());
    // The entry's memory goes back only through its timer.
    EXPECT_EQ(stats[TCP_STAT_SC_DELAYED_FREE], 0u);
    ticks(1);
    EXPECT_EQ(stats[TCP_STAT_SC_DELAYED_FREE], 1u);
}

TEST_F(SynCache, WithoutOptionsTheConnectionHasNone) {
    ASSERT_EQ(syn(), 1);
    struct socket* so = ack(next_iss + 1, kIrs + 1);
    ASSERT_NE(so, nullptr);
    ASSERT_NE(so, SYN_CACHE_CONSUMED);
    struct tcpcb* tp = sototcpcb(so);
    EXPECT_EQ(tp->flags, 0u);
    EXPECT_EQ(tp->snd_wind_shift, 0);
    EXPECT_EQ(tp->rcv_wind_shift, 0);
    EXPECT_EQ(tp->peer_mss, 536);
}

// After a retransmitted SYN-ACK the connection starts from one segment.
TEST_F(SynCache, RetransmittedSynAckStartsFromOneSegment) {
    ASSERT_EQ(syn(mss_opt(1000)), 1);
    seconds(3);
    ASSERT_EQ(output.size(), 2u);
    struct socket* so = ack(next_iss + 1, kIrs + 1);
    ASSERT_NE(so, nullptr);
    ASSERT_NE(so, SYN_CACHE_CONSUMED);
    EXPECT_EQ(sototcpcb(so)->cwnd, 1000u);
}

// Only the acknowledgement of our SYN, at a sequence number inside the
// window offered, completes; anything else gets the SYN-ACK again.
TEST_F(SynCache, OnlyTheRightAckCompletes) {
    const struct {
        const char* name;
        int64_t ack_off;  // from sc_iss
        int64_t seq_off;  // from sc_irs
        bool completes;
    } cases[] = {
        {"ack iss + 2", 2, 1, false},
        {"ack iss", 0, 1, false},
        {"ack iss + 1, seq irs", 1, 0, false},
        {"ack iss + 1, seq before irs", 1, -5, false},
        {"ack iss + 1, seq beyond the window", 1, 1 + 32768 + 1, false},
        {"ack iss + 1, seq at the window's end", 1, 1 + 32768, true},
        {"ack iss + 1, seq irs + 1", 1, 1, true},
    };
    uint16_t pport = 3000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++pport;
        ASSERT_EQ(syn(kPeer, pport, {}), 1);
        output.clear();
        struct socket* so = ack(static_cast<tcp_seq>(next_iss + c.ack_off), static_cast<tcp_seq>(kIrs + c.seq_off),
                                kPeer, pport);
        if (c.completes) {
            EXPECT_NE(so, nullptr);
            EXPECT_NE(so, SYN_CACHE_CONSUMED);
            EXPECT_EQ(find(kPeer, pport), nullptr);
            EXPECT_TRUE(output.empty());
        } else {
            EXPECT_EQ(so, SYN_CACHE_CONSUMED);
            EXPECT_NE(find(kPeer, pport), nullptr);
            ASSERT_EQ(output.size(), 1u);
            EXPECT_EQ(sent(0).seq(), next_iss);
        }
    }
    EXPECT_EQ(stats[TCP_STAT_SC_COMPLETED], 2u);
}

TEST_F(SynCache, AckWithoutEntryIsNotOurs) {
    EXPECT_EQ(ack(next_iss + 1, kIrs + 1), nullptr);
    EXPECT_TRUE(output.empty());
}

// A failure after a valid ACK resets the peer at the ACK's
// acknowledgement number and discards the entry.
TEST_F(SynCache, FailedCompletionResetsThePeer) {
    const struct {
        const char* name;
        int connect_err;
        bool template_fail;
        bool queue_full;
    } cases[] = {
        {"connect refused", EADDRINUSE, false, false},
        {"no socket", 0, false, true},
        {"no template", 0, true, false},
    };
    uint16_t pport = 4000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++pport;
        ASSERT_EQ(syn(kPeer, pport, {}), 1);
        responds.clear();
        dropped.clear();
        connect_error = c.connect_err;
        template_fails = c.template_fail;
        // A queue past its limit: sonewconn refuses.
        const short qlimit = listener->so_qlimit;
        if (c.queue_full) {
            listener->so_qlimit = 0;
            listener->so_qlen++;
        }
        const uint64_t aborted = stats[TCP_STAT_SC_ABORTED];
        EXPECT_EQ(ack(next_iss + 1, kIrs + 1, kPeer, pport), SYN_CACHE_CONSUMED);
        if (c.queue_full) listener->so_qlen--;
        listener->so_qlimit = qlimit;
        connect_error = 0;
        template_fails = false;
        EXPECT_EQ(find(kPeer, pport), nullptr);
        EXPECT_EQ(stats[TCP_STAT_SC_ABORTED], aborted + 1);
        if (c.template_fail) {
            EXPECT_EQ(dropped.size(), 1u);
            EXPECT_TRUE(responds.empty());
        } else {
            ASSERT_EQ(responds.size(), 1u);
            EXPECT_EQ(responds[0].flags, TH_RST);
            EXPECT_EQ(responds[0].seq, next_iss + 1);
            EXPECT_EQ(responds[0].ack, 0u);
            EXPECT_EQ(responds[0].tp, nullptr);
        }
        // Nothing left half made on the listener's queue (the dropped
        // block is the double's: its socket is closed here).
        if (c.template_fail) {
            for (struct tcpcb* tp : std::vector<struct tcpcb*>(blocks))
                if (tp != ltp() && tp->inpcb->head.socket->so_head == listener) {
                    struct socket* so = tp->inpcb->head.socket;
                    solock(so);
                    (void)soqremque(so, SOQ_COMPLETE);
                    (void)soabort(so);
                }
        }
        EXPECT_EQ(listener->so_qlen, 0);
    }
}

// ---- RST and ICMP.

TEST_F(SynCache, ResetEndsTheEntryOnlyAtTheSynsSequence) {
    const struct {
        int64_t seq_off;
        bool removed;
    } cases[] = {{0, true}, {1, true}, {2, false}, {-1, false}, {32768, false}};
    uint16_t pport = 5000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seq_off);
        ++pport;
        ASSERT_EQ(syn(kPeer, pport, {}), 1);
        const uint64_t before = stats[TCP_STAT_SC_RESET];
        rst(static_cast<tcp_seq>(kIrs + c.seq_off), kPeer, pport);
        EXPECT_EQ(find(kPeer, pport) == nullptr, c.removed);
        EXPECT_EQ(stats[TCP_STAT_SC_RESET], before + (c.removed ? 1 : 0));
    }
}

// The first unreachable only marks the entry; one after three
// retransmissions ends it.  A quote of another sequence number is ignored.
TEST_F(SynCache, UnreachableEndsTheEntryOnlyAfterThreeRetransmissions) {
    ASSERT_EQ(syn(), 1);
    unreach(next_iss + 1);
    EXPECT_EQ(find()->sc_flags & SYNF_UNREACH, 0);
    unreach(next_iss);
    EXPECT_NE(find()->sc_flags & SYNF_UNREACH, 0);
    seconds(3 + 6);  // two retransmissions
    ASSERT_EQ(find()->sc_rexmt_shift, 2);
    unreach(next_iss);
    EXPECT_NE(find(), nullptr);
    seconds(12);  // the third
    ASSERT_EQ(find()->sc_rexmt_shift, 3);
    EXPECT_EQ(stats[TCP_STAT_SC_UNREACH], 0u);
    unreach(next_iss);
    EXPECT_EQ(find(), nullptr);
    EXPECT_EQ(stats[TCP_STAT_SC_UNREACH], 1u);
}

// Without an earlier report, even after three retransmissions the first
// one is tolerated.
TEST_F(SynCache, FirstUnreachableIsToleratedLate) {
    ASSERT_EQ(syn(), 1);
    seconds(21);
    ASSERT_EQ(find()->sc_rexmt_shift, 3);
    unreach(next_iss);
    EXPECT_NE(find(), nullptr);
    unreach(next_iss);
    EXPECT_EQ(find(), nullptr);
}

// ---- Timers.

TEST_F(SynCache, SynAckRetransmittedAt0_3_9_21_45AndExpiresAt93) {
    ASSERT_EQ(syn(ts_opt(1)), 1);
    std::vector<int> at;  // seconds after the SYN of each SYN-ACK
    int t = 0;
    size_t seen = 0;
    const tcp_seq iss = next_iss;
    next_iss = 0x7777;  // a retransmission keeps the first ISS
    while (t < 100 * hz && find() != nullptr) {
        for (; seen < output.size(); seen++) {
            at.push_back(t / hz);
            EXPECT_EQ(t % hz, 0) << "SYN-ACK " << seen << " between seconds";
            EXPECT_EQ(sent(seen).seq(), iss);
        }
        ticks(1);
        t++;
    }
    EXPECT_EQ(at, (std::vector<int>{0, 3, 9, 21, 45}));
    EXPECT_EQ(t, 93 * hz);
    EXPECT_EQ(stats[TCP_STAT_SC_RETRANSMITTED], 4u);
    EXPECT_EQ(stats[TCP_STAT_SC_TIMED_OUT], 1u);
    EXPECT_EQ(syn_cache_count, 0);
    EXPECT_TRUE(ilist<&syn_cache_entry::listener_link>(ltp()->syn_cache_list).empty());
}

// A shorter establishment limit ends the entry at the first timer that
// reaches it.
TEST_F(SynCache, ExpiryFollowsKeepinit) {
    tcp_keepinit = 10;  // 5 s: the second interval reaches it
    ASSERT_EQ(syn(), 1);
    seconds(8.5);
    EXPECT_NE(find(), nullptr);
    seconds(0.5);
    EXPECT_EQ(find(), nullptr);
    EXPECT_EQ(output.size(), 2u);
    EXPECT_EQ(stats[TCP_STAT_SC_TIMED_OUT], 1u);
}

// A retransmitted SYN refreshes the echoed timestamp and answers with the
// same ISS.
TEST_F(SynCache, DuplicateSynRefreshesTheEntry) {
    ASSERT_EQ(syn(ts_opt(100)), 1);
    const tcp_seq iss = next_iss;
    next_iss = 0x5555;
    ASSERT_EQ(syn(ts_opt(250)), 1);
    EXPECT_EQ(stats[TCP_STAT_SC_DUPESYN], 1u);
    EXPECT_EQ(stats[TCP_STAT_SC_ADDED], 1u);
    EXPECT_EQ(syn_cache_count, 1);
    ASSERT_EQ(output.size(), 2u);
    EXPECT_EQ(sent(1).seq(), iss);
    const bytes o = sent(1).options();
    ASSERT_EQ(o.size(), 4u + 12u);
    EXPECT_EQ(be32(&o[12]), 250u);
}

// A SYN-ACK that cannot be sent discards the new entry; the SYN is
// consumed and the memory goes back through the timer.
TEST_F(SynCache, UnsentSynAckDiscardsTheEntry) {
    output_error = ENOBUFS;
    EXPECT_EQ(syn(), 1);
    output_error = 0;
    EXPECT_EQ(find(), nullptr);
    EXPECT_EQ(syn_cache_count, 0);
    EXPECT_EQ(stats[TCP_STAT_SC_DROPPED], 1u);
    EXPECT_EQ(stats[TCP_STAT_SC_DELAYED_FREE], 0u);
    ticks(1);
    EXPECT_EQ(stats[TCP_STAT_SC_DELAYED_FREE], 1u);
}

// ---- Limits.

// Ports of kPeer whose entries share one bucket.
std::vector<uint16_t> ports_in_one_bucket(size_t n) {
    std::vector<std::vector<uint16_t>> by(tcp_syn_cache_size);
    for (uint32_t p = 1024; p < 65536; p++) {
        const size_t b = static_cast<size_t>(SynCache::bucket_of(static_cast<uint16_t>(p)) - tcp_syn_cache);
        by[b].push_back(static_cast<uint16_t>(p));
        if (by[b].size() == n) return by[b];
    }
    return {};
}

TEST_F(SynCache, FullBucketEvictsItsOldest) {
    // The secrets are drawn by the first insertion and stay while entries
    // remain: one entry holds them.
    ASSERT_EQ(syn(kOther, 999, {}), 1);
    const std::vector<uint16_t> same = ports_in_one_bucket(TCP_SYN_BUCKET_LIMIT_DEFAULT + 1);
    ASSERT_EQ(same.size(), static_cast<size_t>(TCP_SYN_BUCKET_LIMIT_DEFAULT + 1));
    for (int i = 0; i < TCP_SYN_BUCKET_LIMIT_DEFAULT; i++) ASSERT_EQ(syn(kPeer, same[i], {}), 1);
    struct syn_cache_bucket* b = bucket_of(same[0]);
    EXPECT_EQ(b->length, TCP_SYN_BUCKET_LIMIT_DEFAULT);
    EXPECT_EQ(stats[TCP_STAT_SC_BUCKETOVERFLOW], 0u);

    ASSERT_EQ(syn(kPeer, same.back(), {}), 1);
    EXPECT_EQ(stats[TCP_STAT_SC_BUCKETOVERFLOW], 1u);
    EXPECT_EQ(b->length, TCP_SYN_BUCKET_LIMIT_DEFAULT);
    EXPECT_EQ(find(kPeer, same[0]), nullptr);
    EXPECT_NE(find(kPeer, same[1]), nullptr);
    EXPECT_NE(find(kPeer, same.back()), nullptr);
    EXPECT_NE(find(kOther, 999), nullptr);
    EXPECT_EQ(syn_cache_count, TCP_SYN_BUCKET_LIMIT_DEFAULT + 1);
    ticks(1);
    EXPECT_EQ(stats[TCP_STAT_SC_DELAYED_FREE], 1u);
}

// A full cache evicts the oldest entry of the first non-empty bucket at
// or after the new entry's own, wrapping at the end.
TEST_F(SynCache, FullCacheEvictsFromTheNextNonEmptyBucket) {
    ASSERT_EQ(syn(kPeer, 1, {}), 1);  // draws the secrets
    // One port per bucket index, for the buckets wanted.
    std::vector<int> port_of(tcp_syn_cache_size, 0);
    for (uint32_t p = 2; p < 65536; p++) {
        const size_t b = static_cast<size_t>(bucket_of(static_cast<uint16_t>(p)) - tcp_syn_cache);
        if (port_of[b] == 0) port_of[b] = static_cast<int>(p);
    }
    const int b0 = static_cast<int>(bucket_of(1) - tcp_syn_cache);
    auto pick = [&](int off) { return static_cast<uint16_t>(port_of[(b0 + off) % tcp_syn_cache_size]); };
    // Entries, oldest first: b0 (port 1), b0+10, b0+20, b0+20 again, b0+30.
    uint16_t again = 0;
    for (uint32_t p = 2; p < 65536 && again == 0; p++)
        if (bucket_of(static_cast<uint16_t>(p)) == bucket_of(pick(20)) && p != pick(20))
            again = static_cast<uint16_t>(p);
    ASSERT_NE(again, 0);
    ASSERT_EQ(syn(kPeer, pick(10), {}), 1);
    ASSERT_EQ(syn(kPeer, pick(20), {}), 1);
    ASSERT_EQ(syn(kPeer, again, {}), 1);
    ASSERT_EQ(syn(kPeer, pick(30), {}), 1);
    tcp_syn_cache_limit = 5;

    // From b0+15 the first non-empty bucket is b0+20: its oldest goes.
    ASSERT_EQ(syn(kPeer, pick(15), {}), 1);
    EXPECT_EQ(stats[TCP_STAT_SC_OVERFLOWED], 1u);
    EXPECT_EQ(find(kPeer, pick(20)), nullptr);
    EXPECT_NE(find(kPeer, again), nullptr);
    EXPECT_NE(find(kPeer, 1), nullptr);
    EXPECT_NE(find(kPeer, pick(10)), nullptr);
    EXPECT_EQ(syn_cache_count, 5);

    // From b0+31 the scan wraps round to b0, the oldest of all there.
    ASSERT_EQ(syn(kPeer, pick(31), {}), 1);
    EXPECT_EQ(stats[TCP_STAT_SC_OVERFLOWED], 2u);
    EXPECT_EQ(find(kPeer, 1), nullptr);
    EXPECT_NE(find(kPeer, pick(30)), nullptr);
    EXPECT_EQ(syn_cache_count, 5);
}

// The default total limit: 10255 entries, then each SYN evicts one.
TEST_F(SynCache, DefaultTotalLimit) {
    int made = 0;
    for (uint32_t a = 0; made < TCP_SYN_CACHE_LIMIT_DEFAULT; a++)
        for (uint16_t p = 1024; p < 1024 + 64 && made < TCP_SYN_CACHE_LIMIT_DEFAULT; p++, made++)
            ASSERT_EQ(syn(0x0a000000 + a, p, {}), 1);
    EXPECT_EQ(syn_cache_count, TCP_SYN_CACHE_LIMIT_DEFAULT);
    EXPECT_EQ(stats[TCP_STAT_SC_OVERFLOWED], 0u);
    ASSERT_EQ(syn(kPeer, 7, {}), 1);
    EXPECT_EQ(syn_cache_count, TCP_SYN_CACHE_LIMIT_DEFAULT);
    // A bucket may have filled first; either way one entry made room.
    EXPECT_EQ(stats[TCP_STAT_SC_OVERFLOWED] + stats[TCP_STAT_SC_BUCKETOVERFLOW], 1u);
    EXPECT_NE(find(kPeer, 7), nullptr);
    output.clear();
}

// Limits set to 0 (or below) through sysctl leave nothing to evict in an
// empty bucket or cache: the SYN is still answered and cached.
TEST_F(SynCache, LimitsOfZeroDoNotFault) {
    const struct {
        int bucket, cache;
    } cases[] = {{0, TCP_SYN_CACHE_LIMIT_DEFAULT}, {-1, TCP_SYN_CACHE_LIMIT_DEFAULT}, {TCP_SYN_BUCKET_LIMIT_DEFAULT, 0},
                 {TCP_SYN_BUCKET_LIMIT_DEFAULT, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bucket);
        SCOPED_TRACE(c.cache);
        tcp_syn_bucket_limit = c.bucket;
        tcp_syn_cache_limit = c.cache;
        output.clear();
        ASSERT_EQ(syn(), 1);
        EXPECT_EQ(output.size(), 1u);
        EXPECT_NE(find(), nullptr);
        // A second one in the same bucket evicts the first.
        uint16_t q = 1024;
        while (q == kPeerPort || bucket_of(q) != bucket_of(kPeerPort)) q++;
        ASSERT_EQ(syn(kPeer, q, {}), 1);
        EXPECT_EQ(find(), nullptr);
        EXPECT_NE(find(kPeer, q), nullptr);
        rst(kIrs, kPeer, q);
        ASSERT_EQ(syn_cache_count, 0);
    }
}

// The secrets are drawn again only when the cache is empty.
TEST_F(SynCache, SecretsRedrawnOnlyWhenEmpty) {
    ASSERT_EQ(syn(kPeer, 1, {}), 1);
    const uint32_t h1 = syn_hash1, h2 = syn_hash2;
    ASSERT_EQ(syn(kPeer, 2, {}), 1);
    EXPECT_EQ(syn_hash1, h1);
    EXPECT_EQ(syn_hash2, h2);
    rst(kIrs, kPeer, 1);
    rst(kIrs, kPeer, 2);
    ASSERT_EQ(syn_cache_count, 0);
    ASSERT_EQ(syn(kPeer, 3, {}), 1);
    EXPECT_FALSE(syn_hash1 == h1 && syn_hash2 == h2);
    EXPECT_NE(find(kPeer, 3), nullptr);
}

// ---- The listener going away, and freeing only in the timer.

TEST_F(SynCache, ClosingTheListenerTakesItsEntries) {
    struct socket* other = listen_on(81);
    for (uint16_t p = 1; p <= 3; p++) ASSERT_EQ(syn(kPeer, p, {}), 1);
    // One entry of another listener stays.
    {
        struct sockaddr_in src = sin4(kPeer, 9), dst = sin4(kHost, 81);
        struct tcphdr th = header_of(src, dst, kIrs, TH_SYN);
        struct tcp_opt_info oi;
        memset(&oi, 0, sizeof oi);
        mutex_enter(softnet_lock);
        ASSERT_EQ(syn_cache_add(reinterpret_cast<struct sockaddr*>(&src), reinterpret_cast<struct sockaddr*>(&dst),
                                &th, 0, other, datagram(kPeer, kHost, IPPROTO_TCP, bytes(20)), nullptr, 0, &oi),
                  1);
        mutex_exit(softnet_lock);
    }
    ASSERT_EQ(syn_cache_count, 4);
    (void)soclose(listener);
    listener = nullptr;
    EXPECT_EQ(syn_cache_count, 1);
    for (uint16_t p = 1; p <= 3; p++) EXPECT_EQ(find(kPeer, p), nullptr);
    EXPECT_EQ(stats[TCP_STAT_SC_DELAYED_FREE], 0u);
    output.clear();
    seconds(3);
    EXPECT_EQ(stats[TCP_STAT_SC_DELAYED_FREE], 3u);
    // Only the other listener's entry retransmitted.
    EXPECT_EQ(output.size(), 1u);
    (void)soclose(other);
}

// An IPv6 peer: the SYN-ACK goes out with an IPv6 header, and the entry
// is found again by the IPv6 form of the hash.
TEST_F(SynCache, Ipv6SynAck) {
    struct sockaddr_in6 src, dst;
    memset(&src, 0, sizeof src);
    src.sin6_len = sizeof src;
    src.sin6_family = AF_INET6;
    src.sin6_port = port(kPeerPort);
    dst = src;
    dst.sin6_port = port(kPort);
    const uint8_t peer6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const uint8_t host6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    memcpy(&src.sin6_addr, peer6, 16);
    memcpy(&dst.sin6_addr, host6, 16);
    struct tcphdr th;
    memset(&th, 0, sizeof th);
    th.th_sport = src.sin6_port;
    th.th_dport = dst.sin6_port;
    th.th_seq = kIrs;
    th.th_flags = TH_SYN;
    bytes o = cat({mss_opt(1440), sackp_opt()});
    struct tcp_opt_info oi;
    memset(&oi, 0, sizeof oi);
    auto add = [&] {
        struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
        mutex_enter(softnet_lock);
        const int r = syn_cache_add(reinterpret_cast<struct sockaddr*>(&src), reinterpret_cast<struct sockaddr*>(&dst),
                                    &th, 0, listener, m, o.data(), static_cast<int>(o.size()), &oi);
        mutex_exit(softnet_lock);
        return r;
    };
    ASSERT_EQ(add(), 1);
    ASSERT_EQ(output6.size(), 1u);
    ASSERT_TRUE(output.empty());
    const bytes& b = output6[0];
    ASSERT_EQ(b.size(), 40u + 20 + 8);
    EXPECT_EQ(b[0], 0x60);
    EXPECT_EQ(be16(&b[4]), 28);  // payload length
    EXPECT_EQ(b[6], IPPROTO_TCP);
    EXPECT_EQ(b[7], ip6_defhlim);
    EXPECT_EQ(bytes(b.begin() + 8, b.begin() + 24), bytes(host6, host6 + 16));
    EXPECT_EQ(bytes(b.begin() + 24, b.begin() + 40), bytes(peer6, peer6 + 16));
    EXPECT_EQ(be16(&b[40]), kPort);
    EXPECT_EQ(be16(&b[42]), kPeerPort);
    EXPECT_EQ(be32(&b[44]), next_iss);
    EXPECT_EQ(be32(&b[48]), kIrs + 1);
    EXPECT_EQ(bytes(b.begin() + 60, b.end()), (bytes{2, 4, 0x05, 0xb4, 4, 2, 1, 1}));

    ASSERT_EQ(add(), 1);
    EXPECT_EQ(stats[TCP_STAT_SC_DUPESYN], 1u);
    EXPECT_EQ(syn_cache_count, 1);
    // The IPv4 peer of the same port is another entry.
    EXPECT_EQ(find(), nullptr);

    th.th_flags = TH_RST;
    mutex_enter(softnet_lock);
    syn_cache_reset(reinterpret_cast<struct sockaddr*>(&src), reinterpret_cast<struct sockaddr*>(&dst), &th);
    mutex_exit(softnet_lock);
    EXPECT_EQ(syn_cache_count, 0);
}

// An IPv4 peer of an IPv6 listener: the connection's pcb is IPv6 with the
// IPv4-mapped addresses, its block of family 2.
TEST_F(SynCache, Ipv4PeerOfAnIpv6Listener) {
    (void)soclose(listener);
    v6_sockets = true;
    listener = listen_on(kPort);
    struct in6pcb* l6 = sotoin6pcb(listener);
    ASSERT_NE(l6, nullptr);
    l6->flags |= IN6PCBF_V6ONLY | 0x00010000u;  // and a receive-control bit
    ASSERT_EQ(syn(ws_opt(2)), 1);
    struct socket* so = ack(next_iss + 1, kIrs + 1);
    ASSERT_NE(so, nullptr);
    ASSERT_NE(so, SYN_CACHE_CONSUMED);
    struct in6pcb* in6p = sotoin6pcb(so);
    ASSERT_NE(in6p, nullptr);
    struct tcpcb* tp = sototcpcb(so);
    EXPECT_EQ(tp->family, AF_INET);
    EXPECT_EQ(tp->state, TCPS_SYN_RECEIVED);
    EXPECT_EQ(tp->snd_wind_shift, 2);
    const uint8_t mapped_host[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
    EXPECT_EQ(memcmp(&in6pcb_laddr(in6p), mapped_host, 16), 0);
    EXPECT_EQ(in6p->local_port, port(kPort));
    EXPECT_EQ(in6p->head.state, INP_CONNECTED);
    // Only the IPv6-only switch comes over for a block of family 2.
    EXPECT_EQ(in6p->flags, IN6PCBF_V6ONLY);
    ASSERT_EQ(connected6.size(), 28u);
    EXPECT_EQ(connected6[0], 28);
    EXPECT_EQ(connected6[1], AF_INET6);
    EXPECT_EQ(be16(&connected6[2]), kPeerPort);
    const uint8_t mapped_peer[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 2};
    EXPECT_EQ(memcmp(&connected6[8], mapped_peer, 16), 0);
}

// ECN setup asked by the SYN is answered with ECE and an ECT(0) packet,
// and turns ECN on for the connection.
TEST_F(SynCache, EcnSetup) {
    tcp_do_ecn = 1;
    ASSERT_EQ(syn(kPeer, kPeerPort, {}, kIrs, TH_SYN | TH_ECE | TH_CWR), 1);
    const synack s = sent(0);
    EXPECT_EQ(s.flags(), TH_SYN | TH_ACK | TH_ECE);
    EXPECT_EQ(s.ip[1] & 0x03, 0x02);
    EXPECT_EQ(stats[TCP_STAT_ECN_SHS], 1u);
    EXPECT_EQ(stats[TCP_STAT_ECN_ECT], 1u);
    struct socket* so = ack(next_iss + 1, kIrs + 1);
    ASSERT_NE(so, nullptr);
    ASSERT_NE(so, SYN_CACHE_CONSUMED);
    EXPECT_NE(sototcpcb(so)->flags & TCPF_ECN_ON, 0u);

    tcp_do_ecn = 0;
    output.clear();
    ASSERT_EQ(syn(kPeer, kPeerPort + 1, {}, kIrs, TH_SYN | TH_ECE | TH_CWR), 1);
    EXPECT_EQ(sent(0).flags(), TH_SYN | TH_ACK);
    EXPECT_EQ(sent(0).ip[1] & 0x03, 0);
}

}  // namespace
