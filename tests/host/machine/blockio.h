// Host stand-in: the ARM header itself; the page routines are defined by
// the recording CPU layer (host_cpufunc.cpp).
#pragma once

#include "arch/arm/include/machine/blockio.h"
