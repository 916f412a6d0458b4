// AARP: the table of AppleTalk-to-Ethernet addresses, its hashing, ageing
// and eviction, requests, answers and learning, and the probes by which a
// node finds a free node number.

#include <machine/intr.h>

#include "appletalk/aarp.h"
#include "appletalk/at_var.h"
#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_loop.h"
#include "sys/callout.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {

struct aarp_entry aarptab[AARPTAB_SIZE];
const uint8_t atmulticastaddr[6] = {0x09, 0x00, 0x07, 0xff, 0xff, 0xff};
const uint8_t at_org_code[3] = {0x08, 0x00, 0x07};
const uint8_t aarp_org_code[3] = {0x00, 0x00, 0x00};

}  // extern "C"

namespace {

callout_t aarptimer_callout;
bool aarptimer_started;

constexpr int kAarpLen = sizeof(struct ether_aarp);


// An AppleTalk address of the packet: a zero byte, the network, the node.
void put_at(uint8_t* p, uint16_t net, uint8_t node) {
    p[0] = 0;
    libkern::memcpy(p + 1, &net, 2);
    p[3] = node;
}
uint16_t at_net_of(const uint8_t* p) {
    uint16_t net;
    libkern::memcpy(&net, p + 1, 2);
    return net;
}

struct aarp_entry* lookup(uint16_t net, uint8_t node) {
    struct aarp_entry* e = &aarptab[aarp_hash(net, node) * AARPTAB_BSIZ];
    for (int i = 0; i < AARPTAB_BSIZ; i++, e++)
        if (e->flags != 0 && e->network == net && e->node == node) return e;
    return nullptr;
}

void entry_free(struct aarp_entry* e) {
    m_freem(e->held);
    libkern::memset(e, 0, sizeof(*e));
}

const uint8_t* lladdr(struct ifnet* ifp) { return reinterpret_cast<const uint8_t*>(CLLADDR(ifp->if_sadl)); }

// A ready Ethernet header as the destination of if_output: length 16,
// family 0, the destination at data byte 0 and the type at data byte 12.
struct sockaddr ether_dst(const uint8_t* to, uint16_t type) {
    struct sockaddr sa {};
    sa.sa_len = sizeof(sa);
    sa.sa_family = AF_UNSPEC;
    auto* eh = reinterpret_cast<struct ether_header*>(sa.sa_data);
    libkern::memcpy(eh->ether_dhost, to, ETHER_ADDR_LEN);
    be16enc(&eh->ether_type, type);
    return sa;
}

// A fresh packet with the 28 bytes at the end of its data area, so that
// the SNAP and Ethernet headers go in front without another buffer.
struct mbuf* new_packet(struct ether_aarp** eap) {
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr) return nullptr;
    m->m_len = kAarpLen;
    m->m_pkthdr.pktlen = kAarpLen;
    m->m_data += MHLEN - kAarpLen;
    auto* ea = mtod(m, struct ether_aarp*);
    libkern::memset(ea, 0, kAarpLen);
    be16enc(&ea->aarp_hrd, AARPHRD_ETHER);
    be16enc(&ea->aarp_pro, ETHERTYPE_ATALK);
    ea->aarp_hln = ETHER_ADDR_LEN;
    ea->aarp_pln = 4;
    *eap = ea;
    return m;
}

// The SNAP header of phase 2 AARP in front; NULL when it cannot be had.
struct mbuf* prepend_snap(struct mbuf* m) {
    m = m_prepend_len(m, sizeof(struct llc_snap), MBUF_NOWAIT);
    if (m == nullptr) return nullptr;
    auto* llc = mtod(m, struct llc_snap*);
    llc->llc_dsap = llc->llc_ssap = LLC_SNAP_LSAP;
    llc->llc_control = LLC_UI;
    libkern::memcpy(llc->org_code, aarp_org_code, sizeof(llc->org_code));
    be16enc(llc->ether_type, ETHERTYPE_AARP);
    return m;
}

// Requests for one address go out at most once a second.
bool may_ask(struct aarp_entry* e) {
    const auto now = static_cast<uint32_t>(time_uptime) + 1;
    if (e->asked == now) return false;
    e->asked = now;
    return true;
}

