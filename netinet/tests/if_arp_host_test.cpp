// ARP on the host: the real routing table with the IPv4 table hooks, one
// Ethernet-like interface of the test's own whose output routine records
// every packet, and the callout wheel ticked by the host clock while
// time_uptime follows it, so the resolve timeline and the ageing run in
// virtual seconds.

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "kern/tests/kauth_test_support.h"
#include "kern/tests/msgbuf_capture.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/route.h"
#include "net/tests/log_rate_reset.h"
#include "net/tests/net_host_setup.h"
#include "netinet/if_inarp.h"
#include "sys/callout.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

extern "C" struct domain inetdomain;
extern "C" struct {
    struct llinfo_arp* lh_first;
} llinfo_arp;
extern "C" callout_t arptimer_ch;
extern "C" void arptimer(void*);

// The routing socket's announcements are not this test's business.
extern "C" {
void rt_missmsg(int, const struct rt_addrinfo*, int, int) {}
void rt_newaddrmsg(int, struct ifaddr*, int, struct rtentry*) {}
void rt_ifmsg(struct ifnet*) {}
void rt_ifannouncemsg(struct ifnet*, int) {}
}

namespace {

using bytes = std::vector<uint8_t>;

const uint8_t kMyMac[6] = {0x02, 0, 0, 0, 0, 0x01};
const uint8_t kPeerMac[6] = {0x02, 0, 0, 0, 0, 0x22};
const uint8_t kOtherMac[6] = {0x02, 0, 0, 0, 0, 0x33};
const uint8_t kBcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t x[4] = {a, b, c, d};
    uint32_t v;
    memcpy(&v, x, 4);
    return v;
}
const uint32_t kMe = ip4(192, 0, 2, 1);
const uint32_t kPeer = ip4(192, 0, 2, 2);
const uint32_t kSilent = ip4(192, 0, 2, 9);
const uint32_t kThird = ip4(192, 0, 2, 3);

bytes sin_bytes(uint32_t a, uint16_t other = 0) {
    struct sockaddr_inarp s = {};
    s.sin_len = sizeof s;
    s.sin_family = AF_INET;
    s.sin_addr = a;
    s.sin_other = other;
    const auto* p = reinterpret_cast<const uint8_t*>(&s);
    return bytes(p, p + sizeof s);
}
struct sockaddr* sa(bytes& b) { return reinterpret_cast<struct sockaddr*>(b.data()); }

// What the interface was asked to send.
struct Sent {
    int family;
    bytes data;
    bool bcast;
    uint32_t dst;  // family 2: the destination
    std::string ifname;
};
std::vector<Sent> sent;

int test_output(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry*) {
    Sent s{dst->sa_family, bytes(static_cast<size_t>(m->m_pkthdr.pktlen)), (m->m_flags & M_BCAST) != 0, 0,
           ifp->if_xname};
    m_copydata(m, 0, m->m_pkthdr.pktlen, s.data.data());
    if (dst->sa_family == AF_INET) memcpy(&s.dst, reinterpret_cast<const uint8_t*>(dst) + 4, 4);
    sent.push_back(s);
    m_freem(m);
    return 0;
}

// tst0: 192.0.2.1/24, 02:00:00:00:00:01.
struct World {
    struct ifnet ifp = {};
    struct ifaddr* ia = nullptr;
    struct ifaddr* dl = nullptr;
    bytes addr = sin_bytes(kMe), mask = sin_bytes(0xffffffu), bcast = sin_bytes(ip4(192, 0, 2, 255));
    bytes sdl = bytes(20, 0);
    uint32_t seq = 1;
};

World* world() {
    static World* w;
    if (w != nullptr) return w;
    w = new World;
    w->mask[1] = 0;
    strcpy(w->ifp.if_xname, "tst0");
    w->ifp.if_index = 1;
    w->ifp.if_type = IFT_ETHER;
    w->ifp.if_flags = IFF_UP | IFF_BROADCAST | IFF_RUNNING;
    w->ifp.if_addrlen = 6;
    w->ifp.if_mtu = 1500;
    w->ifp.if_output = test_output;
    w->ifp.if_broadcastaddr = kBcast;
    w->ifp.if_addrlist.tqh_last = &w->ifp.if_addrlist.tqh_first;
    auto* sdl = reinterpret_cast<struct sockaddr_dl*>(w->sdl.data());
    sdl->sdl_len = 20;
    sdl->sdl_family = AF_LINK;
    sdl->sdl_index = 1;
    sdl->sdl_type = IFT_ETHER;
    sdl->sdl_nlen = 4;
    memcpy(sdl->sdl_data, "tst0", 4);
    sdl->sdl_alen = 6;
    memcpy(sdl->sdl_data + 4, kMyMac, 6);
    w->ifp.if_sadl = sdl;
    auto mk = [&](struct sockaddr* a, struct sockaddr* m, struct sockaddr* d) {
        auto* ifa = static_cast<struct ifaddr*>(kern_malloc(sizeof(struct ifaddr), M_ZEROFILL));
        ifa->ifa_addr = a;
        ifa->ifa_netmask = m;
        ifa->ifa_dstaddr = d;
        ifa->ifa_ifp = &w->ifp;
        ifa->ifa_refcnt = 1;
        ifa->ifa_seqno = &w->seq;
        *w->ifp.if_addrlist.tqh_last = ifa;
        ifa->ifa_list.tqe_prev = w->ifp.if_addrlist.tqh_last;
        w->ifp.if_addrlist.tqh_last = &ifa->ifa_list.tqe_next;
        return ifa;
    };
    w->dl = mk(sa(w->sdl), nullptr, nullptr);
    w->ifp.if_dl = w->dl;
    w->ia = mk(sa(w->addr), sa(w->mask), sa(w->bcast));
    if (ifnet_list.tqh_last == nullptr) ifnet_list.tqh_last = &ifnet_list.tqh_first;
    *ifnet_list.tqh_last = &w->ifp;
    w->ifp.if_list.tqe_prev = ifnet_list.tqh_last;
    ifnet_list.tqh_last = &w->ifp.if_list.tqe_next;
    return w;
}

