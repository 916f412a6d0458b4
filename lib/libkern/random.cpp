/*
 * Steps one shared, unlocked state word; srandom reduces its seed into the range random needs.
 */
#include "lib/libkern/random.h"

#include <stdint.h>

namespace libkern {

namespace {
uint32_t random_state = 1;
}

long random(void) {
    // x * 16807 mod (2^31 - 1) without overflow, by splitting the modulus
    // as 127773 * 16807 + 2836.
    int32_t x = static_cast<int32_t>(random_state);
    const int32_t hi = x / 127773;
    const int32_t lo = x % 127773;
    x = 16807 * lo - 2836 * hi;
    // State 127773 gives hi 1 and lo 0, so -2836 wraps to 2147480811.
    if (x <= 0) x += 0x7fffffff;
    random_state = static_cast<uint32_t>(x);
    return x;
}

void srandom(unsigned long seed) {
    seed %= 0x7fffffffUL;
    random_state = seed == 0 ? 1 : static_cast<uint32_t>(seed);
}

}  // namespace libkern
