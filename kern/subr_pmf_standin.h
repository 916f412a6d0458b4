// Declarations of the services of other subsystems that the
// power-management framework calls.
#pragma once

#include <stdint.h>

#include "net/if.h"  // the network class layer drives the interface hooks

struct lwp;

extern "C" {
// Displays (dev/wscons/wsdisplay_switch.cpp): asks the processes holding
// displays to give them up (0) or take them back (1); 0 or an error.
int wsdisplay_handlex(int resume);
}
