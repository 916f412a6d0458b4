// Link aggregation: the "agr" interfaces, their ports, the type operations
// (Ethernet with LACP is the only type) and the user records of the
// aggregation requests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "net/if.h"
#include "net/if_ether.h"
#include "sys/callout.h"
#include "sys/condvar.h"
#include "sys/mutex.h"

struct mbuf;
struct agr_port;
struct agr_state;

// ---- User records (little-endian host order).
#define AGRREQ_VERSION 2
#define AGRCMD_ADDPORT 1
#define AGRCMD_REMPORT 2
#define AGRCMD_PORTLIST 3

#define SIOCSETAGR 0x80906939u  // ifreq, data pointer to struct agr_ioc_req
#define SIOCGETAGR 0xc090693au

struct agr_ioc_req {
    int32_t ar_version;
    int32_t ar_cmd;
    void* ar_buf;
    uint32_t ar_buflen;
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct agr_ioc_req) == 16, "aggregation request is 16 bytes");
#endif

struct agr_portlist_hdr {
    uint32_t apl_nports;
};

#define AGRPORTINFO_COLLECTING 0x1
#define AGRPORTINFO_DISTRIBUTING 0x2
struct agr_portinfo_rec {
    char api_ifname[IFNAMSIZ];
    uint32_t api_flags;
};
static_assert(sizeof(struct agr_portlist_hdr) == 4 && sizeof(struct agr_portinfo_rec) == 20,
              "port list records");

// ---- Port flags.
#define AGRPORT_COLLECTING 0x1
#define AGRPORT_DISTRIBUTING 0x2
#define AGRPORT_PROMISC 0x4
#define AGRPORT_LADDRCHANGED 0x8
#define AGRPORT_ATTACHED 0x10
#define AGRPORT_LARVAL 0x20
#define AGRPORT_DETACHING 0x40

struct agr_port {
    struct ifnet* port_agrifp;
    struct ifnet* port_ifp;
    struct {
        struct agr_port* tqe_next;
        struct agr_port** tqe_prev;
    } port_q;
    int (*port_ioctl)(struct ifnet* ifp, u_long cmd, void* data);
    void* port_priv;
    uint32_t port_flags;
    uint32_t port_media;
    uint8_t port_origlladdr[];  // the port's address length of bytes
};

enum agr_mc_op { AGR_MC_ADD, AGR_MC_DEL };

struct agr_type_ops {
    void (*iftop_tick)(struct agr_state* sc);
    void (*iftop_porttick)(struct agr_state* sc, struct agr_port* port);
    void (*iftop_portstate)(struct agr_port* port);
    int (*iftop_ctor)(struct agr_state* sc, struct ifnet* first);
    void (*iftop_dtor)(struct agr_state* sc);
    int (*iftop_portinit)(struct agr_state* sc, struct agr_port* port);
    int (*iftop_portfini)(struct agr_state* sc, struct agr_port* port);
    struct agr_port* (*iftop_select_tx_port)(struct agr_state* sc, struct mbuf* m);
    uint32_t (*iftop_hashmbuf)(struct agr_state* sc, struct mbuf* m);
    int (*iftop_configmulti_port)(struct agr_state* sc, struct agr_port* port, bool add);
    int (*iftop_configmulti_ifreq)(struct agr_state* sc, struct ifreq* ifr, bool add);
};

// Gate values.
#define AGR_GATE_OPEN 0

struct agr_state {
    kmutex_t sc_ioctl_lock;   // gate values and port-list hold counts
    kmutex_t sc_lock;         // port membership and flags; the LACP state
    kcondvar_t sc_ports_cv;   // "agrports"
    kcondvar_t sc_gate_cv;    // "agrsoftc"
    int32_t sc_gate;          // 0, EBUSY (a destruction is deciding), ENXIO
    int32_t sc_nioctl;        // in progress
    bool sc_wrports;
    int32_t sc_rdports;
    int32_t sc_ngateq;        // waiting at the gate
    callout_t sc_callout;
    int32_t sc_nports;
    struct {
        struct agr_port* tqh_first;
        struct agr_port** tqh_last;
    } sc_ports;
    const struct agr_type_ops* sc_iftop;
    uint32_t sc_rr_counter;
    void* sc_iftprivate;
    int32_t sc_nvlans;
    struct ethercom sc_ec;
};

static inline struct ifnet* agr_ifp(struct agr_state* sc) { return &sc->sc_ec.ec_if; }
static inline struct agr_state* ifp_to_agr(struct ifnet* ifp) {
    return static_cast<struct agr_state*>(ifp->if_softc);
}
static inline struct agr_port* ifp_to_port(struct ifnet* ifp) {
    return static_cast<struct agr_port*>(ifp->if_agrprivate);
}

extern "C" {

extern struct if_clone agr_cloner;
extern const struct agr_type_ops agrether_ops;
extern const uint8_t ethermulticastaddr_slowprotocols[ETHER_ADDR_LEN];

void agrattach(int n);
int agr_clone_create(struct if_clone* ifc, int unit);
int agr_clone_destroy(struct ifnet* ifp);
int agr_ioctl(struct ifnet* ifp, u_long cmd, void* data);
int agr_ioctl_filter(struct ifnet* ifp, u_long cmd, void* data);
// The set-aggregation request's work for a caller in the kernel, which has
// the port interface already: cmd AGRCMD_ADDPORT or AGRCMD_REMPORT.
int agr_setport(struct ifnet* ifp, int cmd, struct ifnet* port_ifp);
void agr_input(struct ifnet* ifp, struct mbuf* m);
void agr_start(struct ifnet* ifp);
// Sends one complete Ethernet frame on a port; consumes it.
int agr_xmit_frame(struct ifnet* port_ifp, struct mbuf* m);
void agr_lock(struct agr_state* sc);
void agr_unlock(struct agr_state* sc);
int agrport_ioctl(struct agr_port* port, u_long cmd, void* arg);
int agr_port_foreach(struct agr_state* sc, int (*func)(struct agr_port*, void*), void* arg);
uint32_t agrether_hashmbuf(struct agr_state* sc, struct mbuf* m);

void agrtimer_init(struct agr_state* sc);
void agrtimer_start(struct agr_state* sc);
void agrtimer_stop(struct agr_state* sc);
void agrtimer_destroy(struct agr_state* sc);
void agrtimer_tick(void* arg);

// Ethernet-type helpers shared by if_agr.cpp and if_agrether.cpp.
int agr_vlan_add(struct agr_port* port, void* arg);
int agr_vlan_del(struct agr_port* port, void* arg);

}  // extern "C"