// tst1: 198.51.100.1/24, 02:00:00:00:00:02, another segment.
struct ifnet* second() {
    static struct ifnet* ifp;
    if (ifp != nullptr) return ifp;
    ifp = new struct ifnet();
    static bytes addr = sin_bytes(ip4(198, 51, 100, 1)), mask = sin_bytes(0xffffffu), sdlb(20, 0);
    mask[1] = 0;
    strcpy(ifp->if_xname, "tst1");
    ifp->if_index = 2;
    ifp->if_type = IFT_ETHER;
    ifp->if_flags = IFF_UP | IFF_BROADCAST | IFF_RUNNING;
    ifp->if_addrlen = 6;
    ifp->if_output = test_output;
    ifp->if_broadcastaddr = kBcast;
    ifp->if_addrlist.tqh_last = &ifp->if_addrlist.tqh_first;
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x02};
    auto* sdl = reinterpret_cast<struct sockaddr_dl*>(sdlb.data());
    (void)sockaddr_dl_init(sdl, 20, 2, IFT_ETHER, "tst1", 4, mac, 6);
    ifp->if_sadl = sdl;
    auto* ifa = static_cast<struct ifaddr*>(kern_malloc(sizeof(struct ifaddr), M_ZEROFILL));
    ifa->ifa_addr = sa(addr);
    ifa->ifa_netmask = sa(mask);
    ifa->ifa_ifp = ifp;
    ifa->ifa_refcnt = 1;
    *ifp->if_addrlist.tqh_last = ifa;
    ifa->ifa_list.tqe_prev = ifp->if_addrlist.tqh_last;
    ifp->if_addrlist.tqh_last = &ifa->ifa_list.tqe_next;
    *ifnet_list.tqh_last = ifp;
    ifp->if_list.tqe_prev = ifnet_list.tqh_last;
    ifnet_list.tqh_last = &ifp->if_list.tqe_next;
    return ifp;
}

// A message buffer of the test's own, emptied first: what an earlier
// capture left would otherwise be kept, as a message buffer is over a reboot.
struct cleared_msgbuf {
    cleared_msgbuf() { memset(ktest_log::own_msgbuf::buf, 0, sizeof ktest_log::own_msgbuf::buf); }
};
struct log_capture : cleared_msgbuf, ktest_log::own_msgbuf {};

uint64_t stat(int i) {
    auto* c = static_cast<uint64_t*>(percpu_getref(arpstat_percpu));
    const uint64_t v = c[i];
    percpu_putref(arpstat_percpu);
    return v;
}
void stats_clear() {
    auto* c = static_cast<uint64_t*>(percpu_getref(arpstat_percpu));
    memset(c, 0, ARP_NSTATS * sizeof(uint64_t));
    percpu_putref(arpstat_percpu);
}

// An ARP packet as it arrives after the Ethernet header.
bytes arp_pkt(int op, const uint8_t* sha, uint32_t spa, const uint8_t* tha, uint32_t tpa, uint8_t hln = 6,
              uint8_t pln = 4, uint16_t pro = 0x0800) {
    bytes b = {0, 1, static_cast<uint8_t>(pro >> 8), static_cast<uint8_t>(pro), hln, pln, 0,
               static_cast<uint8_t>(op)};
    auto put = [&](const void* p, size_t n) {
        const auto* q = static_cast<const uint8_t*>(p);
        b.insert(b.end(), q, q + n);
    };
    bytes pad(hln > 6 ? hln - 6 : 0, 0xee);
    put(sha, hln < 6 ? hln : 6), put(pad.data(), pad.size());
    put(&spa, pln < 4 ? pln : 4);
    put(tha, hln < 6 ? hln : 6), put(pad.data(), pad.size());
    put(&tpa, pln < 4 ? pln : 4);
    return b;
}

// A request as ARP hands it to the output routine, which fills the
// hardware type.
bytes sent_req(const uint8_t* sha, uint32_t spa, uint32_t tpa) {
    const uint8_t zero[6] = {};
    bytes b = arp_pkt(ARPOP_REQUEST, sha, spa, zero, tpa);
    b[1] = 0;
    return b;
}

struct mbuf* mbuf_of(const bytes& b, int flags = 0) {
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    m->m_len = m->m_pkthdr.pktlen = 0;
    (void)m_append(m, static_cast<int>(b.size()), b.data());
    m->m_pkthdr.rcvif = &world()->ifp;
    m->m_flags |= flags;
    return m;
}

// Through the input queue and the soft interrupt, as ether_input delivers.
void input(const bytes& b, int flags = 0, struct ifnet* ifp = nullptr) {
    struct mbuf* m = mbuf_of(b, flags);
    if (ifp != nullptr) m->m_pkthdr.rcvif = ifp;
    if_enqueue_tail(&arpintrq, m);
    arpintr(nullptr);
}

