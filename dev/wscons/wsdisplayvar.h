// The display layer: screens of a display device, the console screen, and
// the calls between the display core, its drivers, the terminal emulations,
// the virtual-terminal compatibility and the screen-switch protocol.
//
// Locking: the screen table, the focus and the switch flags of a display
// change at terminal priority (spltty, the level of tty_lock and keyboard
// interrupts).  The display's mutex and condition variable "wssw" are used
// only while a thread waits for a controlling process's answer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/wscons/wsdisplay_ioctl.h"
#include "dev/wscons/wseventvar.h"
#include "sys/condvar.h"
#include "sys/device.h"
#include "sys/mutex.h"
#include <machine/intr.h>
#include <machine/types.h>

#include "sys/conf.h"

struct consdev;
struct lwp;
struct tty;
struct uio;
struct knote;
struct cdevsw;
struct pmf_qual;
struct wsemul_ops;
struct wsdisplay_font;
struct wsevsrc;
struct wsmux_softc;
struct wsdisplayio_bus_id;
struct wsdisplayio_edid_info;

// ---- Limits.
#define WSDISPLAY_MAXSCREEN 8     // screens per display, indices 0-7
#define WSDISPLAY_NULLSCREEN (-1)  // no screen has the focus

// ---- Minor numbers: unit * 256 + index.
#define WSDISPLAY_SCREENS_PER_UNIT 256
#define WSDISPLAYMINOR(unit, screen) (((unit) << 8) | (screen))
#define WSDISPLAYUNIT(dev) ((int)(devsw_minor(dev) >> 8))
#define WSDISPLAYSCREEN(dev) ((int)(devsw_minor(dev) & 0xff))
#define WSDISPLAYBURST 128          // bytes handed to an emulation per step
#define WSDISPLAY_STATUS_SCREEN 254  // the status device (event queue)
#define WSDISPLAY_CONTROL_SCREEN 255 // the control device
#define ISWSDISPLAYSTAT(dev) (WSDISPLAYSCREEN(dev) == WSDISPLAY_STATUS_SCREEN)
#define ISWSDISPLAYCTL(dev) (WSDISPLAYSCREEN(dev) == WSDISPLAY_CONTROL_SCREEN)

// ---- Locators of the wsemuldisplaydev attribute.
#define WSEMULDISPLAYDEVCF_CONSOLE 0
#define WSEMULDISPLAYDEVCF_CONSOLE_DEFAULT (-1)
#define WSEMULDISPLAYDEVCF_KBDMUX 1
#define WSEMULDISPLAYDEVCF_KBDMUX_DEFAULT (-1)  // -1: a private multiplexer
// The frame-buffer-only attachment has the multiplexer locator only.
#define WSDISPLAYDEVCF_KBDMUX 0
#define WSDISPLAYDEVCF_KBDMUX_DEFAULT (-1)

// ---- Screen-type capabilities (wsscreen_type::capabilities).
#define WSSCREEN_WSCOLORS 0x01
#define WSSCREEN_REVERSE 0x02
#define WSSCREEN_HILIT 0x04
#define WSSCREEN_BLINK 0x08
#define WSSCREEN_UNDERLINE 0x10

// ---- Colours and attribute flags of allocattr.
#define WSCOL_BLACK 0
#define WSCOL_RED 1
#define WSCOL_GREEN 2
#define WSCOL_BROWN 3
#define WSCOL_BLUE 4
#define WSCOL_MAGENTA 5
#define WSCOL_CYAN 6
#define WSCOL_WHITE 7
#define WSATTR_REVERSE 0x01
#define WSATTR_HILIT 0x02
#define WSATTR_BLINK 0x04
#define WSATTR_UNDERLINE 0x08
#define WSATTR_WSCOLORS 0x10

// ---- mapchar match qualities.
#define WSDISPLAY_MAPCHAR_EXACT 5
#define WSDISPLAY_MAPCHAR_PLACEHOLDER 0

// ---- Screen flags (wsscreen::scr_flags).
#define SCR_OPEN 0x1        // open from first open to last close
#define SCR_WAITACTIVE 0x2  // a process waits for the screen to get the focus
#define SCR_GRAPHICS 0x4    // the emulation draws nothing
#define SCR_DUMBFB 0x8      // dumb frame buffer (with SCR_GRAPHICS)

// ---- Display flags (wsdisplay_softc::sc_flags).
#define SC_SWITCHPENDING 0x1  // a switch is in progress
#define SC_SWITCHERROR 0x2    // the last process answer reported an error
#define SC_XATTACHED 0x4      // a process controls the focused screen

