// The authorisation framework set up once per host test program, for the
// tests of one program that need it (kauth_init refuses a second call).
#pragma once

#include "sys/kauth.h"

inline void kauth_host_once() {
    static const bool done = [] {
        kauth_init();
        return true;
    }();
    (void)done;
}
