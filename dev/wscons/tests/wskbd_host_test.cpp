// The keymap machinery and the keyboard layer over a keyboard driver
// double and a display double (the display calls are link-time wrapped).
// The keymap is a small us-like definition of the tests' own, with a
// de-like layout and a no-dead-keys variant on top of it.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <machine/db_machdep.h>

#include "dev/wscons/wskbdvar.h"
#include "dev/wscons/wsemul_vt100var.h"
#include "dev/wscons/wsksymvar.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/kuio.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kmem.h"
#include "sys/pmf.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/ttycom.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

namespace {
// The debugger's entry, counted (the host has no breakpoint word).
unsigned debugger_entries;
}  // namespace
// C linkage lets the keyboard layer's call land here. The counter is not reset between tests, so a
// test compares it before and after.
extern "C" void cpu_Debugger(void) { ++debugger_entries; }

namespace {

// ---- Keymap definitions.

constexpr keysym_t KP_7 = KS_KP_0 + 7;

// A flat list: a KS_KEYCODE opens a key, then comes an optional command, then up to four symbols.
// Key 59 thus has the command KS_Cmd_Screen0 and the symbol KS_f1, while key 160 has a command and
// no symbol. The largest code, 199, makes the built map 200 entries long. Keys 29 and 56 carry
// KS_Cmd1 and KS_Cmd2, which together turn other keys into commands.
const keysym_t us_def[] = {
    KS_KEYCODE(1), KS_Cmd_Debugger, 0x1B,
    KS_KEYCODE(2), '1', '!',
    KS_KEYCODE(3), '2', '@',
    KS_KEYCODE(4), '3', '#',
    KS_KEYCODE(9), '8', '*',
    KS_KEYCODE(12), '-', '_',
    KS_KEYCODE(13), '=', '+',
    KS_KEYCODE(14), KS_Cmd_ResetEmul, 0x7F,
    KS_KEYCODE(16), 'q',
    KS_KEYCODE(18), 'e',
    KS_KEYCODE(21), 'y',
    KS_KEYCODE(29), KS_Cmd1, KS_Control_L,
    KS_KEYCODE(30), 'a',
    KS_KEYCODE(40), KS_dead_acute,
    KS_KEYCODE(42), KS_Shift_L,
    KS_KEYCODE(44), 'z',
    KS_KEYCODE(45), 'x',
    KS_KEYCODE(46), 'c',
    KS_KEYCODE(53), '/', '?',
    KS_KEYCODE(54), KS_Shift_R,
    KS_KEYCODE(56), KS_Cmd2, KS_Alt_L,
    KS_KEYCODE(57), ' ',
    KS_KEYCODE(58), KS_Caps_Lock,
    KS_KEYCODE(59), KS_Cmd_Screen0, KS_f1,
    KS_KEYCODE(60), KS_Cmd_Screen0 + 1, KS_f1 + 1,
    KS_KEYCODE(61), KS_Cmd_BrightnessUp, KS_f1 + 2,
    KS_KEYCODE(62), KS_Cmd_BrightnessDown, KS_f1 + 3,
    KS_KEYCODE(63), KS_Cmd_BrightnessRotate, KS_f1 + 4,
    KS_KEYCODE(64), KS_Cmd_ResetClose, KS_f1 + 5,
    KS_KEYCODE(69), KS_Num_Lock,
    KS_KEYCODE(70), KS_Hold_Screen,
    KS_KEYCODE(71), KS_KP_Home, KP_7,
    KS_KEYCODE(73), KS_Cmd_ScrollBack, KS_KP_Prior, KS_KP_0 + 9,
    KS_KEYCODE(93), KS_Multi_key,
    KS_KEYCODE(160), KS_Cmd_VolumeToggle,
    KS_KEYCODE(184), KS_Alt_R, KS_Multi_key,
    KS_KEYCODE(199), KS_Home,
};
// Lists just the keys that differ from us_def. Key 12 has three symbols and key 86 four, so both
// ways of filling the second group are met, and keys 21 and 44 trade y and z.
const keysym_t de_def[] = {
    KS_KEYCODE(12), 0xDF, '?', '\\',
    KS_KEYCODE(13), KS_dead_acute, KS_dead_grave,
    KS_KEYCODE(21), 'z',
    KS_KEYCODE(44), 'y',
    KS_KEYCODE(59), KS_f1,  // no command of its own
    KS_KEYCODE(86), '<', '>', '|', 0xA6,
};
// Replaces the two dead accents of key 13 with the plain characters, one step further up the chain
// than de_def.
const keysym_t de_nodead_def[] = {
    KS_KEYCODE(13), 0xB4, '`',
};
// A valid one-key definition, shared by the rows that test the length of a chain.
const keysym_t one_key[] = {KS_KEYCODE(1), 'a'};
// Starts with a symbol that belongs to no key, which the loader must refuse.
const keysym_t no_keycode[] = {'a', KS_KEYCODE(2), 'b'};
// One symbol more than the four an entry can hold.
const keysym_t five_syms[] = {KS_KEYCODE(2), 'a', 'b', 'c', 'd', 'e'};

constexpr uint32_t kUs = KB_US, kDe = KB_DE, kDeNodead = KB_DE | KB_NODEAD;

// Takes the count from the array's size, so def must be an array and not a pointer to one.
#define ROW(name, base, def) {name, base, static_cast<int>(sizeof(def) / sizeof(keysym_t)), def}
// Rows name their base, and base 0 ends a chain: kDeNodead builds on kDe, which builds on kUs. The
// row with size 0 closes the table. The tests depend on two absences, a row named 0x7900 and a row
// named 0x2A00.
const struct wscons_keydesc test_keydesc[] = {
    ROW(kUs, 0, us_def),
    ROW(kDe, kUs, de_def),
    ROW(kDeNodead, kDe, de_nodead_def),
    // A chain of exactly ten rows from 0x7001, eleven from 0x7000.
    ROW(0x7000, 0x7001, one_key), ROW(0x7001, 0x7002, one_key), ROW(0x7002, 0x7003, one_key),
    ROW(0x7003, 0x7004, one_key), ROW(0x7004, 0x7005, one_key), ROW(0x7005, 0x7006, one_key),
    ROW(0x7006, 0x7007, one_key), ROW(0x7007, 0x7008, one_key), ROW(0x7008, 0x7009, one_key),
    ROW(0x7009, 0x700A, one_key), ROW(0x700A, 0, one_key),
    ROW(0x7800, 0x7900, one_key),  // its base is missing
    ROW(0x7A00, 0, no_keycode),
    ROW(0x7B00, 0, five_syms),
    {0, 0, 0, nullptr},
};

// Owns a keymap between loads. A length of 0 means nothing was allocated, and the length is also
// the size given back to kmem_free, so map and len must change together. A copy would free the
// same map twice.
struct Map {
    struct wscons_keymap* map = nullptr;
    int len = 0;
    ~Map() {
        if (len > 0) kmem_free(map, static_cast<size_t>(len) * sizeof *map);
    }
    // Hands over the addresses of map and len, so a second load works on the map of the first;
    // that is how the tests see whether a failed load leaves it alone.
    int load(uint32_t layout) {
        const struct wskbd_mapdata md = {test_keydesc, layout};
        return wskbd_load_keymap(&md, &map, &len);
    }
};

// A keymap entry flattened to five values, so an expected entry fits on one line of a table.
struct Entry {
    keysym_t cmd, g1a, g1b, g2a, g2b;
};
Entry entry_of(const struct wscons_keymap& e) { return {e.command, e.group1[0], e.group1[1], e.group2[0], e.group2[1]}; }
// Entries are compared as text, which makes a mismatch print all five keysyms in hex.
std::string str(const Entry& e) {
    char b[64];
    snprintf(b, sizeof b, "{%04x %04x %04x %04x %04x}", e.cmd, e.g1a, e.g1b, e.g2a, e.g2b);
    return b;
}
constexpr keysym_t V = KS_voidSymbol;

// ---- The keymap machinery.

TEST(wskbdutil, upper_case_rule) {
    // The function keys have a limit: KS_f1 + 19 becomes KS_F1 + 19, but KS_f1 + 20 comes back
    // unchanged. Key codes, dead keys and keypad symbols are not letters and pass through as they
    // are.
    const struct {
        keysym_t in, out;
    } cases[] = {
        {'a', 'A'}, {'z', 'Z'}, {'A', 'A'}, {'1', '1'}, {'{', '{'},
        {0xE0, 0xC0}, {0xFE, 0xDE}, {0xF7, 0xF7}, {0xDF, 0xDF}, {0xFF, 0xFF},  // no upper ß, ÿ; ÷ stays
        {0x0161, 0x0161},                                                      // plain above Latin-1
        {KS_dead_acute, KS_dead_acute}, {KS_KEYCODE(30), KS_KEYCODE(30)},
        {KS_f1, KS_F1}, {KS_f1 + 19, KS_F1 + 19}, {KS_f1 + 20, KS_f1 + 20}, {KS_KP_Home, KS_KP_Home},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(ksym_upcase(c.in), c.out);
    }
    // The 26 ASCII letters plus the Latin-1 range 0xE0 to 0xFE, which is 31 codes less the
    // division sign 0xF7, make 56 filled entries.
    int upper = 0;
    for (int i = 0; i < 256; i++) upper += latin1_to_upper[i] != 0;
    EXPECT_EQ(upper, 26 + 30);
}

TEST(wskbdutil, fillmapentry_by_count) {
    // The missing fourth symbol of the last row is zero-initialised, which is why the case with a
    // count of 4 expects 0 there and not a void symbol.
    const keysym_t syms[4][4] = {{}, {'q'}, {'a', 'b'}, {0xDF, '?', KS_f1}};
    const struct {
        const keysym_t* kp;
        int n;
        Entry want;
    } cases[] = {
        {syms[0], 0, {0x1234, V, V, V, V}},
        {syms[1], 1, {0x1234, 'q', 'Q', 'q', 'Q'}},
        {syms[3], 1, {0x1234, 0xDF, 0xDF, 0xDF, 0xDF}},
        {&syms[3][2], 1, {0x1234, KS_f1, KS_F1, KS_f1, KS_F1}},
        {syms[2], 2, {0x1234, 'a', 'b', 'a', 'b'}},
        {syms[3], 3, {0x1234, 0xDF, '?', KS_f1, KS_F1}},
        {syms[3], 4, {0x1234, 0xDF, '?', KS_f1, 0}},
    };
    for (const auto& c : cases) {
        // Starts with a command and symbols that no case expects to survive except the command, so
        // a slot that was not written shows up. One symbol is paired with its upper case in both
        // groups, two symbols are repeated in group 2, and with three the fourth is the upper case
        // of the third.
        struct wscons_keymap e = {0x1234, {1, 2}, {3, 4}};
        fillmapentry(c.kp, c.n, &e);
        EXPECT_EQ(str(entry_of(e)), str(c.want)) << c.n << " symbols";
    }
}

TEST(wskbdutil, init_keymap_sizes_and_voids) {
    Map m;
    wskbd_init_keymap(3, &m.map, &m.len);
    ASSERT_EQ(m.len, 3);
    // Dirties one entry so that the second call with the same length proves it voids the map
    // again. The call with 200 then covers a change of length.
    m.map[1].group1[0] = 'x';
    wskbd_init_keymap(3, &m.map, &m.len);
    EXPECT_EQ(str(entry_of(m.map[1])), str({V, V, V, V, V}));
    wskbd_init_keymap(200, &m.map, &m.len);
    ASSERT_EQ(m.len, 200);
    for (int i = 0; i < 200; i++) ASSERT_EQ(str(entry_of(m.map[i])), str({V, V, V, V, V})) << i;
}

// A layout built on its bases: each key from the nearest row defining it;
// a command stays from the base when the override gives none.
TEST(wskbdutil, layout_chain_overrides_key_by_key) {
    // Three rows are involved: kDeNodead, kDe and kUs, each overriding the one after it.
    Map m;
    ASSERT_EQ(m.load(kDeNodead), 0);
    EXPECT_EQ(m.len, 200) << "one more than the largest key code of the chain";
    // Key 12 shows the filling rule across rows: de gives three symbols, so the fourth is the
    // upper case of a backslash, which is the backslash itself. Nothing of the '-' and '_' that us
    // has on that key shows through, so symbols are replaced as a set.
    const struct {
        int kc;
        Entry want;
    } cases[] = {
        {13, {V, 0xB4, '`', 0xB4, '`'}},           // de without dead keys
        {12, {V, 0xDF, '?', '\\', '\\'}},          // de
        {21, {V, 'z', 'Z', 'z', 'Z'}},             // de
        {59, {KS_Cmd_Screen0, KS_f1, KS_F1, KS_f1, KS_F1}},  // us's command kept
        {86, {V, '<', '>', '|', 0xA6}},            // only in de
        {30, {V, 'a', 'A', 'a', 'A'}},             // only in us
        {73, {KS_Cmd_ScrollBack, KS_KP_Prior, KS_KP_0 + 9, KS_KP_Prior, KS_KP_0 + 9}},
        {160, {KS_Cmd_VolumeToggle, V, V, V, V}},  // a command, no symbols
        {5, {V, V, V, V, V}},                      // never defined
    };
    for (const auto& c : cases) EXPECT_EQ(str(entry_of(m.map[c.kc])), str(c.want)) << "key " << c.kc;
}

TEST(wskbdutil, meta_escape_bit_is_no_part_of_the_name) {
    Map us, usmeta;
    ASSERT_EQ(us.load(kUs), 0);
    ASSERT_EQ(usmeta.load(kUs | KB_METAESC), 0);
    // Asserted before the comparison, since memcmp runs over us.len entries of both maps.
    ASSERT_EQ(us.len, usmeta.len);
    EXPECT_EQ(memcmp(us.map, usmeta.map, static_cast<size_t>(us.len) * sizeof *us.map), 0);
}

TEST(wskbdutil, missing_layouts_fail_and_keep_the_map) {
    Map m;
    ASSERT_EQ(m.load(kUs), 0);
    struct wscons_keymap* before = m.map;
    const int len = m.len;
    // Three ways to be missing: 0x2A00 has no row, 0x7800 has one but its base 0x7900 does not,
    // and the Dvorak variant of us is not in the table although us is. In each case the loaded map
    // must keep both its address and its length.
    for (uint32_t layout : {0x2A00u, 0x7800u, static_cast<uint32_t>(KB_US | KB_DVORAK)}) {
        EXPECT_EQ(m.load(layout), EINVAL) << std::hex << layout;
        EXPECT_EQ(m.map, before);
        EXPECT_EQ(m.len, len);
    }
    EXPECT_EQ(m.map[30].group1[0], 'a');
    // Layout 0: one void key.
    ASSERT_EQ(m.load(KB_METAESC), 0);
    // With the meta-escape bit masked off the layout is 0, which loads without an error as a map
    // of one void entry.
    EXPECT_EQ(m.len, 1);
    EXPECT_EQ(str(entry_of(m.map[0])), str({V, V, V, V, V}));
}

TEST(wskbdutil, malformed_definitions_panic) {
    {
        Map m;
        // 0x7001 to 0x700A are ten rows. Starting at 0x7000 adds an eleventh, and that one panics.
        EXPECT_EQ(m.load(0x7001), 0) << "ten rows are allowed";
    }
    {
        Map m;
        // The message prints the layout in decimal: 28672 is 0x7000.
        HOST_EXPECT_PANIC((void)m.load(0x7000), "wskbd_load_keymap: 28672: recursion too deep");
    }
    {
        Map m;
        // 31232 is 0x7A00, and 97 is 'a', the symbol found where a key code should stand.
        HOST_EXPECT_PANIC((void)m.load(0x7A00), "wskbd_load_keymap: 31232(97): bad entry");
    }
    {
        Map m;
        // Here 97 is the first of the five symbols, so the message names the start of the entry
        // and not the surplus symbol.
        HOST_EXPECT_PANIC((void)m.load(0x7B00), "wskbd_load_keymap: 31488(97): bad entry");
    }
    const struct wskbd_mapdata md = {test_keydesc, 0x7B00};
    struct wscons_keymap e;
    // The single-key lookup makes the same check for itself, and its message carries its own name.
    HOST_EXPECT_PANIC(wskbd_get_mapentry(&md, 2, &e), "wskbd_get_mapentry: 31488(97): bad entry");
}

// The single-key lookup agrees with the built map, except that a key
// takes its command only from the row that defines it.
TEST(wskbdutil, single_key_lookup_matches_the_build) {
    Map m;
    ASSERT_EQ(m.load(kDeNodead), 0);
    // The bit KB_METAESC is set here and not in the map above, so the lookup has to ignore it for
    // the two to agree.
    const struct wskbd_mapdata md = {test_keydesc, kDeNodead | KB_METAESC};
    // Runs two codes past the end of the map, where the lookup must give a void entry.
    for (int kc = 0; kc < m.len + 2; kc++) {
        struct wscons_keymap e;
        wskbd_get_mapentry(&md, kc, &e);
        Entry want = kc < m.len ? entry_of(m.map[kc]) : Entry{V, V, V, V, V};
        // The nearest row with key 59 is de's, which gives no command. The lookup stops there,
        // whereas the built map keeps KS_Cmd_Screen0 from us.
        if (kc == 59) want.cmd = V;
        EXPECT_EQ(str(entry_of(e)), str(want)) << "key " << kc;
    }
    struct wscons_keymap e;
    // An unknown layout is no error for the lookup; the entry simply comes back void.
    const struct wskbd_mapdata absent = {test_keydesc, 0x2A00};
    wskbd_get_mapentry(&absent, 30, &e);
    EXPECT_EQ(str(entry_of(e)), str({V, V, V, V, V}));
}

TEST(wskbdutil, compose_pairs) {
    // A dead key with a space gives the accent alone, 0xB4 for the acute. Pairs without a row,
    // such as 'a' with 'e', give the void symbol, and results may lie beyond Latin-1, as 0x0161
    // does.
    const struct {
        keysym_t a, b, want;
    } cases[] = {
        {KS_dead_acute, 'e', 0xE9}, {KS_dead_acute, 'q', V}, {KS_dead_acute, ' ', 0xB4},
        {'a', 'a', '@'}, {'a', 'e', V}, {'c', 'o', 0xA9}, {'?', '?', 0xBF},
        {KS_dead_caron, 's', 0x0161}, {KS_dead_slash, 'l', 0x0142}, {KS_dead_ogonek, 0xF9, 0xFE},
        {'"', 'y', 0xFF}, {0xB4, 'Y', 0xDD}, {0xB8, 'c', 0xE7}, {'~', 'n', 0xF1},
        {KS_dead_diaeresis, 'y', 0xFF}, {KS_dead_abovering, 'u', 0x016F}, {KS_dead_dotaccent, 0xF5, 0xFB},
    };
    for (const auto& c : cases) {
        const keysym_t buf[2] = {c.a, c.b};
        EXPECT_EQ(wskbd_compose_value(buf), c.want) << std::hex << c.a << " " << c.b;
    }
}

// Every row is found by the search, and rows with one pair agree.
TEST(wskbdutil, compose_table_is_consistent) {
    // A lookup has to come first: the order of the table is checked only after one has run, when
    // compose_tab_inorder must be set.
    const keysym_t probe[2] = {'a', 'a'};
    (void)wskbd_compose_value(probe);
    ASSERT_TRUE(compose_tab_inorder);
    // Row 0 is counted here because the loop starts at row 1 and looks back.
    int distinct = 1;
    for (int i = 1; i < WSKBD_COMPOSE_ROWS; i++) {
        const auto& p = compose_tab[i - 1];
        const auto& r = compose_tab[i];
        // Both elements are packed into one number, the first in the upper half, so one comparison
        // checks the order of the pairs. Equal neighbours are allowed, since the table repeats
        // some pairs.
        ASSERT_LE(p.elem[0] * 65536u + p.elem[1], r.elem[0] * 65536u + r.elem[1]) << "sorted at " << i;
        // The search may land on either of two equal rows, so their results must agree.
        if (p.elem[0] == r.elem[0] && p.elem[1] == r.elem[1])
            EXPECT_EQ(p.result, r.result) << std::hex << r.elem[0] << " " << r.elem[1];
        else
            distinct++;
    }
    for (const auto& r : compose_tab) EXPECT_EQ(wskbd_compose_value(r.elem), r.result);
    // 196 different pairs: 223 rows, 27 of which repeat an earlier pair.
    EXPECT_EQ(distinct, 223 - 27) << "the duplicated pairs";
}

// ---- The display double (the keyboard layer's calls, wrapped).

struct display_param_rec {
    // The wrapped parameter call casts the layer's pointer to this record, so the fields must keep
    // their order and widths.
    uint32_t param;
    int32_t min, max, curval;
    int32_t reserved[4];
};

// Keeps what reaches the display, one list per kind of call and in order of arrival. The fixture
// owns one per test. Its dev member is what a keyboard gets as its display, and has_param and
// console_links choose the failures.
struct FakeDisplay {
    struct device dev {};
    std::vector<unsigned> keys;
    std::vector<int> switches, resets, holds;
    bool has_param = true;
    display_param_rec param{};
    std::vector<int> param_sets;  // the values written back
    int (*cons_getc)(dev_t) = nullptr;
    void (*cons_pollc)(dev_t, int) = nullptr;
    void (*cons_bell)(dev_t, u_int, u_int, u_int) = nullptr;
    bool console_links = true;  // wsdisplay_set_console_kbd finds a display
};
// The wrapped functions are plain C functions without a context argument, so they find the current
// test's display here. It is set in SetUp and null outside a test.
FakeDisplay* disp;
std::vector<int> pm_events;

}  // namespace

