// The PPP unit: one network interface "pppN" whose packets travel over a
// serial line.  The interface half (net/if_ppp.cpp) owns queues, header and
// packet compression, the receive soft interrupt and the daemon's ioctls;
// the line half (the "ppp" terminal discipline) fills the device hooks and
// the asynchronous line's fields and calls the functions declared below.
//
// Queues shared with the line's interrupt code are touched at network
// level; flag bits the interrupt code also changes (SC_TBUSY, SC_VJ_RESET,
// the CCP and decompressor bits, the line's receive state) at the highest
// level.
#pragma once

#include <stdint.h>

#include <machine/types.h>

#include "net/if.h"
#include "net/if_ppp.h"
#include "net/ppp-comp.h"
#include "sys/callout.h"
#include "sys/mutex.h"

struct bpf_instruction;
struct linedisc;
struct lwp;
struct mbuf;
struct rtentry;
struct slcompress;
struct sockaddr;

#define PPP_IFQMAXLEN 256  // every queue of a unit, the send queue included
#define PPP_MAXFASTQ 2     // interactive packets sent in a row while bulk waits
#define PPP_NP_IP 0        // sc_npmode indexes
#define PPP_NP_IPV6 1
#define PPP_NUM_NP 2

// Marks on a packet header (link-private mbuf flags).
#define M_HIGHPRI M_LINK0  // output: interactive, goes on sc_fastq
#define M_ERRMARK M_LINK1  // input: frames were lost before this one

// An installed filter program; insns NULL: no filter.
struct ppp_filter {
    uint32_t bf_len;
    struct bpf_instruction* bf_insns;
};

struct ppp_softc {
    struct ifnet sc_if;  // first: the interface and the unit are one object
    int sc_unit;
    uint32_t sc_flags;  // SC_*
    void* sc_devp;      // the attached terminal, NULL while no line is attached
    void (*sc_start)(struct ppp_softc* sc);   // start output
    void (*sc_ctlp)(struct ppp_softc* sc);    // a packet for the daemon was queued
    void (*sc_relinq)(struct ppp_softc* sc);  // give the unit up
    callout_t sc_timo_ch;                     // the line half's timer
    uint16_t sc_mru;
    int32_t sc_xfer;           // process the unit is being handed to, 0 none
    struct ifq sc_rawq;       // received frames waiting for the soft interrupt
    struct ifq sc_inq;        // received packets for the daemon
    struct ifq sc_fastq;      // interactive output
    struct mbuf* sc_npqueue;  // output held back by NPMODE_QUEUE
    struct mbuf** sc_npqtail;
    struct pppstat sc_stats;
    enum NPmode sc_npmode[PPP_NUM_NP];
    struct compressor* sc_xcomp;
    void* sc_xc_state;
    struct compressor* sc_rcomp;
    void* sc_rc_state;
    int64_t sc_last_sent;  // seconds, last packet the active filter accepted
    int64_t sc_last_recv;
    void* sc_si;  // soft interrupt running pppintr
    struct ppp_filter sc_pass_filt_in;
    struct ppp_filter sc_pass_filt_out;
    struct ppp_filter sc_active_filt_in;
    struct ppp_filter sc_active_filt_out;
    struct slcompress* sc_comp;  // NULL: VJ off (its allocation failed)

