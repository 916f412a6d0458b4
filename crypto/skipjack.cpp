// Skipjack: an unbalanced Feistel network on four 16-bit words, eight
// rounds of rule A, eight of rule B, and again, the counter running 1 to
// 32.  G, a four-round byte Feistel permutation, takes key bytes 4k to
// 4k+3 (mod 10) in step k; the caller's tables fold each key byte into the
// F-table once.

#include "crypto/skipjack.h"

#include "sys/errno.h"

namespace {

#include "crypto/skipjack_ftable.inc"

// Runs four byte rounds with four consecutive tables, wrapping from 9 to 0: step 2 uses tables 8,
// 9, 0 and 1. Each half is changed by a lookup on the other, which is what makes the step
// reversible.
inline uint16_t g(uint8_t* const* t, unsigned step, uint16_t w) {
    unsigned k = (4 * step) % 10;
    uint8_t g1 = static_cast<uint8_t>(w >> 8), g2 = static_cast<uint8_t>(w);
    g1 ^= t[k][g2];
    k = k == 9 ? 0 : k + 1;
    g2 ^= t[k][g1];
    k = k == 9 ? 0 : k + 1;
    g1 ^= t[k][g2];
    k = k == 9 ? 0 : k + 1;
    g2 ^= t[k][g1];
    return static_cast<uint16_t>((g1 << 8) | g2);
}

// Undoes g by repeating its XORs in reverse order, starting from the last table used: step 2 takes
// tables 1, 0, 9 and 8.
inline uint16_t g_inverse(uint8_t* const* t, unsigned step, uint16_t w) {
    unsigned k = (4 * step + 3) % 10;
    uint8_t g1 = static_cast<uint8_t>(w >> 8), g2 = static_cast<uint8_t>(w);
    g2 ^= t[k][g1];
    k = k == 0 ? 9 : k - 1;
    g1 ^= t[k][g2];
    k = k == 0 ? 9 : k - 1;
    g2 ^= t[k][g1];
    k = k == 0 ? 9 : k - 1;
    g1 ^= t[k][g2];
    return static_cast<uint16_t>((g1 << 8) | g2);
}

// Steps 0-7 and 16-23 follow rule A, the others rule B.
inline bool rule_a(unsigned step) { return (step & 8) == 0; }

// Assembles big-endian words from single bytes, so p may have any alignment. The whole block is in
// w before anything is stored, which lets input and output be the same memory.
void load(const uint8_t* p, uint16_t* w) {
    for (int i = 0; i < 4; i++) w[i] = static_cast<uint16_t>((p[2 * i] << 8) | p[2 * i + 1]);
}

void store(const uint16_t* w, uint8_t* p) {
    for (int i = 0; i < 4; i++) {
        p[2 * i] = static_cast<uint8_t>(w[i] >> 8);
        p[2 * i + 1] = static_cast<uint8_t>(w[i]);
    }
}

}  // namespace

extern "C" {

void subkey_table_gen(const uint8_t* key, uint8_t** key_tables) {
    for (int k = 0; k < SKIPJACK_TABLES; k++) {
        uint8_t* t = key_tables[k];
        // A lookup t[k][v] then gives F(v ^ key[k]), sparing g the key XOR.
        for (int x = 0; x < SKIPJACK_TABLE_LEN; x++) t[x] = kFTable[x ^ key[k]];
    }
}

void skipjack_forwards(const uint8_t* plain, uint8_t* cipher, uint8_t** key_tables) {
    uint16_t w[4];
    load(plain, w);
    for (unsigned step = 0; step < 32; step++) {
        const uint16_t counter = static_cast<uint16_t>(step + 1);
        const uint16_t gw = g(key_tables, step, w[0]);
        if (rule_a(step)) {
            // Saved because the shift below overwrites w[3] before it is mixed into w[0].
            const uint16_t w4 = w[3];
            w[3] = w[2];
            w[2] = w[1];
            w[1] = gw;
            w[0] = gw ^ w4 ^ counter;
        } else {
            const uint16_t w1 = w[0], w4 = w[3];
            w[3] = w[2];
            w[2] = w1 ^ w[1] ^ counter;
            w[1] = gw;
            w[0] = w4;
        }
    }
    store(w, cipher);
}

void skipjack_backwards(const uint8_t* cipher, uint8_t* plain, uint8_t** key_tables) {
    uint16_t w[4];
    load(cipher, w);
    // The test decrements after comparing, so the body sees 31 down to 0 and the unsigned counter
    // ends the loop correctly.
    for (unsigned step = 32; step-- > 0;) {
        const uint16_t counter = static_cast<uint16_t>(step + 1);
        // Both rules leave g's output in w[1], so the old first word can be recovered before
        // choosing the rule.
        const uint16_t w1 = g_inverse(key_tables, step, w[1]);
        if (rule_a(step)) {
            // Forwards, w[0] became gw ^ w4 ^ counter and w[1] became gw; XORing them with the
            // counter leaves w4.
            const uint16_t w4 = w[0] ^ w[1] ^ counter;
            w[0] = w1;
            w[1] = w[2];
            w[2] = w[3];
            w[3] = w4;
        } else {
            // Rule B stored w1 ^ w2 ^ counter in w[2], so the w1 just recovered is needed to
            // extract w2.
            const uint16_t w2 = w1 ^ w[2] ^ counter;
            w[2] = w[3];
            w[3] = w[0];
            w[0] = w1;
            w[1] = w2;
        }
    }
    store(w, plain);
}

int skipjack_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT:
    case MODULE_CMD_FINI: return 0;
    default: return ENOTTY;
    }
}

}  // extern "C"

extern const modinfo_t modinfo_skipjack = {MODULE_API_VERSION, MODULE_CLASS_MISC, skipjack_modcmd, "skipjack",
                                           nullptr};
