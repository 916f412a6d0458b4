// Stand-ins for the services the interrupt and clock code calls whose
// owners come later.  Each is weak, so the real one replaces it; each says
// what it stands for.  The recording ones let the in-kernel tests see the
// calls.

#include <stdint.h>

#include "arch/cats/dc21285_clock.h"
#include "arch/cats/footbridge_intr.h"
#include "lib/libkern/libkern.h"
#include "sys/evcnt.h"

// stand-in: randomness (the pseudo-random helpers' random()): a
// fixed-seed linear congruential sequence, 31 bits.
extern "C" __attribute__((weak)) long random(void) {
    static uint32_t state = 12345;
    state = state * 1103515245u + 12345u;
    return static_cast<long>((state >> 1) & 0x7fffffff);
}
