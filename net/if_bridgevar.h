// The Ethernet bridge: cloned "bridge<unit>" interfaces relaying frames
// between their Ethernet members as a transparent learning bridge, with
// an address table, 802.1D spanning tree on chosen members and the
// driver-specific command records shared with user programs
// (net/if_bridge.cpp, net/if_bridge_rtable.cpp, net/if_bridge_ioctl.cpp,
// net/bridgestp.cpp).
//
// Locking: the member list and the member and spanning-tree fields change
// only at the network level (splnet), which also covers the input,
// forwarding and output paths; the address table has its own mutex, never
// held while a frame is sent; bridge_list has bridge_list_lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "net/if.h"
#include "net/if_ether.h"
#include "net/pktqueue.h"
#include "sys/callout.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/sysctl.h"

struct mbuf;
struct rtentry;
struct sockaddr;

#define IFT_BRIDGE 0xd1  // 209

// ---- Member flags.
#define BRIDGE_MEMBER_LEARNING 0x1  // learn source addresses seen on it
#define BRIDGE_MEMBER_DISCOVER 0x2  // unknown unicast is flooded to it
#define BRIDGE_MEMBER_STP 0x4       // takes part in the spanning tree
#define BRIDGE_MEMBER_DEFAULT (BRIDGE_MEMBER_LEARNING | BRIDGE_MEMBER_DISCOVER)

// ---- Port states.
#define BSTP_IFSTATE_DISABLED 0
#define BSTP_IFSTATE_LISTENING 1
#define BSTP_IFSTATE_LEARNING 2
#define BSTP_IFSTATE_FORWARDING 3
#define BSTP_IFSTATE_BLOCKING 4

// ---- Address entry flags: the low two bits are the type, 0 dynamic.
#define BRIDGE_ADDR_STATIC 0x1
#define BRIDGE_ADDR_TYPE_MASK 0x3
#define BRIDGE_ADDR_DYNAMIC 0x0

// ---- Defaults; times in 1/256 s.
#define BRIDGE_RTABLE_MAX 100
#define BRIDGE_RTABLE_TIMEOUT 1200
#define BRIDGE_RTHASH_SIZE 1024
#define BRIDGE_RTHASH_MASK (BRIDGE_RTHASH_SIZE - 1)
#define BRIDGE_FWDQ_MAXLEN 256
#define BRIDGE_MEMBER_COST 55
#define BRIDGE_MEMBER_PRIORITY 128

#define BSTP_DEFAULT_MAX_AGE (20 * 256)
#define BSTP_DEFAULT_HELLO_TIME (2 * 256)
#define BSTP_DEFAULT_FORWARD_DELAY (15 * 256)
#define BSTP_DEFAULT_HOLD_TIME (1 * 256)
#define BSTP_DEFAULT_BRIDGE_PRIORITY 0x8000

// ---- Driver-specific requests: struct if_drvspec_req, set and get form.
#define SIOCSDRVSPEC 0x801c697bUL
#define SIOCGDRVSPEC 0xc01c697bUL

// Command numbers of the driver-specific requests.
enum bridge_command : uint32_t {
    BRIDGE_CMD_ADD = 0,
    BRIDGE_CMD_DEL = 1,
    BRIDGE_CMD_GIFFLAGS = 2,
    BRIDGE_CMD_SIFFLAGS = 3,
    BRIDGE_CMD_SCACHE = 4,
    BRIDGE_CMD_GCACHE = 5,
    BRIDGE_CMD_GIFS = 6,
    BRIDGE_CMD_RTS = 7,
    BRIDGE_CMD_SADDR = 8,
    BRIDGE_CMD_STO = 9,
    BRIDGE_CMD_GTO = 10,
    BRIDGE_CMD_DADDR = 11,
    BRIDGE_CMD_FLUSH = 12,
    BRIDGE_CMD_GPRI = 13,
    BRIDGE_CMD_SPRI = 14,
    BRIDGE_CMD_GHT = 15,
    BRIDGE_CMD_SHT = 16,
    BRIDGE_CMD_GFD = 17,
    BRIDGE_CMD_SFD = 18,
    BRIDGE_CMD_GMA = 19,
    BRIDGE_CMD_SMA = 20,
    BRIDGE_CMD_SIFPRIO = 21,
    BRIDGE_CMD_SIFCOST = 22,
    BRIDGE_CMD_COUNT = 23,
};

// ---- Records of the command interface (user-visible layouts).
struct if_drvspec_req {
    char ifd_name[IFNAMSIZ];
    uint32_t ifd_cmd;
    uint32_t ifd_len;
    void* ifd_data;
};

