// Stand-ins the capture device calls until their owners exist.

#include "net/if.h"

extern "C" {

// stand-in: network interfaces (no interface exists, so there is nothing
// to switch)
__attribute__((weak)) int ifpromisc(struct ifnet*, int) { return 0; }

}  // extern "C"
