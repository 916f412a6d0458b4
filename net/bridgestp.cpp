// The bridge's spanning tree (IEEE 802.1D): Configuration and Topology
// Change Notification BPDUs, root, designated and port-state selection,
// and the bridge and port timers, all in 1/256 s.  The result is each STP
// member's port state, which the bridge consults on input, relay and
// output.  Everything runs at the network interrupt priority level; the
// tree has no lock of its own.

#include <machine/intr.h>

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_bridgevar.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "sys/callout.h"
#include "sys/endian.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "sys/time.h"

const uint8_t bstp_etheraddr[ETHER_ADDR_LEN] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};

namespace {

// LLC header and BPDU layout after the 14-byte Ethernet header.
constexpr uint8_t BSTP_LLC_SAP = 0x42;
constexpr uint8_t BSTP_LLC_CONTROL = 0x03;
constexpr uint8_t BSTP_MSGTYPE_CFG = 0x00;
constexpr uint8_t BSTP_MSGTYPE_TCN = 0x80;
constexpr uint8_t BSTP_FLAG_TC = 0x01;
constexpr uint8_t BSTP_FLAG_TCA = 0x80;
constexpr int BSTP_LLC_HDR = 7;    // DSAP, SSAP, control, protocol (2), version, type
constexpr int BSTP_CFG_LEN = 38;   // what follows the length field of a Configuration BPDU
constexpr int BSTP_CFG_FRAME = ETHER_HDR_LEN + BSTP_CFG_LEN;  // 52
constexpr int BSTP_TCN_FRAME = ETHER_HDR_LEN + BSTP_LLC_HDR;  // 21
constexpr uint16_t BSTP_TICK_VAL = 256;  // one second

// ---- Members, in list order (newest first).

inline struct bridge_member* first_member(struct bridge_state* sc) { return sc->sc_iflist.lh_first; }
inline struct bridge_member* next_member(struct bridge_member* bif) { return bif->bif_next.le_next; }
#define FOREACH_MEMBER(sc, bif) for (struct bridge_member* bif = first_member(sc); bif != nullptr; bif = next_member(bif))

inline bool is_stp(const struct bridge_member* bif) { return (bif->bif_flags & BRIDGE_MEMBER_STP) != 0; }

const uint8_t* lladdr(const struct ifnet* ifp) { return reinterpret_cast<const uint8_t*>(CLLADDR(ifp->if_sadl)); }

uint64_t addr_to_id(const uint8_t* a) {
    uint64_t v = 0;
    for (int i = 0; i < ETHER_ADDR_LEN; i++) v = v << 8 | a[i];
    return v;
}

void id_to_bytes(uint8_t* p, uint64_t id) {
    be16enc(p, static_cast<uint16_t>(id >> 48));
    for (int i = 0; i < ETHER_ADDR_LEN; i++) p[2 + i] = static_cast<uint8_t>(id >> (8 * (ETHER_ADDR_LEN - 1 - i)));
}

uint64_t id_from_bytes(const uint8_t* p) { return uint64_t{be16dec(p)} << 48 | addr_to_id(p + 2); }

// A costs sum beyond 32 bits stays the worst cost rather than wrapping to
// a small one, which would advertise a path that does not exist.
uint32_t cost_add(uint32_t a, uint32_t b) {
    const uint64_t s = uint64_t{a} + b;
    return s > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(s);
}

// ---- Timers.

void timer_start(struct bstp_timer* t, uint16_t value) {
    t->active = 1;
    t->value = value;
}

void timer_stop(struct bstp_timer* t) {
    t->active = 0;
    t->value = 0;
}

// One second of an active timer; true when it expires (and stops).
bool timer_expired(struct bstp_timer* t, uint16_t limit) {
    if (t->active == 0) return false;
    if (uint32_t{t->value} + BSTP_TICK_VAL < limit) {
        t->value = static_cast<uint16_t>(t->value + BSTP_TICK_VAL);
        return false;
    }
    timer_stop(t);
    return true;
}

// ---- Predicates.

inline bool root_bridge(const struct bridge_state* sc) { return sc->sc_designated_root == sc->sc_bridge_id; }

inline bool designated_port(const struct bridge_state* sc, const struct bridge_member* bif) {
    return bif->bif_designated_bridge == sc->sc_bridge_id && bif->bif_designated_port == bif->bif_port_id;
}

void become_designated_port(struct bridge_state* sc, struct bridge_member* bif) {
    bif->bif_designated_root = sc->sc_designated_root;
    bif->bif_designated_cost = sc->sc_root_path_cost;
    bif->bif_designated_bridge = sc->sc_bridge_id;
    bif->bif_designated_port = bif->bif_port_id;
}

// ---- Sending.

void send_frame(struct ifnet* ifp, struct mbuf* m, struct bridge_state* sc) {
    const int s = splnet();
    bridge_enqueue(sc, ifp, m, 0);
    splx(s);
}

struct mbuf* bpdu_header(struct ifnet* ifp, int frame_len, int llc_len) {
    if ((ifp->if_flags & IFF_RUNNING) == 0) return nullptr;
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr) return nullptr;
    m->m_pkthdr.rcvif = ifp;
    m->m_pkthdr.pktlen = frame_len;
    m->m_len = frame_len;
    uint8_t* p = mtod(m, uint8_t*);
    memset(p, 0, static_cast<size_t>(frame_len));
    memcpy(p, bstp_etheraddr, ETHER_ADDR_LEN);
    memcpy(p + ETHER_ADDR_LEN, lladdr(ifp), ETHER_ADDR_LEN);
    be16enc(p + 12, static_cast<uint16_t>(llc_len));
    p[14] = BSTP_LLC_SAP;
    p[15] = BSTP_LLC_SAP;
    p[16] = BSTP_LLC_CONTROL;
    // protocol identifier (17..18) and version (19) are 0
    return m;
}