// Wall seconds: time_uptime moves with the clock ticks.
void advance(int secs) {
    for (int i = 0; i < secs; i++) {
        time_uptime = time_uptime + 1;
        host::clock_advance(hz);
    }
}

struct rtentry* lookup(uint32_t a, uint16_t other = 0) {
    bytes k = sin_bytes(a, other);
    struct rtentry* rt = rtalloc1(sa(k), 0);
    if (rt != nullptr) rt->rt_refcnt--;
    return rt;
}

// The host route for a, when ARP has a record on it.
struct llinfo_arp* entry(uint32_t a) {
    struct rtentry* rt = lookup(a);
    if (rt == nullptr || (rt->rt_flags & RTF_HOST) == 0) return nullptr;
    return static_cast<struct llinfo_arp*>(rt->rt_llinfo);
}

bytes lladdr(struct rtentry* rt) {
    const auto* sdl = reinterpret_cast<const struct sockaddr_dl*>(rt->rt_gateway);
    const auto* p = reinterpret_cast<const uint8_t*>(CLLADDR(sdl));
    return bytes(p, p + sdl->sdl_alen);
}

// A packet to send to a, through arpresolve as ether_output calls it.
bool resolve(uint32_t a, uint8_t* out, uint8_t tag = 0) {
    bytes d = sin_bytes(a);
    bytes payload(20, tag);
    struct mbuf* m = mbuf_of(payload);
    uint8_t buf[6] = {};
    const bool ok = arpresolve(&world()->ifp, nullptr, m, sa(d), buf, sizeof buf);
    if (ok) m_freem(m);
    if (out != nullptr) memcpy(out, buf, 6);
    return ok;
}

int requests_for(uint32_t tpa) {
    int n = 0;
    for (const Sent& s : sent)
        if (s.family == AF_ARP && s.data.size() >= 28 && s.data[7] == ARPOP_REQUEST && memcmp(&s.data[24], &tpa, 4) == 0)
            n++;
    return n;
}

void delete_all() {
    struct rtentry* rt;
    while (rt_walktree(AF_INET, [](struct rtentry* r, void* v) { return *static_cast<struct rtentry**>(v) = r, 1; },
                       &rt) != 0)
        ASSERT_EQ(rtdeletemsg(rt), 0);
}

struct Arp : ::testing::Test {
    World* w = nullptr;
    unsigned mbufs0 = 0;
    // Made once, in the first test: the Internet domain's start draws
    // from the fast generator and arms route timers on the test's machine.
    static void once_up() {
        static bool once;
        if (once) return;
        once = true;
        sysctl_init();
        kauth_test::models_up();
        if (softnet_lock == nullptr) softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        domain_attach(&inetdomain);
        domain_attach(&arpdomain);
        rt_init();
    }
    void SetUp() override {
        net_host_setup();  // the machine is reset between tests
        net_host_random();
        once_up();
        w = world();
        ASSERT_NE(arpstat_percpu, nullptr) << "the arp domain's initialisation made the counters";
        mbufs0 = pool_cache_outstanding(mb_cache);
        log_rate_reset();
        time_uptime = 1000;
        // Every test gets a fresh callout wheel: the timer is started
        // again below, as the first route request started it.
        callout_init(&arptimer_ch, CALLOUT_MPSAFE);
        // The address arrives: announced, and ARP becomes its route hook.
        arp_ifinit(&w->ifp, w->ia);
        ASSERT_EQ(w->ia->ifa_rtrequest, arp_rtrequest);
        add_cloning();
        if (!callout_pending(&arptimer_ch)) callout_reset(&arptimer_ch, hz, arptimer, nullptr);
        sent.clear();
        stats_clear();
        (void)host::console_take();
    }
    void TearDown() override {
        delete_all();
        EXPECT_EQ(arp_inuse, 0) << "every record went with its route";
        EXPECT_EQ(llinfo_arp.lh_first, nullptr);
        sent.clear();
        arpt_prune = 300, arpt_keep = 1200, arpt_down = 20, arpt_refresh = 300, arp_maxtries = 5;
        log_permanent_modify = log_movements = log_wrong_iface = 1;
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs0) << "every mbuf came back";
    }
    void add_cloning() {
        bytes dst = sin_bytes(ip4(192, 0, 2, 0));
        struct rt_addrinfo info = {};
        info.rti_info[RTAX_DST] = sa(dst);
        info.rti_info[RTAX_GATEWAY] = sa(w->sdl);
        info.rti_info[RTAX_NETMASK] = sa(w->mask);
        info.rti_flags = RTF_CLONING;
        info.rti_ifa = w->ia;
        ASSERT_EQ(rtrequest1(RTM_ADD, &info, nullptr), 0);
    }
    // A static (or published, with other = SIN_PROXY) entry for a at mac.
    void add_static(uint32_t a, const uint8_t* mac, uint16_t other = 0, int extra = 0) {
        bytes dst = sin_bytes(a, other);
        bytes gw(20, 0);
        auto* sdl = reinterpret_cast<struct sockaddr_dl*>(gw.data());
        ASSERT_NE(sockaddr_dl_init(sdl, 20, 1, IFT_ETHER, nullptr, 0, mac, 6), nullptr);
        sdl->sdl_len = 20;
        struct rt_addrinfo info = {};
        info.rti_info[RTAX_DST] = sa(dst);
        info.rti_info[RTAX_GATEWAY] = sa(gw);
        info.rti_flags = RTF_HOST | RTF_STATIC | RTF_LLINFO | extra;
        info.rti_ifa = w->ia;
        struct rtentry* rt = nullptr;
        ASSERT_EQ(rtrequest1(RTM_ADD, &info, &rt), 0);
        rt->rt_rmx.rmx_expire = 0;
        rt->rt_refcnt--;
    }
};

