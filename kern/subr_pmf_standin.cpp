// Stand-ins for the services the power-management framework uses, until
// the code that owns them exists.

#include "kern/subr_pmf_standin.h"
#include "sys/device.h"

// stand-in: displays.  No display exists, so there is nothing to hand
// over.
__attribute__((weak)) int wsdisplay_handlex(int) { return 0; }
