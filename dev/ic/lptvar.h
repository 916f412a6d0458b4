// The parallel printer port driver: the port record the core and its bus
// front ends share, the character device and the front ends' entry points.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/conf.h"
#include "sys/device.h"

// Minor number: the unit in bits 0-4, the open's flags in bits 5-7.
#define LPTUNIT(m) ((m) & 0x1f)
#define LPTFLAGS(m) ((m) & 0xe0)
#define LPT_AUTOLF 0x20   // automatic line feed
#define LPT_NOPRIME 0x40  // no initialisation pulse at open
#define LPT_NOINTR 0x80   // polled transfer

// State.
#define LPT_OPEN 0x01
#define LPT_OBUSY 0x02  // an interrupt-driven byte is in flight
#define LPT_INIT 0x04   // opening: waiting for the printer

#define LPT_BSIZE 1024

struct lpt_softc {
    device_t sc_dev;
    callout_t sc_wakeup_ch;
    void* sc_sih;  // lptsoftintr

    size_t sc_count;  // bytes of the chunk not yet sent
    uint8_t* sc_inbuf;
    uint8_t* sc_cp;   // the next byte to send
    int sc_spinmax;   // polled transfer's busy-wait limit

    bus_space_tag_t sc_iot;
    bus_space_handle_t sc_ioh;

    uint8_t sc_dev_ok;
    uint8_t sc_state;
    uint8_t sc_flags;       // the open's LPT_AUTOLF, LPT_NOPRIME, LPT_NOINTR
    uint8_t sc_control;
    uint8_t sc_laststatus;  // normalised
};

extern int lptdebug;
extern struct cfdriver lpt_cd;

extern "C" {
extern const struct cdevsw lpt_cdevsw;

int lptopen(dev_t dev, int flag, int mode, struct lwp* l);
int lptclose(dev_t dev, int flag, int mode, struct lwp* l);
int lptwrite(dev_t dev, struct uio* uio, int flags);
int lptioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);

// 0 when the printer is not ready (not this port's interrupt), else 1.
int lptintr(void* arg);
// The normalised status, 0 when ready; logs a condition once as it appears
// while the port is open.
int lptnotready(uint8_t status, struct lpt_softc* sc);

void lpt_attach_subr(struct lpt_softc* sc);
int lpt_detach_subr(device_t self, int flags);
}
