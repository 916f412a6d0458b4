// The game-port joystick: a write to the port starts four one-shots, one
// per axis of two sticks, and reads show which still run and the buttons.
#pragma once

#include "dev/isa/isavar.h"
#include "sys/device.h"
#include "sys/conf.h"
#include "sys/mutex.h"

// sc_lock serialises measurements and the settings of both sticks.
struct joy_softc {
    device_t sc_dev;
    kmutex_t* sc_lock;
    bus_space_tag_t sc_iot;
    bus_space_handle_t sc_ioh;
    int x_off[2];
    int y_off[2];
    int timeout[2];  // microseconds; 0 while the stick is closed
    kmutex_t sc_lockstorage;
};

extern struct cfattach joy_isapnp_ca;
extern struct cfdriver joy_cd;

extern "C" {
extern const struct cdevsw joy_cdevsw;
void joyattach(struct joy_softc* sc);
int joydetach(struct joy_softc* sc, int flags);
int joy_isapnp_match(device_t parent, struct cfdata* cf, void* aux);
void joy_isapnp_attach(device_t parent, device_t self, void* aux);
int joyopen(dev_t dev, int flag, int mode, struct lwp* l);
int joyclose(dev_t dev, int flag, int mode, struct lwp* l);
int joyread(dev_t dev, struct uio* uio, int flag);
int joyioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);
}
