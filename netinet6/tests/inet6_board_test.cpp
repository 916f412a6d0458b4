// UDP, TCP and raw IPv6 sockets on the board over lo0 (::1, and 127.0.0.1
// for the IPv4-mapped cases), driven through the socket layer with the
// clock running: datagrams both ways, mapped traffic to and from IPv4
// sockets, datagrams past lo0's MTU fragmented and reassembled, a TCP
// stream each way, ICMPv6 echo on raw sockets with their type filters, and
// the checksum offsets of other raw sockets.  Every case ends with the
// mbufs and clusters it used given back.

#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_loop.h"
#include "net/tests/socket_setup.h"
#include "netinet/in.h"
#include "netinet/ip_var.h"
#include "netinet/tcp_fsm.h"
#include "netinet/tests/inet_loopback_setup.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_pktopts.h"
#include "netinet6/ip6_var.h"
#include "netinet6/raw_ip6.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/mbuf.h"
#include "sys/percpu.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/uio.h"

using ktest_clock::running_clock;

namespace {

constexpr uint32_t kLoopback4 = 0x7f000001u;
// An experimental protocol number (RFC 3692) for the raw sockets.
constexpr int kExperimental = 253;

uint64_t stat_of(struct percpu* pc, u_int i) {
    auto* c = static_cast<uint64_t*>(percpu_getref(pc));
    const uint64_t v = c[i];
    percpu_putref(pc);
    return v;
}
uint64_t ip6_stat(u_int i) { return stat_of(ip6stat_percpu, i); }
uint64_t ip4_stat(u_int i) { return stat_of(ipstat_percpu, i); }

unsigned outstanding(pool_cache_t pc) {
    pool_cache_invalidate(pc);
    return pc->pc_pool.pr_nout;
}

// The mbufs and clusters out when a case starts, to be seen back at its
// end.
struct buffers {
    unsigned mb = outstanding(mb_cache), mcl = outstanding(mcl_cache);
    bool back() const { return outstanding(mb_cache) == mb && outstanding(mcl_cache) == mcl; }
};

void pass_ticks(int ticks) {
    while (ticks > 0) {
        const int n = ticks > 100 * hz ? 100 * hz : ticks;
        (void)kpause("inet6b", false, n, nullptr);
        ticks -= n;
    }
}

void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The one's complement sum of an IPv6 upper-layer packet with its
// pseudo-header (RFC 8200, 8.1): 0 when the checksum in it is right.
uint16_t cksum6(const struct in6_addr& src, const struct in6_addr& dst, uint8_t nxt, const uint8_t* p, size_t len) {
    uint32_t sum = 0;
    for (int i = 0; i < 16; i += 2) sum += static_cast<uint32_t>(src.s6_addr[i] << 8 | src.s6_addr[i + 1]);
    for (int i = 0; i < 16; i += 2) sum += static_cast<uint32_t>(dst.s6_addr[i] << 8 | dst.s6_addr[i + 1]);
    sum += static_cast<uint32_t>(len >> 16) + static_cast<uint32_t>(len & 0xffff) + nxt;
    for (size_t i = 0; i < len; i++) sum += (i & 1) ? p[i] : static_cast<uint32_t>(p[i]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// ---- Addresses.

struct in6_addr mapped4(uint32_t a) {
    struct in6_addr m = {};
    m.s6_addr[10] = m.s6_addr[11] = 0xff;
    m.s6_addr[12] = static_cast<uint8_t>(a >> 24);
    m.s6_addr[13] = static_cast<uint8_t>(a >> 16);
    m.s6_addr[14] = static_cast<uint8_t>(a >> 8);
    m.s6_addr[15] = static_cast<uint8_t>(a);
    return m;
}

// A socket address of either family, as the socket layer takes and gives
// them.
union saddr {
    struct sockaddr sa;
    struct sockaddr_in sin;
    struct sockaddr_in6 sin6;
};

saddr sin6_of(const struct in6_addr& a, uint16_t port) {
    saddr s = {};
    s.sin6.sin6_len = sizeof s.sin6;
    s.sin6.sin6_family = AF_INET6;
    s.sin6.sin6_port = htons(port);
    s.sin6.sin6_addr = a;
    return s;
}
saddr lo6(uint16_t port = 0) { return sin6_of(in6addr_loopback, port); }
saddr any6(uint16_t port) { return sin6_of(in6addr_any, port); }
saddr lo4(uint16_t port = 0) {
    saddr s = {};
    s.sin.sin_length = sizeof s.sin;
    s.sin.sin_family = AF_INET;
    s.sin.sin_port = htons(port);
    s.sin.sin_addr.s_addr = htonl(kLoopback4);
    return s;
}

// ---- Kernel sockets.

struct socket* ksocket(int family, int type, int proto = 0) {
    struct socket* so = nullptr;
    return socreate(family, &so, type, proto, curlwp, nullptr) == 0 ? so : nullptr;
}

struct mbuf* name_of(const saddr& s) {
    struct mbuf* m = m_get(MBUF_WAIT, MT_SONAME);
    memcpy(mtod(m, void*), &s, s.sa.sa_len);
    m->m_len = s.sa.sa_len;
    return m;
}

// How much of a returned name fits a saddr.
size_t name_len(const struct mbuf* nam) {
    const auto len = static_cast<size_t>(nam->m_len);
    return len < sizeof(saddr) ? len : sizeof(saddr);
}

int kbind(struct socket* so, const saddr& s) {
    struct mbuf* nam = name_of(s);
    const int error = sobind(so, nam, curlwp);
    m_freem(nam);
    return error;
}

int kconnect(struct socket* so, const saddr& s) {
    struct mbuf* nam = name_of(s);
    solock(so);
    const int error = soconnect(so, nam, curlwp);
    sounlock(so);
    m_freem(nam);
    return error;
}

// Sends up to len bytes (all of a datagram or none); *done says how many
// went whatever the error.
int ksend(struct socket* so, const void* data, size_t len, const saddr* to, int flags = 0, size_t* done = nullptr) {
    struct iovec iov = {const_cast<void*>(data), len};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = len;
    uio.uio_rw = UIO_WRITE;
    uio_setup_sysspace(&uio);
    // The name stays the caller's.
    struct mbuf* nam = to != nullptr ? name_of(*to) : nullptr;
    const int error = sosend(so, nam, &uio, nullptr, nullptr, flags, curlwp);
    m_freem(nam);
    if (done != nullptr) *done = len - uio.uio_resid;
    return error;
}

// One datagram, or what a stream has, into buf; the sender in *from when
// given.  The socket's receive time-out bounds a wait.
int krecv(struct socket* so, void* buf, size_t size, size_t* got, saddr* from = nullptr, int flags = 0) {
    struct iovec iov = {buf, size};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = size;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    struct mbuf* addr = nullptr;
    int f = flags;
    const int error = soreceive(so, from != nullptr ? &addr : nullptr, &uio, nullptr, nullptr, &f);
    *got = size - uio.uio_resid;
    if (addr != nullptr && from != nullptr) {
        *from = saddr{};
        memcpy(from, mtod(addr, void*), name_len(addr));
    }
    m_freem(addr);
    return error;
}

void rcv_timeout(struct socket* so, int ticks) {
    solock(so);
    so->so_rcv.sb_timeo = ticks;
    sounlock(so);
}

int set_opt(struct socket* so, int level, int name, const void* v, size_t len) {
    struct sockopt sopt;
    sockopt_init(&sopt, level, name, 0);
    int error = sockopt_set(&sopt, v, len);
    if (error == 0) error = sosetopt(so, &sopt);
    sockopt_destroy(&sopt);
    return error;
}
int set_int(struct socket* so, int level, int name, int v) { return set_opt(so, level, name, &v, sizeof v); }

// Reads an option of up to size bytes into buf; *len is the size returned.
int get_opt(struct socket* so, int level, int name, void* buf, size_t size, size_t* len) {
    struct sockopt sopt;
    sockopt_init(&sopt, level, name, 0);
    int error = sogetopt(so, &sopt);
    if (error == 0) {
        *len = sopt.sopt_size;
        memcpy(buf, sopt.sopt_data, sopt.sopt_size < size ? sopt.sopt_size : size);
    }
    sockopt_destroy(&sopt);
    return error;
}

int kshutdown(struct socket* so, int how) {
    solock(so);
    const int error = soshutdown(so, how);
    sounlock(so);
    return error;
}

// A socket's own address through its protocol's request.
saddr sockname_of(struct socket* so) {
    struct mbuf* nam = m_get(MBUF_WAIT, MT_SONAME);
    solock(so);
    (void)so->so_proto->pr_usrreqs->pr_sockaddr(so, nam);
    sounlock(so);
    saddr s = {};
    memcpy(&s, mtod(nam, void*), name_len(nam));
    m_freem(nam);
    return s;
}

bool same6(const saddr& s, const struct in6_addr& a, uint16_t port) {
    return s.sin6.sin6_len == sizeof s.sin6 && s.sin6.sin6_family == AF_INET6 && s.sin6.sin6_scope_id == 0 &&
           memcmp(&s.sin6.sin6_addr, &a, sizeof a) == 0 && (port == 0 || ntohs(s.sin6.sin6_port) == port);
}
bool same4(const saddr& s, uint16_t port) {
    return s.sin.sin_length == sizeof s.sin && s.sin.sin_family == AF_INET &&
           ntohl(s.sin.sin_addr.s_addr) == kLoopback4 && (port == 0 || ntohs(s.sin.sin_port) == port);
}

// The layers up, lo0 with 127.0.0.1/8 and ::1 usable.  IPv6 must be in
// the image: without it these cases cannot run, which is a failure.
bool lo0_up() {
    socket_test_setup();
    if (!in6_present || inet_loopback_up() != 0) return false;
    if (in6ifa_ifpwithaddr(lo0ifp, &in6addr_loopback) == nullptr) return false;
    // A loopback address is never probed; should it be, let it finish.
    for (int i = 0; i < 3 * hz; i++) {
        const struct in6_ifaddr* ia = in6ifa_ifpwithaddr(lo0ifp, &in6addr_loopback);
        if (ia != nullptr && (ia->flags6 & (IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED | IN6_IFF_DETACHED)) == 0)
            return true;
        (void)kpause("inet6b", false, 1, nullptr);
    }
    return false;
}

// A position-dependent byte with no short period, so that lost, repeated
// or reordered stretches show.
uint8_t pattern(uint32_t seed, size_t i) {
    uint32_t x = (static_cast<uint32_t>(i) + 1) * 0x9e3779b1u ^ seed;
    x ^= x >> 15;
    x *= 0x85ebca6bu;
    x ^= x >> 13;
    return static_cast<uint8_t>(x);
}

// Room for the largest datagram, taken when a case needs it (the image
// stays small).
struct big_buffers {
    static constexpr size_t kOut = 65536, kIn = 65536 + 64;
    uint8_t* out = static_cast<uint8_t*>(kmem_alloc(kOut, KM_SLEEPOK));
    uint8_t* in = static_cast<uint8_t*>(kmem_alloc(kIn, KM_SLEEPOK));
    big_buffers() = default;
    big_buffers(const big_buffers&) = delete;
    big_buffers& operator=(const big_buffers&) = delete;
    ~big_buffers() {
        kmem_free(out, kOut);
        kmem_free(in, kIn);
    }
};

}  // namespace

// Two UDP6 sockets on ::1 exchange a datagram each way, each told the
// other's address; then an IPv6 socket sends to an IPv4 socket through
// ::ffff:127.0.0.1 (as IPv4, which counts it; unconnected, the sender
// keeps a wildcard name with its new port), and the IPv4 socket's answer
// reaches it from the mapped address.
KTEST_AT(inet6_board, udp6_over_loopback_and_to_a_mapped_ipv4_socket, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(lo0_up());
    const buffers at_start;
    {
        struct socket* a = ksocket(AF_INET6, SOCK_DGRAM);
        struct socket* b = ksocket(AF_INET6, SOCK_DGRAM);
        KT_ASSERT_TRUE(a != nullptr && b != nullptr);
        KT_ASSERT_EQ(kbind(a, lo6(6101)), 0);
        KT_ASSERT_EQ(kbind(b, lo6(6102)), 0);
        rcv_timeout(a, hz);
        rcv_timeout(b, hz);
        const saddr to_a = lo6(6101), to_b = lo6(6102);
        char buf[64];
        size_t n = 0;
        saddr from = {};
        KT_EXPECT_EQ(ksend(a, "over ::1", 8, &to_b), 0);
        KT_EXPECT_EQ(krecv(b, buf, sizeof buf, &n, &from), 0);
        KT_EXPECT_EQ(n, 8u);
        KT_EXPECT_MEMEQ(buf, "over ::1", 8);
        KT_EXPECT_TRUE(same6(from, in6addr_loopback, 6101));
        KT_EXPECT_EQ(ksend(b, "and back", 8, &to_a), 0);
        KT_EXPECT_EQ(krecv(a, buf, sizeof buf, &n, &from), 0);
        KT_EXPECT_EQ(n, 8u);
        KT_EXPECT_MEMEQ(buf, "and back", 8);
        KT_EXPECT_TRUE(same6(from, in6addr_loopback, 6102));
        KT_EXPECT_EQ(krecv(a, buf, sizeof buf, &n, &from, MSG_DONTWAIT), EWOULDBLOCK);
        soclose(a);
        soclose(b);
    }
    {
        struct socket* s6 = ksocket(AF_INET6, SOCK_DGRAM);
        struct socket* s4 = ksocket(AF_INET, SOCK_DGRAM);
        KT_ASSERT_TRUE(s6 != nullptr && s4 != nullptr);
        KT_ASSERT_EQ(set_int(s6, IPPROTO_IPV6, IPV6_V6ONLY, 0), 0);
        KT_ASSERT_EQ(kbind(s4, lo4(6103)), 0);
        rcv_timeout(s6, hz);
        rcv_timeout(s4, hz);
        const saddr to4 = sin6_of(mapped4(kLoopback4), 6103);
        const uint64_t out4 = ip4_stat(IP_STAT_LOCALOUT);
        KT_EXPECT_EQ(ksend(s6, "to IPv4", 7, &to4), 0);
        KT_EXPECT_EQ(ip4_stat(IP_STAT_LOCALOUT) - out4, 1u);
        // Unconnected, it took a port only.
        const saddr name6 = sockname_of(s6);
        KT_EXPECT_TRUE(same6(name6, in6addr_any, 0));
        KT_EXPECT_NE(name6.sin6.sin6_port, 0);
        char buf[64];
        size_t n = 0;
        saddr from = {};
        KT_EXPECT_EQ(krecv(s4, buf, sizeof buf, &n, &from), 0);
        KT_EXPECT_EQ(n, 7u);
        KT_EXPECT_MEMEQ(buf, "to IPv4", 7);
        KT_EXPECT_TRUE(same4(from, ntohs(name6.sin6.sin6_port)));
        KT_EXPECT_EQ(ksend(s4, "from IPv4", 9, &from), 0);
        KT_EXPECT_EQ(krecv(s6, buf, sizeof buf, &n, &from), 0);
        KT_EXPECT_EQ(n, 9u);
        KT_EXPECT_MEMEQ(buf, "from IPv4", 9);
        KT_EXPECT_TRUE(same6(from, mapped4(kLoopback4), 6103));
        soclose(s6);
        soclose(s4);
    }
    KT_EXPECT_TRUE(at_start.back());
}

// An IPv4 datagram to the port of a UDP6 socket bound to ::: delivered,
// from ::ffff:127.0.0.1, only while IPV6_V6ONLY is off; an IPv6 one is
// delivered either way.
KTEST_AT(inet6_board, v6only_decides_whether_ipv4_reaches_a_wildcard_socket, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(lo0_up());
    const struct {
        int v6only;
        bool ipv4_delivered;
    } cases[] = {{0, true}, {1, false}};
    uint16_t port = 6110;
    for (const auto& c : cases) {
        const buffers at_start;
        port++;
        struct socket* l = ksocket(AF_INET6, SOCK_DGRAM);
        struct socket* s4 = ksocket(AF_INET, SOCK_DGRAM);
        struct socket* s6 = ksocket(AF_INET6, SOCK_DGRAM);
        KT_ASSERT_TRUE(l != nullptr && s4 != nullptr && s6 != nullptr);
        KT_ASSERT_EQ(set_int(l, IPPROTO_IPV6, IPV6_V6ONLY, c.v6only), 0);
        KT_ASSERT_EQ(kbind(l, any6(port)), 0);
        KT_ASSERT_EQ(kbind(s4, lo4(port + 100)), 0);
        rcv_timeout(l, hz / 2);
        const saddr to4 = lo4(port), to6 = lo6(port);
        char buf[16];
        size_t n = 0;
        saddr from = {};
        KT_EXPECT_EQ(ksend(s4, "four", 4, &to4), 0);
        const int error = krecv(l, buf, sizeof buf, &n, &from);
        if (c.ipv4_delivered) {
            KT_EXPECT_EQ(error, 0);
            KT_EXPECT_EQ(n, 4u);
            KT_EXPECT_MEMEQ(buf, "four", 4);
            KT_EXPECT_TRUE(same6(from, mapped4(kLoopback4), port + 100));
        } else {
            KT_EXPECT_EQ(error, EWOULDBLOCK);
        }
        KT_EXPECT_EQ(ksend(s6, "six", 3, &to6), 0);
        KT_EXPECT_EQ(krecv(l, buf, sizeof buf, &n, &from), 0);
        KT_EXPECT_EQ(n, 3u);
        KT_EXPECT_TRUE(same6(from, in6addr_loopback, 0));
        soclose(l);
        soclose(s4);
        soclose(s6);
        KT_EXPECT_TRUE(at_start.back());
    }
}

// Datagrams longer than lo0's MTU (33192 bytes: 33144 bytes of payload a
// fragment) go as fragments and arrive whole, byte for byte; IPv6 counts
// the datagram fragmented, each fragment made and received, and the
// datagram reassembled, with no reassembly queue left behind.  A mapped
// send of the same size is fragmented by IPv4 instead, IPv6 counting
// nothing of it.
KTEST_AT(inet6_board, large_udp6_datagrams_are_fragmented_and_reassembled, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(lo0_up());
    const struct {
        size_t len;
        bool mapped;  // an IPv6 socket to an IPv4 one through ::ffff:127.0.0.1
        bool cut;
        unsigned frags;  // fragments counted (IPv4 counts those after the first)
    } cases[] = {{1200, false, false, 0},  {33144, false, false, 0}, {33145, false, true, 2},
                 {40000, false, true, 2},  {65527, false, true, 2},  {40000, true, true, 1}};
    const big_buffers bufs;
    uint8_t* const big_out = bufs.out;
    uint8_t* const big_in = bufs.in;
    uint32_t seed = 0x5eed0000u;
    uint16_t port = 6200;
    for (const auto& c : cases) {
        const buffers at_start;
        seed++;
        port++;
        struct socket* tx = ksocket(AF_INET6, SOCK_DGRAM);
        struct socket* rx = ksocket(c.mapped ? AF_INET : AF_INET6, SOCK_DGRAM);
        KT_ASSERT_TRUE(tx != nullptr && rx != nullptr);
        KT_ASSERT_EQ(set_int(tx, SOL_SOCKET, SO_SNDBUF, 70000), 0);
        KT_ASSERT_EQ(set_int(rx, SOL_SOCKET, SO_RCVBUF, 70000), 0);
        if (c.mapped) KT_ASSERT_EQ(set_int(tx, IPPROTO_IPV6, IPV6_V6ONLY, 0), 0);
        KT_ASSERT_EQ(kbind(rx, c.mapped ? lo4(port) : lo6(port)), 0);
        rcv_timeout(rx, hz);
        for (size_t i = 0; i < c.len; i++) big_out[i] = pattern(seed, i);
        const saddr to = c.mapped ? sin6_of(mapped4(kLoopback4), port) : lo6(port);
        struct counts {
            uint64_t fragmented, made, received, reassembled;
        };
        auto v4 = [] {
            return counts{ip4_stat(IP_STAT_FRAGMENTED), ip4_stat(IP_STAT_OFRAGMENTS), ip4_stat(IP_STAT_FRAGMENTS),
                          ip4_stat(IP_STAT_REASSEMBLED)};
        };
        auto v6 = [] {
            return counts{ip6_stat(IP6_STAT_FRAGMENTED), ip6_stat(IP6_STAT_OFRAGMENTS), ip6_stat(IP6_STAT_FRAGMENTS),
                          ip6_stat(IP6_STAT_REASSEMBLED)};
        };
        const counts four0 = v4(), six0 = v6();

        KT_EXPECT_EQ(ksend(tx, big_out, c.len, &to), 0);
        size_t n = 0;
        saddr from = {};
        memset(big_in, 0, c.len + 1);
        KT_EXPECT_EQ(krecv(rx, big_in, big_buffers::kIn, &n, &from), 0);
        KT_EXPECT_EQ(n, c.len);
        KT_EXPECT_TRUE(memcmp(big_in, big_out, c.len) == 0);
        KT_EXPECT_TRUE(c.mapped ? same4(from, 0) : same6(from, in6addr_loopback, 0));
        const counts four = v4(), six = v6();
        const counts& used = c.mapped ? four : six;
        const counts& used0 = c.mapped ? four0 : six0;
        const counts& other = c.mapped ? six : four;
        const counts& other0 = c.mapped ? six0 : four0;
        KT_EXPECT_EQ(used.fragmented - used0.fragmented, c.cut ? 1u : 0u);
        KT_EXPECT_EQ(used.made - used0.made, uint64_t{c.frags});
        KT_EXPECT_EQ(used.reassembled - used0.reassembled, c.cut ? 1u : 0u);
        KT_EXPECT_EQ(other.fragmented - other0.fragmented, 0u);
        KT_EXPECT_EQ(other.received - other0.received, 0u);
        if (!c.mapped) KT_EXPECT_EQ(six.received - six0.received, uint64_t{c.frags});
        KT_EXPECT_EQ(frag6_nfragpackets, 0u);
        KT_EXPECT_EQ(frag6_nfrags, 0u);
        KT_EXPECT_EQ(krecv(rx, big_in, big_buffers::kIn, &n, &from, MSG_DONTWAIT), EWOULDBLOCK);
        soclose(tx);
        soclose(rx);
        KT_EXPECT_TRUE(at_start.back());
    }
}

namespace {

// A listener at addr, a socket of family cfam connected to it at to, and
// the accepted one, both ends established.
struct tcp_pair {
    struct socket* l = nullptr;
    struct socket* c = nullptr;
    struct socket* a = nullptr;
    saddr peer = {};  // as accept reported it
    bool ok() const { return a != nullptr; }
    void close() {
        if (l != nullptr) (void)soclose(l);
        if (c != nullptr) (void)soclose(c);
        if (a != nullptr) (void)soclose(a);
        l = c = a = nullptr;
    }
};

template <class Cond>
bool wait_for(Cond cond, int ticks) {
    for (int i = 0; i <= ticks; i++) {
        if (cond()) return true;
        if (i < ticks) (void)kpause("inet6b", false, 1, nullptr);
    }
    return false;
}

tcp_pair connected(const saddr& at, int cfam, const saddr& to) {
    tcp_pair p;
    p.l = ksocket(at.sa.sa_family, SOCK_STREAM);
    if (p.l == nullptr || kbind(p.l, at) != 0 || solisten(p.l, 5, curlwp) != 0) return p;
    p.c = ksocket(cfam, SOCK_STREAM);
    if (p.c == nullptr) return p;
    if (cfam == AF_INET6 && set_int(p.c, IPPROTO_IPV6, IPV6_V6ONLY, 0) != 0) return p;
    if (kconnect(p.c, to) != 0) return p;
    struct socket* l = p.l;
    struct socket* c = p.c;
    if (!wait_for([&] { return (c->so_state & SS_ISCONNECTED) != 0 && l->so_qlen > 0; }, 2 * hz)) return p;
    solock(l);
    struct socket* a = l->so_q.tqh_first;
    if (a != nullptr) (void)soqremque(a, SOQ_COMPLETE);
    sounlock(l);
    if (a == nullptr) return p;
    struct mbuf* peer = m_get(MBUF_WAIT, MT_SONAME);
    solock(a);
    const int error = soaccept(a, peer);
    sounlock(a);
    if (error == 0) memcpy(&p.peer, mtod(peer, void*), name_len(peer));
    m_freem(peer);
    p.a = a;
    if (error != 0) p.close();
    return p;
}

// One direction of a stream: what is sent is pattern(seed, offset),
// checked as it arrives.
struct stream {
    struct socket* from = nullptr;
    struct socket* to = nullptr;
    uint32_t seed = 0;
    size_t total = 0;
    size_t sent = 0, got = 0, bad = 0;
    uint8_t buf[8192];
};

// Whatever either end can take without waiting; whether anything moved.
bool step(stream& d, int* error) {
    bool moved = false;
    if (d.sent < d.total) {
        const size_t len = d.total - d.sent < sizeof d.buf ? d.total - d.sent : sizeof d.buf;
        for (size_t i = 0; i < len; i++) d.buf[i] = pattern(d.seed, d.sent + i);
        size_t n = 0;
        const int e = ksend(d.from, d.buf, len, nullptr, MSG_DONTWAIT, &n);
        if (e != 0 && e != EWOULDBLOCK) *error = e;
        d.sent += n;
        moved |= n != 0;
    }
    if (d.got < d.total) {
        size_t n = 0;
        const int e = krecv(d.to, d.buf, sizeof d.buf, &n, nullptr, MSG_DONTWAIT);
        if (e != 0 && e != EWOULDBLOCK) *error = e;
        for (size_t i = 0; i < n; i++) d.bad += d.buf[i] != pattern(d.seed, d.got + i) ? 1 : 0;
        d.got += n;
        moved |= n != 0;
    }
    return moved;
}

// total bytes each way at once over an established pair; each end then
// half-closes in turn and the other reads the end of stream.
void exchange(tcp_pair& p, size_t total, uint32_t seed) {
    auto* const dirs = static_cast<stream*>(kmem_alloc(2 * sizeof(stream), KM_SLEEPOK));
    for (int i = 0; i < 2; i++) {
        stream& d = dirs[i];
        d.from = i == 0 ? p.c : p.a;
        d.to = i == 0 ? p.a : p.c;
        d.seed = i == 0 ? seed : ~seed;
        d.total = total;
        d.sent = d.got = d.bad = 0;
    }
    int error = 0, idle = 0;
    while (error == 0 && idle < 5 * hz && (dirs[0].got < total || dirs[1].got < total)) {
        const bool moved = step(dirs[0], &error) | step(dirs[1], &error);
        if (moved) {
            idle = 0;
        } else {
            idle++;
            (void)kpause("inet6b", false, 1, nullptr);
        }
    }
    KT_EXPECT_EQ(error, 0);
    for (int i = 0; i < 2; i++) {
        const stream& d = dirs[i];
        KT_EXPECT_EQ(d.sent, total);
        KT_EXPECT_EQ(d.got, total);
        KT_EXPECT_EQ(d.bad, 0u);
    }
    // The accepted end closes first and so holds the TIME-WAIT, on an
    // address of the loopback's own (a mapped address is not one).
    rcv_timeout(p.c, hz);
    rcv_timeout(p.a, hz);
    KT_EXPECT_EQ(kshutdown(p.a, SHUT_WR), 0);
    size_t n = 1;
    KT_EXPECT_EQ(krecv(p.c, dirs[0].buf, sizeof dirs[0].buf, &n), 0);
    KT_EXPECT_EQ(n, 0u);
    KT_EXPECT_EQ(kshutdown(p.c, SHUT_WR), 0);
    n = 1;
    KT_EXPECT_EQ(krecv(p.a, dirs[0].buf, sizeof dirs[0].buf, &n), 0);
    KT_EXPECT_EQ(n, 0u);
    kmem_free(dirs, 2 * sizeof(stream));
}

}  // namespace

// A TCP6 connection over ::1: the accepted end told the connecting one's
// address and port, 300 KB each way at once arriving in order, both ends
// closing; then an IPv6 socket connected through ::ffff:127.0.0.1 to an
// IPv4 listener, the accepted end seeing plain 127.0.0.1.  Past TIME-WAIT
// nothing of either is left.
KTEST_AT(inet6_board, tcp6_streams_over_loopback_and_to_a_mapped_ipv4_listener, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(lo0_up());
    const struct {
        bool mapped;
        uint16_t port;
        size_t bytes;
    } cases[] = {{false, 7201, 300 * 1024}, {true, 7202, 100 * 1024}};
    for (const auto& c : cases) {
        const buffers at_start;
        const saddr at = c.mapped ? lo4(c.port) : lo6(c.port);
        const saddr to = c.mapped ? sin6_of(mapped4(kLoopback4), c.port) : lo6(c.port);
        tcp_pair p = connected(at, AF_INET6, to);
        KT_ASSERT_TRUE(p.ok());
        const saddr cname = sockname_of(p.c);
        const uint16_t cport = ntohs(cname.sin6.sin6_port);
        KT_EXPECT_NE(cport, 0);
        if (c.mapped) {
            KT_EXPECT_TRUE(same6(cname, mapped4(kLoopback4), 0));
            KT_EXPECT_TRUE(same4(p.peer, cport));
            KT_EXPECT_TRUE(same4(sockname_of(p.a), c.port));
        } else {
            KT_EXPECT_TRUE(same6(cname, in6addr_loopback, 0));
            KT_EXPECT_TRUE(same6(p.peer, in6addr_loopback, cport));
            KT_EXPECT_TRUE(same6(sockname_of(p.a), in6addr_loopback, c.port));
        }
        exchange(p, c.bytes, c.port);
        p.close();
        pass_ticks(3 * hz);
        KT_EXPECT_TRUE(at_start.back());
    }
}

namespace {

// An echo request of 8 + 32 bytes with the given identifier, its
// checksum left wrong: the kernel fills it in.
size_t echo_request(uint8_t* b, uint16_t id) {
    b[0] = ICMP6_ECHO_REQUEST;
    b[1] = 0;
    put16(b + 2, 0xdead);
    put16(b + 4, id);
    put16(b + 6, 1);
    for (size_t i = 8; i < 40; i++) b[i] = static_cast<uint8_t>(i * 5 + id);
    return 40;
}

// The messages a raw ICMPv6 socket has, by type, each checked for a right
// checksum and for carrying the request's identifier and data.
struct seen {
    int requests = 0, replies = 0, other = 0;
};
seen icmp6_read(struct socket* so, const uint8_t* req, size_t len) {
    seen s;
    uint8_t got[128];
    size_t n = 0;
    saddr from = {};
    while (krecv(so, got, sizeof got, &n, &from, MSG_DONTWAIT) == 0) {
        KT_EXPECT_TRUE(same6(from, in6addr_loopback, 0));
        KT_EXPECT_EQ(n, len);
        if (n != len) {
            s.other++;
            continue;
        }
        KT_EXPECT_EQ(cksum6(in6addr_loopback, in6addr_loopback, IPPROTO_ICMPV6, got, n), 0u);
        KT_EXPECT_EQ(got[1], 0);
        KT_EXPECT_MEMEQ(got + 4, req + 4, len - 4);
        if (got[0] == ICMP6_ECHO_REQUEST)
            s.requests++;
        else if (got[0] == ICMP6_ECHO_REPLY)
            s.replies++;
        else
            s.other++;
    }
    return s;
}

}  // namespace

// An echo request to ::1 from a raw ICMPv6 socket, its checksum computed
// by the kernel at offset 2, is answered by the kernel; with the socket's
// type filter as given, the socket reads the request it sent (looped
// back) and the reply, only the reply, or nothing, the answer going out
// whatever the filter.  The filter reads back as set.
KTEST_AT(inet6_board, icmp6_echo_on_raw_sockets_through_their_type_filter, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(lo0_up());
    enum class filter { pass_all, replies_only, block_all };
    const struct {
        filter f;
        int requests, replies;
    } cases[] = {{filter::pass_all, 1, 1}, {filter::replies_only, 0, 1}, {filter::block_all, 0, 0}};
    uint16_t id = 0x6a00;
    for (const auto& c : cases) {
        const buffers at_start;
        id++;
        struct socket* r = ksocket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
        KT_ASSERT_TRUE(r != nullptr);
        // Bound to ::1, so the group reports lo0 may send meanwhile stay out.
        KT_ASSERT_EQ(kbind(r, lo6()), 0);
        struct icmp6_filter f;
        size_t len = 0;
        // A new socket passes every type.
        KT_ASSERT_EQ(get_opt(r, IPPROTO_ICMPV6, ICMP6_FILTER, &f, sizeof f, &len), 0);
        KT_EXPECT_EQ(len, sizeof f);
        for (int t = 0; t < 256; t++) KT_EXPECT_TRUE(ICMP6_FILTER_WILLPASS(t, &f));
        if (c.f == filter::pass_all) {
            ICMP6_FILTER_SETPASSALL(&f);
        } else {
            ICMP6_FILTER_SETBLOCKALL(&f);
            if (c.f == filter::replies_only) ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &f);
        }
        KT_ASSERT_EQ(set_opt(r, IPPROTO_ICMPV6, ICMP6_FILTER, &f, sizeof f), 0);
        struct icmp6_filter back;
        memset(&back, 0x55, sizeof back);
        KT_ASSERT_EQ(get_opt(r, IPPROTO_ICMPV6, ICMP6_FILTER, &back, sizeof back, &len), 0);
        KT_EXPECT_EQ(len, sizeof back);
        KT_EXPECT_MEMEQ(&back, &f, sizeof f);

        uint8_t req[64];
        const size_t n = echo_request(req, id);
        const saddr to = lo6();
        const uint64_t reflected0 = stat_of(icmp6stat_percpu, ICMP6_STAT_REFLECT);
        const uint64_t replies_in0 = stat_of(icmp6stat_percpu, ICMP6_STAT_INHIST + ICMP6_ECHO_REPLY);
        const uint64_t checksum0 = stat_of(icmp6stat_percpu, ICMP6_STAT_CHECKSUM);
        KT_EXPECT_EQ(ksend(r, req, n, &to), 0);
        pass_ticks(2);
        KT_EXPECT_EQ(stat_of(icmp6stat_percpu, ICMP6_STAT_REFLECT) - reflected0, 1u);
        KT_EXPECT_EQ(stat_of(icmp6stat_percpu, ICMP6_STAT_INHIST + ICMP6_ECHO_REPLY) - replies_in0, 1u);
        KT_EXPECT_EQ(stat_of(icmp6stat_percpu, ICMP6_STAT_CHECKSUM) - checksum0, 0u);
        const seen s = icmp6_read(r, req, n);
        KT_EXPECT_EQ(s.requests, c.requests);
        KT_EXPECT_EQ(s.replies, c.replies);
        KT_EXPECT_EQ(s.other, 0);
        soclose(r);
        KT_EXPECT_TRUE(at_start.back());
    }
}

// Raw sockets of another protocol with IPV6_CHECKSUM: a sender with an
// offset has the checksum computed there over what it sends; a receiver
// with an offset takes only packets whose checksum is right there, a
// receiver without one takes everything; a payload too short for the
// field is refused with nothing sent and nothing kept.
KTEST_AT(inet6_board, raw6_checksum_offsets_on_sending_and_receiving, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(lo0_up());
    const struct {
        int offset;  // the sender's, -1 none
        size_t len;
        bool corrupt;  // bytes at 4 made wrong for a sum at 4
        int error;
        bool to_checking;  // the receiver checking at offset 4 takes it
        bool to_plain;
    } cases[] = {
        {4, 12, false, 0, true, true},
        {4, 6, false, 0, true, true},
        {4, 5, false, EINVAL, false, false},
        {-1, 12, true, 0, false, true},
        {0, 12, false, 0, true, true},  // the whole packet sums right wherever its field is
    };
    struct socket* checking = ksocket(AF_INET6, SOCK_RAW, kExperimental);
    struct socket* plain = ksocket(AF_INET6, SOCK_RAW, kExperimental);
    KT_ASSERT_TRUE(checking != nullptr && plain != nullptr);
    KT_ASSERT_EQ(set_int(checking, IPPROTO_IPV6, IPV6_CHECKSUM, 4), 0);
    uint8_t data[16];
    for (size_t i = 0; i < sizeof data; i++) data[i] = static_cast<uint8_t>(0x30 + i * 9);
    for (const auto& c : cases) {
        const buffers at_start;
        struct socket* tx = ksocket(AF_INET6, SOCK_RAW, kExperimental);
        KT_ASSERT_TRUE(tx != nullptr);
        if (c.offset != -1) KT_ASSERT_EQ(set_int(tx, IPPROTO_IPV6, IPV6_CHECKSUM, c.offset), 0);
        int back = 0;
        size_t len = 0;
        KT_EXPECT_EQ(get_opt(tx, IPPROTO_IPV6, IPV6_CHECKSUM, &back, sizeof back, &len), 0);
        KT_EXPECT_EQ(back, c.offset);
        uint8_t out[16];
        memcpy(out, data, c.len);
        if (c.corrupt) {
            memset(out + 4, 0, 2);
            put16(out + 4, cksum6(in6addr_loopback, in6addr_loopback, kExperimental, out, c.len) ^ 1u);
        }
        const saddr to = lo6();
        const uint64_t isum0 = stat_of(rip6stat_percpu, RIP6_STAT_ISUM);
        const uint64_t bad0 = stat_of(rip6stat_percpu, RIP6_STAT_BADSUM);
        const uint64_t sent0 = stat_of(rip6stat_percpu, RIP6_STAT_OPACKETS);
        KT_EXPECT_EQ(ksend(tx, out, c.len, &to), c.error);
        pass_ticks(2);
        KT_EXPECT_EQ(stat_of(rip6stat_percpu, RIP6_STAT_OPACKETS) - sent0, c.error == 0 ? 1u : 0u);
        // The sender, hearing its own packet, checks it at its offset too.
        const uint64_t checks = c.error != 0 ? 0u : c.offset == -1 ? 1u : 2u;
        KT_EXPECT_EQ(stat_of(rip6stat_percpu, RIP6_STAT_ISUM) - isum0, checks);
        KT_EXPECT_EQ(stat_of(rip6stat_percpu, RIP6_STAT_BADSUM) - bad0, c.error == 0 && !c.to_checking ? 1u : 0u);
        struct socket* const receivers[2] = {checking, plain};
        const bool wanted[2] = {c.to_checking, c.to_plain};
        for (int i = 0; i < 2; i++) {
            uint8_t got[32];
            size_t n = 0;
            saddr from = {};
            const int error = krecv(receivers[i], got, sizeof got, &n, &from, MSG_DONTWAIT);
            KT_EXPECT_EQ(error, wanted[i] ? 0 : EWOULDBLOCK);
            if (error != 0) continue;
            KT_EXPECT_EQ(n, c.len);
            KT_EXPECT_TRUE(same6(from, in6addr_loopback, 0));
            // What the sender asked to be summed is summed; the rest is as sent.
            if (c.offset >= 0) {
                KT_EXPECT_EQ(cksum6(in6addr_loopback, in6addr_loopback, kExperimental, got, n), 0u);
                uint8_t rest[16];
                memcpy(rest, got, n);
                memcpy(rest + c.offset, out + c.offset, 2);
                KT_EXPECT_MEMEQ(rest, out, n);
            } else {
                KT_EXPECT_MEMEQ(got, out, n);
            }
        }
        // The sender hears its own packet too.
        uint8_t got[32];
        size_t n = 0;
        while (krecv(tx, got, sizeof got, &n, nullptr, MSG_DONTWAIT) == 0) {
        }
        soclose(tx);
        KT_EXPECT_TRUE(at_start.back());
    }
    soclose(checking);
    soclose(plain);
}
