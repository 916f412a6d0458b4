// The PC keyboard's layout table: rows, chains, well-formed definitions,
// the us map's keys and the German overrides.  A small reader of the
// definition format stands in for the keymap builder here.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dev/wscons/wsksymdef.h"
#include "dev/wscons/wsksymvar.h"

namespace {

// Checks the layout table, whose rows carry a name, a base, a size and a definition and end at a
// row of size 0. parse() turns a definition into keys with a command and symbols; definition_of()
// does this for one row, and overlay() lays a row over its bases to show which symbols each key
// ends up with. Some tests walk every row, others compare sizes and keys with lists written out
// here. Adding a row or changing the length of a definition therefore means changing kRows, and
// for a new row the row count, as well.
struct Key {
    keysym_t command = KS_voidSymbol;  // only when the definition gives one
    std::vector<keysym_t> symbols;
};
using Definition = std::map<int, Key>;

// The group is looked at only for function keysyms, since a plain character has none. The three
// keysyms compared by name count as commands whatever their group.
bool is_command(keysym_t k) {
    return (KS_IS_FUNCTION(k) && KS_FUNCTION_GROUP(k) == 0xF4) || k == KS_Cmd || k == KS_Cmd1 || k == KS_Cmd2;
}

// Reads a definition; an error text for the first malformed spot: a
// symbol where a key code belongs, a command anywhere but right after a
// key code, more than four symbols, a key given twice.
std::optional<std::string> parse(const keysym_t* map, int size, Definition* out) {
    // Filled locally and copied to the caller only at the end, so a malformed definition leaves
    // *out untouched.
    Definition def;
    int i = 0;
    while (i < size) {
        // Can fail only at position 0: the symbol loop below stops nowhere but at a key code or at
        // the end.
        if (!KS_IS_KEYCODE(map[i]))
            return "position " + std::to_string(i) + " is not a key code";
        // For key code 1, KS_Cmd_Debugger, 0x1B this takes 1 as the key, the next step takes the
        // command, and the loop collects 0x1B and stops at the end.
        const int kc = KS_VALUE(map[i++]);
        if (def.count(kc))
            return "key " + std::to_string(kc) + " given twice";
        Key key;
        // The bound comes first because a definition may end with a bare key code.
        if (i < size && is_command(map[i]))
            key.command = map[i++];
        for (; i < size && !KS_IS_KEYCODE(map[i]); i++) {
            // The one command allowed has been taken already, so any met here is misplaced,
            // including a second one in a row.
            if (is_command(map[i]))
                return "key " + std::to_string(kc) + ": command among the symbols";
            key.symbols.push_back(map[i]);
        }
        // Four is the limit because a key has two groups, each with a plain and a shifted symbol.
        if (key.symbols.size() > 4)
            return "key " + std::to_string(kc) + ": more than four symbols";
        def[kc] = key;
    }
    *out = def;
    return std::nullopt;
}

// Returns the first row of that name, which is why a separate test makes sure that names are not
// repeated. The closing row has size 0 and ends the search.
const wscons_keydesc* find_row(uint32_t name) {
    for (const wscons_keydesc* r = pckbd_keydesctab; r->map_size > 0; r++)
        if (r->name == name)
            return r;
    return nullptr;
}

// A missing row or a malformed definition is recorded as a failure and gives an empty result, so
// callers must check that a key is there before they use at().
Definition definition_of(uint32_t name) {
    const wscons_keydesc* r = find_row(name);
    Definition def;
    if (r == nullptr) {
        ADD_FAILURE() << std::hex << "no row 0x" << name;
        return def;
    }
    if (auto err = parse(r->map, r->map_size, &def))
        ADD_FAILURE() << std::hex << "row 0x" << name << ": " << *err;
    return def;
}

// The layout with its bases under it, key by key: what each key's
// symbols end up as once every definition of the chain is applied.
std::map<int, std::vector<keysym_t>> overlay(uint32_t name) {
    std::vector<uint32_t> chain;
    // The length limit ends the walk if the bases ever form a ring.
    for (uint32_t l = name; l != 0 && chain.size() <= 10;) {
        const wscons_keydesc* r = find_row(l);
        if (r == nullptr)
            break;
        chain.push_back(l);
        l = r->base;
    }
    std::map<int, std::vector<keysym_t>> keys;
    // Runs from the last base back to the layout, so that nearer definitions win. A key is
    // replaced whole: key 13 in row 0x0F01 starts as = and + from us, takes the dead keys of
    // 0x0F00, and ends as ^, ` and ~.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        for (const auto& [kc, key] : definition_of(*it))
            keys[kc] = key.symbols;
    return keys;
}

struct RowCase {
    uint32_t name, base;
    int size;
};
// Sizes count keysyms, with key codes and commands included, not keys. Row 0x0208 has size 5: two
// key codes, caps lock, a command and control.
constexpr RowCase kRows[] = {
    {0x0200, 0, 289},       {0x0300, 0x0200, 82},   {0x0301, 0x0300, 10},   {0x0F00, 0x0200, 88},
    {0x0F01, 0x0F00, 12},   {0x1000, 0x0F00, 11},   {0x1001, 0x1000, 12},   {0x0600, 0x0200, 91},
    {0x1300, 0x0600, 65},   {0x0400, 0x0200, 70},   {0x0401, 0x0400, 8},    {0x0500, 0x0200, 74},
    {0x0700, 0x0200, 77},   {0x0B00, 0x0200, 83},   {0x1100, 0x0200, 71},   {0x1500, 0x0200, 135},
    {0x1600, 0x0200, 111},  {0x0800, 0x0200, 52},   {0x0900, 0x0400, 22},   {0x0901, 0x0900, 8},
    {0x0A00, 0x0400, 18},   {0x0A01, 0x0A00, 8},    {0x0202, 0x0200, 67},   {0x0210, 0x0200, 75},
    {0x10200, 0x0200, 250}, {0x0208, 0x0200, 5},    {0x0240, 0x0200, 35},   {0x0808, 0x0800, 5},
    {0x0608, 0x0600, 5},    {0x0218, 0x0210, 5},    {0x0248, 0x0240, 5},    {0x1400, 0x0200, 141},
    {0x0C00, 0x0200, 131},  {0x1601, 0x1600, 10},
};

TEST(PckbdLayouts, RowsAreTheTablesNamesBasesAndSizes) {
    int rows = 0;
    std::set<uint32_t> seen;
    for (const wscons_keydesc* r = pckbd_keydesctab; r->map_size > 0; r++) {
        rows++;
        // insert() tells whether the name was new; find_row() could not reach a second row of the
        // same name.
        EXPECT_TRUE(seen.insert(r->name).second) << std::hex << "row 0x" << r->name << " twice";
        EXPECT_NE(r->map, nullptr);
    }
    // Together with the lookups below this pins the table both ways: every listed row exists, and
    // no row is left without an entry.
    EXPECT_EQ(rows, 34);
    for (const RowCase& c : kRows) {
        SCOPED_TRACE(testing::Message() << std::hex << "row 0x" << c.name);
        const wscons_keydesc* r = find_row(c.name);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->base, c.base);
        EXPECT_EQ(r->map_size, c.size);
    }
    // Swiss French without dead keys is Swiss German's variant; the
    // swapped rows share one definition.
    ASSERT_NE(find_row(0x1001), nullptr);
    // Compares addresses, not contents, so a copy of the definition would fail here.
    EXPECT_EQ(find_row(0x1001)->map, find_row(0x0F01)->map);
    for (uint32_t name : {0x0808u, 0x0608u, 0x0218u, 0x0248u}) {
        ASSERT_NE(find_row(name), nullptr);
        EXPECT_EQ(find_row(name)->map, find_row(0x0208)->map);
    }
    EXPECT_EQ(pckbd_keymapdata.keydesc, pckbd_keydesctab);
    EXPECT_EQ(pckbd_keymapdata.layout, 0x0200u);
}

