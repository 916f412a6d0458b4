// The memory and clock-control devices on the board.
#include "sys/ktest.h"