// Steps a second at a time until the prune timer has just run: a learnt
// entry stamped expired goes at the timer's next run.
int sync_timer() {
    const uint32_t probe = ip4(192, 0, 2, 77);
    input(arp_pkt(ARPOP_REQUEST, kOtherMac, probe, kBcast, kMe));
    EXPECT_NE(entry(probe), nullptr);
    lookup(probe)->rt_rmx.rmx_expire = static_cast<uint64_t>(time_uptime);
    int n = 0;
    while (entry(probe) != nullptr && n <= 400) {
        advance(1);
        n++;
    }
    return n;
}

// ---- Resolution in virtual time.

// Six sends a second apart to a silent host: five requests, then the
// entry is rejected for 20 seconds and the route layer refuses sends; the
// next attempt after that asks again.
TEST_F(Arp, SilentHostGetsFiveRequestsThenTwentySecondsRejected) {
    (void)sync_timer();  // no timer run in the next 300 s
    sent.clear();
    stats_clear();
    for (int i = 0; i < 6; i++) {
        EXPECT_FALSE(resolve(kSilent, nullptr));
        EXPECT_EQ(requests_for(kSilent), i < 5 ? i + 1 : 5) << "send " << i;
        // Within the same second: no second request.
        EXPECT_FALSE(resolve(kSilent, nullptr));
        EXPECT_EQ(requests_for(kSilent), i < 5 ? i + 1 : 5) << "send " << i;
        if (i < 5) advance(1);
    }
    struct rtentry* rt = lookup(kSilent);
    ASSERT_NE(rt, nullptr);
    EXPECT_TRUE(rt->rt_flags & RTF_REJECT);
    EXPECT_EQ(rt->rt_rmx.rmx_expire, static_cast<uint64_t>(time_uptime) + 20);
    EXPECT_EQ(stat(ARP_STAT_SENDREQUEST), 5u);
    EXPECT_EQ(stat(ARP_STAT_SNDTOTAL), 5u);
    // The eleven up to the rejection were held in turn, each replacing the
    // one before; sends to the rejected entry are refused outright.
    EXPECT_EQ(stat(ARP_STAT_DFRTOTAL), 11u);
    EXPECT_EQ(stat(ARP_STAT_DFRDROPPED), 10u);
    advance(19);
    EXPECT_FALSE(resolve(kSilent, nullptr));
    EXPECT_EQ(requests_for(kSilent), 5) << "still rejected";
    advance(1);
    EXPECT_FALSE(resolve(kSilent, nullptr));
    EXPECT_EQ(requests_for(kSilent), 6) << "asks again once the 20 s are over";
    EXPECT_FALSE(lookup(kSilent)->rt_flags & RTF_REJECT);
}

// The request itself: broadcast, our addresses as sender, target zero.
TEST_F(Arp, RequestIsBroadcastFromOurAddresses) {
    EXPECT_FALSE(resolve(kPeer, nullptr));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].family, AF_ARP);
    EXPECT_TRUE(sent[0].bcast);
    EXPECT_EQ(sent[0].data, sent_req(kMyMac, kMe, kPeer));
}

// Two packets to an unresolved host: only the second waits, and the reply
// sends it; the host is then known without asking.
TEST_F(Arp, ReplyReleasesOnlyTheNewerHeldPacket) {
    EXPECT_FALSE(resolve(kPeer, nullptr, 0xa1));
    EXPECT_FALSE(resolve(kPeer, nullptr, 0xa2));
    EXPECT_EQ(stat(ARP_STAT_DFRDROPPED), 1u);
    sent.clear();
    input(arp_pkt(ARPOP_REPLY, kPeerMac, kPeer, kMyMac, kMe));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].family, AF_INET);
    EXPECT_EQ(sent[0].dst, kPeer);
    EXPECT_EQ(sent[0].data, bytes(20, 0xa2));
    EXPECT_EQ(stat(ARP_STAT_DFRSENT), 1u);
    EXPECT_EQ(stat(ARP_STAT_RCVREPLY), 1u);
    uint8_t mac[6];
    EXPECT_TRUE(resolve(kPeer, mac));
    EXPECT_EQ(bytes(mac, mac + 6), bytes(kPeerMac, kPeerMac + 6));
    struct rtentry* rt = lookup(kPeer);
    EXPECT_EQ(rt->rt_rmx.rmx_expire, static_cast<uint64_t>(time_uptime) + 1200);
    EXPECT_EQ(entry(kPeer)->la_asked, 0);
}

// The timer runs every 300 s.
TEST_F(Arp, PruneTimerRunsEveryThreeHundredSeconds) {
    EXPECT_LE(sync_timer(), 300);
    EXPECT_EQ(sync_timer(), 300);
}

