// Host stand-in: the ARM header itself (plain data and declarations).
#pragma once

#include "arch/arm/include/machine/mcontext.h"
