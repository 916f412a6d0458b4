// What the serial driver reads from the board's start-up, for the host
// programs that link it: the bridge clock and the console's speed, at
// the board's defaults.  Weak, so a test may set its own.

#include <machine/types.h>

__attribute__((weak)) u_int dc21285_fclk = 50000000;
__attribute__((weak)) int comcnspeed = 38400;
