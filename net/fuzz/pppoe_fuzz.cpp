// libFuzzer target: a PPPoE interface bound to a test Ethernet interface,
// fed a run of records (operation byte, length byte, bytes):
//   op & 7 = 0: a discovery frame, 1: a session frame (the bytes after the
//            Ethernet header), through Ethernet input and the soft
//            interrupt; bit 3 sends it from a station other than the
//            concentrator, bit 4 writes our Host-Uniq token into every
//            4-byte Host-Uniq tag, bit 5 puts our session identifier in the
//            header, bit 6 splits the frame over two mbufs at byte 0 of
//            the record's bytes;
//   2: the clock moves by (op >> 3) seconds and the first byte's ticks;
//   3: the engine starts the link; 4: it finishes it;
//   5: the engine hands the bytes over as a frame to send;
//   6: the interface goes down (bit 3 clear) or up.
// Bit 7 of op adds 256 to the length.  After each input the interface is
// destroyed and every mbuf must be back.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "net/bpf.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "net/if_pppoe.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "net/tests/pppoe_engine_doubles.h"
#include "sys/cprng.h"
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

const uint8_t kOwn[6] = {0x02, 0, 0, 0, 0, 0x01};
const uint8_t kAC[6] = {0x02, 0, 0, 0, 0, 0xac};
const uint8_t kOther[6] = {0x02, 0, 0, 0, 0, 0x66};

struct ethercom ec;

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
    pppoeattach(1);
    struct ifnet* eth = &ec.ec_if;
    if_initname(eth, "etest", 0);
    eth->if_start = [](struct ifnet* ifp) {
        while (struct mbuf* m = if_dequeue(&ifp->if_snd)) m_freem(m);
    };
    if_attach(eth);
    ether_ifattach(eth, kOwn);
    eth->if_flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST;
}

// Our token into every 4-byte Host-Uniq tag of a discovery payload.
void patch_hunique(std::vector<uint8_t>& b, uint32_t token) {
    if (b.size() < 20) return;
    size_t end = 20 + (size_t(b[18]) << 8 | b[19]);
    if (end > b.size()) end = b.size();
    for (size_t off = 20; off + 4 <= end;) {
        const unsigned type = unsigned(b[off]) << 8 | b[off + 1];
        const size_t len = size_t(b[off + 2]) << 8 | b[off + 3];
        if (type == PPPOE_TAG_HUNIQUE && len == 4 && off + 8 <= end) memcpy(&b[off + 4], &token, 4);
        off += 4 + len;
    }
}

struct mbuf* chain(const std::vector<uint8_t>& b, size_t split) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_len = 0;
    m->m_pkthdr.pktlen = 0;
    if (split == 0 || split >= b.size()) {
        if (m_append(m, int(b.size()), b.data()) != 1) abort();
        return m;
    }
    if (m_append(m, int(split), b.data()) != 1) abort();
    struct mbuf* n = m_get(MBUF_WAIT, MT_DATA);
    n->m_len = 0;
    if (m_append(n, int(b.size() - split), b.data() + split) != 1) abort();
    struct mbuf* last = m;
    while (last->m_next != nullptr) last = last->m_next;
    last->m_next = n;
    m->m_pkthdr.pktlen = int(b.size());
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    const unsigned before = pool_cache_outstanding(mb_cache);
    if (if_clone_create("pppoe0") != 0) abort();
    struct ifnet* ifp = ifunit("pppoe0");
    auto* sc = static_cast<struct pppoe_softc*>(ifp->if_softc);
    struct pppoe_disc_params parms = {};
    strcpy(parms.eth_ifname, "etest0");
    if (pppoe_ioctl(ifp, PPPOE_SETDISC, &parms) != 0) abort();
    ifp->if_flags |= IFF_UP;

    for (size_t at = 0; at + 2 <= size;) {
        const uint8_t op = data[at];
        size_t len = data[at + 1] + ((op & 0x80) ? 256 : 0);
        at += 2;
        if (len > size - at) len = size - at;
        const uint8_t* rec = data + at;
        at += len;
        switch (op & 7) {
        case 0:
        case 1: {
            std::vector<uint8_t> b(kOwn, kOwn + 6);
            const uint8_t* src = (op & 8) ? kOther : kAC;
            b.insert(b.end(), src, src + 6);
            const uint16_t etype = (op & 7) == 0 ? ETHERTYPE_PPPOEDISC : ETHERTYPE_PPPOE;
            b.push_back(uint8_t(etype >> 8));
            b.push_back(uint8_t(etype));
            b.insert(b.end(), rec, rec + len);
            if (op & 0x10) patch_hunique(b, sc->sc_hunique);
            if ((op & 0x20) && b.size() >= 18) {
                b[16] = uint8_t(sc->sc_session >> 8);
                b[17] = uint8_t(sc->sc_session);
            }
            struct mbuf* m = chain(b, (op & 0x40) && len > 0 ? size_t(rec[0]) : 0);
            m->m_pkthdr.rcvif = &ec.ec_if;
            ether_input(&ec.ec_if, m);
            host::softints_run();
            break;
        }
        case 2:
            host::clock_advance((op >> 3 & 15) * hz + (len > 0 ? rec[0] : 0));
            break;
        case 3:
            sc->sc_sppp.pp_tls(&sc->sc_sppp);
            break;
        case 4:
            sc->sc_sppp.pp_tlf(&sc->sc_sppp);
            break;
        case 5: {
            std::vector<uint8_t> b(rec, rec + len);
            pppoe_test::engine(&sc->sc_sppp).to_send.push_back(chain(b, 0));
            pppoe_start(ifp);
            break;
        }
        case 6: {
            struct ifreq ifr = {};
            ifr.ifr_flags = (op & 8) ? IFF_UP : 0;
            (void)pppoe_ioctl(ifp, SIOCSIFFLAGS, &ifr);
            break;
        }
        default:
            break;
        }
    }

    if (if_clone_destroy("pppoe0") != 0) abort();
    pppoe_test::engine_reset();
    host::softints_run();
    (void)host::console_take();
    if (pool_cache_outstanding(mb_cache) != before) {
        fprintf(stderr, "mbufs %u -> %u, snd %d disc %d sess %d\n", before, pool_cache_outstanding(mb_cache),
                ec.ec_if.if_snd.ifq_len, ppoediscinq.ifq_len, ppoeinq.ifq_len);
        abort();
    }
    return 0;
}
