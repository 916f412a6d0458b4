// The Ethernet aggregation type: the aggregation becomes an Ethernet
// interface with its first port's address, every port joins the
// slow-protocols group and runs LACP, multicast addresses set on the
// aggregation are set on every port, and frames are spread by a hash of
// their addresses.

#include "lib/libkern/libkern.h"
#include "net/ieee8023ad.h"
#include "net/if_agrvar.h"
#include "net/if_dl.h"
#include "net/if_media.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/sockio.h"
#include "sys/systm.h"

extern "C" {
const uint8_t ethermulticastaddr_slowprotocols[ETHER_ADDR_LEN] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x02};
}

namespace {

using mcast_list = itailq<&agr_mcast_entry::ame_q>;
mcast_list multis(struct agr_state* sc) { return mcast_list(agr_ether_state(sc)->aes_multi); }

constexpr int kChecksumCaps = 0x7ff80;
constexpr int kAgrEtherCaps = ETHERCAP_VLAN_MTU | ETHERCAP_VLAN_HWTAGGING | ETHERCAP_JUMBO_MTU;

// The slow-protocols group as an add or delete request through the port's
// own hook.
int slowprotocols_op(struct agr_port* port, u_long cmd) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    ifr.ifr_addr.sa_len = 16;
    ifr.ifr_addr.sa_family = AF_UNSPEC;
    memcpy(ifr.ifr_addr.sa_data, ethermulticastaddr_slowprotocols, ETHER_ADDR_LEN);
    return agrport_ioctl(port, cmd, &ifr);
}

struct mc_req {
    u_long cmd;
    struct ifreq* ifr;
};
int mc_port_op(struct agr_port* port, void* arg) {
    auto* r = static_cast<mc_req*>(arg);
    return agrport_ioctl(port, r->cmd, r->ifr);
}
// Every port; the first error.
int mc_all_ports(struct agr_state* sc, u_long cmd, struct ifreq* ifr) {
    mc_req r = {cmd, ifr};
    return agr_port_foreach(sc, mc_port_op, &r);
}

struct agr_mcast_entry* mc_find(struct agr_state* sc, const struct sockaddr* sa) {
    for (struct agr_mcast_entry* e : multis(sc))
        if (memcmp(&e->ame_ifr.ifr_addr, sa, sa->sa_len) == 0) return e;
    return nullptr;
}

int agr_mc_purgeall(struct agr_state* sc) {
    int error = 0;
    for (struct agr_mcast_entry* e : multis(sc).safe()) {
        error = 0;
        for (struct agr_port* port : itailq<&agr_port::port_q>(sc->sc_ports)) {
            error = agrport_ioctl(port, SIOCDELMULTI, &e->ame_ifr);
            if (error != 0) {
                kern::printf("%s: error %d\n", "agr_mc_purgeall", error);
                break;
            }
        }
        multis(sc).remove(e);
        kmem_free(e, sizeof(*e));
    }
    return error;
}

int agrether_ctor(struct agr_state* sc, struct ifnet* first) {
    auto* st = static_cast<struct agrether_state*>(kmem_zalloc(sizeof(struct agrether_state), KM_NONBLOCK));
    if (st == nullptr) return ENOMEM;
    sc->sc_iftprivate = st;
    multis(sc).init();
    struct ifnet* ifp = agr_ifp(sc);
    ifp->if_capabilities = first->if_capabilities & kChecksumCaps;
    ether_ifattach(ifp, reinterpret_cast<const uint8_t*>(CLLADDR(first->if_sadl)));
    sc->sc_ec.ec_capabilities = kAgrEtherCaps;
    ieee8023ad_ctor(sc);
    return 0;
}

void agrether_dtor(struct agr_state* sc) {
    ieee8023ad_dtor(sc);
    (void)agr_mc_purgeall(sc);
    kmem_free(sc->sc_iftprivate, sizeof(struct agrether_state));
    sc->sc_iftprivate = nullptr;
}