// A resolved entry lives 1200 s; one in use is asked again at the first
// run inside its last 300 s; at expiry it is deleted, or made unresolved
// while its route is held, and deleted at a later run once released.
TEST_F(Arp, ResolvedEntriesAreRefreshedThenAge) {
    (void)sync_timer();  // the timer ran at S
    advance(1);          // S + 1
    input(arp_pkt(ARPOP_REQUEST, kPeerMac, kPeer, kBcast, kMe));
    input(arp_pkt(ARPOP_REQUEST, kOtherMac, kThird, kBcast, kMe));
    ASSERT_NE(entry(kPeer), nullptr);
    ASSERT_NE(entry(kThird), nullptr);
    EXPECT_EQ(lookup(kPeer)->rt_rmx.rmx_expire, static_cast<uint64_t>(time_uptime) + 1200);
    struct rtentry* held = lookup(kThird);
    held->rt_refcnt++;
    sent.clear();
    uint8_t mac[6];
    for (int i = 0; i < 12; i++) {  // used from S + 1 to S + 1101
        EXPECT_TRUE(resolve(kPeer, mac)) << i;
        EXPECT_EQ(requests_for(kPeer), 0) << "runs at S + 300, 600, 900 are more than 300 s from expiry";
        advance(100);
    }
    // S + 1201: the run at S + 1200 asked, 1 s before expiry.
    EXPECT_EQ(requests_for(kPeer), 1);
    EXPECT_EQ(requests_for(kThird), 0) << "not in use";
    advance(298);  // S + 1499
    EXPECT_NE(entry(kPeer), nullptr);
    EXPECT_EQ(lladdr(lookup(kThird)).size(), 6u);
    advance(1);  // S + 1500: expired at the run
    EXPECT_EQ(entry(kPeer), nullptr) << "deleted";
    ASSERT_NE(entry(kThird), nullptr) << "held: kept";
    EXPECT_EQ(lladdr(lookup(kThird)).size(), 0u) << "made unresolved";
    held->rt_refcnt--;
    advance(300);
    EXPECT_EQ(entry(kThird), nullptr);
    EXPECT_EQ(arp_inuse, 0);
}

// ---- Input.

// A request for us from an unknown host is answered and creates its
// entry; a request for a foreign address creates nothing.
TEST_F(Arp, RequestForUsIsAnsweredAndLearnt) {
    input(arp_pkt(ARPOP_REQUEST, kPeerMac, kPeer, kBcast, kMe), M_BCAST);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].family, AF_ARP);
    EXPECT_FALSE(sent[0].bcast);
    EXPECT_EQ(sent[0].data, arp_pkt(ARPOP_REPLY, kMyMac, kMe, kPeerMac, kPeer));
    EXPECT_EQ(stat(ARP_STAT_RCVREQUEST), 1u);
    EXPECT_EQ(stat(ARP_STAT_SNDREPLY), 1u);
    EXPECT_EQ(stat(ARP_STAT_RCVMCAST), 1u);
    EXPECT_EQ(stat(ARP_STAT_RCVTOTAL), 1u);
    ASSERT_NE(entry(kPeer), nullptr);
    EXPECT_EQ(lladdr(lookup(kPeer)), bytes(kPeerMac, kPeerMac + 6));
    sent.clear();
    input(arp_pkt(ARPOP_REQUEST, kOtherMac, kThird, kBcast, kSilent));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(entry(kThird), nullptr);
}

struct DropCase {
    const char* name;
    bytes pkt;
    int counter;  // -1: none
    bool learns;
};

// Input that is counted and answered or dropped without learning.
TEST_F(Arp, InputTable) {
    const uint8_t zero[6] = {};
    bytes shortpkt = arp_pkt(ARPOP_REQUEST, kPeerMac, kPeer, zero, kMe);
    shortpkt.resize(27);
    bytes tiny = {0, 1, 8, 0, 6, 4, 0};
    const DropCase cases[] = {
        {"from our own MAC", arp_pkt(ARPOP_REQUEST, kMyMac, kPeer, zero, kMe), ARP_STAT_RCVLOCALSHA, false},
        {"from the broadcast MAC", arp_pkt(ARPOP_REQUEST, kBcast, kPeer, zero, kMe), ARP_STAT_RCVBCASTSHA, false},
        {"target 0.0.0.0", arp_pkt(ARPOP_REQUEST, kPeerMac, kPeer, zero, 0), ARP_STAT_RCVZEROTPA, false},
        {"truncated", shortpkt, ARP_STAT_RCVBADLEN, false},
        {"shorter than the fixed header", tiny, ARP_STAT_RCVBADLEN, false},
        // Entered (for us) but left unresolved, and not answered.
        {"hardware length 8", arp_pkt(ARPOP_REQUEST, kPeerMac, kPeer, zero, kMe, 8), ARP_STAT_RCVBADLEN, true},
        {"protocol length 2", arp_pkt(ARPOP_REQUEST, kPeerMac, kPeer, zero, kMe, 6, 2), ARP_STAT_RCVBADLEN, false},
        {"not IPv4", arp_pkt(ARPOP_REQUEST, kPeerMac, kPeer, zero, kMe, 6, 4, 0x86dd), ARP_STAT_RCVBADPROTO, false},
        {"reply to someone else", arp_pkt(ARPOP_REPLY, kPeerMac, kPeer, kOtherMac, kThird), ARP_STAT_RCVREPLY, false},
    };
    for (const DropCase& c : cases) {
        sent.clear();
        stats_clear();
        (void)host::console_take();
        input(c.pkt);
        EXPECT_TRUE(sent.empty()) << c.name;
        EXPECT_EQ(stat(c.counter), 1u) << c.name;
        EXPECT_EQ(stat(ARP_STAT_RCVTOTAL), 1u) << c.name;
        EXPECT_EQ(entry(kPeer) != nullptr, c.learns) << c.name;
        delete_all();
        add_cloning();
    }
}

