// Neighbour discovery on the board over a test Ethernet interface of its
// own (etest6, 2001:db8:56::2/64), the clock running: what the kernel
// sends is read back frame by frame and the peer's messages are handed to
// the interface's input as a NIC would.  Solicitations answered, address
// resolution and unreachability detection through their timers, duplicate
// address detection and its failures, router advertisements with
// autoconfiguration and lifetimes, MLD reports, and the collection of
// neighbour entries, all in virtual time.

#include "kern/tests/msgbuf_capture.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/route.h"
#include "net/tests/if_etest.h"
#include "net/tests/socket_setup.h"
#include "netinet/in.h"
#include "netinet/tests/inet_loopback_setup.h"
#include "net/if_loop.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/tests/inet6_board_case.h"
#include "netinet6/in6_var.h"
#include "netinet6/mld6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/nd6_rtr.h"
#include "netinet6/scope6_var.h"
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

using ktest_clock::running_clock;
// What is logged from here on only.
struct cleared_msgbuf {
    cleared_msgbuf() { memset(ktest_log::own_msgbuf::buf, 0, sizeof ktest_log::own_msgbuf::buf); }
};
struct own_msgbuf : cleared_msgbuf, ktest_log::own_msgbuf {};

const uint8_t kPeerMac[6] = {0x02, 0x00, 0x5e, 0x00, 0x53, 0x01};
const uint8_t kOtherMac[6] = {0x02, 0x00, 0x5e, 0x00, 0x53, 0x02};
constexpr uint8_t kNS = 135, kNA = 136, kRA = 134;
constexpr uint8_t kQuery = 130, kReport = 131, kDone = 132;
constexpr uint8_t kNaSolicited = 0x40, kNaOverride = 0x20;

struct ifnet* nif;

void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

struct in6_addr a6(uint16_t w0, uint16_t w1, uint16_t w2, uint16_t w3, uint16_t w4, uint16_t w5, uint16_t w6,
                   uint16_t w7) {
    const uint16_t w[8] = {w0, w1, w2, w3, w4, w5, w6, w7};
    struct in6_addr a;
    for (int i = 0; i < 8; i++) put16(&a.s6_addr[2 * i], w[i]);
    return a;
}
// 2001:db8:<net>::<host>
struct in6_addr global(uint16_t net, uint16_t host) { return a6(0x2001, 0xdb8, net, 0, 0, 0, 0, host); }
const struct in6_addr kUnspec = {};
struct in6_addr all_nodes() { return a6(0xff02, 0, 0, 0, 0, 0, 0, 1); }
struct in6_addr all_routers() { return a6(0xff02, 0, 0, 0, 0, 0, 0, 2); }
struct in6_addr solicited(const struct in6_addr& a) {
    struct in6_addr s = a6(0xff02, 0, 0, 0, 0, 1, 0xff00, 0);
    memcpy(&s.s6_addr[13], &a.s6_addr[13], 3);
    return s;
}
// The modified EUI-64 identifier of a MAC after a 64-bit prefix.
struct in6_addr eui64(struct in6_addr prefix, const uint8_t* mac) {
    prefix.s6_addr[8] = mac[0] ^ 0x02;
    prefix.s6_addr[9] = mac[1];
    prefix.s6_addr[10] = mac[2];
    prefix.s6_addr[11] = 0xff;
    prefix.s6_addr[12] = 0xfe;
    memcpy(&prefix.s6_addr[13], mac + 3, 3);
    return prefix;
}
struct in6_addr peer_ll() { return eui64(a6(0xfe80, 0, 0, 0, 0, 0, 0, 0), kPeerMac); }
// The in-kernel form of a link-scope address: the zone in bytes 2-3.
struct in6_addr zoned(struct in6_addr a) {
    (void)in6_setscope(&a, nif, nullptr);
    return a;
}
struct in6_addr ours() { return global(0x56, 2); }

const uint8_t* our_mac() { return reinterpret_cast<const uint8_t*>(CLLADDR(nif->if_sadl)); }

bool same(const uint8_t* p, const struct in6_addr& a) { return memcmp(p, a.s6_addr, 16) == 0; }

// ---- Frames in.

uint16_t icmp6_sum(const struct in6_addr& src, const struct in6_addr& dst, const uint8_t* msg, size_t len) {
    uint32_t sum = 0;
    auto add = [&sum](const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; i++) sum += (i & 1) ? p[i] : static_cast<uint32_t>(p[i]) << 8;
    };
    add(src.s6_addr, 16);
    add(dst.s6_addr, 16);
    uint8_t tail[8] = {};
    put32(tail, static_cast<uint32_t>(len));
    tail[7] = IPPROTO_ICMPV6;
    add(tail, 8);
    add(msg, len);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

struct frame {
    uint8_t b[160] = {};
    size_t len = 0;
};

// An ICMPv6 message msg (checksum filled here) from src to dst in an
// Ethernet frame from smac; with a router alert the hop-by-hop header
// MLD carries comes first.
frame icmp6_frame(const uint8_t* smac, const struct in6_addr& src, const struct in6_addr& dst, uint8_t hlim,
                  uint8_t* msg, size_t mlen, bool router_alert = false) {
    frame f;
    if (dst.s6_addr[0] == 0xff) {
        f.b[0] = f.b[1] = 0x33;
        memcpy(f.b + 2, &dst.s6_addr[12], 4);
    } else {
        memcpy(f.b, our_mac(), 6);
    }
    memcpy(f.b + 6, smac, 6);
    put16(f.b + 12, 0x86dd);
    uint8_t* ip = f.b + 14;
    ip[0] = 0x60;
    const size_t hbh = router_alert ? 8 : 0;
    put16(ip + 4, static_cast<uint32_t>(hbh + mlen));
    ip[6] = router_alert ? IPPROTO_HOPOPTS : IPPROTO_ICMPV6;
    ip[7] = hlim;
    memcpy(ip + 8, src.s6_addr, 16);
    memcpy(ip + 24, dst.s6_addr, 16);
    if (router_alert) {
        const uint8_t h[8] = {IPPROTO_ICMPV6, 0, 5, 2, 0, 0, 1, 0};
        memcpy(ip + 40, h, 8);
    }
    put16(msg + 2, 0);
    put16(msg + 2, icmp6_sum(src, dst, msg, mlen));
    memcpy(ip + 40 + hbh, msg, mlen);
    f.len = 14 + 40 + hbh + mlen;
    return f;
}