void bstp_transmit_config(struct bridge_state* sc, struct bridge_member* bif) {
    struct mbuf* m = bpdu_header(bif->bif_ifp, BSTP_CFG_FRAME, BSTP_CFG_LEN);
    if (m == nullptr) return;
    const struct bstp_cfg_info& cu = bif->bif_config_bpdu;
    uint8_t* p = mtod(m, uint8_t*);
    p[20] = BSTP_MSGTYPE_CFG;
    p[21] = static_cast<uint8_t>((cu.cu_topology_change ? BSTP_FLAG_TC : 0) |
                                 (cu.cu_topology_change_acknowledgment ? BSTP_FLAG_TCA : 0));
    id_to_bytes(p + 22, cu.cu_rootid);
    be32enc(p + 30, cu.cu_root_path_cost);
    id_to_bytes(p + 34, cu.cu_bridge_id);
    be16enc(p + 42, cu.cu_port_id);
    be16enc(p + 44, cu.cu_message_age);
    be16enc(p + 46, cu.cu_max_age);
    be16enc(p + 48, cu.cu_hello_time);
    be16enc(p + 50, cu.cu_forward_delay);
    send_frame(bif->bif_ifp, m, sc);
}

void bstp_transmit_tcn(struct bridge_state* sc) {
    struct bridge_member* rp = sc->sc_root_port;
    if (rp == nullptr) return;
    struct mbuf* m = bpdu_header(rp->bif_ifp, BSTP_TCN_FRAME, BSTP_LLC_HDR);
    if (m == nullptr) return;
    mtod(m, uint8_t*)[20] = BSTP_MSGTYPE_TCN;
    send_frame(rp->bif_ifp, m, sc);
}

