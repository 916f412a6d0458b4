// libFuzzer target: frames into AARP input, the two DDP input queues and
// Ethernet input, on an interface with a phase 2 and a phase 1 address,
// lo0 with an address of its own and two bound DDP sockets, forwarding on.
// Every buffer must come back: what the sockets, the resolution table and
// the queues hold is released after each input and the mbuf count must be
// where it started.  The first byte chooses the path (bits 0-1) and turns
// checksums off (bit 2) or the forwarding firewall on (bit 3).

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "appletalk/aarp.h"
#include "appletalk/at_var.h"
#include "appletalk/ddp_var.h"
#include "kern/tests/kauth_test_support.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "net/if_loop.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "netinet/if_inarp.h"
#include "sys/callout.h"
#include "sys/domain.h"
#include "sys/kauth.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/sysctl.h"

namespace {

const uint8_t kOwn[6] = {0x00, 0x1b, 0x21, 0x3a, 0x4c, 0x5d};

struct ethercom ec;
struct ifnet* const ifp = &ec.ec_if;
struct socket* sockets[2];

void drop_sent(struct ifnet* i) {
    while (struct mbuf* m = if_dequeue(&i->if_snd)) m_freem(m);
}

struct sockaddr_at sat_of(uint16_t net, uint8_t node, uint8_t phase, uint16_t first, uint16_t last,
                          uint8_t port = 0) {
    struct sockaddr_at sat {};
    sat.at_length = sizeof(sat);
    sat.at_family = AF_APPLETALK;
    sat.at_port = port;
    sat.at_net = at_htons(net);
    sat.at_node = node;
    sat.at_phase = phase;
    sat.at_first_net = at_htons(first);
    sat.at_last_net = at_htons(last);
    return sat;
}

// Configures without probing: a loopback interface takes its address as
// given, and the broadcast flag still earns the range routes.
void configure(struct ifnet* i, u_long cmd, const struct sockaddr_at& sat) {
    const short flags = i->if_flags;
    i->if_flags |= IFF_LOOPBACK;
    int error;
    if (cmd == SIOCAIFADDR) {
        struct at_aliasreq ifra {};
        ifra.ifra_addr = sat;
        error = at_control(cmd, &ifra, i);
    } else {
        struct ifreq ifr {};
        memcpy(&ifr.ifr_addr, &sat, sizeof(sat));
        error = at_control(cmd, &ifr, i);
    }
    i->if_flags = flags;
    if (error != 0) abort();
}

struct socket* bound(const struct sockaddr_at& sat) {
    struct socket* so = nullptr;
    if (socreate(AF_APPLETALK, &so, SOCK_DGRAM, 0, curlwp, nullptr) != 0) abort();
    struct mbuf* nam = m_get(MBUF_WAIT, MT_SONAME);
    memcpy(mtod(nam, void*), &sat, sizeof(sat));
    nam->m_len = sizeof(sat);
    if (sobind(so, nam, curlwp) != 0) abort();
    m_freem(nam);
    return so;
}

void setup() {
    net_host_setup();
    if (curcpu()->ci_data.cpu_callout == nullptr) callout_startup();
    sysctl_init();
    softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    soinit2();
    (void)sb_max_set(262144);
    kauth_test::models_up();
    (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, socket_listener_cb, nullptr);
    (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, kauth_test::root_cb, nullptr);
    ifinit1();
    if (bpf_ops == nullptr) bpf_setops();
    domain_attach(&atalkdomain);
    rt_init();
    (void)loop_clone_create(&loop_cloner, 0);

    if_initname(ifp, "etest", 0);
    ifp->if_start = drop_sent;
    ifp->if_ioctl = ether_ioctl;
    if_attach(ifp);
    ether_ifattach(ifp, kOwn);
    ifp->if_flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST;

    kauth_test::acting_as root(kauth_test::kRoot);
    configure(ifp, SIOCSIFADDR, sat_of(150, 7, 2, 100, 200));
    configure(ifp, SIOCAIFADDR, sat_of(5, 12, 1, 5, 5));
    configure(lo0ifp, SIOCSIFADDR, sat_of(300, 1, 2, 300, 300));
    sockets[0] = bound(sat_of(150, 7, 0, 0, 0, 200));
    sockets[1] = bound(sat_of(0, 0, 0, 0, 0));
    ddp_forward = 1;
}

void drain() {
    // What is forwarded to lo0 comes back on the phase 2 queue, until its
    // hop count runs out.
    while (atintrq1.ifq_len != 0 || atintrq2.ifq_len != 0) atintr(nullptr);
    // An ARP frame among the inputs waits on ARP's queue.
    while (arpintrq.ifq_len != 0) arpintr(nullptr);
    mutex_enter(softnet_lock);
    for (struct socket* so : sockets) sbflush(&so->so_rcv);
    mutex_exit(softnet_lock);
    aarp_clean();
    memset(aarptab, 0, sizeof(aarptab));
    drop_sent(ifp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready;
    if (!ready) {
        setup();
        ready = true;
    }
    net_host_setup();
    if (size < 1 || size > 1600) return 0;
    const unsigned before = pool_cache_outstanding(mb_cache);
    const uint8_t sel = data[0];
    ddp_cksum = (sel & 4) == 0;
    ddp_firewall = (sel & 8) != 0;

    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_len = 0;
    m->m_pkthdr.pktlen = 0;
    m->m_pkthdr.rcvif = ifp;
    if (size > 1 && m_append(m, static_cast<int>(size - 1), data + 1) != 1) abort();

    switch (sel & 3) {
    case 0:
        aarpinput(ifp, m);
        break;
    case 1:
        if_enqueue_tail(&atintrq1, m);
        break;
    case 2:
        if_enqueue_tail(&atintrq2, m);
        break;
    default:
        if (m->m_pkthdr.pktlen < ETHER_HDR_LEN) {
            m_freem(m);
            break;
        }
        ether_input(ifp, m);
        break;
    }
    drain();
    if (pool_cache_outstanding(mb_cache) != before) abort();
    return 0;
}
