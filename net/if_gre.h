// GRE tunnel interfaces ("gre" cloner): IPv4, IPv6 and AppleTalk framed
// with a 4-byte GRE header and carried over a kernel socket, raw IP of
// protocol 47 or UDP, that the kernel makes from the tunnel's addresses or
// that the user hands over by descriptor.  A per-interface kernel thread
// holds a descriptor for the installed socket so that it outlives the one
// it was configured through.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "net/if.h"
#include "sys/condvar.h"
#include "sys/evcnt.h"
#include "sys/mutex.h"
#include "sys/pcq.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"

struct file;
struct mbuf;
struct rtentry;

#define IFT_TUNNEL_GRE 131  // the interface type of a tunnel
#define GRE_MTU 1476
#define GRE_HDRLEN 24       // outer IPv4 and the GRE header
#define GRE_SNDQ_LEN 17

// GRE header (network order at the start of the datagram payload).
#define GRE_CP 0x8000  // checksum present
#define GRE_RP 0x4000  // routing present
#define GRE_KP 0x2000  // key present
#define GRE_SP 0x1000  // sequence number present
#define GRE_PROTO_IP 0x0800
#define GRE_PROTO_IPV6 0x86dd
#define GRE_PROTO_ATALK 0x809b

struct gre_h {
    uint16_t flags;
    uint16_t ptype;
};
static_assert(sizeof(struct gre_h) == 4, "GRE base header");

// The commands.  The tunnel-address ones (sys/sockio.h) are shared with
// the other tunnel interfaces; the long form uses the 280-byte address
// request.
#define GRESADDRS 0x80906965u  // _IOW('i', 101, struct ifreq)
#define GRESADDRD 0x80906966u  // _IOW('i', 102, struct ifreq)
#define GREGADDRS 0xc0906967u  // _IOWR('i', 103, struct ifreq)
#define GREGADDRD 0xc0906968u  // _IOWR('i', 104, struct ifreq)
#define GRESPROTO 0x80906969u  // _IOW('i', 105, struct ifreq)
#define GREGPROTO 0xc090696au  // _IOWR('i', 106, struct ifreq)
#define GRESSOCK 0x8090696bu   // _IOW('i', 107, struct ifreq)
#define GREDSOCK 0x8090696cu   // _IOW('i', 108, struct ifreq)
static_assert(GRESADDRS == _IOW('i', 101, char[144]) && GREDSOCK == _IOW('i', 108, char[144]) &&
                  GREGPROTO == _IOWR('i', 106, char[144]) && SIOCDIFPHYADDR == _IOW('i', 73, char[144]) &&
                  SIOCSLIFPHYADDR == _IOW('i', 74, char[280]) && SIOCGLIFPHYADDR == _IOWR('i', 75, char[280]),
              "GRE command numbers");

// Messages to the descriptor thread, in gre_softc::sc_msg.
enum gre_msg {
    GRE_M_NONE = 0,
    GRE_M_SETFP = 1,   // hold this file
    GRE_M_DELFP = 2,   // release the installed socket's descriptor
    GRE_M_STOP = 3,    // end the thread
    GRE_M_OK = 4,
    GRE_M_ERR = 5,
};

// Tunnel parameters: the installed set, or the copy a command works on.
struct gre_soparm {
    struct socket* sp_so;
    struct sockaddr_storage sp_src;
    struct sockaddr_storage sp_dst;
    int sp_type;   // SOCK_RAW, SOCK_DGRAM, 0 unset
    int sp_proto;  // IPPROTO_GRE, IPPROTO_UDP, 0
    bool sp_bysock;
};

struct gre_bufq {
    pcq_t* bq_q;
    int bq_drops;
};

struct gre_softc {
    struct ifnet sc_if;
    kmutex_t sc_mtx;          // guards the hand-over fields
    kcondvar_t sc_condvar;    // "gre fp"
    struct gre_bufq sc_snd;
    struct gre_soparm sc_soparm;
    int sc_waiters;           // threads waiting on sc_condvar
    void* sc_si;              // greintr, while a socket is installed
    struct evcnt sc_recv_ev;
    struct evcnt sc_block_ev;
    struct evcnt sc_error_ev;
    struct evcnt sc_pullup_ev;
    struct evcnt sc_unsupp_ev;
    struct evcnt sc_send_ev;
    struct evcnt sc_oflow_ev;
    struct file* sc_fp;       // the file being handed over
    int sc_msg;               // enum gre_msg
    int sc_fd;                // the installed socket's descriptor in the thread's process
    int sc_nextfd;            // a handed-over socket's, until it is installed
    struct lwp* sc_sender;    // the thread inside greintr's send, while it sends
};

extern "C" {
extern struct if_clone gre_cloner;

void greattach(int count);
int gre_clone_create(struct if_clone* ifc, int unit);
int gre_clone_destroy(struct ifnet* ifp);
int gre_output(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry* rt);
int gre_ioctl(struct ifnet* ifp, u_long cmd, void* data);
void greintr(void* arg);
// Runs from the receive buffer's wake-up, the socket locked.
void gre_receive(struct socket* so, void* arg, int events, int waitflag) REQUIRES(*so->so_lock);
void gre_bufq_purge(struct gre_bufq* bq);
void gre_reconf(struct gre_softc* sc, const struct gre_soparm* newsoparm);
void gre_clearconf(struct gre_soparm* sp, bool force);
bool gre_is_nullconf(const struct gre_soparm* sp);
bool sockaddr_is_anyaddr(const struct sockaddr* sa);
bool gre_fp_send(struct gre_softc* sc, enum gre_msg msg, struct file* fp);
void gre_fp_recvloop(void* arg);
}
