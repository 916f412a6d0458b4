// The identifier generator's outside service (kern/kern_uuid_standin.cpp)
// until its owner exists.
#pragma once

#include <stdint.h>

extern "C" {
// The first link-level address of 6 bytes on the interface list, walked
// in order with each interface's addresses, into node; false when there
// is none.  The interrupt level is raised to the VM level by the caller.
bool uuid_if_linkaddr(uint8_t node[6]);
}