TEST_F(Arp, BroadcastSenderIsLogged) {
    const uint8_t zero[6] = {};
    log_capture mb;
    input(arp_pkt(ARPOP_REQUEST, kBcast, kPeer, zero, kMe));
    EXPECT_EQ(mb.count("tst0: arp: link address is broadcast for IP address 192.0.2.2!\n"), 1);
}

// Anyone on the link can send these at any rate: each line comes once a
// second, not once a packet (this world's clock stands still).
TEST_F(Arp, WireProvokedLinesComeOnceASecond) {
    const uint8_t zero[6] = {};
    const struct {
        bool learnt;  // the peer's 6-byte address known first
        bytes pkt;
        const char* line;
    } rows[] = {
        {false, arp_pkt(ARPOP_REQUEST, kBcast, kPeer, zero, kMe), "tst0: arp: link address is broadcast for IP address"},
        {false, arp_pkt(ARPOP_REQUEST, kPeerMac, kPeer, zero, kMe, 8), "arp from 192.0.2.2: addr len: new 8, i/f 6"},
        {true, arp_pkt(ARPOP_REQUEST, kPeerMac, kPeer, zero, kMe, 8), "arp from 192.0.2.2: new addr len 8, was 6"},
    };
    for (const auto& r : rows) {
        if (r.learnt) {
            input(arp_pkt(ARPOP_REQUEST, kPeerMac, kPeer, zero, kMe));
            ASSERT_NE(entry(kPeer), nullptr);
        }
        log_capture mb;
        for (int i = 0; i < 100; i++) input(r.pkt);
        EXPECT_EQ(mb.count(r.line), 1) << r.line;
        delete_all();
        add_cloning();
    }
}

// A probe (sender 0.0.0.0) is answered, to the prober's MAC and 0.0.0.0,
// and nothing is learnt.
TEST_F(Arp, ProbeIsAnsweredWithoutLearning) {
    const uint8_t zero[6] = {};
    input(arp_pkt(ARPOP_REQUEST, kPeerMac, 0, zero, kMe));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, arp_pkt(ARPOP_REPLY, kMyMac, kMe, kPeerMac, 0));
    EXPECT_EQ(stat(ARP_STAT_RCVZEROSPA), 1u);
    EXPECT_EQ(arp_inuse, 0);
}

// Someone else claims our address: logged, counted, and answered as a
// request for our address (defending it).
TEST_F(Arp, DuplicateOfOurAddressIsDetected) {
    log_capture mb;
    input(arp_pkt(ARPOP_REQUEST, kOtherMac, kMe, kBcast, kMe));
    EXPECT_EQ(stat(ARP_STAT_RCVLOCALSPA), 1u);
    EXPECT_EQ(mb.count("duplicate IP address 192.0.2.1 sent from link address 02:00:00:00:00:33\n"), 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, arp_pkt(ARPOP_REPLY, kMyMac, kMe, kOtherMac, kMe));
    EXPECT_EQ(arp_inuse, 0);
}

// A different MAC for a static entry is refused and logged; for a learnt
// one it overwrites (logged as a movement).
TEST_F(Arp, StaticEntryRefusesOverwrite) {
    add_static(kPeer, kPeerMac);
    log_capture mb;
    input(arp_pkt(ARPOP_REPLY, kOtherMac, kPeer, kMyMac, kMe));
    EXPECT_EQ(stat(ARP_STAT_RCVOVERPERM), 1u);
    EXPECT_EQ(mb.count("02:00:00:00:00:33 tried to overwrite permanent arp info for 192.0.2.2\n"), 1);
    EXPECT_EQ(lladdr(lookup(kPeer)), bytes(kPeerMac, kPeerMac + 6));
    log_permanent_modify = 0;
    input(arp_pkt(ARPOP_REPLY, kOtherMac, kPeer, kMyMac, kMe));
    EXPECT_EQ(stat(ARP_STAT_RCVOVERPERM), 2u);
    EXPECT_EQ(mb.count("tried to overwrite"), 1) << "not logged when off";

    input(arp_pkt(ARPOP_REPLY, kPeerMac, kThird, kMyMac, kMe));
    input(arp_pkt(ARPOP_REPLY, kOtherMac, kThird, kMyMac, kMe));
    EXPECT_EQ(stat(ARP_STAT_RCVOVER), 1u);
    EXPECT_EQ(mb.count("arp info overwritten for 192.0.2.3 by 02:00:00:00:00:33\n"), 1);
    EXPECT_EQ(lladdr(lookup(kThird)), bytes(kOtherMac, kOtherMac + 6));
}

// A learnt entry offered an address of another length keeps its own: the
// change of length is logged, the overwrite is not (nor counted).
TEST_F(Arp, RejectedUpdateIsNotAnOverwrite) {
    input(arp_pkt(ARPOP_REPLY, kPeerMac, kPeer, kMyMac, kMe));
    ASSERT_EQ(lladdr(lookup(kPeer)), bytes(kPeerMac, kPeerMac + 6));
    stats_clear();
    log_capture mb;
    input(arp_pkt(ARPOP_REPLY, kOtherMac, kPeer, kMyMac, kMe, 8));
    EXPECT_EQ(mb.count("arp info overwritten"), 0);
    EXPECT_EQ(stat(ARP_STAT_RCVOVER), 0u);
    EXPECT_EQ(mb.count("arp from 192.0.2.2: new addr len 8, was 6\n"), 1);
    EXPECT_EQ(mb.count("arp from 192.0.2.2: addr len: new 8, i/f 6 (ignored)\n"), 1);
    EXPECT_EQ(stat(ARP_STAT_RCVBADLEN), 1u);
    EXPECT_EQ(lladdr(lookup(kPeer)), bytes(kPeerMac, kPeerMac + 6));
}

