// Keymaps: building a full map from a layout and the layouts it modifies,
// single-key lookups for the early console, the upper-case rule and the
// compose table of dead keys and multi-key sequences.

#include "dev/wscons/wsksymvar.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/systm.h"

namespace {

constexpr int kMaxChain = 10;  // rows from a layout down to its last base
constexpr int kMaxSyms = 4;

int imax(int a, int b) { return a > b ? a : b; }

}  // namespace

// Sorted on first use; the pairs are looked up by binary search.
struct compose_tab_s compose_tab[WSKBD_COMPOSE_ROWS] = {
    // Multi-key pairs.
    {{'+', '+'}, '#'}, {{'a', 'a'}, '@'}, {{'(', '('}, '['}, {{'(', '-'}, '{'},
    {{'/', '/'}, '\\'}, {{'/', '-'}, '|'}, {{')', ')'}, ']'}, {{')', '-'}, '}'},
    {{'!', '!'}, 0xA1}, {{'c', '/'}, 0xA2}, {{'c', 'o'}, 0xA9}, {{'l', '-'}, 0xA3},
    {{'y', '-'}, 0xA5}, {{'s', 'o'}, 0xA7}, {{'x', 'o'}, 0xA4}, {{'<', '<'}, 0xAB},
    {{'>', '>'}, 0xBB}, {{'?', '?'}, 0xBF},
    // Acute.
    {{KS_dead_acute, ' '}, 0xB4},
    {{KS_dead_acute, 'A'}, 0xC1}, {{KS_dead_acute, 'E'}, 0xC9}, {{KS_dead_acute, 'I'}, 0xCD},
    {{KS_dead_acute, 'O'}, 0xD3}, {{KS_dead_acute, 'U'}, 0xDA}, {{KS_dead_acute, 'Y'}, 0xDD},
    {{KS_dead_acute, 'a'}, 0xE1}, {{KS_dead_acute, 'e'}, 0xE9}, {{KS_dead_acute, 'i'}, 0xED},
    {{KS_dead_acute, 'o'}, 0xF3}, {{KS_dead_acute, 'u'}, 0xFA}, {{KS_dead_acute, 'y'}, 0xFD},
    {{KS_dead_acute, 'S'}, 0x015A}, {{KS_dead_acute, 'Z'}, 0x0179}, {{KS_dead_acute, 's'}, 0x015B},
    {{KS_dead_acute, 'z'}, 0x017A}, {{KS_dead_acute, 'R'}, 0x0154}, {{KS_dead_acute, 'L'}, 0x0139},
    {{KS_dead_acute, 'C'}, 0x0106}, {{KS_dead_acute, 'N'}, 0x0143}, {{KS_dead_acute, 'r'}, 0x0155},
    {{KS_dead_acute, 'l'}, 0x013A}, {{KS_dead_acute, 'c'}, 0x0107}, {{KS_dead_acute, 'n'}, 0x0144},
    {{KS_dead_acute, 'E'}, 0xC9}, {{KS_dead_acute, 'I'}, 0xCD}, {{KS_dead_acute, 'O'}, 0xD3},
    {{KS_dead_acute, 'U'}, 0xDA}, {{KS_dead_acute, 'Y'}, 0xDD}, {{KS_dead_acute, 'a'}, 0xE1},
    {{KS_dead_acute, 'e'}, 0xE9}, {{KS_dead_acute, 'i'}, 0xED}, {{KS_dead_acute, 'o'}, 0xF3},
    {{KS_dead_acute, 'u'}, 0xFA}, {{KS_dead_acute, 'y'}, 0xFD},
    // Grave.
    {{KS_dead_grave, ' '}, '`'},
    {{KS_dead_grave, 'A'}, 0xC0}, {{KS_dead_grave, 'E'}, 0xC8}, {{KS_dead_grave, 'I'}, 0xCC},
    {{KS_dead_grave, 'O'}, 0xD2}, {{KS_dead_grave, 'U'}, 0xD9}, {{KS_dead_grave, 'a'}, 0xE0},
    {{KS_dead_grave, 'e'}, 0xE8}, {{KS_dead_grave, 'i'}, 0xEC}, {{KS_dead_grave, 'o'}, 0xF2},
    {{KS_dead_grave, 'u'}, 0xF9},
    // Tilde.
    {{KS_dead_tilde, ' '}, '~'},
    {{KS_dead_tilde, 'A'}, 0xC3}, {{KS_dead_tilde, 'N'}, 0xD1}, {{KS_dead_tilde, 'O'}, 0xD5},
    {{KS_dead_tilde, 'a'}, 0xE3}, {{KS_dead_tilde, 'n'}, 0xF1}, {{KS_dead_tilde, 'o'}, 0xF5},
    // Circumflex.
    {{KS_dead_circumflex, ' '}, '^'},
    {{KS_dead_circumflex, 'A'}, 0xC2}, {{KS_dead_circumflex, 'E'}, 0xCA}, {{KS_dead_circumflex, 'I'}, 0xCE},
    {{KS_dead_circumflex, 'O'}, 0xD4}, {{KS_dead_circumflex, 'U'}, 0xDB}, {{KS_dead_circumflex, 'a'}, 0xE2},
    {{KS_dead_circumflex, 'e'}, 0xEA}, {{KS_dead_circumflex, 'i'}, 0xEE}, {{KS_dead_circumflex, 'o'}, 0xF4},
    {{KS_dead_circumflex, 'u'}, 0xFB},
    {{KS_dead_circumflex, 'A'}, 0xC2}, {{KS_dead_circumflex, 'I'}, 0xCE}, {{KS_dead_circumflex, 'O'}, 0xD4},
    {{KS_dead_circumflex, 'a'}, 0xE2}, {{KS_dead_circumflex, 'i'}, 0xEE}, {{KS_dead_circumflex, 'o'}, 0xF4},
    // Diaeresis.
    {{KS_dead_diaeresis, 'A'}, 0xC4}, {{KS_dead_diaeresis, 'E'}, 0xCB}, {{KS_dead_diaeresis, 'I'}, 0xCF},
    {{KS_dead_diaeresis, 'O'}, 0xD6}, {{KS_dead_diaeresis, 'U'}, 0xDC}, {{KS_dead_diaeresis, 'a'}, 0xE4},
    {{KS_dead_diaeresis, 'e'}, 0xEB}, {{KS_dead_diaeresis, 'i'}, 0xEF}, {{KS_dead_diaeresis, 'o'}, 0xF6},
    {{KS_dead_diaeresis, 'u'}, 0xFC}, {{KS_dead_diaeresis, 'y'}, 0xFF},
    {{KS_dead_diaeresis, 'A'}, 0xC4}, {{KS_dead_diaeresis, 'E'}, 0xCB}, {{KS_dead_diaeresis, 'O'}, 0xD6},
    {{KS_dead_diaeresis, 'U'}, 0xDC}, {{KS_dead_diaeresis, 'a'}, 0xE4}, {{KS_dead_diaeresis, 'e'}, 0xEB},
    {{KS_dead_diaeresis, 'o'}, 0xF6}, {{KS_dead_diaeresis, 'u'}, 0xFC},
    // Ring.
    {{KS_dead_abovering, 'A'}, 0xC5}, {{KS_dead_abovering, 'a'}, 0xE5},
    {{KS_dead_abovering, 'U'}, 0x016E}, {{KS_dead_abovering, 'u'}, 0x016F},
    // Cedilla.
    {{KS_dead_cedilla, 'C'}, 0xC7}, {{KS_dead_cedilla, 'c'}, 0xE7}, {{KS_dead_cedilla, 'S'}, 0x015E},
    {{KS_dead_cedilla, 's'}, 0x015F}, {{KS_dead_cedilla, 'T'}, 0x0162}, {{KS_dead_cedilla, 't'}, 0x0163},
    {{KS_dead_cedilla, 'C'}, 0xC7}, {{KS_dead_cedilla, 'c'}, 0xE7},
    // Accent characters typed as the first element.
    {{'"', 'A'}, 0xC4}, {{'"', 'E'}, 0xCB}, {{'"', 'I'}, 0xCF}, {{'"', 'O'}, 0xD6},
    {{'"', 'U'}, 0xDC}, {{'"', 'a'}, 0xE4}, {{'"', 'e'}, 0xEB}, {{'"', 'i'}, 0xEF},
    {{'"', 'o'}, 0xF6}, {{'"', 'u'}, 0xFC}, {{'"', 'y'}, 0xFF},
    {{0xB4, 'A'}, 0xC1}, {{0xB4, 'E'}, 0xC9}, {{0xB4, 'I'}, 0xCD}, {{0xB4, 'O'}, 0xD3},
    {{0xB4, 'U'}, 0xDA}, {{0xB4, 'Y'}, 0xDD}, {{0xB4, 'a'}, 0xE1}, {{0xB4, 'e'}, 0xE9},
    {{0xB4, 'i'}, 0xED}, {{0xB4, 'o'}, 0xF3}, {{0xB4, 'u'}, 0xFA}, {{0xB4, 'y'}, 0xFD},
    {{'^', 'A'}, 0xC2}, {{'^', 'E'}, 0xCA}, {{'^', 'I'}, 0xCE}, {{'^', 'O'}, 0xD4},
    {{'^', 'U'}, 0xDB}, {{'^', 'a'}, 0xE2}, {{'^', 'e'}, 0xEA}, {{'^', 'i'}, 0xEE},
    {{'^', 'o'}, 0xF4}, {{'^', 'u'}, 0xFB},
    {{'`', 'A'}, 0xC0}, {{'`', 'E'}, 0xC8}, {{'`', 'I'}, 0xCC}, {{'`', 'O'}, 0xD2},
    {{'`', 'U'}, 0xD9}, {{'`', 'a'}, 0xE0}, {{'`', 'e'}, 0xE8}, {{'`', 'i'}, 0xEC},
    {{'`', 'o'}, 0xF2}, {{'`', 'u'}, 0xF9},
    {{'*', 'A'}, 0xC5}, {{'*', 'a'}, 0xE5},
    {{'~', 'A'}, 0xC3}, {{'~', 'N'}, 0xD1}, {{'~', 'O'}, 0xD5}, {{'~', 'a'}, 0xE3},
    {{'~', 'n'}, 0xF1}, {{'~', 'o'}, 0xF5},
    {{0xB8, 'C'}, 0xC7}, {{0xB8, 'c'}, 0xE7},
    // Greek tonos (ISO 8859-7 positions) and ogonek.
    {{KS_dead_ogonek, 0xC1}, 0xB6}, {{KS_dead_ogonek, 0xC5}, 0xB8}, {{KS_dead_ogonek, 0xC7}, 0xB9},
    {{KS_dead_ogonek, 0xC9}, 0xBA}, {{KS_dead_ogonek, 0xCF}, 0xBC}, {{KS_dead_ogonek, 0xD5}, 0xBE},
    {{KS_dead_ogonek, 0xD9}, 0xBF}, {{KS_dead_ogonek, 0xE1}, 0xDC}, {{KS_dead_ogonek, 0xE5}, 0xDD},
    {{KS_dead_ogonek, 0xE7}, 0xDE}, {{KS_dead_ogonek, 0xE9}, 0xDF}, {{KS_dead_ogonek, 0xEF}, 0xFC},
    {{KS_dead_ogonek, 0xF5}, 0xFD}, {{KS_dead_ogonek, 0xF9}, 0xFE},
    {{KS_dead_ogonek, 'A'}, 0x0104}, {{KS_dead_ogonek, 'a'}, 0x0105}, {{KS_dead_ogonek, 'E'}, 0x0118},
    {{KS_dead_ogonek, 'e'}, 0x0119},
    // Greek dialytika.
    {{KS_dead_dotaccent, 0xC9}, 0xDA}, {{KS_dead_dotaccent, 0xD5}, 0xDB}, {{KS_dead_dotaccent, 0xE9}, 0xFA},
    {{KS_dead_dotaccent, 0xF5}, 0xFB},
    // Breve.
    {{KS_dead_breve, 'A'}, 0x0102}, {{KS_dead_breve, 'a'}, 0x0103},
    // Caron.
    {{KS_dead_caron, 'L'}, 0x013D}, {{KS_dead_caron, 'S'}, 0x0160}, {{KS_dead_caron, 'T'}, 0x0164},
    {{KS_dead_caron, 'Z'}, 0x017D}, {{KS_dead_caron, 'l'}, 0x013E}, {{KS_dead_caron, 's'}, 0x0161},
    {{KS_dead_caron, 't'}, 0x0165}, {{KS_dead_caron, 'z'}, 0x017E}, {{KS_dead_caron, 'C'}, 0x010C},
    {{KS_dead_caron, 'E'}, 0x011A}, {{KS_dead_caron, 'D'}, 0x010E}, {{KS_dead_caron, 'N'}, 0x0147},
    {{KS_dead_caron, 'R'}, 0x0158}, {{KS_dead_caron, 'c'}, 0x010D}, {{KS_dead_caron, 'e'}, 0x011B},
    {{KS_dead_caron, 'd'}, 0x010F}, {{KS_dead_caron, 'n'}, 0x0148}, {{KS_dead_caron, 'r'}, 0x0159},
    // Dot above.
    {{KS_dead_abovedot, 'Z'}, 0x017B}, {{KS_dead_abovedot, 'z'}, 0x017C},
    // Double acute.
    {{KS_dead_doubleacute, 'O'}, 0x0150}, {{KS_dead_doubleacute, 'U'}, 0x0170},
    {{KS_dead_doubleacute, 'o'}, 0x0151}, {{KS_dead_doubleacute, 'u'}, 0x0171},
    // Stroke.
    {{KS_dead_slash, 'L'}, 0x0141}, {{KS_dead_slash, 'l'}, 0x0142},
};
constexpr int kComposeRows = WSKBD_COMPOSE_ROWS;
static_assert(sizeof compose_tab / sizeof compose_tab[0] == WSKBD_COMPOSE_ROWS, "every compose row is given");
int compose_tab_inorder = 0;

