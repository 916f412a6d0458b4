// The USB keyboard's fixed data: HID keyboard usages to PC scan codes
// (raw mode), the usage translation tables, and the layouts, whose key
// codes are HID usages.
#pragma once

#include <stdint.h>

#include "dev/wscons/wsksymvar.h"

// HID usage -> set-1 scan code: 0 none, bit 0x80 sent after 0xe0, 0x7f
// Pause.
extern const uint8_t ukbd_trtab[256];

// {source usage, target}, ended by {0, 0}; a target with
// UKBD_TR_EVENT is that power event (low byte) instead of a key.
struct ukbd_keycodetrans {
    uint16_t from;
    uint16_t to;
};
#define UKBD_TR_EVENT 0x8000
extern const struct ukbd_keycodetrans trtab_generic[];
extern const struct ukbd_keycodetrans trtab_apple_iso[];
extern const struct ukbd_keycodetrans trtab_apple_fn[];

// Raw-mode bytes of one key event (usage, 0x100 on release) into out (room
// for 3); the count, 0 for a usage without a scan code.
int ukbd_raw_bytes(unsigned int event, uint8_t* out);

// The 26 layouts, ended by a zero row.  The tables are made from the PC
// keyboard's layouts of the same codes (each scan code's keys land on the
// usages that send it), so a layout exists once; ukbd_keymap_build fills
// them and must have run (0) before the tables are used.
#define UKBD_LAYOUTS 26
extern struct wscons_keydesc ukbd_keydesctab[UKBD_LAYOUTS + 1];
extern const struct wskbd_mapdata ukbd_keymapdata;
int ukbd_keymap_build(void);  // 0, or an errno when a PC layout is missing
