// The keyboard layer's interfaces: what keyboard drivers supply and call,
// and what the display and the multiplexers call.
#pragma once

#include "dev/wscons/wseventvar.h"
#include "dev/wscons/wsksymvar.h"
#include "sys/device.h"

struct lwp;
struct wsmux_softc;
struct wskbd_softc;

// LED bits of set_leds.
#define WSKBD_LED_CAPS 0x1
#define WSKBD_LED_NUM 0x2
#define WSKBD_LED_SCROLL 0x4
#define WSKBD_LED_COMPOSE 0x8

struct wskbd_accessops {
    int (*enable)(void* cookie, int on);
    void (*set_leds)(void* cookie, int leds);
    int (*ioctl)(void* cookie, unsigned long cmd, void* data, int flag, struct lwp* l);  // EPASSTHROUGH: unknown
};

struct wskbd_consops {
    void (*getc)(void* cookie, unsigned int* type, int* value);  // waits for one key event
    void (*pollc)(void* cookie, int on);
    void (*bell)(void* cookie, unsigned int pitch, unsigned int period, unsigned int volume);
};

struct wskbddev_attach_args {
    int console;
    const struct wskbd_mapdata* keymap;
    const struct wskbd_accessops* accessops;
    void* accesscookie;
};

// Driver side.
void wskbd_input(device_t dev, unsigned int type, int value);  // WSCONS_EVENT_KEY_UP/DOWN/ALL_KEYS_UP
void wskbd_rawinput(device_t dev, const unsigned char* tbuf, int len);
void wskbd_cnattach(const struct wskbd_consops* consops, void* conscookie, const struct wskbd_mapdata* mapdata);
void wskbd_cndetach(void);
typedef int (*wskbd_hotkey_plugin)(struct wskbd_softc* sc, void* cookie, unsigned int type, int value);
device_t wskbd_hotkey_register(device_t dev, void* cookie, wskbd_hotkey_plugin routine);
void wskbd_hotkey_deregister(device_t dev);
void wskbd_set_evtrans(device_t dev, const uint16_t* tab, int len);
int wskbddevprint(void* aux, const char* pnp);

// Display and multiplexer side.
int wskbd_set_display(device_t dev, struct wsevsrc* me);
struct wsevsrc* wskbd_set_console_display(device_t displaydv, struct wsmux_softc* mux);
int wskbd_pickfree(void);
int wskbd_add_mux(int unit, struct wsmux_softc* mux);
int wskbd_mux_open(struct wsevsrc* me, struct wseventvar* evp);
int wskbd_mux_close(struct wsevsrc* me);
int wskbd_displayioctl(device_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);
int wskbd_do_ioctl(device_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);
