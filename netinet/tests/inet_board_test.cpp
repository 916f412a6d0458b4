// IPv4, ARP, IGMP and AppleTalk on the board over the test Ethernet cloner:
// etest0 holds 192.0.2.2/24, what it sends is kept and read back, and
// frames reach its input as a NIC hands them up (the frame at the start of
// a word-aligned buffer, so the network header sits at 2 mod 4).  The hard
// clock runs, so the timelines pass in the emulator's virtual time: ARP's
// five requests a second apart and its 20-second rejection, the time-out
// of an incomplete reassembly, AARP ageing and IGMP's memory of a
// version-1 router.  Then UDP and raw sockets over lo0 (127.0.0.1/8).

#include "appletalk/aarp.h"
#include "appletalk/at_var.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_loop.h"
#include "net/tests/if_etest.h"
#include "net/tests/socket_setup.h"
#include "netinet/if_inarp.h"
#include "netinet/in.h"
#include "netinet/igmp.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "netinet/tests/inet_loopback_setup.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/mbuf.h"
#include "sys/percpu.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"

namespace {

// Addresses in host order.
constexpr uint32_t kOurs = 0xc0000202u;    // 192.0.2.2
constexpr uint32_t kPeer = 0xc0000201u;    // 192.0.2.1
constexpr uint32_t kSilent = 0xc0000209u;  // 192.0.2.9, never answers
constexpr uint32_t kGroup = 0xe9fc0001u;   // 233.252.0.1
constexpr uint32_t kLoopback = 0x7f000001u;
const uint8_t kPeerMac[6] = {0x02, 0x00, 0x5e, 0x00, 0x53, 0x01};
const uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

struct ifnet* etest;

const uint8_t* our_mac() { return reinterpret_cast<const uint8_t*>(CLLADDR(etest->if_sadl)); }

void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2); }

uint16_t cksum(const uint8_t* p, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i < len; i++) sum += (i & 1) ? p[i] : static_cast<uint32_t>(p[i]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

struct sockaddr_in sin_of(uint32_t a, uint16_t port = 0) {
    struct sockaddr_in s = {};
    s.sin_length = sizeof s;
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    s.sin_addr.s_addr = htonl(a);
    return s;
}

uint64_t stat_of(struct percpu* pc, u_int i) {
    auto* c = static_cast<uint64_t*>(percpu_getref(pc));
    const uint64_t v = c[i];
    percpu_putref(pc);
    return v;
}

unsigned outstanding(pool_cache_t pc) {
    pool_cache_invalidate(pc);
    return pc->pc_pool.pr_nout;
}

unsigned pool_out(const char* name) {
    for (struct pool* pp = pool_head.tqh_first; pp != nullptr; pp = pp->pr_poollist.tqe_next) {
        if (strcmp(pp->pr_wchan, name) != 0) continue;
        if (pp->pr_cache != nullptr) pool_cache_invalidate(pp->pr_cache);
        return pp->pr_nout;
    }
    return ~0u;
}

// Lets virtual time pass, the clock running (soft interrupts and callouts
// run meanwhile).
void pass_ticks(int ticks) {
    while (ticks > 0) {
        const int n = ticks > 100 * hz ? 100 * hz : ticks;
        (void)kpause("inetb", false, n, nullptr);
        ticks -= n;
    }
}
void pass_seconds(int s) { pass_ticks(s * hz); }
// Up to the start of the next second of uptime.
void next_second() {
    const time_t t = time_uptime;
    while (time_uptime == t) (void)kpause("inetb", false, 1, nullptr);
}

// A frame as the NIC delivers it: the buffer word aligned, so the header
// after the 14 Ethernet bytes is at 2 mod 4.
void receive(const uint8_t* frame, size_t len) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    if (len + 3 > MHLEN) m_clget(m, MBUF_WAIT);  // room for the alignment
    m->m_data = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(m->m_data) + 3) & ~uintptr_t{3});
    memcpy(m->m_data, frame, len);
    m->m_len = m->m_pkthdr.pktlen = static_cast<int>(len);
    m->m_pkthdr.rcvif = etest;
    const int s = splnet();
    etest->if_input(etest, m);
    splx(s);
    pass_ticks(2);
}

size_t ether_head(uint8_t* f, const uint8_t* dst, uint16_t type) {
    memcpy(f, dst, 6);
    memcpy(f + 6, kPeerMac, 6);
    put16(f + 12, type);
    return 14;
}

// An IPv4 datagram from the peer in an Ethernet frame; the header
// checksum filled in.  Returns the frame's length.
size_t ip_frame(uint8_t* f, const uint8_t* edst, uint32_t src, uint32_t dst, uint8_t proto, uint16_t id,
                uint16_t off, const uint8_t* payload, size_t plen, uint8_t ttl = 64) {
    size_t at = ether_head(f, edst, ETHERTYPE_IP);
    uint8_t* ip = f + at;
    memset(ip, 0, 20);
    ip[0] = 0x45;
    put16(ip + 2, static_cast<uint32_t>(20 + plen));
    put16(ip + 4, id);
    put16(ip + 6, off);
    ip[8] = ttl;
    ip[9] = proto;
    put32(ip + 12, src);
    put32(ip + 16, dst);
    put16(ip + 10, cksum(ip, 20));
    memcpy(ip + 20, payload, plen);
    return at + 20 + plen;
}

