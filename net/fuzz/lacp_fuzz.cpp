// libFuzzer target: an aggregation of two test Ethernet ports, fed a run of
// records (operation byte, length byte, bytes):
//   op & 7 = 0: a slow-protocols frame (the bytes after the Ethernet
//            header) on port (op >> 3 & 1), through Ethernet input; bit 4
//            pads or cuts it to the PDU's 124 bytes, bit 5 writes the
//            valid TLV headers of a LACPDU (bit 6: of a Marker Information
//            PDU) over it, bit 6 alone sends it to a unicast address;
//   1: a frame of the bytes through the aggregation's send queue;
//   2: the clock moves by (op >> 3 & 15) seconds and the first byte's ticks;
//   3: the media of port (op >> 3 & 1) becomes the first two bytes' word
//      (low half: subtype and duplex from the byte values), the link up
//      or down by bit 4;
//   4: the aggregation's flags link0/link1 from bits 3 and 4;
//   5: port (op >> 3 & 1) is removed (bit 4) or added;
//   6: a frame of the bytes received on port (op >> 3 & 1).
// Bit 7 of op adds 256 to the length.  After each input both ports leave,
// the aggregation is destroyed and every mbuf must be back.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "net/bpf.h"
#include "net/ieee8023ad.h"
#include "net/if.h"
#include "net/if_agrvar.h"
#include "net/if_ether.h"
#include "net/if_media.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "sys/cprng.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/rnd.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/sysctl.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"

extern "C" {
void rt_missmsg(int, const struct rt_addrinfo*, int, int) {}
void rt_newaddrmsg(int, struct ifaddr*, int, struct rtentry*) {}
void rt_ifmsg(struct ifnet*) {}
void rt_ifannouncemsg(struct ifnet*, int) {}
}

namespace {

const uint8_t kLla[2][6] = {{0x02, 0, 0, 0, 0, 0x11}, {0x02, 0, 0, 0, 0, 0x22}};
const uint8_t kSlow[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x02};
const uint8_t kPeer[6] = {0x02, 0xee, 0, 0, 0, 1};

struct port {
    struct ethercom ec;
    int media;
    int status;
};
port ports[2];

int port_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    port* p = reinterpret_cast<port*>(ifp);
    if (cmd == SIOCGIFMEDIA) {
        auto* ifmr = static_cast<struct ifmediareq*>(data);
        ifmr->ifm_active = p->media;
        ifmr->ifm_status = p->status;
        return 0;
    }
    const int rc = ether_ioctl(ifp, cmd, data);
    return rc == ENETRESET ? 0 : rc;
}

int allow_all(kauth_cred_t, kauth_action_t, void*, void*, void*, void*, void*) { return KAUTH_RESULT_ALLOW; }

void setup() {
    host::reset_machine_state();
    net_host_setup();
    sysctl_init();
    softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    rnd_init();
    kern_cprng = cprng_strong_create("kernel", SPL_VM, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
    cprng_fast_init();
    ifinit1();
    if (bpf_ops == nullptr) bpf_setops();
    host::softints_enable(true);
    kauth_init();
    (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, allow_all, nullptr);
    curlwp->l_cred = kauth_cred_alloc();
    agrattach(1);
    for (int i = 0; i < 2; i++) {
        struct ifnet* e = &ports[i].ec.ec_if;
        if_initname(e, "fpe", i);
        e->if_start = [](struct ifnet* ifp) {
            while (struct mbuf* m = if_dequeue(&ifp->if_snd)) m_freem(m);
        };
        e->if_init = [](struct ifnet* ifp) {
            ifp->if_flags |= IFF_RUNNING;
            return 0;
        };
        if_attach(e);
        ether_ifattach(e, kLla[i]);
        e->if_ioctl = port_ioctl;
        e->if_flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST | IFF_SIMPLEX;
    }
}

int port_cmd(struct ifnet* agr, int cmd, int i) {
    struct agr_ioc_req ar = {};
    ar.ar_version = AGRREQ_VERSION;
    ar.ar_cmd = cmd;
    ar.ar_buf = ports[i].ec.ec_if.if_xname;
    ar.ar_buflen = IFNAMSIZ;
    struct ifreq ifr = {};
    void* arp = &ar;
    memcpy(&ifr.ifr_ifru, &arp, sizeof(arp));
    return agr->if_ioctl(agr, SIOCSETAGR, &ifr);
}

struct mbuf* mbuf_of(const std::vector<uint8_t>& b) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_len = 0;
    m->m_pkthdr.pktlen = 0;
    if (!b.empty() && m_append(m, int(b.size()), b.data()) != 1) abort();
    return m;
}