int agrether_portinit(struct agr_state* sc, struct agr_port* port) {
    struct ifnet* ifp_port = port->port_ifp;
    struct ethercom* ec_port = ifp_to_ec(ifp_port);
    struct ethercom* ec = &sc->sc_ec;
    port->port_media = IFM_ETHER | IFM_NONE;
    const int lacking = ec->ec_capabilities & ~ec_port->ec_capabilities &
                        (ETHERCAP_VLAN_MTU | ETHERCAP_VLAN_HWTAGGING);
    if (lacking != 0) {
        if (ec->ec_nvlans != 0) return EINVAL;
        ec->ec_capabilities &= ~lacking;
    } else if (ec->ec_nvlans != 0) {
        bool force = false;
        const int error = agr_vlan_add(port, &force);
        if (error != 0) return error;
    }
    auto* lp = static_cast<struct lacp_port*>(kmem_zalloc(sizeof(struct lacp_port), KM_SLEEPOK));
    port->port_priv = lp;
    const int error = slowprotocols_op(port, SIOCADDMULTI);
    if (error != 0) {
        port->port_priv = nullptr;
        kmem_free(lp, sizeof(*lp));
        return error;
    }
    ieee8023ad_portinit(port);
    return 0;
}

int agrether_portfini(struct agr_state*, struct agr_port* port) {
    if (port->port_priv == nullptr) return 0;
    struct ifnet* ifp_port = port->port_ifp;
    struct ethercom* ec_port = ifp_to_ec(ifp_port);
    if (ec_port->ec_nvlans > 0) {
        ec_port->ec_capenable &= ~ETHERCAP_VLAN_MTU;
        ec_port->ec_nvlans = 0;
        if (ifp_port->if_flags & IFF_UP) (void)if_flags_set(ifp_port, ifp_port->if_flags);
    }
    const int error = slowprotocols_op(port, SIOCDELMULTI);
    if (error != 0) return error;
    ieee8023ad_portfini(port);
    kmem_free(port->port_priv, sizeof(struct lacp_port));
    port->port_priv = nullptr;
    return 0;
}

struct agr_port* agrether_select_tx_port(struct agr_state* sc, struct mbuf* m) {
    return ieee8023ad_select_tx_port(sc, m);
}

int agrether_configmulti_port(struct agr_state* sc, struct agr_port* port, bool add) {
    for (struct agr_mcast_entry* e : multis(sc)) {
        const int error = agrport_ioctl(port, add ? SIOCADDMULTI : SIOCDELMULTI, &e->ame_ifr);
        if (error != 0) return error;
    }
    return 0;
}

int agrether_configmulti_ifreq(struct agr_state* sc, struct ifreq* ifr, bool add) {
    const struct sockaddr* sa = &ifr->ifr_addr;
    struct agr_mcast_entry* e = mc_find(sc, sa);
    if (add) {
        if (e != nullptr) {
            e->ame_refcnt++;
            return 0;
        }
        if (sa->sa_len > sizeof(e->ame_ifr.ifr_space)) return EINVAL;
        e = static_cast<struct agr_mcast_entry*>(kmem_zalloc(sizeof(*e), KM_NONBLOCK));
        if (e == nullptr) return ENOMEM;
        memcpy(&e->ame_ifr.ifr_addr, sa, sa->sa_len);
        e->ame_refcnt = 1;
        multis(sc).insert_tail(e);
        return mc_all_ports(sc, SIOCADDMULTI, ifr);
    }
    if (e == nullptr) return ENOENT;
    if (--e->ame_refcnt > 0) return 0;
    multis(sc).remove(e);
    kmem_free(e, sizeof(*e));
    return mc_all_ports(sc, SIOCDELMULTI, ifr);
}

// len bytes at off: in place when the first mbuf holds them, else copied
// into buf.
const uint8_t* header_bytes(struct mbuf* m, int off, int len, uint8_t* buf) {
    if (off + len <= m->m_len) return mtod(m, const uint8_t*) + off;
    m_copydata(m, off, len, buf);
    return buf;
}

// h := h * 257 + byte for each byte, then once more by 257.
uint32_t hash_fold(const uint8_t* p, size_t n, uint32_t h) {
    for (size_t i = 0; i < n; i++) h = h * 257 + p[i];
    return h * 257;
}

}  // namespace

