// IPv4 over a serial line to a packet-radio modem in starmode: the "strip"
// interfaces and the "strip" line discipline that binds a terminal to the
// first free one, with the byte-stuffing code of the frame bodies.
//
// Locking: the terminal's queues, the receive buffer pointers and sc_inq
// belong to the terminal level (tty_lock); sc_fastq and the send queue to
// the network level (splnet); sc_comp and the encode buffer are used only
// by the soft interrupt, which holds softnet_lock.
#pragma once

#include <stdint.h>

#include <machine/types.h>

#include "net/if.h"
#include "net/if_slvar.h"  // the link flags, SC_ERROR, BUFOFFSET, SLIP_HDRLEN, SLIP_HIWAT, SLIOCGUNIT
#include "net/slcompress.h"
#include "sys/conf.h"

struct tty;
struct mbuf;

#define STRIP_MTU 1100
#define STRIP_FASTQ_LEN 32
#define STRIP_HDRLEN 15         // "*nnnn-nnnn*SIP0"
#define STRIP_KEY "SIP0"
#define STRIP_TERMINATOR 0x0d
#define STRIP_BUFSIZE 2048      // decode and encode buffers, used from BUFOFFSET on
#define STRIP_MAXPKT (STRIP_BUFSIZE - BUFOFFSET)
#define STRIP_OUTQ_SIZE 3300    // three MTUs
#define STRIP_OUTQ_MIN 1135     // a smaller terminal queue is replaced
#define STRIP_OUTQ_ROOM 1138    // free characters needed to take another packet
#define STRIP_WATCHDOG 5        // seconds
#define STRIP_SMALLPKT 200      // received packets below this leave their cluster

// sc_radiostate, and how long each state lasts before the watchdog acts.
#define ST_ALIVE 0       // answered a probe
#define ST_PROBE_SENT 1
#define ST_DEAD 2        // reset sent, no answer yet
#define ST_RESET_WAIT 5
#define ST_PROBE_WAIT 2
#define ST_ALIVE_WAIT 10

// The byte-stuffing code: every byte of a body is sent XORed with the
// mask; code bytes carry a kind in their top two bits and a count k.
#define STUFF_MASK 0x0d
#define STUFF_LITERAL 0x00
#define STUFF_LITERAL_ZERO 0x40
#define STUFF_REPEAT 0x80
#define STUFF_ZEROS 0xc0
#define STUFF_KIND 0xc0
#define STUFF_COUNT 0x3f

struct strip_softc {
    struct ifnet sc_if;  // first; if_softc points back here
    int sc_unit;
    struct ifq sc_fastq;   // interactive output (splnet)
    struct ifq sc_inq;     // decoded received packets for the soft interrupt (tty_lock)
    struct tty* sc_ttyp;   // null while no terminal is attached
    uint8_t* sc_mp;        // next free byte of the receive buffer
    uint8_t* sc_ep;        // end of the receive buffer
    uint8_t* sc_pktstart;  // start of the frame being received
    struct mbuf* sc_mbuf;  // packet header with the cluster holding the receive buffer
    uint8_t* sc_rxbuf;     // decode buffer, BUFOFFSET into its allocation
    uint8_t* sc_txbuf;     // encode buffer, the same way
    int sc_flags;
    void* sc_si;           // the unit's soft interrupt
    int sc_oldbufsize;     // the terminal's output queue before replacing it; 0: unchanged
    int sc_oldbufquot;
    struct slcompress sc_comp;
    int sc_radiostate;
    time_t sc_statedeadline;  // time_second at which the radio state is looked at again
    struct {
        struct strip_softc* le_next;
        struct strip_softc** le_prev;
    } sc_iflist;
};

// Encoder state carried from one segment of a packet to the next: the
// open block lives in its code byte, which is rewritten at the end of
// every segment.
struct strip_stuffer {
    uint8_t* ss_out;   // next output byte
    uint8_t* ss_end;   // end of the output buffer
    uint8_t* ss_code;  // the open block's code byte; null when none is open
    bool ss_overflow;  // the output did not fit
};

extern "C" {
extern struct if_clone strip_cloner;
extern struct linedisc strip_disc;

void stripattach(int count);
int strip_clone_create(struct if_clone* ifc, int unit);
int strip_clone_destroy(struct ifnet* ifp);
int stripoutput(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry* rt);
int stripioctl(struct ifnet* ifp, u_long cmd, void* data);
void strip_watchdog(struct ifnet* ifp);
void stripintr(void* arg);

int stripopen(dev_t dev, struct tty* tp);
int stripclose(struct tty* tp, int flag);
int striptioctl(struct tty* tp, unsigned long cmd, void* data, int flag, struct lwp* l);
int stripinput(int c, struct tty* tp);
int stripstart(struct tty* tp);

// Encoding: begin, one call per segment (false once the output is full),
// end gives the body's length, or -1 when it did not fit.
void strip_stuff_begin(struct strip_stuffer* st, uint8_t* buf, uint8_t* end);
bool strip_stuff(struct strip_stuffer* st, const uint8_t* src, int len);
int strip_stuff_end(struct strip_stuffer* st, const uint8_t* buf);
// Decodes exactly n bytes into dst; the source position to go on from, or
// null.  May rewrite one byte of the source.
uint8_t* UnStuffData(uint8_t* src, uint8_t* end, uint8_t* dst, int n);
}
