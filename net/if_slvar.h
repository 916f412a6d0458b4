// IPv4 over a serial line in SLIP framing (RFC 1055) with optional TCP/IP
// header compression (RFC 1144): the "sl" interfaces and the "slip" line
// discipline that binds a terminal to the first free one.
//
// Locking: the terminal's queues, the input buffer pointers, sc_inq and the
// abort state belong to the terminal level (tty_lock); sc_fastq and the
// send queue to the network level (splnet); sc_comp is used only by the
// soft interrupt, which holds softnet_lock.
#pragma once

#include <stdint.h>

#include <machine/types.h>

#include "sys/conf.h"

#include "net/if.h"
#include "net/slcompress.h"
#include "sys/time.h"
#include "sys/workqueue.h"

struct tty;
struct mbuf;

// Framing bytes.
#define FRAME_END 0xc0
#define FRAME_ESCAPE 0xdb
#define TRANS_FRAME_END 0xdc
#define TRANS_FRAME_ESCAPE 0xdd

#define SLMTU 296
#define SLMAX 1900
#define BUFOFFSET 148      // room in front of a frame for rebuilt headers
#define SLIP_HDRLEN 16     // capture header
#define SLIP_HIWAT 64      // output characters left before the unit is asked for more
#define SLIP_FASTQ_LEN 32  // interactive packets
#define SLIP_OUTQ_MIN (2 * SLMAX + 2)

// The interface's link flags as SLIP reads them.
#define SC_COMPRESS IFF_LINK0
#define SC_NOICMP IFF_LINK1
#define SC_AUTOCOMP IFF_LINK2
// sc_flags
#define SC_ERROR 0x1

// Abort sequence (with IFF_DEBUG): ABT_COUNT escape characters, each at
// least ABT_IDLE seconds after the character before, within ABT_WINDOW.
#define ABT_ESC 0x1b
#define ABT_IDLE 1
#define ABT_WINDOW 8
#define ABT_COUNT 3

#define IFT_SLIP 0x1c
#define SLIOCGUNIT 0x40047458UL  // int out: the unit of the terminal's interface

// The statistics requests (records in net/ppp-comp.h).
#ifndef SIOCGPPPSTATS
#define SIOCGPPPSTATS 0xc048697bu  // spelt as net/if_ppp.h spells it: one definition
#endif
#ifndef SIOCGPPPCSTATS
#define SIOCGPPPCSTATS 0xc048697au
#endif

struct sl_softc {
    struct ifnet sc_if;  // first; if_softc points back here
    int sc_unit;
    struct ifq sc_fastq;  // interactive output (splnet)
    struct ifq sc_inq;    // received frames for the soft interrupt (tty_lock)
    struct tty* sc_ttyp;  // null while no terminal is attached
    uint8_t* sc_mp;       // next free byte of the input buffer
    uint8_t* sc_ep;       // end of the input buffer
    uint8_t* sc_pktstart; // start of the frame being received
    struct mbuf* sc_mbuf; // packet header with the cluster holding the buffer
    int sc_flags;
    int sc_escape;
    time_t sc_lasttime;
    int sc_abortcount;
    time_t sc_starttime;
    int sc_oqlen;      // output-queue length at the last enqueue
    int sc_otimeout;   // restarts after a stalled line
    void* sc_si;       // the unit's soft interrupt
    int sc_oldbufsize;  // the terminal's output queue before enlarging it; 0: unchanged
    int sc_oldbufquot;
    struct slcompress sc_comp;
    struct bintime sc_lastpacket;
    struct {
        struct sl_softc* le_next;
        struct sl_softc** le_prev;
    } sc_iflist;
    // The abort sequence's close runs on this thread, never in the receive
    // path: closing waits and frees.  Made at the first open, kept until
    // the unit is destroyed.
    struct workqueue* sc_abortwq;
    struct work sc_abortwk;
    int sc_abortpending;  // tty_lock: SL_ABORT_QUEUED, SL_ABORT_WANTED
    bool sc_setexcl;      // tty_lock: slopen made the terminal exclusive, the close undoes it
};
#define SL_ABORT_QUEUED 0x1  // sc_abortwk is on the work queue
#define SL_ABORT_WANTED 0x2  // the attached line asked; cleared when it closes

extern "C" {
extern struct if_clone sl_cloner;
extern struct linedisc slip_disc;

void slattach(int count);
int sl_clone_create(struct if_clone* ifc, int unit);
int sl_clone_destroy(struct ifnet* ifp);
int sloutput(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry* rt);
int slioctl(struct ifnet* ifp, u_long cmd, void* data);
void slintr(void* arg);

int slopen(dev_t dev, struct tty* tp);
int slclose(struct tty* tp, int flag);
int sltioctl(struct tty* tp, unsigned long cmd, void* data, int flag, struct lwp* l);
int slinput(int c, struct tty* tp);
int slstart(struct tty* tp);
}
