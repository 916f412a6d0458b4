// The debugger's machine view is the board's: host tests run it over
// fake memory and registers.
#pragma once
#include "arch/arm/include/machine/db_machdep.h"
