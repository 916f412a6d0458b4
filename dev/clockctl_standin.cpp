// Stand-ins for what the clock-control device needs of later subsystems
// (declared in dev/clockctl.h).  Weak, so the owners' definitions replace
// them.

#include "dev/clockctl.h"

#include "sys/errno.h"

extern "C" {

// stand-in: binary compatibility.  No older request is served.
__attribute__((weak)) int compat50_clockctlioctl(dev_t, unsigned long, void*, int, struct lwp*) { return EINVAL; }

}  // extern "C"