extern "C" {
void __wrap_wsdisplay_kbdinput(device_t dev, unsigned int keysym) {
    // On a mismatch the assertion also returns, so a keysym meant for another device is not
    // recorded.
    ASSERT_EQ(dev, &disp->dev);
    disp->keys.push_back(keysym);
}
int __wrap_wsdisplay_switch(device_t, int no, int) {
    disp->switches.push_back(no);
    return 0;
}
void __wrap_wsdisplay_reset(device_t, int op) { disp->resets.push_back(op); }
void __wrap_wsdisplay_kbdholdscreen(device_t, int hold) { disp->holds.push_back(hold); }
int __wrap_wsdisplay_param(device_t, u_long cmd, void* p) {
    auto* dp = static_cast<display_param_rec*>(p);
    // A display without the wanted parameter refuses both the read and the write, before the
    // request code is looked at.
    if (!disp->has_param || dp->param != disp->param.param) return EINVAL;
    if (cmd == 0xC0205752UL) {
        *dp = disp->param;
        return 0;
    }
    // Whatever is not the read must be the write. It changes the current value and nothing else of
    // the stored record, so the range set by the test stays.
    EXPECT_EQ(cmd, 0xC0205753UL);
    disp->param.curval = dp->curval;
    disp->param_sets.push_back(dp->curval);
    return 0;
}
void __wrap_wsdisplay_set_cons_kbd(int (*getc)(dev_t), void (*pollc)(dev_t, int), void (*bell)(dev_t, u_int, u_int, u_int)) {
    disp->cons_getc = getc;
    disp->cons_pollc = pollc;
    disp->cons_bell = bell;
}
// Nulling the hooks lets a test see that the console was given up.
void __wrap_wsdisplay_unset_cons_kbd(void) {
    disp->cons_getc = nullptr;
    disp->cons_pollc = nullptr;
    disp->cons_bell = nullptr;
}
// Answers through the source: a null me_dispdv tells the layer that no display was found, and
// attach_lines uses that to get the shorter attach line.
void __wrap_wsdisplay_set_console_kbd(struct wsevsrc* src) { src->me_dispdv = disp->console_links ? &disp->dev : nullptr; }
// Reports success for any event, so the layer takes it as handled.
bool __wrap_pmf_event_inject(device_t, int event) {
    pm_events.push_back(event);
    return true;
}
}

