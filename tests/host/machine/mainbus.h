// Host stand-in: the board's main-bus attach arguments, unchanged.
#pragma once

#include "arch/cats/include/machine/mainbus.h"