extern "C" {

const struct agr_type_ops agrether_ops = {
    nullptr,
    ieee8023ad_lacp_porttick,
    ieee8023ad_lacp_portstate,
    agrether_ctor,
    agrether_dtor,
    agrether_portinit,
    agrether_portfini,
    agrether_select_tx_port,
    agrether_hashmbuf,
    agrether_configmulti_port,
    agrether_configmulti_ifreq,
};

int agr_vlan_add(struct agr_port* port, void*) {
    struct ifnet* ifp = port->port_ifp;
    struct ethercom* ec = ifp_to_ec(ifp);
    if (ec->ec_nvlans++ == 0 && (ec->ec_capabilities & ETHERCAP_VLAN_MTU) != 0) {
        ec->ec_capenable |= ETHERCAP_VLAN_MTU;
        if (ifp->if_flags & IFF_UP) {
            const int error = if_flags_set(ifp, ifp->if_flags);
            if (error != 0) {
                ec->ec_nvlans--;
                ec->ec_capenable &= ~ETHERCAP_VLAN_MTU;
                return error;
            }
        }
    }
    return 0;
}

int agr_vlan_del(struct agr_port* port, void*) {
    struct ifnet* ifp = port->port_ifp;
    struct ethercom* ec = ifp_to_ec(ifp);
    if (ec->ec_nvlans > 0 && --ec->ec_nvlans == 0) {
        ec->ec_capenable &= ~ETHERCAP_VLAN_MTU;
        if (ifp->if_flags & IFF_UP) (void)if_flags_set(ifp, ifp->if_flags);
    }
    return 0;
}

uint32_t agrether_hashmbuf(struct agr_state*, struct mbuf* m) {
    uint32_t h = 5381;
    uint8_t hbuf[ETHER_HDR_LEN + 4], ibuf[40];
    if (m->m_pkthdr.pktlen < ETHER_HDR_LEN) return h;
    const uint8_t* eh = header_bytes(m, 0, ETHER_HDR_LEN, hbuf);
    h = hash_fold(eh, ETHER_ADDR_LEN, h);
    h = hash_fold(eh + ETHER_ADDR_LEN, ETHER_ADDR_LEN, h);
    uint8_t tag[2] = {0, 0};
    uint16_t etype;
    int hlen;
    if (eh[12] == 0x81 && eh[13] == 0x00) {
        if (m->m_pkthdr.pktlen < ETHER_HDR_LEN + 4) return h;
        const uint8_t* evl = header_bytes(m, 0, ETHER_HDR_LEN + 4, hbuf);
        tag[0] = evl[14];
        tag[1] = evl[15];
        etype = static_cast<uint16_t>(evl[16] << 8 | evl[17]);
        hlen = ETHER_HDR_LEN + 4;
    } else {
        if (struct m_tag* mt = m_tag_find(m, PACKET_TAG_VLAN, nullptr)) {
            uint32_t v;
            memcpy(&v, m_tag_data(mt), sizeof(v));
            tag[0] = static_cast<uint8_t>(v);
            tag[1] = static_cast<uint8_t>(v >> 8);
        }
        etype = static_cast<uint16_t>(eh[12] << 8 | eh[13]);
        hlen = ETHER_HDR_LEN;
    }
    h = hash_fold(tag, 2, h);
    if (etype == ETHERTYPE_IP) {
        if (m->m_pkthdr.pktlen < hlen + 20) return h;
        const uint8_t* ip = header_bytes(m, hlen, 20, ibuf);
        h = hash_fold(ip + 12, 4, h);
        h = hash_fold(ip + 16, 4, h);
        h = hash_fold(ip + 9, 1, h);
    } else if (etype == ETHERTYPE_IPV6) {
        if (m->m_pkthdr.pktlen < hlen + 40) return h;
        const uint8_t* ip6 = header_bytes(m, hlen, 40, ibuf);
        h = hash_fold(ip6 + 8, 16, h);
        h = hash_fold(ip6 + 24, 16, h);
        const uint8_t flow[4] = {0, static_cast<uint8_t>(ip6[1] & 0x0f), ip6[2], ip6[3]};
        h = hash_fold(flow, 4, h);
    }
    return h;
}

}  // extern "C"