// The frames etest0 sent since the last call, in a small table.
struct sent_frame {
    uint8_t b[128];
    size_t len;
    uint16_t type() const { return get16(b + 12); }
    const uint8_t* l3() const { return b + 14; }
    bool arp_request_for(uint32_t tpa) const {
        return len >= 42 && type() == ETHERTYPE_ARP && get16(l3() + 6) == ARPOP_REQUEST && get32(l3() + 24) == tpa;
    }
    // The IGMP type of an IGMP message, else 0.
    uint8_t igmp() const {
        if (len < 14 + 28 || type() != ETHERTYPE_IP || l3()[9] != IPPROTO_IGMP) return 0;
        return l3()[(l3()[0] & 0xf) * 4];
    }
};
struct sent_frames {
    sent_frame f[32];
    int n = 0;
    int dropped = 0;  // beyond the table
    // IPv6's own traffic on the link (duplicate address detection, group
    // reports) is not what these cases count.
    static bool ipv6(struct mbuf* m) {
        uint8_t type[2] = {};
        if (m->m_pkthdr.pktlen < 14) return false;
        m_copydata(m, 12, 2, type);
        return type[0] == 0x86 && type[1] == 0xdd;
    }
    void take() {
        n = dropped = 0;
        while (struct mbuf* m = etest_take(etest)) {
            if (ipv6(m)) {
                m_freem(m);
                continue;
            }
            if (n < 32) {
                sent_frame& s = f[n++];
                s.len = static_cast<size_t>(m->m_pkthdr.pktlen);
                m_copydata(m, 0, s.len < sizeof s.b ? static_cast<int>(s.len) : static_cast<int>(sizeof s.b), s.b);
            } else {
                dropped++;
            }
            m_freem(m);
        }
    }
    int count(bool (*is)(const sent_frame&)) const {
        int c = 0;
        for (int i = 0; i < n; i++) c += is(f[i]) ? 1 : 0;
        return c;
    }
};

int addr_request(struct ifnet* ifp, uint32_t a, uint32_t mask, uint32_t brd) {
    struct in_alias_request r = {};
    strlcpy(r.name, ifp->if_xname, sizeof r.name);
    r.addr = sin_of(a);
    r.mask = sin_of(mask);
    if (brd != 0) r.dstaddr = sin_of(brd);
    return in_control(nullptr, SIOCAIFADDR, &r, ifp);
}

// etest0 up with 192.0.2.2/24, its frames kept, once per boot (the clock
// running for its start).
bool etest_up() {
    if (etest != nullptr) return true;
    socket_test_setup();
    if_etest_attach();
    if (ifunit("etest0") == nullptr && if_clone_create("etest0") != 0) return false;
    struct ifnet* ifp = ifunit("etest0");
    if (ifp == nullptr || if_flags_set(ifp, static_cast<short>(ifp->if_flags | IFF_UP)) != 0) return false;
    if (addr_request(ifp, kOurs, 0xffffff00u, 0xc00002ffu) != 0) return false;
    etest_keep(ifp, 256);
    etest = ifp;
    // ARP's prune timer starts with the first address route and runs
    // first a second later; it is left behind before any timeline.
    pass_seconds(2);
    while (struct mbuf* m = etest_take(ifp)) m_freem(m);
    return true;
}

// ---- Kernel sockets.

struct socket* ksocket(int type, int proto) {
    struct socket* so = nullptr;
    return socreate(AF_INET, &so, type, proto, curlwp, nullptr) == 0 ? so : nullptr;
}

struct mbuf* name_of(const struct sockaddr_in& s) {
    struct mbuf* m = m_get(MBUF_WAIT, MT_SONAME);
    memcpy(mtod(m, void*), &s, sizeof s);
    m->m_len = sizeof s;
    return m;
}

int kbind(struct socket* so, const struct sockaddr_in& s) {
    struct mbuf* nam = name_of(s);
    const int error = sobind(so, nam, curlwp);
    m_freem(nam);
    return error;
}

int ksend(struct socket* so, const void* data, size_t len, const struct sockaddr_in* to) {
    struct iovec iov = {const_cast<void*>(data), len};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = len;
    uio.uio_rw = UIO_WRITE;
    uio_setup_sysspace(&uio);
    // The name stays the caller's, as the send call leaves it.
    struct mbuf* nam = to != nullptr ? name_of(*to) : nullptr;
    const int error = sosend(so, nam, &uio, nullptr, nullptr, 0, curlwp);
    if (nam != nullptr) m_freem(nam);
    return error;
}

