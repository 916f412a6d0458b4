// libFuzzer target: ARP input on arbitrary packets.  Input byte 0 picks
// the entry (bit 2: reverse ARP, else the ARP queue and soft interrupt)
// and the link-layer marks (bit 0 broadcast, bit 1 multicast); the rest is
// the packet after the Ethernet header, received on tst0 (192.0.2.1/24,
// 02:00:00:00:00:01) with a cloning route for its network and one
// published entry.  Every packet, and every reply ARP hands to the
// interface, must be freed, and every entry an input made must go with its
// route: the mbufs and ARP records are counted back after each input.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kern/tests/kauth_test_support.h"
#include "sys/cprng.h"
#include "sys/rnd.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "netinet/if_inarp.h"
#include "sys/domain.h"
#include "sys/ilist.h"
#include "sys/malloc.h"
#include "sys/msgbuf.h"
#include "sys/mutex.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "tests/host/host_kernel.h"

extern "C" struct domain inetdomain;

extern "C" {
void rt_missmsg(int, const struct rt_addrinfo*, int, int) {}
void rt_newaddrmsg(int, struct ifaddr*, int, struct rtentry*) {}
void rt_ifmsg(struct ifnet*) {}
void rt_ifannouncemsg(struct ifnet*, int) {}
}

namespace {

const uint8_t kMyMac[6] = {0x02, 0, 0, 0, 0, 0x01};
const uint8_t kPubMac[6] = {0x02, 0, 0, 0, 0, 0x44};
const uint8_t kBcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

struct sockaddr_inarp in4(uint8_t d, uint16_t other = 0) {
    struct sockaddr_inarp s = {};
    s.sin_len = sizeof s;
    s.sin_family = AF_INET;
    const uint8_t a[4] = {192, 0, 2, d};
    memcpy(&s.sin_addr, a, 4);
    s.sin_other = other;
    return s;
}

struct sockaddr* sa(void* p) { return static_cast<struct sockaddr*>(p); }

int sink(struct ifnet*, struct mbuf* m, const struct sockaddr*, struct rtentry*) {
    m_freem(m);
    return 0;
}

struct World {
    struct ifnet ifp = {};
    struct sockaddr_inarp addr = in4(1), net = in4(0), mask = {}, bcast = in4(255), pub = in4(9, SIN_PROXY);
    uint8_t sdl[20] = {}, pubsdl[20] = {};
    struct ifaddr dl = {}, ia = {};
    uint32_t seq = 1;
} w;

void add(struct ifaddr* ifa, struct sockaddr* a, struct sockaddr* m, struct sockaddr* d) {
    ifa->ifa_addr = a;
    ifa->ifa_netmask = m;
    ifa->ifa_dstaddr = d;
    ifa->ifa_ifp = &w.ifp;
    ifa->ifa_refcnt = 1;
    ifa->ifa_seqno = &w.seq;
    itailq<&ifaddr::ifa_list>(w.ifp.if_addrlist).insert_tail(ifa);
}

void routes_up() {
    struct rt_addrinfo info = {};
    info.rti_info[RTAX_DST] = sa(&w.net);
    info.rti_info[RTAX_GATEWAY] = sa(w.sdl);
    info.rti_info[RTAX_NETMASK] = sa(&w.mask);
    info.rti_flags = RTF_CLONING;
    info.rti_ifa = &w.ia;
    if (rtrequest1(RTM_ADD, &info, nullptr) != 0) abort();
    struct rt_addrinfo pub = {};
    pub.rti_info[RTAX_DST] = sa(&w.pub);
    pub.rti_info[RTAX_GATEWAY] = sa(w.pubsdl);
    pub.rti_flags = RTF_HOST | RTF_STATIC | RTF_LLINFO;
    pub.rti_ifa = &w.ia;
    struct rtentry* rt = nullptr;
    if (rtrequest1(RTM_ADD, &pub, &rt) != 0) abort();
    rt->rt_rmx.rmx_expire = 0;
    rt->rt_refcnt--;
}

void routes_down() {
    struct rtentry* rt;
    while (rt_walktree(AF_INET, [](struct rtentry* r, void* v) { return *static_cast<struct rtentry**>(v) = r, 1; },
                       &rt) != 0)
        if (rtdeletemsg(rt) != 0) abort();
}

void setup() {
    host::reset_machine_state();
    net_host_setup();
    sysctl_init();
    kauth_test::models_up();
    log_open = 1;  // messages to the (absent) log only, not the console
    softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    // IPv4's start draws its identification salt from the fast generator.
    rnd_init();
    kern_cprng = cprng_strong_create("kernel", SPL_VM, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
    cprng_fast_init();
    domain_attach(&inetdomain);
    domain_attach(&arpdomain);
    rt_init();
    strcpy(w.ifp.if_xname, "tst0");
    w.ifp.if_index = 1;
    w.ifp.if_type = IFT_ETHER;
    w.ifp.if_flags = IFF_UP | IFF_BROADCAST | IFF_RUNNING;
    w.ifp.if_addrlen = 6;
    w.ifp.if_output = sink;
    w.ifp.if_broadcastaddr = kBcast;
    itailq<&ifaddr::ifa_list>(w.ifp.if_addrlist).init();
    w.mask.sin_len = 8;
    w.mask.sin_addr = 0xffffffu;  // 255.255.255.0
    (void)sockaddr_dl_init(reinterpret_cast<struct sockaddr_dl*>(w.sdl), 20, 1, IFT_ETHER, "tst0", 4, kMyMac, 6);
    (void)sockaddr_dl_init(reinterpret_cast<struct sockaddr_dl*>(w.pubsdl), 20, 1, IFT_ETHER, nullptr, 0, kPubMac,
                           6);
    reinterpret_cast<struct sockaddr_dl*>(w.pubsdl)->sdl_len = 20;
    w.ifp.if_sadl = reinterpret_cast<struct sockaddr_dl*>(w.sdl);
    add(&w.dl, sa(w.sdl), nullptr, nullptr);
    w.ifp.if_dl = &w.dl;
    add(&w.ia, sa(&w.addr), sa(&w.mask), sa(&w.bcast));
    itailq<&ifnet::if_list> ifnets(ifnet_list);
    ifnets.init();
    ifnets.insert_tail(&w.ifp);
    arp_ifinit(&w.ifp, &w.ia);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 1 || size > 1 + 512) return 0;
    routes_up();
    const unsigned nout = pool_cache_outstanding(mb_cache), ncl = pool_cache_outstanding(mcl_cache);
    const uint8_t ctl = data[0];
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr) abort();
    m->m_len = m->m_pkthdr.pktlen = 0;
    // Long packets come in a chain, as from a driver's clusters.
    if (m_append(m, static_cast<int>(size - 1), data + 1) == 0) abort();
    m->m_pkthdr.rcvif = &w.ifp;
    if (ctl & 1) m->m_flags |= M_BCAST;
    if (ctl & 2) m->m_flags |= M_MCAST;
    if (ctl & 4) {
        revarpinput(m);
    } else {
        if_enqueue_tail(&arpintrq, m);
        arpintr(nullptr);
    }
    if (pool_cache_outstanding(mb_cache) != nout || pool_cache_outstanding(mcl_cache) != ncl) abort();
    routes_down();
    if (arp_inuse != 0) abort();
    return 0;
}
