// libFuzzer target: neighbour-discovery messages with arbitrary bodies and
// options.  Input byte 0 chooses the IPv6 header around the message (bits
// 0-1 the source: a global neighbour, a link-local one, ::, our own
// address; bits 2-3 the destination: our solicited-node group, our address,
// ff02::1, another group; bit 4 hop limit 254 instead of 255), bit 5 an
// unresolved entry for the neighbour holding a packet, bit 6 a tentative
// address of ours under detection (bit 7: its first probe delayed); the
// rest is the ICMPv6 message.  Afterwards as many virtual seconds pass as
// the low three bits of the last byte give, so the entry and detection
// timers run on what the message left.
// Solicitations and advertisements go to their input routines; router
// solicitations, advertisements and redirects go through the option parser
// and the cache update their handlers make.  Received on tst0
// (2001:db8::1/64, fe80::ff:fe00:1, 02:00:00:00:00:01) with a cloning route
// for its prefix and one proxied address.  Every mbuf must come back and
// every neighbour entry must go with its route after each input.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kern/tests/kauth_test_support.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/pktqueue.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6_src.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/nd6.h"
#include "netinet6/scope6_var.h"
#include "sys/cprng.h"
#include "sys/domain.h"
#include "sys/ilist.h"
#include "sys/malloc.h"
#include "sys/msgbuf.h"
#include "sys/mutex.h"
#include "sys/rnd.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

namespace {

const uint8_t kMyMac[6] = {0x02, 0, 0, 0, 0, 0x01};
const uint8_t kProxyMac[6] = {0x02, 0, 0, 0, 0, 0x44};

bool zoned(const struct in6_addr* a) {
    return IN6_IS_ADDR_LINKLOCAL(a) || (IN6_IS_ADDR_MULTICAST(a) && (a->s6_addr[1] & 0x0f) <= 2);
}
struct in6_addr addr(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t last, uint8_t b11 = 0,
                     uint8_t b12 = 0) {
    struct in6_addr a = {};
    a.s6_addr[0] = b0, a.s6_addr[1] = b1, a.s6_addr[2] = b2, a.s6_addr[3] = b3;
    a.s6_addr[11] = b11, a.s6_addr[12] = b12, a.s6_addr[15] = last;
    return a;
}
struct sockaddr_in6 sin6(const struct in6_addr& a) {
    struct sockaddr_in6 s = {};
    s.sin6_len = sizeof s;
    s.sin6_family = AF_INET6;
    s.sin6_addr = a;
    return s;
}

int sink(struct ifnet*, struct mbuf* m, const struct sockaddr*, struct rtentry*) {
    m_freem(m);
    return 0;
}

struct World {
    struct ifnet ifp = {};
    struct in6_ifdata ext = {};
    uint8_t sdl[20] = {}, proxysdl[20] = {};
    struct ifaddr dl = {};
    struct in6_ifaddr ia = {}, ll = {};
    uint32_t seq = 1;
} w;

struct domain fuzz_inet6 = {};

void add(struct in6_ifaddr* ia, const struct in6_addr& a) {
    ia->addr = sin6(a);
    ia->prefixmask = sin6(addr(0xff, 0xff, 0xff, 0xff, 0));
    memset(&ia->prefixmask.sin6_addr, 0xff, 8);
    ia->ifa.ifa_addr = reinterpret_cast<struct sockaddr*>(&ia->addr);
    ia->ifa.ifa_netmask = reinterpret_cast<struct sockaddr*>(&ia->prefixmask);
    ia->ifa.ifa_ifp = &w.ifp;
    ia->ifa.ifa_refcnt = 1;
    ia->ifa.ifa_seqno = &w.seq;
    ia->ifa.ifa_rtrequest = nd6_rtrequest;
    itailq<&ifaddr::ifa_list>(w.ifp.if_addrlist).insert_tail(&ia->ifa);
}

const struct in6_addr kMe = addr(0x20, 0x01, 0x0d, 0xb8, 1);
const struct in6_addr kPeer = addr(0x20, 0x01, 0x0d, 0xb8, 2);
const struct in6_addr kProxied = addr(0x20, 0x01, 0x0d, 0xb8, 0x99);

}  // namespace