// One datagram into buf (its length in *got, the sender in *from when
// given); the socket's receive time-out bounds the wait.
int krecv(struct socket* so, void* buf, size_t size, size_t* got, struct sockaddr_in* from = nullptr) {
    struct iovec iov = {buf, size};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = size;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    struct mbuf* addr = nullptr;
    int flags = 0;
    const int error = soreceive(so, &addr, &uio, nullptr, nullptr, &flags);
    *got = size - uio.uio_resid;
    if (addr != nullptr && from != nullptr) memcpy(from, mtod(addr, void*), sizeof *from);
    m_freem(addr);
    return error;
}

void rcv_timeout(struct socket* so, int ticks) {
    solock(so);
    so->so_rcv.sb_timeo = ticks;
    sounlock(so);
}

int group_option(struct socket* so, int name, uint32_t group) {
    struct ip_mreq mr = {};
    mr.imr_multiaddr.s_addr = htonl(group);
    mr.imr_interface.s_addr = htonl(kOurs);
    struct sockopt sopt;
    sockopt_init(&sopt, IPPROTO_IP, name, 0);
    int error = sockopt_set(&sopt, &mr, sizeof mr);
    if (error == 0) error = sosetopt(so, &sopt);
    sockopt_destroy(&sopt);
    return error;
}

}  // namespace

// A destination that never answers: one request a second while packets
// keep coming, five in all; the sixth second rejects the destination for
// 20 seconds, during which sends fail at once and nothing is asked; then
// the asking starts again, and an answer finally lets the held packet go.
KTEST_AT(inet_board, unanswered_arp_asks_five_times_then_rejects_for_20_s, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(etest_up());
    struct socket* so = ksocket(SOCK_DGRAM, 0);
    KT_ASSERT_TRUE(so != nullptr);
    const struct sockaddr_in to = sin_of(kSilent, 9);
    const uint64_t asked0 = stat_of(arpstat_percpu, ARP_STAT_SENDREQUEST);
    const uint64_t dropped0 = stat_of(arpstat_percpu, ARP_STAT_DFRDROPPED);
    sent_frames s;
    next_second();
    for (int sec = 0; sec < 5; sec++) {
        // Two packets each second: the second replaces the held one and
        // asks nothing.
        KT_EXPECT_EQ(ksend(so, "one", 3, &to), 0);
        KT_EXPECT_EQ(ksend(so, "two", 3, &to), 0);
        s.take();
        KT_EXPECT_EQ(s.n, 1);
        KT_EXPECT_EQ(s.count([](const sent_frame& f) { return f.arp_request_for(kSilent); }), 1);
        if (s.n >= 1) {
            const uint8_t* a = s.f[0].l3();
            KT_EXPECT_MEMEQ(s.f[0].b, kBroadcast, 6);
            KT_EXPECT_MEMEQ(s.f[0].b + 6, our_mac(), 6);
            KT_EXPECT_EQ(get16(a), 1u);
            KT_EXPECT_EQ(get16(a + 2), 0x0800u);
            KT_EXPECT_EQ(a[4], 6);
            KT_EXPECT_EQ(a[5], 4);
            KT_EXPECT_MEMEQ(a + 8, our_mac(), 6);
            KT_EXPECT_EQ(get32(a + 14), kOurs);
        }
        next_second();
    }
    KT_EXPECT_EQ(stat_of(arpstat_percpu, ARP_STAT_SENDREQUEST) - asked0, 5u);
    // Every packet but the last held one was dropped in its turn.
    KT_EXPECT_EQ(stat_of(arpstat_percpu, ARP_STAT_DFRDROPPED) - dropped0, 9u);
    // The sixth second: the packet is taken, the destination rejected.
    KT_EXPECT_EQ(ksend(so, "six", 3, &to), 0);
    KT_EXPECT_EQ(ksend(so, "six", 3, &to), EHOSTDOWN);
    const time_t rejected_at = time_uptime;
    for (int sec = 1; sec < 20; sec++) {
        next_second();
        KT_EXPECT_EQ(ksend(so, "no", 2, &to), EHOSTDOWN);
    }
    s.take();
    KT_EXPECT_EQ(s.n, 0);
    KT_EXPECT_EQ(time_uptime - rejected_at, 19);
    // Twenty seconds on: asked again.
    next_second();
    KT_EXPECT_EQ(ksend(so, "again", 5, &to), 0);
    s.take();
    KT_EXPECT_EQ(s.n, 1);
    KT_EXPECT_EQ(s.count([](const sent_frame& f) { return f.arp_request_for(kSilent); }), 1);
    KT_EXPECT_EQ(stat_of(arpstat_percpu, ARP_STAT_SENDREQUEST) - asked0, 6u);

    // The answer, from the address asked for: the held datagram leaves
    // for its link address.
    uint8_t f[64] = {};
    size_t at = ether_head(f, our_mac(), ETHERTYPE_ARP);
    uint8_t* a = f + at;
    put16(a, 1);
    put16(a + 2, 0x0800);
    a[4] = 6;
    a[5] = 4;
    put16(a + 6, ARPOP_REPLY);
    memcpy(a + 8, kPeerMac, 6);
    put32(a + 14, kSilent);
    memcpy(a + 18, our_mac(), 6);
    put32(a + 24, kOurs);
    receive(f, 60);
    s.take();
    KT_EXPECT_EQ(s.n, 1);
    if (s.n >= 1) {
        KT_EXPECT_MEMEQ(s.f[0].b, kPeerMac, 6);
        KT_EXPECT_EQ(s.f[0].type(), ETHERTYPE_IP);
        KT_EXPECT_EQ(get32(s.f[0].l3() + 16), kSilent);
        KT_EXPECT_EQ(s.f[0].len, 14u + 20 + 8 + 5);
        KT_EXPECT_MEMEQ(s.f[0].l3() + 28, "again", 5);
    }
    KT_EXPECT_EQ(ksend(so, "known", 5, &to), 0);
    s.take();
    KT_EXPECT_EQ(s.n, 1);
    if (s.n >= 1) KT_EXPECT_MEMEQ(s.f[0].b, kPeerMac, 6);
    soclose(so);
}

