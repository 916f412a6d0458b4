// Stand-ins for the terminal routines the base of the terminal code calls
// before their owners exist.  Weak, so the real ones replace them.

#include "sys/errno.h"
#include "sys/tty.h"

extern "C" {

// stand-in: terminal input.  Nothing is ever received: input is dropped
// and a read finds end of file.
__attribute__((weak)) int ttyinput(int, struct tty*) { return 0; }
__attribute__((weak)) int ttread(struct tty*, struct uio*, int) { return 0; }

}  // extern "C"
