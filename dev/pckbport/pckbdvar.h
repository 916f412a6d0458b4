// The PC keyboard driver's interfaces for the port layer and the PC
// speaker, and its decoding state for the keyboard's own tests.
#pragma once

#include <stdint.h>

#include "dev/pckbport/pckbportvar.h"
#include "dev/wscons/wskbdvar.h"
#include "sys/device.h"
#include "sys/pmf.h"

// Makes the keyboard at slot the console keyboard; the result of enabling
// its scanning.
[[nodiscard]] int pckbd_cnattach(pckbport_tag_t tag, int slot);

typedef void (*pckbd_bell_fn_t)(void* arg, unsigned int pitch, unsigned int period, unsigned int volume, int poll);
void pckbd_hookup_bell(pckbd_bell_fn_t fn, void* arg);
void pckbd_unhook_bell(pckbd_bell_fn_t fn, void* arg);
void pckbd_bell(unsigned int pitch, unsigned int period, unsigned int volume, int poll);

// Keyboard commands.
#define KBC_SETLEDS 0xed
#define KBC_SETTABLE 0xf0
#define KBC_ENABLE 0xf4
#define KBC_DISABLE 0xf5
#define KBC_RESET 0xff
#define KBR_RSTDONE 0xaa

// Bytes of the keyboard's LED command.
#define PCKBD_LED_SCROLL 0x01
#define PCKBD_LED_NUM 0x02
#define PCKBD_LED_CAPS 0x04

// The key code of the pause key.
#define PCKBD_PAUSE_KEY 0x7f

struct pckbd_softc;

// What decoding carries from one byte to the next (the console keyboard's
// lives from console attach on, before its device exists).
struct pckbd_internal {
    int t_isconsole;
    pckbport_tag_t t_kbctag;
    pckbport_slot_t t_kbcslot;
    int t_translating;  // 1: set-1 codes arrive; 0: set 2, translated here
    int t_lastchar;     // last key pressed, to drop the keyboard's own repeats
    int t_extended0;    // 0x80 after 0xe0
    int t_extended1;    // pause: 2 after 0xe1, 1 after its first code
    int t_releasing;    // set 2: 0x80 when the next code is a release
    struct pckbd_softc* t_sc;
};

struct pckbd_softc {
    device_t sc_dev;
    struct pckbd_internal* id;
    int sc_enabled;
    int sc_ledstate;  // in the keyboard's bit order
    device_t sc_wskbddev;
    int rawkbd;
};

extern struct pckbd_internal pckbd_consdata;
extern const struct wskbd_accessops pckbd_accessops;
extern const struct wskbd_consops pckbd_consops;
extern pckbd_bell_fn_t pckbd_bell_fn;
extern void* pckbd_bell_fn_arg;

// Set 2 to set 1; bit 0x80 of a value marks an extended key.
extern const uint8_t pckbd_xtbl[155];
extern const uint8_t pckbd_xtbl_ext[128];

int pckbdprobe(device_t parent, struct cfdata* cf, void* aux);
void pckbdattach(device_t parent, device_t self, void* aux);
void pckbd_input(void* vsc, int data);
int pckbd_init(struct pckbd_internal* t, pckbport_tag_t kbctag, pckbport_slot_t kbcslot, int console);
int pckbd_set_xtscancode(pckbport_tag_t kbctag, pckbport_slot_t kbcslot, struct pckbd_internal* id);
int pckbd_decode(struct pckbd_internal* id, int datain, unsigned int* type, int* dataout);
int pckbd_scancode_translate(struct pckbd_internal* id, int datain);
int pckbd_enable(void* v, int on);
void pckbd_set_leds(void* v, int leds);
int pckbd_ioctl(void* v, unsigned long cmd, void* data, int flag, struct lwp* l);
void pckbd_cngetc(void* v, unsigned int* type, int* data);
void pckbd_cnpollc(void* v, int on);
void pckbd_cnbell(void* v, unsigned int pitch, unsigned int period, unsigned int volume);
bool pckbd_suspend(device_t dv, const pmf_qual_t* qual);
bool pckbd_resume(device_t dv, const pmf_qual_t* qual);
