// Host stand-in: the machine header itself; bus space and bus DMA run
// unchanged on the host over fake memory.
#pragma once
#include "arch/arm/include/machine/bus_defs.h"