pktqueue_t* ip6_pktq = nullptr;  // no other IPv6 source here: nothing arrives by the queue
extern "C" {
void rt_missmsg(int, const struct rt_addrinfo*, int, int) {}
void rt_newaddrmsg(int, struct ifaddr*, int, struct rtentry*) {}
void rt_ifmsg(struct ifnet*) {}
void rt_ifannouncemsg(struct ifnet*, int) {}

int in6_setscope(struct in6_addr* a, const struct ifnet* ifp, uint32_t* zoneid) {
    uint32_t z = 0;
    if (zoned(a)) {
        z = ifp->if_index;
        a->s6_addr[2] = 0, a->s6_addr[3] = static_cast<uint8_t>(z);
    }
    if (zoneid != nullptr) *zoneid = z;
    return 0;
}
int in6_clearscope(struct in6_addr* a) {
    if (zoned(a)) a->s6_addr[2] = a->s6_addr[3] = 0;
    return 0;
}
int sa6_recoverscope(struct sockaddr_in6* s) {
    if (zoned(&s->sin6_addr)) {
        s->sin6_scope_id = s->sin6_addr.s6_addr[3];
        s->sin6_addr.s6_addr[2] = s->sin6_addr.s6_addr[3] = 0;
    }
    return 0;
}
struct in6_ifaddr* in6ifa_ifpwithaddr(const struct ifnet* ifp, const struct in6_addr* a) {
    for (struct in6_ifaddr* ia : {&w.ia, &w.ll})
        if (ifp == &w.ifp && memcmp(&ia->addr.sin6_addr, a, 16) == 0) return ia;
    return nullptr;
}
struct in6_ifaddr* in6ifa_ifpforlinklocal(const struct ifnet*, uint32_t ignore) {
    return (w.ll.flags6 & ignore) == 0 ? &w.ll : nullptr;
}
struct in6_addr* in6_selectsrc(struct sockaddr_in6* dst, struct ip6_pktopts*, struct ip6_moptions*,
                               struct route_cache*, struct in6_addr*, struct ifnet**, int* errorp) {
    *errorp = 0;
    return zoned(&dst->sin6_addr) ? &w.ll.addr.sin6_addr : &w.ia.addr.sin6_addr;
}
int ip6_output(struct mbuf* m, struct ip6_pktopts*, struct route_cache*, int, struct ip6_moptions*, struct socket*,
               struct ifnet**) {
    if (m->m_pkthdr.pktlen < static_cast<int>(sizeof(struct ip6_hdr)) + 24) abort();
    m_freem(m);
    return 0;
}
void icmp6_error2(struct mbuf* m, int, int, int, struct ifnet*) { m_freem(m); }
char* ip6_sprintf(const struct in6_addr*) {
    static char b[] = "x";
    return b;
}
}

