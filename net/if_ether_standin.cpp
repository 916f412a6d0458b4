// Stand-in for Ethernet framing's start-up call (net/if_ether_standin.h).

#include "net/if_ether_standin.h"

// stand-in: Ethernet framing.  No Ethernet state to set up.
extern "C" __attribute__((weak)) void etherinit(void) {}
