// Instruction cost of the IPv4 data paths, profiled by tools/bench-kernel.sh
// on an Ethernet interface of the bench's own (bench0, 192.0.2.2/24) whose
// start routine frees what it is given (bench_inet_start, which the script
// takes off).  Receive: one UDP datagram of 64 data bytes, checksums
// checked in software, for a socket bound to its port, taken from the IPv4
// queue by the soft interrupt's routine (bench_ipintr, over ipintr).
// Send: udp_output on a socket connected to 192.0.2.1, whose ARP entry was
// resolved by a request from it beforehand, down to the interface.
// Reassembly: datagrams in two fragments, each through ip_reass_packet;
// and one datagram of as many 8-byte fragments as the fragment limit
// holds, in order, in reverse order and shuffled; and a flood of one
// datagram's fragments four times the limit.

#include <machine/cpu.h>

#include "lib/libkern/libkern.h"

#include "kern/tests/ktest_cpu.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "net/pktqueue.h"
#include "net/route.h"
#include "net/tests/socket_setup.h"
#include "netinet/if_inarp.h"
#include "netinet/in.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "netinet/tests/bench_ether.h"
#include "netinet/udp.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/percpu.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/uidinfo.h"
#include "sys/uio.h"

extern "C" {

int bench_inet_frames_out;

__attribute__((noinline)) void bench_inet_start(struct ifnet* ifp) {
    while (struct mbuf* m = if_dequeue(&ifp->if_snd)) {
        bench_inet_frames_out++;
        m_freem(m);
    }
}

__attribute__((noinline)) void bench_ipintr(void) { ipintr(nullptr); }

// The first fragment of a datagram, which starts its queue, and the last,
// which completes it.
__attribute__((noinline)) int bench_ip_reass_first(struct mbuf** mp, struct ip* ip) {
    return ip_reass_packet(mp, ip);
}
__attribute__((noinline)) int bench_ip_reass_last(struct mbuf** mp, struct ip* ip) {
    return ip_reass_packet(mp, ip);
}
// A fragment joining a long queue at its tail (in order) and at its head
// (in reverse order).
__attribute__((noinline)) int bench_ip_reass_append(struct mbuf** mp, struct ip* ip) {
    return ip_reass_packet(mp, ip);
}
__attribute__((noinline)) int bench_ip_reass_prepend(struct mbuf** mp, struct ip* ip) {
    return ip_reass_packet(mp, ip);
}
// A fragment of a long queue fed in a shuffled order.
__attribute__((noinline)) int bench_ip_reass_shuffled(struct mbuf** mp, struct ip* ip) {
    return ip_reass_packet(mp, ip);
}
// A fragment of a flood of one datagram four times the fragment limit.
__attribute__((noinline)) int bench_ip_reass_flood(struct mbuf** mp, struct ip* ip) {
    return ip_reass_packet(mp, ip);
}
}

