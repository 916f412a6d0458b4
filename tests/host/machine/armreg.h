// Host stand-in: the ARM header itself (plain numbers).
#pragma once

#include "arch/arm/include/machine/armreg.h"