struct bridge_member_req {
    char ifbr_ifsname[IFNAMSIZ];
    uint32_t ifbr_ifsflags;
    uint8_t ifbr_state;
    uint8_t ifbr_priority;
    uint8_t ifbr_path_cost;
    uint8_t ifbr_portno;
};
static_assert(sizeof(struct bridge_member_req) == 24 && offsetof(struct bridge_member_req, ifbr_ifsflags) == 16 &&
                  offsetof(struct bridge_member_req, ifbr_state) == 20 &&
                  offsetof(struct bridge_member_req, ifbr_portno) == 23,
              "bridge_member_req layout");

struct bridge_member_list {
    uint32_t ifbml_len;
    void* ifbml_buf;
};

struct bridge_addr_req {
    char ifba_ifsname[IFNAMSIZ];
    uint32_t ifba_expire;
    uint8_t ifba_flags;
    uint8_t ifba_dst[ETHER_ADDR_LEN];
    uint8_t ifba_pad;
};
static_assert(sizeof(struct bridge_addr_req) == 28 && offsetof(struct bridge_addr_req, ifba_expire) == 16 &&
                  offsetof(struct bridge_addr_req, ifba_flags) == 20 &&
                  offsetof(struct bridge_addr_req, ifba_dst) == 21,
              "bridge_addr_req layout");

struct bridge_addr_list {
    uint32_t ifbal_len;
    void* ifbal_buf;
};

union bridge_setting {
    uint32_t ifbs_u32;  // table size, time-out in seconds
    uint16_t ifbs_u16;  // bridge priority
    uint8_t ifbs_u8;    // a time in whole seconds
};
static_assert(sizeof(union bridge_setting) == 4, "bridge_setting layout");

#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct if_drvspec_req) == 28 && offsetof(struct if_drvspec_req, ifd_cmd) == 16 &&
                  offsetof(struct if_drvspec_req, ifd_len) == 20 && offsetof(struct if_drvspec_req, ifd_data) == 24,
              "if_drvspec_req layout");
static_assert(sizeof(struct bridge_member_list) == 8, "bridge_member_list layout");
static_assert(sizeof(struct bridge_addr_list) == 8, "bridge_addr_list layout");
#endif

// The largest argument any command takes: its handlers all get a
// zero-filled buffer of this size.
#define BRIDGE_CMD_ARGMAX 28

// ---- Spanning-tree records.
struct bstp_timer {
    uint16_t active;
    uint16_t value;  // 1/256 s
};

// The contents of a Configuration BPDU, to send or as received.
struct bstp_cfg_info {
    uint64_t cu_rootid;
    uint64_t cu_bridge_id;
    uint32_t cu_root_path_cost;
    uint16_t cu_message_age;
    uint16_t cu_max_age;
    uint16_t cu_hello_time;
    uint16_t cu_forward_delay;
    uint16_t cu_port_id;
    uint8_t cu_message_type;  // 0: configuration
    uint8_t cu_topology_change_acknowledgment;
    uint8_t cu_topology_change;
};

// ---- The bridge records.
struct bridge_member {
    struct {
        struct bridge_member* le_next;
        struct bridge_member** le_prev;
    } bif_next;
    uint64_t bif_designated_root;
    uint64_t bif_designated_bridge;
    uint32_t bif_path_cost;
    uint32_t bif_designated_cost;
    struct bstp_timer bif_hold_timer;
    struct bstp_timer bif_message_age_timer;
    struct bstp_timer bif_forward_delay_timer;
    uint16_t bif_port_id;
    uint16_t bif_designated_port;
    struct bstp_cfg_info bif_config_bpdu;
    uint8_t bif_state;
    uint8_t bif_topology_change_acknowledge;
    uint8_t bif_config_pending;
    uint8_t bif_change_detection_enabled;
    uint8_t bif_priority;
    struct ifnet* bif_ifp;
    uint32_t bif_flags;
};

struct bridge_rtnode {
    struct {
        struct bridge_rtnode* le_next;
        struct bridge_rtnode** le_prev;
    } brt_hash;
    struct {
        struct bridge_rtnode* le_next;
        struct bridge_rtnode** le_prev;
    } brt_list;
    struct ifnet* brt_ifp;
    uint64_t brt_expire;  // time_uptime seconds; 0 for static entries
    uint8_t brt_flags;
    uint8_t brt_addr[ETHER_ADDR_LEN];
};

struct bridge_rthead {
    struct bridge_rtnode* lh_first;
};