void pass_ticks(int ticks) {
    while (ticks > 0) {
        const int n = ticks > 100 * hz ? 100 * hz : ticks;
        (void)kpause("nd6b", false, n, nullptr);
        ticks -= n;
    }
}
void pass_seconds(int s) { pass_ticks(s * hz); }

// As the NIC hands a frame up: the buffer word aligned, so the IPv6
// header sits at 2 mod 4.
void receive(const frame& f) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    if (f.len + 3 > MHLEN) m_clget(m, MBUF_WAIT);
    m->m_data = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(m->m_data) + 3) & ~uintptr_t{3});
    memcpy(m->m_data, f.b, f.len);
    m->m_len = m->m_pkthdr.pktlen = static_cast<int>(f.len);
    m->m_pkthdr.rcvif = nif;
    const int s = splnet();
    nif->if_input(nif, m);
    splx(s);
    pass_ticks(2);
}

// Solicitation for target from src (:: for detection, with no option).
void send_ns(const struct in6_addr& src, const struct in6_addr& dst, const struct in6_addr& target,
             const uint8_t* smac = kPeerMac, uint8_t hlim = 255) {
    uint8_t m[32] = {kNS};
    memcpy(m + 8, target.s6_addr, 16);
    size_t len = 24;
    if (memcmp(&src, &kUnspec, 16) != 0) {
        m[24] = 1;
        m[25] = 1;
        memcpy(m + 26, smac, 6);
        len = 32;
    }
    receive(icmp6_frame(smac, src, dst, hlim, m, len));
}

// Advertisement for target; with lladdr the target link-layer option.
void send_na(const struct in6_addr& src, const struct in6_addr& dst, const struct in6_addr& target, uint8_t flags,
             const uint8_t* lladdr, const uint8_t* smac = kPeerMac) {
    uint8_t m[32] = {kNA};
    m[4] = flags;
    memcpy(m + 8, target.s6_addr, 16);
    size_t len = 24;
    if (lladdr != nullptr) {
        m[24] = 2;
        m[25] = 1;
        memcpy(m + 26, lladdr, 6);
        len = 32;
    }
    receive(icmp6_frame(smac, src, dst, 255, m, len));
}

struct prefix_option {
    struct in6_addr prefix;
    uint32_t valid, preferred;
};

// A router advertisement from the peer's link-local address to ff02::1
// with its source link-layer option and the prefixes (on-link and
// autonomous, /64).
void send_ra(uint16_t router_lifetime, const prefix_option* pi, int npi) {
    uint8_t m[16 + 8 + 2 * 32] = {kRA};
    m[4] = 64;
    put16(m + 6, router_lifetime);
    m[16] = 1;
    m[17] = 1;
    memcpy(m + 18, kPeerMac, 6);
    size_t len = 24;
    for (int i = 0; i < npi && i < 2; i++, len += 32) {
        uint8_t* o = m + len;
        o[0] = 3;
        o[1] = 4;
        o[2] = 64;
        o[3] = 0x80 | 0x40;
        put32(o + 4, pi[i].valid);
        put32(o + 8, pi[i].preferred);
        memcpy(o + 16, pi[i].prefix.s6_addr, 16);
    }
    receive(icmp6_frame(kPeerMac, peer_ll(), all_nodes(), 255, m, len));
}

// ---- Frames out.

struct sent_frame {
    uint8_t b[160];
    size_t len;
    bool ip6() const { return len >= 54 && get16(b + 12) == 0x86dd; }
    const uint8_t* ip() const { return b + 14; }
    uint8_t hlim() const { return ip()[7]; }
    const uint8_t* src() const { return ip() + 8; }
    const uint8_t* dst() const { return ip() + 24; }
    bool router_alert() const {
        const uint8_t* h = ip() + 40;
        return ip6() && ip()[6] == IPPROTO_HOPOPTS && len >= 62 && h[0] == IPPROTO_ICMPV6 &&
               ((h[2] == 5 && h[3] == 2 && get16(h + 4) == 0) || (h[4] == 5 && h[5] == 2 && get16(h + 6) == 0));
    }
    // The ICMPv6 message, after an optional hop-by-hop header; NULL when
    // there is none.
    const uint8_t* icmp() const {
        if (!ip6()) return nullptr;
        if (ip()[6] == IPPROTO_ICMPV6) return ip() + 40;
        if (ip()[6] == IPPROTO_HOPOPTS && len >= 62 && ip()[40] == IPPROTO_ICMPV6) return ip() + 40 + 8 * (ip()[41] + 1);
        return nullptr;
    }
    int type() const { return icmp() != nullptr ? icmp()[0] : -1; }
    size_t icmp_len() const { return icmp() != nullptr ? len - static_cast<size_t>(icmp() - b) : 0; }
    // The link-layer address of an ND option of the given type, or NULL.
    const uint8_t* ll_option(uint8_t opt) const {
        const uint8_t* m = icmp();
        if (m == nullptr || icmp_len() < 32 || m[24] != opt || m[25] != 1) return nullptr;
        return m + 26;
    }
    bool checksum_ok() const {
        struct in6_addr s, d;
        memcpy(s.s6_addr, src(), 16);
        memcpy(d.s6_addr, dst(), 16);
        uint8_t copy[120];
        const size_t n = icmp_len() < sizeof copy ? icmp_len() : sizeof copy;
        memcpy(copy, icmp(), n);
        const uint16_t got = get16(copy + 2);
        put16(copy + 2, 0);
        return icmp6_sum(s, d, copy, n) == got;
    }
};

// Reports of the groups our addresses join come and go at random times;
// only the cases about MLD look at them.
bool mld(struct mbuf* m) {
    uint8_t h[14 + 40 + 8 + 1];
    if (m->m_pkthdr.pktlen < static_cast<int>(sizeof h)) return false;
    m_copydata(m, 0, sizeof h, h);
    const uint8_t type = h[14 + 40 + 8];
    return get16(h + 12) == 0x86dd && h[14 + 6] == IPPROTO_HOPOPTS && type >= kQuery && type <= kDone;
}