// The transmit-configuration procedure; `hold_check` false when the hold
// timer has just run out with a configuration pending.
void transmit_config(struct bridge_state* sc, struct bridge_member* bif, bool hold_check = true) {
    if (hold_check && bif->bif_hold_timer.active) {
        bif->bif_config_pending = 1;
        return;
    }
    struct bstp_cfg_info& cu = bif->bif_config_bpdu;
    cu.cu_message_type = BSTP_MSGTYPE_CFG;
    cu.cu_rootid = sc->sc_designated_root;
    cu.cu_root_path_cost = sc->sc_root_path_cost;
    cu.cu_bridge_id = sc->sc_bridge_id;
    cu.cu_port_id = bif->bif_port_id;
    uint32_t age = 0;
    if (!root_bridge(sc) && sc->sc_root_port != nullptr)
        age = uint32_t{sc->sc_root_port->bif_message_age_timer.value} + BSTP_TICK_VAL;
    cu.cu_message_age = static_cast<uint16_t>(age > 0xffff ? 0xffff : age);
    cu.cu_max_age = sc->sc_max_age;
    cu.cu_hello_time = sc->sc_hello_time;
    cu.cu_forward_delay = sc->sc_forward_delay;
    cu.cu_topology_change_acknowledgment = bif->bif_topology_change_acknowledge;
    cu.cu_topology_change = sc->sc_topology_change;
    if (age >= sc->sc_max_age) return;
    bif->bif_topology_change_acknowledge = 0;
    bif->bif_config_pending = 0;
    bstp_transmit_config(sc, bif);
    timer_start(&bif->bif_hold_timer, 0);
}

void bstp_config_bpdu_generation(struct bridge_state* sc) {
    FOREACH_MEMBER(sc, bif) {
        if (!is_stp(bif)) continue;
        if (designated_port(sc, bif) && bif->bif_state != BSTP_IFSTATE_DISABLED) transmit_config(sc, bif);
    }
}

// ---- Selections.

// A topology change may have moved any station to another port: the
// learned addresses go, and traffic floods until they are learned again
// (the table's own time-out would keep them for many minutes).
void topology_changed(struct bridge_state* sc) { bridge_rtflush(sc, 0); }

void bstp_topology_change_detection(struct bridge_state* sc) {
    if (root_bridge(sc)) {
        topology_changed(sc);
        sc->sc_topology_change = 1;
        timer_start(&sc->sc_topology_change_timer, 0);
    } else if (!sc->sc_topology_change_detected) {
        bstp_transmit_tcn(sc);
        timer_start(&sc->sc_tcn_timer, 0);
    }
    sc->sc_topology_change_detected = 1;
}

// true when a is the better root-port candidate than b.
bool better_root_port(const struct bridge_member* a, const struct bridge_member* b) {
    if (a->bif_designated_root != b->bif_designated_root) return a->bif_designated_root < b->bif_designated_root;
    const uint32_t ca = cost_add(a->bif_designated_cost, a->bif_path_cost);
    const uint32_t cb = cost_add(b->bif_designated_cost, b->bif_path_cost);
    if (ca != cb) return ca < cb;
    if (a->bif_designated_bridge != b->bif_designated_bridge) return a->bif_designated_bridge < b->bif_designated_bridge;
    if (a->bif_designated_port != b->bif_designated_port) return a->bif_designated_port < b->bif_designated_port;
    return a->bif_port_id < b->bif_port_id;
}

void bstp_root_selection(struct bridge_state* sc) {
    struct bridge_member* root = nullptr;
    FOREACH_MEMBER(sc, bif) {
        if (!is_stp(bif) || designated_port(sc, bif) || bif->bif_state == BSTP_IFSTATE_DISABLED) continue;
        if (bif->bif_designated_root >= sc->sc_bridge_id) continue;
        if (root == nullptr || better_root_port(bif, root)) root = bif;
    }
    sc->sc_root_port = root;
    if (root == nullptr) {
        sc->sc_designated_root = sc->sc_bridge_id;
        sc->sc_root_path_cost = 0;
    } else {
        sc->sc_designated_root = root->bif_designated_root;
        sc->sc_root_path_cost = cost_add(root->bif_designated_cost, root->bif_path_cost);
    }
}

