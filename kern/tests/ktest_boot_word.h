// Whether a boolean boot option is given (and true): board suites that
// need an emulator setup of their own run only when their run names them;
// and a string option's value, which tells such a suite what to do.
#pragma once

#include <machine/bootconfig.h>

#include "sys/systm.h"

inline bool ktest_boot_word(const char* w) {
    int on = 0;
    return get_bootconf_option(boot_args, w, BOOTOPT_TYPE_BOOLEAN, &on) && on;
}

// A string option's value, up to the next blank, copied (NUL-terminated);
// false when it is not given or empty.
inline bool ktest_boot_string(const char* w, char* out, size_t size) {
    char* v = nullptr;
    if (!get_bootconf_option(boot_args, w, BOOTOPT_TYPE_STRING, &v) || v == nullptr) return false;
    size_t n = 0;
    while (v[n] != '\0' && v[n] != ' ' && v[n] != '\t' && n + 1 < size) {
        out[n] = v[n];
        n++;
    }
    out[n] = '\0';
    return n > 0;
}