// The first fragment of a datagram waits 30 seconds (60 slow ticks) for
// the rest: a second fragment within that completes it; later, the queue
// is gone, counted, its mbufs and fragment records freed, and the late
// fragment only starts a queue of its own, which times out in turn.
KTEST_AT(inet_board, incomplete_reassembly_times_out, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(etest_up());
    struct socket* so = ksocket(SOCK_DGRAM, 0);
    KT_ASSERT_TRUE(so != nullptr);
    KT_ASSERT_EQ(kbind(so, sin_of(0, 7777)), 0);
    rcv_timeout(so, hz / 2);
    // A 96-byte UDP datagram (no checksum) cut at 48 bytes: no fragment
    // boundary inside the first 68 bytes of the datagram.
    uint8_t udp[96];
    for (size_t i = 0; i < sizeof udp; i++) udp[i] = static_cast<uint8_t>(0xa0 + i);
    put16(udp, 5000);
    put16(udp + 2, 7777);
    put16(udp + 4, sizeof udp);
    put16(udp + 6, 0);
    const struct {
        int wait;        // seconds between the fragments
        bool delivered;  // the datagram reached the socket
    } cases[] = {{25, true}, {31, false}};
    uint16_t id = 0x4100;
    for (const auto& c : cases) {
        id++;
        const unsigned mb0 = outstanding(mb_cache);
        const unsigned fr0 = pool_out("ipfrenpl");
        const uint64_t frags0 = stat_of(ipstat_percpu, IP_STAT_FRAGMENTS);
        const uint64_t timeout0 = stat_of(ipstat_percpu, IP_STAT_FRAGTIMEOUT);
        const uint64_t reass0 = stat_of(ipstat_percpu, IP_STAT_REASSEMBLED);
        uint8_t f[160];
        const uint8_t* mac = our_mac();
        receive(f, ip_frame(f, mac, kPeer, kOurs, IPPROTO_UDP, id, IP_MF, udp, 48));
        KT_EXPECT_EQ(stat_of(ipstat_percpu, IP_STAT_FRAGMENTS) - frags0, 1u);
        KT_EXPECT_EQ(pool_out("ipfrenpl") - fr0, 1u);
        pass_seconds(c.wait);
        KT_EXPECT_EQ(stat_of(ipstat_percpu, IP_STAT_FRAGTIMEOUT) - timeout0, c.delivered ? 0u : 1u);
        if (!c.delivered) {
            KT_EXPECT_EQ(pool_out("ipfrenpl"), fr0);
            KT_EXPECT_EQ(outstanding(mb_cache), mb0);
        }
        receive(f, ip_frame(f, mac, kPeer, kOurs, IPPROTO_UDP, id, 48 / 8, udp + 48, 48));
        uint8_t got[128];
        size_t n = 0;
        const int error = krecv(so, got, sizeof got, &n);
        if (c.delivered) {
            KT_EXPECT_EQ(error, 0);
            KT_EXPECT_EQ(n, 88u);
            KT_EXPECT_MEMEQ(got, udp + 8, 88);
            KT_EXPECT_EQ(stat_of(ipstat_percpu, IP_STAT_REASSEMBLED) - reass0, 1u);
        } else {
            KT_EXPECT_EQ(error, EWOULDBLOCK);
            KT_EXPECT_EQ(stat_of(ipstat_percpu, IP_STAT_REASSEMBLED) - reass0, 0u);
            // The late half waits on its own and goes the same way.
            KT_EXPECT_EQ(pool_out("ipfrenpl") - fr0, 1u);
            pass_seconds(31);
            KT_EXPECT_EQ(stat_of(ipstat_percpu, IP_STAT_FRAGTIMEOUT) - timeout0, 2u);
        }
        KT_EXPECT_EQ(pool_out("ipfrenpl"), fr0);
        KT_EXPECT_EQ(outstanding(mb_cache), mb0);
    }
    soclose(so);
}