void bstp_designated_port_selection(struct bridge_state* sc) {
    FOREACH_MEMBER(sc, bif) {
        if (!is_stp(bif)) continue;
        if (designated_port(sc, bif) || bif->bif_designated_root != sc->sc_designated_root ||
            sc->sc_root_path_cost < bif->bif_designated_cost ||
            (sc->sc_root_path_cost == bif->bif_designated_cost &&
             (sc->sc_bridge_id < bif->bif_designated_bridge ||
              (sc->sc_bridge_id == bif->bif_designated_bridge && bif->bif_port_id <= bif->bif_designated_port))))
            become_designated_port(sc, bif);
    }
}

void configuration_update(struct bridge_state* sc) {
    bstp_root_selection(sc);
    bstp_designated_port_selection(sc);
}

// A port that stops relaying takes the addresses learned behind it along:
// left in the table they would send known unicast into a port that drops
// it until they age out, long after the tree found another path.
void forget_port_addresses(struct bridge_state* sc, struct bridge_member* bif) {
    mutex_enter(sc->sc_rtlist_lock);
    struct bridge_rtnode* next;
    for (struct bridge_rtnode* brt = sc->sc_rtlist.lh_first; brt != nullptr; brt = next) {
        next = brt->brt_list.le_next;
        if (brt->brt_ifp == bif->bif_ifp && (brt->brt_flags & BRIDGE_ADDR_TYPE_MASK) == BRIDGE_ADDR_DYNAMIC)
            bridge_rtnode_destroy(sc, brt);
    }
    mutex_exit(sc->sc_rtlist_lock);
}

inline bool relaying(const struct bridge_member* bif) {
    return bif->bif_state == BSTP_IFSTATE_LEARNING || bif->bif_state == BSTP_IFSTATE_FORWARDING;
}

void make_forwarding(struct bridge_member* bif) {
    if (bif->bif_state != BSTP_IFSTATE_BLOCKING) return;
    bif->bif_state = BSTP_IFSTATE_LISTENING;
    timer_start(&bif->bif_forward_delay_timer, 0);
}

void make_blocking(struct bridge_state* sc, struct bridge_member* bif) {
    if (bif->bif_state != BSTP_IFSTATE_LISTENING && !relaying(bif)) return;
    if (relaying(bif)) {
        if (bif->bif_change_detection_enabled) bstp_topology_change_detection(sc);
        forget_port_addresses(sc, bif);
    }
    bif->bif_state = BSTP_IFSTATE_BLOCKING;
    timer_stop(&bif->bif_forward_delay_timer);
}

void bstp_port_state_selection(struct bridge_state* sc) {
    FOREACH_MEMBER(sc, bif) {
        if (!is_stp(bif)) continue;
        if (bif == sc->sc_root_port) {
            bif->bif_config_pending = 0;
            bif->bif_topology_change_acknowledge = 0;
            make_forwarding(bif);
        } else if (designated_port(sc, bif)) {
            timer_stop(&bif->bif_message_age_timer);
            make_forwarding(bif);
        } else {
            bif->bif_config_pending = 0;
            bif->bif_topology_change_acknowledge = 0;
            make_blocking(sc, bif);
        }
    }
}

// The bridge has just become root: its own times rule again and the
// change is announced.
void became_root(struct bridge_state* sc) {
    sc->sc_max_age = sc->sc_bridge_max_age;
    sc->sc_hello_time = sc->sc_bridge_hello_time;
    sc->sc_forward_delay = sc->sc_bridge_forward_delay;
    bstp_topology_change_detection(sc);
    timer_stop(&sc->sc_tcn_timer);
    bstp_config_bpdu_generation(sc);
    timer_start(&sc->sc_hello_timer, 0);
}

void bstp_enable_port(struct bridge_state* sc, struct bridge_member* bif) {
    become_designated_port(sc, bif);
    bif->bif_state = BSTP_IFSTATE_BLOCKING;
    bif->bif_topology_change_acknowledge = 0;
    bif->bif_config_pending = 0;
    bif->bif_change_detection_enabled = 1;
    timer_stop(&bif->bif_message_age_timer);
    timer_stop(&bif->bif_forward_delay_timer);
    timer_stop(&bif->bif_hold_timer);
    bstp_port_state_selection(sc);
}

