// The PC keyboard's keys by name and the bytes each sends in scan-code sets
// 1 and 2, as the published scan-code tables give them; the keyboard
// controller's set-2 to set-1 translation; and the US layout for typing
// ASCII text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

struct Ps2Key {
    const char* name;  // as scripts write it (matched without regard to case)
    uint8_t set1;      // make code; break is set1 | 0x80
    uint8_t set2;      // make code; break is F0 set2
    bool e0;           // both codes follow an E0 prefix
    enum Special : uint8_t { kPlain, kPause, kPrintScreen, kFn };  // kFn: inside the keyboard, no scan code
    Special special = kPlain;
};

// Every key the keyboard has, Pause and Print Screen included (their
// sequences are special: see key_bytes).
const std::vector<Ps2Key>& ps2_keys();
// The key called `name` (any case, a few aliases), or nullptr.
const Ps2Key* find_ps2_key(const std::string& name);

// The bytes the keyboard sends for a press (`make`) or release of `k` in
// scan-code set `set` (1 or 2).  Pause sends its whole sequence on the
// press and nothing on the release.
std::vector<uint8_t> key_bytes(const Ps2Key& k, unsigned set, bool make);

// The controller's translation of the keyboard's bytes to set 1 (command
// byte bit 0x40).  F0 is held back and folded into the next byte's 0x80;
// prefixes and protocol answers pass through.
class Set2Translator {
public:
    // False when the byte was consumed (an F0); otherwise `out` is what the
    // guest reads.
    bool feed(uint8_t in, uint8_t& out);
    void reset() { release_ = false; }
    static uint8_t translate_code(uint8_t set2);

private:
    bool release_ = false;
};

// The key and shift that type `c` on a US keyboard; false for characters
// it has no key for.  Control characters \n, \t, \b and ESC are Enter, Tab,
// Backspace and Escape.
bool ascii_key(char c, const Ps2Key*& key, bool& shift);

}  // namespace emu
