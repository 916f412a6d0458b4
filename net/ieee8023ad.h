// IEEE 802.3ad link aggregation control (LACP) and the marker responder for
// the Ethernet aggregation type: the wire records, the per-aggregation and
// per-port state, and the entries the aggregation and Ethernet input call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "net/if_agrvar.h"
#include "sys/callout.h"

// Actor and partner state bits.
#define LACP_STATE_ACTIVITY 0x01
// Together with the activity bit these fill all eight bits of the one-byte lip_state, so there is
// no room for another flag.
#define LACP_STATE_TIMEOUT 0x02
#define LACP_STATE_AGGREGATION 0x04
#define LACP_STATE_SYNC 0x08
#define LACP_STATE_COLLECTING 0x10
#define LACP_STATE_DISTRIBUTING 0x20
#define LACP_STATE_DEFAULTED 0x40
#define LACP_STATE_EXPIRED 0x80

// Seconds.
#define LACP_SHORT_TIMEOUT_TIME 3
#define LACP_LONG_TIMEOUT_TIME 90
// Each timeout is three periods of the matching rate, 3 against 1 and 90 against 30, so one lost
// packet does not time a partner out.
#define LACP_FAST_PERIODIC_TIME 1
#define LACP_SLOW_PERIODIC_TIME 30
#define LACP_AGGREGATE_WAIT_TIME 2

// Multi-byte values in the wire records are byte arrays, which gives these structures an alignment
// of one and no padding. They can be laid over a packet at any offset, but numbers have to be
// assembled byte by byte, high byte first.
struct lacp_systemid {
    uint8_t lsi_prio[2];
    uint8_t lsi_mac[6];
};
struct lacp_portid {
    uint8_t lpi_prio[2];
    uint8_t lpi_portno[2];
};

struct lacp_peer_info {
    struct lacp_systemid lip_systemid;
    uint8_t lip_key[2];
    struct lacp_portid lip_portid;
    uint8_t lip_state;
    uint8_t lip_resv[3];
};
static_assert(sizeof(struct lacp_peer_info) == 18 && offsetof(struct lacp_peer_info, lip_key) == 8 &&
                  offsetof(struct lacp_peer_info, lip_state) == 14,
              "peer information is 18 bytes");

// The length on the wire counts this two-byte header too: the actor entry is 2 + 18 = 20 and the
// collector entry 2 + 14 = 16. The terminator carries zero for both fields.
struct tlvhdr {
    uint8_t tlv_type;
    uint8_t tlv_length;
};

struct lacp_collector_info {
    uint8_t lci_maxdelay[2];
    uint8_t lci_resv[12];
};

// The Ethernet header is part of the record, so offsets run from the start of the frame: 14 + 2
// puts the actor header at 16, and its information follows at 18. The 50 reserved bytes bring 74
// up to 124.
struct lacp_pdu {
    struct ether_header ldu_eh;
    uint8_t ldu_sph_subtype;
    uint8_t ldu_sph_version;
    struct tlvhdr ldu_tlv_actor;
    struct lacp_peer_info ldu_actor;
    struct tlvhdr ldu_tlv_partner;
    struct lacp_peer_info ldu_partner;
    struct tlvhdr ldu_tlv_collector;
    struct lacp_collector_info ldu_collector;
    struct tlvhdr ldu_tlv_term;
    uint8_t ldu_resv[50];
};
static_assert(sizeof(struct lacp_pdu) == 124 && offsetof(struct lacp_pdu, ldu_actor) == 18 &&
                  offsetof(struct lacp_pdu, ldu_tlv_partner) == 36 && offsetof(struct lacp_pdu, ldu_partner) == 38 &&
                  offsetof(struct lacp_pdu, ldu_tlv_collector) == 56 &&
                  offsetof(struct lacp_pdu, ldu_tlv_term) == 72 && offsetof(struct lacp_pdu, ldu_resv) == 74,
              "LACPDU layout");

#define MARKER_TYPE_INFO 1
#define MARKER_TYPE_RESPONSE 2

struct lacp_markerinfo {
    uint8_t mi_rq_port[2];
    uint8_t mi_rq_system[6];
    uint8_t mi_rq_xid[4];
    // Pads the information from 12 to 14 bytes, so that with its header the entry takes 16.
    uint8_t mi_pad[2];
};
static_assert(sizeof(struct lacp_markerinfo) == 14, "marker information is 14 bytes");

struct lacp_marker_pdu {
    struct ether_header mdu_eh;
    uint8_t mdu_sph_subtype;
    uint8_t mdu_sph_version;
    struct tlvhdr mdu_tlv;
    struct lacp_markerinfo mdu_info;
    struct tlvhdr mdu_tlv_term;
    uint8_t mdu_resv[90];
};
static_assert(sizeof(struct lacp_marker_pdu) == 124 && offsetof(struct lacp_marker_pdu, mdu_info) == 18 &&
                  offsetof(struct lacp_marker_pdu, mdu_tlv_term) == 32,
              "marker PDU layout");

struct tlv_tmpl_entry {
    uint8_t tmpl_type;
    uint8_t tmpl_length;
};

enum lacp_mux_state {
    LACP_MUX_DETACHED = 0,
    LACP_MUX_WAITING = 1,
    LACP_MUX_ATTACHED = 2,
    LACP_MUX_COLLECTING = 3,
    LACP_MUX_DISTRIBUTING = 4,
};