namespace {

constexpr int kRounds = 64;
const uint8_t kOwn[6] = {0x02, 0, 0, 0, 0, 0x02};
const uint8_t kPeer[6] = {0x02, 0, 0, 0, 0, 0x01};
constexpr uint32_t kOwnAddr = 0xc0000202u, kPeerAddr = 0xc0000201u;  // 192.0.2.2, 192.0.2.1
constexpr uint16_t kPort = 5000, kPeerPort = 4000;

struct ethercom ec;
struct ifnet* const ifp = &ec.ec_if;

using bench_ether::sin_of;

uint64_t ipstat_get(u_int i) {
    auto* c = static_cast<uint64_t*>(percpu_getref(ipstat_percpu));
    const uint64_t v = c[i];
    percpu_putref(ipstat_percpu);
    return v;
}

struct mbuf* nam_of(uint32_t a, uint16_t port) {
    struct mbuf* nam = m_get(MBUF_WAIT, MT_SONAME);
    const struct sockaddr_in s = sin_of(a, port);
    memcpy(mtod(nam, void*), &s, sizeof s);
    nam->m_len = sizeof s;
    return nam;
}

uint32_t sum16(const uint8_t* p, int n, uint32_t s = 0) {
    for (int i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
    return s;
}
uint16_t fold(uint32_t s) {
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(~s & 0xffff);
}

// An IPv4 packet from the peer to us in one mbuf, as received on bench0:
// header checksum set, payload as given.
struct mbuf* packet(uint8_t proto, uint16_t id, uint16_t off, const uint8_t* payload, int len) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    if (16 + static_cast<int>(sizeof(struct ip)) + len > static_cast<int>(MHLEN)) m_clget(m, MBUF_WAIT);
    m->m_data += 16;  // where a driver leaves it, past the link header
    auto* ip = mtod(m, struct ip*);
    memset(ip, 0, sizeof *ip);
    ip->ip_v = 4;
    ip->ip_hl = 5;
    ip->ip_len = htons(static_cast<uint16_t>(sizeof *ip + len));
    ip->ip_id = htons(id);
    ip->ip_off = htons(off);
    ip->ip_ttl = 64;
    ip->ip_p = proto;
    ip->ip_src.s_addr = htonl(kPeerAddr);
    ip->ip_dst.s_addr = htonl(kOwnAddr);
    ip->ip_sum = htons(fold(sum16(reinterpret_cast<uint8_t*>(ip), sizeof *ip)));
    memcpy(reinterpret_cast<uint8_t*>(ip + 1), payload, len);
    m->m_len = m->m_pkthdr.pktlen = static_cast<int>(sizeof *ip) + len;
    m->m_pkthdr.rcvif = ifp;
    return m;
}

// A 64-byte UDP datagram from the peer's port to ours, checksum set.
struct mbuf* udp_packet() {
    uint8_t u[8 + 64];
    for (int i = 0; i < 64; i++) u[8 + i] = static_cast<uint8_t>(i);
    const uint16_t ulen = sizeof u;
    u[0] = kPeerPort >> 8, u[1] = kPeerPort & 0xff, u[2] = kPort >> 8, u[3] = kPort & 0xff;
    u[4] = ulen >> 8, u[5] = ulen & 0xff, u[6] = u[7] = 0;
    uint8_t pseudo[12];
    const uint32_t src = kPeerAddr, dst = kOwnAddr;
    for (int i = 0; i < 4; i++) pseudo[i] = static_cast<uint8_t>(src >> (24 - 8 * i));
    for (int i = 0; i < 4; i++) pseudo[4 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
    pseudo[8] = 0, pseudo[9] = IPPROTO_UDP, pseudo[10] = ulen >> 8, pseudo[11] = ulen & 0xff;
    uint16_t s = fold(sum16(u, sizeof u, sum16(pseudo, sizeof pseudo)));
    if (s == 0) s = 0xffff;
    u[6] = static_cast<uint8_t>(s >> 8), u[7] = s & 0xff;
    return packet(IPPROTO_UDP, 0, 0, u, sizeof u);
}

struct socket* udp_socket() {
    struct socket* so = nullptr;
    if (socreate(AF_INET, &so, SOCK_DGRAM, 0, curlwp, nullptr) != 0) return nullptr;
    struct mbuf* nam = nam_of(INADDR_ANY, kPort);
    const int error = sobind(so, nam, curlwp);
    m_freem(nam);
    if (error != 0) {
        (void)soclose(so);
        return nullptr;
    }
    return so;
}

// The stack with bench0 at 192.0.2.2/24 and the peer's ARP entry made
// and resolved by a request from it, once per boot.
bool stack_up() {
    static bool up;
    if (up) return true;
    socket_test_setup();
    if (uihashtbl == nullptr) uid_init();
    if (rt_gettable(AF_INET) == nullptr) rt_init();
    if (!bench_ether::up(ifp, 0, bench_inet_start, kOwn, kOwnAddr, 0xc00002ffu, kPeer, kPeerAddr)) return false;
    up = true;
    return true;
}

}  // namespace

KTEST(bench, inet_ipintr_udp) {
    {
        ktest_cpu::fixture f;
        KT_ASSERT_TRUE(stack_up());
    }
    struct socket* so = udp_socket();
    KT_ASSERT_TRUE(so != nullptr);
    int got = 0;
    // Round 0 is not profiled: it takes the pools' first pages.
    for (int i = 0; i <= kRounds; i++) {
        struct mbuf* m = udp_packet();
        // Above the soft interrupt, so that the queue is taken here.
        const int s = splsoftnet();
        const bool queued = pktq_enqueue(ip_pktq, m, 0);
        if (queued && i == 0) ipintr(nullptr);
        if (queued && i != 0) bench_ipintr();
        splx(s);
        if (!queued) m_freem(m);
        solock(so);
        if (so->so_rcv.sb_cc != 0 && i != 0) got++;
        sbflush(&so->so_rcv);
        sounlock(so);
    }
    KT_EXPECT_EQ(got, kRounds);
    (void)soclose(so);
}

KTEST(bench, inet_udp_output) {
    {
        ktest_cpu::fixture f;
        KT_ASSERT_TRUE(stack_up());
    }
    struct socket* so = udp_socket();
    KT_ASSERT_TRUE(so != nullptr);
    struct mbuf* nam = nam_of(kPeerAddr, kPeerPort);
    solock(so);
    const int error = soconnect(so, nam, curlwp);
    sounlock(so);
    m_freem(nam);
    KT_ASSERT_EQ(error, 0);
    bench_inet_frames_out = 0;
    int sent = 0;
    for (int i = 0; i < kRounds; i++) {
        char data[64];
        memset(data, 'u', sizeof data);
        struct iovec iov = {data, sizeof data};
        struct uio uio = {};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_resid = sizeof data;
        uio.uio_rw = UIO_WRITE;
        uio_setup_sysspace(&uio);
        sent += sosend(so, nullptr, &uio, nullptr, nullptr, 0, curlwp) == 0;
    }
    KT_EXPECT_EQ(sent, kRounds);
    // Every datagram reached the interface, none waited for resolution.
    KT_EXPECT_EQ(bench_inet_frames_out, kRounds);
    (void)soclose(so);
}

KTEST(bench, inet_ip_reass_packet) {
    {
        ktest_cpu::fixture f;
        KT_ASSERT_TRUE(stack_up());
    }
    uint8_t payload[512];
    for (size_t i = 0; i < sizeof payload; i++) payload[i] = static_cast<uint8_t>(i);
    int whole = 0;
    // Round 0 is not profiled: it takes the pools' first pages.
    for (int i = 0; i <= kRounds; i++) {
        const uint16_t id = static_cast<uint16_t>(0x1000 + i);
        struct mbuf* first = packet(IPPROTO_UDP, id, IP_MF, payload, 256);
        struct mbuf* last = packet(IPPROTO_UDP, id, 256 / 8, payload + 256, 256);
        mutex_enter(softnet_lock);
        struct mbuf* m = first;
        const int e1 = i == 0 ? ip_reass_packet(&m, mtod(m, struct ip*)) : bench_ip_reass_first(&m, mtod(m, struct ip*));
        if (e1 != 0 || m != nullptr) m_freem(m);
        m = last;
        const int e2 = i == 0 ? ip_reass_packet(&m, mtod(m, struct ip*)) : bench_ip_reass_last(&m, mtod(m, struct ip*));
        if (e2 == 0 && m != nullptr && i != 0) whole += m->m_pkthdr.pktlen == static_cast<int>(sizeof(struct ip)) + 512;
        m_freem(m);
        mutex_exit(softnet_lock);
    }
    KT_EXPECT_EQ(whole, kRounds);
}

// One datagram of as many fragments as the fragment limit holds (a 48-byte
// first one, then 8-byte ones), fed in order, in reverse order and in a
// shuffled order, after an unprofiled round in order that takes the pools'
// pages; the fragment that completes it is not profiled.
KTEST(bench, inet_ip_reass_long) {
    {
        ktest_cpu::fixture f;
        KT_ASSERT_TRUE(stack_up());
    }
    // Within the fragment limit (a quarter of the clusters), and within
    // one datagram.
    int frags = nmbclusters / 4 - 16;
    if (frags > 2000) frags = 2000;
    KT_ASSERT_TRUE(frags >= 256);
    kern::printf("# %d fragments per datagram\n", frags);
    uint8_t payload[48];
    for (size_t i = 0; i < sizeof payload; i++) payload[i] = static_cast<uint8_t>(i);
    // The shuffled order: a seeded Fisher-Yates permutation.
    auto* order = static_cast<uint16_t*>(kern_malloc(static_cast<size_t>(frags) * sizeof(uint16_t), 0));
    for (int i = 0; i < frags; i++) order[i] = static_cast<uint16_t>(i);
    uint32_t seed = 7;
    for (int i = frags - 1; i > 0; i--) {
        seed = seed * 1103515245u + 12345u;
        const int j = static_cast<int>((seed >> 8) % static_cast<uint32_t>(i + 1));
        const uint16_t t = order[i];
        order[i] = order[j];
        order[j] = t;
    }
    int whole = 0;
    for (int pass = 0; pass < 4; pass++) {
        const uint16_t id = static_cast<uint16_t>(0x3000 + pass);
        for (int i = 0; i < frags; i++) {
            const int k = pass < 2 ? i : pass == 2 ? frags - 1 - i : order[i];
            const bool last = k == frags - 1;
            const int off = k == 0 ? 0 : 48 + 8 * (k - 1);
            struct mbuf* m = packet(IPPROTO_UDP, id, static_cast<uint16_t>((last ? 0 : IP_MF) | off / 8), payload,
                                    k == 0 ? 48 : 8);
            struct ip* ip = mtod(m, struct ip*);
            mutex_enter(softnet_lock);
            const bool completes = i == frags - 1;
            const int e = completes || pass == 0 ? ip_reass_packet(&m, ip)
                          : pass == 1               ? bench_ip_reass_append(&m, ip)
                          : pass == 2               ? bench_ip_reass_prepend(&m, ip)
                                                    : bench_ip_reass_shuffled(&m, ip);
            mutex_exit(softnet_lock);
            if (e != 0 || m != nullptr) {
                whole += completes && e == 0 &&
                         m->m_pkthdr.pktlen == static_cast<int>(sizeof(struct ip)) + 48 + 8 * (frags - 1);
                m_freem(m);
            }
        }
    }
    kern_free(order);
    KT_EXPECT_EQ(whole, 4);

    // The flood: in order, never complete; each time the limit is reached
    // the older half (here the whole queue) goes.
    const uint64_t exp0 = ipstat_get(IP_STAT_FRAGTIMEOUT);
    for (int k = 0; k < 4 * (frags + 16); k++) {
        const int off = 48 + 8 * k;
        struct mbuf* m = packet(IPPROTO_UDP, 0x3100, static_cast<uint16_t>(IP_MF | off / 8), payload, 8);
        mutex_enter(softnet_lock);
        const int e = bench_ip_reass_flood(&m, mtod(m, struct ip*));
        mutex_exit(softnet_lock);
        KT_EXPECT_EQ(e, 0);
        KT_EXPECT_TRUE(m == nullptr);
    }
    KT_EXPECT_TRUE(ipstat_get(IP_STAT_FRAGTIMEOUT) - exp0 >= 3);
    mutex_enter(softnet_lock);
    for (int i = 0; i <= IPFRAGTTL; i++) ip_reass_slowtimo();
    mutex_exit(softnet_lock);
}
