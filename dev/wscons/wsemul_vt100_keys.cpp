// The vt100 emulation's keyboard translation: keysyms to the byte
// strings of a VT220 keyboard.
#include "dev/wscons/wsemul_vt100var.h"

const char vt100_fkeys[20][6] = {
    "\033[11~", "\033[12~", "\033[13~", "\033[14~", "\033[15~", "\033[17~", "\033[18~",
    "\033[19~", "\033[20~", "\033[21~", "\033[23~", "\033[24~", "\033[25~", "\033[26~",
    "\033[28~", "\033[29~", "\033[31~", "\033[32~", "\033[33~", "\033[34~",
};

const char vt100_pfkeys[4][4] = {"\033OP", "\033OQ", "\033OR", "\033OS"};

const char vt100_numpad[10][4] = {
    "\033Op", "\033Oq", "\033Or", "\033Os", "\033Ot", "\033Ou", "\033Ov", "\033Ow", "\033Ox", "\033Oy",
};

namespace {

struct keystr {
    keysym_t ks;
    const char* s;
    int len;
};

// Keypad keys other than the digits in application keypad mode.
constexpr keystr kAppKeypad[] = {
    {0xf209, "\033OI", 3}, {0xf20d, "\033OM", 3}, {0xf22a, "\033Oj", 3}, {0xf22b, "\033Ok", 3},
    {0xf22c, "\033Ol", 3}, {0xf22d, "\033Om", 3}, {0xf22e, "\033On", 3}, {0xf22f, "\033Oo", 3},
};

// Editing keys, each with its keypad twin where it has one.
constexpr keystr kEditing[] = {
    {0xf38a, "\033[28~", 5}, {0xf38b, "\033[29~", 5}, {0xf38c, "\033[1~", 4}, {0xf389, "\033[2~", 4},
    {0xf29e, "\033[2~", 4},  {0xf29f, "\033[3~", 4},  {0xf38d, "\033[4~", 4}, {0xf382, "\033[5~", 4},
    {0xf29a, "\033[5~", 4},  {0xf383, "\033[6~", 4},  {0xf29b, "\033[6~", 4}, {0xf381, "\033[7~", 4},
    {0xf295, "\033[7~", 4},  {0xf388, "\033[8~", 4},  {0xf29c, "\033[8~", 4},
};

// Cursor keys: the final byte after ESC O or ESC [.
constexpr struct {
    keysym_t ks;
    char final;
} kCursor[] = {
    {0xf384, 'A'}, {0xf297, 'A'}, {0xf385, 'B'}, {0xf299, 'B'},
    {0xf386, 'D'}, {0xf296, 'D'}, {0xf387, 'C'}, {0xf298, 'C'},
};

// "\033OA" ... then "\033[A" ..., indexed by final byte - 'A'.
const char kCursorApp[4][4] = {"\033OA", "\033OB", "\033OC", "\033OD"};
const char kCursorNormal[4][4] = {"\033[A", "\033[B", "\033[C", "\033[D"};

bool is_function_keysym(keysym_t ks) {
    return (ks >= 0x0300 && ks <= 0x036f) || (ks & 0xf000) == 0xe000 || (ks >= 0xf000 && ks <= 0xf7ff);
}

}  // namespace

int wsemul_vt100_translate(void* cookie, keysym_t ks, const char** out) {
    const auto* edp = static_cast<const struct wsemul_vt100_emuldata*>(cookie);
    static char c;

    if (!is_function_keysym(ks)) {
        const int byte = KS_LATIN1_BYTE(ks);
        if (byte < 0) return 0;
        c = static_cast<char>(byte);
        *out = &c;
        return 1;
    }
    if (ks >= 0xf300 && ks <= 0xf313) {
        *out = vt100_fkeys[ks - 0xf300];
        return 5;
    }
    if (ks >= 0xf340 && ks <= 0xf353) {
        *out = vt100_fkeys[ks - 0xf340];
        return 5;
    }
    if (ks >= 0xf291 && ks <= 0xf294) {
        *out = vt100_pfkeys[ks - 0xf291];
        return 3;
    }
    if (edp->flags & VTFL_APPLKEYPAD) {
        if (ks >= 0xf230 && ks <= 0xf239) {
            *out = vt100_numpad[ks - 0xf230];
            return 3;
        }
        for (const keystr& k : kAppKeypad) {
            if (k.ks == ks) {
                *out = k.s;
                return k.len;
            }
        }
    } else if (KS_FUNCTION_GROUP(ks) == 0xf2 && !(ks & 0x80)) {
        // Keypad keysyms carry their character in the low 7 bits; no
        // other function keysym (void, a modifier) is a character.
        c = static_cast<char>(ks & 0x7f);
        *out = &c;
        return 1;
    }
    for (const keystr& k : kEditing) {
        if (k.ks == ks) {
            *out = k.s;
            return k.len;
        }
    }
    for (const auto& k : kCursor) {
        if (k.ks == ks) {
            const int i = k.final - 'A';
            *out = (edp->flags & VTFL_APPLCURSOR) ? kCursorApp[i] : kCursorNormal[i];
            return 3;
        }
    }
    return 0;
}
