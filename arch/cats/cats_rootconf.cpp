// The board's part of choosing the root: the boot device named by the
// loader's file name or by the "root" boot option.

#include "arch/cats/cats_rootconf.h"

#include <machine/bootconfig.h>

#include "kern/kern_rootconf.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/mount.h"

void get_device(const char* name) {
    if (name == nullptr) return;
    if (libkern::strncmp(name, "/dev/", 5) == 0) name += 5;
    char drv[16];
    if (devsw_name2blk(name, drv, sizeof drv) < 0) return;
    const char* cp = name + libkern::strlen(drv);
    if (*cp < '0' || *cp > '9') return;
    int unit = 0;
    // A unit beyond any device's is refused rather than wrapped.
    for (; *cp >= '0' && *cp <= '9'; cp++) {
        unit = unit * 10 + (*cp - '0');
        if (unit > 0xffff) return;
    }
    int part = 0;
    if (*cp >= 'a' && *cp <= 'q') part = *cp++ - 'a';
    if (*cp != '\0' && *cp != ' ') return;
    if (device_t dv = device_find_by_driver_unit(drv, unit); dv != nullptr) {
        booted_device = dv;
        booted_partition = part;
    }
}

void cpu_rootconf(void) {
    // A root in memory needs no device (vfs_mountroot).
    if (mountroot != nullptr) return;
    if (boot_file != nullptr && *boot_file != '\0') get_device(boot_file);
    char* root = nullptr;
    if (boot_args != nullptr && get_bootconf_option(boot_args, "root", BOOTOPT_TYPE_STRING, &root) && root != nullptr)
        get_device(root);
    printf("boot device: %s\n", booted_device != nullptr ? device_xname(booted_device) : "<unknown>");
    rootconf();
}