struct sent_frames {
    sent_frame f[32];
    int n = 0;
    bool with_mld = false;
    void take() {
        n = 0;
        while (struct mbuf* m = etest_take(nif)) {
            if (!with_mld && mld(m)) {
                m_freem(m);
                continue;
            }
            if (n < 32) {
                sent_frame& s = f[n++];
                s.len = static_cast<size_t>(m->m_pkthdr.pktlen);
                if (s.len > sizeof s.b) s.len = sizeof s.b;
                m_copydata(m, 0, static_cast<int>(s.len), s.b);
            }
            m_freem(m);
        }
    }
    int count(int type) const {
        int c = 0;
        for (int i = 0; i < n; i++) c += f[i].type() == type ? 1 : 0;
        return c;
    }
    const sent_frame* first(int type) const {
        for (int i = 0; i < n; i++)
            if (f[i].type() == type) return &f[i];
        return nullptr;
    }
    // Solicitations for target.
    int ns_for(const struct in6_addr& target) const {
        int c = 0;
        for (int i = 0; i < n; i++) c += f[i].type() == kNS && same(f[i].icmp() + 8, target) ? 1 : 0;
        return c;
    }
    // Datagrams that are not ICMPv6.
    int data() const {
        int c = 0;
        for (int i = 0; i < n; i++) c += f[i].ip6() && f[i].icmp() == nullptr ? 1 : 0;
        return c;
    }
};

// Removes a neighbour entry, so that its probes do not run into later cases.
void forget(struct llinfo_nd6* ln) {
    mutex_enter(softnet_lock);
    (void)nd6_free(ln->ln_rt, 0);
    mutex_exit(softnet_lock);
}

void drain() {
    while (struct mbuf* m = etest_take(nif)) m_freem(m);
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

struct sockaddr_in6 sin6_of(const struct in6_addr& a, uint16_t port) {
    struct sockaddr_in6 s = {};
    s.sin6_len = sizeof s;
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(port);
    s.sin6_addr = a;
    return s;
}

int add_address(const struct in6_addr& a, uint32_t flags = 0) {
    struct in6_alias_request r = {};
    strlcpy(r.name, nif->if_xname, sizeof r.name);
    r.addr = sin6_of(a);
    r.prefixmask = sin6_of(a6(0xffff, 0xffff, 0xffff, 0xffff, 0, 0, 0, 0));
    r.flags = flags;
    r.lifetime.valid_time = r.lifetime.pref_time = IN6_LIFETIME_INFINITE;
    return in6_control(nullptr, SIOCAIFADDR_IN6, &r, nif);
}
int delete_address(const struct in6_addr& a) {
    struct in6_if_request r = {};
    strlcpy(r.name, nif->if_xname, sizeof r.name);
    r.u.addr = sin6_of(a);
    return in6_control(nullptr, SIOCDIFADDR_IN6, &r, nif);
}

struct in6_ifaddr* address(const struct in6_addr& a) {
    const struct in6_addr z = IN6_IS_ADDR_LINKLOCAL(&a) ? zoned(a) : a;
    return in6ifa_ifpwithaddr(nif, &z);
}

// The neighbour entry of a (zone added for link-local), or NULL.
struct llinfo_nd6* neighbour(const struct in6_addr& a) {
    const struct in6_addr z = IN6_IS_ADDR_LINKLOCAL(&a) ? zoned(a) : a;
    struct rtentry* rt = nd6_lookup(&z, 0, nif);
    return rt != nullptr ? static_cast<struct llinfo_nd6*>(rt->rt_llinfo) : nullptr;
}

// Time for detection of our address to end (delay below a second, one
// probe, a second's wait).
void wait_for_dad() { pass_ticks(3 * hz); }

// etest6 up with 2001:db8:56::2/64, its frames kept, once per boot.
bool nif_up() {
    if (nif != nullptr) return true;
    socket_test_setup();
    if_etest_attach();
    if (ifunit("etest6") == nullptr && if_clone_create("etest6") != 0) return false;
    struct ifnet* ifp = ifunit("etest6");
    if (ifp == nullptr || if_flags_set(ifp, static_cast<short>(ifp->if_flags | IFF_UP)) != 0) return false;
    // Our own addresses' routes go through lo0, as a booted system has it.
    if (inet_loopback_up() != 0) return false;
    nif = ifp;
    etest_keep(ifp, 32);
    if (add_address(ours()) != 0) return false;
    wait_for_dad();
    drain();
    return true;
}


// ---- Kernel sockets.

struct socket* udp6_socket() {
    struct socket* so = nullptr;
    return socreate(AF_INET6, &so, SOCK_DGRAM, 0, curlwp, nullptr) == 0 ? so : nullptr;
}

int send_to(struct socket* so, const struct in6_addr& to, const char* text) {
    const size_t len = strlen(text);
    struct iovec iov = {const_cast<char*>(text), len};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = len;
    uio.uio_rw = UIO_WRITE;
    uio_setup_sysspace(&uio);
    struct mbuf* nam = m_get(MBUF_WAIT, MT_SONAME);
    const struct sockaddr_in6 s = sin6_of(to, 9);
    memcpy(mtod(nam, void*), &s, sizeof s);
    nam->m_len = sizeof s;
    const int error = sosend(so, nam, &uio, nullptr, nullptr, 0, curlwp);
    m_freem(nam);
    return error;
}

// The UDP payload of a sent datagram.
const uint8_t* udp_payload(const sent_frame& f) { return f.ip() + 48; }

}  // namespace

