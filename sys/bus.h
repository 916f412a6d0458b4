// Bus space and bus DMA for drivers: the tag and map types and the calls.
#pragma once

#include <machine/bus_defs.h>
#include <machine/bus_funcs.h>
