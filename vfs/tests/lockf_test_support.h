// The advisory-lock layer brought up once for host tests, with the per-user
// counts it charges, where start-up has not done it.
#pragma once

#include "sys/lockf.h"
#include "sys/uidinfo.h"

namespace lockf_test {

inline void up() {
    static bool made;
    if (uihashtbl == nullptr) uid_init();
    if (!made) lf_init();
    made = true;
}

}  // namespace lockf_test