// A solicitation for our address is answered at once to its source with
// the solicited and override flags, hop limit 255 and our link-layer
// address; the asker lands in the cache with the address it gave.  One
// with another hop limit is not answered.
KTEST_AT(nd6_board, solicitation_for_our_address_is_answered, KTEST_POINT_ROOT) {
    INET6_BOARD_CASE_START(nif_up());
    const struct in6_addr peer = global(0x56, 1);
    send_ns(peer, solicited(ours()), ours(), kPeerMac, 64);
    sent_frames s;
    s.take();
    KT_EXPECT_EQ(s.count(kNA), 0);

    send_ns(peer, solicited(ours()), ours());
    s.take();
    KT_ASSERT_EQ(s.count(kNA), 1);
    const sent_frame& na = *s.first(kNA);
    KT_EXPECT_MEMEQ(na.b, kPeerMac, 6);
    KT_EXPECT_MEMEQ(na.b + 6, our_mac(), 6);
    KT_EXPECT_EQ(na.hlim(), 255);
    KT_EXPECT_TRUE(same(na.src(), ours()));
    KT_EXPECT_TRUE(same(na.dst(), peer));
    KT_EXPECT_EQ(na.icmp()[1], 0);
    KT_EXPECT_EQ(na.icmp()[4], kNaSolicited | kNaOverride);
    KT_EXPECT_TRUE(same(na.icmp() + 8, ours()));
    KT_ASSERT_TRUE(na.ll_option(2) != nullptr);
    KT_EXPECT_MEMEQ(na.ll_option(2), our_mac(), 6);
    KT_EXPECT_TRUE(na.checksum_ok());

    // The asker is cached with the address it gave, and the answer to it
    // already used the entry.
    struct llinfo_nd6* ln = neighbour(peer);
    KT_ASSERT_TRUE(ln != nullptr);
    KT_EXPECT_EQ(ln->ln_state, ND_STATE_DELAY);
    const auto* gw = satosdl(ln->ln_rt->rt_gateway);
    KT_EXPECT_EQ(gw->sdl_alen, 6);
    KT_EXPECT_MEMEQ(CLLADDR(gw), kPeerMac, 6);
    forget(ln);
}

// A neighbour that never answers: one multicast solicitation however many
// packets wait, the newest of them held; two more a second apart; then
// the entry goes and the held packet comes back to its source as address
// unreachable.  Every buffer is freed again.
KTEST_AT(nd6_board, unanswered_resolution_reports_address_unreachable, KTEST_POINT_ROOT) {
    INET6_BOARD_CASE_START(nif_up());
    drain();
    const unsigned mb0 = outstanding(mb_cache);
    const int inuse0 = nd6_inuse;
    const uint64_t unreach_out0 = stat_of(icmp6stat_percpu, ICMP6_STAT_OUTHIST + 1);
    const uint64_t unreach_in0 = stat_of(icmp6stat_percpu, ICMP6_STAT_INHIST + 1);
    const struct in6_addr silent = global(0x56, 9);
    struct socket* so = udp6_socket();
    KT_ASSERT_TRUE(so != nullptr);
    sent_frames s;
    KT_EXPECT_EQ(send_to(so, silent, "one"), 0);
    KT_EXPECT_EQ(send_to(so, silent, "two"), 0);
    KT_EXPECT_EQ(send_to(so, silent, "three"), 0);
    const int t0 = hardclock_ticks;
    s.take();
    KT_EXPECT_EQ(s.n, 1);
    KT_EXPECT_EQ(s.ns_for(silent), 1);
    if (const sent_frame* ns = s.first(kNS)) {
        const struct in6_addr group = solicited(silent);
        const uint8_t mac[6] = {0x33, 0x33, group.s6_addr[12], group.s6_addr[13], group.s6_addr[14],
                                group.s6_addr[15]};
        KT_EXPECT_MEMEQ(ns->b, mac, 6);
        KT_EXPECT_TRUE(same(ns->dst(), group));
        KT_EXPECT_TRUE(same(ns->src(), ours()));
        KT_EXPECT_EQ(ns->hlim(), 255);
        KT_ASSERT_TRUE(ns->ll_option(1) != nullptr);
        KT_EXPECT_MEMEQ(ns->ll_option(1), our_mac(), 6);
        KT_EXPECT_TRUE(ns->checksum_ok());
    }
    struct llinfo_nd6* ln = neighbour(silent);
    KT_ASSERT_TRUE(ln != nullptr);
    KT_EXPECT_EQ(ln->ln_state, ND_STATE_INCOMPLETE);
    KT_ASSERT_TRUE(ln->ln_held != nullptr);
    KT_EXPECT_TRUE(ln->ln_held->m_nextpkt == nullptr);
    KT_EXPECT_EQ(ln->ln_held->m_pkthdr.pktlen, 40 + 8 + 5);

    // Up to a tick of our own from t0.
    auto until = [t0](int tick) { pass_ticks(tick - (hardclock_ticks - t0)); };
    for (int sec = 1; sec <= 2; sec++) {
        until(sec * hz - 2);
        s.take();
        KT_EXPECT_EQ(s.n, 0);
        until(sec * hz + 2);
        s.take();
        KT_EXPECT_EQ(s.ns_for(silent), 1);
        KT_EXPECT_TRUE(neighbour(silent) != nullptr);
    }
    until(3 * hz + 4);
    s.take();
    // Nothing on the wire: the error for our own address stays inside.
    KT_EXPECT_EQ(s.n, 0);
    KT_EXPECT_TRUE(neighbour(silent) == nullptr);
    KT_EXPECT_EQ(nd6_inuse, inuse0);
    // The error went to our own address and came back in.
    KT_EXPECT_EQ(stat_of(icmp6stat_percpu, ICMP6_STAT_OUTHIST + 1) - unreach_out0, 1u);
    KT_EXPECT_EQ(stat_of(icmp6stat_percpu, ICMP6_STAT_INHIST + 1) - unreach_in0, 1u);
    soclose(so);
    pass_ticks(2);
    drain();
    KT_EXPECT_EQ(outstanding(mb_cache), mb0);
}

