// PPP over Ethernet (RFC 2516), the client side: cloned interfaces
// "pppoe<unit>", each bound to one Ethernet interface, finding an access
// concentrator by discovery and carrying the engine's frames (net/if_spppvar.h,
// no-framing mode) in session frames.  The records of the three ioctls
// are shared with user programs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "net/if.h"
#include "net/if_spppvar.h"
#include "sys/callout.h"

// ---- Wire format.
#define PPPOE_HEADER_LEN 6
#define PPPOE_OVERHEAD 8  // header and PPP protocol
#define PPPOE_MAXMTU (1500 - PPPOE_OVERHEAD)
#define PPPOE_VERTYPE 0x11

#define PPPOE_CODE_SESSION 0x00
#define PPPOE_CODE_PADI 0x09
#define PPPOE_CODE_PADO 0x07
#define PPPOE_CODE_PADR 0x19
#define PPPOE_CODE_PADS 0x65
#define PPPOE_CODE_PADT 0xa7

#define PPPOE_TAG_EOL 0x0000
#define PPPOE_TAG_SNAME 0x0101
#define PPPOE_TAG_ACNAME 0x0102
#define PPPOE_TAG_HUNIQUE 0x0103
#define PPPOE_TAG_ACCOOKIE 0x0104
#define PPPOE_TAG_RELAYSID 0x0110
#define PPPOE_TAG_MAX_PAYLOAD 0x0120
#define PPPOE_TAG_SNAME_ERR 0x0201
#define PPPOE_TAG_ACSYS_ERR 0x0202
#define PPPOE_TAG_GENERIC_ERR 0x0203

#define DLT_PPP_ETHER 51

// ---- States.
#define PPPOE_STATE_INITIAL 0
#define PPPOE_STATE_PADI_SENT 1
#define PPPOE_STATE_PADR_SENT 2
#define PPPOE_STATE_SESSION 3
#define PPPOE_STATE_CLOSING 4

// ---- Ioctl records (group 'i').  The codes are fixed words: the
// discovery record carries user pointers, so sizeof on a 64-bit host would
// give other codes.
struct pppoe_disc_params {
    char ifname[IFNAMSIZ];      // the PPPoE interface
    char eth_ifname[IFNAMSIZ];  // the Ethernet interface to bind, or empty
    const char* ac_name;        // user string, or null to keep the stored one
    size_t ac_name_len;         // without the NUL
    const char* service_name;
    size_t service_name_len;
};

struct pppoe_session_state {
    char ifname[IFNAMSIZ];
    uint32_t state;
    uint32_t session_id;  // 16 bits used
    uint32_t padi_retries;
    uint32_t padr_retries;
};
static_assert(sizeof(struct pppoe_session_state) == 32, "pppoe_session_state layout");
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct pppoe_disc_params) == 48, "pppoe_disc_params layout");
#endif

#define PPPOE_SETDISC 0x8030696eu    // in: pppoe_disc_params (private set)
#define PPPOE_GETDISC 0xc030696fu    // in/out: pppoe_disc_params
#define PPPOE_GETSTATE 0xc0206970u   // in/out: pppoe_session_state

// The per-interface record; the engine's record first, so that the
// interface, the engine's record and this one share one address.
struct pppoe_softc {
    struct sppp sc_sppp;
    struct {
        struct pppoe_softc* le_next;
        struct pppoe_softc** le_prev;
    } sc_list;
    struct ifnet* sc_eth_if;  // bound Ethernet interface, or null
    int sc_state;             // PPPOE_STATE_*
    uint8_t sc_dest[6];       // the concentrator; broadcast while none is known
    uint16_t sc_session;      // 0: no session
    char* sc_service_name;    // kern_malloc'd, NUL-terminated, or null
    char* sc_concentrator_name;
    uint8_t* sc_ac_cookie;
    size_t sc_ac_cookie_len;
    uint8_t* sc_relay_sid;
    size_t sc_relay_sid_len;
    callout_t sc_timeout;  // discovery, connect and disconnect
    int sc_padi_retried;
    int sc_padr_retried;
    // Host-Uniq: a random token unique among the records, so that a reply
    // is matched without the record's address ever leaving the machine.
    uint32_t sc_hunique;
};

extern "C" {

extern struct ifq ppoediscinq;
extern struct ifq ppoeinq;
extern void* pppoe_softintr;
extern struct if_clone pppoe_cloner;

void pppoeattach(int count);
int pppoe_clone_create(struct if_clone* ifc, int unit);
int pppoe_clone_destroy(struct ifnet* ifp);
int pppoe_ioctl(struct ifnet* ifp, u_long cmd, void* data);
void pppoe_start(struct ifnet* ifp);
void pppoe_softintr_handler(void* dummy);
int pppoe_ifattach_hook(void* arg, struct mbuf** mp, struct ifnet* ifp, int dir);

}  // extern "C"
