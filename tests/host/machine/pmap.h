// Host stand-in: the machine header itself; the pmap code is machine
// code that runs unchanged on the host over host_pmap_env.cpp.
#pragma once
#include "arch/arm/include/machine/pmap.h"
