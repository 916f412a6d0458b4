// Host stand-in: the machine call's records, as the target has them, for
// the system-call table (the host defines no handler for it).
#pragma once

#include "arch/arm/include/machine/sysarch.h"
