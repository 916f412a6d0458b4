// The mouse layer's interfaces: what mouse drivers supply and call, and
// what the multiplexers call.
#pragma once

#include "dev/wscons/wseventvar.h"
#include "sys/device.h"

struct lwp;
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

// flags of wsmouse_input: these axes are absolute positions, the others deltas.
#define WSMOUSE_INPUT_ABSOLUTE_X 0x1
#define WSMOUSE_INPUT_ABSOLUTE_Y 0x2
#define WSMOUSE_INPUT_ABSOLUTE_Z 0x4
#define WSMOUSE_INPUT_ABSOLUTE_W 0x8

void wsmouse_input(device_t dev, unsigned int btns, int x, int y, int z, int w, unsigned int flags);
int wsmousedevprint(void* aux, const char* pnp);

int wsmouse_add_mux(int unit, struct wsmux_softc* mux);
int wsmouse_mux_open(struct wsevsrc* me, struct wseventvar* evp);
int wsmouse_mux_close(struct wsevsrc* me);
int wsmousedoioctl(device_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);
