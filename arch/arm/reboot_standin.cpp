// Stand-ins for what the reboot and dump paths call (reboot_standin.h),
// each behaving as if its service had nothing registered.  Weak, so the
// owner's definition replaces it.

#include "arch/arm/reboot_standin.h"

#include "sys/errno.h"

// stand-in: device switches.  No block driver: no dump device can be
// reached.
__attribute__((weak)) const struct bdevsw* bdevsw_lookup(dev_t) { return nullptr; }
__attribute__((weak)) int bdev_size(dev_t) { return -1; }
__attribute__((weak)) int bdev_dump(dev_t, daddr_t, void*, size_t) { return ENXIO; }

// stand-in: hook lists.  None registered.
__attribute__((weak)) void doshutdownhooks(void) {}

// stand-in: power management.  No devices to tell.
__attribute__((weak)) bool pmf_system_shutdown(int) { return true; }

// stand-in: file systems.  Nothing mounted.
__attribute__((weak)) void vfs_shutdown(void) {}
