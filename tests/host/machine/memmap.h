// Host stand-in: the board's header itself; the boot-time arithmetic over
// its memory map runs unchanged on the host.
#pragma once
#include "arch/cats/include/machine/memmap.h"
