#include "dev/usb/ukbdmap.h"

#include "sys/errno.h"
#include <stddef.h>

#include "dev/wscons/wsksymdef.h"

const uint8_t ukbd_trtab[256] = {
    0x00, 0x00, 0x00, 0x00, 0x1e, 0x30, 0x2e, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26,  // 0x00
    0x32, 0x31, 0x18, 0x19, 0x10, 0x13, 0x1f, 0x14, 0x16, 0x2f, 0x11, 0x2d, 0x15, 0x2c, 0x02, 0x03,  // 0x10
    0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x1c, 0x01, 0x0e, 0x0f, 0x39, 0x0c, 0x0d, 0x1a,  // 0x20
    0x1b, 0x2b, 0x2b, 0x27, 0x28, 0x29, 0x33, 0x34, 0x35, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f, 0x40,  // 0x30
    0x41, 0x42, 0x43, 0x44, 0x57, 0x58, 0xb7, 0x46, 0x7f, 0xd2, 0xc7, 0xc9, 0xd3, 0xcf, 0xd1, 0xcd,  // 0x40
    0xcb, 0xd0, 0xc8, 0x45, 0xb5, 0x37, 0x4a, 0x4e, 0x9c, 0x4f, 0x50, 0x51, 0x4b, 0x4c, 0x4d, 0x47,  // 0x50
    0x48, 0x49, 0x52, 0x53, 0x56, 0xdd, 0xdf, 0x59, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x00,  // 0x60
    0x00, 0x00, 0x00, 0x00, 0x84, 0x85, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x8d, 0x8e, 0x8f, 0x00,  // 0x70
    0x00, 0x00, 0x00, 0x00, 0x00, 0x7e, 0x00, 0x73, 0x70, 0x7d, 0x79, 0x7b, 0x5c, 0x00, 0x00, 0x00,  // 0x80
    0x00, 0x00, 0x78, 0x77, 0x76, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x90
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                                  // 0xa0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                                  // 0xb0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                                  // 0xc0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                                  // 0xd0
    0x1d, 0x2a, 0x38, 0xdb, 0x9d, 0x36, 0xb8, 0xdc, 0, 0, 0, 0, 0, 0, 0, 0,                          // 0xe0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                                  // 0xf0
};

// Mute, Volume Up and Volume Down are the power framework's volume events.
const struct ukbd_keycodetrans trtab_generic[] = {
    {0x7f, UKBD_TR_EVENT | 9},
    {0x80, UKBD_TR_EVENT | 7},
    {0x81, UKBD_TR_EVENT | 8},
    {0, 0},
};

const struct ukbd_keycodetrans trtab_apple_iso[] = {
    {0x35, 0x64},
    {0x64, 0x35},
    {0x31, 0x32},
    {0, 0},
};

// While Fn is held: the embedded keypad, Delete, Insert, F1-F12 as 0xd1-0xdc
// and the arrows as End, Home, Page Down, Page Up.
const struct ukbd_keycodetrans trtab_apple_fn[] = {
    {0x0c, 0x5d}, {0x0d, 0x59}, {0x0e, 0x5a}, {0x0f, 0x5b}, {0x10, 0x62}, {0x12, 0x5e}, {0x13, 0x55},
    {0x18, 0x5c}, {0x0c, 0x5d}, {0x2a, 0x4c}, {0x28, 0x49}, {0x24, 0x5f}, {0x25, 0x60}, {0x26, 0x61},
    {0x27, 0x54}, {0x2d, 0x67}, {0x33, 0x56}, {0x37, 0x63}, {0x38, 0x57}, {0x3a, 0xd1}, {0x3b, 0xd2},
    {0x3c, 0xd3}, {0x3d, 0xd4}, {0x3e, 0xd5}, {0x3f, 0xd6}, {0x40, 0xd7}, {0x41, 0xd8}, {0x42, 0xd9},
    {0x43, 0xda}, {0x44, 0xdb}, {0x45, 0xdc}, {0x4f, 0x4d}, {0x50, 0x4a}, {0x51, 0x4e}, {0x52, 0x4b},
    {0, 0},
};

int ukbd_raw_bytes(unsigned int event, uint8_t* out) {
    const bool up = (event & 0x100) != 0;
    const uint8_t c = ukbd_trtab[event & 0xff];
    if (c == 0) return 0;
    if (c == 0x7f) {
        out[0] = 0xe1;
        out[1] = up ? 0x9d : 0x1d;
        out[2] = up ? 0xc5 : 0x45;
        return 3;
    }
    int n = 0;
    if (c & 0x80) out[n++] = 0xe0;
    out[n++] = static_cast<uint8_t>((c & 0x7f) | (up ? 0x80 : 0));
    return n;
}

