// Stand-ins for the file-system services the kern nodes use
// (kern/vfs_subr_standin.h).  Weak, so the file-system layer's
// definitions replace them.

#include "kern/vfs_subr_standin.h"

#include "sys/errno.h"

extern "C" {

// stand-in: file systems (the name cache's re-sizing).
__attribute__((weak)) int nch_standin_reinits;
__attribute__((weak)) void nchreinit(void) { nch_standin_reinits++; }

}  // extern "C"