namespace {

// ---- The keyboard driver double.

struct FakeKbd {
    std::vector<int> enables;  // the on argument of each call
    int enable_error = 0;
    std::vector<int> leds;
    std::vector<unsigned long> ioctls;
    // A copy of the last bell request, because the caller's record may be gone when the test
    // looks.
    struct wskbd_bell_data bell {};
    int ioctl_result = EPASSTHROUGH;
    // Console: the events getc hands out, in order.
    std::vector<std::pair<unsigned, int>> cons_events;
    std::vector<int> pollc;
    std::vector<std::vector<unsigned>> bells;
};
// One record for all keyboards. The operations below ignore their cookie and use this object, so a
// test with two keyboards cannot tell from it which of them was called.
FakeKbd kbd;

int k_enable(void*, int on) {
    // Logged before the error is returned, so failed attempts count as well;
    // display_connection_rules relies on that.
    kbd.enables.push_back(on);
    return kbd.enable_error;
}
void k_set_leds(void*, int leds) { kbd.leds.push_back(leds); }
int k_ioctl(void*, unsigned long cmd, void* data, int, struct lwp*) {
    kbd.ioctls.push_back(cmd);
    // For other requests data may have another type or be null, so it is read for this one alone.
    if (cmd == WSKBDIO_COMPLEXBELL) kbd.bell = *static_cast<struct wskbd_bell_data*>(data);
    return kbd.ioctl_result;
}
const struct wskbd_accessops k_accessops = {k_enable, k_set_leds, k_ioctl};

void k_getc(void*, unsigned* type, int* value) {
    // The console read keeps asking until it has a character, so an exhausted script has to throw;
    // returning nothing would leave it looping.
    if (kbd.cons_events.empty()) throw std::runtime_error("console getc with no key left");
    *type = kbd.cons_events.front().first;
    *value = kbd.cons_events.front().second;
    kbd.cons_events.erase(kbd.cons_events.begin());
}
void k_pollc(void*, int on) { kbd.pollc.push_back(on); }
void k_bell(void*, unsigned pitch, unsigned period, unsigned volume) { kbd.bells.push_back({pitch, period, volume}); }
const struct wskbd_consops k_consops = {k_getc, k_pollc, k_bell};

const struct wskbd_mapdata map_us = {test_keydesc, kUs};
// Same layout as map_us plus the bit that makes Alt send an escape before the key instead of
// setting the high bit.
const struct wskbd_mapdata map_us_metaesc = {test_keydesc, kUs | KB_METAESC};

// ---- A parent offering the keyboard attribute.

const struct cfiattrdata kbd_iattr = {"wskbddev", 2, {{"console", "-1", -1}, {"mux", "1", 1}}};
// The attribute list ends with a null pointer.
const struct cfiattrdata* const tkbd_attrs[] = {&kbd_iattr, nullptr};
struct cfdriver tkbd_cd = {{}, {}, nullptr, "tkbd", DEVCLASS_OTHER, 0, tkbd_attrs};
int match_one(device_t, struct cfdata*, void*) { return 1; }
void attach_none(device_t, device_t, void*) {}
int detach_ok(device_t, int) { return 0; }
// A parent with no state of its own: it matches anything, does nothing on attach and always lets
// itself be detached.
struct cfattach tkbd_ca = {"tkbd", {}, 0, DEVF_PRIV_ALLOC, match_one, attach_none, detach_ok, nullptr, nullptr, nullptr};
// The keyboards' rows point here and so accept any tkbd unit that offers the attribute.
const struct cfparent under_tkbd = {"wskbddev", "tkbd", DEVUNIT_ANY};

// User memory below 4 GiB, where the requests' 32-bit addresses reach.
struct LowMem {
    // Stays null when the mapping fails.
    uint8_t* base = nullptr;
    LowMem() {
        void* p = mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (p != MAP_FAILED) base = static_cast<uint8_t*>(p);
    }
    // Cuts the pointer to 32 bits without loss, because the mapping was asked for in low memory.
    uint32_t addr() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base)); }
};
// Made on first use and shared by later tests in the process; it is not unmapped.
LowMem& lowmem() {
    static LowMem m;
    return m;
}

// Short names for the event tables. The fixed underlying type lets other event numbers be cast to
// it, as the case with all keys up does.
enum Ev : unsigned { UP = WSCONS_EVENT_KEY_UP, DOWN = WSCONS_EVENT_KEY_DOWN };

// Builds a parent device, the doubles and a caller for each test, and restores the globals the
// layer shares between tests. Keyboards are attached through attach, which notes them in kbds so
// that TearDown can detach them. A test that detaches one itself must clear that list.
class wskbd : public ::testing::Test {
protected:
    FakeDisplay display;
    struct cfdata bus_row {};
    device_t bus = nullptr;
    std::vector<device_t> kbds;
    // Rows and locators are heap objects because the attached devices are given their addresses;
    // the vectors may grow without moving them.
    std::vector<std::unique_ptr<struct cfdata>> rows;
    std::vector<std::unique_ptr<int[]>> locs;
    struct lwp l {};
    kauth_cred_t cred = nullptr;
    struct wskbd_bell_data saved_bell {};
    struct wskbd_keyrepeat_data saved_repeat {};
    struct consdev* saved_cn = nullptr;

    void SetUp() override {
        host::reset_machine_state();
        kauth_test::scopes_up();
        prop_test_init();
        config_init();
        // The device switch is set up once per process, while drivers and devices come and go with
        // each test.
        static bool once;
        if (!once) {
            once = true;
            devsw_init();
        }
        // The driver has to be known before its attachment, and both before the parent device can
        // be made from bus_row.
        ASSERT_EQ(config_cfdriver_attach(&tkbd_cd), 0);
        ASSERT_EQ(config_cfattach_attach("tkbd", &tkbd_ca), 0);
        bus_row = {"tkbd", "tkbd", 0, CFSTATE_NOTFOUND, nullptr, 0, nullptr};
        bus = config_attach_pseudo(&bus_row);
        ASSERT_NE(bus, nullptr);
        disp = &display;
        strcpy(display.dev.dv_xname, "wsdisplay0");
        // Every test starts with empty records and the default results of the driver double.
        kbd = FakeKbd{};
        pm_events.clear();
        cred = kauth_cred_alloc();
        l.l_cred = cred;
        l.l_proc = &proc0;
        // These defaults are globals that the bell and repeat tests change, so they are saved here
        // and restored in TearDown.
        saved_bell = wskbd_default_bell_data;
        saved_repeat = wskbd_default_keyrepeat_data;
        saved_cn = cn_tab;
        cn_tab = &host::capture_cons;
        // Drops output of the set-up, so tests find just their own lines.
        host::console_take();
    }
    void TearDown() override {
        // Keyboards go before their parent, and the parent before its attachment and driver are
        // withdrawn.
        for (device_t d : kbds) EXPECT_EQ(config_detach(d, CFDETACH_FORCE | CFDETACH_QUIET), 0);
        kbds.clear();
        wskbd_cndetach();
        // The console instance is static and would otherwise carry its map and modifiers into the
        // next test.
        wskbd_console_data = {};
        EXPECT_EQ(config_detach(bus, CFDETACH_FORCE | CFDETACH_QUIET), 0);
        EXPECT_EQ(config_cfattach_detach("tkbd", &tkbd_ca), 0);
        EXPECT_EQ(config_cfdriver_detach(&tkbd_cd), 0);
        kauth_cred_free(cred);
        wskbd_default_bell_data = saved_bell;
        wskbd_default_keyrepeat_data = saved_repeat;
        db_fromconsole = 0;
        db_active = 0;
        cn_tab = saved_cn;
        host::run_all();
        host::console_take();
        // Cleared last, since taking keyboards and console down can still call the wrapped display
        // functions.
        disp = nullptr;
    }

    // Attaches wskbd<unit>; mux -1 keeps it out of the multiplexers.
    device_t attach(int unit, int console = 0, const struct wskbd_mapdata* md = &map_us, int mux = -1,
                    std::string* out = nullptr) {
        // The order follows the parent's attribute: console first, left at -1, then mux.
        auto& loc = locs.emplace_back(new int[2]{-1, mux});
        auto& row = rows.emplace_back(std::make_unique<struct cfdata>());
        *row = {"wskbd", "wskbd", static_cast<int16_t>(unit), CFSTATE_NOTFOUND, loc.get(), 0, &under_tkbd};
        // The driver's cookie is the shared double, and console is what makes the layer treat this
        // keyboard as the console's.
        struct wskbddev_attach_args a = {console, md, &k_accessops, &kbd};
        device_t d = config_attach_loc(bus, row.get(), loc.get(), &a, wskbddevprint);
        EXPECT_NE(d, nullptr);
        if (d != nullptr) kbds.push_back(d);
        // Taken even when the caller does not want it, so the next attach sees its own line alone.
        const std::string s = host::console_take();
        if (out != nullptr) *out = s;
        return d;
    }
    static struct wskbd_softc* softc(device_t d) { return static_cast<struct wskbd_softc*>(device_private(d)); }
    // Connects the keyboard to the display double.
    void connect(device_t d) {
        // A source with nothing but a display is enough here; the same call with a null display
        // disconnects.
        struct wsevsrc src = {};
        src.me_dispdv = &display.dev;
        ASSERT_EQ(wskbd_set_display(d, &src), 0);
        // Connecting enables the driver. Forgetting that call lets a test check the ones that
        // follow.
        kbd.enables.clear();
    }
    device_t connected(const struct wskbd_mapdata* md = &map_us) {
        device_t d = attach(0, 0, md);
        connect(d);
        return d;
    }
    static dev_t node(int unit) { return devsw_dev(61, static_cast<uint32_t>(unit)); }
    // Goes through the device entry with the keyboard's node, so unit lookup and access checks are
    // part of the test. Write access is the default because the setting requests need it.
    int ioctl(device_t d, unsigned long cmd, void* data, int flag = FREAD | FWRITE) {
        return wskbdioctl(node(device_unit(d)), cmd, data, flag, &l);
    }
    static void keys(device_t d, std::initializer_list<std::pair<Ev, int>> evs) {
        // Feeds the events in list order, as the driver would.
        for (const auto& [t, k] : evs) wskbd_input(d, t, k);
    }
    static void tap(device_t d, int k) { keys(d, {{DOWN, k}, {UP, k}}); }
};