// A different MAC for an entry heard on another interface is refused.
TEST_F(Arp, OverwriteFromAnotherInterfaceIsRefused) {
    struct ifnet* tst1 = second();
    input(arp_pkt(ARPOP_REPLY, kPeerMac, kPeer, kMyMac, kMe));
    ASSERT_NE(entry(kPeer), nullptr);
    log_capture mb;
    input(arp_pkt(ARPOP_REPLY, kOtherMac, kPeer, kMyMac, kMe), 0, tst1);
    EXPECT_EQ(stat(ARP_STAT_RCVOVERINT), 1u);
    EXPECT_EQ(mb.count("02:00:00:00:00:33 on tst1 tried to overwrite arp info for 192.0.2.2 on tst0\n"), 1);
    EXPECT_EQ(lladdr(lookup(kPeer)), bytes(kPeerMac, kPeerMac + 6));
}

// A request for our address heard on a member of the same bridge is
// answered for the interface that has it.
TEST_F(Arp, BridgeMemberAnswersForTheInterfaceWithTheAddress) {
    struct ifnet* tst1 = second();
    int bridge;
    w->ifp.if_bridge = tst1->if_bridge = &bridge;
    input(arp_pkt(ARPOP_REQUEST, kPeerMac, kPeer, kBcast, kMe), 0, tst1);
    w->ifp.if_bridge = tst1->if_bridge = nullptr;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ifname, "tst0");
    EXPECT_EQ(sent[0].data, arp_pkt(ARPOP_REPLY, kMyMac, kMe, kPeerMac, kPeer));
    // Without the bridge, tst1 has no such address and stays silent.
    sent.clear();
    input(arp_pkt(ARPOP_REQUEST, kOtherMac, kThird, kBcast, kMe), 0, tst1);
    EXPECT_TRUE(sent.empty());
}

// A published entry answers requests for its address with its MAC.
TEST_F(Arp, PublishedEntryIsAnsweredAsProxy) {
    add_static(kSilent, kOtherMac, SIN_PROXY);
    const uint8_t zero[6] = {};
    input(arp_pkt(ARPOP_REQUEST, kPeerMac, kPeer, zero, kSilent));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, arp_pkt(ARPOP_REPLY, kOtherMac, kSilent, kPeerMac, kPeer));
    // Without a published entry nothing answers.
    sent.clear();
    input(arp_pkt(ARPOP_REQUEST, kPeerMac, kPeer, zero, kThird));
    EXPECT_TRUE(sent.empty());
}

// Memory shortage frees the held packets on the next fast timeout.
TEST_F(Arp, DrainFreesHeldPackets) {
    EXPECT_FALSE(resolve(kPeer, nullptr));
    EXPECT_FALSE(resolve(kSilent, nullptr));
    arp_drainstub();
    EXPECT_NE(entry(kPeer)->la_hold, nullptr) << "only on the fast timeout";
    arp_fasttimo();
    EXPECT_EQ(entry(kPeer)->la_hold, nullptr);
    EXPECT_EQ(entry(kSilent)->la_hold, nullptr);
    EXPECT_EQ(stat(ARP_STAT_DFRDROPPED), 2u);
}

// The address announcement: a gratuitous request, none for 0.0.0.0.
TEST_F(Arp, AddressIsAnnouncedByAGratuitousRequest) {
    arp_ifinit(&w->ifp, w->ia);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, sent_req(kMyMac, kMe, kMe));
    EXPECT_TRUE(sent[0].bcast);
    EXPECT_TRUE(w->ia->ifa_flags & RTF_CLONING);
}

// ---- Reverse ARP

struct Whoami {
    int error = -1;
    uint32_t srv = 0, me = 0;
};

void whoami(void* arg) {
    auto* r = static_cast<Whoami*>(arg);
    r->error = revarpwhoarewe(&world()->ifp, &r->srv, &r->me);
}

int rarp_requests() {
    int n = 0;
    for (const Sent& s : sent) n += s.family == AF_ARP && s.data.size() >= 8 && s.data[7] == ARPOP_REVREQUEST;
    return n;
}

// Nobody answers: twenty requests half a second apart, then unreachable.
TEST_F(Arp, ReverseArpGivesUpAfterTwentyRequests) {
    Whoami r;
    (void)host::thread_start("revarp", whoami, &r, PRI_KERNEL);
    host::run_all();
    EXPECT_EQ(r.error, ENETUNREACH);
    EXPECT_EQ(rarp_requests(), 20);
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(sent[0].bcast);
    bytes want = arp_pkt(ARPOP_REVREQUEST, kMyMac, 0, kMyMac, 0);
    want[1] = 0;
    EXPECT_EQ(sent[0].data, want);
}

