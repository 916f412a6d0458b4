// Keymaps: the full per-key map a keyboard translates through, the compact
// definitions drivers ship their layouts in, and compose.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/wscons/wsksymdef.h"

// One key of a full map.
struct wscons_keymap {
    keysym_t command;  // KS_voidSymbol when none
    keysym_t group1[2];  // plain, shifted
    keysym_t group2[2];  // with mode switch
};
static_assert(sizeof(struct wscons_keymap) == 10, "a keymap entry is 10 bytes");

// One layout row of a driver's table; the table ends at the first row
// whose size is 0 or less.
struct wscons_keydesc {
    uint32_t name;  // layout code
    uint32_t base;  // layout this one modifies, 0 for none
    int map_size;   // keysyms in map
    const keysym_t* map;
};

// What a keyboard driver offers the keyboard layer.
struct wskbd_mapdata {
    const struct wscons_keydesc* keydesc;
    uint32_t layout;  // default layout code
};

// Gives *map exactly len void entries (reallocating when the length
// changes); may sleep.
void wskbd_init_keymap(int len, struct wscons_keymap** map, int* maplen);
// 0, or EINVAL for a layout or base missing from the table (the map is
// then unchanged).  May sleep.
[[nodiscard]] int wskbd_load_keymap(const struct wskbd_mapdata* mapdata, struct wscons_keymap** map, int* maplen);
// One key without a built map (the early console).
void wskbd_get_mapentry(const struct wskbd_mapdata* mapdata, int kc, struct wscons_keymap* entry);
keysym_t wskbd_compose_value(const keysym_t* compose_buf);  // two keysyms; KS_voidSymbol when absent
keysym_t ksym_upcase(keysym_t ksym);
void fillmapentry(const keysym_t* kp, int len, struct wscons_keymap* mapentry);

// The compose table: two elements (a dead keysym, an accent character or
// the first key of a multi-key sequence, then the second key) and the
// result.  Sorted by the first wskbd_compose_value.
struct compose_tab_s {
    keysym_t elem[2];
    keysym_t result;
};
#define WSKBD_COMPOSE_ROWS 223
extern struct compose_tab_s compose_tab[WSKBD_COMPOSE_ROWS];
extern int compose_tab_inorder;
// Upper case of a Latin-1 keysym, 0 where it has none.
extern const uint8_t latin1_to_upper[256];

// The PC keyboard's layouts.
extern const struct wscons_keydesc pckbd_keydesctab[];
extern const struct wskbd_mapdata pckbd_keymapdata;
