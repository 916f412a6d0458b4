// libFuzzer target: two VLAN interfaces over two test Ethernet parents
// (etest0 tags in software and has VLAN-sized frames, etest1 tags in
// hardware), fed a run of records (operation byte, length byte, bytes);
// bit 3 of op picks the second parent or VLAN:
//   op & 7 = 0: a frame received on the parent: its addresses, then the
//            bytes; bit 4 adds a VLAN packet tag of the first two bytes,
//            bit 6 splits the frame over two mbufs at the first byte; bit 5
//            hands it to Ethernet input as an 802.1Q frame, else it goes
//            to vlan_input as it is;
//   1: a frame of the bytes after an Ethernet header sent on the VLAN;
//            bit 4 leaves no room in front of it;
//   2: a set-VLAN request whose record is the bytes (zero-filled);
//   3: a group joined (bit 4 clear) or left: AF_UNSPEC with the first six
//            bytes, or AF_INET with the first four when bit 5 is set;
//   4: promiscuous mode on (bit 4) or off, through the interface layer;
//   5: the flags set to the first two bytes; 6: the MTU set to them;
//   7: the parent departs (its VLANs unconfigured) or, with bit 4, the
//            VLAN asks for the capabilities in the bytes.
// Bit 7 of op adds 256 to the length.  After each input the VLANs are
// unconfigured (and every 256th time destroyed): the parents' counts, modes
// and groups must be back where they started, and every mbuf too.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "net/bpf.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "net/if_vlanvar.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/sockio.h"
#include "sys/sysctl.h"
#include "tests/host/host_kernel.h"

extern "C" {
void rt_missmsg(int, const struct rt_addrinfo*, int, int) {}
void rt_newaddrmsg(int, struct ifaddr*, int, struct rtentry*) {}
void rt_ifmsg(struct ifnet*) {}
void rt_ifannouncemsg(struct ifnet*, int) {}
}

namespace {

struct ethercom parents[2];
const uint8_t kLla[2][6] = {{0x02, 0, 0, 0, 0, 0x10}, {0x02, 0, 0, 0, 0, 0x11}};
const uint8_t kPeer[6] = {0x02, 0, 0, 0, 0, 0x99};

int parent_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    const int error = ether_ioctl(ifp, cmd, data);
    return (cmd == SIOCADDMULTI || cmd == SIOCDELMULTI) && error == ENETRESET ? 0 : error;
}

void drop_input(struct ifnet*, struct mbuf* m) { m_freem(m); }

void setup() {
    host::reset_machine_state();
    net_host_setup();
    sysctl_init();
    ifinit1();
    if (bpf_ops == nullptr) bpf_setops();
    vlanattach(1);
    for (int i = 0; i < 2; i++) {
        struct ifnet* eth = &parents[i].ec_if;
        if_initname(eth, "etest", i);
        eth->if_start = [](struct ifnet* ifp) {
            while (struct mbuf* m = if_dequeue(&ifp->if_snd)) m_freem(m);
        };
        eth->if_ioctl = parent_ioctl;
        eth->if_snd.ifq_maxlen = 4;
        if_attach(eth);
        ether_ifattach(eth, kLla[i]);
        parents[i].ec_capabilities = i == 0 ? ETHERCAP_VLAN_MTU : ETHERCAP_VLAN_MTU | ETHERCAP_VLAN_HWTAGGING;
        eth->if_capabilities = 0x7ff80;
        eth->if_capenable = 0x300;
        eth->if_flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    }
}

struct mbuf* chain(const std::vector<uint8_t>& b, size_t split, bool room) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    if (room) m->m_data += 16;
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

