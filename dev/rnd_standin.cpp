// Stand-ins for what the random devices need of later subsystems
// (declared in dev/rnd.h).  Weak, so the owners' definitions replace them.

#include "dev/rnd.h"

#include "sys/errno.h"

extern "C" {

// stand-in: compatibility (release 5.0).  No old request is served.
__attribute__((weak)) int compat_50_rnd_ioctl(struct file*, unsigned long, void*) { return ENOTTY; }

}  // extern "C"