namespace {

struct layout_row {
    uint32_t name, base;
};

// Codes and bases; each row's keys are the PC layout of the same code's.
const layout_row kRows[UKBD_LAYOUTS] = {
    {KB_US, 0},
    {KB_US | KB_SWAPCTRLCAPS, KB_US},
    {KB_US | KB_DVORAK, KB_US},
    {KB_US | KB_COLEMAK, KB_US},
    {KB_JP, KB_US},
    {KB_JP | KB_SWAPCTRLCAPS, KB_JP},
    {KB_DE, KB_US},
    {KB_DE | KB_NODEAD, KB_DE},
    {KB_FR, KB_US},
    {KB_FR | KB_SWAPCTRLCAPS, KB_FR},
    {KB_BE, KB_FR},
    {KB_DK, KB_US},
    {KB_DK | KB_NODEAD, KB_DK},
    {KB_IT, KB_US},
    {KB_UK, KB_US},
    {KB_SV, KB_DK},
    {KB_SV | KB_NODEAD, KB_SV},
    {KB_NO, KB_DK},
    {KB_NO | KB_NODEAD, KB_NO},
    {KB_ES, KB_US},
    {KB_PT, KB_US},
    {KB_SG, KB_US},
    {KB_SG | KB_NODEAD, KB_SG},
    {KB_SF, KB_SG},
    {KB_SF | KB_NODEAD, KB_SF},
    {KB_HU, KB_US},
};

// Every PC definition above fits twice over (a scan code is sent by at
// most two usages).
constexpr size_t kPoolWords = 4096;
keysym_t pool[kPoolWords];
size_t pool_used;

// Usages sending each scan code.
int usages_of(unsigned int scancode, uint8_t* out) {
    int n = 0;
    for (unsigned int u = 0; u < 256 && n < 4; u++)
        if (scancode != 0 && ukbd_trtab[u] == scancode) out[n++] = static_cast<uint8_t>(u);
    return n;
}

// The PC definition with its key codes turned into usages; keys no usage
// sends are left out.  nullptr when the pool is full.
const keysym_t* translate(const keysym_t* map, int size, int* out_size) {
    const size_t start = pool_used;
    int i = 0;
    while (i < size) {
        const unsigned int sc = KS_VALUE(map[i]);
        int j = i + 1;
        while (j < size && !KS_IS_KEYCODE(map[j])) j++;
        uint8_t us[4];
        const int nu = usages_of(sc, us);
        for (int k = 0; k < nu; k++) {
            if (pool_used + static_cast<size_t>(j - i) > kPoolWords) return nullptr;
            pool[pool_used++] = KS_KEYCODE(us[k]);
            for (int s = i + 1; s < j; s++) pool[pool_used++] = map[s];
        }
        i = j;
    }
    *out_size = static_cast<int>(pool_used - start);
    return pool + start;
}

const wscons_keydesc* pc_row(uint32_t name) {
    for (const wscons_keydesc* r = pckbd_keydesctab; r->map_size > 0; r++)
        if (r->name == name) return r;
    return nullptr;
}

}  // namespace

struct wscons_keydesc ukbd_keydesctab[UKBD_LAYOUTS + 1];
const struct wskbd_mapdata ukbd_keymapdata = {ukbd_keydesctab, KB_US};

int ukbd_keymap_build(void) {
    if (ukbd_keydesctab[0].map_size > 0) return 0;
    pool_used = 0;
    wscons_keydesc rows[UKBD_LAYOUTS];
    for (int i = 0; i < UKBD_LAYOUTS; i++) {
        const wscons_keydesc* pc = pc_row(kRows[i].name);
        if (pc == nullptr) return ENOENT;
        // Variants share definitions (swapctrlcaps): translate each once.
        const keysym_t* map = nullptr;
        int size = 0;
        for (int k = 0; k < i; k++)
            if (pc_row(kRows[k].name)->map == pc->map) {
                map = rows[k].map;
                size = rows[k].map_size;
            }
        if (map == nullptr && (map = translate(pc->map, pc->map_size, &size)) == nullptr) return ENOMEM;
        rows[i] = {kRows[i].name, kRows[i].base, size, map};
    }
    // The first row last: its size is what says the table is built.
    for (int i = UKBD_LAYOUTS - 1; i >= 0; i--) ukbd_keydesctab[i] = rows[i];
    return 0;
}