// One line of events and what the display receives; every key is let go
// again before the next case.
TEST_F(wskbd, translation_of_key_sequences) {
    // metaesc picks the keyboard, and an empty want means that nothing may reach the display.
    struct Case {
        const char* what;
        bool metaesc;
        std::vector<std::pair<Ev, int>> evs;
        std::vector<unsigned> want;
    };
    // Some results follow from arithmetic: Alt sets the high bit, so 'x', 0x78, becomes 0xF8, and
    // Control with Alt turns 'c' into 0x03 and then 0x83. Shift undoes num lock on the keypad but
    // does not undo caps lock. A composition without a result still delivers one void symbol.
    // Cases that use a lock tap it a second time at the end, so that it is off for the next case.
    const Case cases[] = {
        {"a", false, {{DOWN, 30}, {UP, 30}}, {'a'}},
        {"shift a", false, {{DOWN, 42}, {DOWN, 30}, {UP, 30}, {UP, 42}}, {'A'}},
        {"right shift 1", false, {{DOWN, 54}, {DOWN, 2}, {UP, 2}, {UP, 54}}, {'!'}},
        {"caps a", false, {{DOWN, 58}, {UP, 58}, {DOWN, 30}, {UP, 30}, {DOWN, 58}, {UP, 58}}, {'A'}},
        {"caps shift a", false, {{DOWN, 58}, {UP, 58}, {DOWN, 42}, {DOWN, 30}, {UP, 30}, {UP, 42}, {DOWN, 58}, {UP, 58}},
         {'A'}},
        {"caps 1", false, {{DOWN, 58}, {UP, 58}, {DOWN, 2}, {UP, 2}, {DOWN, 58}, {UP, 58}}, {'1'}},
        {"caps shift 1", false, {{DOWN, 58}, {UP, 58}, {DOWN, 42}, {DOWN, 2}, {UP, 2}, {UP, 42}, {DOWN, 58}, {UP, 58}},
         {'!'}},
        {"keypad 7", false, {{DOWN, 71}, {UP, 71}}, {KS_KP_Home}},
        {"num lock keypad 7", false, {{DOWN, 69}, {UP, 69}, {DOWN, 71}, {UP, 71}, {DOWN, 69}, {UP, 69}}, {KP_7}},
        {"num lock shift keypad 7", false,
         {{DOWN, 69}, {UP, 69}, {DOWN, 42}, {DOWN, 71}, {UP, 71}, {UP, 42}, {DOWN, 69}, {UP, 69}}, {KS_KP_Home}},
        {"control 2", false, {{DOWN, 29}, {DOWN, 3}, {UP, 3}, {UP, 29}}, {0}},
        {"control 3", false, {{DOWN, 29}, {DOWN, 4}, {UP, 4}, {UP, 29}}, {0x1B}},
        {"control 8", false, {{DOWN, 29}, {DOWN, 9}, {UP, 9}, {UP, 29}}, {0x7F}},
        {"control c", false, {{DOWN, 29}, {DOWN, 46}, {UP, 46}, {UP, 29}}, {0x03}},
        {"control space", false, {{DOWN, 29}, {DOWN, 57}, {UP, 57}, {UP, 29}}, {0}},
        {"control /", false, {{DOWN, 29}, {DOWN, 53}, {UP, 53}, {UP, 29}}, {0x1F}},
        {"control 1 stays", false, {{DOWN, 29}, {DOWN, 2}, {UP, 2}, {UP, 29}}, {'1'}},
        {"alt x", false, {{DOWN, 56}, {DOWN, 45}, {UP, 45}, {UP, 56}}, {0xF8}},
        {"alt x, meta sends escape", true, {{DOWN, 56}, {DOWN, 45}, {UP, 45}, {UP, 56}}, {0x1B, 'x'}},
        {"right alt x", false, {{DOWN, 184}, {DOWN, 45}, {UP, 45}, {UP, 184}}, {0xF8}},
        {"control alt c", false, {{DOWN, 29}, {DOWN, 56}, {DOWN, 46}, {UP, 46}, {UP, 56}, {UP, 29}}, {0x83}},
        {"multi a a", false, {{DOWN, 93}, {UP, 93}, {DOWN, 30}, {UP, 30}, {DOWN, 30}, {UP, 30}}, {'@'}},
        {"multi a e: not a pair", false, {{DOWN, 93}, {UP, 93}, {DOWN, 30}, {UP, 30}, {DOWN, 18}, {UP, 18}}, {V}},
        {"dead acute e", false, {{DOWN, 40}, {UP, 40}, {DOWN, 18}, {UP, 18}}, {0xE9}},
        {"dead acute shift e", false, {{DOWN, 40}, {UP, 40}, {DOWN, 42}, {DOWN, 18}, {UP, 18}, {UP, 42}}, {0xC9}},
        {"dead acute q", false, {{DOWN, 40}, {UP, 40}, {DOWN, 16}, {UP, 16}}, {V}},
        {"dead acute twice", false, {{DOWN, 40}, {UP, 40}, {DOWN, 40}, {UP, 40}}, {V}},
        {"F1 alone", false, {{DOWN, 59}, {UP, 59}}, {KS_f1}},
        {"shift F1", false, {{DOWN, 42}, {DOWN, 59}, {UP, 59}, {UP, 42}}, {KS_F1}},
        {"control alt F1: a command", false,
         {{DOWN, 29}, {DOWN, 56}, {DOWN, 59}, {UP, 59}, {UP, 56}, {UP, 29}}, {}},
        {"control alt keypad 9: scroll back is a plain key", false,
         {{DOWN, 29}, {DOWN, 56}, {DOWN, 73}, {UP, 73}, {UP, 56}, {UP, 29}}, {KS_KP_Prior}},
        {"modifiers alone", false, {{DOWN, 42}, {DOWN, 29}, {DOWN, 56}, {UP, 56}, {UP, 29}, {UP, 42}}, {}},
        {"out of the map", false, {{DOWN, 999}, {DOWN, -1}, {UP, 999}}, {}},
        {"home, an editing key", false, {{DOWN, 199}, {UP, 199}}, {KS_Home}},
        {"all keys up drops held shift", false, {{DOWN, 42}, {static_cast<Ev>(WSCONS_EVENT_ALL_KEYS_UP), 0}, {DOWN, 30}, {UP, 30}},
         {'a'}},
    };
    device_t plain = connected(&map_us);
    // Meta-escape belongs to the layout, so it takes a second keyboard, connected to the same
    // display.
    device_t meta = attach(1, 0, &map_us_metaesc);
    connect(meta);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        display.keys.clear();
        device_t d = c.metaesc ? meta : plain;
        for (const auto& [t, k] : c.evs) wskbd_input(d, t, k);
        EXPECT_EQ(display.keys, c.want);
        // The cases share two keyboards, so a modifier or lock left on would spoil the next one.
        // It is reported here, under the name of the case that caused it.
        EXPECT_EQ(softc(d)->id->t_modifiers & MOD_HELD, 0u);
        EXPECT_EQ(softc(d)->id->t_modifiers & (MOD_CAPSLOCK | MOD_NUMLOCK | MOD_COMPOSE), 0u);
    }
    // Across the whole table just the Control+Alt+F1 case may switch, and it asks for screen 0.
    EXPECT_EQ(display.switches, std::vector<int>{0});
}

// What a key sends to a terminal: the keysyms the layer hands the
// display, through the vt100 emulation's translation (normal modes).
std::string sent(const std::vector<unsigned>& keysyms) {
    // A zeroed state per call means normal modes, and nothing carries over from an earlier call.
    struct wsemul_vt100_emuldata edp {};
    std::string bytes;
    for (unsigned ks : keysyms) {
        const char* out = nullptr;
        // Returns the number of bytes and points out at them; one keysym can give a whole escape
        // sequence or nothing.
        const int n = wsemul_vt100_translate(&edp, static_cast<keysym_t>(ks), &out);
        bytes.append(out, static_cast<size_t>(n));
    }
    return bytes;
}

// The character keys of the shipped layouts, end to end: a keysym beyond
// ISO Latin-1 sends nothing, where its low byte was another character or
// a control (the euro sign's 0xAC, cz's ě as ESC, š as 'a', č as CR), and
// a composition that gives nothing sends nothing (not a NUL).
TEST_F(wskbd, layouts_send_latin1_bytes_or_nothing) {
    // keys are pressed in order. One key tests a plain symbol, several test a composition.
    struct Case {
        const char* what;
        uint32_t layout;
        unsigned mods;
        std::vector<int> keys;
        std::string want;
    };
    const Case cases[] = {
        {"de AltGr e: euro", KB_DE, MOD_MODESHIFT, {18}, ""},
        {"fr AltGr e: euro", KB_FR, MOD_MODESHIFT, {18}, ""},
        {"uk AltGr 4: euro", KB_UK, MOD_MODESHIFT, {5}, ""},
        {"de sharp s", KB_DE, 0, {12}, "\xdf"},
        {"cz e caron", KB_CZ, 0, {3}, ""},
        {"cz s caron", KB_CZ, 0, {4}, ""},
        {"cz c caron", KB_CZ, 0, {5}, ""},
        {"cz shift 3: 2", KB_CZ, MOD_SHIFT_L, {3}, "2"},
        {"cz y acute", KB_CZ, 0, {8}, "\xfd"},
        {"cz dead caron s", KB_CZ, MOD_MODESHIFT, {3, 31}, ""},
        {"cz dead acute e", KB_CZ, 0, {13, 18}, "\xe9"},
        {"us multi a e: no pair", KB_US, 0, {184, 30, 18}, ""},
    };
    std::vector<std::unique_ptr<struct wskbd_mapdata>> mds;
    int unit = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Held by pointer so that its address stays the same while the vector grows; the keyboard
        // is attached with that address.
        mds.push_back(std::make_unique<struct wskbd_mapdata>(wskbd_mapdata{pckbd_keydesctab, c.layout}));
        // A new unit per case, because the layout is chosen at attach.
        device_t d = attach(unit++, 0, mds.back().get());
        connect(d);
        display.keys.clear();
        for (size_t i = 0; i < c.keys.size(); i++) {
            // Multi on us is shift plus right alt; the rest take the case's
            // modifiers for their first key only.
            unsigned mods = i == 0 ? c.mods : 0;
            // On us, key 184 carries the compose symbol in its shifted position, so shift is
            // forced for this key.
            if (c.layout == KB_US && c.keys[i] == 184) mods = MOD_SHIFT_L;
            // Sets the modifiers directly instead of pressing their keys, whose positions differ
            // between layouts. The compose flag is kept, or the second key would not join the
            // first.
            softc(d)->id->t_modifiers = (softc(d)->id->t_modifiers & MOD_COMPOSE) | mods;
            tap(d, c.keys[i]);
            // Drops what the tap itself may have changed except a running composition.
            softc(d)->id->t_modifiers &= MOD_COMPOSE;
        }
        EXPECT_EQ(sent(display.keys), c.want);
    }
}

