// Declarations of the services the power-management framework uses
// (kern/subr_pmf_standin.cpp) until their owners exist.
#pragma once

#include <stdint.h>

#include "net/if.h"  // the network class layer drives the interface hooks

struct lwp;

extern "C" {
// Displays: asks the processes holding displays to give them up (0) or
// take them back (1); 0 or an error.
int wsdisplay_handlex(int resume);
}