struct bridge_state {
    struct ifnet sc_if;
    struct {
        struct bridge_state* le_next;
        struct bridge_state** le_prev;
    } sc_list;
    // Spanning tree.
    uint64_t sc_designated_root;
    uint64_t sc_bridge_id;
    struct bridge_member* sc_root_port;
    uint32_t sc_root_path_cost;
    uint16_t sc_max_age;
    uint16_t sc_hello_time;
    uint16_t sc_forward_delay;
    uint16_t sc_bridge_max_age;
    uint16_t sc_bridge_hello_time;
    uint16_t sc_bridge_forward_delay;
    uint16_t sc_topology_change_time;
    uint16_t sc_hold_time;
    uint16_t sc_bridge_priority;
    uint8_t sc_topology_change_detected;
    uint8_t sc_topology_change;
    struct bstp_timer sc_hello_timer;
    struct bstp_timer sc_topology_change_timer;
    struct bstp_timer sc_tcn_timer;
    // Address table.
    uint32_t sc_brtmax;
    uint32_t sc_brtcnt;
    uint32_t sc_brttimeout;
    callout_t sc_brcallout;
    callout_t sc_bstpcallout;
    struct {
        struct bridge_member* lh_first;
    } sc_iflist;
    struct bridge_rthead* sc_rthash;  // BRIDGE_RTHASH_SIZE buckets
    struct {
        struct bridge_rtnode* lh_first;
    } sc_rtlist;
    kmutex_t* sc_rtlist_lock;
    uint32_t sc_rthash_key;
    pktqueue_t* sc_fwd_pktq;
};

extern "C" {

extern struct bridge_list_head {
    struct bridge_state* lh_first;
} bridge_list;
extern kmutex_t bridge_list_lock;
extern struct pool bridge_rtnode_pool;
extern int bridge_rtable_prune_period;  // seconds between aging runs
extern const uint8_t bstp_etheraddr[ETHER_ADDR_LEN];

void bridgeattach(int n);

// Each consumes the frame.
void bridge_input(struct ifnet* ifp, struct mbuf* m);
int bridge_output(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry* rt);
void bridge_enqueue(struct bridge_state* sc, struct ifnet* dst_ifp, struct mbuf* m, int runfilt);

void bridge_forward(void* arg);
void bridge_ifdetach(struct ifnet* ifp);
int bridge_init(struct ifnet* ifp);
void bridge_stop(struct ifnet* ifp, int disable);
void bridge_start(struct ifnet* ifp);
int bridge_ioctl(struct ifnet* ifp, u_long cmd, void* data);

// The address table; lookup and destroy are called with sc_rtlist_lock held.
int bridge_rtupdate(struct bridge_state* sc, const uint8_t* dst, struct ifnet* dst_if, int setflags, uint8_t flags);
struct bridge_rtnode* bridge_rtnode_lookup(struct bridge_state* sc, const uint8_t* addr);
void bridge_rtnode_destroy(struct bridge_state* sc, struct bridge_rtnode* brt);
void bridge_rtage(struct bridge_state* sc);
void bridge_rtflush(struct bridge_state* sc, int full);
void bridge_timer(void* arg);
uint32_t bridge_rthash(const struct bridge_state* sc, const uint8_t* addr);

// Member add and delete on a struct bridge_member_req in kernel memory
// (commands 0 and 1), called at the network level.
int bridge_ioctl_add(struct bridge_state* sc, void* arg);
int bridge_ioctl_del(struct bridge_state* sc, void* arg);

struct bridge_member* bridge_lookup_member(struct bridge_state* sc, const char* name);
struct bridge_member* bridge_lookup_member_if(struct bridge_state* sc, struct ifnet* member_ifp);
void bridge_delete_member(struct bridge_state* sc, struct bridge_member* bif);

int bridge_sysctl_fwdq_items(SYSCTLFN_ARGS);
int bridge_sysctl_fwdq_maxlen(SYSCTLFN_ARGS);
int bridge_sysctl_fwdq_drops(SYSCTLFN_ARGS);

// The spanning tree (net/bridgestp.cpp).
void bstp_initialization(struct bridge_state* sc);
void bstp_stop(struct bridge_state* sc);
void bstp_input(struct bridge_state* sc, struct bridge_member* bif, struct mbuf* m);
void bstp_tick(void* arg);

}  // extern "C"

// For the commands: trim to the limit (aging first, then the newest
// dynamic entries), and drop every entry behind one interface.
void bridge_rttrim(struct bridge_state* sc);
void bridge_rtdelete_if(struct bridge_state* sc, struct ifnet* ifp);

// A port is in a state that neither learns nor relays.
static inline bool bridge_member_blocked(const struct bridge_member* bif) {
    return bif->bif_state == BSTP_IFSTATE_DISABLED || bif->bif_state == BSTP_IFSTATE_LISTENING ||
           bif->bif_state == BSTP_IFSTATE_BLOCKING;
}
