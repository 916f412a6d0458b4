// Stand-ins for what the reboot path calls (reboot_standin.h), each
// behaving as if its service had nothing registered.  Weak, so the
// owner's definition replaces it.

#include "arch/arm/reboot_standin.h"

// stand-in: file systems.  Nothing mounted.
__attribute__((weak)) void vfs_shutdown(void) {}
