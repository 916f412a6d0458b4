// The mouse layer's interfaces: what mouse drivers supply and call, and
// what the multiplexers call.
#pragma once

#include "dev/wscons/wseventvar.h"
#include "sys/callout.h"
#include "sys/device.h"

typedef uint64_t dev_t;  // as sys/conf.h

struct lwp;
struct uio;
struct knote;
struct cdevsw;
struct wsmux_softc;

struct wsmouse_accessops {
    int (*enable)(void* cookie);
    int (*ioctl)(void* cookie, unsigned long cmd, void* data, int flag, struct lwp* l);  // EPASSTHROUGH: unknown
    void (*disable)(void* cookie);
};

struct wsmousedev_attach_args {
    const struct wsmouse_accessops* accessops;
    void* accesscookie;
};

// Locator of the "wsmousedev" attribute: the multiplexer to join, -1 none.
#define WSMOUSEDEVCF_MUX 0
#define WSMOUSEDEVCF_MUX_DEFAULT 0

// flags of wsmouse_input: these axes are absolute positions, the others deltas.
#define WSMOUSE_INPUT_ABSOLUTE_X 0x1
#define WSMOUSE_INPUT_ABSOLUTE_Y 0x2
#define WSMOUSE_INPUT_ABSOLUTE_Z 0x4
#define WSMOUSE_INPUT_ABSOLUTE_W 0x8

#define WSMOUSE_NO_POSITION 0x7FFFFFFF  // no absolute position delivered yet
#define WSMOUSE_MAXEVENTS 36            // events one report may make

struct wsmouse_softc {
    struct wsevsrc sc_base;  // first: the multiplexers treat the record as a source

    const struct wsmouse_accessops* sc_accessops;
    void* sc_accesscookie;

    unsigned int sc_mb;  // buttons of the last report
    unsigned int sc_ub;  // buttons as the queue last heard of them

    int sc_dx, sc_dy, sc_dz, sc_dw;  // deltas not yet delivered
    int sc_x, sc_y, sc_z, sc_w;      // last delivered positions, WSMOUSE_NO_POSITION: none

    int sc_refcnt;  // readers and requests inside; below 0: detach waits
    unsigned char sc_dying;

    struct wsmouse_repeat sc_repeat;
    int sc_repeat_button;  // -1: none repeats
    callout_t sc_repeat_callout;
    unsigned int sc_repeat_delay;  // ms until the next repeat
};

extern struct cfdriver wsmouse_cd;
extern struct cfattach wsmouse_ca;
extern const struct cdevsw wsmouse_cdevsw;
extern const struct wsevsrc_ops wsmouse_srcops;

// Driver side.  wsmouse_input runs in the driver's interrupt context.
void wsmouse_input(device_t dev, unsigned int btns, int x, int y, int z, int w, unsigned int flags);
int wsmousedevprint(void* aux, const char* pnp);
// The repeat callout: the held button goes up and down again.
void wsmouse_repeat(void* v);

// Multiplexer side.
int wsmouse_add_mux(int unit, struct wsmux_softc* mux);
int wsmouse_mux_open(struct wsevsrc* me, struct wseventvar* evp);
int wsmouse_mux_close(struct wsevsrc* me);
int wsmousedoioctl(device_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);

// Autoconfiguration.
int wsmouse_match(device_t parent, struct cfdata* cf, void* aux);
void wsmouse_attach(device_t parent, device_t self, void* aux);
int wsmouse_detach(device_t self, int flags);
int wsmouse_activate(device_t self, int act);

// The device node (minor: unit).
int wsmouseopen(dev_t dev, int flags, int mode, struct lwp* l);
int wsmouseclose(dev_t dev, int flags, int mode, struct lwp* l);
int wsmouseread(dev_t dev, struct uio* uio, int flags);
int wsmouseioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);
int wsmousepoll(dev_t dev, int events, struct lwp* l);
int wsmousekqfilter(dev_t dev, struct knote* kn);