    // The asynchronous line.
    uint32_t sc_asyncmap[8];  // transmit escape map, bit (v % 32) of word v / 32
    uint32_t sc_rasyncmap;    // received control characters to discard
    struct mbuf* sc_outm;     // frame being sent, or NULL
    struct mbuf* sc_m;        // spare input chain; its head holds the frame being received
    struct mbuf* sc_mc;       // input mbuf being filled
    uint8_t* sc_mp;           // next byte in it
    uint16_t sc_ilen;         // bytes of the current input frame
    uint16_t sc_fcs;          // running FCS of the input frame
    uint16_t sc_outfcs;       // running FCS of the output frame
    uint16_t sc_maxfastq;     // fast-queue quota of ppp_dequeue
    uint8_t sc_nfastq;
    uint8_t sc_rawin_start;  // fill position of sc_rawin
    struct ppp_rawin sc_rawin;
    // The receive path's private state.  The characters of a frame's body
    // go into sc_mp while it is below sc_mlim (NULL: never) and are added
    // to sc_ilen and the mbuf's length from sc_msync on only when a slower
    // step needs those.
    uint8_t* sc_mlim;
    uint8_t* sc_msync;
    // A PAP request's characters, which a raw-input log never shows: the
    // record's positions holding them, and where the one still arriving
    // began (PPP_RAWIN_SIZE: none is).
    uint64_t sc_rawin_hidden;
    uint8_t sc_rawin_hide;

    struct {
        struct ppp_softc* le_next;
        struct ppp_softc** le_prev;
    } sc_iflist;  // in ppp_softc_list, sorted by unit
};

extern "C" {

// ---- Called by the line half.
// The unit for a line that takes the discipline: the one handed over to
// pid, else a free or new one, reset.  NULL when none can be had.
struct ppp_softc* pppalloc(int32_t pid);
// The line lets go: tears the unit down and destroys the interface.
void pppdealloc(struct ppp_softc* sc);
// The next frame to send with every compression applied, or NULL.
struct mbuf* ppp_dequeue(struct ppp_softc* sc);
// Queues a received frame (PPP header first, no FCS); lost non-zero marks
// that frames were lost before it.
void ppppktin(struct ppp_softc* sc, struct mbuf* m, int lost);
// The device takes more output.
void ppp_restart(struct ppp_softc* sc);
// The terminal ioctls the line half does not handle: 0, an error, or
// EPASSTHROUGH when the command is not a PPP one.
int pppioctl(struct ppp_softc* sc, u_long cmd, void* data, int flag, struct lwp* l);
// One line of hexadecimal digit pairs for the chain, printed.
void pppdumpm(struct mbuf* m0);

// ---- Interface hooks (the line half writes the daemon's frames through
// if_output with a sockaddr of family 0 carrying the header).
int pppoutput(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry* rt);
int pppsioctl(struct ifnet* ifp, u_long cmd, void* data);

// ---- Start-up (pseudo-device table) and the line discipline it registers.
void pppattach(int count);
extern struct linedisc ppp_disc;

// ---- Units: the cloner "ppp" and the list of units, sorted by number,
// under ppp_list_lock.
extern struct if_clone ppp_cloner;
extern kmutex_t ppp_list_lock;
extern struct ppp_softc* ppp_softc_list;
int ppp_clone_create(struct if_clone* ifc, int unit);
// EBUSY while a line is attached.
int ppp_clone_destroy(struct ifnet* ifp);
// The unit's receive soft interrupt (under softnet_lock).
void pppintr(void* arg);
// Watches a CCP frame going out (rcvd 0) or received (rcvd 1) to start
// and stop the compressors.
void ppp_ccp(struct ppp_softc* sc, struct mbuf* m, int rcvd);
// Frees both compressor states and drops their references.
void ppp_ccp_closed(struct ppp_softc* sc);

// ---- The compressor registry (ppp_register_compressor and
// ppp_unregister_compressor are in net/ppp-comp.h), under
// ppp_compressors_mtx.
extern kmutex_t ppp_compressors_mtx;
extern struct compressor* ppp_compressors;
// The record for CCP option number ci with a reference taken, or NULL.
struct compressor* ppp_get_compressor(uint8_t ci);
void ppp_compressor_rele(struct compressor* cp);
// Which module provides an option number; ended by a NULL module.
struct ppp_known_compressor {
    uint8_t code;
    const char* module;
};
extern const struct ppp_known_compressor ppp_known_compressors[];

}  // extern "C"