// Every key of every shipped layout, plain, shifted, in group 2, both,
// with caps lock, and after each of the layout's dead keys: whatever a
// character key sends is its keysym as one ISO Latin-1 byte, and a
// function key sends nothing, an escape sequence, or a keypad key's
// character.
TEST_F(wskbd, no_layout_sends_a_truncated_byte) {
    // Caps lock has a place of its own because it shifts letters by rule and not by choosing
    // another symbol of the entry.
    const unsigned positions[] = {0, MOD_SHIFT_L, MOD_MODESHIFT, MOD_SHIFT_L | MOD_MODESHIFT, MOD_CAPSLOCK};
    // Returns an empty string for a good result and otherwise a sentence for the failure message.
    auto judge = [](unsigned ks, const std::string& b) -> std::string {
        char why[96];
        if (KS_IS_PLAIN(ks)) {
            // For example 0xE9 must send the one byte E9, while 0x20AC must send nothing at all,
            // not its low byte AC.
            const std::string want = ks <= 0xFF ? std::string(1, static_cast<char>(ks)) : "";
            if (b == want) return "";
            snprintf(why, sizeof why, "keysym %04x sent %zu bytes, first %02x", ks, b.size(),
                     b.empty() ? 0 : static_cast<unsigned char>(b[0]));
            return why;
        }
        // Three bytes is the shortest sequence accepted, so a lone escape from a function key
        // counts as wrong.
        if (b.empty() || (b.size() >= 3 && b[0] == '\033')) return "";
        // The keypad's characters.
        static const std::pair<unsigned, char> kp[] = {
            {0xF209, '\t'}, {0xF20D, '\r'}, {0xF220, ' '}, {0xF22A, '*'}, {0xF22B, '+'}, {0xF22C, ','},
            {0xF22D, '-'},  {0xF22E, '.'},  {0xF22F, '/'}, {0xF230, '0'}, {0xF231, '1'}, {0xF232, '2'},
            {0xF233, '3'},  {0xF234, '4'},  {0xF235, '5'}, {0xF236, '6'}, {0xF237, '7'}, {0xF238, '8'},
            {0xF239, '9'}, {0xF23D, '='},
        };
        for (const auto& [k, ch] : kp)
            if (k == ks && b == std::string(1, ch)) return "";
        // Empty output has already returned, so there is a first byte to print.
        snprintf(why, sizeof why, "function keysym %04x sent %zu bytes, first %02x", ks, b.size(),
                 static_cast<unsigned char>(b[0]));
        return why;
    };
    std::vector<std::unique_ptr<struct wskbd_mapdata>> mds;
    int unit = 0, checked = 0;
    // The table ends at the row whose map_size is 0.
    for (const struct wscons_keydesc* row = pckbd_keydesctab; row->map_size > 0; row++) {
        SCOPED_TRACE(testing::Message() << "layout " << std::hex << row->name);
        mds.push_back(std::make_unique<struct wskbd_mapdata>(wskbd_mapdata{pckbd_keydesctab, row->name}));
        device_t d = attach(unit++, 0, mds.back().get());
        connect(d);
        struct wskbd_internal* id = softc(d)->id;
        // The map's length bounds the key codes worth pressing; codes past it have no entry.
        const int nkeys = softc(d)->sc_maplen;
        // One key (after a dead key when given) in one position: what
        // reached the display, and what it sent.
        auto press = [&](int dead_key, unsigned dead_mods, int key, unsigned mods) {
            display.keys.clear();
            // Clears any half-finished composition by hand, so the result depends on this press
            // alone. The same is done after the tap.
            id->t_composelen = 0;
            id->t_modifiers = 0;
            // -1 stands for no dead key.
            if (dead_key >= 0) {
                id->t_modifiers = dead_mods;
                tap(d, dead_key);
                // Keeps the composition the dead key began but not its modifiers, since the second
                // key has its own.
                id->t_modifiers &= MOD_COMPOSE;
            }
            id->t_modifiers |= mods;
            tap(d, key);
            id->t_modifiers = 0;
            id->t_composelen = 0;
            for (unsigned ks : display.keys) {
                const std::string why = judge(ks, sent({ks}));
                EXPECT_EQ(why, "") << "key " << key << " mods " << mods << " after " << dead_key;
                // Counts judged keysyms, not presses, so keys that send nothing do not add to it.
                checked++;
            }
        };
        // First pass: single keys in all five positions.
        for (int key = 0; key < nkeys; key++)
            for (unsigned m : positions) press(-1, 0, key, m);
        // Second pass: finds the dead keys of the layout and follows each of them with every key.
        for (int dk = 0; dk < nkeys; dk++) {
            const struct wscons_keymap& e = softc(d)->sc_map[dk];
            for (unsigned m : positions) {
                // Picks the symbol as the layer would: mode shift selects the second group and
                // shift the second symbol of it. A position whose symbol is not dead is skipped.
                const keysym_t* g = (m & MOD_MODESHIFT) ? e.group2 : e.group1;
                if (!KS_IS_DEAD(g[(m & MOD_SHIFT_L) ? 1 : 0])) continue;
                for (int key = 0; key < nkeys; key++)
                    for (unsigned m2 : {0u, static_cast<unsigned>(MOD_SHIFT_L)}) press(dk, m, key, m2);
            }
        }
    }
    // A floor on the count, so the test cannot pass because nothing reached the display.
    EXPECT_GT(checked, 10000);
}

TEST_F(wskbd, commands_reach_the_display) {
    device_t d = connected();
    // Holds keys 29 and 56, whose entries carry KS_Cmd1 and KS_Cmd2. While both are down, a key's
    // command is run in place of its symbol.
    auto cmd = [&](int key) { keys(d, {{DOWN, 29}, {DOWN, 56}, {DOWN, key}, {UP, key}, {UP, 56}, {UP, 29}}); };
    cmd(60);
    cmd(14);
    cmd(64);
    // Key 60 has KS_Cmd_Screen0 + 1, and the offset from the first is the screen number.
    EXPECT_EQ(display.switches, std::vector<int>{1});
    // Key 14 resets the emulation, operation 0, and key 64 closes, operation 1.
    EXPECT_EQ(display.resets, (std::vector<int>{0, 1}));
    EXPECT_TRUE(display.keys.empty());

    // Display parameter 1 from 0 to 2: up stops at the top, wraps with rotate.
    display.param = {1, 0, 2, 1, {}};
    // Starting at 1: up gives 2, up again stays at 2, rotate wraps to 0, down stays at 0, rotate
    // gives 1, and down gives 0.
    const struct {
        int key, want;
    } steps[] = {{61, 2}, {61, 2}, {63, 0}, {62, 0}, {63, 1}, {62, 0}};
    for (const auto& s : steps) {
        cmd(s.key);
        EXPECT_EQ(display.param.curval, s.want) << "key " << s.key;
    }
    display.has_param = false;
    // Forgets the writes of the steps above, so the check sees what the next command does.
    display.param_sets.clear();
    cmd(61);
    EXPECT_TRUE(display.param_sets.empty()) << "a display without the parameter is left alone";

    // The volume keys are power events, command modifiers or not.
    tap(d, 160);
    EXPECT_EQ(pm_events, std::vector<int>{9});

    // Without a display the commands are plain keys.
    struct wsevsrc none = {};
    ASSERT_EQ(wskbd_set_display(d, &none), 0);
    cmd(60);
    // Still the one switch from before, so key 60 did not act as a command this time.
    EXPECT_EQ(display.switches, std::vector<int>{1});
}

// Control+Alt+Esc: the debugger only from the console keyboard, only when
// allowed from the console, never while it runs; never a character.
TEST_F(wskbd, debugger_key_is_guarded) {
    // The console is set up before the keyboard attaches, as at boot; the attach with console set
    // to 1 then takes over that instance.
    wskbd_cnattach(&k_consops, &kbd, &map_us);
    device_t cons = attach(0, 1);
    device_t other = attach(1, 0);
    // cons has its display already through the console link, so only the other keyboard needs
    // connecting.
    connect(other);
    // Each of the last three cases breaks one condition: the console may not enter, the debugger
    // is already running, or the keyboard is not the console's.
    const struct {
        device_t d;
        int fromconsole, active;
        unsigned entries;
    } cases[] = {
        {cons, 1, 0, 1}, {cons, 0, 0, 0}, {cons, 1, 1, 0}, {other, 1, 0, 0},
    };
    for (const auto& c : cases) {
        db_fromconsole = c.fromconsole;
        db_active = c.active;
        display.keys.clear();
        const unsigned before = debugger_entries;
        keys(c.d, {{DOWN, 29}, {DOWN, 56}, {DOWN, 1}, {UP, 1}, {UP, 56}, {UP, 29}});
        EXPECT_EQ(debugger_entries - before, c.entries) << c.fromconsole << c.active;
        // Holds for refused entries too: the key's escape must not slip through to the terminal.
        EXPECT_TRUE(display.keys.empty());
    }
    db_fromconsole = 0;
    // Without the command modifiers, key 1 is an ordinary key and sends its symbol.
    tap(other, 1);
    EXPECT_EQ(display.keys, std::vector<unsigned>{0x1B});
}

TEST_F(wskbd, leds_follow_locks_and_compose) {
    device_t d = connected();
    // Attaching and connecting do not touch the lamps.
    EXPECT_TRUE(kbd.leds.empty());
    // An event that leaves all lamps off, so the 0 can come only from the state never having been
    // sent.
    wskbd_input(d, WSCONS_EVENT_ALL_KEYS_UP, 0);
    EXPECT_EQ(kbd.leds, std::vector<int>{0}) << "the first state always reaches the driver";
    kbd.leds.clear();
    tap(d, 58);
    tap(d, 69);
    tap(d, 58);
    // Three taps, three calls: caps on, num added, caps removed. Releasing a key changes no lamp
    // and sends nothing.
    EXPECT_EQ(kbd.leds, (std::vector<int>{WSKBD_LED_CAPS, WSKBD_LED_CAPS | WSKBD_LED_NUM, WSKBD_LED_NUM}));
    tap(d, 69);
    kbd.leds.clear();
    tap(d, 93);
    EXPECT_EQ(kbd.leds, std::vector<int>{WSKBD_LED_COMPOSE});
    tap(d, 30);
    EXPECT_EQ(kbd.leds.back(), WSKBD_LED_COMPOSE) << "lit while the composition runs";
    tap(d, 30);
    // The second symbol completes the pair, which ends the composition and puts the lamp out.
    EXPECT_EQ(kbd.leds.back(), 0);
    EXPECT_EQ(display.keys, std::vector<unsigned>{'@'});
    kbd.leds.clear();
    tap(d, 70);
    tap(d, 70);
    EXPECT_EQ(kbd.leds, (std::vector<int>{WSKBD_LED_SCROLL, 0}));
    // The display is told with the modifier's bit when holding starts and with 0 when it ends.
    EXPECT_EQ(display.holds, (std::vector<int>{MOD_HOLDSCREEN, 0}));
}