// Forced deletion of an open screen (wsdisplay_delscreen flags).
#define WSDISPLAY_DELSCR_FORCE 0x1

// ---- Console states (wsdisplay_console_initted).
#define WSDISPLAY_CONSOLE_NONE 0
#define WSDISPLAY_CONSOLE_PREATTACHED 1
#define WSDISPLAY_CONSOLE_CNATTACHED 2

// Completion callback of an operation that answered EAGAIN.
typedef void (*wsdisplay_cb_t)(void* cbarg, int error, int waitok);

// One screen geometry a driver offers (constant data of the driver).
struct wsscreen_type {
    const char* name;  // e.g. "80x25"; matched exactly
    int ncols, nrows;
    const struct wsdisplay_emulops* textops;
    int fontwidth, fontheight;
    int capabilities;  // WSSCREEN_*
    void* modecookie;  // driver-private
};

struct wsscreen_list {
    int nscreens;
    const struct wsscreen_type* const* screens;  // the first is the default
};

// A driver's text operations; cookie is the driver's screen.
struct wsdisplay_emulops {
    void (*cursor)(void* c, int on, int row, int col);
    int (*mapchar)(void* c, int unicode, unsigned int* glyph);  // quality 0-5
    void (*putchar)(void* c, int row, int col, unsigned int glyph, long attr);
    void (*copycols)(void* c, int row, int srccol, int dstcol, int ncols);
    void (*erasecols)(void* c, int row, int startcol, int ncols, long fillattr);
    void (*copyrows)(void* c, int srcrow, int dstrow, int nrows);
    void (*eraserows)(void* c, int startrow, int nrows, long fillattr);
    int (*allocattr)(void* c, int fg, int bg, int flags, long* attr);
    void (*replaceattr)(void* c, long oldattr, long newattr);  // optional
};

// A driver's display operations; v is the driver's display cookie.
struct wsdisplay_accessops {
    int (*ioctl)(void* v, void* vs, unsigned long cmd, void* data, int flag, struct lwp* l);  // -4: not mine
    intptr_t (*mmap)(void* v, void* vs, int64_t off, int prot);  // -1: none
    int (*alloc_screen)(void* v, const struct wsscreen_type* type, void** cookiep, int* curxp, int* curyp,
                        long* defattrp);
    void (*free_screen)(void* v, void* cookie);
    // 0 done, an error, or EAGAIN: cb(cbarg, error, waitok) follows.  A
    // null cb asks for a synchronous switch.
    int (*show_screen)(void* v, void* cookie, int waitok, wsdisplay_cb_t cb, void* cbarg);
    int (*load_font)(void* v, void* cookie, struct wsdisplay_font* font);  // may be null
    void (*pollc)(void* v, int on);                                       // may be null
    void (*scroll)(void* v, void* cookie, int lines);                     // always null, never called
};

// How the display asks a process that controls a screen to give it up or
// take it back.  detach and attach answer 0, an error, or EAGAIN (then cb
// is called exactly once).
struct wsscreen_syncops {
    int (*detach)(void* cookie, int waitok, wsdisplay_cb_t cb, void* cbarg);
    int (*attach)(void* cookie, int waitok, wsdisplay_cb_t cb, void* cbarg);
    int (*check)(void* cookie);      // nonzero while the process lives
    void (*destroy)(void* cookie);   // control ends; frees the cookie
};

// One screen's link to its driver and emulation.
struct wsscreen_conf {
    const struct wsdisplay_emulops* emulops;
    void* emulcookie;
    const struct wsscreen_type* scrdata;
    const struct wsemul_ops* wsemul;  // null: no emulation
    void* wsemulcookie;
};

struct wsdisplay_softc;

// One existing screen.  Fields change at spltty.
struct wsscreen {
    struct wsscreen_conf* scr_dconf;
    struct tty* scr_tty;  // null: no terminal
    int scr_hold_screen;  // output held by the hold-screen key
    int scr_flags;        // SCR_*
    const struct wsscreen_syncops* scr_syncops;  // null: no controlling process
    void* scr_synccookie;
    int scr_rawkbd;  // the screen wants raw keyboard mode
    struct wsdisplay_softc* sc;
};

