// Declarations of the stand-ins the device-switch wrappers use
// (kern/subr_devsw_standin.cpp) until their owners exist.
#pragma once

struct buf;

extern "C" {
// The routine that completes a block request; bdev_strategy calls it for
// a buffer whose device has no block switch.  NULL until the file systems
// set it.
extern void (*biodone_vfs)(struct buf* bp);
}
