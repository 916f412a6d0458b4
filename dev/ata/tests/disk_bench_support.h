// What the disk benches' boots share: the start-up a bench case does
// itself, since it runs before main's configuration step.
#pragma once

#include "dev/ata/tests/disk_board_support.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/ktest_cpu.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/cprng.h"

namespace disk_board {

// What main has done by the configuration step: the property lists, the
// entropy pool (the drivers attach sources) and the generators, then the
// disk stack and autoconfiguration.
inline void start_bench_disk_stack() {
    ktest_cpu::fixture f;
    prop_test_init();
    if (cprng_fast_percpu == nullptr) {
        rnd_initial_entropy = 1;
        rnd_init();
        cprng_init();
        kern_cprng = cprng_strong_create("kernel", SPL_VM, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
        cprng_fast_init();
    }
    start_disk_stack();
}

}  // namespace disk_board