// One display device.
struct wsdisplay_softc {
    device_t sc_dev;
    const struct wsdisplay_accessops* sc_accessops;
    void* sc_accesscookie;
    const struct wsscreen_list* sc_scrdata;
    struct wsscreen* sc_scr[WSDISPLAY_MAXSCREEN];  // null: no screen
    int sc_focusidx;                               // -1 when sc_focus is null
    struct wsscreen* sc_focus;
    struct wseventvar evar;  // the status device's queue
    int sc_isconsole;
    int sc_flags;         // SC_*; SWITCHPENDING and SWITCHERROR under sc_flagsmtx while waiting
    kmutex_t sc_flagsmtx; // adaptive
    kcondvar_t sc_flagscv; // "wssw"
    int sc_screenwanted;  // target of the pending switch
    int sc_oldscreen;     // focus when the switch began, -1 for none
    struct wsevsrc* sc_input;  // the input multiplexer's source head
    int sc_rawkbd;             // the raw mode last set on the keyboards
};

// What a text display driver hands to the wsdisplay_emul attachment.
struct wsemuldisplaydev_attach_args {
    int console;
    const struct wsscreen_list* scrdata;
    const struct wsdisplay_accessops* accessops;
    void* accesscookie;
};

// What a frame-buffer-only driver hands to the wsdisplay_noemul attachment.
struct wsdisplaydev_attach_args {
    const struct wsdisplay_accessops* accessops;
    void* accesscookie;
};

