/*
 * Turns keys into scan-code bytes, set-2 bytes into set-1 bytes, and names or ASCII characters
 * into keys, all from the one table kKeys. A name or character resolves to a pointer into that
 * table, and key_bytes expands the entry into what a press or release sends. The translation map
 * is built from the same table at startup, so a key added there is covered in both directions. The
 * only state that changes after startup is the release flag in each Set2Translator, so a byte
 * stream must go through one translator in order.
 */
#include "dev/input/ps2_keys.h"

#include <cctype>
#include <cstring>

namespace emu {

namespace {

// Scan-code sets 1 and 2 of the 102-key keyboard, by key.
const std::vector<Ps2Key> kKeys = {
    {"Escape", 0x01, 0x76, false},     {"1", 0x02, 0x16, false},          {"2", 0x03, 0x1e, false},
    {"3", 0x04, 0x26, false},          {"4", 0x05, 0x25, false},          {"5", 0x06, 0x2e, false},
    {"6", 0x07, 0x36, false},          {"7", 0x08, 0x3d, false},          {"8", 0x09, 0x3e, false},
    {"9", 0x0a, 0x46, false},          {"0", 0x0b, 0x45, false},          {"Minus", 0x0c, 0x4e, false},
    {"Equal", 0x0d, 0x55, false},      {"Backspace", 0x0e, 0x66, false},  {"Tab", 0x0f, 0x0d, false},
    {"Q", 0x10, 0x15, false},          {"W", 0x11, 0x1d, false},          {"E", 0x12, 0x24, false},
    {"R", 0x13, 0x2d, false},          {"T", 0x14, 0x2c, false},          {"Y", 0x15, 0x35, false},
    {"U", 0x16, 0x3c, false},          {"I", 0x17, 0x43, false},          {"O", 0x18, 0x44, false},
    {"P", 0x19, 0x4d, false},          {"LBracket", 0x1a, 0x54, false},   {"RBracket", 0x1b, 0x5b, false},
    {"Enter", 0x1c, 0x5a, false},      {"LCtrl", 0x1d, 0x14, false},      {"A", 0x1e, 0x1c, false},
    {"S", 0x1f, 0x1b, false},          {"D", 0x20, 0x23, false},          {"F", 0x21, 0x2b, false},
    {"G", 0x22, 0x34, false},          {"H", 0x23, 0x33, false},          {"J", 0x24, 0x3b, false},
    {"K", 0x25, 0x42, false},          {"L", 0x26, 0x4b, false},          {"Semicolon", 0x27, 0x4c, false},
    {"Apostrophe", 0x28, 0x52, false}, {"Grave", 0x29, 0x0e, false},      {"LShift", 0x2a, 0x12, false},
    {"Backslash", 0x2b, 0x5d, false},  {"Z", 0x2c, 0x1a, false},          {"X", 0x2d, 0x22, false},
    {"C", 0x2e, 0x21, false},          {"V", 0x2f, 0x2a, false},          {"B", 0x30, 0x32, false},
    {"N", 0x31, 0x31, false},          {"M", 0x32, 0x3a, false},          {"Comma", 0x33, 0x41, false},
    {"Period", 0x34, 0x49, false},     {"Slash", 0x35, 0x4a, false},      {"RShift", 0x36, 0x59, false},
    {"KPStar", 0x37, 0x7c, false},     {"LAlt", 0x38, 0x11, false},       {"Space", 0x39, 0x29, false},
    {"CapsLock", 0x3a, 0x58, false},   {"F1", 0x3b, 0x05, false},         {"F2", 0x3c, 0x06, false},
    {"F3", 0x3d, 0x04, false},         {"F4", 0x3e, 0x0c, false},         {"F5", 0x3f, 0x03, false},
    {"F6", 0x40, 0x0b, false},         {"F7", 0x41, 0x83, false},         {"F8", 0x42, 0x0a, false},
    {"F9", 0x43, 0x01, false},         {"F10", 0x44, 0x09, false},        {"NumLock", 0x45, 0x77, false},
    {"ScrollLock", 0x46, 0x7e, false}, {"KP7", 0x47, 0x6c, false},        {"KP8", 0x48, 0x75, false},
    {"KP9", 0x49, 0x7d, false},        {"KPMinus", 0x4a, 0x7b, false},    {"KP4", 0x4b, 0x6b, false},
    {"KP5", 0x4c, 0x73, false},        {"KP6", 0x4d, 0x74, false},        {"KPPlus", 0x4e, 0x79, false},
    {"KP1", 0x4f, 0x69, false},        {"KP2", 0x50, 0x72, false},        {"KP3", 0x51, 0x7a, false},
    {"KP0", 0x52, 0x70, false},        {"KPDot", 0x53, 0x71, false},      {"SysRq", 0x54, 0x84, false},
    {"Less", 0x56, 0x61, false},       {"F11", 0x57, 0x78, false},        {"F12", 0x58, 0x07, false},
    {"KPEnter", 0x1c, 0x5a, true},     {"RCtrl", 0x1d, 0x14, true},       {"KPSlash", 0x35, 0x4a, true},
    {"RAlt", 0x38, 0x11, true},        {"Home", 0x47, 0x6c, true},        {"Up", 0x48, 0x75, true},
    {"PageUp", 0x49, 0x7d, true},      {"Left", 0x4b, 0x6b, true},        {"Right", 0x4d, 0x74, true},
    {"End", 0x4f, 0x69, true},         {"Down", 0x50, 0x72, true},        {"PageDown", 0x51, 0x7a, true},
    {"Insert", 0x52, 0x70, true},      {"Delete", 0x53, 0x71, true},      {"LGui", 0x5b, 0x1f, true},
    {"RGui", 0x5c, 0x27, true},        {"Menu", 0x5d, 0x2f, true},
    {"PrintScreen", 0x37, 0x7c, true, Ps2Key::kPrintScreen},
    {"Pause", 0x45, 0x77, false, Ps2Key::kPause},
    // A notebook's or Apple keyboard's Fn: the USB kbd,apple reports it.
    {"Fn", 0, 0, false, Ps2Key::kFn},
};

struct Alias {
    const char* alias;
    const char* name;
};
// Each right-hand name must match an entry of kKeys, or looking up its alias yields nullptr.
const Alias kAliases[] = {{"Esc", "Escape"}, {"Return", "Enter"},   {"Quote", "Apostrophe"}, {"Dot", "Period"},
                          {"Ctrl", "LCtrl"}, {"Shift", "LShift"},   {"Alt", "LAlt"},         {"LWin", "LGui"},
                          {"RWin", "RGui"},  {"PrtSc", "PrintScreen"}, {"Del", "Delete"},    {"Ins", "Insert"},
                          {"PgUp", "PageUp"}, {"PgDn", "PageDown"}, {"Backquote", "Grave"}};

// The length test comes first so that the loop can index both strings by b's length. The casts
// matter because tolower is undefined for a negative char.
bool same(const char* a, const std::string& b) {
    if (std::strlen(a) != b.size()) return false;
    for (size_t i = 0; i < b.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Set-2 code → set-1 code for every code a key uses (an E0 key's code
// translates as the plain key with that code does).  The overrun code
// 00 becomes set 1's FF; 02, which no key sends, is how a set-2 keyboard
// answers "which set", and the controller turns it into 41 like F7's 83.
struct TranslationTable {
    uint8_t map[0x100];
    TranslationTable() {
        // Start from identity so that bytes no key uses, such as the prefixes E0 and E1 or the
        // answer FA, come through unchanged.
        for (unsigned i = 0; i < 0x100; ++i) map[i] = static_cast<uint8_t>(i);
        // Keys that share a set-2 code also share the set-1 code (Slash and KPSlash are both 4a
        // and 35), so the order of the entries doesn't matter.
        for (const Ps2Key& k : kKeys) map[k.set2] = k.set1;
        // Must follow the loop: Fn has 0 for both codes and would otherwise leave 00 mapped to 00.
        map[0x00] = 0xff;
        map[0x02] = 0x41;
    }
};
// Must stay below kKeys: objects in one source file are initialized in order of definition, and
// the constructor walks that vector.
const TranslationTable kTranslation;

}  // namespace

const std::vector<Ps2Key>& ps2_keys() { return kKeys; }

// Aliases are resolved first, in one step: "esc" becomes "Escape", which the second loop then
// finds. The result points into the constant table, so it is never freed by the caller and two
// lookups of one key compare equal.
const Ps2Key* find_ps2_key(const std::string& name) {
    std::string n = name;
    for (const Alias& a : kAliases)
        if (same(a.alias, name)) n = a.name;
    for (const Ps2Key& k : kKeys)
        if (same(k.name, n)) return &k;
    return nullptr;
}

// The special keys are handled before the general path, because their table codes alone would give
// the wrong bytes: Pause carries NumLock's 45 and 77. Any set other than 1 is treated as set 2.
std::vector<uint8_t> key_bytes(const Ps2Key& k, unsigned set, bool make) {
    const bool one = set == 1;
    if (k.special == Ps2Key::kFn) return {};
    if (k.special == Ps2Key::kPause) {
        if (!make) return {};
        // Press and release codes together: 1d 45, then the same two with 0x80 added, each pair
        // behind its own E1.
        if (one) return {0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5};
        return {0xe1, 0x14, 0x77, 0xe1, 0xf0, 0x14, 0xf0, 0x77};
    }
    if (k.special == Ps2Key::kPrintScreen) {
        // Shown as a fake left shift around the keypad star.
        if (one) return make ? std::vector<uint8_t>{0xe0, 0x2a, 0xe0, 0x37} : std::vector<uint8_t>{0xe0, 0xb7, 0xe0, 0xaa};
        // The release undoes the press in reverse order, the key's code first and then the fake
        // shift.
        return make ? std::vector<uint8_t>{0xe0, 0x12, 0xe0, 0x7c}
                    : std::vector<uint8_t>{0xe0, 0xf0, 0x7c, 0xe0, 0xf0, 0x12};
    }
    std::vector<uint8_t> b;
    if (k.e0) b.push_back(0xe0);
    if (one) {
        b.push_back(make ? k.set1 : static_cast<uint8_t>(k.set1 | 0x80));
    } else {
        // F0 goes after any E0 and just before the code, so releasing Up gives e0 f0 75.
        if (!make) b.push_back(0xf0);
        b.push_back(k.set2);
    }
    return b;
}

uint8_t Set2Translator::translate_code(uint8_t set2) { return kTranslation.map[set2]; }

// A release spans several calls: for e0 f0 75 the first returns e0, the second only sets the flag
// and leaves out untouched, and the third turns 75 into 48 and then c8.
bool Set2Translator::feed(uint8_t in, uint8_t& out) {
    if (in == 0xf0) {
        release_ = true;
        return false;
    }
    out = translate_code(in);
    // Prefixes keep their value; a release marks the code that follows.
    if (release_ && in != 0xe0 && in != 0xe1) {
        // The table's set-1 make codes all lie below 0x80, so the top bit is free to mark a
        // release.
        out = static_cast<uint8_t>(out | 0x80);
        // Cleared only once a code has used it; a prefix arriving between F0 and the code leaves
        // the release pending.
        release_ = false;
    }
    return true;
}

// The three arrays run in parallel, so a character's position in either string picks the key name:
// '!' is at index 1 of kShifted, which gives "1" with shift. On failure for an unknown character,
// shift is already false and key is left as it was.
bool ascii_key(char c, const Ps2Key*& key, bool& shift) {
    static const char kPlain[] = "`1234567890-=qwertyuiop[]\\asdfghjkl;'zxcvbnm,./";
    static const char kShifted[] = "~!@#$%^&*()_+QWERTYUIOP{}|ASDFGHJKL:\"ZXCVBNM<>?";
    static const char* const kNames[] = {
        "Grave", "1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "Minus", "Equal", "Q", "W", "E",
        "R", "T", "Y", "U", "I", "O", "P", "LBracket", "RBracket", "Backslash", "A", "S", "D", "F", "G", "H",
        "J", "K", "L", "Semicolon", "Apostrophe", "Z", "X", "C", "V", "B", "N", "M", "Comma", "Period", "Slash"};
    // A character added to one array without its partner stops the build instead of shifting every
    // later key.
    static_assert(sizeof kPlain - 1 == sizeof kNames / sizeof kNames[0]);
    static_assert(sizeof kShifted == sizeof kPlain);
    const char* name = nullptr;
    shift = false;
    if (c == ' ') name = "Space";
    else if (c == '\n' || c == '\r') name = "Enter";
    else if (c == '\t') name = "Tab";
    else if (c == '\b' || c == 0x7f) name = "Backspace";
    else if (c == 0x1b) name = "Escape";
    else if (c != 0) {
        // NUL has to be excluded before this search, since strchr matches the terminator and would
        // give an index one past the end of kNames.
        if (const char* p = std::strchr(kPlain, c)) name = kNames[p - kPlain];
        else if (const char* q = std::strchr(kShifted, c)) {
            name = kNames[q - kShifted];
            shift = true;
        }
    }
    if (!name) return false;
    key = find_ps2_key(name);
    return key != nullptr;
}

}  // namespace emu
