// IEEE 802.1Q VLAN interfaces (net/if_vlan.cpp): cloned "vlan<unit>"
// interfaces that, once given a parent Ethernet interface and a VLAN
// identifier, send tagged frames on the parent and receive the parent's
// frames of that identifier.  The request record is shared with user
// programs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "net/if.h"
#include "net/if_ether.h"
#include "sys/socket.h"

struct mbuf;

#define IFT_L2VLAN 0x87  // an unconfigured VLAN interface

#define EVL_VLID_MAX 4095
#define VLAN_MINMTU ETHERMIN  // 46

// The set and get requests' record, addressed by the ifreq's data pointer.
struct vlan_config_req {
    char vlr_parent[IFNAMSIZ];  // empty to unconfigure
    uint16_t vlr_tag;
};
static_assert(sizeof(struct vlan_config_req) == 18 && offsetof(struct vlan_config_req, vlr_tag) == 16,
              "vlan_config_req layout");
#define vlanreq vlan_config_req

#define SIOCSETVLAN 0x80906939u  // ifreq -> vlan_config_req (private set)
#define SIOCGETVLAN 0xc090693au  // ifreq -> vlan_config_req

struct vlan_state;

struct vlan_multisw {
    int (*vmsw_addmulti)(struct vlan_state* ifv, struct ifreq* ifr);
    int (*vmsw_delmulti)(struct vlan_state* ifv, struct ifreq* ifr);
    void (*vmsw_purgemulti)(struct vlan_state* ifv);
};

// One group this VLAN asked its parent to receive.
struct vlan_mcast_entry {
    struct {
        struct vlan_mcast_entry* le_next;
        struct vlan_mcast_entry** le_prev;
    } mc_entries;
    struct ether_multi* mc_enm;  // the range it made in the VLAN's own list
    struct sockaddr_storage mc_addr;
};

#define IFVF_PROMISC 0x1  // holds a promiscuous request on the parent

struct vlan_state {
    struct ethercom ifv_ec;
    struct ifnet* ifv_p;  // null while unconfigured
    const struct vlan_multisw* ifv_msw;
    int32_t ifv_encaplen;
    int32_t ifv_mtufudge;  // parent MTU minus ours: 0 or 4
    int32_t ifv_mintu;
    uint16_t ifv_tag;
    struct {
        struct vlan_mcast_entry* lh_first;
    } ifv_mc_listhead;
    struct {
        struct vlan_state* le_next;
        struct vlan_state** le_prev;
    } ifv_list;
    int32_t ifv_flags;
};
#define ifv_if ifv_ec.ec_if

extern "C" {

extern struct vlan_state* ifv_list;
extern struct if_clone vlan_cloner;
extern const struct vlan_multisw vlan_ether_multisw;

void vlanattach(int n);
int vlan_clone_create(struct if_clone* ifc, int unit);
int vlan_clone_destroy(struct ifnet* ifp);
// Consumes the frame.
void vlan_input(struct ifnet* ifp, struct mbuf* m);
void vlan_ifdetach(struct ifnet* ifp);
void vlan_start(struct ifnet* ifp);
int vlan_ioctl(struct ifnet* ifp, u_long cmd, void* data);
// Whether a VLAN of the identifier tag is configured on p.
bool vlan_tag_configured(struct ifnet* p, uint16_t tag);

int vlan_ether_addmulti(struct vlan_state* ifv, struct ifreq* ifr);
int vlan_ether_delmulti(struct vlan_state* ifv, struct ifreq* ifr);
void vlan_ether_purgemulti(struct vlan_state* ifv);

}  // extern "C"