namespace {

// The IGMP messages etest0 sent since the last call, by type, about the
// group; each checked for the form every message of this host has.
struct igmp_seen {
    int v1_reports = 0, v2_reports = 0, leaves = 0, other = 0;
};
igmp_seen igmp_sent(uint32_t group) {
    sent_frames s;
    s.take();
    igmp_seen r;
    for (int i = 0; i < s.n; i++) {
        const sent_frame& f = s.f[i];
        const uint8_t type = f.igmp();
        if (type == 0) {
            r.other++;
            continue;
        }
        const uint8_t* ip = f.l3();
        const uint8_t* ig = ip + (ip[0] & 0xf) * 4;
        const uint8_t mac[6] = {0x01, 0x00, 0x5e, static_cast<uint8_t>((group >> 16) & 0x7f),
                                static_cast<uint8_t>(group >> 8), static_cast<uint8_t>(group)};
        KT_EXPECT_MEMEQ(f.b, mac, 6);
        KT_EXPECT_EQ(ip[8], 1);  // TTL
        KT_EXPECT_EQ(get32(ip + 12), kOurs);
        KT_EXPECT_EQ(get32(ip + 16), group);
        KT_EXPECT_EQ(get32(ig + 4), group);
        KT_EXPECT_EQ(ig[1], 0);
        KT_EXPECT_EQ(cksum(ig, 8), 0u);
        if (type == IGMP_v1_HOST_MEMBERSHIP_REPORT)
            r.v1_reports++;
        else if (type == IGMP_v2_HOST_MEMBERSHIP_REPORT)
            r.v2_reports++;
        else if (type == IGMP_HOST_LEAVE_MESSAGE)
            r.leaves++;
        else
            r.other++;
    }
    return r;
}

// A version-1 membership query from the router, to all hosts.
void igmp_v1_query() {
    uint8_t q[8] = {IGMP_HOST_MEMBERSHIP_QUERY, 0, 0, 0, 0, 0, 0, 0};
    put16(q + 2, cksum(q, 8));
    const uint8_t allhosts[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    uint8_t f[64] = {};
    const size_t len = ip_frame(f, allhosts, kPeer, INADDR_ALLHOSTS_GROUP, IPPROTO_IGMP, 0x77, 0, q, sizeof q, 1);
    receive(f, len < 60 ? 60 : len);
}

}  // namespace

// A version-1 query makes the reports version 1 and silences the leave for
// 540 slow ticks (270 s); then a leave goes out again.
KTEST_AT(inet_board, igmp_v1_router_is_remembered_for_540_slow_ticks, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(etest_up());
    struct socket* so = ksocket(SOCK_DGRAM, 0);
    KT_ASSERT_TRUE(so != nullptr);
    (void)igmp_sent(kGroup);
    // Joined: a report at once and one more within 10 s.
    KT_ASSERT_EQ(group_option(so, IP_ADD_MEMBERSHIP, kGroup), 0);
    pass_seconds(11);
    igmp_seen r = igmp_sent(kGroup);
    KT_EXPECT_EQ(r.v2_reports, 2);
    KT_EXPECT_EQ(r.v1_reports + r.leaves + r.other, 0);

    igmp_v1_query();
    const time_t queried = time_uptime;
    pass_seconds(11);
    r = igmp_sent(kGroup);
    KT_EXPECT_EQ(r.v1_reports, 1);
    KT_EXPECT_EQ(r.v2_reports + r.leaves + r.other, 0);

    // 250 s after the query: still remembered, the leave stays unsent and
    // a new join reports in version 1.
    pass_seconds(static_cast<int>(queried + 250 - time_uptime));
    KT_EXPECT_EQ(group_option(so, IP_DROP_MEMBERSHIP, kGroup), 0);
    pass_ticks(2);
    r = igmp_sent(kGroup);
    KT_EXPECT_EQ(r.leaves + r.v1_reports + r.v2_reports + r.other, 0);
    KT_ASSERT_EQ(group_option(so, IP_ADD_MEMBERSHIP, kGroup), 0);
    pass_seconds(11);
    r = igmp_sent(kGroup);
    KT_EXPECT_EQ(r.v1_reports, 2);
    KT_EXPECT_EQ(r.v2_reports + r.leaves + r.other, 0);

    // Past 270 s: forgotten; the leave goes out.
    pass_seconds(static_cast<int>(queried + 275 - time_uptime));
    KT_EXPECT_EQ(group_option(so, IP_DROP_MEMBERSHIP, kGroup), 0);
    pass_ticks(2);
    r = igmp_sent(kGroup);
    KT_EXPECT_EQ(r.leaves, 1);
    KT_EXPECT_EQ(r.v1_reports + r.v2_reports + r.other, 0);
    soclose(so);
}

// Frames at 2 mod 4 up the whole path: a checksummed UDP datagram with a
// 4-byte option reaches its socket; an echo request is answered once the
// peer's link address is learned, the reply waiting for it meanwhile.
KTEST_AT(inet_board, unaligned_frames_reach_udp_and_are_echoed, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(etest_up());
    struct socket* so = ksocket(SOCK_DGRAM, 0);
    KT_ASSERT_TRUE(so != nullptr);
    KT_ASSERT_EQ(kbind(so, sin_of(kOurs, 7778)), 0);
    rcv_timeout(so, hz / 2);
    const uint8_t* mac = our_mac();

    // 24-byte header (a no-operation option and an end of list), UDP with
    // its pseudo-header checksum.
    uint8_t f[160] = {};
    size_t at = ether_head(f, mac, ETHERTYPE_IP);
    uint8_t* ip = f + at;
    const char data[] = "unaligned and optioned";
    const size_t dlen = sizeof data - 1, ulen = 8 + dlen;
    ip[0] = 0x46;
    put16(ip + 2, static_cast<uint32_t>(24 + ulen));
    put16(ip + 4, 0x5151);
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    put32(ip + 12, kPeer);
    put32(ip + 16, kOurs);
    ip[20] = 1;  // no-operation, then end of list
    put16(ip + 10, cksum(ip, 24));
    uint8_t* u = ip + 24;
    put16(u, 4000);
    put16(u + 2, 7778);
    put16(u + 4, static_cast<uint32_t>(ulen));
    memcpy(u + 8, data, dlen);
    uint8_t pseudo[12 + 8 + sizeof data];
    memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = IPPROTO_UDP;
    put16(pseudo + 10, static_cast<uint32_t>(ulen));
    memcpy(pseudo + 12, u, ulen);
    put16(u + 6, cksum(pseudo, 12 + ulen));
    receive(f, 14 + 24 + ulen);
    char got[64];
    size_t n = 0;
    struct sockaddr_in from = {};
    KT_EXPECT_EQ(krecv(so, got, sizeof got, &n, &from), 0);
    KT_EXPECT_EQ(n, dlen);
    KT_EXPECT_MEMEQ(got, data, dlen);
    KT_EXPECT_EQ(ntohl(from.sin_addr.s_addr), kPeer);
    KT_EXPECT_EQ(ntohs(from.sin_port), 4000);
    // The same with one bit of the checksum wrong: dropped.
    u[7] ^= 1;
    receive(f, 14 + 24 + ulen);
    KT_EXPECT_EQ(krecv(so, got, sizeof got, &n), EWOULDBLOCK);
    soclose(so);

    // An echo request: the reply waits for the peer's address.
    uint8_t echo[8 + 40];
    for (size_t i = 0; i < sizeof echo; i++) echo[i] = static_cast<uint8_t>(i * 3);
    echo[0] = 8;
    echo[1] = 0;
    put16(echo + 2, 0);
    put16(echo + 4, 0x0bad);
    put16(echo + 6, 9);
    put16(echo + 2, cksum(echo, sizeof echo));
    sent_frames s;
    s.take();
    receive(f, ip_frame(f, mac, kPeer, kOurs, IPPROTO_ICMP, 0x5252, 0, echo, sizeof echo));
    s.take();
    KT_EXPECT_EQ(s.n, 1);
    KT_EXPECT_EQ(s.count([](const sent_frame& x) { return x.arp_request_for(kPeer); }), 1);
    uint8_t r[60] = {};
    uint8_t* a = r + ether_head(r, mac, ETHERTYPE_ARP);
    put16(a, 1);
    put16(a + 2, ETHERTYPE_IP);
    a[4] = 6;
    a[5] = 4;
    put16(a + 6, ARPOP_REPLY);
    memcpy(a + 8, kPeerMac, 6);
    put32(a + 14, kPeer);
    memcpy(a + 18, mac, 6);
    put32(a + 24, kOurs);
    receive(r, sizeof r);
    s.take();
    KT_ASSERT_EQ(s.n, 1);
    const sent_frame& e = s.f[0];
    KT_EXPECT_MEMEQ(e.b, kPeerMac, 6);
    KT_EXPECT_EQ(e.type(), ETHERTYPE_IP);
    const uint8_t* rip = e.l3();
    KT_EXPECT_EQ(rip[0], 0x45);
    KT_EXPECT_EQ(get16(rip + 2), 20u + sizeof echo);
    KT_EXPECT_EQ(cksum(rip, 20), 0u);
    KT_EXPECT_EQ(get32(rip + 12), kOurs);
    KT_EXPECT_EQ(get32(rip + 16), kPeer);
    KT_EXPECT_EQ(rip[20], 0);  // echo reply
    KT_EXPECT_EQ(cksum(rip + 20, sizeof echo), 0u);
    KT_EXPECT_MEMEQ(rip + 24, echo + 4, sizeof echo - 4);
}

namespace {

constexpr uint16_t kAtNet = 150;
constexpr uint8_t kAtNode = 7;
const uint8_t kAtMulticast[6] = {0x09, 0x00, 0x07, 0xff, 0xff, 0xff};

struct sockaddr_at sat_of(uint16_t net, uint8_t node, uint8_t phase = 0, uint16_t first = 0, uint16_t last = 0) {
    struct sockaddr_at sat = {};
    sat.at_length = sizeof sat;
    sat.at_family = AF_APPLETALK;
    sat.at_net = at_htons(net);
    sat.at_node = node;
    sat.at_phase = phase;
    sat.at_first_net = at_htons(first);
    sat.at_last_net = at_htons(last);
    return sat;
}

struct aarp_entry* aarp_entry_of(uint16_t net, uint8_t node) {
    for (struct aarp_entry& e : aarptab)
        if (e.flags != 0 && at_ntohs(e.network) == net && e.node == node) return &e;
    return nullptr;
}

// An AARP packet of phase 2 in its SNAP frame, from the peer.
void aarp_receive(uint16_t op, uint8_t snode, const uint8_t* edst, uint8_t tnode) {
    uint8_t f[60] = {};
    memcpy(f, edst, 6);
    memcpy(f + 6, kPeerMac, 6);
    put16(f + 12, 8 + 28);
    const uint8_t snap[8] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x80, 0xf3};
    memcpy(f + 14, snap, 8);
    uint8_t* a = f + 22;
    put16(a, 1);
    put16(a + 2, ETHERTYPE_ATALK);
    a[4] = 6;
    a[5] = 4;
    put16(a + 6, op);
    memcpy(a + 8, kPeerMac, 6);
    put16(a + 15, kAtNet);
    a[17] = snode;
    put16(a + 25, kAtNet);
    a[27] = tnode;
    receive(f, sizeof f);
}

int aarp_op_of(const sent_frame& f) {
    if (f.len < 22 + 28 || f.type() >= 1500 || get16(f.b + 20) != ETHERTYPE_AARP) return 0;
    return get16(f.b + 22 + 6);
}

}  // namespace