TEST(PckbdLayouts, NoMetaEscapeBitInAnyName) {
    for (const wscons_keydesc* r = pckbd_keydesctab; r->map_size > 0; r++)
        EXPECT_EQ(r->name & KB_METAESC, 0u) << std::hex << r->name;
}

TEST(PckbdLayouts, EveryChainReachesUsWithinTenRows) {
    for (const wscons_keydesc* r = pckbd_keydesctab; r->map_size > 0; r++) {
        SCOPED_TRACE(testing::Message() << std::hex << "row 0x" << r->name);
        const wscons_keydesc* at = r;
        // Counts rows, the starting one included: 0x0F01, 0x0F00, 0x0200 makes three.
        int steps = 1;
        // A ring of bases stops here with steps at 11, and the check after the loop then fails.
        while (at->base != 0 && steps <= 10) {
            at = find_row(at->base);
            // Must come before the loop condition reads at->base again.
            ASSERT_NE(at, nullptr) << "base missing";
            steps++;
        }
        EXPECT_LE(steps, 10);
        EXPECT_EQ(at->name, 0x0200u);
    }
}

TEST(PckbdLayouts, EveryDefinitionIsWellFormed) {
    for (const wscons_keydesc* r = pckbd_keydesctab; r->map_size > 0; r++) {
        Definition def;
        auto err = parse(r->map, r->map_size, &def);
        EXPECT_FALSE(err.has_value()) << std::hex << "row 0x" << r->name << ": " << err.value_or("");
    }
}