// Resolution answered: the held packet leaves for the advertised address
// and the entry is REACHABLE; after the reachable time it is STALE, a
// packet makes it DELAY (and goes out at once), five seconds later PROBE
// with unicast solicitations a second apart, and after the third
// unanswered one the entry is gone.
KTEST_AT(nd6_board, answered_resolution_then_unreachability_detection, KTEST_POINT_ROOT) {
    INET6_BOARD_CASE_START(nif_up());
    const struct in6_addr nb = global(0x56, 7);
    struct socket* so = udp6_socket();
    KT_ASSERT_TRUE(so != nullptr);
    sent_frames s;
    KT_EXPECT_EQ(send_to(so, nb, "old"), 0);
    KT_EXPECT_EQ(send_to(so, nb, "new"), 0);
    s.take();
    KT_EXPECT_EQ(s.ns_for(nb), 1);
    KT_EXPECT_EQ(s.data(), 0);

    send_na(nb, ours(), nb, kNaSolicited | kNaOverride, kOtherMac, kOtherMac);
    s.take();
    KT_ASSERT_EQ(s.data(), 1);
    KT_EXPECT_MEMEQ(s.f[0].b, kOtherMac, 6);
    KT_EXPECT_TRUE(same(s.f[0].dst(), nb));
    KT_EXPECT_MEMEQ(udp_payload(s.f[0]), "new", 3);
    struct llinfo_nd6* ln = neighbour(nb);
    KT_ASSERT_TRUE(ln != nullptr);
    KT_EXPECT_EQ(ln->ln_state, ND_STATE_REACHABLE);
    KT_EXPECT_TRUE(ln->ln_held == nullptr);

    const uint32_t reachable = ND_IFINFO(nif)->reachable_time;
    // (r & 29696 + 14848) / 1000 for the base of 30 s: 14 to 44.
    KT_EXPECT_GE(reachable, 14u);
    KT_EXPECT_LE(reachable, 44u);
    pass_seconds(static_cast<int>(reachable) - 1);
    KT_EXPECT_EQ(ln->ln_state, ND_STATE_REACHABLE);
    pass_seconds(2);
    KT_EXPECT_EQ(ln->ln_state, ND_STATE_STALE);
    s.take();
    KT_EXPECT_EQ(s.n, 0);

    KT_EXPECT_EQ(send_to(so, nb, "use"), 0);
    s.take();
    KT_EXPECT_EQ(ln->ln_state, ND_STATE_DELAY);
    KT_EXPECT_EQ(s.data(), 1);
    KT_EXPECT_EQ(s.n, 1);
    pass_ticks(5 * hz - 4);
    s.take();
    KT_EXPECT_EQ(s.n, 0);
    KT_EXPECT_EQ(ln->ln_state, ND_STATE_DELAY);
    for (int probe = 1; probe <= 3; probe++) {
        pass_ticks(probe == 1 ? 6 : hz);
        s.take();
        KT_EXPECT_EQ(ln->ln_state, ND_STATE_PROBE);
        KT_EXPECT_EQ(s.ns_for(nb), 1);
        if (const sent_frame* ns = s.first(kNS)) {
            KT_EXPECT_MEMEQ(ns->b, kOtherMac, 6);
            KT_EXPECT_TRUE(same(ns->dst(), nb));
            KT_EXPECT_EQ(ns->hlim(), 255);
        }
    }
    pass_ticks(hz);
    s.take();
    KT_EXPECT_EQ(s.n, 0);
    KT_EXPECT_TRUE(neighbour(nb) == nullptr);
    soclose(so);
}

// A new address is tentative: one probe from :: to its solicited-node
// group within the first second, without a link-layer option, and usable
// a retransmit time after it.  The end of detection announces it without
// failing to find its host route.
KTEST_AT(nd6_board, new_address_is_probed_once_then_usable, KTEST_POINT_ROOT) {
    INET6_BOARD_CASE_START(nif_up());
    own_msgbuf log;
    const struct in6_addr a = global(0x56, 0x10);
    KT_ASSERT_EQ(add_address(a), 0);
    struct in6_ifaddr* ia = address(a);
    KT_ASSERT_TRUE(ia != nullptr);
    KT_EXPECT_NE(ia->flags6 & IN6_IFF_TENTATIVE, 0u);
    sent_frames s;
    int probe_at = -1;
    const int t0 = hardclock_ticks;
    while (hardclock_ticks - t0 < 2 * hz && probe_at < 0) {
        pass_ticks(1);
        s.take();
        if (s.ns_for(a) > 0) probe_at = hardclock_ticks - t0;
    }
    KT_ASSERT_GE(probe_at, 0);
    KT_EXPECT_LE(probe_at, hz + 1);
    KT_EXPECT_EQ(s.ns_for(a), 1);
    const sent_frame& ns = *s.first(kNS);
    KT_EXPECT_TRUE(same(ns.src(), kUnspec));
    KT_EXPECT_TRUE(same(ns.dst(), solicited(a)));
    KT_EXPECT_EQ(ns.hlim(), 255);
    KT_EXPECT_EQ(ns.icmp_len(), 24u);
    KT_EXPECT_TRUE(ns.checksum_ok());
    KT_EXPECT_NE(ia->flags6 & IN6_IFF_TENTATIVE, 0u);
    pass_ticks(hz - 3);
    KT_EXPECT_NE(ia->flags6 & IN6_IFF_TENTATIVE, 0u);
    pass_ticks(5);
    KT_EXPECT_EQ(ia->flags6 & (IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED), 0u);
    s.take();
    KT_EXPECT_EQ(s.ns_for(a), 0);
    KT_EXPECT_EQ(log.count("RTM_GET operation failed"), 0);
    KT_EXPECT_EQ(delete_address(a), 0);
}

// Sets or clears the interface's IPv6-off flag as the neighbour-discovery
// request does; the other flags stay.
int set_ipv6_off(bool off) {
    struct in6_ndireq nd = {};
    strlcpy(nd.ifname, nif->if_xname, sizeof nd.ifname);
    const uint32_t flags = ND_IFINFO(nif)->flags;
    nd.ndi.flags = off ? flags | NDF_IPV6_DISABLED : flags & ~NDF_IPV6_DISABLED;
    return nd6_ioctl(SIOCSIFINFO_FLAGS, &nd, nif);
}

// Solicitations for a sent over the next ticks.
int probes_for(const struct in6_addr& a, int ticks) {
    int probes = 0;
    for (int i = 0; i < ticks; i++) {
        pass_ticks(1);
        sent_frames s;
        s.take();
        probes += s.ns_for(a);
    }
    return probes;
}