const uint8_t latin1_to_upper[256] = {
    // 0x00-0x5F: none.
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // 0x60-0x7F: a-z.
    0, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O',
    'P', 'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', 0, 0, 0, 0, 0,
    // 0x80-0xDF: none.
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // 0xE0-0xFF: the accented small letters, but not the division sign or ÿ.
    0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF,
    0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0,
};
static_assert(sizeof latin1_to_upper == 256, "one entry per Latin-1 code");

namespace {

bool is_command(keysym_t ks) {
    return KS_IS_FUNCTION(ks) && (KS_FUNCTION_GROUP(ks) == 0xF4 || ks == KS_Cmd || ks == KS_Cmd1 || ks == KS_Cmd2);
}

const struct wscons_keydesc* find_row(const struct wscons_keydesc* tab, uint32_t name) {
    if (tab == nullptr) return nullptr;
    for (; tab->map_size > 0; tab++)
        if (tab->name == name) return tab;
    return nullptr;
}

void void_entry(struct wscons_keymap* e) {
    e->command = KS_voidSymbol;
    e->group1[0] = e->group1[1] = KS_voidSymbol;
    e->group2[0] = e->group2[1] = KS_voidSymbol;
}

bool less(const struct compose_tab_s& a, const struct compose_tab_s& b) {
    if (a.elem[0] != b.elem[0]) return a.elem[0] < b.elem[0];
    return a.elem[1] < b.elem[1];
}

}  // namespace