void bstp_disable_port(struct bridge_state* sc, struct bridge_member* bif) {
    const bool was_root = root_bridge(sc);
    if (relaying(bif)) forget_port_addresses(sc, bif);
    become_designated_port(sc, bif);
    bif->bif_state = BSTP_IFSTATE_DISABLED;
    bif->bif_topology_change_acknowledge = 0;
    bif->bif_config_pending = 0;
    timer_stop(&bif->bif_message_age_timer);
    timer_stop(&bif->bif_forward_delay_timer);
    configuration_update(sc);
    bstp_port_state_selection(sc);
    if (root_bridge(sc) && !was_root) became_root(sc);
}

// ---- Received BPDUs.

bool supersedes_port_info(const struct bridge_state* sc, const struct bridge_member* bif, const struct bstp_cfg_info& cu) {
    if (cu.cu_rootid != bif->bif_designated_root) return cu.cu_rootid < bif->bif_designated_root;
    if (cu.cu_root_path_cost != bif->bif_designated_cost) return cu.cu_root_path_cost < bif->bif_designated_cost;
    if (cu.cu_bridge_id != bif->bif_designated_bridge) return cu.cu_bridge_id < bif->bif_designated_bridge;
    if (cu.cu_bridge_id != sc->sc_bridge_id) return true;
    return cu.cu_port_id <= bif->bif_designated_port;
}

void received_config_bpdu(struct bridge_state* sc, struct bridge_member* bif, const struct bstp_cfg_info& cu) {
    if (bif->bif_state == BSTP_IFSTATE_DISABLED) return;
    if (!supersedes_port_info(sc, bif, cu)) {
        if (designated_port(sc, bif)) transmit_config(sc, bif);
        return;
    }
    const bool was_root = root_bridge(sc);
    bif->bif_designated_root = cu.cu_rootid;
    bif->bif_designated_cost = cu.cu_root_path_cost;
    bif->bif_designated_bridge = cu.cu_bridge_id;
    bif->bif_designated_port = cu.cu_port_id;
    timer_start(&bif->bif_message_age_timer, cu.cu_message_age);
    configuration_update(sc);
    bstp_port_state_selection(sc);
    if (was_root && !root_bridge(sc)) {
        timer_stop(&sc->sc_hello_timer);
        if (sc->sc_topology_change_detected) {
            timer_stop(&sc->sc_topology_change_timer);
            bstp_transmit_tcn(sc);
            timer_start(&sc->sc_tcn_timer, 0);
        }
    }
    if (bif == sc->sc_root_port) {
        sc->sc_max_age = cu.cu_max_age;
        sc->sc_hello_time = cu.cu_hello_time;
        sc->sc_forward_delay = cu.cu_forward_delay;
        if (cu.cu_topology_change && !sc->sc_topology_change) topology_changed(sc);
        sc->sc_topology_change = cu.cu_topology_change;
        bstp_config_bpdu_generation(sc);
        if (cu.cu_topology_change_acknowledgment) {
            timer_stop(&sc->sc_tcn_timer);
            sc->sc_topology_change_detected = 0;
        }
    }
}

void received_tcn_bpdu(struct bridge_state* sc, struct bridge_member* bif) {
    if (bif->bif_state == BSTP_IFSTATE_DISABLED || !designated_port(sc, bif)) return;
    bstp_topology_change_detection(sc);
    bif->bif_topology_change_acknowledge = 1;
    transmit_config(sc, bif);
}

// ---- Timer expiries.

void message_age_expiry(struct bridge_state* sc, struct bridge_member* bif) {
    const bool was_root = root_bridge(sc);
    become_designated_port(sc, bif);
    configuration_update(sc);
    bstp_port_state_selection(sc);
    if (root_bridge(sc) && !was_root) became_root(sc);
}

bool designated_for_some_port(const struct bridge_state* sc) {
    for (struct bridge_member* bif = first_member(const_cast<struct bridge_state*>(sc)); bif != nullptr; bif = next_member(bif))
        if (is_stp(bif) && bif->bif_designated_bridge == sc->sc_bridge_id) return true;
    return false;
}

