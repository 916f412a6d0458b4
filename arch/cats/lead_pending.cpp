// STAND-IN until the board's console choice lands: no console beyond the
// early one.
__attribute__((weak)) void consinit(void) {}