// The value 1 is not used, so compare with the names and never with true.
enum lacp_selected {
    LACP_UNSELECTED = 0,
    LACP_SELECTED = 2,
};

#define LACP_PORT_NTT 0x1

// The first three values index lp_timer and LACP_NTIMER is its size; a new timer needs the next
// free index and a larger LACP_NTIMER.
enum lacp_timer { LACP_TIMER_CURRENT_WHILE = 0, LACP_TIMER_PERIODIC = 1, LACP_TIMER_WAIT_WHILE = 2, LACP_NTIMER = 3 };

struct lacp_agg;

struct lacp_port {
    // The back link holds the address of the pointer that leads here, in the previous entry or the
    // list head, so a port can be unlinked without a walk. It must not be copied or moved while
    // linked, and this one link allows one list at a time.
    struct {
        struct lacp_port* tqe_next;
        struct lacp_port** tqe_prev;
    } lp_dist_q;
    struct agr_port* lp_agrport;
    struct lacp_peer_info lp_partner;
    struct lacp_peer_info lp_actor;
// These are macros, so the two names are replaced everywhere after this header is included. lp_key
// is a two-byte array, not an integer.
#define lp_state lp_actor.lip_state
#define lp_key lp_actor.lip_key
    uint32_t lp_last_lacpdu_sent;
    int lp_mux_state;
    int lp_selected;
    unsigned int lp_flags;
    unsigned int lp_media;
    int32_t lp_timer[LACP_NTIMER];
    struct lacp_agg* lp_aggregator;
};

struct lacp_agg {
    struct {
        struct lacp_agg* tqe_next;
        struct lacp_agg** tqe_prev;
    } la_q;
    int la_refcnt;
    int la_nports;
    // An empty list has tqh_last pointing at tqh_first, so zeroed memory is not a usable empty
    // list: a tail insertion would write through a null pointer.
    struct {
        struct lacp_port* tqh_first;
        struct lacp_port** tqh_last;
    } la_ports;
    struct lacp_peer_info la_partner;
    struct lacp_peer_info la_actor;
    int la_pending;
};

struct lacp_softc {
    struct lacp_agg* lsc_active_aggregator;
    struct {
        struct lacp_agg* tqh_first;
        struct lacp_agg** tqh_last;
    } lsc_aggregators;
    bool lsc_suppress_distributing;
    callout_t lsc_transit_callout;
};
#define lacp_ctx lacp_softc
#define lacp_port_ctx lacp_port

// 32-bit counts and words: int and unsigned int on both the board and
// the host.
static_assert(sizeof(int) == 4);

// The Ethernet type's private state: the LACP context first.
struct agr_mcast_entry {
    struct {
        struct agr_mcast_entry* tqe_next;
        struct agr_mcast_entry** tqe_prev;
    } ame_q;
    int32_t ame_refcnt;
    struct ifreq ame_ifr;
};
struct agr_mcast_list {
    struct agr_mcast_entry* tqh_first;
    struct agr_mcast_entry** tqh_last;
};
struct agrether_state {
    struct lacp_softc aes_lsc;
    struct agr_mcast_list aes_multi;
};

// The cast is unchecked: sc_iftprivate must already point to an agrether_state, which holds only
// for an aggregation of the Ethernet type.
static inline struct agrether_state* agr_ether_state(struct agr_state* sc) {
    return static_cast<struct agrether_state*>(sc->sc_iftprivate);
}
// The result points into the private state and is valid only as long as that state is.
static inline struct lacp_softc* agr_lacp(struct agr_state* sc) { return &agr_ether_state(sc)->aes_lsc; }
static inline struct lacp_port* port_lacp(struct agr_port* port) {
    return static_cast<struct lacp_port*>(port->port_priv);
}

extern "C" {

extern int lacpdebug;
extern const struct lacp_peer_info lacp_partner_admin;
extern const struct tlv_tmpl_entry lacp_info_tlv_template[];
extern const struct tlv_tmpl_entry marker_info_tlv_template[];
extern const struct tlv_tmpl_entry marker_response_tlv_template[];
extern const char lacp_state_bits[];

void ieee8023ad_ctor(struct agr_state* sc);
void ieee8023ad_dtor(struct agr_state* sc);
void ieee8023ad_portinit(struct agr_port* port);
void ieee8023ad_portfini(struct agr_port* port);
void ieee8023ad_lacp_porttick(struct agr_state* sc, struct agr_port* port);
void ieee8023ad_lacp_portstate(struct agr_port* port);
struct agr_port* ieee8023ad_select_tx_port(struct agr_state* sc, struct mbuf* m);
int ieee8023ad_lacp_input(struct ifnet* ifp, struct mbuf* m);
int ieee8023ad_marker_input(struct ifnet* ifp, struct mbuf* m);

int tlv_check(const void* p, size_t size, const struct tlvhdr* tlv, const struct tlv_tmpl_entry* tmpl,
              bool check_type);
int lacp_xmit_lacpdu(struct lacp_port* lp);
void lacp_transit_expire(void* arg);
uint16_t lacp_compose_key(struct lacp_port* lp);

}  // extern "C"