void forward_delay_expiry(struct bridge_state* sc, struct bridge_member* bif) {
    if (bif->bif_state == BSTP_IFSTATE_LISTENING) {
        bif->bif_state = BSTP_IFSTATE_LEARNING;
        timer_start(&bif->bif_forward_delay_timer, 0);
    } else if (bif->bif_state == BSTP_IFSTATE_LEARNING) {
        bif->bif_state = BSTP_IFSTATE_FORWARDING;
        if (designated_for_some_port(sc) && bif->bif_change_detection_enabled) bstp_topology_change_detection(sc);
    }
}

}  // namespace

// ---- Entry points.

void bstp_stop(struct bridge_state* sc) {
    FOREACH_MEMBER(sc, bif) {
        bif->bif_state = BSTP_IFSTATE_DISABLED;
        timer_stop(&bif->bif_hold_timer);
        timer_stop(&bif->bif_message_age_timer);
        timer_stop(&bif->bif_forward_delay_timer);
    }
    callout_stop(&sc->sc_bstpcallout);
    timer_stop(&sc->sc_topology_change_timer);
    timer_stop(&sc->sc_tcn_timer);
    timer_stop(&sc->sc_hello_timer);
}

void bstp_initialization(struct bridge_state* sc) {
    const uint8_t* smallest = nullptr;
    FOREACH_MEMBER(sc, bif) {
        // Every member gets an identifier: member records are not zeroed,
        // and enable or disable port makes each one designated.
        bif->bif_port_id = static_cast<uint16_t>(bif->bif_priority << 8 | (bif->bif_ifp->if_index & 0xff));
        if (!is_stp(bif) || bif->bif_ifp->if_type != IFT_ETHER) continue;
        const uint8_t* a = lladdr(bif->bif_ifp);
        if (smallest == nullptr || memcmp(a, smallest, ETHER_ADDR_LEN) < 0) smallest = a;
    }
    if (smallest == nullptr) {
        bstp_stop(sc);
        return;
    }
    sc->sc_bridge_id = uint64_t{sc->sc_bridge_priority} << 48 | addr_to_id(smallest);
    sc->sc_designated_root = sc->sc_bridge_id;
    sc->sc_root_path_cost = 0;
    sc->sc_root_port = nullptr;
    sc->sc_max_age = sc->sc_bridge_max_age;
    sc->sc_hello_time = sc->sc_bridge_hello_time;
    sc->sc_forward_delay = sc->sc_bridge_forward_delay;
    sc->sc_topology_change_time = static_cast<uint16_t>(sc->sc_bridge_max_age + sc->sc_bridge_forward_delay);
    sc->sc_topology_change_detected = 0;
    sc->sc_topology_change = 0;
    timer_stop(&sc->sc_tcn_timer);
    timer_stop(&sc->sc_topology_change_timer);
    if (!callout_pending(&sc->sc_bstpcallout)) callout_reset(&sc->sc_bstpcallout, hz, bstp_tick, sc);
    FOREACH_MEMBER(sc, bif) {
        if (is_stp(bif))
            bstp_enable_port(sc, bif);
        else
            bstp_disable_port(sc, bif);
    }
    bstp_port_state_selection(sc);
    bstp_config_bpdu_generation(sc);
    timer_start(&sc->sc_hello_timer, 0);
}

