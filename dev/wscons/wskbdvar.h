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

// ---- The layer's own records.

#include "dev/wscons/wsconsio.h"
#include "sys/callout.h"

struct cfdriver;
struct cfattach;
struct cdevsw;

// Modifier bits of wskbd_internal.t_modifiers.
#define MOD_SHIFT_L 0x0001
#define MOD_SHIFT_R 0x0002
#define MOD_SHIFTLOCK 0x0004
#define MOD_CAPSLOCK 0x0008
#define MOD_CONTROL_L 0x0010
#define MOD_CONTROL_R 0x0020
#define MOD_META_L 0x0040
#define MOD_META_R 0x0080
#define MOD_MODESHIFT 0x0100
#define MOD_NUMLOCK 0x0200
#define MOD_COMPOSE 0x0400
#define MOD_HOLDSCREEN 0x0800
#define MOD_COMMAND 0x1000
#define MOD_COMMAND1 0x2000
#define MOD_COMMAND2 0x4000
#define MOD_ANYSHIFT (MOD_SHIFT_L | MOD_SHIFT_R | MOD_SHIFTLOCK)
#define MOD_ANYCONTROL (MOD_CONTROL_L | MOD_CONTROL_R)
#define MOD_ANYMETA (MOD_META_L | MOD_META_R)
// Held (not locking) modifiers, dropped when all keys are up or raw mode starts.
#define MOD_HELD 0x71F3

#define WSKBD_META_ESC 0x1  // t_flags: alt-modified characters become ESC, character

// Translation state: the console instance's before the console keyboard
// attaches, then shared with it.
struct wskbd_internal {
    const struct wskbd_mapdata* t_keymap;
    const struct wskbd_consops* t_consops;
    void* t_consaccesscookie;
    unsigned int t_modifiers;
    int t_composelen;  // keysyms still expected: 0, 1 or 2
    keysym_t t_composebuf[2];
    int t_flags;  // WSKBD_META_ESC
    keysym_t t_symbols[2];  // the last translation's output
    struct wskbd_softc* t_sc;  // null for the console instance until the keyboard attaches
};

struct wskbd_softc {
    struct wsevsrc sc_base;
    struct wskbd_internal* id;
    const struct wskbd_accessops* sc_accessops;
    void* sc_accesscookie;
    int sc_ledstate;  // -1: the next computed state always reaches the driver
    int sc_isconsole;
    struct wskbd_bell_data sc_bell_data;
    struct wskbd_keyrepeat_data sc_keyrepeat_data;
    int sc_repeating;  // output symbols being repeated, 0 none
    callout_t sc_repeat_ch;
    int sc_translating;  // 1 translating, 0 event mode
    int sc_maplen;
    struct wscons_keymap* sc_map;
    uint32_t sc_layout;
    int sc_refcnt;
    uint8_t sc_dying;
    wskbd_hotkey_plugin sc_hotkey;
    void* sc_hotkeycookie;
    int sc_evtrans_len;
    const uint16_t* sc_evtrans;
};

extern struct wskbd_bell_data wskbd_default_bell_data;
extern struct wskbd_keyrepeat_data wskbd_default_keyrepeat_data;
extern struct wskbd_internal wskbd_console_data;
extern device_t wskbd_console_device;
extern int wskbd_console_initted;

extern struct cfdriver wskbd_cd;
extern struct cfattach wskbd_ca;
extern const struct cdevsw wskbd_cdevsw;

// Autoconfiguration and power.
int wskbd_match(device_t parent, struct cfdata* cf, void* aux);
void wskbd_attach(device_t parent, device_t self, void* aux);
int wskbd_detach(device_t self, int flags);
int wskbd_activate(device_t self, int act);
struct pmf_qual;
bool wskbd_suspend(device_t dv, const struct pmf_qual* qual);

// The device (minor = unit).
struct uio;
struct knote;
int wskbdopen(dev_t dev, int flags, int mode, struct lwp* l);
int wskbdclose(dev_t dev, int flags, int mode, struct lwp* l);
int wskbdread(dev_t dev, struct uio* uio, int flags);
int wskbdioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);
int wskbdpoll(dev_t dev, int events, struct lwp* l);
int wskbdkqfilter(dev_t dev, struct knote* kn);

// Console hooks installed in the display.
int wskbd_cngetc(dev_t dev);
void wskbd_cnpollc(dev_t dev, int on);
void wskbd_cnbell(dev_t dev, unsigned int pitch, unsigned int period, unsigned int volume);

// Number of output symbols (0-2) for one key event, left in id->t_symbols.
int wskbd_translate(struct wskbd_internal* id, unsigned int type, int value);

// Locators of the wskbddev attribute.
#define WSKBDDEVCF_CONSOLE 0
#define WSKBDDEVCF_CONSOLE_DEFAULT (-1)
#define WSKBDDEVCF_MUX 1

// Starts or stops the driver's input, unless a display keeps it going.
int wskbd_enable(struct wskbd_softc* sc, int on);
