// libFuzzer target: Ethernet frames into IPv4 input and the protocols
// above it.  Each frame is handed to ether_input on tst0 (192.0.2.2/24,
// 02:00:00:00:00:02), whose IPv4 queue the soft interrupt then drains at
// once; a UDP socket bound to port 5000 with the group 233.252.0.1 joined,
// a raw ICMP and a raw IGMP socket take what is theirs, and IGMP's timer
// runs out for the reports a query asked for.
// Byte 0 sets the switches (bit 0 forwarding, bit 1 UDP output checksums
// off) and says what follows: a frame, or with bit 2 a run of frames each
// after its 2-byte length.  Whatever the input leaves behind -- socket
// buffers, fragments, replies waiting for resolution, frames queued on the
// interface -- is released, and the mbuf and cluster counts must then be
// back where they started.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "kern/kern_rnd_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "net/pktqueue.h"
#include "net/route.h"
#include "netinet/if_inarp.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "netinet/igmp_var.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "sys/callout.h"
#include "sys/cprng.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/mbuf.h"
#include "sys/msgbuf.h"
#include "sys/mutex.h"
#include "sys/rnd.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/sysctl.h"
#include "tests/host/host_kthread.h"

extern "C" struct domain inetdomain;
extern "C" int udpcksum;

// The routing socket is left out of the build; its announcements go nowhere.
extern "C" {
void rt_missmsg(int, const struct rt_addrinfo*, int, int) {}
void rt_newaddrmsg(int, struct ifaddr*, int, struct rtentry*) {}
void rt_ifmsg(struct ifnet*) {}
void rt_ifannouncemsg(struct ifnet*, int) {}
}