// The reader must catch what it is there to catch.
TEST(PckbdLayouts, ReaderRejectsMalformedDefinitions) {
    struct Case {
        const char* what;
        std::vector<keysym_t> map;
        bool good;
    };
    // The good rows matter as much as the bad ones: a reader that refused everything would pass
    // without them.
    const Case cases[] = {
        {"plain keys", {KS_KEYCODE(2), '1', '!', KS_KEYCODE(3)}, true},
        {"command then symbols", {KS_KEYCODE(1), KS_Cmd_Debugger, 0x1B}, true},
        {"four symbols", {KS_KEYCODE(5), 'a', 'b', 'c', 'd'}, true},
        {"starts with a symbol", {'a', KS_KEYCODE(2), '1'}, false},
        {"five symbols", {KS_KEYCODE(5), 'a', 'b', 'c', 'd', 'e'}, false},
        {"command after a symbol", {KS_KEYCODE(29), KS_Control_L, KS_Cmd1}, false},
        {"screen command among symbols", {KS_KEYCODE(59), KS_f1, KS_Cmd_Screen0}, false},
        {"key twice", {KS_KEYCODE(2), '1', KS_KEYCODE(2), '2'}, false},
    };
    for (const Case& c : cases) {
        Definition def;
        EXPECT_EQ(!parse(c.map.data(), static_cast<int>(c.map.size()), &def).has_value(), c.good) << c.what;
    }
}

TEST(PckbdLayouts, UsAssignsExactlyItsKeyCodes) {
    std::set<int> expected;
    auto add = [&](int from, int to) {
        for (int k = from; k <= to; k++)
            expected.insert(k);
    };
    add(1, 83);
    // Codes above 128 are the keys sent after 0xE0. 156 is 128 + 28, the keypad's Enter beside
    // Return on 28, and 157 is 128 + 29, right control beside left control.
    for (int k : {87, 88, 127, 156, 157, 160, 170, 174, 176, 181, 183, 184, 203, 205})
        expected.insert(k);
    add(136, 146);
    add(199, 201);
    add(207, 211);
    add(219, 221);
    std::set<int> got;
    for (const auto& [kc, key] : definition_of(KB_US))
        got.insert(kc);
    // Comparing whole sets catches both a key that is missing and one too many.
    EXPECT_EQ(got, expected);
}

