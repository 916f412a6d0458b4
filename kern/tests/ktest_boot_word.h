// Whether a boolean boot option is given (and true): board suites that
// need an emulator setup of their own run only when their run names them.
#pragma once

#include <machine/bootconfig.h>

#include "sys/systm.h"

inline bool ktest_boot_word(const char* w) {
    int on = 0;
    return get_bootconf_option(boot_args, w, BOOTOPT_TYPE_BOOLEAN, &on) && on;
}