keysym_t ksym_upcase(keysym_t ksym) {
    if (ksym >= KS_f1 && ksym <= KS_f1 + 19) return static_cast<keysym_t>(ksym - KS_f1 + KS_F1);
    if (KS_IS_DEAD(ksym) || KS_IS_KEYCODE(ksym) || KS_IS_FUNCTION(ksym) || ksym > 0xFF) return ksym;
    return latin1_to_upper[ksym] != 0 ? latin1_to_upper[ksym] : ksym;
}

void fillmapentry(const keysym_t* kp, int len, struct wscons_keymap* mapentry) {
    switch (len) {
        case 0:
            mapentry->group1[0] = mapentry->group1[1] = KS_voidSymbol;
            mapentry->group2[0] = mapentry->group2[1] = KS_voidSymbol;
            break;
        case 1:
            mapentry->group1[0] = mapentry->group2[0] = kp[0];
            mapentry->group1[1] = mapentry->group2[1] = ksym_upcase(kp[0]);
            break;
        case 2:
            mapentry->group1[0] = mapentry->group2[0] = kp[0];
            mapentry->group1[1] = mapentry->group2[1] = kp[1];
            break;
        case 3:
            mapentry->group1[0] = kp[0];
            mapentry->group1[1] = kp[1];
            mapentry->group2[0] = kp[2];
            mapentry->group2[1] = ksym_upcase(kp[2]);
            break;
        case 4:
            mapentry->group1[0] = kp[0];
            mapentry->group1[1] = kp[1];
            mapentry->group2[0] = kp[2];
            mapentry->group2[1] = kp[3];
            break;
        default: panic("fillmapentry: bad length %d", len);
    }
}