namespace {

const uint8_t kOwn[6] = {0x02, 0, 0, 0, 0, 0x02};
constexpr uint16_t kUdpPort = 5000;

struct ethercom ec;
struct ifnet* const ifp = &ec.ec_if;
struct socket* sockets[3];

void drop_sent(struct ifnet* i) {
    while (struct mbuf* m = if_dequeue(&i->if_snd)) m_freem(m);
}

// As a driver would: a changed multicast list is taken as programmed.
int tst_ioctl(struct ifnet* i, u_long cmd, void* data) {
    const int error = ether_ioctl(i, cmd, data);
    return error == ENETRESET ? 0 : error;
}

struct sockaddr_in sin_of(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port = 0) {
    struct sockaddr_in s = {};
    s.sin_length = sizeof s;
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    s.sin_addr.s_addr = htonl(static_cast<uint32_t>(a) << 24 | b << 16 | c << 8 | d);
    return s;
}

struct socket* make(int type, int proto) {
    struct socket* so = nullptr;
    if (socreate(AF_INET, &so, type, proto, curlwp, nullptr) != 0) abort();
    return so;
}

int net_root_cb(kauth_cred_t cred, kauth_action_t action, void*, void*, void*, void*, void*) {
    return action == KAUTH_NETWORK_INTERFACE && cred != nullptr && kauth_cred_geteuid(cred) == 0
               ? KAUTH_RESULT_ALLOW
               : KAUTH_RESULT_DEFER;
}

void setup() {
    net_host_setup();
    if (curcpu()->ci_data.cpu_callout == nullptr) callout_startup();
    sysctl_init();
    log_open = 1;  // messages to the (absent) log only, not the console
    softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    soinit2();
    (void)sb_max_set(262144);
    kauth_test::models_up();
    (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, socket_listener_cb, nullptr);
    (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, kauth_test::root_cb, nullptr);
    (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, net_root_cb, nullptr);
    rnd_init();
    kern_cprng = cprng_strong_create("kernel", SPL_VM, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
    cprng_fast_init();
    host::softints_enable(true);
    ifinit1();
    domain_attach(&inetdomain);
    domain_attach(&arpdomain);
    rt_init();
    in_init();

    if_initname(ifp, "tst", 0);
    ifp->if_start = drop_sent;
    ifp->if_ioctl = tst_ioctl;
    if_attach(ifp);
    ether_ifattach(ifp, kOwn);
    ifp->if_flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;

    kauth_test::acting_as root(kauth_test::kRoot);
    struct in_alias_request r = {};
    strcpy(r.name, "tst0");
    r.addr = sin_of(192, 0, 2, 2);
    r.mask = sin_of(255, 255, 255, 0);
    r.dstaddr = sin_of(192, 0, 2, 255);
    if (in_control(nullptr, SIOCAIFADDR, &r, ifp) != 0) abort();

    sockets[0] = make(SOCK_DGRAM, 0);
    struct sockaddr_in any = sin_of(0, 0, 0, 0, kUdpPort);
    struct mbuf* nam = m_get(MBUF_WAIT, MT_SONAME);
    memcpy(mtod(nam, void*), &any, sizeof any);
    nam->m_len = sizeof any;
    if (sobind(sockets[0], nam, curlwp) != 0) abort();
    m_freem(nam);
    struct ip_mreq mreq = {};
    mreq.imr_multiaddr = sin_of(233, 252, 0, 1).sin_addr;
    mreq.imr_interface = sin_of(192, 0, 2, 2).sin_addr;
    struct sockopt sopt;
    sockopt_init(&sopt, IPPROTO_IP, IP_ADD_MEMBERSHIP, 0);
    if (sockopt_set(&sopt, &mreq, sizeof mreq) != 0) abort();
    if (sosetopt(sockets[0], &sopt) != 0) abort();
    sockopt_destroy(&sopt);
    sockets[1] = make(SOCK_RAW, IPPROTO_ICMP);
    sockets[2] = make(SOCK_RAW, IPPROTO_IGMP);
}

// Cloned host routes hold the replies still waiting for an address;
// redirects leave routes of their own.
int cloned(struct rtentry* rt, void* v) {
    if ((rt->rt_flags & (RTF_CLONED | RTF_DYNAMIC)) == 0) return 0;
    *static_cast<struct rtentry**>(v) = rt;
    return 1;
}

void release() {
    ip_reass_drain();
    mutex_enter(softnet_lock);
    for (struct socket* so : sockets) sbflush(&so->so_rcv);
    mutex_exit(softnet_lock);
    struct rtentry* rt;
    while (rt_walktree(AF_INET, cloned, &rt) != 0)
        if (rtdeletemsg(rt) != 0) abort();
    drop_sent(ifp);
}

void frame_in(const uint8_t* p, size_t len) {
    if (len < ETHER_HDR_LEN || len > 1514) return;
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_len = m->m_pkthdr.pktlen = 0;
    m->m_pkthdr.rcvif = ifp;
    // Long frames come in a chain, as from a driver's clusters.
    if (m_append(m, static_cast<int>(len), p) != 1) abort();
    ether_input(ifp, m);
    // The soft interrupts run here, IPv4's and ARP's; looped-back copies
    // of multicast replies come round the queue again.
    for (int i = 0; i < 8 && host::softints_pending() != 0; i++) host::softints_run();
    arpintr(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    net_host_setup();
    if (size < 1 || size > 1 + 4 * 1516) return 0;
    const unsigned nmb = pool_cache_outstanding(mb_cache), ncl = pool_cache_outstanding(mcl_cache);
    ipforwarding = data[0] & 1;
    udpcksum = (data[0] & 2) == 0;

    if ((data[0] & 4) == 0) {
        frame_in(data + 1, size - 1);
    } else {
        // A run of frames, each after its 2-byte length, as a fragmented
        // datagram arrives.
        for (size_t at = 1, n = 0; at + 2 <= size && n < 16; n++) {
            const size_t len = std::min<size_t>(data[at] << 8 | data[at + 1], size - at - 2);
            frame_in(data + at + 2, len);
            at += 2 + len;
        }
    }
    // The reports a query asked for go out now rather than in seconds.
    for (int i = 0; i < 300 && igmp_timers_on != 0; i++) igmp_fasttimo();
    release();
    if (pool_cache_outstanding(mb_cache) != nmb || pool_cache_outstanding(mcl_cache) != ncl) abort();
    return 0;
}
