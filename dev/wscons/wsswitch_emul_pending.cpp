// pending: wsemul
// The emulation's reset slot called from a file that cannot include the
// emulation header beside the display header yet (both define the screen
// type until the emulations use the display header's); goes when they do.

#include "dev/wscons/wsemulvar.h"

void wsswitch_emul_reset(const struct wsemul_ops* ops, void* cookie, int op) { (*ops->reset)(cookie, op); }
