// Stand-ins of the interface layer's start-up calls (net/if_standin.h).

#include "net/if_standin.h"

extern "C" {

// stand-in: network interfaces.  No interface exists yet, so there is
// nothing to set up and no interface to give domain data.
__attribute__((weak)) void ifinit(void) {}
__attribute__((weak)) void if_attachdomain(void) {}

}  // extern "C"
