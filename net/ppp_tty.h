// The line half of a PPP unit: the "ppp" terminal discipline (ppp_disc,
// declared with the unit in net/if_pppvar.h) and the hooks it installs in
// the unit.  Exported for the host tests, the fuzzer and the benches.
#pragma once

#include <stdint.h>

#include <machine/types.h>

#include "sys/tty.h"

struct mbuf;
struct ppp_softc;
struct tty;
struct uio;
struct lwp;

#define PPP_FLAG 0x7e     // frame delimiter
#define PPP_ESCAPE 0x7d   // control escape
#define PPP_TRANS 0x20    // XORed into an escaped byte
#define PPP_INITFCS 0xffff
#define PPP_GOODFCS 0xf0b8  // the FCS-16 over a frame and its own FCS
#define PPP_FCSLEN 2
#define PPP_LOWAT 100  // output queue marks, characters
#define PPP_HIWAT 400

extern "C" {

// FCS-16 over len bytes, continuing fcs.
uint16_t pppfcs(uint16_t fcs, const uint8_t* cp, int len);

// Discipline slots.
int pppopen(dev_t dev, struct tty* tp);
int pppclose(struct tty* tp, int flag);
int pppread(struct tty* tp, struct uio* uio, int flag);
int pppwrite(struct tty* tp, struct uio* uio, int flag);
int ppptioctl(struct tty* tp, unsigned long cmd, void* data, int flag, struct lwp* l);
int pppinput(int c, struct tty* tp);
int pppstart(struct tty* tp);

// Unit hooks and the line's timer.
void pppasyncstart(struct ppp_softc* sc);
void pppasyncctlp(struct ppp_softc* sc);
void pppasyncrelinq(struct ppp_softc* sc);
void ppp_timeout(void* arg);

}  // extern "C"