struct at_ifaddr* first_probing(struct ifnet* ifp) {
    struct ifaddr* ifa;
    IFADDR_FOREACH(ifa, ifp) {
        if (ifa->ifa_addr->sa_family == AF_APPLETALK && (ifatoaa(ifa)->flags & AA_PROBING)) return ifatoaa(ifa);
    }
    return nullptr;
}

struct at_ifaddr* first_phase1(struct ifnet* ifp) {
    struct ifaddr* ifa;
    IFADDR_FOREACH(ifa, ifp) {
        if (ifa->ifa_addr->sa_family == AF_APPLETALK && (ifatoaa(ifa)->flags & AA_PHASE2) == 0) return ifatoaa(ifa);
    }
    return nullptr;
}

}  // namespace

extern "C" {

u_int aarp_hash(uint16_t net, uint8_t node) {
    // The network with its two bytes exchanged: its low byte on top.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&net);
    const u_int n = static_cast<u_int>(b[1]) << 8 | b[0];
    return (n * 256 + node) % AARPTAB_NB;
}

struct aarp_entry* aarptnew(const struct sockaddr_at* sat) {
    if (!aarptimer_started) {
        aarptimer_started = true;
        callout_init(&aarptimer_callout, 0);
        callout_reset(&aarptimer_callout, hz, aarptimer, nullptr);
    }
    struct aarp_entry* bucket = &aarptab[aarp_hash(sat->at_net, sat->at_node) * AARPTAB_BSIZ];
    struct aarp_entry* e = nullptr;
    int oldest = -1;
    for (int i = 0; i < AARPTAB_BSIZ; i++) {
        struct aarp_entry* c = &bucket[i];
        if (c->flags == 0) {
            e = c;
            break;
        }
        if ((c->flags & AARP_PERMANENT) == 0 && c->age > oldest) {
            oldest = c->age;
            e = c;
        }
    }
    if (e == nullptr) return nullptr;
    entry_free(e);
    e->network = sat->at_net;
    e->node = sat->at_node;
    e->flags = AARP_USED;
    return e;
}

int aarpresolve(struct ifnet* ifp, struct mbuf* m, const struct sockaddr_at* destsat, uint8_t* desten) {
    if (at_broadcast(destsat)) {
        struct at_ifaddr* aa = at_ifawithnet(destsat, ifp);
        if (aa == nullptr) {
            m_freem(m);
            return 0;
        }
        libkern::memcpy(desten, (aa->flags & AA_PHASE2) ? atmulticastaddr : etherbroadcastaddr, ETHER_ADDR_LEN);
        return 1;
    }
    splnet_scope spl;
    struct aarp_entry* e = lookup(destsat->at_net, destsat->at_node);
    if (e == nullptr) {
        e = aarptnew(destsat);
        if (e == nullptr) panic("aarpresolve: no free entry");
    } else {
        e->age = 0;
        if (e->flags & AARP_COMPLETE) {
            libkern::memcpy(desten, e->hw_address, ETHER_ADDR_LEN);
            return 1;
        }
        m_freem(e->held);
    }
    // Only the latest packet waits.
    e->held = m;
    if (may_ask(e)) aarpwhohas(ifp, destsat);
    return 0;
}

void aarpwhohas(struct ifnet* ifp, const struct sockaddr_at* sat) {
    struct ether_aarp* ea;
    struct mbuf* m = new_packet(&ea);
    if (m == nullptr) return;
    be16enc(&ea->aarp_op, AARPOP_REQUEST);
    libkern::memcpy(ea->aarp_sha, lladdr(ifp), ETHER_ADDR_LEN);
    struct at_ifaddr* aa = at_ifawithnet(sat, ifp);
    if (aa == nullptr) {
        m_freem(m);
        return;
    }
    struct sockaddr sa;
    if (aa->flags & AA_PHASE2) {
        put_at(ea->aarp_spa, aa->address.at_net, aa->address.at_node);
        put_at(ea->aarp_tpa, sat->at_net, sat->at_node);
        sa = ether_dst(atmulticastaddr, 0);
        m = prepend_snap(m);
        if (m == nullptr) return;
    } else {
        put_at(ea->aarp_spa, 0, aa->address.at_node);
        put_at(ea->aarp_tpa, 0, sat->at_node);
        sa = ether_dst(etherbroadcastaddr, ETHERTYPE_AARP);
    }
    if (sat->at_net == aa->address.at_net && sat->at_node == aa->address.at_node && lo0ifp != nullptr)
        (void)lo0ifp->if_output(lo0ifp, m, &sa, nullptr);
    else
        (void)ifp->if_output(ifp, m, &sa, nullptr);
}

void aarpprobe(void* arg) {
    auto* ifp = static_cast<struct ifnet*>(arg);
    mutex_enter(softnet_lock);
    struct at_ifaddr* aa = first_probing(ifp);
    if (aa == nullptr) {
        kern::printf("aarpprobe why did this happen?!\n");
        mutex_exit(softnet_lock);
        return;
    }
    if (aa->probe_count < 1) {
        aa->flags &= ~AA_PROBING;
        wakeup(aa);
        mutex_exit(softnet_lock);
        return;
    }
    callout_reset(&aa->probe_callout, hz / 5, aarpprobe, ifp);

    struct ether_aarp* ea;
    struct mbuf* m = new_packet(&ea);
    if (m == nullptr) {
        mutex_exit(softnet_lock);
        return;
    }
    be16enc(&ea->aarp_op, AARPOP_PROBE);
    libkern::memcpy(ea->aarp_sha, lladdr(ifp), ETHER_ADDR_LEN);
    struct sockaddr sa;
    if (aa->flags & AA_PHASE2) {
        put_at(ea->aarp_spa, aa->address.at_net, aa->address.at_node);
        put_at(ea->aarp_tpa, aa->address.at_net, aa->address.at_node);
        sa = ether_dst(atmulticastaddr, 0);
        m = prepend_snap(m);
        if (m == nullptr) {
            mutex_exit(softnet_lock);
            return;
        }
    } else {
        put_at(ea->aarp_spa, 0, aa->address.at_node);
        put_at(ea->aarp_tpa, 0, aa->address.at_node);
        sa = ether_dst(etherbroadcastaddr, ETHERTYPE_AARP);
    }
    (void)ifp->if_output(ifp, m, &sa, nullptr);
    aa->probe_count--;
    mutex_exit(softnet_lock);
}

void aarpinput(struct ifnet* ifp, struct mbuf* m) {
    if (ifp->if_flags & IFF_NOARP) {
        m_freem(m);
        return;
    }
    struct ether_aarp ea;
    if (m->m_len < 8) {
        m_freem(m);
        return;
    }
    libkern::memcpy(&ea, mtod(m, const void*), 8);
    if (m->m_len < 8 + 2 * ea.aarp_hln + 2 * ea.aarp_pln || m->m_len < kAarpLen) {
        m_freem(m);
        return;
    }
    libkern::memcpy(&ea, mtod(m, const void*), kAarpLen);
    if (be16dec(&ea.aarp_hrd) != AARPHRD_ETHER ||
        be16dec(&ea.aarp_pro) != ETHERTYPE_ATALK ||
        libkern::memcmp(ea.aarp_sha, lladdr(ifp), ETHER_ADDR_LEN) == 0) {
        m_freem(m);
        return;
    }
    const uint16_t op = be16dec(&ea.aarp_op);
    uint16_t spa_net = at_net_of(ea.aarp_spa);
    uint16_t tpa_net = at_net_of(ea.aarp_tpa);
    const uint8_t spa_node = ea.aarp_spa[3];
    const uint8_t tpa_node = ea.aarp_tpa[3];

    struct at_ifaddr* aa;
    if (tpa_net == 0) {
        // Phase 1: the interface's phase 1 address and its network.
        aa = first_phase1(ifp);
        if (aa == nullptr) {
            m_freem(m);
            return;
        }
        spa_net = tpa_net = aa->address.at_net;
    } else {
        struct sockaddr_at tsat {};
        tsat.at_length = sizeof(tsat);
        tsat.at_family = AF_APPLETALK;
        tsat.at_net = tpa_net;
        aa = at_ifawithnet(&tsat, ifp);
        if (aa == nullptr) {
            m_freem(m);
            return;
        }
    }

    if (spa_net == aa->address.at_net && spa_node == aa->address.at_node) {
        if (aa->flags & AA_PROBING) {
            // Another node holds the candidate: at_ifinit moves on.
            callout_stop(&aa->probe_callout);
            wakeup(aa);
            m_freem(m);
            return;
        }
        if (op != AARPOP_PROBE) {
            if (LOG_RATECHECK()) log(LOG_ERR, "aarp: duplicate AT address!! %s\n", ether_sprintf(ea.aarp_sha));
            m_freem(m);
            return;
        }
    }

    struct aarp_entry* e = lookup(spa_net, spa_node);
    if (e != nullptr) {
        if (op == AARPOP_PROBE) {
            // The address is being claimed anew; what we knew is stale.
            entry_free(e);
            m_freem(m);
            return;
        }
        libkern::memcpy(e->hw_address, ea.aarp_sha, ETHER_ADDR_LEN);
        e->flags |= AARP_COMPLETE;
        if (e->held != nullptr) {
            struct mbuf* held = e->held;
            e->held = nullptr;
            struct sockaddr_at sat {};
            sat.at_length = sizeof(sat);
            sat.at_family = AF_APPLETALK;
            sat.at_net = spa_net;
            sat.at_node = spa_node;
            (void)ifp->if_output(ifp, held, sattocsa(&sat), nullptr);
        }
    } else {
        if (tpa_net != aa->address.at_net) {
            m_freem(m);
            return;
        }
        if (tpa_node == aa->address.at_node && op != AARPOP_PROBE) {
            struct sockaddr_at sat {};
            sat.at_net = spa_net;
            sat.at_node = spa_node;
            e = aarptnew(&sat);
            if (e != nullptr) {
                libkern::memcpy(e->hw_address, ea.aarp_sha, ETHER_ADDR_LEN);
                e->flags |= AARP_COMPLETE;
            }
        }
    }

    if (tpa_net != aa->address.at_net || tpa_node != aa->address.at_node || op == AARPOP_RESPONSE ||
        (aa->flags & AA_PROBING)) {
        m_freem(m);
        return;
    }

    // The answer, in the request's own buffer.
    if (m->m_pkthdr.pktlen > kAarpLen) m_adj(m, kAarpLen - m->m_pkthdr.pktlen);
    m->m_flags &= ~(M_BCAST | M_MCAST);
    libkern::memcpy(ea.aarp_tha, ea.aarp_sha, ETHER_ADDR_LEN);
    libkern::memcpy(ea.aarp_sha, lladdr(ifp), ETHER_ADDR_LEN);
    struct sockaddr sa;
    if (aa->flags & AA_PHASE2) {
        sa = ether_dst(ea.aarp_tha, 0);
        libkern::memcpy(ea.aarp_tpa + 1, ea.aarp_spa + 1, 2);
        libkern::memcpy(ea.aarp_spa + 1, &aa->address.at_net, 2);
    } else {
        sa = ether_dst(ea.aarp_tha, ETHERTYPE_AARP);
    }
    ea.aarp_tpa[3] = ea.aarp_spa[3];
    ea.aarp_spa[3] = aa->address.at_node;
    be16enc(&ea.aarp_op, AARPOP_RESPONSE);
    libkern::memcpy(mtod(m, void*), &ea, kAarpLen);
    if (aa->flags & AA_PHASE2) {
        m = prepend_snap(m);
        if (m == nullptr) return;
    }
    (void)ifp->if_output(ifp, m, &sa, nullptr);
}

void aarptimer(void*) {
    mutex_enter(softnet_lock);
    callout_reset(&aarptimer_callout, hz * 60, aarptimer, nullptr);
    for (struct aarp_entry& e : aarptab) {
        if (e.flags == 0 || (e.flags & AARP_PERMANENT)) continue;
        e.age++;
        if (e.age >= ((e.flags & AARP_COMPLETE) ? AARPT_AGE : AARPT_KILLI)) {
            splnet_scope spl;
            entry_free(&e);
        }
    }
    mutex_exit(softnet_lock);
}

void aarp_clean(void) {
    // The next entry made starts the timer again.
    if (aarptimer_started) callout_stop(&aarptimer_callout);
    aarptimer_started = false;
    for (struct aarp_entry& e : aarptab) {
        m_freem(e.held);
        e.held = nullptr;
    }
}

}  // extern "C"