// Held keys repeat after the first delay, then every next delay; any
// event stops it.  hz is 100: 400 ms are 40 ticks, 100 ms 10.
TEST_F(wskbd, held_key_repeats) {
    // The tick counts below are worked out for this clock rate.
    ASSERT_EQ(hz, 100);
    device_t d = connected();
    wskbd_input(d, DOWN, 30);
    EXPECT_EQ(display.keys.size(), 1u);
    // One tick short of the first delay nothing has repeated yet.
    host::clock_advance(39);
    EXPECT_EQ(display.keys.size(), 1u);
    host::clock_advance(1);
    EXPECT_EQ(display.keys.size(), 2u);
    host::clock_advance(10);
    host::clock_advance(10);
    // One from the press, one after 40 ticks and one for each of the two steps of 10.
    EXPECT_EQ(display.keys, (std::vector<unsigned>{'a', 'a', 'a', 'a'}));
    wskbd_input(d, UP, 30);
    host::clock_advance(100);
    EXPECT_EQ(display.keys.size(), 4u);

    // Meta-escape pairs repeat as pairs.
    device_t m = attach(1, 0, &map_us_metaesc);
    connect(m);
    display.keys.clear();
    keys(m, {{DOWN, 56}, {DOWN, 45}});
    // One first delay doubles the output from two keysyms to four.
    host::clock_advance(40);
    EXPECT_EQ(display.keys, (std::vector<unsigned>{0x1B, 'x', 0x1B, 'x'}));
    keys(m, {{UP, 45}, {UP, 56}});

    // Repeat settings of the keyboard; a zero first delay turns it off.
    struct wskbd_keyrepeat_data kr = {WSKBD_KEYREPEAT_DODEL1, 200, 0};
    ASSERT_EQ(ioctl(d, WSKBDIO_SETKEYREPEAT, &kr), 0);
    display.keys.clear();
    wskbd_input(d, DOWN, 30);
    host::clock_advance(20);
    host::clock_advance(10);
    EXPECT_EQ(display.keys.size(), 3u);
    wskbd_input(d, UP, 30);
    kr = {WSKBD_KEYREPEAT_DODEL1, 0, 0};
    ASSERT_EQ(ioctl(d, WSKBDIO_SETKEYREPEAT, &kr), 0);
    wskbd_input(d, DOWN, 30);
    EXPECT_FALSE(callout_pending(&softc(d)->sc_repeat_ch));
    wskbd_input(d, UP, 30);

    // Long delays are counted in whole seconds: 200 s are 20000 ticks.
    kr = {WSKBD_KEYREPEAT_DODEL1, 200000, 0};
    ASSERT_EQ(ioctl(d, WSKBDIO_SETKEYREPEAT, &kr), 0);
    display.keys.clear();
    wskbd_input(d, DOWN, 30);
    // Stops one tick before 20000 to show that the long delay is not cut short.
    host::clock_advance(19999);
    EXPECT_EQ(display.keys.size(), 1u);
    host::clock_advance(1);
    EXPECT_EQ(display.keys.size(), 2u);
    wskbd_input(d, UP, 30);
}

TEST_F(wskbd, repeat_runs_without_a_display) {
    device_t d = attach(0);
    wskbd_input(d, DOWN, 30);
    // Past the first delay and into the repeats, so the callout must have armed itself again with
    // nobody to receive the key.
    host::clock_advance(60);
    EXPECT_EQ(softc(d)->sc_repeating, 1);
    EXPECT_TRUE(callout_pending(&softc(d)->sc_repeat_ch));
    EXPECT_TRUE(display.keys.empty());
    wskbd_input(d, UP, 30);
    EXPECT_EQ(softc(d)->sc_repeating, 0);
    EXPECT_FALSE(callout_pending(&softc(d)->sc_repeat_ch));
}

TEST_F(wskbd, hot_key_routine_swallows_events) {
    device_t d = connected();
    // Static because the routine is passed as a plain function pointer, and a lambda with captures
    // does not convert to one. It is cleared in case the test runs again.
    static std::vector<int> seen;
    seen.clear();
    auto hot = [](struct wskbd_softc*, void*, unsigned, int value) -> int {
        seen.push_back(value);
        // A nonzero answer swallows the event. Key 30 is swallowed for both press and release, so
        // its release cannot reach the translation alone.
        return value == 30;
    };
    EXPECT_EQ(wskbd_hotkey_register(d, nullptr, hot), d);
    tap(d, 30);
    tap(d, 45);
    EXPECT_EQ(display.keys, std::vector<unsigned>{'x'});
    // Each tap shows up twice, as press and release, including the swallowed ones.
    EXPECT_EQ(seen, (std::vector<int>{30, 30, 45, 45}));
    wskbd_hotkey_deregister(d);
    tap(d, 30);
    EXPECT_EQ(display.keys, (std::vector<unsigned>{'x', 'a'}));
}

TEST_F(wskbd, raw_bytes_go_to_a_connected_display) {
    device_t d = attach(0);
    const unsigned char bytes[] = {0xE0, 0x48, 0xE0, 0xC8};
    // Without a display the bytes are dropped, not kept for a later connection.
    wskbd_rawinput(d, bytes, 4);
    EXPECT_TRUE(display.keys.empty());
    connect(d);
    wskbd_rawinput(d, bytes, 4);
    // One keysym per byte, unchanged, with no key lookup and no release handling.
    EXPECT_EQ(display.keys, (std::vector<unsigned>{0xE0, 0x48, 0xE0, 0xC8}));
}

// ---- Event mode and the device.

std::vector<std::pair<unsigned, int>> drain(struct wseventvar* ev) {
    // Walks the ring from get to put and wraps at its end. Moving get on is what empties the
    // queue; the timestamps are not returned.
    std::vector<std::pair<unsigned, int>> out;
    while (ev->get != ev->put) {
        out.emplace_back(ev->q[ev->get].type, ev->q[ev->get].value);
        ev->get = (ev->get + 1) % WSEVENT_QSIZE;
    }
    return out;
}

TEST_F(wskbd, event_mode_queues_key_codes) {
    device_t d = attach(0);
    auto* sc = softc(d);
    // Opening for reading installs a queue and turns translation off. The driver is enabled
    // because no display has done so already.
    ASSERT_EQ(wskbdopen(node(0), FREAD, 0, &l), 0);
    EXPECT_EQ(kbd.enables, std::vector<int>{1});
    EXPECT_EQ(sc->sc_translating, 0);
    // Code 200 lies outside the map of 200 entries, 0 to 199, yet it must be queued, since the map
    // plays no part here.
    keys(d, {{DOWN, 42}, {DOWN, 30}, {UP, 30}, {DOWN, 200}});
    EXPECT_EQ(drain(sc->sc_base.me_evp),
              (std::vector<std::pair<unsigned, int>>{{DOWN, 42}, {DOWN, 30}, {UP, 30}, {DOWN, 200}}));
    EXPECT_TRUE(display.keys.empty());
    EXPECT_EQ(sc->id->t_modifiers, 0u) << "no translation in event mode";

    // A table of 128 rewrites the codes below it; codes beyond give 0.
    static uint16_t table[128];
    // Code 5 becomes 0x105 and 127 becomes 0x17F, so a translated code cannot be mistaken for a
    // raw one.
    for (int i = 0; i < 128; i++) table[i] = static_cast<uint16_t>(i + 0x100);
    wskbd_set_evtrans(d, table, 128);
    keys(d, {{DOWN, 5}, {DOWN, 127}, {DOWN, 128}, {DOWN, 200}});
    EXPECT_EQ(drain(sc->sc_base.me_evp),
              (std::vector<std::pair<unsigned, int>>{{DOWN, 0x105}, {DOWN, 0x17F}, {DOWN, 0}, {DOWN, 0}}));
    // Removes the table, so later events carry the driver's codes again.
    wskbd_set_evtrans(d, nullptr, 0);

    // A full queue loses the event and says so.
    for (int i = 0; i < WSEVENT_QSIZE - 1; i++) wskbd_input(d, DOWN, 30);
    // Empties the captured output, so the message found below belongs to the one event too many.
    host::console_take();
    wskbd_input(d, DOWN, 31);
    EXPECT_NE(host::console_take().find("wskbd0: event queue overflow"), std::string::npos);
    EXPECT_EQ(wsevent_count(sc->sc_base.me_evp), WSEVENT_QSIZE - 1);

    ASSERT_EQ(wskbdclose(node(0), FREAD, 0, &l), 0);
    // Closing disables the driver, again because no display is using it.
    EXPECT_EQ(kbd.enables, (std::vector<int>{1, 0}));
    EXPECT_EQ(sc->sc_translating, 1);
    EXPECT_EQ(sc->sc_base.me_evp, nullptr);
}

TEST_F(wskbd, open_rules) {
    device_t d = attach(0);
    auto* sc = softc(d);
    EXPECT_EQ(wskbdopen(node(5), FREAD, 0, &l), ENXIO);
    ASSERT_EQ(wskbdopen(node(0), FREAD, 0, &l), 0);
    // One queue per keyboard: while a reader has it, a second open that includes reading is
    // refused.
    EXPECT_EQ(wskbdopen(node(0), FREAD | FWRITE, 0, &l), EBUSY);
    EXPECT_EQ(wskbdopen(node(0), FWRITE, 0, &l), 0) << "write-only: requests only";
    ASSERT_EQ(wskbdclose(node(0), FREAD, 0, &l), 0);

    // A failed enable leaves the keyboard closed and translating.
    kbd.enable_error = EIO;
    // The open has to undo its queue and its mode when the driver refuses.
    EXPECT_EQ(wskbdopen(node(0), FREAD, 0, &l), EIO);
    EXPECT_EQ(sc->sc_base.me_evp, nullptr);
    EXPECT_EQ(sc->sc_translating, 1);
    kbd.enable_error = 0;

    // A keyboard connected to a display is not enabled or disabled by opens.
    connect(d);
    ASSERT_EQ(wskbdopen(node(0), FREAD, 0, &l), 0);
    ASSERT_EQ(wskbdclose(node(0), FREAD, 0, &l), 0);
    // connect cleared the list, so an empty one means that open and close left the driver to the
    // display.
    EXPECT_TRUE(kbd.enables.empty());

    // Polling and reading without a queue.
    EXPECT_EQ(wskbdpoll(node(0), POLLIN, &l), POLLERR);

    // Dying: no opens.
    EXPECT_EQ(wskbd_activate(d, DEVICE_DEACTIVATE), 0);
    // The flag is set by the deactivation and is cleared by hand below, before the fixture
    // detaches the keyboard.
    EXPECT_EQ(wskbdopen(node(0), FREAD, 0, &l), EIO);
    sc->sc_dying = 0;
}

// A write-only open and close while a multiplexer reads the keyboard
// leave the multiplexer's queue and membership alone.
TEST_F(wskbd, write_only_open_keeps_the_multiplexer) {
    device_t d = attach(0);
    auto* sc = softc(d);
    struct wseventvar muxq = {};
    // Not a multiplexer at all, but the address of the queue above. It must not be followed, so it
    // may stand in me_parent only while nothing looks behind it.
    auto* mux = reinterpret_cast<struct wsmux_softc*>(&muxq);  // only its address is compared
    sc->sc_base.me_parent = mux;
    ASSERT_EQ(wskbd_mux_open(&sc->sc_base, &muxq), 0);
    // The queue is already taken, even though it is the same one.
    EXPECT_EQ(wskbd_mux_open(&sc->sc_base, &muxq), EBUSY);
    ASSERT_EQ(wskbdopen(node(0), FWRITE, 0, &l), 0);
    ASSERT_EQ(wskbdclose(node(0), FWRITE, 0, &l), 0);
    // The write-only pair must not have run the closing steps of a reader, which would have
    // dropped this queue.
    EXPECT_EQ(sc->sc_base.me_evp, &muxq);
    EXPECT_EQ(sc->sc_base.me_parent, mux);
    EXPECT_EQ(sc->sc_translating, 0);
    ASSERT_EQ(wskbd_mux_close(&sc->sc_base), 0);
    EXPECT_EQ(sc->sc_translating, 1);
    // Removed before TearDown, whose detach would otherwise find a parent that is no multiplexer.
    sc->sc_base.me_parent = nullptr;
}