void wskbd_init_keymap(int len, struct wscons_keymap** map, int* maplen) {
    if (len != *maplen) {
        if (*maplen > 0) kmem_free(*map, static_cast<size_t>(*maplen) * sizeof(struct wscons_keymap));
        *map = nullptr;
        *maplen = len;
        if (len > 0)
            *map = static_cast<struct wscons_keymap*>(kmem_alloc(static_cast<size_t>(len) * sizeof(struct wscons_keymap),
                                                                 KM_SLEEPOK));
    }
    for (int i = 0; i < len; i++) void_entry(&(*map)[i]);
}

int wskbd_load_keymap(const struct wskbd_mapdata* mapdata, struct wscons_keymap** map, int* maplen) {
    const uint32_t layout = mapdata->layout & ~static_cast<uint32_t>(KB_METAESC);
    if (layout == 0) {
        wskbd_init_keymap(1, map, maplen);
        return 0;
    }

    // The rows from the layout asked for down to its last base.
    const struct wscons_keydesc* chain[kMaxChain];
    int depth = 0;
    for (uint32_t name = layout; name != 0;) {
        const struct wscons_keydesc* row = find_row(mapdata->keydesc, name);
        if (row == nullptr) return EINVAL;
        if (depth == kMaxChain) panic("wskbd_load_keymap: %d: recursion too deep", static_cast<int>(mapdata->layout));
        chain[depth++] = row;
        name = row->base;
    }

    int maxkc = -1;
    for (int i = 0; i < depth; i++)
        for (int j = 0; j < chain[i]->map_size; j++)
            if (KS_IS_KEYCODE(chain[i]->map[j])) maxkc = imax(maxkc, static_cast<int>(KS_VALUE(chain[i]->map[j])));
    wskbd_init_keymap(maxkc + 1, map, maplen);

    for (int i = depth - 1; i >= 0; i--) {
        const struct wscons_keydesc* row = chain[i];
        const keysym_t* kp = row->map;
        const keysym_t* end = kp + row->map_size;
        while (kp < end) {
            if (!KS_IS_KEYCODE(*kp))
                panic("wskbd_load_keymap: %d(%d): bad entry", static_cast<int>(row->name), static_cast<int>(*kp));
            struct wscons_keymap* e = &(*map)[KS_VALUE(*kp)];
            kp++;
            if (kp < end && is_command(*kp)) e->command = *kp++;
            const keysym_t* syms = kp;
            while (kp < end && !KS_IS_KEYCODE(*kp)) kp++;
            const int n = static_cast<int>(kp - syms);
            if (n > kMaxSyms)
                panic("wskbd_load_keymap: %d(%d): bad entry", static_cast<int>(row->name), static_cast<int>(syms[0]));
            fillmapentry(syms, n, e);
        }
    }
    return 0;
}