uint16_t be16_at(const uint8_t* rec, size_t len) {
    return uint16_t((len > 0 ? rec[0] << 8 : 0) | (len > 1 ? rec[1] : 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    const unsigned before = pool_cache_outstanding(mb_cache);
    // Made afresh every 256 inputs only: each interface takes a new index,
    // and the interface layer wraps its indexes once.
    static struct ifnet* vlans[2];
    static unsigned runs;
    if (runs++ % 256 == 0) {
        for (int i = 0; i < 2; i++) {
            char name[8] = "vlan0";
            name[4] = char('0' + i);
            if (vlans[i] != nullptr && if_clone_destroy(name) != 0) abort();
            if (if_clone_create(name) != 0) abort();
            vlans[i] = ifunit(name);
        }
    }

    for (size_t at = 0; at + 2 <= size;) {
        const uint8_t op = data[at];
        size_t len = data[at + 1] + ((op & 0x80) ? 256 : 0);
        at += 2;
        if (len > size - at) len = size - at;
        const uint8_t* rec = data + at;
        at += len;
        const int which = (op >> 3) & 1;
        struct ifnet* p = &parents[which].ec_if;
        struct ifnet* v = vlans[which];
        switch (op & 7) {
        case 0: {
            std::vector<uint8_t> b(kLla[which], kLla[which] + 6);
            b.insert(b.end(), kPeer, kPeer + 6);
            b.insert(b.end(), rec, rec + len);
            const bool ether = (op & 0x20) != 0;
            if (ether) {
                // Through Ethernet input as a tagged frame it cannot keep
                // for itself: other protocols are other fuzzers' work.
                if (b.size() < 16) b.resize(16);
                b[12] = 0x81;
                b[13] = 0x00;
                if ((b[14] & 0x0f) == 0 && b[15] == 0 && !vlan_tag_configured(p, 0)) b[15] = 1;
            }
            struct mbuf* m = chain(b, (op & 0x40) && len > 0 ? size_t(rec[0]) : 0, true);
            m->m_pkthdr.rcvif = p;
            if (op & 0x10) {
                struct m_tag* t = m_tag_get(PACKET_TAG_VLAN, sizeof(uint32_t), MBUF_WAIT);
                *static_cast<uint32_t*>(m_tag_data(t)) = be16_at(rec, len);
                m_tag_prepend(m, t);
            }
            if (ether)
                ether_input(p, m);
            else
                vlan_input(p, m);
            break;
        }
        case 1: {
            std::vector<uint8_t> b(kPeer, kPeer + 6);
            b.insert(b.end(), kLla[which], kLla[which] + 6);
            b.push_back(0x08);
            b.push_back(0x00);
            b.insert(b.end(), rec, rec + len);
            if_enqueue_tail(&v->if_snd, chain(b, 0, (op & 0x10) == 0));
            vlan_start(v);
            break;
        }
        case 2: {
            struct vlan_config_req vlr = {};
            memcpy(&vlr, rec, len < sizeof(vlr) ? len : sizeof(vlr));
            struct ifreq ifr = {};
            ifr.ifr_ifru.ifru_data = &vlr;
            (void)vlan_ioctl(v, SIOCSETVLAN, &ifr);
            break;
        }
        case 3: {
            struct ifreq ifr = {};
            struct sockaddr* sa = &ifr.ifr_addr;
            if (op & 0x20) {
                sa->sa_len = 16;
                sa->sa_family = AF_INET;
                memcpy(sa->sa_data + 2, rec, len < 4 ? len : 4);
            } else {
                sa->sa_len = 16;
                sa->sa_family = AF_UNSPEC;
                memcpy(sa->sa_data, rec, len < 6 ? len : 6);
            }
            (void)vlan_ioctl(v, (op & 0x10) ? SIOCDELMULTI : SIOCADDMULTI, &ifr);
            break;
        }
        case 4:
            (void)ifpromisc(v, (op & 0x10) ? 1 : 0);
            break;
        case 5: {
            struct ifreq ifr = {};
            ifr.ifr_flags = short(be16_at(rec, len));
            (void)vlan_ioctl(v, SIOCSIFFLAGS, &ifr);
            break;
        }
        case 6: {
            struct ifreq ifr = {};
            ifr.ifr_mtu = int16_t(be16_at(rec, len));
            (void)vlan_ioctl(v, SIOCSIFMTU, &ifr);
            struct vlan_config_req vlr;
            ifr.ifr_ifru.ifru_data = &vlr;
            if (vlan_ioctl(v, SIOCGETVLAN, &ifr) != 0) abort();
            break;
        }
        case 7:
            if (op & 0x10) {
                struct if_capreq cr = {};
                memcpy(&cr.ifcr_capenable, rec, len < 8 ? len : 8);
                (void)vlan_ioctl(v, SIOCSIFCAP, &cr);
            } else {
                vlan_ifdetach(p);
            }
            break;
        default:
            break;
        }
        // What a VLAN receives stops at its input hook: above it are
        // other protocols' fuzzers.
        for (struct ifnet* x : vlans)
            if (x->if_input != nullptr) x->if_input = drop_input;
    }

    // Back to where the next input starts: unconfigured, no promiscuous
    // request of its own, the flags of a new interface.
    for (struct ifnet* x : vlans) {
        struct vlan_config_req none = {};
        struct ifreq ifr = {};
        ifr.ifr_ifru.ifru_data = &none;
        if (vlan_ioctl(x, SIOCSETVLAN, &ifr) != 0) abort();
        while (x->if_pcount > 0)
            if (ifpromisc(x, 0) != 0) abort();
        x->if_flags = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
        if (x->if_mtu != 0 || x->if_type != IFT_L2VLAN || x->if_snd.ifq_len != 0) abort();
    }
    if (runs % 256 == 0) {
        for (struct ifnet*& x : vlans) {
            if (if_clone_destroy(x->if_xname) != 0) abort();
            x = nullptr;
        }
        runs = 0;
        if (ifv_list != nullptr) abort();
    }
    (void)host::console_take();
    for (auto& ec : parents) {
        struct ifnet* eth = &ec.ec_if;
        while (struct mbuf* m = if_dequeue(&eth->if_snd)) m_freem(m);
        if (ec.ec_nvlans != 0 || (ec.ec_capenable & ETHERCAP_VLAN_MTU) != 0 || ec.ec_multicnt != 0 ||
            eth->if_pcount != 0 || (eth->if_flags & IFF_PROMISC) != 0) {
            fprintf(stderr, "%s: vlans %d capenable %#x groups %d promiscuous %d\n", eth->if_xname, ec.ec_nvlans,
                    ec.ec_capenable, ec.ec_multicnt, eth->if_pcount);
            abort();
        }
        ec.ec_capenable = 0;
    }
    if (pool_cache_outstanding(mb_cache) != before) {
        fprintf(stderr, "mbufs %u -> %u\n", before, pool_cache_outstanding(mb_cache));
        abort();
    }
    return 0;
}