TEST_F(wskbd, display_connection_rules) {
    device_t d = attach(0);
    // src connects the keyboard to the display double, none asks for a disconnect.
    struct wsevsrc src = {}, none = {};
    src.me_dispdv = &display.dev;
    // There is no display to give up yet.
    EXPECT_EQ(wskbd_set_display(d, &none), ENXIO);
    kbd.enable_error = EIO;
    EXPECT_EQ(wskbd_set_display(d, &src), EIO);
    EXPECT_EQ(softc(d)->sc_base.me_dispdv, nullptr);
    kbd.enable_error = 0;
    // Gives the unit of a keyboard without a display, here 0, and -1 once that one is taken. The
    // failed connection above must not count as taken.
    EXPECT_EQ(wskbd_pickfree(), 0);
    ASSERT_EQ(wskbd_set_display(d, &src), 0);
    EXPECT_EQ(wskbd_pickfree(), -1);
    EXPECT_EQ(wskbd_set_display(d, &src), EBUSY);
    kbd.enable_error = EIO;
    EXPECT_EQ(wskbd_set_display(d, &none), EIO);
    EXPECT_EQ(softc(d)->sc_base.me_dispdv, &display.dev) << "a failed disable keeps the display";
    kbd.enable_error = 0;
    ASSERT_EQ(wskbd_set_display(d, &none), 0);
    // Failed enable, good enable, failed disable, good disable. The calls that ended in ENXIO or
    // EBUSY never got as far as the driver.
    EXPECT_EQ(kbd.enables, (std::vector<int>{1, 1, 0, 0}));
    EXPECT_EQ(wskbd_add_mux(7, nullptr), ENXIO);
    // A keyboard with a parent or a reader joins no other multiplexer.
    auto* sc = softc(d);
    struct wseventvar q = {};
    // Fakes a reader by planting a queue. Both this and the false parent below are taken out again
    // before the fixture detaches the keyboard.
    sc->sc_base.me_evp = &q;
    EXPECT_EQ(wskbd_add_mux(0, nullptr), EBUSY);
    sc->sc_base.me_evp = nullptr;
    sc->sc_base.me_parent = reinterpret_cast<struct wsmux_softc*>(&q);
    EXPECT_EQ(wskbd_add_mux(0, nullptr), EBUSY);
    sc->sc_base.me_parent = nullptr;
    // Dying: no multiplexer opens either.
    sc->sc_dying = 1;
    EXPECT_EQ(wskbd_mux_open(&sc->sc_base, &q), EIO);
    sc->sc_dying = 0;
}

TEST_F(wskbd, requests_need_write_access) {
    device_t d = attach(0);
    struct wskbd_bell_data b = {};
    struct wskbd_keyrepeat_data kr = {};
    // A map of no entries, so the address is valid but nothing has to be prepared there.
    struct wskbd_map_data md = {0, lowmem().addr()};
    uint32_t enc = kUs;
    // The bell requests end at the driver, which has to accept them for the second half of the
    // loop to see 0.
    kbd.ioctl_result = 0;
    // The order counts: SETMAP leaves the empty user map behind, and SETENCODING after it loads
    // the us layout again.
    const struct {
        unsigned long cmd;
        void* data;
    } cases[] = {
        {WSKBDIO_BELL, nullptr}, {WSKBDIO_COMPLEXBELL, &b}, {WSKBDIO_SETBELL, &b},
        {WSKBDIO_SETKEYREPEAT, &kr}, {WSKBDIO_SETMAP, &md}, {WSKBDIO_SETENCODING, &enc},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ioctl(d, c.cmd, c.data, FREAD), EACCES) << std::hex << c.cmd;
        EXPECT_EQ(ioctl(d, c.cmd, c.data, FREAD | FWRITE), 0) << std::hex << c.cmd;
    }
    EXPECT_EQ(ioctl(d, WSKBDIO_GETSCROLL, &kr), ENODEV);
    EXPECT_EQ(ioctl(d, WSKBDIO_SETSCROLL, &kr), ENODEV);
    int v = 1;
    EXPECT_EQ(ioctl(d, WSKBDIO_SETVERSION, &v), EINVAL) << "no queue";
    EXPECT_EQ(ioctl(d, FIOASYNC, &v), EINVAL);
    EXPECT_EQ(ioctl(d, FIOSETOWN, &v), EINVAL);
    EXPECT_EQ(ioctl(d, TIOCSPGRP, &v), EINVAL);
    // Accepted without a queue, unlike the owner and signal requests above.
    EXPECT_EQ(ioctl(d, FIONBIO, &v), 0);
    kbd.ioctl_result = EPASSTHROUGH;
    EXPECT_EQ(ioctl(d, WSKBDIO_GETLEDS, &v), EPASSTHROUGH) << "the driver's answer";
}

TEST_F(wskbd, bell_settings) {
    device_t d = attach(0);
    kbd.ioctl_result = 0;
    ASSERT_EQ(ioctl(d, WSKBDIO_BELL, nullptr), 0);
    // The driver knows just the complex form, so the plain bell is turned into it with the
    // keyboard's own settings.
    EXPECT_EQ(kbd.ioctls.back(), WSKBDIO_COMPLEXBELL);
    EXPECT_EQ(std::vector<uint32_t>({kbd.bell.which, kbd.bell.pitch, kbd.bell.period, kbd.bell.volume}),
              (std::vector<uint32_t>{7, 1500, 100, 50}));
    // Only the pitch is marked as given, so the 1s for period and volume are replaced by the
    // settings 100 and 50. The driver gets 7, all three fields set.
    struct wskbd_bell_data b = {WSKBD_BELL_DOPITCH, 440, 1, 1};
    ASSERT_EQ(ioctl(d, WSKBDIO_COMPLEXBELL, &b), 0);
    EXPECT_EQ(std::vector<uint32_t>({kbd.bell.which, kbd.bell.pitch, kbd.bell.period, kbd.bell.volume}),
              (std::vector<uint32_t>{7, 440, 100, 50}));
    b = {WSKBD_BELL_DOPERIOD | WSKBD_BELL_DOVOLUME, 1, 250, 10};
    ASSERT_EQ(ioctl(d, WSKBDIO_SETBELL, &b), 0);
    ASSERT_EQ(ioctl(d, WSKBDIO_GETBELL, &b), 0);
    // The pitch is 1500 again: the 440 above was for one ring and was not stored.
    EXPECT_EQ(std::vector<uint32_t>({b.which, b.pitch, b.period, b.volume}), (std::vector<uint32_t>{7, 1500, 250, 10}));
    ASSERT_EQ(ioctl(d, WSKBDIO_GETDEFAULTBELL, &b), 0);
    // Changing one keyboard leaves the defaults as they were.
    EXPECT_EQ(std::vector<uint32_t>({b.which, b.pitch, b.period, b.volume}), (std::vector<uint32_t>{7, 1500, 100, 50}));
    struct wskbd_keyrepeat_data kr = {};
    ASSERT_EQ(ioctl(d, WSKBDIO_GETDEFAULTKEYREPEAT, &kr), 0);
    // The which value 3 marks both delays as valid.
    EXPECT_EQ(std::vector<uint32_t>({kr.which, kr.del1, kr.delN}), (std::vector<uint32_t>{3, 400, 100}));
}

// The defaults are privileged: device actions 17 (bell) and 18 (repeat).
TEST_F(wskbd, default_settings_are_authorised) {
    device_t d = attach(0);
    // Static so that the listener, a plain function pointer, can reach it.
    static std::vector<int> asked;
    asked.clear();
    kauth_listener_t lis = kauth_listen_scope(
        KAUTH_SCOPE_DEVICE,
        [](kauth_cred_t c, kauth_action_t action, void*, void*, void*, void*, void*) -> int {
            asked.push_back(static_cast<int>(action));
            // Deferring is not a refusal, but when no listener allows the action the request ends
            // in EPERM.
            return kauth_cred_geteuid(c) == 0 ? KAUTH_RESULT_ALLOW : KAUTH_RESULT_DEFER;
        },
        nullptr);
    ASSERT_NE(lis, nullptr);
    // Each record marks one field, so the others must keep their defaults, as the check of del1
    // shows.
    struct wskbd_bell_data b = {WSKBD_BELL_DOPITCH, 880, 0, 0};
    struct wskbd_keyrepeat_data kr = {WSKBD_KEYREPEAT_DODELN, 0, 33};
    {
        // Changes the caller's credential until the end of the block.
        kauth_test::acting_as user(kauth_test::kUser, &l);
        EXPECT_EQ(ioctl(d, WSKBDIO_SETDEFAULTBELL, &b), EPERM);
        EXPECT_EQ(ioctl(d, WSKBDIO_SETDEFAULTKEYREPEAT, &kr), EPERM);
    }
    EXPECT_EQ(wskbd_default_bell_data.pitch, 1500u);
    EXPECT_EQ(wskbd_default_keyrepeat_data.delN, 100u);
    {
        kauth_test::acting_as root(kauth_test::kRoot, &l);
        // Opened for reading only: for the defaults the privilege decides and not the access mode.
        EXPECT_EQ(ioctl(d, WSKBDIO_SETDEFAULTBELL, &b, FREAD), 0);
        EXPECT_EQ(ioctl(d, WSKBDIO_SETDEFAULTKEYREPEAT, &kr, FREAD), 0);
    }
    EXPECT_EQ(wskbd_default_bell_data.pitch, 880u);
    EXPECT_EQ(wskbd_default_keyrepeat_data.delN, 33u);
    EXPECT_EQ(wskbd_default_keyrepeat_data.del1, 400u);
    // Both users were asked, so the refusal came from this decision and not from an earlier check.
    EXPECT_EQ(asked, (std::vector<int>{17, 18, 17, 18}));
    // Withdrawn so that later tests are not judged by this listener.
    kauth_unlisten_scope(lis);
}

