// A small pseudo-random sequence for placement decisions that only need
// spreading, not secrecy (the minimal-standard multiplicative generator,
// 16807 modulo 2^31 - 1).  Lives in namespace libkern so the host build
// keeps its own C library's random.
#pragma once

namespace libkern {

// The next value, 1 .. 2^31 - 2.  Callers on several threads may see the
// same value twice; nothing relies on the sequence.
long random(void);
// Restarts the sequence; a seed of 0 (which would stick at 0) becomes 1.
void srandom(unsigned long seed);

}  // namespace libkern