void bstp_input(struct bridge_state* sc, struct bridge_member* bif, struct mbuf* m) {
    if (!is_stp(bif)) {
        m_freem(m);
        return;
    }
    if (m->m_len < ETHER_HDR_LEN && (m = m_pullup(m, ETHER_HDR_LEN)) == nullptr) return;
    const int len = be16dec(mtod(m, uint8_t*) + 12);
    if (len < BSTP_LLC_HDR) {
        m_freem(m);
        return;
    }
    m_adj(m, ETHER_HDR_LEN);
    if (m->m_pkthdr.pktlen > len) m_adj(m, len - m->m_pkthdr.pktlen);
    if (m->m_len < BSTP_LLC_HDR && (m = m_pullup(m, BSTP_LLC_HDR)) == nullptr) return;
    const uint8_t* p = mtod(m, const uint8_t*);
    if (p[0] != BSTP_LLC_SAP || p[1] != BSTP_LLC_SAP || p[2] != BSTP_LLC_CONTROL || be16dec(p + 3) != 0 || p[5] != 0) {
        m_freem(m);
        return;
    }
    switch (p[6]) {
    case BSTP_MSGTYPE_CFG: {
        if (m->m_len < BSTP_CFG_LEN && (m = m_pullup(m, BSTP_CFG_LEN)) == nullptr) return;
        p = mtod(m, const uint8_t*);
        struct bstp_cfg_info cu = {};
        cu.cu_message_type = BSTP_MSGTYPE_CFG;
        cu.cu_topology_change = (p[7] & BSTP_FLAG_TC) ? 1 : 0;
        cu.cu_topology_change_acknowledgment = (p[7] & BSTP_FLAG_TCA) ? 1 : 0;
        cu.cu_rootid = id_from_bytes(p + 8);
        cu.cu_root_path_cost = be32dec(p + 16);
        cu.cu_bridge_id = id_from_bytes(p + 20);
        cu.cu_port_id = be16dec(p + 28);
        cu.cu_message_age = be16dec(p + 30);
        cu.cu_max_age = be16dec(p + 32);
        cu.cu_hello_time = be16dec(p + 34);
        cu.cu_forward_delay = be16dec(p + 36);
        received_config_bpdu(sc, bif, cu);
        break;
    }
    case BSTP_MSGTYPE_TCN:
        received_tcn_bpdu(sc, bif);
        break;
    default:
        break;
    }
    m_freem(m);
}

void bstp_tick(void* arg) {
    struct bridge_state* sc = static_cast<struct bridge_state*>(arg);
    const int s = splnet();

    FOREACH_MEMBER(sc, bif) {
        if (!is_stp(bif)) continue;
        struct ifnet* ifp = bif->bif_ifp;
        if ((ifp->if_flags & IFF_UP) == 0 || ifp->if_link_state == LINK_STATE_DOWN) {
            if (bif->bif_state != BSTP_IFSTATE_DISABLED) bstp_disable_port(sc, bif);
        } else if ((ifp->if_link_state == LINK_STATE_UP || ifp->if_link_state == LINK_STATE_UNKNOWN) &&
                   bif->bif_state == BSTP_IFSTATE_DISABLED) {
            bstp_enable_port(sc, bif);
        }
    }

    if (timer_expired(&sc->sc_hello_timer, sc->sc_hello_time)) {
        bstp_config_bpdu_generation(sc);
        timer_start(&sc->sc_hello_timer, 0);
    }
    if (timer_expired(&sc->sc_tcn_timer, sc->sc_bridge_hello_time)) {
        bstp_transmit_tcn(sc);
        timer_start(&sc->sc_tcn_timer, 0);
    }
    if (timer_expired(&sc->sc_topology_change_timer, sc->sc_topology_change_time)) {
        sc->sc_topology_change_detected = 0;
        sc->sc_topology_change = 0;
    }
    FOREACH_MEMBER(sc, bif) {
        if (is_stp(bif) && timer_expired(&bif->bif_message_age_timer, sc->sc_max_age)) message_age_expiry(sc, bif);
    }
    FOREACH_MEMBER(sc, bif) {
        if (!is_stp(bif)) continue;
        if (timer_expired(&bif->bif_forward_delay_timer, sc->sc_forward_delay)) forward_delay_expiry(sc, bif);
        if (timer_expired(&bif->bif_hold_timer, sc->sc_hold_time) && bif->bif_config_pending)
            transmit_config(sc, bif, false);
    }

    if (sc->sc_if.if_flags & IFF_RUNNING) callout_reset(&sc->sc_bstpcallout, hz, bstp_tick, sc);
    splx(s);
}