TEST_F(wskbd, maps_in_and_out) {
    device_t d = connected();
    auto* sc = softc(d);
    const int len = sc->sc_maplen;
    // The same memory the requests reach by its 32-bit address, seen as keymap entries.
    auto* user = reinterpret_cast<struct wscons_keymap*>(lowmem().base);

    // Room for far more entries than exist; just the real ones are copied out.
    struct wskbd_map_data md = {100000, lowmem().addr()};
    ASSERT_EQ(ioctl(d, WSKBDIO_GETMAP, &md, FREAD), 0);
    EXPECT_EQ(md.maplen, static_cast<uint32_t>(len)) << "the count written back";
    EXPECT_EQ(user[30].group1[0], 'a');

    // One above the limit, refused for its length alone since the address is good.
    md = {WSKBDIO_MAXMAPLEN + 1, lowmem().addr()};
    EXPECT_EQ(ioctl(d, WSKBDIO_SETMAP, &md), EINVAL);
    md = {3, 8};  // an address that faults
    EXPECT_EQ(ioctl(d, WSKBDIO_SETMAP, &md), EFAULT);
    // Neither failure may touch the map in use or its layout name.
    EXPECT_EQ(sc->sc_maplen, len);
    EXPECT_EQ(sc->sc_layout, kUs);

    // A user map of three keys: key 2 gives 'k'.
    user[0] = user[1] = {V, {V, V}, {V, V}};
    user[2] = {V, {'k', 'K'}, {'k', 'K'}};
    // The count goes with the three entries filled in above.
    md = {3, lowmem().addr()};
    ASSERT_EQ(ioctl(d, WSKBDIO_SETMAP, &md), 0);
    EXPECT_EQ(sc->sc_maplen, 3);
    EXPECT_EQ(sc->sc_layout, static_cast<uint32_t>(KB_USER));
    tap(d, 2);
    // Key 30 worked before but lies outside the new map of three keys, so it gives nothing.
    tap(d, 30);
    EXPECT_EQ(display.keys, std::vector<unsigned>{'k'});

    // User layouts change only within user maps.
    const struct {
        uint32_t enc;
        int error;
    } cases[] = {
        {KB_USER | KB_METAESC, 0}, {KB_USER | KB_NODEAD, EINVAL}, {KB_USER | 0x10000, EINVAL}, {KB_USER, 0},
    };
    for (const auto& c : cases) {
        // The request takes a writable pointer, and the table is constant.
        uint32_t enc = c.enc;
        EXPECT_EQ(ioctl(d, WSKBDIO_SETENCODING, &enc), c.error) << std::hex << c.enc;
    }
    EXPECT_EQ(sc->sc_maplen, 3);

    // Back to a table layout; a missing one keeps the map.
    uint32_t enc = 0x2A00;
    EXPECT_EQ(ioctl(d, WSKBDIO_SETENCODING, &enc), EINVAL);
    EXPECT_EQ(sc->sc_maplen, 3);
    enc = kDe | KB_METAESC;
    ASSERT_EQ(ioctl(d, WSKBDIO_SETENCODING, &enc), 0);
    ASSERT_EQ(ioctl(d, WSKBDIO_GETENCODING, &enc, FREAD), 0);
    EXPECT_EQ(enc, kDe | KB_METAESC);
    display.keys.clear();
    keys(d, {{DOWN, 56}, {DOWN, 21}, {UP, 21}, {UP, 56}});
    // On de, key 21 is z, and the layout's own bit now makes Alt send an escape first, though the
    // keyboard was attached without it.
    EXPECT_EQ(display.keys, (std::vector<unsigned>{0x1B, 'z'})) << "de, meta sends escape";
    enc = KB_USER;
    EXPECT_EQ(ioctl(d, WSKBDIO_SETENCODING, &enc), EINVAL) << "not a user map now";

    // A user map keeps the meta-escape bit.
    md = {3, lowmem().addr()};
    ASSERT_EQ(ioctl(d, WSKBDIO_SETMAP, &md), 0);
    // The bit came from the encoding set before, not from the map, which has no place for it.
    EXPECT_EQ(sc->sc_layout, static_cast<uint32_t>(KB_USER | KB_METAESC));
}

// Raw mode drops the held modifiers (not the locks) and the repeat.
TEST_F(wskbd, raw_mode_clears_held_modifiers) {
    device_t d = connected();
    tap(d, 58);
    // Shift, Control and a repeating letter are all held when the mode changes; caps lock is on
    // from the tap above.
    keys(d, {{DOWN, 42}, {DOWN, 29}, {DOWN, 30}});
    ASSERT_EQ(softc(d)->sc_repeating, 1);
    kbd.ioctl_result = 0;
    int mode = WSKBD_RAW;
    ASSERT_EQ(ioctl(d, WSKBDIO_SETMODE, &mode), 0);
    // In raw mode the layer would miss the releases, so modifiers left set would stay stuck. Caps
    // lock has no release to miss and remains.
    EXPECT_EQ(softc(d)->id->t_modifiers, static_cast<unsigned>(MOD_CAPSLOCK));
    EXPECT_EQ(softc(d)->sc_repeating, 0);
    EXPECT_FALSE(callout_pending(&softc(d)->sc_repeat_ch));

    // A refused mode change keeps them.
    keys(d, {{DOWN, 42}});
    kbd.ioctl_result = EINVAL;
    // The state may be cleared only after the driver has agreed, otherwise a refusal would lose a
    // shift that is still down.
    EXPECT_EQ(ioctl(d, WSKBDIO_SETMODE, &mode), EINVAL);
    EXPECT_EQ(softc(d)->id->t_modifiers, static_cast<unsigned>(MOD_CAPSLOCK | MOD_SHIFT_L));
}

// Detach wakes a reader sleeping on the keyboard's queue, waits for it to
// leave (the reader gets EIO) and goes on.
TEST_F(wskbd, detach_waits_for_a_sleeping_reader) {
    device_t d = attach(0);
    ASSERT_EQ(wskbdopen(node(0), FREAD, 0, &l), 0);
    struct Reader {
        // No error code has this value, so it means that the read has not returned.
        int error = -99;
    } r;
    host::thread_start(
        "reader",
        [](void* arg) {
            struct wsevent buf[2];
            kuio u(buf, sizeof buf, UIO_READ);
            // No IO_NDELAY, so the read sleeps when the queue is empty.
            static_cast<Reader*>(arg)->error = wskbdread(node(0), &u.uio, 0);
        },
        &r, 50);
    // Lets the reader run until it blocks; the detach below is pointless unless it is asleep by
    // then.
    host::run_ready();
    ASSERT_EQ(r.error, -99) << "the reader sleeps on the empty queue";
    // The sleeping reader holds a reference, and this is what the detach has to wait for.
    EXPECT_EQ(softc(d)->sc_refcnt, 1);
    ASSERT_EQ(config_detach(d, CFDETACH_FORCE | CFDETACH_QUIET), 0);
    // Already detached, so the fixture must not do it a second time.
    kbds.clear();
    // Also makes sure that the reader is done with r, which is a local of this test.
    host::run_all();
    EXPECT_EQ(r.error, EIO);
    // This would be printed by a detach that gave up waiting.
    EXPECT_EQ(host::console_take().find("didn't detach"), std::string::npos);
}

// ---- The console keyboard.

TEST_F(wskbd, console_reads_before_and_after_attach) {
    wskbd_cnattach(&k_consops, &kbd, &map_us);
    // Setting up the console hands the layer's three entry points to the display, which calls them
    // from then on.
    ASSERT_EQ(display.cons_getc, wskbd_cngetc);
    ASSERT_EQ(display.cons_pollc, wskbd_cnpollc);
    ASSERT_EQ(display.cons_bell, wskbd_cnbell);

    // Before attach: keys looked up one by one; no commands, no repeat.
    kbd.cons_events = {{DOWN, 42}, {DOWN, 30}, {UP, 30}, {UP, 42}, {DOWN, 59}, {UP, 59}, {DOWN, 18}};
    // Returns at the press of key 30 and leaves the releases in the script for the next call.
    EXPECT_EQ(wskbd_cngetc(NODEV), 'A');
    // Reads both releases first, so shift is off again and key 18 gives a small e.
    EXPECT_EQ(wskbd_cngetc(NODEV), 'e') << "the function key is skipped";
    EXPECT_TRUE(kbd.cons_events.empty());
    kbd.cons_events = {{DOWN, 42}, {WSCONS_EVENT_ASCII, 'z'}, {DOWN, 30}};
    EXPECT_EQ(wskbd_cngetc(NODEV), 'z');
    // Shift went down before the ready character and was not released, yet key 30 gives a small
    // letter.
    EXPECT_EQ(wskbd_cngetc(NODEV), 'a') << "a ready character clears the modifiers";
    wskbd_cnpollc(NODEV, 1);
    wskbd_cnbell(NODEV, 1, 2, 3);
    EXPECT_EQ(kbd.pollc, std::vector<int>{1});
    EXPECT_EQ(kbd.bells, (std::vector<std::vector<unsigned>>{{1, 2, 3}}));

    // Attached: the console instance now translates with the full map, and
    // a keyboard in event mode gives the console nothing.
    std::string out;
    // Asks for multiplexer 1, but the console keyboard's line names its display and no
    // multiplexer.
    device_t d = attach(0, 1, &map_us, 1, &out);
    EXPECT_EQ(out, "wskbd0 at tkbd0: console keyboard, using wsdisplay0\n");
    // The keyboard takes over the static console instance, so the state of console reads carries
    // on after the attach.
    EXPECT_EQ(softc(d)->id, &wskbd_console_data);
    EXPECT_EQ(wskbd_console_device, d);
    struct wsevsrc src = {};
    src.me_dispdv = &display.dev;
    EXPECT_EQ(wskbd_set_display(d, &src), EBUSY) << "the console keyboard keeps its display";
    kbd.cons_events = {{DOWN, 56}, {DOWN, 45}};
    EXPECT_EQ(wskbd_cngetc(NODEV), 0xF8);
    kbd.cons_events.clear();
    // The script never released Alt, so the modifier is cleared by hand.
    softc(d)->id->t_modifiers = 0;
    ASSERT_EQ(wskbdopen(node(0), FREAD, 0, &l), 0);
    // The script is empty and the double throws when asked for more, so the 0 also proves that the
    // driver was not called.
    EXPECT_EQ(wskbd_cngetc(NODEV), 0);
    wskbd_cnpollc(NODEV, 0);
    // Still the one call from before the attach: polling is not passed on in event mode either.
    EXPECT_EQ(kbd.pollc, std::vector<int>{1});
    ASSERT_EQ(wskbdclose(node(0), FREAD, 0, &l), 0);

    wskbd_cndetach();
    EXPECT_EQ(display.cons_getc, nullptr);
    // With no console left the read gives 0 instead of waiting for a key.
    EXPECT_EQ(wskbd_cngetc(NODEV), 0);
}

// The console read hands out characters: a key whose keysym has no ISO
// Latin-1 byte (cz's e with caron) is passed over, not cut to its low
// byte (ESC).
TEST_F(wskbd, console_read_passes_over_keys_beyond_latin1) {
    const struct wskbd_mapdata cz = {pckbd_keydesctab, KB_CZ};
    wskbd_cnattach(&k_consops, &kbd, &cz);
    // Key 3 is skipped along with its release, and key 8, y with acute, is the first with a byte
    // of its own.
    kbd.cons_events = {{DOWN, 3}, {UP, 3}, {DOWN, 8}};
    EXPECT_EQ(wskbd_cngetc(NODEV), 0xFD);
    EXPECT_TRUE(kbd.cons_events.empty());
    // The console was given the address of cz, a local, so it is taken down before that goes away.
    wskbd_cndetach();
}

TEST_F(wskbd, attach_lines) {
    std::string out;
    (void)attach(0, 0, &map_us, -1, &out);
    EXPECT_EQ(out, "wskbd0 at tkbd0\n");
    (void)attach(1, 0, &map_us, 1, &out);
    // rfind at position 0 tests for a prefix, so more output may follow the line.
    EXPECT_EQ(out.rfind("wskbd1 at tkbd0 mux 1\n", 0), 0u) << out;
    display.console_links = false;
    wskbd_cnattach(&k_consops, &kbd, &map_us);
    (void)attach(2, 1, &map_us, 1, &out);
    // With no display to link to, the part naming one is left out.
    EXPECT_EQ(out, "wskbd2 at tkbd0: console keyboard\n");
    // A layout without a row fails the load, and at attach there is no older map to fall back on,
    // so the layer panics.
    const struct wskbd_mapdata bad = {test_keydesc, 0x2A00};
    HOST_EXPECT_PANIC((void)attach(3, 0, &bad), "cannot load keymap");
}

}  // namespace