// AARP on etest0 with a phase 2 address: the node is probed for, then an
// entry for a node asked for and never heard goes within 3 runs of the
// minute timer (with the packet it held), one learned from a request for
// us within 20.
KTEST_AT(inet_board, aarp_entries_age_away, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(etest_up());
    sent_frames s;
    s.take();
    struct at_aliasreq ifra = {};
    strlcpy(ifra.ifra_name, etest->if_xname, sizeof ifra.ifra_name);
    ifra.ifra_addr = sat_of(kAtNet, kAtNode, 2, 100, 200);
    KT_ASSERT_EQ(at_control(SIOCAIFADDR, &ifra, etest), 0);
    s.take();
    KT_EXPECT_EQ(s.n, 10);
    for (int i = 0; i < s.n; i++) {
        KT_EXPECT_EQ(aarp_op_of(s.f[i]), AARPOP_PROBE);
        KT_EXPECT_MEMEQ(s.f[i].b, kAtMulticast, 6);
        KT_EXPECT_EQ(s.f[i].b[22 + 27], kAtNode);
    }

    const unsigned mb0 = outstanding(mb_cache);
    // Node 50 asked for: the packet waits, a request goes out.
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_len = m->m_pkthdr.pktlen = 20;
    memset(mtod(m, void*), 0x5a, 20);
    const struct sockaddr_at to50 = sat_of(kAtNet, 50);
    KT_EXPECT_EQ(etest->if_output(etest, m, reinterpret_cast<const struct sockaddr*>(&to50), nullptr), 0);
    const time_t made = time_uptime;
    // Node 51 asks for us: answered to it, and learned.
    aarp_receive(AARPOP_REQUEST, 51, kAtMulticast, kAtNode);
    s.take();
    KT_EXPECT_EQ(s.n, 2);
    if (s.n == 2) {
        KT_EXPECT_EQ(aarp_op_of(s.f[0]), AARPOP_REQUEST);
        KT_EXPECT_MEMEQ(s.f[0].b, kAtMulticast, 6);
        KT_EXPECT_EQ(s.f[0].b[22 + 27], 50);
        KT_EXPECT_EQ(aarp_op_of(s.f[1]), AARPOP_RESPONSE);
        KT_EXPECT_MEMEQ(s.f[1].b, kPeerMac, 6);
        KT_EXPECT_MEMEQ(s.f[1].b + 22 + 8, our_mac(), 6);
        KT_EXPECT_EQ(s.f[1].b[22 + 27], 51);
    }
    struct aarp_entry* e50 = aarp_entry_of(kAtNet, 50);
    struct aarp_entry* e51 = aarp_entry_of(kAtNet, 51);
    KT_ASSERT_TRUE(e50 != nullptr && e51 != nullptr);
    KT_EXPECT_EQ(e50->flags & AARP_COMPLETE, 0);
    KT_EXPECT_TRUE(e50->held != nullptr);
    KT_EXPECT_EQ(e51->flags & AARP_COMPLETE, AARP_COMPLETE);
    KT_EXPECT_MEMEQ(e51->hw_address, kPeerMac, 6);

    // Whatever the timer's phase: its third run comes 120 to 180 s on, its
    // twentieth 1140 to 1200 s on.
    const struct {
        int at;  // seconds after the entries were made
        bool asked_left, learned_left;
    } timeline[] = {{115, true, true}, {185, false, true}, {1135, false, true}, {1205, false, false}};
    for (const auto& t : timeline) {
        pass_seconds(static_cast<int>(made + t.at - time_uptime));
        KT_EXPECT_EQ(aarp_entry_of(kAtNet, 50) != nullptr, t.asked_left);
        KT_EXPECT_EQ(aarp_entry_of(kAtNet, 51) != nullptr, t.learned_left);
        // Nothing more asked meanwhile (ARP may refresh its own entries).
        s.take();
        KT_EXPECT_EQ(s.count([](const sent_frame& f) { return aarp_op_of(f) != 0; }), 0);
        if (!t.asked_left) KT_EXPECT_EQ(outstanding(mb_cache), mb0);
    }
    struct ifreq ifr = {};
    strlcpy(ifr.ifr_name, etest->if_xname, sizeof ifr.ifr_name);
    const struct sockaddr_at ours = sat_of(kAtNet, kAtNode, 2, 100, 200);
    memcpy(&ifr.ifr_addr, &ours, sizeof ours);
    KT_EXPECT_EQ(at_control(SIOCDIFADDR, &ifr, etest), 0);
    // The last user of etest0: it goes, with its IPv4 address and groups,
    // and takes nothing of a later test with it.
    etest_keep(etest, 0);
    etest = nullptr;
    KT_EXPECT_EQ(if_clone_destroy("etest0"), 0);
}