extern "C" {

// ---- Console state.
extern struct wsscreen_conf wsdisplay_console_conf;
extern int wsdisplay_console_initted;  // WSDISPLAY_CONSOLE_*
extern device_t wsdisplay_console_device;
extern int wsdisplay_console_attached;
extern struct consdev wsdisplay_cons;
extern int wsdisplay_cons_pollmode;
extern void (*wsdisplay_cons_kbd_pollc)(dev_t, int);
extern int wsdisplay_defaultscreens;  // 0
extern int wsdisplay_clearonclose;    // 0

extern struct cfdriver wsdisplay_cd;
extern struct cfattach wsdisplay_emul_ca;
extern struct cfattach wsdisplay_noemul_ca;
extern const struct cdevsw wsdisplay_cdevsw;

// ---- Attachment.
int wsdisplay_emul_match(device_t parent, struct cfdata* cf, void* aux);
void wsdisplay_emul_attach(device_t parent, device_t self, void* aux);
int wsdisplay_emul_detach(device_t self, int how);
int wsdisplay_noemul_match(device_t parent, struct cfdata* cf, void* aux);
void wsdisplay_noemul_attach(device_t parent, device_t self, void* aux);
int wsemuldisplaydevprint(void* aux, const char* pnp);
int wsdisplaydevprint(void* aux, const char* pnp);
void wsdisplay_common_attach(struct wsdisplay_softc* sc, int console, int kbdmux,
                             const struct wsscreen_list* scrdata, const struct wsdisplay_accessops* accessops,
                             void* accesscookie);

// ---- Console (called by display drivers before autoconfiguration).
void wsdisplay_cnattach(const struct wsscreen_type* type, void* cookie, int ccol, int crow, long defattr);
void wsdisplay_preattach(const struct wsscreen_type* type, void* cookie, int ccol, int crow, long defattr);
void wsdisplay_cndetach(void);
int wsdisplay_getc_dummy(dev_t dev);
void wsdisplay_cnputc(dev_t dev, int c);
void wsdisplay_pollc(dev_t dev, int on);
// The keyboard layer's console keyboard.
void wsdisplay_set_cons_kbd(int (*getc)(dev_t), void (*pollc)(dev_t, int),
                            void (*bell)(dev_t, u_int, u_int, u_int));
void wsdisplay_unset_cons_kbd(void);
void wsdisplay_set_console_kbd(struct wsevsrc* src);

// ---- Screens.
int wsdisplay_maxscreenidx(void);  // 7
int wsdisplay_addscreen(struct wsdisplay_softc* sc, int idx, const char* screentype, const char* emul);
int wsdisplay_delscreen(struct wsdisplay_softc* sc, int idx, int flags);
const struct wsscreen_type* wsdisplay_screentype_pick(const struct wsscreen_list* list, const char* name);
struct wsscreen* wsscreen_attach(struct wsdisplay_softc* sc, int console, const char* emul,
                                 const struct wsscreen_type* type, void* cookie, int ccol, int crow,
                                 long defattr);
void wsscreen_detach(struct wsscreen* scr);
void wsdisplay_addscreen_print(struct wsdisplay_softc* sc, int idx, int count);
int wsdisplay_screenstate(struct wsdisplay_softc* sc, int idx);  // EINVAL, ENXIO, EBUSY (open) or 0
int wsdisplay_getactivescreen(struct wsdisplay_softc* sc);       // focused index or -1
// Hangs the screen's terminal up and revokes its device nodes.
void wsdisplay_closescreen(struct wsdisplay_softc* sc, struct wsscreen* scr);
// Brings the keyboards' raw mode in line with scr (null: no screen).
int wsdisplay_update_rawkbd(struct wsdisplay_softc* sc, struct wsscreen* scr);
// Queues one status event; 1 when it could not be queued.
int wsdisplay_stat_inject(device_t dev, u_int type, int value);

// ---- Keyboard and emulation glue.
void wsdisplay_kbdinput(device_t dev, unsigned int keysym);
// Emulation answers for the screen v (its struct wsscreen); the caller
// holds tty_lock.
void wsdisplay_emulinput(void* v, const u_char* data, u_int count);
void wsdisplay_emulbell(void* v);
void wsdisplay_kbdholdscreen(device_t dev, int hold);
int wsdisplay_param(device_t dev, u_long cmd, void* param);

// ---- The device (minors: screens 0-7, status 254, control 255).
int wsdisplayopen(dev_t dev, int flag, int mode, struct lwp* l);
int wsdisplayclose(dev_t dev, int flag, int mode, struct lwp* l);
int wsdisplayread(dev_t dev, struct uio* uio, int flag);
int wsdisplaywrite(dev_t dev, struct uio* uio, int flag);
int wsdisplayioctl(dev_t dev, u_long cmd, void* data, int flag, struct lwp* l);
void wsdisplaystop(struct tty* tp, int flag);
struct tty* wsdisplaytty(dev_t dev);
int wsdisplaypoll(dev_t dev, int events, struct lwp* l);
intptr_t wsdisplaymmap(dev_t dev, int64_t off, int prot);
int wsdisplaykqfilter(dev_t dev, struct knote* kn);
void wsdisplaystart(struct tty* tp);
int wsdisplayparam(struct tty* tp, struct termios* t);
// The display's own requests for a screen (also the path the compatibility
// requests and the bell take).
int wsdisplay_internal_ioctl(struct wsdisplay_softc* sc, struct wsscreen* scr, u_long cmd, void* data, int flag,
                             struct lwp* l);
int wsdisplay_cfg_ioctl(struct wsdisplay_softc* sc, u_long cmd, void* data, int flag, struct lwp* l);
int wsdisplay_stat_ioctl(struct wsdisplay_softc* sc, u_long cmd, void* data);

// ---- Helpers for display drivers' identification requests.
struct pci_chipset;
int wsdisplayio_busid_pci(device_t dev, const struct pci_chipset* pc, uint32_t tag, struct wsdisplayio_bus_id* busid);
int wsdisplayio_get_edid(device_t dev, struct wsdisplayio_edid_info* edid);

// ---- Virtual-terminal compatibility (the first stage is tried on every
// minor, the second on screens after the terminal layer; -4: not theirs).
extern const struct wsscreen_syncops usl_syncops;
int wsdisplay_usl_ioctl1(device_t dev, u_long cmd, void* data, int flag, struct lwp* l);
int wsdisplay_usl_ioctl2(struct wsdisplay_softc* sc, struct wsscreen* scr, u_long cmd, void* data, int flag,
                         struct lwp* l);

// ---- Screen switching.
int wsdisplay_switch(device_t dev, int no, int waitok);
int wsdisplay_switch1(device_t dev, int error, int waitok);
int wsdisplay_switch2(device_t dev, int error, int waitok);
int wsdisplay_switch3(device_t dev, int error, int waitok);
void wsdisplay_switch1_cb(void* arg, int error, int waitok);
void wsdisplay_switch2_cb(void* arg, int error, int waitok);
void wsdisplay_switch3_cb(void* arg, int error, int waitok);
int wsscreen_switchwait(struct wsdisplay_softc* sc, int no);
int wsscreen_attach_sync(struct wsscreen* scr, const struct wsscreen_syncops* ops, void* cookie);
int wsscreen_detach_sync(struct wsscreen* scr);
int wsscreen_lookup_sync(struct wsscreen* scr, const struct wsscreen_syncops* ops, void** cookiep);
int wsdisplay_dosync(struct wsdisplay_softc* sc, int attach);
void wsdisplay_swdone_cb(void* arg, int error, int waitok);
int wsdisplay_handlex(int resume);
bool wsdisplay_suspend(device_t dev, const struct pmf_qual* qual);
void wsdisplay_reset(device_t dev, int op);  // op: WSDISPLAY_RESETEMUL or WSDISPLAY_RESETCLOSE
#define WSDISPLAY_RESETEMUL 0
#define WSDISPLAY_RESETCLOSE 1

}  // extern "C"