namespace {

void routes_up() {
    const struct sockaddr_in6 net = sin6(addr(0x20, 0x01, 0x0d, 0xb8, 0));
    struct sockaddr_in6 mask = sin6(addr(0, 0, 0, 0, 0));
    memset(&mask.sin6_addr, 0xff, 8);
    struct rt_addrinfo info = {};
    info.rti_info[RTAX_DST] = reinterpret_cast<const struct sockaddr*>(&net);
    info.rti_info[RTAX_GATEWAY] = reinterpret_cast<const struct sockaddr*>(w.sdl);
    info.rti_info[RTAX_NETMASK] = reinterpret_cast<const struct sockaddr*>(&mask);
    info.rti_flags = RTF_CLONING;
    info.rti_ifa = &w.ia.ifa;
    if (rtrequest1(RTM_ADD, &info, nullptr) != 0) abort();
    const struct sockaddr_in6 px = sin6(kProxied);
    struct rt_addrinfo pub = {};
    pub.rti_info[RTAX_DST] = reinterpret_cast<const struct sockaddr*>(&px);
    pub.rti_info[RTAX_GATEWAY] = reinterpret_cast<const struct sockaddr*>(w.proxysdl);
    pub.rti_flags = RTF_HOST | RTF_STATIC | 0x20000;
    pub.rti_ifa = &w.ia.ifa;
    struct rtentry* rt = nullptr;
    if (rtrequest1(RTM_ADD, &pub, &rt) != 0) abort();
    rt->rt_refcnt--;
}

void routes_down() {
    struct rtentry* rt;
    while (rt_walktree(AF_INET6, [](struct rtentry* r, void* v) { return *static_cast<struct rtentry**>(v) = r, 1; },
                       &rt) != 0)
        if (rtdeletemsg(rt) != 0) abort();
}

void setup() {
    host::reset_machine_state();
    net_host_setup();
    sysctl_init();
    kauth_test::models_up();
    log_open = 1;
    nd6_debug = 1;  // the debug-only messages' formats run too
    softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    rnd_init();
    kern_cprng = cprng_strong_create("kernel", SPL_VM, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
    cprng_fast_init();
    fuzz_inet6.dom_family = AF_INET6;
    fuzz_inet6.dom_name = "inet6";
    fuzz_inet6.dom_rtattach = rt_inithead;
    fuzz_inet6.dom_rtoffset = 64;
    fuzz_inet6.dom_maxrtkey = sizeof(struct sockaddr_in6);
    domain_attach(&fuzz_inet6);
    rt_init();
    strcpy(w.ifp.if_xname, "tst0");
    w.ifp.if_index = 1;
    w.ifp.if_type = IFT_ETHER;
    w.ifp.if_flags = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;
    w.ifp.if_addrlen = 6;
    w.ifp.if_mtu = 1500;
    w.ifp.if_output = sink;
    itailq<&ifaddr::ifa_list>(w.ifp.if_addrlist).init();
    (void)sockaddr_dl_init(reinterpret_cast<struct sockaddr_dl*>(w.sdl), 20, 1, IFT_ETHER, "tst0", 4, kMyMac, 6);
    (void)sockaddr_dl_init(reinterpret_cast<struct sockaddr_dl*>(w.proxysdl), 20, 1, IFT_ETHER, nullptr, 0,
                           kProxyMac, 6);
    reinterpret_cast<struct sockaddr_dl*>(w.proxysdl)->sdl_len = 20;
    w.ifp.if_sadl = reinterpret_cast<struct sockaddr_dl*>(w.sdl);
    w.dl.ifa_addr = reinterpret_cast<struct sockaddr*>(w.sdl);
    w.dl.ifa_ifp = &w.ifp;
    w.dl.ifa_refcnt = 1;
    itailq<&ifaddr::ifa_list>(w.ifp.if_addrlist).insert_tail(&w.dl);
    w.ifp.if_dl = &w.dl;
    add(&w.ia, kMe);
    add(&w.ll, addr(0xfe, 0x80, 0, 1, 1, 0, 0));
    w.ifp.if_afdata[AF_INET6] = &w.ext;
    w.ext.nd_info = nd6_ifattach(&w.ifp);
    itailq<&ifnet::if_list> ifnets(ifnet_list);
    ifnets.init();
    ifnets.insert_tail(&w.ifp);
}

struct mbuf* packet(const struct in6_addr& src, const struct in6_addr& dst, uint8_t hlim, const uint8_t* body,
                    size_t len) {
    struct ip6_hdr ip6 = {};
    *reinterpret_cast<uint8_t*>(&ip6) = 0x60;
    ip6.ip6_plen = static_cast<uint16_t>(__builtin_bswap16(static_cast<uint16_t>(len)));
    ip6.ip6_nxt = 58;
    ip6.ip6_hlim = hlim;
    ip6.ip6_src = src;
    ip6.ip6_dst = dst;
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr) abort();
    m->m_len = m->m_pkthdr.pktlen = 0;
    if (m_append(m, sizeof ip6, &ip6) == 0) abort();
    // Long messages come in a chain, as from a driver's clusters.
    if (len > 0 && m_append(m, static_cast<int>(len), body) == 0) abort();
    m->m_pkthdr.rcvif = &w.ifp;
    return m;
}

// What the router and redirect handlers do with the options: parse them
// and learn the source's link-layer address.
void other_nd(const uint8_t* msg, size_t len, const struct in6_addr& src, int type, int fixed) {
    if (len < static_cast<size_t>(fixed)) return;
    uint8_t* copy = static_cast<uint8_t*>(malloc(len));
    memcpy(copy, msg, len);
    struct nd_opts o;
    nd6_option_init(copy + fixed, static_cast<int>(len) - fixed, &o);
    if (nd6_options(&o) == 0) {
        char* ll = nullptr;
        int lllen = 0;
        if (o.nd_opts_src_lladdr != nullptr) {
            ll = reinterpret_cast<char*>(o.nd_opts_src_lladdr + 1);
            lllen = o.nd_opts_src_lladdr->nd_opt_len << 3;
        }
        if (ll == nullptr || lllen == nd6_lladdr_optlen(6)) {
            struct in6_addr from = src;
            (void)nd6_cache_lladdr(&w.ifp, &from, ll, lllen, type, len > 1 ? copy[1] : 0);
        }
    }
    free(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 1 || size > 1 + 1500) return 0;
    const unsigned nout = pool_cache_outstanding(mb_cache), ncl = pool_cache_outstanding(mcl_cache);
    routes_up();
    const uint8_t ctl = data[0];
    const uint8_t* msg = data + 1;
    const size_t len = size - 1;
    const struct in6_addr srcs[4] = {kPeer, addr(0xfe, 0x80, 0, 1, 2), {}, kMe};
    struct in6_addr dsts[4] = {addr(0xff, 0x02, 0, 1, 1, 1, 0xff), kMe, addr(0xff, 0x02, 0, 1, 1), addr(0xff, 0x05, 0, 0, 7)};
    const struct in6_addr& src = srcs[ctl & 3];
    const struct in6_addr& dst = dsts[(ctl >> 2) & 3];
    const uint8_t hlim = (ctl & 0x10) != 0 ? 254 : 255;
    if ((ctl & 0x20) != 0) {
        const struct sockaddr_in6 d = sin6(kPeer);
        (void)nd6_output(&w.ifp, &w.ifp, packet(kMe, kPeer, 64, msg, len < 8 ? len : 8), &d, nullptr);
    }
    if ((ctl & 0x40) != 0) {
        w.ia.flags6 = IN6_IFF_TENTATIVE;
        nd6_dad_start(&w.ia, (ctl & 0x80) != 0 ? 1 : 0);
    }
    const int type = len > 0 ? msg[0] : 0;
    switch (type) {
        case ND_NEIGHBOR_SOLICIT:
            if (len >= sizeof(struct nd_neighbor_solicit))
                nd6_ns_input(packet(src, dst, hlim, msg, len), sizeof(struct ip6_hdr), static_cast<int>(len));
            break;
        case ND_NEIGHBOR_ADVERT:
            if (len >= sizeof(struct nd_neighbor_advert))
                nd6_na_input(packet(src, dst, hlim, msg, len), sizeof(struct ip6_hdr), static_cast<int>(len));
            break;
        case ND_ROUTER_SOLICIT:
            other_nd(msg, len, src, type, sizeof(struct nd_router_solicit));
            break;
        case ND_ROUTER_ADVERT:
            other_nd(msg, len, src, type, sizeof(struct nd_router_advert));
            break;
        case ND_REDIRECT:
            other_nd(msg, len, src, type, sizeof(struct nd_redirect));
            break;
        default:
            other_nd(msg, len, src, 0, 0);
            break;
    }
    for (int i = 0; i < (data[size - 1] & 7); i++) {
        time_second = time_second + 1;
        time_uptime = time_uptime + 1;
        host::clock_advance(hz);
    }
    nd6_dad_stop(&w.ia);
    w.ia.flags6 = 0;
    w.ll.flags6 = 0;
    w.ext.nd_info->flags = NDF_PERFORM_NUD | NDF_ACCEPT_RTADV;
    routes_down();
    if (nd6_inuse != 0 || nd6_llinfo_first() != nullptr) abort();
    if (pool_cache_outstanding(mb_cache) != nout || pool_cache_outstanding(mcl_cache) != ncl) abort();
    return 0;
}