// An address added while IPv6 is off on the interface is not probed and
// stays tentative, not passing a detection that never ran; turned on,
// the interface probes it and it comes into use.
KTEST_AT(nd6_board, address_added_with_ipv6_off_waits_for_it, KTEST_POINT_ROOT) {
    INET6_BOARD_CASE_START(nif_up());
    const struct in6_addr a = global(0x56, 0x11);
    KT_ASSERT_EQ(set_ipv6_off(true), 0);
    KT_ASSERT_EQ(add_address(a), 0);
    struct in6_ifaddr* ia = address(a);
    KT_ASSERT_TRUE(ia != nullptr);
    KT_EXPECT_EQ(probes_for(a, 3 * hz), 0);
    KT_EXPECT_EQ(ia->flags6 & (IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED), static_cast<uint32_t>(IN6_IFF_TENTATIVE));
    KT_ASSERT_EQ(set_ipv6_off(false), 0);
    KT_EXPECT_EQ(probes_for(a, 3 * hz), 1);
    KT_EXPECT_EQ(ia->flags6 & (IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED), 0u);
    KT_EXPECT_EQ(delete_address(a), 0);
    drain();
}

// A NIC whose PHY reports the link as soon as the chip is initialised,
// which happens while an interface's first address is being set up: the
// change from unknown to up detaches the addresses before the new one is
// in service.  Neither the link-local address made when the interface
// comes up nor a first address given to an interface still down may be
// announced before its host route exists.
static int (*etest_init_fn)(struct ifnet*);
static int init_with_link(struct ifnet* ifp) {
    const int error = etest_init_fn(ifp);
    if_link_state_change(ifp, LINK_STATE_UP);
    return error;
}

KTEST_AT(nd6_board, first_addresses_announced_once_in_service, KTEST_POINT_ROOT) {
    INET6_BOARD_CASE_START(nif_up());
    const char* const names[2] = {"etest7", "etest12"};
    for (int i = 0; i < 2; i++) {
        own_msgbuf log;
        KT_ASSERT_TRUE(ifunit(names[i]) == nullptr);
        KT_ASSERT_EQ(if_clone_create(names[i]), 0);
        struct ifnet* ifp = ifunit(names[i]);
        KT_ASSERT_TRUE(ifp != nullptr);
        etest_init_fn = ifp->if_init;
        ifp->if_init = init_with_link;
        struct in6_addr a;
        if (i == 0) {
            KT_ASSERT_EQ(if_flags_set(ifp, static_cast<short>(ifp->if_flags | IFF_UP)), 0);
            const struct in6_ifaddr* ll = in6ifa_ifpforlinklocal(ifp, 0);
            KT_ASSERT_TRUE(ll != nullptr);
            a = ll->addr.sin6_addr;
        } else {
            struct ifnet* const saved = nif;
            nif = ifp;
            a = global(0x59, 2);
            KT_EXPECT_EQ(add_address(a), 0);
            nif = saved;
        }
        const struct in6_ifaddr* ia = in6ifa_ifpwithaddr(ifp, &a);
        KT_ASSERT_TRUE(ia != nullptr);
        KT_EXPECT_EQ(ifp->if_link_state, LINK_STATE_UP);
        KT_EXPECT_NE(ia->flags6 & IN6_IFF_TENTATIVE, 0u);
        pass_seconds(3);
        KT_EXPECT_EQ(ia->flags6 & (IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED | IN6_IFF_DETACHED), 0u);
        KT_EXPECT_EQ(log.count("RTM_GET operation failed"), 0);
        // Its own host route, on the loopback.
        const struct sockaddr_in6 s = sin6_of(a);
        struct rtentry* rt = rtalloc1(reinterpret_cast<const struct sockaddr*>(&s), 0);
        KT_ASSERT_TRUE(rt != nullptr);
        KT_EXPECT_NE(rt->rt_flags & RTF_HOST, 0);
        KT_EXPECT_TRUE(rt->rt_ifp == lo0ifp);
        rtfree(rt);
    }
}