// lo0 with 127.0.0.1/8: a UDP datagram each way between two sockets, and
// an ICMP echo sent on a raw socket, answered by the kernel and read back
// on the same socket.
KTEST_AT(inet_board, udp_and_raw_sockets_over_lo0, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    socket_test_setup();
    KT_ASSERT_EQ(inet_loopback_up(), 0);
    KT_EXPECT_EQ(inet_loopback_up(), 0);  // once only

    struct socket* a = ksocket(SOCK_DGRAM, 0);
    struct socket* b = ksocket(SOCK_DGRAM, 0);
    KT_ASSERT_TRUE(a != nullptr && b != nullptr);
    KT_ASSERT_EQ(kbind(a, sin_of(kLoopback, 6001)), 0);
    KT_ASSERT_EQ(kbind(b, sin_of(kLoopback, 6002)), 0);
    rcv_timeout(a, 2 * hz);
    rcv_timeout(b, 2 * hz);
    const struct sockaddr_in to_a = sin_of(kLoopback, 6001), to_b = sin_of(kLoopback, 6002);
    KT_EXPECT_EQ(ksend(b, "over lo0", 8, &to_a), 0);
    char buf[64];
    size_t n = 0;
    struct sockaddr_in from = {};
    KT_EXPECT_EQ(krecv(a, buf, sizeof buf, &n, &from), 0);
    KT_EXPECT_EQ(n, 8u);
    KT_EXPECT_MEMEQ(buf, "over lo0", 8);
    KT_EXPECT_EQ(from.sin_family, AF_INET);
    KT_EXPECT_EQ(ntohs(from.sin_port), 6002);
    KT_EXPECT_EQ(ntohl(from.sin_addr.s_addr), kLoopback);
    KT_EXPECT_EQ(ksend(a, "and back", 8, &to_b), 0);
    KT_EXPECT_EQ(krecv(b, buf, sizeof buf, &n, &from), 0);
    KT_EXPECT_EQ(n, 8u);
    KT_EXPECT_MEMEQ(buf, "and back", 8);
    KT_EXPECT_EQ(ntohs(from.sin_port), 6001);
    soclose(a);
    soclose(b);

    struct socket* r = ksocket(SOCK_RAW, IPPROTO_ICMP);
    KT_ASSERT_TRUE(r != nullptr);
    rcv_timeout(r, hz / 2);
    uint8_t echo[8 + 24];
    memset(echo, 0, sizeof echo);
    echo[0] = 8;  // echo request
    put16(echo + 4, 0x5a17);
    put16(echo + 6, 3);
    for (size_t i = 8; i < sizeof echo; i++) echo[i] = static_cast<uint8_t>(i * 7);
    put16(echo + 2, cksum(echo, sizeof echo));
    const struct sockaddr_in lo = sin_of(kLoopback);
    KT_EXPECT_EQ(ksend(r, echo, sizeof echo, &lo), 0);

    // The request is answered, not passed on; the reply comes back to the
    // raw socket.
    uint8_t got[128];
    KT_ASSERT_EQ(krecv(r, got, sizeof got, &n), 0);
    const size_t hl = (got[0] & 0xf) * 4u;
    KT_EXPECT_EQ(hl, 20u);
    KT_ASSERT_EQ(n, hl + sizeof echo);
    KT_EXPECT_EQ(got[9], IPPROTO_ICMP);
    KT_EXPECT_EQ(get32(got + 12), kLoopback);
    KT_EXPECT_EQ(get32(got + 16), kLoopback);
    KT_EXPECT_EQ(got[hl], 0);  // echo reply
    KT_EXPECT_EQ(got[hl + 1], 0);
    KT_EXPECT_EQ(cksum(got + hl, sizeof echo), 0u);
    KT_EXPECT_MEMEQ(got + hl + 4, echo + 4, sizeof echo - 4);
    KT_EXPECT_EQ(krecv(r, got, sizeof got, &n), EWOULDBLOCK);
    soclose(r);
}
