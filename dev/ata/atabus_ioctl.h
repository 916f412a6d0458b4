// Control requests of the atabus character device (major 166, minor =
// atabus unit).  All three need the descriptor open for writing.
#pragma once

#include "sys/fcntl.h"

#define ATABUS_IOC_SCAN _IOW('A', 50, int)    // int drive; not supported
#define ATABUS_IOC_RESET _IO('A', 51)         // reset the channel
#define ATABUS_IOC_DETACH _IOW('A', 52, int)  // int drive: 0, 1 or -1 for both

static_assert(ATABUS_IOC_SCAN == 0x80044132u, "scan request code");
static_assert(ATABUS_IOC_RESET == 0x20004133u, "reset request code");
static_assert(ATABUS_IOC_DETACH == 0x80044134u, "detach request code");