// Detection that hears of another owner: a probe of another node before
// ours fails the address at once, one after ours only counts and fails it
// when detection ends; an advertisement fails it at once.  Either way the address is duplicated,
// not tentative, and the failure is logged.  Our own probe coming back
// (its source our address) changes nothing.
KTEST_AT(nd6_board, detection_finds_duplicates_and_ignores_our_probe, KTEST_POINT_ROOT) {
    INET6_BOARD_CASE_START(nif_up());
    enum answer { ns_before_probe, ns_after_probe, na, own_probe };
    const struct {
        answer how;
        uint16_t host;
        bool duplicated;
        const char* logged;  // after "etest6: "
    } cases[] = {
        {ns_before_probe, 0x20, true, "DAD detected duplicate IPv6 address 2001:db8:56::20: NS in/out=0/0, NA in=0\n"},
        {ns_after_probe, 0x21, true, "DAD detected duplicate IPv6 address 2001:db8:56::21: NS in/out=1/1, NA in=0\n"},
        {na, 0x22, true, "DAD detected duplicate IPv6 address 2001:db8:56::22: NS in/out=0/1, NA in=1\n"},
        {own_probe, 0x23, false, nullptr},
    };
    for (const auto& c : cases) {
        own_msgbuf log;
        const struct in6_addr a = global(0x56, c.host);
        struct in6_ifaddr* ia = nullptr;
        sent_frames s;
        if (c.how == ns_before_probe) {
            // Within the tick before our own probe: a duplicate at once, and
            // ours is never sent.  Should the clock tick in between and our
            // probe go first, that is another case (and logs nothing): try
            // again.
            for (int attempt = 0; attempt < 3; attempt++) {
                KT_ASSERT_EQ(add_address(a), 0);
                ia = address(a);
                KT_ASSERT_TRUE(ia != nullptr);
                send_ns(kUnspec, solicited(a), a);
                s.take();
                if (s.ns_for(a) == 0) break;
                KT_EXPECT_EQ(delete_address(a), 0);
                pass_ticks(2);
            }
            KT_EXPECT_EQ(ia->flags6 & (IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED),
                         static_cast<uint32_t>(IN6_IFF_DUPLICATED));
        } else {
            KT_ASSERT_EQ(add_address(a), 0);
            ia = address(a);
            KT_ASSERT_TRUE(ia != nullptr);
        }
        // Our probe has gone (within a second and a tick).
        for (int t = 0; t < hz + 2 && s.ns_for(a) == 0; t++) {
            pass_ticks(1);
            s.take();
        }
        KT_EXPECT_EQ(s.ns_for(a), c.how == ns_before_probe ? 0 : 1);
        switch (c.how) {
            case ns_before_probe:
                break;
            case ns_after_probe:
                send_ns(kUnspec, solicited(a), a);
                KT_EXPECT_NE(ia->flags6 & IN6_IFF_TENTATIVE, 0u);
                KT_EXPECT_EQ(ia->flags6 & IN6_IFF_DUPLICATED, 0u);
                break;
            case na:
                send_na(a, all_nodes(), a, kNaOverride, kPeerMac);
                KT_EXPECT_EQ(ia->flags6 & (IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED),
                             static_cast<uint32_t>(IN6_IFF_DUPLICATED));
                break;
            case own_probe:
                send_ns(a, solicited(a), a, our_mac());
                break;
        }
        pass_seconds(2);
        KT_EXPECT_EQ(ia->flags6 & (IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED),
                     c.duplicated ? static_cast<uint32_t>(IN6_IFF_DUPLICATED) : 0u);
        if (c.logged != nullptr) {
            char line[128];
            snprintf(line, sizeof line, "etest6: %s", c.logged);
            KT_EXPECT_EQ(log.count(line), 1);
            snprintf(line, sizeof line, "etest6: DAD complete for 2001:db8:56::%x - duplicate found\n", c.host);
            KT_EXPECT_EQ(log.count(line), 1);
            KT_EXPECT_EQ(log.count("etest6: manual intervention required\n"), 1);
        } else {
            KT_EXPECT_EQ(log.count("duplicate"), 0);
        }
        drain();
        if (!c.duplicated) {
            // Nor is our own probe answered once the address is in use.
            send_ns(a, solicited(a), a, our_mac());
            s.take();
            KT_EXPECT_EQ(s.count(kNA), 0);
        }
        // A duplicated address is never answered for.
        const struct in6_addr peer = global(0x56, 1);
        send_ns(peer, solicited(a), a);
        s.take();
        KT_EXPECT_EQ(s.count(kNA), c.duplicated ? 0 : 1);
        if (struct llinfo_nd6* ln = neighbour(peer)) forget(ln);
        KT_EXPECT_EQ(delete_address(a), 0);
    }
    drain();
}

// A router advertisement with two autonomous on-link prefixes gives an
// EUI-64 address in each and a default router; the router goes when its
// lifetime ends, the short prefix's address when its valid lifetime does.
// A later advertisement cannot cut the remaining valid lifetime of a
// long prefix below two hours, and one above two hours is taken as it is.
KTEST_AT(nd6_board, advertisement_configures_addresses_and_lifetimes_expire, KTEST_POINT_ROOT) {
    INET6_BOARD_CASE_START(nif_up());
    struct nd6_ifdata* ndi = ND_IFINFO(nif);
    const uint32_t flags0 = ndi->flags;
    ndi->flags |= NDF_OVERRIDE_RTADV | NDF_ACCEPT_RTADV;
    const struct in6_addr long_net = global(0x57, 0), short_net = global(0x58, 0);
    const prefix_option both[2] = {{long_net, 3 * 3600, 3 * 3600}, {short_net, 4, 2}};
    send_ra(3, both, 2);
    const struct in6_addr long_addr = eui64(long_net, our_mac()), short_addr = eui64(short_net, our_mac());
    struct in6_ifaddr* la = address(long_addr);
    KT_ASSERT_TRUE(la != nullptr);
    KT_ASSERT_TRUE(address(short_addr) != nullptr);
    KT_EXPECT_NE(la->flags6 & IN6_IFF_AUTOCONF, 0u);
    KT_EXPECT_EQ(la->lifetime.valid_time, 3u * 3600);
    const struct in6_addr router = zoned(peer_ll());
    const struct nd_defrouter* dr = defrouter_lookup(&router, nif);
    KT_ASSERT_TRUE(dr != nullptr);
    KT_EXPECT_EQ(dr->router_lifetime, 3u);
    // The default route goes through it.
    const struct sockaddr_in6 far = sin6_of(global(0x99, 1));
    struct rtentry* rt = rtalloc1(reinterpret_cast<const struct sockaddr*>(&far), 0);
    KT_ASSERT_TRUE(rt != nullptr);
    KT_EXPECT_NE(rt->rt_flags & RTF_GATEWAY, 0);
    const auto* gw = reinterpret_cast<const struct sockaddr_in6*>(rt->rt_gateway);
    KT_EXPECT_EQ(gw->sin6_family, AF_INET6);
    KT_EXPECT_TRUE(same(gw->sin6_addr.s6_addr, router));
    rtfree(rt);

    // Lifetimes end once their age is above them, as the once-a-second
    // timer sees it.
    pass_seconds(6);
    KT_EXPECT_TRUE(defrouter_lookup(&router, nif) == nullptr);
    KT_EXPECT_TRUE(address(short_addr) == nullptr);
    KT_ASSERT_TRUE(address(long_addr) == la);

    const struct {
        uint32_t advertised;
        uint32_t valid;  // the address's valid lifetime after it
    } rows[] = {
        {60, 2 * 3600},        // cut to two hours, not to a minute
        {5 * 3600, 5 * 3600},  // above two hours: taken
    };
    for (const auto& r : rows) {
        const prefix_option one[1] = {{long_net, r.advertised, r.advertised}};
        send_ra(0, one, 1);
        KT_EXPECT_EQ(la->lifetime.valid_time, r.valid);
    }
    KT_EXPECT_EQ(delete_address(long_addr), 0);
    ndi->flags = flags0;
    drain();
}