// Keys as engraved on a US PC keyboard: letters lower case only (the
// shifted form follows from the upper-case rule), the rest as pairs.
TEST(PckbdLayouts, UsCharacterKeysAreTheUsEngraving) {
    struct Row {
        int first;
        const char* keys;  // one char per letter key, two per other key, ' ' separated
    };
    // Each word belongs to the next key code, so in the first row 1! is key 2 and =+ is key 13.
    // The last row runs from 43 to 53.
    const Row rows[] = {
        {2, "1! 2@ 3# 4$ 5% 6^ 7& 8* 9( 0) -_ =+"},
        {16, "q w e r t y u i o p [{ ]}"},
        {30, "a s d f g h j k l ;: '\" `~"},
        {43, "\\| z x c v b n m ,< .> /?"},
    };
    const Definition us = definition_of(KB_US);
    for (const Row& row : rows) {
        int kc = row.first;
        std::string keys = row.keys;
        for (size_t at = 0; at < keys.size(); kc++) {
            size_t end = keys.find(' ', at);
            // The last word has no space after it; its end is the end of the string, and at then
            // moves past it and ends the loop.
            if (end == std::string::npos)
                end = keys.size();
            // One symbol per character: a letter key must have exactly one, any other key exactly
            // two.
            std::vector<keysym_t> want(keys.begin() + at, keys.begin() + end);
            at = end + 1;
            SCOPED_TRACE(testing::Message() << "key " << kc);
            ASSERT_TRUE(us.count(kc));
            EXPECT_EQ(us.at(kc).symbols, want);
            EXPECT_EQ(us.at(kc).command, KS_voidSymbol);
        }
    }
    // The space bar is checked alone because the rows above use the space as separator.
    EXPECT_EQ(us.at(57).symbols, std::vector<keysym_t>{' '});
}

