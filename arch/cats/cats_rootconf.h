// The board's choice of the boot device (arch/cats/cats_rootconf.cpp).
#pragma once

// Sets booted_device and booted_partition from a name such as "wd0a" or
// "/dev/wd0" (partition 'a' when none is given), when such a device exists.
void get_device(const char* name);
// The boot device from the loader's file name, overridden by the "root"
// boot option; then rootconf.
void cpu_rootconf(void);