// A reply for our hardware address ends the wait with both addresses; one
// for another station is ignored.
TEST_F(Arp, ReverseArpReplyGivesOurAddress) {
    Whoami r;
    (void)host::thread_start("revarp", whoami, &r, PRI_KERNEL);
    host::run_ready();  // asked, and asleep
    EXPECT_EQ(rarp_requests(), 1);
    const uint32_t server = ip4(192, 0, 2, 100), given = ip4(192, 0, 2, 50);
    revarpinput(mbuf_of(arp_pkt(ARPOP_REVREPLY, kPeerMac, server, kOtherMac, ip4(192, 0, 2, 51))));
    revarpinput(mbuf_of(arp_pkt(ARPOP_REVREPLY, kPeerMac, server, kMyMac, given)));
    host::run_all();
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.srv, server);
    EXPECT_EQ(r.me, given);
    EXPECT_EQ(rarp_requests(), 1);
    EXPECT_EQ(arp_inuse, 0) << "reverse replies enter nothing";
}

// ---- net.inet.arp

int sysctl(std::vector<int> name, void* oldv, size_t* oldlenp, const void* newv, size_t newlen) {
    const struct sys___sysctl_args a = {name.data(), static_cast<u_int>(name.size()), oldv, oldlenp, newv, newlen};
    register_t rv = 0;
    return sys___sysctl(curlwp, &a, &rv);
}

// The children of a node, by name.
std::vector<std::pair<std::string, int>> children(std::vector<int> mib) {
    struct sysctlnode q = {};
    q.sysctl_flags = SYSCTL_VERSION;
    static struct sysctlnode kids[64];
    size_t len = sizeof kids;
    mib.push_back(SYSCTL_OP_QUERY);
    EXPECT_EQ(sysctl(mib, kids, &len, &q, sizeof q), 0);
    std::vector<std::pair<std::string, int>> v;
    for (size_t i = 0; i < len / sizeof kids[0]; i++) v.emplace_back(kids[i].sysctl_name, kids[i].sysctl_num);
    return v;
}

int num_of(const std::vector<std::pair<std::string, int>>& kids, const char* name) {
    for (const auto& [n, num] : kids)
        if (n == name) return num;
    ADD_FAILURE() << "no node " << name;
    return -1;
}

TEST_F(Arp, SysctlTunablesAndStatistics) {
    kauth_test::acting_as root(kauth_test::kRoot);
    const int arp = num_of(children({4, 2}), "arp");
    const auto kids = children({4, 2, arp});
    std::vector<std::string> names;
    for (const auto& [n, num] : kids) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"prune", "keep", "down", "refresh", "stats", "log_movements",
                                               "log_permanent_modify", "log_wrong_iface"}));
    int v = 0;
    size_t len = sizeof v;
    ASSERT_EQ(sysctl({4, 2, arp, num_of(kids, "keep")}, &v, &len, nullptr, 0), 0);
    EXPECT_EQ(v, 1200);
    const int down = 7;
    ASSERT_EQ(sysctl({4, 2, arp, num_of(kids, "down")}, nullptr, nullptr, &down, sizeof down), 0);
    EXPECT_EQ(arpt_down, 7);
    // A request for us: received, request, reply and packet sent counted.
    input(arp_pkt(ARPOP_REQUEST, kPeerMac, kPeer, kBcast, kMe));
    uint64_t st[ARP_NSTATS] = {};
    len = sizeof st;
    ASSERT_EQ(sysctl({4, 2, arp, num_of(kids, "stats")}, st, &len, nullptr, 0), 0);
    EXPECT_EQ(len, 23u * 8);
    EXPECT_EQ(st[ARP_STAT_RCVTOTAL], 1u);
    EXPECT_EQ(st[ARP_STAT_RCVREQUEST], 1u);
    EXPECT_EQ(st[ARP_STAT_SNDREPLY], 1u);
    EXPECT_EQ(st[ARP_STAT_SNDTOTAL], 1u);
    EXPECT_EQ(sysctl({4, 2, arp, num_of(kids, "stats")}, nullptr, nullptr, st, sizeof st), EPERM)
        << "read-only";
}

// Our own address: a permanent entry with our link address, announced
// again when the link address changes.
TEST_F(Arp, OwnAddressIsPermanentAndAnnouncedOnLinkChange) {
    uint8_t mac[6];
    EXPECT_TRUE(resolve(kMe, mac));
    EXPECT_EQ(bytes(mac, mac + 6), bytes(kMyMac, kMyMac + 6));
    struct rtentry* rt = lookup(kMe);
    EXPECT_EQ(rt->rt_rmx.rmx_expire, 0u);
    EXPECT_TRUE(sent.empty()) << "no request for ourselves";
    ASSERT_EQ(rtinit(w->ia, RTM_LLINFO_UPD, 0), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, sent_req(kMyMac, kMe, kMe));
}

// A published entry added with the announce flag is announced for its
// address with its link address.
TEST_F(Arp, AnnouncedEntryIsAnnounced) {
    add_static(kSilent, kOtherMac, SIN_PROXY, RTF_ANNOUNCE);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, sent_req(kOtherMac, kSilent, kSilent));
}

TEST_F(Arp, LinkAddressFormatting) {
    const uint8_t a[3] = {0x0a, 0xbc, 0xff};
    EXPECT_STREQ(lla_snprintf(a, 3), "0a:bc:ff");
    uint8_t big[20];
    memset(big, 0x11, sizeof big);
    EXPECT_EQ(strlen(lla_snprintf(big, 20)), 16u * 3 - 1) << "at most 16 bytes";
}

}  // namespace
