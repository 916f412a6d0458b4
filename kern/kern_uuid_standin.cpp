// Stand-ins for the services the identifier generator calls
// (kern/kern_uuid_standin.h).  Weak, so the owner's definition replaces
// them.

#include "kern/kern_uuid_standin.h"

// stand-in: networking (interfaces).  There is no interface list yet, so
// no hardware address either.
extern "C" __attribute__((weak)) bool uuid_if_linkaddr(uint8_t*) { return false; }
