// The random generators as start-up steps 30, 55 and 64 leave them, for
// board tests that run at a point before those steps.
#pragma once

#include "kern/kern_rnd_internal.h"
#include "kern/tests/ktest_cpu.h"
#include "sys/cprng.h"
#include "sys/rnd.h"

namespace ktest_rnd {

inline void generators_up() {
    ktest_cpu::bring_up();
    if (cprng_fast_percpu != nullptr) return;
    rnd_initial_entropy = 1;
    rnd_init();
    cprng_init();
    kern_cprng = cprng_strong_create("kernel", SPL_VM, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
    cprng_fast_init();
}

}  // namespace ktest_rnd
