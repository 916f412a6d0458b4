// Stand-ins for the services the device-switch wrappers use, until the
// code that owns them exists.

#include "kern/subr_devsw_standin.h"

// stand-in: file systems.  No buffer completion routine yet: a request to
// a missing block device is marked failed and left for its caller.
__attribute__((weak)) void (*biodone_vfs)(struct buf*) = nullptr;