TEST(PckbdLayouts, UsTellingEntries) {
    struct Case {
        int kc;
        keysym_t command;
        std::vector<keysym_t> symbols;
    };
    // Stands for a key without a command, the value parse() leaves in place when it finds none.
    constexpr keysym_t V = KS_voidSymbol;
    // Many values are written as numbers so that they also check the table's small helper
    // functions: 0xF237 is what KS_KP(7) must give, and 0xF30A what KS_f(11) must give.
    std::vector<Case> cases = {
        {1, KS_Cmd_Debugger, {0x1B}},
        {14, KS_Cmd_ResetEmul, {0x7F}},
        {15, V, {0x09}},
        {28, V, {0x0D}},
        {29, KS_Cmd1, {KS_Control_L}},
        {42, V, {KS_Shift_L}},
        {54, V, {KS_Shift_R}},
        {56, KS_Cmd2, {KS_Alt_L}},
        {58, V, {KS_Caps_Lock}},
        {69, V, {KS_Num_Lock}},
        {70, V, {KS_Hold_Screen}},
        {87, V, {0xF30A}},
        {88, V, {0xF30B}},
        {55, V, {KS_KP_Multiply}},
        {74, V, {KS_KP_Subtract}},
        {78, V, {KS_KP_Add}},
        {181, V, {KS_KP_Divide}},
        {71, V, {KS_KP_Home, 0xF237}},
        {72, V, {KS_KP_Up, 0xF238}},
        {73, KS_Cmd_ScrollBack, {KS_KP_Prior, 0xF239}},
        {75, V, {KS_KP_Left, 0xF234}},
        {76, V, {KS_KP_Begin, 0xF235}},
        {77, V, {KS_KP_Right, 0xF236}},
        {79, V, {KS_KP_End, 0xF231}},
        {80, V, {KS_KP_Down, 0xF232}},
        {81, KS_Cmd_ScrollFwd, {KS_KP_Next, 0xF233}},
        {82, V, {KS_KP_Insert, 0xF230}},
        {83, V, {KS_KP_Delete, KS_KP_Decimal}},
        {127, V, {KS_Pause}},
        {136, V, {KS_Help}},
        {137, V, {0xF396}},
        {145, V, {KS_Find}},
        {146, V, {0xF395}},
        {156, V, {KS_KP_Enter}},
        {157, V, {KS_Control_R}},
        {160, KS_Cmd_VolumeToggle, {}},
        {174, KS_Cmd_VolumeDown, {}},
        {176, KS_Cmd_VolumeUp, {}},
        {170, V, {KS_Print_Screen}},
        {183, V, {KS_Print_Screen}},
        {184, V, {KS_Alt_R, KS_Multi_key}},
        {199, V, {KS_Home}},
        {200, V, {KS_Up}},
        {201, KS_Cmd_ScrollBack, {KS_Prior}},
        {203, V, {KS_Left}},
        {205, V, {KS_Right}},
        {207, V, {KS_End}},
        {208, V, {KS_Down}},
        {209, KS_Cmd_ScrollFwd, {KS_Next}},
        {210, V, {KS_Insert}},
        {211, V, {0x7F}},
        {219, V, {KS_Meta_L}},
        {220, V, {KS_Meta_R}},
        {221, V, {KS_Menu}},
    };
    // Keys 59 to 68 carry F1 to F10, each with its own screen command: key 59 has 0xF400 and
    // 0xF300, key 68 has 0xF409 and 0xF309.
    for (int i = 0; i < 10; i++)
        cases.push_back({59 + i, static_cast<keysym_t>(0xF400 + i), {static_cast<keysym_t>(0xF300 + i)}});
    // Keys 138 to 144 run in step with 0xF38E to 0xF394. Keys 137, 145 and 146 break the run and
    // are listed above.
    for (int i = 0; i < 7; i++)
        cases.push_back({138 + i, V, {static_cast<keysym_t>(0xF38E + i)}});
    const Definition us = definition_of(KB_US);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << c.kc);
        ASSERT_TRUE(us.count(c.kc));
        EXPECT_EQ(us.at(c.kc).command, c.command);
        EXPECT_EQ(us.at(c.kc).symbols, c.symbols);
    }
}

TEST(PckbdLayouts, GermanOverrides) {
    // Only a telling part of the layout: y and z traded, a keypad separator in place of the point,
    // and right alt as mode switch, which opens the second group.
    const std::map<int, std::vector<keysym_t>> want = {
        {12, {0xDF, '?', '\\'}},
        {13, {KS_dead_acute, KS_dead_grave}},
        {21, {'z'}},
        {44, {'y'}},
        {27, {'+', '*', KS_dead_tilde}},
        {83, {KS_KP_Delete, KS_KP_Separator}},
        {184, {KS_Mode_switch, KS_Multi_key}},
        {86, {'<', '>', '|', 0xA6}},
    };
    const Definition de = definition_of(KB_DE);
    for (const auto& [kc, symbols] : want) {
        SCOPED_TRACE(testing::Message() << "key " << kc);
        ASSERT_TRUE(de.count(kc));
        EXPECT_EQ(de.at(kc).symbols, symbols);
        EXPECT_EQ(de.at(kc).command, KS_voidSymbol);
    }
    // de without dead keys on top: keys only us defines keep us's symbols.
    auto keys = overlay(KB_DE | KB_NODEAD);
    // The chain has three rows. This key comes from us, the next two from de, and the variant on
    // top touches none of them.
    EXPECT_EQ(keys[30], std::vector<keysym_t>{'a'});
    EXPECT_EQ(keys[21], std::vector<keysym_t>{'z'});
    EXPECT_EQ(keys[12], (std::vector<keysym_t>{0xDF, '?', '\\'}));
}

