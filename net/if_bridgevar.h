// provisional stand-in of the bridge header, until the bridge's own lands
#pragma once
#include <stdint.h>
#include "net/if.h"
#include "sys/callout.h"
struct mbuf;
#define BRIDGE_MEMBER_LEARNING 0x1
#define BRIDGE_MEMBER_DISCOVER 0x2
#define BRIDGE_MEMBER_STP 0x4
#define BSTP_IFSTATE_DISABLED 0
#define BSTP_IFSTATE_LISTENING 1
#define BSTP_IFSTATE_LEARNING 2
#define BSTP_IFSTATE_FORWARDING 3
#define BSTP_IFSTATE_BLOCKING 4
struct bstp_timer { uint16_t active; uint16_t value; };
struct bstp_cfg_info {
    uint64_t cu_rootid; uint64_t cu_bridge_id; uint32_t cu_root_path_cost;
    uint16_t cu_message_age, cu_max_age, cu_hello_time, cu_forward_delay, cu_port_id;
    uint8_t cu_message_type, cu_topology_change_acknowledgment, cu_topology_change;
};
struct bridge_member {
    struct { struct bridge_member* le_next; struct bridge_member** le_prev; } bif_next;
    uint64_t bif_designated_root, bif_designated_bridge;
    uint32_t bif_path_cost, bif_designated_cost;
    struct bstp_timer bif_hold_timer, bif_message_age_timer, bif_forward_delay_timer;
    uint16_t bif_port_id, bif_designated_port;
    struct bstp_cfg_info bif_config_bpdu;
    uint8_t bif_state, bif_topology_change_acknowledge, bif_config_pending, bif_change_detection_enabled, bif_priority;
    struct ifnet* bif_ifp; uint32_t bif_flags;
};
struct bridge_state {
    struct ifnet sc_if;
    struct { struct bridge_state* le_next; struct bridge_state** le_prev; } sc_list;
    uint64_t sc_designated_root, sc_bridge_id; struct bridge_member* sc_root_port; uint32_t sc_root_path_cost;
    uint16_t sc_max_age, sc_hello_time, sc_forward_delay, sc_bridge_max_age, sc_bridge_hello_time, sc_bridge_forward_delay,
        sc_topology_change_time, sc_hold_time, sc_bridge_priority;
    uint8_t sc_topology_change_detected, sc_topology_change;
    struct bstp_timer sc_hello_timer, sc_topology_change_timer, sc_tcn_timer;
    uint32_t sc_brtmax, sc_brtcnt, sc_brttimeout;
    callout_t sc_brcallout, sc_bstpcallout;
    struct { struct bridge_member* lh_first; } sc_iflist;
};
extern const uint8_t bstp_etheraddr[6];
void bridge_enqueue(struct bridge_state* sc, struct ifnet* dst_ifp, struct mbuf* m, int runfilt);
void bstp_initialization(struct bridge_state* sc);
void bstp_stop(struct bridge_state* sc);
void bstp_input(struct bridge_state* sc, struct bridge_member* bif, struct mbuf* m);