void wskbd_get_mapentry(const struct wskbd_mapdata* mapdata, int kc, struct wscons_keymap* entry) {
    void_entry(entry);
    uint32_t name = mapdata->layout & ~static_cast<uint32_t>(KB_METAESC);
    while (name != 0) {
        const struct wscons_keydesc* row = find_row(mapdata->keydesc, name);
        if (row == nullptr) return;
        const keysym_t* kp = row->map;
        const keysym_t* end = kp + row->map_size;
        const keysym_t marker = KS_KEYCODE(kc);
        while (kp < end && *kp != marker) kp++;
        if (kp < end && kc >= 0 && kc <= 0xFFF) {
            kp++;
            if (kp < end && is_command(*kp)) entry->command = *kp++;
            const keysym_t* syms = kp;
            while (kp < end && !KS_IS_KEYCODE(*kp)) kp++;
            const int n = static_cast<int>(kp - syms);
            if (n > kMaxSyms)
                panic("wskbd_get_mapentry: %d(%d): bad entry", static_cast<int>(row->name), static_cast<int>(syms[0]));
            fillmapentry(syms, n, entry);
            return;
        }
        name = row->base;
    }
}

keysym_t wskbd_compose_value(const keysym_t* compose_buf) {
    if (!compose_tab_inorder) {
        for (int i = 1; i < kComposeRows; i++) {
            const struct compose_tab_s row = compose_tab[i];
            int j = i;
            for (; j > 0 && less(row, compose_tab[j - 1]); j--) compose_tab[j] = compose_tab[j - 1];
            compose_tab[j] = row;
        }
        compose_tab_inorder = 1;
    }
    const struct compose_tab_s key = {{compose_buf[0], compose_buf[1]}, 0};
    int lo = 0, hi = kComposeRows - 1;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        if (less(key, compose_tab[mid]))
            hi = mid - 1;
        else if (less(compose_tab[mid], key))
            lo = mid + 1;
        else
            return compose_tab[mid].result;
    }
    return KS_voidSymbol;
}