// Joining a group reports it (router alert, hop limit 1) and reports it
// again within ten seconds; a query is answered within its maximum
// response delay; leaving after our own report says done to ff02::2.
// ff02::1 is never reported.
KTEST_AT(nd6_board, group_reports_answer_queries_and_done_on_leave, KTEST_POINT_ROOT) {
    INET6_BOARD_CASE_START(nif_up());
    drain();
    struct in6_addr group = zoned(a6(0xff02, 0, 0, 0, 0, 0, 0xdb8, 0x56));
    int error = 0;
    struct in6_multi_mship* m = in6_joingroup(nif, &group, &error, 0);
    KT_ASSERT_TRUE(m != nullptr);
    const struct in6_addr wire_group = a6(0xff02, 0, 0, 0, 0, 0, 0xdb8, 0x56);
    const struct in6_addr our_ll = eui64(a6(0xfe80, 0, 0, 0, 0, 0, 0, 0), our_mac());
    sent_frames s;
    s.with_mld = true;
    s.take();
    KT_ASSERT_EQ(s.count(kReport), 1);
    const sent_frame& r = *s.first(kReport);
    KT_EXPECT_EQ(r.hlim(), 1);
    KT_EXPECT_TRUE(r.router_alert());
    KT_EXPECT_TRUE(same(r.dst(), wire_group));
    KT_EXPECT_TRUE(same(r.src(), our_ll));
    KT_EXPECT_TRUE(same(r.icmp() + 8, wire_group));
    KT_EXPECT_TRUE(r.checksum_ok());
    const uint8_t want[6] = {0x33, 0x33, wire_group.s6_addr[12], wire_group.s6_addr[13], wire_group.s6_addr[14],
                             wire_group.s6_addr[15]};
    KT_EXPECT_MEMEQ(r.b, want, 6);
    pass_seconds(10);
    s.take();
    KT_EXPECT_EQ(s.count(kReport), 1);
    pass_seconds(2);
    s.take();
    KT_EXPECT_EQ(s.count(kReport), 0);

    // A general query with a two-second maximum: one report for our group
    // (the solicited-node groups answer too), none for ff02::1.
    uint8_t q[24] = {kQuery};
    put16(q + 4, 2000);
    receive(icmp6_frame(kPeerMac, peer_ll(), all_nodes(), 1, q, sizeof q, true));
    int reported_at = -1;
    int reports = 0;
    const int t0 = hardclock_ticks;
    while (hardclock_ticks - t0 < 3 * hz) {
        pass_ticks(5);
        s.take();
        for (int i = 0; i < s.n; i++) {
            if (s.f[i].type() != kReport) continue;
            KT_EXPECT_FALSE(same(s.f[i].icmp() + 8, all_nodes()));
            if (!same(s.f[i].icmp() + 8, wire_group)) continue;
            reports++;
            if (reported_at < 0) reported_at = hardclock_ticks - t0;
        }
    }
    KT_EXPECT_EQ(reports, 1);
    KT_EXPECT_GE(reported_at, 0);
    KT_EXPECT_LE(reported_at, 2 * hz + 5);

    KT_EXPECT_EQ(in6_leavegroup(m), 0);
    s.take();
    KT_ASSERT_EQ(s.count(kDone), 1);
    const sent_frame& d = *s.first(kDone);
    KT_EXPECT_TRUE(same(d.dst(), all_routers()));
    KT_EXPECT_TRUE(same(d.icmp() + 8, wire_group));
    KT_EXPECT_EQ(d.hlim(), 1);
    KT_EXPECT_TRUE(d.router_alert());

    // Another listener's report answers for us: no done on leave.
    m = in6_joingroup(nif, &group, &error, 0);
    KT_ASSERT_TRUE(m != nullptr);
    uint8_t rep[24] = {kReport};
    memcpy(rep + 8, wire_group.s6_addr, 16);
    receive(icmp6_frame(kPeerMac, peer_ll(), wire_group, 1, rep, sizeof rep, true));
    s.take();
    KT_EXPECT_EQ(in6_leavegroup(m), 0);
    s.take();
    KT_EXPECT_EQ(s.count(kDone), 0);

    struct in6_addr all = zoned(all_nodes());
    m = in6_joingroup(nif, &all, &error, 0);
    KT_ASSERT_TRUE(m != nullptr);
    KT_EXPECT_EQ(in6_leavegroup(m), 0);
    pass_seconds(1);
    s.take();
    KT_EXPECT_EQ(s.n, 0);
}

// A STALE entry nobody uses is collected when its time is up; its route,
// entry and buffers go with it.
KTEST_AT(nd6_board, stale_entries_are_collected, KTEST_POINT_ROOT) {
    INET6_BOARD_CASE_START(nif_up());
    struct nd6_ifdata* ndi = ND_IFINFO(nif);
    const uint32_t reachable0 = ndi->reachable_time;
    const int gc0 = nd6_gctimer;
    ndi->reachable_time = 2;
    nd6_gctimer = 10;
    drain();
    const unsigned mb0 = outstanding(mb_cache);
    const int inuse0 = nd6_inuse;
    const struct in6_addr nb = global(0x56, 0x30);
    struct socket* so = udp6_socket();
    KT_ASSERT_TRUE(so != nullptr);
    KT_EXPECT_EQ(send_to(so, nb, "gc"), 0);
    send_na(nb, ours(), nb, kNaSolicited | kNaOverride, kOtherMac, kOtherMac);
    const struct llinfo_nd6* ln = neighbour(nb);
    KT_ASSERT_TRUE(ln != nullptr);
    KT_EXPECT_EQ(ln->ln_state, ND_STATE_REACHABLE);
    KT_EXPECT_EQ(nd6_inuse, inuse0 + 1);
    pass_seconds(3);
    KT_EXPECT_EQ(ln->ln_state, ND_STATE_STALE);
    pass_seconds(8);
    KT_EXPECT_TRUE(neighbour(nb) != nullptr);
    pass_seconds(2);
    KT_EXPECT_TRUE(neighbour(nb) == nullptr);
    KT_EXPECT_EQ(nd6_inuse, inuse0);
    soclose(so);
    drain();
    ndi->reachable_time = reachable0;
    nd6_gctimer = gc0;
    KT_EXPECT_EQ(outstanding(mb_cache), mb0);
}