void receive(int i, std::vector<uint8_t> b) {
    struct ifnet* e = &ports[i].ec.ec_if;
    struct mbuf* m = mbuf_of(b);
    m->m_pkthdr.rcvif = e;
    ether_input(e, m);
    host::softints_run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    const unsigned before = pool_cache_outstanding(mb_cache);
    for (port& p : ports) {
        p.media = IFM_ETHER | 6 | 0x00100000;
        p.status = IFM_AVALID | IFM_ACTIVE;
    }
    if (if_clone_create("agr0") != 0) abort();
    struct ifnet* agr = ifunit("agr0");
    for (int i = 0; i < 2; i++)
        if (int e = port_cmd(agr, AGRCMD_ADDPORT, i); e != 0) {
            fprintf(stderr, "add port %d: %d %s\n", i, e, host::console_take().c_str());
            abort();
        }
    agr->if_flags |= IFF_UP;

    for (size_t at = 0; at + 2 <= size;) {
        const uint8_t op = data[at];
        size_t len = data[at + 1] + ((op & 0x80) ? 256 : 0);
        at += 2;
        if (len > size - at) len = size - at;
        const uint8_t* rec = data + at;
        at += len;
        const int pi = op >> 3 & 1;
        switch (op & 7) {
            case 0: {
                std::vector<uint8_t> b(kSlow, kSlow + 6);
                if ((op & 0x60) == 0x40) b[0] = 0x02;
                b.insert(b.end(), kPeer, kPeer + 6);
                b.push_back(0x88);
                b.push_back(0x09);
                b.insert(b.end(), rec, rec + len);
                if (op & 0x10) b.resize(124, 0);
                if ((op & 0x20) && b.size() >= 124) {
                    if (op & 0x40) {
                        b[14] = 2;
                        b[15] = 1;
                        b[16] = 1;
                        b[17] = 16;
                        b[32] = 0;
                        b[33] = 0;
                    } else {
                        b[14] = 1;
                        b[16] = 1;
                        b[17] = 20;
                        b[36] = 2;
                        b[37] = 20;
                        b[56] = 3;
                        b[57] = 16;
                        b[72] = 0;
                        b[73] = 0;
                    }
                }
                receive(pi, b);
                break;
            }
            case 1: {
                std::vector<uint8_t> b(rec, rec + len);
                if (ifq_enqueue(agr, mbuf_of(b)) == 0) agr->if_start(agr);
                break;
            }
            case 2:
                host::clock_advance((op >> 3 & 15) * hz + (len > 0 ? rec[0] : 0));
                host::softints_run();
                break;
            case 3:
                ports[pi].media = IFM_ETHER | (len > 0 ? rec[0] & 0x1f : 0) |
                                  (len > 1 ? ((rec[1] & 1) ? 0x00100000 : 0x00200000) : 0);
                ports[pi].status = (op & 0x10) ? IFM_AVALID : IFM_AVALID | IFM_ACTIVE;
                break;
            case 4:
                agr->if_flags = static_cast<short>((agr->if_flags & ~(IFF_LINK0 | IFF_LINK1)) |
                                                   ((op & 8) ? IFF_LINK0 : 0) | ((op & 0x10) ? IFF_LINK1 : 0));
                break;
            case 5:
                (void)port_cmd(agr, (op & 0x10) ? AGRCMD_REMPORT : AGRCMD_ADDPORT, pi);
                break;
            case 6:
                receive(pi, std::vector<uint8_t>(rec, rec + len));
                break;
            default:
                break;
        }
    }

    for (int i = 0; i < 2; i++)
        if (ports[i].ec.ec_if.if_agrprivate != nullptr && port_cmd(agr, AGRCMD_REMPORT, i) != 0) abort();
    if (if_clone_destroy("agr0") != 0) abort();
    host::softints_run();
    (void)host::console_take();
    if (pool_cache_outstanding(mb_cache) != before) {
        fprintf(stderr, "mbufs %u -> %u\n", before, pool_cache_outstanding(mb_cache));
        abort();
    }
    return 0;
}
