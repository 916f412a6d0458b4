// Stand-ins for the terminal layer's side of the serial driver, until that
// layer exists.  Weak, so the real ones replace them.  No terminal is ever
// open, so received characters are dropped as for a closed line.

#include "arch/cats/fcomvar.h"

// stand-in: terminals
__attribute__((weak)) bool fcom_tty_isopen(struct tty*) { return false; }
__attribute__((weak)) void fcom_tty_rint(int, struct tty*) {}
