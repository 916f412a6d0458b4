// The input multiplexer: keyboards, mice and other multiplexers merged into
// one event stream.  Members inject straight into the queue of the
// outermost open multiplexer, handed down the tree when it opens.
#pragma once

#include "dev/wscons/wseventvar.h"
#include "sys/device.h"

typedef uint64_t dev_t;  // as sys/conf.h

struct lwp;
struct uio;
struct knote;
struct cdevsw;

#define WSMUX_MAXUNIT 128    // units are taken modulo this
#define WSMUX_CTLMINOR 0x80  // minor bit of the control device (requests only)

// One input multiplexer: the head every event source begins with, then the
// members, the keyboard layout last set (0: none) and the keyboard mode
// last set through it (1: raw).
struct wsmux_softc {
    struct wsevsrc sc_base;
    struct {
        struct wsevsrc* tqh_first;
        struct wsevsrc** tqh_last;
    } sc_cld;
    unsigned int sc_kbd_layout;
    int sc_rawkbd;
};

extern struct wsmux_softc** wsmuxdevs;  // by unit, grown on demand
extern int nwsmux;
extern const struct wsevsrc_ops wsmux_srcops;
extern const struct cdevsw wsmux_cdevsw;

// Multiplexer number unit (taken modulo 128), created when missing; null
// when it cannot be made.  Does not sleep.
struct wsmux_softc* wsmux_getmux(int unit);
// A new multiplexer named name followed by unit, not entered in the table.
struct wsmux_softc* wsmux_create(const char* name, int unit);
// Membership: a source joins (opened at once when the multiplexer is open,
// connected to its display when it has one) or leaves its parent.
int wsmux_attach_sc(struct wsmux_softc* mux, struct wsevsrc* src);
void wsmux_detach_sc(struct wsevsrc* src);
// Connects every member to displaydv, or disconnects them (null).
int wsmux_set_display(struct wsmux_softc* mux, device_t displaydv);
int wsmux_evsrc_set_display(device_t dv, struct wsevsrc* src);

int wsmux_mux_open(struct wsevsrc* me, struct wseventvar* evp);
int wsmux_mux_close(struct wsevsrc* me);
int wsmux_do_ioctl(device_t dv, unsigned long cmd, void* data, int flag, struct lwp* l);
int wsmux_do_displayioctl(device_t dv, unsigned long cmd, void* data, int flag, struct lwp* l);

// The pseudo-device: nothing to set up, multiplexers appear on first use.
extern "C" void wsmuxattach(int n);

// The device node: minor = unit, plus WSMUX_CTLMINOR for the control device.
int wsmuxopen(dev_t dev, int flags, int mode, struct lwp* l);
int wsmuxclose(dev_t dev, int flags, int mode, struct lwp* l);
int wsmuxread(dev_t dev, struct uio* uio, int flags);
int wsmuxioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);
int wsmuxpoll(dev_t dev, int events, struct lwp* l);
int wsmuxkqfilter(dev_t dev, struct knote* kn);