// The swapped rows all carry control and caps lock traded, the control
// key keeping its command slot.
TEST(PckbdLayouts, SwappedRowsTradeControlAndCaps) {
    for (uint32_t name : {0x0208u, 0x0808u, 0x0608u, 0x0218u, 0x0248u}) {
        SCOPED_TRACE(testing::Message() << std::hex << "row 0x" << name);
        const Definition def = definition_of(name);
        // Exactly two keys, so the swap changes nothing else in the layout it is laid over.
        ASSERT_EQ(def.size(), 2u);
        ASSERT_TRUE(def.count(29) && def.count(58));
        EXPECT_EQ(def.at(29).command, KS_voidSymbol);
        EXPECT_EQ(def.at(29).symbols, std::vector<keysym_t>{KS_Caps_Lock});
        EXPECT_EQ(def.at(58).command, KS_Cmd1);
        EXPECT_EQ(def.at(58).symbols, std::vector<keysym_t>{KS_Control_L});
    }
}

bool has_dead(const std::vector<keysym_t>& symbols) {
    for (keysym_t k : symbols)
        if (KS_IS_DEAD(k))
            return true;
    return false;
}

// A "no dead keys" variant replaces every dead key its bases have.
TEST(PckbdLayouts, NoDeadKeyVariantsLeaveNoDeadKey) {
    for (const wscons_keydesc* r = pckbd_keydesctab; r->map_size > 0; r++) {
        if ((r->name & KB_NODEAD) == 0 || r->name == KB_US)
            continue;
        SCOPED_TRACE(testing::Message() << std::hex << "row 0x" << r->name);
        // Makes sure there was something to replace; over a base without dead keys the check below
        // would pass and mean nothing.
        bool base_has_dead = false;
        // Looks at the whole chain and not at the base row alone. Swiss French defines no dead key
        // itself but inherits those of Swiss German.
        for (const auto& [kc, symbols] : overlay(r->base))
            base_has_dead |= has_dead(symbols);
        EXPECT_TRUE(base_has_dead) << "nothing to replace";
        for (const auto& [kc, symbols] : overlay(r->name))
            EXPECT_FALSE(has_dead(symbols)) << "key " << kc;
    }
}

// No layout leaves a character key of the main block without a symbol,
// and none gives a keysym outside the groups a key may produce.
TEST(PckbdLayouts, EveryLayoutGivesTheMainBlockSymbols) {
    std::vector<int> main_keys;
    for (int kc = 2; kc <= 13; kc++)
        main_keys.push_back(kc);
    for (int kc = 16; kc <= 27; kc++)
        main_keys.push_back(kc);
    // 42 is left shift, which lies in the middle of this range and gives no character.
    for (int kc = 30; kc <= 53; kc++)
        if (kc != 42)
            main_keys.push_back(kc);
    main_keys.push_back(57);
    for (const wscons_keydesc* r = pckbd_keydesctab; r->map_size > 0; r++) {
        SCOPED_TRACE(testing::Message() << std::hex << "row 0x" << r->name);
        auto keys = overlay(r->name);
        for (int kc : main_keys) {
            // Stops before keys[kc], which would add an empty entry for a missing key.
            ASSERT_TRUE(keys.count(kc)) << "key " << kc;
            EXPECT_FALSE(keys[kc].empty()) << "key " << kc;
        }
        for (const auto& [kc, symbols] : keys)
            for (keysym_t k : symbols) {
                // Group 0xF4, the commands, is not allowed: one that ended up among a key's
                // symbols would be caught here.
                const bool allowed = !KS_IS_FUNCTION(k) || KS_FUNCTION_GROUP(k) == 0xF1 ||
                                     KS_FUNCTION_GROUP(k) == 0xF2 || KS_FUNCTION_GROUP(k) == 0xF3;
                EXPECT_TRUE(allowed) << "key " << kc << std::hex << " keysym 0x" << k;
            }
    }
}

}  // namespace
